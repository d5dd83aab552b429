import io
import sys

import pytest

import krux.arbo as arbo


def deep_tree(depth):
    data = b"<r>" + b"<d>" * depth + b"</d>" * depth + b"</r>"
    return arbo.fromstring(data, arbo.XMLParser(huge_tree=True))


@pytest.fixture
def root():
    return arbo.fromstring("<root><a x='1'>caf\u00e9</a>tail<b/></root>")


# ---- encodings and declarations ------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, b"<doc>caf&#233;</doc>", id="default-ascii"),
    pytest.param({"encoding": "utf-8"}, "<doc>caf\u00e9</doc>".encode(), id="utf-8-no-declaration"),
    pytest.param({"encoding": "UTF8"}, "<doc>caf\u00e9</doc>".encode(), id="utf8-no-declaration"),
    pytest.param({"encoding": "us-ascii"}, b"<doc>caf&#233;</doc>", id="us-ascii-no-declaration"),
    pytest.param({"encoding": "iso-8859-1"},
                 b"<?xml version='1.0' encoding='ISO-8859-1'?>\n<doc>caf\xe9</doc>", id="latin1-declaration"),
    pytest.param({"encoding": b"utf-8"},
                 b"<?xml version='1.0' encoding='UTF-8'?>\n<doc>caf\xc3\xa9</doc>", id="bytes-name-declares"),
    pytest.param({"xml_declaration": True},
                 b"<?xml version='1.0' encoding='ASCII'?>\n<doc>caf&#233;</doc>", id="declaration-ascii"),
    pytest.param({"encoding": "utf-8", "xml_declaration": True},
                 b"<?xml version='1.0' encoding='UTF-8'?>\n<doc>caf\xc3\xa9</doc>", id="declaration-forced"),
    pytest.param({"encoding": "iso-8859-1", "xml_declaration": False}, b"<doc>caf\xe9</doc>",
                 id="declaration-refused"),
    pytest.param({"standalone": True},
                 b"<?xml version='1.0' encoding='ASCII' standalone='yes'?>\n<doc>caf&#233;</doc>",
                 id="standalone-yes"),
    pytest.param({"standalone": 0},
                 b"<?xml version='1.0' encoding='ASCII' standalone='no'?>\n<doc>caf&#233;</doc>",
                 id="standalone-false-still-declares"),
    pytest.param({"standalone": True, "xml_declaration": False},
                 b"<?xml version='1.0' encoding='ASCII' standalone='yes'?>\n<doc>caf&#233;</doc>",
                 id="standalone-wins-over-declaration"),
])
def test_encoding_and_declaration(kwargs, expected):
    doc = arbo.fromstring("<doc>caf\u00e9</doc>")
    assert arbo.tostring(doc, **kwargs) == expected


@pytest.mark.parametrize("encoding", ["unicode", "Unicode", "UNICODE", str])
def test_text_output(encoding):
    doc = arbo.fromstring("<doc>caf\u00e9</doc>")
    assert arbo.tostring(doc, encoding=encoding) == "<doc>caf\u00e9</doc>"


def test_unicode_refuses_declaration():
    with pytest.raises(ValueError) as info:
        arbo.tostring(arbo.fromstring("<a/>"), encoding="unicode", xml_declaration=True)
    assert str(info.value) == "Serialisation to unicode must not request an XML declaration"


def test_unknown_encoding():
    with pytest.raises(LookupError) as info:
        arbo.tostring(arbo.fromstring("<a/>"), encoding="no-such-codec")
    assert str(info.value) == "unknown encoding: 'no-such-codec'"


def test_encoding_without_lower():
    with pytest.raises(AttributeError):
        arbo.tostring(arbo.fromstring("<a/>"), encoding=42)


# ---- option conflicts ---------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    pytest.param({"method": "c14n", "encoding": "utf-8"}, "Cannot specify encoding with C14N", id="c14n-encoding"),
    pytest.param({"method": "c14n2", "encoding": "utf-8"}, "Cannot specify encoding with C14N", id="c14n2-encoding"),
    pytest.param({"method": "c14n", "xml_declaration": True}, "Cannot enable XML declaration in C14N",
                 id="c14n-declaration"),
    pytest.param({"with_comments": False}, "Can only discard comments in C14N serialisation", id="comments"),
    pytest.param({"strip_text": True}, "Can only strip text in C14N 2.0 serialisation", id="strip-text"),
    pytest.param({"with_comments": False, "strip_text": True}, "Can only discard comments in C14N serialisation",
                 id="comments-checked-first"),
    pytest.param({"method": "FOO"}, "unknown output method 'foo'", id="unknown-method"),
    pytest.param({"method": "C14N"}, "unknown output method 'c14n'", id="c14n-is-case-sensitive"),
])
def test_option_conflicts(kwargs, message):
    with pytest.raises(ValueError) as info:
        arbo.tostring(arbo.fromstring("<a/>"), **kwargs)
    assert str(info.value) == message


def test_c14n_ignores_strip_text_and_declaration_false():
    doc = arbo.fromstring("<a><b/></a>")
    assert arbo.tostring(doc, method="c14n", strip_text=True, xml_declaration=False) == b"<a><b></b></a>"


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("keyword", ["pretty_print", "with_tail", "exclusive", "with_comments", "strip_text"])
def test_truth_test_failures_propagate(keyword):
    with pytest.raises(ZeroDivisionError):
        arbo.tostring(arbo.fromstring("<a/>"), **{keyword: BadBool()})


@pytest.mark.parametrize("value, message", [
    pytest.param(None, "Type 'NoneType' cannot be serialized.", id="none"),
    pytest.param(42, "Type 'int' cannot be serialized.", id="int"),
    pytest.param("<a/>", "Type 'str' cannot be serialized.", id="str"),
])
def test_unserialisable_input(value, message):
    with pytest.raises(TypeError) as info:
        arbo.tostring(value)
    assert str(info.value) == message


def test_argument_errors():
    doc = arbo.fromstring("<a/>")
    with pytest.raises(TypeError):
        arbo.tostring(doc, "utf-8")
    with pytest.raises(TypeError):
        arbo.tostring(doc, no_such_option=1)
    with pytest.raises(TypeError):
        arbo.tostring()
    assert arbo.tostring(element_or_tree=doc) == b"<a/>"


# ---- methods ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("method, expected", [
    pytest.param(None, b"<a x=\"1\"><br/>t</a>", id="none-is-xml"),
    pytest.param("XML", b"<a x=\"1\"><br/>t</a>", id="xml-any-case"),
    pytest.param("HTML", b"<a x=\"1\"><br>t</a>", id="html-any-case"),
    pytest.param("Text", b"t", id="text-any-case"),
])
def test_methods(method, expected):
    doc = arbo.fromstring("<a x='1'><br/>t</a>")
    assert arbo.tostring(doc, method=method) == expected


def test_html_never_writes_a_declaration():
    doc = arbo.fromstring("<p>x</p>")
    assert arbo.tostring(doc, method="html", xml_declaration=True, encoding="iso-8859-1") == b"<p>x</p>"


def _cdata_tree():
    """<r><p>[<x &#8364;> & y]<a/>[<i>]</p><script>[a<b]</script></r>, [..] being CDATA sections."""
    root = arbo.fromstring("<r><p><![CDATA[<x \u20ac> & y]]><a/></p><script><![CDATA[a<b]]></script></r>",
                           arbo.XMLParser(strip_cdata=False))
    root[0][0].tail = arbo.CDATA("<i>")
    return root


@pytest.mark.parametrize("path, kwargs, expected", [
    pytest.param(".", {"encoding": "utf-8"},
                 "<r><p>&lt;x \u20ac&gt; &amp; y<a></a>&lt;i&gt;</p><script>a<b</script></r>".encode(), id="utf-8"),
    pytest.param(".", {"encoding": "latin-1"},
                 b"<r><p>&lt;x &#8364;&gt; &amp; y<a></a>&lt;i&gt;</p><script>a<b</script></r>", id="latin-1"),
    pytest.param(".", {}, b"<r><p>&lt;x &#8364;&gt; &amp; y<a></a>&lt;i&gt;</p><script>a<b</script></r>",
                 id="ascii"),
    pytest.param("p/a", {}, b"<a></a>&lt;i&gt;", id="tail"),
    pytest.param("script", {}, b"<script>a<b</script>", id="raw-text-element-as-it-stands"),
])
def test_html_method_writes_cdata_as_text(path, kwargs, expected):
    root = _cdata_tree()
    out = arbo.tostring(root.find(path), method="html", **kwargs)
    assert out == expected
    if path == ".":
        again = arbo.fromstring(out, arbo.HTMLParser(encoding=kwargs.get("encoding")))
        assert again.find(".//p").text == "<x \u20ac> & y"
        assert again.find(".//a").tail == "<i>"
    # the xml method keeps the sections
    assert b"<![CDATA[<x " in arbo.tostring(root, encoding="utf-8")


def test_htmlfile_writes_cdata_as_text():
    out = io.BytesIO()
    with arbo.htmlfile(out) as xf:
        xf.write(_cdata_tree())
    assert out.getvalue() == b"<r><p>&lt;x &#8364;&gt; &amp; y<a></a>&lt;i&gt;</p><script>a<b</script></r>"


@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, b"tail", id="ascii-default"),
    pytest.param({"with_tail": False}, b"", id="no-tail-empty"),
    pytest.param({"encoding": "unicode"}, "tail", id="text"),
])
def test_text_method_of_an_empty_element(kwargs, expected):
    root = arbo.fromstring("<r><e/>tail<f/></r>")
    assert arbo.tostring(root[0], method="text", **kwargs) == expected


def test_text_method_encodings():
    doc = arbo.fromstring("<a>caf\u00e9<b>!</b>x</a>")
    with pytest.raises(UnicodeEncodeError):
        arbo.tostring(doc, method="text")
    assert arbo.tostring(doc, method="text", encoding="utf-8") == "caf\u00e9!x".encode()
    assert arbo.tostring(doc, method="text", encoding="latin-1") == "caf\u00e9!x".encode("latin-1")
    assert arbo.tostring(doc, method="text", encoding="unicode") == "caf\u00e9!x"
    assert arbo.tostring(arbo.fromstring("<a>plain</a>"), method="text", encoding="ascii") == b"plain"


def test_tail_stops_at_the_next_non_text_node():
    root = arbo.fromstring("<r><a/>one<!--c-->two</r>")
    assert arbo.tostring(root[0]) == b"<a/>one"
    assert arbo.tostring(root[0], with_tail=False) == b"<a/>"
    assert arbo.tostring(root[0], method="text") == b"one"


def test_pretty_print_ends_with_one_newline():
    doc = arbo.fromstring("<a><b><c/></b></a>")
    assert arbo.tostring(doc, pretty_print=True) == b"<a>\n  <b>\n    <c/>\n  </b>\n</a>\n"
    assert arbo.tostring(arbo.fromstring("<a/>"), pretty_print=True) == b"<a/>\n"
    assert arbo.tostring(arbo.fromstring("<p>x</p>"), method="html", pretty_print=True).endswith(b"</p>\n")


def test_doctype_argument_for_a_lone_element():
    doc = arbo.fromstring("<a/>")
    assert arbo.tostring(doc, doctype="<!DOCTYPE a>") == b"<!DOCTYPE a>\n<a/>"


# ---- namespaces ---------------------------------------------------------------------------------------

def test_child_carries_ancestor_declarations():
    root = arbo.fromstring("<r xmlns='urn:d' xmlns:p='urn:p'><p:c><d/></p:c></r>")
    assert arbo.tostring(root[0]) == b'<p:c xmlns:p="urn:p" xmlns="urn:d"><d/></p:c>'


def test_nearest_redeclaration_wins():
    root = arbo.fromstring("<r xmlns:p='urn:outer'><m xmlns:p='urn:inner'><p:x/></m></r>")
    assert arbo.tostring(root[0][0]) == b'<p:x xmlns:p="urn:inner"/>'


def test_serialising_a_child_leaves_the_tree_alone():
    root = arbo.fromstring("<r xmlns:p='urn:p'><p:c><d/></p:c></r>")
    child = root[0]
    arbo.tostring(child)
    assert child.getparent() is root
    assert child[0].getparent() is child
    assert arbo.tostring(root) == b'<r xmlns:p="urn:p"><p:c><d/></p:c></r>'


# ---- whole documents -----------------------------------------------------------------------------------

DOC = (b'<?xml version="1.0"?>\n<!--before--><!DOCTYPE root SYSTEM "root.dtd"><?pi x?>'
       b'<root><a/></root><!--after-->')


def test_tree_writes_document_level_nodes():
    tree = arbo.ElementTree(arbo.fromstring(DOC))
    assert arbo.tostring(tree) == (b'<!--before--><!DOCTYPE root SYSTEM "root.dtd">\n'
                                  b"<?pi x?><root><a/></root><!--after-->")


@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, b"<!--before--><?pi x?><root><a/></root><!--after-->", id="xml"),
    pytest.param({"pretty_print": True}, b"<!--before-->\n<?pi x?>\n<root>\n  <a/>\n</root>\n<!--after-->\n",
                 id="pretty"),
    pytest.param({"method": "html"}, b"<!--before--><?pi x><root><a></a></root><!--after-->", id="html"),
    pytest.param({"method": "c14n"}, b"<!--before-->\n<?pi x?>\n<root><a></a></root>\n<!--after-->", id="c14n"),
])
def test_document_output_leaves_out_text_beside_the_root(kwargs, expected):
    # text set as the tail of the root or of a neighbour is no part of a document: written, it would not parse
    root = arbo.fromstring("<!--before--><?pi x?><root><a/></root><!--after-->")
    root.tail = "root's tail"
    root.getprevious().tail = "pi's tail"
    root.getnext().tail = arbo.CDATA("comment's tail")
    tree = root.getroottree()
    assert arbo.tostring(tree, **kwargs) == expected
    out = io.BytesIO()
    tree.write_c14n(out) if kwargs.get("method") == "c14n" else tree.write(out, **kwargs)
    assert out.getvalue() == expected
    # an element on its own is a fragment and keeps its tail
    assert arbo.tostring(root) == b"<root><a/></root>root's tail"


AMP_DOC = '<r xmlns="urn:a&amp;b"><x xmlns:q="urn:q?x=1&amp;y=2" q:z="&amp;"><q:y/></x></r>'


@pytest.mark.parametrize("path, kwargs, expected", [
    pytest.param("", {}, b'<r xmlns="urn:a&amp;b"><x xmlns:q="urn:q?x=1&amp;y=2" q:z="&amp;"><q:y/></x></r>',
                 id="xml"),
    pytest.param("0/0", {}, b'<q:y xmlns:q="urn:q?x=1&amp;y=2" xmlns="urn:a&amp;b"/>', id="declared-above"),
    pytest.param("0", {"pretty_print": True},
                 b'<x xmlns:q="urn:q?x=1&amp;y=2" xmlns="urn:a&amp;b" q:z="&amp;">\n  <q:y/>\n</x>\n', id="pretty"),
    pytest.param("", {"method": "html"},
                 b'<r xmlns="urn:a&amp;b"><x xmlns:q="urn:q?x=1&amp;y=2" q:z="&amp;"><q:y></q:y></x></r>', id="html"),
    pytest.param("", {"method": "c14n"},
                 b'<r xmlns="urn:a&amp;b"><x xmlns:q="urn:q?x=1&amp;y=2" q:z="&amp;"><q:y></q:y></x></r>', id="c14n"),
    pytest.param("0", {"method": "c14n"},
                 b'<x xmlns="urn:a&amp;b" xmlns:q="urn:q?x=1&amp;y=2" q:z="&amp;"><q:y></q:y></x>', id="c14n-sub"),
    pytest.param("0/0", {"method": "c14n", "exclusive": True},
                 b'<q:y xmlns:q="urn:q?x=1&amp;y=2"></q:y>', id="c14n-exclusive"),
])
def test_namespace_uris_are_escaped_in_declarations(path, kwargs, expected):
    root = arbo.fromstring(AMP_DOC)
    element = root
    for step in filter(None, path.split("/")):
        element = element[int(step)]
    tags = [e.tag for e in root.iter()]
    out = arbo.tostring(element, **kwargs)
    assert out == expected
    if kwargs.get("method") != "html":
        assert [e.tag for e in arbo.fromstring(out).iter()] == [e.tag for e in element.iter()]
    assert [e.tag for e in root.iter()] == tags == ["{urn:a&b}r", "{urn:a&b}x", "{urn:q?x=1&y=2}y"]


def test_namespace_uri_escaping_in_files_and_built_trees(tmp_path):
    root = arbo.fromstring(AMP_DOC)
    out = io.BytesIO()
    root.getroottree().write(out)
    assert out.getvalue() == arbo.tostring(root)
    name = tmp_path / "c14n.xml"
    arbo.ElementTree(root[0]).write_c14n(str(name))
    assert name.read_bytes() == arbo.tostring(root[0], method="c14n")
    built = arbo.Element("{urn:&a}x")
    assert arbo.fromstring(arbo.tostring(built)).tag == "{urn:&a}x"


def test_element_of_a_document_writes_only_itself():
    root = arbo.fromstring(DOC)
    assert arbo.tostring(root) == b"<root><a/></root>"


def test_doctype_argument_replaces_the_internal_subset():
    tree = arbo.ElementTree(arbo.fromstring(DOC))
    assert arbo.tostring(tree, doctype="<!DOCTYPE other>") == (
        b"<!--before--><!DOCTYPE other>\n<?pi x?><root><a/></root><!--after-->")


@pytest.mark.parametrize("doctype, expected", [
    pytest.param(b'<!DOCTYPE root PUBLIC "-//P//EN" "r.dtd">', b'<!DOCTYPE root PUBLIC "-//P//EN" "r.dtd">\n',
                 id="public-and-system"),
    pytest.param(b'<!DOCTYPE root SYSTEM \'q"uote.dtd\'>', b'<!DOCTYPE root SYSTEM \'q"uote.dtd\'>\n',
                 id="system-with-quote"),
    pytest.param(b"<!DOCTYPE root [<!ENTITY e 'v'>]>", b'<!DOCTYPE root [\n<!ENTITY e "v">\n]>\n',
                 id="internal-declarations"),
    pytest.param(b"<!DOCTYPE other>", b"", id="other-name-not-written"),
])
def test_internal_subset_forms(doctype, expected):
    tree = arbo.ElementTree(arbo.fromstring(doctype + b"<root/>"))
    assert arbo.tostring(tree) == expected + b"<root/>"


@pytest.mark.parametrize("source, html, expected", [
    pytest.param(b'<!DOCTYPE x:r [<!ENTITY e "v">]><x:r xmlns:x="u">&e;</x:r>', False,
                 b'<!DOCTYPE x:r [\n<!ENTITY e "v">\n]>\n<x:r xmlns:x="u">&e;</x:r>', id="prefixed-root"),
    pytest.param(b'<!DOCTYPE xsl:stylesheet [<!ENTITY nbsp "&#160;">]>'
                 b'<xsl:stylesheet xmlns:xsl="urn:x">&nbsp;</xsl:stylesheet>', False,
                 b'<!DOCTYPE xsl:stylesheet [\n<!ENTITY nbsp "&#160;">\n]>\n'
                 b'<xsl:stylesheet xmlns:xsl="urn:x">&nbsp;</xsl:stylesheet>', id="stylesheet"),
    pytest.param(b'<!DOCTYPE y:r [<!ENTITY e "v">]><x:r xmlns:x="u"/>', False, b'<x:r xmlns:x="u"/>',
                 id="other-prefix-not-written"),
    pytest.param(b'<!DOCTYPE HTML:R [<!ENTITY e "v">]><x:r xmlns:x="u"/>', False, b'<x:r xmlns:x="u"/>',
                 id="xml-compares-case"),
    pytest.param(b'<!DOCTYPE r PUBLIC "p" ""><r/>', False, b'<!DOCTYPE r PUBLIC "p" "">\n<r/>',
                 id="empty-system-after-public"),
    pytest.param(b'<!DOCTYPE html PUBLIC ""><html><body>x</body></html>', True,
                 b'<!DOCTYPE html PUBLIC "">\n<html><body>x</body></html>', id="empty-public-id"),
])
def test_document_type_roundtrip(source, html, expected):
    def parse(data):
        parser = arbo.HTMLParser() if html else arbo.XMLParser(resolve_entities=False)
        return arbo.fromstring(data, parser).getroottree()

    data = arbo.tostring(parse(source), method="html" if html else "xml")
    assert data == expected
    assert arbo.tostring(parse(data), method="html" if html else "xml") == data


def test_pretty_tree_puts_neighbours_on_lines():
    tree = arbo.ElementTree(arbo.fromstring(b"<!--a--><r><x/></r><!--b-->"))
    assert arbo.tostring(tree, pretty_print=True) == b"<!--a-->\n<r>\n  <x/>\n</r>\n<!--b-->\n"


def test_rootless_tree_gives_none():
    assert arbo.tostring(arbo.ElementTree()) is None
    assert arbo.tounicode(arbo.ElementTree()) is None


def test_uninitialised_element_is_refused():
    element = arbo._Element.__new__(arbo._Element)
    with pytest.raises(Exception):
        arbo.tostring(element)


# ---- tounicode, tostringlist, dump ----------------------------------------------------------------------

def test_tounicode():
    root = arbo.fromstring("<a>caf\u00e9<b/>t</a>")
    assert arbo.tounicode(root) == "<a>caf\u00e9<b/>t</a>"
    assert arbo.tounicode(root[0], with_tail=False) == "<b/>"
    assert arbo.tounicode(root, method="text") == "caf\u00e9t"
    assert arbo.tounicode(root, pretty_print=True).endswith("\n")


def test_tounicode_refuses_other_input():
    with pytest.raises(TypeError) as info:
        arbo.tounicode(42)
    assert str(info.value) == "Type '<class 'int'>' cannot be serialized."


def test_tounicode_refuses_canonical_methods():
    with pytest.raises(ValueError) as info:
        arbo.tounicode(arbo.fromstring("<a/>"), method="c14n")
    assert str(info.value) == "unknown output method 'c14n'"


def test_tostringlist():
    doc = arbo.fromstring("<a/>")
    assert arbo.tostringlist(doc) == [b"<a/>"]
    assert arbo.tostringlist(doc, encoding="unicode") == ["<a/>"]
    assert arbo.tostringlist(element_or_tree=doc) == [b"<a/>"]
    with pytest.raises(TypeError):
        arbo.tostringlist()


def test_tostringlist_and_dump_call_the_module_global(monkeypatch, capsys):
    calls = []
    monkeypatch.setattr(arbo, "tostring", lambda *a, **k: calls.append((a, k)) or "X")
    doc = arbo.fromstring("<a/>")
    assert arbo.tostringlist(doc, 1, x=2) == ["X"]
    arbo.dump(doc)
    assert calls == [((doc, 1), {"x": 2}),
                     ((doc,), {"pretty_print": True, "with_tail": True, "encoding": "unicode"})]
    assert capsys.readouterr().out == "X"


@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, "<a>\n  <b/>\n</a>\n", id="pretty"),
    pytest.param({"pretty_print": False}, "<a><b/></a>\n", id="plain-gets-newline"),
])
def test_dump(capsys, kwargs, expected):
    arbo.dump(arbo.fromstring("<a><b/></a>"), **kwargs)
    assert capsys.readouterr().out == expected


def test_dump_refuses_non_elements():
    with pytest.raises(TypeError):
        arbo.dump(None)
    with pytest.raises(TypeError):
        arbo.dump(arbo.ElementTree(arbo.fromstring("<a/>")))


# ---- robustness --------------------------------------------------------------------------------------

def test_deep_tree_serialises():
    root = deep_tree(100_000)
    data = arbo.tostring(root)
    assert data.startswith(b"<r><d><d>") and data.endswith(b"</d></d></r>")
    text = arbo.tostring(root, method="html")
    assert text.count(b"<d>") == 100_000
    assert arbo.tostring(root, method="text") == b""


def test_large_output_is_complete():
    root = arbo.Element("r")
    for i in range(20000):
        arbo.SubElement(root, "item").text = "caf\u00e9 %d" % i
    data = arbo.tostring(root, encoding="utf-8")
    assert data.count(b"<item>") == 20000
    assert arbo.tostring(root) == data.decode().encode("ascii", "xmlcharrefreplace")


@pytest.mark.parametrize("function, signature", [
    pytest.param("tostring", "tostring(element_or_tree, encoding=None, method=\"xml\",\n", id="tostring"),
    pytest.param("tounicode", "tounicode(element_or_tree, method=\"xml\", pretty_print=False,", id="tounicode"),
    pytest.param("tostringlist", "tostringlist(element_or_tree, *args, **kwargs)", id="tostringlist"),
    pytest.param("dump", "dump(elem, pretty_print=True, with_tail=True)", id="dump"),
    pytest.param("indent", "indent(tree, space=\"  \", level=0)", id="indent"),
])
def test_docstrings_open_with_the_signature(function, signature):
    assert getattr(arbo, function).__doc__.startswith(signature)


# ---- text results with a standalone declaration ----------------------------------------------------------

@pytest.mark.parametrize("encoding, standalone, expected", [
    pytest.param("unicode", True, "<?xml version='1.0' standalone='yes'?>\n<doc>caf\u00e9</doc>", id="yes"),
    pytest.param(str, False, "<?xml version='1.0' standalone='no'?>\n<doc>caf\u00e9</doc>", id="no"),
])
def test_text_result_declaration_names_no_encoding(encoding, standalone, expected):
    data = arbo.tostring(arbo.fromstring("<doc>caf\u00e9</doc>"), encoding=encoding, standalone=standalone)
    assert data == expected
    assert arbo.tostring(arbo.fromstring(data.encode()), encoding="unicode") == "<doc>caf\u00e9</doc>"


@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, b"<!--c-->\n<a> <b>caf\xc3\xa9</b> </a>", id="plain"),
    pytest.param({"with_comments": False, "strip_text": True, "exclusive": True}, b"<a><b>caf\xc3\xa9</b></a>",
                 id="options"),
])
def test_c14n2_writes_canonical_xml_2(kwargs, expected):
    tree = arbo.fromstring("<!--c--><a> <b>caf\u00e9</b> </a>").getroottree()
    assert arbo.tostring(tree, method="c14n2", **kwargs) == expected


@pytest.mark.parametrize("value, message", [
    pytest.param(None, "Argument 'elem' has incorrect type (expected krux.arbo._Element, got NoneType)", id="none"),
    pytest.param(arbo.ElementTree(), "Argument 'elem' has incorrect type (expected krux.arbo._Element, "
                                     "got krux.arbo._ElementTree)", id="tree"),
])
def test_dump_message(value, message):
    with pytest.raises(TypeError) as info:
        arbo.dump(value)
    assert str(info.value) == message


HTML_DOC = '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN"><html><body><p>x</p></body></html>'


@pytest.mark.parametrize("method, expected", [
    pytest.param("html", b'<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN">\n<html><body><p>x</p></body></html>',
                 id="html-ignores-case"),
    pytest.param("xml", b"<html><body><p>x</p></body></html>", id="xml-compares-exactly"),
])
def test_document_type_name_match(method, expected):
    assert arbo.tostring(arbo.ElementTree(arbo.HTML(HTML_DOC)), method=method) == expected


def test_comments_around_an_unwritten_document_type_stay():
    tree = arbo.ElementTree(arbo.fromstring(b"<!--x--><!DOCTYPE other><!--y--><root/>"))
    assert arbo.tostring(tree) == b"<!--x--><!--y--><root/>"
    assert arbo.tostring(tree, pretty_print=True) == b"<!--x-->\n<!--y-->\n<root/>\n"


def test_method_lower_failure_propagates():
    class Method:
        def lower(self):
            raise KeyError("no lower")

    with pytest.raises(KeyError):
        arbo.tostring(arbo.fromstring("<a/>"), method=Method())
    with pytest.raises(ValueError) as info:
        arbo.tostring(arbo.fromstring("<a/>"), method=b"xml")
    assert str(info.value) == "unknown output method b'xml'"


@pytest.mark.parametrize("source, expected", [
    pytest.param("<?xml version='1.1'?><a/>", b"<?xml version='1.1' encoding='ASCII'?>\n<a/>", id="document-version"),
    pytest.param(None, b"<?xml version='1.0' encoding='ASCII'?>\n<a/>", id="built-element"),
])
def test_declaration_version(source, expected):
    tree = arbo.ElementTree(arbo.fromstring(source) if source else arbo.Element("a"))
    assert arbo.tostring(tree, xml_declaration=True) == expected


@pytest.mark.parametrize("function", ["tostring", "tounicode"])
def test_method_lower_may_drop_the_trees_root(function):
    tree = arbo.ElementTree(arbo.fromstring("<a><b/></a>"))

    class Replacing(str):
        def lower(self):
            tree._setroot(arbo.Element("x"))  # the old root's last reference goes
            return "xml"

    result = getattr(arbo, function)(tree, method=Replacing("xml"))
    assert result in (b"<a><b/></a>", "<a><b/></a>")
    assert arbo.tostring(tree) == b"<x/>"
