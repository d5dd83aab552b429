"""canonicalize, _open_utf8_file, and Canonical XML 2.0 through tostring and _ElementTree.write."""
import gzip
import io
import pathlib

import pytest

import krux.arbo as arbo


DOCUMENT = '<?p d?><!--c1--><r xmlns="urn:r" b="2" a="1"> <x>1 &amp; 2</x> </r><!--c2-->'
CANONICAL = '<?p d?>\n<r xmlns="urn:r" a="1" b="2"> <x>1 &amp; 2</x> </r>'
CANONICAL_COMMENTS = '<?p d?>\n<!--c1-->\n<r xmlns="urn:r" a="1" b="2"> <x>1 &amp; 2</x> </r>\n<!--c2-->'


class Out:
    def __init__(self):
        self.pieces = []

    def write(self, text):
        self.pieces.append(text)


# ---- canonicalize -------------------------------------------------------------------------------------

@pytest.mark.parametrize("make, options, expected", [
    pytest.param(lambda: arbo.fromstring(DOCUMENT).getroottree(), {}, CANONICAL, id="tree"),
    pytest.param(lambda: arbo.fromstring(DOCUMENT).getroottree(), {"with_comments": True}, CANONICAL_COMMENTS,
                 id="tree-comments"),
    pytest.param(lambda: arbo.fromstring(DOCUMENT), {"with_comments": True},
                 '<r xmlns="urn:r" a="1" b="2"> <x>1 &amp; 2</x> </r>', id="root-element"),
    pytest.param(lambda: arbo.fromstring(DOCUMENT), {"strip_text": True}, '<r xmlns="urn:r" a="1" b="2"><x>1 &amp; 2</x></r>',
                 id="strip"),
])
def test_canonicalize_trees(make, options, expected):
    assert arbo.canonicalize(make(), **options) == expected
    out = Out()
    assert arbo.canonicalize(make(), out=out, **options) is None
    assert "".join(out.pieces) == expected


def test_nothing_written_gives_empty_text():
    assert arbo.canonicalize(arbo.Element("r"), exclude_tags=["r"]) == ""


def test_tree_input_ignores_from_file():
    assert arbo.canonicalize(arbo.Element("r"), from_file="/no/such/file.xml") == "<r></r>"


@pytest.mark.parametrize("call, exception, message", [
    pytest.param(lambda: arbo.canonicalize(), ValueError, "Either 'xml_data' or 'from_file' must be provided as input",
                 id="no-input"),
    pytest.param(lambda: arbo.canonicalize(out=Out()), ValueError,
                 "Either 'xml_data' or 'from_file' must be provided as input", id="no-input-with-out"),
    pytest.param(lambda: arbo.canonicalize(arbo.Element("r"), out=object()), AttributeError, None, id="out-without-write"),
    pytest.param(lambda: arbo.canonicalize(arbo.Element("r"), bogus=True), TypeError, None, id="unknown-option"),
    pytest.param(lambda: arbo.canonicalize(arbo.Element("r"), Out()), TypeError, None, id="two-positional"),
    pytest.param(lambda: arbo.canonicalize(b"<r/>"), TypeError, None, id="bytes-are-not-parsed"),
    pytest.param(lambda: arbo.canonicalize(42), TypeError, None, id="not-a-tree"),
])
def test_canonicalize_errors(call, exception, message):
    with pytest.raises(exception) as info:
        call()
    if message:
        assert str(info.value) == message


def test_options_are_checked_before_reading(tmp_path):
    reads = []

    class Source:
        def read(self, size=-1):
            reads.append(size)
            return b""

    with pytest.raises(TypeError):
        arbo.canonicalize(from_file=Source(), bogus=1)
    with pytest.raises(AttributeError):
        arbo.canonicalize(from_file=Source(), out=42)
    assert reads == []


def test_write_errors_propagate_and_keep_what_was_written():
    class Failing(Out):
        def write(self, text):
            if len(self.pieces) == 2:
                raise OSError("full")
            super().write(text)

    out = Failing()
    with pytest.raises(OSError, match="full"):
        arbo.canonicalize(arbo.fromstring('<r a="1"><s/></r>'), out=out)
    assert out.pieces == ["<r", ' a="1"']


def test_docstring():
    assert arbo.canonicalize.__doc__.startswith("Convert XML to its C14N 2.0 serialised form.")


@pytest.mark.parametrize("source, options, expected", [
    pytest.param(DOCUMENT, {}, CANONICAL, id="text"),
    pytest.param(DOCUMENT, {"with_comments": True}, CANONICAL_COMMENTS, id="text-comments"),
    pytest.param("<r><![CDATA[a<b]]></r>", {}, "<r>a&lt;b</r>", id="cdata-as-text"),
    pytest.param('<!DOCTYPE r [<!ATTLIST r d CDATA "dflt">]><r/>', {}, '<r d="dflt"></r>', id="internal-defaults"),
    pytest.param('<!DOCTYPE r [<!ENTITY e "ent">]><r>&e;</r>', {}, "<r>ent</r>", id="internal-entity"),
])
def test_canonicalize_text(source, options, expected):
    assert arbo.canonicalize(source, **options) == expected
    assert arbo.canonicalize(from_file=io.BytesIO(source.encode()), **options) == expected


def test_text_wins_over_from_file():
    assert arbo.canonicalize("<r/>", from_file="/no/such/file.xml") == "<r></r>"


@pytest.mark.parametrize("make", [
    pytest.param(lambda p: str(p), id="name"),
    pytest.param(lambda p: p, id="path"),
    pytest.param(lambda p: open(p, "rb"), id="file-object"),
])
def test_canonicalize_files(tmp_path, make):
    name = tmp_path / "doc.xml"
    name.write_bytes(DOCUMENT.encode())
    source = make(name)
    try:
        assert arbo.canonicalize(from_file=source) == CANONICAL
    finally:
        if hasattr(source, "close"):
            source.close()


@pytest.mark.parametrize("make", [
    pytest.param(str, id="name"),
    pytest.param(lambda p: str(p).encode(), id="bytes-name"),
    pytest.param(lambda p: p, id="path"),
    pytest.param(lambda p: io.BytesIO(p.read_bytes()), id="file-object"),
])
def test_external_dtd_is_not_read(tmp_path, make):
    (tmp_path / "ext.dtd").write_text('<!ATTLIST r ext CDATA "from-file">')
    name = tmp_path / "doc.xml"
    name.write_text('<!DOCTYPE r SYSTEM "%s" [<!ATTLIST r int CDATA "inside">]><r/>' % (tmp_path / "ext.dtd"))
    assert arbo.canonicalize(from_file=make(name)) == '<r int="inside"></r>'
    text = name.read_text()
    assert arbo.canonicalize(text) == '<r int="inside"></r>'


def test_external_dtd_read_by_a_parser_of_ones_own(tmp_path):
    (tmp_path / "ext.dtd").write_text('<!ATTLIST r ext CDATA "from-file">')
    name = tmp_path / "doc.xml"
    name.write_text('<!DOCTYPE r SYSTEM "ext.dtd" [<!ATTLIST r int CDATA "inside">]><r/>')
    # a caller that wants it parses with a parser that reads it and passes the tree
    parser = arbo.XMLParser(load_dtd=True, attribute_defaults=True)
    tree = arbo.parse(str(name), parser)
    assert arbo.canonicalize(tree) == '<r ext="from-file" int="inside"></r>'


def test_malformed_text():
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.canonicalize("<r><s></r>")


def test_c14n_writer_target_as_parser_target():
    out = Out()
    parser = arbo.XMLParser(target=arbo.C14NWriterTarget(out.write, with_comments=True))
    parser.feed("<r b='1' a='2'><!--x--></r>")
    assert parser.close() is None
    assert "".join(out.pieces) == '<r a="2" b="1"><!--x--></r>'


# ---- _open_utf8_file --------------------------------------------------------------------------------------

def test_open_utf8_file_name(tmp_path):
    name = tmp_path / "out.xml"
    with arbo._open_utf8_file(str(name)) as stream:
        stream.write("caf\u00e9")
    assert name.read_bytes() == "caf\u00e9".encode()
    with pytest.raises(KeyError):
        with arbo._open_utf8_file(name, compression=0) as stream:
            stream.write("x")
            raise KeyError
    assert stream.closed
    assert name.read_bytes() == b"x"


def test_open_utf8_file_name_compressed(tmp_path):
    name = tmp_path / "out.xml.gz"
    with arbo._open_utf8_file(str(name), compression=9) as stream:
        stream.write("caf\u00e9")
    assert gzip.decompress(name.read_bytes()) == "caf\u00e9".encode()


def test_open_utf8_file_object_compressed():
    target = io.BytesIO()
    with arbo._open_utf8_file(target, compression=6) as stream:
        stream.write("caf\u00e9")
    assert not target.closed
    assert gzip.decompress(target.getvalue()) == "caf\u00e9".encode()


def test_open_utf8_file_object_writes_at_once():
    target = io.BytesIO()
    with arbo._open_utf8_file(target) as stream:
        stream.write("caf\u00e9")
        assert target.getvalue() == "caf\u00e9".encode()
    assert not target.closed


def test_open_utf8_file_bad_target():
    with pytest.raises(OSError):
        with arbo._open_utf8_file("/no/such/dir/x.xml"):
            pass


# ---- tostring and write --------------------------------------------------------------------------------------

def test_tostring_c14n2_is_utf8_bytes():
    tree = arbo.fromstring("<r>caf\u00e9<!--c--></r>").getroottree()
    assert arbo.tostring(tree, method="c14n2") == "<r>caf\u00e9<!--c--></r>".encode()
    assert arbo.tostring(tree, method="c14n2", with_comments=False) == "<r>caf\u00e9</r>".encode()


@pytest.mark.parametrize("compression", [0, None, -1, 5])
def test_write_c14n2_to_file_objects(compression):
    tree = arbo.fromstring('<r b="1" a="2">caf\u00e9</r>').getroottree()
    out = io.BytesIO()
    tree.write(out, method="c14n2", compression=compression)
    data = gzip.decompress(out.getvalue()) if compression and compression > 0 else out.getvalue()
    assert data == '<r a="2" b="1">caf\u00e9</r>'.encode()


def test_write_c14n2_to_file_names(tmp_path):
    tree = arbo.fromstring("<r> x </r>").getroottree()
    tree.write(str(tmp_path / "a.xml"), method="c14n2", strip_text=True)
    assert (tmp_path / "a.xml").read_bytes() == b"<r>x</r>"
    tree.write(pathlib.Path(tmp_path / "b.xml.gz"), method="c14n2", compression=1)
    assert gzip.decompress((tmp_path / "b.xml.gz").read_bytes()) == b"<r> x </r>"


def test_write_c14n2_failure_closes_the_file(tmp_path):
    root = arbo.Element("r")
    root.append(arbo.Entity("e"))  # an undeclared entity has no replacement the writer could write
    name = tmp_path / "c.xml"
    with pytest.raises(arbo.C14NError, match="^Entity 'e' not defined$"):
        root.getroottree().write(name, method="c14n2")
    assert name.read_bytes() == b""  # opened, and closed again on the error
