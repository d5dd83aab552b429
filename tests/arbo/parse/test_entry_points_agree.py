"""One document, one tree, whichever way it reaches the parser: one string, a file, a file object, feed() in pieces
of any size, iterparse, a pull parser or a parser target give the same text and the same serialisation."""
import codecs
import io
import re

import pytest

import krux.arbo as arbo


def pieces_of(data, size):
    return [data[at:at + size] for at in range(0, len(data), size)]


class Reader:
    """A file object whose reads give the pieces in order (each cut further to what read() asks for)."""

    def __init__(self, pieces):
        self.pieces = [bytes(piece) for piece in pieces if piece]

    def read(self, n=-1):
        if not self.pieces:
            return b""
        piece = self.pieces[0]
        n = len(piece) if n is None or n < 0 else n
        self.pieces[0] = piece[n:]
        if not self.pieces[0]:
            self.pieces.pop(0)
        return piece[:n]


def fed(parser, pieces):
    for piece in pieces:
        parser.feed(piece)
    return parser.close()


def pulled(parser, pieces):
    """The root of a pull parse, from its last end event."""
    root = None
    for piece in pieces:
        parser.feed(piece)
        for _, element in parser.read_events():
            root = element
    parser.close()
    for _, element in parser.read_events():
        root = element
    return root


class Recorder:
    """A parser target that builds its own tree, whose text comes from every data() call joined."""

    def __init__(self):
        self.builder = arbo.TreeBuilder()

    def start(self, tag, attrib):
        self.builder.start(tag, attrib)

    def end(self, tag):
        self.builder.end(tag)

    def data(self, text):
        self.data_calls.append(text)
        self.builder.data(text)

    def close(self):
        return self.builder.close()

    data_calls = None


def targeted(data, size, **kw):
    target = Recorder()
    target.data_calls = []
    parser = arbo.XMLParser(target=target, **kw)
    root = fed(parser, pieces_of(data, size)) if size else arbo.fromstring(data, parser)
    # one data('') for each empty CDATA section, none for anything else
    assert target.data_calls.count("") == empty_sections(data)
    return root


def empty_sections(data):
    count, at = 0, data.find(b"<![CDATA[")
    while at >= 0:
        end = data.find(b"]]>", at + 9)
        count += end == at + 9
        at = data.find(b"<![CDATA[", end + 3)
    return count


# Each takes the document's bytes, its file, a piece size (for the ways that take pieces) and the parser's keywords.
XML_ENTRY_POINTS = {
    "fromstring": lambda data, path, size, **kw: arbo.fromstring(data, arbo.XMLParser(**kw)),
    "XML": lambda data, path, size, **kw: arbo.XML(data, arbo.XMLParser(**kw)),
    "file-name": lambda data, path, size, **kw: arbo.parse(str(path), arbo.XMLParser(**kw)).getroot(),
    "file-object": lambda data, path, size, **kw: arbo.parse(io.BytesIO(data), arbo.XMLParser(**kw)).getroot(),
    "file-object-in-pieces": lambda data, path, size, **kw: arbo.parse(Reader(pieces_of(data, size)),
                                                                        arbo.XMLParser(**kw)).getroot(),
    "feed": lambda data, path, size, **kw: fed(arbo.XMLParser(**kw), pieces_of(data, size)),
    "iterparse": lambda data, path, size, **kw: [e for _, e in arbo.iterparse(Reader(pieces_of(data, size)),
                                                                              **kw)][-1],
    "pull": lambda data, path, size, **kw: pulled(arbo.XMLPullParser(**kw), pieces_of(data, size)),
    "target": lambda data, path, size, **kw: targeted(data, 0, **kw),
    "target-fed": lambda data, path, size, **kw: targeted(data, size, **kw),
}
TARGETS = {"target", "target-fed"}  # trees a TreeBuilder made, of elements and their text only


def parsed(way, tmp_path, data, size, **kw):
    path = tmp_path / "document.xml"
    path.write_bytes(data)
    return XML_ENTRY_POINTS[way](data, path, size, **kw)


# ---- an empty CDATA section ------------------------------------------------------------------------------------

# An empty section reads as a one-shot parse reads it, and as xmllint --nocdata and xsltproc read it: the empty text
# (an empty text node where there was no text, nothing added to text beside it), written out as such; a parser target
# hears data('') for it. Kept (strip_cdata=False), it is an empty CDATA section.
EMPTY_CDATA = [
    # document, text, tails, text nodes, written, written with sections kept
    pytest.param(b"<r><![CDATA[]]></r>", "", [], [""], b"<r></r>", b"<r><![CDATA[]]></r>", id="alone"),
    pytest.param(b"<r><![CDATA[]]><![CDATA[]]></r>", "", [], [""], b"<r></r>", b"<r><![CDATA[]]></r>", id="two"),
    pytest.param(b"<r><x/><![CDATA[]]></r>", None, [""], [""], b"<r><x/></r>", b"<r><x/><![CDATA[]]></r>",
                 id="tail"),
    pytest.param(b"<r>a<![CDATA[]]>b</r>", "ab", [], ["ab"], b"<r>ab</r>", b"<r>a<![CDATA[]]>b</r>",
                 id="between-text"),
    pytest.param(b"<r><d><![CDATA[]]></d>\n<e/></r>", None, ["\n", None], ["", "\n"], b"<r><d></d>\n<e/></r>",
                 b"<r><d><![CDATA[]]></d>\n<e/></r>", id="in-a-child"),
]


@pytest.mark.parametrize("document, text, tails, texts, written, kept", EMPTY_CDATA)
@pytest.mark.parametrize("size", [1, 5, 1 << 20])
@pytest.mark.parametrize("way", XML_ENTRY_POINTS)
def test_an_empty_cdata_section_is_empty_text(tmp_path, way, size, document, text, tails, texts, written, kept):
    root = parsed(way, tmp_path, document, size)
    assert (root.text, [child.tail for child in root], arbo.tostring(root)) == (text, tails, written)
    if way not in TARGETS:
        assert root.xpath("//text()") == texts


@pytest.mark.parametrize("document, text, tails, texts, written, kept", EMPTY_CDATA)
@pytest.mark.parametrize("size", [1, 5, 1 << 20])
@pytest.mark.parametrize("way", XML_ENTRY_POINTS)
def test_a_kept_empty_cdata_section_stays(tmp_path, way, size, document, text, tails, texts, written, kept):
    # in the tree; a parser target hears its characters (none), as it hears those of every section
    root = parsed(way, tmp_path, document, size, strip_cdata=False)
    assert (root.text, [child.tail for child in root]) == (text, tails)
    assert arbo.tostring(root) == (written if way in TARGETS else kept)


@pytest.mark.parametrize("document, text, tails, texts, written, kept", EMPTY_CDATA)
def test_an_empty_cdata_section_reads_as_xmllint_and_xsltproc_read_it(tmp_path, xmllint_output, xsltproc,
                                                                     document, text, tails, texts, written, kept):
    path = tmp_path / "document.xml"
    path.write_bytes(document)
    rc, expected, errors = xmllint_output("--nocdata", path)
    assert rc == 0, errors
    assert b'<?xml version="1.0"?>\n' + written + b"\n" == expected
    identity = tmp_path / "identity.xsl"
    identity.write_bytes(b'<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                         b'<xsl:template match="/"><xsl:copy-of select="."/></xsl:template></xsl:stylesheet>')
    rc, expected, errors = xsltproc(identity, path)
    assert rc == 0, errors
    transform = arbo.XSLT(arbo.parse(str(identity)))
    for way in XML_ENTRY_POINTS:
        if way not in TARGETS:
            assert (way, bytes(transform(parsed(way, tmp_path, document, 3).getroottree()))) == (way, expected)


# Of a section longer than a megabyte the push parser hands on all it holds before its end comes; where its
# characters end in "<![CDATA[", its "]]>" looks like an empty section's to libxml2, but it is no section of its own.
@pytest.mark.parametrize("strip_cdata", [True, False])
@pytest.mark.parametrize("way", ["feed", "pull", "target-fed", "file-object-in-pieces", "iterparse"])
def test_a_long_section_ending_as_an_empty_one_begins_is_one_section(tmp_path, way, strip_cdata):
    characters = b"x" * ((1 << 20) + 1000) + b"<![CDATA["
    document = b"<r><![CDATA[" + characters + b"]]></r>"
    cut = len(document) - len(b"></r>")  # the "]]" ends the first piece
    expected = arbo.fromstring(document, arbo.XMLParser(strip_cdata=strip_cdata))
    root = XML_ENTRY_POINTS[way](document, None, cut, strip_cdata=strip_cdata)
    assert root.text == expected.text == characters.decode()
    if way not in TARGETS:
        assert arbo.tostring(root) == arbo.tostring(expected)


def test_an_empty_cdata_section_in_html_is_no_section():
    # the HTML parser knows no CDATA sections: it reads the markup as text, one-shot and fed alike
    document = b"<html><body><p><![CDATA[]]></p></body></html>"
    parser = arbo.HTMLParser()
    parser.feed(document)
    for root in (arbo.fromstring(document, arbo.HTMLParser()), parser.close()):
        assert root.find(".//p").text == "<![CDATA[]]>"


# ---- a long CDATA section ----------------------------------------------------------------------------------------

# Longer than a piece: the push parser's part of it is handed on between pieces, with its line ends and characters
# cut anywhere, as the one-shot parser reads it whole.
LONG_CDATA = b"<r><![CDATA[" + b"ab\r\ncd\r\xc3\xa9\xe6\x97\xa5\n" * 150_000 + b"]]><x/>\n<y/>tail</r>"


@pytest.mark.parametrize("strip_cdata", [True, False])
@pytest.mark.parametrize("size", [4097, (1 << 20) + 1])
@pytest.mark.parametrize("way", XML_ENTRY_POINTS)
def test_a_long_cdata_section_reads_as_one_shot(tmp_path, way, size, strip_cdata):
    expected = arbo.fromstring(LONG_CDATA, arbo.XMLParser(strip_cdata=strip_cdata))
    root = parsed(way, tmp_path, LONG_CDATA, size, strip_cdata=strip_cdata)
    assert (root.text, [(c.tag, c.tail) for c in root]) == (expected.text, [(c.tag, c.tail) for c in expected])
    if way not in TARGETS:
        assert [c.sourceline for c in root] == [c.sourceline for c in expected]
        assert arbo.tostring(root) == arbo.tostring(expected)


# ---- decoders with state -----------------------------------------------------------------------------------------

# Documents in encodings libxml2 decodes through ICU, which it runs as if every piece of input were the last: a
# shift (ISO-2022, HZ, UTF-7) or a character cut by a piece's end was lost from there on, in every parse that reads
# in pieces (feed(), iterparse, the pull parsers, parser targets, file objects, files). Beside them, the same
# encodings under the names that libxml2 reaches through iconv or its own decoders, which held already.
STATEFUL = {
    # encoding: text with shifts in and out of the ASCII the markup needs
    "iso2022_jp": "\u65e5\u672c\u8a9e a\u30c6\u30b9\u30c8 b",
    "iso2022_jp_2": "\u65e5\u672c\u8a9e a\u00e9\ud55c\uad6d b",
    "iso2022_kr": "\ud55c\uad6d\uc5b4 a\ud14c\uc2a4\ud2b8 b",
    "hz": "\u4e2d\u6587 a\u6c49\u5b57 b",
    "utf_7": "a\u00e9\u65e5+b\U0001f600c \u00e9",
    "utf_8": "a\u00e9\u65e5\U0001f600b",
    "utf_16_be": "a\u00e9\u65e5\U0001f600b",
    "utf_16le": "a\u00e9\u65e5\U0001f600b",
    "euc_jp": "\u65e5\u672c\u8a9e a",
    "ISO-2022-JP": "\u65e5\u672c\u8a9e a\u30c6\u30b9\u30c8 b",
    "UTF-7": "a\u00e9\u65e5+b\U0001f600c \u00e9",
    "UTF-16LE": "a\u00e9\u65e5\U0001f600b",
    "utf-16": "a\u00e9\u65e5\U0001f600b",  # (with a byte order mark)
}


def stateful_document(encoding, text):
    return ('<?xml version="1.0" encoding="%s"?><r a="%s">%s<b>%s</b>%s</r>'
            % (encoding, text, text, text, text)).encode(encoding)


# Each takes the pieces a document comes in.
PIECEWISE = {
    "feed": lambda pieces: fed(arbo.XMLParser(), pieces),
    "pull": lambda pieces: pulled(arbo.XMLPullParser(), pieces),
    "iterparse": lambda pieces: [e for _, e in arbo.iterparse(Reader(pieces))][-1],
    "target-fed": lambda pieces: fed(arbo.XMLParser(target=arbo.TreeBuilder()), pieces),
    "file-object": lambda pieces: arbo.parse(Reader(pieces)).getroot(),
}


def tree_of(root):
    return arbo.tostring(root, encoding="unicode")


@pytest.mark.parametrize("way", PIECEWISE)
@pytest.mark.parametrize("encoding", STATEFUL)
def test_a_document_cut_anywhere_reads_as_one_shot(encoding, way):
    # every place of a cut: inside escape sequences, base64 runs, multibyte characters and surrogate pairs
    data = stateful_document(encoding, STATEFUL[encoding])
    expected = arbo.fromstring(data)
    assert expected.text == STATEFUL[encoding]
    for at in range(1, len(data)):
        root = PIECEWISE[way]([data[:at], data[at:]])
        assert (at, tree_of(root)) == (at, tree_of(expected))


@pytest.mark.parametrize("way", PIECEWISE)
@pytest.mark.parametrize("encoding", STATEFUL)
def test_a_document_fed_byte_by_byte_reads_as_one_shot(encoding, way):
    data = stateful_document(encoding, STATEFUL[encoding])
    root = PIECEWISE[way]([data[at:at + 1] for at in range(len(data))])
    assert tree_of(root) == tree_of(arbo.fromstring(data))


BIG = {
    "iso2022_jp": "\u65e5",
    "iso2022_jp_2": "\u65e5",
    "iso2022_kr": "\ud55c",
    "hz": "\u4e2d",
    "utf_7": "\u65e5",
    "utf_8": "\u65e5",
}

# Over a megabyte of text: feed() hands libxml2 a megabyte at a time, a file is read in pieces of its own.
BIG_WAYS = {
    "feed-whole": lambda data, path: fed(arbo.XMLParser(huge_tree=True), [data]),
    "feed-64k": lambda data, path: fed(arbo.XMLParser(huge_tree=True), pieces_of(data, 65536)),
    "pull": lambda data, path: pulled(arbo.XMLPullParser(huge_tree=True), pieces_of(data, 1 << 20)),
    "iterparse": lambda data, path: [e for _, e in arbo.iterparse(str(path), huge_tree=True)][-1],
    "target": lambda data, path: fed(arbo.XMLParser(target=arbo.TreeBuilder(), huge_tree=True), [data]),
    "file-name": lambda data, path: arbo.parse(str(path), arbo.XMLParser(huge_tree=True)).getroot(),
    "file-object": lambda data, path: arbo.parse(Reader(pieces_of(data, 333)),
                                                 arbo.XMLParser(huge_tree=True)).getroot(),
}


@pytest.mark.parametrize("way", BIG_WAYS)
@pytest.mark.parametrize("encoding", BIG)
def test_a_document_over_a_megabyte_reads_as_one_shot(tmp_path, encoding, way):
    text = BIG[encoding] * (1 << 19) + "z"
    data = ('<?xml version="1.0" encoding="%s"?><r>%s</r>' % (encoding, text)).encode(encoding)
    assert len(data) > 1 << 20
    path = tmp_path / "big.xml"
    path.write_bytes(data)
    assert arbo.fromstring(data, arbo.XMLParser(huge_tree=True)).text == text
    assert BIG_WAYS[way](data, path).text == text


@pytest.mark.parametrize("html", [False, True])
@pytest.mark.parametrize("size", [1, 7, 1000])
def test_an_encoding_the_parser_is_given_reads_as_one_shot(html, size):
    # the decoder libxml2 chose from the parser's encoding: and a <meta> after it switches nothing, one-shot or fed
    text = "\u65e5\u672c\u8a9e" * 700
    markup = '<html><head><meta charset="latin-1"></head><body><p>%s</p></body></html>' if html else "<r><p>%s</p></r>"
    data = (markup % text).encode("iso2022_jp")
    make = arbo.HTMLParser if html else arbo.XMLParser
    assert arbo.fromstring(data, make(encoding="iso2022_jp")).find(".//p").text == text
    assert fed(make(encoding="iso2022_jp"), pieces_of(data, size)).find(".//p").text == text
    assert arbo.parse(Reader(pieces_of(data, size)), make(encoding="iso2022_jp")).getroot().find(".//p").text == text


@pytest.mark.parametrize("size", [1, 7, 1000, 1 << 20])
def test_an_html_meta_encoding_reads_as_one_shot_when_fed(size):
    text = "\u65e5\u672c\u8a9e" * 700
    data = ('<html><head><meta charset="iso2022_jp"></head><body><p>%s</p></body></html>' % text).encode("iso2022_jp")
    assert arbo.fromstring(data, arbo.HTMLParser()).find(".//p").text == text
    assert fed(arbo.HTMLParser(), pieces_of(data, size)).find(".//p").text == text


@pytest.mark.parametrize("way", ["fromstring", "file-name", "file-object-in-pieces", "feed", "iterparse", "pull"])
@pytest.mark.parametrize("size", [1, 7, 1 << 20])
@pytest.mark.parametrize("encoding, bad", [
    pytest.param("iso2022_jp", b"\x1b$B\x7f\x7f\x1b(B", id="iso2022_jp"),
    pytest.param("hz", b"~{\x7f\x7f~}", id="hz"),
    pytest.param("utf_8", b"\xff", id="utf_8"),
    pytest.param("utf_7", b"+\xff-", id="utf_7"),
])
def test_bytes_that_cannot_be_decoded_fail_every_parse(tmp_path, encoding, bad, size, way):
    # libxml2 dropped them without a word where it decoded a part in the same go (a one-shot parse), and decoded
    # on past them in pieces
    data = ('<?xml version="1.0" encoding="%s"?><r>%s<b/></r>' % (encoding, "\u65e5" * 2000)).encode(encoding)
    data = data.replace(b"<b/>", bad)
    with pytest.raises(arbo.XMLSyntaxError) as info:
        parsed(way, tmp_path, data, size)
    assert "input conversion failed due to input error" in str(info.value)


# Refused in the same words on every entry point, which name the bytes that could not be decoded (as libxml2 names
# those iconv could not decode), whether the declaration or the parser names the encoding, in the document's first
# line (which libxml2 decoded in one go with the declaration that chose the decoder, or with the first bytes fed, where
# they failed the switch, "switching encoding: encoder error", or went unnoticed) or further on.
@pytest.mark.parametrize("place", ["first-bytes", "first-line", "further-on"])
@pytest.mark.parametrize("named_by", ["declaration", "parser"])
@pytest.mark.parametrize("size", [3, 1 << 20])
@pytest.mark.parametrize("way", XML_ENTRY_POINTS)
@pytest.mark.parametrize("encoding, bad, named", [
    pytest.param("hz", b"\xff", "0xFF", id="hz"),
    pytest.param("euc_kr", b"\xff", "0xFF", id="euc_kr"),
    pytest.param("utf_8", b"\xff", "0xFF", id="utf_8"),
    pytest.param("utf_8", b"\xe6\x97", "0xE6 0x97", id="utf_8-cut-short"),
    pytest.param("iso2022_jp", b"\x1b$B\x7f\x7f\x1b(B", "0x7F 0x7F", id="iso2022_jp"),
])
def test_undecodable_bytes_are_named_alike_on_every_entry_point(tmp_path, way, size, named_by, place, encoding, bad,
                                                               named):
    data = {"first-bytes": bad + b"<r>ab<c/></r>", "first-line": b"<r>a" + bad + b"b<c/></r>",
            "further-on": b"<r>" + b"a" * 5000 + bad + b"b<c/></r>"}[place]
    keywords = {"encoding": encoding}
    if named_by == "declaration":
        data, keywords = b'<?xml version="1.0" encoding="%s"?>' % encoding.encode() + data, {}
    message = "input conversion failed due to input error, bytes " + named
    with pytest.raises(arbo.XMLSyntaxError) as info:
        parsed(way, tmp_path, data, size, **keywords)
    assert ([entry.message for entry in info.value.error_log][:1], info.value.msg.split(", line ")[0]) == (
        [message], message)


# The parser's encoding chose the decoder before a byte was read: a byte order mark that begins the bytes is dropped as
# the one-shot parse of bytes and feed() drop it (files and file objects read it as a character before the root).
@pytest.mark.parametrize("way", XML_ENTRY_POINTS)
@pytest.mark.parametrize("mark, codec, given", [
    pytest.param(codecs.BOM_UTF16_LE, "utf-16-le", "utf-16le", id="utf-16le"),
    pytest.param(codecs.BOM_UTF16_BE, "utf-16-be", "UTF-16BE", id="utf-16be"),
    pytest.param(codecs.BOM_UTF16_LE, "utf-16-le", "utf-16", id="utf-16"),
    pytest.param(codecs.BOM_UTF8, "utf-8", "utf-8", id="utf-8"),
])
def test_a_byte_order_mark_before_the_encoding_given_is_dropped(tmp_path, way, mark, codec, given):
    root = parsed(way, tmp_path, mark + "<r>\xe9\u65e5</r>".encode(codec), 3, encoding=given)
    assert (root.tag, root.text) == ("r", "\xe9\u65e5")


@pytest.mark.parametrize("parse", [arbo.fromstring, arbo.XML, lambda text: arbo.parse(io.StringIO(text)).getroot()])
@pytest.mark.parametrize("text", ["\ufeff<r>\xe9\u65e5</r>", "\ufeff<r/>"])
def test_text_that_begins_with_a_byte_order_mark_reads_without_it(parse, text):
    assert parse(text).text == (text[4:-4] or None)


class TextOnce:
    """A file object whose first read gives all of the text, and every read after it no text."""

    def __init__(self, text):
        self.text = text

    def read(self, n=-1):
        text, self.text = self.text, ""
        return text


@pytest.mark.parametrize("given", ["utf-16", "utf-16le", "utf-8", None])
def test_text_a_file_object_reads_in_the_parsers_encoding_ends_where_it_gives_none(given):
    # each read's text is encoded in the parser's encoding, which for UTF-16 writes a byte order mark even for none
    root = arbo.parse(TextOnce("<r>\xe9\u65e5</r>"), arbo.XMLParser(encoding=given)).getroot()
    assert (root.tag, root.text) == ("r", "\xe9\u65e5")


# ---- bytes iconv cannot decode -----------------------------------------------------------------------------------

# libxml2 reaches these encodings through iconv, and told of bytes it could not decode to no parse: a one-shot parse
# failed with what it made of the input's end ("Premature end of data"), a fed one named the bytes as far as the piece
# held them. Each entry point names them alike, by the four bytes from where they begin, as xmllint names them.
@pytest.mark.parametrize("size", [1, 3, 1 << 20])
@pytest.mark.parametrize("way", XML_ENTRY_POINTS)
@pytest.mark.parametrize("named_by", ["declaration", "parser"])
@pytest.mark.parametrize("place", ["first-bytes", "first-line", "further-on"])
@pytest.mark.parametrize("encoding, text, bad", [
    pytest.param("Shift_JIS", "\u65e5\u672c", b"\x81\x7f", id="shift_jis-bad-trail-byte"),
    pytest.param("Shift_JIS", "\u65e5\u672c", b"\xff", id="shift_jis-no-character"),
    pytest.param("GB2312", "\u4e2d\u6587", b"\xa1\x20", id="gb2312-bad-trail-byte"),
    pytest.param("GB2312", "\u4e2d\u6587", b"\xb0", id="gb2312-lead-byte-alone"),
    pytest.param("EUC-KR", "\ud55c\uad6d", b"\xff\xff", id="euc-kr-no-character"),
    pytest.param("EUC-KR", "\ud55c\uad6d", b"\xc9\xa1", id="euc-kr-unmapped"),
])
def test_undecodable_bytes_are_named_as_xmllint_names_them(tmp_path, xmllint_output, way, size, named_by, place,
                                                          encoding, text, bad):
    body = text.encode(encoding)
    data = {"first-bytes": bad + b"<r>" + body + b"<c/></r>", "first-line": b"<r>" + body + bad + b"<c/></r>",
            "further-on": b"<r>" + body * 2000 + bad + b"<c/></r>"}[place]
    declared = b'<?xml version="1.0" encoding="%s"?>' % encoding.encode() + data
    keywords = {"encoding": encoding}
    if named_by == "declaration":
        data, keywords = declared, {}
    # (this xmllint takes no encoding: it names the same bytes where the declaration names it)
    path = tmp_path / "declared.xml"
    path.write_bytes(declared)
    rc, _, errors = xmllint_output("--noout", path)
    named = re.search(r"input conversion failed due to input error, bytes ((?:0x[0-9A-F]{2} ?)+)", errors)
    assert rc != 0 and named, errors
    message = "input conversion failed due to input error, bytes " + named.group(1).strip()
    with pytest.raises(arbo.XMLSyntaxError) as info:
        parsed(way, tmp_path, data, size, **keywords)
    assert ([entry.message for entry in info.value.error_log][:1], info.value.msg.split(", line ")[0]) == (
        [message], message)


# ---- text ------------------------------------------------------------------------------------------------------------

class TextReader:
    """A file object whose reads give the text in pieces of at most size characters."""

    def __init__(self, text, size):
        self.text, self.size = text, size

    def read(self, n=-1):
        n = self.size if n is None or n < 0 else min(n, self.size)
        text, self.text = self.text[:n], self.text[n:]
        return text


def first_element(root, tag):
    return next(root.iter(tag))


# Each takes the text and a piece size (for the ways that take pieces), and gives the element r of the tree.
TEXT_ENTRY_POINTS = {
    "fromstring": lambda text, size: arbo.fromstring(text),
    "XML": lambda text, size: arbo.XML(text),
    "parse-StringIO": lambda text, size: arbo.parse(io.StringIO(text)).getroot(),
    "parse-reading-text": lambda text, size: arbo.parse(TextReader(text, size)).getroot(),
    "feed": lambda text, size: fed(arbo.XMLParser(), pieces_of(text, size)),
    "pull": lambda text, size: pulled(arbo.XMLPullParser(), pieces_of(text, size)),
    "target": lambda text, size: arbo.fromstring(text, arbo.XMLParser(target=arbo.TreeBuilder())),
    "target-fed": lambda text, size: fed(arbo.XMLParser(target=arbo.TreeBuilder()), pieces_of(text, size)),
    "HTML": lambda text, size: first_element(arbo.HTML(text), "r"),
    "HTML-parse-StringIO": lambda text, size: first_element(arbo.parse(io.StringIO(text), arbo.HTMLParser()), "r"),
    "HTML-reading-text": lambda text, size: first_element(arbo.parse(TextReader(text, size), arbo.HTMLParser()), "r"),
    "HTML-feed": lambda text, size: first_element(fed(arbo.HTMLParser(), pieces_of(text, size)), "r"),
    "HTML-pull": lambda text, size: first_element(pulled(arbo.HTMLPullParser(), pieces_of(text, size)), "r"),
}
ONE_SHOT_TEXT = {"fromstring", "XML", "parse-StringIO", "target", "HTML", "HTML-parse-StringIO"}

# A str is characters, not UTF-16 code units: a surrogate (alone, or two that UTF-16 would pair) is none that a
# document can hold, and is refused as UTF-8's codec refuses it, before any of the text is parsed (CPython's
# ElementTree refuses it too). A U+FEFF that begins the text is the byte order mark of what it was decoded from.
TEXTS = [
    # text, the characters refused or the text and attributes of element r
    pytest.param("<r>a\ud800b</r>", "\ud800", id="lone-high-surrogate"),
    pytest.param('<r a="\udc00"/>', "\udc00", id="lone-low-surrogate-in-an-attribute"),
    pytest.param("<r>\ud83d\ude00</r>", "\ud83d\ude00", id="surrogate-pair"),
    pytest.param("<r>\U0001f600\udfff</r>", "\udfff", id="surrogate-beside-a-character-past-the-bmp"),
    pytest.param("<r>%s\udbff\udfff</r>" % ("\u65e5" * 150), "\udbff\udfff", id="surrogates-far-into-the-text"),
    pytest.param("<r>%s\ud800</r>" % ("\U0001f600" * 150), "\ud800", id="surrogate-far-past-the-bmp"),
    pytest.param("<r>%s</r>" % ("\ud7ff\ue000" * 150), ("\ud7ff\ue000" * 150, {}), id="beside-the-surrogates"),
    pytest.param("\ufeff<r>x</r>", ("x", {}), id="byte-order-mark"),
    pytest.param('\ufeff<r a="\xe9">\u65e5</r>', ("\u65e5", {"a": "\xe9"}), id="byte-order-mark-two-byte-units"),
    pytest.param("\ufeff<r>\U0001f600</r>", ("\U0001f600", {}), id="byte-order-mark-four-byte-units"),
    pytest.param("<r>\ufeffx</r>", ("\ufeffx", {}), id="u+feff-further-on-is-a-character"),
]


def refusal_of(text):
    """What UTF-8's codec raises for text (None where it encodes)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as e:
        return e
    return None


@pytest.mark.parametrize("size", [1, 2, 3, 1 << 20])
@pytest.mark.parametrize("way", TEXT_ENTRY_POINTS)
@pytest.mark.parametrize("text, answer", TEXTS)
def test_one_text_one_answer_on_every_entry_point(way, size, text, answer):
    if isinstance(answer, tuple):
        r = TEXT_ENTRY_POINTS[way](text, size)
        assert (r.tag, r.text, dict(r.attrib)) == ("r",) + answer
        return
    with pytest.raises(UnicodeEncodeError) as info:
        TEXT_ENTRY_POINTS[way](text, size)
    # the piece given (or read) that holds the first of them, as the codec refuses it
    piece = text if way in ONE_SHOT_TEXT else next(p for p in pieces_of(text, size) if refusal_of(p))
    assert str(info.value) == str(refusal_of(piece))
    assert info.value.object[info.value.start:info.value.end] in answer


@pytest.mark.parametrize("size", [1, 3, 1 << 20])
@pytest.mark.parametrize("way", TEXT_ENTRY_POINTS)
@pytest.mark.parametrize("encoding", ["ISO-8859-1", "UTF-16", "Shift_JIS", "UTF-8"])
def test_text_that_declares_an_encoding_is_its_characters(way, size, encoding):
    # A one-shot parse of such text refuses it; text read or fed in pieces is read for its characters, whatever
    # encoding it declares (not as the bytes of that encoding: "\xc3\xa9" for "\xe9")
    text = '<?xml version="1.0" encoding="%s"?><r a="\xe9">\u20ac\u65e5</r>' % encoding
    if way in ONE_SHOT_TEXT:
        with pytest.raises(ValueError, match="^Unicode strings with encoding declaration are not supported"):
            TEXT_ENTRY_POINTS[way](text, size)
        return
    r = TEXT_ENTRY_POINTS[way](text, size)
    assert (r.tag, r.text, dict(r.attrib)) == ("r", "\u20ac\u65e5", {"a": "\xe9"})


@pytest.mark.parametrize("text, answer", TEXTS)
def test_text_reads_as_xmllint_reads_its_utf8(tmp_path, xmllint_output, text, answer):
    # surrogates written as UTF-8 would write them (surrogatepass) are no characters to xmllint either
    path = tmp_path / "document.xml"
    path.write_bytes(text.encode("utf-8", "surrogatepass"))
    rc, written, errors = xmllint_output(path)
    if not isinstance(answer, tuple):
        assert rc != 0, written
        return
    assert rc == 0, errors
    r = arbo.fromstring(written)
    assert (r.tag, r.text, dict(r.attrib)) == ("r",) + answer


@pytest.mark.parametrize("text, answer", TEXTS)
def test_iterparse_refuses_a_text_stream_whatever_it_holds(text, answer):
    with pytest.raises(TypeError, match="^reading file objects must return bytes objects$"):
        list(arbo.iterparse(io.StringIO(text)))


@pytest.mark.parametrize("parser", [arbo.XMLParser, arbo.HTMLParser])
def test_a_refused_feed_feeds_nothing(parser):
    # not even the characters of the slices before the surrogate (text goes to libxml2 in slices)
    feeder = parser()
    feeder.feed("<r>")
    with pytest.raises(UnicodeEncodeError):
        feeder.feed("a" * ((1 << 19) + 5) + "\u65e5\ud800")
    feeder.feed("b</r>")
    assert first_element(feeder.close(), "r").text == "b"
