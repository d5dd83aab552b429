import gc
import gzip
import io
import pathlib
import warnings

import pytest

from krux import arbo

DOC = b'<root xmlns:x="urn:x"><a>1</a><!--c--><x:b k="v">2<?p d?></x:b><c/></root>'


def tags(events):
    def item(event, value):
        if event in ("start", "end"):
            return value.tag
        if event in ("comment", "pi"):
            return value.text
        return value
    return [(event, item(event, value)) for event, value in events]


class Reader:
    """A file-like object that counts its reads and can misbehave."""

    def __init__(self, data, fail_at=None, error=None, result=None):
        self.data = io.BytesIO(data)
        self.sizes = []
        self.fail_at = fail_at
        self.error = error
        self.result = result
        self.closed = False

    def read(self, size):
        self.sizes.append(size)
        if self.fail_at is not None and len(self.sizes) == self.fail_at:
            if self.error:
                raise self.error
            return self.result
        return self.data.read(size)

    def close(self):
        self.closed = True


@pytest.fixture
def doc_file(tmp_path):
    path = tmp_path / "doc.xml"
    path.write_bytes(DOC)
    return path


@pytest.fixture
def no_unclosed_files():
    """Fails the test when a file object is left for the garbage collector to close."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        yield
        gc.collect()
    assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []


# ---- sources -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    pytest.param(str, id="str"),
    pytest.param(lambda p: str(p).encode(), id="bytes"),
    pytest.param(pathlib.Path, id="path"),
])
def test_file_names(doc_file, make, no_unclosed_files):
    it = arbo.iterparse(make(doc_file))
    assert tags(it) == [("end", "a"), ("end", "{urn:x}b"), ("end", "c"), ("end", "root")]
    assert it.root.tag == "root"
    assert it.root.getroottree().docinfo.URL == str(doc_file)


def test_callers_file_objects_stay_open(doc_file):
    with open(doc_file, "rb") as f:
        assert len(list(arbo.iterparse(f))) == 4
        assert not f.closed
    reader = Reader(DOC)
    assert len(list(arbo.iterparse(reader, chunk_size=5))) == 4
    assert not reader.closed and set(reader.sizes) == {5}


def test_all_events_and_chunk_sizes():
    events = ("start", "end", "start-ns", "end-ns", "comment", "pi")
    expected = tags(arbo.iterparse(io.BytesIO(DOC), events))
    assert expected[:3] == [("start-ns", ("x", "urn:x")), ("start", "root"), ("start", "a")]
    for size in (1, 3, 1 << 20):
        assert tags(arbo.iterparse(io.BytesIO(DOC), events, chunk_size=size)) == expected


@pytest.mark.parametrize("size", [1, 3, 1 << 20, (1 << 20) + 1, -1])
def test_file_names_in_chunks(doc_file, size, no_unclosed_files):
    # a file opened by iterparse is read chunk after chunk into the same buffer
    events = ("start", "end", "start-ns", "end-ns", "comment", "pi")
    expected = tags(arbo.iterparse(io.BytesIO(DOC), events))
    assert tags(arbo.iterparse(str(doc_file), events, chunk_size=size)) == expected


def test_tag_filter():
    assert tags(arbo.iterparse(io.BytesIO(DOC), ("start", "end"), tag="{urn:x}*")) == [
        ("start", "{urn:x}b"), ("end", "{urn:x}b")]


def test_events_are_handed_out_before_the_next_read():
    reader = Reader(DOC)
    it = arbo.iterparse(reader, ("start",), chunk_size=8)
    event, element = next(it)
    assert element.tag == "root" and len(reader.sizes) < 4
    assert it.root is None
    list(it)
    assert it.root.tag == "root"


def test_parser_keywords_pass_through():
    data = b'<!DOCTYPE r [<!ATTLIST r d CDATA "dflt">]><r>  <a/>  <![CDATA[x]]></r>'
    it = arbo.iterparse(io.BytesIO(data), attribute_defaults=True, remove_blank_text=True, strip_cdata=False)
    list(it)
    assert arbo.tostring(it.root) == b'<r d="dflt"><a/><![CDATA[x]]></r>'


def test_collect_ids_is_honoured():
    data = b'<r xml:id="a"/>'
    it = arbo.iterparse(io.BytesIO(data), collect_ids=False)
    list(it)
    with pytest.raises(ValueError):
        arbo._IDDict(it.root)
    it = arbo.iterparse(io.BytesIO(data))
    list(it)
    assert list(arbo._IDDict(it.root)) == ["a"]


# ---- HTML ----------------------------------------------------------------------------------------------

def test_html_drops_namespace_events_and_recovers():
    it = arbo.iterparse(io.BytesIO(b"<p>one<p>two<br></div>"), ("start", "start-ns", "end"), html=True)
    assert tags(it) == [("start", "html"), ("start", "body"), ("start", "p"), ("end", "p"), ("start", "p"),
                        ("start", "br"), ("end", "br"), ("end", "p"), ("end", "body"), ("end", "html")]


def test_html_with_events_none_is_refused(doc_file, no_unclosed_files):
    with pytest.raises(TypeError):
        arbo.iterparse(str(doc_file), None, html=True)


def test_xml_does_not_recover_unless_asked():
    data = b"<a><b></a>"
    with pytest.raises(arbo.XMLSyntaxError):
        list(arbo.iterparse(io.BytesIO(data)))
    it = arbo.iterparse(io.BytesIO(data), recover=True)
    assert tags(it) == [("end", "b"), ("end", "a")]


# ---- errors are held back until the events before them are out --------------------------------------------

def test_syntax_error_after_the_events_before_it():
    it = arbo.iterparse(io.BytesIO(b"<r><a/><b/></oops>"), ("end",), chunk_size=3)
    assert [e[1].tag for e in (next(it), next(it))] == ["a", "b"]
    with pytest.raises(arbo.XMLSyntaxError):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    assert it.root is None
    assert it.error_log.last_error is not None


@pytest.mark.parametrize("reader, error, message", [
    pytest.param(Reader(DOC, fail_at=2, result="text"), TypeError, "reading file objects must return bytes objects",
                 id="text"),
    pytest.param(Reader(DOC, fail_at=2, result=None), TypeError, "reading file objects must return bytes objects",
                 id="none"),
    pytest.param(Reader(DOC, fail_at=2, error=OSError("disk gone")), OSError, "disk gone", id="read-raises"),
])
def test_bad_reads(reader, error, message):
    it = arbo.iterparse(reader, ("start",), chunk_size=30)
    seen = []
    with pytest.raises(error) as info:
        for event, element in it:
            seen.append(element.tag)
    assert str(info.value) == message
    assert seen == ["root", "a"]
    assert list(it) == [] and not reader.closed


def test_keyboard_interrupt_is_not_held_back():
    reader = Reader(DOC, fail_at=2, error=KeyboardInterrupt())
    it = arbo.iterparse(reader, chunk_size=10)
    with pytest.raises(KeyboardInterrupt):
        next(it)


@pytest.mark.parametrize("data", [b"", b"<a><b>trunc", b"<a", b"\xff\xfe<\x00a\x00"],
                         ids=["empty", "truncated", "in-tag", "odd-bytes"])
def test_truncated_files(tmp_path, data, no_unclosed_files):
    path = tmp_path / "bad.xml"
    path.write_bytes(data)
    it = arbo.iterparse(str(path))
    with pytest.raises(arbo.XMLSyntaxError) as info:
        list(it)
    if not data:
        assert info.value.msg == "no element found"
    assert list(it) == []


def test_failed_constructor_closes_the_file_it_opened(doc_file, no_unclosed_files):
    with pytest.raises(ValueError) as info:
        arbo.iterparse(str(doc_file), ("nonsense",))
    assert str(info.value) == "invalid event name 'nonsense'"


@pytest.mark.parametrize("call, error", [
    pytest.param(lambda: arbo.iterparse(io.BytesIO(DOC), ("end",), None), TypeError, id="three-positional"),
    pytest.param(lambda: arbo.iterparse(io.BytesIO(DOC), nonsense=1), TypeError, id="unknown-keyword"),
    pytest.param(lambda: arbo.iterparse(), TypeError, id="no-source"),
    pytest.param(lambda: arbo.iterparse(io.BytesIO(DOC), chunk_size=1 << 40), OverflowError, id="chunk-size"),
    pytest.param(lambda: arbo.iterparse(io.BytesIO(DOC), chunk_size="1"), TypeError, id="chunk-size-text"),
    pytest.param(lambda: arbo.iterparse("/nonexistent/file.xml"), FileNotFoundError, id="missing-file"),
])
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()


def test_schema_waits_for_validation():
    with pytest.raises(TypeError) as info:
        arbo.iterparse(io.BytesIO(DOC), schema=object())
    assert str(info.value) == ("Argument 'schema' has incorrect type (expected krux.arbo.XMLSchema, "
                               "got object)")


# ---- what iterparse forwards to its parser -------------------------------------------------------------------

def test_parser_properties_and_methods():
    it = arbo.iterparse(io.BytesIO(DOC))
    assert it.version.startswith("libxml2 ")
    assert type(it.resolvers).__name__ == "_ResolverRegistry"
    element = it.makeelement("made", {"a": "1"}, None, b="2")
    assert arbo.tostring(element) == b'<made b="2" a="1"/>'
    assert it.set_element_class_lookup() is None
    with pytest.raises(TypeError):
        it.set_element_class_lookup(object())
    assert iter(it) is it


def test_resolvers_serve_the_parse():
    class DTD(arbo.Resolver):
        def resolve(self, url, public_id, context):
            return self.resolve_string('<!ENTITY e "resolved">', context)

    data = b'<!DOCTYPE r SYSTEM "x.dtd"><r>&e;</r>'
    it = arbo.iterparse(io.BytesIO(data), load_dtd=True)
    it.resolvers.add(DTD())
    list(it)
    assert it.root.text == "resolved"


def test_streaming_with_clear_keeps_only_empty_elements():
    data = b"<r>" + b"<item><v>%d</v><w/></item>" * 500 + b"</r>"
    it = arbo.iterparse(io.BytesIO(data), tag="item", chunk_size=100)
    count = 0
    for event, element in it:
        element.clear()
        count += 1
    assert count == 500
    assert len(it.root) == 500 and all(len(item) == 0 for item in it.root)


@pytest.mark.parametrize("subset", ["external", "internal"])
def test_comment_events_from_the_dtd_leave_it_to_the_document(tmp_path, subset):
    (tmp_path / "ext.dtd").write_bytes(b"<!-- in the dtd --><?in dtd?><!ELEMENT r ANY>")
    doctype = b'SYSTEM "ext.dtd"' if subset == "external" else b"[<!-- in the dtd --><?in dtd?>]"
    path = tmp_path / "doc.xml"
    path.write_bytes(b"<!DOCTYPE r %s><r/>" % doctype)
    events = list(arbo.iterparse(str(path), events=("comment", "pi", "end"), load_dtd=True))
    assert tags(events) == [("comment", " in the dtd "), ("pi", "dtd"), ("end", "r")]
    root = events[-1][1]
    del events
    gc.collect()  # the comment and PI proxies go: the DTD they sit in stays with its document
    info = root.getroottree().docinfo
    assert (info.externalDTD if subset == "external" else info.internalDTD) is not None
    assert arbo.tostring(root.getroottree()).endswith(b"<r/>")


def test_html_element_cleared_while_a_child_is_still_open():
    # the open <li> is cut out of the tree by clear() between two chunks; libxml2 closes it later
    data = b"<html><body><ul><li>" + b"x" * 3000 + b"</li><li>y</li></ul></body></html>"
    it = arbo.iterparse(io.BytesIO(data), events=("start", "end"), tag="ul", html=True, chunk_size=1024)
    seen = []
    for event, element in it:
        seen.append((event, element.tag))
        if event == "start":
            element.clear()
    assert seen == [("start", "ul"), ("end", "ul")]
    assert arbo.tostring(it.root) == b"<html><body><ul><li>y</li></ul></body></html>"


COMPRESSED = ("Document is gzip-compressed data, which this parse does not decompress: give it gzip.open(...) instead, "
              "line 1, column 1 (%s, line 1)")


def _fed(parser, data):
    parser.feed(data)
    return parser.close()


@pytest.mark.parametrize("parse, name", [
    pytest.param(lambda path: list(arbo.iterparse(str(path))), "doc.xml.gz", id="iterparse-file-name"),
    pytest.param(lambda path: list(arbo.iterparse(open(path, "rb"))), "doc.xml.gz", id="iterparse-file-object"),
    pytest.param(lambda path: _fed(arbo.XMLPullParser(), path.read_bytes()), "<string>", id="pull-parser"),
    pytest.param(lambda path: _fed(arbo.XMLParser(), path.read_bytes()), "<string>", id="feed"),
    pytest.param(lambda path: arbo.fromstring(path.read_bytes()), "<string>", id="fromstring"),
    pytest.param(lambda path: arbo.parse(io.BytesIO(path.read_bytes())), "<string>", id="parse-file-object"),
    pytest.param(lambda path: arbo.fromstring(path.read_bytes(), arbo.XMLParser(target=arbo.TreeBuilder())),
                 "<string>", id="target"),
])
def test_compressed_input_is_named(tmp_path, parse, name):
    path = tmp_path / "doc.xml.gz"
    path.write_bytes(gzip.compress(b"<r><a/></r>"))
    with pytest.raises(arbo.XMLSyntaxError) as info:
        parse(path)
    assert str(info.value) == COMPRESSED % name
    # what the message advises, and a file name libxml2 opens itself
    with gzip.open(path) as decompressed:
        assert [e.tag for _, e in arbo.iterparse(decompressed)] == ["a", "r"]
    assert arbo.parse(str(path)).getroot().tag == "r"


class Looked(arbo.ElementBase):
    pass


def reading_lookup(parser, seen):
    """A Python class lookup that reads the parser's events while the events' elements are being made."""
    class Lookup(arbo.PythonElementClassLookup):
        def lookup(self, document, element):
            if not isinstance(element.tag, str):
                return None  # (a comment, a processing instruction)
            if element.tag == "{urn:x}b":
                seen.extend(parser.read_events())
            return Looked
    return Lookup()


@pytest.mark.parametrize("feed", ["whole", "bytewise"])
def test_elements_of_a_python_lookup_come_whole_and_once(feed):
    # their proxies are made once each chunk is parsed, not while it holds the document: every item handed out, also
    # to code that reads events while the others are made, is the element's proxy, the same at its start and end
    seen = []
    parser = arbo.XMLPullParser(events=("start", "end", "comment", "pi"))
    parser.set_element_class_lookup(reading_lookup(parser, seen))
    for piece in ([DOC] if feed == "whole" else [DOC[i:i + 1] for i in range(len(DOC))]):
        parser.feed(piece)
        seen.extend(parser.read_events())
    parser.close()
    seen.extend(parser.read_events())
    assert tags(seen) == tags(arbo.iterparse(io.BytesIO(DOC), events=("start", "end", "comment", "pi")))
    elements = [value for event, value in seen if event in ("start", "end")]
    assert {type(e) for e in elements} == {Looked}
    starts = [value for event, value in seen if event == "start"]
    ends = [value for event, value in seen if event == "end"]
    assert sorted(map(id, starts)) == sorted(map(id, ends))


def test_events_end_where_a_python_lookup_raised():
    # the lookups run once the chunk is parsed: the events of the element whose lookup raised, and of all after
    # it, go as if the parse had stopped at its start tag
    class Lookup(arbo.PythonElementClassLookup):
        def lookup(self, document, element):
            if element.tag == "b":
                raise ValueError("no b")
    parser = arbo.XMLPullParser(events=("start", "end"))
    parser.set_element_class_lookup(Lookup())
    with pytest.raises(ValueError, match="no b"):
        parser.feed("<r><a/><b/><c/></r>")
    assert tags(parser.read_events()) == [("start", "r"), ("start", "a"), ("end", "a")]
