"""While Python code runs inside an operation on a document (an XPath extension function, a class lookup, a finalizer
the collector runs), nothing another thread does with that document waits for that code: its reads go on and give
their answers, its changes raise at once, naming what runs. The Python code may itself wait for that thread."""
import concurrent.futures
import gc
import io
import logging

import pytest

from conftest import HeldRead, build_only_module, JOIN_SECONDS, needs_wait_probe, outcome_of, run_to_end, start_daemon, wait_until_waiting
from krux import arbo

pytestmark = pytest.mark.threads  # scripts/tsan.sh runs it under ThreadSanitizer

SOURCE = "<r><a/><b/></r>"
REFUSED = "RuntimeError: cannot change document <r> while %s runs in another thread"


class Handing:
    """Python code that hands act(doc) to a pool thread and waits for its answer, as a program with a thread pool
    would (the wait-for registry cannot see that wait): what the pool thread gave, once per run."""

    def __init__(self, act):
        self.act = act
        self.pool = concurrent.futures.ThreadPoolExecutor(1)
        self.seen = []
        self.handing = False  # (the pool thread's own act may run the same code: it runs it through)

    def __call__(self, doc):
        if self.seen or self.handing:
            return
        self.handing = True  # (the timeout only catches a hang)
        self.seen.append(outcome_of(lambda: self.pool.submit(self.act, doc).result(JOIN_SECONDS)))


def in_xpath_extension(handing):
    doc = arbo.XML(SOURCE).getroottree()
    return doc, lambda: doc.xpath("f()", extensions={(None, "f"): lambda context: handing(doc) or 1})


def in_evaluator_extension(handing):
    doc = arbo.XML(SOURCE).getroottree()
    evaluate = arbo.XPathEvaluator(doc, extensions={(None, "f"): lambda context: handing(doc) or 1})
    return doc, lambda: evaluate("f()")


def in_lent_subelement_extension(evaluator):
    """An extension function of an XPath evaluation of a subelement's tree, which lends the element to libxml2:
    other threads see it back in its place while the function runs."""
    def site(handing):
        doc = arbo.XML(SOURCE).getroottree()
        sub = arbo.ElementTree(doc.getroot()[0])
        extensions = {(None, "f"): lambda context: handing(doc) or 1}
        if evaluator:
            evaluate = arbo.XPathEvaluator(sub, extensions=extensions)
            return doc, lambda: evaluate("f() + count(/*)")
        return doc, lambda: sub.xpath("f() + count(/*)", extensions=extensions)
    return site


def in_class_lookup(handing):
    class Lookup(arbo.PythonElementClassLookup):
        def lookup(self, document, element):
            if handing.armed:
                handing(doc)

    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Lookup())
    handing.armed = False  # (the lookup of the root runs in the parse)
    doc = arbo.XML(SOURCE, parser).getroottree()
    handing.armed = True
    return doc, lambda: list(doc.iter())


def in_element_init(operation):
    def site(handing):
        class Initialised(arbo.ElementBase):
            def _init(self):
                if handing.armed:
                    handing(doc)

        parser = arbo.XMLParser()
        parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=Initialised))
        handing.armed = False  # (the root's proxy is made in the parse)
        doc = arbo.XML(SOURCE, parser).getroottree()
        handing.armed = True
        return doc, lambda: operation(doc)
    return site


def in_collector_inside_a_read(handing):
    # the collector starts inside a read that runs no Python code of its own (as an allocation starts it)
    doc = arbo.XML(SOURCE).getroottree()
    # (the test module's read: looked up here, so that the test skips before its threads start where it is not built)
    collect_while_reading = build_only_module("_kruxtest").collect_while_reading

    class Garbage:
        def __del__(self):
            handing(doc)

    def operation():
        garbage = Garbage()
        garbage.cycle = garbage
        del garbage
        collect_while_reading(doc)

    return doc, operation


class Number:
    """An XPath variable's value converted through __float__."""

    def __init__(self, handing, doc):
        self.handing, self.doc = handing, doc

    def __float__(self):
        self.handing(self.doc)
        return 1.0


class Items:
    """An XPath variable's value converted item by item (a sequence of elements)."""

    def __init__(self, handing, doc):
        self.handing, self.doc = handing, doc

    def __len__(self):
        return 1

    def __getitem__(self, index):
        if index:
            raise IndexError(index)
        self.handing(self.doc)
        return self.doc.getroot()


def in_variable(value_type, expression="number($v)"):
    def site(handing):
        doc = arbo.XML(SOURCE).getroottree()
        return doc, lambda: doc.xpath(expression, v=value_type(handing, doc))
    return site


def in_evaluator_variable(handing):
    doc = arbo.XML(SOURCE).getroottree()
    evaluate = arbo.XPathEvaluator(doc)
    return doc, lambda: evaluate("$v + 1", v=Number(handing, doc))


def in_compiled_path_variable(handing):
    doc = arbo.XML(SOURCE).getroottree()
    path = arbo.XPath("$v + 1")
    return doc, lambda: path(doc, v=Number(handing, doc))


class HandingLogHandler(logging.Handler):
    """A logging handler that hands work on a document to another thread (Handing) as an entry arrives."""

    def __init__(self, handing, doc):
        super().__init__()
        self.handing, self.doc = handing, doc

    def emit(self, record):
        self.handing(self.doc)


def in_log_handler(handing):
    # the evaluation's error reaches the thread's global log, a PyErrorLog, while the evaluation reads doc
    doc = arbo.XML(SOURCE).getroottree()
    logger = logging.getLogger("krux.tests.paused.%x" % id(handing))
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    logger.addHandler(HandingLogHandler(handing, doc))

    def operation():
        arbo.use_global_python_log(arbo.PyErrorLog(logger=logger))  # (this thread's, which ends with it)
        with pytest.raises(arbo.XPathEvalError):
            doc.xpath("$undefined")

    return doc, operation


VARIABLE = "the conversion of an XPath variable"

SITES = [
    pytest.param(in_xpath_extension, "an XPath extension function", id="xpath-extension"),
    pytest.param(in_evaluator_extension, "an XPath extension function", id="evaluator-extension"),
    pytest.param(in_lent_subelement_extension(False), "an XPath extension function", id="lent-xpath-extension"),
    pytest.param(in_lent_subelement_extension(True), "an XPath extension function",
                 id="lent-evaluator-extension"),
    pytest.param(in_class_lookup, "an element class lookup", id="class-lookup-in-iter"),
    pytest.param(in_collector_inside_a_read, "a finalizer run by the garbage collector", id="collector-in-read"),
    pytest.param(in_variable(Number), VARIABLE, id="variable-float"),
    pytest.param(in_variable(Items, "count($v)"), VARIABLE, id="variable-sequence"),
    pytest.param(in_evaluator_variable, VARIABLE, id="evaluator-variable"),
    pytest.param(in_compiled_path_variable, VARIABLE, id="compiled-path-variable"),
    pytest.param(in_log_handler, "an error log's handler", id="log-handler-in-xpath"),
    pytest.param(in_element_init(lambda doc: doc.xpath("//b")), "an element class's _init()", id="init-in-xpath"),
]


def add_child(doc):
    return arbo.SubElement(doc.getroot(), "added")


def acts(source):
    """What a pool thread does with the document while Python code inside an operation on it waits, with the answers
    for a document parsed from source; an edit's refusal names what runs (REFUSED % it)."""
    root = arbo.XML(source)
    return [
        pytest.param(add_child, REFUSED, id="edit"),
        pytest.param(arbo.tostring, repr(source.encode()), id="serialise"),
        pytest.param(lambda doc: doc.xpath("count(//*)"), repr(float(len(list(root.iter())))), id="xpath"),
        pytest.param(lambda doc: [e.tag for e in doc.getroot()], repr([e.tag for e in root]), id="children"),
    ]


@pytest.mark.parametrize("site, running", SITES)
@pytest.mark.parametrize("act, answer", acts(SOURCE))
def test_python_code_inside_an_operation_waits_for_another_thread_using_its_document(site, running, act, answer):
    handing = Handing(act)
    doc, operation = site(handing)
    assert run_to_end(operation) == []
    assert handing.seen == [answer % running if "%s" in answer else answer]
    assert arbo.tostring(doc) == SOURCE.encode()  # the refused edit left nothing behind
    add_child(doc)  # and the document is free again
    handing.pool.shutdown()



@needs_wait_probe
def test_edit_waiting_when_a_pause_starts_is_woken_and_raises():
    # an edit waits for a read held without Python code; this thread's nested read of the document passes the
    # queued edit (it holds another document's read), and the pause around its extension function wakes the edit
    doc = arbo.XML(SOURCE).getroottree()
    other = arbo.XML("<o/>")
    outcomes = []
    with HeldRead(doc):
        editor = start_daemon(lambda: outcomes.append(outcome_of(add_child, doc)))
        wait_until_waiting(editor, "document <r>")

        def g(context):
            editor.join(JOIN_SECONDS)  # the pause ends the edit's wait
            return not editor.is_alive()
        assert other.xpath("f()", extensions={
            (None, "f"): lambda context: doc.xpath("g()", extensions={(None, "g"): g})}) is True
    assert outcomes == [REFUSED % "an XPath extension function"]
    assert arbo.tostring(doc) == SOURCE.encode()


@pytest.mark.parametrize("evaluator", [False, True], ids=["xpath", "evaluator"])
def test_lent_evaluation_goes_on_lent_after_its_function_let_another_thread_read(evaluator):
    # the element goes back in its place for the function and out again after: the evaluation's `/` is still it
    seen = []
    doc, operation = in_lent_subelement_extension(evaluator)(Handing(lambda doc: seen.append(arbo.tostring(doc))))
    assert operation() == 2.0
    assert seen == [SOURCE.encode()] and arbo.tostring(doc) == SOURCE.encode()


@pytest.mark.parametrize("act, answer", acts(SOURCE))
def test_extension_function_inside_an_extension_elements_output_lets_another_thread_use_that_document(act, answer):
    # an extension element has the templates write into an element of another document, which it holds alone; an
    # extension function of those templates hands work on that document to a pool thread and waits for it
    handing = Handing(act)
    doc = arbo.XML(SOURCE).getroottree()

    class Into(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            self.process_children(context, output_parent=doc.getroot()[1])
    transform = arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:t="urn:t" '
        'extension-element-prefixes="t"><xsl:template match="/"><o><t:into><xsl:value-of select="t:f()"/>'
        '</t:into></o></xsl:template></xsl:stylesheet>'),
        extensions={("urn:t", "into"): Into(), ("urn:t", "f"): lambda context: handing(doc) or "x"})
    assert run_to_end(lambda: transform(arbo.XML("<in/>"))) == []
    running = "an extension function of an XSLT transform"
    assert handing.seen == [answer % running if "%s" in answer else answer]
    assert arbo.tostring(doc) == b"<r><a/><b>x</b></r>"  # the refused edit left nothing behind
    handing.pool.shutdown()


LENT_SOURCE = "<r><a><c/><d/></a><b/></r>"


@pytest.mark.parametrize("made", ["class-lookup", "init"])
@pytest.mark.parametrize("evaluator", [False, True], ids=["xpath", "evaluator"])
@pytest.mark.parametrize("act, answer", acts(LENT_SOURCE))
def test_proxies_of_a_lent_evaluations_results_let_another_thread_use_its_document(made, evaluator, act, answer):
    # an evaluation over a subelement's tree makes its results' proxies with the element back in its place and its
    # hold given back like a read: their class lookups and _init() hand work on the document to a pool thread
    handing = Handing(act)

    class Initialised(arbo.ElementBase):
        def _init(self):
            if made == "init" and self.tag == "d":
                handing(doc)

    class Lookup(arbo.PythonElementClassLookup):
        def lookup(self, document, element):
            if made == "class-lookup" and element.tag == "d":
                handing(doc)
            return Initialised
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Lookup())
    doc = arbo.XML(LENT_SOURCE, parser).getroottree()
    sub = arbo.ElementTree(doc.getroot()[0])
    evaluate = arbo.XPathEvaluator(sub) if evaluator else sub.xpath
    found = []
    assert run_to_end(lambda: found.extend(evaluate("/*/*"))) == []
    # (the pause around the making of the results names the lookup, _init() or not)
    assert handing.seen == [answer % "an element class lookup" if "%s" in answer else answer]
    assert [(e.tag, e.getparent().getparent().tag) for e in found] == [("c", "r"), ("d", "r")]
    assert arbo.tostring(doc) == LENT_SOURCE.encode()  # the refused edit left nothing behind
    add_child(doc)  # and the document is free again
    handing.pool.shutdown()


@needs_wait_probe
def test_edit_waits_for_a_read_held_without_python_code():
    # the test-only module's held read runs no Python code: an edit waits for it, as for any reader
    doc = arbo.XML(SOURCE).getroottree()
    with HeldRead(doc) as held:
        editor = start_daemon(add_child, doc)
        wait_until_waiting(editor, "document <r>")
        assert [child.tag for child in doc.getroot()] == ["a", "b"]  # not in yet
        held.release()
        editor.join(JOIN_SECONDS)
        assert not editor.is_alive()
    assert [child.tag for child in doc.getroot()] == ["a", "b", "added"]


@pytest.mark.parametrize("make", [
    pytest.param(lambda doc: doc.getroot().find("b"), id="find"),
    pytest.param(lambda doc: doc.getroot()[1], id="index"),
])
def test_init_outside_any_read_lets_another_threads_edit_in(make):
    # a proxy made with no read held (find, indexing): its _init() holds nothing back, the edit goes in
    handing = Handing(lambda doc: add_child(doc).tag)
    doc, _ = in_element_init(None)(handing)
    made = run_to_end(lambda: handing.seen.append(make(doc).tag))
    assert made == []
    assert handing.seen == ["'added'", "b"]
    assert arbo.tostring(doc) == b"<r><a/><b/><added/></r>"
    handing.pool.shutdown()


def event_parse_making(made, events):
    """A pull parser whose proxies run Python code (made: the class lookup, or _init()), armed by handing."""
    def site(handing):
        class Lookup(arbo.PythonElementClassLookup):
            def lookup(self, document, element):
                if handing.armed and element.tag == "b":
                    handing(doc)

        class Initialised(arbo.ElementBase):
            def _init(self):
                if handing.armed and self.tag == "b":
                    handing(doc)

        parser = arbo.XMLPullParser(events=events)
        parser.set_element_class_lookup(
            Lookup() if made == "class-lookup" else arbo.ElementDefaultClassLookup(element=Initialised))
        handing.armed = False
        parser.feed(SOURCE[:len("<r><a/>")])
        doc = next(e for _, e in parser.read_events()).getroottree()
        handing.armed = True
        return doc, lambda: (parser.feed(SOURCE[len("<r><a/>"):]), list(parser.read_events()), parser.close())
    return site


@pytest.mark.parametrize("events", [("start",), ("end",)], ids=["start", "end"])
@pytest.mark.parametrize("made", ["class-lookup", "init"])
@pytest.mark.parametrize("act, answer", acts(SOURCE))
def test_proxies_an_event_parse_makes_let_another_thread_use_its_document(made, events, act, answer):
    # they were made while the chunk held the document (its GIL-free reads waited for that code)
    handing = Handing(act)
    doc, operation = event_parse_making(made, events)(handing)
    assert run_to_end(operation) == []
    if act is add_child and made == "class-lookup":  # (a Python lookup reads the document, as it always does)
        assert handing.seen == [REFUSED % "an element class lookup"]
        assert arbo.tostring(doc) == SOURCE.encode()
    elif act is add_child:  # an edit goes in: the parse holds nothing while _init() runs
        assert handing.seen[0].startswith("<Element added")
        assert arbo.tostring(doc) == b"<r><a/><b/><added/></r>"
    else:  # the document as the chunk left it
        assert handing.seen == [answer]
        assert arbo.tostring(doc) == SOURCE.encode()
    handing.pool.shutdown()


# ---- log handlers under a hold that Python code cannot be given: their entries wait for its end ----

RNG_EMPTY_R = '<element name="r" xmlns="http://relaxng.org/ns/structure/1.0"><empty/></element>'
RNG_B = '<element name="b" xmlns="http://relaxng.org/ns/structure/1.0"><empty/></element>'
XSD_EMPTY_R = ('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">'
               '<xs:element name="r"><xs:complexType/></xs:element></xs:schema>')
DTD_EMPTY_R = "<!ELEMENT r EMPTY>"
MESSAGES = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
            '<xsl:template match="/"><o><xsl:message>one</xsl:message><xsl:message>two</xsl:message></o>'
            '</xsl:template></xsl:stylesheet>')


def relaxng(schema):
    return lambda: arbo.RelaxNG(arbo.XML(schema))


def xmlschema():
    return arbo.XMLSchema(arbo.XML(XSD_EMPTY_R))


def dtd():
    return arbo.DTD(io.StringIO(DTD_EMPTY_R))


def transform():
    return arbo.XSLT(arbo.XML(MESSAGES))


def validating(make, target):
    """A validation of target(doc) that reports errors: its log, once it ran."""
    def run(doc):
        validator = make()
        assert validator.validate(target(doc)) is False
        return validator.error_log
    return run


def transforming(target):
    def run(doc):
        style = transform()
        style(target(doc))
        return style.error_log
    return run


def evaluating_subelement(doc):
    # a tree of a subelement: the element is lent to a document of its own while the evaluation runs
    evaluate = arbo.XPathDocumentEvaluator(arbo.ElementTree(subelement(doc)))
    with pytest.raises(arbo.XPathEvalError):
        evaluate("$undefined")
    return evaluate.error_log


def whole(doc):
    return doc


def subelement(doc):
    return doc.getroot()[0]


HELD_SITES = [
    pytest.param(validating(relaxng(RNG_EMPTY_R), whole), id="relaxng"),
    pytest.param(validating(xmlschema, whole), id="xmlschema"),
    pytest.param(validating(dtd, whole), id="dtd"),
    pytest.param(validating(relaxng(RNG_B), subelement), id="relaxng-of-subelement"),
    pytest.param(validating(xmlschema, subelement), id="xmlschema-of-subelement"),
    pytest.param(validating(dtd, subelement), id="dtd-of-subelement"),
    pytest.param(transforming(whole), id="xsl-message"),
    pytest.param(transforming(subelement), id="xsl-message-of-subelement"),
    pytest.param(evaluating_subelement, id="xpath-of-subelement"),
]


class RecordingHandler(logging.Handler):
    """A logging handler that hands work on a document to another thread (Handing) and records what it was told."""

    def __init__(self, handing, doc):
        super().__init__()
        self.handing, self.doc, self.messages = handing, doc, []

    def emit(self, record):
        self.messages.append(record.getMessage())
        self.handing(self.doc)


def python_logger(handler):
    logger = logging.getLogger("krux.tests.held.%x" % id(handler))
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    return logger


@pytest.mark.parametrize("operation", HELD_SITES)
@pytest.mark.parametrize("act, answer", [
    pytest.param(arbo.tostring, repr(SOURCE.encode()), id="serialise"),
    pytest.param(lambda doc: doc.xpath("count(//*)"), "3.0", id="xpath"),
    pytest.param(lambda doc: [e.tag for e in doc.getroot()], "['a', 'b']", id="children"),
])
def test_log_handler_of_an_operation_holding_its_document_waits_for_another_thread(operation, act, answer):
    # the operation keeps other threads out of doc while libxml2 works (a read alone, a lend): the entries for
    # the handler wait until that ends, so its hand-off to another thread's read of doc gets an answer
    handing = Handing(act)
    doc = arbo.XML(SOURCE).getroottree()
    handler = RecordingHandler(handing, doc)
    logs = []

    def run():
        arbo.use_global_python_log(arbo.PyErrorLog(logger=python_logger(handler)))  # (this thread's)
        logs.append(operation(doc))

    assert run_to_end(run) == []
    assert handing.seen == [answer]
    # every entry reached the handler, in the order the operation's own log has them
    assert handler.messages and len(handler.messages) == len(logs[0])
    assert handler.messages == [repr(entry) for entry in logs[0]]
    assert arbo.tostring(doc) == SOURCE.encode()
    add_child(doc)  # and the document is free again
    handing.pool.shutdown()


@pytest.mark.parametrize("act, answer", [
    pytest.param(arbo.tostring, repr(SOURCE.encode()), id="serialise"),
    pytest.param(lambda doc: doc.xpath("count(//*)"), "3.0", id="xpath"),
    pytest.param(lambda doc: [e.tag for e in doc.getroot()], "['a', 'b']", id="children"),
])
def test_log_handler_of_an_event_parse_chunk_waits_for_another_thread(act, answer):
    # the chunk holds the partial document's edit guard, which other threads' reads made with the GIL released wait
    # for: its entries wait until the chunk is parsed
    handing = Handing(act)
    handler = RecordingHandler(handing, None)
    parser = arbo.XMLPullParser(events=("start",), recover=True)
    parser.feed(SOURCE[:len("<r><a/>")])
    handler.doc = next(e for _, e in parser.read_events()).getroottree()

    def run():
        arbo.use_global_python_log(arbo.PyErrorLog(logger=python_logger(handler)))  # (this thread's)
        parser.feed("<b></c></b></r>")  # (a mismatched end tag, which the parse recovers from)
        parser.close()

    assert run_to_end(run) == []
    assert handing.seen == [answer]
    assert handler.messages and "mismatch" in handler.messages[0]
    assert arbo.tostring(handler.doc) == SOURCE.encode()
    handing.pool.shutdown()


@pytest.mark.parametrize("act", [
    pytest.param(arbo.tostring, id="serialise"),
    pytest.param(lambda doc: doc.xpath("count(//*)"), id="xpath"),
    pytest.param(lambda doc: len(doc.getroot()), id="children"),
])
def test_finalizer_of_a_collection_an_event_parse_chunk_starts_lets_another_thread_read(act):
    # the chunk's events allocate: a collection they started ran its finalizers while the chunk held the document
    handing = Handing(act)
    parser = arbo.XMLPullParser(events=("start", "end"))
    parser.feed("<r><a/>")
    doc = next(e for _, e in parser.read_events()).getroottree()

    class Garbage:
        def __del__(self):
            handing(doc)

    def operation():
        thresholds = gc.get_threshold()
        gc.collect()
        garbage = Garbage()
        garbage.cycle = garbage
        del garbage
        gc.set_threshold(100)  # (the chunk's 2 000 events pass it many times)
        try:
            parser.feed("<b/>" * 1000 + "</r>")
        finally:
            gc.set_threshold(*thresholds)
        gc.collect()
        list(parser.read_events())
        parser.close()

    assert run_to_end(operation) == []
    assert handing.seen == [outcome_of(act, doc)]
    handing.pool.shutdown()


class RaisingHandler(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())
        raise ValueError("handler fails")

    def handleError(self, record):  # (logging's own reporting would swallow it)
        raise


@pytest.mark.parametrize("operation", [
    pytest.param(validating(dtd, whole), id="dtd"),
    pytest.param(validating(relaxng(RNG_B), subelement), id="relaxng-of-subelement"),
])
def test_failing_log_handler_of_an_operation_holding_its_document(operation, monkeypatch):
    # a handler's exception is reported as unraisable, as for an entry delivered at once; the operation's own
    # log still has every entry, and the next entry goes to the handler too
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda raised: reported.append(repr(raised.exc_value)))
    handler = RaisingHandler()
    doc = arbo.XML(SOURCE).getroottree()
    logs = []

    def run():
        arbo.use_global_python_log(arbo.PyErrorLog(logger=python_logger(handler)))  # (this thread's)
        logs.append(operation(doc))

    assert run_to_end(run) == []
    log = logs[0]
    assert handler.messages == [repr(entry) for entry in log]
    assert reported == ["ValueError('handler fails')"] * len(log)
    add_child(doc)
