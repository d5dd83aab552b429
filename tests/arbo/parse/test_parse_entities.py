import io
import os

import pytest

from conftest import placed
from krux import arbo

REFUSED = ("External entity resolution is disabled for security reasons when resolving '%s'. "
           "Use 'XMLParser(resolve_entities=True)' if you consider it safe to enable it.")

# A modular DTD: the main file pulls in a module through an external parameter entity and keeps an
# attribute list in a conditional section switched by another parameter entity.
MAIN_DTD = """<!ENTITY % flag "INCLUDE">
<!ENTITY % mod SYSTEM "mod.ent">
%mod;
<![%flag;[
<!ATTLIST a b CDATA "dflt">
]]>
"""
MODULE = '<!ELEMENT a (#PCDATA)>\n<!ENTITY y "from module">\n'


@pytest.fixture
def dtd_dir(tmp_path):
    (tmp_path / "main.dtd").write_text(MAIN_DTD)
    (tmp_path / "mod.ent").write_text(MODULE)
    (tmp_path / "secret.ent").write_text('<!ENTITY y "SECRET">\n<!ENTITY s "SECRET">\n')
    (tmp_path / "secret.txt").write_text("SECRET")
    return tmp_path


def document(template, directory):
    return template.replace("DIR", directory.as_uri()).encode()


@pytest.mark.parametrize("template, kwargs, expected", [
    pytest.param("""<!DOCTYPE a [<!ENTITY % p "<!ENTITY x 'yy'>"> %p;]><a>&x;</a>""", {}, b"<a>yy</a>",
                 id="internal-pe-declares-entity"),
    pytest.param("""<!DOCTYPE a [<!ENTITY % p "<!ENTITY &#37; q '<!ENTITY x &#34;zz&#34;>'>"> %p; %q;]><a>&x;</a>""",
                 {}, b"<a>zz</a>", id="internal-pe-declares-pe"),
    pytest.param('<!DOCTYPE a SYSTEM "DIR/main.dtd"><a>&y;</a>', {"load_dtd": True},
                 b"<a>from module</a>", id="dtd-module-load-dtd"),
    pytest.param('<!DOCTYPE a SYSTEM "DIR/main.dtd"><a>&y;</a>', {"dtd_validation": True},
                 b"<a>from module</a>", id="dtd-module-validation"),
    pytest.param('<!DOCTYPE a SYSTEM "DIR/main.dtd"><a>&y;</a>', {"attribute_defaults": True},
                 b'<a b="dflt">from module</a>', id="dtd-module-attribute-defaults"),
    pytest.param('<!DOCTYPE a SYSTEM "DIR/main.dtd" [<!ENTITY % flag "IGNORE">]><a>&y;</a>',
                 {"attribute_defaults": True}, b"<a>from module</a>", id="internal-pe-switches-dtd-section"),
    pytest.param('<!DOCTYPE a [<!ENTITY % m SYSTEM "DIR/secret.ent"> %m;]><a>&s;</a>',
                 {"resolve_entities": True}, b"<a>SECRET</a>", id="resolve-entities-loads-everything"),
])
def test_parameter_entities_that_load(dtd_dir, template, kwargs, expected):
    root = arbo.fromstring(document(template, dtd_dir), arbo.XMLParser(**kwargs))
    assert arbo.tostring(root) == expected


@pytest.mark.parametrize("template, kwargs, reference", [
    pytest.param('<!DOCTYPE a [<!ENTITY e SYSTEM "DIR/secret.txt">]><a>&e;</a>', {}, "&e;",
                 id="external-general-entity"),
    pytest.param('<!DOCTYPE a [<!ENTITY % m SYSTEM "DIR/secret.ent"> %m;]><a>&s;</a>', {}, "%m;",
                 id="external-pe-in-internal-subset"),
    pytest.param('<!DOCTYPE a [<!ENTITY % m SYSTEM "DIR/secret.ent"> %m;]><a>&s;</a>', {"load_dtd": True}, "%m;",
                 id="external-pe-in-internal-subset-load-dtd"),
    pytest.param('<!DOCTYPE a SYSTEM "DIR/main.dtd" [<!ENTITY % mod SYSTEM "DIR/secret.ent">]><a>&y;</a>',
                 {"load_dtd": True}, "%mod;", id="internal-subset-replaces-dtd-module"),
])
def test_external_entities_refused_by_default(dtd_dir, template, kwargs, reference):
    data = document(template, dtd_dir)
    parser = arbo.XMLParser(**kwargs)
    with pytest.raises(arbo.XMLSyntaxError) as info:
        arbo.fromstring(data, parser)
    assert parser.error_log[0].message == REFUSED % reference
    assert str(info.value).startswith(placed(REFUSED % reference, info.value.lineno))
    recovered = arbo.fromstring(data, arbo.XMLParser(recover=True, **kwargs))
    assert b"SECRET" not in arbo.tostring(recovered)


DOCBOOK_DIR = "/usr/share/xml/docbook/schema/dtd"
DOCBOOK = """<?xml version="1.0"?>
<!DOCTYPE article PUBLIC "-//OASIS//DTD DocBook XML V%(v)s//EN"
  "http://www.oasis-open.org/docbook/xml/%(v)s/docbookx.dtd">
<article><title>A &mdash; B</title><para>Text</para></article>"""


@pytest.mark.skipif(not os.path.isdir(DOCBOOK_DIR), reason="Debian's docbook-xml is not installed")
@pytest.mark.parametrize("version", ["4.2", "4.5"])
@pytest.mark.parametrize("kwargs", [
    pytest.param({"load_dtd": True}, id="load-dtd"),
    pytest.param({"dtd_validation": True}, id="dtd-validation"),
])
def test_catalog_maps_public_dtd_to_local_file(version, kwargs):
    parser = arbo.XMLParser(**kwargs)
    root = arbo.fromstring((DOCBOOK % {"v": version}).encode(), parser)
    assert root[0].text == "A \u2014 B"
    assert root.getroottree().docinfo.public_id == "-//OASIS//DTD DocBook XML V%s//EN" % version


def test_uncatalogued_network_dtd_is_still_refused():
    url = "http://127.0.0.1:9/unknown/x.dtd"
    parser = arbo.XMLParser(load_dtd=True)
    data = b'<!DOCTYPE a PUBLIC "-//krux//DTD Unknown//EN" "%s"><a>&x;</a>' % url.encode()
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring(data, parser)
    assert "Attempt to load network entity %s" % url in [e.message for e in parser.error_log]


@pytest.fixture
def http_requests():
    """A local HTTP server that answers 404 and records the paths asked for: (port, paths)."""
    import http.server
    import socketserver
    import threading

    paths = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            paths.append(self.path)
            self.send_response(404)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = socketserver.TCPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)  # quick shutdown
    thread.start()
    yield server.server_address[1], paths
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("system_url", [
    pytest.param("http://127.0.0.1:%d/a.dtd", id="network-dtd"),
    pytest.param("missing-local.dtd", id="missing-local-dtd"),
])
def test_catalog_named_by_the_document_is_not_fetched(http_requests, system_url):
    port, paths = http_requests
    url = system_url % port if "%d" in system_url else system_url
    data = ('<?xml version="1.0"?><?oasis-xml-catalog catalog="http://127.0.0.1:%d/catalog.xml"?>'
            '<!DOCTYPE a PUBLIC "-//krux//DTD A//EN" "%s"><a/>' % (port, url)).encode()
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring(data, arbo.XMLParser(dtd_validation=True))
    assert paths == []


@pytest.mark.parametrize("parse", [
    pytest.param(lambda data, parser: arbo.XML(data, parser), id="XML"),
    pytest.param(lambda data, parser: arbo.parse(io.BytesIO(data), parser).getroot(), id="file-like"),
    pytest.param(lambda data, parser: (parser.feed(data), parser.close())[1], id="feed"),
])
def test_ampersand_in_namespace_uri_when_references_are_kept(parse):
    # libxml2 keeps each '&' of an attribute value as "&#38;" for a later reading that namespace URIs never get
    data = b'<r xmlns="urn:a&amp;b" xmlns:p="urn:u&amp;v"><p:x p:a="1&amp;"/></r>'
    root = parse(data, arbo.XMLParser(resolve_entities=False))
    assert [e.tag for e in root.iter()] == ["{urn:a&b}r", "{urn:u&v}x"]
    assert root[0].items() == [("{urn:u&v}a", "1&")]
    assert root.nsmap == {None: "urn:a&b", "p": "urn:u&v"}


@pytest.mark.parametrize("data, tag, nsmap", [
    pytest.param(b'<s xmlns:x="urn:&amp;"/>', "s", {"x": "urn:&"}, id="declaration-only"),
    pytest.param(b'<x:s xmlns:x="urn:&amp;"/>', "{urn:&}s", {"x": "urn:&"}, id="prefixed-element"),
    pytest.param(b'<s xmlns="" xmlns:x="urn:&amp;"/>', "s", {None: "", "x": "urn:&"}, id="with-undeclaration"),
])
def test_ampersand_in_namespace_uri_of_an_element_without_attributes(data, tag, nsmap):
    root = arbo.XML(data, arbo.XMLParser(resolve_entities=False))
    assert (root.tag, root.nsmap) == (tag, nsmap)


class StartEndTarget:
    """A parser target that records the tags and namespace maps of start and the tags of end."""

    def __init__(self):
        self.events = []

    def start(self, tag, attrib, nsmap):
        self.events.append(("start", tag, dict(attrib), dict(nsmap)))

    def end(self, tag):
        self.events.append(("end", tag))

    def close(self):
        return self.events


ENTITY_NAMESPACES = (b'<!DOCTYPE r [<!ENTITY u "urn:x"><!ENTITY v "urn:&u;&amp;y">]>'
                     b'<r xmlns="&u;" xmlns:p="&v;" p:a="1"><p:c/></r>')
NSMAP = {None: "urn:x", "p": "urn:urn:x&y"}


@pytest.mark.parametrize("parse", [
    pytest.param(lambda data, parser: arbo.XML(data, parser), id="XML"),
    pytest.param(lambda data, parser: (parser.feed(data), parser.close())[1], id="feed"),
])
def test_internal_entities_in_namespace_declarations_are_expanded(parse):
    root = parse(ENTITY_NAMESPACES, arbo.XMLParser(resolve_entities=False))
    assert [e.tag for e in root.iter()] == ["{urn:x}r", "{urn:urn:x&y}c"]
    assert root.items() == [("{urn:urn:x&y}a", "1")]
    assert root.nsmap == NSMAP


def test_internal_entities_in_namespace_declarations_reach_targets_expanded():
    events = arbo.XML(ENTITY_NAMESPACES, arbo.XMLParser(resolve_entities=False, target=StartEndTarget()))
    assert events == [
        ("start", "{urn:x}r", {"{urn:urn:x&y}a": "1"}, {"": "urn:x", "p": "urn:urn:x&y"}),
        ("start", "{urn:urn:x&y}c", {}, {}),
        ("end", "{urn:urn:x&y}c"),
        ("end", "{urn:x}r"),
    ]
    built = arbo.XML(ENTITY_NAMESPACES, arbo.XMLParser(resolve_entities=False, target=arbo.TreeBuilder()))
    assert built.tag == "{urn:x}r"


def test_internal_entities_in_namespace_declarations_reach_events_expanded():
    events = [(event, item if event == "start-ns" else item.tag)
              for event, item in arbo.iterparse(io.BytesIO(ENTITY_NAMESPACES), events=("start", "start-ns", "end"),
                                               resolve_entities=False)]
    assert events == [("start-ns", ("", "urn:x")), ("start-ns", ("p", "urn:urn:x&y")), ("start", "{urn:x}r"),
                      ("start", "{urn:urn:x&y}c"), ("end", "{urn:urn:x&y}c"), ("end", "{urn:x}r")]
