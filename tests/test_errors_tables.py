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


def test_types_cover_the_runs():
    assert len(arbo.ErrorTypes._names) == 743
    assert len(arbo.RelaxNGErrorTypes._names) == 40
    assert len(arbo.ErrorDomains._names) == 31


def test_no_texts_left_behind():
    assert not any(isinstance(v, str) and "=0\n" in v for v in vars(arbo).values())
