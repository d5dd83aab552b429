// Element iterators: axis iterators over children, siblings and ancestors, the depth-first walk and the
// text iterator; each walks raw libxml2 links and makes a proxy only for the node it returns next.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include <cstddef>
#include <initializer_list>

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

/// Whether node is top or lies in top's subtree (the parent links as they are now).
inline bool isWithin(const xmlNode* node, const xmlNode* top) noexcept {
    for (const xmlNode* x = node; x; x = x->parent)
        if (x == top) return true;
    return false;
}

/// Whether the making (or the loop's code, for a walk that holds the node it gave last) whose step an edit pinned
/// moved the level's node from the place the step found it in: another parent, or neither element-like neighbour
/// the one it had (an element inserted before or after it, or a neighbour taken away, leaves it where it was), as
/// the tree is now or as an edit of the same making found it (a move that a later one hides, moving a neighbour
/// next to the node again, still counts); or neither the one it had after the making's last edit that left it in
/// its place (an edit that moves it beside a neighbour it had before moves it all the same).
inline bool levelMoved(const WalkLevel& level) noexcept {
    if (level.movedSeen) return true;
    xmlNode* node = level.node;
    if (node->parent != level.parent) return true;
    xmlNode* prev = krux::previousElement(node);
    xmlNode* next = krux::nextElement(node);
    return (prev != level.prev && next != level.next) || (prev != level.lastPrev && next != level.lastNext);
}

/// A lazy walk over the tree as walkStep (core/walkstep.h) sees it: proxies made through elementFactoryBeside,
/// whose makings through the class lookup proxiesLookedUp counts.
template <typename Before, typename Step, typename Stay, typename Restart, typename Keep, typename Resumes,
          bool kNests>
struct TreeWalk {
    Before before;        // int(KruxElement* from): ahead of every step (matchers cache the names of from's document)
    Step stepFrom;        // xmlNode*(xmlNode*): the walk's step
    Stay stayIn;          // bool(xmlNode*): whether a node is in the part of the tree the walk keeps to
    Restart start;        // xmlNode*(KruxElement** relative): that part's first node, when the walk lost its place
    Keep keepIn;          // bool(xmlNode*): whether a node its making moved there is still given (Walk::keep)
    Resumes resumesAt;    // bool(xmlNode* from, xmlNode* next, xmlNode* moved, xmlNode* movedParent): Walk::resumes
    WalkWatch* watching;  // borrowed: the walk's watch (in the walk's object), or nullptr

    int valid(KruxElement* from) noexcept { return assertValidNode(from) < 0 || before(from) < 0 ? -1 : 0; }
    xmlNode* step(xmlNode* node) noexcept { return stepFrom(node); }
    bool stay(xmlNode* node) noexcept { return stayIn(node); }
    bool keep(xmlNode* node) noexcept { return keepIn(node); }
    bool resumes(xmlNode* from, xmlNode* next, xmlNode* moved, xmlNode* movedParent) noexcept {
        return resumesAt(from, next, moved, movedParent);
    }
    xmlNode* restart(KruxElement** relative) noexcept { return start(relative); }
    PyObject* make(KruxElement* relative, xmlNode* node) noexcept { return elementFactoryBeside(relative, node); }
    // (a node of the document the walk stands in, or one with a proxy, which names its document; runs no Python code)
    int hold(PyObject* pins, xmlNode* node) noexcept {
        if (!isElementLike(node)) return 0;
        KruxDocument* doc = watching && watching->doc ? watching->doc : nullptr;
        if (node->_private) doc = static_cast<KruxElement*>(node->_private)->document;
        if (!doc || node->doc != doc->xmlDocument) return 1;
        ProxyBatch batch;
        Ref<> item = steal(batch.take(doc, node));
        return item && PyList_Append(pins, item.get()) == 0 ? 0 : -1;
    }
    // from's document makes its proxies with the built-in classes, and nothing ran since
    PyObject* makeFirst(KruxElement* from, xmlNode* node) noexcept {
        if (node->_private || node->type != XML_ELEMENT_NODE) return elementFactoryBeside(from, node);
        return newBuiltinElementProxy(from, node);
    }
    uint64_t makings() const noexcept { return proxiesLookedUp; }
    bool builtin(KruxElement* from) const noexcept { return usesBuiltinClasses(from->document); }
    WalkWatch* watch() const noexcept { return watching; }
    static constexpr bool nests() noexcept { return kNests; }
    bool moved(const WalkLevel& level) const noexcept { return levelMoved(level); }
    // (the restart's relative is the depth-first walk's top, or the parent whose children a walk over one level
    // at a time walks)
    xmlNode* rescan(xmlNode* parent) noexcept {
        KruxElement* relative = nullptr;
        (void)start(&relative);
        if (!relative || !relative->node) return nullptr;
        if constexpr (kNests) {
            return isWithin(parent, relative->node) ? relative->node : nullptr;
        } else {
            return relative->node == parent ? parent : nullptr;
        }
    }
};

/// For proxyOfStep over one level (an axis): the step from the node its making moved is the one that goes on at
/// the place it had.
inline bool levelResumes(xmlNode* from, xmlNode*, xmlNode* moved, xmlNode*) noexcept { return from == moved; }

/// proxyOfStep with the keep, resumes and nests members of the walk given (core/walkstep.h).
template <bool kNests, typename Before, typename Step, typename Stay, typename Restart, typename Keep,
          typename Resumes>
PyObject* proxyOfStepWith(KruxElement* from, Before before, Step step, Stay stay, Restart restart, Keep keep,
                          Resumes resumes, PyObject** taken, WalkWatch* watch) noexcept {
    using Walk = TreeWalk<Before, Step, Stay, Restart, Keep, Resumes, kNests>;
    Walk walk{before, step, stay, restart, keep, resumes, watch};
    return walkStep(from, walk, WalkRecord(taken));
}

/// The proxy of the node that step(from's node) gives (new reference; None when it gives NULL), for a lazy walk
/// that stands on from and goes on from there, by the rule of core/walkstep.h: Python code that making the
/// proxy runs does not change where the walk goes; a node it moves out of the walked part (stay false) is
/// passed over; taken is the walk's record of the nodes taken (a strong slot of the walk's object), watch the
/// walk's watch (nullptr: a walk no edit tells). before(from) runs ahead of every step; -1 from it is an
/// exception. restart(&relative): the walked part's first node (and the held proxy it is reached from) when from
/// left it. nullptr with an exception.
template <typename Before, typename Step, typename Stay, typename Restart>
PyObject* proxyOfStep(KruxElement* from, Before before, Step step, Stay stay, Restart restart, PyObject** taken,
                      WalkWatch* watch = nullptr) noexcept {
    return proxyOfStepWith<false>(from, before, step, stay, restart, stay, levelResumes, taken, watch);
}

/// Has the pins of watch's edited step hold prev and next (each NULL, or an element-like neighbour of node, which
/// the step holds: its proxy, or a pending one, names the document it is in now), unless the record holds them.
/// Runs no Python code. 0, or -1 with an exception.
inline int pinNeighbours(WalkWatch* watch, const WalkRecord& record, ProxyBatch& batch, xmlNode* node,
                         xmlNode* prev, xmlNode* next) noexcept {
    auto* held = static_cast<KruxElement*>(node->_private);
    for (xmlNode* neighbour : {prev, next}) {
        if (!neighbour || record.has(neighbour)) continue;
        Ref<> item = steal(batch.take(held->document, neighbour));
        if (!item || PyList_Append(watch->pins, item.get()) < 0) return -1;
    }
    return 0;
}

/// For a walk's WalkWatch::edited, told before an edit of the document it stands in changes anything: unless the
/// walk records already, prefix(take) names the nodes it took so far (take(node): 0, or -1), which the record
/// holds from now on; and while a step's making runs, the levels of that step are pinned (WalkLevel):
/// levels(visit) calls visit(node, parent, at, fromAbove, endsOuter, after) for level 0, the node being made, then
/// for each level after it (visit: 0, or -1), and a level whose at is the next level's (fromAbove) gets that one's.
/// Runs no Python code: a node without a proxy is held by a pending proxy (ProxyBatch). 0, or -1 with an exception.
template <typename Prefix, typename Levels>
int noteEditOfWalk(WalkWatch* watch, PyObject** taken, Prefix&& prefix, Levels&& levels) noexcept {
    ProxyBatch batch;
    KruxDocument* doc = watch->doc;
    WalkRecord record(taken);
    if (!record.active()) {
        // the tree is as the walk found it: nothing was edited since it began
        if (record.start() < 0) return -1;
        int rc = prefix([&](xmlNode* node) -> int {
            Ref<> item = steal(batch.take(doc, node));
            return item && record.add(item.get()) == 0 ? 0 : -1;
        });
        if (rc < 0) {
            // a record short of what the walk took would let a later edit find it started: the next one tries again
            // (what it held goes without code: quiet proxies, pending ones, and proxies held elsewhere too)
            Py_CLEAR(*taken);
            return -1;
        }
    }
    if (!watch->stepNext) return 0;
    if (watch->stepEdited) {
        // a later edit may hide a move (it puts a neighbour the node had beside it again): what each edit finds
        // the ones before it did is kept; and the next edit is judged from the place this one finds the node in
        // too, its neighbours now (an element put beside it or taken away leaves it there, and moving it beside a
        // neighbour it had before moves it all the same)
        for (size_t i = 0; i < watch->levels.size(); ++i) {
            WalkLevel& level = watch->levels[i];
            if (level.movedSeen) continue;
            if (levelMoved(level)) {
                level.movedSeen = true;
                continue;
            }
            xmlNode* prev = krux::previousElement(level.node);
            xmlNode* next = krux::nextElement(level.node);
            // (a level's node is held, by a proxy or a pending one)
            if ((prev == level.lastPrev && next == level.lastNext) || !level.node->_private) continue;
            if (pinNeighbours(watch, record, batch, level.node, prev, next) < 0) return -1;
            level.lastPrev = prev;
            level.lastNext = next;
        }
        return 0;
    }
    // the step's nodes are as it found them: nothing was edited since its making began
    Ref<> pins = steal(PyList_New(0));
    if (!pins) return -1;
    auto pin = [&](xmlNode* node) -> int {
        // (a document node is held by its document, a node the walk took by its record)
        if (!node || !isElementLike(node) || record.has(node)) return 0;
        Ref<> item = steal(batch.take(doc, node));
        return item && PyList_Append(pins.get(), item.get()) == 0 ? 0 : -1;
    };
    // (only nodes of the document the walk stands in are pinned: a pending proxy names its document)
    xmlDoc* here = doc->xmlDocument;
    xmlNode* parent = watch->stepFrom->doc == here ? watch->stepFrom->parent : nullptr;
    if (pin(parent) < 0) return -1;
    GrowableArray<WalkLevel>& places = watch->levels;
    places.clear();
    xmlNode* pinnedParent = nullptr;  // the level before's parent: pinned with it
    bool elsewhere = false;           // a level lay in another document: the walk's way on from there is its own
    int rc = levels([&](xmlNode* node, xmlNode* above, xmlNode* at, bool fromAbove, bool endsOuter,
                        WalkResumeObject* after) -> int {
        elsewhere = elsewhere || node->doc != here || (at && at->doc != here);
        if (elsewhere) return 0;
        // a place deeper in the parent's subtree (a filtered walk's next match) is looked for in the parent where
        // it left: an element between them may leave with it
        xmlNode* atParent = !at ? nullptr : at->parent != above && above && isWithin(at, above) ? above : at->parent;
        xmlNode* prev = krux::previousElement(node);
        xmlNode* next = krux::nextElement(node);
        WalkLevel level{node, above, prev, next, prev, next, at, atParent, false, fromAbove, endsOuter, after};
        if ((node != pinnedParent && pin(node) < 0) || pin(above) < 0 || pin(prev) < 0 || pin(next) < 0 ||
            (at != next && pin(at) < 0) || (atParent != above && pin(atParent) < 0))
            return -1;
        pinnedParent = above;
        if (places.push(level)) return 0;
        PyErr_SetString(PyExc_MemoryError, "out of memory pinning a walk's step");
        return -1;
    });
    if (rc < 0) {
        places.clear();
        return -1;
    }
    // (levels whose place is that of a level in another document have none the walk knows)
    while (elsewhere && !places.empty() && places.back().fromAbove) places.pop();
    // from the outermost level in: the places that are the next level's (held by its pins)
    xmlNode* outer = nullptr;
    xmlNode* outerParent = nullptr;
    for (size_t i = places.size(); i-- > 0;) {
        if (places[i].fromAbove) {
            places[i].at = outer;
            places[i].atParent = outerParent;
        }
        outer = places[i].at;
        outerParent = places[i].atParent;
    }
    watch->parentBefore = parent;
    watch->stepEdited = true;
    Py_XSETREF(watch->pins, pins.release());  // (nothing held before: a step's pins go when it ends)
    return 0;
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
    PyObject* first;       // strong: the _Element a sibling or ancestor iterator started from, else None
    WalkWatch watch;       // what the document the walk stands in tells it of edits (core/walkstep.h)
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

/// Module body step of krux.arbo: lends noteEditOfWalk to the sibling modules' walks as _walk_note
/// (include/krux/walknote.h).
int initWalkNote(PyObject* module) noexcept;

/// Class step: _ElementTagMatcher, _ElementIterator, _MultiTagMatcher, _ElementMatchIterator and its
/// subclasses, ElementDepthFirstIterator, ElementTextIterator, in this order.
int readyIteratorTypes(PyObject* module) noexcept;

}  // namespace krux
