# XPath compilation and evaluation are bounded by the calling thread's stack: a deep expression raises,
# in a thread with a small stack too, and never overflows the stack.
import pytest

import krux.arbo as arbo
from conftest import XPATH_TOO_DEEP as TOO_DEEP, call_in_thread

SMALL_STACK = 512 * 1024


def chain(depth):
    root = element = arbo.Element("a")
    for _ in range(depth):
        element = arbo.SubElement(element, "a")
    return root


ROOT = chain(400)

# every way in: (compile, call) with compile(expression) -> callable on the root element
ENTRIES = {
    "element.xpath": lambda e: lambda root: root.xpath(e),
    "tree.xpath": lambda e: lambda root: root.getroottree().xpath(e),
    "XPath": lambda e: arbo.XPath(e),
    "ETXPath": lambda e: arbo.ETXPath(e),
    "XPathEvaluator(element)": lambda e: lambda root: arbo.XPathEvaluator(root)(e),
    "XPathEvaluator(tree)": lambda e: lambda root: arbo.XPathEvaluator(root.getroottree())(e),
    "XPathElementEvaluator": lambda e: lambda root: arbo.XPathElementEvaluator(root)(e),
    "XPathDocumentEvaluator": lambda e: lambda root: arbo.XPathDocumentEvaluator(root.getroottree())(e),
}

# expressions far too deep for a small stack, and what they give where the stack is not the bound
DEEP = {
    "and chain": (" and ".join(["1"] * 5000), True),
    "or chain": (" or ".join(["0"] * 5000), False),
    "plus chain": (" + ".join(["1"] * 4000), 4000.0),
    "comparison chain": (" = ".join(["1"] * 4000), True),
    "unary minus": ("-" * 20000 + "1", 1.0),
    "union chain": (" | ".join(["."] * 5000), None),
    "nested not()": ("not(" * 450 + "1" + ")" * 450, True),
    "nested parentheses": ("(" * 450 + "1" + ")" * 450, 1.0),
    "negated parentheses": ("-(" * 450 + "1" + ")" * 450, 1.0),
    "nested predicates": ("a[" * 300 + "1" + "]" * 300, None),
    "predicate chain": ("a" + "[1]" * 4000, None),
}


def run(entry, expression, stack=None):
    def go():
        return ENTRIES[entry](expression)(ROOT)
    return go() if stack is None else call_in_thread(go, stack)


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("case", DEEP)
def test_deep_expression_in_a_small_stack_raises_or_answers(entry, case):
    expression, _ = DEEP[case]
    try:
        run(entry, expression, SMALL_STACK)
    except (arbo.XPathSyntaxError, arbo.XPathEvalError) as exc:  # compiling, or evaluating
        assert str(exc) == TOO_DEEP


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("case", ["and chain", "or chain", "plus chain", "comparison chain", "nested predicates"])
def test_too_deep_for_a_small_stack(entry, case):
    # the C library may hand a thread a cached stack up to four times the size asked for
    with pytest.raises(arbo.XPathError) as info:
        run(entry, DEEP[case][0], 64 * 1024)
    assert str(info.value) == TOO_DEEP


@pytest.mark.parametrize("case", ["unary minus", "nested parentheses", "predicate chain", "plus chain"])
def test_deep_expressions_in_the_main_thread(case):
    expression, expected = DEEP[case]
    result = run("element.xpath", expression)
    assert (len(result) if isinstance(result, list) else result) == (expected if expected is not None else 1)


def test_compilation_error_class_and_message():
    # compiling nests ten of libxml2's levels per parenthesis: past its limit on any stack
    with pytest.raises(arbo.XPathSyntaxError) as info:
        arbo.XPath("(" * 600 + "1" + ")" * 600)
    assert str(info.value) == TOO_DEEP
    assert [e.type for e in info.value.error_log] == [1226]
    with pytest.raises(arbo.XPathEvalError) as info:
        ROOT.xpath("(" * 600 + "1" + ")" * 600)
    assert str(info.value) == TOO_DEEP


def test_compiled_in_the_main_thread_and_called_in_a_small_stack():
    path = arbo.XPath(" and ".join(["1"] * 4000))
    with pytest.raises(arbo.XPathEvalError) as info:
        call_in_thread(lambda: path(ROOT), 64 * 1024)
    assert str(info.value) == TOO_DEEP
    assert path(ROOT) is True  # the main thread's stack holds it; the evaluator stays usable


@pytest.mark.parametrize("stack", [64 * 1024, 256 * 1024, SMALL_STACK])
@pytest.mark.parametrize("entry", ["element.xpath", "XPath"])
def test_short_expressions_run_on_small_stacks(entry, stack):
    assert run(entry, "count(a[a[a]]) + 1 and not(0)", stack) is True
