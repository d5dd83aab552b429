import gc

import pytest

import krux.arbo as arbo

DEEP = 100_000


def xml(text):
    return arbo.XML(text)


def unresolved(text):
    return arbo.XML(text, arbo.XMLParser(resolve_entities=False))


def out(node):
    return arbo.tostring(node).decode()


def deep_chain(tags, attrib=""):
    # parsed rather than built: the chain is DEEP elements long, each with text "t"
    opening = "".join(f"<{tags[i % len(tags)]}{attrib}>t" for i in range(DEEP))
    closing = "".join(f"</{tags[i % len(tags)]}>" for i in reversed(range(DEEP)))
    return arbo.XML(f"<r>{opening}{closing}</r>", arbo.XMLParser(huge_tree=True))


# ---- strip_attributes ----------------------------------------------------------------------------------

ATTR_DOC = (
    '<r xmlns:x="urn:x" xmlns:y="urn:y" a="1" x:a="2">'
    '<c a="3" y:a="4" b="5" x:b="6"/></r>'
)


@pytest.mark.parametrize("names, expected", [
    pytest.param(("a",), '<r xmlns:x="urn:x" xmlns:y="urn:y" x:a="2"><c y:a="4" b="5" x:b="6"/></r>', id="plain"),
    pytest.param(("{}a",), '<r xmlns:x="urn:x" xmlns:y="urn:y" x:a="2"><c y:a="4" b="5" x:b="6"/></r>',
                 id="empty-braces"),
    pytest.param(("{urn:x}a",), '<r xmlns:x="urn:x" xmlns:y="urn:y" a="1"><c a="3" y:a="4" b="5" x:b="6"/></r>',
                 id="namespaced"),
    pytest.param(("{*}a",), '<r xmlns:x="urn:x" xmlns:y="urn:y"><c b="5" x:b="6"/></r>', id="any-namespace"),
    pytest.param(("{urn:x}*",), '<r xmlns:x="urn:x" xmlns:y="urn:y" a="1"><c a="3" y:a="4" b="5"/></r>',
                 id="namespace-wildcard"),
    pytest.param(("*",), ATTR_DOC, id="star-selects-elements-only"),
    pytest.param((), ATTR_DOC, id="no-names"),
    pytest.param(("nothere",), ATTR_DOC, id="unknown-name"),
    pytest.param((["a", b"b"],), '<r xmlns:x="urn:x" xmlns:y="urn:y" x:a="2"><c y:a="4" x:b="6"/></r>',
                 id="list-and-bytes"),
    pytest.param((arbo.QName("urn:y", "a"), "a", "a"),
                 '<r xmlns:x="urn:x" xmlns:y="urn:y" x:a="2"><c b="5" x:b="6"/></r>', id="qname-and-duplicates"),
])
def test_strip_attributes(names, expected):
    root = xml(ATTR_DOC)
    assert arbo.strip_attributes(root, *names) is None
    assert out(root) == expected


def test_strip_attributes_on_subtree_and_tree():
    root = xml('<r a="1"><c a="2"><d a="3"/></c></r>')
    arbo.strip_attributes(root[0], "a")
    assert out(root) == '<r a="1"><c><d/></c></r>'
    arbo.strip_attributes(arbo.ElementTree(root), "a")
    assert out(root) == "<r><c><d/></c></r>"


def test_strip_attributes_keeps_held_attribute_views_usable():
    root = xml('<r a="1" b="2"/>')
    attrib = root.attrib
    arbo.strip_attributes(root, "a")
    assert dict(attrib) == {"b": "2"}


# ---- strip_elements ------------------------------------------------------------------------------------

ELEM_DOC = '<r>a<b>b<c>c</c>ct</b>bt<c>c2</c>ct2<!--x-->xt<?p q?>pt<d><b/>dbt</d></r>'


@pytest.mark.parametrize("names, kw, expected", [
    pytest.param(("b",), {}, "<r>a<c>c2</c>ct2<!--x-->xt<?p q?>pt<d/></r>", id="with-tail"),
    pytest.param(("b",), {"with_tail": False}, "<r>abt<c>c2</c>ct2<!--x-->xt<?p q?>pt<d>dbt</d></r>",
                 id="without-tail"),
    pytest.param(("c",), {}, "<r>a<b>b</b>bt<!--x-->xt<?p q?>pt<d><b/>dbt</d></r>", id="nested-too"),
    pytest.param((arbo.Comment,), {}, "<r>a<b>b<c>c</c>ct</b>bt<c>c2</c>ct2<?p q?>pt<d><b/>dbt</d></r>",
                 id="comments"),
    pytest.param((arbo.Comment,), {"with_tail": False},
                 "<r>a<b>b<c>c</c>ct</b>bt<c>c2</c>ct2xt<?p q?>pt<d><b/>dbt</d></r>", id="comments-keep-tail"),
    pytest.param((arbo.ProcessingInstruction,), {}, "<r>a<b>b<c>c</c>ct</b>bt<c>c2</c>ct2<!--x-->xt<d><b/>dbt</d></r>",
                 id="pis"),
    pytest.param((arbo.Element,), {}, "<r>a<!--x-->xt<?p q?>pt</r>", id="every-element"),
    pytest.param(("*",), {"with_tail": False}, "<r>abtct2<!--x-->xt<?p q?>pt</r>", id="star-no-tail"),
    pytest.param(("zzz",), {}, ELEM_DOC, id="unknown"),
    pytest.param((), {}, ELEM_DOC, id="no-names"),
    pytest.param((("b", "c"),), {"with_tail": 0}, "<r>abtct2<!--x-->xt<?p q?>pt<d>dbt</d></r>", id="tuple"),
])
def test_strip_elements(names, kw, expected):
    root = xml(ELEM_DOC)
    assert arbo.strip_elements(root, *names, **kw) is None
    assert out(root) == expected


def test_strip_elements_namespaces():
    root = xml('<r xmlns:x="urn:x"><x:a/><a/><x:b/><b/></r>')
    arbo.strip_elements(root, "{urn:x}*", "{}b")
    assert out(root) == '<r xmlns:x="urn:x"><a/></r>'
    root = xml('<r xmlns:x="urn:x"><x:a/><a/><x:b/><b/></r>')
    arbo.strip_elements(root, "{*}a")
    assert out(root) == '<r xmlns:x="urn:x"><x:b/><b/></r>'


def test_strip_elements_never_removes_top():
    root = xml("<a><a><a/></a></a>")
    arbo.strip_elements(root, "a")
    assert out(root) == "<a/>"
    inner = xml("<r><a>x<a/></a></r>")
    arbo.strip_elements(inner[0], "a")
    assert out(inner) == "<r><a>x</a></r>"


@pytest.mark.parametrize("func, kw, expected_tree, expected_element", [
    pytest.param(arbo.strip_elements, {}, "<r/>", "<!--a--><?p?><r/><!--b-->", id="elements-with-tail"),
    pytest.param(arbo.strip_tags, {}, "<r/>", "<!--a--><?p?><r/><!--b-->", id="tags"),
])
def test_top_level_siblings_go_only_for_trees(func, kw, expected_tree, expected_element):
    text = "<!--a--><?p?><r/><!--b-->"
    root = xml(text)
    func(root, arbo.Comment, arbo.ProcessingInstruction, **kw)
    assert out(root.getroottree()) == expected_element
    root = xml(text)
    func(root.getroottree(), arbo.Comment, arbo.ProcessingInstruction, **kw)
    assert out(root.getroottree()) == expected_tree


def test_strip_elements_entity_references():
    text = '<!DOCTYPE r [<!ENTITY e "ent">]><r>a&e;b<q/></r>'
    root = unresolved(text)
    arbo.strip_elements(root, arbo.Entity, with_tail=False)
    assert out(root) == "<r>ab<q/></r>"
    root = unresolved(text)
    arbo.strip_elements(root, arbo.Entity)
    assert out(root) == "<r>a<q/></r>"


def test_strip_elements_held_proxies_stay_usable():
    root = xml('<r xmlns:x="urn:x"><b>t<x:c a="1"><d/></x:c></b>tail<e/></r>')
    held = root[0][0]
    deeper = held[0]
    removed = root[0]
    arbo.strip_elements(root, "b")
    assert out(root) == '<r xmlns:x="urn:x"><e/></r>'
    assert removed.getparent() is None
    assert held.getparent() is removed
    assert held.tag == "{urn:x}c"
    assert out(removed) == '<b xmlns:x="urn:x">t<x:c a="1"><d/></x:c></b>tail'
    assert deeper.getparent() is held
    del removed, root
    gc.collect()
    assert held.tag == "{urn:x}c" and out(held) == '<x:c xmlns:x="urn:x" a="1"><d/></x:c>'
    del held
    gc.collect()
    assert deeper.tag == "d"


def test_strip_elements_held_tail_without_tail_option():
    root = xml("<r><b>in</b>tail</r>")
    b = root[0]
    arbo.strip_elements(root, "b", with_tail=False)
    assert (root.text, b.text, b.tail) == ("tail", "in", None)


def test_strip_elements_html():
    html = arbo.HTML("<html><body><p>a<script>s</script>b<!--c-->d</p></body></html>")
    arbo.strip_elements(html, "script", arbo.Comment, with_tail=False)
    assert out(html) == "<html><body><p>abd</p></body></html>"


def test_strip_elements_deep():
    root = deep_chain(["b", "c"])
    arbo.strip_elements(root, "c")
    assert out(root) == "<r><b>t</b></r>"
    root = deep_chain(["b"])
    held = root[0][0][0]
    arbo.strip_elements(root[0], "b")
    assert len(root[0]) == 0
    assert held.getparent().tag == "b"
    del held


# ---- strip_tags ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, names, expected", [
    pytest.param("<r>a<b>b</b>c</r>", ("b",), "<r>abc</r>", id="only-child"),
    pytest.param("<r>a<b>b<c>c</c>ct<b>bb</b>bbt</b>bt</r>", ("b",), "<r>ab<c>c</c>ctbbbbtbt</r>", id="nested"),
    pytest.param("<r><x/>a<b/>b<y/></r>", ("b",), "<r><x/>ab<y/></r>", id="empty"),
    pytest.param("<r>a<!--c-->b<?p?>c</r>", (arbo.Comment, arbo.ProcessingInstruction), "<r>abc</r>",
                 id="comment-and-pi"),
    pytest.param('<r xmlns:x="urn:x"><x:b>1<c/>2</x:b><b>3</b></r>', ("{urn:x}b",),
                 '<r xmlns:x="urn:x">1<c/>2<b>3</b></r>', id="namespaced"),
    pytest.param('<r><b a="1"><b><c/></b></b></r>', ("{*}b",), "<r><c/></r>", id="attributes-lost"),
    pytest.param("<r><b>x</b></r>", ("nothere",), "<r><b>x</b></r>", id="unknown"),
    pytest.param("<r><b>x</b></r>", (), "<r><b>x</b></r>", id="no-names"),
    pytest.param("<r><b>x<c>y</c></b>z</r>", ("*",), "<r>xyz</r>", id="star"),
])
def test_strip_tags(text, names, expected):
    root = xml(text)
    assert arbo.strip_tags(root, *names) is None
    assert out(root) == expected


def test_strip_tags_text_reads_joined():
    root = xml("<r>a<b>b<c>c</c>ct</b>bt<d/></r>")
    arbo.strip_tags(root, "b")
    assert root.text == "ab"
    assert root[0].tail == "ctbt"
    assert [e.tag for e in root] == ["c", "d"]


def test_strip_tags_keeps_namespaces_of_moved_children():
    root = xml('<r><b xmlns:x="urn:x" xmlns="urn:d"><x:c x:a="1"/><e/></b></r>')
    arbo.strip_tags(root, "{urn:d}b")
    assert [c.tag for c in root] == ["{urn:x}c", "{urn:d}e"]
    assert root[0].get("{urn:x}a") == "1"
    again = xml(out(root))
    assert [c.tag for c in again] == ["{urn:x}c", "{urn:d}e"]


def test_strip_tags_held_element_is_left_childless():
    root = xml('<r><b xmlns:x="urn:x" x:a="1">t<c/>u</b>v</r>')
    b = root[0]
    c = b[0]
    arbo.strip_tags(root, "b")
    assert out(root) == "<r>t<c/>uv</r>"
    assert b.getparent() is None and len(b) == 0 and b.text is None
    assert b.get("{urn:x}a") == "1"
    assert c.getparent() is root
    del root
    gc.collect()
    assert out(b) == '<b xmlns:x="urn:x" x:a="1"/>'


def test_strip_tags_keeps_held_ancestor_namespace_valid():
    root = xml('<r xmlns:x="urn:x"><x:b/></r>')
    b = root[0]
    arbo.strip_tags(root, "{urn:x}b")
    arbo.cleanup_namespaces(root)
    assert out(root) == "<r/>"
    assert b.tag == "{urn:x}b"


def test_strip_tags_entity_reference_keeps_text_around():
    root = unresolved('<!DOCTYPE r [<!ENTITY e "ent">]><r>a&e;b<q/></r>')
    ref = root[0]
    arbo.strip_tags(root, arbo.Entity)
    assert out(root) == "<r>ab<q/></r>"
    assert root.text == "ab"
    assert ref.getparent() is None and ref.text == "&e;"


def test_strip_tags_html():
    html = arbo.HTML("<html><body><p>a<b>b<i>i</i></b>c</p></body></html>")
    arbo.strip_tags(html, "b", "i")
    assert out(html) == "<html><body><p>abic</p></body></html>"


def test_strip_attributes_deep():
    root = deep_chain(["b", "c"], ' a="1" b="2"')
    arbo.strip_attributes(root, "a")
    text = out(root)
    assert text.count('a="1"') == 0 and text.count('b="2"') == DEEP


def test_strip_tags_deep():
    root = deep_chain(["b"])
    arbo.strip_tags(root, "b")
    assert len(root) == 0 and root.text == "t" * DEEP
    root = deep_chain(["b", "c"])
    keep = root[0][0][0]
    arbo.strip_tags(root, "c")
    assert len(list(root.iter("c"))) == 0
    assert len(list(root.iter("b"))) == DEEP // 2
    assert keep.getparent() is None or keep.tag == "b"


# ---- arguments -----------------------------------------------------------------------------------------

STRIPPERS = [
    pytest.param(arbo.strip_attributes, id="strip_attributes"),
    pytest.param(arbo.strip_elements, id="strip_elements"),
    pytest.param(arbo.strip_tags, id="strip_tags"),
]


@pytest.mark.parametrize("func", STRIPPERS)
@pytest.mark.parametrize("value, error, message", [
    pytest.param(1, TypeError, "Invalid input object: int", id="int"),
    pytest.param(None, TypeError, "Invalid input object: NoneType", id="none"),
])
def test_bad_input_raises_even_without_names(func, value, error, message):
    for names in ((), ("a",)):
        with pytest.raises(error) as info:
            func(value, *names)
        assert str(info.value) == message


@pytest.mark.parametrize("func", STRIPPERS)
def test_missing_and_unknown_arguments(func):
    name = func.__name__
    with pytest.raises(TypeError) as info:
        func()
    assert str(info.value) == f"{name}() missing 1 required positional argument: 'tree_or_element'"
    with pytest.raises(TypeError) as info:
        func(xml("<r/>"), "a", bogus=1)
    assert str(info.value) == f"{name}() got an unexpected keyword argument 'bogus'"
    root = xml("<r><a/></r>")
    assert func(tree_or_element=root) is None


@pytest.mark.parametrize("func", STRIPPERS)
@pytest.mark.parametrize("tag, error, message", [
    pytest.param("", ValueError, "Empty tag name", id="empty"),
    pytest.param("{urn:x}", ValueError, "Empty tag name", id="empty-local"),
    pytest.param(5, TypeError, "'int' object is not iterable", id="not-a-tag"),
])
def test_bad_tags_change_nothing(func, tag, error, message):
    root = xml('<r a="1"><a a="1"/></r>')
    with pytest.raises(error) as info:
        func(root, "a", tag)
    assert str(info.value) == message
    assert out(root) == '<r a="1"><a a="1"/></r>'


ALL_FUNCTIONS = STRIPPERS + [pytest.param(arbo.cleanup_namespaces, id="cleanup_namespaces")]
TREE_TYPE = type(arbo.ElementTree())
ELEMENT_TYPE = type(arbo.Element("x"))


@pytest.mark.parametrize("func", ALL_FUNCTIONS)
@pytest.mark.parametrize("make, messages", [
    pytest.param(lambda: TREE_TYPE.__new__(TREE_TYPE),
                 ("Input object has no document: krux.arbo._ElementTree",
                  "Input object is not an XML element: krux.arbo._ElementTree"), id="tree-new"),
    pytest.param(lambda: ELEMENT_TYPE.__new__(ELEMENT_TYPE),
                 ("Input object has no document: krux.arbo._Element",
                  "Input object is not an XML element: krux.arbo._Element"), id="element-new"),
])
def test_uninitialised_inputs(func, make, messages):
    with pytest.raises(ValueError) as info:
        func(make(), "x") if func is not arbo.cleanup_namespaces else func(make())
    # the document is looked up first by the functions that need it
    expected = messages[0] if func in (arbo.strip_tags, arbo.strip_elements) else messages[1]
    assert str(info.value) == expected
