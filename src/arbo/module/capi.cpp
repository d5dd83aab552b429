// The exported C functions of krux.arbo: thin extern "C" wrappers over the library's own functions,
// published as dynamic symbols and as the capsule table __capi__. The wrappers share their names with
// the internal functions, so every call below is qualified with krux::.
#include "arbo/module/capi.h"

#include "krux/capi.h"

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/attrib.h"
#include "arbo/lookup/classlookup.h"
#include "core/compat_python.h"
#include "arbo/tree/docguard.h"
#include "arbo/module/elementtree.h"
#include "arbo/iterate/iterators.h"
#include "arbo/tree/copynode.h"
#include "arbo/tree/movenode.h"
#include "arbo/lookup/nsclasses.h"
#include "arbo/tree/proxy.h"
#include "arbo/tree/elementfactory.h"
#include "core/ref.h"
#include "arbo/tree/tagmatch.h"

namespace {

namespace msg {
constexpr char kNullNode[] = "NULL node";
}  // namespace msg

// Failure bookkeeping of every wrapper: the function's own name goes into the traceback.
template <typename T>
T* checked(T* result, const char* function) noexcept {
    // A null result is the only failure signal here; the traceback entry is named after the
    // wrapper, not after the internal krux:: function it calls.
    if (!result) krux::compat::addTraceback(function);
    return result;
}

int checkedInt(int result, const char* function) noexcept {
    // Only a negative result with a pending exception counts as a failure, so a -1 that carries no
    // exception passes through without a traceback entry.
    if (result < 0 && PyErr_Occurred()) krux::compat::addTraceback(function);
    return result;
}

void checkedVoid(const char* function) noexcept {
    // Void wrappers have no return value to test, so a pending exception is the only sign that the
    // internal call failed.
    if (PyErr_Occurred()) krux::compat::addTraceback(function);
}

// An element argument must be a proxy bound to a node; -1 with an exception otherwise.
int validElement(KruxElement* element) noexcept {
    // A null pointer and None get a bare TypeError; every other object is left to assertValidNode,
    // whose result (0 or -1) is returned unchanged.
    if (!element || reinterpret_cast<PyObject*>(element) == Py_None) {
        PyErr_SetNone(PyExc_TypeError);
        return -1;
    }
    return krux::assertValidNode(element);
}

// A node argument the function cannot do without.
int validNode(const xmlNode* node) noexcept {
    if (node) return 0;
    // Both a missing node and, through a cast, a missing name or attribute report the same "NULL
    // node" message.
    PyErr_SetString(PyExc_TypeError, msg::kNullNode);
    return -1;
}

// Moves child (with its tail) to the end of parent's children, both documents held for the edit.
int appendInto(KruxElement* parent, KruxElement* child) noexcept {
    // Both proxies are checked before guarding, so cover only ever receives proxies that are bound
    // to nodes.
    if (validElement(parent) < 0 || validElement(child) < 0) return -1;
    krux::DeferredRefs deferred;  // dropped after the guards are given back
    krux::DocumentEdits editing;
    // Parent and child can be in different documents, so both documents are covered before the
    // move.
    if (editing.cover({parent, child}) < 0) return -1;
    // Without this second check, a proxy that lost its node during the wait would reach
    // appendChild.
    if (validElement(parent) < 0 || validElement(child) < 0) return -1;  // waiting ran other threads
    return krux::appendChild(parent, child, deferred);
}

// The proxy nearest to node among node and its ancestors (borrowed), or nullptr when none has one.
KruxElement* nearestProxy(xmlNode* node) noexcept {
    // The walk stops at the first node that is not element-like, or at the top of the tree. A
    // _private pointer counts only if the proxy's node points back to n, so a proxy bound
    // elsewhere is skipped and the search goes on to the parent.
    for (xmlNode* n = node; n && krux::isElementLike(n); n = n->parent) {
        auto* proxy = static_cast<KruxElement*>(n->_private);
        if (proxy && proxy->node == n) return proxy;
    }
    return nullptr;
}

// The edit guard of the document a node argument is in, found through the nearest proxy. The caller keeps
// node alive (through a proxy of it or of an ancestor); the proxy found is held until the guard is given back.
class NodeEdit {
public:
    // The loop finds the nearest proxy, holds it and enters its document's guard. After any wait
    // it repeats the search: if the node's document is unchanged it returns 0 holding the guard;
    // otherwise it leaves that guard and tries again with the new document.
    int enter(xmlNode* node) noexcept {
        for (;;) {
            KruxElement* proxy = nearestProxy(node);
            // Each pass replaces the hold from the previous pass, so only the proxy of the current
            // attempt is kept.
            keep_ = krux::Ref<>::borrow(reinterpret_cast<PyObject*>(proxy));
            KruxDocument* doc = krux::guardedDocument(proxy);
            if (guard_.enter(doc) < 0) return -1;
            // while this thread waited the node may have moved to another document
            if (krux::guardedDocument(nearestProxy(node)) == doc) return 0;
            // The stale document's guard is given up before the next attempt, so this thread never
            // holds two documents' guards at once.
            guard_.leave();
        }
    }

private:
    krux::Ref<> keep_;           // declared first: dropped after the guard is given back
    krux::DocumentEdit guard_;
};

// C callers pass NULL for an optional argument; the internal functions receive the borrowed
// Py_None instead, with no reference count change.
PyObject* orNone(PyObject* obj) noexcept { return obj ? obj : Py_None; }

template <typename T>
T* as(PyObject* obj) noexcept {
    // This is a plain pointer reinterpretation with no type check; it only adapts the PyObject*
    // results of the internal functions to the exported types.
    return reinterpret_cast<T*>(obj);
}

}  // namespace

extern "C" {

// ---- names and text -----------------------------------------------------------------------------------------

PyObject* getNsTag(PyObject* tag) noexcept { return checked(krux::getNsTag(tag), "getNsTag"); }

PyObject* getNsTagWithEmptyNs(PyObject* tag) noexcept {
    return checked(krux::getNsTagWithEmptyNs(tag), "getNsTagWithEmptyNs");
}

PyObject* utf8(PyObject* text) noexcept { return checked(krux::utf8(text), "utf8"); }

PyObject* pyunicode(const xmlChar* text) noexcept { return checked(krux::pyunicode(text), "pyunicode"); }

PyObject* namespacedNameFromNsName(const xmlChar* href, const xmlChar* name) noexcept {
    // name is checked through the node test, so a null name fails with the "NULL node" TypeError
    // before any conversion.
    if (validNode(reinterpret_cast<const xmlNode*>(name)) < 0) return checked<PyObject>(nullptr, "namespacedNameFromNsName");
    return checked(krux::namespacedNameFromNsName(href, name), "namespacedNameFromNsName");
}

PyObject* namespacedName(xmlNode* node) noexcept {
    if (validNode(node) < 0) return checked<PyObject>(nullptr, "namespacedName");
    return checked(krux::namespacedName(node), "namespacedName");
}

PyObject* textOf(xmlNode* node) noexcept { return checked(krux::textOf(node), "textOf"); }

PyObject* tailOf(xmlNode* node) noexcept { return checked(krux::tailOf(node), "tailOf"); }

// The result is returned as it is, with no failure bookkeeping or traceback entry.
int hasText(xmlNode* node) noexcept { return krux::hasText(node); }

int hasTail(xmlNode* node) noexcept { return krux::hasTail(node); }

int setNodeText(xmlNode* node, PyObject* value) noexcept {
    // A null node raises ValueError here, unlike the TypeError of validNode.
    if (!node) {
        PyErr_SetNone(PyExc_ValueError);
        return checkedInt(-1, "setNodeText");
    }
    NodeEdit editing;
    // The guard stays held until the function returns, so the text is set while the node's
    // document is guarded.
    if (editing.enter(node) < 0) return checkedInt(-1, "setNodeText");
    return checkedInt(krux::setNodeText(node, value), "setNodeText");
}

int setTailText(xmlNode* node, PyObject* value) noexcept {
    if (!node) {
        PyErr_SetNone(PyExc_ValueError);
        return checkedInt(-1, "setTailText");
    }
    NodeEdit editing;
    if (editing.enter(node) < 0) return checkedInt(-1, "setTailText");
    return checkedInt(krux::setTailText(node, value), "setTailText");
}

// ---- attributes ---------------------------------------------------------------------------------------------

PyObject* getAttributeValue(KruxElement* element, PyObject* key, PyObject* dflt) noexcept {
    if (validElement(element) < 0) return checked<PyObject>(nullptr, "getAttributeValue");
    // A null default becomes None, so a missing key yields None unless the caller passed a
    // default.
    return checked(krux::getAttributeValue(element, key, orNone(dflt)), "getAttributeValue");
}

PyObject* iterattributes(KruxElement* element, int kind) noexcept {
    if (validElement(element) < 0) return checked<PyObject>(nullptr, "iterattributes");
    // kind is passed through unchanged; its meaning is decided by attributeIteratorFactory.
    return checked(krux::attributeIteratorFactory(element, kind), "iterattributes");
}

PyObject* attributeValueFromNsName(xmlNode* node, const xmlChar* href, const xmlChar* name) noexcept {
    if (validNode(node) < 0) return checked<PyObject>(nullptr, "attributeValueFromNsName");
    return checked(krux::attributeValueFromNsName(node, href, name), "attributeValueFromNsName");
}

PyObject* collectAttributes(xmlNode* node, int kind) noexcept {
    if (validNode(node) < 0) return checked<PyObject>(nullptr, "collectAttributes");
    return checked(krux::collectAttributes(node, kind), "collectAttributes");
}

PyObject* attributeValue(xmlNode* node, xmlAttr* attr) noexcept {
    // attr goes through the node check by a cast, so a null attribute also reports "NULL node".
    if (validNode(node) < 0 || validNode(reinterpret_cast<xmlNode*>(attr)) < 0)
        return checked<PyObject>(nullptr, "attributeValue");
    return checked(krux::attributeValue(node, attr), "attributeValue");
}

int delAttribute(KruxElement* element, PyObject* key) noexcept {
    if (validElement(element) < 0) return checkedInt(-1, "delAttribute");
    return checkedInt(krux::delAttribute(element, key), "delAttribute");
}

int setAttributeValue(KruxElement* element, PyObject* key, PyObject* value) noexcept {
    if (validElement(element) < 0) return checkedInt(-1, "setAttributeValue");
    return checkedInt(krux::setAttributeValue(element, key, value), "setAttributeValue");
}

int delAttributeFromNsName(xmlNode* node, const xmlChar* href, const xmlChar* name) noexcept {
    if (validNode(node) < 0) return checkedInt(-1, "delAttributeFromNsName");
    NodeEdit editing;
    if (editing.enter(node) < 0) return checkedInt(-1, "delAttributeFromNsName");
    // Because the result bypasses checkedInt, this call never adds a traceback entry, not even
    // when an exception is pending.
    return krux::delAttributeFromNsName(node, href, name);  // -1 without exception: no such attribute
}

// ---- children and siblings ----------------------------------------------------------------------------------

int hasChild(xmlNode* node) noexcept {
    // A null node counts as having no children and raises nothing. Only element-like children
    // count, so a node with only other kinds of children gives 0.
    if (!node) return 0;
    for (xmlNode* c = node->children; c; c = c->next)
        if (krux::isElementLike(c)) return 1;
    return 0;
}

xmlNode* findChildForwards(xmlNode* node, Py_ssize_t index) noexcept {
    if (index < 0) return nullptr;
    // index is compared and then decremented, and only element-like children decrement it.
    // Example: index 2 skips the first two element-like children and returns the third, whatever
    // other nodes lie between them.
    for (xmlNode* c = node->children; c; c = c->next)
        if (krux::isElementLike(c) && index-- == 0) return c;
    return nullptr;
}

xmlNode* findChildBackwards(xmlNode* node, Py_ssize_t index) noexcept {
    if (index < 0) return nullptr;
    // This is the same count taken from the last child towards the first, so index 0 is the last
    // element-like child.
    for (xmlNode* c = node->last; c; c = c->prev)
        if (krux::isElementLike(c) && index-- == 0) return c;
    return nullptr;
}

xmlNode* findChild(xmlNode* node, Py_ssize_t index) noexcept {
    // Negative indexes count from the end: -1 becomes backwards index 0 (the last element child)
    // and -2 becomes 1. Writing -(index + 1) instead of -index - 1 cannot overflow, because the
    // minimum Py_ssize_t maps to the maximum.
    return index >= 0 ? findChildForwards(node, index) : findChildBackwards(node, -(index + 1));
}

// A null node gives null, with no exception, as the end of a sibling walk would.
xmlNode* nextElement(xmlNode* node) noexcept { return node ? krux::nextElement(node) : nullptr; }

xmlNode* previousElement(xmlNode* node) noexcept { return node ? krux::previousElement(node) : nullptr; }

int appendChildToElement(KruxElement* parent, KruxElement* child) noexcept {
    // This variant reports failure as -1 together with the traceback entry.
    return checkedInt(appendInto(parent, child), "appendChildToElement");
}

void appendChild(KruxElement* parent, KruxElement* child) noexcept {
    // The status of appendInto is dropped; callers of this variant can only detect failure through
    // the pending exception.
    appendInto(parent, child);
    checkedVoid("appendChild");
}

// The result is returned unchanged, with no null check and no traceback bookkeeping.
int tagMatches(xmlNode* node, const xmlChar* href, const xmlChar* name) noexcept { return krux::tagMatches(node, href, name); }

// ---- documents, elements and trees --------------------------------------------------------------------------

KruxDocument* documentOrRaise(PyObject* input) noexcept { return checked(krux::documentOrRaise(input), "documentOrRaise"); }

KruxElement* rootNodeOrRaise(PyObject* input) noexcept { return checked(krux::rootNodeOrRaise(input), "rootNodeOrRaise"); }

KruxElement* elementFactory(KruxDocument* doc, xmlNode* node) noexcept {
    // Both a real document and a node are required; a null or None document and a null node all
    // get a bare TypeError.
    if (!doc || reinterpret_cast<PyObject*>(doc) == Py_None || !node) {
        PyErr_SetNone(PyExc_TypeError);
        return checked<KruxElement>(nullptr, "elementFactory");
    }
    return checked(as<KruxElement>(krux::elementFactory(doc, node)), "elementFactory");
}

KruxElement* makeElement(PyObject* tag, KruxDocument* doc, PyObject* parser, PyObject* text, PyObject* tail,
                         PyObject* attrib, PyObject* nsmap) noexcept {
    // A null document is passed on as Py_None, reinterpreted as a document pointer, so the
    // internal function gets one uniform "no document" value.
    KruxDocument* given = doc ? doc : as<KruxDocument>(Py_None);
    return checked(krux::makeElement(tag, given, orNone(parser), orNone(text), orNone(tail), orNone(attrib),
                                     orNone(nsmap)),
                   "makeElement");
}

KruxElement* makeSubElement(KruxElement* parent, PyObject* tag, PyObject* text, PyObject* tail, PyObject* attrib,
                            PyObject* nsmap) noexcept {
    return checked(krux::makeSubElement(parent, tag, orNone(text), orNone(tail), orNone(attrib), orNone(nsmap)),
                   "makeSubElement");
}

KruxElement* deepcopyNodeToDocument(KruxDocument* doc, xmlNode* node) noexcept {
    // validNode may already have set its "NULL node" message; the bare TypeError is only raised
    // when no exception is pending yet.
    if (!doc || reinterpret_cast<PyObject*>(doc) == Py_None || validNode(node) < 0) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_TypeError);
        return checked<KruxElement>(nullptr, "deepcopyNodeToDocument");
    }
    return checked(as<KruxElement>(krux::deepcopyNodeToDocument(doc, node)), "deepcopyNodeToDocument");
}

KruxElementTree* elementTreeFactory(KruxElement* element) noexcept {
    if (validElement(element) < 0) return checked<KruxElementTree>(nullptr, "elementTreeFactory");
    return checked(as<KruxElementTree>(krux::elementTreeFactory(element)), "elementTreeFactory");
}

KruxElementTree* newElementTree(KruxElement* element, PyObject* cls) noexcept {
    if (validElement(element) < 0) return checked<KruxElementTree>(nullptr, "newElementTree");
    // The element's own document is passed as a borrowed pointer; no new reference is taken here.
    PyObject* doc = reinterpret_cast<PyObject*>(element->document);
    return checked(as<KruxElementTree>(krux::newElementTree(doc, reinterpret_cast<PyObject*>(element),
                                                            cls == Py_None ? nullptr : cls)),
                   "newElementTree");
}

KruxElementTree* adoptExternalDocument(xmlDoc* doc, PyObject* parser, int isOwned) noexcept {
    // isOwned is passed through unchanged to adoptExternalDocument, which decides what it means
    // for the xmlDoc.
    return checked(as<KruxElementTree>(krux::adoptExternalDocument(doc, orNone(parser), isOwned)),
                   "adoptExternalDocument");
}

xmlNs* findOrBuildNodeNsPrefix(KruxDocument* doc, xmlNode* node, const xmlChar* href, const xmlChar* prefix) noexcept {
    // may declare the namespace on node: an edit of its tree
    NodeEdit editing;
    // A null node skips the guard, and the lookup then runs without holding any document.
    if (node && editing.enter(node) < 0) return checked<xmlNs>(nullptr, "findOrBuildNodeNsPrefix");
    return checked(krux::findOrBuildNodeNsPrefix(doc, node, href, prefix), "findOrBuildNodeNsPrefix");
}

// ---- tag matchers and iterators -----------------------------------------------------------------------------

void iteratorStoreNext(KruxElementIterator* iterator, KruxElement* element) noexcept {
    krux::iteratorStoreNext(iterator, element);
    checkedVoid("iteratorStoreNext");
}

void initTagMatch(KruxElementTagMatcher* matcher, PyObject* tag) noexcept {
    krux::initTagMatch(matcher, tag);
    checkedVoid("initTagMatch");
}

// ---- element-class lookup -----------------------------------------------------------------------------------

void setElementClassLookupFunction(_element_class_lookup_function function, PyObject* state) noexcept {
    // A null state is stored as None; the installation reports no failure and adds no traceback
    // entry.
    krux::installElementClassLookup(function, orNone(state));
}

PyObject* lookupDefaultElementClass(PyObject* state, PyObject* doc, xmlNode* node) noexcept {
    if (validNode(node) < 0) return checked<PyObject>(nullptr, "lookupDefaultElementClass");
    return checked(krux::lookupDefaultElementClass(orNone(state), orNone(doc), node), "lookupDefaultElementClass");
}

PyObject* lookupNamespaceElementClass(PyObject* state, PyObject* doc, xmlNode* node) noexcept {
    if (validNode(node) < 0) return checked<PyObject>(nullptr, "lookupNamespaceElementClass");
    return checked(krux::lookupNamespaceElementClass(orNone(state), orNone(doc), node), "lookupNamespaceElementClass");
}

PyObject* callLookupFallback(KruxFallbackElementClassLookup* lookup, KruxDocument* doc, xmlNode* node) noexcept {
    // A null lookup and a null node both fail here; the bare TypeError is only set when validNode
    // has not already raised.
    if (!lookup || validNode(node) < 0) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_TypeError);
        return checked<PyObject>(nullptr, "callLookupFallback");
    }
    return checked(krux::callLookupFallback(lookup, doc, node), "callLookupFallback");
}

}  // extern "C"

namespace krux {

namespace {

// Each entry pairs an exported symbol's name with the capsule name it is published under.
struct CApiEntry {
    const char* name;
    const char* signature;  // the capsule's name: static storage, never copied
    void* function;
};

// Each KRUX_CAPI line in capi.def adds one entry: #name gives the dictionary key, and &::name
// takes the global extern "C" wrapper rather than the krux:: function of the same name.
const CApiEntry kCApiTable[] = {
#define KRUX_CAPI(ret, name, params, signature) {#name, signature, reinterpret_cast<void*>(&::name)},
#include "krux/capi.def"
#undef KRUX_CAPI
};

}  // namespace

// Reuses an existing __capi__ dictionary of the module, or else creates one and stores it there,
// then adds one capsule per table entry under the function's name. The first failure returns -1
// with the capsules already added left in place. The capsules have no destructor, because the
// function pointers are static.
int exportCApi(PyObject* module) noexcept {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (!dict) return -1;
    PyObject* found = nullptr;
    // The lookup result is taken over with steal, so found is an owned reference, or null when the
    // key is absent; only a negative result means a real error.
    if (compat::dictGetItemStringRef(dict, "__capi__", &found) < 0) return -1;
    Ref<> table = steal(found);
    if (!table) {
        // The module dictionary keeps its own reference to the new table; the Ref drops this
        // function's reference when it returns.
        if (!(table = steal(PyDict_New())) || PyDict_SetItemString(dict, "__capi__", table.get()) < 0) return -1;
    }
    for (const CApiEntry& entry : kCApiTable) {
        // The capsule's name is the signature string, so an importer must ask PyCapsule_GetPointer
        // for exactly that name. The dictionary takes its own reference, and the Ref releases this
        // one.
        Ref<> capsule = steal(PyCapsule_New(entry.function, entry.signature, nullptr));
        if (!capsule || PyDict_SetItemString(table.get(), entry.name, capsule.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace krux
