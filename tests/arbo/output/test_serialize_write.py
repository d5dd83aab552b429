import gzip
import io
import pathlib
import warnings

import pytest

import krux.arbo as arbo

SOURCE = "<?xml version='1.0'?>\n<!--c--><root><a>caf\u00e9</a>tail</root><?pi?>"


@pytest.fixture
def tree():
    return arbo.ElementTree(arbo.fromstring(SOURCE.encode()))


def written(tree, **kwargs):
    out = io.BytesIO()
    assert tree.write(out, **kwargs) is None
    return out.getvalue()


# ---- declarations and encodings ------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, b"<!--c--><root><a>caf&#233;</a>tail</root><?pi?>", id="default-ascii"),
    pytest.param({"encoding": "utf-8"}, "<!--c--><root><a>caf\u00e9</a>tail</root><?pi?>".encode(), id="utf-8"),
    pytest.param({"encoding": "iso-8859-1"},
                 b"<?xml version='1.0' encoding='ISO-8859-1'?>\n<!--c--><root><a>caf\xe9</a>tail</root><?pi?>",
                 id="latin1-upper-case-declaration"),
    pytest.param({"xml_declaration": True},
                 b"<?xml version='1.0' encoding='ASCII'?>\n<!--c--><root><a>caf&#233;</a>tail</root><?pi?>",
                 id="declaration-ascii"),
    pytest.param({"standalone": False, "xml_declaration": False},
                 b"<?xml version='1.0' encoding='ASCII' standalone='no'?>\n"
                 b"<!--c--><root><a>caf&#233;</a>tail</root><?pi?>", id="standalone-forces-declaration"),
    pytest.param({"method": "HTML"}, b"<!--c--><root><a>caf&#233;</a>tail</root><?pi>", id="html"),
    pytest.param({"method": "html", "xml_declaration": True, "encoding": "iso-8859-1"},
                 b"<!--c--><root><a>caf\xe9</a>tail</root><?pi>", id="html-no-declaration"),
    pytest.param({"method": "Text", "encoding": "utf-8"}, "caf\u00e9tail".encode(), id="text"),
    pytest.param({"pretty_print": True},
                 b"<!--c-->\n<root><a>caf&#233;</a>tail</root>\n<?pi?>\n", id="pretty-mixed-content"),
    pytest.param({"doctype": "<!DOCTYPE root>"},
                 b"<!DOCTYPE root>\n<!--c--><root><a>caf&#233;</a>tail</root><?pi?>", id="doctype"),
    pytest.param({"strip_text": True}, b"<!--c--><root><a>caf&#233;</a>tail</root><?pi?>", id="strip-text-ignored"),
])
def test_write_forms(tree, kwargs, expected):
    assert written(tree, **kwargs) == expected


def test_text_method_default_encoding_fails_for_non_ascii(tree):
    with pytest.raises(UnicodeEncodeError):
        tree.write(io.BytesIO(), method="text")


def test_subelement_tree_gets_declaration_but_not_neighbours():
    root = arbo.fromstring(SOURCE.encode())
    sub = arbo.ElementTree(root[0])
    assert written(sub, encoding="iso-8859-1", doctype="<!DOCTYPE a>") == (
        b"<?xml version='1.0' encoding='ISO-8859-1'?>\n<!DOCTYPE a>\n<a>caf\xe9</a>tail")
    assert written(sub, with_tail=False) == b"<a>caf&#233;</a>"


# ---- option conflicts -------------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    pytest.param({"method": "c14n", "encoding": "UTF-8"}, "Cannot specify encoding with C14N", id="c14n-encoding"),
    pytest.param({"method": "c14n2", "encoding": "UTF-8"}, "Cannot specify encoding with C14N",
                 id="c14n2-encoding"),
    pytest.param({"method": "c14n", "xml_declaration": True}, "Cannot enable XML declaration in C14N",
                 id="c14n-declaration"),
    pytest.param({"with_comments": False}, "Can only discard comments in C14N serialisation", id="comments"),
    pytest.param({"with_comments": False, "method": "nonsense"}, "Can only discard comments in C14N serialisation",
                 id="comments-before-method"),
    pytest.param({"method": "C14N"}, "unknown output method 'c14n'", id="upper-case-c14n"),
])
def test_write_option_conflicts(tree, kwargs, message):
    with pytest.raises(ValueError) as info:
        tree.write(io.BytesIO(), **kwargs)
    assert str(info.value) == message


def test_c14n_accepts_declaration_false(tree):
    assert written(tree, method="c14n", xml_declaration=False) == (
        "<!--c-->\n<root><a>caf\u00e9</a>tail</root>\n<?pi?>".encode())


@pytest.mark.parametrize("compression, error", [
    pytest.param("5", TypeError, id="text"),
    pytest.param(1.5, TypeError, id="float"),
    pytest.param(2 ** 40, OverflowError, id="huge"),
])
def test_bad_compression(tree, compression, error):
    with pytest.raises(error):
        tree.write(io.BytesIO(), compression=compression)


def test_huge_compression_message(tree):
    with pytest.raises(OverflowError) as info:
        tree.write(io.BytesIO(), compression=2 ** 40)
    assert str(info.value) == "value too large to convert to int"


def test_docstring_is_deprecated(tree):
    with pytest.warns(DeprecationWarning) as record:
        data = written(tree, docstring="<!DOCTYPE root>")
    assert str(record[0].message) == "The 'docstring' option is deprecated. Use 'doctype' instead."
    assert data.startswith(b"<!DOCTYPE root>\n")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert written(tree, doctype="<!DOCTYPE x>", docstring="<!DOCTYPE y>").startswith(b"<!DOCTYPE x>\n")


def test_rootless_tree_is_refused():
    with pytest.raises(AssertionError) as info:
        arbo.ElementTree().write(io.BytesIO())
    assert str(info.value) == "ElementTree not initialized, missing root"


def test_write_arguments():
    tree = arbo.ElementTree(arbo.fromstring("<a/>"))
    out = io.BytesIO()
    tree.write(file=out)
    assert out.getvalue() == b"<a/>"
    with pytest.raises(TypeError):
        tree.write(out, "utf-8")
    with pytest.raises(TypeError):
        tree.write()
    with pytest.raises(TypeError):
        tree.write(out, bogus=1)


# ---- targets ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["xml", "html", "text"])
def test_file_name_and_path(tmp_path, tree, method):
    name = tmp_path / "out.xml"
    tree.write(str(name), method=method, encoding="utf-8")
    first = name.read_bytes()
    tree.write(name, method=method, encoding="utf-8")
    assert name.read_bytes() == first
    tree.write(str(name).encode(), method=method, encoding="utf-8")
    assert name.read_bytes() == first
    assert first == written(tree, method=method, encoding="utf-8")


def test_percent_in_file_name(tmp_path, tree):
    name = tmp_path / "a%20b.xml"
    tree.write(str(name))
    assert name.read_bytes() == written(tree)
    assert not (tmp_path / "a b.xml").exists()


def test_missing_directory(tmp_path, tree):
    with pytest.raises(OSError):
        tree.write(str(tmp_path / "missing" / "out.xml"))


@pytest.mark.parametrize("target, message", [
    pytest.param(42, "File or filename expected, got 'int'", id="int"),
    pytest.param(None, "File or filename expected, got 'NoneType'", id="none"),
])
def test_bad_target(tree, target, message):
    with pytest.raises(TypeError) as info:
        tree.write(target)
    assert str(info.value) == message


class Exploding:
    def __init__(self, after=0):
        self.calls = 0
        self.after = after

    def write(self, data):
        self.calls += 1
        if self.calls > self.after:
            raise ZeroDivisionError("boom")


@pytest.mark.parametrize("method", ["xml", "html", "text", "c14n"])
def test_raising_write_propagates(tree, method):
    target = Exploding()
    with pytest.raises(ZeroDivisionError):
        tree.write(target, method=method, **({} if method == "c14n" else {"encoding": "utf-8"}))
    assert arbo.tostring(tree.getroot()) == b"<root><a>caf&#233;</a>tail</root>"


def test_raising_write_of_a_subtree_leaves_the_tree_intact():
    root = arbo.fromstring("<r xmlns:p='urn:p'><p:m><x/><y/></p:m></r>")
    with pytest.raises(ZeroDivisionError):
        arbo.ElementTree(root[0]).write(Exploding(), method="c14n")
    assert root[0][0].getparent() is root[0]
    assert arbo.tostring(root) == b'<r xmlns:p="urn:p"><p:m><x/><y/></p:m></r>'


def test_text_file_object_refuses_bytes(tree):
    with pytest.raises(TypeError):
        tree.write(io.StringIO())


def test_large_write_to_file_like_arrives_complete():
    root = arbo.Element("r")
    for i in range(5000):
        arbo.SubElement(root, "item").text = str(i)
    out = io.BytesIO()
    arbo.ElementTree(root).write(out)
    assert out.getvalue() == arbo.tostring(root)


def test_file_like_is_not_closed(tree):
    out = io.BytesIO()
    tree.write(out, compression=3)
    assert not out.closed
    tree.write(out)
    assert not out.closed


# ---- compression ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["xml", "html", "text"])
def test_gzip_to_file_like(tree, method):
    plain = written(tree, method=method, encoding="utf-8")
    packed = written(tree, method=method, encoding="utf-8", compression=9)
    assert packed[:2] == b"\x1f\x8b"
    assert gzip.decompress(packed) == plain


@pytest.mark.parametrize("method", ["xml", "text"])
def test_gzip_to_file_name(tmp_path, tree, method):
    name = tmp_path / "out.xml.gz"
    tree.write(str(name), method=method, encoding="utf-8", compression=5)
    assert gzip.decompress(name.read_bytes()) == written(tree, method=method, encoding="utf-8")


@pytest.mark.parametrize("compression", [None, 0, -3])
def test_no_compression(tree, compression):
    assert written(tree, compression=compression) == written(tree)


def test_text_gzip_is_one_write_call(tree):
    class Recorder:
        def __init__(self):
            self.chunks = []

        def write(self, data):
            self.chunks.append(bytes(data))

    target = Recorder()
    tree.write(target, method="text", encoding="utf-8", compression=9)
    assert len(target.chunks) == 1
    assert gzip.decompress(target.chunks[0]) == "caf\u00e9tail".encode()


# ---- targets whose write() changes the tree ---------------------------------------------------------------

def big_tree():
    root = arbo.Element("r")
    for i in range(2000):
        item = arbo.SubElement(root, "item", n=str(i))
        item.text = "x" * 40
        arbo.SubElement(item, "sub").text = "y" * 20
    return root


class Clearing:
    """Empties (or frees) parts of the tree from inside write()."""

    def __init__(self, action):
        self.action = action
        self.chunks = []

    def write(self, data):
        if not self.chunks:
            self.action()
        self.chunks.append(bytes(data))


@pytest.mark.parametrize("method", ["xml", "html", "c14n"])
@pytest.mark.parametrize("part", ["root", "sub-element"])
def test_target_write_may_change_the_tree(method, part):
    top = arbo.Element("top")
    root = big_tree()
    top.append(root)
    start = top if part == "root" else root
    kwargs = {} if method == "c14n" else {"encoding": "utf-8"}
    expected = io.BytesIO()
    arbo.ElementTree(start).write(expected, method=method, **kwargs)
    target = Clearing(lambda: (root.clear(), top.clear()))
    arbo.ElementTree(start).write(target, method=method, **kwargs)
    assert b"".join(target.chunks) == expected.getvalue()
    assert len(root) == 0 and len(top) == 0


def test_write_c14n_target_may_change_the_tree():
    root = big_tree()
    sub = root[5]
    expected = arbo.tostring(sub, method="c14n")
    target = Clearing(lambda: (sub.clear(), root.clear()))
    arbo.ElementTree(sub).write_c14n(target)
    assert b"".join(target.chunks) == expected
    assert sub.getparent() is None and len(sub) == 0


class RefusingBody:
    """Takes the gzip header, written in small pieces, and refuses the compressed body."""

    def __init__(self):
        self.header = b""

    def write(self, data):
        if len(data) > 8:
            raise ZeroDivisionError("body refused")
        self.header += bytes(data)


@pytest.mark.parametrize("how", ["write", "write_c14n"])
def test_gzip_around_a_raising_target(tree, how):
    target = RefusingBody()
    with pytest.raises(ZeroDivisionError) as info:
        if how == "write":
            tree.write(target, compression=5)
        else:
            tree.write_c14n(target, compression=5)
    assert str(info.value) == "body refused"
    assert target.header[:2] == b"\x1f\x8b"


# ---- file names -------------------------------------------------------------------------------------------

def write_named(tree, name, how):
    if how == "write_c14n":
        tree.write_c14n(name)
    else:
        tree.write(name, method=how)


@pytest.mark.parametrize("how, url", [
    pytest.param(how, url, id=how + ("-file-url" if url else "-path"))
    for how in ["xml", "html", "text", "c14n", "write_c14n"]
    for url in [False, True]
    if not (url and how == "text")  # plain text opens the name with open(), which takes no URLs
])
def test_percent_names_create_the_literal_file(tmp_path, how, url):
    tree = arbo.ElementTree(arbo.fromstring("<a>t</a>"))
    path = tmp_path / "a%20b.xml"
    write_named(tree, ("file://" if url else "") + str(path), how)
    assert [p.name for p in tmp_path.iterdir()] == ["a%20b.xml"]
    out = io.BytesIO()
    write_named(tree, out, how)
    assert path.read_bytes() == out.getvalue()


def test_unknown_encoding_is_reported_before_a_bad_target(tree):
    with pytest.raises(LookupError) as info:
        tree.write(42, encoding="no-such-codec")
    assert str(info.value) == "unknown encoding: 'NO-SUCH-CODEC'"
    with pytest.raises(LookupError) as info:
        tree.write(io.BytesIO(), encoding="no-such-codec")
    assert str(info.value) == "unknown encoding: 'NO-SUCH-CODEC'"


@pytest.mark.parametrize("kwargs", [
    pytest.param({"method": "c14n", "strip_text": True}, id="strip-text"),
    pytest.param({"method": "c14n", "pretty_print": True, "doctype": "<!DOCTYPE x>", "standalone": True,
                  "with_tail": False, "docstring": "<!DOCTYPE y>"}, id="xml-only-options"),
])
def test_c14n_write_ignores_other_options(tree, kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert written(tree, **kwargs) == written(tree, method="c14n")


@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, "<!--c-->\n<root><a>caf\u00e9</a>tail</root>\n<?pi?>".encode(), id="plain"),
    pytest.param({"with_comments": False, "strip_text": True}, "<root><a>caf\u00e9</a>tail</root>\n<?pi?>".encode(),
                 id="options"),
])
def test_c14n2_writes_canonical_xml_2(tree, kwargs, expected):
    assert written(tree, method="c14n2", **kwargs) == expected


NON_ASCII = ('<!--c\u00e9--><caf\u00e9 a\u00e9="v\u00e9\u65e5"><?p\u00e9 d\u00e9?>t\U0001f642'
             '<x:y\u00e9 xmlns:x="urn:e">\u65e5\u672c</x:y\u00e9></caf\u00e9><!--z\u00e9-->')


def test_output_through_a_file_object_matches_the_file_name(tmp_path):
    # names outside ASCII: the ASCII encodings refuse them on both paths alike
    root = arbo.fromstring(NON_ASCII)
    for i in range(3000):
        arbo.SubElement(root, "item").text = "caf\u00e9 %d" % i
    tree = arbo.ElementTree(root)
    for encoding in ["ascii", "US-ASCII", "utf-8", "iso-8859-1", "utf-16", "cp1252"]:
        name = tmp_path / ("out-" + encoding)
        try:
            expected = written(tree, encoding=encoding)
        except arbo.SerialisationError as error:
            with pytest.raises(arbo.SerialisationError) as info:
                tree.write(str(name), encoding=encoding)
            assert str(info.value) == str(error)
            assert not name.exists()
            continue
        tree.write(str(name), encoding=encoding)
        assert expected == name.read_bytes()


def test_text_method_into_an_object_without_write(tree):
    # plain text calls write() directly: the interpreter's own AttributeError
    with pytest.raises(AttributeError):
        tree.write(42, method="text", encoding="utf-8")


# ---- output handed over piece by piece -----------------------------------------------------------

class Recording(io.BytesIO):
    """A file object that keeps the length of each write."""

    def __init__(self):
        super().__init__()
        self.lengths = []

    def write(self, data):
        self.lengths.append(len(data))
        return super().write(data)


def pieced_tree(cdata):
    # characters of one to four UTF-8 bytes, at every offset around the pieces' edges, several pieces long
    root = arbo.Element("r")
    for i in range(2500):
        item = arbo.SubElement(root, "item", n=str(i))
        item.text = "x" * (i % 7) + "caf\u00e9 \u20ac\U0001F600" + "y" * (i % 5)
        item.tail = "\u00ff" * (i % 3)
    if cdata:
        arbo.SubElement(root, "c").text = arbo.CDATA("plain \u20ac ]]")
    return arbo.ElementTree(root)


@pytest.mark.parametrize("encoding", [None, "ascii", "utf-8", "iso-8859-1", "utf-16", "utf-16-le", "utf-16-be",
                                      "cp1252"])
@pytest.mark.parametrize("method", ["xml", "html"])
@pytest.mark.parametrize("cdata", [False, True], ids=["text", "cdata"])
def test_written_output_is_the_whole_output_in_pieces(tmp_path, encoding, method, cdata):
    tree = pieced_tree(cdata)
    kwargs = {"method": method} if encoding is None else {"method": method, "encoding": encoding}
    expected = arbo.tostring(tree, **kwargs)
    out = Recording()
    tree.write(out, **kwargs)
    assert out.getvalue() == expected
    # every write but the last is a whole piece
    assert out.lengths[:-1] == [1 << 16] * (len(out.lengths) - 1) and 0 < out.lengths[-1] <= 1 << 16
    name = tmp_path / "out.xml"
    tree.write(str(name), **kwargs)
    assert name.read_bytes() == expected


@pytest.mark.parametrize("encoding", [None, "ascii", "iso-8859-1"])
def test_a_name_the_encoding_lacks_far_into_the_output_writes_nothing(tmp_path, encoding):
    tree = pieced_tree(False)
    arbo.SubElement(tree.getroot(), "caf\u0107")
    kwargs = {} if encoding is None else {"encoding": encoding}
    with pytest.raises(arbo.SerialisationError) as expected:
        arbo.tostring(tree, **kwargs)
    out = Recording()
    with pytest.raises(arbo.SerialisationError) as info:
        tree.write(out, **kwargs)
    assert str(info.value) == str(expected.value) and out.lengths == []
    name = tmp_path / "out.xml"
    with pytest.raises(arbo.SerialisationError) as info:
        tree.write(str(name), **kwargs)
    assert str(info.value) == str(expected.value) and not name.exists()


# ---- output through a codec, and CDATA sections split, piece by piece ------------------------------------

def split_tree(cdata):
    # text in many scripts, runs without markup longer than a piece, and (cdata) sections holding characters no
    # legacy encoding has, far into the output and across the pieces' edges
    root = arbo.Element("r")
    for i in range(1500):
        item = arbo.SubElement(root, "item", n=str(i), a="\u00e9\u3042+"[: i % 4])
        item.text = "x" * (i % 7) + "caf\u00e9 \u20ac\u3042\u0416\U0001F600 +-~\\" + "y" * (i % 5)
        item.tail = "\u00ff" * (i % 3)
        if cdata and i % 50 == 0:
            arbo.SubElement(root, "c").text = arbo.CDATA("z" * (i * 20) + " \U0001F600\u20ac ]] > " + "\u3042" * i)
    arbo.SubElement(root, "long").text = "\u3042" * 40000
    if cdata:
        arbo.SubElement(root, "c").text = arbo.CDATA("\U0001F600" * 40000)
    return arbo.ElementTree(root)


CODEC_ENCODINGS = [None, "iso-8859-1", "cp1252", "shift_jis", "euc_jp", "iso2022_jp", "hz", "cp037", "utf-32",
                   "utf-7", "utf-8-sig", "gb18030"]


@pytest.mark.parametrize("encoding", CODEC_ENCODINGS, ids=lambda e: e or "default")
@pytest.mark.parametrize("method", ["xml", "html"])
@pytest.mark.parametrize("target", ["object", "path"])
@pytest.mark.parametrize("cdata", [False, True], ids=["text", "cdata"])
def test_codec_and_split_output_is_the_whole_output(tmp_path, encoding, method, target, cdata):
    tree = split_tree(cdata)
    kwargs = {"method": method} if encoding is None else {"method": method, "encoding": encoding}
    expected = arbo.tostring(tree, **kwargs)
    if target == "path":
        name = tmp_path / "out.xml"
        tree.write(str(name), **kwargs)
        assert name.read_bytes() == expected
        return
    out = Recording()
    tree.write(out, **kwargs)
    assert out.getvalue() == expected
    assert out.lengths[:-1] == [1 << 16] * (len(out.lengths) - 1) and 0 < out.lengths[-1] <= 1 << 16


@pytest.mark.parametrize("encoding", ["cp1252", "shift_jis", "iso2022_jp", "cp037"])
@pytest.mark.parametrize("target", ["object", "path"])
def test_a_name_a_codec_lacks_far_into_the_output_writes_nothing(tmp_path, encoding, target):
    tree = split_tree(True)
    arbo.SubElement(tree.getroot(), "caf\u0107")
    with pytest.raises(arbo.SerialisationError) as expected:
        arbo.tostring(tree, encoding=encoding)
    out = Recording()
    name = tmp_path / "out.xml"
    with pytest.raises(arbo.SerialisationError) as info:
        tree.write(out if target == "object" else str(name), encoding=encoding)
    assert str(info.value) == str(expected.value)
    assert out.lengths == [] and not name.exists()


@pytest.mark.parametrize("encoding", ["cp1252", "shift_jis"])
def test_text_a_codec_lacks_in_plain_text_output(tmp_path, encoding):
    tree = arbo.ElementTree(arbo.fromstring("<r>caf\u0107 \U0001F600</r>"))
    with pytest.raises(UnicodeEncodeError) as expected:
        arbo.tostring(tree, method="text", encoding=encoding)
    out = Recording()
    with pytest.raises(UnicodeEncodeError) as info:
        tree.write(out, method="text", encoding=encoding)
    assert str(info.value) == str(expected.value) and out.lengths == []


class RaisingAfter(Recording):
    """Keeps the first pieces, then refuses one."""

    def __init__(self, pieces):
        super().__init__()
        self.pieces = pieces

    def write(self, data):
        if len(self.lengths) == self.pieces:
            raise ZeroDivisionError("refused piece")
        return super().write(data)


class WrongResult:
    """A write() that keeps what it is given and answers with something other than a count."""

    def __init__(self):
        self.data = b""

    def write(self, data):
        self.data += bytes(data)
        return "not a count"


@pytest.mark.parametrize("encoding", [None, "cp1252", "utf-32"], ids=lambda e: e or "default")
@pytest.mark.parametrize("cdata", [False, True], ids=["text", "cdata"])
def test_file_objects_that_fail_or_answer_oddly(encoding, cdata):
    tree = split_tree(cdata)
    kwargs = {} if encoding is None else {"encoding": encoding}
    expected = arbo.tostring(tree, **kwargs)
    # a write() that raises part way: its exception, after the pieces it took
    out = RaisingAfter(3)
    with pytest.raises(ZeroDivisionError) as info:
        tree.write(out, **kwargs)
    assert str(info.value) == "refused piece"
    assert out.lengths == [1 << 16] * 3 and out.getvalue() == expected[:3 << 16]
    # what write() answers is not looked at
    odd = WrongResult()
    assert tree.write(odd, **kwargs) is None
    assert odd.data == expected
    # a text stream refuses the bytes
    with pytest.raises(TypeError) as refused:
        io.StringIO().write(b"")
    with pytest.raises(TypeError) as info:
        tree.write(io.StringIO(), **kwargs)
    assert str(info.value) == str(refused.value)


@pytest.mark.parametrize("encoding", [None, "cp1252", "utf-7"], ids=lambda e: e or "default")
@pytest.mark.parametrize("target", ["object", "path"])
def test_codec_and_split_output_compressed(tmp_path, encoding, target):
    tree = split_tree(True)
    kwargs = {} if encoding is None else {"encoding": encoding}
    expected = arbo.tostring(tree, **kwargs)
    if target == "object":
        out = io.BytesIO()
        tree.write(out, compression=5, **kwargs)
        data = out.getvalue()
    else:
        name = tmp_path / "out.xml.gz"
        tree.write(str(name), compression=5, **kwargs)
        data = name.read_bytes()
    assert gzip.decompress(data) == expected
