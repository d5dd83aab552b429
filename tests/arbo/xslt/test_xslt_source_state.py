"""What a transform leaves in the tree it reads: nothing. libxslt numbers the source's elements for XPath's
document order and, when it is done with a source it indexed (keys, generate-id), clears a field of every
node that libxml2 uses for line numbers past 65 535."""
import copy

import pytest

from conftest import document_audit
from krux import arbo

XSL_NS = "http://www.w3.org/1999/XSL/Transform"
ORDER_SOURCE = "<r><a/><b/><sub><x/><y/></sub><c/><d/></r>"
UNION = "//d | //y | //a | //c | //x | //b | //w"


def stylesheet(body):
    return arbo.XSLT(arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s">%s</xsl:stylesheet>' % (XSL_NS, body)))


COUNTING = stylesheet('<xsl:template match="/"><out><xsl:value-of select="count(//*)"/></out></xsl:template>')
KEYED = stylesheet('<xsl:key name="k" match="*" use="name()"/><xsl:template match="/">'
                   '<out><xsl:value-of select="count(key(\'k\', \'c\'))"/></out></xsl:template>')
IDS_OF_TEXTS = stylesheet('<xsl:template match="/"><out><xsl:for-each select="//text()">'
                          '<xsl:value-of select="generate-id()"/></xsl:for-each></out></xsl:template>')


def in_order_of_a_fresh_parse(root, path):
    """The tags path selects in root's tree and in a fresh parse of its serialisation: both in document order."""
    fresh = arbo.fromstring(arbo.tostring(root))
    return [e.tag for e in root.xpath(path)], [e.tag for e in fresh.xpath(path)]


@pytest.mark.parametrize("steps", [
    pytest.param(["tree", "sub"], id="tree-then-subelement"),
    pytest.param(["sub", "tree"], id="subelement-then-tree"),
    pytest.param(["sub", "sub"], id="subelement-twice"),
    pytest.param(["tree", "move-last-first"], id="tree-then-move"),
    pytest.param(["sub", "move-last-first"], id="subelement-then-move"),
    pytest.param(["tree", "insert"], id="tree-then-insert"),
    pytest.param(["keyed-tree", "move-last-first"], id="keyed-tree-then-move"),
    pytest.param(["keyed-sub", "move-sub-first"], id="keyed-subelement-then-move"),
])
def test_transforms_leave_no_document_order_behind(steps):
    root = arbo.fromstring(ORDER_SOURCE)
    for step in steps:
        if step == "tree":
            COUNTING(root.getroottree())
        elif step == "sub":
            COUNTING(root[2])
        elif step == "keyed-tree":
            KEYED(root.getroottree())
        elif step == "keyed-sub":
            KEYED(root[2])
        elif step == "move-last-first":
            root.insert(0, root[-1])
        elif step == "move-sub-first":
            root.insert(0, root[2])
        elif step == "insert":
            root[2].insert(1, arbo.Element("w"))
    selected, fresh = in_order_of_a_fresh_parse(root, UNION)
    assert selected == fresh


LINES_SOURCE = "<r>" + "\n" * 70000 + "<a>t</a>\n<b><c>u</c></b></r>"


@pytest.mark.parametrize("transform, which", [
    pytest.param(KEYED, "sub", id="keys-subelement"),
    pytest.param(KEYED, "tree", id="keys-tree"),
    pytest.param(IDS_OF_TEXTS, "sub", id="generate-id-subelement"),
    pytest.param(IDS_OF_TEXTS, "tree", id="generate-id-tree"),
    pytest.param(COUNTING, "tree", id="plain"),
])
def test_transforms_keep_line_numbers_past_the_16_bit_field(transform, which):
    root = arbo.fromstring(LINES_SOURCE)
    before = [e.sourceline for e in root.iter()]
    assert before == [1, 70001, 70002, 70002]
    for _ in range(2):
        result = transform(root[1] if which == "sub" else root.getroottree())
        assert [e.sourceline for e in root.iter()] == before
    assert result.getroot().tag == "out"


# libxslt marks each source node that a key matched in bits of libxml2's fields (an attribute's atype among them)
# until the transform ends: an extension function then reads a tree whose ID attributes carry those marks.
MARKED_SOURCES = {
    "xml-id": '<r><a xml:id="k1"/><b xml:id="k2"><c/></b></r>',
    "dtd-id": '<!DOCTYPE r [<!ATTLIST a id ID #IMPLIED><!ATTLIST b id ID #IMPLIED>]>'
              '<r><a id="k1"/><b id="k2"><c/></b></r>',
}


def ids_found(tree_or_element, value="k2"):
    return [e.tag for e in tree_or_element.xpath("id('%s')" % value)]


def copied_into_another_document(root):
    other = arbo.XML("<o/>")
    other.append(copy.deepcopy(root[1]))
    return ids_found(other)


def audited(root):
    if document_audit is None:
        pytest.skip("the audit comes with the test builds")
    document_audit.audit(root)
    return "quiet"


@pytest.mark.parametrize("kind", MARKED_SOURCES)
@pytest.mark.parametrize("reader, expected", [
    pytest.param(lambda root: ids_found(root), ["b"], id="xpath-id"),
    pytest.param(lambda root: ids_found(copy.deepcopy(root)), ["b"], id="deepcopy-element"),
    pytest.param(lambda root: ids_found(copy.deepcopy(root.getroottree())), ["b"], id="deepcopy-tree"),
    pytest.param(lambda root: ids_found(copy.deepcopy(root)[1]), ["b"], id="deepcopy-subelement"),
    pytest.param(lambda root: arbo.tostring(copy.deepcopy(root.getroottree())).count(b"<!DOCTYPE"),
                 {"xml-id": 0, "dtd-id": 1},
                 id="deepcopy-tree-writes-its-subset"),
    pytest.param(copied_into_another_document, {"xml-id": ["b"], "dtd-id": []}, id="copy-into-another-document"),
    pytest.param(lambda root: sorted(arbo._IDDict(root.getroottree()).keys()), ["k1", "k2"], id="id-dict"),
    pytest.param(audited, "quiet", id="audit"),
])
def test_readers_of_id_attributes_that_a_key_marked(kind, reader, expected):
    source = MARKED_SOURCES[kind]
    answers = []

    def read(context, nodes):
        answers.append(reader(nodes[0]))
        return "read"
    transform = arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:e="urn:ext">'
        '<xsl:key name="k" match="@*" use="."/>'
        '<xsl:template match="/"><out><xsl:value-of select="count(key(\'k\', \'k2\'))"/>'
        '|<xsl:value-of select="name(id(\'k2\'))"/>|<xsl:value-of select="e:read(/r)"/></out></xsl:template>'
        '</xsl:stylesheet>' % XSL_NS), extensions={("urn:ext", "read"): read})
    doc = arbo.XML(source)
    assert str(transform(doc)).split("\n", 1)[1] == '<out xmlns:e="urn:ext">1|b|read</out>\n'
    unmarked = reader(arbo.XML(source))
    assert unmarked == (expected[kind] if isinstance(expected, dict) else expected)
    assert answers == [unmarked]
    assert reader(doc) == unmarked


@pytest.mark.parametrize("source", [
    '<!DOCTYPE r [<!ATTLIST b id ID #IMPLIED>]><r><b id="k2"/></r>',
    '<!--before--><!DOCTYPE r [<!ENTITY e "t">]><?pi x?><r>&e;</r><!--after-->',
    '<!DOCTYPE r SYSTEM "r.dtd" [<!ELEMENT r ANY>]><r/>',
], ids=["alone", "between-others", "with-system-id"])
@pytest.mark.parametrize("which", ["tree", "root"])
def test_transforms_leave_the_internal_subset_in_place(source, which):
    # libxslt takes the subset out of the document's children while it transforms; copies read the children
    root = arbo.XML(source)
    before = arbo.tostring(root.getroottree())
    COUNTING(root.getroottree() if which == "tree" else root)
    assert arbo.tostring(root.getroottree()) == before
    assert arbo.tostring(copy.deepcopy(root.getroottree())) == before
    assert arbo.tostring(copy.deepcopy(arbo.ElementTree(root))) == before
