"""What a parse adds below an open element that code consuming its events moved into another document belongs
to that document: the XML namespace and the entity declarations it reads through are that document's, also
once the parse and its own document are gone."""
import io

import pytest

from krux import arbo

from conftest import reuse_freed_memory

XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"
DECLARED = "<!DOCTYPE r [<!ENTITY e \"<c xml:lang='en'>t</c>\"><!ENTITY t \"text\">]>"


def moved_by_pull_parser(data, options):
    head, tail = data.split("|")
    other = arbo.fromstring("<o/>")
    parser = arbo.XMLPullParser(("start",), **options)
    parser.feed(head)
    other.append([element for _, element in parser.read_events() if element.tag == "a"][0])
    parser.feed(tail)
    parser.close()
    return other


def moved_by_iterparse(data, options):
    other = arbo.fromstring("<o/>")
    # one byte at a time: <a> is still open when its start event comes out
    for _, element in arbo.iterparse(io.BytesIO(data.replace("|", "").encode()), ("start",), chunk_size=1, **options):
        if element.tag == "a":
            other.append(element)
    return other


@pytest.mark.parametrize("move", [moved_by_pull_parser, moved_by_iterparse], ids=["pull-parser", "iterparse"])
@pytest.mark.parametrize("data, options, written, read", [
    pytest.param('<r><a>|<c xml:lang="en"/></a></r>', {}, b'<o><a><c xml:lang="en"/></a></o>',
                 [("o", {}), ("a", {}), ("c", {XML_LANG: "en"})], id="xml-attribute"),
    pytest.param("<r><a>|<xml:c/></a></r>", {}, b"<o><a><xml:c/></a></o>",
                 [("o", {}), ("a", {}), ("{http://www.w3.org/XML/1998/namespace}c", {})], id="xml-element"),
    pytest.param(DECLARED + "<r><a>|&e;</a></r>", {}, b'<o><a><c xml:lang="en">t</c></a></o>',
                 [("o", {}), ("a", {}), ("c", {XML_LANG: "en"})], id="entity-text-parsed-there"),
    pytest.param(DECLARED + "<r><x>&e;</x><a>|&e;&e;</a></r>", {},
                 b'<o><a><c xml:lang="en">t</c><c xml:lang="en">t</c></a></o>',
                 [("o", {}), ("a", {}), ("c", {XML_LANG: "en"}), ("c", {XML_LANG: "en"})], id="entity-text-copied"),
    # the reference itself stays (the other document declares no t); the attribute keeps its value
    pytest.param(DECLARED + '<r><a>|<c x="1&t;2">&t;</c></a></r>', {"resolve_entities": False},
                 b'<o><a><c x="1text2">&t;</c></a></o>', [("o", {}), ("a", {}), ("c", {"x": "1text2"})],
                 id="kept-references"),
])
def test_parsed_below_an_open_element_moved_into_another_document(move, data, options, written, read):
    other = move(data, options)
    junk = reuse_freed_memory()  # the parse's document is gone
    assert arbo.tostring(other) == written
    assert [(e.tag, dict(e.attrib)) for e in other.iter() if isinstance(e.tag, str)] == read
    del junk
