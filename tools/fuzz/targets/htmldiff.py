"""krux.html.diff: htmldiff and html_annotate on a mutated HTML page and a mutation of it (both cut to a
few kilobytes, so that the sequence matcher's own cost stays small). The output must parse again as an
HTML fragment, keep the word invariant (read in order, its unchanged and deleted words are the old page's
words, its unchanged and inserted words the new page's, each once; diffwords.py), and a page compared with
itself gets no change marks."""
import diffwords
from mutate import mutate

MAX_TEXT = 3000  # characters of each version: the matcher is quadratic in the number of words


def parse_fragment(ctx, fragment_fromstring, text, what):
    k = ctx.k
    try:
        return fragment_fromstring(text, create_parent=True)
    except (k.XMLSyntaxError, k.ParserError, ValueError) as e:
        ctx.fail("reparse", f"{what} does not parse again: {e!r}\n--- output (start) ---\n{text[:1500]!r}")


def run(ctx):
    k = ctx.k
    from krux.html import fragment_fromstring
    from krux.html import diff
    from krux.html.diff import html_annotate, htmldiff
    ctx.case_fact("origin:html")
    old_bytes = ctx.data
    new_bytes = mutate(ctx.rng, old_bytes, "html", old_bytes) if ctx.chance(0.8) else old_bytes
    old = old_bytes.decode("utf-8", "replace")[:MAX_TEXT]
    new = new_bytes.decode("utf-8", "replace")[:MAX_TEXT]
    if ctx.chance(0.1):
        old, new = ctx.choice([("", new), (old, ""), ("", ""), (old, old)])
    ctx.log(f"htmldiff of {len(old)} and {len(new)} characters")
    expected = (k.XMLSyntaxError, k.ParserError)
    with ctx.tolerate(*expected) as t:
        out = htmldiff(old, new)
    if t.caught is not None:
        return
    if not isinstance(out, str):
        ctx.fail("type", f"htmldiff gives {type(out).__name__}")
    diffed = parse_fragment(ctx, fragment_fromstring, out, "htmldiff output")
    with ctx.tolerate(*expected) as t:
        problem = diffwords.check_parsed(diff, diffed, old, new)
        if problem and diffwords.near_depth_limit(diff, old, new, diffed):
            ctx.log("the parser's depth limit cut a parse: no word invariant")
            problem = None
    if t.caught is None and problem:
        ctx.fail("mismatch", f"htmldiff moves words across ins/del: {problem}\n--- output (start) ---\n{out[:1500]!r}")
    with ctx.tolerate(*expected) as t:
        same = htmldiff(new, new)
    if t.caught is None:
        unchanged = parse_fragment(ctx, fragment_fromstring, same, "htmldiff output of a page and itself")
        marks = [e.tag for e in unchanged.iter("ins", "del")]
        if marks:
            ctx.fail("mismatch", f"a page compared with itself gets {marks[:5]} marks: {same[:600]!r}")
    if old == new and any(True for _ in diffed.iter("ins", "del")):
        ctx.fail("mismatch", f"htmldiff of two equal pages marks changes: {out[:600]!r}")
    if ctx.chance(0.5):
        versions = [(old, "v1"), (new, "v2")] + ([(old, "v3")] if ctx.chance(0.3) else [])
        ctx.log(f"html_annotate of {len(versions)} versions")
        with ctx.tolerate(*expected) as t:
            annotated = html_annotate(versions)
        if t.caught is None:
            parse_fragment(ctx, fragment_fromstring, annotated, "html_annotate output")
