"""xmlfile and htmlfile write every name into the namespace it was given: output reads back with the names
written, through prefixes rebound inside, default namespaces left and subtrees written inside."""
import asyncio
import io
import random

import pytest

import krux.arbo as arbo


def write_sync(nodes, factory=arbo.xmlfile):
    out = io.BytesIO()
    with factory(out) as xf:
        def emit(node):
            if node[0] == "write":
                xf.write(node[1]())
                return
            _, tag, attrib, nsmap, children = node
            with xf.element(tag, attrib, nsmap=nsmap):
                for child in children:
                    emit(child)
        for node in nodes:
            emit(node)
    return out.getvalue()


class Stream:
    def __init__(self):
        self.chunks = []

    async def write(self, data):
        self.chunks.append(bytes(data))


def write_async(nodes, factory=arbo.xmlfile):
    stream = Stream()

    async def main():
        async with factory(stream) as xf:
            async def emit(node):
                if node[0] == "write":
                    await xf.write(node[1]())
                    return
                _, tag, attrib, nsmap, children = node
                async with xf.element(tag, attrib, nsmap=nsmap):
                    for child in children:
                        await emit(child)
            for node in nodes:
                await emit(node)

    asyncio.run(main())
    return b"".join(stream.chunks)


def element(tag, attrib=None, nsmap=None, *children):
    return ("element", tag, attrib or {}, nsmap, list(children))


def subtree(xml, child=None):
    """A subtree to write: the root of xml, or its child at that index (whose tree declares more)."""
    def make():
        root = arbo.fromstring(xml)
        return root if child is None else root[child]
    return ("write", make)


@pytest.mark.parametrize("nodes, expected", [
    pytest.param([element("{urn:b}c", None, {"p": "urn:b"}, element("{urn:b}d", None, {"p": "urn:a"}))],
                 b'<p:c xmlns:p="urn:b"><ns0:d xmlns:ns0="urn:b" xmlns:p="urn:a"></ns0:d></p:c>',
                 id="element-prefix-rebound"),
    pytest.param([element("c", {"{urn:b}q": "1"}, None, element("d", {"{urn:b}q": "2"}, {"ns0": "urn:a"}))],
                 b'<c xmlns:ns0="urn:b" ns0:q="1"><d xmlns:ns0="urn:a" xmlns:ns1="urn:b" ns1:q="2"></d></c>',
                 id="generated-attribute-prefix-rebound"),
    pytest.param([element("{urn:a}r", None, {None: "urn:a"}, element("f", None, None, element("{urn:a}g")))],
                 b'<r xmlns="urn:a"><f xmlns=""><ns0:g xmlns:ns0="urn:a"></ns0:g></f></r>',
                 id="no-namespace-under-default"),
    pytest.param([element("{urn:a}r", None, {None: "urn:a"}, element("f", None, {None: "urn:c"}))],
                 b'<r xmlns="urn:a"><f xmlns="" xmlns:ns0="urn:c"></f></r>',
                 id="no-namespace-declaring-default"),
    pytest.param([element("{urn:a}r", None, {None: "urn:a"}, element("f", None, {None: ""}, element("g")))],
                 b'<r xmlns="urn:a"><f xmlns=""><g></g></f></r>', id="no-namespace-undeclaring-default"),
    pytest.param([element("f", None, {None: "urn:c"}, element("{urn:c}g"))],
                 b'<f xmlns:ns0="urn:c"><ns0:g></ns0:g></f>',
                 id="root-without-namespace-declaring-default"),
    pytest.param([element("{urn:a}r", None, {None: "urn:a"}, subtree("<s><t/></s>"),
                          subtree('<p:s xmlns:p="urn:p"><t/></p:s>'), subtree('<s xmlns="urn:z"><t/></s>'),
                          subtree('<w xmlns="urn:y"><x/></w>', 0))],
                 b'<r xmlns="urn:a"><s xmlns=""><t/></s><p:s xmlns:p="urn:p" xmlns=""><t/></p:s>'
                 b'<s xmlns="urn:z"><t/></s><x xmlns="urn:y"/></r>',
                 id="subtrees-under-default"),
])
def test_names_keep_their_namespace(nodes, expected):
    assert write_sync(nodes) == expected
    assert write_async(nodes) == expected


# ---- random writer sequences --------------------------------------------------------------------------

URIS = ["urn:a", "urn:b", "urn:c"]
SUBTREES = [
    ("<s><t/></s>", None),
    ('<p:s xmlns:p="urn:a"><t/><p:t/></p:s>', None),
    ('<s xmlns="urn:b"><t xmlns=""/><t/></s>', None),
    ('<q:s xmlns:q="urn:c" q:x="1" y="2"><q:t/></q:s>', None),
    ('<w xmlns="urn:a" xmlns:p="urn:b"><p:x><y/></p:x></w>', 0),
    ('<w xmlns:p="urn:c"><p:x p:y="1"><y/></p:x></w>', 0),
]


def random_name(rng):
    uri = rng.choice(URIS + [None])
    return f"{{{uri}}}{rng.choice('abc')}" if uri else rng.choice("abc")


def random_nodes(rng, depth=0, subtrees=True):
    nsmap = {}
    for prefix in (None, "p", "q", "ns0", "ns1"):
        if rng.random() < 0.2:
            nsmap[prefix] = rng.choice(URIS)
    attrib = {random_name(rng): "v" for _ in range(rng.randrange(3))}
    children = []
    for _ in range(rng.randrange(4) if depth < 4 else 0):
        if subtrees and rng.random() < 0.2:
            children.append(subtree(*rng.choice(SUBTREES)))
        else:
            children.append(random_nodes(rng, depth + 1, subtrees))
    return element(random_name(rng), attrib, nsmap or None, *children)


def expected_names(node):
    if node[0] == "write":
        return [(el.tag, sorted(el.attrib)) for el in node[1]().iter()]
    _, tag, attrib, _, children = node
    return [(tag, sorted(attrib))] + [name for child in children for name in expected_names(child)]


def read_names(data):
    return [(el.tag, sorted(el.attrib)) for el in arbo.fromstring(data).iter()]


def test_random_sequences_read_back():
    rng = random.Random(26)
    for _ in range(300):
        nodes = [random_nodes(rng)]
        data = write_sync(nodes)
        assert read_names(data) == expected_names(nodes[0]), data
        assert write_async(nodes) == data


def test_random_sequences_read_back_htmlfile():
    rng = random.Random(2026)
    for _ in range(100):
        nodes = [random_nodes(rng, subtrees=False)]
        data = write_sync(nodes, arbo.htmlfile)
        assert read_names(data) == expected_names(nodes[0]), data
        assert write_async(nodes, arbo.htmlfile) == data
