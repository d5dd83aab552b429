"""Name dictionaries and threads: each thread interns names in a dictionary of its own, which its parses write
with the GIL released, while other threads edit, search, free and move that thread's documents, and feed or share
its parsers. Every name read back is the one written; threads are ordered by barriers and events."""
import os
import sys
import threading
import time

import pytest

import krux.arbo as arbo
from conftest import (JOIN_SECONDS, XI, beside_a_parsing_thread, build_only_module, in_fork_child,
                      including_document, needs_wait_probe, run_threads, start_daemon, wait_until_dict_held,
                      wait_until_dict_waiters)

pytestmark = pytest.mark.threads  # scripts/tsan.sh runs it under ThreadSanitizer

ROUNDS = 12


def names(prefix, count):
    return ["%s_%d" % (prefix, j) for j in range(count)]


def document_of(tags):
    return "<r>" + "".join("<%s/>" % tag for tag in tags) + "</r>"


def assert_children(root, tags):
    assert [child.tag for child in root] == tags


def test_pool_sharing_a_parser_parses_with_names_of_its_own():
    for k in range(ROUNDS):
        parser = arbo.XMLParser()
        run_threads(lambda: arbo.fromstring("<x/>", parser))  # the parser's context is made in another thread
        go = threading.Barrier(4)

        def worker(w, k=k, go=go, parser=parser):
            assert arbo.fromstring("<y/>", parser).tag == "y"
            go.wait()
            tags = names("n%d_%d" % (k, w), 3000)
            assert_children(arbo.fromstring(document_of(tags)), tags)

        run_threads(*[lambda w=w: worker(w) for w in range(4)])


@pytest.mark.parametrize("search", [
    pytest.param(lambda root: root.find("x"), id="find"),
    pytest.param(lambda root: root.findall("x")[0], id="findall"),
    pytest.param(lambda root: next(root.iter("x")), id="iter"),
    pytest.param(lambda root: next(iter(root.getiterator("x"))), id="getiterator"),
])
def test_search_in_a_document_of_a_thread_that_parses(search):
    big = document_of(names("n", 6000))

    def use(root, i):
        found = search(root)
        assert found is not None and found.tag == "x"

    for _ in range(ROUNDS):
        beside_a_parsing_thread(lambda: arbo.fromstring("<r><x/></r>"), use, lambda k: big, parses=3)


def test_first_parses_with_a_shared_parser_keep_each_thread_apart():
    parser = arbo.XMLParser()
    arbo.fromstring("<a/>", parser)
    go = threading.Barrier(4)

    def worker(w):
        arbo.fromstring("<b/>", parser)
        go.wait()
        for i in range(25):
            tags = names("w%d_%d" % (w, i), 300)
            assert_children(arbo.fromstring(document_of(tags)), tags)

    run_threads(*[lambda w=w: worker(w) for w in range(4)])


@pytest.mark.parametrize("edit", [
    pytest.param(lambda root, name: arbo.SubElement(root, name).tag, id="SubElement"),
    pytest.param(lambda root, name: (root.set(name, "v"), root.get(name))[1] and name, id="set"),
    pytest.param(lambda root, name: setattr(root[0], "tag", name) or root[0].tag, id="tag"),
])
def test_edit_a_document_of_a_thread_that_parses(edit):
    def use(root, i):
        name = "e%d" % i
        assert edit(root, name) == name

    # new names in each parse: the dictionary keeps growing
    root = beside_a_parsing_thread(lambda: arbo.fromstring("<r><x/></r>"), use,
                                   lambda k: document_of(names("p%d" % k, 2000)), uses=2000)
    assert arbo.tostring(arbo.fromstring(arbo.tostring(root))) == arbo.tostring(root)


def test_push_parser_fed_and_closed_on_another_thread():
    tags = names("f", 2000)
    text = document_of(tags).encode()
    for _ in range(ROUNDS):
        box, started, handed, done = {}, threading.Event(), threading.Event(), threading.Event()
        big = document_of(names("h", 3000))

        def home():
            parser = arbo.XMLParser()
            parser.feed(text[:10])  # the push parse takes this thread's dictionary
            box["parser"] = parser
            started.set()
            handed.wait()
            while not done.is_set():
                arbo.fromstring(big)

        def feeder():
            started.wait()
            handed.set()
            parser = box.pop("parser")
            for start in range(10, len(text), 500):
                parser.feed(text[start:start + 500])
            root = parser.close()
            done.set()
            assert_children(root, tags)

        run_threads(home, feeder)


def test_pool_sharing_a_parser_while_each_edits_its_own_documents():
    parser = arbo.XMLParser()
    arbo.fromstring("<first/>", parser)
    go = threading.Barrier(4)

    def worker(w):
        arbo.fromstring("<first/>", parser)  # the thread's first parse uses the shared parser
        own = arbo.fromstring("<own/>")
        go.wait()
        for i in range(40):
            tags = names("s%d_%d" % (w, i), 200)
            root = arbo.fromstring(document_of(tags), parser)
            assert_children(root, tags)
            added = arbo.SubElement(own, "own%d_%d" % (w, i))
            added.set("k%d" % i, "v")
            assert added.tag == "own%d_%d" % (w, i) and added.get("k%d" % i) == "v"
        assert [child.tag for child in own] == ["own%d_%d" % (w, i) for i in range(40)]

    run_threads(*[lambda w=w: worker(w) for w in range(4)])


def test_moves_between_documents_of_threads_that_parse():
    box, made, done = {}, threading.Barrier(3), threading.Event()

    def maker(key):
        box[key] = arbo.fromstring("<%s>%s</%s>" % (key, "".join("<%s_%d a%d='1'/>" % (key, j, j) for j in range(50)),
                                                      key))
        made.wait()
        k = 0
        while not done.is_set():
            arbo.fromstring(document_of(names("%s%d" % (key, k), 2000)))
            k += 1

    def mover():
        made.wait()
        try:
            source, target = box["src"], box["dst"]
            for j in range(50):
                target.append(source[0])
            assert [child.tag for child in target[50:]] == ["src_%d" % j for j in range(50)]
            assert [child.get("a%d" % j) for j, child in enumerate(target[50:])] == ["1"] * 50
            assert len(source) == 0
        finally:
            done.set()

    run_threads(lambda: maker("src"), lambda: maker("dst"), mover)
    reparsed = arbo.fromstring(arbo.tostring(box["dst"]))
    assert [child.tag for child in reparsed] == ["dst_%d" % j for j in range(50)] + ["src_%d" % j for j in range(50)]


# ---- frees of documents no document object owns, and forks, while another thread holds a dictionary ----------
# Another thread holds this thread's dictionary while it processes XIncludes in one of this thread's documents
# with the GIL released; the processing reads a named pipe, so it holds the dictionary until the test writes it
# (including_document, pipe).

class _LoadResolver(arbo.Resolver):
    def resolve(self, url, pubid, context):
        return self.resolve_string("<loaded/>", context)


@needs_wait_probe
def test_documents_a_transform_loaded_go_once_no_other_thread_holds_their_dictionary(pipe):
    # document() parses what a resolver gives into the calling thread's dictionary (and hands libxslt a copy in
    # the transformation's): after an extension function let another thread take that dictionary, that parse and
    # the free of what it parsed wait until the other thread is done
    box, holding, opened, transformed, seen = {}, threading.Event(), threading.Event(), threading.Event(), threading.Event()

    def hold(context):
        holding.set()
        box["writer"] = open(pipe, "w")  # returns once the other thread opens the pipe
        wait_until_dict_held(box["including"])  # it reads the pipe holding this thread's dictionary
        opened.set()
        return "held"

    def transformer():
        box["including"] = including_document(pipe)
        parser = arbo.XMLParser()
        parser.resolvers.add(_LoadResolver())
        stylesheet = arbo.XML(
            '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:t="urn:t">'
            '<xsl:template match="/"><out><xsl:value-of select="t:hold()"/>'
            '<xsl:copy-of select="document(\'loaded.xml\')"/></out></xsl:template></xsl:stylesheet>', parser)
        transform = arbo.XSLT(stylesheet, extensions={("urn:t", "hold"): hold})
        source = arbo.fromstring("<in/>")  # (kept, as the result: their frees would wait for the dictionary too)
        try:
            box["result"] = transform(source)
        finally:
            transformed.set()
            seen.wait()  # (what this thread frees on its way out waits for the dictionary too)

    def includer():
        holding.wait()
        box["including"].getroottree().xinclude()

    def releaser():
        opened.wait()
        try:
            box["waited"] = wait_until_dict_waiters(box["including"], or_else=transformed)
        finally:
            seen.set()
            box["writer"].write("text")
            box["writer"].close()

    run_threads(transformer, includer, releaser)
    assert arbo.tostring(box.pop("result")) == b'<out xmlns:t="urn:t">held<loaded/></out>'
    assert arbo.tostring(box["including"]) == ('<r xmlns:xi="%s">text</r>' % XI).encode()
    assert box["waited"], "the transform parsed or freed a load while another thread held its dictionary"


@needs_wait_probe
@pytest.mark.skipif(not hasattr(os, "fork"), reason="os.fork is needed")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # (3.12+ warns of a fork beside other threads)
def test_a_fork_gives_back_the_dictionaries_other_threads_held(pipe):
    # the child has no thread to finish the processing that held the dictionary at the fork: its edits of that
    # thread's documents must not wait for it
    box, made = {}, threading.Event()

    def includer():
        box["root"] = arbo.fromstring("<r/>")
        including = including_document(pipe)
        made.set()
        including.getroottree().xinclude()  # holds this thread's dictionary while it reads the pipe
        box["included"] = arbo.tostring(including)

    thread = threading.Thread(target=includer)
    thread.start()
    made.wait()
    writer = open(pipe, "w")  # returns once the processing opens the pipe
    try:
        wait_until_dict_held(box["root"])  # it reads the pipe holding that thread's dictionary

        def child():  # edits the parsing thread's document
            arbo.SubElement(box["root"], "child").set("name", "value")
            written = arbo.tostring(box["root"])
            del box["root"]  # (its free reads the dictionary)
            return written.decode()
        assert in_fork_child(child) == '<r><child name="value"/></r>'
    finally:
        writer.write("text")
        writer.close()
        thread.join(JOIN_SECONDS)
    assert box["included"] == ('<r xmlns:xi="%s">text</r>' % XI).encode()


# ---- holds outlive the threads that wait for them ---------------------------------------------------------------
# A thread edits or frees a document of another thread's dictionary while a third thread holds that dictionary:
# the edit waits. The hold then goes from under it: the holder's scope ends (the hold was made for it, the
# dictionary's thread having ended) or the holder's thread ends right after its scope. The waiter keeps a hold of
# its own meanwhile: it comes in once the holder is done, and reads nothing freed.

EDITS_OF_A_WAITING_THREAD = [
    pytest.param(lambda box: box["doc"].set("a", "b"), lambda box: box["doc"].get("a") == "b", id="set"),
    pytest.param(lambda box: arbo.SubElement(box["doc"], "c").tag, lambda box: box["doc"][0].tag == "c",
                 id="SubElement"),
    pytest.param(lambda box: box.pop("freed"), lambda box: "freed" not in box, id="free"),
]


@needs_wait_probe
@pytest.mark.parametrize("edit, done", EDITS_OF_A_WAITING_THREAD)
@pytest.mark.parametrize("holder_ends", [
    pytest.param(False, id="hold-made-for-an-include-in-another-thread"),
    pytest.param(True, id="thread-ends-after-its-include"),
])
def test_a_hold_outlives_its_holders_while_another_thread_waits(pipe, edit, done, holder_ends):
    box, made, edited = {}, threading.Event(), threading.Event()
    old = sys.getswitchinterval()

    def make():
        box["doc"] = arbo.fromstring("<r/>")
        box["freed"] = arbo.fromstring("<f/>")
        box["including"] = including_document(pipe)
        made.set()

    def include():
        box["including"].getroottree().xinclude()  # holds the maker's dictionary while it reads the pipe

    def editor():
        try:
            edit(box)  # (what it gives is dropped at once: a freed document goes here)
        finally:
            edited.set()

    if holder_ends:  # the maker includes: its thread's state goes right after the include, GIL held throughout
        holder = threading.Thread(target=lambda: (make(), include()))
        holder.start()
        made.wait()
    else:  # the maker's thread ends first: the include makes a hold of its own
        run_threads(make)
        holder = threading.Thread(target=include)
        holder.start()
    writer = open(pipe, "w")  # returns once the include opens the pipe
    try:
        wait_until_dict_held(box["doc"])
        edits = threading.Thread(target=editor)
        edits.start()
        waited = wait_until_dict_waiters(box["doc"], or_else=edited)
        sys.setswitchinterval(100 * JOIN_SECONDS)  # the holder keeps the GIL until its thread has ended
    finally:
        writer.write("text")
        writer.close()
    holder.join(JOIN_SECONDS)
    sys.setswitchinterval(old)
    edits.join(JOIN_SECONDS)
    assert not holder.is_alive() and not edits.is_alive(), "the threads wait for each other"
    assert waited, "the edit did not wait for the include"
    assert done(box)
    assert arbo.tostring(box["including"]) == ('<r xmlns:xi="%s">text</r>' % XI).encode()


@needs_wait_probe
def test_a_large_document_of_an_ended_thread_holds_its_dictionary_while_it_goes():
    # its free runs with the GIL released: another thread's edit of a document of that dictionary waits for it
    probe = build_only_module("_kruxtest")
    box = {}
    run_threads(lambda: box.update(big=arbo.fromstring(document_of(names("n", 3000))),
                                   doc=arbo.fromstring("<r/>")))
    edited = threading.Event()

    def free():
        probe.hold_next_free()
        box.pop("big")  # stays inside its first libxml2 free until released below

    def editor():
        try:
            box["doc"].set("a", "b")
        finally:
            edited.set()

    freeing = start_daemon(free)
    try:
        deadline = time.monotonic() + JOIN_SECONDS
        while not probe.free_held():
            assert time.monotonic() < deadline and freeing.is_alive(), "the free never began"
            time.sleep(0.0005)  # polls the state: the order comes from the held free, not from this pause
        held = probe.dict_held_elsewhere(box["doc"])
        edits = start_daemon(editor) if held else None
        waited = held and wait_until_dict_waiters(box["doc"], or_else=edited)
    finally:
        probe.release_free()
    freeing.join(JOIN_SECONDS)
    if edits:
        edits.join(JOIN_SECONDS)
    assert not freeing.is_alive() and not (edits and edits.is_alive()), "the threads wait for each other"
    assert held, "the document was freed with the GIL released and its dictionary free for any thread"
    assert waited and box["doc"].get("a") == "b"


@pytest.mark.parametrize("use", ["edit", "feed"])
def test_python_code_of_a_parse_that_keeps_the_gil_lets_other_threads_use_its_dictionary(use):
    # An event parse keeps the GIL and holds its thread's dictionary; its class lookup (Python code) waits here
    # for another thread that edits a document of that dictionary (with the GIL) or feeds a push parse started on
    # the parsing thread (which holds that dictionary, GIL released). Neither may wait for the parse's hold.
    tags = names("g", 300)
    fed_tags = names("k", 300)
    fed = document_of(fed_tags).encode()
    box, inside, used = {}, threading.Event(), threading.Event()

    class Waiting(arbo.PythonElementClassLookup):
        def lookup(self, document, element):
            if element.tag == tags[100] and not inside.is_set():
                inside.set()
                assert used.wait(JOIN_SECONDS), "the other thread waited for the parse's dictionary"
            return None

    def parsing():
        box["doc"] = arbo.fromstring("<r><x/></r>")
        box["push"] = push = arbo.XMLParser()
        push.feed(fed[:10])  # the push parse takes this thread's dictionary
        parser = arbo.XMLPullParser(events=("start",))
        parser.set_element_class_lookup(Waiting())
        parser.feed(document_of(tags + names("later", 200)))  # names the dictionary lacks, after the wait too
        seen = [element.tag for _, element in parser.read_events()]
        assert seen == ["r"] + tags + names("later", 200)
        box["root"] = parser.close()

    def other():
        assert inside.wait(JOIN_SECONDS)
        if use == "edit":
            for name in names("e", 200):
                arbo.SubElement(box["doc"], name)
            assert [child.tag for child in box["doc"]] == ["x"] + names("e", 200)
        else:
            box["push"].feed(fed[10:])
            assert_children(box["push"].close(), fed_tags)
        used.set()

    run_threads(parsing, other)
    assert inside.is_set() and used.is_set()  # the use ran while the lookup waited inside the parse
    assert_children(box["root"], tags + names("later", 200))


# A thread parses (its GIL released, holding its thread's dictionary) while another edits a document of that
# dictionary in a loop, as a producer and a consumer of its documents do: each edit waits until the parse lets it
# in at a start tag, takes the dictionary over for its write, and hands it back, and the parse goes on. Every edit
# lands with the names it wrote, the parse gives every element, and the audit finds every document whole.

def parsing_a_pipe(pipe, source, box, made, parsed):
    """The target of a thread that makes box["doc"] from source (a document of that thread's dictionary), sets made,
    then parses the named pipe into box["root"] with that dictionary, which it holds while it reads the pipe (read
    once: the encoding is given), and sets parsed once the parse has ended, whatever it raised."""
    def parsing():
        box["doc"] = arbo.fromstring(source)
        made.set()
        try:
            box["root"] = arbo.parse(pipe, arbo.XMLParser(encoding="utf-8")).getroot()
        finally:
            parsed.set()
    return parsing


def _drop_last(parent):
    parent.remove(parent[-1])  # (the removed element goes with its proxy: a free through the dictionary)


EDITS_BESIDE_A_PARSE = [
    pytest.param(lambda doc, other, name: (setattr(doc, "tag", name), doc.tag)[1], id="tag"),
    pytest.param(lambda doc, other, name: (doc.set(name, name), doc.get(name), doc.attrib.pop(name))[1],
                 id="attribute"),
    pytest.param(lambda doc, other, name: (arbo.SubElement(doc, name).tag, _drop_last(doc))[0], id="child"),
    pytest.param(lambda doc, other, name: (other.append(arbo.SubElement(doc, name)), other[-1].tag,
                                           _drop_last(other))[1], id="moved-out"),
    pytest.param(lambda doc, other, name: (doc.append(arbo.SubElement(other, name)), doc[-1].tag,
                                           _drop_last(doc))[1], id="moved-in"),
]


@needs_wait_probe
@pytest.mark.parametrize("edit", EDITS_BESIDE_A_PARSE)
def test_edits_beside_a_parse_of_their_dictionary_are_let_in_and_land(pipe, edit):
    tags = names("p", 20000)
    other = arbo.fromstring("<o/>")  # a document of this thread's dictionary
    box, made, parsed = {}, threading.Event(), threading.Event()

    parsing = parsing_a_pipe(pipe, "<d/>", box, made, parsed)

    def editing():
        assert made.wait(JOIN_SECONDS)
        wait_until_dict_held(box["doc"])  # the first edit waits for the parse
        i = 0
        while not parsed.is_set():
            name = "e%d" % i
            assert edit(box["doc"], other, name) == name
            i += 1

    def writing():
        assert made.wait(JOIN_SECONDS)
        with open(pipe, "w") as writer:  # (opened once the parse opens the pipe)
            box["waited"] = wait_until_dict_waiters(box["doc"], or_else=parsed)
            writer.write(document_of(tags))

    run_threads(parsing, editing, writing)
    assert box["waited"], "the edit did not wait for the parse"
    assert_children(box["root"], tags)


# A thread that comes back for the dictionary as soon as the parse lets it in (an editing loop) is let in for a
# while: its edits go in one after another, each taking the dictionary over and setting it aside for the next. When
# it stops editing inside that while, whatever it does then, the parse takes its dictionary back once the while is
# over and parses on: nothing waits for an edit that does not come.

def _stop_and_wait(doc, parsed):
    assert parsed.wait(JOIN_SECONDS)


def _stop_and_compute(doc, parsed):
    while not parsed.is_set():  # keeps the GIL but for the interpreter's switches
        pass


def _stop_and_read(doc, parsed):
    while not parsed.is_set():  # reads with the dictionary set aside, then with the parse holding it
        assert doc.find("e") is None and [e.tag for e in doc.iter("x")] == ["x"]
        time.sleep(0)


def _stop_and_free(doc, parsed):
    _drop_last(doc)  # a free through the dictionary, in the while
    assert parsed.wait(JOIN_SECONDS)


@needs_wait_probe
@pytest.mark.parametrize("stop", [
    pytest.param(_stop_and_wait, id="waits"),
    pytest.param(_stop_and_compute, id="computes"),
    pytest.param(_stop_and_read, id="reads"),
    pytest.param(_stop_and_free, id="frees"),
])
def test_an_editor_let_in_for_a_while_that_stops_editing_keeps_no_parse_waiting(pipe, stop):
    probe = build_only_module("_kruxtest")
    tags = []  # the elements written so far
    box, made, parsed = {}, threading.Event(), threading.Event()

    parsing = parsing_a_pipe(pipe, "<d><x/><y/></d>", box, made, parsed)

    def editing():
        assert made.wait(JOIN_SECONDS)
        doc = box["doc"]
        wait_until_dict_held(doc)
        i = 0
        while not parsed.is_set():
            doc.tag = "e%d" % i
            i += 1
            if probe.dict_let_in_for_a_while(doc):  # (the parse has not had its dictionary back since this edit)
                box["stopped"] = doc.tag
                stop(doc, parsed)
                break
        doc.tag = "last"

    def writing():
        # elements come until the editor has been let in for a while: whether a let-in is one depends on how the
        # threads run, so the parse goes on until one was (the time limit only catches a hang)
        assert made.wait(JOIN_SECONDS)
        deadline = time.monotonic() + JOIN_SECONDS
        with open(pipe, "w") as writer:
            writer.write("<r>")
            while "stopped" not in box:
                assert time.monotonic() < deadline, "the editor was never let in for a while"
                batch = names("p%d" % len(tags), 5000)
                tags.extend(batch)
                writer.write("".join("<%s/>" % tag for tag in batch))
                writer.flush()
            writer.write("</r>")

    run_threads(parsing, editing, writing)
    assert box["stopped"].startswith("e")
    assert box["doc"].tag == "last"
    assert_children(box["root"], tags)


# A feed goes to libxml2 a chunk at a time (1 MB), each chunk a holding of its own. A parse that let an editing
# loop in lately takes its dictionary again for the next chunk before the waiting editor and lets it in at a start
# tag, as within a chunk; one that let nobody in lately (chunks of comments, which have no start tag) lets the
# editor in first. Either way the edits land and the feed gives every element.

@pytest.mark.parametrize("filler", [pytest.param("<a/>", id="elements"), pytest.param("<!--c-->", id="comments")])
def test_edits_beside_a_feed_of_several_chunks_land(filler):
    tags = names("p", 2000)
    body = "<r>" + filler * (3 * 2**20 // len(filler)) + "".join("<%s/>" % tag for tag in tags) + "</r>"
    box, made, editing_started, parsed = {}, threading.Event(), threading.Event(), threading.Event()

    def parsing():
        box["doc"] = arbo.fromstring("<d/>")
        parser = arbo.XMLParser()
        made.set()
        assert editing_started.wait(JOIN_SECONDS)
        try:
            parser.feed(body)
            box["root"] = parser.close()
        finally:
            parsed.set()

    def editing():
        assert made.wait(JOIN_SECONDS)
        doc, i = box["doc"], 0
        while not parsed.is_set():
            name = "e%d" % i
            doc.tag = name
            assert doc.tag == name
            editing_started.set()
            i += 1
        box["edits"] = i

    run_threads(parsing, editing)
    assert box["edits"] > 0
    assert box["root"].tag == "r" and [child.tag for child in box["root"][-len(tags):]] == tags
    assert len(box["root"]) == 3 * 2**20 // len(filler) + len(tags)  # (comments are children too)


# An edit that needs of the dictionary only strings it already has, and frees none, goes in while a parse holds it:
# a rename of an element in no namespace to a name that an earlier edit of its document interned beside that parse
# (the document keeps such strings), from a name it keeps too. A rename to a name the document has not noted waits
# for the parse to let it in, and lands.

@needs_wait_probe
def test_a_rename_to_a_name_noted_beside_a_parse_goes_in_while_the_parse_holds_the_dictionary(pipe):
    probe = build_only_module("_kruxtest")
    tags = []  # the elements written
    box, made, parsed, first, noted, renamed = ({}, threading.Event(), threading.Event(), threading.Event(),
                                                threading.Event(), threading.Event())

    parsing = parsing_a_pipe(pipe, "<d/>", box, made, parsed)

    def editing():
        assert made.wait(JOIN_SECONDS)
        doc = box["doc"]
        try:
            wait_until_dict_held(doc)
            try:
                doc.tag = "k1"  # waits: the parse has had no input yet
            finally:
                first.set()
            doc.tag = "k2"  # waits for the parse to let it in as well, which notes the name
            noted.set()
            wait_until_dict_held(doc)  # the parse has it back (whatever input it has left, it holds it on)
            held = []
            for i in range(100):
                doc.tag = ("k1", "k2")[i % 2]
                held.append(probe.dict_held_elsewhere(doc))
            box["held"] = held
            box["renamed"] = doc.tag
        finally:
            renamed.set()
        doc.tag = "k3"  # not noted: waits until the parse lets it in (the writer's last elements)

    def writing():
        assert made.wait(JOIN_SECONDS)
        deadline = time.monotonic() + JOIN_SECONDS
        with open(pipe, "w") as writer:  # (opened once the parse opens the pipe)
            try:
                box["waited"] = wait_until_dict_waiters(box["doc"], or_else=first)
                writer.write("<r>")
                # elements come while an edit waits, until both names are noted (a parse lets waiting threads
                # in at a start tag, once it has parsed a while since it last did)
                while wait_until_dict_waiters(box["doc"], or_else=noted):
                    assert time.monotonic() < deadline, "the edits were never let in"
                    batch = names("p%d" % len(tags), 5000)
                    tags.extend(batch)
                    writer.write("".join("<%s/>" % tag for tag in batch))
                    writer.flush()
                assert renamed.wait(JOIN_SECONDS), "a rename of noted names waited for the parse"
            finally:
                batch = names("q", 5000)
                tags.extend(batch)
                writer.write("".join("<%s/>" % tag for tag in batch) + "</r>")

    run_threads(parsing, editing, writing)
    assert box["waited"], "the rename to a name not noted did not wait for the parse"
    assert box["held"] == [True] * 100, "the parse gave its dictionary up during the renames"
    assert box["renamed"] == "k2"
    assert box["doc"].tag == "k3" and arbo.tostring(box["doc"]) == b"<k3/>"
    assert_children(box["root"], tags)


# Renames to noted names, to names never seen and of elements in a namespace, and attributes set, in a loop beside
# a parse of the dictionary: each lands, the parse gives every element, and both documents are whole (serialised
# here; the test builds' audit looks at every name as the documents go).

@pytest.mark.parametrize("start, ns", [
    pytest.param(lambda: arbo.fromstring("<d><c/></d>"), "", id="no-namespace"),
    pytest.param(lambda: arbo.fromstring('<d xmlns="urn:d"><c/></d>'), "{urn:d}", id="default-namespace"),
    pytest.param(lambda: arbo.HTML("<html><body></body></html>"), "", id="html"),
])
def test_renames_and_attributes_beside_a_parse_of_their_dictionary_land(start, ns):
    tags = names("p", 100000)
    box, made, editing_started, parsed = {}, threading.Event(), threading.Event(), threading.Event()

    def parsing():
        box["doc"] = start()
        parser = arbo.XMLParser()
        made.set()
        assert editing_started.wait(JOIN_SECONDS)
        try:
            parser.feed(document_of(tags))
            box["root"] = parser.close()
        finally:
            parsed.set()

    def editing():
        assert made.wait(JOIN_SECONDS)
        doc, i = box["doc"], 0
        child = doc[0]
        while not parsed.is_set() or i < 64:
            name = "u%d" % i if i % 16 == 0 else "k%d" % (i % 12)  # most of them noted after the first rounds
            doc.tag = name
            child.tag = ns + name if i % 4 == 0 else name  # (in the namespace, then out of it)
            child.set("a", name)
            assert (doc.tag, child.tag, child.get("a")) == (name, ns + name if i % 4 == 0 else name, name)
            editing_started.set()
            i += 1
        box["last"] = name, i

    run_threads(parsing, editing)
    name, edits = box["last"]
    child_tag = ns + name if (edits - 1) % 4 == 0 else name
    again = arbo.fromstring(arbo.tostring(box["doc"]))  # (the declarations the renames left behind, as written)
    assert (again.tag, again[0].tag, again[0].attrib) == (name, child_tag, {"a": name})
    assert_children(box["root"], tags)
    assert arbo.tostring(box["root"]) == document_of(tags).encode()
