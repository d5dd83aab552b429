"""Entry points that hand a user's tree to libxml2 code recursing once per level, on trees deeper than the
calling thread's stack holds: each gives its result or refuses the depth clearly, never overflows."""
import io

import pytest

from conftest import call_in_thread, parse_deep
from krux import arbo, rovevarir

XI = "http://www.w3.org/2001/XInclude"
DTD_TOO_DEEP = "DTD validation failed: the tree is nested too deeply"
XINCLUDE_TOO_DEEP = "XInclude processing failed: the tree is nested too deeply"
RESULT_TOO_DEEP = "Extension function result is nested too deeply for the stylesheet to copy it"

# deep enough for every recursive walk below to overflow an 8 MiB main-thread stack unbounded
MAIN_DEPTH = 200_000
# the same for a thread with a 256 KiB stack, but quick to build
THREAD_DEPTH = 20_000
SMALL_STACK = 256 * 1024


def dtd_validate(root):
    return arbo.DTD(io.StringIO("<!ELEMENT n (n?)>")).validate(root)


def xinclude_fallback(depth):
    def run():
        root = parse_deep(depth, f'<r xmlns:xi="{XI}"><xi:include href="missing.xml"><xi:fallback>'.encode(),
                          b"</xi:fallback></xi:include></r>")
        root.getroottree().xinclude()
        # the fallback's whole chain takes the include's place
        assert [child.tag for child in root] == ["n"] and depth_of(root[0]) == depth
    return run


def xinclude_own_document(depth):
    def run():
        root = parse_deep(depth, f'<r xmlns:xi="{XI}"><xi:include xpointer="xpointer(/r/n)"/>'.encode(), b"</r>",
                          base_url="file:///nowhere/doc.xml")
        root.getroottree().xinclude()
        assert root[0].tag == "n"
    return run


def xinclude_nested_fallbacks(depth):
    # each fallback is processed in a recursion of its own, inside the one of the include around it
    def run():
        nested = depth // 2
        root = arbo.fromstring((f'<r xmlns:xi="{XI}">' + '<xi:include href="missing.xml"><xi:fallback>' * nested +
                                '<x/>' + '</xi:fallback></xi:include>' * nested + '</r>').encode(),
                               arbo.XMLParser(huge_tree=True))
        root.getroottree().xinclude()
        assert root[0].tag == "x"
    return run


def xpath_function_result(root):
    functions = arbo.FunctionNamespace("urn:deep-trees")
    functions["other"] = lambda context: [root]
    try:
        (copy,) = arbo.XML("<a/>").xpath("d:other()", namespaces={"d": "urn:deep-trees"})
    finally:
        del functions["other"]
    return copy


def xpath_variable_result(root):
    (copy,) = arbo.XML("<a/>").xpath("$v", v=root)
    return copy


def xslt_copy_of_function_result(root):
    functions = arbo.FunctionNamespace("urn:deep-trees")
    functions["other"] = lambda context: [root]
    try:
        transform = arbo.XSLT(arbo.XML(
            '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" '
            'xmlns:d="urn:deep-trees"><xsl:template match="/"><out><xsl:copy-of select="d:other()"/></out>'
            '</xsl:template></xsl:stylesheet>'))
        return transform(arbo.XML("<a/>")).getroot()
    finally:
        del functions["other"]


def depth_of(element):
    return sum(1 for _ in element.iter())


@pytest.fixture(scope="module")
def main_tree():
    return parse_deep(MAIN_DEPTH)


@pytest.fixture(scope="module")
def thread_tree():
    return parse_deep(THREAD_DEPTH)


@pytest.fixture(scope="module")
def objectified_thread_tree():
    return rovevarir.fromstring(b"<n>" * THREAD_DEPTH + b"</n>" * THREAD_DEPTH, rovevarir.makeparser(huge_tree=True))


# (call on the tree, exception class, its message or None for a result); None as the class: the call returns
REFUSED = [
    pytest.param(dtd_validate, arbo.DTDValidateError, DTD_TOO_DEEP, id="dtd-validate"),
    pytest.param(lambda root: xinclude_fallback(depth_of(root))(), arbo.XIncludeError, XINCLUDE_TOO_DEEP,
                 id="xinclude-fallback"),
    pytest.param(lambda root: xinclude_own_document(depth_of(root))(), arbo.XIncludeError, XINCLUDE_TOO_DEEP,
                 id="xinclude-own-document"),
    pytest.param(lambda root: xinclude_nested_fallbacks(depth_of(root))(), arbo.XIncludeError, XINCLUDE_TOO_DEEP,
                 id="xinclude-nested-fallbacks"),
    pytest.param(xslt_copy_of_function_result, arbo.XPathResultError, RESULT_TOO_DEEP, id="xslt-copy-of-function"),
]

COPIED = [
    pytest.param(xpath_function_result, id="xpath-function"),
    pytest.param(xpath_variable_result, id="xpath-variable"),
]


@pytest.mark.parametrize("call, error, message", REFUSED)
def test_refused_in_the_main_thread(main_tree, call, error, message):
    with pytest.raises(error) as info:
        call(main_tree)
    assert str(info.value) == message


@pytest.mark.parametrize("call, error, message", REFUSED)
def test_refused_in_a_thread_with_a_small_stack(thread_tree, call, error, message):
    with pytest.raises(error) as info:
        call_in_thread(lambda: call(thread_tree), SMALL_STACK)
    assert str(info.value) == message


@pytest.mark.parametrize("call", COPIED)
def test_copied_in_the_main_thread(main_tree, call):
    copy = call(main_tree)
    assert copy.getroottree().getroot() is not main_tree.getroottree().getroot()
    assert depth_of(copy) == MAIN_DEPTH


@pytest.mark.parametrize("call", COPIED)
def test_copied_in_a_thread_with_a_small_stack(thread_tree, call):
    assert call_in_thread(lambda: depth_of(call(thread_tree)), SMALL_STACK) == THREAD_DEPTH


@pytest.mark.parametrize("call", [
    pytest.param(lambda root: rovevarir.dump(root), id="dump"),
    pytest.param(lambda root: root.descendantpaths(), id="descendantpaths"),
])
@pytest.mark.parametrize("stack", [192 * 1024, SMALL_STACK])
def test_objectified_walks_in_a_thread_with_a_small_stack(objectified_thread_tree, call, stack):
    with pytest.raises(RecursionError):
        call_in_thread(lambda: call(objectified_thread_tree), stack)


@pytest.mark.parametrize("call", [
    pytest.param(lambda root: rovevarir.dump(root), id="dump"),
    pytest.param(lambda root: root.descendantpaths(), id="descendantpaths"),
])
def test_objectified_walks_of_a_moderate_tree_in_a_small_thread(call):
    root = rovevarir.fromstring(b"<n>" * 50 + b"</n>" * 50)
    assert len(call_in_thread(lambda: call(root), 192 * 1024)) >= 50


def test_dtd_bound_leaves_moderately_deep_trees_alone():
    # the bound follows what DTD validation takes a level, not the wider one of the schema languages
    assert dtd_validate(parse_deep(50_000)) is True
    assert call_in_thread(lambda: dtd_validate(parse_deep(1_000)), SMALL_STACK) is True


@pytest.mark.parametrize("include", [xinclude_fallback, xinclude_own_document, xinclude_nested_fallbacks])
def test_moderately_deep_xinclude_still_includes(include):
    include(1_000)()


def test_moderately_deep_function_result_is_copied_by_a_stylesheet():
    out = call_in_thread(lambda: xslt_copy_of_function_result(parse_deep(200)), SMALL_STACK)
    assert out.tag == "out" and depth_of(out) == 201


def test_deep_tree_without_deep_includes_is_processed():
    # only what libxml2 copies counts: a deep tree whose includes take their content from elsewhere passes
    root = parse_deep(MAIN_DEPTH, f'<r xmlns:xi="{XI}"><xi:include href="missing.xml"><xi:fallback>'
                                  '<f/></xi:fallback></xi:include>'.encode(), b"</r>")
    root.getroottree().xinclude()
    assert root[0].tag == "f"


@pytest.mark.parametrize("declared, expected", [
    pytest.param(True, None, id="declared"),
    pytest.param(False, "Entity 'e' not defined", id="undeclared"),
])
def test_canonical_copy_that_expands_entities_in_a_thread_with_a_small_stack(declared, expected):
    # the private copy in which the references are expanded is made without recursion
    root = parse_deep(THREAD_DEPTH, before=b'<!DOCTYPE n [<!ENTITY e "v">]>' if declared else b"")
    deepest = root
    for deepest in root.iter():
        pass
    deepest.append(arbo.Entity("e"))
    tree = root.getroottree()
    if expected is None:
        text = call_in_thread(lambda: arbo.canonicalize(tree), SMALL_STACK)
        assert text == "<n>" * THREAD_DEPTH + "v" + "</n>" * THREAD_DEPTH
    else:
        with pytest.raises(arbo.C14NError) as info:
            call_in_thread(lambda: arbo.canonicalize(tree), SMALL_STACK)
        assert str(info.value) == expected
