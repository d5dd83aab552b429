"""Operations on a subelement that show it to libxml2 as the root of a document of its own (XPath on a tree over
it, XSLT and validation of it): the caller's code that runs inside them (extension functions and elements, error
log handlers), and other threads, see the tree as it is outside the operation, and what they keep of it stays
valid afterwards (the table runs under AddressSanitizer too)."""
import gc
import io
import threading
import time

import pytest

from conftest import JOIN_SECONDS, LENT_TO_RUNNING, THREAD_STACK, call_in_thread, outcome_of, validate_logging
from krux import arbo

SOURCE = '<r xmlns:p="urn:p"><a><sub p:k="1"><x/><x><w/></x></sub><t/></a></r>'
XSL = '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:h="urn:hook" ' \
      'extension-element-prefixes="h">%s</xsl:stylesheet>'
HOOK = {"h": "urn:hook"}
READING = "RuntimeError: cannot change a document while this thread is reading it"
SCHEMA = ('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="sub"><xs:complexType>'
          '<xs:sequence><xs:element name="y" maxOccurs="unbounded"/></xs:sequence></xs:complexType></xs:element>'
          '</xs:schema>')
RNG = ('<element name="sub" xmlns="http://relaxng.org/ns/structure/1.0"><zeroOrMore><element name="y"><empty/>'
       '</element></zeroOrMore></element>')


# ---- the operations: each works on sub and calls back() from the caller's code inside it ----------------

def function_returning(back, value):
    return {("urn:hook", "f"): lambda context: back() or value}


def by_tree_xpath(sub, back):
    return arbo.ElementTree(sub).xpath("count(//x) + h:f()", namespaces=HOOK, extensions=function_returning(back, 0))


def by_evaluator(sub, back):
    evaluate = arbo.XPathEvaluator(arbo.ElementTree(sub), namespaces=HOOK, extensions=function_returning(back, 0))
    return evaluate("count(//x) + h:f()")


def transformed(sub, template, extensions):
    transform = arbo.XSLT(arbo.XML(XSL % template), extensions=extensions)
    return str(transform(sub)).strip().splitlines()[-1]


def by_xslt_function(sub, back):
    return transformed(sub, '<xsl:template match="/"><out n="{count(//x)}"><xsl:value-of select="h:f()"/></out>'
                            '</xsl:template>', function_returning(back, "f"))


def by_xslt_element(sub, back):
    class Element(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            back()
            output_parent.append(arbo.Element(input_node.tag))
    return transformed(sub, '<xsl:template match="/*"><out><h:e/></out></xsl:template>', {("urn:hook", "e"): Element()})


def by_xslt_output_parent(sub, back):
    """An extension element that has its content written into its output_parent; the content calls back()."""
    class Element(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            self.process_children(context, output_parent=output_parent)
    extensions = {("urn:hook", "e"): Element(), **function_returning(back, "f")}
    return transformed(sub, '<xsl:template match="/*"><out><h:e><v><xsl:value-of select="h:f()"/></v></h:e></out>'
                            '</xsl:template>', extensions)


def by_dtd(sub, back):
    return validate_logging(arbo.DTD(io.StringIO("<!ELEMENT sub (y*)>")), sub, lambda record: back())


def by_xmlschema(sub, back):
    return validate_logging(arbo.XMLSchema(arbo.XML(SCHEMA)), sub, lambda record: back())


def by_relaxng(sub, back):
    return validate_logging(arbo.RelaxNG(arbo.XML(RNG)), sub, lambda record: back())


OPERATIONS = {
    "tree-xpath": (by_tree_xpath, 2.0),
    "evaluator": (by_evaluator, 2.0),
    "xslt-function": (by_xslt_function, '<out n="2">f</out>'),
    "xslt-element": (by_xslt_element, "<out><sub/></out>"),
    "xslt-output-parent": (by_xslt_output_parent, "<out><v>f</v></out>"),
    "dtd": (by_dtd, False),
    "xmlschema": (by_xmlschema, False),
    "relaxng": (by_relaxng, False),
}


# ---- what the caller's code looks at: each climbs from sub or one of its descendants --------------------

CLIMBS = {
    "getparent": lambda sub: sub[0].getparent(),
    "getparent-of-each": lambda sub: [x.getparent() for x in sub],
    "iterancestors": lambda sub: list(sub[1][0].iterancestors()),
    "getroottree": lambda sub: sub[1][0].getroottree().getroot(),
    "index": lambda sub: sub.index(sub[1]),
    "sub-getparent": lambda sub: sub.getparent(),
    "sub-getnext": lambda sub: sub.getnext(),
    "nsmap": lambda sub: sub[1][0].nsmap,
    "getpath": lambda sub: sub.getroottree().getpath(sub[1][0]),
    "ancestor-axis": lambda sub: sub[1][0].xpath("ancestor::*"),
    "tostring": lambda sub: arbo.tostring(sub),
}


def same(found, expected):
    """Elements by identity (and what they hold, read now), lists item by item, anything else by value."""
    if isinstance(expected, list):
        return isinstance(found, list) and len(found) == len(expected) and all(map(same, found, expected))
    if arbo.iselement(expected):
        return found is expected and (found.tag, len(found)) == (expected.tag, len(expected))
    return found == expected


@pytest.mark.parametrize("climb", CLIMBS)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_callbacks_see_the_tree_outside_the_operation(operation, climb):
    root = arbo.XML(SOURCE)
    sub = root[0][0]
    expected = CLIMBS[climb](sub)
    kept = []
    run, result = OPERATIONS[operation]
    assert call_in_thread(lambda: run(sub, lambda: kept.append(CLIMBS[climb](sub))), THREAD_STACK) == result
    assert kept and all(same(found, expected) for found in kept)
    assert arbo.tostring(root) == SOURCE.encode()


@pytest.mark.parametrize("operation", OPERATIONS)
def test_other_threads_climbing_while_a_subelement_is_processed(operation):
    root = arbo.XML("<r><a><sub>" + "<x/>" * 50 + "</sub></a></r>")
    sub = root[0][0]
    done = threading.Event()
    wrong = []

    def walker():
        while not done.is_set():
            for x in sub:
                if x.getparent() is not sub or [e.tag for e in x.iterancestors()] != ["sub", "a", "r"]:
                    wrong.append(x)
            if sub.getparent() is not root[0] or sub.index(sub[-1]) != 49:
                wrong.append(sub)

    def back():
        time.sleep(0.0005)

    thread = threading.Thread(target=walker, daemon=True)
    thread.start()
    run, _ = OPERATIONS[operation]
    try:
        for _ in range(5):
            call_in_thread(lambda: run(sub, back), THREAD_STACK)
    finally:
        done.set()
        thread.join(JOIN_SECONDS)
    assert not thread.is_alive() and not wrong


def test_extension_element_processing_its_content_in_a_transform_of_a_subelement():
    """libxslt goes on with the transform from inside the extension: on the subelement as its document's root."""
    class Element(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            self.process_children(context, output_parent=output_parent)
            output_parent.extend(self.apply_templates(context, input_node[0]))
    transform = arbo.XSLT(arbo.XML(XSL % '<xsl:template match="/*"><out><h:e>'
                                         '<v n="{count(//x)}" a="{count(ancestor::*)}"/></h:e></out></xsl:template>'
                                         '<xsl:template match="x"><y a="{count(ancestor::*)}"/></xsl:template>'),
                          extensions={("urn:hook", "e"): Element()})
    root = arbo.XML(SOURCE)
    expected = str(transform(arbo.XML(arbo.tostring(root[0][0]))))
    assert str(transform(root[0][0])) == expected and '<v n="2" a="0"/><y a="1"/>' in expected
    assert arbo.tostring(root) == SOURCE.encode()


# ---- getpath of a tree over a subelement --------------------------------------------------------------

def test_getpath_inside_an_xpath_over_the_same_subelement():
    root = arbo.XML("<r><a><sub><x><y/></x><x/></sub></a></r>")
    sub = root[0][0]
    paths = []

    def f(context):
        paths.append(arbo.ElementTree(sub).getpath(sub[1]))
        paths.append(outcome_of(arbo.ElementTree(sub).xpath, "count(/*/x)"))  # the same subelement again
        return True
    found = arbo.ElementTree(sub).xpath("count(//x[h:f()][1]/ancestor::*)", namespaces=HOOK,
                                        extensions={("urn:hook", "f"): f})
    assert found == 1.0
    assert paths[0] == "/sub/x[2]" and paths[1] in ("2.0", "RuntimeError: " + LENT_TO_RUNNING)


@pytest.mark.parametrize("source, at, element, path", [
    ("<r><a><s/><s><k/><k/></s></a></r>", "r[0][1]", "r[0][1][1]", "/s/k[2]"),
    ("<r><a><s/><s><k/><k/></s></a></r>", "r[0][1]", "r[0][1]", "/r/a/s[2]"),  # the root: its place in the document
    ("<r><a><s/><s><k/><k/></s></a></r>", "r[0][1]", "r[0]", "/r/a"),           # outside the tree
    ('<r xmlns="urn:d"><s/><s><k/></s></r>', "r[1]", "r[1][0]", "/*/*"),
    ('<r xmlns:p="urn:p"><p:s/><p:s><k/><!--c--></p:s></r>', "r[1]", "r[1][1]", "/p:s/comment()"),
], ids=["child", "root", "outside", "default-namespace", "prefixed-comment"])
def test_getpath_over_subelement(source, at, element, path):
    r = arbo.XML(source)
    assert arbo.ElementTree(eval(at)).getpath(eval(element)) == path
    assert arbo.tostring(r) == source.encode()


def test_getpath_over_subelement_while_another_thread_serialises():
    root = arbo.XML("<r><a><sub>" + "<x><y/></x>" * 500 + "</sub></a></r>")
    sub = root[0][0]
    kids = list(sub)
    done = threading.Event()
    sizes = set()

    def reader():
        while not done.is_set():
            sizes.add(len(arbo.tostring(root)))
    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    try:
        paths = {arbo.ElementTree(sub).getpath(kids[i % 500][0]) for i in range(1500)}
    finally:
        done.set()
        thread.join(JOIN_SECONDS)
    assert len(paths) == 500 and "/sub/x[7]/y" in paths
    assert sizes == {len(arbo.tostring(root))}


# ---- what a lend leaves behind and what libxml2 sees inside it -------------------------------------------

DEFAULTS_SCHEMA = '''<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:t" xmlns:t="urn:t"
    elementFormDefault="qualified" attributeFormDefault="qualified">
  <xs:element name="sub"><xs:complexType><xs:sequence><xs:element name="c" minOccurs="0" maxOccurs="unbounded">
    <xs:complexType><xs:attribute name="a" type="xs:string" default="dflt"/></xs:complexType></xs:element>
  </xs:sequence><xs:attribute name="b" type="xs:string" default="top"/></xs:complexType></xs:element>
</xs:schema>'''


def namespaces_of(element):
    """Every name, attribute and declaration in scope of the subtree, read now."""
    return [(e.tag, sorted(e.attrib.items()), sorted(e.nsmap.items(), key=str)) for e in element.iter()]


@pytest.mark.parametrize("source, expected", [
    ('<r xmlns:t="urn:t"><t:sub><t:c/><t:c/></t:sub></r>',
     '<r xmlns:t="urn:t"><t:sub t:b="top"><t:c t:a="dflt"/><t:c t:a="dflt"/></t:sub></r>'),
    ('<r xmlns:t="urn:t"><k><t:sub><t:c/></t:sub></k></r>',
     '<r xmlns:t="urn:t"><k><t:sub t:b="top"><t:c t:a="dflt"/></t:sub></k></r>'),
    ('<r xmlns:t="urn:t" xmlns:u="urn:u"><t:sub xmlns:v="urn:v"><t:c/></t:sub></r>',
     '<r xmlns:t="urn:t" xmlns:u="urn:u"><t:sub xmlns:v="urn:v" t:b="top"><t:c t:a="dflt"/></t:sub></r>'),
    ('<r xmlns="urn:t"><sub><c/><c/></sub></r>',
     '<r xmlns="urn:t"><sub xmlns:ns0="urn:t" ns0:b="top"><c ns0:a="dflt"/><c ns0:a="dflt"/></sub></r>'),
], ids=["prefix-on-parent", "prefix-on-grandparent", "own-declarations-too", "default-namespace"])
@pytest.mark.parametrize("target", [lambda sub: sub, arbo.ElementTree], ids=["element", "tree"])
def test_schema_defaults_bound_to_the_ancestors_declarations(source, expected, target):
    """The defaults point at the declaration the ancestor holds, not at a copy the lend made (and freed)."""
    schema = arbo.XMLSchema(arbo.XML(DEFAULTS_SCHEMA), attribute_defaults=True)
    root = arbo.fromstring(source)
    sub = root.find(".//{urn:t}sub")
    alone = arbo.fromstring(arbo.tostring(sub))
    assert schema.validate(target(sub)) is True and schema.validate(alone) is True
    gc.collect()
    others = [arbo.fromstring('<q xmlns:z="urn:z%d"/>' % i) for i in range(200)]  # reuse what was freed
    assert arbo.tostring(root) == expected.encode()
    assert namespaces_of(sub) == namespaces_of(alone)
    assert len(others) == 200


XSLT_SOURCE = '<!DOCTYPE r [<!ATTLIST e id ID #IMPLIED>]><!--c--><r xmlns:p="urn:p"><e id="e1"/><a><sub p:k="1">' \
              '<x>1</x><y> <x>2</x> </y><x>1</x></sub></a><x>1</x></r><?pi?>'
PLAIN = '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:p="urn:p">' \
        '<xsl:output omit-xml-declaration="yes"/>%s</xsl:stylesheet>'
SUBTREE_STYLESHEETS = {
    "root-from-each-template": '<xsl:template match="/"><out n="{count(/*)}"><xsl:apply-templates select="*"/></out>'
                               '</xsl:template><xsl:template match="sub|y|x"><v s="{name()}" root="{name(/*)}" '
                               'xs="{count(/descendant::x)}" up="{count(ancestor::*)}"><xsl:apply-templates '
                               'select="*"/></v></xsl:template>',
    "key-in-each-template": '<xsl:key name="k" match="x" use="."/><xsl:template match="sub|y|x"><v s="{name()}" '
                            'one="{count(key(\'k\', \'1\'))}" two="{count(key(\'k\', \'2\'))}"><xsl:apply-templates '
                            'select="*"/></v></xsl:template>',
    "for-each-and-absolute-paths": '<xsl:template match="/"><out><xsl:for-each select="//x"><v n="{count(/sub/x)}" '
                                   'i="{count(preceding::x)}" k="{/*/@p:k}"/></xsl:for-each></out></xsl:template>',
    "generate-id-and-namespaces": '<xsl:template match="/*"><out same="{generate-id(/*) = generate-id(.)}" '
                                  'ns="{count(namespace::*)}" p="{namespace-uri(@p:k)}"/></xsl:template>',
    "strip-space": '<xsl:strip-space elements="*"/><xsl:template match="/"><out n="{count(//x)}" k="{/*/@p:k}">'
                   '<xsl:copy-of select="."/></out></xsl:template>',
    "number": '<xsl:template match="/"><out><xsl:for-each select="//x"><n><xsl:number level="any"/>.<xsl:number '
              'level="multiple" count="*"/></n></xsl:for-each></out></xsl:template>',
}


@pytest.mark.parametrize("style", SUBTREE_STYLESHEETS)
@pytest.mark.parametrize("target", [lambda sub: sub, arbo.ElementTree], ids=["element", "tree"])
def test_transform_of_a_subelement_answers_as_xsltproc_on_the_subtree(xsltproc, tmp_path, style, target):
    """`/`, key(), document order and paths answer as for the subtree written out alone, in the subelement's
    template and in its descendants'; the document is whole afterwards."""
    root = arbo.XML(XSLT_SOURCE)
    sub = root[1][0]
    (tmp_path / "style.xsl").write_text(PLAIN % SUBTREE_STYLESHEETS[style])
    (tmp_path / "sub.xml").write_bytes(arbo.tostring(sub))
    rc, expected, errors = xsltproc(tmp_path / "style.xsl", tmp_path / "sub.xml")
    assert rc == 0, errors
    result = arbo.XSLT(arbo.XML(PLAIN % SUBTREE_STYLESHEETS[style]))(target(sub))
    assert bytes(result) == expected
    assert arbo.tostring(root.getroottree()) == arbo.tostring(arbo.XML(XSLT_SOURCE).getroottree())
    assert root.getroottree().getroot() is root and root.getprevious().text == "c"
    assert root.xpath("id('e1')") == [root[0]] and sub.getparent() is root[1]


@pytest.mark.parametrize("template", ["/", "/*", "sub"])
@pytest.mark.parametrize("target", [lambda sub: sub, arbo.ElementTree], ids=["element", "tree"])
def test_extension_element_input_node_in_a_transform_of_a_subelement(template, target):
    seen = []

    class Element(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            seen.append(None if input_node is None else (input_node.tag, input_node.getparent().tag))
            output_parent.append(arbo.Element("done"))
    root = arbo.XML(SOURCE)
    sub = root[0][0]
    transform = arbo.XSLT(arbo.XML(XSL % ('<xsl:template match="%s"><out><h:e/></out></xsl:template>' % template)),
                          extensions={("urn:hook", "e"): Element()})
    assert str(transform(target(sub))).strip().splitlines()[-1] == "<out><done/></out>"
    assert seen == [("sub", "a")]  # in its place: the tree as it is outside the transform


def nested_calls(depth, innermost):
    """innermost() called from an extension function of an XPath over a subelement of another document,
    itself called that way depth - 1 times more."""
    if depth == 0:
        return innermost()
    other = arbo.XML("<o><p><q/></p><p/></o>")

    def f(context):
        nested_calls(depth - 1, innermost)
        return 1.0
    return arbo.ElementTree(other[0]).xpath("h:f()", namespaces=HOOK, extensions={("urn:hook", "f"): f})


@pytest.mark.parametrize("depth", [0, 1, 2, 3])
@pytest.mark.parametrize("run", ["process_children", "apply_templates"])
def test_extension_element_going_on_with_the_transform_from_nested_callbacks(depth, run):
    """The extension element's content runs on the lent subelement, however many pauses of other lends lie
    between; every lend is back as it was afterwards."""
    class Element(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            def go():
                if run == "process_children":
                    self.process_children(context, output_parent=output_parent)
                else:
                    output_parent.extend(self.apply_templates(context, input_node[1]))
                assert sub.getparent() is root[0] and root.xpath("count(//x)") == 2
            nested_calls(depth, go)
    transform = arbo.XSLT(arbo.XML(XSL % '<xsl:template match="/"><out><h:e><c n="{count(/*)}" k="{count(//x)}"/>'
                                         '</h:e></out></xsl:template><xsl:template match="x"><y n="{count(/*/*)}" '
                                         'w="{count(//w)}"/></xsl:template>'),
                          extensions={("urn:hook", "e"): Element()})
    root = arbo.XML(SOURCE)
    sub = root[0][0]
    expected = '<out><c n="1" k="2"/></out>' if run == "process_children" else '<out><y n="2" w="1"/></out>'
    assert str(transform(sub)).strip().splitlines()[-1] == expected
    assert str(transform(arbo.XML(arbo.tostring(sub)))).strip().splitlines()[-1] == expected
    assert arbo.tostring(root) == SOURCE.encode()


@pytest.mark.parametrize("source", [
    '<!DOCTYPE r [<!ENTITY e "EEE">]><r><s0/><sub>a&e;b</sub></r>',
    '<?pi?><!DOCTYPE r [<!ENTITY e "EEE">]><!--c--><r><s0/><sub>a&e;b</sub></r><!--d-->',
    '<!DOCTYPE r SYSTEM "none.dtd" [<!ENTITY e "EEE">]><r><sub>a&e;b</sub><s2/></r><?pi?>',
], ids=["subset-first", "subset-between", "subset-and-trailing-pi"])
def test_transform_of_a_subelement_of_a_document_with_a_dtd(source):
    """The document's own entities answer inside (as for the whole document); the document keeps its top-level
    nodes in their order, for code inside the transform as afterwards."""
    root = arbo.XML(source, arbo.XMLParser(resolve_entities=False, load_dtd=False, no_network=True))
    sub = root.find("sub")
    before = arbo.tostring(root.getroottree())
    seen = []

    def f(context):
        seen.append((root.getroottree().getroot() is root, arbo.tostring(root.getroottree())))
        return "f"
    transform = arbo.XSLT(arbo.XML(XSL % '<xsl:template match="/"><o v="{.}" n="{name(/*)}" f="{h:f()}"/>'
                                         '</xsl:template>'), extensions={("urn:hook", "f"): f})
    assert str(transform(sub)).strip().splitlines()[-1] == '<o v="aEEEb" n="sub" f="f"/>'
    assert seen == [(True, before)]
    assert arbo.tostring(root.getroottree()) == before and root.getroottree().getroot() is root


# ---- what a callback of an operation may not do with the document the operation uses ---------------------

def run_inside(operation, root, act):
    """Runs act() from an extension function of an operation on root's document; what act gave or raised."""
    seen = []

    def f(context, *args):
        seen.append(outcome_of(act))
        return "f"
    extensions = {("urn:hook", "f"): f}
    if operation == "xpath":
        root.xpath("h:f()", namespaces=HOOK, extensions=extensions)
    elif operation == "subelement-xpath":
        arbo.ElementTree(root[0]).xpath("h:f()", namespaces=HOOK, extensions=extensions)
    else:
        arbo.XSLT(arbo.XML(XSL % '<xsl:template match="/"><out v="{h:f()}"/></xsl:template>'),
                  extensions=extensions)(root if operation == "xslt" else root[0])
    return seen


LENDS = {
    "dtd-validation": lambda root: arbo.DTD(io.StringIO("<!ELEMENT sub ANY>")).validate(root[0][0]),
    "whole-document-dtd-validation": lambda root: arbo.DTD(io.StringIO("<!ELEMENT r ANY>")).validate(
        root.getroottree()),
    "relaxng-validation": lambda root: arbo.RelaxNG(arbo.XML(RNG)).validate(root[0][0]),
    "xmlschema-validation": lambda root: arbo.XMLSchema(arbo.XML(SCHEMA)).validate(root[0][0]),
    "subelement-tree-xpath": lambda root: arbo.ElementTree(root[0][0]).xpath("count(*)"),
    "transform": lambda root: arbo.XSLT(arbo.XML(XSL % '<xsl:template match="/"><o/></xsl:template>'))(root),
    "subelement-transform": lambda root: arbo.XSLT(arbo.XML(XSL % '<xsl:template match="/"><o/></xsl:template>'))(
        root[0][0]),
    "subelement-c14n": lambda root: arbo.tostring(root[0][0], method="c14n"),
}
EDITS = {
    "set": lambda root: root[0][0].set("a", "b"),
    "append": lambda root: root[0][0].append(arbo.Element("n")),
    "clear": lambda root: root[0][0].clear(),
}


@pytest.mark.parametrize("operation", ["xpath", "subelement-xpath", "xslt", "subelement-xslt"])
@pytest.mark.parametrize("act, message", [
    *(pytest.param(LENDS[name], "RuntimeError: " + LENT_TO_RUNNING, id=name) for name in LENDS),
    *(pytest.param(EDITS[name], READING, id=name) for name in EDITS),
])
def test_a_callback_is_told_the_document_is_lent_to_the_running_operation(operation, act, message):
    if act is LENDS["whole-document-dtd-validation"] and operation == "xpath":
        message = "False"  # it keeps other threads out, not this thread's own read (the document is not valid)
    root = arbo.XML(SOURCE)
    before = arbo.tostring(root)
    assert run_inside(operation, root, lambda: act(root)) == [message]
    assert arbo.tostring(root) == before
