"""XPath: expressions built from the document's own names and XPath's syntax (then sometimes mutated),
evaluated through every entry point (`xpath()` on elements and trees, `XPath`, `ETXPath`, the evaluators,
text and bytes), with variables and extension functions. The entry points must agree; node-sets come
in document order without repeats, and `count()`, `boolean()` and `string()` of a path agree with the
node-set it selects. A compiled XPath or a kept evaluator whose functions come through prefixes bound per
call gives the same result on every call. The EXSLT regular-expression functions must answer what Python's
`re` answers for the same pattern, and CSS selectors must select what a plain walk of the tree selects."""
import math
import re

import checks

from checks import MAX_NODES, check_structure, check_xml_output, kind_of
from targets.serialize import parse_any

FUZZ_NS = "urn:krux-fuzz"
EXSLT = {"re": "http://exslt.org/regular-expressions", "math": "http://exslt.org/math",
         "set": "http://exslt.org/sets", "str": "http://exslt.org/strings"}
EXPR_CHARS = "[]/@=\"'()*.:|,$<>!-+0123456789 abnxyz{}\u00e9"
AXES = ["child", "descendant", "descendant-or-self", "parent", "ancestor", "ancestor-or-self", "self",
        "following-sibling", "preceding-sibling", "following", "preceding", "attribute", "namespace"]
COSTLY = ("//", "descendant", "following", "preceding", "ancestor")  # each one can walk the whole tree
FUNCS_1 = ["string", "string-length", "normalize-space", "boolean", "not", "number", "floor", "ceiling",
           "round", "f"]
FUNCS_2 = ["concat", "contains", "starts-with", "substring-before", "substring-after", "fx:n"]
OPS = [" or ", " and ", " = ", " != ", " < ", " <= ", " > ", " >= ", " + ", " - ", " * ", " div ",
       " mod "]
XPATH_ERRORS = ("XPathError",)


class Names:
    """What the document offers to build expressions from, and the prefixes given to its namespaces."""

    def __init__(self, ctx, root):
        k = ctx.k
        self.tags, self.attrs, self.texts, self.pis = set(), set(), set(), set()
        self.uris = {}
        self.elements = []
        self.entities = False   # entity references: libxml2's following/preceding axes loop on them
        for _, node in zip(range(MAX_NODES), root.iter()):
            kind = kind_of(k, node)
            if kind == "entity":
                self.entities = True
            if kind == "pi":
                self.pis.add(node.target)
            if kind != "element":
                continue
            self.elements.append(node)
            self.tags.add(node.tag)
            for key, value in node.items():
                self.attrs.add(key)
                if len(value) < 30:
                    self.texts.add(value)
            if node.text and len(node.text) < 30:
                self.texts.add(node.text)
        for name in sorted(self.tags | self.attrs):
            if name.startswith("{"):
                uri = name[1:].split("}", 1)[0]
                self.uris.setdefault(uri, f"n{len(self.uris)}")
        self.tags, self.attrs = sorted(self.tags) or ["x"], sorted(self.attrs) or ["a"]
        self.texts, self.pis = sorted(self.texts) or ["t"], sorted(self.pis)
        self.namespaces = {prefix: uri for uri, prefix in self.uris.items()}
        self.namespaces.update(EXSLT, fx=FUZZ_NS)
        # the document's own prefixes as well, where they do not clash
        for prefix, uri in root.nsmap.items():
            if prefix and prefix not in self.namespaces and uri:
                self.namespaces[prefix] = uri

    def qname(self, ctx, name, clark):
        """A name test for a Clark name: prefixed, or in {uri} notation for ETXPath."""
        if not name.startswith("{"):
            return name
        uri, loc = name[1:].split("}", 1)
        return f"{{{uri}}}{loc}" if clark else f"{self.uris[uri]}:{loc}"


def literal(text):
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    return "'v'"


class Gen:
    """Random XPath expressions over a document's names; `clark` writes names in {uri} notation."""

    def __init__(self, ctx, names, clark=False, cheap=False):
        self.ctx = ctx
        self.names = names
        self.clark = clark
        self.cheap = cheap          # a big tree: at most one step that may walk all of it
        self.costly = 0

    def allow_costly(self):
        if self.cheap and self.costly >= 1:
            return False
        self.costly += 1
        return True

    def tag(self):
        return self.names.qname(self.ctx, self.ctx.choice(self.names.tags), self.clark)

    def attr(self):
        return self.names.qname(self.ctx, self.ctx.choice(self.names.attrs), self.clark)

    def text(self):
        return literal(self.ctx.choice(self.names.texts))

    def node_test(self, axis):
        ctx = self.ctx
        r = ctx.rng.random()
        if axis == "attribute":
            return self.attr() if r < 0.7 else "*"
        if axis == "namespace":
            return ctx.choice(["*", "xml", "p", "n0"])
        if r < 0.55:
            return self.tag()
        if r < 0.7:
            return "*"
        if r < 0.75 and self.names.uris:
            uri = ctx.choice(sorted(self.names.uris))
            return f"{{{uri}}}*" if self.clark else f"{self.names.uris[uri]}:*"
        tests = ["node()", "text()", "comment()", "processing-instruction()"]
        if self.names.pis:
            tests.append(f"processing-instruction({literal(ctx.choice(self.names.pis))})")
        return ctx.choice(tests)

    def step(self, depth):
        ctx = self.ctx
        r = ctx.rng.random()
        if r < 0.45:
            s = ctx.choice([self.tag(), self.tag(), "*", "text()", "node()", "comment()"])
        elif r < 0.6:
            s = ctx.choice(["@" + self.attr(), "@*", "..", "."])
        else:
            axis = ctx.choice(AXES)
            if any(c in axis for c in COSTLY) and not self.allow_costly():
                axis = "child"
            s = f"{axis}::{self.node_test(axis)}"
        if s not in ("..", ".") and ctx.chance(0.35):
            s += self.predicate(depth)
            if ctx.chance(0.15):
                s += self.predicate(depth)
        return s

    def predicate(self, depth):
        ctx = self.ctx
        kind = ctx.choice(["num", "last", "pos", "attr", "attr-value", "child", "text", "count", "expr", "absolute"])
        if kind == "num":
            return f"[{ctx.choice([1, 1, 2, 3, 0, -1, 1.5])}]"
        if kind == "last":
            return ctx.choice(["[last()]", "[last()-1]", "[position() = last()]"])
        if kind == "pos":
            return f"[position() {ctx.choice(['<', '>', '!=', '<='])} {ctx.choice([1, 2, 3])}]"
        if kind == "attr":
            return f"[@{self.attr()}]"
        if kind == "attr-value":
            return f"[@{self.attr()} = {self.text()}]"
        if kind == "child":
            return f"[{self.tag()}]"
        if kind == "text":
            return f"[. = {self.text()}]"
        if kind == "count":
            return f"[count(*) {ctx.choice(['>', '=', '<'])} {ctx.choice([0, 1, 2])}]"
        if kind == "absolute":
            return self.absolute_predicate(depth)
        return f"[{self.expr(depth + 1)}]"

    def absolute_predicate(self, depth=0):
        """A predicate that reads from the document's root: libxml2 takes `/` there from each node's document."""
        ctx = self.ctx
        tag = self.tag()
        forms = [f"[/{tag}]", f"[not(/{tag})]", f"[/*/{tag}]", f"[name(/*) = {literal(tag)}]", "[/*]",
                 f"[count(/*/*) {ctx.choice(['>', '=', '<'])} {ctx.choice([0, 1, 2])}]"]
        if depth < 2:
            forms.append(f"[/{self.step(depth + 1)}]")
        if self.allow_costly():
            forms += [f"[count(/descendant::{tag}) {ctx.choice(['>', '=', '<'])} {ctx.choice([0, 1, 2])}]",
                      f"[//{tag}]"]
        return ctx.choice(forms)

    def path(self, depth=0):
        """A location path: always a node-set when it evaluates at all."""
        ctx = self.ctx
        r = ctx.rng.random()
        if r < 0.25:
            start = "/"
        elif r < 0.4 and self.allow_costly():
            start = "//"
        elif r < 0.5:
            start = "./"
        elif r < 0.55 and depth < 2:
            start = "$nodes/"
        elif r < 0.6 and depth < 2:
            start = f"({self.path(depth + 1)})/"
        else:
            start = ""
        steps = []
        for _ in range(ctx.choice([1, 1, 2, 2, 3, 4])):
            steps.append(self.step(depth))
        sep = ["/"]
        if self.cheap is False or self.costly == 0:
            sep.append("//")
        out = start
        for i, s in enumerate(steps):
            if i:
                joiner = ctx.choice(sep)
                if joiner == "//":
                    self.costly += 1
                out += joiner
            out += s
        if ctx.chance(0.1) and depth < 2:
            out += " | " + self.path(depth + 1)
        return out

    def expr(self, depth=0):
        ctx = self.ctx
        if depth > 3:
            return ctx.choice([self.text(), str(ctx.choice([0, 1, 2.5, -3])), "$s", "$n", "true()"])
        r = ctx.rng.random()
        if r < 0.35:
            return self.path(depth + 1)
        if r < 0.5:
            f = ctx.choice(FUNCS_1)
            return f"{f}({self.expr(depth + 1)})"
        if r < 0.58:
            f = ctx.choice(FUNCS_2)
            return f"{f}({self.expr(depth + 1)}, {self.expr(depth + 1)})"
        if r < 0.66:
            f = ctx.choice(["count", "sum", "name", "local-name", "namespace-uri", "math:max", "math:min",
                            "set:distinct", "str:concat", "ctxnode-or-path"])
            if f == "ctxnode-or-path":
                return "fx:ctx()" if ctx.chance(0.5) else f"f({self.path(depth + 1)})"
            return f"{f}({self.path(depth + 1)})"
        if r < 0.76:
            return f"{self.expr(depth + 1)}{ctx.choice(OPS)}{self.expr(depth + 1)}"
        if r < 0.8:
            return f"-{self.expr(depth + 1)}"
        if r < 0.86:
            return ctx.choice(["$s", "$n", "$b", "$nodes", "$v", "position()", "last()", "true()",
                               "false()", "fx:edit()"])
        if r < 0.92:
            return ctx.choice([f"substring({self.expr(depth + 1)}, {ctx.choice([0, 1, 2, 1.5, -1])})",
                               f"substring({self.text()}, 2, {ctx.choice([1, 3, 0, -1])})",
                               f"translate({self.expr(depth + 1)}, 'ab', 'x')",
                               f"lang({literal(ctx.choice(['en', 'de', '']))})",
                               f"id({literal(ctx.choice(['i1', 'i1 x', '']))})",
                               f"str:tokenize({self.text()}, ' ')",
                               f"set:difference({self.path(depth + 1)}, {self.path(depth + 1)})",
                               f"re:test({self.expr(depth + 1)}, {literal(ctx.choice(['^a', '.', '[x-z]+']))})"])
        return ctx.choice([self.text(), str(ctx.choice([0, 1, 2, 2.5, -1, 1e308])), "'{'", "''"])


def mutate_expr(ctx, expr):
    chars = list(expr)
    for _ in range(ctx.choice([1, 1, 2, 3])):
        i = ctx.rng.randrange(len(chars) + 1)
        op = ctx.rng.random()
        if op < 0.4:
            chars.insert(i, ctx.choice(EXPR_CHARS))
        elif op < 0.7 and chars:
            del chars[min(i, len(chars) - 1)]
        elif chars:
            chars[min(i, len(chars) - 1)] = ctx.choice(EXPR_CHARS)
    out = "".join(chars)
    if ctx.chance(0.1):
        out = ctx.choice(["(", ")", "[", "//", "/", "@", "$", "$undefined", "f(", "nope:x", "x:", "1 div 0",
                          "'", "..[", "node()[", "count(", "::", "fx:nothing()", "-", "|"]) + out
    return out


# ---- results -------------------------------------------------------------------------------------------

def in_doc(node, doc_root, pos=None):
    """Whether the node is part of the document's tree (extension function results may live in the
    same document without being linked into its tree); pos: the document's positions, when known."""
    if pos is not None:
        return ("node", id(node)) in pos
    try:
        if node.getroottree().getroot() is not doc_root:
            return False
        top = node
        for _ in range(MAX_NODES * 4):
            parent = top.getparent()
            if parent is None:
                break
            top = parent
        return top is doc_root or any(s is top for s in doc_root.itersiblings()) or \
            any(s is top for s in doc_root.itersiblings(preceding=True))
    except (AttributeError, TypeError):
        return False


def normal(k, value, doc_root, keep, pos=None):
    """A comparable form of an XPath result: nodes of the document by identity, others by content (keep
    holds the proxies whose ids are used, so that no other proxy takes their id meanwhile)."""
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, float):
        return ("float", "nan" if math.isnan(value) else value)
    if isinstance(value, str):
        parent = getattr(value, "getparent", None)
        owner = parent() if parent else None
        keep.append(owner)
        flags = (getattr(value, "is_attribute", None), getattr(value, "is_text", None),
                 getattr(value, "is_tail", None), getattr(value, "attrname", None))
        if owner is not None and not in_doc(owner, doc_root, pos):
            owner = ("elsewhere", owner.tag)
        return ("str", str(value), flags, id(owner) if owner is not None and not isinstance(owner, tuple)
                else owner)
    if isinstance(value, tuple):
        return ("ns",) + value
    if isinstance(value, list):
        return ("list", [normal(k, v, doc_root, keep, pos) for v in value])
    if hasattr(value, "tag"):
        if in_doc(value, doc_root, pos):
            return ("node", id(value))
        return ("node-elsewhere", str(value.tag), value.text)
    return ("other", type(value).__name__, repr(value)[:80])


def document_positions(k, root):
    """Position in document order of each node of the document (elements, comments, PIs, and the texts,
    tails and attributes of elements: ("text", id) / ("tail", id) / ("attr", id) keys), or None when the
    tree is too big. The nodes are kept, so that their proxies (and ids) stay the same."""
    siblings_before = list(root.itersiblings(preceding=True))[::-1]
    siblings_after = list(root.itersiblings())
    pos = {}
    kept = []
    n = 0
    stack = [(s, False) for s in reversed(siblings_after)] + [(root, False)] + \
            [(s, False) for s in reversed(siblings_before)]
    while stack:
        node, closing = stack.pop()
        n += 1
        if n > MAX_NODES * 4:
            return None
        if closing:
            pos[("tail", id(node))] = n
            continue
        kept.append(node)
        pos[("node", id(node))] = n
        stack.append((node, True))
        if kind_of(k, node) == "element":
            pos[("attr", id(node))] = n
            pos[("text", id(node))] = n
            stack.extend((c, False) for c in reversed(list(node)))
    pos["kept"] = kept
    return pos


def position_of(k, item, pos, doc_root):
    if isinstance(item, tuple):
        return None
    if isinstance(item, str):
        parent = getattr(item, "getparent", None)
        owner = parent() if parent else None
        if owner is None or not in_doc(owner, doc_root, pos):
            return None
        key = "attr" if item.is_attribute else "tail" if item.is_tail else "text"
        return pos.get((key, id(owner)))
    if hasattr(item, "tag") and item.getroottree().getroot() is doc_root:
        key = ("node", id(item))
        if key in pos:
            return pos[key]
        return "missing" if in_doc(item, doc_root) else None
    return None


def string_value(k, item):
    """XPath's string() of one node, from the tree's own view of it."""
    if isinstance(item, tuple):
        return item[1]
    if isinstance(item, str):
        return str(item)
    kind = kind_of(k, item)
    if kind == "element":
        return "".join(item.itertext())
    if kind in ("comment", "pi"):
        return item.text or ""
    return None


def check_node_set(ctx, expr, result, doc_root, pos):
    """A node-set in document order without repeats."""
    k = ctx.k
    if pos is None:
        return
    last = 0
    seen = set()
    for i, item in enumerate(result):
        if hasattr(item, "tag") and in_doc(item, doc_root, pos):
            if id(item) in seen:
                ctx.fail("mismatch", f"{expr!r} returns node {i} ({item!r}) twice")
            seen.add(id(item))
        p = position_of(k, item, pos, doc_root)
        if p == "missing":
            ctx.fail("mismatch", f"{expr!r} returns {item!r}, a node of the document that a walk of the "
                                 f"tree does not reach")
        if p is None:
            continue
        if p < last:
            ctx.fail("mismatch", f"{expr!r} returns node {i} ({item!r}) out of document order")
        last = p


# ---- the evaluation environment ------------------------------------------------------------------------

class Env:
    """Variables and extension functions of one case; the extension functions record misbehaviour."""

    def __init__(self, ctx, names, root):
        self.ctx = ctx
        self.root = root
        self.edited = []
        elements = names.elements
        self.variables = {
            "s": ctx.choice(names.texts), "n": ctx.choice([0, 1, 2.5, -1.0, float("nan"), 10 ** 6]),
            "b": ctx.chance(0.5),
            "nodes": [ctx.choice(elements) for _ in range(ctx.choice([0, 1, 3]))] if elements else [],
        }
        self.variables["v"] = ctx.choice(list(self.variables.values()) + ["", "a b"])
        self.extensions = {(None, "f"): self.identity, (FUZZ_NS, "n"): self.count,
                           (FUZZ_NS, "ctx"): self.context_node, (FUZZ_NS, "edit"): self.edit}

    @staticmethod
    def identity(_, value):
        return value

    @staticmethod
    def count(_, *args):
        return float(len(args))

    @staticmethod
    def context_node(context):
        return context.context_node

    def edit(self, context):
        """Changing the document under evaluation must be refused with RuntimeError."""
        k = self.ctx.k
        node = context.context_node
        op = self.ctx.choice(["append", "text", "set", "remove"])
        try:
            if op == "append":
                self.root.append(k.Element("added"))
            elif op == "text":
                self.root.text = "changed"
            elif op == "set":
                self.root.set("changed", "1")
            elif node is not None and node.getparent() is not None:
                node.getparent().remove(node)
            else:
                return True
        except RuntimeError:
            return True
        self.edited.append(op)
        return False


def evaluate(ctx, how, expr, target, names, env, smart):
    """One evaluation through one entry point."""
    k = ctx.k
    ns = names.namespaces
    ext = env.extensions
    variables = env.variables
    if how == "xpath":
        return target.xpath(expr, namespaces=ns, extensions=ext, smart_strings=smart, **variables)
    if how == "XPath":
        return k.XPath(expr, namespaces=ns, extensions=ext, smart_strings=smart)(target, **variables)
    if how == "XPath-bytes":
        return k.XPath(expr.encode("utf-8"), namespaces=ns, extensions=ext, smart_strings=smart)(target,
                                                                                                **variables)
    if how == "evaluator":
        return k.XPathEvaluator(target, namespaces=ns, extensions=ext, smart_strings=smart)(expr, **variables)
    if how == "element-evaluator":
        return k.XPathElementEvaluator(target, namespaces=ns, extensions=ext, smart_strings=smart)(expr,
                                                                                                 **variables)
    if how == "document-evaluator":
        return k.XPathDocumentEvaluator(target, namespaces=ns, extensions=ext, smart_strings=smart)(
            expr, **variables)
    raise AssertionError(how)


def expected_errors(k):
    return (k.XPathError, ValueError, TypeError, re.error)


FUNCTION_PREFIX = re.compile(r"\b(re|math|set|str|fx):(?=[\w-]+\()")
LOOPING_AXES = re.compile(r"following(?!-)|preceding(?!-)")


def run_one(ctx, root, names, env, expr, generated, pos):
    """Evaluates one expression through two or three entry points; they must agree."""
    k = ctx.k
    if names.entities and LOOPING_AXES.search(expr):
        return  # libxml2 walks into entity content and back, until the node-set limit (or for minutes)
    elements = names.elements
    on_tree = ctx.chance(0.2)
    target = root.getroottree() if on_tree else (ctx.choice(elements) if ctx.chance(0.5) else root)
    hows = ["xpath", "XPath", "XPath-bytes", "evaluator",
            "document-evaluator" if on_tree else "element-evaluator"]
    chosen = [ctx.choice(hows) for _ in range(ctx.choice([2, 2, 3]))]
    smart = ctx.chance(0.85)
    ctx.log(f"xpath {expr!r} on {'tree' if on_tree else repr(getattr(target, 'tag', target))} via {chosen}"
            f"{'' if smart else ' (plain strings)'}")
    outcomes = []
    keep = []
    for how in chosen:
        if how == "XPath-bytes" and not expr.isascii():
            # an expression in bytes must be ASCII: text is how other characters come in
            with ctx.tolerate(ValueError) as t:
                evaluate(ctx, how, expr, target, names, env, smart)
            if t.caught is None:
                ctx.fail("unexpected-success", f"XPath accepted the non-ASCII bytes {expr.encode()!r}")
            continue
        with ctx.tolerate(*expected_errors(k)) as t:
            result = evaluate(ctx, how, expr, target, names, env, smart)
        if env.edited:
            ctx.fail("unexpected-success", f"an extension function changed the document under evaluation "
                                           f"({env.edited[0]}) in {expr!r} via {how}")
        if t.caught is not None:
            outcomes.append((how, "error", type(t.caught).__name__, None))
            continue
        outcomes.append((how, "value", normal(k, result, root, keep, pos), result))
        if isinstance(result, list):
            check_node_set(ctx, f"{expr} via {how}", result, root, pos)
            if not smart and any(isinstance(v, str) and hasattr(v, "getparent") for v in result):
                ctx.fail("mismatch", f"{expr!r} with smart_strings=False returns smart strings")
    if not outcomes:
        return
    first = outcomes[0]
    for other in outcomes[1:]:
        same_kind = first[1] == other[1]
        if same_kind and first[1] == "error":
            continue  # the class may differ: compiling and evaluating report the same fault differently
        if not same_kind or first[2] != other[2]:
            ctx.fail("divergence", f"{expr!r}: {first[0]} gives {str(first[2])[:300]}, "
                                   f"{other[0]} gives {str(other[2])[:300]}")
    values = [o for o in outcomes if o[1] == "value"]
    if values:
        how = values[0][0]
        checks.check_twice(ctx, f"{expr!r} via {how}", lambda: evaluate(ctx, how, expr, target, names, env, smart),
                           lambda result: normal(k, result, root, keep, pos), expected_errors(k))
    if generated and values and isinstance(values[0][3], list):
        check_functions_of_path(ctx, expr, target, names, env, values[0][3])


def check_functions_of_path(ctx, expr, target, names, env, result):
    """count(), boolean() and string() of a generated path agree with the node-set it gave (the
    document node, which has no parent, is not returned: "(P)[..]" leaves it out)."""
    k = ctx.k
    with ctx.tolerate(*expected_errors(k)):
        count = target.xpath(f"count(({expr})[..])", namespaces=names.namespaces, extensions=env.extensions,
                             **env.variables)
        if count != len(result):
            ctx.fail("mismatch", f"count(({expr})[..]) is {count}, the node-set has {len(result)} nodes")
        truth = target.xpath(f"boolean(({expr})[..])", namespaces=names.namespaces, extensions=env.extensions,
                             **env.variables)
        if truth is not bool(result):
            ctx.fail("mismatch", f"boolean(({expr})[..]) is {truth}, the node-set has {len(result)} nodes")
        if result and not names.entities:
            expected = string_value(k, result[0])
            text = target.xpath(f"string(({expr})[..])", namespaces=names.namespaces, extensions=env.extensions,
                                **env.variables)
            if expected is not None and text != expected:
                ctx.fail("mismatch", f"string({expr}) is {text[:200]!r}, the first node's text is "
                                     f"{expected[:200]!r}")


def check_etxpath(ctx, root, names, env):
    """ETXPath with {uri} names selects what XPath with prefixes selects (the same random choices write
    both expressions)."""
    k = ctx.k
    state = ctx.rng.getstate()
    prefixed = Gen(ctx, names, clark=False, cheap=len(names.elements) > 300).path()
    ctx.rng.setstate(state)
    clark = Gen(ctx, names, clark=True, cheap=len(names.elements) > 300).path()
    # (ETXPath takes no prefixes: function names too are written with their namespace)
    clark = FUNCTION_PREFIX.sub(lambda m: "{%s}" % names.namespaces[m.group(1)], clark)
    if "{" in prefixed:
        return  # a literal with a brace: ETXPath rewrites it too
    if names.entities and LOOPING_AXES.search(prefixed):
        return
    ctx.log(f"ETXPath {clark!r} against XPath {prefixed!r}")
    with ctx.tolerate(*expected_errors(k)) as t1:
        ours = k.ETXPath(clark, extensions=env.extensions)(root, **env.variables)
    with ctx.tolerate(*expected_errors(k)) as t2:
        theirs = k.XPath(prefixed, namespaces=names.namespaces, extensions=env.extensions)(root, **env.variables)
    if (t1.caught is None) != (t2.caught is None):
        ctx.fail("divergence", f"ETXPath({clark!r}) {'raised ' + repr(t1.caught) if t1.caught else 'evaluated'}"
                               f", XPath({prefixed!r}) {'raised ' + repr(t2.caught) if t2.caught else 'evaluated'}")
    keep = []
    if t1.caught is None and normal(k, ours, root, keep) != normal(k, theirs, root, keep):
        ctx.fail("divergence", f"ETXPath({clark!r}) gives {len(ours)} nodes, XPath({prefixed!r}) {len(theirs)}")


# ---- EXSLT regular expressions -------------------------------------------------------------------------

PATTERN_CHARS = "ab.*+?()[]{}|^$\\-,0123456789dswDSW:=!<#"


def random_pattern(ctx, texts):
    base = ctx.choice(["a", "b+", "(a)(b)?", "[a-z]+", "\\d", "^\\s*", "(?i)x", ".", "a|b", "(a*)*",
                       "\\b\\w+\\b", "[^x]", "(?P<n>a)", "\u00e9", "$"] + [re.escape(t[:6]) for t in texts[:4]])
    chars = list(base)
    for _ in range(ctx.choice([0, 0, 1, 2, 3])):
        i = ctx.rng.randrange(len(chars) + 1)
        if ctx.chance(0.6):
            chars.insert(i, ctx.choice(PATTERN_CHARS))
        elif chars:
            del chars[min(i, len(chars) - 1)]
    return "".join(chars)


def python_regexp(func, s, pattern, flags, replacement):
    """What re:test, re:match and re:replace answer, from Python's re directly."""
    compiled = re.compile(pattern, re.UNICODE | (re.IGNORECASE if "i" in flags else 0))
    if func == "test":
        return compiled.search(s) is not None
    if func == "replace":
        return compiled.sub(replacement, s, 0 if "g" in flags else 1)
    if "g" in flags:
        found = compiled.findall(s)
        return ["".join(m) if isinstance(m, tuple) else m for m in found]
    m = compiled.search(s)
    if m is None:
        return []
    return [m.group()] + [g if g is not None else "" for g in m.groups("")]


def check_regexp(ctx, root, names):
    k = ctx.k
    func = ctx.choice(["test", "test", "replace", "match"])
    s = ctx.choice(names.texts + ["", "aAbB 12 x\u00e9"])
    pattern = random_pattern(ctx, names.texts)
    flags = ctx.choice(["", "i", "g", "gi", "x"])
    replacement = ctx.choice(["-", "", "\\1", "<\\g<0>>", "&", "$1"])
    call = {"test": "re:test($s, $p, $f)", "match": "re:match($s, $p, $f)",
            "replace": "re:replace($s, $p, $f, $r)"}[func]
    ctx.log(f"{call} with s={s!r} p={pattern!r} f={flags!r} r={replacement!r}")
    try:
        expected = python_regexp(func, s, pattern, flags, replacement)
        expected_error = None
    except (re.error, IndexError, ValueError, OverflowError, RecursionError) as e:
        expected, expected_error = None, e
    try:
        got = root.xpath(call, namespaces={"re": EXSLT["re"]}, s=s, p=pattern, f=flags, r=replacement)
    except (re.error, IndexError, ValueError, OverflowError, k.XPathError) as e:
        if expected_error is None:
            ctx.fail("unexpected-exception", f"{call} raised {e!r}; Python's re answers {expected!r}")
        return
    if expected_error is not None:
        ctx.fail("unexpected-success", f"{call} gave {got!r}; Python's re raises {expected_error!r}")
    if func == "match":
        got = [m.text or "" for m in got]
    if got != expected:
        ctx.fail("mismatch", f"{call} with s={s!r} p={pattern!r} f={flags!r} gives {got!r}, Python's re "
                             f"{expected!r}")


# ---- repeated calls with functions of per-call prefixes ---------------------------------------------------

GLOBAL_NS = "urn:krux-fuzz:global"


def kept_evaluator(ctx, how, expr, target, names, extensions):
    """A compiled XPath or an evaluator made once, as a function of the variables."""
    k = ctx.k
    if how == "XPath":
        xpath = k.XPath(expr, namespaces=names.namespaces, extensions=extensions)
        return lambda variables: xpath(target, **variables)
    evaluator = k.XPathEvaluator(target, namespaces=names.namespaces, extensions=extensions)
    return lambda variables: evaluator(expr, **variables)


def repeated_outcome(ctx, call, env, root, keep, pos):
    with ctx.tolerate(*expected_errors(ctx.k)) as t:
        result = call(env.variables)
    if t.caught is not None:
        return ("error", type(t.caught).__name__, str(t.caught))
    return ("value", normal(ctx.k, result, root, keep, pos))


def check_repeated(ctx, root, names, env, pos):
    """A compiled XPath or a kept evaluator called again and again, its functions reached through prefixes
    bound for each call: a FunctionNamespace's global prefix, a global prefix of the EXSLT strings namespace,
    Python functions under an EXSLT prefix, libexslt's own functions and a name only XSLT has. Every call
    gives the first call's result; once the global functions are deleted, a call of one is not found."""
    k = ctx.k
    strings = EXSLT["str"]
    registry = k.FunctionNamespace(GLOBAL_NS)
    exslt = k.FunctionNamespace(strings)
    registry.prefix = "g"
    exslt.prefix = ctx.choice([None, "gs"])
    registry["echo"] = env.identity
    registry["n"] = env.count
    exslt["mine"] = env.count
    extensions = dict(env.extensions)
    extensions[(strings, "own")] = env.count
    arg = Gen(ctx, names, cheap=True).expr()
    calls = [(f"g:echo({arg})", True), (f"g:n({arg}, 1)", True), (f"str:own({arg})", False),
             ("str:padding(3, 'x')", False), ("str:tokenize('a b')", False), (f"fx:n(g:n(1), {arg})", False),
             (f"str:mine({arg})", False)]
    if exslt.prefix:
        calls += [(f"gs:mine({arg})", True), ("gs:padding(2, 'y')", False), ("gs:tokenize('a')", False)]
    expr, global_call = ctx.choice(calls)
    how = ctx.choice(["XPath", "evaluator"])
    target = ctx.choice(names.elements) if ctx.chance(0.3) else root
    ctx.log(f"repeated {how} {expr!r}")
    keep = []
    try:
        with ctx.tolerate(*expected_errors(k)) as t:
            call = kept_evaluator(ctx, how, expr, target, names, extensions)
        if t.caught is not None:
            return
        first = repeated_outcome(ctx, call, env, root, keep, pos)
        for i in range(ctx.choice([2, 3, 5])):
            again = repeated_outcome(ctx, call, env, root, keep, pos)
            if again != first:
                ctx.fail("divergence", f"{how} {expr!r}: call 1 gives {str(first)[:300]}, "
                                       f"call {i + 2} {str(again)[:300]}")
        if not global_call or first[0] != "value":
            return
        registry.clear()
        exslt.clear()
        gone = repeated_outcome(ctx, call, env, root, keep, pos)
        if gone[0] != "error":
            ctx.fail("mismatch", f"{how} {expr!r} still calls a function deleted from its namespace: "
                                 f"{str(gone)[:300]}")
    finally:
        registry.prefix = exslt.prefix = None
        registry.clear()
        exslt.clear()


# ---- deep expressions on small stacks ------------------------------------------------------------------
# Compiling and evaluating recurse in libxml2; both are bounded by the stack of the calling thread. Deep
# expressions (long operator chains, nesting of parentheses, predicates and function calls, mixed) run in a
# thread with a small stack, or in the main thread: a result or an XPathError, never a crash.

STACK_SIZES = [32 * 1024, 64 * 1024, 128 * 1024, 256 * 1024, 512 * 1024, 1024 * 1024]
DEEP_OPS = [" and ", " or ", " + ", " - ", " * ", " | ", " = ", " < ", " != "]


def deep_expr(ctx, names):
    """A deep expression: a chain of terms joined by one operator, nested wrappers around a core, or both."""
    tag = names.qname(ctx, ctx.choice(names.tags), False)
    terms = ["1", "0", ".", tag, "*", f"{tag}[1]", "true()", "-1", "'a'", "$n", "count(*)", "@*"]
    r = ctx.rng.random()
    if r < 0.35:
        return ctx.choice(DEEP_OPS).join(ctx.choice(terms) for _ in range(ctx.choice([50, 500, 2000, 4000, 6000])))
    wrappers = ["not({})", "({})", "-({})", f"{tag}[{{}}]", f"*[{{}}]", "concat({}, 'x')", f"count({tag}[{{}}])",
                "boolean({})", "({}) and 1", "1 + ({})", "({})[1]", "string({})", f"{tag}[{{}}][1]",
                "({}) | .", "--{}", "substring({}, 1)"]
    depth = ctx.choice([10, 50, 100, 200, 300, 450, 600])
    chosen = [ctx.choice(wrappers) for _ in range(ctx.choice([1, 2, 3]))]
    expr = ctx.choice(terms)
    for i in range(depth):
        expr = chosen[i % len(chosen)].replace("{}", expr, 1)
    if r > 0.8:
        expr = ctx.choice(DEEP_OPS).join([expr] + [ctx.choice(terms) for _ in range(ctx.choice([10, 1000]))])
    return expr


def check_deep_stack(ctx, root, names, env):
    import threading
    k = ctx.k
    expr = deep_expr(ctx, names)
    on_tree = ctx.chance(0.2)
    target = root.getroottree() if on_tree else root
    how = ctx.choice(["xpath", "XPath", "evaluator", "document-evaluator" if on_tree else "element-evaluator"])
    stack = ctx.choice(STACK_SIZES + [None])
    ctx.log(f"deep xpath ({len(expr)} characters: {expr[:60]!r}...) via {how} on a "
            f"{'main thread' if stack is None else f'{stack // 1024} KiB stack'}")
    outcome = {}

    def go():
        try:
            outcome["result"] = evaluate(ctx, how, expr, target, names, env, True)
        except expected_errors(k) as exc:
            outcome["error"] = exc
        except BaseException as exc:  # reported below, in the case's own thread
            outcome["unexpected"] = exc
    if stack is None:
        go()
    else:
        old = threading.stack_size(stack)
        try:
            thread = threading.Thread(target=go, daemon=True)
            thread.start()
        finally:
            threading.stack_size(old)
        thread.join(timeout=20)
        if thread.is_alive():
            ctx.fail("hang", f"a deep XPath in a thread with a {stack // 1024} KiB stack did not finish")
            return
    if "unexpected" in outcome:
        raise outcome["unexpected"]
    if env.edited:
        ctx.fail("unexpected-success", f"an extension function changed the document under evaluation "
                                       f"({env.edited[0]}) in a deep expression via {how}")


def run(ctx):
    k = ctx.k
    root = parse_any(ctx)
    if root is None:
        return
    names = Names(ctx, root)
    if not names.elements:
        return
    env = Env(ctx, names, root)
    pos = document_positions(k, root)
    cheap = len(names.elements) > 300
    for _ in range(ctx.choice([2, 4, 6])):
        r = ctx.rng.random()
        if r < 0.12:
            check_regexp(ctx, root, names)
            continue
        if r < 0.2:
            check_etxpath(ctx, root, names, env)
            continue
        if r < 0.24:
            check_repeated(ctx, root, names, env, pos)
            continue
        if r < 0.28:
            check_deep_stack(ctx, root, names, env)
            continue
        gen = Gen(ctx, names, cheap=cheap)
        generated = ctx.chance(0.6)
        expr = gen.path() if generated else gen.expr()
        if ctx.chance(0.35):
            expr = mutate_expr(ctx, expr)
            generated = False
        run_one(ctx, root, names, env, expr, generated, pos)
    check_structure(ctx, root)
    if ctx.chance(0.2):
        check_xml_output(ctx, root.getroottree(), "xml")


# ---- CSS selectors -------------------------------------------------------------------------------------

CSS_CHARS = " >+~,.#[]=^$*|:\"'()-_abcxyz01\\"
CSS_OPS = ["=", "~=", "|=", "^=", "$=", "*="]
XPATH_SPACE = re.compile("[ \t\r\n]+")


def css_name_ok(name):
    return re.fullmatch(r"[A-Za-z_][A-Za-z0-9_-]*", name) is not None


def make_selector(ctx, tags, attrs, values):
    """A selector of the subset the module translates, and its parsed form for the reference walk."""
    parts = []
    for i in range(ctx.choice([1, 1, 2, 3])):
        compound = []
        r = ctx.rng.random()
        element = ctx.choice(tags) if r < 0.6 and tags else ("*" if r < 0.75 else None)
        tests = []
        for _ in range(ctx.choice([0, 0, 1, 2]) if element else ctx.choice([1, 1, 2])):
            kind = ctx.choice(["class", "id", "attr", "attr-op"])
            if kind == "class":
                tests.append(("~=", "class", ctx.choice(values["class"] or ["c"])))
            elif kind == "id":
                tests.append(("=", "id", ctx.choice(values["id"] or ["i1"])))
            elif kind == "attr":
                tests.append((None, ctx.choice(attrs or ["a"]), None))
            else:
                name = ctx.choice(attrs or ["a"])
                tests.append((ctx.choice(CSS_OPS), name, ctx.choice(values.get(name) or ["v", ""])))
        compound = (element, tests)
        combinator = ctx.choice([" ", " ", ">", " > "]) if i else None
        parts.append((combinator, compound))
    text = ""
    for combinator, (element, tests) in parts:
        if combinator:
            text += combinator
        text += element or ""
        for op, name, value in tests:
            if op == "~=" and name == "class" and css_name_ok(value) and ctx.chance(0.7):
                text += "." + value
            elif op == "=" and name == "id" and css_name_ok(value) and ctx.chance(0.7):
                text += "#" + value
            elif op is None:
                text += f"[{name}]"
            else:
                quoted = value if css_name_ok(value) and ctx.chance(0.5) else \
                    '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
                text += f"[{name}{op}{quoted}]"
    return text, parts


def css_test(el, op, name, value):
    got = el.get(name)
    if got is None:
        return False
    if op is None:
        return True
    if op == "=":
        return got == value
    if op == "~=":
        return bool(value) and not any(c.isspace() for c in value) and value in XPATH_SPACE.split(got.strip(" \t\r\n"))
    if op == "|=":
        return got == value or got.startswith(value + "-")
    if not value:
        return False
    if op == "^=":
        return got.startswith(value)
    if op == "$=":
        return got.endswith(value)
    return value in got


def css_matches(k, el, compound):
    element, tests = compound
    if kind_of(k, el) != "element":
        return False
    if element not in (None, "*") and el.tag != element:
        return False
    return all(css_test(el, *t) for t in tests)


def css_reference(k, context, parts, order):
    """What the selector selects at and below the context element, in document order."""
    candidates = [e for e in context.iter() if kind_of(k, e) == "element"]
    current = [e for e in candidates if css_matches(k, e, parts[0][1])]
    for combinator, compound in parts[1:]:
        chosen = set()
        if combinator.strip() == ">":
            for e in current:
                chosen.update(id(c) for c in e if css_matches(k, c, compound))
        else:
            for e in current:
                chosen.update(id(d) for d in e.iterdescendants() if css_matches(k, d, compound))
        current = [e for e in candidates if id(e) in chosen]
    return current


def run_css(ctx):
    k = ctx.k
    from krux import cssselect
    root = parse_any(ctx, html=True)
    if root is None:
        return
    elements = [e for _, e in zip(range(MAX_NODES), root.iter()) if kind_of(k, e) == "element"]
    tags = sorted({e.tag for e in elements if css_name_ok(e.tag)})
    attrs = sorted({a for e in elements for a in e.keys() if css_name_ok(a)})
    values = {}
    for e in elements:
        for a, v in e.items():
            if a == "class":
                values.setdefault("class", []).extend(v.split())
            else:
                values.setdefault(a, []).append(v)
    values.setdefault("class", [])
    values.setdefault("id", [])
    for key in values:
        values[key] = sorted(set(v for v in values[key] if len(v) < 40))[:20]
    for _ in range(ctx.choice([2, 4, 6])):
        text, parts = make_selector(ctx, tags, attrs, values)
        mutated = ctx.chance(0.3)
        if mutated:
            chars = list(text)
            for _ in range(ctx.choice([1, 2])):
                i = ctx.rng.randrange(len(chars) + 1)
                if ctx.chance(0.6):
                    chars.insert(i, ctx.choice(CSS_CHARS))
                elif chars:
                    del chars[min(i, len(chars) - 1)]
            text = "".join(chars)
        translator = "xml" if not mutated or ctx.chance(0.7) else "html"
        context = ctx.choice(elements) if ctx.chance(0.4) else root
        ctx.log(f"CSSSelector({text!r}, translator={translator!r}) on {context.tag!r}")
        with ctx.tolerate(cssselect.SelectorError) as t:
            selector = cssselect.CSSSelector(text, translator=translator)
        if t.caught is not None:
            # (values taken from an HTML tree may hold control characters, which no expression can)
            if not mutated and not re.search("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]", text):
                ctx.fail("unexpected-exception", f"CSSSelector({text!r}) raised {t.caught!r}")
            continue
        with ctx.tolerate(*((k.XPathEvalError,) if "\\:" in text else ())) as t:
            found = selector(context)  # (an escaped colon makes a prefix, which no namespace binds)
        if t.caught is not None:
            continue
        if not isinstance(found, list):
            ctx.fail("type", f"CSSSelector({text!r}) gives {type(found).__name__}: {found!r}")
        again = context.xpath(selector.path)
        if len(found) != len(again) or any(a is not b for a, b in zip(found, again)):
            ctx.fail("divergence", f"CSSSelector({text!r}) and xpath of its path {selector.path!r} differ")
        if not mutated:
            expected = css_reference(k, context, parts, None)
            if len(found) != len(expected) or any(a is not b for a, b in zip(found, expected)):
                ctx.fail("mismatch", f"CSSSelector({text!r}) on {context.tag!r} selects "
                                     f"{[e.tag for e in found[:8]]} ({len(found)}), a walk of the tree "
                                     f"{[e.tag for e in expected[:8]]} ({len(expected)}); path {selector.path!r}")
        if ctx.chance(0.2):
            via_method = context.cssselect(text, translator=translator)
            if len(via_method) != len(found) or any(a is not b for a, b in zip(via_method, found)):
                ctx.fail("divergence", f"cssselect({text!r}) differs from CSSSelector({text!r})")
