// Parsers and tree factories of the data-binding module: the active parser, parse functions that default to it,
// Element and DataElement, and the pickling of objectified elements and of the main module's element trees.
#include <libxml/parserInternals.h>

#include <cstring>

#include "core/args.h"
#include "core/compat_python.h"
#include "core/treewalk.h"
#include "rovevarir/rovevarir.h"

namespace krux::rovevarir {

namespace msg {
// Raised by set_default_parser for anything that is not an instance of arbo's XMLParser or of a
// subclass.
constexpr char kNotAParser[] = "parser must inherit from krux.arbo.XMLParser";
// Raised by qualifySchemaType when no prefix in nsmap maps to the XSD namespace.
constexpr char kNeedsXsd[] = "XSD types require the XSD namespace";
}  // namespace msg

namespace {

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- parsers ------------------------------------------------------------------------------------------------------

PyObject* setDefaultParser(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"new_parser"};
    PyObject* v[1] = {Py_None};
    // Omitting the argument leaves the Py_None default, so set_default_parser() resets just as
    // passing None does.
    if (parseArguments(signature("set_default_parser", names, 1, 0), args, nargs, kwnames, v) < 0) return nullptr;
    if (v[0] == Py_None) {
        // The base parser becomes active again, and the previously active parser's reference is
        // released.
        Py_XSETREF(state.activeParser, newRef(state.baseParser));
        Py_RETURN_NONE;
    }
    // The class is read from state.arbo on each call and isinstance is used, so subclasses of
    // XMLParser are accepted.
    Ref<> parserClass = steal(PyObject_GetAttrString(state.arbo, "XMLParser"));
    if (!parserClass) return nullptr;
    int isParser = PyObject_IsInstance(v[0], parserClass.get());
    if (isParser < 0) return nullptr;
    if (!isParser) {
        PyErr_SetString(PyExc_TypeError, msg::kNotAParser);
        return nullptr;
    }
    // Stored as a new reference; later fromstring, XML and parse calls without a parser use it.
    Py_XSETREF(state.activeParser, newRef(v[0]));
    Py_RETURN_NONE;
}

PyObject* makeparser(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // (**parser_options)
    Ref<> options;
    // Only keyword options are taken. When none were passed, options stays empty and a fresh dict
    // is made.
    if (parseArguments(signature("makeparser"), args, nargs, kwnames, nullptr, &options) < 0) return nullptr;
    if (!options && !(options = steal(PyDict_New()))) return nullptr;
    int given = PyDict_Contains(options.get(), Ref<>::steal(text("remove_blank_text")).get());
    if (given < 0) return nullptr;
    // remove_blank_text defaults to True only when it is absent, so an explicit
    // remove_blank_text=False is kept.
    if (!given && PyDict_SetItemString(options.get(), "remove_blank_text", Py_True) < 0) return nullptr;
    Ref<> parserClass = steal(PyObject_GetAttrString(state.arbo, "XMLParser"));
    Ref<> noArgs = steal(PyTuple_New(0));
    if (!parserClass || !noArgs) return nullptr;
    // Calls XMLParser(**options); an option the parser rejects fails here with the parser's own
    // error.
    Ref<> parser = steal(PyObject_Call(parserClass.get(), noArgs.get(), options.get()));
    if (!parser) return nullptr;
    Ref<> lookup = steal(newDefaultLookup());
    if (!lookup) return nullptr;
    // The parser is returned only if installing the default lookup succeeded; otherwise it is
    // dropped and the error propagates.
    Ref<> done = steal(PyObject_CallMethod(parser.get(), "set_element_class_lookup", "O", lookup.get()));
    return done ? parser.release() : nullptr;
}

// ---- parsing -------------------------------------------------------------------------------------------------------

// function(source, parser or the active parser, base_url=base_url)
PyObject* parseWith(PyObject* function, const char* name, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, const char* sourceName) noexcept {
    const char* const names[] = {sourceName, "parser", "base_url"};
    PyObject* v[3] = {nullptr, Py_None, Py_None};
    // parser and base_url default to None; the source has no default and must be given.
    if (parseArguments(signature(name, names, 2, 1), args, nargs, kwnames, v) < 0) return nullptr;
    // state.activeParser is read at call time, so set_default_parser affects every later call.
    Ref<> parser = borrow(v[1] == Py_None ? state.activeParser : v[1]);
    Ref<> callArgs = steal(PyTuple_Pack(2, v[0], parser.get()));
    // base_url is always passed as a keyword, None when not given. Example: fromstring("<a/>")
    // calls the function with ("<a/>", active parser) and base_url=None.
    Ref<> callKwargs = steal(Py_BuildValue("{sO}", "base_url", v[2]));
    if (!callArgs || !callKwargs) return nullptr;
    // Holds its own reference to the function for the length of the call.
    Ref<> keep = borrow(function);
    return PyObject_Call(function, callArgs.get(), callKwargs.get());
}

PyObject* fromstring(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // fromstring and XML call the same function and differ only in the name used in argument
    // errors.
    return parseWith(state.mainFromstring, "fromstring", args, nargs, kwnames, "xml");
}

PyObject* xml(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return parseWith(state.mainFromstring, "XML", args, nargs, kwnames, "xml");
}

PyObject* parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // parse names its source "f" and calls the main module's parse instead.
    return parseWith(state.mainParse, "parse", args, nargs, kwnames, "f");
}

// ---- Element and DataElement -------------------------------------------------------------------------------------

// A new dict of attrib (when true) updated with the extra keywords; the caller's mapping is never changed.
PyObject* attributeDict(PyObject* attrib, const Ref<>& extra) noexcept {
    Ref<> result = steal(PyDict_New());
    if (!result) return nullptr;
    // None, or any falsy mapping, adds nothing; otherwise attrib is copied in first.
    int given = attrib == Py_None ? 0 : PyObject_IsTrue(attrib);
    if (given < 0) return nullptr;
    if (given && PyDict_Merge(result.get(), attrib, 1) < 0) return nullptr;
    // Keywords are merged last and win: attrib {"a": "1"} with a="2" gives {"a": "2"}.
    if (extra && PyDict_Merge(result.get(), extra.get(), 1) < 0) return nullptr;
    return result.release();
}

PyObject* element(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"_tag", "attrib", "nsmap", "_pytype"};
    PyObject* v[4] = {nullptr, Py_None, Py_None, Py_None};
    Ref<> extra;
    if (parseArguments(signature("Element", names, 3, 1), args, nargs, kwnames, v, &extra) < 0) return nullptr;
    Ref<> attributes = steal(attributeDict(v[1], extra));
    if (!attributes) return nullptr;
    // The pytype attribute is always written after the merge: _pytype when given, otherwise the
    // tree type name. It overrides any pytype entry from attrib or the keywords.
    Ref<> pytype = borrow(v[3] == Py_None ? state.treeTypeName : v[3]);
    Ref<> nsmap = borrow(v[2] == Py_None ? state.annotationNsmap : v[2]);
    Ref<> attribute = steal(pytypeAttribute());
    if (!attribute || PyDict_SetItem(attributes.get(), attribute.get(), pytype.get()) < 0) return nullptr;
    // The element is created with no text (Py_None).
    return makeElementActive(v[0], Py_None, attributes.get(), nsmap.get());
}

bool isText(PyObject* value) noexcept { return PyUnicode_Check(value) || PyBytes_Check(value); }

// dict(base) updated with overrides (new reference).
PyObject* mergedDict(PyObject* base, PyObject* overrides) noexcept {
    Ref<> result = steal(PyDict_New());
    // overrides win: base {"a": 1} with overrides {"a": 2} gives {"a": 2}. Neither argument is
    // changed.
    if (!result || PyDict_Merge(result.get(), base, 1) < 0 || PyDict_Merge(result.get(), overrides, 1) < 0)
        return nullptr;
    return result.release();
}

// The prefixed XML Schema type for _xsi, and its unprefixed name; -1 with ValueError when nsmap lacks the XSD
// namespace.
int qualifySchemaType(PyObject* nsmap, Ref<>& xsi, Ref<>& name) noexcept {
    Ref<> colon = steal(text(":"));
    if (!colon) return -1;
    // Three cases follow. A prefixed name is checked against nsmap; an unprefixed name with the
    // default annotation map gets "xsd:"; for any other nsmap, the map is searched for the XSD
    // namespace.
    int prefixed = PySequence_Contains(xsi.get(), colon.get());
    if (prefixed < 0) return -1;
    if (prefixed) {
        // Splits at the first colon only, so "xs:int" gives ["xs", "int"]. nsmap.get gives None
        // for an unbound prefix, which fails the XSD test and raises ValueError.
        Ref<> parts = steal(PyObject_CallMethod(xsi.get(), "split", "Oi", colon.get(), 1));
        if (!parts) return -1;
        Ref<> uri = steal(PyObject_CallMethod(nsmap, "get", "O", PySequence_Fast_GET_ITEM(parts.get(), 0)));
        if (!uri) return -1;
        int isXsd = PyObject_RichCompareBool(uri.get(), state.xsdNs.text, Py_EQ);
        if (isXsd < 0) return -1;
        if (!isXsd) {
            PyErr_SetString(PyExc_ValueError, msg::kNeedsXsd);
            return -1;
        }
        // name is the local part, and xsi keeps its prefix as given.
        name = borrow(PyList_GET_ITEM(parts.get(), 1));
        return 0;
    }
    // name is taken before xsi is rewritten, so it keeps the unprefixed form.
    name = borrow(xsi.get());
    if (nsmap == state.annotationNsmap) {
        // The default annotation map is relied on to bind "xsd", so "int" becomes "xsd:int".
        xsi = steal(PyUnicode_FromFormat("xsd:%S", xsi.get()));
        return xsi ? 0 : -1;
    }
    Ref<> it = steal(compat::iterItems(nsmap));
    if (!it) return -1;
    // The first item whose URI is the XSD namespace decides. With {"xs": the XSD namespace}, "int"
    // becomes "xs:int"; a None or empty prefix leaves xsi unprefixed.
    for (Py_ssize_t index = 0; Ref<> pair = steal(PyIter_Next(it.get())); ++index) {
        Ref<> prefix, uri;
        if (splitItemPair(pair.get(), index, prefix, uri) < 0) return -1;
        int isXsd = PyObject_RichCompareBool(uri.get(), state.xsdNs.text, Py_EQ);
        if (isXsd < 0) return -1;
        if (!isXsd) continue;
        int hasPrefix = PyObject_IsTrue(prefix.get());
        if (hasPrefix < 0) return -1;
        if (hasPrefix && !(xsi = steal(PyUnicode_FromFormat("%S:%S", prefix.get(), xsi.get())))) return -1;
        return 0;
    }
    // The loop ends either when the items run out or when PyIter_Next fails. Only the first case
    // sets the ValueError, so an iteration error is kept.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, msg::kNeedsXsd);
    return -1;
}

PyObject* dataElement(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"_value", "attrib", "nsmap", "_pytype", "_xsi"};
    PyObject* v[5] = {nullptr, Py_None, Py_None, Py_None, Py_None};
    Ref<> extra;
    if (parseArguments(signature("DataElement", names, 3, 1), args, nargs, kwnames, v, &extra) < 0) return nullptr;
    PyObject* value = v[0];
    Ref<> pytype = borrow(v[3]), xsi = borrow(v[4]);
    Ref<> nsmap = borrow(v[2] == Py_None ? state.annotationNsmap : v[2]);
    Ref<> attributes = steal(attributeDict(v[1], extra));
    if (!attributes) return nullptr;
    // With no type hints, no attributes from attrib or keywords, and the default nsmap, an
    // objectified value is just copied through its __copy__.
    if (pytype.get() == Py_None && xsi.get() == Py_None && isObjectified(value) && PyDict_GET_SIZE(attributes.get()) == 0 &&
        nsmap.get() == state.annotationNsmap)
        return PyObject_CallMethod(value, "__copy__", nullptr);
    // A data element value brings its own nsmap and attributes. They are merged under the
    // caller's, so the caller's entries win.
    if (PyObject_TypeCheck(value, &ObjectifiedDataElementType)) {
        Ref<> valueNsmap = steal(PyObject_GetAttrString(value, "nsmap"));
        if (!valueNsmap) return nullptr;
        int hasNsmap = PyObject_IsTrue(valueNsmap.get());
        if (hasNsmap < 0) return nullptr;
        if (hasNsmap && !(nsmap = steal(mergedDict(valueNsmap.get(), nsmap.get())))) return nullptr;
        Ref<> valueAttrib = steal(PyObject_GetAttrString(value, "attrib"));
        if (!valueAttrib) return nullptr;
        int hasAttrib = PyObject_IsTrue(valueAttrib.get());
        if (hasAttrib < 0) return nullptr;
        if (hasAttrib && !(attributes = steal(mergedDict(valueAttrib.get(), attributes.get())))) return nullptr;
        // Only when neither hint was passed are xsi:type and pytype read back from the merged
        // attributes, each set to Py_None when absent.
        if (xsi.get() == Py_None && pytype.get() == Py_None) {
            Ref<> attribute = steal(pytypeAttribute());
            if (!attribute) return nullptr;
            xsi = borrow(PyDict_GetItemWithError(attributes.get(), state.xsiTypeAttr));
            if (!xsi && (PyErr_Occurred() || !(xsi = none()))) return nullptr;
            pytype = borrow(PyDict_GetItemWithError(attributes.get(), attribute.get()));
            if (!pytype && (PyErr_Occurred() || !(pytype = none()))) return nullptr;
        }
    }
    // A given xsi type is qualified and written as xsi:type. Unless _pytype was passed, the Python
    // type is looked up by the qualified name, then by the local name: "xs:int", then "int".
    if (xsi.get() != Py_None) {
        Ref<> name;
        if (qualifySchemaType(nsmap.get(), xsi, name) < 0) return nullptr;
        if (PyDict_SetItem(attributes.get(), state.xsiTypeAttr, xsi.get()) < 0) return nullptr;
        if (pytype.get() == Py_None) {
            PyObject* found = PyDict_GetItemWithError(state.typesBySchemaName, xsi.get());
            if (!found && !PyErr_Occurred()) found = PyDict_GetItemWithError(state.typesBySchemaName, name.get());
            if (!found && PyErr_Occurred()) return nullptr;
            // The registry maps schema names to entries whose name field is the pytype name used
            // below.
            if (found) pytype = borrow(reinterpret_cast<PyTypeEntry*>(found)->name);
        }
    }
    // If the value is still untyped, pyTypeNameOf derives the name from the value itself.
    if (pytype.get() == Py_None && !(pytype = steal(pyTypeNameOf(value)))) return nullptr;
    Ref<> strval;
    Ref<> strName = steal(text("str"));
    if (!strName) return nullptr;
    int isStr = PyObject_RichCompareBool(pytype.get(), strName.get(), Py_EQ);
    if (isStr < 0) return nullptr;
    // The text is chosen by case. None gets no text unless the type is "str", and an empty type
    // name becomes "NoneType". str and bytes are used as they are, and bools become "true" or
    // "false". Other values use the registered type's stringify, or str(). None with _pytype "str"
    // falls into this last case.
    if (value == Py_None && !isStr) {
        strval = none();
        int named = PyObject_IsTrue(pytype.get());
        if (named < 0) return nullptr;
        if (!named && !(pytype = steal(text("NoneType")))) return nullptr;
    } else if (isText(value)) {
        strval = borrow(value);
    } else if (Py_TYPE(value) == &PyBool_Type) {
        strval = steal(text(value == Py_True ? "true" : "false"));
    } else {
        PyObject* registered = registeredType(pytype.get());
        Ref<> stringify = borrow(registered ? reinterpret_cast<PyTypeEntry*>(registered)->stringify : nullptr);
        strval = steal(stringify ? PyObject_CallOneArg(stringify.get(), value) : PyObject_Str(value));
    }
    if (!strval) return nullptr;
    // Both spellings count as the none type. Its text is dropped even when a value was given, and
    // xsi:nil="true" is set instead of a pytype attribute.
    bool isNone = PyUnicode_Check(pytype.get()) && (PyUnicode_CompareWithASCIIString(pytype.get(), "NoneType") == 0 ||
                                                   PyUnicode_CompareWithASCIIString(pytype.get(), "none") == 0);
    if (isNone) {
        strval = none();
        Ref<> trueText = steal(text("true"));
        if (!trueText || PyDict_SetItem(attributes.get(), state.xsiNilAttr, trueText.get()) < 0) return nullptr;
    } else if (PyObject* registered = registeredType(pytype.get())) {
        // The type check's result is discarded; only an exception from it matters, so text the
        // type cannot read is refused before the element exists.
        Ref<> check = borrow(reinterpret_cast<PyTypeEntry*>(registered)->typeCheck);
        if (check.get() != Py_None) {
            Ref<> checked = steal(PyObject_CallOneArg(check.get(), strval.get()));
            if (!checked) return nullptr;
        }
        // The pytype attribute is written only for registered types; an unregistered name leaves
        // the attributes as they already were.
        Ref<> attribute = steal(pytypeAttribute());
        if (!attribute || PyDict_SetItem(attributes.get(), attribute.get(), pytype.get()) < 0) return nullptr;
    }
    // The new element is always tagged "value", with strval as its text.
    Ref<> tag = steal(text("value"));
    if (!tag) return nullptr;
    return makeElementActive(tag.get(), strval.get(), attributes.get(), nsmap.get());
}

// ---- pickling -------------------------------------------------------------------------------------------------------

// The module's own fromstring with the module's own parser active: the pickled text is read by that parser's
// huge_tree twin (a pickle is trusted data, and a tree made with huge_tree pickles as well as any other).
bool readsWithBaseParser(PyObject* parseText) noexcept {
    // PyCFunction_GET_FUNCTION compares the underlying C function. So a fromstring replaced in the
    // module globals, or a different active parser, turns the huge_tree path off.
    return state.activeParser == state.baseParser && PyCFunction_Check(parseText) &&
           PyCFunction_GET_FUNCTION(parseText) == asCFunction(fromstring);
}

// The root element read from a pickle's text by the module's fromstring.
PyObject* readPickled(PyObject* data) noexcept {
    // Looked up in the module globals at unpickle time, so a replaced fromstring is honoured and
    // called with the data alone.
    Ref<> parseText = steal(moduleGlobal("fromstring"));
    if (!parseText) return nullptr;
    Ref<> parser = borrow(state.unpickleParser);
    // Only the module's own fromstring, with the base parser still active, gets
    // state.unpickleParser as its explicit parser.
    if (!readsWithBaseParser(parseText.get())) return PyObject_CallOneArg(parseText.get(), data);
    return PyObject_CallFunctionObjArgs(parseText.get(), data, parser.get(), nullptr);
}

PyObject* unpickleElementTree(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* data;
    // Takes exactly the one data argument, positionally or by name.
    if (oneArgument("__unpickleElementTree", "data", args, nargs, kwnames, &data) < 0) return nullptr;
    Ref<> treeFactory = steal(PyObject_GetAttrString(state.arbo, "ElementTree"));
    if (!treeFactory) return nullptr;
    if (data == Py_None) return PyObject_CallNoArgs(treeFactory.get());  // a tree without root serialises to None
    // Otherwise the text is parsed, and a new ElementTree is built around the root.
    Ref<> root = steal(readPickled(data));
    return root ? PyObject_CallOneArg(treeFactory.get(), root.get()) : nullptr;
}

PyObject* unpickleElement(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* data;
    if (oneArgument("__unpickleElement", "data", args, nargs, kwnames, &data) < 0) return nullptr;
    // Reads the text the same way as for a tree, without the ElementTree wrapper.
    return readPickled(data);
}

// In UTF-8 (the default ASCII output cannot hold a non-ASCII name, and writes the non-ASCII characters of
// comments and PIs as references that read back as other text) and without the element's tail (which
// makes the text no document: unpickling would fail).
PyObject* pickledText(PyObject* obj) noexcept {
    Ref<> tostring = steal(PyObject_GetAttrString(state.arbo, "tostring"));
    if (!tostring) return nullptr;
    Ref<> args = steal(PyTuple_Pack(1, obj));
    // needsHugeTree measures the result's size only when it is bytes.
    Ref<> kwargs = steal(Py_BuildValue("{s:s,s:O}", "encoding", "UTF-8", "with_tail", Py_False));
    if (!args || !kwargs) return nullptr;
    return PyObject_Call(tostring.get(), args.get(), kwargs.get());
}

bool longerThanParserReads(const xmlChar* name) noexcept {
    // A null name counts as short enough. The length is measured in bytes of the stored name.
    return name && strlen(reinterpret_cast<const char*>(name)) > XML_MAX_NAME_LENGTH;
}

// Whether a parser without huge_tree refuses the pickled text of top's subtree: elements nested deeper than
// it reads (it fails once more than xmlParserMaxDepth elements enclose the one it starts), a name (prefix or
// local part) longer than it reads, or a text past its size limit (one text, attribute value, comment or PI
// that long makes the whole text longer still). Errs towards yes: such a pickle still loads.
bool needsHugeTree(xmlNode* top, PyObject* data) noexcept {
    // The size test needs no walk, so it comes first.
    if (PyBytes_Check(data) && PyBytes_GET_SIZE(data) > XML_MAX_TEXT_LENGTH) return true;
    size_t depth = 0;
    // loop invariant: node is in top's subtree, depth elements below top, and not looked at yet
    for (xmlNode* node = walkFirst<kWalkElementLike>(top, &depth); node;
         node = walkNext<kWalkElementLike>(node, top, true, &depth)) {
        // Checks every element-like node's name, including those of non-element nodes, before the
        // element-only tests below.
        if (longerThanParserReads(node->name)) return true;
        if (node->type != XML_ELEMENT_NODE) continue;
        // Depth is tested only on elements. The prefixes of the element, of its namespace
        // declarations and of its attributes are each held to the same name limit as local names.
        if (depth > xmlParserMaxDepth || (node->ns && longerThanParserReads(node->ns->prefix))) return true;
        for (xmlNs* ns = node->nsDef; ns; ns = ns->next)
            if (longerThanParserReads(ns->prefix)) return true;
        for (xmlAttr* attr = node->properties; attr; attr = attr->next)
            if (longerThanParserReads(attr->name) || (attr->ns && longerThanParserReads(attr->ns->prefix))) return true;
    }
    return false;
}

}  // namespace

// The module's fromstring and the text, as for any element; an element that only a huge_tree parser reads
// back names __unpickleElement, which reads through the module parser's huge_tree twin.
PyObject* pickleReduceElement(PyObject* element) noexcept {
    // Fails before serialising when the proxy has no node.
    if (assertValidNode(asElement(element)) < 0) return nullptr;
    Ref<> data = steal(pickledText(element));
    if (!data) return nullptr;
    // The decision rests on the serialised data and the tree. For a pickle over the text limit,
    // needsHugeTree answers from the size alone.
    Ref<> unpickle = steal(moduleGlobal(needsHugeTree(asElement(element)->node, data.get()) ? "__unpickleElement"
                                                                                             : "fromstring"));
    // A reduce tuple (callable, (data,)): unpickling calls the named module function with the
    // text.
    return unpickle ? Py_BuildValue("(O(O))", unpickle.get(), data.get()) : nullptr;
}

namespace {

PyObject* pickleReduceElementTree(PyObject*, PyObject* obj) noexcept {
    // Trees always use __unpickleElementTree, without a huge_tree test, because readPickled
    // chooses the parser when reading.
    Ref<> unpickle = steal(moduleGlobal("__unpickleElementTree"));
    if (!unpickle) return nullptr;
    Ref<> data = steal(pickledText(obj));
    return data ? Py_BuildValue("(O(O))", unpickle.get(), data.get()) : nullptr;
}

// The reducer is added only so that setupPickle can fetch it as a function object; setupPickle
// removes the name again.
PyMethodDef reducerFunction[] = {
    {"pickleReduceElementTree", pickleReduceElementTree, METH_O, "pickleReduceElementTree(obj)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The module functions that choose or create parsers, each using the fast calling convention with
// keyword support.
PyMethodDef parserFunctions[] = {
    {"set_default_parser", asCFunction(setDefaultParser), METH_FASTCALL | METH_KEYWORDS,
     "set_default_parser(new_parser=None)\n--\n\n"
     "Replace the default parser used by rovevarir's Element() and\n"
     "    fromstring() functions.\n\n"
     "    The new parser must be an XMLParser.\n\n"
     "    Call without arguments to reset to the original parser.\n    "},
    {"makeparser", asCFunction(makeparser), METH_FASTCALL | METH_KEYWORDS,
     "makeparser(*, remove_blank_text=True, **kw)\n--\n\n"
     "Create a new XML parser for rovevarir trees.\n\n"
     "    You can pass all keyword arguments that are supported by\n"
     "    ``krux.arbo.XMLParser()``.  Note that this parser defaults to removing\n"
     "    blank text.  You can disable this by passing the\n"
     "    ``remove_blank_text`` boolean keyword option yourself.\n    "},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef parseFunctions[] = {
    {"fromstring", asCFunction(fromstring), METH_FASTCALL | METH_KEYWORDS,
     "fromstring(xml, parser=None, *, base_url=None)\n--\n\n"
     "Objectify specific version of the krux.arbo.fromstring() function\n"
     "    that uses the rovevarir parser.\n\n"
     "    You can pass a different parser as second argument.\n\n"
     "    The ``base_url`` keyword argument allows to set the original base URL of\n"
     "    the document to support relative Paths when looking up external entities\n"
     "    (DTD, XInclude, ...).\n    "},
    {"XML", asCFunction(xml), METH_FASTCALL | METH_KEYWORDS,
     "XML(xml, parser=None, *, base_url=None)\n--\n\n"
     "Objectify specific version of the krux.arbo.XML() literal factory\n"
     "    that uses the rovevarir parser.\n\n"
     "    You can pass a different parser as second argument.\n\n"
     "    The ``base_url`` keyword argument allows to set the original base URL of\n"
     "    the document to support relative Paths when looking up external entities\n"
     "    (DTD, XInclude, ...).\n    "},
    {"parse", asCFunction(parse), METH_FASTCALL | METH_KEYWORDS,
     "parse(f, parser=None, *, base_url=None)\n--\n\n"
     "Parse a file or file-like object with the rovevarir parser.\n\n"
     "    You can pass a different parser as second argument.\n    "},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef elementFunctions[] = {
    {"Element", asCFunction(element), METH_FASTCALL | METH_KEYWORDS,
     "Element(_tag, attrib=None, nsmap=None, *, _pytype=None, **_attributes)\n--\n\n"
     "Objectify specific version of the krux.arbo.Element() factory that\n"
     "    always creates a structural (tree) element.\n\n"
     "    NOTE: requires parser based element class lookup activated in krux.arbo!\n    "},
    {"DataElement", asCFunction(dataElement), METH_FASTCALL | METH_KEYWORDS,
     "DataElement(_value, attrib=None, nsmap=None, *, _pytype=None, _xsi=None, **_attributes)\n--\n\n"
     "Create a new element from a Python value and XML attributes taken from\n"
     "    keyword arguments or a dictionary passed as second argument.\n\n"
     "    Automatically adds a 'pytype' attribute for the Python type of the value,\n"
     "    if the type can be identified.  If '_pytype' or '_xsi' are among the\n"
     "    keyword arguments, they will be used instead.\n\n"
     "    If the _value argument is an ObjectifiedDataElement instance, its py:pytype,\n"
     "    xsi:type and other attributes and nsmap are reused unless they are redefined\n"
     "    in attrib and/or keyword arguments.\n    "},
    {nullptr, nullptr, 0, nullptr},
};

// Module-level functions, because pickles refer to them by name when rebuilding elements and
// trees.
PyMethodDef unpickleFunction[] = {
    fastMethod("__unpickleElementTree", unpickleElementTree, "__unpickleElementTree(data)\n--\n\n"),
    fastMethod("__unpickleElement", unpickleElement, "__unpickleElement(data)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

int setupPickle() noexcept {
    // PyModule_AddFunctions puts the reducer in the module's globals, which the next line reads
    // back.
    if (PyModule_AddFunctions(state.module, reducerFunction) < 0) return -1;
    Ref<> reducer = steal(moduleGlobal("pickleReduceElementTree"));
    if (!reducer) return -1;
    Ref<> copyreg = steal(PyImport_ImportModule("copyreg"));
    if (!copyreg) return -1;
    // __unpickleElementTree must already be in the module, so unpickleFunction has to be added
    // before this runs.
    Ref<> constructor = steal(moduleGlobal("__unpickleElementTree"));
    if (!constructor) return -1;
    // copyreg.pickle registers the reducer for the tree type, so pickling a tree calls
    // pickleReduceElementTree.
    Ref<> done = steal(PyObject_CallMethod(copyreg.get(), "pickle", "OOO", typeObject(state.elementTreeType),
                                           reducer.get(), constructor.get()));
    if (!done) return -1;
    // The reducer stays registered through copyreg but leaves the module namespace.
    // __unpickleElementTree stays, since pickles name it to rebuild the tree.
    return PyDict_DelItemString(state.dict, "pickleReduceElementTree");
}

}  // namespace krux::rovevarir
