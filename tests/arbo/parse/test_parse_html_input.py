import io

import pytest

from conftest import CallRecorder
from krux import arbo


def html_one_shot(data, **kwargs):
    return arbo.HTML(data, arbo.HTMLParser(**kwargs))


def html_feed(data, chunk=None, **kwargs):
    parser = arbo.HTMLParser(**kwargs)
    step = chunk or max(len(data), 1)
    for start in range(0, len(data), step):
        parser.feed(data[start:start + step])
    return parser.close()


READERS = [
    pytest.param(html_one_shot, id="HTML"),
    pytest.param(html_feed, id="feed"),
    pytest.param(lambda data, **kwargs: html_feed(data, 1, **kwargs), id="feed-bytewise"),
    pytest.param(lambda data, **kwargs: html_feed(data, 3, **kwargs), id="feed-3"),
]


def body(root):
    """The body's content as text, read through the tree (raises if the tree holds invalid UTF-8)."""
    written = arbo.tostring(root, encoding="unicode")
    assert arbo.tostring(root)  # and it can be written as bytes too
    return written.split("<body>", 1)[1].rsplit("</body>", 1)[0]


@pytest.mark.parametrize("read", READERS)
@pytest.mark.parametrize("data, expected", [
    pytest.param(b"<p>caf\xc3\xa9</p>", "<p>caf\u00e9</p>", id="undeclared-utf8"),
    pytest.param(b"<p>caf\xe9</p>", "<p>caf\u00e9</p>", id="undeclared-latin1"),
    pytest.param(b'<p title="caf\xe9" id="x">y</p>', '<p title="caf\u00e9" id="x">y</p>',
                 id="undeclared-latin1-first-in-attribute"),
    pytest.param(b"<p>\xc3\xa9 caf\xe9</p>", "<p>\u00e9 caf\u00e9</p>", id="utf8-then-latin1"),
    pytest.param(b'<meta charset="iso-8859-1"><p>caf\xc3\xa9</p>', "<p>caf\u00c3\u00a9</p>",
                 id="declared-latin1"),
    pytest.param(b'<p>caf\xe9</p><meta charset="windows-1252"><p>\x93</p>',
                 '<p>caf\u00e9</p><meta charset="windows-1252"/><p>\x93</p>', id="declaration-after-fallback"),
    pytest.param(b"<p>a<\x00b</p><p>after</p>", "<p>a&lt; b</p><p>after</p>", id="nul-after-lt"),
    pytest.param(b"<p>a</\x00b</p><p>after</p>", "<p>a b</p><p>after</p>", id="nul-after-end-tag-open"),
    pytest.param(b"<p>a&\x00b</p><p>after</p>", "<p>a&amp; b</p><p>after</p>", id="nul-after-amp"),
    pytest.param(b'<p title="a\x00b">x</p><p>after</p>', '<p title="a b">x</p><p>after</p>',
                 id="nul-in-attribute"),
    pytest.param(b"<p>x</p>\xff", "<p>x</p>\u00ff", id="invalid-byte-at-end"),
    pytest.param(b'<meta charset="utf-8"><p>a&\xffb</p>', "<p>a&amp;\u00ffb</p>", id="amp-invalid-byte-utf8-page"),
    pytest.param(b'<meta charset="utf-8"><p title="\xfe">x\xc3</p>', '<p title="\u00fe">x\u00c3</p>',
                 id="invalid-bytes-utf8-page"),
    pytest.param("<p>a\x00b \u4e2d</p>".encode("utf-16"), "<p>a b \u4e2d</p>", id="utf16-with-u0000"),
])
def test_html_entry_points_build_the_same_valid_tree(read, data, expected):
    assert body(read(data)) == expected


@pytest.mark.parametrize("read", READERS)
@pytest.mark.parametrize("data, expected", [
    pytest.param(b"<p>\xe9t\xe9</p>", "<p>\u00e9t\u00e9</p>", id="latin1-bytes"),
    pytest.param(b"<p>x\xffy\xc3\xa9</p>", "<p>x\u00ffy\u00e9</p>", id="mixed"),
    pytest.param(b'<p title="\xe9">x</p><!--\xfe--><?pi \xfd>', '<p title="\u00e9">x</p><!--\u00fe--><?pi \u00fd?>',
                 id="attribute-comment-pi"),
])
def test_utf8_parser_encoding_on_other_bytes(read, data, expected):
    root = read(data, encoding="utf-8")
    assert body(root) == expected
    for node in root.iter():
        node.text, node.tail, dict(getattr(node, "attrib", {}))


@pytest.mark.parametrize("text", [
    pytest.param("<p>a<\x00b</p><p>c</p>", id="nul-after-lt"),
    pytest.param("<p>a\x00b \u4e2d</p><p>c</p>", id="nul-wide-text"),
])
def test_html_text_input_reads_nul_as_blank(text):
    one_shot = arbo.HTML(text)
    assert arbo.tostring(one_shot) == arbo.tostring(html_feed(text))
    assert one_shot.findtext(".//p[2]") == "c"
    assert "\x00" not in arbo.tostring(one_shot, encoding="unicode")


@pytest.mark.parametrize("read", READERS)
@pytest.mark.parametrize("doctype, expected", [
    pytest.param(b'<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.\xc3\x8a3.org/x.dtd">',
                 ("-//W3C//DTD HTML 4.01//EN", "http://www.\u00ca3.org/x.dtd"), id="after-public-id"),
    pytest.param(b'<!DOCTYPE html SYSTEM "\xe2\x82\xac">', (None, "\u20ac"), id="only-a-multibyte-character"),
    pytest.param(b"<!DOCTYPE html SYSTEM 'a\"\xe2\x82\xacb'>", (None, 'a"\u20acb'), id="apostrophes"),
    pytest.param(b'<!DOCTYPE html SYSTEM "a\xe2\x82\xacb" bogus>', (None, "a\u20acb"), id="bogus-after-it"),
    pytest.param(b'<!DOCTYPE html SYSTEM "plain">', (None, "plain"), id="ascii"),
])
def test_doctype_system_url_keeps_its_non_ascii_characters(read, doctype, expected):
    root = read(doctype + b"<p>x</p>", encoding="utf-8")
    info = root.getroottree().docinfo
    assert (info.public_id, info.system_url) == expected
    # and so on every round trip
    again = html_one_shot(arbo.tostring(root.getroottree(), method="html", encoding="utf-8"), encoding="utf-8")
    assert again.getroottree().docinfo.system_url == expected[1]


# Bytes the HTML parser cannot decode reach parse events and parser targets as they reach the tree: each
# such byte as the Latin-1 character of its value (and a DOCTYPE's system literal whole).
UNDECODABLE = [
    pytest.param(b"<p>a\xff b</p>", "utf-8", ("data", "a\u00ff b"), id="text"),
    pytest.param(b"<p>a<!-- c\xfe --></p>", "utf-8", ("comment", " c\u00fe "), id="comment"),
    pytest.param(b"<p>a<?pi d\xfe?></p>", "utf-8", ("pi", "pi", "d\u00fe?"), id="pi"),
    pytest.param(b'<p title="v\xfe" id="x">y</p>', "utf-8", ("start", "p", {"title": "v\u00fe", "id": "x"}),
                 id="attribute"),
    pytest.param(b"<script>a\xff</script>", "utf-8", ("data", "a\u00ff"), id="script"),
    pytest.param(b'<!DOCTYPE html SYSTEM "s\xff"><p>x</p>', "utf-8", ("doctype", "html", None, "s\u00ff"),
                 id="doctype"),
    pytest.param(b'<!DOCTYPE html SYSTEM "\xff"><p>x</p>', None, ("doctype", "html", None, "\u00ff"),
                 id="doctype-undeclared"),
    pytest.param(b'<!DOCTYPE html SYSTEM "a\xe2\x82\xacb"><p>x</p>', "utf-8",
                 ("doctype", "html", None, "a\u20acb"), id="doctype-multibyte"),
]

def pieces(data, feed):
    """data whole, cut after each non-ASCII byte, or byte by byte."""
    if feed == "one-shot":
        return [data]
    if feed == "bytewise":
        return [data[i:i + 1] for i in range(len(data))]
    cuts = [0] + [i + 1 for i, byte in enumerate(data) if byte >= 0x80] + [len(data)]
    return [data[a:b] for a, b in zip(cuts, cuts[1:]) if b > a]


# fed byte by byte, a script's end tag is lost (a fault of libxml2's push parser of its own)
UNDECODABLE_FED = [
    pytest.param(*case.values, feed, id="%s-%s" % (case.id, feed))
    for case in UNDECODABLE for feed in ("one-shot", "cut-after-non-ascii", "bytewise")
    if not (case.id == "script" and feed == "bytewise")
]


def tree_calls(root):
    """The target calls that the tree of root stands for."""
    info = root.getroottree().docinfo
    calls = [("doctype", info.root_name, info.public_id, info.system_url)] if info.system_url else []
    for event, node in arbo.iterwalk(root, events=("start", "end", "comment", "pi")):
        if event == "start":
            calls.append(("start", node.tag, dict(node.attrib)))
        elif event == "end":
            calls.append(("end", node.tag))
        elif event == "comment":
            calls.append(("comment", node.text))
        else:
            calls.append(("pi", node.target, node.text or None))
        if node.text and event == "start":
            calls.append(("data", node.text))
        if node.tail and event != "start":
            calls.append(("data", node.tail))
    return calls


@pytest.mark.parametrize("data, encoding, expected, feed", UNDECODABLE_FED)
def test_undecodable_bytes_reach_targets_as_the_tree_holds_them(data, encoding, expected, feed):
    parser = arbo.HTMLParser(target=CallRecorder(), encoding=encoding)
    for piece in pieces(data, feed):
        parser.feed(piece)
    calls = parser.close()
    assert expected in calls
    tree = tree_calls(arbo.HTML(data, arbo.HTMLParser(encoding=encoding)))
    assert expected in tree
    assert [call for call in calls if call[0] != "doctype"] == [call for call in tree if call[0] != "doctype"]


def event_summary(events):
    return [(event, node.tag if event != "pi" else node.target, node.text, node.tail, sorted(node.attrib.items()))
            for event, node in events]


@pytest.mark.parametrize("data, encoding, expected, feed", UNDECODABLE_FED)
def test_undecodable_bytes_reach_events_as_the_tree_holds_them(data, encoding, expected, feed):
    kinds = ("start", "end", "comment", "pi")
    if feed == "one-shot":
        events = arbo.iterparse(io.BytesIO(data), events=kinds, html=True, encoding=encoding)
        seen = list(events)
        root = events.root
    else:
        parser = arbo.HTMLPullParser(events=kinds, encoding=encoding)
        seen = []
        for piece in pieces(data, feed):
            parser.feed(piece)
            seen.extend(parser.read_events())
        root = parser.close()
        seen.extend(parser.read_events())
    assert event_summary(seen) == event_summary(arbo.iterwalk(root, events=kinds))
    assert expected in tree_calls(root)


@pytest.mark.parametrize("events", [("start", "end"), ("start", "end", "comment", "pi")], ids=["elements", "all"])
def test_removed_comments_and_pis_stay_removed_for_targets_and_events(events):
    data = b"<p>a\xff<!-- c\xfe --><?pi d\xfe?></p>"
    options = dict(encoding="utf-8", remove_comments=True, remove_pis=True)
    parser = arbo.HTMLParser(target=CallRecorder(), **options)
    parser.feed(data)
    assert [call[0] for call in parser.close()] == ["start", "start", "start", "data", "end", "end", "end"]
    pull = arbo.HTMLPullParser(events=events, **options)
    pull.feed(data)
    root = pull.close()
    assert [event for event, _ in pull.read_events()] == ["start"] * 3 + ["end"] * 3
    assert arbo.tostring(root, encoding="unicode") == "<html><body><p>a\u00ff</p></body></html>"
