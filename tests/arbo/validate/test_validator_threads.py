"""Validators beside the parses of other threads: libxml2 files the ID and IDREF values a validation meets in the
name dictionary of the document it checks (and XML Schema's compiler the id attributes of a schema's components in
its document's), the dictionary that the thread that made the document writes as it parses. Every name either
thread reads back is the one written and every verdict is right. Threads are ordered by events; each goes on
until the other has run beside it."""
import io
import threading

import pytest

import krux.arbo as arbo
from conftest import UNDER_ASAN, audit_live_documents, run_threads

XSD = b"""<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"><xs:complexType><xs:sequence>
<xs:element name="c" minOccurs="0" maxOccurs="unbounded"><xs:complexType>
<xs:attribute name="id" type="xs:ID"/><xs:attribute name="ref" type="xs:IDREF"/><xs:attribute name="k" default="d"/>
</xs:complexType></xs:element></xs:sequence></xs:complexType></xs:element></xs:schema>"""
RNG = b"""<element name="r" xmlns="http://relaxng.org/ns/structure/1.0"
  datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes"><zeroOrMore><element name="c">
<attribute name="id"><data type="ID"/></attribute><optional><attribute name="ref"><data type="IDREF"/></attribute>
</optional><empty/></element></zeroOrMore></element>"""
DTD = "<!ELEMENT r (c*)><!ELEMENT c EMPTY><!ATTLIST c id ID #REQUIRED ref IDREF #IMPLIED>"

DOCUMENTS = 4 if UNDER_ASAN else 12  # documents validated, round and round
ROUNDS = 1 if UNDER_ASAN else 4  # rounds over them at least
IDS = 1000  # ID and IDREF values of each, new to its dictionary
PARSED = 2000  # names of each parse of the thread that made them, new to its dictionary
BESIDE = 10  # parses (compiles) each side waits for beside its own work


def names(prefix, count):
    return ["%s_%d" % (prefix, j) for j in range(count)]


def wrong_names(root, tags):
    return [(child.tag, tag) for child, tag in zip(root, tags) if child.tag != tag] + \
        ([] if len(root) == len(tags) else [("%d children" % len(root), "%d" % len(tags))])


def checked_document(k):
    # each element refers to the one before it: the values must be filed to be found
    return "<r>%s</r>" % "".join('<c id="v%d_%d" ref="v%d_%d"/>' % (k, j, k, max(j - 1, 0)) for j in range(IDS))


VALIDATORS = [
    pytest.param(lambda: arbo.XMLSchema(arbo.fromstring(XSD)), id="xmlschema"),
    pytest.param(lambda: arbo.XMLSchema(arbo.fromstring(XSD), attribute_defaults=True), id="xmlschema-defaults"),
    pytest.param(lambda: arbo.DTD(io.StringIO(DTD)), id="dtd"),
    pytest.param(lambda: arbo.RelaxNG(arbo.fromstring(RNG)), id="relaxng"),
]


@pytest.mark.parametrize("make_validator", VALIDATORS)
def test_validations_beside_the_parses_of_the_thread_that_made_the_documents(make_validator):
    validator = make_validator()
    box, made, validated = {}, threading.Event(), threading.Event()
    counts = {"parses": 0, "validations": 0}
    wrong = []

    def maker():
        box["docs"] = [arbo.fromstring(checked_document(k)) for k in range(DOCUMENTS)]
        made.set()
        i = 0
        while not validated.is_set():  # (its dictionary grows with each parse)
            tags = names("p%d" % i, PARSED)
            wrong.extend(wrong_names(arbo.fromstring("<r>%s</r>" % "".join("<%s/>" % t for t in tags)), tags))
            counts["parses"] += 1
            i += 1

    def validating():
        made.wait()
        try:
            verdicts = []
            first = counts["parses"]
            k = 0
            while k < ROUNDS * DOCUMENTS or counts["parses"] - first < BESIDE:
                verdicts.append(validator.validate(box["docs"][k % DOCUMENTS]))
                k += 1
            counts["validations"] = k
            assert verdicts == [True] * k, str(validator.error_log)[:300]
        finally:
            validated.set()

    run_threads(maker, validating)
    assert counts["validations"] >= ROUNDS * DOCUMENTS and counts["parses"] >= BESIDE  # they ran side by side
    assert wrong == []
    for k, root in enumerate(box["docs"]):
        assert wrong_names(root, ["c"] * IDS) == []
        assert root[IDS - 1].get("id") == "v%d_%d" % (k, IDS - 1)
    audit_live_documents()


def schema_with_ids(n):
    # each component's id is new to the dictionary of the thread that compiles
    return ('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">%s</xs:schema>' % "".join(
        '<xs:element name="e%d" id="s%d_%d" type="xs:string"/>' % (j, n, j) for j in range(IDS // 2))).encode()


def test_schema_compiles_beside_a_push_parse_fed_on_another_thread():
    # the push parse keeps the dictionary of the thread it started on, whose compiles file their ids there
    box, started, fed = {}, threading.Event(), threading.Event()
    counts = {"compiles": 0, "chunks": 0}

    def home():
        parser = arbo.XMLParser()
        parser.feed("<r>")
        box["parser"] = parser
        started.set()
        n = 0
        while not fed.is_set():
            schema = arbo.XMLSchema(arbo.fromstring(schema_with_ids(n)))
            assert schema.validate(arbo.fromstring("<e%d>x</e%d>" % (n % 10, n % 10)))
            counts["compiles"] += 1
            n += 1

    def worker():
        started.wait()
        try:
            parser = box.pop("parser")
            tags = []
            first = counts["compiles"]
            while counts["chunks"] < DOCUMENTS or counts["compiles"] - first < BESIDE:
                chunk = names("f%d" % counts["chunks"], PARSED)
                parser.feed("".join("<%s/>" % t for t in chunk))
                tags.extend(chunk)
                counts["chunks"] += 1
            parser.feed("</r>")
            box["wrong"] = wrong_names(parser.close(), tags)
        finally:
            fed.set()

    run_threads(home, worker)
    assert counts["chunks"] >= DOCUMENTS and counts["compiles"] >= BESIDE  # they ran side by side
    assert box["wrong"] == []
