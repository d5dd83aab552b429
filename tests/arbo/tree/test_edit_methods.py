import threading

import pytest

from conftest import assert_whole_when_memory_runs_out, build_only_module

import krux.arbo as arbo

INCORRECT = "Argument '{}' has incorrect type (expected {}, got {})"


def xml(el):
    return arbo.tostring(el).decode()


@pytest.fixture
def abc():
    return arbo.fromstring("<r>t<a/>ta<b/>tb<c/>tc</r>")


def tags(el):
    return [child.tag for child in el]


# ---- append / extend --------------------------------------------------------------------------------

def test_append_moves_the_tail_along():
    src = arbo.fromstring("<s><x/>x-tail<y/></s>")
    dst = arbo.fromstring("<d>lead</d>")
    dst.append(src[0])
    assert xml(dst) == "<d>lead<x/>x-tail</d>"
    assert xml(src) == "<s><y/></s>"


def test_append_within_the_same_parent_moves_to_the_end(abc):
    abc.append(abc[0])
    assert xml(abc) == "<r>t<b/>tb<c/>tc<a/>ta</r>"


@pytest.mark.parametrize("pick", [
    pytest.param(lambda r: r, id="itself"),
    pytest.param(lambda r: r.getparent(), id="parent"),
    pytest.param(lambda r: r.getparent().getparent(), id="grandparent"),
])
def test_append_refuses_cycles(pick):
    top = arbo.fromstring("<top><mid><low/></mid></top>")
    low = top[0][0]
    before = xml(top)
    with pytest.raises(ValueError) as info:
        low.append(pick(low))
    assert str(info.value) == "cannot append parent to itself"
    assert xml(top) == before


def test_extend_stops_at_none_and_keeps_what_it_appended():
    root = arbo.Element("r")
    a, b = arbo.Element("a"), arbo.Element("b")
    with pytest.raises(TypeError) as info:
        root.extend([a, None, b])
    assert str(info.value) == "Node must not be None"
    assert tags(root) == ["a"]


@pytest.mark.parametrize("items, message", [
    pytest.param([1], "Cannot convert int to krux.arbo._Element", id="int"),
    pytest.param(["a"], "Cannot convert str to krux.arbo._Element", id="str"),
    pytest.param([object()], "Cannot convert object to krux.arbo._Element", id="object"),
])
def test_extend_refuses_foreign_items(items, message):
    root = arbo.Element("r")
    with pytest.raises(TypeError) as info:
        root.extend(items)
    assert str(info.value) == message


def test_extend_with_generator_and_tuple():
    root = arbo.Element("r")
    root.extend(arbo.Element(t) for t in "ab")
    root.extend((arbo.Element("c"),))
    assert tags(root) == ["a", "b", "c"]


def test_extend_with_iterator_that_edits_the_tree():
    root = arbo.Element("r")
    kept = [arbo.SubElement(root, "k")]

    def items():
        yield arbo.Element("a")
        root.clear()
        yield arbo.Element("b")

    root.extend(items())
    assert tags(root) == ["b"]
    assert kept[0].getparent() is None


# ---- insert -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("index, expected", [
    pytest.param(0, ["n", "a", "b", "c"], id="0"),
    pytest.param(3, ["a", "b", "c", "n"], id="3"),
    pytest.param(100, ["a", "b", "c", "n"], id="100"),
    pytest.param(-1, ["a", "b", "n", "c"], id="-1"),
    pytest.param(-3, ["n", "a", "b", "c"], id="-3"),
    pytest.param(-4, ["a", "b", "c", "n"], id="-4"),
    pytest.param(1.9, ["a", "n", "b", "c"], id="float"),
    pytest.param(True, ["a", "n", "b", "c"], id="bool"),
])
def test_insert_positions(abc, index, expected):
    abc.insert(index, arbo.Element("n"))
    assert tags(abc) == expected


def test_insert_keeps_tails_and_counts_comments():
    root = arbo.fromstring("<r><a/>ta<!--c-->tc<b/></r>")
    root.insert(2, arbo.Element("n"))
    assert xml(root) == "<r><a/>ta<!--c-->tc<n/><b/></r>"


def test_insert_refuses_itself_and_strings(abc):
    for index in (0, 2, 10):
        with pytest.raises(ValueError) as info:
            abc.insert(index, abc)
        assert str(info.value) == "cannot append parent to itself"
    with pytest.raises(TypeError) as info:
        abc.insert("1", arbo.Element("x"))
    assert str(info.value) == INCORRECT.format("index", "int", "str")
    with pytest.raises(TypeError) as info:
        abc.insert(0, None)
    assert str(info.value) == INCORRECT.format("element", "krux.arbo._Element", "NoneType")


# ---- remove / replace -------------------------------------------------------------------------------

def test_remove_keeps_tail_and_namespaces():
    root = arbo.fromstring('<r xmlns:n="urn:n"><n:a n:x="1"/>tail<b/></r>')
    a = root[0]
    root.remove(a)
    assert a.tail == "tail"
    assert xml(root) == '<r xmlns:n="urn:n"><b/></r>'
    del root
    assert xml(a) == '<n:a xmlns:n="urn:n" n:x="1"/>tail'


def test_remove_refuses_grandchild_and_compares_identity():
    root = arbo.fromstring("<r><a><b/></a><a/></r>")
    with pytest.raises(ValueError) as info:
        root.remove(root[0][0])
    assert str(info.value) == "Element is not a child of this node."
    with pytest.raises(ValueError):
        root.remove(arbo.Element("a"))


def test_replace_with_element_of_other_document():
    root = arbo.fromstring('<r xmlns:p="urn:p">t<a/>ta<z/></r>')
    other = arbo.fromstring('<o xmlns:q="urn:p"><q:b q:at="v"/>tb</o>')
    a, b = root[0], other[0]
    root.replace(a, b)
    assert xml(root) == '<r xmlns:p="urn:p">t<p:b p:at="v"/>tb<z/></r>'
    assert a.tail == "ta" and a.getparent() is None
    assert xml(other) == '<o xmlns:q="urn:p"/>'
    del other
    assert b.tag == "{urn:p}b" and b.get("{urn:p}at") == "v"


def test_replace_with_neighbour_keeps_both_tails_apart():
    root = arbo.fromstring("<r><a/>ta<b/>tb<c/></r>")
    a, b = root[0], root[1]
    root.replace(a, b)
    assert xml(root) == "<r><b/>tb<c/></r>"
    assert a.tail == "ta"


@pytest.mark.parametrize("old, new, exc, message", [
    pytest.param("grandchild", "fresh", ValueError, "Element is not a child of this node.", id="not-child"),
    pytest.param("child", "self", ValueError, "cannot append parent to itself", id="self"),
    pytest.param("child", "parent", ValueError, "cannot append parent to itself", id="parent"),
    pytest.param("child", "none", TypeError, INCORRECT.format("new_element", "krux.arbo._Element", "NoneType"),
                 id="none"),
    pytest.param("str", "fresh", TypeError, INCORRECT.format("old_element", "krux.arbo._Element", "str"),
                 id="str"),
])
def test_replace_refusals(old, new, exc, message):
    top = arbo.fromstring("<top><r><c><g/></c></r></top>")
    r = top[0]
    objects = {"grandchild": r[0][0], "child": r[0], "fresh": arbo.Element("f"), "self": r, "parent": top,
               "none": None, "str": "x"}
    before = xml(top)
    with pytest.raises(exc) as info:
        r.replace(objects[old], objects[new])
    assert str(info.value) == message
    assert xml(top) == before


# ---- addnext / addprevious --------------------------------------------------------------------------

def test_addnext_goes_after_the_tail():
    root = arbo.fromstring("<r><e/>t<f/></r>")
    root[0].addnext(arbo.Element("x"))
    assert xml(root) == "<r><e/>t<x/><f/></r>"
    root[-1].addnext(arbo.Element("y"))
    assert xml(root) == "<r><e/>t<x/><f/><y/></r>"


def test_addprevious_goes_after_the_preceding_tail():
    root = arbo.fromstring("<r><e/>t<f/></r>")
    x = arbo.Element("x")
    x.tail = "xt"
    root[1].addprevious(x)
    assert xml(root) == "<r><e/>t<x/>xt<f/></r>"


def test_sibling_of_itself_does_nothing_and_ancestor_is_refused():
    root = arbo.fromstring("<r><e/>t</r>")
    e = root[0]
    e.addnext(e)
    e.addprevious(e)
    assert xml(root) == "<r><e/>t</r>"
    for method in (e.addnext, e.addprevious):
        with pytest.raises(ValueError) as info:
            method(root)
        assert str(info.value) == "cannot add ancestor as sibling, please break cycle first"


@pytest.mark.parametrize("method", ["addnext", "addprevious"])
def test_root_siblings(method):
    root = arbo.fromstring("<r/>")
    with pytest.raises(TypeError) as info:
        getattr(root, method)(arbo.Element("x"))
    assert str(info.value) == "Only processing instructions and comments can be siblings of the root element"
    comment = arbo.Comment("c")
    comment.tail = "dropped"
    getattr(root, method)(comment)
    assert comment.tail is None
    assert comment.getparent() is None
    assert (root.getnext() if method == "addnext" else root.getprevious()) is comment


# ---- clear ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("keep_tail, tail", [(False, None), (True, "t")])
def test_clear(keep_tail, tail):
    root = arbo.fromstring('<r><e xmlns:n="urn:n" n:a="1" b="2">text<n:k/>kt<x/></e>t</r>')
    e = root[0]
    kept = e[0]
    e.clear(keep_tail=keep_tail)
    assert e.text is None and e.tail == tail and e.attrib == {} and len(e) == 0
    assert e.nsmap == {"n": "urn:n"}
    assert kept.getparent() is None and kept.tail == "kt" and kept.tag == "{urn:n}k"


# ---- index ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("markup", ["<r><a/><b/><c/></r>", "<r>\n  <a/>x\n  <b/>y\n  <c/>z\n</r>"],
                         ids=["plain", "with-text"])
@pytest.mark.parametrize("child, start, stop, expected", [
    ("b", None, None, 1),
    ("b", 1, None, 1),
    ("b", 2, None, None),
    ("c", -1, None, 2),
    ("b", -1, None, None),
    ("b", 0, 0, None),
    ("b", 0, -1, 1),
    ("c", 0, -1, None),
    ("b", -2, None, 1),
    ("a", 1, 3, None),
    ("b", 1, 3, 1),
    ("c", 1, 3, 2),
    ("a", -10, None, 0),
    ("a", 0, 10, 0),
    ("c", 2, 1, None),
])
def test_index(markup, child, start, stop, expected):
    root = arbo.fromstring(markup)
    node = {el.tag: el for el in root}[child]
    if expected is None:
        with pytest.raises(ValueError) as info:
            root.index(node, start, stop)
        assert str(info.value) == "list.index(x): x not in slice"
    else:
        assert root.index(node, start, stop) == expected


def test_index_refusals(abc):
    with pytest.raises(ValueError) as info:
        abc.index(arbo.Element("a"))
    assert str(info.value) == "Element is not a child of this node."
    with pytest.raises(TypeError) as info:
        abc.index(abc[0], "1")
    assert str(info.value) == INCORRECT.format("start", "int", "str")
    assert abc.index(child=abc[2], start=1.5) == 2


# ---- set / argument handling ------------------------------------------------------------------------

def test_set_by_keywords():
    el = arbo.Element("e")
    el.set(key="a", value="1")
    el.set("{urn:x}b", "2")
    assert el.items() == [("a", "1"), ("{urn:x}b", "2")]


@pytest.mark.parametrize("call", [
    pytest.param(lambda e: e.append(), id="append-none"),
    pytest.param(lambda e: e.append(e, e), id="append-two"),
    pytest.param(lambda e: e.insert(0), id="insert-one"),
    pytest.param(lambda e: e.clear(1, 2), id="clear-two"),
    pytest.param(lambda e: e.append(elem=e), id="bad-keyword"),
    pytest.param(lambda e: e.set("a"), id="set-one"),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call(arbo.Element("e"))


@pytest.mark.parametrize("name, args", [
    ("append", ("x",)), ("insert", (0, "x")), ("remove", ("x",)), ("addnext", ("x",)),
    ("addprevious", ("x",)), ("index", ("x",)),
])
def test_methods_refuse_non_elements(name, args):
    with pytest.raises(TypeError) as info:
        getattr(arbo.Element("e"), name)(*args)
    arg = {"index": "child"}.get(name, "element")
    assert str(info.value) == INCORRECT.format(arg, "krux.arbo._Element", "str")


@pytest.mark.parametrize("name, args", [
    ("append", ()), ("insert", (0,)), ("remove", ()), ("addnext", ()), ("addprevious", ()),
    ("replace", ()), ("index", ()),
])
def test_uninitialised_arguments_are_refused(name, args):
    ghost = arbo._Element.__new__(arbo._Element)
    root = arbo.fromstring("<r><a/></r>")
    extra = (ghost,) if name != "replace" else (root[0], ghost)
    with pytest.raises(AssertionError):
        getattr(root, name)(*args, *extra)
    with pytest.raises(AssertionError):
        getattr(ghost, name)(*args, *((root[0],) if name != "replace" else (root[0], root[0])))
    assert arbo.tostring(root) == b"<r><a/></r>"


def test_editing_html_documents():
    root = arbo.HTML("<html><body><p>x</p>t</body></html>")
    body = root[0]
    p = body[0]
    other = arbo.fromstring("<div><span/></div>")
    body.append(other[0])
    body.insert(0, p)
    assert [e.tag for e in body] == ["p", "span"]
    assert arbo.tostring(body) == b"<body><p>x</p>t<span/></body>"


# Slice assignment makes what its removals and moves allocate (names in the dictionary of the document, the
# declarations the nodes take along) before it changes a tree: memory running out then leaves every tree as it was.
def _slice_fixtures():
    root = arbo.XML('<r xmlns:p="urn:p"><a/><p:b p:c="1"><p:d/></p:b><c/></r>', arbo.XMLParser())
    other = arbo.XML('<s xmlns:q="urn:q"><q:x q:a="1"><y/>t</q:x><z xmlns="urn:d"/>tail</s>', arbo.XMLParser())
    third = arbo.XML('<u xmlns:w="urn:w"><w:m>1</w:m></u>', arbo.XMLParser())
    return root, other, third


@pytest.mark.parametrize("assign", [
    pytest.param(lambda root, other, third: root.__setitem__(slice(0, 2), [other[0], other[1], third[0]]),
                 id="items-of-other-documents"),
    pytest.param(lambda root, other, third: root.__setitem__(slice(1, 2), [third[0]]), id="declaring-removed-child"),
    pytest.param(lambda root, other, third: root.__setitem__(slice(None, None, -1), [third[0], other[0], root[1]]),
                 id="extended-backwards"),
])
def test_slice_assignment_leaves_the_trees_as_they_were_when_memory_runs_out(assign):
    assert_whole_when_memory_runs_out(build_only_module("_kruxtest"), _slice_fixtures, assign,
                                      lambda trees: [arbo.tostring(t) for t in trees])


_OTHER = '<o><y/><a:q xmlns:a="urn:a"><z><zz/></z></a:q></o>'


def _default_fixtures():
    """A tree whose elements in no namespace stand under an undeclared default, and one with a default namespace
    around a place that declares none itself; then other trees, one made in this thread and one made in another
    (whose names are in another dictionary)."""
    root = arbo.XML('<r xmlns="urn:d" xmlns:a="urn:a"><x xmlns=""><y/><a:q><z/></a:q></x>'
                    '<c:w xmlns:c="urn:c"><c:v/></c:w></r>')
    box = []
    worker = threading.Thread(target=lambda: box.append(arbo.XML(_OTHER)))
    worker.start()
    worker.join()
    return root, arbo.XML(_OTHER), box[0]


@pytest.mark.parametrize("move", [
    pytest.param(lambda w, e: w.append(e), id="append"),
    pytest.param(lambda w, e: w.insert(0, e), id="insert"),
    pytest.param(lambda w, e: w[0].addprevious(e), id="addprevious"),
    pytest.param(lambda w, e: w[-1].addnext(e), id="addnext"),
    pytest.param(lambda w, e: w.replace(w[0], e), id="replace"),
    pytest.param(lambda w, e: w.__setitem__(slice(0, 1), [e]), id="slice"),
])
@pytest.mark.parametrize("source, path", [
    pytest.param(0, "x/y", id="unqualified"),
    pytest.param(0, "x/{urn:a}q", id="unqualified-below"),
    pytest.param(1, "y", id="unqualified-from-another-document"),
    pytest.param(1, "{urn:a}q", id="unqualified-below-from-another-document"),
    pytest.param(2, "y", id="unqualified-from-another-threads-document"),
    pytest.param(2, "{urn:a}q", id="unqualified-below-from-another-threads-document"),
])
def test_moves_into_a_default_namespace_keep_elements_in_no_namespace_out_of_it_when_memory_runs_out(move, source,
                                                                                                     path):
    """Whatever allocation fails, the move returns with the trees as after it, or raises with them as before it:
    never with an element in no namespace moved into the default namespace declared above its new place, where it
    would read back."""
    def act(*trees):
        move(trees[0].find("{urn:c}w"), trees[source].find(path))
    trees = _default_fixtures()
    act(*trees)
    assert b'xmlns=""' in arbo.tostring(trees[0]).split(b"<c:w", 1)[1]  # (the moved element in no namespace undeclares it)
    assert_whole_when_memory_runs_out(build_only_module("_kruxtest"), _default_fixtures, act,
                                      lambda trees: [arbo.tostring(t) for t in trees])


# Every edit that moves an element makes what the move allocates before it changes a tree: the declarations its
# subtree takes along from above its old place, a default one among them (which becomes a prefixed one where the
# default is another), and those of the element it replaces or removes, which leaves the tree with a proxy; and
# what the kept entity references of its subtree read in another document (declarations copied into its internal
# subset, copies of what a reference read where it gives way to them). The trees keep their references.
_KEPT_DTD = '<!DOCTYPE s [<!ENTITY n "nt"><!ENTITY m "<b k=\'&n;\'>&n;m</b>">]>'
_KEPT = arbo.XMLParser(resolve_entities=False)

_MOVE_FIXTURES = {
    # (the tree the element comes from, the path of that element, the other tree)
    "default": ('<b xmlns="urn:d"><c a="1"><q/>t</c>tail<e/></b>', "{urn:d}c", "<a><m><k/></m>mt<n/></a>"),
    "prefix-bound-otherwise": ('<p xmlns:x="urn:x" xmlns:y="urn:y"><x:c x:at="1" y:b="2"><x:q/></x:c>t<x:e/></p>',
                               "{urn:x}c", '<t xmlns:x="urn:other" xmlns:ns0="urn:o"><x:m/><n/></t>'),
    "registered-prefix": ('<p xmlns="http://www.w3.org/1999/xhtml"><c><q/></c><e/></p>',
                          "{http://www.w3.org/1999/xhtml}c", '<t xmlns:html="urn:h"><m/><n/></t>'),
    # more declarations from above than the preparation lists before it files them by hash
    "many-from-above": ('<p %s><c>%s</c><e/></p>' % (" ".join('xmlns:a%d="urn:%d"' % (i, i) for i in range(11)),
                                                     "".join('<a%d:x a%d:k="v"/>' % (i, i) for i in range(11))),
                        "c", "<t><m/><n/></t>"),
    # the element's own x hides the x its new place declares, which the preparation finds from above
    "own-prefix-hides-above": ('<s><c xmlns:x="urn:a" xmlns:y="urn:b"><y:q y:k="1"/><x:r/></c><e/></s>',
                               "c", '<t xmlns:x="urn:b"><m/><n/></t>'),
    # more prefixes from above than the move looks up in its short lists, each hidden below by one of the subtree's
    "many-hidden-below": ('<s xmlns:a="urn:1" xmlns:b="urn:2" xmlns:c="urn:3" xmlns:d="urn:4" xmlns:e="urn:5">'
                          '<a:c b:k="1"><x xmlns:a="urn:9" xmlns:b="urn:8" xmlns:c="urn:7" xmlns:d="urn:6" '
                          'xmlns:e="urn:0"><a:q c:k="2"/></x><d:r e:k="3"/></a:c><f/></s>',
                          "{urn:1}c", '<t xmlns:a="urn:2" xmlns:d="urn:4"><m/><n/></t>'),
    # kept entity references (the trees are parsed with resolve_entities=False): declarations copied into the
    # other document (with its internal subset made), read there as they stand, or given way to what they read
    "references-declared-in": (_KEPT_DTD + '<s><c a="1&n;2">x&n;<q>&m;</q>y</c>&n;<e/></s>', "c", "<t><m/><n/></t>"),
    "references-declared-alike": (_KEPT_DTD + '<s><c a="&n;">x&n;<q>&m;</q></c><e/></s>', "c",
                                  _KEPT_DTD + "<t><m/><n/></t>"),
    "references-declared-otherwise": (_KEPT_DTD + '<s><c a="&n;">x&n;<q>&m;y</q></c><e/></s>', "c",
                                      '<!DOCTYPE t [<!ENTITY n "other"><!ENTITY m "m">]><t><m/><n/></t>'),
    "references-declared-beside": (_KEPT_DTD + '<s><c>&m;<q a="&n;">&n;</q></c><e/></s>', "c",
                                   '<!DOCTYPE t [<!ENTITY z "zz">]><t><m/><n/></t>'),
}


def _move_fixtures(name, elsewhere, held):
    """The fixture's other tree (made in another thread, with the names of another dictionary, when elsewhere), its
    source tree, the element to move there, and (held) a proxy of every element, so that what leaves a tree stays,
    with what it needs out of it."""
    source, path, other = _MOVE_FIXTURES[name]
    box = []
    if elsewhere:
        worker = threading.Thread(target=lambda: box.append(arbo.XML(other, arbo.XMLParser(resolve_entities=False))))
        worker.start()
        worker.join()
    tree = arbo.XML(source, _KEPT)
    other = box[0] if box else arbo.XML(other, _KEPT)
    return other, tree, tree.find(path), [e for t in (other, tree) for e in t.iter()] if held else None


def _replace_at(element, new):
    parent = element.getparent()
    parent[parent.index(element)] = new


MOVES = [
    pytest.param(lambda other, source, e: e.getparent().replace(e, other[0]), id="replace-it"),
    pytest.param(lambda other, source, e: other.replace(other[0], e), id="replace-with-it"),
    pytest.param(lambda other, source, e: _replace_at(e, other[0]), id="item-assignment-over-it"),
    pytest.param(lambda other, source, e: other.__setitem__(0, e), id="item-assignment-of-it"),
    pytest.param(lambda other, source, e: e.getparent().__setitem__(slice(0, 1), [other[0], other[1]]),
                 id="slice-assignment-over-it"),
    pytest.param(lambda other, source, e: other.__setitem__(slice(0, 1), [e]), id="slice-assignment-of-it"),
    pytest.param(lambda other, source, e: other.__setitem__(slice(None, None, -1), [e, other[0]]),
                 id="extended-slice-assignment-of-it"),
    pytest.param(lambda other, source, e: other.append(e), id="append"),
    pytest.param(lambda other, source, e: other.extend([e]), id="extend"),
    pytest.param(lambda other, source, e: other.insert(0, e), id="insert"),
    pytest.param(lambda other, source, e: other[0].addnext(e), id="addnext"),
    pytest.param(lambda other, source, e: other[0].addprevious(e), id="addprevious"),
    pytest.param(lambda other, source, e: e.append(other[0]), id="append-into-it"),
    pytest.param(lambda other, source, e: e.getparent().remove(e), id="remove"),
    pytest.param(lambda other, source, e: e.getparent().__delitem__(0), id="delete"),
]


@pytest.mark.parametrize("held", [False, True], ids=["unheld", "held"])
@pytest.mark.parametrize("elsewhere", [False, True], ids=["same-thread", "other-thread"])
@pytest.mark.parametrize("name", list(_MOVE_FIXTURES))
@pytest.mark.parametrize("move", MOVES)
def test_moves_return_whole_or_raise_with_the_trees_as_they_were_when_memory_runs_out(move, name, elsewhere, held):
    assert_whole_when_memory_runs_out(build_only_module("_kruxtest"), lambda: _move_fixtures(name, elsewhere, held),
                                      lambda other, source, element, proxies: move(other, source, element),
                                      lambda trees: [arbo.tostring(t.getroottree()) for t in trees[:2]])


def test_extend_moves_each_element_whole_when_memory_runs_out():
    """extend() takes its elements one at a time (from an iterator, the next one comes only once the one before is
    in): memory running out moves the elements before the one it failed on, each whole, and none after it."""
    fm = build_only_module("_kruxtest")

    def trees():
        return arbo.XML("<a><m/></a>"), arbo.XML('<b xmlns="urn:d"><c><q/></c><d/><e a="1"/></b>')

    states = []  # the trees after extending by the first k elements
    for k in range(4):
        a, b = trees()
        a.extend(list(b)[:k])
        states.append([arbo.tostring(a), arbo.tostring(b)])
    seen = set()
    for at in range(200):
        a, b = trees()
        fm.fm_arm(at, at + 1)
        try:
            a.extend(list(b))
            moved = 3
        except MemoryError:
            moved = None
        finally:
            _, failed = fm.fm_disarm()
        state = [arbo.tostring(a), arbo.tostring(b)]
        assert state in states, at
        assert moved is None or state == states[3], at
        seen.add(states.index(state))
        if not failed:
            break
    else:
        pytest.fail("extend makes more than 200 allocations")
    assert seen == {0, 1, 2, 3}
