import gzip
import io

import pytest

import krux.arbo as arbo


def deep_tree(depth):
    data = b"<r>" + b"<d>" * depth + b"</d>" * depth + b"</r>"
    return arbo.fromstring(data, arbo.XMLParser(huge_tree=True))

NS_DOC = (b'<!--head--><r xmlns="urn:d" xmlns:a="urn:a" xmlns:b="urn:b">'
          b'<a:x b:attr="1" z="2"   y="3"><!--inner--><y/></a:x></r><?tail pi?>')


@pytest.fixture
def root():
    return arbo.fromstring(NS_DOC)


def c14n_file_like(tree, **kwargs):
    out = io.BytesIO()
    assert tree.write_c14n(out, **kwargs) is None
    return out.getvalue()


# ---- to memory --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, b'<r xmlns="urn:d" xmlns:a="urn:a" xmlns:b="urn:b"><a:x y="3" z="2" b:attr="1">'
                     b'<!--inner--><y></y></a:x></r>', id="inclusive"),
    pytest.param({"with_comments": False},
                 b'<r xmlns="urn:d" xmlns:a="urn:a" xmlns:b="urn:b"><a:x y="3" z="2" b:attr="1"><y></y></a:x></r>',
                 id="without-comments"),
    pytest.param({"exclusive": True},
                 b'<r xmlns="urn:d"><a:x xmlns:a="urn:a" xmlns:b="urn:b" y="3" z="2" b:attr="1">'
                 b'<!--inner--><y></y></a:x></r>', id="exclusive"),
])
def test_root_element_to_memory(root, kwargs, expected):
    # a root with document-level siblings is canonicalised without them
    assert arbo.tostring(root, method="c14n", **kwargs) == expected


def test_tree_to_memory_includes_document_level_nodes(root):
    tree = arbo.ElementTree(root)
    data = arbo.tostring(tree, method="c14n")
    assert data.startswith(b"<!--head-->\n<r ")
    assert data.endswith(b"</r>\n<?tail pi?>")
    assert arbo.tostring(tree, method="c14n", with_comments=False).startswith(b"<r ")


def test_sub_element_carries_namespaces_in_scope(root):
    child = root[0]
    assert arbo.tostring(child, method="c14n") == (
        b'<a:x xmlns="urn:d" xmlns:a="urn:a" xmlns:b="urn:b" y="3" z="2" b:attr="1"><!--inner--><y></y></a:x>')
    assert arbo.tostring(child, method="c14n", exclusive=True) == (
        b'<a:x xmlns:a="urn:a" xmlns:b="urn:b" y="3" z="2" b:attr="1"><!--inner--><y xmlns="urn:d"></y></a:x>')
    assert child.getparent() is root
    assert child[1].getparent() is child


@pytest.mark.parametrize("data, path, how", [
    pytest.param(b'<r xmlns="urn:x"><t><a><b><c/></b></a></t></r>', "0/0", "tostring", id="declared-on-an-ancestor"),
    pytest.param(b'<r><t><a xmlns="urn:x"><b><c/></b></a></t></r>', "0/0", "tostring", id="declared-on-the-element"),
    pytest.param(b'<!--s--><a xmlns="urn:x"><b><c/></b></a>', "", "tostring", id="root-with-siblings"),
    pytest.param(b'<r xmlns="urn:x"><t><a><b><c/></b></a></t></r>', "0/0", "write_c14n", id="write_c14n"),
])
def test_sub_element_keeps_deeper_descendants_in_the_default_namespace(data, path, how):
    top = arbo.fromstring(data)
    before = arbo.tostring(top.getroottree())
    element = top
    for step in filter(None, path.split("/")):
        element = element[int(step)]
    if how == "tostring":
        out = arbo.tostring(element, method="c14n")
    else:
        out = c14n_file_like(arbo.ElementTree(element))
    assert out == b'<a xmlns="urn:x"><b><c></c></b></a>'
    # the tree is the same afterwards: its elements still use the declarations they did
    assert arbo.tostring(top.getroottree()) == before
    deepest = element[0][0]
    deepest.getparent().remove(deepest)
    assert arbo.fromstring(arbo.tostring(deepest)).tag == "{urn:x}c"


def test_tree_over_a_sub_element_canonicalises_the_whole_document(root):
    assert arbo.tostring(arbo.ElementTree(root[0]), method="c14n") == \
        arbo.tostring(arbo.ElementTree(root), method="c14n")


@pytest.mark.parametrize("prefixes, expected", [
    pytest.param(None, b'<x:e xmlns:x="urn:x"></x:e>', id="none"),
    pytest.param([], b'<x:e xmlns:x="urn:x"></x:e>', id="empty"),
    pytest.param(False, b'<x:e xmlns:x="urn:x"></x:e>', id="false"),
    pytest.param(["u"], b'<x:e xmlns:u="urn:u" xmlns:x="urn:x"></x:e>', id="list"),
    pytest.param((b"u",), b'<x:e xmlns:u="urn:u" xmlns:x="urn:x"></x:e>', id="tuple-of-bytes"),
    pytest.param(["nowhere"], b'<x:e xmlns:x="urn:x"></x:e>', id="unknown-prefix-dropped"),
    pytest.param("u", b'<x:e xmlns:u="urn:u" xmlns:x="urn:x"></x:e>', id="string-is-a-sequence"),
])
def test_inclusive_prefixes(prefixes, expected):
    root = arbo.fromstring(b'<x:e xmlns:u="urn:u" xmlns:x="urn:x"/>')
    assert arbo.tostring(root, method="c14n", exclusive=True, inclusive_ns_prefixes=prefixes) == expected


def test_inclusive_prefixes_of_a_sub_element():
    root = arbo.fromstring(b'<r xmlns:u="urn:u" xmlns:x="urn:x"><x:e/></r>')
    assert arbo.tostring(root[0], method="c14n", exclusive=True, inclusive_ns_prefixes=["u"]) == \
        b'<x:e xmlns:u="urn:u" xmlns:x="urn:x"></x:e>'


def test_inclusive_prefixes_only_matter_in_exclusive_mode():
    root = arbo.fromstring(b'<x:e xmlns:u="urn:u" xmlns:x="urn:x"/>')
    assert arbo.tostring(root, method="c14n", inclusive_ns_prefixes=["u"]) == \
        b'<x:e xmlns:u="urn:u" xmlns:x="urn:x"></x:e>'


@pytest.mark.parametrize("prefixes, error", [
    pytest.param(True, TypeError, id="true-has-no-length"),
    pytest.param([1], TypeError, id="int-item"),
    pytest.param(["a\x00b"], ValueError, id="nul-in-prefix"),
])
def test_bad_inclusive_prefixes(prefixes, error):
    root = arbo.fromstring(b'<x:e xmlns:u="urn:u" xmlns:x="urn:x"><y/></x:e>')
    with pytest.raises(error):
        arbo.tostring(root, method="c14n", exclusive=True, inclusive_ns_prefixes=prefixes)
    with pytest.raises(error):
        arbo.ElementTree(root).write_c14n(io.BytesIO(), exclusive=True, inclusive_ns_prefixes=prefixes)


def test_bad_inclusive_prefixes_restore_a_sub_element(root):
    with pytest.raises(TypeError):
        arbo.tostring(root[0], method="c14n", exclusive=True, inclusive_ns_prefixes=[1])
    assert root[0].getparent() is root
    assert root[0][1].getparent() is root[0]


class Lying:
    """Reports fewer items than its iteration yields."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.items)


def test_prefix_iteration_longer_than_its_length_stays_in_bounds():
    root = arbo.fromstring(b'<x:e xmlns:u="urn:u" xmlns:v="urn:v" xmlns:x="urn:x"/>')
    data = arbo.tostring(root, method="c14n", exclusive=True,
                         inclusive_ns_prefixes=Lying(["u", "v", "u", "v"] * 100, 1))
    assert data == b'<x:e xmlns:u="urn:u" xmlns:x="urn:x"></x:e>'


def test_prefix_iteration_error_propagates():
    root = arbo.fromstring(b'<x:e xmlns:a="urn:a" xmlns:x="urn:x"/>')
    class Failing:
        def __len__(self):
            return 3

        def __iter__(self):
            yield "a"
            raise KeyError("stop")

    with pytest.raises(KeyError):
        arbo.tostring(root, method="c14n", exclusive=True, inclusive_ns_prefixes=Failing())


def test_c14n_of_a_rootless_tree_raises():
    with pytest.raises(ValueError):
        arbo.tostring(arbo.ElementTree(), method="c14n")


# ---- to files -----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs", [
    pytest.param({}, id="inclusive"),
    pytest.param({"exclusive": True}, id="exclusive"),
    pytest.param({"with_comments": False}, id="without-comments"),
    pytest.param({"exclusive": True, "inclusive_ns_prefixes": ["b"]}, id="prefixes"),
])
def test_write_c14n_targets_agree(tmp_path, root, kwargs):
    tree = arbo.ElementTree(root)
    expected = arbo.tostring(tree, method="c14n", **kwargs)
    assert c14n_file_like(tree, **kwargs) == expected
    name = tmp_path / "out.xml"
    tree.write_c14n(str(name), **kwargs)
    assert name.read_bytes() == expected
    tree.write_c14n(name, **kwargs)
    assert name.read_bytes() == expected
    out = io.BytesIO()
    tree.write(out, method="c14n", **kwargs)
    assert out.getvalue() == expected


def test_write_c14n_of_a_sub_element(tmp_path, root):
    tree = arbo.ElementTree(root[0])
    expected = arbo.tostring(root[0], method="c14n")
    assert c14n_file_like(tree) == expected
    name = tmp_path / "sub.xml"
    tree.write_c14n(str(name))
    assert name.read_bytes() == expected
    assert root[0].getparent() is root and root[0][1].getparent() is root[0]


def test_write_c14n_gzip(tmp_path, root):
    tree = arbo.ElementTree(root)
    expected = arbo.tostring(tree, method="c14n")
    out = io.BytesIO()
    tree.write_c14n(out, compression=9)
    assert not out.closed
    assert gzip.decompress(out.getvalue()) == expected
    name = tmp_path / "out.xml.gz"
    tree.write_c14n(str(name), compression=9)
    assert gzip.decompress(name.read_bytes()) == expected
    assert c14n_file_like(tree, compression=-1) == expected
    assert c14n_file_like(tree, compression=None) == expected


@pytest.mark.parametrize("target, message", [
    pytest.param(42, "File or filename expected, got 'int'", id="int"),
    pytest.param(object(), "File or filename expected, got 'object'", id="object"),
])
def test_write_c14n_bad_target(root, target, message):
    with pytest.raises(TypeError) as info:
        arbo.ElementTree(root).write_c14n(target)
    assert str(info.value) == message


def test_write_c14n_raising_file_object(root):
    class Failing:
        def write(self, data):
            raise ZeroDivisionError("nope")

    with pytest.raises(ZeroDivisionError):
        arbo.ElementTree(root[0]).write_c14n(Failing())
    assert root[0].getparent() is root and root[0][1].getparent() is root[0]


def test_write_c14n_to_missing_directory(tmp_path, root):
    with pytest.raises(arbo.C14NError) as info:
        arbo.ElementTree(root).write_c14n(str(tmp_path / "missing" / "x.xml"))
    assert str(info.value) == "C14N failed"


def test_write_c14n_arguments(root):
    tree = arbo.ElementTree(root)
    with pytest.raises(TypeError):
        tree.write_c14n(io.BytesIO(), True)
    with pytest.raises(TypeError):
        tree.write_c14n(io.BytesIO(), compression="x")
    with pytest.raises(AssertionError) as info:
        arbo.ElementTree().write_c14n(io.BytesIO())
    assert str(info.value) == "ElementTree not initialized, missing root"


# ---- deep trees -----------------------------------------------------------------------------------------

def test_deep_tree_fails_cleanly():
    root = deep_tree(100_000)
    with pytest.raises(arbo.C14NError) as info:
        arbo.tostring(root, method="c14n")
    assert str(info.value) == "C14N failed: the tree is nested too deeply"
    with pytest.raises(arbo.C14NError):
        arbo.ElementTree(root).write_c14n(io.BytesIO())
    assert arbo.tostring(root[0], method="text") == b""


def test_moderately_deep_tree_canonicalises():
    root = arbo.Element("r")
    node = root
    for _ in range(1000):
        node = arbo.SubElement(node, "d")
    assert arbo.tostring(root, method="c14n") == b"<r>" + b"<d>" * 1000 + b"</d>" * 1000 + b"</r>"


# ---- inclusive prefixes of trees built in code ----------------------------------------------------------

def built_tree():
    return arbo.Element("{urn:x}e", nsmap={"x": "urn:x", "uu": "urn:uu", None: "urn:d"})


def parsed_tree():
    return arbo.fromstring(b'<x:e xmlns:x="urn:x" xmlns:uu="urn:uu" xmlns="urn:d"/>')


@pytest.mark.parametrize("make", [built_tree, parsed_tree], ids=["built", "parsed"])
@pytest.mark.parametrize("prefixes, expected", [
    pytest.param(["uu"], b'<x:e xmlns:uu="urn:uu" xmlns:x="urn:x"></x:e>', id="named"),
    pytest.param(["#default"], b'<x:e xmlns="urn:d" xmlns:x="urn:x"></x:e>', id="default-namespace"),
    pytest.param(["zz"], b'<x:e xmlns:x="urn:x"></x:e>', id="undeclared"),
])
def test_inclusive_prefixes_do_not_depend_on_how_the_tree_was_made(make, prefixes, expected):
    root = make()
    assert arbo.tostring(root, method="c14n", exclusive=True, inclusive_ns_prefixes=prefixes) == expected
    assert c14n_file_like(arbo.ElementTree(root), exclusive=True, inclusive_ns_prefixes=prefixes) == expected


# ---- Python code running during canonicalisation ----------------------------------------------------------

class Meddling:
    """A prefix list whose iteration looks at and empties the tree."""

    def __init__(self, sub):
        self.sub = sub
        self.seen_parent = None

    def __len__(self):
        return 1

    def __iter__(self):
        self.seen_parent = self.sub[0].getparent()
        self.sub.clear()
        return iter(["a"])


@pytest.mark.parametrize("how", ["tostring", "write_c14n-file-like", "write_c14n-file-name"])
def test_prefix_iteration_sees_the_real_tree(tmp_path, how):
    root = arbo.fromstring(b'<r xmlns:a="urn:a"><s><a:x/><y/></s></r>')
    sub = root[0]
    prefixes = Meddling(sub)
    if how == "tostring":
        data = arbo.tostring(sub, method="c14n", exclusive=True, inclusive_ns_prefixes=prefixes)
    elif how == "write_c14n-file-like":
        data = c14n_file_like(arbo.ElementTree(sub), exclusive=True, inclusive_ns_prefixes=prefixes)
    else:
        name = tmp_path / "out.xml"
        arbo.ElementTree(sub).write_c14n(str(name), exclusive=True, inclusive_ns_prefixes=prefixes)
        data = name.read_bytes()
    assert prefixes.seen_parent is sub
    assert data == b'<s xmlns:a="urn:a"></s>'
    assert sub.getparent() is root


# ---- failures reported by libxml2 -------------------------------------------------------------------------

RELATIVE = ("C14N failed: the namespace URI 'relative' is relative, and canonical XML 1.0 refuses relative "
            "namespace URIs")
ENTITY_ALONE = ("C14N failed: the entity reference &amp; cannot be canonicalised on its own, since canonical XML "
                "writes what an entity stands for instead of a reference to it: canonicalise the element that holds it")


def relative_default():
    return arbo.fromstring(b'<a xmlns="relative"><b/></a>')


def relative_below():
    return arbo.fromstring(b'<a><b xmlns:p="relative"/></a>')


def relative_in_scope():
    return arbo.fromstring(b'<a xmlns:p="relative"><b/></a>')[0]  # declared above the subtree written


def not_a_uri():
    return arbo.fromstring(b'<a xmlns:p="a b"/>', arbo.XMLParser(recover=True))


def entity_alone():
    root = arbo.fromstring("<r>a</r>")
    root.append(arbo.Entity("amp"))
    return root[0]


def file_like(element, tmp_path):
    out = io.BytesIO()
    try:
        arbo.ElementTree(element).write_c14n(out)
    finally:
        assert not out.closed


WAYS = {
    "tostring": lambda element, tmp_path: arbo.tostring(element, method="c14n"),
    "tostring-exclusive": lambda element, tmp_path: arbo.tostring(element, method="c14n", exclusive=True),
    "file-like": file_like,
    "file-name": lambda element, tmp_path: arbo.ElementTree(element).write_c14n(str(tmp_path / "x.xml")),
    "write": lambda element, tmp_path: arbo.ElementTree(element).write(io.BytesIO(), method="c14n"),
}


@pytest.mark.parametrize("how", WAYS)
@pytest.mark.parametrize("make, message", [
    pytest.param(relative_default, RELATIVE, id="relative-default-namespace"),
    pytest.param(relative_below, RELATIVE, id="relative-below"),
    pytest.param(relative_in_scope, RELATIVE, id="relative-in-scope"),
    pytest.param(not_a_uri, "C14N failed: the namespace URI 'a b' cannot be read as a URI, and canonical XML 1.0 "
                 "refuses what it cannot tell from a relative one", id="not-a-uri"),
    pytest.param(entity_alone, ENTITY_ALONE, id="entity-reference-alone"),
])
def test_what_canonical_xml_refuses_is_named(tmp_path, make, message, how):
    with pytest.raises(arbo.C14NError) as info:
        WAYS[how](make(), tmp_path)
    assert str(info.value) == message


def test_rootless_tree_message():
    with pytest.raises(ValueError) as info:
        arbo.tostring(arbo.ElementTree(), method="c14n")
    assert str(info.value) == "Input object has no document: krux.arbo._ElementTree"


def test_closing_the_target_after_output():
    class Recording(io.BytesIO):
        closes = 0

        def close(self):
            type(self).closes += 1

    target = Recording()
    arbo.ElementTree(arbo.fromstring("<a/>")).write_c14n(target, compression=1)
    assert Recording.closes == 0
    assert gzip.decompress(target.getvalue()) == b"<a></a>"
