"""Random editing sequences over elements of several documents (the parsed input, a tree built with the
API, and detached elements), DocInfo changes among them: afterwards every tree's links agree, its output
parses again and reads the same, and an element moved between documents or copied keeps its names and its
canonical form."""
import copy
import gc
import itertools
import os
import random
import re

import checks
from checks import MAX_NODES, check_structure, check_xml_output, kind_of
from targets.serialize import parse_any

XML_NS = "http://www.w3.org/XML/1998/namespace"
URIS = ["urn:a", "urn:b", "http://example.org/ns", "urn:a"]
LOCALS = ["a", "b", "item", "x-y", "n.1", "_u", "\u00e9l", "\u4e2d", "root"]
BAD_NAMES = ["bad name", "1x", "", "a:b", "{urn:a}", "x>", "{urn:a}1"]
PREFIXES = ["a", "b", "p", "ns0", None, "xml2"]
TEXTS = ["", "plain", " spaced ", "<&>\"'", "\u00e9\u4e2d\U0001f600", "\n\t", "]]>", "a\r\nb", None,
         "--", "?>", "\u00a0"]
BAD_TEXTS = ["\x00", "a\x01b", "\ud800", "\ufffe"]
# refusals an edit may meet; UnicodeEncodeError: a lone surrogate cannot become UTF-8, AttributeError:
# read-only properties such as an entity's text
EDIT_ERRORS = (ValueError, TypeError, KeyError, IndexError, UnicodeEncodeError, AttributeError)
PREDEFINED_OR_CHARACTER = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}
# documents whose trees keep entity references (resolve_entities=False), nested ones and ones in attribute
# values among them, with declarations that agree or clash with each other's
ENTITY_DOCUMENTS = [
    '<!DOCTYPE r [<!ENTITY e "entity-text"><!ENTITY n "a&e;b"><!ENTITY m "<x i=\'&e;\'>&n;</x>">]>'
    '<r><a x="1&e;2">t&e;u&m;v</a><b>&n;</b></r>',
    '<!DOCTYPE r [<!ENTITY e "other"><!ENTITY n "&e;&e;">]><r><c y="&n;">&e;<d>&n;</d></c></r>',
    '<!DOCTYPE r [<!ENTITY e "entity-text"><!ENTITY z "zz">]><r><f>&z;&e;</f></r>',
]


class State:
    def __init__(self, ctx):
        k = ctx.k
        self.ctx = ctx
        self.roots = []          # one root element per document of the case
        self.loose = []          # elements not in any of those documents' trees (detached, new)
        self.markers = []        # proxies of include elements XInclude made start markers of (never picked)
        root = parse_any(ctx)
        if root is not None:
            self.roots.append(root)
        built = None
        with ctx.tolerate(*EDIT_ERRORS):
            built = k.Element(self.tag(), nsmap=self.nsmap())
        if built is None:
            built = k.Element("built")
        if ctx.chance(0.5):  # (the input rarely keeps references: one that does, to move them elsewhere)
            self.roots.append(k.XML(ctx.choice(ENTITY_DOCUMENTS), k.XMLParser(resolve_entities=False)))
        for _ in range(ctx.choice([0, 3, 8])):
            parent = ctx.choice(list(built.iter()))
            if kind_of(k, parent) == "element":
                with ctx.tolerate(*EDIT_ERRORS):
                    k.SubElement(parent, self.tag(), self.attrib(), nsmap=self.nsmap()).text = ctx.choice(TEXTS)
        self.roots.append(built)

    def tag(self):
        ctx = self.ctx
        if ctx.chance(0.03):
            return ctx.choice(BAD_NAMES)
        name = ctx.choice(LOCALS)
        return f"{{{ctx.choice(URIS)}}}{name}" if ctx.chance(0.5) else name

    def attr_name(self):
        ctx = self.ctx
        r = ctx.rng.random()
        if r < 0.03:
            return ctx.choice(BAD_NAMES + ["xmlns", "xmlns:p"])
        if r < 0.1:
            return f"{{{XML_NS}}}{ctx.choice(['lang', 'space', 'id', 'base'])}"
        name = ctx.choice(LOCALS)
        return f"{{{ctx.choice(URIS)}}}{name}" if ctx.chance(0.4) else name

    def attrib(self):
        return {self.attr_name(): self.text() or "v" for _ in range(self.ctx.choice([0, 0, 1, 2]))}

    def nsmap(self):
        ctx = self.ctx
        if ctx.chance(0.5):
            return None
        return {ctx.choice(PREFIXES): ctx.choice(URIS) for _ in range(ctx.choice([1, 2]))}

    def text(self):
        ctx = self.ctx
        if ctx.chance(0.03):
            return ctx.choice(BAD_TEXTS)
        return ctx.choice(TEXTS)

    def elements(self):
        out = []
        for top in self.roots + self.loose:
            for _, n in zip(range(MAX_NODES), top.iter()):
                out.append(n)
        return out or self.roots

    def element(self, only_elements=True):
        k = self.ctx.k
        pool = self.elements()
        if only_elements:
            pool = [n for n in pool if kind_of(k, n) == "element"] or pool
        return self.ctx.choice(pool)

    def new_node(self):
        k = self.ctx.k
        ctx = self.ctx
        r = ctx.rng.random()
        if r < 0.6:
            return k.Element(self.tag(), self.attrib(), nsmap=self.nsmap())
        if r < 0.75:
            return k.Comment(ctx.choice(["c", " comment ", "a-b", "--", "end-", ""]))
        if r < 0.9:
            return k.PI(ctx.choice(["pi", "xml-stylesheet", "xml", "p:q", "t"]), ctx.choice(["", "data", "?>"]))
        return k.Entity(ctx.choice(["e", "amp", "#233", "bad name"]))

    def fingerprint(self):
        """What the trees of the case hold, read through the proxies (which allocates nothing of libxml2's): per
        element-like node its name, prefix, text, tail, attributes and namespaces in scope, and whether it is a
        kept entity reference."""
        k = self.ctx.k
        seen = []
        for top in self.roots + self.loose:
            nodes = []
            for n in itertools.islice(top.iter(), MAX_NODES * 4):
                element = kind_of(k, n) == "element"
                nodes.append((n.tag if element else kind_of(k, n), n.prefix if element else None, n.text, n.tail,
                              tuple(n.items()) if element else (), tuple(sorted(n.nsmap.items(), key=str))
                              if element else ()))
            seen.append(nodes)
        return seen

    def whole(self, edit):
        """Runs edit(), one that moves elements (or copies them in): where one of libxml2's allocations fails (the
        injection mode), a MemoryError from it must leave the trees as they were."""
        if not self.ctx.injected:
            return edit()
        before = self.fingerprint()
        try:
            return edit()
        except MemoryError:
            after = self.fingerprint()
            if after != before:
                changed = [i for i, (a, b) in enumerate(zip(before, after)) if a != b]
                if any(node[0] == "entity" for i in changed for node in before[i] + after[i]):
                    self.ctx.fact("kept-references-moved")
                self.ctx.fail("not-whole", "an edit raised MemoryError with a tree changed")
            raise

    def node(self):
        """An existing node or a new one, as the thing to insert."""
        if self.ctx.chance(0.6):
            return self.element(only_elements=False)
        node = None
        with self.ctx.tolerate(*EDIT_ERRORS):
            node = self.new_node()
        return node if node is not None else self.ctx.k.Element("fallback")


def names_and_form(ctx, el):
    """What a move or a copy must not change: the tag, the attributes, and the subtree in Clark notation
    (prefixes may change, namespaces may not)."""
    k = ctx.k
    attrib = sorted(el.items()) if kind_of(k, el) == "element" else None
    return el.tag, attrib, checks.tree_form(k, el)


ATTRIBUTE_ENTITY = re.compile(r'="[^"]*&(?!(?:amp|lt|gt|quot|apos|#[0-9]+|#x[0-9a-fA-F]+);)[^;"]+;')


def attribute_entities(ctx, el):
    """Whether attribute values below el hold entity references (kept by resolve_entities=False)."""
    k = ctx.k
    if kind_of(k, el) != "element":
        return False
    return ATTRIBUTE_ENTITY.search(k.tostring(el, encoding="unicode", with_tail=False)) is not None


def expect_kept(ctx, what, before, after):
    if any(node[0] == "entity" for node in before[2]):
        # a reference whose name the new document declares otherwise gives way to its text (the text reads on)
        before, after = before[:2] + ([],), after[:2] + ([],)
    if before[0] != after[0]:
        ctx.fail("mismatch", f"{what} changed the tag {before[0]!r} to {after[0]!r}")
    if before[1] != after[1]:
        ctx.fail("mismatch", f"{what} changed the attributes {before[1]!r} to {after[1]!r}")
    if before[2] != after[2]:
        i = next(n for n, (a, b) in enumerate(zip(before[2] + [None], after[2] + [None])) if a != b)
        ctx.fail("mismatch", f"{what} changed node {i} of the subtree from "
                             f"{(before[2] + [None])[i]!r} to {(after[2] + [None])[i]!r}")


def op_append(st):
    parent, child = st.element(), st.node()
    st.ctx.log(f"append {child.tag!r} to {parent.tag!r}")
    st.whole(lambda: parent.append(child))


def op_insert(st):
    parent, child = st.element(), st.node()
    index = st.ctx.choice([0, 1, -1, 5, -100, 100, len(parent)])
    st.ctx.log(f"insert {child.tag!r} into {parent.tag!r} at {index}")
    st.whole(lambda: parent.insert(index, child))


def op_remove(st):
    child = st.element(only_elements=False)
    parent = child.getparent() if st.ctx.chance(0.9) else st.element()
    if parent is None:
        return
    st.ctx.log(f"remove {child.tag!r} from {parent.tag!r}")
    st.whole(lambda: parent.remove(child))
    if st.ctx.chance(0.5):
        st.loose.append(child)


def op_replace(st):
    old = st.element(only_elements=False)
    parent = old.getparent()
    if parent is None:
        return
    new = st.node()
    st.ctx.log(f"replace {old.tag!r} by {new.tag!r}")
    st.whole(lambda: parent.replace(old, new))


def op_sibling(st):
    el, other = st.element(only_elements=False), st.node()
    if st.ctx.chance(0.5):
        st.ctx.log(f"addnext {other.tag!r} after {el.tag!r}")
        st.whole(lambda: el.addnext(other))
    else:
        st.ctx.log(f"addprevious {other.tag!r} before {el.tag!r}")
        st.whole(lambda: el.addprevious(other))


def op_text(st):
    ctx, k = st.ctx, st.ctx.k
    el = st.element(only_elements=False)
    value = st.text()
    if ctx.chance(0.15) and value is not None:
        value = k.CDATA(value)
    which = ctx.choice(["text", "tail"])
    ctx.log(f"{which} of {el.tag!r} = {value!r}")
    setattr(el, which, value)


def op_attrib(st):
    ctx = st.ctx
    el = st.element()
    op = ctx.choice(["set", "set", "del", "clear", "update", "pop"])
    name = st.attr_name()
    ctx.log(f"attrib {op} {name!r} on {el.tag!r}")
    if op == "set":
        el.set(name, st.text() or "v")
    elif op == "del":
        del el.attrib[ctx.choice(list(el.keys()) or [name])]
    elif op == "clear":
        el.attrib.clear()
    elif op == "update":
        el.attrib.update(st.attrib())
    else:
        el.attrib.pop(name, None)


def op_tag(st):
    el = st.element()
    if kind_of(st.ctx.k, el) == "entity":
        # a reference renamed to a name its document may not declare waits for a declaration copied in
        name = st.ctx.choice(["e", "n", "m", "z", "w"])
        st.ctx.log(f"name of the reference {el.name!r} = {name!r}")
        el.name = name
        return
    tag = st.tag()
    st.ctx.log(f"tag of {el.tag!r} = {tag!r}")
    el.tag = tag


def op_subelement(st):
    k = st.ctx.k
    parent = st.element()
    tag = st.tag()
    st.ctx.log(f"SubElement({parent.tag!r}, {tag!r})")
    k.SubElement(parent, tag, st.attrib(), nsmap=st.nsmap()).text = st.text()


def op_clear(st):
    el = st.element(only_elements=False)
    keep = st.ctx.chance(0.5)
    st.ctx.log(f"clear {el.tag!r} keep_tail={keep}")
    el.clear(keep_tail=keep)


def op_copy(st):
    ctx = st.ctx
    el = st.element(only_elements=False)
    deep = ctx.chance(0.7)
    before = names_and_form(ctx, el)
    if attribute_entities(ctx, el):
        ctx.fact("attribute-entity-ref")
    dup = copy.deepcopy(el) if deep else copy.copy(el)
    ctx.log(f"{'deep' if deep else 'shallow'} copy of {el.tag!r}")
    expect_kept(ctx, "copying", before, names_and_form(ctx, dup))
    target = st.element()
    ctx.log(f"append the copy to {target.tag!r}")
    st.whole(lambda: target.append(dup))


def op_move(st):
    """An element moves to another document and keeps its names and canonical form."""
    ctx = st.ctx
    el = st.element()
    if el.getparent() is None and el in st.roots:
        return
    targets = [r for r in st.roots if r.getroottree() is not el.getroottree()]
    if not targets:
        return
    target = ctx.choice([n for _, n in zip(range(MAX_NODES), ctx.choice(targets).iter())
                         if kind_of(ctx.k, n) == "element"])
    before = names_and_form(ctx, el)
    if attribute_entities(ctx, el):
        ctx.fact("attribute-entity-ref")
    ctx.log(f"move {el.tag!r} into {target.tag!r} of another document")
    st.whole(lambda: target.append(el))
    expect_kept(ctx, "moving between documents", before, names_and_form(ctx, el))


def declared_where_it_is(k, el):
    """Whether the output of el's document covers el's references: el stands in that document's tree, or its
    document declares every name el's subtree refers to."""
    top = el
    while top.getparent() is not None:
        top = top.getparent()
    tree = el.getroottree()
    if top is tree.getroot():
        return True
    declared = set()
    for dtd in (tree.docinfo.internalDTD, tree.docinfo.externalDTD):
        if dtd is not None:
            declared.update(entity.name for entity in dtd.iterentities())
    return all(n.text[1:-1] in declared or n.text in PREDEFINED_OR_CHARACTER or n.text.startswith("&#")
               for _, n in zip(range(MAX_NODES * 4), el.iter()) if kind_of(k, n) == "entity")


def op_move_references(st):
    """An element holding kept entity references (or a reference itself) moves or is copied into another
    document: a tree whose output parsed before (with its entities replaced) still parses, and reads the text a
    fresh parse of it reads."""
    ctx, k = st.ctx, st.ctx.k
    holders = [e for e in st.elements()
               if kind_of(k, e) == "entity" or (kind_of(k, e) == "element" and any(
                   kind_of(k, d) == "entity" for _, d in zip(range(MAX_NODES), e.iter())))]
    if not holders:
        return
    el = ctx.choice(holders)
    tops = [r for r in st.roots if r.getroottree() is not el.getroottree()]
    if not tops:
        return
    tree = ctx.choice(tops).getroottree()
    target = ctx.choice([n for _, n in zip(range(MAX_NODES), tree.iter()) if kind_of(k, n) == "element"])
    resolving = k.XMLParser(huge_tree=True)

    def fresh(of):
        with ctx.tolerate(k.XMLSyntaxError, k.SerialisationError, AssertionError):
            return k.XML(k.tostring(of), resolving)
        return None

    # (references that read nothing where they are, as in a recovered parse, have nothing to keep reading; an
    # Entity() of a name that el's document never declared, in a subtree out of its tree, which the output of
    # that tree leaves out, writes a reference that never parsed, wherever it goes)
    parsed_before = (fresh(tree) is not None and fresh(el.getroottree()) is not None
                     and declared_where_it_is(k, el))
    how = ctx.choice(["append", "insert", "copy", "replace"])
    ctx.log(f"{how} {el.tag!r} (holding entity references) into {target.tag!r} of another document")
    if how == "append":
        st.whole(lambda: target.append(el))
    elif how == "insert":
        st.whole(lambda: target.insert(0, el))
    elif how == "copy":
        dup = copy.deepcopy(el)
        st.whole(lambda: target.append(dup))
    else:
        old = k.SubElement(target, "old")
        st.whole(lambda: target.replace(old, el))
    if not parsed_before:
        return
    ctx.begin_check()
    checks.churn(k)  # (what a reference still read in its old document would be taken by new nodes)
    with ctx.tolerate(k.SerialisationError) as t:
        written = k.tostring(tree)
    if t.caught is not None:
        return
    try:
        again = k.XML(written, resolving)
    except k.XMLSyntaxError as e:
        if "not defined" not in str(e):
            return  # (a reference to an external entity, an xml:id that is no name: not the references' doing)
        if b"<!DOCTYPE" not in written and tree.docinfo.internalDTD is not None:
            return  # (a DOCTYPE named after another root element, which a rename replaced, is not written)
        ctx.fail("reparse", f"a tree that kept entity references from another document does not parse again: "
                            f"{e}\n--- output (start) ---\n{written[:1500]!r}")
    if any(kind_of(k, n) == "entity" and n.text in PREDEFINED_OR_CHARACTER or n.text.startswith("&#")
           for _, n in zip(range(MAX_NODES), tree.iter()) if kind_of(k, n) == "entity"):
        return  # (Entity("amp"), Entity("#233") read as nothing in a tree, as their characters parsed)
    read = tree.xpath("string()")
    if "\r" in read:
        return  # (a CDATA section cannot escape a carriage return, a text can)
    if again.xpath("string()") != read:
        ctx.fail("mismatch", "entity references that joined another document read otherwise than a fresh parse: "
                 + checks.show_difference(read, again.xpath("string()"), "tree", "parsed"))


def op_strip(st):
    ctx, k = st.ctx, st.ctx.k
    top = ctx.choice(st.roots + st.loose)
    names = [ctx.choice(LOCALS + ["*", "{urn:a}*", "{*}a", k.Comment, k.ProcessingInstruction, k.Entity])
             for _ in range(ctx.choice([1, 2]))]
    op = ctx.choice(["tags", "elements", "attributes"])
    ctx.log(f"strip_{op} {names!r} on {top.tag!r}")
    if op == "tags":
        k.strip_tags(top, *names)
    elif op == "elements":
        k.strip_elements(top, *names, with_tail=ctx.chance(0.5))
    else:
        k.strip_attributes(top, *[n for n in names if isinstance(n, str)])


def op_cleanup(st):
    ctx, k = st.ctx, st.ctx.k
    top = ctx.choice(st.roots + st.loose)
    top_nsmap = {ctx.choice(PREFIXES): ctx.choice(URIS)} if ctx.chance(0.4) else None
    keep = [ctx.choice(["a", "b", "p"])] if ctx.chance(0.3) else None
    ctx.log(f"cleanup_namespaces on {top.tag!r} top_nsmap={top_nsmap} keep={keep}")
    before = names_and_form(ctx, top) if kind_of(k, top) == "element" else None
    k.cleanup_namespaces(top, top_nsmap=top_nsmap, keep_ns_prefixes=keep)
    if before is not None:
        after = names_and_form(ctx, top)
        if before[0] != after[0] or before[1] != after[1]:
            expect_kept(ctx, "cleanup_namespaces", before, after)


def op_indent(st):
    ctx, k = st.ctx, st.ctx.k
    top = ctx.choice(st.roots + st.loose)
    space, level = ctx.choice(["  ", "\t", "", " x "]), ctx.choice([0, 1, 3, -1])
    ctx.log(f"indent {top.tag!r} space={space!r} level={level}")
    k.indent(top if ctx.chance(0.7) else top.getroottree(), space=space, level=level)


def op_slice(st):
    ctx = st.ctx
    el = st.element()
    n = len(el)
    i, j = ctx.choice([0, 1, n, -1]), ctx.choice([n, 1, 2, -1])
    op = ctx.choice(["set", "del", "reverse", "item"])
    ctx.log(f"slice {op} [{i}:{j}] on {el.tag!r}")
    if op == "set":
        # now and then more items from other documents than one operation may hold at once
        count = ctx.choice([0, 1, 2, 2, 2, 70])
        items = [st.node() if count < 70 or ctx.chance(0.1) else ctx.k.Element("m%d" % n) for n in range(count)]

        def assign():
            el[i:j] = items
        # (items from more documents than it holds at once are taken out of their trees one at a time first)
        if count < 70:
            st.whole(assign)
        else:
            assign()
    elif op == "del":
        del el[i:j]
    elif op == "reverse":
        items = list(el)[::-1]

        def assign():
            el[:] = items
        st.whole(assign)
    else:
        item = st.node()
        st.whole(lambda: el.__setitem__(i, item))


def op_extend(st):
    el = st.element()
    items = [st.node() for _ in range(st.ctx.choice([1, 2, 3]))]
    st.ctx.log(f"extend {el.tag!r} with {[i.tag for i in items]!r}")
    # (it takes them one at a time: those before a failure stay moved)
    if len(items) == 1:
        st.whole(lambda: el.extend(items))
    else:
        el.extend(items)


def op_docinfo(st):
    ctx = st.ctx
    tree = ctx.choice(st.roots).getroottree()
    field = ctx.choice(["public_id", "system_url", "URL"])
    value = ctx.choice([None, "", "-//X//Y//EN", "http://example.org/x.dtd", "has\"quote", "has'both\"",
                        "file.dtd"])
    ctx.log(f"docinfo.{field} = {value!r}")
    with ctx.tolerate(AssertionError):  # a tree whose root moved away has no DocInfo
        setattr(tree.docinfo, field, value)


def op_clear_doctype(st):
    """DocInfo.clear(): the tree writes no DOCTYPE from now on, and its entity references (kept by
    resolve_entities=False) read as what they read through it, as do those of the subtrees cut out of it: every
    reader of a detached element reads its text alike, XPath's string() (which looks the names up in the
    document) as canonical XML (which follows each reference to its declaration)."""
    ctx, k = st.ctx, st.ctx.k
    root = ctx.choice(st.roots)

    def readings(el):
        """What el reads in XPath and written canonically, or None where it has no canonical form."""
        if not isinstance(el.tag, str):
            return None
        try:  # (a reference to an undeclared name has no text to write, nor a namespace URI that is relative)
            canonical = k.fromstring(k.tostring(el, method="c14n"), ctx.reparser).xpath("string()")
        except (k.C14NError, k.XMLSyntaxError):
            return None
        return el.xpath("string()"), canonical

    # the detached elements whose readers agree before: they must agree after
    agreeing = [el for el in st.loose if (r := readings(el)) is not None and r[0] == r[1]]
    ctx.log(f"docinfo.clear() of the tree of {root.tag!r}")
    # (AssertionError: a tree whose root moved away has no DocInfo; KruxError: references past the bound)
    with ctx.tolerate(AssertionError, k.KruxError):
        root.getroottree().docinfo.clear()
    checks.churn(k)  # what the clear freed is taken by new nodes
    check_xml_output(ctx, root.getroottree(), "xml")
    for el in agreeing:
        r = readings(el)
        if r is not None and r[0] != r[1]:
            ctx.fail("mismatch", f"after docinfo.clear(), a detached {el.tag!r} reads {r[0][:200]!r} in XPath, "
                                 f"{r[1][:200]!r} written canonically")


def op_drop(st):
    """Forgets loose elements and collects: a detached subtree goes with its last proxy."""
    ctx = st.ctx
    if st.loose:
        ctx.log(f"drop {len(st.loose)} loose elements")
        st.loose = [e for e in st.loose if ctx.chance(0.3)]
    gc.collect()


def op_xinclude(st, rng):
    """Include elements whose fallbacks replace them are processed below an element: each becomes a start marker
    that keeps its proxy (kept alive, never picked: a marker cannot move) and moves along with its ancestors. Its
    choices come from rng, not the case's: the cases it does not run in edit as before it came."""
    ctx, k = st.ctx, st.ctx.k
    el = rng.choice(st.elements())
    if kind_of(k, el) != "element":
        return
    count = rng.choice([1, 3])
    ctx.log(f"xinclude of {count} fallbacks below {el.tag!r}")
    for i in range(count):
        with ctx.tolerate(*EDIT_ERRORS):
            include = k.SubElement(el, "{http://www.w3.org/2001/XInclude}include",
                                   href=os.path.join(ctx.tmpdir, "missing-%d.xml" % i))
            k.SubElement(include, "{http://www.w3.org/2001/XInclude}fallback").append(k.Element("fallback"))
            st.markers.append(include)
    with ctx.tolerate(k.XIncludeError):
        k.XInclude()(el)


def op_tree(st):
    """An element becomes the root of a new tree view; its tree is written."""
    ctx, k = st.ctx, st.ctx.k
    el = st.element()
    ctx.log(f"ElementTree({el.tag!r}) written")
    tree = k.ElementTree(el)
    check_xml_output(ctx, tree, "xml")


OPS = [
    (op_append, 5), (op_insert, 3), (op_remove, 4), (op_replace, 2), (op_sibling, 3), (op_text, 4),
    (op_attrib, 4), (op_tag, 2), (op_subelement, 3), (op_clear, 1), (op_copy, 2), (op_move, 3),
    (op_strip, 1), (op_cleanup, 1), (op_indent, 1), (op_slice, 2), (op_extend, 1), (op_docinfo, 1),
    (op_clear_doctype, 1), (op_drop, 1), (op_tree, 1), (op_move_references, 2),
]
_FUNCS = [f for f, _ in OPS]
_WEIGHTS = [w for _, w in OPS]
def id_values(st):
    """What an ID of the case may be: every attribute value in the case's trees and every value the edits
    may set, whole and split into words."""
    values = {t for t in TEXTS if t} | {"v"}
    for el in st.elements():
        if kind_of(st.ctx.k, el) == "element":
            values.update(el.values())
    words = {w for v in values for w in v.split()}
    return sorted(values), " ".join(sorted(words))


def check_ids_twice(st, values, words):
    """The IDs of each tree, through XPath's id() and the ID mapping, asked twice with other allocations in
    between (some of them in the same tree): a record left behind by an element or attribute the edits
    removed names whatever comes next at its address."""
    ctx, k = st.ctx, st.ctx.k
    # (AssertionError: a tree whose root element moved away)
    refusals = (ValueError, TypeError, LookupError, AssertionError)
    for top in st.roots:
        tree = top.getroottree()
        host = tree.getroot() if ctx.chance(0.5) else None
        if host is not None and kind_of(k, host) != "element":
            host = None
        ctx.log(f"IDs of the tree of {top.tag!r}, twice{' (churn in the tree)' if host is not None else ''}")
        checks.check_twice(ctx, "id() of an edited tree", lambda: tree.xpath("id($v)", v=words),
                           lambda found: [id(el) for el in found], refusals, host)

        def mapping():
            ids = k._IDDict(tree)
            return sorted(ids.items()), [ids.get(v) for v in values]

        checks.check_twice(ctx, "the ID mapping of an edited tree", mapping,
                           lambda got: ([(key, id(el)) for key, el in got[0]], [id(el) for el in got[1]]),
                           refusals, host)


def run(ctx):
    st = State(ctx)
    values, words = id_values(st)
    aside = random.Random(repr(ctx.rng.getstate()))  # (drawing nothing from the case's own choices)
    xinclude_at = aside.randrange(40) if aside.random() < 0.25 else None
    for step in range(ctx.choice([5, 10, 20, 40])):
        op = ctx.rng.choices(_FUNCS, _WEIGHTS)[0]
        with ctx.tolerate(*EDIT_ERRORS):
            op(st)
        if step == xinclude_at:
            op_xinclude(st, aside)
        if ctx.chance(0.2):
            el = st.element()
            check_structure(ctx, el.getparent() if el.getparent() is not None else el)
    check_ids_twice(st, values, words)
    for top in st.roots + st.loose[:3]:
        check_structure(ctx, top)
        check_xml_output(ctx, top.getroottree() if ctx.chance(0.5) else top, "xml")
        if ctx.chance(0.3):
            checks.check_c14n(ctx, top, "xml")
