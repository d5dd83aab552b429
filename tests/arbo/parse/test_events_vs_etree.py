"""Parse events and trees compared with the standard library's ElementTree on the same documents."""
import io
import xml.etree.ElementTree as ET

import pytest

from conftest import CallRecorder
from krux import arbo

EVENTS = ("start", "end", "start-ns", "end-ns", "comment", "pi")

DOCUMENTS = [
    pytest.param(b"<a/>", id="empty-root"),
    pytest.param(b'<a x="1" y="&lt;&amp;">text<b>inner</b>tail<c/>more</a>', id="mixed-content"),
    pytest.param(b'<a xmlns="urn:d"><b xmlns:p="urn:p" p:x="1"><p:c/></b><d xmlns=""/></a>', id="namespaces"),
    pytest.param(b'<p:a xmlns:p="urn:p" xmlns:q="urn:q"><p:b xmlns:p="urn:p2"/><q:c/></p:a>', id="redeclared"),
    pytest.param(b"<a><!-- one --><b/><!--two-->t<?pi data here?><?bare?></a>", id="comments-and-pis"),
    pytest.param(b"<a>\n  <b>x</b>\n  <b>y</b>\n</a>", id="indented"),
    pytest.param("<a k='\u00e9\u4e2d'>\u00e9<b>\U0001F600</b>&#x10FFFF;&#65;</a>".encode(), id="non-ascii"),
    pytest.param(b"<a><![CDATA[<not a tag>]]>after</a>", id="cdata"),
    pytest.param(b"<r>" + b"".join(b"<i n='%d'>%d<j/></i>" % (i, i) for i in range(200)) + b"</r>", id="many"),
]


def describe(event, item, pi_text):
    if event in ("start", "end"):
        return event, item.tag, dict(item.attrib)
    if event == "comment":
        return event, item.text
    if event == "pi":
        return event, pi_text(item)
    return event, item


def krux_pi(item):
    return "%s %s" % (item.target, item.text) if item.text else item.target


def etree_pi(item):
    return item.text


def krux_events(data, events=EVENTS, chunk=None):
    source = io.BytesIO(data)
    return [describe(e, i, krux_pi) for e, i in arbo.iterparse(source, events, chunk_size=chunk or 32768)]


def etree_events(data, events=EVENTS):
    return [describe(e, i, etree_pi) for e, i in ET.iterparse(io.BytesIO(data), events)]


def shape(element, is_comment, pi_text):
    """An element's subtree as nested tuples; comments and PIs by their text."""
    if is_comment(element):
        return ("#comment", element.text, element.tail)
    if not isinstance(element.tag, str):
        return ("#pi", pi_text(element), element.tail)
    return (element.tag, dict(element.attrib), element.text, element.tail,
            [shape(child, is_comment, pi_text) for child in element])


def krux_shape(root):
    return shape(root, lambda e: e.tag is arbo.Comment, krux_pi)


def etree_shape(root):
    return shape(root, lambda e: e.tag is ET.Comment, etree_pi)


@pytest.mark.parametrize("data", DOCUMENTS)
@pytest.mark.parametrize("events", [EVENTS, ("end",), ("start", "end"), ("start-ns", "end-ns", "comment", "pi")],
                         ids=["all", "end", "start-end", "others"])
def test_iterparse_events_match(data, events):
    assert krux_events(data, events) == etree_events(data, events)


@pytest.mark.parametrize("data", DOCUMENTS)
@pytest.mark.parametrize("chunk", [1, 5, 64], ids=lambda c: "chunk-%d" % c)
def test_pull_parser_events_match_at_any_chunking(data, chunk):
    ours = arbo.XMLPullParser(EVENTS)
    theirs = ET.XMLPullParser(EVENTS)
    seen, expected = [], []
    for i in range(0, len(data), chunk):
        ours.feed(data[i:i + chunk])
        theirs.feed(data[i:i + chunk])
        seen.extend(describe(e, x, krux_pi) for e, x in ours.read_events())
        expected.extend(describe(e, x, etree_pi) for e, x in theirs.read_events())
    root = ours.close()
    theirs.close()
    seen.extend(describe(e, x, krux_pi) for e, x in ours.read_events())
    expected.extend(describe(e, x, etree_pi) for e, x in theirs.read_events())
    assert seen == expected
    assert krux_shape(root) == etree_shape(ET.fromstring(data, ET.XMLParser(
        target=ET.TreeBuilder(insert_comments=True, insert_pis=True))))


@pytest.mark.parametrize("data", DOCUMENTS)
def test_iterparse_trees_match(data):
    it = arbo.iterparse(io.BytesIO(data))
    list(it)
    expected = ET.fromstring(data, ET.XMLParser(target=ET.TreeBuilder(insert_comments=True, insert_pis=True)))
    assert krux_shape(it.root) == etree_shape(expected)


@pytest.mark.parametrize("data", DOCUMENTS)
def test_tree_builder_target_matches_fromstring(data):
    built = arbo.fromstring(data, arbo.XMLParser(target=arbo.TreeBuilder()))
    parsed = arbo.fromstring(data)
    assert krux_shape(built) == krux_shape(parsed)
    assert built.nsmap == parsed.nsmap


@pytest.mark.parametrize("data", DOCUMENTS)
def test_python_target_calls_match(data):
    ours = arbo.fromstring(data, arbo.XMLParser(target=CallRecorder()))
    theirs = ET.fromstring(data, ET.XMLParser(target=CallRecorder()))
    assert ours == theirs
