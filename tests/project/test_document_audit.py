"""The test builds' audit of whole documents (tests/capi/audit.cpp), which the suite runs on every live
document after each test and the fuzz harness after each case: each rule it checks, reported where it breaks."""
import gc
import sys
import threading

import pytest

from conftest import (JOIN_SECONDS, adopted_root, build_only_module, start_daemon, wait_until_dict_held,
                      wait_until_dict_waiters)
from krux import arbo

audit = build_only_module("_kruxaudit")
probe = build_only_module("_kruxtest")

SOURCE = ('<!DOCTYPE r [<!ENTITY e "v"><!ENTITY f "w"><!ATTLIST a i ID #IMPLIED>]>'
          '<r xmlns:p="urn:p"><a i="k" x="1">t&e;&f;</a><b p:y="2"/><c xmlns:q="urn:q"><q:d/></c><b/></r>')
OTHER = '<!DOCTYPE o [<!ENTITY e "o">]><o>&e;</o>'


def parse(text):
    return arbo.fromstring(text, arbo.XMLParser(resolve_entities=False))


@pytest.mark.parametrize("kind, node, other, message", [
    pytest.param("parent", "r[1]", None, "links: /r/b: its parent is not the node that lists it", id="parent"),
    pytest.param("prev", "r[1]", None, "links: /r/b: its prev is not the sibling before it", id="prev"),
    pytest.param("last", "r", None, "links: /r: its last is not its last child", id="last"),
    pytest.param("loop", "r[3]", None, "links: /r/a: its prev is not the sibling before it", id="loop"),
    pytest.param("doc", "r[0]", "o", "document: /r/a/text(): its doc is another document", id="document"),
    pytest.param("attribute-parent", "r[0]", "r[1]", "links: /r/a/@i: its parent is not the element that lists it",
                 id="attribute-parent"),
    pytest.param("namespace-undeclared", "r[1]", None,
                 "namespace: /r/b: its namespace is no declaration of this document (a freed one, or another "
                 "document's)", id="namespace-undeclared"),
    pytest.param("namespace-elsewhere", "r[1]", "r[2]",
                 "namespace: /r/b: its namespace (prefix 'q', 'urn:q') is declared in this document, but not on it "
                 "or an ancestor", id="namespace-not-in-scope"),
    pytest.param("namespace-other-xml", "r[1]", "o",
                 "namespace: /r/b/@y: its namespace is the XML namespace of another document",
                 id="namespace-of-another-document"),
    pytest.param("id-type", "r[0]", None,
                 "ID records: /r/a/@i: a record points at an attribute that is not of type ID (record 'k')",
                 id="record-of-no-id"),
    pytest.param("id-type", "r[1]", None, "ID records: /r/b/@y: an attribute of type ID that no record points at",
                 id="id-without-record"),
    pytest.param("id-stray", "r[0]", None,
                 "ID records: (ID table): a record points at an attribute that is not in this document's trees (a "
                 "freed one, or another document's) (record 'stray')", id="record-of-no-attribute"),
    pytest.param("entity", "r[0][0]", "o[0]",
                 "entity reference: /r/a/&e;: it points at no entity declared in this document's DTDs (a freed "
                 "one, or another document's)", id="entity-of-another-document"),
    pytest.param("entity", "r[0][0]", "r[0][1]",
                 "entity reference: /r/a/&e;: it points at the declaration of another name", id="entity-of-another-name"),
    pytest.param("order", "r[0]", None, "document order: /r/b: its document-order number 1 follows 2", id="order"),
    pytest.param("proxy-node", "r[0]", "r[1]", "proxy: /r/a: its proxy names another node", id="proxy-node"),
    pytest.param("proxy-document", "r[0]", "o", "proxy: /r/a: its proxy's document is not the node's document",
                 id="proxy-document"),
    pytest.param("xml-prefix", "r[1]", None,
                 "XML namespace: /r/b: a declaration on it binds the XML namespace to the prefix 'x'",
                 id="xml-namespace-declared-with-another-prefix"),
    pytest.param("xml-prefix-other", "r[1]", None,
                 "XML namespace: /r/b: a declaration on it binds the prefix 'xml' to 'urn:other'",
                 id="xml-prefix-declared-for-another-namespace"),
    pytest.param("xml-used-otherwise", "r[1]", None,
                 "XML namespace: /r/b/@y: its namespace binds the XML namespace to the prefix 'x'",
                 id="xml-namespace-used-with-another-prefix"),
    pytest.param("entity-undeclared", "r[0][0]", None,
                 "entity reference: /r/a/&e;: it refers to an entity its document does not declare",
                 id="entity-not-declared"),
    pytest.param("entity-unbound", "r[0][0]", None,
                 "entity reference: /r/a/&e;: it points at nothing, though its document declares the entity",
                 id="entity-declared-but-not-pointed-at"),
])
def test_each_rule_is_reported_where_it_breaks(kind, node, other, message):
    r, o = parse(SOURCE), parse(OTHER)
    picked = eval(node, {"r": r, "o": o})
    error = audit.tampered(kind, picked, eval(other, {"r": r, "o": o}) if other else None)
    assert str(error) == message
    assert type(error.document).__name__ == "_Document" and error.document in audit.live_documents()
    audit.audit(r)  # put back whole


@pytest.mark.parametrize("kind, node, other, message", [
    pytest.param("idref-stray", "r[0]", None,
                 "IDREF records: (IDREF table): a record (value 'stray') points at an attribute that is not in this "
                 "document's trees (a freed one, or another document's)", id="idref-record-of-no-attribute"),
    pytest.param("name-of-other-dictionary", "bare[0]", "o",
                 "dictionary: /r/a: its name lies in another document's dictionary, though libxml2 frees it with "
                 "the node as a string of its own", id="name-in-a-dictionary-of-another-document"),
    pytest.param("prefix-in-dictionary", "r[2]", None,
                 "dictionary: /r/c: its namespace declaration's prefix lies in its document's dictionary, though "
                 "libxml2 frees it as a string of its own", id="namespace-prefix-in-the-dictionary"),
    pytest.param("text-of-other-dictionary", "bare[1]", "o",
                 "dictionary: /r/t/text(): its text lies in another document's dictionary, though libxml2 frees it "
                 "with the node as a string of its own", id="text-in-a-dictionary-of-another-document"),
])
def test_what_libxml2_frees_and_follows_later_is_audited(kind, node, other, message):
    # (IDREF records: a validation's final check follows them; a name: freeing the node frees it)
    r, o = parse(SOURCE), parse(OTHER)
    bare = adopted_root(b"<r><a/><t>text</t></r>", dictionary=False)
    scope = {"r": r, "o": o, "bare": bare}
    picked = eval(node, scope)
    assert str(audit.tampered(kind, picked, eval(other, scope) if other else None)) == message
    audit.audit(picked)  # put back whole


def test_a_proxy_of_a_node_in_another_document_is_reported():
    r, o = parse(SOURCE), parse(OTHER)
    c = r[2]
    d = c[0]  # a proxy of the node that goes into o's document
    assert d.tag == "{urn:q}d"
    assert str(audit.tampered("doc", c, o)) == ("proxy: (proxy): a proxy of this document names a node of another "
                                                 "document (<d>)")


@pytest.mark.parametrize("kind, removed, pick, message", [
    pytest.param("id-of-attribute", 0, lambda kept: kept,
                 "ID records: (detached) /a/@i: a record points at an attribute of a detached tree (record 'k')",
                 id="record-into-a-detached-tree"),
    pytest.param("parent", 2, lambda kept: kept[0], "links: (detached) /c/d: its parent is not the node that lists it",
                 id="links-of-a-detached-tree"),
])
def test_detached_trees_are_audited_through_their_proxies(kind, removed, pick, message):
    root = parse(SOURCE)
    kept = root[removed]
    root.remove(kept)
    assert str(audit.tampered(kind, pick(kept))) == message


def test_the_audit_takes_elements_trees_and_documents():
    root = parse(SOURCE)
    for obj in (root, root[1], root.getroottree(), arbo.ElementTree(root[2]), *audit.live_documents()):
        assert audit.audit(obj) is None
    documents = audit.live_documents()
    assert audit.audit_all() == len(documents)
    assert audit.audit_all(documents) == 0
    with pytest.raises(TypeError) as info:
        audit.audit("text")
    assert str(info.value) == "expected a bound element, an element tree or a document, not str"


def test_the_registry_sees_documents_come_and_go():
    gc.collect()
    before = len(audit.live_documents())
    root = arbo.fromstring("<r/>")
    assert len(audit.live_documents()) == before + 1
    del root
    assert len(audit.live_documents()) == before


def test_the_audit_changes_nothing():
    root = parse(SOURCE)
    kept = root[2]
    root.remove(kept)
    steps = probe.liveness_steps()
    references = sys.getrefcount(root), sys.getrefcount(kept)
    audit.audit_all()
    assert probe.liveness_steps() == steps  # no proxy made, no tree climbed
    assert (sys.getrefcount(root), sys.getrefcount(kept)) == references


@pytest.fixture
def included(tmp_path):
    """A tree whose <s> holds what an XInclude brought in between libxml2's start and end markers (the include
    element, retyped, keeps its attributes)."""
    (tmp_path / "in.xml").write_text("<x/>")
    root = arbo.fromstring('<r xmlns:xi="http://www.w3.org/2001/XInclude"><s><xi:include a="1" href="in.xml"/></s>'
                           '</r>', base_url=str(tmp_path / "doc.xml"))
    root.getroottree().xinclude()
    assert [c.tag for c in root[0]] == ["x"]
    return root


@pytest.mark.parametrize("kind, message", [
    pytest.param("marker-attribute-parent",
                 "links: /r/s/xinclude-start(include)/@a: its parent is not the element that lists it", id="parent"),
    pytest.param("marker-attribute-doc", "document: /r/s/xinclude-start(include)/@a: its doc is another document",
                 id="document"),
    pytest.param("marker-attribute-namespace",
                 "namespace: /r/s/xinclude-start(include)/@a: its namespace is no declaration of this document (a "
                 "freed one, or another document's)", id="namespace"),
])
def test_the_attributes_of_xinclude_markers_are_audited(included, kind, message):
    other = parse(OTHER)
    assert str(audit.tampered(kind, included[0], other)) == message
    audit.audit(included)


@pytest.mark.parametrize("kind, message", [
    pytest.param("order", "document order: /r/b: its document-order number 1 follows 2", id="order"),
    pytest.param("xml-prefix", "XML namespace: /r/a: a declaration on it binds the XML namespace to the prefix 'x'",
                 id="xml-namespace"),
])
def test_a_document_is_audited_as_it_is_freed(kind, message):
    was = audit.audit_on_free(True)
    try:
        root = parse(SOURCE)
        audit.tampered(kind, root[0], None, True)
        audit.freed_reports()
        before = audit.audit_counts()["audited_as_freed"]
        del root
        assert audit.freed_reports() == [message]
        assert audit.audit_counts()["audited_as_freed"] == before + 1
    finally:
        audit.audit_on_free(was)


def xslt_result_root():
    """The root of a transformation's result, <o>t</o>: its document's dictionary is the transformation's own."""
    return arbo.XSLT(arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                              '<xsl:template match="/"><o>t</o></xsl:template></xsl:stylesheet>'))(
        arbo.XML("<r/>")).getroot()


@pytest.mark.parametrize("make, lacks", [
    pytest.param(xslt_result_root, "one its document's dictionary lacks", id="result-of-a-transformation"),
    pytest.param(lambda: adopted_root(b"<o>t</o>", dictionary=False), "a string of its own",
                 id="document-without-a-dictionary"),
])
def test_a_string_of_another_live_dictionary_is_reported_as_its_document_is_freed(make, lacks):
    """A text a thread's own dictionary owns, where the document's does not (as the results of stylesheets that
    a resolver's answers made held): the audit as the document goes sees it, though no live document need have
    that dictionary; the string is put back before libxml2 frees the document."""
    was = audit.audit_on_free(True)
    try:
        root = make()
        other = arbo.fromstring("<x>t</x>")  # in this thread's dictionary
        assert audit.tampered("text-of-other-dictionary", root, other, True) is None
        del other
        audit.freed_reports()
        del root
        assert audit.freed_reports() == ["dictionary: /o/text(): its text lies in another live dictionary, though "
                                         "libxml2 frees it with the node as %s" % lacks]
    finally:
        audit.audit_on_free(was)


def test_the_audit_of_a_freed_document_leaves_libxml2s_allocations_alone():
    """The audit as a document goes copies ID values through libxml2's functions: a failing allocator the test
    armed neither counts nor fails those (the freeing goes on as it would without the audit)."""
    def allocations_of_freeing(on):
        was = audit.audit_on_free(on)
        try:
            root = arbo.fromstring('<r><a/><a/></r>')
            root[0].set('{http://www.w3.org/XML/1998/namespace}id', 'n  1')  # its key is a copy: "n 1"
            audited = audit.audit_counts()["audited_as_freed"]
            probe.fm_arm(0)  # every allocation fails from here on
            try:
                del root
            finally:
                made = probe.fm_disarm()[0]
            assert audit.audit_counts()["audited_as_freed"] == audited + on
            return made
        finally:
            audit.audit_on_free(was)
    assert allocations_of_freeing(True) == allocations_of_freeing(False)
    assert audit.freed_reports() == []


def test_a_pending_exception_outlives_the_audit_of_a_document_it_frees():
    """A document freed while an exception is on its way out (its frame's locals go with the frame) is audited
    without touching that exception."""
    def fail_holding_a_document():
        root = parse(SOURCE)
        audit.tampered("order", root[0], None, True)
        raise KeyError("kept")
    was = audit.audit_on_free(True)
    try:
        with pytest.raises(KeyError) as info:
            fail_holding_a_document()
        del info
        gc.collect()
        assert audit.freed_reports() == ["document order: /r/b: its document-order number 1 follows 2"]
    finally:
        audit.audit_on_free(was)


# ---- the audit and name dictionaries other threads hold -------------------------------------------------------
# The audit asks dictionaries which strings they own: it waits while another thread holds one (a parse of that
# thread's that reads a named pipe, with the GIL released), as every reader with the GIL held does, and reads
# nothing before.

@pytest.mark.parametrize("run", [
    pytest.param(lambda box: audit.audit_all(), id="at-rest"),
    pytest.param(lambda box: box.pop("freed"), id="as-freed"),
])
def test_the_audit_waits_for_a_dictionary_another_thread_holds(pipe, run):
    box, made, audited = {}, threading.Event(), threading.Event()

    def parses():
        box.update(doc=arbo.fromstring("<r/>"), freed=arbo.fromstring("<f/>"))
        made.set()
        # holds this thread's dictionary while it reads the pipe (an encoding given: libxml2 opens the file)
        box["parsed"] = arbo.parse(pipe, arbo.XMLParser(encoding="utf-8")).getroot()

    # the count below is the process's: no collection frees earlier tests' garbage documents meanwhile
    gc.collect()
    parser = start_daemon(parses)
    auditor = None
    made.wait(JOIN_SECONDS)
    writer = open(pipe, "w")  # returns once the parse opens the pipe
    gc.disable()
    try:
        wait_until_dict_held(box["doc"])
        before = audit.audit_counts()["audited_as_freed"]

        def audits():
            try:
                run(box)  # (a freed document goes here: what run gives is dropped at once)
            finally:
                audited.set()

        auditor = start_daemon(audits)
        waited = wait_until_dict_waiters(box["doc"], or_else=audited)
        audited_meanwhile = audit.audit_counts()["audited_as_freed"] - before
    finally:
        gc.enable()
        writer.write("<p/>")
        writer.close()
        parser.join(JOIN_SECONDS)
        if auditor:
            auditor.join(JOIN_SECONDS)
    assert not parser.is_alive() and not auditor.is_alive(), "the threads wait for each other"
    assert waited, "the audit read a dictionary another thread held"
    assert audited_meanwhile == 0
    assert box["parsed"].tag == "p"


# ---- krux at rest -------------------------------------------------------------------------------------------------
# As a test ends the suite looks at what no operation leaves behind once it has returned: the audit names each part
# that is not at rest. Each is shown here while an operation is still under way.

def test_the_audit_at_rest_names_the_collector_left_off():
    gc.disable()
    try:
        with pytest.raises(AssertionError, match="^krux is not at rest: the cyclic collector is off$"):
            audit.audit_rest()
    finally:
        gc.enable()
    audit.audit_rest()


def test_the_audit_at_rest_names_a_stylesheet_running():
    seen = []

    def look(context):
        with pytest.raises(AssertionError) as info:
            audit.audit_rest()
        seen.append(str(info.value))
        return "x"

    transform = arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:r="urn:rest">'
        '<xsl:template match="/"><o><xsl:value-of select="r:look()"/></o></xsl:template></xsl:stylesheet>'),
        extensions={("urn:rest", "look"): look})
    assert transform(arbo.XML("<a/>")).getroot().text == "x"
    # (the transform's dictionary hold, set aside while the function runs, is counted too)
    assert len(seen) == 1 and seen[0].endswith("; 1 compiled stylesheets are marked as running"), seen
    audit.audit_rest()


def test_the_audit_at_rest_names_work_without_the_gil(pipe):
    audit_rest = audit.audit_rest  # (skips here, before the parse starts, where the audit is not built)
    box, made = {}, threading.Event()

    def parses():
        box["doc"] = arbo.fromstring("<r/>")
        made.set()
        box["parsed"] = arbo.parse(pipe).getroot()  # holds this thread's dictionary while it reads the pipe

    parser = start_daemon(parses)
    made.wait(JOIN_SECONDS)
    with open(pipe, "w") as writer:  # (opened once the parse opens the pipe)
        wait_until_dict_held(box["doc"])
        with pytest.raises(AssertionError, match=r"^krux is not at rest: \d+ pieces of work without the GIL are "
                                                 r"counted \(gOffGilWork\)$"):
            audit_rest()
        writer.write("<p/>")
    parser.join(JOIN_SECONDS)
    assert box["parsed"].tag == "p"
    audit_rest()
