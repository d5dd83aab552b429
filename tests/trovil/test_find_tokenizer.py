import pytest

import krux._trovil as trovil


def tokens(pattern, namespaces=None, **kw):
    return list(trovil.xpath_tokenizer(pattern, namespaces, **kw))


@pytest.mark.parametrize("pattern, expected", [
    pytest.param("", [], id="empty"),
    pytest.param("a/b", [("", "a"), ("/", ""), ("", "b")], id="steps"),
    pytest.param("{urn:x}a//b[@c='d']",
                 [("", "{urn:x}a"), ("//", ""), ("", "b"), ("[", ""), ("@", ""), ("", "c"), ("=", ""),
                  ("'d'", ""), ("]", "")], id="brace-descendant-predicate"),
    pytest.param("a[last()-1]", [("", "a"), ("[", ""), ("", "last"), ("()", ""), ("", "-1"), ("]", "")],
                 id="last"),
    pytest.param("a[ 1 ]", [("", "a"), ("[", ""), ("", ""), ("", "1"), ("", ""), ("]", "")], id="blanks"),
    pytest.param("{*}c", [("", "{*}c")], id="any-namespace"),
    pytest.param("a.b*", [("", "a.b*")], id="name-with-dot-star"),
    pytest.param('[.="x\'y"]', [("[", ""), (".", ""), ("=", ""), ('"x\'y"', ""), ("]", "")], id="double-quoted"),
    pytest.param("..", [("..", "")], id="parent"),
    pytest.param("*", [("*", "")], id="star"),
])
def test_plain_tokens(pattern, expected):
    assert tokens(pattern) == expected


def test_regex_text():
    assert trovil.xpath_tokenizer_re.pattern == (
        "('[^']*'|\"[^\"]*\"|::|//?|\\.\\.|\\(\\)|[/.*:\\[\\]\\(\\)@=])|"
        "((?:\\{[^}]+\\})?[^/\\[\\]\\(\\)@=\\s]+)|\\s+")
    assert len(trovil.xpath_tokenizer_re.pattern) == 89


@pytest.mark.parametrize("pattern, namespaces, kw, expected", [
    pytest.param("x:a", {"x": "urn:x"}, {}, [("", "{urn:x}a")], id="prefix"),
    pytest.param("a::b", {"a": "urn:a"}, {}, [("", "{urn:a}:b")], id="double-colon-name"),
    pytest.param("p:a", None, {"with_prefixes": False}, [("", "p:a")], id="no-prefixes"),
    pytest.param("p:a", {"": "urn:d"}, {"with_prefixes": False}, [("", "{urn:d}p:a")], id="no-prefixes-default"),
    pytest.param("a", {None: "urn:a", "": "urn:b"}, {}, [("", "{urn:a}a")], id="none-key-wins"),
    pytest.param("a", {None: "", "": "urn:b"}, {}, [("", "{urn:b}a")], id="false-none-key"),
    pytest.param("a", {"": "urn:b"}, {}, [("", "{urn:b}a")], id="empty-key"),
    pytest.param("a", {"p": "urn:p"}, {}, [("", "a")], id="no-default"),
    pytest.param("a/@b", {"": "urn:d"}, {}, [("", "{urn:d}a"), ("/", ""), ("@", ""), ("", "b")],
                 id="attribute-keeps-bare-name"),
    pytest.param("@ b", {"": "urn:d"}, {}, [("@", ""), ("", ""), ("", "{urn:d}b")], id="blank-clears-attribute"),
    pytest.param("@p:b", {"p": "urn:p"}, {}, [("@", ""), ("", "{urn:p}b")], id="prefixed-attribute"),
    pytest.param("a[2]", {"": "urn:d"}, {}, [("", "{urn:d}a"), ("[", ""), ("", "2"), ("]", "")], id="digits"),
    pytest.param("*", {"": "urn:d"}, {}, [("*", "")], id="star-default"),
    pytest.param("{urn:x}a", {"": "urn:d"}, {}, [("", "{urn:x}a")], id="braced-untouched"),
])
def test_resolution(pattern, namespaces, kw, expected):
    assert tokens(pattern, namespaces, **kw) == expected


def test_lazy_and_prefix_error_after_earlier_tokens():
    gen = trovil.xpath_tokenizer("a/x:b")
    assert next(gen) == ("", "a")
    assert next(gen) == ("/", "")
    with pytest.raises(SyntaxError) as info:
        next(gen)
    assert str(info.value) == "prefix 'x' not found in prefix map"
    with pytest.raises(StopIteration):
        next(gen)


@pytest.mark.parametrize("namespaces", [None, {}, {"y": "urn:y"}], ids=["none", "empty", "other"])
def test_prefix_missing(namespaces):
    with pytest.raises(SyntaxError) as info:
        tokens("x:a", namespaces)
    assert info.value.args[0] == "prefix 'x' not found in prefix map"


def test_mapping_without_get_fails_at_first_request():
    class Mapping:
        def __bool__(self):
            return True
    gen = trovil.xpath_tokenizer("a", Mapping())
    with pytest.raises(AttributeError):
        next(gen)


def test_unchanged_tokens_are_the_scanned_tuples():
    class Regex:
        def __init__(self, found):
            self.found = found

        def findall(self, pattern):
            return self.found
    op = ("/", "")
    saved = trovil.xpath_tokenizer_re
    trovil.xpath_tokenizer_re = Regex([op])
    try:
        assert next(trovil.xpath_tokenizer("ignored")) is op
    finally:
        trovil.xpath_tokenizer_re = saved


def test_argument_errors():
    with pytest.raises(TypeError):
        trovil.xpath_tokenizer()
    with pytest.raises(TypeError):
        trovil.xpath_tokenizer("a", None, True, 4)
    with pytest.raises(TypeError):
        trovil.xpath_tokenizer("a", bogus=1)
