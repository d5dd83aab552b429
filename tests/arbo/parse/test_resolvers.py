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


@pytest.mark.parametrize("filename, error, message", [
    pytest.param(None, TypeError, "resolve_filename() was given no file name", id="none"),
    pytest.param("/tmp/x\x00.dtd", ValueError, "embedded null byte", id="embedded-nul"),
])
def test_resolve_filename_without_a_usable_name_fails_the_parse(filename, error, message):
    resolver = Answer(lambda r, c: r.resolve_filename(filename, c))
    with pytest.raises(error) as info:
        arbo.fromstring(DTD_DOC % b"x.dtd", dtd_parser(resolver))
    assert str(info.value) == message


def test_resolver_result_of_wrong_type_message():
    with pytest.raises(TypeError) as info:
        arbo.fromstring(DTD_DOC % b"x.dtd", dtd_parser(Answer(lambda r, c: "a string")))
    assert str(info.value) == "resolver result must be None or the result of a resolve_*() method, not str"


@pytest.mark.parametrize("answer, filename", [
    pytest.param(lambda r, c: r.resolve_string("<!ENTITY", c, base_url="virtual.dtd"), "virtual.dtd",
                 id="string-base-url"),
    pytest.param(lambda r, c: r.resolve_string("<!ENTITY", c), "asked.dtd", id="string-without-name"),
    pytest.param(lambda r, c: r.resolve_file(io.BytesIO(b"<!ENTITY"), c, base_url="ignored.dtd"), "asked.dtd",
                 id="file-reports-requested-url"),
])
def test_resolved_input_names_in_errors(answer, filename):
    with pytest.raises(arbo.XMLSyntaxError) as info:
        arbo.fromstring(DTD_DOC % b"asked.dtd", dtd_parser(Answer(answer)))
    assert info.value.filename == filename
    assert info.value.msg == "Space required after '<!ENTITY', line 1, column 9"


class ClosingReader:
    def __init__(self, result):
        self.result = result
        self.closed = False

    def read(self, size):
        if isinstance(self.result, Exception):
            raise self.result
        result, self.result = self.result, b""
        return result

    def close(self):
        self.closed = True


@pytest.mark.parametrize("result, error, message", [
    pytest.param(42, TypeError, "reading from file-like objects must return byte strings or unicode strings",
                 id="wrong-type"),
    pytest.param(KeyError("read failed"), KeyError, "'read failed'", id="read-raises"),
    pytest.param(b'<!ENTITY x "ok">', None, None, id="read-to-the-end"),
])
def test_resolved_file_is_closed_whatever_happens(result, error, message):
    reader = ClosingReader(result)
    parser = dtd_parser(Answer(lambda r, c: r.resolve_file(reader, c)))
    if error is None:
        assert arbo.fromstring(DTD_DOC % b"x.dtd", parser).text == "ok"
    else:
        with pytest.raises(error) as info:
            arbo.fromstring(DTD_DOC % b"x.dtd", parser)
        assert str(info.value) == message
    assert reader.closed


LONG_ENTITY = b"<r>" + b"<a x='1'>text</a>\n" * 400 + b"</r>"


@pytest.mark.parametrize("answer", [
    pytest.param(lambda r, c: r.resolve_string(LONG_ENTITY, c), id="bytes"),
    pytest.param(lambda r, c: r.resolve_string(LONG_ENTITY.decode(), c), id="str"),
])
def test_long_resolved_string_is_read_once_and_whole(answer):
    parser = arbo.XMLParser(resolve_entities=True)
    parser.resolvers.add(Answer(answer))
    root = arbo.fromstring(ENTITY_DOC % b"long.xml", parser)
    assert len(root[0]) == 400 and root[0][-1].text == "text"


def test_resolve_empty_gives_an_empty_entity():
    parser = arbo.XMLParser(resolve_entities=True)
    parser.resolvers.add(Answer(lambda r, c: r.resolve_empty(c)))
    root = arbo.fromstring(ENTITY_DOC % b"/etc/hostname", parser)
    assert root.text is None


@pytest.mark.parametrize("parser_kwargs, source, tag", [
    pytest.param({}, "virtual.xml", "v", id="plain-name"),
    pytest.param({}, "http://example.invalid/doc.xml", "v", id="network-url-answered-by-resolver"),
])
def test_main_document_goes_through_resolvers(parser_kwargs, source, tag):
    parser = arbo.XMLParser(**parser_kwargs)
    parser.resolvers.add(Answer(lambda r, c: r.resolve_string("<v/>", c)))
    tree = arbo.parse(source, parser)
    assert tree.getroot().tag == tag
    assert tree.docinfo.URL == source


@pytest.mark.parametrize("no_network, refused", [
    pytest.param(True, True, id="no-network"),
    pytest.param(False, False, id="network-allowed"),
])
def test_resolved_network_file_name_follows_no_network(no_network, refused):
    parser = arbo.XMLParser(load_dtd=True, no_network=no_network)
    parser.resolvers.add(Answer(lambda r, c: r.resolve_filename("http://127.0.0.1:9/y.dtd", c)))
    root = arbo.fromstring(b'<!DOCTYPE a SYSTEM "x.dtd"><a/>', parser)
    assert root.tag == "a"  # a DTD that cannot be loaded is only a warning
    messages = [entry.message for entry in parser.error_log]
    assert ("Attempt to load network entity http://127.0.0.1:9/y.dtd" in messages) is refused


def test_registry_default_resolver():
    registry_type = type(arbo.XMLParser().resolvers)

    class Fixed(arbo.Resolver):
        def resolve(self, system_url, public_id, context):
            return ("default", system_url, public_id, context)

    registry = registry_type(default_resolver=Fixed())
    assert registry.resolve("u", "p", "c") == ("default", "u", "p", "c")
    registry.add(Answer(lambda r, c: "registered"))
    assert registry.resolve(system_url="u", public_id=None, context=None) == "registered"
    assert registry_type().resolve("u", None, None) is None
    with pytest.raises(TypeError) as info:
        registry_type(1)
    assert str(info.value) == ("Argument 'default_resolver' has incorrect type "
                               "(expected krux.arbo.Resolver, got int)")
    copy = registry.copy()
    assert copy.resolve("u", None, None) == "registered"


def test_reinitialised_parser_uses_its_new_settings_in_old_contexts():
    parser = arbo.XMLParser(load_dtd=True, no_network=False)
    arbo.fromstring(b"<warm/>", parser)  # both contexts exist from here on
    parser.feed(b"<warm/>")
    parser.close()
    parser.__init__(load_dtd=True)
    parser.resolvers.add(Answer(lambda r, c: r.resolve_filename("http://127.0.0.1:9/y.dtd", c)))
    refused = "Attempt to load network entity http://127.0.0.1:9/y.dtd"
    assert arbo.fromstring(b'<!DOCTYPE a SYSTEM "x.dtd"><a/>', parser).tag == "a"
    assert [entry.message for entry in parser.error_log] == [refused]
    parser.feed(b'<!DOCTYPE a SYSTEM "x.dtd"><a/>')
    assert parser.close().tag == "a"
    assert [entry.message for entry in parser.feed_error_log] == [refused]
