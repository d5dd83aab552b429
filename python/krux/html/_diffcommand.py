"""Command line of krux.html.diff: python -m krux.html.diff OLD NEW [-o OUT]."""
import argparse
import sys


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m krux.html.diff",
        description="Writes the new HTML fragment with <ins> and <del> markup around the changed words.")
    parser.add_argument("old", help="the old version (a file name, or - for standard input)")
    parser.add_argument("new", help="the new version (a file name)")
    parser.add_argument("-o", "--output", help="write the result here instead of standard output")
    parser.add_argument("--encoding", default="utf-8", help="encoding of the files (default: utf-8)")
    args = parser.parse_args(argv)
    from krux.html.diff import htmldiff

    def read(name):
        if name == "-":
            return sys.stdin.read()
        with open(name, encoding=args.encoding) as f:
            return f.read()

    result = htmldiff(read(args.old), read(args.new))
    if args.output:
        with open(args.output, "w", encoding=args.encoding) as f:
            f.write(result)
    else:
        sys.stdout.write(result + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
