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
    """The input compiled as a stylesheet (or as a module a stylesheet imports or includes, which a resolver
    answers) and applied to fixed documents."""
    k = ctx.k
    k.XSLT.set_global_max_depth(300)  # a mutated stylesheet may recurse without end
    if ctx.chance(0.3):
        link, form = ctx.choice(["import", "include"]), ctx.choice(RESOLVE_FORMS)
        ctx.log(f"the input as a module, {link}ed, answered as {form}")
        parser = k.XMLParser()
        parser.resolvers.add(modules_resolver(ctx, {"mutated.xsl": ctx.data}, form))
        tree = k.XML(stylesheet('<xsl:%s href="mutated.xsl"/>' % link), parser, base_url="http://fuzz.invalid/m.xsl")
    else:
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


# ---- stylesheets of several modules, whose parts a Python resolver answers ----------------------------------
# libxslt takes every string of what its loader gives for one of the dictionary it asked for (the compiling
# stylesheet's, the transformation's) and puts such strings into its results: modules imported and included,
# attribute sets used on literal result elements and by xsl:element, and documents read by document(), each
# answered by a resolver in one of its forms, make results that are then freed, copied, moved into other
# documents, edited and transformed again. The same modules read from files by libxslt's own loader must give
# the same bytes.

RESOLVE_FORMS = ("string", "filename", "file", "memory-file")
NAMES = ["a", "b", "id", "kind", "n", "x", "long-attribute-name", "p:q"]
WORDS = ["2", "ab", "x y", "", "one", "stock item", "a value longer than the dictionary's short texts"]
PREFIXES = 'xmlns:p="urn:p"'


def text_of(ctx):
    """A text for an attribute or a text node: short and long words, or a piece of the case's input."""
    if ctx.chance(0.6) or not ctx.data:
        return ctx.choice(WORDS)
    start = ctx.rng.randrange(len(ctx.data))
    piece = ctx.data[start:start + ctx.choice([1, 2, 3, 20, 80])].decode("utf-8", "ignore")
    return "".join(c for c in piece if c in "\t\n" or (" " <= c <= "\ud7ff") or ("\ue000" <= c <= "\ufffd"))


def escaped(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")


class Modules:
    """The texts of one stylesheet's modules and documents (name -> bytes) and its main module."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.parts = {}
        self.sets = []        # attribute sets defined, in order (a set uses only earlier ones)
        self.templates = []   # named templates defined
        self.modes = []       # modes with a template
        self.documents = []   # documents document() reads
        count = ctx.choice([1, 1, 2, 3, 4])
        parents = [ctx.rng.randrange(i + 1) - 1 for i in range(count)]  # -1: the main module
        links = [ctx.choice(["import", "import", "include"]) for _ in range(count)]
        for i in range(ctx.choice([0, 1, 2])):
            name = "d%d.xml" % i
            self.parts[name] = ('<d %s="%s" b="x">%s<e c="2"/></d>' % (
                ctx.choice(["a", "kind", "n"]), escaped(text_of(ctx)), escaped(text_of(ctx)))).encode()
            self.documents.append(name)
        bodies = {i: self.pieces() for i in range(count - 1, -2, -1)}
        for i in range(count):
            linked = [(links[j], "m%d.xsl" % j) for j in range(count) if parents[j] == i]
            self.parts["m%d.xsl" % i] = self.module(linked, bodies[i])
        linked = [(links[j], "m%d.xsl" % j) for j in range(count) if parents[j] == -1]
        main = ['<xsl:template match="/"><out>']
        main += ['<xsl:call-template name="%s"/>' % t for t in self.templates]
        main += ['<xsl:apply-templates select="//*[position() &lt; 5]" mode="%s"/>' % m for m in self.modes]
        main.append("</out></xsl:template>")
        self.main = self.module(linked, bodies[-1] + "".join(main))

    def module(self, linked, body):
        imports = "".join('<xsl:import href="%s"/>' % name for link, name in linked if link == "import")
        includes = "".join('<xsl:include href="%s"/>' % name for link, name in linked if link == "include")
        return ('<xsl:stylesheet version="1.0" xmlns:xsl="%s" %s>%s%s%s</xsl:stylesheet>'
                % (XSL, PREFIXES, imports, includes, body)).encode()

    def pieces(self):
        ctx = self.ctx
        out = []
        for _ in range(ctx.choice([1, 2, 3])):
            kind = ctx.choice(["set", "set", "template", "mode"])
            if kind == "set":
                name = "s%d" % len(self.sets)
                used = ctx.rng.sample(self.sets, min(len(self.sets), ctx.choice([0, 1, 2])))
                uses = ' use-attribute-sets="%s"' % " ".join(used) if used else ""
                out.append('<xsl:attribute-set name="%s"%s>%s</xsl:attribute-set>'
                           % (name, uses, "".join(self.attribute() for _ in range(ctx.choice([1, 2, 3])))))
                self.sets.append(name)
            elif kind == "template":
                name = "t%d" % len(self.templates)
                out.append('<xsl:template name="%s">%s</xsl:template>' % (name, self.element(2)))
                self.templates.append(name)
            else:
                name = "m%d" % len(self.modes)
                out.append('<xsl:template match="*" mode="%s"><xsl:copy><xsl:copy-of select="@*"/>%s'
                           '<xsl:apply-templates select="*" mode="%s"/></xsl:copy></xsl:template>'
                           % (name, self.attribute() if ctx.chance(0.5) else "", name))
                self.modes.append(name)
        return "".join(out)

    def attribute(self):
        ctx = self.ctx
        value = (escaped(text_of(ctx)) if ctx.chance(0.7)
                 else '<xsl:value-of select="%s"/>' % ctx.choice(["count(//*)", "name(/*)", "string(/)"]))
        return '<xsl:attribute name="%s">%s</xsl:attribute>' % (ctx.choice(NAMES), value)

    def sets_used(self):
        return " ".join(self.ctx.rng.sample(self.sets, min(len(self.sets), self.ctx.choice([1, 1, 2]))))

    def element(self, depth):
        """A literal result element or xsl:element, with attribute sets, attributes and content."""
        ctx = self.ctx
        inside = []
        if ctx.chance(0.6):
            inside += [self.attribute() for _ in range(ctx.choice([1, 2]))]
        if self.documents and ctx.chance(0.4):
            inside.append('<xsl:copy-of select="document(\'%s\')/d/@*"/>' % ctx.choice(self.documents))
        if depth and ctx.chance(0.6):
            inside += [self.element(depth - 1) for _ in range(ctx.choice([1, 2]))]
        if ctx.chance(0.4):
            inside.append(escaped(text_of(ctx)))
        if self.documents and ctx.chance(0.2):
            inside.append('<xsl:copy-of select="document(\'%s\')//e"/>' % ctx.choice(self.documents))
        name = ctx.choice(["o", "e", "p:o"])
        sets = self.sets_used() if self.sets and ctx.chance(0.7) else ""
        if ctx.chance(0.5):
            return '<%s%s %s="%s">%s</%s>' % (name, ' xsl:use-attribute-sets="%s"' % sets if sets else "",
                                             ctx.choice(["lit", "b"]), escaped(text_of(ctx)), "".join(inside), name)
        return '<xsl:element name="%s"%s>%s</xsl:element>' % (name, ' use-attribute-sets="%s"' % sets if sets else "",
                                                             "".join(inside))


def modules_resolver(ctx, parts, form):
    """A resolver answering each part by the last step of the URL asked for, in form."""
    import io
    import os
    k = ctx.k

    class Parts(k.Resolver):
        def resolve(self, url, public_id, context):
            name = url.rsplit("/", 1)[-1]
            if name not in parts:
                return None
            if form == "string":
                return self.resolve_string(parts[name], context)
            if form == "memory-file":
                return self.resolve_file(io.BytesIO(parts[name]), context)
            path = os.path.join(ctx.tmpdir, "answer-" + name)
            with open(path, "wb") as f:
                f.write(parts[name])
            if form == "filename":
                return self.resolve_filename(path, context)
            return self.resolve_file(open(path, "rb"), context)
    return Parts()


def compiled_from_files(ctx, modules):
    """The same stylesheet read from files, its parts loaded by libxslt's own loader; None when refused."""
    import os
    k = ctx.k
    folder = os.path.join(ctx.tmpdir, "modules")
    os.makedirs(folder, exist_ok=True)
    for name, text in modules.parts.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(text)
    path = os.path.join(folder, "main.xsl")
    with open(path, "wb") as f:
        f.write(modules.main)
    with ctx.tolerate(*expected_errors(k)):
        return k.XSLT(k.parse(path), access_control=k.XSLTAccessControl.DENY_WRITE)
    return None


def use_result(ctx, result):
    """What may be done to a result: written out, deep-copied, its root moved into another document, its
    attributes edited, transformed again; then it goes."""
    k = ctx.k
    serialise(ctx, result)
    root = result.getroot()
    if root is None:
        return
    for step in ctx.rng.sample(["copy", "edit", "again", "move"], ctx.choice([1, 2, 3])):
        ctx.log(f"result: {step}")
        with ctx.tolerate(*expected_errors(k)):  # (names of the input that no encoding or XML name takes)
            if use_result_step(ctx, result, root, step):
                return


def use_result_step(ctx, result, root, step):
    """One use of a result; True when its root went into another document."""
    import copy
    k = ctx.k
    if step == "copy":
        copied = copy.deepcopy(result if ctx.chance(0.5) else root)
        checks.check_structure(ctx, copied.getroot() if hasattr(copied, "getroot") else copied)
        k.tostring(copied)
    elif step == "edit":
        for element in list(root.iter(k.Element))[:MAX_NODES]:
            names = list(element.attrib)
            if names:
                element.set(ctx.choice(names), text_of(ctx))
                if ctx.chance(0.3):
                    del element.attrib[ctx.choice(list(element.attrib))]
            if ctx.chance(0.2):
                element.set("added", text_of(ctx))
        checks.check_structure(ctx, root)
    elif step == "again":
        again = k.XSLT(k.XML(IDENTITY))(result)
        if checks.tree_form(k, again.getroot()) != checks.tree_form(k, root):
            ctx.fail("mismatch", "the identity stylesheet did not give a result of modules back")
    else:
        holder = k.XML(b"<holder/>")
        holder.append(root)
        checks.check_structure(ctx, holder)
        k.tostring(holder)
        return True
    return False


def outcome(ctx, transform, source):
    """The bytes of one call's result, or the name of the class of its expected failure."""
    k = ctx.k
    with ctx.tolerate(*expected_errors(k)) as tolerated:
        return bytes(transform(source))
    return type(tolerated.caught).__name__


def run_modules(ctx):
    """Generated stylesheets of several modules (imports, includes, attribute sets, document() loads) whose parts
    a resolver answers in a random form; their results used every way, and compared with the same stylesheet
    read from files."""
    k = ctx.k
    k.XSLT.set_global_max_depth(300)
    modules = Modules(ctx)
    form = ctx.choice(RESOLVE_FORMS)
    ctx.log(f"{len(modules.parts)} parts answered as {form}; main: {modules.main[:300]!r}")
    parser = k.XMLParser()
    parser.resolvers.add(modules_resolver(ctx, modules.parts, form))
    transform = None
    with ctx.tolerate(*expected_errors(k)):
        transform = k.XSLT(k.XML(modules.main, parser, base_url="http://fuzz.invalid/xsl/main.xsl"),
                           access_control=k.XSLTAccessControl.DENY_WRITE)
    compare = ctx.chance(0.5)
    reference = compiled_from_files(ctx, modules) if compare else None
    if compare and (transform is None) != (reference is None):
        ctx.fail("divergence", "parts a resolver answered (%s) %s, read from files %s" % (
            form, "compiled" if transform else "did not compile", "compiled" if reference else "did not"))
    if transform is None:
        return
    tree = parse_any(ctx) if ctx.chance(0.5) else None
    sources = [tree if tree is not None else k.XML(ctx.choice(FIXED_DOCUMENTS)) for _ in range(ctx.choice([1, 2, 3]))]
    for source in sources:
        if reference is not None:
            ctx.begin_check()
            mine, theirs = outcome(ctx, transform, source), outcome(ctx, reference, source)
            if mine != theirs:
                ctx.fail("divergence", "parts a resolver answered (%s) gave %s, read from files %s"
                         % (form, repr(mine)[:300], repr(theirs)[:300]))
        result = None
        with ctx.tolerate(*expected_errors(k)):
            result = transform(source)
        if result is not None:
            use_result(ctx, result)
        del result
