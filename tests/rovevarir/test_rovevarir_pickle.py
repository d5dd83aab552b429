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


def test_copy_of_a_tree(rovevarir):
    tree = arbo.ElementTree(rovevarir.fromstring("<root><a>1</a></root>"))
    assert arbo.tostring(copy.copy(tree)) == b"<root><a>1</a></root>"
