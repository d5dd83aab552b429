"""Element-class lookup: the process-wide hook, the lookup schemes, per-parser lookups, and what bad
lookups do."""
import gc

import pytest

from krux import arbo


class Root(arbo.ElementBase):
    pass


class Item(arbo.ElementBase):
    pass


class Plain(arbo.ElementBase):
    pass


class Other(arbo.ElementBase):
    pass


class Note(arbo.CommentBase):
    pass


class Target(arbo.PIBase):
    pass


class Ent(arbo.EntityBase):
    pass


FIXTURE = (b'<!DOCTYPE root [<!ENTITY ent "E">]>'
           b'<root xmlns:a="urn:a" kind="r"><a:item kind="x" a:kind="y"/><plain/>&ent;<!--note--><?target data?></root>')

BUILTIN = ["_Element", "_Element", "_Element", "_Entity", "_Comment", "_ProcessingInstruction"]


def classes_of(root):
    return [type(node).__name__ for node in root.iter()]


def parse_fixture(parser_lookup=None):
    parser = arbo.XMLParser(resolve_entities=False)
    if parser_lookup is not None:
        parser.set_element_class_lookup(parser_lookup)
    return arbo.fromstring(FIXTURE, parser)


@pytest.fixture
def global_lookup():
    """Installs a lookup process-wide for one test and restores the default afterwards."""
    yield arbo.set_element_class_lookup
    arbo.set_element_class_lookup()


class ByName(arbo.CustomElementClassLookup):
    table = {("element", "item"): Item, ("comment", "comment"): Note, ("PI", "target"): Target,
             ("entity", "ent"): Ent}

    def lookup(self, type, doc, namespace, name):
        return self.table.get((type, name))


class ByTree(arbo.PythonElementClassLookup):
    def lookup(self, doc, element):
        if element.tag == "root":
            return Root
        if element.tag == "plain" and element.getprevious() is not None:
            return Plain
        return None


def namespace_lookup(fallback=None):
    lookup = arbo.ElementNamespaceClassLookup(fallback)
    lookup.get_namespace("urn:a")["item"] = Item
    lookup.get_namespace(None)[None] = Plain
    return lookup


SCHEMES = [
    pytest.param(lambda: None, BUILTIN, id="none"),
    pytest.param(arbo.ElementDefaultClassLookup, BUILTIN, id="default-empty"),
    pytest.param(lambda: arbo.ElementDefaultClassLookup(element=Plain, comment=Note, pi=Target, entity=Ent),
                 ["Plain", "Plain", "Plain", "Ent", "Note", "Target"], id="default-classes"),
    pytest.param(lambda: arbo.AttributeBasedElementClassLookup("kind", {"r": Root, "x": Item, None: Plain}),
                 ["Root", "Item", "Plain"] + BUILTIN[3:], id="attribute"),
    # the namespaced attribute name does not see the attribute without namespace
    pytest.param(lambda: arbo.AttributeBasedElementClassLookup("{urn:a}kind", {"x": Item, None: Plain}),
                 ["Plain", "_Element", "Plain"] + BUILTIN[3:], id="attribute-namespaced"),
    pytest.param(lambda: arbo.AttributeBasedElementClassLookup(
        "kind", {"x": Item}, arbo.ElementDefaultClassLookup(element=Other, comment=Note)),
        ["Other", "Item", "Other", "_Entity", "Note", "_ProcessingInstruction"], id="attribute-fallback"),
    pytest.param(ByName, ["_Element", "Item", "_Element", "Ent", "Note", "Target"], id="custom"),
    pytest.param(ByTree, ["Root", "_Element", "Plain"] + BUILTIN[3:], id="python"),
    pytest.param(namespace_lookup, ["Plain", "Item", "Plain"] + BUILTIN[3:], id="namespace"),
    pytest.param(lambda: namespace_lookup(arbo.ElementDefaultClassLookup(comment=Note)),
                 ["Plain", "Item", "Plain", "_Entity", "Note", "_ProcessingInstruction"], id="namespace-fallback"),
]


@pytest.mark.parametrize("make, expected", SCHEMES)
def test_scheme_on_parser(make, expected):
    assert classes_of(parse_fixture(make())) == expected


@pytest.mark.parametrize("make, expected", SCHEMES)
def test_scheme_installed_globally(global_lookup, make, expected):
    global_lookup(make())
    assert classes_of(parse_fixture()) == expected


def test_user_parser_based_lookup_answers_with_its_fallback(global_lookup):
    global_lookup(arbo.ParserBasedElementClassLookup(arbo.ElementDefaultClassLookup(element=Other)))
    assert classes_of(parse_fixture()) == ["Other", "Other", "Other"] + BUILTIN[3:]
    assert type(parse_fixture(arbo.ElementDefaultClassLookup(element=Plain))) is Plain


def test_parser_lookup_is_per_parser():
    custom = parse_fixture(arbo.ElementDefaultClassLookup(element=Plain))
    plain = parse_fixture()
    assert type(custom) is Plain
    assert type(plain) is arbo._Element


def test_parser_lookup_is_read_when_proxies_are_made():
    parser = arbo.XMLParser()
    root = arbo.fromstring(b"<r><a/><b/></r>", parser)
    first = root[0]
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Plain))
    assert type(first) is arbo._Element  # made before
    assert type(root[1]) is Plain


@pytest.mark.parametrize("lookup", [
    pytest.param(arbo.ElementClassLookup(), id="plain"),
    pytest.param(arbo.FallbackElementClassLookup(), id="fallback"),
])
def test_parser_lookup_without_function_uses_fallback(lookup):
    assert classes_of(parse_fixture(lookup)) == BUILTIN


def test_new_elements_follow_the_default_parser():
    parser = arbo.get_default_parser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Plain))
    try:
        assert type(arbo.Element("x")) is Plain
    finally:
        parser.set_element_class_lookup(None)
    assert type(arbo.Element("x")) is arbo._Element


# ---- the hook ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("reset", [
    pytest.param(lambda: arbo.set_element_class_lookup(), id="no-argument"),
    pytest.param(lambda: arbo.set_element_class_lookup(None), id="none"),
    pytest.param(lambda: arbo.set_element_class_lookup(lookup=None), id="keyword"),
    pytest.param(lambda: arbo.set_element_class_lookup(arbo.ElementClassLookup()), id="plain-lookup"),
    pytest.param(lambda: arbo.set_element_class_lookup(arbo.FallbackElementClassLookup()), id="fallback-lookup"),
])
def test_default_restored(global_lookup, reset):
    global_lookup(arbo.ElementDefaultClassLookup(element=Other))
    assert type(parse_fixture()) is Other
    reset()
    # the parser-based default is back: the parser's own lookup counts again
    assert type(parse_fixture(arbo.ElementDefaultClassLookup(element=Plain))) is Plain
    assert classes_of(parse_fixture()) == BUILTIN


def test_namespace_lookup_subclass_without_base_init_installs_default(global_lookup):
    class Lazy(arbo.ElementNamespaceClassLookup):
        def __init__(self):
            pass

    global_lookup(Lazy())
    assert type(parse_fixture(arbo.ElementDefaultClassLookup(element=Plain))) is Plain


@pytest.mark.parametrize("call, name, given", [
    pytest.param(lambda: arbo.set_element_class_lookup(42), "lookup", "int", id="set-lookup"),
    pytest.param(lambda: arbo.FallbackElementClassLookup("x"), "fallback", "str", id="fallback-init"),
    pytest.param(lambda: arbo.ElementNamespaceClassLookup(1.5), "fallback", "float", id="namespace-init"),
    pytest.param(lambda: arbo.CustomElementClassLookup(fallback=[]), "fallback", "list", id="custom-init"),
    pytest.param(lambda: arbo.AttributeBasedElementClassLookup("a", {}, 3), "fallback", "int", id="attribute-init"),
    pytest.param(lambda: arbo.FallbackElementClassLookup().set_fallback(None), "lookup", "NoneType",
                 id="set-fallback-none"),
    pytest.param(lambda: arbo.FallbackElementClassLookup().set_fallback(object()), "lookup", "object",
                 id="set-fallback-object"),
])
def test_lookup_argument_types(call, name, given):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == (
        "Argument '%s' has incorrect type (expected krux.arbo.ElementClassLookup, got %s)" % (name, given))


def test_fallback_property():
    lookup = arbo.FallbackElementClassLookup()
    assert lookup.fallback is None
    lookup.set_fallback(arbo.ElementClassLookup())
    assert lookup.fallback is None
    scheme = arbo.ElementDefaultClassLookup()
    lookup.set_fallback(scheme)
    assert lookup.fallback is scheme
    with pytest.raises(AttributeError):
        lookup.fallback = None


def test_fallback_reinitialised_without_argument():
    lookup = ByName(arbo.ElementDefaultClassLookup(element=Other))
    assert type(parse_fixture(lookup)) is Other
    lookup.__init__()
    assert lookup.fallback is None
    assert classes_of(parse_fixture(lookup)) == ["_Element", "Item", "_Element", "Ent", "Note", "Target"]


# ---- ElementDefaultClassLookup -------------------------------------------------------------------------------

def test_default_lookup_members():
    lookup = arbo.ElementDefaultClassLookup()
    assert (lookup.element_class, lookup.comment_class, lookup.entity_class, lookup.pi_class) == (
        arbo._Element, arbo._Comment, arbo._Entity, None)
    with pytest.raises(AttributeError):
        lookup.element_class = Plain


@pytest.mark.parametrize("kwargs, message", [
    pytest.param({"element": str}, "element class must be subclass of ElementBase", id="element"),
    pytest.param({"comment": Plain}, "comment class must be subclass of CommentBase", id="comment"),
    pytest.param({"pi": Note}, "PI class must be subclass of PIBase", id="pi"),
    pytest.param({"entity": Target}, "Entity class must be subclass of EntityBase", id="entity"),
])
def test_default_lookup_refuses_wrong_classes(kwargs, message):
    with pytest.raises(TypeError) as info:
        arbo.ElementDefaultClassLookup(**kwargs)
    assert str(info.value) == message


def test_default_lookup_keeps_members_stored_before_a_failure():
    lookup = arbo.ElementDefaultClassLookup()
    with pytest.raises(TypeError) as info:
        lookup.__init__(comment=Note, entity=str)
    assert str(info.value) == "Entity class must be subclass of EntityBase"
    assert lookup.comment_class is Note


def test_default_lookup_non_class_argument():
    with pytest.raises(TypeError):
        arbo.ElementDefaultClassLookup(element=3)


def test_default_lookup_pi_class_wins_over_stylesheet_rule():
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(pi=Target))
    root = arbo.fromstring(b'<?xml-stylesheet type="text/xsl" href="s.xsl"?><r/>', parser)
    assert type(root.getprevious()) is Target


def test_uninitialised_default_lookup_subclass():
    class Lazy(arbo.ElementDefaultClassLookup):
        def __init__(self):
            pass

    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Lazy())
    with pytest.raises(TypeError) as info:
        arbo.fromstring(b"<r/>", parser)
    assert str(info.value) == "Element class is not a type, got <class 'NoneType'>"
    root = arbo.fromstring(b"<?pi x?><r/>", arbo.XMLParser())
    parser.set_element_class_lookup(None)
    root = arbo.fromstring(b"<?pi x?><r/>", parser)
    parser.set_element_class_lookup(Lazy())
    assert type(root.getprevious()) is arbo._ProcessingInstruction


def test_uninitialised_attribute_lookup_uses_fallback():
    class Lazy(arbo.AttributeBasedElementClassLookup):
        def __init__(self):
            pass

    assert classes_of(parse_fixture(Lazy())) == BUILTIN


# ---- what user lookups see and return ------------------------------------------------------------------------

def test_custom_lookup_arguments():
    seen = []

    class Recorder(arbo.CustomElementClassLookup):
        def lookup(self, type, doc, namespace, name):
            seen.append((type, namespace, name, doc is not None))
            return None

    root = parse_fixture(Recorder())
    seen.clear()
    list(root.iter())
    assert seen == [
        ("element", "urn:a", "item", True),
        ("element", None, "plain", True),
        ("entity", None, "ent", True),
        ("comment", None, "comment", True),
        ("PI", None, "target", True),
    ]


def test_custom_lookup_base_method_returns_none():
    assert arbo.CustomElementClassLookup().lookup("element", None, None, "x") is None
    assert arbo.PythonElementClassLookup().lookup(None, None) is None
    with pytest.raises(TypeError):
        arbo.CustomElementClassLookup().lookup("element")


@pytest.mark.parametrize("answer, expected", [
    pytest.param(str, "result of class lookup must be subclass of <class 'krux.arbo.ElementBase'>, got <class 'type'>",
                 id="str-class"),
    pytest.param("text", "result of class lookup must be subclass of <class 'krux.arbo.ElementBase'>, got <class 'str'>",
                 id="string"),
    pytest.param(3, "result of class lookup must be subclass of <class 'krux.arbo.ElementBase'>, got <class 'int'>",
                 id="number"),
    pytest.param(Note, "result of class lookup must be subclass of <class 'krux.arbo.ElementBase'>, got <class 'type'>",
                 id="comment-class-for-element"),
    pytest.param(arbo._Element,
                 "result of class lookup must be subclass of <class 'krux.arbo.ElementBase'>, got <class 'type'>",
                 id="plain-element-class"),
])
def test_user_lookup_wrong_answers(answer, expected):
    class Wrong(arbo.CustomElementClassLookup):
        def lookup(self, type, doc, namespace, name):
            return answer

    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Wrong())
    with pytest.raises(TypeError) as info:
        arbo.fromstring(b"<r/>", parser)
    assert str(info.value) == expected


def test_wrong_family_for_comment():
    class Wrong(arbo.PythonElementClassLookup):
        def lookup(self, doc, element):
            return Plain if element.tag is arbo.Comment else None

    root = arbo.fromstring(b"<r><!--c--></r>", parser_with(Wrong()))
    with pytest.raises(TypeError) as info:
        root[0]
    assert str(info.value) == ("result of class lookup must be subclass of <class 'krux.arbo.CommentBase'>, "
                               "got <class 'type'>")


def parser_with(lookup):
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(lookup)
    return parser


def test_attribute_mapping_checked_at_first_use():
    lookup = arbo.AttributeBasedElementClassLookup("k", {"bad": str})
    root = arbo.fromstring(b'<r><ok/><x k="bad"/></r>', parser_with(lookup))
    assert type(root[0]) is arbo._Element
    with pytest.raises(TypeError) as info:
        root[1]
    assert str(info.value).startswith("result of class lookup must be subclass of ")


@pytest.mark.parametrize("attribute_name, mapping, exc", [
    pytest.param("", {}, ValueError, id="empty-name"),
    pytest.param("{urn:x", {}, ValueError, id="bad-tag"),
    pytest.param(3, {}, TypeError, id="number-name"),
    pytest.param("a", 5, TypeError, id="bad-mapping"),
])
def test_attribute_lookup_bad_arguments(attribute_name, mapping, exc):
    with pytest.raises(exc):
        arbo.AttributeBasedElementClassLookup(attribute_name, mapping)


def test_attribute_mapping_is_copied():
    mapping = {"x": Item}
    lookup = arbo.AttributeBasedElementClassLookup("k", mapping)
    mapping["x"] = Plain
    assert type(arbo.fromstring(b'<r k="x"/>', parser_with(lookup))) is Item


# ---- bad lookups never leave a node without a proxy rule -------------------------------------------------------

class Raising(arbo.CustomElementClassLookup):
    def lookup(self, type, doc, namespace, name):
        if name == "bad":
            raise ValueError("lookup failed")
        return None


def test_raising_lookup_then_recovery():
    parser = parser_with(Raising())
    root = arbo.fromstring(b"<r><bad/><good/></r>", parser)
    with pytest.raises(ValueError, match="lookup failed"):
        root[0]
    assert type(root[1]) is arbo._Element
    parser.set_element_class_lookup(None)
    assert type(root[0]) is arbo._Element
    assert root[0] is root[0]


def test_raising_lookup_during_parse():
    with pytest.raises(ValueError, match="lookup failed"):
        arbo.fromstring(b"<bad/>", parser_with(Raising()))


def test_lookup_replacing_itself_mid_call(global_lookup):
    class Switching(arbo.CustomElementClassLookup):
        def lookup(self, type, doc, namespace, name):
            arbo.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Other))
            return Item

    global_lookup(Switching())
    root = arbo.fromstring(b"<r><a/></r>")
    assert type(root) is Item
    assert type(root[0]) is Other


def test_parser_lookup_replaced_mid_call():
    parser = arbo.XMLParser()

    class Dropping(arbo.CustomElementClassLookup):
        def lookup(self, type, doc, namespace, name):
            parser.set_element_class_lookup(None)
            gc.collect()
            return Item

    parser.set_element_class_lookup(Dropping())
    root = arbo.fromstring(b"<r><a/></r>", parser)
    assert type(root) is Item
    assert type(root[0]) is arbo._Element


def test_lookup_clearing_the_tree_around_the_node():
    parser = arbo.XMLParser()
    root = arbo.fromstring(b"<r><a><b/><c/></a></r>", parser)

    class Clearing(arbo.CustomElementClassLookup):
        def lookup(self, type, doc, namespace, name):
            if name == "b":
                root.clear()  # b's parent goes from the tree while b's class is looked up
                gc.collect()
            return Item

    child = root[0]
    parser.set_element_class_lookup(Clearing())
    b = child[0]
    assert b.tag == "b"
    assert b.getparent() is child
    assert len(root) == 0


def test_lookup_that_reaches_the_node_itself():
    holder = {}

    class Reaching(arbo.CustomElementClassLookup):
        def lookup(self, type, doc, namespace, name):
            if name == "b" and "b" not in holder:
                holder["b"] = holder["root"][0]  # the node asked about, reached meanwhile
            return Item

    parser = arbo.XMLParser()
    holder["root"] = arbo.fromstring(b"<r><b/></r>", parser)
    parser.set_element_class_lookup(Reaching())
    first = holder["root"][0]
    assert first is holder["b"]
    assert holder["root"][0] is first


@pytest.mark.parametrize("make_cycle", [
    pytest.param(lambda a, b: a.set_fallback(a), id="self"),
    pytest.param(lambda a, b: (a.set_fallback(b), b.set_fallback(a)), id="two"),
])
def test_fallback_cycles_fail_cleanly(make_cycle):
    first, second = arbo.CustomElementClassLookup(), arbo.CustomElementClassLookup()
    make_cycle(first, second)
    with pytest.raises(RecursionError):
        arbo.fromstring(b"<r/>", parser_with(first))


def test_parser_based_lookup_on_its_own_parser_fails_cleanly():
    with pytest.raises(RecursionError):
        arbo.fromstring(b"<r/>", parser_with(arbo.ParserBasedElementClassLookup()))


# ---- _init() -----------------------------------------------------------------------------------------------

class Counting(arbo.ElementBase):
    calls = 0

    def _init(self):
        type(self).calls += 1


class FailingInit(arbo.ElementBase):
    def _init(self):
        raise RuntimeError("init failed")


def test_init_runs_once_per_new_proxy():
    Counting.calls = 0
    root = arbo.fromstring(b"<r><a/></r>", parser_with(arbo.ElementDefaultClassLookup(element=Counting)))
    assert Counting.calls == 1
    child = root[0]
    assert root[0] is child
    assert Counting.calls == 2
    del child
    root[0]
    assert Counting.calls == 3


def test_failing_init_then_again():
    parser = arbo.XMLParser()
    root = arbo.fromstring(b"<r><a/></r>", parser)
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=FailingInit))
    for _ in range(2):
        with pytest.raises(RuntimeError, match="init failed"):
            root[0]
    parser.set_element_class_lookup(None)
    assert type(root[0]) is arbo._Element


def test_failing_init_of_new_element_in_document():
    parser = arbo.XMLParser()
    root = arbo.fromstring(b"<r/>", parser)
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=FailingInit))
    try:
        with pytest.raises(RuntimeError):
            arbo.SubElement(root, "child")
        with pytest.raises(RuntimeError):
            root.makeelement("other")
    finally:
        parser.set_element_class_lookup(None)
    assert len(root) == 0
    assert arbo.tostring(root) == b"<r/>"


# ---- identity and moves ----------------------------------------------------------------------------------------

def test_identity_across_access_and_moves():
    source = arbo.fromstring(b"<r><a/><b/></r>", parser_with(arbo.ElementDefaultClassLookup(element=Item)))
    target = arbo.Element("t")
    child = source[0]
    assert source[0] is child and type(child) is Item
    target.append(child)
    assert target[0] is child and type(child) is Item
    del child
    gc.collect()
    # a new proxy in the new document: the lookup of that document's parser decides
    assert type(target[0]) is arbo._Element
    assert type(source[0]) is Item


def test_class_after_move_into_document_of_custom_parser():
    holder = arbo.fromstring(b"<h/>", parser_with(arbo.ElementDefaultClassLookup(element=Plain)))
    moved = arbo.SubElement(arbo.Element("x"), "m")
    assert type(moved) is arbo._Element
    holder.append(moved)
    del moved
    gc.collect()
    assert type(holder[0]) is Plain


def test_iteration_uses_lookup_for_every_kind():
    root = parse_fixture(arbo.ElementDefaultClassLookup(element=Plain, comment=Note, pi=Target, entity=Ent))
    assert [type(c).__name__ for c in root] == ["Plain", "Plain", "Ent", "Note", "Target"]
    assert [type(c).__name__ for c in root.iterchildren(reversed=True)] == ["Target", "Note", "Ent", "Plain", "Plain"]
    copied = root.__copy__()
    assert type(copied) is Plain  # a copy keeps the parser of its source


# ---- the xml-stylesheet rule of the default lookup ----------------------------------------------------------

@pytest.mark.parametrize("pi, cls", [
    pytest.param(b'<?xml-stylesheet type="text/xsl" href="s.xsl"?>', "_XSLTProcessingInstruction", id="xsl"),
    pytest.param(b'<?xml-stylesheet type="text/css" href="s.css"?>', "_ProcessingInstruction", id="css"),
    pytest.param(b'<?XML-STYLESHEET type="text/xsl" href="s.xsl"?>', "_ProcessingInstruction", id="upper-target"),
    pytest.param(b'<?xml-stylesheet?>', "_ProcessingInstruction", id="no-data"),
])
def test_stylesheet_pi_class(pi, cls):
    root = arbo.fromstring(pi + b"<r/>")
    assert type(root.getprevious()) is getattr(arbo, cls)


def test_lookup_that_reads_the_node_and_lets_go():
    seen = []

    class Peeking(arbo.CustomElementClassLookup):
        def lookup(self, type, doc, namespace, name):
            if type == "element" and name != "r":
                index = ["a", "b"].index(name)
                seen.append(holder[0][index].tag)  # the node asked about, dropped again at once
            return Item

    parser = arbo.XMLParser()
    holder = [arbo.fromstring(b"<r><a/><b/></r>", parser)]
    parser.set_element_class_lookup(Peeking())
    assert [(type(c), c.tag) for c in holder[0]] == [(Item, "a"), (Item, "b")]
    assert seen == ["a", "b"]


# ---- a lookup that runs XInclude on the document it is asked about ------------------------------------------

INCLUDING = '<r xmlns:xi="http://www.w3.org/2001/XInclude"><a/><xi:include href="inc.xml"/><b><c/></b><d/></r>'
XI_INCLUDE = "{http://www.w3.org/2001/XInclude}include"


def walked_tags(walk, root):
    return [e.tag.split("}")[-1] for e in {
        "findall": lambda: root.findall(".//*"), "iterfind": lambda: list(root.iterfind(".//*")),
        "iter": lambda: list(root.iter()), "iterdescendants": lambda: list(root.iterdescendants()),
        "iterchildren": lambda: list(root.iterchildren()), "list": lambda: list(root),
        "getchildren": lambda: root.getchildren(), "itersiblings": lambda: list(root[0].itersiblings()),
    }[walk]()]


@pytest.mark.parametrize("walk, tags", [
    # a lazy walk gives the node it took, which reads as the former include, and goes on through the tree as the
    # lookup left it: into what the include brought in
    ("findall", ["a", "include", "i", "j", "b", "c", "d"]),
    ("iterfind", ["a", "include", "i", "j", "b", "c", "d"]),
    ("iter", ["r", "a", "include", "i", "j", "b", "c", "d"]),
    ("iterdescendants", ["a", "include", "i", "j", "b", "c", "d"]),
    ("iterchildren", ["a", "include", "i", "b", "d"]),
    ("list", ["a", "include", "i", "b", "d"]),
    ("itersiblings", ["include", "i", "b", "d"]),
    # a one-call walk gives the children it took
    ("getchildren", ["a", "include", "b", "d"]),
])
def test_lookup_that_runs_xinclude_on_the_element_it_is_asked_about(tmp_path, walk, tags):
    (tmp_path / "inc.xml").write_text("<i><j/></i>")
    (tmp_path / "m.xml").write_text(INCLUDING)
    asked = []

    class IncludesOnce(arbo.CustomElementClassLookup):
        def lookup(self, node_type, document, namespace, name):
            if asked == ["armed"] and "{%s}%s" % (namespace, name) == XI_INCLUDE:
                asked.append(name)
                tree.xinclude()  # turns the element asked about into the include's start marker
            return None
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(IncludesOnce())
    tree = arbo.parse(str(tmp_path / "m.xml"), parser)
    root = tree.getroot()
    asked.append("armed")
    assert walked_tags(walk, root) == tags
    assert asked == ["armed", "include"]
    assert arbo.tostring(root) == arbo.tostring(arbo.XML(
        '<r xmlns:xi="http://www.w3.org/2001/XInclude"><a/><i><j/></i><b><c/></b><d/></r>'))
