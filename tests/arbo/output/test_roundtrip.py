import io

import pytest

import krux.arbo as arbo

CASES = [
    pytest.param(b'<r xmlns:a="urn:a"><a:x a:y="1"><a:z/></a:x></r>', id="namespaces"),
    pytest.param(b'<r xmlns="urn:d"><x><y xmlns=""/></x></r>', id="default-namespaces"),
    pytest.param(b'<r a="&lt;&amp;&gt;&quot;&#10;&#9;" b="it\'s"/>', id="attribute-entities"),
    pytest.param(b"<r><![CDATA[<not> & markup]]></r>", id="cdata"),
    pytest.param(b"<!--top--><r><!-- inner - ish --><x/></r><!--end-->", id="comments"),
    pytest.param(b'<?first a="1"?><r><?target data?></r><?last?>', id="pis"),
    pytest.param(b'<!DOCTYPE r [<!ENTITY e "v"><!ELEMENT r ANY>]><r>&#233;</r>', id="doctype"),
    pytest.param('<r t="\u00e9\u20ac">caf\u00e9 \u65e5\u672c \U0001f642</r>'.encode(), id="non-ascii-utf8"),
    pytest.param('<?xml version="1.0" encoding="iso-8859-1"?><r>caf\u00e9</r>'.encode("iso-8859-1"),
                 id="latin1-source"),
    pytest.param('<?xml version="1.0" encoding="utf-16"?><r>\u65e5\u672c</r>'.encode("utf-16"),
                 id="utf16-source"),
    pytest.param(b"<r>one<a/>two<b>three</b>four</r>", id="mixed-content"),
]

ENCODINGS = [None, "utf-8", "iso-8859-1", "utf-16", "unicode", "koi8-r", "shift_jis"]


def canonical(data):
    return arbo.tostring(arbo.ElementTree(arbo.fromstring(data)), method="c14n")


@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.parametrize("source", CASES)
def test_tostring_roundtrip(source, encoding):
    tree = arbo.ElementTree(arbo.fromstring(source))
    data = arbo.tostring(tree, encoding=encoding)
    if isinstance(data, str):
        data = data.encode()
    assert canonical(data) == canonical(source)
    # canonical XML drops the document type: compare the plain text form too
    assert arbo.tostring(arbo.ElementTree(arbo.fromstring(data)), encoding="unicode") == \
        arbo.tostring(tree, encoding="unicode")


@pytest.mark.parametrize("source", CASES)
def test_pretty_and_write_roundtrip(source):
    tree = arbo.ElementTree(arbo.fromstring(source))
    out = io.BytesIO()
    tree.write(out, encoding="utf-8", xml_declaration=True)
    assert canonical(out.getvalue()) == canonical(source)
    out = io.BytesIO()
    tree.write_c14n(out)
    assert canonical(out.getvalue()) == canonical(source)


@pytest.mark.parametrize("source", CASES)
def test_c14n_is_a_fixed_point(source):
    once = canonical(source)
    assert canonical(once) == once


HTML_CASES = [
    pytest.param("<html><body><p>a<br>b</p><img src='x.png'><hr></body></html>", id="void-elements"),
    pytest.param("<html><body><p>caf\u00e9 &amp; <b>x</b></p></body></html>", id="entities"),
    pytest.param("<html><head><script>if (a < b) {}</script></head></html>", id="script"),
]


@pytest.mark.parametrize("source", HTML_CASES)
def test_html_roundtrip(source):
    doc = arbo.HTML(source)
    data = arbo.tostring(doc, method="html", encoding="utf-8")
    again = arbo.HTML(data.decode())
    assert arbo.tostring(again, method="html", encoding="utf-8") == data


HTML_TREE_CASES = [
    pytest.param('<?xml version="1.0"?><html><body>x</body></html>', b'\n<?xml version="1.0"?><html>', id="xml-pi"),
    pytest.param("<!--a--><?php echo 1 ?><html><body>x</body></html><!--z--><?q r?>",
                 b"\n<!--a--><?php echo 1 ?><html><body>x</body></html><!--z--><?q r?>", id="neighbours"),
]


@pytest.mark.parametrize("source, expected", HTML_TREE_CASES)
def test_html_document_level_nodes_roundtrip(source, expected):
    # the HTML parser ends a PI at ">": written in the XML form it would gain a "?" each time
    data = arbo.tostring(arbo.HTML(source).getroottree(), method="html")
    assert expected in data
    again = arbo.tostring(arbo.HTML(data).getroottree(), method="html")
    assert again == data


def test_html_void_elements_have_no_end_tags():
    doc = arbo.HTML("<html><body><br><img src='x'><p>t</p></body></html>")
    data = arbo.tostring(doc, method="html")
    assert b"<br>" in data and b"</br>" not in data
    assert b"<img src=\"x\">" in data and b"</img>" not in data
    assert b"<p>t</p>" in data
