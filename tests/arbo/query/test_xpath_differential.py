"""krux's XPath against libxml2's own command-line evaluator (xmllint --xpath) on one document.

Node sets are compared node by node (elements by getpath, attributes by name and value, texts, comments
and processing instructions by content), other results as values. xmllint binds neither variables nor
namespace prefixes nor EXSLT functions: for those, the table gives it an equivalent expression.
"""
import html
import math
import re
import shutil
import subprocess

import pytest

from krux import arbo

XMLLINT = shutil.which("xmllint")
pytestmark = pytest.mark.skipif(XMLLINT is None, reason="xmllint (libxml2-utils) is not installed")

# No whitespace between nodes and none inside texts: xmllint prints every node of a node set on one line.
FIXTURE = (
    b'<?xml version="1.0"?>'
    b'<library xmlns="urn:lib" xmlns:m="urn:meta" id="lib" xml:lang="en">'
    b'<?catalog v1?>'
    b'<shelf id="s1" m:floor="1">'
    b'<book id="b1" xml:id="x1" year="1999" price="12.5"><title id="t1">Alpha</title><m:note id="n1">old</m:note></book>'
    b'<book id="b2" xml:id="x2" year="2005" price="30"><title id="t2" xml:lang="de">Beta &amp; Gamma</title></book>'
    b'<!--between-->'
    b'<book id="b3" xml:id="x3" year="2011" price="7.25"><title id="t3">gamma</title>tail3</book>'
    b'</shelf>'
    b'<shelf id="s2" m:floor="2"><book id="b4" xml:id="x4" year="2020" price="19"><title id="t4">  Delta   Epsilon </title>'
    b'<m:note id="n2">new</m:note></book><empty id="e1"/></shelf>'
    b'</library>'
)


@pytest.fixture(scope="module")
def document(tmp_path_factory):
    path = tmp_path_factory.mktemp("xpath") / "library.xml"
    path.write_bytes(FIXTURE)
    root = arbo.fromstring(FIXTURE)
    return str(path), root, arbo.ElementTree(root)


def L(name):
    """A name test for an element in the document's default namespace, understood by both sides."""
    return "*[local-name()='%s']" % name


EXSLT = {"math": "http://exslt.org/math", "set": "http://exslt.org/sets", "str": "http://exslt.org/strings",
         "re": "http://exslt.org/regular-expressions"}

# (id, krux expression, xmllint expression or None for the same, variables)
CASES = [
    # axes
    ("child", "/*/*", None, {}),
    ("descendant", "/*/descendant::*", None, {}),
    ("descendant-or-self", "//%s/descendant-or-self::node()" % L("shelf"), None, {}),
    ("parent", "//%s/.." % L("title"), None, {}),
    ("ancestor", "//%s/ancestor::*" % L("title"), None, {}),
    ("ancestor-or-self", "(//%s)[1]/ancestor-or-self::*" % L("title"), None, {}),
    ("following-sibling", "//%s/following-sibling::node()" % L("book"), None, {}),
    ("preceding-sibling", "//%s/preceding-sibling::*" % L("book"), None, {}),
    ("following", "(//%s)[1]/following::*" % L("title"), None, {}),
    ("preceding", "(//%s)[last()]/preceding::*" % L("title"), None, {}),
    ("attribute", "//%s/attribute::*" % L("book"), None, {}),
    ("self", "//*/self::*[@year]", None, {}),
    ("namespace-count", "count(/*/namespace::*)", None, {}),
    ("namespace-names", "string(/*/namespace::*[name()='m'])", None, {}),
    ("abbreviated", "//%s/@price" % L("book"), None, {}),
    ("all-nodes", "//node()", None, {}),
    ("text-nodes", "//text()", None, {}),
    ("comments", "//comment()", None, {}),
    ("processing-instructions", "//processing-instruction('catalog')", None, {}),
    ("union", "//%s | //%s" % (L("empty"), L("title")), None, {}),
    # predicates
    ("position", "//%s[2]" % L("book"), None, {}),
    ("last", "//%s[last()]" % L("book"), None, {}),
    ("position-compare", "//%s[position() > 1]" % L("book"), None, {}),
    ("attribute-value", "//%s[@year > 2004]" % L("book"), None, {}),
    ("nested", "//%s[%s[starts-with(., 'B')]]" % (L("book"), L("title")), None, {}),
    ("chained", "//%s[@price < 20][1]" % L("book"), None, {}),
    ("filter-expression", "(//%s)[3]" % L("title"), None, {}),
    ("boolean-predicate", "//*[not(*) and not(text())]", None, {}),
    # core functions
    ("count", "count(//%s)" % L("book"), None, {}),
    ("id", "id('x2 x4')", None, {}),
    ("local-name", "local-name(//*[@id='n1'])", None, {}),
    ("namespace-uri", "namespace-uri(//*[@id='n1'])", None, {}),
    ("name", "name(//*[@id='n1'])", None, {}),
    ("name-of-attribute", "name(//@*[. = '1'])", None, {}),
    ("string", "string(//%s[3])" % L("book"), None, {}),
    ("concat", "concat(//%s[1]/@id, '-', //%s[2]/@id)" % (L("book"), L("book")), None, {}),
    ("starts-with", "starts-with(//*[@id='t2'], 'Beta')", None, {}),
    ("contains", "contains(//*[@id='t2'], '&')", None, {}),
    ("substring-before", "substring-before(//*[@id='t2'], ' ')", None, {}),
    ("substring-after", "substring-after(//*[@id='t2'], ' ')", None, {}),
    ("substring", "substring('12345', 1.5, 2.6)", None, {}),
    ("string-length", "string-length(//*[@id='t4'])", None, {}),
    ("normalize-space", "normalize-space(//*[@id='t4'])", None, {}),
    ("translate", "translate('bar', 'abc', 'ABC')", None, {}),
    ("boolean", "boolean(//%s)" % L("missing"), None, {}),
    ("not", "not(//%s)" % L("empty"), None, {}),
    ("lang", "//%s[lang('de')]" % L("title"), None, {}),
    ("lang-inherited", "count(//%s[lang('en')])" % L("title"), None, {}),
    ("number", "number(//%s[1]/@price)" % L("book"), None, {}),
    ("sum", "sum(//@price)", None, {}),
    ("floor-ceiling-round", "floor(2.5) + ceiling(2.5) + round(2.5) + round(-2.5)", None, {}),
    ("nan", "number('x')", None, {}),
    ("infinity", "-1 div 0", None, {}),
    ("div-mod", "7 div 2 + 7 mod 3 - -1", None, {}),
    ("comparisons", "(1 < 2) and (2 <= 2) and (3 > 2) and (3 >= 3) and (1 != 2) or false()", None, {}),
    ("node-set-equality", "//@year = '2005'", None, {}),
    ("string-of-node-set", "//%s" % L("title") + "[. = 'gamma']", None, {}),
    ("last-and-position", "//%s[position() = last() - 1]" % L("book"), None, {}),
    # namespaces, spelled without prefixes for xmllint
    ("namespaced-elements", "//*[namespace-uri() = 'urn:meta']", None, {}),
    ("namespaced-attributes", "//@*[namespace-uri() = 'urn:meta']", None, {}),
    ("prefixed-name-test", "//m:note", "//*[namespace-uri()='urn:meta' and local-name()='note']", {}),
    ("default-namespace-prefix", "//l:book/@id", "//%s/@id" % L("book"), {}),
    ("prefixed-attribute", "//l:shelf[@m:floor = 2]", "//%s[@*[local-name()='floor'] = 2]" % L("shelf"), {}),
    # variables, as literals for xmllint
    ("variable-string", "//%s[@id = $v]" % L("book"), "//%s[@id = 'b3']" % L("book"), {"v": "b3"}),
    ("variable-number", "//%s[@year > $y]" % L("book"), "//%s[@year > 2010]" % L("book"), {"y": 2010}),
    ("variable-boolean", "$flag and count(//%s) = 4" % L("book"), "true() and count(//%s) = 4" % L("book"),
     {"flag": True}),
    # EXSLT, against core expressions for xmllint
    ("exslt-math-max", "math:max(//@price)", "number(//@price[not(. < //@price)])", {}),
    ("exslt-math-min", "math:min(//@year)", "1999", {}),
    ("exslt-set-distinct", "count(set:distinct(//@*[local-name()='floor']))", "2", {}),
    ("exslt-set-difference", "set:difference(//%s, //%s[@year < 2010])" % (L("book"), L("book")),
     "//%s[@year >= 2010]" % L("book"), {}),
    ("exslt-str-padding", "str:padding(3, 'ab')", "'aba'", {}),
    ("exslt-str-concat", "str:concat(//%s)" % L("title"), "'AlphaBeta & Gammagamma  Delta   Epsilon '", {}),
    ("exslt-regexp-test", "//%s[re:test(., '^[a-z]')]" % L("title"), "//*[@id='t3']", {}),
    ("exslt-regexp-replace", "re:replace('a-b-c', '-', 'g', '+')", "'a+b+c'", {}),
]

NAMESPACES = dict(EXSLT, m="urn:meta", l="urn:lib")


def run_xmllint(path, expression):
    proc = subprocess.run([XMLLINT, "--xpath", expression, path], capture_output=True)
    if proc.returncode != 0:
        if b"XPath set is empty" in proc.stderr:
            return []
        raise AssertionError("xmllint failed on %r: %s" % (expression, proc.stderr.decode()))
    return proc.stdout.decode("utf-8")


def describe_krux(tree, result):
    """krux's result in the form compared with xmllint's."""
    if isinstance(result, bool):
        return "true" if result else "false"
    if isinstance(result, float):
        return number_text(result)
    if isinstance(result, str):
        return str(result)
    described = []
    for item in result:
        if isinstance(item, str):
            if item.is_attribute:
                described.append(("A", item.attrname.rpartition("}")[2], str(item)))
            else:
                described.append(("T", str(item)))
        elif item.tag is arbo.Comment:
            described.append(("C", item.text))
        elif item.tag is arbo.ProcessingInstruction:
            described.append(("P", item.target))
        else:
            described.append(("E", tree.getpath(item)))
    return described


ATTRIBUTE_LINE = re.compile(r'^ (?:[\w.-]+:)?([\w.-]+)="(.*)"$')


def describe_xmllint(tree, output):
    """xmllint's printed result: node lines become descriptions, anything else stays text."""
    if isinstance(output, list):
        return output
    text = output[:-1] if output.endswith("\n") else output
    lines = text.split("\n")
    if not any(line.startswith(("<", " ")) for line in lines) and len(lines) == 1:
        return text  # a value, unless a node set of one text node
    root = tree.getroot()
    described = []
    for line in lines:
        if line.startswith("<!--"):
            described.append(("C", html.unescape(line[4:-3])))
        elif line.startswith("<?"):
            described.append(("P", line[2:].split()[0].rstrip("?>")))
        elif line.startswith("<"):
            element_id = re.search(r' id="([^"]*)"', line).group(1)
            described.append(("E", tree.getpath(root.xpath("//*[@id=$i]", i=element_id)[0])))
        elif ATTRIBUTE_LINE.match(line):
            name, value = ATTRIBUTE_LINE.match(line).groups()
            described.append(("A", name, html.unescape(value)))
        else:
            described.append(("T", html.unescape(line)))
    return described


def number_text(value):
    """A number as xmllint prints it."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "Infinity" if value > 0 else "-Infinity"
    if value == 0:
        return "0"
    return "%0g" % value


@pytest.mark.parametrize("krux_expression, xmllint_expression, variables",
                         [pytest.param(k, x, v, id=i) for i, k, x, v in CASES])
def test_same_result_as_xmllint(document, krux_expression, xmllint_expression, variables):
    path, root, tree = document
    expected = describe_xmllint(tree, run_xmllint(path, xmllint_expression or krux_expression))
    for result in (tree.xpath(krux_expression, namespaces=NAMESPACES, **variables),
                   arbo.XPath(krux_expression, namespaces=NAMESPACES)(root, **variables)):
        got = describe_krux(tree, result)
        if isinstance(expected, str) and isinstance(got, list) and len(got) == 1 and got[0][0] == "T":
            got = got[0][1]  # xmllint prints a node set of one text node like a string
        assert got == expected, krux_expression


def test_every_case_has_nodes_or_a_value(document):
    # guards the table itself: a case whose xmllint side fails or finds nothing proves little
    path, root, tree = document
    empty = [case[0] for case in CASES if run_xmllint(path, case[2] or case[1]) == []]
    assert empty == []
