"""What XInclude copies counts against its bound: the copies alive may take the allowance plus five times the text
read, each source (the subtree processed, each document or text loaded) once however often it is included, and all
the copying done five times that."""
import gzip
import shutil
import subprocess
import threading

import pytest

from conftest import ALLOWANCES, build_only_module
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
# tree holds one copy and empty ones) and the refusal comes afterwards, naming the source copied, at no line.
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
    assert str(info.value) == message(tmp_path / "bomb.xml", allowance).rsplit(", line", 1)[0]
    assert info.value.error_log[0].type_name == "ERR_ENTITY_LOOP"
    assert len(tree.getroot()) == 20 and len(tree.getroot()[0]) == 700 * allowance
    assert [len(copy) for copy in tree.getroot()[1:]] == [0] * 19



# ---- the table: ordinary includes load, amplification is refused ----------------------------------------------
# The copies alive of one processing may take the allowance plus five times the text it read, where each source counts
# once however often it is included: many different documents load, so do many copies of one document as long as they
# stay within the allowance; entities expanded, includes of includes that multiply and fallbacks that include are
# refused. Copies into an included document count again when that is copied in turn; a fallback's copies are copied
# again into the level around it, which frees the ones it copied: that is work, not more copies alive. Sizes scale
# with the allowance (A MB): at 10 MB they are the sizes of the reports (a 150 KB document included 60 times, 9 MB),
# at 1 MB a tenth.

def plain(allowance, kilobytes):
    """A plain document of about kilobytes * allowance / 10 KB (no entities)."""
    return "<b>%s</b>" % ("<x>%s</x>" % ("y" * 1000) * (kilobytes * allowance // 10))


def write_files(tmp_path, files):
    for name, text in files.items():
        if isinstance(text, bytes):
            (tmp_path / name).write_bytes(text)
        else:
            (tmp_path / name).write_text(text)


def includes(href, count, **attributes):
    extra = "".join(' %s="%s"' % item for item in attributes.items())
    return '<xi:include href="%s"%s/>' % (href, extra) * count


def wrapping(body):
    return '<n xmlns:xi="%s">%s</n>' % (XI, body)


def different_documents(count):
    def make(allowance):
        files = {"d%d.xml" % n: plain(allowance, 150) for n in range(count)}
        return files, "".join(includes("d%d.xml" % n, 1) for n in range(count))
    return make


def one_document(count, kilobytes=150):
    return lambda allowance: ({"pl.xml": plain(allowance, kilobytes)}, includes("pl.xml", count))


def nested_ordinary(count):
    # count includes of a wrapper that includes the document once, and chapters each including their own sections
    def make(allowance):
        files = {"pl.xml": plain(allowance, 150), "wrapper.xml": wrapping("<t>wrapped</t>" + includes("pl.xml", 1))}
        for n in range(5):
            files["ch%d.xml" % n] = wrapping("".join(includes("s%d-%d.xml" % (n, k), 1) for k in range(4)))
            for k in range(4):
                files["s%d-%d.xml" % (n, k)] = plain(allowance, 100)
        return files, includes("wrapper.xml", count) + "".join(includes("ch%d.xml" % n, 1) for n in range(5))
    return make


def text_again_and_again(count):
    return lambda allowance: ({"t.txt": "t" * (15000 * allowance)}, includes("t.txt", count, parse="text"))


def parts_of_the_including_document(count):
    return lambda allowance: ({}, '<big xml:id="b">%s</big>' % ("x" * 15000 * allowance) +
                              '<xi:include xpointer="b"/>' * count)


def inside_an_include(count):
    # an included document holding the includes
    return lambda allowance: ({"pl.xml": plain(allowance, 150), "mid.xml": wrapping(includes("pl.xml", count))},
                              includes("mid.xml", 1))


def fallback(body, href="missing.xml"):
    return '<xi:include href="%s"><xi:fallback>%s</xi:fallback></xi:include>' % (href, body)


def inside_a_fallback(count):
    return lambda allowance: ({"pl.xml": plain(allowance, 150)}, fallback(includes("pl.xml", count)))


def inside_a_fallback_inside_an_include(count):
    return lambda allowance: ({"pl.xml": plain(allowance, 150),
                               "mid.xml": wrapping(fallback(includes("pl.xml", count)))}, includes("mid.xml", 1))


def nested_fallbacks(levels, count, kilobytes=150):
    # levels fallbacks, each inside the one before, each with count includes of one document: libxml2 copies a
    # fallback's content once its includes are in place, then frees what it copied, level after level
    def make(allowance):
        body = ""
        for level in range(levels, 0, -1):
            body = fallback(includes("pl.xml", count) + body, href="missing%d.xml" % level)
        return {"pl.xml": plain(allowance, kilobytes)}, body
    return make


def text_inside_an_include(count):
    return lambda allowance: ({"t.txt": "t" * (15000 * allowance),
                               "mid.xml": wrapping(includes("t.txt", count, parse="text"))}, includes("mid.xml", 1))


def two_levels_down(count):
    # an include of a document that includes the one with count includes, beside the document itself
    return lambda allowance: ({"pl.xml": plain(allowance, 150), "mid.xml": wrapping(includes("pl.xml", count)),
                               "outer.xml": wrapping(includes("mid.xml", 1) + includes("pl.xml", 1))},
                              includes("outer.xml", 1) + includes("pl.xml", 1))


ORDINARY = [
    pytest.param(different_documents(100), id="100-different-of-150KB"),
    pytest.param(one_document(60), id="60-of-150KB"),
    pytest.param(one_document(20, 470), id="20-of-470KB"),
    pytest.param(nested_ordinary(60), id="nested"),
    pytest.param(text_again_and_again(60), id="text-60-times"),
    pytest.param(parts_of_the_including_document(60), id="own-part-60-times"),
    pytest.param(inside_an_include(30), id="30-of-150KB-inside-an-include"),
    pytest.param(inside_a_fallback(30), id="30-of-150KB-inside-a-fallback"),
    pytest.param(nested_fallbacks(6, 3), id="6-nested-fallbacks-of-3-of-150KB"),
    pytest.param(nested_fallbacks(12, 2), id="12-nested-fallbacks-of-2-of-150KB"),
    pytest.param(inside_a_fallback_inside_an_include(20), id="20-of-150KB-inside-a-fallback-inside-an-include"),
    pytest.param(text_inside_an_include(30), id="text-30-times-inside-an-include"),
    pytest.param(two_levels_down(20), id="20-of-150KB-two-levels-down"),
]

# Copies of one source well past the allowance (a hundred includes of a 150 KB document make 15 MB from 150 KB):
# refused, loaded with huge_tree; the URL the refusal names
PAST_THE_ALLOWANCE = [
    pytest.param(one_document(100), "pl.xml", id="100-of-150KB"),
    pytest.param(one_document(50, 470), "pl.xml", id="50-of-470KB"),
    pytest.param(one_document(100, 470), "pl.xml", id="100-of-470KB"),
    pytest.param(nested_ordinary(100), "wrapper.xml", id="nested-100-times"),
    pytest.param(text_again_and_again(100), "t.txt", id="text-100-times"),
    pytest.param(parts_of_the_including_document(100), "main.xml", id="own-part-100-times"),
    pytest.param(inside_an_include(100), "mid.xml", id="100-of-150KB-inside-an-include"),
    pytest.param(inside_a_fallback(100), "pl.xml", id="100-of-150KB-inside-a-fallback"),
    pytest.param(nested_fallbacks(6, 20), "pl.xml", id="6-nested-fallbacks-of-20-of-150KB"),
    # few copies alive, but each level copies all the levels inside it again: the copying done passes its bound
    pytest.param(nested_fallbacks(120, 1, kilobytes=10), "pl.xml", id="120-nested-fallbacks-of-10KB"),
    pytest.param(inside_a_fallback_inside_an_include(100), "mid.xml",
                 id="100-of-150KB-inside-a-fallback-inside-an-include"),
    pytest.param(text_inside_an_include(100), "mid.xml", id="text-100-times-inside-an-include"),
    pytest.param(two_levels_down(100), "outer.xml", id="100-of-150KB-two-levels-down"),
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
            "bomb.xml")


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


def fallbacks_nested(allowance):
    # three levels of twenty fallbacks, each including the level below: 8 000 copies of a 71 KB document from 77 KB
    files = {"f0.xml": "<f0>%s</f0>" % "".join("<e n='%05d'>%s</e>" % (i, "x" * 55) for i in range(100 * allowance))}
    for n, inner in ((1, "f0.xml"), (2, "fb1.xml"), (3, "fb2.xml")):
        files["fb%d.xml" % n] = wrapping(fallback(includes(inner, 1)) * 20)
    return files, includes("fb3.xml", 1), "fb3.xml"


def fallbacks_included_again(allowance):
    # twenty includes of a document of twenty fallbacks that each include the 71 KB document
    files, _, _ = fallbacks_nested(allowance)
    return files, includes("fb1.xml", 20), "fb1.xml"


def own_part_again_and_again(allowance):
    # the including document's 200 KB, copied 200 times
    return {}, "<f>%s</f>%s" % ("y" * 20000 * allowance, '<xi:include xpointer="xpointer(/r/f)"/>' * 200), "main.xml"


def compressed(text, name):
    """name (a .gz) holding text compressed: a thousand times smaller."""
    return {name: gzip.compress(text.encode(), 9)}


def compressed_document(count, element="z"):
    # a 1 MB document in a 1 KB file, included count times (each copy of its whole text)
    def make(allowance):
        body = "z" * 100000 * allowance if element == "z" else "<i>%s</i>" % ("z" * 100) * (1000 * allowance)
        return compressed("<g>%s</g>" % body, "big.xml.gz"), includes("big.xml.gz", count), "big.xml.gz"
    return make


def compressed_text(allowance):
    # (libxml2 2.9 reads an included text a character at a time, each into a new block as long as the text so far:
    # a text of 20 KB keeps that below a few hundred MB under AddressSanitizer, which sets freed blocks aside)
    return compressed("t" * 20000 * allowance, "t.txt.gz"), includes("t.txt.gz", 180, parse="text"), "t.txt.gz"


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

# Copies of one source that count once, however often they are included (without entities: as xmllint makes them)
AMPLIFYING_ONE_SOURCE = [
    pytest.param(fallbacks_included_again, id="fallbacks-included-20-times"),
    pytest.param(own_part_again_and_again, id="own-part-200-times"),
    pytest.param(compressed_document(40), id="compressed-document-40-times"),
    pytest.param(compressed_document(30, element="i"), id="compressed-elements-30-times"),
    pytest.param(compressed_text, id="compressed-text-180-times"),
]


# (the three levels of fallbacks only here: lifted, they would build 57 times the allowance)
@pytest.mark.parametrize("allowance", ALLOWANCES, indirect=True)
@pytest.mark.parametrize("process", PROCESSINGS)
@pytest.mark.parametrize("make", [pytest.param(fallbacks_nested, id="fallbacks-nested-three-levels")] +
                         AMPLIFYING + AMPLIFYING_ONE_SOURCE)
def test_amplifying_includes_are_refused(tmp_path, allowance, process, make):
    files, body, named = make(allowance)
    write_files(tmp_path, files)
    tree = including(tmp_path, body)
    assert refused(tree, process) == message(tmp_path / named, allowance)


@pytest.mark.parametrize("allowance", ALLOWANCES, indirect=True)
@pytest.mark.parametrize("process", PROCESSINGS)
@pytest.mark.parametrize("make, named", PAST_THE_ALLOWANCE)
def test_copies_past_the_allowance_need_huge_tree(tmp_path, allowance, process, make, named):
    files, body = make(allowance)
    write_files(tmp_path, files)
    assert refused(including(tmp_path, body), process) == message(tmp_path / named, allowance)
    tree = including(tmp_path, body, huge_tree=True)
    process(tree)
    assert arbo.tostring(tree) == xmllint_xinclude(tmp_path / "main.xml")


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


@pytest.mark.parametrize("allowance", [1], indirect=True)
@pytest.mark.parametrize("process", PROCESSINGS)
@pytest.mark.parametrize("make", AMPLIFYING_ONE_SOURCE)
def test_huge_tree_lifts_the_bound_on_copies_of_one_source(tmp_path, allowance, process, make):
    files, body, named = make(allowance)
    write_files(tmp_path, files)
    tree = including(tmp_path, body, huge_tree=True)
    process(tree)
    assert arbo.tostring(tree) == xmllint_xinclude(tmp_path / "main.xml")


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


# ---- threads: the bound counts the copies of the thread that processes, and leaves other hooks as they were ----

def in_thread(function, *args):
    """What function(*args) returned in a thread of its own, or the exception it raised."""
    outcome = {}

    def run():
        try:
            outcome["value"] = function(*args)
        except BaseException as error:  # handed to the caller
            outcome["value"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(timeout=600)  # (only catches a hang)
    assert not thread.is_alive()
    return outcome["value"]


def outcome_of(tree, process=tree_xinclude):
    """The refusal's message, or the tree written out."""
    try:
        process(tree)
    except arbo.XIncludeError as error:
        return str(error)
    return arbo.tostring(tree)


@pytest.mark.parametrize("allowance", [1], indirect=True)
@pytest.mark.parametrize("make", [pytest.param(fallbacks_nested, id="fallbacks-nested-three-levels")] +
                         AMPLIFYING[:2] + AMPLIFYING_ONE_SOURCE[:2])
def test_the_bound_holds_in_a_thread(tmp_path, allowance, make):
    files, body, named = make(allowance)
    write_files(tmp_path, files)
    assert in_thread(outcome_of, including(tmp_path, body)) == message(tmp_path / named, allowance)


class WaitingResolver(arbo.Resolver):
    """Lets the default loader load, after it set `inside` and `after` was set (on its first call for a URL that
    ends in `name` only)."""

    def __init__(self, name, inside, after):
        super().__init__()
        self.name, self.inside, self.after = name, inside, after

    def resolve(self, url, public_id, context):
        if url.endswith(self.name) and not self.inside.is_set():
            self.inside.set()
            assert self.after.wait(timeout=600)  # (only catches a hang)
        return None


def including_with(tmp_path, name, body, resolver):
    parser = arbo.XMLParser()
    parser.resolvers.add(resolver)
    (tmp_path / name).write_text('<r xmlns:xi="%s">%s</r>' % (XI, body))
    return arbo.parse(str(tmp_path / name), parser)


# Two processings at once, each inside the other's: the one that began second ends last, and its copies count
# after the first one ended (in the main thread, or in another)
@pytest.mark.parametrize("allowance", [1], indirect=True)
@pytest.mark.parametrize("second_in_main", [pytest.param(True, id="main-thread"),
                                            pytest.param(False, id="two-threads")])
def test_the_bound_holds_in_two_threads_at_once(tmp_path, allowance, second_in_main):
    files, body, named = expanding_twenty(allowance)
    files.update({"pl.xml": plain(allowance, 150)})
    write_files(tmp_path, files)
    first_inside, second_inside, first_done = threading.Event(), threading.Event(), threading.Event()
    first_resolver = WaitingResolver("pl.xml", first_inside, second_inside)
    first = including_with(tmp_path, "first.xml", includes("pl.xml", 3), first_resolver)
    second = including_with(tmp_path, "main.xml", body, WaitingResolver(named, second_inside, first_done))

    def run_first():
        try:
            return outcome_of(first)
        finally:
            first_done.set()

    def run_second():
        assert first_inside.wait(timeout=600)  # (only catches a hang)
        return outcome_of(second)

    first_thread = {}
    starter = threading.Thread(target=lambda: first_thread.update(value=run_first()))
    starter.start()
    refusal = run_second() if second_in_main else in_thread(run_second)
    starter.join(timeout=600)
    assert refusal == message(tmp_path / named, allowance)
    assert first_thread["value"] == xmllint_xinclude(tmp_path / "first.xml")


# A registration hook other code installed in the processing's thread is called for every node made meanwhile
# (krux's callback may stay in front of it, chaining to it), and other code that puts back what its install
# replaced takes it away for good: nodes made afterwards do not reach it
@pytest.mark.parametrize("in_main", [pytest.param(True, id="main-thread"), pytest.param(False, id="thread")])
def test_the_bound_chains_the_threads_hook(tmp_path, allowance, in_main):
    probe = build_only_module("_kruxtest")
    # (looked up here: without the test module the look skips the test, which a worker thread could not do)
    made_nodes_start, made_nodes_stop = probe.made_nodes_start, probe.made_nodes_stop
    (tmp_path / "pl.xml").write_text(plain(10, 10))  # 10 elements
    tree = including(tmp_path, includes("pl.xml", 3))

    def counted():
        made_nodes_start()
        try:
            tree.xinclude()
        finally:
            made, _ = made_nodes_stop()
        arbo.fromstring("<a><b/></a>")
        return made, made_nodes_stop()[0]

    made, made_after = counted() if in_main else in_thread(counted)
    assert made >= 3 * 11 and made_after == made  # the copies at least; nothing once the hook was taken away
    assert arbo.tostring(tree) == xmllint_xinclude(tmp_path / "main.xml")
