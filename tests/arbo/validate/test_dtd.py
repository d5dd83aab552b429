import io
import pathlib

import pytest

from conftest import read_while_held, reuse_freed_memory, validate_logging
from krux import arbo as et

DTD_TEXT = b"""<!ELEMENT a (b, c?)*>
<!ELEMENT b EMPTY>
<!ELEMENT c ANY>
<!ELEMENT m (#PCDATA)>
<!ATTLIST a kind (x|y) "x" id ID #REQUIRED xml:lang CDATA #IMPLIED>
<!ENTITY e "abc">
<!ENTITY ext SYSTEM "ext.xml">
"""


@pytest.fixture
def dtd():
    return et.DTD(io.BytesIO(DTD_TEXT))


@pytest.fixture
def dtd_file(tmp_path):
    path = tmp_path / "s.dtd"
    path.write_bytes(DTD_TEXT)
    return path


def element_decl(dtd, name):
    return next(d for d in dtd.iterelements() if d.name == name)


# ---- loading -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("source", [
    pytest.param(lambda p: str(p), id="str"),
    pytest.param(lambda p: str(p).encode(), id="bytes"),
    pytest.param(lambda p: p, id="path"),
    pytest.param(lambda p: io.BytesIO(p.read_bytes()), id="bytes-file"),
    pytest.param(lambda p: io.StringIO(p.read_text()), id="text-file"),
])
def test_loads_from_every_kind_of_file(dtd_file, source):
    dtd = et.DTD(source(dtd_file))
    assert [d.name for d in dtd.elements()] == ["a", "b", "c", "m"]


def test_file_wins_over_external_id(dtd_file):
    dtd = et.DTD(str(dtd_file), external_id="-//NO//SUCH ID//EN")
    assert len(dtd.elements()) == 4


def test_loads_by_public_identifier_through_the_catalog():
    try:
        dtd = et.DTD(external_id="-//OASIS//DTD DocBook XML V4.5//EN")
    except et.DTDParseError:
        pytest.skip("no DocBook 4.5 in the XML catalog")
    assert any(d.name == "article" for d in dtd.iterelements())


@pytest.mark.parametrize("args, kwargs, message", [
    pytest.param((), {}, "either filename or external ID required", id="nothing"),
    pytest.param((42,), {}, "file must be a filename, file-like or path-like object", id="int"),
    pytest.param((io.BytesIO(b"<!ELEMENT"),), {}, "error parsing DTD", id="malformed-file-like"),
])
def test_load_errors(args, kwargs, message):
    with pytest.raises(et.DTDParseError) as info:
        et.DTD(*args, **kwargs)
    assert str(info.value) == message


def test_missing_file_reports_what_libxml2_said(tmp_path):
    with pytest.raises(et.DTDParseError) as info:
        et.DTD(str(tmp_path / "missing.dtd"))
    # libxml2 reports the failed load as a warning only: the default message takes its text
    assert str(info.value) == 'error parsing DTD: failed to load external entity "%s"' % (tmp_path / "missing.dtd")
    assert "failed to load" in info.value.error_log[0].message


def test_malformed_file_name_dtd_has_log(tmp_path):
    path = tmp_path / "bad.dtd"
    path.write_bytes(b"<!ELEMENT a (b>\n")
    with pytest.raises(et.DTDParseError) as info:
        et.DTD(str(path))
    assert info.value.error_log.last_error is not None


class Reader:
    def __init__(self, result):
        self.result = result

    def read(self, size=-1):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


@pytest.mark.parametrize("result, error", [
    pytest.param(OSError("disk gone"), OSError, id="raises"),
    pytest.param(42, TypeError, id="returns-int"),
])
def test_failing_file_like_reader(result, error):
    with pytest.raises(error):
        et.DTD(Reader(result))
    # the loader and error handlers are back: parsing still works normally
    assert et.XML(b"<a/>").tag == "a"


def test_too_many_arguments():
    with pytest.raises(TypeError):
        et.DTD("a", "b")
    with pytest.raises(TypeError):
        et.DTD(nope=1)


# ---- validation ------------------------------------------------------------------------------------------

def test_valid_and_invalid_documents(dtd):
    assert dtd(et.XML(b"<a id='i'><b/><c/></a>")) is True
    assert len(dtd.error_log.filter_from_errors()) == 0
    assert dtd(et.XML(b"<a><z/></a>")) is False
    messages = [e.message for e in dtd.error_log]
    assert "Element a does not carry attribute id" in messages
    assert dtd(et.XML(b"<a id='i'/>")) is True
    assert len(dtd.error_log) == 0  # each validation starts from an empty log


def test_validating_a_subelement_treats_it_as_root(dtd):
    doc = et.XML(b"<wrap><a id='i'><b/></a><z/></wrap>")
    a = doc[0]
    children = list(a)
    assert dtd(a) is True
    assert [c.getparent() for c in children] == [a]
    assert et.tostring(doc) == b'<wrap><a id="i"><b/></a><z/></wrap>'
    assert dtd(doc) is False


def test_document_argument_kinds(dtd):
    root = et.XML(b"<a id='i'/>")
    assert dtd(root.getroottree()) is True
    assert dtd(arbo=root) is True
    with pytest.raises(TypeError):
        dtd("<a/>")
    with pytest.raises(ValueError):
        dtd(et.ElementTree())


def test_uninitialised_dtd():
    dtd = et.DTD.__new__(et.DTD)
    assert (dtd.name, dtd.external_id, dtd.system_url) == (None, None, None)
    assert dtd.elements() == [] and dtd.entities() == []
    with pytest.raises(AssertionError) as info:
        dtd(et.XML(b"<a/>"))
    assert str(info.value) == "DTD not initialised"


def test_reinitialising_replaces_the_dtd_and_keeps_old_views_alive(dtd):
    old_views = dtd.elements()
    dtd.__init__(io.BytesIO(b"<!ELEMENT only EMPTY>"))
    assert [d.name for d in dtd.elements()] == ["only"]
    assert [v.name for v in old_views] == ["a", "b", "c", "m"]
    assert old_views[0].content.type == "seq"


def test_failed_reinitialisation_leaves_no_dtd(dtd):
    with pytest.raises(et.DTDParseError):
        dtd.__init__(io.BytesIO(b"<!ELEMENT"))
    with pytest.raises(AssertionError):
        dtd(et.XML(b"<a/>"))


def test_many_reinitialisations_do_not_pile_up(dtd_file):
    dtd = et.DTD(str(dtd_file))
    for _ in range(200):
        dtd.__init__(str(dtd_file))
    assert len(dtd.elements()) == 4


# ---- declaration views ------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, kind, content", [
    pytest.param("b", "empty", None, id="empty"),
    pytest.param("c", "any", None, id="any"),
    pytest.param("m", "mixed", ("pcdata", "once", None), id="mixed"),
])
def test_element_declarations(dtd, name, kind, content):
    decl = element_decl(dtd, name)
    assert decl.type == kind
    if content is None:
        assert decl.content is None
    else:
        assert (decl.content.type, decl.content.occur, decl.content.name) == content


def test_content_model_tree(dtd):
    root = element_decl(dtd, "a").content
    assert (root.type, root.occur) == ("seq", "mult")
    assert (root.left.name, root.left.type, root.left.occur) == ("b", "element", "once")
    assert (root.right.name, root.right.occur) == ("c", "opt")
    assert root.left is not root.left  # every access makes a new view


def test_attribute_declarations(dtd):
    attributes = {d.name: d for d in element_decl(dtd, "a").iterattributes()}
    kind = attributes["kind"]
    assert (kind.elemname, kind.type, kind.default, kind.default_value) == ("a", "enumeration", "none", "x")
    assert kind.values() == ["x", "y"]
    ident = attributes["id"]
    assert (ident.type, ident.default, ident.default_value, ident.values()) == ("id", "required", None, [])
    lang = attributes["lang"]
    assert (lang.prefix, lang.type, lang.default) == ("xml", "cdata", "implied")


def test_entity_declarations(dtd):
    internal, external = dtd.entities()
    assert (internal.name, internal.content, internal.system_url) == ("e", "abc", None)
    assert (external.name, external.system_url) == ("ext", "ext.xml")


def test_attribute_declarations_are_not_listed_as_elements_or_entities(dtd):
    assert all(type(d).__name__ == "_DTDElementDecl" for d in dtd.elements())
    assert all(type(d).__name__ == "_DTDEntityDecl" for d in dtd.entities())


def test_repr_of_an_element_view():
    dtd = et.DTD(io.BytesIO(b"<!ELEMENT a EMPTY>"))
    (decl,) = dtd.elements()
    assert repr(decl) == "<krux.arbo._DTDElementDecl object name='a' prefix=None type='empty' at 0x%x>" % id(decl)


def test_views_keep_their_dtd_alive():
    views = et.DTD(io.BytesIO(DTD_TEXT)).elements()
    import gc
    gc.collect()
    assert views[0].attributes()[0].elemname == "a"


def test_views_made_directly_are_refused(dtd):
    view = element_decl(dtd, "a")
    for cls in (type(view), type(view.content), type(view.attributes()[0]), type(dtd.entities()[0])):
        bare = cls()
        with pytest.raises(AssertionError) as info:
            bare.name
        assert str(info.value) == "invalid DTD proxy at %d" % id(bare)
        with pytest.raises(AssertionError):
            repr(bare)
    bare = type(view)()
    iterator = bare.iterattributes()  # the check comes with the first step
    with pytest.raises(AssertionError):
        next(iterator)


def test_iteration_reads_lazily_and_overrides_take_part(dtd):
    class Sub(et.DTD):
        def iterelements(self):
            yield "override"

    sub = Sub(io.BytesIO(DTD_TEXT))
    assert sub.elements() == ["override"]
    assert dtd.elements()[0] is not dtd.elements()[0]


# an iterator walks the declarations of the DTD it started on: loading the DTD object anew meanwhile frees
# that copy only once the iterator is done with it
ITERATED_DTD = (b'<!ELEMENT a EMPTY><!ELEMENT b EMPTY><!ELEMENT c EMPTY><!ATTLIST a p CDATA #IMPLIED '
                b'q (u|v|w) "u" r CDATA #IMPLIED><!ENTITY e1 "1"><!ENTITY e2 "2"><!ENTITY e3 "3">')


@pytest.mark.parametrize("start, names", [
    pytest.param(lambda dtd: dtd.iterelements(), ["b", "c"], id="elements"),
    pytest.param(lambda dtd: dtd.iterentities(), ["e2", "e3"], id="entities"),
    pytest.param(lambda dtd: element_decl(dtd, "a").iterattributes(), ["r", "q"], id="attributes"),
    pytest.param(lambda dtd: next(d for d in element_decl(dtd, "a").iterattributes() if d.name == "q").itervalues(),
                 ["v", "w"], id="values"),
])
def test_iterators_go_on_over_their_dtd_when_it_is_loaded_anew(start, names):
    dtd = et.DTD(io.BytesIO(ITERATED_DTD))
    iterator = start(dtd)
    next(iterator)  # (a view kept would keep the first copy alive)
    dtd.__init__(io.BytesIO(b"<!ELEMENT x EMPTY><!ELEMENT y EMPTY>"))
    reused = reuse_freed_memory()
    rest = [getattr(d, "name", d) for d in iterator]
    assert (rest, [d.name for d in dtd.elements()], bool(reused)) == (names, ["x", "y"], True)


@pytest.mark.parametrize("where", ["log-handler", "other-thread"])
def test_loading_anew_while_a_validation_runs_leaves_it_its_dtd(where):
    dtd = et.DTD(io.BytesIO(b"<!ELEMENT r (x)><!ELEMENT x EMPTY>"))
    root = et.XML("<r><y/></r>")  # invalid under the first DTD, valid under the second
    loaded = []

    def load():
        if not loaded:
            dtd.__init__(io.BytesIO(b"<!ELEMENT r ANY><!ELEMENT y EMPTY>"))
            reused = reuse_freed_memory()
            loaded.append([d.name for d in dtd.elements()] if reused else None)
    if where == "log-handler":
        answer = validate_logging(dtd, root, lambda record: load())
    else:
        answers = []
        read_while_held(lambda pause: answers.append(validate_logging(dtd, root, lambda record: pause())), load,
                        waits=False)
        (answer,) = answers
    assert (answer, loaded, dtd.validate(root)) == (False, [["r", "y"]], True)


# ---- DocInfo ---------------------------------------------------------------------------------------------

def test_internal_dtd_is_a_private_copy():
    root = et.XML(b"<!DOCTYPE a [<!ELEMENT a (b)><!ELEMENT b EMPTY>]><a><b/></a>")
    info = root.getroottree().docinfo
    dtd = info.internalDTD
    assert dtd.name == "a" and info.externalDTD is None
    info.clear()
    assert info.internalDTD is None
    assert [d.name for d in dtd.elements()] == ["a", "b"]
    assert dtd(root) is True


def test_no_internal_subset():
    assert et.XML(b"<a/>").getroottree().docinfo.internalDTD is None


def test_external_dtd_loaded_by_the_parser(dtd_file, tmp_path):
    doc = tmp_path / "doc.xml"
    doc.write_bytes(b'<!DOCTYPE a SYSTEM "s.dtd"><a id="i"><b/></a>')
    tree = et.parse(str(doc), et.XMLParser(load_dtd=True))
    external = tree.docinfo.externalDTD
    assert external is not None and external.system_url == "s.dtd"
    assert external(tree) is True


def test_copied_attribute_chains_put_namespace_declarations_first():
    root = et.XML(b"""<!DOCTYPE a [<!ELEMENT a EMPTY>
        <!ATTLIST a xmlns:p CDATA #IMPLIED>
        <!ATTLIST a id CDATA #IMPLIED>
        <!ATTLIST a xmlns CDATA #IMPLIED>
        <!ATTLIST a class CDATA #IMPLIED>]><a/>""")
    (decl,) = root.getroottree().docinfo.internalDTD.elements()
    assert [(a.prefix, a.name) for a in decl.attributes()] == [
        ("xmlns", "p"), (None, "xmlns"), (None, "id"), (None, "class")]


# ---- parser options -------------------------------------------------------------------------------------

def test_dtd_validation_while_parsing(tmp_path, dtd_file):
    good = tmp_path / "good.xml"
    good.write_bytes(b'<!DOCTYPE a SYSTEM "s.dtd"><a id="i"><b/></a>')
    bad = tmp_path / "bad.xml"
    bad.write_bytes(b'<!DOCTYPE a SYSTEM "s.dtd"><a><z/></a>')
    parser = et.XMLParser(dtd_validation=True)
    assert et.parse(str(good), parser).getroot().tag == "a"
    with pytest.raises(et.XMLSyntaxError) as info:
        et.parse(str(bad), parser)
    assert any(e.domain_name == "VALID" for e in info.value.error_log)


def test_attribute_defaults_while_parsing(tmp_path, dtd_file):
    good = tmp_path / "good.xml"
    good.write_bytes(b'<!DOCTYPE a SYSTEM "s.dtd"><a id="i"><b/></a>')
    root = et.parse(str(good), et.XMLParser(attribute_defaults=True)).getroot()
    assert root.get("kind") == "x"
    assert et.parse(str(good)).getroot().get("kind") is None


IDREFS_DTD = '<!ELEMENT r (a*)><!ELEMENT a EMPTY><!ATTLIST a i ID #IMPLIED r IDREFS #IMPLIED>'


def _validated_by_parse():
    return et.fromstring('<!DOCTYPE r [%s]><r><a i="x"/><a r="x x"/></r>' % IDREFS_DTD,
                         et.XMLParser(dtd_validation=True))


def _validated_by_dtd():
    root = et.fromstring('<r><a i="x"/><a r="x x"/></r>')
    assert et.DTD(io.StringIO(IDREFS_DTD)).validate(root)
    return root


def _iterparse_failing_after_clear():
    # (libxml2 files IDREF records on every parse of a DTD that types an attribute IDREF)
    data = '<!DOCTYPE r [%s]><r><a i="x"/><a r="x x"/><a r="x"/><a></r>' % IDREFS_DTD
    seen = []
    with pytest.raises(et.XMLSyntaxError):
        for _, element in et.iterparse(io.BytesIO(data.encode()), events=("start",), chunk_size=7):
            seen.append(element)
            if element.tag == "a":
                element.clear()  # its attributes go while the parse goes on
    return seen[0]


@pytest.mark.parametrize("validated", [
    pytest.param(_validated_by_parse, id="validating-parse"),
    pytest.param(_validated_by_dtd, id="dtd-validate"),
    pytest.param(_iterparse_failing_after_clear, id="failed-iterparse"),
])
def test_idref_records_go_with_the_validation_that_made_them(validated):
    # libxml2 keeps a validation's IDREF records pointing at their attributes and drops none as it frees one
    import gc
    audit = pytest.importorskip("_kruxaudit")
    root = validated()
    del root[1]
    junk = reuse_freed_memory()
    gc.collect()
    audit.audit(root)
    assert et.DTD(io.StringIO(IDREFS_DTD)).validate(root) and junk
