import pytest

from krux import arbo


@pytest.mark.parametrize("cls, name, value", [
    pytest.param(arbo.ErrorLevels, "FATAL", 3, id="levels-fatal"),
    pytest.param(arbo.ErrorDomains, "XSLT", 22, id="domains-xslt"),
    pytest.param(arbo.ErrorDomains, "URI", 30, id="domains-uri"),
    pytest.param(arbo.RelaxNGErrorTypes, "RELAXNG_ERR_TEXTWRONG", 39, id="relaxng-last"),
    pytest.param(arbo.ErrorTypes, "ERR_OK", 0, id="types-ok"),
    pytest.param(arbo.ErrorTypes, "ERR_INTERNAL_ERROR", 1, id="types-internal"),
    pytest.param(arbo.ErrorTypes, "ERR_NO_MEMORY", 2, id="types-memory"),
    pytest.param(arbo.ErrorTypes, "ERR_UNDECLARED_ENTITY", 26, id="types-undeclared"),
    pytest.param(arbo.ErrorTypes, "WAR_UNDECLARED_ENTITY", 27, id="types-war-undeclared"),
    pytest.param(arbo.ErrorTypes, "ERR_INT_SUBSET_NOT_FINISHED", 118, id="types-newer-name"),
    pytest.param(arbo.ErrorTypes, "HTML_STRUCURE_ERROR", 800, id="types-html"),
    pytest.param(arbo.ErrorTypes, "XPATH_EXPRESSION_OK", 1200, id="types-xpath"),
    pytest.param(arbo.ErrorTypes, "IO_UNSUPPORTED_PROTOCOL", 1557, id="types-io-last"),
    pytest.param(arbo.ErrorTypes, "SCHEMAP_COS_ALL_LIMITED", 3091, id="types-schemap-last"),
    pytest.param(arbo.ErrorTypes, "BUF_OVERFLOW", 7000, id="types-last"),
])
def test_rows(cls, name, value):
    assert getattr(cls, name) == value
    assert cls._getName(value) == name


def test_reverse_lookup_between_runs():
    assert arbo.ErrorTypes._getName(119) is None
    assert arbo.ErrorTypes._getName(150, "dflt") == "dflt"


def test_levels_have_exactly_four_names():
    assert sorted(arbo.ErrorLevels._names) == [0, 1, 2, 3]
    assert arbo.ErrorDomains._getName(19) == "RELAXNGV"


@pytest.mark.parametrize("cls, doc", [
    pytest.param(arbo.ErrorLevels, "Libxml2 error levels", id="levels"),
    pytest.param(arbo.ErrorDomains, "Libxml2 error domains", id="domains"),
    pytest.param(arbo.ErrorTypes, "Libxml2 error types", id="types"),
    pytest.param(arbo.RelaxNGErrorTypes, "Libxml2 RelaxNG error types", id="relaxng"),
])
def test_classes(cls, doc):
    assert cls.__doc__ == doc
    assert cls.__module__ == "krux.arbo"
    assert cls.__bases__ == (object,)


# (first value, last value, first name, last name) of every run of ErrorTypes.
TYPE_RUNS = [
    (0, 118, "ERR_OK", "ERR_INT_SUBSET_NOT_FINISHED"),
    (200, 205, "NS_ERR_XML_NAMESPACE", "NS_ERR_COLON"),
    (500, 541, "DTD_ATTRIBUTE_DEFAULT", "DTD_DUP_TOKEN"),
    (800, 802, "HTML_STRUCURE_ERROR", "HTML_INCORRECTLY_OPENED_COMMENT"),
    (1000, 1122, "RNGP_ANYNAME_ATTR_ANCESTOR", "RNGP_XML_NS"),
    (1200, 1221, "XPATH_EXPRESSION_OK", "XPATH_INVALID_CHAR_ERROR"),
    (1300, 1303, "TREE_INVALID_HEX", "TREE_NOT_UTF8"),
    (1400, 1403, "SAVE_NOT_UTF8", "SAVE_UNKNOWN_ENCODING"),
    (1450, 1450, "REGEXP_COMPILE_ERROR", "REGEXP_COMPILE_ERROR"),
    (1500, 1557, "IO_UNKNOWN", "IO_UNSUPPORTED_PROTOCOL"),
    (1600, 1618, "XINCLUDE_RECURSION", "XINCLUDE_FRAGMENT_ID"),
    (1650, 1654, "CATALOG_MISSING_ATTR", "CATALOG_RECURSION"),
    (1700, 1879, "SCHEMAP_PREFIX_UNDEFINED", "SCHEMAV_MISC"),
    (1900, 1903, "XPTR_UNKNOWN_SCHEME", "XPTR_EXTRA_OBJECTS"),
    (1950, 1955, "C14N_CREATE_CTXT", "C14N_RELATIVE_NAMESPACE"),
    (2000, 2003, "FTP_PASV_ANSWER", "FTP_URL_SYNTAX"),
    (2020, 2022, "HTTP_URL_SYNTAX", "HTTP_UNKNOWN_HOST"),
    (3000, 3091, "SCHEMAP_SRC_SIMPLE_TYPE_1", "SCHEMAP_COS_ALL_LIMITED"),
    (4000, 4001, "SCHEMATRONV_ASSERT", "SCHEMATRONV_REPORT"),
    (4900, 4901, "MODULE_OPEN", "MODULE_CLOSE"),
    (5000, 5037, "CHECK_FOUND_ELEMENT", "CHECK_NAME_NOT_NULL"),
    (6000, 6004, "I18N_NO_NAME", "I18N_NO_OUTPUT"),
    (7000, 7000, "BUF_OVERFLOW", "BUF_OVERFLOW"),
]


@pytest.mark.parametrize("first, last, first_name, last_name",
                         [pytest.param(*run, id=str(run[0])) for run in TYPE_RUNS])
def test_error_type_runs(first, last, first_name, last_name):
    names = arbo.ErrorTypes._names
    assert (names[first], names[last]) == (first_name, last_name)
    assert all(value in names for value in range(first, last + 1))
    assert first - 1 not in names and last + 1 not in names


DOMAINS = ["NONE", "PARSER", "TREE", "NAMESPACE", "DTD", "HTML", "MEMORY", "OUTPUT", "IO", "FTP", "HTTP",
           "XINCLUDE", "XPATH", "XPOINTER", "REGEXP", "DATATYPE", "SCHEMASP", "SCHEMASV", "RELAXNGP",
           "RELAXNGV", "CATALOG", "C14N", "XSLT", "VALID", "CHECK", "WRITER", "MODULE", "I18N",
           "SCHEMATRONV", "BUFFER", "URI"]


@pytest.mark.parametrize("value, name", [pytest.param(v, n, id=n) for v, n in enumerate(DOMAINS)])
def test_domains(value, name):
    assert getattr(arbo.ErrorDomains, name) == value and arbo.ErrorDomains._getName(value) == name


RELAXNG = ["OK", "ERR_MEMORY", "ERR_TYPE", "ERR_TYPEVAL", "ERR_DUPID", "ERR_TYPECMP", "ERR_NOSTATE",
           "ERR_NODEFINE", "ERR_LISTEXTRA", "ERR_LISTEMPTY", "ERR_INTERNODATA", "ERR_INTERSEQ",
           "ERR_INTEREXTRA", "ERR_ELEMNAME", "ERR_ATTRNAME", "ERR_ELEMNONS", "ERR_ATTRNONS",
           "ERR_ELEMWRONGNS", "ERR_ATTRWRONGNS", "ERR_ELEMEXTRANS", "ERR_ATTREXTRANS", "ERR_ELEMNOTEMPTY",
           "ERR_NOELEM", "ERR_NOTELEM", "ERR_ATTRVALID", "ERR_CONTENTVALID", "ERR_EXTRACONTENT",
           "ERR_INVALIDATTR", "ERR_DATAELEM", "ERR_VALELEM", "ERR_LISTELEM", "ERR_DATATYPE", "ERR_VALUE",
           "ERR_LIST", "ERR_NOGRAMMAR", "ERR_EXTRADATA", "ERR_LACKDATA", "ERR_INTERNAL", "ERR_ELEMWRONG",
           "ERR_TEXTWRONG"]


@pytest.mark.parametrize("value, name", [pytest.param(v, "RELAXNG_" + n, id=n) for v, n in enumerate(RELAXNG)])
def test_relaxng_types(value, name):
    assert getattr(arbo.RelaxNGErrorTypes, name) == value and arbo.RelaxNGErrorTypes._getName(value) == name


def test_no_texts_left_behind():
    assert not any(isinstance(v, str) and "=0\n" in v for v in vars(arbo).values())
