"""The word invariant of krux.html.diff.htmldiff: read in order, the words of the result that are unchanged
or deleted are the words of the old fragment, and those that are unchanged or inserted are the words of the
new fragment, each exactly once. Used by the htmldiff fuzz target and by tests/html/diff/test_html_diff.py.

The words of a fragment are those of the diff's own tokenizer. A changed link adds its "Link: url" words
to the side it belongs to; an image, a script and a style element are one token each, without words. Word
boundaries are not compared (the result may part or join words at markup), so each side is compared as the
string of its non-blank characters."""
import re

RAW_TEXT = ("script", "style")  # one token each for the diff, like an image: their text is no words
_ENTITIES = re.compile("&(amp|lt|gt|quot|#x27);")
_UNESCAPE = {"amp": "&", "lt": "<", "gt": ">", "quot": '"', "#x27": "'"}
# blanks, and the characters that HTML output cannot carry (the serialiser leaves them out)
_BLANKS = re.compile("[\\s\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]+")
DEPTH_LIMIT = 256  # libxml2's HTML parser silently stops reading below this depth (without huge_tree)


def unescape(text):
    """Undoes the diff's escaping of a word (the five characters it escapes)."""
    return _ENTITIES.sub(lambda m: _UNESCAPE[m.group(1)], text)


def _solid(text):
    return _BLANKS.sub("", text)


def expected_segments(diff, tokens):
    """[(required, text)]: what each token of a fragment contributes to its side of the result."""
    segments = []
    for tok in tokens:
        if isinstance(tok, diff.href_token):
            segments.append((False, "Link:" + _solid(str(tok))))  # written only when the link changed
        elif isinstance(tok, diff.tag_token):
            continue
        else:
            segments.append((True, unescape(_solid(str(tok)))))
    return segments


def result_sides(root):
    """(old side, new side, faults) of a parsed result: the non-blank characters of its text that are
    unchanged or deleted, those that are unchanged or inserted, and texts that lie in both an ins and a del."""
    old, new, faults = [], [], []

    def take(text, marks):
        text = _solid(text or "")
        if not text:
            return
        if len(marks) > 1:
            faults.append(text)
        if "ins" not in marks:
            old.append(text)
        if "del" not in marks:
            new.append(text)

    stack = [(root, frozenset(), False)]  # (node, marks of its parent, whether its tail is due)
    while stack:
        el, marks, tail_due = stack.pop()
        if tail_due:
            take(el.tail, marks)
            continue
        tag = el.tag if isinstance(el.tag, str) else None
        if el is not root:
            stack.append((el, marks, True))
        if tag in ("ins", "del"):
            marks = marks | {tag}
        if tag is not None and tag not in RAW_TEXT:
            take(el.text, marks)
        stack.extend((child, marks, False) for child in reversed(list(el)))
    return "".join(old), "".join(new), faults


def first_mismatch(segments, text):
    """None when `text` is the required segments in order with any of the optional ones; else a short
    description of where it stops matching."""
    positions = {0}
    for index, (required, piece) in enumerate(segments):
        reached = {p + len(piece) for p in positions if text.startswith(piece, p)}
        if not required:
            reached |= positions
        if not reached:
            at = max(positions)
            return "word %d %r expected at %r" % (index, piece, text[at:at + 60])
        positions = reached
    if len(text) not in positions:
        at = max(positions)
        return "unexpected text at the end: %r" % text[at:at + 60]
    return None


def depth(root):
    """The number of element levels of the tree below and including `root`."""
    deepest, stack = 0, [(root, 1)]
    while stack:
        el, level = stack.pop()
        deepest = max(deepest, level)
        stack.extend((child, level + 1) for child in el)
    return deepest


def near_depth_limit(diff, old, new, root):
    """Whether a parse of the inputs or of the result (`root`) may have been cut by the depth limit: then the
    invariant cannot hold (the page, its wrapper and the ins or del take a few levels more)."""
    return any(depth(tree) >= DEPTH_LIMIT - 8 for tree in (diff.parse_html(old), diff.parse_html(new), root))


def check(diff, fragment_fromstring, old, new, result):
    """None when the htmldiff `result` of `old` and `new` keeps the word invariant; else what breaks it."""
    return check_parsed(diff, fragment_fromstring(result, create_parent=True), old, new)


def check_parsed(diff, root, old, new):
    """The same for the result parsed as a fragment (`root`, the element around it)."""
    old_side, new_side, faults = result_sides(root)
    if faults:
        return "text inside both ins and del: %r" % faults[:3]
    problem = first_mismatch(expected_segments(diff, diff.tokenize(old)), old_side)
    if problem:
        return "old side: " + problem
    problem = first_mismatch(expected_segments(diff, diff.tokenize(new)), new_side)
    if problem:
        return "new side: " + problem
    return None
