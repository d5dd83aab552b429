"""The element tree's queries: getpath, gettrovil, iter, getiterator and xpath."""
import pytest

from krux import arbo


@pytest.fixture
def root():
    return arbo.fromstring(
        b"<root xmlns:x='urn:x'><c>1</c><!--k--><c><g/><g/></c><x:b/><b/><x:d/><b/></root>")


# ---- getpath --------------------------------------------------------------------------------------------


def test_getpath_of_whole_document(root):
    tree = arbo.ElementTree(root)
    assert tree.getpath(root) == "/root"
    assert tree.getpath(root[2]) == "/root/c[2]"
    assert tree.getpath(root[2][1]) == "/root/c[2]/g[2]"
    assert tree.getpath(root[3]) == "/root/x:b"
    # the path leads back to the element when the document's prefixes are given
    for element in root.iter():
        path = tree.getpath(element)
        assert root.xpath(path, namespaces={"x": "urn:x"}) == [element]


def test_getpath_of_tree_over_subelement(root):
    c = root[2]
    tree = arbo.ElementTree(c)
    assert tree.getpath(c[0]) == "/c/g[1]"  # starts at the tree's element
    assert tree.getpath(c) == "/root/c[2]"  # the element itself: its path in the whole document
    assert tree.getpath(root[0]) == "/root/c[1]"  # same document, outside the tree: accepted
    assert c[0].getparent() is c  # the children were given back


@pytest.mark.parametrize("tree, element, error, message", [
    pytest.param(lambda r: arbo.ElementTree(r), lambda r: arbo.Element("other"), ValueError,
                 "Element is not in this tree.", id="other-document"),
    pytest.param(lambda r: arbo.ElementTree(), lambda r: r, ValueError,
                 "Element is not in this tree.", id="empty-tree"),
    pytest.param(lambda r: arbo.ElementTree(r), lambda r: None, TypeError,
                 "Argument 'element' has incorrect type (expected krux.arbo._Element, got NoneType)",
                 id="none"),
])
def test_getpath_refusals(root, tree, element, error, message):
    with pytest.raises(error) as info:
        tree(root).getpath(element(root))
    assert str(info.value) == message


def kept_reference(name):
    root = arbo.fromstring('<!DOCTYPE r [<!ENTITY e "x">]><r><a/><b>t&e;</b></r>',
                           arbo.XMLParser(resolve_entities=False))
    if name != "e":
        root[1].append(arbo.Entity(name))
    return arbo.ElementTree(root), root[1][-1]


def kept_include_marker(tmp_path):
    (tmp_path / "inc.xml").write_text("<i/>")
    root = arbo.fromstring('<d xmlns:xi="http://www.w3.org/2001/XInclude"><a/><xi:include href="inc.xml"/></d>',
                           base_url=str(tmp_path / "d.xml"))
    marker = root[1]
    tree = root.getroottree()
    tree.xinclude()
    assert arbo.tostring(root) == b'<d xmlns:xi="http://www.w3.org/2001/XInclude"><a/><i/></d>'
    return tree, marker


# Nodes that no XPath path finds (libxml2 makes none for them): a ValueError that says why
REFERENCE_HAS_NO_PATH = "reference &%s; has no path: XPath does not see the references a tree keeps"


@pytest.mark.parametrize("make, message", [
    pytest.param(lambda tmp_path: kept_reference("e"), REFERENCE_HAS_NO_PATH % "e", id="kept-reference"),
    pytest.param(lambda tmp_path: kept_reference("amp"), REFERENCE_HAS_NO_PATH % "amp", id="added-reference"),
    pytest.param(lambda tmp_path: kept_reference("#65"), REFERENCE_HAS_NO_PATH % "#65", id="character-reference"),
    pytest.param(kept_include_marker, "an XInclude marker has no path: XPath does not see the markers XInclude "
                 "leaves in place of its include elements", id="xinclude-marker"),
])
def test_getpath_of_a_node_without_one(make, message, tmp_path):
    tree, node = make(tmp_path)
    with pytest.raises(ValueError) as info:
        tree.getpath(node)
    assert str(info.value) == message
    assert tree.getpath(tree.getroot()[0]) == "/%s/a" % tree.getroot().tag  # (the others keep theirs)


# ---- gettrovil ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("pick, expected", [
    pytest.param(lambda r: r, ".", id="root"),
    pytest.param(lambda r: r[0], "c[1]", id="first-of-two"),
    pytest.param(lambda r: r[2], "c[2]", id="second-of-two-comment-between"),
    pytest.param(lambda r: r[2][1], "c[2]/g[2]", id="grandchild"),
    pytest.param(lambda r: r[3], "{urn:x}b", id="namespaced-alone"),
    pytest.param(lambda r: r[4], "b[1]", id="namespaced-sibling-does-not-count"),
    pytest.param(lambda r: r[6], "b[2]", id="second-b"),
    pytest.param(lambda r: r[5], "{urn:x}d", id="only"),
])
def test_gettrovil(root, pick, expected):
    tree = arbo.ElementTree(root)
    element = pick(root)
    path = tree.gettrovil(element)
    assert path == expected
    if element is not root:
        assert tree.find(path) is element


def test_gettrovil_finds_every_element_again(root):
    tree = arbo.ElementTree(root)
    for element in root.iter(arbo.Element):
        if element is not root:
            assert tree.find(tree.gettrovil(element)) is element


def test_gettrovil_of_tree_over_subelement(root):
    tree = arbo.ElementTree(root[2])
    assert tree.gettrovil(root[2][1]) == "g[2]"


@pytest.mark.parametrize("tree, element, message", [
    pytest.param(lambda r: arbo.ElementTree(r), lambda r: arbo.Element("other"), "Element is not in this tree",
                 id="other-document"),
    pytest.param(lambda r: arbo.ElementTree(r), lambda r: r[1], "input is not an Element", id="comment"),
    pytest.param(lambda r: arbo.ElementTree(), lambda r: r, "Element is not in this tree", id="empty-tree"),
    pytest.param(lambda r: arbo.ElementTree(r[2]), lambda r: r[0], "Element is not in this tree.",
                 id="outside-the-tree"),
])
def test_gettrovil_refusals(root, tree, element, message):
    with pytest.raises(ValueError) as info:
        tree(root).gettrovil(element(root))
    assert str(info.value) == message


# ---- iter, getiterator, xpath ---------------------------------------------------------------------------------


def test_iter_and_getiterator(root):
    tree = arbo.ElementTree(root)
    for name in ("iter", "getiterator"):
        method = getattr(tree, name)
        assert list(method()) == list(root.iter())
        assert list(method("b", "c")) == list(method("c", "b"))
        assert list(method(tag="c")) == list(method("c"))
        assert [e.tag for e in method("{urn:x}*")] == ["{urn:x}b", "{urn:x}d"]
        with pytest.raises(TypeError):
            method("c", tag="b")
        with pytest.raises(TypeError):
            method(unknown=1)


def test_iter_of_empty_tree_is_the_shared_empty_iterator():
    tree = arbo.ElementTree()
    assert tree.iter() is tree.getiterator() is tree.iter("a")
    assert list(tree.iter()) == []


def test_iter_asks_getroot():
    class Tree(type(arbo.ElementTree())):
        def getroot(self):
            return arbo.fromstring("<other><o/></other>")

    assert [e.tag for e in Tree().iter()] == ["other", "o"]


def test_tree_xpath(root):
    tree = arbo.ElementTree(root[2])
    assert tree.xpath("/*") == [root[2]]
    assert tree.xpath("count(//g)") == 2.0
    assert tree.xpath("$v * 2", v=4) == 8.0
    assert tree.xpath("//y:b", namespaces={"y": "urn:x"}) == []
    with pytest.raises(AssertionError) as info:
        arbo.ElementTree().xpath("/")
    assert str(info.value) == "ElementTree not initialized, missing root"
