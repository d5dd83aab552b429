"""Stylesheets and documents that a Python resolver answers for libxslt's loader (xsl:import, xsl:include,
document()): libxslt takes every string of what its loader gives for one of the dictionary it asked for, and
copies such strings into its results as that dictionary's. Results made from them are freed, copied, moved,
edited and transformed again, many times in one process."""
import copy

import pytest

from krux import arbo
from conftest import RESOLVE_FORMS, answering_resolver

XSL_NS = "http://www.w3.org/1999/XSL/Transform"
ROUNDS = 40


def sheet(body):
    return '<xsl:stylesheet version="1.0" xmlns:xsl="%s">%s</xsl:stylesheet>' % (XSL_NS, body)


ATTRIBUTE_TEMPLATE = '<xsl:template name="t"><o><xsl:attribute name="b">2</xsl:attribute></o></xsl:template>'
ATTRIBUTE_SET = '<xsl:attribute-set name="s"><xsl:attribute name="b">2</xsl:attribute></xsl:attribute-set>'
CALL_T = '<xsl:template match="/"><xsl:call-template name="t"/></xsl:template>'

# name: (the main stylesheet's body, what the resolver answers)
SHAPES = {
    "import": ('<xsl:import href="imp.xsl"/>' + CALL_T, {"imp.xsl": sheet(ATTRIBUTE_TEMPLATE)}),
    "import-attribute-set-on-literal": (
        '<xsl:import href="imp.xsl"/>' + CALL_T,
        {"imp.xsl": sheet(ATTRIBUTE_SET + '<xsl:template name="t"><o xsl:use-attribute-sets="s"/></xsl:template>')}),
    "import-attribute-set-on-element": (
        '<xsl:import href="imp.xsl"/>' + CALL_T,
        {"imp.xsl": sheet(ATTRIBUTE_SET + '<xsl:template name="t"><xsl:element name="o" use-attribute-sets="s"/>'
                          '</xsl:template>')}),
    "import-that-includes": ('<xsl:import href="imp.xsl"/>' + CALL_T,
                             {"imp.xsl": sheet('<xsl:include href="inner.xsl"/>'),
                              "inner.xsl": sheet(ATTRIBUTE_TEMPLATE)}),
    "include": ('<xsl:include href="imp.xsl"/>' + CALL_T, {"imp.xsl": sheet(ATTRIBUTE_TEMPLATE)}),
    "document": ('<xsl:template match="/"><o><xsl:copy-of select="document(\'d.xml\')/d/@b"/></o></xsl:template>',
                 {"d.xml": '<d b="2"/>'}),
}

IDENTITY = arbo.XSLT(arbo.XML(sheet('<xsl:template match="@*|node()"><xsl:copy><xsl:apply-templates '
                                    'select="@*|node()"/></xsl:copy></xsl:template>')))
MADE = '<?xml version="1.0"?>\n<o b="2"/>\n'


def deep_copied(result):
    return arbo.tostring(copy.deepcopy(result)).decode()


def moved(result):
    holder = arbo.XML("<h/>")
    holder.append(result.getroot())
    return arbo.tostring(holder).decode()


def edited(result):
    root = result.getroot()
    root.set("b", "3")
    root.set("c", "4")
    return arbo.tostring(root).decode()


def transformed_again(result):
    return str(IDENTITY(result))


USES = {
    "freed": (lambda result: str(result), MADE),
    "deep-copied": (deep_copied, '<o b="2"/>'),
    "moved": (moved, '<h><o b="2"/></h>'),
    "edited": (edited, '<o b="3" c="4"/>'),
    "transformed-again": (transformed_again, MADE),
}


def transform_of(shape, form, folder):
    body, answers = SHAPES[shape]
    parser = arbo.XMLParser()
    parser.resolvers.add(answering_resolver(answers, form, folder))
    return arbo.XSLT(arbo.XML(sheet(body), parser, base_url="http://example.invalid/main.xsl"))


@pytest.mark.parametrize("use", USES)
@pytest.mark.parametrize("form", RESOLVE_FORMS)
@pytest.mark.parametrize("shape", SHAPES)
def test_results_of_resolver_answered_stylesheets_live_and_go(shape, form, use, tmp_path):
    transform = transform_of(shape, form, tmp_path)
    act, expected = USES[use]
    for _ in range(ROUNDS):
        result = transform(arbo.XML("<r/>"))
        assert str(result) == MADE
        assert act(result) == expected
        del result


@pytest.mark.parametrize("form", RESOLVE_FORMS)
def test_the_stylesheet_goes_before_its_results(form, tmp_path):
    transform = transform_of("import-attribute-set-on-element", form, tmp_path)
    results = [transform(arbo.XML("<r/>")) for _ in range(ROUNDS)]
    del transform
    assert {str(result) for result in results} == {MADE}
    copies = [copy.deepcopy(result) for result in results]
    del results
    assert {arbo.tostring(result) for result in copies} == {b'<o b="2"/>'}
