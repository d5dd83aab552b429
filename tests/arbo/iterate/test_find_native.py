"""find, findall and findtext walk the tree natively for the common paths: whatever they select must be
exactly what the chain of selector callables (iterfind) selects, in the same order, with the same repeats,
and they must give way to the callables wherever an element class or lookup could do something else."""
import copy
import ctypes
import gc

import pytest

import krux.arbo as arbo
from conftest import build_only_module

capitest = build_only_module("_kruxcapitest")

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
    ".//name[.='a']", "item[name='b']", ".//name[.='']", "x[.='t']", ".[x='t']", "*[x='']", ".//*[from='f1']",
    ".//mail[.='f1']", "item[name='c']/name", ".//{*}item[{*}name='']", "*[{urn:q}name='']", ".//item[.='d']",
    ".//item[name='d'][1]", "item[name='b']/..", "x[.='t'][last()]", ".//name[.='zzz']", "item[zzz='a']",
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


@pytest.fixture
def undefined_prefixes():
    """Names that keep an undefined prefix, the parser's and a copy's: libxml2 interns the parser's from its two
    parts, the copy's from the whole text, so the dictionary may hold the name twice."""
    root = arbo.XML(b"<doc><item><p:e/><x/><p:e/></item></doc>", arbo.XMLParser(recover=True))
    root[0].append(copy.deepcopy(root[0][0]))
    return root


@pytest.mark.parametrize("path, count", [
    (".//{*}p:e", 3), ("item/{*}p:e", 3), ("item/{}p:e", 3), ("item/{*}p:e[1]", 1), ("item/{*}p:e[3]", 1),
    ("item/{*}p:e[last()]", 1), ("item[{*}p:e]", 1), ("item/*[3]", 1),
])
def test_names_with_an_undefined_prefix_select_by_their_text(undefined_prefixes, path, count):
    expected = selected_by_chain(undefined_prefixes, path)
    assert len(expected) == count
    assert_same_elements(undefined_prefixes.findall(path), expected)
    assert undefined_prefixes.find(path) is expected[0]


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


# ---- the text predicates, compared on the walk itself --------------------------------------------------
# The walk is called directly through its capsule, so that a case cannot pass by the walk declining and the
# selector callables answering. Step kinds in the order of the walk's enumeration.
CHILD, DESCENDANT, SELF, CHILD_TEXT, SELF_TEXT = 0, 1, 2, 8, 9


class _Step(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("tag", ctypes.py_object), ("value", ctypes.py_object),
                ("index", ctypes.c_ssize_t), ("index_valid", ctypes.c_int)]


def _walker():
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = get_pointer(arbo._path_walker, b"krux.arbo._path_walker")
    run = ctypes.c_void_p.from_address(table).value
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.POINTER(_Step), ctypes.c_ssize_t,
                             ctypes.c_int, ctypes.POINTER(ctypes.c_void_p))(run)


def native_walk(elem, steps, first_only=False):
    """(1, result) from the walk, or (0, None) when it declines; steps are (kind, tag, value) triples."""
    array = (_Step * len(steps))()
    for slot, (kind, tag, value) in zip(array, steps):
        slot.kind, slot.index_valid = kind, 1
        if tag is not None:
            slot.tag = tag
        if value is not None:
            slot.value = value
    out = ctypes.c_void_p()
    status = _walker()(elem, array, len(steps), int(first_only), ctypes.byref(out))
    if status != 1:
        return status, None
    result = ctypes.cast(out, ctypes.py_object).value
    ctypes.pythonapi.Py_DecRef.argtypes = [ctypes.c_void_p]
    ctypes.pythonapi.Py_DecRef(out)  # the walk's reference: result holds its own
    return status, result


def quoted(value):
    return "'%s'" % value if "'" not in value else '"%s"' % value


def entity_parser():
    return arbo.XMLParser(resolve_entities=False)


TEXT_TREES = [
    pytest.param(b"<r><a>x<b>y<c>z</c>w</b>v</a>t<a/><a></a></r>", None, id="nested-tails"),
    pytest.param(b"<r><a>x<!--c-->y<?p d?>z<b>q<!--e--></b><!--f--></a><a><!--g--></a></r>", None,
                 id="comments-pis"),
    pytest.param(b"<r><a>x<![CDATA[<y>]]>z<b><![CDATA[]]></b><![CDATA[&]]></a></r>",
                 lambda: arbo.XMLParser(strip_cdata=False), id="cdata"),
    pytest.param(b"<!DOCTYPE r [<!ENTITY e 'ent'><!ENTITY m '<b>q</b>'>]><r><a>x&e;y<b>&m;</b>&e;</a><a>&e;</a></r>",
                 entity_parser, id="entity-references"),
    pytest.param(b"<!DOCTYPE r [<!ENTITY e 'ent'><!ENTITY m '<b>q</b>'>]><r><a>x&e;y<b>&m;</b></a></r>", None,
                 id="entities-resolved"),
    pytest.param("<r><a>é€😀</a><a>é<b>€</b>😀</a><a>e</a><b>\u00e9x</b></r>".encode(), None, id="non-ascii"),
    pytest.param(b"<r><a>it's</a><a>say \"hi\"</a><a>'\"</a></r>", None, id="quotes"),
    pytest.param(b"<r><a/><a><b/><c></c></a><a><!--only--></a></r>", None, id="empty"),
    pytest.param(b"<r><a>aa<b>a</b></a><a>a<b>aa</b></a><a>aaa</a><a>a\na</a></r>", None, id="same-prefixes"),
]


def text_values(root):
    """Each element's joined text, with near misses around it."""
    values = {"", "zzz"}
    for element in root.iter(arbo.Element):
        text = "".join(element.itertext())
        values.update({text, text + "x", text[:-1], "x" + text})
    return sorted(value for value in values if not ("'" in value and '"' in value))


def assert_text_predicates_walk_as_the_selectors_do(root):
    tags = sorted({element.tag for element in root.iter(arbo.Element)})
    for value in text_values(root):
        cases = [(".//*[.=%s]" % quoted(value), [(DESCENDANT, "*", None), (SELF_TEXT, None, value)]),
                 (".[.=%s]" % quoted(value), [(SELF, None, None), (SELF_TEXT, None, value)])]
        cases += [(".//*[%s=%s]" % (tag, quoted(value)), [(DESCENDANT, "*", None), (CHILD_TEXT, tag, value)])
                  for tag in tags]
        for path, steps in cases:
            expected = selected_by_chain(root, path)
            status, found = native_walk(root, steps)
            assert status == 1, path
            assert_same_elements(found, expected)
            assert native_walk(root, steps, first_only=True) == (1, expected[0] if expected else None)
            assert_same_elements(root.findall(path), expected)


@pytest.mark.parametrize("xml, make_parser", TEXT_TREES)
def test_text_predicates_walk_as_the_selectors_do(xml, make_parser):
    assert_text_predicates_walk_as_the_selectors_do(arbo.fromstring(xml, make_parser() if make_parser else None))


def test_text_predicates_pass_over_xinclude_markers():
    root = arbo.fromstring(b"<r><a>x<b/>y</a><a><b>q</b>z</a><a/></r>")
    for element in (root, root[0], root[0][0], root[1], root[1][0], root[2]):
        capitest.insert_xinclude_start(element)  # its first child, before any text
    assert [a.text for a in root] == ["x", None, None]
    assert_text_predicates_walk_as_the_selectors_do(root)


def test_text_predicate_on_an_element_tree():
    parent = arbo.Element("r")
    a = arbo.SubElement(parent, "a")
    a.text = "x"
    arbo.SubElement(a, "b").tail = "y"
    a.append(arbo.Comment("c"))
    a[-1].tail = "z"
    a.tail = "tail"
    assert native_walk(parent, [(CHILD, "a", None), (SELF_TEXT, None, "xyz")]) == (1, [a])
    assert parent.findall("a[.='xyz']") == [a]
    assert parent.findall("a[.='xyztail']") == []


def test_text_predicates_on_a_deep_tree(deep_tree):
    top, deepest = deep_tree(100_000)
    deepest.text = "x"
    deepest.tail = "y"
    assert "".join(top.itertext()) == "xy"
    for steps, path in [([(SELF, None, None), (SELF_TEXT, None, "xy")], ".[.='xy']"),
                        ([(SELF, None, None), (CHILD_TEXT, "n", "xy")], ".[n='xy']"),
                        ([(SELF, None, None), (SELF_TEXT, None, "x")], ".[.='x']")]:
        expected = [top] if path != ".[.='x']" else []
        assert native_walk(top, steps) == (1, expected)
        assert top.findall(path) == expected


def test_text_predicate_values_without_utf8_are_left_to_the_selectors(root):
    assert native_walk(root, [(SELF, None, None), (SELF_TEXT, None, "\ud800")]) == (0, None)
    assert root.findall(".[.='\ud800']") == []


class TailComment(arbo.CommentBase):
    tail = property(lambda self: "!")


class TextElement(arbo.ElementBase):
    TAG = "b"
    text = property(lambda self: "!")


class OwnItertext(arbo.ElementBase):
    TAG = "a"

    def itertext(self, tag=None, *tags, with_tail=True):
        return iter(["!"])


# Each adds a node of another class and returns it: the class stays the node's only while its proxy lives.
def _with_comment_class(root):
    comment = TailComment("c")
    root[0].insert(0, comment)
    return comment


def _with_element_class(root):
    element = TextElement()
    root[0].append(element)
    return element


def _with_own_itertext(root):
    element = OwnItertext()
    root.append(element)
    return element


@pytest.mark.parametrize("change, path, steps, matched", [
    pytest.param(_with_comment_class, ".//a[.='x!']", [(DESCENDANT, "a", None), (SELF_TEXT, None, "x!")], [0],
                 id="comment-class-in-the-subtree"),
    pytest.param(_with_element_class, "*[.='x!']", [(CHILD, "*", None), (SELF_TEXT, None, "x!")], [0],
                 id="element-class-in-the-subtree"),
    pytest.param(_with_element_class, ".[a='x!']", [(SELF, None, None), (CHILD_TEXT, "a", "x!")], [None],
                 id="element-class-below-the-child"),
    pytest.param(_with_own_itertext, ".[a='!']", [(SELF, None, None), (CHILD_TEXT, "a", "!")], [None],
                 id="child-of-another-class"),
])
def test_text_predicates_decline_where_classes_read_otherwise(change, path, steps, matched):
    root = arbo.fromstring(b"<r><a>x</a></r>")
    added = change(root)  # noqa: F841 (its proxy, and so its class, lives as long as the test)
    assert native_walk(root, steps) == (0, None)
    expected = [root if i is None else root[i] for i in matched]
    assert_same_elements(root.findall(path), expected)
    assert_same_elements(selected_by_chain(root, path), expected)


def test_text_predicates_follow_a_replaced_iterwalk(monkeypatch):
    calls = []
    builtin = arbo.iterwalk

    def iterwalk(element, events, tag=None):
        calls.append(element.tag)
        return builtin(element, events=events, tag=tag)

    root = arbo.fromstring(b"<r><a>x</a><a>y</a></r>")
    steps = [(CHILD, "a", None), (SELF_TEXT, None, "y")]
    assert native_walk(root, steps) == (1, [root[1]])
    monkeypatch.setattr(arbo, "iterwalk", iterwalk)
    assert native_walk(root, steps) == (0, None)
    assert root.findall("a[.='y']") == [root[1]]
    assert calls == ["a", "a"]
    assert root.findall("a[@x]") == []  # the other steps do not read text
