"""Every entry point on one very deep tree: each must give a result or a clear refusal (RecursionError, or an
error saying the tree is nested too deeply), never a crash or a hang. Trees this deep come from
huge_tree=True or are built through the API; libxml2 walks many of them with one C call per level.

Run by `run.py deep`, which starts this file as a child process per run: the child builds the tree once
(in the main thread, or in a thread with a small stack), then runs the entry points from a given index on,
printing a line before and after each, so a crash names the entry point it happened in and the driver
starts a fresh child after it."""
import copy
import io
import os
import sys
import threading
import time
import traceback

# the entry points that must refuse a deep tree say this, or raise RecursionError
TOO_DEEP = "nested too deeply"

XI = "http://www.w3.org/2001/XInclude"
XSL = "http://www.w3.org/1999/XSL/Transform"


class Deep:
    """The tree every entry point is handed, and what they need to make their own."""

    def __init__(self, K, depth):
        self.K = K
        self.depth = depth
        self.data = b"<n>" * depth + b"</n>" * depth
        self.parser = K.XMLParser(huge_tree=True)
        self.root = K.fromstring(self.data, self.parser)
        *_, self.deepest = self.root.iter()

    def shallower(self, levels=50_000):
        """A tree of at most that many levels, for walks whose time grows with the square of the depth
        (saxify looks up the namespaces in scope of every element, getpath copies the path at each level)."""
        levels = min(levels, self.depth)
        return self.K.fromstring(b"<n>" * levels + b"</n>" * levels, self.parser)

    def fresh(self):
        """A tree of its own, for entry points that change it."""
        return copy.deepcopy(self.root)

    def wrapped(self, before, after):
        """A document whose deep part lies inside before ... after, parsed with huge_tree."""
        return self.K.fromstring(before + self.data + after, self.parser)


def _xinclude_fallback(d):
    doc = d.wrapped(f'<r xmlns:xi="{XI}"><xi:include href="missing.xml"><xi:fallback>'.encode(),
                    b"</xi:fallback></xi:include></r>")
    doc.getroottree().xinclude()


def _xinclude_local(d):
    doc = d.wrapped(f'<r xmlns:xi="{XI}"><xi:include xpointer="xpointer(/r/n)"/>'.encode(), b"</r>")
    doc.getroottree().xinclude()


def _xinclude_nested(d):
    nested = d.depth // 2
    doc = d.K.fromstring((f'<r xmlns:xi="{XI}">' + '<xi:include href="missing.xml"><xi:fallback>' * nested + '<x/>' +
                          '</xi:fallback></xi:include>' * nested + '</r>').encode(), d.parser)
    doc.getroottree().xinclude()


def _xpath_function(d):
    ns = d.K.FunctionNamespace("urn:deep")
    ns["other"] = lambda context: [d.root]
    try:
        return d.K.XML("<a/>").xpath("d:other()", namespaces={"d": "urn:deep"})
    finally:
        del ns["other"]


def _xslt_function(d):
    ns = d.K.FunctionNamespace("urn:deep")
    ns["other"] = lambda context: [d.root]
    try:
        return d.K.XSLT(d.K.XML(f'<xsl:stylesheet version="1.0" xmlns:xsl="{XSL}" xmlns:d="urn:deep">'
                                '<xsl:template match="/"><o><xsl:copy-of select="d:other()"/></o></xsl:template>'
                                '</xsl:stylesheet>'))(d.K.XML("<a/>"))
    finally:
        del ns["other"]


def _dtd(d):
    return d.K.DTD(io.StringIO("<!ELEMENT n (n?)>")).validate(d.root)


def _relaxng(d):
    schema = d.K.RelaxNG(d.K.XML(
        '<grammar xmlns="http://relaxng.org/ns/structure/1.0"><start><ref name="n"/></start><define name="n">'
        '<element name="n"><optional><ref name="n"/></optional></element></define></grammar>'))
    return schema.validate(d.root)


def _xmlschema(d):
    schema = d.K.XMLSchema(d.K.XML(
        '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="n" type="t"/>'
        '<xs:complexType name="t"><xs:sequence><xs:element name="n" type="t" minOccurs="0"/></xs:sequence>'
        '</xs:complexType></xs:schema>'))
    return schema.validate(d.root)


def _xslt(d, stylesheet):
    transform = d.K.XSLT(d.K.XML(f'<xsl:stylesheet version="1.0" xmlns:xsl="{XSL}">{stylesheet}</xsl:stylesheet>'))
    return transform(d.root)


IDENTITY = '<xsl:template match="@*|node()"><xsl:copy><xsl:apply-templates select="@*|node()"/></xsl:copy></xsl:template>'
COPY_OF = '<xsl:template match="/"><out><xsl:copy-of select="."/></out></xsl:template>'
COUNT = '<xsl:template match="/"><out><xsl:value-of select="count(//n)"/></out></xsl:template>'


def _iterparse(d):
    return sum(1 for _ in d.K.iterparse(io.BytesIO(d.data), events=("start", "end"), huge_tree=True))


def _pull(d):
    parser = d.K.XMLPullParser(events=("start", "end"), huge_tree=True)
    parser.feed(d.data)
    n = sum(1 for _ in parser.read_events())
    parser.close()
    return n


def _target(d):
    class Count:
        n = 0

        def start(self, tag, attrib):
            self.n += 1

        def close(self):
            return self.n
    return d.K.fromstring(d.data, d.K.XMLParser(target=Count(), huge_tree=True))


def _move(d):
    other = d.K.XML("<o/>")
    other.append(d.fresh())
    return len(other)


def _namespaced_move(d):
    tree = d.wrapped(b'<r xmlns:p="urn:p"><p:x p:a="1">', b"</p:x></r>")
    *_, last = tree.iter()
    last.set("{urn:p}b", "2")
    other = d.K.XML('<o xmlns:q="urn:q"/>')
    other.append(tree[0])
    return d.K.tostring(other)[:40]


def _rovevarir(d):
    from krux import rovevarir as R
    return R.fromstring(d.data, R.makeparser(huge_tree=True))


def _rovevarir_dump(d):
    from krux import rovevarir as R
    return R.dump(_rovevarir(d))


def _rovevarir_paths(d):
    return _rovevarir(d).descendantpaths()


def _rovevarir_str(d):
    from krux import rovevarir as R
    R.enable_recursive_str()
    try:
        return str(_rovevarir(d))
    finally:
        R.enable_recursive_str(False)


def _rovevarir_annotate(d):
    from krux import rovevarir as R
    root = _rovevarir(d)
    R.annotate(root)
    R.deannotate(root, cleanup_namespaces=True)


def _saxify(d):
    from krux import sax
    from xml.sax.handler import ContentHandler

    class Count(ContentHandler):
        n = 0

        def startElementNS(self, name, qname, attrs):
            self.n += 1
    handler = Count()
    sax.saxify(d.shallower(), handler)
    return handler.n


def _saxify_builder(d):
    from krux import sax
    handler = sax.ElementTreeContentHandler()
    sax.saxify(d.shallower(), handler)
    return handler.arbo


def _text_of(d):
    el = d.K.XML("<a/>")
    el.text = "x"
    return d.root.xpath("string()")


def _strip(d):
    tree = d.fresh()
    d.K.strip_tags(tree, "m")
    d.K.strip_elements(tree, "m")
    d.K.strip_attributes(tree, "a")
    d.K.cleanup_namespaces(tree)


def _text_in_deepest(d):
    tree = d.fresh()
    *_, last = tree.iter()
    last.text = "t"
    return tree.xpath("string()"), "".join(tree.itertext())


def _error_at_deepest(d):
    # an error entry names the node's path: a parse error at the deepest level of a huge tree
    data = b"<n>" * d.depth + b"<x a='1' a='2'/>" + b"</n>" * d.depth
    try:
        d.K.fromstring(data, d.K.XMLParser(huge_tree=True, recover=True))
    except d.K.XMLSyntaxError:
        pass


def _with_entity_at_deepest(d):
    # canonical output expands entity references in a private copy of the whole tree
    root = d.wrapped(b'<!DOCTYPE n [<!ENTITY e "v">]>', b"")
    *_, last = root.iter()
    last.append(d.K.Entity("e"))
    return root


def _html_parse(d):
    return d.K.HTML(b"<div>" * d.depth + b"</div>" * d.depth, d.K.HTMLParser(huge_tree=True))


# name -> function(Deep); the order is the order of a run. indent() is not here: the whitespace it adds
# grows with the square of the depth.
ENTRY_POINTS = {
    "iterparse": _iterparse,
    "pull-parser": _pull,
    "parser-target": _target,
    "html-parse": _html_parse,
    "error-entry": _error_at_deepest,
    "tostring": lambda d: d.K.tostring(d.root),
    "tostring-pretty": lambda d: d.K.tostring(d.root, pretty_print=True),
    "tostring-encoding": lambda d: d.K.tostring(d.root, encoding="iso-8859-1"),
    "tostring-html": lambda d: d.K.tostring(d.root, method="html"),
    "tostring-text": lambda d: d.K.tostring(d.root, method="text"),
    "tostring-c14n": lambda d: d.K.tostring(d.root, method="c14n"),
    "tostring-c14n2": lambda d: d.K.tostring(d.root, method="c14n2"),
    "canonicalize": lambda d: d.K.canonicalize(d.data.decode()),
    "canonicalize-tree": lambda d: d.K.canonicalize(d.root),
    "canonicalize-entity-reference": lambda d: d.K.canonicalize(_with_entity_at_deepest(d).getroottree()),
    "c14n-entity-reference": lambda d: d.K.tostring(_with_entity_at_deepest(d), method="c14n"),
    "write": lambda d: d.root.getroottree().write(io.BytesIO()),
    "write-c14n": lambda d: d.root.getroottree().write_c14n(io.BytesIO()),
    "xmlfile": lambda d: _xmlfile(d),
    "tostring-subtree": lambda d: d.K.tostring(d.root[0]),
    "deepcopy-element": lambda d: copy.deepcopy(d.root),
    "deepcopy-tree": lambda d: copy.deepcopy(d.root.getroottree()),
    "deepcopy-subtree": lambda d: copy.deepcopy(d.root[0]),
    "copy-element": lambda d: copy.copy(d.root),
    "move-to-other-document": _move,
    "move-with-namespaces": _namespaced_move,
    "iter": lambda d: sum(1 for _ in d.root.iter()),
    "itertext": lambda d: "".join(d.root.itertext()),
    "iterancestors": lambda d: sum(1 for _ in d.deepest.iterancestors()),
    "iterwalk": lambda d: sum(1 for _ in d.K.iterwalk(d.root, events=("start", "end"))),
    "findall": lambda d: len(d.root.findall(".//n")),
    "getpath": lambda d: _getpath(d),
    "xpath-count": lambda d: d.root.xpath("count(//n)"),
    "xpath-string": _text_of,
    "xpath-last": lambda d: len(d.root.xpath("//n[not(*)]")),
    "xpath-ancestors": lambda d: d.deepest.xpath("count(ancestor::*)"),
    "xpath-variable": lambda d: d.K.XML("<a/>").xpath("$v", v=d.root),
    "xpath-function": _xpath_function,
    "text-at-deepest": _text_in_deepest,
    "dtd": _dtd,
    "parse-dtd-validation": lambda d: d.K.fromstring(b"<!DOCTYPE n [<!ELEMENT n (n?)>]>" + d.data,
                                                     d.K.XMLParser(huge_tree=True, dtd_validation=True)),
    "relaxng": _relaxng,
    "xmlschema": _xmlschema,
    "xinclude-fallback": _xinclude_fallback,
    "xinclude-local": _xinclude_local,
    "xinclude-nested-fallbacks": _xinclude_nested,
    "xinclude-nothing": lambda d: d.fresh().getroottree().xinclude(),
    "xslt-identity": lambda d: _xslt(d, IDENTITY),
    "xslt-copy-of": lambda d: _xslt(d, COPY_OF),
    "xslt-count": lambda d: _xslt(d, COUNT),
    "xslt-function-copy-of": _xslt_function,
    "strip-and-cleanup": _strip,
    "saxify": _saxify,
    "saxify-builder": _saxify_builder,
    "rovevarir-dump": _rovevarir_dump,
    "rovevarir-descendantpaths": _rovevarir_paths,
    "rovevarir-str": _rovevarir_str,
    "rovevarir-annotate": _rovevarir_annotate,
    "clear": lambda d: d.fresh().clear(),
    "free": lambda d: d.fresh() and None,
}


def _getpath(d):
    # libxml2's xmlGetNodePath copies the path so far at each level: its time grows with the square of the
    # depth (90 s for 1 000 000 levels, far longer under AddressSanitizer), so it gets at most 200 000
    tree = d.shallower(200_000)
    *_, deepest = tree.iter()
    return len(tree.getroottree().getpath(deepest))


def _xmlfile(d):
    out = io.BytesIO()
    with d.K.xmlfile(out) as xf:
        xf.write(d.root)
    return len(out.getvalue())


def refusal(exc):
    """Whether an exception is a clear refusal of the depth."""
    return isinstance(exc, RecursionError) or TOO_DEEP in str(exc)


def child(build, depth, stack, start):
    sys.path.insert(0, build)
    import krux.arbo as K
    names = list(ENTRY_POINTS)

    def run():
        built = time.monotonic()
        d = Deep(K, depth)
        print(f"built {time.monotonic() - built:.1f}", flush=True)
        for i in range(start, len(names)):
            print(f"start {i}", flush=True)
            began = time.monotonic()
            try:
                ENTRY_POINTS[names[i]](d)
                outcome = "result"
            except Exception as exc:
                first = str(exc).splitlines()[0][:200] if str(exc) else ""
                outcome = ("refused " if refusal(exc) else "error ") + f"{type(exc).__name__}: {first}"
            print(f"done {i} {time.monotonic() - began:.1f} {outcome}", flush=True)

    if stack:
        threading.stack_size(stack)
        failed = []

        def guarded():
            try:
                run()
            except BaseException:
                failed.append(traceback.format_exc())
        t = threading.Thread(target=guarded)
        t.start()
        t.join()
        if failed:
            print(failed[0], file=sys.stderr)
            sys.exit(3)
    else:
        run()


if __name__ == "__main__":
    child(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
