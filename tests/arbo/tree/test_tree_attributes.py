import collections

import pytest

import krux.arbo as arbo


class ItemsOnly:
    def __init__(self, pairs):
        self._pairs = pairs

    def items(self):
        return list(self._pairs)

    def __bool__(self):
        return bool(self._pairs)


def test_dict_order_and_sorted_other_mappings():
    assert arbo.Element("e", {"b": "1", "a": "2"}).keys() == ["b", "a"]
    assert arbo.Element("e", ItemsOnly([("b", "1"), ("a", "2")])).keys() == ["a", "b"]
    ordered = collections.OrderedDict([("b", "1"), ("a", "2")])
    assert arbo.Element("e", ordered).keys() == ["b", "a"]


def test_keyword_wins_and_order():
    el = arbo.Element("e", {"x": "1"}, x="2", y="3")
    assert el.items() == [("x", "2"), ("y", "3")]


@pytest.mark.parametrize("attrib", [
    pytest.param(ItemsOnly([("{urn:u}a", "1"), (arbo.QName("urn:u", "a"), "2")]), id="qname"),
    pytest.param({"a": "1", "{}a": "2"}, id="empty-braces"),
    pytest.param({"a": "1", b"a": "2"}, id="bytes"),
])
def test_same_attribute_named_twice_keeps_first(attrib):
    el = arbo.Element("e", attrib)
    assert el.values() == ["1"]


@pytest.mark.parametrize("attrib, exc, message", [
    pytest.param({"a b": "1"}, ValueError, "Invalid attribute name 'a b'", id="blank"),
    pytest.param({"a:b": "1"}, ValueError, "Invalid attribute name 'a:b'", id="colon"),
    pytest.param({"xmlns": "urn:x"}, ValueError, "Invalid attribute name 'xmlns'", id="xmlns"),
    pytest.param({"{}xmlns": "]]>"}, ValueError, "Invalid attribute name 'xmlns'", id="xmlns-empty-braces"),
    pytest.param({"a": None}, TypeError, "Argument must be bytes or unicode, got 'NoneType'", id="none"),
    pytest.param({"a": arbo.QName("q")}, TypeError, "Argument must be bytes or unicode, got 'QName'", id="qname"),
    pytest.param({"{a b}x": "1"}, ValueError, "Invalid namespace URI 'a b'", id="bad-uri"),
    pytest.param({"": "1"}, ValueError, "Empty tag name", id="empty"),
    pytest.param([("a", "1")], TypeError, "Invalid attribute dictionary: list", id="list"),
    pytest.param(5, TypeError, "Invalid attribute dictionary: int", id="int"),
])
def test_bad_attributes_at_creation(attrib, exc, message):
    with pytest.raises(exc) as info:
        arbo.Element("e", attrib)
    assert str(info.value) == message


def test_xmlns_is_a_declaration_not_an_attribute_name():
    # in a namespace it is an ordinary name; an HTML document keeps the attribute its pages carry
    el = arbo.Element("e", {"{urn:u}xmlns": "1"})
    assert arbo.fromstring(arbo.tostring(el)).items() == [("{urn:u}xmlns", "1")]
    with pytest.raises(ValueError):
        arbo.SubElement(el, "c", xmlns="urn:x")
    assert len(el) == 0
    page = arbo.HTML("<html><body><p>x</p></body></html>")
    page.set("xmlns", "http://www.w3.org/1999/xhtml")
    assert page.get("xmlns") == "http://www.w3.org/1999/xhtml"


def test_get_set_keys_values_items():
    el = arbo.Element("e")
    assert el.keys() == [] and el.values() == [] and el.items() == []
    assert el.keys() is not el.keys()
    el.set("a", "1")
    el.set("{urn:u}b", "2")
    el.set("a", "3")
    assert el.items() == [("a", "3"), ("{urn:u}b", "2")]
    assert el.get("a") == "3"
    assert el.get("b") is None
    assert el.get("b", "dflt") == "dflt"
    assert el.get(key="{urn:u}b") == "2"
    assert el.get(arbo.QName("urn:u", "b")) == "2"


def test_set_with_qname_value_declares_namespace():
    el = arbo.Element("e")
    el.set("type", arbo.QName("urn:t", "int"))
    assert el.get("type") == "ns0:int"
    assert el.nsmap == {"ns0": "urn:t"}


@pytest.mark.parametrize("key, value, exc, message", [
    pytest.param("a", None, TypeError, "Argument must be bytes or unicode, got 'NoneType'", id="none"),
    pytest.param("a b", "1", ValueError, "Invalid attribute name 'a b'", id="blank"),
    pytest.param("xmlns", "urn:x", ValueError, "Invalid attribute name 'xmlns'", id="xmlns"),
    pytest.param(1, "1", TypeError, "Argument must be bytes or unicode, got 'int'", id="int-key"),
    pytest.param("a", "\x01", ValueError, "All strings must be XML compatible: Unicode or ASCII, no NULL bytes "
                                          "or control characters", id="control"),
])
def test_set_refusals_leave_attributes(key, value, exc, message):
    el = arbo.Element("e", a="old")
    with pytest.raises(exc) as info:
        el.set(key, value)
    assert str(info.value) == message
    assert el.items() == [("a", "old")]


def test_attrib_view_reads_live_node():
    el = arbo.Element("e", a="1")
    first, second = el.attrib, el.attrib
    assert first is not second
    el.set("{urn:u}b", "2")
    assert len(first) == 2
    assert first["a"] == "1"
    assert "{urn:u}b" in first and "b" not in first
    assert list(first) == ["a", "{urn:u}b"]
    assert first.get("zz", "d") == "d"
    assert first.items() == [("a", "1"), ("{urn:u}b", "2")]
    assert repr(first) == "{'a': '1', '{urn:u}b': '2'}"
    with pytest.raises(KeyError):
        first["missing"]
    assert isinstance(first, collections.abc.MutableMapping)


def test_attrib_key_order_with_same_local_name():
    el = arbo.Element("e")
    el.set("{urn:u}a", "ns")
    assert el.get("a") is None


def test_content_only_nodes_have_no_attrib_mapping():
    assert arbo.Comment("c").attrib is arbo.Entity("e").attrib


def test_attribute_values_with_mapping_that_mutates_during_items():
    root = arbo.Element("root")

    class Evil:
        def items(self):
            del root_children[:]
            return [("a", "1")]

        def __bool__(self):
            return True

    root_children = [arbo.SubElement(root, "x")]
    el = arbo.SubElement(root, "y", Evil())
    assert el.get("a") == "1"


@pytest.fixture
def html_body():
    return arbo.HTML("<html><body><p>x</p></body></html>")[0]


def test_html_documents_use_html_name_rules(html_body):
    el = arbo.SubElement(html_body, "a:b", {"x y": "1"})
    assert el.tag == "a:b"
    el.set("no-value", None)
    el.set("with space", "2")
    assert el.keys() == ["x y", "no-value", "with space"]
    el.tag = "c:d"
    assert el.tag == "c:d"
    for bad in ("a b", "a/b", "<"):
        with pytest.raises(ValueError) as info:
            arbo.SubElement(html_body, bad)
        assert str(info.value) == "Invalid HTML tag name %r" % bad
    with pytest.raises(ValueError) as info:
        el.tag = ""
    assert str(info.value) == "Empty tag name"


def test_xml_documents_refuse_none_values():
    with pytest.raises(TypeError) as info:
        arbo.Element("e").set("a", None)
    assert str(info.value) == "Argument must be bytes or unicode, got 'NoneType'"


class Text(str):
    pass


@pytest.mark.parametrize("key, value, expected", [
    pytest.param("a-b.c_1", "v", ("a-b.c_1", "v"), id="ascii-name-chars"),
    pytest.param(Text("k"), Text("v"), ("k", "v"), id="str-subclasses"),
    pytest.param("caf\u00e9", "\u00e9\U0001f642", ("caf\u00e9", "\u00e9\U0001f642"), id="non-ascii"),
    pytest.param(b"k", b"v", ("k", "v"), id="bytes"),
    pytest.param(arbo.QName("urn:u", "k"), "v", ("{urn:u}k", "v"), id="qname-key"),
    pytest.param("{urn:u}k", "", ("{urn:u}k", ""), id="namespaced-empty"),
])
@pytest.mark.parametrize("existing", [False, True], ids=["new", "replaced"])
def test_set_key_and_value_forms(key, value, expected, existing):
    el = arbo.Element("e", first="1")
    if existing:
        el.set(key, "old")
    el.set(key, value)
    assert el.items() == [("first", "1"), expected]
    assert el.get(key) == expected[1]


@pytest.mark.parametrize("key, value, exc, message", [
    pytest.param("-a", "1", ValueError, "Invalid attribute name '-a'", id="hyphen-first"),
    pytest.param(Text("a b"), "1", ValueError, "Invalid attribute name 'a b'", id="subclass-blank"),
    pytest.param("a", "\ud800", UnicodeEncodeError, None, id="surrogate"),
    pytest.param("a", Text("\x02"), ValueError, "All strings must be XML compatible: Unicode or ASCII, no NULL "
                                                "bytes or control characters", id="control-subclass"),
])
def test_set_refusals_of_every_str_form(key, value, exc, message):
    el = arbo.Element("e", a="old")
    with pytest.raises(exc) as info:
        el.set(key, value)
    if message is not None:
        assert str(info.value) == message
    assert el.items() == [("a", "old")]


def test_set_replaces_only_the_attribute_in_the_same_namespace():
    el = arbo.Element("e")
    el.set("{urn:a}x", "1")
    el.set("x", "2")
    el.set("{urn:b}x", "3")
    el.set("{urn:a}x", "4")
    el.set("x", "5")
    assert el.items() == [("{urn:a}x", "4"), ("x", "5"), ("{urn:b}x", "3")]


# Parsed values may live inside the node or in the document's dictionary, or hold entity references.
@pytest.mark.parametrize("source, key, expected", [
    pytest.param(b'<r a="1" b="x"/>', "a", '<r a="new" b="x"/>', id="short"),
    pytest.param(b'<r a="a value longer than the node itself"/>', "a", '<r a="new"/>', id="long"),
    pytest.param(b'<r xmlns:p="urn:u" xmlns:q="urn:u" p:a="1"/>', "{urn:u}a",
                 '<r xmlns:p="urn:u" xmlns:q="urn:u" p:a="new"/>', id="same-uri-twice"),
    pytest.param(b'<!DOCTYPE r [<!ENTITY e "ent">]><r a="x&e;y"/>', "a", '<r a="new"/>', id="entity-reference"),
    pytest.param(b'<!DOCTYPE r [<!ATTLIST r id ID #IMPLIED>]><r id="a"/>', "id", '<r id="new"/>', id="dtd-id"),
])
@pytest.mark.parametrize("compact", [True, False], ids=["compact", "not-compact"])
def test_replacing_parsed_attribute_values(source, key, expected, compact):
    root = arbo.fromstring(source, arbo.XMLParser(compact=compact, resolve_entities=False))
    for value in ("caf\u00e9", "", "y" * 50, "new"):
        root.set(key, value)
        assert root.get(key) == value
    assert arbo.tostring(root, encoding="unicode") == expected
