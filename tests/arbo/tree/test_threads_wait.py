"""Threads wait for busy documents, parsers, feeds and XPath evaluators; only a wait that would close a cycle
of waits raises, in the one thread whose wait would close it."""
import functools
import io
import logging
import signal
import sys
import threading
import time

import pytest

from conftest import (JOIN_SECONDS, LENT_TO_RUNNING, UNDER_ASAN, ActingStr, build_only_module, hand_off_after,
                      HeldRead, lend_holder, map_in_pool, needs_wait_probe, outcome_of, pausing_parser, read_held_until,
                      run_to_end, start_daemon, validate_logging, wait_until_waiting)
from krux import arbo
from krux.html import diff

pytestmark = pytest.mark.threads  # scripts/tsan.sh runs it under ThreadSanitizer


STYLESHEET = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:f="urn:f" '
              'exclude-result-prefixes="f"><xsl:template match="/"><out><xsl:for-each select="//i"><v><xsl:value-of select="%s"/></v>'
              '</xsl:for-each></out></xsl:template></xsl:stylesheet>')
KEYS = 50
OPERATIONS = 200


def cycle_message(wanted, other_waits, last=None):
    if last is None:
        return ("waiting for %s would deadlock: another thread holds it and waits for %s, which this thread holds"
                % (wanted, other_waits))
    return ("waiting for %s would deadlock: another thread holds it and waits for %s, and through other waiting "
            "threads for %s, which this thread holds" % (wanted, other_waits, last))


def lookup_table():
    return "<t>" + "".join("<e k='k%d' v='v%d'/>" % (i, i) for i in range(KEYS)) + "</t>"


def input_document(n):
    return arbo.XML("<d>" + "".join("<i r='k%d'/>" % ((n + j) % KEYS) for j in range(10)) + "</d>")


def expected_output(n):
    return "".join("<v>v%d</v>" % ((n + j) % KEYS) for j in range(10))


def transform_output(transform, doc):
    return str(transform(doc)).split("<out>", 1)[1].split("</out>", 1)[0]


class LookupResolver(arbo.Resolver):
    """Serves lookup:table, from a string or through a parse with a shared parser."""

    def __init__(self, shared_parser=None):
        super().__init__()
        self.shared_parser = shared_parser

    def resolve(self, url, pubid, context):
        if url != "lookup:table":
            return None
        if self.shared_parser is None:
            return self.resolve_string(lookup_table(), context)
        tree = arbo.fromstring(lookup_table(), self.shared_parser)
        return self.resolve_string(arbo.tostring(tree), context)


# ---- the seven programs: ordinary pools whose threads wait for each other without a cycle ---------------------

def xslt_calling_a_shared_xpath():
    lookup = arbo.XML(lookup_table())
    find = arbo.XPath("string(//e[@k=$k]/@v)")
    transform = arbo.XSLT(arbo.XML(STYLESHEET % "f:lookup(string(@r))"),
                          extensions={("urn:f", "lookup"): lambda ctx, k: find(lookup, k=k)})
    return lambda n: transform_output(transform, input_document(n)) == expected_output(n)


def xslt_parsing_with_a_shared_parser():
    parser = arbo.XMLParser()

    def lookup(ctx, k):
        return arbo.fromstring("<v>%s</v>" % k.replace("k", "v"), parser).text
    transform = arbo.XSLT(arbo.XML(STYLESHEET % "f:lookup(string(@r))"), extensions={("urn:f", "lookup"): lookup})
    return lambda n: transform_output(transform, input_document(n)) == expected_output(n)


def stylesheet_loading_through_a_resolver(shared_parser):
    def make():
        parser = arbo.XMLParser()
        parser.resolvers.add(LookupResolver(shared_parser))
        style = arbo.XML(STYLESHEET % "document('lookup:table')//e[@k=current()/@r]/@v", parser)
        transform = arbo.XSLT(style)
        return lambda n: transform_output(transform, input_document(n)) == expected_output(n)
    return make


def counting_transform():
    """A plain transform of the lookup table: <n> with its number of entries."""
    return arbo.XSLT(arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                              '<xsl:template match="/"><n><xsl:value-of select="count(//e)"/></n></xsl:template>'
                              '</xsl:stylesheet>'))


def extension_reading_a_document_others_transform():
    lookup = arbo.XML(lookup_table())
    plain = counting_transform()
    transform = arbo.XSLT(arbo.XML(STYLESHEET % "f:lookup(string(@r))"),
                          extensions={("urn:f", "lookup"): lambda ctx, k: lookup.xpath("string(//e[@k=$k]/@v)", k=k)})

    def one(n):
        if n % 2:
            return str(plain(lookup)).endswith("<n>%d</n>\n" % KEYS)
        return transform_output(transform, input_document(n)) == expected_output(n)
    return one


def half_transform_d_reading_e_half_transform_e():
    d = input_document(7)
    e = arbo.XML(lookup_table())
    plain = counting_transform()
    transform = arbo.XSLT(arbo.XML(STYLESHEET % "f:lookup(string(@r))"),
                          extensions={("urn:f", "lookup"): lambda ctx, k: e.xpath("string(//e[@k=$k]/@v)", k=k)})

    def one(n):
        if n % 2:
            return str(plain(e)).endswith("<n>%d</n>\n" % KEYS)
        return transform_output(transform, d) == expected_output(7)
    return one


def element_xpath_calling_a_shared_xpath():
    lookup = arbo.XML(lookup_table())
    find = arbo.XPath("string(//e[@k=$k]/@v)")

    def one(n):
        if n % 2:
            return find(lookup, k="k%d" % (n % KEYS)) == "v%d" % (n % KEYS)
        doc = input_document(n)
        got = doc.xpath("f(string(//i[1]/@r))", extensions={(None, "f"): lambda ctx, k: find(lookup, k=k)})
        return got == "v%d" % (n % KEYS)
    return one


def shared_xpath_from_extensions_reading_a_document_now_and_then_edited():
    lookup = arbo.XML(lookup_table())
    other = arbo.XML(lookup_table())
    find = arbo.XPath("string(//e[@k=$k]/@v)")

    def one(n):
        k = "k%d" % (n % KEYS)
        if n % 10 == 0:
            try:
                lookup.set("g", str(n))
            except RuntimeError as exc:  # beside another thread's extension function reading lookup: at once
                return str(exc) == "cannot change document <t> while an XPath extension function runs in another thread"
            return True
        if n % 2:
            return find(lookup, k=k) == "v%d" % (n % KEYS)
        # the extension runs while this thread reads lookup, and waits for the evaluator
        return lookup.xpath("f()", extensions={(None, "f"): lambda ctx: find(other, k=k)}) == "v%d" % (n % KEYS)
    return one


PROGRAMS = [
    pytest.param(xslt_calling_a_shared_xpath, id="xslt-extension-calls-shared-xpath"),
    pytest.param(xslt_parsing_with_a_shared_parser, id="xslt-extension-parses-with-shared-parser"),
    pytest.param(stylesheet_loading_through_a_resolver(None), id="document()-through-resolver"),
    pytest.param(stylesheet_loading_through_a_resolver(arbo.XMLParser()),
                 id="document()-through-resolver-parsing-with-shared-parser"),
    pytest.param(extension_reading_a_document_others_transform, id="extension-reads-document-others-transform"),
    pytest.param(half_transform_d_reading_e_half_transform_e, id="transform-d-reading-e-and-transform-e"),
    pytest.param(element_xpath_calling_a_shared_xpath, id="element-xpath-extension-calls-shared-xpath"),
    pytest.param(shared_xpath_from_extensions_reading_a_document_now_and_then_edited,
                 id="shared-xpath-direct-and-from-extensions-with-edits"),
]


@pytest.mark.parametrize("workers", [4, 8])
@pytest.mark.parametrize("program", PROGRAMS)
def test_pool_without_a_cycle_waits_and_gets_every_result(program, workers):
    assert all(map_in_pool(program(), OPERATIONS, workers))


def test_pool_of_the_issue_reproducer():
    lookup = arbo.fromstring(lookup_table())
    find = arbo.XPath("string(//e[@k=$k]/@v)")
    ns = arbo.FunctionNamespace("urn:wait-test")
    ns["lookup"] = lambda ctx, k: find(lookup, k=k)
    try:
        transform = arbo.XSLT(arbo.XML((STYLESHEET % "f:lookup(string(@r))").replace('"urn:f"', '"urn:wait-test"')))
        outputs = map_in_pool(lambda n: transform_output(transform, input_document(n)), OPERATIONS, 8)
    finally:
        del ns["lookup"]
    assert outputs == [expected_output(n) for n in range(len(outputs))]


# ---- real cycles: exactly one thread raises, the others finish --------------------------------------------------

def cross_reading_transforms(docs):
    """Transforms of docs in threads of their own, each extension reading the next document once every
    transform is inside its extension; returns the messages of what the extensions raised and the outputs."""
    inside = threading.Barrier(len(docs), timeout=JOIN_SECONDS)
    raised = []

    def make(i):
        def read_next(context):
            inside.wait()
            try:
                arbo.tostring(docs[(i + 1) % len(docs)])
            except RuntimeError as exc:
                raised.append(str(exc))
            return 1
        return arbo.XSLT(arbo.XML(STYLESHEET % "f:next()"), extensions={("urn:f", "next"): read_next})

    transforms = [make(i) for i in range(len(docs))]
    outputs = [None] * len(docs)

    def run(i):
        outputs[i] = transform_output(transforms[i], docs[i])
    assert run_to_end(*[functools.partial(run, i) for i in range(len(docs))]) == []
    return raised, outputs


TWO_DOCUMENTS = [
    pytest.param(lambda: [arbo.XML("<d><i/></d>"), arbo.XML("<e><i/></e>")],
                 ["document <d>", "document <e>"], id="named-by-root-tag"),
    pytest.param(lambda: [arbo.XML("<p:d xmlns:p='urn:p'><i/></p:d>"),
                          arbo.XML("<e><i/></e>", base_url="http://example.org/e.xml")],
                 ["document <p:d>", "document 'http://example.org/e.xml'"], id="named-by-prefixed-tag-and-url"),
]


@pytest.mark.parametrize("make, names", TWO_DOCUMENTS)
def test_two_validations_reading_each_others_document_both_finish(make, names):
    # each thread validates its own document (held alone) and its log callback reads the other's: the callback
    # runs once the validation has given its document back, so both reads go on
    docs = make()
    inside = threading.Barrier(2, timeout=JOIN_SECONDS)
    raised = []

    def validate(i):
        first = []

        def read_other():
            if not first:  # the first error logged
                first.append(True)
                inside.wait()
                try:
                    arbo.tostring(docs[1 - i])
                except RuntimeError as exc:
                    raised.append(str(exc))
        validate_alone(docs[i], read_other)
    assert run_to_end(*[functools.partial(validate, i) for i in range(2)]) == []
    assert raised == []


@pytest.mark.parametrize("make, names", TWO_DOCUMENTS)
def test_two_lent_evaluations_reading_each_others_document_both_finish(make, names):
    # each thread evaluates XPath on a subelement's tree (the element lent) and its extension function reads the
    # other's document: the lend's hold is given back (the element in its place) while the function runs
    docs = make()
    inside = threading.Barrier(2, timeout=JOIN_SECONDS)
    read = []

    def evaluate(i):
        def read_other(context):
            inside.wait()
            read.append(arbo.tostring(docs[1 - i]))
            return 1
        evaluator = arbo.XPathDocumentEvaluator(arbo.ElementTree(docs[i][0]), extensions={(None, "f"): read_other})
        assert evaluator("f() + count(/*)") == 2  # and lent again after
    assert run_to_end(*[functools.partial(evaluate, i) for i in range(2)]) == []
    assert sorted(read) == sorted(arbo.tostring(doc) for doc in docs)


def test_two_lent_evaluations_whose_lookups_read_each_others_document_both_finish():
    # the class lookup of each lent evaluation's result runs with the element back in its place and the lend's hold
    # given back like a read, and reads the other's document: both reads go on
    inside = threading.Barrier(2, timeout=JOIN_SECONDS)
    read = []

    def read_other():
        i = 0 if threading.current_thread().name == "0" else 1
        inside.wait()
        read.append(arbo.tostring(docs[1 - i]))
    docs = [arbo.XML("<%s><i><k/></i></%s>" % (tag, tag), pausing_parser("k", read_other)) for tag in "de"]

    def evaluate(i):
        threading.current_thread().name = str(i)
        assert [k.getparent().getparent() for k in arbo.ElementTree(docs[i][0]).xpath("k")] == [docs[i]]
    assert run_to_end(*[functools.partial(evaluate, i) for i in range(2)]) == []
    assert sorted(read) == [b"<d><i><k/></i></d>", b"<e><i><k/></i></e>"]


@pytest.mark.parametrize("make, names", TWO_DOCUMENTS)
def test_two_holders_reading_each_others_document_raise_in_one_thread(make, names):
    # each thread holds its document alone (a lend) while its code reads the other's document: a real cycle, whose
    # message names both documents
    hold_lend = lend_holder()
    inside = threading.Barrier(2, timeout=JOIN_SECONDS)
    raised = []
    docs = make()

    def hold(i):
        def read_other():
            inside.wait()
            try:
                arbo.tostring(docs[1 - i])
            except RuntimeError as exc:
                raised.append(str(exc))
        hold_lend(docs[i][0], read_other)
    assert run_to_end(*[functools.partial(hold, i) for i in range(2)]) == []
    assert raised in ([cycle_message(names[1], names[0])], [cycle_message(names[0], names[1])])


@pytest.mark.parametrize("make, names", TWO_DOCUMENTS)
def test_two_transforms_reading_each_others_input_both_finish(make, names):
    # each transform's hold of its input is paused while its extension runs: the other one's read goes on
    raised, outputs = cross_reading_transforms(make())
    assert (raised, outputs) == ([], ["<v>1</v>", "<v>1</v>"])


def test_three_transforms_in_a_ring_all_finish():
    raised, outputs = cross_reading_transforms([arbo.XML("<d%d><i/></d%d>" % (i, i)) for i in range(3)])
    assert (raised, outputs) == ([], ["<v>1</v>"] * 3)


def test_parse_and_transform_waiting_for_each_other_both_finish():
    # one thread parses with a parser whose resolver reads d; the other transforms d and parses with that parser:
    # the transform's hold of d is paused while its extension waits for the parser, so the resolver's read goes on
    d = arbo.XML("<d><i/></d>")
    parser = arbo.XMLParser(load_dtd=True)
    both = threading.Barrier(2, timeout=JOIN_SECONDS)
    raised = []

    class ReadsD(arbo.Resolver):
        def resolve(self, url, pubid, context):
            both.wait()
            try:
                arbo.tostring(d)
            except RuntimeError as exc:
                raised.append((RuntimeError, str(exc)))
            return self.resolve_string('<!ENTITY x "v">', context)
    parser.resolvers.add(ReadsD())

    def parse_with(context):
        both.wait()
        try:
            arbo.fromstring("<a/>", parser)
        except arbo.ParserError as exc:
            raised.append((arbo.ParserError, str(exc)))
        return 1
    transform = arbo.XSLT(arbo.XML(STYLESHEET % "f:parse()"), extensions={("urn:f", "parse"): parse_with})
    text = '<!DOCTYPE r SYSTEM "x.dtd"><r>&x;</r>'
    answers = {}
    assert run_to_end(lambda: answers.update(parsed=arbo.fromstring(text, parser).text),
                      lambda: answers.update(transformed=transform_output(transform, d))) == []
    assert (raised, answers) == ([], {"parsed": "v", "transformed": "<v>1</v>"})


def test_evaluator_and_document_waiting_for_each_other_both_finish():
    # one thread evaluates a shared XPath whose extension reads d; the other transforms d and calls that XPath:
    # the transform's hold of d is paused while its extension waits for the evaluator, so the read goes on
    d = arbo.XML("<d><i/></d>")
    both = threading.Barrier(2, timeout=JOIN_SECONDS)
    raised = []

    calls = []

    def reads_d(context):
        calls.append(1)
        if len(calls) == 1:  # the other thread's later call of the same evaluator goes straight on
            both.wait()
        try:
            arbo.tostring(d)
        except RuntimeError as exc:
            raised.append((RuntimeError, str(exc)))
        return 1
    shared = arbo.XPath("f()", extensions={(None, "f"): reads_d})

    def call_shared(context):
        both.wait()
        try:
            shared(arbo.XML("<other/>"))
        except arbo.XPathError as exc:
            raised.append((arbo.XPathError, str(exc)))
        return 1
    transform = arbo.XSLT(arbo.XML(STYLESHEET % "f:call()"), extensions={("urn:f", "call"): call_shared})
    answers = {}
    assert run_to_end(lambda: answers.update(evaluated=shared(arbo.XML("<x/>"))),
                      lambda: answers.update(transformed=transform_output(transform, d))) == []
    assert (raised, answers) == ([], {"evaluated": 1.0, "transformed": "<v>1</v>"})


def test_read_queued_behind_an_edit_that_waits_for_it_passes_the_edit():
    # a reads d and waits for the parser that b parses with; b's resolver reads d too. a's read is paused while
    # its extension function runs, so q's edit of d raises at once, naming it, instead of queueing for a's read,
    # and b's read goes on beside a's: no cycle of holds, and nothing waits for the Python code
    d = arbo.XML("<d><i/></d>")
    parser = arbo.XMLParser(load_dtd=True)
    a_inside, b_inside, a_go, b_go, q_done = (threading.Event() for _ in range(5))
    raised = []

    class ReadsD(arbo.Resolver):
        def resolve(self, url, pubid, context):
            threads["b"] = threading.current_thread()
            b_inside.set()
            b_go.wait(JOIN_SECONDS)
            try:
                arbo.tostring(d)
            except RuntimeError as exc:
                raised.append((RuntimeError, str(exc)))
            return self.resolve_string('<!ENTITY x "v">', context)
    parser.resolvers.add(ReadsD())

    def parse_with(context):
        a_inside.set()
        a_go.wait(JOIN_SECONDS)
        try:
            arbo.fromstring("<a/>", parser)
        except arbo.ParserError as exc:
            raised.append((arbo.ParserError, str(exc)))
        return 1

    threads = {}

    def edit_d():
        a_inside.wait(JOIN_SECONDS)
        threads["q"] = outcome_of(d.append, arbo.Element("q"))
        q_done.set()

    def conduct():
        assert a_inside.wait(JOIN_SECONDS) and b_inside.wait(JOIN_SECONDS)
        assert q_done.wait(JOIN_SECONDS), "q's edit waited for a's extension function"
        b_go.set()
        a_go.set()
    assert run_to_end(lambda: d.xpath("f()", extensions={(None, "f"): parse_with}),
                      lambda: arbo.fromstring('<!DOCTYPE r SYSTEM "x.dtd"><r>&x;</r>', parser),
                      edit_d, conduct) == []
    assert raised == []
    assert threads["q"] == ("RuntimeError: cannot change document <d> while an XPath extension function runs in "
                            "another thread")
    assert [child.tag for child in d] == ["i"]


def shared_xpath():
    """use(doc): a string read from doc by one compiled XPath that every thread shares."""
    find = arbo.XPath("string(//e/@v)")
    return find


def shared_parser():
    """use(doc): a string read from doc by the resolver of a parse with one parser that every thread shares."""
    parser = arbo.XMLParser(load_dtd=True)
    current = threading.local()

    class ReadsDoc(arbo.Resolver):
        def resolve(self, url, pubid, context):
            return self.resolve_string('<!ENTITY x "%s">' % current.doc.xpath("string(//e/@v)"), context)
    parser.resolvers.add(ReadsDoc())

    def use(doc):
        current.doc = doc
        return arbo.fromstring('<!DOCTYPE r SYSTEM "x.dtd"><r>&x;</r>', parser).text
    return use


@pytest.mark.parametrize("shared", [shared_xpath, shared_parser], ids=["xpath", "parser"])
def test_read_holding_a_shared_lock_passes_an_edit_queued_for_its_document(shared):
    # R reads lookup and, from its callback, uses the shared thing on other; X holds the shared thing and reads
    # lookup. R's read is paused while its callback runs: E's edit of lookup raises at once, naming it, rather than
    # queue for R, and X's read goes on
    lookup, other = arbo.XML("<t><e k='a' v='1'/></t>"), arbo.XML("<t><e k='b' v='2'/></t>")
    use = shared()
    r_inside, e_done = threading.Event(), threading.Event()
    out = {}

    def r():
        def f(context):
            r_inside.set()
            assert e_done.wait(JOIN_SECONDS), "E waited for R"
            return use(other)
        out["R"] = lookup.xpath("f()", extensions={(None, "f"): f})

    def e():
        r_inside.wait(JOIN_SECONDS)
        out["E"] = outcome_of(lookup.set, "g", "1")
        e_done.set()

    def x():
        assert e_done.wait(JOIN_SECONDS)
        out["X"] = use(lookup)
    assert run_to_end(r, e, x) == []
    assert out == {"R": "2", "X": "1",
                   "E": "RuntimeError: cannot change document <t> while an XPath extension function runs in "
                        "another thread"}
    assert lookup.get("g") is None


@needs_wait_probe
def test_feed_waited_for_while_holding_a_document_finishes():
    # the first feed's target edits y, which the second thread reads while it waits for the feed lock: that read is
    # paused while its extension function runs, so the edit raises at once, naming it, and both feeds finish
    y = arbo.XML("<y><a/></y>")
    feeding = threading.Event()
    raised = []
    threads = {}

    class Target:
        def start(self, tag, attrib, *rest):
            if tag == "go":
                feeding.set()
                # the other thread reads y and waits for this feed
                wait_until_waiting(lambda: threads.get("f"), "feed of parser <XMLParser>")
                try:
                    y.append(arbo.Element("new"))
                except RuntimeError as exc:
                    raised.append((RuntimeError, str(exc)))

        def end(self, tag):
            pass

        def data(self, d):
            pass

        def close(self):
            return None
    parser = arbo.XMLParser(target=Target())

    def f(context):
        threads["f"] = threading.current_thread()
        feeding.wait(JOIN_SECONDS)  # the first feed holds the feed lock
        try:
            parser.feed("<x/>")
        except arbo.ParserError as exc:
            raised.append((arbo.ParserError, str(exc)))
        return 1
    assert run_to_end(lambda: parser.feed("<root><go/>"), lambda: y.xpath("f()", extensions={(None, "f"): f})) == []
    assert raised == [(RuntimeError,
                       "cannot change document <y> while an XPath extension function runs in another thread")]


# ---- waits that close no cycle ------------------------------------------------------------------------------------

@needs_wait_probe
def test_callback_waits_for_a_parser_another_thread_holds():
    # the parser is busy in another thread's resolver, which waits for nothing this thread holds
    parser = arbo.XMLParser(load_dtd=True)
    resolving = threading.Event()
    release = threading.Event()

    class Slow(arbo.Resolver):
        def resolve(self, url, pubid, context):
            resolving.set()
            release.wait(JOIN_SECONDS)
            return self.resolve_string('<!ENTITY x "v">', context)
    parser.resolvers.add(Slow())
    parsed = []

    def parse_slowly():
        parsed.append(arbo.fromstring('<!DOCTYPE r SYSTEM "x.dtd"><r>&x;</r>', parser).text)

    def f(context):
        resolving.wait(JOIN_SECONDS)
        me = threading.current_thread()
        start_daemon(lambda: (wait_until_waiting(me, "parser <XMLParser>"), release.set()))
        return arbo.fromstring("<inner/>", parser).tag  # waits for the other parse, holding y

    y = arbo.XML("<y/>")
    results = []
    assert run_to_end(parse_slowly, lambda: results.append(y.xpath("f()", extensions={(None, "f"): f}))) == []
    assert (parsed, results) == (["v"], ["inner"])


SEEN_STYLESHEET = arbo.XML(
    '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:f="urn:f" '
    'exclude-result-prefixes="f"><xsl:template match="/"><out><xsl:for-each select="*"><xsl:value-of select="f:seen(.)"/>'
    '</xsl:for-each></out></xsl:template></xsl:stylesheet>')


@needs_wait_probe
@pytest.mark.parametrize("operation, answer", [
    pytest.param(lambda sub, ext: str(arbo.XSLT(SEEN_STYLESHEET, extensions=ext)(sub)),
                 repr('<?xml version="1.0"?>\n<out>ok</out>\n'), id="xslt-of-the-element"),
    pytest.param(lambda sub, ext: str(arbo.XSLT(SEEN_STYLESHEET, extensions=ext)(arbo.ElementTree(sub))),
                 repr('<?xml version="1.0"?>\n<out>ok</out>\n'), id="xslt-of-its-tree"),
    pytest.param(lambda sub, ext: arbo.XPath("f:seen(.)", namespaces={"f": "urn:f"}, extensions=ext)(sub),
                 "'ok'", id="xpath-of-the-element"),
    pytest.param(lambda sub, ext: arbo.ElementTree(sub).xpath("f:seen(.)", namespaces={"f": "urn:f"}, extensions=ext),
                 "'ok'", id="xpath-of-its-tree"),
])
def test_an_element_moved_while_its_operation_waits_is_read_where_it_is_then(operation, answer):
    # r is read in another thread; an edit that moves sub into o queues for r, then the operation on sub does: it
    # runs once the move is done, on sub in o, and its extension function is handed sub itself
    r, o = arbo.XML("<r><sub><x/></sub><t/></r>"), arbo.XML("<o/>")
    sub = r[0]
    seen, answers = [], []

    def record(context, nodes):
        seen.append((nodes[0] is sub, outcome_of(lambda: context.context_node is sub), nodes[0].getparent().tag))
        return "ok"
    with hand_off_after(0):  # a lock given back goes to the thread that queued first
        held = HeldRead(r)  # a read that runs no Python code
        mover = start_daemon(o.append, sub)
        wait_until_waiting(mover, "document <r>")
        worker = start_daemon(lambda: answers.append(outcome_of(operation, sub, {("urn:f", "seen"): record})))
        wait_until_waiting(worker, "document <r>")
        held.release()
        for thread in (mover, worker):
            thread.join(JOIN_SECONDS)
    assert (answers, seen, sub.getparent() is o) == ([answer], [(True, "True", "o")], True)


# ---- what a waiting thread can count on: a wake reaches a waiter that can go, and no loop starves it -------------

LOST_WAKE_TRIALS = 30  # the stall came in about one trial in four while readers with the GIL held dropped the wake
DTD_OF_R = "<!ELEMENT r ANY><!ELEMENT s ANY><!ELEMENT x ANY><!ELEMENT t ANY>"


def lend_ending_before_waiters(dtd):
    """One trial: readers with the GIL held wait out a lend of root's first child, and a whole-document DTD
    validation waits too; a query loop and a busy thread run once the lend ends. The readers take nothing once
    it ends: the wake they were handed must go on, or the validation sleeps for good. Whether it ended."""
    lent, release, done = threading.Event(), threading.Event(), threading.Event()

    def holding():
        lent.set()
        release.wait(JOIN_SECONDS)

    root = arbo.XML("<r a='1'><s><x/></s><t/></r>")
    tree = root.getroottree()

    def read():
        while not done.is_set():
            root.get("a")

    def query():
        # (no extension function: the validation reading alone would be refused beside one, not woken)
        while not done.is_set():
            root.xpath("count(//*)")
            time.sleep(0.001)

    def spin():
        while not done.is_set():
            pass
    lender = start_daemon(lend_holder(), root[0], holding)
    assert lent.wait(JOIN_SECONDS)
    readers = [start_daemon(read) for _ in range(8)]
    for reader in readers:
        wait_until_waiting(reader, "document <r>")
    validator = start_daemon(dtd.validate, tree)
    wait_until_waiting(validator, "document <r>")
    others = [start_daemon(query), start_daemon(spin)]
    release.set()
    validator.join(JOIN_SECONDS)
    ended = not validator.is_alive()
    done.set()
    for thread in (lender, *readers, *others):
        thread.join(JOIN_SECONDS)
    return ended


@needs_wait_probe
def test_waiters_behind_a_lend_all_go_once_it_ends():
    dtd = arbo.DTD(io.StringIO(DTD_OF_R))
    old = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    try:
        for trial in range(LOST_WAKE_TRIALS // (3 if UNDER_ASAN else 1)):
            assert lend_ending_before_waiters(dtd), "trial %d: the validation was never woken" % trial
    finally:
        sys.setswitchinterval(old)


class SleepingLookup(arbo.PythonElementClassLookup):
    """A lookup that releases the GIL (a sleep, or pure Python long enough for the switch interval)."""

    def __init__(self, busy):
        super().__init__()
        self.busy = busy

    def lookup(self, document, element):
        if self.busy:
            end = time.perf_counter() + self.busy
            while time.perf_counter() < end:
                pass
        else:
            time.sleep(0)
        return None


def looked_up_tree(busy):
    def make():
        parser = arbo.XMLParser()
        parser.set_element_class_lookup(SleepingLookup(busy))
        return arbo.XML("<r>" + "<e><f/></e>" * (20 if busy else 200) + "</r>", parser)
    return make


def two_subelements():
    return arbo.XML("<r><s0/><sub><x/><x/></sub><s2><x/></s2></r>")


def lend_with_a_sleeping_extension(root, n):
    arbo.ElementTree(root[0]).xpath("f()", extensions={(None, "f"): lambda context: (time.sleep(0.0001), 1)[1]})


def lend(root, n):
    assert arbo.ElementTree(root[1]).xpath("count(x)") == 2


def lend_own_subelement(root, n):
    arbo.ElementTree(root[1 + n]).xpath("count(x)")


TRANSFORM_SUBELEMENT = arbo.XSLT(arbo.XML(
    '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
    '<xsl:template match="/"><n><xsl:value-of select="count(*/x)"/></n></xsl:template></xsl:stylesheet>'))


def transform(root, n):
    assert str(TRANSFORM_SUBELEMENT(root[1])).endswith("<n>2</n>\n")


DTD_OF_SUBELEMENTS = arbo.DTD(io.StringIO("<!ELEMENT r (s0,sub,s2)><!ELEMENT s0 EMPTY><!ELEMENT sub (x*)>"
                                          "<!ELEMENT s2 (x)><!ELEMENT x EMPTY>"))


def validate(root, n):
    assert DTD_OF_SUBELEMENTS.validate(root)


def walk(root, n):
    for element in root.iter():
        pass


def edit_unless_a_lookup_runs(root):
    # goes in between two elements' lookups, or raises at once while one runs (the walk's read is paused then)
    try:
        root.set("a", "1")
    except RuntimeError as exc:
        assert str(exc) == "cannot change document <r> while an element class lookup runs in another thread", exc


@needs_wait_probe
@pytest.mark.parametrize("make, loop, loopers, probe", [
    pytest.param(lambda: arbo.XML("<r><s><x/><y/></s><t/></r>"), lend_with_a_sleeping_extension, 1,
                 lambda root: root[0].tag, id="read-beside-a-loop-of-lends"),
    pytest.param(looked_up_tree(0), walk, 1, edit_unless_a_lookup_runs,
                 id="edit-beside-walks-whose-lookups-sleep"),
    pytest.param(looked_up_tree(0.002), walk, 1, edit_unless_a_lookup_runs,
                 id="edit-beside-walks-whose-lookups-compute"),
    pytest.param(two_subelements, lend, 2, arbo.tostring, id="read-beside-two-loops-of-lends"),
    pytest.param(two_subelements, lend, 2, lambda root: arbo.tostring(root, method="c14n"),
                 id="c14n-beside-two-loops-of-lends"),
    pytest.param(two_subelements, lend_own_subelement, 2, arbo.tostring,
                 id="read-beside-lends-of-two-subelements"),
    pytest.param(two_subelements, transform, 2, arbo.tostring, id="read-beside-two-loops-of-transforms"),
    pytest.param(two_subelements, validate, 2, arbo.tostring, id="read-beside-two-loops-of-validations"),
])
def test_a_thread_taking_a_document_again_and_again_lets_another_in(make, loop, loopers, probe):
    # threads take the document again and again until the probes are done; each probe is served while they
    # still go round (how long it waits is a bench row: a few holds, not the loops). Where the loops take the
    # document alone, each probe comes once every loop is queued behind a read (held by another thread, running no
    # Python code, until they are).
    # The loops end only once the probes are done (or when one raises): a probe shut out by them would wait for
    # ever, which the run's hang bound catches; no clock decides whether a probe was served.
    root = make()
    done, stopped = threading.Event(), threading.Event()
    going = [threading.Event() for _ in range(loopers)]

    def looping(n):
        try:
            while not done.is_set():
                loop(root, n)
                going[n].set()
        finally:
            stopped.set()
    loops = [start_daemon(looping, n) for n in range(loopers)]
    for event in going:  # every loop is going round: the probes find them busy
        assert event.wait(JOIN_SECONDS) or stopped.is_set(), "a loop never went round"
    assert not stopped.is_set(), "a loop ended before the probes"

    for _ in range(20):
        if loop is not walk:
            with HeldRead(root):
                for thread in loops:
                    wait_until_waiting(thread, "document <r>", or_else=stopped)
        probe(root)
    went_on = not stopped.is_set()
    done.set()
    for thread in loops:
        thread.join(JOIN_SECONDS)
    assert went_on, "a loop ended (it raised) before the probes were served"


# ---- turns: who takes a lock that is given back while others wait ------------------------------------------------

NEVER = 86400.0  # a hand-off threshold that no test reaches: a release only wakes, and whoever comes first takes


def evaluator_turns(record):
    """call(): one call of a shared XPath whose extension function runs record()."""
    shared = arbo.XPath("f()", extensions={(None, "f"): lambda context: (record(), 1)[1]})
    doc = arbo.XML("<d/>")  # parsed here: a parse gives up the GIL, which would let the woken waiter take first
    return lambda: shared(doc)


def lend_turns(record):
    """call() lends a subelement (the document alone) while record() runs, except in thread h, which reads the
    whole document (read_recording): the others then wait for their lend, not for a read."""
    root = arbo.XML("<r><s><x/></s><t/></r>")
    hold_lend = lend_holder()

    def call():
        if threading.current_thread().name == "h":
            return read_recording(root, record)
        return hold_lend(root[0], record)
    return call


def read_recording(root, record):
    """Reads root's document on this thread, running no Python code (an extension function would pause the read),
    while record() runs in a thread of this thread's name."""
    held, release = threading.Event(), threading.Event()

    def recording():
        if held.wait(JOIN_SECONDS):
            record()
        release.set()
    threading.Thread(target=recording, name=threading.current_thread().name, daemon=True).start()
    read_held_until(root, held, release)


def parser_turns(record):
    """call() parses with a shared parser whose resolver runs record()."""
    class Recording(arbo.Resolver):
        def resolve(self, url, pubid, context):
            record()
            return self.resolve_string('<!ENTITY x "v">', context)
    parser = arbo.XMLParser(load_dtd=True)
    parser.resolvers.add(Recording())
    return lambda: arbo.fromstring('<!DOCTYPE r SYSTEM "x.dtd"><r>&x;</r>', parser)


def take_in_turns(lock, threads, record_hand_offs=False):
    """Runs threads(record), [(name, target)], in that order, each started once the one before waits for the lock
    named `lock` in the registry, while the first holds it from inside record() (the first call of it) and lets go
    once all wait. Gives what record() noted: the name of each thread whose hold ran, in order, with whether some
    waiter had been handed a lock by then when record_hand_offs."""
    calls = []
    inside, go = threading.Event(), threading.Event()
    count = build_only_module("_kruxtest").hand_offs
    before = count()

    def record():
        name = threading.current_thread().name
        calls.append((name, count() > before) if record_hand_offs else name)
        if len(calls) == 1:
            inside.set()
            go.wait(JOIN_SECONDS)
    started = []
    for name, target in threads(record):
        started.append(threading.Thread(target=target, name=name, daemon=True))
        started[-1].start()
        if len(started) == 1:
            assert inside.wait(JOIN_SECONDS)
        else:
            wait_until_waiting(started[-1], lock)
    go.set()
    for thread in started:
        thread.join(JOIN_SECONDS)
        assert not thread.is_alive()
    return calls


@needs_wait_probe
@pytest.mark.parametrize("turns, lock", [
    pytest.param(evaluator_turns, "XPath evaluator <XPath>", id="evaluator"),
    pytest.param(lend_turns, "document <r>", id="lend"),
    pytest.param(parser_turns, "parser <XMLParser>", id="parser"),
])
@pytest.mark.parametrize("at_release, at_retake, order", [
    pytest.param(NEVER, NEVER, [("h", False), ("a", False), ("a", False), ("b", False)], id="nobody-waited-long"),
    pytest.param(0, 0, [("h", False), ("a", True), ("b", True), ("a", True)], id="waited-long-at-the-release"),
    pytest.param(NEVER, 0, [("h", False), ("a", False), ("b", True), ("a", True)], id="waited-long-at-the-retake"),
])
def test_a_lock_given_back_is_handed_to_a_waiter_once_it_has_waited_long(turns, lock, at_release, at_retake, order):
    # a and b queue while h holds the lock; a takes it, gives it back and takes it again at once. While b has not
    # waited long, a takes it again without a switch and b is merely woken (no hand-off at all); once b has, the
    # release or a's take hands it to b
    probe = build_only_module("_kruxtest")

    def threads(record):
        call = turns(record)

        def a():
            call()
            probe.hand_off_after(at_retake)
            call()
        return [("h", call), ("a", a), ("b", call)]
    old = sys.getswitchinterval()
    sys.setswitchinterval(NEVER)  # a gives up the GIL where it waits or releases it, not between its two calls
    try:
        with hand_off_after(at_release):
            assert take_in_turns(lock, threads, record_hand_offs=True) == order
    finally:
        sys.setswitchinterval(old)


def alone_by_lend(root, record):
    # the extension function of a lent evaluation keeps the lend's hold when it runs inside Python code that
    # paused other uses already (here another evaluation's function): the hold's turn is what is ordered
    def lend(context):
        return arbo.ElementTree(root[0]).xpath("f()", extensions={(None, "f"): lambda context: (record(), 1)[1]})
    assert arbo.XML("<o/>").xpath("g()", extensions={(None, "g"): lend}) == 1


# valid but for an undeclared element (<t> of the queue's document, <x> of HeldElsewhere's): one error logged
ALL_BUT_T = "<!ELEMENT r ANY><!ELEMENT s ANY><!ELEMENT i ANY>"


def validate_alone(root, logged):
    """Validates root's whole document against ALL_BUT_T, this thread's global log calling logged() for the error:
    a whole-document DTD validation holds the document alone while that runs (this thread's log, so that the thread
    that holds or waits is this one)."""
    class Calling(logging.Handler):
        def emit(self, record):
            logged()
    logger = logging.getLogger("krux.test.alone." + threading.current_thread().name)
    logger.handlers[:] = [Calling()]
    logger.propagate = False
    arbo.use_global_python_log(arbo.PyErrorLog(logger=logger))
    try:
        assert arbo.DTD(io.StringIO(ALL_BUT_T)).validate(root.getroottree()) is False
    finally:
        logger.handlers.clear()


def alone_by_held_lend(root, record):
    # the test-only lend runs record() holding the document alone (a validation's log handler would not: its
    # entries reach the handler once the validation has given the document back, after the next holder's turn began)
    lend_holder()(root[0], record)


@needs_wait_probe
@pytest.mark.parametrize("alone", [alone_by_lend, alone_by_held_lend], ids=["lend", "held-lend"])
def test_a_reader_goes_before_the_uses_queued_after_it(alone):
    # while h reads the document, a and b queue to take it alone and r to read it; a, done, takes it alone again:
    # r reads before that, since it queued after r (with every wake a hand-off, the order is exact)
    root = arbo.XML("<r><s><i/></s><t/></r>")

    def threads(record):
        def read():
            read_recording(root, record)

        def twice():
            alone(root, record)
            alone(root, record)
        return [("h", read), ("a", twice), ("b", lambda: alone(root, record)), ("r", read)]
    with hand_off_after(0):
        assert take_in_turns("document <r>", threads) == ["h", "a", "b", "r", "a"]


# ---- every user hook waits for what another thread holds, and gets it once that thread is done ------------------

class HeldElsewhere:
    """Another thread holds one thing (a document, a parser, a feed, an evaluator) from inside a callback until
    a short while after act() starts, so that act() finds it held; act() gives what the hook should see."""

    def __init__(self, action):
        self.holding = threading.Event()
        self.acting = threading.Event()  # set when act() is about to reach what the other thread holds
        self.release = threading.Event()
        self.action = action
        getattr(self, "hold_for_" + action.replace("-", "_"))()

    def wait_here(self, *args):
        self.holding.set()
        self.release.wait(JOIN_SECONDS)
        return "held"

    def read_held(self):
        """Reads self.doc on this thread, running no Python code, from `holding` until `release`."""
        read_held_until(self.doc, self.holding, self.release)

    def start(self, fn, *args, wait=True):
        self.thread = threading.Thread(target=fn, args=args, daemon=True)
        self.thread.start()
        assert not wait or self.holding.wait(JOIN_SECONDS)

    def hold_for_edit_processed_document(self, change=lambda doc: (doc.append(arbo.Element("n")), len(doc))[1]):
        # the hook's operation makes its document with make(); just before the hook's change of it, another
        # thread starts reading it (or waits to, where the operation holds it alone)
        def make(source, *args):
            self.doc = arbo.XML(source, *args)
            return self.doc

        def edit():
            self.start(self.read_held, wait=False)
            # the other thread reads the document, or waits to: the outcome is the same
            wait_until_waiting(self.thread, or_else=self.holding)
            self.acting.set()
            return outcome_of(change, self.doc)
        self.make = make
        self.act = edit

    def hold_for_edit_processed_document_transformed(self):
        self.hold_for_edit_processed_document_queued(queue=False)

    def hold_for_validate_processed_document(self):
        # a whole-document DTD validation keeps other threads' readers out
        self.hold_for_edit_processed_document(
            lambda doc: arbo.DTD(io.StringIO(PROCESSED_DTD)).validate(doc.getroottree()))

    def hold_for_edit_processed_document_queued(self, queue=True):
        # before the hook's operation starts, another thread reads its document and a third one's edit
        # queues behind that read (or, without queue, another thread's transform holds it, paused while its
        # extension function runs); the hook's change comes while they still hold on
        def make(source, *args):
            self.doc = arbo.XML(source, *args)
            if not queue:
                transform = arbo.XSLT(arbo.XML(
                    '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:f="urn:f">'
                    '<xsl:template match="/"><o><xsl:value-of select="f:hold()"/></o></xsl:template></xsl:stylesheet>'),
                    extensions={("urn:f", "hold"): self.wait_here})
                self.start(transform, self.doc)
                return self.doc
            self.start(self.read_held)
            # an edit that leaves the tree as it was: the hooks look at what they made
            self.queued = threading.Thread(target=lambda: setattr(self.doc, "text", self.doc.text), daemon=True)
            self.queued.start()
            wait_until_waiting(self.queued)  # the edit queues
            return self.doc

        def edit():
            self.acting.set()
            return outcome_of(lambda: (self.doc.append(arbo.Element("n")), len(self.doc))[1])
        self.make = make
        self.act = edit

    def hold_for_edit_another_document(self):
        self.doc = arbo.XML("<x><i/></x>")
        self.start(self.read_held)
        self.act = lambda: (self.doc.append(arbo.Element("n")), len(self.doc))[1]
        self.expected = 2

    def hold_for_read_another_document(self):
        # a subelement lent to a document of its own, the document held alone
        self.doc = arbo.XML("<x><i><j/></i></x>")
        self.start(lend_holder(), self.doc[0], self.wait_here)
        self.act = lambda: arbo.tostring(self.doc)
        self.expected = b"<x><i><j/></i></x>"

    def hold_for_parse_with_a_shared_parser(self):
        shared = arbo.XMLParser(load_dtd=True)
        outer = self

        class Waits(arbo.Resolver):
            def resolve(self, url, pubid, context):
                outer.wait_here()
                return self.resolve_string('<!ENTITY x "v">', context)
        shared.resolvers.add(Waits())
        self.start(arbo.fromstring, '<!DOCTYPE r SYSTEM "x.dtd"><r>&x;</r>', shared)
        self.act = lambda: arbo.fromstring("<p/>", shared).tag
        self.expected = "p"

    def hold_for_feed_a_shared_parser(self):
        outer = self

        class Target:
            def __init__(self):
                self.tags = []

            def start(self, tag, attrib, *rest):
                self.tags.append(tag)
                if tag == "go":
                    outer.wait_here()

            def end(self, tag):
                pass

            def close(self):
                return self.tags
        feeder = arbo.XMLParser(target=Target())
        self.start(feeder.feed, "<root><go/>")
        self.act = lambda: (feeder.feed("<b/></root>"), feeder.close())[1]
        self.expected = ["root", "go", "b"]

    def hold_for_call_a_shared_xpath(self):
        shared = arbo.XPath("f()", extensions={(None, "f"): self.wait_here})
        self.start(shared, arbo.XML("<h/>"))
        other = arbo.XML("<z/>")  # made here: a file-like's read cannot parse with its own thread's parser
        self.act = lambda: shared(other)
        self.expected = "held"

    def run(self, hook):
        """hook(act) runs act (once) from inside a user hook of an operation of this thread; returns what act
        gave."""
        actor = []  # the thread running act(): a hook may run in a thread of the operation's own
        done = threading.Event()  # act() gave its answer without waiting

        def release_soon():
            self.holding.wait(JOIN_SECONDS)
            # lets go once act() waits for what is held (or is done without waiting); when act() does not start
            # within a second, the operation itself waits for what is held before its hook runs
            if self.acting.wait(1):
                wait_until_waiting(lambda: actor[0] if actor else None, or_else=done)
            self.release.set()
        threading.Thread(target=release_soon, daemon=True).start()
        got = []
        acted = []

        def act_once():  # a hook may be called many times
            if not acted:
                acted.append(True)
                actor.append(threading.current_thread())
                if not self.action.endswith("processed-document"):  # which sets it itself
                    self.acting.set()
                got.append(self.act())
                done.set()
        hook(act_once, **({"make": self.make} if "processed-document" in self.action else {}))
        for thread in (self.thread, getattr(self, "queued", None)):
            if thread:
                thread.join(JOIN_SECONDS)
                assert not thread.is_alive()
        return got


def through_xpath_extension(act, make=arbo.XML):
    make("<y/>").xpath("f()", extensions={(None, "f"): lambda context: (act(), 1)[1]})


def through_xslt_extension(act, make=arbo.XML):
    transform = arbo.XSLT(arbo.XML(STYLESHEET % "f:act()"), extensions={("urn:f", "act"): lambda context: (act(), 1)[1]})
    transform(make("<y><i/></y>"))


def through_resolver(act):
    class Acting(arbo.Resolver):
        def resolve(self, url, pubid, context):
            act()
            return self.resolve_string('<!ENTITY x "v">', context)
    parser = arbo.XMLParser(load_dtd=True)
    parser.resolvers.add(Acting())
    assert arbo.fromstring('<!DOCTYPE r SYSTEM "y.dtd"><r>&x;</r>', parser).text == "v"


TARGET_SOURCE = '<!DOCTYPE r><r xmlns:p="urn:p"><a>t<!--c--><?pi x?></a></r>'


def through_target(method):
    """A parse whose target runs act from its method `method` (the first call of it)."""
    def hook(act):
        class Target:
            def note(self, name):
                if name == method:
                    act()

            def start(self, tag, attrib, *rest):
                self.note("start")

            def end(self, tag):
                self.note("end")

            def start_ns(self, prefix, uri):
                self.note("start_ns")

            def end_ns(self, prefix):
                self.note("end_ns")

            def data(self, text):
                self.note("data")

            def doctype(self, name, public_id, system_url):
                self.note("doctype")

            def pi(self, target, data=None):
                self.note("pi")

            def comment(self, text):
                self.note("comment")

            def close(self):
                self.note("close")
                return "closed"
        assert arbo.fromstring(TARGET_SOURCE, arbo.XMLParser(target=Target())) == "closed"
    return hook


def through_file_read(act):
    class Reader:
        def __init__(self):
            self.chunks = [b"<r>", b"<a/></r>"]

        def read(self, size):
            if len(self.chunks) == 1:
                act()
            return self.chunks.pop(0) if self.chunks else b""
    assert arbo.parse(Reader()).getroot()[0].tag == "a"


def through_class_lookup(act, make=arbo.XML):
    class Acting(arbo.PythonElementClassLookup):
        def lookup(self, document, element):
            if element.tag == "a":
                act()
            return None
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Acting())
    assert make("<r><a/></r>", parser)[0].tag == "a"


def through_index(act, make=arbo.XML):
    class Index:
        def __index__(self):
            act()
            return 0
    assert make("<r><a/></r>")[Index()].tag == "a"


def through_argument_iterable(act, make=arbo.XML):
    def items():
        act()
        yield arbo.Element("a")
    root = make("<r/>")
    root.extend(items())
    assert root[-1].tag == "a"


def through_file_write(act, make=arbo.XML):
    class Writer:
        def __init__(self):
            self.parts = []

        def write(self, data):
            act()
            self.parts.append(data)
    writer = Writer()
    make("<r><a/></r>").getroottree().write(writer)
    assert b"".join(writer.parts) == b"<r><a/></r>"


def through_log_handler(act, make=arbo.XML):
    # a validation lends the checked subtree to libxml2 while its errors reach the logging handler
    sub = make("<r><sub><y/><y/></sub></r>")[0]
    dtd = arbo.DTD(io.StringIO("<!ELEMENT sub (x*)><!ELEMENT x EMPTY>"))
    assert validate_logging(dtd, sub, lambda record: act()) is False
    assert len(sub) == 2


def through_hash_eq(act, make=arbo.XML):
    key = ActingStr("h")
    namespaces = {key: "urn:h", "g": "urn:g"}
    key.act = act  # from here on: krux's own hashing and comparing of the argument
    assert make("<r><h:a xmlns:h='urn:h'/></r>").xpath("count(h:a)", namespaces=namespaces) == 1.0


XSL = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:h="urn:h" '
       'extension-element-prefixes="h"><xsl:template match="/"><out>%s</out></xsl:template></xsl:stylesheet>')


def through_xslt_element(act, make=arbo.XML):
    class Acting(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            act()
            output_parent.append(arbo.Element("done"))
    transform = arbo.XSLT(arbo.XML(XSL % "<h:e/>"), extensions={("urn:h", "e"): Acting()})
    assert str(transform(make("<in/>"))).strip().splitlines()[-1] == "<out><done/></out>"


def through_xslt_element_output_parent(act, make=arbo.XML):
    # the extension element has the templates write into an element of another document meanwhile
    into = make("<t/>")

    class Into(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            self.process_children(context, output_parent=into)
    transform = arbo.XSLT(arbo.XML(XSL % '<h:e><v><xsl:value-of select="h:f()"/></v></h:e>'),
                          extensions={("urn:h", "e"): Into(), ("urn:h", "f"): lambda context: (act(), "f")[1]})
    assert str(transform(arbo.XML("<in/>"))).strip().splitlines()[-1] == "<out/>"
    assert arbo.tostring(into) == b"<t><v>f</v></t>"


def through_htmldiff_chunk(act):
    class Token(diff.token):
        def html(self):  # gives the token's chunk
            act()
            return super().html()
    old = [Token("a", trailing_whitespace=" "), Token("b")]
    new = [Token("a", trailing_whitespace=" "), Token("c")]
    assert diff.htmldiff_tokens(old, new) == ["a ", "<ins>", "c", "</ins> ", "<del>", "b", "</del> "]


def through_htmldiff_markup(act):
    assert diff.html_annotate([("a b", 1)], markup=lambda text, version: (act(), "<m>%s</m>" % text)[1]) \
        == "<m>a b</m>"


def through_rovevarir_check(act, rovevarir, make=arbo.XML):
    def check(text):
        if text == "hook":
            act()
        raise ValueError
    rovevarir.PyType("hooktype", check, rovevarir.StringElement).register(before=["int"])
    root = make("<r><a>hook</a></r>")
    rovevarir.pyannotate(root)
    assert root[0].get("{urn:krux:rovevarir:pytype}pytype") == "str"


HOOKS = [
    pytest.param(through_xpath_extension, id="xpath-extension"),
    pytest.param(through_xslt_extension, id="xslt-extension"),
    pytest.param(through_xslt_element, id="xslt-element"),
    pytest.param(through_xslt_element_output_parent, id="xslt-element-output-parent"),
    pytest.param(through_resolver, id="resolver"),
    *[pytest.param(through_target(method), id="target-" + method)
      for method in ["start", "end", "start_ns", "end_ns", "data", "doctype", "pi", "comment", "close"]],
    pytest.param(through_file_read, id="file-read"),
    pytest.param(through_file_write, id="file-write"),
    pytest.param(through_class_lookup, id="class-lookup"),
    pytest.param(through_log_handler, id="log-handler"),
    pytest.param(through_index, id="__index__"),
    pytest.param(through_hash_eq, id="__hash__-__eq__"),
    pytest.param(through_argument_iterable, id="argument-iterable"),
    pytest.param(through_htmldiff_chunk, id="htmldiff-chunk"),
    pytest.param(through_htmldiff_markup, id="htmldiff-markup"),
    pytest.param(through_rovevarir_check, id="rovevarir-check"),
]
ACTIONS = ["edit-another-document", "read-another-document", "parse-with-a-shared-parser", "feed-a-shared-parser",
           "call-a-shared-xpath"]


def with_fixtures(hook, request):
    if hook is through_rovevarir_check:
        return functools.partial(hook, rovevarir=request.getfixturevalue("rovevarir"))
    return hook


@needs_wait_probe
@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("hook", HOOKS)
def test_hook_waits_for_what_another_thread_holds(hook, action, request):
    held = HeldElsewhere(action)
    assert held.run(with_fixtures(hook, request)) == [held.expected]


READING = "RuntimeError: cannot change a document while this thread is reading it"
LENT = "RuntimeError: " + LENT_TO_RUNNING
# the documents the hooks process, as they stand when the hook's code runs, are valid under this one
PROCESSED_DTD = ("<!ELEMENT r ANY><!ELEMENT sub ANY><!ELEMENT a ANY><!ELEMENT h:a ANY>"
                 "<!ATTLIST h:a xmlns:h CDATA #FIXED 'urn:h'><!ELEMENT y ANY><!ELEMENT i ANY><!ELEMENT in ANY>"
                 "<!ELEMENT t ANY><!ELEMENT v ANY>")
# what an edit of the document being processed gives from inside the hook while another thread reads that
# document (or waits to, where the operation holds it alone: a transform's input, a validated or written-into
# subtree): the operation's own hold makes the edit raise; where the caller's code runs before the operation takes
# the document, or after it let go, the edit waits for the other thread and is done. The same holds when the
# other thread's read started first and a third thread's edit is queued behind it as the operation starts.
EDIT_PROCESSED = {
    "xpath-extension": READING, "xslt-extension": READING, "xslt-element": READING,
    "xslt-element-output-parent": READING, "class-lookup": READING,
    "log-handler": "2",  # the entries of a validation of a lent subtree reach the handler once the lend is over
    "file-write": "2",  # the tree is serialized before the first write
    "__index__": "2", "__hash__-__eq__": "2", "argument-iterable": "1",
    "rovevarir-check": "2",  # the type checks run between the annotations, not under a read
}
# a whole-document DTD validation waits for the other thread's read, beside this thread's own paused read; a
# transform or a lent subtree holds the document for changes of its own
VALIDATE_PROCESSED = {hook: LENT if hook in ("xslt-extension", "xslt-element", "xslt-element-output-parent")
                      else "True"
                      for hook in EDIT_PROCESSED}
# where another thread's transform of the document runs its extension function when the hook's operation starts,
# the transform's hold is paused: the hook's edit raises at once, naming the document (by the root the hook made),
# unless this thread reads it itself; an operation that itself changes the document (or needs it alone) raises so
# before its hook runs: ("raises", message)
PAUSED_BY_TRANSFORM = "cannot %s document <%s> while an extension function of an XSLT transform runs in another thread"
PROCESSED_ROOTS = {"xpath-extension": "y", "xslt-extension": "y", "xslt-element": "in", "xslt-element-output-parent": "t"}
EDIT_TRANSFORMED = {hook: "RuntimeError: " + PAUSED_BY_TRANSFORM % ("change", PROCESSED_ROOTS.get(hook, "r"))
                    for hook in EDIT_PROCESSED}
EDIT_TRANSFORMED.update({"xpath-extension": READING, "class-lookup": READING,
                         "log-handler": ("raises", (PAUSED_BY_TRANSFORM % ("use", "r")).replace("<r> ", "<r> alone "))})
EDIT_TRANSFORMED.update({hook: ("raises", PAUSED_BY_TRANSFORM % ("change", PROCESSED_ROOTS.get(hook, "r")))
                         for hook in ("xslt-element-output-parent", "argument-iterable", "rovevarir-check")})
PROCESSED = {"edit-processed-document": EDIT_PROCESSED, "edit-processed-document-queued": EDIT_PROCESSED,
             "edit-processed-document-transformed": EDIT_TRANSFORMED, "validate-processed-document": VALIDATE_PROCESSED}


@needs_wait_probe
@pytest.mark.parametrize("action", PROCESSED)
@pytest.mark.parametrize("hook", [hook for hook in HOOKS if hook.id in EDIT_PROCESSED])
def test_hook_changing_the_document_another_thread_reads(hook, action, request):
    held = HeldElsewhere(action)
    hook_id = next(param.id for param in HOOKS if param.values[0] is hook)
    expected = PROCESSED[action][hook_id]
    if isinstance(expected, str):
        assert held.run(with_fixtures(hook, request)) == [expected]
        return
    try:
        with pytest.raises(RuntimeError) as raised:
            held.run(with_fixtures(hook, request))
        assert str(raised.value) == expected[1]
    finally:  # the operation raised before its hook: the other thread lets go now
        held.release.set()
        held.thread.join(JOIN_SECONDS)
    assert not held.thread.is_alive()


# ---- Ctrl-C reaches the main thread while it waits ------------------------------------------------------------

@needs_wait_probe
@pytest.mark.parametrize("inside", [False, True], ids=["at-top", "inside-own-read"])
@pytest.mark.parametrize("action", ACTIONS)
def test_interrupt_ends_a_wait_of_the_main_thread(action, inside):
    assert threading.current_thread() is threading.main_thread()
    held = HeldElsewhere(action)
    own = arbo.XML("<own/>")
    main = threading.current_thread()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            # the interrupt comes once the main thread waits
            start_daemon(lambda: (wait_until_waiting(main), signal.pthread_kill(main.ident, signal.SIGINT)))
            if inside:  # the main thread waits while it reads its own document
                own.xpath("f()", extensions={(None, "f"): lambda context: held.act()})
            else:
                held.act()
        assert held.thread.is_alive()  # the interrupt came while the other thread held on, not after
    finally:
        signal.signal(signal.SIGINT, previous)
        held.release.set()
        held.thread.join(JOIN_SECONDS)
    assert not held.thread.is_alive()
    # the interrupted wait left nothing held or queued: the same act goes through now, and the own document
    # (whose read the interrupt ended) takes edits
    assert held.act() == held.expected
    own.append(arbo.Element("n"))
    assert arbo.tostring(own) == b"<own><n/></own>"


@needs_wait_probe
def test_signal_handler_reads_the_document_the_main_thread_waits_to_edit():
    # the main thread's edit is queued behind another thread's read; a signal handler that runs inside that wait
    # reads the document: its read passes the main thread's own queued edit instead of waiting behind it
    assert threading.current_thread() is threading.main_thread()
    root = arbo.XML("<r><s/></r>")
    held = HeldRead(root)  # a read that runs no Python code
    seen = []

    def handler(signum, frame):
        seen.append(arbo.tostring(root))
        held.release()
    main = threading.current_thread()
    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        start_daemon(lambda: (wait_until_waiting(main, "document <r>"), signal.pthread_kill(main.ident, signal.SIGUSR1)))
        root.set("a", "1")
    finally:
        signal.signal(signal.SIGUSR1, previous)
        held.release()
    assert seen == [b"<r><s/></r>"]
    assert arbo.tostring(root) == b'<r a="1"><s/></r>'


def test_edits_from_extension_functions_reading_each_others_documents_raise_at_once():
    # The main thread reads e and, from its extension function, edits d, which x reads; x's extension function then
    # edits e. Once a cycle of waits, now no wait at all: each read is paused while its extension function runs, so
    # each edit raises at once, naming it, and the reads go on beside it (c reads d meanwhile)
    d, e = arbo.XML("<d/>"), arbo.XML("<e/>")
    x_inside, main_edited = threading.Event(), threading.Event()
    seen = {}

    def x_holds_d(context):
        x_inside.set()
        assert main_edited.wait(JOIN_SECONDS)
        seen["x"] = outcome_of(e.append, arbo.Element("n"))  # while the main thread's function still runs
        return 1
    x = start_daemon(lambda: d.xpath("f()", extensions={(None, "f"): x_holds_d}))
    assert x_inside.wait(JOIN_SECONDS)

    def edit_d(context):
        seen["main"] = outcome_of(d.set, "a", "1")
        c = start_daemon(lambda: seen.setdefault("c", arbo.tostring(d)))
        c.join(JOIN_SECONDS)
        main_edited.set()
        x.join(JOIN_SECONDS)
        return 1
    try:
        assert e.xpath("g()", extensions={(None, "g"): edit_d}) == 1
    finally:
        main_edited.set()
        x.join(JOIN_SECONDS)
    assert not x.is_alive()
    refused = "RuntimeError: cannot change document <%s> while an XPath extension function runs in another thread"
    assert seen == {"main": refused % "d", "c": b"<d/>", "x": refused % "e"}
    assert (arbo.tostring(d), arbo.tostring(e)) == (b"<d/>", b"<e/>")
