"""What a parse adds below an open element that code consuming its events moved into another document belongs
to that document: the XML namespace and the entity declarations it reads through are that document's, also
once the parse and its own document are gone, and an element in no namespace stays in none there."""
import io

import pytest

from krux import arbo

from conftest import audit_live_documents, build_only_module, reuse_freed_memory

XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"
DECLARED = "<!DOCTYPE r [<!ENTITY e \"<c xml:lang='en'>t</c>\"><!ENTITY t \"text\"><!ENTITY u \"<c/>\">]>"


def moved_by_pull_parser(data, into, options):
    head, tail = data.split("|")
    other = arbo.fromstring(into)
    parser = arbo.XMLPullParser(("start",), **options)
    parser.feed(head)
    other.append([element for _, element in parser.read_events() if element.tag.endswith("a")][0])
    parser.feed(tail)
    audit_live_documents()  # (while the parse's document is there: nothing may point into it)
    parser.close()
    return other


def moved_by_iterparse(data, into, options):
    other = arbo.fromstring(into)
    # one byte at a time: <a> is still open when its start event comes out
    for _, element in arbo.iterparse(io.BytesIO(data.replace("|", "").encode()), ("start",), chunk_size=1, **options):
        if element.tag.endswith("a"):
            other.append(element)
    return other


@pytest.mark.parametrize("move", [moved_by_pull_parser, moved_by_iterparse], ids=["pull-parser", "iterparse"])
@pytest.mark.parametrize("data, into, options, written, read", [
    pytest.param('<r><a>|<c xml:lang="en"/></a></r>', "<o/>", {}, b'<o><a><c xml:lang="en"/></a></o>',
                 [("o", {}), ("a", {}), ("c", {XML_LANG: "en"})], id="xml-attribute"),
    pytest.param("<r><a>|<xml:c/></a></r>", "<o/>", {}, b"<o><a><xml:c/></a></o>",
                 [("o", {}), ("a", {}), ("{http://www.w3.org/XML/1998/namespace}c", {})], id="xml-element"),
    pytest.param('<!DOCTYPE r [<!ATTLIST c xml:lang CDATA "en">]><r><a>|<c/></a></r>', "<o/>",
                 {"attribute_defaults": True}, b'<o><a><c xml:lang="en"/></a></o>',
                 [("o", {}), ("a", {}), ("c", {XML_LANG: "en"})], id="xml-attribute-default"),
    pytest.param(DECLARED + "<r><a>|&e;</a></r>", "<o/>", {}, b'<o><a><c xml:lang="en">t</c></a></o>',
                 [("o", {}), ("a", {}), ("c", {XML_LANG: "en"})], id="entity-text-parsed-there"),
    pytest.param(DECLARED + "<r><x>&e;</x><a>|&e;&e;</a></r>", "<o/>", {},
                 b'<o><a><c xml:lang="en">t</c><c xml:lang="en">t</c></a></o>',
                 [("o", {}), ("a", {}), ("c", {XML_LANG: "en"}), ("c", {XML_LANG: "en"})], id="entity-text-copied"),
    # the reference itself stays (the other document declares no t); the attribute keeps its value
    pytest.param(DECLARED + '<r><a>|<c x="1&t;2">&t;</c></a></r>', "<o/>", {"resolve_entities": False},
                 b'<o><a><c x="1text2">&t;</c></a></o>', [("o", {}), ("a", {}), ("c", {"x": "1text2"})],
                 id="kept-references"),
    pytest.param('<r><x:a xmlns:x="urn:x">|<c/></x:a></r>', '<o xmlns="urn:o"/>', {},
                 b'<o xmlns="urn:o"><x:a xmlns:x="urn:x"><c xmlns=""/></x:a></o>',
                 [("{urn:o}o", {}), ("{urn:x}a", {}), ("c", {})], id="no-namespace-below-a-default"),
    pytest.param(DECLARED + '<r><x:a xmlns:x="urn:x">|&u;</x:a></r>', '<o xmlns="urn:o"/>', {},
                 b'<o xmlns="urn:o"><x:a xmlns:x="urn:x"><c xmlns=""/></x:a></o>',
                 [("{urn:o}o", {}), ("{urn:x}a", {}), ("c", {})], id="entity-text-below-a-default"),
])
def test_parsed_below_an_open_element_moved_into_another_document(move, data, into, options, written, read):
    other = move(data, into, options)
    junk = reuse_freed_memory()  # the parse's document is gone
    assert arbo.tostring(other) == written
    assert [(e.tag, dict(e.attrib)) for e in other.iter() if isinstance(e.tag, str)] == read
    del junk


KEPT = '<!DOCTYPE r [<!ENTITY e "EE"><!ENTITY n "[&e;]"><!ENTITY x "<x>&e;</x>">]>'


def root_moved_by_pull_parser(data, other):
    parser = arbo.XMLPullParser(("start",), resolve_entities=False)
    root = None
    for byte in data:
        parser.feed(bytes([byte]))
        for _, element in parser.read_events():
            if root is None:
                root = element
                other.append(root)
    audit_live_documents()  # (while the parse's document is there: nothing may point into it)
    parser.close()
    return root


def root_moved_by_iterparse(data, other):
    root = None
    for _, element in arbo.iterparse(io.BytesIO(data), ("start",), chunk_size=1, resolve_entities=False):
        if root is None:
            root = element
            other.append(root)
    return root


# Fed one byte at a time, the root moved into the other document at its start event: what libxml2 builds below it
# later (the references and the trees of their entities) reads what it reads parsed at once, and the other
# document is written as a move after the parse writes it, declarations copied in or references given way.
@pytest.mark.parametrize("move", [root_moved_by_pull_parser, root_moved_by_iterparse], ids=["pull-parser", "iterparse"])
@pytest.mark.parametrize("content, into, written", [
    pytest.param("<r>a &e; b</r>", "<o/>", b'<!DOCTYPE o [\n<!ENTITY e "EE">\n]>\n<o><r>a &e; b</r></o>',
                 id="declared-nowhere-else"),
    pytest.param("<r>a &e; b</r>", '<!DOCTYPE o [<!ENTITY e "other">]><o/>',
                 b'<!DOCTYPE o [\n<!ENTITY e "other">\n]>\n<o><r>a EE b</r></o>', id="declared-otherwise"),
    pytest.param("<r>a &e; b</r>", '<!DOCTYPE o [<!ENTITY e "EE">]><o/>',
                 b'<!DOCTYPE o [\n<!ENTITY e "EE">\n]>\n<o><r>a &e; b</r></o>', id="declared-alike"),
    pytest.param("<r>&n;</r>", "<o/>", b'<!DOCTYPE o [\n<!ENTITY n "[&e;]">\n<!ENTITY e "EE">\n]>\n<o><r>&n;</r></o>',
                 id="nested-declared-nowhere-else"),
    pytest.param("<r>&n;</r>", '<!DOCTYPE o [<!ENTITY e "other">]><o/>',
                 b'<!DOCTYPE o [\n<!ENTITY e "other">\n]>\n<o><r>[EE]</r></o>', id="nested-declared-otherwise"),
    pytest.param("<r>&e;<s>&e;&x;</s>&x;</r>", '<!DOCTYPE o [<!ENTITY e "other">]><o/>',
                 b'<!DOCTYPE o [\n<!ENTITY e "other">\n]>\n<o><r>EE<s>EE<x>EE</x></s><x>EE</x></r></o>',
                 id="in-an-element-and-again"),
    pytest.param('<r xmlns="urn:r">&x;</r>', '<!DOCTYPE o [<!ENTITY x "other">]><o xmlns="urn:o"/>',
                 b'<!DOCTYPE o [\n<!ENTITY x "other">\n<!ENTITY e "EE">\n]>\n<o xmlns="urn:o"><r xmlns="urn:r">'
                 b'<x>&e;</x></r></o>',
                 id="element-content-below-a-default"),
])
def test_references_below_a_root_moved_at_its_start(move, content, into, written):
    other = arbo.fromstring(into, arbo.XMLParser(resolve_entities=False))
    root = move((KEPT + content).encode(), other)
    junk = reuse_freed_memory()  # the parse's document is gone
    assert arbo.tostring(other.getroottree()) == written
    at_once = arbo.fromstring(KEPT + content, arbo.XMLParser(resolve_entities=False))
    assert arbo.tostring(root, method="c14n") == arbo.tostring(at_once, method="c14n")
    assert arbo.tostring(arbo.fromstring(written, arbo.XMLParser(resolve_entities=False)), method="c14n") == \
        arbo.tostring(other, method="c14n")
    del junk


# With an external subset, libxml2 keeps a reference whose entity it may not read (an external one, refused by the
# default rules) as a node that names the entity. Built below a root moved into another document at its start, it
# is that document's reference as one moved there after the parse: bound to the declaration copied in.
@pytest.mark.parametrize("content", [
    pytest.param("<r>t&ext;u<b/></r>", id="in-the-root"),
    pytest.param("<r><a><c/>&ext;</a><b/></r>", id="in-a-child"),
])
@pytest.mark.parametrize("options", [{}, {"recover": True}], ids=["refused", "recovering"])
def test_refused_reference_below_a_root_moved_at_its_start(content, options):
    data = '<!DOCTYPE r SYSTEM "r.dtd" [<!ENTITY ext SYSTEM "ext.xml">]>' + content
    moved = arbo.fromstring("<o/>")
    after = arbo.fromstring("<o/>")
    parsed = []
    for other, at_start in ((moved, True), (after, False)):
        parser = arbo.XMLPullParser(("start",), **options)
        root = None
        try:
            for byte in data.encode():
                parser.feed(bytes([byte]))
                for _, element in parser.read_events():
                    if root is None and at_start:
                        other.append(element)
                    root = element if root is None else root
            parser.close()
        except arbo.XMLSyntaxError as e:
            assert "&ext;" in str(e) and not options
        audit_live_documents()  # (while the parse's document is there)
        if not at_start:
            other.append(root)
        parsed.append(arbo.tostring(other.getroottree()))
    junk = reuse_freed_memory()  # the parses' documents are gone
    audit_live_documents()
    assert parsed[0] == parsed[1] == arbo.tostring(moved.getroottree())
    assert b'<!ENTITY ext SYSTEM "ext.xml">' in parsed[0]
    assert arbo.tostring(arbo.fromstring(parsed[0], arbo.XMLParser(resolve_entities=False))) == arbo.tostring(moved)
    del junk


def test_element_libxml2_closed_without_an_end_event_stays_on_the_stack():
    # a recovering parse drops <a> (no '>' ends its start tag) while its start event is still owed: the
    # elements after it belong to the document their parent is in
    parser = arbo.XMLPullParser(("start",), recover=True)
    parser.feed("<r>")
    into_r, into_a = arbo.fromstring("<o2/>"), arbo.fromstring("<o1/>")
    into_r.append([element for _, element in parser.read_events()][0])
    parser.feed('<a x="1" <c>')
    into_a.append([element for _, element in parser.read_events()][0])
    parser.feed("</c><d/></r>")
    parser.close()
    assert (arbo.tostring(into_r), arbo.tostring(into_a)) == (b"<o2><r><c/><d/></r></o2>", b'<o1><a x="1"/></o1>')


def test_html_parsed_after_its_root_element_moved_into_another_document():
    # libxml2's HTML tree builder makes a new element the root of a document left without one, as well as
    # linking it below its parent
    parser = arbo.HTMLPullParser(("start",))
    other = arbo.fromstring("<o/>")
    for byte in b"<div><b>x</b></div>":
        parser.feed(bytes([byte]))
        for _, element in parser.read_events():
            if element.tag == "html":
                other.append(element)
    assert parser.close() is None
    del parser
    junk = reuse_freed_memory()
    assert arbo.tostring(other) == b"<o><html><body><div><b>x</b></div></body></html></o>"
    del junk


def test_a_move_of_an_open_element_that_runs_out_of_memory_takes_every_proxy_along():
    # a walk stopped half way by a failed allocation re-homed only the proxies it had counted: one below stayed
    # registered with the parse's document ("its proxy's document is not the node's document")
    fm = build_only_module("_kruxtest")
    data = b'<r xml:id="k" xmlns:p="urn:p"><a xml:id="m" p:x="1"><b/><c xml:id="n"/></a><d/></r>'
    for tag in ("r", "a"):
        for at in range(400):
            other = arbo.Element("o")
            parser = arbo.XMLPullParser(events=("start", "end"))
            seen = []
            fm.fm_arm(at, at + 1)
            try:
                parser.feed(data)
                for event, element in parser.read_events():
                    seen.append(element)
                    if event == "start" and element.tag == tag:
                        other.append(element)
                parser.close()
            except MemoryError:
                pass
            finally:
                _, failed = fm.fm_disarm()
            audit_live_documents()
            del seen, other, parser
            if not failed:
                break
