"""Python extension functions in XPath: registration, the call bridge, the evaluation context they receive,
Extension(), the global function namespaces, and the EXSLT functions (regular expressions through re)."""
import re
import types

import pytest

from krux import arbo

REGEXP = "http://exslt.org/regular-expressions"
RE = {"re": REGEXP}


@pytest.fixture
def root():
    return arbo.fromstring("<root><a>x<b/>y</a><a>z</a></root>")


# ---- registration and calls ---------------------------------------------------------------------------


def test_function_receives_context_and_arguments_in_order(root):
    seen = []

    def f(ctx, *args):
        seen.append((type(ctx).__name__, args))
        return len(args)

    assert root.xpath("f(1, 'a', //b)", extensions={(None, "f"): f}) == 3.0
    assert seen == [("_XPathContext", (1.0, "a", [root[0][0]]))]


@pytest.mark.parametrize("extensions, expression, expected", [
    pytest.param({(None, "f"): lambda c: 1}, "f()", 1.0, id="dict"),
    pytest.param([{(None, "f"): lambda c: 1}, {(None, "f"): lambda c: 2}], "f()", 2.0, id="later-dict-wins"),
    pytest.param(({("urn:x", "f"): lambda c: 3},), "x:f()", 3.0, id="tuple-of-dicts-namespaced"),
    pytest.param([types.MappingProxyType({(None, b"f"): lambda c: 4})], "f()", 4.0, id="mapping-with-items"),
    pytest.param({}, "1", 1.0, id="empty"),
])
def test_extension_forms(root, extensions, expression, expected):
    assert root.xpath(expression, namespaces={"x": "urn:x"}, extensions=extensions) == expected


@pytest.mark.parametrize("extensions, error, message", [
    pytest.param({(None, ""): len}, ValueError, "extensions must have non empty names", id="empty-name"),
    pytest.param({(None, None): len}, ValueError, "extensions must have non empty names", id="none-name"),
    pytest.param({("a", "b", "c"): len}, ValueError, None, id="three-part-key"),
    pytest.param([None], AttributeError, None, id="no-items"),
    pytest.param({(None, 5): len}, TypeError, "Argument must be bytes or unicode, got 'int'", id="int-name"),
])
def test_extension_refusals(root, extensions, error, message):
    with pytest.raises(error) as info:
        arbo.XPath("1", extensions=extensions)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("expression, message", [
    pytest.param("nothing()", "XPath function 'nothing' not found", id="plain"),
    pytest.param("x:nothing(1, 2)", "XPath function '{urn:x}nothing' not found", id="namespaced"),
])
def test_unknown_function(root, expression, message):
    for evaluate in (lambda: root.xpath(expression, namespaces={"x": "urn:x"}),
                     lambda: arbo.XPath(expression, namespaces={"x": "urn:x"})(root)):
        with pytest.raises(arbo.XPathFunctionError) as info:
            evaluate()
        assert str(info.value) == message
    assert root.xpath("count(//a)") == 2.0


def test_function_exception_reaches_caller(root):
    def boom(ctx):
        raise ValueError("boom")

    x = arbo.XPath("//a[boom()]", extensions={(None, "boom"): boom})
    with pytest.raises(ValueError) as info:
        x(root)
    assert str(info.value) == "boom"
    assert info.value.__traceback__ is not None
    ok = arbo.XPath("count(//a)", extensions={(None, "boom"): boom})
    assert ok(root) == 2.0


def test_last_failure_wins(root):
    calls = []

    def fail(ctx, n):
        calls.append(n)
        raise KeyError(n)

    with pytest.raises(KeyError):
        root.xpath("fail(1) or fail(2)", extensions={(None, "fail"): fail})


def test_wrong_argument_count_is_the_functions_own_error(root):
    with pytest.raises(TypeError):
        root.xpath("f(1)", extensions={(None, "f"): lambda ctx: 1})


def test_function_without_namespace_and_empty_namespace_differ(root):
    assert root.xpath("f()", extensions={(None, "f"): lambda c: 1}) == 1.0
    with pytest.raises(arbo.XPathFunctionError):
        root.xpath("f()", extensions={("", "f"): lambda c: 1})


# ---- the evaluation context a function receives -----------------------------------------------------------


def test_context_node(root):
    nodes = []

    def f(ctx):
        nodes.append(ctx.context_node)
        return True

    assert root.xpath("//a[f()]", extensions={(None, "f"): f}) == [root[0], root[1]]
    assert nodes == [root[0], root[1]]
    nodes.clear()
    sub = root[0]
    tree = arbo.ElementTree(sub)
    assert tree.xpath("/*[f()]", extensions={(None, "f"): f}) == [sub]
    assert tree.xpath("//b[f()]", extensions={(None, "f"): f}) == [sub[0]]
    assert nodes == [sub, sub[0]]  # the tree's own element, never the stand-in of the wrapper document


def test_context_node_of_text_is_refused(root):
    def f(ctx):
        return ctx.context_node

    with pytest.raises(arbo.XPathError) as info:
        root.xpath("//text()[f()]", extensions={(None, "f"): f})
    assert str(info.value) == "the context node is not an element, comment, processing instruction or entity"


def test_eval_context_lives_for_one_evaluation(root):
    dicts = []

    def f(ctx):
        d = ctx.eval_context
        assert d is ctx.eval_context
        d["n"] = d.get("n", 0) + 1
        dicts.append(d)
        return d["n"]

    x = arbo.XPath("//a[f() > 0]", extensions={(None, "f"): f})
    x(root)
    assert dicts[0] is dicts[1] and dicts[1]["n"] == 2
    x(root)
    assert dicts[2] is dicts[3] and dicts[2] is not dicts[0]


def test_context_class_arguments(root):
    contexts = []
    root.xpath("f()", extensions={(None, "f"): lambda ctx: contexts.append(ctx) or 1})
    XPathContext = type(contexts[0])
    assert XPathContext.__name__ == "_XPathContext" and XPathContext.__base__.__name__ == "_BaseContext"
    assert not hasattr(arbo, "_XPathContext") and not hasattr(arbo, "_BaseContext")
    with pytest.raises(TypeError) as info:
        XPathContext(None, None, "not a log", False, None, True)
    assert str(info.value) == \
        "Argument 'error_log' has incorrect type (expected krux.arbo._ErrorLog, got str)"
    XPathContext({"p": "urn:p"}, None, None, True, None, False)
    with pytest.raises(TypeError):
        XPathContext(None, None, None, True, None)  # six arguments, all required


def test_functions_hold_their_results_until_the_evaluation_ends(root):
    def make(ctx):
        e = arbo.Element("made")
        for i in range(3):
            arbo.SubElement(e, "child").text = str(i)
        return list(e)  # the parent goes with this frame; the children keep the document

    assert root.xpath("string(f()[3])", extensions={(None, "f"): make}) == "2"
    assert root.xpath("count(f()/..)", extensions={(None, "f"): make}) == 1.0


# ---- Extension() --------------------------------------------------------------------------------------------


class Functions:
    def one(self, ctx):
        return 1

    def two(self, ctx):
        return 2

    def _hidden(self, ctx):
        return 0


def test_extension_of_object(root):
    obj = Functions()
    functions = arbo.Extension(obj)
    assert set(functions) == {(None, "one"), (None, "two")}
    assert root.xpath("one() + two()", extensions=functions) == 3.0


@pytest.mark.parametrize("args, kwargs, keys", [
    pytest.param((["one"],), {"ns": "urn:f"}, {("urn:f", "one")}, id="list-with-ns"),
    pytest.param(({"one": "uno"},), {}, {(None, "uno")}, id="mapping"),
    pytest.param((("two", "_hidden"),), {}, {(None, "two"), (None, "_hidden")}, id="tuple-of-names"),
])
def test_extension_selections(args, kwargs, keys):
    assert set(arbo.Extension(Functions(), *args, **kwargs)) == keys


def test_extension_of_module():
    module = types.ModuleType("m")
    module.only = lambda ctx: 1
    module._private = lambda ctx: 0
    assert list(arbo.Extension(module)) == [(None, "only")]


@pytest.mark.parametrize("call, error", [
    pytest.param(lambda: arbo.Extension(Functions(), ["missing"]), AttributeError, id="missing-attribute"),
    pytest.param(lambda: arbo.Extension(Functions(), [1]), TypeError, id="non-string-name"),
    pytest.param(lambda: arbo.Extension(Functions(), 5), TypeError, id="not-iterable"),
    pytest.param(lambda: arbo.Extension(Functions(), None, "ns"), TypeError, id="three-positional"),
])
def test_extension_errors(call, error):
    with pytest.raises(error):
        call()


def test_extension_docstring():
    assert arbo.Extension.__doc__.startswith("Extension(module, function_mapping=None, ns=None)")


# ---- global function namespaces -------------------------------------------------------------------------------

def test_function_namespace(root):
    ns = arbo.FunctionNamespace("urn:krux-test:global")
    ns["g"] = lambda ctx, x: x * 2
    try:
        assert root.xpath("g:g(21)", namespaces={"g": "urn:krux-test:global"}) == 42.0
        ns.prefix = "gp"
        assert root.xpath("gp:g(1)") == 2.0
        assert arbo.XPath("gp:g(2)")(root) == 4.0
    finally:
        ns.prefix = None
        del ns["g"]


def test_global_function_wins_over_own_function(root):
    ns = arbo.FunctionNamespace("urn:krux-test:both")
    ns["f"] = lambda ctx: "global"
    try:
        x = arbo.XPath("b:f()", namespaces={"b": "urn:krux-test:both"},
                       extensions={("urn:krux-test:both", "f"): lambda ctx: "own"})
        assert x(root) == "global"
        assert x(root) == "global"
    finally:
        del ns["f"]


def test_global_function_without_namespace(root):
    ns = arbo.FunctionNamespace(None)
    ns["krux_test_plain"] = lambda ctx: 7
    try:
        assert root.xpath("krux_test_plain()") == 7.0
    finally:
        del ns["krux_test_plain"]
    with pytest.raises(arbo.XPathFunctionError):
        root.xpath("krux_test_plain()")


# ---- EXSLT regular expressions -----------------------------------------------------------------------------


@pytest.mark.parametrize("expression, expected", [
    pytest.param("re:test('abc', 'B', 'i')", True, id="test-ignore-case"),
    pytest.param("re:test('abc', 'B')", False, id="test-case"),
    pytest.param("re:test('abc', 'b')", True, id="test-anywhere"),
    pytest.param("re:test(12, '2')", True, id="test-number"),
    pytest.param("re:test(12, '\\.0')", True, id="number-as-float-text"),
    pytest.param("re:replace('aaa', 'a', 'g', 'b')", "bbb", id="replace-global"),
    pytest.param("re:replace('aaa', 'a', '', 'b')", "baa", id="replace-first"),
    pytest.param("re:replace('ab', '(a)(b)', '', '\\2\\1')", "ba", id="replace-groups"),
    pytest.param("re:replace('aAa', 'a', 'gi', '-')", "---", id="replace-global-ignore-case"),
    pytest.param("re:test(//a, '^x')", True, id="node-set-first-node-text"),
    pytest.param("re:test(//none, '^$')", True, id="empty-node-set"),
])
def test_regexp_values(root, expression, expected):
    assert root.xpath(expression, namespaces=RE) == expected


@pytest.mark.parametrize("expression, texts", [
    pytest.param(r"re:match('a1b2', '[a-z](\d)')", ["a1", "1"], id="first-with-groups"),
    pytest.param(r"re:match('a1b2', '[a-z](\d)', 'g')", ["1", "2"], id="global-one-group"),
    pytest.param(r"re:match('a1b2', '([a-z])(\d)', 'g')", ["a1", "b2"], id="global-groups-joined"),
    pytest.param(r"re:match('a1b2', '[a-z]\d', 'g')", ["a1", "b2"], id="global-no-group"),
    pytest.param(r"re:match('ab', '(x)?b')", ["b", ""], id="group-not-taking-part"),
    pytest.param("re:match('abc', 'x')", [], id="no-match"),
    pytest.param("re:match('abc', 'x', 'g')", [], id="no-match-global"),
])
def test_regexp_match(root, expression, texts):
    matches = root.xpath(expression, namespaces=RE)
    assert [m.text or "" for m in matches] == texts
    assert root.xpath("count(%s)" % expression, namespaces=RE) == len(texts)
    if matches:  # children of one element "matches" of a document of their own
        assert root.xpath("count(%s/..)" % expression, namespaces=RE) == 1.0
        assert root.xpath("name(%s/..)" % expression, namespaces=RE) == "matches"
        assert root.xpath("count(%s/../parent::*)" % expression, namespaces=RE) == 0.0


def test_regexp_errors(root):
    with pytest.raises(re.error):
        root.xpath("re:test('a', '(')", namespaces=RE)
    with pytest.raises(TypeError):
        root.xpath("re:replace('a', 'a', 'g')", namespaces=RE)
    with pytest.raises(TypeError):
        root.xpath("re:test('a')", namespaces=RE)


def test_regexp_can_be_switched_off(root):
    x = arbo.XPath("re:test('a', 'a')", namespaces=RE, regexp=False)
    with pytest.raises(arbo.XPathFunctionError) as info:
        x(root)
    assert str(info.value) == "XPath function '{%s}test' not found" % REGEXP


def test_regexp_replaces_own_function_of_the_same_name(root):
    own = {(REGEXP, "test"): lambda ctx, *a: "own"}
    assert root.xpath("re:test('a', 'a')", namespaces=RE, extensions=own) is True
    x = arbo.XPath("re:test('a', 'a')", namespaces=RE, extensions=own, regexp=False)
    assert x(root) == "own"


def test_regexp_in_compiled_xpath_repeats(root):
    x = arbo.XPath("//a[re:test(., '^[xz]')]", namespaces=RE)
    for _ in range(3):
        assert x(root) == [root[0], root[1]]


# ---- libexslt functions ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("namespace, expression, expected", [
    pytest.param("http://exslt.org/math", "e:max(//a/@n)", 3.0, id="math"),
    pytest.param("http://exslt.org/sets", "count(e:distinct(//a/@n))", 2.0, id="sets"),
    pytest.param("http://exslt.org/strings", "e:padding(3, 'x')", "xxx", id="strings"),
    pytest.param("http://exslt.org/dates-and-times", "e:year('2024-06-01')", 2024.0, id="dates"),
])
def test_exslt_functions_by_prefix(namespace, expression, expected):
    doc = arbo.fromstring('<r><a n="1"/><a n="3"/><a n="3"/></r>')
    assert doc.xpath(expression, namespaces={"e": namespace}) == expected
    assert arbo.XPath(expression, namespaces={"e": namespace})(doc) == expected
    with pytest.raises(arbo.XPathFunctionError):
        doc.xpath(expression, namespaces={"e": "urn:something-else"})


# ---- repeated evaluations: functions resolve against each call's registrations ------------------------------

STR = "http://exslt.org/strings"


def _global_prefix(function_namespace):
    function_namespace(prefix="g")["f"] = lambda ctx: "value"
    return arbo.XPath("g:f()"), "value"


def _global_exslt_prefix(function_namespace):
    function_namespace(STR, prefix="s")["mine"] = lambda ctx: "value"
    return arbo.XPath("s:mine()"), "value"


def _own_function_under_exslt_prefix(function_namespace):
    return arbo.XPath("str:mine()", namespaces={"str": STR}, extensions={(STR, "mine"): lambda ctx: "value"}), "value"


def _exslt_function_of_xslt_only(function_namespace):
    return arbo.XPath("str:tokenize('a b')", namespaces={"str": STR}), arbo.XPathFunctionError(
        "XPath function '{%s}tokenize' not found" % STR)


def _global_exslt_prefix_native(function_namespace):
    function_namespace(STR, prefix="s")
    return arbo.XPath("s:padding(2, 'x')"), "xx"


@pytest.mark.parametrize("make", [
    pytest.param(_global_prefix, id="global-prefix"),
    pytest.param(_global_exslt_prefix, id="global-exslt-prefix"),
    pytest.param(_own_function_under_exslt_prefix, id="own-function-exslt-prefix"),
    pytest.param(_exslt_function_of_xslt_only, id="xslt-only-exslt-name"),
    pytest.param(_global_exslt_prefix_native, id="global-exslt-prefix-libexslt"),
])
def test_compiled_xpath_repeats_its_first_result(root, function_namespace, make):
    xpath, expected = make(function_namespace)
    for _ in range(4):
        if isinstance(expected, Exception):
            with pytest.raises(type(expected)) as info:
                xpath(root)
            assert str(info.value) == str(expected)
        else:
            assert xpath(root) == expected


def _kept(make, args):
    """An evaluator made once (after the root) and called with args on every evaluation."""
    def bind(root):
        evaluator = make(root)
        return lambda: evaluator(*args(root))
    return bind


@pytest.mark.parametrize("evaluator", [
    pytest.param(_kept(lambda root: arbo.XPath("g:f()"), lambda root: (root,)), id="XPath"),
    pytest.param(_kept(arbo.XPathEvaluator, lambda root: ("g:f()",)), id="element-evaluator"),
    pytest.param(_kept(lambda root: arbo.XPathEvaluator(root.getroottree()), lambda root: ("g:f()",)),
                 id="document-evaluator"),
    pytest.param(lambda root: lambda: root.xpath("g:f()"), id="xpath-method"),
])
def test_deleted_global_function_is_gone(root, function_namespace, evaluator):
    uri = "urn:krux-test:deleted"
    registry = function_namespace(uri, prefix="g")
    registry["f"] = lambda ctx: "value"
    # made before the first call: a kept evaluator must not remember the function
    evaluate = evaluator(root)
    assert evaluate() == "value"
    del registry["f"]
    with pytest.raises(arbo.XPathFunctionError) as info:
        evaluate()
    assert str(info.value) == "XPath function '{%s}f' not found" % uri
    registry["f"] = lambda ctx: "again"
    assert evaluate() == "again"


def test_own_function_comes_back_when_the_global_one_goes(root, function_namespace):
    uri = "urn:krux-test:hidden"
    registry = function_namespace(uri)
    registry["f"] = lambda ctx: "global"
    xpath = arbo.XPath("b:f()", namespaces={"b": uri}, extensions={(uri, "f"): lambda ctx: "own"})
    assert xpath(root) == "global"
    del registry["f"]
    assert xpath(root) == "own"
