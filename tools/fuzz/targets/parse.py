"""Parsing: every entry point and parser option set, on mutated XML and HTML input; what parses is then
written out and checked (checks.check_tree), and the same bytes fed in chunks must give the same result."""
import io
import os
import pathlib
import re
import shutil
import subprocess

from checks import check_tree

XML_OPTIONS = {
    "attribute_defaults": [False, True], "dtd_validation": [False, False, True], "load_dtd": [False, True],
    "ns_clean": [False, True], "recover": [False, False, True], "huge_tree": [False, True],
    "remove_blank_text": [False, True], "resolve_entities": ["internal", False, True],
    "remove_comments": [False, True], "remove_pis": [False, True], "strip_cdata": [True, False],
    "collect_ids": [True, False], "compact": [True, False],
    "encoding": [None, None, None, "utf-8", "latin-1", "utf-16", "no-such-encoding"],
}
HTML_OPTIONS = {
    "remove_blank_text": [False, True], "remove_comments": [False, True], "remove_pis": [False, True],
    "recover": [True, True, False], "compact": [True, False], "default_doctype": [True, False],
    "collect_ids": [True, False], "huge_tree": [False, True],
    "encoding": [None, None, None, "utf-8", "latin-1", "windows-1252", "no-such-encoding"],
}


def random_options(ctx, table):
    options = {}
    for name, values in table.items():
        if ctx.chance(0.35):
            options[name] = ctx.choice(values)
    return options


def make_parser(ctx, html):
    k = ctx.k
    options = random_options(ctx, HTML_OPTIONS if html else XML_OPTIONS)
    cls = k.HTMLParser if html else (k.ETCompatXMLParser if ctx.chance(0.1) else k.XMLParser)
    if cls is k.ETCompatXMLParser:
        options.pop("collect_ids", None)
    ctx.log(f"{cls.__name__}(**{options})")
    if ctx.chance(0.02):
        # a keyword dict whose key is not a str reaches the constructor as it is
        with ctx.tolerate(TypeError) as t:
            cls(**{**options, 1: 2})
        if t.caught is None or "keywords must be strings" not in str(t.caught):
            ctx.fail("unexpected-exception", f"{cls.__name__}(**{{1: 2}}) gave {t.caught!r}")
    ctx.parser_encoding = options.get("encoding")
    if options.get("encoding"):
        ctx.case_fact("parser-encoding")
    if options.get("recover") or html:
        ctx.case_fact("lenient")
    return cls(**options), options


def options_encoding(ctx):
    return getattr(ctx, "parser_encoding", None)


def chunks(ctx, data):
    """data cut at random places (sometimes into single bytes)."""
    if not data:
        return [data]
    pieces = []
    i = 0
    small = ctx.chance(0.1) and len(data) < 4096  # one byte at a time: costly under the sanitizer
    while i < len(data):
        n = 1 if small else ctx.choice([1, 2, 3, 7, 64, 512, len(data)])
        pieces.append(data[i:i + n])
        i += n
    return pieces


class ChunkyReader:
    """A file-like object whose read() returns fewer bytes (or characters) than asked for."""

    def __init__(self, pieces, empty):
        self.pieces = pieces
        self.empty = empty

    def read(self, size=-1):
        return self.pieces.pop(0) if self.pieces else self.empty


def as_text(data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


def parse_once(ctx, entry, data, parser, html):
    """Parses data through one entry point; returns the root element (or None for an empty result)."""
    k = ctx.k
    text = as_text(data)
    if entry.endswith("-text") and text is None:
        entry = entry[:-len("-text")]
    ctx.log(f"entry point {entry}")
    if entry == "XML":
        return (k.HTML if html else k.XML)(data, parser)
    if entry == "XML-text":
        return (k.HTML if html else k.XML)(text, parser)
    if entry == "fromstring":
        return k.fromstring(data, parser, base_url=ctx.choice([None, "http://example.org/x.xml", "rel/doc.xml"]))
    if entry in ("fromstringlist", "fromstringlist-text"):
        return k.fromstringlist(chunks(ctx, text if entry.endswith("text") else data), parser)
    if entry == "parse-bytesio":
        return k.parse(io.BytesIO(data), parser).getroot()
    if entry in ("file-like", "file-like-text"):
        reader = (ChunkyReader(chunks(ctx, text), "") if entry.endswith("text")
                  else ChunkyReader(chunks(ctx, data), b""))
        return k.parse(reader, parser).getroot()
    if entry in ("parse-path", "parse-pathlib", "parse-open-file"):
        path = os.path.join(ctx.tmpdir, "input.html" if html else "input.xml")
        with open(path, "wb") as f:
            f.write(data)
        if entry == "parse-open-file":
            with open(path, "rb") as f:
                return k.parse(f, parser).getroot()
        return k.parse(pathlib.Path(path) if entry == "parse-pathlib" else path, parser).getroot()
    if entry in ("feed", "feed-text"):
        for piece in chunks(ctx, text if entry.endswith("text") else data):
            parser.feed(piece)
        return parser.close()
    raise AssertionError(entry)


ENTRIES = ["XML", "XML", "XML-text", "fromstring", "fromstringlist", "fromstringlist-text", "parse-bytesio",
           "file-like", "file-like-text", "parse-path", "parse-pathlib", "parse-open-file", "feed", "feed",
           "feed-text"]


def run_parse(ctx, html):
    k = ctx.k
    origin = "html" if html else "xml"
    ctx.case_fact(f"origin:{origin}")
    expected = (k.XMLSyntaxError, k.ParserError, LookupError, ValueError)
    with ctx.tolerate(LookupError) as t:
        parser, options = make_parser(ctx, html)
    if t.caught is not None:
        if options_encoding(ctx) != "no-such-encoding":
            ctx.fail("unexpected-exception", f"parser construction raised {t.caught!r}")
        return
    results = []
    for _ in range(ctx.choice([1, 1, 2])):
        entry = ctx.choice(ENTRIES)
        root = None
        # text from a file-like object is encoded in the parser's encoding, strictly
        text_encoded = entry == "file-like-text" and options.get("encoding")
        try:
            with ctx.tolerate(*expected, *((UnicodeEncodeError,) if text_encoded else ())) as t:
                root = parse_once(ctx, entry, ctx.data, parser, html)
        except MemoryError:
            check_reuse_after_failure(ctx, entry, parser, options, html)
            raise
        if t.caught is not None:
            if (isinstance(t.caught, ValueError) and not isinstance(t.caught, k.XMLSyntaxError)
                    and not (text_encoded and isinstance(t.caught, UnicodeEncodeError))):
                if "encoding declaration" not in str(t.caught) and entry not in ("XML-text",):
                    ctx.fail("unexpected-exception", f"{entry} raised {t.caught!r}")
        results.append((entry, root, t.caught))
        if root is not None:
            ctx.case_fact(f"entry:{entry}")
            check_tree(ctx, root, origin)
    compare_entries(ctx, html, options)
    if not html and ctx.chance(0.05):
        check_text_nodes_as_xmllint(ctx)
    if ctx.chance(0.01):  # (ten megabytes of text: a second under the sanitizer)
        check_text_limit(ctx, html, options)


def check_text_nodes_as_xmllint(ctx):
    """A document without a DTD has the text nodes libxml2's own xmllint --nocdata finds (an empty CDATA section is
    an empty one, which the one-shot parse made and the push parser did not)."""
    k = ctx.k
    xmllint = shutil.which("xmllint")
    if not xmllint or b"<!DOCTYPE" in ctx.data:
        return
    path = os.path.join(ctx.tmpdir, "xmllint.xml")
    with open(path, "wb") as f:
        f.write(ctx.data)
    proc = subprocess.run([xmllint, "--nocdata", "--nonet", "--xpath", "count(//text())", path], capture_output=True)
    if proc.returncode != 0:
        return  # (not well-formed, or no text node: xmllint says so as an error)
    expected = int(proc.stdout.strip() or 0)
    for fed in (False, True):
        with ctx.tolerate(k.XMLSyntaxError) as t:
            parser = k.XMLParser()
            if fed:
                for piece in chunks(ctx, ctx.data):
                    parser.feed(piece)
                root = parser.close()
            else:
                root = k.XML(ctx.data, parser)
        if t.caught is not None:
            return  # (krux refuses more than xmllint: a NUL after the document, say)
        found = int(root.getroottree().xpath("count(//text())"))
        ctx.log(f"text nodes: {found} ({'fed' if fed else 'whole'}), xmllint --nocdata {expected}")
        if found != expected:
            ctx.fail("divergence", f"{found} text nodes ({'fed' if fed else 'whole'}) where xmllint --nocdata finds "
                                   f"{expected}")


def check_reuse_after_failure(ctx, entry, parser, options, html):
    """A parse that ran out of memory (one allocation failing, in the injection mode) leaves its parser as sound as
    a new one: the same parse again, memory being there now, gives what a new parser with the same options gives."""
    k = ctx.k
    state = ctx.rng.getstate()  # (both parses cut the data in the same pieces)

    def outcome(p):
        ctx.rng.setstate(state)
        try:
            root = parse_once(ctx, entry, ctx.data, p, html)
        except Exception as e:  # what a new parser raises too
            return type(e).__name__
        return None if root is None else k.tostring(root.getroottree(), encoding="unicode")
    again = outcome(parser)
    fresh = outcome(type(parser)(**options))
    if again != fresh:
        ctx.fail("reuse", f"{entry} with the parser whose parse ran out of memory gave {again!r:.300}, a new parser "
                          f"{fresh!r:.300}")


HINT = "; parse with huge_tree=True to lift this limit"


def check_text_limit(ctx, html, options):
    """libxml2's 10 MB limits hold alike whole (bytes or text) and fed in chunks, in the limit's words, unless
    huge_tree lifts them: a text node past it is refused (libxml2 checked it only where it extended a node twice in
    one go), as is an attribute value past it (libxml2's HTML parser keeps no such limit), and a CDATA section at it
    loads (the push parser held it whole until its end came and then passed its look-ahead limit), as does a text
    node under it after markup that passes it (a one-shot parse of input libxml2 decodes, such as text, took all of
    the decoded document for input looked ahead at)."""
    k = ctx.k
    if options.get("encoding") not in (None, "utf-8", "latin-1") or options.get("dtd_validation"):
        return  # (the text would not decode as it is, the document has no DTD to be valid by)
    filler = bytes(ch for ch in ctx.data[:64] if ch < 128 and chr(ch).isalnum()) or b"x"
    form = ctx.choice(["text", "attribute", "after-markup"] + ([] if html else ["cdata"]))
    text = (filler * (10_000_001 // len(filler) + 1))[:9_999_999 if form in ("cdata", "after-markup") else None]
    markup = {"text": b"<p>%s</p>", "attribute": b"<p a='%s'/>", "cdata": b"<p><![CDATA[%s]]></p>",
              "after-markup": b"<b></b>" * 80_000 + b"<p>%s</p>"}[form]
    data = (b"<html><body>%s</body></html>" if html else b"<r>%s</r>") % (markup % text)
    if not html and ctx.chance(0.3):
        data = b'<?xml version="1.0" encoding="%s"?>' % ctx.choice([b"ISO-8859-1", b"US-ASCII", b"UTF-8"]) + data
    refused = {"text": ["huge text node" + HINT], "attribute": ["AttValue length too long" + HINT],
               "cdata": None, "after-markup": None}[form]
    ctx.log(f"a {form} of {len(text)} bytes, huge_tree {bool(options.get('huge_tree'))}, {data[:50]!r}")
    for how in ("whole", "whole as text", "fed in chunks"):
        parser = (k.HTMLParser if html else k.XMLParser)(**options)
        refusal = None
        try:
            if how == "fed in chunks":
                for piece in chunks(ctx, data):
                    parser.feed(piece)
                parser.close()
            else:
                whole = data.split(b"?>", 1)[-1].decode() if how == "whole as text" else data
                (k.HTML if html else k.XML)(whole, parser)
        except (k.XMLSyntaxError, k.ParserError) as e:
            refusal = [entry.message for entry in e.error_log][:1]
        fed = how == "fed in chunks"
        if options.get("huge_tree") and refusal is not None:
            ctx.fail("refusal", f"huge_tree did not lift the limit on a {form} ({how}): {refusal}")
        elif not options.get("huge_tree") and refusal != refused and not (form == "attribute" and fed and refusal ==
                                                                           ["internal error: Huge input lookup" + HINT]):
            ctx.fail("refusal", f"a {form} at or over the limit was refused otherwise ({how}): {refusal}, "
                                f"not {refused}")


def compare_entries(ctx, html, options):
    """Whole bytes and the same bytes fed in chunks give the same tree (or both fail)."""
    k = ctx.k
    if not ctx.chance(0.4) or options.get("recover") and not html:
        return
    def one(feed):
        parser = (k.HTMLParser if html else k.XMLParser)(**options)
        try:
            if feed:
                for piece in chunks(ctx, ctx.data):
                    parser.feed(piece)
                root = parser.close()
            else:
                root = (k.HTML if html else k.XML)(ctx.data, parser)
        except (k.XMLSyntaxError, k.ParserError) as e:
            return None, e
        if root is None:
            return None, None
        return k.tostring(root.getroottree(), encoding="unicode", method="html" if html else "xml"), None
    head = ctx.data[:200].lower()
    if (as_text(ctx.data) is None or ctx.data[:2] in (b"\xff\xfe", b"\xfe\xff") or b"\x00" in ctx.data[:4]
            or (b"encoding=" in head and not any(e in head for e in (b"utf-8", b"utf8")))):
        ctx.case_fact("non-utf8-input")
    if options.get("remove_blank_text"):
        ctx.fact("remove-blank-text")
    whole, e1 = one(False)
    fed, e2 = one(True)
    ctx.log(f"whole vs fed: {type(e1).__name__} {type(e2).__name__}")
    if (whole is None) != (fed is None) or whole != fed:
        ctx.fail("divergence", f"XML()/HTML() and feed() disagree on the same bytes ({options}):\n"
                               f"whole: {(whole if whole is not None else repr(e1))[:900]}\n"
                               f"fed:   {(fed if fed is not None else repr(e2))[:900]}")
    # bytes an encoding that krux decodes in libxml2's place cannot decode are refused in the same words, which name
    # those bytes, never as a failed switch (a parse that reads ahead may meet them before an error just before them)
    first = [next((entry.message for entry in e.error_log), str(e)) if e is not None else "" for e in (e1, e2)]
    if not html and KRUX_DECODED.search(head) and not options.get("encoding") and (
            any(m.startswith("switching encoding") for m in first)
            or all(m.startswith("input conversion failed") for m in first) and first[0] != first[1]):
        ctx.fail("divergence", f"undecodable bytes refused otherwise whole and fed: {first[0]!r}, {first[1]!r}")


# Declarations of encodings that libxml2 reaches through ICU (krux runs their decoders).
KRUX_DECODED = re.compile(rb"encoding\s*=\s*[\"'](hz|utf_7|iso2022_jp|iso2022_kr)[\"']")


def run_xml(ctx):
    run_parse(ctx, html=False)


def run_html(ctx):
    run_parse(ctx, html=True)
