"""krux.rovevarir dump(): one line per element with its value and class, its attributes, then its children;
and str() of tree elements with recursive output switched on."""
import pytest

from krux import arbo


def test_single_element_is_one_line(rovevarir):
    assert rovevarir.dump(rovevarir.fromstring("<root/>")) == "root = None [ObjectifiedElement]"


def test_values_and_attributes(rovevarir):
    xml = ("<root xmlns:py='urn:krux:rovevarir:pytype' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
           "xmlns:o='urn:o' py:pytype='TREE' z='1' _u='2' o:q='3'>"
           "<a py:pytype='int'>5</a><b>abc</b><c xsi:nil='true'/><d>  <e/></d><f>x<g/></f>"
           "<h xsi:type='xsd:string'>t</h></root>")
    expected = "\n".join([
        "root = None [ObjectifiedElement]",
        "  * _u = '2'",
        "  * z = '1'",
        "  * {urn:o}q = '3'",
        "    a = 5 [IntElement]",
        "      * py:pytype = 'int'",
        "    b = 'abc' [StringElement]",
        "    c = None [NoneElement]",
        "      * xsi:nil = 'true'",
        "    d = None [ObjectifiedElement]",
        "        e = '' [StringElement]",
        "    f = 'x' [ObjectifiedElement]",
        "        g = '' [StringElement]",
        "    h = 't' [StringElement]",
        "      * xsi:type = 'xsd:string'",
    ])
    assert rovevarir.dump(rovevarir.fromstring(xml)) == expected


def test_nested_dump_keeps_its_newline(rovevarir):
    root = rovevarir.fromstring("<root><a>1</a></root>")
    assert rovevarir.dump(root) == "root = None [ObjectifiedElement]\n    a = 1 [IntElement]"


def test_comments_and_plain_elements(rovevarir):
    root = rovevarir.fromstring("<root><!--c--><a/></root>")
    lines = rovevarir.dump(root).splitlines()
    assert lines[1].endswith(" = None [_Comment]")
    plain = arbo.fromstring("<p>text<q/></p>")
    assert rovevarir.dump(plain) == "p = 'text' [_Element]\n    q = None [_Element]"


def test_moved_annotation_attribute(rovevarir):
    rovevarir.set_pytype_attribute_tag("{urn:k}kind")
    root = rovevarir.fromstring("<root xmlns:k='urn:k' k:kind='TREE'><a k:kind='str'>5</a></root>")
    assert rovevarir.dump(root) == "root = None [ObjectifiedElement]\n    a = '5' [StringElement]\n      * py:kind = 'str'"


def test_dump_refuses_non_elements(rovevarir):
    for value in (None, "x", 5):
        with pytest.raises(TypeError):
            rovevarir.dump(value)
    with pytest.raises(TypeError):
        rovevarir.dump()


def test_recursive_str(rovevarir):
    root = rovevarir.fromstring("<root><a>01</a></root>")
    rovevarir.enable_recursive_str()
    assert str(root) == rovevarir.dump(root)
    assert str(root.a) == "1"
    rovevarir.enable_recursive_str(on=False)
    assert str(root) == ""
    rovevarir.enable_recursive_str(1)
    assert str(root) == rovevarir.dump(root)
    rovevarir.enable_recursive_str(False)
