"""krux.rovevarir element maker: per-tag callers and their cache, values to text and type annotation,
children, dicts and keyword attributes, namespaces and user element factories."""
import math

import pytest

from krux import arbo

PY = "{urn:krux:rovevarir:pytype}pytype"
NIL = "{http://www.w3.org/2001/XMLSchema-instance}nil"


@pytest.mark.parametrize("children, text, pytype", [
    pytest.param((5,), "5", "int", id="int"),
    pytest.param((5.5,), "5.5", "float", id="float"),
    pytest.param((math.inf,), "INF", "float", id="inf"),
    pytest.param((True,), "true", "bool", id="bool"),
    pytest.param(("abc",), "abc", "str", id="str"),
    pytest.param((b"abc",), "abc", "str", id="bytes"),
    pytest.param((1, 2), "12", "str", id="two-ints"),
    pytest.param((1, "a"), "1a", "str", id="int-and-text"),
    pytest.param(([1],), "[1]", "str", id="unregistered-type"),
    pytest.param((None,), None, None, id="single-none"),
    pytest.param((None, None), None, None, id="two-nones"),
    pytest.param((), None, None, id="nothing"),
])
def test_values(rovevarir, children, text, pytype):
    element = rovevarir.E.value(*children)
    assert element.text == text
    assert element.get(PY) == pytype
    assert element.get(NIL) == ("true" if children == (None,) else None)


def test_children_tails_and_dicts(rovevarir):
    E = rovevarir.E
    root = E.root(E.child(), "t", {"a": 1, "b": True, "c": 1.5, "d": "x"}, E.leaf, a="2")
    assert root.get(PY) is None
    assert root.child.tail == "t"
    assert root.leaf.nsmap == root.nsmap  # an empty child without its own nsmap
    assert [root.get(k) for k in "abcd"] == ["2", "true", "1.5", "x"]


def test_dict_subclass_and_changing_dict(rovevarir):
    class D(dict):
        pass
    assert rovevarir.E.x(D(k=1)).get("k") == "1"

    class Shrinking:
        def __init__(self, d):
            self.d = d

        def __str__(self):
            self.d.clear()
            return "v"
    d = {}
    d["k"] = Shrinking(d)
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        rovevarir.E.x(d)


def test_maker_without_annotation(rovevarir):
    M = rovevarir.ElementMaker(annotate=False)
    html = M.html(M.body(M.p("hello", {"class": "par"}, M.br, "rovevarir", style="font-weight: bold")))
    assert arbo.tostring(html) == (b'<html><body><p style="font-weight: bold" class="par">hello<br/>rovevarir'
                                   b'</p></body></html>')
    tricky = M("tricky-tag", "some text")
    assert tricky.tag == "tricky-tag" and tricky.text == "some text"
    assert M.v(5).get(PY) is None and M.v(None).get(NIL) == "true"
    assert M.v(1).nsmap == {}
    assert rovevarir.E.v(1).nsmap == {"py": "urn:krux:rovevarir:pytype",
                                       "xsi": "http://www.w3.org/2001/XMLSchema-instance",
                                       "xsd": "http://www.w3.org/2001/XMLSchema"}


def test_namespaces(rovevarir):
    M = rovevarir.ElementMaker(namespace="urn:x", nsmap={"x": "urn:x"})
    assert M.a().tag == "{urn:x}a"
    assert M("{urn:y}b").tag == "{urn:y}b"
    assert M.a is M.a
    with pytest.raises(IndexError):
        M("")
    with pytest.raises(ValueError, match="^Empty tag name$"):
        rovevarir.E("")


def test_caller_cache(rovevarir):
    M = rovevarir.ElementMaker()
    first = M.t0
    for i in range(1, 201):
        getattr(M, "t%d" % i)
    assert getattr(M, "t0") is first  # 201 callers are kept
    getattr(M, "t201")  # the 202nd empties the cache first
    assert M.t0 is not first
    assert M("__init__").tag == "__init__"
    assert M("__init__") is not None
    assert M.__foo__ is M.__foo__  # the attribute hook caches special names


def test_special_names_are_not_cached_by_call(rovevarir):
    M = rovevarir.ElementMaker()
    M("__x__")
    caller = M.__getattr__("__x__")
    assert caller is M.__getattr__("__x__")


@pytest.mark.parametrize("kwargs, positional, message", [
    pytest.param({"makeelement": 42}, (), "argument of 'makeelement' parameter must be callable, got <class 'int'>",
                 id="not-callable"),
    pytest.param({}, (None,), None, id="positional"),
])
def test_constructor_errors(rovevarir, kwargs, positional, message):
    with pytest.raises(TypeError) as info:
        rovevarir.ElementMaker(*positional, **kwargs)
    if message:
        assert str(info.value) == message


def test_user_factory(rovevarir):
    calls = []

    def factory(tag, attrib=None, nsmap=None):
        calls.append(tag)
        return arbo.Element(tag, attrib or {}, nsmap)
    M = rovevarir.ElementMaker(makeelement=factory, annotate=False)
    root = M.root(M.child, x="1")
    assert calls == ["root", "child"]
    assert arbo.tostring(root) == b'<root x="1"><child/></root>'


@pytest.mark.parametrize("result, name", [
    pytest.param(None, "NoneType", id="none"),
    pytest.param("x", "str", id="text"),
])
def test_factory_results_must_be_elements(rovevarir, result, name):
    M = rovevarir.ElementMaker(makeelement=lambda *args: result)
    with pytest.raises(TypeError) as info:
        M.root()
    assert str(info.value) == "Cannot convert %s to krux.arbo._Element" % name
    E = rovevarir.E
    with pytest.raises(TypeError):
        E.root(M.child)


def test_errors_propagate(rovevarir):
    E = rovevarir.E
    with pytest.raises(ValueError):
        E("bad tag")
    with pytest.raises(TypeError):
        E.x("text", b"bytes")
    with pytest.raises(TypeError):
        E(5)
    with pytest.raises(TypeError):
        E()


def test_maker_call_with_tag_keyword(rovevarir):
    assert rovevarir.E(tag="t").tag == "t"
    with pytest.raises(TypeError):
        rovevarir.E("t", tag="u")


def test_elements_get_rovevarir_classes(rovevarir):
    E = rovevarir.E
    root = E.root(E.a(5), E.b("x"), E.c(None))
    assert type(root) is rovevarir.ObjectifiedElement
    assert (type(root.a), type(root.b), type(root.c)) == (rovevarir.IntElement, rovevarir.StringElement,
                                                          rovevarir.NoneElement)


class ListItems(dict):
    """A dict whose items() yields lists, or what the test hands it."""

    def __init__(self, items):
        super().__init__()
        self.listed = items

    def items(self):
        return self.listed


@pytest.mark.parametrize("items, error, message", [
    pytest.param([["a", "1"]], None, None, id="two-item-lists"),
    pytest.param([["a", "1", "x"]], ValueError,
                 "dictionary update sequence element #0 has length 3; 2 is required", id="three-items"),
    pytest.param([("a", "1"), ["b"]], ValueError,
                 "dictionary update sequence element #1 has length 1; 2 is required", id="one-item"),
    pytest.param([3], TypeError, "cannot convert dictionary update sequence element #0 to a sequence",
                 id="not-a-sequence"),
])
def test_dict_child_items_split_like_dict(rovevarir, items, error, message):
    if error is None:
        assert rovevarir.E.root(ListItems(items)).get("a") == "1"
        return
    with pytest.raises(error) as info:
        rovevarir.E.root(ListItems(items))
    assert str(info.value) == message
    with pytest.raises(error) as info:
        rovevarir.DataElement(5, _xsi="integer", nsmap=ListItems(items))
    assert str(info.value) == message


def test_schema_type_prefix_from_listed_items(rovevarir):
    nsmap = ListItems([["s", "http://www.w3.org/2001/XMLSchema"]])
    element = rovevarir.DataElement(5, _xsi="integer", nsmap=nsmap)
    assert element.get("{http://www.w3.org/2001/XMLSchema-instance}type") == "s:integer"
