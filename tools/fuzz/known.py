"""Known faults that are being fixed elsewhere: findings that match an entry here are counted and kept
as examples but do not fail a run (`run.py run --strict` fails on them too). Remove an entry once its
fault is fixed; the summary says how often each entry matched, so a stale one shows as 0.

The one list of fixed-budget exclusions (EXCLUDED_CASES) sits here as well."""


class Known:
    def __init__(self, ident, about, kinds, needs=(), targets=None, detail=None):
        self.ident = ident          # short name shown in summaries and finding directories
        self.about = about          # the fault, in a sentence
        self.kinds = set(kinds)     # finding kinds it explains
        self.needs = [set(alternative.split()) for alternative in needs]  # any one set of facts must hold
        self.targets = targets      # None: every target
        self.detail = detail        # a text (or tuple of texts) one of which the detail must hold, or None

    def matches(self, target, kind, detail, facts):
        if kind not in self.kinds or (self.targets and target not in self.targets):
            return False
        texts = (self.detail,) if isinstance(self.detail, str) else self.detail
        if texts and not any(t in (detail or "") for t in texts):
            return False
        return not self.needs or any(need <= facts for need in self.needs)


OUTPUT_KINDS = ("reparse", "mismatch", "unexpected-refusal", "unstable")

KNOWN = [
    Known("html-pi", "html output of a PI beside the root is written in the XML style and grows a '?' on "
          "every round trip", ["unstable"], needs=["method:html pi-node"]),
    Known("html-decoding", "the HTML parser leaves invalid UTF-8 in the tree",
          ["unexpected-exception"], needs=["origin:html"], detail="UnicodeDecodeError"),
    Known("prefixed-doctype", "the internal subset is dropped when the DOCTYPE name has a prefix, so the "
          "entities it declares are undefined in the output", ["reparse"],
          needs=["prefixed-doctype"], detail="not defined"),
    Known("docinfo-doctype", "DocInfo writes a DOCTYPE with a public id and no system URL, which does not "
          "parse", ["reparse"], needs=["public-without-system"]),
    Known("unqualified-under-default", "an element in no namespace under a default namespace declaration is "
          "written without xmlns=\"\" and reads back in that namespace", ["mismatch"],
          needs=["unqualified-under-default"]),
    Known("c14n-subtree-default-ns", "canonical XML of an element below the root declares xmlns=\"\" on "
          "descendants two or more levels down that are in the inherited default namespace", ["unstable"],
          needs=["c14n-element default-ns"]),
    Known("xmlns-attribute", "an attribute named xmlns (no namespace) is accepted and written as a "
          "namespace declaration", ["reparse", "mismatch"], needs=["xmlns-attribute"],
          detail=("does not parse again", "parsed again reads differently")),
    Known("root-tail", "a tail set on the document's root element (text that is not whitespace, or a "
          "CDATA section) is written after the root, so the document does not parse", ["reparse"],
          needs=["top-level-text"], detail="Extra content at the end of the document"),
    Known("namespace-uri-escaping", "a namespace URI holding & or < is written into xmlns=\"...\" "
          "unescaped (also by C14N)", ["reparse"], needs=["markup-in-namespace-uri"]),
    Known("attribute-entity-copy", "an entity reference inside an attribute value (resolve_entities=False) "
          "loses its text when the element is copied or moved to a document without that entity",
          ["mismatch"], targets=["edit"], needs=["attribute-entity-ref"]),
    Known("xml-feed-encoding", "XML() and feed() disagree on input that is not plain UTF-8: the parser's "
          "encoding overrides the declaration only in XML(); feed() reads UTF-32 as empty and returns a "
          "truncated tree where a conversion fails or a NUL byte follows", ["divergence"],
          targets=["parse-xml"], needs=["parser-encoding", "non-utf8-input"]),
    Known("feed-doctype-literal", "feed() fails with \"Unfinished System or Public ID\" when a quoted DOCTYPE "
          "literal holding '>' is split across chunks (libxml2's push parser looks for the '>' that ends the "
          "declaration); XML() parses it", ["divergence"], targets=["parse-xml"],
          detail="Unfinished System or Public ID"),
    Known("html-doctype-id", "the HTML parser cuts a DOCTYPE public id or system URL that holds non-ASCII "
          "characters short by one character per extra UTF-8 byte, again on every round trip",
          ["unstable", "divergence"], needs=["origin:html nonascii-doctype-id"]),
    Known("html-entry-points", "HTML() and feed() build different trees from the same bytes",
          ["divergence"], targets=["parse-html"]),
    # met by seed 1's fixed-budget run once the XSLT targets changed its case sequence
    Known("recovered-colon-tag", "iter() with a tag holding a colon (a recovered element named 'xsl:styles' in "
          "no namespace) does not give the elements in document order", ["mismatch"], targets=["iterate"],
          needs=["lenient"], detail="does not give document order"),
    Known("recovered-colon-attribute", "a recovered attribute whose colon name ('xmlns:x\U0001F600link') holds "
          "characters the legacy output encoding lacks is refused with SerialisationError, which the checks "
          "do not expect there", ["unexpected-refusal"], needs=["colon-name legacy-encoding"],
          detail="attribute name"),
    Known("ascii-doctype-id", "a DOCTYPE public id or system URL holding non-ASCII characters is refused "
          "under ASCII output with SerialisationError, which the checks do not expect there",
          ["unexpected-refusal"], needs=["ascii-output nonascii-doctype-id"], detail="document type declaration"),
    Known("html-start-tag-cut", "libxml2's HTML parser drops an element whose start tag has no '>' from its "
          "stack without an end event: parser targets and iterparse(html=True) see a start without an end, "
          "and TreeBuilder raises 'missing end tags' where HTML() builds the tree",
          ["mismatch", "divergence"], targets=["events-html"], needs=["html-start-tag-cut"]),
    Known("html-push-chunks", "the HTML push parser depends on where chunks end: fed byte by byte, "
          "<p>a<script>var x = \"<b>\";</script><i>x</i></p> keeps everything after the script inside it",
          ["divergence"], targets=["events-html"], detail="fed in pieces"),
    Known("html-push-chunks-attribute", "the same for an unclosed attribute value longer than a chunk: "
          "iterparse(html=True) in 1024-byte chunks places the elements after it elsewhere than HTML()",
          ["mismatch"], targets=["events-html"], detail="iterwalk over the parsed tree"),
    Known("etxpath-quote-in-uri", "ETXPath takes string literals out before it looks for {uri} names, so a "
          "namespace URI holding a quote is cut and the expression does not compile (the rewriting works so "
          "by design)", ["divergence"], targets=["xpath"],
          detail="raised XPathSyntaxError('Invalid expression'), XPath("),
    Known("feed-stops-early", "the feed parser stops early without an error where a conversion fails "
          "(Shift_JIS input with an invalid sequence gives <r>...</r> cut short, and iterparse a start event "
          "without its end); fed in pieces it may raise instead (see xml-feed-encoding)",
          ["mismatch", "divergence"], targets=["events"], needs=["non-utf8-input"]),
    Known("recover-invalid-utf8", "a recovering XML parse gives elements whose names are not UTF-8 "
          "(reading .tag raises UnicodeDecodeError)", ["unexpected-exception"], targets=["events"],
          needs=["lenient"], detail="UnicodeDecodeError"),
    Known("xinclude-text-not-utf8", "XInclude with parse=\"text\" copies bytes that are not UTF-8 into the "
          "tree as they are (libxml2 reads a malformed sequence as Latin-1 without converting it): reading "
          "that text raises UnicodeDecodeError", ["unexpected-exception"], targets=["validate"],
          detail="UnicodeDecodeError"),
    Known("relaxng-file-utf32", "RelaxNG(file=name) lets libxml2 read the schema file itself, which takes a "
          "UTF-32LE byte order mark for UTF-16's and fails on UTF-32 without one; the same schema parsed by "
          "krux first compiles", ["divergence"], targets=["relaxng"], detail="from the file failed"),
    Known("recover-halted-unbalanced", "when libxml2 halts a recovering parse, iterparse leaves the open "
          "elements' start events without end events", ["mismatch"], targets=["events", "events-html"],
          needs=["lenient"], detail="without end events"),
    Known("cut-open-element-namespace", "an element parsed into an open element that Python code cut out of "
          "the tree (clear() of an ancestor at its start event) loses the namespace declared above the cut",
          ["mismatch"], targets=["events"], detail="loses its namespace"),
    Known("rovevarir-len-namespaces", "len() and indexes of an objectified element without namespace count "
          "same-named siblings in every namespace, iteration only those without: for <x><y/><p:y/></x>, "
          "len(x.y) is 2 and list(x.y) has one element", ["divergence"], targets=["rovevarir"],
          needs=["same-local-name-in-other-namespace"]),
    # broad entries last: a finding that a specific entry explains is counted there
    Known("encodings", "output in a legacy encoding drops, truncates or mis-escapes what it cannot hold, "
          "or refuses it", OUTPUT_KINDS,
          needs=["legacy-encoding unencodable-text", "legacy-encoding unencodable-name",
                 "legacy-encoding unencodable-markup"]),
    Known("ascii-names", "a non-ASCII element or attribute name, or non-ASCII CDATA, under ASCII output is "
          "written as a character reference", OUTPUT_KINDS,
          needs=["ascii-output nonascii-name", "ascii-output cdata unencodable-text"]),
]

# Cases kept out of the fixed-budget run by (seed, case index), with the fault each one shows.
# Use only for a crash whose fix someone else owns; the long runs still meet it.
EXCLUDED_CASES = {
}


def classify(target, kind, detail, facts):
    for entry in KNOWN:
        if entry.matches(target, kind, detail, facts):
            return entry.ident
    return None
