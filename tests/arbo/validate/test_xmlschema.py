import io
import threading

import pytest

from conftest import placed
from krux import arbo as et

XS = "http://www.w3.org/2001/XMLSchema"
SCHEMA = b"""<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="a">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="b" minOccurs="0" maxOccurs="unbounded">
          <xs:complexType><xs:attribute name="k" type="xs:string" default="dflt"/></xs:complexType>
        </xs:element>
      </xs:sequence>
    </xs:complexType>
  </xs:element>
</xs:schema>"""
PLAIN_SCHEMA = SCHEMA.replace(b' default="dflt"', b"")


@pytest.fixture
def schema_file(tmp_path):
    path = tmp_path / "s.xsd"
    path.write_bytes(SCHEMA)
    return path


@pytest.mark.parametrize("source", [
    pytest.param(lambda p: {"arbo": et.XML(SCHEMA)}, id="element"),
    pytest.param(lambda p: {"arbo": et.XML(SCHEMA).getroottree()}, id="tree"),
    pytest.param(lambda p: {"file": str(p)}, id="file-name"),
    pytest.param(lambda p: {"file": p}, id="path"),
    pytest.param(lambda p: {"file": io.BytesIO(SCHEMA)}, id="file-like"),
])
def test_schema_sources(schema_file, source):
    schema = et.XMLSchema(**source(schema_file))
    assert schema(et.XML(b"<a><b/></a>")) is True
    assert schema(et.XML(b"<a><c/></a>")) is False
    (entry,) = schema.error_log
    assert (entry.domain_name, entry.type_name) == ("SCHEMASV", "SCHEMAV_ELEMENT_CONTENT")


def test_assert_valid_message():
    schema = et.XMLSchema(et.XML(SCHEMA))
    with pytest.raises(et.DocumentInvalid) as info:
        schema.assertValid(et.XML(b"<a>\n<c/></a>"))
    assert str(info.value) == "Element 'c': This element is not expected. Expected is ( b ), line 2"


@pytest.mark.parametrize("kwargs, error, message", [
    pytest.param({}, et.XMLSchemaParseError, "No tree or file given", id="nothing"),
    pytest.param({"arbo": et.XML(b"<xs:schema xmlns:xs='%s'><xs:bogus/></xs:schema>" % XS.encode())},
                 et.XMLSchemaParseError, None, id="malformed"),
    pytest.param({"file": io.BytesIO(b"<xs:schema")}, et.XMLSyntaxError, None, id="not-well-formed"),
])
def test_schema_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        et.XMLSchema(**kwargs)
    if message:
        assert str(info.value) == message
    if error is et.XMLSchemaParseError and message is None:
        assert info.value.error_log and str(info.value) == placed(info.value.error_log[0].message, 1)


@pytest.mark.parametrize("content", [
    pytest.param(b'<xs:import namespace="urn:x" schemaLocation="missing.xsd"/>', id="missing-import"),
    pytest.param(b'<xs:include schemaLocation="missing.xsd"/><xs:element name="r" type="Missing"/>',
                 id="missing-include"),
])
def test_schema_with_missing_parts(tmp_path, content):
    path = tmp_path / "s.xsd"
    path.write_bytes(b'<xs:schema xmlns:xs="%s">%s</xs:schema>' % (XS.encode(), content))
    try:
        schema = et.XMLSchema(file=str(path))
    except et.XMLSchemaParseError as e:
        assert e.error_log
    else:
        assert schema.error_log is not None


def test_recursive_includes(tmp_path):
    for this, other in (("one", "two"), ("two", "one")):
        (tmp_path / (this + ".xsd")).write_bytes(
            b'<xs:schema xmlns:xs="%s"><xs:include schemaLocation="%s.xsd"/>'
            b'<xs:element name="%s"/></xs:schema>' % (XS.encode(), other.encode(), this.encode()))
    schema = et.XMLSchema(file=str(tmp_path / "one.xsd"))
    assert schema(et.XML(b"<two/>")) is True


def test_uninitialised_instance():
    schema = et.XMLSchema.__new__(et.XMLSchema)
    with pytest.raises(AssertionError) as info:
        schema(et.XML(b"<a/>"))
    assert str(info.value) == "Schema instance not initialised"


# ---- default attributes ----------------------------------------------------------------------------------

@pytest.mark.parametrize("attribute_defaults, expected", [
    pytest.param(True, b'<a><b k="dflt"/></a>', id="on"),
    pytest.param(False, b"<a><b/></a>", id="off"),
])
def test_validation_inserts_default_attributes_on_request(attribute_defaults, expected):
    schema = et.XMLSchema(et.XML(SCHEMA), attribute_defaults=attribute_defaults)
    doc = et.XML(b"<a><b/></a>")
    assert schema(doc) is True
    assert et.tostring(doc) == expected


def test_defaults_below_a_validated_subelement_stay():
    schema = et.XMLSchema(et.XML(SCHEMA), attribute_defaults=True)
    doc = et.XML(b"<wrap><a><b/></a></wrap>")
    assert schema(doc[0]) is True
    assert et.tostring(doc) == b'<wrap><a><b k="dflt"/></a></wrap>'


QUALIFIED_SCHEMA = b"""<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:t"
    elementFormDefault="qualified" attributeFormDefault="qualified">
  <xs:element name="a"><xs:complexType><xs:sequence>
    <xs:element name="b" minOccurs="0" maxOccurs="unbounded">
      <xs:complexType><xs:attribute name="k" type="xs:string" default="dflt"/></xs:complexType></xs:element>
  </xs:sequence></xs:complexType></xs:element>
</xs:schema>"""


def validated_at_root(schema, text):
    root = et.XML(text)
    assert schema(root) is True
    return root


def validated_below(schema, text):
    wrap = et.XML(b'<w xmlns="urn:t">' + text + b"</w>")
    assert schema(wrap[0]) is True
    return wrap


def validated_while_parsing(schema, text):
    return et.XML(text, et.XMLParser(schema=schema, attribute_defaults=True))


# libxml2 binds a namespaced default to the first declaration of its URI, which may be the default one:
# written without a prefix, the attribute would read back in no namespace
@pytest.mark.parametrize("validate", [validated_at_root, validated_below, validated_while_parsing],
                         ids=["root", "subelement", "parse"])
@pytest.mark.parametrize("text, written", [
    pytest.param(b'<a xmlns="urn:t"><b/></a>', b'<b xmlns:ns0="urn:t" ns0:k="dflt"/>', id="default-only"),
    pytest.param(b'<a xmlns="urn:t" xmlns:t="urn:t"><b/></a>', b'<b t:k="dflt"/>', id="default-and-prefix"),
    pytest.param(b'<t:a xmlns:t="urn:t"><t:b/></t:a>', b'<t:b t:k="dflt"/>', id="prefix"),
])
def test_namespaced_defaults_are_written_with_a_prefix(validate, text, written):
    schema = et.XMLSchema(et.XML(QUALIFIED_SCHEMA), attribute_defaults=True)
    tree = validate(schema, text)
    b = next(tree.iter("{urn:t}b"))
    assert b.attrib == {"{urn:t}k": "dflt"}
    assert written in et.tostring(tree)
    assert et.XML(et.tostring(tree)).find(".//{urn:t}b").attrib == {"{urn:t}k": "dflt"}


def test_truth_of_attribute_defaults_is_taken_first():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        et.XMLSchema(et.XML(SCHEMA), attribute_defaults=Bad())


def test_parser_schema_validates_while_parsing():
    parser = et.XMLParser(schema=et.XMLSchema(et.XML(SCHEMA)))
    assert et.tostring(et.XML(b"<a><b/></a>", parser)) == b"<a><b/></a>"
    with pytest.raises(et.XMLSyntaxError) as info:
        et.XML(b"<a><c/></a>", parser)
    assert any(e.domain_name == "SCHEMASV" for e in info.value.error_log)
    assert et.XML(b"<a/>", parser).tag == "a"  # the parser stays usable


def test_recovering_parser_still_refuses_invalid_documents():
    parser = et.XMLParser(schema=et.XMLSchema(et.XML(SCHEMA)), recover=True)
    with pytest.raises(et.XMLSyntaxError):
        et.XML(b"<a><c/></a>", parser)


def test_parser_attribute_defaults_with_a_schema_built_without_them():
    parser = et.XMLParser(schema=et.XMLSchema(et.XML(SCHEMA)), attribute_defaults=True)
    assert et.tostring(et.XML(b"<a><b/></a>", parser)) == b'<a><b k="dflt"/></a>'


def test_schema_without_defaults_never_adds_attributes():
    parser = et.XMLParser(schema=et.XMLSchema(et.XML(PLAIN_SCHEMA), attribute_defaults=True),
                          attribute_defaults=True)
    assert et.tostring(et.XML(b"<a><b/></a>", parser)) == b"<a><b/></a>"


def test_feed_parser_with_schema():
    parser = et.XMLParser(schema=et.XMLSchema(et.XML(SCHEMA)))
    parser.feed(b"<a><b/>")
    parser.feed(b"</a>")
    assert parser.close().tag == "a"
    parser.feed(b"<a><c/></a>")
    with pytest.raises(et.XMLSyntaxError):
        parser.close()


def test_copied_parser_has_its_own_validator():
    parser = et.XMLParser(schema=et.XMLSchema(et.XML(SCHEMA)))
    copy = parser.copy()
    assert et.XML(b"<a/>", copy).tag == "a"
    with pytest.raises(et.XMLSyntaxError):
        et.XML(b"<a><c/></a>", copy)


@pytest.mark.parametrize("value", [42, "schema", et.XMLParser()], ids=["int", "str", "parser"])
def test_parser_refuses_other_schema_objects(value):
    with pytest.raises(TypeError):
        et.XMLParser(schema=value)


def test_iterparse_with_schema():
    schema = et.XMLSchema(et.XML(SCHEMA))
    events = list(et.iterparse(io.BytesIO(b"<a><b/></a>"), schema=schema))
    assert [e.tag for _, e in events] == ["b", "a"]
    with pytest.raises(et.XMLSyntaxError):
        list(et.iterparse(io.BytesIO(b"<a><c/></a>"), schema=schema))


# r with any attributes, text and children
ANY_SCHEMA = b"""<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r">
  <xs:complexType mixed="true"><xs:sequence>
    <xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded" namespace="##any"/>
  </xs:sequence><xs:anyAttribute processContents="skip"/></xs:complexType>
</xs:element></xs:schema>"""


class _Target:
    def start(self, tag, attrib):
        pass

    def end(self, tag):
        pass

    def close(self):
        return None


def _feed(data, options):
    parser = et.XMLParser(**options)
    parser.feed(data)
    parser.close()


def _pull(data, options):
    parser = et.XMLPullParser(**options)
    parser.feed(data)
    parser.close()


@pytest.mark.parametrize("parse", [
    pytest.param(lambda data, options: et.fromstring(data, et.XMLParser(**options)), id="fromstring"),
    pytest.param(lambda data, options: et.parse(io.BytesIO(data), et.XMLParser(**options)), id="parse"),
    pytest.param(_feed, id="feed"),
    pytest.param(lambda data, options: list(et.iterparse(io.BytesIO(data), **options)), id="iterparse"),
    pytest.param(lambda data, options: et.fromstring(data, et.XMLParser(target=_Target(), **options)),
                 id="target"),
    pytest.param(_pull, id="pull-parser"),
])
@pytest.mark.parametrize("options", [
    pytest.param({"schema": True}, id="schema"),
    pytest.param({"schema": True, "resolve_entities": False}, id="schema-kept-references"),
    pytest.param({"resolve_entities": False}, id="kept-references"),
])
@pytest.mark.parametrize("data, message", [
    pytest.param(b"<r><p:a/></r>", "Namespace prefix p on a is not defined, line 1, column 8 (<string>, line 1)",
                 id="undeclared-element-prefix"),
    pytest.param(b'<r p:k="1"/>', "Namespace prefix p for k on r is not defined, line 1, column 11 (<string>, line 1)",
                 id="undeclared-attribute-prefix"),
    pytest.param(b'<r xmlns:p=""/>', "xmlns:p: Empty XML namespace is not allowed, line 1, column 14 (<string>, line 1)",
                 id="empty-prefixed-namespace"),
    pytest.param(b'<r xml:space="x"><p:a/></r>',
                 "Namespace prefix p on a is not defined, line 1, column 22 (<string>, line 1)",
                 id="error-after-a-warning"),
    pytest.param(b"<r/>\x00", "Extra content at the end of the document, line 1, column 5 (<string>, line 1)",
                 id="nul-after-the-document"),
    pytest.param(b"<r>\xff</r>", "Input is not proper UTF-8, indicate encoding !\nBytes: 0xFF 0x3C 0x2F 0x72, "
                 "line 1, column 4 (<string>, line 1)", id="undecodable-byte"),
])
def test_a_validating_parse_reports_the_parser_s_own_errors(parse, options, data, message):
    # a validator's plug takes over the parser's handlers: the parser's errors still go to the parse's log
    options = dict(options)
    if "schema" in options:
        options["schema"] = et.XMLSchema(et.XML(ANY_SCHEMA))
    with pytest.raises(et.XMLSyntaxError) as info:
        parse(data, options)
    assert str(info.value) == message


def test_a_validating_parse_names_the_refused_external_entity():
    data = b'<!DOCTYPE r [<!ENTITY e SYSTEM "/etc/hostname">]><r>&e;</r>'
    with pytest.raises(et.XMLSyntaxError) as info:
        et.fromstring(data, et.XMLParser(schema=et.XMLSchema(et.XML(ANY_SCHEMA))))
    assert str(info.value) == (
        "External entity resolution is disabled for security reasons when resolving '&e;'. Use "
        "'XMLParser(resolve_entities=True)' if you consider it safe to enable it, line 1, column 56 (<string>, line 1)")


# ---- schema documents -----------------------------------------------------------------------------------

def test_schema_element_deep_inside_another_document():
    wsdl = et.XML(b'<defs xmlns:xs="%s" xmlns:t="urn:t"><types>'
                  b'<xs:schema targetNamespace="urn:t"><xs:element name="v" type="xs:int"/></xs:schema>'
                  b"</types></defs>" % XS.encode())
    before = et.tostring(wsdl)
    schema = et.XMLSchema(wsdl[0][0])
    assert schema(et.XML(b'<v xmlns="urn:t">4</v>')) is True
    assert schema(et.XML(b'<v xmlns="urn:t">four</v>')) is False
    assert et.tostring(wsdl) == before


def test_resolver_is_asked_for_included_schemas(tmp_path):
    asked = []

    class R(et.Resolver):
        def resolve(self, url, public_id, context):
            asked.append(url)
            return self.resolve_string(b'<xs:schema xmlns:xs="%s"><xs:element name="inc"/></xs:schema>'
                                       % XS.encode(), context)

    parser = et.XMLParser()
    parser.resolvers.add(R())
    doc = et.XML(b'<xs:schema xmlns:xs="%s"><xs:include schemaLocation="inc.xsd"/></xs:schema>' % XS.encode(),
                 parser, base_url=str(tmp_path / "main.xsd"))
    schema = et.XMLSchema(doc)
    assert asked and asked[0].endswith("inc.xsd")
    assert schema(et.XML(b"<inc/>")) is True


def test_resolver_exception_comes_out():
    class R(et.Resolver):
        def resolve(self, url, public_id, context):
            raise LookupError("no schema here")

    parser = et.XMLParser()
    parser.resolvers.add(R())
    doc = et.XML(b'<xs:schema xmlns:xs="%s"><xs:include schemaLocation="inc.xsd"/></xs:schema>' % XS.encode(),
                 parser, base_url="/nowhere/main.xsd")
    with pytest.raises(LookupError):
        et.XMLSchema(doc)
    assert et.XML(b"<ok/>", parser).tag == "ok"


def test_too_deep_schema_is_refused():
    depth = 40000
    open_ = b'<xs:complexType><xs:sequence><xs:element name="a">'
    close = b"</xs:element></xs:sequence></xs:complexType>"
    text = (b'<xs:schema xmlns:xs="%s"><xs:element name="a">' % XS.encode()) + open_ * depth + \
        close * depth + b"</xs:element></xs:schema>"
    with pytest.raises(et.XMLSchemaParseError):
        et.XMLSchema(et.XML(text, et.XMLParser(huge_tree=True)))


def test_deep_documents_validate():
    depth = 100000
    schema = et.XMLSchema(et.XML(b'<xs:schema xmlns:xs="%s"><xs:element name="a" type="T"/>'
                                 b'<xs:complexType name="T"><xs:sequence><xs:element name="a" type="T" '
                                 b'minOccurs="0"/></xs:sequence></xs:complexType></xs:schema>' % XS.encode()))
    doc = et.XML(b"<a>" * depth + b"</a>" * depth, et.XMLParser(huge_tree=True))
    assert schema(doc) is True


def test_tree_method():
    tree = et.XML(b"<a><b/></a>").getroottree()
    assert tree.xmlschema(et.XML(SCHEMA)) is True
    assert et.XML(b"<a><c/></a>").getroottree().xmlschema(xmlschema=et.XML(SCHEMA)) is False


def test_threads_validate_and_edit():
    schema = et.XMLSchema(et.XML(SCHEMA))
    doc = et.XML(b"<a>" + b"<b/>" * 5000 + b"</a>")
    results = []
    stop = threading.Event()

    def validate():
        for _ in range(20):
            results.append(schema(doc))

    def edit():
        while not stop.is_set():
            b = et.SubElement(doc, "b")
            doc.remove(b)

    editor = threading.Thread(target=edit)
    workers = [threading.Thread(target=validate) for _ in range(3)]
    editor.start()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    stop.set()
    editor.join()
    assert results == [True] * 60


@pytest.fixture
def http_schema_server(tmp_path):
    import functools
    import http.server

    (tmp_path / "inc.xsd").write_bytes(b'<xs:schema xmlns:xs="%s"><xs:element name="inc"/></xs:schema>' % XS.encode())
    requests = []

    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            requests.append(self.path)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             functools.partial(Handler, directory=str(tmp_path)))
    thread = threading.Thread(target=server.serve_forever, args=(0.05,))  # quick shutdown
    thread.start()
    yield "http://127.0.0.1:%d/inc.xsd" % server.server_address[1], requests
    server.shutdown()
    thread.join()
    server.server_close()


@pytest.mark.parametrize("no_network", [True, False], ids=["no-network", "network"])
def test_schema_includes_follow_the_no_network_rule(http_schema_server, no_network):
    url, requests = http_schema_server
    doc = et.XML(b'<xs:schema xmlns:xs="%s"><xs:include schemaLocation="%s"/></xs:schema>'
                 % (XS.encode(), url.encode()), et.XMLParser(no_network=no_network))
    if no_network:
        with pytest.raises(et.XMLSchemaParseError):
            et.XMLSchema(doc)
        assert requests == []
    else:
        assert et.XMLSchema(doc)(et.XML(b"<inc/>")) is True
        assert requests == ["/inc.xsd"]


def test_reinitialised_schema_keeps_its_parsers_and_validations_working():
    schema = et.XMLSchema(et.XML(SCHEMA))
    parser = et.XMLParser(schema=schema)
    assert et.XML(b"<a><b/></a>", parser).tag == "a"
    schema.__init__(et.XML(b'<xs:schema xmlns:xs="%s"><xs:element name="z"/></xs:schema>' % XS.encode()))
    import gc
    gc.collect()
    # the parser's validator keeps the schema it was made with; the object validates with the new one
    assert et.XML(b"<a><b/></a>", parser).tag == "a"
    assert schema(et.XML(b"<z/>")) is True and schema(et.XML(b"<a/>")) is False
    assert et.XML(b"<z/>", et.XMLParser(schema=schema)).tag == "z"
