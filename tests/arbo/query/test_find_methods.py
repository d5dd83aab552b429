import warnings

import pytest

import krux._trovil as trovil
import krux.arbo as arbo


@pytest.fixture
def root():
    return arbo.fromstring(b"<r xmlns:p='urn:p'><p:a>x</p:a><b>y</b><b/></r>")


def test_element_methods(root):
    assert root.find("b").text == "y"
    assert root.find(path="p:a", namespaces={"p": "urn:p"}).text == "x"
    assert root.findtext("b") == "y"
    assert root.findtext("b[2]") == ""
    assert root.findtext("zz") is None
    assert root.findtext("zz", "d") == "d"
    assert root.findtext("zz", default="d", namespaces=None) == "d"
    assert [e.tag for e in root.findall("*")] == ["{urn:p}a", "b", "b"]
    it = root.iterfind("b")
    assert iter(it) is it
    assert len(list(it)) == 2


def test_qname_path(root):
    assert root.find(arbo.QName("urn:p", "a")) is root.find("{urn:p}a")
    assert root.findall(arbo.QName("b")) == root.findall("b")


def test_xml_documents_resolve_prefixes(root):
    with pytest.raises(SyntaxError) as info:
        root.find("p:a")
    assert str(info.value) == "prefix 'p' not found in prefix map"


def test_html_documents_keep_colon_names():
    html = arbo.HTML("<html><body><div>t</div></body></html>")
    body = html[0]
    for call in (body.find, body.findall, body.findtext, body.iterfind):
        call("p:a")  # no prefix resolution, so no SyntaxError
    assert body.find("p:a") is None
    assert body.findtext("div") == "t"
    assert body.findall("p:a", {"p": "urn:p"}) == []


def test_with_prefixes_reaches_module(root, monkeypatch):
    seen = []

    def fake(elem, path, namespaces, with_prefixes):
        seen.append((elem, path, namespaces, with_prefixes))
        return "result"

    monkeypatch.setattr(trovil, "find", fake)
    assert root.find("a", {"x": "u"}) == "result"
    html = arbo.HTML("<html><body/></html>")
    html.find("q")
    assert seen == [(root, "a", {"x": "u"}, True), (html, "q", None, False)]


def test_findtext_arguments_reach_module(root, monkeypatch):
    seen = []
    monkeypatch.setattr(trovil, "findtext", lambda *a, **k: seen.append((a, k)))
    root.findtext("a", 1, {"x": "u"})
    assert seen == [((root, "a", 1, {"x": "u"}), {"with_prefixes": True})]


def test_method_argument_errors(root):
    with pytest.raises(TypeError):
        root.find()
    with pytest.raises(TypeError):
        root.find("a", None, 3)
    with pytest.raises(TypeError):
        root.findall("a", bogus=1)
    with pytest.raises(TypeError):
        root.findtext("a", None, None, None)


def test_uninitialised_proxy():
    elem = arbo._Element.__new__(arbo._Element)
    with pytest.raises(AssertionError):
        elem.find("a")
    assert elem.findall("..") == []
    assert elem.findall(".")[0] is elem


# ---- the tree's find family -----------------------------------------------------------------------------


def test_tree_methods(root):
    tree = root.getroottree()
    assert tree.find("b") is root[1]
    assert tree.findtext("b") == "y"
    assert tree.findtext("zz", "d") == "d"
    assert tree.findall("b") == root.findall("b")
    assert list(tree.iterfind("p:a", {"p": "urn:p"})) == [root[0]]


@pytest.mark.parametrize("method", ["find", "findall", "findtext", "iterfind"])
def test_tree_absolute_path_warns(root, method):
    tree = root.getroottree()
    with pytest.warns(FutureWarning) as record:
        result = getattr(tree, method)("/b")
    assert str(record[0].message) == (
        "This search incorrectly ignores the root element, and will be fixed in a future version.  "
        "If you rely on the current behaviour, change it to './b'")
    expected = getattr(tree, method)("./b")
    if method in ("findall", "iterfind"):
        assert list(result) == list(expected)
    else:
        assert result == expected


def test_tree_absolute_path_as_error_runs_no_search(root, monkeypatch):
    calls = []
    monkeypatch.setattr(trovil, "findall", lambda *a, **k: calls.append(a))
    tree = root.getroottree()
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        with pytest.raises(FutureWarning):
            tree.findall("/b")
    assert calls == []


def test_tree_bytes_path_not_rewritten(root):
    tree = root.getroottree()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError):
            tree.find(b"/b")


def test_empty_tree_asserts():
    tree = arbo.ElementTree()
    for method in ("find", "findall", "findtext", "iterfind"):
        with pytest.raises(AssertionError) as info:
            getattr(tree, method)("a")
        assert str(info.value) == "ElementTree not initialized, missing root"
