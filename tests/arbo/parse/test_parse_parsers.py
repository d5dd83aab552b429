import ctypes
import io
import threading
import warnings

import pytest

from krux import arbo


def test_constructors_are_keyword_only():
    with pytest.raises(TypeError):
        arbo.XMLParser(None)
    with pytest.raises(TypeError):
        arbo.HTMLParser(None)
    with pytest.raises(TypeError):
        arbo.ETCompatXMLParser(None)


def test_unknown_encoding_is_refused():
    with pytest.raises(LookupError) as info:
        arbo.XMLParser(encoding="xyz")
    assert str(info.value) == "unknown encoding: 'xyz'"


def test_schema_must_be_a_schema():
    with pytest.raises(TypeError) as info:
        arbo.XMLParser(schema=1)
    assert str(info.value) == ("Argument 'schema' has incorrect type "
                               "(expected krux.arbo.XMLSchema, got int)")


def test_base_parser_cannot_be_instantiated_directly():
    with pytest.raises(TypeError) as info:
        arbo._FeedParser.__init__(arbo._FeedParser.__new__(arbo._FeedParser),
                                  0, False, None, False, False, False, True, None, None)
    assert str(info.value) == "This class cannot be instantiated"


def test_html_parser_strip_cdata_warns():
    with pytest.warns(DeprecationWarning) as record:
        arbo.HTMLParser(strip_cdata=True)
    assert str(record[0].message) == ("The 'strip_cdata' option of HTMLParser() has never done anything "
                                      "and will eventually be removed.")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        arbo.HTMLParser()


def test_copy_shares_registry_and_keeps_class():
    class Sub(arbo.XMLParser):
        pass
    parser = Sub(remove_comments=True)
    copy = parser.copy()
    assert type(copy) is Sub
    assert copy.resolvers is parser.resolvers
    assert len(arbo.fromstring("<a><!--c--></a>", copy)) == 0


def test_copy_of_class_needing_arguments_fails():
    class Needy(arbo.XMLParser):
        def __init__(self, value):
            super().__init__()
    with pytest.raises(TypeError):
        Needy(1).copy()


def test_properties():
    parser = arbo.XMLParser()
    assert parser.resolvers is parser.resolvers
    assert parser.error_log is not parser.error_log
    assert parser.version == "libxml2 %d.%d.%d" % arbo.LIBXML_VERSION
    assert parser.target is None
    assert arbo.XMLParser[int] is not None
    assert arbo.HTMLParser[int].__origin__ is arbo.HTMLParser


@pytest.mark.parametrize("parser_factory, source, removed", [
    pytest.param(lambda: arbo.XMLParser(remove_comments=True), "<a><!--c--><b/></a>", 1, id="comments"),
    pytest.param(lambda: arbo.XMLParser(remove_pis=True), "<a><?p x?><b/></a>", 1, id="pis"),
    pytest.param(lambda: arbo.ETCompatXMLParser(), "<a><?p x?><!--c--><b/></a>", 2, id="etcompat"),
])
def test_sax_options_drop_nodes(parser_factory, source, removed):
    root = arbo.fromstring(source, parser_factory())
    assert len(root) == 1


def test_remove_blank_text():
    root = arbo.fromstring("<a>\n  <b/>\n</a>", arbo.XMLParser(remove_blank_text=True))
    assert root.text is None


def test_default_encoding_applies_to_bytes():
    parser = arbo.XMLParser(encoding="iso-8859-1")
    assert arbo.fromstring("<a>\u00e9</a>".encode("latin-1"), parser).text == "\u00e9"


def test_main_thread_default_parser_identity():
    default = arbo.get_default_parser()
    assert default is arbo.get_default_parser()
    assert isinstance(default, arbo.XMLParser)


def test_set_default_parser_per_thread():
    original = arbo.get_default_parser()
    html = arbo.HTMLParser()
    seen = []
    try:
        arbo.set_default_parser(html)
        assert arbo.get_default_parser() is html
        assert arbo.fromstring("<p>x").tag == "html"
        assert arbo.XML("<p>x</p>").tag == "p"

        def other():
            seen.append(arbo.get_default_parser())
            arbo.set_default_parser(arbo.XMLParser())

        thread = threading.Thread(target=other)
        thread.start()
        thread.join()
        assert arbo.get_default_parser() is html
        assert type(seen[0]) is arbo.HTMLParser and seen[0] is not html
    finally:
        arbo.set_default_parser(None)
    assert arbo.get_default_parser() is not html


def test_set_default_parser_type_check():
    with pytest.raises(TypeError) as info:
        arbo.set_default_parser(1)
    assert str(info.value) == ("Argument 'parser' has incorrect type "
                               "(expected krux.arbo._BaseParser, got int)")


def test_uninitialised_parser_is_usable():
    parser = arbo.XMLParser.__new__(arbo.XMLParser)
    assert arbo.fromstring("<a/>", parser).tag == "a"
    assert len(parser.error_log) == 0


def test_collect_ids_false_is_kept_by_copy():
    parser = arbo.XMLParser(collect_ids=False).copy()
    assert arbo.fromstring('<a xml:id="x"/>', parser).tag == "a"


def test_set_element_class_lookup_type_check():
    with pytest.raises(TypeError):
        arbo.XMLParser().set_element_class_lookup(1)
    arbo.XMLParser().set_element_class_lookup(None)
    arbo.XMLParser().set_element_class_lookup()


def test_xmltreebuilder_alias():
    assert arbo.XMLTreeBuilder is arbo.ETCompatXMLParser


def test_makeelement_ties_the_element_to_the_parser():
    parser = arbo.HTMLParser()
    element = parser.makeelement("div", {"a": "1"}, None, b="2")
    assert element.tag == "div"
    assert element.get("a") == "1" and element.get("b") == "2"
    assert arbo.ElementTree(element).parser is parser


# ---- option words ---------------------------------------------------------------------------------------

def _fields(parser):
    """(parse options, resolve-external flag) read from the parser's C struct.

    Layout: object header (two words), operation table, then four object fields before the option word;
    the int flags follow it in the order HTML, remove-comments, remove-PIs, strip-CDATA, collect-IDs,
    resolve-external.
    """
    word = ctypes.sizeof(ctypes.c_void_p)
    base = id(parser) + 7 * word
    int_size = ctypes.sizeof(ctypes.c_int)
    return (ctypes.c_int.from_address(base).value & 0xFFFFFFFF,
            ctypes.c_int.from_address(base + 6 * int_size).value)


@pytest.mark.parametrize("factory, options, resolve_external", [
    pytest.param(lambda: arbo.XMLParser(), 0x414802, 0, id="xml-defaults"),
    pytest.param(lambda: arbo.XMLParser(resolve_entities=False), 0x414800, 1, id="resolve-entities-false"),
    pytest.param(lambda: arbo.XMLParser(resolve_entities=True), 0x414802, 1, id="resolve-entities-true"),
    pytest.param(lambda: arbo.XMLParser(resolve_entities="yes"), 0x414802, 1, id="resolve-entities-other"),
    pytest.param(lambda: arbo.XMLParser(no_network=False, compact=False, strip_cdata=False), 0x400002, 0,
                 id="network-compact-cdata-off"),
    pytest.param(lambda: arbo.XMLParser(attribute_defaults=True), 0x41480E, 0, id="attribute-defaults"),
    pytest.param(lambda: arbo.XMLParser(dtd_validation=True), 0x414816, 0, id="dtd-validation"),
    pytest.param(lambda: arbo.XMLParser(load_dtd=True), 0x414806, 0, id="load-dtd"),
    pytest.param(lambda: arbo.XMLParser(ns_clean=True), 0x416802, 0, id="ns-clean"),
    pytest.param(lambda: arbo.XMLParser(recover=True), 0x414803, 0, id="recover"),
    pytest.param(lambda: arbo.XMLParser(remove_blank_text=True), 0x414902, 0, id="remove-blank-text"),
    pytest.param(lambda: arbo.XMLParser(huge_tree=True), 0x494802, 0, id="huge-tree"),
    pytest.param(lambda: arbo.XMLParser(decompress=True), 0x1414802, 0, id="decompress"),
    pytest.param(lambda: arbo.XMLParser(collect_ids=False), 0x8414802, 0, id="collect-ids-false"),
    pytest.param(lambda: arbo.XMLParser(remove_comments=True, remove_pis=True), 0x414802, 0, id="sax-flags-only"),
    pytest.param(lambda: arbo.ETCompatXMLParser(), 0x414802, 0, id="etcompat-defaults"),
    pytest.param(lambda: arbo.HTMLParser(), 0x10801, 1, id="html-defaults"),
    pytest.param(lambda: arbo.HTMLParser(recover=False, default_doctype=False), 0x10804, 1,
                 id="html-recover-doctype-off"),
    pytest.param(lambda: arbo.HTMLParser(remove_blank_text=True), 0x10901, 1, id="html-remove-blank-text"),
    pytest.param(lambda: arbo.HTMLParser(no_network=False, compact=False), 0x1, 1, id="html-network-compact-off"),
    pytest.param(lambda: arbo.HTMLParser(huge_tree=True, decompress=True), 0x1090801, 1,
                 id="html-huge-decompress"),
    pytest.param(lambda: arbo.HTMLParser(collect_ids=False), 0x8010801, 1, id="html-collect-ids-false"),
    pytest.param(lambda: arbo.XMLParser(collect_ids=False, resolve_entities=True).copy(), 0x8414802, 0,
                 id="copy-keeps-options-not-flags"),
    pytest.param(lambda: arbo.HTMLParser().copy(), 0x10801, 1, id="html-copy"),
])
def test_keywords_map_to_option_bits(factory, options, resolve_external):
    assert _fields(factory()) == (options, resolve_external)


def test_truth_test_errors_end_the_constructor():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")
    for keyword in ("recover", "no_network", "strip_cdata", "collect_ids", "remove_comments"):
        with pytest.raises(ZeroDivisionError):
            arbo.XMLParser(**{keyword: Bad()})
    with pytest.raises(ZeroDivisionError):
        arbo.HTMLParser(default_doctype=Bad())


@pytest.mark.parametrize("kwargs, data, expected", [
    pytest.param({"ns_clean": True}, b'<a xmlns:p="u"><b xmlns:p="u"/></a>', b'<a xmlns:p="u"><b/></a>',
                 id="ns-clean"),
    pytest.param({}, b'<a xmlns:p="u"><b xmlns:p="u"/></a>', b'<a xmlns:p="u"><b xmlns:p="u"/></a>',
                 id="ns-kept"),
    pytest.param({"strip_cdata": False}, b"<a><![CDATA[x<y]]></a>", b"<a><![CDATA[x<y]]></a>", id="cdata-kept"),
    pytest.param({}, b"<a><![CDATA[x<y]]></a>", b"<a>x&lt;y</a>", id="cdata-stripped"),
    pytest.param({"remove_comments": True, "remove_pis": True}, b"<a><!--c--><?p?>t</a>", b"<a>t</a>",
                 id="comments-pis-dropped"),
])
def test_keyword_effects_on_the_tree(kwargs, data, expected):
    assert arbo.tostring(arbo.fromstring(data, arbo.XMLParser(**kwargs))) == expected


def test_dtd_validation_refuses_an_invalid_document():
    data = b"<!DOCTYPE a [<!ELEMENT a EMPTY>]><a><b/></a>"
    assert arbo.fromstring(data).tag == "a"
    with pytest.raises(arbo.XMLSyntaxError) as info:
        arbo.fromstring(data, arbo.XMLParser(dtd_validation=True))
    assert info.value.msg == "No declaration for element b, line 1, column 41"


def test_load_dtd_reads_the_external_subset(tmp_path):
    dtd = tmp_path / "e.dtd"
    dtd.write_text('<!ENTITY x "from dtd">')
    data = ('<!DOCTYPE a SYSTEM "%s"><a>&x;</a>' % dtd).encode()
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring(data)
    for parser in (arbo.XMLParser(load_dtd=True), arbo.XMLParser(attribute_defaults=True)):
        assert arbo.fromstring(data, parser).text == "from dtd"


@pytest.mark.parametrize("kwargs, source, encoded", [
    pytest.param({}, "bytes", b"<a>\xc3\xa9</a>", id="bytes-utf8"),
    pytest.param({"encoding": "iso-8859-1"}, "bytes", b"<a>\xe9</a>", id="bytes-default-encoding"),
    pytest.param({"encoding": "iso-8859-1"}, "file", b"<a>\xe9</a>", id="file-default-encoding"),
    pytest.param({"encoding": "iso-8859-1"}, "filelike", b"<a>\xe9</a>", id="filelike-default-encoding"),
    pytest.param({"encoding": "iso-8859-1"}, "str", "<a>\xe9</a>", id="str-ignores-default-encoding"),
    pytest.param({"encoding": "utf-16"}, "str", "<a>\xe9</a>", id="str-ignores-utf16"),
])
def test_default_encoding_by_input_kind(tmp_path, kwargs, source, encoded):
    parser = arbo.XMLParser(**kwargs)
    if source == "file":
        path = tmp_path / "doc.xml"
        path.write_bytes(encoded)
        root = arbo.parse(str(path), parser).getroot()
    elif source == "filelike":
        root = arbo.parse(io.BufferedReader(io.BytesIO(encoded)), parser).getroot()
    else:
        root = arbo.fromstring(encoded, parser)
    assert root.text == "\xe9"


def test_default_encoding_name_is_stored_as_given():
    # a parser made with a bytes name decodes like one made with the text name
    for name in ("utf-8", b"utf-8", "UTF-8"):
        assert arbo.fromstring("<a>\xe9</a>".encode(), arbo.XMLParser(encoding=name)).text == "\xe9"
    with pytest.raises(TypeError):
        arbo.XMLParser(encoding=1)


def test_copy_refuses_a_constructor_that_returns_no_parser():
    class Odd(arbo.XMLParser):
        made = False

        def __new__(cls):
            if Odd.made:
                return 5
            Odd.made = True
            return super().__new__(cls)
    with pytest.raises(TypeError) as info:
        Odd().copy()
    assert str(info.value) == "Cannot convert int to krux.arbo._BaseParser"


def test_reinit_gives_a_fresh_registry():
    parser = arbo.XMLParser()
    old = parser.resolvers
    parser.__init__(recover=True)
    assert parser.resolvers is not old
    assert _fields(parser)[0] == 0x414803


def test_error_log_docstring_and_version_lookup(monkeypatch):
    assert arbo.XMLParser.error_log.__doc__ == "The error log of the last parser run."
    monkeypatch.setattr(arbo, "LIBXML_VERSION", (9, 8, 7))
    assert arbo.XMLParser().version == "libxml2 9.8.7"


def test_set_default_parser_none_in_a_thread_uses_the_module_default():
    seen = {}
    main_default = arbo.get_default_parser()

    def work():
        seen["first"] = arbo.get_default_parser()
        arbo.set_default_parser(None)
        seen["after"] = arbo.get_default_parser()
        arbo.set_default_parser(parser=arbo.HTMLParser())
        seen["html"] = arbo.get_default_parser()

    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
    assert seen["first"] is not main_default and type(seen["first"]) is arbo.XMLParser
    assert seen["after"] is main_default  # the module default object itself
    assert type(seen["html"]) is arbo.HTMLParser
    assert arbo.get_default_parser() is main_default
