import io
import pathlib
import threading

import pytest

from krux import arbo

DOC = b"<root><child>text</child></root>"


class OneByteReader:
    def __init__(self, data):
        self.data = data
        self.closed = False

    def read(self, size):
        chunk, self.data = self.data[:1], self.data[1:]
        return chunk

    def close(self):
        self.closed = True


class WholeReader:
    """Ignores the size argument and hands out everything at once."""

    def __init__(self, data):
        self.data = data

    def read(self, size):
        chunk, self.data = self.data, self.data[:0]
        return chunk


@pytest.mark.parametrize("source", [
    pytest.param(DOC, id="bytes"),
    pytest.param(DOC.decode(), id="str"),
    pytest.param(bytearray(DOC), id="bytearray"),
    pytest.param(memoryview(DOC), id="memoryview"),
    pytest.param("<root><child>\u00e9</child></root>", id="latin1-str"),
    pytest.param("<root><child>\u20ac</child></root>", id="ucs2-str"),
    pytest.param("<root><child>\U0001f92a</child></root>", id="ucs4-str"),
])
def test_fromstring_memory_kinds(source):
    root = arbo.fromstring(source)
    assert root.tag == "root"
    assert root[0].tag == "child"


def test_text_keeps_non_ascii_characters():
    assert arbo.fromstring("<a>\U0001f92a\u20ac\u00e9</a>").text == "\U0001f92a\u20ac\u00e9"


def test_utf32_byte_order_mark():
    data = "<a>\u00e9</a>".encode("utf-32")
    assert arbo.fromstring(data).text == "\u00e9"


@pytest.mark.parametrize("text", [
    pytest.param('<?xml version="1.0" encoding="utf-8"?><a/>', id="double-quotes"),
    pytest.param("<?xml version='1.0' encoding='latin-1' ?><a/>", id="single-quotes"),
])
def test_str_with_encoding_declaration_is_refused(text):
    with pytest.raises(ValueError) as info:
        arbo.fromstring(text)
    assert str(info.value) == ("Unicode strings with encoding declaration are not supported. "
                               "Please use bytes input or XML fragments without declaration.")
    assert arbo.fromstring(text.encode()).tag == "a"


def test_str_declaration_without_encoding_passes():
    assert arbo.fromstring('<?xml version="1.0"?><a/>').tag == "a"
    assert arbo.fromstring(' <a/>').tag == "a"


def test_empty_buffer_and_empty_bytes():
    with pytest.raises(IndexError) as info:
        arbo.fromstring(bytearray())
    assert str(info.value) == "Out of bounds on buffer access (axis 0)"
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring(b"")


def test_object_without_buffer():
    with pytest.raises(TypeError):
        arbo.fromstring(42)


@pytest.fixture
def xml_file(tmp_path):
    path = tmp_path / "doc.xml"
    path.write_bytes(DOC)
    return path


@pytest.mark.parametrize("kind", ["str", "bytes", "pathlib"])
def test_parse_file_names(xml_file, kind):
    source = {"str": str(xml_file), "bytes": str(xml_file).encode(), "pathlib": xml_file}[kind]
    tree = arbo.parse(source)
    assert tree.getroot().tag == "root"
    assert tree.docinfo.URL == str(xml_file)


def test_parse_base_url_replaces_document_url(xml_file):
    tree = arbo.parse(str(xml_file), base_url="http://example.com/doc.xml")
    assert tree.docinfo.URL == "http://example.com/doc.xml"
    assert arbo.DocInfo(arbo.fromstring(DOC, base_url="http://example.com/x")).URL == \
        "http://example.com/x"


@pytest.mark.parametrize("reader", [
    pytest.param(lambda: OneByteReader(DOC), id="one-byte"),
    pytest.param(lambda: WholeReader(DOC), id="ignores-size"),
    pytest.param(lambda: WholeReader(DOC.decode()), id="str-read"),
    pytest.param(lambda: io.BytesIO(DOC), id="bytesio"),
    pytest.param(lambda: io.StringIO(DOC.decode()), id="stringio"),
])
def test_parse_filelike(reader):
    assert arbo.parse(reader()).getroot()[0].text == "text"


def test_filelike_is_not_closed_by_parse():
    reader = OneByteReader(DOC)
    arbo.parse(reader)
    assert not reader.closed


def test_stream_after_partial_read_parses_the_rest():
    stream = io.BytesIO(b"XXX<a/>")
    stream.read(3)
    assert arbo.parse(stream).getroot().tag == "a"


def test_read_that_raises_is_the_raised_exception():
    class Failing:
        def read(self, size):
            raise ZeroDivisionError("read failed")
    with pytest.raises(ZeroDivisionError) as info:
        arbo.parse(Failing())
    assert str(info.value) == "read failed"


def test_read_returning_wrong_type():
    class Wrong:
        def read(self, size):
            return 42
    with pytest.raises(TypeError) as info:
        arbo.parse(Wrong())
    assert str(info.value) == "reading from file-like objects must return byte strings or unicode strings"


def test_read_that_starts_a_thread():
    # the callback runs with the GIL held although the parse released it
    class Threaded(OneByteReader):
        def read(self, size):
            box = []
            worker = threading.Thread(target=lambda: box.append(1))
            worker.start()
            worker.join()
            return super().read(size)
    assert arbo.parse(Threaded(DOC)).getroot().tag == "root"


def test_cannot_parse_from_other_objects():
    with pytest.raises(TypeError) as info:
        arbo.parse(42)
    assert str(info.value) == "cannot parse from 'int'"


def test_parser_argument_type_check():
    with pytest.raises(TypeError) as info:
        arbo.fromstring(DOC, parser=1)
    assert str(info.value) == ("Argument 'parser' has incorrect type "
                               "(expected krux.arbo._BaseParser, got int)")


def test_html_and_xml_choose_their_parser():
    assert arbo.HTML("<p>x").tag == "html"
    assert arbo.XML("<p>x</p>").tag == "p"
    assert arbo.XML("<p>x", parser=arbo.HTMLParser()).tag == "html"
    assert arbo.HTML("<p>x</p>", parser=arbo.XMLParser()).tag == "p"


def test_fromstringlist_refuses_single_string():
    for value in ("<a/>", b"<a/>"):
        with pytest.raises(ValueError) as info:
            arbo.fromstringlist(value)
        assert str(info.value) == ("passing a single string into fromstringlist() is not efficient, "
                                   "use fromstring() instead")


def test_parse_with_network_url_is_refused_by_default():
    for parser in (arbo.XMLParser(), arbo.HTMLParser()):
        with pytest.raises(OSError) as info:
            arbo.parse("http://127.0.0.1:9/doc.xml", parser)
        assert str(info.value).startswith("Error reading file 'http://127.0.0.1:9/doc.xml': ")


def test_missing_file():
    with pytest.raises(OSError) as info:
        arbo.parse("/nonexistent/krux/file.xml")
    assert str(info.value).startswith("Error reading file '/nonexistent/krux/file.xml'")
