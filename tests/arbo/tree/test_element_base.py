"""ElementBase, CommentBase, PIBase and EntityBase: classes users derive from and can call directly."""
import pytest

from krux import arbo


class Named(arbo.ElementBase):
    pass


class Tagged(arbo.ElementBase):
    TAG = "{urn:tag}tagged"
    NAMESPACE = "urn:ignored"


class InNamespace(arbo.ElementBase):
    TAG = "local"
    NAMESPACE = "urn:ns"


class NoneNamespace(arbo.ElementBase):
    NAMESPACE = None


class HtmlElement(arbo.ElementBase):
    TAG = "div"
    HTML = True


class HtmlWithNamespace(arbo.ElementBase):
    TAG = "{urn:x}div"
    HTML = True


class Dotted(arbo.ElementBase):
    pass


Dotted.__name__ = "pkg.Dotted"


class WithInit(arbo.ElementBase):
    TAG = "w"

    def _init(self):
        # sees the attributes, but no children yet
        self.set("children", str(len(self)))
        self.text = "init"


class BadParser(arbo.ElementBase):
    PARSER = "not a parser"


class HtmlParserClass(arbo.ElementBase):
    TAG = "p"
    PARSER = arbo.HTMLParser()


class GetattrClass(arbo.ElementBase):
    def __getattr__(self, name):
        return "from getattr"


def test_class_name_is_tag():
    assert arbo.tostring(Named()) == b"<Named/>"
    assert arbo.ElementBase().tag == "ElementBase"
    assert Dotted().tag == "Dotted"


@pytest.mark.parametrize("cls, tag", [
    pytest.param(Tagged, "{urn:tag}tagged", id="tag-namespace-wins"),
    pytest.param(InNamespace, "{urn:ns}local", id="namespace-attribute"),
    pytest.param(GetattrClass, "GetattrClass", id="getattr-not-consulted"),
])
def test_tag_and_namespace(cls, tag):
    element = cls()
    assert element.tag == tag
    assert type(element) is cls


def test_namespace_none_is_refused():
    with pytest.raises(TypeError):
        NoneNamespace()


def test_html_mode():
    element = HtmlElement()
    assert arbo.tostring(element.getroottree(), method="html").strip() == b"<div></div>"
    assert HtmlWithNamespace().tag == "{urn:x}div"
    assert type(HtmlParserClass().getroottree().parser) is arbo.HTMLParser


def test_html_parser_taken_from_child():
    html_child = arbo.HTML(b"<html><body><p>x</p></body></html>").find(".//p")
    element = Named(html_child)
    assert isinstance(element.getroottree().parser, arbo.HTMLParser)
    assert element[0].text == "x"


def test_bad_parser_attribute():
    with pytest.raises(TypeError) as info:
        BadParser()
    assert str(info.value) == "Cannot convert str to krux.arbo._BaseParser"


def test_children_text_and_tails():
    e, f = arbo.Element("E"), arbo.Element("F")
    element = Named("one", e, "two", "three", f, "four")
    assert element.text == "one"
    assert [c.tag for c in element] == ["E", "F"]
    assert e.tail == "twothree"
    assert f.tail == "four"


def test_bytes_children_join_as_text():
    assert Named(b"a", "b").text == "ab"


def test_class_children_build_themselves():
    element = Named(InNamespace, "tail")
    # the child's proxy went with the call: a new one comes from the lookup
    assert element[0].tag == "{urn:ns}local"
    assert element[0].tail == "tail"


def test_child_moves_with_tail():
    source = arbo.fromstring(b"<s><c/>tail<d/></s>")
    child = source[0]
    element = Named(child)
    assert element[0] is child and child.tail == "tail"
    assert len(source) == 1


@pytest.mark.parametrize("child, shown", [
    pytest.param(str, "<class 'type'>", id="non-element-class"),
    pytest.param(5, "<class 'int'>", id="int"),
    pytest.param(arbo.CDATA("x"), "<class 'krux.arbo.CDATA'>", id="cdata"),
    pytest.param({"a": "b"}, "<class 'dict'>", id="mapping"),
])
def test_invalid_children(child, shown):
    with pytest.raises(TypeError) as info:
        Named("kept", child)
    assert str(info.value) == "Invalid child type: " + shown


def test_attributes_and_nsmap():
    element = InNamespace(attrib={"a": "1"}, nsmap={"p": "urn:ns"}, b="2")
    assert element.get("a") == "1" and element.get("b") == "2"
    assert element.prefix == "p"


def test_init_runs_before_children():
    element = WithInit("more", arbo.Element("c"), attr="v")
    assert element.get("children") == "0"
    assert element.get("attr") == "v"
    assert element.text == "initmore"


def test_created_class_survives_reaccess():
    element = Named(arbo.Element("c"))
    child = element[0]
    assert child.getparent() is element


def test_second_initialisation_refused():
    element = Named()
    with pytest.raises(TypeError) as info:
        element.__init__()
    assert str(info.value) == "Named object is already bound to a node"
    assert element.tag == "Named"


@pytest.mark.parametrize("make", [
    pytest.param(lambda: arbo.CommentBase("x"), id="comment"),
    pytest.param(lambda: arbo.PIBase("t"), id="pi"),
    pytest.param(lambda: arbo.EntityBase("e"), id="entity"),
])
def test_second_initialisation_of_content_nodes_refused(make):
    node = make()
    with pytest.raises(TypeError):
        node.__init__("y")


def test_uninitialised_object_is_unbound():
    element = Named.__new__(Named)
    with pytest.raises(AssertionError):
        element.text
    element.__init__()
    assert element.tag == "Named"


# ---- comments, processing instructions, entities -------------------------------------------------------------

class MyComment(arbo.CommentBase):
    def _init(self):
        self.seen = True


class MyPI(arbo.PIBase):
    pass


class MyEntity(arbo.EntityBase):
    pass


def test_content_node_classes():
    comment = MyComment("text")
    assert comment.seen and comment.text == "text" and type(comment) is MyComment
    assert arbo.tostring(comment) == b"<!--text-->"
    assert arbo.tostring(MyComment(None)) == b"<!---->"
    assert arbo.tostring(MyPI("target", "data")) == b"<?target data?>"
    assert MyPI(target="t").text == ""
    assert arbo.tostring(MyEntity("amp")) == b"&amp;"
    assert MyComment("x").getroottree().getroot() is None


@pytest.mark.parametrize("make, message", [
    pytest.param(lambda: MyComment("a--b"), "Comment may not contain '--' or end with '-'", id="comment-dashes"),
    pytest.param(lambda: MyComment("end-"), "Comment may not contain '--' or end with '-'", id="comment-end"),
    pytest.param(lambda: MyPI("t", "a?>b"), "PI text must not contain '?>'", id="pi-end"),
    # the factory's wording: the target in its byte form
    pytest.param(lambda: MyPI("xml"), "Invalid PI name 'xml'", id="pi-xml"),
    pytest.param(lambda: MyPI("XmL"), "Invalid PI name 'XmL'", id="pi-xml-case"),
    pytest.param(lambda: MyPI("a b"), "Invalid tag name 'a b'", id="pi-bad-name"),
    pytest.param(lambda: MyEntity("#x"), "Invalid character reference: '#x'", id="entity-hex-marker-only"),
    pytest.param(lambda: MyEntity("#12a"), "Invalid character reference: '#12a'", id="entity-letter"),
    pytest.param(lambda: MyEntity("#X1F"), "Invalid character reference: '#X1F'", id="entity-upper-marker"),
    pytest.param(lambda: MyEntity("a b"), "Invalid entity reference: 'a b'", id="entity-not-name"),
])
def test_content_node_checks(make, message):
    with pytest.raises(ValueError) as info:
        make()
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["#123", "#x1f", "#x1F", "nbsp"])
def test_entity_names_accepted(name):
    assert MyEntity(name).text == "&%s;" % name


@pytest.mark.parametrize("make", [
    pytest.param(lambda: MyComment(), id="comment-no-text"),
    pytest.param(lambda: MyComment("a", "b"), id="comment-two"),
    pytest.param(lambda: MyPI(), id="pi-none"),
    pytest.param(lambda: MyEntity(name=1), id="entity-int"),
])
def test_content_node_argument_errors(make):
    with pytest.raises(TypeError):
        make()


def test_base_classes_are_subclasses_of_builtin_proxies():
    assert issubclass(arbo.ElementBase, arbo._Element)
    assert issubclass(arbo.CommentBase, arbo._Comment)
    assert issubclass(arbo.PIBase, arbo._ProcessingInstruction)
    assert issubclass(arbo.EntityBase, arbo._Entity)
    assert arbo.ElementBase.__basicsize__ == arbo._Element.__basicsize__
    assert "__vtable__" not in arbo.ElementBase.__dict__
    assert "__vtable__" in arbo.CommentBase.__dict__
