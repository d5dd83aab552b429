import warnings

import pytest

import krux.arbo as arbo

from conftest import audit_live_documents

IMMUTABLE = "this element does not have children or attributes"


@pytest.fixture
def nodes():
    root = arbo.fromstring('<!DOCTYPE r [<!ENTITY ent "x">]><r><!--c--><?pi a="1"  b=\'2\'?></r>')
    root.append(arbo.Entity("ent"))
    return root, root[0], root[1], root[2]


def test_classes(nodes):
    _, comment, pi, entity = nodes
    assert type(comment) is arbo._Comment and type(pi) is arbo._ProcessingInstruction
    assert type(entity) is arbo._Entity
    assert comment.tag is arbo.Comment and pi.tag is arbo.ProcessingInstruction and entity.tag is arbo.Entity
    assert not hasattr(arbo, "__ContentOnlyElement")


@pytest.mark.parametrize("which", [1, 2, 3])
def test_no_children_and_no_attributes(nodes, which):
    node = nodes[which]
    assert len(node) == 0 and node[:] == [] and node[1:5:2] == []
    for key in (0, -1, "x", None):
        with pytest.raises(IndexError) as info:
            node[key]
        assert str(info.value) == "list index out of range"
    assert node.keys() == [] and node.items() == [] and node.values() == []
    if which != 2:
        assert node.get("a", "default") is None
        assert node.attrib is arbo.Comment("x").attrib and "a" not in node.attrib and len(node.attrib) == 0
    for action in (lambda: node.append(arbo.Element("x")), lambda: node.insert(0, arbo.Element("x")),
                   lambda: node.set("a", "b"), lambda: node.__setitem__(0, arbo.Element("x")),
                   lambda: node.__setitem__(slice(None), [])):
        with pytest.raises(TypeError) as info:
            action()
        assert str(info.value) == IMMUTABLE
    del node[:]
    with pytest.raises(IndexError) as info:
        del node[0]
    assert str(info.value) == "index out of range: 0"


def test_immutable_methods_check_their_arguments_first(nodes):
    comment = nodes[1]
    with pytest.raises(TypeError) as info:
        comment.append()
    assert str(info.value) != IMMUTABLE
    with pytest.raises(TypeError) as info:
        comment.set("a")
    assert str(info.value) != IMMUTABLE


def test_immutable_attrib_mapping(nodes):
    attrib = nodes[1].attrib
    assert list(attrib) == [] and attrib.get("a", 3) == 3
    for action in (lambda: attrib["a"], lambda: attrib.__setitem__("a", "b"), lambda: attrib.__delitem__("a"),
                   lambda: attrib.update(a="b")):
        with pytest.raises(KeyError):
            action()
    attrib.clear()


def test_comment_text_and_repr():
    comment = arbo.Comment()
    assert comment.text == "" and repr(comment) == "<!---->"
    comment.text = "hello"
    assert repr(comment) == "<!--hello-->"
    comment.text = None
    assert comment.text == ""
    with pytest.raises(NotImplementedError) as info:
        del comment.text
    assert str(info.value) == "__del__"


@pytest.mark.parametrize("factory, expected", [
    pytest.param(arbo.Comment, b"<r>a<!---->b</r>", id="comment"),
    pytest.param(lambda text: arbo.PI("p", text), b"<r>a<?p?>b</r>", id="pi"),
])
def test_node_text_none_keeps_the_node_in_output(factory, expected):
    root = arbo.fromstring("<r>a</r>")
    node = factory("x")
    node.tail = "b"
    root.append(node)
    node.text = None
    assert node.text == ""
    assert arbo.tostring(root) == expected


@pytest.mark.parametrize("text", ["a--b", "--", "ends-", "-"])
def test_comment_text_refuses_what_would_end_it(text):
    comment = arbo.Comment("keep")
    with pytest.raises(ValueError) as info:
        comment.text = text
    assert str(info.value) == "Comment may not contain '--' or end with '-'"
    assert comment.text == "keep"


@pytest.mark.parametrize("text, expected", [
    pytest.param('a="1" b=\'2\'', {"a": "1", "b": "2"}, id="both-quotes"),
    pytest.param('a="1" a="2"', {"a": "2"}, id="later-wins"),
    pytest.param('a="" b=\'\'', {"a": "", "b": ""}, id="empty"),
    pytest.param("a=1 b-c='2' x='3'y='4'", {"x": "3"}, id="not-found"),
    pytest.param("", {}, id="no-text"),
])
def test_pi_pseudo_attributes(text, expected):
    pi = arbo.PI("t", text)
    assert pi.attrib == expected
    pi.attrib["new"] = "x"
    assert pi.attrib == expected


def test_pi_get_repr_and_target():
    pi = arbo.PI("t", 'a="1" b=\'2\'')
    assert pi.get("b") == "2" and pi.get("zz", "d") == "d" and pi.get(key="a") == "1"
    assert repr(pi) == "<?t a=\"1\" b='2'?>"
    assert repr(arbo.PI("t")) == "<?t?>"
    pi.target = "other"
    assert pi.target == "other"
    with pytest.raises(NotImplementedError):
        del pi.target


@pytest.mark.parametrize("attr, value, message", [
    pytest.param("text", "x?>y", "PI text must not contain '?>'", id="text-end"),
    pytest.param("target", "a b", "Invalid tag name 'a b'", id="target-blank"),
    pytest.param("target", "a?>", "Invalid tag name 'a?>'", id="target-end"),
    pytest.param("target", "XmL", "Invalid PI name 'XmL'", id="target-xml"),
    pytest.param("target", "", "Invalid tag name ''", id="target-empty"),
])
def test_pi_setters_refuse_markup(attr, value, message):
    pi = arbo.PI("t", "keep")
    with pytest.raises(ValueError) as info:
        setattr(pi, attr, value)
    assert str(info.value) == message
    assert pi.target == "t" and pi.text == "keep"
    assert arbo.tostring(pi) == b"<?t keep?>"


def test_entity_name_text_and_repr():
    entity = arbo.Entity("amp")
    assert entity.text == "&amp;" and repr(entity) == "&amp;" and entity.name == "amp"
    for bad in ("a;b", "a&b"):
        with pytest.raises(ValueError) as info:
            entity.name = bad
        assert str(info.value) == "Invalid entity name '%s'" % bad
    assert entity.name == "amp"
    with pytest.raises(AttributeError):
        entity.text = "x"
    with pytest.raises(NotImplementedError):
        del entity.name


@pytest.mark.parametrize("name", ["g", "f", "amp"], ids=["declared", "undeclared", "predefined"])
def test_a_renamed_reference_keeps_the_declaration_of_its_new_name(name):
    # not the old name's, which a reader would expand under the new one
    root = arbo.fromstring('<!DOCTYPE r [<!ENTITY e "v"><!ENTITY g "w">]><r>&e;</r>',
                           arbo.XMLParser(resolve_entities=False))
    root[0].name = name
    assert arbo.tostring(root[0]) == b"&%s;" % name.encode()
    audit_live_documents()


@pytest.mark.parametrize("cls", [arbo._Comment, arbo._ProcessingInstruction, arbo._Entity])
def test_uninitialised_content_only_proxies(cls):
    ghost = cls.__new__(cls)
    assert len(ghost) == 0 and ghost[:] == [] and ghost.keys() == []
    with pytest.raises(TypeError):
        ghost.append(arbo.Element("x"))
    with pytest.raises(AssertionError):
        ghost.text
    with pytest.raises(AssertionError):
        del ghost[0]
    assert ghost.getparent() is None and ghost.getnext() is None


def test_content_only_nodes_move_like_elements():
    root = arbo.fromstring("<r><a/></r>")
    comment = arbo.Comment("c")
    comment.tail = "t"
    root[0].append(comment)
    root.insert(0, arbo.PI("p", "x"))
    assert arbo.tostring(root) == b"<r><?p x?><a><!--c-->t</a></r>"
    with pytest.raises(TypeError) as info:
        comment.append(root)
    assert str(info.value) == IMMUTABLE


# ---- nodes without children of their own --------------------------------------------------------------

# An entity reference's children are its declaration and the DTD nodes behind it: never items.
DTD_DOC = b'<!DOCTYPE r [<!ENTITY e "x"> <!-- dtd comment --> <?dtd pi?>]><r>&e;<!--c--><?pi t?></r>'


@pytest.fixture
def dtd_nodes():
    root = arbo.fromstring(DTD_DOC, arbo.XMLParser(resolve_entities=False))
    return root, root[0], root[1], root[2]


@pytest.mark.parametrize("which", [1, 2, 3], ids=["entity", "comment", "pi"])
@pytest.mark.parametrize("action, result", [
    pytest.param(bool, False, id="bool"),
    pytest.param(list, [], id="iter"),
    pytest.param(lambda n: list(reversed(n)), [], id="reversed"),
    pytest.param(lambda n: n.getchildren(), [], id="getchildren"),
    pytest.param(lambda n: n.__delitem__(slice(None)), None, id="del-full-slice"),
    pytest.param(lambda n: n.__delitem__(slice(0, 2)), None, id="del-slice"),
    pytest.param(lambda n: n.__delitem__(slice(None, None, -1)), None, id="del-reversed-slice"),
    pytest.param(lambda n: n.clear(keep_tail=True), None, id="clear"),
])
def test_child_queries_never_reach_into_the_dtd(dtd_nodes, which, action, result):
    root, node = dtd_nodes[0], dtd_nodes[which]
    before = arbo.tostring(arbo.ElementTree(root))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        assert action(node) == result
    assert arbo.tostring(arbo.ElementTree(root)) == before


@pytest.mark.parametrize("which", [1, 2, 3], ids=["entity", "comment", "pi"])
def test_deleting_an_item_of_a_childless_node(dtd_nodes, which):
    with pytest.raises(IndexError) as info:
        del dtd_nodes[which][0]
    assert str(info.value) == "index out of range: 0"
    assert b"<!-- dtd comment -->" in arbo.tostring(arbo.ElementTree(dtd_nodes[0]))


@pytest.mark.parametrize("which", [1, 2, 3], ids=["entity", "comment", "pi"])
@pytest.mark.parametrize("action", [
    pytest.param(lambda n, x: n.extend([x]), id="extend"),
    pytest.param(lambda n, x: n.extend(iter([x])), id="extend-iterator"),
    pytest.param(lambda n, x: arbo.SubElement(n, "s"), id="subelement"),
    pytest.param(lambda n, x: arbo.SubElement(n, "s", {"a": "1"}, nsmap={"p": "urn:p"}), id="subelement-attrib"),
])
def test_childless_nodes_refuse_children(dtd_nodes, which, action):
    root, node = dtd_nodes[0], dtd_nodes[which]
    before = arbo.tostring(arbo.ElementTree(root))
    other = arbo.Element("o")
    item = arbo.SubElement(other, "x")
    with pytest.raises(TypeError) as info:
        action(node, item)
    assert str(info.value) == IMMUTABLE
    assert arbo.tostring(arbo.ElementTree(root)) == before
    assert item.getparent() is other


@pytest.mark.parametrize("make", [lambda: arbo.Comment("c"), lambda: arbo.PI("t"), lambda: arbo.Entity("amp")],
                         ids=["comment", "pi", "entity"])
def test_free_standing_childless_nodes_refuse_children(make):
    node = make()
    for action in (lambda: node.extend([arbo.Element("x")]), lambda: arbo.SubElement(node, "x")):
        with pytest.raises(TypeError) as info:
            action()
        assert str(info.value) == IMMUTABLE
    node.extend([])
    assert len(node) == 0 and list(node) == []
