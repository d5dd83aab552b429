import collections

import pytest

import krux.arbo as arbo

XML_NS = "http://www.w3.org/XML/1998/namespace"


def test_generated_prefixes_count_per_document():
    root = arbo.Element("{urn:a}root")
    assert root.prefix == "ns0"
    child = arbo.SubElement(root, "{urn:b}c")
    assert child.prefix == "ns1"
    again = arbo.SubElement(child, "{urn:a}d")
    assert again.prefix == "ns0"
    assert again.nsmap == {"ns0": "urn:a", "ns1": "urn:b"}
    assert arbo.Element("{urn:z}x").prefix == "ns0"


def test_twenty_seven_prefixes():
    root = arbo.Element("root")
    for i in range(27):
        arbo.SubElement(root, "{urn:%d}e" % i)
    assert [c.prefix for c in root][-2:] == ["ns25", "ns26"]


def test_default_prefix_table():
    assert arbo.Element("{http://www.w3.org/1999/xhtml}p").prefix == "html"
    assert arbo.Element("{http://www.w3.org/1999/XSL/Transform}t").prefix == "xsl"
    assert arbo.Element("{http://www.w3.org/2001/XMLSchema-instance}t").prefix == "xsi"
    assert arbo.Element("{http://purl.org/dc/elements/1.1/}t").prefix == "dc"
    assert arbo.Element("{urn:krux:rovevarir:pytype}t").prefix == "py"


def test_nsmap_declarations_and_default_namespace():
    root = arbo.Element("{urn:d}root", nsmap={None: "urn:d", "p": "urn:p"})
    assert root.prefix is None
    assert root.nsmap == {None: "urn:d", "p": "urn:p"}
    child = arbo.SubElement(root, "{urn:p}c")
    assert child.prefix == "p"
    assert child.nsmap == {None: "urn:d", "p": "urn:p"}
    inner = arbo.SubElement(child, "{urn:d}i")
    assert inner.prefix is None


def test_nearest_declaration_wins():
    root = arbo.Element("root", nsmap={"p": "urn:1"})
    child = arbo.SubElement(root, "c", nsmap={"p": "urn:2"})
    assert child.nsmap == {"p": "urn:2"}
    assert root.nsmap == {"p": "urn:1"}


def test_shadowed_prefix_is_not_reused():
    root = arbo.Element("root", nsmap={"p": "urn:1"})
    child = arbo.SubElement(root, "c", nsmap={"p": "urn:2"})
    inner = arbo.SubElement(child, "{urn:1}i")
    assert inner.prefix not in (None, "p")
    assert inner.nsmap[inner.prefix] == "urn:1"


def test_first_matching_nsmap_entry_decides_prefix():
    el = arbo.Element("{urn:u}a", nsmap={None: "urn:u", "p": "urn:u"})
    assert el.prefix is None
    el = arbo.Element("{urn:u}a", nsmap={"p": "urn:u", None: "urn:u"})
    assert el.prefix == "p"


class Mapping(collections.abc.Mapping):
    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


def test_non_dict_nsmap_is_sorted_with_default_last():
    el = arbo.Element("{urn:u}a", nsmap=Mapping([(None, "urn:u"), ("z", "urn:u"), ("b", "urn:b")]))
    assert el.prefix == "z"
    assert set(el.nsmap) == {None, "z", "b"}


def test_registered_prefix_bound_elsewhere_is_not_used():
    arbo.register_namespace("reg", "urn:registered")
    try:
        assert arbo.Element("{urn:registered}a").prefix == "reg"
        root = arbo.Element("root", nsmap={"reg": "urn:other"})
        assert arbo.SubElement(root, "{urn:registered}x").prefix == "ns0"
    finally:
        arbo.register_namespace("reg", "urn:registered-done")


def test_attribute_never_uses_default_namespace():
    el = arbo.Element("{urn:u}a", nsmap={None: "urn:u"})
    el.set("{urn:u}x", "1")
    assert el.keys() == ["{urn:u}x"]
    assert el.nsmap == {None: "urn:u", "ns0": "urn:u"}


def test_xml_namespace_attribute():
    el = arbo.Element("a")
    el.set("{%s}lang" % XML_NS, "en")
    assert el.get("{%s}lang" % XML_NS) == "en"
    assert el.nsmap == {}


@pytest.mark.parametrize("nsmap, exc, message", [
    pytest.param({"p": "a b"}, ValueError, "Invalid namespace URI 'a b'", id="bad-uri"),
    pytest.param({"": "urn:x"}, ValueError, "Invalid namespace prefix ''", id="empty-prefix"),
    pytest.param({"a:b": "urn:x"}, ValueError, "Invalid namespace prefix 'a:b'", id="colon-prefix"),
    pytest.param({"p": 5}, TypeError, "Argument must be bytes or unicode, got 'int'", id="int-uri"),
    pytest.param({5: "urn:x"}, TypeError, "Argument must be bytes or unicode, got 'int'", id="int-prefix"),
    pytest.param({"p": ""}, ValueError, "Invalid namespace URI ''", id="prefix-with-empty-uri"),
])
def test_bad_nsmap(nsmap, exc, message):
    with pytest.raises(exc) as info:
        arbo.Element("a", nsmap=nsmap)
    assert str(info.value) == message


def test_bad_namespace_in_tag():
    with pytest.raises(ValueError) as info:
        arbo.Element("{a b}c")
    assert str(info.value) == "Invalid namespace URI 'a b'"


def _sub_element(root):
    arbo.SubElement(root, "p")


def _append(root):
    root.append(arbo.XML("<p><q/></p>"))


def _insert_built(root):
    root.insert(0, arbo.Element("p"))


def _rename_child(root):
    arbo.SubElement(root, "{urn:b}p")
    arbo.SubElement(root[0], "{urn:b}c")
    root[0].tag = "p"


def _rename_child_holding_a_prefix(root):
    arbo.SubElement(arbo.SubElement(arbo.SubElement(root, "{urn:b}x"), "{urn:b}z", nsmap={"ns0": "urn:o"}),
                    "{urn:b}c")
    root[0].tag = "x"


def _move_qualified_holding_unqualified(root):
    arbo.SubElement(root, "s", nsmap={None: ""})
    arbo.SubElement(arbo.SubElement(root[0], "{urn:x}t", nsmap={"x": "urn:x"}), "u")
    root.append(root[0][0])


def _move_holding_own_undeclaration(root):
    root.append(arbo.XML('<x:t xmlns:x="urn:x"><u xmlns=""><v/></u><w xmlns="urn:w"><q xmlns=""/></w></x:t>'))


@pytest.mark.parametrize("edit, expected", [
    pytest.param(_move_holding_own_undeclaration,
                 b'<r xmlns="urn:b"><x:t xmlns:x="urn:x"><u xmlns=""><v/></u><w xmlns="urn:w"><q xmlns=""/></w>'
                 b'</x:t></r>', id="moved-with-its-own-undeclarations"),
    pytest.param(_sub_element, b'<r xmlns="urn:b"><p xmlns=""/></r>', id="sub-element"),
    pytest.param(_append, b'<r xmlns="urn:b"><p xmlns=""><q/></p></r>', id="append-from-another-document"),
    pytest.param(_insert_built, b'<r xmlns="urn:b"><p xmlns=""/></r>', id="insert"),
    pytest.param(_rename_child, b'<r xmlns="urn:b"><p xmlns:ns0="urn:b" xmlns=""><ns0:c/></p></r>',
                 id="tag-without-namespace"),
    pytest.param(_rename_child_holding_a_prefix,
                 b'<r xmlns="urn:b"><x xmlns:ns1="urn:b" xmlns=""><ns1:z xmlns:ns0="urn:o"><ns1:c/></ns1:z></x></r>',
                 id="tag-without-namespace-over-a-prefix-declared-below"),
    pytest.param(_move_qualified_holding_unqualified,
                 b'<r xmlns="urn:b"><s xmlns=""/><x:t xmlns:x="urn:x"><u xmlns=""/></x:t></r>',
                 id="moved-out-of-an-undeclaration"),
])
def test_element_in_no_namespace_stays_out_of_the_default_namespace(edit, expected):
    # written without prefix, such an element needs an empty default where it stands (xmlns="")
    root = arbo.Element("{urn:b}r", nsmap={None: "urn:b"})
    edit(root)
    tags = [e.tag for e in root.iter()]
    assert arbo.tostring(root) == expected
    assert [e.tag for e in arbo.fromstring(expected).iter()] == tags


@pytest.mark.parametrize("make, expected, nsmap", [
    pytest.param(lambda: arbo.Element("p", nsmap={None: "urn:b"}), b'<p xmlns:ns0="urn:b"/>', {"ns0": "urn:b"},
                 id="new-element"),
    pytest.param(lambda: arbo.SubElement(arbo.Element("p", nsmap={None: "urn:b"}), "{urn:b}c").getparent(),
                 b'<p xmlns:ns0="urn:b"><ns0:c/></p>', {"ns0": "urn:b"}, id="its-children-use-it"),
    pytest.param(lambda: _retagged(arbo.XML('<r xmlns="urn:b"><c/></r>')), b'<r xmlns:ns0="urn:b"><ns0:c/></r>',
                 {"ns0": "urn:b"}, id="renamed"),
    pytest.param(lambda: _retagged(arbo.XML('<r xmlns="urn:b"><x xmlns:ns0="urn:o"><y/></x></r>')),
                 b'<r xmlns:ns1="urn:b"><ns1:x xmlns:ns0="urn:o"><ns1:y/></ns1:x></r>', {"ns1": "urn:b"},
                 id="prefix-declared-below-is-not-taken"),
])
def test_default_declared_by_an_element_in_no_namespace_gets_a_prefix(make, expected, nsmap):
    root = make()
    assert arbo.tostring(root) == expected
    assert root.nsmap == nsmap
    assert [e.tag for e in arbo.fromstring(expected).iter()] == [e.tag for e in root.iter()]


def _retagged(root):
    root.tag = "r"
    return root


def test_tag_setter():
    root = arbo.Element("{urn:u}a")
    root.tag = "{urn:v}b"
    assert root.tag == "{urn:v}b"
    assert root.prefix == "ns1"
    root.tag = "plain"
    assert root.prefix is None
    assert "ns0" in root.nsmap
    root.tag = b"raw"
    assert root.tag == b"raw"
    q = arbo.QName("urn:q", "x")
    root.tag = q
    assert root.tag is q
    for bad, message in [("a:b", "Invalid tag name 'a:b'"), ("", "Empty tag name")]:
        with pytest.raises(ValueError) as info:
            root.tag = bad
        assert str(info.value) == message
    assert root.tag is q


@pytest.mark.parametrize("prefix, uri, exc, message", [
    pytest.param("ns5", "urn:x", ValueError, "Prefix format reserved for internal use", id="ns5"),
    pytest.param("ns0", "urn:x", ValueError, "Prefix format reserved for internal use", id="ns0"),
    pytest.param("a:b", "urn:x", ValueError, "Invalid tag name 'a:b'", id="colon"),
    pytest.param("p", "a b", ValueError, "Invalid namespace URI 'a b'", id="uri"),
    pytest.param("xml", "urn:x", ValueError, "Cannot change the 'xml' prefix of the XML namespace", id="xml-prefix"),
    pytest.param("x", XML_NS, ValueError, "Cannot change the 'xml' prefix of the XML namespace", id="xml-uri"),
    pytest.param(1, "urn:x", TypeError, "Argument must be bytes or unicode, got 'int'", id="int"),
])
def test_register_namespace_refusals(prefix, uri, exc, message):
    with pytest.raises(exc) as info:
        arbo.register_namespace(prefix, uri)
    assert str(info.value) == message


@pytest.mark.parametrize("prefix", ["nsx", "ns5x", "ns"])
def test_register_namespace_accepts_non_internal(prefix):
    uri = "urn:reg:" + prefix
    arbo.register_namespace(prefix=prefix, uri=uri)
    assert arbo.Element("{%s}a" % uri).prefix == prefix


def test_register_namespace_replaces_earlier_entries():
    arbo.register_namespace("one", "urn:first")
    arbo.register_namespace("one", "urn:second")
    assert arbo.Element("{urn:first}a").prefix == "ns0"
    assert arbo.Element("{urn:second}a").prefix == "one"
    arbo.register_namespace("xml", XML_NS)
    assert arbo.register_namespace.__doc__ == (
        "Registers a namespace prefix that newly created Elements in that\n"
        "    namespace will use.  The registry is global, and any existing\n"
        "    mapping for either the given prefix or the namespace URI will be\n"
        "    removed.\n    ")


XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"


@pytest.mark.parametrize("tag, nsmap", [
    pytest.param("a", {"xml": "urn:other"}, id="xml-prefix-other-uri"),
    pytest.param("{urn:other}a", {"xml": "urn:other"}, id="element-in-other-uri"),
    pytest.param("a", {"x": XML_NAMESPACE}, id="xml-uri-other-prefix"),
    pytest.param("{%s}a" % XML_NAMESPACE, {"x": XML_NAMESPACE}, id="element-in-xml-uri"),
    pytest.param("a", {None: XML_NAMESPACE}, id="xml-uri-as-default"),
])
def test_nsmap_cannot_pair_xml_with_anything_else(tag, nsmap):
    with pytest.raises(ValueError) as info:
        arbo.Element(tag, nsmap=nsmap)
    assert str(info.value) == "Cannot change the 'xml' prefix of the XML namespace"
    parent = arbo.Element("p")
    with pytest.raises(ValueError):
        arbo.SubElement(parent, tag, nsmap=nsmap)
    assert len(parent) == 0 and arbo.tostring(parent) == b"<p/>"


def test_nsmap_may_name_xml_for_its_own_namespace():
    el = arbo.Element("{%s}a" % XML_NAMESPACE, nsmap={"xml": XML_NAMESPACE})
    assert arbo.tostring(el) == b"<xml:a/>" and el.prefix == "xml"
