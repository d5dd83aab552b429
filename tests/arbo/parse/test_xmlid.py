import copy
import gc
import io

import pytest

from conftest import build_only_module
from krux import arbo

DTD_DOC = (
    '<!DOCTYPE r [<!ATTLIST e key ID #IMPLIED>]>'
    '<r><e key="k1"/><e xml:id="x1"/><f id="plain"/><e key="k2"><g xml:id="x2"/></e></r>'
)
ALL_IDS = {"k1", "x1", "k2", "x2"}


def _ids_of(mapping):
    return {key: el.get("key") or el.get("{http://www.w3.org/XML/1998/namespace}id") for key, el in mapping.items()}


# ---- XMLDTDID and the mapping -------------------------------------------------------------------

def test_xmldtdid_maps_dtd_ids_and_xml_ids():
    root, ids = arbo.XMLDTDID(DTD_DOC)
    assert type(ids) is arbo._IDDict
    assert set(ids) == ALL_IDS
    assert _ids_of(ids) == {k: k for k in ALL_IDS}
    assert "plain" not in ids
    assert ids["x2"] is root[3][0]


def test_lookup_and_lists_follow_the_tree():
    root, ids = arbo.XMLDTDID(DTD_DOC)
    assert len(ids) == 4
    del root[0].attrib["key"]          # the record goes with its attribute
    assert "k1" not in ids
    with pytest.raises(KeyError) as info:
        ids["k1"]
    assert info.value.args == ("key not found.",)
    assert len(ids) == 3 and "k1" not in ids.keys()
    fresh = ids.copy()
    assert type(fresh) is arbo._IDDict
    assert sorted(fresh) == ["k2", "x1", "x2"]


def test_keys_items_values_agree():
    _, ids = arbo.XMLDTDID(DTD_DOC)
    keys, items, values = ids.keys(), ids.items(), ids.values()
    assert keys == [k for k, _ in items]
    assert values == [v for _, v in items]
    assert list(ids.iterkeys()) == keys and ids.iterkeys() is ids
    assert list(ids.iteritems()) == items
    assert list(ids.itervalues()) == values
    keys.append("junk")
    assert "junk" not in ids.keys()   # copies, not the cache


def test_get_has_key_and_bytes_keys():
    root, ids = arbo.XMLDTDID(DTD_DOC)
    assert ids.get("k2") is root[3]
    assert ids.get(b"k2") is root[3]
    assert ids.has_key("x1") is True and ids.has_key(b"nope") is False
    with pytest.raises(KeyError) as info:
        ids.get("nope")
    assert info.value.args == ("key not found.",)


def test_repr_is_that_of_a_dict():
    root, ids = arbo.XMLDTDID('<!DOCTYPE r [<!ATTLIST r a ID #IMPLIED>]><r a="only"/>')
    assert repr(ids) == repr({"only": root})


@pytest.mark.parametrize("key, exc, message", [
    pytest.param(1, TypeError, None, id="int"),
    pytest.param("a\0b", ValueError, None, id="nul"),
])
def test_bad_keys(key, exc, message):
    _, ids = arbo.XMLDTDID(DTD_DOC)
    with pytest.raises(exc):
        ids[key]
    with pytest.raises(exc):
        key in ids


@pytest.mark.parametrize("method", ["keys", "values", "items", "iterkeys", "itervalues", "iteritems", "copy"])
def test_no_argument_methods_refuse_arguments(method):
    _, ids = arbo.XMLDTDID(DTD_DOC)
    with pytest.raises(TypeError):
        getattr(ids, method)(1)
    with pytest.raises(TypeError):
        getattr(ids, method)(x=1)


@pytest.mark.parametrize("method", ["get", "has_key"])
def test_one_argument_methods(method):
    _, ids = arbo.XMLDTDID(DTD_DOC)
    with pytest.raises(TypeError):
        getattr(ids, method)()
    with pytest.raises(TypeError):
        getattr(ids, method)("k1", "k2")


# ---- the constructor ----------------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    pytest.param(lambda root: root, id="element"),
    pytest.param(lambda root: root.getroottree(), id="tree"),
    pytest.param(lambda root: root[3][0], id="subelement"),
])
def test_constructor_inputs(make):
    root, _ = arbo.XMLDTDID(DTD_DOC)
    ids = arbo._IDDict(make(root))
    assert set(ids) == ALL_IDS
    assert set(arbo._IDDict(arbo=make(root))) == ALL_IDS


def test_constructor_refuses_documents_without_table():
    root = arbo.fromstring('<r xml:id="a"/>', arbo.XMLParser(collect_ids=False))
    with pytest.raises(ValueError) as info:
        arbo._IDDict(root)
    assert str(info.value) == "No ID dictionary available."
    with pytest.raises(ValueError) as info:
        arbo._IDDict(arbo.Element("free"))
    assert str(info.value) == "No ID dictionary available."


def test_constructor_refuses_other_objects():
    with pytest.raises(TypeError):
        arbo._IDDict("text")
    with pytest.raises(TypeError):
        arbo._IDDict()


@pytest.mark.parametrize("use", [
    pytest.param(lambda d: d["a"], id="getitem"),
    pytest.param(lambda d: "a" in d, id="contains"),
    pytest.param(len, id="len"),
    pytest.param(iter, id="iter"),
    pytest.param(lambda d: d.keys(), id="keys"),
    pytest.param(lambda d: d.items(), id="items"),
    pytest.param(lambda d: d.values(), id="values"),
    pytest.param(lambda d: d.copy(), id="copy"),
    pytest.param(repr, id="repr"),
])
def test_uninitialised_object(use):
    ids = arbo._IDDict.__new__(arbo._IDDict)
    with pytest.raises(ValueError) as info:
        use(ids)
    assert str(info.value) == "No ID dictionary available."


def test_vtable_published():
    assert "__vtable__" in arbo._IDDict.__dict__


# ---- documents without IDs and collect_ids=False ------------------------------------------------

def test_document_without_ids_has_empty_table():
    root, ids = arbo.XMLDTDID("<r><a id='x'/></r>")
    assert type(ids) is arbo._IDDict
    assert len(ids) == 0 and ids.keys() == [] and ids.items() == [] and repr(ids) == "{}"


def test_collect_ids_false():
    parser = arbo.XMLParser(collect_ids=False)
    root, ids = arbo.XMLDTDID(DTD_DOC, parser)
    assert type(ids) is dict and ids == {}
    with pytest.raises(ValueError) as info:
        arbo.parseid(io.BytesIO(DTD_DOC.encode()), parser)
    assert str(info.value) == "No ID dictionary available."


@pytest.mark.parametrize("options, loaded", [
    ({"collect_ids": False}, False),
    ({"collect_ids": False, "load_dtd": True}, True),
    ({"collect_ids": False, "attribute_defaults": True}, True),
], ids=["ids-off", "ids-off-load-dtd", "ids-off-defaults"])
def test_collect_ids_false_does_not_read_the_external_dtd(tmp_path, options, loaded):
    (tmp_path / "r.dtd").write_text('<!ENTITY x "from the DTD"><!ATTLIST r a CDATA "d">')
    doc = tmp_path / "doc.xml"
    doc.write_bytes(b'<!DOCTYPE r SYSTEM "r.dtd"><r/>')
    tree = arbo.parse(str(doc), arbo.XMLParser(**options))
    assert (tree.docinfo.externalDTD is not None) is loaded


@pytest.mark.parametrize("function", [arbo.XMLID, arbo.XMLDTDID], ids=["XMLID", "XMLDTDID"])
def test_non_element_results_of_xml_refused(monkeypatch, function):
    # XML is looked up in the module at every call; a parser target's result is no element
    calls = []
    monkeypatch.setattr(arbo, "XML", lambda *args, **kwargs: calls.append((args, kwargs)) or "done")
    with pytest.raises(TypeError) as info:
        function("<r/>", None, base_url="u")
    assert str(info.value) == "Cannot convert str to krux.arbo._Element"
    assert calls == [(("<r/>", None), {"base_url": "u"})]


# ---- XMLID --------------------------------------------------------------------------------------

def test_xmlid_uses_id_attributes():
    root, ids = arbo.XMLID('<r id="top"><a id="x"/><b id=""/><c xml:id="y"/><d id="x" n="2"/></r>')
    assert type(ids) is dict
    assert list(ids) == ["top", "x"]
    assert ids["top"] is root and ids["x"] is root[3]


def test_xmlid_without_ids():
    root, ids = arbo.XMLID("<r><a/></r>")
    assert ids == {}


def test_xmlid_base_url_and_parser():
    parser = arbo.XMLParser(remove_comments=True)
    root, ids = arbo.XMLID('<r id="a"><!--c--></r>', parser, base_url="http://example.com/doc.xml")
    assert len(root) == 0
    assert root.getroottree().docinfo.URL == "http://example.com/doc.xml"
    assert ids == {"a": root}


def test_xmlid_positional_base_url_refused():
    with pytest.raises(TypeError):
        arbo.XMLID("<r/>", None, "base")


def test_xmlid_syntax_errors_propagate():
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.XMLID("<r>")
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.XMLDTDID("<r>")


def test_xmlid_custom_get_is_used():
    lookup = getattr(arbo, "ElementDefaultClassLookup", None)
    if lookup is None or not hasattr(arbo, "ElementBase"):
        pytest.skip("element class lookups are not available")

    class Custom(arbo.ElementBase):
        def get(self, key, default=None):
            return "custom-" + super().get(key, default)
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(lookup(element=Custom))
    root, ids = arbo.XMLID('<r><a id="v"/></r>', parser)
    assert list(ids) == ["custom-v"]


# ---- parseid ------------------------------------------------------------------------------------

def test_parseid_from_file_and_filelike(tmp_path):
    path = tmp_path / "doc.xml"
    path.write_text(DTD_DOC)
    for source in (str(path), path, io.BytesIO(DTD_DOC.encode())):
        tree, ids = arbo.parseid(source)
        assert isinstance(tree, arbo._ElementTree)
        assert set(ids) == ALL_IDS
        assert ids["x2"].getroottree().getroot() is tree.getroot()


def test_parseid_base_url():
    tree, ids = arbo.parseid(io.BytesIO(DTD_DOC.encode()), base_url="http://example.com/x.xml")
    assert tree.docinfo.URL == "http://example.com/x.xml"


def test_parseid_refuses_non_parsers():
    with pytest.raises(TypeError) as info:
        arbo.parseid(io.BytesIO(b"<r/>"), "parser")
    assert str(info.value) == \
        "Argument 'parser' has incorrect type (expected krux.arbo._BaseParser, got str)"


def test_parseid_refuses_bad_sources():
    with pytest.raises(TypeError) as info:
        arbo.parseid(42)
    assert str(info.value) == "cannot parse from 'int'"


# ---- IDs of moved, removed and freed elements -----------------------------------------------------

def test_removed_element_without_proxy_is_freed_and_forgotten():
    root, ids = arbo.XMLDTDID(DTD_DOC)
    del root[3]        # frees the subtree: no proxy refers into it
    gc.collect()
    assert "k2" not in ids and "x2" not in ids
    assert sorted(ids.copy()) == ["k1", "x1"]


def test_element_moved_to_other_document():
    root, ids = arbo.XMLDTDID(DTD_DOC)
    other = arbo.fromstring("<o/>")
    moved = root[3]
    other.append(moved)
    assert "k2" not in ids and "x2" not in ids
    with pytest.raises(KeyError):
        ids["x2"]
    assert sorted(ids.copy().keys()) == ["k1", "x1"]
    assert all(el.getroottree().getroot() is root for el in ids.copy().values())
    del moved, other
    gc.collect()
    assert sorted(ids.copy().keys()) == ["k1", "x1"]


MOVE_DOC = (
    '<!DOCTYPE r [<!ATTLIST e key ID #IMPLIED>]>'
    '<r><e key="k"/><b><g xml:id="x"/></b><c/></r>'
)


def _id_state(root, ids):
    """What the document says about its IDs, asked every way: the mapping and XPath's id()."""
    keys = sorted(ids.keys())
    assert sorted(ids) == keys and len(ids) == len(keys)
    assert sorted(k for k, _ in ids.items()) == keys
    for key in ("k", "x"):
        assert (key in ids) == (key in keys)
        if key in keys:
            assert ids[key] is root.xpath("id($v)", v=key)[0]
        else:
            with pytest.raises(KeyError) as info:
                ids[key]
            assert info.value.args == ("key not found.",)
            assert root.xpath("id($v)", v=key) == []
    return keys


def _reparsed_ids(root):
    _, ids = arbo.XMLDTDID(arbo.tostring(root.getroottree()))
    return sorted(ids.keys())


def _remove_and_readd(put_back):
    def run(root):
        kept = root[1]
        root.remove(kept)
        put_back(root, kept)
    return run


@pytest.mark.parametrize("move", [
    pytest.param(lambda r: r[2].append(r[0]), id="append"),
    pytest.param(lambda r: r[2].insert(0, r[0]), id="insert"),
    pytest.param(lambda r: r[2].extend([r[1], r[0]]), id="extend"),
    pytest.param(lambda r: r.replace(r[2], r[0]), id="replace"),
    pytest.param(lambda r: r.__setitem__(2, r[0]), id="setitem"),
    pytest.param(lambda r: r[2].addnext(r[0]), id="addnext"),
    pytest.param(lambda r: r[0].addprevious(r[2]) or r[2].addprevious(r[0]), id="addprevious"),
    pytest.param(lambda r: r[2].__setitem__(slice(None), [r[1], r[0]]), id="slice"),
    pytest.param(lambda r: r[1][0].append(r[0]), id="into-moved-subtree"),
    pytest.param(_remove_and_readd(lambda r, kept: r.append(kept)), id="remove-readd-append"),
    pytest.param(_remove_and_readd(lambda r, kept: r[0].addnext(kept)), id="remove-readd-addnext"),
    pytest.param(_remove_and_readd(lambda r, kept: r.insert(0, kept)), id="remove-readd-insert"),
])
def test_ids_stay_while_elements_move_within_their_document(move):
    root, ids = arbo.XMLDTDID(MOVE_DOC)
    move(root)
    assert _id_state(root, ids) == ["k", "x"]
    assert _reparsed_ids(root) == ["k", "x"]


@pytest.mark.parametrize("leave, left", [
    pytest.param(lambda r: r.remove(r[1]), ["x"], id="remove"),
    pytest.param(lambda r: r.replace(r[1], arbo.Element("n")), ["x"], id="replaced"),
    pytest.param(lambda r: r.__delitem__(slice(0, 2)), ["k", "x"], id="delete-slice"),
    pytest.param(lambda r: arbo.Element("n").append(r[1]), ["x"], id="to-new-element"),
])
def test_ids_leave_with_their_elements(leave, left):
    root, ids = arbo.XMLDTDID(MOVE_DOC)
    held = list(root.iter())      # every proxy held: the detached elements live on
    leave(root)
    remaining = sorted({"k", "x"} - set(left))
    assert _id_state(root, ids) == remaining
    assert _reparsed_ids(root) == remaining
    assert held


def test_id_of_element_detached_in_its_document_comes_back():
    root, ids = arbo.XMLDTDID(MOVE_DOC)
    kept = root[1]
    root.remove(kept)
    kept.append(root[0])          # into the detached subtree: out of the document's tree as well
    assert _id_state(root, ids) == []
    root.append(kept)
    assert _id_state(root, ids) == ["k", "x"]


def test_id_taken_meanwhile_stays_with_its_new_owner():
    root, ids = arbo.XMLDTDID(MOVE_DOC)
    kept = root[1]
    root.remove(kept)
    root.append(arbo.Element("n", {"{http://www.w3.org/XML/1998/namespace}id": "x"}))
    root.append(kept)
    assert ids["x"].tag == "n"


@pytest.mark.parametrize("index, key, counts_there", [
    pytest.param(1, "x", True, id="xml-id"),           # xml:id is an ID in every document
    pytest.param(0, "k", False, id="dtd-declared"),    # the other document declares no ID attribute
])
def test_ids_to_another_document(index, key, counts_there):
    root, ids = arbo.XMLDTDID(MOVE_DOC)
    other = arbo.fromstring("<o/>")
    moved = root[index]
    other.append(moved)
    assert key not in _id_state(root, ids)
    found = other.xpath("id($v)", v=key)
    assert found == ([moved if key == "k" else moved[0]] if counts_there else [])
    other[0].addnext(arbo.Element("p"))   # a move within the new document keeps what it said
    assert other.xpath("id($v)", v=key) == found


def test_changed_id_value_follows_attribute():
    root, ids = arbo.XMLDTDID(DTD_DOC)
    root[0].set("key", "renamed")
    assert "k1" not in ids
    assert ids["renamed"] is root[0]


def test_cached_items_keep_elements_alive():
    root, ids = arbo.XMLDTDID(DTD_DOC)
    items = dict(ids.items())
    root.clear()
    gc.collect()
    assert items["x2"].tag == "g"
    assert sorted(ids.copy()) == []


def test_ids_keep_document_alive():
    _, ids = arbo.XMLDTDID(DTD_DOC)
    gc.collect()
    assert ids["x1"].getroottree().getroot().tag == "r"


def test_deep_document():
    depth = 100_000
    text = "<a>" * depth + '<b xml:id="deep"/>' + "</a>" * depth
    root, ids = arbo.XMLDTDID(text, arbo.XMLParser(huge_tree=True))
    assert ids["deep"].tag == "b"
    assert ids.keys() == ["deep"]
    root2, plain = arbo.XMLID(text.replace("xml:id", "id"), arbo.XMLParser(huge_tree=True))
    assert plain["deep"].tag == "b"


def test_subclass_repr_goes_through_keys_and_lookup():
    class Narrow(arbo._IDDict):
        def keys(self):
            return ["x1"]
    root, _ = arbo.XMLDTDID(DTD_DOC)
    narrow = Narrow(root)
    element = root[1]   # kept alive: the repr shows the proxy's address
    assert repr(narrow) == repr({"x1": element})
    assert type(narrow.copy()) is arbo._IDDict


def test_reinit_switches_document_and_drops_caches():
    root, ids = arbo.XMLDTDID(DTD_DOC)
    assert len(ids) == 4
    other, _ = arbo.XMLDTDID('<r xml:id="solo"/>')
    ids.__init__(other)
    assert ids.keys() == ["solo"] and ids["solo"] is other


# ---- records of attributes that are gone ------------------------------------------------------------
# Each case drops an ID attribute and then makes elements whose ID attributes may land at its address: a record
# left behind would hand out one of them (or freed memory). Repeated, so that the address comes round.

KEPT_DTD = '<!DOCTYPE r [<!ATTLIST e i ID #IMPLIED><!ENTITY x "X">]>'
XML_ID = "{http://www.w3.org/XML/1998/namespace}id"
ROUNDS = 200


def _kept(body):
    return arbo.fromstring(KEPT_DTD + body, arbo.XMLParser(resolve_entities=False))


def _newcomers(root):
    for m in range(3):
        arbo.SubElement(root, "z%d" % m, {XML_ID: "w%d" % m, "k": "v"})


def _stale_xpath(root):
    del root[0]
    _newcomers(root)
    return root.getroottree().xpath("id('a&x;b') | id('aXb')")


def _stale_mapping(root):
    ids = arbo._IDDict(root)
    del root[0]
    _newcomers(root)
    with pytest.raises(KeyError) as info:
        ids["a&x;b"]
    return info.value.args, sorted(ids.keys())


def _stale_stylesheet_pi(root):
    pi = root.getprevious()
    del root[0]
    _newcomers(root)
    with pytest.raises(ValueError) as info:
        pi.parseXSL()
    return str(info.value)


def _reset_value(root):
    e = root[0]
    e.set("i", "q")
    tree = root.getroottree()
    found = (tree.xpath("id('a&x;b') | id('aXb')"), [x.tag for x in tree.xpath("id('q')")])
    del root[0], e
    _newcomers(root)
    return found, tree.xpath("id('q') | id('a&x;b') | id('aXb')")


def _set_spaced(root):
    root[0].set("i", " q ")
    del root[0]
    _newcomers(root)
    return sorted(arbo._IDDict(root).keys())


def _validated_escaped(root):
    dtd = arbo.DTD(io.StringIO("<!ATTLIST e i ID #IMPLIED>"))
    dtd.validate(root)
    del root[0]
    _newcomers(root)
    return sorted(arbo._IDDict(root).keys())


def _duplicate_of_other(root):
    first = root[0]
    del root[1]
    _newcomers(root)
    return root.getroottree().xpath("id('aXb')") == [first]


def _copied_spaced(root):
    root.append(copy.deepcopy(root[0]))
    del root[0]
    _newcomers(root)
    return sorted(arbo._IDDict(root).keys())


def _transformed_spaced(root):
    result = arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
        '<xsl:template match="/"><o><xsl:copy-of select="//e"/></o></xsl:template></xsl:stylesheet>'))(root)
    out = result.getroot()
    del out[0]
    _newcomers(out)
    return sorted(arbo._IDDict(result).keys())


@pytest.mark.parametrize("make, drop, expected", [
    pytest.param(lambda: _kept('<r><e i="a&x;b"/></r>'), _stale_xpath, [], id="kept-reference-xpath-id"),
    pytest.param(lambda: _kept('<r><e i="a&x;b"/></r>'), _stale_mapping,
                 (("key not found.",), ["w0", "w1", "w2"]), id="kept-reference-mapping"),
    pytest.param(lambda: _kept('<?xml-stylesheet type="text/xsl" href="#a&x;b"?><r><e i="a&x;b"/></r>'),
                 _stale_stylesheet_pi, "reference to non-existing embedded stylesheet",
                 id="kept-reference-stylesheet-pi"),
    pytest.param(lambda: _kept('<r><e i="a&x;b"/></r>'), _reset_value, (([], ["e"]), []),
                 id="kept-reference-value-set"),
    pytest.param(lambda: _kept('<r><e i="aXb"/><e i="a&x;b"/></r>'), _duplicate_of_other, True,
                 id="kept-reference-same-value-as-other"),
    pytest.param(lambda: arbo.fromstring('<r><e xml:id=" k "/></r>'), _stale_mapping,
                 (("key not found.",), ["w0", "w1", "w2"]), id="xml-id-spaces-as-written"),
    pytest.param(lambda: arbo.fromstring(KEPT_DTD + '<r><e i="a"/></r>'), _set_spaced, ["w0", "w1", "w2"],
                 id="value-set-with-spaces"),
    pytest.param(lambda: arbo.fromstring('<r><e i="a&amp;b"/></r>'), _validated_escaped, ["w0", "w1", "w2"],
                 id="dtd-validation-escaped-value"),
    # the copy carries the value too: once the original goes, the value is the copy's, as in a fresh parse
    pytest.param(lambda: arbo.fromstring('<r><e xml:id=" c "/></r>'), _copied_spaced, ["c", "w0", "w1", "w2"],
                 id="copy-spaced"),
    pytest.param(lambda: arbo.fromstring('<r><e xml:id=" c "/></r>'), _transformed_spaced, ["w0", "w1", "w2"],
                 id="transform-result-spaced"),
])
def test_no_record_outlives_its_attribute(make, drop, expected):
    for _ in range(ROUNDS):
        assert drop(make()) == expected


@pytest.mark.parametrize("text, parser, key", [
    pytest.param(KEPT_DTD + '<r><e i="a&x;b"/></r>', arbo.XMLParser(resolve_entities=False), "aXb",
                 id="kept-reference"),
    pytest.param('<r><e xml:id=" k "/></r>', None, "k", id="xml-id-spaces"),
    pytest.param(KEPT_DTD + '<r><e i="a&#38;b"/></r>', arbo.XMLParser(resolve_entities=False), "a&b",
                 id="escaped-ampersand"),
])
def test_ids_are_known_by_the_value_they_read_as(text, parser, key):
    root, ids = arbo.XMLDTDID(text, parser)
    assert ids.keys() == [key]
    assert ids[key] is root[0] and root.xpath("id($v)", v=key) == [root[0]]


# ---- proxies made while Python code runs ----------------------------------------------------------------

def _ids_taken_while_init_edits(ask, attribute):
    """What ask(root, parser) lists (pairs of ID and element, and the root they are of) over <r><a/><b/></r>, each
    with an ID, where the first proxy made for a or b runs an _init() that deletes the other (which has no proxy)
    and puts a newcomer with the other's ID in its place."""
    class Editing(arbo.ElementBase):
        armed = False

        def _init(self):
            if not Editing.armed or self.tag not in ("a", "b"):
                return
            Editing.armed = False
            parent = self.getparent()
            other = 1 - parent.index(self)
            tag, value = ("b", "kb") if other else ("a", "ka")
            del parent[other]
            gc.collect()
            arbo.SubElement(parent, "new-" + tag, {attribute: value})
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Editing))
    name = "xml:id" if attribute == XML_ID else attribute
    root = arbo.fromstring('<r><a %s="ka"/><b %s="kb"/></r>' % (name, name), parser)
    Editing.armed = True
    found, root = ask(root, parser)
    return sorted((key, el.tag, el.getparent() is None) for key, el in found), sorted(e.tag for e in root)


@pytest.mark.parametrize("ask, attribute", [
    pytest.param(lambda root, parser: (arbo._IDDict(root).items(), root), XML_ID, id="items"),
    pytest.param(lambda root, parser: ([(e.get(XML_ID), e) for e in arbo._IDDict(root).values()], root), XML_ID,
                 id="values"),
    pytest.param(lambda root, parser: (lambda r, ids: (ids.items(), r))(*arbo.XMLID(arbo.tostring(root), parser)),
                 "id", id="XMLID"),
])
def test_elements_are_those_of_the_moment_their_ids_were_read(ask, attribute):
    # the lists hold the elements the IDs named when they were read, whatever a class lookup does meanwhile; a
    # deleted one is detached (its proxy kept it), the newcomer that may have its address is not among them
    listed, children = _ids_taken_while_init_edits(ask, attribute)
    assert listed == [("ka", "a", False), ("kb", "b", True)] or listed == [("ka", "a", True), ("kb", "b", False)]
    assert children in (["a", "new-b"], ["b", "new-a"])


# ---- a failure while the lists are made: the call raises, never a short list ------------------------------------

def _failing_init_parser(tag):
    """A parser whose elements' _init() raises ValueError for the element named tag (no proxy of which exists)."""
    class Failing(arbo.ElementBase):
        def _init(self):
            if self.tag == tag:
                raise ValueError("no proxy for " + tag)
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Failing))
    return parser


IDDICT_READS = [
    pytest.param(lambda ids: ids.items(), id="items"),
    pytest.param(lambda ids: ids.values(), id="values"),
    pytest.param(lambda ids: list(ids.iteritems()), id="iteritems"),
    pytest.param(lambda ids: list(ids.itervalues()), id="itervalues"),
    pytest.param(lambda ids: dict(ids.copy().items()), id="copy-items"),
    pytest.param(lambda ids: repr(ids), id="repr"),
]


@pytest.mark.parametrize("read", IDDICT_READS)
@pytest.mark.parametrize("make", [
    pytest.param(lambda text, parser: arbo.XMLDTDID(text, parser)[1], id="XMLDTDID"),
    pytest.param(lambda text, parser: arbo.parseid(io.BytesIO(text.encode()), parser)[1], id="parseid"),
    pytest.param(lambda text, parser: arbo._IDDict(arbo.fromstring(text, parser)), id="_IDDict"),
])
def test_failed_proxy_fails_the_read(make, read):
    # the error was reported as unraisable and the list came out one pair short
    ids = make(DTD_DOC, _failing_init_parser("g"))
    with pytest.raises(ValueError, match="no proxy for g"):
        read(ids)
    with pytest.raises(ValueError, match="no proxy for g"):
        read(ids)  # again: nothing half-made was kept


def test_xmlid_failed_proxy_fails_the_call():
    with pytest.raises(ValueError, match="no proxy for g"):
        arbo.XMLID('<r id="a"><e id="b"/><g id="c"/></r>', _failing_init_parser("g"))


fm_probe = build_only_module("_kruxtest")


def _plain(result):
    """A read's result with each element given as its tag and attributes, comparable across documents (a list in
    sorted order: the ID table's order is its hash's)."""
    if isinstance(result, list):
        return sorted(_plain(item) for item in result)
    if isinstance(result, tuple):
        return tuple(_plain(item) for item in result)
    if isinstance(result, dict):
        return sorted((key, _plain(value)) for key, value in result.items())
    if isinstance(result, arbo._Element):
        return (result.tag, sorted(result.attrib.items()))
    return result


@pytest.mark.parametrize("read", [
    pytest.param(lambda ids: ids.keys(), id="keys"),
    pytest.param(lambda ids: sorted(ids), id="iter"),
    pytest.param(lambda ids: len(ids), id="len"),
] + [row for row in IDDICT_READS if row.id != "repr"])
def test_failed_allocations_give_the_result_or_memoryerror(read):
    # each libxml2 allocation failing in turn: the whole result, or MemoryError with a message
    expected = _plain(read(arbo.XMLDTDID(DTD_DOC)[1]))
    for at in range(500):
        ids = arbo.XMLDTDID(DTD_DOC)[1]
        fm_probe.fm_arm(at, at + 1)
        try:
            result = _plain(read(ids))
        except MemoryError as error:
            result = str(error)
            assert result
        finally:
            failed = fm_probe.fm_disarm()[1]
        if not isinstance(result, str):
            assert result == expected
        if not failed:
            return
    raise AssertionError("more than 500 allocations")
