"""huge_tree lifts libxml2's size limits, not the bound on entity expansion."""
import io
import os

import pytest

from conftest import ALLOWANCES, UNDER_ASAN
from krux import arbo


def nested_entities(levels, text, body):
    """A DTD of `levels` entities, each referencing the one before ten times, around `body` % last name."""
    decls = '<!ENTITY e0 "%s">' % text
    decls += "".join('<!ENTITY e%d "%s">' % (i, "&e%d;" % (i - 1) * 10) for i in range(1, levels + 1))
    return ("<!DOCTYPE r [%s]>%s" % (decls, body % ("e%d" % levels))).encode()


# Seven levels expand a few hundred bytes to 30 MB: past the fixed allowance, and quick to refuse (without
# the bound, nine levels would take minutes and gigabytes).
BOMBS = [
    pytest.param(nested_entities(7, "lol", "<r>&%s;</r>"), id="laughs"),
    pytest.param(nested_entities(7, "lol", '<r a="&%s;"/>'), id="in-attribute"),
    pytest.param(nested_entities(7, "", "<r>&%s;</r>"), id="empty-entities"),
    pytest.param(b'<!DOCTYPE r [<!ENTITY a "' + b"x" * 100000 + b'">]><r>' + b"&a;" * 200 + b"</r>",
                 id="one-large-entity"),
    # the first reference stays within the bound (0.6 times the allowance); reading the entity's content then
    # passes it (data given the allowance in MB)
    pytest.param(lambda allowance: b'<!DOCTYPE r [<!ENTITY a "' + b"x" * 10000 * allowance + b'"><!ENTITY b "' +
                 b"&a;" * 60 + b'">]><r>&b;<x a="&b;"/>&b;</r>', id="inside-an-entity"),
]
AMPLIFICATION = ("Maximum entity amplification factor exceeded: entity references expand to more than 10 MB plus "
                 "5 times the size of the document read so far; huge_tree=True does not lift this limit")
# copies of the DTD's defaults, counted on their own under libxml2's ratio
DEFAULTS_AMPLIFICATION = ("Maximum entity amplification factor exceeded: copies of DTD default attributes expand to "
                          "more than 10 MB plus 10 times the size of the document read so far; huge_tree=True does "
                          "not lift this limit")
# documents loaded on a document's behalf, under libxml2's own rule
LOADED_AMPLIFICATION = ("Maximum entity amplification factor exceeded: entity references expand to more than 10 MB "
                        "and more than 10 times the size of the document read so far; huge_tree=True does not lift "
                        "this limit")
LOADED_DEFAULTS_AMPLIFICATION = LOADED_AMPLIFICATION.replace("entity references", "copies of DTD default attributes")


def at_allowance(message, allowance):
    """A bound's message at an allowance of that many MB."""
    return message.replace("10 MB", "%d MB" % allowance)


def long_name_bomb(length, body):
    """100 000 bytes behind an entity named with `length` characters, 50 times in b: around body % that name."""
    name = "L" * length
    return ('<!DOCTYPE r [<!ENTITY %s "%s"><!ENTITY b "%s">]>%s'
            % (name, "x" * 100000, "&%s;" % name * 50, body.replace("NAME", name))).encode()


# names past 1 000 characters, up to libxml2's limit without huge_tree
LONG_NAME_BOMBS = [pytest.param(long_name_bomb(length, "<r>" + "&b;" * 20 + "</r>"), id="name-of-%d" % length)
                   for length in (1001, 50000)]


def one_shot(data, **options):
    return arbo.fromstring(data, arbo.XMLParser(huge_tree=True, **options))


def from_file(data, **options):
    return arbo.parse(io.BytesIO(data), arbo.XMLParser(huge_tree=True, **options)).getroot()


def fed(chunk):
    def parse(data, **options):
        parser = arbo.XMLParser(huge_tree=True, **options)
        # (large documents in a thousand pieces; a hundred under AddressSanitizer, where libxml2's joins of a
        # text node's pieces cost minutes)
        step = max(chunk, len(data) // (100 if UNDER_ASAN else 1000))
        for start in range(0, len(data), step):
            parser.feed(data[start:start + step])
        return parser.close()
    return parse


def iterparsed(data, **options):
    return [element for _, element in arbo.iterparse(io.BytesIO(data), huge_tree=True, **options)][-1]


def pulled(data, **options):
    parser = arbo.XMLPullParser(huge_tree=True, **options)
    parser.feed(data)
    parser.close()
    return [element for _, element in parser.read_events()][-1]


def pulled_events(data, **options):
    parser = arbo.XMLPullParser(resolve_entities=False, **options)
    parser.feed(data)
    parser.close()
    return list(parser.read_events())


class Collect:
    def __init__(self):
        self.text = []

    def data(self, text):
        self.text.append(text)

    def close(self):
        return "".join(self.text)


def to_target(data, **options):
    return arbo.fromstring(data, arbo.XMLParser(huge_tree=True, target=Collect(), **options))


ENTRY_POINTS = [
    pytest.param(one_shot, id="fromstring"),
    pytest.param(from_file, id="parse"),
    pytest.param(fed(1), id="feed-1"),
    pytest.param(fed(4096), id="feed-4096"),
    pytest.param(iterparsed, id="iterparse"),
    pytest.param(pulled, id="pull-parser"),
    pytest.param(to_target, id="target"),
]


@pytest.mark.parametrize("allowance", ALLOWANCES, indirect=True)
@pytest.mark.parametrize("resolve_entities", ["internal", True], ids=["internal", "resolve"])
@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("data", BOMBS + LONG_NAME_BOMBS)
def test_entity_bombs_fail_under_huge_tree(data, entry, resolve_entities, allowance):
    data = data(allowance) if callable(data) else data
    with pytest.raises(arbo.XMLSyntaxError) as info:
        entry(data, resolve_entities=resolve_entities)
    assert info.value.msg.startswith(at_allowance(AMPLIFICATION, allowance)), info.value.msg
    assert info.value.error_log[0].message == at_allowance(AMPLIFICATION, allowance)


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("data, size", [
    pytest.param(b"<r>" + b"x" * (11 * 1024 * 1024) + b"</r>", 11 * 1024 * 1024, id="11-MB-text"),
    pytest.param(b'<!DOCTYPE r [<!ENTITY e "0123456789">]><r>' + b"&e;" * 5000 + b"</r>", 50000,
                 id="many-references"),
    pytest.param(nested_entities(5, "lol", "<r>&%s;</r>"), 300000, id="nested-within-the-allowance"),
])
def test_large_documents_still_parse_under_huge_tree(data, size, entry):
    result = entry(data)
    assert len(result if isinstance(result, str) else result.text) == size


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_deep_documents_still_parse_under_huge_tree(entry):
    depth = 3000
    result = entry(b"<a>" * depth + b"x" + b"</a>" * depth)
    assert (result if isinstance(result, str) else "".join(result.itertext())) == "x"


# ---- every parse, whatever its settings -------------------------------------------------------------------

# Bombs as files, so that entry points reading files or loading documents get them as well. The parameter
# entities need an external subset (references to them inside declarations are not allowed in the internal
# one): the document reads it with load_dtd. (A long entity referenced fewer times reaches the bound with
# fewer pieces of text: a tree merges each into the text so far, which under AddressSanitizer copies it.)
QUADRATIC = 16000
EVERY_PARSE_BOMBS = {
    "laughs": (nested_entities(7, "lol", "<r>&%s;</r>"), None),
    "quadratic": (('<!DOCTYPE r [<!ENTITY a "%s">]><r>%s</r>' % ("x" * 100000, "&a;" * 400)).encode(), None),
    "laughs-in-attribute": (nested_entities(7, "lol", '<r a="&%s;"/>'), None),
    "quadratic-in-attribute": (('<!DOCTYPE r [<!ENTITY a "%s">]><r a="%s"/>'
                                % ("x" * QUADRATIC, "&a;" * QUADRATIC)).encode(), None),
    "parameter-quadratic": (b'<!DOCTYPE r SYSTEM "bomb.dtd"><r>&b;</r>',
                            ('<!ENTITY %% a "%s"><!ENTITY b "%s">' % ("x" * QUADRATIC, "%a;" * QUADRATIC)).encode()),
    "parameter-laughs": (b'<!DOCTYPE r SYSTEM "bomb.dtd"><r>&b;</r>',
                         ('<!ENTITY %% e0 "lol">%s<!ENTITY b "%%e7;">' % "".join(
                             '<!ENTITY %% e%d "%s">' % (i, "%%e%d;" % (i - 1) * 10) for i in range(1, 8))).encode()),
}


# An entity whose text is short, but references a long one (a loaded document's copies of its nodes were
# charged as long as that text); names past 1 000 characters, also in an attribute value, kept or replaced (the
# 1 000 references in the value make 100 MB; the reference in content gives the entity its nodes first).
EVERY_PARSE_BOMBS.update({
    "inside-an-entity": (('<!DOCTYPE r [<!ENTITY a "%s"><!ENTITY b "%s">]><r>%s</r>'
                          % ("x" * 100000, "&a;" * 50, "&b;" * 20)).encode(), None),
    "long-name": (long_name_bomb(1001, "<r>" + "&b;" * 20 + "</r>"), None),
    "long-name-in-attribute": (long_name_bomb(1001, '<r><c>&NAME;</c><a v="%s"/></r>' % ("&NAME;" * 1000)), None),
})


@pytest.fixture(params=sorted(EVERY_PARSE_BOMBS))
def bomb_file(request, tmp_path):
    """The path of a bomb document, with its external subset beside it when it has one."""
    document, dtd = EVERY_PARSE_BOMBS[request.param]
    if dtd is not None:  # (named by its full path, for parses that know no file name)
        (tmp_path / "bomb.dtd").write_bytes(dtd)
        document = document.replace(b'"bomb.dtd"', b'"%s"' % str(tmp_path / "bomb.dtd").encode())
    path = tmp_path / "bomb.xml"
    path.write_bytes(document)
    return path


def parser_for(resolve_entities, **options):
    return arbo.XMLParser(resolve_entities=resolve_entities, load_dtd=True, **options)


def via_tree(path, resolve_entities):
    return arbo.tostring(arbo.parse(str(path), parser_for(resolve_entities)))


def via_fromstring(path, resolve_entities):
    return arbo.tostring(arbo.fromstring(path.read_bytes(), parser_for(resolve_entities)))


def via_feed(path, resolve_entities):
    data = path.read_bytes()
    parser = parser_for(resolve_entities, target=Collect())
    for start in range(0, len(data), 4096):
        parser.feed(data[start:start + 4096])
    return parser.close()


def via_iterparse(path, resolve_entities):
    return [arbo.tostring(element) for _, element in
            arbo.iterparse(str(path), resolve_entities=resolve_entities, load_dtd=True)]


def via_pull_parser(path, resolve_entities):
    parser = arbo.XMLPullParser(resolve_entities=resolve_entities, load_dtd=True)
    parser.feed(path.read_bytes())
    parser.close()
    return [arbo.tostring(element) for _, element in parser.read_events()]


def via_target(path, resolve_entities):
    return arbo.parse(str(path), parser_for(resolve_entities, target=Collect()))


def via_tree_builder(path, resolve_entities):
    return arbo.tostring(arbo.parse(str(path), parser_for(resolve_entities, target=arbo.TreeBuilder())))


def via_canonicalize(path, resolve_entities):
    return arbo.canonicalize(path.read_text())


def via_canonicalize_file(path, resolve_entities):
    return arbo.canonicalize(from_file=str(path))


def via_rovevarir(path, resolve_entities):
    from krux import rovevarir
    return arbo.tostring(rovevarir.parse(str(path), rovevarir.makeparser(resolve_entities=resolve_entities,
                                                                           load_dtd=True)))


def included(path, resolve_entities, **options):
    including = path.with_name("including.xml")
    including.write_bytes(b'<doc xmlns:xi="http://www.w3.org/2001/XInclude"><xi:include href="bomb.xml"/></doc>')
    return arbo.parse(str(including), parser_for(resolve_entities, **options))


def via_xinclude(path, resolve_entities, **options):
    tree = included(path, resolve_entities, **options)
    tree.xinclude()
    return arbo.tostring(tree)


def via_document_function(path, resolve_entities, **options):
    style = arbo.fromstring(b'<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                            b'<xsl:template match="/"><out><xsl:copy-of select="document(\'bomb.xml\')"/></out>'
                            b'</xsl:template></xsl:stylesheet>', parser_for(resolve_entities, **options),
                            base_url=str(path.with_name("style.xsl")))
    return str(arbo.XSLT(style)(arbo.fromstring(b"<in/>", parser_for(resolve_entities, **options)).getroottree()))


RESOLVE_SETTINGS = {"unresolved": False, "internal": "internal", "resolved": True}
EVERY_ENTRY_POINT = [pytest.param(entry, setting, id="%s-%s" % (entry.__name__[4:], name))
                     for entry in [via_tree, via_fromstring, via_feed, via_iterparse, via_pull_parser, via_target,
                                   via_tree_builder, via_rovevarir, via_xinclude, via_document_function]
                     for name, setting in RESOLVE_SETTINGS.items()]
# canonicalize has a parser of its own, which reads no external subset
EVERY_ENTRY_POINT += [pytest.param(via_canonicalize, None, id="canonicalize"),
                      pytest.param(via_canonicalize_file, None, id="canonicalize-file")]


# libxml2's own refusals, which come first where it bounds the expansion itself (copies into a tree), and
# the bound on documents loaded on a document's behalf (libxml2's ratio)
REFUSALS = (AMPLIFICATION, "Detected an entity reference loop", "AttValue length too long",
            LOADED_AMPLIFICATION, DEFAULTS_AMPLIFICATION, LOADED_DEFAULTS_AMPLIFICATION)


@pytest.mark.parametrize("allowance", ALLOWANCES, indirect=True)
@pytest.mark.parametrize("entry, resolve_entities", EVERY_ENTRY_POINT)
def test_entity_bombs_fail_on_every_parse(bomb_file, entry, resolve_entities, allowance):
    data = bomb_file.read_bytes()
    if entry in (via_canonicalize, via_canonicalize_file) and b"bomb.dtd" in data:
        pytest.skip("canonicalize reads no external subset")
    try:
        result = entry(bomb_file, resolve_entities)
    except (arbo.XMLSyntaxError, arbo.XIncludeError, arbo.XSLTApplyError) as exc:
        assert any(at_allowance(refusal, allowance) in str(exc) for refusal in REFUSALS), str(exc)
    else:
        # a tree keeps the references it does not resolve: nothing expanded
        assert resolve_entities is False and len(str(result)) < len(data) + 1000


@pytest.mark.parametrize("levels", [4, pytest.param(5, marks=pytest.mark.skipif(
    UNDER_ASAN, reason="reading 300 000 characters through nested references takes minutes there"))])
def test_unresolved_references_in_a_tree_within_the_bound(levels):
    # Kept as a reference node, the reference is written back as one, and read as its 3 times 10 ** levels
    # characters (seven levels, 30 MB from 400 bytes, are refused: see the kept references below).
    data = nested_entities(levels, "lol", "<r>&%s;</r>")
    root = arbo.fromstring(data, arbo.XMLParser(resolve_entities=False, huge_tree=True))
    assert arbo.tostring(root) == b"<r>&e%d;</r>" % levels
    assert len(root.xpath("string()")) == 3 * 10 ** levels


def quadratic_text(n):
    return '<!DOCTYPE r [<!ENTITY a "%s">]><r>%s</r>' % ("x" * n, "&a;" * n)


class Count:
    def __init__(self):
        self.n = 0

    def data(self, text):
        self.n += len(text)

    def close(self):
        return self.n


# 64 KB of text expanding to 256 MB: delivered whole to a target and canonicalize, until the bound held there
@pytest.mark.parametrize("parse", [
    pytest.param(lambda text: arbo.fromstring(text, arbo.XMLParser(target=Count())), id="target"),
    pytest.param(lambda text: arbo.fromstring(text, arbo.XMLParser(target=arbo.TreeBuilder())), id="tree-builder"),
    pytest.param(arbo.canonicalize, id="canonicalize"),
])
def test_quadratic_expansion_into_targets_is_refused(parse):
    with pytest.raises(arbo.XMLSyntaxError) as info:
        parse(quadratic_text(16000))
    assert info.value.msg.startswith(AMPLIFICATION), info.value.msg


# A reference to a parameter entity whose text, checked by libxml2 at the reference, expands past the bound: the
# refusal stops the parse there, and libxml2 2.9 pushes the entity's input on the stopped parse all the same, frees
# it and leaves it on the parser's stack. The same parser then parses again.
REFUSED_IN_PARAMETER_ENTITY = ('<!DOCTYPE r [<!ENTITY a "%s"><!ENTITY b "%s"><!ENTITY %% p "&b;"> %%p;]><r/>'
                               % ("x" * 100000, "&a;" * 100)).encode()


def fed_into(parser, data, chunk):
    for start in range(0, len(data), chunk):
        parser.feed(data[start:start + chunk])
    return parser.close()


def pulled_tags(parser, data):
    fed_into(parser, data, 4096)
    return [(event, element.tag) for event, element in parser.read_events()]


# each parse gives what it read: a tree written out, a target's result, events (at 1 MB, so that the bound, not
# libxml2's own check of the entity's ratio, stops the parse at the reference)
@pytest.mark.parametrize("allowance", [1], indirect=True)
@pytest.mark.parametrize("new_parser, parse", [
    pytest.param(arbo.XMLParser, lambda p, data: arbo.tostring(arbo.fromstring(data, p)), id="fromstring"),
    pytest.param(arbo.XMLParser, lambda p, data: arbo.tostring(arbo.XML(data.decode(), p)), id="text"),
    pytest.param(arbo.XMLParser, lambda p, data: arbo.tostring(arbo.parse(io.BytesIO(data), p)), id="file-like"),
    pytest.param(arbo.XMLParser, lambda p, data: arbo.tostring(fed_into(p, data, 1)), id="fed-bytewise"),
    pytest.param(arbo.XMLParser, lambda p, data: arbo.tostring(fed_into(p, data, 4096)), id="fed"),
    pytest.param(lambda: arbo.XMLParser(target=Count()), lambda p, data: arbo.fromstring(data, p), id="target"),
    pytest.param(lambda: arbo.XMLPullParser(), pulled_tags, id="pull-parser"),
    pytest.param(lambda: None, lambda p, data: [(event, element.tag) for event, element in arbo.iterparse(
        io.BytesIO(data))], id="iterparse"),
])
def test_refusal_while_a_parameter_entity_is_checked_leaves_the_parser_sound(new_parser, parse, allowance):
    parser = new_parser()
    for _ in range(2):
        with pytest.raises(arbo.XMLSyntaxError) as info:
            parse(parser, REFUSED_IN_PARAMETER_ENTITY)
        assert info.value.msg.startswith(at_allowance(AMPLIFICATION, allowance)), info.value.msg
    assert parse(parser, b"<r>t</r>") == parse(new_parser(), b"<r>t</r>")


# ---- references kept in attribute values ------------------------------------------------------------------

# With resolve_entities=False a tree keeps the references in an attribute value as reference nodes, and every
# read of the value expands them (get, items, XPath, XSLT copies, canonical XML): so the parse charges them
# whole, as if replaced. The references that slipped past: those to an entity whose nodes a use before kept.
def quadratic_in_attributes(body, n=QUADRATIC):
    return ('<!DOCTYPE r [<!ENTITY a "%s"><!ENTITY b "%s">]><r>%s</r>'
            % ("x" * n, "&a;" * n, body.replace("*", "&a;" * n))).encode()


KEPT_IN_ATTRIBUTES = [
    pytest.param(quadratic_in_attributes('<x a="&a;"/><x a="*"/>'), id="after-a-use-in-an-attribute"),
    pytest.param(quadratic_in_attributes('&a;<x a="*"/>'), id="after-a-use-in-text"),
    pytest.param(quadratic_in_attributes('&a;<x a="&b;"/>'), id="inside-an-entity"),
    pytest.param(quadratic_in_attributes('<x a="&a;"/><x xmlns:p="*"/>'), id="namespace-declaration"),
    pytest.param(nested_entities(7, "lol", '<r>&%s;<x a="&e7;"/></r>'), id="laughs-after-a-use-in-text"),
]
# (a separate table: the references no lookup in the tag sees, and names past 1 000 characters)
KEPT_IN_ATTRIBUTES_TOO = [
    pytest.param(('<!DOCTYPE r [<!ENTITY a "%s"><!ATTLIST x a CDATA "&a;">]><r>%s</r>'
                  % ("x" * QUADRATIC, "<x/>" * QUADRATIC)).encode(), id="default-from-the-dtd"),
    pytest.param(('<!DOCTYPE r [<!ENTITY a "%s"><!ATTLIST x xmlns:p CDATA "urn:&a;">]><r>%s</r>'
                  % ("x" * QUADRATIC, "<x/>" * QUADRATIC)).encode(), id="namespace-default-from-the-dtd"),
    pytest.param(long_name_bomb(1001, '<r><c>&NAME;</c><a v="%s"/></r>' % ("&NAME;" * 1000)), id="long-name"),
]


def default_limits(data, **options):
    return arbo.fromstring(data, arbo.XMLParser(**options))


# (a target is given the values as written: "&a;"; the elements are given the DTD's default attributes, which
# they do not get without attribute_defaults)
@pytest.mark.parametrize("entry", [entry for entry in ENTRY_POINTS if entry.id != "target"] +
                         [pytest.param(default_limits, id="without-huge-tree")])
@pytest.mark.parametrize("data", KEPT_IN_ATTRIBUTES + KEPT_IN_ATTRIBUTES_TOO)
def test_references_kept_in_attributes_count_as_expanded(data, entry):
    with pytest.raises(arbo.XMLSyntaxError) as info:
        entry(data, resolve_entities=False, attribute_defaults=True)
    assert any(refusal in info.value.msg for refusal in REFUSALS), info.value.msg


def test_references_kept_in_attributes_within_the_bound():
    # 5000 references to a 1000-character entity: 5 MB, within the fixed allowance
    data = ('<!DOCTYPE r [<!ENTITY a "%s">]><r>%s</r>' % ("x" * 1000, '<x a="&a;"/>' * 5000)).encode()
    root = arbo.fromstring(data, arbo.XMLParser(resolve_entities=False))
    assert len(root) == 5000 and root[-1].get("a") == "x" * 1000
    assert arbo.tostring(root[-1]) == b'<x a="&a;"/>'


KEPT = b'<!DOCTYPE r [<!ENTITY a "xy"><!ENTITY b "&a;&a;">]><r><x a="&a;-&b;&amp;&#60;"/></r>'
COPY = (b'<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"><xsl:template match="/">'
        b'<o><xsl:copy-of select="r/x"/></o></xsl:template></xsl:stylesheet>')


# Read, a kept reference is its expansion; written, it stays a reference.
@pytest.mark.parametrize("read, expected", [
    pytest.param(lambda x: x.get("a"), "xy-xyxy&<", id="get"),
    pytest.param(lambda x: x.items(), [("a", "xy-xyxy&<")], id="items"),
    pytest.param(lambda x: dict(x.attrib), {"a": "xy-xyxy&<"}, id="attrib"),
    pytest.param(lambda x: x.xpath("string(@a)"), "xy-xyxy&<", id="xpath-string"),
    pytest.param(lambda x: arbo.tostring(x), b'<x a="&a;-&b;&amp;&lt;"/>', id="tostring"),
    pytest.param(lambda x: str(arbo.XSLT(arbo.XML(COPY))(x.getroottree())),
                 '<?xml version="1.0"?>\n<o><x a="xy-xyxy&amp;&lt;"/></o>\n', id="xslt-copy-of"),
    pytest.param(lambda x: arbo.canonicalize(x.getroottree()), '<r><x a="xy-xyxy&amp;&lt;"></x></r>',
                 id="canonicalize"),
])
def test_references_kept_in_attributes_read(read, expected):
    assert read(arbo.fromstring(KEPT, arbo.XMLParser(resolve_entities=False))[0]) == expected


@pytest.mark.parametrize("kind", [pytest.param("", id="general"), pytest.param("% ", id="parameter")])
def test_declaring_an_entity_again_expands_nothing(kind):
    # libxml2 looks each declared name up to keep its text; for a name declared again it finds the first
    # declaration, which is no reference to charge
    declarations = '<!ENTITY %se "%s">' % (kind, "y" * 1_000_000) + '<!ENTITY %se "z">' % kind * 20
    root = arbo.fromstring(('<!DOCTYPE r [%s]><r/>' % declarations).encode())
    assert root.tag == "r"


@pytest.mark.parametrize("options", [pytest.param({}, id="tree"), pytest.param({"huge_tree": True}, id="huge-tree")])
def test_external_entity_after_a_fully_counted_reference_is_counted(tmp_path, options):
    # the text of an external entity, parsed one level deeper, is not inside the reference counted before it
    (tmp_path / "ext.xml").write_text("&l5;")
    chain = '<!ENTITY l0 "%s">' % ("x" * 1000) + "".join(
        '<!ENTITY l%d "%s">' % (i, "&l%d;" % (i - 1) * 10) for i in range(1, 6))
    doc = '<!DOCTYPE r [%s<!ENTITY a "y"><!ENTITY ext SYSTEM "%s">]><r>&a;&ext;</r>' % (
        chain, (tmp_path / "ext.xml").as_uri())
    with pytest.raises(arbo.XMLSyntaxError) as info:
        arbo.fromstring(doc.encode(), arbo.XMLParser(resolve_entities=True, **options))
    assert str(info.value).startswith(AMPLIFICATION)


# ---- references kept in element content -------------------------------------------------------------------

# A reference node a tree keeps (resolve_entities=False) is its entity's text to every reader of its parent's
# text: the parse charges it as if replaced, so that no reader can expand a document past the bound later.
STRING_OF_X = (b'<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
               b'<xsl:output method="text"/><xsl:template match="/"><xsl:value-of select="r/x"/></xsl:template>'
               b'</xsl:stylesheet>')
READERS = [
    pytest.param(lambda root: root.xpath("string(x)"), id="xpath-string"),
    pytest.param(lambda root: int(root.xpath("string-length(x)")), id="xpath-string-length"),
    pytest.param(lambda root: root.xpath("normalize-space(x)"), id="xpath-normalize-space"),
    pytest.param(lambda root: root.xpath("contains(x, 'y')"), id="xpath-contains"),
    pytest.param(lambda root: arbo.XPath("string(x)")(root), id="compiled-xpath"),
    pytest.param(lambda root: arbo.tostring(root, method="text", encoding="unicode"), id="tostring-text"),
    pytest.param(lambda root: str(arbo.XSLT(arbo.XML(STRING_OF_X))(root.getroottree())), id="xslt-value-of"),
]


def kept_in_content(n, length):
    """n references to an entity of length characters, in the content of r/x."""
    return ('<!DOCTYPE r [<!ENTITY a "%s">]><r><x>%s</x></r>' % ("x" * length, "&a;" * n)).encode()


KEPT_IN_CONTENT = [
    pytest.param(kept_in_content(QUADRATIC, QUADRATIC), id="quadratic"),
    pytest.param(kept_in_content(2 * QUADRATIC, 2 * QUADRATIC), id="quadratic-128-KB"),
    pytest.param(nested_entities(7, "lol", "<r><x>&%s;</x></r>"), id="laughs"),
    pytest.param(nested_entities(7, "lol", "<r><x>&%s;&%s;</x></r>".replace("%s", "e7", 1)), id="laughs-twice"),
    pytest.param(long_name_bomb(1001, "<r><x>" + "&b;" * 20 + "</x></r>"), id="long-name"),
]


@pytest.mark.parametrize("options", [pytest.param({}, id="tree"), pytest.param({"huge_tree": True}, id="huge-tree")])
@pytest.mark.parametrize("read", READERS)
@pytest.mark.parametrize("data", KEPT_IN_CONTENT)
def test_references_kept_in_content_count_as_expanded(data, read, options):
    with pytest.raises(arbo.XMLSyntaxError) as info:
        read(arbo.fromstring(data, arbo.XMLParser(resolve_entities=False, **options)))
    assert any(refusal in info.value.msg for refusal in REFUSALS), info.value.msg


@pytest.mark.parametrize("allowance", ALLOWANCES, indirect=True)
@pytest.mark.parametrize("read", READERS)
def test_references_kept_in_content_within_the_bound_read(read, allowance):
    # references to a 1000-character entity that expand to half the fixed allowance
    n = 500 * allowance
    root = arbo.fromstring(kept_in_content(n, 1000), arbo.XMLParser(resolve_entities=False))
    assert arbo.tostring(root[0]) == b"<x>" + b"&a;" * n + b"</x>"
    assert read(root) in ("x" * 1000 * n, 1000 * n, False)


# A kept reference's entity in a document that an XInclude or document() loads: the same count, under the
# ratio of such loads
def included_from(tmp_path, data):
    (tmp_path / "kept.xml").write_bytes(data)
    # (the including document gives its own entity of that name its nodes: the copies refer to it)
    including = ('<!DOCTYPE doc [<!ENTITY a "%s">]><doc xmlns:xi="http://www.w3.org/2001/XInclude">&a;'
                 '<xi:include href="kept.xml"/></doc>' % ("x" * QUADRATIC))
    (tmp_path / "including.xml").write_text(including)
    tree = arbo.parse(str(tmp_path / "including.xml"), arbo.XMLParser(resolve_entities=False))
    tree.xinclude()
    return tree.xpath("string-length(/doc/r/x)")


def test_references_kept_in_included_content_count_as_expanded(tmp_path):
    with pytest.raises(arbo.XIncludeError) as info:
        included_from(tmp_path, kept_in_content(QUADRATIC, QUADRATIC))
    assert LOADED_AMPLIFICATION in str(info.value)
    assert included_from(tmp_path, kept_in_content(100, QUADRATIC)) == 100 * QUADRATIC


# ---- namespace URIs given through entities -------------------------------------------------------------------

# A declaration's URI is decoded and charged once, where it is declared: not again for every element and
# attribute in its scope (12 000 elements here would charge 12 MB for 50 KB of input).
NAMESPACE = "urn:" + "n" * 1000


def through_entity(body):
    return ('<!DOCTYPE r [<!ENTITY ns "%s">]><r xmlns="&ns;" xmlns:p="&ns;">%s</r>' % (NAMESPACE, body)).encode()


def collected_tags(data, **options):
    class Tags:
        def __init__(self):
            self.tags = []

        def start(self, tag, attrib):
            self.tags.append((tag, dict(attrib)))

        def end(self, tag):
            self.tags.append(tag)

        def close(self):
            return self.tags
    return arbo.fromstring(data, arbo.XMLParser(target=Tags(), **options))


# (each declaration again is charged: its element keeps a copy of the URI)
@pytest.mark.parametrize("body, count", [pytest.param("<c/>", 12000, id="elements"),
                                         pytest.param('<c p:a="1"/>', 12000, id="attributes"),
                                         pytest.param('<c xmlns:p="&ns;"/>', 4000, id="declared-again")])
def test_namespace_through_an_entity_is_charged_where_declared(body, count):
    data = through_entity(body * count)
    uri = "{%s}" % NAMESPACE
    attrib = {uri + "a": "1"} if "p:a" in body else {}
    for entry in (default_limits, one_shot, from_file, fed(4096), iterparsed, pulled):
        result = entry(data, resolve_entities=False)
        assert len(result) == count and result[-1].tag == uri + "c" and result[-1].attrib == attrib
    tags = collected_tags(data, resolve_entities=False)
    assert tags[-3:] == [(uri + "c", attrib), uri + "c", uri + "r"] and len(tags) == 2 * count + 2


# What Python receives shares a long URI as the tree does: one text per namespace and name, not a copy for
# every element of a URI charged once (9 000 elements in a 100 KB URI made 900 MB of tags from 62 KB).
LONG_URI = "urn:" + "y" * 20000
LONG_URI_DOCUMENT = ('<!DOCTYPE r [<!ENTITY a "%s"><!ENTITY b "%s">]><r xmlns:p="urn:&b;">%s</r>'
                     % ("y" * 2000, "&a;" * 10, '<p:c p:a="1"/>' * 1000)).encode()


def names_of_elements(elements):
    """Every tag, attribute name and namespace URI of the elements, all kept (so that no address is reused)."""
    names = []
    for element in elements:
        names += [element.tag, *element.attrib.keys(), *element.keys(), *element.nsmap.values()]
    return names


def names_of_events(events):
    return names_of_elements(element for event, element in events if event in ("start", "end"))


def names_of_target(data):
    class Names:
        def __init__(self):
            self.names = []

        def start(self, tag, attrib, nsmap=None):
            self.names += [tag, *attrib, *(nsmap or {}).values()]

        def end(self, tag):
            self.names.append(tag)

        def close(self):
            return self.names
    return arbo.fromstring(data, arbo.XMLParser(target=Names(), resolve_entities=False))


def names_of_saxify(data):
    import xml.sax.handler
    from krux import sax

    class Names(xml.sax.handler.ContentHandler):
        def __init__(self):
            super().__init__()
            self.names = []

        def startElementNS(self, name, qname, attributes):
            self.names += [name[0], *(uri for uri, local in attributes.getNames())]

        def endElementNS(self, name, qname):
            self.names.append(name[0])
    handler = Names()
    sax.saxify(arbo.fromstring(data, arbo.XMLParser(resolve_entities=False)), handler)
    return handler.names


def names_of_rovevarir(data):
    from krux import rovevarir
    root = rovevarir.fromstring(data, rovevarir.makeparser(resolve_entities=False))
    return names_of_elements(list(getattr(root, "{%s}c" % LONG_URI)))


@pytest.mark.parametrize("names", [
    pytest.param(lambda data: names_of_elements(arbo.fromstring(data, arbo.XMLParser(resolve_entities=False))),
                 id="tree"),
    pytest.param(names_of_target, id="target"),
    pytest.param(lambda data: names_of_events(arbo.iterparse(io.BytesIO(data), events=("start", "end", "start-ns"),
                                                             resolve_entities=False)), id="iterparse"),
    pytest.param(lambda data: names_of_events(pulled_events(data, events=("start", "end", "start-ns"))),
                 id="pull-parser"),
    pytest.param(names_of_saxify, id="saxify"),
    pytest.param(names_of_rovevarir, id="rovevarir"),
])
def test_long_namespace_uris_are_shared(names):
    received = [name for name in names(LONG_URI_DOCUMENT) if name and LONG_URI in name]
    assert len(received) >= 2000
    assert set(received) <= {LONG_URI, "{%s}c" % LONG_URI, "{%s}a" % LONG_URI}
    assert len({id(name) for name in received}) <= 3


# ---- a refusal inside a start tag -------------------------------------------------------------------------

# With references kept, a start tag's namespace URIs are decoded (their references expanded) while it is handed
# over, and DTD validation decodes attribute values inside libxml2's own tree builder: a refusal there stopped
# the parse by freeing the input that the tag's other values still pointed into. Each element below charges
# its own reference, at the first, a middle or the last of its attributes (two more, plain ones, around it).
STOP_ENTITY = "y" * 4000
STOP_DTD = ('<!ENTITY e "%s"><!ELEMENT r (c|q:c)*><!ELEMENT c EMPTY><!ELEMENT q:c EMPTY>' % STOP_ENTITY
            + "".join('<!ATTLIST %s x CDATA #IMPLIED z CDATA #IMPLIED a CDATA #IMPLIED xmlns:q CDATA #IMPLIED '
                      'q:a CDATA #IMPLIED p:a CDATA #IMPLIED>' % tag for tag in ("c", "q:c")))
STOP_TAGS = {
    "namespace-declaration": ("c", 'xmlns:q="urn:&e;"', ""),
    "tag-namespace": ("q:c", 'xmlns:q="urn:&e;"', ""),
    "attribute-namespace": ("c", 'xmlns:q="urn:&e;" q:a="1"', ""),
    "dtd-default": ("c", 'p:a="1"', '<!ATTLIST c xmlns:p CDATA "urn:&e;" p:d CDATA "v">'),
    "attribute-value": ("c", 'a="&e;"', ""),
}


def start_tag_bomb(kind, position, count=3500):
    tag, special, declarations = STOP_TAGS[kind]
    attributes = ['x="abc"', 'z="def"']
    attributes.insert(["first", "middle", "last"].index(position), special)
    element = "<%s %s/>" % (tag, " ".join(attributes))
    return ("<!DOCTYPE r [%s%s]><r>%s</r>" % (STOP_DTD, declarations, element * count)).encode()


ALL_NAMES = {"r", "c", "{urn:%s}c" % STOP_ENTITY}


class Recorder:
    """A target that keeps every start and end it is given."""
    def __init__(self):
        self.events = []

    def start(self, tag, attrib):
        self.events.append((tag, dict(attrib)))

    def end(self, tag):
        self.events.append((tag, {}))

    def close(self):
        return self.events


def assert_names_whole(events):
    """No name reached a target with a URI cut short by the refusal."""
    for tag, attrib in events:
        assert tag in ALL_NAMES, tag[:40]
        assert all(not name.startswith("{") or name.startswith("{urn:%s}" % STOP_ENTITY) for name in attrib)


def stop_tree(data, **options):
    return arbo.fromstring(data, arbo.XMLParser(**options))


def stop_file(data, tmp_path, **options):
    path = tmp_path / "bomb.xml"
    path.write_bytes(data)
    return arbo.parse(str(path), arbo.XMLParser(**options))


def stop_bytesio(data, **options):
    return arbo.parse(io.BytesIO(data), arbo.XMLParser(**options))


def stop_feed(data, **options):
    parser = arbo.XMLParser(**options)
    for start in range(0, len(data), 4096):
        parser.feed(data[start:start + 4096])
    return parser.close()


def stop_rovevarir(data, **options):
    from krux import rovevarir
    return rovevarir.parse(io.BytesIO(data), rovevarir.makeparser(**options))


def stop_iterparse(data, **options):
    return list(arbo.iterparse(io.BytesIO(data), events=("start", "end"), **options))


def stop_pull_parser(data, **options):
    parser = arbo.XMLPullParser(events=("start", "end"), **options)
    parser.feed(data)
    parser.close()
    return list(parser.read_events())


def stop_target(data, **options):
    target = Recorder()
    try:
        return arbo.fromstring(data, arbo.XMLParser(target=target, **options))
    finally:
        assert_names_whole(target.events)


def stop_tree_builder(data, **options):
    return arbo.fromstring(data, arbo.XMLParser(target=arbo.TreeBuilder(), **options))


STOP_ENTRY_POINTS = [stop_tree, stop_file, stop_bytesio, stop_feed, stop_rovevarir, stop_iterparse, stop_pull_parser,
                     stop_target, stop_tree_builder]
MIXED_SCHEMA = (b'<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r">'
                b'<xs:complexType mixed="true"><xs:sequence><xs:any processContents="lax" minOccurs="0" '
                b'maxOccurs="unbounded"/></xs:sequence></xs:complexType></xs:element></xs:schema>')
STOP_SETTINGS = [("namespace-declaration", {}), ("tag-namespace", {}), ("attribute-namespace", {}), ("dtd-default", {}),
                 ("attribute-value", {"dtd_validation": True}), ("attribute-value", {"schema": True}),
                 ("attribute-namespace", {"schema": True})]


def stop_options(options):
    if options.get("schema"):
        return dict(options, schema=arbo.XMLSchema(arbo.XML(MIXED_SCHEMA)))
    return options


@pytest.mark.parametrize("position", ["first", "middle", "last"])
@pytest.mark.parametrize("kind, options", [
    pytest.param(kind, options, id="%s%s" % (kind, "".join("-" + name for name in options)))
    for kind, options in STOP_SETTINGS])
@pytest.mark.parametrize("entry", STOP_ENTRY_POINTS, ids=lambda entry: entry.__name__[5:])
def test_refusal_inside_a_start_tag_stops_the_parse(entry, kind, options, position, tmp_path):
    data = start_tag_bomb(kind, position)
    extra = {"tmp_path": tmp_path} if entry is stop_file else {}
    with pytest.raises(arbo.XMLSyntaxError) as info:
        entry(data, resolve_entities=False, **stop_options(options), **extra)
    assert "amplification" in str(info.value), str(info.value)[:200]


@pytest.mark.parametrize("position", ["first", "middle", "last"])
@pytest.mark.parametrize("kind, options", [
    pytest.param(kind, options, id="%s%s" % (kind, "".join("-" + name for name in options)))
    for kind, options in STOP_SETTINGS])
def test_refusal_inside_a_start_tag_when_recovering(kind, options, position):
    # what was built before the refusal is kept, the refusal logged
    parser = arbo.XMLParser(resolve_entities=False, recover=True, **stop_options(options))
    root = arbo.fromstring(start_tag_bomb(kind, position), parser)
    assert root.tag == "r" and 0 < len(root) < 3500
    assert any("amplification" in entry.message for entry in parser.error_log)


@pytest.mark.parametrize("where", ["tag", "attribute"])
def test_target_hears_nothing_after_a_refusal_in_a_uri(where):
    # one declaration, its URI decoded again in every name bound through it
    child = '<p:c w="1"/>' if where == "tag" else '<c p:a="1"/>'
    data = '<!DOCTYPE r [<!ENTITY e "%s">]><r xmlns:p="urn:&e;">%s</r>' % (STOP_ENTITY, child * 5000)
    target = Recorder()
    try:
        arbo.fromstring(data, arbo.XMLParser(resolve_entities=False, target=target))
    except arbo.XMLSyntaxError as exc:
        assert "amplification" in str(exc)
    assert target.events and target.events[0][0] == "r"
    assert_names_whole(target.events)


# ---- validating while parsing, references kept --------------------------------------------------------------

KEPT_IN_CONTENT = b'<!DOCTYPE r [<!ENTITY e "yyyy"><!ENTITY f "<c x=\'1\'/>t&e;">]><r>&e;<c/>&e;&f;<?p?>&f;</r>'


def events_of(collect):
    return lambda data, **options: [(event, element.tag) for event, element in collect(data, **options)]


# (replaced, the elements of an entity's text are reported as events only while validating: not compared)
@pytest.mark.parametrize("read, resolve_entities", [
    pytest.param(lambda data, **options: arbo.tostring(arbo.fromstring(data, arbo.XMLParser(**options))), setting,
                 id="tree-" + name) for name, setting in [("kept", False), ("replaced", True)]] + [
    pytest.param(lambda data, **options: arbo.tostring(stop_feed(data, **options)), False, id="feed"),
    pytest.param(events_of(stop_iterparse), False, id="iterparse-events"),
    pytest.param(lambda data, **options: arbo.tostring(stop_iterparse(data, **options)[-1][1]), False,
                 id="iterparse-tree"),
    pytest.param(events_of(stop_pull_parser), False, id="pull-parser"),
    pytest.param(lambda data, **options: arbo.fromstring(data, arbo.XMLParser(target=Recorder(), **options)), False,
                 id="target"),
])
def test_validating_while_parsing_leaves_the_tree_alone(read, resolve_entities):
    schema = arbo.XMLSchema(arbo.XML(MIXED_SCHEMA))
    assert read(KEPT_IN_CONTENT, resolve_entities=resolve_entities, schema=schema) == \
        read(KEPT_IN_CONTENT, resolve_entities=resolve_entities)


def test_validating_while_parsing_still_checks_kept_entities():
    schema = arbo.XMLSchema(arbo.XML(
        b'<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"><xs:complexType>'
        b'<xs:sequence><xs:element name="c" maxOccurs="2"/></xs:sequence></xs:complexType></xs:element>'
        b'</xs:schema>'))
    data = b'<!DOCTYPE r [<!ENTITY f "<c/>">]><r>&f;<c/></r>'
    assert arbo.tostring(arbo.fromstring(data, arbo.XMLParser(resolve_entities=False, schema=schema))) == \
        b"<r>&f;<c/></r>"
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstring(b'<!DOCTYPE r [<!ENTITY f "<c/><c/>">]><r>&f;<c/></r>',
                        arbo.XMLParser(resolve_entities=False, schema=schema))


# With the validator plugged in, a kept reference reads as its entity's text, as without it: the entity has
# the nodes of its text (the first reference the tree keeps gives them), and every reference is still validated.
KEPT_TEXT_READERS = [
    pytest.param(lambda root: root.xpath("string()"), id="xpath-string"),
    pytest.param(lambda root: arbo.tostring(root, method="text").decode(), id="tostring-text"),
    pytest.param(lambda root: [arbo.tostring(node, method="text").decode() for node in root if node.tag is arbo.Entity],
                 id="entity-nodes"),
]
KEPT_TEXT_PARSES = [
    pytest.param(lambda data, **options: arbo.fromstring(data, arbo.XMLParser(**options)), id="tree"),
    pytest.param(stop_feed, id="feed"),
    pytest.param(lambda data, **options: stop_iterparse(data, **options)[-1][1], id="iterparse"),
]


@pytest.mark.parametrize("read", KEPT_TEXT_READERS)
@pytest.mark.parametrize("parse", KEPT_TEXT_PARSES)
def test_kept_references_read_their_text_while_validating(parse, read):
    schema = arbo.XMLSchema(arbo.XML(MIXED_SCHEMA))
    expected = read(parse(KEPT_IN_CONTENT, resolve_entities=False))
    assert expected in ("yyyyyyyytyyyytyyyy", ["yyyy", "yyyy", "tyyyy", "tyyyy"])
    assert read(parse(KEPT_IN_CONTENT, resolve_entities=False, schema=schema)) == expected


TWO_CS = (b'<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"><xs:complexType>'
          b'<xs:sequence><xs:element name="c" type="xs:string" maxOccurs="2"/></xs:sequence></xs:complexType>'
          b'</xs:element></xs:schema>')


@pytest.mark.parametrize("body, text", [
    pytest.param("&f;&f;", "ff", id="two-references"),
    pytest.param("&g;&g;", "ff", id="two-nested-references"),
    pytest.param("&h;", "ff", id="nested-twice"),
    pytest.param("&f;&f;&f;", None, id="third-reference-invalid"),
    pytest.param("&g;&g;&g;", None, id="third-nested-reference-invalid"),
    pytest.param("&f;<c/>&f;", None, id="reference-after-element-invalid"),
    pytest.param("&d;", None, id="invalid-content"),
    pytest.param("<c/>&d;", None, id="invalid-content-later"),
])
@pytest.mark.parametrize("read", KEPT_TEXT_READERS[:2])
def test_kept_references_validated_and_read(body, text, read):
    data = ('<!DOCTYPE r [<!ENTITY f "<c>f</c>"><!ENTITY g "&f;"><!ENTITY h "&f;&g;"><!ENTITY d "<d/>">]><r>%s</r>'
            % body).encode()
    schema = arbo.XMLSchema(arbo.XML(TWO_CS))
    unvalidated = read(arbo.fromstring(data, arbo.XMLParser(resolve_entities=False)))
    if text is None:
        with pytest.raises(arbo.XMLSyntaxError):
            arbo.fromstring(data, arbo.XMLParser(resolve_entities=False, schema=schema))
    else:
        assert unvalidated == text
        assert read(arbo.fromstring(data, arbo.XMLParser(resolve_entities=False, schema=schema))) == text


# ---- defaults from the DTD ----------------------------------------------------------------------------------

# Every element a default applies to gets its own copy of the text the DTD declares once: 2 000 copies of
# 100 000 characters are 200 MB from about 100 KB of input (namespace declarations are defaulted whatever
# the parser's options). Inside an entity, the elements are parsed once and copied for every further reference.
def defaulted(attlist, body, count=2000, text="&b;", size=100000):
    return ('<!DOCTYPE r [<!ENTITY b "%s"><!ELEMENT r (c*)><!ELEMENT c EMPTY><!ATTLIST c %s CDATA "%s">'
            '<!ENTITY e "<c/>"><!ENTITY t "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">]><r>%s</r>'
            % ("x" * size, attlist, text, body * count)).encode()


DEFAULT_BOMBS = [
    pytest.param(defaulted("v", "<c/>"), id="attribute"),
    pytest.param(defaulted("v", "<c/>", text="x" * 100000), id="attribute-without-references"),
    pytest.param(defaulted("xmlns:p", "<c/>", text="urn:&b;"), id="namespace-declaration"),
    pytest.param(defaulted("xmlns", "<c/>", text="urn:&b;"), id="default-namespace"),
]
# (with references kept, an entity's elements are parsed once and referred to)
DEFAULTS_IN_ENTITIES = [
    pytest.param(defaulted("v", "&e;"), id="in-an-entity"),
    pytest.param(defaulted("v", "&t;", count=200), id="in-nested-entities"),
    pytest.param(defaulted("xmlns:p", "&e;", text="urn:&b;"), id="namespace-declaration-in-an-entity"),
]


def with_tree_builder(data, **options):
    return arbo.fromstring(data, arbo.XMLParser(huge_tree=True, target=arbo.TreeBuilder(), **options))


def validated(data, **options):
    return one_shot(data, dtd_validation=True, **options)


def with_rovevarir(data, **options):
    from krux import rovevarir
    return rovevarir.fromstring(data, rovevarir.makeparser(huge_tree=True, **options))


def to_start_target(data, **options):
    return collected_tags(data, huge_tree=True, **options)


# (a target without start() is given no attributes at all)
DEFAULTING_ENTRY_POINTS = [row for row in ENTRY_POINTS if row.id != "target"] + [
    pytest.param(to_start_target, id="target"),
    pytest.param(with_tree_builder, id="tree-builder"),
    pytest.param(validated, id="dtd-validation"),
    pytest.param(with_rovevarir, id="rovevarir")]


# (a reference a default keeps is a reference in every element; a default without references is copied)
@pytest.mark.parametrize("entry", DEFAULTING_ENTRY_POINTS)
@pytest.mark.parametrize("data, resolve_entities, message", [
    pytest.param(*row.values, True, DEFAULTS_AMPLIFICATION, id=row.id + "-replaced")
    for row in DEFAULT_BOMBS + DEFAULTS_IN_ENTITIES] + [
    pytest.param(*row.values, False, DEFAULTS_AMPLIFICATION if "without-references" in row.id else AMPLIFICATION,
                 id=row.id + "-kept") for row in DEFAULT_BOMBS])
def test_defaults_copied_to_every_element_count_as_expanded(data, resolve_entities, message, entry):
    with pytest.raises(arbo.XMLSyntaxError) as info:
        entry(data, attribute_defaults=True, resolve_entities=resolve_entities)
    assert info.value.msg.startswith(message + ","), info.value.msg
    assert info.value.error_log[0].message == message


# 4 000 copies of a 1 000-character default, 4 MB: within the fixed allowance, as they were
@pytest.mark.parametrize("entry", [row for row in DEFAULTING_ENTRY_POINTS if row.id != "target"])
@pytest.mark.parametrize("attlist, text, body, resolve_entities, expected", [
    pytest.param("v", "&b;", "<c/>", True, ("x" * 1000, None), id="attribute-replaced"),
    pytest.param("v", "&b;", "<c/>", False, ("x" * 1000, None), id="attribute-kept"),
    pytest.param("v", "&b;", "&e;", True, ("x" * 1000, None), id="in-an-entity"),
    pytest.param("xmlns:p", "urn:&b;", "<c/>", True, (None, "urn:" + "x" * 1000), id="namespace-replaced"),
    pytest.param("xmlns:p", "urn:&b;", "<c/>", False, (None, "urn:" + "x" * 1000), id="namespace-kept"),
])
def test_defaults_within_the_bound(attlist, text, body, resolve_entities, expected, entry):
    root = entry(defaulted(attlist, body, count=4000, text=text, size=1000), attribute_defaults=True,
                 resolve_entities=resolve_entities)
    # (a target is given the values as the tree's attributes read them, references replaced)
    assert [(c.get("v"), c.nsmap.get("p")) for c in root.iterchildren()] == [expected] * 4000


DOCBOOK_DTD = "/usr/share/xml/docbook/schema/dtd/4.5/docbookx.dtd"


# DocBook with its DTD: a few hundred elements receiving short defaults, and the ISO entity sets
@pytest.mark.skipif(not os.path.exists(DOCBOOK_DTD), reason="Debian's docbook-xml is not installed")
@pytest.mark.parametrize("entry", [row for row in DEFAULTING_ENTRY_POINTS if row.id != "target"])
@pytest.mark.parametrize("resolve_entities", [True, False], ids=["replaced", "kept"])
def test_docbook_defaults_parse(entry, resolve_entities):
    data = ('<!DOCTYPE article PUBLIC "-//OASIS//DTD DocBook XML V4.5//EN" "%s"><article><title>A &mdash; B</title>'
            '%s</article>' % (DOCBOOK_DTD, "<para><ulink url='u'>x</ulink></para><programlisting>y</programlisting>"
                              * 300)).encode()
    root = entry(data, attribute_defaults=True, resolve_entities=resolve_entities)
    assert [element.get("format") for element in root.iter("programlisting")] == ["linespecific"] * 300
    assert next(root.iter("title")).xpath("string()") == "A \u2014 B"


# Only copies that are made are charged: without attribute_defaults the elements get no default attribute, so
# one that keeps a reference to a kilobyte on 20 000 elements costs nothing; given to them, it is 20 MB from 81 KB.
KILOBYTE_DEFAULT = ('<!DOCTYPE r [<!ENTITY e "%s"><!ATTLIST c d CDATA "&e;"><!ELEMENT r (c*)><!ELEMENT c EMPTY>]>'
                    '<r>%s</r>'
                    % ("y" * 1000, "<c/>" * 20000)).encode()


@pytest.mark.parametrize("entry", DEFAULTING_ENTRY_POINTS + [pytest.param(default_limits, id="without-huge-tree")])
@pytest.mark.parametrize("resolve_entities", [False, "internal"], ids=["kept", "internal"])
def test_defaults_not_given_are_not_charged(entry, resolve_entities):
    result = entry(KILOBYTE_DEFAULT, resolve_entities=resolve_entities)
    if entry is to_start_target:
        assert result[:3] == [("r", {}), ("c", {}), "c"] and len(result) == 40002
    else:
        children = list(result.iterchildren())
        assert len(children) == 20000 and dict(children[0].attrib) == {}


@pytest.mark.parametrize("entry", DEFAULTING_ENTRY_POINTS)
@pytest.mark.parametrize("resolve_entities, message", [
    pytest.param(False, AMPLIFICATION, id="kept"),
    pytest.param("internal", DEFAULTS_AMPLIFICATION, id="internal"),
    pytest.param(True, DEFAULTS_AMPLIFICATION, id="resolve"),
])
def test_defaults_given_are_charged(entry, resolve_entities, message):
    with pytest.raises(arbo.XMLSyntaxError) as info:
        entry(KILOBYTE_DEFAULT, resolve_entities=resolve_entities, attribute_defaults=True)
    assert info.value.msg.startswith(message + ","), info.value.msg


# MathML's and SVG's DTDs give every element a fixed default namespace declaration, which libxml2 gives each
# element whose parent is not in that namespace already: a million copies of the URI, as long as xmllint takes.
@pytest.mark.parametrize("uri, name", [pytest.param("http://www.w3.org/1998/Math/MathML", "m", id="mathml"),
                                       pytest.param("http://www.w3.org/2000/svg", "g", id="svg")])
@pytest.mark.parametrize("options", [{"huge_tree": True}, {"huge_tree": True, "attribute_defaults": True},
                                     {"huge_tree": True, "resolve_entities": False}],
                         ids=["tree", "attribute-defaults", "kept"])
def test_namespace_defaults_on_a_million_elements(uri, name, options):
    data = ('<!DOCTYPE math [<!ATTLIST %s xmlns CDATA #FIXED "%s">]><math>%s</math>'
            % (name, uri, "<%s/>" % name * 1000000)).encode()
    root = arbo.fromstring(data, arbo.XMLParser(**options))
    assert len(root) == 1000000 and root[-1].tag == "{%s}%s" % (uri, name)


# A document loaded on a document's behalf gives its elements their copies of its DTD's defaults too: the same
# 200 MB from 100 KB, refused under the bound of loaded documents whatever huge_tree says. Small defaults load.
def via_xinclude_object(path, resolve_entities, **options):
    tree = included(path, resolve_entities, **options)
    arbo.XInclude()(tree.getroot())
    return arbo.tostring(tree)


LOADING_ENTRY_POINTS = [pytest.param(via_xinclude, id="xinclude"),
                        pytest.param(via_xinclude_object, id="xinclude-object"),
                        pytest.param(via_document_function, id="document-function")]
LOADING_OPTIONS = [pytest.param({}, id="tree"), pytest.param({"huge_tree": True}, id="huge-tree")]


@pytest.mark.parametrize("options", LOADING_OPTIONS)
@pytest.mark.parametrize("entry", LOADING_ENTRY_POINTS)
@pytest.mark.parametrize("data, resolve_entities", [
    pytest.param(defaulted("v", "<c/>"), True, id="attribute"),
    pytest.param(defaulted("v", "<c/>", text="x" * 100000), True, id="attribute-without-references"),
    pytest.param(defaulted("v", "<c/>", text="x" * 100000), False, id="attribute-without-references-kept"),
    pytest.param(defaulted("xmlns:p", "<c/>", text="urn:&b;"), True, id="namespace-declaration"),
    pytest.param(defaulted("xmlns", "<c/>", text="urn:&b;"), True, id="default-namespace"),
    pytest.param(defaulted("v", "&t;", count=1).replace(b"&e;" * 10, b"<c/>" * 2000), True, id="in-an-entity-once"),
] + [pytest.param(*row.values, True, id=row.id) for row in DEFAULTS_IN_ENTITIES])
def test_defaults_in_loaded_documents_count_as_expanded(tmp_path, data, resolve_entities, entry, options):
    (tmp_path / "bomb.xml").write_bytes(data)
    with pytest.raises((arbo.XIncludeError, arbo.XSLTApplyError)) as info:
        entry(tmp_path / "bomb.xml", resolve_entities, attribute_defaults=True, **options)
    assert any(refusal in str(info.value) for refusal in REFUSALS), str(info.value)


@pytest.mark.parametrize("entry", LOADING_ENTRY_POINTS)
@pytest.mark.parametrize("attlist, text, body, resolve_entities, expected", [
    pytest.param("v", "&b;", "<c/>", True, ['v="%s"' % ("x" * 1000)], id="attribute"),
    # (a copy by XSLT expands the kept reference)
    pytest.param("v", "&b;", "<c/>", False, ['v="&b;"', 'v="%s"' % ("x" * 1000)], id="attribute-kept"),
    pytest.param("v", "&b;", "&e;", True, ['v="%s"' % ("x" * 1000)], id="in-an-entity"),
    pytest.param("xmlns:p", "urn:&b;", "<c/>", True, ['xmlns:p="urn:%s"' % ("x" * 1000)],
                 id="namespace-declaration"),
])
def test_small_defaults_in_loaded_documents(tmp_path, attlist, text, body, resolve_entities, expected, entry):
    (tmp_path / "bomb.xml").write_bytes(defaulted(attlist, body, count=4000, text=text, size=1000))
    result = str(entry(tmp_path / "bomb.xml", resolve_entities, attribute_defaults=True))
    assert max(result.count("<c %s/>" % value) for value in expected) == 4000, result[:300]


# A loaded document's refusal says the bound's own words first, also with references kept, where libxml2 counts
# the references in an entity's text when it checks it (and would name a loop that is not there).


@pytest.mark.parametrize("options", LOADING_OPTIONS)
@pytest.mark.parametrize("entry", LOADING_ENTRY_POINTS)
@pytest.mark.parametrize("resolve_entities", [False, "internal", True], ids=["kept", "internal", "resolve"])
def test_loaded_document_refusal_names_the_bound_first(tmp_path, entry, resolve_entities, options):
    (tmp_path / "bomb.xml").write_bytes(nested_entities(7, "lol", "<r>&%s;</r>"))
    with pytest.raises((arbo.XIncludeError, arbo.XSLTApplyError)) as info:
        entry(tmp_path / "bomb.xml", resolve_entities, **options)
    message = str(info.value)
    if entry.__name__ == "via_document_function":
        message = message.split(": ", 1)[1]  # (behind "Cannot resolve URI ...: ")
    else:  # (a failed document() keeps the thread's log, with what came before)
        assert info.value.error_log[0].message == LOADED_AMPLIFICATION
    assert message == LOADED_AMPLIFICATION + ", line 1, column 426", message


# A replaced reference in a loaded document is counted once (libxml2 counts the copy of the entity's own text,
# the bound what that text's references add): 9 MB of copies from 27 KB load, as the document itself parses;
# 12 MB are refused in the bound's own words.
# libxml2 joins each copy to the text before it, a quadratic copy of megabytes that AddressSanitizer's checked
# copies make take many minutes at the full allowance: there the rows run at 1 MB (0.9 and 1.2 MB of copies),
# in a tenth as many copies ten times as long.
@pytest.mark.parametrize("allowance", ALLOWANCES, indirect=True)
@pytest.mark.parametrize("entry", LOADING_ENTRY_POINTS)
@pytest.mark.parametrize("share, refused", [pytest.param(900, False, id="0.9-allowance"),
                                            pytest.param(1200, True, id="1.2-allowance")])
def test_loaded_document_copies_counted_once(tmp_path, entry, share, refused, allowance):
    length = 10000 // allowance
    count = share * allowance * 1000 // length
    expected = at_allowance(LOADED_AMPLIFICATION, allowance) if refused else None
    data = ('<!DOCTYPE r [<!ENTITY a "%s">]><r>%s</r>' % ("x" * length, "&a;" * count)).encode()
    (tmp_path / "bomb.xml").write_bytes(data)
    if expected is None:
        assert len(arbo.fromstring(data).text) == length * count
        result = entry(tmp_path / "bomb.xml", "internal")
        assert "x" * length * count in (result.decode() if isinstance(result, bytes) else result)
        return
    with pytest.raises((arbo.XIncludeError, arbo.XSLTApplyError)) as info:
        entry(tmp_path / "bomb.xml", "internal")
    assert (expected + ", line 1, column ") in str(info.value), str(info.value)
