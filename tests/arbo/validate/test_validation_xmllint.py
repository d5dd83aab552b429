import os
import re

import pytest

from krux import arbo as et

XI = "http://www.w3.org/2001/XInclude"
XS = "http://www.w3.org/2001/XMLSchema"
RNG = "http://relaxng.org/ns/structure/1.0"

DTD = b"""<!ELEMENT a (b+, c?)>
<!ELEMENT b (#PCDATA)>
<!ELEMENT c EMPTY>
<!ATTLIST a id ID #REQUIRED ref IDREF #IMPLIED kind (x|y) "x">
"""
RELAXNG = b"""<element name="a" xmlns="%s" datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes">
  <attribute name="n"><data type="int"/></attribute>
  <oneOrMore><element name="b"><text/></element></oneOrMore>
  <optional><element name="c"><empty/></element></optional>
</element>""" % RNG.encode()
XSD = b"""<xs:schema xmlns:xs="%s">
  <xs:element name="a">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="b" type="xs:int" maxOccurs="unbounded"/>
        <xs:element name="c" minOccurs="0">
          <xs:simpleType><xs:restriction base="xs:string"><xs:pattern value="[a-z]+"/></xs:restriction></xs:simpleType>
        </xs:element>
      </xs:sequence>
      <xs:attribute name="n" type="xs:int" use="required"/>
    </xs:complexType>
  </xs:element>
</xs:schema>""" % XS.encode()

CASES = [
    ("dtd", b'<a id="i"><b>x</b><c/></a>', "dtd-valid"),
    ("dtd", b'<a id="i">\n<c/>\n</a>', "dtd-content-model"),
    ("dtd", b"<a><b>x</b></a>", "dtd-missing-attribute"),
    ("dtd", b'<a id="i"><b>x</b><z/></a>', "dtd-undeclared-element"),
    ("dtd", b'<a id="i" kind="w"><b>x</b></a>', "dtd-enumeration"),
    ("dtd", b'<a id="i" ref="nope"><b>x</b></a>', "dtd-dangling-idref"),
    ("relaxng", b'<a n="1"><b>x</b></a>', "rng-valid"),
    ("relaxng", b'<a n="1">\n<b>x</b>\n<z/>\n</a>', "rng-unexpected-element"),
    ("relaxng", b"<a><b>x</b></a>", "rng-missing-attribute"),
    ("relaxng", b'<a n="one"><b>x</b></a>', "rng-datatype"),
    ("relaxng", b'<a n="1"><b>x</b><c>text</c></a>', "rng-text-in-empty"),
    ("xsd", b'<a n="1"><b>4</b><c>abc</c></a>', "xsd-valid"),
    ("xsd", b'<a n="1">\n<b>4</b>\n<z/>\n</a>', "xsd-unexpected-element"),
    ("xsd", b'<a n="1"><b>four</b></a>', "xsd-bad-int"),
    ("xsd", b"<a><b>4</b></a>", "xsd-missing-attribute"),
    ("xsd", b'<a n="1"><b>4</b><c>ABC</c></a>', "xsd-pattern"),
    ("xsd", b'<a xmlns="urn:other" n="1"><b>4</b></a>', "xsd-namespace"),
    ("xinclude", b'<r xmlns:xi="%s"><xi:include href="inc.xml"/></r>' % XI.encode(), "xi-valid"),
    ("xinclude", b'<r xmlns:xi="%s">\n<xi:include href="nope.xml"/></r>' % XI.encode(), "xi-missing"),
    ("xinclude", b'<r xmlns:xi="%s"><xi:include href="nope.xml"><xi:fallback/></xi:include></r>' % XI.encode(),
     "xi-fallback"),
    ("xinclude", b'<r xmlns:xi="%s"><xi:include href="doc.xml"/></r>' % XI.encode(), "xi-recursion"),
    ("xinclude", b'<r xmlns:xi="%s"><xi:include/></r>' % XI.encode(), "xi-no-href"),
    ("xinclude", b'<r xmlns:xi="%s"><xi:include href="inc.xml" parse="bogus"/></r>' % XI.encode(), "xi-bad-parse"),
]

SCHEMAS = {"dtd": ("s.dtd", DTD, "--dtdvalid", et.DTD),
           "relaxng": ("s.rng", RELAXNG, "--relaxng", lambda f: et.RelaxNG(file=f)),
           "xsd": ("s.xsd", XSD, "--schema", lambda f: et.XMLSchema(file=f))}

# "file:line: element name: <kind> error : message"
ERROR_LINE = re.compile(r"^.*?:(\d+): .*? error : (.*)$")


def first_xmllint_error(lines):
    for line in lines:
        match = ERROR_LINE.match(line)
        if match:
            return int(match.group(1)), match.group(2).strip()
    return None


def first_krux_error(log):
    for entry in log:
        if entry.level >= 2:
            return entry.line, entry.message.strip()
    return None


@pytest.mark.parametrize("kind, document", [pytest.param(k, d, id=i) for k, d, i in CASES])
def test_same_verdict_and_first_error_as_xmllint(tmp_path, xmllint, kind, document):
    (tmp_path / "inc.xml").write_bytes(b"<inc/>")
    doc_path = tmp_path / "doc.xml"
    doc_path.write_bytes(document)
    if kind == "xinclude":
        code, lines = xmllint("--xinclude", doc_path)
        tree = et.parse(str(doc_path))
        processor = et.XInclude()
        try:
            processor(tree.getroot())
            verdict, log = True, processor.error_log
        except et.XIncludeError as e:
            verdict, log = False, e.error_log
    else:
        name, text, option, make = SCHEMAS[kind]
        schema_path = tmp_path / name
        schema_path.write_bytes(text)
        code, lines = xmllint(option, schema_path, doc_path)
        validator = make(str(schema_path))
        verdict = validator.validate(et.parse(str(doc_path)))
        log = validator.error_log
    assert verdict == (code == 0), lines
    expected = first_xmllint_error(lines)
    assert (expected is None) == verdict
    assert first_krux_error(log) == expected


DOCBOOK_RNG = "/usr/share/xml/docbook/schema/rng/5.0/docbook.rng"
DOCBOOK = b"""<?xml version="1.0" encoding="UTF-8"?>
<article xmlns="http://docbook.org/ns/docbook" version="5.0" xml:id="demo">
  <info><title>Validation with krux</title><author><personname>A. Writer</personname></author></info>
  <section xml:id="intro">
    <title>Introduction</title>
    <para>DocBook 5 is defined by a RELAX NG grammar; see <xref linkend="usage"/>.</para>
    <itemizedlist><listitem><para>One</para></listitem><listitem><para>Two</para></listitem></itemizedlist>
  </section>
  <section xml:id="usage"><title>Usage</title><programlisting>print("hello")</programlisting></section>
</article>
"""


@pytest.mark.parametrize("document", [
    pytest.param(DOCBOOK, id="valid"),
    pytest.param(DOCBOOK.replace(b"<title>Usage</title>", b"<heading>Usage</heading>"), id="unknown-element"),
    pytest.param(DOCBOOK.replace(b'version="5.0" ', b""), id="no-version"),
    pytest.param(DOCBOOK.replace(b"<listitem><para>Two</para></listitem>", b"<listitem>Two</listitem>"),
                 id="text-in-listitem"),
])
def test_docbook5_relaxng_agrees_with_xmllint(tmp_path, xmllint, document):
    if not os.path.exists(DOCBOOK_RNG):
        pytest.skip("docbook5-xml is not installed")
    path = tmp_path / "book.xml"
    path.write_bytes(document)
    code, lines = xmllint("--relaxng", DOCBOOK_RNG, path)
    schema = et.RelaxNG(file=DOCBOOK_RNG)
    assert schema.validate(et.parse(str(path))) == (code == 0), lines
    assert first_krux_error(schema.error_log) == first_xmllint_error(lines)
