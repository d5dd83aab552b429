"""Canonical XML 2.0 and the incremental writers: canonicalize of text and trees with random options
(output parses again, is a fixed point, and text and tree agree), and parsed trees written again piece
by piece through xmlfile/htmlfile, synchronously and asynchronously (output parses again and says the
same). Two targets make their own documents instead of mutating seeds: small documents that bind a few
prefixes and URIs in every way for canonicalize, and random element/attribute/nsmap/subtree sequences for
xmlfile; their output must read back with the names that went in."""
import asyncio
import io

import checks
from .serialize import parse_any

C14N2_OPTIONS = ["with_comments", "strip_text", "rewrite_prefixes", "qname_aware_tags", "qname_aware_attrs",
                 "exclude_attrs", "exclude_tags"]
XMLFILE_ENCODINGS = [None, "utf-8", "ascii", "latin-1", "utf-16", "cp1252", "shift_jis", "utf-8-sig"]


def _some_names(ctx, root):
    """A few tag or attribute names of the tree (Clark notation), for the name options."""
    k = ctx.k
    names = []
    for _, el in zip(range(200), root.iter()):
        if checks.kind_of(k, el) == "element":
            names.append(el.tag)
            names.extend(el.keys())
    return [ctx.choice(names) for _ in range(ctx.choice([1, 2]))] if names else ["x"]


def _c14n2_options(ctx, root):
    options = {}
    for name in C14N2_OPTIONS:
        if not ctx.chance(0.3):
            continue
        if name in ("with_comments", "strip_text", "rewrite_prefixes"):
            options[name] = True
        else:
            options[name] = _some_names(ctx, root)
    return options


def run_c14n2(ctx):
    """canonicalize of the tree (or one of its elements) and of the input text."""
    k = ctx.k
    root = parse_any(ctx)
    if root is None:
        return
    ctx.begin_check()
    subject = checks.pick_subject(ctx, root)
    options = _c14n2_options(ctx, root)
    checks.record_facts(ctx, subject)
    ctx.fact("c14n2")
    ctx.log(f"canonicalize({'tree' if isinstance(subject, k._ElementTree) else 'element'}, {options})")
    # qname-aware content names prefixes the input need not declare; an entity reference whose replacement
    # is unknown (a recovered parse kept one it refused to load, or one of an undeclared entity) is refused
    with ctx.tolerate(ValueError, k.C14NError) as t:
        out = k.canonicalize(subject, **options)
    if t.caught is not None:
        if isinstance(t.caught, k.C14NError) and not ("entity-ref" in ctx.check_facts and str(t.caught).startswith(
                ("Entity '", "Replacement text of entity '", "Maximum entity amplification factor exceeded"))):
            ctx.fail("unexpected-refusal", f"canonicalize({options}) raised {t.caught!r}")
        return
    if not isinstance(out, str):
        ctx.fail("type", f"canonicalize gave {type(out).__name__}")
    if ctx.chance(0.5) and options.keys() <= {"with_comments", "strip_text"}:
        whole = k.tostring(subject, method="c14n2", **options)
        expected = k.canonicalize(subject, **dict(options, with_comments=options.get("with_comments", True)))
        if "with_comments" in options and whole != expected.encode():
            ctx.fail("divergence", "tostring(method='c14n2') differs from canonicalize(), "
                     + checks.show_difference(whole.decode("utf-8", "replace"), expected, "tostring", "canonicalize"))
    root_element, _ = checks.top_of(k, subject)
    if not out or checks.kind_of(k, root_element) != "element" or checks.skip_unrepresentable(ctx, subject):
        return
    if "entity-ref" in ctx.check_facts or root_element.tag in options.get("exclude_tags", ()):
        return  # an excluded root leaves a fragment; entity references come out as their replacement
    try:
        k.XML(out.encode("utf-8"), ctx.reparser)
    except k.XMLSyntaxError as e:
        if "lenient" in ctx.facts and "is not a valid URI" in str(e):
            return
        ctx.fail("reparse", f"canonicalize({options}) does not parse again: {e}\n--- output ---\n{out[:1500]!r}")
    _check_fixed_point(ctx, out, options)
    # the document itself, read by canonicalize's own parser: the same as its strictly parsed tree
    info = root.getroottree().docinfo
    if ("lenient" in ctx.facts or subject is not root.getroottree() or info.system_url or info.public_id
            or options.keys() - {"with_comments", "strip_text", "rewrite_prefixes"}):
        return
    with ctx.tolerate(k.XMLSyntaxError, ValueError):
        strict = k.XML(ctx.data, k.XMLParser(attribute_defaults=True, collect_ids=False)).getroottree()
        from_tree = k.canonicalize(strict, **options)
        from_text = k.canonicalize(from_file=io.BytesIO(ctx.data), **options)
        if from_tree != from_text:
            ctx.fail("divergence", "canonicalize of the text differs from that of its tree, "
                     + checks.show_difference(from_tree, from_text, "tree", "text"))


def _check_fixed_point(ctx, out, options):
    """Canonical output canonicalises to itself with the same options. A qname-aware value whose name
    lands in the default namespace is written unprefixed, and an unprefixed value is not one to resolve
    again: with those options the output of the second round is the fixed point."""
    k = ctx.k
    with ctx.tolerate(ValueError) as t:
        twice = k.canonicalize(out, **options)
        if options.keys() & {"qname_aware_tags", "qname_aware_attrs"}:
            out, twice = twice, k.canonicalize(twice, **options)
    if t.caught is not None:
        ctx.fail("unstable", f"canonical output is refused by canonicalize({options}): {t.caught!r}\n"
                             f"--- output ---\n{out[:1500]!r}")
    if twice != out:
        ctx.fail("unstable", f"canonicalize({options}) is not a fixed point, "
                 + checks.show_difference(out, twice, "once", "twice"))


def _element_names(k, el):
    """(tag, attribute names) of every element of the subtree, in document order, in Clark notation."""
    return [(e.tag, sorted(e.keys())) for e in el.iter() if checks.kind_of(k, e) == "element"]


# ---- generated namespaced documents ---------------------------------------------------------------------

NS_URIS = ["urn:a", "urn:b", "urn:c"]
NS_VALUES = ["1", "a b", "p:x", "q:y", "&#9;&amp;&lt;&quot;&#10;", " v "]
NS_TEXTS = [" t ", "p:x", "a&amp;b", "\n  ", "q:z", "x&lt;y", "&#13;r", "<!-- c -->", "<?pi d?>"]


def _namespaced_document(ctx, depth=0, scope=None):
    """A small document that binds few prefixes and URIs in every way: defaults and undeclarations, one
    URI under several prefixes, prefixes rebound inside."""
    scope = dict(scope or {})
    declarations = []
    for prefix in ("", "p", "q"):
        if ctx.chance(0.3):
            uri = ctx.choice(NS_URIS + ([""] if not prefix else []))
            declarations.append(f' xmlns{":" + prefix if prefix else ""}="{uri}"')
            scope[prefix] = uri
    prefixes = [p for p, u in scope.items() if p and u] + [""]
    tag_prefix = ctx.choice(prefixes)
    tag = (f"{tag_prefix}:" if tag_prefix else "") + (ctx.choice("abc") if depth else "r")
    attributes, seen = [], set()
    for _ in range(ctx.rng.randrange(3)):
        prefix, name = ctx.choice(prefixes), ctx.choice("xyz")
        if (scope[prefix] if prefix else "", name) not in seen:
            seen.add((scope[prefix] if prefix else "", name))
            attributes.append(f' {prefix + ":" if prefix else ""}{name}="{ctx.choice(NS_VALUES)}"')
    if ctx.chance(0.1):
        attributes.append(f' xml:space="{ctx.choice(["preserve", "default"])}"')
    content = [_namespaced_document(ctx, depth + 1, scope) if ctx.chance(0.5) else ctx.choice(NS_TEXTS)
               for _ in range(ctx.rng.randrange(4) if depth < 4 else 0)]
    return f"<{tag}{''.join(declarations)}{''.join(attributes)}>{''.join(content)}</{tag}>"


def run_c14n2_namespaces(ctx):
    """canonicalize, tostring and C14NWriterTarget over generated namespaced documents: the output parses,
    names what the document named, is a fixed point, and text and tree agree."""
    k = ctx.k
    xml = _namespaced_document(ctx)
    options = {}
    for name, value in [("rewrite_prefixes", True), ("with_comments", True), ("strip_text", True),
                        ("qname_aware_tags", ["{urn:a}a", "b", "{urn:b}c"]), ("qname_aware_attrs", ["x", "{urn:a}y"]),
                        ("exclude_attrs", ["y", "{urn:b}x"]), ("exclude_tags", ["{urn:c}b", "c"])]:
        if ctx.chance(0.25):
            options[name] = value
    ctx.fact("c14n2")
    ctx.log(f"canonicalize({xml!r}, {options})")
    with ctx.tolerate(ValueError) as t:
        out = k.canonicalize(xml, **options)
    if t.caught is not None:
        if not (options.keys() & {"qname_aware_tags", "qname_aware_attrs"}
                and str(t.caught).endswith("is not declared in scope")):
            ctx.fail("unexpected-refusal", f"canonicalize({options}) raised {t.caught!r}")
        return
    try:
        parsed = k.XML(out.encode("utf-8"), ctx.reparser)
    except k.XMLSyntaxError as e:
        ctx.fail("reparse", f"canonicalize({options}) does not parse again: {e}\n--- input ---\n{xml}\n"
                            f"--- output ---\n{out}")
    tree = k.XML(xml)
    if not options.keys() & {"rewrite_prefixes", "exclude_attrs", "exclude_tags"}:
        if _element_names(k, parsed) != _element_names(k, tree):
            ctx.fail("mismatch", f"canonicalize({options}) changes names\n--- input ---\n{xml}\n"
                                 f"--- output ---\n{out}")
    _check_fixed_point(ctx, out, options)
    pieces = []
    k.XML(xml, k.XMLParser(target=k.C14NWriterTarget(pieces.append, **options)))
    if "".join(pieces) != out:
        ctx.fail("divergence", "C14NWriterTarget differs from canonicalize(), "
                 + checks.show_difference("".join(pieces), out, "target", "canonicalize"))
    if not options.keys() - {"with_comments", "strip_text"}:
        options = {name: name in options for name in ("with_comments", "strip_text")}
        from_tree = k.tostring(tree.getroottree(), method="c14n2", **options).decode("utf-8")
        if from_tree != k.canonicalize(xml, **options):
            ctx.fail("divergence", "tostring(method='c14n2') of the tree differs from canonicalize() of the "
                     "text, " + checks.show_difference(from_tree, out, "tree", "text"))


def _writer_sequence(ctx, depth=0, subtrees=True):
    """A random element for the incremental writers: (tag, attrib, nsmap, children); a child is such an
    element or ("write", xml, child index or None) for a subtree written whole."""

    def name():
        uri = ctx.choice(NS_URIS + [None])
        return f"{{{uri}}}{ctx.choice('abc')}" if uri else ctx.choice("abc")

    nsmap = {prefix: ctx.choice(NS_URIS) for prefix in (None, "p", "q", "ns0", "ns1") if ctx.chance(0.2)}
    attrib = {name(): "v" for _ in range(ctx.rng.randrange(3))}
    children = []
    for _ in range(ctx.rng.randrange(4) if depth < 4 else 0):
        if subtrees and ctx.chance(0.2):
            children.append(("write",) + ctx.choice(WRITTEN_SUBTREES))
        else:
            children.append(_writer_sequence(ctx, depth + 1, subtrees))
    return (name(), attrib, nsmap or None, children)


WRITTEN_SUBTREES = [
    ("<s><t/></s>", None),
    ('<p:s xmlns:p="urn:a"><t/><p:t/></p:s>', None),
    ('<s xmlns="urn:b"><t xmlns=""/><t/></s>', None),
    ('<q:s xmlns:q="urn:c" q:x="1" y="2"><q:t/></q:s>', None),
    ('<w xmlns="urn:a" xmlns:p="urn:b"><p:x><y/></p:x></w>', 0),
    ('<w xmlns:p="urn:c"><p:x p:y="1"><y/></p:x></w>', 0),
]


def _written_subtree(k, node):
    root = k.XML(node[1])
    return root if node[2] is None else root[node[2]]


def _sequence_names(k, node):
    if node[0] == "write":
        return _element_names(k, _written_subtree(k, node))
    tag, attrib, _, children = node
    return [(tag, sorted(attrib))] + [entry for child in children for entry in _sequence_names(k, child)]


def run_xmlfile_namespaces(ctx, html=False):
    """Random element/attribute/nsmap/subtree sequences through xmlfile (htmlfile), synchronously and
    asynchronously: the output reads back with the names written, and both ways write the same bytes."""
    k = ctx.k
    sequence = _writer_sequence(ctx, subtrees=not html)
    xf_class = k.htmlfile if html else k.xmlfile
    ctx.fact("xmlfile")
    ctx.log(f"{xf_class.__name__} writing {sequence!r}")
    out = io.BytesIO()
    with xf_class(out) as xf:
        def emit(node):
            if node[0] == "write":
                xf.write(_written_subtree(k, node))
                return
            tag, attrib, nsmap, children = node
            with xf.element(tag, attrib, nsmap=nsmap):
                for child in children:
                    emit(child)
        emit(sequence)
    data = out.getvalue()
    try:
        again = k.XML(data, ctx.reparser)
    except k.XMLSyntaxError as e:
        ctx.fail("reparse", f"{xf_class.__name__} output does not parse again: {e}\n--- output ---\n{data!r}")
    if _element_names(k, again) != _sequence_names(k, sequence):
        ctx.fail("mismatch", f"{xf_class.__name__} output reads back with other names\n--- output ---\n{data!r}")
    stream = _Stream()

    async def write_async():
        async with xf_class(stream) as xf:
            async def emit(node):
                if node[0] == "write":
                    await xf.write(_written_subtree(k, node))
                    return
                tag, attrib, nsmap, children = node
                async with xf.element(tag, attrib, nsmap=nsmap):
                    for child in children:
                        await emit(child)
            await emit(sequence)

    asyncio.run(write_async())
    if b"".join(stream.chunks) != data:
        ctx.fail("divergence", "async output differs from the synchronous one, "
                 + checks.show_difference(b"".join(stream.chunks), data, "async", "sync"))


def run_htmlfile_namespaces(ctx):
    run_xmlfile_namespaces(ctx, html=True)


def _write_element(ctx, xf, el, parent_nsmap):
    """Writes el through element contexts, its children one by one (some as whole subtrees)."""
    k = ctx.k
    declared = {p: u for p, u in el.nsmap.items() if parent_nsmap.get(p) != u}
    with xf.element(el.tag, dict(el.attrib), nsmap=declared or None):
        if el.text:
            xf.write(el.text)
        for child in el:
            if checks.kind_of(k, child) != "element" or ctx.chance(0.3):
                xf.write(child, with_tail=False)
            else:
                _write_element(ctx, xf, child, el.nsmap)
            if child.tail:
                xf.write(child.tail)


class _Stream:
    """An asynchronous stream collecting what it is given."""

    def __init__(self):
        self.chunks = []

    async def write(self, data):
        self.chunks.append(bytes(data))

    async def close(self):
        pass


async def _write_async(ctx, xf_class, root, encoding, buffered):
    stream = _Stream()
    async with xf_class(stream, encoding=encoding, buffered=buffered, close=True) as xf:

        async def element(el, parent_nsmap):
            declared = {p: u for p, u in el.nsmap.items() if parent_nsmap.get(p) != u}
            async with xf.element(el.tag, dict(el.attrib), nsmap=declared or None):
                if el.text:
                    await xf.write(el.text)
                for child in el:
                    if checks.kind_of(ctx.k, child) != "element":
                        await xf.write(child, with_tail=False)
                    else:
                        await element(child, el.nsmap)
                    if child.tail:
                        await xf.write(child.tail)

        await element(root, {})
    return b"".join(stream.chunks)


def run_xmlfile(ctx, html=False):
    """A parsed tree written again through xmlfile (htmlfile for HTML): the output says the same."""
    k = ctx.k
    root = parse_any(ctx, html=html)
    if root is None or checks.kind_of(k, root) != "element":
        return
    ctx.begin_check()
    encoding = ctx.choice(XMLFILE_ENCODINGS)
    buffered = ctx.chance(0.5)
    xf_class = k.htmlfile if html else k.xmlfile
    checks.record_facts(ctx, root, encoding)
    ctx.fact("xmlfile", *checks.encoding_facts(encoding))
    ctx.log(f"{xf_class.__name__}(encoding={encoding!r}, buffered={buffered})")
    out = io.BytesIO()
    # names a lenient parse kept (refused as names) or the encoding lacks (refused whole)
    # without a declaration only UTF-8 (and UTF-16 with its byte order mark) reads back
    declare = not html and (encoding not in (None, "utf-8", "ascii", "utf-16", "utf-8-sig") or ctx.chance(0.3))
    with ctx.tolerate(ValueError, k.SerialisationError) as t:
        with xf_class(out, encoding=encoding, buffered=buffered) as xf:
            if declare:
                xf.write_declaration()
            _write_element(ctx, xf, root, {})
    if t.caught is not None:
        if isinstance(t.caught, k.SerialisationError) and not ctx.check_facts & {"unencodable-name",
                                                                                  "unencodable-markup"}:
            ctx.fail("unexpected-refusal", f"xmlfile raised {t.caught!r}")
        if not isinstance(t.caught, k.SerialisationError) and "lenient" not in ctx.facts:
            ctx.fail("unexpected-refusal", f"xmlfile raised {t.caught!r}")
        return
    data = out.getvalue()
    if ctx.chance(0.2):
        ctx.log("the same through async with, element by element")
        # (element by element, names that whole subtrees carried unchecked may be refused)
        with ctx.tolerate(ValueError, k.SerialisationError) as t:
            again = asyncio.run(_write_async(ctx, xf_class, root, encoding, buffered))
            expected = _without_subtrees(ctx, root, encoding, html)
            if again != expected:
                ctx.fail("divergence", "async output differs from the synchronous one, "
                         + checks.show_difference(again, expected, "async", "sync"))
    if html or checks.skip_unrepresentable(ctx, root) or "entity-ref" in ctx.check_facts:
        return
    if ctx.check_facts & {"unencodable-markup"} or checks.codec_of(encoding) in ("shift_jis",):
        return  # comments and PIs come back with references; JIS shares code points between characters
    if "markup-in-namespace-uri" in ctx.check_facts:
        return  # subtrees written whole carry the serialiser's known fault (namespace-uri-escaping)
    try:
        again = k.XML(data, ctx.reparser).getroottree()
    except k.XMLSyntaxError as e:
        if "lenient" in ctx.facts and "is not a valid URI" in str(e):
            return  # a recovering parse keeps namespace names that XML refuses
        ctx.fail("reparse", f"xmlfile output in {encoding!r} does not parse again: {e}\n"
                            f"--- output (start) ---\n{data[:1500]!r}")
    before, after = checks.tree_form(k, root), checks.tree_form(k, again.getroot())
    if before != after:
        i, a, b = checks.first_difference(before, after)
        ctx.fail("mismatch", f"xmlfile output parsed again reads differently at node {i}:\n"
                             f"before: {a!r}\nafter:  {b!r}\n--- output (start) ---\n{data[:800]!r}")


def _without_subtrees(ctx, root, encoding, html):
    """The synchronous writer's output for the same tree written element by element (as the async one is)."""
    k = ctx.k
    out = io.BytesIO()
    with (k.htmlfile if html else k.xmlfile)(out, encoding=encoding) as xf:

        def element(el, parent_nsmap):
            declared = {p: u for p, u in el.nsmap.items() if parent_nsmap.get(p) != u}
            with xf.element(el.tag, dict(el.attrib), nsmap=declared or None):
                if el.text:
                    xf.write(el.text)
                for child in el:
                    if checks.kind_of(k, child) != "element":
                        xf.write(child, with_tail=False)
                    else:
                        element(child, el.nsmap)
                    if child.tail:
                        xf.write(child.tail)

        element(root, {})
    return out.getvalue()


def run_htmlfile(ctx):
    run_xmlfile(ctx, html=True)
