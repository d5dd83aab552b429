import gc

import pytest

import krux._trovil as trovil
import krux.arbo as arbo

DOC = (b"<r><a x='1'><b>x<c/>y</b></a><a/><!--k--><?pi d?><b x=''/>"
       b"<d><a><a><e/></a></a></d></r>")


@pytest.fixture
def root():
    return arbo.fromstring(DOC)


def names(items):
    return [e.tag for e in items]


# ---- step selectors ---------------------------------------------------------------------------------


@pytest.mark.parametrize("path, expected", [
    pytest.param("a", ["a", "a"], id="child"),
    pytest.param("*", ["a", "a", "b", "d"], id="star-elements-only"),
    pytest.param(".", ["r"], id="self"),
    pytest.param(".//a", ["a", "a", "a", "a"], id="descendant"),
    pytest.param(".//*", ["a", "b", "c", "a", "b", "d", "a", "a", "e"], id="descendant-star"),
    pytest.param("a/..", ["r", "r"], id="parent-per-child"),
    pytest.param("..", [], id="parent-of-root"),
    pytest.param(".//a//e", ["e", "e"], id="nested-descendants-duplicate"),
    pytest.param("a/", ["b"], id="trailing-slash"),
    pytest.param("d//", ["a", "a", "e"], id="trailing-double-slash"),
    pytest.param("{*}a", ["a", "a"], id="any-namespace"),
    pytest.param("a/b/c", ["c"], id="chain"),
])
def test_steps(root, path, expected):
    assert names(trovil.findall(root, path)) == expected


def test_namespaced_steps():
    root = arbo.fromstring(b"<r xmlns:p='urn:p' xmlns:q='urn:q'><p:a/><q:a/><p:b/><a/></r>")
    assert names(root.findall("{urn:p}*")) == ["{urn:p}a", "{urn:p}b"]
    assert names(root.findall("{*}a")) == ["{urn:p}a", "{urn:q}a", "a"]
    assert names(root.findall("p:a", {"p": "urn:p"})) == ["{urn:p}a"]
    assert names(root.findall("a", {None: "urn:q"})) == ["{urn:q}a"]
    assert names(root.findall("a")) == ["a"]


@pytest.mark.parametrize("path", ["a//.", "a//..", "a//@x", "a//[1]"])
def test_invalid_descendant(root, path):
    with pytest.raises(SyntaxError) as info:
        trovil.findall(root, path)
    assert info.value.args[0] == "invalid descendant"


def test_blank_between_steps_gives_empty_tag(root):
    with pytest.raises(ValueError) as info:
        trovil.findall(root, "a /b")
    assert str(info.value) == "Empty tag name"
    assert trovil.findall(root, "a/b/c/ x") == []


def test_selector_names_and_protocol():
    for builder in ("prepare_child", "prepare_star", "prepare_self", "prepare_parent"):
        select = getattr(trovil, builder)(None, ("", "a"))
        assert select.__name__ == "select"
        assert select.__qualname__ == builder + ".<locals>.select"
        assert select.__module__ == "krux._trovil"
    with pytest.raises(TypeError):
        trovil.prepare_child(None)
    with pytest.raises(TypeError):
        trovil.prepare_child(next=None, token=("", "a"), other=1)
    select = trovil.prepare_child(next=None, token=("", "a"))
    with pytest.raises(TypeError):
        select()
    with pytest.raises(TypeError):
        select(1, 2)


def test_self_select_returns_its_argument():
    select = trovil.prepare_self(None, (".", ""))
    it = iter([])
    assert select(it) is it
    assert select(result=it) is it


def test_descendant_pulls_one_token():
    pulled = iter([("", "b"), ("/", "")])
    select = trovil.prepare_descendant(pulled.__next__, ("//", ""))
    assert select.__qualname__ == "prepare_descendant.<locals>.select"
    assert next(pulled) == ("/", "")


def test_selects_work_on_any_object_and_are_lazy():
    calls = []

    class Fake:
        def iterchildren(self, tag):
            calls.append(tag)
            return iter([1, 2])

    gen = trovil.prepare_child(None, ("", "t"))([Fake(), Fake()])
    assert calls == []
    assert next(gen) == 1
    assert calls == ["t"]
    assert list(gen) == [2, 1, 2]


def test_errors_surface_during_iteration():
    class Broken:
        def getparent(self):
            raise RuntimeError("boom")

    gen = trovil.prepare_parent(None, ("..", ""))([Broken()])
    with pytest.raises(RuntimeError):
        next(gen)


def test_non_iterable_result_fails_when_iterated():
    gen = trovil.prepare_star(None, ("*", ""))(5)
    with pytest.raises(TypeError):
        next(gen)


# ---- predicates ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("path, expected", [
    pytest.param("*[@x]", ["a", "b"], id="attribute-present-empty-value"),
    pytest.param("*[@x='']", ["b"], id="attribute-empty-value"),
    pytest.param("*[@x='1']", ["a"], id="attribute-value"),
    pytest.param('*[@x="1"]', ["a"], id="attribute-double-quotes"),
    pytest.param("*[ @x = '1' ]", ["a"], id="blanks"),
    pytest.param("*[b]", ["a"], id="child-present"),
    pytest.param("a[b='xy']", ["a"], id="child-joined-text"),
    pytest.param("a[b='x']", [], id="child-text-exact"),
    pytest.param("a/b[.='xy']", ["b"], id="self-text"),
    pytest.param("*[.='']", ["a", "b", "d"], id="self-text-empty"),
    pytest.param("a[1]", ["a"], id="position"),
    pytest.param("a[2]", ["a"], id="position-second"),
    pytest.param("a[5]", [], id="position-beyond"),
    pytest.param("a[99999999999999999999]", [], id="huge-position"),
    pytest.param("a[last()]", ["a"], id="last"),
    pytest.param("a[last()-1]", ["a"], id="last-minus-one"),
    pytest.param("a[last()-0]", ["a"], id="last-minus-zero"),
    pytest.param("a[last()-5]", [], id="last-beyond"),
    pytest.param("a[last()+1]", [], id="last-plus"),
    pytest.param("a[last()-99999999999999999999]", [], id="last-huge"),
    pytest.param("[1]", [], id="root-has-no-position"),
    pytest.param("[+1]", [], id="plus-is-a-name"),
    pytest.param("*[1]", ["a", "b", "d"], id="first-of-each-tag"),
    pytest.param("*[@x='<!>']", [], id="operator-characters-in-value"),
    pytest.param("*[@{urn:x!}x]", [], id="operator-characters-in-namespace"),
])
def test_predicates(root, path, expected):
    assert names(trovil.findall(root, path)) == expected


def test_positional_identity():
    root = arbo.fromstring(b"<r><a/><a x='1'/><a/></r>")
    assert trovil.findall(root, "a[2]") == [root[1]]
    assert trovil.findall(root, "a[last()]") == [root[2]]
    assert trovil.findall(root, "a[last()-1]") == [root[1]]
    assert trovil.findall(root, "a[@x][2]") == [root[1]]
    other = arbo.fromstring(b"<r><a x='1'/><a/><a x='1'/></r>")
    assert trovil.findall(other, "a[@x][2]") == []


def test_self_text_ignores_comment_content_and_own_tail():
    root = arbo.fromstring(b"<r><b>x<!--no-->y<c>z</c>w</b>tail</r>")
    assert trovil.findall(root, "b[.='xyzw']") == [root[0]]
    assert trovil.findall(root, "*[b='xyzw']") == []
    assert trovil.findall(root, ".[b='xyzw']") == [root]


@pytest.mark.parametrize("path, message", [
    pytest.param("a[@a=b]", "invalid predicate", id="unquoted"),
    pytest.param("a[*]", "invalid predicate", id="star"),
    pytest.param("a[.]", "invalid predicate", id="dot"),
    pytest.param("a[@*]", "invalid predicate", id="attr-star"),
    pytest.param("a[::b]", "invalid predicate", id="axis"),
    pytest.param("a[1='x']", "invalid predicate", id="integer-text"),
    pytest.param("a[last() - 1]", "invalid predicate", id="split-offset"),
    pytest.param("a[a b]", "invalid predicate", id="two-names"),
    pytest.param("a[@id!='1']", "invalid predicate", id="attr-not-equal"),
    pytest.param("a[@id!=\"1\"]", "invalid predicate", id="attr-not-equal-double-quotes"),
    pytest.param("a[@{urn:x}id!='1']", "invalid predicate", id="attr-not-equal-namespaced"),
    pytest.param("a[b!='x']", "invalid predicate", id="child-not-equal"),
    pytest.param("a[.!='x']", "invalid predicate", id="self-not-equal"),
    pytest.param("a[@id<'1']", "invalid predicate", id="attr-less"),
    pytest.param("a[@id>='1']", "invalid predicate", id="attr-greater-equal"),
    pytest.param("a[b>'1']", "invalid predicate", id="child-greater"),
    pytest.param("a[b!]", "invalid predicate", id="child-bang"),
    pytest.param("a[0]", "indices in path predicates are 1-based, not 0-based", id="zero"),
    pytest.param("a[-0]", "indices in path predicates are 1-based, not 0-based", id="minus-zero"),
    pytest.param("a[-1]", "path index >= 1 expected", id="negative"),
    pytest.param("a[-99999999999999999999]", "path index >= 1 expected", id="huge-negative"),
    pytest.param("a[position()]", "unsupported function", id="position-function"),
    pytest.param("a[count()-1]", "unsupported function", id="count"),
    pytest.param("a[last()-x]", "unsupported expression", id="offset-name"),
    pytest.param("a[last()-]", "unsupported expression", id="offset-dash"),
    pytest.param("a[", "invalid path", id="unclosed"),
    pytest.param("a[@b", "invalid path", id="unclosed-attribute"),
])
def test_predicate_errors(root, path, message):
    with pytest.raises(SyntaxError) as info:
        trovil.findall(root, path, with_prefixes=False)
    assert type(info.value) is SyntaxError
    assert info.value.args == (message,)


def test_predicate_consumes_through_bracket():
    stream = iter([("@", ""), ("", "a"), ("]", ""), ("/", "")])
    select = trovil.prepare_predicate(stream.__next__, ("[", ""))
    assert select.__qualname__ == "prepare_predicate.<locals>.select"
    assert next(stream) == ("/", "")


def test_predicate_on_fake_elements():
    class Fake:
        def __init__(self, value):
            self.value = value

        def get(self, key):
            return self.value

    items = [Fake("v"), Fake(None), Fake("w")]
    select = trovil.prepare_predicate(iter([("@", ""), ("", "k"), ("=", ""), ("'v'", ""), ("]", "")]).__next__,
                                      ("[", ""))
    assert list(select(items)) == [items[0]]


# ---- depth and laziness --------------------------------------------------------------------------------


def deep(depth):
    root = arbo.fromstring(b"<a>" * (depth + 1) + b"</a>" * (depth + 1), arbo.XMLParser(huge_tree=True))
    *_, leaf = root.iter()
    return root, leaf


def test_deep_tree():
    root, leaf = deep(100000)
    assert trovil.find(root, ".//a") is root[0]
    found = trovil.findall(root, ".//a")
    assert len(found) == 100000 and found[-1] is leaf
    assert trovil.findall(leaf, "..") == [leaf.getparent()]
    assert trovil.find(root, ".//a[last()]") is root[0]


def test_find_stops_at_first_match():
    seen = []

    class Fake:
        def iterdescendants(self, tag):
            for i in range(10):
                seen.append(i)
                yield i

    assert trovil.find(Fake(), ".//x") == 0
    assert seen == [0]


def test_dropped_iterators_are_collected(root):
    it = trovil.iterfind(root, ".//a[1]")
    next(it)
    del it
    gc.collect()


@pytest.mark.parametrize("path, message", [
    pytest.param("a[last()]", "unsupported function", id="last"),
    pytest.param("a[last()-1]", "unsupported function", id="last-offset"),
])
def test_default_namespace_reaches_function_names(path, message):
    # The tokenizer gives the function name the default namespace too, so it is no longer "last".
    root = arbo.fromstring(b"<r xmlns='urn:d'><a/></r>")
    with pytest.raises(SyntaxError) as info:
        trovil.findall(root, path, {None: "urn:d"})
    assert info.value.args == (message,)
    assert trovil.findall(root, "a[1]", {None: "urn:d"}) == [root[0]]
