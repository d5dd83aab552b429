"""Python inside XSLT: extension functions and extension elements (XSLTExtension with execute,
apply_templates and process_children), the proxies they receive and what happens when they fail."""
import gc

import pytest

from krux import arbo

XSL_NS = "http://www.w3.org/1999/XSL/Transform"
EXT = "urn:krux:test:ext"


def sheet(body):
    return arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:my="%s" extension-element-prefixes="my">'
                    '%s</xsl:stylesheet>' % (XSL_NS, EXT, body))


def transform_with(body, extensions, source="<doc><a>1</a><a>2</a></doc>", **params):
    return arbo.XSLT(sheet(body), extensions=extensions)(arbo.XML(source), **params)


class Recorder(arbo.XSLTExtension):
    """Calls fn(self, context, self_node, input_node, output_parent) and records what it returns."""

    def __init__(self, fn):
        self.fn = fn
        self.seen = []

    def execute(self, context, self_node, input_node, output_parent):
        self.seen.append(self.fn(self, context, self_node, input_node, output_parent))


# ---- extension functions -----------------------------------------------------------------------------------

@pytest.mark.parametrize("function, expected", [
    pytest.param(lambda ctx, nodes: "n=%d" % len(nodes), "n=2", id="node-set-argument"),
    pytest.param(lambda ctx, nodes: len(nodes) * 1.5, "3", id="number"),
    pytest.param(lambda ctx, nodes: [n.text for n in nodes][-1], "2", id="smart-strings"),
    pytest.param(lambda ctx, nodes: ctx.context_node.tag, "doc", id="context-node"),
])
def test_extension_functions(function, expected):
    result = transform_with('<xsl:template match="/*"><out><xsl:value-of select="my:f(//a)"/></out></xsl:template>',
                            {(EXT, "f"): function})
    assert result.getroot().text == expected


def test_function_namespace_registry():
    namespace = arbo.FunctionNamespace("urn:krux:test:global-xslt")
    namespace["twice"] = lambda ctx, s: s * 2
    try:
        style = arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:g="urn:krux:test:global-xslt">'
                         '<xsl:template match="/"><out><xsl:value-of select="g:twice(\'ab\')"/></out></xsl:template>'
                         '</xsl:stylesheet>' % XSL_NS)
        assert arbo.XSLT(style)(arbo.XML("<a/>")).getroot().text == "abab"
    finally:
        del namespace["twice"]


def test_raising_function_is_reraised_and_stylesheet_stays_usable():
    calls = []

    def f(ctx, value):
        calls.append(value)
        if value == "bad":
            raise ZeroDivisionError("from the function")
        return value.upper()
    transform = arbo.XSLT(sheet('<xsl:param name="v" select="\'ok\'"/><xsl:template match="/">'
                                '<out><xsl:value-of select="my:f($v)"/></out></xsl:template>'),
                          extensions={(EXT, "f"): f})
    with pytest.raises(ZeroDivisionError) as info:
        transform(arbo.XML("<a/>"), v="'bad'")
    assert str(info.value) == "from the function"
    assert transform(arbo.XML("<a/>")).getroot().text == "OK"


def test_extension_mapping_is_left_unchanged():
    element = Recorder(lambda *a: None)
    mapping = {(EXT, "f"): lambda ctx: "x", (EXT, "e"): element}
    arbo.XSLT(sheet('<xsl:template match="/"><out/></xsl:template>'), extensions=mapping)
    assert mapping == {(EXT, "f"): mapping[(EXT, "f")], (EXT, "e"): element}


# ---- extension elements -------------------------------------------------------------------------------------

def test_execute_receives_the_instruction_input_and_output():
    def look(ext, context, self_node, input_node, output_parent):
        return self_node.tag, self_node.get("x"), input_node.tag, output_parent.tag
    element = Recorder(look)
    transform_with('<xsl:template match="/"><out><xsl:apply-templates select="//a"/></out></xsl:template>'
                   '<xsl:template match="a"><wrap><my:e x="1"/></wrap></xsl:template>', {(EXT, "e"): element})
    assert element.seen == [("{%s}e" % EXT, "1", "a", "wrap")] * 2


def test_output_at_the_document_level():
    def build(ext, context, self_node, input_node, output_parent):
        output_parent.append(arbo.Element("root-from-python"))
        with pytest.raises(ValueError) as info:
            output_parent.append(arbo.Element("second"))
        return str(info.value)
    element = Recorder(build)
    result = transform_with('<xsl:template match="/"><my:e/></xsl:template>', {(EXT, "e"): element})
    assert element.seen == ["cannot append, document already has a root element"]
    assert result.getroot().tag == "root-from-python"


def test_output_inside_a_literal_result_element():
    def build(ext, context, self_node, input_node, output_parent):
        output_parent.text = "text "
        child = arbo.Element("child")
        child.text = input_node.text
        output_parent.append(child)
    result = transform_with('<xsl:template match="/"><out><xsl:apply-templates select="//a"/></out></xsl:template>'
                            '<xsl:template match="a"><item><my:e/></item></xsl:template>',
                            {(EXT, "e"): Recorder(build)})
    assert arbo.tostring(result.getroot()) == (b"<out><item>text <child>1</child></item>"
                                               b"<item>text <child>2</child></item></out>")


APPLY = ('<xsl:template match="/"><out><my:e/></out></xsl:template>'
         '<xsl:template match="a"><item n="{.}"/><xsl:text> </xsl:text><sep/>t<xsl:value-of select="."/>'
         '</xsl:template>')


@pytest.mark.parametrize("options, expected", [
    pytest.param({}, [("item", "1"), " ", ("sep", None), "t1"], id="everything"),
    pytest.param({"elements_only": True}, [("item", "1"), ("sep", None)], id="elements-only"),
    pytest.param({"remove_blank_text": True}, [("item", "1"), ("sep", None), "t1"], id="no-blank-text"),
])
def test_apply_templates_collects_results(options, expected):
    def apply(ext, context, self_node, input_node, output_parent):
        results = ext.apply_templates(context, input_node[0], **options)
        return [(r.tag, r.get("n")) if not isinstance(r, str) else r for r in results]
    element = Recorder(apply)
    transform_with(APPLY, {(EXT, "e"): element}, source="<doc><a>1</a></doc>")
    assert element.seen == [expected]


def test_apply_templates_into_an_output_parent():
    def apply(ext, context, self_node, input_node, output_parent):
        return ext.apply_templates(context, input_node[1], output_parent)
    element = Recorder(apply)
    result = transform_with('<xsl:template match="/"><out><my:e/></out></xsl:template>'
                            '<xsl:template match="a"><xsl:attribute name="from">a</xsl:attribute><b><xsl:value-of '
                            'select="."/></b></xsl:template>', {(EXT, "e"): element})
    assert element.seen == [None]
    assert arbo.tostring(result.getroot()) == b'<out from="a"><b>2</b></out>'


WRITTEN = ('<xsl:attribute name="hostattr">h</xsl:attribute>'
           '<xsl:element name="made2"><xsl:attribute name="at2">v</xsl:attribute>'
           '<xsl:element name="p:inner" namespace="urn:made">'
           '<xsl:attribute name="q:at3" namespace="urn:q">w</xsl:attribute></xsl:element>'
           '<lit2 la="1" xmlns:r="urn:r" r:x="2">t2<xsl:value-of select="name(/*)"/></lit2></xsl:element>')


@pytest.mark.parametrize("way", ["process_children", "apply_templates"])
@pytest.mark.parametrize("make_host", [
    pytest.param(lambda: arbo.Element("host"), id="new-element"),
    pytest.param(lambda: arbo.XML("<top><host/></top>")[0], id="parsed-document"),
])
def test_output_parent_in_another_document_outlives_the_transform(way, make_host):
    host = make_host()

    def write(ext, context, self_node, input_node, output_parent):
        if way == "process_children":
            ext.process_children(context, output_parent=host)
        else:
            ext.apply_templates(context, input_node, output_parent=host)
    body = ('<xsl:template match="/"><out><my:e>%s</my:e></out></xsl:template>' % WRITTEN
            if way == "process_children" else
            '<xsl:template match="/"><out><my:e/></out></xsl:template><xsl:template match="doc">%s</xsl:template>'
            % WRITTEN)
    transform_with(body, {(EXT, "e"): Recorder(write)}, source="<doc/>")
    gc.collect()  # the transform, its result and the stylesheet are gone with their dictionary
    junk = [bytearray(64) for _ in range(20000)]
    assert arbo.tostring(host) == (b'<host hostattr="h"><made2 at2="v"><p:inner xmlns:p="urn:made" xmlns:q="urn:q" '
                                   b'q:at3="w"/><lit2 xmlns:r="urn:r" la="1" r:x="2">t2doc</lit2></made2></host>')
    assert [(e.tag, sorted(e.attrib.items())) for e in host.iter()] == [
        ("host", [("hostattr", "h")]), ("made2", [("at2", "v")]), ("{urn:made}inner", [("{urn:q}at3", "w")]),
        ("lit2", [("la", "1"), ("{urn:r}x", "2")])]
    del junk


def test_text_after_an_extension_that_replaced_text_is_appended_whole():
    # the text written into host is freed and the new output text may take its address
    def replace_texts(ext, context, self_node, input_node, output_parent):
        host = arbo.Element("host")
        ext.process_children(context, output_parent=host)
        host.text = None
        output_parent.text = "zz"
    element = Recorder(replace_texts)
    results = [transform_with('<xsl:template match="/"><out><my:e><xsl:value-of select="\'abc\'"/></my:e>'
                              '<xsl:value-of select="\'LONGER\'"/></out></xsl:template>', {(EXT, "e"): element})
               for _ in range(5)]
    assert [arbo.tostring(r) for r in results] == [b"<out>zzLONGER</out>"] * 5


def test_process_children_returns_the_instruction_content():
    def process(ext, context, self_node, input_node, output_parent):
        return [r if isinstance(r, str) else (r.tag, r.text) for r in ext.process_children(context)]
    element = Recorder(process)
    transform_with('<xsl:template match="/"><out><my:e><lit><xsl:value-of select="count(//a)"/></lit>tail</my:e>'
                   '</out></xsl:template>', {(EXT, "e"): element})
    assert element.seen == [[("lit", "2"), "tail"]]


def test_process_children_with_a_comment_fails_the_call():
    element = Recorder(lambda ext, context, *rest: ext.process_children(context))
    with pytest.raises(TypeError) as info:
        transform_with('<xsl:template match="/"><out><my:e><xsl:comment>c</xsl:comment></my:e></out></xsl:template>',
                       {(EXT, "e"): element})
    assert str(info.value) == "unsupported XSLT result type: 8"


def test_proxies_are_invalid_after_execute():
    kept = []

    def keep(ext, context, self_node, input_node, output_parent):
        kept.extend([self_node, input_node, output_parent])
        kept.extend(ext.apply_templates(context, input_node[0], elements_only=True))
    result = transform_with('<xsl:template match="/"><out><my:e/></out></xsl:template>'
                            '<xsl:template match="a"><made/></xsl:template>', {(EXT, "e"): Recorder(keep)})
    assert result.getroot().tag == "out"
    assert len(kept) == 4
    for proxy in kept:
        with pytest.raises(ReferenceError):
            proxy.tag


def test_opaque_output_parent_is_invalid_after_execute():
    kept = []
    transform_with('<xsl:template match="/"><my:e/><out/></xsl:template>',
                   {(EXT, "e"): Recorder(lambda ext, ctx, s, i, output_parent: kept.append(output_parent))})
    with pytest.raises(AssertionError):
        kept[0].append(arbo.Element("late"))


def test_nested_extension_elements_keep_the_outer_results_bound():
    kept = []

    def outer(ext, context, self_node, input_node, output_parent):
        ext.process_children(context, output_parent)  # runs the inner extension element
        kept.extend(ext.apply_templates(context, input_node[0], elements_only=True))

    def inner(ext, context, self_node, input_node, output_parent):
        output_parent.append(arbo.Element("from-inner"))
    result = transform_with('<xsl:template match="/"><out><my:outer><my:inner/></my:outer></out></xsl:template>'
                            '<xsl:template match="a"><collected/></xsl:template>',
                            {(EXT, "outer"): Recorder(outer), (EXT, "inner"): Recorder(inner)})
    assert arbo.tostring(result.getroot()) == b"<out><from-inner/></out>"
    assert len(kept) == 1
    with pytest.raises(ReferenceError):
        kept[0].tag


@pytest.mark.parametrize("exception, message", [
    pytest.param(ValueError("bad value"), "Error executing extension element 'e': bad value", id="exception"),
    pytest.param(GeneratorExit(), "Error executing extension element 'e'", id="base-exception"),
])
def test_failing_execute(exception, message):
    def fail(*args):
        raise exception
    transform = arbo.XSLT(sheet('<xsl:template match="/"><out><my:e/></out></xsl:template>'),
                          extensions={(EXT, "e"): Recorder(fail)})
    with pytest.raises(type(exception)):
        transform(arbo.XML("<doc/>"))
    assert message in [entry.message for entry in transform.error_log]


def test_extension_element_on_an_attribute_node():
    element = Recorder(lambda *args: None)
    with pytest.raises(TypeError) as info:
        transform_with('<xsl:template match="/"><out><xsl:apply-templates select="//a/@x"/></out></xsl:template>'
                       '<xsl:template match="@x"><my:e/></xsl:template>', {(EXT, "e"): element},
                       source='<doc><a x="1"/></doc>')
    assert str(info.value) == "Unsupported element type: 2"
    assert element.seen == []


def test_execute_cannot_edit_the_input_document():
    doc = arbo.XML("<doc><a/></doc>")

    def edit(ext, context, self_node, input_node, output_parent):
        ext.apply_templates(context, input_node, doc[0])
    transform = arbo.XSLT(sheet('<xsl:template match="/"><out><my:e/></out></xsl:template>'),
                          extensions={(EXT, "e"): Recorder(edit)})
    with pytest.raises(RuntimeError):
        transform(doc)
    assert arbo.tostring(doc) == b"<doc><a/></doc>"


def test_calls_outside_a_running_extension():
    contexts = []
    transform_with('<xsl:template match="/"><out><my:e/></out></xsl:template>',
                   {(EXT, "e"): Recorder(lambda ext, context, *rest: contexts.append(context))})
    extension = arbo.XSLTExtension()
    for call in (lambda: extension.process_children(contexts[0]),
                 lambda: extension.apply_templates(contexts[0], arbo.Element("x"))):
        with pytest.raises(AssertionError) as info:
            call()
        assert str(info.value) == "XSLT context not initialised"
    with pytest.raises(TypeError):
        extension.process_children(None)
    assert extension.execute(None, None, None, None) is None


def test_collecting_from_an_extension_function_needs_an_output_parent():
    def f(context):
        arbo.XSLTExtension().apply_templates(context, context.context_node)
    with pytest.raises(RuntimeError):
        transform_with('<xsl:template match="/*"><out><xsl:value-of select="my:f()"/></out></xsl:template>',
                       {(EXT, "f"): f})
