import gc

import pytest

import krux.arbo as arbo

DOC = b"<r>t<a>at<b/>bt</a>t1<!--c-->ct<?p d?>pt<x:d xmlns:x='u'><x:e/></x:d>dt</r>"


def tags(items):
    return [e.tag if isinstance(e.tag, str) else e.tag.__name__ for e in items]


@pytest.fixture
def root():
    return arbo.fromstring(DOC)


# ---- child, sibling and ancestor axes ---------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, ["a", "Comment", "ProcessingInstruction", "{u}d"], id="all-kinds"),
    pytest.param({"reversed": True}, ["{u}d", "ProcessingInstruction", "Comment", "a"], id="reversed"),
    pytest.param({"tag": "a"}, ["a"], id="name"),
    pytest.param({"tag": ("{u}d", arbo.Comment)}, ["Comment", "{u}d"], id="mixed"),
    pytest.param({"tag": "*"}, ["a", "{u}d"], id="star-elements-only"),
    pytest.param({"tag": []}, [], id="empty-list-matches-nothing"),
])
def test_child_iterator(root, kwargs, expected):
    assert tags(arbo.ElementChildIterator(root, **kwargs)) == expected


def test_child_iterator_over_a_comment_and_a_leaf_yields_nothing(root):
    assert list(arbo.ElementChildIterator(root[1])) == []
    assert list(arbo.ElementChildIterator(root[0][0])) == []


@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, ["Comment", "ProcessingInstruction", "{u}d"], id="following"),
    pytest.param({"tag": "{u}d"}, ["{u}d"], id="filtered"),
    pytest.param({"preceding": True}, [], id="preceding-of-first"),
])
def test_siblings_iterator(root, kwargs, expected):
    assert tags(arbo.SiblingsIterator(root[0], **kwargs)) == expected


def test_preceding_siblings_nearest_first(root):
    assert tags(arbo.SiblingsIterator(root[3], preceding=True)) == ["ProcessingInstruction", "Comment", "a"]


def test_ancestors_iterator(root):
    e = root[3][0]
    assert list(arbo.AncestorsIterator(e)) == [root[3], root]
    assert list(arbo.AncestorsIterator(e, "r")) == [root]
    assert list(arbo.AncestorsIterator(root)) == []


# ---- depth-first walk -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, ["r", "a", "b", "Comment", "ProcessingInstruction", "{u}d", "{u}e"], id="all"),
    pytest.param({"inclusive": False}, ["a", "b", "Comment", "ProcessingInstruction", "{u}d", "{u}e"],
                 id="exclusive"),
    pytest.param({"tag": "*"}, ["r", "a", "b", "{u}d", "{u}e"], id="star"),
    pytest.param({"tag": arbo.Element}, ["r", "a", "b", "{u}d", "{u}e"], id="element-kind"),
    pytest.param({"tag": "b"}, ["b"], id="top-does-not-match"),
    pytest.param({"tag": "{*}e"}, ["{u}e"], id="any-namespace"),
    pytest.param({"tag": "{u}*"}, ["{u}d", "{u}e"], id="any-name-in-namespace"),
    pytest.param({"tag": "{}*"}, ["r", "a", "b"], id="no-namespace"),
    pytest.param({"tag": "nowhere"}, [], id="unknown-name"),
    pytest.param({"tag": ("nowhere", arbo.Comment)}, ["Comment"], id="unknown-name-and-comments"),
    pytest.param({"tag": "r", "inclusive": False}, [], id="exclusive-never-yields-top"),
])
def test_depth_first(root, kwargs, expected):
    assert tags(arbo.ElementDepthFirstIterator(root, **kwargs)) == expected


def test_depth_first_stays_inside_the_subtree(root):
    assert tags(arbo.ElementDepthFirstIterator(root[0])) == ["a", "b"]
    assert tags(arbo.ElementDepthFirstIterator(root[0][0])) == ["b"]


def test_depth_first_does_not_enter_entity_references():
    root = arbo.Element("r")
    root.append(arbo.Entity("amp"))
    arbo.SubElement(root, "s")
    assert tags(arbo.ElementDepthFirstIterator(root)) == ["r", "Entity", "s"]


def test_depth_first_finds_names_added_during_iteration():
    root = arbo.fromstring(b"<r><a/><a/></r>")
    found = []
    for e in root.iter("brandnew-name-17"):
        found.append(e)
    it = root.iter("brandnew-name-18", "a")
    first = next(it)
    arbo.SubElement(root, "brandnew-name-18")
    assert [first] + list(it) == [root[0], root[1], root[2]]
    assert found == []


def test_deep_tree_iterates_without_recursion():
    depth = 100_000
    root = arbo.fromstring(b"<n>" * depth + b"</n>" * depth, arbo.XMLParser(huge_tree=True))
    # the proxies stay alive in lists: the walk itself is under test, not proxy release
    nodes = list(root.iter())
    assert len(nodes) == depth
    deepest = nodes[-1]
    assert len(list(deepest.iterancestors())) == depth - 1
    assert len(list(root.iterdescendants("n"))) == depth - 1
    assert list(root.itertext()) == []
    deepest.text = "deep"
    assert list(root.itertext()) == ["deep"]


# ---- text iterator ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, ["t", "at", "bt", "t1", "ct", "pt", "dt"], id="with-tails"),
    pytest.param({"with_tail": False}, ["t", "at"], id="texts-only"),
    pytest.param({"tag": "a", "with_tail": False}, ["at"], id="tag-texts"),
    pytest.param({"tag": "b"}, ["bt", "ct", "pt"], id="tag-tails-and-unfiltered-comment-pi-tails"),
])
def test_text_iterator(root, kwargs, expected):
    assert list(arbo.ElementTextIterator(root, **kwargs)) == expected


def test_text_iterator_never_yields_the_start_tail_and_keeps_empty_strings(root):
    a = root[0]
    a[0].tail = ""
    assert list(arbo.ElementTextIterator(a)) == ["at", ""]


# ---- construction errors and uninitialised objects ------------------------------------------------------------

ITERATORS = [arbo.ElementChildIterator, arbo.SiblingsIterator, arbo.AncestorsIterator,
             arbo.ElementDepthFirstIterator]


@pytest.mark.parametrize("cls", ITERATORS + [arbo.ElementTextIterator],
                         ids=lambda c: c.__name__)
@pytest.mark.parametrize("value, got", [
    pytest.param(None, "NoneType", id="none"),
    pytest.param("r", "str", id="str"),
])
def test_constructors_refuse_non_elements(cls, value, got):
    name = "element" if cls is arbo.ElementTextIterator else "node"
    with pytest.raises(TypeError) as info:
        cls(value)
    assert str(info.value) == (
        f"Argument '{name}' has incorrect type (expected krux.arbo._Element, got {got})")


@pytest.mark.parametrize("cls", ITERATORS + [arbo.ElementTextIterator, arbo._ElementMatchIterator,
                                             arbo._ElementIterator], ids=lambda c: c.__name__)
def test_uninitialised_iterators_are_exhausted(cls):
    it = cls.__new__(cls)
    assert list(it) == []
    assert iter(it) is it


@pytest.mark.parametrize("cls", ITERATORS + [arbo.ElementTextIterator], ids=lambda c: c.__name__)
def test_uninitialised_element_is_refused(cls):
    e = arbo._Element.__new__(arbo._Element)
    with pytest.raises(AssertionError) as info:
        cls(e)
    assert str(info.value).startswith("invalid Element proxy at ")


@pytest.mark.parametrize("tag, exc, message", [
    pytest.param("", ValueError, "Empty tag name", id="empty"),
    pytest.param(42, TypeError, "'int' object is not iterable", id="not-iterable"),
    pytest.param(["a", 3.5], TypeError, "'float' object is not iterable", id="nested-bad"),
])
def test_bad_tags_raise_at_construction(root, tag, exc, message):
    with pytest.raises(exc) as info:
        arbo.ElementDepthFirstIterator(root, tag)
    assert str(info.value) == message


def test_deeply_nested_tag_sequences_raise_recursion_error(root):
    tag = "a"
    for _ in range(100_000):
        tag = [tag]
    with pytest.raises(RecursionError):
        arbo.ElementChildIterator(root, tag)


def test_iterators_are_not_constructible_with_extra_positionals(root):
    with pytest.raises(TypeError):
        arbo.ElementChildIterator(root, None, True)


# ---- tree changes during iteration ------------------------------------------------------------------------------


def test_removed_next_element_is_still_returned_and_ends_the_axis():
    root = arbo.fromstring(b"<r><a/><b/><c/></r>")
    it = root.iterchildren()
    assert next(it).tag == "a"
    b = root[1]
    root.remove(b)
    del b
    gc.collect()
    assert next(it).tag == "b"
    assert list(it) == []


def test_clearing_the_tree_while_iterating_never_touches_freed_nodes():
    root = arbo.fromstring(b"<r><a><x/><y/></a><b/></r>")
    it = root.iter()
    assert next(it) is root
    held = next(it)
    assert held.tag == "a"
    root.clear()
    gc.collect()
    assert [e.tag for e in it] == ["x", "y"]


def test_moving_the_next_node_into_another_document():
    root = arbo.fromstring(b"<r><a/><b><in/></b></r>")
    other = arbo.fromstring(b"<o><z/></o>")
    it = root.iter("in", "z")
    other.append(root[1])
    assert tags(it) == ["in"]


def test_iteration_over_a_document_dropped_by_the_caller():
    it = arbo.fromstring(b"<r><a/><b/></r>").iter()
    gc.collect()
    assert tags(it) == ["r", "a", "b"]


def test_subclass_iterator_runs_its_own_next():
    class Limited(arbo.ElementChildIterator):
        pass

    root = arbo.fromstring(b"<r><a/><b/></r>")
    assert tags(Limited(root)) == ["a", "b"]


# ---- user code inside tag handling and event walking ----------------------------------------------------------


class BadHash(str):
    def __hash__(self):
        raise RuntimeError("hash refused")


def raising_tags():
    yield "a"
    raise RuntimeError("tags refused")


@pytest.mark.parametrize("tag, message", [
    pytest.param(raising_tags, "tags refused", id="iterable-raises"),
    pytest.param(lambda: [BadHash("a")], "hash refused", id="hash-raises"),
])
def test_tag_callbacks_that_raise(root, tag, message):
    with pytest.raises(RuntimeError) as info:
        arbo.ElementChildIterator(root, tag())
    assert str(info.value) == message


def test_tag_whose_eq_changes_the_tree(root):
    class Sneaky(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            root.clear()
            return str.__eq__(self, other)

    assert list(arbo.ElementDepthFirstIterator(root, Sneaky("a"))) == []
    assert len(root) == 0


def test_text_iterator_reads_the_module_event_walker(root, monkeypatch):
    calls = []

    def iterwalk(element, events, tag):
        calls.append((element, events, tag))
        return iter([("start", element), ("end", element[0]), ("comment", element)])

    monkeypatch.setattr(arbo, "iterwalk", iterwalk, raising=False)
    assert list(arbo.ElementTextIterator(root, "x")) == ["t", "t1"]
    assert calls == [(root, ("start", "comment", "pi", "end"), "x")]
    calls.clear()
    list(arbo.ElementTextIterator(root, with_tail=False))
    assert calls == [(root, ("start",), None)]


@pytest.mark.parametrize("walk", [
    pytest.param(lambda r, tag: list(r.iter(tag)), id="iter"),
    pytest.param(lambda r, tag: list(r.iter(tag, "b")), id="iter-with-another-tag"),
    pytest.param(lambda r, tag: list(r.iterdescendants(tag)), id="iterdescendants"),
    pytest.param(lambda r, tag: list(r.iterchildren(tag)), id="iterchildren"),
    pytest.param(lambda r, tag: list(r[1].itersiblings(tag, preceding=True)) + list(r[1].itersiblings(tag)),
                 id="itersiblings"),
    pytest.param(lambda r, tag: [e for _, e in arbo.iterwalk(r, tag=tag)], id="iterwalk"),
])
@pytest.mark.parametrize("tag", ["x:s", "{}x:s", "{*}x:s"])
def test_recovered_name_with_an_undefined_prefix_is_matched_by_its_tag(walk, tag):
    # a recovering parse keeps such a name whole, in no namespace
    r = arbo.XML(b"<r><x:s><a/></x:s><b/><x:s/></r>", arbo.XMLParser(recover=True))
    found = [e for e in walk(r, tag) if e.tag != "b"]
    assert [e.tag for e in found] == ["x:s", "x:s"] and found[0] is not found[1]
