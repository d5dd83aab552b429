import copy

import pytest

import krux.arbo as arbo

EMPTY = type(iter(()))


def tags(items):
    return [e.tag if isinstance(e.tag, str) else e.tag.__name__ for e in items]


@pytest.fixture
def root():
    return arbo.fromstring(b"<r><a><b/><c/></a>t<b/><!--k--><c><b/></c></r>")


# ---- tag arguments and iterator choice --------------------------------------------------------------------------


@pytest.mark.parametrize("call, expected", [
    pytest.param(lambda r: r.iterchildren(), ["a", "b", "Comment", "c"], id="children"),
    pytest.param(lambda r: r.iterchildren("a", "c"), ["a", "c"], id="children-two-tags"),
    pytest.param(lambda r: r.iterchildren("a", "c", reversed=True), ["c", "a"], id="children-reversed"),
    pytest.param(lambda r: r.iterchildren(tag="b"), ["b"], id="children-tag-keyword"),
    pytest.param(lambda r: r.iterdescendants(), ["a", "b", "c", "b", "Comment", "c", "b"], id="descendants"),
    pytest.param(lambda r: r.iterdescendants("r", "b"), ["b", "b", "b"], id="descendants-never-self"),
    pytest.param(lambda r: r.iter("r", "c"), ["r", "c", "c"], id="iter-self-first"),
    pytest.param(lambda r: r.getiterator(arbo.Comment), ["Comment"], id="getiterator"),
    pytest.param(lambda r: r.iter(arbo.Element), ["r", "a", "b", "c", "b", "c", "b"], id="iter-elements"),
    pytest.param(lambda r: r[0].itersiblings(), ["b", "Comment", "c"], id="siblings"),
    pytest.param(lambda r: r[3].itersiblings("a", preceding=True), ["a"], id="siblings-preceding"),
    pytest.param(lambda r: r[3][0].iterancestors(), ["c", "r"], id="ancestors"),
    pytest.param(lambda r: r[3][0].iterancestors(None, "r"), ["r"], id="ancestors-further-tag"),
])
def test_iteration_methods(root, call, expected):
    assert tags(call(root)) == expected


@pytest.mark.parametrize("call, cls", [
    pytest.param(lambda r: r[3].itersiblings(), EMPTY, id="last-without-tail"),
    pytest.param(lambda r: r[0].itersiblings(preceding=True), EMPTY, id="first-preceding"),
    pytest.param(lambda r: r[0].itersiblings(), arbo.SiblingsIterator, id="with-siblings"),
    pytest.param(lambda r: r[0][0].iterchildren(), EMPTY, id="leaf-children"),
    pytest.param(lambda r: r[0][0].iterdescendants(), EMPTY, id="leaf-descendants"),
    pytest.param(lambda r: r.iterancestors(), arbo.AncestorsIterator, id="root-ancestors"),
    pytest.param(lambda r: r.iterchildren(), arbo.ElementChildIterator, id="children"),
    pytest.param(lambda r: r.iter(), arbo.ElementDepthFirstIterator, id="iter"),
    pytest.param(lambda r: r[0][0].iter(), arbo.ElementDepthFirstIterator, id="leaf-iter"),
    pytest.param(lambda r: r.itertext(), arbo.ElementTextIterator, id="itertext"),
])
def test_iterator_choice(root, call, cls):
    assert type(call(root)) is cls


def test_shortcuts_share_the_module_empty_iterator(root):
    assert root[0][0].iterchildren() is root[3].itersiblings()


def test_sibling_shortcut_looks_at_any_node_kind():
    root = arbo.fromstring(b"<r><a/>tail</r>")
    it = root[0].itersiblings()
    assert type(it) is arbo.SiblingsIterator
    assert list(it) == []


def test_root_ancestors_yield_nothing(root):
    assert list(root.iterancestors()) == []


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda r: r.iter("a", tag="b"), "iter() got multiple values for argument 'tag'", id="tag-twice"),
    pytest.param(lambda r: r.iter(reversed=True), "iter() got an unexpected keyword argument 'reversed'",
                 id="unknown-keyword"),
    pytest.param(lambda r: r.iterchildren(preceding=True),
                 "iterchildren() got an unexpected keyword argument 'preceding'", id="wrong-flag"),
])
def test_bad_arguments(root, call, message):
    with pytest.raises(TypeError) as info:
        call(root)
    assert str(info.value) == message


def test_itertext(root):
    root.text = "x"
    root[0][0].tail = "y"
    assert list(root.itertext()) == ["x", "y", "t"]
    assert list(root.itertext(with_tail=False)) == ["x"]
    assert list(root[0].itertext()) == ["y"]


# ---- tree view and makeelement ----------------------------------------------------------------------------------


def test_getroottree_of_a_deep_element(root):
    tree = root[3][0].getroottree()
    assert isinstance(tree, arbo._ElementTree)
    assert tree.getroot() is root


def test_getroottree_of_a_detached_element_is_rooted_at_the_document_root(root):
    a = root[0]
    root.remove(a)
    assert a.getroottree().getroot() is root


def test_makeelement_in_the_same_document(root):
    e = root.makeelement("n", {"a": "1"}, None, b="2")
    assert e.getparent() is None
    assert sorted(e.items()) == [("a", "1"), ("b", "2")]
    root.append(e)
    assert root[-1] is e


def test_makeelement_refuses_html_only_names():
    html = arbo.HTML("<html><body><p>x</p></body></html>")
    with pytest.raises(ValueError) as info:
        html.makeelement("a:b")
    assert str(info.value) == "Invalid tag name 'a:b'"


def test_makeelement_requires_a_tag(root):
    with pytest.raises(TypeError):
        root.makeelement()


# ---- uninitialised proxies ---------------------------------------------------------------------------------------


@pytest.fixture
def blank():
    return arbo._Element.__new__(arbo._Element)


@pytest.mark.parametrize("call", [
    pytest.param(lambda e: e.iter(), id="iter"),
    pytest.param(lambda e: e.getiterator(), id="getiterator"),
    pytest.param(lambda e: e.itertext(), id="itertext"),
    pytest.param(lambda e: e.iterchildren(), id="iterchildren"),
    pytest.param(lambda e: e.iterdescendants(), id="iterdescendants"),
    pytest.param(lambda e: e.itersiblings(), id="itersiblings"),
    pytest.param(lambda e: e.iterancestors(), id="iterancestors"),
    pytest.param(lambda e: e.getroottree(), id="getroottree"),
    pytest.param(lambda e: e.makeelement("x"), id="makeelement"),
])
def test_uninitialised_proxy_raises(blank, call):
    with pytest.raises(AssertionError) as info:
        call(blank)
    assert str(info.value).startswith("invalid Element proxy at ")


@pytest.mark.parametrize("name", ["getparent", "getnext", "getprevious"])
def test_uninitialised_proxy_navigation_answers_none(blank, name):
    assert getattr(blank, name)() is None


# ---- copies keep working with the iterators -----------------------------------------------------------------------


def test_copy_iterates_independently(root):
    dup = copy.deepcopy(root)
    dup[0].tag = "z"
    assert tags(dup.iter("z")) == ["z"]
    assert tags(root.iter("z")) == []


def test_iterating_an_element_is_live():
    root = arbo.XML("<r><a/><b/><c/></r>")
    assert type(iter(root)) is arbo.ElementChildIterator
    assert type(reversed(root)) is arbo.ElementChildIterator
    seen = []
    for child in root:
        seen.append(child.tag)
        if child.tag == "a":
            root.append(arbo.Element("d"))
    assert seen == ["a", "b", "c", "d"]
    assert [child.tag for child in reversed(root)] == ["d", "c", "b", "a"]
