"""Errors keep their cause and say where: the original exception rather than a wrapped one, names shown as
text, file and line of validity errors, the file that failed to load, the option that lifts a limit, and
failures that are not reported as success."""
import io

import pytest

from krux import arbo
from conftest import XPATH_TOO_DEEP, build_only_module, placed

capitest = build_only_module("_kruxcapitest")

XSD = (
    '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">'
    '<xs:element name="r"><xs:complexType><xs:sequence>'
    '<xs:element name="a" type="xs:int" maxOccurs="unbounded"/>'
    '</xs:sequence></xs:complexType></xs:element></xs:schema>'
)
INVALID = "<r>\n<a>1</a>\n<a>x</a>\n</r>\n"
INVALID_MESSAGE = "Element 'a': 'x' is not a valid value of the atomic type 'xs:int'."


class ReadOnly:
    """A file-like object with read() alone, handing out its text once."""

    def __init__(self, data=b"<r/>"):
        self._data = data

    def read(self, size=-1):
        data, self._data = self._data, b""
        return data


class BadUrl(ReadOnly):
    def geturl(self):
        return 42


class Target:
    def start(self, tag, attrib):
        pass

    def close(self):
        return "closed"


def _message(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


# ---- a URL that is not text ---------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    pytest.param(lambda: arbo.parse(ReadOnly(), base_url=5), id="parse-base-url"),
    pytest.param(lambda: arbo.parse(io.BytesIO(b"<r/>"), base_url=5), id="parse-bytesio-base-url"),
    pytest.param(lambda: arbo.parse(BadUrl()), id="parse-geturl"),
    pytest.param(lambda: arbo.parse(BadUrl(), arbo.XMLParser(target=Target())), id="parse-target-geturl"),
    pytest.param(lambda: arbo.ElementTree(file=BadUrl()), id="elementtree-file"),
    pytest.param(lambda: arbo.XMLSchema(file=BadUrl(XSD.encode())), id="xmlschema-file"),
    pytest.param(lambda: arbo.canonicalize(from_file=BadUrl()), id="canonicalize-from-file"),
])
def test_url_that_is_not_text_is_a_type_error(call):
    assert _message(call) == (TypeError, "Argument must be string or unicode.")


# ---- the exported C function ---------------------------------------------------------------------

@pytest.mark.parametrize("owned", [True, False], ids=["owned", "borrowed"])
@pytest.mark.parametrize("parser, shown", [
    pytest.param("nope", "str", id="str"),
    pytest.param(arbo.XMLSchema(arbo.XML(XSD)), "krux.arbo.XMLSchema", id="schema"),
])
def test_adopt_external_document_refuses_other_parsers(owned, parser, shown):
    root = arbo.XML("<r/>")
    with pytest.raises(TypeError) as info:
        capitest.adopt_copy(root, parser, owned)
    assert str(info.value) == "Cannot convert %s to krux.arbo._BaseParser" % shown
    assert capitest.adopt_copy(root, arbo.XMLParser(), owned).getroot().tag == "r"


# ---- names shown as text ------------------------------------------------------------------------

def _set(obj, name, value):
    setattr(obj, name, value)


@pytest.mark.parametrize("call, exc, message", [
    pytest.param(lambda: arbo.XMLParser(encoding="nope"), LookupError, "unknown encoding: 'nope'", id="parser-str"),
    pytest.param(lambda: arbo.XMLParser(encoding=b"nope"), LookupError, "unknown encoding: 'nope'",
                 id="parser-bytes"),
    pytest.param(lambda: arbo.HTMLParser(encoding="nope"), LookupError, "unknown encoding: 'nope'", id="html-parser"),
    pytest.param(lambda: next(arbo.iterparse(io.BytesIO(b"<r/>"), encoding="nope")), LookupError,
                 "unknown encoding: 'nope'", id="iterparse"),
    pytest.param(lambda: arbo.PI("xml"), ValueError, "Invalid PI name 'xml'", id="pi-str"),
    pytest.param(lambda: arbo.PI(b"XmL"), ValueError, "Invalid PI name 'XmL'", id="pi-bytes"),
    pytest.param(lambda: _set(arbo.PI("a"), "target", b"xml"), ValueError, "Invalid PI name 'xml'", id="pi-target"),
    pytest.param(lambda: arbo.Entity(b"#xx"), ValueError, "Invalid character reference: '#xx'", id="charref"),
    pytest.param(lambda: arbo.Entity(b"a&"), ValueError, "Invalid entity reference: 'a&'", id="entity"),
    pytest.param(lambda: _set(arbo.Entity("a"), "name", b"a;"), ValueError, "Invalid entity name 'a;'",
                 id="entity-name"),
    pytest.param(lambda: arbo.XMLPullParser(events=("nope",)), ValueError, "invalid event name 'nope'",
                 id="event-str"),
    pytest.param(lambda: arbo.XMLPullParser(events=(b"start",)), ValueError, "invalid event name b'start'",
                 id="event-bytes"),
])
def test_names_are_shown_as_text(call, exc, message):
    assert _message(call) == (exc, message)


# ---- where a validity error was found ---------------------------------------------------------------

def test_validity_errors_while_parsing_name_file_and_line(tmp_path, xmllint):
    schema_file = tmp_path / "s.xsd"
    schema_file.write_text(XSD)
    document = tmp_path / "bad.xml"
    document.write_text(INVALID)
    code, lines = xmllint("--schema", schema_file, document)
    assert code != 0 and lines[0].startswith("%s:3: " % document)
    parser = arbo.XMLParser(schema=arbo.XMLSchema(file=str(schema_file)))
    cases = [
        (lambda: arbo.parse(str(document), parser), str(document)),
        (lambda: arbo.parse(open(document, "rb"), parser), str(document)),
        (lambda: arbo.fromstring(INVALID, parser, base_url="file:///in/doc.xml"), "file:///in/doc.xml"),
        (lambda: arbo.fromstring(INVALID, parser), "<string>"),
    ]
    for call, filename in cases:
        with pytest.raises(arbo.XMLSyntaxError) as info:
            call()
        entry = info.value.error_log[0]
        assert (entry.filename, entry.line, entry.message) == (filename, 3, INVALID_MESSAGE)
        assert info.value.lineno == 3 and str(info.value).startswith(placed(INVALID_MESSAGE, 3) + " (")


# ---- the file that failed to load -------------------------------------------------------------------

GRAMMAR_WITH_INCLUDE = (
    '<grammar xmlns="http://relaxng.org/ns/structure/1.0">'
    '<include href="%s"/><start><empty/></start></grammar>'
)


@pytest.mark.parametrize("load, exc, message", [
    pytest.param(lambda p: arbo.RelaxNG(file=p), "RelaxNGParseError",
                 'failed to load external entity "{}"', id="relaxng-file"),
    pytest.param(lambda p: arbo.RelaxNG(arbo.XML(GRAMMAR_WITH_INCLUDE % p)), "RelaxNGParseError",
                 'failed to load external entity "{}"', id="relaxng-include"),
    pytest.param(lambda p: arbo.DTD(p), "DTDParseError",
                 'error parsing DTD: failed to load external entity "{}"', id="dtd"),
    pytest.param(lambda p: arbo.DTD(file=p), "DTDParseError",
                 'error parsing DTD: failed to load external entity "{}"', id="dtd-file"),
    pytest.param(lambda p: arbo.XMLSchema(file=p), "XMLSchemaParseError",
                 "Failed to locate the main schema resource at '{}'.", id="xmlschema-file"),
    pytest.param(lambda p: arbo.XSLT(arbo.parse(p)), "OSError",
                 "Error reading file '{0}': failed to load external entity \"{0}\"", id="xslt"),
])
def test_failed_loads_name_the_file(tmp_path, load, exc, message):
    missing = str(tmp_path / "missing")
    with pytest.raises(getattr(arbo, exc, OSError)) as info:
        load(missing)
    assert str(info.value) == message.format(missing)


# ---- limits name the parser option ---------------------------------------------------------------

HINT = "; parse with huge_tree=True to lift this limit"
BIG = 10_000_001


def _feed(text):
    parser = arbo.XMLParser()
    parser.feed(text)
    return parser.close()


@pytest.mark.parametrize("parse, text, message", [
    pytest.param(arbo.fromstring, "<a>" * 300 + "</a>" * 300,
                 "Excessive depth in document: 256" + HINT + ", line 1, column 772", id="depth"),
    pytest.param(_feed, "<a>" * 300 + "</a>" * 300,
                 "Excessive depth in document: 256" + HINT + ", line 1, column 774", id="depth-fed"),
    pytest.param(arbo.fromstring, "<r>" + "a" * BIG + "</r>",
                 "huge text node" + HINT + ", line 1, column 10000005", id="text"),
    pytest.param(arbo.fromstring, '<r a="' + "a" * BIG + '"/>',
                 "AttValue length too long" + HINT + ", line 1, column 6", id="attribute"),
    pytest.param(arbo.fromstring, "<r><!--" + "a" * BIG + "--></r>",
                 "Comment too big found" + HINT + ", line 1, column 10000009", id="comment"),
    pytest.param(arbo.fromstring, "<" + "a" * 50_001 + "/>",
                 "Name too long: NCName" + HINT + ", line 1, column 2", id="name"),
    pytest.param(arbo.fromstring, "<!DOCTYPE r [<!ELEMENT r " + "(" * 200 + "a" + ")" * 200 + ">]><r/>",
                 "xmlParseElementChildrenContentDecl : depth 129 too deep" + HINT + ", line 1, column 155",
                 id="content-model"),
])
def test_limit_errors_name_huge_tree(parse, text, message):
    with pytest.raises(arbo.XMLSyntaxError) as info:
        parse(text)
    assert str(info.value) == message + " (<string>, line 1)"


def test_huge_tree_lifts_the_depth_limit_without_the_hint():
    root = arbo.fromstring("<a>" * 300 + "</a>" * 300, arbo.XMLParser(huge_tree=True))
    assert root.tag == "a"


# ---- a source that cannot be opened is a failure ------------------------------------------------------

def _reading(name, cause):
    return "Error reading file '%s': %s" % (name, cause)


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda: arbo.parse("missing.xml"),
                 _reading("missing.xml", 'failed to load external entity "missing.xml"'), id="parse"),
    pytest.param(lambda: arbo.parse("missing.xml", arbo.XMLParser(target=Target())),
                 _reading("missing.xml", 'failed to load external entity "missing.xml"'), id="parse-target"),
    pytest.param(lambda: arbo.parse("missing.html", arbo.HTMLParser(target=Target())),
                 _reading("missing.html", 'failed to load external entity "missing.html"'), id="html-target"),
    pytest.param(lambda: arbo.canonicalize(from_file="missing.xml"),
                 _reading("missing.xml", 'failed to load external entity "missing.xml"'), id="canonicalize"),
    pytest.param(lambda: arbo.canonicalize(from_file="http://127.0.0.1:9/x.xml"),
                 _reading("http://127.0.0.1:9/x.xml", "Attempt to load network entity http://127.0.0.1:9/x.xml"),
                 id="canonicalize-no-network"),
    pytest.param(lambda: arbo.parse("http://127.0.0.1:9/x.xml", arbo.XMLParser(target=Target())),
                 _reading("http://127.0.0.1:9/x.xml", "Attempt to load network entity http://127.0.0.1:9/x.xml"),
                 id="target-no-network"),
])
def test_unopenable_source_raises(call, message):
    assert _message(call) == (OSError, message)


def test_target_parse_of_a_file_still_returns_close(tmp_path):
    document = tmp_path / "ok.xml"
    document.write_text("<r/>")
    assert arbo.parse(str(document), arbo.XMLParser(target=Target())) == "closed"
    assert arbo.canonicalize(from_file=str(document)) == "<r></r>"


# ---- XPath past libxml2's nesting limit ----------------------------------------------------------------

NESTED = "(" * 2000 + "1" + ")" * 2000


@pytest.mark.parametrize("call, exc", [
    pytest.param(lambda: arbo.XML("<r/>").xpath(NESTED), "XPathEvalError", id="xpath-method"),
    pytest.param(lambda: arbo.XPath(NESTED), "XPathSyntaxError", id="compiled"),
])
def test_xpath_nesting_limit_is_named(call, exc):
    with pytest.raises(getattr(arbo, exc)) as info:
        call()
    assert str(info.value) == XPATH_TOO_DEEP


# ---- write() takes an encoding of bytes -------------------------------------------------------------

TO_TEXT = ("write() argument 'encoding' must name an encoding of bytes, not %s; "
           "tostring(..., encoding='unicode') gives the tree as text")


@pytest.mark.parametrize("encoding, exc, shown", [
    pytest.param(str, TypeError, "<class 'str'>", id="str-type"),
    pytest.param(5, TypeError, "5", id="int"),
    pytest.param("unicode", LookupError, "'unicode'", id="unicode"),
    pytest.param("UniCode", LookupError, "'UniCode'", id="unicode-any-case"),
])
@pytest.mark.parametrize("sink", [io.BytesIO, io.StringIO], ids=["bytes", "text"])
def test_write_refuses_text_encodings(encoding, exc, shown, sink):
    tree = arbo.ElementTree(arbo.Element("r"))
    assert _message(lambda: tree.write(sink(), encoding=encoding)) == (exc, TO_TEXT % shown)


def test_write_with_encoding_names_still_writes():
    out = io.BytesIO()
    arbo.ElementTree(arbo.Element("r")).write(out, encoding="utf-8")
    assert out.getvalue() == b"<r/>"


# ---- the place ends the sentence ---------------------------------------------------------------------------

UNSIGNED_SHORT = ('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="a" '
                  'type="xs:unsignedShort"/></xs:schema>')
NOT_UNSIGNED = "Element 'a': 'x' is not a valid value of the atomic type 'xs:unsignedShort'"


SCHEMA_DOCUMENT_ERROR = ("element decl. 'a', attribute 'type': The QName value '{http://www.w3.org/2001/XMLSchema}nope' "
                         "does not resolve to a(n) type definition")


@pytest.mark.parametrize("fail, message, entry", [
    pytest.param(lambda: arbo.XMLSchema(arbo.XML(UNSIGNED_SHORT)).assertValid(arbo.XML("<a>x</a>")),
                 NOT_UNSIGNED + ", line 1", NOT_UNSIGNED + ".", id="schema-validation"),
    pytest.param(lambda: arbo.XML("<!---->\n<a>x</a>", arbo.XMLParser(schema=arbo.XMLSchema(arbo.XML(UNSIGNED_SHORT)))),
                 NOT_UNSIGNED + ", line 2 (<string>, line 2)", NOT_UNSIGNED + ".", id="validating-parse"),
    pytest.param(lambda: arbo.XMLSchema(arbo.XML('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">\n'
                                                 '<xs:element name="a" type="xs:nope"/></xs:schema>')),
                 SCHEMA_DOCUMENT_ERROR + ", line 2", SCHEMA_DOCUMENT_ERROR + ".", id="schema-document"),
    pytest.param(lambda: arbo.RelaxNG(arbo.XML('<element name="a" xmlns="http://relaxng.org/ns/structure/1.0">'
                                               '<empty/></element>')).assertValid(arbo.XML("<a>\n<b/></a>")),
                 "Did not expect element b there, line 2", "Did not expect element b there", id="no-stop-of-its-own"),
])
def test_the_place_takes_the_messages_full_stop(fail, message, entry):
    with pytest.raises(arbo.Error) as info:
        fail()
    assert str(info.value) == message
    assert info.value.error_log[0].message == entry  # the log keeps the message as it was reported
