import pytest

import krux._trovil as trovil
import krux.arbo as arbo


@pytest.fixture
def cache():
    trovil._cache.clear()
    yield trovil._cache
    trovil._cache.clear()


def test_module_attributes_in_order():
    names = [n for n in vars(trovil) if not n.startswith("__")]
    assert names == ["re", "xpath_tokenizer_re", "xpath_tokenizer", "prepare_child", "prepare_star",
                     "prepare_self", "prepare_descendant", "prepare_parent", "prepare_predicate", "ops",
                     "_cache", "_build_path_iterator", "iterfind", "find", "findall", "findtext"]
    assert list(trovil.ops) == ["", "*", ".", "..", "//", "["]
    assert trovil.ops["["] is trovil.prepare_predicate
    assert trovil._build_path_iterator.__doc__.endswith("compile selector pattern")


@pytest.mark.parametrize("path, namespaces, key", [
    pytest.param("a", None, "a", id="plain"),
    pytest.param("a", {}, "a", id="empty-mapping"),
    pytest.param("a/", None, "a/*", id="trailing-slash"),
    pytest.param("x:a", {"x": "urn:x", None: "urn:d"}, ("x:a", "urn:d", ("x", "urn:x")), id="default"),
    pytest.param("x:a", {"y": "v", "x": "u"}, ("x:a", ("x", "u"), ("y", "v")), id="sorted"),
])
def test_cache_keys(cache, path, namespaces, key):
    selectors = trovil._build_path_iterator(path, namespaces)
    assert list(cache) == [key]
    assert cache[key] is selectors


def test_same_content_shares_entry(cache):
    first = trovil._build_path_iterator("x:a", {"x": "u", "y": "v"})
    assert trovil._build_path_iterator("x:a", {"y": "v", "x": "u"}) is first
    assert len(cache) == 1


def test_prefix_setting_keeps_entries_apart(cache):
    plain = trovil._build_path_iterator("p:a", None, False)
    assert len(cache) == 1
    with pytest.raises(SyntaxError) as info:
        trovil._build_path_iterator("p:a", None, True)
    assert str(info.value) == "prefix 'p' not found in prefix map"
    assert trovil._build_path_iterator("p:a", None, with_prefixes=False) is plain


def test_ambiguous_default_namespace(cache):
    trovil._build_path_iterator("a", {None: "u", "": "u"})
    with pytest.raises(ValueError) as info:
        trovil._build_path_iterator("a", {None: "urn:a", "": "urn:b"})
    assert str(info.value) == "Ambiguous default namespace provided: 'urn:a' versus 'urn:b'"


def test_ambiguity_checked_before_cache(cache):
    key = ("a", "urn:a", ("", "urn:b"))
    cache[key] = ["stale"]
    with pytest.raises(ValueError):
        trovil._build_path_iterator("a", {None: "urn:a", "": "urn:b"})


def test_cache_bound(cache):
    for i in range(101):
        trovil._build_path_iterator("a%d" % i, None)
    assert len(cache) == 101
    trovil._build_path_iterator("new", None)
    assert list(cache) == ["new"]


def test_absolute_path_empties_full_cache(cache):
    for i in range(101):
        trovil._build_path_iterator("a%d" % i, None)
    with pytest.raises(SyntaxError) as info:
        trovil._build_path_iterator("/", None)
    assert info.value.args == ("cannot use absolute path on element",)
    assert len(cache) == 0


@pytest.mark.parametrize("path, exc, message", [
    pytest.param("/a", SyntaxError, "cannot use absolute path on element", id="absolute"),
    pytest.param("", SyntaxError, "empty path expression", id="empty"),
    pytest.param("a[", SyntaxError, "invalid path", id="unclosed"),
    pytest.param("a/@b", KeyError, "@", id="attribute-step"),
    pytest.param("a/=b", KeyError, "=", id="equals-step"),
    pytest.param("a]", KeyError, "]", id="bracket-step"),
])
def test_compile_errors(cache, path, exc, message):
    with pytest.raises(exc) as info:
        trovil._build_path_iterator(path, None)
    assert type(info.value) is exc
    assert info.value.args == (message,)
    assert len(cache) == 0


def test_unhashable_key_and_unorderable_prefixes(cache):
    with pytest.raises(TypeError):
        trovil._build_path_iterator("a", {"x": []})
    with pytest.raises(TypeError):
        trovil._build_path_iterator("a", {"x": "u", 1: "v"})


def test_blank_path_compiles_to_child_step(cache):
    selectors = trovil._build_path_iterator("  ", None)
    assert [s.__qualname__ for s in selectors] == ["prepare_child.<locals>.select"]


def test_replaced_module_attributes_take_effect(cache, monkeypatch):
    calls = []

    def builder(next, token):
        calls.append(token)
        return trovil.prepare_self(next, token)

    monkeypatch.setitem(trovil.ops, "", builder)
    root = arbo.Element("r")
    assert trovil.find(root, "x") is root
    assert calls == [("", "x")]


def test_cache_lookup_errors_other_than_keyerror_propagate(monkeypatch):
    class Broken(dict):
        def __getitem__(self, key):
            raise RuntimeError("lookup")

    monkeypatch.setattr(trovil, "_cache", Broken())
    with pytest.raises(RuntimeError):
        trovil._build_path_iterator("a", None)


def test_builder_running_past_end_is_invalid_path(cache, monkeypatch):
    def greedy(next, token):
        while True:
            next()

    monkeypatch.setitem(trovil.ops, "", greedy)
    with pytest.raises(SyntaxError) as info:
        trovil._build_path_iterator("a/b", None)
    assert info.value.args == ("invalid path",)


# ---- query functions ------------------------------------------------------------------------------------


@pytest.fixture
def root():
    return arbo.fromstring(b"<r><a>t</a><a/><b></b></r>")


def test_queries(root):
    assert trovil.find(root, ".") is root
    assert trovil.findall(root, ".") == [root]
    assert trovil.find(root, "x") is None
    assert trovil.findall(root, "x") == []
    assert trovil.findtext(root, "x") is None
    assert trovil.findtext(root, "x", "d") == "d"
    assert trovil.findtext(root, "a") == "t"
    assert trovil.findtext(root, "b", "d") == ""
    assert trovil.findtext(root, "a[2]", default=5) == ""


def test_iterfind_raises_at_call_and_reads_lazily(root):
    with pytest.raises(SyntaxError):
        trovil.iterfind(root, "a[0]")
    it = trovil.iterfind(root, "a")
    root.remove(root[0])
    assert len(list(it)) == 1


def test_argument_errors(root):
    with pytest.raises(TypeError):
        trovil.find(root)
    with pytest.raises(TypeError):
        trovil.findtext(root, "a", None, None, True, 6)
    with pytest.raises(TypeError):
        trovil._build_path_iterator("a")
    with pytest.raises(TypeError):
        trovil.find(root, b"a")
