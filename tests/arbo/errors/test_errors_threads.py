"""Error reports of one thread's operation while another thread connects and drops logs and parser contexts: the
process-wide state they share is set once or guarded, never changed under a running operation."""
import io
import threading

import pytest

from conftest import JOIN_SECONDS, run_to_end
from krux import arbo

pytestmark = pytest.mark.threads  # scripts/tsan.sh runs it under ThreadSanitizer

MESSAGES = 2000
MESSAGING = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:f="urn:gate" '
             'exclude-result-prefixes="f"><xsl:template match="/"><out><xsl:value-of select="f:gate()"/>'
             '<xsl:for-each select="//i"><xsl:message>m</xsl:message></xsl:for-each></out></xsl:template>'
             '</xsl:stylesheet>')
LAUGHS = ('<!DOCTYPE r [<!ENTITY e0 "lol">%s]><r>&e7;</r>'
          % "".join('<!ENTITY e%d "%s">' % (i, "&e%d;" % (i - 1) * 10) for i in range(1, 8))).encode()


def alongside(operation, gate_of, other):
    """Runs operation(gate) in one thread and other() over and over in another until the operation ends; the
    operation calls gate() from inside itself, which returns once `other` ran there. Returns what the operation
    gave and how many runs of other() began while the operation was inside (at least one: the threads overlapped)."""
    inside, ran, done = threading.Event(), threading.Event(), threading.Event()
    results, overlapped = [], []

    def gate(*args):
        inside.set()
        assert ran.wait(JOIN_SECONDS)
        return gate_of(*args)

    def run_operation():
        try:
            results.append(operation(gate))
        finally:
            done.set()

    def run_other():
        assert inside.wait(JOIN_SECONDS)
        while not done.is_set():
            other()
            overlapped.append(1)
            ran.set()

    assert run_to_end(run_operation, run_other) == []
    return results[0], len(overlapped)


def connect_and_drop_logs():
    arbo.XInclude()(arbo.XML(b"<r><a/></r>"))


def drop_parser_contexts():
    arbo.fromstring(b"<r/>", arbo.XMLParser())


def transform_with_messages(gate):
    transform = arbo.XSLT(arbo.XML(MESSAGING.encode()), extensions={("urn:gate", "gate"): gate})
    transform(arbo.XML(b"<r>" + b"<i/>" * MESSAGES + b"</r>"))
    return [entry.message for entry in transform.error_log]


def parse_past_the_bound(gate):
    class Gated:  # (a file-like object of its own: a BytesIO's bytes are read without read())
        def __init__(self, data):
            self.data = io.BytesIO(data)

        def read(self, *args):
            gate()
            return self.data.read(*args)

    with pytest.raises(arbo.XMLSyntaxError) as info:
        arbo.parse(Gated(LAUGHS), arbo.XMLParser(huge_tree=True))
    return str(info.value)


@pytest.mark.parametrize("other", [connect_and_drop_logs, drop_parser_contexts])
def test_transform_messages_reach_its_log_while_another_thread_connects_logs(other):
    # (libxslt's one generic handler, which messages go through, stays krux's; it routes by the thread's log)
    messages, overlapped = alongside(transform_with_messages, lambda *args: "", other)
    assert overlapped >= 1
    assert messages == ["m"] * MESSAGES


@pytest.mark.parametrize("other", [drop_parser_contexts, connect_and_drop_logs])
def test_expansion_bound_reported_by_its_parse_while_other_parser_contexts_go(other):
    # (the report asks whether the parse's context is krux's while other threads' contexts come and go)
    message, overlapped = alongside(parse_past_the_bound, lambda *args: None, other)
    assert overlapped >= 1
    assert message.startswith("Maximum entity amplification factor exceeded")
