// The process-wide element-class lookup hook.
#include "classlookup.h"

#include "element.h"
#include "module.h"
#include "nodeproxies.h"
#include "proxy.h"
#include "ref.h"

namespace krux {

namespace msg {
// The first message reports an unmapped node type by its number, and the second reports a doc
// argument that is neither None nor a _Document.
constexpr char kUnknownNodeType[] = "Unknown node type: %d";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
}  // namespace msg

// The hook starts as the default lookup, so proxies can be made before initElementClassLookup
// runs, while the state stays null, which stands for None.
ElementClassLookupFunction elementClassLookupFunction = defaultElementClassLookup;
PyObject* elementClassLookupState = nullptr;

// A null function makes the given state be ignored, and the default lookup is installed with None.
// The new state is referenced before the old one is released, so installing the same state object
// again never drops it to zero in between.
void installElementClassLookup(ElementClassLookupFunction function, PyObject* state) noexcept {
    if (!function) {
        function = defaultElementClassLookup;
        state = Py_None;
    }
    PyObject* old = elementClassLookupState;
    // the pair must be consistent before the old state goes: its finaliser may make proxies
    elementClassLookupFunction = function;
    elementClassLookupState = newRef(state ? state : Py_None);
    Py_XDECREF(old);
}

// Maps the node's type to one of four built-in classes and ignores both state and doc. Any other
// node type, such as a text or document node, raises AssertionError.
PyObject* defaultElementClassLookup(PyObject*, KruxDocument*, xmlNode* node) noexcept {
    PyTypeObject* type;
    switch (node->type) {
    case XML_ELEMENT_NODE:
        type = &KruxElementType;
        break;
    case XML_ENTITY_REF_NODE:
        type = &KruxEntityType;
        break;
    case XML_COMMENT_NODE:
        type = &KruxCommentType;
        break;
    case XML_PI_NODE:
        type = &KruxProcessingInstructionType;
        break;
    default:
        PyErr_Format(PyExc_AssertionError, msg::kUnknownNodeType, static_cast<int>(node->type));
        return nullptr;
    }
    return newRef(reinterpret_cast<PyObject*>(type));
}

// This exported form lets callers pass None for the document. Any other object that is not a
// _Document is refused with TypeError before the node is read.
PyObject* lookupDefaultElementClass(PyObject* state, PyObject* doc, xmlNode* node) noexcept {
    if (doc != Py_None && !isDocument(doc)) {
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(doc)->tp_name, KruxDocumentType.tp_name);
        return nullptr;
    }
    return defaultElementClassLookup(state, doc == Py_None ? nullptr : reinterpret_cast<KruxDocument*>(doc), node);
}

int readyElementBaseTypes(PyObject* module) noexcept {
    return readyType(module, &KruxElementBaseType, nullptr, true);
}

int initElementClassLookup(PyObject*) noexcept {
    // Installs the default lookup with None in place of whatever was installed before.
    installElementClassLookup(nullptr, nullptr);
    // released with the module like every other module global
    return keepGlobal(&elementClassLookupState, newRef(elementClassLookupState));
}

}  // namespace krux

// ElementBase is a subclassable variant of _Element with the same instance layout and constructor,
// so Python classes can derive from it.
PyTypeObject KruxElementBaseType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.ElementBase",
    .tp_basicsize = sizeof(KruxElement),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,  // collector support inherited from _Element
    .tp_base = &KruxElementType,
    .tp_new = krux::elementNew,
};
