import pytest

import krux.arbo as arbo

NOT_XML = "All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control characters"


@pytest.fixture
def root():
    return arbo.Element("root")


def test_text_and_tail_default_to_none(root):
    child = arbo.SubElement(root, "a")
    assert root.text is None and child.text is None and child.tail is None


@pytest.mark.parametrize("value, expected", [
    pytest.param("plain", "plain", id="str"),
    pytest.param("", "", id="empty"),
    pytest.param(b"ascii", "ascii", id="bytes"),
    pytest.param("tab\tlf\ncr\r", "tab\tlf\ncr\r", id="whitespace"),
    pytest.param("\x7f\ufffd\u00e9", "\x7f\ufffd\u00e9", id="allowed-specials"),
])
def test_text_round_trip(root, value, expected):
    root.text = value
    assert root.text == expected
    child = arbo.SubElement(root, "c")
    child.tail = value
    assert child.tail == expected


@pytest.mark.parametrize("value, exc, message", [
    pytest.param("a\x00b", ValueError, NOT_XML, id="nul"),
    pytest.param("\x1f", ValueError, NOT_XML, id="control"),
    pytest.param("\ufffe", ValueError, NOT_XML, id="fffe"),
    pytest.param("\uffff", ValueError, NOT_XML, id="ffff"),
    pytest.param(b"\xc3\xa9", ValueError, NOT_XML, id="non-ascii-bytes"),
    pytest.param(5, TypeError, "Argument must be bytes or unicode, got 'int'", id="int"),
    pytest.param(["x"], TypeError, "Argument must be bytes or unicode, got 'list'", id="list"),
])
def test_bad_text_keeps_old_value(root, value, exc, message):
    root.text = "old"
    child = arbo.SubElement(root, "c")
    child.tail = "old tail"
    with pytest.raises(exc) as info:
        root.text = value
    assert str(info.value) == message
    with pytest.raises(exc):
        child.tail = value
    assert root.text == "old"
    assert child.tail == "old tail"


def test_surrogate_raises_codec_error(root):
    with pytest.raises(UnicodeEncodeError):
        root.text = "\ud800"


def test_cdata_text_reads_back_plain(root):
    root.text = arbo.CDATA("a<b")
    assert root.text == "a<b"
    child = arbo.SubElement(root, "c")
    child.tail = arbo.CDATA("]")
    assert child.tail == "]"


@pytest.mark.parametrize("data", ["]]>", "a]]>b", "x]]>"])
def test_cdata_end_marker_is_refused(root, data):
    child = arbo.SubElement(root, "c")
    child.tail = "old"
    for prop in ("text", "tail"):
        with pytest.raises(ValueError) as info:
            setattr(child, prop, arbo.CDATA(data))
        assert str(info.value) == "']]>' not allowed inside CDATA"
    assert child.text is None and child.tail == "old"


def test_set_none_removes_only_leading_text(root):
    root.text = "lead"
    first = arbo.SubElement(root, "a")
    first.tail = "between"
    root.text = None
    assert root.text is None
    assert first.tail == "between"
    assert len(root) == 1
    first.tail = None
    assert first.tail is None


def test_replacing_text_keeps_children_in_order(root):
    a = arbo.SubElement(root, "a")
    root.text = "one"
    root.text = "two"
    assert root.text == "two"
    assert root[0] is a
    a.tail = "x"
    a.tail = "y"
    assert a.tail == "y"


def test_tail_of_root_is_document_level(root):
    root.tail = "after"
    assert root.tail == "after"


def test_qname_text_declares_namespace(root):
    root.text = arbo.QName("urn:q", "local")
    assert root.text == "ns0:local"
    assert root.nsmap == {"ns0": "urn:q"}
    root.text = arbo.QName("plain")
    assert root.text == "plain"


def test_qname_text_uses_prefix_in_scope():
    root = arbo.Element("root", nsmap={"q": "urn:q", None: "urn:d"})
    root.text = arbo.QName("urn:q", "x")
    assert root.text == "q:x"
    child = arbo.SubElement(root, "{urn:d}c")
    child.text = arbo.QName("urn:d", "y")
    assert child.text.endswith(":y") and not child.text.startswith(":")


def test_qname_tail_is_refused(root):
    child = arbo.SubElement(root, "c")
    with pytest.raises(TypeError) as info:
        child.tail = arbo.QName("a")
    assert str(info.value) == "Argument must be bytes or unicode, got 'QName'"


@pytest.mark.parametrize("attr", ["text", "tail", "tag", "sourceline", "base"])
def test_deleting_writable_properties(root, attr):
    with pytest.raises(NotImplementedError) as info:
        delattr(root, attr)
    assert str(info.value) == "__del__"


@pytest.mark.parametrize("attr", ["prefix", "nsmap", "attrib"])
def test_read_only_properties(root, attr):
    with pytest.raises(AttributeError):
        setattr(root, attr, None)


def test_content_only_text():
    c = arbo.Comment("x")
    c.text = None
    assert c.text == ""
    c.text = "new"
    assert c.text == "new"
    with pytest.raises(TypeError):
        c.text = arbo.CDATA("x")
    with pytest.raises(NotImplementedError):
        del c.text
    ent = arbo.Entity("amp")
    with pytest.raises(ValueError) as info:
        ent.name = "a;b"
    assert str(info.value) == "Invalid entity name 'a;b'"
    assert ent.name == "amp"
    pi = arbo.PI("t")
    # the target follows the factory's rules, so that it cannot carry markup
    with pytest.raises(ValueError) as info:
        pi.target = "with blank"
    assert str(info.value) == "Invalid tag name 'with blank'"
    assert pi.target == "t"


def test_sourceline(root):
    assert root.sourceline is None
    root.sourceline = 42
    assert root.sourceline == 42
    for value in (0, -5):
        root.sourceline = value
        assert root.sourceline is None
    root.sourceline = 7
    with pytest.raises(OverflowError) as info:
        root.sourceline = 70000
    assert str(info.value) == "value too large to convert to unsigned short"
    assert root.sourceline == 7
    with pytest.raises(TypeError):
        root.sourceline = "x"
    assert root.sourceline == 7


def test_base_property(root):
    assert root.base is None
    root.base = "http://example.com/a/"
    assert root.base == "http://example.com/a/"
    assert root.get("{http://www.w3.org/XML/1998/namespace}base") == "http://example.com/a/"
    root.base = b"/tmp/x.xml"
    assert root.base == "/tmp/x.xml"
    with pytest.raises(TypeError) as info:
        root.base = 5
    assert str(info.value) == "Argument must be string or unicode."
    root.base = None
    assert root.get("{http://www.w3.org/XML/1998/namespace}base") == ""


class Text(str):
    pass


@pytest.mark.parametrize("value, expected", [
    pytest.param("caf\u00e9 \u65e5\u672c \U0001f642", "caf\u00e9 \u65e5\u672c \U0001f642", id="non-ascii"),
    pytest.param(Text("sub"), "sub", id="str-subclass"),
    pytest.param(Text("caf\u00e9"), "caf\u00e9", id="non-ascii-subclass"),
    pytest.param("x" * 100_000, "x" * 100_000, id="long"),
])
@pytest.mark.parametrize("existing", [None, "old"], ids=["new-text", "replaced-text"])
def test_text_values_of_every_str_form(root, existing, value, expected):
    root.text = existing
    root.text = value
    assert root.text == expected
    assert type(root.text) is str


@pytest.mark.parametrize("value, exc", [
    pytest.param("\ud800", UnicodeEncodeError, id="surrogate"),
    pytest.param(Text("\udc80"), UnicodeEncodeError, id="surrogate-subclass"),
    pytest.param(Text("a\x01"), ValueError, id="control-subclass"),
    pytest.param("\u00e9\x0b", ValueError, id="control-non-ascii"),
])
@pytest.mark.parametrize("existing", [None, "old"], ids=["new-text", "replaced-text"])
def test_refused_text_of_every_str_form(root, existing, value, exc):
    root.text = existing
    with pytest.raises(exc):
        root.text = value
    assert root.text == existing


# The parser keeps short text inside the node (compact) or in the document's dictionary (short or blank
# text when not compact): replacing such text must never free what the node does not own.
@pytest.mark.parametrize("compact", [True, False], ids=["compact", "not-compact"])
@pytest.mark.parametrize("source", [
    pytest.param(b"<r>ab<c/>cd</r>", id="short"),
    pytest.param(b"<r>   <c/>  </r>", id="blank"),
    pytest.param(b"<r>a text longer than the node itself<c/>and a long tail too</r>", id="long"),
])
def test_replacing_parsed_text(source, compact):
    root = arbo.fromstring(source, arbo.XMLParser(compact=compact))
    for value in ("new", "", "caf\u00e9", "y" * 50, b"bytes"):
        root.text = value
        expected = value.decode() if isinstance(value, bytes) else value
        assert root.text == expected
        tail = source[source.index(b"<c/>") + 4:].decode()
        assert arbo.tostring(root, encoding="unicode") == "<r>%s<c/>%s" % (expected, tail)


@pytest.mark.parametrize("source, expected", [
    pytest.param(b"<r>a<![CDATA[b]]><c/></r>", b"<r>n<c/></r>", id="text-then-cdata"),
    pytest.param(b"<r><![CDATA[b]]>x<c/></r>", b"<r>n<c/></r>", id="cdata-then-text"),
    pytest.param(b"<r>x<!--c--></r>", b"<r>n<!--c--></r>", id="text-then-comment"),
    pytest.param(b"<r>x<c/>y</r>", b"<r>n<c/>y</r>", id="text-then-element"),
])
def test_replacing_text_runs(source, expected):
    root = arbo.fromstring(source, arbo.XMLParser(strip_cdata=False))
    root.text = "n"
    assert arbo.tostring(root) == expected


def test_text_replaced_by_shorter_and_longer_values(root):
    for value in ("abcdef", "ab", "", "abcdefgh", "x" * 40, "y", "\u00e9t\u00e9", "z"):
        root.text = value
        root.set("a", value)
        assert root.text == value and root.get("a") == value
    assert arbo.tostring(root) == b'<root a="z">z</root>'


def test_cdata_and_plain_text_replace_each_other(root):
    arbo.SubElement(root, "c")
    root.text = "plain"
    root.text = arbo.CDATA("data")
    assert arbo.tostring(root) == b"<root><![CDATA[data]]><c/></root>"
    root.text = "plain"
    assert arbo.tostring(root) == b"<root>plain<c/></root>"
