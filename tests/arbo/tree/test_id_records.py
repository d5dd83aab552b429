"""ID records (libxml2's table of a document's IDs): whichever code filed a record, none outlives its attribute,
and every reader answers as on a fresh parse of the tree's text.

Each case files IDs through one path (a parser, a copy, a transform writing into another document, a
validation, an adopted document), asks id() in XPath and XSLT and the ID mapping, drops an ID attribute or its
element, lets what was freed be reused and runs XInclude (which visits every record), and asks again: the answers
must be those of the same operation on the tree's text parsed afresh, and the table must keep its rule (every
record points at an ID attribute of the tree under that attribute's key, every ID attribute of the tree has
one record), checked by the test builds' audit without following a record it has not found in the tree."""
import copy
import gc
import io

import pytest

from conftest import LIBXML2, OWNED_CONTEXT, build_only_module, document_capsule, with_allocation_failing
from krux import arbo

audit = build_only_module("_kruxaudit")
XML_ID = "{http://www.w3.org/XML/1998/namespace}id"
XSL = "http://www.w3.org/1999/XSL/Transform"


def shake():
    """A collection and allocations of attributes: what was freed is reused."""
    gc.collect()
    return [arbo.fromstring('<q a="%d" xml:id="n%d"/>' % (i, i)) for i in range(100)]


def intact(element):
    audit.audit(element)  # AssertionError naming the broken rule


def answers(element, values):
    """What id() in XPath and in XSLT and the ID mapping say of each value, by the paths of the elements."""
    tree = element.getroottree()
    found = [[tree.getpath(e) for e in tree.xpath("id($v)", v=v)] for v in values]
    style = arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:param name="v"/><xsl:template match="/"><o>'
        '<xsl:for-each select="id($v)"><n p="{name()}" c="{count(ancestor::*)}"/></xsl:for-each></o>'
        '</xsl:template></xsl:stylesheet>' % XSL))
    transformed = [str(style(tree, v=arbo.XSLT.strparam(v))) for v in values]
    try:
        mapping = sorted((key, tree.getpath(e)) for key, e in arbo._IDDict(tree).items())
    except ValueError:  # no table at all
        mapping = []
    return found, transformed, mapping


class Case:
    """make(): a tree; act(root): the path that files IDs, giving the element whose document is asked; replay(fresh):
    the part of the operation repeated on the fresh parse (a validation); drop(subject): an ID attribute or element
    goes; reparse(text): the fresh parse; values: the IDs asked for."""

    def __init__(self, make, values, act=lambda root: root, drop=None, replay=lambda fresh: fresh,
                 reparse=arbo.fromstring):
        self.make, self.values, self.act, self.drop = make, values, act, drop
        self.replay, self.reparse = replay, reparse

    def fresh(self, subject):
        fresh = self.reparse(arbo.tostring(subject.getroottree()))
        self.replay(fresh)
        return fresh


def run_case(case):
    subject = case.act(case.make())
    assert answers(subject, case.values) == answers(case.fresh(subject), case.values)
    intact(subject)
    if case.drop:
        case.drop(subject)
    junk = shake()
    subject.getroottree().xinclude()  # reads every record's attribute
    assert answers(subject, case.values) == answers(case.fresh(subject), case.values)
    intact(subject)
    assert len(junk) == 100


# ---- HTML: its parser files id and a/@name as written, on every entry point ----

HTML_TEXT = '<html><body><p id=" c">y</p><a name="n">z</a><p id="d">w</p></body></html>'


def html_by_feed(parser):
    parser.feed(HTML_TEXT)
    return parser.close()


def html_pulled(make):
    parser = make()
    parser.feed(HTML_TEXT)
    root = parser.close()
    list(parser.read_events())
    return root


def html_iterparsed():
    events = list(arbo.iterparse(io.BytesIO(HTML_TEXT.encode()), html=True))
    return events[-1][1]


HTML_ENTRY_POINTS = {
    "HTML": lambda: arbo.HTML(HTML_TEXT),
    "fromstring": lambda: arbo.fromstring(HTML_TEXT, arbo.HTMLParser()),
    "parse": lambda: arbo.parse(io.BytesIO(HTML_TEXT.encode()), arbo.HTMLParser()).getroot(),
    "feed": lambda: html_by_feed(arbo.HTMLParser()),
    "pull-parser": lambda: html_pulled(lambda: arbo.HTMLPullParser(events=("start",))),
    "iterparse": html_iterparsed,
}


def drop_html_ids(root):
    del root[0][0].attrib["id"]
    del root[0][1].attrib["name"]


# ---- an extension element that writes into an element of another document ----

class WriteInto(arbo.XSLTExtension):
    def __init__(self, target, how):
        super().__init__()
        self.target, self.how = target, how

    def execute(self, context, self_node, input_node, output_parent):
        if self.how == "process_children":
            self.process_children(context, output_parent=self.target)
        else:
            self.apply_templates(context, input_node, output_parent=self.target)


def written_by_extension(how):
    def act(target):
        body = '<x xml:id=" q"/><y xml:id="r "/>'
        style = arbo.XML(
            '<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:e="urn:e" extension-element-prefixes="e">'
            '<xsl:template match="/"><o><e:w>%s</e:w></o></xsl:template><xsl:template match="s">%s</xsl:template>'
            '</xsl:stylesheet>' % (XSL, body, body))
        extension = WriteInto(target, how)
        arbo.XSLT(style, extensions={("urn:e", "w"): extension})(arbo.fromstring("<s/>"))
        return target
    return act


# ---- validation of a subelement: XML Schema and RELAX NG file their IDs in the element's document ----

XSD = arbo.XMLSchema(arbo.XML(
    '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="sub"><xs:complexType>'
    '<xs:attribute name="i" type="xs:ID"/></xs:complexType></xs:element></xs:schema>'))
RNG = arbo.RelaxNG(arbo.XML(
    '<element name="sub" xmlns="http://relaxng.org/ns/structure/1.0" '
    'datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes"><attribute name="i"><data type="ID"/>'
    '</attribute></element>'))


def validated_sub(schema):
    def act(root):
        assert schema.validate(root[0]) is True
        return root
    return act


def replay_validation(schema):
    def replay(fresh):
        if len(fresh):
            schema.validate(fresh[0])
    return replay


def drop_validated_sub(root):
    sub = root[0]
    del sub.attrib["i"]
    root.remove(sub)


# ---- copies that keep references in an ID's value ----

KEPT = arbo.XMLParser(resolve_entities=False)
KEPT_TEXT = '<!DOCTYPE r [<!ENTITY ent "X"><!ATTLIST e i ID #IMPLIED>]><r><e i="a&ent;b"/><f xml:id=" s "/></r>'


def kept_reparse(text):
    return arbo.fromstring(text, KEPT)


def declared_reparse(text):
    """A copy of an element keeps its attributes' ID types, not the DTD that gave them: read with it again."""
    return arbo.fromstring(KEPT_TEXT[:KEPT_TEXT.index("<r>")].encode() + text, KEPT)


def drop_first_id(root):
    del root[0].attrib["i"]


# ---- docinfo.clear() puts copies of the entities' text in place of kept references ----

ENTITY_TEXT = '<!DOCTYPE r [<!ENTITY e "<c xml:id=\' k \'/>">]><r><d>&e;</d><g xml:id="w"/></r>'


def cleared_docinfo(root):
    root.getroottree().docinfo.clear()
    return root


# ---- documents that another library made ----

def adopted(owned):
    def make():
        text = b'<r><e xml:id=" q "/><f xml:id="w"/></r>'
        doc = LIBXML2.xmlReadMemory(text, len(text), None, None, 0)  # files the ID as written: " q "
        tree = arbo.adopt_external_document(document_capsule(doc, OWNED_CONTEXT if owned else None))
        if not owned:
            LIBXML2.xmlFreeDoc(doc)  # the tree is a copy
        return tree.getroot()
    return make


# ---- the stylesheet processing instruction reads its href="#id" through the table ----

def stylesheet_pi_after_drop(root):
    pi = root.getprevious()
    assert XSD.validate(root[0]) is True  # files the ID under "k", not under the value as it reads
    del root[0].attrib["i"]
    junk = shake()
    with pytest.raises(ValueError) as info:
        pi.parseXSL()
    assert str(info.value) == "reference to non-existing embedded stylesheet" and junk


# ---- values with two carriers: the first in document order holds the value, as a fresh parse files it ----

RECOVER = arbo.XMLParser(recover=True)


def drop_shared_carriers(root):
    del root[0][0].attrib["name"]
    del root[0][1].attrib["id"]


def first_moved_behind(at):
    def act(root):
        parent = at(root)
        parent.append(parent[0])
        return root
    return act


def set_then_moved(root):
    root[1].set(XML_ID, "k")  # a second carrier of a value held
    root.append(root[0])
    return root


def second_carrier_set_then_changed(root):
    root[1].set(XML_ID_OR_I[root.tag], "k")  # a later carrier of a value held
    root[1].set(XML_ID_OR_I[root.tag], "m")  # now its own value's only one
    return root


XML_ID_OR_I = {"r": XML_ID, "s": "i"}
DTD_IDS = '<!DOCTYPE s [<!ATTLIST a i ID #IMPLIED><!ATTLIST b i ID #IMPLIED>]>'


def first_of_three_carriers_changed(root):
    root[0].set(XML_ID_OR_I[root.tag], "\tm")  # its record passes to the second carrier, not on to the third
    return root


def set_on_earlier(root):
    root[0].set(XML_ID, "k")  # a carrier before the one holding the value
    return root


def second_carrier_moved_ahead(root):
    body = root[0]
    body.insert(0, body[1])
    return root


def first_carrier_out_and_back(root):
    body = root[0] if root.tag == "html" else root
    p = body[0]
    c = copy.deepcopy(p)
    c.text = "2"
    p.addnext(c)
    body.remove(p)
    body.insert(0, p)
    return root


def copy_inserted_before(root):
    body = root[0] if root.tag == "html" else root
    c = copy.deepcopy(body[0])
    c.text = "2"
    body.insert(0, c)
    return root


DECLARED_NO_IDS = '<!DOCTYPE r [<!ATTLIST a i ID #IMPLIED>]><r><a/><a/></r>'


def carriers_moved_in(value):
    """A tree with an xml:id and a copy of its element after it (a later carrier, no ID where it is)."""
    def make():
        source = arbo.fromstring("<s><b><c><e><r/></e></c><x/></b></s>")
        first = source[0][0][0][0]
        first.set(XML_ID, value)
        source[0][0].append(copy.copy(first))
        return source
    return make


def uncollected_in_element_tree():
    """A document Element() made (it collects no IDs until the first comes) holding an xml:id of a parse that
    collected none: an ID by the declarations, with no record."""
    root = arbo.Element("e")
    root.append(arbo.fromstring("<b><n xml:id='n1'/></b>", arbo.XMLParser(collect_ids=False)))
    return root


def first_id_moved_in(value):
    def act(root):
        root.append(arbo.fromstring("<m xml:id='%s'/>" % value))
        return root
    return act


def moved_in_then_first_behind(destination):
    """Both carriers move into another document together; then the first moves behind the other there."""
    def act(source):
        b = source[0]
        root = destination()
        root.append(b)
        b.replace(b[1], b[0][0][0])
        return root
    return act


def set_ids(root, settings):
    for index, name, value in settings:
        root[index].set(name, value)
    return root


def appended(text, how=lambda element: element):
    def act(root):
        root.append(how(arbo.fromstring(text)))
        return root
    return act


CASES = {
    "xml-id-second-carrier-set-then-changed": Case(
        lambda: arbo.fromstring('<r><a xml:id="k"/><b/></r>'), ["k", "m"], act=second_carrier_set_then_changed,
        drop=lambda root: root.remove(root[0]), reparse=lambda text: arbo.fromstring(text, RECOVER)),
    "dtd-id-second-carrier-set-then-changed": Case(
        lambda: arbo.fromstring(DTD_IDS + '<s><a i="k"/><b/></s>'), ["k", "m"], act=second_carrier_set_then_changed,
        drop=lambda root: root.remove(root[0]), reparse=lambda text: arbo.fromstring(text, RECOVER)),
    "xml-id-first-of-three-carriers-changed": Case(
        lambda: arbo.fromstring('<r><a xml:id="k"/><b xml:id="k"/><b xml:id="k"/></r>', RECOVER), ["k", "m"],
        act=first_of_three_carriers_changed, drop=lambda root: root.remove(root[1]),
        reparse=lambda text: arbo.fromstring(text, RECOVER)),
    "dtd-id-first-of-three-carriers-changed": Case(
        lambda: arbo.fromstring(DTD_IDS + '<s><a i="k"/><b i="k"/><b i="k"/></s>', RECOVER), ["k", "m"],
        act=first_of_three_carriers_changed, drop=lambda root: root.remove(root[1]),
        reparse=lambda text: arbo.fromstring(text, RECOVER)),
    "xml-id-set-on-an-earlier-element": Case(
        lambda: arbo.fromstring('<r><a/><b xml:id="k"/></r>'), ["k"], act=set_on_earlier,
        drop=lambda root: root.remove(root[0]), reparse=lambda text: arbo.fromstring(text, RECOVER)),
    "html-second-carrier-moved-ahead": Case(
        lambda: arbo.HTML('<html><body><p id="k">1</p><p id="k">2</p></body></html>'), ["k"],
        act=second_carrier_moved_ahead, drop=lambda root: root[0].remove(root[0][0]), reparse=arbo.HTML),
    "html-first-carrier-out-and-back": Case(
        lambda: arbo.HTML('<html><body><p id="k">1</p></body></html>'), ["k"], act=first_carrier_out_and_back,
        drop=lambda root: root[0].remove(root[0][0]), reparse=arbo.HTML),
    "xml-first-carrier-out-and-back": Case(
        lambda: arbo.fromstring('<r><p xml:id="k">1</p></r>'), ["k"], act=first_carrier_out_and_back,
        drop=lambda root: root.remove(root[0]), reparse=lambda text: arbo.fromstring(text, RECOVER)),
    "html-copy-inserted-before-its-carrier": Case(
        lambda: arbo.HTML('<html><body><p id="k">1</p></body></html>'), ["k"], act=copy_inserted_before,
        drop=lambda root: root[0].remove(root[0][0]), reparse=arbo.HTML),
    "xml-copy-inserted-before-its-carrier": Case(
        lambda: arbo.fromstring('<r><p xml:id="k">1</p></r>'), ["k"], act=copy_inserted_before,
        drop=lambda root: root.remove(root[0]), reparse=lambda text: arbo.fromstring(text, RECOVER)),
    "html-two-ids-one-element": Case(
        lambda: arbo.HTML('<html><body><a name="k" id="k">y</a><div id="x" xml:id="x">z</div></body></html>'),
        ["k", "x"], drop=drop_shared_carriers, reparse=arbo.HTML),
    "html-duplicate-moved-behind": Case(
        lambda: arbo.HTML('<html><body><div><p id="k">1</p><p id="k">2</p></div></body></html>'), ["k"],
        act=first_moved_behind(lambda root: root[0][0]), drop=lambda root: root[0][0].remove(root[0][0][0]),
        reparse=arbo.HTML),
    "xml-duplicate-recovered-moved-behind": Case(
        lambda: arbo.fromstring('<r><p xml:id="k">1</p><p xml:id="k">2</p></r>', RECOVER), ["k"],
        act=first_moved_behind(lambda root: root), drop=lambda root: root.remove(root[0]),
        reparse=lambda text: arbo.fromstring(text, RECOVER)),
    "xml-duplicate-set-moved-behind": Case(
        lambda: arbo.fromstring('<r><p xml:id="k">1</p><q/></r>'), ["k"], act=set_then_moved,
        drop=lambda root: root.remove(root[0]), reparse=lambda text: arbo.fromstring(text, RECOVER)),
    **{"xml-id-uncollected-then-first-id-moved-in-%s" % name: Case(
        uncollected_in_element_tree, ["n1", "n5"], act=first_id_moved_in(value),
        drop=lambda root: root[0].remove(root[0][0]), reparse=lambda text: arbo.fromstring(text, RECOVER))
       for name, value in [("other-value", "n5"), ("same-value", "n1")]},
    # (a document made by Element() collects no IDs until the first comes in: the later carrier came untyped)
    **{"xml-id-carriers-moved-in-%s-first-behind-%s" % (where, name): Case(
        carriers_moved_in(value), [value], act=moved_in_then_first_behind(destination),
        drop=lambda root: root[0][0].remove(root[0][0][1]), reparse=lambda text: arbo.fromstring(text, RECOVER))
       for where, destination in [("element", lambda: arbo.Element("o")), ("parsed", lambda: arbo.fromstring("<o/>"))]
       for name, value in [("plain", "k"), ("blank", "\n\t")]},
    **{"html-%s" % name: Case(make, ["c", " c", "n", "d"], drop=drop_html_ids, reparse=arbo.HTML)
       for name, make in HTML_ENTRY_POINTS.items()},
    "extension-process-children": Case(lambda: arbo.fromstring("<t/>"), ["q", "r"],
                                       act=written_by_extension("process_children"),
                                       drop=lambda t: t[0].attrib.pop(XML_ID)),
    "extension-apply-templates": Case(lambda: arbo.fromstring("<t/>"), ["q", "r"],
                                      act=written_by_extension("apply_templates"),
                                      drop=lambda t: t[0].attrib.pop(XML_ID)),
    "xsd-subelement": Case(lambda: arbo.fromstring('<r><sub i="&#9;k"/></r>'), ["k"], act=validated_sub(XSD),
                           replay=replay_validation(XSD), drop=drop_validated_sub),
    "rng-subelement": Case(lambda: arbo.fromstring('<r><sub i="&#10;k"/></r>'), ["k"], act=validated_sub(RNG),
                           replay=replay_validation(RNG), drop=drop_validated_sub),
    "deepcopy-element-kept-reference": Case(lambda: arbo.fromstring(KEPT_TEXT, KEPT), ["aXb", "ab", "s"],
                                            act=copy.deepcopy, drop=drop_first_id, reparse=declared_reparse),
    "deepcopy-tree-kept-reference": Case(lambda: arbo.fromstring(KEPT_TEXT, KEPT), ["aXb", "ab", "s"],
                                         act=lambda r: copy.deepcopy(r.getroottree()).getroot(), drop=drop_first_id,
                                         reparse=kept_reparse),
    "docinfo-clear-expanded": Case(lambda: arbo.fromstring(ENTITY_TEXT, KEPT), ["k", " k ", "w"], act=cleared_docinfo,
                                   drop=lambda r: r[0][0].attrib.pop(XML_ID)),
    # a document that filed no ID while parsed has no table yet: the first ID filed makes it, whoever files it
    "first-id-set": Case(lambda: arbo.fromstring("<r><a/><b/></r>"), ["q", "w"],
                         act=lambda r: set_ids(r, [(0, XML_ID, "q"), (1, XML_ID, "w")]),
                         drop=lambda r: r[0].attrib.pop(XML_ID)),
    "first-id-declared-set": Case(lambda: arbo.fromstring(DECLARED_NO_IDS), ["q", "w"],
                                  act=lambda r: set_ids(r, [(0, "i", "q"), (1, "i", "w")]),
                                  drop=lambda r: r[0].attrib.pop("i")),
    "first-id-html-set": Case(lambda: arbo.HTML('<html><body><p class="c">t</p></body></html>'), ["q"],
                              act=lambda r: set_ids(r, [(0, "id", "q")]), drop=lambda r: r[0].attrib.pop("id"),
                              reparse=arbo.HTML),
    "first-id-appended": Case(lambda: arbo.fromstring('<r a="1"><b c="2"/></r>'), ["q", "w"],
                              act=appended('<s><t xml:id="q"/><u xml:id="w"/></s>'),
                              drop=lambda r: r[1].remove(r[1][0])),
    "first-id-copied-in": Case(lambda: arbo.fromstring('<r a="1"><b c="2"/></r>'), ["q", "w"],
                               act=appended('<s><t xml:id="q"/><u xml:id="w"/></s>', copy.deepcopy),
                               drop=lambda r: r[1].remove(r[1][0])),
    "adopted-owned": Case(adopted(True), ["q", " q ", "w"], drop=lambda r: r[0].attrib.pop(XML_ID)),
    "adopted-copied": Case(adopted(False), ["q", " q ", "w"], drop=lambda r: r[0].attrib.pop(XML_ID)),
}


@pytest.mark.parametrize("name", CASES)
def test_ids_filed_by_any_path_read_as_parsed_afresh_and_leave_with_their_attributes(name):
    run_case(CASES[name])


def test_stylesheet_pi_takes_no_record_of_a_freed_attribute():
    for _ in range(50):
        stylesheet_pi_after_drop(arbo.fromstring('<?xml-stylesheet type="text/xsl" href="#k"?><r><sub i="&#9;k"/></r>'))


# ---- XML Schema files an xs:ID under the value with its whitespace collapsed ----

XSD_ROOT_ID = arbo.XMLSchema(arbo.XML(
    '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"><xs:complexType><xs:sequence>'
    '<xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>'
    '<xs:attribute name="id" type="xs:ID"/></xs:complexType></xs:element></xs:schema>'))


@pytest.mark.parametrize("value", ["&#9;k", "k&#10;", "&#13;k&#9;", " &#9; k"], ids=["tab", "newline", "cr", "mixed"])
def test_schema_ids_are_found_by_the_value_the_validator_filed(value):
    case = Case(lambda: arbo.fromstring('<r id="%s"><c/></r>' % value), ["k"],
                act=lambda root: XSD_ROOT_ID.validate(root) and root, replay=XSD_ROOT_ID.validate,
                drop=lambda root: root.attrib.pop("id"))
    root = case.act(case.make())
    assert root.xpath("id('k')") == [root]
    run_case(case)


# ---- DTD validation starts a table of its own: the document's IDs stay ----

OWN_IDS = ('<!DOCTYPE r [<!ATTLIST y id ID #IMPLIED>]><r><y id="own"/><z xml:id="xid" k="kk"/>'
           '<s><y id="in"/><z k="k2"/></s></r>')


@pytest.mark.parametrize("text", ['<r><a id="x" name="x"/></r>', '<r><a id="x"/><a name="x"/></r>',
                                  '<r><a id="x"/><b><a id="x"/></b></r>'],
                         ids=["one-element", "two-elements", "nested"])
@pytest.mark.parametrize("at", [lambda root: root, lambda root: arbo.ElementTree(root)], ids=["element", "tree"])
def test_dtd_validation_leaves_no_later_carrier_an_id(text, at):
    # the run typed a later carrier of a value its DTD declares an ID as one, filed it nowhere, and left it so
    root = arbo.fromstring(text)
    arbo.DTD(io.StringIO("<!ATTLIST a id ID #IMPLIED><!ATTLIST a name ID #IMPLIED>")).validate(at(root))
    intact(root)
    assert (root.xpath("id('x')"), arbo.tostring(root)) == ([], text.encode())


def validated_then_moved(validator, at):
    def act(root):
        validator.validate(at(root))
        root.append(root[2])  # a move files the IDs of what it moves
        return root
    return act


@pytest.mark.parametrize("dtd, at", [
    pytest.param("<!ELEMENT r ANY>", lambda root: root, id="no-ids"),
    pytest.param("<!ATTLIST z k ID #IMPLIED>", lambda root: root, id="other-ids"),
    pytest.param("<!ATTLIST z k ID #IMPLIED>", lambda root: root[2], id="subelement"),
    # a DTD that declares the document's ID attribute CDATA: the attribute stays the document's ID
    pytest.param("<!ATTLIST y id CDATA #IMPLIED>", lambda root: root, id="id-declared-cdata"),
    pytest.param("<!ATTLIST y id CDATA #IMPLIED>", lambda root: root[2], id="id-declared-cdata-subelement"),
    pytest.param("<!ATTLIST y id CDATA #IMPLIED>", lambda root: arbo.ElementTree(root[2]),
                 id="id-declared-cdata-subtree"),
])
def test_dtd_validation_leaves_the_documents_ids(dtd, at):
    case = Case(lambda: arbo.fromstring(OWN_IDS), ["own", "xid", "kk", "in", "k2"],
                act=validated_then_moved(arbo.DTD(io.StringIO(dtd)), at), drop=lambda root: root[0].attrib.pop("id"))
    root = case.act(case.make())
    assert [e.tag for e in root.xpath("id('own xid kk in k2')")] == ["y", "z", "y"]
    run_case(case)


# ---- a pull parser's open element moved into another document: what is parsed below it is filed there ----
# (IDs the DTDs of both documents declare: an xml: attribute's namespace after such a move is another matter)

DECLARED = "<!ATTLIST c k ID #IMPLIED><!ATTLIST d k ID #IMPLIED><!ATTLIST b k ID #IMPLIED>"


def pulled(rest):
    parser = arbo.XMLPullParser(events=("start",))
    parser.feed('<!DOCTYPE r [<!ENTITY e "<c k=\'cc\'/>">%s]><r><a>' % DECLARED)
    a = [element for event, element in parser.read_events()][1]
    other = arbo.fromstring("<!DOCTYPE o [%s]><o/>" % DECLARED)
    other.append(a)
    parser.feed(rest)
    root = parser.close()
    return root, other


@pytest.mark.parametrize("rest, found", [
    pytest.param("<d k='dd'/></a><b k='bb'/></r>", ["d"], id="parsed"),
    pytest.param("&e;</a><b k='bb'/></r>", ["c"], id="entity-text"),
    pytest.param("<d k='dd'>&e;</d></a><b k='bb'/></r>", ["d", "c"], id="entity-text-deeper"),
])
def test_ids_parsed_below_a_moved_open_element_are_filed_where_it_is(rest, found):
    root, other = pulled(rest)
    assert [e.tag for e in other.xpath("id('cc dd')")] == found
    assert [e.tag for e in root.xpath("id('cc dd bb')")] == ["b"]
    for tree in (root, other):
        fresh = arbo.fromstring(arbo.tostring(tree.getroottree()))
        assert [e.tag for e in tree.xpath("id('cc dd bb')")] == [e.tag for e in fresh.xpath("id('cc dd bb')")]
        intact(tree)
    other[0].clear()
    junk = shake()
    other.getroottree().xinclude()
    root.getroottree().xinclude()
    assert other.xpath("id('cc dd')") == [] and len(junk) == 100
    intact(other)
    intact(root)


@pytest.mark.parametrize("value", ["k  1", "k1"], ids=["spaces-kept", "plain"])
def test_copies_an_xinclude_frees_unplaced_leave_no_record(tmp_path, value):
    # an include that would give the document two roots: libxml2 frees the copies it made without placing them
    (tmp_path / "inc.xml").write_text('<r><a xml:id="%s"/><b/></r>' % value)
    main = tmp_path / "main.xml"
    main.write_text('<xi:include xmlns:xi="http://www.w3.org/2001/XInclude" href="inc.xml" xpointer="xpointer(/r/*)"/>')
    tree = arbo.parse(str(main))
    with pytest.raises(arbo.XIncludeError):
        tree.xinclude()
    gc.collect()
    audit.audit(tree)
    assert tree.xpath("id('k1')") == []


# ---- a subelement's tree shows the subtree's own IDs: one that reads as nothing hides none of the others ----

@pytest.mark.parametrize("read", [
    pytest.param(lambda tree: [e.tag for e in arbo.XPathDocumentEvaluator(tree)("id('x')")], id="xpath"),
    pytest.param(lambda tree: [e.get("p") for e in arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:template match="/"><o>'
        '<xsl:for-each select="id(\'x\')"><n p="{name()}"/></xsl:for-each></o>'
        '</xsl:template></xsl:stylesheet>' % XSL))(tree).getroot()], id="xslt"),
])
@pytest.mark.parametrize("entity", ['""', '"z"'], ids=["empty", "text"])
def test_subtree_ids_beside_an_xml_id_of_an_entity_reference(read, entity):
    text = '<!DOCTYPE r [<!ENTITY e %s>]><r><s><a xml:id="&e;"/><b xml:id="x"/></s></r>' % entity
    root = arbo.fromstring(text, arbo.XMLParser(resolve_entities=False, recover=True))
    assert read(arbo.ElementTree(root[0])) == ["b"]
    intact(root)


@pytest.mark.parametrize("at", [lambda root: root, lambda root: root[0], lambda root: arbo.ElementTree(root[0])],
                         ids=["document", "subelement", "subtree"])
def test_validation_against_a_dtd_declaring_the_id_cdata_keeps_it_an_id(at):
    """The element goes after the run (its record with it), and another element takes the value."""
    root = arbo.fromstring('<!DOCTYPE r [<!ATTLIST y id ID #IMPLIED>]><r><a><y id="q"><deep>payload</deep></y></a>'
                           '<b><y/></b></r>')
    arbo.DTD(io.StringIO('<!ELEMENT r ANY><!ELEMENT a ANY><!ELEMENT b ANY><!ELEMENT y ANY><!ELEMENT deep ANY>'
                         '<!ATTLIST y id CDATA #IMPLIED>')).validate(at(root))
    assert [e.tag for e in root.xpath("id('q')")] == ["y"]
    a = root[0]
    root.remove(a)
    del a
    junk = shake()
    intact(root)
    root[0][0].set("id", "q")
    case = Case(lambda: root, ["q"])
    run_case(case)
    assert root.xpath("id('q')") == [root[0][0]] and junk


# ---- a set() whose allocations fail: the value and the records as they were, or as set ----

fm = build_only_module("_kruxtest")


@pytest.mark.parametrize("text, name, value", [
    pytest.param("<r><a/><b/></r>", XML_ID, "n  1", id="new-xml-id"),
    pytest.param('<!DOCTYPE r [<!ATTLIST b i ID #IMPLIED>]><r><a/><b i="old"/></r>', "i", "new", id="dtd-id-changed"),
    pytest.param('<r><a/><b xml:id="old"/></r>', XML_ID, "new", id="xml-id-changed"),
    # the record passes to the next carrier, whose key (its value is not one plain text) is made as the walk meets
    # it: memory that ran out there left the value without a record, and set() returned as if it had worked
    pytest.param('<r><a/><b xml:id=" old"/><c xml:id=" old"/></r>', XML_ID, "new", id="first-of-two-carriers-changed"),
])
def test_failed_set_leaves_the_value_and_its_record_or_sets_both(text, name, value):
    for at in range(12):
        root = arbo.fromstring(text)
        before = root[1].get(name)
        fm.fm_arm(at, at + 1)
        try:
            root[1].set(name, value)
            failed = False
        except MemoryError:
            failed = True
        finally:
            fm.fm_disarm()
        if failed and at == 0:
            assert root[1].get(name) == before
        intact(root)
        junk = shake()
        case = Case(lambda: root, [value, "old"], reparse=lambda t: arbo.fromstring(t, RECOVER))
        run_case(case)
        assert junk


@pytest.mark.parametrize("how", ["process_children", "apply_templates"])
def test_ids_an_extension_writes_into_another_document_are_filed_or_the_call_fails(how):
    # libxslt files what it writes under the values as written, then krux files it again under the keys: where
    # that ran out of memory the call returned as if it had, leaving a value of the document without a record.
    # Now it fails, and the document, whose records cannot be made sure of then, keeps none.
    write = written_by_extension(how)
    values = ["k", "q", "r"]
    failed = 0
    for at in range(600):
        target = arbo.fromstring('<t xml:lang="en"><p xml:id="k"/></t>')  # (its XML namespace made by the parse)
        raised, failures = with_allocation_failing(fm, at, lambda: write(target))
        intact(target)
        if not raised:
            run_case(Case(lambda: target, values, reparse=lambda t: arbo.fromstring(t, RECOVER)))
        else:
            failed += 1
            fresh = arbo.fromstring(arbo.tostring(target), RECOVER)
            assert answers(target, values)[0] in ([[]] * len(values), answers(fresh, values)[0])
        if not failures:
            break
    else:
        pytest.fail("the transform makes more than 600 allocations")
    assert failed


# ---- documents without a dictionary: a filing whose copy of the key fails is whole or none ----

NODICT = 1 << 12  # libxml2's XML_PARSE_NODICT: the document has no dictionary, nor has a table libxml2 makes for it


def adopted_text(text, owned, options=0):
    doc = LIBXML2.xmlReadMemory(text, len(text), None, None, options)
    tree = arbo.adopt_external_document(document_capsule(doc, OWNED_CONTEXT if owned else None))
    if not owned:
        LIBXML2.xmlFreeDoc(doc)  # the tree is a copy, without a dictionary
    return tree.getroot()


def with_id(root):
    root[0].set(XML_ID, "a")  # libxml2 makes the table, which copies its keys, and files "a" there
    return root


@pytest.mark.parametrize("make, name, value", [
    pytest.param(lambda: adopted_text(b'<r><p xml:id="a"/><b/></r>', False), XML_ID, "n  1", id="copy-new-spaced"),
    pytest.param(lambda: adopted_text(b'<r><p xml:id="a"/><b/></r>', False), XML_ID, "nx", id="copy-new"),
    pytest.param(lambda: adopted_text(b'<r><p xml:id="a"/><b xml:id="o"/></r>', False), XML_ID, "nx",
                 id="copy-changed"),
    pytest.param(lambda: adopted_text(b'<r><p/><b/></r>', True, NODICT), XML_ID, "nx", id="no-table-yet"),
    pytest.param(lambda: adopted_text(b'<r><p/><b/></r>', True, NODICT), XML_ID, "n  1", id="no-table-yet-spaced"),
    pytest.param(lambda: with_id(adopted_text(b'<r><p/><b/></r>', True, NODICT)), XML_ID, "nx",
                 id="table-of-libxml2-holding-a-record"),
])
def test_failed_set_without_a_dictionary_files_the_id_whole_or_not_at_all(make, name, value):
    # the record filed under no name where its key could not be copied stayed, pointing at nothing or at the
    # attribute, which a later free left dangling
    for at in range(16):
        root = make()
        fm.fm_arm(at, at + 1)
        try:
            root[1].set(name, value)
        except MemoryError:
            pass
        finally:
            fm.fm_disarm()
        intact(root)
        del root[1]  # frees the attribute
        junk = shake()
        intact(root)
        case = Case(lambda: root, [value, "a", "o"], reparse=lambda t: arbo.fromstring(t, RECOVER))
        run_case(case)
        assert junk

@pytest.mark.parametrize("make", [
    pytest.param(lambda: arbo.SubElement(arbo.Element("r"), "b"), id="element-factory"),
    pytest.param(lambda: adopted_text(b"<r><b/></r>", True)[0], id="adopted"),
    pytest.param(lambda: adopted_text(b"<r><b/></r>", False)[0], id="adopted-copy"),
    pytest.param(lambda: adopted_text(b"<r><b/></r>", True, NODICT)[0], id="adopted-without-dictionary"),
    pytest.param(lambda: arbo.fromstring(b"<!DOCTYPE r [<!ATTLIST b i ID #IMPLIED>]><r><b/></r>",
                                         arbo.XMLParser(collect_ids=False))[0], id="dtd-ids-not-collected"),
])
def test_first_id_set_in_a_document_without_a_table_is_filed_or_fails(make):
    # libxml2's setter makes the table as it files the first ID: where that failed, set() returned with the
    # value written and the attribute no ID
    for at in range(16):
        b = make()
        name = "i" if b.getroottree().docinfo.internalDTD else XML_ID
        fm.fm_arm(at, at + 1)
        try:
            b.set(name, "k")
            failed = False
        except MemoryError:
            failed = True
        finally:
            fm.fm_disarm()
        intact(b)
        found = (b.get(name), b.getroottree().xpath("id('k')"))
        assert found == ((None, []) if failed else ("k", [b]))


# ---- a value with two carriers whose first goes: no failed allocation loses it ----

def adopted_duplicates():
    """Without a dictionary, in the table libxml2 makes (which copies its keys): "a" carried twice."""
    root = adopted_text(b'<r><p/><b/><c><d/></c><e/></r>', True, NODICT)
    for element, value in ((root[0], "a"), (root[1], "a"), (root[2][0], "x"), (root[3], "y")):
        element.set(XML_ID, value)
    return root


def strip_first(root):
    arbo.strip_elements(root, "p")


def delete_first(root):
    del root[0:1]


def delete_attribute(root):
    del root[0].attrib[XML_ID]


@pytest.mark.parametrize("edit", [
    pytest.param(lambda r: r.remove(r[0]), id="remove"),
    pytest.param(lambda r: r[0].clear(), id="clear"),
    pytest.param(delete_first, id="slice-deletion"),
    pytest.param(strip_first, id="strip-elements"),
    pytest.param(delete_attribute, id="del-attrib"),
    pytest.param(lambda r: r[0].set(XML_ID, "z"), id="set-another-value"),
    pytest.param(lambda r: arbo.Element("o").append(r[0]), id="moved-to-another-document"),
])
def test_a_value_whose_first_carrier_goes_stays_with_the_second_whatever_allocation_fails(edit):
    # a filing in libxml2's table whose key copy failed moved the records into a new table while the hand-over
    # still walked the old one (freed); a filing that failed otherwise returned with the value lost
    for at in range(12):
        root = adopted_duplicates()
        fm.fm_arm(at, at + 1)
        try:
            edit(root)
        except MemoryError:
            pass  # (a move that failed half way completes, then says so)
        finally:
            fm.fm_disarm()
        intact(root)
        junk = shake()
        run_case(Case(lambda: root, ["a", "x", "y", "z"], reparse=lambda t: arbo.fromstring(t, RECOVER)))
        assert junk


# ---- a move whose allocations fail: MemoryError with the trees and both tables as they were, or the move ----

MOVE_VALUES = ["k", "m", "x"]


def moved_into(where, target_value):
    """(roots, moved, place): a subtree carrying the IDs k and m, and a place <t> holding <p> (an ID carrier of
    target_value) and <q>; roots are the roots of the documents involved, in a fixed order."""
    source = arbo.fromstring('<r><s><a xml:id="k"><b xml:id="m"/></a></s><c/></r>')
    moved = source[0][0]
    if where == "same-tree":
        source[1].append(arbo.fromstring('<t><p xml:id="%s"/><q/></t>' % target_value))
        return [source], moved, source[1][0]
    if where == "cut-out":
        source[1].append(arbo.fromstring('<t><p xml:id="%s"/><q/></t>' % target_value))
        source[0].remove(moved)
        return [source], moved, source[1][0]
    if where == "other-parsed":
        place = arbo.fromstring('<t><p xml:id="%s"/><q/></t>' % target_value)
    else:  # a document made element by element: no table until its first ID
        place = arbo.Element("t")
        arbo.SubElement(place, "p").set(XML_ID, target_value)
        arbo.SubElement(place, "q")
    return [source, place], moved, place


def move_state(roots, values=MOVE_VALUES):
    """What each document writes out, and what id() finds there for each value (paths of the elements)."""
    found = []
    for root in roots:
        tree = root.getroottree()
        found.append((arbo.tostring(tree), [[tree.getpath(e) for e in tree.xpath("id($v)", v=v)] for v in values]))
    return found


def slice_insert(place, moved):
    place[1:1] = [moved]


@pytest.mark.parametrize("target_value", ["x", "k"], ids=["new-values", "a-value-held-there"])
@pytest.mark.parametrize("where", ["same-tree", "cut-out", "other-parsed", "other-made"])
@pytest.mark.parametrize("move", [
    pytest.param(lambda t, m: t.append(m), id="append"),
    pytest.param(lambda t, m: t.insert(0, m), id="insert"),
    pytest.param(lambda t, m: t[0].addnext(m), id="addnext"),
    pytest.param(lambda t, m: t[0].addprevious(m), id="addprevious"),
    pytest.param(lambda t, m: t.replace(t[0], m), id="replace"),
    pytest.param(lambda t, m: t.__setitem__(1, m), id="item-assignment"),
    pytest.param(slice_insert, id="slice-assignment"),
    pytest.param(lambda t, m: t.__setitem__(slice(0, 1), [m]), id="slice-replacing-a-child"),
    pytest.param(lambda t, m: t.__setitem__(slice(0, 2), [t[1], m, t[0]]), id="slice-taking-its-children-back"),
    pytest.param(lambda t, m: t.__setitem__(slice(None, None, -1), [m, t[0]]), id="extended-slice-backwards"),
    pytest.param(lambda t, m: t.extend([m]), id="extend"),
])
def test_a_move_whose_allocations_fail_leaves_everything_as_it_was(move, where, target_value):
    # the filing of the moved IDs in the document they came to ran out of memory after the move: it completed
    # without them and without MemoryError, and id() lost their values
    roots, moved, place = moved_into(where, target_value)
    move(place, moved)
    expected = move_state(roots)
    assert expected == move_state([arbo.fromstring(arbo.tostring(root), RECOVER) for root in roots])  # as a fresh parse
    for at in range(200):
        roots, moved, place = moved_into(where, target_value)
        before = move_state(roots)
        fm.fm_arm(at, at + 1)
        try:
            move(place, moved)
            failed = False
        except MemoryError:
            failed = True
        finally:
            made, failures = fm.fm_disarm()
        for root in roots:
            intact(root)
        assert move_state(roots) == (before if failed else expected)
        # within one tree the attributes keep their records: nothing to allocate, nothing to lose
        assert where != "same-tree" or made == 0
        if not failures:
            break


def declared_slice_documents():
    """(target, source): documents whose DTDs make id an ID of e; target's children carry k, x and k again (a later
    carrier), source's the values k, m, n and (an xml:id) x."""
    target = arbo.fromstring('<!DOCTYPE r [<!ATTLIST e id ID #IMPLIED>]><r><e id="k"/><e id="x"/><e id="k"/><f/></r>',
                             RECOVER)
    source = arbo.fromstring('<!DOCTYPE s [<!ATTLIST e id ID #IMPLIED>]>'
                             '<s><e id="k"><e id="m"/><e id="n"/></e><g xml:id="x"/></s>')
    return target, source


SLICE_VALUES = ["k", "m", "n", "x"]


@pytest.mark.parametrize("assign", [
    pytest.param(lambda t, s: t.__setitem__(slice(0, 2), [s[0]]), id="values-of-removed-children"),
    pytest.param(lambda t, s: t.__setitem__(slice(1, 3), [s[1], s[0]]), id="a-value-the-removal-frees-comes-back"),
    pytest.param(lambda t, s: t.__setitem__(slice(None, None, 2), [s[1], s[0]]), id="extended-slice"),
    pytest.param(lambda t, s: t.__setitem__(slice(0, 3), [t[2], s[0], t[0]]), id="removed-children-come-back"),
    pytest.param(lambda t, s: t.__setitem__(slice(None, None, -1), [t[0], s[0], s[1], t[2]]), id="reverse-step"),
    pytest.param(lambda t, s: t.__setitem__(slice(0, 1), [s[0][0], s[0]]), id="an-item-below-a-later-one"),
    pytest.param(lambda t, s: t.__setitem__(slice(0, None, 3), [s[1], s[0]]), id="the-later-carrier-comes-first"),
    pytest.param(lambda t, s: t.__setitem__(slice(0, 2), [t[0], s[0], t[0]]), id="an-item-given-twice"),
])
def test_a_slice_assignment_whose_id_filings_fail_leaves_everything_as_it_was(assign):
    # the items' IDs were filed one item at a time, after the old children had gone: a filing that ran out of
    # memory raised with the removals and the earlier items standing
    target, source = declared_slice_documents()
    assign(target, source)
    expected = move_state([target, source], SLICE_VALUES)
    fresh = [arbo.fromstring(arbo.tostring(root.getroottree()), RECOVER) for root in (target, source)]
    assert expected == move_state(fresh, SLICE_VALUES)  # as a fresh parse
    for at in range(300):
        target, source = declared_slice_documents()
        before = move_state([target, source], SLICE_VALUES)
        fm.fm_arm(at, at + 1)
        try:
            assign(target, source)
            failed = False
        except MemoryError:
            failed = True
        finally:
            _, failures = fm.fm_disarm()
        intact(target)
        intact(source)
        assert move_state([target, source], SLICE_VALUES) == (before if failed else expected), at
        if not failures:
            break
    else:
        pytest.fail("the assignment makes more than 300 allocations")


@pytest.mark.parametrize("value", ["k", "\tk"], ids=["plain", "with-a-tab"])
def test_a_move_whose_namespaces_run_out_of_memory_files_the_ids_below(value):
    # the walk that re-homes the moved subtree stopped at its top (no memory to declare its namespace where it
    # went): the move completes, then fails, and a later carrier below it (its value's record stayed behind) was
    # left without a record where the declarations make it an ID
    for at in range(60):
        source = arbo.fromstring('<x:s xmlns:x="urn:x"><c/><x:v><n/></x:v></x:s>')
        source[0].set(XML_ID, value)
        source[1][0].set(XML_ID, value)  # a later carrier of the value
        place = arbo.HTML("<p>x</p>")[0]
        fm.fm_arm(at, at + 1)
        try:
            place[0].addprevious(source[1])
        except MemoryError:
            pass
        finally:
            _, failures = fm.fm_disarm()
        intact(source)
        intact(place)
        tree = place.getroottree()
        fresh = arbo.HTML(arbo.tostring(tree)).getroottree()
        assert [e.tag for e in tree.xpath("id($v)", v=value)] == [e.tag for e in fresh.xpath("id($v)", v=value)]
        if not failures:
            break


@pytest.mark.parametrize("kept", [False, True], ids=["replaced-freed", "replaced-held"])
def test_a_replace_whose_move_fails_half_way_lets_the_replaced_child_go_with_its_records(kept):
    # the new child's move ran out of memory at its namespace and completed with MemoryError, and replace()
    # returned before the child it replaced, already cut out, was freed or made a detached tree: that child's
    # record stayed in the table, pointing out of the tree
    failed = 0
    for at in range(60):
        source = arbo.fromstring('<x:s xmlns:x="urn:x"><x:v xml:id="k"><n xml:id="m"/></x:v></x:s>')
        place = arbo.fromstring('<o><p xml:id="k"/><q xml:id="m"/></o>')
        old = place[0]
        raised, failures = with_allocation_failing(fm, at, lambda: place.replace(old, source[0]))
        failed += raised
        if not kept:
            del old
        junk = shake()
        intact(source)
        intact(place)
        run_case(Case(lambda: place, ["k", "m"], reparse=lambda t: arbo.fromstring(t, RECOVER)))
        assert junk
        if not failures:
            break
    assert failed  # (a move that completed with MemoryError among them)


# "k" carried twice (c holds it), below an element that declares a namespace
SHARED_IN_TREE = '<r><c xml:id="k"/><w xmlns:p="urn:p"><a xml:id="k"/><b xml:id="m"/></w></r>'


@pytest.mark.parametrize("edit, allocates", [
    pytest.param(lambda r: arbo.strip_tags(r, "w"), False, id="strip-tags"),
    pytest.param(lambda r: r.insert(0, r[1][1]), False, id="moved-ahead"),
    pytest.param(lambda r: r[1].append(r[0]), False, id="first-carrier-moved-behind-the-second"),
    pytest.param(lambda r: arbo.cleanup_namespaces(r, top_nsmap={"q": "urn:q"}), True, id="cleanup-top-nsmap"),
])
def test_a_move_within_one_tree_keeps_its_records_whatever_allocation_fails(edit, allocates):
    # a move within one document dropped the records of the moved IDs and filed them again, and a failed
    # allocation there lost a value without MemoryError
    root = arbo.fromstring(SHARED_IN_TREE, RECOVER)
    fm.fm_arm(1 << 60)  # (counts, fails nothing)
    edit(root)
    made, _ = fm.fm_disarm()
    assert allocates or made == 0
    for at in range(made):
        root = arbo.fromstring(SHARED_IN_TREE, RECOVER)
        fm.fm_arm(at, at + 1)
        try:
            edit(root)
        except MemoryError:
            pass
        finally:
            fm.fm_disarm()
        intact(root)
        run_case(Case(lambda: root, ["k", "m"], reparse=lambda t: arbo.fromstring(t, RECOVER)))


@pytest.mark.parametrize("value", [" n1", "n  1", "\tn1", "n1 "], ids=["space-before", "two-spaces", "tab", "space-after"])
def test_html_parse_of_an_xml_id_attribute_files_it_as_html_ids(value):
    # HTML has no namespaces: its parser names the attribute "xml:id" and files its value as it is, as an id's; the
    # document's records stay under their attributes' keys (the audit, as the document is freed) and id() finds the
    # element as it finds one by id
    found = []
    for name in ["xml:id", "id"]:
        root = arbo.HTML('<html><body><n %s="%s"/></body></html>' % (name, value))
        found.append([e.tag for e in root.xpath("id($v)", v=value)])
    assert found[0] == found[1]


counting = build_only_module("_kruxtest")


@pytest.mark.parametrize("text, parser", [
    pytest.param("<r><a/><b/></r>", arbo.XMLParser, id="xml"),
    pytest.param('<r a="1"><b c="2" id="3"/></r>', arbo.XMLParser, id="xml-attributes"),
    pytest.param('<html><body><p class="c">t</p></body></html>', arbo.HTMLParser, id="html"),
])
def test_a_parse_that_files_no_id_makes_no_table(text, parser):
    def allocations(collect):
        p = parser(collect_ids=collect)
        counting.fm_arm(1 << 62)  # (counts, fails nothing)
        try:
            arbo.fromstring(text, p)
            return counting.fm_counts()[0]
        finally:
            counting.fm_disarm()
    allocations(True)  # (what a first parse of the process makes once)
    assert allocations(True) == allocations(False)


# libxslt marks the nodes of the document it transforms that a key or an id() indexed, in the upper bits of
# their words (the document's own among them), and clears those bits when the transform ends: the document's
# marks of krux's own (a value with several carriers, its hold of the node callbacks) must outlive a transform.
KEYED = ('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:key name="n" match="a" use="@n"/>'
         '<xsl:template match="/|*"><o c="{count(key(\'n\', \'2\'))}"/></xsl:template></xsl:stylesheet>' % XSL)


@pytest.mark.parametrize("target", [lambda root: root.getroottree(), lambda root: root[1]], ids=["document", "subelement"])
def test_transform_leaves_the_documents_own_marks(target):
    root = arbo.fromstring('<!DOCTYPE r [<!ATTLIST a id ID #IMPLIED>]><r><a n="1" id="k"/><a n="2"/></r>')
    root[1].set("id", "k")  # a second carrier of the value
    assert str(arbo.XSLT(arbo.XML(KEYED))(target(root))).endswith('<o c="1"/>\n')
    root.remove(root[0])  # the value goes to its other carrier, as on a fresh parse
    assert [e.get("n") for e in root.xpath("id('k')")] == ["2"]
    intact(root)


# A document that collects IDs but has filed none yet keeps collecting through a transform that indexes keys and
# ids (libxslt's marks of its source come and go in the document's word meanwhile).
KEYED_AND_IDS = ('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:key name="n" match="a" use="@n"/>'
                 '<xsl:template match="/|*"><o c="{count(key(\'n\', \'2\') | id(\'z\'))}"/></xsl:template>'
                 '</xsl:stylesheet>' % XSL)


@pytest.mark.parametrize("target", [lambda root: root.getroottree(), lambda root: root[1]], ids=["document", "subelement"])
def test_a_document_without_ids_yet_collects_them_after_a_transform(target):
    root = arbo.fromstring('<r><a n="1"/><a n="2"/></r>')
    assert str(arbo.XSLT(arbo.XML(KEYED_AND_IDS))(target(root))).endswith('<o c="1"/>\n')
    root[1].set(XML_ID, "k")
    assert root.xpath("id('k')") == [root[1]]
    assert root.getroottree().xpath("id('k')") == [root[1]]
    intact(root)


@pytest.mark.parametrize("owned", [pytest.param(True, id="owned"), pytest.param(False, id="copied")])
def test_an_adopted_document_keeps_no_idref_record_of_the_parse_that_made_it(owned):
    # libxml2's parse files a record for each attribute its DTD types IDREF and drops none as it frees one: an
    # adopted tree cleared afterwards left records on freed attributes
    root = adopted_text(b'<!DOCTYPE r [<!ATTLIST b i ID #IMPLIED r IDREF #IMPLIED>]><r><b i="a" r="a"/></r>', owned)
    root.clear()
    intact(root)
    assert root.getroottree().xpath("id('a')") == []
