"""Refusals of the bound on entity expansion at random places: a start tag's namespace declarations, the
namespaces of its name and attributes, DTD defaults, attribute values (also under DTD and schema validation)
and text, with references kept or replaced, on every entry point. The bound is crossed at a random element
and, inside it, at a random attribute (or the document stays within it). Whatever the place, the parse must
end with the refusal (a recovering tree parse may keep what it built before it), and a target must hear no
name cut short by it. The input only gives the text around the elements."""
import io
import os

from targets.liveness import test_module

# what an element carries, where {a} is the place among its attributes
KINDS = {
    "namespace-declaration": ("c", 'xmlns:q="urn:&e;"', ""),
    "tag-namespace": ("q:c", 'xmlns:q="urn:&e;"', ""),
    "attribute-namespace": ("c", 'xmlns:q="urn:&e;" q:a="1"', ""),
    "root-namespace": ("p:c", 'p:a="1"', ""),
    "dtd-default": ("c", 'p:a="1"', '<!ATTLIST c xmlns:p CDATA "urn:&e;" p:d CDATA "v">'),
    "attribute-value": ("c", 'a="&e;"', ""),
    "text": ("c", 'a="1"', ""),
}
ALL_ATTRIBUTES = "a CDATA #IMPLIED xmlns:q CDATA #IMPLIED q:a CDATA #IMPLIED p:a CDATA #IMPLIED"
MIXED_SCHEMA = (b'<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r">'
                b'<xs:complexType mixed="true"><xs:sequence><xs:any processContents="lax" minOccurs="0" '
                b'maxOccurs="unbounded"/></xs:sequence></xs:complexType></xs:element></xs:schema>')
ALLOWANCE = 10_000_000  # what references may expand to before the ratio to the input counts
# the allowance the build's test module sets for the parse, in MB: crossing a bound of 1 MB takes the same paths as
# crossing one of 10 MB, at a tenth of the expansion (seconds of CPU time under AddressSanitizer)
LOWERED_ALLOWANCE = 1
MOST_ELEMENTS = 12000   # the longest document's elements
NEVER_PAST = 1000       # the most elements of a document that cannot get past the bound


def entity_text(ctx):
    """The replacement text of e, and the bytes it expands to."""
    if ctx.chance(0.3):  # an entity of references to another
        inner, times = ctx.choice([100, 1000, 5000]), ctx.choice([2, 10, 40])
        return "&d;" * times, inner * times, '<!ENTITY d "%s">' % ("x" * inner)
    size = ctx.choice([1000, 3000, 8000, 30000])
    return "y" * size, size, ""


def document(ctx, allowance):
    """A document whose elements each reference e somewhere, and the namespace URI e gives; the parse lets
    references expand to `allowance` bytes before the ratio to the input counts."""
    kind = ctx.choice(sorted(KINDS))
    tag, special, declarations = KINDS[kind]
    text, expands, inner = entity_text(ctx)
    plain = ['x%d="%s"' % (i, "v" * ctx.rng.randint(0, 5)) for i in range(ctx.rng.randint(0, 5))]
    attributes = list(plain)
    attributes.insert(ctx.rng.randint(0, len(plain)), special)
    body = "&e;" if kind == "text" else ""
    filler = ctx.data[:40].decode("ascii", "replace")
    filler = "".join(ch for ch in filler if ch.isalnum())
    element = "<%s %s>%s%s</%s>" % (tag, " ".join(attributes), body, filler, tag)
    plain_attributes = " ".join("x%d CDATA #IMPLIED" % i for i in range(len(plain)))
    dtd = ('<!ENTITY e "%s">%s<!ELEMENT r (c|q:c|p:c)*>' % (text, inner)
           + "".join('<!ELEMENT %s (#PCDATA)><!ATTLIST %s %s %s>' % (t, t, ALL_ATTRIBUTES, plain_attributes)
                     for t in ("c", "q:c", "p:c"))
           + '<!ATTLIST r xmlns:p CDATA #IMPLIED>' + declarations)
    # each element charges about `expands` bytes less `ratio` times its own, over the allowance and `ratio` times
    # the DTD (copies of DTD defaults have a ratio of their own): the bound is crossed near count (or never, below
    # it); the root's declaration is charged once, so that kind stays within the bound and tries a long URI only
    ratio = 10 if kind == "dtd-default" else 5
    charged = expands > ratio * len(element) and kind != "root-namespace"
    crossing = (allowance + ratio * len(dtd)) // (expands - ratio * len(element)) + 1 if charged else 10 ** 6
    count = max(1, min(int(crossing * ctx.rng.uniform(0.5, 1.6)), MOST_ELEMENTS))
    if 1.25 * crossing > MOST_ELEMENTS:
        # it stays within the bound however many elements it has: what it checks (a parse with many references
        # ends with no other error, a target hears whole names) up to a thousand elements check as well as
        # thousands, which cost seconds of expansion and validation
        count = ctx.rng.randint(1, NEVER_PAST)
    past = count >= 1.25 * crossing  # well past the estimate: the parse must be refused
    root = '<r xmlns:p="urn:&e;">' if kind == "root-namespace" else "<r>"
    ctx.case_fact("bound:" + kind)
    ctx.log(f"{kind}: {count} elements, e expands to {expands}, {len(plain)} plain attributes, past: {past}")
    data = ("<!DOCTYPE r [%s]>%s%s</r>" % (dtd, root, element * count)).encode()
    return data, "urn:" + "y" * expands if not inner else None, past


class Recorder:
    def __init__(self):
        self.names = []

    def start(self, tag, attrib):
        self.names.append(tag)
        self.names.extend(attrib)

    def end(self, tag):
        self.names.append(tag)

    def close(self):
        return len(self.names)


def parse_once(ctx, data, options):
    """Parses data by a random entry point: the log of the parse (None where the entry point's parser is out
    of reach) and what a target heard."""
    k = ctx.k
    how = ctx.choice(["tree", "file", "bytesio", "feed", "rovevarir", "iterparse", "pull", "target",
                      "tree-builder"])
    ctx.log(f"entry point {how}, options {sorted(options)}")
    parser = k.XMLParser(**options)
    heard = None
    if how == "tree":
        k.fromstring(data, parser)
    elif how == "file":
        path = os.path.join(ctx.tmpdir, "bound.xml")
        with open(path, "wb") as f:
            f.write(data)
        k.parse(path, parser)
    elif how == "bytesio":
        k.parse(io.BytesIO(data), parser)
    elif how == "feed":
        step = ctx.choice([1000, 4096, 65536, len(data)])
        for start in range(0, len(data), step):
            parser.feed(data[start:start + step])
        parser.close()
    elif how == "rovevarir":
        from krux import rovevarir
        parser = rovevarir.makeparser(**options)
        rovevarir.parse(io.BytesIO(data), parser)
    elif how == "iterparse":
        for _ in k.iterparse(io.BytesIO(data), events=("start", "end"), **options):
            pass
    elif how == "pull":
        pull = k.XMLPullParser(events=("start", "end"), **options)
        pull.feed(data)
        pull.close()
        list(pull.read_events())
    elif how == "target":
        heard = Recorder()
        k.fromstring(data, k.XMLParser(target=heard, **options))
    else:
        k.fromstring(data, k.XMLParser(target=k.TreeBuilder(), **options))
    if how == "feed":
        return parser.feed_error_log, heard
    return (parser.error_log if how in ("tree", "file", "bytesio", "rovevarir") else None), heard


def check_heard(ctx, heard, uri):
    if heard is None or uri is None:
        return
    for name in heard.names:
        if name.startswith("{") and not name.startswith("{%s}" % uri):
            ctx.fail("refusal", f"a target heard a name cut short: {name[:60]}")


def run(ctx):
    k = ctx.k
    kt = test_module(k)
    allowance = LOWERED_ALLOWANCE * 1_000_000 if kt is not None else ALLOWANCE
    data, uri, past = document(ctx, allowance)
    options = {"resolve_entities": ctx.choice([False, False, False, "internal", True])}
    if ctx.chance(0.25):
        options["dtd_validation"] = True
    if ctx.chance(0.25):
        options["schema"] = k.XMLSchema(k.XML(MIXED_SCHEMA))
    if ctx.chance(0.2):
        options["huge_tree"] = True
    if ctx.chance(0.15):
        options["recover"] = True
        ctx.case_fact("lenient")
    try:
        previous = kt.set_expansion_allowance(LOWERED_ALLOWANCE) if kt is not None else None
        try:
            log, heard = parse_once(ctx, data, options)
        finally:
            if kt is not None:
                kt.set_expansion_allowance(previous)
    except k.XMLSyntaxError as exc:
        message = str(exc)
        if message.startswith("None"):
            ctx.fail("refusal", f"the parse ended without its error: {message[:200]}")
        # a document within the bound fails only by its validity, a recovering target parse by the end tags
        # that the stop left out
        lenient = options.get("dtd_validation") or options.get("schema") or options.get("recover")
        if "amplification" not in message and "entity reference loop" not in message and not lenient:
            ctx.fail("refusal", f"the parse ended with another error: {message[:200]}")
        return
    check_heard(ctx, heard, uri)
    refused = False
    if options.get("recover"):
        if log is None:
            return  # out of reach
        ctx.log(f"recovered; log {len(log)} entries")
        refused = any("amplification" in entry.message or "entity reference loop" in entry.message
                      for entry in log)
    if past and not refused:
        ctx.fail("refusal", "a document well past the bound was not refused")
