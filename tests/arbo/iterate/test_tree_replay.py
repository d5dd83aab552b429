"""_tree_to_target: an existing tree fed to a parser target as a parser would."""
import pytest

import krux.arbo as arbo


class Recorder:
    """A target that records every call; close() returns what is given to the constructor."""

    def __init__(self, result=None):
        self.events = []
        self.result = result

    def start(self, tag, attrib):
        self.events.append(("start", tag, dict(attrib)))

    def end(self, tag):
        self.events.append(("end", tag))

    def data(self, data):
        self.events.append(("data", data))

    def start_ns(self, prefix, uri):
        self.events.append(("start_ns", prefix, uri))

    def comment(self, text):
        self.events.append(("comment", text))

    def pi(self, target, data):
        self.events.append(("pi", target, data))

    def close(self):
        self.events.append(("close",))
        return self.result

    def end_ns(self, prefix):  # never called
        self.events.append(("end_ns", prefix))

    def doctype(self, *args):  # never called
        self.events.append(("doctype",) + args)


DOCUMENT = '<!DOCTYPE r><?p d?><r xmlns="urn:d" a="1">t<x:c xmlns:x="urn:x">u</x:c>v<!--n-->w<?q?></r><!--after-->'


@pytest.mark.parametrize("make, expected", [
    pytest.param(lambda: arbo.fromstring(DOCUMENT).getroottree(), [
        ("pi", "p", "d"),
        ("start_ns", "", "urn:d"),
        ("start", "{urn:d}r", {"a": "1"}), ("data", "t"),
        ("start_ns", "x", "urn:x"),
        ("start", "{urn:x}c", {}), ("data", "u"), ("end", "{urn:x}c"), ("data", "v"),
        ("comment", "n"), ("data", "w"), ("pi", "q", ""),
        ("end", "{urn:d}r"),
        ("comment", "after"),
        ("close",),
    ], id="tree-with-neighbours"),
    pytest.param(lambda: arbo.fromstring(DOCUMENT), [
        ("start_ns", "", "urn:d"),
        ("start", "{urn:d}r", {"a": "1"}), ("data", "t"),
        ("start_ns", "x", "urn:x"),
        ("start", "{urn:x}c", {}), ("data", "u"), ("end", "{urn:x}c"), ("data", "v"),
        ("comment", "n"), ("data", "w"), ("pi", "q", ""),
        ("end", "{urn:d}r"),
        ("close",),
    ], id="root-element-only"),
    pytest.param(lambda: arbo.fromstring("<a><b>x</b>tail<c/></a>")[0], [
        ("start", "b", {}), ("data", "x"), ("end", "b"), ("data", "tail"), ("close",),
    ], id="start-element-with-tail"),
    pytest.param(lambda: arbo.fromstring("<a><b></b><c>  </c></a>"), [
        ("start", "a", {}), ("start", "b", {}), ("end", "b"), ("start", "c", {}), ("data", "  "), ("end", "c"),
        ("end", "a"), ("close",),
    ], id="no-empty-data"),
])
def test_events(make, expected):
    recorder = Recorder()
    arbo._tree_to_target(make(), recorder)
    assert recorder.events == expected


def test_attrib_is_the_live_mapping():
    seen = []

    class Target(Recorder):
        def start(self, tag, attrib):
            seen.append(attrib)

    root = arbo.fromstring('<r a="1"/>')
    arbo._tree_to_target(root, Target())
    assert type(seen[0]).__name__ == "_Attrib"
    root.set("b", "2")
    assert dict(seen[0]) == {"a": "1", "b": "2"}


def test_close_result_is_returned():
    marker = object()
    assert arbo._tree_to_target(arbo.Element("a"), Recorder(marker)) is marker
    assert arbo._tree_to_target(arbo.Element("a"), Recorder()) is None


def test_missing_start_ns_only_matters_for_namespaces():
    class NoNs:
        def start(self, tag, attrib):
            pass

        def end(self, tag):
            pass

        def data(self, data):
            pass

        def close(self):
            return "closed"

    assert arbo._tree_to_target(arbo.fromstring("<a><b/></a>"), NoNs()) == "closed"
    with pytest.raises(AttributeError):
        arbo._tree_to_target(arbo.fromstring('<a xmlns="u"/>'), NoNs())


def test_close_is_always_needed():
    class NoClose:
        def start(self, tag, attrib):
            pass

        def end(self, tag):
            pass

    with pytest.raises(AttributeError):
        arbo._tree_to_target(arbo.Element("a"), NoClose())


def test_entity_reference_is_replayed_like_an_element():
    root = arbo.Element("r")
    entity = arbo.Entity("ent")
    entity.tail = "after"
    root.append(entity)
    recorder = Recorder()
    arbo._tree_to_target(root, recorder)
    assert recorder.events[1][0] == "start"
    assert recorder.events[2:] == [("data", "&ent;"), ("end", recorder.events[1][1]), ("data", "after"),
                                   ("end", "r"), ("close",)]


def test_target_exception_stops_the_replay():
    class Failing(Recorder):
        def end(self, tag):
            raise KeyError(tag)

    recorder = Failing()
    with pytest.raises(KeyError):
        arbo._tree_to_target(arbo.fromstring("<a><b/><c/></a>"), recorder)
    assert recorder.events == [("start", "a", {}), ("start", "b", {})]


def test_target_that_edits_the_tree_meanwhile():
    root = arbo.fromstring("<a><b/><c/><d/></a>")

    class Editing(Recorder):
        def start(self, tag, attrib):
            super().start(tag, attrib)
            if tag == "b":
                root.remove(root[1])

    recorder = Editing()
    arbo._tree_to_target(root, recorder)
    assert recorder.events[-1] == ("close",)


def test_bad_input():
    with pytest.raises(TypeError):
        arbo._tree_to_target(b"<a/>", Recorder())
    with pytest.raises(TypeError):
        arbo._tree_to_target(arbo.Element("a"))


def test_deep_tree():
    root = current = arbo.Element("e")
    for _ in range(100_000):
        current = arbo.SubElement(current, "e")

    class Counting:
        starts = ends = 0

        def start(self, tag, attrib):
            Counting.starts += 1

        def end(self, tag):
            Counting.ends += 1

        def close(self):
            return (Counting.starts, Counting.ends)

    assert arbo._tree_to_target(root, Counting()) == (100_001, 100_001)


@pytest.mark.parametrize("xml, path, declared", [
    pytest.param('<r xmlns:p="urn:p" xmlns="urn:d"><p:a/></r>', "{urn:p}a", [], id="prefix-and-default-above"),
    pytest.param('<r xmlns:p="urn:1"><s xmlns:p="urn:2" xmlns:q="urn:q"><a/></s></r>', "s/a", [],
                 id="declared-on-several-ancestors"),
    pytest.param('<r xmlns:p="urn:1"><p:a xmlns:p="urn:2"/></r>', "{urn:2}a",
                 [("p", "urn:2")], id="redeclared-on-the-element"),
    pytest.param('<r xmlns="urn:d"><a xmlns=""/></r>', "a", [("", "")], id="default-undeclared-on-the-element"),
])
def test_subelement_replay_reports_only_the_namespaces_declared_in_it(xml, path, declared):
    # the namespaces in scope from above are the canonical writers' concern, not the target's
    element = arbo.fromstring(xml).find(path)
    recorder = Recorder()
    arbo._tree_to_target(element, recorder)
    start = recorder.events.index(("start", element.tag, {}))
    assert recorder.events[:start] == [("start_ns",) + pair for pair in declared]
    assert [e for e in recorder.events[start + 1:] if e[0] == "start_ns"] == []


def test_subelement_replay_into_a_target_without_start_ns():
    element = arbo.fromstring('<r xmlns:p="urn:p"><a><b/></a></r>')[0]
    assert arbo.tostring(arbo._tree_to_target(element, arbo.TreeBuilder())) == b"<a><b/></a>"


def test_root_replay_reports_only_its_own_namespaces():
    recorder = Recorder()
    arbo._tree_to_target(arbo.fromstring('<r xmlns:p="urn:p"><p:a/></r>').getroottree(), recorder)
    assert [e for e in recorder.events if e[0] == "start_ns"] == [("start_ns", "p", "urn:p")]
