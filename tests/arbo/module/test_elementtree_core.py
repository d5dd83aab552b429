import copy
import ctypes
import io

import pytest

from conftest import CAPSULE_NAME, LIBXML2, OWNED_CONTEXT, call_in_thread, document_capsule
from krux import arbo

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


def test_shallow_and_deep_copy():
    tree = arbo.parse(io.BytesIO(DOC))
    shallow = copy.copy(tree)
    assert shallow.getroot() is tree.getroot()
    deep = copy.deepcopy(tree)
    assert deep.getroot() is not tree.getroot()
    assert deep.getroot().tag == "root"
    assert deep.docinfo.doctype == "<!DOCTYPE root>"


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


# ---- adopting documents from other native code -----------------------------------------------------------

_capsule_is_valid = ctypes.pythonapi.PyCapsule_IsValid
_capsule_is_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]
_OTHER = ctypes.create_string_buffer(b"someone else's")
_OTHER_NAME = ctypes.create_string_buffer(b"other:name")
_freed = []
_DESTRUCTOR = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda capsule: _freed.append(capsule))


def _capsule(pointer, context, name=CAPSULE_NAME, destructor=True):
    return document_capsule(pointer, context, name, _DESTRUCTOR if destructor else None)


@pytest.mark.parametrize("reader, context, owned, tag", [
    pytest.param(LIBXML2.xmlReadMemory, OWNED_CONTEXT, True, "adopted", id="xml-owned"),
    pytest.param(LIBXML2.xmlReadMemory, _OTHER, False, "adopted", id="xml-other-context"),
    pytest.param(LIBXML2.xmlReadMemory, None, False, "adopted", id="xml-no-context"),
    pytest.param(LIBXML2.htmlReadMemory, OWNED_CONTEXT, True, "html", id="html-owned"),
])
def test_adopt_external_document(reader, context, owned, tag):
    data = b"<adopted><child/></adopted>"
    pointer = reader(data, len(data), None, None, 0)
    assert pointer
    capsule = _capsule(pointer, context)
    parser = arbo.XMLParser()
    _freed.clear()
    tree = arbo.adopt_external_document(capsule, parser)
    assert type(tree) is arbo._ElementTree
    assert tree.getroot().tag == tag
    assert tree.parser is parser
    assert bool(_capsule_is_valid(capsule, CAPSULE_NAME)) is not owned
    del capsule
    assert len(_freed) == (0 if owned else 1)  # an adopted capsule no longer frees the document
    if not owned:
        LIBXML2.xmlFreeDoc(pointer)  # still the creator's: the tree holds a copy
    assert tree.getroot().tag == tag
    assert arbo.adopt_external_document.__text_signature__ == "(capsule, parser=None)"


def test_adopt_external_document_refuses_a_node_that_is_no_document():
    node = LIBXML2.xmlNewNode(None, b"element")
    try:
        with pytest.raises(ValueError) as info:
            arbo.adopt_external_document(_capsule(node, OWNED_CONTEXT, destructor=False))
        assert str(info.value) == "Illegal document provided: expected XML or HTML, found 1"
    finally:
        LIBXML2.xmlFreeNode(node)


_XML_PARSE_HUGE = 1 << 19


@pytest.mark.parametrize("depth, stack", [
    pytest.param(200_000, None, id="main-thread"),
    pytest.param(20_000, 256 * 1024, id="small-stack-thread"),
    pytest.param(20_000, 128 * 1024, id="128k-stack-thread"),
    pytest.param(20_000, 64 * 1024, id="64k-stack-thread"),
])
def test_adopt_external_document_refuses_a_copy_deeper_than_the_stack(depth, stack):
    # a document the caller keeps is copied, by libxml2's copy that recurses once per level
    data = b"<n>" * depth + b"</n>" * depth
    pointer = LIBXML2.xmlReadMemory(data, len(data), None, None, _XML_PARSE_HUGE)
    assert pointer
    try:
        def adopt():
            with pytest.raises(ValueError) as info:
                arbo.adopt_external_document(_capsule(pointer, None, destructor=False))
            assert str(info.value) == "Cannot adopt the document: it is nested too deeply to be copied"
            shallow = b"<n><n/></n>"
            other = LIBXML2.xmlReadMemory(shallow, len(shallow), None, None, 0)
            try:
                return arbo.adopt_external_document(_capsule(other, None, destructor=False)).getroot()[0].tag
            finally:
                LIBXML2.xmlFreeDoc(other)
        assert (adopt() if stack is None else call_in_thread(adopt, stack)) == "n"
    finally:
        LIBXML2.xmlFreeDoc(pointer)


@pytest.mark.parametrize("make", [
    pytest.param(lambda: _capsule(1, None, _OTHER_NAME, destructor=False), id="other-name"),
    pytest.param(lambda: 5, id="int"),
])
def test_adopt_external_document_refuses_other_objects(make):
    with pytest.raises(TypeError) as info:
        arbo.adopt_external_document(make())
    assert str(info.value) == ("Not a valid capsule. The capsule argument must be a capsule object "
                               "with name libxml2:xmlDoc")
    with pytest.raises(TypeError) as info:
        arbo.adopt_external_document(make(), parser=1)
    assert str(info.value) == ("Argument 'parser' has incorrect type "
                               "(expected krux.arbo._BaseParser, got int)")


# ---- more of the tree wrapper ----------------------------------------------------------------------------

def test_copies_of_a_subclass_are_plain_trees():
    class Sub(arbo._ElementTree):
        pass
    tree = Sub()
    tree._setroot(arbo.fromstring("<q><r/></q>"))
    assert type(copy.copy(tree)) is arbo._ElementTree
    assert copy.copy(tree).getroot() is tree.getroot()
    if hasattr(arbo._Element, "__copy__"):
        assert type(copy.deepcopy(tree)) is arbo._ElementTree
    assert isinstance(tree, arbo.ElementTree)


def test_setroot_follows_the_element_and_its_parser():
    parser = arbo.HTMLParser()
    other = arbo.HTML("<p>x</p>", parser=parser)
    tree = arbo.parse(io.BytesIO(b"<a/>"))
    tree._setroot(other[0])
    assert tree.getroot() is other[0]
    assert tree.parser is parser
    assert tree.docinfo.root_name == "html"


def test_tree_members_and_documentation():
    tree = arbo.parse(io.BytesIO(b"<a/>"))
    assert tree.docinfo is not tree.docinfo
    for name in ("docinfo", "parser"):
        with pytest.raises(AttributeError):
            setattr(tree, name, None)
        with pytest.raises(AttributeError):
            delattr(tree, name)
    with pytest.raises(TypeError):
        tree.parse(io.BytesIO(b"<b/>"), None, "base_url is keyword-only")
    assert tree.parse(io.BytesIO(b"<b/>"), None, base_url="b.xml").tag == "b"
    assert tree.docinfo.URL == "b.xml"
    docs = {
        "parse": "Updates self with the content of source and returns its root.",
        "_setroot": "Relocate the ElementTree to a new root node.",
        "getroot": "Gets the root element for this tree.",
    }
    for name, text in docs.items():
        doc = getattr(arbo._ElementTree, name).__doc__
        assert doc.startswith(name + "(self") and text in doc
    assert arbo._ElementTree.parse.__doc__.startswith("parse(self, source, parser=None, *, base_url=None)")
    assert arbo._ElementTree.__copy__.__doc__ is None and arbo._ElementTree.__deepcopy__.__doc__ is None
    doc = arbo.ElementTree.__new__.__doc__  # 3.13 strips the indentation of docstrings
    assert doc.startswith("ElementTree(element=None, file=None, parser=None)\n\n")
    assert doc.split("\n")[2].strip() == "ElementTree wrapper class."


def test_tree_over_an_uninitialised_element_is_refused():
    blank = arbo._Element.__new__(arbo._Element)
    with pytest.raises((ValueError, AssertionError)):
        arbo.ElementTree(blank)
    tree = arbo._ElementTree()
    with pytest.raises(AssertionError):
        tree._setroot(blank)
    assert tree.getroot() is None
