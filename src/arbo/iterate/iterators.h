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
#include "core/walkstep.h"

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

/// A lazy walk over the tree as walkStep (core/walkstep.h) sees it: proxies made through elementFactoryBeside,
/// whose makings through the class lookup proxiesLookedUp counts.
template <typename Before, typename Step, typename Stay, typename Restart>
struct TreeWalk {
    Before before;    // int(KruxElement* from): ahead of every step (matchers cache the names of from's document)
    Step stepFrom;    // xmlNode*(xmlNode*): the walk's step
    Stay stayIn;      // bool(xmlNode*): whether a node is in the part of the tree the walk keeps to
    Restart start;    // xmlNode*(KruxElement** relative): that part's first node, when the walk lost its place

    int valid(KruxElement* from) noexcept { return assertValidNode(from) < 0 || before(from) < 0 ? -1 : 0; }
    xmlNode* step(xmlNode* node) noexcept { return stepFrom(node); }
    bool stay(xmlNode* node) noexcept { return stayIn(node); }
    xmlNode* restart(KruxElement** relative) noexcept { return start(relative); }
    PyObject* make(KruxElement* relative, xmlNode* node) noexcept { return elementFactoryBeside(relative, node); }
    // from's document makes its proxies with the built-in classes (recordsFromStart false), and nothing ran since
    PyObject* makeFirst(KruxElement* from, xmlNode* node) noexcept {
        if (node->_private || node->type != XML_ELEMENT_NODE) return elementFactoryBeside(from, node);
        return newBuiltinElementProxy(from, node);
    }
    uint64_t makings() const noexcept { return proxiesLookedUp; }
    bool recordsFromStart(KruxElement* from) const noexcept { return !usesBuiltinClasses(from->document); }
};

/// The proxy of the node that step(from's node) gives (new reference; None when it gives NULL), for a lazy walk
/// that stands on from and goes on from there, by the rule of core/walkstep.h: Python code that making the
/// proxy runs does not change where the walk goes; a node it moves out of the walked part (stay false) is
/// passed over; taken is the walk's record of the nodes taken (a strong slot of the walk's object). before(from)
/// runs ahead of every step; -1 from it is an exception. restart(&relative): the walked part's first node (and
/// the held proxy it is reached from) when from left it. nullptr with an exception.
template <typename Before, typename Step, typename Stay, typename Restart>
PyObject* proxyOfStep(KruxElement* from, Before before, Step step, Stay stay, Restart restart,
                      PyObject** taken) noexcept {
    TreeWalk<Before, Step, Stay, Restart> walk{before, step, stay, restart};
    return walkStep(from, walk, WalkRecord(taken));
}

/// For proxyOfStep: no work ahead of a step.
inline int noPreparation(KruxElement*) noexcept { return 0; }
/// For proxyOfStep: the walk may always go on from where it stands (axes relative to that node).
inline bool anywhere(xmlNode*) noexcept { return true; }
/// For proxyOfStep: a walk that keeps anywhere never loses its place.
inline xmlNode* noRestart(KruxElement**) noexcept { return nullptr; }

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
    PyObject* taken;       // strong: the walk's record of the nodes it took (core/walkstep.h), or NULL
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
