"""Read-only proxies as a Python element-class lookup receives them, and their invalidation."""
import copy
import operator

import pytest

from krux import arbo

DOC = (b'<!DOCTYPE r [<!ENTITY e "E">]>'
       b'<r xmlns:p="urn:p" a="1" p:b="2">text<c1>t1</c1>tail1<!--note-->&e;<?pi data?><c2/><c3/>end</r>')


class Probe(arbo.PythonElementClassLookup):
    """Runs a check on the read-only view of the root element and keeps what it returns."""

    def __init__(self, check):
        super().__init__()
        self.check = check
        self.result = None
        self.kept = None

    def lookup(self, doc, element):
        if element.tag == "r" and self.kept is None:
            self.kept = element
            self.result = self.check(element)
        return None


def probe(check, xml=DOC):
    lookup = Probe(check)
    parser = arbo.XMLParser(resolve_entities=False)
    parser.set_element_class_lookup(lookup)
    arbo.fromstring(xml, parser)
    return lookup


def tags(proxies):
    return [p.tag if isinstance(p.tag, str) else p.tag.__name__ for p in proxies]


@pytest.mark.parametrize("check, expected", [
    pytest.param(lambda e: e.text, "text", id="text"),
    pytest.param(lambda e: e.tail, None, id="tail"),
    pytest.param(lambda e: e.sourceline, 1, id="sourceline"),
    pytest.param(lambda e: len(e), 6, id="len"),
    pytest.param(lambda e: bool(e), True, id="bool"),
    pytest.param(lambda e: tags(e), ["c1", "Comment", "Entity", "ProcessingInstruction", "c2", "c3"], id="iter"),
    pytest.param(lambda e: tags(e.getchildren()), ["c1", "Comment", "Entity", "ProcessingInstruction", "c2", "c3"],
                 id="getchildren"),
    pytest.param(lambda e: e[0].text, "t1", id="child-text"),
    pytest.param(lambda e: e[0].tail, "tail1", id="child-tail"),
    pytest.param(lambda e: e[-1].tag, "c3", id="negative-index"),
    pytest.param(lambda e: tags(e[::-1])[:2], ["c3", "c2"], id="reversed-slice"),
    pytest.param(lambda e: tags(e[4:]), ["c2", "c3"], id="slice"),
    pytest.param(lambda e: e[9:], [], id="empty-slice"),
    pytest.param(lambda e: e[1].text, "note", id="comment-text"),
    pytest.param(lambda e: repr(e[1]), "<!--note-->", id="comment-repr"),
    pytest.param(lambda e: (e[2].text, repr(e[2])), ("&e;", "&e;"), id="entity"),
    pytest.param(lambda e: (e[3].target, e[3].text, repr(e[3])), ("pi", "data", "<?pi data?>"), id="pi"),
    pytest.param(lambda e: e.get("a"), "1", id="get"),
    pytest.param(lambda e: e.get("{urn:p}b"), "2", id="get-namespaced"),
    pytest.param(lambda e: e.get("missing", "dflt"), "dflt", id="get-default"),
    pytest.param(lambda e: sorted(e.keys()), ["a", "{urn:p}b"], id="keys"),
    pytest.param(lambda e: sorted(e.values()), ["1", "2"], id="values"),
    pytest.param(lambda e: sorted(e.items()), [("a", "1"), ("{urn:p}b", "2")], id="items"),
    pytest.param(lambda e: e.attrib, {"a": "1", "{urn:p}b": "2"}, id="attrib"),
    pytest.param(lambda e: e.nsmap, {"p": "urn:p"}, id="nsmap"),
    pytest.param(lambda e: e.prefix, None, id="prefix"),
    pytest.param(lambda e: e.getparent(), None, id="root-parent"),
    pytest.param(lambda e: e[0].getparent().tag, "r", id="parent"),
    pytest.param(lambda e: e[0].getnext().tag is arbo.Comment, True, id="next"),
    pytest.param(lambda e: e[0].getprevious(), None, id="previous"),
    pytest.param(lambda e: tags(e.iterchildren("c2")), ["c2"], id="iterchildren-tag"),
    pytest.param(lambda e: len(list(e.iterchildren("*"))), 6, id="iterchildren-star"),
    pytest.param(lambda e: tags(e.iterchildren(arbo.Comment)), ["Comment"], id="iterchildren-comment"),
    pytest.param(lambda e: tags(e.iterchildren(reversed=True))[:1], ["c3"], id="iterchildren-reversed"),
    pytest.param(lambda e: e[0] is e[0], False, id="no-identity"),
])
def test_reading(check, expected):
    assert probe(check).result == expected


def test_element_with_only_text_is_empty():
    assert probe(lambda e: (len(e), bool(e)), b"<r>only text</r>").result == (0, False)


def test_empty_comment_text():
    assert probe(lambda e: e[0].text, b"<r><!----></r>").result == ""


@pytest.mark.parametrize("check, exc, message", [
    pytest.param(lambda e: e[6], IndexError, "list index out of range", id="index"),
    pytest.param(lambda e: e[-7], IndexError, "list index out of range", id="negative-index"),
    pytest.param(lambda e: e["x"], TypeError, None, id="bad-index"),
    pytest.param(lambda e: e[::0], ValueError, None, id="zero-step"),
])
def test_reading_errors(check, exc, message):
    def guarded(element):
        with pytest.raises(exc) as info:
            check(element)
        return str(info.value)

    result = probe(guarded).result
    if message is not None:
        assert result == message


@pytest.mark.parametrize("change, exc", [
    pytest.param(lambda e: setattr(e, "text", "x"), AttributeError, id="text"),
    pytest.param(lambda e: setattr(e, "tag", "x"), AttributeError, id="tag"),
    pytest.param(lambda e: setattr(e, "attrib", {}), AttributeError, id="attrib"),
    pytest.param(lambda e: operator.setitem(e, 0, None), TypeError, id="item"),
    pytest.param(lambda e: operator.delitem(e, 0), TypeError, id="del-item"),
    pytest.param(lambda e: e.append, AttributeError, id="append"),
])
def test_read_only(change, exc):
    def guarded(element):
        with pytest.raises(exc):
            change(element)
        return True

    assert probe(guarded).result


def test_attrib_is_a_copy():
    def change(element):
        attrib = element.attrib
        attrib["a"] = "changed"
        return element.get("a")

    assert probe(change).result == "1"


@pytest.mark.parametrize("use", [
    pytest.param(lambda e: e.tag, id="tag"),
    pytest.param(lambda e: e.text, id="text"),
    pytest.param(lambda e: e.tail, id="tail"),
    pytest.param(lambda e: e.sourceline, id="sourceline"),
    pytest.param(repr, id="repr"),
    pytest.param(len, id="len"),
    pytest.param(bool, id="bool"),
    pytest.param(list, id="iter"),
    pytest.param(lambda e: e[0], id="index"),
    pytest.param(lambda e: e.get("a"), id="get"),
    pytest.param(lambda e: e.keys(), id="keys"),
    pytest.param(lambda e: e.attrib, id="attrib"),
    pytest.param(lambda e: e.nsmap, id="nsmap"),
    pytest.param(lambda e: e.getchildren(), id="getchildren"),
    pytest.param(lambda e: e.iterchildren(), id="iterchildren"),
    pytest.param(lambda e: e.getparent(), id="getparent"),
    pytest.param(lambda e: e.getnext(), id="getnext"),
])
def test_invalidated_after_the_call(use):
    lookup = probe(lambda e: None)
    with pytest.raises(ReferenceError) as info:
        use(lookup.kept)
    assert str(info.value) == "Proxy invalidated!"


def test_proxies_made_by_navigation_are_invalidated_too():
    lookup = probe(lambda e: [e[0], e[1], e[0][0] if len(e[0]) else e[0].getparent()])
    for proxy in lookup.result:
        with pytest.raises(ReferenceError):
            proxy.tag


def test_invalidated_when_the_lookup_raises():
    kept = []

    class Failing(arbo.PythonElementClassLookup):
        def lookup(self, doc, element):
            kept.append(element)
            raise KeyError("failed")

    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Failing())
    with pytest.raises(KeyError):
        arbo.fromstring(b"<r/>", parser)
    with pytest.raises(ReferenceError):
        kept[0].tag


def test_copy_of_invalid_proxy_is_itself():
    kept = probe(lambda e: None).kept
    assert copy.copy(kept) is kept
    assert copy.deepcopy(kept) is kept


def test_unbound_proxy_from_its_class():
    kept = probe(lambda e: None).kept
    fresh = type(kept)()
    with pytest.raises(ReferenceError):
        fresh.tag
    assert copy.copy(fresh) is fresh


def test_copies_are_normal_elements():
    def copies(element):
        whole = copy.copy(element)
        comment = copy.copy(element[1])
        return whole, comment, copy.deepcopy(element[0])

    whole, comment, deep = probe(copies).result
    assert type(whole) is arbo._Element and whole.tag == "r" and whole[0].text == "t1"
    whole.set("changed", "yes")
    assert type(comment) is arbo._Comment and comment.text == "note"
    assert deep.tag == "c1" and deep.tail == "tail1"


def test_lookup_may_choose_by_children():
    class HasChildren(arbo.ElementBase):
        pass

    class ByChildren(arbo.PythonElementClassLookup):
        def lookup(self, doc, element):
            return HasChildren if len(element) else None

    parser = arbo.XMLParser()
    parser.set_element_class_lookup(ByChildren())
    root = arbo.fromstring(b"<r><a><b/></a><c/></r>", parser)
    assert [type(e).__name__ for e in root.iter()] == ["HasChildren", "HasChildren", "_Element", "_Element"]


def test_proxy_classes_are_not_module_attributes():
    kept = probe(lambda e: None).kept
    assert type(kept).__name__ == "_ReadOnlyElementProxy"
    assert not hasattr(arbo, "_ReadOnlyElementProxy")
    assert "__vtable__" in type(kept).__dict__


# ---- output proxies and opaque wrappers, bound as the extension-element call binds them ----------------------

def restricted_classes(kept):
    by_name, stack = {}, [type(kept).__base__]
    while stack:
        cls = stack.pop()
        by_name[cls.__name__] = cls
        stack.extend(cls.__subclasses__())
    for cls in object.__subclasses__():
        if cls.__module__ == "krux.arbo" and cls.__name__ == "_OpaqueNodeWrapper":
            by_name[cls.__name__] = cls
            by_name.update({c.__name__: c for c in cls.__subclasses__()})
    return by_name


@pytest.fixture
def helpers():
    return pytest.importorskip("_kruxtest")


OUTPUT = b'<!DOCTYPE out [<!ENTITY e "E">]><out>start<first/><!--c--><?t data?>&e;</out>'


def with_output(work, output_xml=OUTPUT):
    """Runs work(root proxy, output tree, classes) inside a Python lookup call; returns its result and the
    output tree (a normal tree, changed through the restricted proxies)."""
    output = arbo.fromstring(output_xml, arbo.XMLParser(resolve_entities=False))
    lookup = probe(lambda element: work(element, output, restricted_classes(element)))
    return lookup.result, output


def test_append_only_element_proxy(helpers):
    def work(root, output, classes):
        target = helpers.join_group(root, output, classes["_AppendOnlyElementProxy"], "node")
        target.append(root[0])
        target.append(root[0])  # two independent copies, each with the tail
        target.extend([root[1], output[0]])
        target.text = "new text"
        with pytest.raises(NotImplementedError):
            del target.text
        return target

    target, output = with_output(work)
    assert arbo.tostring(output) == (b"<out>new text<first/><!--c--><?t data?>&e;"
                                     b"<c1>t1</c1>tail1<c1>t1</c1>tail1<!--note--><first/></out>")
    with pytest.raises(ReferenceError):
        target.append(output[0])


@pytest.mark.parametrize("source, message", [
    pytest.param("text", "Unsupported element type: 3", id="text-node"),
    pytest.param("document", "Unsupported element type: 9", id="document-node"),
    pytest.param("cleared", "invalid element", id="cleared-wrapper"),
    pytest.param("number", "invalid argument type <class 'int'>", id="number"),
])
def test_append_only_refuses_non_element_sources(helpers, source, message):
    def work(root, output, classes):
        target = helpers.join_group(root, output, classes["_AppendOnlyElementProxy"], "node")
        if source == "number":
            value = 5
        else:
            cls = classes["_OpaqueDocumentWrapper" if source == "document" else "_OpaqueNodeWrapper"]
            value = helpers.opaque_wrapper(cls, output, "first" if source == "text" else source)
            if source == "cleared":
                helpers.clear_wrapper(value)
        with pytest.raises(TypeError) as info:
            target.append(value)
        return str(info.value)

    result, output = with_output(work)
    assert result == message
    assert output.text == "start" and len(output) == 4


def test_modify_content_only_proxies(helpers):
    def work(root, output, classes):
        comment = helpers.join_group(root, output[1], classes["_ModifyContentOnlyProxy"], "node")
        pi = helpers.join_group(root, output[2], classes["_ModifyContentOnlyPIProxy"], "node")
        comment.text = "changed"
        pi.target = "newtarget"
        pi.text = None
        with pytest.raises(AttributeError):
            comment.append
        with pytest.raises(NotImplementedError):
            del pi.target
        return repr(comment), repr(pi)

    result, output = with_output(work)
    assert result == ("<!--changed-->", "<?newtarget?>")
    assert arbo.tostring(output) == b"<out>start<first/><!--changed--><?newtarget?>&e;</out>"


@pytest.mark.parametrize("cls, value, outcome", [
    pytest.param("_ReadOnlyEntityProxy", "f", None, id="read-only-name"),
    pytest.param("_ReadOnlyEntityProxy", "a;b", ValueError("Invalid entity name 'a;b'"), id="read-only-bad"),
    pytest.param("_ModifyContentOnlyEntityProxy", "g", None, id="modify-name"),
    pytest.param("_ModifyContentOnlyEntityProxy", "a&b", AssertionError("Invalid entity name 'a&b'"),
                 id="modify-bad"),
])
def test_entity_proxies(helpers, cls, value, outcome):
    def work(root, output, classes):
        proxy = helpers.join_group(root, output[3], classes[cls], "node")
        before = (proxy.name, proxy.text)
        if outcome is None:
            proxy.name = value
            return before, proxy.name
        with pytest.raises(type(outcome)) as info:
            proxy.name = value
        return before, str(info.value)

    result, output = with_output(work)
    assert result[0] == ("e", "&e;")
    assert result[1] == (value if outcome is None else str(outcome))


@pytest.mark.parametrize("index, outcome", [
    pytest.param(0, ValueError("cannot append, document already has a root element"), id="element"),
    pytest.param(1, None, id="comment"),
    pytest.param(3, None, id="pi"),
    pytest.param(2, TypeError("unsupported element type for top-level node: 5"), id="entity"),
])
def test_opaque_document_wrapper(helpers, index, outcome):
    def work(root, output, classes):
        wrapper = helpers.opaque_wrapper(classes["_OpaqueDocumentWrapper"], output, "document")
        if outcome is None:
            wrapper.append(root[index])
            return None
        with pytest.raises(type(outcome)) as info:
            wrapper.append(root[index])
        return str(info.value)

    result, output = with_output(work)
    if outcome is None:
        assert output.getnext() is not None
    else:
        assert result == str(outcome) and output.getnext() is None


def test_opaque_document_wrapper_without_root(helpers):
    def work(root, output, classes):
        holder = arbo.Comment("only")  # a document whose only top-level node is a comment
        wrapper = helpers.opaque_wrapper(classes["_OpaqueDocumentWrapper"], holder, "document")
        wrapper.extend([root[0], root[1]])
        return holder.getroottree()

    tree, _ = with_output(work)
    assert tree.getroot().tag == "c1"
    assert tree.getroot().getnext().text == "note"


def test_opaque_wrappers_from_python(helpers):
    def work(root, output, classes):
        messages = []
        for name in ("_OpaqueNodeWrapper", "_OpaqueDocumentWrapper"):
            with pytest.raises(TypeError) as info:
                classes[name]()
            messages.append(str(info.value))
            with pytest.raises(TypeError):
                classes[name](1)
        cleared = helpers.opaque_wrapper(classes["_OpaqueDocumentWrapper"], output, "document")
        helpers.clear_wrapper(cleared)
        with pytest.raises(AssertionError) as info:
            cleared.append(root[0])
        messages.append(str(info.value))
        return messages

    result, _ = with_output(work)
    assert result == ["This type cannot be instantiated from Python"] * 2 + ["Proxy invalidated!"]


@pytest.mark.parametrize("value, expected", [
    pytest.param(arbo.CDATA("x<y"), b"<out><![CDATA[x<y]]><first/></out>", id="cdata"),
    pytest.param(b"bytes", b"<out>bytes<first/></out>", id="bytes"),
    pytest.param(None, b"<out><first/></out>", id="none"),
    pytest.param(arbo.QName("{urn:q}n"), TypeError, id="qname-refused"),
])
def test_append_only_text_values(helpers, value, expected):
    def work(root, output, classes):
        target = helpers.join_group(root, output, classes["_AppendOnlyElementProxy"], "node")
        try:
            target.text = value
        except TypeError:
            return TypeError
        return None

    result, output = with_output(work, b"<out>start<first/></out>")
    if expected is TypeError:
        assert result is TypeError and arbo.tostring(output) == b"<out>start<first/></out>"
    else:
        assert arbo.tostring(output) == expected
