"""What is legitimately absent (a declaration without a URI, an undeclared entity's text) is never read as memory
that ran out; a limit names itself and how to lift it; and where one of libxml2's allocations fails (the test
module's failing allocator, fm_arm(n, n + 1): allocation n fails), each operation gives its own result or MemoryError
with a message, never another answer."""
import atexit
import copy
import gzip
import io
import os
import tempfile

import pytest

import krux.arbo as K
from conftest import build_only_module

HUGE_TEXT = "huge text node; parse with huge_tree=True to lift this limit"


# ---- absence is not a failed allocation -----------------------------------------------------------------------------

def _declaration_without_uri():
    """<q><g xmlns=" "/><p/></q>, whose <p> declares the default namespace without a URI (the recovering parse's
    reading of an `xmlns` value that lacks its closing quote)."""
    parser = K.XMLParser(recover=True)
    parser.feed(b'<q><g xmlns=" <p')
    return parser.close()


@pytest.mark.parametrize("operation, expected", [
    pytest.param(lambda r: K.tostring(copy.deepcopy(r)), b'<q><g xmlns=" "/><p/></q>', id="deepcopy"),
    pytest.param(lambda r: K.tostring(copy.deepcopy(r[1])), b"<p/>", id="deepcopy-child"),
    pytest.param(lambda r: K.tostring(r[1]), b"<p/>", id="tostring"),
    pytest.param(lambda r: K.tostring(r[1], method="c14n"), b"<p></p>", id="c14n"),
    pytest.param(lambda r: K.tostring(r[1], method="c14n", exclusive=True), b"<p></p>", id="c14n-exclusive"),
])
def test_declaration_without_uri_is_copied(operation, expected):
    assert operation(_declaration_without_uri()) == expected


@pytest.mark.parametrize("make, expected", [
    pytest.param(lambda: K.Entity("e1"), b"", id="alone"),
    pytest.param(lambda: _with_tail(K.Entity("e1"), "t"), b"t", id="with-tail"),
])
def test_undeclared_entity_writes_as_text(make, expected):
    assert K.tostring(make(), method="text") == expected


def _with_tail(node, tail):
    parent = K.Element("r")
    parent.append(node)
    node.tail = tail
    return node


# ---- a limit names itself --------------------------------------------------------------------------------------------

SIZE = 10_500_000  # past libxml2's limit on a text node (10 000 000 bytes)


@pytest.fixture(scope="module")
def huge_text_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("huge")
    xml = b"<r>" + b"x" * SIZE + b"</r>"
    html = b"<html><body><p>" + b"x" * SIZE + b"</p></body></html>"
    (folder / "r.xml").write_bytes(xml)
    with gzip.open(folder / "r.xml.gz", "wb") as f:
        f.write(xml)
    (folder / "p.html").write_bytes(html)
    return folder, html


SCHEMA = ('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">'
          '<xs:element name="r" type="xs:string"/></xs:schema>')


def _schema_parser(**options):
    return K.XMLParser(schema=K.XMLSchema(K.XML(SCHEMA)), **options)


@pytest.mark.parametrize("parse, huge_parse", [
    pytest.param(lambda f, html: K.parse(str(f / "r.xml")),
                 lambda f, html: K.parse(str(f / "r.xml"), K.XMLParser(huge_tree=True)), id="file"),
    pytest.param(lambda f, html: K.parse(str(f / "r.xml.gz")),
                 lambda f, html: K.parse(str(f / "r.xml.gz"), K.XMLParser(huge_tree=True)), id="gzip-file"),
    pytest.param(lambda f, html: K.parse(open(f / "r.xml", "rb")),
                 lambda f, html: K.parse(open(f / "r.xml", "rb"), K.XMLParser(huge_tree=True)), id="file-object"),
    pytest.param(lambda f, html: K.parse(str(f / "r.xml"), K.XMLParser(recover=True)),
                 lambda f, html: K.parse(str(f / "r.xml"), K.XMLParser(recover=True, huge_tree=True)),
                 id="recovering"),
    pytest.param(lambda f, html: K.parse(str(f / "r.xml"), _schema_parser()),
                 lambda f, html: K.parse(str(f / "r.xml"), _schema_parser(huge_tree=True)), id="schema-validating"),
    pytest.param(lambda f, html: K.HTML(html),
                 lambda f, html: K.ElementTree(K.HTML(html, K.HTMLParser(huge_tree=True))), id="html"),
    pytest.param(lambda f, html: K.parse(str(f / "p.html"), K.HTMLParser()),
                 lambda f, html: K.parse(str(f / "p.html"), K.HTMLParser(huge_tree=True)), id="html-file"),
])
def test_huge_text_node_names_its_limit(huge_text_files, parse, huge_parse):
    folder, html = huge_text_files
    with pytest.raises(K.XMLSyntaxError) as info:
        parse(folder, html)
    assert str(info.value).startswith(HUGE_TEXT + ", line 1, column ")
    assert len("".join(huge_parse(folder, html).getroot().itertext())) == SIZE


# ---- one failed allocation: the result or MemoryError with a message -------------------------------------------------

fm = build_only_module("_kruxtest")

XML_NS = "{http://www.w3.org/XML/1998/namespace}"


def wrong_outcomes(operation, most=2000):
    """Runs operation once as it is, then once with each of libxml2's allocations failing in turn (fm_arm(n, n + 1))
    until one runs with none failing: the outcomes that are neither the first result nor MemoryError with a
    message, each with the allocations that gave it."""
    expected = operation()
    wrong = {}
    for n in range(most):
        fm.fm_arm(n, n + 1)
        try:
            outcome = ("result", operation())
        except MemoryError as error:
            outcome = ("MemoryError", str(error))
        except Exception as error:  # every other outcome is wrong
            outcome = ("raised", repr(error))
        finally:
            _, failed = fm.fm_disarm()
        if outcome not in (("result", expected), ("MemoryError", "out of memory")):
            wrong.setdefault(repr(outcome), []).append(n)
        if not failed:
            return wrong
    raise AssertionError("more than %d allocations" % most)


def _set_xml_id():
    root = K.Element("r")
    root.set(XML_NS + "id", "i1")
    return K.tostring(root)


def _move_xml_attributes():
    source = K.fromstring('<a><b xml:lang="en" xml:space="preserve">t</b></a>')
    target = K.Element("r")
    target.append(source[0])
    return K.tostring(target)


def _saxify(make, **events):
    from xml.sax.handler import ContentHandler

    import krux.sax

    seen = []

    class Handler(ContentHandler):
        def startElementNS(self, name, qname, attributes):
            seen.append((name, sorted(attributes.items())))

        def processingInstruction(self, target, data):
            seen.append((target, data))

    krux.sax.saxify(make(), Handler())
    return seen


def _with_xml_lang():
    root = K.Element("r")
    root.set(XML_NS + "lang", "en")
    return root


def _with_pi():
    root = K.Element("r")
    root.append(K.PI("p", "d"))
    return root


def _cleared():
    tree = K.ElementTree(K.fromstring('<!DOCTYPE r [<!ENTITY e "X">]><r>p&e;q<c a="1&e;2">t&e;</c>t</r>',
                                      K.XMLParser(resolve_entities=False)))
    tree.docinfo.clear()
    return K.tostring(tree)


def _with_reference():
    return K.fromstring('<!DOCTYPE r [<!ENTITY b "b">]><r a="att&b;ttc"/>', K.XMLParser(resolve_entities=False))


def _xmlfile(kind, tag):
    out = io.BytesIO()
    with kind(out) as writer:
        with writer.element(tag):
            writer.write("text" * 50, K.Element("b"))
    return out.getvalue()


DTD = b'<!ELEMENT r (a|b)*><!ELEMENT a EMPTY><!ATTLIST a x CDATA #IMPLIED><!ENTITY % p "x"><!ENTITY q "w">'


def _dtd_declarations(source):
    dtd = K.DTD(source)
    return [e.name for e in dtd.iterelements()], [e.name for e in dtd.iterentities()]


SCHEMA_WITH_DEFAULT = ('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"><xs:complexType>'
                       '<xs:attribute name="a" type="xs:string" default="d"/></xs:complexType></xs:element>'
                       '</xs:schema>')

GRAMMAR = ('<element name="r" xmlns="http://relaxng.org/ns/structure/1.0"><choice><element name="a"><text/></element>'
           '<element name="b"><empty/></element></choice><optional><attribute name="x"/></optional></element>')

# a document in an encoding that krux decodes in libxml2's place (libxml2 reaches it through ICU)
ISO2022 = ('<?xml version="1.0" encoding="iso2022_jp"?><r a="\u65e5\u672c">\u65e5\u672c\u8a9e a\u30c6\u30b9\u30c8'
           '<b>\u65e5</b></r>').encode("iso2022_jp")


def _fed(parser, data, size):
    for at in range(0, len(data), size):
        parser.feed(data[at:at + size])
    return K.tostring(parser.close())


class _Pieces:
    def __init__(self, data, size):
        self.data, self.size = data, size

    def read(self, n=-1):
        piece, self.data = self.data[:self.size], self.data[self.size:]
        return piece


_FILES = {}


def _file_of(data):
    """The name of a file that holds data, made once (removed when the tests end)."""
    if data not in _FILES:
        with tempfile.NamedTemporaryFile(suffix=".xml", delete=False) as f:
            f.write(data)
        atexit.register(os.remove, f.name)
        _FILES[data] = f.name
    return _FILES[data]


# Failed allocations libxml2 tells of to no one (a schema compiled without a part it could not allocate) give
# MemoryError: krux's allocator notes each failure where it happens.
@pytest.mark.parametrize("operation", [
    pytest.param(_set_xml_id, id="set-xml-id"),
    pytest.param(_move_xml_attributes, id="move-xml-attributes"),
    pytest.param(lambda: _saxify(_with_xml_lang), id="saxify-xml-attribute"),
    pytest.param(_cleared, id="docinfo-clear-keeps-text"),
    pytest.param(lambda: _with_reference().get("a"), id="get-with-reference"),
    pytest.param(lambda: _with_reference().attrib["a"], id="attrib-with-reference"),
    pytest.param(lambda: dict(_with_reference().attrib), id="attrib-items-with-reference"),
    pytest.param(lambda: K.tostring(_with_reference(), method="c14n2"), id="c14n2-with-reference"),
    pytest.param(lambda: K.tostring(K.PI("p", "d")), id="pi"),
    pytest.param(lambda: _saxify(_with_pi), id="saxify-pi"),
    pytest.param(lambda: K.tostring(K.fromstring('<r><d xml:id="i1">t</d></r>')), id="parse-xml-id"),
    pytest.param(lambda: _xmlfile(K.xmlfile, "r"), id="xmlfile"),
    pytest.param(lambda: _xmlfile(K.htmlfile, "p"), id="htmlfile"),
    pytest.param(lambda: K.tostring(K.Entity("e1"), method="text"), id="entity-text"),
    pytest.param(lambda: _dtd_declarations(io.BytesIO(DTD)), id="dtd-file-object"),
    pytest.param(lambda: K.tostring(copy.deepcopy(_declaration_without_uri())), id="deepcopy-declaration-without-uri"),
    # (whether it declares defaults was an XPath evaluation, which freed its result twice when an allocation failed)
    pytest.param(lambda: K.XMLSchema(K.fromstring(SCHEMA_WITH_DEFAULT), attribute_defaults=True) is not None,
                 id="xmlschema-with-defaults"),
    # (libxml2 copies the grammar's tree first, passing over what it could not copy: another grammar, or none)
    # (its validation crashes inside libxml2 when one fails: README)
    pytest.param(lambda: K.RelaxNG(K.fromstring(GRAMMAR)) is not None, id="relaxng-compile"),
    pytest.param(lambda: K.tostring(K.fromstring(ISO2022)), id="parse-iso2022"),
    pytest.param(lambda: _fed(K.XMLParser(), ISO2022, 7), id="feed-iso2022"),
    # (the reset that switched to the given decoder lost its buffer and went on)
    pytest.param(lambda: _fed(K.XMLParser(encoding="iso2022_jp"), ISO2022, 7), id="feed-given-iso2022"),
    pytest.param(lambda: K.tostring(K.parse(_Pieces(ISO2022, 7))), id="file-object-iso2022"),
    pytest.param(lambda: K.tostring(K.parse(_file_of(ISO2022))), id="file-iso2022"),
])
def test_one_failed_allocation_gives_the_result_or_memory_error(operation):
    assert wrong_outcomes(operation) == {}


# libxml2 builds its tables of the built-in datatypes at their first use and marks them built even where an
# allocation failed half way, which would refuse every schema of the process from then on: krux builds them at
# import. A child whose first schemas meet failed allocations compiles and validates the next ones as always.
FIRST_SCHEMAS = r"""
import krux.arbo as K, _kruxtest as fm
xsd = ('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r" type="xs:integer"/>'
       '</xs:schema>')
rng = ('<element name="r" xmlns="http://relaxng.org/ns/structure/1.0" '
       'datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes"><data type="integer"/></element>')
for n in range(0, 400):
    fm.fm_arm(n, n + 1)
    try:
        K.XMLSchema(K.fromstring(xsd)), K.RelaxNG(K.fromstring(rng))
    except MemoryError:
        pass
    finally:
        fm.fm_disarm()
doc = K.fromstring("<r>12</r>")
print(K.XMLSchema(K.fromstring(xsd)).validate(doc), K.RelaxNG(K.fromstring(rng)).validate(doc))
"""


def test_failed_allocations_at_the_first_schemas_leave_the_datatypes_whole():
    assert fm.fm_arm  # (skips where the test module is missing)
    import subprocess
    import sys
    from conftest import child_env
    done = subprocess.run([sys.executable, "-c", FIRST_SCHEMAS], env=child_env(), capture_output=True, text=True,
                          timeout=600)
    assert (done.returncode, done.stdout.split()) == (0, ["True", "True"]), done.stderr[-2000:]


# ---- a failed allocation that user code handles inside a callback is the user code's own ----

def _failing_once():
    """A failed allocation inside user code, which it handles."""
    fm.fm_arm(0)
    try:
        K.fromstring("<a><b/></a>")
    except MemoryError:
        pass
    finally:
        fm.fm_disarm()


def _returns(ctx, *args):
    _failing_once()
    return "ok"


def _raises(ctx, *args):
    _failing_once()
    raise ValueError("mine")


def _xpath_with(function):
    ns = K.FunctionNamespace("urn:failing-user-code")
    ns["f"] = function
    try:
        return K.fromstring("<r/>").xpath("f:f()", namespaces={"f": "urn:failing-user-code"})
    finally:
        del ns["f"]


def _xslt_with(function):
    ns = K.FunctionNamespace("urn:failing-user-code")
    ns["f"] = function
    try:
        return str(K.XSLT(K.XML(
            '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" '
            'xmlns:f="urn:failing-user-code"><xsl:template match="/"><o><xsl:value-of select="f:f()"/></o>'
            '</xsl:template></xsl:stylesheet>'))(K.fromstring("<r/>")))
    finally:
        del ns["f"]


class _FailingExtension(K.XSLTExtension):
    def execute(self, context, self_node, input_node, output_parent):
        _failing_once()
        output_parent.append(K.Element("made"))


def _xslt_extension_element():
    style = K.XML('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" '
                  'xmlns:e="urn:failing-user-code" extension-element-prefixes="e"><xsl:template match="/"><o>'
                  '<e:run/></o></xsl:template></xsl:stylesheet>')
    return str(K.XSLT(style, extensions={("urn:failing-user-code", "run"): _FailingExtension()})(K.fromstring("<r/>")))


class _Target:
    def start(self, tag, attrib):
        _failing_once()

    def close(self):
        return "closed"


class _Resolver(K.Resolver):
    def resolve(self, url, public_id, context):
        _failing_once()
        return self.resolve_string('<!ENTITY e "resolved">', context)


def _resolved():
    parser = K.XMLParser(load_dtd=True)
    parser.resolvers.add(_Resolver())
    return K.tostring(K.fromstring('<!DOCTYPE r SYSTEM "user.dtd"><r>&e;</r>', parser))


@pytest.mark.parametrize("operation, outcome", [
    pytest.param(lambda: _xpath_with(_returns), "'ok'", id="xpath-function"),
    pytest.param(lambda: _xpath_with(_raises), "ValueError: mine", id="xpath-function-raising"),
    pytest.param(lambda: _xslt_with(_returns), "'<?xml version=\"1.0\"?>\\n<o xmlns:f=\"urn:failing-user-code\">ok</o>\\n'",
                 id="xslt-function"),
    pytest.param(lambda: _xslt_with(_raises), "ValueError: mine", id="xslt-function-raising"),
    pytest.param(_xslt_extension_element, "'<?xml version=\"1.0\"?>\\n<o><made/></o>\\n'", id="xslt-extension-element"),
    pytest.param(lambda: K.fromstring("<r><a/></r>", K.XMLParser(target=_Target())), "'closed'", id="target-start"),
    pytest.param(_resolved, "b'<r>resolved</r>'", id="resolver"),
])
def test_a_failed_allocation_user_code_handles_in_a_callback_is_not_the_operations(operation, outcome):
    # counted for the whole operation, it failed the evaluation, transform or parse with MemoryError, and took
    # the place of the callback's own exception
    from conftest import outcome_of
    assert outcome_of(operation) == outcome
