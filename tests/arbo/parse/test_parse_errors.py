import gzip
import io
import os
import subprocess
import sys
import threading

import pytest
from conftest import JOIN_SECONDS, child_env

from krux import arbo

EXTERNAL_MESSAGE = ("External entity resolution is disabled for security reasons when resolving '&e;'. "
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


HTML_WITH_ERRORS = b"<p><b>x</p></i>"


class _Reader:
    def __init__(self, data):
        self.data = data

    def read(self, size):
        chunk, self.data = self.data[:3], self.data[3:]
        return chunk


@pytest.mark.parametrize("kind", ["str", "bytes", "file", "filelike"])
def test_html_errors_reach_the_parser_log(tmp_path, kind):
    parser = arbo.HTMLParser()
    if kind == "str":
        root = arbo.HTML(HTML_WITH_ERRORS.decode(), parser=parser)
    elif kind == "bytes":
        root = arbo.HTML(HTML_WITH_ERRORS, parser=parser)
    elif kind == "file":
        path = tmp_path / "page.html"
        path.write_bytes(HTML_WITH_ERRORS)
        root = arbo.parse(str(path), parser).getroot()
    else:
        root = arbo.parse(_Reader(HTML_WITH_ERRORS), parser).getroot()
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


# An xml:space value that is neither "default" nor "preserve" only draws a warning, but as libxml2's latest
# report it takes the place of an earlier error that left the document well-formed.
LATE_WARNING = b'<w xml:space="x"/>'
VALIDATED = b"<!DOCTYPE a [<!ELEMENT a ANY><!ELEMENT b EMPTY><!ELEMENT w EMPTY><!ATTLIST w xml:space CDATA #IMPLIED>]>"


@pytest.mark.parametrize("data, parser_kwargs, message", [
    pytest.param(b"<a><p:b/>" + LATE_WARNING + b"</a>", {}, "Namespace prefix p on b is not defined",
                 id="undefined-prefix"),
    pytest.param(b'<a><b p:c="1"/>' + LATE_WARNING + b"</a>", {}, "Namespace prefix p for c on b is not defined",
                 id="undefined-attribute-prefix"),
    pytest.param(VALIDATED + b'<a><b c="1"/>' + LATE_WARNING + b"</a>", {"dtd_validation": True},
                 "No declaration for attribute c of element b", id="invalid"),
])
@pytest.mark.parametrize("mode", ["one-shot", "feed", "iterparse"])
def test_error_followed_by_a_warning_still_fails(data, parser_kwargs, message, mode):
    assert arbo.fromstring(VALIDATED + b"<a>" + LATE_WARNING + b"</a>", arbo.XMLParser(**parser_kwargs)).tag == "a"
    with pytest.raises(arbo.XMLSyntaxError, match=message):
        if mode == "one-shot":
            arbo.fromstring(data, arbo.XMLParser(**parser_kwargs))
        elif mode == "feed":
            parser = arbo.XMLParser(**parser_kwargs)
            for i in range(0, len(data), 7):
                parser.feed(data[i:i + 7])
            parser.close()
        else:
            list(arbo.iterparse(io.BytesIO(data), **parser_kwargs))
    assert arbo.fromstring(data, arbo.XMLParser(recover=True, **parser_kwargs)).tag == "a"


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


def test_exception_carries_only_the_errors_of_its_own_parse():
    parser = arbo.XMLParser()
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring("<earlier>", parser)
    with pytest.raises(arbo.XMLSyntaxError) as info:
        arbo.fromstring("<a>\n<b></a>", parser)
    own = [(entry.type_name, entry.line) for entry in parser.error_log]
    assert [(entry.type_name, entry.line) for entry in info.value.error_log] == own
    assert own == [("ERR_TAG_NAME_MISMATCH", 2), ("ERR_TAG_NOT_FINISHED", 2)]
    assert info.value.msg == "Opening and ending tag mismatch: b line 2 and a, line 2, column 8"


@pytest.fixture
def dtd_document():
    return b'<!DOCTYPE a SYSTEM "x.dtd"><a>&x;</a>'


def test_parse_inside_a_callback_of_the_same_parser_is_refused(dtd_document):
    outcome = []

    class Reentrant(arbo.Resolver):
        def resolve(self, system_url, public_id, context):
            try:
                arbo.fromstring("<inner/>", parser)
            except arbo.ParserError as error:
                outcome.append(str(error))
            # another parser is free to run meanwhile
            outcome.append(arbo.fromstring("<inner/>", arbo.XMLParser()).tag)
            return self.resolve_string('<!ENTITY x "v">', context)

    parser = arbo.XMLParser(load_dtd=True)
    parser.resolvers.add(Reentrant())
    assert arbo.fromstring(dtd_document, parser).text == "v"
    assert outcome == ["parser locking failed", "inner"]
    assert arbo.fromstring("<after/>", parser).tag == "after"  # the lock was given back


def test_default_parser_used_inside_a_read_callback_is_refused():
    class Reader:
        def __init__(self):
            self.data = [b"<a>", b"</a>"]

        def read(self, size):
            if len(self.data) == 1:
                arbo.fromstring("<inner/>")  # the thread's default parser is busy with this very parse
            return self.data.pop(0) if self.data else b""
    with pytest.raises(arbo.ParserError) as info:
        arbo.parse(Reader())
    assert str(info.value) == "parser locking failed"
    assert arbo.fromstring("<after/>").tag == "after"


def test_second_thread_waits_for_the_parse_in_progress(dtd_document):
    entered, release = threading.Event(), threading.Event()
    order = []

    class Slow(arbo.Resolver):
        def resolve(self, system_url, public_id, context):
            if threading.current_thread().name == "first":
                entered.set()
                release.wait(JOIN_SECONDS)
                order.append("first leaves its resolver")
            return self.resolve_string('<!ENTITY x "v">', context)

    parser = arbo.XMLParser(load_dtd=True)
    parser.resolvers.add(Slow())
    results = {}

    def run():
        results[threading.current_thread().name] = arbo.fromstring(dtd_document, parser).text
        if threading.current_thread().name == "second":
            order.append("second done")

    first = threading.Thread(target=run, name="first")
    second = threading.Thread(target=run, name="second")
    first.start()
    assert entered.wait(JOIN_SECONDS)
    second.start()
    second.join(0.5)  # it cannot finish: the first parse holds the parser
    release.set()
    first.join(JOIN_SECONDS)
    second.join(JOIN_SECONDS)
    assert order == ["first leaves its resolver", "second done"]
    assert results == {"first": "v", "second": "v"}


def test_threads_parsing_at_once_each_see_their_own_resolvers(dtd_document):
    problems = []
    barrier = threading.Barrier(4)

    class Own(arbo.Resolver):
        def __init__(self, name):
            self.name = name

        def resolve(self, system_url, public_id, context):
            return self.resolve_string('<!ENTITY x "%s">' % self.name, context)

    def work(index):
        parser = arbo.XMLParser(load_dtd=True)
        parser.resolvers.add(Own("thread%d" % index))
        barrier.wait()
        for _ in range(200):
            text = arbo.fromstring(dtd_document, parser).text
            if text != "thread%d" % index:
                problems.append(text)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert problems == []


@pytest.mark.parametrize("data, outcomes", [
    pytest.param(b"<a><b></a>", ("error", "a", "html"), id="malformed"),
    pytest.param(b"<a><b>text", ("error", "a", "html"), id="truncated"),
    pytest.param(b"<a>\xc3\x28</a>", ("error", "error", "html"), id="invalid-utf8"),
    pytest.param(b"<a>" * 100000 + b"</a>" * 100000, ("error", "a", "html"), id="deep-nesting"),
    pytest.param(b"<a>" * 100000, ("error", "a", "html"), id="deep-unclosed"),
    pytest.param(LAUGHS, ("error", "l", "html"), id="billion-laughs"),
    # 12 MB of text from 300 kB: past the 10 MB the strict parser allows (few, large references: each one
    # grows the text node by a copy, which costs seconds per thousand references under AddressSanitizer)
    pytest.param(b'<!DOCTYPE a [<!ENTITY x "' + b"x" * 300000 + b'">]><a>' + b"&x;" * 40 + b"</a>",
                 ("error", "a", "html"), id="quadratic-blowup"),
    pytest.param(b"\x00\x00\x00", ("error", "error", None), id="nul-bytes"),
    pytest.param(b"", ("error", "error", None), id="empty"),
])
def test_bad_input_outcomes(data, outcomes):
    parsers = (lambda: arbo.XMLParser(), lambda: arbo.XMLParser(recover=True), lambda: arbo.HTMLParser())
    for make, expected in zip(parsers, outcomes):
        if expected == "error":
            with pytest.raises(arbo.XMLSyntaxError) as info:
                arbo.fromstring(data, make())
            assert len(info.value.error_log) >= 1
        else:
            root = arbo.fromstring(data, make())
            assert (root.tag if root is not None else None) == expected


@pytest.mark.parametrize("kind", ["bytes", "filelike", "file"])
def test_external_entity_to_a_local_file_is_refused_from_every_input(secret_file, tmp_path, kind):
    data = ('<!DOCTYPE a [<!ENTITY e SYSTEM "%s">]><a>&e;</a>' % secret_file).encode()
    parser = arbo.XMLParser()
    with pytest.raises(arbo.XMLSyntaxError) as info:
        if kind == "bytes":
            arbo.fromstring(data, parser)
        elif kind == "filelike":
            arbo.parse(_Reader(data), parser)
        else:
            path = tmp_path / "doc.xml"
            path.write_bytes(data)
            arbo.parse(str(path), parser)
    assert info.value.code == 82
    assert info.value.error_log[0].message == EXTERNAL_MESSAGE


# A gzip file of a million empty elements (4 MB unpacked from a few KB) parsed with 64 MB of address space
# beyond what the interpreter holds once krux is imported: the tree (some 100 MB) does not fit, and the parse
# fails with MemoryError wherever memory runs out (in libxml2's tree builder, in the parse's log, in Python),
# with nothing printed on the way. The parse runs out within a second; the limit on the child's time only
# catches a hang.
OUT_OF_MEMORY = """
import resource, sys
from krux import arbo
held = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (held + 64 * 1024 * 1024, resource.RLIM_INFINITY))
try:
    arbo.parse(sys.argv[1])
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer needs more address space")
def test_memory_running_out_says_so(tmp_path):
    with gzip.open(tmp_path / "many.xml.gz", "wb") as f:
        f.write(b"<r>" + b"<a/>" * 1000000 + b"</r>")
    shown = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, str(tmp_path / "many.xml.gz")], env=child_env(),
                           timeout=600, capture_output=True, text=True)
    assert (shown.stdout, shown.stderr) == ("MemoryError\n", "")
