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
    assert str(info.value) == "unknown encoding: 'b'xyz''"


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
