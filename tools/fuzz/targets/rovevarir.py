"""krux.rovevarir: objectified trees from mutated documents. Children reached as attributes are the
children with that name, leaves behave in the number protocol as the value they stand for, object paths
built from the tree find what a walk finds, annotation keeps each leaf's type through a round trip,
data elements keep their values, and pickling gives the same tree back."""
import math
import operator
import pickle
import re

from checks import MAX_NODES, check_xml_output, kind_of, tree_form

PY_NS = "urn:krux:rovevarir:pytype"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"
HTML_TAG_NAME = re.compile(r"[A-Za-z][A-Za-z0-9:_.-]*\Z")
RAW_TEXT_TAGS = ("script", "style")
PATH_CHARS = ".[]{}-0123456789 abcxyz:/"
DATA_CLASSES = ("IntElement", "FloatElement", "BoolElement", "StringElement", "NoneElement")
BINARY = [operator.add, operator.sub, operator.mul, operator.truediv, operator.floordiv, operator.mod,
          operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge, operator.and_,
          operator.or_, operator.xor, operator.lshift, pow, divmod]
UNARY = [operator.neg, operator.pos, abs, operator.invert, bool, int, float, str, hash, math.floor,
         operator.index, complex]
OPERANDS = [0, 1, -3, 7, 2.5, -0.5, True, "x", "", None, 10 ** 30]
ERRORS = (TypeError, ValueError, ZeroDivisionError, OverflowError, AttributeError, IndexError)


def outcome(func, *args):
    """(result, None) or (None, exception class name); floats by their repr, so that NaN equals NaN."""
    try:
        value = func(*args)
    except ERRORS as e:
        return None, type(e).__name__
    if isinstance(value, float) or (isinstance(value, tuple) and any(isinstance(v, float) for v in value)):
        return repr(value), None
    return value, None


def leaves_of(ctx, R, root):
    return [e for _, e in zip(range(MAX_NODES), root.iter()) if type(e).__name__ in DATA_CLASSES]


STRING_UNARY = [bool, str, hash]
STRING_BINARY = [operator.add, operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]


def check_number_protocol(ctx, R, root):
    """An operation on a data element gives what it gives on the element's pyval (a StringElement adds
    the text of any other operand, and has no number conversions: it is only checked with text)."""
    leaves = leaves_of(ctx, R, root)
    for leaf in [ctx.choice(leaves) for _ in range(min(4, len(leaves)))]:
        value = leaf.pyval
        text = type(leaf).__name__ == "StringElement"
        for _ in range(ctx.choice([2, 5])):
            if ctx.chance(0.35):
                op = ctx.choice(STRING_UNARY if text else UNARY)
                if op in (hash, str) and isinstance(value, float) and math.isnan(value):
                    continue
                got, want = outcome(op, leaf), outcome(op, value)
                what = f"{getattr(op, '__name__', op)}({type(leaf).__name__} {value!r})"
            else:
                op = ctx.choice(STRING_BINARY if text else BINARY)
                other = ctx.choice(OPERANDS + ([ctx.choice(leaves)] if ctx.chance(0.2) else []))
                other_value = other.pyval if type(other).__name__ in DATA_CLASSES else other
                if text and not isinstance(other_value, str):
                    continue
                if isinstance(other_value, str) and not text and op not in (operator.eq, operator.ne):
                    continue  # the other way round: a StringElement operand adds its text
                if op is pow and isinstance(other_value, int) and abs(other_value) > 64:
                    continue
                if op is operator.lshift and isinstance(other_value, int) and other_value > 64:
                    continue
                if ctx.chance(0.5):
                    got, want = outcome(op, leaf, other), outcome(op, value, other_value)
                    what = f"{op.__name__}({type(leaf).__name__} {value!r}, {other_value!r})"
                else:
                    got, want = outcome(op, other, leaf), outcome(op, other_value, value)
                    what = f"{op.__name__}({other_value!r}, {type(leaf).__name__} {value!r})"
            ctx.log(what)
            if got != want:
                ctx.fail("mismatch", f"{what} gives {got}, on the plain value {want}")


def check_children(ctx, R, root):
    """parent.name is the first child of that name; indexes and len() follow the same-name siblings."""
    k = ctx.k
    # (iterating an objectified element and its len() concern the siblings of the same name)
    parents = [e for _, e in zip(range(MAX_NODES), root.iter()) if kind_of(k, e) == "element" and e.countchildren()]
    for parent in [ctx.choice(parents) for _ in range(min(4, len(parents)))]:
        children = [c for c in parent.iterchildren() if kind_of(k, c) == "element"]
        if not children:
            continue
        child = ctx.choice(children)
        tag = child.tag
        parent_ns = parent.tag[1:].split("}")[0] if parent.tag.startswith("{") else ""
        if tag.startswith("{"):
            name = tag
        else:
            name = tag if not parent_ns else "{}" + tag
        if not tag.startswith("{") and hasattr(type(parent), tag):
            continue  # a method or property of that name comes first
        same = [c for c in children if c.tag == tag]
        # len(), indexes and iteration see the siblings with the same name in the same namespace only (in no
        # namespace for a name without one)
        local = tag.rsplit("}", 1)[-1]
        ctx.log(f"getattr({parent.tag!r}, {name!r})")
        found = getattr(parent, name)
        if found is not same[0]:
            ctx.fail("mismatch", f"getattr(<{parent.tag}>, {name!r}) is not the first child {tag!r}")
        if len(found) != len(same):
            ctx.fail("mismatch", f"len() of {tag!r} is {len(found)}, there are {len(same)} such siblings")
        if any(c.tag != tag and c.tag.rsplit("}", 1)[-1] == local for c in children):
            ctx.fact("same-local-name-in-other-namespace")
        iterated = list(found)
        if len(iterated) != len(same) or any(a is not b for a, b in zip(iterated, same)):
            ctx.fail("mismatch", f"iterating {tag!r} gives {len(list(found))} siblings, there are {len(same)}")
        if len(iterated) != len(found):
            ctx.fail("divergence", f"len() of {tag!r} is {len(found)}, iterating it gives {len(iterated)}")
        i = ctx.rng.randrange(-len(same) - 1, len(same) + 1)
        try:
            got = found[i]
        except IndexError:
            got = IndexError
        want = same[i] if -len(same) <= i < len(same) else IndexError
        if got is not want:
            ctx.fail("mismatch", f"[{i}] of {tag!r} among {len(same)} siblings gives {got!r}, not {want!r}")
        if ctx.chance(0.2):
            with ctx.tolerate(AttributeError):
                getattr(parent, "{urn:krux-fuzz}nothing-here")
                ctx.fail("unexpected-success", "a missing child was found")


def path_of(ctx, root, element):
    """An object path to element (a step without {uri} is in the namespace of the step before it), or None
    when a name on the way holds a full stop, which an object path reads as the end of a step."""
    steps = []
    node = element
    if any("." in e.tag.rsplit("}", 1)[-1] for e in [element, *element.iterancestors()]):
        return None
    while node is not None and node is not root:
        parent = node.getparent()
        same = [c for c in parent.iterchildren() if c.tag == node.tag]
        index = next(i for i, c in enumerate(same) if c is node)
        name = node.tag
        if not name.startswith("{") and parent.tag.startswith("{"):
            name = "{}" + name
        steps.append(f"{name}[{index}]" if index or ctx.chance(0.3) else name)
        node = parent
    return ".".join([root.tag] + steps[::-1])


def check_object_paths(ctx, R, root):
    k = ctx.k
    elements = [e for _, e in zip(range(MAX_NODES), root.iter()) if kind_of(k, e) == "element"]
    for _ in range(ctx.choice([1, 3])):
        target = ctx.choice(elements)
        path = path_of(ctx, root, target)
        if path is None:
            continue
        mutated = ctx.chance(0.3)
        if mutated:
            chars = list(path)
            for _ in range(ctx.choice([1, 2])):
                i = ctx.rng.randrange(len(chars) + 1)
                if ctx.chance(0.6):
                    chars.insert(i, ctx.choice(PATH_CHARS))
                elif chars:
                    del chars[min(i, len(chars) - 1)]
            path = "".join(chars)
        ctx.log(f"ObjectPath({path!r})")
        with ctx.tolerate(ValueError, SyntaxError, TypeError) as t:
            compiled = R.ObjectPath(path)
        if t.caught is not None:
            if not mutated:
                ctx.fail("unexpected-exception", f"ObjectPath({path!r}) raised {t.caught!r}")
            continue
        with ctx.tolerate(*((AttributeError, ValueError, IndexError) if mutated else ())) as t:
            found = compiled(root)
        if t.caught is None and not mutated and found is not target:
            ctx.fail("mismatch", f"ObjectPath({path!r}) finds {found.tag!r}, not the element it was built from")
        default = object()
        with ctx.tolerate(*((ValueError,) if mutated else ())):
            if compiled(root, default) is not (found if t.caught is None else default):
                ctx.fail("mismatch", f"ObjectPath({path!r}) with a default disagrees with the call without one")
        if not mutated and ctx.chance(0.3) and str(compiled) != path:
            ctx.fail("mismatch", f"str(ObjectPath({path!r})) is {str(compiled)!r}")


def check_annotation(ctx, R, root):
    """Annotated, written and read again, every element keeps its class; deannotated, no type attribute
    is left."""
    k = ctx.k
    before = [(e.tag, type(e).__name__) for _, e in zip(range(MAX_NODES), root.iter()) if kind_of(k, e) == "element"]
    how = ctx.choice(["annotate", "pyannotate", "xsiannotate"])
    ctx.log(how)
    getattr(R, how)(root)
    after = [(e.tag, type(e).__name__) for _, e in zip(range(MAX_NODES), root.iter()) if kind_of(k, e) == "element"]
    if after != before:
        ctx.fail("mismatch", f"{how} changes classes: {first_change(before, after)}")
    text = k.tostring(root, encoding="utf-8")
    with ctx.tolerate(k.XMLSyntaxError) as t:
        again = R.fromstring(text)
    if t.caught is not None:
        ctx.fail("reparse", f"the {how}d tree does not parse again: {t.caught}")
    reread = [(e.tag, type(e).__name__) for _, e in zip(range(MAX_NODES), again.iter()) if kind_of(k, e) == "element"]
    # (the root is a tree element whatever its text says; annotated, it reads back as what its text says)
    if how != "xsiannotate" and reread[1:] != before[1:]:
        ctx.fail("mismatch", f"after {how}, a round trip changes classes: {first_change(before, reread)}")
    R.deannotate(root, xsi_nil=ctx.chance(0.5))
    for _, e in zip(range(MAX_NODES), root.iter()):
        if kind_of(k, e) == "element" and (e.get(f"{{{PY_NS}}}pytype") is not None
                                           or e.get(f"{{{XSI_NS}}}type") is not None):
            ctx.fail("mismatch", f"deannotate left a type attribute on {e.tag!r}")
    check_structure(ctx, root)


def given_by_walk(ctx, k, R, walk, root):
    """The tags (as str() gives them) of the nodes walk gives, walk over root being "annotate", "dump", "saxify"
    or "tokenize", as far as they can tell: annotate the elements it annotated, dump every node, saxify the
    elements, tokenize the elements with an HTML tag name."""
    if walk == "annotate":
        R.annotate(root, empty_pytype="str")
        return None
    if walk == "dump":
        lines = R.dump(root).split("\n")
        return [line.strip().split(" = ")[0] for line in lines if not line.strip().startswith("* ")]
    if walk == "saxify":
        import xml.sax.handler
        from krux import sax
        given = []

        class Handler(xml.sax.handler.ContentHandler):
            def startElementNS(self, name, qname, attributes):
                given.append(name[1] if name[0] is None else "{%s}%s" % name)

        with ctx.tolerate(TypeError, ValueError) as t:  # (entity references and odd names cannot be produced)
            sax.saxify(root, Handler())
        return None if t.caught is not None else given
    from krux.html import diff
    chunks = list(diff.flatten_el(root, include_hrefs=False))
    # (an img is an ("img", src, tag) chunk; a script or style, its whole markup one chunk, is left out)
    return [c[1:-1].split(" ")[0] for c in chunks if isinstance(c, str) and c.startswith("<") and c[1:2] != "/"] + \
        [c[0] for c in chunks if isinstance(c, tuple) and c[0] == "img"]


def check_walks_while_elements_move(ctx, R):
    """Walked by annotate(), dump(), saxify() or the HTML diff tokenizer, whose makings move their own elements
    within the tree (an element class's _init() moves it to the end or the front of the tree or of its parent, its
    subtree with it), every element is given all the same, once."""
    k = ctx.k
    where = ctx.choice(["tree-end", "tree-front", "parent-end"])
    walk = ctx.choice(["annotate", "dump", "saxify", "tokenize"])
    state = {"rate": ctx.choice([0.05, 0.2, 0.6])}

    class Moving(R.ObjectifiedElement):
        def _init(self):
            if "root" not in state or "busy" in state or not ctx.chance(state["rate"]):
                return
            state["busy"] = True  # (the move's own proxies move nothing)
            try:
                parent = self.getparent()
                top = self
                while top.getparent() is not None:
                    top = top.getparent()
                if parent is None or top is not state["root"]:
                    return
                ctx.log(f"_init() moves {self.tag!r} to the {where}")
                if where == "parent-end":
                    parent.append(self)
                else:
                    top.insert(len(top) if where == "tree-end" else 0, self)
            finally:
                del state["busy"]

    class Lookup(k.CustomElementClassLookup):
        def lookup(self, kind, document, namespace, name):
            return Moving if kind == "element" else None

    parser = k.XMLParser(remove_blank_text=True)
    parser.set_element_class_lookup(Lookup())
    with ctx.tolerate(k.XMLSyntaxError) as t:
        root = k.fromstring(ctx.data, parser)
    if t.caught is not None or root is None or kind_of(k, root) != "element":
        return
    state["root"] = root
    ctx.log(f"{walk} over a tree whose makings move their elements")
    try:
        given = given_by_walk(ctx, k, R, walk, root)
    finally:
        state.pop("root")
    state["busy"] = True
    nodes = [e for _, e in zip(range(MAX_NODES), root.iter())]
    if walk == "annotate":
        for e in nodes:
            if kind_of(k, e) == "element" and e.get(f"{{{PY_NS}}}pytype") is None:
                ctx.fail("missed", f"annotate() passed over {e.tag!r}, which stayed in the tree")
    elif given is not None and len(nodes) < MAX_NODES:
        if walk == "dump":
            kept = [str(e.tag) for e in nodes]
        elif walk == "saxify":
            kept = [e.tag for e in nodes if kind_of(k, e) == "element"]
        else:
            # (the tokenizer marks up the names the HTML parser reads as tag names, and a script or style whole)
            kept = [e.tag for e in nodes if isinstance(e.tag, str) and HTML_TAG_NAME.match(e.tag) and
                    e.tag not in RAW_TEXT_TAGS and not any(a.tag in RAW_TEXT_TAGS for a in e.iterancestors())]
        if sorted(given) != sorted(kept):
            ctx.fail("missed", f"{walk} gave {sorted(given)!r} of the elements that stayed, {sorted(kept)!r}")
    check_structure(ctx, root)


def first_change(a, b):
    i = next((n for n, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return f"at {i}: {a[i:i + 1]} against {b[i:i + 1]}"


DATA_VALUES = [0, 5, -7, 2 ** 70, 2.5, -0.0, float("inf"), float("-inf"), float("nan"), 1e300, True, False,
               "", " ", "5", "true", "text", "\u00e9\u4e2d", "a\nb", None, "\x00", "\ud800", "1e5"]


def check_data_elements(ctx, R):
    k = ctx.k
    for _ in range(ctx.choice([1, 3])):
        value = ctx.choice(DATA_VALUES)
        ctx.log(f"DataElement({value!r})")
        with ctx.tolerate(ValueError, TypeError, UnicodeEncodeError) as t:
            el = R.DataElement(value, attrib={"k": "v"} if ctx.chance(0.2) else None)
        if t.caught is not None:
            if value not in ("\x00", "\ud800"):
                ctx.fail("unexpected-exception", f"DataElement({value!r}) raised {t.caught!r}")
            continue
        if not same_value(el.pyval, value):
            ctx.fail("mismatch", f"DataElement({value!r}).pyval is {el.pyval!r}")
        again = R.fromstring(k.tostring(el, encoding="utf-8"))
        if not same_value(again.pyval, value) or type(again) is not type(el):
            ctx.fail("mismatch", f"DataElement({value!r}) read again is {type(again).__name__} {again.pyval!r}")
        copied = pickle.loads(pickle.dumps(el))
        if not same_value(copied.pyval, value):
            ctx.fail("mismatch", f"DataElement({value!r}) unpickled is {copied.pyval!r}")


def same_value(a, b):
    if isinstance(b, bool) or isinstance(a, bool):
        return a is b
    if isinstance(b, float):
        return isinstance(a, float) and (repr(a) == repr(b))
    return a == b and type(a) is type(b)


def check_pickle(ctx, R, root):
    k = ctx.k
    elements = [e for _, e in zip(range(MAX_NODES), root.iter()) if kind_of(k, e) == "element"]
    subject = root.getroottree() if ctx.chance(0.3) else ctx.choice(elements)
    protocol = ctx.choice(range(pickle.HIGHEST_PROTOCOL + 1))
    ctx.log(f"pickle {'tree' if subject is not root and hasattr(subject, 'getroot') else subject.tag!r} "
            f"protocol {protocol}")
    copied = pickle.loads(pickle.dumps(subject, protocol))
    top = subject.getroot() if hasattr(subject, "getroot") else subject
    if top.getroottree().docinfo.internalDTD is not None:
        ctx.fact("pickle-with-dtd")
    top_copy = copied.getroot() if hasattr(copied, "getroot") else copied
    if tree_form(k, top) != tree_form(k, top_copy):
        ctx.fail("mismatch", f"a pickled {type(subject).__name__} comes back different: "
                             f"{first_change(tree_form(k, top), tree_form(k, top_copy))}")


def check_structure(ctx, root):
    """Parent and sibling links agree (through getchildren(): iteration means same-name siblings here)."""
    k = ctx.k
    stack = [root]
    seen = 0
    while stack and seen < MAX_NODES:
        el = stack.pop()
        seen += 1
        children = el.getchildren()
        if el.countchildren() != len(children):
            ctx.fail("structure", f"countchildren() of {el.tag!r} is {el.countchildren()}, getchildren() "
                                  f"gives {len(children)}")
        for i, child in enumerate(children):
            if child.getparent() is not el:
                ctx.fail("structure", f"child {i} of {el.tag!r} has another parent")
            if i < 40 and child.getnext() is not (children[i + 1] if i + 1 < len(children) else None):
                ctx.fail("structure", f"getnext() of child {i} of {el.tag!r} is wrong")
            if kind_of(k, child) == "element":
                stack.append(child)


def run(ctx):
    k = ctx.k
    from krux import rovevarir as R
    ctx.case_fact("origin:xml")
    if ctx.chance(0.15):
        check_walks_while_elements_move(ctx, R)
    with ctx.tolerate(k.XMLSyntaxError) as t:
        root = R.fromstring(ctx.data)
    if t.caught is not None or root is None:
        check_data_elements(ctx, R)
        return
    for _ in range(ctx.choice([2, 3, 4])):
        check = ctx.choice([check_children, check_children, check_number_protocol, check_object_paths,
                            check_annotation, check_pickle, "data", "dump"])
        if check == "data":
            check_data_elements(ctx, R)
        elif check == "dump":
            el = ctx.choice([e for _, e in zip(range(200), root.iter()) if kind_of(k, e) == "element"])
            ctx.log(f"dump({el.tag!r})")
            if not isinstance(R.dump(el), str):
                ctx.fail("type", "dump() gives no text")
        else:
            check(ctx, R, root)
    check_structure(ctx, root)
    if ctx.chance(0.2):
        check_xml_output(ctx, root.getroottree(), "xml")
