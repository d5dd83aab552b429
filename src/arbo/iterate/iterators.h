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
#include "arbo/base/treewalk.h"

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
