"""huge_tree lifts libxml2's size limits, not the bound on entity expansion."""
import io

import pytest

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
    # the first reference stays within the bound; reading the entity's content then passes it
    pytest.param(b'<!DOCTYPE r [<!ENTITY a "' + b"x" * 100000 + b'"><!ENTITY b "' + b"&a;" * 60 + b'">]>'
                 b'<r>&b;<x a="&b;"/>&b;</r>', id="inside-an-entity"),
]
AMPLIFICATION = ("Maximum entity amplification factor exceeded: entity references expand to more than 5 times "
                 "the size of the document; huge_tree=True does not lift this limit")


def one_shot(data, **options):
    return arbo.fromstring(data, arbo.XMLParser(huge_tree=True, **options))


def from_file(data, **options):
    return arbo.parse(io.BytesIO(data), arbo.XMLParser(huge_tree=True, **options)).getroot()


def fed(chunk):
    def parse(data, **options):
        parser = arbo.XMLParser(huge_tree=True, **options)
        step = max(chunk, len(data) // 1000)  # (large documents in a thousand pieces)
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


@pytest.mark.parametrize("resolve_entities", ["internal", True], ids=["internal", "resolve"])
@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("data", BOMBS)
def test_entity_bombs_fail_under_huge_tree(data, entry, resolve_entities):
    with pytest.raises(arbo.XMLSyntaxError) as info:
        entry(data, resolve_entities=resolve_entities)
    assert info.value.msg.startswith(AMPLIFICATION), info.value.msg
    assert info.value.error_log[0].message == AMPLIFICATION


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
