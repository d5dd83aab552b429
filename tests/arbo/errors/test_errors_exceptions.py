import pytest

from krux import arbo
from conftest import build_only_module

kt = build_only_module("_kruxtest")

GLOBAL = "_GlobalErrorLog"


@pytest.fixture
def global_log():
    previous = kt.thread_log(GLOBAL)
    log = arbo._RotatingErrorLog(100)
    kt.set_thread_log(GLOBAL, log)
    yield log
    kt.set_thread_log(GLOBAL, previous if previous is not None else arbo._RotatingErrorLog(100))


TREE = [
    ("Error", "Exception"), ("KruxError", "Error"), ("C14NError", "KruxError"),
    ("KruxRegistryError", "KruxError"), ("NamespaceRegistryError", "KruxRegistryError"),
    ("ParserError", "KruxError"), ("SerialisationError", "KruxError"), ("XIncludeError", "KruxError"),
    ("XPathError", "KruxError"), ("XPathEvalError", "XPathError"), ("XPathFunctionError", "XPathEvalError"),
    ("XPathResultError", "XPathEvalError"), ("XSLTError", "KruxError"), ("XSLTParseError", "XSLTError"),
    ("XSLTApplyError", "XSLTError"), ("XSLTExtensionError", "XSLTError"), ("DocumentInvalid", "KruxError"),
    ("DTDError", "KruxError"), ("DTDParseError", "DTDError"), ("DTDValidateError", "DTDError"),
    ("RelaxNGError", "KruxError"), ("RelaxNGParseError", "RelaxNGError"),
    ("RelaxNGValidateError", "RelaxNGError"), ("XMLSchemaError", "KruxError"),
    ("XMLSchemaParseError", "XMLSchemaError"), ("XMLSchemaValidateError", "XMLSchemaError"),
    ("SchematronError", "KruxError"), ("SchematronParseError", "SchematronError"),
    ("SchematronValidateError", "SchematronError"),
]


@pytest.mark.parametrize("name, base", [pytest.param(n, b, id=n) for n, b in TREE])
def test_static_exception_tree(name, base):
    cls = getattr(arbo, name)
    expected = Exception if base == "Exception" else getattr(arbo, base)
    assert cls.__bases__ == (expected,)
    assert cls.__module__ == "krux.arbo"
    type("Sub", (cls,), {})  # subclassable


DOCS = {
    "Error": None,
    "KruxError": "Main exception base class for krux.  All other exceptions inherit from\n    this one.\n    ",
    "C14NError": "Error during C14N serialisation.\n    ",
    "KruxRegistryError": "Base class of krux registry errors.\n    ",
    "NamespaceRegistryError": "Error registering a namespace extension.\n    ",
    "ParserError": "Internal krux parser error.\n    ",
    "SerialisationError": "A libxml2 error that occurred during serialisation.\n    ",
    "XIncludeError": "Error during XInclude processing.\n    ",
    "XPathError": "Base class of all XPath errors.\n    ",
    "XPathEvalError": "Error during XPath evaluation.\n    ",
    "XPathFunctionError": "Internal error looking up an XPath extension function.\n    ",
    "XPathResultError": "Error handling an XPath result.\n    ",
    "XSLTError": "Base class of all XSLT errors.\n    ",
    "XSLTParseError": "Error parsing a stylesheet document.\n    ",
    "XSLTApplyError": "Error running an XSL transformation.\n    ",
    "XSLTExtensionError": "Error registering an XSLT extension.\n    ",
    "DocumentInvalid": "Validation error.\n\n    Raised by all document validators when their "
                       "``assertValid(tree)``\n    method fails.\n    ",
    "DTDError": "Base class for DTD errors.\n    ",
    "DTDParseError": "Error while parsing a DTD.\n    ",
    "DTDValidateError": "Error while validating an XML document with a DTD.\n    ",
    "RelaxNGError": "Base class for RelaxNG errors.\n    ",
    "RelaxNGParseError": "Error while parsing an XML document as RelaxNG.\n    ",
    "RelaxNGValidateError": "Error while validating an XML document with a RelaxNG schema.\n    ",
    "XMLSchemaError": "Base class of all XML Schema errors\n    ",
    "XMLSchemaParseError": "Error while parsing an XML document as XML Schema.\n    ",
    "XMLSchemaValidateError": "Error while validating an XML document with an XML Schema.\n    ",
    "SchematronError": "Base class of all Schematron errors.\n    ",
    "SchematronParseError": "Error while parsing an XML document as Schematron schema.\n    ",
    "SchematronValidateError": "Error while validating an XML document with a Schematron schema.\n    ",
    "KruxSyntaxError": "Base class for all syntax errors.\n    ",
    "XMLSyntaxError": "Syntax error while parsing an XML document.\n    ",
}


@pytest.mark.parametrize("name, doc", [pytest.param(n, d, id=n) for n, d in DOCS.items()])
def test_docstrings(name, doc):
    assert getattr(arbo, name).__doc__ == doc


def test_unrelated_branches():
    assert issubclass(arbo.XPathFunctionError, arbo.XPathError)
    assert not issubclass(arbo.DTDValidateError, arbo.DocumentInvalid)


def test_syntax_error_classes_have_multiple_bases():
    assert arbo.KruxSyntaxError.__bases__ == (arbo.KruxError, SyntaxError)
    assert arbo.XMLSyntaxAssertionError.__bases__ == (arbo.XMLSyntaxError, AssertionError)
    assert arbo.ParseError.__bases__ == (arbo.KruxSyntaxError,)
    for name in ("KruxSyntaxError", "ParseError", "XMLSyntaxError", "XMLSyntaxAssertionError"):
        assert getattr(arbo, name).__module__ == "krux.arbo"


def test_krux_error_snapshots_the_global_log(global_log):
    kt.log_receive_generic(global_log, 1, 4, 2, 1, "before", None)
    exc = arbo.KruxError("x")
    kt.log_receive_generic(global_log, 1, 4, 2, 2, "after", None)
    assert type(exc.error_log) is arbo._ListErrorLog
    assert [e.message for e in exc.error_log] == ["before"]
    assert str(exc) == "x" and exc.args == ("x",)


def test_krux_error_copies_a_given_log():
    class Log:
        def copy(self):
            return "the copy"
    assert arbo.XSLTApplyError("x", Log()).error_log == "the copy"
    log = arbo._ErrorLog()
    assert arbo.KruxError("x", error_log=log).error_log is not log


@pytest.mark.parametrize("args, kwargs", [
    pytest.param((), {}, id="no-message"),
    pytest.param(("a", None, 3), {}, id="three-positional"),
    pytest.param(("a",), {"other": 1}, id="unknown-keyword"),
])
def test_krux_error_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        arbo.KruxError(*args, **kwargs)


def test_krux_error_with_log_without_copy():
    with pytest.raises(AttributeError):
        arbo.KruxError("x", 5)


def test_krux_syntax_error_is_a_syntax_error(global_log):
    exc = arbo.KruxSyntaxError("bad syntax")
    assert isinstance(exc, SyntaxError) and isinstance(exc, arbo.KruxError)
    assert exc.msg == "bad syntax" and exc.args == ("bad syntax",)
    assert len(exc.error_log) == 0


def test_xml_syntax_error_fields():
    exc = arbo.XMLSyntaxError("msg", 4, 10, 5)
    assert (exc.lineno, exc.offset, exc.position, exc.code, exc.filename) == (10, 4, (10, 5), 4, None)
    for cls in (arbo.ParseError, arbo.KruxSyntaxError, arbo.KruxError, SyntaxError):
        assert isinstance(exc, cls)
    assert exc.args == ("msg",)


def test_position_assignment():
    exc = arbo.ParseError("msg", 1, 1, 1, "f.xml")
    exc.position = (3, 7)
    assert (exc.lineno, exc.offset, exc.position, exc.filename) == (3, 6, (3, 7), "f.xml")
    with pytest.raises(TypeError):
        exc.position = (9, "x")
    assert (exc.lineno, exc.offset) == (9, 6)
    with pytest.raises(ValueError):
        exc.position = (1, 2, 3)
    assert (exc.lineno, exc.offset) == (9, 6)


def test_float_column():
    exc = arbo.XMLSyntaxError("msg", 1, 2, 2.5)
    assert exc.offset == 1.5 and exc.position == (2, 2.5)


def test_bad_column_sets_nothing():
    exc = arbo.XMLSyntaxError.__new__(arbo.XMLSyntaxError)
    with pytest.raises(TypeError):
        arbo.XMLSyntaxError.__init__(exc, "msg", 1, 2, "col")
    assert exc.lineno is None


def test_parse_error_argument_counts():
    with pytest.raises(TypeError):
        arbo.ParseError("msg", 1, 2)
    with pytest.raises(TypeError):
        arbo.ParseError("msg", 1, 2, 3, "f", 6)


def test_syntax_assertion_error():
    exc = arbo.XMLSyntaxAssertionError("missing end tags")
    assert (exc.lineno, exc.offset, exc.position, exc.code, exc.filename) == (0, 0, (0, 1), None, None)
    with pytest.raises(AssertionError):
        raise exc
    with pytest.raises(arbo.XMLSyntaxError):
        raise arbo.XMLSyntaxAssertionError("missing toplevel element")
    with pytest.raises(TypeError):
        arbo.XMLSyntaxAssertionError("a", "b")


def make_first_error(message, line, column, code=7, file=None):
    log = arbo._ErrorLog()
    e = arbo._LogEntry()
    kt.entry_set_error(e, 1, code, 2, message, file, line, column)
    log.receive(e)
    return log


@pytest.mark.parametrize("line, column, text", [
    pytest.param(3, 0, "Premature end of data, line 3", id="line-only"),
    pytest.param(3, 5, "Premature end of data, line 3, column 5", id="line-and-column"),
    pytest.param(0, 5, "Premature end of data", id="no-line"),
])
def test_exception_message_positions(line, column, text):
    log = make_first_error(b"Premature end of data", line, column)
    assert kt.log_build_exception_message(log, "dflt") == text


def test_empty_message_uses_default_and_code_1():
    log = arbo._ErrorLog()
    kt.log_receive_generic(log, 1, 9, 2, 4, "", "f.xml")
    assert kt.log_build_exception_message(log, "Document is not valid") == "Document is not valid, line 4"
    assert kt.log_build_exception_message(log, None) is None
    exc = kt.log_build_parse_exception(log, arbo.XMLSyntaxError, "Document is not valid")
    assert (exc.msg, exc.code, exc.lineno, exc.filename) == ("Document is not valid, line 4", 1, 4, "f.xml")


@pytest.mark.parametrize("line, expected", [
    pytest.param(0, 5, id="no-line-keeps-the-object"),
    pytest.param(3, "5, line 3", id="line-formats-it"),
])
def test_non_text_default_message(line, expected):
    log = arbo._ErrorLog()
    kt.log_receive_generic(log, 1, 9, 2, line, "", None)
    assert kt.log_build_exception_message(log, 5) == expected
    calls = []
    kt.log_build_parse_exception(log, lambda *args: calls.append(args), 5)
    assert calls == [(expected, 1, line, 0, None)]


def test_parse_exception_from_first_error():
    log = make_first_error(b"tag mismatch", 2, 9, code=76, file="doc.xml")
    exc = kt.log_build_parse_exception(log, arbo.XMLSyntaxError, "dflt")
    assert type(exc) is arbo.XMLSyntaxError
    assert (exc.msg, exc.code, exc.position, exc.filename) == ("tag mismatch, line 2, column 9", 76, (2, 9),
                                                                "doc.xml")


def test_parse_exception_of_empty_log():
    calls = []

    def cls(*args):
        calls.append(args)
        return "made"
    log = arbo._ErrorLog()
    assert kt.log_build_parse_exception(log, cls, "msg") == "made"
    assert calls == [("msg", 1, 0, 0)]
    assert kt.log_build_exception_message(log, None) is None
    assert kt.log_build_exception_message(log, 5) == 5
