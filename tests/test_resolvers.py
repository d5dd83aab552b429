import io

import pytest

from krux import arbo

DTD_DOC = b'<!DOCTYPE a SYSTEM "%s"><a>&x;</a>'
ENTITY_DOC = b'<!DOCTYPE a [<!ENTITY x SYSTEM "%s">]><a>&x;</a>'


class Answer(arbo.Resolver):
    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def resolve(self, system_url, public_id, context):
        self.calls.append((system_url, public_id))
        return self.answer(self, context)


def dtd_parser(resolver):
    parser = arbo.XMLParser(load_dtd=True)
    parser.resolvers.add(resolver)
    return parser


@pytest.mark.parametrize("answer, expected", [
    pytest.param(lambda r, c: r.resolve_string('<!ENTITY x "from string">', c), "from string", id="str"),
    pytest.param(lambda r, c: r.resolve_string(b'<!ENTITY x "from bytes">', c), "from bytes", id="bytes"),
    pytest.param(lambda r, c: r.resolve_file(io.BytesIO(b'<!ENTITY x "from file">'), c), "from file", id="file"),
])
def test_dtd_resolution_kinds(answer, expected):
    resolver = Answer(answer)
    root = arbo.fromstring(DTD_DOC % b"test.dtd", dtd_parser(resolver))
    assert root.text == expected
    assert resolver.calls == [("test.dtd", None)]


def test_resolve_filename(tmp_path):
    dtd = tmp_path / "real.dtd"
    dtd.write_text('<!ENTITY x "from filename">')
    resolver = Answer(lambda r, c: r.resolve_filename(str(dtd), c))
    assert arbo.fromstring(DTD_DOC % b"virtual.dtd", dtd_parser(resolver)).text == "from filename"


def test_resolve_empty_never_falls_back(tmp_path):
    dtd = tmp_path / "real.dtd"
    dtd.write_text('<!ENTITY x "must not be read">')
    resolver = Answer(lambda r, c: r.resolve_empty(c))
    parser = dtd_parser(resolver)
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring(DTD_DOC % str(dtd).encode(), parser)


def test_unopenable_resolved_file_is_a_failed_load(tmp_path):
    dtd = tmp_path / "real.dtd"
    dtd.write_text('<!ENTITY x "must not be read">')
    resolver = Answer(lambda r, c: r.resolve_filename(str(tmp_path / "missing.dtd"), c))
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring(DTD_DOC % str(dtd).encode(), dtd_parser(resolver))


def test_external_entity_goes_through_resolvers():
    resolver = Answer(lambda r, c: r.resolve_string("entity text", c))
    parser = arbo.XMLParser(resolve_entities=True)
    parser.resolvers.add(resolver)
    assert arbo.fromstring(ENTITY_DOC % b"ent.txt", parser).text == "entity text"
    assert resolver.calls[0][0] == "ent.txt"


def test_resolver_exception_is_reraised():
    def boom(r, c):
        raise ValueError("resolver failed")
    with pytest.raises(ValueError) as info:
        arbo.fromstring(DTD_DOC % b"x.dtd", dtd_parser(Answer(boom)))
    assert str(info.value) == "resolver failed"


def test_resolver_returning_wrong_type():
    with pytest.raises(TypeError):
        arbo.fromstring(DTD_DOC % b"x.dtd", dtd_parser(Answer(lambda r, c: 42)))


def test_unresolved_falls_back_to_default_loader(tmp_path):
    dtd = tmp_path / "real.dtd"
    dtd.write_text('<!ENTITY x "default loader">')
    resolver = Answer(lambda r, c: None)
    assert arbo.fromstring(DTD_DOC % str(dtd).encode(), dtd_parser(resolver)).text == "default loader"
    assert len(resolver.calls) == 1


def test_network_dtd_is_not_loaded():
    resolver = Answer(lambda r, c: None)
    parser = dtd_parser(resolver)
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring(DTD_DOC % b"http://127.0.0.1:9/x.dtd", parser)
    assert "Attempt to load network entity http://127.0.0.1:9/x.dtd" in [e.message for e in parser.error_log]


def test_resolve_file_close_flag():
    class Tracked(io.BytesIO):
        closed_by_parser = False

        def close(self):
            Tracked.closed_by_parser = True
            super().close()
    keep = Tracked(b'<!ENTITY x "kept">')
    resolver = Answer(lambda r, c: r.resolve_file(keep, c, close=False))
    assert arbo.fromstring(DTD_DOC % b"x.dtd", dtd_parser(resolver)).text == "kept"
    assert not Tracked.closed_by_parser


def test_result_methods_validate_arguments():
    resolver = arbo.Resolver()
    with pytest.raises(TypeError) as info:
        resolver.resolve_string(1, None)
    assert str(info.value) == "argument must be a byte string or unicode string"
    with pytest.raises(TypeError) as info:
        resolver.resolve_file(object(), None)
    assert str(info.value) == "Argument is not a file-like object"
    with pytest.raises(TypeError):
        resolver.resolve_string("x", None, "positional base_url")
    assert resolver.resolve("a", "b", None) is None


def test_registry_add_remove_copy():
    parser = arbo.XMLParser()
    registry = parser.resolvers
    resolver = arbo.Resolver()
    registry.add(resolver)
    registry.add(resolver)
    assert repr(registry) == repr({resolver})
    registry.remove(arbo.Resolver())
    copy = registry.copy()
    registry.remove(resolver)
    assert repr(copy) == repr({resolver})
    assert repr(registry) == "set()"
    with pytest.raises(TypeError):
        registry.add(None)


def test_parser_copy_shares_registry():
    parser = arbo.XMLParser(load_dtd=True)
    copy = parser.copy()
    parser.resolvers.add(Answer(lambda r, c: r.resolve_string('<!ENTITY x "shared">', c)))
    assert arbo.fromstring(DTD_DOC % b"x.dtd", copy).text == "shared"
