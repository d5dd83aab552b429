"""libxml2's size limits hold on every way into the parser: a text node over 10 MB is refused with the same message
whether the document came as one string, a file, a file object, fed in chunks of any size, through iterparse or a
pull parser, and huge_tree=True lifts the limit on each of them alike."""
import io

import pytest

import krux.arbo as arbo

# documents of 10 MB and their trees: one worker at a time (scripts/test.sh)
pytestmark = pytest.mark.xdist_group("big-documents")

HINT = "; parse with huge_tree=True to lift this limit"
HUGE_TEXT = "huge text node" + HINT
TEXT = 10_500_000  # past libxml2's text limit (10 000 000 bytes) by half a megabyte


@pytest.fixture(scope="session")
def big(tmp_path_factory):
    """Files of documents a little past the limits, made once: name -> path."""
    folder = tmp_path_factory.mktemp("limits")
    documents = {
        "text": b"<r>" + b"x" * TEXT + b"</r>",
        # one text node from many pieces: lines, character references and CDATA-free text around an element end
        "text-lines": b"<r><a/>" + b"abcdefghi\n" * (TEXT // 10) + b"&#65;</r>",
        "cdata": b"<r><![CDATA[" + b"x" * (TEXT // 2) + b"]]><![CDATA[" + b"x" * (TEXT // 2) + b"]]></r>",
        "html": b"<html><body><p>" + b"x" * TEXT + b"</p></body></html>",
        "html-attribute": b"<html><body><p a='" + b"x" * 10_000_001 + b"'></p></body></html>",
        # the longest CDATA sections the one-shot parser reads, ending a piece and the whole document
        "cdata-at-limit": b"<r><a><![CDATA[" + b"x" * 9_999_999 + b"]]></a><a><![CDATA[" + b"y" * 10_000_000
                          + b"]]></a></r>",
        "name": b"<r><" + b"n" * 60_000 + b"/></r>",
        "attribute-name": b"<r " + b"n" * 60_000 + b'="1"/>',
        "attribute": b"<r a='" + b"x" * TEXT + b"'/>",
        # just past the limit: read in pieces, it meets the limit on input looked ahead at a little before its own
        # (and the push parser has its end in the same piece)
        "attribute-just-over": b"<r><p a='" + b"x" * 10_000_100 + b"'/></r>",
        # within the limits: many small text nodes make a large document
        "many": b"<r>" + b"<e>abcdefghij</e>" * (TEXT // 17) + b"</r>",
        # a text node under the limit, which with the markup before it passes 10 MB
        "text-after-markup": b"<r>" + b"<e/>" * 400_000 + b"<t>" + b"x" * (9 * 1024 * 1024) + b"</t></r>",
    }
    paths = {}
    for name, data in documents.items():
        paths[name] = folder / (name + ".xml")
        paths[name].write_bytes(data)
    return paths


def _feed(parser, data, size):
    for start in range(0, len(data), size):
        parser.feed(data[start:start + size])
    return parser.close()


def _pull(parser, data, size):
    """The root of a pull parse, from its last end event."""
    root = None
    for start in range(0, len(data), size):
        parser.feed(data[start:start + size])
        for _, root in parser.read_events():
            pass
    parser.close()
    for _, root in parser.read_events():
        pass
    return root


def _iterparse(path, **kw):
    root = None
    for _, root in arbo.iterparse(str(path), events=("start", "end"), **kw):
        pass
    return root


def _parse_open_file(path, **kw):
    with open(path, "rb") as f:
        return arbo.parse(f, arbo.XMLParser(**kw)).getroot()


def _declared(data, encoding):
    """The document with an XML declaration naming the encoding (its bytes are ASCII: they stay as they are)."""
    return b'<?xml version="1.0" encoding="%s"?>' % encoding + data


# Each gives the root element of the document in the file at path.
XML_ENTRY_POINTS = [
    pytest.param(lambda path, **kw: arbo.fromstring(path.read_bytes(), arbo.XMLParser(**kw)), id="bytes"),
    pytest.param(lambda path, **kw: arbo.fromstring(path.read_bytes().decode(), arbo.XMLParser(**kw)), id="str"),
    pytest.param(lambda path, **kw: arbo.XML(path.read_bytes(), arbo.XMLParser(**kw)), id="XML-bytes"),
    pytest.param(lambda path, **kw: arbo.XML(path.read_bytes().decode(), arbo.XMLParser(**kw)), id="XML-str"),
    pytest.param(lambda path, **kw: arbo.parse(str(path), arbo.XMLParser(**kw)).getroot(), id="file-name"),
    pytest.param(lambda path, **kw: arbo.parse(io.BytesIO(path.read_bytes()), arbo.XMLParser(**kw)).getroot(),
                 id="file-object"),
    pytest.param(_parse_open_file, id="open-file"),
    pytest.param(lambda path, **kw: arbo.parse(io.StringIO(path.read_bytes().decode()),
                                               arbo.XMLParser(**kw)).getroot(), id="StringIO"),
    # text stored with one, two and four bytes a character, which libxml2 decodes
    pytest.param(lambda path, **kw: arbo.XML("<!--\xe9-->" + path.read_bytes().decode(), arbo.XMLParser(**kw)),
                 id="str-latin-1"),
    pytest.param(lambda path, **kw: arbo.XML("<!--\u65e5-->" + path.read_bytes().decode(), arbo.XMLParser(**kw)),
                 id="str-ucs-2"),
    pytest.param(lambda path, **kw: arbo.XML("<!--\U0001f600-->" + path.read_bytes().decode(),
                                             arbo.XMLParser(**kw)), id="str-ucs-4"),
    # the same bytes decoded on the way: a declaration or the parser names their encoding
    pytest.param(lambda path, **kw: arbo.fromstring(_declared(path.read_bytes(), b"ISO-8859-1"),
                                                    arbo.XMLParser(**kw)), id="bytes-declared-latin-1"),
    pytest.param(lambda path, **kw: arbo.fromstring(path.read_bytes(), arbo.XMLParser(encoding="utf-8", **kw)),
                 id="bytes-encoding-given"),
    pytest.param(lambda path, **kw: arbo.parse(io.BytesIO(_declared(path.read_bytes(), b"ISO-8859-1")),
                                               arbo.XMLParser(**kw)).getroot(), id="file-object-declared-latin-1"),
    pytest.param(lambda path, **kw: _feed(arbo.XMLParser(**kw), path.read_bytes(), 4096), id="feed-4k"),
    pytest.param(lambda path, **kw: _feed(arbo.XMLParser(**kw), path.read_bytes(), 1 << 20), id="feed-1m"),
    pytest.param(lambda path, **kw: _feed(arbo.XMLParser(**kw), path.read_bytes(), 1 << 30), id="feed-whole"),
    pytest.param(lambda path, **kw: _feed(arbo.XMLParser(**kw), path.read_bytes().decode(), 1 << 30),
                 id="feed-whole-str"),
    pytest.param(lambda path, **kw: _feed(arbo.XMLParser(**kw), _declared(path.read_bytes(), b"ISO-8859-1"),
                                          1 << 20), id="feed-declared-latin-1"),
    pytest.param(lambda path, **kw: _iterparse(path, **kw), id="iterparse"),
    pytest.param(lambda path, **kw: _pull(arbo.XMLPullParser(**kw), path.read_bytes(), 65536), id="pull"),
    pytest.param(lambda path, **kw: _pull(arbo.XMLPullParser(**kw), path.read_bytes(), 1 << 30), id="pull-whole"),
    pytest.param(lambda path, **kw: arbo.fromstring(path.read_bytes(), arbo.XMLParser(schema=_schema(), **kw)),
                 id="schema-validating"),
    pytest.param(lambda path, **kw: arbo.fromstring(path.read_bytes(), arbo.XMLParser(strip_cdata=False, **kw)),
                 id="cdata-kept"),
]

# A parser target builds no text node: it hears text in pieces, and no text limit holds for it.
TARGET_ENTRY_POINTS = [
    pytest.param(lambda path, **kw: arbo.fromstring(path.read_bytes(), arbo.XMLParser(target=arbo.TreeBuilder(),
                                                                                       **kw)), id="target-bytes"),
    pytest.param(lambda path, **kw: arbo.fromstring(path.read_bytes().decode(),
                                                    arbo.XMLParser(target=arbo.TreeBuilder(), **kw)), id="target-str"),
    pytest.param(lambda path, **kw: _feed(arbo.XMLParser(target=arbo.TreeBuilder(), **kw), path.read_bytes(),
                                          1 << 20), id="target-fed"),
]

HTML_ENTRY_POINTS = [
    pytest.param(lambda path, **kw: arbo.fromstring(path.read_bytes(), arbo.HTMLParser(**kw)), id="html-bytes"),
    pytest.param(lambda path, **kw: arbo.parse(str(path), arbo.HTMLParser(**kw)), id="html-file-name"),
    pytest.param(lambda path, **kw: _feed(arbo.HTMLParser(**kw), path.read_bytes(), 4096), id="html-feed-4k"),
    pytest.param(lambda path, **kw: _feed(arbo.HTMLParser(**kw), path.read_bytes(), 1 << 30), id="html-feed-whole"),
    pytest.param(lambda path, **kw: _pull(arbo.HTMLPullParser(**kw), path.read_bytes(), 65536), id="html-pull"),
]


def _schema():
    return arbo.XMLSchema(arbo.XML(
        b'<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"><xs:complexType mixed="true">'
        b'<xs:sequence><xs:any processContents="lax" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>'
        b'<xs:anyAttribute processContents="lax"/></xs:complexType></xs:element></xs:schema>'))


def _refusal(parse, path):
    with pytest.raises(arbo.XMLSyntaxError) as info:
        parse(path)
    return [entry.message for entry in info.value.error_log][:1], info.value.msg.split(", line ")[0]


@pytest.mark.parametrize("document", ["text", "text-lines", "cdata"])
@pytest.mark.parametrize("parse", XML_ENTRY_POINTS)
def test_huge_text_node_is_refused_by_every_entry_point(big, parse, document):
    assert _refusal(parse, big[document]) == ([HUGE_TEXT], HUGE_TEXT)


@pytest.mark.parametrize("parse", XML_ENTRY_POINTS)
def test_huge_tree_lifts_the_text_limit_on_every_entry_point(big, parse):
    assert parse(big["text"], huge_tree=True).text == "x" * TEXT


@pytest.mark.parametrize("parse", HTML_ENTRY_POINTS)
def test_huge_html_text_node_is_refused_alike(big, parse):
    assert _refusal(parse, big["html"]) == ([HUGE_TEXT], HUGE_TEXT)
    parse(big["html"], huge_tree=True)


@pytest.mark.parametrize("parse", HTML_ENTRY_POINTS)
def test_huge_html_attribute_value_is_refused_as_in_xml(big, parse):
    # libxml2's HTML parser has no limit on attribute values: the XML parser's holds, in its words
    message = "AttValue length too long" + HINT
    assert _refusal(parse, big["html-attribute"]) == ([message], message)
    parse(big["html-attribute"], huge_tree=True)


def _texts(root):
    return [(child.tag, len(child.text), set(child.text)) for child in root]


@pytest.mark.parametrize("parse", XML_ENTRY_POINTS + TARGET_ENTRY_POINTS)
def test_cdata_sections_up_to_the_limit_load_on_every_entry_point(big, parse):
    # the push parser held a section whole until its end came and then passed its look-ahead limit
    root = parse(big["cdata-at-limit"])
    assert _texts(root) == [("a", 9_999_999, {"x"}), ("a", 10_000_000, {"y"})]


@pytest.mark.parametrize("parse", XML_ENTRY_POINTS + TARGET_ENTRY_POINTS)
def test_a_large_document_of_small_text_nodes_loads_on_every_entry_point(big, parse):
    # a single feed() of it once passed libxml2's look-ahead limit as a whole
    root = parse(big["many"])
    assert (len(root), root[-1].text) == (TEXT // 17, "abcdefghij")


@pytest.mark.parametrize("parse", XML_ENTRY_POINTS + TARGET_ENTRY_POINTS)
def test_a_text_node_after_much_markup_loads_on_every_entry_point(big, parse):
    # under the limit, with what comes before it past 10 MB: a one-shot parse of input libxml2 decodes (text, or
    # bytes in another encoding) took the decoded document for input looked ahead at ("Huge input lookup")
    root = parse(big["text-after-markup"])
    assert (len(root), root[-1].tag, len(root[-1].text)) == (400_001, "t", 9 * 1024 * 1024)


# libxml2's push parser holds a piece of markup whole before it parses it: a start tag over 10 MB passes its
# look-ahead limit before the attribute value's own limit is looked at
PUSHED = {"feed-4k", "feed-1m", "feed-whole", "feed-whole-str", "feed-declared-latin-1", "iterparse", "pull",
          "pull-whole"}


@pytest.mark.parametrize("document, message", [
    pytest.param("name", "Name too long: NCName" + HINT, id="element-name"),
    pytest.param("attribute-name", "Name too long: NCName" + HINT, id="attribute-name"),
    pytest.param("attribute", "AttValue length too long" + HINT, id="attribute-value"),
    pytest.param("attribute-just-over", "AttValue length too long" + HINT, id="attribute-value-just-over"),
])
@pytest.mark.parametrize("parse", XML_ENTRY_POINTS)
def test_long_names_and_values_are_refused_by_every_entry_point(request, big, parse, document, message):
    if document == "attribute" and any(request.node.callspec.id.startswith(name + "-") for name in PUSHED):
        message = "internal error: Huge input lookup" + HINT
    assert _refusal(parse, big[document]) == ([message], message)
    parse(big[document], huge_tree=True)
