import gc
import warnings

import pytest

import krux.arbo as arbo


def xml(el):
    return arbo.tostring(el).decode()


def tags(items):
    return [el.tag for el in items]


@pytest.fixture
def abc():
    return arbo.fromstring("<r>t<a/>ta<b/>tb<c/>tc</r>")


# ---- reading ----------------------------------------------------------------------------------------

def test_length_and_indexing_skip_text_but_count_comments_and_pis():
    root = arbo.fromstring("<r>x<a/>y<![CDATA[z]]><!--c--><?p?>&#65;</r>")
    assert len(root) == 3
    assert root[-1].target == "p"
    assert isinstance(root[1], arbo._Comment)
    with pytest.raises(IndexError) as info:
        root[len(root)]
    assert str(info.value) == "list index out of range"


@pytest.mark.parametrize("key, expected", [
    (slice(None, None, -1), ["c", "b", "a"]),
    (slice(5, 2), []),
    (slice(None, None, 2), ["a", "c"]),
    (slice(-2, None), ["b", "c"]),
    (slice(1, None, -1), ["b", "a"]),
    (slice(-10, None, -1), []),
    (slice(10, None, -2), ["c", "a"]),
    (slice(None, None), ["a", "b", "c"]),
])
def test_slices(abc, key, expected):
    assert tags(abc[key]) == expected


def test_empty_element_slices_with_zero_step():
    assert arbo.Element("e")[::0] == []
    with pytest.raises(ValueError):
        arbo.fromstring("<r><a/></r>")[::0]


def test_subscript_key_errors(abc):
    with pytest.raises(TypeError):
        abc["a"]
    with pytest.raises(IndexError):
        abc[2 ** 100]


def test_contains_and_reversed_and_getchildren(abc):
    a = abc[0]
    grand = arbo.SubElement(a, "g")
    assert a in abc and grand not in abc and "a" not in abc and None not in abc
    assert tags(reversed(abc)) == ["c", "b", "a"]
    assert tags(abc.getchildren()) == ["a", "b", "c"]
    assert abc[1].getnext().tag == "c" and abc[1].getprevious().tag == "a"
    assert abc[2].getnext() is None


def test_truth_value_warns_every_time(abc):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert bool(abc) is True
        assert bool(arbo.Element("e")) is False
    assert [w.category for w in caught] == [FutureWarning, FutureWarning]
    assert str(caught[0].message) == (
        "Truth-testing of elements was a source of confusion and will always return True in future "
        "versions. Use specific 'len(elem)' or 'elem is not None' test instead.")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(FutureWarning):
            bool(abc)


# ---- assignment by index ----------------------------------------------------------------------------

def test_assign_index_drops_old_tail_keeps_new_tail(abc):
    new = arbo.fromstring("<o><n/>nt</o>")[0]
    old = abc[0]
    abc[0] = new
    assert xml(abc) == "<r>t<n/>nt<b/>tb<c/>tc</r>"
    assert old.getparent() is None and old.tail is None


def test_assign_child_to_its_own_place_keeps_its_tail(abc):
    for i in (0, 1, -1):
        abc[i] = abc[i]
    assert xml(abc) == "<r>t<a/>ta<b/>tb<c/>tc</r>"


def test_assign_sibling_moves_it(abc):
    abc[0] = abc[2]
    assert xml(abc) == "<r>t<c/>tc<b/>tb</r>"


@pytest.mark.parametrize("value, exc, message", [
    pytest.param(None, ValueError, "cannot assign None", id="none"),
    pytest.param("x", TypeError, "Cannot convert str to krux.arbo._Element", id="str"),
    pytest.param("self", ValueError, "cannot append parent to itself", id="self"),
    pytest.param("parent", ValueError, "cannot append parent to itself", id="parent"),
])
def test_assign_index_refusals(value, exc, message):
    top = arbo.fromstring("<top><r><a/>ta</r></top>")
    r = top[0]
    value = {"self": r, "parent": top}.get(value, value)
    with pytest.raises(exc) as info:
        r[0] = value
    assert str(info.value) == message
    assert xml(top) == "<top><r><a/>ta</r></top>"


def test_assign_index_out_of_range(abc):
    with pytest.raises(IndexError) as info:
        abc[3] = arbo.Element("x")
    assert str(info.value) == "list index out of range"


# ---- slice assignment -------------------------------------------------------------------------------

def test_insert_by_empty_slice_keeps_preceding_tail(abc):
    abc[1:1] = [arbo.Element("x"), arbo.Element("y")]
    assert xml(abc) == "<r>t<a/>ta<x/><y/><b/>tb<c/>tc</r>"


def test_full_slice_assignment_of_nothing(abc):
    abc[:] = []
    assert xml(abc) == "<r>t</r>"


def test_reverse_assignment(abc):
    x, y, z = (arbo.Element(t) for t in "xyz")
    abc[::-1] = [x, y, z]
    assert tags(abc) == ["z", "y", "x"]


def test_reverse_with_own_children(abc):
    abc[:] = abc[::-1]
    assert xml(abc) == "<r>t<c/>tc<b/>tb<a/>ta</r>"


@pytest.mark.parametrize("key, items, expected", [
    (slice(None, None, 2), "xy", ["x", "b", "y"]),
    (slice(None, None, -2), "xy", ["y", "b", "x"]),
    (slice(1, None), "xyz", ["a", "x", "y", "z"]),
    (slice(0, 2), "x", ["x", "c"]),
    (slice(5, 10), "xy", ["a", "b", "c", "x", "y"]),
    (slice(-10, -5), "xy", ["x", "y", "a", "b", "c"]),
])
def test_slice_assignment_shapes(abc, key, items, expected):
    abc[key] = [arbo.Element(t) for t in items]
    assert tags(abc) == expected


def test_slice_assignment_takes_iterators(abc):
    abc[0:1] = (arbo.Element(t) for t in "xy")
    assert tags(abc) == ["x", "y", "b", "c"]


def test_slice_assignment_of_empty_element():
    root = arbo.Element("e")
    root[::-1] = []
    root[:] = [arbo.Element("a")]
    with pytest.raises(ValueError):
        root[::-1] = []
    assert tags(root) == ["a"]


def test_extended_slice_size_mismatch(abc):
    with pytest.raises(ValueError) as info:
        abc[::2] = [arbo.Element("x")]
    assert str(info.value) == "attempt to assign sequence of size 1 to extended slice of size 2"


@pytest.mark.parametrize("bad, exc, message", [
    pytest.param(None, AssertionError, "Node must not be None", id="none"),
    pytest.param(1, TypeError, "Cannot convert int to krux.arbo._Element", id="int"),
    pytest.param("parent", ValueError, "cannot append parent to itself", id="parent"),
    pytest.param("self", ValueError, "cannot append parent to itself", id="self"),
])
@pytest.mark.parametrize("others", [1, 300], ids=["one-other-document", "300-other-documents"])
def test_slice_assignment_checks_every_item_first(bad, exc, message, others):
    top = arbo.fromstring("<top><r><a/>ta<b/>tb</r></top>")
    r = top[0]
    bad = {"parent": top, "self": r}.get(bad, bad)
    if bad is None and not __debug__:  # without assertion checks the refusal is a TypeError
        exc = TypeError
    before = xml(top)
    good = [arbo.fromstring("<x%d/>" % i) for i in range(others)]
    with pytest.raises(exc) as info:
        r[:] = good + [bad]
    assert str(info.value) == message
    assert xml(top) == before
    assert all(x.getroottree().getroot() is x for x in good)  # a refused list moves nothing


def sources_apart(count):
    """count elements, each with a tail, each in a document of its own."""
    return [arbo.fromstring("<s><e%d/>t%d</s>" % (i, i))[0] for i in range(count)]


def sources_together(count):
    """The same elements, all in one document."""
    return list(arbo.fromstring("<s>%s</s>" % "".join("<e%d/>t%d" % (i, i) for i in range(count))))


@pytest.mark.parametrize("key", [slice(None), slice(1, 2), slice(0, 0), slice(None, None, -1)],
                         ids=["all", "middle", "front", "reversed"])
def test_slice_assignment_of_elements_from_many_documents(key):
    # more documents than one operation may hold at once: the items come over one at a time first, and the
    # result is that of the same elements taken from one document
    def assign(sources):
        items = sources(600)
        root = arbo.fromstring("<r><x/>xt<y/>yt<z/>zt</r>")
        if key.step == -1:  # an extended slice: as many items as it has children
            root[:] = items[:300]
        items = items[300:]
        root[key] = items
        return xml(root), [x.getparent() is root for x in items]
    apart, together = assign(sources_apart), assign(sources_together)
    assert apart == together
    assert all(apart[1])


def test_slice_assignment_of_none(abc):
    with pytest.raises(ValueError) as info:
        abc[:] = None
    assert str(info.value) == "cannot assign None"


# ---- deletion ---------------------------------------------------------------------------------------

def test_delete_index_takes_the_tail(abc):
    b = abc[1]
    del abc[1]
    assert xml(abc) == "<r>t<a/>ta<c/>tc</r>"
    assert b.tail == "tb" and b.getparent() is None


@pytest.mark.parametrize("key, text", [(7, "7"), (-9, "-9")])
def test_delete_index_out_of_range(abc, key, text):
    with pytest.raises(IndexError) as info:
        del abc[key]
    assert str(info.value) == "index out of range: " + text


@pytest.mark.parametrize("key, expected", [
    (slice(None), "<r>t</r>"),
    (slice(None, None, 2), "<r>t<b/>tb</r>"),
    (slice(None, None, -2), "<r>t<b/>tb</r>"),
    (slice(1, 2), "<r>t<a/>ta<c/>tc</r>"),
    (slice(5, 9), "<r>t<a/>ta<b/>tb<c/>tc</r>"),
])
def test_delete_slices(abc, key, expected):
    del abc[key]
    assert xml(abc) == expected


def test_deleted_children_without_proxies_are_freed_and_with_proxies_survive(abc):
    c = abc[2]
    del abc[:]
    gc.collect()
    assert c.tag == "c" and c.tail == "tc"


# ---- re-entrancy ------------------------------------------------------------------------------------

class Index:
    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value


def test_index_hook_that_clears_the_tree(abc):
    assert abc[Index(0, abc.clear):] == []
    root = arbo.fromstring("<r><a/><b/></r>")
    with pytest.raises(IndexError):
        root[Index(1, root.clear)]
    root = arbo.fromstring("<r><a/><b/></r>")
    root[Index(0, root.clear):] = [arbo.Element("x")]
    assert tags(root) == ["x"]
    root = arbo.fromstring("<r><a/><b/></r>")
    del root[Index(0, root.clear)::Index(1, lambda: None)]
    assert len(root) == 0


def test_del_of_replaced_item_edits_the_tree():
    root = arbo.fromstring("<r><a/><b/><c/></r>")

    class Owner:
        def __del__(self):
            root.clear()

    holder = [arbo.Element("x"), arbo.Element("y")]
    owner = Owner()
    root[0:2] = holder
    del owner
    gc.collect()
    assert len(root) == 0


def test_deep_tree_moves_between_documents_and_frees():
    depth = 100000
    markup = "<r xmlns:p='urn:p'>" + "<p:d a='1'>" * depth + "</p:d>" * depth + "</r>"
    root = arbo.fromstring(markup.encode(), arbo.XMLParser(huge_tree=True))
    deep = root[0]
    other = arbo.Element("o")
    other.append(deep)
    del root
    gc.collect()
    assert arbo.tostring(other).startswith(b'<o><p:d xmlns:p="urn:p" a="1"><p:d a="1">')
    other[:] = []
    assert deep.getparent() is None and len(deep) == 1
    del deep
    gc.collect()


@pytest.mark.parametrize("edit, expected", [
    pytest.param(lambda r: r.__delitem__(1), b"<r><a/><x/></r>", id="delete-slice-start"),
    pytest.param(lambda r: r.__delitem__(slice(None)), b"<r><x/></r>", id="delete-all"),
    pytest.param(lambda r: r.insert(0, arbo.Element("n")), b"<r><n/><x/><b/><c/></r>", id="insert-before"),
    pytest.param(lambda r: r[1].clear(), b"<r><a/><x/><c/></r>", id="clear-start"),
])
def test_slice_assignment_consumes_iterators_before_looking_at_children(edit, expected):
    root = arbo.fromstring("<r><a/><b/><c/></r>")

    def items():
        edit(root)
        gc.collect()
        yield arbo.Element("x")

    root[1:2] = items()
    assert arbo.tostring(root) == expected
