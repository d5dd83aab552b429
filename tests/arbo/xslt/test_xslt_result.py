"""XSLT result trees: str(), bytes() and the buffer protocol, write_output() and the output settings of
xsl:output, imported ones included."""
import ctypes
import gzip
import io

import pytest

from krux import arbo

XSL_NS = "http://www.w3.org/1999/XSL/Transform"


def sheet(body, output=""):
    return arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s">%s%s</xsl:stylesheet>' % (XSL_NS, output, body))


COPY_ALL = '<xsl:template match="/"><xsl:copy-of select="."/></xsl:template>'
SOURCE = "<doc a=\"\u00e9\"><p>caf\u00e9 \u2603</p></doc>"


def run(output, source=SOURCE, body=COPY_ALL):
    return arbo.XSLT(sheet(body, output))(arbo.XML(source))


@pytest.mark.parametrize("output, expected_bytes, expected_text", [
    pytest.param("", b'<?xml version="1.0"?>\n<doc a="&#xE9;"><p>caf\xc3\xa9 \xe2\x98\x83</p></doc>\n',
                 '<?xml version="1.0"?>\n<doc a="&#xE9;"><p>caf\u00e9 \u2603</p></doc>\n', id="default"),
    pytest.param('<xsl:output encoding="ISO-8859-1"/>',
                 b'<?xml version="1.0" encoding="ISO-8859-1"?>\n<doc a="\xe9"><p>caf\xe9 &#9731;</p></doc>\n',
                 '<?xml version="1.0"?>\n<doc a="\u00e9"><p>caf\u00e9 \u2603</p></doc>\n', id="latin-1"),
    pytest.param('<xsl:output encoding="ISO-8859-1" standalone="yes"/>',
                 b'<?xml version="1.0" encoding="ISO-8859-1" standalone="yes"?>\n'
                 b'<doc a="\xe9"><p>caf\xe9 &#9731;</p></doc>\n',
                 '<?xml version="1.0" standalone="yes"?>\n<doc a="\u00e9"><p>caf\u00e9 \u2603</p></doc>\n',
                 id="standalone"),
    pytest.param('<xsl:output encoding="US-ASCII" omit-xml-declaration="yes"/>',
                 b'<doc a="&#233;"><p>caf&#233; &#9731;</p></doc>\n',
                 '<doc a="\u00e9"><p>caf\u00e9 \u2603</p></doc>\n', id="ascii"),
    pytest.param('<xsl:output method="text" encoding="ISO-8859-1"/>', b"caf\xe9 &#9731;",
                 "caf\u00e9 \u2603", id="text"),
])
def test_output_encodings(output, expected_bytes, expected_text):
    result = run(output)
    assert bytes(result) == expected_bytes
    assert str(result) == expected_text


def test_encoding_declared_only_in_an_import():
    parser = arbo.XMLParser()

    class Imports(arbo.Resolver):
        def resolve(self, url, public_id, context):
            return self.resolve_string(
                '<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:output encoding="ISO-8859-1"/>'
                '</xsl:stylesheet>' % XSL_NS, context)
    parser.resolvers.add(Imports())
    main = arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:import href="out.xsl"/>%s'
                    '</xsl:stylesheet>' % (XSL_NS, COPY_ALL), parser)
    result = arbo.XSLT(main)(arbo.XML("<doc>\u00e9</doc>"))
    assert bytes(result) == b'<?xml version="1.0" encoding="ISO-8859-1"?>\n<doc>\xe9</doc>\n'
    assert str(result) == '<?xml version="1.0"?>\n<doc>\u00e9</doc>\n'


def test_html_output():
    result = run('<xsl:output method="html"/>', body='<xsl:template match="/"><html><head><title>t</title></head>'
                 '<body><xsl:copy-of select="//p"/></body></html></xsl:template>')
    assert str(result) == ('<html>\n<head>\n<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">\n'
                           '<title>t</title>\n</head>\n<body><p>caf\u00e9 \u2603</p></body>\n</html>\n')


@pytest.mark.parametrize("output, source", [
    pytest.param('<xsl:output method="text"/>', "<doc/>", id="empty-text"),
    pytest.param("", "<doc/>", id="empty-document"),
])
def test_empty_results(output, source):
    result = run(output, source, body='<xsl:template match="/"/>')
    assert str(result) == ""
    assert bytes(result) == b""


def test_unknown_output_encoding():
    result = run('<xsl:output encoding="x-no-such-encoding"/>')
    with pytest.raises(LookupError) as info:
        bytes(result)
    assert str(info.value) == "unknown encoding: 'x-no-such-encoding'"
    assert str(result).startswith('<?xml version="1.0"?>\n<doc')


def test_name_the_encoding_lacks_is_an_error():
    result = run('<xsl:output encoding="US-ASCII"/>', "<caf\u00e9/>")
    with pytest.raises(arbo.SerialisationError):
        bytes(result)


# ---- the buffer protocol ---------------------------------------------------------------------------------------

def test_views_share_one_serialisation_while_alive():
    result = run("", "<doc/>")
    view = memoryview(result)
    assert view.readonly and view.format == "B" and view.itemsize == 1
    original = bytes(view)
    result.getroot().append(arbo.Element("added"))
    assert bytes(result) == original  # served from the shared bytes
    view.release()
    assert b"<added/>" in bytes(result)


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]


def test_writable_view_is_a_private_copy():
    result = run("", "<doc/>")
    expected = bytes(result)
    view = PyBuffer()
    get_buffer = ctypes.pythonapi.PyObject_GetBuffer
    get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
    assert get_buffer(result, ctypes.byref(view), 1) == 0  # PyBUF_WRITABLE
    try:
        assert view.readonly == 0 and view.len == len(expected)
        ctypes.memmove(view.buf, b"X", 1)
        assert ctypes.string_at(view.buf, 1) == b"X"
        assert bytes(result) == expected
    finally:
        ctypes.pythonapi.PyBuffer_Release(ctypes.byref(view))


# ---- write_output ---------------------------------------------------------------------------------------------

def test_write_output_targets(tmp_path):
    result = run('<xsl:output encoding="ISO-8859-1"/>', "<doc>\u00e9</doc>")
    expected = b'<?xml version="1.0" encoding="ISO-8859-1"?>\n<doc>\xe9</doc>\n'
    result.write_output(str(tmp_path / "plain.xml"))
    assert (tmp_path / "plain.xml").read_bytes() == expected
    result.write_output(tmp_path / "packed.xml.gz", compression=9)
    assert gzip.decompress((tmp_path / "packed.xml.gz").read_bytes()) == expected
    stream = io.BytesIO()
    assert result.write_output(stream) is None
    assert stream.getvalue() == expected
    stream = io.BytesIO()
    result.write_output(stream, compression=5)
    assert gzip.decompress(stream.getvalue()) == expected


def test_write_output_reraises_the_writers_exception():
    class Broken:
        def write(self, data):
            raise IOError("disk on fire")
    with pytest.raises(IOError) as info:
        run("", "<doc/>").write_output(Broken())
    assert str(info.value) == "disk on fire"


@pytest.mark.parametrize("target, compression, error", [
    pytest.param(42, 0, TypeError, id="not-a-file"),
    pytest.param(io.BytesIO(), "x", TypeError, id="compression-type"),
])
def test_write_output_argument_errors(target, compression, error):
    with pytest.raises(error):
        run("", "<doc/>").write_output(target, compression=compression)


def test_result_tree_made_from_python():
    tree = arbo._XSLTResultTree()
    assert str(tree) == ""
    assert bytes(tree) == b""
    with pytest.raises(arbo.XSLTSaveError) as info:
        tree.write_output(io.BytesIO())
    assert str(info.value) == "No document to serialise"
    assert isinstance(info.value, arbo.SerialisationError)
    tree._setroot(arbo.XML("<a/>"))
    with pytest.raises(TypeError):
        str(tree)
    with pytest.raises(TypeError):
        bytes(tree)


def test_result_tree_keeps_its_stylesheet():
    transform = arbo.XSLT(sheet(COPY_ALL, '<xsl:output encoding="ISO-8859-1"/>'))
    result = transform(arbo.XML("<doc>\u00e9</doc>"))
    del transform
    transform = None  # noqa: F841
    import gc
    gc.collect()
    assert bytes(result).endswith(b"<doc>\xe9</doc>\n")


def test_reinitialised_stylesheet_leaves_results_intact():
    transform = arbo.XSLT(sheet(COPY_ALL, '<xsl:output encoding="ISO-8859-1"/>'))
    result = transform(arbo.XML("<doc>\u00e9</doc>"))
    transform.__init__(sheet(COPY_ALL))
    assert bytes(result).endswith(b"<doc>\xe9</doc>\n")


def test_copies_of_result_trees_are_plain_trees():
    import copy
    result = run("", "<doc/>")
    for made in (copy.copy(result), copy.deepcopy(result)):
        assert type(made) is arbo._ElementTree
