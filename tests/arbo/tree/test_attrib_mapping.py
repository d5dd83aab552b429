import collections.abc
import copy

import pytest

import krux.arbo as arbo


@pytest.fixture
def el():
    return arbo.fromstring('<e xmlns:u="urn:u" a="1" u:b="2"/>')


def test_mapping_basics(el):
    attrib = el.attrib
    assert isinstance(attrib, collections.abc.MutableMapping)
    assert len(attrib) == 2 and bool(attrib)
    assert repr(attrib) == "{'a': '1', '{urn:u}b': '2'}"
    assert "a" in attrib and "{urn:u}b" in attrib and "b" not in attrib and attrib.has_key("a")
    assert attrib["a"] == "1" and attrib.get("x") is None and attrib.get("x", 5) == 5
    with pytest.raises(KeyError) as info:
        attrib["x"]
    assert info.value.args == ("x",)
    assert attrib.keys() == ["a", "{urn:u}b"] and attrib.values() == ["1", "2"]
    assert attrib.items() == [("a", "1"), ("{urn:u}b", "2")]
    assert list(attrib.iterkeys()) == attrib.keys() and list(attrib.itervalues()) == attrib.values()
    assert list(attrib.iteritems()) == attrib.items() and list(attrib) == attrib.keys()


def test_empty_mapping():
    attrib = arbo.Element("e").attrib
    assert len(attrib) == 0 and not attrib
    attrib.clear()
    assert attrib == {}


def test_set_delete_clear(el):
    attrib = el.attrib
    attrib["c"] = "3"
    attrib[arbo.QName("urn:v", "d")] = "4"
    assert el.get("c") == "3" and el.get("{urn:v}d") == "4"
    del attrib["a"]
    with pytest.raises(KeyError):
        del attrib["a"]
    attrib.clear()
    assert el.items() == [] and len(attrib) == 0


@pytest.mark.parametrize("other, equal", [
    pytest.param({"a": "1", "{urn:u}b": "2"}, True, id="same"),
    pytest.param({"{urn:u}b": "2", "a": "1"}, True, id="other-order"),
    pytest.param({"a": "1"}, False, id="missing"),
    pytest.param([("a", "1"), ("{urn:u}b", "2")], True, id="pairs"),
    pytest.param([("a", "1", "x")], False, id="triples"),
    pytest.param(5, False, id="int"),
])
def test_comparisons(el, other, equal):
    assert (el.attrib == other) is equal
    assert (el.attrib != other) is not equal


def test_comparison_with_triples_is_not_implemented(el):
    assert el.attrib.__eq__([("a", "1", "x")]) is NotImplemented
    with pytest.raises(TypeError):
        el.attrib < {}
    with pytest.raises(TypeError):
        hash(el.attrib)


def test_pop_rules(el):
    attrib = el.attrib
    assert attrib.pop("a") == "1" and "a" not in attrib
    assert attrib.pop("a", "d") == "d"
    with pytest.raises(KeyError):
        attrib.pop("a")
    with pytest.raises(TypeError) as info:
        attrib.pop("a", 1, 2)
    assert str(info.value) == "pop expected at most 2 arguments, got 3"
    assert el.items() == [("{urn:u}b", "2")]


@pytest.mark.parametrize("source", [
    pytest.param({"x": "1", "y": "2"}, id="dict"),
    pytest.param([("x", "1"), ("y", "2")], id="pairs"),
    pytest.param(iter([("x", "1"), ("y", "2")]), id="iterator"),
])
def test_update(source):
    el = arbo.Element("e")
    el.attrib.update(source)
    assert el.items() == [("x", "1"), ("y", "2")]


def test_update_from_another_mapping_and_with_bad_entries():
    el = arbo.Element("e", x="1")
    other = arbo.Element("o", y="2")
    el.attrib.update(other.attrib)
    assert el.items() == [("x", "1"), ("y", "2")]
    with pytest.raises(ValueError):
        el.attrib.update([("z", "3"), ("a", "1", "x")])
    assert el.get("z") == "3" and el.get("a") is None
    with pytest.raises(TypeError):
        el.attrib.update([5])


def test_iteration_is_a_snapshot(el):
    seen = []
    for key in el.attrib:
        seen.append(key)
        el.attrib.clear()
        el.set("new" + str(len(seen)), "x")
    assert seen == ["a", "{urn:u}b"]
    for key in el.attrib.keys():
        del el.attrib[key]
    assert len(el.attrib) == 0


def test_copies_are_plain_dicts(el):
    for dup in (copy.copy(el.attrib), copy.deepcopy(el.attrib)):
        assert type(dup) is dict and dup == {"a": "1", "{urn:u}b": "2"}
    dup["a"] = "changed"
    assert el.get("a") == "1"


def test_constructor_and_uninitialised():
    el = arbo.Element("e", a="1")
    assert arbo._Attrib(el) == {"a": "1"} and arbo._Attrib(element=el) == {"a": "1"}
    with pytest.raises(TypeError):
        arbo._Attrib(None)
    with pytest.raises(TypeError):
        arbo._Attrib()
    with pytest.raises(TypeError):
        class Sub(arbo._Attrib):
            pass
    ghost = arbo._Attrib.__new__(arbo._Attrib)
    for action in (len, repr, list, lambda a: a["x"], lambda a: a.pop("x"), lambda a: a.update({}),
                   lambda a: a.clear(), lambda a: a == {}, lambda a: a.__setitem__("x", "1")):
        with pytest.raises((AssertionError, TypeError)):
            action(ghost)


def test_values_whose_eq_edits_the_element(el):
    class Evil(dict):
        def __eq__(self, other):
            el.attrib.clear()
            return NotImplemented

        __hash__ = None

    assert (el.attrib == Evil(a="1")) in (True, False)
    assert len(el.attrib) == 0


def test_attribute_iterator_type_when_made_from_python():
    # readied but not published: C code gets it through the exported iterattributes
    [iterator_class] = [cls for cls in object.__subclasses__()
                        if cls.__module__ == "krux.arbo" and cls.__name__ == "_AttribIterator"]
    assert not hasattr(arbo, "_AttribIterator")
    iterator = iterator_class.__new__(iterator_class)
    assert list(iterator) == [] and list(iterator) == []


# ---- DTD defaults and keyword arguments ---------------------------------------------------------------

def test_dtd_default_attributes_are_read_but_cannot_be_deleted():
    root = arbo.fromstring(b'<!DOCTYPE r [<!ENTITY e "x"><!ATTLIST r d CDATA "dflt">]><r a="1"/>')
    assert root.get("d") == "dflt" and root.attrib["d"] == "dflt" and "d" in root.attrib
    for action in (lambda: root.attrib.__delitem__("d"), lambda: root.attrib.pop("d"),
                   lambda: root.attrib.pop("d", None)):
        with pytest.raises(KeyError) as info:
            action()
        assert info.value.args == ("d",)
    assert root.attrib == {"a": "1"} and root.get("d") == "dflt"
    assert arbo.tostring(root) == b'<r a="1"/>'


def test_methods_take_keywords():
    el = arbo.Element("e", a="1")
    assert el.attrib.get(key="a") == "1" and el.attrib.get("z", default=2) == 2
    el.attrib.update(sequence_or_dict={"b": "2"})
    assert el.attrib == {"a": "1", "b": "2"}
    with pytest.raises(TypeError):
        el.attrib.get("a", nonsense=1)
