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
          "every round trip (issue 10 item 7)", ["unstable"], needs=["method:html pi-node"]),
    Known("html-decoding", "the HTML parser leaves invalid UTF-8 in the tree (issue 10 item 11)",
          ["unexpected-exception"], needs=["origin:html"], detail="UnicodeDecodeError"),
    Known("prefixed-doctype", "the internal subset is dropped when the DOCTYPE name has a prefix, so the "
          "entities it declares are undefined in the output (issue 10 item 8)", ["reparse"],
          needs=["prefixed-doctype"], detail="not defined"),
    Known("docinfo-doctype", "DocInfo writes a DOCTYPE with a public id and no system URL, which does not "
          "parse (issue 10 item 12)", ["reparse"], needs=["public-without-system"]),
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
    Known("html-entry-points", "HTML() and feed() build different trees from the same bytes (issue 10 "
          "item 11)", ["divergence"], targets=["parse-html"]),
    # broad entries last: a finding that a specific entry explains is counted there
    Known("encodings", "output in a legacy encoding drops, truncates or mis-escapes what it cannot hold, "
          "or refuses it (issue 10 item 5)", OUTPUT_KINDS,
          needs=["legacy-encoding unencodable-text", "legacy-encoding unencodable-name",
                 "legacy-encoding unencodable-markup"]),
    Known("ascii-names", "a non-ASCII element or attribute name, or non-ASCII CDATA, under ASCII output is "
          "written as a character reference (issue 10 item 6)", OUTPUT_KINDS,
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
