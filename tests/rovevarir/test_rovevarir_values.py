"""krux.rovevarir data elements: numbers in arithmetic and comparison, strings, None and bool elements."""
import math
import operator

import pytest


@pytest.fixture
def leaves(rovevarir):
    """Leaf elements by text, as the rovevarir parser classifies them."""
    def make(*texts):
        root = rovevarir.fromstring("<r>" + "".join("<v>%s</v>" % t if t is not None else "<v/>" for t in texts)
                                    + "</r>")
        return list(root.v) if len(texts) > 1 else root.v
    return make


NUMBER_CASES = [
    ("5", lambda e: e + 1, 6), ("5", lambda e: 1 + e, 6), ("5", lambda e: e - 1, 4), ("5", lambda e: 10 - e, 5),
    ("5", lambda e: e * 2, 10), ("5", lambda e: 2 * e, 10), ("5", lambda e: e / 2, 2.5), ("5", lambda e: 10 / e, 2.0),
    ("5", lambda e: e // 2, 2), ("5", lambda e: 11 // e, 2), ("5", lambda e: e % 3, 2), ("5", lambda e: 7 % e, 2),
    ("5", lambda e: divmod(e, 2), (2, 1)), ("5", lambda e: divmod(7, e), (1, 2)), ("5", lambda e: e ** 2, 25),
    ("5", lambda e: 2 ** e, 32), ("5", lambda e: pow(e, 2, 3), 1), ("5", lambda e: -e, -5), ("5", lambda e: +e, 5),
    ("-5", lambda e: abs(e), 5), ("5", lambda e: ~e, -6), ("5", lambda e: e << 1, 10), ("5", lambda e: 1 << e, 32),
    ("5", lambda e: e >> 1, 2), ("64", lambda e: 256 >> e // 32, 64), ("5", lambda e: e & 4, 4),
    ("5", lambda e: 4 & e, 4), ("5", lambda e: e | 2, 7), ("5", lambda e: 2 | e, 7), ("5", lambda e: e ^ 1, 4),
    ("5", lambda e: 1 ^ e, 4), ("5", lambda e: e.__hex__(), "0x5"), ("5", lambda e: e.__oct__(), "0o5"),
    ("5", lambda e: e.__div__(2), 2.5), ("5", lambda e: e.__rdiv__(10), 2.0), ("5", lambda e: e.__radd__(1), 6),
    ("5", lambda e: e.__rsub__(1), -4), ("5", lambda e: complex(e), 5 + 0j), ("5", lambda e: e.__complex__(), 5 + 0j),
    ("5", lambda e: e == 5, True), ("5", lambda e: e != 5, False), ("5", lambda e: e < 6, True),
    ("5", lambda e: 6 > e, True), ("5", lambda e: hash(e) == hash(5), True), ("5", lambda e: [0, 1, 2, 3, 4, 5][e], 5),
    ("5", lambda e: list(range(e)), [0, 1, 2, 3, 4]), ("0", lambda e: bool(e), False), ("7", lambda e: bool(e), True),
    ("5", lambda e: int(e), 5), ("5", lambda e: float(e), 5.0), ("5", lambda e: e.pyval, 5),
    ("5", lambda e: str(e), "5"), ("5", lambda e: repr(e), "5"), ("01", lambda e: str(e), "1"),
    ("1.50", lambda e: str(e), "1.5"), ("1.50", lambda e: repr(e), "1.5"), ("1.50", lambda e: e.text, "1.50"),
    ("1.50", lambda e: int(e), 1), ("1.5", lambda e: e * 2, 3.0), ("1.5", lambda e: e - 0.5, 1.0),
    ("INF", lambda e: math.isinf(e), True), ("2.5", lambda e: e.pyval, 2.5), ("2.5", lambda e: float(e), 2.5),
    ("99999999999999999999999999", lambda e: e + 1, 10 ** 26),
    ("1e999", lambda e: float(e), math.inf),
]


@pytest.mark.parametrize("text, operation, expected", [
    pytest.param(t, op, e, id="%s-%d" % (t, i)) for i, (t, op, e) in enumerate(NUMBER_CASES)])
def test_number_protocol(leaves, text, operation, expected):
    result = operation(leaves(text))
    assert result == expected
    assert type(result) is type(expected)


def test_two_number_elements(leaves):
    a, b = leaves("2", "3")
    assert a + b == 5 and type(a + b) is int
    assert a < b and b * a == 6 and a ** b == 8
    assert divmod(b, a) == (1, 1)


@pytest.mark.parametrize("texts, operation", [
    pytest.param(("5", "abc"), lambda n, s: n + s, id="int-plus-string-element"),
    pytest.param(("5", "7"), lambda n, s: n + "7", id="int-plus-text"),
    pytest.param(("2.5", "x"), lambda n, s: n.__hex__(), id="hex-of-float"),
    pytest.param(("5", "x"), lambda n, s: n @ 2, id="no-matmul"),
])
def test_number_type_errors(leaves, texts, operation):
    number, other = leaves(*texts)
    with pytest.raises(TypeError):
        operation(number, other)


def test_number_without_text(rovevarir):
    root = rovevarir.fromstring("<r xmlns:py='urn:krux:rovevarir:pytype'><v py:pytype='int'/></r>")
    element = root.v
    assert type(element) is rovevarir.IntElement
    for use in (lambda: element.pyval, lambda: int(element), lambda: element + 1, lambda: str(element)):
        with pytest.raises(TypeError):
            use()


def test_number_value_follows_the_text(leaves):
    element = leaves("5")
    element._setText("6")
    assert element + 0 == 6
    element._setText(None)
    assert element.text is None


def test_plain_number_element_needs_a_parser(rovevarir):
    parser = rovevarir.makeparser()
    lookup = __import__("krux.arbo", fromlist=["x"]).ElementDefaultClassLookup(element=rovevarir.NumberElement)
    parser.set_element_class_lookup(lookup)
    element = rovevarir.fromstring("<v>5</v>", parser)
    with pytest.raises(TypeError):
        element + 1
    element._setValueParser(lambda s: int(s) * 10)
    assert element + 1 == 51


def test_comparison_with_objects_without_pyval(leaves):
    element = leaves("5")
    assert (element == "5") is False
    assert element != object()
    with pytest.raises(TypeError):
        element < "x"


STRING_CASES = [
    ("abc", lambda e: repr(e), "'abc'"), ("abc", lambda e: str(e), "abc"), ("abc", lambda e: e + "d", "abcd"),
    ("abc", lambda e: "x" + e, "xabc"), ("abc", lambda e: e * 2, "abcabc"), ("abc", lambda e: 2 * e, "abcabc"),
    ("abc", lambda e: e.strlen(), 3), ("abc", lambda e: len(e), 1), ("abc", lambda e: e == "abc", True),
    ("abc", lambda e: e < "b", True), ("abc", lambda e: hash(e) == hash("abc"), True), ("abc", lambda e: bool(e), True),
    ("abc", lambda e: e.pyval, "abc"), ("abc", lambda e: e + None, "abc"), ("abc", lambda e: e + 1.5, "abc1.5"),
    ("%s-%s", lambda e: e % (1, 2), "1-2"), ("%s", lambda e: "<%s>" % e, "<%s>"), ("12", lambda e: int(e), 12),
    ("1.5", lambda e: float(e), 1.5), ("2", lambda e: complex(e.__complex__()), 2 + 0j),
    (None, lambda e: e.pyval, ""), (None, lambda e: e.strlen(), 0), (None, lambda e: bool(e), False),
    (None, lambda e: repr(e), "''"), (None, lambda e: str(e), ""), (None, lambda e: e + "x", "x"),
    (None, lambda e: e * 3, ""),
]


@pytest.mark.parametrize("text, operation, expected", [
    pytest.param(t, op, e, id="%s-%d" % (t, i)) for i, (t, op, e) in enumerate(STRING_CASES)])
def test_string_protocol(rovevarir, text, operation, expected):
    xml = "<r xmlns:py='urn:krux:rovevarir:pytype'><v py:pytype='str'>%s</v></r>" % (text or "")
    element = rovevarir.fromstring(xml).v
    assert type(element) is rovevarir.StringElement
    result = operation(element)
    assert result == expected and type(result) is type(expected)


def test_string_and_number_elements(leaves):
    s, n, two = leaves("abc", "5", "2")
    assert s + n == "abc5"
    assert s * two == "abcabc"
    with pytest.raises(TypeError):
        s * "2"
    with pytest.raises(TypeError):
        5 % s
    with pytest.raises(TypeError):
        s * 1.5


def test_string_without_text_conversions(leaves):
    element = leaves(None)
    with pytest.raises(TypeError) as info:
        float(element)
    assert str(info.value) == "float() argument must be a string or a number, not 'NoneType'"
    with pytest.raises(TypeError):
        int(element)
    with pytest.raises(ValueError):
        int(leaves("abc"))


def test_none_element(rovevarir):
    root = rovevarir.fromstring("<r xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>"
                                "<v xsi:nil='true'/><v xsi:nil='true'/></r>")
    a, b = root.v
    assert type(a) is rovevarir.NoneElement
    assert str(a) == repr(a) == "None"
    assert not a and a.pyval is None
    assert a == None and a == b and a != 1  # noqa: E711
    assert hash(a) == hash(None)
    with pytest.raises(TypeError):
        a < 1


@pytest.mark.parametrize("text, expected", [
    pytest.param("true", True, id="true"), pytest.param("1", True, id="one"),
    pytest.param("false", False, id="false"), pytest.param("0", False, id="zero"),
    pytest.param(None, False, id="no-text"),
])
def test_bool_element(rovevarir, text, expected):
    xml = "<r xmlns:py='urn:krux:rovevarir:pytype'><v py:pytype='bool'>%s</v></r>" % (text or "")
    element = rovevarir.fromstring(xml).v
    assert type(element) is rovevarir.BoolElement
    assert element.pyval is expected
    assert bool(element) is expected
    assert str(element) == repr(element) == str(expected)
    assert element == expected and hash(element) == hash(expected)
    assert int(element) == int(expected) and float(element) == float(expected)
    assert element + 1 == int(expected) + 1


def test_bool_element_rejects_other_texts(rovevarir):
    element = rovevarir.fromstring("<r xmlns:py='urn:krux:rovevarir:pytype'><v py:pytype='bool'>True</v></r>").v
    for use in (repr, str, hash, bool, int, float, lambda e: e.pyval, lambda e: e == 1, lambda e: e + 1):
        with pytest.raises(ValueError) as info:
            use(element)
        assert str(info.value) == "Invalid boolean value: 'True'"


def test_data_element_base(rovevarir):
    parser = rovevarir.makeparser()
    from krux import arbo
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=rovevarir.ObjectifiedDataElement))
    element = rovevarir.fromstring("<v>abc</v>", parser)
    assert repr(element) == str(element) == "abc" and element.pyval == "abc"
    empty = rovevarir.fromstring("<v/>", parser)
    assert repr(empty) == "" and empty.pyval is None


@pytest.mark.parametrize("name", ["text", "pyval"])
def test_read_only_attributes(leaves, name):
    with pytest.raises(TypeError) as info:
        setattr(leaves("5"), name, 1)
    assert str(info.value) == "attribute '%s' of 'IntElement' objects is not writable" % name


def test_operator_module_dispatch(leaves):
    element = leaves("6")
    for op, expected in [(operator.add, 8), (operator.truediv, 3.0), (operator.mod, 0), (operator.pow, 36)]:
        assert op(element, 2) == expected
