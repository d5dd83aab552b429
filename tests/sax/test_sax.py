"""krux.sax: trees from SAX events and SAX events from trees, against the standard library's SAX."""
import io
import types
import xml.sax
import xml.sax.handler
import xml.sax.saxutils

import pytest

from krux import arbo, sax


class Recorder(xml.sax.handler.ContentHandler):
    """Records every event as a tuple; attribute objects as (values, qnames) dicts. A runaway producer
    fails after `limit` events."""
    limit = 10000

    def __init__(self):
        super().__init__()
        self.events = []

    def __getattribute__(self, name):
        if name in ("startDocument", "endDocument", "startPrefixMapping", "endPrefixMapping",
                    "startElementNS", "endElementNS", "characters", "processingInstruction",
                    "skippedEntity"):
            def record(*args):
                assert len(self.events) < self.limit, "runaway events: %r" % (self.events[-3:],)
                if name == "startElementNS":
                    attrs = args[2]
                    args = args[:2] + ((dict(attrs.items()),
                                        {k: attrs.getQNameByName(k) for k in attrs.getNames()}),)
                self.events.append((name,) + args)
            return record
        return super().__getattribute__(name)


def events_of(source):
    recorder = Recorder()
    sax.saxify(source, recorder)
    return recorder.events


def test_events_of_a_namespaced_tree():
    root = arbo.fromstring(
        '<a xmlns="u" xmlns:p="v"><p:b p:x="1" y="2">t<!--c-->m<?pi d?>w</p:b>z</a>')
    assert events_of(root) == [
        ("startDocument",),
        ("startPrefixMapping", None, "u"),
        ("startPrefixMapping", "p", "v"),
        ("startElementNS", ("u", "a"), "a", ({}, {})),
        ("startElementNS", ("v", "b"), "p:b",
         ({("v", "x"): "1", (None, "y"): "2"}, {("v", "x"): "p:x", (None, "y"): "y"})),
        ("characters", "t"), ("characters", "m"),
        ("processingInstruction", "pi", "d"), ("characters", "w"),
        ("endElementNS", ("v", "b"), "p:b"),
        ("characters", "z"),
        ("endElementNS", ("u", "a"), "a"),
        ("endPrefixMapping", None), ("endPrefixMapping", "p"),
        ("endDocument",),
    ]


def test_top_level_pis_next_to_the_root_only():
    tree = arbo.fromstring('<?a x?><!--c--><?b y?><r/><?d?><!--c--><?f g?>').getroottree()
    assert events_of(tree) == [
        ("startDocument",), ("processingInstruction", "b", "y"),
        ("startElementNS", (None, "r"), "r", ({}, {})), ("endElementNS", (None, "r"), "r"),
        ("processingInstruction", "d", ""), ("endDocument",),
    ]


@pytest.mark.parametrize("xml_text, qnames", [
    pytest.param('<r xmlns:b="u" xmlns:a="u" b:x="1"/>', {("u", "x"): "a:x"}, id="smallest-prefix"),
    pytest.param('<r xmlns="u"><c xmlns:z="u" a="1"/></r>', None, id="default-only"),
])
def test_attribute_qualified_names(xml_text, qnames):
    root = arbo.fromstring(xml_text)
    root.set("{u}x", "1") if qnames is None else None
    starts = [e for e in events_of(root) if e[0] == "startElementNS"]
    if qnames is not None:
        assert starts[0][3][1] == qnames
    else:
        # an attribute whose namespace is bound only as the default gets a prefix of its own
        assert starts[0][3][1] == {("u", "x"): "ns0:x"}
        assert ("startPrefixMapping", "ns0", "u") in events_of(root)


@pytest.mark.parametrize("xml_text, qnames", [
    pytest.param('<z:r xmlns:a="u" xmlns:z="u"/>', ["z:r"], id="prefix-over-smaller"),
    pytest.param('<a xmlns="urn:x" xmlns:z="urn:x"><b/></a>', ["a", "b"], id="default-over-prefix"),
    pytest.param('<a xmlns:z="urn:x"><b xmlns="urn:x"/></a>', ["a", "b"], id="default-on-child"),
])
def test_element_keeps_its_own_prefix(xml_text, qnames):
    root = arbo.fromstring(xml_text)
    assert [e[2] for e in events_of(root) if e[0] == "startElementNS"] == qnames


def test_subelement_reports_inherited_namespaces_and_its_tail():
    root = arbo.fromstring('<r xmlns:p="v"><?x?><c xmlns:q="w"/>tail<?y?></r>')
    events = events_of(root[1])
    assert events[:3] == [("startDocument",), ("processingInstruction", "x", ""),
                          ("startPrefixMapping", "q", "w")]
    assert ("startPrefixMapping", "p", "v") in events
    assert events[-3:] == [("characters", "tail"), ("processingInstruction", "y", ""), ("endDocument",)]


def test_pi_siblings_of_a_root_give_no_document_level_text():
    # text beside the root element is in no document; tree output leaves it out as well
    root = arbo.fromstring('<?a 1?><r/><?b 2?>')
    root.getprevious().tail = "before"
    root.getnext().tail = "after"
    assert events_of(root) == [("startDocument",), ("processingInstruction", "a", "1"),
                               ("startElementNS", (None, "r"), "r", ({}, {})), ("endElementNS", (None, "r"), "r"),
                               ("processingInstruction", "b", "2"), ("endDocument",)]
    out = io.StringIO()
    sax.saxify(root, xml.sax.saxutils.XMLGenerator(out, "utf-8"))
    assert arbo.tostring(arbo.fromstring(out.getvalue().encode()).getroottree()) == b"<?a 1?><r/><?b 2?>"


KEPT_REFERENCES = arbo.XMLParser(resolve_entities=False)


@pytest.mark.parametrize("text, before", [
    pytest.param('<!DOCTYPE r [<!ENTITY e "v">]><r>a &e; b</r>', [("characters", "a ")], id="in-text"),
    pytest.param('<!DOCTYPE r [<!ENTITY e "">]><r xmlns:p="u"><c/>&e;</r>',
                 [("startElementNS", (None, "c"), "c", ({}, {})), ("endElementNS", (None, "c"), "c")], id="after-child"),
    pytest.param('<!DOCTYPE r [<!ENTITY e "<x/>">]><r><c>&e;</c></r>',
                 [("startElementNS", (None, "c"), "c", ({}, {}))], id="nested"),
])
def test_trees_with_entity_references_cannot_be_produced(text, before):
    # a kept reference was reported as a skipped entity, which content handlers ignore: its text was lost
    root = arbo.fromstring(text, KEPT_REFERENCES)
    recorder = Recorder()
    with pytest.raises(TypeError) as info:
        sax.saxify(root, recorder)
    with pytest.raises(TypeError) as split:
        arbo.Entity[0]  # what splitting the tag of an entity reference, the Entity factory, meets
    assert str(info.value) == str(split.value)
    prefix = [("startPrefixMapping", "p", "u")] if "xmlns:p" in text else []
    assert recorder.events == [("startDocument",)] + prefix + [("startElementNS", (None, "r"), "r", ({}, {}))] + before


def test_runs_repeat_and_deep_trees():
    recorder = Recorder()
    producer = sax.ElementTreeProducer(arbo.fromstring("<a><b/></a>"), recorder)
    producer.saxify()
    first = list(recorder.events)
    producer.saxify()
    assert recorder.events == first * 2
    depth = 20000  # deeper than any recursive walk could go; each level reads its nsmap, so not more
    root = arbo.fromstring("<d>" * depth + "</d>" * depth, arbo.XMLParser(huge_tree=True))
    handler = sax.ElementTreeContentHandler()
    sax.saxify(root, handler)
    assert sum(1 for _ in handler.arbo.getroot().iter()) == depth


def test_uninitialised_producer_and_none_root():
    with pytest.raises(AttributeError):
        sax.ElementTreeProducer.__new__(sax.ElementTreeProducer).saxify()
    recorder = Recorder()
    with pytest.raises(AttributeError):
        sax.saxify(arbo.ElementTree(), recorder)
    assert recorder.events == [("startDocument",)]


def test_get_ns_tag_capsule():
    import ctypes
    capsule = sax.__capi__["_getNsTag"]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    fn = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)(
        get_pointer(capsule, b"PyObject *(PyObject *)"))
    assert fn("{u}l") == ("u", "l")
    assert fn("l") == (None, "l")
    assert fn("{ul") == (None, "{ul")
    assert fn("{a}b}c") == ("a", "b}c")


@pytest.mark.parametrize("uri", [
    pytest.param("urn:a}b", id="short"),
    pytest.param("urn:a-namespace-whose-name-is-long-enough-for-the-walk-to-split-it-once}b", id="long"),
])
def test_names_in_a_namespace_that_holds_a_closing_brace(uri):
    # a recovering parse keeps such a URI: the names a node gives are split where the URI ends, not at its
    # first "}" (the local name, an XML name, holds none)
    text = '<x:a xmlns:x="%s" x:k="v"><x:c/></x:a>' % uri
    root = arbo.fromstring(text, arbo.XMLParser(recover=True))
    assert events_of(root) == [
        ("startDocument",), ("startPrefixMapping", "x", uri),
        ("startElementNS", (uri, "a"), "x:a", ({(uri, "k"): "v"}, {(uri, "k"): "x:k"})),
        ("startElementNS", (uri, "c"), "x:c", ({}, {})), ("endElementNS", (uri, "c"), "x:c"),
        ("endElementNS", (uri, "a"), "x:a"), ("endPrefixMapping", "x"), ("endDocument",)]
    out = io.StringIO()
    sax.saxify(root, xml.sax.saxutils.XMLGenerator(out, short_empty_elements=True))
    assert out.getvalue() == '<?xml version="1.0" encoding="iso-8859-1"?>\n' + text


# ---- the content handler --------------------------------------------------------------------------

def test_handler_builds_with_default_namespace_and_attributes():
    h = sax.ElementTreeContentHandler()
    assert h.arbo.getroot() is None
    h.startPrefixMapping(None, "urn:a")
    h.startElementNS(("urn:a", "x"), "x", {(None, "id"): "1", ("urn:b", "t"): "2"})
    h.characters("a")
    h.startElement("c", {"k": "v"})
    h.endElement("c")
    h.characters("b")
    h.characters("c")
    h.endElementNS(("urn:a", "x"), "x")
    h.endPrefixMapping(None)
    root = h.arbo.getroot()
    assert root.tag == "{urn:a}x" and root.nsmap[None] == "urn:a"
    assert dict(root.attrib) == {"id": "1", "{urn:b}t": "2"}
    assert root.text == "a" and root[0].tag == "{urn:a}c" and root[0].tail == "bc"
    assert h._default_ns is None


@pytest.mark.parametrize("events, error", [
    pytest.param([("endElementNS", (None, "a"), "a")], IndexError, id="end-without-start"),
    pytest.param([("characters", "x")], IndexError, id="text-before-root"),
    pytest.param([("endPrefixMapping", "p")], KeyError, id="unknown-prefix"),
    pytest.param([("endPrefixMapping", None)], IndexError, id="unmatched-default"),
    pytest.param([("startElementNS", (None, "a"), "a"), ("endElementNS", ("urn:x", "b"), "b")],
                 sax.SaxError, id="mismatched-end"),
])
def test_handler_errors(events, error):
    h = sax.ElementTreeContentHandler()
    *before, (name, *args) = events
    for n, *a in before:
        getattr(h, n)(*a)
    state = (dict((k, list(v)) for k, v in h._ns_mapping.items()), h._default_ns)
    with pytest.raises(error) as info:
        getattr(h, name)(*args)
    if error is sax.SaxError:
        assert str(info.value) == "Unexpected element closed: {urn:x}b"
        assert h._element_stack == []
    else:
        assert (dict((k, list(v)) for k, v in h._ns_mapping.items()), h._default_ns) == state


def test_handler_second_document_and_custom_makeelement():
    seen = []

    def make(tag, attrib, nsmap):
        seen.append((tag, attrib, nsmap))
        return arbo.Element(tag, attrib, nsmap)
    h = sax.ElementTreeContentHandler(makeelement=make)
    h.startPrefixMapping("p", "urn:p")
    h.startElementNS((None, "r"), "r", None)
    h.endElementNS((None, "r"), "r")
    assert seen == [("r", None, {})]  # the mapping dict is emptied after the call
    with pytest.raises(IndexError):
        h.startElementNS((None, "s"), "s")


def test_handler_pis_before_root_and_generic_alias():
    h = sax.ElementTreeContentHandler()
    h.processingInstruction("a", "1")
    h.processingInstruction("b", "2")
    h.startElement("r")
    h.processingInstruction("in", "x")
    h.characters("after")
    h.endElement("r")
    assert arbo.tostring(h.arbo) == b'<?a 1?><?b 2?><r><?in x?>after</r>'
    assert isinstance(sax.ElementTreeContentHandler[int], types.GenericAlias)
    assert issubclass(sax.SaxError, arbo.KruxError)


# ---- round trips and interplay with the standard library ------------------------------------------

DOCUMENTS = [
    pytest.param('<a/>', id="empty"),
    pytest.param('<a xmlns="urn:u" xmlns:p="urn:v"><p:b p:x="1" y="2">t<c/>u</p:b>z</a>', id="namespaces"),
    pytest.param('<?pi x?><r>text<?in y?>tail</r><?after z?>', id="pis"),
    pytest.param('<r><a xmlns:q="urn:w"><q:b/></a><a xmlns:q="urn:x"><q:b q:at="1"/></a></r>', id="rebound-prefix"),
    pytest.param('<r a="&lt;&amp;" b="&quot;">&lt;&gt;&amp;</r>', id="escapes"),
    pytest.param('<r xml:lang="en"><a xml:space="preserve"> x </a></r>', id="xml-attributes"),
    pytest.param('<r xmlns="urn:a"><x xmlns=""><y a="1"/>t</x><z/></r>', id="undeclared-default"),
]


def canonical(data):
    return arbo.tostring(arbo.fromstring(data), method="c14n")


@pytest.mark.parametrize("text", DOCUMENTS)
def test_saxify_into_handler_reproduces_the_tree(text):
    tree = arbo.fromstring(text).getroottree()
    handler = sax.ElementTreeContentHandler()
    sax.saxify(tree, handler)
    assert arbo.tostring(handler.arbo, method="c14n") == arbo.tostring(tree, method="c14n")


def test_saxify_of_subelement_with_tail_into_handler():
    root = arbo.fromstring('<r><c>x</c>tail<?after y?></r>')
    handler = sax.ElementTreeContentHandler()
    sax.saxify(root[0], handler)
    copy = handler.arbo.getroot()
    assert copy.tag == "c" and copy.tail == "tail"
    assert arbo.tostring(copy, with_tail=False) == b"<c>x</c>"


def standard_parse(text, handler):
    """Parses text with the standard library's SAX parser, namespaces on, into handler."""
    parser = xml.sax.make_parser()
    parser.setFeature(xml.sax.handler.feature_namespaces, True)
    parser.setContentHandler(handler)
    parser.parse(io.BytesIO(text.encode()))


@pytest.mark.parametrize("text", DOCUMENTS)
def test_standard_library_parser_into_handler(text):
    handler = sax.ElementTreeContentHandler()
    standard_parse(text, handler)
    expected = arbo.fromstring(text)
    for c in list(expected.iter(arbo.Comment)):  # the handler has no comment event
        c.getparent().text = (c.getparent().text or "") if c.getprevious() is None else None
    got = handler.arbo
    assert [(e.tag, dict(e.attrib), e.text, e.tail) for e in got.getroot().iter("{*}*", "*")] == \
        [(e.tag, dict(e.attrib), e.text, e.tail) for e in arbo.fromstring(text.replace("<!--c-->", "")).iter(
            "{*}*", "*")]


@pytest.mark.parametrize("text", DOCUMENTS)
def test_saxify_into_xml_generator(text):
    out = io.StringIO()
    generator = xml.sax.saxutils.XMLGenerator(out, short_empty_elements=True)
    root = arbo.fromstring(text)
    sax.saxify(root, generator)
    expected = arbo.fromstring(text.replace("<!--c-->", ""))
    assert canonical(out.getvalue().encode()) == arbo.tostring(expected, method="c14n")


# ---- objectified trees and elements ------------------------------------------------------------------------

OBJECTIFIED = [
    pytest.param("<root><a>1</a><a>2</a><b><c/>t<c/></b>tail<a/></root>", id="same-tag-siblings"),
    pytest.param("<root>lead<a>1</a>between<b>2</b>end</root>", id="mixed-content"),
    pytest.param('<r xmlns="urn:u" xmlns:p="urn:v"><p:b p:x="1">t<?pi d?>w</p:b><p:b/></r>', id="namespaces"),
]


@pytest.mark.parametrize("text", OBJECTIFIED)
def test_saxify_of_an_objectified_tree_gives_the_tree_events(rovevarir, text):
    assert events_of(rovevarir.XML(text)) == events_of(arbo.XML(text))
    handler = sax.ElementTreeContentHandler()
    sax.saxify(rovevarir.XML(text), handler)
    assert arbo.tostring(handler.arbo, method="c14n") == canonical(text)


@pytest.mark.parametrize("text", OBJECTIFIED)
def test_handler_with_objectified_elements_keeps_text_in_place(rovevarir, text):
    def plain(tree):
        for element in tree.iter():
            element.attrib.pop("{urn:krux:rovevarir:pytype}pytype", None)
        arbo.cleanup_namespaces(tree)
        return arbo.tostring(tree, method="c14n")
    handler = sax.ElementTreeContentHandler(makeelement=rovevarir.Element)
    standard_parse(text, handler)
    assert plain(handler.arbo) == canonical(text)
    handler = sax.ElementTreeContentHandler(makeelement=rovevarir.Element)
    sax.saxify(arbo.XML(text), handler)
    assert plain(handler.arbo) == canonical(text)


def test_nsmap_of_a_class_of_its_own_is_read():
    # the walk takes each element's prefixes from its parent's, but a class that reads nsmap otherwise is asked
    class Mapped(arbo.ElementBase):
        nsmap = property(lambda self: {"z": "urn:z", **arbo.ElementBase.nsmap.__get__(self)})

    class Lookup(arbo.CustomElementClassLookup):
        def lookup(self, node_type, document, namespace, name):
            return Mapped if name == "c" else None

    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Lookup())
    root = arbo.fromstring('<r xmlns:p="urn:p"><a xmlns:q="urn:q"><c><d/></c></a></r>', parser)
    events = [e for e in events_of(root) if e[0] in ("startPrefixMapping", "endPrefixMapping")]
    assert events == [("startPrefixMapping", "p", "urn:p"), ("startPrefixMapping", "q", "urn:q"),
                      ("startPrefixMapping", "z", "urn:z"), ("endPrefixMapping", "z"),
                      ("endPrefixMapping", "q"), ("endPrefixMapping", "p")]
