"""Walks that make proxies, or run Python code between their steps, while that code moves a node of the walk: a
class lookup, or an element class's _init(). A walk that returns a list in one call gives the nodes as it took
them, or as they are after the move; a lazy walk goes on from where it stands, within the part of the tree it
walks; and every proxy it made is in its node's document. Another thread's edit asked for from a class lookup
is refused at once, naming the lookup (whose Python code pauses the walk's read), and the walk gives the tree
as it was.

What is not in the table: XPath results of the document being evaluated (that document is read until the
results are made, so a lookup's edit of it raises and another thread's waits), attribute walks (no proxies, and
their iterators keep copies of the names), rovevarir's __dict__ and object paths (each step re-reads the place
of the proxy just made), and the serialiser's callbacks, which run once the walk is over (see
test_serialiser_callbacks_run_after_the_walk)."""
import gc
import itertools
import random
import xml.sax.handler

import pytest

from conftest import JOIN_SECONDS, needs_wait_probe, start_daemon
from krux import arbo, sax

TREE = "<r><c0>0</c0><c1>1</c1><c2>2</c2><c3>3</c3></r>"
COMMENTS = "<r><c0/><c1/><!--c2--><c3/></r>"
SAME_TAGS = "<r><c n='0'/><c n='1'/><c n='2'/><c n='3'/></r>"
OTHER = "<o><x1>x</x1><x2>x</x2></o>"


def label(node):
    """c0 for <c0/>, c2 for <c n='2'/>, !c2 for <!--c2-->; other items as they are."""
    if isinstance(node, (str, tuple)):
        return node
    if node.tag is arbo.Comment:
        return "!" + node.text
    return node.tag + (node.get("n") or "")


def child(root, index):
    """The index-th child of root, whatever root's class makes of root[index]."""
    return next(itertools.islice(arbo.ElementChildIterator(root), index, None))


def moves_it(root, other):
    other.insert(0, child(root, 2))


def moves_the_next(root, other):
    other.insert(0, child(root, 3))


def moves_one_passed(root, other):
    child(root, 2).addnext(child(root, 0))


def moves_the_first_to_the_end(root, other):
    root.append(child(root, 0))


def moves_the_current_away(root, other):
    # the element a forward walk stands on while c2's proxy is made
    other.append(child(root, 1))


def moves_the_current_to_the_end(root, other):
    root.append(child(root, 1))


def moves_the_last_to_the_end(root, other):
    # the element a reversed walk stands on while c2's proxy is made, behind what it gave
    root.append(child(root, 3))


# ---- the walks: walk(root, other) -> its result ----------------------------------------------------------

def text_parents(root, other):
    # the parents of smart strings in a document the evaluation does not read (an extension function gave
    # it), made after the evaluation
    texts = arbo.XML("<q/>").xpath("f()/*/text()", extensions={(None, "f"): lambda context: [root]})
    return [text.getparent() for text in texts]


class SaxEvents(xml.sax.handler.ContentHandler):
    def __init__(self):
        super().__init__()
        self.events = []

    def startElementNS(self, name, qname, attributes):
        self.events.append(name[1])


def saxified(root, other):
    handler = SaxEvents()
    sax.saxify(root, handler)
    return handler.events


def annotated(root, other):
    from krux import rovevarir
    rovevarir.annotate(root)
    return [label(e) for top in (root, other) for e in top.iter()
            if e.get("{urn:krux:rovevarir:pytype}pytype") is not None]


def objectified():
    from krux import rovevarir
    return rovevarir.ObjectifiedElement


WALKS = [
    ("getchildren", TREE, lambda r, o: r.getchildren(), moves_it, None),
    ("full-slice", TREE, lambda r, o: r[:], moves_it, None),
    ("slice", TREE, lambda r, o: r[1:], moves_it, None),
    ("reversed-slice", TREE, lambda r, o: r[::-1], moves_it, None),
    ("getchildren-one-passed", TREE, lambda r, o: r.getchildren(), moves_one_passed, None),
    ("iteration", TREE, lambda r, o: list(r), moves_it, None),
    ("iterchildren-reversed", TREE, lambda r, o: list(r.iterchildren(reversed=True)), moves_it, None),
    ("itersiblings", TREE, lambda r, o: list(r[0].itersiblings()), moves_it, None),
    ("iter", TREE, lambda r, o: list(r.iter()), moves_it, None),
    ("iterdescendants-tags", TREE, lambda r, o: list(r.iterdescendants("c1", "c2", "c3")), moves_it, None),
    ("findall", TREE, lambda r, o: r.findall(".//*"), moves_it, None),
    ("iterfind", TREE, lambda r, o: list(r.iterfind("*")), moves_it, None),
    ("find", TREE, lambda r, o: [r.find("*[.='3']")], moves_it, None),
    ("xpath-text-parents", TREE, text_parents, moves_the_next, None),
    ("iterwalk", TREE, lambda r, o: [e for event, e in arbo.iterwalk(r, events=("start",))], moves_it, None),
    ("iterwalk-comments", COMMENTS, lambda r, o: [e for event, e in arbo.iterwalk(r, events=("start", "comment"))],
     moves_it, None),
    ("itertext", TREE, lambda r, o: list(r.itertext()), moves_it, None),
    ("saxify", TREE, saxified, moves_it, None),
    ("rovevarir-getchildren", TREE, lambda r, o: r.getchildren(), moves_one_passed, objectified),
    ("rovevarir-same-tag-siblings", SAME_TAGS, lambda r, o: list(r.c), moves_it, objectified),
    ("rovevarir-annotate", TREE, annotated, moves_it, objectified),
]

# lazy walks whose making of c2's proxy moves an element given before, or the one the walk stands on: the walk
# goes on where it was going, gives no element twice and passes over none that stayed
LAZY_WALKS = [
    ("iteration", lambda r, o: list(r)),
    ("following-siblings", lambda r, o: list(r[0].itersiblings())),
    ("iter", lambda r, o: list(r.iter())),
    ("iterdescendants-tags", lambda r, o: list(r.iterdescendants("c0", "c1", "c2", "c3"))),
    ("findall", lambda r, o: r.findall("*")),
    ("findall-descendants", lambda r, o: r.findall(".//*")),
    ("iterfind", lambda r, o: list(r.iterfind("*"))),
    ("iterwalk", lambda r, o: [e for event, e in arbo.iterwalk(r, events=("start",))]),
    ("element-iterator", lambda r, o: list(arbo.ElementChildIterator(r))),
]
for move in (moves_the_first_to_the_end, moves_the_current_away, moves_the_current_to_the_end):
    # (a sibling walk keeps to the siblings of the element it stands on, wherever that is now; the annotation
    # walk's answer lists what it annotated in both documents, which a walk after the move cannot tell)
    WALKS += [("%s-%s" % (name, move.__name__), TREE, walk, move, None) for name, walk in LAZY_WALKS
              if not (move is moves_the_current_away and name == "following-siblings")]
    if move is not moves_the_current_away:
        WALKS.append(("rovevarir-annotate-%s" % move.__name__, TREE, annotated, move, objectified))
WALKS.append(("iterchildren-reversed-moves_the_last_to_the_end", TREE,
              lambda r, o: list(r.iterchildren(reversed=True)), moves_the_last_to_the_end, None))

WAYS = [
    pytest.param("lookup", id="lookup"),
    pytest.param("init", id="init"),
    # a lookup that runs no Python code of its own: only the class's _init() makes the making run some
    pytest.param("namespace-init", id="namespace-init"),
    pytest.param("thread", id="thread", marks=needs_wait_probe),
]


def parsed(source, way, move, base):
    """(root, state): source parsed with elements of base's class (the built-in ones for None) by a parser that
    runs move(root, state["other"]) the first time the node labelled c2 gets its proxy: from a class lookup,
    from _init(), or (way "thread") in another thread that a class lookup waits for (refused, state["error"])."""
    state = {"other": arbo.XML(OTHER), "seen": {}}
    cls = base() if base else None
    target = "!c2" if source is COMMENTS else "c2"  # the node whose proxy's making moves a node

    def due(key):
        return "root" in state and "done" not in state and key == target

    def fire():
        state["done"] = True
        move(state["root"], state["other"])

    if way == "lookup":
        class Lookup(arbo.CustomElementClassLookup):
            def lookup(self, kind, document, namespace, name):
                # nodes of one name are told apart by the order they are asked for in
                seen = state["seen"][name] = state["seen"].get(name, -1) + 1
                key = "!c2" if kind == "comment" else name if name == target else "%s%d" % (name, seen)
                if due(key):
                    fire()
                return cls
        lookup = Lookup()
    elif way in ("init", "namespace-init"):
        class Element((cls or arbo.ElementBase)):
            def _init(self):
                if due(label(self)):
                    fire()

        class Comment(arbo.CommentBase):
            def _init(self):
                if due(label(self)):
                    fire()
        lookup = arbo.ElementDefaultClassLookup(element=Element, comment=Comment)
        if way == "namespace-init":
            lookup = arbo.ElementNamespaceClassLookup(lookup)
            lookup.get_namespace(None)[None] = Element
    else:
        def queue_move(root, other):
            try:
                move(root, other)
            except BaseException as exc:  # re-raised by the test
                state["error"] = exc

        class Lookup(arbo.PythonElementClassLookup):
            def lookup(self, document, element):
                if due(label(element)):
                    state["done"] = True
                    state["thread"] = start_daemon(queue_move, state["root"], state["other"])
                    state["thread"].join(JOIN_SECONDS)  # its edit ends while the lookup runs
                return cls
        lookup = Lookup()
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(lookup)
    state["root"] = arbo.XML(source, parser)
    return state["root"], state


def expected(source, walk, move, base):
    """The walk's answers on the tree before the move and after it."""
    parser = arbo.XMLParser()
    if base:
        class Lookup(arbo.CustomElementClassLookup):
            def lookup(self, kind, document, namespace, name):
                return base()
        parser.set_element_class_lookup(Lookup())
    answers = []
    for moved in (False, True):
        root, other = arbo.XML(source, parser), arbo.XML(OTHER)
        if moved:
            move(root, other)
        answers.append([label(item) for item in walk(root, other)])
    return answers


def top_of(element):
    while element.getparent() is not None:
        element = element.getparent()
    return element


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("name, source, walk, move, base", [pytest.param(*walk, id=walk[0]) for walk in WALKS])
def test_a_walk_whose_node_is_moved_meanwhile(name, source, walk, move, base, way):
    if base:
        pytest.importorskip("krux.rovevarir")
    before, after = expected(source, walk, move, base)
    root, state = parsed(source, way, move, base)
    result = walk(root, state["other"])
    if "thread" in state:
        state["thread"].join(JOIN_SECONDS)
        assert not state["thread"].is_alive()
        # refused without waiting for the lookup: nothing moved
        refusal = state.pop("error", None)
        assert isinstance(refusal, RuntimeError), refusal
        assert str(refusal) == "cannot change document <r> while an element class lookup runs in another thread"
        after = before
    assert "error" not in state, state.get("error")
    assert state.get("done"), "the node was never moved"
    labels = [label(item) for item in result]
    assert labels in (before, after)
    elements = [item for item in result if isinstance(item, arbo._Element)]
    # every proxy is in its node's document: the document's root is the top its node climbs to
    assert [label(e.getroottree().getroot()) for e in elements] == [label(top_of(e)) for e in elements]
    # a proxy left with the wrong document would read its node after that document went
    del state["other"]
    gc.collect()
    assert [label(item) for item in result] == labels
    assert [label(top_of(e)) for e in elements] == [label(e.getroottree().getroot()) for e in elements]


# ---- the serialiser's callbacks --------------------------------------------------------------------------

def test_serialiser_callbacks_run_after_the_walk():
    # output to a file object is handed over once it is complete: what its write() does to the tree comes after
    # the walk (so another thread's edit queued from there meets no walk either)
    root, other = arbo.XML("<r>" + "<c>%s</c>" % ("x" * 5000) * 4 + "</r>"), arbo.XML(OTHER)
    expected = arbo.tostring(root)
    parts = []

    class Output:
        def write(self, data):
            if not parts:
                moves_it(root, other)
            parts.append(data)
    arbo.ElementTree(root).write(Output())
    assert b"".join(parts) == expected
    assert [label(e) for e in other] == ["c", "x1", "x2"]


# ---- a proxy whose _init() raises, and whose finaliser then edits ----------------------------------------

WITH_IDS = ("<!DOCTYPE r [<!ATTLIST c2 id ID #IMPLIED>]>"
            "<r><c0>0</c0><c1>1</c1><c2 id='i2'>2</c2><c3>3</c3></r>")

RAISING_INIT_WALKS = [
    ("getchildren", lambda r, p: r.getchildren()),
    ("slice", lambda r, p: r[1:]),
    ("reversed-slice", lambda r, p: r[::-1]),
    ("iteration", lambda r, p: list(r)),
    ("iterchildren-reversed", lambda r, p: list(r.iterchildren(reversed=True))),
    ("itersiblings", lambda r, p: list(child(r, 0).itersiblings())),
    ("iter", lambda r, p: list(r.iter())),
    ("iterwalk", lambda r, p: [e for event, e in arbo.iterwalk(r, events=("start",))]),
    ("findall", lambda r, p: r.findall("*")),
    ("iterfind", lambda r, p: list(r.iterfind(".//*"))),
    ("xmlid", lambda r, p: arbo.XMLID(WITH_IDS, p)[1]),
    ("id-mapping-values", lambda r, p: list(arbo.XMLDTDID(WITH_IDS, p)[1].values())),
]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("edit", ["cut-out", "moved-away"])
@pytest.mark.parametrize("name, walk", [pytest.param(*w, id=w[0]) for w in RAISING_INIT_WALKS])
def test_a_walk_whose_proxy_fails_and_whose_finaliser_edits(name, walk, edit):
    # the instance whose _init() raised goes while the walk still stands on its node: its finaliser reaches the
    # node (as the stand-in that holds it meanwhile) and cuts it out, or moves it to another document
    state = {"other": arbo.XML(OTHER)}

    class Element(arbo.ElementBase):
        def _init(self):
            if self.tag == "r":
                state["root"] = self  # the tree the walk is over (the ID mapping parses its own)
            elif state.get("armed") and self.tag == "c2":
                state["armed"] = False
                state["failed"] = True
                del self  # the traceback keeps no reference: the instance goes before the walk goes on
                raise ValueError("init fails")

        def __del__(self):
            if state.pop("failed", False):
                node = state["root"][2]
                if edit == "cut-out":
                    state["root"].remove(node)
                else:
                    state["other"].append(node)
                del node

    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Element))
    root = arbo.XML(WITH_IDS, parser)
    state["armed"] = True
    try:
        walk(root, parser)
    except ValueError:
        pass  # (the ID mapping's item list reports it as unraisable and leaves the element out)
    gc.collect()
    assert not state["armed"] and "failed" not in state
    assert [label(e) for e in state["root"]] == ["c0", "c1", "c3"]
    assert [label(e) for e in state["other"]] == (["x1", "x2"] if edit == "cut-out" else ["x1", "x2", "c2"])


# ---- a proxy whose _init() inserts an element before itself ----------------------------------------------

INSERTING_WALKS = [
    ("iterchildren", lambda r: list(r.iterchildren()), ["c0", "c1", "c2"]),
    ("iteration", lambda r: list(r), ["c0", "c1", "c2"]),
    ("following-siblings", lambda r: list(r[0].itersiblings()), ["c1", "c2"]),
    ("iter", lambda r: list(r.iter()), ["r", "c0", "c1", "c2"]),
    ("iterwalk", lambda r: [e for event, e in arbo.iterwalk(r, events=("start",))], ["r", "c0", "c1", "c2"]),
    ("iterfind", lambda r: list(r.iterfind("*")), ["c0", "c1", "c2"]),
    ("findall", lambda r: r.findall("*"), ["c0", "c1", "c2"]),
    ("getchildren", lambda r: r.getchildren(), ["c0", "c1", "c2"]),
]


@pytest.mark.parametrize("name, walk, answer", [pytest.param(*w, id=w[0]) for w in INSERTING_WALKS])
def test_a_walk_whose_proxies_insert_before_themselves(name, walk, answer):
    # each new proxy of c1 or of an inserted x inserts another x just before itself: the walk does not follow
    # them back (it took its next step before the making), so it ends (the bound only stops a walk that would not)
    state = {"armed": False, "inserted": 0}
    plain = arbo.XMLParser()

    class Element(arbo.ElementBase):
        def _init(self):
            if state["armed"] and self.tag in ("c1", "x") and state["inserted"] < 1000:
                state["inserted"] += 1
                self.addprevious(arbo.XML("<x/>", plain))

    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Element))
    root = arbo.XML("<r><c0/><c1/><c2/></r>", parser)
    state["armed"] = True
    assert [label(e) for e in walk(root)] == answer
    assert state["inserted"] < 1000


@pytest.mark.parametrize("walk", ["iter", "iterdescendants", "iterchildren", "list", "findall", "iterfind"])
def test_a_walk_under_a_class_lookup_gives_no_element_twice_when_its_loop_moves_one_ahead(walk):
    # the class runs no Python code of its own, so no making starts the walk's record; the loop's code may still
    # move an element given already ahead of the walk: it is not given again
    class Quiet(arbo.ElementBase):
        pass
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Quiet))
    root = arbo.fromstring("<r><a/><b/><c/></r>", parser)
    walks = {"iter": lambda: root.iter(), "iterdescendants": lambda: root.iterdescendants(),
             "iterchildren": lambda: root.iterchildren(), "list": lambda: iter(root),
             "findall": lambda: iter(root.iterfind("*")), "iterfind": lambda: root.iterfind(".//*")}
    seen = []
    for element in walks[walk]():
        seen.append(element.tag)
        if element.tag == "b":
            root.append(root[0])  # a, given before b, now after c
    assert seen == [tag for tag in ["r", "a", "b", "c"] if walk == "iter" or tag != "r"]


@pytest.mark.parametrize("walk", ["iter", "iterchildren", "iterwalk"])
def test_a_walk_record_shows_the_collector_the_proxies_it_holds(walk):
    # the record holds the proxy of every element the walk gave; one that holds the walk makes a cycle through
    # the record, which the collector must see to free it
    freed = []

    class Holder(arbo.ElementBase):
        def __del__(self):
            freed.append(self.tag)
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Holder))
    root = arbo.fromstring("<r><a/><b/></r>", parser)
    walks = {"iter": lambda: root.iter(), "iterchildren": lambda: root.iterchildren(),
             "iterwalk": lambda: arbo.iterwalk(root, events=("start",))}
    it = walks[walk]()
    given = [item[1] if isinstance(item, tuple) else item for item in itertools.islice(it, 3)]
    a = given[-2] if walk != "iterchildren" else given[0]
    assert a.tag == "a"
    a.walk = it
    del it, given, a  # the walk's record still holds a
    gc.collect()
    assert "a" in freed


# ---- a making that moves its own element, or takes away the element the walk stands on ------------------

def moving_parser(base, tags, edit, other=None, lookup="custom"):
    """A parser whose elements of the given tags move themselves, each once, with edit(element, other) when first
    made after arm() is called; (parser, arm, moved), moved() true once every one of them moved. lookup: "custom"
    (a CustomElementClassLookup, which runs Python code for each lookup) or "default" (ElementDefaultClassLookup)."""
    state = {"armed": False, "due": list(tags)}

    class Element(base):
        def _init(self):
            if state["armed"] and self.tag in state["due"]:
                state["due"].remove(self.tag)
                edit(self, other)

    class Lookup(arbo.CustomElementClassLookup):
        def lookup(self, kind, document, namespace, name):
            return Element if kind == "element" else None

    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Lookup() if lookup == "custom" else arbo.ElementDefaultClassLookup(element=Element))
    return parser, lambda: state.update(armed=True), lambda: not state["due"]


def moves_itself_to_the_end(element, other):
    element.getparent().append(element)


def moves_itself_to_the_front(element, other):
    element.getparent().insert(0, element)


def moves_itself_away(element, other):
    other.append(element)


OWN_MOVES = [
    # (edit, what the walks over <r><a/><b/><c/><d/></r> give when b's making runs it)
    pytest.param(moves_itself_to_the_end, ["a", "b", "c", "d"], id="to-the-end"),
    pytest.param(moves_itself_to_the_front, ["a", "b", "c", "d"], id="to-the-front"),
    pytest.param(moves_itself_away, ["a", "c", "d"], id="away"),
]

OWN_MOVE_WALKS = [
    pytest.param(lambda r: list(r.iterchildren()), False, id="iterchildren"),
    pytest.param(lambda r: list(r), False, id="iteration"),
    pytest.param(lambda r: list(r.iter()), True, id="iter"),
    pytest.param(lambda r: list(r.iterdescendants()), False, id="iterdescendants"),
    pytest.param(lambda r: r.findall("*"), False, id="findall"),
    pytest.param(lambda r: list(r.iterfind("*")), False, id="iterfind"),
    pytest.param(lambda r: [e for event, e in arbo.iterwalk(r, events=("start",))], True, id="iterwalk"),
    pytest.param(lambda r: saxified(r, None), True, id="saxify"),
]


@pytest.mark.parametrize("edit, answer", OWN_MOVES)
@pytest.mark.parametrize("walk, with_root", OWN_MOVE_WALKS)
def test_a_walk_whose_making_moves_its_own_element(walk, with_root, edit, answer):
    # the walk gives the element whose making moved it, and goes on after the place it had: every element that
    # stays in the walked part is given once
    parser, arm, moved = moving_parser(arbo.ElementBase, ["b"], edit, arbo.XML("<o/>"), lookup="default")
    root = arbo.XML("<r><a/><b/><c/><d/></r>", parser)
    arm()
    assert [label(e) for e in walk(root)] == (["r"] if with_root else []) + answer
    assert moved()


def takes_it_away(element, other):
    element.getparent().remove(element)


def moves_it_away(element, other):
    other.append(element)


@pytest.mark.parametrize("edit", [takes_it_away, moves_it_away], ids=["removed", "moved-away"])
@pytest.mark.parametrize("preceding, start, stood_on, answer", [
    pytest.param(False, 0, "c1", ["c1", "c2", "c3", "c4"], id="following"),
    pytest.param(True, 4, "c3", ["c3", "c2", "c1", "c0"], id="preceding"),
])
def test_a_sibling_walk_whose_making_takes_away_the_element_it_stands_on(preceding, start, stood_on, answer, edit):
    # c2's making takes away the element the walk stands on: the walk goes on among the siblings it had
    state = {"armed": False, "other": arbo.XML("<o/>")}

    class Element(arbo.ElementBase):
        def _init(self):
            if state["armed"] and self.tag == "c2":
                state["armed"] = False
                stood = self.getprevious() if not preceding else self.getnext()
                assert stood.tag == stood_on
                edit(stood, state["other"])

    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Element))
    root = arbo.XML("<r><c0/><c1/><c2/><c3/><c4/></r>", parser)
    first = root[start]
    state["armed"] = True
    assert [label(e) for e in first.itersiblings(preceding=preceding)] == answer
    assert not state["armed"]


@pytest.mark.parametrize("walk", ["iter", "iterdescendants", "iterwalk"])
def test_a_walk_under_a_class_lookup_gives_no_descendant_twice_when_its_loop_moves_their_parent_ahead(walk):
    # the class runs no Python code: nothing is recorded until the loop's first edit, which records what the walk
    # took, also the elements that have no proxy any more (x, below the element a moved)
    class Quiet(arbo.ElementBase):
        pass
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Quiet))
    root = arbo.fromstring("<r><a><x/><y/></a><b/><c/></r>", parser)
    walks = {"iter": lambda: root.iter(), "iterdescendants": lambda: root.iterdescendants(),
             "iterwalk": lambda: (e for event, e in arbo.iterwalk(root, events=("start",)))}
    seen = []
    for element in walks[walk]():
        seen.append(element.tag)
        if element.tag == "b":
            root.append(root[0])  # a, x and y, given before b, now after c
    assert seen == [tag for tag in ["r", "a", "x", "y", "b", "c"] if walk != "iterdescendants" or tag != "r"]
    # the elements the walk held without a proxy get their own class's
    assert [type(e) for e in root.iter()] == [Quiet] * 6


@pytest.mark.parametrize("walk", ["iter", "iterchildren", "itersiblings", "iterwalk"])
def test_a_walk_under_a_class_lookup_gives_no_element_twice_when_another_thread_moves_one_ahead(walk):
    # another thread's edit between two steps tells the walk, which records what it took before the edit
    class Quiet(arbo.ElementBase):
        pass
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Quiet))
    root = arbo.fromstring("<r><a/><b/><c/></r>", parser)
    walks = {"iter": lambda: root.iter(), "iterchildren": lambda: root.iterchildren(),
             "itersiblings": lambda: root[0].itersiblings(),
             "iterwalk": lambda: (e for event, e in arbo.iterwalk(root, events=("start",)))}

    def move():
        # one given before (for the sibling walk from a, b itself), now after c
        root.append(root[0] if walk != "itersiblings" else root[1])

    seen = []
    for element in walks[walk]():
        seen.append(element.tag)
        if element.tag == "b":
            thread = start_daemon(move)
            thread.join(JOIN_SECONDS)
            assert not thread.is_alive()
    expected = {"iter": ["r", "a", "b", "c"], "iterchildren": ["a", "b", "c"], "itersiblings": ["b", "c"],
                "iterwalk": ["r", "a", "b", "c"]}
    assert seen == expected[walk]


# ---- a depth-first walk whose making moves its own element, with the element's subtree -------------------

def moves_itself_to_the_end_of_the_tree(element, other):
    top_of(element).append(element)


def moves_itself_to_the_front_of_the_tree(element, other):
    top_of(element).insert(0, element)


def moves_itself_into_the_next(element, other):
    element.getparent().getnext().append(element)


DEEP = "<r><a><b><x/><y/></b></a><c/></r>"
DEEP_LAST = "<r><a><b><x/><y/></b></a></r>"

DEEP_OWN_MOVES = [
    # (source, edit b's making runs, what a depth-first walk gives: b's subtree comes with b, once)
    pytest.param(DEEP, moves_itself_to_the_end_of_the_tree, ["r", "a", "b", "x", "y", "c"], id="to-the-end"),
    pytest.param(DEEP_LAST, moves_itself_to_the_end_of_the_tree, ["r", "a", "b", "x", "y"], id="to-the-end-from-last"),
    pytest.param(DEEP, moves_itself_to_the_front_of_the_tree, ["r", "a", "b", "x", "y", "c"], id="to-the-front"),
    pytest.param(DEEP_LAST, moves_itself_to_the_front_of_the_tree, ["r", "a", "b", "x", "y"],
                 id="to-the-front-from-last"),
    pytest.param(DEEP, moves_itself_into_the_next, ["r", "a", "b", "x", "y", "c"], id="into-the-next"),
    pytest.param(DEEP, moves_itself_away, ["r", "a", "c"], id="away"),
]

DEEP_WALKS = [
    pytest.param(lambda r: list(r.iter()), True, id="iter"),
    pytest.param(lambda r: list(r.iter("r", "a", "b", "c", "x", "y")), True, id="iter-tags"),
    pytest.param(lambda r: list(r.iterdescendants()), False, id="iterdescendants"),
    pytest.param(lambda r: list(r.iterfind(".//*")), False, id="iterfind"),
    pytest.param(lambda r: r.findall(".//*"), False, id="findall"),
    pytest.param(lambda r: list(arbo.ElementDepthFirstIterator(r)), True, id="depth-first-iterator"),
    pytest.param(lambda r: [e for event, e in arbo.iterwalk(r, events=("start",))], True, id="iterwalk"),
]


@pytest.mark.parametrize("source, edit, answer", DEEP_OWN_MOVES)
@pytest.mark.parametrize("walk, with_root", DEEP_WALKS)
def test_a_depth_first_walk_whose_making_moves_its_own_element_gives_its_subtree(walk, with_root, source, edit,
                                                                                answer):
    # every element that stays in the walked tree is given once: the moved element's descendants too, wherever
    # it went, and the walk then goes on after the place it had
    parser, arm, moved = moving_parser(arbo.ElementBase, ["b"], edit, arbo.XML("<o/>"), lookup="default")
    root = arbo.XML(source, parser)
    arm()
    assert [label(e) for e in walk(root)] == answer[0 if with_root else 1:]
    assert moved()


def test_iterwalk_events_of_an_element_its_making_moved():
    # the moved element's events come where it was given, its end before its old parent's
    parser, arm, moved = moving_parser(arbo.ElementBase, ["b"], moves_itself_to_the_front_of_the_tree,
                                       lookup="default")
    root = arbo.XML(DEEP, parser)
    arm()
    events = [(event, e.tag) for event, e in arbo.iterwalk(root, events=("start", "end"))]
    assert events == [("start", "r"), ("start", "a"), ("start", "b"), ("start", "x"), ("end", "x"), ("start", "y"),
                      ("end", "y"), ("end", "b"), ("end", "a"), ("start", "c"), ("end", "c"), ("end", "r")]


# ---- the walks of saxify, rovevarir's dump and the HTML diff tokenizer, whose makings move their elements ----

def saxify_events(root):
    """The start and end events saxify() sends for root, as ("start", tag) and ("end", tag)."""
    events = []

    class Handler(xml.sax.handler.ContentHandler):
        def startElementNS(self, name, qname, attributes):
            events.append(("start", name[1]))

        def endElementNS(self, name, qname):
            events.append(("end", name[1]))

    sax.saxify(root, Handler())
    return events


def dump_events(root):
    """The elements rovevarir.dump() shows, as ("start", tag) and ("end", tag) by their indentation."""
    from krux import rovevarir
    events, open_depths = [], []
    for line in rovevarir.dump(root).splitlines():
        depth = (len(line) - len(line.lstrip(" "))) // 4
        if line.lstrip(" ").startswith("* "):
            continue
        while open_depths and open_depths[-1][0] >= depth:
            events.append(("end", open_depths.pop()[1]))
        tag = line.strip().split(" = ")[0]
        events.append(("start", tag))
        open_depths.append((depth, tag))
    events.extend(("end", tag) for depth, tag in reversed(open_depths))
    return events


def token_events(root):
    """The start and end tags the HTML diff tokenizer makes of root, as ("start", tag) and ("end", tag)."""
    from krux.html import diff
    chunks = [c for c in diff.flatten_el(root, include_hrefs=True) if isinstance(c, str) and c.startswith("<")]
    return [("end", c[2:-1]) if c.startswith("</") else ("start", c[1:-1]) for c in chunks]


def nested(tags_below):
    """("start", tag) and ("end", tag) events of a nesting written as [tag, [children...]] pairs."""
    events = []
    for tag, below in tags_below:
        events.append(("start", tag))
        events.extend(nested(below))
        events.append(("end", tag))
    return events


# b, where it was met (inside a), with its subtree; then the walk goes on after the place b had
WITH_B = nested([("r", [("a", [("b", [("x", []), ("y", [])])]), ("c", [])])])
WITH_B_LAST = nested([("r", [("a", [("b", [("x", []), ("y", [])])])])])

NESTED_WALK_MOVES = [
    # (source, edit b's making runs, the events: every element that stays in the walked tree, once)
    pytest.param(DEEP, moves_itself_to_the_front_of_the_tree, WITH_B, id="to-the-front"),
    pytest.param(DEEP_LAST, moves_itself_to_the_front_of_the_tree, WITH_B_LAST, id="to-the-front-from-last"),
    pytest.param(DEEP, moves_itself_to_the_end_of_the_tree, WITH_B, id="to-the-end"),
    pytest.param(DEEP_LAST, moves_itself_to_the_end_of_the_tree, WITH_B_LAST, id="to-the-end-from-last"),
    pytest.param(DEEP, moves_itself_into_the_next, WITH_B, id="into-the-next"),
    pytest.param(DEEP, moves_itself_away, nested([("r", [("a", []), ("c", [])])]), id="to-another-document"),
]

NESTED_WALKS_OF_MODULES = [
    pytest.param(saxify_events, False, id="saxify"),
    pytest.param(dump_events, True, id="dump"),
    pytest.param(token_events, False, id="diff-tokenizer"),
]


@pytest.mark.parametrize("source, edit, answer", NESTED_WALK_MOVES)
@pytest.mark.parametrize("walk, objectified_elements", NESTED_WALKS_OF_MODULES)
def test_a_walk_of_a_sibling_module_whose_making_moves_its_own_element(walk, objectified_elements, source, edit,
                                                                       answer):
    # these walks nest as the tree does: the moved element comes where it was met, once, with its subtree
    if objectified_elements:
        base = pytest.importorskip("krux.rovevarir").ObjectifiedElement
    else:
        base = arbo.ElementBase
    parser, arm, moved = moving_parser(base, ["b"], edit, arbo.XML("<o/>"))
    root = arbo.XML(source, parser)
    arm()
    assert walk(root) == answer
    assert moved()


# ---- rovevarir's annotation walk whose making moves its own element ---------------------------------------

ANNOTATED_OWN_MOVES = [
    # (source, edit b's making runs, the elements annotated: every one that stays in the tree, once)
    pytest.param("<r><a>1</a><b>2</b><c>3</c><d>4</d></r>", moves_itself_to_the_end, ["a", "b", "c", "d"],
                 id="to-the-end"),
    pytest.param("<r><a>1</a><b>2</b><c>3</c><d>4</d></r>", moves_itself_to_the_front, ["a", "b", "c", "d"],
                 id="to-the-front"),
    pytest.param("<r><a>1</a><b>2</b><c>3</c><d>4</d></r>", moves_itself_away, ["a", "c", "d"], id="away"),
    pytest.param("<r><a><b><x>1</x><y>2</y></b></a><c>3</c></r>", moves_itself_to_the_end_of_the_tree,
                 ["c", "x", "y"], id="to-the-end-of-the-tree"),
    pytest.param("<r><a><b><x>1</x><y>2</y></b></a><c>3</c></r>", moves_itself_to_the_front_of_the_tree,
                 ["c", "x", "y"], id="to-the-front-of-the-tree"),
    pytest.param("<r><a><b><x>1</x><y>2</y></b></a><c>3</c></r>", moves_itself_into_the_next, ["c", "x", "y"],
                 id="into-the-next"),
]


@pytest.mark.parametrize("source, edit, answer", ANNOTATED_OWN_MOVES)
def test_the_annotation_walk_whose_making_moves_its_own_element(source, edit, answer):
    # the walk is told of the edit as the main module's walks are: it annotates the moved element and what it
    # brings along, and goes on after the place it had
    rovevarir = pytest.importorskip("krux.rovevarir")
    parser, arm, moved = moving_parser(rovevarir.ObjectifiedElement, ["b"], edit, arbo.XML("<o/>"))
    root = arbo.XML(source, parser)
    arm()
    rovevarir.annotate(root)
    assert moved()
    annotated = [e.tag for e in root.iter() if e.get("{urn:krux:rovevarir:pytype}pytype") is not None]
    assert sorted(annotated) == answer


# ---- makings that move their own elements again while the walk is inside what an earlier one moved ----------

NESTED_OWN_MOVES = [
    # (source, the elements whose makings move them, where to): every element is given once
    pytest.param("<e0><e1><e2/></e1><e3><e4><e5><e6/></e5></e4><e7/></e3></e0>", ["e4", "e6"],
                 moves_itself_to_the_end_of_the_tree, id="inside-to-the-end"),
    pytest.param("<e0><e1><e2><e3><e4><e5/></e4><e6/><e7/></e3></e2></e1></e0>", ["e1", "e4", "e5"],
                 moves_itself_to_the_front_of_the_tree, id="inside-to-the-front"),
    pytest.param("<e0><e6><e7/><e8/><e10/></e6></e0>", ["e7", "e8"], moves_itself_to_the_end_of_the_tree,
                 id="one-after-another"),
    pytest.param("<e0><e6><e7/><e8><e9/></e8><e10><e11/></e10></e6></e0>", ["e7", "e8", "e9"],
                 moves_itself_to_the_end_of_the_tree, id="one-after-another-and-inside"),
]


SOME_TAGS = ("e0", "e2", "e4", "e6", "e7", "e9", "e10")


def depth_first_walks(tags):
    """(walk(root), the tags it keeps to or None): the depth-first walks, each giving root first; one of them gives
    only the elements of tags."""
    return [
        pytest.param(lambda r: list(r.iter()), None, id="iter"),
        pytest.param(lambda r: list(r.iter(*tags)), tags, id="iter-tags"),
        pytest.param(lambda r: [r] + list(r.iterdescendants()), None, id="iterdescendants"),
        pytest.param(lambda r: [r] + list(r.iterfind(".//*")), None, id="iterfind"),
        pytest.param(lambda r: [r] + r.findall(".//*"), None, id="findall"),
        pytest.param(lambda r: [e for event, e in arbo.iterwalk(r, events=("start",))], None, id="iterwalk"),
    ]


NESTED_WALKS = depth_first_walks(SOME_TAGS)


@pytest.mark.parametrize("source, tags, edit", NESTED_OWN_MOVES)
@pytest.mark.parametrize("walk, kept", NESTED_WALKS)
def test_a_depth_first_walk_whose_makings_move_their_elements_inside_moved_ones(walk, kept, source, tags, edit):
    parser, arm, _ = moving_parser(arbo.ElementBase, tags, edit)
    root = arbo.XML(source, parser)
    arm()
    given = [label(e) for e in walk(root)]
    everything = [label(e) for e in root.iter(*kept or ())]
    assert sorted(given) == sorted(everything)


@pytest.mark.parametrize("source, tags, edit", NESTED_OWN_MOVES)
def test_the_annotation_walk_whose_makings_move_their_elements_inside_moved_ones(source, tags, edit):
    rovevarir = pytest.importorskip("krux.rovevarir")
    parser, arm, _ = moving_parser(rovevarir.ObjectifiedElement, tags, edit)
    root = arbo.XML(source, parser)
    arm()
    rovevarir.annotate(root, empty_pytype="str")
    assert [e.tag for e in root.iter() if e.get("{urn:krux:rovevarir:pytype}pytype") is None] == []


# ---- a making that moves an ancestor of the element being made ---------------------------------------------

ANCESTORS = "<r><p/><a><a1><x/><y/></a1><a2/></a><b/><c/></r>"
ANCESTORS_ORDER = ["r", "p", "a", "a1", "x", "y", "a2", "b", "c"]


def ancestor_of(element, levels):
    for _ in range(levels):
        element = element.getparent()
    return element


def to_the_end_of_the_tree(node):
    top_of(node).append(node)


def to_the_front_of_the_tree(node):
    top_of(node).insert(0, node)


def to_the_end_of_its_parent(node):
    node.getparent().append(node)


def into_a_later_subtree(node):
    top_of(node).find("c").append(node)


def into_an_earlier_subtree(node):
    top_of(node).find("p").append(node)


def out_of_the_tree(node):
    node.getparent().remove(node)


ANCESTOR_MOVES = [pytest.param(edit, id=edit.__name__.replace("_", "-")) for edit in (
    to_the_end_of_the_tree, to_the_front_of_the_tree, to_the_end_of_its_parent, into_a_later_subtree,
    into_an_earlier_subtree, out_of_the_tree)]

ANCESTOR_MAKINGS = [
    # (the element whose making moves an ancestor of its own, how many levels up that ancestor is)
    pytest.param("a1", 1, id="a1-moves-its-parent"),
    pytest.param("x", 1, id="x-moves-its-parent"),
    pytest.param("x", 2, id="x-moves-its-grandparent"),
    pytest.param("y", 2, id="y-moves-its-grandparent"),
    pytest.param("a2", 1, id="a2-moves-its-parent"),
]

SOME_ANCESTOR_TAGS = ("r", "a1", "x", "y", "a2", "c")  # not a, which is passed over

ANCESTOR_WALKS = depth_first_walks(SOME_ANCESTOR_TAGS) + [
    pytest.param(lambda r: list(arbo.ElementDepthFirstIterator(r)), None, id="depth-first-iterator"),
    pytest.param(lambda r: saxified(r, None), None, id="saxify"),
]


@pytest.mark.parametrize("edit", ANCESTOR_MOVES)
@pytest.mark.parametrize("made, levels", ANCESTOR_MAKINGS)
@pytest.mark.parametrize("walk, tags", ANCESTOR_WALKS)
def test_a_depth_first_walk_whose_making_moves_an_ancestor_of_the_element_made(walk, tags, made, levels, edit):
    # the walk climbs back through the moved ancestor wherever it went, then goes on after the place it had: every
    # element that stays comes once, in the order of the tree as it was; of those that left with the ancestor, the
    # ones the walk gave before
    parser, arm, moved = moving_parser(arbo.ElementBase, [made], lambda element, other: edit(
        ancestor_of(element, levels)), lookup="default")
    root = arbo.XML(ANCESTORS, parser)
    arm()
    given = [label(e) for e in walk(root)]
    assert moved()
    plain = arbo.XML(ANCESTORS)
    gone = {e.tag for e in ancestor_of(plain.find(".//" + made), levels).iter()} if edit is out_of_the_tree else set()
    before = ANCESTORS_ORDER[:ANCESTORS_ORDER.index(made)]
    assert given == [tag for tag in ANCESTORS_ORDER
                     if (tag not in gone or tag in before) and (tags is None or tag in tags)]


# A walk that keeps to some tags goes on, past an element's subtree, at the next match after it, which may lie deep in
# a later sibling's subtree: when the making takes that sibling away, the walk looks for its place again in the parent
NEXT_MATCH_INSIDE = "<r><a><a1/></a><b><c><d/></c></b><f/><g/></r>"


def takes_the_next_sibling_away(element, other):
    element.getparent().remove(element.getnext())


def moves_the_next_sibling_to_the_other_document(element, other):
    other.append(element.getnext())


def takes_the_next_sibling_away_then_moves_itself_behind_f(element, other):
    parent = element.getparent()
    parent.remove(element.getnext())
    parent.find("f").addnext(element)


@pytest.mark.parametrize("edit, answer", [
    (takes_the_next_sibling_away, ["r", "a", "a1", "f", "g"]),
    (moves_the_next_sibling_to_the_other_document, ["r", "a", "a1", "f", "g"]),
    (takes_the_next_sibling_away_then_moves_itself_behind_f, ["r", "a", "a1", "f", "g"]),
])
@pytest.mark.parametrize("walk", [
    pytest.param(lambda r, tags: list(r.iter(*tags)), id="iter-tags"),
    pytest.param(lambda r, tags: [r] + list(r.iterdescendants(*tags)), id="iterdescendants-tags"),
    pytest.param(lambda r, tags: list(arbo.ElementDepthFirstIterator(r, tags)), id="depth-first-iterator-tags"),
])
@pytest.mark.parametrize("lookup", ["custom", "default"])
def test_a_filtered_walk_whose_next_match_left_with_a_sibling_its_making_moved(walk, edit, answer, lookup):
    parser, arm, moved = moving_parser(arbo.ElementBase, ["a"], edit, arbo.XML("<o/>"), lookup=lookup)
    root = arbo.XML(NEXT_MATCH_INSIDE, parser)
    arm()
    given = [label(e) for e in walk(root, ("r", "a", "a1", "d", "f", "g"))]
    assert moved() and given == answer


# A making that moves its parent and grandparent with the grandparent into the parent, and an element beside them
# into the parent before the element made: a walk over one level at a time that looks for the parent's children
# again still climbs back through the grandparent's level to the place it had
CLIMBED_INTO = "<e0><e1><e3><e4/></e3><e7/></e1><e8/><e2/></e0>"


def moves_its_grandparent_into_its_parent(element, other):
    parent, grandparent = element.getparent(), element.getparent().getparent()
    beside = parent.getnext()
    grandparent.getparent().append(parent)
    parent.append(grandparent)
    parent.insert(0, beside)


@pytest.mark.parametrize("walk, answer", [
    pytest.param(lambda r: list(r.iter()), ["e0", "e1", "e3", "e4", "e8", "e2", "e7"], id="iter"),
    pytest.param(lambda r: [e for event, e in arbo.iterwalk(r, events=("start",))],
                 ["e0", "e1", "e3", "e4", "e7", "e8", "e2"], id="iterwalk"),
    pytest.param(lambda r: saxified(r, None), ["e0", "e1", "e3", "e4", "e7", "e8", "e2"], id="saxify"),
])
@pytest.mark.parametrize("lookup", ["custom", "default"])
def test_a_walk_whose_making_moves_its_grandparent_into_its_parent(walk, answer, lookup):
    parser, arm, moved = moving_parser(arbo.ElementBase, ["e4"], moves_its_grandparent_into_its_parent,
                                       lookup=lookup)
    root = arbo.XML(CLIMBED_INTO, parser)
    arm()
    given = [label(e) for e in walk(root)]
    assert moved() and given == answer


# A making that moves its element's next sibling, then the element, to the end of the tree, and then their old parent
# out of it: the place after the element is no longer in that parent, and the walk goes on after the parent's place
LEFT_BEHIND = "<e0><e1><e3/><e4/></e1><e2/></e0>"


def moves_itself_and_its_next_to_the_end_then_its_parent_out(element, other):
    parent, top = element.getparent(), element.getparent().getparent()
    top.append(element.getnext())
    top.append(element)
    other.append(parent)


def moves_both_in_one_call_then_its_parent_out(element, other):
    parent, top = element.getparent(), element.getparent().getparent()
    top.extend([element.getnext(), element])
    other.append(parent)


@pytest.mark.parametrize("edit", [moves_itself_and_its_next_to_the_end_then_its_parent_out,
                                  moves_both_in_one_call_then_its_parent_out])
@pytest.mark.parametrize("walk, answer", [
    pytest.param(lambda r: list(r.iter()), ["e0", "e1", "e3", "e2", "e4"], id="iter"),
    pytest.param(lambda r: [r] + list(r.iterdescendants()), ["e0", "e1", "e3", "e2", "e4"], id="iterdescendants"),
    pytest.param(lambda r: [e for event, e in arbo.iterwalk(r, events=("start",))], ["e0", "e1", "e3", "e2", "e4"],
                 id="iterwalk"),
])
@pytest.mark.parametrize("lookup", ["custom", "default"])
def test_a_walk_whose_making_moves_the_place_after_its_element_before_their_parent_leaves(walk, answer, edit,
                                                                                           lookup):
    parser, arm, moved = moving_parser(arbo.ElementBase, ["e3"], edit, arbo.XML("<o/>"), lookup=lookup)
    root = arbo.XML(LEFT_BEHIND, parser)
    arm()
    given = [label(e) for e in walk(root)]
    assert moved() and given == answer


def test_a_walk_goes_on_past_an_ancestor_that_a_later_making_moved_to_the_end():
    # each making after the first counts one: the second and third move a, the parent of a1 and a2, behind d
    state = {"made": 0, "at": 0, "root": None}

    class Counting(arbo.ElementBase):
        def _init(self):
            state["made"] += 1
            if state["made"] == state["at"] and state["root"] is not None:
                state["root"].append(state["root"][0])

    for at in (1, 2, 3):
        parser = arbo.XMLParser()
        parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Counting))
        root = arbo.fromstring("<r><a><a1/><a2/></a><b/><c/><d/></r>", parser)
        state.update(made=0, root=root, at=at)
        assert [e.tag for e in root.iter()] == ["r", "a", "a1", "a2", "b", "c", "d"]
        assert [e.tag for e in root] == ["b", "c", "d", "a"]


# ---- several makings of one walk that move their elements or ancestors --------------------------------------

def into(tag):
    """An edit that moves a node to the end of the element tag of its tree."""
    return lambda node: top_of(node).find(".//" + tag).append(node)


def on(tag, edit):
    """An edit of the element tag of the tree, whatever element's making runs it."""
    return lambda node: edit(top_of(node).find(".//" + tag))


# the walk's first making (e3's) moves e2, an ancestor of e3, ahead; the second (e4's) removes e1, which held e2's
# old place: past e2, the walk goes on after e1's place
AHEAD_THEN_AROUND_REMOVED = "<e0><e1><e2><e3/><e4/></e2><e5/></e1><e6><e7><e8/></e7></e6><e9/></e0>"

SEVERAL_MOVES = [
    # (source, {tag: (levels up, edit)}: the making of each element moves itself or an ancestor once)
    pytest.param("<e0><e1><e2/><e3/><e4/></e1><e5/></e0>",
                 {"e2": (0, out_of_the_tree), "e3": (0, to_the_end_of_the_tree)}, id="in-one-step"),
    pytest.param("<e0><e1><e2><e8/></e2><e3><e4><e7/></e4></e3><e5/><e6/><e9/></e1></e0>",
                 {"e2": (0, to_the_end_of_its_parent), "e8": (0, to_the_end_of_the_tree), "e3": (0, out_of_the_tree)},
                 id="resumed-then-removed"),
    pytest.param("<e0><e1><e2/></e1><e3/></e0>",
                 {"e1": (0, to_the_end_of_the_tree), "e2": (1, to_the_front_of_the_tree)}, id="moved-twice"),
    pytest.param("<e0><e1><e2><e4><e5/></e4></e2><e7/></e1><e3/><e6/></e0>",
                 {"e4": (2, to_the_end_of_the_tree), "e5": (2, to_the_end_of_the_tree), "e7": (1, out_of_the_tree)},
                 id="ancestors-then-removed"),
    pytest.param("<e0><e1><e4><e8/><e10/></e4><e7/></e1><e2><e12/></e2><e3/><e5><e6><e11/></e6></e5><e9/></e0>",
                 {"e4": (1, to_the_end_of_its_parent), "e8": (0, to_the_end_of_the_tree), "e10": (2, out_of_the_tree)},
                 id="resumed-ancestor-removed"),
    pytest.param(AHEAD_THEN_AROUND_REMOVED, {"e3": (1, into("e8")), "e4": (0, on("e1", out_of_the_tree))},
                 id="into-a-later-subtree-then-its-place-removed"),
    pytest.param(AHEAD_THEN_AROUND_REMOVED, {"e3": (1, to_the_end_of_the_tree), "e4": (0, on("e1", out_of_the_tree))},
                 id="to-the-end-then-its-place-removed"),
]

SEVERAL_MOVES_WALKS = [
    pytest.param(lambda r: list(r.iter()), id="iter"),
    pytest.param(lambda r: [r] + list(r.iterdescendants()), id="iterdescendants"),
    pytest.param(lambda r: [r] + list(r.iterfind(".//*")), id="iterfind"),
    pytest.param(lambda r: [e for event, e in arbo.iterwalk(r, events=("start",))], id="iterwalk"),
    pytest.param(lambda r: saxified(r, None), id="saxify"),
]


@pytest.mark.parametrize("source, plan", SEVERAL_MOVES)
@pytest.mark.parametrize("walk", SEVERAL_MOVES_WALKS)
def test_a_walk_whose_makings_move_elements_again_and_again(walk, source, plan):
    def edit(element, other):
        levels, move = plan[element.tag]
        move(ancestor_of(element, levels))
    parser, arm, moved = moving_parser(arbo.ElementBase, list(plan), edit, lookup="default")
    root = arbo.XML(source, parser)
    arm()
    given = [label(e) for e in walk(root)]
    assert moved()
    assert len(given) == len(set(given))
    assert {e.tag for e in root.iter()} <= set(given)


@pytest.mark.parametrize("moves", [pytest.param(into("e8"), id="into-a-later-subtree"),
                                   pytest.param(to_the_end_of_the_tree, id="to-the-end")])
@pytest.mark.parametrize("walk, tags", depth_first_walks(("e0", "e3", "e4", "e5", "e6", "e9")) + [
    pytest.param(lambda r: list(arbo.ElementDepthFirstIterator(r)), None, id="depth-first-iterator"),
    pytest.param(lambda r: saxified(r, None), None, id="saxify"),
])
def test_a_depth_first_walk_past_a_moved_ancestor_whose_place_a_later_making_removed(walk, tags, moves):
    # e2 is walked where it went; then the walk goes on at e2's place (e5), which left with e1: of that it gives no
    # more, and goes on after e1's place
    plan = {"e3": (1, moves), "e4": (0, on("e1", out_of_the_tree))}
    parser, arm, moved = moving_parser(arbo.ElementBase, list(plan), lambda element, other: plan[element.tag][1](
        ancestor_of(element, plan[element.tag][0])), lookup="default")
    root = arbo.XML(AHEAD_THEN_AROUND_REMOVED, parser)
    arm()
    given = [label(e) for e in walk(root)]
    assert moved()
    assert given == [tag for tag in ["e0", "e1", "e2", "e3", "e4", "e6", "e7", "e8", "e9"]
                     if tags is None or tag in tags]


# ---- the loop's code that moves the element a holding walk gave last: saxify's handler, dump, the tokenizer ---

def into_the_next_sibling(node):
    node.getnext().append(node)


def into_the_previous_sibling(node):
    node.getprevious().append(node)


def to_the_front_of_its_parent(node):
    node.getparent().insert(0, node)


def its_parent_to_the_end(node):
    top_of(node).append(node.getparent())


HANDLED = "<r><a/><b><x/><y/></b><c/><d/></r>"
# the element handled comes once, where it was met, with its subtree wherever it went; then the walk goes on after
# the place it had: every element that stays comes once, as nested as in the tree that was
HANDLED_EVENTS = nested([("r", [("a", []), ("b", [("x", []), ("y", [])]), ("c", []), ("d", [])])])

HANDLER_EDITS = [
    # (the element whose start the code handles, what it does to that element)
    pytest.param("b", to_the_end_of_its_parent, id="to-the-end"),
    pytest.param("b", to_the_front_of_its_parent, id="to-the-front"),
    pytest.param("b", out_of_the_tree, id="removed"),
    pytest.param("b", into_the_next_sibling, id="into-the-next"),
    pytest.param("b", into_the_previous_sibling, id="into-the-previous"),
    pytest.param("x", to_the_end_of_its_parent, id="nested-to-the-end"),
    pytest.param("x", out_of_the_tree, id="nested-removed"),
    pytest.param("x", into_the_next_sibling, id="nested-into-the-next"),
    pytest.param("x", its_parent_to_the_end, id="nested-its-parent-to-the-end"),
    pytest.param("y", its_parent_to_the_end, id="last-its-parent-to-the-end"),
]


def handled_by_saxify(root, handled, edit):
    events = []

    class Handler(xml.sax.handler.ContentHandler):
        def startElementNS(self, name, qname, attributes):
            events.append(("start", name[1]))
            if name[1] == handled:
                edit(root.find(".//" + handled))

        def endElementNS(self, name, qname):
            events.append(("end", name[1]))

    sax.saxify(root, Handler())
    return events


def handled_by_the_holding_walk(root, handled, edit):
    events = []
    for event, element in arbo._HoldingIterwalk(root, events=("start", "end")):
        events.append((event, element.tag))
        if event == "start" and element.tag == handled:
            edit(element)
    return events


def handled_by_the_tokenizer(root, handled, edit):
    # the tokenizer is a generator: its consumer runs between two of its steps
    from krux.html import diff
    events = []
    for chunk in diff.flatten_el(root, include_hrefs=True):
        if isinstance(chunk, str) and chunk.startswith("<"):
            events.append(("end", chunk[2:-1]) if chunk.startswith("</") else ("start", chunk[1:-1]))
            if chunk == "<%s>" % handled:
                edit(root.find(".//" + handled))
    return events


HANDLING_WALKS = [
    pytest.param(handled_by_saxify, id="saxify"),
    pytest.param(handled_by_the_holding_walk, id="holding-iterwalk"),
    pytest.param(handled_by_the_tokenizer, id="diff-tokenizer"),
]


@pytest.mark.parametrize("handled, edit", HANDLER_EDITS)
@pytest.mark.parametrize("walk", HANDLING_WALKS)
def test_code_that_moves_the_element_it_handles_loses_no_later_sibling(walk, handled, edit):
    root = arbo.XML(HANDLED)
    assert walk(root, handled, edit) == HANDLED_EVENTS


@pytest.mark.parametrize("handled, edit", HANDLER_EDITS)
def test_dump_whose_element_code_moves_the_element_loses_no_later_sibling(handled, edit):
    # the code dump runs for an element's line (its class's tag, here) moves that element
    state = {"due": handled}

    class Moving(arbo.ElementBase):
        @property
        def tag(self):
            tag = arbo.ElementBase.tag.__get__(self)
            if tag == state["due"]:
                state["due"] = None
                edit(self)
            return tag

    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Moving))
    root = arbo.XML(HANDLED, parser)
    assert dump_events(root) == HANDLED_EVENTS
    assert state["due"] is None


def out(node, root):
    node.getparent().remove(node)


def away(node, root):
    arbo.Element("other").append(node)


def parent_end(node, root):
    node.getparent().append(node)


def root_end(node, root):
    root.append(node)


def root_front(node, root):
    root.insert(0, node)


HANDLED_SEVERAL = [
    # (source, [(element whose start the code handles, the element it moves, how: edit(moved, root))], the elements
    # reported: each once, the subtree of each element given wherever it went, every element in the tree)
    pytest.param("<e0><e1><e3><e4/><e5/><e9/></e3><e6/></e1><e2/></e0>", [("e1", "e1", out), ("e4", "e3", root_end)],
                 ["e0", "e1", "e3", "e4", "e5", "e9", "e6", "e2"], id="removed-then-back"),
    pytest.param("<e0><e1><e3><e6><e7><e10><e11/></e10><e14/></e7><e9/></e6><e13/></e3></e1></e0>",
                 [("e3", "e3", out), ("e10", "e10", parent_end), ("e11", "e7", root_end)],
                 ["e0", "e1", "e3", "e6", "e7", "e10", "e11", "e14", "e9", "e13"], id="moved-inside-a-removed-one"),
    pytest.param("<e0><e1><e7><e8/></e7></e1><e2><e5/><e6/><e9><e10/></e9></e2><e3/><e4/></e0>",
                 [("e1", "e1", parent_end), ("e2", "e2", out), ("e6", "e6", root_front), ("e3", "e3", root_end)],
                 ["e0", "e1", "e7", "e8", "e2", "e5", "e6", "e9", "e10", "e3", "e4"], id="back-from-a-removed-one"),
    pytest.param("<e0><e1><e2><e4><e10><e18/></e10><e17/></e4><e8><e14/></e8></e2><e5/><e9/></e1><e3/></e0>",
                 [("e4", "e1", out), ("e10", "e2", away), ("e18", "e4", parent_end), ("e17", "e2", root_end)],
                 ["e0", "e1", "e2", "e4", "e10", "e18", "e17", "e8", "e14", "e5", "e9", "e3"],
                 id="another-document-and-back"),
]


@pytest.mark.parametrize("source, plan, answer", HANDLED_SEVERAL)
@pytest.mark.parametrize("walk", ["saxify", "holding-iterwalk"])
def test_code_that_moves_elements_again_and_again_while_they_are_handled(walk, source, plan, answer):
    root = arbo.XML(source)
    elements = {e.tag: e for e in root.iter()}
    due = list(plan)
    reported = []

    def handle(tag):
        reported.append(tag)
        if due and due[0][0] == tag:
            _, moved, edit = due.pop(0)
            edit(elements[moved], root)

    if walk == "saxify":
        class Handler(xml.sax.handler.ContentHandler):
            def startElementNS(self, name, qname, attributes):
                handle(name[1])
        sax.saxify(root, Handler())
    else:
        for event, element in arbo._HoldingIterwalk(root, events=("start",)):
            handle(element.tag)
    assert not due
    assert reported == answer
    assert {e.tag for e in root.iter()} <= set(reported)


@pytest.mark.parametrize("edit", ANCESTOR_MOVES)
@pytest.mark.parametrize("made, levels", ANCESTOR_MAKINGS)
def test_the_annotation_walk_whose_making_moves_an_ancestor_of_the_element_made(made, levels, edit):
    # the annotation walk climbs back through the ancestor wherever it went too: every element left in the tree is
    # annotated
    rovevarir = pytest.importorskip("krux.rovevarir")
    parser, arm, moved = moving_parser(rovevarir.ObjectifiedElement, [made], lambda element, other: edit(
        ancestor_of(element, levels)))
    root = arbo.XML(ANCESTORS, parser)
    arm()
    rovevarir.annotate(root, empty_pytype="str")
    assert moved()
    assert [e.tag for e in root.iter() if e.get("{urn:krux:rovevarir:pytype}pytype") is None] == []


# ---- one making that moves several nodes, among them the node that marks a place the walk goes on at ---------

def out_of_its_document(node):
    node.getparent().remove(node)


def into_another_document(node):
    arbo.XML("<o/>").append(node)


def the_next_into_a_later_sibling(edit):
    """b's making: edit(a) for a, b's parent, then s (a's next sibling) into t (the sibling after s)."""
    def making(b):
        root = top_of(b)
        a, s, t = root.find("a"), root.find("s"), root.find("t")
        edit(a)
        t.append(s)
    return making


def both_into_a_later_sibling(b):
    root = top_of(b)
    a, s, t = root.find("a"), root.find("s"), root.find("t")
    t.append(a)
    t.append(s)


def itself_then_its_next_to_the_end(b):
    root = top_of(b)
    root.append(b)
    root.append(root.find("c"))


def itself_out_then_its_next_to_the_end(b):
    root = top_of(b)
    root.remove(b)
    root.append(root.find("c"))


def its_previous_out_then_its_next_to_the_end(b):
    root = top_of(b)
    root.remove(root.find("a"))
    root.append(root.find("c"))


def its_previous_away_then_itself_beside_it_again(b):
    # a after c leaves b where it was (now first); b after a then moves it, back beside the element it had before it
    root = top_of(b)
    a = root.find("a")
    root.find("c").addnext(a)
    a.addnext(b)


SEVERAL_MOVES_IN_ONE_MAKING = [
    # (source, b's making, what a walk over all the tree gives, and over the root's children where b is one)
    pytest.param("<r><a><b><c/></b></a><s><s1/></s><t/></r>", the_next_into_a_later_sibling(out_of_its_document),
                 ["r", "a", "t", "s", "s1"], None, id="ancestor-removed"),
    pytest.param("<r><a><b><c/></b></a><s><s1/></s><t/></r>", the_next_into_a_later_sibling(into_another_document),
                 ["r", "a", "t", "s", "s1"], None, id="ancestor-into-another-document"),
    pytest.param("<r><a><b><c/></b></a><s><s1/></s><t/></r>", both_into_a_later_sibling,
                 ["r", "a", "b", "c", "t", "s", "s1"], None, id="ancestor-into-the-later-sibling-too"),
    pytest.param("<r><a/><b/><c/><d/><e/></r>", itself_then_its_next_to_the_end,
                 ["r", "a", "b", "d", "e", "c"], ["a", "b", "d", "e", "c"], id="beside-its-next-again"),
    pytest.param("<r><a/><b/><c/><d/><e/></r>", itself_out_then_its_next_to_the_end,
                 ["r", "a", "d", "e", "c"], ["a", "d", "e", "c"], id="out-and-its-next-to-the-end"),
    pytest.param("<r><a/><b/><c/><d/><e/></r>", its_previous_out_then_its_next_to_the_end,
                 ["r", "a", "b", "d", "e", "c"], ["a", "b", "d", "e", "c"], id="its-previous-out-and-its-next-away"),
    pytest.param("<r><a/><b/><c/><d/><e/></r>", its_previous_away_then_itself_beside_it_again,
                 ["r", "a", "b", "c", "d", "e"], ["a", "b", "c", "d", "e"], id="beside-its-previous-again"),
]

WHOLE_TREE_WALKS = [
    # (walk(root), the tags it keeps to or None, whether it walks the root's children only)
    pytest.param(lambda r: list(r.iter()), None, False, id="iter"),
    pytest.param(lambda r: [r] + list(r.iterdescendants()), None, False, id="iterdescendants"),
    pytest.param(lambda r: [r] + list(r.iterfind(".//*")), None, False, id="iterfind"),
    pytest.param(lambda r: [r] + r.findall(".//*"), None, False, id="findall"),
    pytest.param(lambda r: [e for event, e in arbo.iterwalk(r, events=("start",))], None, False, id="iterwalk"),
    pytest.param(lambda r: saxified(r, None), None, False, id="saxify"),
]

CHILDREN_WALKS = [
    pytest.param(lambda r: list(r), None, True, id="iteration"),
    pytest.param(lambda r: list(r.iterchildren()), None, True, id="iterchildren"),
    pytest.param(lambda r: r.findall("*"), None, True, id="findall-children"),
]

LOOKUP_SCHEMES = ["default", "custom", "namespace", "python", "parser"]


def lookup_running(scheme, element_class):
    """A lookup of the given scheme whose elements are of element_class (whose _init runs the making)."""
    if scheme == "default":
        return arbo.ElementDefaultClassLookup(element=element_class)
    if scheme == "custom":
        class Lookup(arbo.CustomElementClassLookup):
            def lookup(self, kind, document, namespace, name):
                return element_class if kind == "element" else None
        return Lookup()
    if scheme == "namespace":
        lookup = arbo.ElementNamespaceClassLookup()
        lookup.get_namespace(None)[None] = element_class
        return lookup
    if scheme == "python":
        class Lookup(arbo.PythonElementClassLookup):
            def lookup(self, document, element):
                return element_class
        return Lookup()
    return arbo.ParserBasedElementClassLookup()


def parsed_with_making(source, scheme, tag, making):
    """source parsed under a lookup of scheme; the first making of tag once armed runs making(element) (with tag None:
    every making while armed)."""
    state = {"armed": False}

    class Element(arbo.ElementBase):
        def _init(self):
            if state["armed"] and tag is None:
                making(self)
            elif state["armed"] and self.tag == tag:
                state["armed"] = False
                making(self)

    parser = arbo.XMLParser()
    if scheme == "parser":
        parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Element))
    else:
        parser.set_element_class_lookup(lookup_running(scheme, Element))
    root = arbo.XML(source, parser)
    state["armed"] = True
    return root, state


SEVERAL_MOVES_CASES = [
    pytest.param(case.values[0], case.values[1], walk.values[0], case.values[3] if walk.values[2] else case.values[2],
                 id="%s-%s" % (case.id, walk.id))
    for case in SEVERAL_MOVES_IN_ONE_MAKING for walk in WHOLE_TREE_WALKS + CHILDREN_WALKS
    if case.values[3] is not None or not walk.values[2]]


@pytest.mark.parametrize("scheme", LOOKUP_SCHEMES)
@pytest.mark.parametrize("source, making, walk, answer", SEVERAL_MOVES_CASES)
def test_a_making_that_moves_several_nodes_loses_no_element_that_stayed(source, making, walk, answer, scheme):
    # the walk goes on past the moved elements at the place they had, which the making's later moves took the
    # next node away from: every element that never moved and stays in what the walk covers comes, once
    root, state = parsed_with_making(source, scheme, "b", making)
    given = [label(e) for e in walk(root)]
    assert not state["armed"]
    assert given == answer


# ---- makings in turn, each moving several nodes, where one leaves the place an earlier one's walk goes on at -------
# (each making is (the tag whose making runs it, its moves); a move names elements by tag, in the tree or in other)

def moving_in_turn(makings, other):
    """The making of an element: the next of makings when it is that element's, each move (kind, tag, place tag):
    remove, other (into other), into (the place, at the index that follows), before, after, pair (the element and
    its previous sibling into the place, in that order); with the tags of what the moves took along."""
    left = list(makings)
    touched = set()
    busy = []  # (the moves' own finds make proxies too)

    def find(root, tag):
        return next(e for tree in (root, other) for e in tree.iter() if e.tag == tag)

    def making(element):
        if busy or not left or left[0][0] != element.tag:
            return
        busy.append(element)
        root = top_of(element)
        for kind, tag, *place in left.pop(0)[1]:
            moved = find(root, tag)
            before = moved.getprevious()
            touched.update(e.tag for e in moved.iter())
            if kind == "remove":
                moved.getparent().remove(moved)
            elif kind == "other":
                other.append(moved)
            elif kind == "into":
                find(root, place[0]).insert(place[1], moved)
            elif kind == "before":
                find(root, place[0]).addprevious(moved)
            elif kind == "after":
                find(root, place[0]).addnext(moved)
            else:
                touched.update(e.tag for e in before.iter())
                find(root, place[0]).extend([moved, before])
        busy.clear()
    return making, touched


MAKINGS_IN_TURN = [
    # e10's making takes e6, the place past e10, out of e1 with it, and e3's making then takes e1 out of the tree
    pytest.param("<e0><e1/><e2><e3/></e2><e4><e6/><e10/></e4></e0>",
                 [("e1", [("pair", "e10", "e1"), ("into", "e3", "e10", 0)]), ("e10", [("pair", "e6", "e0")]),
                  ("e3", [("other", "e1")])], id="place-out-with-its-parent-later"),
    # e1's making takes e3, the place past e1, out, and e5's making then moves e5 into e7 past it
    pytest.param("<e0><e1><e2/><e5/></e1><e3/><e6/><e7><e8/></e7></e0>",
                 [("e1", [("remove", "e3"), ("before", "e1", "e7")]), ("e5", [("pair", "e5", "e8")])],
                 id="place-removed-then-a-move-past-it"),
    # e1's making moves e1 and e2 (whose e3 is the place past e1 for a walk of odd tags) past e7, and e5's making
    # then moves e3 before e7
    pytest.param("<e0><e1><e5/></e1><e2><e3><e4/></e3></e2><e6/><e7/></e0>",
                 [("e1", [("other", "e6"), ("pair", "e2", "e0"), ("before", "e1", "e2")]),
                  ("e5", [("before", "e3", "e7"), ("other", "e2")])],
                 id="place-moved-behind-then-before-what-was-passed"),
    # e7's making takes e7's neighbours away (e7 counts as moved) and moves e5, e7's parent, into e12 after e1: the
    # place past e7 is looked for again within e5, whose own place (e9) comes before what follows e5 now
    pytest.param("<e0><e1><e2><e5><e12/></e5></e2><e6/><e7/><e9/></e1><e3/><e4/><e10/></e0>",
                 [("e1", [("pair", "e7", "e5"), ("pair", "e10", "e12")]),
                  ("e7", [("remove", "e6"), ("after", "e12", "e1"), ("before", "e5", "e4")])],
                 id="place-looked-for-within-a-moved-parent"),
    # the end of e0, where the walk goes on past e1 once past e3, stays the end, whatever lies before it
    pytest.param("<e0><e1><e3><e6><e7/></e6></e3><e5/></e1><e2/><e8/></e0>",
                 [("e3", [("remove", "e2"), ("before", "e3", "e1")]), ("e7", [("other", "e3"), ("other", "e1")])],
                 id="end-stays-the-end"),
    # what e3, moved behind, brings along comes before the place after it, which stays where it is
    pytest.param("<e0><e1><e3><e5/></e3><e9/></e1><e6/></e0>",
                 [("e3", [("before", "e3", "e1"), ("into", "e3", "e0", 2)]), ("e5", [("before", "e5", "e1")])],
                 id="subtree-before-the-place"),
    # e9's making moves e9 out of e2, and e2 (whose place is e5) into e9: the walk looks for e9's place (e7, in e2)
    # again from e9, and goes on at e5 once out of e2
    pytest.param("<e0><e1><e2><e9/><e7/></e2><e5/></e1></e0>",
                 [("e9", [("after", "e9", "e1"), ("into", "e2", "e9", 1)])], id="moved-below-with-its-place-outside"),
    # e10's making moves e6, the place past e1, into e10: met there, ahead of the walk, it does not take the walk
    # past what is left of e1
    pytest.param("<e0><e1><e4><e10/></e4><e7/></e1><e2/><e6/></e0>",
                 [("e1", [("before", "e2", "e1"), ("other", "e2")]), ("e10", [("into", "e6", "e10", 1)])],
                 id="place-moved-into-what-comes-before-it"),
    pytest.param("<e0><e1><e2><e3><e7/></e3><e9/></e2><e10><e11/></e10></e1><e5/></e0>",
                 [("e3", [("before", "e9", "e1"), ("before", "e11", "e5"), ("after", "e9", "e11")]),
                  ("e7", [("after", "e11", "e3")])], id="place-moved-beside-what-the-walk-is-in"),
    # e1's making moves e5 into e2, e2's moves e2 before e4, e5's takes e1 out of the tree, and e6's moves e3 after e4
    pytest.param("<e0><e1><e2><e3/></e2><e5><e6/></e5></e1><e4/></e0>",
                 [("e1", [("into", "e5", "e2", 0)]), ("e2", [("before", "e2", "e4")]), ("e5", [("other", "e1")]),
                  ("e6", [("after", "e3", "e4")])], id="moved-ahead-then-its-old-parent-out"),
    # e5's making removes e7, the place past e1, and moves e3 and e5 into e4; e9's then takes e1 out of the tree
    pytest.param("<e0><e1><e2><e3><e5><e9/></e5></e3><e4/></e2><e7/></e1><e6><e11/></e6></e0>",
                 [("e5", [("remove", "e7"), ("after", "e3", "e4"), ("into", "e5", "e4", 1)]),
                  ("e9", [("other", "e1")])], id="place-removed-then-its-parent-out"),
    # e5's making moves e5 into e9, ahead, and removes e3, which e5 was in; e7's then takes e8 out of the tree
    pytest.param("<e0><e1><e3><e4><e5><e6><e7/><e8/></e6></e5></e4><e11/></e3></e1><e9><e10><e12/></e10></e9></e0>",
                 [("e5", [("before", "e5", "e12"), ("remove", "e3")]), ("e7", [("other", "e8")])],
                 id="moved-ahead-out-of-what-then-leaves"),
]

ODD_TAGS = ("e1", "e3", "e5", "e7", "e9", "e11")


@pytest.mark.parametrize("scheme", LOOKUP_SCHEMES)
@pytest.mark.parametrize("walk, tags, children_only", WHOLE_TREE_WALKS + CHILDREN_WALKS + [
    pytest.param(lambda r: [r] + list(r.iterdescendants(*ODD_TAGS)), ODD_TAGS, False, id="iterdescendants-tags")])
@pytest.mark.parametrize("source, makings", MAKINGS_IN_TURN)
def test_makings_in_turn_lose_no_element_that_stayed(source, makings, walk, tags, children_only, scheme):
    # a making leaves the place the walk goes on at past an element no longer where that element was, and a later
    # making moves what would tell: the walk still gives every element no making moved, once
    making, touched = moving_in_turn(makings, arbo.XML("<o/>"))
    root, state = parsed_with_making(source, scheme, None, making)
    given = [label(e) for e in walk(root)]
    state["armed"] = False
    assert len(given) == len(set(given))
    covered = [label(e) for e in (root if children_only else root.iter())]
    assert [tag for tag in covered if tag not in touched and tag not in given and
            (tags is None or tag in tags or tag == "e0")] == []


# ---- random makings, each moving several nodes ----------------------------------------------------------------

RANDOM_WALKS = WHOLE_TREE_WALKS + CHILDREN_WALKS + [
    pytest.param(lambda r: [r] + list(r.iterdescendants(*ODD_TAGS)), ODD_TAGS, False, id="iterdescendants-tags"),
]
RANDOM_MOVES = ("remove", "other", "into", "next", "prev", "pair")


def random_tree(rng):
    """The text of a tree of 5 to 13 elements e0 (the root), e1, ... each under a random earlier one."""
    count = rng.randrange(5, 14)
    children = {0: []}
    for i in range(1, count):
        children[i] = []
        children[rng.randrange(i)].append(i)

    def text(i):
        return "<e%d>%s</e%d>" % (i, "".join(text(c) for c in children[i]), i)
    return text(0)


def random_makings(rng, state, other):
    """The making of a walk's proxy: now and then (up to 4 times a walk) 2 to 4 random moves of elements in the tree
    (removed, into another document, into an element, beside one, or with its previous sibling into an element in
    one call, the two swapped; the first of them, half the time, moves the element being made so), each noting the
    elements it moves in touched."""
    def moves(root, made):
        for _ in range(rng.randrange(2, 5)):
            elements = [e for e in root.iter() if e is not root]
            if not elements:
                return
            moved = rng.choice(elements)
            kind = rng.choice(RANDOM_MOVES)
            if made is not None and made.getparent() is not None and rng.random() < 0.5:
                moved, kind = made, "pair"
            made = None
            places = [e for e in root.iter() if moved not in e.iterancestors() and e is not moved]
            state["touched"].update(e.tag for e in moved.iter())
            if kind == "pair":
                before = moved.getprevious()
                places = [e for e in places if before is not None and before not in e.iterancestors() and
                          e is not before]
                if places:
                    state["touched"].update(e.tag for e in before.iter())
                    rng.choice(places).extend([moved, before])
            elif kind == "remove":
                moved.getparent().remove(moved)
            elif kind == "other":
                other.append(moved)
            elif kind == "into":
                rng.choice(places).insert(rng.randrange(3), moved)
            else:
                beside = [e for e in places if e is not root]
                if beside:
                    place = rng.choice(beside)
                    (place.addnext if kind == "next" else place.addprevious)(moved)

    def making(made=None):
        if not state["armed"] or state["busy"] or state["left"] <= 0 or rng.random() < 0.4:
            return
        state["left"] -= 1
        state["busy"] = True  # (the moves' own walks make proxies too)
        try:
            moves(state["root"], made)
        finally:
            state["busy"] = False
    return making


@pytest.mark.parametrize("scheme", ["default", "custom"])
@pytest.mark.parametrize("walk, tags, children_only", RANDOM_WALKS)
@pytest.mark.parametrize("seed", range(60))
def test_random_makings_that_move_several_nodes_lose_no_element_that_stayed(seed, walk, tags, children_only, scheme):
    # every element that no making moved (nor any ancestor of it while it was below) and that is in what the walk
    # covers at its end is given, and no element twice
    rng = random.Random(seed)
    source = random_tree(rng)
    state = {"armed": False, "busy": False, "left": rng.randrange(1, 5), "touched": set()}
    making = random_makings(rng, state, arbo.XML("<o/>"))

    class Element(arbo.ElementBase):
        def _init(self):
            making(self)

    class Lookup(arbo.CustomElementClassLookup):
        def lookup(self, kind, document, namespace, name):
            making()
            return None

    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Element) if scheme == "default" else Lookup())
    root = state["root"] = arbo.XML(source, parser)
    state["armed"] = True
    given = [label(e) for e in walk(root)]
    state["armed"] = False
    assert len(given) == len(set(given))
    covered = [label(e) for e in (root if children_only else root.iter())]
    assert [tag for tag in covered if tag not in state["touched"] and tag not in given and
            (tags is None or tag in tags or tag == "e0")] == []
