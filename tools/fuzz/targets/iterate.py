"""Iterators and iterwalk: on an untouched tree they must give the reference order; with edits during
the iteration (removing, moving, inserting, clearing) they must not crash and the tree must stay sound. Walks
whose proxies' making edits the tree (an element class's _init()) must end with every proxy in its node's
document, and where each edit moves the element being made or one of its ancestors within the tree, or removes an
element from it, give every element that stays once."""
import itertools

from checks import MAX_NODES, check_structure, check_xml_output, kind_of
from targets.serialize import parse_any

EDIT_ERRORS = (ValueError, TypeError, IndexError, KeyError)


class InitFails(Exception):
    """Raised by an element class's _init() in the walks whose proxies' making edits."""


def reference_order(k, root):
    """(node, depth) of the subtree in document order, from child lists alone."""
    out = []
    stack = [(root, 0)]
    while stack and len(out) < MAX_NODES * 4:
        node, depth = stack.pop()
        out.append(node)
        if kind_of(k, node) == "element":
            stack.extend((c, depth + 1) for c in reversed(list(node)))
    return out


def matches(k, node, tag):
    if tag is None:
        return True
    if tag is k.Element:
        return kind_of(k, node) == "element"
    if tag is k.Comment or tag is k.ProcessingInstruction or tag is k.Entity:
        return node.tag is tag
    return kind_of(k, node) == "element" and node.tag == tag


def same(a, b):
    return len(a) == len(b) and all(x is y for x, y in zip(a, b))


def check_orders(ctx, root):
    k = ctx.k
    order = reference_order(k, root)
    if len(order) >= MAX_NODES * 4:
        return
    elements = [n for n in order if kind_of(k, n) == "element"]
    tags = sorted({e.tag for e in elements})
    tag = ctx.choice([None, k.Element, k.Comment, k.ProcessingInstruction, k.Entity] + tags)
    ctx.log(f"orders with tag {tag!r}")
    args = () if tag is None else (tag,)
    if not same(list(root.iter(*args)), [n for n in order if matches(k, n, tag)]):
        ctx.fail("mismatch", f"iter({tag!r}) does not give document order")
    if not same(list(root.iterdescendants(*args)), [n for n in order[1:] if matches(k, n, tag)]):
        ctx.fail("mismatch", f"iterdescendants({tag!r}) does not give document order")
    el = ctx.choice(elements)
    children = [c for c in el if matches(k, c, tag)]
    if not same(list(el.iterchildren(*args)), children):
        ctx.fail("mismatch", f"iterchildren({tag!r}) differs from the child list")
    if not same(list(el.iterchildren(*args, reversed=True)), children[::-1]):
        ctx.fail("mismatch", f"iterchildren({tag!r}, reversed=True) differs from the reversed child list")
    parent = el.getparent()
    if parent is not None:
        siblings = list(parent)
        i = next(n for n, s in enumerate(siblings) if s is el)
        if not same(list(el.itersiblings(*args)), [s for s in siblings[i + 1:] if matches(k, s, tag)]):
            ctx.fail("mismatch", f"itersiblings({tag!r}) differs from the following siblings")
        if not same(list(el.itersiblings(*args, preceding=True)),
                    [s for s in siblings[:i][::-1] if matches(k, s, tag)]):
            ctx.fail("mismatch", f"itersiblings({tag!r}, preceding=True) differs from the preceding siblings")
    chain = []
    p = el.getparent()
    while p is not None:
        chain.append(p)
        p = p.getparent()
    if not same(list(el.iterancestors(*args)), [a for a in chain if matches(k, a, tag)]):
        ctx.fail("mismatch", f"iterancestors({tag!r}) differs from the getparent() chain")
    # iterwalk with start and end events, no edits
    if tag is None or isinstance(tag, str):
        events = list(k.iterwalk(root, events=("start", "end"), tag=tag))
        expected = []
        stack = [(root, False)]
        while stack:
            node, closing = stack.pop()
            if kind_of(k, node) not in ("element", "entity"):  # entity references have events too
                continue
            if closing:
                if matches(k, node, tag):
                    expected.append(("end", node))
                continue
            if matches(k, node, tag):
                expected.append(("start", node))
            stack.append((node, True))
            if kind_of(k, node) == "element":
                stack.extend((c, False) for c in reversed(list(node)))
        if len(events) != len(expected) or any(a[0] != b[0] or a[1] is not b[1] for a, b in zip(events, expected)):
            ctx.fail("mismatch", f"iterwalk(tag={tag!r}) events differ from the tree: {len(events)} against "
                                 f"{len(expected)}")


def random_edit(ctx, node, root, other):
    """One edit at the node the iteration stands on."""
    k = ctx.k
    op = ctx.choice(["remove", "append", "insert-before", "insert-after", "clear", "move-away", "text",
                     "tail", "remove-parent", "replace", "remove-next", "extend"])
    ctx.log(f"edit during iteration: {op} at {node.tag!r}")
    parent = node.getparent()
    with ctx.tolerate(*EDIT_ERRORS):
        if op == "remove" and parent is not None:
            parent.remove(node)
        elif op == "append" and kind_of(k, node) == "element":
            k.SubElement(node, "new", {"a": "1"}).text = "n"
        elif op == "insert-before" and parent is not None:
            node.addprevious(k.Element("before"))
        elif op == "insert-after" and parent is not None:
            node.addnext(k.Comment("after"))
        elif op == "clear":
            node.clear()
        elif op == "move-away" and parent is not None:
            other.append(node)
        elif op == "text" and kind_of(k, node) == "element":
            node.text = "changed"
        elif op == "tail":
            node.tail = "tail"
        elif op == "remove-parent" and parent is not None and parent.getparent() is not None:
            parent.getparent().remove(parent)
        elif op == "replace" and parent is not None:
            parent.replace(node, k.Element("replacement"))
        elif op == "remove-next" and node.getnext() is not None and parent is not None:
            parent.remove(node.getnext())
        elif op == "extend" and kind_of(k, node) == "element":
            node.extend([k.Element("e1"), k.Element("e2")])


def walk_with_edits(ctx, root, other):
    k = ctx.k
    kind = ctx.choice(["iter", "iterdescendants", "iterchildren", "itersiblings", "iterancestors",
                       "itertext", "iterwalk", "iterwalk"])
    rate = ctx.choice([0.05, 0.2, 0.6])
    elements = [e for _, e in zip(range(MAX_NODES), root.iter()) if kind_of(k, e) == "element"]
    start = ctx.choice(elements)
    ctx.log(f"{kind} from {start.tag!r} with edits at rate {rate}")
    steps = 0
    if kind == "iterwalk":
        events = ctx.choice([("start", "end"), ("start",), ("end",), ("start", "end", "start-ns", "end-ns"),
                             ("start", "end", "comment", "pi")])
        walker = k.iterwalk(start if ctx.chance(0.7) else start.getroottree(), events=events)
        for event, node in walker:
            steps += 1
            if steps > MAX_NODES * 2:
                ctx.fail("hang", "iterwalk does not end on a growing tree")  # edits add at most two nodes a step
            if event == "start" and ctx.chance(0.1):
                walker.skip_subtree()
            if event in ("start", "end", "comment", "pi") and ctx.chance(rate):
                random_edit(ctx, node, start, other)
        return
    if kind == "itertext":
        iterator = start.itertext(with_tail=ctx.chance(0.5))
        for _ in iterator:
            steps += 1
            if steps > MAX_NODES * 2:
                break
            if ctx.chance(rate):
                random_edit(ctx, ctx.choice(elements), start, other)
        return
    if kind == "itersiblings":
        iterator = start.itersiblings(preceding=ctx.chance(0.5))
    elif kind == "iterchildren":
        iterator = start.iterchildren(reversed=ctx.chance(0.5))
    else:
        iterator = getattr(start, kind)()
    for node in iterator:
        steps += 1
        if steps > MAX_NODES * 2:
            break  # a live iterator may follow appended nodes: stop, it is not a fault
        if ctx.chance(rate):
            random_edit(ctx, node, start, other)


def top_of(node):
    while node.getparent() is not None:
        node = node.getparent()
    return node


def within(node, top):
    while node is not None:
        if node is top:
            return True
        node = node.getparent()
    return False


def some_element(ctx, root):
    """An element of root's tree reached by a few random steps down from root (the proxies made on the way go)."""
    k = ctx.k
    node = root
    while ctx.chance(0.7):
        children = [c for c in node if kind_of(k, c) == "element"]
        if not children:
            break
        node = ctx.choice(children)
    return node


def walk_while_proxies_move(ctx, other):
    """Parses the input with an element class whose _init() edits the tree at the node just made now and then,
    and walks it in one call or lazily; every proxy the walk gives must be in its node's document. The tree, or
    None."""
    k = ctx.k
    # "keeping": every edit moves the element being made, or one of its ancestors below the root ("ancestors"),
    # within the tree (to the end of its own parent, to the end or the front of the whole tree, or into any element
    # outside its subtree, its subtree with it), which keeps every element in the tree: a lazy walk over the root's
    # children or subtree must then give each of them once. "removing": some edits remove an element instead, one
    # that a move took an element from (which held that one's old place) or an ancestor of the element being made;
    # what leaves never comes back (moves keep to the tree), and every element that stays must still be given
    keeping = ctx.choice(["parent-end", "tree-end", "tree-front", "anywhere"]) if ctx.chance(0.3) else None
    state = {"rate": ctx.choice([0.05, 0.2, 0.6]), "keeping": keeping, "ancestors": ctx.chance(0.5),
             "removing": keeping is not None and ctx.chance(0.5), "left": []}

    class Moving(k.ElementBase):
        def _init(self):
            if "root" in state and "busy" not in state and ctx.chance(state["rate"]):
                if ctx.chance(0.1):
                    # the instance is dropped at once (the traceback keeps no reference to it), and its
                    # finaliser edits while the walk still stands on its node
                    ctx.log(f"_init() of {self.tag!r} raises; the finaliser edits")
                    state["failing"] = True
                    del self
                    raise InitFails()
                state["busy"] = True  # the edit's own new elements edit nothing
                try:
                    moved = self
                    if state["keeping"] and state["ancestors"]:
                        # an ancestor below the root, or the element itself
                        line = [moved]
                        while line[-1].getparent() is not None and line[-1].getparent().getparent() is not None:
                            line.append(line[-1].getparent())
                        moved = ctx.choice(line)
                    if state["keeping"] and moved.getparent() is not None and top_of(moved) is state["root"]:
                        if state["removing"] and ctx.chance(0.4):
                            # the element that held the old place of one moved before (or the one just chosen)
                            left = [e for e in state["left"] if e is not state["root"] and top_of(e) is state["root"]]
                            gone = ctx.choice(left) if left and ctx.chance(0.7) else moved
                            ctx.log(f"_init() of {self.tag!r} removes {gone.tag!r}")
                            gone.getparent().remove(gone)
                            return
                        state["left"].append(moved.getparent())
                    if state["keeping"] == "anywhere":
                        into = some_element(ctx, state["root"])
                        if top_of(moved) is state["root"] and moved is not state["root"] and not within(into, moved):
                            ctx.log(f"_init() of {self.tag!r} moves {moved.tag!r} into {into.tag!r}")
                            into.append(moved)
                    elif state["keeping"] == "parent-end":
                        if moved.getparent() is not None:
                            ctx.log(f"_init() of {self.tag!r} moves {moved.tag!r} to the end of its parent")
                            moved.getparent().append(moved)
                    elif state["keeping"]:
                        top = top_of(moved)
                        if top is state["root"] and moved is not top:
                            ctx.log(f"_init() of {self.tag!r} moves {moved.tag!r} to the {state['keeping']}")
                            top.insert(len(top) if state["keeping"] == "tree-end" else 0, moved)
                    elif ctx.chance(0.3):
                        ctx.log(f"_init() moves {self.tag!r} ahead of other's children")
                        other.insert(0, self)
                    else:
                        random_edit(ctx, self, state["root"], other)
                finally:
                    del state["busy"]

        def __del__(self):
            if state.pop("failing", False) and "root" in state and "busy" not in state:
                state["busy"] = True
                try:
                    children = list(state["root"])
                    if children:
                        random_edit(ctx, ctx.choice(children), state["root"], other)
                except EDIT_ERRORS + (RuntimeError,):
                    pass
                finally:
                    del state["busy"]

    k.set_element_class_lookup(k.ElementDefaultClassLookup(element=Moving))
    try:
        root = parse_any(ctx)
        if root is None or kind_of(k, root) != "element":
            return None
        state["root"] = root
        walks = {
            "getchildren": root.getchildren, "slice": lambda: root[1::2], "reversed-slice": lambda: root[::-1],
            "findall": lambda: root.findall(".//*"), "iter": root.iter, "iterchildren": root.iterchildren,
            "iterdescendants": root.iterdescendants,
            "itersiblings": lambda: root[0].itersiblings() if len(root) else [],
            "iterwalk": lambda: (e for _, e in k.iterwalk(root, events=("start", "comment", "pi"))),
        }
        kind = ctx.choice(sorted(walks))
        ctx.log(f"{kind} while _init() edits at rate {state['rate']}")
        try:
            result = list(itertools.islice(walks[kind](), MAX_NODES * 2))
        except InitFails:
            return root
        state.pop("root")
        if len({id(node) for node in result}) != len(result):
            # a lazy walk gives each element at most once (it holds what it gave); a list has each node once
            ctx.fail("repeated", f"{kind} gave an element twice")
        keeps = {"parent-end": ("iter", "iterchildren", "getchildren", "findall", "iterwalk", "iterdescendants"),
                 "tree-end": ("iter", "getchildren", "findall", "iterwalk", "iterdescendants"),
                 "tree-front": ("iter", "findall", "iterwalk", "iterdescendants"),
                 "anywhere": ("iter", "findall", "iterwalk", "iterdescendants")}
        if state["keeping"] and kind in keeps[state["keeping"]] and len(result) < MAX_NODES * 2:
            # what stays in the tree was in it throughout: every element of the walked part is given (compared by
            # identity: the result holds the proxies it gave)
            after = {"iter": lambda: list(root.iter()), "iterchildren": lambda: list(root),
                     "getchildren": lambda: list(root), "findall": lambda: list(root.iterdescendants(k.Element)),
                     "iterdescendants": lambda: list(root.iterdescendants()),
                     "iterwalk": lambda: list(root.iter(k.Element, k.Comment, k.ProcessingInstruction))}
            state["busy"] = True
            try:
                missed = [node for node in after[kind]() if not any(node is given for given in result)]
            finally:
                del state["busy"]
            if missed:
                ctx.fail("missed", f"{kind} did not give {missed[0].tag!r}, which stayed in the walked part")
        for node in result:
            # in the two trees whose documents are known (a detached tree's top is no document's root)
            top = top_of(node)
            if (top is root or top is other) and node.getroottree().getroot() is not top:
                ctx.fail("wrong-document", f"{kind} gave a proxy of {node.tag!r} that names another document")
        return root
    finally:
        state.pop("root", None)
        k.set_element_class_lookup()


def walk_while_makings_move_several(ctx):
    """Parses the input with an element class whose _init() now and then moves several elements at once (2 to 5
    moves in one making: removed, into another document, into an element, beside one), and walks the tree lazily.
    Nothing is given twice, and every element that no making moved (nor any ancestor while it lay below it) and that
    is in the walked part at the end is given. The tree, or None."""
    k = ctx.k
    other = k.XML("<other/>")
    state = {"rate": ctx.choice([0.05, 0.2, 0.6]), "left": ctx.choice([1, 3, 10]), "touched": []}

    def move_several(root):
        for _ in range(ctx.rng.randrange(2, 6)):
            elements = [e for e in root.iterdescendants(k.Element)]
            if not elements:
                return
            moved = ctx.choice(elements)
            # (the moved subtree's proxies are held: identity tells them apart at the end)
            state["touched"].extend(moved.iter())
            how = ctx.choice(["remove", "other", "into", "next", "prev"])
            places = [e for e in root.iter(k.Element) if not within(e, moved)]
            ctx.log(f"_init() moves {moved.tag!r}: {how}")
            if how == "remove":
                moved.getparent().remove(moved)
            elif how == "other":
                other.append(moved)
            elif how == "into":
                ctx.choice(places).insert(ctx.rng.randrange(3), moved)
            elif places[1:]:
                place = ctx.choice(places[1:])
                (place.addnext if how == "next" else place.addprevious)(moved)

    class Moving(k.ElementBase):
        def _init(self):
            if "root" in state and "busy" not in state and state["left"] > 0 and ctx.chance(state["rate"]):
                state["left"] -= 1
                state["busy"] = True  # the moves' own walks make proxies too
                try:
                    move_several(state["root"])
                finally:
                    del state["busy"]

    k.set_element_class_lookup(k.ElementDefaultClassLookup(element=Moving))
    try:
        root = parse_any(ctx)
        if root is None or kind_of(k, root) != "element":
            return None
        state["root"] = root
        walks = {
            "iter": lambda: root.iter(k.Element), "iterdescendants": lambda: root.iterdescendants(k.Element),
            "iterfind": lambda: root.iterfind(".//*"), "iterchildren": lambda: root.iterchildren(k.Element),
            "iterwalk": lambda: (e for _, e in k.iterwalk(root, events=("start",))),
        }
        kind = ctx.choice(sorted(walks))
        ctx.log(f"{kind} while _init() moves several elements at rate {state['rate']}")
        result = list(itertools.islice(walks[kind](), MAX_NODES * 2))
        state.pop("root")
        if len({id(node) for node in result}) != len(result):
            ctx.fail("repeated", f"{kind} gave an element twice while makings moved several")
        if len(result) < MAX_NODES * 2:
            state["busy"] = True
            try:
                covered = list(root.iterchildren(k.Element) if kind == "iterchildren" else
                               root.iterdescendants(k.Element))
                missed = [node for node in covered if not any(node is t for t in state["touched"]) and
                          not any(node is given for given in result)]
            finally:
                del state["busy"]
            if missed:
                ctx.fail("missed", f"{kind} did not give {missed[0].tag!r}, which no making moved")
        return root
    finally:
        state.pop("root", None)
        k.set_element_class_lookup()


def run(ctx):
    k = ctx.k
    root = parse_any(ctx)
    if root is None:
        return
    if ctx.chance(0.4):
        check_orders(ctx, root)
    other = k.XML("<other><o1/><o2/></other>")
    if ctx.chance(0.3):
        moved = walk_while_proxies_move(ctx, other)
        if moved is not None:
            check_structure(ctx, moved)
    if ctx.chance(0.2):
        moved = walk_while_makings_move_several(ctx)
        if moved is not None:
            check_structure(ctx, moved)
    for _ in range(ctx.choice([1, 2, 3])):
        walk_with_edits(ctx, root, other)
    check_structure(ctx, root)
    check_structure(ctx, other)
    check_xml_output(ctx, root.getroottree(), "xml")
    check_xml_output(ctx, other, "xml")
