"""XPath evaluators: the classes, their context, namespaces, variables, errors and error logs, locking."""
import gc

import pytest

from conftest import GilTicker, run_alongside, until_ticked_inside
from krux import arbo

XML = b"""<root xmlns:p="urn:p"><a id="1">one<b/>two</a><a id="2"><c><d/></c></a><p:e/></root>"""


@pytest.fixture
def root():
    return arbo.fromstring(XML)


def tags(result):
    return [e.tag for e in result]


# ---- the classes and where they evaluate ------------------------------------------------------------


def test_element_evaluator_is_relative_to_its_element(root):
    a2 = root[1]
    ev = arbo.XPathElementEvaluator(a2)
    assert ev("count(/*)") == 1.0
    assert ev(".") == [a2]
    assert tags(ev("c/d")) == ["d"]
    assert tags(ev("/root/a")) == ["a", "a"]  # absolute paths address the whole document


def test_document_evaluator_roots_at_the_trees_element(root):
    c = root[1][0]
    ev = arbo.XPathDocumentEvaluator(arbo.ElementTree(c))
    assert ev("/*") == [c]
    assert ev("count(//*)") == 2.0
    assert ev("/") == []
    # the tree's element is itself returned, never the temporary copy standing in for it
    assert ev("//d/..") == [c]
    assert c.getparent() is root[1]


def test_document_evaluator_of_whole_document(root):
    ev = arbo.XPathDocumentEvaluator(arbo.ElementTree(root))
    assert ev("count(//*)") == 7.0
    assert ev("/*") == [root]


@pytest.mark.parametrize("factory, expected", [
    pytest.param(lambda r: arbo.ElementTree(r), arbo.XPathDocumentEvaluator, id="tree"),
    pytest.param(lambda r: r, arbo.XPathElementEvaluator, id="element"),
])
def test_xpath_evaluator_picks_class(root, factory, expected):
    assert type(arbo.XPathEvaluator(factory(root))) is expected


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda: arbo.XPathEvaluator("x"),
                 "Argument 'element' has incorrect type (expected krux.arbo._Element, got str)", id="evaluator-str"),
    pytest.param(lambda: arbo.XPathElementEvaluator(None),
                 "Argument 'element' has incorrect type (expected krux.arbo._Element, got NoneType)", id="none"),
    pytest.param(lambda: arbo.XPathDocumentEvaluator(arbo.Element("a")),
                 "Argument 'arbo' has incorrect type (expected krux.arbo._ElementTree, got krux.arbo._Element)",
                 id="document-element"),
    pytest.param(lambda: arbo.XPathDocumentEvaluator(arbo.ElementTree()),
                 "Argument 'element' has incorrect type (expected krux.arbo._Element, got NoneType)",
                 id="document-empty-tree"),
])
def test_constructor_argument_types(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("call", [
    pytest.param(lambda r: arbo.XPathElementEvaluator(r, {}), id="positional-namespaces"),
    pytest.param(lambda r: arbo.ETXPath("a", namespaces={}), id="etxpath-namespaces"),
    pytest.param(lambda r: arbo.XPath("a", {}), id="xpath-positional"),
    pytest.param(lambda r: r.xpath("a", {}), id="element-xpath-positional"),
    pytest.param(lambda r: arbo.XPath("a")(), id="call-without-target"),
    pytest.param(lambda r: arbo.XPath("a")(r, r), id="call-two-targets"),
    pytest.param(lambda r: arbo.XPath("a")(r, _arbo_or_element=r), id="call-target-twice"),
])
def test_argument_errors(root, call):
    with pytest.raises(TypeError):
        call(root)


def test_compiled_xpath_on_element_tree_and_subelement(root):
    count = arbo.XPath("count(//*)")
    assert count(root) == count(arbo.ElementTree(root)) == count(root[1][0]) == 7.0
    assert count(_arbo_or_element=root) == 7.0
    # absolute paths address the whole document, also for a tree over a subelement
    assert count(arbo.ElementTree(root[1])) == 7.0
    assert arbo.XPath(".")(root[1]) == [root[1]]


def test_xpath_repr_and_path():
    x = arbo.XPath(b"//a[@id='1']")
    assert x.path == "//a[@id='1']"
    assert repr(x) == "//a[@id='1']"
    assert type(x.path) is str

    class Custom(arbo.XPath):
        path = "overridden"

    assert repr(Custom("a")) == "overridden"


@pytest.mark.parametrize("value, error", [
    pytest.param(123, TypeError, id="int"),
    pytest.param("a\x00b", ValueError, id="nul"),
    pytest.param(b"\xff", ValueError, id="non-ascii-bytes"),
])
def test_path_conversion_errors(root, value, error):
    with pytest.raises(error):
        arbo.XPath(value)
    with pytest.raises(error):
        root.xpath(value)


# ---- ETXPath -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("path, rewritten", [
    pytest.param("{urn:a}x/{urn:b}y/{urn:a}z", "__xpp01:x/__xpp02:y/__xpp01:z", id="two-namespaces"),
    pytest.param("//{urn:n}a[.='{urn:n}']", "//__xpp01:a[.='__xpp01:']", id="literal-rewritten-too"),
    pytest.param("//a[.='{urn:only}']", "//a[.='{urn:only}']", id="only-in-literal"),
    pytest.param('//a[. = "{urn:x}"]/{urn:y}b', '//a[. = "{urn:x}"]/__xpp01:b', id="double-quoted-literal"),
])
def test_etxpath_rewriting(path, rewritten):
    assert arbo.ETXPath(path).path == rewritten


def test_etxpath_evaluates_with_generated_prefixes(root):
    x = arbo.ETXPath("//{urn:p}e")
    assert tags(x(root)) == ["{urn:p}e"]
    assert repr(x) == "//__xpp01:e"


def test_etxpath_empty_braces_are_no_namespace():
    with pytest.raises(arbo.XPathSyntaxError):
        arbo.ETXPath("{}a")


def test_etxpath_hundred_namespaces():
    path = "/".join("{urn:n%d}e" % i for i in range(100))
    rewritten = arbo.ETXPath(path).path
    assert rewritten.startswith("__xpp01:e/__xpp02:e/")
    assert rewritten.endswith("/__xpp99:e/__xpp100:e")


# ---- namespaces and variables ----------------------------------------------------------------------


def test_namespaces_given_and_registered(root):
    assert tags(root.xpath("//q:e", namespaces={"q": "urn:p"})) == ["{urn:p}e"]
    assert tags(arbo.XPath("//q:e", namespaces=[("q", "urn:x"), ("q", "urn:p")])(root)) == ["{urn:p}e"]
    ev = arbo.XPathElementEvaluator(root)
    with pytest.raises(arbo.XPathEvalError):
        ev("//zz:e")
    ev.register_namespace("zz", "urn:p")
    assert len(ev("//zz:e")) == 1
    ev.register_namespace("zz", "urn:other")
    assert ev("//zz:e") == []
    ev.register_namespaces({"local_ns": "urn:p"})
    assert len(ev("//local_ns:e")) == 1


@pytest.mark.parametrize("namespaces, message", [
    pytest.param({"": "urn:a"}, "empty namespace prefix is not supported in XPath", id="empty-prefix"),
    pytest.param({None: "urn:a"}, "empty namespace prefix is not supported in XPath", id="none-prefix"),
    pytest.param({"a": ""}, "setting default namespace is not supported in XPath", id="empty-uri"),
    pytest.param({"a": None}, "setting default namespace is not supported in XPath", id="none-uri"),
])
def test_namespace_refusals(root, namespaces, message):
    with pytest.raises(TypeError) as info:
        arbo.XPath("a", namespaces=namespaces)
    assert str(info.value) == message


@pytest.mark.parametrize("prefix, uri, message", [
    pytest.param("", "urn:a", "empty prefix is not supported in XPath", id="empty-prefix"),
    pytest.param(None, "urn:a", "empty prefix is not supported in XPath", id="none-prefix"),
    pytest.param("a", None, "setting default namespace is not supported in XPath", id="none-uri"),
])
def test_register_namespace_refusals(root, prefix, uri, message):
    ev = arbo.XPathElementEvaluator(root)
    with pytest.raises(TypeError) as info:
        ev.register_namespace(prefix, uri)
    assert str(info.value) == message


def test_variables(root):
    assert root.xpath("$v + 1", v=2) == 3.0
    assert arbo.XPath("$v")(root, v="text") == "text"
    assert arbo.XPath("$v")(root, v=True) is True
    assert root.xpath("$v", v=[root[0], root[1]]) == [root[0], root[1]]
    assert root.xpath("count($v)", v=None) == 0.0
    # a call variable lasts for its call only
    x = arbo.XPath("$v")
    x(root, v=1)
    with pytest.raises(arbo.XPathEvalError) as info:
        x(root)
    assert str(info.value) == "Undefined variable"


def test_variable_values_must_be_convertible(root):
    with pytest.raises(arbo.XPathResultError) as info:
        root.xpath("$v", v=["text"])
    assert str(info.value) == "Non-Element values not supported at this point - got 'text'"
    with pytest.raises(arbo.XPathResultError) as info:
        root.xpath("$v", v={})
    assert str(info.value) == "Unknown return type: dict"


# ---- errors and the error log ------------------------------------------------------------------------


@pytest.mark.parametrize("expression, message", [
    pytest.param("//a[", "Invalid expression", id="unclosed-predicate"),
    pytest.param("//a[1", "Invalid predicate", id="unfinished-predicate"),
    pytest.param("1 +", "Invalid expression", id="dangling-operator"),
    pytest.param('"abc', "Unfinished literal", id="literal"),
    pytest.param("//a[@id='1'", "Invalid predicate", id="predicate-literal"),
    pytest.param("$", "Expected $ for variable reference", id="dollar"),
    pytest.param("a b", "Invalid expression", id="trailing"),
    pytest.param("//a[1]]", "Invalid expression", id="extra-bracket"),
])
def test_syntax_errors_at_compilation(expression, message):
    with pytest.raises(arbo.XPathSyntaxError) as info:
        arbo.XPath(expression)
    assert str(info.value) == message
    entries = list(info.value.error_log)
    assert len(entries) == 1 and entries[0].message == message
    assert entries[0].domain_name == "XPATH"


@pytest.mark.parametrize("expression, message", [
    pytest.param("//a[", "Invalid expression", id="syntax"),
    pytest.param("$nothing", "Undefined variable", id="variable"),
    pytest.param("//zz:a", "Undefined namespace prefix", id="prefix"),
    pytest.param("count()", "Invalid number of arguments", id="arity"),
    pytest.param("1 | 2", "Invalid type", id="union-of-numbers"),
])
def test_evaluation_errors(root, expression, message):
    for evaluate in (root.xpath, arbo.ElementTree(root).xpath, lambda e: arbo.XPath(e)(root)):
        with pytest.raises(arbo.XPathError) as info:
            evaluate(expression)
        assert str(info.value) == message
        assert isinstance(info.value, (arbo.XPathEvalError, arbo.XPathSyntaxError))


def test_exception_classes():
    assert issubclass(arbo.XPathSyntaxError, arbo.KruxSyntaxError)
    assert issubclass(arbo.XPathSyntaxError, arbo.XPathError)
    assert arbo.XPathSyntaxError.__module__ == "krux.arbo"
    assert arbo.XPathSyntaxError.__doc__ is None
    assert issubclass(arbo.XPathEvalError, arbo.XPathError)
    assert issubclass(arbo.XPathFunctionError, arbo.XPathEvalError)


@pytest.mark.parametrize("cls", [arbo.XPath, arbo.ETXPath])
def test_call_signature(cls):
    assert cls.__call__.__text_signature__ == "($self, _arbo_or_element, **_variables)"


def test_error_position_is_the_column():
    with pytest.raises(arbo.XPathSyntaxError) as info:
        arbo.XPath("//a[")
    assert info.value.error_log[0].column == 4


def test_error_log_tells_about_the_last_evaluation_only(root):
    ev = arbo.XPathElementEvaluator(root)
    with pytest.raises(arbo.XPathEvalError) as first:
        ev("$missing")
    with pytest.raises(arbo.XPathEvalError) as second:
        ev("//a[")
    assert str(first.value) == "Undefined variable"
    assert str(second.value) == "Invalid expression"  # not the older error's message
    assert [e.message for e in ev.error_log] == ["Invalid expression"]
    ev("1")
    assert len(ev.error_log) == 0


def test_error_log_of_long_lived_xpath_does_not_grow(root):
    x = arbo.XPath("$v")
    for _ in range(50):
        with pytest.raises(arbo.XPathEvalError):
            x(root)
    assert len(x.error_log) == 1


def test_error_log_is_a_snapshot(root):
    ev = arbo.XPathElementEvaluator(root)
    with pytest.raises(arbo.XPathEvalError):
        ev("$missing")
    snapshot = ev.error_log
    with pytest.raises(arbo.XPathEvalError):
        ev("//a[")
    assert [e.message for e in snapshot] == ["Undefined variable"]


def test_evaluator_usable_after_errors(root):
    x = arbo.XPath("count($v)")
    for bad in ({}, ["x"], object()):
        with pytest.raises(arbo.XPathResultError):
            x(root, v=bad)
    assert x(root, v=[root]) == 1.0


def test_deeply_nested_expressions(root):
    assert root.xpath("(" * 200 + "1" + ")" * 200) == 1.0
    with pytest.raises(arbo.XPathSyntaxError):
        arbo.XPath("(" * 100000 + "1" + ")" * 100000)
    with pytest.raises(arbo.XPathEvalError):
        root.xpath("(" * 100000 + "1" + ")" * 100000)
    assert root.xpath("-" * 10001 + "1") == -1.0
    assert root.xpath("count(//a)") == 2.0  # usable afterwards


def test_huge_node_set():
    big = arbo.Element("big")
    for i in range(20000):
        arbo.SubElement(big, "i").text = str(i)
    assert len(big.xpath("//i")) == 20000
    assert len(big.xpath("//text()")) == 20000
    assert big.xpath("sum(//i)") == sum(range(20000))


def test_deep_tree(deep_tree):
    top, node = deep_tree(100001)
    assert top.xpath("count(//n)") == 100001.0
    # simple paths are not cut off 10 000 levels deep (libxml2's streaming matcher would)
    assert len(top.xpath("//n")) == 100001
    assert len(arbo.XPath("n//n")(top)) == 100000 - 1
    assert top.xpath("//n[not(*)]") == [node]
    assert node.xpath("count(ancestor::n)") == 100000.0


# ---- faults mended in the evaluation machinery ---------------------------------------------------------


def test_extension_calling_its_own_evaluator_raises(root):
    holder = []

    def again(ctx):
        return holder[0]("1")

    ev = arbo.XPathElementEvaluator(root, extensions={(None, "again"): again})
    holder.append(ev)
    with pytest.raises(arbo.XPathError) as info:
        ev("again()")
    assert str(info.value) == "XPath evaluator called again from one of its own extension functions"
    assert ev("1 + 1") == 2.0
    # another evaluator may be called from inside
    other = arbo.XPath("count(//a)")
    assert root.xpath("f()", extensions={(None, "f"): lambda ctx: other(root)}) == 2.0


def test_register_namespace_from_own_extension_function_raises(root):
    holder = []

    def register(ctx):
        holder[0].register_namespace("late", "urn:late")
        return 1

    ev = arbo.XPathElementEvaluator(root, extensions={(None, "register"): register})
    holder.append(ev)
    with pytest.raises(arbo.XPathError):
        ev("register()")
    ev.register_namespace("late", "urn:p")
    assert len(ev("//late:e")) == 1


def test_second_init_starts_afresh(root):
    x = arbo.XPath("count(//*)")
    x.__init__("count(//a)")
    assert x(root) == 2.0 and x.path == "count(//a)"
    with pytest.raises(arbo.XPathSyntaxError):
        x.__init__("//[")
    with pytest.raises(AssertionError):
        x(root)
    ev = arbo.XPathElementEvaluator(root)
    ev.__init__(root[1], namespaces={"q": "urn:p"})
    assert ev(".") == [root[1]] and len(ev("//q:e")) == 1


def test_context_kept_after_evaluation_raises(root):
    kept = []

    def keep(ctx):
        kept.append(ctx)
        return True

    x = arbo.XPath("//a[keep()]", extensions={(None, "keep"): keep})
    assert len(x(root)) == 2
    for message_source in (lambda: kept[0].context_node,):
        with pytest.raises(arbo.XPathError) as info:
            message_source()
        assert str(info.value) == "XPath context is only usable during the evaluation"
    del x
    gc.collect()
    with pytest.raises(arbo.XPathError) as info:
        kept[0].context_node
    assert str(info.value) == "XPath context is only usable during the evaluation"
    assert isinstance(kept[0].eval_context, dict)


def test_element_evaluator_follows_its_element_to_another_document(root):
    a2 = root[1]
    ev = arbo.XPathElementEvaluator(a2)
    assert ev("name(/*)") == "root"
    other = arbo.fromstring("<other/>")
    other.append(a2)
    assert ev("name(/*)") == "other"
    del root, other
    gc.collect()
    assert ev("name(/*)") == "other"
    assert ev("count(//*)") == 4.0


def test_extension_mutating_the_tree_is_refused(root):
    def mutate(ctx):
        root.append(arbo.Element("new"))
        return 1

    for evaluate in (root.xpath, arbo.ElementTree(root[1]).xpath):
        with pytest.raises(RuntimeError) as info:
            evaluate("m()", extensions={(None, "m"): mutate})
        assert str(info.value) == "cannot change a document while this thread is reading it"
    assert root.find("new") is None
    assert root.xpath("count(*)") == 3.0


def test_extension_mutating_another_document_is_allowed(root):
    other = arbo.Element("other")

    def mutate(ctx):
        arbo.SubElement(other, "x")
        return 1

    assert root.xpath("m()", extensions={(None, "m"): mutate}) == 1.0
    assert len(other) == 1


# ---- locking and the GIL ----------------------------------------------------------------------------------


def test_evaluation_releases_the_gil():
    big = arbo.Element("big")
    for i in range(1000):
        arbo.SubElement(big, "i").text = str(i)
    expensive = arbo.XPath("count(//i[. = //i[last()]])")  # quadratic

    def attempt():
        before = len(ticker.ticks)
        ticker.go()
        assert expensive(big) == 1
        return len(ticker.ticks) > before
    with GilTicker() as ticker:
        until_ticked_inside(ticker, attempt)


def test_shared_evaluators_and_editing_threads():
    root = arbo.Element("root")
    for i in range(200):
        arbo.SubElement(root, "item", id=str(i)).text = "text %d" % i
    shared = arbo.XPath("//item[@id > $n]/text()")
    ev = arbo.XPathDocumentEvaluator(arbo.ElementTree(root))

    def read():
        assert all(isinstance(s, str) for s in shared(root, n=50))
        ev("count(//item)")
        root.xpath("//item[last()]")

    counter = [0]

    def edit():
        counter[0] += 1
        arbo.SubElement(root, "item", id=str(1000 + counter[0])).text = "new"
        if len(root) > 260:
            del root[-30:]

    run_alongside([read, read, read], edit, 300)
