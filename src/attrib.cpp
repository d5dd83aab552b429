// _Attrib: a mapping view of an element's attributes that reads the live node.
#include "attrib.h"

#include <libxml/tree.h>

#include "apihelpers.h"
#include "module.h"
#include "proxy.h"
#include "ref.h"

namespace krux {

namespace {

KruxAttrib* asAttrib(PyObject* op) noexcept { return reinterpret_cast<KruxAttrib*>(op); }

// The element behind the view, asserted valid; nullptr with an exception.
KruxElement* validElement(PyObject* op) noexcept {
    // A view made through __new__ without __init__ still has element nullptr; that case raises
    // AssertionError here instead of reaching the node below. A non-null element is then checked
    // with assertValidNode, and a negative result returns nullptr with its exception set.
    KruxElement* element = asAttrib(op)->element;
    if (!element) {
        PyErr_SetString(PyExc_AssertionError, "invalid _Attrib proxy");
        return nullptr;
    }
    return assertValidNode(element) < 0 ? nullptr : element;
}

// The element starts as nullptr so that validElement, traverse, clear and dealloc all see a
// defined value if __init__ is never called.
PyObject* attribNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (op) asAttrib(op)->element = nullptr;
    return op;
}

int attribInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"element", nullptr};
    PyObject* element;
    // The O! format accepts only instances of KruxElementType or its subclasses; anything else
    // fails here with the parser's TypeError.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!:_Attrib", const_cast<char**>(keywords), &KruxElementType,
                                     &element))
        return -1;
    // Checked before any reference changes, so a failed check leaves the view bound to its earlier
    // element, if it had one.
    if (assertValidNode(reinterpret_cast<KruxElement*>(element)) < 0) return -1;
    Py_INCREF(element);
    // Py_XSETREF releases any previous element, so calling __init__ again rebinds the view instead
    // of leaking the old reference.
    Py_XSETREF(asAttrib(op)->element, reinterpret_cast<KruxElement*>(element));
    return 0;
}

void attribDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    Py_CLEAR(asAttrib(op)->element);
    Py_TYPE(op)->tp_free(op);
}

int attribTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<PyObject*>(asAttrib(op)->element));
    return 0;
}

int attribClear(PyObject* op) noexcept {
    Py_CLEAR(asAttrib(op)->element);
    return 0;
}

PyObject* attribRepr(PyObject* op) noexcept {
    KruxElement* element = validElement(op);
    if (!element) return nullptr;
    // Selector 3 is the one items() uses; the pairs are merged into a fresh dict with override on,
    // so a repeated key keeps its last value, and the repr shows that dict as a snapshot.
    Ref<> items = steal(collectAttributes(element->node, 3));
    if (!items) return nullptr;
    Ref<> dict = steal(PyDict_New());
    if (!dict || PyDict_MergeFromSeq2(dict.get(), items.get(), 1) < 0) return nullptr;
    return PyObject_Repr(dict.get());
}

PyObject* attribSubscript(PyObject* op, PyObject* key) noexcept {
    KruxElement* element = validElement(op);
    if (!element) return nullptr;
    // With a nullptr default, a missing attribute comes back as nullptr with no exception set;
    // that case becomes KeyError(key), while an error already set is passed on unchanged.
    PyObject* value = getNodeAttributeValue(element->node, key, nullptr);
    if (!value && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return value;
}

Py_ssize_t attribLength(PyObject* op) noexcept {
    KruxElement* element = validElement(op);
    if (!element) return -1;
    Py_ssize_t count = 0;
    // Counted anew on each call by walking the node's properties list, keeping only entries whose
    // type is XML_ATTRIBUTE_NODE.
    for (xmlAttr* a = element->node->properties; a; a = a->next)
        if (a->type == XML_ATTRIBUTE_NODE) ++count;
    return count;
}

int attribContains(PyObject* op, PyObject* key) noexcept {
    KruxElement* element = validElement(op);
    if (!element) return -1;
    PyObject *rawNs, *rawName;
    // splitNsTag hands back two new references, which the Refs below own, so any early return
    // releases them; ns is None or bytes and name is bytes, as the PyBytes_AS_STRING calls rely
    // on.
    if (splitNsTag(key, &rawNs, &rawName) < 0) return -1;
    Ref<> ns = steal(rawNs);
    Ref<> name = steal(rawName);
    // The result is 1 when libxml2 finds the attribute and 0 otherwise.
    const xmlChar* href = ns.get() == Py_None ? nullptr : reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(ns.get()));
    return xmlHasNsProp(element->node, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name.get())), href) != nullptr;
}

PyObject* attribCollect(PyObject* op, int selector) noexcept {
    KruxElement* element = validElement(op);
    if (!element) return nullptr;
    return collectAttributes(element->node, selector);
}

PyObject* attribIter(PyObject* op) noexcept {
    // Iterates over a list of keys taken now, so changing attributes during the loop does not
    // alter what it yields.
    Ref<> keys = steal(attribCollect(op, 1));
    if (!keys) return nullptr;
    return PyObject_GetIter(keys.get());
}

PyObject* attribKeys(PyObject* op, PyObject*) noexcept { return attribCollect(op, 1); }
PyObject* attribValues(PyObject* op, PyObject*) noexcept { return attribCollect(op, 2); }
PyObject* attribItems(PyObject* op, PyObject*) noexcept { return attribCollect(op, 3); }

PyObject* attribGet(PyObject* op, PyObject* args) noexcept {
    PyObject* key;
    PyObject* dflt = Py_None;
    // Arguments are unpacked before the view is checked, so a wrong argument count raises
    // TypeError even on an invalid view; default is None unless given.
    if (!PyArg_UnpackTuple(args, "get", 1, 2, &key, &dflt)) return nullptr;
    KruxElement* element = validElement(op);
    if (!element) return nullptr;
    return getNodeAttributeValue(element->node, key, dflt);
}

PyMappingMethods attribAsMapping = {
    .mp_length = attribLength,
    .mp_subscript = attribSubscript,
};

PySequenceMethods attribAsSequence = {
    .sq_contains = attribContains,
};

PyMethodDef attribMethods[] = {
    {"get", attribGet, METH_VARARGS, "get(self, key, default=None)\n--\n\n"},
    {"keys", attribKeys, METH_NOARGS, "keys(self)\n--\n\n"},
    {"values", attribValues, METH_NOARGS, "values(self)\n--\n\n"},
    {"items", attribItems, METH_NOARGS, "items(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject KruxAttribType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._Attrib",
    .tp_basicsize = sizeof(KruxAttrib),
    .tp_dealloc = attribDealloc,
    .tp_repr = attribRepr,
    .tp_as_sequence = &attribAsSequence,
    .tp_as_mapping = &attribAsMapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A dict-like proxy for the ``Element.attrib`` property.\n    ",
    .tp_traverse = attribTraverse,
    .tp_clear = attribClear,
    .tp_iter = attribIter,
    .tp_methods = attribMethods,
    .tp_init = attribInit,
    .tp_new = attribNew,
};

PyObject* newAttrib(KruxElement* element) noexcept {
    if (assertValidNode(element) < 0) return nullptr;
    // Goes through attribNew instead of calling the type, so __init__ does not run; the element is
    // set directly with its own new reference.
    PyObject* op = attribNew(&KruxAttribType, nullptr, nullptr);
    if (!op) return nullptr;
    Py_INCREF(element);
    asAttrib(op)->element = element;
    return op;
}

int readyAttribType(PyObject* module) noexcept { return readyType(module, &KruxAttribType, nullptr, true); }

int registerAttribAsMapping(PyObject*) noexcept {
    Ref<> mapping = steal(importFrom("collections.abc", "MutableMapping"));
    if (!mapping) return -1;
    // After this, isinstance and issubclass checks against MutableMapping succeed for _Attrib; the
    // return value of register is only used to detect failure.
    Ref<> result = steal(PyObject_CallMethod(mapping.get(), "register", "O", reinterpret_cast<PyObject*>(&KruxAttribType)));
    return result ? 0 : -1;
}

}  // namespace krux
