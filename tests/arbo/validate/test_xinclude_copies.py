"""What XInclude copies counts against the bound on expansion: the allowance plus five times what was read."""
import pytest

from conftest import ALLOWANCES
from krux import arbo

XI = "http://www.w3.org/2001/XInclude"


def message(url, allowance):
    return ("Maximum entity amplification factor exceeded: XInclude copies of '%s' expand to more than %d MB plus 5 "
            "times the size of the documents read so far; huge_tree=True does not lift this limit, line 1"
            % (url, allowance))


def including(tmp_path, body, name="main.xml", **options):
    (tmp_path / name).write_text('<r xmlns:xi="%s">%s</r>' % (XI, body))
    return arbo.parse(str(tmp_path / name), arbo.XMLParser(**options))


def expanding(allowance):
    """A document whose entity expands to 0.7 times the allowance (from a few KB): it loads alone."""
    return '<!DOCTYPE b [<!ENTITY e "%s">]><b>%s</b>' % ("e" * 1000, "<x>&e;</x>" * (700 * allowance))


def tree_xinclude(tree):
    tree.xinclude()


def processor_object(tree):
    arbo.XInclude()(tree.getroot())


PROCESSINGS = [pytest.param(tree_xinclude, id="tree-xinclude"), pytest.param(processor_object, id="XInclude")]


def refused(tree, process):
    """What process(tree) raised, checked to leave tree as it was and to log the refusal first."""
    before = arbo.tostring(tree.getroot())
    with pytest.raises(arbo.XIncludeError) as info:
        process(tree)
    assert arbo.tostring(tree.getroot()) == before  # no include put in place (the entities of loaded ones merged)
    assert str(info.value).startswith(info.value.error_log[0].message)
    assert info.value.error_log[0].type_name == "ERR_ENTITY_LOOP"
    return str(info.value)


# 20 includes of a document whose entities expand a few KB to 0.7 times the allowance: 14 times the allowance
@pytest.mark.parametrize("allowance", ALLOWANCES, indirect=True)
@pytest.mark.parametrize("resolve_entities", [pytest.param(True, id="replaced"), pytest.param(False, id="kept")])
@pytest.mark.parametrize("process", PROCESSINGS)
def test_includes_of_an_expanding_document_are_refused(tmp_path, allowance, resolve_entities, process):
    (tmp_path / "bomb.xml").write_text(expanding(allowance))
    tree = including(tmp_path, '<xi:include href="bomb.xml"/>' * 20, resolve_entities=resolve_entities)
    assert refused(tree, process) == message(tmp_path / "bomb.xml", allowance)
    # once, it loads
    tree = including(tmp_path, '<xi:include href="bomb.xml"/>', resolve_entities=resolve_entities)
    process(tree)
    assert len(tree.getroot()[0]) == 700 * allowance


@pytest.mark.parametrize("allowance", ALLOWANCES, indirect=True)
def test_includes_inside_an_included_document_count(tmp_path, allowance):
    (tmp_path / "bomb.xml").write_text(expanding(allowance))
    (tmp_path / "nested.xml").write_text('<n xmlns:xi="%s">%s</n>' % (XI, '<xi:include href="bomb.xml"/>' * 20))
    tree = including(tmp_path, '<xi:include href="nested.xml"/>')
    assert refused(tree, tree_xinclude) == message(tmp_path / "nested.xml", allowance)


# text read once (20 KB: libxml2 reads text a character at a time), included again and again
@pytest.mark.parametrize("allowance", ALLOWANCES, indirect=True)
def test_text_included_again_and_again_counts(tmp_path, allowance):
    (tmp_path / "t.txt").write_text("t" * 20000)
    tree = including(tmp_path, '<xi:include href="t.txt" parse="text"/>' * (80 * allowance))
    assert refused(tree, tree_xinclude) == message(tmp_path / "t.txt", allowance)


# a part of the including document itself (100 KB), included again and again
@pytest.mark.parametrize("allowance", ALLOWANCES, indirect=True)
def test_parts_of_the_including_document_count(tmp_path, allowance):
    tree = including(tmp_path,
                     '<big xml:id="b">%s</big>' % ("x" * 100000) + '<xi:include xpointer="b"/>' * (20 * allowance))
    assert refused(tree, tree_xinclude) == message(tmp_path / "main.xml", allowance)


# Ordinary includes: many of a plain document, copies of half the allowance; and documents each read once, what
# was read standing for what is copied
@pytest.mark.parametrize("allowance", ALLOWANCES, indirect=True)
@pytest.mark.parametrize("process", PROCESSINGS)
def test_ordinary_includes_within_the_bound(tmp_path, allowance, process):
    (tmp_path / "plain.xml").write_text("<p>%s</p>" % ("<q>text</q>" * (500 * allowance)))  # 5.5 KB a MB
    tree = including(tmp_path, '<xi:include href="plain.xml"/>' * 100)
    process(tree)
    assert len(tree.getroot()) == 100 and len(tree.getroot()[-1]) == 500 * allowance
    for n in range(30):
        (tmp_path / ("d%d.xml" % n)).write_text("<d>%s</d>" % ("y" * 100000 * allowance))
    tree = including(tmp_path, "".join('<xi:include href="d%d.xml"/>' % n for n in range(30)))
    process(tree)
    assert len(tree.xpath("string()")) == 30 * 100000 * allowance  # three times the allowance


# Where krux cannot read libxml2's context (it is laid out otherwise than the release krux knows), the processing
# runs to its end: the same tree where it stays within the bound; past it, every copy is emptied as made (the
# tree holds one copy and empty ones) and the refusal comes afterwards, naming no include.
@pytest.mark.parametrize("resolve_entities", [pytest.param(True, id="replaced"), pytest.param(False, id="kept")])
def test_includes_past_the_bound_where_the_processing_cannot_be_stopped(tmp_path, allowance, resolve_entities,
                                                                       includes_unstoppable):
    (tmp_path / "plain.xml").write_text("<p>%s</p>" % ("<q>text</q>" * 50))
    tree = including(tmp_path, '<xi:include href="plain.xml"/>' * 100, resolve_entities=resolve_entities)
    tree.xinclude()
    plain = b"<p>%s</p>" % (b"<q>text</q>" * 50)
    assert arbo.tostring(tree.getroot()) == b'<r xmlns:xi="%s">%s</r>' % (XI.encode(), plain * 100)
    (tmp_path / "bomb.xml").write_text(expanding(allowance))
    tree = including(tmp_path, '<xi:include href="bomb.xml"/>' * 20, resolve_entities=resolve_entities)
    with pytest.raises(arbo.XIncludeError) as info:
        tree.xinclude()
    assert str(info.value) == ("Maximum entity amplification factor exceeded: XInclude copies expand to more than %d "
                               "MB plus 5 times the size of the documents read so far; huge_tree=True does not lift "
                               "this limit" % allowance)
    assert info.value.error_log[0].type_name == "ERR_ENTITY_LOOP"
    assert len(tree.getroot()) == 20 and len(tree.getroot()[0]) == 700 * allowance
    assert [len(copy) for copy in tree.getroot()[1:]] == [0] * 19

