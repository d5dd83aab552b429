// _Attrib: a mapping view of an element's attributes that reads the live node.
#include "arbo/tree/idrecords.h"
#include "arbo/tree/docguard.h"
#include "core/args.h"
#include "arbo/tree/attrib.h"

#include <libxml/tree.h>

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/element_edit.h"
#include "arbo/base/startup.h"
#include "arbo/tree/proxy.h"
#include "core/compat_python.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/dicthold.h"

namespace krux {

namespace msg {
// Messages worded like the interpreter's own argument and unpacking errors; %zd takes the
// Py_ssize_t argument count and %d the int index where unpacking stopped.
constexpr char kPopAtMost[] = "pop expected at most 2 arguments, got %zd";
constexpr char kPopAtLeast[] = "pop expected at least 1 argument, got 0";
constexpr char kUnpackNonIterable[] = "cannot unpack non-iterable %.200s object";
// The count is the number of items already taken, so unpacking a one-item tuple fails at index 1
// and reports "expected 2, got 1".
constexpr char kUnpackTooFew[] = "not enough values to unpack (expected 2, got %d)";
constexpr char kUnpackTooMany[] = "too many values to unpack (expected 2)";
}  // namespace msg

namespace {

// Used only from this type's slots and methods, whose self is always an _Attrib.
KruxAttrib* asAttrib(PyObject* op) noexcept { return reinterpret_cast<KruxAttrib*>(op); }

// The element behind the view, asserted valid; nullptr with an exception.
KruxElement* validElement(PyObject* op) noexcept {
    KruxElement* element = asAttrib(op)->element;
    // A view made by __new__ without __init__, or one the collector has cleared, has no element;
    // that is reported as an AssertionError instead of being dereferenced.
    if (!element) {
        PyErr_SetString(PyExc_AssertionError, "invalid _Attrib proxy");
        return nullptr;
    }
    // assertValidNode signals an invalid node by a negative result with its exception already set,
    // so nothing more is raised here.
    return assertValidNode(element) < 0 ? nullptr : element;
}

PyObject* attribNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    // An explicit null is what dealloc, clear and validElement treat as "no element yet", so a
    // view that is never initialised can still be destroyed.
    if (op) asAttrib(op)->element = nullptr;
    return op;
}

int attribInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const names[] = {"element"};
    static constexpr Signature sig = signature("_Attrib", names, 1, 1);
    PyObject* element = nullptr;
    // Exactly one argument, named element, positional or keyword.
    if (parseTupleArguments(sig, args, kwargs, &element) < 0) return -1;
    if (checkArgumentType(sig, 0, element, &KruxElementType) < 0) return -1;
    // The node is checked before any reference is taken, so a failed __init__ leaves the view as
    // it was.
    if (assertValidNode(reinterpret_cast<KruxElement*>(element)) < 0) return -1;
    Py_INCREF(element);
    // Py_XSETREF stores the new element before releasing any previous one, so calling __init__
    // again rebinds the view.
    Py_XSETREF(asAttrib(op)->element, reinterpret_cast<KruxElement*>(element));
    return 0;
}

void attribDealloc(PyObject* op) noexcept {
    // Untracked first so the collector never visits the object while its reference is being
    // cleared.
    PyObject_GC_UnTrack(op);
    Py_CLEAR(asAttrib(op)->element);
    Py_TYPE(op)->tp_free(op);
}

int attribTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    // The element is the only object the view references, so it is the only one visited.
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
    // Selector 3 collects (name, value) pairs, which are merged into a temporary dict so the repr
    // reads like a dict's.
    Ref<> items = steal(collectAttributes(element->node, 3, element->document));
    if (!items) return nullptr;
    Ref<> dict = steal(PyDict_New());
    if (!dict || PyDict_MergeFromSeq2(dict.get(), items.get(), 1) < 0) return nullptr;
    return PyObject_Repr(dict.get());
}

PyObject* attribSubscript(PyObject* op, PyObject* key) noexcept {
    KruxElement* element = validElement(op);
    if (!element) return nullptr;
    // With a nullptr default, a missing attribute gives nullptr with no exception set; an
    // exception that is already set, such as one for a bad key, is passed through instead of
    // becoming KeyError.
    PyObject* value = getNodeAttributeValue(element->node, key, nullptr);
    if (!value && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return value;
}

Py_ssize_t attribLength(PyObject* op) noexcept {
    KruxElement* element = validElement(op);
    if (!element) return -1;
    Py_ssize_t count = 0;
    // Only XML_ATTRIBUTE_NODE entries count; any other node type in the list is skipped, as in
    // __bool__ and the iterator.
    for (xmlAttr* a = elementAttributes(element->node); a; a = a->next)
        if (a->type == XML_ATTRIBUTE_NODE) ++count;
    return count;
}

int attribContains(PyObject* op, PyObject* key) noexcept {
    KruxElement* element = validElement(op);
    if (!element) return -1;
    PyObject *rawNs, *rawName;
    // splitNsTag yields new references to the namespace (bytes, or None for none) and the local
    // name (bytes); the Refs release both on every return.
    if (splitNsTag(key, &rawNs, &rawName) < 0) return -1;
    Ref<> ns = steal(rawNs);
    Ref<> name = steal(rawName);
    // None becomes a null href, which looks up only an attribute with no namespace.
    const xmlChar* href = ns.get() == Py_None ? nullptr : reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(ns.get()));
    bool failed;
    if (lookUpAttribute(element->node, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name.get())), href, &failed))
        return 1;
    // A null result alone is ambiguous; failed tells an allocation failure apart from "not
    // present", and only the failure raises.
    if (failed) raiseNoMemory();
    return failed ? -1 : 0;
}

// Selector 1 collects names, 2 values and 3 (name, value) pairs, as the keys, values and items
// methods below use them.
PyObject* attribCollect(PyObject* op, int selector) noexcept {
    KruxElement* element = validElement(op);
    if (!element) return nullptr;
    return collectAttributes(element->node, selector, element->document);
}

PyObject* attribIter(PyObject* op) noexcept {
    // Iterates over a snapshot of the names taken now, so attributes added or removed later do not
    // change this iteration.
    Ref<> keys = steal(attribCollect(op, 1));
    if (!keys) return nullptr;
    return PyObject_GetIter(keys.get());
}

PyObject* attribKeys(PyObject* op, PyObject*) noexcept { return attribCollect(op, 1); }
PyObject* attribValues(PyObject* op, PyObject*) noexcept { return attribCollect(op, 2); }
PyObject* attribItems(PyObject* op, PyObject*) noexcept { return attribCollect(op, 3); }

PyObject* attribGet(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"key", "default"};
    // default starts as None, which get() returns for a missing key; a passed default replaces it.
    PyObject* values[2] = {nullptr, Py_None};
    if (parseArguments(signature("get", names, 2, 1), args, nargs, kwnames, values) < 0) return nullptr;
    KruxElement* element = validElement(op);
    if (!element) return nullptr;
    return getNodeAttributeValue(element->node, values[0], values[1]);
}

// ---- changing the attributes ---------------------------------------------------------------------------

int attribAssSubscript(PyObject* op, PyObject* key, PyObject* value) noexcept {
    KruxElement* element = validElement(op);
    if (!element) return -1;
    // An own reference keeps the element alive through the edit, even if the view's reference is
    // replaced or cleared while Python code runs inside it.
    Ref<> keep = borrow(reinterpret_cast<PyObject*>(element));
    // A null value means del view[key].
    return value ? setAttributeValue(element, key, value) : delAttribute(element, key);
}

int attribBool(PyObject* op) noexcept {
    KruxElement* element = validElement(op);
    if (!element) return -1;
    for (xmlAttr* a = elementAttributes(element->node); a; a = a->next)
        if (a->type == XML_ATTRIBUTE_NODE) return 1;
    return 0;
}

// (key, value) from a pair-like item, with the interpreter's unpacking errors.
int unpackPair(PyObject* item, Ref<>* key, Ref<>* value) noexcept {
    // Mimics "k, v = item". Only the TypeError for a non-iterable is rewritten; any other failure
    // of iter() passes through unchanged.
    Ref<> it = steal(PyObject_GetIter(item));
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, msg::kUnpackNonIterable, Py_TYPE(item)->tp_name);
        return -1;
    }
    Ref<> parts[2];
    for (int i = 0; i < 2; ++i) {
        parts[i] = steal(PyIter_Next(it.get()));
        if (!parts[i]) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, msg::kUnpackTooFew, i);
            return -1;
        }
    }
    // A third item makes the pair too long; for ("a", "1", "x") this is where the error is raised.
    Ref<> extra = steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, msg::kUnpackTooMany);
        return -1;
    }
    // A null third step may mean that the item's iterator raised rather than ended; that error
    // wins over success.
    if (PyErr_Occurred()) return -1;
    *key = std::move(parts[0]);
    *value = std::move(parts[1]);
    return 0;
}

PyObject* attribUpdate(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"sequence_or_dict"};
    PyObject* values[1] = {};
    if (parseArguments(signature("update", names, 1, 1), args, nargs, kwnames, values) < 0) return nullptr;
    PyObject* arg = values[0];
    KruxElement* element = validElement(op);
    if (!element) return nullptr;
    Ref<> keep = borrow(reinterpret_cast<PyObject*>(element));
    // Dicts and other _Attrib views give their (key, value) items through compat::iterItems;
    // anything else is iterated directly and each element must unpack as a pair.
    Ref<> it = steal(PyDict_Check(arg) || Py_IS_TYPE(arg, &KruxAttribType) ? compat::iterItems(arg)
                                                                           : PyObject_GetIter(arg));
    if (!it) return nullptr;
    while (Ref<> item = steal(PyIter_Next(it.get()))) {
        Ref<> key, value;
        // Pairs are set one by one, so a failure partway leaves the earlier ones applied.
        if (unpackPair(item.get(), &key, &value) < 0) return nullptr;
        // user code may have run while iterating
        if (assertValidNode(element) < 0 || setAttributeValue(element, key.get(), value.get()) < 0) return nullptr;
    }
    // A null PyIter_Next ends the loop both at exhaustion and on error; only the error state tells
    // them apart.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* attribPop(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // pop(key, *default): only the key may come by keyword, and then alone
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        static const char* const names[] = {"key"};
        PyObject* key = nullptr;
        // A keyword alongside a default is always an error: if it is "key", the key was given
        // twice; otherwise the keyword is unknown.
        if (nargs > 1) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, 0);
            if (PyUnicode_CompareWithASCIIString(name, "key") == 0)
                PyErr_Format(PyExc_TypeError, argmsg::kMultipleValues, "pop", "key");
            else
                PyErr_Format(PyExc_TypeError, argmsg::kUnexpectedKeyword, "pop", name);
            return nullptr;
        }
        // Here at most one positional argument comes with the keyword, so the keyword must be key;
        // the parser reports any clash.
        if (parseArguments(signature("pop", names, 1, 1), args, nargs, kwnames, &key) < 0) return nullptr;
        PyObject* keyOnly[1] = {key};
        // Re-entered with the key as the only positional argument and no keywords, so the checks
        // below apply unchanged and no default exists.
        return attribPop(op, keyOnly, 1, nullptr);
    }
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, msg::kPopAtMost, nargs);
        return nullptr;
    }
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, msg::kPopAtLeast);
        return nullptr;
    }
    KruxElement* element = validElement(op);
    if (!element) return nullptr;
    Ref<> keep = borrow(reinterpret_cast<PyObject*>(element));
    // The value is read before the deletion so the attribute's value as it was is returned.
    Ref<> result = steal(getNodeAttributeValue(element->node, args[0], nullptr));
    if (!result) {
        if (PyErr_Occurred()) return nullptr;
        // A missing key with a default returns a new reference to that default, and nothing is
        // deleted.
        if (nargs == 2) return newRef(args[1]);
        PyErr_SetObject(PyExc_KeyError, args[0]);
        return nullptr;
    }
    // If the deletion fails, the value already read is dropped and nullptr is returned.
    if (delAttribute(element, args[0]) < 0) return nullptr;
    return result.release();
}

PyObject* attribClearMeth(PyObject* op, PyObject*) noexcept {
    KruxElement* element = validElement(op);
    if (!element) return nullptr;
    // The edit is entered for the element's document before the attribute list is touched; a
    // failure to enter leaves the attributes unchanged.
    DocumentEdit editing;
    if (editing.enterFor(element) < 0) return nullptr;
    if (xmlAttr* props = element->node->properties) {
        element->node->properties = nullptr;  // detached first: the list is freed as a whole
        // The attributes' ID records are dropped before the list is freed, so nothing is left
        // pointing into freed attributes.
        dropIdsOfAttributes(props);
        freeXmlPropList(props);
    }
    Py_RETURN_NONE;
}

PyObject* attribAsDict(PyObject* op) noexcept {
    // Builds a plain dict snapshot from the (name, value) pairs; later changes to the element do
    // not affect it.
    Ref<> items = steal(attribCollect(op, 3));
    if (!items) return nullptr;
    Ref<> dict = steal(PyDict_New());
    if (!dict || PyDict_MergeFromSeq2(dict.get(), items.get(), 1) < 0) return nullptr;
    return dict.release();
}

PyObject* attribCopy(PyObject* op, PyObject*) noexcept { return attribAsDict(op); }
PyObject* attribDeepcopy(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // memo is accepted for the protocol only; the deep copy is built exactly like the shallow one.
    PyObject* memo = nullptr;  // not used
    if (oneArgument("__deepcopy__", "memo", args, nargs, kwnames, &memo) < 0) return nullptr;
    return attribAsDict(op);
}

PyObject* attribHasKey(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* key = nullptr;
    if (oneArgument("has_key", "key", args, nargs, kwnames, &key) < 0) return nullptr;
    int found = attribContains(op, key);
    // -1 from the contains slot carries an exception; otherwise 0 or 1 becomes False or True.
    if (found < 0) return nullptr;
    return PyBool_FromLong(found);
}

PyObject* iterOver(PyObject* list) noexcept {
    // Takes ownership of a freshly collected sequence, or passes on the nullptr of a failed
    // collection; the iterator keeps its own reference after owned is released.
    if (!list) return nullptr;
    Ref<> owned = steal(list);
    return PyObject_GetIter(owned.get());
}

PyObject* attribIterkeys(PyObject* op, PyObject*) noexcept { return iterOver(attribCollect(op, 1)); }
PyObject* attribItervalues(PyObject* op, PyObject*) noexcept { return iterOver(attribCollect(op, 2)); }
PyObject* attribIteritems(PyObject* op, PyObject*) noexcept { return iterOver(attribCollect(op, 3)); }

// Compares as the dict of the current attributes; what cannot become a dict is not comparable.
PyObject* attribRichcompare(PyObject* op, PyObject* other, int cmp) noexcept {
    Ref<> one, two;
    {
        // The view becomes a dict through items(); other is used as-is if it is already a dict,
        // otherwise dict(other) is tried, so comparing with [("a", "1")] works like comparing with
        // {"a": "1"}.
        Ref<> items = steal(PyObject_CallMethod(op, "items", nullptr));
        if (items) one = steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), items.get()));
        if (one) two = PyDict_Check(other) ? borrow(other)
                                           : steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), other));
    }
    // When either conversion fails, two stays null. TypeError and ValueError (dict(5), or a
    // sequence whose items are not pairs) give NotImplemented, so Python falls back to the
    // reflected or identity comparison; other errors propagate.
    if (!two) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        return nullptr;
    }
    return PyObject_RichCompare(one.get(), two.get(), cmp);
}

// len(), view[key], assignment and deletion all go through the live node.
PyMappingMethods attribAsMapping = {
    .mp_length = attribLength,
    .mp_subscript = attribSubscript,
    .mp_ass_subscript = attribAssSubscript,
};

// Only the "in" test is provided as a sequence slot.
PySequenceMethods attribAsSequence = {
    .sq_contains = attribContains,
};

// Truth testing stops at the first attribute instead of counting them all.
PyNumberMethods attribAsNumber = {
    .nb_bool = attribBool,
};

// Each docstring's "name($self, ...)\n--\n\n" prefix is what CPython exposes as the method's text
// signature.
PyMethodDef attribMethods[] = {
    {"update", asCFunction(attribUpdate), METH_FASTCALL | METH_KEYWORDS,
     "update($self, sequence_or_dict)\n--\n\n"},
    {"pop", asCFunction(attribPop), kFastKeywords,
     "pop($self, key, *default)\n--\n\n"},
    {"clear", attribClearMeth, METH_NOARGS, "clear(self)\n--\n\n"},
    {"__copy__", attribCopy, METH_NOARGS, "__copy__(self)\n--\n\n"},
    {"__deepcopy__", asCFunction(attribDeepcopy), kFastKeywords, "__deepcopy__($self, memo)\n--\n\n"},
    {"get", asCFunction(attribGet), METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, default=None)\n--\n\n"},
    {"keys", attribKeys, METH_NOARGS, "keys(self)\n--\n\n"},
    {"iterkeys", attribIterkeys, METH_NOARGS, "iterkeys(self)\n--\n\n"},
    {"values", attribValues, METH_NOARGS, "values(self)\n--\n\n"},
    {"itervalues", attribItervalues, METH_NOARGS, "itervalues(self)\n--\n\n"},
    {"items", attribItems, METH_NOARGS, "items(self)\n--\n\n"},
    {"iteritems", attribIteritems, METH_NOARGS, "iteritems(self)\n--\n\n"},
    {"has_key", asCFunction(attribHasKey), kFastKeywords, "has_key($self, key)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- _AttribIterator ----------------------------------------------------------------------------------

struct KruxAttribIterator {
    // Walks the live attribute list instead of a snapshot: each step looks up the noted attribute
    // again by name and namespace.
    PyObject_HEAD
    KruxElement* element;  // strong, or nullptr once exhausted
    // The attribute to yield next, by name: Python code runs between steps and may free it, and a new
    // attribute may take its address, so no pointer to it is kept.
    PyObject* nextName;    // strong: bytes, its local name, or nullptr at the end
    // The null href marks an attribute with no namespace; a null nextName, not a null href, marks
    // the end.
    PyObject* nextHref;    // strong: bytes, its namespace URI, or nullptr for none
    // 1 yields names, 2 yields values, and any other value yields (name, value) tuples.
    int selector;
};

KruxAttribIterator* asIterator(PyObject* op) noexcept { return reinterpret_cast<KruxAttribIterator*>(op); }

PyObject* attribIteratorNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // The fields are nulled explicitly, so an iterator made directly through this type has no
    // element and ends at its first step.
    PyObject* op = type->tp_alloc(type, 0);
    if (op) {
        asIterator(op)->element = nullptr;
        asIterator(op)->nextName = nullptr;
        asIterator(op)->nextHref = nullptr;
        asIterator(op)->selector = 0;
    }
    return op;
}

void attribIteratorDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    // Every owned reference is released, including the noted name and namespace, which clear
    // leaves alone.
    Py_CLEAR(asIterator(op)->element);
    Py_CLEAR(asIterator(op)->nextName);
    Py_CLEAR(asIterator(op)->nextHref);
    Py_TYPE(op)->tp_free(op);
}

int attribIteratorTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    // Only the element is visited; the noted name and namespace are bytes objects, which cannot
    // take part in reference cycles.
    Py_VISIT(reinterpret_cast<PyObject*>(asIterator(op)->element));
    return 0;
}

int attribIteratorClear(PyObject* op) noexcept {
    // Once the element is cleared, the next step finds nothing and ends the iteration.
    Py_CLEAR(asIterator(op)->element);
    return 0;
}

// A null href stands for "no namespace" throughout the iterator.
const xmlChar* attributeHref(const xmlAttr* attr) noexcept { return attr->ns ? attr->ns->href : nullptr; }

// Notes the first attribute from attr on as the one to yield next (none: the end); -1 with MemoryError.
int rememberNext(KruxAttribIterator* self, xmlAttr* attr) noexcept {
    while (attr && attr->type != XML_ATTRIBUTE_NODE) attr = attr->next;
    // The old note is dropped before anything new is stored, so running off the end leaves both
    // fields null, which marks the end.
    Py_CLEAR(self->nextName);
    Py_CLEAR(self->nextHref);
    if (!attr) return 0;
    self->nextName = PyBytes_FromString(reinterpret_cast<const char*>(attr->name));
    if (!self->nextName) return -1;
    if (const xmlChar* href = attributeHref(attr)) {
        self->nextHref = PyBytes_FromString(reinterpret_cast<const char*>(href));
        if (!self->nextHref) return -1;
    }
    return 0;
}

// The element's attribute noted as the next one, or nullptr when it has gone since.
xmlAttr* noted(KruxAttribIterator* self, xmlNode* node) noexcept {
    // nextName is never null here: the only caller checks it first.
    const auto* name = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(self->nextName));
    const auto* href = self->nextHref ? reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(self->nextHref)) : nullptr;
    for (xmlAttr* a = elementAttributes(node); a; a = a->next) {
        if (a->type != XML_ATTRIBUTE_NODE || !xmlStrEqual(a->name, name)) continue;
        const xmlChar* h = attributeHref(a);
        // Namespaces must match both ways: with no noted href, only an attribute without a
        // namespace matches, and with one, only an attribute with an equal href does.
        if (href ? h && xmlStrEqual(h, href) : !h) return a;
    }
    return nullptr;
}

PyObject* attribIteratorNext(PyObject* op) noexcept {
    KruxAttribIterator* self = asIterator(op);
    KruxElement* element = self->element;
    // an attribute removed since the last step is never followed: the iteration ends there
    xmlAttr* attr = element && element->node && self->nextName ? noted(self, element->node) : nullptr;
    // For attributes a, b and c, deleting b after a has been yielded ends the iteration at b; c is
    // not reached. All references are dropped, so later calls end at once without touching the
    // element.
    if (!attr) {
        Py_CLEAR(self->nextName);
        Py_CLEAR(self->nextHref);
        Py_CLEAR(self->element);
        return nullptr;
    }
    // The successor is noted before this attribute's name or value is built, so the walk can
    // resume by name on the next call.
    if (rememberNext(self, attr->next) < 0) return nullptr;
    xmlNode* node = element->node;
    // Names come from documentNamespacedName, so their form follows the element's document.
    if (self->selector == 1) return documentNamespacedName(element->document, reinterpret_cast<xmlNode*>(attr));
    if (self->selector == 2) return attributeValue(node, attr);
    Ref<> name = steal(documentNamespacedName(element->document, reinterpret_cast<xmlNode*>(attr)));
    if (!name) return nullptr;
    Ref<> value = steal(attributeValue(node, attr));
    if (!value) return nullptr;
    // Name and value are built separately and packed, so a failure in either returns nullptr
    // without yielding a half-built pair.
    return PyTuple_Pack(2, name.get(), value.get());
}

}  // namespace

// Without Py_TPFLAGS_BASETYPE the iterator cannot be subclassed; tp_iter returns the iterator
// itself.
PyTypeObject KruxAttribIteratorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._AttribIterator",
    .tp_basicsize = sizeof(KruxAttribIterator),
    .tp_dealloc = attribIteratorDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Attribute iterator - for internal use only!\n    ",
    .tp_traverse = attribIteratorTraverse,
    .tp_clear = attribIteratorClear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = attribIteratorNext,
    .tp_new = attribIteratorNew,
};

PyObject* attributeIteratorFactory(KruxElement* element, int selector) noexcept {
    // The element is checked before anything is allocated, so an invalid element gives no iterator
    // at all.
    if (assertValidNode(element) < 0) return nullptr;
    PyObject* op = attribIteratorNew(&KruxAttribIteratorType, nullptr, nullptr);
    if (!op) return nullptr;
    KruxAttribIterator* self = asIterator(op);
    Py_INCREF(element);
    self->element = element;
    self->selector = selector;
    // The first attribute is noted now; an element without attributes yields an iterator that is
    // already at its end.
    if (rememberNext(self, elementAttributes(element->node)) < 0) {
        // Dropping the half-built iterator runs its dealloc, which releases the element and any
        // note it had made.
        Py_DECREF(op);
        return nullptr;
    }
    return op;
}

namespace {

}  // namespace

// The view is unhashable; equality goes through attribRichcompare and iteration through a snapshot
// of the names.
PyTypeObject KruxAttribType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._Attrib",
    .tp_basicsize = sizeof(KruxAttrib),
    .tp_dealloc = attribDealloc,
    .tp_repr = attribRepr,
    .tp_as_number = &attribAsNumber,
    .tp_as_sequence = &attribAsSequence,
    .tp_as_mapping = &attribAsMapping,
    .tp_hash = PyObject_HashNotImplemented,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A dict-like proxy for the ``Element.attrib`` property.\n    ",
    .tp_traverse = attribTraverse,
    .tp_clear = attribClear,
    .tp_richcompare = attribRichcompare,
    .tp_iter = attribIter,
    .tp_methods = attribMethods,
    .tp_init = attribInit,
    .tp_new = attribNew,
};

// A C-side constructor that skips argument parsing but checks the element just as __init__ does.
PyObject* newAttrib(KruxElement* element) noexcept {
    if (assertValidNode(element) < 0) return nullptr;
    PyObject* op = attribNew(&KruxAttribType, nullptr, nullptr);
    if (!op) return nullptr;
    Py_INCREF(element);
    asAttrib(op)->element = element;
    return op;
}

int readyAttribType(PyObject* module) noexcept {
    // The attribute view is readied first, then the iterator; the first failure stops the step.
    if (readyType(module, &KruxAttribType, nullptr, true) < 0) return -1;
    return readyType(module, &KruxAttribIteratorType, nullptr, false);
}

int registerAttribAsMapping(PyObject*) noexcept {
    Ref<> mapping = steal(importFrom("collections.abc", "MutableMapping"));
    if (!mapping) return -1;
    // register makes isinstance(view, MutableMapping) true without adding any of the ABC's mixin
    // methods to the type.
    Ref<> result = steal(PyObject_CallMethod(mapping.get(), "register", "O", reinterpret_cast<PyObject*>(&KruxAttribType)));
    return result ? 0 : -1;
}

}  // namespace krux
