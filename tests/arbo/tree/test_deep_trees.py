"""Entry points that hand a user's tree to libxml2 code recursing once per level, on trees deeper than the
calling thread's stack holds: each gives its result or refuses the depth clearly, never overflows."""
import io

import pytest

from conftest import call_in_thread, parse_deep, validate_logging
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


RNG = "http://relaxng.org/ns/structure/1.0"
XS = "http://www.w3.org/2001/XMLSchema"
XSL = "http://www.w3.org/1999/XSL/Transform"
RNG_TOO_DEEP = "Relax NG validation failed: the tree is nested too deeply"
RNG_SCHEMA_TOO_DEEP = "Document is not valid Relax NG: the schema is nested too deeply"
XSD_SCHEMA_TOO_DEEP = "Document is not valid XML Schema: the schema is nested too deeply"
XSLT_INPUT_TOO_DEEP = "Error applying stylesheet: the input tree is nested too deeply"
XSLT_STYLESHEET_TOO_DEEP = "Cannot parse stylesheet: the stylesheet is nested too deeply"


def relaxng_validate(depth):
    grammar = arbo.XML(f'<grammar xmlns="{RNG}"><start><ref name="n"/></start><define name="n"><element name="n">'
                       '<optional><ref name="n"/></optional></element></define></grammar>')
    return arbo.RelaxNG(grammar).validate(parse_deep(depth))


def relaxng_compile(depth):
    text = f'<element name="n" xmlns="{RNG}">' + '<element name="n">' * depth + "<empty/>" + "</element>" * (depth + 1)
    schema = arbo.RelaxNG(arbo.XML(text, arbo.XMLParser(huge_tree=True)))
    return schema.validate(parse_deep(depth + 1))


def xmlschema_validate(depth):
    schema = arbo.XMLSchema(arbo.XML(
        f'<xs:schema xmlns:xs="{XS}"><xs:element name="n" type="T"/><xs:complexType name="T"><xs:sequence>'
        '<xs:element name="n" type="T" minOccurs="0"/></xs:sequence></xs:complexType></xs:schema>'))
    return schema.validate(parse_deep(depth))


def xmlschema_compile(depth):
    # the nesting is in an annotation, which the compiler walks but does not keep
    schema = arbo.XMLSchema(parse_deep(depth, f'<xs:schema xmlns:xs="{XS}"><xs:element name="r"/><xs:annotation>'
                                              '<xs:appinfo>'.encode(), b"</xs:appinfo></xs:annotation></xs:schema>"))
    return schema.validate(arbo.XML("<r/>"))


def xslt_apply(depth):
    transform = arbo.XSLT(arbo.XML(f'<xsl:stylesheet version="1.0" xmlns:xsl="{XSL}"><xsl:template match="/">'
                                   '<out><xsl:value-of select="count(//n)"/></out></xsl:template></xsl:stylesheet>'))
    return transform(parse_deep(depth)).getroot().text == str(depth)


def xslt_compile(depth):
    transform = arbo.XSLT(parse_deep(depth, f'<xsl:stylesheet version="1.0" xmlns:xsl="{XSL}"><xsl:template '
                                            'match="/">'.encode(), b"</xsl:template></xsl:stylesheet>"))
    return depth_of(transform(arbo.XML("<a/>")).getroot()) == depth


def completes(run):
    run()
    return True


# (operation on a tree of the given depth that returns True when it works, exception class and message when
# it refuses a deep one; None: a deep tree works too)
BOUNDED = [
    pytest.param(lambda depth: dtd_validate(parse_deep(depth)), arbo.DTDValidateError, DTD_TOO_DEEP,
                 id="dtd-validate"),
    pytest.param(relaxng_validate, arbo.RelaxNGValidateError, RNG_TOO_DEEP, id="relaxng-validate"),
    pytest.param(relaxng_compile, arbo.RelaxNGParseError, RNG_SCHEMA_TOO_DEEP, id="relaxng-compile"),
    pytest.param(xmlschema_validate, None, None, id="xmlschema-validate"),
    pytest.param(xmlschema_compile, arbo.XMLSchemaParseError, XSD_SCHEMA_TOO_DEEP, id="xmlschema-compile"),
    pytest.param(xslt_apply, arbo.XSLTApplyError, XSLT_INPUT_TOO_DEEP, id="xslt-apply"),
    pytest.param(xslt_compile, arbo.XSLTParseError, XSLT_STYLESHEET_TOO_DEEP, id="xslt-compile"),
    pytest.param(lambda depth: completes(xinclude_fallback(depth)), arbo.XIncludeError, XINCLUDE_TOO_DEEP,
                 id="xinclude-fallback"),
    pytest.param(lambda depth: completes(xinclude_own_document(depth)), arbo.XIncludeError, XINCLUDE_TOO_DEEP,
                 id="xinclude-own-document"),
    pytest.param(lambda depth: depth_of(xslt_copy_of_function_result(parse_deep(depth))) == depth + 1,
                 arbo.XPathResultError, RESULT_TOO_DEEP, id="xslt-copy-of-function"),
    pytest.param(lambda depth: arbo.canonicalize(parse_deep(depth)) == "<n>" * depth + "</n>" * depth, None, None,
                 id="canonicalize"),
]


@pytest.mark.parametrize("stack", [64 * 1024, 128 * 1024, 256 * 1024])
@pytest.mark.parametrize("call, error, message", BOUNDED)
def test_bounded_walks_in_threads_with_small_stacks(call, error, message, stack):
    # the room kept for what the deepest level calls into shrinks with the stack: shallow trees still fit
    assert call_in_thread(lambda: call(3), stack) is True
    if error is None:
        assert call_in_thread(lambda: call(THREAD_DEPTH), stack) is True
        return
    with pytest.raises(error) as info:
        call_in_thread(lambda: call(THREAD_DEPTH), stack)
    assert str(info.value) == message


@pytest.mark.parametrize("stack", [64 * 1024, 128 * 1024, 256 * 1024])
def test_dtd_errors_at_the_deepest_level_allowed_reach_a_python_log(stack):
    # trees with invalid content at the bottom, whose messages go through a Python logging handler, up to
    # the deepest that DTD validation takes on this stack: the smaller reserve still holds the handler
    dtd = arbo.DTD(io.StringIO("<!ELEMENT n (n?)>"))
    fits, refused, records = 0, THREAD_DEPTH, []
    while refused - fits > 1:  # loop invariant: depth fits was validated, depth refused was refused
        depth = (fits + refused) // 2
        root = parse_deep(depth - 1)
        *_, deepest = root.iter()
        deepest.extend([arbo.Element("bad"), arbo.Element("bad", a="1")])
        seen = []
        try:
            assert validate_logging(dtd, root, seen.append, stack) is False
        except arbo.DTDValidateError as error:
            assert str(error) == DTD_TOO_DEEP
            refused = depth
        else:
            fits, records = depth, seen
    assert fits > 50 and records
