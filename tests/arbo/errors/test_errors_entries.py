import pytest

from krux import arbo
from conftest import build_only_module

kt = build_only_module("_kruxtest")


def filled(message=b"boom\n", domain=1, code=4, level=3, file="doc.xml", line=3, column=7):
    entry = arbo._LogEntry()
    kt.entry_set_error(entry, domain, code, level, message, file, line, column)
    return entry


def test_empty_entry_prints_its_defaults():
    assert repr(arbo._LogEntry()) == "None:0:0:NONE:NONE:ERR_OK: None"


def test_constructor_arguments_are_ignored():
    assert repr(arbo._LogEntry(1, 2, x=3)) == "None:0:0:NONE:NONE:ERR_OK: None"


def test_entry_from_record_keeps_all_fields():
    entry = filled()
    assert (entry.domain, entry.type, entry.level, entry.line, entry.column) == (1, 4, 3, 3, 7)
    assert entry.message == "boom"
    assert entry.filename == "doc.xml"
    assert entry.path is None
    assert (entry.domain_name, entry.type_name, entry.level_name) == ("PARSER", "ERR_DOCUMENT_EMPTY", "FATAL")


def test_printed_form_without_file_or_message():
    entry = filled(message=None, file=None)
    assert repr(entry) == "<string>:3:7:FATAL:PARSER:ERR_DOCUMENT_EMPTY: unknown error"


@pytest.mark.parametrize("raw, message", [
    pytest.param(None, "unknown error", id="null"),
    pytest.param(b"", "unknown error", id="empty"),
    pytest.param(b"\n", "unknown error", id="single-newline"),
    pytest.param(b"two\n\n", "two\n", id="two-newlines-keep-one"),
    pytest.param(b"one\n", "one", id="one-newline-dropped"),
    pytest.param(b"caf\xe9", "caf\\xe9", id="undecodable-byte-escaped"),
    pytest.param("gr\u00fc\u00df".encode(), "gr\u00fc\u00df", id="utf8"),
])
def test_message_decoding(raw, message):
    entry = filled(message=raw)
    assert entry.message == message
    assert entry.message is entry.message  # decoded once, then cached


def test_undecodable_message_has_seven_characters():
    assert len(filled(message=b"caf\xe9").message) == 7


def test_entry_is_not_subclassable():
    with pytest.raises(TypeError):
        type("Sub", (arbo._LogEntry,), {})


def test_fields_are_read_only():
    entry = filled()
    with pytest.raises(AttributeError):
        entry.line = 5


@pytest.mark.parametrize("domain, code, name", [
    pytest.param(19, 0, "RELAXNG_OK", id="relaxng-valid-domain"),
    pytest.param(1, 0, "ERR_OK", id="parser"),
    pytest.param(19, 39, "RELAXNG_ERR_TEXTWRONG", id="relaxng-last"),
    pytest.param(1, 119, "unknown", id="between-runs"),
])
def test_type_name_uses_the_domain_table(domain, code, name):
    assert filled(domain=domain, code=code).type_name == name


def test_unknown_level_and_domain():
    entry = filled(domain=99, level=17)
    assert (entry.domain_name, entry.level_name) == ("unknown", "unknown")


def test_record_with_node_gives_its_path():
    log = arbo._ErrorLog()
    kt.log_connect(log)
    try:
        kt.forward_record(log, 2, 5, 2, "at node", None, 4, 0, True)
    finally:
        kt.log_disconnect(log)
    assert log[0].path == "/root/child"
    assert log[0].line == 4  # a node line that fits 32 bits leaves the record's line


@pytest.mark.parametrize("node_line, line", [
    pytest.param(3_000_000_000, 3_000_000_000, id="beyond-32-bits"),
    pytest.param(2 ** 31, 2 ** 31, id="first-beyond"),
    pytest.param(2 ** 31 - 1, 4, id="largest-32-bit-keeps-record-line"),
])
def test_node_line_replaces_the_record_line_only_beyond_32_bits(node_line, line):
    log = arbo._ErrorLog()
    kt.log_connect(log)
    try:
        kt.forward_record(log, 2, 5, 2, "at node", None, 4, 0, True, False, node_line)
    finally:
        kt.log_disconnect(log)
    assert (log[0].line, log[0].path) == (line, "/root/child")


def test_refilled_entry_keeps_nothing_of_the_first_record():
    entry = filled(message=b"first\n", file="first.xml")
    kt.entry_set_error(entry, 2, 5, 1, None, None, 8, 9)
    assert repr(entry) == "<string>:8:9:WARNING:TREE:ERR_DOCUMENT_END: unknown error"
    kt.entry_set_error(entry, 1, 4, 3, b"second", "second.xml", 1, 2)
    assert repr(entry) == "second.xml:1:2:FATAL:PARSER:ERR_DOCUMENT_EMPTY: second"


def test_generic_entry_with_none_file_prints_none():
    log = arbo._ErrorLog()
    kt.log_receive_generic(log, 1, 4, 2, 9, "text", None)
    assert log[0].filename is None
    assert repr(log[0]) == "None:9:0:ERROR:PARSER:ERR_DOCUMENT_EMPTY: text"


def test_generic_entry_rejects_non_text():
    log = arbo._ErrorLog()
    with pytest.raises(TypeError):
        kt.log_receive_generic(log, 1, 4, 2, 9, b"bytes", None)
    with pytest.raises(TypeError):
        kt.log_receive_generic(log, 1, 4, 2, 9, "text", 3)
    assert len(log) == 0


def test_class_docstring():
    assert arbo._LogEntry.__doc__.startswith("A log message entry from an error log.")
    assert arbo._LogEntry.message.__doc__ == "The log message string."


# Each report of a validating parse names its element by the path the tree gives it when the report is made:
# a sibling counts the same-named ones before it (and is indexed once one exists), a prefix counts only
# elements with that prefix, an element in a default namespace is "*" and counts every element sibling.
@pytest.mark.parametrize("document, paths", [
    pytest.param('<!DOCTYPE r [<!ELEMENT r (a)*><!ELEMENT a EMPTY>]><r><c/><c/><b/><a/><c/></r>',
                 ["/r/c", "/r/c[2]", "/r/b", "/r/c[3]", "/r"], id="siblings"),
    pytest.param('<!DOCTYPE d [<!ELEMENT d EMPTY>]><d><d><d><d/></d></d></d>',
                 ["/d/d/d", "/d/d", "/d"], id="levels"),
    pytest.param('<!DOCTYPE r [<!ELEMENT r (a)*><!ELEMENT a EMPTY>]><r>t<!--x--><c/>t<?p?><c><a/><c/></c><c/></r>',
                 ["/r/c", "/r/c[2]/c", "/r/c[2]", "/r/c[3]", "/r"], id="levels-and-siblings"),
    pytest.param('<!DOCTYPE r [<!ELEMENT r EMPTY>]><r xmlns:p="urn:p" xmlns:q="urn:p"><p:c/><q:c/><p:c/>'
                 '<c xmlns="urn:d"/><e xmlns="urn:d"/></r>',
                 ["/r", "/r", "/r/p:c", "/r/q:c", "/r/p:c[2]", "/*", "/r/*[4]", "/*", "/r/*[5]", "/r"],
                 id="namespaces"),
    pytest.param('<!DOCTYPE r [<!ELEMENT r (a)*><!ELEMENT a EMPTY><!ENTITY e "<c/><a/>">]><r><a/>&e;<c/>&e;</r>',
                 ["/pseudoroot/c", "/r/c[2]", "/r"], id="entity-text"),
])
def test_parse_time_validation_reports_the_path_of_each_element(document, paths):
    parser = arbo.XMLParser(dtd_validation=True)
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring(document, parser)
    assert [entry.path for entry in parser.error_log] == paths


def test_paths_of_a_fed_parse_and_of_many_siblings_and_levels():
    siblings = '<!DOCTYPE r [<!ELEMENT r (a)*><!ELEMENT a EMPTY>]><r>' + "<c/>" * 300 + "</r>"
    levels = '<!DOCTYPE d [<!ELEMENT d EMPTY>]>' + "<d>" * 200 + "</d>" * 200
    parser = arbo.XMLParser(dtd_validation=True)
    for chunk in range(0, len(siblings), 50):
        parser.feed(siblings[chunk:chunk + 50])
    with pytest.raises(arbo.XMLSyntaxError) as raised:
        parser.close()
    assert [entry.path for entry in raised.value.error_log] == (
        ["/r/c"] + [f"/r/c[{n}]" for n in range(2, 301)] + ["/r"])
    parser = arbo.XMLParser(dtd_validation=True)
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring(levels, parser)
    assert [entry.path for entry in parser.error_log] == ["/d" * depth for depth in range(199, 0, -1)]


# A resolver that parses (and drops) a document of its own while the outer parse runs: the outer tree's new
# elements may take the addresses of the dropped tree's, whose paths must not show up in the outer reports.
def test_paths_after_a_parse_run_from_a_resolver():
    class ParsingResolver(arbo.Resolver):
        def resolve(self, url, pubid, context):
            inner = arbo.XMLParser(dtd_validation=True)
            with pytest.raises(arbo.XMLSyntaxError):
                arbo.fromstring('<!DOCTYPE x [<!ELEMENT x EMPTY>]><x><y/></x>', inner)
            return self.resolve_string('<!ELEMENT r EMPTY>', context)

    for _ in range(200):
        parser = arbo.XMLParser(dtd_validation=True, load_dtd=True, no_network=True)
        parser.resolvers.add(ParsingResolver())
        with pytest.raises(arbo.XMLSyntaxError):
            arbo.fromstring('<!DOCTYPE r SYSTEM "r.dtd"><r><c/></r>', parser)
        assert [entry.path for entry in parser.error_log] == ["/r/c", "/r"]


# An entity's text is parsed into a tree of its own, which libxml2 frees before the parse goes on: the elements
# made after it may take its addresses, and their reports must not take the scratch tree's paths.
def test_paths_after_an_entity_text_tree_is_freed():
    document = ('<!DOCTYPE r [<!ELEMENT r (a|b)*><!ELEMENT a (#PCDATA|a|b)*><!ELEMENT b EMPTY>'
                '<!ATTLIST a k CDATA #REQUIRED><!ENTITY e "<b/><c/>">]>'
                '<r xmlns:p="urn:p">&e;t<p:c><a k="1"><?p i?><c k="1"/></a></p:c></r>')
    expected = ["/r", "/pseudoroot/c", "/r/p:c/a/c", "/r/p:c/a/c", "/r/p:c/a", "/r/p:c", "/r"]
    for _ in range(200):
        parser = arbo.XMLParser(dtd_validation=True)
        with pytest.raises(arbo.XMLSyntaxError):
            arbo.fromstring(document, parser)
        assert [entry.path for entry in parser.error_log] == expected
