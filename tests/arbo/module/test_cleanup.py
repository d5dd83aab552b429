import gc

import pytest

import krux.arbo as arbo

DEEP = 100_000


def xml(text):
    return arbo.XML(text)


def out(node):
    return arbo.tostring(node).decode()


@pytest.mark.parametrize("text, expected", [
    pytest.param('<r xmlns:a="urn:a"/>', "<r/>", id="unused-on-top"),
    pytest.param('<r xmlns:a="urn:a"><a:c/></r>', '<r xmlns:a="urn:a"><a:c/></r>', id="used-below"),
    pytest.param('<r><c xmlns:a="urn:a" xmlns:b="urn:b" b:x="1"/></r>', '<r><c xmlns:b="urn:b" b:x="1"/></r>',
                 id="used-by-attribute-only"),
    pytest.param('<r xmlns:k="urn:k"><a v="k:foo">k:bar</a></r>', '<r><a v="k:foo">k:bar</a></r>',
                 id="qualified-names-as-data-do-not-count"),
    pytest.param('<r xmlns="urn:d"><c xmlns="urn:e"/></r>', '<r xmlns="urn:d"><c xmlns="urn:e"/></r>',
                 id="defaults-used"),
    pytest.param('<a:r xmlns:a="urn:a"><c xmlns:a="urn:a"/></a:r>', '<a:r xmlns:a="urn:a"><c/></a:r>',
                 id="redeclared-unused"),
    pytest.param('<r xmlns:a="urn:a" xmlns:b="urn:b"><!--c--><?p?><c/></r>', "<r><!--c--><?p?><c/></r>",
                 id="comments-and-pis"),
    pytest.param('<r xmlns="urn:d"><p xmlns=""><q/></p></r>', '<r xmlns="urn:d"><p xmlns=""><q/></p></r>',
                 id="undeclared-default-used-by-elements-in-no-namespace"),
    pytest.param('<r xmlns="urn:d"><e:p xmlns:e="urn:e" xmlns=""><e:q/></e:p></r>',
                 '<r xmlns="urn:d"><e:p xmlns:e="urn:e"><e:q/></e:p></r>', id="undeclared-default-unused"),
])
def test_cleanup_namespaces(text, expected):
    root = xml(text)
    assert arbo.cleanup_namespaces(root) is None
    assert out(root) == expected


def test_cleanup_on_subtree_leaves_ancestors():
    root = xml('<r xmlns:a="urn:a"><c xmlns:b="urn:b"><d xmlns:e="urn:e"/></c></r>')
    arbo.cleanup_namespaces(root[0])
    assert out(root) == '<r xmlns:a="urn:a"><c><d/></c></r>'


@pytest.mark.parametrize("make", [
    pytest.param(lambda r: r, id="element"),
    pytest.param(lambda r: r.getroottree(), id="tree"),
    pytest.param(lambda r: arbo.ElementTree(r), id="new-tree"),
])
def test_cleanup_accepts_trees_and_elements(make):
    root = xml('<r xmlns:a="urn:a" xmlns:b="urn:b"><b:c/></r>')
    arbo.cleanup_namespaces(make(root))
    assert out(root) == '<r xmlns:b="urn:b"><b:c/></r>'


def test_xml_namespace_uses_survive():
    root = xml('<r xml:lang="en"><a xml:lang="de"/></r>')
    arbo.cleanup_namespaces(root)
    assert out(root) == '<r xml:lang="en"><a xml:lang="de"/></r>'
    assert root[0].get("{http://www.w3.org/XML/1998/namespace}lang") == "de"


def test_xml_namespace_of_detached_element_stays_valid():
    root = xml('<r><a xml:lang="de"/></r>')
    a = root[0]
    root.remove(a)
    arbo.cleanup_namespaces(root)
    gc.collect()
    assert a.get("{http://www.w3.org/XML/1998/namespace}lang") == "de"
    assert out(a) == '<a xml:lang="de"/>'


def test_top_nsmap_collapses_declarations():
    root = xml('<r><x xmlns:b="urn:a"><b:y/></x><z xmlns:c="urn:a"><c:y c:at="1"/></z></r>')
    arbo.cleanup_namespaces(root, {"p": "urn:a"})
    assert out(root) == '<r xmlns:p="urn:a"><x><p:y/></x><z><p:y p:at="1"/></z></r>'
    assert [e.tag for e in root.iter("{urn:a}*")] == ["{urn:a}y", "{urn:a}y"]


def test_top_nsmap_unused_goes_again():
    root = xml("<r><c/></r>")
    arbo.cleanup_namespaces(root, top_nsmap={"p": "urn:p", None: "urn:d"})
    assert out(root) == "<r><c/></r>"


def test_top_nsmap_default_keeps_elements_in_no_namespace_out():
    root = xml('<x:s xmlns:x="urn:x"><a><b/></a><x:c><d xmlns="urn:d"><e xmlns=""/></d><n:q xmlns:n="urn:n"/>'
               '</x:c></x:s>')
    tags = [e.tag for e in root.iter()]
    arbo.cleanup_namespaces(root, top_nsmap={None: "urn:n"})
    assert [e.tag for e in arbo.fromstring(arbo.tostring(root)).iter()] == tags == [
        "{urn:x}s", "a", "b", "{urn:x}c", "{urn:d}d", "e", "{urn:n}q"]


@pytest.mark.parametrize("keep, expected", [
    pytest.param(["k"], '<r xmlns:k="urn:k"><c/></r>', id="list"),
    pytest.param(("k", "m"), '<r xmlns:k="urn:k" xmlns:m="urn:m"><c/></r>', id="tuple"),
    pytest.param({b"m"}, '<r xmlns:m="urn:m"><c/></r>', id="set-of-bytes"),
    pytest.param(iter(["k"]), '<r xmlns:k="urn:k"><c/></r>', id="iterator"),
    pytest.param([], "<r><c/></r>", id="empty"),
    pytest.param(None, "<r><c/></r>", id="none"),
])
def test_keep_ns_prefixes(keep, expected):
    root = xml('<r xmlns:k="urn:k" xmlns:m="urn:m"><c xmlns="urn:d" xmlns:d="urn:d"/></r>')
    root[0].tag = "c"
    arbo.cleanup_namespaces(root, None, keep)
    assert out(root) == expected


def test_keep_cannot_keep_default_namespace():
    root = xml('<r><c xmlns="urn:d"/></r>')
    root[0].tag = "c"
    arbo.cleanup_namespaces(root, keep_ns_prefixes=[""])
    assert out(root) == "<r><c/></r>"


def test_bad_keep_item_after_top_nsmap():
    root = xml('<r xmlns:a="urn:a"/>')
    with pytest.raises(TypeError) as info:
        arbo.cleanup_namespaces(root, {"n": "urn:n"}, [1])
    assert str(info.value) == "Argument must be bytes or unicode, got 'int'"
    assert out(root) == '<r xmlns:a="urn:a" xmlns:n="urn:n"/>'


@pytest.mark.parametrize("nsmap, error", [
    pytest.param({"a b": "urn:x"}, ValueError, id="bad-prefix"),
    pytest.param({"p": 5}, TypeError, id="bad-uri-type"),
])
def test_bad_top_nsmap(nsmap, error):
    root = xml('<r xmlns:a="urn:a"/>')
    with pytest.raises(error):
        arbo.cleanup_namespaces(root, nsmap)
    assert out(root) == '<r xmlns:a="urn:a"/>'


@pytest.mark.parametrize("value, message", [
    pytest.param(1, "Invalid input object: int", id="int"),
    pytest.param("x", "Invalid input object: str", id="str"),
])
def test_bad_input(value, message):
    with pytest.raises(TypeError) as info:
        arbo.cleanup_namespaces(value)
    assert str(info.value) == message


def test_argument_errors():
    with pytest.raises(TypeError) as info:
        arbo.cleanup_namespaces()
    assert str(info.value) == "cleanup_namespaces() missing 1 required positional argument: 'tree_or_element'"
    with pytest.raises(TypeError) as info:
        arbo.cleanup_namespaces(xml("<r/>"), bogus=1)
    assert str(info.value) == "cleanup_namespaces() got an unexpected keyword argument 'bogus'"
    root = xml('<r xmlns:a="urn:a"/>')
    arbo.cleanup_namespaces(tree_or_element=root, top_nsmap=None, keep_ns_prefixes=None)
    assert out(root) == "<r/>"


def test_held_proxies_keep_namespaces():
    root = xml('<r xmlns:a="urn:a"><a:c><a:d/></a:c></r>')
    c = root[0]
    d = c[0]
    root.remove(c)
    arbo.cleanup_namespaces(root)
    assert out(root) == "<r/>"
    del c
    gc.collect()
    assert d.tag == "{urn:a}d"


def test_html_document():
    html = arbo.HTML("<html><body><p>a<b>b</b></p></body></html>")
    arbo.cleanup_namespaces(html)
    assert out(html) == "<html><body><p>a<b>b</b></p></body></html>"


def test_entity_reference_content_keeps_declarations():
    parser = arbo.XMLParser(resolve_entities=False)
    root = arbo.XML('<!DOCTYPE r [<!ENTITY e "<x:y xmlns:x=\'urn:x\'/>">]><r xmlns:u="urn:u">&e;</r>', parser)
    arbo.cleanup_namespaces(root)
    assert out(root) == "<r>&e;</r>"


def test_deep_tree():
    # declarations on every hundredth level keep the parse quick; the depth is what matters
    opening = "".join(f'<c xmlns:p{i % 3}="urn:{i}" xmlns:q="urn:q">' if i % 100 == 0 else "<c>" for i in range(DEEP))
    root = arbo.XML(f'<r xmlns:q="urn:q">{opening}<q:z/>{"</c>" * DEEP}</r>', arbo.XMLParser(huge_tree=True))
    arbo.cleanup_namespaces(root)
    text = out(root)
    assert text.count("xmlns") == 1
    assert text.startswith("<r><c><c><c>")
