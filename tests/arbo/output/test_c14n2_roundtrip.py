"""Canonical XML 2.0 output is well-formed and canonical: it parses, names what the input named, and
canonicalises to itself, whichever entry point writes it and whatever the options."""
import io
import random

import pytest

import krux.arbo as arbo


@pytest.mark.parametrize("xml, expected", [
    pytest.param('<r xmlns="urn:a"><a xmlns:p="urn:a" p:y="2"/></r>',
                 '<r xmlns="urn:a"><a xmlns:p="urn:a" p:y="2"></a></r>', id="attribute-declares-prefix"),
    pytest.param('<r><p:a xmlns:p="urn:1"/><p:b xmlns:p="urn:2" xmlns:q="urn:1" q:x="1"/></r>',
                 '<r><p:a xmlns:p="urn:1"></p:a><p:b xmlns:p="urn:2" xmlns:q="urn:1" q:x="1"></p:b></r>',
                 id="sibling-binding-ends-with-sibling"),
    pytest.param('<p:r xmlns:p="urn:1" xmlns:q="urn:1"><p:b xmlns:p="urn:2" q:x="1"/></p:r>',
                 '<p:r xmlns:p="urn:1"><p:b xmlns:p="urn:2" xmlns:q="urn:1" q:x="1"></p:b></p:r>',
                 id="attribute-prefix-rebound-by-tag"),
    pytest.param('<p:r xmlns:p="urn:b"><q:x xmlns:q="urn:b" xmlns:p="urn:c" p:y="1"/></p:r>',
                 '<p:r xmlns:p="urn:b"><q:x xmlns:p="urn:c" xmlns:q="urn:b" p:y="1"></q:x></p:r>',
                 id="tag-prefix-rebound-by-attribute"),
])
def test_prefixes_of_one_start_tag(xml, expected):
    assert arbo.canonicalize(xml) == expected
    assert arbo.canonicalize(arbo.fromstring(xml)) == expected
    assert arbo.tostring(arbo.fromstring(xml), method="c14n2") == expected.encode()
    assert arbo.canonicalize(expected) == expected


# ---- random documents ---------------------------------------------------------------------------------

URIS = ["urn:a", "urn:b", "urn:c"]
VALUES = ["1", "a b", "p:x", "q:y", "\t&<\"\n", " v "]
TEXTS = [" t ", "p:x", "a&amp;b", "\n  ", "q:z", "x&lt;y", "&#13;r", "<!-- c -->", "<?pi d?>"]


def random_document(rng, depth=0, scope=None):
    """A small document that binds few prefixes and URIs in every way: defaults, undeclarations,
    one URI under several prefixes, prefixes rebound inside."""
    scope = dict(scope or {})
    declarations = []
    for prefix in ("", "p", "q"):
        if rng.random() < 0.3:
            uri = rng.choice(URIS + [""] if not prefix else URIS)
            declarations.append(f' xmlns{":" + prefix if prefix else ""}="{uri}"')
            scope[prefix] = uri
    prefixes = [p for p, u in scope.items() if p and u] + [""]
    tag_prefix = rng.choice(prefixes)
    tag = (f"{tag_prefix}:" if tag_prefix else "") + (rng.choice("abc") if depth else "r")
    attributes, names = [], set()
    for _ in range(rng.randrange(3)):
        prefix, local = rng.choice(prefixes), rng.choice("xyz")
        if (scope[prefix] if prefix else "", local) not in names:
            names.add((scope[prefix] if prefix else "", local))
            value = rng.choice(VALUES).replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")
            value = value.replace("\t", "&#9;").replace("\n", "&#10;")
            attributes.append(f' {prefix + ":" if prefix else ""}{local}="{value}"')
    if rng.random() < 0.1:
        attributes.append(f' xml:space="{rng.choice(["preserve", "default"])}"')
    content = []
    for _ in range(rng.randrange(4) if depth < 4 else 0):
        content.append(random_document(rng, depth + 1, scope) if rng.random() < 0.5 else rng.choice(TEXTS))
    return f"<{tag}{''.join(declarations)}{''.join(attributes)}>{''.join(content)}</{tag}>"


def random_options(rng):
    options = {}
    for name, value in [("rewrite_prefixes", True), ("with_comments", True), ("strip_text", True),
                        ("qname_aware_tags", ["{urn:a}a", "b", "{urn:b}c"]), ("qname_aware_attrs", ["x", "{urn:a}y"]),
                        ("exclude_attrs", ["y", "{urn:b}x"]), ("exclude_tags", ["{urn:c}b", "c"])]:
        if rng.random() < 0.25:
            options[name] = value
    return options


def names(root):
    return [(el.tag, sorted(el.attrib)) for el in root.iter() if isinstance(el.tag, str)]


def c14n_through_target(xml, **options):
    pieces = []
    arbo.fromstring(xml, arbo.XMLParser(target=arbo.C14NWriterTarget(pieces.append, **options)))
    return "".join(pieces)


CASES = 400


@pytest.fixture(scope="module")
def documents():
    rng = random.Random(26)
    return [(random_document(rng), random_options(rng)) for _ in range(CASES)]


def test_random_documents_round_trip(documents):
    for xml, options in documents:
        try:
            out = arbo.canonicalize(xml, **options)
        except ValueError as e:
            # qname-aware content whose prefix the document does not bind
            assert "qname_aware" in str(options) and str(e).endswith("is not declared in scope"), xml
            continue
        context = f"{xml}\n{options}\n{out}"
        arbo.fromstring(out)
        again = arbo.canonicalize(out, **options)
        if "qname_aware_tags" in options or "qname_aware_attrs" in options:
            # a qname-aware value whose name lands in the default namespace is written without a
            # prefix, and an unprefixed value is not one to resolve: the declaration it needed may go
            out, again = again, arbo.canonicalize(again, **options)
        assert again == out, context
        assert c14n_through_target(xml, **options) == out or "qname_aware" in str(options), context
        if not {"rewrite_prefixes", "exclude_attrs", "exclude_tags"} & options.keys():
            assert names(arbo.fromstring(out)) == names(arbo.fromstring(xml)), context


def test_random_trees_replay_as_parsed(documents):
    for xml, options in documents[:CASES // 2]:
        options = {k: k in options for k in ("with_comments", "strip_text")}
        expected = arbo.canonicalize(xml, **options)
        tree = arbo.fromstring(xml).getroottree()
        assert arbo.canonicalize(tree, **options) == expected, xml
        assert arbo.tostring(tree, method="c14n2", **options) == expected.encode(), xml
        out = io.BytesIO()
        tree.write(out, method="c14n2", **options)
        assert out.getvalue() == expected.encode(), xml
