"""The xml-stylesheet processing instruction: which instructions get its class, parseXSL() for external and
embedded stylesheets, and set('href', ...)."""
import pytest

from krux import arbo

XSL_NS = "http://www.w3.org/1999/XSL/Transform"
STYLESHEET = ('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:template match="/"><styled/></xsl:template>'
              '</xsl:stylesheet>' % XSL_NS)


def first_pi(text):
    return arbo.XML(text + "<doc/>").getprevious()


@pytest.mark.parametrize("pi, cls", [
    pytest.param('<?xml-stylesheet type="text/xsl" href="s.xsl"?>', "_XSLTProcessingInstruction", id="text-xsl"),
    pytest.param('<?xml-stylesheet href="s.xsl" type="text/xml"?>', "_XSLTProcessingInstruction", id="text-xml"),
    pytest.param('<?xml-stylesheet href="http://x/text/xml.css" type="text/css"?>', "_XSLTProcessingInstruction",
                 id="text-xml-inside-url"),
    pytest.param('<?xml-stylesheet type="text/css" href="s.css"?>', "_ProcessingInstruction", id="css"),
    pytest.param('<?XML-Stylesheet type="text/xsl" href="s.xsl"?>', "_ProcessingInstruction", id="upper-case"),
    pytest.param('<?xml-stylesheet?>', "_ProcessingInstruction", id="no-data"),
])
def test_class_of_stylesheet_instructions(pi, cls):
    assert type(first_pi(pi)).__name__ == cls


def test_parse_external_stylesheet_relative_to_the_document(tmp_path, monkeypatch):
    (tmp_path / "style.xsl").write_text(STYLESHEET)
    (tmp_path / "doc.xml").write_text('<?xml-stylesheet type="text/xsl" href=\'style.xsl\'?><doc/>')
    monkeypatch.chdir("/")
    tree = arbo.parse(str(tmp_path / "doc.xml"))
    pi = tree.getroot().getprevious()
    style = pi.parseXSL()
    assert style.getroot().tag == "{%s}stylesheet" % XSL_NS
    assert str(arbo.XSLT(style)(tree)).endswith("<styled/>\n")
    assert pi.parseXSL(arbo.XMLParser()).getroot().tag == "{%s}stylesheet" % XSL_NS
    with pytest.raises(TypeError):
        pi.parseXSL("not a parser")


def test_missing_external_stylesheet(tmp_path):
    (tmp_path / "doc.xml").write_text('<?xml-stylesheet type="text/xsl" href="missing.xsl"?><doc/>')
    pi = arbo.parse(str(tmp_path / "doc.xml")).getroot().getprevious()
    with pytest.raises(OSError):
        pi.parseXSL()


@pytest.mark.parametrize("data", [
    pytest.param('type="text/xsl"', id="no-href"),
    pytest.param('type="text/xsl" href="a.xsl" href="b.xsl"', id="two-hrefs"),
])
def test_malformed_pseudo_attributes(data):
    with pytest.raises(ValueError) as info:
        first_pi("<?xml-stylesheet %s?>" % data).parseXSL()
    assert str(info.value) == "malformed PI attributes"


EMBEDDED = ('<?xml-stylesheet type="text/xsl" href="#%s"?>'
            '<doc><xsl:stylesheet version="1.0" xmlns:xsl="%s" xml:id="%s"><xsl:template match="/"><found/>'
            '</xsl:template></xsl:stylesheet>%s</doc>')


def test_embedded_stylesheet_by_xml_id():
    tree = arbo.ElementTree(arbo.XML(EMBEDDED % ("style", XSL_NS, "style", "")))
    style = tree.getroot().getprevious().parseXSL()
    assert style.getroot() is tree.getroot()[0]
    assert str(arbo.XSLT(style)(arbo.XML("<x/>"))).endswith("<found/>\n")


@pytest.mark.parametrize("target, extra, message", [
    pytest.param("nobody", "", "reference to non-existing embedded stylesheet", id="missing"),
    pytest.param("style", '<xsl:stylesheet version="1.0" xmlns:xsl="%s" xml:id="style"/>' % XSL_NS,
                 "ambiguous reference to embedded stylesheet", id="ambiguous"),
])
def test_embedded_stylesheet_errors(target, extra, message):
    # without the ID table the search looks at every stylesheet element of the document
    root = arbo.XML(EMBEDDED % (target, XSL_NS, "style", extra), arbo.XMLParser(collect_ids=False))
    with pytest.raises(ValueError) as info:
        root.getprevious().parseXSL()
    assert str(info.value) == message


def test_pi_without_content():
    pi = first_pi('<?xml-stylesheet type="text/xsl" href="s.xsl"?>')
    pi.text = None
    with pytest.raises(ValueError) as info:
        pi.parseXSL()
    assert str(info.value) == "PI lacks content"


@pytest.mark.parametrize("data, value, expected", [
    pytest.param('type="text/xsl" href="old.xsl"', "new.xsl", ' type="text/xsl" href="new.xsl"', id="replace"),
    pytest.param("type='text/xsl' href='old.xsl'", "new.xsl", ' type=\'text/xsl\' href="new.xsl"', id="single-quotes"),
    pytest.param('type="text/xsl"', "added.xsl", ' type="text/xsl" href="added.xsl"', id="add"),
    pytest.param('type="text/xsl" href="old.xsl"', None, ' type="text/xsl"', id="remove"),
    pytest.param('type="text/xsl" href="old.xsl"', "C:\\new\\1.xsl", ' type="text/xsl" href="C:\\new\\1.xsl"',
                 id="backslashes-literal"),
    pytest.param('type="text/xsl" href="old.xsl"', r"\1x", ' type="text/xsl" href="\\1x"', id="no-template"),
])
def test_set_href(data, value, expected):
    pi = first_pi("<?xml-stylesheet %s?>" % data)
    assert pi.set("href", value) is None
    assert pi.text == expected


@pytest.mark.parametrize("key, value, error, message", [
    pytest.param("type", "x", AttributeError, "only setting the 'href' attribute is supported on XSLT-PIs", id="key"),
    pytest.param("href", "a>b", ValueError, "Invalid URL, must not contain '\"' or '>'", id="gt"),
    pytest.param("href", 'a"b', ValueError, "Invalid URL, must not contain '\"' or '>'", id="quote"),
    pytest.param("href", 42, TypeError, None, id="not-a-sequence"),
])
def test_set_errors(key, value, error, message):
    pi = first_pi('<?xml-stylesheet type="text/xsl" href="s.xsl"?>')
    with pytest.raises(error) as info:
        pi.set(key, value)
    if message:
        assert str(info.value) == message
    assert pi.text == 'type="text/xsl" href="s.xsl"'
