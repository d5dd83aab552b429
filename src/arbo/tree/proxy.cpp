// The node-proxy registry. A node's _private field points to its proxy (borrowed); a proxy holds its
// document. Detached subtrees go with the last proxy that refers into them.
#include "arbo/tree/proxy.h"

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/docguard.h"
#include "core/args.h"
#include "core/compat_python.h"
#include "arbo/base/arbo_names.h"
#include "arbo/tree/idrecords.h"
#include "arbo/tree/liveness.h"
#include "arbo/base/startup.h"
#include "arbo/tree/element.h"
#include "arbo/tree/nodeproxies.h"
#include "core/ref.h"
#include "core/treewalk.h"

#include <utility>

namespace krux {

ClassLookupState classLookupState;
ObjectWatch objectWatch = {nullptr, nullptr, nullptr, nullptr};

namespace msg {
constexpr char kNotAType[] = "Element class is not a type, got %S";
constexpr char kNotATypeNone[] = "Element class is not a type, got <class 'NoneType'>";
constexpr char kCannotCreate[] = "cannot create '%.200s' instances";
constexpr char kAlreadyBound[] = "%.200s object is already bound to a node";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
constexpr char kDoubleRegistering[] = "double registering proxy!";
constexpr char kInvalidElementProxy[] = "invalid Element proxy at %s";
constexpr char kInvalidDocumentProxy[] = "invalid Document proxy at %s";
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
    node->_private = proxy;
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

PyObject* allocPlainElement() noexcept {
    ProxyFreeList& f = gFreeProxies;
    if (f.count == 0) {
        PyObject* op = KruxElementType.tp_alloc(&KruxElementType, 0);
        if (op && objectWatch.proxyMade) objectWatch.proxyMade(reinterpret_cast<KruxElement*>(op));
        return op;
    }
    PyObject* op = f.items[--f.count];
    PyObject_Init(op, &KruxElementType);
    auto* element = reinterpret_cast<KruxElement*>(op);
    element->document = nullptr;
    element->node = nullptr;
    element->cachedTag = nullptr;
    element->liveness = 0;
    PyObject_GC_Track(op);
    if (objectWatch.proxyMade) objectWatch.proxyMade(element);
    return op;
}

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
    PyObject* op = allocPlainElement();
    if (!op) return nullptr;
    auto* proxy = reinterpret_cast<KruxElement*>(op);
    Py_INCREF(doc);
    proxy->document = doc;
    proxy->node = node;
    proxy->cachedTag = newRef(Py_None);
    node->_private = proxy;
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

// While its class is looked up a node has no proxy, so user code running in the lookup could free it
// (by clearing its parent, say). A placeholder _Element bound to the node holds it in place meanwhile;
// if user code reaches the node in that time, the placeholder simply is its proxy.
class NodePin {
public:
    NodePin(KruxDocument* doc, xmlNode* node) noexcept : doc_(doc), node_(node) {
        PyObject* op = std::exchange(spare_, nullptr);
        if (!op && !(op = elementNew(&KruxElementType, nullptr, nullptr))) {
            PyErr_Clear();  // unpinned then: the lookup runs as it would without a pin
            return;
        }
        pin_ = reinterpret_cast<KruxElement*>(op);
        Py_INCREF(doc);
        Py_SETREF(pin_->document, doc);  // an unbound proxy's document is None
        pin_->node = node;
        node->_private = pin_;
    }
    NodePin(const NodePin&) = delete;
    NodePin& operator=(const NodePin&) = delete;
    ~NodePin() { Py_XDECREF(release()); }

    /// Ends the pin: the placeholder as the node's proxy (new reference) when user code took it up or
    /// moved the node elsewhere meanwhile, else nullptr with the node unbound again.
    PyObject* release() noexcept {
        KruxElement* pin = std::exchange(pin_, nullptr);
        if (!pin) return nullptr;
        PyObject* op = reinterpret_cast<PyObject*>(pin);
        if (Py_REFCNT(op) > 1 || pin->node != node_ || pin->document != doc_ || node_->_private != pin) return op;
        node_->_private = nullptr;
        pin->node = nullptr;
        pin->document = reinterpret_cast<KruxDocument*>(newRef(Py_None));  // unbound again, as made
        Py_SETREF(pin->cachedTag, newRef(Py_None));  // a tag read meanwhile is not the next node's
        Py_DECREF(doc_);  // the caller holds the document: this is never the last reference
        if (!spare_)
            spare_ = op;
        else
            Py_DECREF(op);
        return nullptr;
    }

private:
    static inline PyObject* spare_ = nullptr;  // one unbound placeholder kept for the next pin
    KruxDocument* doc_;
    xmlNode* node_;
    KruxElement* pin_ = nullptr;
};

// A new proxy for a node without one, of the class the process-wide lookup chooses. On failure the
// node is left without proxy; with keepNode it is also left where it is, else a detached subtree that
// nothing refers to any more goes (as it would with a proxy that died).
PyObject* makeProxyPinned(KruxDocument* doc, xmlNode* node, bool keepNode) noexcept {
    NodePin pin(doc, node);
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
    static PyObject* empty = PyTuple_New(0);  // kept for the process, like the interpreter's own
    if (!empty) return PyErr_NoMemory();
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
    // user code ran in the lookup and in __new__: the node may have got its proxy meanwhile
    if (PyObject* taken = pin.release()) return taken;
    if (node->_private) return newRef(static_cast<PyObject*>(node->_private));
    if (registerProxy(proxy, doc, node) < 0) return nullptr;
    if (!initIsNoOp(Py_TYPE(instance.get()))) {
        Ref<> result = steal(PyObject_CallMethodNoArgs(instance.get(), arboNames.init));
        if (!result) {
            if (keepNode && proxy->node == node && node->_private == proxy) {
                node->_private = nullptr;  // unbound first: dropping it then frees nothing
                proxy->node = nullptr;
            }
            return nullptr;  // dropping the instance unregisters it
        }
    }
    return instance.release();
}

PyObject* makeProxy(KruxDocument* doc, xmlNode* node, bool keepNode) noexcept {
    Ref<> proxy = steal(makeProxyPinned(doc, node, keepNode));
    if (!proxy) {
        if (!keepNode) freeUnreferencedSubtree(node);
        return nullptr;
    }
    // user code ran (the lookup, __new__, _init()) and may have let another thread take the document for
    // itself: that change is over before the caller walks on from node, which the pin and then the proxy
    // kept (a holder sets aside what has a proxy)
    KruxDocument* now = guardedDocument(reinterpret_cast<KruxElement*>(proxy.get()));
    if ((now && awaitSharedRead(now) < 0) || (now != doc && awaitSharedRead(doc) < 0)) return nullptr;
    // and a change another thread queued meanwhile goes first: a walk whose lookups release the GIL one after
    // another would otherwise let each next lookup's read in before it, for the whole walk
    if (now && awaitQueuedChanges(now) < 0) return nullptr;
    return proxy.release();
}

}  // namespace

PyObject* elementFactory(KruxDocument* doc, xmlNode* node) noexcept {
    if (!node) Py_RETURN_NONE;
    if (node->_private) return newRef(static_cast<PyObject*>(node->_private));
    if (node->type == XML_ELEMENT_NODE && usesBuiltinClasses(doc)) return newPlainElementProxy(doc, node);
    return makeProxy(doc, node, false);
}

PyObject* newBuiltinElementProxy(KruxElement* relative, xmlNode* node) noexcept {
    return newPlainElementProxy(relative->document, node, relative);
}

PyObject* elementFactoryBeside(KruxElement* relative, xmlNode* node) noexcept {
    if (!node) Py_RETURN_NONE;
    if (node->_private) return newRef(static_cast<PyObject*>(node->_private));
    KruxDocument* doc = relative->document;
    if (node->type == XML_ELEMENT_NODE && usesBuiltinClasses(doc)) return newPlainElementProxy(doc, node, relative);
    return makeProxy(doc, node, false);
}

PyObject* elementFactoryKeepOnFailure(KruxDocument* doc, xmlNode* node) noexcept {
    if (!node) Py_RETURN_NONE;
    if (node->_private) return newRef(static_cast<PyObject*>(node->_private));
    if (node->type == XML_ELEMENT_NODE && usesBuiltinClasses(doc)) return newPlainElementProxy(doc, node);
    return makeProxy(doc, node, true);
}

int subtreeHasNoProxies(xmlNode* top) noexcept {
    bool proxied = walkSubtree<kWalkElementLikeBelow>(top, [](xmlNode* node) {
        livenessCountStep();
        return !node->_private;
    });
    return proxied ? 0 : 1;
}

namespace {

// The full check: climbs from node to a proxy, the document or the top of a detached tree, and frees that
// tree when no proxy refers into it. 1 when freed.
int freeIfUnreferenced(xmlNode* node) noexcept {
    if (!node) return 0;
    xmlNode* top = node;
    for (;;) {
        livenessCountStep();
        if (top->_private) return 0;
        xmlNode* parent = top->parent;
        // a document's external subset has no parent, but it is the document's all the same
        if (!parent && top->type == XML_DTD_NODE) return 0;
        if (!parent) break;
        if (parent->type == XML_DOCUMENT_NODE || parent->type == XML_HTML_DOCUMENT_NODE) return 0;
        top = parent;
    }
    if (!subtreeHasNoProxies(top)) return 0;
    for (xmlNode* s = top->prev; s; s = s->prev)
        if (isElementLike(s) && (s->_private || !subtreeHasNoProxies(s))) return 0;
    for (xmlNode* s = top->next; s; s = s->next)
        if (isElementLike(s) && (s->_private || !subtreeHasNoProxies(s))) return 0;
    removeTextSiblings(top->next);
    forgetIdsBelow(top);  // before libxml2 frees the attributes: its own removal may miss their records
    xmlFreeNode(top);
    return 1;
}

}  // namespace

int freeUnreferencedSubtree(xmlNode* node) noexcept {
    if (freeIfUnreferenced(node)) return 1;
    // a node just cut out is a tree of its own: from now on its proxies count for it
    if (node && !node->parent) livenessRehome(node);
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
