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
