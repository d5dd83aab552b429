"""What is legitimately absent (a declaration without a URI, an undeclared entity's text) is never read as memory
that ran out; a limit names itself and how to lift it; and where one of libxml2's allocations fails (the test
module's failing allocator, fm_arm(n, n + 1): allocation n fails), each operation gives its own result or MemoryError
with a message, never another answer."""
import copy
import gzip
import io

import pytest

import krux.arbo as K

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
