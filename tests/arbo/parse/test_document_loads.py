"""Documents loaded on a document's behalf (DTDs, XInclude, XSLT document() and imports, schema includes)
follow the entity and network rules of that document's parser, else the thread's default parser."""
import io
import os
import re

import pytest

from krux import arbo

SECRET = "TOP-SECRET-7f3a"
XSL = "http://www.w3.org/1999/XSL/Transform"
XS = "http://www.w3.org/2001/XMLSchema"


@pytest.fixture
def files(tmp_path):
    """A secret text file and documents of several kinds that name it as an external entity."""
    (tmp_path / "secret.txt").write_text(SECRET)
    entity = '<!ENTITY s SYSTEM "secret.txt">'
    (tmp_path / "inc.xml").write_text('<!DOCTYPE i [%s]><i>&s;</i>' % entity)
    (tmp_path / "inc.xsl").write_text(
        '<!DOCTYPE xsl:stylesheet [%s]><xsl:stylesheet version="1.0" xmlns:xsl="%s">'
        '<xsl:template match="/"><o>&s;</o></xsl:template></xsl:stylesheet>' % (entity, XSL))
    (tmp_path / "secret-part.xsd").write_text('<xs:element xmlns:xs="%s" name="inc" fixed="%s"/>' % (XS, SECRET))
    (tmp_path / "inc.xsd").write_text('<!DOCTYPE xs:schema [<!ENTITY s SYSTEM "secret-part.xsd">]>'
                                      '<xs:schema xmlns:xs="%s">&s;</xs:schema>' % XS)
    return tmp_path


def outcome(call):
    """What an operation gives: its result as text, or its exception as text."""
    try:
        result = call()
    except arbo.KruxError as exc:
        return "%s: %s" % (type(exc).__name__, exc)
    return result if isinstance(result, str) else arbo.tostring(result, encoding="unicode")


def xinclude(d, parser):
    root = arbo.XML('<r xmlns:xi="http://www.w3.org/2001/XInclude"><xi:include href="inc.xml"/></r>',
                    parser, base_url=str(d / "main.xml"))
    root.getroottree().xinclude()
    return root


def xinclude_object(d, parser):
    root = arbo.XML('<r xmlns:xi="http://www.w3.org/2001/XInclude"><xi:include href="inc.xml"/></r>',
                    parser, base_url=str(d / "main.xml"))
    arbo.XInclude()(root)
    return root


def document_function(d, parser):
    (d / "main.xsl").write_text(
        '<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:template match="/">'
        '<o><xsl:copy-of select="document(\'inc.xml\')"/></o></xsl:template></xsl:stylesheet>' % XSL)
    return str(arbo.XSLT(arbo.parse(str(d / "main.xsl"), parser))(arbo.XML("<a/>", parser)))


def document_function_from_string(d, parser):
    style = arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:template match="/">'
                     '<o><xsl:copy-of select="document(\'%s\')"/></o></xsl:template></xsl:stylesheet>'
                     % (XSL, d / "inc.xml"), parser)
    return str(arbo.XSLT(style)(arbo.XML("<a/>", parser)))


def xsl_import(d, parser):
    style = arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:import href="inc.xsl"/>'
                     '</xsl:stylesheet>' % XSL, parser, base_url=str(d / "main.xsl"))
    return str(arbo.XSLT(style)(arbo.XML("<a/>", parser)))


def schema_include(d, parser):
    schema = arbo.XML('<xs:schema xmlns:xs="%s"><xs:include schemaLocation="inc.xsd"/></xs:schema>' % XS,
                      parser, base_url=str(d / "main.xsd"))
    return "valid" if arbo.XMLSchema(schema).validate(arbo.XML("<inc>%s</inc>" % SECRET)) else "invalid"



LOADS = [
    pytest.param(xinclude, SECRET, id="xinclude"),
    pytest.param(xinclude_object, SECRET, id="xinclude-object"),
    pytest.param(document_function, SECRET, id="document"),
    pytest.param(document_function_from_string, SECRET, id="document-from-string"),
    pytest.param(xsl_import, SECRET, id="xsl-import"),
    pytest.param(schema_include, "valid", id="schema-include"),
]


@pytest.mark.parametrize("load, leaked", LOADS)
def test_loaded_documents_refuse_external_entities_by_default(files, load, leaked):
    result = outcome(lambda: load(files, None))
    assert SECRET not in result and result != leaked


@pytest.mark.parametrize("load, leaked", LOADS)
def test_loaded_documents_follow_a_parser_that_resolves_entities(files, load, leaked):
    result = outcome(lambda: load(files, arbo.XMLParser(resolve_entities=True)))
    assert leaked in result


def test_loads_follow_the_thread_default_parser(files):
    arbo.set_default_parser(arbo.XMLParser(resolve_entities=True))
    try:
        assert SECRET in outcome(lambda: xinclude(files, None))
    finally:
        arbo.set_default_parser()
    assert SECRET not in outcome(lambda: xinclude(files, None))


@pytest.mark.parametrize("source", [
    pytest.param(lambda text, d: io.StringIO(text), id="text-file"),
    pytest.param(lambda text, d: io.BytesIO(text.encode()), id="bytes-file"),
    pytest.param(lambda text, d: (d / "pe.dtd").write_text(text) and str(d / "pe.dtd"), id="file-name"),
])
def test_dtd_makes_no_network_request(http_server, tmp_path, source):
    url, paths = http_server
    dtd = arbo.DTD(source('<!ENTITY %% p SYSTEM "%s/pe.dtd"> %%p;' % url, tmp_path))
    assert [entity.name for entity in dtd.entities()] == ["p"]
    assert paths == []


def test_dtd_from_a_file_object_reads_its_own_modules(tmp_path):
    (tmp_path / "module.ent").write_text('<!ENTITY inner "INNER">')
    dtd = arbo.DTD(io.StringIO('<!ENTITY %% m SYSTEM "%s"> %%m;' % (tmp_path / "module.ent")))
    assert [(e.name, e.content) for e in dtd.entities()] == [("m", None), ("inner", "INNER")]


@pytest.mark.parametrize("load", [
    pytest.param(xinclude, id="xinclude"),
    pytest.param(document_function, id="document"),
])
@pytest.mark.parametrize("resolve_entities", [False, True], ids=["internal", "resolve"])
def test_loaded_documents_make_no_network_request(http_server, tmp_path, load, resolve_entities):
    url, paths = http_server
    (tmp_path / "inc.xml").write_text('<!DOCTYPE i [<!ENTITY %% p SYSTEM "%s/pe.dtd"> %%p;]><i>&remote;</i>' % url)
    result = outcome(lambda: load(tmp_path, arbo.XMLParser(resolve_entities=resolve_entities)))
    assert "REMOTE" not in result
    assert paths == []


# ---- catalogs named by the environment -------------------------------------------------------------------

CATALOG_LOADS = """
import sys
from krux import arbo
d = sys.argv[1]
def attempt(call):
    try:
        call()
    except arbo.KruxError:
        pass
attempt([lambda: arbo.parse(d + "/doc.xml", arbo.XMLParser(load_dtd=True)),
         lambda: arbo.parse(d + "/doc.xml", arbo.XMLParser(dtd_validation=True)),
         lambda: arbo.DTD(d + "/doc.dtd"),
         lambda: arbo.XSLT(arbo.parse(d + "/main.xsl"))][int(sys.argv[2])])
# the local catalogs still answer
if len(sys.argv) > 3:
    print(arbo.parse(sys.argv[3], arbo.XMLParser(load_dtd=True)).getroot()[0].text)
"""


def test_network_catalogs_are_not_read(http_server, tmp_path):
    import subprocess
    import sys
    from conftest import child_env
    url, paths = http_server
    # network URLs (refused on their own), which are first looked up in the catalogs
    elsewhere = "http://127.0.0.1:9"
    (tmp_path / "doc.dtd").write_text('<!ENTITY %% p PUBLIC "-//krux//ENTITIES p//EN" "%s/p.ent"> %%p;' % elsewhere)
    (tmp_path / "doc.xml").write_text('<!DOCTYPE doc PUBLIC "-//krux//DTD doc//EN" "%s/doc.dtd"><doc/>' % elsewhere)
    (tmp_path / "main.xsl").write_text('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:include href="%s/inc.xsl"/>'
                                       '</xsl:stylesheet>' % (XSL, elsewhere))
    # libxml2 reads the catalog files once, at the first load that asks them
    for catalogs in ["%s/catalog.xml" % url, "file:///etc/xml/catalog  %s/catalog.xml" % url]:
        for load in range(4):
            subprocess.run([sys.executable, "-c", CATALOG_LOADS, str(tmp_path), str(load)], check=True, timeout=60,
                           env=child_env(XML_CATALOG_FILES=catalogs))
    assert paths == []
    if os.path.isdir("/usr/share/xml/docbook/schema/dtd"):
        (tmp_path / "docbook.xml").write_text(
            '<!DOCTYPE article PUBLIC "-//OASIS//DTD DocBook XML V4.5//EN" '
            '"http://www.oasis-open.org/docbook/xml/4.5/docbookx.dtd"><article><title>A &mdash; B</title></article>')
        shown = subprocess.run([sys.executable, "-c", CATALOG_LOADS, str(tmp_path), "0", str(tmp_path / "docbook.xml")],
                               check=True, timeout=60, capture_output=True, text=True,
                               env=child_env(XML_CATALOG_FILES="%s/catalog.xml file:///etc/xml/catalog" % url))
        assert shown.stdout == "A \u2014 B\n"
        assert paths == []


# names of no local file that the catalog maps to the network: refused under "no network" like network URLs,
# the refusal in the parser's log and, for an include, in what the failure says
MAPPED_LOADS = """
from krux import arbo
parser = arbo.XMLParser(load_dtd=True)
arbo.fromstring(b'<!DOCTYPE r SYSTEM "urn:krux-mapped.dtd"><r/>', parser)
print([e.message for e in parser.error_log])
arbo.fromstring(b'<!DOCTYPE r SYSTEM "urn:krux-chained.dtd"><r/>', parser)  # (mapped on to the network)
print([e.message for e in parser.error_log])
tree = arbo.fromstring(b'<r xmlns:xi="http://www.w3.org/2001/XInclude"><xi:include href="urn:krux-mapped.xml"/></r>')
try:
    tree.getroottree().xinclude()
except arbo.XIncludeError as error:
    print(error)
"""


def test_local_names_a_catalog_maps_to_the_network_are_refused(http_server, tmp_path):
    import subprocess
    import sys
    from conftest import child_env
    url, paths = http_server
    (tmp_path / "catalog.xml").write_text(
        '<catalog xmlns="urn:oasis:names:tc:entity:xmlns:xml:catalog">'
        '<system systemId="urn:krux-mapped.dtd" uri="%s/a.dtd"/><uri name="urn:krux-mapped.xml" uri="%s/b.xml"/>'
        '<system systemId="urn:krux-chained.dtd" uri="urn:krux-chained-on.dtd"/>'
        '<system systemId="urn:krux-chained-on.dtd" uri="%s/c.dtd"/>'
        '</catalog>' % (url, url, url))
    shown = subprocess.run([sys.executable, "-c", MAPPED_LOADS], check=True, timeout=60, capture_output=True,
                           text=True, env=child_env(XML_CATALOG_FILES=str(tmp_path / "catalog.xml")))
    assert shown.stdout == ("['Attempt to load network entity %s/a.dtd']\n"
                            "['Attempt to load network entity %s/c.dtd']\n"
                            "could not load urn:krux-mapped.xml, and no fallback was found, line 1: "
                            "Attempt to load network entity %s/b.xml\n" % (url, url, url))
    assert paths == []


# ---- failed loads say why ----------------------------------------------------------------------------------

REFUSED_ENTITY = ("External entity resolution is disabled for security reasons when resolving '%s'. "
                  "Use 'XMLParser(resolve_entities=True)' if you consider it safe to enable it.")
# (with its place behind it, one sentence, also as the reason of a failed load)
PLACED_REASON = REFUSED_ENTITY[:-1]
NOWHERE = "http://127.0.0.1:9"  # (refused before any connection)
NETWORK_REFUSED = "Attempt to load network entity %s"


@pytest.fixture
def entity_files(tmp_path):
    """A document and a stylesheet that read entity files of their own, as DocBook XSL does."""
    (tmp_path / "ents.ent").write_text('<!ENTITY x "X">')
    (tmp_path / "inc.xml").write_text('<!DOCTYPE i [<!ENTITY % ents SYSTEM "ents.ent"> %ents;]><i>&x;</i>')
    (tmp_path / "inc.xsl").write_text(
        '<!DOCTYPE xsl:stylesheet [<!ENTITY %% ents SYSTEM "ents.ent"> %%ents;]><xsl:stylesheet version="1.0" '
        'xmlns:xsl="%s"><xsl:template match="/"><o>&x;</o></xsl:template></xsl:stylesheet>' % XSL)
    return tmp_path


def xsl_include(d, href):
    style = arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:include href="%s"/></xsl:stylesheet>'
                     % (XSL, href), base_url=str(d / "main.xsl"))
    return arbo.XSLT(style)


def document_of(d, href):
    style = arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:template match="/">'
                     '<o><xsl:copy-of select="document(\'%s\')"/></o></xsl:template></xsl:stylesheet>' % (XSL, href),
                     base_url=str(d / "main.xsl"))
    return arbo.XSLT(style)(arbo.XML("<a/>"))


def xinclude_of(d, href):
    root = arbo.XML('<r xmlns:xi="http://www.w3.org/2001/XInclude"><xi:include href="%s"/></r>' % href,
                    base_url=str(d / "main.xml"))
    root.getroottree().xinclude()


@pytest.mark.parametrize("load, href, error, message", [
    pytest.param(xsl_include, "inc.xsl", arbo.XSLTParseError,
                 "Cannot resolve URI {d}/inc.xsl: " + PLACED_REASON % "%ents;" + ", line 1, column 68",
                 id="xsl-include"),
    pytest.param(document_of, "inc.xml", arbo.XSLTApplyError,
                 "Cannot resolve URI {d}/inc.xml: " + PLACED_REASON % "%ents;" + ", line 1, column 55", id="document"),
    pytest.param(xinclude_of, "inc.xml", arbo.XIncludeError, PLACED_REASON % "%ents;" + ", line 1, column 55",
                 id="xinclude"),
    pytest.param(xsl_include, NOWHERE + "/x.xsl", arbo.XSLTParseError,
                 "Cannot resolve URI {u}: " + NETWORK_REFUSED % "{u}", id="xsl-include-network"),
    pytest.param(document_of, NOWHERE + "/x.xml", arbo.XSLTApplyError,
                 "Cannot resolve URI {u}: " + NETWORK_REFUSED % "{u}", id="document-network"),
    pytest.param(xinclude_of, NOWHERE + "/x.xml", arbo.XIncludeError,
                 "could not load {u}, and no fallback was found, line 1: " + NETWORK_REFUSED % "{u}",
                 id="xinclude-network"),
    pytest.param(lambda d, href: arbo.DTD(href), NOWHERE + "/x.dtd", arbo.DTDParseError,
                 "error parsing DTD: " + NETWORK_REFUSED % "{u}", id="dtd-network"),
    pytest.param(lambda d, href: arbo.DTD(file=href),
                 NOWHERE + "/y.dtd", arbo.DTDParseError, "error parsing DTD: " + NETWORK_REFUSED % "{u}",
                 id="dtd-file-network"),
    pytest.param(lambda d, href: arbo.XMLSchema(file=href), NOWHERE + "/x.xsd", arbo.XMLSchemaParseError,
                 "Failed to locate the main schema resource at '{u}'.: " + NETWORK_REFUSED % "{u}",
                 id="schema-network"),
    pytest.param(lambda d, href: arbo.RelaxNG(file=href), NOWHERE + "/x.rng", arbo.RelaxNGParseError,
                 "xmlRelaxNGParse: could not load {u}: " + NETWORK_REFUSED % "{u}", id="relaxng-network"),
])
def test_failed_loads_say_why(entity_files, load, href, error, message):
    with pytest.raises(error) as info:
        load(entity_files, href)
    assert str(info.value) == message.format(d=entity_files, u=href)


@pytest.mark.parametrize("before", [
    pytest.param(lambda: arbo.parse("/nowhere/missing.xml"), id="after-a-missing-file"),
    pytest.param(lambda: arbo.XML("<unclosed>"), id="after-a-syntax-error"),
])
def test_refused_schema_load_says_the_same_whatever_failed_before(before):
    # libxml2 tells a schema that could not be located from one that could not be parsed by the thread's last
    # error: the refused load's own, not what failed before it on the same thread
    with pytest.raises((OSError, arbo.XMLSyntaxError)):
        before()
    with pytest.raises(arbo.XMLSchemaParseError) as info:
        arbo.XMLSchema(file=NOWHERE + "/x.xsd")
    assert str(info.value).startswith("Failed to locate the main schema resource at '%s/x.xsd'." % NOWHERE)


def test_failed_stylesheet_include_of_docbook_says_why():
    docbook = "/usr/share/xml/docbook/stylesheet/docbook-xsl/html/docbook.xsl"
    if not os.path.exists(docbook):
        pytest.skip("Debian's docbook-xsl is not installed")
    with pytest.raises(arbo.XSLTParseError) as info:
        arbo.XSLT(arbo.parse(docbook))
    assert re.search(": %s, line [0-9]+, column [0-9]+$" % re.escape(PLACED_REASON % "%common.entities;"),
                     str(info.value))
    # the parser the hint names does it
    assert arbo.XSLT(arbo.parse(docbook, arbo.XMLParser(resolve_entities=True)))


TWO_ERRORS_DTD = '<!ELEMENT a (#PCDATA)>\n<!ELEMENT a (#PCDATA)>\n<!ATTLIST a x CDATA #OPTIONAL>\n'


@pytest.mark.parametrize("load", [
    pytest.param(lambda path: arbo.DTD(path), id="name"),
    pytest.param(lambda path: arbo.DTD(file=path), id="file"),
])
def test_reason_after_another_error_has_its_own_place(tmp_path, load):
    # a validity error, then the fatal one that stopped the load
    (tmp_path / "two.dtd").write_text(TWO_ERRORS_DTD)
    with pytest.raises(arbo.DTDParseError) as info:
        load(str(tmp_path / "two.dtd"))
    assert str(info.value) == ('Redefinition of element a, line 2, column 23: '
                               'AttValue: " or \' expected, line 3, column 21')


NO_BASE_URL = ("Cannot resolve URI string://__STRING__XSLT__/%s: "
               "the stylesheet has no base URL; parse it with base_url to give it one")


@pytest.mark.parametrize("run, error, message", [
    pytest.param(lambda: arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:template match="/"><o><xsl:copy-of '
        'select="document(\'data.xml\')"/></o></xsl:template></xsl:stylesheet>' % XSL))(arbo.XML("<a/>")),
        arbo.XSLTApplyError, NO_BASE_URL % "data.xml", id="document"),
    pytest.param(lambda: arbo.XSLT(arbo.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:import href="other.xsl"/></xsl:stylesheet>' % XSL)),
        arbo.XSLTParseError, NO_BASE_URL % "other.xsl", id="import"),
])
def test_relative_load_of_a_stylesheet_without_url_says_it_has_none(tmp_path, monkeypatch, run, error, message):
    # the files are in the current folder, but a stylesheet parsed from a string has no place to start from
    (tmp_path / "data.xml").write_text("<data/>")
    (tmp_path / "other.xsl").write_text('<xsl:stylesheet version="1.0" xmlns:xsl="%s"/>' % XSL)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as info:
        run()
    assert str(info.value) == message


XI = "http://www.w3.org/2001/XInclude"
RNG = "http://relaxng.org/ns/structure/1.0"


def xinclude_in(d, body):
    root = arbo.XML('<r xmlns:xi="%s">%s</r>' % (XI, body), base_url=str(d / "main.xml"))
    root.getroottree().xinclude()


@pytest.mark.parametrize("run, error, message", [
    pytest.param(lambda d: xinclude_in(d, '<xi:include href="bad.xml"><xi:fallback/></xi:include>'
                                          '<xi:include href="inc.xml" parse="bogus"/>'),
                 arbo.XIncludeError, "invalid value bogus for 'parse', line 1", id="xinclude-bad-value"),
    pytest.param(lambda d: xinclude_in(d, '<xi:include href="%s/x.xml"><xi:fallback/></xi:include>'
                                          '<xi:include href="missing.xml"/>' % NOWHERE),
                 arbo.XIncludeError, "could not load {d}/missing.xml, and no fallback was found, line 1",
                 id="xinclude-missing-file"),
    pytest.param(lambda d: arbo.RelaxNG(arbo.XML('<choice xmlns="%s"><externalRef/><externalRef href="%s/x.rng"/>'
                                                 '</choice>' % (RNG, NOWHERE), base_url=str(d / "main.rng"))),
                 arbo.RelaxNGParseError, "xmlRelaxNGParse: externalRef has no href attribute, line 1",
                 id="relaxng-missing-href"),
])
def test_failure_is_not_explained_by_another_load(entity_files, run, error, message):
    # an earlier load failed (a fallback took its place, or a later error is the one named): its reason is
    # not this failure's
    (entity_files / "bad.xml").write_text("<bad><")
    with pytest.raises(error) as info:
        run(entity_files)
    assert str(info.value) == message.format(d=entity_files)
