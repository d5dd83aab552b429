"""find, findall and findtext walk the tree natively for the common paths: whatever they select must be
exactly what the chain of selector callables (iterfind) selects, in the same order, with the same repeats,
and they must give way to the callables wherever an element class or lookup could do something else."""
import gc

import pytest

import krux.arbo as arbo

DOC = b"""<!DOCTYPE r [<!ATTLIST item kind CDATA 'plain'><!ENTITY e 'ent'>]>
<r xmlns:p='urn:p' xmlns:q='urn:q'>
  <item id='1' kind='x'><name>a</name><name>b</name><mail><from>f1</from><from/></mail></item>
  <item id='2'><name p:id='n'>c</name><item id='3'><name>d</name></item><!-- c --><?pi x?></item>
  <p:item id='4' a='&e;' b=''><p:name/><name/></p:item>
  <q:item id='5'><name>e</name><q:name/></q:item>
  <b><a><a><b/></a></a><a/><b/></b>
  <x/><y/><x>t</x><x/>
</r>"""

PATHS = [
    "item", "*", ".", "./item", ".//item", ".//name", ".//item/name", "item/name", ".//mail/from",
    "{urn:p}item", "{*}item", "{urn:p}*", "{*}*", "{}item", ".//{*}name", "*/name", ".//*", ".//a//b",
    ".//a/..", "b/..", "..", "*/*/..", "item/", ".//b//",
    "item[@id]", "item[@id='2']", "item[@kind]", "item[@kind='plain']", "item[@kind='x']", "*[@b='']",
    ".//*[@{urn:p}id]", ".//*[@{urn:p}id='n']", ".//*[@a='ent']", "*[@a]",
    "item[name]", "*[{urn:q}name]", "x[1]", "x[2]", "x[3]", "x[5]", "x[last()]", "x[last()-1]", "x[last()-7]",
    "*[1]", "*[2]", "item[@id][2]", "[1]", ".//item[1]", ".//name[2]", ".//{*}name[1]", "*[last()]",
    "zzz", ".//zzz", "item/zzz", "{urn:zzz}item", "{urn:p}zzz",
    # the text predicates always run through the selector callables
    ".//name[.='a']", "item[name='b']",
]


def selected_by_chain(context, path, namespaces=None):
    return list(context.iterfind(path, namespaces))


def assert_same_elements(found, expected):
    assert len(found) == len(expected)
    assert all(a is b for a, b in zip(found, expected))


@pytest.fixture(scope="module")
def root():
    return arbo.fromstring(DOC)


@pytest.fixture(params=["root", "item", "detached"])
def context(request, root):
    if request.param == "root":
        return root
    if request.param == "item":
        return root[1]
    tree = arbo.fromstring(DOC)
    top = tree[4]  # b: cut out, its own detached tree
    tree.remove(top)
    return top


@pytest.mark.parametrize("path", PATHS)
def test_findall_find_findtext_select_what_the_chain_selects(context, path):
    expected = selected_by_chain(context, path)
    assert_same_elements(context.findall(path), expected)
    first = context.find(path)
    assert first is (expected[0] if expected else None)
    text = context.findtext(path, "none")
    assert text == ("none" if not expected else expected[0].text or "")


@pytest.mark.parametrize("path, namespaces", [
    pytest.param("p:item", {"p": "urn:p"}, id="prefix"),
    pytest.param("item/name", {None: "urn:q"}, id="default-namespace"),
    pytest.param(".//name", {"": "urn:p"}, id="empty-prefix-default"),
])
def test_namespace_mappings(root, path, namespaces):
    assert_same_elements(root.findall(path, namespaces), selected_by_chain(root, path, namespaces))


def test_element_tree_methods(root):
    tree = arbo.ElementTree(root)
    assert_same_elements(tree.findall(".//item/name"), selected_by_chain(root, ".//item/name"))
    assert tree.find("item") is root[0]


def test_repeats_and_order():
    root = arbo.fromstring(b"<r><a><a><b id='1'/></a><b id='2'/></a><c/></r>")
    found = root.findall(".//a//b")
    assert [b.get("id") for b in found] == ["1", "2", "1"]
    assert root.findall("a/..") == [root]


def test_overridden_element_methods_are_called():
    calls = []

    class Quiet(arbo.ElementBase):
        def iterchildren(self, tag=None, *tags, reversed=False):
            calls.append(tag)
            return iter(())

    root = arbo.fromstring(b"<r><a><b/></a></r>")
    quiet = Quiet("q")
    arbo.SubElement(quiet, "b")
    root.append(quiet)
    assert root.findall("*/b") == [root[0][0]]
    assert calls == ["b"]
    assert root.find("q/b") is None
    assert root.findall(".//b") == [root[0][0], quiet[0]]


def test_context_of_another_class():
    class Tagged(arbo.ElementBase):
        def iterchildren(self, tag=None, *tags, reversed=False):
            return iter([self])

    tagged = Tagged("t")
    arbo.SubElement(tagged, "u")
    assert tagged.findall("u") == [tagged]


def test_class_lookup_gives_its_classes():
    class Item(arbo.ElementBase):
        pass

    lookup = arbo.ElementNamespaceClassLookup()
    lookup.get_namespace(None)["name"] = Item
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(lookup)
    root = arbo.fromstring(b"<r><item><name/></item><name/></r>", parser)
    found = root.findall(".//name")
    assert [type(e) for e in found] == [Item, Item]
    assert_same_elements(found, selected_by_chain(root, ".//name"))


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_state_is_kept(root, enabled):
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        root.findall(".//name")
        root.find(".//zzz")
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


@pytest.mark.parametrize("path, error, message", [
    pytest.param("item/ ", ValueError, "Empty tag name", id="empty-tag"),
    pytest.param("{urn:x", ValueError, "Invalid tag name", id="unclosed-brace"),
])
def test_tags_the_element_methods_refuse(root, path, error, message):
    with pytest.raises(error) as info:
        root.findall(path)
    assert message in str(info.value)
    # an element without children never looks at the tag
    assert root.find("y").findall(path) == []
