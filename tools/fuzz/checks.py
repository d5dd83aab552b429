"""Oracles shared by the targets: output in every method must parse again and say the same thing, and a
tree's links must agree with each other. A check raises Finding; expected refusals are tolerated."""
import gzip
import io
import os
import re

# Output encodings: Python's spellings of each, libxml2's, and names nobody knows (refused, LookupError).
ENCODINGS = [None, None, "unicode", "utf-8", "UTF-8", "utf8", "ascii", "us-ascii", "latin-1", "latin_1",
             "iso-8859-1", "iso8859_1", "LATIN-1", "iso8859_15", "iso8859_2", "mac-roman", "cp1252", "koi8-r",
             "shift_jis", "euc-jp", "utf-16", "utf-16-le", "utf-32", "no-such-encoding"]
ASCII_NAMES = {None, "ascii", "us-ascii"}
DOCTYPES = ['<!DOCTYPE r>', '<!DOCTYPE r [<!ENTITY e "v">]>',
            '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" '
            '"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd">']
MAX_NODES = 4000  # structure checks look at this many nodes of a big tree

_START = ("A-Z_a-z\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u02FF\u0370-\u037D\u037F-\u1FFF\u200C-\u200D"
          "\u2070-\u218F\u2C00-\u2FEF\u3001-\uD7FF\uF900-\uFDCF\uFDF0-\uFFFD\U00010000-\U000EFFFF")
NCNAME = re.compile(f"[{_START}][{_START}\\-.0-9\u00B7\u0300-\u036F\u203F-\u2040]*")
NOT_XML_CHAR = re.compile("[^\t\n\r\u0020-\uD7FF\uE000-\uFFFD\U00010000-\U0010FFFF]")


def kind_of(k, node):
    tag = node.tag
    if isinstance(tag, str):
        return "element"
    if tag is k.Comment:
        return "comment"
    if tag is k.ProcessingInstruction:
        return "pi"
    if tag is k.Entity:
        return "entity"
    return "other"


def local(name):
    return name.rsplit("}", 1)[-1]


def codec_of(encoding):
    """Python's codec for an output encoding name, or None for text output and unknown names."""
    if encoding in (None, "unicode", str):
        return "ascii" if encoding is None else None
    try:
        import codecs
        return codecs.lookup(encoding).name
    except LookupError:
        return None


def encoding_facts(encoding):
    """Facts about an output encoding: "ascii-output" or "legacy-encoding" (neither ASCII nor Unicode)."""
    if encoding in ASCII_NAMES:
        return ["ascii-output"]
    codec = codec_of(encoding)
    if codec and codec != "ascii" and not codec.startswith("utf"):
        return ["legacy-encoding"]
    return ["ascii-output"] if codec == "ascii" else []


def top_of(k, obj):
    """(root element, is_tree) of an element or tree."""
    if isinstance(obj, k._ElementTree):
        return obj.getroot(), True
    return obj, False


def record_facts(ctx, obj, encoding=None):
    """Adds the facts the known-fault table reads: odd names, entity references, top-level neighbours,
    prefixed doctype names, and characters that the output encoding cannot hold."""
    k = ctx.k
    root, is_tree = top_of(k, obj)
    if root is None:
        return
    codec = codec_of(encoding)
    texts = []
    names_seen = []
    for n, node in enumerate(root.iter()):
        if n > MAX_NODES:
            break
        kind = kind_of(k, node)
        if kind == "entity":
            ctx.fact("entity-ref")
        elif kind == "element":
            names = [node.tag] + list(node.keys())
            names_seen.extend(names)
            if node.prefix is None and node.tag.startswith("{"):
                ctx.fact("default-ns")
            elif not node.tag.startswith("{") and node.nsmap.get(None):
                ctx.fact("unqualified-under-default")
            if "xmlns" in node.attrib:
                ctx.fact("xmlns-attribute")
            if any(c in name for name in names if name.startswith("{") for c in "&<>"):
                ctx.fact("markup-in-namespace-uri")
            for name in names:
                name = local(name)
                if not name.isascii():
                    ctx.fact("nonascii-name")
                    if codec:
                        try:
                            name.encode(codec)
                        except UnicodeEncodeError:
                            ctx.fact("unencodable-name")
                if ":" in name:
                    ctx.fact("colon-name")
                if name.lower().startswith("xml"):
                    ctx.fact("xml-name")
            # declared prefixes are names in the output too (xmlns:p)
            for prefix in node.nsmap:
                if prefix and codec and not prefix.isascii():
                    try:
                        prefix.encode(codec)
                    except UnicodeEncodeError:
                        ctx.fact("unencodable-name")
            texts.extend(v for v in node.values())
        if kind in ("comment", "pi"):
            ctx.fact(f"{kind}-node")
            if codec and node.text and not node.text.isascii():
                try:
                    node.text.encode(codec)
                except UnicodeEncodeError:
                    ctx.fact("unencodable-markup")
            if kind == "pi":
                _pi_facts(ctx, node, codec)
        texts.append(node.text if kind != "entity" else None)
        texts.append(node.tail)
    uris = [name[1:].split("}", 1)[0] for name in names_seen if name.startswith("{")]
    if kind_of(k, root) == "element":
        uris.extend(u for u in root.nsmap.values() if u)  # declared and unused ones are written too
    texts.extend(uris)  # namespace URIs are written as they are
    if any(c in u for u in uris for c in "&<>"):
        ctx.fact("markup-in-namespace-uri")
    if codec:
        for t in texts:
            if t and not t.isascii():
                try:
                    t.encode(codec)
                except UnicodeEncodeError:
                    ctx.fact("unencodable-text")
                    break
    if kind_of(k, root) == "element" and next(root.iter(k.Entity), None) is not None:
        ctx.fact("entity-ref")
    if (is_tree or root.getparent() is None) and root.getroottree().getroot() is not None:
        siblings = list(root.itersiblings(preceding=True)) + list(root.itersiblings())
        if siblings:
            ctx.fact("top-level-siblings")
        # (a tail of "" may be an empty CDATA section, which is no whitespace either)
        if any(n.tail is not None and (n.tail == "" or n.tail.strip(" \t\r\n")) for n in siblings + [root]):
            ctx.fact("top-level-text")
        for sibling in siblings:
            kind = kind_of(k, sibling)
            ctx.fact(f"{kind}-node")
            if kind == "pi":
                _pi_facts(ctx, sibling, codec)
        doctype = root.getroottree().docinfo.doctype
        if doctype:
            ctx.fact("doctype")
            if codec:
                # names and ids of the document type, and the declarations of its internal subset
                written = k.tostring(root.getroottree(), encoding="unicode", with_tail=False)
                start = written.find("<!DOCTYPE")
                subset = written[start:written.find(">\n", start) + 1] if start >= 0 else doctype
                if subset.find("[") >= 0:
                    subset = written[start:written.find("]>", start) + 2]
                try:
                    subset.encode(codec)
                except UnicodeEncodeError:
                    ctx.fact("unencodable-markup")
            # the DTD's own name is not visible: a document type on a prefixed root is named so
            if root.prefix is not None:
                ctx.fact("prefixed-doctype")
            info = root.getroottree().docinfo
            if info.public_id and not info.system_url:
                ctx.fact("public-without-system")
            if not ((info.public_id or "") + (info.system_url or "")).isascii():
                ctx.fact("nonascii-doctype-id")


def unrepresentable(ctx, obj):
    """Why a tree (from a recovering or HTML parse) cannot be written as well-formed XML at all, or None:
    names that are no XML names, comments with "--", PIs named xml, characters XML does not allow,
    elements beside the root, a doctype with a public id but no system URL."""
    k = ctx.k
    root, is_tree = top_of(k, obj)
    if root is None:
        return None
    nodes = list(zip(range(MAX_NODES), root.iter()))
    top = root.getroottree().getroot()
    info = top.getroottree().docinfo if top is not None else None
    if info is not None and info.xml_version not in (None, "1.0", "1.1"):
        return f"the XML version {info.xml_version!r}"  # also in the declaration of an element's output
    if is_tree and top is not root:
        # a tree over an inner element still writes the comments and PIs before the document type
        if top is None:
            return "the neighbours of a document type without root element"
        nodes.extend((0, sibling) for sibling in top.itersiblings(preceding=True))
    if is_tree or root.getparent() is None:
        for sibling in list(root.itersiblings(preceding=True)) + list(root.itersiblings()):
            if kind_of(k, sibling) == "element":
                return "an element beside the root"
            nodes.append((0, sibling))
        if info is not None and info.public_id and not info.system_url:
            return "a public id without a system URL"
        if info is not None and info.doctype and "origin:xml" in ctx.facts:
            return "a recovered document type declaration"  # entity values may hold what XML refuses
    for _, node in nodes:
        kind = kind_of(k, node)
        text = node.text if kind != "entity" else None
        if kind == "element":
            if len(set(node.keys())) != len(node.keys()):
                return "an attribute given twice"
            if node is root or node.getparent() is None or node.getparent().nsmap != node.nsmap:
                for prefix in node.nsmap:
                    if prefix is not None and not NCNAME.fullmatch(prefix):
                        return f"the namespace prefix {prefix!r}"
            for name in [node.tag] + list(node.keys()):
                if not NCNAME.fullmatch(local(name)):
                    return f"the name {name!r}"
                if name.startswith("xmlns"):
                    return f"an attribute named {name!r}"
            for value in node.values():
                if NOT_XML_CHAR.search(value):
                    return f"an attribute value {value!r}"
        elif kind == "comment" and text and ("--" in text or text.endswith("-")):
            return f"the comment {text[:60]!r}"
        elif kind == "pi" and (not NCNAME.fullmatch(node.target) or node.target.lower() == "xml"
                               or (text and "?>" in text)):
            return f"the processing instruction {node.target!r}"
        for t in (text, node.tail):
            if t and NOT_XML_CHAR.search(t):
                return f"the text {t[:60]!r}"
    return None


def skip_unrepresentable(ctx, obj):
    """True (with a log line) when a lenient parse left the tree with something XML cannot say."""
    if "lenient" not in ctx.facts:
        return False
    reason = unrepresentable(ctx, obj)
    if reason:
        ctx.log(f"not checked as XML: {reason}")
        ctx.fact("unrepresentable")
    return reason is not None


def tree_form(k, el):
    """The subtree in Clark notation: (kind or tag, attributes, text, tail) per node, "" for no text; the
    element's own tail is left out. Prefixes and the choice between <a/> and <a></a> do not show."""
    form = []
    for _, n in zip(range(MAX_NODES), el.iter()):
        kind = kind_of(k, n)
        if kind == "element":
            form.append((n.tag, sorted(n.items()), n.text or "", (n.tail or "") if n is not el else ""))
        elif kind == "pi":  # the space after the target separates: it is not part of the data
            form.append(("pi", n.target, _eol((n.text or "").lstrip(" \t\r\n")),
                         (n.tail or "") if n is not el else ""))
        else:  # (comments and PIs cannot escape a carriage return: the parser reads it as a newline)
            form.append((kind, None, _eol(n.text or "") if kind == "comment" else n.text or "",
                         (n.tail or "") if n is not el else ""))
    return form


def _eol(text):
    return text.replace("\r\n", "\n").replace("\r", "\n")


def _no_cr(form):
    def fix(v):
        return v.replace("\r\n", "\n").replace("\r", "\n") if isinstance(v, str) else v
    return [tuple(fix(v) for v in row) for row in form]


def first_difference(a, b):
    i = next((n for n, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return i, (a[i] if i < len(a) else None), (b[i] if i < len(b) else None)


def _pi_facts(ctx, node, codec):
    if node.target.lower() == "xml":
        ctx.fact("xml-pi")
    if not node.target.isascii():
        ctx.fact("nonascii-name")
        if codec:
            try:
                node.target.encode(codec)
            except UnicodeEncodeError:
                ctx.fact("unencodable-name")
    if node.text and node.text[0] in " \t\r\n":
        ctx.fact("pi-leading-space")  # the parser reads the space as the separator after the target


def check_structure(ctx, root):
    """Parent, sibling, index and length links of a subtree agree with each other (children and length as
    the main module's element class has them: a rovevarir element iterates over its same-tag siblings)."""
    k = ctx.k
    seen = 0
    stack = [root]
    while stack and seen < MAX_NODES:
        el = stack.pop()
        seen += 1
        if kind_of(k, el) != "element":
            continue
        children = list(k._Element.__iter__(el))
        length = k._Element.__len__(el)
        if length != len(children):
            ctx.fail("structure", f"len() {length} but iteration gives {len(children)} children")
        for i, child in enumerate(children):
            if child.getparent() is not el:
                ctx.fail("structure", f"child {i} of {el.tag!r} has another parent")
            if i < 40:
                if el.index(child) != i:
                    ctx.fail("structure", f"index() of child {i} of {el.tag!r} is {el.index(child)}")
                prev = child.getprevious()
                if prev is not (children[i - 1] if i else None):
                    ctx.fail("structure", f"getprevious() of child {i} of {el.tag!r} is wrong")
                if child.getnext() is not (children[i + 1] if i + 1 < len(children) else None):
                    ctx.fail("structure", f"getnext() of child {i} of {el.tag!r} is wrong")
            stack.append(child)


def reference_text(k, el, with_tail):
    """The text method's expected result: text and CDATA of the subtree in order, tails of the nodes
    inside it, and the element's own tail when asked; comments and PIs contribute only their tails."""
    parts = []
    stack = [(el, False)]
    while stack:
        node, closing = stack.pop()
        if closing:
            if node.tail:
                parts.append(node.tail)
            continue
        if node is not el:
            stack.append((node, True))
        if kind_of(k, node) == "element":
            if node.text:
                parts.append(node.text)
            stack.extend((child, False) for child in reversed(list(node)))
    if with_tail and el.tail:
        parts.append(el.tail)
    return "".join(parts)


def show_difference(a, b, label_a="before", label_b="after"):
    """The two texts around their first difference."""
    i = next((n for n, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    start = max(0, i - 200)
    return (f"first difference at {i} of {len(a)}/{len(b)}:\n{label_a}: {a[start:i + 300]!r}\n"
            f"{label_b}: {b[start:i + 300]!r}")


def _reparse(ctx, data, what):
    """Parses serialised output strictly; a failure is a finding."""
    k = ctx.k
    try:
        return k.XML(data, ctx.reparser).getroottree()
    except k.XMLSyntaxError as e:
        ctx.fail("reparse", f"{what} does not parse again: {e}\n--- output (start) ---\n{data[:1500]!r}")


def check_xml_output(ctx, obj, origin):
    """tostring() in the xml method with random options: the output parses again and says the same."""
    ctx.begin_check()
    k = ctx.k
    root, is_tree = top_of(k, obj)
    encoding = ctx.choice(ENCODINGS)
    pretty = ctx.chance(0.3)
    declaration = ctx.choice([None, None, True, False])
    with_tail = ctx.chance(0.3)
    doctype = ctx.choice(DOCTYPES) if is_tree and ctx.chance(0.1) else None
    standalone = ctx.choice([None, True, False]) if ctx.chance(0.1) else None
    if encoding == "unicode" and ctx.chance(0.3):
        encoding = str
    kwargs = dict(encoding=encoding, pretty_print=pretty, with_tail=with_tail)
    if declaration is not None and encoding not in ("unicode", str):
        kwargs["xml_declaration"] = declaration
    if doctype:
        kwargs["doctype"] = doctype
    if standalone is not None and encoding not in ("unicode", str):
        kwargs["standalone"] = standalone
    ctx.log(f"tostring({'tree' if is_tree else 'element'}, {kwargs})")
    record_facts(ctx, obj, encoding)
    ctx.fact(f"encoding:{encoding if encoding is not str else 'unicode'}", *encoding_facts(encoding))
    if pretty:
        ctx.fact("pretty")
    with ctx.tolerate(LookupError, ValueError, k.SerialisationError) as t:
        out = k.tostring(obj, **kwargs)
    if t.caught is not None:
        if isinstance(t.caught, LookupError) or encoding == "no-such-encoding":
            return
        if isinstance(t.caught, k.SerialisationError) and ctx.check_facts & {"unencodable-name",
                                                                               "unencodable-markup"}:
            return  # a name, comment or PI the encoding cannot hold cannot be written
        if (isinstance(t.caught, k.SerialisationError) and "doctype" in ctx.check_facts
                and "in the document type declaration cannot be written" in str(t.caught)):
            return  # nor can a name or system literal of the DTD (entity declarations are not in the facts)
        ctx.fail("unexpected-refusal", f"tostring({kwargs}) raised {t.caught!r}")
    if out is None and root is None:
        return  # a tree without a root writes nothing
    if "<![CDATA[" in (out if isinstance(out, str) else out.decode(codec_of(encoding) or "utf-8", "replace")):
        ctx.fact("cdata")
    if encoding in ("unicode", str):
        if not isinstance(out, str):
            ctx.fail("type", f"encoding={encoding!r} gave {type(out).__name__}")
    elif not isinstance(out, bytes):
        ctx.fail("type", f"encoding={encoding!r} gave {type(out).__name__}")
    if encoding == "no-such-encoding":
        ctx.fail("unexpected-success", "an unknown encoding name was accepted")
    if root is None or kind_of(k, root) != "element":
        return  # a comment or PI alone is no document
    if with_tail and root.tail is not None and (not is_tree or root.getparent() is not None):
        # (a tree view of an inner element writes that element, and its tail too)
        # the tail makes the output a fragment: it must be the output without the tail, then the tail
        head = k.tostring(obj, **dict(kwargs, with_tail=False))
        codec = codec_of(encoding) or "utf-8"
        if isinstance(out, bytes):
            out, head = out.decode(codec, "replace"), head.decode(codec, "replace")
        if not out.lstrip("\ufeff").startswith(head.lstrip("\ufeff").rstrip("\n")):
            ctx.fail("mismatch", "output with tail does not start with the output without it, "
                     + show_difference(head, out, "without", "with"))
        return
    if "entity-ref" in ctx.check_facts and not is_tree:
        return  # entity references need the document's DTD, which element output leaves out
    if skip_unrepresentable(ctx, obj):
        return
    if (kwargs.get("xml_declaration") is False and standalone is None
            and codec_of(encoding) not in (None, "utf-8", "ascii")):
        # no declaration: then the output is the declared output less its first line
        full = k.tostring(obj, **dict(kwargs, xml_declaration=True))
        if full.split(b"?>", 1)[-1].lstrip(b"\r\n") != out.lstrip(b"\r\n") and b"?>" in full:
            if encoding not in ("utf-16", "utf-16-le", "utf-32"):
                ctx.fail("mismatch", "output without declaration is not the declared output less it")
        return
    data = out if isinstance(out, bytes) else out.encode("utf-8")
    if isinstance(out, str) and out.startswith(("<?xml ", "<?xml?")):
        ctx.fail("mismatch", "text output carries an XML declaration")
    try:
        again = k.XML(data, ctx.reparser).getroottree()
    except k.XMLSyntaxError as e:
        message = str(e)
        without_dtd = not is_tree or root.getparent() is not None  # (a tree view of an inner element)
        if (doctype or without_dtd or "entity-ref" in ctx.check_facts) and "not defined" in message:
            return  # element output has no DTD: references (also inside attribute values) are undefined
        if standalone and "standalone" in message:
            return
        if "lenient" in ctx.facts and "is not a valid URI" in message:
            return  # a recovering parse keeps namespace names that XML refuses
        ctx.fail("reparse", f"tostring({kwargs}) does not parse again: {message}\n"
                            f"--- output (start) ---\n{out[:1500]!r}")
    if codec_of(encoding) in ("shift_jis", "euc_jp"):
        values = [v for _, e in zip(range(MAX_NODES), root.iter()) if kind_of(k, e) == "element" for v in e.values()]
        if any(c in t for t in list(root.itertext()) + values for c in "\\~\u00a5\u203e"):
            return  # JIS encodings share 0x5C between backslash and yen sign, 0x7E between tilde and overline
    if "unencodable-markup" in ctx.check_facts:
        return  # a comment or PI cannot escape what the encoding lacks: it comes back as "&#NNN;" text
    if doctype is None and not pretty and "entity-ref" not in ctx.check_facts:
        before = tree_form(k, root)  # (entity references come back as text: &#233; and &amp; are ones)
        after = tree_form(k, again.getroot())
        if "cdata" in ctx.check_facts:  # a CDATA section cannot escape a carriage return
            before, after = _no_cr(before), _no_cr(after)
        if before != after:
            i, a, b = first_difference(before, after)
            ctx.fail("mismatch", f"tostring({kwargs}) parsed again reads differently at node {i}:\n"
                                 f"before: {a!r}\nafter:  {b!r}\n--- output (start) ---\n{out[:800]!r}")


def check_html_output(ctx, obj, origin):
    """tostring() in the html method: the output parses as HTML, and one more round trip is a fixed point."""
    ctx.begin_check()
    k = ctx.k
    root, is_tree = top_of(k, obj)
    encoding = ctx.choice([None, None, "unicode", "utf-8", "ascii", "latin-1"])
    pretty = ctx.chance(0.3)
    kwargs = dict(method="html", encoding=encoding, pretty_print=pretty, with_tail=ctx.chance(0.3))
    ctx.log(f"tostring({'tree' if is_tree else 'element'}, {kwargs})")
    record_facts(ctx, obj, encoding)
    ctx.fact("method:html", f"encoding:{encoding}", *encoding_facts(encoding))
    if root is not None and any(kind_of(k, el) == "element" and local(el.tag).lower() == "html"
                                for _, el in zip(range(MAX_NODES), root.iterdescendants())):
        ctx.fact("nested-html")  # what recovery builds for content after </html>
    with ctx.tolerate(k.SerialisationError) as t:
        out = k.tostring(obj, **kwargs)
    if t.caught is not None:
        if ctx.check_facts & {"unencodable-name", "unencodable-markup"}:
            return
        if root is not None and raw_text_closed_early(k, root):
            return  # the text after the early end tag reads as markup, with names the encoding may lack
        ctx.fail("unexpected-refusal", f"tostring({kwargs}) raised {t.caught!r}")
    if root is None:
        return
    if not (out.strip() if isinstance(out, str) else out.strip()):
        return
    if origin != "html":
        # the HTML parser rebuilds XML trees (a body inside a template moves): parsing must succeed, no more
        k.HTML(out.encode("utf-8") if isinstance(out, str) else out)
        return
    # no default doctype: a doctype named other than the root is not written, so it would come back
    parser = k.HTMLParser(encoding="utf-8" if encoding in ("unicode", "utf-8") else
                          None if encoding in ASCII_NAMES else encoding, default_doctype=False)
    data = out.encode("utf-8") if isinstance(out, str) else out
    second = k.tostring(k.HTML(data, parser).getroottree(), method="html", encoding="utf-8")
    third = k.tostring(k.HTML(second, k.HTMLParser(encoding="utf-8", default_doctype=False)).getroottree(),
                       method="html", encoding="utf-8")
    if second != third:
        ctx.fail("unstable", "html output changes on every round trip, " + show_difference(second, third,
                                                                                           "second", "third"))


def raw_text_closed_early(k, root):
    """True when a script or style element's text holds its own end tag: HTML cannot write that text."""
    for _, el in zip(range(MAX_NODES), root.iter()):
        if kind_of(k, el) == "element" and local(el.tag).lower() in ("script", "style") and el.text:
            if "</" + local(el.tag).lower() in el.text.lower():
                return True
    return False


def check_c14n(ctx, obj, origin):
    """Canonical XML: the output parses again and canonicalising it again gives the same bytes."""
    ctx.begin_check()
    k = ctx.k
    root, is_tree = top_of(k, obj)
    options = dict(exclusive=ctx.chance(0.5), with_comments=ctx.chance(0.6))
    if options["exclusive"] and ctx.chance(0.3):
        options["inclusive_ns_prefixes"] = ctx.choice([[], ["p"], ["a", "b", "xml"], ["nope"]])
    ctx.log(f"c14n({'tree' if is_tree else 'element'}, {options})")
    record_facts(ctx, obj)
    ctx.fact("c14n")
    if not is_tree:
        ctx.fact("c14n-element")
    with ctx.tolerate(k.C14NError, ValueError):
        out = k.tostring(obj, method="c14n", **options)
        if not isinstance(out, bytes):
            ctx.fail("type", f"c14n gave {type(out).__name__}")
        if is_tree and ctx.chance(0.5):
            buf = io.BytesIO()
            obj.write_c14n(buf, **options)
            if buf.getvalue() != out:
                ctx.fail("mismatch", f"write_c14n differs from tostring(method='c14n'):\n"
                                     f"{buf.getvalue()[:600]!r}\n{out[:600]!r}")
        if root is None or kind_of(k, root) != "element" or skip_unrepresentable(ctx, obj):
            return
        try:
            again = k.XML(out, ctx.reparser).getroottree()
        except k.XMLSyntaxError as e:
            if "lenient" in ctx.facts and "is not a valid URI" in str(e):
                return
            ctx.fail("reparse", f"c14n output {options} does not parse again: {e}\n"
                                f"--- output (start) ---\n{out[:1500]!r}")
        twice = k.tostring(again, method="c14n", **options)
        if twice != out and "pi-leading-space" not in ctx.check_facts:
            ctx.fail("unstable", f"c14n {options} is not a fixed point, " + show_difference(out, twice,
                                                                                            "once", "twice"))


def check_text(ctx, obj, origin):
    """The text method gives exactly the subtree's text in order."""
    ctx.begin_check()
    k = ctx.k
    root, is_tree = top_of(k, obj)
    with_tail = ctx.chance(0.5)
    encoding = ctx.choice(["unicode", "utf-8", None, "latin-1", "utf-16"])
    ctx.log(f"tostring(method='text', encoding={encoding!r}, with_tail={with_tail})")
    record_facts(ctx, obj, encoding)
    ctx.fact("method:text", *encoding_facts(encoding))
    with ctx.tolerate(UnicodeEncodeError, LookupError):
        out = k.tostring(obj, method="text", encoding=encoding, with_tail=with_tail)
        if root is None or "entity-ref" in ctx.check_facts:
            return
        expected = reference_text(k, root, with_tail and not is_tree)
        if encoding != "unicode":
            expected = expected.encode(codec_of(encoding))
        if out != expected:
            ctx.fail("mismatch", f"text output {out[:300]!r} but the tree's text is {expected[:300]!r}")


def check_write(ctx, tree, origin):
    """_ElementTree.write() to a file-like object, a file name and a gzip file writes what tostring() gives."""
    ctx.begin_check()
    k = ctx.k
    # (Python codecs too: write() hands their output on through the incremental encoder)
    encoding = ctx.choice(["utf-8", "ascii", "latin-1", "utf-16", "UTF-8", "iso-8859-1", "cp1252", "shift_jis",
                           "iso2022_jp", "utf-32", "utf-7"])
    method = ctx.choice(["xml", "xml", "html", "text", "c14n"])
    kwargs = dict(encoding=encoding, method=method, pretty_print=ctx.chance(0.3))
    if method == "c14n":
        kwargs = dict(method=method)
    elif method == "xml" and encoding != "unicode":
        kwargs["xml_declaration"] = ctx.chance(0.5)
    record_facts(ctx, tree, encoding)
    ctx.fact(f"encoding:{encoding}", f"method:{method}", *encoding_facts(encoding))
    ctx.log(f"write({kwargs})")
    with ctx.tolerate(LookupError, UnicodeEncodeError, k.C14NError, k.SerialisationError) as t:
        expected = k.tostring(tree, **kwargs)
    if t.caught is not None:
        return
    target = ctx.choice(["buffer", "file", "gzip"])
    if target == "buffer":
        buf = io.BytesIO()
        tree.write(buf, **kwargs)
        got = buf.getvalue()
    else:
        path = os.path.join(ctx.tmpdir, "out.xml.gz" if target == "gzip" else "out.xml")
        tree.write(path, compression=ctx.choice([1, 9]) if target == "gzip" else 0, **kwargs)
        with (gzip.open if target == "gzip" else open)(path, "rb") as f:
            got = f.read()
    if _declaration_case(got, encoding) != _declaration_case(expected, encoding):
        ctx.fail("mismatch", f"write({kwargs}) to {target} differs from tostring(), "
                             + show_difference(got, expected, "write", "tostring"))


def _declaration_case(data, encoding):
    """Output with the encoding name of its XML declaration in lower case (write() upper-cases it)."""
    codec = codec_of(encoding) or "utf-8"
    try:
        text = data.decode(codec)
    except UnicodeDecodeError:
        return data
    if text.lstrip("\ufeff").startswith("<?xml"):
        head, sep, rest = text.partition("?>")
        text = head.lower() + sep + rest
    return text


def pick_subject(ctx, root):
    """The tree or a random element of it, as the thing to serialise."""
    k = ctx.k
    if ctx.chance(0.4):
        return root.getroottree()
    elements = [e for i, e in zip(range(MAX_NODES), root.iter()) if kind_of(k, e) == "element"]
    return ctx.choice(elements) if elements else root


def check_tree(ctx, root, origin, rounds=None):
    """A few random output checks of a tree (or parts of it), and its structure."""
    checks = [check_xml_output, check_xml_output, check_html_output, check_c14n, check_text]
    if origin == "html":
        checks = [check_html_output, check_html_output, check_xml_output, check_c14n, check_text]
    for _ in range(rounds or ctx.choice([1, 2, 3])):
        check = ctx.choice(checks + [check_write])
        subject = pick_subject(ctx, root)
        if check is check_write:
            check(ctx, root.getroottree(), origin)
        elif check is check_xml_output and origin == "html":
            check_html_tree_as_xml(ctx, subject)
        else:
            check(ctx, subject, origin)
    check_structure(ctx, root)


def check_html_tree_as_xml(ctx, subject):
    """An HTML tree written in the xml method must parse as XML unless it holds what XML cannot say."""
    check_xml_output(ctx, subject, "html")


# ---- the same query again, after other allocations -------------------------------------------------------
# A pointer kept past the life of what it points to (or an address remembered and compared later) reads
# whatever the allocator puts there next. AddressSanitizer never reuses an address soon, so on the plain
# build such a fault shows only when new objects take the freed places: a query asked twice, with nodes,
# attributes and strings made and dropped in between, must give the same answer.

def churn(k, host=None):
    """Makes and drops nodes (elements with ID and plain attributes, text, whole documents) and strings.
    With a host element, also puts elements with plain attributes under it: returns them (to be removed
    with drop_churn once the answer is in), so that a place freed in the host's document is taken by a node
    of that very tree."""
    keep = []
    for n in range(3):
        doc = k.fromstring("<c>" + "".join(f'<z{i} xml:id="c{n}{i}" k="v{i}">t</z{i}>' for i in range(12)) + "</c>")
        for el in list(doc)[::2]:
            doc.remove(el)
        keep.append(doc)
        top = k.Element("churn")
        for i in range(24):
            k.SubElement(top, f"z{i}", {"{http://www.w3.org/XML/1998/namespace}id": f"w{n}{i}", "k": "v"}).text = "t"
        keep.append(top)
    keep.append([bytearray(64) for _ in range(64)])
    del keep
    if host is None:
        return None
    scratch = k.SubElement(host, "churn")
    for i in range(48):
        k.SubElement(scratch, f"z{i}", k=f"v{i}", j="w").text = "t"
    return scratch


def drop_churn(scratch):
    if scratch is not None:
        scratch.getparent().remove(scratch)


def check_twice(ctx, what, ask, form, errors=(ValueError, TypeError, LookupError), host=None):
    """ask() twice with churn() in between (into host's tree too, see churn): form() of the two answers must
    agree, and so must the class and message of a refusal of one of `errors`. The answers stay alive until
    both are compared, so that their proxies keep their ids."""
    answers = []
    scratch = None
    try:
        for round_ in range(2):
            if round_:
                scratch = churn(ctx.k, host)
            try:
                answer = ask()
            except errors as e:
                answers.append((None, ("raised", type(e).__name__, str(e))))
                continue
            answers.append((answer, form(answer)))
    finally:
        drop_churn(scratch)
    if answers[0][1] != answers[1][1]:
        ctx.fail("divergence", f"{what} asked again after other allocations: first {str(answers[0][1])[:300]}, "
                               f"then {str(answers[1][1])[:300]}")
