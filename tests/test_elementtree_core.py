import copy
import io

import pytest

from krux import arbo

needs_element_copy = pytest.mark.skipif(not hasattr(arbo._Element, "__copy__"),
                                        reason="element copying is not available in this build")

DOC = (b'<!DOCTYPE root [<!ENTITY e "v">]><!--before--><?pi data?>'
       b'<root><child/></root><!--after1--><!--after2-->')


def test_empty_tree():
    tree = arbo._ElementTree()
    assert tree.getroot() is None
    assert tree.parser is None
    with pytest.raises(AssertionError) as info:
        tree.docinfo
    assert str(info.value) == "ElementTree not initialized, missing root"
    assert copy.deepcopy(tree) is tree
    shallow = copy.copy(tree)
    assert shallow is not tree and shallow.getroot() is None


def test_elementtree_factory_variants():
    empty = arbo.ElementTree()
    assert isinstance(empty, arbo.ElementTree)
    assert type(empty) is arbo._ElementTree
    assert empty.getroot() is None
    assert empty.parser is not None
    root = arbo.fromstring("<a><b/></a>")
    tree = arbo.ElementTree(root[0])
    assert tree.getroot() is root[0]
    with pytest.raises(TypeError):
        arbo.ElementTree(root, None)
    with pytest.raises(TypeError):
        arbo.ElementTree("not an element")
    parsed = arbo.ElementTree(file=io.BytesIO(b"<x/>"))
    assert parsed.getroot().tag == "x"


def test_rootless_tree_deepcopy():
    empty = arbo.ElementTree()
    clone = copy.deepcopy(empty)
    assert clone is not empty
    assert clone.getroot() is None
    assert clone.parser is not None


def test_parse_replaces_root_and_keeps_it_on_failure():
    tree = arbo.parse(io.BytesIO(b"<first/>"))
    old = tree.getroot()
    assert tree.parse(io.BytesIO(b"<second/>")).tag == "second"
    with pytest.raises(arbo.XMLSyntaxError):
        tree.parse(io.BytesIO(b"<broken>"))
    assert tree.getroot().tag == "second"
    assert old.tag == "first"
    with pytest.raises(TypeError):
        tree.parse(io.BytesIO(b"<x/>"), parser=1)


def test_setroot():
    tree = arbo.ElementTree()
    other = arbo.fromstring("<a><b/><!--c--></a>")
    tree._setroot(other[0])
    assert tree.getroot() is other[0]
    assert tree.parser is arbo.get_default_parser()
    with pytest.raises(TypeError) as info:
        tree._setroot(other[1])
    assert str(info.value) == "Only elements can be the root of an ElementTree"
    with pytest.raises(TypeError):
        tree._setroot(None)


@needs_element_copy
def test_shallow_and_deep_copy():
    tree = arbo.parse(io.BytesIO(DOC))
    shallow = copy.copy(tree)
    assert shallow.getroot() is tree.getroot()
    deep = copy.deepcopy(tree)
    assert deep.getroot() is not tree.getroot()
    assert deep.getroot().tag == "root"
    assert deep.docinfo.doctype == "<!DOCTYPE root>"


@needs_element_copy
@pytest.mark.skipif(not hasattr(arbo._Element, "getprevious"), reason="sibling navigation not available")
def test_deepcopy_keeps_siblings_order():
    deep = copy.deepcopy(arbo.parse(io.BytesIO(DOC)))
    before, node = [], deep.getroot().getprevious()
    while node is not None:
        before.append(node.text)
        node = node.getprevious()
    after, node = [], deep.getroot().getnext()
    while node is not None:
        after.append(node.text)
        node = node.getnext()
    assert before == ["data", "before"]
    assert after == ["after1", "after2"]


@needs_element_copy
def test_deepcopy_of_subelement_tree():
    root = arbo.fromstring("<a><b>t</b>tail<c/></a>")
    tree = arbo.ElementTree(root[0])
    deep = copy.deepcopy(tree)
    assert deep.getroot().tag == "b"
    assert deep.getroot().tail == "tail"


def test_parse_function_with_getvalue_object():
    class Value:
        def getvalue(self):
            return b"<v/>"

        def tell(self):
            return 0
    assert arbo.parse(Value()).getroot().tag == "v"


def test_adopt_external_document_refuses_bad_capsules():
    with pytest.raises(TypeError) as info:
        arbo.adopt_external_document(object())
    assert str(info.value) == ("Not a valid capsule. The capsule argument must be a capsule object "
                               "with name libxml2:xmlDoc")
