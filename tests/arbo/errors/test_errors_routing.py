import sys
import threading

import pytest

from krux import arbo
from conftest import build_only_module

kt = build_only_module("_kruxtest")

GLOBAL = "_GlobalErrorLog"
XSLT = "_XSLTErrorLog"


@pytest.fixture
def global_log():
    """A fresh global log for the test; the thread's previous one comes back afterwards."""
    previous = kt.thread_log(GLOBAL)
    log = arbo._RotatingErrorLog(100)
    kt.set_thread_log(GLOBAL, log)
    yield log
    kt.set_thread_log(GLOBAL, previous if previous is not None else arbo._RotatingErrorLog(100))


@pytest.fixture
def connected():
    log = arbo._ErrorLog()
    kt.log_connect(log)
    yield log
    kt.log_disconnect(log)


def entry_fields(e):
    return (e.message, e.domain, e.type, e.level_name, e.filename, e.line, e.column)


@pytest.mark.parametrize("args, fields", [
    pytest.param(("%s", "xsl:foo : bad"), ("xsl:foo : bad", 22, 0, "ERROR", "<string>", 0, 0), id="plain"),
    pytest.param(("%s: file %s line %d element %s\n", "runtime error", "doc.xsl", 7, "value-of"),
                 ("runtime error, element 'value-of'", 22, 0, "ERROR", "doc.xsl", 7, 0), id="all-parts"),
    pytest.param(("%s: file %s line %d element %s\n", "runtime error", "string://__STRING__XSLT", 7, "v"),
                 ("runtime error, element 'v'", 22, 0, "ERROR", "<xslt>", 7, 0), id="string-file"),
    pytest.param(("element %s: missing attribute\n", "template"),
                 ("element template: missing attribute", 22, 0, "ERROR", "<string>", 0, 0), id="element-only"),
    pytest.param(("%s line %d", "msg", 12), ("msg", 22, 0, "ERROR", "<string>", 12, 0), id="line"),
    pytest.param(("%s at line%d", "msg", 12), ("msg", 22, 0, "ERROR", "<string>", 0, 0), id="line-not-a-word"),
    pytest.param(("100%% %s line %d", "x", 3), ("unknown error", 22, 0, "ERROR", "<string>", 3, 0),
                 id="literal-percent"),
    pytest.param(("problem %i in file %s", 5, "f.xsl"), ("unknown error", 22, 0, "ERROR", "<string>", 0, 0),
                 id="unknown-directive-stops"),
    pytest.param(("element %s with %s\n", "a", "b"), ("unknown error", 22, 0, "ERROR", "<string>", 0, 0),
                 id="element-with-two-directives"),
])
def test_xslt_messages_become_entries(global_log, connected, args, fields):
    kt.xslt_error(*args)
    assert [entry_fields(e) for e in connected] == [fields]
    assert list(global_log) == list(connected)


@pytest.mark.parametrize("fmt", [pytest.param("", id="empty"), pytest.param("\n%s", id="leading-newline")])
def test_xslt_messages_without_content_make_no_entry(global_log, connected, fmt):
    kt.xslt_error(fmt, "x")
    assert len(connected) == 0 and len(global_log) == 0


def test_unconnected_xslt_messages_reach_the_thread_xslt_log(global_log):
    xslt_log = arbo._RotatingErrorLog(100)
    previous = kt.thread_log(XSLT)
    kt.set_thread_log(XSLT, xslt_log)
    try:
        kt.xslt_error("%s", "loose")
    finally:
        kt.set_thread_log(XSLT, previous if previous is not None else arbo._RotatingErrorLog(100))
    assert [e.message for e in xslt_log] == ["loose"]
    assert [e.message for e in global_log] == ["loose"]


def test_parse_errors_reach_both_logs_in_order(global_log, connected):
    assert kt.parse_reporting_errors(b"<a><b></a>", True) is False
    messages = [e.message for e in connected]
    assert len(messages) >= 2
    assert messages[0].startswith("Opening and ending tag mismatch")
    assert [e.message for e in global_log] == messages
    assert all(e.filename == "doc.xml" and e.domain == arbo.ErrorDomains.PARSER for e in connected)
    assert connected.last_error is connected[-1]
    assert global_log.last_error is connected[-1]


def test_last_error_tracks_only_errors_and_fatals(global_log, connected):
    kt.forward_record(connected, 1, 4, 2, "error", None, 1, 1)
    first = connected[0]
    kt.forward_record(connected, 1, 5, 1, "warning", None, 2, 1)
    assert connected.last_error is first and global_log.last_error is first
    kt.forward_record(connected, 1, 6, 3, "fatal", None, 3, 1)
    assert connected.last_error is connected[2] and global_log.last_error is connected[2]
    assert [e.level for e in global_log] == [2, 1, 3]


def test_record_without_log_goes_to_the_global_log_once(global_log, connected):
    kt.forward_record(None, 1, 4, 2, "loose", None, 1, 1, False, True)
    assert [e.message for e in global_log] == ["loose"]
    assert len(connected) == 0
    assert global_log.last_error is global_log[0]


def test_record_with_xslt_domain_and_no_log_goes_to_the_connected_log(global_log, connected):
    kt.forward_record(None, 22, 0, 2, "xslt", None, 0, 0)
    assert [e.message for e in connected] == ["xslt"]
    assert [e.message for e in global_log] == ["xslt"]


def test_records_arrive_without_the_gil(global_log, connected):
    kt.forward_record(connected, 1, 4, 2, "nogil", "f.xml", 5, 6, False, True)
    assert entry_fields(connected[0]) == ("nogil", 1, 4, "ERROR", "f.xml", 5, 6)


def test_connect_empties_the_log_but_keeps_last_error(global_log):
    log = arbo._ErrorLog()
    kt.log_receive_generic(log, 1, 4, 2, 1, "old", None)
    last = log.last_error
    kt.log_connect(log)
    try:
        assert len(log) == 0 and log.last_error is last
        assert kt.log_build_exception_message(log, None) is None  # first_error was reset
    finally:
        kt.log_disconnect(log)


def test_nested_connections_unwind_in_order():
    before = (kt.structured_handler_state(), kt.xslt_handler_state(), kt.thread_log(XSLT))
    a, b = arbo._ErrorLog(), arbo._ErrorLog()
    kt.log_connect(a)
    state_a = kt.structured_handler_state()
    assert kt.thread_log(XSLT) is a
    kt.log_enter(b)
    assert kt.thread_log(XSLT) is b
    kt.forward_record(None, 22, 0, 2, "to b", None, 0, 0)
    b.__exit__(None, None, None)
    assert kt.structured_handler_state() == state_a and kt.thread_log(XSLT) is a
    kt.log_disconnect(a)
    assert kt.structured_handler_state() == before[0]
    assert kt.xslt_handler_state() == before[1]
    assert [e.message for e in b] == ["to b"] and len(a) == 0
    with pytest.raises(IndexError):
        kt.log_disconnect(a)


def test_thread_logs_are_made_on_first_use_and_kept():
    results = {}

    def worker():
        results["before"] = kt.thread_log(GLOBAL)
        arbo.KruxError("x")  # looks the global log up
        log = kt.thread_log(GLOBAL)
        results["log"] = log
        kt.log_receive_generic(log, 1, 4, 2, 1, "in thread", None)
        arbo.KruxError("y")
        results["same"] = kt.thread_log(GLOBAL) is log
        results["error_log"] = arbo.KruxError("z").error_log
        for _ in range(100):
            kt.log_receive_generic(log, 1, 4, 1, 1, "filler", None)
        results["bound"] = (len(log), log[0].message)

    arbo.KruxError("main")
    main_log = kt.thread_log(GLOBAL)
    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert results["before"] is None
    assert type(results["log"]) is arbo._RotatingErrorLog
    assert results["log"] is not main_log
    assert results["same"]
    assert results["bound"] == (100, "filler")  # made with room for 100 entries
    assert [e.message for e in results["error_log"]] == ["in thread"]
    assert "in thread" not in [e.message for e in main_log]


def test_threads_parsing_at_once_keep_their_own_logs():
    errors = {}
    parse = kt.parse_reporting_errors  # looked up before the threads start (skips without the module)

    def worker(name, data):
        log = arbo._ErrorLog()
        kt.set_thread_log(GLOBAL, arbo._RotatingErrorLog(100))
        kt.log_connect(log)
        try:
            for _ in range(20):
                parse(data, True)
        finally:
            kt.log_disconnect(log)
        errors[name] = ({e.type for e in log}, {e.type for e in kt.thread_log(GLOBAL)})

    threads = [threading.Thread(target=worker, args=("a", b"<a></b>")),
               threading.Thread(target=worker, args=("b", b"<b>&undefined;</b>"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors["a"][0] == errors["a"][1]
    assert errors["b"][0] == errors["b"][1]
    assert errors["a"][0].isdisjoint(errors["b"][0])


@pytest.mark.parametrize("exc, line", [
    pytest.param(ValueError("no thanks"), "ValueError: no thanks", id="value-error"),
    pytest.param(SystemExit(3), "SystemExit: 3", id="system-exit-does-not-exit"),
])
def test_a_raising_receive_is_printed_and_reported_as_unraisable(global_log, capsys, exc, line):
    class Failing(arbo._ErrorLog):
        def receive(self, entry):
            raise exc

    log = Failing()
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append((info.exc_type, info.exc_value,
                                                   "%s %s" % (info.err_msg, info.object)))
    try:
        kt.log_connect(log)
        try:
            kt.forward_record(log, 1, 4, 2, "x", None, 1, 1, False, True)
        finally:
            kt.log_disconnect(log)
    finally:
        sys.unraisablehook = old_hook
    assert len(seen) == 1
    assert seen[0][:2] == (type(exc), exc)
    assert "krux.arbo._forwardError" in seen[0][2]
    err = capsys.readouterr().err
    assert err.startswith("Traceback (most recent call last):\n") and err.endswith(line + "\n")
    assert [e.message for e in global_log] == ["x"]  # delivered before the failure


def test_a_receive_override_may_report_again(global_log, connected):
    class Nesting(arbo._ErrorLog):
        def receive(self, entry):
            if entry.message == "outer":
                kt.forward_record(None, 1, 5, 1, "inner", None, 2, 0)  # reaches the global log only
                kt.forward_record(self, 1, 6, 2, "nested", None, 3, 0)
            super().receive(entry)

    log = Nesting()
    kt.log_connect(log)
    try:
        kt.forward_record(log, 1, 4, 2, "outer", None, 1, 0, False, True)
    finally:
        kt.log_disconnect(log)
    assert [e.message for e in log] == ["nested", "outer"]
    assert [e.message for e in global_log] == ["outer", "inner", "nested"]
    assert log.last_error is log[1] and global_log.last_error is global_log[2]


def test_a_thread_without_a_global_log_still_reports(connected):
    previous = kt.thread_log(GLOBAL)
    kt.set_thread_log(GLOBAL, None)
    try:
        kt.forward_record(connected, 1, 4, 2, "kept", None, 1, 0)
        exc = arbo.KruxError("x")
    finally:
        kt.set_thread_log(GLOBAL, previous if previous is not None else arbo._RotatingErrorLog(100))
    assert [e.message for e in connected] == ["kept"]
    assert type(exc.error_log) is arbo._ListErrorLog and len(exc.error_log) == 0


def test_foreign_object_in_thread_state_is_refused(global_log):
    kt.set_thread_log(GLOBAL, "not a log")
    with pytest.raises(TypeError):
        arbo.KruxError("x")
    with pytest.raises(TypeError):
        arbo.clear_error_log()


def test_clear_error_log(global_log):
    kt.log_receive_generic(global_log, 1, 4, 2, 1, "x", None)
    assert arbo.clear_error_log() is None
    assert len(global_log) == 0 and global_log.last_error is None


def test_clear_error_log_docstring():
    assert arbo.clear_error_log.__doc__.startswith("clear_error_log()\n\n    Clear the global error log.")
