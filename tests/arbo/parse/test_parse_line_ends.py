"""Line ends are normalised the same whichever way the bytes arrive (XML 1.0, section 2.11)."""
import io

import pytest

from krux import arbo

# libxml2's push parser hands long CDATA sections over in pieces of 300 bytes
DOCUMENTS = [
    pytest.param(b"<r><![CDATA[a\r\nb\rc]]></r>", id="cdata"),
    pytest.param(b"<r><![CDATA[" + b"y" * 299 + b"\r\n" + b"z" * 299 + b"\r" + b"w" * 300 + b"\r]]></r>",
                 id="cdata-piece-boundaries"),
    pytest.param(b"<r><![CDATA[a\r]]><![CDATA[\nb]]></r>", id="adjacent-sections"),
    pytest.param(b"<r>x<![CDATA[\r\r\n\r]]>y<c><![CDATA[\r\n]]></c></r>", id="cdata-around-text"),
    pytest.param(b'<r a="x\r\ny\rz">t\r\nu\rv</r>', id="text-and-attribute"),
    pytest.param(b"<r>a&#13;\nb<![CDATA[&#13;\r]]></r>", id="character-reference"),
]


def texts(root):
    return [(element.text, element.tail, dict(element.attrib)) for element in root.iter()]


def fed(chunk, **options):
    def parse(data):
        parser = arbo.XMLParser(**options)
        for start in range(0, len(data), chunk):
            parser.feed(data[start:start + chunk])
        return parser.close()
    return parse


def iterparsed(data):
    return [element for _, element in arbo.iterparse(io.BytesIO(data))][-1]


def pulled(data):
    parser = arbo.XMLPullParser()
    parser.feed(data)
    parser.close()
    return [element for _, element in parser.read_events()][-1]


class Collect:
    """A parser target that builds (text, tail, attributes) per element, like texts() of a tree."""

    def __init__(self):
        self.items, self.open, self.last = [], [], None

    def start(self, tag, attrib):
        self.items.append([None, None, dict(attrib)])
        self.open.append(len(self.items) - 1)
        self.last = None

    def end(self, tag):
        self.last = self.open.pop()

    def data(self, text):
        if self.last is not None:
            self.items[self.last][1] = (self.items[self.last][1] or "") + text
        else:
            item = self.items[self.open[-1]]
            item[0] = (item[0] or "") + text

    def close(self):
        return [tuple(item) for item in self.items]


@pytest.mark.parametrize("parse", [
    pytest.param(fed(1), id="feed-1"),
    pytest.param(fed(2), id="feed-2"),
    pytest.param(fed(13), id="feed-13"),
    pytest.param(fed(301), id="feed-301"),
    pytest.param(fed(100000), id="feed-whole"),
    pytest.param(fed(1, strip_cdata=False), id="feed-1-keep-cdata"),
    pytest.param(fed(100000, strip_cdata=False), id="feed-whole-keep-cdata"),
    pytest.param(iterparsed, id="iterparse"),
    pytest.param(pulled, id="pull-parser"),
])
@pytest.mark.parametrize("data", DOCUMENTS)
def test_push_parsing_normalises_line_ends_as_one_shot_parsing(data, parse):
    assert texts(parse(data)) == texts(arbo.fromstring(data))


@pytest.mark.parametrize("chunk", [1, 3, 100000])
@pytest.mark.parametrize("data", DOCUMENTS)
def test_push_parsing_into_a_target_normalises_line_ends(data, chunk):
    parser = arbo.XMLParser(target=Collect())
    for start in range(0, len(data), chunk):
        parser.feed(data[start:start + chunk])
    assert parser.close() == arbo.fromstring(data, arbo.XMLParser(target=Collect()))
