// The node-proxy registry: one Python proxy per libxml2 node, made on demand, and the rules that free
// detached subtrees with their last proxy.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "krux/arbo.h"

namespace krux {

/// Told of every document and proxy object made and freed. Test builds set all four (the audit's lists of
/// the live ones, src/arbo/module/arbo.cpp); otherwise they stay null.
struct ObjectWatch {
    void (*documentMade)(KruxDocument* doc) noexcept;   // from its tp_new, before it owns a libxml2 document
    void (*documentFreed)(KruxDocument* doc) noexcept;  // first thing in its dealloc
    void (*proxyMade)(KruxElement* proxy) noexcept;     // when allocated (unbound), also from the dead ones kept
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
};
extern ClassLookupState classLookupState;

/// True when the hook answers doc's nodes with the built-in classes without running any Python code:
/// the start-up default is installed with its default fallback and doc's parser has no lookup.
inline bool usesBuiltinClasses(KruxDocument* doc) noexcept { return classLookupState.builtinClasses(doc); }

/// New _Document owning doc (also on failure: doc is freed then); parser None means the thread's default.
KruxDocument* documentFactory(xmlDoc* doc, PyObject* parser) noexcept;

/// The node's proxy (new reference), made through the element-class lookup when it has none; None for NULL.
PyObject* elementFactory(KruxDocument* doc, xmlNode* node) noexcept;

/// As elementFactory in relative's document, for a node reached from relative's node through the links of
/// their tree (a child, sibling, descendant or ancestor): a new proxy's bookkeeping reads nothing else.
PyObject* elementFactoryBeside(KruxElement* relative, xmlNode* node) noexcept;

/// The new _Element proxy of an element without one, for a caller that found usesBuiltinClasses true for
/// relative's document and has run no Python code since; node was reached as for elementFactoryBeside.
PyObject* newBuiltinElementProxy(KruxElement* relative, xmlNode* node) noexcept;

/// As elementFactory, for a node its caller has just made: a failure leaves the node unbound and where it
/// is (also when _init() raised), for that caller to dispose of.
PyObject* elementFactoryKeepOnFailure(KruxDocument* doc, xmlNode* node) noexcept;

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

/// True when no element-like descendant of top has a proxy (top itself is not looked at).
int subtreeHasNoProxies(xmlNode* top) noexcept;

}  // namespace krux
