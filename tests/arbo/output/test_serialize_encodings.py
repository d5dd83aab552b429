import io
import xml.etree.ElementTree as ET

import pytest

import krux.arbo as arbo

# Characters inside and outside every encoding below, markup characters, a character beyond the BMP.
SAMPLE = "a\u00e9\u00fc\u0151\u20ac\u0416\u4e2d\u65e5\u00a0\u0160b\U0001f642z<&>\"'"


def build(module):
    root = module.Element("root", k=SAMPLE)
    root.text = SAMPLE
    child = module.SubElement(root, "child", currency="EUR")
    child.text = "x"
    child.tail = SAMPLE
    return root


def content(root):
    child = root.find("child")
    return root.text, root.get("k"), child.get("currency"), child.tail


def written(tree, **kwargs):
    out = io.BytesIO()
    tree.write(out, **kwargs)
    return out.getvalue()


# ---- output encodings against the standard library ---------------------------------------------------

@pytest.mark.parametrize("encoding, declared", [
    pytest.param("latin-1", "ISO-8859-1", id="latin-1"),
    pytest.param("latin_1", "ISO-8859-1", id="latin_1"),
    pytest.param("iso_8859_1", "ISO-8859-1", id="iso_8859_1"),
    pytest.param("LATIN-1", "ISO-8859-1", id="LATIN-1"),
    pytest.param("iso8859_2", "ISO-8859-2", id="iso8859_2"),
    pytest.param("iso8859_15", "ISO-8859-15", id="iso8859_15"),
    pytest.param("mac-roman", "macintosh", id="mac-roman"),
    pytest.param("cp1252", "windows-1252", id="cp1252"),
    pytest.param("koi8-r", "KOI8-R", id="koi8-r"),
    pytest.param("shift_jis", "Shift_JIS", id="shift_jis"),
    pytest.param("utf-16", "UTF-16", id="utf-16"),
    pytest.param("ascii", "ASCII", id="ascii"),
])
def test_encodings_match_the_standard_library(encoding, declared):
    data = arbo.tostring(build(arbo), encoding=encoding, xml_declaration=True)
    expected = ET.tostring(build(ET), encoding=encoding, xml_declaration=True)
    # complete and well-formed: everything reads back, as the standard library's output does
    assert content(arbo.fromstring(data)) == content(arbo.fromstring(expected)) == content(build(ET))
    assert data.decode(encoding).startswith(f"<?xml version='1.0' encoding='{declared}'?>\n<root ")
    if encoding != "utf-16":
        # the same bytes after the declaration (the standard library writes apostrophes as they are)
        assert data.split(b"\n", 1)[1] == expected.split(b"\n", 1)[1]


@pytest.mark.parametrize("encoding, expected", [
    pytest.param("iso8859_15", b"a&#20013;b", id="iso8859_15"),
    pytest.param("iso8859_2", b"a&#20013;b", id="iso8859_2"),
    pytest.param("mac-roman", b"a&#20013;b", id="mac-roman"),
    pytest.param("latin-1", b"a&#20013;b", id="latin-1"),
    pytest.param("shift_jis", "a\u4e2db".encode("shift_jis"), id="shift_jis"),
])
def test_a_missing_character_becomes_a_reference(encoding, expected):
    root = arbo.Element("r", k="a\u4e2db")
    root.text = "a\u4e2db"
    body = arbo.tostring(root, encoding=encoding).split(b"\n", 1)[1]
    assert body == b'<r k="' + expected + b'">' + expected + b"</r>"


def test_a_large_document_stays_complete(tmp_path):
    root = arbo.Element("root")
    for i in range(3000):
        arbo.SubElement(root, "item", currency="EUR", name="x%d" % i).text = "\u20ac %d \u4e2d" % i
    tree = arbo.ElementTree(root)
    data = arbo.tostring(tree, encoding="latin-1")
    again = arbo.fromstring(data)
    assert len(again) == 3000
    assert [(e.get("currency"), e.text) for e in again] == [("EUR", "\u20ac %d \u4e2d" % i) for i in range(3000)]
    name = tmp_path / "out.xml"
    tree.write(str(name), encoding="latin-1")
    assert name.read_bytes() == data == written(tree, encoding="latin-1")


@pytest.mark.parametrize("encoding", ["latin-1", "LATIN-1", "iso-8859-1", "utf-16", "cp1252", "utf-8"])
def test_write_and_tostring_declare_the_same_name(encoding):
    tree = arbo.ElementTree(arbo.fromstring("<r>caf\u00e9</r>"))
    assert written(tree, encoding=encoding, xml_declaration=True) == \
        arbo.tostring(tree, encoding=encoding, xml_declaration=True)


@pytest.mark.parametrize("encoding", ["no-such-codec", "rot13", "base64", "idna", "unicode_escape"])
def test_names_without_an_xml_writer_are_refused(encoding):
    root = arbo.fromstring("<r/>")
    with pytest.raises(LookupError) as info:
        arbo.tostring(root, encoding=encoding)
    assert str(info.value) == "unknown encoding: '%s'" % encoding
    with pytest.raises(LookupError):
        arbo.ElementTree(root).write(io.BytesIO(), encoding=encoding)


# ---- names, CDATA, comments and PIs in an encoding that lacks their characters -------------------------

@pytest.mark.parametrize("xml, encoding, message", [
    pytest.param("<\u00e9l/>", None, "element name '\u00e9l' cannot be written in encoding 'ASCII'", id="element"),
    pytest.param("<r k\u00e9='v'/>", None,
                 "attribute name 'k\u00e9' of element 'r' cannot be written in encoding 'ASCII'", id="attribute"),
    pytest.param("<r xmlns:p\u00e9='u' p\u00e9:a='1'/>", None,
                 "attribute name 'xmlns:p\u00e9' of element 'r' cannot be written in encoding 'ASCII'",
                 id="prefix"),
    pytest.param("<r><?p\u00e9 x?></r>", None,
                 "processing instruction target 'p\u00e9' cannot be written in encoding 'ASCII'", id="pi-target"),
    pytest.param("<\u4e2d/>", "latin-1", "element name '\u4e2d' cannot be written in encoding 'ISO-8859-1'",
                 id="latin-1"),
    pytest.param("<\u4e2d/>", "cp1252", "element name '\u4e2d' cannot be written in encoding 'windows-1252'",
                 id="codec"),
])
def test_names_the_encoding_lacks_are_refused(xml, encoding, message):
    root = arbo.fromstring(xml)
    with pytest.raises(arbo.SerialisationError) as info:
        arbo.tostring(root, encoding=encoding)
    assert str(info.value) == message


@pytest.mark.parametrize("doc, whole, message", [
    pytest.param(b"<!DOCTYPE r [<!ENTITY \xc3\xa9 'v'>]><r>&\xc3\xa9;</r>", False,
                 "entity reference name '\u00e9' cannot be written in encoding 'ASCII'", id="entity-reference"),
    pytest.param(b"<!DOCTYPE r [<!ENTITY \xc3\xa9 'v'>]><r>&\xc3\xa9;</r>", True,
                 "'\u00e9' in the document type declaration cannot be written in encoding 'ASCII'", id="entity-name"),
    pytest.param(b"<!DOCTYPE r [<!ELEMENT r (\xc3\xa9)*>]><r/>", True,
                 "'\u00e9' in the document type declaration cannot be written in encoding 'ASCII'", id="dtd-name"),
])
def test_names_in_the_document_type_are_refused(doc, whole, message):
    root = arbo.fromstring(doc, arbo.XMLParser(resolve_entities=False))
    with pytest.raises(arbo.SerialisationError) as info:
        arbo.tostring(root.getroottree() if whole else root)
    assert str(info.value) == message


@pytest.mark.parametrize("doctype, message", [
    pytest.param('<!DOCTYPE r SYSTEM "f\u00e9.dtd">',
                 "'f\u00e9.dtd' in the document type declaration cannot be written in encoding 'ASCII'",
                 id="system-literal"),
    pytest.param('<!DOCTYPE r [<!ENTITY e SYSTEM "f\u00e9.txt">]>',
                 "'f\u00e9.txt' in the document type declaration cannot be written in encoding 'ASCII'",
                 id="entity-system-literal"),
])
def test_doctype_text_is_checked_like_the_tree(doctype, message):
    with pytest.raises(arbo.SerialisationError) as info:
        arbo.tostring(arbo.fromstring("<r/>"), doctype=doctype)
    assert str(info.value) == message
    assert arbo.tostring(arbo.fromstring("<r/>"), doctype='<!DOCTYPE r [<!ENTITY e "v\u00e9">]>') == \
        b'<!DOCTYPE r [<!ENTITY e "v&#233;">]>\n<r/>'


def test_names_the_encoding_has_are_written():
    assert arbo.tostring(arbo.fromstring("<\u4e2d/>"), encoding="shift_jis").endswith("<\u4e2d/>".encode("shift_jis"))
    assert arbo.tostring(arbo.fromstring("<\u00e9l/>"), encoding="latin-1").endswith(b"<\xe9l/>")


def test_entity_values_take_references():
    tree = arbo.fromstring('<!DOCTYPE r [<!ENTITY e "v\u00e9">]><r>&e;</r>'.encode(),
                           arbo.XMLParser(resolve_entities=False)).getroottree()
    data = arbo.tostring(tree)
    assert b'<!ENTITY e "v&#233;">' in data
    assert arbo.fromstring(data).text == "v\u00e9"


@pytest.mark.parametrize("encoding, expected", [
    pytest.param(None, b"<r><![CDATA[a<]]>&#20013;&#233;<![CDATA[b]]></r>", id="ascii"),
    pytest.param("latin-1", b"<r><![CDATA[a<]]>&#20013;<![CDATA[\xe9b]]></r>", id="latin-1"),
    pytest.param("koi8-r", b"<r><![CDATA[a<]]>&#20013;&#233;<![CDATA[b]]></r>", id="codec"),
    pytest.param("shift_jis", b"<r><![CDATA[a<\x92\x86]]>&#233;<![CDATA[b]]></r>", id="multibyte"),
])
def test_cdata_is_closed_around_missing_characters(encoding, expected):
    root = arbo.fromstring("<r><![CDATA[a<\u4e2d\u00e9b]]></r>", arbo.XMLParser(strip_cdata=False))
    data = arbo.tostring(root, encoding=encoding, xml_declaration=False)
    assert data == expected
    assert arbo.fromstring(data.decode(encoding or "ascii")).text == "a<\u4e2d\u00e9b"


@pytest.mark.parametrize("xml, expected", [
    pytest.param("<r><![CDATA[\u4e2d]]></r>", b"<r>&#20013;</r>", id="only-missing"),
    pytest.param("<r><![CDATA[]]>\u4e2d</r>", b"<r><![CDATA[]]>&#20013;</r>", id="empty-section-stays"),
])
def test_cdata_edges(xml, expected):
    assert arbo.tostring(arbo.fromstring(xml, arbo.XMLParser(strip_cdata=False))) == expected


def test_comments_and_pis_keep_references():
    # a comment or PI has no references: its text changes, the document stays well-formed
    root = arbo.fromstring("<r><!--\u00e9--><?pi \u00e9?></r>")
    assert arbo.tostring(root) == b"<r><!--&#233;--><?pi &#233;?></r>"


def test_html_raw_text_and_names():
    doc = arbo.fromstring('<html><body><p title="\u00e9">\u00e9<script>if (a<b) x="\u00e9"</script></p>'
                          '</body></html>', arbo.HTMLParser())
    assert arbo.tostring(doc, method="html") == (b'<html><body><p title="&#233;">&#233;'
                                                 b'<script>if (a<b) x="&#233;"</script></p></body></html>')
    doc.find(".//p").tag = "p\u00e9"
    with pytest.raises(arbo.SerialisationError) as info:
        arbo.tostring(doc, method="html")
    assert str(info.value) == "element name 'p\u00e9' cannot be written in encoding 'ASCII'"


def test_a_failed_write_leaves_the_file_alone(tmp_path):
    name = tmp_path / "out.xml"
    name.write_bytes(b"before")
    with pytest.raises(arbo.SerialisationError):
        arbo.ElementTree(arbo.fromstring("<\u00e9l/>")).write(str(name))
    assert name.read_bytes() == b"before"
