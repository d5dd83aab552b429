"""Every module function and method of krux.arbo takes the parameters its documentation names by keyword (all
of them at once, under those names), and each keyword reaches its own parameter: the call by keyword does what
the call by position does, and an optional parameter given by keyword changes what the call does. Only *args,
**kwargs and what is bound positionally by nature (the dict-bound _getName of the constant tables, slot
wrappers such as __getitem__) are left out."""
import contextlib
import gzip
import io
import logging
import types
from functools import partial

import pytest

from krux import arbo
from conftest import CallRecorder

STYLE = (b'<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
         b'<xsl:template match="/"><o/></xsl:template></xsl:stylesheet>')
RNG = b'<element name="r" xmlns="http://relaxng.org/ns/structure/1.0"><empty/></element>'
XSD = b'<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"/></xs:schema>'
DTD_ID = '<!DOCTYPE r [<!ATTLIST r id ID #IMPLIED>]><r id="x"/>'


def root():
    return arbo.XML('<r a="1"><c/></r>')


def tree():
    return root().getroottree()


class Custom(arbo.ElementBase):
    pass


def summary(value):
    """What a call gave, in a form that two calls' results can be compared by: serialised trees, the type of
    a string (smart strings are a subclass), the contents of streams, lists of what iterators give."""
    if isinstance(value, (bytes, int, float, type(None))):
        return value
    if isinstance(value, str):
        return type(value).__name__, str(value)
    if isinstance(value, arbo._Element):
        return "element", arbo.tostring(value)
    if isinstance(value, arbo._ElementTree):
        return "tree", arbo.tostring(value), value.docinfo.URL
    if isinstance(value, Answering):
        return value.asked
    if isinstance(value, io.StringIO):
        return value.getvalue()
    if isinstance(value, io.BytesIO):
        data = value.getvalue()
        return ("gzip", gzip.decompress(data)) if data[:2] == b"\x1f\x8b" else data
    if isinstance(value, (dict, arbo._Attrib)):
        return sorted((repr(k), summary(v)) for k, v in value.items())
    if isinstance(value, (list, tuple)) or type(value).__name__.endswith("Iterator") or hasattr(value, "__next__"):
        return [summary(item) for item in value]
    return type(value).__name__


class Row:
    """One callable and the parameters its documentation names, in their order.

    make(): a fresh (function, receiver); values(receiver): a fresh dict of the parameters. The first
    `positional` of them (all by default) may also be given by position: the call by keyword must do what
    that call does. `changed` names the optional parameters given a value other than their default: leaving
    one of them out must change what the call does. `observe(result, receiver)` is what is compared (by
    default the summaries of both); what the parameters' objects became is compared too. `expect` is what
    observe must give, where the row states it."""

    def __init__(self, make, values, positional=None, changed=(), observe=None, expect=None):
        self.make, self.values, self.positional, self.changed = make, values, positional, changed
        self.observe = observe or (lambda result, receiver: (summary(result), summary(receiver)))
        self.expect = expect

    def run(self, how, leave_out=None):
        function, receiver = self.make()
        values = self.values(receiver)
        if leave_out:
            del values[leave_out]
        names = list(values)
        count = len(names) if how == "keyword" or self.positional is None else min(self.positional, len(names))
        if how == "keyword":
            count = 0
        args = [values[name] for name in names[:count]]
        kwargs = {name: values[name] for name in names[count:]}
        try:
            result = self.observe(function(*args, **kwargs), receiver)
        except TypeError:
            raise
        except Exception as error:  # an effect too: a refusal the keyword asked for
            result = ("raised", type(error).__name__)
        return result, {name: summary(value) for name, value in values.items()}


def call(function, values, **options):
    return Row(lambda: (function, None), lambda receiver: values(), **options)


def method(receiver, name, values, **options):
    def make():
        target = receiver()
        return getattr(target, name), target
    return Row(make, values, **options)


def printed(function):
    def run(**kwargs):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            function(**kwargs)
        return out.getvalue()
    return run


def evaluated(evaluate):
    """What an XPath evaluator gives for a prefix, an extension function, a regular expression and a text."""
    results = []
    for expression in ("count(q:c)", "e:f()", "re:test('ab', 'b')", "string(q:c)"):
        try:
            results.append(summary(evaluate(expression)))
        except arbo.XPathError as error:
            results.append(type(error).__name__)
    return results


def reset_default_parser(result, receiver):
    try:
        return summary(arbo.XML("<r><!--c--></r>"))
    finally:
        arbo.set_default_parser(None)


def reset_lookup(result, receiver):
    try:
        return type(arbo.XML("<r/>")).__name__
    finally:
        arbo.set_element_class_lookup(None)


NS_XML = '<r xmlns:p="urn:p"><p:c>t</p:c>u<c/></r>'
NAMESPACES = {"q": "urn:p", "e": "urn:e", "re": "http://exslt.org/regular-expressions"}
EXTENSIONS = {("urn:e", "f"): lambda context: "F"}
MIXED = '<r a="1">x<c>t<d/>y</c>z<b/><c/><e/></r>'
STYLE_READS = (b'<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
               b'<xsl:template match="/"><o><xsl:value-of select="document(\'d.xml\')"/></o></xsl:template>'
               b'</xsl:stylesheet>')
STYLE_REGEXP = (b'<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" '
                b'xmlns:re="http://exslt.org/regular-expressions"><xsl:template match="/">'
                b'<o><xsl:value-of select="re:test(\'ab\', \'b\')"/></o></xsl:template></xsl:stylesheet>')


class DataResolver(arbo.Resolver):
    """Answers every load with a small document, so that only an access control keeps document() out."""

    def resolve(self, url, id, context):
        return self.resolve_string("<d>D</d>", context)


def style_reading_a_document():
    """A stylesheet whose document('d.xml') a resolver of its parser answers."""
    parser = arbo.XMLParser()
    parser.resolvers.add(DataResolver())
    return arbo.XML(STYLE_READS, parser, base_url="file:///krux-test/s.xsl")


STYLE_EXT = (b'<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:e="urn:e">'
             b'<xsl:template match="/"><o><xsl:value-of select="e:f()"/></o></xsl:template></xsl:stylesheet>')


def parsed(result, receiver):
    return summary(result), result.base


def tail_tree():
    return arbo.XML('<r><c><d/></c>t</r>')[0]


def c14n_tree():
    return arbo.XML('<r xmlns:p="urn:p" xmlns:q="urn:q"><c> x <!--k--></c></r>')[0]


def parser_with_comments():
    return arbo.XMLParser(remove_comments=True)


MODULE_FUNCTIONS = {
    "Element": call(arbo.Element, lambda: dict(_tag="a", attrib={"x": "1"}, nsmap={"p": "urn:p"}),
                    changed=("attrib", "nsmap")),
    "SubElement": call(arbo.SubElement, lambda: dict(_parent=root(), _tag="a", attrib={"x": "1"},
                                                     nsmap={"p": "urn:p"}),
                       changed=("attrib", "nsmap"), observe=lambda e, r: arbo.tostring(e.getparent())),
    "Comment": call(arbo.Comment, lambda: dict(text="c"), changed=("text",)),
    "ProcessingInstruction": call(arbo.ProcessingInstruction, lambda: dict(target="t", text="x"),
                                  changed=("text",)),
    "PI": call(arbo.PI, lambda: dict(target="t", text="x"), changed=("text",)),
    "Entity": call(arbo.Entity, lambda: dict(name="e")),
    "iselement": call(arbo.iselement, lambda: dict(element=root()), expect=(True, None)),
    "XML": call(arbo.XML, lambda: dict(text="<r><!--c--></r>", parser=parser_with_comments(), base_url="u.xml"),
                positional=2, changed=("parser", "base_url"), observe=parsed),
    "HTML": call(arbo.HTML, lambda: dict(text="<p>x<!--c--></p>", parser=arbo.HTMLParser(remove_comments=True),
                                        base_url="u.html"),
                 positional=2, changed=("parser", "base_url"), observe=parsed),
    "fromstring": call(arbo.fromstring, lambda: dict(text="<r><!--c--></r>", parser=parser_with_comments(),
                                                     base_url="u.xml"),
                       positional=2, changed=("parser", "base_url"), observe=parsed),
    "fromstringlist": call(arbo.fromstringlist, lambda: dict(strings=["<r><!--c-->", "</r>"],
                                                             parser=parser_with_comments()),
                           changed=("parser",)),
    "parse": call(arbo.parse, lambda: dict(source=io.BytesIO(b"<r><!--c--></r>"), parser=parser_with_comments(),
                                           base_url="u.xml"),
                  positional=2, changed=("parser", "base_url")),
    "XMLID": call(arbo.XMLID, lambda: dict(text='<r id="i"><!--c--></r>', parser=parser_with_comments(),
                                           base_url="u.xml"),
                  positional=2, changed=("parser", "base_url"),
                  observe=lambda res, r: (summary(res[0]), res[0].base, list(res[1]))),
    "XMLDTDID": call(arbo.XMLDTDID, lambda: dict(text=DTD_ID.replace("/>", "><!--c--></r>"),
                                                 parser=parser_with_comments(), base_url="u.xml"),
                     positional=2, changed=("parser", "base_url"),
                     observe=lambda res, r: (summary(res[0]), res[0].base, list(res[1]))),
    "parseid": call(arbo.parseid, lambda: dict(source=io.BytesIO(DTD_ID.replace("/>", "><!--c--></r>").encode()),
                                               parser=parser_with_comments(), base_url="u.xml"),
                    positional=2, changed=("parser", "base_url"),
                    observe=lambda res, r: (summary(res[0]), list(res[1]))),
    "tostring": call(arbo.tostring, lambda: dict(element_or_tree=tail_tree(), encoding="ISO-8859-1",
                                                 pretty_print=True, with_tail=False, doctype="<!DOCTYPE c>"),
                     positional=1, changed=("encoding", "pretty_print", "with_tail", "doctype")),
    "tostring-declaration": call(arbo.tostring, lambda: dict(element_or_tree=root(), xml_declaration=True),
                                 positional=1, changed=("xml_declaration",)),
    "tostring-standalone": call(arbo.tostring, lambda: dict(element_or_tree=root(), standalone=True),
                                positional=1, changed=("standalone",)),
    "tostring-html": call(arbo.tostring, lambda: dict(element_or_tree=root(), method="html"), positional=1,
                          changed=("method",)),
    "tostring-c14n": call(arbo.tostring, lambda: dict(element_or_tree=c14n_tree(), method="c14n", exclusive=True,
                                                      inclusive_ns_prefixes=["p"], with_comments=False),
                          positional=1, changed=("method", "exclusive", "inclusive_ns_prefixes", "with_comments")),
    "tostring-c14n2": call(arbo.tostring, lambda: dict(element_or_tree=c14n_tree(), method="c14n2",
                                                       strip_text=True),
                           positional=1, changed=("strip_text",)),
    "tounicode": call(arbo.tounicode, lambda: dict(element_or_tree=tail_tree(), method="html", pretty_print=True,
                                                   with_tail=False, doctype="<!DOCTYPE c>"),
                      positional=1, changed=("method", "pretty_print", "with_tail", "doctype")),
    "tostringlist": call(arbo.tostringlist, lambda: dict(element_or_tree=root())),
    "dump": call(printed(arbo.dump), lambda: dict(elem=tail_tree(), pretty_print=False, with_tail=False),
                 positional=0, changed=("pretty_print", "with_tail")),
    "indent": call(arbo.indent, lambda: dict(tree=arbo.XML("<r><c><d/></c></r>"), space="\t", level=1),
                   positional=2, changed=("space", "level")),
    "strip_attributes": call(arbo.strip_attributes, lambda: dict(tree_or_element=root())),
    "strip_elements": call(arbo.strip_elements, lambda: dict(tree_or_element=root())),
    "strip_elements-with_tail": Row(lambda: (lambda e: (partial(arbo.strip_elements, e, "c"), e))(
                                        tail_tree().getparent()),
                                    lambda receiver: dict(with_tail=False), positional=0, changed=("with_tail",)),
    "strip_tags": call(arbo.strip_tags, lambda: dict(tree_or_element=root())),
    "cleanup_namespaces": call(arbo.cleanup_namespaces, lambda: dict(
        tree_or_element=arbo.XML('<r xmlns:q="urn:q"><c xmlns:t="urn:t"><t:d/></c></r>'), top_nsmap={"t": "urn:t"},
        keep_ns_prefixes=["q"]), changed=("top_nsmap", "keep_ns_prefixes")),
    "register_namespace": call(arbo.register_namespace, lambda: dict(prefix="kwtest", uri="urn:kwtest"),
                               observe=lambda res, r: arbo.tostring(arbo.Element("{urn:kwtest}x")),
                               expect=b'<kwtest:x xmlns:kwtest="urn:kwtest"/>'),
    "set_default_parser": call(arbo.set_default_parser, lambda: dict(parser=parser_with_comments()),
                               changed=("parser",), observe=reset_default_parser),
    "get_default_parser": call(arbo.get_default_parser, lambda: dict()),
    "set_element_class_lookup": call(arbo.set_element_class_lookup,
                                     lambda: dict(lookup=arbo.ElementDefaultClassLookup(element=Custom)),
                                     changed=("lookup",), observe=reset_lookup),
    "clear_error_log": call(arbo.clear_error_log, lambda: dict()),
    "canonicalize": call(arbo.canonicalize, lambda: dict(xml_data="<r><!--c--> x </r>", out=io.StringIO(),
                                                         with_comments=True, strip_text=True),
                         positional=1, changed=("out", "with_comments", "strip_text")),
    "canonicalize-from_file": call(arbo.canonicalize, lambda: dict(from_file=io.BytesIO(b"<r a='1'/>")),
                                   positional=0, expect=(("str", '<r a="1"></r>'), None)),
    "FunctionNamespace": call(arbo.FunctionNamespace, lambda: dict(ns_uri="urn:kwtest"),
                              observe=lambda res, r: res is arbo.FunctionNamespace("urn:kwtest"), expect=True),
    "XPathEvaluator": call(arbo.XPathEvaluator, lambda: dict(arbo_or_element=arbo.XML(NS_XML), namespaces=NAMESPACES,
                                                             extensions=EXTENSIONS, regexp=False, smart_strings=False),
                           positional=1, changed=("namespaces", "extensions", "regexp", "smart_strings"),
                           observe=lambda evaluator, r: evaluated(evaluator)),
    "Extension": call(arbo.Extension, lambda: dict(module=types.SimpleNamespace(f=len, g=len), function_mapping=["f"],
                                                   ns="urn:kwtest"),
                      positional=2, changed=("function_mapping", "ns"), observe=lambda res, r: sorted(res, key=repr)),
    "_tree_to_target": call(arbo._tree_to_target, lambda: dict(element_or_tree=root(), target=CallRecorder())),
    "_open_utf8_file": call(arbo._open_utf8_file, lambda: dict(file=io.BytesIO(), compression=1),
                            changed=("compression",), observe=lambda opened, r: wrote(opened)),
    "QName": call(arbo.QName, lambda: dict(text_or_uri_or_element="urn:q", tag="t"), changed=("tag",),
                  observe=lambda res, r: res.text),
    "CDATA": call(arbo.CDATA, lambda: dict(data="x"),
                  observe=lambda res, r: (lambda e: (setattr(e, "text", res), arbo.tostring(e))[1])(arbo.Element("e"))),
    "iterwalk": call(arbo.iterwalk, lambda: dict(element_or_tree=arbo.XML(MIXED), events=("start",), tag="c"),
                     changed=("events", "tag"), observe=lambda res, r: [(event, summary(e)) for event, e in res]),
    "iterparse": call(arbo.iterparse, lambda: dict(source=io.BytesIO(MIXED.encode()), events=("start",), tag="c"),
                      positional=2, changed=("events", "tag"),
                      observe=lambda res, r: [(event, e.tag) for event, e in res]),
    "xmlfile": call(arbo.xmlfile, lambda: dict(output_file=io.BytesIO(), encoding="ISO-8859-1", compression=None,
                                               close=False, buffered=False),
                    changed=("encoding",), observe=lambda xf, r: declared(xf)),
    "PyErrorLog": call(arbo.PyErrorLog, lambda: dict(logger_name="kwtest", logger=None),
                       changed=("logger_name",), observe=lambda log, r: loggers_reached(log)),
    "PyErrorLog-logger": call(arbo.PyErrorLog, lambda: dict(logger=logging.getLogger("kwtest")), positional=0,
                              changed=("logger",), observe=lambda log, r: loggers_reached(log)),
    "XSLTAccessControl": call(arbo.XSLTAccessControl, lambda: dict(read_file=False, write_file=False,
                                                                   create_dir=False, read_network=False,
                                                                   write_network=False),
                              positional=0,
                              changed=("read_file", "write_file", "create_dir", "read_network", "write_network"),
                              observe=lambda ac, r: sorted(ac.options.items())),
    "AttributeBasedElementClassLookup": call(arbo.AttributeBasedElementClassLookup, lambda: dict(
        attribute_name="a", class_mapping={"1": Custom}, fallback=arbo.ElementDefaultClassLookup(element=Custom)),
        changed=("fallback",), observe=lambda lookup, r: lookup_classes(lookup, '<r a="1"><c/></r>')),
    "FallbackElementClassLookup": call(arbo.FallbackElementClassLookup,
                                       lambda: dict(fallback=arbo.ElementDefaultClassLookup(element=Custom)),
                                       changed=("fallback",), observe=lambda lookup, r: lookup.fallback is not None),
    "ElementNamespaceClassLookup": call(arbo.ElementNamespaceClassLookup,
                                        lambda: dict(fallback=arbo.ElementDefaultClassLookup(element=Custom)),
                                        changed=("fallback",),
                                        observe=lambda lookup, r: lookup_classes(lookup, "<r><c/></r>")),
    "PythonElementClassLookup": call(arbo.PythonElementClassLookup,
                                     lambda: dict(fallback=arbo.ElementDefaultClassLookup(element=Custom)),
                                     changed=("fallback",),
                                     observe=lambda lookup, r: lookup_classes(lookup, "<r><c/></r>")),
}


def wrote(opened):
    with opened as out:
        out.write("\u00e9")


def declared(xmlfile):
    with xmlfile as writer:
        writer.write_declaration()
        writer.write(arbo.Element("r"))


def loggers_reached(log):
    """The names of the loggers that a report received by log reaches (of "kwtest" and the root logger)."""
    parser = arbo.XMLParser(recover=True)
    arbo.fromstring("<r>", parser)
    reached = []
    handler = logging.Handler()
    handler.emit = lambda record: reached.append(record.name)
    logging.getLogger("kwtest").propagate = False
    for name in ("kwtest", None):
        logging.getLogger(name).addHandler(handler)
    try:
        log.receive(parser.error_log[0])
    finally:
        for name in ("kwtest", None):
            logging.getLogger(name).removeHandler(handler)
    return reached


def lookup_classes(lookup, text):
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(lookup)
    return [type(e).__name__ for e in arbo.XML(text, parser).iter()]


def on_element(name, values, **options):
    return method(root, name, values, **options)


def on_mixed(name, values, **options):
    return method(lambda: arbo.XML(MIXED), name, values, **options)


def on_namespaced(name, values, **options):
    return method(lambda: arbo.XML(NS_XML), name, values, **options)


def on_tree(name, values, **options):
    return method(lambda: arbo.XML(NS_XML).getroottree(), name, values, **options)


def then(prepare, name, finish, values, **options):
    """A method called on a prepared object, what the object became then compared by finish(object)."""
    return Row(lambda: (lambda target: (getattr(target, name), target))(prepare()), values,
               observe=lambda result, target: (summary(result), finish(target)), **options)


def builder(*steps):
    def prepare():
        target = arbo.TreeBuilder()
        for step, args in steps:
            getattr(target, step)(*args)
        return target
    return prepare


def built(target):
    target.end("r")
    return summary(target.close())


def c14n_target(*steps, **options):
    out = []

    def prepare():
        out.clear()
        target = arbo.C14NWriterTarget(out.append, **options)
        for step, args in steps:
            getattr(target, step)(*args)
        return target
    return prepare, out


def c14n_written(out):
    return lambda target: (target.end("r"), target.close(), "".join(out))[2]


STARTED = (("start", ("r", {})),)
C14N_STARTED, C14N_OUT = c14n_target(("start", ("r", {})))
C14N_FRESH, C14N_FRESH_OUT = c14n_target()
C14N_COMMENTS, C14N_COMMENTS_OUT = c14n_target(("start", ("r", {})), with_comments=True)


def queries(owner, on):
    """The path and XPath queries, which elements and trees take alike."""
    return {
        owner + ".find": on("find", lambda r: dict(path="q:c", namespaces=NAMESPACES), changed=("namespaces",)),
        owner + ".findall": on("findall", lambda r: dict(path="q:c", namespaces=NAMESPACES),
                               changed=("namespaces",)),
        owner + ".findtext": on("findtext", lambda r: dict(path="q:x", default="none", namespaces=NAMESPACES),
                                changed=("default", "namespaces")),
        owner + ".iterfind": on("iterfind", lambda r: dict(path="q:c", namespaces=NAMESPACES),
                                changed=("namespaces",)),
        owner + ".xpath": on("xpath", lambda r: dict(_path="q:c/text()", namespaces=NAMESPACES, smart_strings=False),
                             positional=1, changed=("namespaces", "smart_strings")),
        owner + ".xpath-extensions": on("xpath", lambda r: dict(_path="e:f()", namespaces=NAMESPACES,
                                                                extensions=EXTENSIONS),
                                        positional=1, changed=("extensions",)),
    }


METHODS = {
    **queries("_Element", on_namespaced),
    **queries("_ElementTree", on_tree),
    "_Element.append": on_element("append", lambda r: dict(element=arbo.Element("x"))),
    "_Element.insert": on_element("insert", lambda r: dict(index=0, element=arbo.Element("x"))),
    "_Element.set": on_element("set", lambda r: dict(key="k", value="v")),
    "_Element.get": on_element("get", lambda r: dict(key="b", default="d"), changed=("default",)),
    "_Element.makeelement": on_element("makeelement", lambda r: dict(_tag="x", attrib={"k": "v"},
                                                                     nsmap={"p": "urn:p"}),
                                       changed=("attrib", "nsmap")),
    "_Element.iter": on_mixed("iter", lambda r: dict(tag="c"), changed=("tag",)),
    "_Element.itertext": on_mixed("itertext", lambda r: dict(tag="c", with_tail=False), positional=1,
                                  changed=("tag", "with_tail")),
    "_Element.iterchildren": on_mixed("iterchildren", lambda r: dict(tag="c", reversed=True), positional=1,
                                      changed=("tag", "reversed")),
    "_Element.iterdescendants": on_mixed("iterdescendants", lambda r: dict(tag="c"), changed=("tag",)),
    "_Element.iterancestors": method(lambda: arbo.XML(MIXED)[0][0], "iterancestors", lambda r: dict(tag="c"),
                                     changed=("tag",)),
    "_Element.itersiblings": method(lambda: arbo.XML(MIXED)[3], "itersiblings", lambda r: dict(tag="c",
                                                                                               preceding=True),
                                    positional=1, changed=("tag", "preceding")),
    "_Element.getiterator": on_mixed("getiterator", lambda r: dict(tag="c"), changed=("tag",)),
    "_Element.extend": on_element("extend", lambda r: dict(elements=[arbo.Element("x")])),
    "_Element.__deepcopy__": on_element("__deepcopy__", lambda r: dict(memo={})),
    "_Element.addnext": Row(lambda: (lambda r: (r[0].addnext, r))(root()), lambda r: dict(element=arbo.Element("x"))),
    "_Element.addprevious": Row(lambda: (lambda r: (r[0].addprevious, r))(root()),
                                lambda r: dict(element=arbo.Element("x"))),
    "_Element.remove": on_mixed("remove", lambda r: dict(element=r[1])),
    "_Element.replace": on_mixed("replace", lambda r: dict(old_element=r[1], new_element=arbo.Element("x"))),
    "_Element.index-start": on_mixed("index", lambda r: dict(child=r[1], start=2), changed=("start",)),
    "_Element.index-stop": on_mixed("index", lambda r: dict(child=r[1], start=0, stop=1), changed=("stop",)),
    "_Attrib.get": method(lambda: root().attrib, "get", lambda r: dict(key="b", default="d"), changed=("default",)),
    "_Attrib.pop": method(lambda: root().attrib, "pop", lambda r: dict(key="a")),
    "_Attrib.has_key": method(lambda: root().attrib, "has_key", lambda r: dict(key="a"),
                              expect=(True, [("'a'", ("str", "1"))])),
    "_Attrib.update": method(lambda: root().attrib, "update", lambda r: dict(sequence_or_dict={"b": "2"})),
    "_Attrib.__deepcopy__": method(lambda: root().attrib, "__deepcopy__", lambda r: dict(memo={})),
    "_ElementTree.__deepcopy__": on_tree("__deepcopy__", lambda r: dict(memo={})),
    "_ElementTree.parse": on_tree("parse", lambda r: dict(source=io.BytesIO(b"<r><!--c--></r>"),
                                                          parser=parser_with_comments(), base_url="u.xml"),
                                  positional=2, changed=("parser", "base_url")),
    "_ElementTree._setroot": on_tree("_setroot", lambda r: dict(root=arbo.Element("x"))),
    "_ElementTree.getpath": on_tree("getpath", lambda t: dict(element=t.getroot()[1])),
    "_ElementTree.iter": on_tree("iter", lambda r: dict(tag="c"), changed=("tag",)),
    "_ElementTree.xslt": on_tree("xslt", lambda r: dict(_xslt=arbo.XML(STYLE_EXT), extensions=EXTENSIONS,
                                                        access_control=arbo.XSLTAccessControl.DENY_ALL),
                                 changed=("extensions",)),
    "_ElementTree.xslt-access_control": on_tree("xslt", lambda r: dict(
        _xslt=style_reading_a_document(), access_control=arbo.XSLTAccessControl.DENY_ALL),
        positional=1, changed=("access_control",)),
    "_ElementTree.relaxng": on_tree("relaxng", lambda r: dict(relaxng=arbo.XML(RNG))),
    "_ElementTree.xmlschema": on_tree("xmlschema", lambda r: dict(xmlschema=arbo.XML(XSD))),
    "_ElementTree.write": method(lambda: arbo.XML("<r><c>\u00e9</c></r>").getroottree(), "write", lambda r: dict(
                                 file=io.BytesIO(), encoding="ISO-8859-1",
                                                          pretty_print=True, xml_declaration=False,
                                                          doctype="<!DOCTYPE r>"),
                                  positional=1, changed=("encoding", "pretty_print", "xml_declaration", "doctype")),
    "_ElementTree.write-c14n": method(lambda: c14n_tree().getroottree(), "write", lambda r: dict(
        file=io.BytesIO(), method="c14n", exclusive=True, inclusive_ns_prefixes=["p"], with_comments=False),
        positional=1, changed=("method", "exclusive", "inclusive_ns_prefixes", "with_comments")),
    "_ElementTree.write-html": on_tree("write", lambda r: dict(file=io.BytesIO(), method="html", with_tail=False,
                                                               standalone=None),
                                       positional=1, changed=("method",)),
    "_ElementTree.write_c14n": method(lambda: c14n_tree().getroottree(), "write_c14n", lambda r: dict(
        file=io.BytesIO(), exclusive=True, with_comments=False, compression=0, inclusive_ns_prefixes=["p"]),
        positional=1, changed=("exclusive", "with_comments", "inclusive_ns_prefixes")),
    "XMLParser.feed": then(arbo.XMLParser, "feed", lambda p: summary(p.close()), lambda p: dict(data="<r/>")),
    "XMLParser.makeelement": method(arbo.XMLParser, "makeelement", lambda p: dict(_tag="x", attrib={"k": "v"},
                                                                                  nsmap={"p": "urn:p"}),
                                    changed=("attrib", "nsmap")),
    "XMLParser.set_element_class_lookup": then(arbo.XMLParser, "set_element_class_lookup",
                                               lambda p: type(arbo.XML("<r/>", p)).__name__,
                                               lambda p: dict(lookup=arbo.ElementDefaultClassLookup(element=Custom)),
                                               changed=("lookup",)),
    "XMLParser.__class_getitem__": call(arbo.XMLParser.__class_getitem__, lambda: dict(item=int),
                                        observe=lambda res, r: repr(res)),
    "HTMLParser.__class_getitem__": call(arbo.HTMLParser.__class_getitem__, lambda: dict(item=int),
                                         observe=lambda res, r: repr(res)),
    "TreeBuilder.start": then(arbo.TreeBuilder, "start", built,
                              lambda b: dict(tag="r", attrs={"a": "1"}, nsmap={"p": "urn:p"}), changed=("nsmap",)),
    "TreeBuilder.data": then(builder(*STARTED), "data", built, lambda b: dict(data="x")),
    "TreeBuilder.comment": then(builder(*STARTED), "comment", built, lambda b: dict(comment="c")),
    "TreeBuilder.pi": then(builder(*STARTED), "pi", built, lambda b: dict(target="t", data="d"), changed=("data",)),
    "TreeBuilder.end": then(builder(*STARTED), "end", lambda b: summary(b.close()), lambda b: dict(tag="r")),
    "C14NWriterTarget": call(arbo.C14NWriterTarget, lambda: dict(write=Written(), with_comments=True,
                                                                 strip_text=True),
                             positional=1, changed=("with_comments", "strip_text"),
                             observe=lambda target, r: arbo.fromstring("<r><!--c--> x </r>",
                                                                       arbo.XMLParser(target=target))),
    "C14NWriterTarget.start_ns": then(C14N_FRESH, "start_ns", lambda t: (t.start("{urn:d}r", {}), t.end("{urn:d}r"),
                                                                         t.close(), "".join(C14N_FRESH_OUT))[3],
                                      lambda t: dict(prefix="p", uri="urn:d")),
    "C14NWriterTarget.start": then(C14N_FRESH, "start", lambda t: (t.end("r"), t.close(), "".join(C14N_FRESH_OUT))[2],
                                   lambda t: dict(tag="r", attrs={"a": "1"})),
    "C14NWriterTarget.data": then(C14N_STARTED, "data", c14n_written(C14N_OUT), lambda t: dict(data="x")),
    "C14NWriterTarget.comment": then(C14N_COMMENTS, "comment", c14n_written(C14N_COMMENTS_OUT),
                                     lambda t: dict(text="c")),
    "C14NWriterTarget.pi": then(C14N_STARTED, "pi", c14n_written(C14N_OUT), lambda t: dict(target="t", data="d")),
    "C14NWriterTarget.end": then(C14N_STARTED, "end", lambda t: (t.close(), "".join(C14N_OUT))[1],
                                 lambda t: dict(tag="r")),
    "XPath": call(arbo.XPath, lambda: dict(path="q:c/text()", namespaces=NAMESPACES, extensions=EXTENSIONS,
                                           smart_strings=False),
                  positional=1, changed=("namespaces", "smart_strings"),
                  observe=lambda xpath, r: summary(xpath(arbo.XML(NS_XML)))),
    "XPath-extensions": call(arbo.XPath, lambda: dict(path="e:f()", namespaces=NAMESPACES, extensions=EXTENSIONS),
                             positional=1, changed=("extensions",),
                             observe=lambda xpath, r: summary(xpath(arbo.XML(NS_XML)))),
    "XPath-regexp": call(arbo.XPath, lambda: dict(path="re:test('ab', 'b')", namespaces=NAMESPACES, regexp=False),
                         positional=1,
                         changed=("regexp",), observe=lambda xpath, r: summary(xpath(arbo.XML(NS_XML)))),
    "XPath.__call__": method(lambda: arbo.XPath("count(c)"), "__call__", lambda x: dict(_arbo_or_element=root()),
                             expect=(1.0, "XPath")),
    "ETXPath": call(arbo.ETXPath, lambda: dict(path="{urn:p}c/text()", extensions=EXTENSIONS, regexp=False,
                                               smart_strings=False),
                    positional=1, changed=("smart_strings",),
                    observe=lambda xpath, r: summary(xpath(arbo.XML(NS_XML)))),
    "ETXPath-extensions": call(arbo.ETXPath, lambda: dict(path="{urn:e}f()", extensions=EXTENSIONS), positional=1,
                               changed=("extensions",), observe=lambda xpath, r: summary(xpath(arbo.XML(NS_XML)))),
    "ETXPath-regexp": call(arbo.ETXPath, lambda: dict(path="{http://exslt.org/regular-expressions}test('ab', 'b')",
                                                      regexp=False), positional=1,
                           changed=("regexp",), observe=lambda xpath, r: summary(xpath(arbo.XML(NS_XML)))),
    "ETXPath.__call__": method(lambda: arbo.ETXPath("count({urn:p}c)"), "__call__",
                               lambda x: dict(_arbo_or_element=arbo.XML(NS_XML)), expect=(1.0, "ETXPath")),
    "XPathElementEvaluator.register_namespace": then(
        lambda: arbo.XPathEvaluator(arbo.XML(NS_XML)), "register_namespace",
        lambda e: summary(e("count(q:c)")), lambda e: dict(prefix="q", uri="urn:p")),
    "XPathElementEvaluator.register_namespaces": then(
        lambda: arbo.XPathEvaluator(arbo.XML(NS_XML)), "register_namespaces",
        lambda e: summary(e("count(q:c)")), lambda e: dict(namespaces={"q": "urn:p"})),
    "XPathElementEvaluator.__call__": method(lambda: arbo.XPathEvaluator(arbo.XML(NS_XML), namespaces=NAMESPACES),
                                             "__call__", lambda e: dict(_path="count(q:c)")),
    "XSLT": call(arbo.XSLT, lambda: dict(xslt_input=arbo.XML(STYLE_EXT), extensions=EXTENSIONS, regexp=False,
                                         access_control=arbo.XSLTAccessControl.DENY_ALL),
                 positional=1, changed=("extensions",), observe=lambda transform, r: str(transform(tree()))),
    "XSLT-access_control": call(arbo.XSLT, lambda: dict(xslt_input=style_reading_a_document(),
                                                         access_control=arbo.XSLTAccessControl.DENY_ALL),
                                positional=1, changed=("access_control",),
                                observe=lambda transform, r: str(transform(tree()))),
    "XSLT-regexp": call(arbo.XSLT, lambda: dict(xslt_input=arbo.XML(STYLE_REGEXP), regexp=False),
                        positional=1, changed=("regexp",), observe=lambda transform, r: str(transform(tree()))),
    "XSLT.__call__": method(lambda: arbo.XSLT(arbo.XML(STYLE)), "__call__",
                            lambda x: dict(_input=tree(), profile_run=True), positional=1, changed=("profile_run",),
                            observe=lambda result, x: (str(result), result.xslt_profile is not None)),
    "XSLT.__deepcopy__": method(lambda: arbo.XSLT(arbo.XML(STYLE)), "__deepcopy__", lambda x: dict(memo={}),
                                observe=lambda copy, x: str(copy(tree()))),
    "XSLT.tostring": method(lambda: arbo.XSLT(arbo.XML(STYLE)), "tostring",
                            lambda x: dict(result_tree=x(tree()))),
    "XSLT.strparam": call(arbo.XSLT.strparam, lambda: dict(strval="s"),
                          observe=lambda param, r: str(arbo.XSLT(arbo.XML(
                              b'<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                              b'<xsl:param name="v"/><xsl:template match="/"><o><xsl:value-of select="$v"/></o>'
                              b'</xsl:template></xsl:stylesheet>'))(tree(), v=param)),
                          expect='<?xml version="1.0"?>\n<o>s</o>\n'),
    "DTD": call(arbo.DTD, lambda: dict(file=io.StringIO("<!ELEMENT r EMPTY>"), external_id=None),
                positional=1, observe=lambda dtd, r: [dtd.validate(arbo.XML(x)) for x in ("<r/>", "<r><c/></r>")],
                expect=[True, False]),
    "DTD-external_id": call(arbo.DTD, lambda: dict(external_id=b"-//OASIS//DTD DocBook XML V4.5//EN"),
                            positional=0, observe=lambda dtd, r: len(list(dtd.elements())) > 100),
    "DTD.validate": method(lambda: arbo.DTD(io.StringIO("<!ELEMENT r EMPTY>")), "validate",
                           lambda d: dict(arbo=arbo.XML("<r><c/></r>")), expect=(False, "DTD")),
    "RelaxNG": call(arbo.RelaxNG, lambda: dict(arbo=arbo.XML(RNG), file=None),
                    positional=1, observe=lambda rng, r: [rng.validate(arbo.XML(x)) for x in ("<r/>", "<r><c/></r>")],
                    expect=[True, False]),
    "RelaxNG-file": call(arbo.RelaxNG, lambda: dict(file=io.BytesIO(RNG)), positional=0,
                         observe=lambda rng, r: [rng.validate(arbo.XML(x)) for x in ("<r/>", "<r><c/></r>")],
                         expect=[True, False]),
    "RelaxNG.validate": method(lambda: arbo.RelaxNG(arbo.XML(RNG)), "validate",
                               lambda v: dict(arbo=arbo.XML("<r><c/></r>")), expect=(False, "RelaxNG")),
    "XMLSchema": call(arbo.XMLSchema, lambda: dict(arbo=arbo.XML(XSD_DEFAULT), file=None, attribute_defaults=True),
                      positional=1, changed=("attribute_defaults",),
                      observe=lambda xsd, r: (lambda doc: (xsd.validate(doc), arbo.tostring(doc)))(arbo.XML("<r/>"))),
    "XMLSchema-file": call(arbo.XMLSchema, lambda: dict(file=io.BytesIO(XSD)), positional=0,
                           observe=lambda xsd, r: [xsd.validate(arbo.XML(x)) for x in ("<r/>", "<s/>")],
                           expect=[True, False]),
    "XMLSchema.validate": method(lambda: arbo.XMLSchema(arbo.XML(XSD)), "validate",
                                 lambda v: dict(arbo=arbo.XML("<s/>")), expect=(False, "XMLSchema")),
    "_ResolverRegistry.add": then(lambda: arbo.XMLParser().resolvers, "add", lambda reg: reg.resolve("u", "p", "c"),
                                  lambda r: dict(resolver=Answering())),
    "_ResolverRegistry.remove": Row(lambda: (lambda reg, res: (reg.remove, (reg, res)))(
                                        *registry_with_one(Answering())),
                                    lambda pair: dict(resolver=pair[1]),
                                    observe=lambda res, pair: (pair[0].resolve("u", "p", "c"), pair[1].asked),
                                    expect=(None, [])),
    "_ResolverRegistry.resolve": Row(
        lambda: (lambda reg, res: (reg.resolve, res))(*registry_with_one(Answering())),
        lambda res: dict(system_url="u", public_id="p", context="ctx"),
        observe=lambda result, resolver: resolver.asked, expect=[("u", "p", "ctx")]),
    "QName-element": call(arbo.QName, lambda: dict(text_or_uri_or_element=arbo.Element("{urn:q}x")),
                          observe=lambda res, r: res.text, expect="{urn:q}x"),
}
CALLS = {**MODULE_FUNCTIONS, **METHODS}


class Answering(arbo.Resolver):
    def __init__(self):
        self.asked = []

    def resolve(self, system_url, public_id, context):
        self.asked.append((system_url, public_id, context))


def registry_with_one(resolver=None):
    registry = arbo.XMLParser().resolvers
    resolver = resolver or arbo.Resolver()
    registry.add(resolver)
    return registry, resolver


class Written(list):
    """A write callable that keeps what it is given."""

    def __call__(self, text):
        self.append(text)


XSD_DEFAULT = (b'<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"><xs:complexType>'
               b'<xs:attribute name="d" default="v"/></xs:complexType></xs:element></xs:schema>')


@pytest.mark.parametrize("row", CALLS.values(), ids=CALLS.keys())
def test_documented_parameters_are_taken_by_keyword(row):
    by_keyword = row.run("keyword")
    # the keywords bind what the same values by position bind (keyword-only ones stay keywords)
    assert by_keyword == row.run("position")
    if row.expect is not None:
        assert by_keyword[0] == row.expect
    # an optional parameter given by keyword has its effect: without it the call (and what became of the
    # other parameters' objects) is something else
    result, values = by_keyword
    for name in row.changed:
        others = {key: value for key, value in values.items() if key != name}
        assert row.run("keyword", leave_out=name) != (result, others), name


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda: arbo.iselement(element=root(), other=1), "iselement() got an unexpected keyword argument "
                 "'other'", id="iselement-unknown-keyword"),
    pytest.param(lambda: arbo.iselement(root(), element=root()), "iselement() got multiple values for argument "
                 "'element'", id="iselement-twice"),
    pytest.param(lambda: root().attrib.pop("a", "d", key="a"), "pop() got multiple values for argument 'key'",
                 id="pop-key-twice"),
    pytest.param(lambda: root().attrib.pop("a", "d", default=1), "pop() got an unexpected keyword argument "
                 "'default'", id="pop-default-by-keyword"),
])
def test_keyword_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
