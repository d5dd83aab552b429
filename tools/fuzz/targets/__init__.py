"""The table of fuzz targets. A target is a function run(ctx) (see common.Ctx) plus the kind of seed its
input is mutated from. To add an entry point (XPath, XSLT, schemas, iterparse, htmldiff ...), write a
module beside these with its run functions and add one row here."""
from . import edit, find, iterate, parse, serialize


class Target:
    def __init__(self, run, inputs, weight, about):
        self.run = run          # run(ctx): raises common.Finding on a failed check
        self.inputs = inputs    # "xml" or "html": the seeds its input is mutated from
        self.weight = weight    # relative share of the cases
        self.about = about


TARGETS = {
    "parse-xml": Target(parse.run_xml, "xml", 4, "XML entry points and parser options, then output checks"),
    "parse-html": Target(parse.run_html, "html", 3, "HTML entry points and parser options, then output checks"),
    "serialize": Target(serialize.run, "xml", 3, "every output method, encoding and option on parsed trees"),
    "serialize-html": Target(serialize.run_html, "html", 1, "the same on HTML trees"),
    "c14n": Target(serialize.run_c14n, "xml", 2, "canonical XML, inclusive and exclusive, as a fixed point"),
    "find": Target(find.run, "xml", 2, "find/findall/findtext/iterfind with mutated paths"),
    "iterate": Target(iterate.run, "xml", 2, "iterators and iterwalk, with edits during iteration"),
    "edit": Target(edit.run, "xml", 4, "random editing sequences across documents; output parses again"),
}
