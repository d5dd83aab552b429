"""Calls whose keyword dict reaches a constructor or __call__ as it is (Cls(**{1: 2}) passes a non-str key on)."""
import io

import pytest

import krux.arbo as arbo
import krux.builder
import krux.rovevarir as rovevarir
import krux.sax

STYLE = arbo.XML(b'<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"/>')

CALLS = {
    "XMLParser": lambda kw: arbo.XMLParser(**kw),
    "HTMLParser": lambda kw: arbo.HTMLParser(**kw),
    "QName": lambda kw: arbo.QName("a", **kw),
    "TreeBuilder": lambda kw: arbo.TreeBuilder(**kw),
    "iterparse": lambda kw: arbo.iterparse(io.BytesIO(b"<a/>"), **kw),
    "iterwalk": lambda kw: arbo.iterwalk(arbo.XML(b"<a/>"), **kw),
    "xmlfile": lambda kw: arbo.xmlfile(io.BytesIO(), **kw),
    "XSLT": lambda kw: arbo.XSLT(STYLE, **kw),
    "XSLT call": lambda kw: arbo.XSLT(STYLE)(arbo.XML(b"<a/>"), **kw),
    "XMLSchema": lambda kw: arbo.XMLSchema(**kw),
    "ElementBase": lambda kw: type("Sub", (arbo.ElementBase,), {})(**kw),
    "builder ElementMaker": lambda kw: krux.builder.ElementMaker(**kw),
    "rovevarir ElementMaker": lambda kw: rovevarir.ElementMaker(**kw),
    "ObjectPath": lambda kw: rovevarir.ObjectPath("a", **kw),
    "ElementTreeProducer": lambda kw: krux.sax.ElementTreeProducer(arbo.XML(b"<a/>"), None, **kw),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_non_string_keyword_names_are_refused(call):
    with pytest.raises(TypeError, match="keywords must be strings"):
        call({1: 2})


@pytest.mark.parametrize("value, message", [
    (2**40, "signed integer is greater than maximum"),
    (-2**40, "signed integer is less than minimum"),
], ids=["above", "below"])
def test_chunk_size_outside_a_c_int(value, message):
    with pytest.raises(OverflowError, match=message):
        arbo.iterparse(io.BytesIO(b"<a/>"), chunk_size=value)
