"""One XSLT object or one compiled XPath used by several threads at once: libxml2 notes in a compiled expression
which function each call step found, the first time it runs, so the calls of one object take turns (waiting
with the GIL released); a call from the object's own extension function on the same thread runs inside the
call in progress, and a wait that would close a cycle raises. A result tree's serialisation, during which
libxslt takes the tree's children out of its document, keeps other threads out of that tree."""
import sys
import threading

import pytest

from conftest import JOIN_SECONDS, needs_wait_probe, run_to_end, start_daemon, wait_until_waiting
from krux import arbo

pytestmark = pytest.mark.threads  # scripts/tsan.sh runs it under ThreadSanitizer

NS = "urn:krux:test:turns"
WAITERS = 3
ROUNDS = 4


def items(n):
    return arbo.XML("<d%d>%s</d%d>" % (n, "".join("<i r='k%d'/>" % (n * 10 + j) for j in range(12)), n))


def expected_items(n):
    return "".join("<v>%d:K%d</v>" % (len("k%d" % (n * 10 + j)), n * 10 + j) for j in range(12))


class Gate:
    """An extension function that holds the first thread calling it inside the call until let go."""

    def __init__(self):
        self.holder = None
        self.inside = threading.Event()
        self.go = threading.Event()

    def __call__(self, context, *args):
        if self.holder is None:
            self.holder = threading.current_thread()
        if self.holder is threading.current_thread() and not self.go.is_set():
            self.inside.set()
            assert self.go.wait(JOIN_SECONDS)
        return ""


def xslt_case(gate):
    transform = arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:f="%s" '
        'exclude-result-prefixes="f"><xsl:template match="/"><out><xsl:value-of select="f:gate()"/>'
        '<xsl:for-each select="//i"><v><xsl:value-of select="concat(string-length(@r), \':\', '
        'translate(@r, \'k\', \'K\'))"/></v></xsl:for-each></out></xsl:template></xsl:stylesheet>' % NS),
        extensions={(NS, "gate"): gate})

    def call(n):
        return str(transform(items(n))).split("<out>", 1)[1].split("</out>", 1)[0]
    return call, expected_items, "XSLT stylesheet <XSLT>"


def xpath_case(gate):
    find = arbo.XPath("concat(f:gate(), string-length(name(/*)), ':', count(//i[string-length(@r) > 2]))",
                      namespaces={"f": NS}, extensions={(NS, "gate"): gate})

    def expected(n):
        return "%d:%d" % (len("d%d" % n), sum(len("k%d" % (n * 10 + j)) > 2 for j in range(12)))
    return lambda n: find(items(n)), expected, "XPath evaluator <XPath>"


@needs_wait_probe
@pytest.mark.parametrize("case", [pytest.param(xslt_case, id="xslt"), pytest.param(xpath_case, id="xpath")])
def test_threads_calling_one_object_at_once_take_turns(case):
    # the first thread stays inside its call until every other thread's call waits for the object
    gate = Gate()
    call, expected, lock = case(gate)
    results = {}

    def run(n, rounds):
        results[n] = [call(n) for _ in range(rounds)]
    first = start_daemon(run, 0, 1)
    assert gate.inside.wait(JOIN_SECONDS)
    others, done, waited = [], [], []
    for n in range(1, WAITERS + 1):
        finished = threading.Event()
        others.append(start_daemon(lambda n=n, finished=finished: (run(n, ROUNDS), finished.set())))
        done.append(finished)
    for thread, finished in zip(others, done):
        waited.append(wait_until_waiting(thread, lock, or_else=finished))
    gate.go.set()
    for thread in [first] + others:
        thread.join(JOIN_SECONDS)
        assert not thread.is_alive()
    assert [state is not None for state in waited] == [True] * WAITERS
    assert results == {n: [expected(n)] * (1 if n == 0 else ROUNDS) for n in range(WAITERS + 1)}


def test_pool_sharing_one_stylesheet_and_one_xpath_gets_every_result():
    call, expected, _ = xslt_case(lambda context: "")
    find, found, _ = xpath_case(lambda context: "")
    start = threading.Barrier(4, timeout=JOIN_SECONDS)
    wrong = []

    def work(k):
        start.wait()
        for n in range(k, 40, 4):
            if call(n) != expected(n) or find(n) != found(n):
                wrong.append(n)
    assert run_to_end(*[lambda k=k: work(k) for k in range(4)]) == []
    assert wrong == []


def test_extension_function_runs_its_own_stylesheet_again_in_its_thread():
    transform = None

    def inner(context, depth):
        return "" if depth >= 3 else str(transform(items(int(depth) + 1), depth=str(int(depth) + 1)))[-20:]
    transform = arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:f="%s" '
        'exclude-result-prefixes="f"><xsl:param name="depth" select="0"/><xsl:template match="/"><out '
        'n="{count(//i)}"><xsl:value-of select="string-length(f:inner($depth))"/></out></xsl:template>'
        '</xsl:stylesheet>' % NS), extensions={(NS, "inner"): inner})
    assert str(transform(items(0))) == '<?xml version="1.0"?>\n<out n="12">20</out>\n'


def test_stylesheet_and_document_waiting_for_each_other_raise_in_one_thread():
    # thread 1 runs the stylesheet on d1 and, inside it, reads d2; thread 2 transforms d2 with another
    # stylesheet whose extension runs the first stylesheet
    d1, d2, d3 = items(1), items(2), items(3)
    both = threading.Barrier(2, timeout=JOIN_SECONDS)
    raised, first = [], []

    def read_d2(context):
        if not first:
            first.append(threading.current_thread())
            both.wait()
        try:
            arbo.tostring(d2)
        except Exception as exc:  # the outcome being checked
            raised.append("%s: %s" % (type(exc).__name__, exc))
        return ""

    def run_shared(context):
        both.wait()
        try:
            shared(d3)
        except Exception as exc:  # the outcome being checked
            raised.append("%s: %s" % (type(exc).__name__, exc))
        return ""
    style = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:f="%s" '
             'exclude-result-prefixes="f"><xsl:template match="/"><out><xsl:value-of select="f:%s()"/></out>'
             '</xsl:template></xsl:stylesheet>')
    shared = arbo.XSLT(arbo.XML(style % (NS, "other")), extensions={(NS, "other"): read_d2})
    outer = arbo.XSLT(arbo.XML(style % (NS, "other")), extensions={(NS, "other"): run_shared})
    assert run_to_end(lambda: shared(d1), lambda: outer(d2)) == []
    message = "waiting for %s would deadlock: another thread holds it and waits for %s, which this thread holds"
    assert raised in (["XSLTApplyError: " + message % ("XSLT stylesheet <XSLT>", "document <d2>")],
                      ["RuntimeError: " + message % ("document <d2>", "XSLT stylesheet <XSLT>")])


def test_result_tree_written_while_another_thread_reads_it():
    # the reader can take the GIL only where str() gives it up: while libxslt writes the result
    transform = arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"><xsl:template match="/">'
        '<out><xsl:for-each select="//i"><v><xsl:value-of select="@r"/></v></xsl:for-each></out></xsl:template>'
        '</xsl:stylesheet>'))
    result = transform(arbo.XML("<d>%s</d>" % "".join("<i r='%d'/>" % j for j in range(20000))))
    expected = str(result)
    writing = [False]
    old = sys.getswitchinterval()
    sys.setswitchinterval(100 * JOIN_SECONDS)  # the interpreter hands the GIL over only where str() lets it go
    try:
        for _ in range(200):  # until the machine ran the reader inside one of the writes
            seen, go = [], threading.Event()

            def read():
                go.wait()
                inside = writing[0]
                seen.append((inside, str(result) == expected))
            reader = start_daemon(read)
            go.set()
            writing[0] = True
            written = str(result)
            writing[0] = False
            reader.join(JOIN_SECONDS)
            assert written == expected
            assert seen and seen[0][1], "the reader wrote the result tree without its root"
            if seen[0][0]:
                break
        else:
            pytest.fail("the reader never ran while the result was written")
    finally:
        sys.setswitchinterval(old)
