#!/usr/bin/env python3
"""ThreadSanitizer runs of a krux build tree made with -DKRUX_TSAN=ON (scripts/tsan.sh makes one).

    python3 tools/tsan.py check BUILD                  the instrumented libraries are the ones that load
    python3 tools/tsan.py exec BUILD [--log DIR] -- COMMAND...  COMMAND under the runtime
    python3 tools/tsan.py reports PATH...              the reports in PATH (files, or folders of them), grouped

`exec` runs COMMAND with the runtime preloaded, libxml2 and libxslt from the build's KRUX_TSAN_LIBS, and the
runtime's options; with --log, reports go to files in DIR (tests/conftest.py names one per test), else to
stderr. COMMAND must be the Python interpreter itself: bash and dash crash with the runtime preloaded.
`reports` prints each distinct report once (its kind and the top frames of both sides) with how often and where
it was seen, and exits 1 when there is any."""
import argparse
import collections
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPRESSIONS = os.path.join(ROOT, "tools", "tsan.supp")
# Go on after a report; both stacks of a lock-order inversion; a longer history than the default, so that the
# earlier access of a race keeps its stack; the suppressions; the exit status is left to whoever counts the
# reports (a report in a pytest-xdist worker must not end the worker).
OPTIONS = f"halt_on_error=0 exitcode=0 second_deadlock_stack=1 history_size=4 suppressions={SUPPRESSIONS}"


def cache_value(build, name):
    """A value of the build's CMake cache, or None."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            found = re.search(rf"^{name}:\w+=(.*)$", f.read(), re.M)
    except OSError:
        return None
    return found.group(1) if found else None


def is_tsan_build(build):
    return cache_value(build, "KRUX_TSAN") == "ON"


def runtime():
    return subprocess.run(["gcc", "-print-file-name=libtsan.so"], capture_output=True, text=True,
                          check=True).stdout.strip()


def environment(build, log=None):
    """The variables a process of the build needs under ThreadSanitizer (reports in files under `log`, if given)."""
    env = {"LD_PRELOAD": runtime(), "PYTHONMALLOC": "malloc",  # the runtime sees every allocation and free
           "TSAN_OPTIONS": OPTIONS + (f" log_path={os.path.join(log, 'outside-tests')}" if log else "")}
    libs = cache_value(build, "KRUX_TSAN_LIBS")
    if libs:
        env["LD_LIBRARY_PATH"] = os.path.join(libs, "lib")  # libxslt finds libxml2 by its soname there too
    if log:
        env["KRUX_SANITIZER_REPORTS"] = log
    return env


# ---- exec and check --------------------------------------------------------------------------------------

def exec_command(args):
    if args.log:
        os.makedirs(args.log, exist_ok=True)
    env = dict(os.environ, KRUX_BUILD_DIR=os.path.abspath(args.build), **environment(os.path.abspath(args.build),
                                                                                       args.log))
    os.execvpe(args.command[0], args.command, env)


LOADED = ("libxml2.so", "libxslt.so", "libexslt.so", "libtsan.so")


def check(args):
    """Imports krux from the build under the runtime and compares the libraries mapped with the build's."""
    build = os.path.abspath(args.build)
    libs = cache_value(build, "KRUX_TSAN_LIBS")
    if not is_tsan_build(build) or not libs:
        print(f"tsan: {build} is no ThreadSanitizer build against instrumented libraries "
              "(-DKRUX_TSAN=ON -DKRUX_TSAN_LIBS=...)")
        return 1
    probe = ("import sys; sys.path.insert(0, sys.argv[1]); import krux.arbo\n"
             "print('\\n'.join(sorted({l.split()[-1] for l in open('/proc/self/maps') if '/' in l})))")
    done = subprocess.run([sys.executable, "-c", probe, build], capture_output=True, text=True,
                          env=dict(os.environ, **environment(build)))
    if done.returncode:
        print(f"tsan: importing krux under the runtime failed:\n{done.stderr}")
        return 1
    mapped = done.stdout.split()
    bad = 0
    for name in LOADED:
        paths = [p for p in mapped if os.path.basename(p).startswith(name)]
        own = name == "libtsan.so" or (len(paths) == 1 and paths[0].startswith(os.path.join(libs, "lib") + "/"))
        bad += not own or len(paths) != 1
        print(f"tsan: {name} loaded from {', '.join(paths) or 'nowhere'}{'' if own and len(paths) == 1 else '  WRONG'}")
    return 1 if bad else 0


# ---- reports ---------------------------------------------------------------------------------------------

REPORT = re.compile(r"^WARNING: ThreadSanitizer: (.*?)(?: \(pid=\d+\))?$\n(.*?)^SUMMARY: ThreadSanitizer", re.M | re.S)
# a side of a report: its heading ("Write of size 8 at ... by thread T3 (mutexes: ...):") and its frames, or
# "[failed to restore the stack]"
SIDE = re.compile(r"^  (\S.*):\n((?:    (?:#\d+ |\[).*\n)+)", re.M)
FRAME = re.compile(r"#\d+ (\S+) (\S+) \((\S+?)\+0x")
# the frames a reader needs: krux's and the libraries', not the runtime's, the C library's or CPython's
OWN_MODULES = re.compile(r"^(libxml2|libxslt|libexslt|_?krux|arbo|rovevarir|trovil|sax|_krux)")


def own_frames(frames, count):
    own = [(func, where) for func, where, module in frames if OWN_MODULES.match(os.path.basename(module))]
    return own[:count] or [(func, where) for func, where, _ in frames[:count]]


GLOBAL = re.compile(r"^  Location is global '([^']+)'", re.M)


def parse_reports(text, frames=3):
    """(kind, sides, global) for each report in text; a side is (heading without addresses, [(function,
    file:line)]); global names the global variable raced on, or is None."""
    for match in REPORT.finditer(text):
        kind, body = match.group(1), match.group(2)
        located = GLOBAL.search(body)
        sides = []
        for heading, frames_text in SIDE.findall(body):
            if heading.startswith(("Location is", "Thread T", "Mutex M", "Main thread", "Cycle in")):
                continue
            heading = re.sub(r" at 0x[0-9a-f]+| \(mutexes: [^)]*\)| by (main )?thread( T\d+)?", "", heading)
            found = FRAME.findall(frames_text)
            sides.append((heading, own_frames(found, frames) if found else [("[stack lost]", "")]))
        yield kind, sides, located and located.group(1)


def report_files(paths):
    for path in paths:
        if os.path.isdir(path):
            for folder, _, names in os.walk(path):
                for name in sorted(names):
                    if not name.endswith((".json", ".bin")):
                        yield os.path.join(folder, name)
        elif os.path.exists(path):
            yield path


def signature(kind, sides, global_name=None):
    """The same race seen from either side is one: the sides' frames, sorted, without line numbers. A race on a
    global variable is its writer's, whoever read it (the readers are everywhere libxml2 allocates, say)."""
    if global_name:
        writers = [frames for heading, frames in sides[:2] if re.search(r"\b[Ww]rite\b", heading)]
        sides = [(None, writers[0])] if writers else sides
    tops = sorted(" < ".join(func for func, _ in frames) for _, frames in sides[:2])
    return f"{kind}{' on a global' if global_name else ''}: " + " | ".join(tops)


def reports(args):
    groups = collections.OrderedDict()   # signature -> [count, kind, example sides, files, globals]
    for path in report_files(args.paths):
        with open(path, errors="replace") as f:
            text = f.read()
        for kind, sides, global_name in parse_reports(text, args.frames):
            entry = groups.setdefault(signature(kind, sides, global_name), [0, kind, sides, [], []])
            entry[0] += 1
            if path not in entry[3]:
                entry[3].append(path)
            if global_name and global_name not in entry[4]:
                entry[4].append(global_name)
    total = sum(entry[0] for entry in groups.values())
    for number, (count, kind, sides, files, global_names) in enumerate(groups.values(), 1):
        on = f" on {', '.join(global_names)}" if global_names else ""
        print(f"tsan: [{number}] {kind}{on}, {count} report{'s' * (count != 1)}")
        for heading, frames in sides:
            print(f"    {heading}:")
            for func, where in frames:
                place = os.path.relpath(where, ROOT) if where.startswith(ROOT) else where
                print(f"        {func}  {place}".rstrip())
        shown = [os.path.relpath(f, ROOT) if f.startswith(ROOT) else f for f in files[:args.files]]
        print("    seen in: " + "\n             ".join(shown) + (f"\n             and {len(files) - args.files} more"
                                                               if len(files) > args.files else ""))
    print(f"tsan: {total} report{'s' * (total != 1)}, {len(groups)} distinct" if total else "tsan: no report")
    return 1 if total else 0


def main(argv=None):
    p = argparse.ArgumentParser(prog="tools/tsan.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="what", required=True)
    c = sub.add_parser("check", help="the instrumented libraries are the ones that load")
    c.add_argument("build")
    c.set_defaults(func=check)
    e = sub.add_parser("exec", help="a command under the runtime")
    e.add_argument("build")
    e.add_argument("--log", help="a folder for the reports (else stderr)")
    e.set_defaults(func=exec_command)
    r = sub.add_parser("reports", help="the reports in files or folders, grouped; exits 1 when there is any")
    r.add_argument("paths", nargs="+")
    r.add_argument("--files", type=int, default=3, help="how many files to name per distinct report")
    r.add_argument("--frames", type=int, default=3, help="how many frames to show per side (krux's and the libraries')")
    r.set_defaults(func=reports)
    argv = sys.argv[1:] if argv is None else argv
    command = argv[argv.index("--") + 1:] if "--" in argv else []
    args = p.parse_args(argv[:len(argv) - len(command) - bool(command)])
    if args.what == "exec" and not command:
        p.error("exec: no command after --")
    args.command = command
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
