"""What serialising, moving, attribute mappings, extension functions, C14N 2.0, xmlfile, the builder and saxify
answer on namespace layouts (prefixes shadowed, the default namespace undeclared, the XML namespace, attributes
in namespaces, prefixes bound again at depth, many declarations in scope): checked against a fresh parse of the
same text and the standard library's reading of it."""

import copy
import os
import sys
import xml.etree.ElementTree as ET

import pytest

import krux.arbo as K
from krux import sax

sys.path.insert(0, os.path.dirname(__file__))
import namespace_layouts as layouts  # noqa: E402  (the probe table, also run as a script)

LAYOUT_IDS = list(layouts.LAYOUTS)


def shape(element, text=True):
    """Clark tags, attributes and (with text) texts of a subtree, as the standard library reads them too."""
    return [(e.tag, sorted(e.attrib.items())) + ((e.text, e.tail) if text else ())
            for e in element.iter() if isinstance(e.tag, str)]


def standard(text):
    return ET.fromstring(text)


def standard_elements(text):
    return list(standard(text).iter())


@pytest.mark.parametrize("layout", LAYOUT_IDS)
def test_subelement_serialised_reads_back_the_same(layout):
    text = layouts.LAYOUTS[layout]
    written = layouts.op_tostring(text)
    for element, data, original in zip(layouts.elements(K.fromstring(text)), written, standard_elements(text)):
        original.tail = None
        assert shape(ET.fromstring(data)) == shape(original)
        # every prefix in scope is declared once on the written element
        assert K.fromstring(data).nsmap == element.nsmap


@pytest.mark.parametrize("layout", LAYOUT_IDS)
def test_moved_subtree_keeps_names(layout):
    text = layouts.LAYOUTS[layout]
    originals = standard_elements(text)
    for i in range(1, len(originals)):
        element = layouts.elements(K.fromstring(text))[i]
        target = K.fromstring('<t xmlns="urn:t" xmlns:p="urn:other"><u/></t>')
        target[0].append(element)  # (with its tail)
        assert shape(target[0][0]) == shape(originals[i])
        assert shape(ET.fromstring(K.tostring(target))[0][0]) == shape(originals[i])


@pytest.mark.parametrize("layout", LAYOUT_IDS)
def test_removed_subtree_keeps_names_there_and_in_its_next_place(layout):
    """remove() declares on the element what its subtree uses from above (prefixes hidden by the subtree's own
    declarations, the default, more than a few of them); appended elsewhere then, it reads the same again."""
    text = layouts.LAYOUTS[layout]
    originals = standard_elements(text)
    for i in range(1, len(originals)):
        element = layouts.elements(K.fromstring(text))[i]
        element.getparent().remove(element)
        assert shape(element, text=False) == shape(originals[i], text=False)
        assert shape(ET.fromstring(K.tostring(element, with_tail=False)), text=False) == shape(originals[i], text=False)
        target = K.fromstring('<t xmlns="urn:t" xmlns:p="urn:other"><u/></t>')
        target[0].append(element)
        assert shape(target[0][0], text=False) == shape(originals[i], text=False)
        assert shape(ET.fromstring(K.tostring(target))[0][0], text=False) == shape(originals[i], text=False)


@pytest.mark.parametrize("layout", LAYOUT_IDS)
def test_attribute_mappings_match_the_standard_library(layout):
    text = layouts.LAYOUTS[layout]
    for element, original in zip(layouts.elements(K.fromstring(text)), standard_elements(text)):
        expected = list(original.attrib.items())
        assert element.attrib.items() == expected
        assert element.items() == expected
        assert element.attrib.values() == [v for _, v in expected]
        assert element.values() == [v for _, v in expected]
        assert element.attrib.keys() == [k for k, _ in expected]
        assert dict(element.attrib) == dict(expected)


@pytest.mark.parametrize("layout", LAYOUT_IDS)
def test_extension_function_nodes_once_each(layout):
    text = layouts.LAYOUTS[layout]
    tags = [e.tag for e in layouts.elements(K.fromstring(text))]
    # each node once, in document order; the texts after the nodes
    assert layouts.op_xpath_extension(text) == tags + ["s1", "s2"]


# the standard library writes p:x there as x, its namespace lost
ET_LOSES_NAMESPACES = {"default-and-prefix-same-uri"}


@pytest.mark.parametrize("layout", [i for i in LAYOUT_IDS if i not in ET_LOSES_NAMESPACES])
@pytest.mark.parametrize("options", [{}, {"with_comments": True, "strip_text": True}], ids=["plain", "stripped"])
def test_canonicalize_matches_the_standard_library(layout, options):
    text = layouts.LAYOUTS[layout]
    assert K.canonicalize(text, **options) == ET.canonicalize(text, **options)


@pytest.mark.parametrize("layout", LAYOUT_IDS)
@pytest.mark.parametrize("rewrite", [False, True], ids=["prefixes-kept", "prefixes-rewritten"])
def test_canonicalize_keeps_names(layout, rewrite):
    # (the standard library's rewritten form binds a prefix to no namespace where elements have none)
    text = layouts.LAYOUTS[layout]
    assert shape(ET.fromstring(K.canonicalize(text, rewrite_prefixes=rewrite))) == shape(standard(text))


CANONICAL_OPTIONS = {
    "plain": {},
    "rewritten": {"rewrite_prefixes": True},
    "qname-aware": {"qname_aware_tags": {"a", "b", "c", "{urn:1}a"}, "qname_aware_attrs": {"type", "{urn:1}a"}},
    "qname-aware-rewritten": {"qname_aware_attrs": {"type"}, "rewrite_prefixes": True},
    "excluding": {"exclude_attrs": {"type", "{urn:1}a"}, "exclude_tags": {"c", "{urn:3}c"}},
}


@pytest.mark.parametrize("layout", LAYOUT_IDS)
@pytest.mark.parametrize("options", list(CANONICAL_OPTIONS.values()), ids=list(CANONICAL_OPTIONS))
def test_canonicalize_agrees_with_a_subclass_that_walks_the_stacks(layout, options):
    # the class resolves names through its own tables; a subclass walks the scope lists through _iter_namespaces
    text = layouts.LAYOUTS[layout]
    pieces = []
    K.fromstring(text, K.XMLParser(target=layouts.Walking(pieces.append, **options)))
    assert K.canonicalize(text, **options) == "".join(pieces)
    assert K.canonicalize(K.fromstring(text), **options) == "".join(pieces)


@pytest.mark.parametrize("layout", LAYOUT_IDS)
def test_xmlfile_writes_the_same_tree(layout):
    text = layouts.LAYOUTS[layout]
    (data,) = layouts.op_xmlfile(text)
    assert shape(ET.fromstring(data)) == shape(standard(text))


@pytest.mark.parametrize("layout", LAYOUT_IDS)
def test_xmlfile_with_generated_prefixes_writes_the_same_tree(layout):
    text = layouts.LAYOUTS[layout]
    (data,) = layouts.op_xmlfile_generated(text)
    assert shape(ET.fromstring(data), text=False) == shape(standard(text), text=False)


def test_builder_joins_strings():
    from krux.builder import E
    b = E.b()
    assert K.tostring(E.r(*["t"] * 5)) == b"<r>ttttt</r>"
    assert K.tostring(E.r(*(["t", b] * 3))) == b"<r>t<b/>tt</r>"
    assert K.tostring(E.r("a", E.b("x", "y"), "c", "d", {"k": "v"}, E.b(), "e", "f")) == \
        b'<r k="v">a<b>xy</b>cd<b/>ef</r>'


@pytest.mark.parametrize("layout", LAYOUT_IDS)
def test_builder_on_layouts(layout):
    text = layouts.LAYOUTS[layout]
    made = ET.fromstring(layouts.op_builder(text)[3])
    first, second = standard(text), standard(text)
    first.tail, second.tail = "after", "end"
    assert shape(made) == [("{urn:b}r", [], None, None)] + shape(first) + shape(second)


@pytest.mark.parametrize("layout", LAYOUT_IDS)
def test_saxify_rebuilds_the_same_tree(layout):
    text = layouts.LAYOUTS[layout]
    for element, original in zip(layouts.elements(K.fromstring(text)), standard_elements(text)):
        handler = sax.ElementTreeContentHandler()
        sax.saxify(element, handler)  # (the tail too)
        assert shape(handler.arbo.getroot()) == shape(original)
        rebuilt = handler.arbo.getroot()
        # the prefixes the events declare are those bound in scope where the walk began
        assert rebuilt.nsmap == {p: u for p, u in element.nsmap.items() if u}


@pytest.mark.parametrize("layout", LAYOUT_IDS)
def test_deepcopy_keeps_names_and_scope(layout):
    text = layouts.LAYOUTS[layout]
    for element, original in zip(layouts.elements(K.fromstring(text)), standard_elements(text)):
        made = copy.deepcopy(element)
        assert shape(made) == shape(original)  # (the tail too)
        original.tail = None
        assert shape(ET.fromstring(K.tostring(made, with_tail=False))) == shape(original)
        # each copied element keeps its prefix, bound as it was
        assert [(e.prefix, e.nsmap.get(e.prefix) or None) for e in layouts.elements(made)] == \
            [(e.prefix, e.nsmap.get(e.prefix) or None) for e in layouts.elements(element)]


@pytest.mark.parametrize("layout", LAYOUT_IDS)
@pytest.mark.parametrize("keep", [None, ["w1", "w4"]], ids=["all", "keeping"])
def test_cleanup_namespaces_takes_out_the_unused_declarations_only(layout, keep):
    text = layouts.LAYOUTS[layout]
    count = len(layouts.elements(K.fromstring(text)))
    for i in range(count):
        root = K.fromstring(text)
        element = layouts.elements(root)[i]
        before = [(e, layouts.own_declarations(e)) for e in layouts.elements(element)]
        K.cleanup_namespaces(element, keep_ns_prefixes=keep)
        assert shape(ET.fromstring(K.tostring(root))) == shape(standard(text))
        for e, declared in before:
            left = layouts.own_declarations(e)
            for prefix, uri in declared.items():
                subtree = layouts.elements(e)
                named = any(d.prefix == prefix and d.tag.startswith("{%s}" % uri) for d in subtree)
                in_attributes = any(n.startswith("{%s}" % uri) for d in subtree for n in d.attrib)
                if prefix and (named or (keep and prefix in keep)):
                    assert left.get(prefix) == uri, (i, e.tag, prefix)
                elif prefix and not in_attributes:
                    assert prefix not in left, (i, e.tag, prefix)
