import io
import sys
import threading
import types

import pytest

from krux import arbo as et

RNG_NS = "http://relaxng.org/ns/structure/1.0"
SCHEMA = b"""<element name="a" xmlns="http://relaxng.org/ns/structure/1.0">
  <zeroOrMore><element name="b"><text/></element></zeroOrMore>
</element>"""
COMPACT = "element a { element b { text }* }"


@pytest.fixture
def schema_file(tmp_path):
    path = tmp_path / "s.rng"
    path.write_bytes(SCHEMA)
    return path


@pytest.fixture
def stand_in_rnc2rng(monkeypatch):
    """A small stand-in for the rnc2rng package: it only knows COMPACT."""
    calls = []
    module = types.ModuleType("rnc2rng")

    def load(source):
        calls.append(("load", source))
        text = source.read() if hasattr(source, "read") else open(source).read()
        return ("converted", text)

    def loads(text):
        calls.append(("loads", text))
        return ("converted", text)

    def dumps(converted):
        assert converted[1].strip() == COMPACT
        return SCHEMA.decode()

    module.load, module.loads, module.dumps = load, loads, dumps
    monkeypatch.setattr(et, "_rnc2rng", module)
    return calls


@pytest.mark.parametrize("source", [
    pytest.param(lambda p: {"arbo": et.XML(SCHEMA)}, id="element"),
    pytest.param(lambda p: {"arbo": et.XML(SCHEMA).getroottree()}, id="tree"),
    pytest.param(lambda p: {"file": str(p)}, id="file-name"),
    pytest.param(lambda p: {"file": str(p).encode()}, id="bytes-name"),
    pytest.param(lambda p: {"file": p}, id="path"),
    pytest.param(lambda p: {"file": io.BytesIO(SCHEMA)}, id="file-like"),
])
def test_schema_sources(schema_file, source):
    schema = et.RelaxNG(**source(schema_file))
    assert schema(et.XML(b"<a><b>x</b></a>")) is True
    assert schema(et.XML(b"<a><c/></a>")) is False


def test_invalid_document_logs_this_validation_only():
    schema = et.RelaxNG(et.XML(SCHEMA))
    schema(et.XML(b"<a><c/></a>"))
    schema(et.XML(b"<a><d/></a>"))
    entries = list(schema.error_log)
    assert entries and all(e.domain_name == "RELAXNGV" for e in entries)
    assert "element d" in entries[0].message
    with pytest.raises(et.DocumentInvalid) as info:
        schema.assertValid(et.XML(b"<a><c/></a>"))
    assert str(info.value) == "Did not expect element c there, line 1"


def test_element_inside_a_document_serves_as_schema():
    container = et.XML(b"<wrap>" + SCHEMA + b"<tail/></wrap>")
    before = et.tostring(container)
    schema = et.RelaxNG(container[0])
    assert schema(et.XML(b"<a/>")) is True
    assert et.tostring(container) == before


def test_subelement_is_validated_as_a_root():
    doc = et.XML(b"<wrap><a><b>x</b></a><other/></wrap>")
    a = doc[0]
    child = a[0]
    assert et.RelaxNG(et.XML(SCHEMA))(a) is True
    assert child.getparent() is a and a.getparent() is doc


def test_broken_grammar():
    with pytest.raises(et.RelaxNGParseError) as info:
        et.RelaxNG(et.XML(b'<element xmlns="http://relaxng.org/ns/structure/1.0"><empty/></element>'))
    log = info.value.error_log
    assert log and all(e.domain_name == "RELAXNGP" for e in log)
    assert str(info.value).startswith(log[0].message)


@pytest.mark.parametrize("kwargs, message", [
    pytest.param({}, "No tree or file given", id="nothing"),
    pytest.param({"file": "schema.RNC"}, "compact syntax not supported (please install rnc2rng)", id="compact-name"),
])
def test_parse_errors_without_log(monkeypatch, kwargs, message):
    monkeypatch.setattr(et, "_rnc2rng", None)
    with pytest.raises(et.RelaxNGParseError) as info:
        et.RelaxNG(**kwargs)
    assert str(info.value) == message


def test_not_installed_compact_string(monkeypatch):
    monkeypatch.setattr(et, "_rnc2rng", None)
    with pytest.raises(et.RelaxNGParseError) as info:
        et.RelaxNG.from_rnc_string(COMPACT)
    assert str(info.value) == "compact syntax not supported (please install rnc2rng)"


def test_converter_is_optional_at_import():
    assert et._rnc2rng is None or isinstance(et._rnc2rng, types.ModuleType)


def test_missing_schema_file(tmp_path):
    with pytest.raises(et.RelaxNGParseError):
        et.RelaxNG(file=str(tmp_path / "missing.rng"))


def test_schema_including_a_missing_file(tmp_path):
    path = tmp_path / "s.rng"
    path.write_bytes(b'<grammar xmlns="http://relaxng.org/ns/structure/1.0"><include href="nope.rng"/></grammar>')
    with pytest.raises(et.RelaxNGParseError):
        et.RelaxNG(file=str(path))


def test_recursive_includes(tmp_path):
    (tmp_path / "one.rng").write_bytes(
        b'<grammar xmlns="http://relaxng.org/ns/structure/1.0"><include href="two.rng"/></grammar>')
    (tmp_path / "two.rng").write_bytes(
        b'<grammar xmlns="http://relaxng.org/ns/structure/1.0"><include href="one.rng"/></grammar>')
    with pytest.raises(et.RelaxNGParseError):
        et.RelaxNG(file=str(tmp_path / "one.rng"))


def test_resolver_of_the_schema_documents_parser_is_asked(tmp_path):
    asked = []

    class R(et.Resolver):
        def resolve(self, url, public_id, context):
            asked.append(url)
            return self.resolve_string(b'<grammar xmlns="http://relaxng.org/ns/structure/1.0"><define name="b">'
                                       b'<element name="b"><empty/></element></define></grammar>', context)

    parser = et.XMLParser()
    parser.resolvers.add(R())
    schema_doc = et.XML(b'<grammar xmlns="http://relaxng.org/ns/structure/1.0">'
                        b'<start><element name="a"><ref name="b"/></element></start>'
                        b'<include href="defs.rng"/></grammar>', parser, base_url=str(tmp_path / "s.rng"))
    schema = et.RelaxNG(schema_doc)
    assert asked and asked[0].endswith("defs.rng")
    assert schema(et.XML(b"<a><b/></a>")) is True


def test_resolver_exception_comes_out():
    class R(et.Resolver):
        def resolve(self, url, public_id, context):
            raise LookupError("resolver failed")

    parser = et.XMLParser()
    parser.resolvers.add(R())
    schema_doc = et.XML(b'<grammar xmlns="http://relaxng.org/ns/structure/1.0"><include href="x.rng"/></grammar>',
                        parser, base_url="/nowhere/s.rng")
    with pytest.raises(LookupError):
        et.RelaxNG(schema_doc)
    assert et.XML(b"<ok/>", parser).tag == "ok"  # nothing left behind in the parser


def test_uninitialised_instance():
    schema = et.RelaxNG.__new__(et.RelaxNG)
    with pytest.raises(AssertionError) as info:
        schema(et.XML(b"<a/>"))
    assert str(info.value) == "RelaxNG instance not initialised"


def test_reinitialising_replaces_the_schema():
    schema = et.RelaxNG(et.XML(SCHEMA))
    schema.__init__(et.XML(b'<element name="z" xmlns="http://relaxng.org/ns/structure/1.0"><empty/></element>'))
    assert schema(et.XML(b"<z/>")) is True and schema(et.XML(b"<a/>")) is False


def deep_tree(depth):
    return et.XML(b"<a>" * depth + b"</a>" * depth, et.XMLParser(huge_tree=True))


def test_too_deep_tree_is_refused():
    root = deep_tree(100000)
    grammar = et.XML(b'<grammar xmlns="http://relaxng.org/ns/structure/1.0"><start><ref name="a"/></start>'
                     b'<define name="a"><element name="a"><zeroOrMore><ref name="a"/></zeroOrMore>'
                     b'</element></define></grammar>')
    with pytest.raises(et.RelaxNGValidateError):
        et.RelaxNG(grammar)(root)


def test_too_deep_schema_is_refused():
    depth = 100000
    text = (b'<element name="a" xmlns="%s">' % RNG_NS.encode()) + b'<element name="a">' * depth + \
        b"<empty/>" + b"</element>" * (depth + 1)
    root = et.XML(text, et.XMLParser(huge_tree=True))
    with pytest.raises(et.RelaxNGParseError):
        et.RelaxNG(root)


def test_tree_method():
    tree = et.XML(b"<a><b>x</b></a>").getroottree()
    assert tree.relaxng(et.XML(SCHEMA)) is True
    assert tree.relaxng(relaxng=et.XML(b'<element name="z" xmlns="%s"><empty/></element>' % RNG_NS.encode())) is False
    with pytest.raises(AssertionError):
        et.ElementTree().relaxng(et.XML(SCHEMA))


# ---- compact syntax through the stand-in converter -------------------------------------------------------

def test_compact_file_is_converted(tmp_path, stand_in_rnc2rng):
    path = tmp_path / "s.rnc"
    path.write_text(COMPACT)
    schema = et.RelaxNG(file=str(path))
    assert schema(et.XML(b"<a><b>x</b></a>")) is True
    assert stand_in_rnc2rng == [("load", str(path))]


def test_compact_file_like_is_converted(tmp_path, stand_in_rnc2rng):
    path = tmp_path / "S.RNC"
    path.write_text(COMPACT)
    with open(path) as f:
        schema = et.RelaxNG(file=f)
    assert schema(et.XML(b"<a/>")) is True
    assert stand_in_rnc2rng[0][0] == "load"


def test_bytes_name_is_never_compact(tmp_path, stand_in_rnc2rng):
    path = tmp_path / "s.rnc"
    path.write_bytes(SCHEMA)
    assert et.RelaxNG(file=str(path).encode())(et.XML(b"<a/>")) is True
    assert stand_in_rnc2rng == []


def test_from_rnc_string_returns_the_class_it_is_called_on(stand_in_rnc2rng):
    class Mine(et.RelaxNG):
        pass

    schema = Mine.from_rnc_string(COMPACT, base_url="/tmp/schema.rnc")
    assert type(schema) is Mine
    assert schema(et.XML(b"<a><b>x</b></a>")) is True
    assert stand_in_rnc2rng == [("loads", COMPACT)]


def test_converter_errors_propagate(monkeypatch):
    module = types.ModuleType("rnc2rng")

    def loads(text):
        raise SyntaxError("bad compact syntax")

    module.loads = loads
    monkeypatch.setattr(et, "_rnc2rng", module)
    with pytest.raises(SyntaxError):
        et.RelaxNG.from_rnc_string("element {")


def test_threads_validate_one_document_at_once():
    schema = et.RelaxNG(et.XML(SCHEMA))
    doc = et.XML(b"<a>" + b"<b>x</b>" * 2000 + b"</a>")
    results = []

    def work():
        for _ in range(20):
            results.append(schema(doc))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 80


@pytest.mark.parametrize("source, error", [
    pytest.param(lambda p: {"file": str(p)}, et.RelaxNGParseError, id="file-name"),
    pytest.param(lambda p: {"file": io.BytesIO(p.read_bytes())}, et.XMLSyntaxError, id="file-like"),
])
def test_schema_that_is_not_well_formed(tmp_path, source, error):
    path = tmp_path / "broken.rng"
    path.write_bytes(b'<element name="a" xmlns="%s"><empty/>' % RNG_NS.encode())
    with pytest.raises(error):
        et.RelaxNG(**source(path))


# RELAX NG validation numbers its reports from 0 again: "failed to validate type" (a value that its datatype library
# could not read at all, an empty one kept as an entity reference) bears the number libxml2 gives memory running
# out. It is a verdict, not a failed allocation.
@pytest.mark.parametrize("datatype", ["ID", "NCName", "integer"])
@pytest.mark.parametrize("document, valid", [
    ('<!DOCTYPE r [<!ENTITY e "">]><r a="&e;"/>', False),
    ('<!DOCTYPE r [<!ENTITY e "">]><r a="&e;&e;"/>', False),
    ('<!DOCTYPE r [<!ENTITY e "">]><r a="1&e;"/>', None),
])
def test_value_the_datatype_library_cannot_read_is_invalid_not_out_of_memory(datatype, document, valid):
    schema = et.RelaxNG(et.XML(
        '<element name="r" xmlns="%s" datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes">'
        '<attribute name="a"><data type="%s"/></attribute></element>' % (RNG_NS, datatype)))
    root = et.fromstring(document, et.XMLParser(resolve_entities=False))
    expected = valid if valid is not None else datatype == "integer"
    assert schema.validate(root) is expected
    assert all(entry.type_name != "RELAXNG_ERR_MEMORY" for entry in schema.error_log)
    assert schema.validate(et.fromstring(et.tostring(root.getroottree()))) is expected


EMPTY_ENTITY_SCHEMA = ('<element name="r" xmlns="%s" datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes">'
                       '<attribute name="a">%%s</attribute></element>' % RNG_NS)


@pytest.mark.parametrize("pattern", ['<data type="string"/>', '<data type="token"/>', "<value></value>",
                                     '<value type="string"></value>', "<text/>"],
                         ids=["string", "token", "empty-value", "empty-string-value", "text"])
@pytest.mark.parametrize("value", ["&e;", "&e;&e;", "&f;"], ids=["one", "two", "nested"])
def test_attribute_of_kept_references_to_empty_entities(tmp_path, xmllint, pattern, value):
    # libxml2 read such a value as none, which no datatype accepts: invalid, where the value read with the
    # references expanded (as xmllint --relaxng reads it) is the empty text
    text = '<!DOCTYPE r [<!ENTITY e ""><!ENTITY f "&e;">]><r a="%s"/>' % value
    schema = et.RelaxNG(et.XML(EMPTY_ENTITY_SCHEMA % pattern))
    kept = et.fromstring(text, et.XMLParser(resolve_entities=False))
    verdicts = [schema.validate(kept), schema.validate(et.fromstring(text))]
    (tmp_path / "s.rng").write_text(EMPTY_ENTITY_SCHEMA % pattern)
    (tmp_path / "d.xml").write_text(text)
    code, lines = xmllint("--relaxng", tmp_path / "s.rng", tmp_path / "d.xml")
    assert verdicts == [code == 0, code == 0] == [True, True]
    assert et.tostring(kept) == b'<r a="%s"/>' % value.encode()  # the references stay, as they were


def test_failed_allocations_around_kept_references_to_empty_entities():
    # the texts given for the run are taken away on every path, and a failure to give one is MemoryError
    from conftest import build_only_module
    fm, audit = build_only_module("_kruxtest"), build_only_module("_kruxaudit")
    schema = et.RelaxNG(et.XML(EMPTY_ENTITY_SCHEMA % '<data type="string"/>'))
    for at in range(40):
        kept = et.fromstring('<!DOCTYPE r [<!ENTITY e "">]><r a="&e;&e;"/>', et.XMLParser(resolve_entities=False))
        fm.fm_arm(at, at + 1)
        try:
            verdict = schema.validate(kept)
        except MemoryError:
            verdict = None
        finally:
            fm.fm_disarm()
        assert verdict in (True, None)
        audit.audit(kept)
        assert et.tostring(kept) == b'<r a="&e;&e;"/>'
