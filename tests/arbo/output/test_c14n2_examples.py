"""Canonical XML 2.0 against the recommendation's examples (written out here as small fixtures) and against
the standard library's xml.etree.ElementTree.canonicalize for the options both have."""
import io
import xml.etree.ElementTree as ET

import pytest

import krux.arbo as arbo


XSI = "http://www.w3.org/2001/XMLSchema-instance"


def from_tree(data, **options):
    """canonicalize of the tree that a parser with attribute defaults builds from data."""
    parser = arbo.XMLParser(attribute_defaults=True, collect_ids=False)
    return arbo.canonicalize(arbo.ElementTree(arbo.fromstring(data, parser)), **options)


def from_text(data, **options):
    """canonicalize of the document itself, parsed into the writer target."""
    return arbo.canonicalize(from_file=io.BytesIO(data), **options)


WAYS = [pytest.param(from_tree, id="tree"),
        pytest.param(from_text, id="text")]


# ---- the recommendation's examples ------------------------------------------------------------------------

PIS_AND_COMMENTS = b"""<?xml version="1.0"?>

<?xml-stylesheet   href="doc.xsl"
   type="text/xsl"   ?>

<!DOCTYPE doc SYSTEM "doc.dtd">

<doc>Hello, world!<!-- Comment 1 --></doc>

<?pi-without-data     ?>

<!-- Comment 2 -->

<!-- Comment 3 -->
"""

WHITESPACE = b"""<doc>
   <clean>   </clean>
   <dirty>   A   B   </dirty>
   <mixed>
      A
      <clean>   </clean>
      B
      <dirty>   A   B   </dirty>
      C
   </mixed>
</doc>"""

TAGS = b"""<!DOCTYPE doc [<!ATTLIST e9 attr CDATA "default">]>
<doc>
   <e1   />
   <e2   ></e2>
   <e3   name = "elem3"   id="elem3"   />
   <e4   name="elem4"   id="elem4"   ></e4>
   <e5 a:attr="out" b:attr="sorted" attr2="all" attr="I'm"
      xmlns:b="http://www.ietf.org"
      xmlns:a="http://www.w3.org"
      xmlns="http://example.org"/>
   <e6 xmlns="" xmlns:a="http://www.w3.org">
      <e7 xmlns="http://www.ietf.org">
         <e8 xmlns="" xmlns:a="http://www.w3.org">
            <e9 xmlns="" xmlns:a="http://www.ietf.org"/>
         </e8>
      </e7>
   </e6>
</doc>"""

CHARACTERS = b"""<!DOCTYPE doc [
<!ATTLIST normId id ID #IMPLIED>
<!ATTLIST normNames attr NMTOKENS #IMPLIED>
]>
<doc>
   <text>First line&#x0d;&#10;Second line</text>
   <value>&#x32;</value>
   <compute><![CDATA[value>"0" && value<"10" ?"valid":"error"]]></compute>
   <compute expr='value>"0" &amp;&amp; value&lt;"10" ?"valid":"error"'>valid</compute>
   <norm attr=' &apos;   &#x20;&#13;&#xa;&#9;   &apos; '/>
   <normNames attr='   A   &#x20;&#13;&#xa;&#9;   B   '/>
   <normId id=' &apos;   &#x20;&#13;&#xa;&#9;   &apos; '/>
</doc>"""

ENTITIES = b"""<!DOCTYPE doc [
<!ATTLIST doc attrExtEnt CDATA #IMPLIED>
<!ENTITY ent1 "Hello">
<!ENTITY ent2 "world">
]>
<doc attrExtEnt="entExt">
   &ent1;, &ent2;!
</doc>

<!-- Let world.txt contain "world" (excluding the quotes) -->
"""

UTF8 = b'<?xml version="1.0" encoding="ISO-8859-1"?><doc>&#169;\xe9</doc>'

NS_PUSHDOWN = b"""<a:foo xmlns:a="http://a" xmlns:b="http://b" xmlns:c="http://c">
 <b:bar/>
 <b:bar/>
 <c:bar b:att="1"/>
</a:foo>"""

NS_DEFAULT = b"""<foo xmlns:a="http://a" xmlns="http://default">
 <a:bar xmlns="http://other"><baz/></a:bar>
 <bar xmlns=""/>
</foo>"""

NS_REDECLARED = b"""<foo xmlns:a="http://z3">
 <a:bar xmlns:a="http://z3"><a:baz xmlns:a="http://z0"/></a:bar>
</foo>"""

NS_SORT = b"""<foo xmlns:a="http://z" xmlns:b="http://y" b:at="2" a:at="1" at="0" a:sd="3"><bar/></foo>"""

NS_XML = b"""<foo xmlns:xml="http://www.w3.org/XML/1998/namespace" xml:lang="en"><bar xml:space="preserve"/></foo>"""

QNAME_CONTENT = b"""<foo xmlns:a="http://a" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
 <a:bar xsi:type="a:type">a:value</a:bar>
 <baz xmlns:b="http://b">b:value</baz>
</foo>"""

TRIM = b"""<foo>
  <bar> x  y </bar>
  <baz xml:space="preserve"> x  y <q> z </q> </baz>
</foo>"""


EXAMPLES = [
    pytest.param(PIS_AND_COMMENTS, {},
                 '<?xml-stylesheet href="doc.xsl"\n   type="text/xsl"   ?>\n<doc>Hello, world!</doc>\n'
                 '<?pi-without-data?>', id="pis-comments-outside"),
    pytest.param(PIS_AND_COMMENTS, {"with_comments": True},
                 '<?xml-stylesheet href="doc.xsl"\n   type="text/xsl"   ?>\n<doc>Hello, world!<!-- Comment 1 --></doc>\n'
                 '<?pi-without-data?>\n<!-- Comment 2 -->\n<!-- Comment 3 -->', id="pis-comments-outside-kept"),
    pytest.param(WHITESPACE, {}, WHITESPACE.decode(), id="whitespace"),
    pytest.param(WHITESPACE, {"strip_text": True},
                 "<doc><clean></clean><dirty>A   B</dirty><mixed>A<clean></clean>B<dirty>A   B</dirty>C</mixed></doc>",
                 id="whitespace-trimmed"),
    pytest.param(TAGS, {},
                 '<doc>\n'
                 '   <e1></e1>\n'
                 '   <e2></e2>\n'
                 '   <e3 id="elem3" name="elem3"></e3>\n'
                 '   <e4 id="elem4" name="elem4"></e4>\n'
                 '   <e5 xmlns="http://example.org" xmlns:a="http://www.w3.org" xmlns:b="http://www.ietf.org" '
                 'attr="I\'m" attr2="all" b:attr="sorted" a:attr="out"></e5>\n'
                 '   <e6>\n'
                 '      <e7 xmlns="http://www.ietf.org">\n'
                 '         <e8 xmlns="">\n'
                 '            <e9 attr="default"></e9>\n'
                 '         </e8>\n'
                 '      </e7>\n'
                 '   </e6>\n'
                 '</doc>', id="start-end-tags"),
    pytest.param(CHARACTERS, {},
                 '<doc>\n'
                 '   <text>First line&#xD;\nSecond line</text>\n'
                 '   <value>2</value>\n'
                 '   <compute>value&gt;"0" &amp;&amp; value&lt;"10" ?"valid":"error"</compute>\n'
                 '   <compute expr="value>&quot;0&quot; &amp;&amp; value&lt;&quot;10&quot; ?&quot;valid&quot;:'
                 '&quot;error&quot;">valid</compute>\n'
                 '   <norm attr=" \'    &#xD;&#xA;&#x9;   \' "></norm>\n'
                 '   <normNames attr="A &#xD;&#xA;&#x9; B"></normNames>\n'
                 '   <normId id="\' &#xD;&#xA;&#x9; \'"></normId>\n'
                 '</doc>', id="character-modifications"),
    pytest.param(ENTITIES, {"with_comments": True},
                 '<doc attrExtEnt="entExt">\n   Hello, world!\n</doc>\n'
                 '<!-- Let world.txt contain "world" (excluding the quotes) -->', id="entity-references"),
    pytest.param(UTF8, {}, "<doc>\u00a9\u00e9</doc>", id="utf-8"),
    pytest.param(NS_PUSHDOWN, {},
                 '<a:foo xmlns:a="http://a">\n <b:bar xmlns:b="http://b"></b:bar>\n <b:bar xmlns:b="http://b"></b:bar>\n'
                 ' <c:bar xmlns:b="http://b" xmlns:c="http://c" b:att="1"></c:bar>\n</a:foo>', id="ns-pushdown"),
    pytest.param(NS_DEFAULT, {},
                 '<foo xmlns="http://default">\n <a:bar xmlns:a="http://a"><baz xmlns="http://other"></baz></a:bar>\n'
                 ' <bar xmlns=""></bar>\n</foo>', id="ns-default"),
    pytest.param(NS_REDECLARED, {},
                 '<foo>\n <a:bar xmlns:a="http://z3"><a:baz xmlns:a="http://z0"></a:baz></a:bar>\n</foo>',
                 id="ns-redeclared"),
    pytest.param(NS_SORT, {},
                 '<foo xmlns:a="http://z" xmlns:b="http://y" at="0" b:at="2" a:at="1" a:sd="3"><bar></bar></foo>',
                 id="ns-sort"),
    pytest.param(NS_XML, {}, '<foo xml:lang="en"><bar xml:space="preserve"></bar></foo>', id="ns-xml"),
    pytest.param(NS_PUSHDOWN, {"rewrite_prefixes": True},
                 '<n0:foo xmlns:n0="http://a">\n <n1:bar xmlns:n1="http://b"></n1:bar>\n'
                 ' <n1:bar xmlns:n1="http://b"></n1:bar>\n'
                 ' <n2:bar xmlns:n1="http://b" xmlns:n2="http://c" n1:att="1"></n2:bar>\n</n0:foo>',
                 id="prefix-rewrite"),
    pytest.param(QNAME_CONTENT, {"qname_aware_tags": ["{http://a}bar", "baz"],
                                 "qname_aware_attrs": ["{%s}type" % XSI]},
                 '<foo>\n <a:bar xmlns:a="http://a" xmlns:xsi="%s" xsi:type="a:type">a:value</a:bar>\n'
                 ' <baz xmlns:b="http://b">b:value</baz>\n</foo>' % XSI, id="qname-aware"),
    pytest.param(QNAME_CONTENT, {"qname_aware_tags": ["{http://a}bar", "baz"],
                                 "qname_aware_attrs": ["{%s}type" % XSI], "rewrite_prefixes": True},
                 '<foo>\n <n0:bar xmlns:n0="http://a" xmlns:n1="%s" n1:type="n0:type">n0:value</n0:bar>\n'
                 ' <baz xmlns:n2="http://b">n2:value</baz>\n</foo>' % XSI, id="qname-aware-rewritten"),
    pytest.param(TRIM, {"strip_text": True},
                 '<foo><bar>x  y</bar><baz xml:space="preserve"> x  y <q> z </q> </baz></foo>', id="trim"),
]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("data, options, expected", EXAMPLES)
def test_recommendation_examples(way, data, options, expected):
    assert way(data, **options) == expected


# ---- against the standard library ----------------------------------------------------------------------------

DOCUMENTS = [
    pytest.param('<?pi data?><!--c--><r>text &amp; &lt;more&gt; "q" \'a\'</r><!--d--><?e?>', id="mixed"),
    pytest.param('<r a="x&#9;y&#10;z&#13;" b="&lt;&amp;&gt;&quot;" c="\'"/>', id="attribute-escapes"),
    pytest.param("<r>a&#13;b\u00e9\U0001f642</r>", id="characters"),
    pytest.param('<r xmlns="urn:d" xmlns:p="urn:p" xmlns:q="urn:q"><p:a q:x="1"/><b xmlns="urn:e"><p:c/></b></r>',
                 id="namespaces"),
    pytest.param('<r xmlns:p="urn:p"><s xmlns:p="urn:other"><p:t/></s><p:u/></r>', id="rebound-prefix"),
    pytest.param('<r xmlns="urn:d"><s xmlns=""><t/></s></r>', id="undeclared-default"),
    pytest.param('<r xml:space="preserve"> a <s xml:space="default"> b </s> <t> c </t></r>', id="space"),
    pytest.param('<r xmlns:p="urn:p" xmlns:xsi="%s"><p:v xsi:type="p:t">p:name</p:v><w>p:other</w>'
                 '<x>not:a name</x></r>' % XSI, id="qnames"),
    pytest.param('<r a="1" b="2"><x>drop<y/>me</x>keep<z b="3" c="4"/><x>t</x></r>', id="exclusions"),
    pytest.param('<r>\n  <a>  one  </a>\n  <b/>\n</r>', id="indented"),
]

OPTIONS = [
    pytest.param({}, id="default"),
    pytest.param({"with_comments": True}, id="comments"),
    pytest.param({"strip_text": True}, id="strip"),
    pytest.param({"qname_aware_tags": ["{urn:p}v", "w", "x"], "qname_aware_attrs": ["{%s}type" % XSI]},
                 id="qname-aware"),
    pytest.param({"exclude_tags": ["x"], "exclude_attrs": ["b"]}, id="exclude"),
]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("options", OPTIONS)
@pytest.mark.parametrize("document", DOCUMENTS)
def test_same_as_the_standard_library(way, document, options):
    expected = ET.canonicalize(document, **options)
    assert way(document.encode(), **options) == expected


NAMESPACED = [
    pytest.param('<p:r xmlns:p="urn:p" xmlns:q="urn:q"><q:a p:x="1" q:y="2"/><p:b/></p:r>', id="two-namespaces"),
    pytest.param('<r xmlns="urn:d"><s xmlns="urn:e"><t xmlns="urn:d"/></s></r>', id="defaults"),
    pytest.param('<p:r xmlns:p="urn:p"><p:s xml:lang="en"/></p:r>', id="xml-attribute"),
]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("document", NAMESPACED)
def test_same_as_the_standard_library_rewriting(way, document):
    # the standard library also binds a generated prefix to no namespace, which needs names in no
    # namespace: these documents have none
    expected = ET.canonicalize(document, rewrite_prefixes=True)
    assert way(document.encode(), rewrite_prefixes=True) == expected


@pytest.mark.parametrize("way", WAYS)
def test_differs_from_the_standard_library_where_it_is_mended(way):
    document = '<r a="1"><!--x<y--></r>'
    assert way(document.encode(), with_comments=True, rewrite_prefixes=True) == '<r a="1"><!--x<y--></r>'
    assert ET.canonicalize(document, with_comments=True, rewrite_prefixes=True) == (
        '<n0:r xmlns:n0="" a="1"><!--x&lt;y--></n0:r>')
