"""krux.rovevarir parsers and factories: the active parser, makeparser, fromstring/XML/parse, Element and
DataElement from Python values."""
import io
import math

import pytest

from krux import arbo

PY_NS = "urn:krux:rovevarir:pytype"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"
XSD_NS = "http://www.w3.org/2001/XMLSchema"
PY = "{%s}pytype" % PY_NS
XSI_TYPE = "{%s}type" % XSI_NS
NIL = "{%s}nil" % XSI_NS


def test_fromstring_removes_blank_text(rovevarir):
    root = rovevarir.fromstring("<a>\n  <b>2.5</b>\n</a>")
    assert type(root.b) is rovevarir.FloatElement
    assert root.text is None and root.b.tail is None
    assert type(rovevarir.XML(b"<a><b>1</b></a>").b) is rovevarir.IntElement


def test_parse(rovevarir, tmp_path):
    path = tmp_path / "doc.xml"
    path.write_bytes(b"<a>\n <b>true</b>\n</a>")
    tree = rovevarir.parse(str(path))
    assert isinstance(tree, arbo._ElementTree)
    assert type(tree.getroot().b) is rovevarir.BoolElement
    tree = rovevarir.parse(io.BytesIO(b"<a><b>1</b></a>"), base_url="http://example.com/d.xml")
    assert tree.docinfo.URL == "http://example.com/d.xml"


def test_explicit_parsers(rovevarir):
    plain = arbo.XMLParser()
    root = rovevarir.fromstring("<a><b>1</b></a>", plain)
    assert type(root) is arbo._Element
    root = rovevarir.fromstring("<a><b>1</b></a>", parser=None, base_url="http://x/")
    assert root.base == "http://x/"


def test_set_default_parser(rovevarir):
    rovevarir.set_default_parser(arbo.XMLParser())
    assert type(rovevarir.fromstring("<a/>")) is arbo._Element
    assert type(rovevarir.Element("a")) is arbo._Element
    rovevarir.set_default_parser()
    assert type(rovevarir.fromstring("<a/>")) is rovevarir.ObjectifiedElement
    rovevarir.set_default_parser(arbo.XMLParser())
    rovevarir.set_default_parser(None)
    assert type(rovevarir.fromstring("<a/>")) is rovevarir.ObjectifiedElement


@pytest.mark.parametrize("value", [pytest.param("parser", id="text"), pytest.param(arbo.HTMLParser(), id="html")])
def test_set_default_parser_refusal(rovevarir, value):
    with pytest.raises(TypeError) as info:
        rovevarir.set_default_parser(value)
    assert str(info.value) == "parser must inherit from krux.arbo.XMLParser"
    assert type(rovevarir.fromstring("<a/>")) is rovevarir.ObjectifiedElement


def test_makeparser(rovevarir):
    parser = rovevarir.makeparser()
    root = rovevarir.fromstring("<a>\n <b>1</b>\n</a>", parser)
    assert type(root.b) is rovevarir.IntElement and root.text is None
    keeping = rovevarir.makeparser(remove_blank_text=False)
    assert rovevarir.fromstring("<a>\n <b>1</b>\n</a>", keeping).text == "\n "
    with pytest.raises(TypeError):
        rovevarir.makeparser(1)
    with pytest.raises(TypeError):
        rovevarir.makeparser(no_such_option=True)


def test_element(rovevarir):
    root = rovevarir.Element("root")
    assert type(root) is rovevarir.ObjectifiedElement
    assert root.get(PY) == "TREE"
    assert root.nsmap == {"py": PY_NS, "xsi": XSI_NS, "xsd": XSD_NS}
    assert rovevarir.Element("root", _pytype="int").get(PY) == "int"
    bare = rovevarir.Element("r", nsmap={})
    assert bare.get(PY) == "TREE" and "xsi" not in bare.nsmap


def test_element_keeps_the_callers_dict(rovevarir):
    attrib = {"a": "1"}
    root = rovevarir.Element("r", attrib, b="2")
    assert (root.get("a"), root.get("b"), root.get(PY)) == ("1", "2", "TREE")
    assert attrib == {"a": "1"}
    root = rovevarir.Element("r", attrib)
    assert root.get("a") == "1" and attrib == {"a": "1"}
    assert rovevarir.Element("r", {PY: "x"}).get(PY) == "TREE"


def test_element_with_moved_annotation(rovevarir):
    rovevarir.set_pytype_attribute_tag("{urn:x}kind")
    root = rovevarir.Element("r")
    assert root.get("{urn:x}kind") == "TREE"
    assert root.nsmap["py"] == PY_NS


@pytest.mark.parametrize("value, kwargs, text, pytype, xsi_type, cls", [
    pytest.param(5, {}, "5", "int", None, "IntElement", id="int"),
    pytest.param(2.5, {}, "2.5", "float", None, "FloatElement", id="float"),
    pytest.param(-math.inf, {}, "-INF", "float", None, "FloatElement", id="minus-inf"),
    pytest.param(True, {}, "true", "bool", None, "BoolElement", id="bool"),
    pytest.param("abc", {}, "abc", "str", None, "StringElement", id="str"),
    pytest.param(b"abc", {}, "abc", "str", None, "StringElement", id="bytes"),
    pytest.param(None, {}, None, None, None, "NoneElement", id="none"),
    pytest.param(None, {"_pytype": "str"}, "None", "str", None, "StringElement", id="none-as-str"),
    pytest.param("5", {"_pytype": "int"}, "5", "int", None, "IntElement", id="str-as-int"),
    pytest.param([1, 2], {}, "[1, 2]", None, None, "ObjectifiedElement", id="unregistered-is-a-tree-root"),
    pytest.param(5, {"_xsi": "integer"}, "5", "int", "xsd:integer", "IntElement", id="xsi"),
    pytest.param(5, {"_xsi": "xsd:integer"}, "5", "int", "xsd:integer", "IntElement", id="xsi-prefixed"),
    pytest.param("5", {"_xsi": "double"}, "5", "float", "xsd:double", "FloatElement", id="xsi-decides-type"),
    pytest.param(5, {"_xsi": "myType"}, "5", "int", "xsd:myType", "IntElement", id="xsi-unregistered"),
    pytest.param(1, {"_pytype": "bool"}, "true", "bool", None, "BoolElement", id="int-as-bool"),
    pytest.param(None, {"_pytype": "none"}, None, None, None, "NoneElement", id="none-alias"),
])
def test_data_element(rovevarir, value, kwargs, text, pytype, xsi_type, cls):
    element = rovevarir.DataElement(value, **kwargs)
    assert element.tag == "value"
    assert element.text == text
    assert element.get(PY) == pytype
    assert element.get(XSI_TYPE) == xsi_type
    assert element.get(NIL) == ("true" if cls == "NoneElement" else None)
    assert type(element) is getattr(rovevarir, cls)


@pytest.mark.parametrize("value, kwargs, error, message", [
    pytest.param(None, {"_pytype": "int"}, TypeError, None, id="none-as-int"),
    pytest.param("abc", {"_pytype": "int"}, ValueError, None, id="text-as-int"),
    pytest.param(5, {"_xsi": "foo:integer"}, ValueError, "XSD types require the XSD namespace", id="foreign-prefix"),
    pytest.param(5, {"_xsi": "integer", "nsmap": {"x": "urn:x"}}, ValueError,
                 "XSD types require the XSD namespace", id="map-without-xsd"),
    pytest.param(5, {"_xsi": 5}, TypeError, None, id="xsi-not-text"),
    pytest.param(5, {"nsmap": {"x": "urn:x"}, "attrib": {"bad name": "1"}}, ValueError, None, id="bad-attribute"),
])
def test_data_element_errors(rovevarir, value, kwargs, error, message):
    with pytest.raises(error) as info:
        rovevarir.DataElement(value, **kwargs)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("nsmap, expected", [
    pytest.param({"x": XSD_NS}, "x:integer", id="own-prefix"),
    pytest.param({None: XSD_NS}, "integer", id="default-namespace"),
    pytest.param({"xsd": XSD_NS, "x": XSD_NS}, "xsd:integer", id="first-match"),
])
def test_data_element_xsi_prefix_from_the_map(rovevarir, nsmap, expected):
    assert rovevarir.DataElement(5, nsmap=nsmap, _xsi="integer").get(XSI_TYPE) == expected


def test_data_element_attributes(rovevarir):
    attrib = {"a": "1"}
    element = rovevarir.DataElement(5, attrib)
    assert element.get("a") == "1" and element.get(PY) == "int"
    assert attrib == {"a": "1"}
    element = rovevarir.DataElement(5, {}, b="2")
    assert element.get("b") == "2"
    with pytest.raises(TypeError):
        rovevarir.DataElement(5, None, None, None)
    with pytest.raises(TypeError):
        rovevarir.DataElement(5, attrib=None, _value=6)


def test_data_element_from_elements(rovevarir):
    root = rovevarir.fromstring("<r xmlns:o='urn:o'><v o:x='1'>5</v></r>")
    rovevarir.pyannotate(root)
    copy = rovevarir.DataElement(root.v)
    assert copy is not root.v and copy == 5 and copy.tag == "v"
    assert copy.getparent() is None
    as_str = rovevarir.DataElement(root.v, _pytype="str")
    assert type(as_str) is rovevarir.StringElement and as_str.text == "5" and as_str.get(PY) == "str"
    assert as_str.get("{urn:o}x") == "1" and as_str.nsmap["o"] == "urn:o"
    recreated = rovevarir.DataElement(root.v, c="3")
    assert recreated.get(PY) == "int" and recreated.get("c") == "3" and recreated.tag == "value"
    tree_copy = rovevarir.DataElement(root)
    assert arbo.tostring(tree_copy) == arbo.tostring(root)
