import gc
import subprocess
import sys

import pytest

from conftest import JOIN_SECONDS, audit_live_documents, child_env, outcome_of
from krux import arbo as et

XI = "http://www.w3.org/2001/XInclude"


def document(tmp_path, body, parser=None, name="main.xml"):
    text = b'<root xmlns:xi="%s">%s</root>' % (XI.encode(), body)
    return et.XML(text, parser, base_url=str(tmp_path / name)).getroottree()


@pytest.fixture
def included(tmp_path):
    (tmp_path / "inc.xml").write_bytes(b"<inc>included</inc>")
    (tmp_path / "text.txt").write_bytes(b"plain text")
    return tmp_path


@pytest.mark.parametrize("body, expected", [
    pytest.param(b'<xi:include href="inc.xml"/>', b"<inc>included</inc>", id="xml"),
    pytest.param(b'<xi:include href="text.txt" parse="text"/>', b"plain text", id="text"),
    pytest.param(b'<xi:include href="missing.xml"><xi:fallback><fb/></xi:fallback></xi:include>', b"<fb/>",
                 id="fallback"),
    pytest.param(b"<plain/>", b"<plain/>", id="nothing-to-do"),
])
def test_includes(included, body, expected):
    tree = document(included, body)
    assert tree.xinclude() is None
    assert et.tostring(tree) == b'<root xmlns:xi="%s">%s</root>' % (XI.encode(), expected)


# A child that processes includes of a missing file, a fallback each, and prints what they left.
MANY_FALLBACKS = """if True:
    import sys
    from krux import arbo
    n = int(sys.argv[1])
    root = arbo.XML(('<r xmlns:xi="%s">' % sys.argv[2] + '<xi:include href="missing.xml"><xi:fallback><f/>'
                     '</xi:fallback></xi:include>' * n + '</r>').encode(), base_url=sys.argv[3])
    arbo.ElementTree(root).xinclude()
    print(len(root), len(root.findall("f")))
"""


def test_many_fallbacks_are_processed_in_time_linear_in_them(tmp_path):
    # each copy asked which include it was of by going over every include after the last one done (a search over
    # them all at each step): 6 000 fallbacks took minutes, and their number cubed grew with the document. In a
    # child process, whose time limit only catches that
    done = subprocess.run([sys.executable, "-c", MANY_FALLBACKS, "6000", XI, str(tmp_path / "main.xml")],
                          env=child_env(), capture_output=True, text=True, timeout=JOIN_SECONDS)
    assert (done.returncode, done.stdout, done.stderr) == (0, "6000 6000\n", "")


def test_processor_object_and_its_log(included):
    processor = et.XInclude()
    tree = document(included, b'<xi:include href="nope.xml"/>')
    with pytest.raises(et.XIncludeError) as info:
        processor(tree.getroot())
    log = processor.error_log
    assert log and log.last_error.type_name == "XINCLUDE_NO_FALLBACK"
    assert str(info.value) == log.last_error.message + ", line 1"
    processor(document(included, b'<xi:include href="inc.xml"/>').getroot())
    assert len(processor.error_log.filter_from_errors()) == 0  # the second run starts afresh


def test_only_the_subtree_of_the_element_is_processed(included):
    tree = document(included, b'<part><xi:include href="inc.xml"/></part><xi:include href="inc.xml"/>')
    et.XInclude()(tree.getroot()[0])
    assert et.tostring(tree.getroot()[0]) == b'<part xmlns:xi="%s"><inc>included</inc></part>' % XI.encode()
    assert tree.getroot()[1].tag == "{%s}include" % XI


def test_include_loop(tmp_path):
    tree = document(tmp_path, b'<xi:include href="main.xml"/>')
    (tmp_path / "main.xml").write_bytes(et.tostring(tree))
    with pytest.raises(et.XIncludeError) as info:
        tree.xinclude()
    assert "recursion" in str(info.value)


def test_missing_href(tmp_path):
    with pytest.raises(et.XIncludeError):
        document(tmp_path, b"<xi:include/>").xinclude()


def test_resolvers_of_the_documents_parser(tmp_path):
    asked = []

    class R(et.Resolver):
        def resolve(self, url, public_id, context):
            asked.append(url)
            return self.resolve_string("<resolved/>", context)

    parser = et.XMLParser()
    parser.resolvers.add(R())
    tree = document(tmp_path, b'<xi:include href="virtual.xml"/>', parser)
    tree.xinclude()
    assert asked == [str(tmp_path / "virtual.xml")]
    assert tree.getroot()[0].tag == "resolved"


@pytest.mark.parametrize("body, answer, expected", [
    pytest.param(b'<xi:include href="t.txt" parse="text"/>', b"resolved text", b"resolved text", id="text"),
    pytest.param(b'<xi:include href="t.txt" parse="text"/>', b"line\n" * 2000, b"line\n" * 2000, id="long-text"),
    pytest.param(b'<xi:include href="l.xml"/>', b"<l>" + b"<i>x</i>" * 2000 + b"</l>",
                 b"<l>" + b"<i>x</i>" * 2000 + b"</l>", id="long-document"),
])
def test_resolved_strings_are_included_whole(tmp_path, body, answer, expected):
    class R(et.Resolver):
        def resolve(self, url, public_id, context):
            return self.resolve_string(answer, context)

    parser = et.XMLParser()
    parser.resolvers.add(R())
    tree = document(tmp_path, body, parser)
    tree.xinclude()
    assert et.tostring(tree) == b'<root xmlns:xi="%s">%s</root>' % (XI.encode(), expected)


def test_resolver_exception_is_raised_again(tmp_path):
    class R(et.Resolver):
        def resolve(self, url, public_id, context):
            raise KeyError("resolver broke")

    parser = et.XMLParser()
    parser.resolvers.add(R())
    with pytest.raises(KeyError):
        document(tmp_path, b'<xi:include href="virtual.xml"/>', parser).xinclude()
    assert et.XML(b"<fine/>", parser).tag == "fine"  # nothing left stored in the parser


def test_network_includes_are_refused_by_default(tmp_path):
    tree = document(tmp_path, b'<xi:include href="http://127.0.0.1:9/remote.xml"/>')
    with pytest.raises(et.XIncludeError):
        tree.xinclude()


def test_proxies_into_replaced_fallbacks_stay_usable(tmp_path):
    tree = document(tmp_path, b'<xi:include href="missing.xml"><xi:fallback><fb><deep>t</deep></fb>'
                              b"</xi:fallback></xi:include>")
    fallback = tree.getroot()[0][0]
    deep = fallback[0][0]
    tree.xinclude()
    gc.collect()
    assert et.tostring(tree.getroot()) == b'<root xmlns:xi="%s"><fb><deep>t</deep></fb></root>' % XI.encode()
    assert deep.text == "t" and deep.getparent().tag == "fb"
    assert fallback.tag == "{%s}fallback" % XI
    deep.text = "changed"
    assert tree.getroot()[0][0].text == "t"


# Bodies whose loads go to a resolver (a missing file's to the default loader): the include elements' children,
# which libxml2 frees as it puts the included content in place, and includes inside a fallback it processes.
RESOLVED_BODIES = [
    pytest.param(b'<xi:include href="a.xml"><xi:fallback><f><g/></f></xi:fallback></xi:include>', id="unused-fallback"),
    pytest.param(b'<xi:include href="a.xml"/><xi:include href="b.txt" parse="text"><c>kept</c></xi:include>',
                 id="children-and-text"),
    pytest.param(b'<xi:include href="missing.xml"><xi:fallback><f><xi:include href="a.xml"><xi:fallback><g/>'
                 b'</xi:fallback></xi:include></f></xi:fallback></xi:include><h/>', id="include-in-a-used-fallback"),
]


def processed_keeping(tmp_path, body, keep):
    """What xinclude() makes of body, and what the elements kept on the way say of themselves: keep(calls) tells
    whether the resolver's call numbered calls (from 1) keeps every element of the document; calls == 0 is before
    the processing."""
    kept = []

    class R(et.Resolver):
        calls = 0

        def resolve(self, url, public_id, context):
            R.calls += 1
            if keep(R.calls):
                kept.extend(tree.getroot().iter())
            if url.endswith("missing.xml"):
                return None
            return self.resolve_string("<x>in</x>", context)

    parser = et.XMLParser()
    parser.resolvers.add(R())
    tree = document(tmp_path, body, parser)
    if keep(0):
        kept.extend(tree.getroot().iter())
    tree.xinclude()
    gc.collect()
    junk = [bytearray(120) for _ in range(20000)]  # (what was freed is taken again)
    described = [(e.tag, getattr(e.getparent(), "tag", None), et.tostring(e)) for e in kept]
    del junk
    return et.tostring(tree), described


@pytest.mark.parametrize("body", RESOLVED_BODIES)
def test_elements_a_resolver_reaches_are_kept_as_elements_reached_before(tmp_path, body):
    # they were left to libxml2, which freed them under their proxies
    assert processed_keeping(tmp_path, body, lambda calls: calls == 1) == \
        processed_keeping(tmp_path, body, lambda calls: calls == 0)
    audit_live_documents()


@pytest.mark.parametrize("body", RESOLVED_BODIES)
def test_elements_every_resolver_call_reaches_stay_usable(tmp_path, body):
    result, described = processed_keeping(tmp_path, body, lambda calls: calls > 0)
    assert result == processed_keeping(tmp_path, body, lambda calls: False)[0]
    assert len(described) > 1
    assert all(markup for tag, _, markup in described if tag != "{%s}include" % XI)  # (a marker writes nothing)
    audit_live_documents()


def walked_on(tmp_path, kind, start_in_resolver):
    """What a walk over the document gives after xinclude(), once it took four elements (down to an element of
    an include's fallback) before the processing or inside its resolver."""
    held = []

    def start():
        walk = tree.iter() if kind == "iter" else et.iterwalk(tree, events=("start",))
        for _ in range(4):
            next(walk)
        held.append(walk)

    class R(et.Resolver):
        def resolve(self, url, public_id, context):
            if start_in_resolver and not held:
                start()
            return self.resolve_string("<x/>", context)

    parser = et.XMLParser()
    parser.resolvers.add(R())
    tree = document(tmp_path, b'<xi:include href="a.xml"><xi:fallback><f><g/><h/></f></xi:fallback></xi:include>'
                              b"<z/>", parser)
    if not start_in_resolver:
        start()
    tree.xinclude()
    gc.collect()
    return [item.tag if kind == "iter" else item[1].tag for item in held[0]]


@pytest.mark.parametrize("kind", ["iter", "iterwalk"])
def test_a_walk_a_resolver_began_goes_on_as_one_begun_before(tmp_path, kind):
    assert walked_on(tmp_path, kind, True) == walked_on(tmp_path, kind, False)
    audit_live_documents()


def test_wrong_arguments():
    with pytest.raises(TypeError):
        et.XInclude(1)
    with pytest.raises(TypeError) as info:
        et.XInclude()(et.XML(b"<a/>").getroottree())
    assert str(info.value) == ("Argument 'node' has incorrect type (expected krux.arbo._Element, "
                               "got krux.arbo._ElementTree)")
    with pytest.raises(TypeError):
        et.XInclude()(None)


def test_uninitialised_processor():
    processor = et.XInclude.__new__(et.XInclude)
    with pytest.raises(AssertionError) as info:
        processor(et.XML(b"<a/>"))
    assert str(info.value) == "XInclude processor not initialised"
    with pytest.raises(AssertionError) as info:
        processor.error_log
    assert str(info.value) == "XInclude instance not initialised"


def test_tree_without_root():
    with pytest.raises(AssertionError):
        et.ElementTree().xinclude()


def test_deep_tree(included):
    depth = 100000
    root = et.XML(b"<a>" * depth + b'<xi:include xmlns:xi="%s" href="inc.xml"/>' % XI.encode() + b"</a>" * depth,
                  et.XMLParser(huge_tree=True), base_url=str(included / "main.xml"))
    root.getroottree().xinclude()
    (inc,) = root.iter("inc")
    assert inc.text == "included"


def test_included_document_that_is_not_well_formed(tmp_path):
    (tmp_path / "broken.xml").write_bytes(b"<broken>")
    with pytest.raises(et.XIncludeError):
        document(tmp_path, b'<xi:include href="broken.xml"/>').xinclude()


@pytest.mark.parametrize("content", [
    pytest.param(b"ab\xc1\xbfcd and more", id="overlong-two-bytes"),
    pytest.param(b"ab\xe0\x81\x81cd and more", id="overlong-three-bytes"),
    pytest.param(b"ab\xf0\x80\x81\x81cd and more", id="overlong-four-bytes"),
])
@pytest.mark.parametrize("call", ["tree", "processor"])
def test_included_text_that_is_not_utf8_fails(tmp_path, content, call):
    # libxml2 copies these sequences into the tree as they are: the inclusion fails and no text of the tree
    # is left that cannot be read
    (tmp_path / "t.txt").write_bytes(content)
    (tmp_path / "good.txt").write_bytes(b"fine")
    tree = document(tmp_path, b'<a>x<xi:include href="good.txt" parse="text"/>y</a>'
                              b'<b><xi:include href="t.txt" parse="text"/></b>')
    processor = et.XInclude()
    with pytest.raises(et.XIncludeError) as info:
        tree.xinclude() if call == "tree" else processor(tree.getroot())
    assert str(info.value) == "text included from t.txt is not valid UTF-8, line 1"
    if call == "processor":
        assert processor.error_log.last_error.type_name == "XINCLUDE_INVALID_CHAR"
    assert tree.getroot()[0].xpath("string()") == "xfiney"
    assert all(isinstance(t, str) for t in tree.getroot().xpath("//text()"))


def test_included_text_in_another_encoding_is_converted(tmp_path):
    (tmp_path / "t.txt").write_bytes(b"ab\xc1\xbfcd")
    tree = document(tmp_path, b'<xi:include href="t.txt" parse="text" encoding="ISO-8859-1"/>')
    tree.xinclude()
    assert tree.getroot().xpath("string()") == "ab\u00c1\u00bfcd"


NAMESPACE_FAULTS = [
    pytest.param(b'<xsl:when test="1">x</xsl:when>', b'<xi:include href="ns.xml"/>',
                 "Namespace prefix xsl on when is not defined", id="element-prefix"),
    pytest.param(b'<a p:x="1"/>', b'<xi:include href="ns.xml"/>', "Namespace prefix p for x on a is not defined",
                 id="attribute-prefix"),
    pytest.param(b"<a:b:c/>", b'<xi:include href="ns.xml"/>', "Failed to parse QName 'a:b:'", id="qname"),
    pytest.param(b'<a xmlns:p="urn:p" p:x="1" xmlns:q="urn:p" q:x="2"/>', b'<xi:include href="ns.xml"/>',
                 "Namespaced Attribute x in 'urn:p' redefined", id="attribute-twice"),
    pytest.param(b"<xsl:element name='e'><xsl:copy-of select='@*'/></xsl:element>",
                 b'<xi:include href="ns.xml" xpointer="element(/1)"/>',
                 "Namespace prefix xsl on element is not defined", id="xpointer"),
    pytest.param(b'<xsl:when test="1">x</xsl:when>', b'<xi:include/><sep/><xi:include href="ns.xml"/>',
                 "detected a local recursion with no xpointer", id="after-a-failed-include"),
]


@pytest.mark.parametrize("content, body, message", NAMESPACE_FAULTS)
@pytest.mark.parametrize("call", ["tree", "processor"])
def test_included_document_with_namespace_errors_fails(tmp_path, content, body, message, call):
    # libxml2 keeps such a document with "p:name" names in no namespace, which would be written out as markup
    # that does not read back: the inclusion fails as XML() fails on it, and the tree stays readable
    (tmp_path / "ns.xml").write_bytes(content)
    tree = document(tmp_path, body)
    processor = et.XInclude()
    with pytest.raises(et.XIncludeError) as info:
        tree.xinclude() if call == "tree" else processor(tree.getroot())
    assert message in str(info.value)
    if call == "processor":
        assert any(e.domain_name == "NAMESPACE" and e.level_name == "ERROR" for e in processor.error_log)
    assert et.tostring(et.XML(et.tostring(tree))) == b'<root xmlns:xi="%s">%s</root>' % (XI.encode(), body)


@pytest.mark.parametrize("content, body, parser, expected", [
    pytest.param(b"<xsl:when/>", b'<xi:include href="ns.xml"><xi:fallback><fb/></xi:fallback></xi:include>',
                 None, b"<fb/>", id="fallback-taken"),
    pytest.param(b'<a xmlns:p="relative"><p:b/></a>', b'<xi:include href="ns.xml"/>', None,
                 b'<a xmlns:p="relative"><p:b/></a>', id="namespace-warning-only"),
    pytest.param(b'<x:a xmlns:x="urn:x"><x:b/></x:a>', b'<xi:include href="ns.xml" xpointer="element(/1/1)"/>',
                 None, b'<x:b xmlns:x="urn:x"/>', id="declared-outside-the-part"),
    pytest.param(b"<xsl:when/>", b'<xi:include href="ns.xml"/>', et.XMLParser(recover=True), b"<xsl:when/>",
                 id="recovering-parser-keeps-it"),
])
def test_included_namespaces_accepted(tmp_path, content, body, parser, expected):
    (tmp_path / "ns.xml").write_bytes(content)
    tree = document(tmp_path, body, parser)
    tree.xinclude()
    assert et.tostring(tree) == b'<root xmlns:xi="%s">%s</root>' % (XI.encode(), expected)


def _append_elsewhere(root, marker):
    et.Element("o").append(marker)


def _replace_at_index(root, marker):
    root[0] = marker


def _replace_slice(root, marker):
    root[:] = [marker]


@pytest.mark.parametrize("move", [
    pytest.param(_append_elsewhere, id="append-to-other-document"),
    pytest.param(lambda root, marker: root.append(marker), id="append-to-own-parent"),
    pytest.param(lambda root, marker: root.insert(0, marker), id="insert"),
    pytest.param(lambda root, marker: root.extend([marker]), id="extend"),
    pytest.param(lambda root, marker: root[0].addnext(marker), id="addnext"),
    pytest.param(lambda root, marker: root[0].addprevious(marker), id="addprevious"),
    pytest.param(lambda root, marker: root.replace(root[0], marker), id="replace-with-marker"),
    pytest.param(lambda root, marker: root.replace(marker, et.Element("n")), id="replace-marker"),
    pytest.param(lambda root, marker: root.remove(marker), id="remove"),
    pytest.param(_replace_at_index, id="setitem"),
    pytest.param(_replace_slice, id="slice-assignment"),
])
def test_moving_an_include_marker_is_refused_and_changes_nothing(tmp_path, move):
    tree = document(tmp_path, b'<xi:include href="missing.xml"><xi:fallback><f/></xi:fallback></xi:include>t')
    root = tree.getroot()
    marker = root[0]
    tree.xinclude()
    before = et.tostring(root)
    with pytest.raises(AssertionError) as info:
        move(root, marker)
    assert str(info.value) == "cannot move an XInclude start marker (node type 19)"
    assert et.tostring(root) == before
    assert marker.getnext() is root[0] and marker.getroottree().getroot() is root
    # the marker's proxy still keeps its own document
    del tree, root
    gc.collect()
    junk = [bytearray(120) for _ in range(20000)]
    assert marker.tag == "{%s}include" % XI
    del junk


@pytest.mark.parametrize("move", [
    pytest.param(lambda other, c: other.append(c), id="append"),
    pytest.param(lambda other, c: other.insert(0, c), id="insert"),
    pytest.param(lambda other, c: other.extend([c]), id="extend"),
    pytest.param(lambda other, c: other[0].addnext(c), id="addnext"),
    pytest.param(lambda other, c: other.replace(other[0], c), id="replace"),
    pytest.param(lambda other, c: other.__setitem__(0, c), id="setitem"),
    pytest.param(lambda other, c: other.__setitem__(slice(0, 1), [c]), id="slice-assignment"),
])
def test_the_proxy_of_a_replaced_include_element_moves_with_its_ancestor(tmp_path, move):
    tree = document(tmp_path, b'<c><xi:include href="missing.xml"><xi:fallback><f/></xi:fallback></xi:include></c>')
    c = tree.getroot()[0]
    marker = c[0]
    tree.xinclude()
    other = et.XML("<o><n/></o>")
    move(other, c)
    assert c.getparent() is other and [e.tag for e in c] == ["f"]
    assert marker.getparent() is c and marker.getroottree().getroot() is other
    audit_live_documents()  # (the marker's proxy named the document it left)
    del tree, c
    gc.collect()
    assert marker.tag == "{%s}include" % XI


@pytest.mark.parametrize("keep", [
    pytest.param(lambda c, marker: marker, id="marker"),
    pytest.param(lambda c, marker: [marker, c.makeelement("sibling")], id="marker-and-another-tree"),
])
def test_a_subtree_cut_out_lives_while_the_proxy_of_a_replaced_include_element_does(tmp_path, keep):
    tree = document(tmp_path, b'<c><xi:include href="missing.xml"><xi:fallback><f/></xi:fallback></xi:include></c>')
    c = tree.getroot()[0]
    marker = c[0]
    tree.xinclude()
    tree.getroot().remove(c)
    kept = keep(c, marker)
    del c, tree
    gc.collect()
    junk = [bytearray(120) for _ in range(20000)]
    assert marker.tag == "{%s}include" % XI and marker.getparent().tag == "c"
    del junk, kept
    audit_live_documents()


def test_the_proxy_of_a_replaced_include_element_inside_a_fallback_stays_usable(tmp_path):
    tree = document(tmp_path, b'<c><xi:include href="missing.xml"><xi:fallback><f/></xi:fallback></xi:include></c>'
                              b'<xi:include href="missing-too.xml"><xi:fallback/></xi:include>')
    root = tree.getroot()
    c = root[0]
    marker = c[0]
    et.XInclude()(c)
    root[1][0].append(c)  # into the other include's fallback, which its processing replaces by a copy
    del c
    tree.xinclude()
    gc.collect()
    junk = [bytearray(120) for _ in range(20000)]
    assert marker.tag == "{%s}include" % XI and marker.getparent().tag == "c"
    del junk
    audit_live_documents()


NO_CHILDREN = "TypeError: this element does not have children or attributes"


@pytest.mark.parametrize("act, answer", [
    pytest.param(lambda root, marker: marker.set("a", "b"), NO_CHILDREN, id="set"),
    pytest.param(lambda root, marker: marker.attrib.__setitem__("a", "b"), NO_CHILDREN, id="attrib-item"),
    pytest.param(lambda root, marker: marker.attrib.update({"a": "b"}), NO_CHILDREN, id="attrib-update"),
    pytest.param(lambda root, marker: setattr(marker, "text", "t"), NO_CHILDREN, id="text"),
    pytest.param(lambda root, marker: marker.append(et.Element("n")), NO_CHILDREN, id="append"),
    pytest.param(lambda root, marker: et.SubElement(marker, "n"), NO_CHILDREN, id="subelement"),
    # what libxml2 finds on it: no attributes (get() finds none either)
    pytest.param(lambda root, marker: (marker.get("href"), marker.items(), marker.keys(), dict(marker.attrib),
                                       len(marker.attrib)), "(None, [], [], {}, 0)", id="attributes"),
    pytest.param(lambda root, marker: marker.getparent() is root, "True", id="getparent"),
    pytest.param(lambda root, marker: list(marker.iterancestors()) == [root], "True", id="iterancestors"),
    pytest.param(lambda root, marker: marker.xpath("..") == [root], "True", id="xpath-parent"),
])
def test_the_proxy_of_a_replaced_include_element(included, act, answer):
    tree = document(included, b'<xi:include href="inc.xml"/><t/>')
    root = tree.getroot()
    marker = root[0]
    tree.xinclude()
    before = et.tostring(root)
    assert outcome_of(act, root, marker) == answer
    assert et.tostring(root) == before


# The markers XInclude leaves point at the include element's namespace declaration: a clean-up that moves them,
# or drops the declaration from the element that made it, leaves them one they can read (the proxy kept from
# the include element reads its name through it).
@pytest.mark.parametrize("body, act, expected", [
    pytest.param(b'<s xmlns:xi="%s">t<xi:include href="inc.xml"/>u</s>', lambda root: et.strip_tags(root, "s"),
                 b"<root>t<inc>included</inc>u</root>", id="strip-tags-declaring-parent"),
    pytest.param(b'<s><q xmlns:xi="%s"><xi:include href="inc.xml"/></q></s>', lambda root: et.strip_tags(root, "*"),
                 b"<root>included</root>", id="strip-tags-star"),
    pytest.param(b'<s xmlns:xi="%s"><xi:include href="inc.xml"/></s>',
                 lambda root: et.Element("{urn:x}n", nsmap={"xi": "urn:y"}).append(root[0]),
                 b"<root/>", id="move-declaring-parent"),
    pytest.param(b'<s xmlns:xi="%s"><xi:include href="inc.xml"/></s>', lambda root: et.cleanup_namespaces(root),
                 b"<root><s><inc>included</inc></s></root>", id="cleanup-namespaces"),
    pytest.param(b'<s xmlns:xi="%s"><xi:include href="inc.xml"/></s>',
                 lambda root: (et.strip_tags(root, "s"), et.cleanup_namespaces(root)),
                 b"<root><inc>included</inc></root>", id="strip-tags-then-cleanup"),
])
def test_clean_up_beside_include_markers(included, body, act, expected):
    text = b"<root>%s</root>" % (body % XI.encode())
    tree = et.XML(text, base_url=str(included / "main.xml")).getroottree()
    root = tree.getroot()
    marker = next(root.iter("{%s}include" % XI))
    tree.xinclude()
    assert outcome_of(act, root) in ("None", "(None, None)")
    gc.collect()
    assert et.tostring(root) == expected
    assert (marker.tag, marker.prefix) == ("{%s}include" % XI, "xi")
    assert et.tostring(et.XML(et.tostring(root))) == expected


# An included document's references, kept (resolve_entities=False), read the declarations they read there: libxml2
# merges those into the including document (without the trees the references read) and binds the copies by name.
INCLUDED_WITH_ENTITIES = b'<!DOCTYPE b [<!ENTITY e "ent-text"><!ENTITY f "F&e;F">]>\n<b>in &e; and &f;<c a="&e;"/></b>'


@pytest.mark.parametrize("subset, body, xml, text, itertext", [
    pytest.param(b"", b'<xi:include href="ent.xml"/>',
                 b'<b>in &e; and &f;<c a="ent-text"/></b>', "in ent-text and Fent-textF",
                 ["in ", "&e;", " and ", "&f;"], id="merged"),
    pytest.param(b'<!DOCTYPE root [<!ENTITY f "other">]>', b'<a>&f;</a><xi:include href="ent.xml"/>',
                 b'<a>&f;</a><b>in &e; and F&e;F<c a="ent-text"/></b>', "otherin ent-text and Fent-textF",
                 ["&f;", "in ", "&e;", " and F", "&e;", "F"], id="name-declared-otherwise"),
    pytest.param(b'<!DOCTYPE root [<!ENTITY f "other">]>',
                 b'<xi:include href="ent.xml"/><a>&f;</a><xi:include href="ent.xml"/>',
                 b'<b>in &e; and F&e;F<c a="ent-text"/></b><a>&f;</a><b>in &e; and F&e;F<c a="ent-text"/></b>',
                 "in ent-text and Fent-textFotherin ent-text and Fent-textF",
                 ["in ", "&e;", " and F", "&e;", "F", "&f;", "in ", "&e;", " and F", "&e;", "F"], id="included-twice"),
    # a fallback's references between two includes of the document (kept for the second) read the including
    # document's declarations: its copy is of the including document's nodes
    pytest.param(b'<!DOCTYPE root [<!ENTITY f "other">]>',
                 b'<xi:include href="ent.xml"/><xi:include href="missing.xml"><xi:fallback><a>&f;</a></xi:fallback>'
                 b'</xi:include><xi:include href="ent.xml"/>',
                 b'<b>in &e; and F&e;F<c a="ent-text"/></b><a>&f;</a><b>in &e; and F&e;F<c a="ent-text"/></b>',
                 "in ent-text and Fent-textFotherin ent-text and Fent-textF",
                 ["in ", "&e;", " and F", "&e;", "F", "&f;", "in ", "&e;", " and F", "&e;", "F"],
                 id="fallback-between-includes"),
])
def test_included_references_read_their_declarations(tmp_path, subset, body, xml, text, itertext):
    (tmp_path / "ent.xml").write_bytes(INCLUDED_WITH_ENTITIES)
    source = b'%s<root xmlns:xi="%s">%s</root>' % (subset, XI.encode(), body)
    tree = et.XML(source, et.XMLParser(resolve_entities=False), base_url=str(tmp_path / "main.xml")).getroottree()
    tree.xinclude()
    root = tree.getroot()
    assert et.tostring(root).endswith(xml + b"</root>")
    assert root.xpath("string()") == text
    assert list(root.itertext()) == itertext
    assert et.XML(et.tostring(tree)).xpath("string()") == text
