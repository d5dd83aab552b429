import gc
import io
import threading

import pytest

from krux import arbo

from conftest import audit_live_documents, outcome_of

ALL_EVENTS = ("start", "end", "start-ns", "end-ns", "comment", "pi")


def describe(event):
    """An event as plain data: the name and what identifies its item."""
    name, item = event
    if name in ("start", "end"):
        return name, item.tag
    if name == "comment":
        return name, item.text
    if name == "pi":
        return name, item.target, item.text
    return name, item


def pulled(data, events=ALL_EVENTS, chunks=None, **kwargs):
    """Events (described) and the tostring of the result of a pull parse fed in the given chunks."""
    parser = arbo.XMLPullParser(events, **kwargs)
    seen = []
    for chunk in chunks if chunks is not None else [data]:
        parser.feed(chunk)
        seen.extend(describe(e) for e in parser.read_events())
    root = parser.close()
    seen.extend(describe(e) for e in parser.read_events())
    return seen, arbo.tostring(root)


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


# ---- the event queue --------------------------------------------------------------------------------

def test_events_iterator_is_reused_and_never_final():
    parser = arbo.XMLPullParser()
    events = parser.read_events()
    assert parser.read_events() is events and iter(events) is events
    assert list(events) == []
    parser.feed(b"<a><b/>")
    assert [describe(e) for e in events] == [("end", "b")]
    assert list(events) == []
    parser.feed(b"<c/></a>")
    parser.close()
    assert [describe(e) for e in events] == [("end", "c"), ("end", "a")]


def test_events_iterator_takes_no_arguments_and_no_subclasses():
    cls = type(arbo.XMLPullParser().read_events())
    assert list(cls()) == []
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("count", [3000, 10, 1030], ids=["3000", "10", "1030"])
def test_events_come_out_in_order_without_loss(count):
    parser = arbo.XMLPullParser(("start",))
    parser.feed("<r>" + "".join("<e%d/>" % i for i in range(count)))
    events = parser.read_events()
    seen = [next(events)[1].tag]
    # more events arrive while the queue is half consumed
    parser.feed("<late/></r>")
    seen.extend(e[1].tag for e in events)
    parser.close()
    assert seen == ["r"] + ["e%d" % i for i in range(count)] + ["late"]


def test_end_event_carries_the_start_proxy_and_end_ns_is_shared():
    parser = arbo.XMLPullParser(ALL_EVENTS)
    parser.feed('<a xmlns="urn:d" xmlns:x="urn:x"><b/></a>')
    parser.close()
    events = list(parser.read_events())
    starts = [e[1] for e in events if e[0] == "start"]
    ends = [e[1] for e in events if e[0] == "end"]
    assert starts[0] is ends[1] and starts[1] is ends[0]
    end_ns = [e for e in events if e[0] == "end-ns"]
    assert len(end_ns) == 2 and end_ns[0] is end_ns[1] and end_ns[0] == ("end-ns", None)


# ---- event order ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("data, expected", [
    pytest.param('<a xmlns:x="urn:x"><b/></a>',
                 [("start-ns", ("x", "urn:x")), ("start", "a"), ("start", "b"), ("end", "b"), ("end", "a"),
                  ("end-ns", None)], id="prefix"),
    pytest.param('<a xmlns="urn:d" xmlns:p="urn:p"><p:b xmlns:q="urn:q"/></a>',
                 [("start-ns", ("", "urn:d")), ("start-ns", ("p", "urn:p")), ("start", "{urn:d}a"),
                  ("start-ns", ("q", "urn:q")), ("start", "{urn:p}b"), ("end", "{urn:p}b"), ("end-ns", None),
                  ("end", "{urn:d}a"), ("end-ns", None), ("end-ns", None)], id="default-and-nested"),
    pytest.param('<?p0 before?><!--c0--><a>t<!--c1-->u<?p1 d?>v</a><!--c2--><?p2?>',
                 [("pi", "p0", "before"), ("comment", "c0"), ("start", "a"), ("comment", "c1"), ("pi", "p1", "d"),
                  ("end", "a"), ("comment", "c2"), ("pi", "p2", "")], id="comments-and-pis"),
    pytest.param('<!DOCTYPE a [<!--in subset--><!ELEMENT a ANY>]><a/>',
                 [("comment", "in subset"), ("start", "a"), ("end", "a")], id="comment-in-subset"),
    pytest.param('<a>x<b>y<c/>z</b>w<![CDATA[<q>]]></a>',
                 [("start", "a"), ("start", "b"), ("start", "c"), ("end", "c"), ("end", "b"), ("end", "a")],
                 id="mixed"),
])
def test_event_order(data, expected):
    seen, _ = pulled(data)
    assert seen == expected


def test_events_of_a_partial_document_come_before_its_end():
    parser = arbo.XMLPullParser(("start", "end"))
    parser.feed("<a><b>")
    assert [describe(e) for e in parser.read_events()] == [("start", "a"), ("start", "b")]
    parser.feed("</b>")
    assert [describe(e) for e in parser.read_events()] == [("end", "b")]


DOC = ('<?xml version="1.0" encoding="UTF-8"?>\n<!--head--><r xmlns="urn:d" xmlns:x="urn:x" a="1">'
       'text &amp; more<x:b x:c="\u00e9">\u00e9\U0001F600<?pi data?></x:b>tail<!--c--><e/>'
       '<![CDATA[cdata]]>\n</r><?after?>')


@pytest.mark.parametrize("size", [1, 2, 3, 7, 64], ids=lambda s: "chunk-%d" % s)
def test_chunking_gives_the_events_and_tree_of_one_shot_parsing(size):
    data = DOC.encode()
    expected = pulled(data)
    assert pulled(data, chunks=pieces(data, size)) == expected
    assert pulled(DOC, chunks=pieces(DOC, size)) == expected
    assert expected[1] == arbo.tostring(arbo.fromstring(data))


# ---- filters -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("tag, expected", [
    pytest.param("b", [("start", "b"), ("end", "b"), ("start", "b"), ("end", "b")], id="name"),
    pytest.param(["c", "{urn:n}b"], [("start", "c"), ("start", "{urn:n}b"), ("end", "{urn:n}b"), ("end", "c")],
                 id="list"),
    pytest.param("{urn:n}*", [("start", "{urn:n}b"), ("end", "{urn:n}b")], id="namespace-wildcard"),
    pytest.param("{}b", [("start", "b"), ("end", "b"), ("start", "b"), ("end", "b")], id="no-namespace"),
    pytest.param("missing", [], id="nothing"),
])
def test_tag_filter_selects_start_and_end_only(tag, expected):
    data = '<a><b/><!--c--><c><b>x</b><n:b xmlns:n="urn:n"/></c></a>'
    seen, _ = pulled(data, ("start", "end"), tag=tag)
    assert seen == expected
    # comments and namespace events are not filtered
    seen, _ = pulled(data, ("start", "comment", "start-ns"), tag=tag)
    assert ("comment", "c") in seen and ("start-ns", ("n", "urn:n")) in seen


@pytest.mark.parametrize("tag", [None, "*"], ids=["none", "star"])
def test_tag_filter_that_selects_everything(tag):
    seen, _ = pulled("<a><b/></a>", ("start",), tag=tag)
    assert seen == [("start", "a"), ("start", "b")]


def test_no_events_collects_nothing_and_builds_the_tree():
    parser = arbo.XMLPullParser(())
    parser.feed("<a><b/><!--c--></a>")
    assert arbo.tostring(parser.close()) == b"<a><b/><!--c--></a>"
    assert list(parser.read_events()) == []


def test_default_events_are_end_only():
    seen, _ = pulled("<a><!--c--><b/></a>", None)
    assert seen == [("end", "b"), ("end", "a")]


@pytest.mark.parametrize("events, message", [
    pytest.param(("START",), "invalid event name 'START'", id="text"),
    pytest.param(("end", 1), "invalid event name '1'", id="number"),
])
def test_invalid_event_names(events, message):
    with pytest.raises(ValueError) as info:
        arbo.XMLPullParser(events)
    assert str(info.value) == message


@pytest.mark.parametrize("keyword, event", [("remove_comments", "comment"), ("remove_pis", "pi")])
def test_removed_nodes_give_no_events(keyword, event):
    seen, _ = pulled("<a><!--c--><?p?></a>", (event,), **{keyword: True})
    assert seen == []


# ---- HTML ------------------------------------------------------------------------------------------

def test_html_pull_parser():
    parser = arbo.HTMLPullParser(("start", "end", "comment", "start-ns"), tag=["p", "br"])
    for chunk in pieces("<html><body><p>one<p>two<!--c--><br></body></html>", 5):
        parser.feed(chunk)
    root = parser.close()
    assert [describe(e) for e in parser.read_events()] == [
        ("start", "p"), ("end", "p"), ("start", "p"), ("comment", "c"), ("start", "br"), ("end", "br"),
        ("end", "p")]
    assert root.tag == "html"


@pytest.mark.parametrize("size", [3, 10, 64])
def test_html_chunk_ending_inside_the_doctype(size):
    parser = arbo.HTMLPullParser(("start", "end"))
    text = '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd"><p>x</p>'
    for chunk in pieces(text, size):
        parser.feed(chunk)
    root = parser.close()
    assert [describe(e) for e in parser.read_events()] == [
        ("start", "html"), ("start", "body"), ("start", "p"), ("end", "p"), ("end", "body"), ("end", "html")]
    assert root.getroottree().docinfo.doctype.startswith("<!DOCTYPE html PUBLIC")


def test_html_names_end_up_in_the_parser_dictionary():
    parser = arbo.HTMLPullParser(("end",), tag="td")
    parser.feed("<table><tr><td>1</td><TD>2</td></tr></table>")
    parser.close()
    assert [e[1].text for e in parser.read_events()] == ["1", "2"]


def test_a_reused_pull_parser_owns_each_document():
    parser = arbo.HTMLPullParser()
    for data in ("<p>one</p>", "<p>two</p>"):
        parser.feed(data)
        root = parser.close()
        assert root.getroottree().parser is parser
        assert arbo.tostring(root, method="html").startswith(b"<html><body><p>")


# ---- recovery and errors -----------------------------------------------------------------------------

def test_recovering_close_ends_what_is_still_open():
    parser = arbo.XMLPullParser(("start", "end", "end-ns"), recover=True)
    parser.feed('<a xmlns:x="urn:x"><b><c>')
    assert [describe(e) for e in parser.read_events()] == [("start", "a"), ("start", "b"), ("start", "c")]
    root = parser.close()
    assert [describe(e) for e in parser.read_events()] == [("end", "c"), ("end", "b"), ("end", "a"),
                                                           ("end-ns", None)]
    assert root.tag == "a"


def test_malformed_input_in_recover_mode_gives_balanced_events():
    seen, _ = pulled("<a><b></a><c>&undefined;<d x=1></c>", ("start", "end"), recover=True)
    starts = [e for e in seen if e[0] == "start"]
    ends = [e for e in seen if e[0] == "end"]
    assert sorted(starts) == sorted(("start", tag) for _, tag in ends)


# Inputs on which libxml2 halts a recovering parse: a start tag it cannot read (the push parser stops
# there), and more nesting than it allows without huge_tree (XML and HTML).
HALTED = [
    ("xml", b"<r><a>x< b</a><c/></r>", [("start", "r"), ("start", "a"), ("end", "a"), ("end", "r")]),
    ("xml", b"<r>" + b"<e>" * 300 + b"x", None),
    ("html", b"<html><body><p>a" + b"<div>" * 300 + b"x", None),
]


def balanced(seen):
    """Every start event is followed by its own end event, innermost first."""
    open_tags = []
    for name, tag in seen:
        if name == "start":
            open_tags.append(tag)
        else:
            assert open_tags.pop() == tag
    return not open_tags


@pytest.mark.parametrize("kind, data, expected", HALTED, ids=["bad-start-tag", "xml-too-deep", "html-too-deep"])
@pytest.mark.parametrize("entry", ["iterparse", "pull"])
def test_a_halted_recovering_parse_ends_what_is_still_open(kind, data, expected, entry):
    html = kind == "html"
    if entry == "iterparse":
        events = arbo.iterparse(io.BytesIO(data), ("start", "end"), html=html, recover=True, chunk_size=64)
        seen = [describe(e) for e in events]
        root = events.root
    else:
        parser = (arbo.HTMLPullParser if html else arbo.XMLPullParser)(("start", "end"), recover=True)
        for piece in pieces(data, 64):
            parser.feed(piece)
        root = parser.close()
        seen = [describe(e) for e in parser.read_events()]
    assert balanced(seen) and seen[0] == ("start", root.tag)
    if expected is not None:
        assert seen == expected
    # the tree is the one parsing without events builds
    plain = (arbo.HTMLParser if html else arbo.XMLParser)(recover=True)
    for piece in pieces(data, 64):
        plain.feed(piece)
    assert arbo.tostring(root) == arbo.tostring(plain.close())


@pytest.mark.parametrize("data", [
    pytest.param(b"<r><a\xc0b/><c/></r>", id="element-name"),
    pytest.param(b"<r><x:a\xc0b xmlns:x='u'/><c/></r>", id="prefixed-name"),
    pytest.param(b"<r><a n\xc0m='1'/><c/></r>", id="attribute-name"),
    pytest.param(b"<r>ab\xc0cdef<c/></r>", id="text"),
    pytest.param(b"<r>x<!--\xc0b--><c/></r>", id="comment"),
    pytest.param(b"<r><?p \xc0b?><c/></r>", id="pi"),
])
@pytest.mark.parametrize("chunk", [1, 1024])
def test_recovering_parse_of_bytes_that_are_not_utf8_fails(data, chunk):
    # where the UTF-8 decoder gives up, libxml2 reads on without converting: nothing from there reaches
    # Python code (describe() reads every name and text), and the parse fails as a tree parse does
    with pytest.raises(arbo.XMLSyntaxError, match="Input is not proper UTF-8"):
        arbo.XML(data, arbo.XMLParser(recover=True))
    seen = []
    with pytest.raises(arbo.XMLSyntaxError, match="Input is not proper UTF-8"):
        for event in arbo.iterparse(io.BytesIO(data), ALL_EVENTS, recover=True, chunk_size=chunk):
            seen.append(describe(event))
    assert seen[:1] == [("start", "r")] and ("start", "c") not in seen
    with pytest.raises(arbo.XMLSyntaxError, match="Input is not proper UTF-8"):
        pulled(data, chunks=pieces(data, chunk), recover=True)


def test_syntax_error_comes_after_the_events_before_it():
    parser = arbo.XMLPullParser(("start", "end"))
    parser.feed("<a><b/>")
    with pytest.raises(arbo.XMLSyntaxError):
        parser.feed("</wrong>")
    assert [describe(e) for e in parser.read_events()] == [("start", "a"), ("start", "b"), ("end", "b")]
    # the parser is idle and usable again
    parser.feed("<z/>")
    assert parser.close().tag == "z"


def test_entity_content_is_in_the_tree_and_events_stay_balanced():
    data = '<!DOCTYPE a [<!ENTITY e "<b>in<c/></b>">]><a>&e;&e;<d/></a>'
    seen, tree = pulled(data, ("start", "end"))
    assert tree == b"<a><b>in<c/></b><b>in<c/></b><d/></a>"
    # elements that come from entity content are built in libxml2's scratch tree: no events for them
    assert seen == [("start", "a"), ("start", "d"), ("end", "d"), ("end", "a")]


def test_deep_documents():
    depth = 3000
    data = "<e>" * depth + "</e>" * depth
    seen, _ = pulled(data, ("start", "end"), huge_tree=True, chunks=pieces(data, 1000))
    assert len(seen) == 2 * depth


# ---- Python code changing the tree while it is parsed ----------------------------------------------

BIG = (b"<root>" + b"".join(b'<item n="%d">text %d<sub>s%d</sub>tail<deep><x>x</x>more text</deep></item>'
                             % (i, i, i) for i in range(60)) + b"</root>")


def stream(events, chunk):
    parser = arbo.XMLPullParser(events)
    for piece in pieces(BIG, chunk):
        parser.feed(piece)
        yield from parser.read_events()
    parser.close()
    yield from parser.read_events()


@pytest.mark.parametrize("chunk", [1, 7, 100, 100000], ids=lambda c: "chunk-%d" % c)
def test_open_elements_cut_out_of_the_tree(chunk):
    root = None
    for event, element in stream(("start",), chunk):
        if element.tag == "root":
            root = element
        elif element.tag == "item":
            element.getparent().remove(element)
        elif element.tag == "sub":
            element.text = "changed"
            element.tail = "T"
    gc.collect()
    assert len(root) == 0


@pytest.mark.parametrize("chunk", [1, 7, 100], ids=lambda c: "chunk-%d" % c)
def test_root_cleared_while_parsing(chunk):
    root = None
    for event, element in stream(("start", "end"), chunk):
        if root is None:
            root = element
        if event == "end" and element.tag == "x":
            root.clear()
            element.getparent().text = "zz"
    assert root.tag == "root" and len(root) == 0


@pytest.mark.parametrize("chunk", [1, 7, 100], ids=lambda c: "chunk-%d" % c)
def test_text_of_open_elements_replaced(chunk):
    for event, element in stream(("start",), chunk):
        element.text = "a"
        if element.getparent() is not None:
            element.getparent().text = "b" * (chunk % 13)
    gc.collect()


@pytest.mark.parametrize("chunk", [1, 7, 100], ids=lambda c: "chunk-%d" % c)
def test_open_element_moved_into_another_document(chunk):
    other = arbo.Element("other")
    for event, element in stream(("start",), chunk):
        if element.tag == "deep":
            other.append(element)
    assert arbo.tostring(other[0]) == b"<deep><x>x</x>more text</deep>"
    del other
    gc.collect()


@pytest.mark.parametrize("moved", [False, True], ids=["own-document", "moved-into-another"])
def test_feed_from_a_read_of_the_document_the_open_element_is_in(moved):
    # the chunk would change a tree this thread is in the middle of reading
    parser = arbo.XMLPullParser(events=("start", "end"))
    parser.feed(b"<r><y>")
    y = [element for event, element in parser.read_events() if element.tag == "y"][0]
    read = y.getparent()
    if moved:
        read = arbo.Element("p")
        read.append(y)

    def feed(context):
        return outcome_of(parser.feed, b"<z>text</z>")
    assert read.xpath("f()", extensions={(None, "f"): feed}) == (
        "RuntimeError: cannot change a document while this thread is reading it")
    assert len(y) == 0


@pytest.mark.parametrize("make_parser, start, rest, found_in_other", [
    pytest.param(lambda: arbo.XMLPullParser(("start", "end")), b"<r><y>",
                 b'<z xml:id="i1"/></y><q xml:id="i2"/></r>', ["z"], id="xml-id"),
    pytest.param(lambda: arbo.XMLPullParser(("start", "end")),
                 b'<!DOCTYPE r [<!ATTLIST z k ID #IMPLIED><!ATTLIST q k ID #IMPLIED>]><r><y>',
                 b'<z k="i1"/></y><q k="i2"/></r>', [], id="dtd-id"),  # the other document declares none
    pytest.param(lambda: arbo.HTMLPullParser(("start", "end")), b"<div><y>",
                 b'<z id="i1"></z></y><q id="i2"></q></div>', [], id="html-id"),
])
def test_ids_parsed_into_an_open_element_moved_into_another_document(make_parser, start, rest, found_in_other):
    # libxml2 files them in the parse's document: they belong to the document the element is in
    parser = make_parser()
    parser.feed(start)
    y = [element for event, element in parser.read_events() if element.tag == "y"][0]
    other = arbo.Element("p")
    other.append(y)
    parser.feed(rest)
    root = parser.close()
    list(parser.read_events())
    assert [e.tag for e in other.xpath("id('i1')")] == found_in_other
    assert root.xpath("id('i1')") == []
    assert [e.tag for e in root.xpath("id('i2')")] == ["q"]
    del other, y
    gc.collect()
    assert root.xpath("id('i1')") == []


def test_attribute_values_parsed_into_an_open_element_moved_into_another_document():
    # libxml2's HTML builder makes their nodes in the parse's document: they name the one they are in, which
    # outlives the parse's
    parser = arbo.HTMLPullParser(("start", "end"))
    parser.feed(b"<div><y>")
    y = [element for event, element in parser.read_events() if element.tag == "y"][0]
    other = arbo.Element("p")
    other.append(y)
    parser.feed(b'<z id="i1" class="c"></z></y></div>')
    parser.close()
    list(parser.read_events())
    del parser
    gc.collect()
    assert [(z.get("id"), z.get("class")) for z in other.iter("z")] == [("i1", "c")]
    audit_live_documents()


# Code that consumes events cuts an open element out of the tree after the first piece ("|" marks where
# it ends); libxml2 goes on building into it. What it adds must keep the namespaces declared above the cut.
NS_DOC = b'<r xmlns="urn:a" xmlns:p="urn:p"><a><b><c/>|<p:d p:k="1"/><e/></b><f/></a></r>'
SHADOWED = b'<r xmlns:p="urn:1"><a><b xmlns:p="urn:2"><p:c/>|</b><p:d p:k="2"/></a></r>'
UNDECLARED = b'<r xmlns="urn:a"><a><b xmlns=""><c/>|<d/></b><e/></a></r>'


def clear_a(open_elements):
    open_elements["a"].clear()
    return open_elements["b"]


def remove_a(open_elements):
    open_elements["r"].remove(open_elements["a"])
    return open_elements["a"]


def remove_a_and_append(open_elements):
    # an element in no namespace added to the cut subtree stays in none
    remove_a(open_elements).append(arbo.Element("x"))
    return open_elements["a"]


def cleanup_root(open_elements):
    arbo.cleanup_namespaces(open_elements["r"])  # drops what nothing uses yet
    return open_elements["r"]


def move_a(open_elements):
    other = arbo.Element("{urn:o}o", nsmap={None: "urn:o", "p": "urn:o"})
    other.append(open_elements["a"])
    return other


@pytest.mark.parametrize("data, cut", [
    (NS_DOC, clear_a), (NS_DOC, remove_a), (NS_DOC, remove_a_and_append), (NS_DOC, cleanup_root),
    (NS_DOC, move_a), (SHADOWED, remove_a), (SHADOWED, cleanup_root), (UNDECLARED, remove_a),
    (UNDECLARED, remove_a_and_append),
], ids=["clear-parent", "remove", "remove-and-append", "cleanup-namespaces", "move-elsewhere",
        "shadowed-remove", "shadowed-cleanup", "undeclared-default-remove", "undeclared-default-append"])
def test_elements_parsed_into_a_cut_open_element_keep_their_namespaces(data, cut):
    def names(events):
        return [(event, element.tag, sorted(element.attrib)) for event, element in events]

    first, rest = data.split(b"|")
    expected = names(arbo.iterwalk(arbo.fromstring(first + rest), ("start", "end")))
    parser = arbo.XMLPullParser(("start", "end"))
    parser.feed(first)
    events = list(parser.read_events())
    top = cut({element.tag.rsplit("}", 1)[-1]: element for _, element in events})
    parser.feed(rest)
    parser.close()
    events += parser.read_events()
    assert names(events) == expected
    # and the cut subtree says so when written
    written = arbo.fromstring(arbo.tostring(top))
    assert [e.tag for e in written.iter()] == [e.tag for e in top.iter()]
    assert [a for e in written.iter() for a in e.attrib] == [a for e in top.iter() for a in e.attrib]


def test_open_element_moved_into_a_document_of_another_thread():
    made = []
    worker = threading.Thread(target=lambda: made.append(arbo.fromstring("<other/>")))
    worker.start()
    worker.join()
    parser = arbo.XMLPullParser(("start",))
    parser.feed("<a><b>")
    for event, element in parser.read_events():
        if element.tag == "b":
            made[0].append(element)
    with pytest.raises(ValueError) as info:
        parser.feed("text<c/></b></a>")
    assert str(info.value) == ("an element that is still being parsed was moved into a document made in "
                               "another thread")
    parser.feed("<fresh/>")
    assert parser.close().tag == "fresh"


def test_parsing_in_threads():
    counts = []

    def work():
        items = 0
        for event, element in arbo.iterparse(io.BytesIO(BIG), tag="item", chunk_size=50):
            element.clear()
            items += 1
        root = arbo.XML(BIG, arbo.XMLParser(target=arbo.TreeBuilder()))
        counts.append((items, len(root)))

    workers = [threading.Thread(target=work) for _ in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert counts == [(60, 60)] * 4


def test_pull_parser_dropped_in_the_middle_of_a_document():
    for _ in range(5):
        parser = arbo.XMLPullParser(("start",))
        parser.feed("<a><b>text")
        events = list(parser.read_events())
        del parser
        gc.collect()
        assert [element.tag for _, element in events] == ["a", "b"]
        assert arbo.tostring(events[0][1]).startswith(b"<a><b")
        del events
        gc.collect()
