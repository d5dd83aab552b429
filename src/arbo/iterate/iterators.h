// Element iterators: axis iterators over children, siblings and ancestors, the depth-first walk and the
// text iterator; each walks raw libxml2 links and makes a proxy only for the node it returns next.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include <cstddef>

#include "arbo/tree/element.h"
#include "arbo/tree/treehelpers.h"
#include "krux/arbo.h"
#include "arbo/tree/tagmatch.h"
#include "arbo/tree/proxy.h"
#include "core/ref.h"
#include "core/treewalk.h"

namespace krux {

using StepFunc = xmlNode* (*)(xmlNode*);

/// The first element-like node from node on along the siblings, or NULL (nextElement's loop, inline).
inline xmlNode* elementLikeFrom(xmlNode* node) noexcept {
    while (node && !isElementLike(node)) node = node->next;
    return node;
}

/// One pre-order step below top over element-like nodes (into the children of elements only), the core
/// walk's step under kWalkElementLike; iterative, so depth costs no C stack.
inline xmlNode* walkStep(xmlNode* x, const xmlNode* top) noexcept {
    // a parsed tree's nodes lie in memory about in document order: what lies a few nodes ahead is what the
    // walk reads soon, and asking for it early hides part of the wait (a prefetch never faults)
    __builtin_prefetch(reinterpret_cast<const char*>(x) + 4096);
    return walkNext<kWalkElementLike>(x, top);
}

// proxyOfStep once the proxy made (made, a new reference taken over here) ran Python code: from and the node
// made are held by their proxies, so their links are safe to read.
template <typename Before, typename Step, typename Stay>
[[gnu::noinline, gnu::cold]] PyObject* proxyOfStepAgain(KruxElement* from, Before before, Step step, Stay stay,
                                                        PyObject* made) noexcept {
    Ref<> proxy = Ref<>::steal(made);
    Ref<> passed;  // list of the proxies made for nodes the walk then left behind
    for (;;) {
        if (assertValidNode(from) < 0 || before(from) < 0) return nullptr;
        if (!stay(from->node)) return newRef(Py_None);
        xmlNode* next = step(from->node);
        if (reinterpret_cast<KruxElement*>(proxy.get())->node == next) return proxy.release();
        if (!passed && !(passed = Ref<>::steal(PyList_New(0)))) return nullptr;
        if (PyList_Append(passed.get(), proxy.get()) < 0) return nullptr;
        if (!next) return newRef(Py_None);
        uint64_t lookedUp = proxiesLookedUp;
        proxy = Ref<>::steal(elementFactoryBeside(from, next));
        if (!proxy || proxiesLookedUp == lookedUp) return proxy.release();
    }
}

/// The proxy of the node that step(from's node) gives (new reference; None when it gives NULL), for a lazy walk
/// that stands on from and goes on from there. Making the proxy may run Python code (a class lookup, __new__,
/// _init(), another thread's edit let in meanwhile) that moves nodes, the one just made or from itself: when it
/// did, the step is taken again from where from is now, until it leads to the node whose proxy was just made,
/// while stay(from's node) says the walk may go on from there; else the walk ends (None). The proxies made on
/// the way are held until the step ends, so that no node's lookup runs twice in it. before(from) runs ahead of
/// every step (matchers cache the names of from's document there); -1 from it is an exception. nullptr with an
/// exception.
template <typename Before, typename Step, typename Stay>
PyObject* proxyOfStep(KruxElement* from, Before before, Step step, Stay stay) noexcept {
    if (assertValidNode(from) < 0 || before(from) < 0) return nullptr;
    xmlNode* next = step(from->node);
    if (!next) return newRef(Py_None);
    uint64_t lookedUp = proxiesLookedUp;
    PyObject* proxy = elementFactoryBeside(from, next);
    if (!proxy || proxiesLookedUp == lookedUp) return proxy;
    return proxyOfStepAgain(from, before, step, stay, proxy);
}

/// For proxyOfStep: no work ahead of a step.
inline int noPreparation(KruxElement*) noexcept { return 0; }
/// For proxyOfStep: the walk may always go on from where it stands (axes relative to that node).
inline bool anywhere(const xmlNode*) noexcept { return true; }

struct KruxElementMatchIterator;
/// C operations of _ElementMatchIterator and its axis subclasses; slot order is ABI: append, never reorder.
struct ElementMatchIteratorOps {
    PyObject* (*initTagMatcher)(KruxElementMatchIterator* self, PyObject* tags);  // None, or nullptr
    int (*storeNext)(KruxElementMatchIterator* self, KruxElement* element);       // 0, or -1
};
/// _ElementMatchIterator: an axis iterator filtered by a _MultiTagMatcher.
struct KruxElementMatchIterator {
    PyObject_HEAD
    const ElementMatchIteratorOps* ops;
    PyObject* storedNode;  // strong: the _Element returned next, or None
    StepFunc nextNodeFunc;  // step along the axis, or NULL before set-up
    PyObject* matcher;     // strong: _MultiTagMatcher, or None before set-up
    PyObject* parent;      // strong: the _Element whose children a child iterator walks, else None
};
static_assert(offsetof(KruxElementMatchIterator, ops) == sizeof(PyObject));

/// New SiblingsIterator / AncestorsIterator / ElementDepthFirstIterator / ElementTextIterator over element
/// with the tag selection; nullptr with an exception (newChildIterator: see arbo/tree/element.h).
PyObject* newSiblingsIterator(KruxElement* element, PyObject* tags, bool preceding) noexcept;
PyObject* newAncestorsIterator(KruxElement* element, PyObject* tags) noexcept;
PyObject* newDepthFirstIterator(KruxElement* element, PyObject* tags, bool inclusive) noexcept;
PyObject* newTextIterator(KruxElement* element, PyObject* tags, bool withTail) noexcept;

/// Calls the iterator's own _storeNext (exported as iteratorStoreNext); an error stays set.
void iteratorStoreNext(KruxElementIterator* iterator, KruxElement* element) noexcept;

/// Class step: _ElementTagMatcher, _ElementIterator, _MultiTagMatcher, _ElementMatchIterator and its
/// subclasses, ElementDepthFirstIterator, ElementTextIterator, in this order.
int readyIteratorTypes(PyObject* module) noexcept;

}  // namespace krux
