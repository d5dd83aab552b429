"""libxml2's and libxslt's allocations failing, one at a time (and from one on), under every operation that makes
them: each outcome is the operation's own result or MemoryError, a tree an edit failed on writes out and parses back
the same, every document still alive passes the audit, and nothing is printed. The failing allocator is the test module's (fm_arm, set with xmlMemSetup).

Each operation's sweep runs in a child process: libxml2 2.9.14 itself dereferences NULL or loops for good after some
failed allocations (docs/out-of-memory.md). A crash or hang inside one of the libxml2 functions named
there is passed over (the sweep goes on after it); any other crash fails. The operations that libxml2 cannot take
through failed allocations at all (XPath evaluation, RELAX NG validation, XSLT) are swept too: their crashes inside
libxml2 are passed over as the others', and the rows that still meet faults being mended say so (OPEN)."""
import copy
import io
import os
import signal
import subprocess
import sys
import tempfile
import threading

import pytest

from conftest import audit_live_documents, build_only_module, child_env, tool_module

fm = build_only_module("_kruxtest")

# What libxml2 itself does not survive when memory runs out (docs/out-of-memory.md): the functions
# it crashes or hangs in, and those whose failed allocation it tells of to no one (an outcome that is neither the
# result nor MemoryError is passed over only when the first allocation that failed was made in one of those).
KNOWN = tool_module("fuzz/known.py")

# Seconds after which one point of a sweep counts as hanging (it takes milliseconds): the child's alarm ends it.
HANG = 10

# At most this many allocation points of one operation fail once: larger operations are stepped through evenly.
MOST_POINTS = 200

XML = (b'<?xml version="1.0"?>\n<!DOCTYPE r [<!ENTITY e "ent"><!ATTLIST c d CDATA "dflt">]>\n'
       b'<r xmlns:p="urn:p" a="v" p:b="w"><c>t&e;x</c><!--k--><?pi x?><p:d e="f">tail</p:d>text</r>')
PLAIN = '<r xmlns:p="urn:p" a="v" p:b="w"><c x="1">t</c><p:d e="f">tail</p:d>text</r>'
NESTED = '<r xmlns:p="urn:p" xmlns="urn:d"><a xmlns:q="urn:q"><p:b q:x="1" xml:lang="en"/>t</a></r>'
ENCODED = "<r a='\u00e9'>\u0e01<c/></r>".encode("utf-32")
# a declaration that switches the decoder with more to read in it, and over a buffer's first growth of text after it
DECLARED = ('<?xml version="1.0" encoding="ISO-8859-1" standalone="yes"?><r a="caf\u00e9">' +
            "".join("<c xml:id='i%d'>d\u00e9j\u00e0 vu</c>" % i for i in range(6)) + "</r>").encode("latin-1")
# a parameter entity referenced in the internal subset
PARAMETER = b'<!DOCTYPE r [<!ENTITY % pe "<!ENTITY e \'v\'>"> %pe;]><r>&e;</r>'
HTML = "<p>Hello <b>w</b> more</p><div class='x'><a href='/y'>link</a> and &amp; text</div>"
# a whole page, and one whose html, head and body the parser implies: libxml2's HTML parser steps through attribute
# lists, bogus tags and the like until it meets the end of its input, whichever allocation failed
PAGE = (b"<html><head><title>t</title></head><body><p>Hello <b>w</b> more<div class='x'><a href='/y'>link</a> and "
        b"&amp; text</div></body></html>")
IMPLIED = b"<title lang='en'>t</title><p class='a' id=b>one<p>two <i title=\"x\">three</i><br clear=all>four"
DTD = '<!ELEMENT r (c)*><!ELEMENT c (#PCDATA)><!ATTLIST c a CDATA #IMPLIED>'
XML_ID = "{http://www.w3.org/XML/1998/namespace}id"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"
XINCLUDE_FALLBACKS = ('<r xmlns:xi="http://www.w3.org/2001/XInclude"><xi:include href="%s"/><xi:include '
                      'href="missing.xml"><xi:fallback><f>fb</f></xi:fallback></xi:include><xi:include href="%s"/></r>')
XINCLUDE = ('<r xmlns:xi="http://www.w3.org/2001/XInclude"><xi:include href="%s"/><xi:include href="%s" parse="text"/>'
            '<xi:include href="missing.xml"><xi:fallback><f a="1"/></xi:fallback></xi:include></r>')


def _arbo():
    from krux import arbo
    return arbo


def _fed(parser, data, size=13):
    for i in range(0, len(data), size):
        parser.feed(data[i:i + size])
    return parser.close()


def _target_parse():
    K = _arbo()
    return lambda: K.fromstring(XML, K.XMLParser(target=_Recorder()))


def _parses():
    K = _arbo()
    tostring = K.tostring
    ops = {
        "parse-bytes": lambda: lambda: tostring(K.fromstring(XML)),
        "parse-str": lambda: lambda: tostring(K.fromstring(XML.decode().split("\n", 1)[1])),
        "parse-declared-encoding": lambda: lambda: tostring(K.fromstring(DECLARED)),
        "parse-parameter-entity": lambda: lambda: tostring(K.fromstring(PARAMETER)),
        "parse-file": lambda: lambda: tostring(K.parse(_file("doc.xml", XML))),
        "parse-filelike": lambda: lambda: tostring(K.parse(io.BytesIO(XML))),
        "parse-recover": lambda: lambda: tostring(K.fromstring(b"<r><a>x</b><c/></r>", K.XMLParser(recover=True))),
        "parse-dtd-valid": lambda: lambda: tostring(K.fromstring(
            b"<!DOCTYPE r [" + DTD.encode() + b"]><r><c a='1'>x</c></r>", K.XMLParser(dtd_validation=True))),
        "parse-html-bytes": lambda: lambda: tostring(K.fromstring(HTML.encode(), K.HTMLParser())),
        "parse-html-str": lambda: lambda: tostring(K.fromstring(HTML, K.HTMLParser())),
        "parse-fromstringlist": lambda: lambda: tostring(K.fromstringlist([XML[:50], XML[50:]])),
        "feed-xml": lambda: lambda: tostring(_fed(K.XMLParser(), XML)),
        "feed-parameter-entity": lambda: lambda: tostring(_fed(K.XMLParser(), PARAMETER, 7)),
        # (libxml2 takes an encoding whose converter it could not allocate for one it does not know)
        "feed-xml-recover-encoded": lambda: lambda: tostring(_fed(K.XMLParser(recover=True), ENCODED)),
        "feed-html": lambda: lambda: tostring(_fed(K.HTMLParser(), HTML.encode())),
        "parse-html-page": lambda: lambda: tostring(K.HTML(PAGE)),
        "parse-html-implied": lambda: lambda: tostring(K.HTML(IMPLIED)),
        "parse-html-page-file": lambda: lambda: tostring(K.parse(_file("page.html", PAGE), K.HTMLParser())),
        "feed-html-page": lambda: lambda: tostring(_fed(K.HTMLParser(), PAGE, 7)),
        "feed-html-implied": lambda: lambda: tostring(_fed(K.HTMLParser(), IMPLIED, 7)),
        "iterparse-html": lambda: lambda: [(event, item.tag) for event, item in K.iterparse(
            io.BytesIO(PAGE), events=("start", "end"), html=True)],
        "iterparse-html-implied": lambda: lambda: [(event, item.tag) for event, item in K.iterparse(
            io.BytesIO(IMPLIED), events=("start", "end"), html=True)],
        "iterparse": lambda: lambda: [(event, getattr(item, "tag", item)) for event, item in K.iterparse(
            io.BytesIO(XML), events=("start", "end", "start-ns", "comment", "pi"))],
        "pull-parser": lambda: lambda: _pulled(K),
        "parse-target": _target_parse,
    }
    return ops


class _Recorder:
    """A parser target that gives what it heard, once per document."""

    def __init__(self):
        self.seen = []

    def start(self, tag, attrib):
        self.seen.append(("start", tag, sorted(attrib.items())))

    def end(self, tag):
        self.seen.append(("end", tag))

    def data(self, text):
        self.seen.append(("data", text))

    def close(self):
        seen, self.seen = self.seen, []
        return seen


def _reused_parsers():
    """Rows with one parser for every run: it parses once before the sweep's point and again after it (REUSED), and
    must be left as sound as it was. The document stops, at some failures, while libxml2 checks its parameter entity
    (libxml2 2.9 then leaves the entity's input, which it freed, on the parser's stack)."""
    K = _arbo()
    tostring = K.tostring

    def reused(new_parser, parse):
        def make():
            parser = new_parser()
            run = lambda: parse(parser)  # noqa: E731
            run()
            return run, None
        return make

    def pulled(parser):
        list(parser.read_events())  # (what a parse that failed gave before it failed)
        events = []
        for i in range(0, len(PARAMETER), 9):
            parser.feed(PARAMETER[i:i + 9])
            events.extend((event, item.tag) for event, item in parser.read_events())
        parser.close()
        return events + [(event, item.tag) for event, item in parser.read_events()]

    return {
        "reused-default-parser": reused(lambda: None, lambda p: tostring(K.fromstring(PARAMETER))),
        "reused-parser-str": reused(K.XMLParser, lambda p: tostring(K.XML(PARAMETER.decode(), p))),
        "reused-parser-bytes": reused(K.XMLParser, lambda p: tostring(K.fromstring(PARAMETER, p))),
        "reused-parser-file": reused(K.XMLParser, lambda p: tostring(K.parse(_file("pe.xml", PARAMETER), p))),
        "reused-parser-filelike": reused(K.XMLParser, lambda p: tostring(K.parse(io.BytesIO(PARAMETER), p))),
        "reused-parser-fed": reused(K.XMLParser, lambda p: tostring(_fed(p, PARAMETER, 7))),
        "reused-parser-fed-bytewise": reused(K.XMLParser, lambda p: tostring(_fed(p, PARAMETER, 1))),
        "reused-iterparse": reused(lambda: None, lambda p: [(event, item.tag) for event, item in K.iterparse(
            io.BytesIO(PARAMETER), events=("start", "end"))]),
        "reused-pull-parser": reused(lambda: K.XMLPullParser(events=("start", "end")), pulled),
        "reused-html-parser": reused(K.HTMLParser, lambda p: tostring(K.fromstring(HTML, p))),
        "reused-html-parser-fed": reused(K.HTMLParser, lambda p: tostring(_fed(p, PAGE, 7))),
        "reused-target": reused(lambda: K.XMLParser(target=_Recorder()), lambda p: K.fromstring(PARAMETER, p)),
        "reused-target-fed": reused(lambda: K.XMLParser(target=_Recorder()), lambda p: _fed(p, PARAMETER, 7)),
    }


# Rows whose parser parses again, unarmed, after each point of the sweep: it must give the row's result then.
REUSED = set()


def _pulled(K):
    parser = K.XMLPullParser(events=("start", "end"))
    events = []
    for i in range(0, len(XML), 17):
        parser.feed(XML[i:i + 17])
        events.extend((event, item.tag) for event, item in parser.read_events())
    parser.close()
    events.extend((event, item.tag) for event, item in parser.read_events())
    return events


_TMP = []


def _file(name, data):
    if not _TMP:
        _TMP.append(tempfile.mkdtemp())
    path = os.path.join(_TMP[0], name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def _tree_op(action, source=PLAIN):
    """An operation on a fresh tree: action(root) is the result, the tree is checked after a failure."""
    def make():
        root = _arbo().fromstring(source)
        return (lambda: action(root)), root
    return make


def _reads_and_edits():
    K = _arbo()
    return {
        "get": _tree_op(lambda r: (r.get("a"), r.get("{urn:p}b"), r.get("missing"))),
        "attrib-read": _tree_op(lambda r: (r.attrib["a"], r.attrib.items(), r.keys(), "a" in r.attrib,
                                           dict(r.attrib))),
        "get-dtd-default": _tree_op(lambda r: r.find("c").get("d"), XML),
        "attrib-pop": _tree_op(lambda r: (r.attrib.pop("a"), K.tostring(r))),
        "attrib-del": _tree_op(lambda r: (r.attrib.__delitem__("{urn:p}b"), K.tostring(r))),
        "set": _tree_op(lambda r: (r.set("n", "v"), r.set("a", "w"), r.set(XML_ID, "n  1"), r.set(XML_LANG, "en"),
                                   K.tostring(r), r.getroottree().getroot() is r)),
        "set-namespaced": _tree_op(lambda r: (r.set("{urn:z}n", "v"), r.set("{urn:p}b", "x"), r[0].set(XML_ID, "c  2"),
                                              r[0].set(XML_LANG, "de"), K.tostring(r))),
        "attrib-update": _tree_op(lambda r: (r.attrib.update({"{urn:q}m": "1", "a": "2"}), K.tostring(r))),
        "find-predicates": _tree_op(lambda r: ([e.tag for e in r.findall(".//c[@x='1']")],
                                               [e.tag for e in r.iterfind(".//{urn:p}d[@e]")],
                                               r.findtext("c"), r.find(".[@a='v']") is r)),
        "find-dtd-default": _tree_op(lambda r: r.find(".//c[@d='dflt']") is not None, XML),
        "deepcopy-element": _tree_op(lambda r: K.tostring(copy.deepcopy(r)), XML),
        "deepcopy-tree": _tree_op(lambda r: K.tostring(copy.deepcopy(K.ElementTree(r))), XML),
    }



def _outputs():
    K = _arbo()
    ops = {}
    for encoding in ("utf-8", "latin-1", "ascii", "utf-16", "unicode"):
        ops["tostring-" + encoding] = _tree_op(lambda r, e=encoding: K.tostring(r, encoding=e), XML)
    for method in ("html", "text", "c14n", "c14n2"):
        ops["method-" + method] = _tree_op(lambda r, m=method: K.tostring(r, method=m), XML)
    ops["tostring-subelements"] = _tree_op(lambda r: [K.tostring(e) for e in r.iter()], NESTED)
    ops["tostring-pretty-declared"] = _tree_op(
        lambda r: K.tostring(r, pretty_print=True, xml_declaration=True, encoding="latin-1"), XML)
    ops["write-filelike"] = _tree_op(lambda r: _written(lambda f: K.ElementTree(r).write(f, encoding="latin-1")), XML)
    ops["write-file"] = _tree_op(lambda r: K.ElementTree(r).write(_file("out.xml", b"")), XML)
    ops["write-c14n"] = _tree_op(lambda r: _written(lambda f: K.ElementTree(r).write_c14n(f)), XML)
    ops["write-c14n-exclusive"] = _tree_op(
        lambda r: _written(lambda f: K.ElementTree(r).write_c14n(f, exclusive=True, with_comments=False)), XML)
    ops["canonicalize"] = lambda: ((lambda: K.canonicalize(XML.decode())), None)
    ops["xmlfile"] = _tree_op(lambda r: _written(lambda f: _xmlfile(K, f, r)), XML)
    return ops


def _written(write):
    out = io.BytesIO()
    write(out)
    return out.getvalue()


def _xmlfile(K, f, root):
    with K.xmlfile(f, encoding="utf-8") as x:
        with x.element("top", {"a": "1", "{urn:x}b": "2"}, nsmap={"x": "urn:x"}):
            x.write(root)
            x.write("text & more")


def _others():
    K = _arbo()

    def dtd_validate():
        dtd = K.DTD(io.StringIO(DTD))
        root = K.fromstring("<r><c a='x'>t</c><c/></r>")
        return (lambda: (dtd.validate(root), [e.message for e in dtd.error_log])), root

    def xinclude():
        root = K.fromstring(XINCLUDE % (_file("inc.xml", b'<i xmlns="urn:i" a="1">in</i>'), _file("inc.txt", b"text")))
        return (lambda: (K.ElementTree(root).xinclude(), K.tostring(root))), root

    def xinclude_fallbacks():
        # a fallback between includes of one document, kept for the later one
        inc = _file("kept.xml", b'<!DOCTYPE i [<!ENTITY e "in-e">]><i>&e;</i>')
        root = K.fromstring(XINCLUDE_FALLBACKS % (inc, inc))
        return (lambda: (K.ElementTree(root).xinclude(), K.tostring(root))), root

    def builder():
        from krux.builder import E
        return (lambda: K.tostring(E.r(E.c("t", a="1"), E("{urn:z}d", "x", {"{urn:z}e": "2"})))), None

    def sax():
        from krux import sax as S
        root = K.fromstring(XML)
        return (lambda: K.tostring(S.saxify(root, S.ElementTreeContentHandler()) or K.Element("none"))), root

    def rovevarir():
        from krux import rovevarir as R
        root = R.fromstring("<r><n>1</n><s>x</s><f>2.5</f></r>")
        return (lambda: (int(root.n), str(root.s), float(root.f), R.dump(root),
                         K.tostring(copy.deepcopy(root)))), root

    def xmlschema_defaults():
        root = K.fromstring("<r/>")
        schema = K.fromstring(
            '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"><xs:complexType>'
            '<xs:attribute name="a" type="xs:string" default="d"/><xs:attribute name="b" type="xs:int" fixed="2"/>'
            '</xs:complexType></xs:element></xs:schema>')
        return (lambda: (K.XMLSchema(schema, attribute_defaults=True).validate(root), K.tostring(root))), root

    def xmlschema_defaults_applied():
        # the compilation (which libxml2 does not survive: the row above) made beforehand: what krux does with
        # a validation that adds defaults
        root = K.fromstring("<r/>")
        schema = K.XMLSchema(K.fromstring(
            '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"><xs:complexType>'
            '<xs:attribute name="a" type="xs:string" default="d"/><xs:attribute name="b" type="xs:int" fixed="2"/>'
            '</xs:complexType></xs:element></xs:schema>'), attribute_defaults=True)
        return (lambda: (schema.validate(root), K.tostring(root), schema(root))), root

    def relaxng_compile():
        grammar = K.fromstring(
            '<element name="r" xmlns="http://relaxng.org/ns/structure/1.0"><choice><element name="a"><text/></element>'
            '<element name="b"><empty/></element></choice><optional><attribute name="x"/></optional></element>')
        root = K.fromstring("<r x='1'><a>t</a></r>")
        return (lambda: K.RelaxNG(grammar).validate(root)), root

    def relaxng_compile_defines():
        # more patterns than the first table of them libxml2 makes holds
        grammar = K.fromstring(ANY_GRAMMAR)
        return (lambda: K.RelaxNG(grammar).error_log is not None), None

    def xslt_extension_output():
        # libxslt writes an xml:id into another document's element: the first name of the XML namespace there
        target = K.fromstring("<t/>")

        class Write(K.XSLTExtension):
            def execute(self, context, self_node, input_node, output_parent):
                self.process_children(context, output_parent=target)
        style = K.XSLT(K.fromstring(
            '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:e="urn:e" '
            'extension-element-prefixes="e"><xsl:template match="/"><o><e:w><x xml:id="q" a="v"/></e:w></o>'
            '</xsl:template></xsl:stylesheet>'), extensions={("urn:e", "w"): Write()})
        source = K.fromstring("<a/>")
        return (lambda: (str(style(source)), K.tostring(target))), target

    return {"dtd-validate": dtd_validate, "xslt-extension-output": xslt_extension_output, "relaxng-compile": relaxng_compile,
            "relaxng-compile-defines": relaxng_compile_defines, "xinclude": xinclude,
            "xinclude-fallbacks": xinclude_fallbacks, "builder": builder, "sax": sax,
            "rovevarir": rovevarir, "xmlschema-defaults": xmlschema_defaults,
            "xmlschema-defaults-applied": xmlschema_defaults_applied}


# A grammar of many patterns: any element (recursively), with an ID and an IDREF on the top one.
ANY_GRAMMAR = (
    '<grammar xmlns="http://relaxng.org/ns/structure/1.0" datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes">'
    '<start><element name="r"><attribute name="a"><data type="ID"/></attribute><optional><attribute name="f">'
    '<data type="IDREF"/></attribute></optional><ref name="any"/></element></start><define name="any"><zeroOrMore>'
    '<choice><attribute><anyName><except><name>a</name><name>f</name></except></anyName></attribute><text/><element>'
    '<anyName/><ref name="any"/></element></choice></zeroOrMore></define></grammar>')


def _limited():
    K = _arbo()
    relaxng_any = K.RelaxNG(K.fromstring(ANY_GRAMMAR))
    stylesheet = K.XSLT(K.fromstring(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
        '<xsl:template match="/"><out><xsl:value-of select="//c"/></out></xsl:template></xsl:stylesheet>'))
    params = K.XSLT(K.fromstring(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"><xsl:param name="p"/>'
        '<xsl:template match="*"><e n="{name()}" p="{$p}"><xsl:copy-of select="@*"/><xsl:apply-templates/></e>'
        '</xsl:template></xsl:stylesheet>'))
    relaxng = K.RelaxNG(K.fromstring(
        '<element name="r" xmlns="http://relaxng.org/ns/structure/1.0"><zeroOrMore><element name="c"><text/>'
        '</element></zeroOrMore></element>'))
    schema = K.XMLSchema(K.fromstring(
        '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"><xs:complexType><xs:sequence>'
        '<xs:element name="c" maxOccurs="unbounded"><xs:complexType><xs:simpleContent><xs:extension base="xs:int">'
        '<xs:attribute name="a" type="xs:string"/></xs:extension></xs:simpleContent></xs:complexType></xs:element>'
        '</xs:sequence></xs:complexType></xs:element></xs:schema>'))
    ids_rng = K.RelaxNG(K.fromstring(SUBTREE_IDS_RNG))
    ids_xsd = K.XMLSchema(K.fromstring(SUBTREE_IDS_XSD))
    many = K.XSLT(K.fromstring(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"><xsl:template match="/">'
        '<out><xsl:value-of select="concat(%s)"/></out></xsl:template></xsl:stylesheet>'
        % ", ".join("'%s'" % chr(97 + i) for i in range(12))))
    return {
        "parse-schema": lambda: lambda: tostring_parsed(K, b"<r><c a='x'>1</c><c>2</c></r>", K.XMLParser(schema=schema)),
        "xpath-evaluator": _tree_op(lambda r: (K.XPath("count(//*[@a]) + string-length($v)")(r, v="abc"),
                                               K.XPathEvaluator(r)("//c/@d"), r.xpath("name(/*)")), XML),
        "xslt-params": _tree_op(lambda r: (bytes(stylesheet(r, p="'x'")), str(params(r, p="'y'"))), XML),
        "relaxng-invalid": _tree_op(lambda r: (relaxng.validate(r), [e.message for e in relaxng.error_log]),
                                    "<r><c>t</c><d/></r>"),
        "xpath": _tree_op(lambda r: r.xpath("//c/text() | //@a"), XML),
        "relaxng": _tree_op(lambda r: relaxng.validate(r), "<r><c>t</c></r>"),
        # a nesting deeper than the frames a crash's trace used to show (the call krux made was cut off)
        "relaxng-deep": _tree_op(lambda r: relaxng_any.validate(r), '<r a="i">' + '<b x="1">' * 60 + "</b>" * 60 + "</r>"),
        # more string results let go at once than libxslt's XPath context keeps room for in its cache
        "xslt-cached-objects": _tree_op(lambda r: str(many(r)), PLAIN),
        "xslt": _tree_op(lambda r: str(stylesheet(r)), XML),
        # the IDs and IDREFs of a subelement's validation, filed for the run and then in the document
        "relaxng-subelement-ids": _tree_op(lambda r: (ids_rng.validate(r[1]), sorted(e.message for e in
                                                                                     ids_rng.error_log), _ids_of(r)),
                                           SUBTREE_IDS),
        "xmlschema-subelement-ids": _tree_op(lambda r: (ids_xsd.validate(r[1]), _ids_of(r)), SUBTREE_IDS),
    }


# A subelement whose IDs the rest of the tree carries too (an xml:id, an ID the DTD declares), with IDREFs to its own
# IDs and, for RELAX NG, to one outside it, and schemas that type them.
SUBTREE_IDS = ('<!DOCTYPE t [<!ATTLIST d i ID #IMPLIED>]><t><d xml:id="a" i="b"/><r><c id="a"/><c id="b" ref="a"/>'
               '<d i="e"/><c id="f" ref="e"/><c id="g" ref="q"/></r><d xml:id="q"/></t>')
SUBTREE_IDS_RNG = (
    '<element name="r" xmlns="http://relaxng.org/ns/structure/1.0" '
    'datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes"><zeroOrMore><choice><element name="c"><attribute '
    'name="id"><data type="ID"/></attribute><optional><attribute name="ref"><data type="IDREF"/></attribute>'
    '</optional></element><element name="d"><attribute name="i"><data type="ID"/></attribute></element></choice>'
    '</zeroOrMore></element>')
SUBTREE_IDS_XSD = (
    '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"><xs:complexType><xs:choice '
    'minOccurs="0" maxOccurs="unbounded"><xs:element name="c"><xs:complexType><xs:attribute name="id" type="xs:ID"/>'
    '<xs:attribute name="ref" type="xs:IDREF"/></xs:complexType></xs:element><xs:element name="d"><xs:complexType>'
    '<xs:attribute name="i" type="xs:ID"/></xs:complexType></xs:element></xs:choice></xs:complexType></xs:element>'
    '</xs:schema>')


def _ids_of(root):
    """The tags and positions of the elements id() finds for each value of SUBTREE_IDS."""
    tree = root.getroottree()
    return [[tree.getpath(e) for e in tree.xpath("id('%s')" % value)] for value in "abefgq"]


# The operations over libxml2's XPath and libxslt whose failed allocations these tell of to no one: a function table
# with holes ("XPath function 'count' not found"), a name or step lost ("Invalid expression"), a variable lost
# ("Undefined variable"), a parameter or copy dropped (a short result).
IDS = '<!DOCTYPE r [<!ATTLIST c i ID #IMPLIED>]><r a="1"><c i="i1">t</c><c i="i2" a="2">u</c></r>'
STYLESHEET = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"><xsl:param name="p"/>'
              '<xsl:template match="/"><out p="{$p}"><xsl:for-each select="//c"><xsl:value-of select="concat(@i, '
              'count(../c), substring-after(\'xy\', \'x\'))"/></xsl:for-each></out></xsl:template></xsl:stylesheet>')

# keys (libxslt stores into the key definition it could not allocate: docs/out-of-memory.md)
KEYS_STYLESHEET = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                   '<xsl:key name="k" match="c" use="@i"/><xsl:key name="k2" match="c|d" use="concat(@i, \'x\')"/>'
                   '<xsl:template match="/"><r><xsl:value-of select="key(\'k\', \'i2\')"/></r></xsl:template>'
                   '</xsl:stylesheet>')


def _quiet_failures():
    K = _arbo()

    def transformed(**params):
        return lambda: str(K.XSLT(K.fromstring(STYLESHEET))(K.fromstring(IDS), **params))

    return {
        "xpath-evaluator-count": _tree_op(lambda r: K.XPathEvaluator(r)("count(/r)"), IDS),
        "xpath-document-evaluator": _tree_op(
            lambda r: K.XPathEvaluator(K.ElementTree(r))("string(//c[@a = '2'])"), IDS),
        "xpath-object": _tree_op(lambda r: [e.text for e in K.XPath("//c[starts-with(@i, 'i')]")(r)], IDS),
        "etxpath": _tree_op(lambda r: [str(t) for t in K.ETXPath("//{urn:n}c/text()")(r)],
                            '<r xmlns="urn:n"><c>t</c></r>'),
        "element-xpath-variable": _tree_op(lambda r: r.xpath("concat($v, name(*[2]))", v="x"), IDS),
        "tree-xpath-id": _tree_op(lambda r: [e.text for e in K.ElementTree(r).xpath("id($v)", v="i2")], IDS),
        "xslt-compile": lambda: lambda: K.XSLT(K.fromstring(STYLESHEET)).error_log is not None,
        "xslt-compile-keys": lambda: lambda: K.XSLT(K.fromstring(KEYS_STYLESHEET)).error_log is not None,
        "xslt-transform": lambda: transformed(),
        "xslt-parameter": lambda: transformed(p="'q'"),
        "xslt-string-parameter": lambda: transformed(p=K.XSLT.strparam("s")),
    }


# A stylesheet that includes another through a resolver; f:hold() holds the calls of threads other than the main one
# until the main thread's call is done.
INCLUDED_SHEET = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"><xsl:template '
                  'match="c"><i n="{position()}"><xsl:value-of select="."/></i></xsl:template></xsl:stylesheet>')
INCLUDING_SHEET = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:f="urn:f" '
                   'exclude-result-prefixes="f"><xsl:include href="inc.xsl"/><xsl:template match="/"><out><xsl:value-of '
                   'select="f:hold()"/><xsl:apply-templates select="//c"/></out></xsl:template></xsl:stylesheet>')


def _xslt_copies():
    K = _arbo()

    class Included(K.Resolver):
        def resolve(self, url, public_id, context):
            return self.resolve_string(INCLUDED_SHEET, context) if url == "inc.xsl" else None

    def including(hold):
        parser = K.XMLParser()
        parser.resolvers.add(Included())
        return K.XSLT(K.fromstring(INCLUDING_SHEET, parser), extensions={("urn:f", "hold"): hold})

    def compiled_for_a_thread():
        # the main thread's call while another thread's runs the first compilation: a copy compiled from the loads
        # the first compilation noted
        inside, done = threading.Event(), threading.Event()

        def hold(context):
            if threading.current_thread() is not threading.main_thread():
                inside.set()
                done.wait()
            return ""
        transform = including(hold)

        def held():
            try:
                transform(K.fromstring(PLAIN))
            except MemoryError:
                pass
        thread = threading.Thread(target=held)
        thread.start()
        inside.wait()

        def run():
            try:
                return str(transform(K.fromstring(PLAIN)))
            finally:
                done.set()
                thread.join()
        return run

    return {
        # the first compilation notes what it loads
        "xslt-compile-including": lambda: lambda: str(including(lambda context: "")(K.fromstring(PLAIN))),
        "xslt-compiled-for-a-thread": compiled_for_a_thread,
    }


def tostring_parsed(K, data, parser):
    return K.tostring(K.fromstring(data, parser))


def operations():
    """name: make(), which gives (run, tree): run() is the operation on fresh inputs, tree what it edits or None."""
    ops = {}
    for table in (_parses, _reads_and_edits, _outputs, _others, _limited, _quiet_failures, _xslt_copies):
        ops.update(table())
    reused = _reused_parsers()
    REUSED.update(reused)
    ops.update(reused)

    def paired(make):
        def pair():
            made = make()
            return made if isinstance(made, tuple) else (made, None)
        return pair
    return {name: paired(make) for name, make in ops.items()}


# ---- what a report of memory running out makes -------------------------------------------------------------------

@pytest.mark.parametrize("raw, message", [
    pytest.param(None, "Memory allocation failed", id="no-message"),
    pytest.param(b" \n", "Memory allocation failed", id="blank"),
    pytest.param(b"Memory allocation failed : \n", "Memory allocation failed", id="nothing-after-the-colon"),
    pytest.param(b"Memory allocation failed : creating context\n", "Memory allocation failed : creating context",
                 id="with-place"),
    pytest.param(b"xmlSAX2StartElementNs", "Memory allocation failed : xmlSAX2StartElementNs", id="place-alone"),
    pytest.param(b"out of memory\n", "out of memory", id="own-words"),
])
def test_out_of_memory_entries_say_so_once(raw, message):
    from krux import arbo
    entry = arbo._LogEntry()
    fm.entry_set_error(entry, 1, 2, 3, raw, None, 1, 65317742)
    assert entry.message == message


@pytest.mark.parametrize("domain, code, message", [
    pytest.param(1, 2, "Memory allocation failed : \n", id="no-memory"),
    pytest.param(12, 1215, "Memory allocation error\n", id="xpath-memory-error"),  # (XML_FROM_XPATH)
])
def test_an_out_of_memory_record_makes_the_raise_helpers_raise_memory_error(domain, code, message):
    from krux import arbo
    log = arbo._ErrorLog()
    fm.log_receive_generic(log, 1, 2, 3, 1, "a Python entry numbered as one", None)
    assert str(fm.log_build_parse_exception(log, arbo.XMLSyntaxError, "default")).startswith("a Python entry")
    fm.log_connect(log)
    try:
        fm.forward_record(log, domain, code, 3, message, None, 1, 1)
    finally:
        fm.log_disconnect(log)
    with pytest.raises(MemoryError):
        fm.log_build_parse_exception(log, arbo.XMLSyntaxError, "default")
    with pytest.raises(MemoryError):
        fm.log_build_exception_message(log, "default")


# Operations also swept with blocks of allocations failing one after another (where a failure meets the clean-up
# of another), by the block sizes.
BLOCKS = {"parse-schema": (2, 4, 8)}

# Operations also swept with every allocation from each point on failing, as where memory stays short: an XPath
# evaluation whose compilation, context or variables ran out of memory is not started (libxml2 allocates the
# evaluation's own context unchecked, and reads it).
FROM_EVERY_POINT = {"element-xpath-variable", "xpath-object", "xpath-evaluator-count"}


# ---- the sweep, in the child --------------------------------------------------------------------------------------

def points(total):
    """The allocation numbers that fail once: all of them, or MOST_POINTS spread evenly (always the same ones)."""
    if total <= MOST_POINTS:
        return list(range(total))
    return sorted({total * i // MOST_POINTS for i in range(MOST_POINTS)} | {total - 1})


def _outcome(run):
    try:
        return "value", run()
    except MemoryError:
        return "memory", None
    except Exception as exc:  # noqa: BLE001 - any other exception is the finding
        return "exception", "%s: %s" % (type(exc).__name__, exc)


def _sound(tree):
    """None when the tree writes out and parses back the same, else what differs."""
    K = _arbo()
    first = K.tostring(tree)
    parser = K.XMLParser(recover=True)  # (an xml:id that is not a name, as the set rows give, is an error)
    again = K.tostring(K.fromstring(first, parser))
    errors = [e.message for e in parser.error_log if "is not an NCName" not in e.message]
    if errors:
        return "%r does not parse back: %s" % (first, errors[0])
    return None if first == again else "%r parses back as %r" % (first, again)


def sweep(name, start):
    """Prints 'at N' before each point and a line for each point whose outcome is wrong, then 'done'."""
    fm.fm_crash_trace()
    make = operations()[name]
    run, _ = make()
    fm.fm_arm(1 << 60)
    kind, expected = _outcome(run)
    total, _ = fm.fm_disarm()
    assert kind == "value", (kind, expected)
    plan = [(n, n + 1) for n in points(total)] + [(n, 0) for n in sorted({0, total // 3, 2 * total // 3, total - 1})]
    plan += [(n, n + size) for size in BLOCKS.get(name, ()) for n in points(total)]
    plan += [(n, 0) for n in points(total) if name in FROM_EVERY_POINT]
    print("total %d points %d" % (total, len(plan)), flush=True)
    for index in range(start, len(plan)):
        first, stop = plan[index]
        run, tree = make()
        print("at %d" % index, flush=True)
        signal.alarm(HANG)
        fm.fm_arm(first, stop)
        kind, value = _outcome(run)
        fm.fm_disarm()
        signal.alarm(0)
        where = "fm_arm(%d, %d)" % (first, stop)
        if name in REUSED:
            again = _outcome(run)
            if again != ("value", expected):
                print("bad %s left the parser giving %r, not %r" % (where, again, expected), flush=True)
        quiet = KNOWN.LIBXML2_QUIET_FAILURES & set(fm.fm_failed_inside()[:1])
        if quiet and kind != "memory" and (kind, value) != ("value", expected):
            continue
        if kind == "exception":
            print("bad %s raised %s" % (where, value), flush=True)
        elif kind == "value" and value != expected:
            print("bad %s gave %r, not %r" % (where, value, expected), flush=True)
        elif kind == "memory" and tree is not None:
            problem = _sound(tree)
            if problem:
                print("bad %s left the tree unsound: %s" % (where, problem), flush=True)
        try:
            audit_live_documents()
        except AssertionError as broken:
            print("bad %s left a document broken: %s" % (where, broken), flush=True)
    print("done", flush=True)


# ---- the tests, in pytest -----------------------------------------------------------------------------------------

def run_sweep(name):
    """Runs the sweep of an operation in child processes; returns (wrong outcomes, libxml2 crashes passed over)."""
    bad, crashes, start = [], [], 0
    # (a sanitizer's report ends in the crash handler, whose stacks tell libxml2's own faults apart)
    env = child_env(ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":abort_on_error=1")
    while True:
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), name, str(start)], env=env,
                              capture_output=True, text=True, timeout=1200)
        lines = proc.stdout.splitlines()
        bad += [line for line in lines if line.startswith("bad ")]
        if proc.returncode == 0 and lines and lines[-1] == "done":
            assert proc.stderr == "", proc.stderr[-3000:]
            return bad, crashes
        at = [int(line.split()[1]) for line in lines if line.startswith("at ")]
        site = KNOWN.libxml2_crash_site(proc.stderr)
        assert at and site, "child ended %d:\n%s\n%s" % (
            proc.returncode, "\n".join(lines[-5:]), proc.stderr[-4000:])
        crashes.append((at[-1], site))
        start = at[-1] + 1


def _params():
    names = ["parse-bytes", "parse-str", "parse-declared-encoding", "parse-parameter-entity", "parse-file",
             "parse-filelike", "parse-recover", "parse-dtd-valid", "parse-html-bytes", "parse-html-str",
             "parse-html-page", "parse-html-implied", "parse-html-page-file", "feed-html-page", "feed-html-implied",
             "iterparse-html", "iterparse-html-implied",
             "parse-fromstringlist", "feed-xml", "feed-parameter-entity", "feed-xml-recover-encoded", "feed-html",
             "reused-default-parser", "reused-parser-str", "reused-parser-bytes", "reused-parser-file",
             "reused-parser-filelike", "reused-parser-fed", "reused-parser-fed-bytewise", "reused-iterparse",
             "reused-pull-parser", "reused-html-parser", "reused-html-parser-fed", "reused-target", "reused-target-fed",
             "iterparse",
             "pull-parser", "parse-target", "get", "attrib-read", "get-dtd-default", "attrib-pop", "attrib-del",
             "set", "set-namespaced", "attrib-update", "find-predicates", "find-dtd-default", "deepcopy-element",
             "deepcopy-tree", "tostring-subelements", "tostring-utf-8", "tostring-latin-1", "tostring-ascii", "tostring-utf-16",
             "tostring-unicode", "method-html", "method-text", "method-c14n", "method-c14n2",
             "tostring-pretty-declared", "write-filelike", "write-file", "write-c14n", "write-c14n-exclusive",
             "canonicalize", "xmlfile", "dtd-validate", "xinclude", "xinclude-fallbacks", "builder", "sax", "rovevarir", "parse-schema",
             "xmlschema-defaults", "xmlschema-defaults-applied", "relaxng-compile",
             "relaxng-compile-defines", "xpath", "xpath-evaluator", "relaxng", "relaxng-deep", "relaxng-invalid",
             "relaxng-subelement-ids", "xmlschema-subelement-ids", "xslt",
             "xslt-params", "xslt-cached-objects", "xslt-extension-output", "xpath-evaluator-count",
             "xpath-document-evaluator", "xpath-object", "etxpath", "element-xpath-variable", "tree-xpath-id",
             "xslt-compile", "xslt-compile-keys", "xslt-transform", "xslt-parameter", "xslt-string-parameter",
             "xslt-compile-including", "xslt-compiled-for-a-thread"]
    return [pytest.param(name, id=name, marks=[pytest.mark.xfail(reason=OPEN[name], strict=False)] if name in OPEN else [])
            for name in names]


# Rows whose sweep still meets a fault that is being mended elsewhere (or libxslt's own), with what it meets.
OPEN = {}


@pytest.mark.parametrize("name", _params())
def test_every_failed_allocation_gives_the_result_or_memory_error(name):
    assert fm.fm_arm  # (skips where the test module is missing)
    bad, _ = run_sweep(name)
    assert bad == []



def test_an_xpath_objects_first_call_allocates_as_the_next_ones():
    """krux checks libxml2's layout of compiled expressions (it evaluates one) as the module starts, while memory is
    there: not at an XPath object's first call, where memory running out in the check would leave libxml2 to
    evaluate the check's expression without the context it could not allocate."""
    assert fm.fm_arm  # (skips where the test module is missing)
    script = ("import _kruxtest as fm\nfrom krux import arbo\nroot = arbo.fromstring('<r><c/></r>')\n"
              "find = arbo.XPath('//c')\nfor _ in range(3):\n    fm.fm_arm(1 << 60)\n    find(root)\n"
              "    print(fm.fm_disarm()[0])\n")
    proc = subprocess.run([sys.executable, "-c", script], env=child_env(), capture_output=True, text=True, timeout=60)
    assert proc.stderr == ""
    first, *next_ones = proc.stdout.split()
    assert next_ones == [first, first]


def _reparsed_with_id():
    root = _arbo().fromstring("<r/>")
    root.set(XML_ID, "i1")
    return _arbo().tostring(root)


@pytest.mark.parametrize("text", [
    pytest.param(b'<r><d xml:id="i1">t</d></r>', id="xml-id-below"),
    pytest.param(_reparsed_with_id, id="xml-id-set-and-reparsed"),
])
def test_an_allocator_that_tells_no_one_still_gives_the_result_or_memory_error(text):
    """Another program's allocator, set up before krux's import, does not note its failures where krux reads them:
    the failures krux meets itself while parsing must still come out as MemoryError."""
    K = _arbo()
    data = text() if callable(text) else text
    whole = K.tostring(K.fromstring(data))
    outcomes = set()
    for at in range(60):
        fm.fm_arm(at, at + 1, False, True)
        try:
            outcome = K.tostring(K.fromstring(data))
        except MemoryError:
            outcome = "MemoryError"
        finally:
            fm.fm_disarm()
        assert outcome in (whole, "MemoryError"), at
        outcomes.add(outcome)
    assert outcomes == {whole, "MemoryError"}
    audit_live_documents()

if __name__ == "__main__":
    sweep(sys.argv[1], int(sys.argv[2]))
