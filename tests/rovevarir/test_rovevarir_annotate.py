"""krux.rovevarir type annotation: pyannotate, xsiannotate, annotate and deannotate, and round trips through
them."""
import gc

import pytest

from krux import arbo

PY_NS = "urn:krux:rovevarir:pytype"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"
PY = "{%s}pytype" % PY_NS
XSI_TYPE = "{%s}type" % XSI_NS
NIL = "{%s}nil" % XSI_NS
DECLS = "xmlns:py='%s' xmlns:xsi='%s' xmlns:xsd='http://www.w3.org/2001/XMLSchema'" % (PY_NS, XSI_NS)
LEAVES = "<a %s><b>5</b><c>5.5</c><d>true</d><e>abc</e><f/></a>" % DECLS


def annotations(root, name):
    return {e.tag: e.get(name) for e in root.iter()}


def test_pyannotate(rovevarir):
    root = rovevarir.fromstring(LEAVES)
    rovevarir.pyannotate(root)
    assert annotations(root, PY) == {"a": None, "b": "int", "c": "float", "d": "bool", "e": "str", "f": None}


def test_xsiannotate(rovevarir):
    root = rovevarir.fromstring(LEAVES)
    rovevarir.xsiannotate(root)
    assert annotations(root, XSI_TYPE) == {"a": None, "b": "xsd:integer", "c": "xsd:double", "d": "xsd:boolean",
                                           "e": "xsd:string", "f": None}
    assert annotations(root, PY) == dict.fromkeys("abcdef")


def test_declarations_go_where_none_is_in_scope(rovevarir):
    root = rovevarir.fromstring("<a><b>5</b><c>x</c></a>")
    rovevarir.annotate(root, annotate_xsi=1)
    xml = arbo.tostring(root).decode()
    assert xml.count('xmlns:xsd="http://www.w3.org/2001/XMLSchema"') == 2
    assert root.b.get(XSI_TYPE) == "xsd:integer"
    declared = rovevarir.fromstring(LEAVES)
    rovevarir.annotate(declared, annotate_xsi=1)
    assert arbo.tostring(declared).decode().count("xmlns:") == 3


@pytest.mark.parametrize("xml, call, expected", [
    pytest.param("<a xsi:nil='true'>5</a>", lambda R, r: R.pyannotate(r), "NoneType", id="nil-wins"),
    pytest.param("<a xsi:nil='true'>5</a>", lambda R, r: R.pyannotate(r, ignore_xsi=True), "NoneType",
                 id="nil-wins-ignoring-xsi"),
    pytest.param("<a xsi:type='xsd:integer'>5</a>", lambda R, r: R.pyannotate(r), "int", id="xsi-type"),
    pytest.param("<a xsi:type='xsd:integer'>x</a>", lambda R, r: R.pyannotate(r), "str", id="xsi-type-misfit"),
    pytest.param("<a xsi:type='xsd:string'>5</a>", lambda R, r: R.pyannotate(r), "str", id="xsi-str"),
    pytest.param("<a xsi:type='xsd:string'>5</a>", lambda R, r: R.pyannotate(r, ignore_xsi=True), "int",
                 id="xsi-ignored"),
    pytest.param("<a py:pytype='TREE'/>", lambda R, r: R.pyannotate(r), "TREE", id="tree-leaf-kept"),
    pytest.param("<r py:pytype='TREE'><x/></r>", lambda R, r: R.pyannotate(r), None, id="tree-annotation-removed"),
    pytest.param("<r py:pytype='TREE'><x/></r>", lambda R, r: R.pyannotate(r, empty_pytype="str"), "str",
                 id="tree-empty-pytype"),
    pytest.param("<a py:pytype='str'>5</a>", lambda R, r: R.annotate(r), "int", id="annotate-reguesses"),
    pytest.param("<a py:pytype='str'>5</a>", lambda R, r: R.pyannotate(r), "str", id="pyannotate-keeps"),
    pytest.param("<a py:pytype='int'>x</a>", lambda R, r: R.pyannotate(r), "str", id="misfit-annotation"),
    pytest.param("<a py:pytype='none'/>", lambda R, r: R.pyannotate(r), None, id="none-without-nil-dropped"),
    pytest.param("<a/>", lambda R, r: R.pyannotate(r, empty_pytype="str"), "str", id="empty-pytype"),
    pytest.param("<a/>", lambda R, r: R.pyannotate(r, empty_pytype=b"str"), "str", id="empty-pytype-bytes"),
    pytest.param("<a/>", lambda R, r: R.pyannotate(r, empty_pytype="nosuch"), None, id="empty-pytype-unknown"),
    pytest.param("<a>99999999999999999999999999999</a>", lambda R, r: R.pyannotate(r), "int", id="big-int"),
    pytest.param("<a>1e999</a>", lambda R, r: R.pyannotate(r), "float", id="overflowing-float"),
    pytest.param("<a>--5</a>", lambda R, r: R.pyannotate(r), "str", id="no-type-fits"),
    pytest.param("<a><!--c--></a>", lambda R, r: R.pyannotate(r), None, id="comment-makes-a-tree"),
    pytest.param("<a>t<b/></a>", lambda R, r: R.pyannotate(r), "str", id="tree-with-text"),
])
def test_pytype_annotation_cases(rovevarir, xml, call, expected):
    root = rovevarir.fromstring(xml.replace("<a", "<a " + DECLS, 1).replace("<r ", "<r " + DECLS + " ", 1))
    call(rovevarir, root)
    assert root.get(PY) == expected


@pytest.mark.parametrize("xml, kwargs, expected", [
    pytest.param("<a/>", {"empty_type": "string"}, "xsd:string", id="empty-type"),
    pytest.param("<a/>", {"empty_type": "foo"}, "xsd:foo", id="empty-type-unregistered"),
    pytest.param("<a xsi:type='foo'/>", {}, "xsd:foo", id="unknown-kept"),
    pytest.param("<a xsi:type='foo'>5</a>", {}, "xsd:integer", id="unknown-replaced"),
    pytest.param("<a xsi:type='xsd:int'>5</a>", {}, "xsd:int", id="listed-name-kept"),
    pytest.param("<a xsi:type='other:int'>5</a>", {}, "xsd:int", id="prefix-replaced"),
    pytest.param("<a xsi:type='xsd:integer'>x</a>", {"ignore_old": False}, "xsd:string", id="misfit"),
    pytest.param("<a xsi:type='xsd:integer'>x</a>", {"ignore_old": True}, "xsd:string", id="ignore-old"),
    pytest.param("<a py:pytype='float'>5</a>", {}, "xsd:double", id="from-pytype"),
    pytest.param("<a py:pytype='float'>5</a>", {"ignore_pytype": True}, "xsd:integer", id="ignore-pytype"),
])
def test_xsi_annotation_cases(rovevarir, xml, kwargs, expected):
    root = rovevarir.fromstring(xml.replace("<a", "<a " + DECLS, 1))
    rovevarir.xsiannotate(root, **kwargs)
    assert root.get(XSI_TYPE) == expected


def test_xsd_prefix_taken_from_scope(rovevarir):
    root = rovevarir.fromstring("<a xmlns:s='http://www.w3.org/2001/XMLSchema'><b>5</b></a>")
    rovevarir.xsiannotate(root)
    assert root.b.get(XSI_TYPE) == "s:integer"
    default = rovevarir.fromstring("<a xmlns='http://www.w3.org/2001/XMLSchema'><b>5</b></a>")
    rovevarir.xsiannotate(default)
    assert default.b.get(XSI_TYPE) == "integer"  # resolved through the default namespace


def test_annotate_flags(rovevarir):
    root = rovevarir.fromstring(LEAVES)
    rovevarir.annotate(root, annotate_pytype=0)
    assert arbo.tostring(root) == arbo.tostring(rovevarir.fromstring(LEAVES))
    rovevarir.annotate(root, annotate_xsi=1, annotate_pytype=0)
    other = rovevarir.fromstring(LEAVES)
    rovevarir.xsiannotate(other, ignore_pytype=True)
    assert arbo.tostring(root) == arbo.tostring(other)
    rovevarir.annotate(root, annotate_xsi=True, empty_pytype="str", empty_type="string")
    assert root.f.get(PY) == "str" and root.f.get(XSI_TYPE) == "xsd:string"


def test_none_annotation_sets_nil(rovevarir):
    root = rovevarir.fromstring("<a><b/></a>")
    rovevarir.pyannotate(root, empty_pytype="NoneType")
    assert root.b.get(NIL) == "true" and root.b.get(PY) == "NoneType"


def test_deannotate(rovevarir):
    root = rovevarir.fromstring(LEAVES)
    rovevarir.annotate(root, annotate_xsi=1)
    root.g = None
    rovevarir.deannotate(root)
    assert annotations(root, PY) == dict.fromkeys("abcdefg")
    assert annotations(root, XSI_TYPE) == dict.fromkeys("abcdefg")
    assert root.g.get(NIL) == "true"
    rovevarir.deannotate(root, xsi_nil=True, cleanup_namespaces=True)
    assert arbo.tostring(root) == b"<a><b>5</b><c>5.5</c><d>true</d><e>abc</e><f/><g/></a>"


def test_deannotate_selected_and_trees(rovevarir):
    root = rovevarir.fromstring(LEAVES)
    rovevarir.annotate(root, annotate_xsi=1)
    rovevarir.deannotate(arbo.ElementTree(root), pytype=False)
    assert root.b.get(PY) == "int" and root.b.get(XSI_TYPE) is None
    rovevarir.deannotate(root, pytype=False, xsi=False)
    assert root.b.get(PY) == "int"


@pytest.mark.parametrize("xml", [
    pytest.param(LEAVES, id="leaves"),
    pytest.param("<a><b><c>1</c><c>x</c></b><d>2.5</d><e>false</e></a>", id="nested"),
])
def test_round_trip_keeps_the_classes(rovevarir, xml):
    root = rovevarir.fromstring(xml)
    classes = [type(e) for e in root.iter()]
    rovevarir.annotate(root, annotate_xsi=1, empty_pytype="str")
    reread = rovevarir.fromstring(arbo.tostring(root))
    assert [type(e) for e in reread.iter()] == classes
    rovevarir.deannotate(reread, cleanup_namespaces=True)
    assert arbo.tostring(reread).count(b"pytype") == 0


def test_annotating_trees_and_bad_input(rovevarir):
    root = rovevarir.fromstring(LEAVES)
    rovevarir.pyannotate(arbo.ElementTree(root))
    assert root.b.get(PY) == "int"
    for bad in (None, "x", 5):
        with pytest.raises(TypeError):
            rovevarir.pyannotate(bad)
    with pytest.raises(TypeError):
        rovevarir.pyannotate(root, True)
    with pytest.raises(TypeError):
        rovevarir.annotate(root, nosuch=1)


def test_annotation_of_a_plain_tree(rovevarir):
    root = arbo.fromstring("<a><b>5</b></a>")
    rovevarir.pyannotate(root)
    assert root[0].get(PY) == "int"


def test_a_failing_check_stops_the_walk(rovevarir):
    def check(text):
        if text == "boom":
            raise KeyError("boom")
        raise ValueError
    t = rovevarir.PyType("boomtype", check, rovevarir.StringElement)
    t.register()
    root = rovevarir.fromstring("<a><b>5</b><c>boom</c><d>6</d></a>")
    with pytest.raises(KeyError):
        rovevarir.pyannotate(root)
    assert root.b.get(PY) == "int" and root.d.get(PY) is None


def test_a_check_that_edits_the_tree(rovevarir):
    holder = {}

    def check(text):
        if text == "cut":
            root = holder["root"]
            for child in root.getchildren():
                root.remove(child)
        raise ValueError
    t = rovevarir.PyType("cutter", check, rovevarir.StringElement)
    t.register(before=["int"])
    holder["root"] = root = rovevarir.fromstring("<a><b><c>cut</c><d>1</d></b><e>2</e></a>")
    rovevarir.pyannotate(root)
    assert root.countchildren() == 0


def test_deep_tree(rovevarir):
    depth = 100_000
    root = rovevarir.fromstring("<a>" * depth + "5" + "</a>" * depth, rovevarir.makeparser(huge_tree=True))
    rovevarir.pyannotate(root)
    assert arbo.tostring(root).count(b'py:pytype="int">5</a>') == 1
    rovevarir.deannotate(root)
    assert b"py:pytype" not in arbo.tostring(root)


def test_annotation_follows_elements_a_type_check_moved_to_another_document(rovevarir):
    kept, moved = [], []

    class Keeper(rovevarir.ObjectifiedElement):
        def _init(self):
            kept.append(self)
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Keeper))
    root = arbo.fromstring("<r><p><m>MOVE</m><n>x</n></p></r>", parser)
    other = arbo.fromstring("<other/>", parser)

    def check(text):
        if text == "MOVE" and not moved:
            moved.append(True)
            other.append(root.p)  # the walk is inside p: its next element is now in the other document
        raise ValueError
    movetype = rovevarir.PyType("movetype", check, rovevarir.StringElement)
    movetype.register(before=["str"])
    try:
        rovevarir.pyannotate(root)
    finally:
        movetype.unregister()
    assert [(e.tag, e.getroottree().getroot().tag) for e in kept] == [
        ("r", "r"), ("other", "other"), ("p", "other"), ("m", "other"), ("n", "other")]
    del other
    gc.collect()
    assert kept[-1].text == "x" and kept[-1].getparent().tag == "p"
