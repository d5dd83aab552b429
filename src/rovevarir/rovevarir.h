// krux.rovevarir, the data-binding module: what its units share. The module reaches the main module only
// through the function table bound from krux.arbo.__capi__ and the classes taken from krux.arbo by name.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include <cstring>

#define KRUX_CAPI_NO_DECLARATIONS
#include "krux/capi.h"
#include "krux/dictbusy.h"
#include "krux/walknote.h"
#include "core/compat_libxml.h"
#include "core/names.h"
#include "core/ref.h"

namespace krux::rovevarir {

// ---- the main module's functions and classes -----------------------------------------------------------

/// The 45 functions of krux.arbo, bound once at import; every node operation of the module calls through it.
extern KruxCApi api;

/// A name held three ways; the C string points into the bytes and lives as long as they do.
struct NameForms {
    PyObject* text = nullptr;   // strong: str
    PyObject* bytes = nullptr;  // strong: its UTF-8 encoding
    const char* c = nullptr;    // into bytes
    const xmlChar* x() const noexcept { return reinterpret_cast<const xmlChar*>(c); }
};

/// Module state: one set per process (a second interpreter is refused). Object fields are strong references
/// released when the module object goes; they are None (or null) until their start-up step has run.
struct ModuleState {
    PyObject* module = nullptr;          // borrowed: the module object while it lives
    PyObject* dict = nullptr;            // borrowed: its namespace, for names looked up at each use
    PyObject* arbo = nullptr;            // the main module
    const DictBusyProbe* dictBusy = nullptr;  // the main module's: whether another thread holds a dictionary
    const WalkNote* walkNote = nullptr;       // the main module's: what an edit tells a lazy walk
    // classes taken from the main module, each checked against the size of its C structure
    PyTypeObject* elementBaseType = nullptr;
    PyTypeObject* elementClassLookupType = nullptr;
    PyTypeObject* documentType = nullptr;
    PyTypeObject* elementType = nullptr;
    PyTypeObject* elementTreeType = nullptr;
    PyTypeObject* fallbackLookupType = nullptr;
    PyTypeObject* tagMatcherType = nullptr;
    PyTypeObject* elementIteratorType = nullptr;
    PyObject* isinf = nullptr;              // math.isinf
    PyObject* isnan = nullptr;              // math.isnan
    PyObject* typeCheckErrors = nullptr;    // (ValueError, TypeError): a type check's "does not fit"
    PyObject* isSpecialName = nullptr;      // match of "__.*__$"
    PyObject* treeTypeName = nullptr;       // "TREE"
    NameForms xsdNs;                        // the XML Schema namespace
    NameForms xsiNs;                        // the XML Schema instance namespace
    PyObject* xsiNilAttr = nullptr;         // "{xsi}nil"
    PyObject* xsiTypeAttr = nullptr;        // "{xsi}type"
    NameForms pytypeNs;                     // namespace of the type annotation (set_pytype_attribute_tag)
    NameForms pytypeAttrName;               // local name of the type annotation (set_pytype_attribute_tag)
    PyObject* typesByName = nullptr;        // dict: registered name -> PyType
    PyObject* typesBySchemaName = nullptr;  // dict: XML Schema type name -> PyType
    PyObject* typeCheckOrder = nullptr;     // list of (check, PyType), tried in order when guessing
    PyObject* treePyType = nullptr;         // the PyType "TREE", never registered
    int recursiveStrOn = 0;                 // str() of tree elements dumps them
    PyObject* stripAttributes = nullptr;    // krux.arbo.strip_attributes
    PyObject* cleanupNamespaces = nullptr;  // krux.arbo.cleanup_namespaces
    PyObject* iterwalk = nullptr;           // krux.arbo._HoldingIterwalk: dump's walk
    PyObject* dumpWalkOptions = nullptr;    // its keywords for dump, {"events": ("start", "end", "comment", "pi")}
    PyObject* baseParser = nullptr;         // XMLParser(remove_blank_text=True) with the rovevarir lookup
    PyObject* activeParser = nullptr;       // the parser of this module's elements and documents
    PyObject* unpickleParser = nullptr;     // baseParser's twin with huge_tree=True: pickled trees are trusted
    PyObject* mainFromstring = nullptr;     // krux.arbo.fromstring
    PyObject* mainParse = nullptr;          // krux.arbo.parse
    PyObject* annotationNsmap = nullptr;    // {"py": ..., "xsi": ..., "xsd": ...}, shared, never changed
    PyObject* noDefault = nullptr;          // marks an object-path call without default
    PyObject* matchPathSegment = nullptr;   // match of the object-path segment pattern
    PyObject* selfPathSegment = nullptr;    // (None, None, 0)
};

extern ModuleState state;

/// The names the module looks up (interned when its classes are readied, kept for the process).
#define KRUX_ROVEVARIR_NAMES(X) X(pyval, "pyval") X(getchildren, "getchildren")
KRUX_NAME_TABLE(RovevarirNames, KRUX_ROVEVARIR_NAMES);
extern RovevarirNames rovevarirNames;

// ---- the module's classes --------------------------------------------------------------------------------

extern PyTypeObject ObjectifiedElementType;
extern PyTypeObject ObjectifiedDataElementType;
extern PyTypeObject NumberElementType;
extern PyTypeObject IntElementType;
extern PyTypeObject FloatElementType;
extern PyTypeObject StringElementType;
extern PyTypeObject NoneElementType;
extern PyTypeObject BoolElementType;
extern PyTypeObject PyTypeType;
extern PyTypeObject MakerCallerType;
extern PyTypeObject ElementMakerType;
extern PyTypeObject LookupType;
extern PyTypeObject ObjectPathType;
extern PyTypeObject TypeCheckType;
extern PyTypeObject StringifierType;
extern PyTypeObject ValueParserType;

/// NumberElement and its subclasses: the element layout and the per-proxy value parser.
struct NumberElement {
    KruxElement base;
    PyObject* valueParser;  // strong: callable text -> value, or null/None before _init
};

/// PyType: a named value type of the data-binding layer.
struct PyTypeEntry {
    PyObject_HEAD
    PyObject* name;         // strong: str
    PyObject* typeCheck;    // strong: callable or None
    PyObject* stringify;    // strong: callable
    PyObject* type;         // strong: the element class
    PyObject* schemaTypes;  // strong: list of str
};

// ---- helpers shared by the units ---------------------------------------------------------------------------

inline KruxElement* asElement(PyObject* op) noexcept { return reinterpret_cast<KruxElement*>(op); }
inline PyObject* asObject(void* p) noexcept { return static_cast<PyObject*>(p); }
inline PyObject* typeObject(PyTypeObject* t) noexcept { return reinterpret_cast<PyObject*>(t); }

/// An instance of the main module's _Element (any node kind, any subclass).
inline bool isElement(PyObject* op) noexcept { return PyObject_TypeCheck(op, state.elementType); }
/// An instance of ObjectifiedElement.
inline bool isObjectified(PyObject* op) noexcept { return PyObject_TypeCheck(op, &ObjectifiedElementType); }

/// 0 when the proxy is bound to a node, else -1 with AssertionError (made whatever -O says). The start of a
/// read of the tree: waits first while another thread holds the document for itself.
int assertValidNode(KruxElement* element) noexcept;
/// The module global of that name (new reference), read at each use; NameError when missing.
PyObject* moduleGlobal(const char* name) noexcept;
/// ObjectifiedElement.__reduce__: (the unpickling function, (the serialised element,)); new reference.
PyObject* pickleReduceElement(PyObject* element) noexcept;
/// Item number index of an items() iteration split into key and value as dict() splits it: TypeError for a
/// non-sequence, ValueError for a length other than 2. -1 with an exception.
int splitItemPair(PyObject* item, Py_ssize_t index, Ref<>& key, Ref<>& value) noexcept;
/// Removes the node's attribute {href}name when it has one: 0, or -1 with an exception when the edit was
/// refused (the main module's delAttributeFromNsName also answers -1, without an exception, for none).
inline int dropAttribute(xmlNode* node, const xmlChar* href, const xmlChar* name) noexcept {
    return api.delAttributeFromNsName(node, href, name) < 0 && PyErr_Occurred() ? -1 : 0;
}
/// The current module attribute PYTYPE_ATTRIBUTE (new reference).
PyObject* pytypeAttribute() noexcept;
/// Text of a C string (new reference).
inline PyObject* text(const char* s) noexcept { return PyUnicode_FromString(s); }
/// The node's namespace URI, or null.
inline const xmlChar* nsHref(const xmlNode* node) noexcept { return node->ns ? node->ns->href : nullptr; }
/// Same local name: interned names compare by address, names outside the dictionary by content.
inline bool sameName(const xmlChar* a, const xmlChar* b) noexcept {
    return a == b || (a && b && xmlStrEqual(a, b));
}
/// name as doc's dictionary interns it (compared by address), or null when the dictionary lacks it: no element
/// of doc carries it. While another thread holds the dictionary (a parse may be growing it) it is not read:
/// name itself comes back, and sameName compares by text; so it does for a name holding ':'
/// (compat::comparedByText). GIL held throughout the use of the answer.
inline const xmlChar* dictName(const xmlDoc* doc, const xmlChar* name, int length) noexcept {
    if (!doc || !doc->dict || state.dictBusy->busy(doc->dict) ||
        compat::comparedByText(name, length < 0 ? std::strlen(reinterpret_cast<const char*>(name)) : length))
        return name;
    return xmlDictExists(doc->dict, name, length);
}
/// Same namespace URI, a missing one counting as empty.
bool sameHref(const xmlChar* a, const xmlChar* b) noexcept;

// ---- functions of one unit that others call ---------------------------------------------------------------

// pytype.cpp
/// Sets up the type-annotation attribute: the default for nullptr/None, else a namespaced tag. -1 on error.
int setPytypeAttributeTag(PyObject* tag) noexcept;
/// The short name of obj's type as text (`_typename`).
PyObject* typeNameOf(PyObject* obj) noexcept;
/// "str" for text and bytes, else typeNameOf (`_pytypename`).
PyObject* pyTypeNameOf(PyObject* obj) noexcept;
/// The registered PyType of that name (borrowed), or nullptr without an exception.
PyObject* registeredType(PyObject* name) noexcept;
/// pytype when its check accepts the node's text, else None (new reference); nullptr on a real error.
PyObject* checkType(xmlNode* node, PyObject* pytype) noexcept;
/// The first type of the check order that accepts value, else defaultType (new references); nullptr on error.
PyObject* guessPyType(PyObject* value, PyObject* defaultType) noexcept;
/// 1 when the check accepts text, 0 when it rejects it (a ValueError or TypeError), -1 on another error.
int runTypeCheck(PyObject* check, PyObject* text) noexcept;
/// The element class of a PyType (borrowed).
inline PyObject* pytypeClass(PyObject* pytype) noexcept { return reinterpret_cast<PyTypeEntry*>(pytype)->type; }
/// bool parsing of element text: 0 or 1, or -1 with ValueError (`_parseBool`).
int parseBool(PyObject* s) noexcept;
/// True or False for a BoolElement's text, or nullptr.
PyObject* boolValueOf(KruxElement* element) noexcept;
/// The value parser of BoolElement proxies: text -> True/False.
PyObject* newBoolParser() noexcept;
int readyPyTypes() noexcept;
int registerPyTypes() noexcept;
extern PyMethodDef pytypeFunctions[];  // pytypename, getRegisteredTypes, set_pytype_attribute_tag

// objectified.cpp
/// The first child matching tag below parent, or None (new references); nullptr on error.
PyObject* lookupChild(KruxElement* parent, PyObject* tag) noexcept;
/// As lookupChild, but AttributeError "no such child: ..." instead of None.
PyObject* lookupChildOrRaise(KruxElement* parent, PyObject* tag) noexcept;
/// The full tag that tag means below parent.
PyObject* buildChildTag(KruxElement* parent, PyObject* tag) noexcept;
/// Appends children with tag for value; replaces element by value; writes value into a fresh element.
int appendValue(KruxElement* parent, PyObject* tag, PyObject* value) noexcept;
int replaceElement(KruxElement* element, PyObject* value) noexcept;
int setElementValue(KruxElement* element, PyObject* value) noexcept;
int readyObjectified() noexcept;

// dataelements.cpp
int readyDataElements() noexcept;
/// The value an operand contributes to arithmetic (`_numericValueOf`).
PyObject* numericValueOf(PyObject* obj) noexcept;

// lookup.cpp
int readyLookup() noexcept;
/// A new RovevarirElementClassLookup with its defaults.
PyObject* newDefaultLookup() noexcept;

// maker.cpp
int readyMaker() noexcept;
/// A standalone element made with the active parser (`_makeElement`).
PyObject* makeElementActive(PyObject* tag, PyObject* text, PyObject* attrib, PyObject* nsmap) noexcept;

// annotate.cpp
/// The text dump of element and its subtree (`_dump`).
PyObject* dumpElement(PyObject* element) noexcept;
extern PyMethodDef dumpFunctions[];      // enable_recursive_str, dump
extern PyMethodDef annotateFunctions[];  // pyannotate, xsiannotate, annotate
extern PyMethodDef deannotateFunction[];

// factories.cpp
extern PyMethodDef parserFunctions[];   // set_default_parser, makeparser
extern PyMethodDef parseFunctions[];    // fromstring, XML, parse
extern PyMethodDef elementFunctions[];  // Element, DataElement
extern PyMethodDef unpickleFunction[];  // __unpickleElementTree, __unpickleElement
/// Registers the element-tree reducer with copyreg and drops it from the module namespace.
int setupPickle() noexcept;

// objectpath.cpp
int readyObjectPath() noexcept;

}  // namespace krux::rovevarir
