"""krux.rovevarir value types: the built-in type checks and stringifiers, PyType and its registration order,
type names of Python values and the setting of the type-annotation attribute."""
import math

import pytest

from krux import arbo


def registered(R, name):
    return {t.name: t for t in R.getRegisteredTypes()}[name]


def fits(check, value):
    try:
        check(value)
    except (ValueError, TypeError):
        return False
    return True


INT_TEXTS = [("42", True), (" -7 ", True), ("+0", True), ("007", True), ("", False), ("   ", False), ("+", False),
             ("1.0", False), ("1E3", False), ("- 1", False), ("1 2", False), ("1_000", False), ("0x1F", False),
             ("\u0663", False), ("99999999999999999999999999", True)]
FLOAT_TEXTS = [("1.", True), (".5", True), ("1.E5", True), ("1E+05", True), ("1e5", True), ("-2.5E-3", True),
               ("2.5e-07", True), ("inf", True), ("-Inf", True), ("+NAN", True), ("nan\n", True), ("42", True),
               ("1e999", True), (".", False), (".E5", False), ("1E", False), ("1E+", False), ("E5", False),
               ("e5", False), ("infinity", False), ("in", False), ("1.5.2", False), ("1 .5", False)]
BOOL_TEXTS = [("true", True), ("false", True), ("1", True), ("0", True), ("True", False), ("TRUE", False),
              ("yes", False), ("", False), (None, False)]


@pytest.mark.parametrize("name, value, expected", [
    *[pytest.param("int", v, e, id="int-%r" % v) for v, e in INT_TEXTS],
    *[pytest.param("float", v, e, id="float-%r" % v) for v, e in FLOAT_TEXTS],
    *[pytest.param("bool", v, e, id="bool-%r" % v) for v, e in BOOL_TEXTS],
])
def test_builtin_type_checks(rovevarir, name, value, expected):
    assert fits(registered(rovevarir, name).type_check, value) is expected


@pytest.mark.parametrize("name, value, error, message", [
    pytest.param("int", "x", ValueError, "", id="int-rejects-without-message"),
    pytest.param("int", None, TypeError, "'NoneType' is not iterable", id="int-none"),
    pytest.param("float", None, TypeError, "'NoneType' is not iterable", id="float-none"),
    pytest.param("bool", None, ValueError, "", id="bool-none"),
    pytest.param("int", 5, TypeError, "expected str, got int", id="int-not-text"),
])
def test_builtin_check_errors(rovevarir, name, value, error, message):
    with pytest.raises(error) as info:
        registered(rovevarir, name).type_check(value)
    assert str(info.value) == message


@pytest.mark.parametrize("name, value, expected", [
    pytest.param("float", math.inf, "INF", id="inf"),
    pytest.param("float", -math.inf, "-INF", id="minus-inf"),
    pytest.param("float", math.nan, "NaN", id="nan"),
    pytest.param("float", 2.5, "2.5", id="float"),
    pytest.param("float", 1e20, "1e+20", id="exponent"),
    pytest.param("float", 3, "3", id="int-value"),
    pytest.param("bool", 0, "false", id="zero"),
    pytest.param("bool", "", "false", id="empty-text"),
    pytest.param("bool", 1, "true", id="one"),
    pytest.param("bool", "x", "true", id="text"),
    pytest.param("int", 5, "5", id="int-uses-str"),
])
def test_builtin_stringifiers(rovevarir, name, value, expected):
    assert registered(rovevarir, name).stringify(value) == expected


def test_float_stringifier_refuses_non_numbers(rovevarir):
    with pytest.raises(TypeError):
        registered(rovevarir, "float").stringify("x")


def test_registered_types_after_start_up(rovevarir):
    types = rovevarir.getRegisteredTypes()
    assert [t.name for t in types] == ["int", "float", "bool", "long", "str", "NoneType", "none"]
    assert repr(types[0]) == "PyType(int, IntElement)"
    assert registered(rovevarir, "str").type_check is None
    assert registered(rovevarir, "str").stringify is str
    assert registered(rovevarir, "int").xmlSchemaTypes[:2] == ["integer", "int"]
    assert registered(rovevarir, "bool").xmlSchemaTypes == ["boolean"]


@pytest.mark.parametrize("args, error, message", [
    pytest.param((5, None, "StringElement"), TypeError, "Type name must be a string", id="number-name"),
    pytest.param(("x", 5, "StringElement"), TypeError, "Type check function must be callable (or None)",
                 id="number-check"),
    pytest.param(("x", None, object), TypeError, "Data classes must inherit from ObjectifiedDataElement",
                 id="not-a-data-class"),
    pytest.param((b"\xff", None, "StringElement"), UnicodeDecodeError, None, id="non-ascii-bytes-name"),
])
def test_pytype_construction_errors(rovevarir, args, error, message):
    args = tuple(getattr(rovevarir, a) if a == "StringElement" else a for a in args)
    with pytest.raises(error) as info:
        rovevarir.PyType(*args)
    if message is not None:
        assert str(info.value) == message


def test_pytype_construction(rovevarir):
    t = rovevarir.PyType(b"abc", None, rovevarir.StringElement)
    assert t.name == "abc" and t.stringify is str and t.xmlSchemaTypes == []
    tree = rovevarir.PyType("TREE", None, object)
    with pytest.raises(ValueError, match="^Cannot register tree type$"):
        tree.register()
    with pytest.raises(TypeError):
        rovevarir.PyType("x", None)
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del t.xmlSchemaTypes
    t.xmlSchemaTypes = (1, "b")
    assert t.xmlSchemaTypes == ["1", "b"]


def _check(text):
    if text != "yes":
        raise ValueError


def _names(R):
    return [t.name for t in R.getRegisteredTypes()]


@pytest.mark.parametrize("keywords, order", [
    pytest.param({}, ["int", "float", "bool", "yes"], id="appended"),
    pytest.param({"before": ["float"]}, ["int", "yes", "float", "bool"], id="before-float"),
    pytest.param({"after": ["float"]}, ["int", "float", "bool", "yes"], id="after-float"),
    pytest.param({"before": ["bool"], "after": ["int"]}, ["int", "float", "yes", "bool"], id="between"),
    pytest.param({"before": ["str"]}, ["int", "float", "bool", "yes"], id="unchecked-type-ignored"),
    pytest.param({"before": "int float"}, ["yes", "int", "float", "bool"], id="any-container"),
])
def test_register_order(rovevarir, keywords, order):
    t = rovevarir.PyType("yes", _check, rovevarir.StringElement)
    t.register(**keywords)
    assert _names(rovevarir)[:4] == order


def test_inconsistent_order_leaves_the_registry_intact(rovevarir):
    t = rovevarir.PyType("yes", _check, rovevarir.StringElement)
    t.xmlSchemaTypes = ["yesno"]
    t.register()
    before = _names(rovevarir)
    with pytest.raises(ValueError, match="^inconsistent before/after dependencies$"):
        t.register(before=["int"], after=["bool"])
    assert _names(rovevarir) == before
    assert rovevarir.fromstring("<r><a>yes</a><b>1</b></r>").a.__class__ is rovevarir.StringElement


def test_new_type_takes_part_in_guessing_and_schema_lookup(rovevarir):
    class YesElement(rovevarir.ObjectifiedDataElement):
        pass
    t = rovevarir.PyType("yes", _check, YesElement)
    t.xmlSchemaTypes = ["yesno"]
    t.register(before=["int"])
    root = rovevarir.fromstring(
        "<r xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><a>yes</a><b xsi:type='x:yesno'>no</b></r>")
    assert type(root.a) is YesElement and type(root.b) is YesElement
    t.unregister()
    assert type(rovevarir.fromstring("<r><a>yes</a></r>").a) is rovevarir.StringElement


def test_shared_check_object_moves_the_entry(rovevarir):
    int_type = registered(rovevarir, "int")
    other = rovevarir.PyType("myint", int_type.type_check, rovevarir.IntElement)
    other.register()
    names = _names(rovevarir)
    assert names[:3] == ["float", "bool", "myint"]
    assert "int" in names  # still registered by name
    assert type(rovevarir.fromstring("<r><a>5</a></r>").a) is rovevarir.FloatElement  # float's check comes first


def test_schema_names_take_effect_at_registration(rovevarir):
    t = rovevarir.PyType("yes", None, rovevarir.StringElement)
    t.register()
    t.xmlSchemaTypes.append("yesno")
    xml = "<r xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><a xsi:type='yesno'>5</a></r>"
    assert type(rovevarir.fromstring(xml).a) is rovevarir.IntElement
    t.register()
    assert type(rovevarir.fromstring(xml).a) is rovevarir.StringElement


def test_unregister_keeps_a_newer_type_of_the_same_name(rovevarir):
    first = rovevarir.PyType("dup", None, rovevarir.StringElement)
    first.xmlSchemaTypes = ["dupschema"]
    first.register()
    second = rovevarir.PyType("dup", None, rovevarir.StringElement)
    second.register()
    first.unregister()
    assert registered(rovevarir, "dup") is second
    xml = "<r xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><a xsi:type='dupschema'>5</a></r>"
    assert type(rovevarir.fromstring(xml).a) is rovevarir.IntElement
    first.unregister()  # not registered any more: no error


@pytest.mark.parametrize("value, expected", [
    pytest.param("abc", "str", id="str"), pytest.param(b"abc", "str", id="bytes"),
    pytest.param(1, "int", id="int"), pytest.param(True, "bool", id="bool"),
    pytest.param(None, "NoneType", id="none"), pytest.param([], "list", id="list"),
    pytest.param(1.5, "float", id="float"), pytest.param(arbo.Element("x"), "_Element", id="dotted-name"),
])
def test_pytypename(rovevarir, value, expected):
    assert rovevarir.pytypename(value) == expected


def test_pytypename_argument_count(rovevarir):
    with pytest.raises(TypeError):
        rovevarir.pytypename()
    with pytest.raises(TypeError):
        rovevarir.pytypename(1, 2)


def test_set_pytype_attribute_tag(rovevarir):
    R = rovevarir
    R.set_pytype_attribute_tag("{urn:x}kind")
    assert R.PYTYPE_ATTRIBUTE == "{urn:x}kind"
    root = R.fromstring("<r xmlns:x='urn:x'><a x:kind='str'>5</a><b>6</b></r>")
    assert type(root.a) is R.StringElement
    root.c = 7
    assert root.c.get("{urn:x}kind") == "int"
    assert R.E.x(1).nsmap["py"] == "urn:krux:rovevarir:pytype"  # the default map stays as built at load
    R.set_pytype_attribute_tag(b"{urn:y}k")
    assert R.PYTYPE_ATTRIBUTE == "{urn:y}k"
    R.set_pytype_attribute_tag()
    assert R.PYTYPE_ATTRIBUTE == "{urn:krux:rovevarir:pytype}pytype"


@pytest.mark.parametrize("tag, error, message", [
    pytest.param("kind", AttributeError, None, id="no-namespace"),
    pytest.param("{}kind", AttributeError, None, id="empty-namespace"),
    pytest.param("", ValueError, "Empty tag name", id="empty"),
    pytest.param("{urn:x", ValueError, "Invalid tag name", id="unclosed"),
    pytest.param(5, TypeError, None, id="number"),
])
def test_set_pytype_attribute_tag_errors(rovevarir, tag, error, message):
    with pytest.raises(error) as info:
        rovevarir.set_pytype_attribute_tag(tag)
    if message:
        assert str(info.value) == message
    assert rovevarir.PYTYPE_ATTRIBUTE == "{urn:krux:rovevarir:pytype}pytype"
