import pytest

import krux.arbo as arbo


@pytest.mark.parametrize("args, text, namespace, localname", [
    pytest.param(("{u}a",), "{u}a", "u", "a", id="braces"),
    pytest.param(("a",), "a", None, "a", id="plain"),
    pytest.param(("{}a",), "a", None, "a", id="empty-braces"),
    pytest.param(("u", "a"), "{u}a", "u", "a", id="uri-and-name"),
    pytest.param(("{u}b", "a"), "{u}a", "u", "a", id="replace-local"),
    pytest.param((None, "a"), "a", None, "a", id="none-first"),
    pytest.param((b"{u}a",), "{u}a", "u", "a", id="bytes"),
])
def test_qname_parts(args, text, namespace, localname):
    q = arbo.QName(*args)
    assert (q.text, q.namespace, q.localname) == (text, namespace, localname)
    assert str(q) == text


def test_qname_from_element_and_qname():
    assert arbo.QName(arbo.Element("{u}b"), "a").text == "{u}a"
    assert arbo.QName(arbo.Element("b"), "a").text == "{b}a"
    assert arbo.QName(arbo.QName("{u}x")).text == "{u}x"
    with pytest.raises(ValueError) as info:
        arbo.QName(arbo.Comment("c"))
    assert str(info.value) == "Invalid input tag of type <class 'builtin_function_or_method'>"


@pytest.mark.parametrize("args, exc, message", [
    pytest.param((None,), ValueError, "Invalid input tag of type <class 'NoneType'>", id="none"),
    pytest.param((None, None), ValueError, "Invalid input tag of type <class 'NoneType'>", id="none-none"),
    pytest.param(("",), ValueError, "Empty tag name", id="empty"),
    pytest.param(("{u}",), ValueError, "Empty tag name", id="ns-only"),
    pytest.param(("{u",), ValueError, "Invalid tag name", id="unclosed"),
    pytest.param(("a:b",), ValueError, "Invalid tag name 'a:b'", id="colon"),
    pytest.param((12,), ValueError, "Invalid tag name '12'", id="int"),
    pytest.param(("u", ""), ValueError, "Invalid tag name ''", id="empty-tag"),
    pytest.param(("u", 5), TypeError, "Argument must be bytes or unicode, got 'int'", id="int-tag"),
])
def test_qname_errors(args, exc, message):
    with pytest.raises(exc) as info:
        arbo.QName(*args)
    assert str(info.value) == message


def test_failed_reinit_keeps_fields():
    q = arbo.QName("{u}a")
    with pytest.raises(ValueError):
        q.__init__("")
    assert q.text == "{u}a"
    fresh = arbo.QName.__new__(arbo.QName)
    assert fresh.text is None and fresh.namespace is None
    with pytest.raises(AttributeError):
        q.text = "x"


def test_qname_compares_and_hashes_like_text():
    q = arbo.QName("{u}a")
    assert q == "{u}a" and "{u}a" == q
    assert hash(q) == hash("{u}a")
    assert q in {"{u}a"}
    assert q == arbo.QName("u", "a")
    assert arbo.QName("a") < arbo.QName("b")
    assert q != 5


def test_qname_comparison_with_failing_str():
    class Bad:
        def __str__(self):
            raise ValueError("no")

    assert (arbo.QName("a") == Bad()) is False

    class Worse:
        def __str__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        arbo.QName("a") == Worse()


def test_cdata():
    assert type(arbo.CDATA("")) is arbo.CDATA
    arbo.CDATA(data="x")
    for bad in (None, 1):
        with pytest.raises(TypeError):
            arbo.CDATA(bad)
    with pytest.raises(TypeError):
        arbo.CDATA()
    el = arbo.Element("e")
    el.text = "kept"
    with pytest.raises(TypeError) as info:
        el.text = arbo.CDATA.__new__(arbo.CDATA)
    assert str(info.value) == "Argument must be bytes or unicode, got 'CDATA'"
    assert el.text == "kept"


@pytest.mark.parametrize("data", ["]]>", "a]]>b", b"x]]>", "]]>]]>"])
def test_cdata_end_marker_is_refused_when_set_as_text(data):
    # The marker is kept as given; putting it into the tree would end the section early.
    el = arbo.Element("e")
    el.text = "kept"
    marker = arbo.CDATA(data)
    with pytest.raises(ValueError) as info:
        el.text = marker
    assert str(info.value) == "']]>' not allowed inside CDATA"
    assert el.text == "kept"


@pytest.mark.parametrize("data", ["]]", "]>", "] ]>", "<![CDATA["])
def test_cdata_takes_near_misses(data):
    el = arbo.Element("e")
    el.text = arbo.CDATA(data)
    assert el.text == data
