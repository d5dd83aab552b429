"""ID records filed by every path that files them, then dropped: each case makes a tree through one such path (a parse
with references kept or replaced, an HTML parse, a deep copy of an element or a tree, also one made while a transform
keys the source's attributes, XML Schema or RELAX NG validation of a subelement, with an IDREF now and then and
validated again after the changes, an adopted document another library made, an extension element writing into an
element of another document), then changes it at random (ID attributes deleted or set to values with spaces, elements
removed with and without proxies, moved to another document, ahead of or behind their siblings, copied in before or
after others, put back, attributes cleared, values given to second carriers, moved within the other documents
they went to; a set or a move with one allocation failing), lets what was freed be reused and runs XInclude, which visits every record. Then id() and the ID mapping
must answer as on the tree's text parsed afresh (paths that give IDs the text cannot say again, validation and copies
of elements out of their DTD, and trees whose DOCTYPE is named otherwise than their root, which is not written out,
only check the rest), and the records must keep their rule (through the test builds'
audit: every record points at an ID attribute of the tree, under its key, and at the first carrier of its value in
document order, and every ID attribute of the tree has one), also midway. Now and then the mapping's items or values
are read under a class lookup whose _init() deletes and makes elements meanwhile: they list the elements of the moment.
The records' rule includes libxml2's node callbacks: their switch is on and this thread's callback is krux's. And now
and then one or two other codes install node deregistration callbacks of their own over krux's for the changes, as
libraries that use libxml2 beside krux do (each counts its calls and calls the one it replaced), and put back what
they replaced afterwards, in either order: the records must keep their rule, each code's callback must be called and
every free must end."""
import copy
import ctypes
import io

from checks import churn, drop_churn
from targets.liveness import test_module
from targets.serialize import parse_any

XML_NS = "http://www.w3.org/XML/1998/namespace"
XML_ID = "{%s}id" % XML_NS
XSL = "http://www.w3.org/1999/XSL/Transform"
EDIT_ERRORS = (ValueError, TypeError, KeyError)


def expected_errors(k):
    return (k.XMLSyntaxError, k.XSLTError, k.DocumentInvalid, k.XIncludeError, ValueError, TypeError, LookupError)


def id_attributes(k, root):
    """(element, attribute name, value) of every attribute that may be an ID: xml:id, id, and a/@name."""
    found = []
    for el in root.iter():
        if not (k.iselement(el) and isinstance(el.tag, str)):
            continue
        for name, value in el.attrib.items():
            if name in (XML_ID, "id") or (name == "name" and el.tag == "a"):
                found.append((el, name, value))
    return found


# ---- the paths that file IDs ----

def by_parse(ctx):
    return parse_any(ctx), True


def by_html(ctx):
    k = ctx.k
    text = ctx.data
    with ctx.tolerate(k.XMLSyntaxError, k.ParserError):
        how = ctx.choice(["HTML", "feed", "pull"])
        ctx.log(f"HTML parse by {how}")
        if how == "HTML":
            return k.HTML(text), True
        parser = k.HTMLParser() if how == "feed" else k.HTMLPullParser(events=("start",))
        parser.feed(text)
        root = parser.close()
        return root, True
    return None, False


def by_copy(ctx):
    k = ctx.k
    with ctx.tolerate(k.XMLSyntaxError):
        root = k.XML(ctx.data, k.XMLParser(resolve_entities=ctx.choice(["internal", False])))
        if ctx.chance(0.5):
            ctx.log("deep copy of the tree")
            return copy.deepcopy(root.getroottree()).getroot(), True
        ctx.log("deep copy of the root element")  # its IDs stay IDs without the DTD: the text cannot say so
        return copy.deepcopy(root), False
    return None, False


def by_keyed_copy(ctx):
    """by_copy made by an extension function of a transform that keys every attribute: libxslt marks the source's
    attributes in high bits of their type meanwhile, which the copy's reading of the types must leave out."""
    k = ctx.k
    whole = ctx.chance(0.5)
    made = []

    def deep_copy(context):
        made.append(copy.deepcopy(root.getroottree()).getroot() if whole else copy.deepcopy(root))
        return ""
    with ctx.tolerate(k.XMLSyntaxError):
        root = k.XML(ctx.data, k.XMLParser(resolve_entities=ctx.choice(["internal", False])))
        ctx.log("deep copy of the %s while a transform keys its attributes" % ("tree" if whole else "root element"))
        style = k.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:e="urn:e"><xsl:key name="k" match="@*" '
                      'use="."/><xsl:template match="/"><o><xsl:value-of select="count(key(\'k\', \'x\'))"/>'
                      '<xsl:value-of select="e:copy()"/></o></xsl:template></xsl:stylesheet>' % XSL)
        with ctx.tolerate(*expected_errors(k)):
            k.XSLT(style, extensions={("urn:e", "copy"): deep_copy})(root)
    return (made[0], whole) if made else (None, False)


# An attribute the schemas type IDREF (a run files a record for it, which RELAX NG follows in its final check).
REF = "fuzzref"


def schema_for(k, tag, attribute, kind):
    if kind == "xsd":
        return k.XMLSchema(k.XML(
            '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="%s"><xs:complexType mixed="true">'
            '<xs:sequence><xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>'
            '<xs:attribute name="%s" type="xs:ID"/><xs:attribute name="%s" type="xs:IDREF"/>'
            '<xs:anyAttribute processContents="skip"/></xs:complexType></xs:element></xs:schema>' % (tag, attribute, REF)))
    return k.RelaxNG(k.XML(
        '<grammar xmlns="http://relaxng.org/ns/structure/1.0" '
        'datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes"><start><element name="%s">'
        '<attribute name="%s"><data type="ID"/></attribute><optional><attribute name="%s"><data type="IDREF"/>'
        '</attribute></optional><ref name="rest"/></element></start><define name="rest">'
        '<zeroOrMore><choice><attribute><anyName><except><name>%s</name><name>%s</name></except></anyName></attribute>'
        '<text/><element><anyName/><ref name="any"/></element></choice></zeroOrMore></define><define name="any">'
        '<zeroOrMore><choice><attribute><anyName/></attribute><text/><element><anyName/><ref name="any"/></element>'
        '</choice></zeroOrMore></define></grammar>' % (tag, attribute, REF, attribute, REF)))


def by_validation(ctx):
    """Also gives, as a third item, the same validation again: run after the changes, it must not follow the
    records of attributes the changes freed."""
    k = ctx.k
    root = parse_any(ctx)
    if root is None:
        return None, False
    plain = [el for el in root.iter() if k.iselement(el) and isinstance(el.tag, str) and el.tag.isidentifier()]
    if not plain:
        return root, False
    sub = ctx.choice(plain)
    attribute = ctx.choice(sorted(n for n in sub.attrib if n.isidentifier() and n != REF) or ["i"])
    if attribute not in sub.attrib:
        sub.set(attribute, ctx.choice([" k", "\tk", "k\n", "w"]))
    if ctx.chance(0.5):  # an IDREF: its own ID or another ID value of the tree
        values = [v.strip() for _, _, v in id_attributes(k, root) if v.strip().isidentifier()]
        sub.set(REF, ctx.choice(values + [sub.get(attribute).strip() or "w"]))
    kind = ctx.choice(["xsd", "rng"])
    target = sub if ctx.chance(0.7) else sub.getroottree()
    ctx.log(f"{kind} validation of {sub.tag!r} with {attribute!r} an ID" + (f", {REF!r} an IDREF" if sub.get(REF)
                                                                          else ""))
    schema = None
    with ctx.tolerate(k.XMLSchemaParseError, k.RelaxNGParseError, k.XMLSchemaValidateError, *expected_errors(k)):
        schema = schema_for(k, sub.tag, attribute, kind)
        schema.validate(target)

    def again():
        ctx.log(f"{kind} validation again")
        with ctx.tolerate(k.XMLSchemaValidateError, *expected_errors(k)):
            schema.validate(target)
    return root, False, (again if schema is not None else None)  # the fresh parse is not validated


def by_extension(ctx):
    k = ctx.k
    root = parse_any(ctx)
    if root is None:
        return None, False
    target = k.fromstring("<t/>")
    values = sorted({v.strip() for _, _, v in id_attributes(k, root) if v.strip().isidentifier()})[:4] or ["q"]

    def body(suffix):
        spaced = [ctx.choice([v, " " + v, v + " "]) + suffix for v in values]
        return "".join('<x xml:id="%s"/>' % v for v in spaced) + '<xsl:copy-of select="//*[@xml:id][%d]"/>' % (
            ctx.choice([1, 2]))
    how = ctx.choice(["process_children", "apply_templates"])
    ctx.log(f"extension element {how} into another document, IDs {values}")

    class Write(k.XSLTExtension):
        """Has libxslt write its content into an element of another document."""

        def execute(self, context, self_node, input_node, output_parent):
            if how == "process_children":
                self.process_children(context, output_parent=target)
            else:
                self.apply_templates(context, input_node, output_parent=target)

    with ctx.tolerate(*expected_errors(k)):
        style = k.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s" xmlns:e="urn:e" extension-element-prefixes="e">'
                      '<xsl:template match="/"><o><e:w>%s</e:w></o></xsl:template><xsl:template match="*">%s'
                      '</xsl:template></xsl:stylesheet>' % (XSL, body(""), body("-t")))
        k.XSLT(style, extensions={("urn:e", "w"): Write()})(root)
        # (what libxslt could not make must fail the call, not go missing: a run with an allocation failing
        # writes the same or raises MemoryError)
        ctx.log(f"the extension wrote {k.tostring(target)[:300]!r}")
    return target, True


def by_adoption(ctx):
    k = ctx.k
    libxml2 = ctypes.CDLL("libxml2.so.2")
    libxml2.xmlReadMemory.restype = ctypes.c_void_p
    libxml2.xmlReadMemory.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    libxml2.xmlFreeDoc.argtypes = [ctypes.c_void_p]
    fm = test_module(k)
    failed = (lambda: fm.fm_counts()[1]) if fm is not None and hasattr(fm, "fm_counts") else (lambda: 0)
    before = failed()
    # (no warnings) as another code would; now and then without a dictionary (XML_PARSE_NODICT), whose ID table
    # libxml2 makes to copy its keys
    options = (1 << 6) | ((1 << 12) if ctx.chance(0.3) else 0)
    doc = libxml2.xmlReadMemory(ctx.data, len(ctx.data), None, None, options)
    if failed() != before:
        # the other library's parse met the injection mode's failing allocation: whatever it made (or not) is
        # that library's answer, not krux's
        if doc:
            libxml2.xmlFreeDoc(doc)
        raise MemoryError("the other library's parse ran out of memory")
    if not doc:
        return None, False
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    owned = ctx.chance(0.5)
    bare = ", without a dictionary" if options & (1 << 12) else ""
    ctx.log(f"adopted from another library, {'owned' if owned else 'copied'}{bare}")
    capsule = new(doc, ctypes.addressof(NAMES[0]), None)
    if owned:
        ctypes.pythonapi.PyCapsule_SetContext.argtypes = [ctypes.py_object, ctypes.c_void_p]
        ctypes.pythonapi.PyCapsule_SetContext(capsule, ctypes.addressof(NAMES[1]))
    try:
        tree = k.adopt_external_document(capsule)
    finally:
        if not owned:
            libxml2.xmlFreeDoc(doc)
    return tree.getroot(), True


def by_other_dtd(ctx):
    """A DTD validation against a DTD other than the document's, which declares some of its ID attributes CDATA and
    others ID: the document's types and records stay its own, so the text parsed afresh answers alike."""
    k = ctx.k
    root = parse_any(ctx)
    if root is None:
        return None, False
    names = sorted({(el.tag, name) for el, name, _ in id_attributes(k, root)
                    if isinstance(el.tag, str) and el.tag.isidentifier() and name.isidentifier()})
    declared = "".join("<!ATTLIST %s %s %s #IMPLIED>" % (tag, name, ctx.choice(["CDATA", "ID", "NMTOKEN"]))
                       for tag, name in names)
    ctx.log(f"validation against another DTD: {declared[:200]}")
    at = root
    if ctx.chance(0.4):
        at = ctx.choice([el for el in root.iter() if k.iselement(el) and isinstance(el.tag, str)])
        at = at if ctx.chance(0.5) else k.ElementTree(at)
    with ctx.tolerate(k.DTDParseError, *expected_errors(k)):
        k.DTD(io.StringIO(declared or "<!ELEMENT r ANY>")).validate(at)
    return root, True


NAMES = (ctypes.create_string_buffer(b"libxml2:xmlDoc"), ctypes.create_string_buffer(b"destructor:xmlFreeDoc"))
PATHS = {"parse": by_parse, "copy": by_copy, "keyed-copy": by_keyed_copy, "validation": by_validation, "extension": by_extension,
         "adoption": by_adoption, "other-dtd": by_other_dtd}


# ---- the changes ----

def random_change(ctx, root, others, kept):
    """One change of root's tree; others: elements of other documents; kept: proxies held on purpose."""
    k = ctx.k
    ids = id_attributes(k, root)
    elements = [el for el in root.iter() if k.iselement(el) and isinstance(el.tag, str)]
    op = ctx.rng.randrange(17)
    el = ctx.choice(elements)
    with ctx.tolerate(*EDIT_ERRORS):
        if op == 0 and ids:
            holder, name, _ = ctx.choice(ids)
            del holder.attrib[name]
            return f"deleted {name!r} of {holder.tag!r}"
        if op == 1 and ids:
            holder, name, value = ctx.choice(ids)
            holder.set(name, ctx.choice([" %s " % value, value + "x", "\t" + value, "n%d" % ctx.rng.randrange(9)]))
            return f"set {name!r} of {holder.tag!r}"
        if op == 2 and el is not root:
            if ctx.chance(0.5):
                kept.append(el)
            el.getparent().remove(el)
            return f"removed {el.tag!r}"
        if op == 3 and el is not root:
            ctx.choice(others).append(el)
            return f"moved {el.tag!r} to another document"
        if op == 4:
            el.append(copy.deepcopy(ctx.choice(elements)))
            return f"copied into {el.tag!r}"
        if op == 5:
            el.attrib.clear()
            return f"cleared the attributes of {el.tag!r}"
        if op == 6 and kept:
            el.append(ctx.choice(kept))
            return f"put a removed element back into {el.tag!r}"
        if op == 7:
            k.SubElement(el, "n", {XML_ID: ctx.choice(["n1", " n1", "n2"])})
            return f"new element with an xml:id in {el.tag!r}"
        if op == 8:
            el.clear()
            return f"cleared {el.tag!r}"
        if op == 9 and ids:
            # a second carrier of a value held
            holder, name, value = ctx.choice(ids)
            el.set(name if ctx.chance(0.5) else XML_ID, value)
            return f"gave {el.tag!r} the value of {name!r} of {holder.tag!r}"
        if op == 10 and el is not root:
            el.getparent().append(el)  # behind whatever carries its values after it
            return f"moved {el.tag!r} behind its siblings"
        if op == 11 and ids:
            holder, name, value = ctx.choice(ids)
            fm = test_module(k)
            if fm is None or not hasattr(fm, "fm_arm"):
                return "nothing"
            at = ctx.rng.randrange(12)
            new = ctx.choice([value + "x", "n  %d" % ctx.rng.randrange(9)])
            fm.fm_arm(at, at + 1)
            try:
                holder.set(name if ctx.chance(0.7) else XML_ID, new)
            except MemoryError:
                pass
            finally:
                fm.fm_disarm()
            return f"set {name!r} of {holder.tag!r} with allocation {at} failing"
        if op == 12 and el is not root:
            el.getparent().insert(0, el)  # ahead of whatever carries its values before it
            return f"moved {el.tag!r} ahead of its siblings"
        if op == 13 and el is not root:
            el.addprevious(copy.deepcopy(ctx.choice(elements)))  # a second carrier, maybe ahead of the first
            return f"copied in before {el.tag!r}"
        if op == 14 and kept:
            el.insert(0, ctx.choice(kept))
            return f"put a removed element back in front of the children of {el.tag!r}"
        if op == 15 and el is not root:
            # a move whose filing of the moved IDs runs out of memory: MemoryError with nothing changed, or the move
            fm = test_module(k)
            if fm is None or not hasattr(fm, "fm_arm"):
                return "nothing"
            moving = ctx.choice(kept) if kept and ctx.chance(0.3) else el
            place = ctx.choice(others) if ctx.chance(0.5) else ctx.choice(elements)
            how = ctx.rng.randrange(5)
            at = ctx.rng.randrange(16)
            fm.fm_arm(at, at + 1)
            try:
                if how == 1:
                    place.insert(0, moving)
                elif how == 2 and len(place):
                    place[0].addprevious(moving)
                elif how == 3 and len(place):
                    place[-1].addnext(moving)
                elif how == 4 and len(place):
                    place.replace(place[0], moving)
                else:
                    place.append(moving)
            except MemoryError:
                pass
            finally:
                fm.fm_disarm()
            return f"moved {moving.tag!r} into {place.tag!r} (way {how}) with allocation {at} failing"
        if op == 16:
            # within another document, where carriers came in together (maybe one typed, one not)
            other = ctx.choice(others)
            inside = [e for e in other.iter() if k.iselement(e) and isinstance(e.tag, str) and e is not other]
            if not inside:
                return "nothing"
            moving = ctx.choice(inside)
            parent = moving.getparent()
            if ctx.chance(0.5) or parent[0] is moving:
                parent.append(moving)  # behind whatever carries its values after it
            else:
                parent.replace(parent[0], moving)  # into the place of the first, which goes
            return f"moved {moving.tag!r} within the document of {other.tag!r}"
    return "nothing"


# ---- the checks ----

def answers(k, root, values):
    tree = root.getroottree()
    found = [[tree.getpath(e) for e in tree.xpath("id($v)", v=v)] for v in values]
    try:
        mapping = sorted((key, tree.getpath(e)) for key, e in k._IDDict(tree).items() if key in values)
    except ValueError:
        mapping = []
    return found, mapping


def selected_by_name(root, names):
    """What the tag filters select for each name: a document without a dictionary (an adopted one, or one
    whose elements came from it) must answer as one with a dictionary."""
    tree = root.getroottree()
    return [([tree.getpath(e) for e in root.iter("{*}" + n)], [tree.getpath(e) for e in root.findall(".//{*}" + n)])
            for n in names]


def unique_values(k, root):
    """The ID values attributes hold, as id() asks for them (of several carriers, the first in document order holds
    a value, as a fresh parse files it)."""
    return sorted({token for _, _, value in id_attributes(k, root) for token in value.split()})[:12]


def check_rule(ctx, audit, root):
    if audit is None:
        return
    try:
        audit.audit(root)
    except AssertionError as e:
        ctx.fail("audit", str(e))


def doctype_unwritten(k, root):
    """Whether the tree's internal subset is left out of its text: a DOCTYPE named otherwise than the root element
    is not written, so the IDs its declarations give are ones the text cannot say."""
    tree = root.getroottree()
    dtd, top = tree.docinfo.internalDTD, tree.getroot()
    if dtd is None or top is None:
        return False
    name = k.QName(top).localname
    return dtd.name != (top.prefix + ":" + name if top.prefix else name)


def check(ctx, root, comparable, reparse, kt):
    k = ctx.k
    check_rule(ctx, kt, root)
    if not comparable:
        return
    values = unique_values(k, root)
    fresh = None
    with ctx.tolerate(k.XMLSyntaxError, k.SerialisationError, ValueError):
        fresh = reparse(k.tostring(root.getroottree(), encoding="UTF-8"))
    # (a recovered HTML tree may read back otherwise: only a tree that writes out the same is compared, and one
    # with a single top-level element: the HTML push parser may leave two, whose paths count both)
    if fresh is None or len(root.getroottree().xpath("/*")) != 1 or k.tostring(fresh.getroottree(), encoding="UTF-8") != k.tostring(root.getroottree(),
                                                                                        encoding="UTF-8"):
        return
    mine, theirs = answers(k, root, values), answers(k, fresh, values)
    if mine != theirs and not doctype_unwritten(k, root):
        ctx.fail("divergence", f"IDs answer otherwise than on the text parsed afresh: {str(mine)[:300]} against "
                               f"{str(theirs)[:300]}")
    names = sorted({e.xpath("local-name()") for e in root.getroottree().xpath("//*")})[:6]
    mine, theirs = selected_by_name(root, names), selected_by_name(fresh, names)
    if mine != theirs:
        ctx.fail("divergence", f"names select otherwise than on the text parsed afresh: {str(mine)[:300]} against "
                               f"{str(theirs)[:300]}")


def check_lookup_edits(ctx, root, kt):
    """The mapping's items() or values() over the tree's text parsed with a class lookup whose first _init()
    deletes an element that has no proxy and puts a newcomer with an ID in its place: they list the elements the
    IDs named when they were read (a deleted one detached), never the newcomer, which may have its address."""
    k = ctx.k
    values = unique_values(k, root) or ["n1"]

    failing = ctx.chance(0.3)  # the first _init() raises instead: the call raises it, never gives a short list

    class Editing(k.ElementBase):
        armed = False
        raised = False

        def _init(self):
            if Editing.armed and failing:
                Editing.armed = False
                Editing.raised = True
                raise ValueError("fuzz: _init() failed")
            parent = self.getparent()
            if not Editing.armed or parent is None or len(parent) < 2:
                return
            Editing.armed = False
            own = parent.index(self)
            del parent[ctx.choice([i for i in range(len(parent)) if i != own])]
            k.SubElement(parent, "fuzz-newcomer", {XML_ID: ctx.choice(values)})
    parser = k.XMLParser(resolve_entities=False, huge_tree=True)
    parser.set_element_class_lookup(k.ElementDefaultClassLookup(element=Editing))
    fresh = None
    with ctx.tolerate(k.XMLSyntaxError, k.SerialisationError, ValueError):
        fresh = k.XML(k.tostring(root.getroottree(), encoding="UTF-8"), parser)
    if fresh is None:
        return
    with ctx.tolerate(ValueError):  # (no ID table)
        ids = k._IDDict(fresh)
        before = sorted(ids.keys())
        how = ctx.choice(["items", "values"])
        ctx.log(f"{how}() with an _init() that " + ("raises" if failing else "deletes and makes elements"))
        Editing.armed = True
        try:
            listed = ids.items() if how == "items" else [(None, e) for e in ids.values()]
        except ValueError as error:
            if not Editing.raised or str(error) != "fuzz: _init() failed":
                raise
            listed = None  # raised as it should
        finally:
            Editing.armed = False
        if listed is not None and Editing.raised:
            ctx.fail("mismatch", f"{how}() gave {len(listed)} of {len(before)} where an _init() raised")
        elif listed is not None:
            if how == "items" and sorted(key for key, _ in listed) != before:
                ctx.fail("mismatch", f"items() listed {sorted(key for key, _ in listed)} where the table held "
                                     f"{before}")
            if len(listed) != len(before) or any(e.tag == "fuzz-newcomer" for _, e in listed):
                ctx.fail("mismatch", f"{how}() listed {[(key, e.tag) for key, e in listed]} where the table held "
                                     f"{before}")
    check_rule(ctx, kt, fresh)


class OtherCodesCallback:
    """Now and then the node deregistration callbacks of one or two other codes over krux's, installed the way
    libraries do (libxml2's setter, which writes the main thread's slot; each calls the callback it replaced), for
    the scope; after it each code puts back what it replaced, the second one first or last (codes that do not know
    of each other go in any order), and a document with an ID is freed after each install and each removal (krux's
    callback then sees the slot as each code left it). Every free must end, and each code's callback be called.
    (From the first one on, libxml2's lookups of node callbacks stay on in the worker.)"""
    libxml2 = None
    PROTO = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

    def __init__(self, ctx):
        self.ctx, self.codes = ctx, []  # each [its callback, the one it replaced (a pointer), its calls]

    def free_one(self):
        self.ctx.k.fromstring('<x xml:id="q"><y/></x>')  # freed at once, on this thread

    def install(self):
        cls = type(self)
        code = [None, None, 0]
        replaced = [None]

        def called(node):
            code[2] += 1
            if replaced[0] is not None:
                replaced[0](node)
        code[0] = cls.PROTO(called)
        cls.callbacks.append(code[0])  # kept as long as the process: krux may chain to it on some thread
        code[1] = cls.libxml2.xmlDeregisterNodeDefault(ctypes.cast(code[0], ctypes.c_void_p))
        replaced[0] = cls.PROTO(code[1]) if code[1] else None
        self.codes.append(code)

    def __enter__(self):
        cls = type(self)
        if not self.ctx.chance(0.15):
            return self
        if cls.libxml2 is None:
            cls.libxml2 = ctypes.CDLL("libxml2.so.2")
            cls.libxml2.xmlDeregisterNodeDefault.restype = ctypes.c_void_p
            cls.libxml2.xmlDeregisterNodeDefault.argtypes = [ctypes.c_void_p]
        self.ctx.case_fact("ids:other-code's-callback")
        for _ in range(self.ctx.choice([1, 2])):
            self.install()
            self.free_one()
        return self

    def __exit__(self, *exc):
        if not self.codes:
            return False
        if exc[0] is None:
            before = [code[2] for code in self.codes]
            self.free_one()
            called = all(code[2] > n for code, n in zip(self.codes, before))
            assert called, "another code's node callback was not called"
        nested = self.ctx.chance(0.5)
        self.ctx.log("other codes' callbacks go " + ("in the reverse order they came" if nested else "as they came"))
        for code in (reversed(self.codes) if nested else self.codes):
            type(self).libxml2.xmlDeregisterNodeDefault(code[1])
            self.free_one()
        return False


OtherCodesCallback.callbacks = []


def run_with(ctx, paths):
    k = ctx.k
    kt = test_module(k, "_kruxaudit")  # the test builds' audit of a whole document
    how = ctx.choice(paths)
    ctx.case_fact("ids:" + how)
    root, comparable, *rest = (by_html if how == "html" else PATHS[how])(ctx)
    if root is None:
        return
    again = rest[0] if rest else None  # the path's own operation once more, after the changes
    # what the tree writes out reads back as it is with references kept (expanded text stays expanded)
    # (recovering: a value with two carriers is an error of the strict parse)
    reparse = k.HTML if how == "html" else (lambda text: k.XML(text, k.XMLParser(resolve_entities=False,
                                                                                  huge_tree=True, recover=True)))
    comparable = comparable and "lenient" not in ctx.facts
    # (a document made by Element() collects no IDs until the first comes in)
    others = [k.fromstring("<o/>"), k.HTML("<p>x</p>")[0], k.Element("e")]
    kept = []
    check(ctx, root, comparable, reparse, kt)
    with OtherCodesCallback(ctx):
        for step in range(ctx.choice([3, 10, 30])):
            ctx.log(f"step {step}: {random_change(ctx, root, others, kept)}")
            if ctx.chance(0.3):
                del kept[:ctx.rng.randrange(len(kept) + 1)]
    # the rule right after the changes too: XInclude below files every record of the tree again, which would hide
    # a record a change left at a later carrier
    check_rule(ctx, kt, root)
    scratch = churn(k, root)
    with ctx.tolerate(*expected_errors(k)):
        root.getroottree().xinclude()  # reads every record's attribute
    if again is not None:
        again()  # (with what was freed reused)
    drop_churn(scratch)
    check(ctx, root, comparable, reparse, kt)
    for other in others:
        check_rule(ctx, kt, other)
    if how != "html" and ctx.chance(0.5):
        check_lookup_edits(ctx, root, kt)


def run(ctx):
    run_with(ctx, list(PATHS))


def run_html(ctx):
    run_with(ctx, ["html"])
