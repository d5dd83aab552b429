import pytest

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
