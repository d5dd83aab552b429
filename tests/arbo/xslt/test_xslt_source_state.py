"""What a transform leaves in the tree it reads: nothing. libxslt numbers the source's elements for XPath's
document order and, when it is done with a source it indexed (keys, generate-id), clears a field of every
node that libxml2 uses for line numbers past 65 535."""
import pytest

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
