"""The table of fuzz targets. A target is a function run(ctx) (see common.Ctx) plus the kind of seed its
input is mutated from. To add an entry point (XPath, XSLT, schemas, iterparse, htmldiff ...), write a
module beside these with its run functions and add one row here."""
from . import (edit, entitybound, events, find, htmldiff, ids, iterate, liveness, output, parse, rovevarir, sax,
               serialize, subtree, threads, validate, xpath, xslt)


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
    "iterate": Target(iterate.run, "xml", 2,
                      "iterators and iterwalk, with edits during iteration and from the _init() of proxies walks make"),
    "edit": Target(edit.run, "xml", 4, "random editing sequences across documents; output parses again"),
    "c14n2": Target(output.run_c14n2, "xml", 2, "canonicalize of trees and text with random options"),
    "xmlfile": Target(output.run_xmlfile, "xml", 2, "trees written again through xmlfile, also async"),
    "htmlfile": Target(output.run_htmlfile, "html", 1, "HTML trees written again through htmlfile"),
    "c14n2-namespaces": Target(output.run_c14n2_namespaces, "xml", 1, "canonicalize of generated documents that "
                               "bind prefixes and URIs every way: parses, keeps names, fixed point"),
    "xmlfile-namespaces": Target(output.run_xmlfile_namespaces, "xml", 1, "random element/attribute/nsmap/"
                                 "subtree sequences through xmlfile, also async: names read back"),
    "htmlfile-namespaces": Target(output.run_htmlfile_namespaces, "xml", 1, "the same through htmlfile"),
    "xslt-stylesheet": Target(xslt.run_stylesheet, "xml", 2, "mutated stylesheets applied to fixed documents"),
    "xslt-document": Target(xslt.run_document, "xml", 2, "fixed stylesheets applied to mutated documents"),
    "xslt-modules": Target(xslt.run_modules, "xml", 2, "generated stylesheets of modules (imports, includes, "
                           "attribute sets, document() loads) a resolver answers in every form; results freed, "
                           "copied, moved, edited, transformed again; the same read from files agrees"),
    "xpath": Target(xpath.run, "xml", 3, "XPath through every entry point with variables, extensions, EXSLT"),
    "cssselect": Target(xpath.run_css, "html", 1, "CSS selectors against a walk of the tree"),
    "dtd": Target(validate.run_dtd, "dtd", 2, "DTDs and internal subsets: declaration views, minimal instances"),
    "relaxng": Target(validate.run_relaxng, "rng", 1, "RelaxNG schemas validating documents of their names"),
    "xmlschema": Target(validate.run_xmlschema, "xsd", 1, "XML Schemas with and without attribute defaults"),
    "events": Target(events.run, "xml", 3, "iterparse, pull parsers and parser targets against the tree"),
    "events-html": Target(events.run_html, "html", 1, "the same for HTML"),
    "rovevarir": Target(rovevarir.run, "xml", 2, "krux.rovevarir: children, number protocol, object paths, "
                        "annotation, data elements, pickling"),
    "htmldiff": Target(htmldiff.run, "html", 1, "htmldiff and html_annotate of a page and its mutation"),
    "sax": Target(sax.run, "xml", 1, "saxify into the tree builder and XMLGenerator; the builder's E"),
    "threads": Target(threads.run, "xml", 2, "threads over several documents: readers whose callbacks read or "
                      "edit other documents, moves between them, rovevarir setters beside serialisation; now and "
                      "then a pool program that waits without a cycle and must get every result"),
    "liveness": Target(liveness.run, "xml", 1, "random moves, removals and dropped proxies: every proxy's "
                       "liveness record (through _kruxtest, when the build has it)"),
    "entity-bound": Target(entitybound.run, "xml", 1, "the bound on entity expansion crossed at a random element "
                           "and attribute (namespace URIs, DTD defaults, values, text), on every entry point"),
    "validate": Target(validate.run_documents, "xml", 2, "fixed schemas on mutated documents while parsing; "
                       "XInclude (copies of one plain document within the bound load, also inside nested "
                       "fallbacks; past it, of an entity bomb and through fallbacks that multiply are refused); "
                       "loads for a document keep its entity rules"),
    "ids": Target(ids.run, "xml", 2, "IDs filed by every path that files them (parses, copies, validation of a "
                  "subelement, adopted documents, extension elements writing elsewhere), then dropped: answers "
                  "as parsed afresh, the records' rule"),
    "ids-html": Target(ids.run_html, "html", 1, "the same for the HTML parsers' id and a/@name"),
    "subtree": Target(subtree.run, "xml", 2, "random XPath and stylesheets over a random subelement (lent to "
                      "libxml2) against the same over the subtree written out alone and parsed again"),
}
