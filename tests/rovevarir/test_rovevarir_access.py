"""krux.rovevarir objectified elements: the class each node gets, children as attributes with namespace
inheritance, same-tag siblings by index and slice, iteration, deletion and the read-only views."""
import pytest

from krux import arbo

NS_XML = "<root xmlns='urn:x'><a>1</a><a>2</a><a>3</a><b/><c xmlns=''/></root>"


@pytest.fixture
def R(rovevarir):
    return rovevarir


@pytest.mark.parametrize("xml, path, cls", [
    pytest.param("<root><a>5</a></root>", "a", "IntElement", id="int"),
    pytest.param("<root><a>5.5</a></root>", "a", "FloatElement", id="float"),
    pytest.param("<root><a>1e5</a></root>", "a", "FloatElement", id="exponent"),
    pytest.param("<root><a>1E</a></root>", "a", "StringElement", id="broken-exponent"),
    pytest.param("<root><a>true</a></root>", "a", "BoolElement", id="bool"),
    pytest.param("<root><a>text</a></root>", "a", "StringElement", id="text"),
    pytest.param("<root><a/></root>", "a", "StringElement", id="empty"),
    pytest.param("<root><a></a></root>", "a", "StringElement", id="empty-pair"),
    pytest.param("<root><a>99999999999999999999999</a></root>", "a", "IntElement", id="big-int"),
    pytest.param("<root><a><!--c--></a></root>", "a", "ObjectifiedElement", id="comment-child-is-tree"),
    pytest.param("<root>5</root>", "", "IntElement", id="root-with-number"),
    pytest.param("<root/>", "", "ObjectifiedElement", id="empty-root"),
    pytest.param("<root>text</root>", "", "ObjectifiedElement", id="text-root"),
    pytest.param("<root xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><a xsi:nil='true'>5</a></root>",
                 "a", "NoneElement", id="nil"),
    pytest.param("<root xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><a xsi:nil='1'>5</a></root>",
                 "a", "IntElement", id="nil-one-does-not-count"),
    pytest.param("<root xmlns:py='urn:krux:rovevarir:pytype'><a py:pytype='str'>5</a></root>",
                 "a", "StringElement", id="annotated-str"),
    pytest.param("<root xmlns:py='urn:krux:rovevarir:pytype'><a py:pytype='TREE'>5</a></root>",
                 "a", "ObjectifiedElement", id="annotated-tree"),
    pytest.param("<root xmlns:py='urn:krux:rovevarir:pytype'><a py:pytype='nonsense'>5</a></root>",
                 "a", "IntElement", id="annotated-nonsense"),
    pytest.param("<root xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><a xsi:type='xsd:integer'>abc</a>"
                 "</root>", "a", "IntElement", id="xsi-type-wins-over-text"),
    pytest.param("<root xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><a xsi:type='any:double'>1</a>"
                 "</root>", "a", "FloatElement", id="xsi-type-any-prefix"),
    pytest.param("<root xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><a xsi:type='foo'>1</a></root>",
                 "a", "IntElement", id="xsi-type-unknown"),
])
def test_lookup_classes(R, xml, path, cls):
    element = R.fromstring(xml)
    for step in filter(None, path.split(".")):
        element = getattr(element, step)
    assert type(element) is getattr(R, cls)


def test_lookup_with_user_classes(R):
    class Tree(R.ObjectifiedElement):
        pass

    class Data(R.ObjectifiedDataElement):
        pass
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(R.RovevarirElementClassLookup(Tree, empty_data_class=Data))
    root = R.fromstring("<root><e/></root>", parser)
    assert type(root) is Tree and type(root.e) is Data
    with pytest.raises(TypeError):
        R.RovevarirElementClassLookup(Tree, Data, 3)


@pytest.mark.parametrize("xml, cls", [
    pytest.param("<root><!--c--></root>", arbo._Comment, id="comment"),
    pytest.param("<root><?pi x?></root>", arbo._ProcessingInstruction, id="pi"),
])
def test_non_element_nodes_keep_the_main_module_classes(R, xml, cls):
    (child,) = R.fromstring(xml).getchildren()
    assert type(child) is cls


def test_entity_references_keep_the_main_module_class(R):
    parser = R.makeparser(resolve_entities=False)
    root = R.fromstring('<!DOCTYPE r [<!ENTITY e "x">]><r>&e;<a>1</a></r>', parser)
    assert [type(c) for c in root.getchildren()] == [arbo._Entity, R.IntElement]


def test_attribute_access_and_namespace_inheritance(R):
    root = R.fromstring(NS_XML)
    assert root.a.text == "1"
    assert root["a"] is root.a
    assert root["{urn:x}a"] is root.a
    assert root.b.tag == "{urn:x}b"
    assert root["{}c"].tag == "c"
    with pytest.raises(AttributeError) as info:
        root["{}a"]
    assert str(info.value) == "no such child: {urn:x}a"
    with pytest.raises(AttributeError) as info:
        root.price
    assert str(info.value) == "no such child: {urn:x}price"
    assert root.__getattr__("b") is root.b
    assert not hasattr(root, "missing")


def test_class_attributes_win_over_children(R):
    root = R.fromstring("<root>body<text>child</text><tag>t</tag></root>")
    assert root.text == "body"
    assert root.tag == "root"
    assert root["text"].text == "child"


@pytest.mark.parametrize("index, expected", [
    pytest.param(0, "1", id="first"), pytest.param(1, "2", id="second"), pytest.param(2, "3", id="third"),
    pytest.param(-1, "3", id="last"), pytest.param(-3, "1", id="minus-three"),
])
def test_sibling_indexing(R, index, expected):
    root = R.fromstring(NS_XML)
    for start in root.a:
        assert start[index].text == expected
        assert len(start) == 3


@pytest.mark.parametrize("index, error, message", [
    pytest.param(3, IndexError, "3", id="beyond"),
    pytest.param(-4, IndexError, "-4", id="before"),
    pytest.param(1.5, TypeError, None, id="float"),
    pytest.param(2 ** 70, OverflowError, None, id="huge"),
])
def test_sibling_index_errors(R, index, error, message):
    with pytest.raises(error) as info:
        R.fromstring(NS_XML).a[index]
    if message is not None:
        assert str(info.value) == message


def test_root_indexing(R):
    root = R.fromstring("<root><a/></root>")
    assert root[0] is root and root[-1] is root
    with pytest.raises(IndexError):
        root[1]
    assert len(root) == 1
    assert list(root) == [root]
    detached = R.Element("x")
    assert detached[0] is detached


def test_slices_and_iteration(R):
    root = R.fromstring(NS_XML)
    assert [e.text for e in root.a[1:]] == ["2", "3"]
    assert [e.text for e in root.a[::-1]] == ["3", "2", "1"]
    assert [e.text for e in root.a] == ["1", "2", "3"]


# Siblings with the same local name in another namespace (or without one) are not same-tag siblings: length,
# indexes from either end, slices and iteration all see the same list, from whichever sibling they start.
@pytest.mark.parametrize("xml, key, texts", [
    pytest.param("<x><y>1</y><p:y xmlns:p='urn:p'>2</p:y></x>", "y", ["1"], id="no-namespace-then-prefixed"),
    pytest.param("<root xmlns:n='urn:n'><a>1</a><n:a>2</n:a><a>3</a></root>", "a", ["1", "3"],
                 id="prefixed-between"),
    pytest.param("<root xmlns:n='urn:n'><n:a>1</n:a><a>2</a><n:a>3</n:a></root>", "{urn:n}a", ["1", "3"],
                 id="namespaced-around-no-namespace"),
    pytest.param("<root xmlns:n='urn:n' xmlns:m='urn:m'><m:a>0</m:a><n:a>1</n:a><m:a>2</m:a><n:a>3</n:a></root>",
                 "{urn:n}a", ["1", "3"], id="two-namespaces"),
    pytest.param("<root xmlns='urn:x'><a>1</a><a xmlns=''>2</a><a>3</a><a xmlns=''>4</a></root>", "a",
                 ["1", "3"], id="default-namespace-undeclared"),
    pytest.param("<root xmlns='urn:x'><a>1</a><a xmlns=''>2</a><a>3</a><a xmlns=''>4</a></root>", "{}a",
                 ["2", "4"], id="no-namespace-under-default"),
])
def test_siblings_in_other_namespaces_are_not_counted(R, xml, key, texts):
    root = R.fromstring(xml)
    n = len(texts)
    for start in root[key]:
        assert len(start) == n
        assert [e.text for e in start] == texts
        assert [start[i].text for i in range(n)] == texts
        assert [start[-i].text for i in range(1, n + 1)] == texts[::-1]
        assert [e.text for e in start[::-1]] == texts[::-1]
        for beyond in (n, -n - 1):
            with pytest.raises(IndexError):
                start[beyond]


def test_names_with_an_undefined_prefix_are_found_by_their_text(R):
    # libxml2 interns such a name from its two parts: looked up whole, the dictionary may not find it
    root = R.fromstring("<root><item><p:e>1</p:e><x/><p:e>2</p:e></item></root>", R.makeparser(recover=True))
    found = getattr(root.item, "{}p:e")
    assert found.text == "1"
    assert [e.text for e in found] == ["1", "2"]
    assert R.ObjectPath("root.item.{}p:e[1]")(root).text == "2"


def test_missing_name_does_not_walk(R):
    root = R.fromstring("<root>" + "<a/>" * 10 + "</root>")
    with pytest.raises(AttributeError):
        root.nowhere_in_this_document


def test_delete_items(R):
    root = R.fromstring("<root><a>0</a><a>1</a><a>2</a><a>3</a><a>4</a><b/></root>")
    del root.a[::2]
    assert [e.text for e in root.a] == ["1", "3"]
    del root.a[-1]
    assert [e.text for e in root.a] == ["1"]
    del root["b"]
    assert root.countchildren() == 1
    del root.a
    assert root.countchildren() == 0
    with pytest.raises(AttributeError, match="^no such child: a$"):
        del root.a


def test_delete_from_root(R):
    root = R.fromstring("<root><a/></root>")
    with pytest.raises(TypeError, match="^deleting items not supported by root element$"):
        del root[0]
    with pytest.raises(TypeError, match="^deleting items not supported by root element$"):
        del root[:]


def test_delete_by_text_key_removes_the_named_child(R):
    root = R.fromstring("<root><a><b/></a></root>")
    del root.a["b"]
    assert root.a.countchildren() == 0
    with pytest.raises(AttributeError):
        del root.a["b"]


def test_views(R):
    root = R.fromstring("<root>t<a>1</a><!--c--><?pi x?><b/><a>2</a><n:z xmlns:n='urn:n'/></root>")
    assert root.countchildren() == 6
    assert [type(c).__name__ for c in root.getchildren()] == [
        "IntElement", "_Comment", "_ProcessingInstruction", "StringElement", "IntElement", "StringElement"]
    d = root.__dict__
    assert list(d) == ["a", "comment", "pi", "b"]
    assert d["a"].text == "1"
    assert str(root) == "t"
    assert str(R.fromstring("<root/>")) == ""
    nsroot = R.fromstring("<r xmlns='urn:x'><a/><b xmlns=''/><!--c--></r>")
    assert list(nsroot.__dict__) == ["a"]


def test_dict_keeps_the_namespace_across_class_lookups(R, namespace_dropped_by_lookup):
    r = namespace_dropped_by_lookup('<top xmlns="urn:x"><r><c/><d/><e xmlns=""/></r></top>', "c")
    junk = [bytearray(40) for _ in range(10000)]
    assert list(r.__dict__) == ["c", "d"]
    del junk


def parsed_with_a_lookup_moving_b(R, other):
    """<root><a/><b/><c/><d/></root> whose class lookup moves b into other the first time it is asked for b."""
    moved = []

    class Lookup(arbo.CustomElementClassLookup):
        def lookup(self, node_type, document, namespace, name):
            if name == "b" and not moved:
                moved.append(True)
                other.append(root.b)
            return R.ObjectifiedElement
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Lookup())
    root = arbo.fromstring("<root><a/><b/><c/><d/></root>", parser)
    return root


def test_dict_after_a_class_lookup_moved_a_child(R):
    other = arbo.Element("other")
    root = parsed_with_a_lookup_moving_b(R, other)
    d = root.__dict__
    assert list(d) == ["a", "b", "c", "d"]
    assert d["b"].getparent() is other and d["c"].getparent() is root


def test_getchildren_after_a_class_lookup_moved_a_child(R):
    other = arbo.Element("other")
    root = parsed_with_a_lookup_moving_b(R, other)
    children = root.getchildren()
    assert [c.tag for c in children] == ["a", "b", "c", "d"]
    assert [c.getparent() for c in children] == [root, other, root, root]
    del other
    assert [c.getroottree().getroot().tag for c in children] == ["root", "other", "root", "root"]


def test_descendantpaths(R):
    root = R.fromstring("<r xmlns='urn:u'><a><b/><b/><b/></a><c xmlns=''/></r>")
    assert root.descendantpaths() == ["{urn:u}r", "{urn:u}r.a", "{urn:u}r.a.b", "{urn:u}r.a.b[1]",
                                      "{urn:u}r.a.b[2]", "{urn:u}r.{}c"]
    plain = R.fromstring("<root><x/></root>")
    assert plain.descendantpaths("p.") == plain.descendantpaths("p") == ["p.root", "p.root.x"]
    assert plain.descendantpaths(["a", "b"]) == ["a.b.root", "a.b.root.x"]
    assert plain.descendantpaths("") == ["root", "root.x"]
    with pytest.raises(TypeError):
        plain.descendantpaths(b"p")


def test_deep_trees(R):
    depth = 100_000
    root = R.fromstring("<a>" * depth + "</a>" * depth, R.makeparser(huge_tree=True))
    leaf = root
    for _ in range(50):
        leaf = leaf.a
    assert type(leaf) is R.ObjectifiedElement
    with pytest.raises(RecursionError):
        root.descendantpaths()
    with pytest.raises(RecursionError):
        R.dump(root)
    R.enable_recursive_str()
    with pytest.raises(RecursionError):
        str(root)


def test_deep_trees_on_a_thread_with_a_small_stack(R):
    # the interpreter's recursion bound alone allows more levels than a 1 MiB stack holds
    import threading
    depth = 100_000
    root = R.fromstring("<a>" * depth + "</a>" * depth, R.makeparser(huge_tree=True))
    R.enable_recursive_str()
    outcomes = []

    def walk():
        for call in (root.descendantpaths, lambda: R.dump(root), lambda: str(root)):
            try:
                call()
                outcomes.append("returned")
            except RecursionError:
                outcomes.append("RecursionError")

    old = threading.stack_size(1024 * 1024)
    try:
        thread = threading.Thread(target=walk)
        thread.start()
    finally:
        threading.stack_size(old)
    thread.join()
    assert outcomes == ["RecursionError"] * 3

def test_uninitialised_proxies_raise(R):
    for cls in (R.ObjectifiedElement, R.IntElement, R.StringElement, R.BoolElement):
        element = cls.__new__(cls)
        for use in (lambda: element.x, lambda: len(element), lambda: element[0], lambda: str(element),
                    lambda: element.countchildren(), lambda: setattr(element, "x", 1)):
            with pytest.raises((AssertionError, TypeError)):
                use()
