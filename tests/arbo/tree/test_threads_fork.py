"""A child of os.fork() has only the thread that forked. What the parent's other threads held at the fork (a
document read or changed, a parser, a feed, an XPath evaluator, the XML catalogs) stays held in the child for good:
a wait for it raises, naming what it waited for, instead of waiting for ever. What those threads only read, the
child may read too. Each hold is taken by a thread whose Python callback waits inside the operation until the
test releases it, after the fork."""
import contextlib
import functools
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import (JOIN_SECONDS, HeldRead, child_env, in_fork_child, lend_holder, needs_wait_probe, outcome_of,
                      start_daemon)
from krux import arbo

pytestmark = [
    pytest.mark.threads,  # scripts/tsan.sh runs it under ThreadSanitizer
    pytest.mark.skipif(not hasattr(os, "fork"), reason="os.fork is needed"),
    pytest.mark.filterwarnings("ignore::DeprecationWarning"),  # (3.12+ warns of a fork beside other threads)
]


def never_ends(name):
    return ("waiting for %s would never end: a thread that held it when the process forked is not in this child "
            "process" % name)


@contextlib.contextmanager
def held_by_another_thread(hold):
    """Runs hold(pause) in a thread, where a callback of the operation hold starts calls pause(), which waits until
    the block has run; gives what hold returned once that thread is inside pause()."""
    inside, release = threading.Event(), threading.Event()
    started, errors = [], []

    def pause():
        inside.set()
        release.wait(JOIN_SECONDS)

    def run():
        try:
            operation = hold(pause)
            started.append(operation)
            operation.run()
        except BaseException as exc:  # reported below
            errors.append(exc)
        inside.set()

    thread = start_daemon(run)
    try:
        assert inside.wait(JOIN_SECONDS)
        assert not errors, errors
        yield started[0]
    finally:
        release.set()
        thread.join(JOIN_SECONDS)
    assert not thread.is_alive(), "the holding thread hangs"
    assert not errors, errors


class Operation:
    """What a holding thread runs (run), and the objects the child uses."""

    def __init__(self, run, **objects):
        self.run = run
        self.__dict__.update(objects)


def read_by_an_evaluation(pause):
    doc = arbo.XML("<r><a/></r>")
    return Operation(lambda: doc.xpath("f()", extensions={(None, "f"): lambda ctx: pause() or 1}), doc=doc)


def read_without_python_code(pause, **parse):
    # a read that runs no Python code (HeldRead's thread, lost in the child too)
    doc = arbo.XML("<r><a/></r>", **parse)

    def run():
        with HeldRead(doc):
            pause()
    return Operation(run, doc=doc)


def read_by_url(pause):
    return read_without_python_code(pause, base_url="http://example.org/held.xml")


def lent_to_an_evaluation(pause, hold_lend):
    # a subelement lent to a document of its own, as an evaluation over its tree does: the document held alone
    # (hold_lend: the test-only holder, looked up before the holding thread starts)
    doc = arbo.XML("<r><s><a/></s></r>")
    return Operation(lambda: hold_lend(doc[0], pause), doc=doc)


class _Pausing(arbo.Resolver):
    def __init__(self, pause):
        super().__init__()
        self.pause = pause

    def resolve(self, url, pubid, context):
        self.pause()
        return self.resolve_string('<!ENTITY e "v">' if url.endswith(".dtd") else "<b/>", context)


def changed_by_a_chunk(pause):
    # a chunk of an event-collecting parse holds its partial tree's edit guard, and the parser's feed
    parser = arbo.XMLPullParser(events=("start",), resolve_entities=True, load_dtd=True)
    parser.resolvers.add(_Pausing(pause))
    parser.feed(b'<!DOCTYPE r [<!ENTITY e SYSTEM "e.xml">]><r><a/>')
    root = next(parser.read_events())[1]
    return Operation(lambda: parser.feed(b"&e;</r>"), doc=root, parser=parser)


def parsing(pause):
    parser = arbo.XMLParser(load_dtd=True)
    parser.resolvers.add(_Pausing(pause))
    return Operation(lambda: arbo.fromstring('<!DOCTYPE r SYSTEM "e.dtd"><r>&e;</r>', parser), parser=parser)


def evaluating(pause):
    shared = arbo.XPath("f()", extensions={(None, "f"): lambda ctx: pause() or 1})
    return Operation(lambda: shared(arbo.XML("<x/>")), xpath=shared)


# (what another thread holds at the fork, what the child does, what that gives)
HELD_AT_THE_FORK = [
    pytest.param(read_by_an_evaluation, lambda held: arbo.tostring(held.doc), "b'<r><a/></r>'",
                 id="read-then-read"),
    pytest.param(read_without_python_code, lambda held: arbo.SubElement(held.doc, "b"),
                 "RuntimeError: " + never_ends("document <r>"), id="read-then-edit", marks=needs_wait_probe),
    # (the read was paused around the extension function: refused as beside any paused use)
    pytest.param(read_by_an_evaluation, lambda held: arbo.SubElement(held.doc, "b"),
                 "RuntimeError: cannot change document <r> while an operation runs in another thread",
                 id="paused-read-then-edit"),
    pytest.param(read_by_url, lambda held: held.doc.set("k", "v"),
                 "RuntimeError: " + never_ends("document 'http://example.org/held.xml'"), id="read-then-edit-by-url",
                 marks=needs_wait_probe),
    pytest.param(lent_to_an_evaluation, lambda held: held.doc.tag,
                 "RuntimeError: " + never_ends("document <r>"), id="lent-then-tag"),
    pytest.param(lent_to_an_evaluation, lambda held: arbo.tostring(held.doc),
                 "RuntimeError: " + never_ends("document <r>"), id="lent-then-read"),
    pytest.param(changed_by_a_chunk, lambda held: arbo.tostring(held.doc),
                 "RuntimeError: " + never_ends("document <r>"), id="changed-then-read"),
    pytest.param(changed_by_a_chunk, lambda held: held.parser.feed(b"</r>"),
                 "ParserError: " + never_ends("feed of parser <XMLPullParser>"), id="fed-then-fed"),
    pytest.param(parsing, lambda held: arbo.fromstring("<x/>", held.parser),
                 "ParserError: " + never_ends("parser <XMLParser>"), id="parsing-then-parse"),
    pytest.param(evaluating, lambda held: held.xpath(arbo.XML("<x/>")),
                 "XPathError: " + never_ends("XPath evaluator <XPath>"), id="evaluating-then-evaluate"),
]


@pytest.mark.parametrize("hold, act, outcome", HELD_AT_THE_FORK)
def test_a_fork_child_raises_for_what_a_lost_thread_held(hold, act, outcome):
    if hold is lent_to_an_evaluation:
        hold = functools.partial(hold, hold_lend=lend_holder())
    with held_by_another_thread(hold) as held:
        assert in_fork_child(lambda: outcome_of(act, held)) == outcome


# The catalogs: a thread reads the system catalog (a named pipe) inside its lookup when the process forks, holding
# krux's turn and libxml2's catalog mutex. Run in a child interpreter: libxml2 reads XML_CATALOG_FILES once.
CATALOG = """<?xml version="1.0"?>
<catalog xmlns="urn:oasis:names:tc:entity:xmlns:xml:catalog">
  <system systemId="urn:krux-fork-a.dtd" uri="%s"/>
</catalog>
"""

CUT_OFF_LOOKUP = r"""
import sys, threading
from krux import arbo
from conftest import in_fork_child
pipe, catalog = sys.argv[1], sys.argv[2]
DOC = b'<!DOCTYPE r SYSTEM "urn:krux-fork-a.dtd"><r>&e;</r>'
results = []

def parse():
    results.append(arbo.fromstring(DOC, arbo.XMLParser(load_dtd=True)).text)

def child():
    parser = arbo.XMLParser(load_dtd=True, recover=True)
    arbo.fromstring(DOC, parser)
    return "\n".join(entry.message for entry in parser.error_log)

thread = threading.Thread(target=parse)
thread.start()
with open(pipe, "w") as writer:  # opens once the lookup in the thread opens the catalog to read it
    print(in_fork_child(child))
    writer.write(open(catalog).read())
thread.join(120)
print(results)
"""


def test_a_fork_child_refuses_the_catalogs_a_lost_thread_was_reading(tmp_path):
    pipe, catalog, dtd = tmp_path / "catalog.xml", tmp_path / "written.xml", tmp_path / "a.dtd"
    os.mkfifo(pipe)
    catalog.write_text(CATALOG % dtd)
    dtd.write_text('<!ENTITY e "from the catalog">')
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", CUT_OFF_LOOKUP, str(pipe),
                           str(catalog)], timeout=600, capture_output=True, text=True,
                          env=child_env(XML_CATALOG_FILES=str(pipe)))
    assert done.returncode == 0, done.stderr[-4000:]
    lines = done.stdout.splitlines()
    assert ("waiting for the XML catalogs would never end: a thread that held them when the process forked is not "
            "in this child process") in lines[:-1], done.stdout
    assert lines[-1] == "['from the catalog']"  # the thread's lookup found what the catalog maps, once written


# A fork after threads used krux and ended: the child takes documents, evaluators and name dictionaries, its own new
# threads waiting for each other, where the threads of the parent listed, waited, held and went. Run in a child
# interpreter whose only thread, when it forks, is the one that forks (ThreadSanitizer watches a child only then),
# and whose workers' system threads are gone by then (their exit takes them off the registry's list).
FORK_AFTER_THREADS = r"""
import os, threading
from krux import arbo

shared = arbo.fromstring("<r>" + "<a/>" * 50 + "</r>")
count = arbo.XPath("count(//a)")

def work(rounds):
    for i in range(rounds):
        mine = arbo.fromstring("<m>%s</m>" % ("<n/>" * 2000))  # parsed and freed with the GIL released
        arbo.SubElement(mine, "z").set("k", "v")
        assert count(shared) == 50
        arbo.tostring(shared)
        del mine

def edit(rounds):
    for i in range(rounds):
        arbo.SubElement(shared, "b")
        assert count(shared) == 50

def run_threads(target, rounds):
    gate = threading.Barrier(3, timeout=120)  # (the timeout only catches a hang)
    threads = [threading.Thread(target=lambda: (gate.wait(), target(rounds))) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    return threads

workers = run_threads(work, 20)
while any(os.path.exists("/proc/self/task/%d" % thread.native_id) for thread in workers):
    os.sched_yield()  # (until their system threads have ended: they leave the registry then)
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    code = 1
    try:
        work(2)
        run_threads(edit, 20)
        os.write(write_end, arbo.tostring(shared).count(b"<b/>").to_bytes(2, "big"))
        code = 0
    finally:
        os._exit(code)
os.close(write_end)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), int.from_bytes(os.read(read_end, 2), "big"))
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="the system's list of a process's threads is needed")
def test_a_fork_after_threads_used_krux_gives_a_working_child():
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORK_AFTER_THREADS],
                          timeout=600, capture_output=True, text=True, env=child_env())
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout == "0 60\n"
