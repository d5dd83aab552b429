"""What XInclude copies counts against its bound: the allowance plus five times what was read, each include reading
its document again."""
import shutil
import subprocess

import pytest

from conftest import ALLOWANCES
from krux import arbo

XI = "http://www.w3.org/2001/XInclude"


def message(url, allowance):
    return ("XInclude copies of '%s' are larger than %d MB plus 5 times the text they were copied from; parse with "
            "huge_tree=True to lift this limit, line 1" % (url, allowance))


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
    before = arbo.tostring(tree)
    with pytest.raises(arbo.XIncludeError) as info:
        process(tree)
    assert arbo.tostring(tree) == before  # no include put in place, no entity of a loaded document merged
    # logged in its place among libxml2's reports (a missing document's, say)
    refusals = [entry for entry in info.value.error_log if entry.type_name == "ERR_ENTITY_LOOP"]
    assert len(refusals) == 1 and str(info.value).startswith(refusals[0].message)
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
    assert str(info.value) == ("XInclude copies are larger than %d MB plus 5 times the text they were copied from; "
                               "parse with huge_tree=True to lift this limit" % allowance)
    assert info.value.error_log[0].type_name == "ERR_ENTITY_LOOP"
    assert len(tree.getroot()) == 20 and len(tree.getroot()[0]) == 700 * allowance
    assert [len(copy) for copy in tree.getroot()[1:]] == [0] * 19



# ---- the table: ordinary includes load, amplification is refused ----------------------------------------------
# Each include counts as if it read its document again: a copy about the size of the text it was copied from is no
# amplification, however often it is made; one much larger than that text is (entities expanded, includes of
# includes that multiply, fallbacks that include). Sizes scale with the allowance (A MB): at 10 MB they are the
# sizes of the reports (a 150 KB document included 100 times, 15 MB), at 1 MB a tenth.

def plain(allowance, kilobytes):
    """A plain document of about kilobytes * allowance / 10 KB (no entities)."""
    return "<b>%s</b>" % ("<x>%s</x>" % ("y" * 1000) * (kilobytes * allowance // 10))


def write_files(tmp_path, files):
    for name, text in files.items():
        (tmp_path / name).write_text(text)


def includes(href, count, **attributes):
    extra = "".join(' %s="%s"' % item for item in attributes.items())
    return '<xi:include href="%s"%s/>' % (href, extra) * count


def wrapping(body):
    return '<n xmlns:xi="%s">%s</n>' % (XI, body)


def reproducer(allowance):
    return {"pl.xml": plain(allowance, 150)}, includes("pl.xml", 100)


def many_of_one(count):
    return lambda allowance: ({"big.xml": plain(allowance, 470)}, includes("big.xml", count))


def nested_ordinary(allowance):
    # 100 includes of a wrapper that includes the document once, and chapters each including their own sections
    files = {"pl.xml": plain(allowance, 150), "wrapper.xml": wrapping("<t>wrapped</t>" + includes("pl.xml", 1))}
    for n in range(5):
        files["ch%d.xml" % n] = wrapping("".join(includes("s%d-%d.xml" % (n, k), 1) for k in range(4)))
        for k in range(4):
            files["s%d-%d.xml" % (n, k)] = plain(allowance, 100)
    return files, includes("wrapper.xml", 100) + "".join(includes("ch%d.xml" % n, 1) for n in range(5))


def text_again_and_again(allowance):
    return {"t.txt": "t" * (15000 * allowance)}, includes("t.txt", 100, parse="text")


def parts_of_the_including_document(allowance):
    return {}, '<big xml:id="b">%s</big>' % ("x" * 15000 * allowance) + '<xi:include xpointer="b"/>' * 100


def inside_an_include(allowance):
    # the reproducer one level down: an included document holding the hundred includes
    return ({"pl.xml": plain(allowance, 150), "mid.xml": wrapping(includes("pl.xml", 100))},
            includes("mid.xml", 1))


def fallback(body, href="missing.xml"):
    return '<xi:include href="%s"><xi:fallback>%s</xi:fallback></xi:include>' % (href, body)


def inside_a_fallback(allowance):
    return {"pl.xml": plain(allowance, 150)}, fallback(includes("pl.xml", 100))


def inside_a_fallback_inside_an_include(allowance):
    return ({"pl.xml": plain(allowance, 150), "mid.xml": wrapping(fallback(includes("pl.xml", 100)))},
            includes("mid.xml", 1))


def text_inside_an_include(allowance):
    return ({"t.txt": "t" * (15000 * allowance), "mid.xml": wrapping(includes("t.txt", 100, parse="text"))},
            includes("mid.xml", 1))


def two_levels_down(allowance):
    # an include of a document that includes the hundred-include one, beside the document itself
    return ({"pl.xml": plain(allowance, 150), "mid.xml": wrapping(includes("pl.xml", 100)),
             "outer.xml": wrapping(includes("mid.xml", 1) + includes("pl.xml", 1))},
            includes("outer.xml", 1) + includes("pl.xml", 1))


ORDINARY = [
    pytest.param(reproducer, id="100-of-150KB"),
    pytest.param(many_of_one(50), id="50-of-470KB"),
    pytest.param(many_of_one(100), id="100-of-470KB"),
    pytest.param(nested_ordinary, id="nested"),
    pytest.param(text_again_and_again, id="text-100-times"),
    pytest.param(parts_of_the_including_document, id="own-part-100-times"),
    pytest.param(inside_an_include, id="100-of-150KB-inside-an-include"),
    pytest.param(inside_a_fallback, id="100-of-150KB-inside-a-fallback"),
    pytest.param(inside_a_fallback_inside_an_include, id="100-of-150KB-inside-a-fallback-inside-an-include"),
    pytest.param(text_inside_an_include, id="text-100-times-inside-an-include"),
    pytest.param(two_levels_down, id="100-of-150KB-two-levels-down"),
]


def xmllint_xinclude(path):
    """What xmllint --xinclude makes of the file, without its XML declaration."""
    xmllint = shutil.which("xmllint")
    if not xmllint:
        pytest.skip("xmllint is not installed")
    out = subprocess.run([xmllint, "--xinclude", str(path)], capture_output=True, check=True).stdout
    return out.split(b"\n", 1)[1].rstrip(b"\n")


@pytest.mark.parametrize("allowance", ALLOWANCES, indirect=True)
@pytest.mark.parametrize("process", PROCESSINGS)
@pytest.mark.parametrize("make", ORDINARY)
def test_ordinary_includes_load(tmp_path, allowance, process, make):
    files, body = make(allowance)
    write_files(tmp_path, files)
    tree = including(tmp_path, body)
    process(tree)
    result = arbo.tostring(tree)
    assert b"xi:include" not in result
    assert result == xmllint_xinclude(tmp_path / "main.xml")


def expanding_twenty(allowance):
    return {"bomb.xml": expanding(allowance)}, includes("bomb.xml", 20), "bomb.xml"


def nested_expanding(allowance):
    return ({"bomb.xml": expanding(allowance), "nested.xml": wrapping(includes("bomb.xml", 20))},
            includes("nested.xml", 1), "nested.xml")


def nested_multiplying(allowance):
    # ten includes at each of four levels of a document of A KB: 10 000 copies of it, from a few KB
    files = {"l0.xml": "<d>%s</d>" % ("z" * 1000 * allowance)}
    for level in range(1, 4):
        files["l%d.xml" % level] = wrapping(includes("l%d.xml" % (level - 1), 10))
    return files, includes("l3.xml", 10), "l3.xml"


def fallback_expanding(allowance):
    return ({"bomb.xml": expanding(allowance)},
            '<xi:include href="missing.xml"><xi:fallback>%s</xi:fallback></xi:include>' % includes("bomb.xml", 20),
            "missing.xml")


def fallbacks_multiplying(allowance):
    # a missing document at each of four levels, whose fallback includes the next level ten times
    files = {"l0.xml": "<d>%s</d>" % ("z" * 1000 * allowance)}
    for level in range(1, 4):
        files["l%d.xml" % level] = wrapping('<xi:include href="missing.xml"><xi:fallback>%s</xi:fallback>'
                                            '</xi:include>' % includes("l%d.xml" % (level - 1), 10))
    return files, includes("l3.xml", 10), "l3.xml"


def expanding_beside_a_plain_document(allowance):
    # an included document's entity bomb, beside a plain document its includes copy a hundred times (the plain
    # copies count as read again, the bomb's do not ride on them)
    return ({"pl.xml": plain(allowance, 150), "bomb.xml": expanding(allowance),
             "nested.xml": wrapping(includes("pl.xml", 100) + includes("bomb.xml", 20))},
            includes("nested.xml", 1), "nested.xml")


def multiplying_beside_a_plain_document(allowance):
    # the ten-times-four chain, beside a plain document of 150 A KB read for it
    files, body, named = nested_multiplying(allowance)
    files["pl.xml"] = plain(allowance, 150)
    return files, includes("pl.xml", 1) + body, named


def multiplying_by_kind(allowance):
    # each level includes the one below ten times, through a fallback, a document and text in turn
    files = {"l0.txt": "z" * 1000 * allowance, "l1.xml": wrapping(includes("l0.txt", 10, parse="text"))}
    files["l2.xml"] = wrapping(fallback(includes("l1.xml", 10)))
    files["l3.xml"] = wrapping(includes("l2.xml", 10))
    return files, includes("l3.xml", 10), "l3.xml"


AMPLIFYING = [
    pytest.param(expanding_twenty, id="20-of-an-entity-bomb"),
    pytest.param(nested_expanding, id="nested-entity-bomb"),
    pytest.param(nested_multiplying, id="nested-multiplying"),
    pytest.param(fallback_expanding, id="fallback-entity-bomb"),
    pytest.param(fallbacks_multiplying, id="fallbacks-multiplying"),
    pytest.param(expanding_beside_a_plain_document, id="nested-entity-bomb-beside-plain-copies"),
    pytest.param(multiplying_beside_a_plain_document, id="nested-multiplying-beside-a-plain-document"),
    pytest.param(multiplying_by_kind, id="multiplying-through-text-fallbacks-and-documents"),
]


@pytest.mark.parametrize("allowance", ALLOWANCES, indirect=True)
@pytest.mark.parametrize("process", PROCESSINGS)
@pytest.mark.parametrize("make", AMPLIFYING)
def test_amplifying_includes_are_refused(tmp_path, allowance, process, make):
    files, body, named = make(allowance)
    write_files(tmp_path, files)
    tree = including(tmp_path, body)
    assert refused(tree, process) == message(tmp_path / named, allowance)


# huge_tree lifts the bound, as it lifts libxml2's size limits (what a loaded document's entities expand to stays
# bound: see the entity tests)
@pytest.mark.parametrize("allowance", [1], indirect=True)
@pytest.mark.parametrize("process", PROCESSINGS)
@pytest.mark.parametrize("make", AMPLIFYING)
def test_huge_tree_lifts_the_bound(tmp_path, allowance, process, make):
    files, body, named = make(allowance)
    write_files(tmp_path, files)
    tree = including(tmp_path, body, huge_tree=True)
    process(tree)
    result = arbo.tostring(tree)
    assert b"xi:include" not in result and len(result) > 10 * 1000000 * allowance


# A refused processing leaves the document as it was: no DOCTYPE of its own nor entities the included documents
# declared (libxml2 merges them into the including document as it loads them)
@pytest.mark.parametrize("allowance", [1], indirect=True)
@pytest.mark.parametrize("doctype", [pytest.param("", id="no-doctype"),
                                     pytest.param('<!DOCTYPE r [<!ENTITY own "o">]>', id="own-doctype")])
@pytest.mark.parametrize("resolve_entities", [pytest.param(True, id="replaced"), pytest.param(False, id="kept")])
def test_refusal_leaves_the_doctype(tmp_path, allowance, doctype, resolve_entities):
    (tmp_path / "bomb.xml").write_text(expanding(allowance))
    (tmp_path / "main.xml").write_text('%s<r xmlns:xi="%s">%s</r>' % (doctype, XI, includes("bomb.xml", 20)))
    tree = arbo.parse(str(tmp_path / "main.xml"), arbo.XMLParser(resolve_entities=resolve_entities))
    before = arbo.tostring(tree)
    with pytest.raises(arbo.XIncludeError):
        tree.xinclude()
    assert arbo.tostring(tree) == before
    assert [e.name for e in (tree.docinfo.internalDTD.iterentities() if tree.docinfo.internalDTD else [])] == (
        ["own"] if doctype else [])
