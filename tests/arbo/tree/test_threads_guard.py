"""Readers that serialise with the GIL released against edits of the same tree from other threads."""
import collections.abc
import io
import threading

import pytest

from conftest import (JOIN_SECONDS, HeldRead, needs_wait_probe, outcome_of, pausing_parser, read_while_held,
                      run_alongside, run_to_end, start_daemon, validate_logging, wait_until_waiting)
from krux import arbo

pytestmark = pytest.mark.threads  # scripts/tsan.sh runs it under ThreadSanitizer


# reads per reader thread; the editor edits over and over until the readers are done
READ_ROUNDS = 500


def make_tree(children=200):
    root = arbo.Element("root")
    for i in range(children):
        child = arbo.SubElement(root, "item", id=str(i))
        child.text = "text %d " % i * 5
        child.tail = "\n"
        arbo.SubElement(child, "sub").text = "x" * 50
    return root


def editor(root):
    counter = [0]

    def edit():
        counter[0] += 1
        n = counter[0]
        new = arbo.SubElement(root, "new", n=str(n))
        new.text = "added"
        root.insert(0, arbo.Element("first"))
        del root[0]
        root.remove(new)
        root[len(root) // 2].text = "changed %d" % n
        root[-1].set("k", str(n))
        if n % 7 == 0:
            moved = root[1]
            other = arbo.Element("other")
            other.append(moved)  # leaves the tree being read
            root.insert(1, moved)  # and comes back
        if n % 11 == 0:
            root.attrib.clear()
            arbo.indent(root[2])
    return edit


def reader(fn):
    def read():
        out = fn()
        assert out  # complete output every time
    return read


@pytest.mark.parametrize("read", [
    pytest.param(lambda root: arbo.tostring(root), id="tostring"),
    pytest.param(lambda root: arbo.tostring(root, method="html"), id="html"),
    pytest.param(lambda root: arbo.tostring(root, method="text"), id="text"),
    pytest.param(lambda root: arbo.tostring(root, method="c14n"), id="c14n"),
    pytest.param(lambda root: arbo.tostring(root.getroottree(), method="c14n"), id="c14n-document"),
    # C14N of a subelement lends its children to a wrapper document: that is a change of the tree
    pytest.param(lambda root: arbo.tostring(root[3], method="c14n") + arbo.tostring(root), id="c14n-subelement"),
])
def test_serialisation_alongside_edits(read):
    root = make_tree()
    doc_root = arbo.ElementTree(root).getroot()
    run_alongside([reader(lambda: read(doc_root))] * 3, editor(doc_root), READ_ROUNDS)
    # what the readers saw last and what is there now are whole documents
    assert arbo.fromstring(arbo.tostring(doc_root)).tag == "root"


def test_reads_of_other_documents_go_on_while_one_is_edited():
    edited = make_tree()
    other = make_tree()
    expected = arbo.tostring(other)
    results = []

    def read_other():
        results.append(arbo.tostring(other) == expected)

    run_alongside([read_other, read_other], editor(edited), READ_ROUNDS)
    assert results and all(results)


def test_write_to_file_alongside_edits(tmp_path):
    root = make_tree(50)
    paths = [tmp_path / ("out%d.xml" % i) for i in range(2)]

    def writer(path):
        def write():
            root.getroottree().write(str(path))
        return write

    run_alongside([writer(p) for p in paths], editor(root), READ_ROUNDS)
    for p in paths:
        assert arbo.parse(str(p)).getroot().tag == "root"


def test_edit_waits_for_a_running_reader():
    # a large tree keeps one serialisation busy long enough for an edit to arrive meanwhile
    root = make_tree(20000)
    started = threading.Event()
    outputs = []

    def serialise():
        started.set()
        outputs.append(arbo.tostring(root))

    t = threading.Thread(target=serialise)
    t.start()
    started.wait()
    for _ in range(50):
        root.append(arbo.Element("late"))
        del root[0]
    t.join()
    assert arbo.fromstring(outputs[0]).tag == "root"


# ---- edits take the guard of the document the element is in once the caller's code has run ------------

def test_reader_goes_on_while_a_slice_assignment_runs_the_callers_generator():
    root = make_tree(20)
    done = threading.Event()

    def items():
        # another thread serialises the tree while the edit is still collecting its items
        start_daemon(lambda: (arbo.tostring(root), done.set()))
        assert done.wait(JOIN_SECONDS), "the reader waited for the caller's generator"
        yield arbo.Element("new")

    root[:] = items()
    assert [child.tag for child in root] == ["new"]


def test_reader_goes_on_while_extend_runs_the_callers_generator():
    root = make_tree(20)
    done = threading.Event()

    def items():
        yield arbo.Element("first")
        start_daemon(lambda: (arbo.tostring(root), done.set()))
        assert done.wait(JOIN_SECONDS), "the reader waited for the caller's generator"
        yield arbo.Element("second")

    root.extend(items())
    assert [child.tag for child in root][-2:] == ["first", "second"]


@needs_wait_probe
def test_slice_assignment_edits_the_document_its_generator_moved_the_element_to():
    root_x = arbo.XML("<x><sub>" + "<c>text</c>tail" * 100 + "</sub></x>")
    sub = root_x[0]
    root_z = arbo.XML("<z/>")

    def items():
        root_z.append(sub)  # the element being edited moves to another document
        # another thread reads z (running no Python code) until the edit waits for it
        releasers.append(HeldRead(root_z).release_once_waiting(main, "document <z>"))
        yield arbo.Element("new")

    releasers = []
    main = threading.current_thread()
    sub[:] = items()  # waits for the reader of the document sub is in now
    releasers[0].join(JOIN_SECONDS)
    assert not releasers[0].is_alive()
    assert releasers[0].waited[0] == "document <z>"
    assert arbo.tostring(root_z) == b"<z><sub><new/></sub></z>"


# ---- the exported C functions take the edit guard ---------------------------------------------------------

@needs_wait_probe
@pytest.mark.parametrize("edit, result", [
    pytest.param(lambda leaf: setattr(leaf, "tail", "t"), b"<r><leaf>x</leaf>t</r>", id="tail"),
    pytest.param(lambda leaf: leaf._setText("v"), b"<r><leaf>v</leaf>tail</r>", id="text"),
])
def test_exported_setters_wait_for_readers(rovevarir, edit, result):
    root = rovevarir.fromstring("<r><leaf>x</leaf>tail</r>")
    leaf = root.leaf
    # another thread reads the document (running no Python code) until the edit waits for it
    releaser = HeldRead(root).release_once_waiting(threading.current_thread(), "document <r>")
    edit(leaf)  # waits until the read is given back
    releaser.join(JOIN_SECONDS)
    assert not releaser.is_alive()
    assert releaser.waited[0] == "document <r>"
    assert arbo.tostring(root) == result


# ---- a thread holding one document's guard never waits for another's -------------------------------------

def cycle_message(wanted, other_waits):
    return ("waiting for %s would deadlock: another thread holds it and waits for %s, which this thread holds"
            % (wanted, other_waits))


def test_callback_reading_a_document_whose_node_moves_meanwhile():
    x = arbo.XML("<x><a/></x>")
    y = arbo.XML("<y><b/><c/></y>")
    in_callback, moved = threading.Event(), threading.Event()
    refused, read = [], []

    def f(context):
        in_callback.set()
        assert moved.wait(JOIN_SECONDS), "the move waited for the extension function"
        read.append(arbo.tostring(x))
        return 1

    def evaluate():
        y.xpath("f()", extensions={(None, "f"): f})

    def move():
        in_callback.wait(JOIN_SECONDS)
        try:
            x.append(y[0])  # needs y, whose reader runs Python code: refused at once rather than waiting
        except RuntimeError as exc:
            refused.append(str(exc))
        moved.set()

    assert run_to_end(evaluate, move) == []
    assert refused == ["cannot change document <y> while an XPath extension function runs in another thread"]
    assert read == [b"<x><a/></x>"]
    assert [child.tag for child in x] == ["a"] and [child.tag for child in y] == ["b", "c"]


def test_transforms_whose_extensions_read_each_others_documents():
    d = arbo.XML("<d>" + "<a/>" * 20 + "</d>")
    e = arbo.XML("<e>" + "<a/>" * 20 + "</e>")

    def other(context, name):
        return (e if name == "d" else d).xpath("count(//a)")

    transform = arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:t="urn:t">'
        '<xsl:template match="/"><r><xsl:for-each select="//a">'
        '<xsl:value-of select="t:other(name(/*))"/></xsl:for-each></r></xsl:template></xsl:stylesheet>'),
        extensions={("urn:t", "other"): other})

    def run(doc):
        for _ in range(20):
            transform(doc)

    errors = run_to_end(lambda: run(d), lambda: run(e))
    # each transform holds its input: when both callbacks wait for the other's, the second to wait raises
    # and its thread stops, so the other then runs alone
    assert len(errors) <= 1
    assert all(str(error) in (cycle_message("document <e>", "document <d>"),
                              cycle_message("document <d>", "document <e>")) for error in errors)


def test_callback_reads_a_document_whose_transform_runs_python_code_in_another_thread():
    x = arbo.XML("<x/>")
    y = arbo.XML("<y/>")
    holding = threading.Event()
    release = threading.Event()

    def hold(context):
        holding.set()
        release.wait(JOIN_SECONDS)
        return 1

    # the transform gives its read of x back while its extension function runs
    transform = arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:t="urn:t">'
        '<xsl:template match="/"><r><xsl:value-of select="t:hold()"/></r></xsl:template></xsl:stylesheet>'),
        extensions={("urn:t", "hold"): hold})
    results = []
    holder = start_daemon(lambda: results.append(str(transform(x)).strip()))
    assert holding.wait(JOIN_SECONDS)
    seen = []

    def f(context):
        seen.append(arbo.tostring(x))
        return 1

    # the callback reads x at once, without waiting for the transform
    try:
        assert y.xpath("f()", extensions={(None, "f"): f}) == 1
    finally:
        release.set()
    holder.join(JOIN_SECONDS)
    assert seen == [b"<x/>"] and results == ['<?xml version="1.0"?>\n<r xmlns:t="urn:t">1</r>']


def test_evaluators_called_from_each_others_callbacks():
    # each evaluation holds its evaluator and its document while its callback calls the other evaluator
    inside = [threading.Event(), threading.Event()]
    evaluators = []
    refused = []

    def callback(me):
        def f(context):
            inside[me].set()
            inside[1 - me].wait(JOIN_SECONDS)
            try:
                evaluators[1 - me]("count(//*)")
            except arbo.XPathError as exc:
                refused.append(str(exc))
            return 1
        return f

    for me in (0, 1):
        evaluators.append(arbo.XPathEvaluator(arbo.XML("<d%d/>" % me), extensions={(None, "f"): callback(me)}))
    assert run_to_end(lambda: evaluators[0]("f()"), lambda: evaluators[1]("f()")) == []
    # a real cycle: the second of the two to wait raises, the first then gets its evaluator
    name = "XPath evaluator <%s>" % type(evaluators[0]).__name__
    assert refused == [cycle_message(name, name)]


# ---- the caller's code runs before the guard: another thread's read never waits for it ----------------------

def read_elsewhere(root):
    """Serialises root in another thread and waits for it: fails when that read waits for this thread."""
    done = threading.Event()
    start_daemon(lambda: (arbo.tostring(root), done.set()))
    assert done.wait(JOIN_SECONDS), "the reader waited for the caller's code"


class ReadingIndex:
    def __init__(self, root, value):
        self.root, self.value = root, value

    def __index__(self):
        read_elsewhere(self.root)
        return self.value


class ReadingInt(int):
    def __repr__(self):
        read_elsewhere(self.root)
        return int.__repr__(self)


class ReadingMapping(collections.abc.Mapping):
    def __init__(self, root, items):
        self.root, self.data = root, dict(items)

    def __getitem__(self, key):
        return self.data[key]

    def __len__(self):
        return len(self.data)

    def __iter__(self):
        read_elsewhere(self.root)
        return iter(self.data)

    def items(self):
        read_elsewhere(self.root)
        return self.data.items()


def delete_missing(root):
    index = ReadingInt(10)
    index.root = root
    with pytest.raises(IndexError):
        del root[index]


@pytest.mark.parametrize("edit", [
    pytest.param(lambda root: root.__setitem__(ReadingIndex(root, 0), arbo.Element("n")), id="item-assignment"),
    pytest.param(lambda root: root.__delitem__(ReadingIndex(root, 0)), id="item-deletion"),
    pytest.param(lambda root: root.__delitem__(slice(ReadingIndex(root, 1), None)), id="slice-deletion"),
    pytest.param(lambda root: root.__setitem__(slice(ReadingIndex(root, 1), None), [arbo.Element("n")]),
                 id="slice-assignment"),
    pytest.param(delete_missing, id="deletion-message"),
    pytest.param(lambda root: arbo.SubElement(root, "s", ReadingMapping(root, {"a": "1"})), id="subelement-attrib"),
    pytest.param(lambda root: arbo.cleanup_namespaces(root, top_nsmap=ReadingMapping(root, {"p": "urn:p"})),
                 id="cleanup-top-nsmap"),
])
def test_edit_runs_the_callers_code_before_taking_the_document(edit):
    root = arbo.XML("<r><a/><b/><c/></r>")
    edit(root)
    assert arbo.tostring(root).startswith(b"<r>")


def test_element_base_text_children_join_before_the_guard():
    made = []

    class Text(str):
        def __radd__(self, other):
            read_elsewhere(made[0])
            return other + str.__str__(self)

    class Item(arbo.ElementBase):
        def __init__(self, *children):
            made.append(self)
            super().__init__(*children)

    item = Item(Text("x"))
    assert item.text == "x"


@needs_wait_probe
def test_tree_builder_appends_under_the_guard():
    made = []

    def factory(tag, attrib, *rest):
        made.append(arbo.Element(tag, attrib))
        return made[-1]

    builder = arbo.TreeBuilder(element_factory=factory)
    builder.start("r", {})
    # another thread reads the document (running no Python code) until the append waits for it
    releaser = HeldRead(made[0]).release_once_waiting(threading.current_thread(), "document <r>")
    builder.start("c", {})  # goes into r once the read is given back
    releaser.join(JOIN_SECONDS)
    assert not releaser.is_alive()
    assert releaser.waited[0] == "document <r>"
    builder.end("c")
    assert arbo.tostring(builder.end("r")) == b"<r><c/></r>"


@needs_wait_probe
def test_document_freed_while_a_reader_waits_for_it():
    # a reader of e's document waits behind a queued move of e; once the move is done nothing else keeps the old
    # document, and the waiting reader must still hold it when it wakes (then it reads e where e now is)
    e = arbo.fromstring("<r><e><k/></e></r>")[0]  # e alone keeps its document
    other = arbo.XML("<o/>")
    results = {}
    held = HeldRead(e)  # a read that runs no Python code
    mover = start_daemon(lambda: other.append(e))
    wait_until_waiting(mover, "document <r>")  # the move queues behind the held read
    reader = start_daemon(lambda: results.setdefault("read", arbo.tostring(e)))
    wait_until_waiting(reader, "document <r>")  # the read queues behind the move
    held.release()
    for thread in (mover, reader):
        thread.join(JOIN_SECONDS)
    assert not any(t.is_alive() for t in (mover, reader))
    assert results == {"read": b"<e><k/></e>"}
    assert e.getparent() is other


def test_dtd_validation_log_handler_runs_after_the_subsets_are_back():
    # libxml2 swaps the document's subsets while it validates, holding the document alone; its log handler runs
    # once they are back and the hold is given back: a serialisation in another thread meanwhile writes the doctype
    tree = arbo.fromstring('<!DOCTYPE r [<!ELEMENT r EMPTY>]><r><x/></r>').getroottree()
    dtd = arbo.DTD(io.StringIO("<!ELEMENT r EMPTY>"))
    inside, release = threading.Event(), threading.Event()
    written = []

    def emit(record):
        if not inside.is_set():
            inside.set()
            release.wait(JOIN_SECONDS)
    validating = start_daemon(lambda: validate_logging(dtd, tree, emit))
    assert inside.wait(JOIN_SECONDS)
    writer = start_daemon(lambda: written.append(arbo.tostring(tree)))
    writer.join(JOIN_SECONDS)  # while the handler is still inside
    assert written == [b'<!DOCTYPE r [\n<!ELEMENT r EMPTY>\n]>\n<r><x/></r>']
    release.set()
    for thread in (validating, writer):
        thread.join(JOIN_SECONDS)
    assert written == [b'<!DOCTYPE r [\n<!ELEMENT r EMPTY>\n]>\n<r><x/></r>']


# ---- a document one thread holds is read by others before or after, never in between -----------------------
# Each holder returns (element, kept, hold): the reads take the element and a proxy of its first child made
# before the hold; hold(pause) runs the holder, whose callback calls pause() while it holds the document.

XI = "http://www.w3.org/2001/XInclude"
XI_FALLBACK = '<xi:include href="missing.xml"><xi:fallback><f/></xi:fallback></xi:include>'


def xinclude_holder():
    class Pausing(arbo.Resolver):
        pause = None

        def resolve(self, url, public_id, context):
            if not url.endswith("in.xml"):
                return None
            self.pause()
            return self.resolve_string("<inc><f/></inc>", context)
    resolver = Pausing()
    parser = arbo.XMLParser()
    parser.resolvers.add(resolver)
    root = arbo.XML('<r xmlns:xi="%s"><a><f/></a>%s<xi:include href="in.xml"/><b/></r>' % (XI, XI_FALLBACK * 20),
                    parser, base_url="file:///nowhere/doc.xml")

    def hold(pause):
        resolver.pause = pause
        arbo.ElementTree(root).xinclude()
    return root, root[0], hold


def dtd_holder():
    # the whole document: libxml2 swaps its subsets while it validates
    root = arbo.fromstring('<!DOCTYPE r [<!ELEMENT r EMPTY>]><r><a><f/></a><b/></r>')
    dtd = arbo.DTD(io.StringIO("<!ELEMENT r EMPTY>"))
    return root, root[0], lambda pause: validate_logging(dtd, root.getroottree(), lambda record: pause())


def lent_xpath_holder():
    # an XPath of a subelement's tree: the element is lent to a document of its own, which its extension
    # function gives back (the element in its place) while it runs
    root = arbo.XML("<r><a><f/></a><b/></r>")
    evaluate = arbo.XPathDocumentEvaluator(arbo.ElementTree(root[0]),
                                           extensions={(None, "p"): lambda context: pause_box[0]() or 1})
    pause_box = []
    return root, root[0], lambda pause: (pause_box.append(pause), evaluate("p()"))


def lent_xpath_lookup_holder():
    # the class lookup of the same evaluation's result gives the lend's hold back too (the element in its place)
    pause_box = []
    root = arbo.XML("<r><a><f/><h/></a><b/></r>", pausing_parser("h", lambda: pause_box[0]()))
    evaluate = arbo.XPathDocumentEvaluator(arbo.ElementTree(root[0]))
    return root, root[0], lambda pause: (pause_box.append(pause), evaluate("h"))


def output_parent_holder():
    # an XSLT extension element that writes into an element of another document, while a template's extension
    # function runs
    root = arbo.XML("<r><a><f/></a><b/></r>")
    pauses = []

    class Into(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            self.process_children(context, output_parent=root[1])
    transform = arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:t="urn:t" '
        'extension-element-prefixes="t"><xsl:template match="/"><o><t:into><w><xsl:value-of select="t:pause()"/>'
        '</w></t:into></o></xsl:template></xsl:stylesheet>'),
        extensions={("urn:t", "into"): Into(), ("urn:t", "pause"): lambda context: pauses[0]() or "p"})

    def hold(pause):
        pauses.append(pause)
        transform(arbo.XML("<in/>"))
    return root, root[0], hold


def event_parse_holder():
    # a chunk whose new element runs the parser's element class lookup: the lookup runs once the chunk gave the
    # document's edit guard back
    pauses = []

    class Pausing(arbo.CustomElementClassLookup):
        def lookup(self, node_type, document, namespace, name):
            if name == "late":
                pauses[0]()
            return None
    parser = arbo.XMLPullParser(events=("start",))
    parser.set_element_class_lookup(Pausing())
    parser.feed(b"<r><a><f/></a><b/>")
    events = list(parser.read_events())
    root, first = events[0][1], events[1][1]

    def hold(pause):
        pauses.append(pause)
        parser.feed(b"<late/>")
    return first, first[0], hold  # the reads keep to a part of the tree the chunk leaves alone


HOLDERS = [
    pytest.param(xinclude_holder, True, id="xinclude"),
    # an extension function and a class lookup of the result give the lend's hold back: every read goes on and sees
    # the element in its place
    pytest.param(lent_xpath_holder, None, id="lent-xpath"),
    pytest.param(lent_xpath_lookup_holder, None, id="lent-xpath-lookup"),
    # a DTD validation's log handler runs once the validation has given the document back: every read goes on
    pytest.param(dtd_holder, None, id="dtd-document"),
    pytest.param(output_parent_holder, None, id="xslt-output-parent"),
    pytest.param(event_parse_holder, None, id="event-parse-chunk"),
]

READS = [
    pytest.param(lambda el, kept: [e.tag for e in el.iter()], True, id="iterate"),
    pytest.param(lambda el, kept: kept.tag, True, id="tag"),
    pytest.param(lambda el, kept: kept.getparent() is el, True, id="getparent"),
    pytest.param(lambda el, kept: el[-1].tag, True, id="index"),
    pytest.param(lambda el, kept: len(list(el)), True, id="proxies"),
    pytest.param(lambda el, kept: [e.tag for e in el.findall(".//f")], True, id="find"),
    pytest.param(lambda el, kept: el.getroottree().docinfo.doctype, True, id="docinfo"),
    pytest.param(lambda el, kept: arbo.tostring(el), False, id="tostring"),
]


@pytest.mark.parametrize("read, with_gil", READS)
@pytest.mark.parametrize("make_holder, exclusive", HOLDERS)
def test_read_in_another_thread_waits_for_the_holder(make_holder, exclusive, read, with_gil):
    element, kept, hold = make_holder()
    goes_on = exclusive is None or (with_gil and not exclusive)
    early, seen = read_while_held(hold, lambda: read(element, kept), waits=not goes_on)
    assert early == goes_on
    if not early:
        assert seen == outcome_of(read, element, kept)  # the tree as the holder left it


@pytest.mark.parametrize("read", [
    pytest.param(lambda root: root.leaf.text, id="child"),
    pytest.param(lambda root: len(root.leaf), id="same-tag-siblings"),
    pytest.param(lambda root: root.countchildren(), id="countchildren"),
])
def test_objectified_read_beside_a_validation_log_handler_goes_on(rovevarir, read):
    root = rovevarir.fromstring('<!DOCTYPE r [<!ELEMENT r EMPTY>]><r><leaf>x</leaf><leaf>y</leaf></r>')
    dtd = arbo.DTD(io.StringIO("<!ELEMENT r EMPTY>"))
    early, seen = read_while_held(lambda pause: validate_logging(dtd, root.getroottree(), lambda record: pause()),
                                  lambda: read(root), waits=False)
    assert early  # the validation's log handler runs once the document is given back: the read goes on
    assert seen == outcome_of(read, root)


def include_round(root):
    root[1:] = arbo.fromstring('<r xmlns:xi="%s">%s<b/></r>' % (XI, XI_FALLBACK * 50))
    arbo.ElementTree(root).xinclude()


def dtd_round(root):
    arbo.DTD(io.StringIO("<!ELEMENT r EMPTY>")).validate(root.getroottree())


def pull_rounds(parser, start, tag):
    """Rounds of an event-collecting parse: each feeds an element into the element `tag` whose text grows over
    many chunks (libxml2 moves the text as it grows), reads the events and cuts the new element off again."""
    parser.feed(start)
    root = next(el for event, el in parser.read_events() if el.tag == tag)

    def round():
        parser.feed(b"<y>")
        for _ in range(100):
            parser.feed(b"t" * 97)
        parser.feed(b"</y>")
        list(parser.read_events())
        del root[1:]
    return root, round


def stress_xinclude():
    root = arbo.XML("<r><a><f/></a></r>")
    return root, lambda: include_round(root)


def stress_dtd():
    root = arbo.fromstring('<!DOCTYPE r [<!ELEMENT r EMPTY>]><r><a><f/></a>' + '<b>text</b>' * 200 + '</r>')
    return root, lambda: dtd_round(root)


@pytest.mark.parametrize("read, with_gil", READS)
@pytest.mark.parametrize("make, rounds", [
    pytest.param(stress_xinclude, 300, id="xinclude"),
    pytest.param(stress_dtd, 1000, id="dtd-document"),
    pytest.param(lambda: pull_rounds(arbo.XMLPullParser(events=("start", "end")), b"<r><a><f/></a>", "r"), 5000,
                 id="pull-parser"),
    pytest.param(lambda: pull_rounds(arbo.HTMLPullParser(events=("start", "end")), b"<div><a><f></f></a>", "div"), 5000,
                 id="html-pull-parser"),
])
def test_reads_alongside_a_holder_over_and_over(make, rounds, read, with_gil):
    root, round = make()
    kept = root[0]
    # the holder's rounds are counted; the reads go on until they are done
    run_alongside([round], lambda: read(root, kept), rounds)


@pytest.mark.parametrize("read", [
    pytest.param(lambda other: arbo.tostring(other), id="tostring"),
    pytest.param(lambda other: arbo.ElementTree(other).write(io.BytesIO()), id="write"),
])
def test_reads_of_a_document_an_open_element_was_moved_into(read):
    # the parse goes on building into the open element, now in another document: each chunk holds that one too
    root, round = pull_rounds(arbo.XMLPullParser(events=("start", "end")), b"<r><a>", "a")
    other = arbo.Element("p")
    other.append(root)
    run_alongside([round], lambda: read(other), 3000)


def test_walk_whose_class_lookup_lets_a_holder_in_waits_for_it():
    # the class lookup of a walk's first new proxy runs while another thread starts XInclude on the document:
    # the walk goes on once the XInclude is done, from the node it had reached
    in_lookup, holder_inside, release = threading.Event(), threading.Event(), threading.Event()

    class Lookup(arbo.CustomElementClassLookup):
        def lookup(self, node_type, document, namespace, name):
            if name == "a" and not in_lookup.is_set():
                in_lookup.set()
                holder_inside.wait(JOIN_SECONDS)
            return None

    class Pausing(arbo.Resolver):
        def resolve(self, url, public_id, context):
            holder_inside.set()
            release.wait(JOIN_SECONDS)
            return self.resolve_string("<inc/>", context)
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Lookup())
    parser.resolvers.add(Pausing())
    root = arbo.XML('<r xmlns:xi="%s"><a/><b/><xi:include href="in.xml"/><c/></r>' % XI, parser,
                    base_url="file:///nowhere/doc.xml")
    seen = []
    walker = start_daemon(lambda: seen.append([e.tag for e in root[:]]))  # one call makes every proxy
    assert in_lookup.wait(JOIN_SECONDS)
    holder = start_daemon(lambda: arbo.ElementTree(root).xinclude())
    assert holder_inside.wait(JOIN_SECONDS)
    walker.join(0.3)
    early = bool(seen)
    release.set()
    for thread in (walker, holder):
        thread.join(JOIN_SECONDS)
    assert not walker.is_alive() and not holder.is_alive()
    assert not early
    assert seen == [["a", "b", "inc", "c"]]


def test_proxies_made_beside_a_gil_free_read_write_nothing_into_its_tree():
    # XPath's sort reads each element's content (libxml2's order stamp) with the GIL released: a proxy made in
    # another thread meanwhile climbs without leaving its answer there, and leaves it once the read is over
    kt = pytest.importorskip("_kruxtest")
    depth = 40
    tree = arbo.ElementTree(arbo.XML("<a>" * depth + "<leaf/>" + "</a>" * depth))
    inside, release = threading.Event(), threading.Event()

    def pause(context):
        inside.set()
        release.wait(JOIN_SECONDS)
        return 1
    holder = start_daemon(lambda: tree.xpath("f()", extensions={(None, "f"): pause}))

    def climb():
        before = kt.liveness_steps()
        leaf = tree.xpath("//leaf")[0]
        steps = kt.liveness_steps() - before
        del leaf
        return steps
    assert inside.wait(JOIN_SECONDS)
    during = [climb(), climb()]
    overlapped = holder.is_alive()
    release.set()
    holder.join(JOIN_SECONDS)
    assert overlapped and not holder.is_alive()
    after = [climb(), climb()]
    assert during[0] > depth and during[1] > depth  # nothing left behind: the second proxy climbs again
    assert after[0] > depth and after[1] < depth     # the first climb after the read leaves its answer
