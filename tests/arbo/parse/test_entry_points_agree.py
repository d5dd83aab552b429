"""One document, one tree, whichever way it reaches the parser: one string, a file, a file object, feed() in pieces
of any size, iterparse, a pull parser or a parser target give the same text and the same serialisation."""
import io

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
    assert "" not in target.data_calls
    return root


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

# No characters make no text: the element's text (or the tail before the section) stays None, no empty text node
# is made, no parser target hears data(''), and tostring() writes what the standard library's ElementTree writes.
@pytest.mark.parametrize("document, text, tails, written", [
    pytest.param(b"<r><![CDATA[]]></r>", None, [], b"<r/>", id="alone"),
    pytest.param(b"<r><![CDATA[]]><![CDATA[]]></r>", None, [], b"<r/>", id="two"),
    pytest.param(b"<r><x/><![CDATA[]]></r>", None, [None], b"<r><x/></r>", id="tail"),
    pytest.param(b"<r>a<![CDATA[]]>b</r>", "ab", [], b"<r>ab</r>", id="between-text"),
])
@pytest.mark.parametrize("size", [1, 5, 1 << 20])
@pytest.mark.parametrize("way", XML_ENTRY_POINTS)
def test_an_empty_cdata_section_makes_no_text(tmp_path, way, size, document, text, tails, written):
    root = parsed(way, tmp_path, document, size)
    assert (root.text, [child.tail for child in root], arbo.tostring(root)) == (text, tails, written)
    if way not in TARGETS:
        assert root.xpath("count(//text())") == (1 if text else 0)


@pytest.mark.parametrize("size", [1, 5, 1 << 20])
@pytest.mark.parametrize("way", XML_ENTRY_POINTS)
def test_a_kept_empty_cdata_section_stays(tmp_path, way, size):
    # in the tree; a parser target hears no characters of it (it hears no sections)
    root = parsed(way, tmp_path, b"<r><![CDATA[]]></r>", size, strip_cdata=False)
    if way in TARGETS:
        assert root.text is None
    else:
        assert (root.text, arbo.tostring(root)) == ("", b"<r><![CDATA[]]></r>")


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
