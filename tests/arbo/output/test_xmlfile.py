"""xmlfile / htmlfile: the incremental writer, its element and method contexts, and its misuse."""
import gzip
import io
import pathlib

import pytest

import krux.arbo as arbo


class Sink:
    """A file-like object that records every write() and close()."""

    def __init__(self, fail_on=None):
        self.chunks = []
        self.closed = 0
        self.fail_on = fail_on

    def write(self, data):
        if self.fail_on is not None and len(self.chunks) >= self.fail_on:
            raise OSError("disk full")
        self.chunks.append(bytes(data))

    def close(self):
        self.closed += 1

    def value(self):
        return b"".join(self.chunks)


def produce(body, factory=arbo.xmlfile, **kwargs):
    """Runs body(writer) inside a with statement over a BytesIO; the bytes written."""
    out = io.BytesIO()
    with factory(out, **kwargs) as xf:
        body(xf)
    return out.getvalue()


def element(xf, tag, *content, nsmap=None):
    with xf.element(tag, nsmap=nsmap):
        xf.write(*content)


# ---- what the writer produces ------------------------------------------------------------------------

def _declaration_default(xf):
    xf.write_declaration()
    element(xf, "r")


def _declaration_full(xf):
    xf.write_declaration(version="1.1", standalone=True, doctype="<!DOCTYPE r>")
    element(xf, "r")


def _declaration_standalone_no(xf):
    xf.write_declaration(standalone=False)
    element(xf, "r")


def _namespaces(xf):
    with xf.element("{v}x", nsmap={None: "u", "p": "v"}):
        with xf.element("{u}y"):
            pass


def _generated_prefixes(xf):
    with xf.element("{u}a", {"{w}b": "1"}):
        with xf.element("{u}c"):
            pass


def _generated_prefix_skips_bound(xf):
    with xf.element("{u}a", nsmap={"ns0": "other"}):
        pass


def _attribute_escaping(xf):
    with xf.element("r", a="\t\n\r\"&<>'"):
        pass


def _keyword_wins(xf):
    with xf.element("r", {"x": "1", "y": "3"}, x="2"):
        pass


def _text_escaping(xf):
    element(xf, "r", "a<b&c>d\r")


def _blank_before_root(xf):
    xf.write("\n  ")
    element(xf, "r")


def _cdata_sections(xf):
    element(xf, "r", arbo.CDATA("a]]>b"), arbo.CDATA(""), arbo.CDATA("x]"), arbo.CDATA("]]]>"))


def _subtree_with_tail(xf):
    with xf.element("r"):
        xf.write(arbo.fromstring("<a><b/></a>").find("b"))
        sub = arbo.fromstring("<a><b>t</b>tail</a>")[0]
        xf.write(sub)
        xf.write(sub, with_tail=False)


def _tree_as_root(xf):
    xf.write(arbo.fromstring("<a>1<b/></a>"))


def _pretty_subtree(xf):
    with xf.element("r"):
        xf.write(arbo.fromstring("<a><b/></a>"), pretty_print=True)


def _none_and_empty_values(xf):
    with xf.element("r"):
        xf.write(None, "", b"x")


def _html_script_raw(xf):
    with xf.element("html"):
        element(xf, "script", "a < b && c")
        element(xf, "SCRIPT", "a < b")
        element(xf, "{http://www.w3.org/1999/xhtml}style", "p > q", nsmap={None: "http://www.w3.org/1999/xhtml"})
        with xf.element("br"):
            pass


def _xml_script_escaped(xf):
    element(xf, "script", "a < b")


def _html_element_in_xml_writer(xf):
    with xf.element("r"):
        with xf.element("script", method="html"):
            xf.write("a < b")
        xf.write("a < b")


def _method_context_write(xf):
    with xf.element("r"):
        with xf.method("html"):
            with xf.element("script"):
                xf.write("1 < 2")
        with xf.element("script"):
            xf.write("1 < 2")


def _write_method_keyword(xf):
    with xf.element("r"):
        xf.write(arbo.fromstring("<p><br/></p>"), method="html")
        xf.write(arbo.fromstring("<p><br/></p>"), method="text")


def _comment_at_top_level(xf):
    xf.write(arbo.Comment("c"))
    element(xf, "r")


@pytest.mark.parametrize("body, kwargs, expected", [
    pytest.param(_declaration_default, {}, b"<?xml version='1.0' encoding='ASCII'?>\n<r></r>", id="declaration"),
    pytest.param(_declaration_full, {"encoding": "utf-8"},
                 b"<?xml version='1.1' encoding='UTF-8' standalone='yes'?>\n<!DOCTYPE r>\n<r></r>",
                 id="declaration-all-fields"),
    pytest.param(_declaration_standalone_no, {}, b"<?xml version='1.0' encoding='ASCII' standalone='no'?>\n<r></r>",
                 id="standalone-no"),
    pytest.param(_namespaces, {}, b'<p:x xmlns="u" xmlns:p="v"><y></y></p:x>', id="default-then-prefix"),
    pytest.param(_generated_prefixes, {}, b'<ns0:a xmlns:ns0="u" xmlns:ns1="w" ns1:b="1"><ns0:c></ns0:c></ns0:a>',
                 id="generated-prefixes"),
    pytest.param(_generated_prefix_skips_bound, {}, b'<ns1:a xmlns:ns0="other" xmlns:ns1="u"></ns1:a>',
                 id="generated-prefix-skips-bound"),
    pytest.param(_attribute_escaping, {}, b'<r a="&#9;&#10;&#13;&quot;&amp;&lt;&gt;\'"></r>', id="attribute-escaping"),
    pytest.param(_keyword_wins, {}, b'<r y="3" x="2"></r>', id="keyword-attribute-wins"),
    pytest.param(_text_escaping, {}, b"<r>a&lt;b&amp;c&gt;d&#13;</r>", id="text-escaping"),
    pytest.param(_blank_before_root, {}, b"\n  <r></r>", id="blank-before-root"),
    pytest.param(_cdata_sections, {},
                 b"<r><![CDATA[a]]]]><![CDATA[>b]]><![CDATA[]]><![CDATA[x]]]><![CDATA[]]]]]><![CDATA[>]]></r>",
                 id="cdata-sections"),
    pytest.param(_subtree_with_tail, {}, b"<r><b></b><b>t</b>tail<b>t</b></r>".replace(b"<b></b>", b"<b/>"),
                 id="subtree-tail"),
    pytest.param(_tree_as_root, {}, b"<a>1<b/></a>", id="tree-as-root"),
    pytest.param(_pretty_subtree, {}, b"<r><a>\n  <b/>\n</a>\n</r>", id="pretty-subtree"),
    pytest.param(_none_and_empty_values, {}, b"<r>x</r>", id="none-and-empty"),
    pytest.param(_html_script_raw, {"factory": arbo.htmlfile},
                 b'<html><script>a < b && c</script><SCRIPT>a &lt; b</SCRIPT>'
                 b'<style xmlns="http://www.w3.org/1999/xhtml">p > q</style><br></br></html>',
                 id="html-raw-script-style"),
    pytest.param(_xml_script_escaped, {}, b"<script>a &lt; b</script>", id="xml-script-escaped"),
    pytest.param(_html_element_in_xml_writer, {}, b"<r><script>a < b</script>a &lt; b</r>",
                 id="element-method-restored"),
    pytest.param(_method_context_write, {}, b"<r><script>1 < 2</script><script>1 &lt; 2</script></r>",
                 id="method-context"),
    pytest.param(_write_method_keyword, {}, b"<r><p><br></p><p><br/></p></r>", id="write-method-keyword"),
    pytest.param(_comment_at_top_level, {}, b"<!--c--><r></r>", id="comment-keeps-state"),
])
def test_output(body, kwargs, expected):
    factory = kwargs.pop("factory", arbo.xmlfile)
    assert produce(body, factory, **kwargs) == expected


@pytest.mark.parametrize("encoding, expected", [
    pytest.param(None, b'<r a="&#233;">&#233;<s>&#8364;</s><![CDATA[a]]>&#233;<![CDATA[b]]></r>', id="ascii"),
    pytest.param("utf-8", '<r a="é">é<s>€</s><![CDATA[aéb]]></r>'.encode(), id="utf-8"),
    pytest.param("latin-1", b'<r a="\xe9">\xe9<s>&#8364;</s><![CDATA[a\xe9b]]></r>', id="latin-1"),
    pytest.param("cp1252", '<r a="é">é<s>€</s><![CDATA[aéb]]></r>'.encode("cp1252"), id="codec"),
    pytest.param("utf-16", '<r a="é">é<s>€</s><![CDATA[aéb]]></r>'.encode("utf-16"), id="utf-16-one-bom"),
    pytest.param("utf-32", '<r a="é">é<s>€</s><![CDATA[aéb]]></r>'.encode("utf-32"), id="utf-32-one-bom"),
    pytest.param("utf-8-sig", '<r a="é">é<s>€</s><![CDATA[aéb]]></r>'.encode("utf-8-sig"), id="utf-8-sig"),
])
def test_encodings_are_complete(encoding, expected):
    def body(xf):
        with xf.element("r", a="é"):
            xf.write("é", arbo.fromstring("<s>€</s>"), arbo.CDATA("aéb"))
    assert produce(body, encoding=encoding) == expected


@pytest.mark.parametrize("encoding", ["ascii", "latin-1"])
def test_unencodable_names_refuse_the_piece(encoding):
    out = io.BytesIO()
    with arbo.xmlfile(out, encoding=encoding) as xf:
        with xf.element("r"):
            with pytest.raises(arbo.SerialisationError):
                with xf.element("\u4e2d"):
                    pass
            with pytest.raises(arbo.SerialisationError):
                xf.write(arbo.fromstring("<x \u4e2d='1'/>"))
            xf.write("ok")
    assert out.getvalue().endswith(b"<r>ok</r>")


def test_declaration_names_the_registered_encoding():
    assert produce(_declaration_default, encoding="latin_1").startswith(
        b"<?xml version='1.0' encoding='ISO-8859-1'?>")


def test_unknown_encoding():
    with pytest.raises(LookupError) as info:
        with arbo.xmlfile(io.BytesIO(), encoding="no-such-codec"):
            pass
    assert str(info.value) == "unknown encoding: 'no-such-codec'"


# ---- outputs: file names, paths, compression, closing, buffering --------------------------------------

def test_file_name_and_path(tmp_path):
    name = tmp_path / "a%b.xml"
    with arbo.xmlfile(str(name)) as xf:
        element(xf, "r", "x")
    assert name.read_bytes() == b"<r>x</r>"
    with arbo.xmlfile(pathlib.Path(name), encoding="utf-8") as xf:
        element(xf, "s")
    assert name.read_bytes() == b"<s></s>"


def test_file_name_compressed(tmp_path):
    name = tmp_path / "c.xml.gz"
    with arbo.xmlfile(str(name), compression=9) as xf:
        element(xf, "r", "x" * 1000)
    assert gzip.decompress(name.read_bytes()) == b"<r>" + b"x" * 1000 + b"</r>"


@pytest.mark.parametrize("compression, level", [(None, 0), (0, 0), (False, 0), (True, 1), (6, 6)])
def test_compression_levels(compression, level):
    sink = Sink()
    with arbo.xmlfile(sink, compression=compression) as xf:
        element(xf, "r")
    data = sink.value()
    if level:
        assert gzip.decompress(data) == b"<r></r>"
    else:
        assert data == b"<r></r>"


@pytest.mark.parametrize("close", [False, True])
def test_close_flag_closes_filelike(close):
    sink = Sink()
    xf = arbo.xmlfile(sink, close=close)
    with xf as w:
        element(w, "r")
    assert sink.closed == (1 if close else 0)
    # a closing xmlfile forgets its output: entering again fails
    if close:
        with pytest.raises(AssertionError):
            xf.__enter__()
    else:
        with xf as w:
            element(w, "s")
        assert sink.value() == b"<r></r><s></s>"


def test_close_flag_on_exception():
    sink = Sink()
    with pytest.raises(KeyError):
        with arbo.xmlfile(sink, close=True) as xf:
            with xf.element("r"):
                raise KeyError("body")
    assert sink.closed == 1
    assert sink.value() == b"<r></r>"


def test_unbuffered_writes_each_operation():
    sink = Sink()
    with arbo.xmlfile(sink, buffered=False) as xf:
        with xf.element("r"):
            assert sink.value() == b"<r>"
            xf.write("a")
            assert sink.value() == b"<r>a"
    assert sink.chunks == [b"<r>", b"a", b"</r>"]


def test_buffered_flush_on_demand():
    sink = Sink()
    with arbo.xmlfile(sink) as xf:
        with xf.element("r"):
            xf.write("a")
            assert sink.value() == b""
            xf.flush()
            assert sink.value() == b"<r>a"


def test_large_output_streams():
    sink = Sink()
    with arbo.xmlfile(sink) as xf:
        with xf.element("r"):
            for i in range(5000):
                with xf.element("e", n=str(i)):
                    pass
            assert len(sink.chunks) > 1
    assert sink.value().count(b"<e ") == 5000


def test_exit_twice_and_never_entered():
    xf = arbo.xmlfile(io.BytesIO())
    assert xf.__exit__(None, None, None) is None
    w = xf.__enter__()
    element(w, "r")
    assert xf.__exit__(None, None, None) is None
    assert xf.__exit__(None, None, None) is None


# ---- state machine and misuse --------------------------------------------------------------------------

def _close_without_content(xf):
    pass


def _close_after_declaration(xf):
    xf.write_declaration()


def _second_declaration(xf):
    xf.write_declaration()
    xf.write_declaration()


def _doctype_after_declared_doctype(xf):
    xf.write_declaration(doctype="<!DOCTYPE a>")
    xf.write_doctype("<!DOCTYPE b>")


def _doctype_after_root(xf):
    element(xf, "r")
    xf.write_doctype("<!DOCTYPE b>")


def _text_before_root(xf):
    xf.write("x")


def _text_after_root(xf):
    element(xf, "r")
    xf.write(" ")


def _cdata_after_root(xf):
    element(xf, "r")
    xf.write(arbo.CDATA("x"))


def _element_after_root(xf):
    element(xf, "r")
    with xf.element("s"):
        pass


def _tree_after_root(xf):
    xf.write(arbo.Element("r"))
    xf.write(arbo.Element("s"))


def _pending_tags(xf):
    xf.element("r").__enter__()


def _wrong_exit(xf):
    with xf.element("r"):
        xf.element("s").__exit__(None, None, None)


def _exit_before_enter(xf):
    xf.element("r").__exit__(None, None, None)


def _html_declaration(xf):
    xf.write_declaration()


@pytest.mark.parametrize("body, factory, message", [
    pytest.param(_close_without_content, arbo.xmlfile, "no content written", id="no-content"),
    pytest.param(_close_after_declaration, arbo.xmlfile, "no content written", id="declaration-only"),
    pytest.param(_second_declaration, arbo.xmlfile, "XML declaration already written", id="declaration-twice"),
    pytest.param(_doctype_after_declared_doctype, arbo.xmlfile, "DOCTYPE already written or cannot write it here",
                 id="doctype-twice"),
    pytest.param(_doctype_after_root, arbo.xmlfile, "DOCTYPE already written or cannot write it here",
                 id="doctype-after-root"),
    pytest.param(_text_before_root, arbo.xmlfile, "not in an element", id="text-before-root"),
    pytest.param(_text_after_root, arbo.xmlfile, "not in an element", id="blank-after-root"),
    pytest.param(_cdata_after_root, arbo.xmlfile, "not in an element", id="cdata-after-root"),
    pytest.param(_element_after_root, arbo.xmlfile, "cannot append trailing element to complete XML document",
                 id="element-after-root"),
    pytest.param(_tree_after_root, arbo.xmlfile, "cannot append trailing element to complete XML document",
                 id="tree-after-root"),
    pytest.param(_pending_tags, arbo.xmlfile, "pending open tags on close", id="pending-tags"),
    pytest.param(_wrong_exit, arbo.xmlfile, "inconsistent exit action in context manager", id="wrong-exit"),
    pytest.param(_exit_before_enter, arbo.xmlfile, "not in an element", id="exit-before-enter"),
    pytest.param(_html_declaration, arbo.htmlfile, "only XML documents have declarations", id="html-declaration"),
])
def test_state_errors(body, factory, message):
    with pytest.raises(arbo.KruxSyntaxError) as info:
        produce(body, factory)
    assert str(info.value) == message


def test_refused_close_leaves_output_open_until_the_writer_goes():
    sink = Sink()
    xf = arbo.xmlfile(sink, close=True)
    w = xf.__enter__()
    w.write_declaration()
    with pytest.raises(arbo.KruxSyntaxError):
        xf.__exit__(None, None, None)
    assert sink.closed == 0 and xf.__exit__(None, None, None) is None
    del w, xf
    assert sink.closed == 1
    assert sink.value() == b"<?xml version='1.0' encoding='ASCII'?>\n"


def test_body_exception_closes_quietly():
    out = io.BytesIO()
    with pytest.raises(ZeroDivisionError):
        with arbo.xmlfile(out) as xf:
            with xf.element("r"):
                xf.write("a")
                with xf.element("s"):
                    1 / 0
    assert out.getvalue() == b"<r>a<s></s></r>"


def test_body_exception_before_any_element():
    out = io.BytesIO()
    with pytest.raises(ValueError):
        with arbo.xmlfile(out):
            raise ValueError
    assert out.getvalue() == b""


@pytest.mark.parametrize("call", [
    pytest.param(lambda w: w.write("x"), id="write"),
    pytest.param(lambda w: w.flush(), id="flush"),
    pytest.param(lambda w: w.write_declaration(), id="write_declaration"),
    pytest.param(lambda w: w.write_doctype("<!DOCTYPE r>"), id="write_doctype"),
    pytest.param(lambda w: w.element("r"), id="element"),
    pytest.param(lambda w: w.method("xml"), id="method"),
])
def test_use_after_close(call):
    with arbo.xmlfile(io.BytesIO()) as w:
        element(w, "r")
    with pytest.raises(AssertionError) as info:
        call(w)
    assert str(info.value) == ""


def test_element_context_after_close_is_refused_by_state():
    with arbo.xmlfile(io.BytesIO()) as w:
        ctx = w.element("s")
        element(w, "r")
    with pytest.raises(arbo.KruxSyntaxError, match="cannot append trailing element"):
        ctx.__enter__()


@pytest.mark.parametrize("value, message", [
    pytest.param(1, "got invalid input value of type <class 'int'>, expected string, CDATA or Element", id="int"),
    pytest.param(arbo.Element.__new__(arbo.Element) if False else object(),
                 "got invalid input value of type <class 'object'>, expected string, CDATA or Element", id="object"),
])
def test_write_refuses_other_values(value, message):
    out = io.BytesIO()
    with arbo.xmlfile(out) as xf:
        with xf.element("r"):
            with pytest.raises(TypeError) as info:
                xf.write("a", value, "b")
            assert str(info.value) == message
    assert out.getvalue() == b"<r>a</r>"


def test_attribute_value_must_be_text():
    with arbo.xmlfile(io.BytesIO()) as xf:
        with pytest.raises(TypeError):
            xf.element("r", x=1)
        element(xf, "r")


def test_unknown_method():
    with arbo.xmlfile(io.BytesIO()) as xf:
        with pytest.raises(ValueError, match="unknown output method 'json'"):
            xf.element("r", method="json")
        with pytest.raises(ValueError):
            xf.method("json")
        element(xf, "r")


@pytest.mark.parametrize("args, kwargs, exception", [
    pytest.param((None,), {}, TypeError, id="none-output"),
    pytest.param((io.BytesIO(),), {"encoding": 1}, TypeError, id="bad-encoding"),
    pytest.param((io.BytesIO(),), {"compression": "x"}, TypeError, id="bad-compression"),
])
def test_constructor_errors(args, kwargs, exception):
    with pytest.raises(exception):
        arbo.xmlfile(*args, **kwargs)


def test_none_output_message():
    with pytest.raises(TypeError) as info:
        arbo.xmlfile(None)
    assert str(info.value) == "Argument 'output_file' must not be None"


def test_output_without_write():
    with pytest.raises(TypeError) as info:
        arbo.xmlfile(42).__enter__()
    assert str(info.value) == "File or filename expected, got 'int'"


def test_unopenable_file(tmp_path):
    with pytest.raises(OSError):
        arbo.xmlfile(str(tmp_path / "missing" / "x.xml")).__enter__()


# ---- method contexts ------------------------------------------------------------------------------------

def test_method_changer_misuse():
    with arbo.xmlfile(io.BytesIO()) as xf:
        with xf.element("r"):
            changer = xf.method("html")
            assert changer.__enter__() is None
            with pytest.raises(arbo.KruxSyntaxError, match="^Inconsistent enter action in context manager$"):
                changer.__enter__()
            changer.__exit__(None, None, None)
            with pytest.raises(arbo.KruxSyntaxError, match="^Inconsistent exit action in context manager$"):
                changer.__exit__(None, None, None)


def test_method_changed_outside_context():
    out = io.BytesIO()
    with arbo.htmlfile(out) as xf:
        inner = xf.element("script")  # made under html: restores html
        with pytest.raises(arbo.KruxSyntaxError, match="^Method changed outside of context manager$"):
            with xf.method("xml"):
                with inner:
                    xf.write("a<b")
    assert out.getvalue() == b"<script>a<b</script>"


def test_declaration_inside_xml_method_context_of_htmlfile():
    out = io.BytesIO()
    with arbo.htmlfile(out) as xf:
        with xf.method("xml"):
            xf.write_declaration()
        element(xf, "p")
    assert out.getvalue() == b"<?xml version='1.0' encoding='ASCII'?>\n<p></p>"


def test_element_context_entered_twice():
    out = io.BytesIO()
    with arbo.xmlfile(out) as xf:
        ctx = xf.element("a")
        ctx.__enter__()
        ctx.__enter__()
        ctx.__exit__(None, None, None)
        ctx.__exit__(None, None, None)
    assert out.getvalue() == b"<a><a></a></a>"


def test_context_targets_are_none():
    with arbo.xmlfile(io.BytesIO()) as xf:
        with xf.element("r") as target:
            assert target is None
            with xf.method("xml") as target:
                assert target is None


@pytest.mark.parametrize("cls, args", [
    pytest.param("_FileWriterElement", (None, (None, b"a", [], {}), 0), id="element-none"),
    pytest.param("_MethodChanger", (object(), 0), id="method-object"),
])
def test_contexts_check_their_writer(cls, args):
    with arbo.xmlfile(io.BytesIO()) as xf:
        element(xf, "r")
        kind = type(xf.element("x")) if cls == "_FileWriterElement" else type(xf.method("xml"))
    with pytest.raises(TypeError, match="Argument 'writer' has incorrect type"):
        kind(*args)


# ---- mended faults: names and doctypes never break the markup ----------------------------------------

@pytest.mark.parametrize("factory, tag, attrib", [
    pytest.param(arbo.xmlfile, "a b", {}, id="tag-with-blank"),
    pytest.param(arbo.xmlfile, "a><script", {}, id="tag-with-markup"),
    pytest.param(arbo.xmlfile, "1a", {}, id="tag-digit"),
    pytest.param(arbo.xmlfile, "p:a", {}, id="tag-with-colon"),
    pytest.param(arbo.xmlfile, "", {}, id="tag-empty"),
    pytest.param(arbo.xmlfile, "a", {"x y": "1"}, id="attribute-with-blank"),
    pytest.param(arbo.xmlfile, "a", {'x="1" y': "1"}, id="attribute-with-quote"),
    pytest.param(arbo.xmlfile, "a", {"{u}1x": "1"}, id="namespaced-attribute-digit"),
    pytest.param(arbo.htmlfile, "a b", {}, id="html-tag-with-blank"),
    pytest.param(arbo.htmlfile, "a", {"x=y": "1"}, id="html-attribute-with-equals"),
    pytest.param(arbo.htmlfile, "a", {"x>": "1"}, id="html-attribute-with-markup"),
])
def test_invalid_names_are_refused(factory, tag, attrib):
    out = io.BytesIO()
    with factory(out) as xf:
        with xf.element("r"):
            with pytest.raises(ValueError):
                with xf.element(tag, attrib):
                    pass
    assert out.getvalue() == b"<r></r>"


def test_html_names_are_laxer():
    out = io.BytesIO()
    with arbo.htmlfile(out) as xf:
        with xf.element("my:tag", {"data-x:y": "1"}):
            pass
    assert out.getvalue() == b'<my:tag data-x:y="1"></my:tag>'


@pytest.mark.parametrize("doctype", [
    pytest.param("<!DOCTYPE html><script>x</script>", id="markup-after"),
    pytest.param("<!DOCTYPE r [<!ELEMENT r ANY>]><r/>", id="element-after-subset"),
    pytest.param("<!DOCTYPE r <x>>", id="markup-inside"),
    pytest.param("<!DOCTYPE r", id="unterminated"),
    pytest.param("<!DOCTYPE r [<!ELEMENT r ANY>", id="unterminated-subset"),
    pytest.param("DOCTYPE r", id="no-markup"),
    pytest.param("<!doctype r>", id="xml-lower-case"),
    pytest.param("<!DOCTYPEr>", id="no-blank"),
])
def test_doctypes_that_hide_markup_are_refused(doctype):
    with arbo.xmlfile(io.BytesIO()) as xf:
        with pytest.raises(ValueError, match="^not a single document type declaration"):
            xf.write_doctype(doctype)
        with pytest.raises(ValueError):
            xf.write_declaration(doctype=doctype)
        element(xf, "r")


@pytest.mark.parametrize("factory, doctype", [
    pytest.param(arbo.xmlfile, '<!DOCTYPE r SYSTEM "a>b.dtd">', id="quoted-bracket"),
    pytest.param(arbo.xmlfile, "<!DOCTYPE r [\n<!ENTITY e 'x>y'>\n<!-- <c> -->\n<?pi <x>?>\n]>", id="internal-subset"),
    pytest.param(arbo.xmlfile, '<!DOCTYPE r PUBLIC "-//X//EN" "x.dtd">  \n', id="public-trailing-blank"),
    pytest.param(arbo.htmlfile, "<!doctype html>", id="html-lower-case"),
])
def test_doctypes_written_verbatim(factory, doctype):
    out = io.BytesIO()
    with factory(out) as xf:
        xf.write_doctype(doctype)
        element(xf, "r")
    assert out.getvalue() == doctype.encode() + b"\n<r></r>"


def test_doctype_none_never_raises():
    out = io.BytesIO()
    with arbo.xmlfile(out) as xf:
        element(xf, "r")
        assert xf.write_doctype(None) is None
    assert out.getvalue() == b"<r></r>"


def test_attribute_in_default_namespace_gets_a_prefix():
    out = io.BytesIO()
    with arbo.xmlfile(out) as xf:
        with xf.element("{u}r", {"{u}a": "1"}, nsmap={None: "u"}):
            with xf.element("{u}s"):
                pass
    assert out.getvalue() == b'<r xmlns="u" xmlns:ns0="u" ns0:a="1"><ns0:s></ns0:s></r>'
    assert arbo.fromstring(out.getvalue()).get("{u}a") == "1"


def test_xml_namespace_is_bound_to_xml():
    out = io.BytesIO()
    with arbo.xmlfile(out) as xf:
        with xf.element("r", {"{http://www.w3.org/XML/1998/namespace}lang": "en"},
                        nsmap={"xml": "http://www.w3.org/XML/1998/namespace"}):
            pass
    assert out.getvalue() == b'<r xml:lang="en"></r>'
    assert arbo.fromstring(out.getvalue()).get("{http://www.w3.org/XML/1998/namespace}lang") == "en"


@pytest.mark.parametrize("nsmap, message", [
    pytest.param({"p": "http://www.w3.org/XML/1998/namespace"}, "Cannot change the 'xml' prefix of the XML namespace",
                 id="other-prefix-for-xml-namespace"),
    pytest.param({None: "http://www.w3.org/XML/1998/namespace"}, "Cannot change the 'xml' prefix of the XML namespace",
                 id="default-namespace-xml"),
    pytest.param({"xml": "urn:other"}, "Cannot change the 'xml' prefix of the XML namespace", id="xml-prefix-elsewhere"),
    pytest.param({"xmlns": "urn:x"}, "Invalid namespace prefix 'xmlns'", id="xmlns-prefix"),
])
def test_reserved_bindings_are_refused(nsmap, message):
    out = io.BytesIO()
    with arbo.xmlfile(out) as xf:
        with xf.element("r"):
            with pytest.raises(ValueError) as info:
                xf.element("s", nsmap=nsmap)
            assert str(info.value) == message
    assert out.getvalue() == b"<r></r>"


def test_same_attribute_twice_is_written_once():
    out = io.BytesIO()
    with arbo.xmlfile(out) as xf:
        with xf.element("r", {"x": "1", b"x": "2", "y": "3"}):
            pass
    assert out.getvalue() == b'<r x="2" y="3"></r>'


# ---- output failures --------------------------------------------------------------------------------------

def test_failing_write_reraises_the_same_exception():
    sink = Sink(fail_on=0)
    with pytest.raises(OSError, match="^disk full$"):
        with arbo.xmlfile(sink, buffered=False) as xf:
            with xf.element("r"):
                pass


def test_failing_write_stays_failed_and_unwinds_quietly():
    sink = Sink(fail_on=1)
    xf = arbo.xmlfile(sink, buffered=False)
    w = xf.__enter__()
    outer = w.element("r")
    outer.__enter__()
    with pytest.raises(OSError):
        with w.element("s"):
            pass
    # the output is dead: end tags pop silently, other operations raise again
    outer.__exit__(None, None, None)
    with pytest.raises(arbo.SerialisationError):
        w.flush()
    with pytest.raises(arbo.SerialisationError):
        xf.__exit__(None, None, None)
    assert sink.value() == b"<r>"


def test_failure_in_final_flush_is_reported():
    sink = Sink(fail_on=0)
    with pytest.raises(OSError, match="disk full"):
        with arbo.xmlfile(sink) as xf:
            element(xf, "r")


def test_failing_close_is_reported():
    class BadClose(Sink):
        def close(self):
            raise RuntimeError("close failed")

    with pytest.raises(RuntimeError, match="close failed"):
        with arbo.xmlfile(BadClose(), close=True) as xf:
            element(xf, "r")


def test_output_that_reenters_the_writer_is_refused():
    holder = {}

    class Reentrant(Sink):
        def write(self, data):
            holder["w"].write("again")

    xf = arbo.xmlfile(Reentrant(), buffered=False)
    holder["w"] = w = xf.__enter__()
    with pytest.raises(RuntimeError, match="inside its own output"):
        with w.element("r"):
            pass
    with pytest.raises(arbo.KruxSyntaxError, match="no content written"):
        xf.__exit__(None, None, None)


def test_output_that_edits_the_tree_being_written():
    root = arbo.fromstring("<a>" + "<b>x</b>" * 3000 + "</a>")

    class Editing(Sink):
        def write(self, data):
            root.clear()
            super().write(data)

    sink = Editing()
    with arbo.xmlfile(sink) as xf:
        xf.write(root)
    assert sink.value().count(b"<b>x</b>") == 3000


def test_writer_dropped_in_a_cycle_closes_its_output():
    import gc

    record = []

    class Cyclic:
        def write(self, data):
            record.append(bytes(data))

        def close(self):
            record.append("closed")

    sink = Cyclic()
    xf = arbo.xmlfile(sink, close=True)
    w = xf.__enter__()
    element(w, "r")
    sink.writer = w  # writer -> its file-like bridge -> sink -> writer
    del w, xf, sink
    gc.collect()
    assert record == [b"<r></r>", "closed"]


def test_deep_nesting():
    out = io.BytesIO()
    depth = 100_000
    with arbo.xmlfile(out) as xf:
        contexts = [xf.element("e") for _ in range(depth)]
        for ctx in contexts:
            ctx.__enter__()
        for ctx in reversed(contexts):
            ctx.__exit__(None, None, None)
    assert out.getvalue() == b"<e>" * depth + b"</e>" * depth


def test_uninitialised_objects_are_safe():
    w = arbo.xmlfile.__new__(arbo.xmlfile)
    with pytest.raises(AssertionError):
        w.__enter__()
    with arbo.xmlfile(io.BytesIO()) as xf:
        element(xf, "r")
        writer_type = type(xf)
        element_type = type(xf.element("x"))
    raw = writer_type.__new__(writer_type)
    with pytest.raises(AssertionError):
        raw.write("x")
    ctx = element_type.__new__(element_type)
    with pytest.raises(TypeError):
        ctx.__enter__()


def test_htmlfile_subclass_init():
    class MyHtml(arbo.htmlfile):
        pass

    out = io.BytesIO()
    with MyHtml(out) as xf:
        element(xf, "script", "a<b")
    assert out.getvalue() == b"<script>a<b</script>"


KEPT = '<!DOCTYPE r [<!ENTITY e "ent"><!ENTITY n "&e;!">]><r a="x&e;y"><p>a &e; b &n;<q/></p>t&e;</r>'


def _kept_root():
    return arbo.fromstring(KEPT, arbo.XMLParser(resolve_entities=False))


def _cleared_root():
    root = _kept_root()
    p = root[0]
    root.remove(p)  # (cut out before the declarations go: it reads them still)
    root.getroottree().docinfo.clear()
    root.append(p)
    return root


@pytest.mark.parametrize("make, pick, written", [
    pytest.param(_kept_root, lambda r: r[0], b"<o><p>a ent b ent!<q/></p>t</o>", id="subelement"),
    pytest.param(_kept_root, lambda r: r, b'<o><r a="xenty"><p>a ent b ent!<q/></p>tent</r></o>', id="root"),
    pytest.param(_cleared_root, lambda r: r[0], b"<o><p>a ent b ent!<q/></p>t</o>", id="after-docinfo-clear"),
])
def test_kept_entity_references_are_written_as_their_text(make, pick, written):
    # the output declares no entity: a reference kept as it stood would not parse back (a tail ends before a
    # reference, as tostring() writes it)
    out = io.BytesIO()
    with arbo.xmlfile(out) as xf:
        with xf.element("o"):
            xf.write(pick(make()))
    assert out.getvalue() == written
    arbo.fromstring(out.getvalue())


UNKNOWN = ('<!DOCTYPE r [<!ENTITY x SYSTEM "no-such.ent"><!ENTITY i "in&x;"><!ENTITY a "v">]>'
           '<r><s a="&a;">&x;</s><t>&i;</t></r>')


def _unknown_root():
    root = arbo.fromstring(UNKNOWN, arbo.XMLParser(resolve_entities=False))
    root.append(arbo.Entity("nowhere"))  # (a name the DTD does not declare)
    return root


@pytest.mark.parametrize("pick, written", [
    pytest.param(lambda r: r, b'<r><s a="v">&x;</s><t>in&x;</t>&nowhere;</r>', id="root"),
    pytest.param(lambda r: r[0], b'<s a="v">&x;</s>', id="external-subelement"),
    pytest.param(lambda r: r[1], b"<t>in&x;</t>", id="inside-an-entity"),
])
def test_references_without_text_are_written_as_they_stand(pick, written):
    # an external entity never loaded (or a name declared nowhere) has no text to write in their place:
    # they are written as tostring() writes them, the others as their text
    node = pick(_unknown_root())
    out = io.BytesIO()
    with arbo.xmlfile(out) as xf:
        xf.write(node)
    assert out.getvalue() == written
    assert arbo.tostring(node).replace(b"&a;", b"v").replace(b"&i;", b"in&x;") == written
