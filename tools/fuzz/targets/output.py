"""Canonical XML 2.0 and the incremental writers: canonicalize of text and trees with random options
(output parses again, is a fixed point, and text and tree agree), and parsed trees written again piece
by piece through xmlfile/htmlfile, synchronously and asynchronously (output parses again and says the
same)."""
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
    # qname-aware content names prefixes the input need not declare; entity references have no name
    with ctx.tolerate(ValueError, TypeError) as t:
        out = k.canonicalize(subject, **options)
    if t.caught is not None:
        if isinstance(t.caught, TypeError) and "entity-ref" not in ctx.check_facts:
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
    if "exclude_tags" in options or "entity-ref" in ctx.check_facts:
        return  # an excluded root leaves a fragment; entity references come out as text
    try:
        k.XML(out.encode("utf-8"), ctx.reparser)
    except k.XMLSyntaxError as e:
        if "lenient" in ctx.facts and "is not a valid URI" in str(e):
            return
        ctx.fail("reparse", f"canonicalize({options}) does not parse again: {e}\n--- output ---\n{out[:1500]!r}")
    stable = {name: value for name, value in options.items() if name in ("with_comments", "strip_text")}
    twice = k.canonicalize(out, **stable)
    if twice != out and options.keys() <= {"with_comments", "strip_text"}:
        ctx.fail("unstable", f"canonicalize({options}) is not a fixed point, "
                 + checks.show_difference(out, twice, "once", "twice"))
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
