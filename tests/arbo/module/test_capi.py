"""The exported C API: the capsule table __capi__, the dynamic symbols and type objects, the __vtable__
capsules, and the exported functions as a sibling module binds and calls them."""
import ctypes
import shutil
import subprocess

import pytest

from krux import arbo
from conftest import build_only_module

capitest = build_only_module("_kruxcapitest")

# name -> signature text, in table order
SIGNATURES = [
    ("getNsTag", "PyObject *(PyObject *)"),
    ("getNsTagWithEmptyNs", "PyObject *(PyObject *)"),
    ("utf8", "PyObject *(PyObject *)"),
    ("lookupDefaultElementClass", "PyObject *(PyObject *, PyObject *, xmlNode *)"),
    ("lookupNamespaceElementClass", "PyObject *(PyObject *, PyObject *, xmlNode *)"),
    ("pyunicode", "PyObject *(const xmlChar *)"),
    ("namespacedNameFromNsName", "PyObject *(const xmlChar *, const xmlChar *)"),
    ("getAttributeValue", "PyObject *(struct KruxElement *, PyObject *, PyObject *)"),
    ("iterattributes", "PyObject *(struct KruxElement *, int)"),
    ("callLookupFallback",
     "PyObject *(struct KruxFallbackElementClassLookup *, struct KruxDocument *, xmlNode *)"),
    ("namespacedName", "PyObject *(xmlNode *)"),
    ("tailOf", "PyObject *(xmlNode *)"),
    ("textOf", "PyObject *(xmlNode *)"),
    ("attributeValueFromNsName", "PyObject *(xmlNode *, const xmlChar *, const xmlChar *)"),
    ("collectAttributes", "PyObject *(xmlNode *, int)"),
    ("attributeValue", "PyObject *(xmlNode *, xmlAttr *)"),
    ("delAttribute", "int (struct KruxElement *, PyObject *)"),
    ("setAttributeValue", "int (struct KruxElement *, PyObject *, PyObject *)"),
    ("appendChildToElement", "int (struct KruxElement *, struct KruxElement *)"),
    ("hasChild", "int (xmlNode *)"),
    ("hasTail", "int (xmlNode *)"),
    ("hasText", "int (xmlNode *)"),
    ("setNodeText", "int (xmlNode *, PyObject *)"),
    ("setTailText", "int (xmlNode *, PyObject *)"),
    ("delAttributeFromNsName", "int (xmlNode *, const xmlChar *, const xmlChar *)"),
    ("tagMatches", "int (xmlNode *, const xmlChar *, const xmlChar *)"),
    ("documentOrRaise", "struct KruxDocument *(PyObject *)"),
    ("rootNodeOrRaise", "struct KruxElement *(PyObject *)"),
    ("makeElement", "struct KruxElement *(PyObject *, struct KruxDocument *, PyObject *, PyObject *, PyObject *, "
                    "PyObject *, PyObject *)"),
    ("deepcopyNodeToDocument", "struct KruxElement *(struct KruxDocument *, xmlNode *)"),
    ("elementFactory", "struct KruxElement *(struct KruxDocument *, xmlNode *)"),
    ("makeSubElement", "struct KruxElement *(struct KruxElement *, PyObject *, PyObject *, PyObject *, PyObject *, "
                       "PyObject *)"),
    ("elementTreeFactory", "struct KruxElementTree *(struct KruxElement *)"),
    ("newElementTree", "struct KruxElementTree *(struct KruxElement *, PyObject *)"),
    ("adoptExternalDocument", "struct KruxElementTree *(xmlDoc *, PyObject *, int)"),
    ("setElementClassLookupFunction", "void (_element_class_lookup_function, PyObject *)"),
    ("appendChild", "void (struct KruxElement *, struct KruxElement *)"),
    ("iteratorStoreNext", "void (struct KruxElementIterator *, struct KruxElement *)"),
    ("initTagMatch", "void (struct KruxElementTagMatcher *, PyObject *)"),
    ("nextElement", "xmlNode *(xmlNode *)"),
    ("previousElement", "xmlNode *(xmlNode *)"),
    ("findChild", "xmlNode *(xmlNode *, Py_ssize_t)"),
    ("findChildBackwards", "xmlNode *(xmlNode *, Py_ssize_t)"),
    ("findChildForwards", "xmlNode *(xmlNode *, Py_ssize_t)"),
    ("findOrBuildNodeNsPrefix", "xmlNs *(struct KruxDocument *, xmlNode *, const xmlChar *, const xmlChar *)"),
]

TYPES = [
    ("KruxDocumentType", "_Document"),
    ("KruxElementType", "_Element"),
    ("KruxElementTreeType", "_ElementTree"),
    ("KruxElementTagMatcherType", "_ElementTagMatcher"),
    ("KruxElementIteratorType", "_ElementIterator"),
    ("KruxElementBaseType", "ElementBase"),
    ("KruxElementClassLookupType", "ElementClassLookup"),
    ("KruxFallbackElementClassLookupType", "FallbackElementClassLookup"),
]

_capsule_is_valid = ctypes.pythonapi.PyCapsule_IsValid
_capsule_is_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_is_valid.restype = ctypes.c_int
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_pointer.restype = ctypes.c_void_p


@pytest.fixture(scope="module")
def library():
    return ctypes.CDLL(arbo.__file__)


@pytest.fixture(autouse=True)
def default_lookup():
    yield
    arbo.set_element_class_lookup()


# ---- the table ------------------------------------------------------------------------------------------------

def test_table_names_in_order():
    assert list(arbo.__capi__) == [name for name, _ in SIGNATURES]


@pytest.mark.parametrize("name, signature", SIGNATURES, ids=[n for n, _ in SIGNATURES])
def test_capsule_signature_and_symbol(library, name, signature):
    capsule = arbo.__capi__[name]
    assert _capsule_is_valid(capsule, signature.encode()) == 1
    assert _capsule_is_valid(capsule, (signature + " ").encode()) == 0
    assert _capsule_is_valid(capsule, signature.replace(" *", "*", 1).encode()) == 0
    symbol = ctypes.cast(getattr(library, name), ctypes.c_void_p).value
    assert _capsule_pointer(capsule, signature.encode()) == symbol


def test_table_order_is_by_signature_text():
    keys = [(sig.encode(), name.encode()) for name, sig in SIGNATURES]
    assert keys == sorted(keys)


@pytest.mark.parametrize("symbol, name", TYPES, ids=[n for _, n in TYPES])
def test_exported_type_objects(library, symbol, name):
    assert ctypes.addressof(ctypes.c_char.in_dll(library, symbol)) == id(getattr(arbo, name))


def test_only_the_api_is_exported():
    nm = shutil.which("nm")
    if not nm:
        pytest.skip("nm is not available")
    out = subprocess.run([nm, "-D", "--defined-only", arbo.__file__], capture_output=True, text=True, check=True)
    exported = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    assert exported == {"PyInit_arbo"} | {s for s, _ in TYPES} | {n for n, _ in SIGNATURES}


def test_binding_checks_signatures():
    capitest.bind()
    table = dict(arbo.__capi__)
    assert capitest.bind_entry(table, "getNsTag", "PyObject *(PyObject *)")
    with pytest.raises(ImportError) as info:
        capitest.bind_entry(table, "getNsTag", "PyObject *(PyObject*)")
    assert "wrong signature" in str(info.value)
    with pytest.raises(ImportError):
        capitest.bind_entry(table, "noSuchFunction", "int (void)")


def test_layouts_match_the_classes():
    for name, size in capitest.layout_sizes().items():
        assert getattr(arbo, name).__basicsize__ == size
        assert capitest.import_type(name, size) is getattr(arbo, name)
    with pytest.raises(ImportError):
        capitest.import_type("_Element", 1)


# ---- __vtable__ -----------------------------------------------------------------------------------------------

def all_krux_classes():
    found, stack = {}, [object]
    while stack:
        cls = stack.pop()
        for sub in type.__subclasses__(cls):
            if sub.__module__ == "krux.arbo" and sub.__name__ not in found:
                found[sub.__name__] = sub
            stack.append(sub)
    return found


WITH_TABLE = [
    "_TempStore", "_ExceptionContext", "_LogEntry", "_BaseErrorLog", "_ListErrorLog", "_ErrorLogContext",
    "_ErrorLog", "_DomainErrorLog", "_RotatingErrorLog", "PyErrorLog", "_Document", "DocInfo",
    "__ContentOnlyElement", "_Comment", "_ProcessingInstruction", "_Entity", "_ElementTree", "_ElementTagMatcher",
    "_ElementIterator", "_MultiTagMatcher", "_ElementMatchIterator", "ElementChildIterator", "SiblingsIterator",
    "AncestorsIterator", "ElementDepthFirstIterator", "_ReadOnlyProxy", "_ReadOnlyPIProxy", "_ReadOnlyEntityProxy",
    "_ReadOnlyElementProxy", "_OpaqueDocumentWrapper", "_ModifyContentOnlyProxy", "_ModifyContentOnlyPIProxy",
    "_ModifyContentOnlyEntityProxy", "_AppendOnlyElementProxy", "CommentBase", "PIBase", "EntityBase",
    "FallbackElementClassLookup", "AttributeBasedElementClassLookup", "ParserBasedElementClassLookup",
    "CustomElementClassLookup", "PythonElementClassLookup", "_NamespaceRegistry", "_ClassNamespaceRegistry",
    "ElementNamespaceClassLookup", "_FunctionNamespaceRegistry", "_XPathFunctionNamespaceRegistry",
    "_ResolverRegistry", "_ResolverContext", "_ParserDictionaryContext", "_FileReaderContext", "_ParserContext",
    "_BaseParser", "_FeedParser", "XMLParser", "XMLPullParser", "ETCompatXMLParser", "HTMLParser",
    "HTMLPullParser", "_SaxParserTarget", "_SaxParserContext", "TreeBuilder", "_PythonSaxParserTarget",
    "_TargetParserContext", "_FilelikeWriter", "C14NWriterTarget", "_IncrementalFileWriter", "_AsyncDataWriter",
    "_AsyncIncrementalFileWriter", "iterparse", "iterwalk", "_HoldingIterwalk", "_IDDict", "_ExsltRegExp",
    "_BaseContext", "_XPathContext", "_XPathEvaluatorBase", "XPathElementEvaluator", "XPathDocumentEvaluator", "XPath",
    "ETXPath", "_XSLTResolverContext", "XSLTAccessControl", "_XSLTContext", "XSLT", "_XSLTResultTree",
    "_XSLTProcessingInstruction", "XSLTExtension", "_Validator", "DTD", "RelaxNG", "XMLSchema",
    "_ParserSchemaValidationContext", "Schematron",
]


def test_vtable_capsules():
    classes = all_krux_classes()
    assert [name for name in WITH_TABLE if name not in classes] == []
    with_capsule = {name for name, cls in classes.items() if "__vtable__" in cls.__dict__}
    assert sorted(with_capsule) == sorted(WITH_TABLE)
    for name in WITH_TABLE:
        capsule = classes[name].__dict__["__vtable__"]
        assert _capsule_is_valid(capsule, None) == 1
    for name in ("_Element", "ElementBase", "ElementClassLookup"):
        assert "__vtable__" not in classes[name].__dict__


# ---- the functions, called as C code calls them ------------------------------------------------------------

@pytest.fixture
def tree():
    return arbo.fromstring(b'<r xmlns:n="urn:n" a="1" n:b="2">text<x/>t1<n:y/><!--c-->t2<z/>last</r>')


@pytest.mark.parametrize("node, href, name, expected", [
    pytest.param(None, None, b"x", (-1, False), id="null-node"),
    pytest.param("y", None, b"y", (0, False), id="name-no-href-namespaced"),
    pytest.param("y", b"", b"y", (0, False), id="name-empty-href-namespaced"),
    pytest.param("y", b"urn:n", b"y", (1, False), id="name-and-href"),
    pytest.param("x", None, b"x", (1, False), id="plain-name"),
    pytest.param("x", b"", None, (1, False), id="empty-href-any-name"),
    pytest.param("x", None, None, (1, False), id="any-element"),
    # both NULL also matches comments: the iterators rely on it
    pytest.param("c", None, None, (1, False), id="any-comment"),
    pytest.param("c", None, b"comment", (0, False), id="comment-by-name"),
])
def test_tag_matches(tree, node, href, name, expected):
    nodes = {"x": tree[0], "y": tree[1], "c": tree[2]}
    assert capitest.tag_matches(nodes.get(node), href, name) == expected


@pytest.mark.parametrize("index, how, tag", [
    pytest.param(0, "any", "x", id="first"),
    pytest.param(-1, "any", "z", id="last-after-text"),
    pytest.param(-3, "any", "{urn:n}y", id="third-from-end"),
    pytest.param(9, "any", None, id="too-far"),
    pytest.param(-9, "any", None, id="too-far-back"),
    pytest.param(1, "forwards", "{urn:n}y", id="forwards"),
    pytest.param(-1, "forwards", None, id="forwards-negative"),
    pytest.param(0, "backwards", "z", id="backwards"),
    pytest.param(2, "backwards", "{urn:n}y", id="backwards-third"),
])
def test_find_child(tree, index, how, tag):
    found = capitest.find_child(tree, index, how)
    if tag is None:
        assert found is None
    else:
        assert found.tag == tag


def test_find_child_of_empty_element():
    empty = arbo.Element("e")
    assert capitest.find_child(empty, 0, "forwards") is None
    assert capitest.find_child(empty, 0, "backwards") is None


def test_siblings(tree):
    assert capitest.siblings(tree[1]) == (tree[0], tree[2])
    assert capitest.siblings(None) == (None, None)


@pytest.mark.parametrize("href, name, expected, remaining", [
    pytest.param(None, b"a", (0, False), ["{urn:n}b"], id="plain"),
    pytest.param(b"urn:n", b"b", (0, False), ["a"], id="namespaced"),
    pytest.param(None, b"missing", (-1, False), ["a", "{urn:n}b"], id="missing"),
    pytest.param(None, b"b", (-1, False), ["a", "{urn:n}b"], id="namespaced-without-href"),
])
def test_del_attribute_from_ns_name(tree, href, name, expected, remaining):
    assert capitest.del_attribute_ns(tree, href, name) == expected
    assert tree.keys() == remaining


def test_flags(tree):
    assert capitest.has_flags(tree) == (1, 0, 1)
    assert capitest.has_flags(tree[0]) == (0, 1, 0)
    assert capitest.has_flags(None) == (0, 0, 0)


def test_has_text_after_xinclude_start():
    element = arbo.fromstring(b"<r>text<c/></r>")
    capitest.insert_xinclude_start(element)
    assert capitest.has_flags(element)[0] == 1
    assert capitest.texts(element) == ("text", None)


def test_texts(tree):
    assert capitest.texts(tree[0]) == (None, "t1")
    assert capitest.texts(None) == (None, None)
    capitest.set_texts(tree[0], "new", None)
    assert (tree[0].text, tree[0].tail) == ("new", None)


def test_set_text_of_null_node():
    with pytest.raises(ValueError) as info:
        capitest.set_texts(None, "x", "y")
    assert str(info.value) == ""


def test_attribute_functions(tree):
    value, names, items, first = capitest.attribute_calls(tree, "new")
    assert value == "new"
    assert names == ["a", "{urn:n}b", "new"]
    assert items == [("a", "1"), ("{urn:n}b", "2"), ("new", "new")]
    assert first == "1"
    assert "new" not in tree.keys()
    assert capitest.attribute_by_ns_name(tree, b"urn:n", b"b") == "2"
    assert capitest.attribute_by_ns_name(tree, None, b"b") is None


@pytest.mark.parametrize("kind, expected", [
    pytest.param(1, ["a", "{urn:n}b", "c"], id="names"),
    pytest.param(2, ["1", "2", "3"], id="values"),
    pytest.param(3, [("a", "1"), ("{urn:n}b", "2"), ("c", "3")], id="pairs"),
])
def test_attribute_iterator(kind, expected):
    element = arbo.fromstring('<e xmlns:n="urn:n" a="1" n:b="2" c="3"/>')
    assert list(capitest.iter_attributes(element, kind)) == expected


def _drop_next_add_other(element):
    del element.attrib["b"]
    element.set("d", "4")  # may take the freed attribute's address


def _drop_next_set_it_again(element):
    del element.attrib["b"]
    element.set("b", "new")


@pytest.mark.parametrize("edit, rest", [
    pytest.param(lambda element: element.attrib.pop("b"), [], id="next-removed"),
    pytest.param(_drop_next_add_other, [], id="next-removed-other-added"),
    pytest.param(_drop_next_set_it_again, ["b"], id="next-set-again-goes-last"),
    pytest.param(lambda element: element.set("b", "changed"), ["b", "c"], id="next-changed"),
    pytest.param(lambda element: element.attrib.pop("a"), ["b", "c"], id="yielded-removed"),
])
def test_attribute_iterator_after_edits(edit, rest):
    for _ in range(5):  # the freed attribute's address is taken again on most runs
        element = arbo.Element("e", a="1", b="2", c="3")
        iterator = capitest.iter_attributes(element, 1)
        assert next(iterator) == "a"
        edit(element)
        assert list(iterator) == rest


def test_name_functions(tree):
    assert capitest.names(tree[1], "{urn:a}b") == (
        (b"urn:a", b"b"), (b"urn:a", b"b"), b"{urn:a}b", "{urn:a}b", "{urn:n}y", "{urn:x}y")
    assert capitest.names(tree[0], "{}b")[:2] == ((None, b"b"), (b"", b"b"))
    with pytest.raises(TypeError):
        capitest.pyunicode_null()


def test_element_factory(tree):
    assert capitest.element_factory(tree, tree[0]) is tree[0]
    with pytest.raises(TypeError):
        capitest.element_factory(None, tree[0])
    with pytest.raises(TypeError):
        capitest.element_factory(tree, None)


def test_documents(tree):
    doc, root = capitest.documents(tree[0])
    assert type(doc).__name__ == "_Document"
    assert root is tree[0]
    with pytest.raises(TypeError) as info:
        capitest.documents(42)
    assert str(info.value) == "Invalid input object: int"


def test_make_elements(tree):
    element, child = capitest.make_elements("made", None, None)
    assert (element.tag, element.text, child.tail) == ("made", "text", "text")
    assert child.getparent() is element
    inside, _ = capitest.make_elements("inside", tree, None)
    assert inside.getparent() is None and inside.getroottree().getroot() is tree
    with pytest.raises(TypeError) as info:
        capitest.make_elements("x", None, object())
    assert str(info.value) == "Cannot convert object to krux.arbo._BaseParser"
    with pytest.raises(TypeError):
        capitest.make_sub_element_null("x")


def test_trees(tree):
    class MyTree(arbo._ElementTree):
        pass

    assert type(capitest.trees(tree, None)) is arbo._ElementTree
    made = capitest.trees(tree, MyTree)
    assert type(made) is MyTree and made.getroot() is tree
    with pytest.raises(TypeError):
        capitest.trees(None, MyTree)


def test_adopt_external_document(tree):
    owned = capitest.adopt_copy(tree, None, True)
    assert owned.getroot().tag == "r" and owned.getroot() is not tree
    copied = capitest.adopt_copy(tree, None, False)
    assert copied.getroot().tag == "r"
    with pytest.raises(ValueError) as info:
        capitest.adopt_null()
    assert str(info.value) == "Illegal document provided: NULL"


def test_copy_and_append(tree):
    target = arbo.Element("t")
    copy = capitest.copy_into(target, tree[0])
    assert copy.tag == "x" and copy.tail == "t1" and copy.getparent() is None
    capitest.append(target, copy, False)
    capitest.append(target, arbo.Element("v"), True)
    assert [c.tag for c in target] == ["x", "v"]
    with pytest.raises(ValueError) as info:
        capitest.append(copy, target, False)
    assert str(info.value) == "cannot append parent to itself"
    with pytest.raises(ValueError):
        capitest.append(copy, target, True)


def test_namespace_prefix(tree):
    assert capitest.namespace_for(tree, "urn:n", None) == "n"
    assert capitest.namespace_for(tree, "urn:new", "p") == "p"


@pytest.mark.parametrize("tag, expected", [
    pytest.param(None, ["{urn:n}y", "Comment", "z"], id="all"),
    pytest.param("z", ["z"], id="name"),
    pytest.param("{urn:n}y", ["{urn:n}y"], id="namespaced"),
    pytest.param(arbo.Comment, ["Comment"], id="comments"),
])
def test_iterator_set_up_through_the_api(tree, tag, expected):
    found = list(capitest.sibling_iterator(tree[0], tag))
    assert [e.tag if isinstance(e.tag, str) else e.tag.__name__ for e in found] == expected


def test_iterator_set_up_with_bad_tag(tree):
    with pytest.raises(ValueError):
        capitest.sibling_iterator(tree[0], "{bad")


# ---- lookups in C ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("mode, exc, message", [
    pytest.param("text", TypeError, "Element class is not a type, got <class 'str'>", id="string"),
    pytest.param("none", TypeError, "Element class is not a type, got <class 'NoneType'>", id="none"),
    pytest.param("null", TypeError, "Element class is not a type, got <class 'NoneType'>", id="null"),
    pytest.param("raise", ValueError, "lookup failed", id="raises"),
])
def test_c_lookups_with_bad_answers(mode, exc, message):
    root = arbo.fromstring(b"<r><a/></r>")
    capitest.install_lookup(mode)
    with pytest.raises(exc) as info:
        root[0]
    assert str(info.value) == message
    capitest.install_lookup("reset")
    assert type(root[0]) is arbo._Element


class Custom(arbo.ElementBase):
    pass


class Note(arbo.CommentBase):
    pass


def test_c_lookup_with_default_state():
    capitest.install_lookup("default", arbo.ElementDefaultClassLookup(element=Custom, comment=Note))
    root = arbo.fromstring(b"<r><!--c--></r>")
    assert type(root) is Custom and type(root[0]) is Note


def test_c_lookup_with_namespace_state():
    lookup = arbo.ElementNamespaceClassLookup(arbo.ElementDefaultClassLookup(comment=Note))
    lookup.get_namespace("urn:a")["r"] = Custom
    capitest.install_lookup("namespace", lookup)
    root = arbo.fromstring(b'<r xmlns="urn:a"><x/><!--c--></r>')
    assert [type(n).__name__ for n in root.iter()] == ["Custom", "_Element", "Note"]


def test_c_lookup_calling_fallback():
    capitest.install_lookup("fallback", arbo.CustomElementClassLookup(arbo.ElementDefaultClassLookup(element=Custom)))
    assert type(arbo.fromstring(b"<r/>")) is Custom


def test_c_lookup_over_state_function():
    lookup = arbo.AttributeBasedElementClassLookup("k", {"c": Custom})
    capitest.install_lookup("state", lookup)
    root = arbo.fromstring(b'<r><a k="c"/></r>')
    assert type(root) is arbo._Element and type(root[0]) is Custom


def test_lookup_functions_check_the_document(tree):
    assert capitest.lookup_default_with(None, None, tree) == (arbo._Element, arbo._Element)
    with pytest.raises(TypeError) as info:
        capitest.lookup_default_with(None, 42, tree)
    assert str(info.value) == "Cannot convert int to krux.arbo._Document"


def test_failing_function_names_itself_in_traceback():
    with pytest.raises(TypeError) as info:
        capitest.documents(42)
    assert "documentOrRaise" in [entry.name for entry in info.traceback]
