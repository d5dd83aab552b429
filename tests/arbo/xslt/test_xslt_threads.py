"""One XSLT object or one compiled XPath used by several threads at once.

libxml2 and libxslt write into a compiled stylesheet while they run it (libxml2 notes in each compiled XPath step
which function the call found, the first time it runs), so a call of an XSLT object runs a compiled stylesheet
that no other thread runs: the one its own thread's call in progress runs (a call from that call's extension
function), else a free one, else a copy compiled for it from what the first compilation read. Nothing waits, so
the calls' own code may wait for other calls of the same object in other threads. The calls of one compiled XPath
take turns (waiting with the GIL released), and a wait that would close a cycle raises. A result tree's
serialisation, during which libxslt takes the tree's children out of its document, keeps other threads out of that
tree."""
import ast
import concurrent.futures
import os
import subprocess
import sys
import threading

import pytest

from conftest import (JOIN_SECONDS, RESOLVE_FORMS, GilTicker, HeldRead, answering_resolver, build_only_module,
                      child_env, in_fork_child, logging_globally, needs_wait_probe, outcome_of, run_to_end,
                      start_daemon, until_ticked_inside, wait_until_waiting)
from krux import arbo

pytestmark = pytest.mark.threads  # scripts/tsan.sh runs it under ThreadSanitizer

NS = "urn:krux:test:turns"
XSL_NS = "http://www.w3.org/1999/XSL/Transform"
WAITERS = 3
ROUNDS = 4


def items(n):
    return arbo.XML("<d%d>%s</d%d>" % (n, "".join("<i r='k%d'/>" % (n * 10 + j) for j in range(12)), n))


def expected_items(n):
    return "".join("<v>%d:K%d</v>" % (len("k%d" % (n * 10 + j)), n * 10 + j) for j in range(12))


def stylesheet(body, *, params="", parser=None):
    return arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:f="%s" exclude-result-prefixes="f">%s'
                    '<xsl:template match="/">%s</xsl:template></xsl:stylesheet>' % (XSL_NS, NS, params, body),
                    parser)


def joined(*threads):
    for thread in threads:
        thread.join(JOIN_SECONDS)
    assert not any(thread.is_alive() for thread in threads), "the threads wait for each other"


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
    transform = arbo.XSLT(stylesheet(
        '<out><xsl:value-of select="f:gate()"/><xsl:for-each select="//i"><v><xsl:value-of select="concat('
        'string-length(@r), \':\', translate(@r, \'k\', \'K\'))"/></v></xsl:for-each></out>'),
        extensions={(NS, "gate"): gate})

    def call(n):
        return str(transform(items(n))).split("<out>", 1)[1].split("</out>", 1)[0]
    return call, expected_items


def xpath_case(gate):
    find = arbo.XPath("concat(f:gate(), string-length(name(/*)), ':', count(//i[string-length(@r) > 2]))",
                      namespaces={"f": NS}, extensions={(NS, "gate"): gate})

    def expected(n):
        return "%d:%d" % (len("d%d" % n), sum(len("k%d" % (n * 10 + j)) > 2 for j in range(12)))
    return lambda n: find(items(n)), expected


def start_others(call):
    """WAITERS threads making ROUNDS calls each: (threads, their finished events, their results)."""
    results, others, done = {}, [], []
    for n in range(1, WAITERS + 1):
        finished = threading.Event()

        def run(n=n, finished=finished):
            results[n] = [call(n) for _ in range(ROUNDS)]
            finished.set()
        others.append(start_daemon(run))
        done.append(finished)
    return others, done, results


@pytest.mark.parametrize("case, waits", [
    pytest.param(xpath_case, True, id="xpath-calls-take-turns", marks=needs_wait_probe),
    pytest.param(xslt_case, False, id="xslt-calls-run-side-by-side"),
])
def test_threads_calling_one_object_at_once(case, waits):
    # the first thread stays inside its call meanwhile: every other thread's call of the compiled XPath waits for
    # the evaluator, those of the XSLT object all end
    gate = Gate()
    call, expected = case(gate)
    first_result = []
    first = start_daemon(lambda: first_result.append(call(0)))
    assert gate.inside.wait(JOIN_SECONDS)
    others, done, results = start_others(call)
    try:
        if waits:
            waited = [wait_until_waiting(thread, "XPath evaluator <XPath>", or_else=finished) is not None
                      for thread, finished in zip(others, done)]
        else:
            waited = [not finished.wait(JOIN_SECONDS) for finished in done]
    finally:
        gate.go.set()
    joined(first, *others)
    assert waited == [waits] * WAITERS
    assert first_result == [expected(0)]
    assert results == {n: [expected(n)] * ROUNDS for n in range(1, WAITERS + 1)}


def test_pool_sharing_one_stylesheet_and_one_xpath_gets_every_result():
    call, expected = xslt_case(lambda context: "")
    find, found = xpath_case(lambda context: "")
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
    transform = arbo.XSLT(stylesheet('<out n="{count(//i)}"><xsl:value-of select="string-length(f:inner($depth))"/>'
                                     '</out>', params='<xsl:param name="depth" select="0"/>'),
                          extensions={(NS, "inner"): inner})
    assert str(transform(items(0))) == '<?xml version="1.0"?>\n<out n="12">20</out>\n'


# ---- the calls' own code waits for other calls of the same object ---------------------------------------------

CALLS_ITSELF = '<out><xsl:value-of select="f:f(string(/r/@n))"/></out>'


def test_call_from_the_thread_holding_a_lock_another_call_waits_for():
    # thread A's call waits, inside its extension function, for a lock that thread M holds while M calls the same
    # object: M's call must not wait for A's
    lock, inside, answers = threading.Lock(), threading.Event(), {}

    def f(context, n):
        if threading.current_thread().name != "A":
            return "m"
        inside.set()
        with lock:
            return "a"
    transform = arbo.XSLT(stylesheet(CALLS_ITSELF), extensions={(NS, "f"): f})

    def m():
        with lock:
            a = threading.Thread(target=lambda: answers.setdefault("a", transform(arbo.XML('<r n="0"/>'))),
                                 name="A", daemon=True)
            a.start()
            assert inside.wait(JOIN_SECONDS)
            answers["m"] = transform(arbo.XML('<r n="0"/>'))
        a.join(JOIN_SECONDS)
    thread = start_daemon(m)
    try:
        joined(thread)
    finally:
        if thread.is_alive():  # (a hang: lets both calls end, so that the threads give back what they hold)
            lock.release()
    assert {who: result.getroot().text for who, result in answers.items()} == {"a": "a", "m": "m"}


class NestedResolver(arbo.Resolver):
    """Answers document('sub') with a document holding what run() gives, from inside the load."""

    def __init__(self, run):
        self.run = run

    def resolve(self, url, public_id, context):
        return self.resolve_string("<d>%s</d>" % self.run(), context) if url == "sub" else None


NESTED_BY_FUNCTION = '<out><xsl:value-of select="f:sub(string(/r/@n))"/></out>'
NESTED_BY_LOAD = ('<out><xsl:choose><xsl:when test="/r/@n = 0">leaf</xsl:when><xsl:otherwise>n1(<xsl:value-of '
                  'select="document(\'sub\')/d"/>)</xsl:otherwise></xsl:choose></out>')


@pytest.mark.parametrize("through", ["function", "resolver"])
def test_call_handed_to_another_thread_from_inside_a_call(through):
    # the extension function (or a resolver of a document() load) hands a call of the same object to a pool
    # thread and waits for its result: that call must not wait for the call that waits for it
    pool = concurrent.futures.ThreadPoolExecutor(2)
    transform = None

    def leaf():
        return pool.submit(lambda: transform(arbo.XML('<r n="0"/>')).getroot().text).result(JOIN_SECONDS)

    def sub(context, n):
        return "leaf" if n == "0" else "n%s(%s)" % (n, leaf())
    if through == "function":
        transform = arbo.XSLT(stylesheet(NESTED_BY_FUNCTION), extensions={(NS, "sub"): sub})
    else:
        parser = arbo.XMLParser()
        parser.resolvers.add(NestedResolver(leaf))
        transform = arbo.XSLT(stylesheet(NESTED_BY_LOAD, parser=parser))
    answers = []
    try:
        joined(start_daemon(lambda: answers.append(transform(arbo.XML('<r n="1"/>')).getroot().text)))
    finally:
        pool.shutdown(wait=False)
    assert answers == ["n1(leaf)"]


def test_two_stylesheets_calling_each_other_in_two_threads():
    # each thread's call of one object calls the other object from inside, while the other thread's call of that
    # object is in progress: neither waits for the other
    both = threading.Barrier(2, timeout=JOIN_SECONDS)
    objects = {}

    def calling(other):
        def f(context, n):
            if n != "0":
                return "leaf"
            both.wait()
            return "%s(%s)" % (other, objects[other](arbo.XML('<r n="1"/>')).getroot().text)
        return f
    objects["a"] = arbo.XSLT(stylesheet(CALLS_ITSELF), extensions={(NS, "f"): calling("b")})
    objects["b"] = arbo.XSLT(stylesheet(CALLS_ITSELF), extensions={(NS, "f"): calling("a")})
    answers = {}
    assert run_to_end(*[lambda k=k: answers.setdefault(k, objects[k](arbo.XML('<r n="0"/>')).getroot().text)
                        for k in "ab"]) == []
    assert answers == {"a": "b(leaf)", "b": "a(leaf)"}


def test_stylesheet_run_by_another_thread_while_it_reads_that_threads_document():
    # thread 1 runs the stylesheet on d1 and, inside it, reads d2; thread 2 transforms d2 with another stylesheet
    # whose extension runs the first stylesheet meanwhile: it runs a stylesheet of its own, so thread 2's
    # transform ends and thread 1's read of d2 goes on after it
    d1, d2, d3 = items(1), items(2), items(3)
    both = threading.Barrier(2, timeout=JOIN_SECONDS)
    first, read = [], []

    def read_d2(context):
        if not first:
            first.append(threading.current_thread())
            both.wait()
            read.append(arbo.tostring(d2))
        return "1"

    def run_shared(context):
        both.wait()
        return str(shared(d3))
    body = '<out><xsl:value-of select="string-length(f:other())"/></out>'
    shared = arbo.XSLT(stylesheet(body), extensions={(NS, "other"): read_d2})
    outer = arbo.XSLT(stylesheet(body), extensions={(NS, "other"): run_shared})
    answers = {}
    assert run_to_end(lambda: answers.setdefault(1, str(shared(d1))),
                      lambda: answers.setdefault(2, str(outer(d2)))) == []
    inner = '<?xml version="1.0"?>\n<out>1</out>\n'
    assert answers == {1: inner, 2: '<?xml version="1.0"?>\n<out>%d</out>\n' % len(inner)}
    assert read == [arbo.tostring(items(2))]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="os.fork is needed")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # (3.12+ warns of a fork beside other threads)
def test_a_fork_child_calls_an_object_another_thread_was_calling_at_the_fork():
    gate = Gate()
    call, expected = xslt_case(gate)
    first = start_daemon(call, 0)
    assert gate.inside.wait(JOIN_SECONDS)
    try:
        def child():  # only this thread: the other one's call is cut off inside
            return str(call(1) == expected(1))
        assert in_fork_child(child) == "True"
    finally:
        gate.go.set()
        joined(first)


# ---- the copies made for calls in other threads ----------------------------------------------------------------

IMPORTED = ('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:template match="i"><v from="%s">'
            '<xsl:value-of select="@r"/></v></xsl:template></xsl:stylesheet>')


class Switch:
    """An extension function that calls the function it is set to (at first one that gives "")."""

    def __init__(self):
        self.to = lambda context: ""

    def __call__(self, context):
        return self.to(context)


def gated(root):
    """An XSLT object of root whose f:gate() is a Switch: (the object, the switch)."""
    switch = Switch()
    return arbo.XSLT(root, extensions={(NS, "gate"): switch}), switch


def held_call_beside(transform, switch, source, calls):
    """Runs transform(source) in a thread held inside its call (its stylesheet's f:gate(), a Switch), runs calls()
    meanwhile in this thread (every stylesheet of transform run by no thread but the held one), then lets it go:
    (what calls() gave, the held call's text)."""
    gate = Gate()
    switch.to = gate
    held = []
    first = start_daemon(lambda: held.append(str(transform(source))))
    assert gate.inside.wait(JOIN_SECONDS)
    try:
        made = calls()
    finally:
        gate.go.set()
    joined(first)
    return made, held[0]


class Counting(arbo.Resolver):
    def __init__(self, answers):
        self.answers, self.calls = answers, []

    def resolve(self, url, public_id, context):
        self.calls.append(url)
        return self.resolve_string(self.answers[url], context) if url in self.answers else None


def test_copies_are_compiled_from_what_the_first_compilation_loaded(tmp_path):
    # the imports come through a resolver and from a file: a copy asks no resolver and reads no file again
    imported = tmp_path / "imported.xsl"
    imported.write_text(IMPORTED % (XSL_NS, "file"))
    resolver = Counting({"outer.xsl": '<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:import href="%s"/>'
                                      '</xsl:stylesheet>' % (XSL_NS, imported.as_uri()),
                         "inc.xsl": '<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:f="%s" exclude-result-'
                                    'prefixes="f"><xsl:template match="/"><out><xsl:value-of select="f:gate()"/>'
                                    '<xsl:apply-templates select="//i"/></out></xsl:template></xsl:stylesheet>'
                                    % (XSL_NS, NS)})
    parser = arbo.XMLParser()
    parser.resolvers.add(resolver)
    transform, switch = gated(arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:f="%s" '
                                       'exclude-result-prefixes="f"><xsl:import href="outer.xsl"/>'
                                       '<xsl:include href="inc.xsl"/></xsl:stylesheet>' % (XSL_NS, NS), parser))
    asked = [imported.as_uri(), "inc.xsl", "outer.xsl"]
    assert sorted(resolver.calls) == asked
    imported.write_text(IMPORTED % (XSL_NS, "changed"))
    made, held = held_call_beside(transform, switch, items(1), lambda: [str(transform(items(2))) for _ in range(2)])
    assert sorted(resolver.calls) == asked
    assert made == [str(transform(items(2)))] * 2
    assert 'from="changed"' not in made[0] + held and '<v from="file">k20</v>' in made[0]


def test_a_copys_document_loads_go_through_the_resolvers():
    # a document() load of a call that runs a copy goes through the stylesheet parser's resolvers, as one of the
    # first compilation's does
    resolver = Counting({"data.xml": "<d>resolved</d>"})
    parser = arbo.XMLParser()
    parser.resolvers.add(resolver)
    transform, switch = gated(stylesheet('<out><xsl:value-of select="f:gate()"/><xsl:value-of select="document('
                                         '\'data.xml\')/d"/></out>', parser=parser))
    made, held = held_call_beside(transform, switch, items(1), lambda: str(transform(items(2))))
    assert made == held == '<?xml version="1.0"?>\n<out>resolved</out>\n'
    assert resolver.calls == ["data.xml", "data.xml"]


@pytest.mark.parametrize("form", RESOLVE_FORMS)
def test_results_of_a_copy_made_with_resolver_answered_imports_live_and_go(form, tmp_path):
    # a copy compiles from the noted loads, handed out again in its own dictionary: its results make the imported
    # attribute as the first compilation's do, and go without harm
    imported = ('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:attribute-set name="s"><xsl:attribute name="b">2'
                '</xsl:attribute></xsl:attribute-set><xsl:template name="t"><o xsl:use-attribute-sets="s"><xsl:'
                'attribute name="c">3</xsl:attribute></o></xsl:template></xsl:stylesheet>' % XSL_NS)
    parser = arbo.XMLParser()
    parser.resolvers.add(answering_resolver({"imp.xsl": imported}, form, tmp_path))
    transform, switch = gated(arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:f="%s" exclude-result-'
                                       'prefixes="f"><xsl:import href="imp.xsl"/><xsl:template match="/"><xsl:value-'
                                       'of select="f:gate()"/><xsl:call-template name="t"/></xsl:template>'
                                       '</xsl:stylesheet>' % (XSL_NS, NS), parser,
                                       base_url="http://example.invalid/main.xsl"))

    def calls():
        made = set()
        for _ in range(40):
            result = transform(items(2))
            made.add(str(result))
            result.getroot().set("c", "4")
            made.add(arbo.tostring(result.getroot()))
            del result
        return made
    made, held = held_call_beside(transform, switch, items(1), calls)
    assert made == {'<?xml version="1.0"?>\n<o b="2" c="3"/>\n', b'<o b="2" c="4"/>'}
    assert held == '<?xml version="1.0"?>\n<o b="2" c="3"/>\n'


def test_a_copy_compiles_while_other_threads_run():
    # the copy compiled for a call beside another thread's call lets other threads run: a ticker ticks between
    # the first and the last message of the copy's compilation (its first and last template's), which reach the
    # Python log of the compiling thread
    warn = '<xsl:text disable-output-escaping="maybe">x</xsl:text>'
    templates = "".join('<xsl:template match="t%d"><o><xsl:value-of select="count(//i[@r = \'k%d\'])"/>%s</o>'
                        '</xsl:template>' % (n, n, warn if n in (0, 1999) else "") for n in range(2000))
    sheet = ('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:f="%s" exclude-result-prefixes="f">%s'
             '<xsl:template match="/"><out><xsl:value-of select="f:gate()"/></out></xsl:template></xsl:stylesheet>'
             % (XSL_NS, NS, templates))
    seen = []

    def heard(record):
        seen.append(len(ticker.ticks))
        if len(seen) == 1:
            ticker.go()

    def attempt():
        transform, switch = gated(arbo.XML(sheet))
        seen.clear()
        held_call_beside(transform, switch, items(1), lambda: logging_globally(lambda: transform(items(2)), heard))
        return len(seen) > 1 and seen[-1] > seen[0]
    with GilTicker() as ticker:
        until_ticked_inside(ticker, attempt)


# ---- one call's messages and profile ----------------------------------------------------------------------------

class Steps:
    """An extension function f:step(name) that lets each named step through in the order given (steps that come
    after one that never does wait for ever: the watchdog fails them)."""

    def __init__(self, *order):
        self.order, self.done, self.turn = order, 0, threading.Condition()

    def __call__(self, context, name):
        with self.turn:
            assert self.turn.wait_for(lambda: self.done < len(self.order) and self.order[self.done] == name,
                                      JOIN_SECONDS), "step %s never came" % name
            self.done += 1
            self.turn.notify_all()
        return ""


def failing_calls(start, fail):
    """A stylesheet whose call for $who ('a' or 'b') makes start[who]'s messages, passes f:step(who + 1) and
    f:step(who + 2), fails as fail[who] says and passes f:step(who + 3) if the failure lets it go on."""
    def by_who(snippets):
        return ('<xsl:choose><xsl:when test="$who = \'a\'">%s</xsl:when><xsl:otherwise>%s</xsl:otherwise>'
                '</xsl:choose>' % (snippets["a"], snippets["b"]))
    return arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:f="%s" exclude-result-prefixes="f">'
                    '<xsl:param name="who"/><xsl:template match="/"><out>%s'
                    '<xsl:value-of select="f:step(concat($who, 1))"/><xsl:value-of select="f:step(concat($who, 2))"/>'
                    '%s<xsl:value-of select="f:step(concat($who, 3))"/></out></xsl:template></xsl:stylesheet>'
                    % (XSL_NS, NS, by_who(start), by_who(fail)))


STARTS = {who: '<xsl:message>start %s</xsl:message>' % who for who in "ab"}
STOPS = {who: '<xsl:message terminate="yes">stop %s</xsl:message>' % who for who in "ab"}
BAD_NAMES = {who: '<xsl:element name="{$who} bad"/>' for who in "ab"}


def bad_name(who):
    message = "xsl:element: The effective name '%s bad' is not a valid QName." % who
    return message, ["start %s" % who, "runtime error, element 'element'", message]


BOTH_STEPS = ("a1", "b-call", "b1", "a2", "b2", "a3", "b3")


@pytest.mark.parametrize("start, fail, order, expected", [
    pytest.param(STARTS, STOPS, BOTH_STEPS,
                 {who: ("stop %s" % who, ["start %s" % who, "stop %s" % who]) for who in "ab"}, id="terminating-messages"),
    pytest.param(STARTS, BAD_NAMES, BOTH_STEPS, {who: bad_name(who) for who in "ab"}, id="errors-reported"),
    pytest.param({"a": "", "b": STARTS["b"]},
                 {"a": '<xsl:value-of select="f:step(\'a3\')"/><xsl:message terminate="yes"/>', "b": BAD_NAMES["b"]},
                 ("a1", "b-call", "b1", "a2", "b2", "b3", "a3"),
                 {"a": ("Error applying stylesheet", []), "b": bad_name("b")}, id="silent-after-a-report"),
])
def test_overlapping_failing_calls_raise_with_their_own_message_and_entries(start, fail, order, expected):
    # b's call starts after a's first messages, each fails after the other has made its first messages, and a's
    # call raises after b's failure is reported (where a's failure lets it go on, or comes after)
    steps = Steps(*order)
    transform = arbo.XSLT(failing_calls(start, fail), extensions={(NS, "step"): steps})
    raised = {}

    def call(who):
        if who == "b":
            steps(None, "b-call")
        try:
            transform(arbo.XML("<r/>"), who="'%s'" % who)
        except arbo.XSLTApplyError as exc:  # the outcome being checked
            raised[who] = (str(exc), [entry.message for entry in exc.error_log])
    assert run_to_end(lambda: call("a"), lambda: call("b")) == []
    assert raised == expected
    # the object's log holds both calls' messages
    assert sorted(entry.message for entry in transform.error_log) == sorted(
        sum((entries for text, entries in expected.values()), []))


FIRST_PROFILED_CALLS = """
import threading
from krux import arbo
b_held, go = threading.Event(), threading.Event()

def hold(context, who):  # b's call waits until a's runs, past its stylesheet's set-up
    if who == "b":
        b_held.set()
        assert go.wait(%(join)d)
    else:
        go.set()
    return ""
transform = arbo.XSLT(arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%(xsl)s" xmlns:f="urn:f">'
                               '<xsl:param name="who"/><xsl:variable name="held" select="f:hold($who)"/>'
                               '<xsl:template match="/"><xsl:apply-templates/></xsl:template>'
                               '<xsl:template match="b"><c/></xsl:template></xsl:stylesheet>'),
                      extensions={("urn:f", "hold"): hold})
counts = {}

def run(who, n):
    result = transform(arbo.XML("<a>%%s</a>" %% ("<b/>" * n)), who="'%%s'" %% who, profile_run=True)
    counts[who] = {t.get("match"): int(t.get("calls")) for t in result.xslt_profile.getroot()}
b = threading.Thread(target=run, args=("b", 3))
b.start()
assert b_held.wait(%(join)d)
run("a", 3000)
b.join(%(join)d)
print(repr(counts))
""" % {"xsl": XSL_NS, "join": JOIN_SECONDS}


def test_first_profiled_calls_of_a_process_in_two_threads():
    # libxslt's clock calibrates itself when first used, in process-wide statics that every profiled call reads:
    # the first two profiled calls of a process, which use it side by side (the ThreadSanitizer pass sees it)
    child = subprocess.run([sys.executable, "-c", FIRST_PROFILED_CALLS], capture_output=True, text=True,
                           env=child_env(), timeout=JOIN_SECONDS)
    assert child.returncode == 0, child.stderr[-4000:]
    assert ast.literal_eval(child.stdout) == {"a": {"/": 1, "b": 3000}, "b": {"/": 1, "b": 3}}


# ---- many threads at once (the ThreadSanitizer pass sees what each writes) ---------------------------------------
# Each thread's first call meets the others inside its transform (f:meet()) before the steps that libxml2 and
# libxslt note things for, which the threads then run for the first time side by side.

class Meeting:
    """An extension function at which the first call of each of `parties` threads waits for the others."""

    def __init__(self, parties):
        self.barrier = threading.Barrier(parties, timeout=JOIN_SECONDS)
        self.met = set()

    def __call__(self, context):
        if threading.get_ident() not in self.met:
            self.met.add(threading.get_ident())
            self.barrier.wait()
        return ""


FUNCTIONS = ('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:f="%s" xmlns:func="http://exslt.org/functions" '
             'xmlns:my="urn:krux:test:my" extension-element-prefixes="func" exclude-result-prefixes="f func my">'
             '<func:function name="my:twice"><xsl:param name="s"/><func:result select="concat($s, $s)"/>'
             '</func:function><xsl:template match="/"><out><xsl:value-of select="f:meet()"/><xsl:for-each '
             'select="//i"><v><xsl:value-of select="my:twice(f:upper(string(@r)))"/></v></xsl:for-each></out>'
             '</xsl:template></xsl:stylesheet>' % (XSL_NS, NS))


def test_eight_threads_run_namespaced_functions_of_one_object():
    # an extension function and an EXSLT func:function, both called by their namespaces
    transform = arbo.XSLT(arbo.XML(FUNCTIONS), extensions={(NS, "upper"): lambda context, s: s.upper(),
                                                         (NS, "meet"): Meeting(8)})
    got = {}

    def work(k):
        got[k] = [str(transform(items(n))) for n in range(k, k + 3)]
    assert run_to_end(*[lambda k=k: work(k) for k in range(8)]) == []

    def expected(n):
        return '<?xml version="1.0"?>\n<out>%s</out>\n' % "".join(
            "<v>K%dK%d</v>" % (n * 10 + j, n * 10 + j) for j in range(12))
    assert got == {k: [expected(n) for n in range(k, k + 3)] for k in range(8)}


def test_two_objects_number_at_once():
    numbering = ('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:f="%s" exclude-result-prefixes="f">'
                 '<xsl:template match="/"><out>'
                 '<xsl:value-of select="f:meet()"/><xsl:for-each select="//i"><xsl:number format="%s"/>'
                 '</xsl:for-each></out></xsl:template></xsl:stylesheet>')
    meet = Meeting(2)
    objects = [arbo.XSLT(arbo.XML(numbering % (XSL_NS, NS, f)), extensions={(NS, "meet"): meet})
               for f in ("1.", "a)")]
    got = {}
    assert run_to_end(*[lambda k=k: got.setdefault(k, str(objects[k](items(k)))) for k in range(2)]) == []
    numbers = "".join("%d." % j for j in range(1, 13)), "".join("%s)" % c for c in "abcdefghijkl")
    assert got == {k: '<?xml version="1.0"?>\n<out>%s</out>\n' % numbers[k] for k in range(2)}


# ---- the C operation --------------------------------------------------------------------------------------------

def test_c_operation_runs_the_stylesheet_its_transform_context_was_made_for():
    probe = build_only_module("_kruxtest")
    gate = Gate()
    # (the C operation's caller registers no extension function: the first call through it calls none)
    transform, switch = gated(stylesheet('<out><xsl:if test="/d2"><xsl:value-of select="f:gate()"/></xsl:if></out>'))
    other = arbo.XSLT(stylesheet("<out/>"))
    assert probe.xslt_run_operation(transform, items(1)) == "out"
    with pytest.raises(arbo.XSLTApplyError) as info:
        probe.xslt_run_operation(transform, items(1), other)
    assert str(info.value) == "the transform context was not made for a stylesheet of this XSLT object"
    outcome = []

    def operate():
        try:
            outcome.append(probe.xslt_run_operation(transform, items(1)))
        except arbo.XSLTApplyError as exc:  # the outcome being checked
            outcome.append(str(exc))
    switch.to = gate
    held = start_daemon(lambda: transform(items(2)))
    assert gate.inside.wait(JOIN_SECONDS)
    try:
        joined(start_daemon(operate))
    finally:
        gate.go.set()
    joined(held)
    assert outcome == ["another thread is running the stylesheet this transform context was made for: call the "
                       "XSLT object itself, which runs a stylesheet no other thread runs"]


# ---- result trees -------------------------------------------------------------------------------------------------

@needs_wait_probe
def test_result_tree_written_alone_while_others_read_it():
    # libxslt takes the result's children out while it writes them: str() waits for a reader inside the tree (one
    # that runs no Python code), and a read that comes while str() waits goes after it
    transform = arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:template match="/"><out><xsl:for-each select="//i">'
        '<v><xsl:value-of select="@r"/></v></xsl:for-each></out></xsl:template></xsl:stylesheet>' % XSL_NS))
    result = transform(items(1))
    text, data = str(result), arbo.tostring(result)
    got = {}
    with HeldRead(result):
        writer = start_daemon(lambda: got.setdefault("written", str(result)))
        assert wait_until_waiting(writer, "document <out>") is not None
        later = start_daemon(lambda: got.setdefault("read", arbo.tostring(result)))
        assert wait_until_waiting(later, "document <out>") is not None
    joined(writer, later)
    assert got == {"written": text, "read": data}


# ---- Python code of a transform that waits for another thread's use of the input ------------------------------
#
# An extension function, an extension element or a resolver of a transform hands work on the transform's input
# document to another thread and waits for it (a thread pool: nothing the wait-for registry sees). The transform
# holds no guard on its input while that Python code runs: another thread's read gives its answer (a second
# transform reads a copy, since libxslt marks the tree it transforms), its edit raises at once naming the
# transform, and the transform goes on afterwards on the tree as it left it.

# keys, IDs and generate-id have libxslt mark the source before and after the Python code runs
PAUSED_SOURCE = ('<!DOCTYPE r [<!ATTLIST i id ID #IMPLIED>]>'
                 '<r><i id="a">x</i><i id="b">y</i><s><i id="c">x</i></s></r>')
KEYED = ('<xsl:key name="k" match="i" use="."/>'
         '<xsl:template match="/"><o><p><xsl:apply-templates select="*"/></p>%s<p><xsl:apply-templates select="*"/>'
         '</p></o></xsl:template>'
         '<xsl:template match="*"><xsl:value-of select="concat(count(key(\'k\', \'x\')), id(\'b\'), \'|\','
         ' generate-id(//i[2]) = generate-id(id(\'b\')), count(//i[. = \'x\']))"/></xsl:template>')


def keyed_stylesheet(call, parser=None):
    return arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:f="%s" extension-element-prefixes="f">%s'
                    '</xsl:stylesheet>' % (XSL_NS, NS, KEYED % call), parser)


class HandOff:
    """Hands work to a pool thread and waits for its outcome (outcome_of); a hang only ends at the watchdog."""

    def __init__(self, work):
        self.work = work
        self.pool = concurrent.futures.ThreadPoolExecutor(1)
        self.outcomes = []

    def __call__(self):
        outcome = self.pool.submit(outcome_of, self.work).result(JOIN_SECONDS)
        self.outcomes.append(outcome)
        return outcome


class HandingElement(arbo.XSLTExtension):
    def __init__(self, hand_off):
        self.hand_off = hand_off

    def execute(self, context, self_node, input_node, output_parent):
        element = arbo.Element("c")
        element.text = self.hand_off()
        output_parent.append(element)


class HandingResolver(arbo.Resolver):
    def __init__(self, hand_off):
        self.hand_off = hand_off

    def resolve(self, url, public_id, context):
        return self.resolve_string("<c>%s</c>" % escape(self.hand_off()), context) if url == "handed" else None


def handing_transform(through, hand_off):
    """An XSLT object of the keyed stylesheet whose Python code (`through`) calls hand_off() once."""
    if through == "function":
        return arbo.XSLT(keyed_stylesheet('<c><xsl:value-of select="f:hand()"/></c>'),
                         extensions={(NS, "hand"): lambda context: hand_off()})
    if through == "element":
        return arbo.XSLT(keyed_stylesheet("<f:hand/>"), extensions={(NS, "hand"): HandingElement(hand_off)})
    parser = arbo.XMLParser()
    parser.resolvers.add(HandingResolver(hand_off))
    return arbo.XSLT(keyed_stylesheet('<xsl:copy-of select="document(\'handed\')/c"/>', parser))


PLAIN = arbo.XSLT(keyed_stylesheet("<c/>"))
# what runs while the transform's holds are paused, as another thread's refused edit names it
PAUSED_BY = {"function": "an extension function of an XSLT transform",
             "element": "an extension element of an XSLT transform",
             "resolver": "a resolver answering a document() load of an XSLT transform"}


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def transform_text(result):
    return arbo.tostring(result.getroot()).decode()


@pytest.mark.parametrize("through", ["function", "element", "resolver"])
@pytest.mark.parametrize("work, expected", [
    pytest.param(lambda doc: arbo.tostring(doc), lambda before: repr(arbo.tostring(before)), id="serialise"),
    pytest.param(lambda doc: transform_text(PLAIN(doc)), lambda before: repr(transform_text(PLAIN(before))),
                 id="transform-with-another-object"),
    pytest.param(lambda doc: arbo.SubElement(doc.getroot(), "n"), None, id="edit"),
])
@pytest.mark.parametrize("which", ["tree", "subelement"])
def test_python_code_of_a_transform_waits_for_another_threads_use_of_the_input(through, work, expected, which):
    doc = arbo.XML(PAUSED_SOURCE).getroottree()
    before = arbo.tostring(doc)
    source = doc if which == "tree" else doc.getroot()[2]
    hand_off = HandOff(lambda: work(doc))
    transform = handing_transform(through, hand_off)
    results = []
    try:
        assert run_to_end(lambda: results.append(transform(source))) == []
    finally:
        hand_off.pool.shutdown(wait=False)
    [outcome] = hand_off.outcomes
    if expected is not None:
        assert outcome == expected(arbo.XML(PAUSED_SOURCE).getroottree())
    else:
        assert outcome == "RuntimeError: cannot change document <r> while %s runs in another thread" % PAUSED_BY[through]
    # the transform went on with its marks on the tree as it left them, and took them all back
    plain = transform_text(PLAIN(arbo.XML(PAUSED_SOURCE).getroottree() if which == "tree"
                                 else arbo.XML(PAUSED_SOURCE)[2]))
    assert transform_text(results[0]) == plain.replace("<c/>", "<c>%s</c>" % escape(outcome))
    assert arbo.tostring(doc) == before


@needs_wait_probe
def test_a_transform_goes_on_once_the_reads_begun_in_its_pause_have_ended():
    # the extension function starts another thread's read of the input, held inside its own extension function,
    # and returns: the transform waits for that read to end before libxslt goes on with its marks in the tree
    doc = arbo.XML(PAUSED_SOURCE).getroottree()
    inside, release, readers = threading.Event(), threading.Event(), []

    def hold(context):
        inside.set()
        assert release.wait(JOIN_SECONDS)
        return "read"

    def hand(context):
        readers.append(start_daemon(lambda: doc.xpath("f:hold()", namespaces={"f": NS},
                                                      extensions={(NS, "hold"): hold})))
        assert inside.wait(JOIN_SECONDS)
        return "x"
    transform = arbo.XSLT(keyed_stylesheet('<c><xsl:value-of select="f:hand()"/></c>'),
                          extensions={(NS, "hand"): hand})
    results = []
    caller = start_daemon(lambda: results.append(transform_text(transform(doc))))
    try:
        assert wait_until_waiting(caller, "document <r>") is not None
    finally:
        release.set()
    joined(caller, *readers)
    assert results == [transform_text(PLAIN(arbo.XML(PAUSED_SOURCE).getroottree())).replace("<c/>", "<c>x</c>")]


class ChildrenElsewhere(arbo.XSLTExtension):
    """Has its content processed from another thread, or from inside another operation's Python code."""

    def __init__(self, where):
        self.where, self.outcomes = where, []

    def execute(self, context, self_node, input_node, output_parent):
        process = lambda *args: outcome_of(self.process_children, context)
        if self.where == "another-thread":
            pool = concurrent.futures.ThreadPoolExecutor(1)
            try:
                self.outcomes.append(pool.submit(process).result(JOIN_SECONDS))
            finally:
                pool.shutdown(wait=False)
        else:  # the extension function of a transform of another document
            inner = arbo.XSLT(stylesheet('<xsl:value-of select="f:process()"/>'), extensions={(NS, "process"): process})
            self.outcomes.append(str(inner(arbo.XML("<x/>"))).split("\n", 1)[1].strip())


@pytest.mark.parametrize("where, message", [
    ("another-thread", "the transform's templates run only from its extension element's execute(), in the "
                       "transform's thread"),
    ("inside-another-operation", "the transform's templates cannot run from inside another operation's Python "
                                 "code: call this from execute() itself"),
])
def test_an_extension_elements_content_runs_only_from_its_execute(where, message):
    # libxslt goes on with the transform from there, once the holds paused for execute() are taken back: from
    # another thread, or from inside a pause begun in execute(), it cannot
    extension = ChildrenElsewhere(where)
    transform = arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:f="%s" extension-element-prefixes="f">'
        '<xsl:template match="/"><o><f:run><c/></f:run></o></xsl:template></xsl:stylesheet>' % (XSL_NS, NS)),
        extensions={(NS, "run"): extension})
    assert transform_text(transform(arbo.XML("<r/>"))) == "<o/>"
    assert extension.outcomes == ["RuntimeError: " + message]
