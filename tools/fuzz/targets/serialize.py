"""Output: every method, encoding and option on parsed trees (strictly parsed where the input allows,
else recovered), canonical XML as a fixed point, and the small front ends (tostringlist, tounicode, dump)."""
import io
import os

import checks


def parse_any(ctx, html=False):
    """The input as a tree: strictly when it is well-formed, else recovered; None when nothing is left."""
    k = ctx.k
    if html:
        ctx.case_fact("origin:html", "lenient")
        with ctx.tolerate(k.XMLSyntaxError, k.ParserError):
            return k.HTML(ctx.data, k.HTMLParser(remove_blank_text=ctx.chance(0.2)))
        return None
    ctx.case_fact("origin:xml")
    options = dict(resolve_entities=ctx.choice(["internal", False]), strip_cdata=ctx.chance(0.5),
                   remove_blank_text=ctx.chance(0.2))
    with ctx.tolerate(k.XMLSyntaxError):
        return k.XML(ctx.data, k.XMLParser(**options))
    ctx.log("not well-formed: recovering")
    ctx.case_fact("lenient")
    with ctx.tolerate(k.XMLSyntaxError):
        return k.XML(ctx.data, k.XMLParser(recover=True, **options))
    return None


def check_front_ends(ctx, subject, origin):
    """tostringlist, tounicode and dump agree with tostring."""
    ctx.begin_check()
    k = ctx.k
    method = ctx.choice(["xml", "html"])
    pretty = ctx.chance(0.3)
    ctx.log(f"front ends, method {method}, pretty {pretty}")
    whole = k.tostring(subject, method=method, pretty_print=pretty, encoding="unicode")
    if k.tounicode(subject, method=method, pretty_print=pretty) != whole:
        ctx.fail("mismatch", "tounicode() differs from tostring(encoding='unicode')")
    parts = k.tostringlist(subject, method=method, pretty_print=pretty, encoding="unicode")
    if "".join(parts) != whole:
        ctx.fail("mismatch", "tostringlist() joined differs from tostring()")
    if ctx.chance(0.2) and isinstance(subject, k._Element):
        k.dump(subject, pretty_print=pretty)  # writes to the worker's silenced stdout


def check_strip_text(ctx, subject, origin):
    """c14n with strip_text: whitespace-only text goes, the rest stays canonical."""
    ctx.begin_check()
    k = ctx.k
    if checks.skip_unrepresentable(ctx, subject):
        return
    with ctx.tolerate(k.C14NError, ValueError):
        out = k.tostring(subject, method="c14n", strip_text=True, with_comments=ctx.chance(0.5))
        ctx.log("c14n strip_text")
        checks._reparse(ctx, out, "c14n output with strip_text")


CHECKS = [
    (checks.check_xml_output, 6), (checks.check_html_output, 2), (checks.check_c14n, 2),
    (checks.check_text, 2), (checks.check_write, 2), (check_front_ends, 1), (check_strip_text, 1),
]
HTML_CHECKS = [
    (checks.check_html_output, 6), (checks.check_html_tree_as_xml, 3), (checks.check_c14n, 1),
    (checks.check_text, 2), (checks.check_write, 1), (check_front_ends, 1),
]


def run_checks(ctx, root, origin, table):
    funcs = [f for f, _ in table]
    weights = [w for _, w in table]
    for _ in range(ctx.choice([2, 4, 6])):
        check = ctx.rng.choices(funcs, weights)[0]
        if check is checks.check_write:
            check(ctx, root.getroottree(), origin)
        elif check is checks.check_html_tree_as_xml:
            check(ctx, checks.pick_subject(ctx, root))
        else:
            check(ctx, checks.pick_subject(ctx, root), origin)
    checks.check_structure(ctx, root)


def run(ctx):
    root = parse_any(ctx)
    if root is not None:
        run_checks(ctx, root, "xml", CHECKS)


def run_html(ctx):
    root = parse_any(ctx, html=True)
    if root is not None:
        run_checks(ctx, root, "html", HTML_CHECKS)


def run_c14n(ctx):
    """Canonical XML of the tree and its elements in every mode; write_c14n to every kind of target."""
    k = ctx.k
    root = parse_any(ctx)
    if root is None:
        return
    tree = root.getroottree()
    for _ in range(ctx.choice([2, 3, 5])):
        checks.check_c14n(ctx, checks.pick_subject(ctx, root), "xml")
    options = dict(exclusive=ctx.chance(0.5), with_comments=ctx.chance(0.5))
    ctx.begin_check()
    with ctx.tolerate(k.C14NError, ValueError):
        expected = k.tostring(tree, method="c14n", **options)
        target = ctx.choice(["file", "gzip", "buffer", "write-method"])
        ctx.log(f"write_c14n to {target}, {options}")
        path = os.path.join(ctx.tmpdir, "c14n.xml")
        if target == "buffer":
            buf = io.BytesIO()
            tree.write_c14n(buf, **options)
            got = buf.getvalue()
        elif target == "write-method":
            buf = io.BytesIO()
            tree.write(buf, method="c14n", **options)
            got = buf.getvalue()
        else:
            tree.write_c14n(path, compression=9 if target == "gzip" else 0, **options)
            import gzip
            with (gzip.open if target == "gzip" else open)(path, "rb") as f:
                got = f.read()
        if got != expected:
            ctx.fail("mismatch", f"write_c14n to {target} differs from tostring(method='c14n'), "
                     + checks.show_difference(got, expected, "write", "tostring"))
