import gc

import pytest

import krux.arbo as arbo

INCORRECT = "Argument '{}' has incorrect type (expected krux.arbo._Element, got {})"


def other_document_child():
    return arbo.fromstring("<o><k/>kt</o>")[0]


# (call on a fresh tree <r><a/>at<b/></r>, exception, message); the tree must be unchanged afterwards
MISUSE = [
    pytest.param(lambda r: r.append(None), TypeError, INCORRECT.format("element", "NoneType"), id="append-none"),
    pytest.param(lambda r: r.append(object()), TypeError, INCORRECT.format("element", "object"), id="append-object"),
    pytest.param(lambda r: r.append(r), ValueError, "cannot append parent to itself", id="append-self"),
    pytest.param(lambda r: r[0].append(r), ValueError, "cannot append parent to itself", id="append-parent"),
    pytest.param(lambda r: r.insert(0, None), TypeError, INCORRECT.format("element", "NoneType"), id="insert-none"),
    pytest.param(lambda r: r.remove(None), TypeError, INCORRECT.format("element", "NoneType"), id="remove-none"),
    pytest.param(lambda r: r.remove(other_document_child()), ValueError, "Element is not a child of this node.",
                 id="remove-foreign"),
    pytest.param(lambda r: r.replace(other_document_child(), arbo.Element("x")), ValueError,
                 "Element is not a child of this node.", id="replace-foreign"),
    pytest.param(lambda r: r.index(other_document_child()), ValueError, "Element is not a child of this node.",
                 id="index-foreign"),
    pytest.param(lambda r: r.addnext(arbo.Element("x")), TypeError,
                 "Only processing instructions and comments can be siblings of the root element", id="root-sibling"),
    pytest.param(lambda r: r[0].addnext(r), ValueError, "cannot add ancestor as sibling, please break cycle first",
                 id="sibling-ancestor"),
    pytest.param(lambda r: r.__setitem__(0, None), ValueError, "cannot assign None", id="setitem-none"),
    pytest.param(lambda r: r.__setitem__(0, 1.5), TypeError, "Cannot convert float to krux.arbo._Element",
                 id="setitem-float"),
    pytest.param(lambda r: r.__setitem__(0, r), ValueError, "cannot append parent to itself", id="setitem-self"),
    pytest.param(lambda r: r.__setitem__(slice(None), [arbo.Element("x"), r]), ValueError,
                 "cannot append parent to itself", id="slice-self"),
    pytest.param(lambda r: r.__setitem__(slice(None), [arbo.Element("x"), "s"]), TypeError,
                 "Cannot convert str to krux.arbo._Element", id="slice-str"),
    pytest.param(lambda r: r.__setitem__(slice(None, None, -1), [arbo.Element("x")]), ValueError,
                 "attempt to assign sequence of size 1 to extended slice of size 2", id="slice-size"),
    pytest.param(lambda r: r.__setitem__(slice(None), None), ValueError, "cannot assign None", id="slice-none"),
    pytest.param(lambda r: r.extend([None]), TypeError, "Node must not be None", id="extend-none"),
    pytest.param(lambda r: r.extend([r]), ValueError, "cannot append parent to itself", id="extend-self"),
    pytest.param(lambda r: arbo.Comment("c").append(r[0]), TypeError,
                 "this element does not have children or attributes", id="comment-parent"),
    pytest.param(lambda r: arbo.PI("p").insert(0, r[0]), TypeError,
                 "this element does not have children or attributes", id="pi-parent"),
    pytest.param(lambda r: arbo.Entity("e").__setitem__(0, r[0]), TypeError,
                 "this element does not have children or attributes", id="entity-parent"),
    pytest.param(lambda r: r.__delitem__(5), IndexError, "index out of range: 5", id="delitem-range"),
    pytest.param(lambda r: r[0].attrib.pop("x"), KeyError, "'x'", id="attrib-pop"),
]


@pytest.mark.parametrize("call, exc, message", MISUSE)
def test_misuse_is_refused_and_changes_nothing(call, exc, message):
    root = arbo.fromstring("<r><a/>at<b/></r>")
    with pytest.raises(exc) as info:
        call(root)
    assert str(info.value) == message
    assert arbo.tostring(root) == b"<r><a/>at<b/></r>"


def test_elements_of_html_documents_move_into_xml_documents():
    html = arbo.HTML("<html><body><p class=x>text</p>tail</body></html>")
    p = html[0][0]
    target = arbo.fromstring("<doc/>")
    target.append(p)
    del html
    gc.collect()
    assert arbo.tostring(target) == b'<doc><p class="x">text</p>tail</doc>'
    html = arbo.HTML("<html><body></body></html>")
    html[0].append(p)
    html[0].insert(0, arbo.Element("div"))
    assert [el.tag for el in html[0]] == ["div", "p"]


# ---- re-entrancy: user code running in the middle of a tree operation ---------------------------------

class MutatingParser(arbo.XMLParser):
    """Its __del__ runs when the last proxy leaves the document it made."""
    action = None

    def __del__(self):
        if MutatingParser.action:
            MutatingParser.action()


@pytest.fixture
def mutating():
    yield MutatingParser
    MutatingParser.action = None


@pytest.mark.parametrize("operation", [
    pytest.param(lambda t, a, b: t.__setitem__(slice(0, 2), [a, b]), id="slice"),
    pytest.param(lambda t, a, b: t.__setitem__(0, a), id="index"),
    pytest.param(lambda t, a, b: t.extend([a, b]), id="extend"),
    pytest.param(lambda t, a, b: t.replace(t[0], a), id="replace"),
    pytest.param(lambda t, a, b: t[1].addnext(a), id="addnext"),
    pytest.param(lambda t, a, b: t.insert(1, a), id="insert"),
])
def test_del_that_clears_the_target_mid_operation(mutating, operation):
    target = arbo.fromstring("<t><x/>xt<y/>yt<z/></t>")
    source = arbo.fromstring("<s><a/>at<b/>bt</s>", mutating())
    a, b = source[0], source[1]
    del source
    gc.collect()
    mutating.action = target.clear
    operation(target, a, b)
    del a, b
    gc.collect()
    assert len(target) == 0


def test_attrib_items_that_edit_the_parent_of_a_new_subelement():
    parent = arbo.fromstring("<p><old/></p>")

    class Sneaky(dict):
        def items(self):
            parent.clear()
            return super().items()

    child = arbo.SubElement(parent, "n", Sneaky(k="v"))
    assert arbo.tostring(parent) == b'<p><n k="v"/></p>'
    assert child.getparent() is parent


def test_nsmap_items_that_edit_the_parent_of_a_new_subelement():
    parent = arbo.fromstring("<p><old/></p>")

    class Sneaky:
        def __len__(self):
            return 1

        def __contains__(self, key):
            return False

        def items(self):
            parent.clear()
            return [("x", "urn:x")]

    child = arbo.SubElement(parent, "{urn:x}n", nsmap=Sneaky())
    assert child.tag == "{urn:x}n" and len(parent) == 1


def test_keys_whose_hash_and_eq_edit_the_element():
    el = arbo.Element("e", a="1", b="2")

    class Key(str):
        def __hash__(self):
            el.attrib.clear()
            return str.__hash__(self)

        def __eq__(self, other):
            el.clear()
            return str.__eq__(self, other)

    el.attrib.update({Key("c"): "3"})
    assert "c" in el.attrib
    assert el.attrib.pop(Key("c")) == "3"
