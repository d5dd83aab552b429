"""krux.sax and krux.builder: a mutated document fired through saxify() at ElementTreeContentHandler comes
back as the same tree (less its comments, which SAX content handlers do not receive), and fired at the
standard library's XMLGenerator gives text that parses again to that tree, also when the tree is a
krux.rovevarir one (whose elements iterate and index their same-tag siblings) and when the handler makes
rovevarir elements, while one with entity references fails with TypeError, and a handler that moves the elements it
handles hears of every element that stays in the tree once; trees built with the builder's E from random children
equal the same tree built with SubElement, also when its elements are rovevarir ones."""
import io
import re
import xml.sax.saxutils

from checks import MAX_NODES, check_structure, check_xml_output, kind_of, tree_form, unrepresentable
from targets.serialize import parse_any


def form_without_comments(k, top):
    """tree_form of the subtree as if its comments were taken out, their tails joined to the text around
    them (computed on the tree itself: a copy would lose entity references in attribute values)."""
    rows = []
    stack = [(top, None)]
    while stack:
        node, row_index = stack.pop()
        if row_index is not None:  # closing: nothing to do
            continue
        text = node.text or ""
        children = []
        for child in node:
            kind = kind_of(k, child)
            if kind == "comment":
                if children:
                    children[-1][1] += child.tail or ""
                else:
                    text += child.tail or ""
                continue
            children.append([child, child.tail or ""])
        tag = node.tag if kind_of(k, node) == "element" else kind_of(k, node)
        rows.append((node, tag, text))
        tails = {id(c): t for c, t in children}
        for child, _ in reversed(children):
            stack.append((child, None))
        node_tails = tails
        rows[-1] = rows[-1] + (node_tails,)
    # the rows in document order with each node's (joined) tail, as tree_form writes them
    tail_of = {}
    for _, _, _, tails in rows:
        tail_of.update(tails)
    form = []
    for node, tag, text, _ in rows:
        tail = tail_of.get(id(node), "") if node is not top else ""
        kind = kind_of(k, node)
        if kind == "element":
            form.append((node.tag, sorted(node.items()), text, tail))
        elif kind == "pi":
            form.append(("pi", node.target, (node.text or "").lstrip(" \t\r\n").replace("\r\n", "\n")
                         .replace("\r", "\n"), tail))
        else:
            form.append((kind, None, node.text or "", tail))
    return form


PYTYPE = "{urn:krux:rovevarir:pytype}pytype"


def objectified_twin(ctx, root):
    """The document read again from its serialisation by krux.rovevarir: {id(node): its twin} for the
    nodes of root's tree, or None when it does not read back the same."""
    k = ctx.k
    from krux import rovevarir
    with ctx.tolerate(k.XMLSyntaxError, k.SerialisationError, ValueError):
        text = k.tostring(root.getroottree(), encoding="utf-8")
        twin = rovevarir.XML(text, rovevarir.makeparser(huge_tree=True, remove_blank_text=False))
        nodes = list(zip(range(MAX_NODES), root.iter()))
        twins = list(zip(range(MAX_NODES), twin.iter()))
        if len(nodes) != len(twins) or tree_form(k, root) != tree_form(k, twin):
            return None
        return {id(n): t for (_, n), (_, t) in zip(nodes, twins)}
    return None


def check_saxify(ctx, root):
    k = ctx.k
    from krux import rovevarir, sax
    elements = [e for _, e in zip(range(MAX_NODES), root.iter()) if kind_of(k, e) == "element"]
    subject = ctx.choice(elements) if ctx.chance(0.3) else root
    twins = objectified_twin(ctx, root) if ctx.chance(0.3) else None
    source_node = twins[id(subject)] if twins else subject
    if twins:
        ctx.log("saxify of the krux.rovevarir tree read from its serialisation")
    source = source_node.getroottree() if subject is root and ctx.chance(0.5) else source_node
    expected = form_without_comments(k, subject)
    odd = unrepresentable(ctx, subject)
    # saxify() also reports the processing instructions right beside the subject (with their tails when
    # the subject is a subelement)
    nested = subject.getparent() is not None
    pis_before, pis_after = [], []
    for step, found in (("getprevious", pis_before), ("getnext", pis_after)):
        node = getattr(subject, step)()
        while node is not None and node.tag is k.ProcessingInstruction:
            found.append(node)
            node = getattr(node, step)()
    # (a recovering parse may keep a PI named xml, which no XML output can hold but at its start)
    odd = odd or any(pi.target.lower() == "xml" for pi in pis_before + pis_after)
    # (XMLGenerator writes namespace URIs as they are: one holding markup gives output that cannot parse)
    odd_uris = any(c in uri for uri in subject.nsmap.values() if uri for c in "<&\"") or any(
        c in e.tag for _, e in zip(range(MAX_NODES), subject.iter()) if kind_of(k, e) == "element" for c in "<&\"")
    if odd and "lenient" in ctx.facts:
        return  # duplicated attributes, names that are no names: no tree holds them twice the same way
    if ctx.chance(0.5) or odd or odd_uris:
        makeelement = rovevarir.Element if ctx.chance(0.3) else None
        ctx.log(f"saxify({subject.tag!r}) into ElementTreeContentHandler"
                f"{' making rovevarir elements' if makeelement else ''}")
        handler = sax.ElementTreeContentHandler(makeelement=makeelement)
        # (a recovered tree may hold names and namespace URIs that the handler's element factory refuses;
        # the handler fails with IndexError on text before the start element, which the tail of a
        # processing instruction before a subelement gives)
        text_before = nested and any(pi.tail for pi in pis_before)
        expected_errors = (ValueError,) if "lenient" in ctx.facts else ()
        with ctx.tolerate(*expected_errors, *((IndexError,) if text_before else ())) as t:
            sax.saxify(source, handler)
        if t.caught is not None:
            return
        got_root = handler.arbo.getroot()
        if makeelement:
            got_root.attrib.pop(PYTYPE, None)  # (the annotation rovevarir.Element gives)
        got = tree_form(k, got_root)
        check_structure(ctx, got_root)
        what = "ElementTreeContentHandler"
    else:
        ctx.log(f"saxify({subject.tag!r}) into XMLGenerator")
        out = io.StringIO()
        sax.saxify(source, xml.sax.saxutils.XMLGenerator(out, encoding="utf-8", short_empty_elements=ctx.chance(0.5)))
        text = out.getvalue()
        beside = [subject] + (pis_before + pis_after if nested else [])
        if any(n.tail and n.tail.strip() for n in beside):
            # the element's tail is written after it: the output is a fragment
            text = "<wrapper>" + text.split("?>", 1)[-1] + "</wrapper>"
        try:
            again = k.XML(text.encode("utf-8"), ctx.reparser)
            if again.tag == "wrapper":  # (processing instructions beside the element come along)
                again = next(c for c in again if kind_of(k, c) == "element")
        except k.XMLSyntaxError as e:
            if "lenient" in ctx.facts and "is not a valid URI" in str(e):
                return  # a recovering parse keeps namespace names that XML refuses
            ctx.fail("reparse", f"XMLGenerator output of saxify() does not parse: {e}\n{text[:1500]!r}")
        got = tree_form(k, again)
        what = "XMLGenerator"
        if any("\r" in (n.text or "") + (n.tail or "") for n in subject.iter()):
            return  # (XMLGenerator writes a carriage return in text as it is: it reads back as a line feed)
    if got and expected and got[0][3] != expected[0][3]:
        got[0] = got[0][:3] + (expected[0][3],)  # (the subject's own tail: a handler keeps it)
    if got != expected:
        i = next((n for n, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
        ctx.fail("mismatch", f"saxify() into {what} gives another tree; at node {i}: "
                             f"{got[i] if i < len(got) else None!r} against {expected[i] if i < len(expected) else None!r}")


NAMES = ["a", "b", "item", "x-y", "n.1", "_u", "\u00e9l"]
TEXTS = ["", "t", " sp ", "<&>", "\u00e9\u4e2d", "\n"]


def check_builder(ctx):
    """E(tag, *children) against the same tree made step by step."""
    k = ctx.k
    from krux import builder, rovevarir
    namespace = ctx.choice([None, None, "urn:b"])
    # rovevarir elements index their same-tag siblings and refuse text written as an attribute
    options = {"makeelement": rovevarir.Element} if ctx.chance(0.3) else {}
    if namespace:
        options.update(namespace=namespace, nsmap={ctx.choice([None, "p"]): namespace})
    maker = builder.ElementMaker(**options) if options else builder.E

    def qualified(name):
        return f"{{{namespace}}}{name}" if namespace else name

    def build(depth):
        """(built element, reference element)"""
        tag = ctx.choice(NAMES)
        reference = k.Element(qualified(tag))
        children = []
        last = None
        for _ in range(ctx.choice([0, 1, 2, 4])):
            r = ctx.rng.random()
            if r < 0.35:
                text = ctx.choice(TEXTS)
                children.append(text)
                if last is None:
                    reference.text = (reference.text or "") + text
                else:
                    last.tail = (last.tail or "") + text
            elif r < 0.5:
                attrib = {ctx.choice(["k", "v", "id"]): ctx.choice(TEXTS[1:])}
                children.append(attrib)
                for key, value in attrib.items():
                    reference.set(key, value)
            elif r < 0.6:
                comment = ctx.choice(["c", "x y"])
                children.append(k.Comment(comment))
                last = k.Comment(comment)
                reference.append(last)
            elif depth < 4:
                child, child_reference = build(depth + 1)
                children.append(child)
                reference.append(child_reference)
                last = child_reference
        return getattr(maker, tag)(*children), reference

    built, reference = build(0)
    ctx.log(f"builder{' making rovevarir elements' if 'makeelement' in options else ''}: "
            f"{k.tostring(reference, encoding='unicode')[:200]!r}")
    for element in built.iter():
        if kind_of(k, element) == "element":
            element.attrib.pop(PYTYPE, None)  # (the annotation rovevarir.Element gives)
    if tree_form(k, built) != tree_form(k, reference):
        ctx.fail("mismatch", f"E built {k.tostring(built, encoding='unicode')[:300]!r}, step by step gives "
                             f"{k.tostring(reference, encoding='unicode')[:300]!r}")
    check_structure(ctx, built)
    if ctx.chance(0.3):
        check_xml_output(ctx, built, "xml")


def check_handler_moves(ctx, root):
    """A content handler that moves the element whose start it handles, or one of its ancestors below the root,
    within the tree (to the end of its parent, or to the end or the front of the tree), or takes it out: saxify()
    reports no element twice, and every element that stays in the tree (never out of it meanwhile) once (the moved
    element's subtree comes after its start wherever it went, then the walk goes on after the place it had)."""
    k = ctx.k
    import xml.sax.handler
    from krux import sax
    elements = [e for _, e in zip(range(MAX_NODES), root.iter()) if kind_of(k, e) == "element"]
    if len(elements) >= MAX_NODES:
        return
    # each element tells the handler which it is by an attribute of its own
    for n, e in enumerate(elements):
        e.set("{urn:fuzz:handled}n", str(n))
    rate = ctx.choice([0.1, 0.3, 0.8])
    reported = []
    left = set()  # ids of the elements that were out of the tree at some time: the walk may have passed them by

    class Moving(xml.sax.handler.ContentHandler):
        def startElementNS(self, name, qname, attributes):
            element = elements[int(attributes.getValue(("urn:fuzz:handled", "n")))]
            reported.append(element)
            if not ctx.chance(rate):
                return
            line = [element]
            while line[-1].getparent() is not None and line[-1].getparent().getparent() is not None:
                line.append(line[-1].getparent())
            moved = ctx.choice(line)
            if moved.getparent() is None:
                return
            how = ctx.choice(["parent-end", "tree-end", "tree-front", "out"])
            ctx.log(f"the handler of {element.tag!r} moves {moved.tag!r}: {how}")
            if how == "parent-end":
                moved.getparent().append(moved)
            elif how == "out":
                moved.getparent().remove(moved)
                left.update(id(e) for e in moved.iter())
            else:
                root.insert(len(root) if how == "tree-end" else 0, moved)

    ctx.log(f"saxify() with a handler that moves what it handles at rate {rate}")
    sax.saxify(root, Moving())
    if len({id(e) for e in reported}) != len(reported):
        ctx.fail("repeated", "saxify() reported an element twice to a handler that moved elements")
    missed = [e for e in root.iter()
              if kind_of(k, e) == "element" and id(e) not in left and not any(e is r for r in reported)]
    if missed:
        ctx.fail("missed", f"saxify() did not report {missed[0].tag!r}, which stayed in the tree")


# A namespace declaration's value, to put a "}" into (a recovering parse keeps such a URI; the names of its nodes
# hold the URI in braces).
DECLARED_URI = re.compile(rb"""(xmlns(?::[\w.-]+)?\s*=\s*)(["'])([^"'<&]*)\2""")


def run(ctx):
    k = ctx.k
    if ctx.chance(0.1) and DECLARED_URI.search(ctx.data):
        ctx.log("namespace URIs with a closing brace")
        ctx.data = DECLARED_URI.sub(lambda m: m.group(1) + m.group(2) + m.group(3) + b"}x" + m.group(2), ctx.data)
    root = parse_any(ctx)
    if root is not None and not any(kind_of(k, n) == "entity" for _, n in zip(range(MAX_NODES), root.iter())):
        for _ in range(ctx.choice([1, 2])):
            check_saxify(ctx, root)
        if ctx.chance(0.3):
            check_handler_moves(ctx, root)  # (last: it changes the tree)
    elif root is not None:
        check_references_refused(ctx, root)
    check_builder(ctx)


def check_references_refused(ctx, root):
    """A tree with entity references cannot be produced: saxify() fails with TypeError at the first one (its tag,
    the Entity factory, cannot be split), never passes over it."""
    import xml.sax.handler
    from krux import sax
    try:
        sax.saxify(root, xml.sax.handler.ContentHandler())  # (takes every event and does nothing)
    except TypeError:
        return
    ctx.fail("mismatch", "saxify() of a tree with an entity reference did not fail with TypeError")
