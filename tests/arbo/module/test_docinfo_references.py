"""Entity references a tree keeps (resolve_entities=False) and the declarations they read through: what
DocInfo.clear() and other changes of a document's DTDs leave them reading, and that no declaration a reference
still reads through is freed."""
import gc
import io

import pytest

from krux import arbo

from conftest import audit_live_documents, reuse_freed_memory

KEPT = arbo.XMLParser(resolve_entities=False)
TEXT = '<!DOCTYPE r [<!ENTITY e "entity-text">]><r a="x&e;y">t&e;</r>'
TEXT_TWO = b'<!DOCTYPE r [<!ENTITY e "v"><!ENTITY f "w">]><r><s/>&e;</r>'
NESTED = ('<!DOCTYPE r [<!ENTITY e "entity-text"><!ENTITY n "a&e;b"><!ENTITY m "<x i=\'&e;\'>&n;</x>">]>'
          '<r a="x&n;y">t&m;<s b="&e;">&e;</s>&e;</r>')


def deleted(root):
    del root.attrib["a"]
    return arbo.tostring(root)


READS = [
    pytest.param(lambda root: root.get("a"), id="get"),
    pytest.param(deleted, id="delete"),
    pytest.param(lambda root: root.text, id="text"),
    pytest.param(lambda root: root.xpath("//text() | //@*"), id="text-nodes"),
    pytest.param(lambda root: [(e.tag, sorted(e.items())) for e in root.iter()], id="elements"),
    pytest.param(arbo.tostring, id="written"),
]


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("source", [TEXT, NESTED], ids=["text", "nested-and-markup"])
def test_clear_leaves_references_reading_as_a_parse_of_what_is_written(source, read):
    root = arbo.fromstring(source, KEPT)
    root.getroottree().docinfo.clear()
    junk = reuse_freed_memory()  # the declarations are gone from the document
    # no DOCTYPE is written any more, so nothing the document holds may read through one
    expected = read(arbo.fromstring(arbo.tostring(root)))
    assert read(root) == expected
    del junk


def test_clear_writes_the_text_of_the_references():
    root = arbo.fromstring(NESTED, KEPT)
    root.getroottree().docinfo.clear()
    assert arbo.tostring(root.getroottree()) == (
        b'<r a="xaentity-textby">t<x i="entity-text">aentity-textb</x><s b="entity-text">entity-text</s>'
        b'entity-text</r>')
    assert root.getroottree().docinfo.doctype == ""


def test_references_cut_out_of_the_tree_give_way_to_their_text_as_the_tree_does():
    root = arbo.fromstring(NESTED, KEPT)
    held = root[0]  # the reference to m, held by its proxy
    cut = root.find("s")
    root.remove(cut)
    root.getroottree().docinfo.clear()
    junk = reuse_freed_memory()
    # the reference alone stays (its proxy's holder goes on using it), reading the document's declaration: none
    assert held.getparent() is None and arbo.tostring(held) == b"&m;"
    assert (cut.get("b"), arbo.tostring(cut), cut.xpath("string()")) == (
        "entity-text", b'<s b="entity-text">entity-text</s>', "entity-text")
    audit_live_documents()
    # back in the tree, it reads as the tree, and the output parses back to what it reads
    root.append(cut)
    written = arbo.tostring(root)
    assert written == (b'<r a="xaentity-textby">t<x i="entity-text">aentity-textb</x>entity-text'
                       b'<s b="entity-text">entity-text</s></r>')
    assert arbo.tostring(arbo.fromstring(written)) == written
    del junk


def test_clear_after_validation_with_another_dtd():
    root = arbo.fromstring(TEXT, KEPT)
    dtd = arbo.DTD(io.StringIO('<!ELEMENT r (#PCDATA)><!ATTLIST r a CDATA #IMPLIED><!ENTITY e "other">'))
    assert dtd.validate(root)
    assert root.get("a") == "xentity-texty"
    root.getroottree().docinfo.clear()
    junk = reuse_freed_memory()
    assert (root.get("a"), arbo.tostring(root)) == ("xentity-texty", b'<r a="xentity-texty">tentity-text</r>')
    del junk



@pytest.mark.parametrize("exclusive", [False, True], ids=["inclusive", "exclusive"])
def test_canonical_output_of_a_reference_alone_leaves_its_declaration_in_the_dtd(exclusive):
    # the wrapper document that presents a node to the canonicaliser borrows an element's children only: a
    # reference's child is its declaration, which must stay the DTD's
    root = arbo.fromstring(TEXT_TWO, KEPT)
    with pytest.raises(arbo.C14NError) as info:
        arbo.tostring(root[1], method="c14n", exclusive=exclusive)
    assert str(info.value) == ("C14N failed: the entity reference &e; cannot be canonicalised on its own, since "
                               "canonical XML writes what an entity stands for instead of a reference to it: "
                               "canonicalise the element that holds it")
    audit_live_documents()
    assert arbo.tostring(root.getroottree()) == arbo.tostring(arbo.parse(io.BytesIO(TEXT_TWO), KEPT))
