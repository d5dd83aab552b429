import threading

import pytest

from krux import arbo

EXTERNAL_MESSAGE = ("External entity resolution is disabled for security reasons when resolving '&%s;'. "
                    "Use 'XMLParser(resolve_entities=True)' if you consider it safe to enable it.")


def test_syntax_error_details():
    parser = arbo.XMLParser()
    with pytest.raises(arbo.XMLSyntaxError) as info:
        arbo.fromstring("<a>\n<b></a>", parser)
    error = info.value
    assert error.lineno == 2
    assert error.position == (2, 8)
    assert error.code == 76  # tag name mismatch
    assert len(error.error_log) >= 1
    assert [entry.line for entry in parser.error_log] == [2, 2]


def test_error_log_of_parser_holds_last_parse_only():
    parser = arbo.XMLParser()
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring("<a>", parser)
    assert len(parser.error_log) == 1
    arbo.fromstring("<a/>", parser)
    assert len(parser.error_log) == 0


def test_html_errors_reach_the_parser_log():
    parser = arbo.HTMLParser()
    root = arbo.HTML("<p><b>x</p></i>", parser=parser)
    assert root.tag == "html"
    log = parser.error_log
    assert len(log) >= 1
    assert {entry.domain_name for entry in log} == {"HTML"}


def test_recover_returns_document():
    parser = arbo.XMLParser(recover=True)
    root = arbo.fromstring("<a><b>text</a>", parser)
    assert root.tag == "a"
    assert len(parser.error_log) >= 1


def test_undeclared_entities_without_substitution_are_accepted():
    parser = arbo.XMLParser(resolve_entities=False)
    doctype = '<!DOCTYPE a SYSTEM "missing.dtd">'
    root = arbo.fromstring(doctype + "<a>&undeclared;</a>", parser)
    assert root.tag == "a"
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring(doctype + "<a>&undeclared;<b></a>", parser)


def test_invalid_utf8_in_recover_mode_still_fails():
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring(b"<a>\xff\xfe</a>", arbo.XMLParser(recover=True))
    assert arbo.HTML(b"<p>\xff\xfe</p>").tag == "html"


LAUGHS = (b'<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a0 "lollollollol">'
          + b"".join(b'<!ENTITY a%d "%s">' % (i + 1, b"&a%d;" % i * 10) for i in range(9))
          + b"]><l>&a9;</l>")


@pytest.fixture
def secret_file(tmp_path):
    path = tmp_path / "secret.txt"
    path.write_text("SECRET")
    return path


@pytest.mark.parametrize("data, parser_kwargs", [
    pytest.param(b"<a><b></a>", {}, id="malformed"),
    pytest.param(b"<a><b>text", {}, id="truncated"),
    pytest.param(b"<a>\xc3\x28</a>", {}, id="invalid-utf8"),
    pytest.param(b"<a>" * 100000 + b"</a>" * 100000, {}, id="deep-nesting"),
    pytest.param(LAUGHS, {}, id="billion-laughs"),
    pytest.param(b"\x00\x00\x00", {}, id="nul-bytes"),
])
def test_bad_input_raises_cleanly(data, parser_kwargs):
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring(data, arbo.XMLParser(**parser_kwargs))


def test_deep_nesting_with_huge_tree_parses():
    depth = 100000
    root = arbo.fromstring(b"<a>" * depth + b"</a>" * depth, arbo.XMLParser(huge_tree=True))
    assert root.tag == "a"
    del root


def test_external_entity_is_refused_by_default(secret_file):
    data = ('<!DOCTYPE a [<!ENTITY e SYSTEM "%s">]><a>&e;</a>' % secret_file.as_uri()).encode()
    parser = arbo.XMLParser()
    with pytest.raises(arbo.XMLSyntaxError) as info:
        arbo.fromstring(data, parser)
    assert parser.error_log[0].message == EXTERNAL_MESSAGE
    assert "SECRET" not in str(info.value)
    recovered = arbo.fromstring(data, arbo.XMLParser(recover=True))
    assert recovered.text is None
    assert arbo.fromstring(data, arbo.XMLParser(resolve_entities=True)).text == "SECRET"


def test_network_entity_is_never_loaded():
    parser = arbo.XMLParser(resolve_entities=True)
    root = arbo.fromstring(b"<!DOCTYPE a [<!ENTITY e SYSTEM 'http://127.0.0.1:9/x'>]><a>&e;</a>", parser)
    assert root.text is None
    assert [entry.message for entry in parser.error_log] == [
        "Attempt to load network entity http://127.0.0.1:9/x"]


def test_internal_entities_are_expanded():
    root = arbo.fromstring('<!DOCTYPE a [<!ENTITY e "value">]><a>&e;</a>')
    assert root.text == "value"


def test_one_parser_shared_by_threads():
    parser = arbo.XMLParser()
    problems = []

    def work(index):
        for _ in range(100):
            try:
                arbo.fromstring(b"<a><tag%d></a>" % index, parser)
            except arbo.XMLSyntaxError as error:
                for entry in error.error_log:
                    for other in range(4):
                        if other != index and ("tag%d" % other) in entry.message:
                            problems.append(entry.message)
            else:
                problems.append("no error")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert problems == []


def test_exception_in_filelike_wins_over_syntax_error():
    class Reader:
        def __init__(self):
            self.calls = 0

        def read(self, size):
            self.calls += 1
            if self.calls == 1:
                return b"<a><b"
            raise KeyError("second read")
    with pytest.raises(KeyError):
        arbo.parse(Reader())
