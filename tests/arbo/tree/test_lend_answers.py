"""What the operations that lend a subelement to libxml2 as the root of a document of its own answer, and what
they leave behind: one table of lending entry points, each checked three ways.

- answer: the operation on the subelement answers as the same operation on the subtree written out alone and
  parsed again (and, for a transform, as xsltproc on that text), or as the row says where the real tree's
  answer is asked for;
- tree: right afterwards (after a collection and some allocations, under AddressSanitizer too) the whole tree
  writes out as the row expects, and every name, attribute and namespace of the subtree reads as in the
  subtree standing alone after the same operation;
- inside: Python code that the operation runs (extension functions and elements, variable conversions, class
  lookups, error log handlers) finds the tree in place: the subelement's parent, the whole tree's text and
  root.xpath('count(//x)') are those outside the operation."""
import gc
import io

import pytest

from conftest import logging_globally, outcome_of, validate_logging
from krux import arbo

SOURCE = '<r xmlns:p="urn:p"><s0/><a><sub p:k="1"><x>1</x><x p:m="2">2<w/></x></sub>tail<t/></a></r>'
NS = {"h": "urn:hook", "p": "urn:p"}
XSL = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:h="urn:hook" '
       'extension-element-prefixes="h">%s</xsl:stylesheet>')
DEFAULTS_SCHEMA = '''<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:t"
    xmlns:t="urn:t" elementFormDefault="qualified" attributeFormDefault="qualified">
  <xs:element name="sub"><xs:complexType><xs:sequence><xs:element name="c" minOccurs="0" maxOccurs="unbounded">
    <xs:complexType><xs:attribute name="a" type="xs:string" default="dflt"/></xs:complexType></xs:element>
  </xs:sequence><xs:attribute name="b" type="xs:string" default="top"/></xs:complexType></xs:element>
</xs:schema>'''


def extensions(hook, value=""):
    """h:f(): calls hook (when given) and returns value."""
    def f(context, *args):
        if hook:
            hook()
        return value
    return {("urn:hook", "f"): f}


def hooked(hook):
    """The stylesheet text that calls hook from a template: an h:f() that writes nothing."""
    return '<xsl:value-of select="h:f()"/>' if hook else ""


def transform(style, source, hook, more=None):
    """The last line of str(XSLT(style)(source)); style is a template list with {hook} where h:f() may go."""
    xslt = arbo.XSLT(arbo.XML(XSL % style.format(hook=hooked(hook))), extensions={**extensions(hook), **(more or {})})
    return str(xslt(source)).strip().splitlines()[-1]


class Number:
    """An XPath variable's value whose conversion runs Python code."""

    def __init__(self, hook):
        self.hook = hook

    def __float__(self):
        if self.hook:
            self.hook()
        return 1.0

    def __index__(self):
        return int(self.__float__())


class Items:
    """A sequence (not a list) of elements whose reading runs Python code."""

    def __init__(self, items, hook):
        self.items, self.hook = items, hook

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if self.hook:
            self.hook()
        return self.items[i]


class Lookup(arbo.CustomElementClassLookup):
    """Calls the armed hook whenever a proxy is made."""
    hook = None

    def lookup(self, type, doc, namespace, name):
        if Lookup.hook:
            Lookup.hook()
        return None


def lookup_parser():
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Lookup())
    return parser


class Finalized(arbo.ElementBase):
    """An element class whose proxies call the armed hook when they go."""
    hook = None

    def __del__(self):
        if Finalized.hook:
            Finalized.hook()


def finalized_parser():
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Finalized))
    return parser


class Dropped:
    """An object the operation drops at its end: its finalizer calls hook."""

    def __init__(self, hook):
        self.hook = hook

    def __del__(self):
        if self.hook:
            self.hook()


def keeping(sub, hook, operation):
    """operation(extensions) with h:f(): new proxies of the x elements below sub (kept by the operation until
    its end, their class's finalizer calling hook), and h:g(): an object left in the context's eval_context
    whose finalizer calls hook."""
    def f(context):
        return list(sub.iter("x"))

    def g(context):
        context.eval_context["dropped"] = Dropped(hook)
        return 1
    Finalized.hook = hook
    try:
        return operation({("urn:hook", "f"): f, ("urn:hook", "g"): g})
    finally:
        Finalized.hook = None


def with_lookup_in(hook, operation):
    """operation() with hook called from the class lookup of every proxy made meanwhile."""
    Lookup.hook = hook
    try:
        return operation()
    finally:
        Lookup.hook = None


def with_lookup(sub, hook):
    return with_lookup_in(hook, lambda: [e.tag for e in arbo.ElementTree(sub).xpath("//x|//w")])


def validated(validator, sub, hook):
    """(valid, [(message, path)]) of validator.validate(sub), with hook called from a log handler."""
    valid = validate_logging(validator, sub, lambda record: hook and hook())
    return valid, [(e.message, e.path) for e in validator.error_log]


def process_children_nested(sub, hook):
    """An extension element that has libxslt go on with its content from an extension function of an XPath
    over another document's subelement (a lend inside the pause of another)."""
    other = arbo.XML("<o><q/></o>")

    class Element(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            if hook:
                hook()
            go_on = {("urn:hook", "g"): lambda c: self.process_children(context, output_parent=output_parent) or ""}
            arbo.ElementTree(other[0]).xpath("h:g()", namespaces=NS, extensions=go_on)
    return transform('<xsl:template match="/"><out><h:e><c n="{{count(/*)}}" k="{{count(//x)}}"/></h:e></out>'
                     '</xsl:template>', sub, None, {("urn:hook", "e"): Element()})


def input_node_of(sub, hook):
    class Element(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            if hook:
                hook()
            output_parent.append(arbo.Element("none" if input_node is None else input_node.tag))
    return transform('<xsl:template match="/"><out><h:e/></out></xsl:template>', sub, None,
                     {("urn:hook", "e"): Element()})


def with_resolver(sub, hook):
    """document() in a template of the subelement, answered by a resolver of the stylesheet's parser."""
    class Resolver(arbo.Resolver):
        def resolve(self, url, public_id, context):
            if hook:
                hook()
            return self.resolve_string("<d><e/><e/></d>", context)
    parser = arbo.XMLParser()
    parser.resolvers.add(Resolver())
    style = XSL % ('<xsl:template match="/"><out n="{count(document(\'urn:d\')//e)}" x="{count(//x)}"/>'
                   '</xsl:template>')
    return str(arbo.XSLT(arbo.XML(style, parser))(sub)).strip().splitlines()[-1]


def with_parser_property(sub, hook):
    """A transform whose stylesheet's parser is of a class that reads its resolvers through a property."""
    class Parser(arbo.XMLParser):
        @property
        def resolvers(self):
            if hook:
                hook()
            return super().resolvers
    xslt = arbo.XSLT(arbo.XML(XSL % ROOT_TEMPLATE.format(hook=""), Parser()))
    return str(xslt(sub)).strip().splitlines()[-1]


def logging_to_hook(hook, operation):
    """operation() in a thread of its own whose global log is a PyErrorLog over a logger whose handler calls
    hook: [repr of what operation() returned, or the class and message of what it raised] + the messages."""
    messages = []

    def emit(record):
        messages.append(record.getMessage().split(":")[-1].strip())
        if hook:
            hook()
    return [logging_globally(lambda: outcome_of(operation), emit)] + messages


def nested_getpath(sub, hook):
    if not hook:
        return arbo.ElementTree(sub).getpath(sub[1][0])

    def path(context):
        hook()
        return arbo.ElementTree(sub).getpath(sub[1][0])
    return arbo.ElementTree(sub).xpath("h:f()", namespaces=NS, extensions={("urn:hook", "f"): path})


EXPR = ("concat(count(//x), '|', name(/*), '|', count(/*/..), '|', count(//w/ancestor::*), '|', count(//@p:*), '|',"
        " //x[2]/@p:m, h:f())")
SLASH = ('<xsl:template match="/"><xsl:apply-templates select="*"/></xsl:template>'
         '<xsl:template match="sub"><s root="{{name(/*)}}" xs="{{count(/descendant::x)}}">{hook}<xsl:apply-templates/>'
         '</s></xsl:template><xsl:template match="x"><v root="{{name(/*)}}" xs="{{count(/descendant::x)}}"/>'
         '</xsl:template><xsl:template match="w"/>')
KEYS = ('<xsl:key name="k" match="x" use="."/><xsl:template match="/"><xsl:apply-templates select="*"/>'
        '</xsl:template><xsl:template match="sub"><s n="{{count(key(\'k\', \'1\'))}}">{hook}<xsl:apply-templates/></s>'
        '</xsl:template><xsl:template match="x"><v n="{{count(key(\'k\', \'2\'))}}"/></xsl:template>')
# the subtree's own xml:ids, one in the rest of the tree, and an ID the document's DTD declares in the subtree,
# which the subtree alone does not carry
ID_SOURCE = ('<!DOCTYPE r [<!ATTLIST y d ID #IMPLIED>]><r xmlns:p="urn:p"><s0 xml:id="o1"/><a><sub p:k="1">'
             '<x xml:id="i1">1</x><x p:m="2" xml:id="i2">2<w/></x><y d="d1"/></sub>tail<t/></a></r>')
ID_TREE = ID_SOURCE[ID_SOURCE.index("<r "):]
ID_EXPR = "concat(count(id('i1 i2 o1 d1')), '|', name(id('i2')), '|', count(id(//x/@xml:id)), h:f())"
IDS = ('<xsl:template match="/"><out n="{{count(id(\'i1 i2 o1 d1\'))}}" x="{{name(id(\'i1\'))}}">{hook}'
       '<xsl:apply-templates select="//x"/></out></xsl:template><xsl:template match="x">'
       '<v n="{{count(id(\'i1 o1\'))}}"/></xsl:template>')
ROOT_TEMPLATE = ('<xsl:template match="/"><out n="{{count(//x)}}" top="{{name(/*)}}" up="{{count(/*/..)}}">{hook}'
                 '<xsl:copy-of select="//w"/></out></xsl:template>')


# IDs a validation of the subelement files and checks: values the rest of the tree carries (an xml:id, an ID its
# DTD declares) in the subtree, an ID the DTD declares in the subtree (which the subtree alone does not carry, but
# its schema makes one), IDREFs to IDs of the subtree and, in the second, one to an ID only the rest of the tree has
VALIDATED_IDS = ('<!DOCTYPE r [<!ATTLIST y d ID #IMPLIED>]><r><s0 xml:id="o1"/><y d="d0"/><s1 xml:id="o2"/><a><sub>'
                 '<c id="o1"/><c id="d0" ref="o1"/><y d="d1"/><c id="c3" ref="d1"/>%s</sub>tail</a></r>')
IDS_SOURCE = VALIDATED_IDS % ""
IDS_OUTSIDE_SOURCE = VALIDATED_IDS % '<c id="c4" ref="o2"/>'
IDS_RNG = ('<element name="sub" xmlns="http://relaxng.org/ns/structure/1.0" '
           'datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes"><zeroOrMore><choice><element name="c">'
           '<attribute name="id"><data type="ID"/></attribute><optional><attribute name="ref"><data type="IDREF"/>'
           '</attribute></optional><empty/></element><element name="y"><attribute name="d"><data type="ID"/>'
           '</attribute><empty/></element></choice></zeroOrMore></element>')
IDS_XSD = ('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="sub"><xs:complexType>'
           '<xs:choice minOccurs="0" maxOccurs="unbounded"><xs:element name="c"><xs:complexType>'
           '<xs:attribute name="id" type="xs:ID"/><xs:attribute name="ref" type="xs:IDREF"/></xs:complexType>'
           '</xs:element><xs:element name="y"><xs:complexType><xs:attribute name="d" type="xs:ID"/></xs:complexType>'
           '</xs:element></xs:choice></xs:complexType></xs:element></xs:schema>')


class Row:
    """One entry point: run(sub, hook) does the operation on sub (hook, when given, called from Python code
    inside it) and returns its answer. source/at: the tree and where sub is in it; style: the stylesheet xsltproc
    runs on the subtree alone; answer: the answer asked for where the subtree alone is no measure; tree: the
    whole tree's text afterwards (default: unchanged); parser: makes the parser of the tree and of the subtree
    alone; checks: those that apply."""

    def __init__(self, run, source=SOURCE, at=lambda root: root[1][0], style=None, answer=None, tree=None,
                 parser=None, checks=("answer", "tree", "inside")):
        self.run, self.source, self.at, self.style, self.answer = run, source, at, style, answer
        self.tree, self.parser, self.checks = tree or source, parser, checks

    def parse(self, text):
        return arbo.XML(text, self.parser() if self.parser else None)


def with_schema_defaults(sub, hook):
    return arbo.XMLSchema(arbo.XML(DEFAULTS_SCHEMA), attribute_defaults=True).validate(sub)


ROWS = {
    "tree-xpath": Row(lambda sub, hook: arbo.ElementTree(sub).xpath(EXPR, namespaces=NS, extensions=extensions(hook))),
    "evaluator": Row(lambda sub, hook: arbo.XPathEvaluator(arbo.ElementTree(sub), namespaces=NS,
                                                           extensions=extensions(hook))(EXPR)),
    # a variable's conversion runs Python code
    "tree-xpath-variable": Row(lambda sub, hook: arbo.ElementTree(sub).xpath("$v + count(//x)", v=Number(hook))),
    "evaluator-sequence-variable": Row(lambda sub, hook: arbo.XPathEvaluator(arbo.ElementTree(sub))(
        "count($v | //x) + count($v/w)", v=Items([sub[1]], hook))),
    # the results' class lookups run Python code
    "tree-xpath-class-lookup": Row(with_lookup, parser=lookup_parser),
    # a node from outside the subtree leads to the real tree with the subelement cut out of it: a limit the
    # README names (the XPath axes need the element out of its parent's list)
    "tree-xpath-outside-node": Row(
        lambda sub, hook: arbo.ElementTree(sub).xpath("count($v/a/sub/x) + h:f()", v=sub.getroottree().getroot(),
                                                      namespaces=NS, extensions=extensions(hook, 0)),
        answer=0.0),
    # id() finds the subtree's own xml:ids
    "tree-xpath-id": Row(lambda sub, hook: arbo.ElementTree(sub).xpath(ID_EXPR, namespaces=NS,
                                                                       extensions=extensions(hook)),
                         source=ID_SOURCE, tree=ID_TREE),
    "evaluator-id": Row(lambda sub, hook: arbo.XPathEvaluator(arbo.ElementTree(sub), namespaces=NS,
                                                              extensions=extensions(hook))(ID_EXPR),
                        source=ID_SOURCE, tree=ID_TREE),
    "xslt-id": Row(lambda sub, hook: transform(IDS, sub, hook), source=ID_SOURCE, tree=ID_TREE, style=IDS),
    "xslt-tree-id": Row(lambda sub, hook: transform(IDS, arbo.ElementTree(sub), hook), source=ID_SOURCE,
                        tree=ID_TREE, style=IDS),
    "xslt-sub": Row(lambda sub, hook: transform(ROOT_TEMPLATE, sub, hook), style=ROOT_TEMPLATE),
    "xslt-tree": Row(lambda sub, hook: transform(ROOT_TEMPLATE, arbo.ElementTree(sub), hook), style=ROOT_TEMPLATE),
    # templates of the subelement and of its descendants see the subtree as the document
    "xslt-slash": Row(lambda sub, hook: transform(SLASH, sub, hook), style=SLASH),
    "xslt-tree-slash": Row(lambda sub, hook: transform(SLASH, arbo.ElementTree(sub), hook), style=SLASH),
    # key() in templates of the subelement and of its descendants
    "xslt-key": Row(lambda sub, hook: transform(KEYS, sub, hook), style=KEYS),
    # an extension element run from the root template gets the subelement as its input node
    "xslt-input-node": Row(input_node_of),
    # process_children from a lend nested in the extension element's pause
    "xslt-nested-process-children": Row(process_children_nested),
    # error messages of an evaluation and of a transform go to the thread's global log: a Python logger
    "tree-xpath-error-log": Row(lambda sub, hook: logging_to_hook(
        hook, lambda: arbo.ElementTree(sub).xpath("count(//x) + $missing"))),
    "xslt-message": Row(lambda sub, hook: logging_to_hook(hook, lambda: transform(
        '<xsl:template match="/"><out><xsl:apply-templates select="//x"/></out></xsl:template>'
        '<xsl:template match="x"><xsl:message>at <xsl:value-of select="."/></xsl:message></xsl:template>',
        sub, None)), style=None),
    # resolvers answer document() in a transform
    "xslt-document-resolver": Row(with_resolver),
    # a transform asks the stylesheet's parser for its resolvers once the subelement is lent
    "xslt-parser-resolvers": Row(with_parser_property),
    # class lookups of the proxies an extension function gets as arguments in a transform
    "xslt-class-lookup": Row(lambda sub, hook: with_lookup_in(
        hook, lambda: transform('<xsl:template match="/"><out n="{{count(//x)}}"><xsl:value-of select="h:g(//x)"/>'
                                '</out></xsl:template>', sub, None,
                                {("urn:hook", "g"): lambda context, nodes: ",".join(n.tag for n in nodes)})),
        parser=lookup_parser),
    # what the operation kept, and what extension functions left in eval_context, goes when it ends: finalizers
    "tree-xpath-kept-objects": Row(lambda sub, hook: keeping(sub, hook, lambda functions: arbo.ElementTree(sub).xpath(
        "count(h:f()) + h:g()", namespaces=NS, extensions=functions)), parser=finalized_parser),
    "xslt-kept-objects": Row(lambda sub, hook: keeping(sub, hook, lambda functions: transform(
        '<xsl:template match="/"><out n="{{count(h:f())}}" g="{{h:g()}}"/></xsl:template>', sub, None, functions)),
        parser=finalized_parser),
    "dtd": Row(lambda sub, hook: validated(arbo.DTD(io.StringIO("<!ELEMENT sub (y*)>")), sub, hook)),
    "relaxng": Row(lambda sub, hook: validated(arbo.RelaxNG(arbo.XML(
        '<element name="sub" xmlns="http://relaxng.org/ns/structure/1.0"><zeroOrMore><element name="y"><empty/>'
        '</element></zeroOrMore></element>')), sub, hook)),
    "xmlschema": Row(lambda sub, hook: validated(arbo.XMLSchema(arbo.XML(
        '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="sub"><xs:complexType>'
        '<xs:sequence><xs:element name="y" maxOccurs="unbounded"/></xs:sequence></xs:complexType></xs:element>'
        '</xs:schema>')), sub, hook)),
    # the IDs and IDREFs a validation files are the subtree's own (Python code runs where a message is logged)
    **{"%s-ids%s" % (name, suffix): Row(lambda sub, hook, make=make: validated(make(), sub, hook), source=source,
                                        at=lambda root: root[3][0], tree=source[source.index("<r>"):], checks=checks)
       for name, make in [("relaxng", lambda: arbo.RelaxNG(arbo.XML(IDS_RNG))),
                          ("xmlschema", lambda: arbo.XMLSchema(arbo.XML(IDS_XSD)))]
       for suffix, source in [("", IDS_SOURCE), ("-outside", IDS_OUTSIDE_SOURCE)]
       for checks in [("answer", "tree", "inside") if (name, suffix) == ("relaxng", "-outside") else
                      ("answer", "tree")]},
    # defaults bound to the declarations of the subelement's ancestors
    "xmlschema-defaults-prefix": Row(
        with_schema_defaults, source='<r xmlns:t="urn:t"><t:sub><t:c/><t:c/></t:sub></r>', at=lambda root: root[0],
        tree='<r xmlns:t="urn:t"><t:sub t:b="top"><t:c t:a="dflt"/><t:c t:a="dflt"/></t:sub></r>',
        checks=("answer", "tree")),
    "xmlschema-defaults-default-namespace": Row(
        with_schema_defaults, source='<r xmlns="urn:t" xmlns:t="urn:t"><sub><c/><c/></sub></r>',
        at=lambda root: root[0],
        tree='<r xmlns="urn:t" xmlns:t="urn:t"><sub t:b="top"><c t:a="dflt"/><c t:a="dflt"/></sub></r>',
        checks=("answer", "tree")),
    "getpath": Row(nested_getpath),
}


def table():
    for name, row in ROWS.items():
        for check in row.checks:
            yield pytest.param(name, check, id="%s-%s" % (name, check))


def alone(row, sub):
    """The subtree of sub written out alone and parsed again."""
    return row.parse(arbo.tostring(sub, with_tail=False))


def subtree_names(sub):
    """Every name, attribute and namespace of sub's subtree, read now."""
    return [(e.tag, e.prefix, sorted(e.attrib.items()), sorted(e.nsmap.items(), key=repr)) for e in sub.iter()]


def shake():
    """A collection and some allocations: what the operation freed is reused."""
    gc.collect()
    return [arbo.fromstring('<q xmlns:z="urn:z%d" z:a="%d"/>' % (i, i)) for i in range(200)]


@pytest.mark.parametrize("name, check", table())
def test_lend_answers(name, check, xsltproc, tmp_path):
    row = ROWS[name]
    root = row.parse(row.source)
    sub = row.at(root)
    if check == "answer":
        expected = row.answer if row.answer is not None else row.run(alone(row, sub).getroottree().getroot(), None)
        if row.style:
            (tmp_path / "style.xsl").write_text(XSL % row.style.format(hook=""))
            (tmp_path / "sub.xml").write_bytes(arbo.tostring(sub, with_tail=False))
            rc, out, err = xsltproc(tmp_path / "style.xsl", tmp_path / "sub.xml")
            assert (rc, err) == (0, "")
            assert out.decode().strip().splitlines()[-1] == expected
        assert row.run(sub, None) == expected
    elif check == "tree":
        standalone = alone(row, sub)
        row.run(standalone, None)
        row.run(sub, None)
        junk = shake()
        assert arbo.tostring(root).decode() == row.tree
        assert subtree_names(sub) == subtree_names(standalone)
        assert len(junk) == 200  # what they hold stayed allocated through the reads above
    else:
        outside = (sub.getparent(), arbo.tostring(root), root.xpath("count(//x)"))
        seen = []
        busy = []

        def hook():
            if busy:  # the hook's own reads may make proxies (class lookups)
                return
            busy.append(1)
            try:
                seen.append((sub.getparent(), arbo.tostring(root), root.xpath("count(//x)")))
            finally:
                busy.pop()
        row.run(sub, hook)
        assert seen
        assert [(parent is outside[0], text, count) for parent, text, count in seen] == \
               [(True, outside[1], outside[2])] * len(seen)


# Absolute paths inside predicates: libxml2 takes `/` (and id()) there from each node's own document.
PREDICATE_SOURCE = ('<r><x xml:id="o1"/><s><a xml:id="i1"/><b><a/><x/></b></s><t><a/></t></r>')


@pytest.mark.parametrize("expression", [
    "//a[/s]", "//a[/*]", "//a[/r]", "//a[not(/r)]", "//*[/s/b]", "//a[name(/*) = 's']", "//a[count(/*) = 1]",
    "//a[count(//*) = 5]", "//*[count(/descendant::a) = 2]", "//a[//x]", "//a[/s//x]", "//a[id('i1')]",
    "//a[id('o1')]", "//a[ancestor::*[/s]]", "(//a)[last()][/s]", "//a[/s] | //x[/r]", "//b[a[/s/b]]",
    "count(//a[/s])", "boolean(//a[/r])", "//a[/s][/s/a]", "//a[parent::*/parent::*[/s]]",
])
@pytest.mark.parametrize("evaluate", [
    pytest.param(lambda tree, expression: tree.xpath(expression), id="tree-xpath"),
    pytest.param(lambda tree, expression: arbo.XPathEvaluator(tree)(expression), id="evaluator"),
])
def test_absolute_paths_in_predicates_read_the_subtree(expression, evaluate):
    root = arbo.XML(PREDICATE_SOURCE)
    sub = root[1]
    standalone = arbo.ElementTree(alone(ROWS["tree-xpath"], sub))
    lent = arbo.ElementTree(sub)

    def answer(tree):
        found = evaluate(tree, expression)
        if not isinstance(found, list):
            return found
        order = list(tree.getroot().iter())
        return [order.index(e) for e in found]  # (the subtree's elements in document order)
    assert answer(lent) == answer(standalone)
    assert arbo.tostring(root).decode() == PREDICATE_SOURCE
