import pytest

import krux.arbo as arbo
from conftest import build_only_module

T = build_only_module("_kruxitertest")

DOC = b"<r xmlns:p='u' a='1' p:b='2'><x/><p:x/><y/><!--c--><?pi d?></r>"


@pytest.fixture
def root():
    return arbo.fromstring(DOC)


@pytest.fixture
def multi(root):
    cls = type(T.matcher_of(arbo.ElementChildIterator(root)))
    assert cls.__name__ == "_MultiTagMatcher"
    return cls


def kinds(root):
    return [root, root[0], root[1], root[2], root[3], root[4]]


# ---- _MultiTagMatcher: storing tags ---------------------------------------------------------------------------


@pytest.mark.parametrize("tags, stored, types", [
    pytest.param(None, [], 0x1A2, id="none"),
    pytest.param((), [], 0x1A2, id="empty-tuple"),
    pytest.param([], [], 0, id="empty-list"),
    pytest.param("*", [], 0x002, id="star"),
    pytest.param("{*}*", [], 0x002, id="star-any-ns"),
    pytest.param(b"*", [(b"", None)], 0, id="bytes-star"),
    pytest.param(b"{*}*", [(None, None)], 0, id="bytes-star-any-ns"),
    pytest.param(("a", "{}a"), [(b"", b"a"), (b"", b"a")], 0, id="plain-and-empty-braces"),
    pytest.param(("a", "a"), [(b"", b"a")], 0, id="duplicate"),
    pytest.param("{u}*", [(b"u", None)], 0, id="any-name-in-ns"),
    pytest.param("{*}x", [(None, b"x")], 0, id="any-ns"),
    pytest.param("{}*", [(b"", None)], 0, id="no-ns-any-name"),
    pytest.param((arbo.Comment, "{u}x"), [(b"u", b"x")], 0x100, id="comment-and-name"),
    pytest.param((arbo.Comment, arbo.ProcessingInstruction, arbo.Entity), [], 0x1A0, id="kinds-only"),
    pytest.param([("a", [arbo.QName("u", "q")])], [(b"", b"a"), (b"u", b"q")], 0, id="nested-qname"),
    pytest.param(iter(["a"]), [(b"", b"a")], 0, id="iterator"),
])
def test_stored_tags(multi, tags, stored, types):
    m = multi(tags)
    state = T.multi_state(m)
    assert state["tags"] == stored
    assert state["types"] == types
    assert state["count"] == 0
    assert state["doc"] is None


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda cls: cls(), "_MultiTagMatcher() takes exactly one argument 'tags' (0 given)", id="none"),
    pytest.param(lambda cls: cls("a", "b"), "_MultiTagMatcher() takes exactly one argument 'tags' (2 given)",
                 id="two"),
    pytest.param(lambda cls: cls(tag="a"), "_MultiTagMatcher() got an unexpected keyword argument 'tag'",
                 id="bad-keyword"),
])
def test_constructor_arguments(multi, call, message):
    with pytest.raises(TypeError) as info:
        call(multi)
    assert str(info.value) == message


def test_keyword_construction(multi):
    assert T.multi_state(multi(tags="a"))["tags"] == [(b"", b"a")]


def test_tags_before_a_bad_one_stay(multi):
    m = multi(())
    with pytest.raises(ValueError) as info:
        T.multi_init(m, ["a", ""])
    assert str(info.value) == "Empty tag name"
    assert T.multi_state(m)["tags"] == [(b"", b"a")]


# ---- _MultiTagMatcher: resolving and matching ----------------------------------------------------------------


@pytest.mark.parametrize("tags, expected", [
    pytest.param(None, [True, True, True, True, True, True], id="none-all-element-like"),
    pytest.param([], [False] * 6, id="empty-list"),
    pytest.param("x", [False, True, False, False, False, False], id="x-no-ns"),
    pytest.param("{u}x", [False, False, True, False, False, False], id="x-in-u"),
    pytest.param("{*}x", [False, True, True, False, False, False], id="x-any-ns"),
    pytest.param("{u}*", [False, False, True, False, False, False], id="any-in-u"),
    pytest.param("{}*", [True, True, False, True, False, False], id="any-no-ns"),
    pytest.param("*", [True, True, True, True, False, False], id="star"),
    pytest.param((arbo.Comment, "{u}x"), [False, False, True, False, True, False], id="comment-and-x"),
    pytest.param(arbo.ProcessingInstruction, [False, False, False, False, False, True], id="pi"),
    pytest.param(arbo.QName("{u}x"), [False, False, True, False, False, False], id="qname"),
])
def test_matches_node(root, multi, tags, expected):
    m = multi(tags)
    T.multi_cache(m, root)
    assert [T.multi_matches(m, n) for n in kinds(root)] == expected


def test_text_node_type_is_not_accepted(multi):
    m = multi(None)
    assert [T.multi_accepts(m, t) for t in (1, 3, 5, 7, 8)] == [True, False, True, True, True]


def test_absent_names_make_no_entries(root, multi):
    m = multi(("absent-name-1", "{u}absent-name-2"))
    T.multi_cache(m, root)
    state = T.multi_state(m)
    assert (state["count"], state["nothing"], state["no_attribute"]) == (0, 1, 1)
    m = multi(("absent-name-1", arbo.Comment))
    T.multi_cache(m, root)
    assert T.multi_state(m)["nothing"] == 0


def test_forced_names_are_added_to_the_dictionary(root, multi):
    m = multi("forced-name-3")
    T.multi_cache(m, root, True)
    assert T.multi_state(m)["count"] == 1
    new = arbo.SubElement(root, "forced-name-3")
    T.multi_cache(m, root)
    assert T.multi_matches(m, new)


def test_dictionary_growth_rebuilds_the_cache(root, multi):
    m = multi("grown-name-4")
    T.multi_cache(m, root)
    assert T.multi_state(m)["count"] == 0
    new = arbo.SubElement(root, "grown-name-4")
    T.multi_cache(m, root)
    assert T.multi_state(m)["count"] == 1
    assert T.multi_matches(m, new)
    assert T.multi_state(m)["doc"] is not None


def test_matches_href_name(root, multi):
    m = multi("{u}x")
    T.multi_cache(m, root)
    assert T.multi_matches_href_name(m, b"u", root[1]) is True
    assert T.multi_matches_href_name(m, None, root[1]) is False
    assert T.multi_matches_href_name(multi("*"), None, root[0]) is True


@pytest.mark.parametrize("tags, expected", [
    pytest.param("a", [True, False], id="plain"),
    pytest.param("{u}b", [False, True], id="namespaced"),
    pytest.param("*", [False, False], id="star-selects-no-attribute"),
    pytest.param(b"{*}*", [True, True], id="bytes-open-entry"),
])
def test_matches_attr(root, multi, tags, expected):
    m = multi(tags)
    T.multi_cache(m, root)
    assert T.multi_matches_attrs(m, root) == expected


def test_reinit_drops_the_cache(root, multi):
    m = multi("x")
    T.multi_cache(m, root)
    assert T.multi_state(m)["count"] == 1
    T.multi_init(m, "y")
    state = T.multi_state(m)
    assert (state["tags"], state["count"], state["doc"]) == ([(b"", b"y")], 0, None)


# ---- _ElementTagMatcher and _ElementIterator --------------------------------------------------------------------


@pytest.mark.parametrize("tag, state", [
    pytest.param(None, (0, None, None), id="none"),
    pytest.param(arbo.Comment, (8, None, None), id="comment"),
    pytest.param(arbo.ProcessingInstruction, (7, None, None), id="pi"),
    pytest.param(arbo.Entity, (5, None, None), id="entity"),
    pytest.param(arbo.Element, (1, None, None), id="element"),
    pytest.param("*", (1, None, None), id="star"),
    pytest.param("{u}x", (1, b"u", b"x"), id="namespaced"),
    pytest.param("{}x", (1, None, b"x"), id="empty-braces"),
    pytest.param("{*}x", (1, b"*", b"x"), id="star-braces-is-a-uri"),
])
def test_tag_matcher_selection(root, tag, state):
    it = arbo._ElementIterator()
    T.set_up_element_iterator(it, root, tag)
    assert T.tag_matcher_state(it) == state


@pytest.mark.parametrize("tag, expected", [
    pytest.param(None, ["x", "{u}x", "y", "Comment", "ProcessingInstruction"], id="none-every-node"),
    pytest.param("*", ["x", "{u}x", "y"], id="star-elements"),
    pytest.param("x", ["x"], id="name-without-ns"),
    pytest.param("{u}x", ["{u}x"], id="name-in-ns"),
    pytest.param("{*}x", [], id="star-braces-no-wildcard"),
    pytest.param("{u}*", ["{u}x"], id="any-name-in-ns"),
    pytest.param(arbo.Comment, ["Comment"], id="comments"),
])
def test_element_iterator(root, tag, expected):
    it = arbo._ElementIterator()
    T.set_up_element_iterator(it, root, tag)
    got = [e.tag if isinstance(e.tag, str) else e.tag.__name__ for e in it]
    assert got == expected


def test_element_tag_matcher_ignores_arguments():
    m = arbo._ElementTagMatcher(1, 2, x=3)
    assert isinstance(m, arbo._ElementTagMatcher)


def test_element_tag_matcher_bad_tag_selects_every_element(root):
    it = arbo._ElementIterator()
    with pytest.raises(ValueError) as info:
        T.set_up_element_iterator(it, root, "")
    assert str(info.value) == "Empty tag name"
    assert T.tag_matcher_state(it) == (1, None, None)


def test_published_classes_and_tables():
    published = ["_ElementTagMatcher", "_ElementIterator", "_ElementMatchIterator", "ElementChildIterator",
                 "SiblingsIterator", "AncestorsIterator", "ElementDepthFirstIterator", "ElementTextIterator"]
    for name in published:
        assert getattr(arbo, name).__name__ == name
    assert not hasattr(arbo, "_MultiTagMatcher")
    for name in published[:-1]:
        assert type(getattr(arbo, name).__dict__["__vtable__"]).__name__ == "PyCapsule"
    assert "__vtable__" not in arbo.ElementTextIterator.__dict__
    assert issubclass(arbo._ElementIterator, arbo._ElementTagMatcher)
    for name in ("ElementChildIterator", "SiblingsIterator", "AncestorsIterator"):
        assert issubclass(getattr(arbo, name), arbo._ElementMatchIterator)
