// RovevarirElementClassLookup: tree elements for nodes with children, data element classes for leaves,
// chosen from xsi:nil, the type annotation, xsi:type, and failing those from the leaf's text.
#include "rovevarir/rovevarir.h"

#include "core/args.h"
#include "core/slots.h"

namespace krux::rovevarir {

namespace {

struct RovevarirLookup {
    KruxElementClassLookup base;
    PyObject* emptyDataClass;  // strong: class of leaves of unknown type (StringElement by default)
    PyObject* treeClass;       // strong: class of tree elements (ObjectifiedElement by default)
};

RovevarirLookup* asLookup(PyObject* op) noexcept { return reinterpret_cast<RovevarirLookup*>(op); }

// A class field for returning; a lookup whose fields were cleared answers with the defaults.
PyObject* classOr(PyObject* cls, PyTypeObject* fallback) noexcept { return newRef(cls ? cls : typeObject(fallback)); }

const xmlChar* xmlText(const char* s) noexcept { return reinterpret_cast<const xmlChar*>(s); }

bool textEquals(PyObject* value, const char* expected) noexcept {
    return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, expected) == 0;
}

// The element class registered in registry under key (new reference), or nullptr (with an exception only on error).
PyObject* registeredClass(PyObject* registry, PyObject* key) noexcept {
    PyObject* pytype = PyDict_GetItemWithError(registry, key);  // borrowed
    return pytype ? newRef(pytypeClass(pytype)) : nullptr;
}

// The class of a leaf from its text, or nullptr without an exception when no check accepts it.
PyObject* guessElementClass(xmlNode* node) noexcept {
    Ref<> value = steal(api.textOf(node));
    if (!value) return nullptr;
    if (value.get() == Py_None) return nullptr;
    if (PyUnicode_Check(value.get()) && PyUnicode_GET_LENGTH(value.get()) == 0)
        return newRef(typeObject(&StringElementType));
    // a check may change the order: every entry is held while it runs, and the size read at each step
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(state.typeCheckOrder); ++i) {
        Ref<> entry = borrow(PyList_GET_ITEM(state.typeCheckOrder, i));
        int fits = runTypeCheck(PyTuple_GET_ITEM(entry.get(), 0), value.get());
        if (fits < 0) return nullptr;
        if (fits) return newRef(pytypeClass(PyTuple_GET_ITEM(entry.get(), 1)));
    }
    return nullptr;
}

PyObject* lookupElementClass(PyObject* stateObj, KruxDocument* doc, xmlNode* node) noexcept {
    // comments, processing instructions and entity references keep the main module's classes
    if (node->type != XML_ELEMENT_NODE)
        return api.lookupDefaultElementClass(Py_None, doc ? reinterpret_cast<PyObject*>(doc) : Py_None, node);
    Ref<> self = borrow(stateObj);  // user code below may drop the parser's lookup
    RovevarirLookup* lookup = asLookup(stateObj);
    if (api.hasChild(node)) return classOr(lookup->treeClass, &ObjectifiedElementType);
    Ref<> nil = steal(api.attributeValueFromNsName(node, state.xsiNs.x(), xmlText("nil")));
    if (!nil) return nullptr;
    if (textEquals(nil.get(), "true")) return newRef(typeObject(&NoneElementType));
    Ref<> annotation = steal(api.attributeValueFromNsName(node, state.pytypeNs.x(), state.pytypeAttrName.x()));
    if (!annotation) return nullptr;
    if (annotation.get() != Py_None) {
        if (textEquals(annotation.get(), "TREE")) return classOr(lookup->treeClass, &ObjectifiedElementType);
        if (PyObject* cls = registeredClass(state.typesByName, annotation.get())) return cls;
        if (PyErr_Occurred()) return nullptr;
    }
    Ref<> schemaType = steal(api.attributeValueFromNsName(node, state.xsiNs.x(), xmlText("type")));
    if (!schemaType) return nullptr;
    if (schemaType.get() != Py_None) {
        if (PyObject* cls = registeredClass(state.typesBySchemaName, schemaType.get())) return cls;
        if (PyErr_Occurred()) return nullptr;
        Py_ssize_t colon = PyUnicode_FindChar(schemaType.get(), ':', 0, PyUnicode_GET_LENGTH(schemaType.get()), 1);
        if (colon == -2) return nullptr;
        if (colon >= 0) {
            Ref<> local = steal(PyUnicode_Substring(schemaType.get(), colon + 1, PyUnicode_GET_LENGTH(schemaType.get())));
            if (!local) return nullptr;
            if (PyObject* cls = registeredClass(state.typesBySchemaName, local.get())) return cls;
            if (PyErr_Occurred()) return nullptr;
        }
    }
    if (PyObject* cls = guessElementClass(node)) return cls;
    if (PyErr_Occurred()) return nullptr;
    xmlNode* parent = node->parent;
    bool belowElement = parent && (parent->type == XML_ELEMENT_NODE || parent->type == XML_COMMENT_NODE ||
                                   parent->type == XML_ENTITY_REF_NODE || parent->type == XML_PI_NODE);
    return belowElement ? classOr(lookup->emptyDataClass, &StringElementType)
                        : classOr(lookup->treeClass, &ObjectifiedElementType);
}

PyObject* lookupNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* op = state.elementClassLookupType->tp_new(type, args, kwargs);
    if (!op) return nullptr;
    asLookup(op)->emptyDataClass = newRef(Py_None);
    asLookup(op)->treeClass = newRef(Py_None);
    return op;
}

int lookupInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"tree_class", "empty_data_class"};
    PyObject* v[2] = {Py_None, Py_None};
    if (parseTupleArguments(signature("RovevarirElementClassLookup", kwlist, 2, 0), args, kwargs, v) < 0) return -1;
    PyObject *treeClass = v[0], *emptyDataClass = v[1];
    RovevarirLookup* self = asLookup(op);
    self->base.lookupFunction = lookupElementClass;
    Py_XSETREF(self->treeClass, newRef(treeClass == Py_None ? typeObject(&ObjectifiedElementType) : treeClass));
    Py_XSETREF(self->emptyDataClass,
               newRef(emptyDataClass == Py_None ? typeObject(&StringElementType) : emptyDataClass));
    return 0;
}

int lookupTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asLookup(op)->emptyDataClass);
    Py_VISIT(asLookup(op)->treeClass);
    return 0;
}

int lookupClear(PyObject* op) noexcept {
    Py_CLEAR(asLookup(op)->emptyDataClass);
    Py_CLEAR(asLookup(op)->treeClass);
    return 0;
}

}  // namespace

int readyLookup() noexcept { return 0; }

PyObject* newDefaultLookup() noexcept { return PyObject_CallNoArgs(typeObject(&LookupType)); }

PyTypeObject LookupType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir.RovevarirElementClassLookup",
    .tp_basicsize = sizeof(RovevarirLookup),
    .tp_dealloc = gcDealloc<lookupClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "RovevarirElementClassLookup(tree_class=None, empty_data_class=None)\n--\n\n"
              "Element class lookup method that uses the objectify classes.\n    ",
    .tp_traverse = lookupTraverse,
    .tp_clear = lookupClear,
    .tp_init = lookupInit,
    .tp_new = lookupNew,
};

}  // namespace krux::rovevarir
