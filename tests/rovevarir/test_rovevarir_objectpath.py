"""krux.rovevarir ObjectPath: compiling text and sequence paths, following them with and without defaults,
and setting or adding values along them."""
import pytest

from krux import arbo

TREE = "<root><a><b>1</b><b>2</b></a></root>"


@pytest.fixture
def root(rovevarir):
    return rovevarir.fromstring(TREE)


@pytest.mark.parametrize("path, expected", [
    pytest.param("root.a.b", "1", id="first"),
    pytest.param("root.a.b[1]", "2", id="second"),
    pytest.param("root.a.b[-1]", "2", id="last"),
    pytest.param("root.a.b[-2]", "1", id="second-last"),
    pytest.param(".a.b", "1", id="relative"),
    pytest.param(" root . a . b [ 1 ] ", "2", id="blanks"),
    pytest.param("root[0].a.b", "1", id="root-index-zero"),
    pytest.param(b"root.a.b", "1", id="bytes"),
    pytest.param(["root", "a", "b[1]"], "2", id="list"),
    pytest.param(("", "a", "b"), "1", id="relative-tuple"),
    pytest.param(["root", "{}a", "b"], "1", id="list-empty-braces-inherit"),
])
def test_find(rovevarir, root, path, expected):
    p = rovevarir.ObjectPath(path)
    assert p(root).text == expected
    assert p.find(root).text == expected
    assert p.hasattr(root)


def test_self_and_root_paths(rovevarir, root):
    assert rovevarir.ObjectPath(".")(root) is root
    assert rovevarir.ObjectPath("root")(root) is root


def test_path_text(rovevarir):
    assert str(rovevarir.ObjectPath(["root", "a", "b[1]"])) == "root.a.b[1]"
    assert str(rovevarir.ObjectPath(" root . a ")) == " root . a "


@pytest.mark.parametrize("path, error, message", [
    pytest.param("root.a.b[2]", AttributeError, "no such child: b", id="index-beyond"),
    pytest.param("root.a.x", AttributeError, "no such child: x", id="missing-name"),
    pytest.param("other.a", ValueError, "root element does not match: need other, got root", id="other-root"),
])
def test_missing_targets(rovevarir, root, path, error, message):
    p = rovevarir.ObjectPath(path)
    with pytest.raises(error) as info:
        p(root)
    assert str(info.value) == message
    assert p(root, "dflt") == "dflt"
    if error is AttributeError:
        assert p.hasattr(root) is False
    else:
        with pytest.raises(ValueError):
            p.hasattr(root)


@pytest.mark.parametrize("path, error, message", [
    pytest.param("root..a", ValueError, "invalid path", id="double-dot"),
    pytest.param("root.a.", ValueError, "invalid path", id="trailing-dot"),
    pytest.param("root a", ValueError, "invalid path", id="missing-dot"),
    pytest.param("root.a[x]", ValueError, "invalid path", id="bad-index"),
    pytest.param("", ValueError, "invalid path", id="empty"),
    pytest.param("root[1].a", ValueError, "index not allowed on root node", id="root-index"),
    pytest.param("root.a[1-2]", ValueError, None, id="index-int-error"),
    pytest.param([], ValueError, "invalid path", id="empty-list"),
    pytest.param(["root", "a[1"], ValueError, "index must be enclosed in []", id="unclosed-index"),
    pytest.param(["root[1]", "a"], ValueError, "index not allowed on root node", id="list-root-index"),
    pytest.param(["root", ""], ValueError, "Empty tag name", id="empty-later-item"),
    pytest.param(["root", "{a"], ValueError, "Invalid tag name", id="unclosed-brace"),
    pytest.param(b"r\xc3\xa9", UnicodeDecodeError, None, id="non-ascii-bytes"),
    pytest.param(5, TypeError, None, id="not-a-path"),
])
def test_compile_errors(rovevarir, path, error, message):
    with pytest.raises(error) as info:
        rovevarir.ObjectPath(path)
    if message is not None:
        assert str(info.value) == message


def test_namespaces(rovevarir):
    root = rovevarir.fromstring("<root xmlns='urn:x'><a>1</a><a xmlns=''>2</a></root>")
    assert rovevarir.ObjectPath("root.a")(root).text == "1"
    assert rovevarir.ObjectPath("root.{}a")(root).text == "2"
    assert rovevarir.ObjectPath("{urn:x}root.a")(root).text == "1"
    with pytest.raises(ValueError, match="^root element does not match: need {urn:y}root, got {urn:x}root$"):
        rovevarir.ObjectPath("{urn:y}root.a")(root)
    plain = rovevarir.fromstring("<root><a xmlns='urn:q'>q</a></root>")
    assert rovevarir.ObjectPath("root.a")(plain).text == "q"  # no namespace at the root: any namespace below


def test_call_arguments(rovevarir, root):
    p = rovevarir.ObjectPath("root.a")
    with pytest.raises(TypeError, match="^invalid number of arguments: needs one or two$"):
        p(root, 1, 2)
    with pytest.raises(TypeError) as info:
        p(None)
    assert "root" in str(info.value)
    with pytest.raises(TypeError):
        p()


@pytest.mark.parametrize("path, method, check", [
    pytest.param("root.c.d", "setattr", lambda r: r.c.d == 5 and r.c.d.get("{urn:krux:rovevarir:pytype}pytype") == "int",
                 id="create-chain"),
    pytest.param("root.a.b", "addattr", lambda r: [b.pyval for b in r.a.b] == [1, 2, 5], id="add-third"),
    pytest.param("root.a.b", "setattr", lambda r: [b.pyval for b in r.a.b] == [5, 2], id="replace-first"),
    pytest.param("root.a.b[1]", "setattr", lambda r: [b.pyval for b in r.a.b] == [1, 5], id="replace-second"),
    pytest.param("root.{urn:n}n", "setattr", lambda r: r["{urn:n}n"] == 5, id="namespaced"),
    pytest.param("root.a.c", "addattr", lambda r: r.a.c == 5 and r.a.countchildren() == 3, id="add-missing"),
])
def test_set_and_add(rovevarir, root, path, method, check):
    getattr(rovevarir.ObjectPath(path), method)(root, 5)
    assert check(root)


@pytest.mark.parametrize("path, message", [
    pytest.param("root.a.b[5]", "creating indexed path attributes is not supported", id="indexed"),
    pytest.param("root", "cannot update root node", id="root"),
    pytest.param(".", "cannot update root node", id="self"),
])
def test_set_errors(rovevarir, root, path, message):
    with pytest.raises(TypeError) as info:
        rovevarir.ObjectPath(path).setattr(root, 5)
    assert str(info.value) == message


def test_failed_creation_leaves_no_half_built_elements(rovevarir, root):
    before = arbo.tostring(root)
    with pytest.raises(TypeError, match="^creating indexed path attributes is not supported$"):
        rovevarir.ObjectPath("root.c.d.e[1]").setattr(root, 5)

    class Bad:
        def __str__(self):
            raise RuntimeError("no text")
    with pytest.raises(RuntimeError):
        rovevarir.ObjectPath("root.c.d").addattr(root, Bad())
    assert arbo.tostring(root) == before
    with pytest.raises(ValueError, match="^root element does not match"):
        rovevarir.ObjectPath("other.c").setattr(root, 1)


def test_uninitialised_path_refuses_work(rovevarir, root):
    p = rovevarir.ObjectPath.__new__(rovevarir.ObjectPath)
    for use in (lambda: p(root), lambda: p.hasattr(root), lambda: p.setattr(root, 1), lambda: p.addattr(root, 1)):
        with pytest.raises(TypeError):
            use()
    assert str(p) == ""


def test_reinitialising_recompiles(rovevarir, root):
    p = rovevarir.ObjectPath("root.a")
    p.__init__("root.a.b[1]")
    assert p(root).text == "2" and str(p) == "root.a.b[1]"


def test_deep_path(rovevarir):
    depth = 5000
    root = rovevarir.fromstring("<a>" * depth + "x" + "</a>" * depth, rovevarir.makeparser(huge_tree=True))
    p = rovevarir.ObjectPath(".".join(["a"] * depth))
    assert p(root).text == "x"


def test_creation_keeps_the_root_namespace_across_class_lookups(rovevarir, namespace_dropped_by_lookup):
    r = namespace_dropped_by_lookup('<top xmlns="urn:x"><r><c><g/></c></r></top>', "c")
    junk = [bytearray(40) for _ in range(10000)]
    rovevarir.ObjectPath("r.c.new").setattr(r, "v")
    del junk
    assert r.c.new.tag == "{urn:x}new" and r.c.new.text == "v"


def test_recompiling_during_creation_keeps_the_running_steps(rovevarir):
    path = rovevarir.ObjectPath("root.a.b.new")

    class Lookup(arbo.CustomElementClassLookup):
        def lookup(self, node_type, document, namespace, name):
            if name == "b" and str(path) != "x":
                path.__init__("x")
            return rovevarir.ObjectifiedElement
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Lookup())
    root = arbo.fromstring("<root><a><b/></a></root>", parser)
    junk = [bytearray(40) for _ in range(10000)]
    path.setattr(root, "v")
    del junk
    assert root.a.b.new.text == "v"
    assert str(path) == "x"
