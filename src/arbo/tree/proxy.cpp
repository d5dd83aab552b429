// The node-proxy registry. A node's _private field points to its proxy (borrowed); a proxy holds its
// document. Detached subtrees go with the last proxy that refers into them.
#include "arbo/tree/proxy.h"

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/docguard.h"
#include "core/dicthold.h"
#include "core/args.h"
#include "core/compat_python.h"
#include "arbo/base/arbo_names.h"
#include "arbo/tree/idrecords.h"
#include "arbo/tree/liveness.h"
#include "arbo/tree/cuttrees.h"
#include "arbo/base/startup.h"
#include "arbo/tree/element.h"
#include "arbo/tree/nodeproxies.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/treewalk.h"

#include <utility>

namespace krux {

ClassLookupState classLookupState;
ObjectWatch objectWatch = {nullptr, nullptr, nullptr, nullptr};
uint64_t proxiesLookedUp = 0;

namespace msg {
constexpr char kNotAType[] = "Element class is not a type, got %S";
constexpr char kNotATypeNone[] = "Element class is not a type, got <class 'NoneType'>";
constexpr char kCannotCreate[] = "cannot create '%.200s' instances";
constexpr char kAlreadyBound[] = "%.200s object is already bound to a node";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
constexpr char kDoubleRegistering[] = "double registering proxy!";
constexpr char kInvalidElementProxy[] = "invalid Element proxy at %s";
constexpr char kInvalidDocumentProxy[] = "invalid Document proxy at %s";
/// what runs while a new proxy's _init() has this thread's document uses paused (GuardsPaused)
constexpr char kElementInitRuns[] = "an element class's _init()";
constexpr char kInvalidInput[] = "Invalid input object: %s";
constexpr char kNoDocument[] = "Input object has no document: %s";
constexpr char kNotAnElement[] = "Input object is not an XML element: %s";
}  // namespace msg

namespace {

struct ProxyState {
    PyObject* baseInit = nullptr;  // borrowed from _Element's dict: the no-op _init() every class inherits
} proxyState;

bool isElementTree(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, &KruxElementTreeType); }

int raiseInvalidProxy(const char* format, PyObject* obj) noexcept {
    Ref<> id = steal(PyLong_FromVoidPtr(obj));
    if (!id) return -1;
    Ref<> text = steal(PyObject_Str(id.get()));
    if (!text) return -1;
    PyErr_Format(PyExc_AssertionError, format, PyUnicode_AsUTF8(text.get()));
    return -1;
}

}  // namespace

// Binds node to what stands for it in Python (a proxy, or a placeholder holding its place), counted on its
// document: code that lets Python code run in the middle of its work sees whether that code made any.
inline void bindNode(KruxDocument* doc, xmlNode* node, void* proxy) noexcept {
    node->_private = proxy;
    ++doc->proxiesMade;
}

// A proxy without node never reaches libxml2, also with assertion checks off.
int assertValidNodeSlow(KruxElement* element) noexcept {
    for (;;) {
        if (!element->node) return raiseInvalidProxy(msg::kInvalidElementProxy, reinterpret_cast<PyObject*>(element));
        // after a wait the element may be in another document: look again
        int rc = awaitSharedRead(element->document);
        if (rc <= 0) return rc;
    }
}

int assertValidDoc(KruxDocument* doc) noexcept {
    if (!doc->xmlDocument) return raiseInvalidProxy(msg::kInvalidDocumentProxy, reinterpret_cast<PyObject*>(doc));
    return awaitSharedRead(doc) < 0 ? -1 : 0;
}

int registerProxy(KruxElement* proxy, KruxDocument* doc, xmlNode* node) noexcept {
    // registering twice would leave a dangling back-pointer: refused whatever the assertion switch says
    if (node->_private) {
        PyErr_SetString(PyExc_AssertionError, msg::kDoubleRegistering);
        return -1;
    }
    Py_INCREF(doc);
    Py_XSETREF(proxy->document, reinterpret_cast<KruxDocument*>(doc));
    proxy->node = node;
    bindNode(doc, node, proxy);
    livenessAdd(proxy);
    return 0;
}

// ---- dead proxies kept for reuse ------------------------------------------------------------------------
// Iteration makes and drops one proxy per step: dead _Element objects (of exactly that class) wait here
// for the next one instead of going back to the allocator. Under AddressSanitizer every object is freed,
// so that a use of a dead proxy is still caught.

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kFreeProxies = 0;
#else
constexpr int kFreeProxies = 256;
#endif

struct ProxyFreeList {
    PyObject* items[kFreeProxies > 0 ? kFreeProxies : 1];  // dead, untracked objects (refcount 0)
    int count = 0;
};
ProxyFreeList gFreeProxies;  // guarded by the GIL

}  // namespace

namespace {

// A dead _Element taken up again from the list (not empty): no allocation, so no collection can start.
[[gnu::always_inline]] inline PyObject* reuseDeadElement() noexcept {
    ProxyFreeList& f = gFreeProxies;
    PyObject* op = f.items[--f.count];
    PyObject_Init(op, &KruxElementType);
    auto* element = reinterpret_cast<KruxElement*>(op);
    element->document = nullptr;
    element->node = nullptr;
    element->cachedTag = nullptr;
    element->liveness = 0;
    PyObject_GC_Track(op);
    if (objectWatch.proxyMade && objectWatch.proxyMade(element) < 0) {
        Py_DECREF(op);  // (test builds only)
        return raiseNoMemory();
    }
    return op;
}

PyObject* allocFreshElement() noexcept {
    PyObject* op = KruxElementType.tp_alloc(&KruxElementType, 0);
    if (op && objectWatch.proxyMade && objectWatch.proxyMade(reinterpret_cast<KruxElement*>(op)) < 0) {
        Py_DECREF(op);  // (test builds only)
        return raiseNoMemory();
    }
    return op;
}

}  // namespace

PyObject* allocPlainElement() noexcept { return gFreeProxies.count > 0 ? reuseDeadElement() : allocFreshElement(); }

bool keepDeadElement(PyObject* op) noexcept {
    ProxyFreeList& f = gFreeProxies;
    if (f.count >= kFreeProxies || !Py_IS_TYPE(op, &KruxElementType)) return false;
    f.items[f.count++] = op;
    return true;
}

namespace {

// The default lookup's answer for an element, without asking it: no Python code can run on this path.
// relative: a proxy of the same tree that node was reached from, or nullptr.
PyObject* newPlainElementProxy(KruxDocument* doc, xmlNode* node, const KruxElement* relative = nullptr) noexcept {
    PyObject* op;
    if (gFreeProxies.count > 0) {
        op = reuseDeadElement();
    } else {
        CollectorPause paused;  // a collection the allocation started could run a finalizer that frees the unheld node
        op = allocFreshElement();
    }
    if (!op) return nullptr;
    auto* proxy = reinterpret_cast<KruxElement*>(op);
    Py_INCREF(doc);
    proxy->document = doc;
    proxy->node = node;
    proxy->cachedTag = newRef(Py_None);
    bindNode(doc, node, proxy);
    if (relative)
        livenessAddBeside(proxy, relative);
    else
        livenessAdd(proxy);
    return op;
}

// True when calling _init() on a fresh instance of type would only reach _Element's own no-op: the class
// neither overrides _init nor changes attribute lookup or instance creation.
bool initIsNoOp(PyTypeObject* type) noexcept {
    if (type == &KruxElementType) return true;
    // the answer for the class seen last, while the class is unchanged (its version tag stays)
    static PyTypeObject* lastType = nullptr;  // borrowed: compared, never dereferenced when stale
    static unsigned int lastTag = 0;
    static bool lastAnswer = false;
    if (type == lastType && type->tp_version_tag == lastTag && lastTag != 0) return lastAnswer;
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (type->tp_new != KruxElementType.tp_new && type->tp_new != KruxContentOnlyElementType.tp_new) return false;
    if (!proxyState.baseInit &&
        !(proxyState.baseInit = PyDict_GetItemWithError(KruxElementType.tp_dict, arboNames.init))) {
        PyErr_Clear();
        return false;
    }
    PyObject* init = lookupInMro(type, arboNames.init);  // borrowed
    if (!init && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    bool answer = init == proxyState.baseInit;
    lastType = type;
    lastTag = type->tp_version_tag;
    lastAnswer = answer;
    return answer;
}

// ---- pending proxies ---------------------------------------------------------------------------------------

// A node of a list that a ProxyBatch took, held until its real proxy exists. While pending it is bound to the
// node like a proxy; once someone makes the node's proxy it is unbound and keeps that proxy instead.
struct PendingProxy {
    KruxElement base;  // bound to node while pending; unbound (base.node NULL) once the real proxy is made or
                       // while it is made (base.document stays: the document to bind back to)
    xmlNode* node;     // owned by its document; kept alive by base while pending, by the lookup's pin while the
                       // real proxy is made, by `made` afterwards
    PyObject* made;    // strong: the node's real proxy once made, else NULL
};

PendingProxy* asPending(PyObject* op) noexcept { return reinterpret_cast<PendingProxy*>(op); }

void pendingDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    Py_CLEAR(asPending(op)->made);
    // one still pending goes as a proxy goes: a detached tree only it held goes with it
    KruxElementType.tp_dealloc(op);
}

int pendingTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asPending(op)->made);
    return KruxElementType.tp_traverse(op, visit, arg);
}

PyTypeObject pendingProxyType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._PendingProxy",
    .tp_basicsize = sizeof(PendingProxy),
    .tp_dealloc = pendingDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "Holds a node of a list being made until its proxy exists.",
    .tp_traverse = pendingTraverse,
};

// A pending proxy bound to node in doc; nullptr with MemoryError. Runs no Python code (the caller pauses the
// collector).
PyObject* newPendingProxy(KruxDocument* doc, xmlNode* node) noexcept {
    PyObject* op = pendingProxyType.tp_alloc(&pendingProxyType, 0);
    if (!op) return nullptr;
    PendingProxy* pending = asPending(op);
    pending->base.document = reinterpret_cast<KruxDocument*>(newRef(reinterpret_cast<PyObject*>(doc)));
    pending->base.cachedTag = newRef(Py_None);
    pending->base.node = node;
    pending->node = node;
    bindNode(doc, node, op);
    return op;
}

}  // namespace

void unbindProxy(KruxElement* holder) noexcept {
    holder->node->_private = nullptr;
    holder->node = nullptr;
    (void)livenessDrop(holder);
}

void unbindGoingNode(xmlNode* node) noexcept {
    auto* proxy = static_cast<KruxElement*>(node->_private);
    unbindProxy(proxy);
    if (Py_IS_TYPE(reinterpret_cast<PyObject*>(proxy), &pendingProxyType))
        asPending(reinterpret_cast<PyObject*>(proxy))->node = nullptr;
}

void rebindProxy(xmlNode* from, xmlNode* to) noexcept {
    auto* proxy = static_cast<KruxElement*>(from->_private);
    from->_private = nullptr;
    proxy->node = to;
    if (Py_IS_TYPE(reinterpret_cast<PyObject*>(proxy), &pendingProxyType))
        asPending(reinterpret_cast<PyObject*>(proxy))->node = to;
    to->_private = proxy;
}

namespace {

// ---- making a proxy through the class lookup ---------------------------------------------------------------

// While its class is looked up a node has no proxy, so user code running in the lookup could free it
// (by clearing its parent, say). A placeholder _Element bound to the node holds it in place meanwhile;
// if user code reaches the node in that time, the placeholder simply is its proxy. The same placeholder
// holds the node again while a new proxy whose _init() raised is dropped (holdAgain): that proxy's
// finaliser is user code too.
class NodePin {
public:
    /// Pins node, in doc; holder, when given, is the pending proxy holding it now, whose place the pin takes
    /// (held() false then means MemoryError, with the holder still holding the node).
    NodePin(KruxDocument* doc, xmlNode* node, KruxElement* holder = nullptr) noexcept : doc_(doc), node_(node) {
        PyObject* op = std::exchange(spare_, nullptr);
        if (!op) {
            CollectorPause paused;  // no finalizer may free the node before the pin holds it
            op = elementNew(&KruxElementType, nullptr, nullptr);
        }
        if (!op) return;  // (unheld, the node could go in user code the lookup runs: the proxy fails instead)
        if (holder) unbindProxy(holder);
        idle_ = op;
        holdAgain();
    }
    NodePin(const NodePin&) = delete;
    NodePin& operator=(const NodePin&) = delete;
    ~NodePin() {
        Py_XDECREF(release());
        if (!idle_) return;
        if (!spare_)
            spare_ = std::exchange(idle_, nullptr);
        else
            Py_CLEAR(idle_);
    }

    /// false: no placeholder could be made (MemoryError set), the node is not held.
    bool held() const noexcept { return pin_ != nullptr; }

    /// Binds the placeholder to the node again, for a node that has no proxy and was pinned and released
    /// before (so the placeholder is at hand: this cannot fail). Runs no Python code.
    void holdAgain() noexcept {
        pin_ = reinterpret_cast<KruxElement*>(std::exchange(idle_, nullptr));
        Py_INCREF(doc_);
        Py_SETREF(pin_->document, doc_);  // an unbound proxy's document is None
        pin_->node = node_;
        bindNode(doc_, node_, pin_);
    }

    /// Ends the pin: the placeholder as the node's proxy (new reference) when user code took it up or
    /// moved the node elsewhere meanwhile, else nullptr with the node unbound again (and the placeholder
    /// kept for holdAgain()).
    PyObject* release() noexcept {
        KruxElement* pin = std::exchange(pin_, nullptr);
        if (!pin) return nullptr;
        PyObject* op = reinterpret_cast<PyObject*>(pin);
        if (Py_REFCNT(op) > 1 || pin->node != node_ || pin->document != doc_ || node_->_private != pin) return op;
        unbindProxy(pin);
        pin->document = reinterpret_cast<KruxDocument*>(newRef(Py_None));  // unbound again, as made
        Py_SETREF(pin->cachedTag, newRef(Py_None));  // a tag read meanwhile is not the next node's
        Py_DECREF(doc_);  // the caller holds the document: this is never the last reference
        idle_ = op;
        return nullptr;
    }

private:
    static inline PyObject* spare_ = nullptr;  // strong: one unbound placeholder kept for the next pin
    KruxDocument* doc_;
    xmlNode* node_;
    KruxElement* pin_ = nullptr;  // strong: the placeholder while bound to node_
    PyObject* idle_ = nullptr;    // strong: the placeholder while unbound, kept for holdAgain()
};

// The empty argument tuple of the __new__ calls.
PyObject* noArguments() noexcept {
    static PyObject* empty = PyTuple_New(0);  // kept for the process, like the interpreter's own
    if (!empty) raiseNoMemory();
    return empty;
}

// The class lookup, __new__ and registration of node's new proxy behind a pin, _init() not yet run
// (*registered true); or the proxy user code gave the node meanwhile. nullptr with an exception.
PyObject* lookUpAndBind(KruxDocument* doc, xmlNode* node, NodePin& pin, bool* registered) noexcept {
    *registered = false;
    // the lookup and __new__ are Python code: other threads' reads of the documents this thread reads go on
    // meanwhile, and their changes of them raise rather than wait for it (the pin keeps node)
    GuardsPaused paused(kClassLookupRuns);
    Ref<> cls;
    {
        // the lookup may replace the hook: its state stays alive for this call
        Ref<> state = borrow(classLookupState.hookState ? classLookupState.hookState : Py_None);
        cls = steal(classLookupState.function(state.get(), doc, node));
    }
    if (!cls) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, msg::kNotATypeNone);
        return nullptr;
    }
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, msg::kNotAType, reinterpret_cast<PyObject*>(Py_TYPE(cls.get())));
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
    if (!type->tp_new) {
        PyErr_Format(PyExc_TypeError, msg::kCannotCreate, type->tp_name);
        return nullptr;
    }
    PyObject* empty = noArguments();
    if (!empty) return nullptr;
    Ref<> instance = steal(type->tp_new(type, empty, nullptr));
    if (!instance) return nullptr;
    if (!isElement(instance.get())) {
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(instance.get())->tp_name, KruxElementType.tp_name);
        return nullptr;
    }
    auto* proxy = reinterpret_cast<KruxElement*>(instance.get());
    if (proxy->node) {
        // a __new__ that hands back a bound proxy must not move it: its node would keep a stale pointer
        PyErr_Format(PyExc_TypeError, msg::kAlreadyBound, Py_TYPE(instance.get())->tp_name);
        return nullptr;
    }
    (void)paused.resume();  // (reads only: taken back at once)
    // user code ran in the lookup and in __new__: the node may have got its proxy meanwhile
    if (PyObject* taken = pin.release()) return taken;
    if (node->_private) return newRef(static_cast<PyObject*>(node->_private));
    if (registerProxy(proxy, doc, node) < 0) return nullptr;
    *registered = true;
    return instance.release();
}

// A new proxy for a node without one, of the class the process-wide lookup chooses. On failure the
// node is left without proxy; with keepNode it is also left where it is, else a detached subtree that
// nothing refers to any more goes (as it would with a proxy that died). holder, when given, is the pending
// proxy holding the node: it ends up keeping the proxy made, or, on failure, holding the node again.
// Whenever user code runs (the lookup, __new__, _init(), the finaliser of a proxy whose _init() raised)
// something bound to the node holds it: the pin, then the proxy, then the pin again while that proxy goes.
PyObject* makeProxyPinned(KruxDocument* doc, xmlNode* node, bool keepNode, PendingProxy* holder) noexcept {
    NodePin pin(doc, node, holder ? &holder->base : nullptr);
    if (!pin.held()) {
        // the node was held (by the caller's links, without Python code since) and still is
        if (!keepNode && !holder) freeUnreferencedSubtree(node);
        return nullptr;
    }
    bool registered;
    Ref<> instance = steal(lookUpAndBind(doc, node, pin, &registered));
    auto* proxy = reinterpret_cast<KruxElement*>(instance.get());
    if (registered && !initIsNoOp(Py_TYPE(proxy))) {
        Ref<> result;
        {
            // _init() is Python code: other threads' reads of the documents this thread reads (an XPath result's
            // making, say) go on meanwhile, and their changes raise rather than wait for it (the proxy keeps node)
            GuardsPaused paused(msg::kElementInitRuns);
            result = steal(PyObject_CallMethodNoArgs(instance.get(), arboNames.init));
        }
        if (!result) {
            // the proxy is still the node's (nothing unbinds a live proxy): the pin takes its place, so that
            // what its finaliser does to the node while it goes cannot free the node under this call
            unbindProxy(proxy);
            pin.holdAgain();
            instance = Ref<>();
        }
    }
    if (instance) {
        if (holder) holder->made = newRef(instance.get());
        return instance.release();
    }
    // failed: the pin holds the node, whatever ran meanwhile
    if (PyObject* taken = pin.release()) {
        // user code took the pin up or moved the node elsewhere: it is the node's proxy
        if (holder)
            holder->made = taken;
        else
            Py_DECREF(taken);  // a proxy's death: it frees what nothing else holds
    } else if (node->_private) {
        if (holder) holder->made = newRef(static_cast<PyObject*>(node->_private));
    } else if (holder) {
        // the node is where it was, without proxy: the holder holds it again for whoever asks next
        holder->base.node = node;
        bindNode(doc, node, holder);
    } else if (!keepNode) {
        freeUnreferencedSubtree(node);
    }
    return nullptr;
}

// A node's new proxy made at once when its making runs no Python code at all: the lookup runs none
// (lookupRunsNoPython), the class it gives has the native __new__ and the no-op _init(), and the collector is
// paused meanwhile; so nothing can move or free the node, nor another thread come in, between the caller
// taking the node and its proxy. *declined (nothing done, no exception) when the making would run Python code:
// the caller makes the proxy the guarded way. Else the proxy, or nullptr with an exception (node unbound).
// The caller found lookupRunsNoPython(doc) true, and no Python code ran since.
PyObject* makeQuietProxy(KruxDocument* doc, xmlNode* node, bool* declined) noexcept {
    *declined = true;
    CollectorPause paused;
    Ref<> cls = steal(classLookupState.function(classLookupState.hookState ? classLookupState.hookState : Py_None,
                                                doc, node));
    if (!cls) {
        *declined = !PyErr_Occurred();  // the guarded way raises the right error
        return nullptr;
    }
    // (a type object's last reference is never the lookup's answer: its registry holds it); a class with a
    // finaliser could run it if the instance is dropped on failure
    if (!PyType_Check(cls.get()) || !initIsNoOp(reinterpret_cast<PyTypeObject*>(cls.get())) ||
        reinterpret_cast<PyTypeObject*>(cls.get())->tp_finalize || reinterpret_cast<PyTypeObject*>(cls.get())->tp_del)
        return nullptr;
    *declined = false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
    PyObject* empty = noArguments();
    if (!empty) return nullptr;
    // the native __new__: an unbound instance, no Python code
    Ref<> instance = steal(type->tp_new(type, empty, nullptr));
    if (!instance) return nullptr;
    if (registerProxy(reinterpret_cast<KruxElement*>(instance.get()), doc, node) < 0) return nullptr;
    return instance.release();
}

PyObject* makeProxy(KruxDocument* doc, xmlNode* node, bool keepNode, PendingProxy* holder = nullptr) noexcept {
    // (the built-in classes' lookup is one that runs no Python code)
    bool quiet = lookupRunsNoPython(doc);
    if (!holder && quiet) {
        bool declined;
        PyObject* proxy = makeQuietProxy(doc, node, &declined);
        if (!declined) {
            if (!proxy && !keepNode) freeUnreferencedSubtree(node);
            return proxy;
        }
    }
    // the built-in classes (a comment's or PI's, say) come without Python code: the lookup is the native
    // default, their __new__ is native and their _init() the no-op one
    if (!quiet || !usesBuiltinClasses(doc)) ++proxiesLookedUp;
    Ref<> proxy = steal(makeProxyPinned(doc, node, keepNode, holder));
    if (!proxy) return nullptr;
    // user code ran (the lookup, __new__, _init()) and may have let another thread take the document for
    // itself: that change is over before the caller walks on from node, which the pin and then the proxy
    // kept (a holder sets aside what has a proxy)
    KruxDocument* now = guardedDocument(reinterpret_cast<KruxElement*>(proxy.get()));
    int waited = now ? awaitSharedRead(now) : 0;
    int waitedToo = waited >= 0 && now != doc ? awaitSharedRead(doc) : 0;
    if (waited < 0 || waitedToo < 0) return nullptr;
    // and a change another thread queued meanwhile goes first: a walk whose lookups release the GIL one after
    // another would otherwise let each next lookup's read in before it, for the whole walk
    int queued = now ? awaitQueuedChanges(now) : 0;
    if (queued < 0) return nullptr;
    if (waited || waitedToo || queued) ++proxiesLookedUp;  // other threads ran: the caller looks at its nodes again
    return proxy.release();
}

// The proxy of a node whose pending proxy is reached (new reference): made now, in the document the node
// is in now, unless someone made it already.
PyObject* resolvePending(PendingProxy* pending) noexcept {
    if (pending->made) return newRef(pending->made);
    xmlNode* node = pending->node;
    if (!node) {  // unbound from a node that went (unbindProxy)
        raiseInvalidProxy(msg::kInvalidElementProxy, reinterpret_cast<PyObject*>(pending));
        return nullptr;
    }
    // its proxy is being made further up some thread's stack: the pin standing in for it is its proxy for now
    if (pending->base.node != node) return newRef(static_cast<PyObject*>(node->_private));
    Ref<> keep = borrow(reinterpret_cast<PyObject*>(pending));
    Ref<> doc = borrow(reinterpret_cast<PyObject*>(pending->base.document));
    // kept on failure: the pending proxy holds it again
    return makeProxy(reinterpret_cast<KruxDocument*>(doc.get()), node, true, pending);
}

// The proxy of a node that has one (new reference): the real one for a node still held by a pending proxy.
PyObject* proxyOfBound(void* bound) noexcept {
    auto* op = static_cast<PyObject*>(bound);
    return Py_IS_TYPE(op, &pendingProxyType) ? resolvePending(asPending(op)) : newRef(op);
}

}  // namespace

bool isPendingProxy(const PyObject* proxy) noexcept { return proxy && Py_IS_TYPE(proxy, &pendingProxyType); }

bool pendingProxyMade(PyObject* item) noexcept { return asPending(item)->made != nullptr; }

bool pendingProxyBeingMade(PyObject* item) noexcept {
    if (!isPendingProxy(item)) return false;
    PendingProxy* pending = asPending(item);
    return !pending->made && pending->base.node != pending->node;
}

xmlNode* nodeOfTakenSlow(PyObject* item) noexcept {
    return isPendingProxy(item) ? asPending(item)->node : reinterpret_cast<KruxElement*>(item)->node;
}

KruxElement* proxyNowOfTakenSlow(PyObject* item) noexcept {
    PyObject* made = isPendingProxy(item) ? asPending(item)->made : nullptr;
    return reinterpret_cast<KruxElement*>(made ? made : item);
}

PyObject* proxyOrPending(KruxDocument* doc, xmlNode* node) noexcept {
    if (PyObject* bound = static_cast<PyObject*>(node->_private)) return newRef(bound);
    if (node->type == XML_ELEMENT_NODE && usesBuiltinClasses(doc)) return newPlainElementProxy(doc, node);
    if (lookupRunsNoPython(doc)) {
        bool declined;
        PyObject* proxy = makeQuietProxy(doc, node, &declined);
        if (!declined) return proxy;
    }
    CollectorPause paused;  // (newPendingProxy runs no Python code when no collection starts)
    return newPendingProxy(doc, node);
}

PyObject* ProxyBatch::take(KruxDocument* doc, xmlNode* node, const KruxElement* relative) noexcept {
    if (PyObject* bound = static_cast<PyObject*>(node->_private)) {
        // a pending proxy of another batch stays pending: finish() makes its proxy like this batch's own
        tookPending_ |= isPendingProxy(bound);
        return newRef(bound);
    }
    // (the batch's collector pause goes on: nothing that could run Python code comes between two takes, so what
    // the lookup answers for a document stays)
    if (reinterpret_cast<PyObject*>(doc) != lastDoc_.get()) {
        lastDoc_ = borrow(reinterpret_cast<PyObject*>(doc));
        builtin_ = usesBuiltinClasses(doc);
        quiet_ = builtin_ || lookupRunsNoPython(doc);
    }
    if (node->type == XML_ELEMENT_NODE && builtin_) return newPlainElementProxy(doc, node, relative);
    if (quiet_) {
        bool declined;
        PyObject* proxy = makeQuietProxy(doc, node, &declined);
        if (!declined) return proxy;
    }
    tookPending_ = true;
    return newPendingProxy(doc, node);
}

int ProxyBatch::finish(PyObject* list) noexcept {
    paused_.resume();
    int leftOut = 0;
    // loop invariant: the items from i on are what take() gave; each pending one holds its node
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!isPendingProxy(item)) continue;
        if (!isElementLike(asPending(item)->node)) {
            if (PyList_SetSlice(list, i, i + 1, nullptr) < 0) return -1;
            leftOut = 1;
            --i;
            continue;
        }
        PyObject* proxy = resolvePending(asPending(item));
        if (!proxy) return -1;
        PyList_SetItem(list, i, proxy);  // the pending proxy (unbound now) goes
    }
    return leftOut;
}

PyObject* proxyOfTaken(PyObject* item) noexcept {
    return isPendingProxy(item) ? resolvePending(asPending(item)) : newRef(item);
}

int readyPendingProxyType(PyObject*) noexcept {
    pendingProxyType.tp_base = &KruxElementType;
    return PyType_Ready(&pendingProxyType);
}

PyObject* elementFactory(KruxDocument* doc, xmlNode* node) noexcept {
    if (!node) Py_RETURN_NONE;
    if (node->_private) return proxyOfBound(node->_private);
    if (node->type == XML_ELEMENT_NODE && usesBuiltinClasses(doc)) return newPlainElementProxy(doc, node);
    return makeProxy(doc, node, false);
}

PyObject* newBuiltinElementProxy(KruxElement* relative, xmlNode* node) noexcept {
    return newPlainElementProxy(relative->document, node, relative);
}

PyObject* elementFactoryBeside(KruxElement* relative, xmlNode* node) noexcept {
    if (!node) Py_RETURN_NONE;
    if (node->_private) return proxyOfBound(node->_private);
    KruxDocument* doc = relative->document;
    if (node->type == XML_ELEMENT_NODE && usesBuiltinClasses(doc)) return newPlainElementProxy(doc, node, relative);
    return makeProxy(doc, node, false);
}

PyObject* elementFactoryKeepOnFailure(KruxDocument* doc, xmlNode* node) noexcept {
    if (!node) Py_RETURN_NONE;
    if (node->_private) return proxyOfBound(node->_private);
    if (node->type == XML_ELEMENT_NODE && usesBuiltinClasses(doc)) return newPlainElementProxy(doc, node);
    return makeProxy(doc, node, true);
}

// (an XInclude start marker was an include element and keeps its proxy; what stays below it is its own)
constexpr WalkPolicy kProxiedBelow{.visits = WalkNodes::kElementLikeOrXInclude, .visitTop = false};

int subtreeHasNoProxies(xmlNode* top) noexcept {
    bool proxied = walkSubtree<kProxiedBelow>(top, [](xmlNode* node) {
        livenessCountStep();
        return !node->_private;
    });
    return proxied ? 0 : 1;
}

namespace {

// Whether node may have a proxy or hold one below: element-like nodes, and XInclude start markers (which were
// include elements).
bool mayHoldProxy(const xmlNode* node) noexcept {
    return isElementLike(node) || node->type == XML_XINCLUDE_START;
}

// The full check: climbs from node to a proxy, the document or the top of a detached tree; that top when no
// proxy refers into the tree, else nullptr.
xmlNode* unreferencedTop(xmlNode* node) noexcept {
    if (!node) return nullptr;
    xmlNode* top = node;
    for (;;) {
        livenessCountStep();
        if (top->_private) return nullptr;
        xmlNode* parent = top->parent;
        // a document's external subset has no parent, but it is the document's all the same
        if (!parent && top->type == XML_DTD_NODE) return nullptr;
        if (!parent) break;
        if (parent->type == XML_DOCUMENT_NODE || parent->type == XML_HTML_DOCUMENT_NODE) return nullptr;
        top = parent;
    }
    if (!subtreeHasNoProxies(top)) return nullptr;
    for (xmlNode* s = top->prev; s; s = s->prev)
        if (mayHoldProxy(s) && (s->_private || !subtreeHasNoProxies(s))) return nullptr;
    for (xmlNode* s = top->next; s; s = s->next)
        if (mayHoldProxy(s) && (s->_private || !subtreeHasNoProxies(s))) return nullptr;
    return top;
}

const xmlDict* dictionaryOf(const xmlNode* node) noexcept { return node->doc ? node->doc->dict : nullptr; }

// Frees the tree node is in when no proxy refers into it: 1 when freed.
int freeIfUnreferenced(xmlNode* node) noexcept {
    for (;;) {
        xmlNode* top = unreferencedTop(node);
        if (!top) return 0;
        // freeing asks the dictionary which names it owns: not while another thread's parse adds names to it
        DictUse use(dictionaryOf(top));
        // other threads ran while it waited: it looks again, the dictionary claimed meanwhile (or, where the tree
        // went into a document of another dictionary, waits for that one)
        if (use.waited() && (!(top = unreferencedTop(node)) || dictionaryOf(top) != use.dict())) {
            if (!top) return 0;
            continue;
        }
        removeTextSiblings(top->next);
        releaseIdsBelow(top);
        forgetCutTopsBelow(top);
        freeCutTree(top);
        return 1;
    }
}

}  // namespace

int freeProxylessCut(xmlNode* top) noexcept {
    DictUse use(dictionaryOf(top));
    // other threads ran while it waited (for another thread's parse, not for the tree this edit holds): the full
    // check, as for any cut
    if (use.waited() || top->_private || top->parent) return freeUnreferencedSubtree(top);
    removeTextSiblings(top->next);
    releaseIdsBelow(top);
    forgetCutTopsBelow(top);
    freeCutTree(top);
    return 1;
}

int freeUnreferencedSubtree(xmlNode* node) noexcept {
    if (freeIfUnreferenced(node)) return 1;
    // a node just cut out is a tree of its own: from now on its proxies count for it
    if (node && !node->parent) livenessRehome(node);
    // a kept reference cut out alone (a cut element ends with moveNodeToDocument, which lists it) is listed for
    // what changes its document's declarations; where memory runs out it reads the declaration it reads now
    if (node && !node->parent && node->type == XML_ENTITY_REF_NODE) (void)listCutTree(node);
    return 0;
}

KruxDocument* documentOrRaise(PyObject* input) noexcept {
    PyObject* doc;
    if (isElementTree(input)) {
        PyObject* context = reinterpret_cast<KruxElementTree*>(input)->contextNode;
        doc = context && context != Py_None ? reinterpret_cast<PyObject*>(reinterpret_cast<KruxElement*>(context)->document)
                                            : Py_None;
        if (!doc) doc = Py_None;
    } else if (isElement(input)) {
        doc = reinterpret_cast<PyObject*>(reinterpret_cast<KruxElement*>(input)->document);
        if (!doc) doc = Py_None;
    } else if (isDocument(input)) {
        doc = input;
    } else {
        PyErr_Format(PyExc_TypeError, msg::kInvalidInput, Py_TYPE(input)->tp_name);
        return nullptr;
    }
    if (doc == Py_None) {
        PyErr_Format(PyExc_ValueError, msg::kNoDocument, Py_TYPE(input)->tp_name);
        return nullptr;
    }
    auto* result = reinterpret_cast<KruxDocument*>(doc);
    if (assertValidDoc(result) < 0) return nullptr;
    Py_INCREF(doc);
    return result;
}

KruxElement* rootNodeOrRaise(PyObject* input) noexcept {
    Ref<> node;
    if (isElementTree(input)) {
        PyObject* context = reinterpret_cast<KruxElementTree*>(input)->contextNode;
        node = borrow(context ? context : Py_None);
    } else if (isElement(input)) {
        node = borrow(input);
    } else if (isDocument(input)) {
        auto* doc = reinterpret_cast<KruxDocument*>(input);
        node = steal(doc->ops->getroot(doc));
        if (!node) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, msg::kInvalidInput, Py_TYPE(input)->tp_name);
        return nullptr;
    }
    auto* element = reinterpret_cast<KruxElement*>(node.get());
    if (node.get() == Py_None || !isElement(node.get()) || !element->node || element->node->type != XML_ELEMENT_NODE) {
        PyErr_Format(PyExc_ValueError, msg::kNotAnElement, Py_TYPE(input)->tp_name);
        return nullptr;
    }
    if (assertValidNode(element) < 0) return nullptr;
    return reinterpret_cast<KruxElement*>(node.release());
}

// Part of every proxy's deallocation: forgets the back-pointer and frees what nobody refers to.
void unregisterProxy(KruxElement* proxy) noexcept {
    xmlNode* node = proxy->node;
    if (!node) return;
    if (node->_private == proxy) {
        node->_private = nullptr;
        proxy->node = nullptr;
        // the common deaths end here: the node's tree is attached, or other proxies still count for it
        if (!livenessDrop(proxy)) return;
    }
    SavedError saved;  // an exception being raised while the proxy dies stays what it is
    if (proxy->node) {
        PyErr_SetString(PyExc_AssertionError, "Tried to unregister unknown proxy");
        compat::writeUnraisable("krux.arbo._Element.__dealloc__");
        return;
    }
    freeIfUnreferenced(node);
}

}  // namespace krux
