"""krux.rovevarir assignment: values into new elements (text, type annotation, xsi:nil), element copies,
sequences, index and slice assignment among same-tag siblings, and the errors around roots."""
import math

import pytest

from krux import arbo

PY = "{urn:krux:rovevarir:pytype}pytype"
NIL = "{http://www.w3.org/2001/XMLSchema-instance}nil"


@pytest.fixture
def R(rovevarir):
    return rovevarir


class Money:
    def __str__(self):
        return "12 EUR"


@pytest.mark.parametrize("value, text, pytype, cls", [
    pytest.param(5, "5", "int", "IntElement", id="int"),
    pytest.param(2.5, "2.5", "float", "FloatElement", id="float"),
    pytest.param(math.inf, "INF", "float", "FloatElement", id="inf"),
    pytest.param(True, "true", "bool", "BoolElement", id="bool"),
    pytest.param("abc", "abc", "str", "StringElement", id="str"),
    pytest.param("5", "5", "str", "StringElement", id="numeric-str"),
    pytest.param(b"abc", "abc", "str", "StringElement", id="bytes"),
    pytest.param(None, None, None, "NoneElement", id="none"),
    pytest.param(Money(), "12 EUR", None, "StringElement", id="unregistered-class"),
    pytest.param(10 ** 30, str(10 ** 30), "int", "IntElement", id="big-int"),
])
def test_assign_values(R, value, text, pytype, cls):
    root = R.fromstring("<root xmlns='urn:x'/>")
    root.x = value
    assert root.x.tag == "{urn:x}x"
    assert root.x.text == text
    assert root.x.get(PY) == pytype
    assert root.x.get(NIL) == ("true" if value is None else None)
    assert type(root.x) is getattr(R, cls)


def test_class_named_like_a_registered_type(R):
    int_like = type("int", (), {"__str__": lambda self: "7"})
    root = R.fromstring("<root/>")
    root.x = int_like()
    assert root.x.text == "7" and root.x.get(PY) == "int"


def test_assignment_replaces_with_a_new_element(R):
    root = R.fromstring("<root><x>1</x><y/></root>")
    old = root.x
    root.x = "new"
    assert old.text == "1" and old.getparent() is None
    assert [c.tag for c in root.getchildren()] == ["x", "y"]
    root.x = None
    assert root.x.get(NIL) == "true" and root.x.text is None
    root.x = 3
    assert root.x.get(NIL) is None and root.x.get(PY) == "int"


def test_assign_element_copies(R):
    root = R.fromstring("<root><x/></root>")
    other = arbo.fromstring("<o a='1'>t<c/></o>")
    root.y = other
    root.x = other
    assert other.tag == "o" and other.getparent() is None
    assert arbo.tostring(root) == b'<root><x a="1">t<c/></x><y a="1">t<c/></y></root>'


@pytest.mark.parametrize("existing, value, expected", [
    pytest.param("", [1, 2, 3], "<x>1</x><x>2</x><x>3</x>", id="append-three"),
    pytest.param("<x>a</x><x>b</x>", [1, 2, 3], "<x>1</x><x>2</x><x>3</x>", id="more-new"),
    pytest.param("<x>a</x><x>b</x><x>c</x><y/>", (1,), "<x>1</x><y/>", id="fewer-new"),
    pytest.param("", [[1, 2], (3,)], "<x>1</x><x>2</x><x>3</x>", id="nested-flattened"),
    pytest.param("<x>a</x><y/>", [], "<y/>", id="empty-removes"),
])
def test_assign_sequences(R, existing, value, expected):
    root = R.fromstring("<root>%s</root>" % existing)
    root.x = value
    assert arbo.tostring(root).decode().replace(' xmlns:py="urn:krux:rovevarir:pytype"', "").replace(
        ' py:pytype="int"', "") == "<root>%s</root>" % expected


def test_self_containing_list_is_refused(R):
    value = []
    value.append(value)
    root = R.fromstring("<root/>")
    with pytest.raises(RecursionError):
        root.x = value


@pytest.mark.parametrize("name, value, check", [
    pytest.param("tail", "t", lambda e: e.tail == "t", id="tail"),
    pytest.param("tail", None, lambda e: e.tail is None, id="no-tail"),
    pytest.param("tag", "renamed", lambda e: e.tag == "renamed", id="tag"),
    pytest.param("base", "http://example.com/", lambda e: e.base == "http://example.com/", id="base"),
])
def test_special_attributes_change_the_element(R, name, value, check):
    root = R.fromstring("<root><a>1</a>x</root>")
    setattr(root.a, name, value)
    assert check(root.getchildren()[0])


def test_item_assignment_by_text_key_has_no_special_names(R):
    root = R.fromstring("<root>body</root>")
    root["text"] = "child"
    assert root.text == "body" and root["text"].text == "child"
    root[b"tail"] = 1
    assert root["tail"].text == "1"


SIBLINGS = "<root><s>0</s><s>1</s><s>2</s><t/></root>"


def _texts(root):
    return [e.text for e in root.s]


@pytest.mark.parametrize("operation, expected", [
    pytest.param(lambda s: s.__setitem__(1, "x"), ["0", "x", "2"], id="index"),
    pytest.param(lambda s: s.__setitem__(-1, "x"), ["0", "1", "x"], id="negative-index"),
    pytest.param(lambda s: s.__setitem__(slice(1, 1), ["x"]), ["0", "x", "1", "2"], id="insert-after-first"),
    pytest.param(lambda s: s.__setitem__(slice(3, None), ["x"]), ["0", "1", "2", "x"], id="append-after-last"),
    pytest.param(lambda s: s.__setitem__(slice(0, 0), ["x", "y"]), ["x", "y", "0", "1", "2"], id="insert-first"),
    pytest.param(lambda s: s.__setitem__(slice(None, 0), ["x"]), ["x", "0", "1", "2"], id="start-none"),
    pytest.param(lambda s: s.__setitem__(slice(-1, -1), ["x"]), ["0", "1", "x", "2"], id="before-last"),
    pytest.param(lambda s: s.__setitem__(slice(-9, -9), ["x"]), ["x", "0", "1", "2"], id="far-negative"),
    pytest.param(lambda s: s.__setitem__(slice(1, None), ["x"]), ["0", "x"], id="replace-tail"),
    pytest.param(lambda s: s.__setitem__(slice(None, None, 2), ["x", "y"]), ["x", "1", "y"], id="extended"),
    pytest.param(lambda s: s.__setitem__(slice(0, 2), ["x", "y", "z"]), ["x", "y", "z", "2"], id="grow"),
    pytest.param(lambda s: s.__setitem__(slice(None), iter(["x"])), ["x"], id="iterator"),
])
def test_sibling_assignment(R, operation, expected):
    root = R.fromstring(SIBLINGS)
    operation(root.s[1])
    assert _texts(root) == expected
    assert root.getchildren()[-1].tag == "t"


# The same writes with siblings of the same local name in a namespace between them: those are left alone.
@pytest.mark.parametrize("operation, expected", [
    pytest.param(lambda s: s.__setitem__(1, "x"), ["0", "x"], id="index"),
    pytest.param(lambda s: s.__setitem__(-1, "x"), ["0", "x"], id="negative-index"),
    pytest.param(lambda s: s.__setitem__(-2, "x"), ["x", "1"], id="negative-index-first"),
    pytest.param(lambda s: s.__setitem__(slice(2, None), ["x"]), ["0", "1", "x"], id="append-after-last"),
    pytest.param(lambda s: s.__setitem__(slice(-1, -1), ["x"]), ["0", "x", "1"], id="before-last"),
    pytest.param(lambda s: s.__delitem__(1), ["0"], id="delete-index"),
    pytest.param(lambda s: s.__delitem__(-1), ["0"], id="delete-negative-index"),
])
def test_sibling_writes_skip_other_namespaces(R, operation, expected):
    root = R.fromstring("<root xmlns:n='urn:n'><s>0</s><n:s>n0</n:s><s>1</s><n:s>n1</n:s></root>")
    operation(root.s)
    assert _texts(root) == expected
    assert [e.text for e in root["{urn:n}s"]] == ["n0", "n1"]


@pytest.mark.parametrize("operation, error, message", [
    pytest.param(lambda s: s.__setitem__(3, "x"), IndexError, "3", id="index-beyond"),
    pytest.param(lambda s: s.__setitem__(slice(None, None, 2), ["x"]), ValueError,
                 "attempt to assign sequence of size 1 to extended slice of size 2", id="extended-size"),
    pytest.param(lambda s: s.__setitem__(slice(None, None, 0), ["x"]), ValueError, "Invalid slice", id="step-zero"),
    pytest.param(lambda s: s.__setitem__(slice(None), 5), TypeError, None, id="not-iterable"),
    pytest.param(lambda s: s.__setitem__(1.5, "x"), TypeError, None, id="float-index"),
])
def test_sibling_assignment_errors_leave_the_tree(R, operation, error, message):
    root = R.fromstring(SIBLINGS)
    with pytest.raises(error) as info:
        operation(root.s)
    if message is not None:
        assert str(info.value) == message
    assert _texts(root) == ["0", "1", "2"]


@pytest.mark.parametrize("operation", [
    pytest.param(lambda e: e.__setitem__(0, "x"), id="index-on-root"),
    pytest.param(lambda e: e.__setitem__(slice(None), ["x"]), id="slice-on-root"),
])
def test_assignment_to_a_root_is_refused(R, operation):
    root = R.fromstring(SIBLINGS)
    with pytest.raises(TypeError) as info:
        operation(root)
    assert str(info.value) == "assignment to root element is invalid"
    detached = R.fromstring(SIBLINGS).s
    detached.getparent().remove(detached)
    with pytest.raises(TypeError, match="^assignment to root element is invalid$"):
        operation(detached)


def test_addattr(R):
    root = R.fromstring("<root xmlns='urn:x'><a>1</a></root>")
    root.addattr("a", 2)
    root.addattr(tag="b", value=[True, None])
    assert [e.pyval for e in root.a] == [1, 2]
    assert [e.pyval for e in root.b] == [True, None]
    assert root.b.tag == "{urn:x}b"
    with pytest.raises(TypeError):
        root.addattr("a")


def test_assigning_invalid_names_and_text(R):
    root = R.fromstring("<root/>")
    with pytest.raises(ValueError):
        root["bad name"] = 1
    with pytest.raises(ValueError):
        root.x = "bad\x01text"
    assert root.countchildren() == 0


def test_failing_stringify_propagates(R):
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")
    root = R.fromstring("<root/>")
    with pytest.raises(RuntimeError, match="no text"):
        root.x = Bad()
    assert root.countchildren() == 0


def test_makeelement_override_must_give_an_element(R):
    class Odd(R.ObjectifiedElement):
        def makeelement(self, *args, **kwargs):
            return None
    parser = R.makeparser()
    lookup = R.RovevarirElementClassLookup(tree_class=Odd, empty_data_class=Odd)
    parser.set_element_class_lookup(lookup)
    root = R.fromstring("<root><x>abc</x></root>", parser)
    assert type(root.x) is Odd
    with pytest.raises(TypeError, match="^Cannot convert NoneType to krux.arbo._Element$"):
        root.x = 2


@pytest.mark.parametrize("edit", [
    pytest.param(lambda R, sub: setattr(sub, "x", 5), id="setattr-value"),
    pytest.param(lambda R, sub: setattr(sub, "x", "text"), id="setattr-text"),
    pytest.param(lambda R, sub: setattr(sub, "x", None), id="setattr-none"),
    pytest.param(lambda R, sub: setattr(sub, "a", [1, 2]), id="list-setter"),
    pytest.param(lambda R, sub: sub.a.__setitem__(0, 7), id="setitem"),
    pytest.param(lambda R, sub: sub.addattr("y", 3), id="addattr"),
    pytest.param(lambda R, sub: delattr(sub, "a"), id="delattr"),
    pytest.param(lambda R, sub: sub.a._setText("z"), id="setText"),
    pytest.param(lambda R, sub: R.xsiannotate(sub), id="xsiannotate"),
    pytest.param(lambda R, sub: R.pyannotate(sub), id="pyannotate"),
    pytest.param(lambda R, sub: R.annotate(sub), id="annotate"),
    pytest.param(lambda R, sub: R.annotate(sub, ignore_old=True, annotate_xsi=1, annotate_pytype=0), id="annotate-xsi"),
    pytest.param(lambda R, sub: R.deannotate(sub), id="deannotate"),
])
def test_edit_from_a_read_of_the_same_tree_is_refused(R, edit):
    root = R.fromstring("<r><sub><a>1</a><a>2</a><t/></sub></r>")
    R.annotate(root)  # something for deannotate to take away
    before = arbo.tostring(root)

    def f(context):
        with pytest.raises(RuntimeError) as info:
            edit(R, root.sub)
        return str(info.value)
    assert root.xpath("f()", extensions={(None, "f"): f}) == (
        "cannot change a document while this thread is reading it")
    assert arbo.tostring(root) == before
