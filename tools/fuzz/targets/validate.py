"""Validation: DTDs, RelaxNG and XML Schema built from mutated schema texts, validating documents made
from the schema's own declarations; fixed schemas validating mutated documents, also while parsing (fed
in pieces, and through iterparse); XInclude with a resolver that answers every URL with a slice of the
input. The answers must agree among the entry points, a minimal instance of a DTD must be valid, a
schema that accepts everything must accept every well-formed document, and what XInclude puts in place
must be what the included text or document holds."""
import copy
import io
import os

import checks
from checks import MAX_NODES, check_structure, check_xml_output, kind_of, tree_form
from targets.parse import chunks
from targets.liveness import test_module

RNG_NS = "http://relaxng.org/ns/structure/1.0"
XSD_NS = "http://www.w3.org/2001/XMLSchema"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"
XML_NS = "http://www.w3.org/XML/1998/namespace"
XI_NS = "http://www.w3.org/2001/XInclude"

ELEMENT_TYPES = {"undefined", "empty", "any", "mixed", "element"}
CONTENT_TYPES = {"pcdata", "element", "seq", "or"}
OCCURS = {"once", "opt", "mult", "plus"}
ATTRIBUTE_TYPES = {"cdata", "id", "idref", "idrefs", "entity", "entities", "nmtoken", "nmtokens",
                   "enumeration", "notation"}
DEFAULTS = {"none", "required", "implied", "fixed"}

# A RelaxNG grammar that every element is valid against, whatever its names, attributes and content.
ANYTHING_RNG = (b'<grammar xmlns="http://relaxng.org/ns/structure/1.0"><start><ref name="any"/></start>'
                b'<define name="any"><element><anyName/><zeroOrMore><choice><attribute><anyName/></attribute>'
                b'<text/><ref name="any"/></choice></zeroOrMore></element></define></grammar>')


def named_rng(tag):
    """A RelaxNG schema whose root must be named tag (Clark notation), with anything inside."""
    uri, _, name = tag[1:].partition("}") if tag.startswith("{") else ("", "", tag)
    return ('<grammar xmlns="http://relaxng.org/ns/structure/1.0"><start><element name="%s" ns="%s">'
            '<ref name="content"/></element></start><define name="content"><zeroOrMore><choice>'
            '<attribute><anyName/></attribute><text/><element><anyName/><ref name="content"/></element>'
            '</choice></zeroOrMore></define></grammar>' % (_attr(name), _attr(uri))).encode("utf-8")


def named_xsd(tag):
    """An XML Schema whose root must be named tag, with anything inside (not validated: skip)."""
    uri, _, name = tag[1:].partition("}") if tag.startswith("{") else ("", "", tag)
    target = f' targetNamespace="{_attr(uri)}"' if uri else ""
    return (f'<xs:schema xmlns:xs="{XSD_NS}"{target}><xs:element name="{_attr(name)}"><xs:complexType '
            'mixed="true"><xs:sequence><xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded" '
            'namespace="##any"/></xs:sequence><xs:anyAttribute processContents="skip" namespace="##any"/>'
            '</xs:complexType></xs:element></xs:schema>').encode("utf-8")


def _attr(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")


def consistent_validation(ctx, validator, doc, what):
    """validate(), calling the validator and assertValid() give one answer, twice in a row; the error
    log is empty exactly when the document is valid. Returns the answer."""
    k = ctx.k
    first = validator.validate(doc)
    errors = len(validator.error_log)
    if not isinstance(first, bool):
        ctx.fail("type", f"{what}: validate() gave {type(first).__name__}")
    second = validator(doc)
    if second is not first:
        ctx.fail("divergence", f"{what}: validate() says {first}, the second check {second}")
    if first and errors and any(e.level_name == "ERROR" for e in validator.error_log):
        ctx.fail("mismatch", f"{what}: valid, but the error log holds {validator.error_log}")
    if not first and not errors:
        ctx.fail("mismatch", f"{what}: invalid, but the error log is empty")
    if ctx.chance(0.3):
        try:
            validator.assertValid(doc)
            asserted = True
        except k.DocumentInvalid:
            asserted = False
        if asserted is not first:
            ctx.fail("divergence", f"{what}: validate() says {first}, assertValid() {asserted}")
    return first


# ---- DTDs ----------------------------------------------------------------------------------------------

def walk_dtd(ctx, dtd, what):
    """Reads every declaration view (and the repr of some); the values come from fixed sets."""
    ctx.log(f"walk {what}")
    shown = [0]

    def show(view):  # (repr is slow under the sanitizer: a big DTD has tens of thousands of views)
        shown[0] += 1
        if shown[0] < 200 or ctx.chance(0.01):
            repr(view)
    for value in (dtd.name, dtd.external_id, dtd.system_url):
        if value is not None and not isinstance(value, str):
            ctx.fail("type", f"{what}: a DTD field is {type(value).__name__}")
    elements = dtd.elements()
    if [e.name for e in elements] != [e.name for e in dtd.iterelements()]:
        ctx.fail("divergence", f"{what}: elements() and iterelements() differ")
    for decl in elements:
        show(decl)
        if decl.type not in ELEMENT_TYPES:
            ctx.fail("mismatch", f"{what}: element {decl.name!r} has the type {decl.type!r}")
        stack = [decl.content] if decl.content is not None else []
        seen = 0
        while stack:
            content = stack.pop()
            seen += 1
            if seen > MAX_NODES:
                ctx.fail("hang", f"{what}: the content model of {decl.name!r} does not end")
            show(content)
            if content.type not in CONTENT_TYPES or content.occur not in OCCURS:
                ctx.fail("mismatch", f"{what}: content {content.type!r}/{content.occur!r} of {decl.name!r}")
            if content.type in ("seq", "or"):
                if content.left is None or content.right is None:
                    ctx.fail("structure", f"{what}: a {content.type} of {decl.name!r} lacks a branch")
                stack.extend((content.left, content.right))
            elif content.type == "element" and not content.name:
                ctx.fail("structure", f"{what}: an element particle of {decl.name!r} has no name")
        attributes = decl.attributes()
        if [a.name for a in attributes] != [a.name for a in decl.iterattributes()]:
            ctx.fail("divergence", f"{what}: attributes() and iterattributes() of {decl.name!r} differ")
        for attribute in attributes:
            show(attribute)
            if attribute.type not in ATTRIBUTE_TYPES or attribute.default not in DEFAULTS:
                ctx.fail("mismatch", f"{what}: attribute {attribute.name!r} has {attribute.type!r}/"
                                     f"{attribute.default!r}")
            if attribute.elemname != (decl.name if decl.prefix is None else f"{decl.prefix}:{decl.name}"):
                ctx.fail("mismatch", f"{what}: attribute {attribute.name!r} of {decl.name!r} names the "
                                     f"element {attribute.elemname!r}")
            if attribute.values() != list(attribute.itervalues()):
                ctx.fail("divergence", f"{what}: values() and itervalues() of {attribute.name!r} differ")
            if attribute.default_value is not None and not isinstance(attribute.default_value, str):
                ctx.fail("type", f"{what}: default_value is {type(attribute.default_value).__name__}")
    for entity in dtd.entities():
        show(entity)
        for value in (entity.name, entity.orig, entity.content, entity.system_url):
            if value is not None and not isinstance(value, str):
                ctx.fail("type", f"{what}: an entity field is {type(value).__name__}")
    return elements


def declaration_summary(dtd):
    elements = [(e.name, e.prefix, e.type) for e in dtd.elements()]
    attributes = [(a.elemname, a.name, a.prefix, a.type, a.default, a.default_value, tuple(a.values()))
                  for e in dtd.elements() for a in e.attributes()]
    return elements, attributes, sorted(e.name for e in dtd.entities())


class MinimalInstance:
    """A smallest document that a DTD's declarations allow, built through the declaration views; None
    where this cannot say (undeclared or prefixed names, attributes that need IDs, entities, notations)."""

    def __init__(self, ctx, elements):
        self.ctx = ctx
        self.decls = {}
        for decl in elements:
            self.decls.setdefault(decl.name if decl.prefix is None else f"{decl.prefix}:{decl.name}", decl)
        self.ids = 0
        self.size = 0

    def children(self, content):
        """Names of the children a content particle needs at least, or None when none can be found."""
        if content is None:
            return []
        if content.occur in ("opt", "mult"):
            return []
        if content.type == "pcdata":
            return []
        if content.type == "element":
            return [content.name] if content.name and ":" not in content.name else None
        left = self.children(content.left) if content.left is not None else None
        if content.type == "or":
            return left if left is not None else (self.children(content.right) if content.right else None)
        right = self.children(content.right) if content.right is not None else None
        return None if left is None or right is None else left + right

    def build(self, name, depth=0):
        k = self.ctx.k
        decl = self.decls.get(name)
        self.size += 1
        if decl is None or decl.prefix is not None or depth > 40 or self.size > 400:
            return None
        el = k.Element(name)
        for attribute in decl.attributes():
            if attribute.default != "required":
                continue
            if attribute.prefix == "xml":
                el.set(f"{{{XML_NS}}}{attribute.name}", "en")
                continue
            if attribute.prefix is not None:
                return None
            if attribute.type in ("cdata", "nmtoken", "nmtokens"):
                el.set(attribute.name, "x")
            elif attribute.type == "id":
                self.ids += 1
                el.set(attribute.name, f"id{self.ids}")
            elif attribute.type == "enumeration" and attribute.values():
                el.set(attribute.name, attribute.values()[0])
            else:
                return None
        if decl.type == "undefined":
            return None
        if decl.type == "element":
            names = self.children(decl.content)
            if names is None:
                return None
            for child in names:
                built = self.build(child, depth + 1)
                if built is None:
                    return None
                el.append(built)
        return el


def validate_dtd(ctx, dtd, elements, what):
    k = ctx.k
    undeclared = k.XML(b"<zz-undeclared/>")
    if consistent_validation(ctx, dtd, undeclared, f"{what} on an undeclared root"):
        ctx.fail("mismatch", f"{what}: a document whose root is not declared is valid")
    candidates = [e for e in elements if e.prefix is None and e.type != "undefined"]
    for decl in [ctx.choice(candidates) for _ in range(min(3, len(candidates)))]:
        root = MinimalInstance(ctx, elements).build(decl.name)
        if root is None:
            continue
        doc = root.getroottree()
        ctx.log(f"minimal instance {k.tostring(root, encoding='unicode')[:200]!r}")
        if not consistent_validation(ctx, dtd, doc, f"{what} on a minimal instance"):
            messages = str(dtd.error_log)
            if "not determinist" in messages:
                continue  # an ambiguous content model is the DTD's own fault
            ctx.fail("mismatch", f"{what}: the minimal instance {k.tostring(root, encoding='unicode')[:300]!r} is invalid: "
                                 f"{messages[:600]}")
        if ctx.chance(0.3):  # random children: an answer, any answer, without a crash
            for _ in range(ctx.choice([1, 3])):
                target = ctx.choice(list(root.iter()))
                k.SubElement(target, ctx.choice([e.name for e in candidates] + ["zz"]))
            consistent_validation(ctx, dtd, doc, f"{what} on an edited instance")


def iterate_across_reload(ctx, dtd):
    """An iterator over the DTD's declarations goes on over those it started on when the object is loaded anew."""
    method = ctx.choice(["iterelements", "iterentities"])
    names = [d.name for d in getattr(dtd, method)()]
    if not names:
        return
    ctx.log(f"{method}() across DTD.__init__")
    iterator = getattr(dtd, method)()
    next(iterator)  # the view is dropped: only the iterator keeps the first copy
    dtd.__init__(io.BytesIO(b"<!ELEMENT zz-reloaded EMPTY>"))
    rest = [d.name for d in iterator]
    if rest != names[1:]:
        ctx.fail("mismatch", f"{method}() gave {rest!r} after DTD.__init__, not {names[1:]!r}")


def run_dtd(ctx):
    """DTD(file-like) and the same declarations as an internal subset; an iterator across loading anew."""
    k = ctx.k
    data = ctx.data
    dtd = internal = None
    ctx.log("DTD(io.BytesIO(data))")
    with ctx.tolerate(k.DTDParseError):
        dtd = k.DTD(io.BytesIO(data))
    if dtd is not None:
        elements = walk_dtd(ctx, dtd, "DTD")
        validate_dtd(ctx, dtd, elements, "DTD")
    if ctx.chance(0.5):
        ctx.log("internal subset")
        with ctx.tolerate(k.XMLSyntaxError):
            tree = k.XML(b"<!DOCTYPE r [" + data + b"]><r/>").getroottree()
            internal = tree.docinfo.internalDTD
            if internal is None:
                ctx.fail("mismatch", "a document with an internal subset has no internalDTD")
            ielements = walk_dtd(ctx, internal, "internalDTD")
            validate_dtd(ctx, internal, ielements, "internalDTD")
            check_xml_output(ctx, tree, "xml")
    if dtd is not None and internal is not None and not any(c in data for c in (b"%", b"]", b"SYSTEM",
                                                                                  b"PUBLIC", b"<!--")):
        ours, theirs = declaration_summary(dtd), declaration_summary(internal)
        if ours != theirs:
            ctx.fail("divergence", f"DTD() and the internal subset declare differently:\n{ours}\n{theirs}")
    if dtd is not None and ctx.chance(0.3):
        iterate_across_reload(ctx, dtd)


# ---- RelaxNG and XML Schema built from mutated texts ---------------------------------------------------

def schema_names(root, ns, element_tag, attribute_tag):
    """Element and attribute names that a schema document mentions, for building documents."""
    elements, attributes, values = set(), set(), set()
    for _, node in zip(range(MAX_NODES), root.iter()):
        if not isinstance(node.tag, str):
            continue
        name = node.get("name")
        if node.tag == f"{{{ns}}}{element_tag}" and name:
            elements.add(name.split(":")[-1])
        elif node.tag == f"{{{ns}}}{attribute_tag}" and name:
            attributes.add(name.split(":")[-1])
        elif node.tag == f"{{{ns}}}value" and node.text:
            values.add(node.text.strip())
        elif node.tag == f"{{{ns}}}enumeration" and node.get("value"):
            values.add(node.get("value"))
    return sorted(elements) or ["r"], sorted(attributes), sorted(values) + ["1", "x", "2000-01-01", ""]


def random_documents(ctx, names, uri):
    """A few documents made of the schema's names (in its target namespace, sometimes)."""
    k = ctx.k
    elements, attributes, values = names

    def usable(name, uri=None):  # a mutated schema may name what no element can be called
        try:
            k.Element(f"{{{uri}}}{name}" if uri else name)
            return True
        except ValueError:
            return False
    elements = [e for e in elements if usable(e)] or ["r"]
    attributes = [a for a in attributes if usable(a)]
    uri = uri if uri and usable("x", uri) else None  # (a schema may name any string as its namespace)
    docs = [k.XML(b"<r/>").getroottree(), k.XML(b"<zz-undeclared><a/></zz-undeclared>").getroottree()]
    for _ in range(ctx.choice([1, 2, 4])):
        ns = uri if uri and ctx.chance(0.7) else None
        def tag():
            name = ctx.choice(elements)
            return f"{{{ns}}}{name}" if ns else name
        root = k.Element(tag())
        nodes = [root]
        for _ in range(ctx.choice([0, 1, 3, 8])):
            parent = ctx.choice(nodes)
            child = k.SubElement(parent, tag())
            if ctx.chance(0.5):
                child.text = ctx.choice(values)
            if attributes and ctx.chance(0.4):
                child.set(ctx.choice(attributes), ctx.choice(values))
            nodes.append(child)
        if attributes and ctx.chance(0.5):
            root.set(ctx.choice(attributes), ctx.choice(values))
        docs.append(root.getroottree())
    return docs


def parse_schema_doc(ctx):
    k = ctx.k
    ctx.case_fact("origin:xml")
    with ctx.tolerate(k.XMLSyntaxError):
        return k.XML(ctx.data)
    return None


def run_relaxng(ctx):
    """RelaxNG from a mutated schema (as a tree, an element or a file), validating documents made of its
    names; two ways of building the same schema give the same answers."""
    k = ctx.k
    schema_root = parse_schema_doc(ctx)
    if schema_root is None:
        return
    how = ctx.choice(["tree", "element", "file"])
    ctx.log(f"RelaxNG from the {how}")
    path = os.path.join(ctx.tmpdir, "schema.rng")
    schema = None
    with ctx.tolerate(k.RelaxNGParseError) as t:
        if how == "file":
            with open(path, "wb") as f:
                f.write(ctx.data)
            schema = k.RelaxNG(file=path)
        else:
            schema = k.RelaxNG(schema_root.getroottree() if how == "tree" else schema_root)
    other = None
    relative = any(w in ctx.data for w in (b"include", b"externalRef", b"href"))
    if ctx.chance(0.4) and not relative:
        with ctx.tolerate(k.RelaxNGParseError) as t2:
            other = k.RelaxNG(schema_root if how != "element" else schema_root.getroottree())
        if (t.caught is None) != (t2.caught is None):
            ctx.fail("divergence", f"RelaxNG from the {how} {'failed' if t.caught else 'worked'}, from the "
                                   f"other form {'failed: ' + repr(t2.caught) if t2.caught else 'worked'}")
    if schema is None:
        return
    ns = schema_root.get("ns") or next((e.get("ns") for _, e in zip(range(MAX_NODES), schema_root.iter())
                                        if isinstance(e.tag, str) and e.get("ns")), None)
    for doc in random_documents(ctx, schema_names(schema_root, RNG_NS, "element", "attribute"), ns):
        ctx.log(f"validate {k.tostring(doc, encoding='unicode')[:200]!r}")
        answer = consistent_validation(ctx, schema, doc, "RelaxNG")
        if other is not None and other.validate(doc) is not answer:
            ctx.fail("divergence", f"two RelaxNG objects of one schema disagree on "
                                   f"{k.tostring(doc, encoding='unicode')[:300]!r}")
        if ctx.chance(0.2) and len(doc.getroot()):
            consistent_validation(ctx, schema, doc.getroot()[0], "RelaxNG on a subelement")
    check_structure(ctx, schema_root)


def run_xmlschema(ctx):
    """XMLSchema from a mutated schema with and without attribute defaults: both give the same answers,
    only the one with defaults changes the documents, and validating while parsing agrees."""
    k = ctx.k
    schema_root = parse_schema_doc(ctx)
    if schema_root is None:
        return
    before = k.tostring(schema_root, encoding="utf-8")
    schemas = {}
    for defaults in ([False, True] if ctx.chance(0.5) else [ctx.chance(0.5)]):
        ctx.log(f"XMLSchema(attribute_defaults={defaults})")
        with ctx.tolerate(k.XMLSchemaParseError) as t:
            schemas[defaults] = k.XMLSchema(schema_root if ctx.chance(0.5) else schema_root.getroottree(),
                                            attribute_defaults=defaults)
        if t.caught is not None and schemas:
            ctx.fail("divergence", f"XMLSchema worked once and then raised {t.caught!r}")
        if t.caught is not None:
            return
    if k.tostring(schema_root, encoding="utf-8") != before:
        ctx.fail("mismatch", "building an XMLSchema changed the schema document")
    uri = schema_root.get("targetNamespace")
    for doc in random_documents(ctx, schema_names(schema_root, XSD_NS, "element", "attribute"), uri):
        text = k.tostring(doc, encoding="utf-8")
        ctx.log(f"validate {text[:200]!r}")
        answers = {}
        for defaults, schema in schemas.items():
            mine = copy.deepcopy(doc)
            answers[defaults] = consistent_validation(ctx, schema, mine, f"XMLSchema({defaults})")
            after = k.tostring(mine, encoding="utf-8")
            if not defaults and after != text:
                ctx.fail("mismatch", f"validation without attribute defaults changed the document:\n"
                                     f"{text[:300]!r}\n{after[:300]!r}")
            if defaults:
                check_structure(ctx, mine.getroot())
                if after != text:
                    ctx.fact("defaults-added")
                    check_xml_output(ctx, mine, "xml")
        if len(set(answers.values())) > 1:
            ctx.fail("divergence", f"attribute_defaults changes the answer on {text[:300]!r}: {answers}")
        schema = schemas.get(False) or schemas[True]
        answer = next(iter(answers.values()))
        if ctx.chance(0.4):
            parser = k.XMLParser(schema=schema)
            with ctx.tolerate(k.XMLSyntaxError) as t:
                k.XML(text, parser)
            if (t.caught is None) != answer:
                ctx.fail("divergence", f"validation says {answer}, parsing with the schema "
                                       f"{'worked' if t.caught is None else 'failed: ' + str(t.caught)[:300]} "
                                       f"on {text[:300]!r}")


# ---- fixed schemas on mutated documents ----------------------------------------------------------------

def strict_parse(ctx):
    k = ctx.k
    ctx.case_fact("origin:xml")
    with ctx.tolerate(k.XMLSyntaxError):
        return k.XML(ctx.data)
    return None


def has_xsi(root):
    return any(key.startswith(f"{{{XSI_NS}}}") for key in root.keys())


def parse_via(ctx, how, schema, pieces, chunk_size):
    """The tree (serialised) that one entry point builds from the input, with or without a schema."""
    k = ctx.k
    data = ctx.data
    options = {"schema": schema} if schema is not None else {}
    if how == "XML":
        got = k.XML(data, k.XMLParser(**options))
    elif how == "feed":
        parser = k.XMLParser(**options)
        for piece in pieces:
            parser.feed(piece)
        got = parser.close()
    else:
        events = list(k.iterparse(io.BytesIO(data), events=("start", "end"), chunk_size=chunk_size, **options))
        got = events[-1][1] if events else None
        if got is not None:
            return k.tostring(got.getroottree(), encoding="utf-8"), sum(1 for e, _ in events if e == "start")
        return None, 0
    return k.tostring(got.getroottree(), encoding="utf-8"), None


def check_schema_parse(ctx, root):
    """A schema for the root's name that takes any content: parsing with it (whole, fed in pieces,
    iterparse) gives the tree that the same entry point gives without it; a schema for another name
    makes parsing fail."""
    k = ctx.k
    matching = root is not None and ctx.chance(0.8)
    name = root.tag if matching else ctx.choice(["r", "{urn:x}r", "zz"])
    if root is not None and name == root.tag:
        matching = True
    if root is not None and has_xsi(root):
        return  # xsi:type and xsi:nil on the root are checked even by this schema
    with ctx.tolerate(k.XMLSchemaParseError) as t:
        schema = k.XMLSchema(k.XML(named_xsd(name)))
    if t.caught is not None:
        return  # a name XML Schema cannot declare
    how = ctx.choice(["XML", "feed", "iterparse"])
    pieces = chunks(ctx, ctx.data)
    chunk_size = ctx.choice([7, 512, 32768])
    ctx.log(f"parse with a schema for {name!r} via {how}")
    with ctx.tolerate(k.XMLSyntaxError) as plain_error:
        plain, plain_starts = parse_via(ctx, how, None, pieces, chunk_size)
    if plain_error.caught is not None:
        plain = None
    with ctx.tolerate(k.XMLSyntaxError) as t:
        got, starts = parse_via(ctx, how, schema, pieces, chunk_size)
    if t.caught is not None:
        got = None
    if plain is None or not matching:
        if got is not None:
            ctx.fail("unexpected-success", f"parsing with a schema for {name!r} ({how}) accepted a document "
                                           f"{'that does not parse' if plain is None else 'with the root ' + repr(root.tag)}")
        return
    if got is None:
        ctx.fail("divergence", f"parsing with a schema that takes anything ({how}) failed: {t.caught}")
    if got != plain:
        ctx.fail("divergence", f"parsing with a schema ({how}) gives another tree, " +
                 checks.show_difference(plain, got, "plain", "schema"))
    # (elements of entity content have no parse events, except when a schema is attached: libxml2 then
    # parses every reference again through the callbacks)
    if starts != plain_starts and b"<!ENTITY" not in ctx.data:
        ctx.fail("divergence", f"iterparse gives {starts} start events with a schema, {plain_starts} without")


def check_fixed_relaxng(ctx, root):
    """The anything grammar accepts every element; a grammar for one root name accepts exactly it."""
    k = ctx.k
    if root is None:
        return
    subject = root if ctx.chance(0.6) else ctx.choice([e for _, e in zip(range(MAX_NODES), root.iter(k.Element))])
    schema = k.RelaxNG(k.XML(ANYTHING_RNG))
    ctx.log(f"anything grammar on {subject.tag!r}")
    if not consistent_validation(ctx, schema, subject, "the anything grammar"):
        ctx.fail("mismatch", f"the grammar that takes anything refuses {subject.tag!r}: {schema.error_log}")
    name = subject.tag if ctx.chance(0.6) else ctx.choice([e.tag for e in root.iter(k.Element)] + ["zz"])
    with ctx.tolerate(k.RelaxNGParseError) as t:
        named = k.RelaxNG(k.XML(named_rng(name)))
    if t.caught is not None:
        return
    ctx.log(f"grammar for {name!r} on {subject.tag!r}")
    if consistent_validation(ctx, named, subject, f"the grammar for {name!r}") is not (subject.tag == name):
        ctx.fail("mismatch", f"the grammar for {name!r} answers wrongly on {subject.tag!r}: {named.error_log}")


# ---- XInclude ------------------------------------------------------------------------------------------

def make_resolver(k):
    class SliceResolver(k.Resolver):
        """Answers every URL with the piece of the input chosen for it."""

        def __init__(self, pieces, reach=None):
            super().__init__()
            self.pieces = pieces
            self.asked = []
            self.reach = reach  # None, or called at each load: the elements it gives are kept (code that reaches
            self.kept = []      # the document while its processing runs)

        def resolve(self, url, public_id, context):
            self.asked.append(url)
            if self.reach is not None:
                self.kept.extend(self.reach())
            if len(self.asked) > 40:
                return None
            piece = self.pieces.get(os.path.basename(url or ""), b"")
            return self.resolve_string(piece, context)
    return SliceResolver


def check_xinclude(ctx, root):
    k = ctx.k
    data = ctx.data
    sources = []
    if root is not None:
        sources.append(data)
        for _ in range(3):
            el = ctx.choice([e for _, e in zip(range(MAX_NODES), root.iter(k.Element))])
            sources.append(k.tostring(el, with_tail=False, encoding="utf-8"))
    for _ in range(2):
        i = ctx.rng.randrange(len(data) + 1)
        sources.append(data[i:i + ctx.choice([1, 16, 200, len(data)])])
    pieces = {}
    body = []
    plan = []
    for i in range(ctx.choice([1, 2, 3])):
        kind = ctx.choice(["xml", "xml", "text", "xpointer", "fallback", "nohref", "nested"])
        name = f"inc{i}.{'txt' if kind == 'text' else 'xml'}"
        piece = ctx.choice(sources)
        pieces[name] = piece
        if kind == "text":
            body.append(f'<xi:include href="{name}" parse="text"/>')
        elif kind == "xpointer":
            body.append(f'<xi:include href="{name}" xpointer="element(/1)"/>')
        elif kind == "fallback":
            body.append(f'<xi:include href="{name}"><xi:fallback><fb/></xi:fallback></xi:include>')
        elif kind == "nohref":
            body.append('<xi:include/>')
        elif kind == "nested":
            # (an empty answer does not parse: the fallback is processed, with the include inside it)
            body.append(f'<xi:include href="none{i}.xml"><xi:fallback><fb><xi:include href="{name}"/></fb>'
                        f'</xi:fallback></xi:include>')
        else:
            body.append(f'<xi:include href="{name}"/>')
        plan.append((kind, piece))
        body.append(f"<sep n='{i}'/>")
    wrapper = f'<doc xmlns:xi="{XI_NS}">{"".join(body)}</doc>'.encode()
    if ctx.chance(0.1):
        # the include is the root: what would give the document two roots libxml2 frees unplaced
        wrapper = f'<xi:include xmlns:xi="{XI_NS}" href="inc0.xml" xpointer="xpointer(/*/*)"/>'.encode()
        plan = None
    parser = k.XMLParser()
    reaching = ctx.chance(0.3)
    resolver = make_resolver(k)(pieces, (lambda: list(zip(range(50), doc.iter()))) if reaching else None)
    parser.resolvers.add(resolver)
    doc = k.XML(wrapper, parser, base_url=os.path.join(ctx.tmpdir, "doc.xml"))
    tree = doc.getroottree()
    ctx.log(f"xinclude {wrapper!r}{' (the resolver keeps what it reaches)' if reaching else ''}")
    with ctx.tolerate(k.XIncludeError, k.XMLSyntaxError) as t:
        if ctx.chance(0.5):
            k.XInclude()(doc)
        else:
            tree.xinclude()
    # what the resolver reached is usable, wherever libxml2 put the included content
    for _, el in resolver.kept:
        k.tostring(el, encoding="utf-8")
        check_structure(ctx, el)
    resolver.kept.clear()
    if plan is None:
        check_structure(ctx, tree.getroot())
        return
    check_structure(ctx, doc)
    if t.caught is None:
        check_included(ctx, doc, plan)
    check_xml_output(ctx, tree, "xml")


def check_xinclude_repeats(ctx, root):
    """The copies alive of one processing may take the allowance plus five times the text it read, each source counted
    once however often it is included: includes of one plain document (no entities), repeated, inside a fallback,
    inside fallbacks nested in each other (each level's copies copied again into the level around it, which frees
    the ones it copied), inside an included document or through one, load when their copies stay well within that
    and are refused when they go well past it; includes of a document whose entities expand it, and fallbacks
    nested three deep that each include the level below, are refused. A refusal leaves the document as it was (no
    DOCTYPE or entities merged, fallbacks as they were). Run at an allowance of 1 MB where the build's test
    module can lower it."""
    k = ctx.k
    kt = test_module(k)
    allowance = 1 if kt is not None else 10
    count = ctx.choice([20, 50, 100])
    text = ctx.data.decode("utf-8", "replace")
    text = "".join(c for c in text if c.isalnum())[:1000] or "y"
    item = "<x>%s</x>" % text
    bomb = '<!DOCTYPE b [<!ENTITY e "%s">]><b>%s</b>' % ("e" * 1000, "<x>&e;</x>" * (700 * allowance))
    amplifying = ctx.chance(0.4)
    # where the includes are: their copies are copied again into an included document and out of it, and into a
    # fallback and out of it (libxml2 processes those includes in contexts of its own)
    where = ctx.choice(["top", "fallback", "inside", "nested", "fallbacks-nested", "fallbacks-deep"])
    # levels of fallbacks inside each other, each with `each` includes: at the outermost copy, the copies of all
    # the levels are alive twice (the content copied and its copy)
    levels, each = ctx.choice([3, 4, 6]), max(3, count // 10)
    times = {"top": count, "fallback": 2 * count, "inside": 2 * count, "nested": count + 1,
             "fallbacks-deep": 2 * levels * each}.get(where, 0)
    # plain copies of 0.6 or 1.6 times the bound together (the allowance plus five times the document)
    ratio = ctx.choice([0.6, 1.6])
    size = int(ratio * allowance * 1000000 / (times - 5 * ratio)) if times else 3 * allowance * 1000
    plain = "<b>%s</b>" % (item * max(1, size // len(item)))
    pieces = {"p.xml": (bomb if amplifying else plain).encode()}
    includes = '<xi:include href="p.xml"/>' * count
    if where == "fallback":
        includes = '<xi:include href="missing.xml"><xi:fallback>%s</xi:fallback></xi:include>' % includes
    elif where == "fallbacks-deep":
        includes = ""
        for level in range(levels, 0, -1):
            includes = ('<xi:include href="missing%d.xml"><xi:fallback>%s%s</xi:fallback></xi:include>'
                        % (level, '<xi:include href="p.xml"/>' * each, includes))
    elif where == "inside":
        pieces["n.xml"] = ('<n xmlns:xi="%s">%s</n>' % (XI_NS, includes)).encode()
        includes = '<xi:include href="n.xml"/>'
    elif where == "nested":
        pieces["n.xml"] = ('<n xmlns:xi="%s"><xi:include href="p.xml"/></n>' % XI_NS).encode()
        includes = '<xi:include href="n.xml"/>' * count
    elif where == "fallbacks-nested":
        # ten fallbacks at each of three levels, each including the level below: a thousand copies and more
        inner = "p.xml"
        for level in (1, 2, 3):
            pieces["f%d.xml" % level] = ('<f xmlns:xi="%s">%s</f>' % (XI_NS, (
                '<xi:include href="missing.xml"><xi:fallback><xi:include href="%s"/></xi:fallback></xi:include>'
                % inner) * 10)).encode()
            inner = "f%d.xml" % level
        includes = '<xi:include href="f3.xml"/>'
    wrapper = ('<?xml version="1.0"?><!DOCTYPE doc [<!ENTITY own "o">]><doc xmlns:xi="%s">&own;%s</doc>'
               % (XI_NS, includes)).encode()
    folder = os.path.join(ctx.tmpdir, "repeats")
    os.makedirs(folder, exist_ok=True)
    for name, piece in pieces.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(piece)
    tree = k.XML(wrapper, k.XMLParser(), base_url=os.path.join(folder, "doc.xml")).getroottree()
    before = k.tostring(tree)
    refusable = amplifying or where == "fallbacks-nested" or ratio > 1
    ctx.log(f"xinclude repeats: {count} of {'an amplifying' if amplifying else 'a plain'} document of "
            f"{len(pieces['p.xml'])} bytes, {where}")
    previous = kt.set_expansion_allowance(allowance) if kt is not None else None
    try:
        with ctx.tolerate(k.XIncludeError) as t:
            if ctx.chance(0.5):
                k.XInclude()(tree.getroot())
            else:
                tree.xinclude()
    finally:
        if kt is not None:
            kt.set_expansion_allowance(previous)
    if refusable and t.caught is None:
        ctx.fail("divergence", f"includes past the bound ({where}, {count}, amplifying: {amplifying}) were not "
                               f"refused")
    elif not refusable and t.caught is not None:
        ctx.fail("divergence", f"{count} includes of a plain document ({where}) within the bound were refused: "
                               f"{t.caught}")
    elif t.caught is not None and k.tostring(tree) != before:
        ctx.fail("divergence", f"a refused XInclude ({where}) changed the document")
    check_structure(ctx, tree.getroot())


def expected_inclusion(ctx, kind, piece):
    """What an include should leave in place: ("text", str), ("tree", form) or None (cannot say)."""
    k = ctx.k
    if kind == "text":
        try:
            text = piece.decode("utf-8")
        except UnicodeDecodeError:
            return None
        if checks.NOT_XML_CHAR.search(text) or text.startswith("\ufeff"):
            return None
        return ("text", text)
    if kind in ("xml", "xpointer", "fallback"):
        try:
            parsed = k.XML(piece, k.XMLParser(resolve_entities=False))
        except k.XMLSyntaxError:
            return ("fallback", None) if kind == "fallback" else None
        if parsed.getroottree().docinfo.doctype or any(kind_of(k, n) == "entity" for n in parsed.iter()):
            return None
        if kind == "xpointer":
            return ("tree", [tree_form(k, parsed)])
        return ("tree", [tree_form(k, s) for s in reversed(list(parsed.itersiblings(preceding=True)))]
                + [tree_form(k, parsed)] + [tree_form(k, s) for s in parsed.itersiblings()])
    return None


def without_base(form):
    """A tree form without the xml:base attributes that XInclude adds."""
    return [(row[0], [(n, v) for n, v in row[1] if n != f"{{{XML_NS}}}base"]) + tuple(row[2:])
            if isinstance(row[1], list) else row for row in form]


def check_included(ctx, doc, plan):
    """Between the separators sit what each include brought in."""
    k = ctx.k
    pieces = []
    current = []
    text_before = doc.text or ""
    texts = [text_before]
    for child in doc:
        if child.tag == "sep":
            pieces.append(current)
            current = []
            texts.append(child.tail or "")
            continue
        current.append(child)
    for i, (kind, piece) in enumerate(plan):
        if kind == "nested":
            continue  # (what the fallback holds depends on the piece: the structure checks cover it)
        expected = expected_inclusion(ctx, kind, piece)
        if expected is None:
            continue
        if expected[0] == "text":
            got = texts[i]
            if pieces[i] or checks._eol(got) != checks._eol(expected[1]):
                ctx.fail("mismatch", f"a text include of {piece[:200]!r} left {got[:200]!r} and "
                                     f"{len(pieces[i])} nodes")
        elif expected[0] == "fallback":
            if [c.tag for c in pieces[i]] != ["fb"]:
                ctx.fail("mismatch", f"an include of a piece that does not parse left {[c.tag for c in pieces[i]]}"
                                     f" instead of its fallback")
        else:
            got = [without_base(tree_form(k, n)) for n in pieces[i]]
            want = [without_base(f) for f in expected[1]]
            if got != want:
                ctx.fail("mismatch", f"an include of {piece[:300]!r} ({kind}) left {got[:3]!r}, the piece "
                                     f"parses to {want[:3]!r}")


def check_xinclude_entities_and_markers(ctx, root):
    """Included documents that declare entities, read with references kept: each reference reads what it read in
    its document (the text agrees with the same inclusion with references replaced), whatever the including
    document declares; then clean-ups around the markers XInclude leaves, with the include element's proxy kept."""
    k = ctx.k
    names = ["e", "f", "g"]
    def declarations(values):
        return "".join(f'<!ENTITY {n} "{v}">' for n, v in values.items())
    own = {n: ctx.choice(["x", "&amp;", "o&#65;"]) + n for n in names if ctx.chance(0.5)}
    included = {n: ctx.choice(["t", "u&#66;", "<i>in</i>"]) + n for n in names if ctx.chance(0.7)}
    if included and ctx.chance(0.5):  # one refers to another
        first, *rest = list(included)
        if rest:
            included[first] += f"&{rest[0]};"
    refs = "".join(f"&{n};" for n in included) or "plain"
    # (markup may not come into an attribute value, also through a nested reference)
    attr_refs = "" if any("<" in v for v in included.values()) else "".join(f"&{n};" for n in included)
    piece = (f"<!DOCTYPE b [{declarations(included)}]><b a='{attr_refs}'>{refs}<c>{refs}</c></b>" if included
             else "<b>plain</b>")
    declared_on = ctx.choice(["root", "wrapper", "include"])
    xmlns = f'xmlns:xi="{XI_NS}"'
    include = f'<xi:include {xmlns if declared_on == "include" else ""} href="ent.xml"/>'
    uses = "".join(f"&{n};" for n in own)
    body = f'<w {xmlns if declared_on == "wrapper" else ""}>t{include}u</w>' * ctx.choice([1, 2]) + f"<o>{uses}</o>"
    if ctx.chance(0.4):
        # a fallback's references, between two includes of the document (kept for the second): they read the
        # including document's declarations
        fallback = (f'<v {xmlns}><xi:include href="missing.xml"><xi:fallback><fb>{uses or "none"}</fb>'
                    f'</xi:fallback></xi:include></v>')
        body = f'<w {xmlns}>t{include}u</w>{fallback}<w {xmlns}>{include}</w>' + body
    wrapper = (f"<!DOCTYPE doc [{declarations(own)}]>" if own else "") + \
        f'<doc {xmlns if declared_on == "root" else ""}>{body}</doc>'
    with open(os.path.join(ctx.tmpdir, "ent.xml"), "w") as f:
        f.write(piece)
    ctx.log(f"xinclude with entities {wrapper!r} of {piece!r}")
    texts = []
    for keep in (False, True):
        parser = k.XMLParser(resolve_entities=not keep)
        tree = k.XML(wrapper.encode(), parser, base_url=os.path.join(ctx.tmpdir, "doc.xml")).getroottree()
        tree.xinclude()
        texts.append(tree.getroot().xpath("string()"))
    kept_root = tree.getroot()
    again = k.XML(k.tostring(tree), k.XMLParser()).xpath("string()")
    if not texts[0] == texts[1] == again:
        ctx.fail("mismatch", f"included references read {texts[1]!r} (written and read again: {again!r}), "
                             f"replaced ones {texts[0]!r}")
    tree = k.XML(wrapper.encode(), k.XMLParser(resolve_entities=False),
                 base_url=os.path.join(ctx.tmpdir, "doc.xml")).getroottree()
    marker = next(tree.getroot().iter(f"{{{XI_NS}}}include"))
    tree.xinclude()
    root = tree.getroot()
    for _ in range(ctx.choice([1, 2, 3])):
        step = ctx.choice(["strip_tags", "strip_star", "cleanup", "strip_elements", "move", "copy"])
        ctx.log(f"after xinclude: {step}")
        if step == "strip_tags":
            k.strip_tags(root, "w")
        elif step == "strip_star":
            k.strip_tags(root, "*")
        elif step == "cleanup":
            k.cleanup_namespaces(root)
        elif step == "strip_elements":
            k.strip_elements(root, "c", with_tail=False)
        elif step == "move" and len(root):
            k.Element("{urn:x}n", nsmap={"xi": "urn:y"}).append(root[0])
        elif step == "copy":
            root = copy.deepcopy(root)
    if marker.tag != f"{{{XI_NS}}}include":
        ctx.fail("mismatch", f"the include element's proxy reads {marker.tag!r}")
    check_xml_output(ctx, root.getroottree(), "xml")
    del kept_root


# ---- loads on a document's behalf -----------------------------------------------------------------------

SECRET = "krux-fuzz-secret-8d41"
SECRET_PROLOG = (b'<!DOCTYPE d [<!ENTITY s SYSTEM "secret.txt"><!ENTITY % p SYSTEM "secret.txt">'
                 b'<!ENTITY w "&s;">]>')


def check_loads_keep_entity_rules(ctx, root):
    """A file that XInclude or XSLT document() loads for a document of the default parser refuses the
    external entities it declares, as parsing it directly does: the text of the file they name never
    appears, in the result or in a message."""
    k = ctx.k
    data = ctx.data
    with open(os.path.join(ctx.tmpdir, "secret.txt"), "w") as f:
        f.write(SECRET)
    # the mutated input behind a prolog that declares the entities, with references to them put in
    body = bytearray(data.split(b"?>", 1)[-1] if data.startswith(b"<?xml") else data)
    for _ in range(ctx.choice([1, 2, 3])):
        body[ctx.rng.randrange(len(body) + 1):0] = ctx.choice([b"&s;", b"&w;", b"%p;", b'<e a="&w;">&s;</e>'])
    loaded = os.path.join(ctx.tmpdir, "loaded.xml")
    with open(loaded, "wb") as f:
        f.write(SECRET_PROLOG + bytes(body))
    how = ctx.choice(["xinclude", "xinclude-object", "document"])
    ctx.log(f"{how} of {SECRET_PROLOG + bytes(body[:300])!r}")
    outcome = ""
    with ctx.tolerate(k.XIncludeError, k.XSLTApplyError, k.XMLSyntaxError) as t:
        if how == "document":
            transform = k.XSLT(k.XML(
                '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                '<xsl:template match="/"><o><xsl:copy-of select="document(\'%s\')"/></o></xsl:template>'
                '</xsl:stylesheet>' % loaded))
            outcome = str(transform(k.XML("<a/>")))
        else:
            doc = k.XML(f'<doc xmlns:xi="{XI_NS}"><xi:include href="loaded.xml"/></doc>',
                        base_url=os.path.join(ctx.tmpdir, "doc.xml"))
            if how == "xinclude":
                doc.getroottree().xinclude()
            else:
                k.XInclude()(doc)
            outcome = k.tostring(doc, encoding="unicode")
    if t.caught is not None:
        outcome = "%s %s" % (t.caught, getattr(t.caught, "error_log", ""))
    if SECRET in outcome:
        ctx.fail("divergence", f"{how} of a file of the default parser expanded an external entity: "
                               f"{outcome[:500]!r}")


def check_xinclude_fallbacks(ctx, root):
    """Many includes of a missing file, each with a fallback (in half the cases, one in six after an include of a
    file that is there, loaded once and kept for the others): each gives its fallback's content, and the processing
    costs what it copies (a search over all the includes at each copy made a few thousand of them take minutes)."""
    k = ctx.k
    count = ctx.choice([100, 1000, 4000])
    files = ctx.chance(0.5)
    with open(os.path.join(ctx.tmpdir, "here.xml"), "w") as f:
        f.write("<h/>")
    fallback = '<xi:include href="missing.xml"><xi:fallback><f/>t</xi:fallback></xi:include>'
    body, want = [], []
    for i in range(count):
        if files and i % 3 == 0 and ctx.chance(0.5):
            body.append('<xi:include href="here.xml"/>')
            want.append("h")
        body.append(fallback)
        want.append("f")
    wrapper = f'<doc xmlns:xi="{XI_NS}">{"".join(body)}</doc>'.encode()
    tree = k.XML(wrapper, k.XMLParser(), base_url=os.path.join(ctx.tmpdir, "doc.xml")).getroottree()
    ctx.log(f"xinclude of {count} fallbacks, {want.count('h')} includes of a file")
    tree.xinclude()
    got = [e.tag for e in tree.getroot()]
    if got != want or "".join(tree.getroot().itertext()) != "t" * count:
        ctx.fail("mismatch", f"{count} includes with fallbacks left {got[:10]!r}..., {len(got)} elements")
    check_structure(ctx, tree.getroot())


def run_documents(ctx):
    root = strict_parse(ctx)
    for _ in range(ctx.choice([1, 2])):
        check = ctx.choice([check_schema_parse, check_schema_parse, check_fixed_relaxng, check_xinclude,
                            check_loads_keep_entity_rules, check_xinclude_repeats,
                            check_xinclude_entities_and_markers, check_xinclude_fallbacks])
        check(ctx, root)
