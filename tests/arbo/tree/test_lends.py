"""Operations on a subelement that show it to libxml2 as the root of a document of its own (XPath on a tree over
it, XSLT and validation of it): the caller's code that runs inside them (extension functions and elements, error
log handlers), and other threads, see the tree as it is outside the operation, and what they keep of it stays
valid afterwards (the table runs under AddressSanitizer too)."""
import io
import threading
import time

import pytest

from conftest import THREAD_STACK, call_in_thread, outcome_of, validate_logging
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
        thread.join(10)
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
    assert paths[0] == "/sub/x[2]" and paths[1] in ("2.0", READING)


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
        thread.join(10)
    assert len(paths) == 500 and "/sub/x[7]/y" in paths
    assert sizes == {len(arbo.tostring(root))}
