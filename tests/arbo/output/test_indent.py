import pytest

import krux.arbo as arbo


def deep_tree(depth):
    data = b"<r>" + b"<d>" * depth + b"</d>" * depth + b"</r>"
    return arbo.fromstring(data, arbo.XMLParser(huge_tree=True))


def indented(source, *args, **kwargs):
    root = arbo.fromstring(source)
    assert arbo.indent(root, *args, **kwargs) is None
    return arbo.tounicode(root)


@pytest.mark.parametrize("source, expected", [
    pytest.param("<a><b><c/></b><d/></a>", "<a>\n  <b>\n    <c/>\n  </b>\n  <d/>\n</a>", id="nested"),
    pytest.param("<a>  <b/>\n\n<c/>   </a>", "<a>\n  <b/>\n  <c/>\n</a>", id="whitespace-replaced"),
    pytest.param("<a><b>x</b>keep<c/></a>", "<a>\n  <b>x</b>keep<c/>\n</a>", id="text-kept"),
    pytest.param("<a> x <b/></a>", "<a> x <b/>\n</a>", id="text-with-content-kept-exactly"),
    pytest.param("<a><b> </b></a>", "<a>\n  <b> </b>\n</a>", id="leaf-text-kept"),
    pytest.param("<a><!--c--><?p?><b/></a>", "<a>\n  <!--c-->\n  <?p?>\n  <b/>\n</a>", id="comments-and-pis"),
    pytest.param("<a>\u00a0<b/></a>", "<a>\n  <b/>\n</a>", id="non-ascii-space-is-whitespace"),
    pytest.param("<a>text</a>", "<a>text</a>", id="text-only-unchanged"),
    pytest.param("<a/>", "<a/>", id="childless-unchanged"),
])
def test_layout(source, expected):
    assert indented(source) == expected


def test_root_tail_is_never_touched():
    root = arbo.fromstring("<r><a><b/></a>  </r>")
    arbo.indent(root[0])
    assert arbo.tounicode(root) == "<r><a>\n  <b/>\n</a>  </r>"


@pytest.mark.parametrize("args, kwargs, expected", [
    pytest.param(("\t",), {"level": 2}, "<a>\n\t\t\t<b/>\n\t\t</a>", id="tab-level-2"),
    pytest.param((b"-",), {}, "<a>\n-<b/>\n</a>", id="bytes-unit"),
    pytest.param(("",), {}, "<a>\n<b/>\n</a>", id="empty-unit"),
    pytest.param((), {"space": "    "}, "<a>\n    <b/>\n</a>", id="space-keyword"),
])
def test_units_and_levels(args, kwargs, expected):
    assert indented("<a><b/></a>", *args, **kwargs) == expected


def test_element_tree_input():
    tree = arbo.ElementTree(arbo.fromstring("<a><b/></a>"))
    arbo.indent(tree)
    assert arbo.tounicode(tree) == "<a>\n  <b/>\n</a>"


def test_idempotent():
    root = arbo.fromstring("<a><b><c/>  <d>t</d></b><e/></a>")
    arbo.indent(root)
    once = arbo.tounicode(root)
    arbo.indent(root)
    assert arbo.tounicode(root) == once


def test_negative_level():
    root = arbo.fromstring("<a> <b/></a>")
    with pytest.raises(ValueError) as info:
        arbo.indent(root, level=-1)
    assert str(info.value) == "Initial indentation level must be >= 0, got -1"
    assert arbo.tounicode(root) == "<a> <b/></a>"


@pytest.mark.parametrize("space, error", [
    pytest.param(5, TypeError, id="int"),
    pytest.param("a\x00", ValueError, id="nul"),
    pytest.param("\u3000", ValueError, id="non-ascii"),
    pytest.param(b"\xff", ValueError, id="non-ascii-bytes"),
])
def test_bad_unit_changes_nothing(space, error):
    root = arbo.fromstring("<a> <b> <c/></b></a>")
    with pytest.raises(error):
        arbo.indent(root, space)
    assert arbo.tounicode(root) == "<a> <b> <c/></b></a>"


@pytest.mark.parametrize("value, error", [
    pytest.param("x", TypeError, id="str-level"),
    pytest.param(1.5, TypeError, id="float-level"),
    pytest.param(2 ** 80, OverflowError, id="huge-level"),
])
def test_bad_level(value, error):
    with pytest.raises(error):
        arbo.indent(arbo.fromstring("<a><b/></a>"), level=value)


@pytest.mark.parametrize("tree, error", [
    pytest.param(None, TypeError, id="none"),
    pytest.param(42, TypeError, id="int"),
])
def test_bad_input(tree, error):
    with pytest.raises(error):
        arbo.indent(tree)


def test_argument_errors():
    root = arbo.fromstring("<a><b/></a>")
    with pytest.raises(TypeError):
        arbo.indent(root, "  ", 0)
    with pytest.raises(TypeError):
        arbo.indent()
    with pytest.raises(TypeError):
        arbo.indent(root, depth=1)


def test_deep_tree():
    root = deep_tree(100_000)
    # keep every proxy on the way down: a proxy dying deep in a tree climbs to the next live one
    path = [root]
    while len(path[-1]):
        path.append(path[-1][0])
    node = path[-1]
    arbo.indent(root, space="")
    assert root.text == "\n"
    assert node.getparent().text == "\n"
    assert node.tail == "\n"
    assert root[0].tail == "\n"


def test_indent_then_pretty_print_is_stable():
    root = arbo.fromstring("<a><b><c/></b></a>")
    arbo.indent(root)
    assert arbo.tostring(root, pretty_print=True) == b"<a>\n  <b>\n    <c/>\n  </b>\n</a>\n"


def test_large_starting_level():
    root = arbo.fromstring("<a><b/></a>")
    arbo.indent(root, space="\t", level=100_000)
    assert root.text == "\n" + "\t" * 100_001
    assert root[0].tail == "\n" + "\t" * 100_000
