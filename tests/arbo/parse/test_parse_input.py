import io
import pathlib
import threading

import pytest

from krux import arbo

from conftest import run_to_end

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


@pytest.mark.parametrize("codec", ["utf-32", "utf-32-le", "utf-32-be"])
@pytest.mark.parametrize("source", ["bytes", "file-name", "file-object"])
def test_utf32_input(tmp_path, codec, source):
    data = '<?xml version="1.0"?>\n<a>\u00e9</a>'.encode(codec)
    path = tmp_path / "doc.xml"
    path.write_bytes(data)
    if source == "bytes":
        root = arbo.fromstring(data)
    elif source == "file-name":
        root = arbo.parse(str(path)).getroot()
    else:
        root = arbo.parse(io.BytesIO(data)).getroot()
    assert root.text == "\u00e9"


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


def test_a_named_pipe_is_read_from_its_first_byte(pipe):
    # a look at the first bytes of what a name names (whether they begin UTF-32) took them from the pipe, and
    # libxml2's read of it opened it again, waiting for another writer (a hang fails the test)
    parsed = []
    assert run_to_end(lambda: pathlib.Path(pipe).write_bytes(DOC), lambda: parsed.append(arbo.parse(pipe))) == []
    assert arbo.tostring(parsed[0]) == arbo.tostring(arbo.fromstring(DOC))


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
        assert str(info.value) == ("Error reading file 'http://127.0.0.1:9/doc.xml': "
                                   "Attempt to load network entity http://127.0.0.1:9/doc.xml")


def test_missing_file():
    with pytest.raises(OSError) as info:
        arbo.parse("/nonexistent/krux/file.xml")
    assert str(info.value).startswith("Error reading file '/nonexistent/krux/file.xml'")


NETWORK_DTD_DOC = b'<!DOCTYPE a SYSTEM "http://127.0.0.1:9/a.dtd"><a/>'


@pytest.mark.parametrize("parser_kwargs, fails", [
    pytest.param({"load_dtd": True}, False, id="load-dtd"),
    pytest.param({"dtd_validation": True}, True, id="validating"),
])
def test_network_dtd_refusal_is_graded_like_a_failed_load(parser_kwargs, fails):
    parser = arbo.XMLParser(**parser_kwargs)
    if fails:
        with pytest.raises(arbo.XMLSyntaxError):
            arbo.fromstring(NETWORK_DTD_DOC, parser)
    else:
        assert arbo.fromstring(NETWORK_DTD_DOC, parser).tag == "a"
    refused = [(entry.level_name, entry.type_name) for entry in parser.error_log
               if entry.message == "Attempt to load network entity http://127.0.0.1:9/a.dtd"]
    assert refused == [("ERROR" if fails else "WARNING", "IO_NETWORK_ATTEMPT")]


@pytest.mark.parametrize("parser_factory, message", [
    pytest.param(lambda: arbo.XMLParser(no_network=False),
                 'failed to load external entity "http://127.0.0.1:9/doc.xml"', id="xml-network-allowed"),
    pytest.param(lambda: arbo.HTMLParser(no_network=False),
                 'failed to load external entity "http://127.0.0.1:9/doc.xml"', id="html-network-allowed"),
])
def test_network_document_where_allowed(parser_factory, message):
    with pytest.raises(OSError) as info:
        arbo.parse("http://127.0.0.1:9/doc.xml", parser_factory())
    assert str(info.value) == "Error reading file 'http://127.0.0.1:9/doc.xml': " + message


class Named(OneByteReader):
    name = "/some/where/named.xml"


@pytest.mark.parametrize("make, base_url, url", [
    pytest.param(lambda: Named(DOC), None, "/some/where/named.xml", id="name-attribute"),
    pytest.param(lambda: Named(DOC), "http://example.com/base.xml", "http://example.com/base.xml",
                 id="base-url-wins"),
    pytest.param(lambda: OneByteReader(DOC), b"/bytes/base.xml", "/bytes/base.xml", id="bytes-base-url"),
    pytest.param(lambda: OneByteReader(DOC), None, None, id="nameless"),
    pytest.param(lambda: io.BytesIO(DOC), "mem.xml", "mem.xml", id="getvalue-path"),
])
def test_filelike_document_url(make, base_url, url):
    assert arbo.parse(make(), base_url=base_url).docinfo.URL == url


def test_read_is_not_called_after_the_end():
    class Counting(OneByteReader):
        calls_after_end = 0

        def read(self, size):
            if not self.data:
                Counting.calls_after_end += 1
            return super().read(size)
    assert arbo.parse(Counting(DOC)).getroot().tag == "root"
    assert Counting.calls_after_end == 1


def test_stream_with_str_value_and_encoding_declaration_is_refused():
    with pytest.raises(ValueError) as info:
        arbo.parse(io.StringIO('<?xml version="1.0" encoding="utf-8"?><a/>'))
    assert str(info.value) == ("Unicode strings with encoding declaration are not supported. "
                               "Please use bytes input or XML fragments without declaration.")
    stream = io.StringIO('<?xml version="1.0" encoding="utf-8"?><a/>')
    stream.seek(1)  # not at the start: read() is used, and what it returns is parsed as UTF-8
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.parse(stream)


@pytest.mark.parametrize("call", [
    pytest.param(lambda: arbo.XML("junk", arbo.XMLParser(recover=True)), id="XML"),
    pytest.param(lambda: arbo.fromstring("junk", arbo.XMLParser(recover=True)), id="fromstring"),
    pytest.param(lambda: arbo.HTML(""), id="HTML"),
    pytest.param(lambda: arbo.parse(io.BytesIO(b"junk"), arbo.XMLParser(recover=True)).getroot(), id="parse"),
])
def test_rootless_documents_give_none(call):
    assert call() is None


@pytest.mark.parametrize("source", [
    pytest.param(lambda: __import__("array").array("B", DOC), id="array"),
    pytest.param(lambda: memoryview(DOC).cast("B", (len(DOC) // 2, 2)), id="two-dimensional-view"),
    pytest.param(lambda: memoryview(DOC)[::1], id="sliced-view"),
])
def test_other_buffers_parse_in_place(source):
    assert arbo.fromstring(source()).tag == "root"


def test_non_contiguous_buffer_is_refused():
    with pytest.raises(TypeError):  # the interpreter's own refusal to view it as plain bytes
        arbo.fromstring(memoryview(DOC)[::2])


def test_xml_ignores_an_html_default_parser(xml_file):
    arbo.set_default_parser(arbo.HTMLParser())
    try:
        assert arbo.XML("<p>x</p>").tag == "p"
        assert arbo.HTML("<p>x</p>").tag == "html"
        assert arbo.fromstring("<p>x</p>").tag == "html"
        assert arbo.parse(xml_file).getroot().tag == "html"
    finally:
        arbo.set_default_parser(None)


@pytest.mark.parametrize("name", [
    pytest.param("/tmp/x\x00.xml", id="str"),
    pytest.param(b"/tmp/x\x00.xml", id="bytes"),
    pytest.param(pathlib.Path("/tmp/x\x00.xml"), id="pathlib"),
])
def test_file_name_with_nul_is_refused(name):
    # a shorter name must never be opened in its place
    with pytest.raises(ValueError) as info:
        arbo.parse(name)
    assert str(info.value) == "embedded null byte"


def test_gzip_file_is_read(tmp_path):
    import gzip
    path = tmp_path / "doc.xml.gz"
    path.write_bytes(gzip.compress(DOC))
    assert arbo.parse(str(path)).getroot().tag == "root"


def _parse_from(source, data, path):
    """The root that one entry point parses from data (which source names)."""
    if source == "bytes":
        return arbo.XML(data)
    if source == "str":
        return arbo.XML(data.decode("utf-16" if data[:2] == b"\xff\xfe" else "ascii"))
    if source == "file-name":
        path.write_bytes(data)
        return arbo.parse(str(path)).getroot()
    if source == "file-object":
        return arbo.parse(OneByteReader(data)).getroot()
    if source == "feed":
        parser = arbo.XMLParser()
        parser.feed(data)
        return parser.close()
    return list(arbo.iterparse(io.BytesIO(data)))


@pytest.mark.parametrize("data", [
    pytest.param(b"<r/>\x00", id="last-byte"),
    pytest.param(b"<r/>\n\x00<!--c-->junk", id="before-more"),
    pytest.param(b"<r/><!--c--><?p x?>\x00", id="after-comment-and-pi"),
    pytest.param("<r/>\x00".encode("utf-16"), id="utf-16"),
])
@pytest.mark.parametrize("source", ["bytes", "str", "file-name", "file-object", "feed", "iterparse"])
def test_nul_after_the_root_is_extra_content(tmp_path, data, source):
    # a NUL is no character of XML anywhere: the bytes after the root do not end the document there
    with pytest.raises(arbo.XMLSyntaxError) as info:
        _parse_from(source, data, tmp_path / "doc.xml")
    assert info.value.msg.startswith("Extra content at the end of the document")


def test_nul_after_the_root_in_recover_mode_is_logged():
    parser = arbo.XMLParser(recover=True)
    root = arbo.XML(b"<r>x</r>\x00<!--c-->", parser)
    assert (root.tag, root.text, root.getnext()) == ("r", "x", None)
    assert [(e.message, e.line, e.column) for e in parser.error_log] == [
        ("Extra content at the end of the document", 1, 9)]
