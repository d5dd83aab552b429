"""Namespace layouts and what the operations whose cost depends on declarations in scope answer on them.

Run as a script, it prints one answer per line (for comparing two builds side by side); test_namespace_layouts.py
checks the answers against a fresh parse and the standard library.
"""

import copy
import io
import xml.etree.ElementTree as ET
import xml.sax.handler

import krux.arbo as K
from krux import builder, sax

WIDE = "".join(' xmlns:w%d="urn:w%d"' % (i, i) for i in range(40))

LAYOUTS = {
    "shadowed": '<r xmlns:p="urn:1"><a xmlns:p="urn:2"><p:b p:x="1"><p:c/></p:b></a><p:d p:y="2"/></r>',
    "default-undeclared": '<r xmlns="urn:d"><a xmlns=""><b/><c xmlns="urn:e"><d/></c></a><f/></r>',
    "xml-namespace": '<r xml:lang="en"><a xml:space="preserve"><b xml:lang="de" xml:id="i1"/></a></r>',
    "attributes-in-namespaces": ('<r xmlns:p="urn:p" xmlns:q="urn:q"><a p:x="1" q:x="2" x="3">'
                                 '<b q:y="4" xmlns:p="urn:q"/></a></r>'),
    "prefix-reused-at-depth": ('<r xmlns:p="urn:1"><a><p:b xmlns:p="urn:2"><p:c xmlns:p="urn:3" p:z="1">'
                               '<p:e/></p:c><p:f/></p:b></a><p:g/></r>'),
    "default-and-prefix-same-uri": '<r xmlns="urn:u" xmlns:p="urn:u"><a p:x="1"><p:b/><c/></a></r>',
    "many-declarations": ('<r%s><w3:a w7:x="1"><w39:b/><c xmlns:w3="urn:other"><w3:d w0:y="2"/></c></w3:a></r>'
                          % WIDE),
    "texts-and-entities": '<r><a x="a&amp;b&#10;c" y="&lt;&quot;" z="">t<b/>u</a>v</r>',
    "qnames-in-content": ('<r xmlns:p="urn:1" xmlns:q="urn:2"><a type="p:t">q:v</a>'
                          '<b xmlns:p="urn:3" type="p:t">p:v<c type="q:t" xmlns:q="urn:1">q:w</c></b></r>'),
    "nested-distinct-prefixes": ("".join('<p%d:e xmlns:p%d="urn:%d" p%d:a="%d"%s>' % (i, i, i % 5, i, i,
                                                                                   ' xmlns="urn:d%d"' % i if i % 4 else '')
                                         for i in range(12))
                                 + '<p3:x xmlns:p3="urn:new" p1:y="1"/><z xmlns=""/>'
                                 + "".join("</p%d:e>" % i for i in reversed(range(12)))),
    "many-declarations-used": ('<r%s %s><a xmlns:w5="urn:w6" w5:x="1" w7:x="2"/></r>'
                               % (WIDE, " ".join('w%d:a="%d"' % (i, i) for i in range(0, 40, 3)))),
    "many-declarations-half-used": ('<r%s xmlns="urn:d">%s<x xmlns:w4="urn:again"><w4:y w6:z="1"/><z xmlns=""/></x></r>'
                                    % (WIDE, "".join('<w%d:c w%d:a="%d"/>' % (i, i + 1, i) for i in range(0, 40, 2)))),
}


def elements(root):
    return [e for e in root.iter() if isinstance(e.tag, str)]


def own_declarations(element):
    parent = element.getparent()
    outer = parent.nsmap if parent is not None else {}
    return {p: u for p, u in element.nsmap.items() if outer.get(p) != u}


def op_tostring(text):
    return [K.tostring(e, with_tail=False) for e in elements(K.fromstring(text))]


def op_move(text):
    out = []
    for i in range(1, len(elements(K.fromstring(text)))):
        element = elements(K.fromstring(text))[i]
        target = K.fromstring('<t xmlns="urn:t" xmlns:p="urn:other"><u/></t>')
        target[0].append(element)
        out.append(K.tostring(target))
        out.append([(e.tag, e.prefix, sorted(e.attrib.items())) for e in elements(target)])
    return out


def op_attrib(text):
    return [(e.attrib.items(), e.attrib.values(), e.attrib.keys(), dict(e.attrib), e.items(), e.values())
            for e in elements(K.fromstring(text))]


def op_xpath_extension(text):
    root = K.fromstring(text)
    everything = elements(root)

    def nodes(context):
        return everything[::-1] + everything + ["s1", "s2"] + everything[:2]

    found = root.xpath("f()", extensions={(None, "f"): nodes})
    return [(n.tag if hasattr(n, "tag") else str(n)) for n in found]


def op_canonicalize(text):
    return [K.canonicalize(text), K.canonicalize(text, rewrite_prefixes=True),
            K.canonicalize(text, with_comments=True, strip_text=True)]


class Walking(K.C14NWriterTarget):
    """A subclass that walks the namespace stacks through its own _iter_namespaces."""

    def _iter_namespaces(self, ns_stack):
        return super()._iter_namespaces(ns_stack)


def op_canonicalize_options(text):
    out = [K.canonicalize(text, qname_aware_tags={"{urn:1}a", "a", "b", "c", "{urn:3}b"},
                          qname_aware_attrs={"type", "{urn:1}a"}),
           K.canonicalize(text, qname_aware_attrs={"type"}, rewrite_prefixes=True),
           K.canonicalize(text, exclude_attrs={"type", "{urn:1}a"}, exclude_tags={"c", "{urn:3}c"}),
           K.canonicalize(K.fromstring(text)), K.canonicalize(K.fromstring(text), rewrite_prefixes=True)]
    for options in ({}, {"rewrite_prefixes": True}, {"qname_aware_attrs": {"type"}}):
        pieces = []
        K.fromstring(text, K.XMLParser(target=Walking(pieces.append, **options)))
        out.append("".join(pieces))
    return out


def op_xmlfile_generated(text):
    out = io.BytesIO()
    with K.xmlfile(out) as xf:
        def write(element, depth):
            nsmap = own_declarations(element) if depth % 2 else None
            with xf.element(element.tag, dict(element.attrib), nsmap=nsmap):
                for child in element:
                    write(child, depth + 1)
        write(K.fromstring(text), 0)
    return [out.getvalue()]


def op_xmlfile(text):
    out = io.BytesIO()
    with K.xmlfile(out) as xf:
        def write(element):
            with xf.element(element.tag, dict(element.attrib), nsmap=own_declarations(element)):
                if element.text:
                    xf.write(element.text)
                for child in element:
                    write(child)
            if element.tail:
                xf.write(element.tail)
        write(K.fromstring(text))
    return [out.getvalue()]


def op_builder(text):
    E = builder.ElementMaker(namespace="urn:b", nsmap={"b": "urn:b"})
    made = [E.r(*["t"] * 5), E.r(*(["t", E.b()] * 3)), E.r("a", E.b("x", "y"), "c", E.b(), "d", {"k": "v"}, "e")]
    made.append(E.r(K.fromstring(text), "after", K.fromstring(text), "end"))
    return [K.tostring(m) for m in made]


class Recorder(xml.sax.handler.ContentHandler):
    def __init__(self):
        super().__init__()
        self.events = []

    def startPrefixMapping(self, prefix, uri):
        self.events.append(("start-prefix", prefix, uri))

    def endPrefixMapping(self, prefix):
        self.events.append(("end-prefix", prefix))

    def startElementNS(self, name, qname, attributes):
        self.events.append(("start", name, qname, sorted(attributes.items(), key=repr),
                            sorted(((n, attributes.getQNameByName(n)) for n in attributes.getNames()), key=repr)))

    def endElementNS(self, name, qname):
        self.events.append(("end", name, qname))

    def characters(self, content):
        self.events.append(("text", content))


def op_saxify(text):
    out = []
    for element in elements(K.fromstring(text)):
        recorder = Recorder()
        sax.saxify(element, recorder)
        out.append(recorder.events)
    return out


def op_deepcopy(text):
    out = []
    for element in elements(K.fromstring(text)):
        made = copy.deepcopy(element)
        out.append(K.tostring(made))
        out.append([(e.tag, e.prefix, e.nsmap, sorted(e.attrib.items())) for e in elements(made)])
    return out


def op_cleanup(text):
    out = []
    for keep in (None, ["w1", "w4"]):
        for i in range(len(elements(K.fromstring(text)))):
            root = K.fromstring(text)
            element = elements(root)[i]
            K.cleanup_namespaces(element, keep_ns_prefixes=keep)
            out.append(K.tostring(root))
            out.append([(e.tag, e.prefix, own_declarations(e), sorted(e.attrib.items())) for e in elements(root)])
    return out


OPERATIONS = {
    "tostring": op_tostring,
    "move": op_move,
    "attrib": op_attrib,
    "xpath-extension": op_xpath_extension,
    "canonicalize": op_canonicalize,
    "xmlfile": op_xmlfile,
    "canonicalize-options": op_canonicalize_options,
    "xmlfile-generated": op_xmlfile_generated,
    "builder": op_builder,
    "saxify": op_saxify,
    "deepcopy": op_deepcopy,
    "cleanup": op_cleanup,
}


def answer(operation, layout):
    try:
        return repr(OPERATIONS[operation](LAYOUTS[layout]))
    except Exception as e:  # an answer too
        return "%s: %s" % (type(e).__name__, e)


if __name__ == "__main__":
    for layout in LAYOUTS:
        for operation in OPERATIONS:
            print(layout, operation, answer(operation, layout))
