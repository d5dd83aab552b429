"""krux's XSLT against libxslt's own command line (xsltproc) on the same files: the bytes of the result must be
identical, for small stylesheets covering the language and its output settings, and for the DocBook XSL
stylesheets turning a DocBook document into HTML."""
import os

import pytest

from krux import arbo
from conftest import RESOLVE_FORMS, answering_resolver

XSL = 'xmlns:xsl="http://www.w3.org/1999/XSL/Transform"'

INPUT = """<?xml version="1.0" encoding="UTF-8"?>
<inventory xmlns:x="urn:extra">
  <!-- stock list -->
  <section name="tools">
    <item id="i1" price="12.50" qty="3" cat="b">Hammer</item>
    <item id="i2" price="7" qty="10" cat="a">Screwdriver</item>
    <item id="i3" price="149.99" qty="1" cat="c">Drill \u00e9lectrique</item>
  </section>
  <section name="garden">
    <item id="i4" price="3.25" qty="40" cat="a">Seeds \u2603</item>
    <item id="i5" price="25" qty="0" cat="b" x:note="out">Rake &amp; hoe</item>
  </section>
  <?process me?>
</inventory>
"""


def sheet(body, output=""):
    return '<xsl:stylesheet version="1.0" %s>%s%s</xsl:stylesheet>' % (XSL, output, body)


CASES = [
    ("templates-and-modes", sheet(
        '<xsl:template match="/"><report><xsl:apply-templates select="//section"/>'
        '<xsl:apply-templates select="//section" mode="count"/></report></xsl:template>'
        '<xsl:template match="section"><s name="{@name}"><xsl:apply-templates/></s></xsl:template>'
        '<xsl:template match="item[@qty = 0]"><sold-out ref="{@id}"/></xsl:template>'
        '<xsl:template match="item"><i><xsl:value-of select="."/></i></xsl:template>'
        '<xsl:template match="section" mode="count"><n><xsl:value-of select="count(item)"/></n></xsl:template>'
        '<xsl:template match="text()[normalize-space() = \'\']"/>')),
    ("keys", sheet(
        '<xsl:key name="by-cat" match="item" use="@cat"/>'
        '<xsl:template match="/"><cats><xsl:for-each select="//item[generate-id() = generate-id(key(\'by-cat\', @cat)[1])]">'
        '<cat name="{@cat}" n="{count(key(\'by-cat\', @cat))}"><xsl:for-each select="key(\'by-cat\', @cat)">'
        '<ref id="{@id}" gid="{generate-id()}"/></xsl:for-each></cat></xsl:for-each></cats></xsl:template>')),
    ("sorting", sheet(
        '<xsl:template match="/"><sorted>'
        '<xsl:for-each select="//item"><xsl:sort select="@price" data-type="number" order="descending"/>'
        '<p><xsl:value-of select="@id"/></p></xsl:for-each>'
        '<xsl:for-each select="//item"><xsl:sort select="@cat"/><xsl:sort select="."/>'
        '<t><xsl:value-of select="."/></t></xsl:for-each></sorted></xsl:template>')),
    ("number", sheet(
        '<xsl:template match="/"><numbers><xsl:apply-templates select="//item"/></numbers></xsl:template>'
        '<xsl:template match="item"><n single="{position()}">'
        '<xsl:number/>|<xsl:number level="multiple" count="section|item" format="1.a"/>|'
        '<xsl:number level="any" format="I"/>|<xsl:number value="position() * 7" format="001"/>|'
        '<xsl:number value="1234567" grouping-separator="," grouping-size="3"/></n></xsl:template>')),
    ("format-number", sheet(
        '<xsl:decimal-format name="eu" decimal-separator="," grouping-separator="."/>'
        '<xsl:template match="/"><prices><xsl:for-each select="//item">'
        '<p a="{format-number(@price, \'#,##0.00\')}" b="{format-number(@price * 1000, \'#.##0,0\', \'eu\')}" '
        'c="{format-number(@qty div 3, \'0.###%\')}" d="{format-number(-@price, \'0000.0;(0000.0)\')}"/>'
        '</xsl:for-each><nan><xsl:value-of select="format-number(\'x\', \'0\')"/></nan></prices></xsl:template>')),
    ("exslt", sheet(
        '<xsl:template match="/"><ex>'
        '<tok><xsl:for-each select="str:tokenize(\'a,b;c\', \',;\')"><t><xsl:value-of select="."/></t></xsl:for-each></tok>'
        '<max><xsl:value-of select="math:max(//item/@price)"/></max>'
        '<distinct><xsl:value-of select="count(set:distinct(//item/@cat))"/></distinct>'
        '<year><xsl:value-of select="date:year(\'2001-05-12\')"/></year>'
        '<padded><xsl:value-of select="str:padding(5, \'-\')"/></padded>'
        '<nodeset><xsl:variable name="v"><a>1</a><a>2</a></xsl:variable>'
        '<xsl:value-of select="count(exsl:node-set($v)/a)"/></nodeset>'
        '<fn><xsl:value-of select="my:double(21)"/></fn></ex></xsl:template>'
        '<func:function name="my:double"><xsl:param name="n"/><func:result select="$n * 2"/></func:function>')
        .replace("<xsl:stylesheet ", '<xsl:stylesheet xmlns:str="http://exslt.org/strings" '
                 'xmlns:math="http://exslt.org/math" xmlns:set="http://exslt.org/sets" '
                 'xmlns:date="http://exslt.org/dates-and-times" xmlns:exsl="http://exslt.org/common" '
                 'xmlns:func="http://exslt.org/functions" xmlns:my="urn:my" extension-element-prefixes="func" ')),
    ("output-xml-indent-doctype", sheet(
        '<xsl:template match="/"><out><xsl:copy-of select="//section[1]"/><code>a &lt; b</code></out></xsl:template>',
        '<xsl:output method="xml" indent="yes" doctype-public="-//X//DTD Y//EN" doctype-system="y.dtd" '
        'cdata-section-elements="code" standalone="yes"/>')),
    ("output-xml-latin1", sheet(
        '<xsl:template match="/"><xsl:copy-of select="."/></xsl:template>',
        '<xsl:output encoding="ISO-8859-1"/>')),
    ("output-xml-ascii", sheet(
        '<xsl:template match="/"><xsl:copy-of select="."/></xsl:template>',
        '<xsl:output encoding="US-ASCII" omit-xml-declaration="no"/>')),
    ("output-xml-utf16", sheet(
        '<xsl:template match="/"><xsl:copy-of select="//item[3]"/></xsl:template>',
        '<xsl:output encoding="UTF-16"/>')),
    ("output-html", sheet(
        '<xsl:template match="/"><html><head><title>Stock</title></head><body><table>'
        '<xsl:for-each select="//item"><tr><td><xsl:value-of select="."/></td><td><br/></td></tr></xsl:for-each>'
        '</table><input type="checkbox" checked="checked"/><script>if (a &lt; b) x();</script></body></html>'
        '</xsl:template>', '<xsl:output method="html" encoding="ISO-8859-1" doctype-public="-//W3C//DTD HTML 4.01//EN"/>')),
    ("output-html-default", sheet(
        '<xsl:template match="/"><html><body><p><xsl:value-of select="//item[4]"/></p></body></html></xsl:template>')),
    ("output-text", sheet(
        '<xsl:template match="/"><xsl:for-each select="//item"><xsl:value-of select="concat(@id, \'=\', ., \'&lt;\')"/>'
        '<xsl:text>&#10;</xsl:text></xsl:for-each></xsl:template>', '<xsl:output method="text" encoding="ISO-8859-1"/>')),
    ("variables-and-calls", sheet(
        '<xsl:attribute-set name="common"><xsl:attribute name="kind">stock</xsl:attribute></xsl:attribute-set>'
        '<xsl:param name="factor" select="2"/>'
        '<xsl:template match="/"><xsl:variable name="total" select="sum(//item/@qty)"/>'
        '<calc total="{$total}" xsl:use-attribute-sets="common"><xsl:call-template name="scale">'
        '<xsl:with-param name="v" select="$total"/></xsl:call-template>'
        '<xsl:element name="x:made" namespace="urn:made"><xsl:attribute name="y:a" namespace="urn:y">1</xsl:attribute>'
        '</xsl:element><xsl:choose><xsl:when test="$total &gt; 50">big</xsl:when><xsl:otherwise>small</xsl:otherwise>'
        '</xsl:choose><xsl:value-of select="translate(substring-after(//item[5], \' \'), \'&amp;\', \'+\')"/>'
        '<xsl:comment> done </xsl:comment><xsl:processing-instruction name="pi">data</xsl:processing-instruction>'
        '</calc></xsl:template>'
        '<xsl:template name="scale"><xsl:param name="v"/><scaled><xsl:value-of select="$v * $factor"/></scaled>'
        '</xsl:template>')),
    ("identity-with-pis-and-comments", sheet(
        '<xsl:template match="@*|node()"><xsl:copy><xsl:apply-templates select="@*|node()"/></xsl:copy></xsl:template>')),
    ("strip-space", sheet(
        '<xsl:strip-space elements="*"/><xsl:template match="/"><xsl:copy-of select="."/></xsl:template>')),
    ("document-self", sheet(
        '<xsl:template match="/"><self n="{count(document(\'\')//xsl:template)}"/></xsl:template>')),
]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("xslt-diff")
    source = folder / "input.xml"
    source.write_text(INPUT, encoding="utf-8")
    (folder / "base.xsl").write_text(sheet(
        '<xsl:template match="item"><base-item><xsl:value-of select="@id"/></base-item></xsl:template>'
        '<xsl:template match="section"><base-section><xsl:apply-templates/></base-section></xsl:template>'))
    return folder


def compare(xsltproc, style_path, input_path, style_tree, input_tree, **kwargs):
    rc, expected, errors = xsltproc(style_path, input_path)
    assert rc == 0, errors
    result = arbo.XSLT(style_tree)(input_tree, **kwargs)
    assert bytes(result) == expected


@pytest.mark.parametrize("name, text", [pytest.param(n, t, id=n) for n, t in CASES])
def test_same_bytes_as_xsltproc(xsltproc, files, name, text):
    style = files / (name + ".xsl")
    style.write_text(text, encoding="utf-8")
    compare(xsltproc, style, files / "input.xml", arbo.parse(str(style)), arbo.parse(str(files / "input.xml")))


def test_imports_and_precedence(xsltproc, files):
    style = files / "importing.xsl"
    style.write_text(sheet(
        '<xsl:import href="base.xsl"/><xsl:template match="/"><r><xsl:apply-templates select="//section"/></r>'
        '</xsl:template><xsl:template match="item[@cat=\'a\']"><own><xsl:apply-imports/></own></xsl:template>'))
    compare(xsltproc, style, files / "input.xml", arbo.parse(str(style)), arbo.parse(str(files / "input.xml")))


def test_parameters_like_stringparam(xsltproc, files):
    style = files / "param.xsl"
    style.write_text(sheet('<xsl:param name="who"/><xsl:template match="/"><hi><xsl:value-of select="$who"/></hi>'
                           '</xsl:template>'))
    rc, expected, errors = xsltproc("--stringparam", "who", "O'Neil & <Bob>", style, files / "input.xml")
    assert rc == 0, errors
    result = arbo.XSLT(arbo.parse(str(style)))(arbo.parse(str(files / "input.xml")),
                                               who=arbo.XSLT.strparam("O'Neil & <Bob>"))
    assert bytes(result) == expected


# ---- the DocBook XSL stylesheets -------------------------------------------------------------------------------

DOCBOOK_XSL = "/usr/share/xml/docbook/stylesheet/docbook-xsl/html/docbook.xsl"

DOCBOOK_ARTICLE = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE article PUBLIC "-//OASIS//DTD DocBook XML V4.5//EN"
  "http://www.oasis-open.org/docbook/xml/4.5/docbookx.dtd">
<article id="krux">
  <title>Transforming with krux</title>
  <articleinfo><author><firstname>Ada</firstname><surname>Tester</surname></author></articleinfo>
  <section id="intro">
    <title>Introduction</title>
    <para>A paragraph with <emphasis>emphasis</emphasis>, a <link linkend="usage">link</link> and
      <literal>code</literal>, caf\u00e9 &amp; \u2603.</para>
    <itemizedlist>
      <listitem><para>First</para></listitem>
      <listitem><para>Second</para></listitem>
    </itemizedlist>
  </section>
  <section id="usage">
    <title>Usage</title>
    <programlisting>result = transform(doc)
print(str(result))</programlisting>
    <orderedlist><listitem><para>Parse</para></listitem><listitem><para>Transform</para></listitem></orderedlist>
    <table><title>Numbers</title><tgroup cols="2"><tbody>
      <row><entry>one</entry><entry>1</entry></row>
      <row><entry>two</entry><entry>2</entry></row>
    </tbody></tgroup></table>
    <note><para>Footnote<footnote><para>The footnote.</para></footnote> here.</para></note>
  </section>
</article>
"""


def test_docbook_to_html(xsltproc, tmp_path):
    if not os.path.exists(DOCBOOK_XSL):
        pytest.skip("docbook-xsl is not installed")
    source = tmp_path / "article.xml"
    source.write_text(DOCBOOK_ARTICLE, encoding="utf-8")
    # xsltproc reads its input with the DTD and its default attributes, through the XML catalog
    document = arbo.parse(str(source), arbo.XMLParser(attribute_defaults=True))
    # the stylesheets it includes read entity files named in their internal subsets: the stylesheet's
    # parser must allow external entities, since its includes follow its rules
    style = arbo.parse(DOCBOOK_XSL, arbo.XMLParser(resolve_entities=True))
    compare(xsltproc, DOCBOOK_XSL, source, style, document)


@pytest.mark.parametrize("reference", [
    pytest.param("{dir}/data.xml", id="absolute-path"),
    pytest.param("file://{dir}/data.xml", id="file-url"),
])
@pytest.mark.parametrize("build", [
    pytest.param(lambda text, path: arbo.XML(text), id="from-string"),
    pytest.param(lambda text, path: arbo.XML(text).getroottree(), id="from-tree"),
    pytest.param(lambda text, path: arbo.parse(str(path)), id="from-file"),
])
def test_document_with_an_absolute_reference_ignores_the_stylesheet_base(xsltproc, tmp_path, reference, build):
    (tmp_path / "data.xml").write_text("<d>data</d>")
    text = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
            '<xsl:template match="/"><o><xsl:copy-of select="document(\'%s\')"/></o></xsl:template>'
            '</xsl:stylesheet>' % reference.format(dir=tmp_path))
    style = tmp_path / "style.xsl"
    style.write_text(text)
    (tmp_path / "in.xml").write_text("<a/>")
    compare(xsltproc, style, tmp_path / "in.xml", build(text, style), arbo.XML("<a/>"))


def test_resolvers_see_an_absolute_path_as_written():
    asked = []

    class Resolver(arbo.Resolver):
        def resolve(self, url, public_id, context):
            asked.append(url)
            return self.resolve_string("<d>resolved</d>", context)

    parser = arbo.XMLParser()
    parser.resolvers.add(Resolver())
    style = arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                     '<xsl:template match="/"><o><xsl:copy-of select="document(\'/abs/data.xml\')"/>'
                     '<xsl:copy-of select="document(\'rel.xml\')"/></o></xsl:template></xsl:stylesheet>', parser)
    result = arbo.XSLT(style)(arbo.XML("<a/>"))
    assert str(result) == '<?xml version="1.0"?>\n<o><d>resolved</d><d>resolved</d></o>\n'
    assert asked == ["/abs/data.xml", "rel.xml"]


# modules of one stylesheet: imported, included, an import that includes, attribute sets used on literal result
# elements and by xsl:element, a document() load; xsltproc reads them from files, krux through a resolver
MODULES = {
    "sets.xsl": sheet('<xsl:attribute-set name="base"><xsl:attribute name="b">2</xsl:attribute>'
                      '<xsl:attribute name="kind">stock item</xsl:attribute></xsl:attribute-set>'
                      '<xsl:attribute-set name="more" use-attribute-sets="base"><xsl:attribute name="m">'
                      '<xsl:value-of select="count(//item)"/></xsl:attribute></xsl:attribute-set>'),
    "parts.xsl": sheet('<xsl:include href="inner.xsl"/><xsl:template match="item" mode="m"><i xsl:use-attribute-'
                       'sets="base"><xsl:attribute name="n">x</xsl:attribute><xsl:value-of select="@id"/></i>'
                       '</xsl:template>'),
    "inner.xsl": sheet('<xsl:template name="t"><xsl:element name="e" use-attribute-sets="more"><xsl:attribute '
                       'name="q">1</xsl:attribute><xsl:copy-of select="document(\'data.xml\')/d/@*"/></xsl:element>'
                       '</xsl:template>'),
    "data.xml": '<d v="9" w="a longer value than any short text"/>',
}
MODULES_MAIN = sheet('<xsl:import href="sets.xsl"/><xsl:import href="parts.xsl"/><xsl:template match="/"><out '
                     'xsl:use-attribute-sets="more"><xsl:call-template name="t"/><xsl:apply-templates mode="m" '
                     'select="//item"/></out></xsl:template>')


@pytest.mark.parametrize("form", RESOLVE_FORMS)
def test_modules_a_resolver_answers_give_xsltprocs_bytes(xsltproc, files, tmp_path, form):
    folder = files / "modules"
    folder.mkdir(exist_ok=True)
    for name, text in MODULES.items():
        (folder / name).write_text(text, encoding="utf-8")
    (folder / "main.xsl").write_text(MODULES_MAIN, encoding="utf-8")
    rc, expected, errors = xsltproc(folder / "main.xsl", files / "input.xml")
    assert rc == 0, errors
    resolver = answering_resolver(MODULES, form, tmp_path)
    parser = arbo.XMLParser()
    parser.resolvers.add(resolver)
    transform = arbo.XSLT(arbo.XML(MODULES_MAIN, parser, base_url="http://example.invalid/xsl/main.xsl"))
    for _ in range(3):
        assert bytes(transform(arbo.parse(str(files / "input.xml")))) == expected
    assert sorted(set(resolver.asked)) == sorted(MODULES)
