"""A file-like object's write() that the output calls is Python code: it runs with no read of the document held,
so it may hand work on the document to another thread and wait for it (a pool, a queue): that thread's reads give
their answers and its edits go in, since the output was made before write() first runs."""
import concurrent.futures
import io

import pytest

from conftest import JOIN_SECONDS, outcome_of, run_to_end
from krux import arbo

pytestmark = pytest.mark.threads  # scripts/tsan.sh runs it under ThreadSanitizer

SOURCE = "<r><a/><b/></r>"
STYLESHEET = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
              '<xsl:output method="xml" encoding="UTF-8"/><xsl:template match="/"><xsl:copy-of select="/"/>'
              '</xsl:template></xsl:stylesheet>')


class HandingSink:
    """A file-like object whose first write() hands act(doc) to a pool thread and waits for its answer."""

    def __init__(self, act):
        self.act = act
        self.doc = None
        self.pool = concurrent.futures.ThreadPoolExecutor(1)
        self.seen = []
        self.parts = []

    def write(self, data):
        if not self.seen:
            self.seen.append(outcome_of(lambda: self.pool.submit(self.act, self.doc).result(JOIN_SECONDS)))
        self.parts.append(data)
        return len(data)


def in_xmlfile(tree, sink, **options):
    with arbo.xmlfile(sink, **options) as xf:
        with xf.element("top"):
            xf.write(tree.getroot())


def in_htmlfile(tree, sink):
    with arbo.htmlfile(sink) as xf:
        xf.write(tree.getroot())


WRITERS = [
    pytest.param(lambda tree, sink: tree.write(sink), id="write"),
    pytest.param(lambda tree, sink: tree.write(sink, encoding="latin-1"), id="write-latin-1"),
    pytest.param(lambda tree, sink: tree.write(sink, compression=5), id="write-gzip"),
    pytest.param(lambda tree, sink: tree.write(sink, method="text"), id="write-text"),
    pytest.param(lambda tree, sink: tree.write(sink, method="c14n"), id="write-c14n"),
    pytest.param(lambda tree, sink: tree.write(sink, method="c14n2"), id="write-c14n2"),
    pytest.param(lambda tree, sink: tree.write_c14n(sink), id="write_c14n"),
    pytest.param(lambda tree, sink: arbo.canonicalize(tree, out=sink), id="canonicalize"),
    pytest.param(in_xmlfile, id="xmlfile"),
    pytest.param(lambda tree, sink: in_xmlfile(tree, sink, buffered=False), id="xmlfile-unbuffered"),
    pytest.param(in_htmlfile, id="htmlfile"),
]


def source_tree():
    return arbo.XML(SOURCE).getroottree()


def result_tree():
    return arbo.XSLT(arbo.XML(STYLESHEET))(arbo.XML(SOURCE))


@pytest.mark.parametrize("make", [
    pytest.param(source_tree, id="tree"),
    pytest.param(result_tree, id="xslt-result"),
])
@pytest.mark.parametrize("write", WRITERS)
@pytest.mark.parametrize("act, answer", [
    pytest.param(lambda doc: arbo.SubElement(doc.getroot(), "added").tag, "'added'", id="edit"),
    pytest.param(lambda doc: arbo.tostring(doc.getroot()), repr(SOURCE.encode()), id="serialise"),
    pytest.param(lambda doc: doc.xpath("count(//*)"), "3.0", id="xpath"),
])
def test_write_callback_may_wait_for_another_thread_using_the_document(make, write, act, answer):
    tree = make()
    sink = HandingSink(act)
    sink.doc = tree
    assert run_to_end(lambda: write(tree, sink)) == []
    assert sink.seen == [answer]
    assert sink.parts  # the output was delivered
    sink.pool.shutdown()


@pytest.mark.parametrize("write", [
    pytest.param(lambda result, sink: result.write_output(sink), id="write_output"),
    pytest.param(lambda result, sink: result.write(sink), id="result-write"),
])
def test_xslt_result_written_as_its_stylesheet_says_into_a_waiting_write(write):
    result = result_tree()
    sink = HandingSink(lambda doc: arbo.SubElement(doc.getroot(), "added").tag)
    sink.doc = result
    assert run_to_end(lambda: write(result, sink)) == []
    assert sink.seen == ["'added'"]
    written = b"".join(part if isinstance(part, bytes) else part.encode() for part in sink.parts)
    assert b"<r><a/><b/></r>" in written  # made before write() first ran
    sink.pool.shutdown()
