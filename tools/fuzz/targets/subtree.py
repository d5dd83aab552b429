"""Operations on a subelement that lend it to libxml2 as the root of a document of its own, against the same
operation on the subtree written out alone and parsed again: a random XPath over ElementTree(sub) (its xpath()
or an XPathEvaluator over it) and a random stylesheet applied to sub or ElementTree(sub) must answer as over the
subtree standing alone (node results compared by their paths in the subtree, transforms by their text), and the
whole tree must write out as before. The expressions come from the subtree's own names (targets.xpath.Gen),
with variables and extension functions that hand back the context node and their arguments; lang() is left
out (it reads the ancestors' xml:lang, which the subtree written out alone does not carry). id() is asked: the
subtree's own xml:ids answer, as for the subtree alone. Predicates read from the root (`//a[/s]`): libxml2 takes
`/` there from each node's own document. A RELAX NG validation that types attributes ID and IDREF must give the
verdict and the messages it gives for the subtree alone: the IDs are the subtree's own."""
import math

from checks import MAX_NODES, check_structure, kind_of
from targets.serialize import parse_any
from targets.xpath import FUZZ_NS, Gen, Names, literal, mutate_expr

XSL = "http://www.w3.org/1999/XSL/Transform"
EXT = "urn:krux:fuzz:ext"
XML_NS = "http://www.w3.org/XML/1998/namespace"
LEFT_OUT = ("lang(", "fx:edit()", "following", "preceding")  # see above; following/preceding: see xpath.py


def expected_errors(k):
    return (k.XPathError, k.XSLTError, ValueError, TypeError, LookupError)


class Side:
    """One of the two trees: the real one over the subelement, or the subtree alone."""

    def __init__(self, ctx, top, elements):
        self.ctx = ctx
        self.top = top              # the subelement, or the root element of the subtree alone
        self.tree = ctx.k.ElementTree(top)
        self.elements = elements    # the subtree's elements in document order

    def path(self, node):
        """Where node is, the same for both sides: its path in the subtree, or what it is when not in it."""
        if node is self.top:  # getpath gives the subelement its path in the whole document
            return "top"
        try:
            return self.tree.getpath(node)
        except (ValueError, TypeError) as exc:
            return f"outside ({type(exc).__name__})"

    def normal(self, value):
        """A result written so that the two sides compare: nodes by path, numbers with NaN as text."""
        k = self.ctx.k
        if isinstance(value, list):
            return [self.normal(item) for item in value[:200]]
        if isinstance(value, float):
            return "NaN" if math.isnan(value) else value
        if isinstance(value, tuple):  # a namespace node
            return ("ns",) + value
        if isinstance(value, str):
            parent = getattr(value, "getparent", None)
            where = self.path(parent()) if parent and parent() is not None else None
            return ("str", str(value), getattr(value, "attrname", None), getattr(value, "is_tail", None), where)
        if k.iselement(value):
            return ("node", kind_of(k, value), self.path(value))
        return value


def sides(ctx):
    """The real tree over a random subelement and the subtree alone, or None when the case has none to offer."""
    k = ctx.k
    root = parse_any(ctx)
    if root is None or "lenient" in ctx.facts:
        return None  # a recovered tree may hold what the subtree written out cannot say again
    nodes = [n for _, n in zip(range(MAX_NODES), root.iter())]
    candidates = [n for n in nodes if n is not root and kind_of(k, n) == "element"]
    if not candidates or any(kind_of(k, n) == "entity" for n in nodes):
        return None  # entity references: the subtree alone knows no DTD to read them back
    sub = ctx.choice(candidates)
    with ctx.tolerate(k.XMLSyntaxError, ValueError):
        # as strict as the reparser, and collecting IDs as the tree's parse did
        parser = k.XMLParser(resolve_entities=False, strip_cdata=False, huge_tree=True)
        alone = k.XML(k.tostring(sub, with_tail=False, encoding="unicode").encode("utf-8"), parser)
        real = Side(ctx, sub, [n for n in sub.iter() if kind_of(k, n) == "element"])
        other = Side(ctx, alone, [n for n in alone.iter() if kind_of(k, n) == "element"])
        if len(real.elements) == len(other.elements):
            ctx.log(f"subelement {sub.tag!r} at {root.getroottree().getpath(sub)}, {len(real.elements)} elements")
            return root, real, other
    return None


def environment(ctx, side, picks):
    """Variables and extension functions: the same for both sides, nodes taken at the same places."""
    variables = {"s": "t", "n": 2.0, "b": True, "v": "a b", "nodes": [side.elements[i] for i in picks]}
    extensions = {(None, "f"): lambda _, value: value, (FUZZ_NS, "n"): lambda _, *args: float(len(args)),
                  (FUZZ_NS, "ctx"): lambda context: context.context_node}
    return variables, extensions


def outcome(ctx, call, normal):
    k = ctx.k
    with ctx.tolerate(*expected_errors(k)) as t:
        value = call()
    if t.caught is not None:
        return ("error", type(t.caught).__name__)
    return ("value", normal(value))


def id_values(ctx, root):
    """Some of the document's xml:id values (inside the subelement and out), joined for id()."""
    values = [e.get("{%s}id" % XML_NS) for e in root.iter() if ctx.k.iselement(e) and isinstance(e.tag, str)]
    values = [v for v in values if v is not None]
    picked = [ctx.choice(values) for _ in range(ctx.choice([1, 2]))] if values else []
    return literal(" ".join(picked + ([] if ctx.chance(0.7) else ["absent"])))


def compare_xpath(ctx, real, other, names):
    k = ctx.k
    gen = Gen(ctx, names, cheap=len(real.elements) > 300)
    expr = gen.path() if ctx.chance(0.6) else gen.expr()
    if ctx.chance(0.3):
        # `/` inside a predicate: the subtree's root, as at the top of the expression
        expr = ctx.choice(["//%s%s" % (gen.tag(), gen.absolute_predicate()), "(%s)%s" % (gen.path(),
                                                                                    gen.absolute_predicate())])
    if ctx.chance(0.2):
        expr = mutate_expr(ctx, expr)
    if ctx.chance(0.15):
        # the IDs of the subtree and of the rest of the document, by value
        expr = ctx.choice(["id(%s)", "count(id(%s))", "id(%s)/@*", "name(id(%s))"]) % id_values(
            ctx, real.top.getroottree().getroot())
    if any(text in expr for text in LEFT_OUT):
        return
    how = ctx.choice(["tree-xpath", "evaluator"])
    picks = [ctx.rng.randrange(len(real.elements)) for _ in range(ctx.choice([0, 1, 2]))]
    smart = ctx.chance(0.8)
    ctx.begin_check()
    ctx.fact("xpath")
    ctx.log(f"xpath {expr!r} via {how}{'' if smart else ' (plain strings)'}")
    results = []
    for side in (real, other):
        variables, extensions = environment(ctx, side, picks)
        if how == "tree-xpath":
            call = lambda: side.tree.xpath(expr, namespaces=names.namespaces, extensions=extensions,  # noqa: E731
                                           smart_strings=smart, **variables)
        else:
            call = lambda: k.XPathEvaluator(side.tree, namespaces=names.namespaces,  # noqa: E731
                                            extensions=extensions, smart_strings=smart)(expr, **variables)
        results.append(outcome(ctx, call, side.normal))
    if results[0] != results[1]:
        ctx.fail("divergence", f"{how} over a subelement answers otherwise than over the subtree alone\n"
                               f"{expr!r} over the subelement gives {str(results[0])[:300]}, "
                               f"over the subtree alone {str(results[1])[:300]}")


def stylesheet(ctx, gen):
    """A random stylesheet over the subtree's names; the facts say what it reads."""
    path, expr = gen.path(), gen.expr()
    tag = gen.tag() if ctx.chance(0.7) else "*"
    row = ('<i n="{name()}" up="{count(ancestor::node())}" top="{name(/*)}" all="{count(//*)}"%s>'
           '<xsl:value-of select="%s"/></i>')
    keyed = ' k="{count(key(\'k\', name()))}"' if ctx.chance(0.4) else ""
    body = ctx.choice([
        '<xsl:template match="/"><out><xsl:for-each select="%s">%s</xsl:for-each></out></xsl:template>'
        % (_attr(path), row % (keyed, _attr(expr))),
        '<xsl:template match="/"><out><xsl:apply-templates select="*"/></out></xsl:template>'
        '<xsl:template match="%s">%s<xsl:apply-templates select="*"/></xsl:template>'
        % (_attr(tag), row % (keyed, _attr(expr))),
        '<xsl:template match="/"><out><xsl:value-of select="%s"/><e:ctx/></out></xsl:template>' % _attr(expr),
    ])
    if keyed:
        ctx.fact("key")
    if "<e:ctx/>" in body:
        ctx.fact("input-node")
    if "{name(/*)}" in body or "//" in body or "select=\"/" in body:
        ctx.fact("absolute-path")
    if 'match="/"><out><xsl:apply-templates' in body:
        ctx.fact("templates-below-root")
    text = ('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:e="%s" xmlns:fx="%s" extension-element-prefixes="e">'
            '<xsl:key name="k" match="*" use="name()"/>%s</xsl:stylesheet>' % (XSL, EXT, FUZZ_NS, body))
    for prefix, uri in gen.names.namespaces.items():
        if prefix not in ("xsl", "e", "fx"):
            text = text.replace("<xsl:stylesheet ", '<xsl:stylesheet xmlns:%s="%s" ' % (prefix, _attr(uri)), 1)
    return text


def _attr(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")


def compare_xslt(ctx, real, other, names):
    k = ctx.k
    k.XSLT.set_global_max_depth(300)
    if XML_NS in names.uris:
        return  # a stylesheet cannot bind the xml namespace to another prefix
    gen = Gen(ctx, names, cheap=len(real.elements) > 300)
    ctx.begin_check()
    ctx.fact("xslt")
    text = stylesheet(ctx, gen)
    if any(part in text for part in LEFT_OUT):
        return
    whole = ctx.chance(0.5)
    ctx.log(f"stylesheet on {'ElementTree(sub)' if whole else 'sub'}: {text}")

    class Context(k.XSLTExtension):
        """e:ctx: writes the name of its input node (a read-only proxy)."""

        def execute(self, context, self_node, input_node, output_parent):
            output_parent.append(k.Element("ctx", input=repr(getattr(input_node, "tag", input_node))))

    results = []
    for side in (real, other):
        element = Context()
        _, extensions = environment(ctx, side, [])
        del extensions[(None, "f")]  # a stylesheet reaches no function without namespace
        extensions[(EXT, "ctx")] = element
        transform = None
        with ctx.tolerate(*expected_errors(k)):
            transform = k.XSLT(k.XML(text.encode()), extensions=extensions,
                               access_control=k.XSLTAccessControl.DENY_ALL)
        if transform is None:
            return  # the stylesheet does not compile: the same for both sides
        source = side.tree if whole and side is real else side.top
        results.append(outcome(ctx, lambda: str(transform(source)), lambda text: text))
    if results[0] != results[1]:
        reads = ", ".join(sorted(ctx.check_facts - {"xslt"})) or "nothing special"
        ctx.fail("divergence", f"a stylesheet on {'ElementTree(sub)' if whole else 'sub'} answers otherwise than "
                               f"on the subtree alone (it reads: {reads})\n"
                               f"over the subelement: {str(results[0])[:400]}\n"
                               f"over the subtree alone: {str(results[1])[:400]}")


def id_schema(ctx, names):
    """A RELAX NG schema that takes any element with any attributes and text, with one attribute name (no
    namespace) of the subtree's typed ID and another IDREF or IDREFS wherever they occur: the IDs a validation
    files and the IDREFs its final check follows."""
    plain = [name for name in names.attrs if not name.startswith("{")] or ["id"]
    ident, ref = ctx.choice(plain), ctx.choice(plain + ["ref"])
    if ref == ident:
        ref = "ref"
    kinds = ("ID", ctx.choice(["IDREF", "IDREFS"]))
    typed = "".join('<optional><attribute name="%s"><data type="%s"/></attribute></optional>' % (_attr(name), kind)
                    for name, kind in zip((ident, ref), kinds))
    return ('<grammar xmlns="http://relaxng.org/ns/structure/1.0" '
            'datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes"><start><ref name="any"/></start>'
            '<define name="any"><element><anyName/>%s<zeroOrMore><attribute><anyName><except><name>%s</name>'
            '<name>%s</name></except></anyName></attribute></zeroOrMore><zeroOrMore><choice><text/><ref name="any"/>'
            '</choice></zeroOrMore></element></define></grammar>' % (typed, _attr(ident), _attr(ref)))


def compare_validation(ctx, real, other, names):
    """RELAX NG validation of the subelement against that of the subtree alone: the verdict and the messages
    (in any order: the final check follows libxml2's table of IDREFs) must agree."""
    k = ctx.k
    text = id_schema(ctx, names)
    ctx.begin_check()
    ctx.fact("validation")
    ctx.log(f"RELAX NG validation of the subelement: {text}")
    validator = None
    with ctx.tolerate(k.RelaxNGParseError):
        validator = k.RelaxNG(k.XML(text.encode()))
    if validator is None:
        return

    def verdict(top):
        valid = validator.validate(top)
        return valid, sorted(entry.message for entry in validator.error_log)
    results = [outcome(ctx, lambda: verdict(side.top), lambda value: value) for side in (real, other)]
    if results[0] != results[1]:
        ctx.fail("divergence", f"RELAX NG validation of a subelement answers otherwise than of the subtree alone\n"
                               f"of the subelement: {str(results[0])[:400]}\n"
                               f"of the subtree alone: {str(results[1])[:400]}")


def run(ctx):
    k = ctx.k
    made = sides(ctx)
    if made is None:
        return
    root, real, other = made
    before = k.tostring(root, encoding="unicode")
    names = Names(ctx, real.top)
    for _ in range(ctx.choice([1, 2, 3])):
        if ctx.chance(0.15):
            compare_validation(ctx, real, other, names)
        elif ctx.chance(0.6):
            compare_xpath(ctx, real, other, names)
        else:
            compare_xslt(ctx, real, other, names)
        if k.tostring(root, encoding="unicode") != before:
            ctx.fail("mismatch", "an operation on a subelement changed the tree")
    check_structure(ctx, root)
