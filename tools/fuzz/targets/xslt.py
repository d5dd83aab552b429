"""XSLT: mutated inputs compiled as stylesheets and applied to fixed documents, and fixed stylesheets applied
to mutated documents. Nothing may crash or leave a tree unsound; the identity stylesheet must give the input
tree back; the stylesheet stays usable after a failed call. No call may touch the file system or the
network: every stylesheet runs with write access (or all access) denied."""
import checks
from checks import MAX_NODES, kind_of
from targets.serialize import parse_any

XSL = "http://www.w3.org/1999/XSL/Transform"
EXT = "urn:krux:fuzz:ext"

FIXED_DOCUMENTS = [
    b"<doc/>",
    b'<doc xmlns:x="urn:x"><a id="1" x:n="v">one</a><!--c--><b><a id="2">two <i>it</i></a></b><?p d?>tail</doc>',
    b"<r><s n='b'><i p='2'>x</i><i p='1'>y</i></s><s n='a'><i p='3'>z</i></s></r>",
]


def stylesheet(body, output=""):
    return ('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:e="%s" xmlns:exsl="http://exslt.org/common" '
            'xmlns:str="http://exslt.org/strings" extension-element-prefixes="e exsl">%s%s</xsl:stylesheet>'
            % (XSL, EXT, output, body)).encode()


IDENTITY = stylesheet('<xsl:template match="@*|node()"><xsl:copy><xsl:apply-templates select="@*|node()"/>'
                      '</xsl:copy></xsl:template>')

FIXED_STYLESHEETS = [
    IDENTITY,
    stylesheet('<xsl:strip-space elements="*"/><xsl:template match="/"><xsl:copy-of select="."/></xsl:template>'),
    stylesheet('<xsl:key name="k" match="*" use="name()"/><xsl:template match="/"><out>'
               '<xsl:for-each select="//*[generate-id() = generate-id(key(\'k\', name())[1])]">'
               '<xsl:sort select="name()"/><n name="{name()}" c="{count(key(\'k\', name()))}" id="{generate-id()}"/>'
               '</xsl:for-each></out></xsl:template>'),
    stylesheet('<xsl:template match="/"><xsl:for-each select="//text()"><xsl:value-of select="."/>|</xsl:for-each>'
               '</xsl:template>', '<xsl:output method="text" encoding="ISO-8859-1"/>'),
    stylesheet('<xsl:template match="/"><html><body><xsl:apply-templates/></body></html></xsl:template>'
               '<xsl:template match="*"><div class="{name()}"><xsl:number level="multiple"/>'
               '<xsl:value-of select="format-number(string-length(.), \'#,##0.0\')"/><xsl:apply-templates/></div>'
               '</xsl:template>', '<xsl:output method="html"/>'),
    stylesheet('<xsl:template match="/"><out><xsl:value-of select="e:count(//*)"/><e:collect/>'
               '<xsl:copy-of select="str:tokenize(string(/), \' \')"/></out></xsl:template>'
               '<xsl:template match="*"><seen><xsl:value-of select="name()"/></seen></xsl:template>',
               '<xsl:output encoding="US-ASCII" indent="yes"/>'),
]


# the text of the input without its white space: xsl:strip-space only takes white-space-only text out, so both
# must give the same (kept entity references read their declarations' text either way)
TEXT_WITHOUT_SPACE = ('<xsl:template match="/"><out><xsl:value-of select="translate(string(/), '
                      '\' &#9;&#10;&#13;\', \'\')"/></out></xsl:template>')
TEXT_SHEETS = [stylesheet(TEXT_WITHOUT_SPACE), stylesheet('<xsl:strip-space elements="*"/>' + TEXT_WITHOUT_SPACE)]


def expected_errors(k):
    return (k.KruxError, ValueError, TypeError, LookupError)


def extensions(k):
    class Collect(k.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            if input_node is None:
                return
            for item in self.apply_templates(context, input_node, remove_blank_text=True)[:20]:
                if not isinstance(item, str):
                    output_parent.append(item)
    return {(EXT, "count"): lambda context, nodes: len(nodes), (EXT, "collect"): Collect()}


def access(ctx):
    k = ctx.k
    return ctx.choice([k.XSLTAccessControl.DENY_ALL, k.XSLTAccessControl.DENY_WRITE])


def parameters(ctx):
    k = ctx.k
    params = {}
    for name in ctx.rng.sample(["p", "q", "param", "x"], ctx.choice([0, 0, 1, 2])):
        params[name] = ctx.choice([k.XSLT.strparam("it's \"quoted\""), "1 + 2", "'text'", "//*[1]",
                                   k.XPath("count(//*)")])
    return params


def serialise(ctx, result):
    """Every way out of a result tree; refusals of the output encoding are expected."""
    k = ctx.k
    with ctx.tolerate(*expected_errors(k)):
        str(result)
    with ctx.tolerate(*expected_errors(k)):
        data = bytes(result)
        view = memoryview(result)
        if bytes(view) != data:
            ctx.fail("mismatch", "a memoryview of a result differs from its bytes")
        view.release()
    root = result.getroot()
    if root is not None:
        checks.check_structure(ctx, root)


def apply(ctx, transform, source):
    """One call; a failed call must leave the stylesheet usable for the next."""
    k = ctx.k
    params = parameters(ctx)
    ctx.log(f"call with {sorted(params)}, profile")
    with ctx.tolerate(*expected_errors(k)):
        serialise(ctx, transform(source, profile_run=ctx.chance(0.1), **params))


def run_stylesheet(ctx):
    """The input compiled as a stylesheet and applied to fixed documents."""
    k = ctx.k
    k.XSLT.set_global_max_depth(300)  # a mutated stylesheet may recurse without end
    tree = parse_any(ctx)
    if tree is None:
        return
    ctx.log("compile")
    transform = None
    with ctx.tolerate(*expected_errors(k)):
        transform = k.XSLT(tree, access_control=access(ctx), extensions=extensions(k) if ctx.chance(0.3) else None)
    if transform is None:
        return
    for data in ctx.rng.sample(FIXED_DOCUMENTS, 2):
        doc = k.XML(data)
        before = k.tostring(doc)
        source = doc if ctx.chance(0.7) else ctx.choice(list(doc.iter(k.Element)))
        apply(ctx, transform, source)
        checks.check_structure(ctx, doc)
        if k.tostring(doc) != before:
            ctx.fail("mismatch", "a transformation changed its input document")


def run_document(ctx):
    """Fixed stylesheets applied to the mutated input, the whole document or a subelement."""
    k = ctx.k
    k.XSLT.set_global_max_depth(300)
    root = parse_any(ctx)
    if root is None:
        return
    elements = [n for _, n in zip(range(MAX_NODES), root.iter()) if kind_of(k, n) == "element"]
    before = k.tostring(root, encoding="unicode")
    for _ in range(ctx.choice([1, 2, 3])):
        text = ctx.choice(FIXED_STYLESHEETS)
        transform = k.XSLT(k.XML(text), access_control=access(ctx), extensions=extensions(k))
        source = root if ctx.chance(0.6) or not elements else ctx.choice(elements)
        ctx.log(f"stylesheet {FIXED_STYLESHEETS.index(text)} on {'root' if source is root else source.tag!r}")
        if text is IDENTITY and source is root and "lenient" not in ctx.facts and not list(root.iter(k.Entity)):
            ctx.begin_check()
            result = None
            with ctx.tolerate(*expected_errors(k)):
                result = transform(root)
            if result is not None and checks.tree_form(k, result.getroot()) != checks.tree_form(k, root):
                ctx.fail("mismatch", "the identity stylesheet did not give the input tree back")
            continue
        apply(ctx, transform, source)
    if ctx.chance(0.3):
        check_strip_space_keeps_text(ctx, root if ctx.chance(0.6) or not elements else ctx.choice(elements))
    checks.check_structure(ctx, root)
    if k.tostring(root, encoding="unicode") != before:
        ctx.fail("mismatch", "a transformation changed its input document")


def check_strip_space_keeps_text(ctx, source):
    """xsl:strip-space (which reads a copy of the input) takes only white space out of the text."""
    k = ctx.k
    ctx.begin_check()
    ctx.log("text with and without xsl:strip-space")
    texts = []
    for text in TEXT_SHEETS:
        with ctx.tolerate(*expected_errors(k)):
            texts.append(k.XSLT(k.XML(text), access_control=access(ctx))(source).getroot().text)
    if len(texts) == 2 and texts[0] != texts[1]:
        ctx.fail("divergence", "xsl:strip-space changed more than white space: %r, not %r" % (texts[1], texts[0]))
