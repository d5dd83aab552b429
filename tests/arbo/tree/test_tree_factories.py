import pytest

import krux.arbo as arbo


def test_element_makes_root_of_new_document():
    el = arbo.Element("root")
    assert type(el) is arbo._Element
    assert isinstance(el, arbo.Element)
    assert issubclass(arbo._Element, arbo.Element)
    assert el.tag == "root"
    assert el.getparent() is None
    assert len(el) == 0


def test_element_class_ignores_the_class_it_is_called_on():
    class Sub(arbo.Element):
        pass

    el = Sub("x")
    assert type(el) is arbo._Element


def test_element_keyword_arguments():
    el = arbo.Element(_tag="a", attrib={"x": "1"}, nsmap=None, y="2")
    assert el.items() == [("y", "2"), ("x", "1")]


@pytest.mark.parametrize("tag, exc, message", [
    pytest.param("", ValueError, "Empty tag name", id="empty"),
    pytest.param("{}", ValueError, "Empty tag name", id="empty-braces"),
    pytest.param("{u}", ValueError, "Empty tag name", id="ns-only"),
    pytest.param("{u", ValueError, "Invalid tag name", id="unclosed"),
    pytest.param("{", ValueError, "Invalid tag name", id="lone-brace"),
    pytest.param("a:b", ValueError, "Invalid tag name 'a:b'", id="colon"),
    pytest.param("1a", ValueError, "Invalid tag name '1a'", id="digit"),
    pytest.param("a b", ValueError, "Invalid tag name 'a b'", id="blank"),
    pytest.param("{a}b}c", ValueError, "Invalid tag name 'b}c'", id="brace-in-local"),
    pytest.param("a\x00", ValueError, "All strings must be XML compatible: Unicode or ASCII, no NULL bytes "
                                      "or control characters", id="nul"),
    pytest.param(b"\xc3\xa9", ValueError, "All strings must be XML compatible: Unicode or ASCII, no NULL bytes "
                                          "or control characters", id="non-ascii-bytes"),
    pytest.param(42, TypeError, "Argument must be bytes or unicode, got 'int'", id="int"),
    pytest.param(None, TypeError, "Argument must be bytes or unicode, got 'NoneType'", id="none"),
])
def test_element_rejects_bad_tags(tag, exc, message):
    with pytest.raises(exc) as info:
        arbo.Element(tag)
    assert str(info.value) == message


@pytest.mark.parametrize("tag, expected", [
    pytest.param("{}a", "a", id="empty-namespace"),
    pytest.param(b"a", "a", id="bytes"),
    pytest.param(bytearray(b"{u}a"), "{u}a", id="bytearray"),
    pytest.param("{u}\u00e9", "{u}\u00e9", id="non-ascii-text"),
])
def test_element_accepts_tag_forms(tag, expected):
    assert arbo.Element(tag).tag == expected


def test_element_accepts_qname():
    el = arbo.Element(arbo.QName("urn:u", "a"))
    assert el.tag == "{urn:u}a"
    assert el.prefix == "ns0"


def test_subelement_appends_after_tail():
    root = arbo.Element("root")
    first = arbo.SubElement(root, "a")
    first.tail = "tail"
    second = arbo.SubElement(root, "b", {"k": "v"}, None, z="1")
    assert [c.tag for c in root] == ["a", "b"]
    assert first.tail == "tail"
    assert second.getparent() is root
    assert second.items() == [("z", "1"), ("k", "v")]


@pytest.mark.parametrize("parent", [None, "root", 1], ids=["none", "str", "int"])
def test_subelement_rejects_non_elements(parent):
    with pytest.raises(TypeError) as info:
        arbo.SubElement(parent, "a")
    assert str(info.value) == ("Argument '_parent' has incorrect type (expected krux.arbo._Element, got %s)"
                               % type(parent).__name__)


class Text(str):
    pass


@pytest.mark.parametrize("tag, expected", [
    pytest.param("a-b.c_1", "a-b.c_1", id="ascii-name-chars"),
    pytest.param("_x", "_x", id="underscore-first"),
    pytest.param(Text("sub"), "sub", id="str-subclass"),
    pytest.param("caf\u00e9", "caf\u00e9", id="non-ascii"),
    pytest.param(b"a", "a", id="bytes"),
    pytest.param("{urn:u}a", "{urn:u}a", id="namespaced"),
    pytest.param(arbo.QName("urn:u", "a"), "{urn:u}a", id="qname"),
])
@pytest.mark.parametrize("keywords", [{}, {"attrib": None, "nsmap": None}], ids=["plain", "none-mappings"])
def test_subelement_tag_forms(tag, expected, keywords):
    root = arbo.Element("root", nsmap={"u": "urn:u"})
    child = arbo.SubElement(root, tag, **keywords)
    assert child.tag == expected
    assert root[0] is child and child.getparent() is root
    assert child.keys() == [] and child.text is None


@pytest.mark.parametrize("tag, exc, message", [
    pytest.param("-a", ValueError, "Invalid tag name '-a'", id="hyphen-first"),
    pytest.param(".a", ValueError, "Invalid tag name '.a'", id="dot-first"),
    pytest.param("a:b", ValueError, "Invalid tag name 'a:b'", id="colon"),
    pytest.param("a\tb", ValueError, "Invalid tag name 'a\\tb'", id="tab"),
    pytest.param(Text("a b"), ValueError, "Invalid tag name 'a b'", id="subclass-blank"),
    pytest.param("", ValueError, "Empty tag name", id="empty"),
    pytest.param("{u}", ValueError, "Empty tag name", id="ns-only"),
    pytest.param("a\x01", ValueError, "All strings must be XML compatible: Unicode or ASCII, no NULL bytes "
                                      "or control characters", id="control"),
])
def test_subelement_rejects_bad_tags(tag, exc, message):
    root = arbo.Element("root")
    with pytest.raises(exc) as info:
        arbo.SubElement(root, tag)
    assert str(info.value) == message
    assert len(root) == 0


def test_subelement_of_uninitialised_proxy_raises():
    ghost = arbo._Element.__new__(arbo._Element)
    with pytest.raises(AssertionError) as info:
        arbo.SubElement(ghost, "a")
    assert str(info.value) == "invalid Element proxy at %s" % id(ghost)


def test_failed_subelement_leaves_parent_unchanged():
    root = arbo.Element("root")
    root.text = "t"
    child = arbo.SubElement(root, "a")
    child.tail = "x"
    with pytest.raises(TypeError):
        arbo.SubElement(root, "b", {"ok": "1", "bad": 5})
    with pytest.raises(ValueError):
        arbo.SubElement(root, "b", nsmap={"p": "a b"})
    assert [c.tag for c in root] == ["a"]
    assert root.text == "t" and child.tail == "x"


@pytest.mark.parametrize("text, expected", [
    pytest.param(None, "", id="none"),
    pytest.param("", "", id="empty"),
    pytest.param("-lead", "-lead", id="leading-hyphen"),
    pytest.param(b"bytes", "bytes", id="bytes"),
])
def test_comment(text, expected):
    c = arbo.Comment(text)
    assert type(c) is arbo._Comment
    assert c.text == expected
    assert c.tag is arbo.Comment
    assert repr(c) == "<!--%s-->" % expected
    assert c.getparent() is None


@pytest.mark.parametrize("text", ["a--b", "end-", "-", "--"])
def test_comment_rejects_double_hyphen(text):
    with pytest.raises(ValueError) as info:
        arbo.Comment(text)
    assert str(info.value) == "Comment may not contain '--' or end with '-'"


def test_processing_instruction():
    assert arbo.PI is arbo.ProcessingInstruction
    pi = arbo.PI("xml-stylesheet", 'href="a"')
    assert type(pi) is arbo._ProcessingInstruction
    assert pi.target == "xml-stylesheet"
    assert pi.text == 'href="a"'
    assert repr(pi) == '<?xml-stylesheet href="a"?>'
    assert repr(arbo.PI("t")) == "<?t?>"
    assert pi.tag is arbo.ProcessingInstruction


@pytest.mark.parametrize("target, text, message", [
    pytest.param("xml", None, "Invalid PI name 'xml'", id="xml"),
    pytest.param("XmL", None, "Invalid PI name 'XmL'", id="xml-mixed-case"),
    pytest.param("a:b", None, "Invalid tag name 'a:b'", id="colon"),
    pytest.param("", None, "Invalid tag name ''", id="empty"),
    pytest.param("t", "a?>b", "PI text must not contain '?>'", id="end-in-text"),
])
def test_processing_instruction_rejects(target, text, message):
    with pytest.raises(ValueError) as info:
        arbo.PI(target, text)
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["amp", "#65", "#x41", "#xaF", "a:b"])
def test_entity_accepts(name):
    ent = arbo.Entity(name)
    assert type(ent) is arbo._Entity
    assert ent.name == name
    assert ent.text == "&%s;" % name
    assert repr(ent) == "&%s;" % name
    assert ent.tag is arbo.Entity


@pytest.mark.parametrize("name, message", [
    pytest.param("#", "Invalid character reference: '#'", id="hash"),
    pytest.param("#x", "Invalid character reference: '#x'", id="hash-x"),
    pytest.param("#X41", "Invalid character reference: '#X41'", id="upper-x"),
    pytest.param("#12a", "Invalid character reference: '#12a'", id="letter"),
    pytest.param("1a", "Invalid entity reference: '1a'", id="digit-first"),
    pytest.param("a b", "Invalid entity reference: 'a b'", id="blank"),
])
def test_entity_rejects(name, message):
    with pytest.raises(ValueError) as info:
        arbo.Entity(name)
    assert str(info.value) == message


@pytest.mark.parametrize("factory, args", [
    pytest.param(arbo.Comment, (1,), id="comment"),
    pytest.param(arbo.PI, (None,), id="pi-target"),
    pytest.param(arbo.PI, ("t", 3.5), id="pi-text"),
    pytest.param(arbo.Entity, (None,), id="entity"),
])
def test_factories_reject_non_text(factory, args):
    with pytest.raises(TypeError) as info:
        factory(*args)
    assert str(info.value).startswith("Argument must be bytes or unicode, got '")


def test_iselement():
    assert arbo.iselement(arbo.Element("a"))
    assert arbo.iselement(arbo.Comment("c"))
    assert arbo.iselement(arbo.PI("p"))
    assert arbo.iselement(arbo.Entity("e"))
    assert not arbo.iselement("a")
    assert not arbo.iselement(None)
    assert not arbo.iselement(arbo._Element.__new__(arbo._Element))


def test_factory_argument_errors_are_type_errors():
    with pytest.raises(TypeError):
        arbo.Element()
    with pytest.raises(TypeError):
        arbo.Element("a", None, None, None)
    with pytest.raises(TypeError):
        arbo.Element("a", _tag="b")
    with pytest.raises(TypeError):
        arbo.Comment("a", "b")
    with pytest.raises(TypeError):
        arbo.Entity(name="a", other=1)
    with pytest.raises(TypeError):
        arbo.iselement()


def test_uninitialised_proxies_never_crash():
    ghost = arbo._Element.__new__(arbo._Element)
    for action in (lambda: ghost.text, lambda: ghost.tail, lambda: ghost.nsmap, lambda: ghost.prefix,
                   lambda: ghost.attrib, lambda: ghost.get("a"), lambda: ghost.keys(), lambda: len(ghost),
                   lambda: ghost.sourceline, lambda: ghost.base,
                   lambda: ghost.set("a", "b"), lambda: setattr(ghost, "text", "x"),
                   lambda: setattr(ghost, "tag", "x"), lambda: list(ghost), lambda: repr(ghost)):
        with pytest.raises(AssertionError):
            action()
    # navigation answers None for a proxy without node
    assert ghost.getparent() is None
    for cls in (arbo._Comment, arbo._ProcessingInstruction, arbo._Entity):
        other = cls.__new__(cls)
        with pytest.raises(AssertionError):
            other.text
    doc = arbo._Document.__new__(arbo._Document)
    del doc
