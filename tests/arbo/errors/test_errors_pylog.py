import logging
import sys

import pytest

from krux import arbo
from conftest import build_only_module

kt = build_only_module("_kruxtest")

GLOBAL = "_GlobalErrorLog"


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(level=0)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelno, record.getMessage()))


@pytest.fixture
def logger():
    log = logging.getLogger("krux.test.errors")
    log.setLevel(1)
    log.propagate = False
    handler = Capture()
    log.addHandler(handler)
    yield log, handler
    log.removeHandler(handler)


@pytest.fixture
def restore_global():
    previous = kt.thread_log(GLOBAL)
    yield
    kt.set_thread_log(GLOBAL, previous if previous is not None else arbo._RotatingErrorLog(100))


def forward_without_log(*record):
    """Delivers a record through the routing receiver with no log as user data."""
    holder = arbo._ErrorLog()
    kt.log_connect(holder)
    try:
        kt.forward_record(None, *record)
    finally:
        kt.log_disconnect(holder)


@pytest.mark.parametrize("level, logging_level", [
    pytest.param(1, logging.WARNING, id="warning"),
    pytest.param(2, logging.ERROR, id="error"),
    pytest.param(3, logging.CRITICAL, id="fatal"),
])
def test_global_python_log_reaches_logging(logger, restore_global, level, logging_level):
    log, handler = logger
    arbo.use_global_python_log(arbo.PyErrorLog(logger=log))
    connected = arbo._ErrorLog()
    kt.log_connect(connected)
    try:
        kt.forward_record(connected, 1, 4, level, "reported", "f.xml", 3, 1, False, True)
    finally:
        kt.log_disconnect(connected)
    assert handler.records == [(logging_level, "f.xml:3:1:%s:PARSER:ERR_DOCUMENT_EMPTY: reported"
                                % arbo.ErrorLevels._getName(level))]
    assert len(connected) == 1


class RecordingLogger:
    def __init__(self):
        self.calls = []

    def log(self, level, message, *args):
        self.calls.append((level, message) + args)


def test_level_none_is_dropped_by_a_default_logger(logger):
    log, handler = logger
    kt.log_receive_generic(arbo.PyErrorLog(logger=log), 1, 4, 0, 1, "quiet", None)
    assert handler.records == []


def test_level_none_logs_at_zero_and_map_is_live():
    recorder = RecordingLogger()
    pylog = arbo.PyErrorLog("ignored", recorder)
    kt.log_receive_generic(pylog, 1, 4, 0, 1, "quiet", None)
    assert recorder.calls == [(0, "None:1:0:NONE:PARSER:ERR_DOCUMENT_EMPTY: quiet")]
    pylog.level_map[0] = logging.INFO
    pylog.level_map[arbo.ErrorLevels.ERROR] = logging.DEBUG
    kt.log_receive_generic(pylog, 1, 4, 0, 1, "loud", None)
    kt.log_receive_generic(pylog, 1, 4, 2, 1, "demoted", None)
    assert [r[0] for r in recorder.calls[-2:]] == [logging.INFO, logging.DEBUG]
    with pytest.raises(AttributeError):
        pylog.level_map = {}


@pytest.mark.parametrize("args, expected", [
    pytest.param((), "", id="root"),
    pytest.param(("xml",), "xml", id="named"),
    pytest.param(("ignored", logging.getLogger("other")), "other", id="given"),
])
def test_logger_selection(monkeypatch, args, expected):
    seen = []
    monkeypatch.setattr(logging.Logger, "log", lambda self, level, msg, *a: seen.append(self))
    pylog = arbo.PyErrorLog(*args)
    assert pylog.level_map == {1: logging.WARNING, 2: logging.ERROR, 3: logging.CRITICAL}
    kt.log_receive_generic(pylog, 1, 4, 2, 1, "x", None)
    target = logging.getLogger(expected) if expected else logging.getLogger()
    assert seen == [target]


def test_constructor_argument_count():
    with pytest.raises(TypeError):
        arbo.PyErrorLog("a", None, 3)


def test_copy_is_empty_each_time():
    pylog = arbo.PyErrorLog()
    a, b = pylog.copy(), pylog.copy()
    assert a is not b and type(a) is arbo._ListErrorLog and len(a) == 0


def test_subclass_overriding_log(restore_global):
    got = []

    class MyLog(arbo.PyErrorLog):
        def log(self, entry, message, *args):
            got.append((entry.message, message, args))

    arbo.use_global_python_log(MyLog())
    forward_without_log(1, 4, 2, "m", None, 1, 2)
    assert got == [("m", "<string>:1:2:ERROR:PARSER:ERR_DOCUMENT_EMPTY: m", ())]


def test_subclass_overriding_receive(restore_global):
    got = []

    class MyLog(arbo.PyErrorLog):
        def receive(self, entry):
            got.append(entry.message)

        def log(self, *args):
            raise AssertionError("not called")

    arbo.use_global_python_log(MyLog())
    forward_without_log(1, 4, 1, "w", None, 1, 2)
    assert got == ["w"]
    assert len(arbo.KruxError("x").error_log) == 0


def test_exceptions_carry_an_empty_log_and_clear_fails(restore_global):
    arbo.use_global_python_log(arbo.PyErrorLog())
    assert len(arbo.KruxError("x").error_log) == 0
    with pytest.raises(AttributeError):
        arbo.clear_error_log()


@pytest.mark.parametrize("value", [pytest.param(None, id="none"), pytest.param(arbo._ErrorLog(), id="log")])
def test_use_global_python_log_refuses_other_objects(value):
    with pytest.raises(TypeError):
        arbo.use_global_python_log(value)
    with pytest.raises(TypeError):
        arbo.use_global_python_log()


def test_receive_and_log_arguments(logger):
    log, handler = logger
    pylog = arbo.PyErrorLog(logger=log)
    with pytest.raises(TypeError):
        pylog.receive("not an entry")
    with pytest.raises(TypeError):
        pylog.log(arbo._LogEntry())
    recorder = RecordingLogger()
    arbo.PyErrorLog(logger=recorder).log(arbo._LogEntry(), "%s-%s", "a", "b")
    assert recorder.calls == [(0, "%s-%s", "a", "b")]


class ReportingHandler(logging.Handler):
    """Reports one more record from inside emit, or raises, while the first one is being logged."""

    def __init__(self, action):
        super().__init__(level=0)
        self.action = action
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage().rsplit(": ", 1)[1])
        if len(self.messages) == 1:
            self.action()


def report_again():
    kt.forward_record(None, 1, 5, 1, "again", None, 2, 0)


def fail():
    raise RuntimeError("handler broke")


@pytest.mark.parametrize("action, messages, unraisable", [
    pytest.param(report_again, ["first", "again"], [], id="re-enters"),
    pytest.param(fail, ["first"], [(RuntimeError, "handler broke")], id="raises"),
])
def test_logging_handler_that_re_enters_or_raises(logger, restore_global, capsys, action, messages, unraisable):
    log, _ = logger
    handler = ReportingHandler(action)
    log.addHandler(handler)
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append((info.exc_type, str(info.exc_value)))
    try:
        arbo.use_global_python_log(arbo.PyErrorLog(logger=log))
        forward_without_log(1, 4, 2, "first", None, 1, 0, False, True)
        forward_without_log(1, 4, 2, "later", None, 3, 0)  # the library carries on
    finally:
        sys.unraisablehook = old_hook
        log.removeHandler(handler)
    assert handler.messages == messages + ["later"]
    assert seen == unraisable
    capsys.readouterr()


def test_uninitialised_instance_fails_cleanly():
    pylog = arbo.PyErrorLog.__new__(arbo.PyErrorLog)
    with pytest.raises(TypeError):
        pylog.receive(arbo._LogEntry())
    assert pylog.level_map is None


def test_docstrings():
    assert arbo.PyErrorLog.__doc__.startswith("PyErrorLog(self, logger_name=None, logger=None)\n")
    assert arbo.use_global_python_log.__doc__.startswith("use_global_python_log(log)\n\n")
