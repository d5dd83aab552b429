import gc
import io

import pytest

import krux.arbo as arbo

ALL = ("start", "end", "start-ns", "end-ns", "comment", "pi")


def name(item):
    if item is None or isinstance(item, tuple):
        return item
    tag = item.tag
    if tag is arbo.Comment:
        return "#" + item.text
    if tag is arbo.PI:
        return "?" + item.target
    if tag is arbo.Entity:
        return "&" + item.name
    return tag


def walk(source, **kwargs):
    return [(event, name(item)) for event, item in arbo.iterwalk(source, **kwargs)]


DOC = b"<r xmlns='u' xmlns:p='v'><!--c--><a><b/></a><?t d?><p:c/></r>"


# ---- events and their order -------------------------------------------------------------------------------

@pytest.mark.parametrize("events, expected", [
    (("end",), [("end", "{u}b"), ("end", "{u}a"), ("end", "{v}c"), ("end", "{u}r")]),
    (("start",), [("start", "{u}r"), ("start", "{u}a"), ("start", "{u}b"), ("start", "{v}c")]),
    (("start", "end", "comment", "pi"), [
        ("start", "{u}r"), ("comment", "#c"), ("start", "{u}a"), ("start", "{u}b"), ("end", "{u}b"),
        ("end", "{u}a"), ("pi", "?t"), ("start", "{v}c"), ("end", "{v}c"), ("end", "{u}r")]),
    (ALL, [
        ("start-ns", ("", "u")), ("start-ns", ("p", "v")), ("start", "{u}r"), ("comment", "#c"),
        ("start", "{u}a"), ("start", "{u}b"), ("end", "{u}b"), ("end", "{u}a"), ("pi", "?t"),
        ("start", "{v}c"), ("end", "{v}c"), ("end", "{u}r"), ("end-ns", None), ("end-ns", None)]),
    (("end-ns",), [("end-ns", None), ("end-ns", None)]),
    (("start-ns",), [("start-ns", ("", "u")), ("start-ns", ("p", "v"))]),
    ((), []),
    ([], []),
    (iter(("comment",)), [("comment", "#c")]),
], ids=["default", "start", "no-ns", "all", "end-ns-only", "start-ns-only", "empty-tuple", "empty-list",
        "iterator"])
def test_event_order(events, expected):
    assert walk(arbo.fromstring(DOC), events=events) == expected


def test_default_events_are_end():
    assert walk(arbo.fromstring(b"<r><a/></r>")) == [("end", "a"), ("end", "r")]


def test_positional_arguments():
    root = arbo.fromstring(b"<r><a/><b/></r>")
    assert walk(root, events=("start",), tag="b") == [("start", "b")]
    assert [(e, n.tag) for e, n in arbo.iterwalk(root, ("start",), "b")] == [("start", "b")]


def test_iter_returns_self_and_end_is_final():
    w = arbo.iterwalk(arbo.fromstring(b"<r/>"))
    assert iter(w) is w
    assert next(w)[0] == "end"
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(w)


def test_items_are_the_proxies():
    root = arbo.fromstring(b"<r><a/></r>")
    events = list(arbo.iterwalk(root, events=("start", "end")))
    assert events[0][1] is root and events[-1][1] is root
    assert events[1][1] is root[0]


def test_nested_namespace_events():
    root = arbo.fromstring(b"<r xmlns:a='1'><x xmlns:b='2'/><y/></r>")
    assert walk(root, events=ALL) == [
        ("start-ns", ("a", "1")), ("start", "r"), ("start-ns", ("b", "2")), ("start", "x"), ("end", "x"),
        ("end-ns", None), ("start", "y"), ("end", "y"), ("end", "r"), ("end-ns", None)]


# ---- trees and elements -----------------------------------------------------------------------------------

TREE = b"<!--before--><?first x?><r><a/></r><!--after--><?last y?>"


@pytest.mark.parametrize("events, expected", [
    (("start", "end", "comment", "pi"), [
        ("comment", "#before"), ("pi", "?first"), ("start", "r"), ("start", "a"), ("end", "a"), ("end", "r"),
        ("comment", "#after"), ("pi", "?last")]),
    (("comment",), [("comment", "#before"), ("comment", "#after")]),
    (("pi",), [("pi", "?first"), ("pi", "?last")]),
    (("end",), [("end", "a"), ("end", "r")]),
], ids=["all", "comments", "pis", "end"])
def test_tree_reports_document_level_nodes(events, expected):
    tree = arbo.parse(io.BytesIO(TREE))
    assert walk(tree, events=events) == expected


def test_root_element_skips_document_level_nodes():
    tree = arbo.parse(io.BytesIO(TREE))
    assert walk(tree.getroot(), events=("start", "end", "comment", "pi")) == [
        ("start", "r"), ("start", "a"), ("end", "a"), ("end", "r")]


def test_inner_element_stays_in_its_subtree():
    root = arbo.fromstring(b"<r><!--x--><a xmlns:p='q'><b/></a>tail<!--y--><c/></r>")
    assert walk(root[1], events=ALL) == [
        ("start-ns", ("p", "q")), ("start", "a"), ("start", "b"), ("end", "b"), ("end", "a"), ("end-ns", None)]


def test_text_and_cdata_are_passed_over():
    parser = arbo.XMLParser(strip_cdata=False)
    root = arbo.fromstring(b"<r>t<![CDATA[x]]><a/>u<!--c-->v</r>", parser)
    assert walk(root, events=("start", "end", "comment")) == [
        ("start", "r"), ("start", "a"), ("end", "a"), ("comment", "#c"), ("end", "r")]


def test_entity_reference_is_walked_but_never_entered():
    parser = arbo.XMLParser(resolve_entities=False)
    root = arbo.fromstring(b"<!DOCTYPE r [<!ENTITY e '<x/>'><!--dtd-->]><r>&e;<a/></r>", parser)
    assert walk(root, events=("start", "end", "comment", "pi")) == [
        ("start", "r"), ("start", "&e"), ("end", "&e"), ("start", "a"), ("end", "a"), ("end", "r")]


# ---- tag filter -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("tag, expected", [
    (None, ["r", "a", "b", "c"]),
    ("*", ["r", "a", "b", "c"]),
    ("b", ["b"]),
    (("a", "c"), ["a", "c"]),
    ("{u}*", []),
    (arbo.Comment, []),
], ids=["none", "star", "one", "several", "other-namespace", "comment-factory"])
def test_tag_filter(tag, expected):
    root = arbo.fromstring(b"<r><a><b/></a><c/></r>")
    starts = [n for e, n in walk(root, events=("start",), tag=tag)]
    ends = [n for e, n in walk(root, events=("end",), tag=tag)]
    assert starts == expected
    assert sorted(ends) == sorted(expected)


def test_tag_filter_leaves_other_events_alone():
    root = arbo.fromstring(b"<r><!--c--><a xmlns:p='q'><?pi?></a><b/></r>")
    assert walk(root, events=ALL, tag="b") == [
        ("comment", "#c"), ("start-ns", ("p", "q")), ("pi", "?pi"), ("end-ns", None), ("start", "b"),
        ("end", "b")]


def test_tag_filter_follows_moves_into_other_documents():
    root = arbo.fromstring(b"<r><a/><b/></r>")
    other = arbo.fromstring(b"<o><b/><c/></o>")
    w = arbo.iterwalk(root, events=("start",), tag="b")
    assert [(e, n.tag) for e, n in w] == [("start", "b")]
    w = arbo.iterwalk(root, events=("start", "end"), tag="c")
    other_c = other[1]
    root[0].append(other_c)
    assert walk(root, events=("start",), tag="c") == [("start", "c")]
    assert list(w)[0][1] is other_c


# ---- skip_subtree -----------------------------------------------------------------------------------------

SKIP_DOC = b"<r><a xmlns:p='q'><b><c/></b></a><d/></r>"


@pytest.mark.parametrize("events, skip_after, expected", [
    (("start", "end"), ("start", "a"), ["start r", "start a", "end a", "start d", "end d", "end r"]),
    (("start", "end"), ("start", "b"), ["start r", "start a", "start b", "end b", "end a", "start d", "end d",
                                        "end r"]),
    (("start",), ("start", "a"), ["start r", "start a", "start d"]),
    (("start", "end"), ("end", "b"), ["start r", "start a", "start b", "start c", "end c", "end b", "end a",
                                      "start d", "end d", "end r"]),
    (("start-ns", "end", "end-ns"), ("start-ns", ("p", "q")), ["start-ns ('p', 'q')", "end a", "end-ns None",
                                                               "end d", "end r"]),
    (("start-ns", "start", "end"), ("start-ns", ("p", "q")), ["start r", "start-ns ('p', 'q')", "start a",
                                                              "end a", "start d", "end d", "end r"]),
    (("end",), ("end", "c"), ["end c", "end b", "end a", "end d", "end r"]),
], ids=["after-start", "inner", "start-only", "after-end-ignored", "after-start-ns", "start-ns-then-start",
        "end-only-cannot-skip"])
def test_skip_subtree(events, skip_after, expected):
    w = arbo.iterwalk(arbo.fromstring(SKIP_DOC), events=events)
    seen = []
    for event, item in w:
        seen.append("%s %s" % (event, name(item)))
        if (event, name(item)) == skip_after:
            assert w.skip_subtree() is None
    assert seen == expected


def test_skip_subtree_before_first_event_does_nothing():
    w = arbo.iterwalk(arbo.fromstring(SKIP_DOC), events=("start", "end"))
    w.skip_subtree()
    assert len(list(w)) == 10


def test_skip_subtree_of_filtered_element_is_impossible():
    w = arbo.iterwalk(arbo.fromstring(b"<r><a><b/></a></r>"), events=("start", "end"), tag="b")
    out = []
    for event, item in w:
        out.append((event, item.tag))
        w.skip_subtree()
    assert out == [("start", "b"), ("end", "b")]


def test_skip_subtree_takes_no_arguments():
    w = arbo.iterwalk(arbo.fromstring(b"<r/>"))
    with pytest.raises(TypeError):
        w.skip_subtree(1)


# ---- arguments --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("source, exc, message", [
    (lambda: "text", TypeError, "Invalid input object: str"),
    (lambda: None, TypeError, "Invalid input object: NoneType"),
    (lambda: arbo.ElementTree(), ValueError, "Input object is not an XML element: krux.arbo._ElementTree"),
    (lambda: arbo.Comment("c"), ValueError, "Input object is not an XML element: krux.arbo._Comment"),
    (lambda: arbo._Element.__new__(arbo._Element), ValueError,
     "Input object is not an XML element: krux.arbo._Element"),
], ids=["text", "none", "empty-tree", "comment", "uninitialised-element"])
def test_bad_input(source, exc, message):
    with pytest.raises(exc) as info:
        arbo.iterwalk(source())
    assert str(info.value) == message


def test_bad_event_name():
    with pytest.raises(ValueError) as info:
        arbo.iterwalk(arbo.Element("r"), events=("start", "middle"))
    assert str(info.value) == "invalid event name 'middle'"


def test_events_not_iterable():
    with pytest.raises(TypeError):
        arbo.iterwalk(arbo.Element("r"), events=5)


def test_bad_tag():
    with pytest.raises(TypeError):
        arbo.iterwalk(arbo.Element("r"), tag=5)


def test_missing_argument():
    with pytest.raises(TypeError):
        arbo.iterwalk()


def test_failed_reinit_keeps_walker_usable():
    w = arbo.iterwalk(arbo.fromstring(b"<r><a/></r>"))
    with pytest.raises(TypeError):
        w.__init__("nope")
    assert [e for e, n in w] == ["end", "end"]


def test_reinit_restarts():
    root = arbo.fromstring(b"<r><a/></r>")
    w = arbo.iterwalk(root)
    next(w)
    w.__init__(root, events=("start",))
    assert [(e, n.tag) for e, n in w] == [("start", "r"), ("start", "a")]


def test_uninitialised_walker():
    w = arbo.iterwalk.__new__(arbo.iterwalk)
    assert w.skip_subtree() is None
    assert list(w) == []
    with pytest.raises(StopIteration):
        next(w)


def test_subclass():
    class Walker(arbo.iterwalk):
        pass

    assert walk(arbo.fromstring(b"<r/>")) == [("end", "r")]
    assert [e for e, n in Walker(arbo.fromstring(b"<r/>"))] == ["end"]


def test_has_vtable():
    assert "__vtable__" in arbo.iterwalk.__dict__


# ---- changes during the walk ------------------------------------------------------------------------------

def test_removed_next_sibling_is_still_walked():
    root = arbo.fromstring(b"<r><a/><b/><c/></r>")
    seen = []
    for event, item in arbo.iterwalk(root, events=("start", "end")):
        seen.append((event, item.tag))
        if (event, item.tag) == ("end", "a"):
            root.remove(root[1])
    assert seen == [("start", "r"), ("start", "a"), ("end", "a"), ("start", "b"), ("end", "b"), ("end", "r")]


def test_children_added_before_descending_are_walked():
    root = arbo.fromstring(b"<r><a/></r>")
    seen = []
    for event, item in arbo.iterwalk(root, events=("start", "end")):
        seen.append((event, item.tag))
        if (event, item.tag) == ("start", "a"):
            arbo.SubElement(item, "new")
    assert seen == [("start", "r"), ("start", "a"), ("start", "new"), ("end", "new"), ("end", "a"), ("end", "r")]


def test_current_element_removed_ends_towards_recorded_parent():
    root = arbo.fromstring(b"<r><a><x/></a><b/></r>")
    seen = []
    for event, item in arbo.iterwalk(root, events=("start", "end")):
        seen.append((event, item.tag))
        if (event, item.tag) == ("start", "a"):
            root.remove(item)
    assert seen == [("start", "r"), ("start", "a"), ("start", "x"), ("end", "x"), ("end", "a"), ("end", "r")]


def test_current_element_moved_continues_at_new_place():
    root = arbo.fromstring(b"<r><a/><b/></r>")
    other = arbo.fromstring(b"<o><m/><n/></o>")
    seen = []
    for event, item in arbo.iterwalk(root, events=("start", "end")):
        seen.append((event, item.tag))
        if (event, item.tag) == ("start", "a"):
            other.insert(1, item)
    assert seen == [("start", "r"), ("start", "a"), ("end", "a"), ("start", "n"), ("end", "n"), ("end", "r")]


def test_clearing_the_root_mid_walk_keeps_walking_the_detached_subtree():
    root = arbo.fromstring(b"<r><a><b/><c/></a><d/></r>")
    seen = []
    for event, item in arbo.iterwalk(root, events=("start", "end", "comment")):
        seen.append((event, item.tag))
        if (event, item.tag) == ("start", "b"):
            root.clear()
            gc.collect()
    assert seen == [("start", "r"), ("start", "a"), ("start", "b"), ("end", "b"), ("start", "c"), ("end", "c"),
                    ("end", "a"), ("end", "r")]
    assert len(root) == 0


def test_walker_keeps_nodes_alive_after_tree_is_gone():
    w = arbo.iterwalk(arbo.fromstring(b"<r><a><b/></a></r>"), events=("start", "end"))
    next(w)
    next(w)
    gc.collect()
    assert [(e, n.tag) for e, n in w] == [("start", "b"), ("end", "b"), ("end", "a"), ("end", "r")]


def test_dropping_half_walked_walker():
    w = arbo.iterwalk(arbo.fromstring(b"<r><a><b/></a></r>"), events=ALL)
    next(w)
    del w
    gc.collect()


# ---- depth ------------------------------------------------------------------------------------------------

DEPTH = 100_000


@pytest.fixture(scope="module")
def deep():
    # parsed, not built with SubElement: a proxy dropped deep in a tree climbs to the next live one
    data = b"<d0>" + b"<d>" * (DEPTH - 1) + b"</d>" * (DEPTH - 1) + b"</d0>"
    return arbo.fromstring(data, arbo.XMLParser(huge_tree=True))


def test_deep_tree(deep):
    count = 0
    last = None
    for event, item in arbo.iterwalk(deep, events=("start", "end")):
        count += 1
        last = (event, item.tag)
    assert count == 2 * DEPTH
    assert last == ("end", "d0")


def test_deep_tree_dropped_mid_walk(deep):
    w = arbo.iterwalk(deep, events=("start",))
    for _ in range(DEPTH // 2):
        next(w)
    del w
    gc.collect()


def test_deep_tree_skip(deep):
    w = arbo.iterwalk(deep, events=("start", "end"))
    next(w)
    next(w)
    w.skip_subtree()
    assert [(e, n.tag) for e, n in w] == [("end", "d"), ("end", "d0")]


# ---- users of the walker ----------------------------------------------------------------------------------

def test_text_iterator_uses_the_walker():
    root = arbo.fromstring(b"<r>a<b>b<c>c</c>ct</b>bt<!--x-->xt<d>d</d>dt</r>")
    assert list(arbo.ElementTextIterator(root)) == ["a", "b", "c", "ct", "bt", "xt", "d", "dt"]
    assert list(arbo.ElementTextIterator(root, with_tail=False)) == ["a", "b", "c", "d"]
    # comments are not tag-filtered, so their tails come through as well
    assert list(arbo.ElementTextIterator(root, tag="c")) == ["c", "ct", "xt"]


# ---- deep trees -----------------------------------------------------------------------------------------
# The reference walk reads the tree through iter() alone: an element's "end" is due once the walk reaches a
# node outside it, or the end of the subtree.

def reference_walk(root):
    stack, out = [], []
    for node in root.iter():
        while stack and stack[-1] is not node.getparent():
            out.append(("end", stack.pop()))
        if node.tag is arbo.Comment:
            out.append(("comment", node))
        elif node.tag is arbo.PI:
            out.append(("pi", node))
        else:
            out.append(("start", node))
            stack.append(node)
    while stack:
        out.append(("end", stack.pop()))
    return out


def reference_texts(root, with_tail):
    texts = []
    for event, node in reference_walk(root):
        value = node.text if event == "start" else node.tail if with_tail and node is not root else None
        if value is not None:
            texts.append(value)
    return texts


def chain(depth, text=None, tail=None, extra=""):
    """An element chain `depth` elements deep; each has `text`, each inner one `tail`, each has `extra` first."""
    t = text or ""
    u = tail or ""
    xml = ("<a>" + t + extra) * depth + "</a>" + (u + "</a>") * (depth - 1)
    return arbo.XML(xml, arbo.XMLParser(huge_tree=True))


CHAINS = {
    "one element": lambda d: chain(1, "t"),
    "plain": lambda d: chain(d),
    "texts and tails": lambda d: chain(d, "t", "u"),
    "comments and PIs": lambda d: chain(d, "t", "u", "<!--c-->x<?p i?>y"),
}


@pytest.mark.parametrize("depth", [2, 60])
@pytest.mark.parametrize("shape", CHAINS, ids=list(CHAINS))
def test_chain_matches_the_reference_walk(shape, depth):
    root = CHAINS[shape](depth)
    expected = reference_walk(root)
    assert [(e, n) for e, n in arbo.iterwalk(root, events=("start", "end", "comment", "pi"))] == expected
    assert list(arbo.iterwalk(root)) == [(e, n) for e, n in expected if e == "end"]
    for with_tail in (True, False):
        assert list(root.itertext(with_tail=with_tail)) == reference_texts(root, with_tail)


def test_very_deep_chain_is_walked_in_linear_time():
    # 200 000 levels: about a second when each step costs the same, minutes when a step costs the depth
    depth = 200000
    root = chain(depth, "t", "u")
    elements = list(root.iter())
    walked = list(arbo.iterwalk(root, events=("start", "end")))
    assert walked == [("start", e) for e in elements] + [("end", e) for e in reversed(elements)]
    del walked
    assert list(root.itertext()) == ["t"] * depth + ["u"] * (depth - 1)
