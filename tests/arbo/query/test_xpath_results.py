"""Values between Python and XPath: evaluation results, extension-function results and arguments,
and the smart strings that remember where a text came from."""
import math
import pickle

import pytest

from krux import arbo

XML = b"""<r xmlns="urn:d" xmlns:p="urn:p"><a x="1" p:y="2">t1<b/>t2<!--c-->t3</a><![CDATA[cd]]><?pi data?></r>"""


@pytest.fixture
def root():
    return arbo.fromstring(XML)


NS = {"d": "urn:d", "p": "urn:p"}


def call_with(root, expression, value):
    """Evaluates expression with f() returning value."""
    return root.xpath(expression, namespaces=NS, extensions={(None, "f"): lambda ctx: value})


# ---- evaluation results -------------------------------------------------------------------------------


@pytest.mark.parametrize("expression, expected", [
    pytest.param("count(//d:a)", 1.0, id="number"),
    pytest.param("1 div 0", math.inf, id="infinity"),
    pytest.param("-1 div 0", -math.inf, id="minus-infinity"),
    pytest.param("boolean(//d:a)", True, id="true"),
    pytest.param("//d:a = 'nothing'", False, id="false"),
    pytest.param("string(//d:a/@x)", "1", id="string"),
    pytest.param("/", [], id="document-node"),
    pytest.param("//d:zz", [], id="empty-node-set"),
    pytest.param("name(//d:a/@p:y)", "p:y", id="prefixed-name"),
])
def test_result_values(root, expression, expected):
    result = root.xpath(expression, namespaces=NS)
    assert result == expected
    assert type(result) is type(expected) or isinstance(result, str)


def test_nan_result(root):
    assert math.isnan(root.xpath("number('x')"))


def test_node_kinds_in_results(root):
    a = root[0]
    result = root.xpath("//node()", namespaces=NS)
    comment, pi = a[1], root[1]
    assert result[:3] == [root, a, "t1"]
    assert comment in result and pi in result
    assert "cd" in result  # CDATA text
    assert root.xpath("//comment()") == [comment]
    assert root.xpath("//processing-instruction()") == [pi]


def test_namespace_nodes(root):
    pairs = root.xpath("namespace::*")
    assert (None, "urn:d") in pairs
    assert ("p", "urn:p") in pairs
    assert ("xml", "http://www.w3.org/XML/1998/namespace") in pairs


# ---- smart strings ---------------------------------------------------------------------------------------


def test_text_results_know_their_place(root):
    a, b, comment = root[0], root[0][0], root[0][1]
    t1, t2, t3 = root.xpath("//d:a/text()", namespaces=NS)
    assert (t1, t1.getparent(), t1.is_text, t1.is_tail, t1.is_attribute) == ("t1", a, True, False, False)
    assert (t2, t2.getparent(), t2.is_text, t2.is_tail) == ("t2", b, False, True)
    assert (t3, t3.getparent(), t3.is_tail) == ("t3", comment, True)
    assert t1.attrname is None


def test_attribute_results(root):
    x, y = root.xpath("//d:a/@*", namespaces=NS)
    assert (x, x.attrname, x.is_attribute, x.is_text, x.getparent()) == ("1", "x", True, False, root[0])
    assert (y, y.attrname) == ("2", "{urn:p}y")


def test_string_value_results(root):
    s = root.xpath("string(//d:a)", namespaces=NS)
    assert type(s) is arbo._ElementUnicodeResult
    assert s == "t1t2t3"
    assert s.getparent() is None
    assert (s.is_text, s.is_tail, s.is_attribute, s.attrname) == (False, False, False, None)


@pytest.mark.parametrize("evaluate", [
    pytest.param(lambda r, e: r.xpath(e, namespaces=NS, smart_strings=False), id="element"),
    pytest.param(lambda r, e: arbo.XPath(e, namespaces=NS, smart_strings=False)(r), id="xpath"),
    pytest.param(lambda r, e: arbo.XPathEvaluator(r, namespaces=NS, smart_strings=False)(e), id="evaluator"),
])
def test_plain_strings_when_asked(root, evaluate):
    for expression in ("string(//d:a)", "//d:a/text()", "//@x"):
        result = evaluate(root, expression)
        for s in result if isinstance(result, list) else [result]:
            assert type(s) is str


def test_smart_string_is_a_str(root):
    s = root.xpath("string(//d:a/@x)", namespaces=NS)
    assert isinstance(s, str) and s + "!" == "1!" and hash(s) == hash("1")
    assert str(s) == "1" and type(str(s)) is str
    copy = pickle.loads(pickle.dumps(root.xpath("//@x")[0]))
    assert copy == "1"
    with pytest.raises(TypeError):
        type("Sub", (arbo._ElementUnicodeResult,), {})


def test_smart_string_keeps_its_element_alive():
    text = arbo.fromstring("<a>x<b/>y</a>").xpath("//text()")[1]
    assert text.getparent().tag == "b"
    assert text.getparent().getparent().tag == "a"


# ---- extension-function results (Python to XPath) -----------------------------------------------------------


@pytest.mark.parametrize("value, expression, expected", [
    pytest.param(None, "count(f())", 0.0, id="none-is-empty-node-set"),
    pytest.param([], "count(f())", 0.0, id="empty-list"),
    pytest.param((), "count(f())", 0.0, id="empty-tuple"),
    pytest.param(True, "f() = true()", True, id="bool"),
    pytest.param(1, "f() + 1", 2.0, id="int-is-number"),
    pytest.param(2.5, "f() * 2", 5.0, id="float"),
    pytest.param("abc", "concat(f(), '!')", "abc!", id="str"),
    pytest.param(b"ab\x00cd", "string-length(f())", 2.0, id="bytes-end-at-nul"),
    pytest.param(b"xyz", "f()", "xyz", id="bytes"),
])
def test_function_results(root, value, expression, expected):
    assert call_with(root, expression, value) == expected


def test_true_is_boolean_not_number(root):
    assert call_with(root, "f()", True) is True
    assert call_with(root, "f()", 1) == 1.0


def test_element_results(root):
    a = root[0]
    assert call_with(root, "f()", a) == [a]
    assert call_with(root, "f()/d:b", a) == [a[0]]
    assert call_with(root, "f()", [a, a[0]]) == [a, a[0]]


def test_strings_in_node_set_results(root):
    a = root[0]
    result = call_with(root, "f()", [a, "x", "y", b"z"])
    assert result[0] is a and result[1:] == ["x", "y", "z"]
    holder = result[1].getparent()
    assert holder.tag == "text-root" and holder.getparent() is None
    # the strings are separate text nodes, kept apart by empty comments
    assert [n if isinstance(n, str) else n.text for n in holder.xpath("node()")] == ["x", "", "y", "", "z"]
    assert call_with(root, "count(f()[self::text()])", ["x", "y"]) == 2.0
    assert call_with(root, "string(f()[2])", ["x", "y"]) == "y"


@pytest.mark.parametrize("value, error, message", [
    pytest.param({}, arbo.XPathResultError, "Unknown return type: dict", id="dict"),
    pytest.param(object(), arbo.XPathResultError, "Unknown return type: object", id="object"),
    pytest.param([1], arbo.XPathResultError, "This is not a supported node-set result: 1", id="number-in-list"),
    pytest.param([None], arbo.XPathResultError, "This is not a supported node-set result: None", id="none-in-list"),
    pytest.param("a\x01", ValueError,
                 "All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control characters",
                 id="control-character"),
])
def test_unsupported_function_results(root, value, error, message):
    with pytest.raises(error) as info:
        call_with(root, "f()", value)
    assert str(info.value) == message
    assert root.xpath("count(node())") == 3.0


def test_elements_of_other_documents(root):
    # a result element of another document comes back as a detached copy in the evaluation document
    other = arbo.fromstring("<o><p>1</p></o>")
    result = call_with(root, "f()", other)
    assert result[0] is not other and result[0].tag == "o" and result[0].findtext("p") == "1"
    assert result[0].getparent() is None and result[0].getroottree().getroot() is root
    made = []

    def build(ctx):
        e = arbo.Element("made")
        arbo.SubElement(e, "child").text = "x"
        made.append(e.getroottree())
        return e

    result = root.xpath("string(f()/child)", extensions={(None, "f"): build})
    assert result == "x"


def test_result_from_a_document_that_is_gone_is_copied(root):
    def fresh(ctx):
        return arbo.fromstring("<fresh><x/></fresh>")

    found = root.xpath("f()/x", extensions={(None, "f"): fresh})
    assert [e.tag for e in found] == ["x"]
    assert found[0].getparent() is None
    text = root.xpath("f()/text()", extensions={(None, "f"): lambda ctx: arbo.fromstring("<t>abc</t>")})
    assert text == ["abc"] and text[0].getparent().tag == "t"


# ---- extension-function arguments (XPath to Python) --------------------------------------------------------


def test_function_arguments(root):
    seen = []

    def f(ctx, *args):
        seen.append(args)
        return 1

    root.xpath("f(1, 'a', //d:b, true(), //@x, string(//d:a))", namespaces=NS, extensions={(None, "f"): f})
    number, text, nodes, flag, attrs, value = seen[0]
    assert (number, text, flag, value) == (1.0, "a", True, "t1t2t3")
    assert type(number) is float
    assert nodes == [root[0][0]]
    assert attrs == ["1"] and attrs[0].is_attribute
    root.xpath("f()", extensions={(None, "f"): f})
    assert seen[1] == ()
