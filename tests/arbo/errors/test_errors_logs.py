import pytest

from krux import arbo
from conftest import build_only_module

kt = build_only_module("_kruxtest")


def entry(level=2, domain=1, code=4, message="m"):
    e = arbo._LogEntry()
    kt.entry_set_error(e, domain, code, level, message.encode(), None, 1, 0)
    return e


def numbered(n, level=1):
    return [entry(level=level, code=i) for i in range(n)]


def test_rotating_log_after_250_receptions():
    log = arbo._RotatingErrorLog(100)
    entries = numbered(250)
    for e in entries:
        log.receive(e)
    assert len(log) == 100
    assert log[0] is entries[150]
    assert log.copy()[0] is entries[150]
    assert list(log) == entries[150:]


def test_rotating_log_trims_in_batches():
    log = arbo._RotatingErrorLog(100)
    entries = numbered(134)
    for e in entries[:133]:
        log.receive(e)
    assert len(log) == 100 and log[0] is entries[33]
    log.receive(entries[133])
    assert len(log) == 100 and log[0] is entries[34]


def test_rotated_log_negative_index_and_slice_see_visible_entries():
    log = arbo._RotatingErrorLog(3)
    entries = numbered(5)  # offset 1 after the 4th, trimmed at the 5th ... keep one hidden
    for e in entries[:4]:
        log.receive(e)
    assert len(log) == 3
    assert log[-1] is entries[3]
    assert log[-3] is entries[1]
    assert log[0:2] == entries[1:3]
    with pytest.raises(IndexError):
        log[3]
    with pytest.raises(IndexError):
        log[-4]


def connect_then_disconnect(log):
    kt.log_connect(log)
    kt.log_disconnect(log)


@pytest.mark.parametrize("empty", [
    pytest.param(connect_then_disconnect, id="connect"),
    pytest.param(arbo._RotatingErrorLog.clear, id="clear"),
    pytest.param(lambda log: log.__init__(3), id="init-again"),
])
def test_emptied_rotated_log_shows_the_next_entries(empty):
    log = arbo._RotatingErrorLog(3)
    for e in numbered(4):
        log.receive(e)  # the fourth hides the first
    empty(log)
    assert len(log) == 0 and list(log) == []
    fresh = entry(code=99)
    log.receive(fresh)
    assert len(log) == 1 and log[0] is fresh and log[-1] is fresh and list(log) == [fresh]


@pytest.mark.parametrize("bound, kept", [
    pytest.param(1, 1, id="one"),
    pytest.param(0, 0, id="zero"),
    pytest.param(-5, 0, id="negative"),
])
def test_rotating_small_bounds(bound, kept):
    log = arbo._RotatingErrorLog(bound)
    entries = numbered(4, level=2)
    for e in entries:
        log.receive(e)
    assert len(log) == kept
    assert list(log) == entries[len(entries) - kept:]
    assert kt.log_build_exception_message(log, None) == "m, line 1"  # first_error survives rotation


def test_rotating_bound_checks():
    with pytest.raises(TypeError):
        arbo._RotatingErrorLog("3")
    with pytest.raises(OverflowError):
        arbo._RotatingErrorLog(2 ** 40)


def test_list_log_defaults_first_and_last_from_entries():
    w, e = entry(level=1, message="w"), entry(level=2, message="e")
    log = arbo._ListErrorLog([w, e], None, None)
    assert log.last_error is e
    assert kt.log_build_exception_message(log, None) == "w, line 1"  # the first entry, whatever its level
    assert log.copy().last_error is e
    empty = arbo._ListErrorLog([], None, None)
    assert empty.last_error is None


@pytest.mark.parametrize("args, error", [
    pytest.param(((), None, None), TypeError, id="tuple-entries"),
    pytest.param(([1], None, None), TypeError, id="non-entry-first"),
    pytest.param(([], "x", None), TypeError, id="bad-first-error"),
    pytest.param(([],), TypeError, id="missing-args"),
])
def test_list_log_constructor_errors(args, error):
    with pytest.raises(error):
        arbo._ListErrorLog(*args)


def test_list_log_copy_shares_the_list():
    entries = numbered(2)
    log = arbo._ListErrorLog(entries, None, None)
    copy = log.copy()
    entries.append(entry())
    assert len(copy) == 3


def test_error_log_copy_is_a_snapshot():
    log = arbo._ErrorLog()
    log.receive(entry())
    copy = log.copy()
    log.receive(entry())
    assert type(copy) is arbo._ListErrorLog
    assert len(copy) == 1 and len(log) == 2


def test_receive_sets_first_error_but_not_last_error():
    log = arbo._ErrorLog()
    w, e = entry(level=1), entry(level=2)
    log.receive(w)
    log.receive(e)
    assert log.last_error is None
    assert log.copy().last_error is e  # the copy takes its last entry in place of None
    assert kt.log_build_exception_message(log, None) == "m, line 1"


def test_receive_rejects_other_objects():
    log = arbo._ErrorLog()
    for bad in (None, "x", 1):
        with pytest.raises(TypeError):
            log.receive(bad)


@pytest.mark.parametrize("log", [
    pytest.param(arbo._ErrorLog(), id="error-log"),
    pytest.param(arbo._DomainErrorLog((1,)), id="domain-log"),
    pytest.param(arbo._RotatingErrorLog(5), id="rotating-log"),
])
def test_c_receive_slot_rejects_other_objects(log):
    with pytest.raises(TypeError) as info:
        kt.log_receive_slot(log, "x")
    assert str(info.value) == "Argument 'entry' has incorrect type (expected krux.arbo._LogEntry, got str)"
    assert len(log) == 0


def test_clear_keeps_the_list_object():
    log = arbo._ErrorLog()
    kt.log_receive_generic(log, 1, 4, 2, 1, "x", None)
    log.clear()
    assert len(log) == 0 and log.last_error is None and len(log.copy()) == 0


def test_membership_compares_error_types():
    e = entry(code=4)
    log = arbo._ListErrorLog([e], None, None)
    assert 4 in log
    assert 5 not in log
    assert e not in log


def test_printed_forms():
    assert repr(arbo._ErrorLog()) == ""
    assert str(arbo._BaseErrorLog(None, None)) == ""
    a, b = entry(message="a"), entry(message="b")
    log = arbo._ListErrorLog([a, b], None, None)
    assert repr(log) == repr(a) + "\n" + repr(b)
    assert bool(log) and not arbo._ErrorLog()


def test_filters():
    w = entry(level=1, domain=1, code=10)
    e = entry(level=2, domain=22, code=11)
    f = entry(level=3, domain=1, code=12)
    log = arbo._ListErrorLog([w, e, f], None, None)
    assert list(log.filter_domains(1)) == [w, f]
    assert list(log.filter_domains((1,))) == [w, f]
    assert list(log.filter_types([11, 12])) == [e, f]
    assert list(log.filter_levels(True)) == [w]
    assert list(log.filter_from_level(2)) == [e, f]
    assert list(log.filter_from_errors()) == [e, f]
    assert list(log.filter_from_fatals()) == [f]
    assert list(log.filter_from_warnings()) == [w, e, f]
    assert type(log.filter_domains(1)) is arbo._ListErrorLog


def test_filter_from_errors_of_warnings_is_empty():
    log = arbo._ListErrorLog(numbered(3, level=1), None, None)
    result = log.filter_from_errors()
    assert len(result) == 0 and result.last_error is None


def test_filter_of_a_list_with_foreign_items():
    log = arbo._ListErrorLog([entry(), "junk"], None, None)
    with pytest.raises(TypeError):
        log.filter_levels(2)


def test_filter_override_is_used_by_convenience_filters():
    class Log(arbo._ListErrorLog):
        def filter_from_level(self, level):
            return ("called", level)
    assert Log([], None, None).filter_from_errors() == ("called", 2)


def test_domain_log_keeps_only_its_domains():
    log = arbo._DomainErrorLog((arbo.ErrorDomains.XSLT,))
    parser_error, xslt_error = entry(domain=1, message="parser"), entry(domain=22, message="xslt")
    log.receive(parser_error)
    log.receive(xslt_error)
    assert list(log) == [xslt_error]
    assert log.copy().last_error is xslt_error
    assert kt.log_build_exception_message(log, None) == "xslt, line 1"  # only a kept entry is first


def test_domain_log_needs_an_iterable():
    with pytest.raises(TypeError):
        arbo._DomainErrorLog(5)


def test_iteration_of_error_log_is_a_snapshot():
    log = arbo._ErrorLog()
    log.receive(entry())
    seen = []
    for e in log:
        seen.append(e)
        log.receive(entry())
    assert len(seen) == 1 and len(log) == 2


def test_objects_made_with_new_are_safe():
    for cls in (arbo._ListErrorLog, arbo._ErrorLog, arbo._RotatingErrorLog, arbo._DomainErrorLog):
        log = cls.__new__(cls)
        assert len(log) == 0
        assert list(log) == []
        assert repr(log) == ""
        with pytest.raises(IndexError):
            log[0]
        copy = log.copy()
        assert len(copy) == 0
    log = arbo._ErrorLog.__new__(arbo._ErrorLog)
    log.receive(entry())
    assert len(log) == 1
    base = arbo._BaseErrorLog.__new__(arbo._BaseErrorLog)
    assert base.last_error is None and repr(base.copy()) == ""


def test_exit_without_connection_raises_index_error():
    log = arbo._ErrorLog()
    with pytest.raises(IndexError):
        log.__exit__(None, None, None)


def test_python_overrides_reach_the_c_slots():
    received = []

    class Log(arbo._ErrorLog):
        def receive(self, entry):
            received.append(entry)
            super().receive(entry)

        def copy(self):
            return "copied"

    log = Log()
    e = entry()
    kt.log_receive_slot(log, e)
    assert received == [e] and list(log) == [e]
    assert kt.log_copy_slot(log) == "copied"


def test_c_slots_of_plain_subclasses_use_the_builtin_bodies():
    class Log(arbo._RotatingErrorLog):
        pass

    log = Log(2)
    for e in numbered(3):
        kt.log_receive_slot(log, e)
    assert len(log) == 2
    assert type(kt.log_copy_slot(log)) is arbo._ListErrorLog


def test_clear_override_is_honoured():
    cleared = []

    class Log(arbo._ErrorLog):
        def clear(self):
            cleared.append(True)

    kt.log_clear(Log())
    assert cleared == [True]


def test_cycles_through_last_error_are_collected():
    import gc
    import weakref

    class Holder:
        pass
    h = Holder()
    h.log = arbo._ListErrorLog([entry()], None, h)  # last_error may be any object
    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is None


def test_long_chain_of_logs_is_freed_without_deep_recursion():
    log = None
    for _ in range(300_000):
        log = arbo._ListErrorLog([], None, log)  # last_error may be any object, another log too
    del log


@pytest.mark.parametrize("cls, args", [
    pytest.param(arbo._BaseErrorLog, (None, None), id="base"),
    pytest.param(arbo._ListErrorLog, ([], None, None), id="list"),
    pytest.param(arbo._ErrorLog, (), id="error-log"),
    pytest.param(arbo._DomainErrorLog, ((1,),), id="domain"),
    pytest.param(arbo._RotatingErrorLog, (3,), id="rotating"),
])
def test_logs_stay_usable_after_the_collectors_clear(cls, args):
    log = cls(*args)
    log.receive(entry())
    kt.gc_clear(log)  # what the collector does to a member of a dead cycle
    assert log.last_error is None and repr(log) == ""
    copy = log.copy()
    assert copy.last_error is None and repr(copy) == ""
    if isinstance(log, arbo._ErrorLog):
        kt.log_connect(log)
        kt.log_disconnect(log)
        if cls is arbo._DomainErrorLog:
            with pytest.raises(TypeError):
                log.receive(entry())  # its domains are gone
        else:
            log.receive(entry())
            assert len(log) == 1


def test_py_error_log_after_the_collectors_clear():
    pylog = arbo.PyErrorLog()
    kt.gc_clear(pylog)
    assert pylog.level_map is None and pylog.last_error is None
    with pytest.raises(TypeError):
        pylog.receive(entry())
