// The node-proxy registry: one Python proxy per libxml2 node, made on demand, and the rules that free
// detached subtrees with their last proxy.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "krux/arbo.h"
#include "core/ref.h"

namespace krux {

/// Told of every document and proxy object made and freed. Test builds set all four (the audit's lists of
/// the live ones, src/arbo/module/arbo.cpp); otherwise they stay null.
struct ObjectWatch {
    void (*documentMade)(KruxDocument* doc) noexcept;   // from its tp_new, before it owns a libxml2 document
    void (*documentFreed)(KruxDocument* doc) noexcept;  // first thing in its dealloc
    int (*proxyMade)(KruxElement* proxy) noexcept;      // when allocated (unbound), also from the dead ones kept;
                                                        // -1 when it could not be listed: the allocation fails
    void (*proxyFreed)(KruxElement* proxy) noexcept;    // first thing in its dealloc
};
extern ObjectWatch objectWatch;

/// A lookup: (state, document, node) -> new reference to a class, or nullptr with an exception.
using ElementClassLookupFunction = _element_class_lookup_function;

/// The element-class lookup that every new proxy asks for its class, and the objects it keeps. Defined here
/// and filled by the lookup unit (src/arbo/lookup/classlookup.cpp), which lies above: its class step sets the
/// functions before any proxy is made, its body step installs the default lookup.
struct ClassLookupState {
    ElementClassLookupFunction function = nullptr;  // the hook; changes together with hookState
    PyObject* hookState = nullptr;          // strong: the hook's state (None once installed)
    PyObject* defaultLookup = nullptr;      // strong: the ParserBasedElementClassLookup made at start-up
    PyObject* stylesheetPIClass = nullptr;  // strong: class of XSLT stylesheet PIs, registered by the XSLT unit
    bool (*builtinClasses)(KruxDocument* doc) noexcept = nullptr;  // the lookup unit's test behind usesBuiltinClasses
    bool (*quietLookup)(KruxDocument* doc) noexcept = nullptr;     // the lookup unit's test behind lookupRunsNoPython
    ElementClassLookupFunction namespaceLookup = nullptr;  // the namespace lookup's function (set by its unit):
                                                           // runs no Python code but its fallback's
};
extern ClassLookupState classLookupState;

/// What runs while an element class lookup (Python code) has this thread's document uses paused (GuardsPaused):
/// other threads' refusals name it.
inline constexpr char kClassLookupRuns[] = "an element class lookup";

/// True when the hook answers doc's nodes with the built-in classes without running any Python code:
/// the start-up default is installed with its default fallback and doc's parser has no lookup.
inline bool usesBuiltinClasses(KruxDocument* doc) noexcept { return classLookupState.builtinClasses(doc); }

/// True when the hook answers doc's nodes without running any Python code (the default, namespace and
/// parser-based lookups, down a short chain of fallbacks of these): the classes may still be Python ones.
inline bool lookupRunsNoPython(KruxDocument* doc) noexcept { return classLookupState.quietLookup(doc); }

/// New _Document owning doc (also on failure: doc is freed then); parser None means the thread's default.
KruxDocument* documentFactory(xmlDoc* doc, PyObject* parser) noexcept;

/// The node's proxy (new reference), made through the element-class lookup when it has none; None for NULL.
PyObject* elementFactory(KruxDocument* doc, xmlNode* node) noexcept;

/// As elementFactory in relative's document, for a node reached from relative's node through the links of
/// their tree (a child, sibling, descendant or ancestor): a new proxy's bookkeeping reads nothing else.
PyObject* elementFactoryBeside(KruxElement* relative, xmlNode* node) noexcept;

/// Proxies made through a class lookup that may run Python code, and makings that waited for other threads,
/// so far (GIL held): a walk that finds the count unchanged across a proxy's making knows no Python code ran
/// (neither the lookup, __new__ and _init(), nor another thread's).
extern uint64_t proxiesLookedUp;

/// The new _Element proxy of an element without one, for a caller that found usesBuiltinClasses true for
/// relative's document and has run no Python code since; node was reached as for elementFactoryBeside.
PyObject* newBuiltinElementProxy(KruxElement* relative, xmlNode* node) noexcept;

/// As elementFactory, for a node its caller has just made: a failure leaves the node unbound and where it
/// is (also when _init() raised), for that caller to dispose of.
PyObject* elementFactoryKeepOnFailure(KruxDocument* doc, xmlNode* node) noexcept;

/// The proxies of a list of nodes that a walk takes at one moment (an XPath result, one round of the children),
/// so that the list is the tree as it was at that moment whatever the proxies' making does: the nodes are taken
/// first, one after another with no Python code in between (the collector is paused), and only then get their
/// proxies, whose class lookups, __new__ and _init() may move any node of the list, free what is not held, or
/// let another thread's edit in. Meanwhile a node without a proxy is held by a pending proxy bound to it: to
/// the tree code it is the node's proxy (it keeps the node and its document alive and follows the node's
/// moves), and whoever reaches the node first, the batch or user code through elementFactory, makes the real
/// proxy in the document the node is in at that moment.
class [[nodiscard]] ProxyBatch {
public:
    ProxyBatch() noexcept = default;
    ProxyBatch(const ProxyBatch&) = delete;
    ProxyBatch& operator=(const ProxyBatch&) = delete;

    /// node's item in the list: its proxy when it has one or the built-in classes make one without Python
    /// code, else a pending proxy holding it (new reference). doc is the document node is in; relative, when
    /// given, a proxy of the tree node was reached from through its links. nullptr with an exception.
    PyObject* take(KruxDocument* doc, xmlNode* node, const KruxElement* relative = nullptr) noexcept;
    /// Whether an item taken so far is a pending proxy: finish() then runs Python code.
    bool tookPending() const noexcept { return tookPending_; }
    /// Ends the taking: the collector runs again, and list's pending items are replaced by the proxies of
    /// their nodes (Python code runs). A node that is no longer element-like (an XInclude run meanwhile made
    /// an include element its start marker) is left out. 0, 1 when one was left out, or -1 with an exception.
    int finish(PyObject* list) noexcept;

private:
    CollectorPause paused_;     // until finish(): an allocation that started a collection could run finalizers
    bool tookPending_ = false;  // a pending proxy was taken
    Ref<> lastDoc_;             // strong: the document of the last node made here (nullptr before the first)
    bool builtin_ = false;      // usesBuiltinClasses(lastDoc_)
    bool quiet_ = false;        // lookupRunsNoPython(lastDoc_)
};

/// The list collect(batch, list) fills with the items of a walk's nodes (batch.take(), no Python code), as the
/// tree was when the walk took them: what the proxies' making does meanwhile (a lookup or _init() that moves
/// the elements, another thread's edit let in between two of them) changes where the elements are, not which
/// ones the list holds. Only a list that can no longer be given, since one of its nodes stopped being
/// element-like, is taken again. nullptr with an exception.
template <typename Collect>
PyObject* listAtOneMoment(Collect&& collect) noexcept {
    Ref<> earlier;  // the round before: it keeps the proxies it made, so that no node's lookup runs twice
    for (;;) {
        Ref<> list = Ref<>::steal(PyList_New(0));
        if (!list) return nullptr;
        ProxyBatch batch;
        if (collect(batch, list.get()) < 0) return nullptr;
        if (!batch.tookPending()) return list.release();
        int rc = batch.finish(list.get());
        if (rc <= 0) return rc < 0 ? nullptr : list.release();
        earlier = std::move(list);
    }
}

/// ProxyBatch::take for one node outside any batch (doc: the document node is in): node's proxy when it has one or
/// its making runs no Python code, else a pending proxy holding it (new reference), whose proxy proxyOfTaken makes
/// later. Runs no Python code; nullptr with an exception.
PyObject* proxyOrPending(KruxDocument* doc, xmlNode* node) noexcept;

/// The proxy an item a ProxyBatch took stands for (new reference): the item, or for a pending proxy the real
/// proxy of its node, made now when nobody has made it yet. nullptr with an exception.
PyObject* proxyOfTaken(PyObject* item) noexcept;

/// Whether a node's _private object is a pending proxy of a ProxyBatch, not yet replaced by the real one.
bool isPendingProxy(const PyObject* proxy) noexcept;

/// Whether item, a pending proxy, has its node's real proxy by now.
bool pendingProxyMade(PyObject* item) noexcept;

/// Whether item is a pending proxy whose node's real proxy is being made further up some thread's stack (its class
/// lookup, __new__ or _init() runs): code that reaches it now would take the placeholder standing in for it.
bool pendingProxyBeingMade(PyObject* item) noexcept;

xmlNode* nodeOfTakenSlow(PyObject* item) noexcept;
KruxElement* proxyNowOfTakenSlow(PyObject* item) noexcept;

/// The node an item a ProxyBatch took stands for: a pending proxy's (also once its real proxy is made), else the
/// proxy's own.
inline xmlNode* nodeOfTaken(PyObject* item) noexcept {
    return Py_IS_TYPE(item, &KruxElementType) ? reinterpret_cast<KruxElement*>(item)->node : nodeOfTakenSlow(item);
}

/// The proxy that stands for an item's node now, made by nobody here (borrowed): a pending proxy's real proxy once
/// made, else the item, pending or not.
inline KruxElement* proxyNowOfTaken(PyObject* item) noexcept {
    return Py_IS_TYPE(item, &KruxElementType) ? reinterpret_cast<KruxElement*>(item) : proxyNowOfTakenSlow(item);
}

/// isPendingProxy, answered at once for the built-in element class.
inline bool mayBePendingProxy(PyObject* item) noexcept {
    return !Py_IS_TYPE(item, &KruxElementType) && isPendingProxy(item);
}

/// Class step: the pending proxies' type (not in the module's namespace).
int readyPendingProxyType(PyObject* module) noexcept;

/// Binds an unregistered proxy to node; -1 with an exception when the node already has a proxy.
int registerProxy(KruxElement* proxy, KruxDocument* doc, xmlNode* node) noexcept;

/// The document behind a tree, element or document (new reference), or nullptr with an exception.
KruxDocument* documentOrRaise(PyObject* input) noexcept;

/// The root element behind a tree, element or document (new reference), or nullptr with an exception.
KruxElement* rootNodeOrRaise(PyObject* input) noexcept;

/// assertValidNode past its common case: an unbound proxy, or a document another thread may hold exclusively.
int assertValidNodeSlow(KruxElement* element) noexcept;

/// 0 when the proxy is bound to a node, else -1 with an exception (also under python -O). The start of a
/// read of the tree with the GIL held: waits first while another thread holds the document exclusively
/// (awaitSharedRead, src/arbo/tree/docguard.h), and raises when that wait would close a cycle.
inline int assertValidNode(KruxElement* element) noexcept {
    bool common = element->node && __atomic_load_n(&element->document->guard.exclusive, __ATOMIC_RELAXED) == 0;
    if (__builtin_expect(common, 1)) return 0;
    return assertValidNodeSlow(element);
}

/// 0 when the document object owns a libxml2 document, else -1 with an exception; waits as assertValidNode.
int assertValidDoc(KruxDocument* doc) noexcept;

/// Instance of _Element (or a subclass).
inline bool isElement(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, &KruxElementType); }

/// Instance of _Document (or a subclass).
inline bool isDocument(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, &KruxDocumentType); }

/// Clears the node's back-pointer to proxy and frees its detached subtree when unreferenced; an exception
/// set before stays set, unchanged.
void unregisterProxy(KruxElement* proxy) noexcept;

/// A new, GC-tracked _Element with every field NULL (reused from the dead ones when it can), or nullptr
/// with MemoryError.
PyObject* allocPlainElement() noexcept;

/// Keeps a dead object of exactly _Element (untracked, its fields cleared) for allocPlainElement; false
/// when it must be freed as usual.
bool keepDeadElement(PyObject* op) noexcept;

/// Frees the detached subtree containing node when no proxy refers into it; 1 when freed, else 0. Called
/// after cutting node out: kept, it counts from then on as a detached tree of its own.
int freeUnreferencedSubtree(xmlNode* node) noexcept;

/// freeUnreferencedSubtree for top just cut out of its tree (no parent, only its tail text after it), whose
/// subtree its caller found without proxies since (no walk again); 1 when freed.
int freeProxylessCut(xmlNode* top) noexcept;

/// True when no element-like descendant of top has a proxy (top itself is not looked at).
int subtreeHasNoProxies(xmlNode* top) noexcept;

/// Unbinds a proxy (or a placeholder that stood in for one) from its node, handing back the ticket a move may
/// have given it: the node gets its proxy next, or its caller frees what nothing holds (unbindGoingNode).
void unbindProxy(KruxElement* proxy) noexcept;

/// Unbinds what stands for node in Python (a proxy, or a pending proxy) from node, which is about to go where no proxy
/// may follow it: it is left invalid, as a proxy whose node is gone. GIL held.
void unbindGoingNode(xmlNode* node) noexcept;

/// Binds what stands for from in Python (a proxy, or a pending proxy) to to, a node of the same document without
/// one, and leaves from without any: for a copy that takes the place of a node libxml2 is about to free. The caller
/// re-homes to's tree (moveNodeToDocument). GIL held.
void rebindProxy(xmlNode* from, xmlNode* to) noexcept;

}  // namespace krux
