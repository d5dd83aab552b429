"""find/findall/findtext/iterfind with paths built from the document's own names and then mutated:
the four methods must agree with each other, and paths of the common subset must select what the
standard library's ElementPath selects on the same tree."""
import xml.etree.ElementTree as ET

from checks import MAX_NODES, kind_of
from targets.serialize import parse_any

PATH_CHARS = "[]/@=\"'{}*.:()!<>-0123456789 abcxyz|,"
EXPECTED = (SyntaxError, KeyError, ValueError, TypeError)


def names_of(ctx, root):
    """Element tags, attribute names and some text values found in the tree."""
    k = ctx.k
    tags, attrs, texts = set(), set(), set()
    for _, el in zip(range(MAX_NODES), root.iter()):
        if kind_of(k, el) != "element":
            continue
        tags.add(el.tag)
        for key, value in el.items():
            attrs.add((key, value))
        if el.text and len(el.text) < 40:
            texts.add(el.text)
    return sorted(tags) or ["x"], sorted(attrs), sorted(texts) or ["t"]


def quote(value):
    return f'"{value}"' if "'" in value else f"'{value}'"


def make_path(ctx, tags, attrs, texts, with_text_predicates, allow_parent=True):
    """A path in the subset both engines define the same way, and whether it stays in that subset."""
    steps = []
    depth = 0
    for i in range(ctx.choice([1, 1, 2, 3, 4])):
        choice = ctx.rng.random()
        if choice < 0.45:
            step = ctx.choice(tags)
            depth += 1
        elif choice < 0.6:
            step = "*"
            depth += 1
        elif choice < 0.75 and i == 0:
            step = "."
        elif choice < 0.85 and depth > 0 and allow_parent:
            step = ".."
            depth -= 1
        else:
            step = "/" + ctx.choice(tags + ["*"]) if steps else ".//" + ctx.choice(tags + ["*"])
            if steps and not allow_parent:
                step = step[1:]  # a big tree: one descendant step at most
            depth += 1
        if step not in (".", "..") and ctx.chance(0.4):
            step += predicate(ctx, tags, attrs, texts, with_text_predicates)
        steps.append(step)
    # ".." keeps duplicates here and drops them in ElementPath: such paths are checked among themselves only
    return "/".join(steps).replace("///", "//"), ".." not in steps


def predicate(ctx, tags, attrs, texts, with_text_predicates):
    kinds = ["attr", "attr-value", "child", "index", "last", "last-minus"]
    if with_text_predicates:
        kinds += ["child-text", "dot-text"]
    kind = ctx.choice(kinds)
    if kind == "attr" and attrs:
        return f"[@{ctx.choice(attrs)[0]}]"
    if kind == "attr-value" and attrs:
        name, value = ctx.choice(attrs)
        if "'" in value and '"' in value:
            value = "v"
        return f"[@{name}={quote(value if ctx.chance(0.7) else 'other')}]"
    if kind == "child":
        return f"[{ctx.choice(tags)}]"
    if kind == "child-text":
        text = ctx.choice(texts)
        return f"[{ctx.choice(tags)}={quote(text)}]" if not ("'" in text and '"' in text) else ""
    if kind == "dot-text":
        text = ctx.choice(texts)
        return f"[.={quote(text)}]" if not ("'" in text and '"' in text) else ""
    if kind == "index":
        return f"[{ctx.choice([1, 1, 2, 3])}]"
    if kind == "last":
        return "[last()]"
    return f"[last()-{ctx.choice([1, 2])}]"


def mutate_path(ctx, path):
    chars = list(path)
    for _ in range(ctx.choice([1, 1, 2, 3])):
        op = ctx.rng.random()
        i = ctx.rng.randrange(len(chars) + 1)
        if op < 0.4:
            chars.insert(i, ctx.choice(PATH_CHARS))
        elif op < 0.7 and chars:
            del chars[min(i, len(chars) - 1)]
        elif chars:
            chars[min(i, len(chars) - 1)] = ctx.choice(PATH_CHARS)
    path = "".join(chars)
    if ctx.chance(0.1):
        path = ctx.choice(["{*}", "{}", "{", "}", "[", "//", "/", "", "@", "a[@id!='1']", ".[.!='x']",
                           "*[-1]", "*[0]", "*[last()+1]", "p:x", "{urn:x}*"]) + path
    return path


def to_stdlib(k, el, mapping):
    """A standard-library copy of the element subtree (elements, text and tails); mapping gets copy -> original."""
    top = ET.Element(el.tag, dict(el.attrib))
    top.text = el.text
    mapping[top] = el
    stack = [(el, top)]
    while stack:
        src, dst = stack.pop()
        last = None
        for child in src:
            if kind_of(k, child) != "element":
                if child.tail:  # a comment's tail still belongs to the text around it
                    if last is None:
                        dst.text = (dst.text or "") + child.tail
                    else:
                        last.tail = (last.tail or "") + child.tail
                continue
            copy = ET.SubElement(dst, child.tag, dict(child.attrib))
            copy.text = child.text
            copy.tail = child.tail
            mapping[copy] = child
            last = copy
            stack.append((child, copy))
    return top


def run(ctx):
    k = ctx.k
    root = parse_any(ctx)
    if root is None:
        return
    tags, attrs, texts = names_of(ctx, root)
    plain = not any(kind_of(k, n) != "element" for _, n in zip(range(MAX_NODES), root.iter()))
    has_dtd = bool(root.getroottree().docinfo.doctype)
    for _ in range(ctx.choice([2, 4, 8])):
        elements = [e for _, e in zip(range(MAX_NODES), root.iter()) if kind_of(k, e) == "element"]
        context = ctx.choice(elements) if ctx.chance(0.6) else root
        # ".." and "//" keep duplicates: on a big (deep) tree ".//x//x" grows with the square of its size,
        # and a text predicate reads a whole subtree per candidate
        small = len(elements) <= 200
        path, in_subset = make_path(ctx, tags, attrs, texts, plain and small, allow_parent=small)
        if has_dtd and "@" in path:
            in_subset = False  # attribute defaults of the DTD count for [@a] (as for get()) but not in attrib
        if ctx.chance(0.4):
            path = mutate_path(ctx, path)
            in_subset = False
        namespaces = None
        if ctx.chance(0.2):
            namespaces = {"p": "urn:p", "a": "urn:a", "x": ctx.choice([t[1:].split("}")[0] for t in tags
                                                                        if t.startswith("{")] or ["urn:x"])}
            in_subset = False
        use_tree = ctx.chance(0.2) and context is root
        target = context.getroottree() if use_tree else context
        ctx.log(f"find family on {'tree' if use_tree else repr(context.tag)}: {path!r} {namespaces}")
        with ctx.tolerate(*EXPECTED):
            found_all = target.findall(path, namespaces)
            check_family(ctx, target, path, namespaces, found_all)
            if in_subset and not use_tree:
                compare_with_stdlib(ctx, context, path, found_all)


def check_family(ctx, target, path, namespaces, found_all):
    k = ctx.k
    if not isinstance(found_all, list):
        ctx.fail("type", f"findall gave {type(found_all).__name__}")
    for el in found_all:
        if kind_of(k, el) != "element":
            ctx.fail("mismatch", f"findall({path!r}) returned a {kind_of(k, el)}")
    iterated = list(target.iterfind(path, namespaces))
    if len(iterated) != len(found_all) or any(a is not b for a, b in zip(iterated, found_all)):
        ctx.fail("mismatch", f"iterfind({path!r}) gives {len(iterated)} elements, findall {len(found_all)}")
    first = target.find(path, namespaces)
    if first is not (found_all[0] if found_all else None):
        ctx.fail("mismatch", f"find({path!r}) is not the first of findall()")
    text = target.findtext(path, "DEFAULT", namespaces)
    expected = (found_all[0].text or "") if found_all else "DEFAULT"
    if text != expected:
        ctx.fail("mismatch", f"findtext({path!r}) is {text!r}, the first match's text is {expected!r}")


def compare_with_stdlib(ctx, context, path, found_all):
    k = ctx.k
    mapping = {}
    copy = to_stdlib(k, context, mapping)
    try:
        theirs = [mapping[e] for e in copy.findall(path)]
    except (SyntaxError, KeyError, TypeError):
        return  # outside what the standard library reads
    if len(theirs) != len(found_all) or any(a is not b for a, b in zip(theirs, found_all)):
        def show(items):
            return [e.tag for e in items[:8]]
        ctx.fail("mismatch", f"findall({path!r}) on {context.tag!r} selects {len(found_all)} elements "
                             f"{show(found_all)}, ElementPath selects {len(theirs)} {show(theirs)}")
