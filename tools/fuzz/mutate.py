"""Byte-level mutations of XML and HTML seeds, driven only by the random generator they are given."""
import re

XML_TOKENS = [
    b"<", b">", b"</", b"/>", b"<!--", b"-->", b"<![CDATA[", b"]]>", b"<?", b"?>", b"<?pi data?>",
    b"&amp;", b"&lt;", b"&#233;", b"&#x10FFFF;", b"&#x110000;", b"&#0;", b"&#xD800;", b"&#1;", b"&e;",
    b"&undefined;", b"%p;", b"&", b";", b"\"", b"'", b"=", b" ", b"\n", b"\t", b"\r\n",
    b' xmlns="urn:x"', b' xmlns=""', b' xmlns:p="urn:p"', b' xmlns:p=""', b' xmlns:q="rel/uri"',
    b"p:", b" p:a=\"1\"", b' xml:lang="en"', b' xml:id="i1"', b' xml:space="preserve"', b' id="i1"',
    b' xmlns:xml="http://www.w3.org/XML/1998/namespace"', b"<p:e/>",
    b'<!DOCTYPE r [<!ENTITY e "v">]>', b'<!DOCTYPE x:r [<!ENTITY e "v">]>', b"<!ENTITY e \"<a>x</a>\">",
    b"<!ENTITY % p \"<!ENTITY q 'y'>\">", b"<!ATTLIST a b CDATA \"d\">", b"<!ATTLIST a id ID #IMPLIED>",
    b"<!ELEMENT a ANY>", b"<![INCLUDE[", b"<![IGNORE[", b"SYSTEM \"x.dtd\"", b"PUBLIC \"\" \"\"",
    b"<!DOCTYPE html PUBLIC \"\">", b"<a>", b"</a>", b"<a b='c'>", b"<r:a xmlns:r='urn:r'>",
    b'<?xml version="1.0" encoding="latin-1"?>', b'<?xml version="1.0" encoding="utf-16"?>',
    b'<?xml version="1.1"?>', b'<?xml version="1.0" standalone="yes"?>',
    b"\xc3\xa9", b"\xe4\xb8\xad", b"\xf0\x9f\x98\x80", b"\xef\xbb\xbf", b"\xff\xfe", b"\xc3", b"\x80",
    b"\xed\xa0\x80", b"\x00", b"\x01", b"\x7f", b"\x0c",
]
HTML_TOKENS = [
    b"<script>", b"</script>", b"<style>", b"</style>", b"<p>", b"</p>", b"<div>", b"</div>",
    b"<table>", b"<tr>", b"<td>", b"</table>", b"<br>", b"<br/>", b"<img src=x>", b"&nbsp;", b"&eacute;",
    b"&unknown;", b"&#128512;", b"&#x80;", b"&#150;", b"<html>", b"</html>", b"<body>", b"</body>",
    b"<head>", b"<title>", b"</title>", b'<meta charset="utf-8">', b'<meta charset="iso-8859-1">',
    b'<meta http-equiv="Content-Type" content="text/html; charset=windows-1252">',
    b'<meta charset="shift_jis">', b"<!DOCTYPE html>", b"<!", b"<?php x ?>", b"<?xml version=\"1.0\"?>",
    b"<textarea>", b"<noscript>", b"<option>", b"<select>", b"<li>", b"<a href=\"", b" onclick=x ",
    b" a=\"1\" a=\"2\"", b" checked", b"<svg:x>", b" xmlns=\"urn:h\"", b"<!--[if IE]>", b"<![endif]-->",
    b"&", b"&\xff", b"<\x00", b"</\x00", b"&\x00", b"\xe9", b"\xc3\xa9", b"\xff",
]
DTD_TOKENS = [
    b"<!ELEMENT a (b|c)*>", b"<!ELEMENT b EMPTY>", b"<!ELEMENT c ANY>", b"<!ELEMENT d (#PCDATA|b)*>",
    b"<!ATTLIST a id ID #REQUIRED>", b"<!ATTLIST b t (x|y) \"x\" r IDREF #IMPLIED>",
    b"<!ATTLIST c f CDATA #FIXED \"v\" n NMTOKENS #IMPLIED e ENTITY #IMPLIED>", b"<!ENTITY e \"v\">",
    b"<!ENTITY % p \"<!ELEMENT q EMPTY>\">", b"%p;", b"<!ENTITY x SYSTEM \"x.xml\">",
    b"<!ENTITY u SYSTEM \"u.gif\" NDATA gif>", b"<!NOTATION gif SYSTEM \"g\">", b"<![INCLUDE[", b"<![IGNORE[",
    b"]]>", b"(", b")", b"|", b",", b"*", b"+", b"?", b"#PCDATA", b"%", b";", b"<!--", b"-->", b"<?pi x?>",
    b"<!ELEMENT p:e (p:f)>", b"<!ATTLIST p:e xmlns:p CDATA #FIXED \"urn:p\">", b"<!ELEMENT a (b, (c | d)+, e?)>",
]
SCHEMA_TOKENS = [
    b"<element name=\"a\">", b"</element>", b"<attribute name=\"b\"/>", b"<text/>", b"<empty/>",
    b"<zeroOrMore>", b"</zeroOrMore>", b"<oneOrMore>", b"</oneOrMore>", b"<choice>", b"</choice>",
    b"<interleave>", b"</interleave>", b"<ref name=\"d\"/>", b"<define name=\"d\">", b"</define>",
    b"<data type=\"int\"/>", b"<value>v</value>", b"<anyName/>", b"<notAllowed/>", b"<mixed>", b"<list>",
    b"<xs:element name=\"a\" type=\"xs:int\"/>", b"<xs:sequence>", b"</xs:sequence>", b"<xs:choice>",
    b"</xs:choice>", b"<xs:all>", b" minOccurs=\"0\"", b" maxOccurs=\"unbounded\"", b" use=\"required\"",
    b" default=\"d\"", b" fixed=\"f\"", b" nillable=\"true\"", b"<xs:any processContents=\"lax\"/>",
    b"<xs:attribute name=\"k\" type=\"xs:string\"/>", b"<xs:complexType>", b"</xs:complexType>",
    b"<xs:simpleType><xs:restriction base=\"xs:string\"><xs:pattern value=\"[a-z]+\"/></xs:restriction></xs:simpleType>",
    b" type=\"xs:decimal\"", b" type=\"t:Item\"", b" ref=\"t:comment\"", b" substitutionGroup=\"t:remark\"",
    b"<xs:include schemaLocation=\"x.xsd\"/>", b"<include href=\"x.rng\"/>", b"<externalRef href=\"y.rng\"/>",
]
TOKENS = {"xml": XML_TOKENS, "html": HTML_TOKENS + XML_TOKENS[:20], "dtd": DTD_TOKENS + XML_TOKENS[:40],
          "rng": SCHEMA_TOKENS + XML_TOKENS, "xsd": SCHEMA_TOKENS + XML_TOKENS}
INTERESTING_BYTES = [0x00, 0x01, 0x09, 0x0a, 0x0d, 0x20, 0x22, 0x26, 0x27, 0x2f, 0x3a, 0x3c, 0x3d, 0x3e,
                     0x3f, 0x5d, 0x7f, 0x80, 0xbf, 0xc0, 0xc3, 0xe2, 0xef, 0xf0, 0xfe, 0xff]
NAME_RE = re.compile(rb"<(/?)([A-Za-z_][\w.:-]*)")


def _pos(rng, data):
    return rng.randrange(len(data) + 1)


def flip_byte(rng, data, tokens, other):
    if not data:
        return bytes([rng.choice(INTERESTING_BYTES)])
    i = rng.randrange(len(data))
    value = rng.choice(INTERESTING_BYTES) if rng.random() < 0.6 else rng.randrange(256)
    return data[:i] + bytes([value]) + data[i + 1:]


def insert_token(rng, data, tokens, other):
    i = _pos(rng, data)
    return data[:i] + rng.choice(tokens) + data[i:]


def delete_range(rng, data, tokens, other):
    if not data:
        return data
    i = rng.randrange(len(data))
    n = rng.choice([1, 1, 2, 4, 16, rng.randrange(1, len(data) + 1)])
    return data[:i] + data[i + n:]


def duplicate_range(rng, data, tokens, other):
    if not data:
        return data
    i = rng.randrange(len(data))
    j = min(len(data), i + rng.choice([1, 8, 64, rng.randrange(1, len(data) + 1)]))
    k = _pos(rng, data)
    return data[:k] + data[i:j] * rng.choice([1, 1, 2, 5]) + data[k:]


def splice_other(rng, data, tokens, other):
    if not other:
        return data
    i = rng.randrange(len(other))
    j = min(len(other), i + rng.randrange(1, 256))
    k = _pos(rng, data)
    return data[:k] + other[i:j] + data[k:]


def truncate(rng, data, tokens, other):
    return data[:_pos(rng, data)]


def rename_tag(rng, data, tokens, other):
    """Renames one start or end tag to another name of the document (or a new one): breaks or keeps
    well-formedness in ways that byte flips rarely reach."""
    names = [m for m in NAME_RE.finditer(data)]
    if not names:
        return insert_token(rng, data, tokens, other)
    target = rng.choice(names)
    new = rng.choice([m.group(2) for m in names] + [b"p:x", b"\xc3\xa9l", b"a", b"html", b"x-y.z"])
    return data[:target.start(2)] + new + data[target.end(2):]


def nest_deep(rng, data, tokens, other):
    depth = rng.choice([50, 300, 1200])
    tag = rng.choice([b"d", b"p", b"div", b"x:d"])
    open_ = b"<" + tag + b">"
    i = _pos(rng, data)
    return data[:i] + open_ * depth + b"t" + (b"</" + tag + b">") * rng.choice([depth, depth // 2]) + data[i:]


def reencode(rng, data, tokens, other):
    """Re-encodes the document (if it is UTF-8) in another encoding, sometimes with a lying declaration."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return flip_byte(rng, data, tokens, other)
    encoding = rng.choice(["utf-16", "utf-16-le", "utf-16-be", "latin-1", "cp1252", "shift_jis", "koi8-r",
                           "utf-32", "iso8859_15"])
    if rng.random() < 0.5:
        text = re.sub(r"^(<\?xml[^>]*?)encoding=['\"][^'\"]*['\"]",
                      lambda m: m.group(1) + f'encoding="{rng.choice([encoding, "utf-8", "ascii"])}"',
                      text, count=1)
    return text.encode(encoding, errors=rng.choice(["replace", "xmlcharrefreplace", "ignore"]))


MUTATORS = [
    (flip_byte, 4), (insert_token, 6), (delete_range, 3), (duplicate_range, 2), (splice_other, 2),
    (truncate, 1), (rename_tag, 3), (nest_deep, 1), (reencode, 1),
]
_FUNCS = [m for m, _ in MUTATORS]
_WEIGHTS = [w for _, w in MUTATORS]


def mutate(rng, data, kind, other=b""):
    """A mutated copy of data; one case in six keeps the seed as it is, so deeper checks see valid trees."""
    if rng.random() < 1 / 6:
        return data
    tokens = TOKENS[kind]
    for _ in range(rng.choice([1, 1, 1, 2, 3, 5])):
        data = rng.choices(_FUNCS, _WEIGHTS)[0](rng, data, tokens, other)
    return data
