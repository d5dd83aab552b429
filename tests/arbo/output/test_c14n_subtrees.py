"""Canonical XML (1.0 and 2.0) of subelements whose namespaces are declared above them, and of trees that
keep entity references (parsed with resolve_entities=False): references give way to their replacement."""
import io

import pytest

from krux import arbo


def write_to_bytes(tree, **options):
    out = io.BytesIO()
    tree.write(out, **options)
    return out.getvalue()


def write_c14n_to_file(tree, path):
    tree.write_c14n(str(path))
    return path.read_bytes()


# each takes an element and a scratch path, and gives the canonical form as bytes
C14N = {
    "tostring-c14n": lambda el, path: arbo.tostring(el, method="c14n"),
    "tostring-exclusive": lambda el, path: arbo.tostring(el, method="c14n", exclusive=True),
    "tostring-no-comments": lambda el, path: arbo.tostring(el, method="c14n", with_comments=False),
    "write_c14n-file-like": lambda el, path: write_to_bytes(arbo.ElementTree(el), method="c14n"),
    "write_c14n-file-name": lambda el, path: write_c14n_to_file(arbo.ElementTree(el), path / "out.xml"),
}
C14N2 = {
    "tostring-c14n2": lambda el, path: arbo.tostring(el, method="c14n2"),
    "canonicalize-element": lambda el, path: arbo.canonicalize(el).encode(),
    "canonicalize-tree": lambda el, path: arbo.canonicalize(arbo.ElementTree(el)).encode(),
    "write-c14n2": lambda el, path: write_to_bytes(arbo.ElementTree(el), method="c14n2"),
}
ALL = {**C14N, **C14N2}

NAMESPACED = ('<r xmlns:p="urn:p" xmlns:q="urn:q" xmlns:u="urn:unused" xmlns="urn:d">'
              '<p:a q:x="1"><b/><p:c/></p:a>tail</r>')


@pytest.mark.parametrize("serialise", C14N2.values(), ids=C14N2.keys())
def test_c14n2_of_a_subelement_declares_what_it_uses_from_above(serialise, tmp_path):
    element = arbo.fromstring(NAMESPACED)[0]
    assert serialise(element, tmp_path) == (
        b'<p:a xmlns:p="urn:p" xmlns:q="urn:q" q:x="1"><b xmlns="urn:d"></b><p:c></p:c></p:a>')


def test_c14n2_of_a_subelement_equals_that_of_its_serialised_form():
    element = arbo.fromstring(NAMESPACED)[0]
    assert arbo.canonicalize(element) == arbo.canonicalize(arbo.tostring(element, method="c14n").decode())


ENTITIES = ('<!DOCTYPE r [<!ENTITY e "v&amp;<x a=\'&amp;1\'/>"><!ENTITY n "[&e;]"><!ENTITY one "1">'
            '<!ENTITY empty "">]><r k="&one;2"><s>&n;&empty;</s>&e;t<!--c--><u k="&one;">&one;</u></r>')


@pytest.mark.parametrize("where", ["root", "subelement"])
@pytest.mark.parametrize("serialise", ALL.values(), ids=ALL.keys())
def test_entity_references_give_way_to_their_replacement(serialise, where, tmp_path):
    kept = arbo.fromstring(ENTITIES, arbo.XMLParser(resolve_entities=False))
    resolved = arbo.fromstring(ENTITIES)
    if where == "subelement":
        kept, resolved = kept[0], resolved[0]
    before = arbo.tostring(kept)
    assert b"&n;" in before
    assert serialise(kept, tmp_path) == serialise(resolved, tmp_path)
    assert arbo.tostring(kept) == before  # the tree keeps its references


def test_entity_without_a_parsed_replacement_is_parsed_from_its_text():
    root = arbo.fromstring('<!DOCTYPE r [<!ENTITY e "v"><!ENTITY m "a<b>&e;</b>">]><r/>',
                           arbo.XMLParser(resolve_entities=False))
    root.append(arbo.Entity("m"))
    root.append(arbo.Entity("amp"))
    assert arbo.tostring(root, method="c14n") == b"<r>a<b>v</b>&amp;</r>"
    assert arbo.canonicalize(root) == "<r>a<b>v</b>&amp;</r>"


@pytest.mark.parametrize("name, message", [
    pytest.param("u", "Entity 'u' not defined", id="undeclared"),
    pytest.param("x", "Replacement text of entity 'x' unknown", id="external-not-loaded"),
])
@pytest.mark.parametrize("serialise", ALL.values(), ids=ALL.keys())
def test_entity_without_replacement_is_a_c14n_error(serialise, name, message, tmp_path):
    root = arbo.fromstring('<!DOCTYPE r [<!ENTITY x SYSTEM "x.xml">]><r><s/></r>',
                           arbo.XMLParser(resolve_entities=False))
    root[0].append(arbo.Entity(name))
    with pytest.raises(arbo.C14NError) as info:
        serialise(root, tmp_path)
    assert str(info.value) == message
    assert arbo.tostring(root) == b"<r><s>&%s;</s></r>" % name.encode()


@pytest.mark.parametrize("name, character", [
    pytest.param("#65", "A", id="decimal"),
    pytest.param("#x41", "A", id="hexadecimal"),
    pytest.param("#60", "&lt;", id="markup-character"),
    pytest.param("#x1F600", "\U0001F600", id="outside-the-basic-plane"),
    pytest.param("#13", "&#xD;", id="carriage-return"),
])
@pytest.mark.parametrize("serialise", ALL.values(), ids=ALL.keys())
def test_character_reference_gives_way_to_its_character(serialise, name, character, tmp_path):
    root = arbo.Element("r")
    root.text = "a"
    root.append(arbo.Entity(name))
    root[0].tail = "b"
    assert serialise(root, tmp_path) == f"<r>a{character}b</r>".encode()
    assert arbo.tostring(root) == f"<r>a&{name};b</r>".encode()  # the tree keeps its reference


@pytest.mark.parametrize("name", ["#0", "#xD800", "#xFFFE", "#x110000", "#99999999999999999999"])
@pytest.mark.parametrize("serialise", ALL.values(), ids=ALL.keys())
def test_character_reference_to_no_legal_character_is_a_c14n_error(serialise, name, tmp_path):
    root = arbo.Element("r")
    root.append(arbo.Entity(name))
    with pytest.raises(arbo.C14NError) as info:
        serialise(root, tmp_path)
    assert str(info.value) == f"Character reference '{name}' is not a legal XML character"


@pytest.mark.parametrize("name", ["#65x", "#x", "#xG1", "#-" * 12, "#" + "-" * 12])
@pytest.mark.parametrize("serialise", ALL.values(), ids=ALL.keys())
def test_renamed_entity_that_is_no_character_reference_is_a_c14n_error(serialise, name, tmp_path):
    root = arbo.Element("r")
    root.append(arbo.Entity("#65"))
    root[0].name = name  # the name setter takes what Entity() refuses
    with pytest.raises(arbo.C14NError) as info:
        serialise(root, tmp_path)
    assert str(info.value) == f"Character reference '{name}' is not a legal XML character"


# What the parse accepted, canonical output accepts: the entity's text is in the DTD, not in the tree, and one
# reference to 2 MB of it is far within the bound the parse holds references to.
@pytest.mark.parametrize("where", ["root", "subelement"])
@pytest.mark.parametrize("serialise", ALL.values(), ids=ALL.keys())
def test_reference_to_a_large_entity_gives_way_to_its_replacement(serialise, where, tmp_path):
    text = "x" * 2000000
    document = '<!DOCTYPE r [<!ENTITY a "%s">]><r><s>&a;&a;</s></r>' % text
    kept = arbo.fromstring(document, arbo.XMLParser(resolve_entities=False))
    element, expected = (kept, "<r><s>%s</s></r>" % (text * 2)) if where == "root" else \
        (kept[0], "<s>%s</s>" % (text * 2))
    assert serialise(element, tmp_path) == expected.encode()
    assert arbo.canonicalize(document) == "<r><s>%s</s></r>" % (text * 2)


# References added to the tree afterwards expand under the same bound: 100 of them are 200 MB
@pytest.mark.parametrize("serialise", ALL.values(), ids=ALL.keys())
def test_references_past_the_bound_are_refused(serialise, tmp_path):
    kept = arbo.fromstring('<!DOCTYPE r [<!ENTITY a "%s">]><r>&a;</r>' % ("x" * 2000000),
                           arbo.XMLParser(resolve_entities=False))
    for _ in range(100):
        kept.append(arbo.Entity("a"))
    with pytest.raises(arbo.C14NError) as info:
        serialise(kept, tmp_path)
    assert str(info.value) == "Maximum entity amplification factor exceeded"
