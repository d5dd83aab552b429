"""The E element factory: children by type, attributes, namespaces, custom type maps."""
import pytest

from krux import arbo
from krux.builder import E, ElementMaker


def xml(element):
    return arbo.tostring(element).decode()


@pytest.mark.parametrize("build, expected", [
    pytest.param(lambda: E("tag"), "<tag/>", id="empty"),
    pytest.param(lambda: E("tag", "a", "b"), "<tag>ab</tag>", id="texts-join"),
    pytest.param(lambda: E("tag", E.sub(), "tail"), "<tag><sub/>tail</tag>", id="tail-after-child"),
    pytest.param(lambda: E("tag", "x", key="value"), '<tag key="value">x</tag>', id="keyword-attribute"),
    pytest.param(lambda: E("a", {"href": "x"}, href="y"), '<a href="x"/>', id="dict-child-after-keywords"),
    pytest.param(lambda: E("p", E.br, "x"), "<p><br/>x</p>", id="callable-child"),
    pytest.param(lambda: E("p", dict), "<p/>", id="class-child-called"),
    pytest.param(lambda: E(tag="t"), "<t/>", id="tag-by-keyword"),
    pytest.param(lambda: E("t", E.s(), arbo.CDATA("c")), "<t><![CDATA[c]]><s/></t>", id="cdata-before-child"),
    pytest.param(lambda: E("t", arbo.CDATA("c"), "d"), "<t>cd</t>", id="text-after-cdata"),
    pytest.param(lambda: E("t", type("S", (str,), {})("sub")), "<t>sub</t>", id="str-subclass"),
    pytest.param(lambda: E("t", type("D", (dict,), {})(k="v")), '<t k="v"/>', id="dict-subclass"),
    pytest.param(lambda: E("t", arbo.Comment("c"), "after"), "<t><!--c-->after</t>", id="tail-of-comment"),
    pytest.param(lambda: E("t", "a", "b", E.s(), "c", "d", E.s(), "e"), "<t>ab<s/>cd<s/>e</t>", id="runs-of-texts"),
    pytest.param(lambda: (lambda s: E("t", "a", s, "b", "c", s, "d", s))(E.s()), "<t>a<s/>bcd</t>",
                 id="tails-of-one-child-added-again"),
    pytest.param(lambda: (lambda s: E("t", s, "a", E.u(), "b", s, "c"))(E.s()), "<t><u/>b<s/>ac</t>",
                 id="tail-moves-with-its-child"),
])
def test_calls(build, expected):
    assert xml(build()) == expected


@pytest.mark.parametrize("child, message", [
    pytest.param(5, "bad argument type: int(5)", id="int"),
    pytest.param(None, "bad argument type: NoneType(None)", id="none"),
    pytest.param(int, "bad argument type: int(0)", id="class-called-first"),
    pytest.param([1], "bad argument type: list([1])", id="list"),
    pytest.param(b"x", "bad argument type: bytes(b'x')", id="bytes"),
])
def test_refused_children(child, message):
    with pytest.raises(TypeError) as info:
        E("t", child)
    assert str(info.value) == message


def test_cdata_after_text():
    with pytest.raises(ValueError) as info:
        E("t", "text", arbo.CDATA("c"))
    assert str(info.value) == "Can't add a CDATA section. Element already has some text: 'text'"


@pytest.mark.parametrize("tag, expected", [
    pytest.param("test", "{urn:x}test", id="plain"),
    pytest.param("{urn:y}t", "{urn:y}t", id="own-namespace"),
    pytest.param(arbo.QName("urn:y", "t"), "{urn:y}t", id="qname"),
    pytest.param(arbo.QName("t"), "t", id="qname-without-namespace"),
])
def test_namespace(tag, expected):
    assert ElementMaker(namespace="urn:x")(tag).tag == expected


def test_empty_namespace_and_empty_tag():
    tags = []
    ElementMaker(namespace="", makeelement=lambda tag, nsmap: tags.append(tag) or arbo.Element(tag))("t")
    assert tags == ["{}t"]
    with pytest.raises(IndexError):
        ElementMaker(namespace="urn:x")("")


def test_maps_are_copied_and_typemap_is_live():
    nsmap = {"p": "urn:p"}
    typemap = {}
    maker = ElementMaker(typemap=typemap, nsmap=nsmap, namespace="urn:p")
    nsmap["q"] = "urn:q"
    typemap[int] = str
    assert maker._nsmap == {"p": "urn:p"}
    assert int not in maker._typemap
    assert ElementMaker(nsmap={})._nsmap is None
    with pytest.raises(KeyError):
        maker("t", n=1)
    maker._typemap[int] = lambda elem, value: str(value)
    element = maker("t", 5, n=1)
    assert element.get("n") == "1" and element.text == "5"


def test_caller_handler_replaces_default():
    upper = ElementMaker(typemap={str: lambda elem, item: setattr(elem, "text", item.upper())})
    assert upper("t", "abc").text == "ABC"


def test_text_handlers_see_each_string_and_the_text_so_far():
    calls = []
    maker = ElementMaker(typemap={str: lambda elem, item: calls.append(item)})
    maker("t", "a", "b", maker.s(), "c")
    assert calls == ["a", "b", "c"]

    class Watching(arbo.ElementBase):
        def append(self, element):
            calls.append(self.text)
            super().append(element)

    calls.clear()
    maker = ElementMaker(makeelement=lambda tag, nsmap=None: Watching() if tag == "t" else arbo.Element(tag))
    s = maker.s()
    assert xml(maker("t", "a", "b", s, "c", s)) == "<Watching>ab<s/>c</Watching>"
    assert calls == ["ab", "ab"]


def test_fields_are_read_only_and_attributes_are_tag_callables():
    with pytest.raises(AttributeError):
        E._typemap = {}
    assert E._nsmap is None
    assert E.__getattr__("x")().tag == "x"
    assert E.__deepcopy__().tag == "__deepcopy__"
    assert E("_typemap").tag == "_typemap"


def test_uninitialised_maker():
    maker = ElementMaker.__new__(ElementMaker)
    assert (maker._nsmap, maker._typemap, maker._namespace, maker._makeelement) == (None,) * 4
    with pytest.raises(TypeError):
        maker("t")


def test_makeelement_and_init_again():
    calls = []

    def make(tag, nsmap=None):
        calls.append((tag, nsmap))
        return arbo.Element(tag, nsmap=nsmap)
    maker = ElementMaker(makeelement=make, nsmap={"a": "urn:a"})
    maker("t")
    assert calls == [("t", {"a": "urn:a"})]
    maker.__init__()
    assert maker._nsmap is None and maker._makeelement is arbo.Element
    if __debug__:
        with pytest.raises(AssertionError):
            ElementMaker(makeelement=5)


def test_too_many_arguments_and_missing_tag():
    with pytest.raises(TypeError):
        ElementMaker(None, None, None, None, None)
    with pytest.raises(TypeError):
        E()
    with pytest.raises(TypeError):
        E("a", tag="b")


def test_generic_alias_and_capi():
    import types
    from krux import builder
    assert isinstance(ElementMaker[int], types.GenericAlias)
    assert sorted(builder.__capi__) == ["AR", "_QName", "partial"]
    assert builder.basestring is str and builder.unicode is str


def test_deep_nesting_by_calls():
    element = E("leaf")
    for _ in range(2000):
        element = E("level", element)
    assert len(list(element.iter())) == 2001


@pytest.mark.parametrize("build, expected", [
    pytest.param(lambda M: M.root("lead", M.a("1"), "between"), "<root>lead<a>1</a>between</root>", id="text-and-tail"),
    pytest.param(lambda M: M.root(M.a(), M.a(), "after"), "<root><a></a><a></a>after</root>", id="same-tag-children"),
    pytest.param(lambda M: M.root(arbo.CDATA("c"), M.b()), "<root>c<b></b></root>", id="cdata"),
])
def test_objectified_elements_take_text_and_tails(rovevarir, build, expected):
    root = build(ElementMaker(makeelement=rovevarir.Element))
    assert root.tail is None
    for element in root.iter():
        element.attrib.pop("{urn:krux:rovevarir:pytype}pytype", None)
    arbo.cleanup_namespaces(root)
    assert arbo.tostring(root, method="c14n").decode() == expected


@pytest.mark.parametrize("callable_class, doc", [
    pytest.param(lambda rovevarir: ElementMaker, "Make a <tag> element with the given children and attributes.\n\n"
                 "Strings become text or tails, dicts and keyword arguments attributes, elements children.",
                 id="builder-maker"),
    pytest.param(lambda rovevarir: rovevarir.ElementMaker,
                 "Make a <tag> element with the given children and attributes, annotated with its Python type\n"
                 "when the maker annotates.", id="rovevarir-maker"),
    pytest.param(lambda rovevarir: type(rovevarir.E.tag), "Make the element with the given children and attributes.",
                 id="rovevarir-maker-caller"),
])
def test_call_docstrings(rovevarir, callable_class, doc):
    assert callable_class(rovevarir).__call__.__doc__ == doc


@pytest.mark.parametrize("call, expected", [
    pytest.param(lambda rovevarir: ElementMaker.__class_getitem__(item=int), ElementMaker[int], id="class_getitem"),
    pytest.param(lambda rovevarir: xml(E.__getattr__(tag="p")("t")), "<p>t</p>", id="builder-getattr"),
    pytest.param(lambda rovevarir: arbo.tostring(rovevarir.ElementMaker(annotate=False).__getattr__(tag="p")("t")),
                 b"<p>t</p>", id="rovevarir-getattr"),
])
def test_named_parameters_by_keyword(rovevarir, call, expected):
    assert call(rovevarir) == expected
