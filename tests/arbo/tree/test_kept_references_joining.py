"""Entity references a tree keeps (resolve_entities=False) that join another document -- moved, copied, built
there by a parser target, canonicalised after docinfo.clear() -- read what they read before, and the document is
written so that a fresh parse of it reads the same."""
import copy

import pytest

from krux import arbo

from conftest import audit_live_documents, build_only_module, with_allocation_failing

KEPT = arbo.XMLParser(resolve_entities=False)
SOURCE = ('<!DOCTYPE r [<!ENTITY e "entity-text"><!ENTITY n "a&e;b"><!ENTITY m "<x i=\'&e;\'>&n;</x>">]>'
          '<r><a x="1&e;2">t&e;u&m;v</a></r>')


def fresh(tree):
    """A fresh parse of what tree writes (entities replaced), and one that keeps the references."""
    written = arbo.tostring(tree)
    return arbo.fromstring(written).getroottree(), arbo.fromstring(written, KEPT).getroottree()


def text(tree):
    return tree.xpath("string()")


def reads(tree):
    """What the tree reads: its text, and its elements' attributes (those in a kept entity's content are the
    entity's, not the tree's)."""
    return text(tree), [(e.tag, sorted(e.items())) for e in tree.iter() if isinstance(e.tag, str)]


def moved_in(place):
    def move(source, target):
        place(target, source.find("a"))
    return move


def copied_in(place):
    def move(source, target):
        place(target, copy.deepcopy(source.find("a")))
    return move


def sliced(target, node):
    target[:] = [node]


def next_to(target, node):
    arbo.SubElement(target, "before").addnext(node)


def replacing(target, node):
    target.replace(arbo.SubElement(target, "old"), node)


def cut_out_first(source, target):
    a = source.find("a")
    source.remove(a)  # (out of its document's tree, which writes it no more; its references still read there)
    target.append(a)


def reference_moved(source, target):
    target.append(source.find("a")[0])  # the entity reference &e; itself, with its tail


JOINS = [
    pytest.param(moved_in(arbo._Element.append), id="append"),
    pytest.param(moved_in(lambda t, n: t.insert(0, n)), id="insert"),
    pytest.param(moved_in(sliced), id="slice"),
    pytest.param(moved_in(next_to), id="addnext"),
    pytest.param(moved_in(replacing), id="replace"),
    pytest.param(moved_in(lambda t, n: t.extend([n])), id="extend"),
    pytest.param(cut_out_first, id="cut-out-then-append"),
    pytest.param(copied_in(arbo._Element.append), id="deepcopy-append"),
    pytest.param(copied_in(sliced), id="deepcopy-slice"),
]
TARGETS = [
    pytest.param("<s/>", id="no-dtd"),
    pytest.param('<!DOCTYPE s [<!ENTITY z "zz">]><s>&z;</s>', id="other-entities"),
    pytest.param('<!DOCTYPE s [<!ENTITY e "entity-text">]><s/>', id="same-declaration-never-referenced"),
    pytest.param('<!DOCTYPE s [<!ENTITY e "entity-text">]><s>&e;</s>', id="same-declaration"),
    pytest.param('<!DOCTYPE s [<!ENTITY e "other">]><s>&e;</s>', id="clashing"),
    pytest.param('<!DOCTYPE s [<!ENTITY n "other">]><s>&n;</s>', id="clashing-nested"),
    pytest.param('<!DOCTYPE s [<!ENTITY e SYSTEM "e.xml">]><s/>', id="clashing-external"),
]


@pytest.mark.parametrize("target_text", TARGETS)
@pytest.mark.parametrize("join", JOINS + [pytest.param(reference_moved, id="reference-itself")])
def test_references_joining_another_document_read_as_a_fresh_parse(join, target_text):
    source = arbo.fromstring(SOURCE, KEPT)
    target = arbo.fromstring(target_text, KEPT)
    if join is reference_moved and "ENTITY e " in target_text and "entity-text" not in target_text:
        pytest.skip("the moved reference itself stays a reference: it reads the target's declaration")
    join(source, target)
    tree = target.getroottree()
    resolved, kept = fresh(tree)
    assert (text(tree), reads(tree)) == (text(resolved), reads(kept))
    assert arbo.tostring(kept) == arbo.tostring(tree)
    del source  # the declarations the references read before go with their document
    assert (text(tree), reads(tree)) == (text(resolved), reads(kept))


@pytest.mark.parametrize("join", JOINS + [pytest.param(reference_moved, id="reference-itself")])
def test_a_reference_made_before_its_document_declared_the_entity_reads_the_declaration(join):
    source = arbo.fromstring(SOURCE, KEPT)
    target = arbo.fromstring("<s><w/></s>", KEPT)
    target[0].append(arbo.Entity("e"))  # (the target declares no entity e yet)
    join(source, target)
    tree = target.getroottree()
    resolved, kept = fresh(tree)
    assert (text(tree), reads(tree)) == (text(resolved), reads(kept))
    audit_live_documents()


@pytest.mark.parametrize("cut", [False, True], ids=["in-tree", "cut-out"])
def test_a_reference_no_document_declares_moves_as_it_is(cut):
    """Entity() of a name no document declares writes a reference that parses nowhere; moving it changes
    nothing of that (the fuzz harness once took such a move for one that left a declaration behind)."""
    source = arbo.fromstring("<r><c/></r>", KEPT)
    c = source[0]
    c.append(arbo.Entity("e"))
    if cut:
        source.remove(c)
    target = arbo.fromstring("<s/>", KEPT)
    target.append(c)
    assert arbo.tostring(target.getroottree()) == b"<s><c>&e;</c></s>"
    assert target.getroottree().docinfo.internalDTD is None


def test_a_reference_moved_keeps_reading_as_a_reference():
    source = arbo.fromstring(SOURCE, KEPT)
    target = arbo.fromstring("<s/>")
    target.append(source.find("a"))
    assert arbo.tostring(target.getroottree()) == (
        b'<!DOCTYPE s [\n<!ENTITY e "entity-text">\n<!ENTITY m "<x i=\'&e;\'>&n;</x>">\n<!ENTITY n "a&e;b">\n]>\n'
        b'<s><a x="1entity-text2">t&e;u&m;v</a></s>')
    assert [n.text for n in target.find("a")] == ["&e;", "&m;"]


def test_a_reference_clashing_in_the_target_gives_way_to_its_text():
    source = arbo.fromstring(SOURCE, KEPT)
    target = arbo.fromstring('<!DOCTYPE s [<!ENTITY n "other">]><s/>', KEPT)
    target.append(source.find("a"))
    assert arbo.tostring(target) == (b'<s><a x="1entity-text2">t&e;u<x i="entity-text">a&e;b</x>v</a></s>')


def _assign_to_rovevarir_child(target, node):
    from krux import rovevarir
    tree = rovevarir.fromstring(arbo.tostring(target.getroottree()), rovevarir.makeparser(resolve_entities=False))
    tree.t = node  # copied into the tree's document
    return tree


# Where a clashing declaration makes references give way to their text, the expansions a move or a copy may make
# are bounded as a parse's are: past the bound both refuse with the bound's message, not as if memory ran out.
@pytest.mark.parametrize("join", [
    pytest.param(lambda target, node: target.append(node), id="move"),
    pytest.param(_assign_to_rovevarir_child, id="copy"),
])
def test_expansions_past_the_bound_are_refused_by_name(join):
    source = arbo.fromstring('<!DOCTYPE r [<!ENTITY e1 "%s"><!ENTITY e2 "%s">]><r><s>&e2;</s></r>'
                             % ("<a/>" * 1100, "&e1;" * 1100), arbo.XMLParser(resolve_entities=False, huge_tree=True))
    target = arbo.fromstring('<!DOCTYPE q [<!ENTITY e1 "o1"><!ENTITY e2 "o2">]><q><t/></q>', KEPT)
    element = source[0]
    with pytest.raises(arbo.KruxError) as info:
        join(target, element)
    assert str(info.value) == "Maximum entity amplification factor exceeded"
    if join is _assign_to_rovevarir_child:  # a refused copy leaves its source as it was
        assert arbo.tostring(source) == b"<r><s>&e2;</s></r>"


XSLT_COPY = arbo.XSLT(arbo.XML(
    '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
    '<xsl:template match="/"><out><xsl:copy-of select="r/a"/></out></xsl:template></xsl:stylesheet>'))


@pytest.mark.parametrize("make", [
    pytest.param(lambda root: copy.deepcopy(root.getroottree()), id="deepcopy-tree"),
    pytest.param(lambda root: copy.deepcopy(root).getroottree(), id="deepcopy-root"),
    pytest.param(lambda root: copy.deepcopy(root.find("a")).getroottree(), id="deepcopy-element"),
    pytest.param(lambda root: arbo.ElementTree(root).__copy__(), id="copy-tree"),
    pytest.param(XSLT_COPY, id="xslt-copy-of"),
])
def test_copies_of_kept_references_read_as_a_fresh_parse(make):
    root = arbo.fromstring(SOURCE, KEPT)
    tree = make(root)
    resolved, kept = fresh(tree)
    assert (text(tree), reads(tree)) == (text(resolved), reads(kept))
    assert arbo.tostring(kept) == arbo.tostring(tree)
    del root
    assert (text(tree), reads(tree)) == (text(resolved), reads(kept))


@pytest.mark.parametrize("make", [
    pytest.param(lambda root: copy.deepcopy(root.find("a")), id="deepcopy-element"),
    pytest.param(lambda root: copy.deepcopy(root), id="deepcopy-root"),
])
def test_copies_of_kept_references_are_whole_or_raise_when_memory_runs_out(make):
    """A reference in an attribute value becomes the text it reads in a copy that leaves its declaration behind:
    whatever allocation fails, the copy reads as it does when nothing fails, or MemoryError (never a value that
    lost the reference's text)."""
    fm = build_only_module("_kruxtest")
    whole = arbo.tostring(make(arbo.fromstring(SOURCE, KEPT)))
    for at in range(400):
        root = arbo.fromstring(SOURCE, KEPT)
        made = []
        raised, failures = with_allocation_failing(fm, at, lambda: made.append(make(root)))
        assert raised or arbo.tostring(made[0]) == whole, at
        if not failures:
            return
    pytest.fail("more than 400 allocations")


CLEARED = b'<!DOCTYPE r [<!ENTITY e "entity-text">]><r><a x="1&e;2">t&e;u</a></r>'


@pytest.mark.parametrize("method, options", [
    pytest.param("c14n", {}, id="c14n"),
    pytest.param("c14n", {"exclusive": True}, id="exclusive-c14n"),
    pytest.param("c14n", {"with_comments": False}, id="c14n-without-comments"),
    pytest.param("c14n2", {}, id="c14n2"),
])
def test_canonical_output_of_a_subtree_cut_out_before_clear(method, options):
    root = arbo.fromstring(CLEARED, KEPT)
    a = root[0]
    root.remove(a)
    root.getroottree().docinfo.clear()
    expected = arbo.tostring(arbo.fromstring(CLEARED)[0], method=method, **options)
    assert a.get("x") == "1entity-text2"
    assert arbo.tostring(a, method=method, **options) == expected


class StartTarget:
    def __init__(self):
        self.seen = []

    def start(self, tag, attrib, *nsmap):
        self.seen.append(dict(attrib))

    def close(self):
        return self.seen


def with_target(text):
    return arbo.fromstring(text, arbo.XMLParser(resolve_entities=False, target=StartTarget()))[0]


def with_tree_builder(text):
    root = arbo.fromstring(text, arbo.XMLParser(resolve_entities=False, target=arbo.TreeBuilder()))
    return dict(root.attrib)


@pytest.mark.parametrize("entry", [with_target, with_tree_builder], ids=["target", "tree-builder"])
@pytest.mark.parametrize("text", [
    pytest.param('<r a="&amp;&lt;"/>', id="predefined"),
    pytest.param('<r a="&#38;amp;&#60;"/>', id="character-references"),
    pytest.param('<!DOCTYPE r [<!ENTITY e "entity-text">]><r a="1&e;2" b="&amp;e;"/>', id="declared"),
    pytest.param('<!DOCTYPE r [<!ENTITY e "x&#38;#38;y"><!ENTITY n "a&e;b">]><r a="&n;&amp;"/>', id="nested"),
    pytest.param('<!DOCTYPE r [<!ENTITY e "v">]><r xmlns:p="urn:p" p:a="&e;&amp;"/>', id="qualified"),
])
def test_parser_targets_get_attribute_values_as_the_tree_reads_them(entry, text):
    expected = dict(arbo.fromstring(text, KEPT).attrib)
    assert entry(text) == expected


@pytest.mark.parametrize("back", [
    pytest.param(arbo._Element.append, id="moved-back"),
    pytest.param(lambda root, cut: root.append(copy.deepcopy(cut)), id="copied-back"),
])
@pytest.mark.parametrize("path", ["a", "b"])
def test_subtree_cut_out_before_clear_joins_the_tree_again(back, path):
    # its references, nested ones in content and in attribute values included, read declarations the document
    # no longer has: they give way to their text, as the tree's did
    root = arbo.fromstring(SOURCE.replace("</r>", "<b y='&n;'>&m;&n;</b></r>"), KEPT)
    cut = root.find(path)
    root.remove(cut)
    root.getroottree().docinfo.clear()
    back(root, cut)
    audit_live_documents()
    tree = root.getroottree()
    resolved, kept = fresh(tree)
    assert (text(tree), reads(tree)) == (text(resolved), reads(kept))
    assert arbo.tostring(kept) == arbo.tostring(tree)


FIRST = '<!DOCTYPE r [<!ENTITY w "w-text">]><r><a>&w;</a></r>'


def waiting_appended(target):
    target[0].append(arbo.Entity("e"))


def waiting_renamed(target):
    entity = arbo.Entity("w")
    target[0].append(entity)  # (reads the declaration of w copied in)
    entity.name = "e"


def waiting_copied(target):
    holder = arbo.Element("h")
    holder.append(arbo.Entity("e"))
    target[0].append(copy.deepcopy(holder))


def waiting_copied_within(target):
    waiting_appended(target)
    target.append(copy.deepcopy(target[0]))


def waiting_moved_back(target):
    waiting_appended(target)
    held = arbo.Element("held")
    held.append(target[0][-1])  # out to another document, and back
    target.append(held[0])


def waiting_cut_out_and_back(target):
    waiting_appended(target)
    held = target[0]
    target.remove(held)  # (still of the target's document, out of its tree)
    target.append(copy.deepcopy(arbo.fromstring('<!DOCTYPE r [<!ENTITY y "y">]><r><a>&y;</a></r>', KEPT)[0]))
    target.append(held)


@pytest.mark.parametrize("waiting", [waiting_appended, waiting_renamed, waiting_copied, waiting_copied_within,
                                     waiting_moved_back, waiting_cut_out_and_back])
@pytest.mark.parametrize("join", JOINS)
def test_a_reference_waiting_since_an_earlier_declaration_came_in_reads_a_later_one(waiting, join):
    # the first join copies a declaration in, which finds the tree without waiting references: what comes in
    # waiting afterwards must still be found when the declaration of its name is copied in
    target = arbo.fromstring("<s><w/></s>", KEPT)
    target.append(copy.deepcopy(arbo.fromstring(FIRST, KEPT)[0]))
    waiting(target)
    join(arbo.fromstring(SOURCE, KEPT), target)
    tree = target.getroottree()
    resolved, kept = fresh(tree)
    assert (text(tree), reads(tree)) == (text(resolved), reads(kept))
    assert "entity-text" in [e.text for e in target.iter(arbo.Entity)] or text(tree).count("entity-text") >= 2
    audit_live_documents()


CUT_SOURCE = ('<!DOCTYPE r [<!ENTITY e "entity-text"><!ENTITY n "a&e;b"><!ENTITY m "<x i=\'&e;\'>&n;</x>">]>'
              '<r><p y="1&n;2">t&e;u&m;v<s b="&e;">&n;</s></p><q/></r>')
DECLARING = '<!DOCTYPE r [<!ENTITY e "entity-text">]><r><a>&e;</a></r>'


def cut_before_clear():
    root = arbo.fromstring(CUT_SOURCE, KEPT)
    p = root[0]
    root.remove(p)
    root.getroottree().docinfo.clear()
    return root, p


def cut_after_clear():
    root = arbo.fromstring(CUT_SOURCE, KEPT)
    root.getroottree().docinfo.clear()
    p = root[0]
    root.remove(p)
    return root, p


def cut_before_declared():
    # the reference points at nothing when it is cut out; the declaration of its name comes in afterwards
    root = arbo.fromstring("<r><p>t<s/></p></r>", KEPT)
    p = root[0]
    p[0].append(arbo.Entity("e"))
    root.remove(p)
    root.append(copy.deepcopy(arbo.fromstring(DECLARING, KEPT)[0]))
    return root, p


def declared_first():
    root = arbo.fromstring(DECLARING.replace("<a>&e;</a>", "<p>t<s>&e;</s></p>"), KEPT)
    return root, root[0]


# A subtree cut out of its document's tree reads as the tree does through every change of the document's
# declarations: after docinfo.clear() as one cut out after it (the references give way to their text), and after a
# declaration of a name it refers to came in as one whose reference was made afterwards. Every reader agrees,
# whether it follows the reference to its declaration or looks the name up in the document.
@pytest.mark.parametrize("read", [
    pytest.param(lambda p: p.xpath("string()"), id="xpath-string"),
    pytest.param(lambda p: p.xpath("string(s)"), id="xpath-string-of-child"),
    pytest.param(lambda p: list(p.itertext()), id="itertext"),
    pytest.param(lambda p: arbo.tostring(p, method="text"), id="text-output"),
    pytest.param(lambda p: [(e.tag, sorted(e.items())) for e in p.iter() if isinstance(e.tag, str)], id="attributes"),
    pytest.param(lambda p: arbo.tostring(p, method="c14n"), id="c14n"),
    pytest.param(arbo.tostring, id="written"),
])
@pytest.mark.parametrize("made, expected", [
    pytest.param(cut_before_clear, cut_after_clear, id="cleared"),
    pytest.param(cut_before_declared, declared_first, id="declared-later"),
])
def test_readers_of_a_subtree_cut_out_agree_after_its_document_declarations_change(made, expected, read):
    root, p = made()
    audit_live_documents()
    other_root, other_p = expected()
    assert read(p) == read(other_p)
    root.append(p)  # back in the tree, it reads the same
    assert read(root[-1]) == read(other_p)
    audit_live_documents()
