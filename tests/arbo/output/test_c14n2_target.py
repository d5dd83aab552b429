"""C14NWriterTarget: Canonical XML 2.0 from parser-target events, with all its options."""
import pytest

import krux.arbo as arbo

XSI = "http://www.w3.org/2001/XMLSchema-instance"
XML_NS = "http://www.w3.org/XML/1998/namespace"


def c14n(xml, **options):
    """Canonical text of an XML document, replayed from its tree."""
    parser = arbo.XMLParser(attribute_defaults=True, collect_ids=False)
    return arbo.canonicalize(arbo.fromstring(xml, parser).getroottree(), **options)


class Pieces(list):
    """The write callable of a target, keeping each piece."""

    def __call__(self, text):
        self.append(text)


# ---- the pieces written -----------------------------------------------------------------------------

def test_pieces_of_one_element():
    pieces = Pieces()
    target = arbo.C14NWriterTarget(pieces)
    target.start_ns("", "u")
    target.start("{u}r", {"b": "2", "a": "1"})
    target.data("x")
    target.data("y")
    target.end("{u}r")
    assert target.close() is None
    assert pieces == ["<r", ' xmlns="u" a="1" b="2"', ">", "xy", "</r>"]


def test_element_without_attributes():
    pieces = Pieces()
    target = arbo.C14NWriterTarget(pieces)
    target.start("r", {})
    target.end("r")
    assert pieces == ["<r", ">", "</r>"]


@pytest.mark.parametrize("method, args, expected", [
    pytest.param("data", ("a&b<c>d\"e\tf\ng\rh",), "a&amp;b&lt;c&gt;d\"e\tf\ng&#xD;h", id="text"),
    pytest.param("attr", ("a&b<c>d\"e\tf\ng\rh",), 'a&amp;b&lt;c>d&quot;e&#x9;f&#xA;g&#xD;h', id="attribute"),
])
def test_escaping(method, args, expected):
    pieces = Pieces()
    target = arbo.C14NWriterTarget(pieces)
    if method == "data":
        target.start("r", {})
        target.data(*args)
        target.end("r")
        assert pieces[2] == expected
    else:
        target.start("r", {"a": args[0]})
        assert pieces[1] == ' a="%s"' % expected


def test_escape_functions():
    text = "nothing to do"
    assert arbo._escape_cdata_c14n(text) is text
    assert arbo._escape_attrib_c14n(text) is text
    assert arbo._escape_cdata_c14n(42) == "42"
    assert arbo._escape_attrib_c14n("\u00e9<\U0001f642") == "\u00e9&lt;\U0001f642"


def test_unserialisable_value():
    class Unprintable:
        def __str__(self):
            raise TypeError("no text")

    value = Unprintable()
    with pytest.raises(TypeError) as info:
        arbo._escape_cdata_c14n(value)
    assert str(info.value) == "cannot serialize %r (type Unprintable)" % value
    assert isinstance(info.value.__context__, TypeError)
    target = arbo.C14NWriterTarget(Pieces())
    with pytest.raises(TypeError, match="^cannot serialize"):
        target.start("r", {"a": value})


# ---- comments, processing instructions, text outside the root ------------------------------------------

DOC = "<?p a?><!--before--><r><!--in-->t<?q?></r><!--after--><?z?>"


@pytest.mark.parametrize("options, expected", [
    pytest.param({}, "<?p a?>\n<r>t<?q?></r>\n<?z?>", id="no-comments"),
    pytest.param({"with_comments": True},
                 "<?p a?>\n<!--before-->\n<r><!--in-->t<?q?></r>\n<!--after-->\n<?z?>", id="comments"),
])
def test_outside_the_root(options, expected):
    assert c14n(DOC, **options) == expected


def test_comment_text_is_written_as_it_is():
    pieces = Pieces()
    target = arbo.C14NWriterTarget(pieces, with_comments=True)
    target.start("r", {})
    target.comment(" a < b & c > d -- e\r")
    target.end("r")
    assert pieces[2] == "<!-- a < b & c > d -- e\r-->"
    assert c14n("<r><!--x<y&amp;z--></r>", with_comments=True) == "<r><!--x<y&amp;z--></r>"


def test_pi_data_is_written_as_it_is():
    pieces = Pieces()
    target = arbo.C14NWriterTarget(pieces)
    target.pi("t", "a<b&c>\r")
    target.pi("e", "")
    assert pieces == ["<?t a<b&c>\r?>", "\n", "<?e?>", "\n"]
    # a fixed point: the data reads back the same
    once = c14n('<?t x="1" a<b &lt; ?><r/>')
    assert once == '<?t x="1" a<b &lt; ?>\n<r></r>'
    assert c14n(once) == once


def test_text_outside_the_root_is_never_written():
    pieces = Pieces()
    target = arbo.C14NWriterTarget(pieces, with_comments=True)
    target.data("before")
    target.comment("c")
    target.data("between")
    target.start("r", {})
    target.end("r")
    target.data("after")
    target.comment("d")
    target.close()
    assert "".join(pieces) == "<!--c-->\n<r></r>\n<!--d-->"


# ---- whitespace ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("xml, expected", [
    pytest.param("<r> a <b> b </b> </r>", "<r>a<b>b</b></r>", id="strip"),
    pytest.param('<r> a <b xml:space="preserve"> b <c> c </c> </b> </r>',
                 '<r>a<b xml:space="preserve"> b <c> c </c> </b></r>', id="preserve"),
    pytest.param('<r xml:space="preserve"><b xml:space="default"> b </b> </r>',
                 '<r xml:space="preserve"><b xml:space="default">b</b> </r>', id="default-again"),
    pytest.param('<r xml:space="preserve"><b xml:space=""> b </b></r>',
                 '<r xml:space="preserve"><b xml:space=""> b </b></r>', id="empty-inherits"),
    pytest.param('<r xml:space="Preserve"> b </r>', '<r xml:space="Preserve">b</r>', id="case-counts"),
])
def test_strip_text(xml, expected):
    assert c14n(xml, strip_text=True) == expected


def test_excluded_xml_space_has_no_effect():
    xml = '<r xml:space="preserve"> b </r>'
    assert c14n(xml, strip_text=True, exclude_attrs=["{%s}space" % XML_NS]) == "<r>b</r>"


# ---- exclusions ---------------------------------------------------------------------------------------

def test_exclude_tags():
    xml = ('<r xmlns:p="u">a<x><p:y p:a="1">deep<!--c--><?pi?></p:y></x>b<x/>'
           '<k xmlns:q="v">k</k></r>')
    pieces = Pieces()
    tree = arbo.fromstring(xml).getroottree()
    arbo.canonicalize(tree, out=type("Out", (), {"write": staticmethod(pieces)})(), with_comments=True,
                      exclude_tags=["x", "k"])
    assert pieces == ["<r", ">", "ab", "</r>"]


def test_exclude_attrs():
    xml = '<r a="1" b="2" xmlns:p="u" p:c="3"><s a="4"/></r>'
    assert c14n(xml, exclude_attrs=["a", "{u}c"]) == '<r b="2"><s></s></r>'


def test_exclusion_leaves_the_callers_mapping_alone():
    attrs = {"a": "1", "b": "2"}
    target = arbo.C14NWriterTarget(Pieces(), exclude_attrs={"a"})
    target.start("r", attrs)
    assert attrs == {"a": "1", "b": "2"}


def test_option_collections_take_any_iterable():
    # a single string is the set of its characters
    assert c14n('<r a="1" b="2" ab="3"/>', exclude_attrs="ab") == '<r ab="3"></r>'


# ---- namespaces ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("xml, options, expected", [
    pytest.param('<a xmlns:p="u" xmlns:q="v"><p:b/></a>', {}, '<a><p:b xmlns:p="u"></p:b></a>',
                 id="superfluous-removed"),
    pytest.param('<r xmlns:p="u"><a><p:x/></a><b><p:y/></b></r>', {},
                 '<r><a><p:x xmlns:p="u"></p:x></a><b><p:y xmlns:p="u"></p:y></b></r>', id="pushed-down"),
    pytest.param('<p:a xmlns:p="u"><p:b xmlns:p="u"/></p:a>', {}, '<p:a xmlns:p="u"><p:b></p:b></p:a>',
                 id="redeclaration-dropped"),
    pytest.param('<r xmlns:b="urn:a" xmlns:a="urn:b" a:x="1" b:y="2" z="3"/>', {},
                 '<r xmlns:a="urn:b" xmlns:b="urn:a" z="3" b:y="2" a:x="1"></r>', id="sorted"),
    pytest.param('<r xml:lang="en"><s xml:lang="de"/></r>', {}, '<r xml:lang="en"><s xml:lang="de"></s></r>',
                 id="xml-namespace"),
    pytest.param('<r xml:lang="en"/>', {"rewrite_prefixes": True}, '<r xml:lang="en"></r>',
                 id="xml-namespace-rewritten"),
    pytest.param('<p:r xmlns:p="u" xmlns:q="v"><q:c p:a="1"/></p:r>', {"rewrite_prefixes": True},
                 '<n0:r xmlns:n0="u"><n1:c xmlns:n1="v" n0:a="1"></n1:c></n0:r>', id="rewrite-numbering"),
    pytest.param('<r xmlns:p="u"><a><p:x/></a><b><p:y/></b></r>', {"rewrite_prefixes": True},
                 '<r><a><n0:x xmlns:n0="u"></n0:x></a><b><n0:y xmlns:n0="u"></n0:y></b></r>',
                 id="rewrite-same-prefix-in-siblings"),
    pytest.param('<r xmlns="u"><s xmlns="v"><t xmlns="u"/></s></r>', {},
                 '<r xmlns="u"><s xmlns="v"><t xmlns="u"></t></s></r>', id="inner-default-hides-outer"),
    pytest.param('<p:r xmlns:p="u"><p:s xmlns:p="v"><x:t xmlns:x="u"/></p:s></p:r>', {},
                 '<p:r xmlns:p="u"><p:s xmlns:p="v"><x:t xmlns:x="u"></x:t></p:s></p:r>',
                 id="inner-prefix-hides-outer"),
    pytest.param('<r xmlns="u"><s xmlns=""/></r>', {}, '<r xmlns="u"><s xmlns=""></s></r>', id="undeclare-default"),
])
def test_namespaces(xml, options, expected):
    assert c14n(xml, **options) == expected


@pytest.mark.parametrize("xml, expected", [
    pytest.param("<r a='1'><s/></r>", '<r a="1"><s></s></r>', id="no-namespace-at-all"),
    pytest.param('<r xmlns:p="u" a="1"><p:s b="2"/></r>', '<r a="1"><n0:s xmlns:n0="u" b="2"></n0:s></r>',
                 id="mixed"),
])
def test_rewrite_keeps_names_in_no_namespace_unprefixed(xml, expected):
    out = c14n(xml, rewrite_prefixes=True)
    assert out == expected
    assert 'xmlns:n0=""' not in out
    arbo.fromstring(out)  # well-formed


@pytest.mark.parametrize("xml, expected", [
    pytest.param('<r xmlns="u"><s xmlns:p="u" p:a="1"/></r>', '<r xmlns="u"><p:s xmlns:p="u" p:a="1"></p:s></r>',
                 id="namespaced-attribute-under-its-default"),
    pytest.param('<x xmlns=""><r xmlns="u"><s a="1"/></r></x>', '<x><r xmlns="u"><s a="1"></s></r></x>',
                 id="plain-attribute-under-undeclared-default"),
    pytest.param('<r xmlns="u" xmlns:p="u" p:a="1" b="2"/>', '<p:r xmlns:p="u" b="2" p:a="1"></p:r>',
                 id="both-bindings"),
])
def test_attributes_keep_their_namespace(xml, expected):
    out = c14n(xml)
    assert out == expected
    again = arbo.fromstring(out)
    original = arbo.fromstring(xml)
    assert {e.tag: dict(e.attrib) for e in again.iter()} == {e.tag: dict(e.attrib) for e in original.iter()}


def test_attribute_needs_a_prefixed_binding():
    target = arbo.C14NWriterTarget(Pieces())
    target.start_ns("", "u")
    with pytest.raises(ValueError, match='^Namespace "u" of name "a" is not declared in scope$'):
        target.start("{u}r", {"{u}a": "1"})


def test_default_registry_prefix_is_declared_on_first_use():
    pieces = Pieces()
    target = arbo.C14NWriterTarget(pieces)
    target.start("r", {"{%s}type" % XSI: "t"})
    target.end("r")
    assert "".join(pieces) == '<r xmlns:xsi="%s" xsi:type="t"></r>' % XSI


def test_registry_is_taken_when_the_target_is_made():
    arbo.register_namespace("later", "urn:later")
    try:
        target = arbo.C14NWriterTarget(Pieces())
        target.start("{urn:later}r", {})
    finally:
        arbo.register_namespace("xlater", "urn:later")
    with pytest.raises(ValueError):
        arbo.C14NWriterTarget(Pieces(), rewrite_prefixes=False).start("{urn:nowhere}r", {})


def test_clark_name_split_at_last_brace():
    pieces = Pieces()
    target = arbo.C14NWriterTarget(pieces, rewrite_prefixes=True)
    target.start("{a}b}c", {})
    target.end("{a}b}c")
    assert "".join(pieces) == '<n0:c xmlns:n0="a}b"></n0:c>'


def test_undeclared_namespace():
    target = arbo.C14NWriterTarget(Pieces())
    with pytest.raises(ValueError) as info:
        target.start("{urn:x}r", {})
    assert str(info.value) == 'Namespace "urn:x" of name "r" is not declared in scope'


# ---- qname-aware content --------------------------------------------------------------------------------

@pytest.mark.parametrize("xml, options, expected", [
    pytest.param('<r xmlns:p="u"><q>p:x</q></r>', {"qname_aware_tags": ["q"]},
                 '<r><q xmlns:p="u">p:x</q></r>', id="tag"),
    pytest.param('<r xmlns:p="u"><q>p:x</q></r>', {"qname_aware_tags": ["q"], "rewrite_prefixes": True},
                 '<r><q xmlns:n0="u">n0:x</q></r>', id="tag-rewritten"),
    pytest.param('<r xmlns:p="u"><q> p:x </q></r>', {"qname_aware_tags": ["q"], "strip_text": True},
                 '<r><q xmlns:p="u">p:x</q></r>', id="tag-stripped"),
    pytest.param('<r><q>not a name</q></r>', {"qname_aware_tags": ["q"]}, '<r><q>not a name</q></r>',
                 id="tag-plain-text"),
    pytest.param('<r xmlns:p="u"><q><c/>p:x</q><q/></r>', {"qname_aware_tags": ["q"]},
                 '<r><q><c></c>p:x</q><q></q></r>', id="tag-child-first"),
    pytest.param('<r xmlns:p="u" xmlns:xsi="%s" xsi:type="p:t"/>' % XSI,
                 {"qname_aware_attrs": ["{%s}type" % XSI]},
                 '<r xmlns:p="u" xmlns:xsi="%s" xsi:type="p:t"></r>' % XSI, id="attribute"),
    pytest.param('<r xmlns:p="u" xmlns:xsi="%s" xsi:type="p:t"/>' % XSI,
                 {"qname_aware_attrs": ["{%s}type" % XSI], "rewrite_prefixes": True},
                 '<r xmlns:n0="%s" xmlns:n1="u" n0:type="n1:t"></r>' % XSI, id="attribute-rewritten"),
    pytest.param('<r><q>xml:lang</q></r>', {"qname_aware_tags": ["q"]}, '<r><q>xml:lang</q></r>',
                 id="xml-prefix"),
])
def test_qname_aware(xml, options, expected):
    assert c14n(xml, **options) == expected


def test_qname_aware_undeclared_prefix():
    with pytest.raises(ValueError) as info:
        c14n("<r><q>z:x</q></r>", qname_aware_tags=["q"])
    assert str(info.value) == 'Prefix z of QName "z:x" is not declared in scope'
    with pytest.raises(ValueError, match='^Prefix xml of QName "xml:lang" is not declared in scope$'):
        c14n("<r><q>xml:lang</q></r>", qname_aware_tags=["q"], rewrite_prefixes=True)


# ---- the object ---------------------------------------------------------------------------------------

def test_constructor_arguments():
    with pytest.raises(TypeError):
        arbo.C14NWriterTarget()
    with pytest.raises(TypeError):
        arbo.C14NWriterTarget(Pieces(), True)
    with pytest.raises(TypeError):
        arbo.C14NWriterTarget(Pieces(), bogus=1)
    arbo.C14NWriterTarget(write=Pieces())


def test_init_again_starts_over():
    first, second = Pieces(), Pieces()
    target = arbo.C14NWriterTarget(first)
    target.start("r", {})
    target.__init__(second, with_comments=True)
    target.comment("c")
    target.start("s", {})
    target.end("s")
    assert "".join(second) == "<!--c-->\n<s></s>"


def test_subclass_walks_namespaces_its_own_way():
    calls = []

    class Tracing(arbo.C14NWriterTarget):
        def _iter_namespaces(self, ns_stack):
            calls.append(len(ns_stack))
            return super()._iter_namespaces(ns_stack)

    pieces = Pieces()
    target = Tracing(pieces)
    target.start_ns("p", "u")
    target.start("{u}r", {})
    target.end("{u}r")
    assert "".join(pieces) == '<p:r xmlns:p="u"></p:r>'
    assert calls


def test_iter_namespaces_is_a_generator_over_the_innermost_first():
    target = arbo.C14NWriterTarget(Pieces())
    assert list(target._iter_namespaces([[("a", "1")], [], [("b", "2"), ("c", "3")]])) == [
        ("b", "2"), ("c", "3"), ("a", "1")]


@pytest.mark.parametrize("call, exception", [
    pytest.param(lambda t: (t.data(1), t.start("r", {})), TypeError, id="non-text-chunk"),
    pytest.param(lambda t: t.start("r", None), TypeError, id="attrs-none"),
    pytest.param(lambda t: t.start("{u", {}), ValueError, id="brace-without-end"),
])
def test_bad_events(call, exception):
    with pytest.raises(exception):
        call(arbo.C14NWriterTarget(Pieces()))


def test_write_callable_errors_propagate():
    def failing(text):
        raise OSError("gone")

    target = arbo.C14NWriterTarget(failing)
    with pytest.raises(OSError, match="gone"):
        target.start("r", {})


def test_uninitialised_target():
    target = arbo.C14NWriterTarget.__new__(arbo.C14NWriterTarget)
    with pytest.raises(TypeError):
        target.start("r", {})


def test_deep_document():
    root = current = arbo.Element("e")
    for _ in range(100_000):
        current = arbo.SubElement(current, "e")
    assert arbo.canonicalize(root) == "<e>" * 100_001 + "</e>" * 100_001
