import gc
import io

import pytest

from conftest import audit_live_documents, validate_logging
from krux import arbo as et

DTD_TEXT = b"<!ELEMENT a (b)*><!ELEMENT b EMPTY>"


def dtd():
    import io
    return et.DTD(io.BytesIO(DTD_TEXT))


class Always(et._Validator):
    def __init__(self, result):
        self.result = result

    def __call__(self, arbo):
        return self.result


@pytest.mark.parametrize("result", [1, 0, None, "x"], ids=["one", "zero", "none", "text"])
def test_validate_returns_the_call_result_itself(result):
    assert Always(result).validate(et.XML(b"<a/>")) is result


@pytest.mark.parametrize("result, raises", [
    pytest.param(True, False, id="true"),
    pytest.param(1, False, id="one"),
    pytest.param(False, True, id="false"),
    pytest.param(None, True, id="none"),
    pytest.param([], True, id="empty-list"),
])
def test_assertions_follow_the_truth_of_the_result(result, raises):
    validator = Always(result)
    if raises:
        with pytest.raises(et.DocumentInvalid) as info:
            validator.assertValid(et.XML(b"<a/>"))
        assert str(info.value) == "Document does not comply with schema"
        with pytest.raises(AssertionError) as info:
            validator.assert_(et.XML(b"<a/>"))
        assert str(info.value) == "Document does not comply with schema"
    else:
        assert validator.assertValid(et.XML(b"<a/>")) is None
        assert validator.assert_(et.XML(b"<a/>")) is None


def test_failing_truth_test_propagates():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        Always(Bad()).assertValid(et.XML(b"<a/>"))


def test_assert_valid_message_carries_the_first_error_line_but_no_zero_column():
    validator = Always(False)
    validator._append_log_message(1, 2, 2, 3, "first problem", None)
    validator._append_log_message(1, 2, 2, 4, "second problem", None)
    with pytest.raises(et.DocumentInvalid) as info:
        validator.assertValid(et.XML(b"<a/>"))
    assert str(info.value) == "first problem, line 3"
    assert [e.message for e in info.value.error_log] == ["first problem", "second problem"]


def test_exception_log_is_a_snapshot():
    validator = dtd()
    invalid = et.XML(b"<a><c/></a>")
    with pytest.raises(et.DocumentInvalid) as info:
        validator.assertValid(invalid)
    before = len(info.value.error_log)
    validator(et.XML(b"<a/>"))
    assert len(info.value.error_log) == before > 0


def test_error_log_copies_are_independent():
    validator = Always(False)
    validator._append_log_message(1, 2, 2, 10, "message", None)
    first, second = validator.error_log, validator.error_log
    assert first is not second
    assert [e.message for e in first] == [e.message for e in second] == ["message"]
    validator._clear_error_log()
    assert len(first) == 1 and len(validator.error_log) == 0


def test_append_log_message_makes_an_error_entry():
    validator = Always(False)
    validator._append_log_message(domain=1, type=2, level=2, line=10, message="oops", filename=None)
    (entry,) = validator.error_log
    assert (entry.domain, entry.type, entry.level, entry.line, entry.message) == (1, 2, 2, 10, "oops")
    assert validator.error_log.last_error.message == "oops"


@pytest.mark.parametrize("args, error, message", [
    pytest.param((1, 2, 2, 10, 5, None), TypeError, "Expected str, got int", id="int-message"),
    pytest.param((1, 2, 2, 10, "m", 5), TypeError, "Expected str, got int", id="int-filename"),
    pytest.param((1, 2, 2, 2 ** 40, "m", None), OverflowError, None, id="huge-line"),
    pytest.param((1.5, 2, 2, 1, "m", None), TypeError, None, id="float-domain"),
])
def test_append_log_message_refuses_bad_values(args, error, message):
    with pytest.raises(error) as info:
        Always(False)._append_log_message(*args)
    if message:
        assert str(info.value) == message


def test_python_overrides_of_the_log_operations():
    calls = []

    class Logging(Always):
        def _clear_error_log(self):
            calls.append("clear")
            return "ignored"

    validator = Logging(True)
    validator._append_log_message(1, 2, 2, 1, "kept", None)
    et._Validator._clear_error_log(validator)  # the built-in body, not the override
    assert calls == [] and len(validator.error_log) == 0


def test_plain_validator_is_not_callable():
    validator = et._Validator()
    assert len(validator.error_log) == 0
    with pytest.raises(TypeError):
        validator.validate(et.XML(b"<a/>"))


@pytest.mark.parametrize("method", ["validate", "assertValid", "assert_"])
def test_methods_take_exactly_the_arbo_argument(method):
    validator = dtd()
    assert getattr(validator, method)(arbo=et.XML(b"<a/>")) in (True, None)
    with pytest.raises(TypeError):
        getattr(validator, method)()
    with pytest.raises(TypeError):
        getattr(validator, method)(et.XML(b"<a/>"), 1)


def test_validator_log_survives_collection():
    validator = Always(False)
    validator._append_log_message(1, 2, 2, 1, "m", None)
    gc.collect()
    assert validator.error_log[0].message == "m"


# ---- Schematron entry point ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs", [
    pytest.param((), {}, id="nothing"),
    pytest.param((et.XML(b"<schema/>"),), {}, id="tree"),
    pytest.param((), {"file": "missing.sch"}, id="file"),
    pytest.param((42,), {}, id="wrong-type"),
])
def test_schematron_cannot_be_built(args, kwargs):
    with pytest.raises(et.SchematronError) as info:
        et.Schematron(*args, **kwargs)
    assert str(info.value) == "krux.arbo was compiled without Schematron support."
    assert isinstance(info.value, et.KruxError)


def test_schematron_argument_errors_come_first():
    with pytest.raises(TypeError):
        et.Schematron(1, 2)


def test_schematron_made_without_initialiser_refuses_calls():
    schematron = et.Schematron.__new__(et.Schematron)
    for call in (lambda: schematron(et.XML(b"<a/>")), lambda: schematron.validate(et.XML(b"<a/>"))):
        with pytest.raises(AssertionError) as info:
            call()
        assert str(info.value) == "Schematron instance not initialised"


def test_schematron_exception_classes():
    assert issubclass(et.SchematronParseError, et.SchematronError)
    assert issubclass(et.SchematronValidateError, et.SchematronError)


@pytest.mark.parametrize("cls, first_line", [
    pytest.param(et.DTD, "Validate doc using the DTD.", id="DTD"),
    pytest.param(et.RelaxNG, "Validate doc using Relax NG.", id="RelaxNG"),
    pytest.param(et.XMLSchema, "Validate doc using XML Schema.", id="XMLSchema"),
    pytest.param(et.Schematron, "Validate doc using Schematron.", id="Schematron"),
])
def test_call_docstrings(cls, first_line):
    assert cls.__call__.__doc__ == first_line + "\n\nReturns true if the document is valid, false if not."


def test_call_through_the_documented_method_and_a_subclass():
    dtd = et.DTD(io.StringIO("<!ELEMENT a EMPTY>"))
    assert et.DTD.__call__(dtd, et.XML("<a/>")) is True
    assert type("Sub", (et.DTD,), {})(io.StringIO("<!ELEMENT a EMPTY>"))(arbo=et.XML("<b/>")) is False


# Schemas whose datatypes make libxml2 file ID and IDREF records in the validated document (a RELAX NG run follows
# the IDREF records in its final check; an XML Schema run files them for none); the XML Schema one declares a
# default, so that attribute_defaults inserts it.
IDREF_RNG = b'''<element name="r" xmlns="http://relaxng.org/ns/structure/1.0"
    datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes"><zeroOrMore><element name="c">
    <attribute name="id"><data type="ID"/></attribute>
    <optional><attribute name="ref"><data type="IDREF"/></attribute></optional>
    <optional><attribute name="kind"/></optional><empty/></element></zeroOrMore></element>'''
IDREF_XSD = b'''<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"><xs:complexType>
    <xs:sequence><xs:element name="c" minOccurs="0" maxOccurs="unbounded"><xs:complexType>
    <xs:attribute name="id" type="xs:ID"/><xs:attribute name="ref" type="xs:IDREF"/>
    <xs:attribute name="kind" default="k"/></xs:complexType></xs:element></xs:sequence></xs:complexType>
    </xs:element></xs:schema>'''

IDREF_VALIDATIONS = {
    "relaxng": lambda: et.RelaxNG(et.XML(IDREF_RNG)).validate,
    "xmlschema": lambda: et.XMLSchema(et.XML(IDREF_XSD)).validate,
    "xmlschema-defaults": lambda: et.XMLSchema(et.XML(IDREF_XSD), attribute_defaults=True).validate,
}


@pytest.mark.parametrize("children", [1, 200])
@pytest.mark.parametrize("lent", [False, True], ids=["document", "subelement"])
@pytest.mark.parametrize("validation", IDREF_VALIDATIONS)
def test_idref_records_go_with_the_validator_run_that_made_them(validation, lent, children):
    # libxml2 drops no IDREF record as it frees its attribute: a later run's final check would follow the
    # records of attributes freed between runs
    validate = IDREF_VALIDATIONS[validation]()
    root = et.XML(b"<top><r/></top>")[0] if lent else et.XML(b"<r/>")
    for run in range(3):
        root.clear()  # the attributes of the run before go
        for j in range(children):
            et.SubElement(root, "c", id="v%d_%d" % (run, j), ref="v%d_%d" % (run, j))
        assert validate(root if lent else root.getroottree()), run
    root.clear()
    gc.collect()
    audit_live_documents()


def test_idref_records_of_a_parse_with_schema_defaults_go():
    schema = et.XMLSchema(et.XML(IDREF_XSD), attribute_defaults=True)
    text = "<r>%s</r>" % "".join('<c id="v%d" ref="v%d"/>' % (j, j) for j in range(200))
    root = et.XML(text, et.XMLParser(schema=schema, attribute_defaults=True))
    assert root[0].get("kind") == "k"
    root.clear()
    gc.collect()
    audit_live_documents()
    assert et.RelaxNG(et.XML(IDREF_RNG)).validate(root)


@pytest.mark.parametrize("validation", IDREF_VALIDATIONS)
def test_validation_of_an_element_out_of_the_tree_leaves_its_ids_pending(validation):
    # the run files the subtree's IDs in its document's table: an element out of the tree keeps them pending
    validate = IDREF_VALIDATIONS[validation]()
    top = et.XML(b'<top><r><c id="a" ref="a"/></r></top>')
    root = top[0]
    top.remove(root)
    assert validate(root)
    audit_live_documents()
    assert top.getroottree().xpath("id('a')") == []
    top.append(root)  # back in the tree: filed
    assert top.getroottree().xpath("id('a')") == [root[0]]
    audit_live_documents()


SUBTREE_IDS = b'<top><d xml:id="a"/><r><c id="a"/><c id="b" ref="a"/></r><e xml:id="b"/></top>'


@pytest.mark.parametrize("validation", ["relaxng", "xmlschema"])
def test_a_subelement_validation_files_the_subtree_ids_for_itself(validation):
    # the subtree alone is valid: the values the rest of the tree carries are not its IDs; those the run made join
    # the document's table afterwards, where a value stays with its first carrier in document order
    validate = IDREF_VALIDATIONS[validation]()
    top = et.XML(SUBTREE_IDS)
    r = top[1]
    for run in range(2):
        assert validate(r) is True, run
        assert [top.getroottree().xpath("id('%s')" % value) for value in "ab"] == [[top[0]], [r[1]]]
        audit_live_documents()


def test_relaxng_checks_the_idrefs_of_a_subelement_against_its_own_ids():
    validator = et.RelaxNG(et.XML(IDREF_RNG))
    top = et.XML(b'<top><d xml:id="o"/><r><c id="a" ref="a"/><c id="b" ref="o"/><c id="c" ref="zz"/></r></top>')
    seen = []

    def emit(record):
        # a log handler runs once the run is over: the element in its place, the document's IDs back with those
        # the run filed
        seen.append((top[1].getparent() is top, [e.tag for e in top.getroottree().xpath("id('o a')")]))
    assert validate_logging(validator, top[1], emit) is False
    # (in the order of libxml2's table of IDREFs)
    assert sorted(e.message for e in validator.error_log) == ['IDREF attribute ref references an unknown ID "o"',
                                                              'IDREF attribute ref references an unknown ID "zz"']
    assert seen == [(True, ["d", "c"])] * 2
    assert [e.tag for e in top.getroottree().xpath("id('o a b')")] == ["d", "c", "c"]
    audit_live_documents()
