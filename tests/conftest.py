import os
import sys

# The repository's top folder (tests/ lies in it, laid out like src/ one folder per subsystem).
REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _build_of_imported_krux():
    """The build tree whose krux an import finds (on PYTHONPATH, say), or None for an installed one: a build tree
    has its CMake cache beside the package."""
    import importlib.util
    spec = importlib.util.find_spec("krux")
    if spec is None or not spec.origin:
        return None
    tree = os.path.dirname(os.path.dirname(os.path.abspath(spec.origin)))
    return tree if os.path.isfile(os.path.join(tree, "CMakeCache.txt")) else None


# Tests run against a build tree (build/py311, build/py313 ...: KRUX_BUILD_DIR, or the one krux is imported from)
# or an installed krux (BUILD_DIR None); a build tree's test-only modules lie in its testing/ folder.
BUILD_DIR = os.environ.get("KRUX_BUILD_DIR") or None
if BUILD_DIR:
    sys.path.insert(0, BUILD_DIR)
else:
    BUILD_DIR = _build_of_imported_krux()
if BUILD_DIR:
    sys.path.insert(0, os.path.join(BUILD_DIR, "testing"))

# Waits sleep until a release wakes them: the main thread's look for signals (every 50 ms) does not look at the
# lock either, so that a wake that goes astray hangs the test that lost it instead of costing it 50 ms.
os.environ.setdefault("KRUX_WAIT_NO_RECHECK", "1")

import contextlib  # noqa: E402
import copy  # noqa: E402
import ctypes  # noqa: E402
import gc  # noqa: E402
import importlib  # noqa: E402
import itertools  # noqa: E402
import logging  # noqa: E402
import signal  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import pytest  # noqa: E402


class _MissingTestModule:
    """Stands in for a test-only extension module that an installed krux lacks: the first use skips the test."""

    def __init__(self, name):
        self._name = name

    def __getattr__(self, attribute):
        if attribute.startswith("_"):  # pytest's own probes while it collects the test module
            raise AttributeError(attribute)
        pytest.skip("%s is built only in the build trees" % self._name, allow_module_level=True)


def build_only_module(name):
    """The test-only extension module `name` (built into build/*/testing), or a stand-in whose use skips."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return _MissingTestModule(name)


def with_allocation_failing(fm, at, act):
    """Runs act() with libxml2's allocation number `at` failing (fm: the test module's failing allocator): whether
    it raised MemoryError, and whether any allocation failed (none did once `at` is past the last one)."""
    fm.fm_arm(at, at + 1)
    try:
        act()
        raised = False
    except MemoryError:
        raised = True
    finally:
        _, failures = fm.fm_disarm()
    return raised, failures


def assert_whole_when_memory_runs_out(fm, make, act, state, limit=200):
    """For each of libxml2's allocations that act(*make()) makes, in turn, on trees make() makes afresh: act with that
    allocation failing returns with state(trees) as act leaves it when nothing fails, or raises MemoryError with it
    as it was before."""
    trees = make()
    before = state(trees)
    act(*trees)
    after = state(trees)
    for at in range(limit):
        trees = make()
        raised, failures = with_allocation_failing(fm, at, lambda: act(*trees))
        assert state(trees) == (before if raised else after), at
        if not failures:
            return
    pytest.fail(f"more than {limit} allocations")


def cxx_compiler():
    """The C++ compiler the build tree was configured with (for tests that compile a snippet of the sources)."""
    cache = os.path.join(BUILD_DIR or os.path.join(REPO_ROOT, "build", "py311"), "CMakeCache.txt")
    for line in open(cache):
        if line.startswith("CMAKE_CXX_COMPILER:"):
            return line.split("=", 1)[1].strip()
    raise AssertionError("no C++ compiler in " + cache)


def package_version():
    """The version pyproject.toml gives the package, which the build writes into the modules."""
    import tomllib
    with open(os.path.join(REPO_ROOT, "pyproject.toml"),
              "rb") as f:
        return tomllib.load(f)["project"]["version"]


def child_env(**extra):
    """os.environ for a child interpreter that imports the same krux (this sys.path), plus `extra`."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.update(extra)
    return env


def tool_module(path):
    """The module of tools/`path` (a plain Python file of the repository's tools), imported by file name."""
    import importlib.util
    full = os.path.join(REPO_ROOT, "tools", path)
    name = "_tool_" + os.path.splitext(path)[0].replace("/", "_")
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, full)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules[name] = module
    return sys.modules[name]


# The test builds' audit of whole documents (tests/capi/audit.cpp); None for an installed krux, which lacks it.
try:
    import _kruxaudit as document_audit
except ImportError:
    document_audit = None

# Each document is audited as it is freed too (most are gone before a test ends), and the reports are collected
# after each test; KRUX_AUDIT_ON_FREE=0 leaves that out (to see what it costs or finds).
AUDIT_ON_FREE = os.environ.get("KRUX_AUDIT_ON_FREE", "1") != "0"
if document_audit is not None:
    document_audit.audit_on_free(AUDIT_ON_FREE)

_reported_documents = []  # documents a test already failed for: their state is not reported again


def freed_broken(reports, when):
    """The AssertionError for the reports of documents found broken as they were freed `when`."""
    shown = reports[:5] + (["... and %d more" % (len(reports) - 5)] if len(reports) > 5 else [])
    return AssertionError("a document freed %s was broken: %s" % (when, "\n".join(shown)))


def audit_live_documents():
    """Audits every krux document still alive: raises AssertionError naming the first broken rule (links,
    documents, namespaces, ID records, entity references, document-order numbers, proxies) and where; and for the
    documents found broken as they were freed since the last such call. A no-op without the test builds' audit."""
    if document_audit is None:
        return
    freed = document_audit.freed_reports()
    try:
        document_audit.audit_all(_reported_documents)
    except AssertionError as error:
        _reported_documents.append(error.document)
        raise AssertionError(str(error)) from (freed_broken(freed, "during the test") if freed else None)
    if freed:
        raise freed_broken(freed, "during the test")


def excuse_broken_documents():
    """For a test that leaves a broken state on purpose: forgets the reports of the documents freed so far (its
    garbage collected first), and keeps each live document the audit finds broken, so that no later test is
    failed for them."""
    if document_audit is None:
        return
    gc.collect()
    document_audit.freed_reports()
    while True:
        try:
            document_audit.audit_all(_reported_documents)
            return
        except AssertionError as error:
            _reported_documents.append(error.document)


@pytest.fixture(autouse=True)
def audited_documents(request):
    """Audits every document still alive when the test ends, and collects the reports of those found broken as
    they were freed meanwhile (the test fails at its teardown with the broken rule); then krux's state at rest
    (no dictionary claim held, the collector on, no work without the GIL counted, no stylesheet marked as
    running). A test that leaves a broken state it cannot avoid says why: @pytest.mark.leaves_broken_state(reason)."""
    yield
    if request.node.get_closest_marker("leaves_broken_state"):
        excuse_broken_documents()
    else:
        audit_live_documents()
    if document_audit is not None:
        document_audit.audit_rest()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_setup(item):
    """Documents freed while no test ran (as test modules were collected, or between two tests) are reported at
    the next test's setup, which then errors, naming when they went."""
    reports = document_audit.freed_reports() if document_audit is not None else []
    yield
    if reports:
        raise freed_broken(reports, "while no test ran (collecting the tests, or between two of them)")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item, nextitem):
    """Documents freed after audited_documents' teardown (by fixtures of a wider scope that end with the test)
    fail the test at its teardown."""
    yield
    if document_audit is None:
        return
    reports = document_audit.freed_reports()
    if reports and not item.get_closest_marker("leaves_broken_state"):
        raise freed_broken(reports, "as the test's module- or session-wide fixtures were torn down")


# Under a sanitizer runtime (scripts/tsan.sh), KRUX_SANITIZER_REPORTS names a folder: each test's reports go to a
# file named after the test, so that a report names the test that showed it (a thread that outlives its test
# reports into the next one's file).
_SANITIZER_REPORTS = os.environ.get("KRUX_SANITIZER_REPORTS")
_set_report_path = (getattr(ctypes.CDLL(None), "__sanitizer_set_report_path", None)
                    if _SANITIZER_REPORTS else None)


def _sanitizer_reports_to(name):
    name = "".join(c if c.isalnum() or c in "._-" else "_" for c in name)[-200:]
    _set_report_path(os.path.join(_SANITIZER_REPORTS, name).encode())


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    if _set_report_path is not None:
        _sanitizer_reports_to(item.nodeid)
    yield
    if _set_report_path is not None:
        _sanitizer_reports_to("outside-tests")


# How many documents the audit saw (pytest_terminal_summary): each process's counts; xdist's workers hand theirs
# to the controller.
_audit_counts = []


def _own_audit_counts():
    counts = document_audit.audit_counts()
    counts["live"] = len(document_audit.live_documents())
    return counts


def pytest_sessionfinish(session):
    if document_audit is None:
        return
    workeroutput = getattr(session.config, "workeroutput", None)
    if workeroutput is not None:
        workeroutput["krux_audit_counts"] = _own_audit_counts()
    else:
        _audit_counts.append(_own_audit_counts())


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    counts = getattr(node, "workeroutput", {}).get("krux_audit_counts")
    if counts:
        _audit_counts.append(counts)


def pytest_terminal_summary(terminalreporter):
    if not _audit_counts:
        return
    total = {key: sum(c[key] for c in _audit_counts) for key in _audit_counts[0]}
    at_rest = total["freed_after_audit_at_rest"] + total["live_audited_at_rest"]
    audited = (total["audited_as_freed"] if AUDIT_ON_FREE else total["freed_after_audit_at_rest"]) + \
        total["live_audited_at_rest"]
    terminalreporter.write_line(
        "krux document audit: %d documents made, %d audited (%d at rest after a test, %d as they were freed in "
        "%.1f s of CPU time; %d reports lost as memory ran out)" % (
            total["freed"] + total["live"], audited, at_rest, total["audited_as_freed"],
            total["seconds_auditing_freed"], total["reports_lost"]))


def pytest_unconfigure(config):
    # documents freed from here on go as the interpreter ends: no test is left to fail for them
    if document_audit is not None:
        document_audit.audit_on_free(False)


# The message of an XPath expression nested past libxml2's limit or the thread's stack.
def placed(message, line, column=0):
    """An error's message as an exception says it, with its place behind it: ", line N[, column M]", which
    takes the message's own closing full stop."""
    if message.endswith(".") and not message.endswith(".."):
        message = message[:-1]
    return message + (", line %d, column %d" % (line, column) if column > 0 else ", line %d" % line)


# a lend (or a read alone) of a document refused from a callback of this thread's own operation on it
LENT_TO_RUNNING = ("the document is lent to the operation this thread is running, and this needs it alone: call it "
                   "once that operation has returned, or on a copy (copy.deepcopy)")
XPATH_TOO_DEEP = "XPath expression nested too deeply: simplify it, or evaluate it in a thread with a larger stack"


@pytest.fixture
def xmllint():
    """Runs libxml2's xmllint (Debian libxml2-utils): xmllint(*args) -> (returncode, stderr lines)."""
    path = shutil.which("xmllint")
    if not path:
        pytest.skip("xmllint is not installed")

    def run(*args):
        proc = subprocess.run([path, "--noout", *map(str, args)], capture_output=True, text=True)
        return proc.returncode, proc.stderr.splitlines()
    return run


def _command_line_tool(name):
    """A runner of the installed program name: run(*args) -> (returncode, stdout bytes, stderr text); the test is
    skipped where it is not installed."""
    path = shutil.which(name)
    if not path:
        pytest.skip("%s is not installed" % name)

    def run(*args):
        proc = subprocess.run([path, *map(str, args)], capture_output=True)
        return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")
    return run


@pytest.fixture
def xmllint_output():
    """Runs libxml2's xmllint (Debian libxml2-utils) for what it writes: xmllint_output(*args) -> (returncode,
    stdout bytes, stderr text)."""
    return _command_line_tool("xmllint")


@pytest.fixture
def http_server():
    """A local HTTP server on 127.0.0.1 that answers every GET with a small DTD declaring the entity
    `remote` and records the paths asked for: (base URL, paths). It serves from a daemon thread, gives up
    on a silent client after a few seconds and is shut down when the test ends."""
    import http.server
    import socketserver
    import threading

    paths = []
    body = b'<!ENTITY remote "REMOTE">'

    class Handler(http.server.BaseHTTPRequestHandler):
        timeout = 5

        def do_GET(self):
            paths.append(self.path)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = socketserver.TCPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d" % server.server_address[1], paths
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


@pytest.fixture
def xsltproc():
    """Runs libxslt's xsltproc (Debian xsltproc): xsltproc(*args) -> (returncode, stdout bytes, stderr text)."""
    return _command_line_tool("xsltproc")


@pytest.fixture
def rovevarir():
    """krux.rovevarir, with its module-wide settings (parser, annotation attribute, recursive str, type
    registry) put back as they were after the test."""
    from krux import rovevarir as module
    saved = module.getRegisteredTypes()
    yield module
    module.set_default_parser()
    module.set_pytype_attribute_tag()
    module.enable_recursive_str(False)
    for pytype in module.getRegisteredTypes():
        pytype.unregister()
    for pytype in saved:
        pytype.register()


@pytest.fixture
def namespace_dropped_by_lookup(rovevarir):
    """Parses xml (a root declaring a default namespace around one child) with objectified classes and a
    class lookup that, when first asked for an element named `trigger`, removes that child from the root,
    renames the root out of the namespace and cleans its declarations up, so that the declaration the child
    still named is freed; returns the child."""
    import gc
    from krux import arbo

    def make(xml, trigger):
        held = []

        class Lookup(arbo.CustomElementClassLookup):
            def lookup(self, node_type, document, namespace, name):
                if name == trigger and held:
                    top = held.pop()
                    top.remove(top.getchildren()[0])
                    top.tag = "plain"
                    arbo.cleanup_namespaces(top)
                    del top
                    gc.collect()
                return rovevarir.ObjectifiedElement
        parser = arbo.XMLParser()
        parser.set_element_class_lookup(Lookup())
        top = arbo.fromstring(xml, parser)
        held.append(top)
        return top.getchildren()[0]
    return make


@pytest.fixture
def function_namespace():
    """Makes FunctionNamespace(uri) registries (a fresh namespace when uri is not given) and empties them and
    drops their prefixes afterwards, since every XPath evaluation of the process binds the prefixes of all."""
    from krux import arbo
    made = []

    def make(uri=None, prefix=None):
        registry = arbo.FunctionNamespace(uri or "urn:krux-test:functions:%d" % next(_function_namespaces))
        registry.prefix = prefix
        made.append(registry)
        return registry
    yield make
    for registry in made:
        registry.prefix = None
        registry.clear()


_function_namespaces = itertools.count()


@pytest.fixture
def deep_tree():
    """Makes a parsed tree of depth nested <n> elements: returns (top, deepest)."""
    def make(depth):
        from krux import arbo
        top = arbo.fromstring(b"<n>" * depth + b"</n>" * depth, arbo.XMLParser(huge_tree=True))
        *_, deepest = top.iter()
        return top, deepest
    return make


def parse_deep(depth, before=b"", after=b"", tag=b"n", base_url=None):
    """A tree whose part between before and after is depth nested <tag> elements, parsed with huge_tree."""
    from krux import arbo
    return arbo.fromstring(before + b"<%s>" % tag * depth + b"</%s>" % tag * depth + after,
                           arbo.XMLParser(huge_tree=True), base_url=base_url)


class CallRecorder:
    """A parser target that records its calls as tuples, adjoining data calls joined (parsers may report
    text in pieces) and empty PI data as None; close() returns the calls."""

    def __init__(self):
        self.calls = []

    def start(self, tag, attrib):
        self.calls.append(("start", tag, dict(attrib)))

    def end(self, tag):
        self.calls.append(("end", tag))

    def data(self, text):
        if self.calls and self.calls[-1][0] == "data":
            self.calls[-1] = ("data", self.calls[-1][1] + text)
        else:
            self.calls.append(("data", text))

    def comment(self, text):
        self.calls.append(("comment", text))

    def pi(self, target, data):
        self.calls.append(("pi", target, data or None))

    def doctype(self, name, public_id, system_url):
        self.calls.append(("doctype", name, public_id, system_url))

    def close(self):
        return self.calls


def call_in_thread(fn, stack_size):
    """fn() in a new daemon thread with a stack of stack_size bytes: its result, or its exception raised
    here. A thread still running after JOIN_SECONDS fails the test."""
    outcome = {}

    def run():
        try:
            outcome["result"] = fn()
        except BaseException as exc:  # handed to the caller
            outcome["error"] = exc
    old = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
    finally:
        threading.stack_size(old)
    thread.join(JOIN_SECONDS)
    assert not thread.is_alive(), "the thread did not finish"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


THREAD_STACK = 8 << 20  # for operations run in a thread of their own: room for libxml2's recursion


def logging_globally(operation, emit, stack_size=None):
    """operation() in a thread of its own (the global log is the thread's; its stack size THREAD_STACK unless
    given) whose global log hands every record to emit(record); what operation() returns."""
    class Handler(logging.Handler):
        def emit(self, record):
            emit(record)
    logger = logging.getLogger("krux.test.hooks")
    logger.handlers[:] = [Handler()]
    logger.setLevel(logging.DEBUG)
    logger.propagate = False

    def run():
        from krux import arbo
        arbo.use_global_python_log(arbo.PyErrorLog(logger=logger))
        return operation()
    try:
        return call_in_thread(run, stack_size or THREAD_STACK)
    finally:
        logger.handlers.clear()


def validate_logging(validator, element, emit, stack_size=None):
    """validator.validate(element) through logging_globally."""
    return logging_globally(lambda: validator.validate(element), emit, stack_size)


# AddressSanitizer's runtime is preloaded (scripts/test.sh): everything runs many times slower
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
# ... or ThreadSanitizer's (scripts/tsan.sh): the thread helpers cut the rounds that only repeat under either
UNDER_SANITIZER = UNDER_ASAN or "libtsan" in os.environ.get("LD_PRELOAD", "")

# The fixed allowance of the bounds on expansion (entity references, copies of the DTD's defaults, XInclude
# copies), in MB, as an installed krux keeps it.
EXPANSION_ALLOWANCE = 10


@pytest.fixture
def allowance(request):
    """The bounds' fixed allowance for the test, in MB, set through the test build's test-only module (so that the
    bounds' paths run at a small scale) and put back afterwards: request.param when the test is parametrized
    indirectly (a row asking for an allowance an installed krux cannot have skips there), else 1 MB where the
    build can lower it and 10 MB in an installed krux."""
    probe = build_only_module("_kruxtest")
    lowerable = not isinstance(probe, _MissingTestModule)
    wanted = getattr(request, "param", 1 if lowerable else EXPANSION_ALLOWANCE)
    if wanted != EXPANSION_ALLOWANCE and not lowerable:
        pytest.skip("the allowance is lowered only in the build trees")
    if not lowerable:
        yield wanted
        return
    previous = probe.set_expansion_allowance(wanted)
    try:
        yield wanted
    finally:
        probe.set_expansion_allowance(previous)


def _switched_on(switch):
    """Turns the test-only module's switch (a function taking the new state and returning the old one) on for a
    fixture's test and back afterwards; skips where the module is missing."""
    flip = getattr(build_only_module("_kruxtest"), switch)
    previous = flip(True)
    try:
        yield
    finally:
        flip(previous)


@pytest.fixture
def includes_unstoppable():
    """XInclude processings for the test run to their end, as where krux cannot read libxml2's context (the test
    build takes every context as laid out otherwise); skips where the test-only module is missing."""
    yield from _switched_on("set_include_layout_refused")


@pytest.fixture
def descending_allocations():
    """libxml2's allocations for the test in the test build's descending mode: every block, also the new place of one
    that grows, lies below all blocks handed out before, so that code comparing an address with one of a block that
    has since moved takes the same branch in every run; skips where the test-only module is missing."""
    yield from _switched_on("fm_descending")


def pieces_reader(pieces):
    """A file-like object whose read() hands out `pieces` one per call, whatever size is asked for."""
    rest = iter(pieces)

    class Reader:
        def read(self, size=-1):
            return next(rest, b"")

    return Reader()


# Rows of a bound's test: at a lowered allowance everywhere (the sanitizer's runs see every path of the bound at
# that scale), and at the full one where it is cheap.
ALLOWANCES = [pytest.param(1, id="1-MB"),
              pytest.param(EXPANSION_ALLOWANCE, id="10-MB",
                           marks=pytest.mark.skipif(UNDER_ASAN, reason="at full scale only outside AddressSanitizer"))]


def run_alongside(readers, writer, rounds, timeout=None):
    """Calls each function of `readers` `rounds` times (a fifth of that under a sanitizer), each in a
    thread of its own, while writer() runs in another thread over and over (at least once) until the readers
    are done; all start together and switch often. Re-raises the first error of any thread; when no reader's
    call (then no call of the writer's) has ended for `timeout` seconds (JOIN_SECONDS unless given) while one
    still runs, the threads hang or the writer starves the readers, and the test fails (a busy machine only
    makes the rounds take longer)."""
    if UNDER_SANITIZER:
        rounds = max(1, rounds // 5)
    timeout = timeout or JOIN_SECONDS
    errors = []
    done = threading.Event()
    barrier = threading.Barrier(len(readers) + 1, timeout=timeout)

    calls_ended = itertools.count(1)  # next() per call that ended, in any thread
    progress = {"readers": 0, "writer": 0}  # the last count taken by a reader's call, the writer's

    def run_reader(fn):
        try:
            barrier.wait()
            for _ in range(rounds):
                if done.is_set():  # another thread failed
                    break
                fn()
                progress["readers"] = next(calls_ended)
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)
            done.set()

    def run_writer():
        try:
            barrier.wait()
            writer()
            progress["writer"] = next(calls_ended)
            while not done.is_set():
                writer()
                progress["writer"] = next(calls_ended)
        except BaseException as exc:
            errors.append(exc)
            done.set()

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # edits land in the middle of reads
    try:
        reader_threads = [threading.Thread(target=run_reader, args=(fn,), daemon=True) for fn in readers]
        writer_thread = threading.Thread(target=run_writer, daemon=True)
        for t in [*reader_threads, writer_thread]:
            t.start()

        def join_while_going_on(threads, side):
            # the time limit counts from the last call of those threads that ended: it catches a hang (or readers
            # starved by the writer), not a busy machine
            seen, since = progress[side], time.monotonic()
            for t in threads:
                while t.is_alive() and time.monotonic() - since < timeout:
                    t.join(0.5)
                    if progress[side] != seen:
                        seen, since = progress[side], time.monotonic()
        join_while_going_on(reader_threads, "readers")
        done.set()
        join_while_going_on([writer_thread], "writer")
    finally:
        sys.setswitchinterval(old)
    running = [t for t in [*reader_threads, writer_thread] if t.is_alive()]
    assert not running, "%d threads still running, no call ended for %s s" % (len(running), timeout)
    if errors:
        raise errors[0]
    audit_live_documents()


# A thread still running after this long has hung (the threads wait for each other) and fails the test: long
# enough for any operation of the tests under AddressSanitizer on a machine busy with other work.
JOIN_SECONDS = 120


# Tests that order threads with wait_until_waiting need the wait probe of the build trees' test module: without
# it they are skipped before any thread starts (a skip from inside would leave their threads holding locks).
needs_wait_probe = pytest.mark.skipif(importlib.util.find_spec("_kruxtest") is None,
                                      reason="the wait probe (_kruxtest) is built only in the build trees")


def wait_until_waiting(thread, lock=None, or_else=None):
    """Returns (lock name, mode, handed) once `thread` (a Thread, or a callable giving it once known) waits in the
    wait-for registry, for the lock named `lock` ("document <d>", "parser <XMLParser>") when given: a barrier on
    the state itself, for tests that need a thread queued before they go on. Returns None once the event
    or_else is set, when given (the thread got what it wanted without waiting)."""
    probe = build_only_module("_kruxtest")
    deadline = time.monotonic() + JOIN_SECONDS
    while True:
        known = thread() if callable(thread) and not isinstance(thread, threading.Thread) else thread
        state = probe.waiting_for(known.ident) if known is not None and known.ident else None
        if state is not None and (lock is None or state[0] == lock):
            return state
        if or_else is not None and or_else.is_set():
            return None
        assert known is None or known.ident is None or known.is_alive(), "the thread ended without waiting"
        assert time.monotonic() < deadline, "the thread never waited for %s" % (lock or "a lock")
        time.sleep(0.0005)  # polls the state: the order comes from the registry, not from this pause


def wait_until_dict_held(element):
    """Returns once another thread holds the name dictionary of `element`'s document (polls the state itself, as
    wait_until_waiting does)."""
    probe = build_only_module("_kruxtest")
    deadline = time.monotonic() + JOIN_SECONDS
    while not probe.dict_held_elsewhere(element):
        assert time.monotonic() < deadline, "no other thread held the dictionary"
        time.sleep(0.0005)  # polls the state: the order comes from the hold, not from this pause


def wait_until_dict_waiters(element, or_else):
    """True once a thread waits for the hold of the name dictionary of `element`'s document (another thread holds
    it); False once the event or_else is set first (whatever was to wait did not). Polls the state itself, as
    wait_until_waiting does."""
    probe = build_only_module("_kruxtest")
    deadline = time.monotonic() + JOIN_SECONDS
    while True:
        if probe.dict_waiters(element):
            return True
        if or_else.is_set():
            return False
        assert time.monotonic() < deadline, "nobody waited for the dictionary"
        time.sleep(0.0005)  # polls the state: the order comes from the hold, not from this pause


XI = "http://www.w3.org/2001/XInclude"


def including_document(pipe):
    """A document whose XInclude processing reads the named pipe `pipe`: xinclude() in a thread holds the name
    dictionary of the thread that made it (its GIL released) until the test writes the pipe."""
    from krux import arbo
    return arbo.fromstring('<r xmlns:xi="%s"><xi:include href="%s" parse="text"/></r>' % (XI, pipe))


@pytest.fixture
def pipe(tmp_path):
    """A named pipe, for including_document."""
    if not hasattr(os, "mkfifo"):
        pytest.skip("named pipes are needed to hold a dictionary for as long as the test wants")
    path = str(tmp_path / "held.txt")
    os.mkfifo(path)
    return path


class GilTicker:
    """A thread that appends to `ticks` once after each go(), as soon as it holds the GIL; while the ticker is
    on (a context manager), the interpreter does not hand the GIL over on its own (its switch interval outlasts
    the test), so that a tick comes only where the thread holding the GIL lets it go: a blocking call, or
    native code that releases it."""

    def __init__(self):
        self.ticks = []
        self._go = threading.Event()
        self._stop = False

    def _run(self):
        while True:
            self._go.wait()  # (lets the GIL go while it waits)
            self._go.clear()
            if self._stop:
                return
            self.ticks.append(1)

    def go(self):
        self._go.set()

    def __enter__(self):
        self._old = sys.getswitchinterval()
        sys.setswitchinterval(100 * JOIN_SECONDS)
        self._thread = start_daemon(self._run)
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._go.set()
        sys.setswitchinterval(self._old)
        self._thread.join(JOIN_SECONDS)


def until_ticked_inside(ticker, attempt):
    """attempt() over and over until it tells that the ticker ticked inside it (it gives a bool): the machine
    may be too busy to run the ticker during any one attempt. An attempt that never sees a tick fails the test
    after JOIN_SECONDS."""
    deadline = time.monotonic() + JOIN_SECONDS
    while not attempt():
        assert time.monotonic() < deadline, "the other thread never ran inside the call: it holds the GIL"


@contextlib.contextmanager
def hand_off_after(seconds):
    """Within: a waiter is handed the lock it waits for once it has waited `seconds` (0: at every wake; a day: never
    within a test), so that a test sees hand-offs or mere wakes whatever the machine's speed. Gives a function
    that counts the hand-offs so far."""
    probe = build_only_module("_kruxtest")
    before = probe.hand_off_after(seconds)
    try:
        yield probe.hand_offs
    finally:
        probe.hand_off_after(before)


def start_daemon(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread


def run_to_end(*targets):
    """Runs the targets in daemon threads; returns what they raised. A hang fails the test."""
    errors = []

    def guarded(target):
        try:
            target()
        except Exception as exc:  # an exception in one thread is acceptable, a hang is not
            errors.append(exc)

    threads = [start_daemon(guarded, target) for target in targets]
    for thread in threads:
        thread.join(JOIN_SECONDS)
    assert not any(thread.is_alive() for thread in threads), "the threads wait for each other"
    audit_live_documents()
    return errors


def in_fork_child(body):
    """Runs body() in a child of os.fork() and returns what it gave (a str) once the child has ended. The child
    leaves with os._exit, so that nothing of pytest (or of pytest-xdist) runs in it; one still running after
    JOIN_SECONDS has hung: it is killed and the test fails."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: only this thread came along
        code = 1
        try:
            os.close(read_end)
            os.write(write_end, body().encode("utf-8", "backslashreplace"))
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    try:
        deadline = time.monotonic() + JOIN_SECONDS
        while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)  # (the deadline only catches a hang)
        if ended[0] == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        assert ended[0] != 0, "the child of the fork hangs"
        assert os.waitstatus_to_exitcode(ended[1]) == 0, "the child of the fork failed"
        with os.fdopen(read_end, "rb") as reader:
            read_end = None
            return reader.read().decode("utf-8")
    finally:
        if read_end is not None:
            os.close(read_end)


def pausing_parser(tag, pause):
    """An XMLParser whose element class lookup calls pause() where the proxy of an element named `tag` is made.
    Among the results of an evaluation over a subelement's tree (arbo.ElementTree(sub).xpath(...), which lends the
    element to a document of its own) it runs with the element back in its place and the hold given back like a
    read, as the evaluation's extension functions do."""
    from krux import arbo

    class Pausing(arbo.PythonElementClassLookup):
        def lookup(self, document, element):
            if element.tag == tag:
                pause()
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Pausing())
    return parser


def lend_holder():
    """The test-only module's hold_lend(element, hold): lends element (a subelement) to a document of its own as an
    XPath over its subtree does, holding the document alone, and calls hold() meanwhile, the element back in its
    place (no operation of krux's keeps a document alone while Python code runs); hold's result. A holder whose
    Python code the test controls. Looked up before any thread starts: it skips the test where it is not built."""
    return build_only_module("_kruxtest").hold_lend


class HeldRead:
    """A read of a document held by the test-only module in a thread of its own, running no Python code (GIL
    released, blocked on a pipe): started by HeldRead(node), held once the constructor returns, given back by
    release() (which waits for the thread). A context manager that releases on exit."""

    def __init__(self, node):
        kt = build_only_module("_kruxtest")
        ready_read, self._ready_write = os.pipe()
        self._release_read, self._release_write = os.pipe()
        self.error = []

        def hold():
            try:
                kt.hold_read(node, self._ready_write, self._release_read)
            except BaseException as exc:  # reported by release()
                self.error.append(exc)
                os.write(self._ready_write, b"e")
        self.thread = start_daemon(hold)
        try:
            os.read(ready_read, 1)  # blocks (GIL released) until the read is held, or failed
        finally:
            os.close(ready_read)
        if self.error:
            self.release()

    def release(self):
        if self._release_write is not None:
            os.write(self._release_write, b"x")
            self.thread.join(JOIN_SECONDS)
            assert not self.thread.is_alive(), "the held read was never given back"
            for fd in (self._release_write, self._release_read, self._ready_write):
                os.close(fd)
            self._release_write = None
        if self.error:
            raise self.error[0]

    def release_once_waiting(self, thread, lock=None):
        """Gives the read back, from a thread of its own, once `thread` waits (for the lock named `lock`, when
        given: wait_until_waiting); returns that thread, whose `waited` is the wait it saw (None if none)."""
        def release():
            try:
                releaser.waited = wait_until_waiting(thread, lock)
            finally:
                self.release()
        releaser = threading.Thread(target=release, daemon=True)
        releaser.waited = None
        releaser.start()
        return releaser

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def read_held_until(node, held, release):
    """Reads node's document on this thread, running no Python code (the test-only module's hold_read: the GIL
    released, blocked on a pipe): a first read that waits does so on this thread; `held` (an Event) is set once
    the read is held, and it is given back once `release` (an Event) is set."""
    kt = build_only_module("_kruxtest")
    ready_read, ready_write = os.pipe()
    release_read, release_write = os.pipe()

    def relay():
        if os.read(ready_read, 1) == b"r":
            held.set()
            release.wait(JOIN_SECONDS)
        os.write(release_write, b"x")
    relay_thread = start_daemon(relay)
    try:
        kt.hold_read(node, ready_write, release_read)
    finally:
        os.write(ready_write, b"e")  # (the relay ends, also when the read was never held)
        relay_thread.join(JOIN_SECONDS)
        for fd in (ready_read, ready_write, release_read, release_write):
            os.close(fd)


def read_while_held(hold, read, waits):
    """Runs hold(pause) in a thread: the holder's callback calls pause() from inside its use of a document and
    the first call stays there until released. Meanwhile read() runs in another thread: a read that `waits` for
    the holder is given a short while to show that it does not (it waits however long that is), one that goes
    on meanwhile is waited for while the holder stays inside (however slow the machine). Returns (whether the
    read ended while the holder was inside, what it gave: outcome_of). Re-raises what the holder raised; a hang
    fails the test."""
    inside, release = threading.Event(), threading.Event()
    held, results = [], []

    def pause():
        if not inside.is_set():
            inside.set()
            release.wait(JOIN_SECONDS)

    def run_holder():
        try:
            hold(pause)
        except BaseException as exc:  # reported by the caller
            held.append(exc)
        inside.set()
    holder = start_daemon(run_holder)
    assert inside.wait(JOIN_SECONDS)
    reader = start_daemon(lambda: results.append(outcome_of(read)))
    reader.join(0.3 if waits else JOIN_SECONDS)
    early = bool(results)
    release.set()
    for thread in (holder, reader):
        thread.join(JOIN_SECONDS)
    assert not holder.is_alive() and not reader.is_alive(), "the threads wait for each other"
    if held:
        raise held[0]
    audit_live_documents()
    return early, results[0]


def map_in_pool(fn, count, workers, timeout=None):
    """fn(0) .. fn(count - 1) in a pool of `workers` threads that switch often (a fifth of count under a
    sanitizer); the results in order. Re-raises the first error; a pool still busy after `timeout`
    seconds (JOIN_SECONDS unless given) fails the test."""
    from concurrent.futures import ThreadPoolExecutor
    if UNDER_SANITIZER:
        count = max(workers, count // 5)
    timeout = timeout or JOIN_SECONDS
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    pool = ThreadPoolExecutor(workers)
    try:
        futures = [pool.submit(fn, n) for n in range(count)]
        results = [future.result(timeout=timeout) for future in futures]
    finally:
        sys.setswitchinterval(old)
        pool.shutdown(wait=False, cancel_futures=True)
    audit_live_documents()  # every call has returned: the pool's threads hold nothing
    return results


def outcome_of(fn, *args):
    """repr(fn(*args)), or "ExceptionType: message" for what it raised (for tables of outcomes)."""
    try:
        return repr(fn(*args))
    except Exception as exc:  # the outcome being tabled
        return "%s: %s" % (type(exc).__name__, exc)


def reuse_freed_memory(count=300):
    """Has the allocator hand out again what was just freed (nodes, namespace declarations, entity text): a
    pointer left into it then reads another document's data. Keep the result while reading."""
    import gc
    from krux import arbo
    gc.collect()
    return [arbo.fromstring('<q xmlns:p="urn:%d" a="%d">%d<!--%d--></q>' % (i, i, i, i)) for i in range(count)]


class ActingStr(str):
    """A str whose hashing and comparison (by the library, given it as an argument) run act() once act is set."""
    act = None

    def __hash__(self):
        if self.act:
            self.act()
        return str.__hash__(self)

    def __eq__(self, other):
        if self.act:
            self.act()
        return str.__eq__(self, other)


class HookScene:
    """The documents, shared parser and shared compiled XPath that a hook's user code acts on: `root` is the
    document being processed (`sub` its first child), `other` another document. act() runs the action once
    per scene and records what it gave (outcome_of) in `seen`."""

    SOURCE = "<r><sub><y/><y/><y/></sub><z/></r>"

    def __init__(self, action):
        from krux import arbo
        self.action = action
        self.reset(arbo.XML(self.SOURCE))
        self.other = arbo.XML("<o><p/><p/></o>")
        self.parser = arbo.XMLParser()
        self.xpath = arbo.XPath("count(//*)")
        self.seen = []

    def reset(self, root, take_sub=True):
        """Makes root the document being processed."""
        self.root = root
        self.sub = root[0] if take_sub else None

    def act(self):
        if not self.seen:
            self.seen.append(None)  # the action's own code may call back into act()
            self.seen[0] = outcome_of(self.action, self)


# ---- documents another library made: libxml2 itself through ctypes, handed over in capsules ----

LIBXML2 = ctypes.CDLL("libxml2.so.2")
LIBXML2.xmlReadMemory.restype = ctypes.c_void_p
LIBXML2.xmlReadMemory.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
LIBXML2.htmlReadMemory.restype = ctypes.c_void_p
LIBXML2.htmlReadMemory.argtypes = LIBXML2.xmlReadMemory.argtypes
LIBXML2.xmlFreeDoc.argtypes = [ctypes.c_void_p]
LIBXML2.xmlNewNode.restype = ctypes.c_void_p
LIBXML2.xmlNewNode.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
LIBXML2.xmlFreeNode.argtypes = [ctypes.c_void_p]
_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
_capsule_set_context = ctypes.pythonapi.PyCapsule_SetContext
_capsule_set_context.argtypes = [ctypes.py_object, ctypes.c_void_p]
# capsules keep pointers to their name and context: these live as long as the process
CAPSULE_NAME = ctypes.create_string_buffer(b"libxml2:xmlDoc")
OWNED_CONTEXT = ctypes.create_string_buffer(b"destructor:xmlFreeDoc")


def document_capsule(pointer, context, name=CAPSULE_NAME, destructor=None):
    """A capsule as another library hands over a libxml2 document: pointer, name, destructor (a ctypes function
    or None) and context (a buffer, such as OWNED_CONTEXT, or None)."""
    capsule = _capsule_new(pointer, ctypes.cast(name, ctypes.c_void_p),
                           ctypes.cast(destructor, ctypes.c_void_p) if destructor else None)
    if context is not None:
        _capsule_set_context(capsule, ctypes.cast(context, ctypes.c_void_p))
    return capsule


XML_PARSE_NODICT = 1 << 12
XML_PARSE_NOWARNING = 1 << 6
HTML_PARSE_NOERROR = 1 << 5


def adopted_root(text, html=False, dictionary=True, owned=True, parser=None):
    """The root of text as another library reads it with libxml2 (without a dictionary: XML_PARSE_NODICT, its
    names then in strings of their own) and hands it over: owned (the tree takes the document) or copied."""
    from krux import arbo
    reader = LIBXML2.htmlReadMemory if html else LIBXML2.xmlReadMemory
    options = (HTML_PARSE_NOERROR if html else 0) | XML_PARSE_NOWARNING | (0 if dictionary else XML_PARSE_NODICT)
    doc = reader(text, len(text), None, None, options)
    assert doc
    tree = arbo.adopt_external_document(document_capsule(doc, OWNED_CONTEXT if owned else None), parser)
    if not owned:
        LIBXML2.xmlFreeDoc(doc)  # the tree is a copy
    return tree.getroot()


@pytest.fixture(params=["owned", "copied", "deep-copied"])
def dictless(request):
    """Adopts documents read without a dictionary, taken over, copied on adoption or deep-copied after it: a
    function (text, html=False, parser=None) -> (root without a dictionary, root of the same read with one)."""
    from krux import arbo
    if not hasattr(arbo, "adopt_external_document"):
        pytest.skip("this build adopts no libxml2 documents")

    def make(text, html=False, parser=None):
        owned = request.param != "copied"
        roots = [adopted_root(text, html, dictionary=d, owned=owned, parser=parser) for d in (False, True)]
        if request.param == "deep-copied":
            roots = [copy.deepcopy(root) for root in roots]
        return roots
    return make


def pytest_sessionstart(session):
    """Says once, at the start (also under -q), what a krux without the build trees' test modules leaves out (each
    test that needs one skips on its own)."""
    import importlib.util
    missing = [name for name in ("_kruxaudit", "_kruxtest") if importlib.util.find_spec(name) is None]
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if missing and reporter and not hasattr(session.config, "workerinput"):  # (xdist's workers say nothing)
        reporter.write_line("krux test modules: %s missing (a build without KRUX_TEST_MODULES=ON, or an installed "
                            "krux): the audit of documents after each test and the failing allocator's sweeps are off"
                            % ", ".join(missing))


def beside_a_parsing_thread(make, use, document, uses=None, parses=None):
    """Runs make() in a thread that then keeps parsing document(k) for k = 0, 1, ... (each parse grows that
    thread's name dictionary with the GIL released), and use(made, i) for i = 0, 1, ... in another thread once
    the first parse has begun, where made is what make() returned. Give uses: use runs that many times while the
    parses go on, and they stop after it. Give parses: that many parses run, and use runs until they end.
    Re-raises the first exception of either thread; returns made."""
    from krux import arbo

    assert (uses is None) != (parses is None)
    box, made, parsing, done = {}, threading.Event(), threading.Event(), threading.Event()

    def producer():
        try:
            box["made"] = make()
            made.set()
            k = 0
            while (k < parses) if parses is not None else not done.is_set():
                parsing.set()
                arbo.fromstring(document(k))
                k += 1
        finally:
            done.set()
            made.set()  # (also where make() failed: the user thread then ends at once)
            parsing.set()

    def user():
        made.wait()
        parsing.wait()
        if "made" not in box:
            return
        try:
            if uses is not None:
                for i in range(uses):
                    use(box["made"], i)
            else:
                i = 0
                while not done.is_set():
                    use(box["made"], i)
                    i += 1
        finally:
            done.set()

    run_threads(producer, user)
    return box["made"]


def run_threads(*targets, timeout=120):
    """Runs each callable in a thread of its own and waits for all (the timeout only catches a hang); re-raises the
    first exception a thread raised."""
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # noqa: B902 (handed to the caller)
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
        assert not thread.is_alive(), "a thread hangs"
    if errors:
        raise errors[0]


RESOLVE_FORMS = ("string", "filename", "file")


def answering_resolver(answers, form, folder):
    """A resolver that answers each request whose last path step is a key of answers (a dict of texts) with that
    text, in the given form: "string" (resolve_string), "filename" (resolve_filename of a file written to folder)
    or "file" (resolve_file of that file, opened). Unknown names get None. Its `asked` lists the names asked."""
    from krux import arbo

    class Answering(arbo.Resolver):
        def __init__(self):
            self.asked = []

        def resolve(self, url, public_id, context):
            name = url.rsplit("/", 1)[-1]
            self.asked.append(name)
            if name not in answers:
                return None
            if form == "string":
                return self.resolve_string(answers[name], context)
            path = os.path.join(str(folder), name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(answers[name])
            if form == "filename":
                return self.resolve_filename(path, context)
            return self.resolve_file(open(path, "rb"), context)

    return Answering()
