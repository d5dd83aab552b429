"""cssselect and the small krux.cssselect module behind it."""
import pytest

from krux import arbo
from krux.cssselect import CSSSelector, ExpressionError, SelectorSyntaxError, css_to_xpath

HTML = """<div id="top" class="box main"><p class="x">a</p><span><p lang="en-US" data-k="abc">b</p>
<a href="http://x/y.png" title="it's &quot;q&quot;">c</a></span></div>"""


@pytest.fixture
def root():
    return arbo.fromstring(HTML)


def texts(result):
    return [e.text for e in result]


@pytest.mark.parametrize("css, expected", [
    pytest.param("p", ["a", "b"], id="type"),
    pytest.param("*", [None, "a", None, "b", "c"], id="universal"),
    pytest.param(".x", ["a"], id="class"),
    pytest.param(".main", [None], id="class-among-several"),
    pytest.param("#top > p", ["a"], id="id-and-child"),
    pytest.param("div p", ["a", "b"], id="descendant"),
    pytest.param("span > p, p.x", ["a", "b"], id="group-in-document-order"),
    pytest.param("[lang]", ["b"], id="attribute-present"),
    pytest.param("[lang|=en]", ["b"], id="dash-match"),
    pytest.param("[data-k^=ab]", ["b"], id="prefix"),
    pytest.param("[href$='.png']", ["c"], id="suffix"),
    pytest.param("[data-k*=b]", ["b"], id="substring"),
    pytest.param("[class~=box]", [None], id="word"),
    pytest.param("[title=\"it's \\\"q\\\"\"]", ["c"], id="quotes-in-value"),
    pytest.param("p[data-k='abc'][lang]", ["b"], id="two-attributes"),
])
def test_selectors(root, css, expected):
    assert texts(root.cssselect(css)) == expected
    assert texts(CSSSelector(css)(root)) == expected


def test_selector_attributes():
    selector = CSSSelector("div > p")
    assert selector.css == "div > p"
    assert selector.path == css_to_xpath("div > p") == "descendant-or-self::div/p"


def test_html_translator_lowercases_names():
    doc = arbo.HTML("<html><body><DIV CLASS='a'><P>t</P></DIV></body></html>")
    assert texts(doc.cssselect("DIV > P", translator="html")) == ["t"]
    assert doc.cssselect("DIV > P") == []


@pytest.mark.parametrize("css, error", [
    pytest.param("p:first-child", ExpressionError, id="pseudo-class"),
    pytest.param("p + p", ExpressionError, id="sibling"),
    pytest.param("ns|p", ExpressionError, id="namespace"),
    pytest.param("", SelectorSyntaxError, id="empty"),
    pytest.param("p[", SelectorSyntaxError, id="unclosed"),
    pytest.param("p >", SelectorSyntaxError, id="dangling-combinator"),
    pytest.param("[a=]", SelectorSyntaxError, id="no-value"),
    pytest.param("t\\*d", ExpressionError, id="escaped-name-is-no-xml-name"),
    pytest.param("p -b", ExpressionError, id="hyphen-name-is-no-xml-name"),
    pytest.param("[-b]", ExpressionError, id="attribute-name-is-no-xml-name"),
    pytest.param('[a="x\x05"]', ExpressionError, id="value-with-a-control-character"),
])
def test_unsupported_and_invalid_selectors(root, css, error):
    with pytest.raises(error):
        root.cssselect(css)
    assert issubclass(error, ValueError)


def test_translator_is_passed_on(root):
    with pytest.raises(ValueError) as info:
        root.cssselect("p", translator="xhtml")
    assert str(info.value) == "unknown translator 'xhtml': use 'xml' or 'html'"


def test_cssselect_arguments(root):
    with pytest.raises(TypeError):
        root.cssselect("p", "xml")
    with pytest.raises(TypeError):
        root.cssselect()
