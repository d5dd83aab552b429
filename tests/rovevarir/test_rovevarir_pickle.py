"""Pickling with krux.rovevarir: objectified elements pickle as serialised XML re-parsed by the rovevarir
parser, and (process-wide, once the module is imported) so do the main module's element trees."""
import copy
import pickle

import pytest

from krux import arbo

PROTOCOLS = [pytest.param(p, id="protocol-%d" % p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_element_round_trip(rovevarir, protocol):
    root = rovevarir.fromstring("<root><a>1</a><b>x</b><c>2.5</c></root>")
    again = pickle.loads(pickle.dumps(root, protocol))
    assert type(again) is rovevarir.ObjectifiedElement
    assert (type(again.a), type(again.b), type(again.c)) == (rovevarir.IntElement, rovevarir.StringElement,
                                                             rovevarir.FloatElement)
    assert arbo.tostring(again) == arbo.tostring(root)
    assert root.__reduce__() == (rovevarir.fromstring, (arbo.tostring(root),))


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_data_element_round_trip(rovevarir, protocol):
    leaf = rovevarir.fromstring("<root><a>5</a></root>").a
    again = pickle.loads(pickle.dumps(leaf, protocol))
    assert again == 5 and type(again) is rovevarir.IntElement


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_tree_round_trip(rovevarir, protocol):
    tree = arbo.ElementTree(arbo.fromstring("<root><a>1</a></root>"))  # made by the main module's parser
    again = pickle.loads(pickle.dumps(tree, protocol))
    assert isinstance(again, arbo._ElementTree)
    assert type(again.getroot()) is rovevarir.ObjectifiedElement
    assert type(again.getroot().a) is rovevarir.IntElement


@pytest.mark.parametrize("subject", [
    pytest.param(lambda root: root, id="element"),
    pytest.param(lambda root: root.getroottree(), id="tree"),
])
def test_round_trip_keeps_non_ascii_names_comments_and_pis(rovevarir, subject):
    root = rovevarir.fromstring("<r><!-- caf\u00e9 --><?pi \u00e9?><\u00e9l>1</\u00e9l></r>".encode())
    again = pickle.loads(pickle.dumps(subject(root)))
    assert arbo.tostring(again, encoding="unicode") == "<r><!-- caf\u00e9 --><?pi \u00e9?><\u00e9l>1</\u00e9l></r>"


def test_subelement_with_a_tail_pickles_without_it(rovevarir):
    root = rovevarir.fromstring("<r><a>1</a>tail<b/></r>")
    again = pickle.loads(pickle.dumps(root.a))
    assert again == 1 and again.tail is None and arbo.tostring(again) == b"<a>1</a>"


@pytest.mark.parametrize("call", [
    pytest.param(lambda unpickle: unpickle(b"<r><a>1</a></r>"), id="positional"),
    pytest.param(lambda unpickle: unpickle(data=b"<r><a>1</a></r>"), id="keyword"),
])
def test_unpickle_function_takes_data(rovevarir, call):
    tree = call(getattr(rovevarir, "__unpickleElementTree"))
    assert type(tree.getroot().a) is rovevarir.IntElement


def test_tree_reducer_is_registered_but_not_public(rovevarir):
    import copyreg
    reducer = copyreg.dispatch_table[arbo._ElementTree]
    tree = arbo.ElementTree(arbo.fromstring("<r/>"))
    assert reducer(tree) == (getattr(rovevarir, "__unpickleElementTree"), (b"<r/>",))
    assert not hasattr(rovevarir, "pickleReduceElementTree")


def test_blank_text_between_elements_is_removed(rovevarir):
    tree = arbo.ElementTree(arbo.fromstring("<p>\n  <b>b</b> <i>c</i>\n</p>"))
    assert arbo.tostring(pickle.loads(pickle.dumps(tree))) == b"<p><b>b</b><i>c</i></p>"
    mixed = arbo.ElementTree(arbo.fromstring("<p>a <b>b</b> <i>c</i></p>"))
    assert arbo.tostring(pickle.loads(pickle.dumps(mixed))) == b"<p>a <b>b</b> <i>c</i></p>"


def test_unpickling_follows_the_module_fromstring(rovevarir):
    rovevarir.set_default_parser(arbo.XMLParser())
    tree = arbo.ElementTree(arbo.fromstring("<r><a>1</a></r>"))
    assert type(pickle.loads(pickle.dumps(tree)).getroot()) is arbo._Element


@pytest.mark.parametrize("data", [
    pytest.param(b"<root><a>1</a>", id="truncated"),
    pytest.param(b"", id="empty"),
    pytest.param(b"\x00\x01", id="garbage"),
])
def test_unpickling_bad_data(rovevarir, data):
    unpickle = getattr(rovevarir, "__unpickleElementTree")

    class Damaged:
        def __reduce__(self):
            return unpickle, (data,)
    stream = pickle.dumps(Damaged())
    with pytest.raises(arbo.XMLSyntaxError):
        pickle.loads(stream)


def deep_tree(depth, parser=None, element=arbo.Element):
    """A tree of `depth` nested elements: parsed (with huge_tree, past libxml2's default depth limit) or built
    from a root made by `element`."""
    if parser is not None:
        return arbo.fromstring("<a>" * depth + "</a>" * depth, parser).getroottree()
    root = leaf = element("a")
    for _ in range(depth - 1):
        leaf = arbo.SubElement(leaf, "a")
    return root.getroottree()


def nested(tree, level):
    """The element at `level` of tree (its root at level 1) down the first children."""
    element = tree.getroot()
    for _ in range(level - 1):
        element = next(element.iterchildren())
    return element


# (make, elements, reader): make(rovevarir) gives what is pickled, `elements` the number of elements it holds,
# reader the rovevarir function an element's pickle names (trees name theirs through copyreg)
@pytest.mark.parametrize("make, elements, reader", [
    pytest.param(lambda rv: arbo.ElementTree(), 0, None, id="no-root"),
    pytest.param(lambda rv: deep_tree(300, arbo.XMLParser(huge_tree=True)), 300, None, id="deep-parsed-huge"),
    pytest.param(lambda rv: deep_tree(3000), 3000, None, id="deep-built"),
    pytest.param(lambda rv: nested(deep_tree(257, element=rv.Element), 1), 257, "fromstring",
                 id="element-257-levels"),
    pytest.param(lambda rv: nested(deep_tree(258, rv.makeparser(huge_tree=True)), 1), 258, "__unpickleElement",
                 id="element-258-levels"),
    pytest.param(lambda rv: nested(deep_tree(3000, element=rv.Element), 11), 2990, "__unpickleElement",
                 id="deep-subelement"),
    pytest.param(lambda rv: nested(deep_tree(3000, element=rv.Element), 2801), 200, "fromstring",
                 id="shallow-subelement-of-deep-tree"),
    pytest.param(lambda rv: rv.Element("t" * 50001), 1, "__unpickleElement", id="long-tag"),
    pytest.param(lambda rv: rv.Element("{urn:x}t", nsmap={"p" * 50001: "urn:x"}), 1, "__unpickleElement",
                 id="long-prefix"),
    pytest.param(lambda rv: rv.Element("t", v="x" * 10000001), 1, "__unpickleElement", id="long-attribute-value"),
])
@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_every_tree_that_pickles_unpickles(rovevarir, make, elements, reader, protocol):
    subject = make(rovevarir)
    if reader is not None:
        assert subject.__reduce__()[0] is getattr(rovevarir, reader)
    again = pickle.loads(pickle.dumps(subject, protocol))
    assert type(again) is type(subject)
    assert sum(1 for _ in again.iter()) == elements
    assert arbo.tostring(again) == arbo.tostring(subject, with_tail=False)
    if reader is None and elements:
        assert type(again.getroot()) is rovevarir.ObjectifiedElement


@pytest.mark.parametrize("stream, xml", [
    pytest.param(b"\x80\x04\x95B\x00\x00\x00\x00\x00\x00\x00\x8c\x0ekrux.rovevarir\x94\x8c\x15__unpickleElementTree"
                 b"\x94\x93\x94C\x0f<r><a>1</a></r>\x94\x85\x94R\x94.", b"<r><a>1</a></r>", id="protocol-4"),
    pytest.param(b"\x80\x02ckrux.rovevarir\n__unpickleElementTree\nq\x00c_codecs\nencode\nq\x01X\x0f\x00\x00\x00"
                 b"<r><a>1</a></r>q\x02X\x06\x00\x00\x00latin1q\x03\x86q\x04Rq\x05\x85q\x06Rq\x07.",
                 b"<r><a>1</a></r>", id="protocol-2"),
    pytest.param(b"ckrux.rovevarir\n__unpickleElementTree\np0\n(c_codecs\nencode\np1\n(V<r><a>1</a></r>\np2\n"
                 b"Vlatin1\np3\ntp4\nRp5\ntp6\nRp7\n.", b"<r><a>1</a></r>", id="protocol-0"),
    pytest.param(b"\x80\x04\x951\x00\x00\x00\x00\x00\x00\x00\x8c\x0ekrux.rovevarir\x94\x8c\x15__unpickleElementTree"
                 b"\x94\x93\x94N\x85\x94R\x94.", None, id="no-root"),
])
def test_pickles_written_before_still_load(rovevarir, stream, xml):
    tree = pickle.loads(stream)
    assert isinstance(tree, arbo._ElementTree)
    if xml is None:
        assert tree.getroot() is None
    else:
        assert arbo.tostring(tree) == xml and type(tree.getroot().a) is rovevarir.IntElement


@pytest.mark.parametrize("make", [
    pytest.param(lambda rv: deep_tree(300), id="tree"),
    pytest.param(lambda rv: deep_tree(300, element=rv.Element).getroot(), id="element"),
])
def test_deep_tree_with_another_default_parser_names_the_limit(rovevarir, make):
    # a parser the program chose reads the pickles as it reads everything else
    stream = pickle.dumps(make(rovevarir))
    rovevarir.set_default_parser(rovevarir.makeparser())
    with pytest.raises(arbo.XMLSyntaxError, match="huge_tree"):
        pickle.loads(stream)
    rovevarir.set_default_parser(rovevarir.makeparser(huge_tree=True))
    assert sum(1 for _ in pickle.loads(stream).iter()) == 300


def test_copy_of_a_tree(rovevarir):
    tree = arbo.ElementTree(rovevarir.fromstring("<root><a>1</a></root>"))
    assert arbo.tostring(copy.copy(tree)) == b"<root><a>1</a></root>"
