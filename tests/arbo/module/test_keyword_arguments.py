"""Every module function and method of krux.arbo takes the parameters its documentation names by keyword (all
of them at once, under those names); only *args, **kwargs and what is bound positionally by nature (the
dict-bound _getName of the constant tables, slot wrappers such as __getitem__) are left out."""
import io

import pytest

from krux import arbo

STYLE = (b'<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
         b'<xsl:template match="/"><o/></xsl:template></xsl:stylesheet>')
RNG = b'<element name="r" xmlns="http://relaxng.org/ns/structure/1.0"><empty/></element>'
XSD = b'<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"/></xs:schema>'
DTD_ID = '<!DOCTYPE r [<!ATTLIST r id ID #IMPLIED>]><r id="x"/>'


def root():
    return arbo.XML('<r a="1"><c/></r>')


def tree():
    return root().getroottree()


class Target:
    def start(self, tag, attrib):
        pass

    def end(self, tag):
        pass

    def close(self):
        return "closed"


def written(call):
    out = io.BytesIO()
    call(out)
    return out.getvalue()


def in_file(tmp_path, call):
    name = str(tmp_path / "out.xml")
    call(name)
    return name


MODULE_FUNCTIONS = {
    "Element": lambda p: arbo.Element(_tag="a", attrib={"x": "1"}, nsmap={"p": "urn:p"}),
    "SubElement": lambda p: arbo.SubElement(_parent=root(), _tag="a", attrib={"x": "1"}, nsmap={"p": "urn:p"}),
    "Comment": lambda p: arbo.Comment(text="c"),
    "ProcessingInstruction": lambda p: arbo.ProcessingInstruction(target="t", text="x"),
    "PI": lambda p: arbo.PI(target="t", text="x"),
    "Entity": lambda p: arbo.Entity(name="e"),
    "iselement": lambda p: arbo.iselement(element=root()),
    "XML": lambda p: arbo.XML(text="<r/>", parser=arbo.XMLParser(), base_url="u.xml"),
    "HTML": lambda p: arbo.HTML(text="<p>x</p>", parser=arbo.HTMLParser(), base_url="u.html"),
    "fromstring": lambda p: arbo.fromstring(text="<r/>", parser=arbo.XMLParser(), base_url="u.xml"),
    "fromstringlist": lambda p: arbo.fromstringlist(strings=["<r>", "</r>"], parser=arbo.XMLParser()),
    "parse": lambda p: arbo.parse(source=io.BytesIO(b"<r/>"), parser=arbo.XMLParser(), base_url="u.xml"),
    "XMLID": lambda p: arbo.XMLID(text="<r/>", parser=arbo.XMLParser(), base_url="u.xml"),
    "XMLDTDID": lambda p: arbo.XMLDTDID(text=DTD_ID, parser=arbo.XMLParser(), base_url="u.xml"),
    "parseid": lambda p: arbo.parseid(source=io.BytesIO(DTD_ID.encode()), parser=arbo.XMLParser(), base_url="u"),
    "tostring": lambda p: arbo.tostring(
        element_or_tree=root(), encoding="UTF-8", method="xml", xml_declaration=True, pretty_print=True,
        with_tail=True, standalone=True, doctype="<!DOCTYPE r>", exclusive=False, inclusive_ns_prefixes=None,
        with_comments=True, strip_text=False),
    "tounicode": lambda p: arbo.tounicode(element_or_tree=root(), method="xml", pretty_print=True, with_tail=True,
                                         doctype=None),
    "tostringlist": lambda p: arbo.tostringlist(element_or_tree=root()),
    "dump": lambda p: arbo.dump(elem=root(), pretty_print=False, with_tail=False),
    "indent": lambda p: arbo.indent(tree=root(), space=" ", level=0),
    "strip_attributes": lambda p: arbo.strip_attributes(tree_or_element=root()),
    "strip_elements": lambda p: arbo.strip_elements(tree_or_element=root(), with_tail=False),
    "strip_tags": lambda p: arbo.strip_tags(tree_or_element=root()),
    "cleanup_namespaces": lambda p: arbo.cleanup_namespaces(tree_or_element=root(), top_nsmap={"p": "urn:p"},
                                                            keep_ns_prefixes=["p"]),
    "register_namespace": lambda p: arbo.register_namespace(prefix="kwtest", uri="urn:kwtest"),
    "set_default_parser": lambda p: arbo.set_default_parser(parser=None),
    "get_default_parser": lambda p: arbo.get_default_parser(),
    "set_element_class_lookup": lambda p: arbo.set_element_class_lookup(lookup=None),
    "clear_error_log": lambda p: arbo.clear_error_log(),
    "canonicalize": lambda p: arbo.canonicalize(xml_data="<r/>", out=None, from_file=None, with_comments=True),
    "FunctionNamespace": lambda p: arbo.FunctionNamespace(ns_uri="urn:kwtest"),
    "XPathEvaluator": lambda p: arbo.XPathEvaluator(arbo_or_element=root(), namespaces=None, extensions=None,
                                                    regexp=True, smart_strings=True),
    "Extension": lambda p: arbo.Extension(module=arbo, function_mapping=["tostring"], ns="urn:kwtest"),
    "_tree_to_target": lambda p: arbo._tree_to_target(element_or_tree=root(), target=Target()),
    "_open_utf8_file": lambda p: arbo._open_utf8_file(file=io.BytesIO(), compression=0).__enter__(),
}


def element_method(name, **kwargs):
    return lambda p: getattr(root(), name)(**kwargs)


def tree_method(name, **kwargs):
    return lambda p: getattr(tree(), name)(**kwargs)


def parser_method(name, **kwargs):
    return lambda p: getattr(arbo.XMLParser(), name)(**kwargs)


def validate(cls, build):
    validator = build()
    return lambda p: (validator(arbo=tree()), validator.validate(arbo=tree()), validator.assertValid(arbo=tree()))


def with_evaluator(call):
    return lambda p: call(arbo.XPathEvaluator(root()))


def registry(call):
    return lambda p: call(arbo.XMLParser().resolvers)


METHODS = {
    "_Element.append": element_method("append", element=arbo.Element("x")),
    "_Element.insert": element_method("insert", index=0, element=arbo.Element("x")),
    "_Element.set": element_method("set", key="k", value="v"),
    "_Element.get": element_method("get", key="a", default=None),
    "_Element.find": element_method("find", path="c", namespaces=None),
    "_Element.findall": element_method("findall", path="c", namespaces=None),
    "_Element.findtext": element_method("findtext", path="c", default="", namespaces=None),
    "_Element.iterfind": element_method("iterfind", path="c", namespaces=None),
    "_Element.xpath": element_method("xpath", _path="c", namespaces=None, extensions=None, smart_strings=True),
    "_Element.makeelement": element_method("makeelement", _tag="x", attrib=None, nsmap=None),
    "_Element.iter": element_method("iter", tag="c"),
    "_Element.itertext": element_method("itertext", tag="c", with_tail=True),
    "_Element.iterchildren": element_method("iterchildren", tag="c", reversed=False),
    "_Element.iterdescendants": element_method("iterdescendants", tag="c"),
    "_Element.iterancestors": element_method("iterancestors", tag="c"),
    "_Element.itersiblings": element_method("itersiblings", tag="c", preceding=False),
    "_Element.getiterator": element_method("getiterator", tag="c"),
    "_Element.extend": element_method("extend", elements=[arbo.Element("x")]),
    "_Element.__deepcopy__": element_method("__deepcopy__", memo={}),
    "_Element.addnext": lambda p: root()[0].addnext(element=arbo.Element("x")),
    "_Element.addprevious": lambda p: root()[0].addprevious(element=arbo.Element("x")),
    "_Element.remove": lambda p: (lambda r: r.remove(element=r[0]))(root()),
    "_Element.replace": lambda p: (lambda r: r.replace(old_element=r[0], new_element=arbo.Element("x")))(root()),
    "_Element.index": lambda p: (lambda r: r.index(child=r[0], start=0, stop=1))(root()),
    "_Attrib.get": lambda p: root().attrib.get(key="a", default=None),
    "_Attrib.pop": lambda p: root().attrib.pop(key="a"),
    "_Attrib.has_key": lambda p: root().attrib.has_key(key="a"),
    "_Attrib.update": lambda p: root().attrib.update(sequence_or_dict={"b": "2"}),
    "_Attrib.__deepcopy__": lambda p: root().attrib.__deepcopy__(memo={}),
    "_ElementTree.__deepcopy__": tree_method("__deepcopy__", memo={}),
    "_ElementTree.parse": tree_method("parse", source=io.BytesIO(b"<r/>"), parser=None, base_url=None),
    "_ElementTree._setroot": lambda p: tree()._setroot(root=arbo.Element("x")),
    "_ElementTree.getpath": lambda p: (lambda r: r.getroottree().getpath(element=r[0]))(root()),
    "_ElementTree.find": tree_method("find", path="c", namespaces=None),
    "_ElementTree.findall": tree_method("findall", path="c", namespaces=None),
    "_ElementTree.findtext": tree_method("findtext", path="c", default=None, namespaces=None),
    "_ElementTree.iterfind": tree_method("iterfind", path="c", namespaces=None),
    "_ElementTree.iter": tree_method("iter", tag="c"),
    "_ElementTree.xpath": tree_method("xpath", _path="c", namespaces=None, extensions=None, smart_strings=True),
    "_ElementTree.xslt": tree_method("xslt", _xslt=arbo.XML(STYLE), extensions=None, access_control=None),
    "_ElementTree.relaxng": tree_method("relaxng", relaxng=arbo.XML(RNG)),
    "_ElementTree.xmlschema": tree_method("xmlschema", xmlschema=arbo.XML(XSD)),
    "_ElementTree.write": lambda p: written(lambda out: tree().write(
        file=out, encoding="UTF-8", method="xml", pretty_print=True, xml_declaration=True, with_tail=True,
        standalone=None, doctype=None, compression=0, exclusive=False, inclusive_ns_prefixes=None,
        with_comments=True, strip_text=False)),
    "_ElementTree.write_c14n": lambda p: written(lambda out: tree().write_c14n(
        file=out, exclusive=False, with_comments=True, compression=0, inclusive_ns_prefixes=None)),
    "XMLParser.feed-close": lambda p: (lambda parser: (parser.feed(data="<r/>"), parser.close()))(arbo.XMLParser()),
    "XMLParser.makeelement": parser_method("makeelement", _tag="x", attrib=None, nsmap=None),
    "XMLParser.set_element_class_lookup": parser_method("set_element_class_lookup", lookup=None),
    "XMLParser.__class_getitem__": lambda p: arbo.XMLParser.__class_getitem__(item=int),
    "HTMLParser.__class_getitem__": lambda p: arbo.HTMLParser.__class_getitem__(item=int),
    "TreeBuilder": lambda p: (lambda b: (b.start(tag="r", attrs={}), b.data(data="x"), b.comment(comment="c"),
                                         b.pi(target="t", data="d"), b.end(tag="r"), b.close()))(arbo.TreeBuilder()),
    "C14NWriterTarget": lambda p: (lambda t: (t.start_ns(prefix="", uri="urn:d"), t.start(tag="{urn:d}r", attrs={}),
                                              t.data(data="x"), t.comment(text="c"), t.pi(target="t", data="d"),
                                              t.end(tag="{urn:d}r"), t.close()))(
        arbo.C14NWriterTarget(write=lambda text: None)),
    "XPath.__call__": lambda p: arbo.XPath(path="c", namespaces=None, extensions=None, regexp=True,
                                           smart_strings=True)(_arbo_or_element=root()),
    "ETXPath.__call__": lambda p: arbo.ETXPath(path="c", extensions=None, regexp=True,
                                               smart_strings=True)(_arbo_or_element=root()),
    "XPathElementEvaluator": with_evaluator(lambda e: (
        e.register_namespace(prefix="p", uri="urn:p"), e.register_namespaces(namespaces={"q": "urn:q"}),
        e(_path="c"))),
    "XSLT": lambda p: (lambda x: (x(_input=tree(), profile_run=False), x.__deepcopy__(memo={}),
                                  x.tostring(result_tree=x(tree())), arbo.XSLT.strparam(strval="s")))(
        arbo.XSLT(xslt_input=arbo.XML(STYLE), extensions=None, regexp=True, access_control=None)),
    "DTD": validate(arbo.DTD, lambda: arbo.DTD(file=io.StringIO("<!ELEMENT r ANY><!ATTLIST r a CDATA #IMPLIED>"
                                                                "<!ELEMENT c EMPTY>"), external_id=None)),
    "RelaxNG": validate(arbo.RelaxNG, lambda: arbo.RelaxNG(arbo=arbo.XML(RNG.replace(b"<empty/>", b"<attribute "
                                                           b"name='a'/><element name='c'><empty/></element>")),
                                                         file=None)),
    "XMLSchema": lambda p: (lambda s: (s(arbo=tree()), s.validate(arbo=tree())))(
        arbo.XMLSchema(arbo=arbo.XML(XSD), file=None, attribute_defaults=False)),
    "_ResolverRegistry.add-remove": registry(lambda r: (r.add(resolver=arbo.Resolver()),
                                                        r.remove(resolver=arbo.Resolver()))),
    "_ResolverRegistry.resolve": registry(lambda r: r.resolve(system_url="u", public_id=None, context=None)),
    "QName": lambda p: arbo.QName(text_or_uri_or_element="urn:q", tag="t"),
    "CDATA": lambda p: arbo.CDATA(data="x"),
    "iterwalk": lambda p: list(arbo.iterwalk(element_or_tree=root(), events=("start",), tag=None)),
    "iterparse": lambda p: list(arbo.iterparse(source=io.BytesIO(b"<r/>"), events=("end",), tag=None)),
    "xmlfile": lambda p: written(lambda out: arbo.xmlfile(output_file=out, encoding=None, compression=None,
                                                          close=False, buffered=True).__enter__()),
    "PyErrorLog": lambda p: arbo.PyErrorLog(logger_name=None, logger=None),
    "XSLTAccessControl": lambda p: arbo.XSLTAccessControl(read_file=True, write_file=True, create_dir=True,
                                                          read_network=True, write_network=True),
    "AttributeBasedElementClassLookup": lambda p: arbo.AttributeBasedElementClassLookup(
        attribute_name="a", class_mapping={}, fallback=None),
    "FallbackElementClassLookup": lambda p: arbo.FallbackElementClassLookup(fallback=None),
    "ElementNamespaceClassLookup": lambda p: arbo.ElementNamespaceClassLookup(fallback=None),
    "PythonElementClassLookup": lambda p: arbo.PythonElementClassLookup(fallback=None),
}
CALLS = {**MODULE_FUNCTIONS, **METHODS}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_documented_parameters_are_taken_by_keyword(call, tmp_path, capsys):
    call(tmp_path)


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
