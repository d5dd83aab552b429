// xml:id support: _IDDict, the read-only mapping over the ID table libxml2 keeps for a document, and the
// module functions XMLID, XMLDTDID and parseid.
#include "arbo/parse/xmlid.h"

#include <libxml/hash.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xpath.h>

#include <cstring>
#include <utility>

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/idrecords.h"
#include "core/args.h"
#include "arbo/lookup/classlookup.h"
#include "core/compat_libxml.h"
#include "arbo/tree/elementtree.h"
#include "core/growable.h"
#include "krux/arbo.h"
#include "arbo/base/startup.h"
#include "arbo/parse/parser.h"
#include "arbo/tree/proxy.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/treewalk.h"

namespace krux {

namespace msg {
constexpr char kNoIdDict[] = "No ID dictionary available.";
constexpr char kKeyNotFound[] = "key not found.";
constexpr char kIdAttrNotFound[] = "ID attribute not found.";
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
}  // namespace msg

extern PyTypeObject KruxIDDictType;

namespace {

// ---- the document's ID table ----------------------------------------------------------------------

// Calls f(element) for every element reachable from the document node, in document order, until f
// returns true; true when it did. Iterative: deep trees must not exhaust the C stack.
template <typename F>
bool anyElement(xmlDoc* doc, F&& f) noexcept {
    return walkSubtree<kWalkElementsBelow>(reinterpret_cast<xmlNode*>(doc), [&](xmlNode* node) { return !f(node); });
}

// Every attribute of the document's elements that libxml2 marked as an ID; false when memory ran out.
bool liveIdAttributes(xmlDoc* doc, PointerTable<xmlAttr>& live) noexcept {
    bool ok = true;
    anyElement(doc, [&](xmlNode* element) {
        for (xmlAttr* a = element->properties; a; a = a->next)
            if (compat::attrType(a) == XML_ATTRIBUTE_ID && live.add(a) < 0) ok = false;
        return !ok;
    });
    return ok;
}

// The valid entries of an ID table, in scan order: each value is copied (the table's key dies with its
// record) into one text block, NUL-terminated, at `offset`.
struct IdEntries {
    struct Entry {
        size_t offset;        // of the value in `text`
        const xmlAttr* attr;  // owned by the document; verified again before use
    };
    GrowableArray<Entry> entries;
    GrowableArray<char> text;
    const char* value(const Entry& entry) const noexcept { return text.data() + entry.offset; }
};

// Collects the table's valid entries; -1 with MemoryError. No Python runs during the scan, so nothing can
// change the table under libxml2's iteration; the scanner itself only copies and never fails loudly.
int validIdEntries(xmlDoc* doc, xmlHashTable* table, IdEntries& out) noexcept {
    struct Scan {
        PointerTable<xmlAttr> live;
        IdEntries* out;
        xmlDoc* doc;
        bool failed;
    } scan{{}, &out, doc, false};
    if (!liveIdAttributes(doc, scan.live)) {
        raiseNoMemory();
        return -1;
    }
    xmlHashScan(
        table,
        [](void* payload, void* data, const xmlChar* name) noexcept {
            auto* s = static_cast<Scan*>(data);
            auto* id = static_cast<xmlID*>(payload);
            if (s->failed || !id || !name || !id->attr || !s->live.contains(id->attr) ||
                !idKeyIs(id->attr, name))
                return;
            size_t offset = s->out->text.size();
            const char* value = reinterpret_cast<const char*>(name);
            if (!s->out->text.append(value, std::strlen(value) + 1) || !s->out->entries.push({offset, id->attr}))
                s->failed = true;
        },
        &scan);
    if (scan.failed) {
        raiseNoMemory();
        return -1;
    }
    return 0;
}

// ---- _IDDict --------------------------------------------------------------------------------------

struct KruxIDDict;

struct IDDictOps {                                // slot order is ABI: append, never reorder
    PyObject* (*buildKeys)(KruxIDDict* self);     // new list, or nullptr with an exception
    PyObject* (*buildItems)(KruxIDDict* self);    // new list, or nullptr with an exception
};

struct KruxIDDict {
    PyObject_HEAD
    const IDDictOps* ops;
    PyObject* document;  // strong: the _Document, or None before __init__
    PyObject* keys;      // strong: list of str, or None until first built
    PyObject* items;     // strong: list of (str, element), or None until first built
};
static_assert(offsetof(KruxIDDict, ops) == sizeof(PyObject));

// The document and its ID table, or nullptr with ValueError (also for an object never initialised).
KruxDocument* idDictDocument(KruxIDDict* self, xmlHashTable** table) noexcept {
    PyObject* doc = self->document;
    if (!doc || !isDocument(doc) || !collectsIds(reinterpret_cast<KruxDocument*>(doc)->xmlDocument)) {
        PyErr_SetString(PyExc_ValueError, msg::kNoIdDict);
        return nullptr;
    }
    auto* document = reinterpret_cast<KruxDocument*>(doc);
    *table = static_cast<xmlHashTable*>(document->xmlDocument->ids);  // (none until the first ID is filed)
    return document;
}

PyObject* idDictBuildKeys(KruxIDDict* self) noexcept {
    xmlHashTable* table;
    KruxDocument* document = idDictDocument(self, &table);
    if (!document) return nullptr;
    Ref<> list = steal(PyList_New(0));
    if (!list) return nullptr;
    IdEntries found;
    if (validIdEntries(document->xmlDocument, table, found) < 0) return nullptr;
    for (const IdEntries::Entry& entry : found.entries) {
        Ref<> key = steal(funicode(reinterpret_cast<const xmlChar*>(found.value(entry))));
        if (!key || PyList_Append(list.get(), key.get()) < 0) return nullptr;  // never a short list
    }
    return list.release();
}

PyObject* idDictBuildItems(KruxIDDict* self) noexcept {
    xmlHashTable* table;
    KruxDocument* document = idDictDocument(self, &table);
    if (!document) return nullptr;
    Ref<> docRef = borrow(reinterpret_cast<PyObject*>(document));
    Ref<> list = steal(PyList_New(0));
    if (!list) return nullptr;
    // The elements are taken first, while no Python code runs, and only then get their proxies (ProxyBatch):
    // a class lookup, _init() or finaliser may free or move any of them, and the list holds what the table
    // named when it was read; nothing remembered is looked for again afterwards.
    IdEntries found;
    Ref<> taken = steal(PyList_New(0));
    if (!taken) return nullptr;
    {
        ProxyBatch batch;
        if (validIdEntries(document->xmlDocument, table, found) < 0) return nullptr;
        // loop invariant: no Python code has run since the scan, so each entry's attribute is a live ID
        // attribute of an element of the document's tree
        for (const IdEntries::Entry& entry : found.entries) {
            Ref<> item = steal(batch.take(document, entry.attr->parent));
            if (!item || PyList_Append(taken.get(), item.get()) < 0) return nullptr;
        }
    }
    for (size_t i = 0; i < found.entries.size(); ++i) {
        const auto* value = reinterpret_cast<const xmlChar*>(found.value(found.entries[i]));
        Ref<> key = steal(funicode(value));
        if (!key) return nullptr;
        // a failed class lookup, _init() or allocation fails the whole call: never a short list
        Ref<> proxy = steal(proxyOfTaken(PyList_GET_ITEM(taken.get(), static_cast<Py_ssize_t>(i))));
        if (!proxy) return nullptr;
        // (an XInclude run meanwhile may have made an include element its start marker: no ID's element then)
        const xmlNode* node = reinterpret_cast<KruxElement*>(proxy.get())->node;
        if (!node || node->type != XML_ELEMENT_NODE) continue;
        Ref<> pair = steal(PyTuple_Pack(2, key.get(), proxy.get()));
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.release();
}

constexpr IDDictOps kIdDictOps = {idDictBuildKeys, idDictBuildItems};

inline const IDDictOps* idDictOps(KruxIDDict* self) noexcept { return self->ops ? self->ops : &kIdDictOps; }

// The list in *slot, built afresh at every use: the tree may have changed since the last one, and the keys,
// the items and the lookups must all tell of the same IDs.
PyObject* cachedList(KruxIDDict* self, PyObject** slot, PyObject* (*build)(KruxIDDict*)) noexcept {
    Ref<> built = steal(build(self));
    if (!built) return nullptr;
    PyObject* old = std::exchange(*slot, built.release());
    Py_XDECREF(old);  // the list of the previous use: whoever still iterates it holds their own reference
    return *slot;
}

PyObject* idDictKeysList(KruxIDDict* self) noexcept {  // borrowed
    return cachedList(self, &self->keys, idDictOps(self)->buildKeys);
}

PyObject* idDictItemsList(KruxIDDict* self) noexcept {  // borrowed
    return cachedList(self, &self->items, idDictOps(self)->buildItems);
}

int setIdDictDocument(KruxIDDict* self, PyObject* arbo) noexcept {
    Ref<> document = steal(reinterpret_cast<PyObject*>(documentOrRaise(arbo)));
    if (!document) return -1;
    if (!collectsIds(reinterpret_cast<KruxDocument*>(document.get())->xmlDocument)) {
        PyErr_SetString(PyExc_ValueError, msg::kNoIdDict);
        return -1;
    }
    // swap in the new state first, drop the old references last: a __del__ may re-enter
    PyObject* oldDoc = std::exchange(self->document, document.release());
    PyObject* oldKeys = std::exchange(self->keys, newRef(Py_None));
    PyObject* oldItems = std::exchange(self->items, newRef(Py_None));
    Py_XDECREF(oldDoc);
    Py_XDECREF(oldKeys);
    Py_XDECREF(oldItems);
    return 0;
}

PyObject* newIdDict(PyObject* arbo) noexcept {
    Ref<> self = steal(KruxIDDictType.tp_alloc(&KruxIDDictType, 0));
    if (!self) return nullptr;
    auto* dict = reinterpret_cast<KruxIDDict*>(self.get());
    dict->ops = &kIdDictOps;
    dict->document = newRef(Py_None);
    dict->keys = newRef(Py_None);
    dict->items = newRef(Py_None);
    if (setIdDictDocument(dict, arbo) < 0) return nullptr;
    return self.release();
}

// The element for an ID, or nullptr with KeyError (or the conversion's error).
PyObject* idDictLookup(KruxIDDict* self, PyObject* key) noexcept {
    xmlHashTable* table;
    KruxDocument* document = idDictDocument(self, &table);
    if (!document) return nullptr;
    Ref<> docRef = borrow(reinterpret_cast<PyObject*>(document));
    Ref<> id = steal(utf8(key));
    if (!id) return nullptr;
    auto* record = static_cast<xmlID*>(
        xmlHashLookup(table, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(id.get()))));
    if (!record) {
        PyErr_SetString(PyExc_KeyError, msg::kKeyNotFound);
        return nullptr;
    }
    // the record may point at an attribute that moved away or was freed: find it in the tree first
    xmlNode* element = elementOfIdRecord(document->xmlDocument, record->attr,
                                            reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(id.get())));
    if (!element) {
        PyErr_SetString(PyExc_KeyError, msg::kIdAttrNotFound);
        return nullptr;
    }
    return elementFactory(document, element);
}

int idDictContainsKey(KruxIDDict* self, PyObject* key) noexcept {
    xmlHashTable* table;
    KruxDocument* document = idDictDocument(self, &table);
    if (!document) return -1;
    Ref<> id = steal(utf8(key));
    if (!id) return -1;
    auto* record = static_cast<xmlID*>(
        xmlHashLookup(table, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(id.get()))));
    // the same test as the lookup's: an ID is in the mapping when its element is in the tree
    return record && elementOfIdRecord(document->xmlDocument, record->attr,
                                          reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(id.get())))
               ? 1
               : 0;
}

// ---- slots ----------------------------------------------------------------------------------------

PyObject* idDictNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    Ref<> self = steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto* dict = reinterpret_cast<KruxIDDict*>(self.get());
    dict->ops = &kIdDictOps;
    dict->document = newRef(Py_None);
    dict->keys = newRef(Py_None);
    dict->items = newRef(Py_None);
    return self.release();
}

int idDictInit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"arbo"};
    PyObject* arbo = nullptr;
    if (parseTupleArguments(signature("__init__", kwlist, 1, 1), args, kwargs, &arbo) < 0) return -1;
    return setIdDictDocument(reinterpret_cast<KruxIDDict*>(self), arbo);
}

int idDictTraverse(PyObject* self, visitproc visit, void* arg) noexcept {
    auto* dict = reinterpret_cast<KruxIDDict*>(self);
    Py_VISIT(dict->document);
    Py_VISIT(dict->keys);
    Py_VISIT(dict->items);
    return 0;
}

int idDictClear(PyObject* self) noexcept {
    auto* dict = reinterpret_cast<KruxIDDict*>(self);
    Py_CLEAR(dict->document);
    Py_CLEAR(dict->keys);
    Py_CLEAR(dict->items);
    return 0;
}

void idDictDealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    idDictClear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* idDictSubscript(PyObject* self, PyObject* key) noexcept {
    return idDictLookup(reinterpret_cast<KruxIDDict*>(self), key);
}

int idDictContains(PyObject* self, PyObject* key) noexcept {
    return idDictContainsKey(reinterpret_cast<KruxIDDict*>(self), key);
}

Py_ssize_t idDictLength(PyObject* self) noexcept {
    PyObject* keys = idDictKeysList(reinterpret_cast<KruxIDDict*>(self));
    return keys ? PyList_GET_SIZE(keys) : -1;
}

PyObject* idDictIter(PyObject* self) noexcept {
    PyObject* keys = idDictKeysList(reinterpret_cast<KruxIDDict*>(self));
    return keys ? PyObject_GetIter(keys) : nullptr;
}

PyObject* idDictRepr(PyObject* self) noexcept {
    // dict() reads the mapping through keys() and item lookup
    Ref<> plain = steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), self));
    if (!plain) return nullptr;
    return PyObject_Repr(plain.get());
}

// ---- methods --------------------------------------------------------------------------------------

constexpr const char* kGetNames[] = {"id_name"};
constexpr Signature kGetSignature = signature("get", kGetNames, 1, 1);
constexpr Signature kHasKeySignature = signature("has_key", kGetNames, 1, 1);

PyObject* idDictGet(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* v[1] = {nullptr};
    if (parseArguments(kGetSignature, args, nargs, kwnames, v) < 0) return nullptr;
    return PyObject_GetItem(self, v[0]);
}

PyObject* idDictHasKey(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* v[1] = {nullptr};
    if (parseArguments(kHasKeySignature, args, nargs, kwnames, v) < 0) return nullptr;
    int has = PySequence_Contains(self, v[0]);
    if (has < 0) return nullptr;
    return PyBool_FromLong(has);
}

PyObject* idDictCopy(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (refuseArguments("copy", nargs, kwnames) < 0) return nullptr;
    auto* dict = reinterpret_cast<KruxIDDict*>(self);
    Ref<> document = borrow(dict->document ? dict->document : Py_None);
    if (document.get() == Py_None) {
        PyErr_SetString(PyExc_ValueError, msg::kNoIdDict);
        return nullptr;
    }
    return newIdDict(document.get());
}

PyObject* idDictKeys(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (refuseArguments("keys", nargs, kwnames) < 0) return nullptr;
    PyObject* keys = idDictKeysList(reinterpret_cast<KruxIDDict*>(self));
    return keys ? PyList_GetSlice(keys, 0, PyList_GET_SIZE(keys)) : nullptr;
}

PyObject* idDictIterKeys(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (refuseArguments("iterkeys", nargs, kwnames) < 0) return nullptr;
    return newRef(self);
}

PyObject* idDictItems(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (refuseArguments("items", nargs, kwnames) < 0) return nullptr;
    PyObject* items = idDictItemsList(reinterpret_cast<KruxIDDict*>(self));
    return items ? PyList_GetSlice(items, 0, PyList_GET_SIZE(items)) : nullptr;
}

PyObject* idDictIterItems(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (refuseArguments("iteritems", nargs, kwnames) < 0) return nullptr;
    PyObject* items = idDictItemsList(reinterpret_cast<KruxIDDict*>(self));
    return items ? PyObject_GetIter(items) : nullptr;
}

PyObject* idDictValues(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (refuseArguments("values", nargs, kwnames) < 0) return nullptr;
    Ref<> items = borrow(idDictItemsList(reinterpret_cast<KruxIDDict*>(self)));
    if (!items) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    Ref<> values = steal(PyList_New(n));
    if (!values) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(values.get(), i, newRef(PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1)));
    return values.release();
}

PyObject* idDictIterValues(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (refuseArguments("itervalues", nargs, kwnames) < 0) return nullptr;
    Ref<> values = steal(PyObject_CallMethod(self, "values", nullptr));
    if (!values) return nullptr;
    return PyObject_GetIter(values.get());
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kIdDictMethods[] = {
    {"get", asCFunction(idDictGet), kFast, "get($self, id_name)\n--\n\nThe element carrying the ID; KeyError when absent.\n"},
    {"has_key", asCFunction(idDictHasKey), kFast, "has_key($self, id_name)\n--\n\nTrue when the ID table has the ID.\n"},
    {"copy", asCFunction(idDictCopy), kFast, "copy($self)\n--\n\nA new mapping over the same document.\n"},
    {"keys", asCFunction(idDictKeys), kFast, "keys($self)\n--\n\nA list of the IDs.\n"},
    {"iterkeys", asCFunction(idDictIterKeys), kFast, "iterkeys($self)\n--\n\nIterates over the IDs.\n"},
    {"values", asCFunction(idDictValues), kFast, "values($self)\n--\n\nA list of the elements carrying IDs.\n"},
    {"itervalues", asCFunction(idDictIterValues), kFast, "itervalues($self)\n--\n\nIterates over the elements.\n"},
    {"items", asCFunction(idDictItems), kFast, "items($self)\n--\n\nA list of (ID, element) pairs.\n"},
    {"iteritems", asCFunction(idDictIterItems), kFast, "iteritems($self)\n--\n\nIterates over (ID, element) pairs.\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods kIdDictMapping = {
    .mp_length = idDictLength,
    .mp_subscript = idDictSubscript,
};

PySequenceMethods kIdDictSequence = {
    .sq_contains = idDictContains,
};

// ---- module functions -----------------------------------------------------------------------------

struct XmlIdState {
    PyObject* idElements = nullptr;  // strong: the compiled "//*[string(@id)]" (capsule), made on first use
} xmlIdState;

constexpr char kIdElementsPath[] = "//*[string(@id)]";

void freeCompiledPath(PyObject* capsule) noexcept {
    xmlXPathFreeCompExpr(static_cast<xmlXPathCompExpr*>(PyCapsule_GetPointer(capsule, nullptr)));
}

xmlXPathCompExpr* idElementsPath() noexcept {
    if (!xmlIdState.idElements) {
        xmlXPathCompExpr* comp = xmlXPathCompile(reinterpret_cast<const xmlChar*>(kIdElementsPath));
        if (!comp) {
            raiseNoMemory();
            return nullptr;
        }
        PyObject* capsule = PyCapsule_New(comp, nullptr, freeCompiledPath);
        if (!capsule) {
            xmlXPathFreeCompExpr(comp);
            return nullptr;
        }
        if (keepGlobal(&xmlIdState.idElements, capsule) < 0) return nullptr;
    }
    return static_cast<xmlXPathCompExpr*>(PyCapsule_GetPointer(xmlIdState.idElements, nullptr));
}

// The elements of the document with a non-empty id attribute, in document order.
int idCarryingElements(xmlDoc* doc, xmlNode* contextNode, GrowableArray<xmlNode*>& out) noexcept {
    xmlXPathCompExpr* comp = idElementsPath();
    if (!comp) return -1;
    xmlXPathContext* ctxt = xmlXPathNewContext(doc);
    if (!ctxt) {
        raiseNoMemory();
        return -1;
    }
    ctxt->node = contextNode;
    xmlXPathObject* result = xmlXPathCompiledEval(comp, ctxt);
    xmlXPathFreeContext(ctxt);
    if (!result) {
        raiseNoMemory();
        return -1;
    }
    bool ok = true;
    if (result->type == XPATH_NODESET && result->nodesetval)
        for (int i = 0; ok && i < result->nodesetval->nodeNr; ++i)
            if (result->nodesetval->nodeTab[i]->type == XML_ELEMENT_NODE) ok = out.push(result->nodesetval->nodeTab[i]);
    xmlXPathFreeObject(result);
    if (!ok) {
        raiseNoMemory();
        return -1;
    }
    return 0;
}

// XML(text, parser, base_url=base_url), looked up in the module at every call.
PyObject* callXml(PyObject* text, PyObject* parser, PyObject* baseUrl) noexcept {
    PyObject* module = arboModule();
    if (!module) {
        PyErr_SetString(PyExc_RuntimeError, "krux.arbo is not initialised");
        return nullptr;
    }
    Ref<> xml = steal(PyObject_GetAttrString(module, "XML"));
    if (!xml) return nullptr;
    Ref<> args = steal(PyTuple_Pack(2, text, parser));
    Ref<> kwargs = steal(Py_BuildValue("{sO}", "base_url", baseUrl));
    if (!args || !kwargs) return nullptr;
    return PyObject_Call(xml.get(), args.get(), kwargs.get());
}

PyObject* xmlIdImpl(PyObject* text, PyObject* parser, PyObject* baseUrl) noexcept {
    Ref<> root = steal(callXml(text, parser, baseUrl));
    if (!root) return nullptr;
    Ref<> ids = steal(PyDict_New());
    if (!ids) return nullptr;
    if (isElement(root.get())) {
        auto* element = reinterpret_cast<KruxElement*>(root.get());
        // First a proxy for every element found, which keeps it alive; only then the user-visible get().
        // The elements are all taken before any gets its proxy, whose class lookup or _init() may move or
        // free what is not held (see listAtOneMoment); a round after Python code ran starts from where root is.
        Ref<> proxies = steal(listAtOneMoment([&](ProxyBatch& batch, PyObject* list) -> int {
            if (assertValidNode(element) < 0) return -1;
            GrowableArray<xmlNode*> found;
            if (idCarryingElements(element->document->xmlDocument, element->node, found) < 0) return -1;
            for (xmlNode* node : found) {
                Ref<> item = steal(batch.take(element->document, node));
                if (!item || PyList_Append(list, item.get()) < 0) return -1;
            }
            return 0;
        }));
        if (!proxies) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(proxies.get()); ++i) {
            PyObject* proxy = PyList_GET_ITEM(proxies.get(), i);
            Ref<> value = steal(PyObject_CallMethod(proxy, "get", "s", "id"));
            if (!value || PyDict_SetItem(ids.get(), value.get(), proxy) < 0) return nullptr;
        }
    } else {
        // what a parser target returned: the query would take its context node from it
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(root.get())->tp_name, KruxElementType.tp_name);
        return nullptr;
    }
    return PyTuple_Pack(2, root.get(), ids.get());
}

PyObject* xmlDtdIdImpl(PyObject* text, PyObject* parser, PyObject* baseUrl) noexcept {
    Ref<> root = steal(callXml(text, parser, baseUrl));
    if (!root) return nullptr;
    if (!isElement(root.get())) {
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(root.get())->tp_name, KruxElementType.tp_name);
        return nullptr;
    }
    auto* element = reinterpret_cast<KruxElement*>(root.get());
    if (assertValidNode(element) < 0) return nullptr;
    Ref<> ids = collectsIds(element->document->xmlDocument) ? steal(newIdDict(root.get())) : steal(PyDict_New());
    if (!ids) return nullptr;
    return PyTuple_Pack(2, root.get(), ids.get());
}

PyObject* parseIdImpl(PyObject* source, PyObject* parser, PyObject* baseUrl) noexcept {
    if (parser != Py_None && !isParser(parser)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "parser", "krux.arbo._BaseParser", Py_TYPE(parser)->tp_name);
        return nullptr;
    }
    Ref<> document = steal(parseDocument(source, parser, baseUrl));
    if (!document) return nullptr;
    Ref<> tree = steal(newElementTree(document.get(), Py_None, nullptr));
    if (!tree) return nullptr;
    Ref<> ids = steal(newIdDict(document.get()));
    if (!ids) return nullptr;
    return PyTuple_Pack(2, tree.get(), ids.get());
}

constexpr const char* kXmlIdNames[] = {"text", "parser", "base_url"};
constexpr Signature kXmlIdSignature = signature("XMLID", kXmlIdNames, 2, 1);
constexpr Signature kXmlDtdIdSignature = signature("XMLDTDID", kXmlIdNames, 2, 1);
constexpr const char* kParseIdNames[] = {"source", "parser", "base_url"};
constexpr Signature kParseIdSignature = signature("parseid", kParseIdNames, 2, 1);

PyObject* xmlIdFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* v[3] = {nullptr, Py_None, Py_None};
    if (parseArguments(kXmlIdSignature, args, nargs, kwnames, v) < 0) return nullptr;
    return xmlIdImpl(v[0], v[1], v[2]);
}

PyObject* xmlDtdIdFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* v[3] = {nullptr, Py_None, Py_None};
    if (parseArguments(kXmlDtdIdSignature, args, nargs, kwnames, v) < 0) return nullptr;
    return xmlDtdIdImpl(v[0], v[1], v[2]);
}

PyObject* parseIdFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* v[3] = {nullptr, Py_None, Py_None};
    if (parseArguments(kParseIdSignature, args, nargs, kwnames, v) < 0) return nullptr;
    return parseIdImpl(v[0], v[1], v[2]);
}

PyMethodDef kModuleFunctions[] = {
    {"XMLID", asCFunction(xmlIdFunc), kFast,
     "XMLID(text, parser=None, *, base_url=None)\n--\n\n"
     "Parses the text like XML() and returns (root, dict): the dict maps the value\n"
     "of every non-empty 'id' attribute to its element.\n"},
    {"XMLDTDID", asCFunction(xmlDtdIdFunc), kFast,
     "XMLDTDID(text, parser=None, *, base_url=None)\n--\n\n"
     "Parses the text like XML() and returns (root, ids): ids maps the document's\n"
     "xml:id and DTD-declared ID values to their elements (an empty dict when the\n"
     "document has no ID table).\n"},
    {"parseid", asCFunction(parseIdFunc), kFast,
     "parseid(source, parser=None, *, base_url=None)\n--\n\n"
     "Parses the source like parse() and returns (tree, ids), ids mapping the\n"
     "document's ID values to their elements.  Without a parser the thread's\n"
     "default parser is used.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject KruxIDDictType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._IDDict",
    .tp_basicsize = sizeof(KruxIDDict),
    .tp_dealloc = idDictDealloc,
    .tp_repr = idDictRepr,
    .tp_as_sequence = &kIdDictSequence,
    .tp_as_mapping = &kIdDictMapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "_IDDict(arbo)\n--\n\n"
              "Read-only mapping from the ID values of a parsed document to the elements\n"
              "that carry them, over the ID table the parser built.\n",
    .tp_traverse = idDictTraverse,
    .tp_clear = idDictClear,
    .tp_iter = idDictIter,
    .tp_methods = kIdDictMethods,
    .tp_init = idDictInit,
    .tp_new = idDictNew,
};

int readyIdDictType(PyObject* module) noexcept {
    return readyType(module, &KruxIDDictType, &kIdDictOps, true);
}

int initXmlIdFunctions(PyObject* module) noexcept {
    Ref<> moduleName = steal(PyUnicode_FromString("krux.arbo"));
    if (!moduleName) return -1;
    for (PyMethodDef* def = kModuleFunctions; def->ml_name; ++def) {
        Ref<> func = steal(PyCFunction_NewEx(def, nullptr, moduleName.get()));
        if (!func || PyModule_AddObjectRef(module, def->ml_name, func.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace krux
