// Tag filters over libxml2 nodes: the single-selection matcher compares names as strings, the multi-tag
// matcher resolves its names once per document state into interned pointers.
#include "arbo/tree/tagmatch.h"

#include <libxml/dict.h>

#include <cstdint>
#include <cstring>

#include "core/compat_libxml.h"
#include "core/dicthold.h"
#include "core/args.h"
#include "arbo/tree/treehelpers.h"
#include "arbo/base/startup.h"
#include "core/nomemory.h"
#include "core/stackguard.h"
#include "arbo/tree/qname.h"
#include "core/ref.h"
#include "core/slots.h"

namespace krux {

namespace {

// ---- node-kind selectors ----------------------------------------------------------------------------

constexpr int kElementBit = 1 << XML_ELEMENT_NODE;
// The node-type mask that a None or empty-tuple selection gets (multiInitTagMatch).
// multiMatchesNode tests node->type against it bit by bit.
constexpr int kAllElementLike = 0x1A2;

// The module's current bindings of the node-kind factories, looked up at each use.
struct KindSelectors {
    // Each name is paired with the node type in the same position. Factories are matched by
    // identity in typeOf, so passing the module's Comment factory as a tag selects comment nodes.
    static constexpr const char* kNames[4] = {"Element", "Entity", "ProcessingInstruction", "Comment"};
    static constexpr int kTypes[4] = {XML_ELEMENT_NODE, XML_ENTITY_REF_NODE, XML_PI_NODE, XML_COMMENT_NODE};
    Ref<> factories[4];

    // Reads the module's current attributes on each use. With no module, all four stay empty. A
    // missing attribute leaves only that one empty, and then no tag selects its kind. Any other
    // lookup error returns -1.
    int load() noexcept {
        PyObject* module = arboModule();
        if (!module) return 0;
        for (int i = 0; i < 4; ++i) {
            factories[i] = steal(PyObject_GetAttrString(module, kNames[i]));
            if (!factories[i]) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
                PyErr_Clear();
            }
        }
        return 0;
    }
    /// The node type selected by tag (identity), or 0.
    int typeOf(PyObject* tag) const noexcept {
        for (int i = 0; i < 4; ++i)
            if (factories[i] && factories[i].get() == tag) return kTypes[i];
        return 0;
    }
};

// Borrowed char view of a bytes object; valid only while that object lives.
const char* bytesData(PyObject* bytes) noexcept { return PyBytes_AS_STRING(bytes); }

// ---- _ElementTagMatcher -------------------------------------------------------------------------------

KruxElementTagMatcher* asMatcher(PyObject* op) noexcept { return reinterpret_cast<KruxElementTagMatcher*>(op); }

// Four outcomes: None gives nodeType 0 and no name; a non-element factory gives its node type; the
// Element factory gives any element; any other tag is split into a namespace and a name. href and
// name are reset first, so neither is left pointing into an older tag tuple.
PyObject* elementTagMatcherInitTagMatch(KruxElementTagMatcher* self, PyObject* tag) noexcept {
    self->href = nullptr;
    self->name = nullptr;
    if (tag == Py_None) {
        self->nodeType = 0;
        Py_RETURN_NONE;
    }
    KindSelectors kinds;
    if (kinds.load() < 0) return nullptr;
    int kind = kinds.typeOf(tag);
    if (kind && kind != XML_ELEMENT_NODE) {
        self->nodeType = kind;
        Py_RETURN_NONE;
    }
    self->nodeType = XML_ELEMENT_NODE;
    if (kind == XML_ELEMENT_NODE) Py_RETURN_NONE;
    // getNsTag gives a tuple of (namespace bytes or None, name bytes). Example: '{u}x' gives href
    // "u" and name "x"; 'x' gives no href and name "x".
    PyObject* split = getNsTag(tag);
    if (!split) return nullptr;
    // href and name point into the tuple's bytes: keep it before using them
    Py_XSETREF(self->tag, split);
    PyObject* ns = PyTuple_GET_ITEM(split, 0);
    PyObject* name = PyTuple_GET_ITEM(split, 1);
    if (ns != Py_None) self->href = bytesData(ns);
    self->name = bytesData(name);
    // A name of "*" becomes null, which tagMatches takes as any name.
    if (std::strcmp(self->name, "*") == 0) self->name = nullptr;
    Py_RETURN_NONE;
}

constexpr KruxElementTagMatcherOps elementTagMatcherOps = {elementTagMatcherInitTagMatch};

PyObject* elementTagMatcherNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxElementTagMatcher* self = asMatcher(op);
    // Every field is set here, so dealloc and traverse find a valid tag even when no selection is
    // ever made.
    self->ops = &elementTagMatcherOps;
    self->tag = newRef(Py_None);
    self->nodeType = 0;
    self->href = nullptr;
    self->name = nullptr;
    return op;
}

// Does nothing: the selection is made through ops->initTagMatch (initTagMatch below).
int elementTagMatcherInit(PyObject*, PyObject*, PyObject*) noexcept { return 0; }

void elementTagMatcherDealloc(PyObject* op) noexcept {
    // The object is untracked first, so the collector cannot visit it while its tag is dropped.
    // href and name are nulled before the tuple they point into goes.
    PyObject_GC_UnTrack(op);
    KruxElementTagMatcher* self = asMatcher(op);
    self->href = self->name = nullptr;
    Py_CLEAR(self->tag);
    Py_TYPE(op)->tp_free(op);
}

int elementTagMatcherTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asMatcher(op)->tag);
    return 0;
}

// ---- _MultiTagMatcher -----------------------------------------------------------------------------------

KruxMultiTagMatcher* asMulti(PyObject* op) noexcept { return reinterpret_cast<KruxMultiTagMatcher*>(op); }

// True when no name resolved and no node type is selected.
int multiMatchesNothing(KruxMultiTagMatcher* self) noexcept { return self->nameCount == 0 && self->nodeTypes == 0; }

// Attributes are matched by names alone (multiMatchesAttr ignores the node-type bits), so with no
// resolved names no attribute can match.
int multiMatchesNoAttribute(KruxMultiTagMatcher* self) noexcept { return self->nameCount == 0; }

// An element passes whenever any name resolved, even one it may not carry, so this is only a
// coarse first filter. Types outside 0..30 return 0, which keeps the shift below the width of an
// int.
int multiAcceptsNodeType(KruxMultiTagMatcher* self, int nodeType) noexcept {
    if (nodeType == XML_ELEMENT_NODE && self->nameCount) return 1;
    if (nodeType < 0 || nodeType > 30) return 0;
    return (self->nodeTypes >> nodeType) & 1;
}

// The pointer is nulled before the array is freed. The entries borrow from tagList's tuples, so
// this must run before that list changes.
void multiDropCachedNames(KruxMultiTagMatcher* self) noexcept {
    self->nameCount = 0;
    QNameEntry* names = self->names;
    self->names = nullptr;
    PyMem_Free(names);
}

PyObject* multiStoreTagsWith(KruxMultiTagMatcher* self, PyObject* tag, PyObject* seen,
                             const KindSelectors& kinds) noexcept;

PyObject* multiStoreTags(KruxMultiTagMatcher* self, PyObject* tag, PyObject* seen) noexcept {
    KindSelectors kinds;
    if (kinds.load() < 0) return nullptr;
    return multiStoreTagsWith(self, tag, seen, kinds);
}

// Each distinct text is stored once (seen). "*" and "{*}*" set the element bit, meaning any
// element, instead of adding an entry.
int storeTextTag(KruxMultiTagMatcher* self, PyObject* tag, PyObject* seen) noexcept {
    int known = PySet_Contains(seen, tag);
    if (known) return known < 0 ? -1 : 0;
    if (PySet_Add(seen, tag) < 0) return -1;
    static const char* const kAnyElement[] = {"*", "{*}*"};
    for (const char* any : kAnyElement) {
        Ref<> text = steal(PyUnicode_FromString(any));
        if (!text) return -1;
        int equal = PyObject_RichCompareBool(tag, text.get(), Py_EQ);
        if (equal < 0) return -1;
        if (equal) {
            self->nodeTypes |= kElementBit;
            return 0;
        }
    }
    // Entries are (namespace selector, name selector) tuples, with None meaning any. 'x' gives
    // (b'', b'x'): x without a namespace. '{*}x' gives (None, b'x'): x in any namespace. '{u}*'
    // gives (b'u', None): any element in namespace u.
    PyObject *rawNs, *rawName;
    if (splitNsTag(tag, &rawNs, &rawName) < 0) return -1;
    Ref<> ns = steal(rawNs);
    Ref<> name = steal(rawName);
    Ref<> nameSelector = std::strcmp(bytesData(name.get()), "*") == 0 ? borrow(Py_None) : std::move(name);
    Ref<> nsSelector;
    if (ns.get() == Py_None)
        nsSelector = steal(PyBytes_FromStringAndSize(nullptr, 0));
    else if (std::strcmp(bytesData(ns.get()), "*") == 0)
        nsSelector = borrow(Py_None);
    else
        nsSelector = std::move(ns);
    if (!nsSelector) return -1;
    Ref<> entry = steal(PyTuple_Pack(2, nsSelector.get(), nameSelector.get()));
    if (!entry) return -1;
    // The list is made again when the collector cleared it.
    if (!self->tagList && !(self->tagList = PyList_New(0))) return -1;
    return PyList_Append(self->tagList, entry.get());
}

PyObject* multiStoreTagsWith(KruxMultiTagMatcher* self, PyObject* tag, PyObject* seen,
                             const KindSelectors& kinds) noexcept {
    // Kind factories are checked first, so the Element factory sets the element bit instead of
    // being iterated or converted to text.
    if (int kind = kinds.typeOf(tag)) {
        self->nodeTypes |= 1 << kind;
        Py_RETURN_NONE;
    }
    if (PyUnicode_Check(tag) || PyBytes_Check(tag)) {
        if (storeTextTag(self, tag, seen) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // A QName is stored through its text, by the same path as a string.
    if (isQName(tag)) {
        Ref<> text = steal(PyObject_GetAttrString(tag, "text"));
        if (!text) return nullptr;
        return multiStoreTagsWith(self, text.get(), seen, kinds);
    }
    // nesting depth is the caller's choice: guard the C stack
    if (enterNestedCall(" while storing tags")) return nullptr;
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (PyList_Check(tag) || PyTuple_Check(tag)) {
        Ref<> seq = borrow(tag);
        // walked by index: the list may change under the calls below
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
            Ref<> item = borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
            Ref<> done = steal(multiStoreTagsWith(self, item.get(), seen, kinds));
            if (!done) return nullptr;
        }
        Py_RETURN_NONE;
    }
    // Any other object must be iterable; otherwise PyObject_GetIter raises TypeError, as it does
    // for an int tag.
    Ref<> it = steal(PyObject_GetIter(tag));
    if (!it) return nullptr;
    while (Ref<> item = steal(PyIter_Next(it.get()))) {
        Ref<> done = steal(multiStoreTagsWith(self, item.get(), seen, kinds));
        if (!done) return nullptr;
    }
    // Tells an exhausted iterator apart from one that failed.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* multiInitTagMatch(KruxMultiTagMatcher* self, PyObject* tags) noexcept {
    // the cached entries borrow from the tag list: they go before it is emptied
    multiDropCachedNames(self);
    // With cachedDoc set to None, the next multiCacheTags resolves the new list even for the same
    // document.
    Py_XSETREF(self->cachedDoc, newRef(Py_None));
    // a collector-cleared matcher gets a fresh list; otherwise the list is emptied in place
    if (!self->tagList && !(self->tagList = PyList_New(0))) return nullptr;
    // The list is emptied in place, so the matcher keeps the same list object.
    if (PyList_SetSlice(self->tagList, 0, PyList_GET_SIZE(self->tagList), nullptr) < 0) return nullptr;
    int empty = tags == Py_None;
    if (!empty) {
        Ref<> none = steal(PyTuple_New(0));
        if (!none) return nullptr;
        // This is an equality test, so only None or something equal to () selects every
        // element-like kind. An empty list is not equal to (), stores nothing and matches nothing.
        empty = PyObject_RichCompareBool(tags, none.get(), Py_EQ);
        if (empty < 0) return nullptr;
    }
    if (empty) {
        self->nodeTypes = kAllElementLike;
        Py_RETURN_NONE;
    }
    self->nodeTypes = 0;
    Ref<> seen = steal(PySet_New(nullptr));
    if (!seen) return nullptr;
    return multiStoreTags(self, tags, seen.get());
}

// Resolves the names of the tag list in dict into names[]; with force, names dict lacks are added.
// -1 with MemoryError (no entry valid then).
int resolveNames(KruxMultiTagMatcher* self, xmlDict* dict, int force) noexcept {
    // nameCount is zeroed first, so after a MemoryError no entry counts as valid.
    self->nameCount = 0;
    Py_ssize_t listSize = self->tagList ? PyList_GET_SIZE(self->tagList) : 0;
    if (listSize == 0) return 0;
    // The array is sized to the tag list when it is first made. It is freed by
    // multiDropCachedNames, which runs before every change of the list. Each item adds at most one
    // entry, so count never exceeds listSize.
    if (!self->names) {
        if (static_cast<size_t>(listSize) > PY_SSIZE_T_MAX / sizeof(QNameEntry) ||
            !(self->names = static_cast<QNameEntry*>(PyMem_Malloc(listSize * sizeof(QNameEntry))))) {
            raiseNoMemory();
            return -1;
        }
    }
    // the entries borrow names and namespaces from the tag list's tuples, which the matcher keeps
    auto hrefOf = [](PyObject* href) noexcept -> PyObject* { return href == Py_None ? nullptr : href; };
    size_t count = 0;
    for (Py_ssize_t i = 0; i < listSize; ++i) {
        PyObject* item = PyList_GET_ITEM(self->tagList, i);
        PyObject* href = PyTuple_GET_ITEM(item, 0);
        PyObject* name = PyTuple_GET_ITEM(item, 1);
        const xmlChar* interned = nullptr;
        if (name != Py_None) {
            Py_ssize_t length = PyBytes_GET_SIZE(name);
            // The dictionary calls take an int length, so a longer name is skipped.
            if (length > INT32_MAX) continue;
            const xmlChar* text = reinterpret_cast<const xmlChar*>(bytesData(name));
            if (!dict || compat::comparedByText(text, static_cast<size_t>(length))) {
                // a document without a dictionary (one another library read with XML_PARSE_NODICT) keeps
                // its names in strings of their own: they are compared by text. So is a name holding ':'
                // (compat::comparedByText). The tag list owns the text.
                self->names[count].name = text;
                self->names[count].href = hrefOf(href);
                self->names[count].byText = true;
                ++count;
                continue;
            } else if (force) {
                interned = xmlDictLookup(dict, text, static_cast<int>(length));
                if (!interned) {
                    raiseNoMemory();
                    return -1;
                }
            } else {
                interned = xmlDictExists(dict, text, static_cast<int>(length));
                // no node of this document can carry a name its dictionary lacks
                if (!interned) continue;
            }
        }
        // A None name selector leaves interned null, which matches any name.
        self->names[count].name = interned;
        self->names[count].href = hrefOf(href);
        self->names[count].byText = false;
        ++count;
    }
    // Example: tags 'a' and 'b' against a dictionary that holds only "a", without force, give one
    // entry, for "a".
    self->nameCount = count;
    return 0;
}

int multiCacheTags(KruxMultiTagMatcher* self, KruxDocument* doc, int force) noexcept {
    xmlDoc* cdoc = doc->xmlDocument;
    xmlDict* dict = cdoc ? cdoc->dict : nullptr;
    if (dictBusy(dict)) {
        // another thread's parse adds names to the dictionary now (core/dicthold.h): compared by text, and
        // nothing kept for the next call
        Py_XSETREF(self->cachedDoc, newRef(Py_None));
        self->cachedDictSize = 0;
        return resolveNames(self, nullptr, force);
    }
    // The cache key is the document object plus its dictionary's entry count. Once the dictionary
    // gains names, a name that was skipped may now exist, so a changed count resolves again.
    size_t size = static_cast<size_t>(dict ? xmlDictSize(dict) : 0);
    PyObject* docObj = reinterpret_cast<PyObject*>(doc);
    if (docObj == self->cachedDoc && size == self->cachedDictSize) return 0;
    if (resolveNames(self, dict, force) < 0) {
        // After a failure, cachedDoc is None, so the next call resolves again rather than using
        // the partly filled entries.
        Py_XSETREF(self->cachedDoc, newRef(Py_None));
        return -1;
    }
    // Strong reference, which multiTraverse visits.
    Py_XSETREF(self->cachedDoc, newRef(docObj));
    self->cachedDictSize = size;
    return 0;
}

// A null href passes any namespace. Empty bytes pass only a node without a namespace or with an
// empty URI. Any other value must equal the URI as text.
bool namespacePasses(const QNameEntry& entry, const xmlChar* uri) noexcept {
    if (!entry.href) return true;
    const char* wanted = bytesData(entry.href);
    if (!*wanted) return !uri || !*uri;
    return uri && std::strcmp(wanted, reinterpret_cast<const char*>(uri)) == 0;
}

const xmlChar* nsUri(const xmlNs* ns) noexcept { return ns ? ns->href : nullptr; }

bool entriesMatch(const KruxMultiTagMatcher* self, const xmlChar* name, const xmlChar* uri) noexcept {
    for (size_t i = 0; i < self->nameCount; ++i) {
        const QNameEntry& entry = self->names[i];
        // Interned names match by pointer, byText ones by text, and a null name matches any name.
        bool named = !entry.name || entry.name == name || (entry.byText && xmlStrEqual(entry.name, name));
        if (named && namespacePasses(entry, uri)) return true;
    }
    return false;
}

int multiMatchesNode(KruxMultiTagMatcher* self, xmlNode* node) noexcept {
    int type = node->type;
    // The node-type bits come first, so kind selections and the element bit accept a node without
    // looking at names. Only elements go on to the entries.
    if (type >= 0 && type <= 30 && ((self->nodeTypes >> type) & 1)) return 1;
    if (type != XML_ELEMENT_NODE) return 0;
    return entriesMatch(self, node->name, nsUri(node->ns));
}

int multiMatchesHrefName(KruxMultiTagMatcher* self, const xmlChar* href, const xmlChar* name) noexcept {
    // With the element bit set, any name passes.
    if (self->nodeTypes & kElementBit) return 1;
    return entriesMatch(self, name, href);
}

int multiMatchesAttr(KruxMultiTagMatcher* self, xmlAttr* attr) noexcept {
    return entriesMatch(self, attr->name, nsUri(attr->ns));
}

PyObject* multiNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxMultiTagMatcher* self = asMulti(op);
    // Every field is set before the tagList check, so the Py_DECREF on failure deallocates an
    // object whose fields are all initialised.
    self->ops = &multiTagMatcherOps;
    self->tagList = PyList_New(0);
    self->names = nullptr;
    self->nameCount = 0;
    self->cachedDictSize = 0;
    self->cachedDoc = newRef(Py_None);
    self->nodeTypes = 0;
    if (!self->tagList) {
        Py_DECREF(op);
        return nullptr;
    }
    return op;
}

int multiInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* tags;
    if (oneTupleArgument("_MultiTagMatcher", "tags", args, kwargs, &tags) < 0) return -1;
    KruxMultiTagMatcher* self = asMulti(op);
    Ref<> done = steal(self->ops->initTagMatch(self, tags));
    return done ? 0 : -1;
}

int multiClear(PyObject* op) noexcept {
    KruxMultiTagMatcher* self = asMulti(op);
    // names is freed before tagList, because its entries point into that list's tuples.
    multiDropCachedNames(self);
    Py_CLEAR(self->tagList);
    Py_CLEAR(self->cachedDoc);
    return 0;
}

int multiTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asMulti(op)->tagList);
    Py_VISIT(asMulti(op)->cachedDoc);
    return 0;
}

}  // namespace

const MultiTagMatcherOps multiTagMatcherOps = {
    multiMatchesNothing, multiMatchesNoAttribute, multiAcceptsNodeType, multiDropCachedNames, multiInitTagMatch,
    multiStoreTags,      multiCacheTags,          multiMatchesNode,     multiMatchesHrefName,  multiMatchesAttr,
};

PyTypeObject KruxMultiTagMatcherType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._MultiTagMatcher",
    .tp_basicsize = sizeof(KruxMultiTagMatcher),
    .tp_dealloc = gcDealloc<multiClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Match an xmlNode against a list of tags.\n\n"
              "    Tags can be passed as a single name or a sequence of names; node kinds are selected\n"
              "    by the Element, Comment, ProcessingInstruction and Entity factories.\n    ",
    .tp_traverse = multiTraverse,
    .tp_clear = multiClear,
    .tp_init = multiInit,
    .tp_new = multiNew,
};

// Calls the type, so tp_new and then tp_init with tags both run. Returns nullptr with an
// exception.
KruxMultiTagMatcher* newMultiTagMatcher(PyObject* tags) noexcept {
    return reinterpret_cast<KruxMultiTagMatcher*>(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&KruxMultiTagMatcherType), tags));
}

// Returns -1 for a null node. A non-element matches only a selection with neither namespace nor
// name.
int tagMatches(xmlNode* node, const xmlChar* href, const xmlChar* name) noexcept {
    if (!node) return -1;
    if (node->type != XML_ELEMENT_NODE) return !href && !name;
    if (!href && !name) return 1;
    if (name) {
        // Names are compared by pointer first, which settles interned names, and by text
        // otherwise.
        if (node->name != name && !xmlStrEqual(node->name, name)) return 0;
        // A name with no namespace matches only elements without a namespace URI, so 'x' does not
        // match {u}x.
        if (!href) return !node->ns || !node->ns->href;
    }
    const xmlChar* uri = nsUri(node->ns);
    if (uri) return xmlStrEqual(uri, href);
    // A node without a namespace matches only an empty href, as in '{}x'.
    return href[0] == '\0';
}

int cacheTagsInDict(KruxMultiTagMatcher* matcher, xmlDict* dict) noexcept {
    // no document stands for these names: the next cacheTags with a document resolves them again
    Py_XSETREF(matcher->cachedDoc, newRef(Py_None));
    matcher->cachedDictSize = 0;
    return resolveNames(matcher, dict, 1);
}

void initTagMatch(KruxElementTagMatcher* matcher, PyObject* tag) noexcept {
    // The result is dropped; a failure leaves its exception set for the caller to find.
    PyObject* done = matcher->ops->initTagMatch(matcher, tag);
    Py_XDECREF(done);
}

int readyTagMatcherType(PyObject* module) noexcept {
    return readyType(module, &KruxElementTagMatcherType, &elementTagMatcherOps, true);
}

int readyMultiTagMatcherType(PyObject* module) noexcept {
    return readyType(module, &KruxMultiTagMatcherType, &multiTagMatcherOps, false);
}

}  // namespace krux

PyTypeObject KruxElementTagMatcherType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ElementTagMatcher",
    .tp_basicsize = sizeof(KruxElementTagMatcher),
    .tp_dealloc = krux::elementTagMatcherDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Selects nodes by one tag or node kind, comparing names as text.\n    ",
    .tp_traverse = krux::elementTagMatcherTraverse,
    .tp_init = krux::elementTagMatcherInit,
    .tp_new = krux::elementTagMatcherNew,
};
