// The one step of a lazy walk (an iterator, iterwalk, rovevarir's annotation walk): from the element the walk
// stands on to the proxy of the next node it gives, when making that proxy may run Python code (a class
// lookup, __new__, _init(), another thread's edit let in meanwhile) that moves or inserts nodes anywhere.
//
// The rule, which holds whatever that code does:
//  - the next node is taken by the walk's own links from the node it stands on, before the proxy's making,
//    so that moving the element stood on, or inserting nodes before the one being made, does not change where
//    the walk goes (the making cannot lead the step into what it inserts);
//  - a walk that an edit can tell (a WalkWatch, below: the iterators and iterwalk) records nothing while its
//    document goes unedited. The first edit of the document while the walk stands in it (its edit guard is
//    taken: arbo/tree/docguard.cpp) has the walk record, before anything changes, the nodes it took so far;
//    from then on it records each node it takes. A walk without a watch starts its record at the first making
//    that ran Python code (with the element it stood on). Recorded nodes are held (by their proxies, or by
//    pending proxies, which make no proxy and run no code: arbo/tree/proxy.h), so an address in the record
//    stays its node's; the walk passes over recorded nodes: an element moved ahead of the walk after it was
//    given is not given again;
//  - a node whose making moved it out of the walked part is not given; the walk goes on at the place it had
//    (a watched walk knows that place: the first edit of the making pinned the step's levels, WalkLevel), else
//    from the node it stands on, or, when that left the walked part too, from the walked part's start, passing
//    over what it recorded; a node whose making moved it elsewhere within the walked part is given, and the walk
//    goes on after the place it had once it is done with what the node brings along: a depth-first walk gives
//    the node's subtree first, wherever it is now (a walk over one level at a time keeps to its whole tree for
//    this: it descends into the node itself);
//  - the same holds for each level the walk steps from on its way on, as the making found them (the ancestors a
//    depth-first walk climbs back through, the elements a walk over one level at a time returns to, and where a
//    pending resume takes the walk on at its place, that place and what lies around it): one that the making
//    moved brings along what the walk is in, and the walk goes on after the place it had once past it; what
//    lies in one that left the walked part is not walked further; each making of a step is marked so.
// So a walk gives each element at most once, gives every element that stays in the walked part, and ends
// unless the code it runs keeps adding elements ahead of it. A walk may also hold the node it gave last as if
// its making went on until the next step (WalkWatch::stepNext set between steps: iterwalk for the walks that
// report each node to code of the user's, saxify's among them): what that code moves is then given as above,
// and the subtree of the node it holds comes wherever it went, also out of the walked part.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include <new>  // callback-safety: allow (placement new of the record's set)
#include <utility>

#include "core/growable.h"
#include "core/ref.h"
#include "core/treewalk.h"
#include "krux/arbo.h"

namespace krux {

/// The object behind a walk record: the set of the taken nodes' addresses and the list of their proxies, which
/// hold the nodes, so that an address in the set is never one of a freed node (and the collector sees the proxies
/// through the list). Each module that walks has its own copy of the class, readied at its first record.
struct WalkRecordObject {
    PyObject_HEAD
    PointerTable<xmlNode> nodes;  // owned: the taken nodes, by address (made by placement in walkRecordNew)
    PyObject* proxies;            // strong: list of the taken nodes' proxies
};

inline int walkRecordClear(PyObject* op) noexcept {
    auto* self = reinterpret_cast<WalkRecordObject*>(op);
    // the addresses go before the proxies that hold their nodes
    self->nodes.~PointerTable();
    new (&self->nodes) PointerTable<xmlNode>();  // callback-safety: allow (placement: allocates nothing)
    Py_CLEAR(self->proxies);
    return 0;
}

inline int walkRecordTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<WalkRecordObject*>(op)->proxies);
    return 0;
}

inline void walkRecordDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    walkRecordClear(op);
    reinterpret_cast<WalkRecordObject*>(op)->nodes.~PointerTable();
    Py_TYPE(op)->tp_free(op);
}

inline PyTypeObject walkRecordType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux._WalkRecord",
    .tp_basicsize = sizeof(WalkRecordObject),
    .tp_dealloc = walkRecordDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "The nodes a lazy walk has taken, with their proxies.",
    .tp_traverse = walkRecordTraverse,
    .tp_clear = walkRecordClear,
};

/// A new, empty record object, or nullptr with an exception.
inline PyObject* walkRecordNew() noexcept {
    if (!(walkRecordType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&walkRecordType) < 0) return nullptr;
    Ref<> proxies = Ref<>::steal(PyList_New(0));
    if (!proxies) return nullptr;
    auto* self = PyObject_GC_New(WalkRecordObject, &walkRecordType);
    if (!self) return nullptr;
    new (&self->nodes) PointerTable<xmlNode>();  // callback-safety: allow (placement: allocates nothing)
    self->proxies = proxies.release();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return reinterpret_cast<PyObject*>(self);
}

/// The nodes a lazy walk has taken, for walkStep, kept in the walk's object (a strong slot; nullptr until the
/// record starts) as a WalkRecordObject.
class WalkRecord {
public:
    explicit WalkRecord(PyObject** slot) noexcept : slot_(slot) {}
    bool active() const noexcept { return *slot_ != nullptr; }
    /// Starts the record (empty) when it is not yet; 0, or -1 with an exception.
    int start() noexcept {
        if (*slot_) return 0;
        PyObject* made = walkRecordNew();
        if (!made) return -1;
        if (*slot_)
            Py_DECREF(made);  // (a collection the allocation started gave the walk one meanwhile) empty: runs no code
        else
            *slot_ = made;
        return 0;
    }
    /// Whether node was taken before.
    bool has(const xmlNode* node) const noexcept { return *slot_ && record()->nodes.contains(node); }
    /// Records the proxy's node (starting the record when it is not yet); 0, or -1 with an exception.
    int add(PyObject* proxy) noexcept {
        xmlNode* node = reinterpret_cast<KruxElement*>(proxy)->node;
        if (!node) return 0;
        if (start() < 0) return -1;
        WalkRecordObject* record = this->record();
        int added = record->nodes.add(node);
        if (added < 0) {
            PyErr_SetString(PyExc_MemoryError, "out of memory recording a walk's nodes");
            return -1;
        }
        // a node taken again has the same proxy, held already
        if (added && PyList_Append(record->proxies, proxy) < 0) {
            (void)record->nodes.erase(node);
            return -1;
        }
        return 0;
    }
    /// The first node from node on along walk's step that was not taken before (runs no Python code).
    template <typename Walk>
    xmlNode* skipTaken(xmlNode* node, Walk& walk) const noexcept {
        while (node && has(node)) node = walk.step(node);
        return node;
    }

private:
    WalkRecordObject* record() const noexcept { return reinterpret_cast<WalkRecordObject*>(*slot_); }

    PyObject** slot_;
};

struct WalkResumeObject;

/// One level of a step that an edit found under way, as the step found it: level 0 is the node being made; the
/// levels after it are the elements the walk steps from on its way on, each once past the one before: the
/// ancestors a depth-first walk climbs back through, then, where a pending resume takes the walk on at its place,
/// that place and its ancestors, and so on (a walk over one level at a time: the elements it returns to, or for
/// one whose step a pending resume takes, that one's place; a walk over one level has level 0 alone). Each node
/// and place is held by the step's pins (or by the walk, or is the document node).
struct WalkLevel {
    xmlNode* node;            // the level's node
    xmlNode* parent;          // the parent the walk steps from node under
    xmlNode* prev;            // node's element-like neighbours, or NULL
    xmlNode* next;
    xmlNode* lastPrev;        // node's element-like neighbours after the making's last edit that left it in its
    xmlNode* lastNext;        // place (held by the pins, or by the walk), or NULL
    xmlNode* at;              // where the walk goes on once past node, or NULL: nowhere (the level, or the walk, ends)
    xmlNode* atParent;        // at's parent then, or the level's parent when at lay deeper in its subtree (a
                              // filtered walk's next match): held by the pins, or the document node; or NULL
    bool movedSeen;           // an edit of the making found node moved already (its next edit may hide that)
    bool fromAbove;           // at is the next level's (filled in once the levels are known)
    bool endsOuter;           // going on at at takes the walk past the next resume out too
    WalkResumeObject* after;  // borrowed (the watch's resumes hold it): the pending resume whose place the walk goes
                              // on at before it reaches this level, or NULL
};

/// What a lazy walk leaves with the document it stands in, so that every edit of that document tells the walk
/// before anything changes (noteWalksOfEdit, from the document's guard). Embedded in the walk's object (zeroed
/// with it, which is an empty levels array); linked while the walk stands in a document whose proxies a class
/// lookup other than the built-in one makes (over the built-in classes a making runs no code, and nothing is
/// recorded: see the README), or while it holds the node it gave last (iterwalk's held walks).
struct WalkWatch {
    WalkWatch* prev;         // borrowed: the document's list (KruxDocument::walks)
    WalkWatch* next;         // borrowed
    KruxDocument* doc;       // strong while linked: the document the walk stands in; NULL when not linked
    /// Set by the walk: records what it took so far unless it records already, and while a step's making runs
    /// (stepNext set, stepEdited false) pins the levels of that step; runs no Python code. 0, or -1 with an
    /// exception (the edit is refused).
    int (*edited)(WalkWatch* watch) noexcept;
    xmlNode* stepFrom;       // owned by the document: the node a step stands on while it makes a proxy (held by the
                             // step's proxy), else NULL
    xmlNode* stepNext;       // owned by the document: the node that step makes the proxy of, else NULL
    bool stepEdited;         // an edit came during that making: levels and parentBefore are as the step found them
    xmlNode* parentBefore;   // stepFrom's parent then (held by pins, or the document node), or NULL
    GrowableArray<WalkLevel> levels;  // the step's levels then, innermost (level 0) first; empty between steps
    PyObject* pins;          // strong: list of what holds the nodes above, or NULL
    PyObject* resumes;       // strong: the innermost pending resume (a WalkResumeObject), or NULL
};

/// A level of a watched walk's step that an edit moved (its node left the place it had, or a node around it left
/// the walked part): once the walk is past what the node brings along (Walk::resumes), it goes on at the place the
/// node had. Resumes nest (a making inside what an earlier moved node brings along moves its own node), innermost
/// first, in the order the walk reaches them; each module has its own copy of the class, as of the record's.
struct WalkResumeObject {
    PyObject_HEAD
    xmlNode* moved;        // owned by the document: the level's node (held by the walk's record, or by pins)
    xmlNode* movedParent;  // owned by the document: its parent before the edit (held by pins), or NULL
    xmlNode* at;           // owned by the document: where the walk goes on (held by pins), or NULL: nowhere; valid
                           // when placed
    xmlNode* atParent;     // owned by the document: at's parent when at was pinned, or for a NULL at the parent whose
                           // end it is (held by pins), or NULL
    xmlNode* goneAt;       // owned by the document: (gone) where a depth-first walk goes on while the level is still
                           // out (held by pins), or NULL: the level ends there
    xmlNode* goneAtParent; // owned by the document: as atParent, for goneAt
    bool endsOuter;        // at is the outer resume's: going on there ends that one too
    bool gone;             // the level lay in a node that left the walked part: void once back in it (voidResume)
    bool placed;           // at is the place the level's node had (a moved level's; a gone one's once it moved)
    bool out;              // moved was out of the walked part already (a node given, whose subtree the walk walks)
    PyObject* pins;        // strong: list of what holds the nodes above, or NULL
    PyObject* outer;       // strong: the resume pending when this one began, or NULL
};

inline WalkResumeObject* asWalkResume(PyObject* op) noexcept { return reinterpret_cast<WalkResumeObject*>(op); }

inline int walkResumeClear(PyObject* op) noexcept {
    Py_CLEAR(asWalkResume(op)->pins);
    Py_CLEAR(asWalkResume(op)->outer);
    return 0;
}

inline int walkResumeTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asWalkResume(op)->pins);
    Py_VISIT(asWalkResume(op)->outer);
    return 0;
}

inline void walkResumeDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    // the chain of outer resumes goes one by one: nesting as deep as the tree costs no C stack
    PyObject* outer = std::exchange(asWalkResume(op)->outer, nullptr);
    while (outer && Py_REFCNT(outer) == 1 && Py_TYPE(outer) == Py_TYPE(op)) {
        PyObject* next = std::exchange(asWalkResume(outer)->outer, nullptr);
        Py_DECREF(outer);
        outer = next;
    }
    Py_XDECREF(outer);
    walkResumeClear(op);
    Py_TYPE(op)->tp_free(op);
}

inline PyTypeObject walkResumeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux._WalkResume",
    .tp_basicsize = sizeof(WalkResumeObject),
    .tp_dealloc = walkResumeDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "Where a lazy walk goes on once past a node whose making moved it.",
    .tp_traverse = walkResumeTraverse,
    .tp_clear = walkResumeClear,
};

/// The first pending resume out of r and the outer ones it ends, or NULL.
inline WalkResumeObject* resumeOutside(WalkResumeObject* r) noexcept {
    while (r->endsOuter && r->outer) r = asWalkResume(r->outer);
    return r->outer ? asWalkResume(r->outer) : nullptr;
}

/// The pending resume of watch whose node is moved, and whose node's parent was movedParent (nullptr: any), or
/// NULL.
inline WalkResumeObject* pendingResumeOf(const WalkWatch* watch, const xmlNode* moved,
                                         const xmlNode* movedParent = nullptr) noexcept {
    for (PyObject* r = watch->resumes; r; r = asWalkResume(r)->outer)
        if (asWalkResume(r)->moved == moved && (!movedParent || asWalkResume(r)->movedParent == movedParent))
            return asWalkResume(r);
    return nullptr;
}

/// Pushes a pending resume of level (its node left the place it had, or a node around it left the walked part:
/// the edit pinned its levels): the walk goes on at at once past the level's node, which also ends the next resume
/// out when endsOuter; out: the node is out of the walked part; gone: the level lies in a node that left it, and
/// goes on at goneAt while it does. It goes just out of level.after and the outer ones that one ends (the walk
/// reaches the level once that one's place is reached), innermost when level.after is NULL. The resume (borrowed:
/// the watch holds it), or nullptr with an exception.
[[gnu::cold]] inline WalkResumeObject* pushWalkResume(WalkWatch* watch, const WalkLevel& level, xmlNode* at,
                                                      bool endsOuter, bool out, bool gone = false,
                                                      xmlNode* goneAt = nullptr,
                                                      xmlNode* goneAtParent = nullptr) noexcept {
    if (!(walkResumeType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&walkResumeType) < 0) return nullptr;
    auto* resume = PyObject_GC_New(WalkResumeObject, &walkResumeType);
    if (!resume) return nullptr;
    PyObject** slot = &watch->resumes;
    if (level.after) {
        WalkResumeObject* last = level.after;
        while (last->endsOuter && last->outer) last = asWalkResume(last->outer);
        slot = &last->outer;
    }
    resume->moved = level.node;
    resume->movedParent = level.parent;
    resume->at = gone ? nullptr : at;
    resume->atParent = gone || at != level.at ? nullptr : at ? level.atParent : level.parent;
    resume->goneAt = goneAt;
    resume->goneAtParent = goneAtParent;
    resume->endsOuter = endsOuter && *slot;
    resume->gone = gone;
    resume->placed = !gone;
    resume->out = out;
    resume->pins = watch->pins ? newRef(watch->pins) : nullptr;
    resume->outer = std::exchange(*slot, reinterpret_cast<PyObject*>(resume));
    PyObject_GC_Track(reinterpret_cast<PyObject*>(resume));
    return resume;
}

/// Has the pending resume r hold what watch's step pinned too; 0, or -1 with an exception.
inline int holdWalkPins(WalkWatch* watch, WalkResumeObject* r) noexcept {
    if (!watch->pins || r->pins == watch->pins) return 0;
    if (!r->pins) {
        r->pins = newRef(watch->pins);
        return 0;
    }
    return PyList_Append(r->pins, watch->pins);
}

/// Has the pending resume r hold what the list pins holds too (NULL: nothing); 0, or -1 with an exception. (Lists
/// that others share are not changed: r gets a new one holding both.)
inline int holdAlso(WalkResumeObject* r, PyObject* pins) noexcept {
    if (!pins || r->pins == pins) return 0;
    if (!r->pins) {
        r->pins = newRef(pins);
        return 0;
    }
    PyObject* both = PyList_New(2);
    if (!both) return -1;
    PyList_SET_ITEM(both, 0, std::exchange(r->pins, both));
    PyList_SET_ITEM(both, 1, newRef(pins));
    return 0;
}

/// Whether the walk reaches the pending resume r of watch before the pending resume after (r lies inside it).
inline bool reachedBefore(const WalkWatch* watch, const WalkResumeObject* r, const WalkResumeObject* after) noexcept {
    for (PyObject* x = watch->resumes; x && x != reinterpret_cast<const PyObject*>(after); x = asWalkResume(x)->outer)
        if (x == reinterpret_cast<const PyObject*>(r)) return true;
    return false;
}

/// Moves the pending resume r of watch to where a resume of level goes (pushWalkResume); it ends no outer one then.
inline void relinkWalkResume(WalkWatch* watch, WalkResumeObject* r, const WalkLevel& level) noexcept {
    // the chain's references move along: none is dropped, so no code runs
    PyObject** before = &watch->resumes;
    while (*before != reinterpret_cast<PyObject*>(r)) before = &asWalkResume(*before)->outer;
    *before = std::exchange(r->outer, nullptr);
    PyObject** slot = &watch->resumes;
    if (level.after && level.after != r) {
        WalkResumeObject* last = level.after;
        while (last->endsOuter && last->outer) last = asWalkResume(last->outer);
        slot = &last->outer;
    }
    r->endsOuter = false;
    r->outer = std::exchange(*slot, reinterpret_cast<PyObject*>(r));
}

/// Pushes the pending resumes of watch's edited step, outermost level first: for each level that moved(level)
/// says left its place, so that the walk goes on at that place once past the level's node; and for each level
/// inside a node that left the walked part (kept(node) false: a level's, or that of the pending resume whose place
/// the walk goes on at once past the level, unless that node was out already when that resume began, as a node
/// given whose subtree the walk walks where it went), up to that node: a depth-first walk (nests) then goes on where
/// that node's resume says, unless the level's node is back in the walked part; a walk over one level at a time
/// ends each such level whose parent is still out where it is (it would go on among the children of an element no
/// longer in its tree). Such a resume is void once its level is back in the walked part, and then goes on at the
/// place the level's node had, where an edit moved it meanwhile. A level whose node has a pending resume already
/// (its place before an earlier edit moved it) keeps that one. A resume ends the next one out when going on at its
/// place takes the walk past that one's node too (the levels between them all go on where the outer one does). 0,
/// or -1 with an exception.
template <typename Moved, typename Kept>
[[gnu::cold]] int pushWalkResumes(WalkWatch* watch, bool nests, Moved&& moved, Kept&& kept) noexcept {
    bool pushedAbove = true;  // the next level up has a resume (past the last one of a stretch: the pending one)
    bool linkedAbove = true;  // going on at the next level up's place takes the walk past the next resume out
    bool outside = false;     // the stretch lies in a node given that was out of the walked part already
    bool gone = false;        // a node further out in the stretch left the walked part
    xmlNode* goneAt = nullptr;  // where its resume goes on
    xmlNode* goneAtParent = nullptr;  // goneAt's parent when it was pinned
    PyObject* goneHeld = nullptr;  // borrowed: what holds goneAt beside the step's pins (a pending resume's), or NULL
    size_t count = watch->levels.size();
    for (size_t i = count; i-- > 0;) {
        const WalkLevel& level = watch->levels[i];
        if (i + 1 == count || level.after != watch->levels[i + 1].after) {
            // the stretch of levels the walk goes through after level.after's place, inside the node of the pending
            // resume that takes it on past them, if any
            pushedAbove = linkedAbove = true;
            const WalkResumeObject* around = pendingResumeOf(watch, level.parent);
            outside = around && around->out;
            gone = around && !around->out && !kept(around->moved);
            goneAt = !gone ? nullptr : around->gone ? around->goneAt : around->at;
            goneAtParent = !gone ? nullptr : around->gone ? around->goneAtParent : around->atParent;
            goneHeld = gone ? around->pins : nullptr;
        }
        bool pushed = moved(level);
        if (gone && !kept(nests ? level.node : level.parent)) {
            WalkResumeObject* resume = pendingResumeOf(watch, level.node);
            if (!resume || !resume->gone) {
                xmlNode* there = nests ? goneAt : nullptr;
                resume = pushWalkResume(watch, level, nullptr, nests, !kept(level.node), true, there,
                                        nests ? goneAtParent : nullptr);
                if (!resume || (there && holdAlso(resume, goneHeld) < 0)) return -1;
            }
            // where the level goes on should its node be back in the walked part: the place it had before it moved
            if (pushed && !resume->placed) {
                if (holdWalkPins(watch, resume) < 0) return -1;
                resume->at = level.at;
                resume->atParent = level.at ? level.atParent : level.parent;
                resume->placed = true;
            }
            continue;
        }
        // (a depth-first walk: this level's node came back, and what is inside it with it)
        if (nests) gone = false;
        bool linked = level.endsOuter && (pushedAbove || linkedAbove);
        // (one the walk reaches before level.after's place, where it reaches the level, ends before it: it is the
        // node's at another of its places, not this level's)
        WalkResumeObject* older = pendingResumeOf(watch, level.node);
        if (older && level.after && reachedBefore(watch, older, level.after)) older = nullptr;
        if (older && !older->gone) {
            // the node's place before an earlier edit moved it stays where the walk goes on: that resume moves to
            // the level's place among the pending ones
            relinkWalkResume(watch, older, level);
            pushed = true;
        } else if (pushed && !pushWalkResume(watch, level, level.at, linked, !kept(level.node))) {
            return -1;
        }
        if (pushed && !outside && !kept(level.node)) {
            // (the levels inside go on where the walk goes on past this one: the place its resume keeps, which for
            // one an earlier edit moved is the place it had then)
            bool keeps = older && !older->gone;
            gone = true;
            goneAt = keeps ? older->at : level.at;
            goneAtParent = keeps ? older->atParent : level.at ? level.atParent : level.parent;
            goneHeld = keeps ? older->pins : nullptr;
        }
        pushedAbove = pushed;
        linkedAbove = linked;
    }
    return 0;
}

/// Ends the step of watch that an edit may have pinned: its levels and pins go (last: what they held may go).
inline void endWalkStep(WalkWatch* watch) noexcept {
    watch->stepFrom = watch->stepNext = nullptr;
    watch->stepEdited = false;
    watch->levels.clear();
    Py_CLEAR(watch->pins);
}

/// Takes watch out of its document's list (the document stays referenced: the caller drops it); runs no code.
inline void watchUnlink(WalkWatch* watch) noexcept {
    if (!watch->doc) return;
    if (watch->prev)
        watch->prev->next = watch->next;
    else
        watch->doc->walks = watch->next;
    if (watch->next) watch->next->prev = watch->prev;
    watch->prev = watch->next = nullptr;
}

/// Links watch into doc's list (leaving the list it was in); runs no Python code. (Once a walk: out of line.)
[[gnu::noinline, gnu::cold]] inline void watchStandIn(WalkWatch* watch, KruxDocument* doc) noexcept {
    if (watch->doc == doc) return;
    KruxDocument* old = watch->doc;
    watchUnlink(watch);
    Py_INCREF(doc);
    watch->doc = doc;
    watch->prev = nullptr;
    watch->next = static_cast<WalkWatch*>(doc->walks);
    if (watch->next) watch->next->prev = watch;
    doc->walks = watch;
    Py_XDECREF(old);  // the walk holds a proxy in it, or it goes without running code: documents have no finalisers
}

/// Unlinks watch and drops what it holds (a walk that ends or is set up again). (Once a walk: out of line.)
[[gnu::noinline, gnu::cold]] inline void watchLeave(WalkWatch* watch) noexcept {
    KruxDocument* old = watch->doc;
    watchUnlink(watch);
    watch->doc = nullptr;
    watch->stepFrom = watch->stepNext = nullptr;
    watch->stepEdited = false;
    watch->levels.~GrowableArray();
    new (&watch->levels) GrowableArray<WalkLevel>();  // callback-safety: allow (placement: allocates nothing)
    // the references go last: a proxy's death may run a finaliser
    PyObject* pins = std::exchange(watch->pins, nullptr);
    PyObject* resume = std::exchange(watch->resumes, nullptr);
    Py_XDECREF(pins);
    Py_XDECREF(resume);
    Py_XDECREF(old);
}

/// Tells every walk that stands in doc of an edit about to change it: before anything changes. 0, or -1 with
/// an exception.
inline int noteWalksOfEdit(KruxDocument* doc) noexcept {
    // (a note runs no Python code and unlinks no walk)
    for (auto* watch = static_cast<WalkWatch*>(doc->walks); watch; watch = watch->next)
        if (watch->edited(watch) < 0) return -1;
    return 0;
}

/// What walkStep asks of a walk (each member runs no Python code but make and valid):
///   int valid(KruxElement* from)          0 when from is bound and the walk may read from its links (it may
///                                         wait for another thread's change, and prepare matchers), else -1
///   xmlNode* step(xmlNode* node)          the next node the walk gives after node (its links only), or nullptr
///   bool stay(xmlNode* node)              whether node is in the part of the tree the walk keeps to
///   bool keep(xmlNode* node)              whether a node whose making moved it to node's place is still given
///                                         (a walk over one level at a time keeps to its whole tree here)
///   xmlNode* restart(KruxElement** rel)   the first node of that part, and in *rel the held proxy it is reached
///                                         from, for a walk whose element stood on left it; nullptr: none
///   PyObject* make(KruxElement* rel, xmlNode* node)  node's proxy, node reached from rel's links (new reference)
///   PyObject* makeFirst(KruxElement* from, xmlNode* node)  as make(from, node), for a step whose
///                                         builtin(from) answered true with no Python code run since (the
///                                         common step: it may take a shorter way to the same proxy)
///   uint64_t makings()                    a count that changes whenever a making may have run Python code
///   bool builtin(KruxElement* from)       whether from's document makes its proxies with the built-in classes
///   WalkWatch* watch()                    the walk's watch, or nullptr for a walk no edit tells
///   bool nests()                          whether the walk is depth-first: it climbs from a node's subtree to
///                                         what follows the node (else it walks one level at a time)
///   xmlNode* rescan(xmlNode* parent)      for a watched walk that looks for a place in parent again: a
///                                         depth-first walk's top when parent lies below it (its step from an
///                                         element leads into that element); for a walk over one level at a time,
///                                         parent when its children are what the walk walks and its step from
///                                         parent leads to the first of them; else nullptr (no such start)
///   bool moved(const WalkLevel& level)    for a watched walk whose step's making was edited: whether that
///                                         making moved the level's node (level 0: the one made) from its place
///   int hold(PyObject* pins, xmlNode* node)  for a watched walk: appends to the list pins what holds node (its
///                                         proxy, or a pending one; nothing for a node that is not element-like):
///                                         0, 1 when the walk cannot hold it, or -1 with an exception
///   bool resumes(xmlNode* from, xmlNode* next, xmlNode* moved, xmlNode* movedParent)  for a watched walk that
///                                         gave moved, whose making moved it from under movedParent: whether the
///                                         step from from, which the links as they are now lead to next (or
///                                         nullptr), leaves what moved brings along (nothing for a walk over one
///                                         level, its subtree for a depth-first walk): the walk then goes on at
///                                         the place moved had

/// Whether r was pushed for a level in a node that left the walked part and that level is back in it (its node, for
/// a depth-first walk; else its parent).
template <typename Walk>
bool voidResume(Walk& walk, const WalkResumeObject* r) noexcept {
    return r->gone && walk.keep(walk.nests() ? r->moved : r->movedParent);
}

/// The place the pending resume r takes the walk on at: its own, or where the node there left the walked part
/// since, where that node's own pending resume goes on: its goneAt when the node left inside one that went (the
/// place was a level of a later making's step, which that making took out with what lay around it), else the place
/// it had (a making moved it), and so on; a place that left with no resume of its own is looked for again in its
/// parent (checkedPlace), or, where that parent left too, where the parent's resume says (so is a place that stayed
/// while its parent left without it); *kept false when none of
/// these is left (the walk then goes on by its links). For a walk over one level at a time a place still among the
/// children its level walks is in it, wherever they are, unless their parent went out with a making's step in it.
/// *parent: the place's parent when it was pinned, or NULL when unknown.
/// (With gone set, the chain starts at r's goneAt instead: where the level goes on while it is still out.)
template <typename Walk>
xmlNode* resumePlace(const WalkWatch* watch, Walk& walk, const WalkResumeObject* r, bool* kept,
                     xmlNode** parent, bool gone = false) noexcept {
    xmlNode* at = gone ? r->goneAt : r->at;
    const WalkResumeObject* from = r;  // the resume whose place at is
    *parent = gone ? r->goneAtParent : r->atParent;
    // (a chain of places passes each pending resume once at most)
    size_t left = 0;
    for (PyObject* x = watch->resumes; x; x = asWalkResume(x)->outer) ++left;
    // (a place whose parent left the walked part while the place stayed, moved out of it first, is no longer the
    // place: it is looked for as one that left)
    auto moved = [&walk](xmlNode* place, xmlNode* above) {
        if (!walk.keep(place)) return true;
        if (!above || walk.keep(above)) return false;
        for (xmlNode* x = place->parent; x; x = x->parent)
            if (x == above) return false;
        return true;
    };
    for (; at && moved(at, *parent); --left) {
        const WalkResumeObject* own = left ? pendingResumeOf(watch, at) : nullptr;
        if (own && own->gone && !voidResume(walk, own)) {
            // of what left with the node around the place, the walk gives no more: it goes on where that one's
            // resume says (nowhere, for a walk over one level at a time: that level ends)
            at = own->goneAt;
            *parent = own->goneAtParent;
            from = own;
            continue;
        }
        if (!walk.nests() && at->parent == from->movedParent) break;
        if (!own || !own->placed) {
            // a place that left with no resume of its own: it is looked for again in its parent where the walk can
            // (checkedPlace finds at out of it); where that parent left too with a resume of its own, the walk goes
            // on where that one says; else by its links
            if (*parent && walk.rescan(*parent)) break;
            const WalkResumeObject* around = left && *parent ? pendingResumeOf(watch, *parent) : nullptr;
            if (around && around != from && around->gone && !voidResume(walk, around)) {
                at = around->goneAt;
                *parent = around->goneAtParent;
            } else if (around && around != from && around->placed) {
                at = around->at;
                *parent = around->atParent;
            } else {
                *kept = false;
                return at;
            }
            from = around;
            continue;
        }
        at = own->at;
        *parent = own->atParent;
        from = own;
    }
    *kept = true;
    return at;
}

/// Where the pending resume r takes the walk on: for a level still in a node that left the walked part, its goneAt;
/// else its place (resumePlace), where it has one; *kept false when it takes the walk nowhere it can go (the walk
/// then goes on by its links).
template <typename Walk>
xmlNode* resumeTarget(const WalkWatch* watch, Walk& walk, const WalkResumeObject* r, bool* kept,
                      xmlNode** parent) noexcept {
    *parent = nullptr;
    // (where a level still out goes on is a place like any other: one that left since is followed or looked for
    // again as such)
    if (r->gone && !voidResume(walk, r)) return resumePlace(watch, walk, r, kept, parent, true);
    if (!r->placed) {
        *kept = false;
        return nullptr;
    }
    return resumePlace(watch, walk, r, kept, parent);
}

/// Whether the nodes before x in the walk's order at x's own level were all taken (and x itself, unless it is the
/// node looked at): its element-like siblings before it. Runs no Python code.
inline bool levelTaken(const WalkRecord& record, xmlNode* x, bool self) noexcept {
    if (self && !record.has(x)) return false;
    for (xmlNode* before = x->prev; before; before = before->prev)
        if (walkIsElementLike(before) && !record.has(before)) return false;
    return true;
}

/// Where the walk goes on at the remembered place at (NULL: parent's end), pinned under parent (NULL: unknown), after
/// the code of makings moved any number of nodes. Nodes keep their order unless code moves them, so while nothing
/// the walk did not take comes before at in the walk's order, every node that followed the place and was not moved
/// since still follows at: at marks the place. That is checked level by level: at lies in parent (a depth-first
/// walk: in its subtree), and the element-like siblings before it were taken; a depth-first walk checks each
/// ancestor of at up to its top the same way (the ancestor itself taken too). Where a level fails (code moved at, a
/// node beside it or an ancestor, or put a node there), the walk looks for the place again from the start of the
/// element above the highest failing level (parent, at least; Walk::rescan), passing over what it took: NULL is
/// returned, with *pass set to the node it passes over. A walk with no such start goes on at at. Runs no Python
/// code.
template <typename Walk>
xmlNode* checkedPlace(Walk& walk, const WalkRecord& record, xmlNode* at, xmlNode* parent, xmlNode** pass) noexcept {
    *pass = nullptr;
    if (!parent || !record.active()) return at;
    xmlNode* top = walk.rescan(parent);
    if (!top) return at;
    // (a NULL at is parent's end: what is in parent comes before it)
    xmlNode* last = parent->last;
    while (last && !walkIsElementLike(last)) last = last->prev;
    if (!walk.nests()) {
        if (at ? at->parent == parent && levelTaken(record, at, false) : !last || levelTaken(record, last, true))
            return at;
        *pass = parent;
        return nullptr;
    }
    // a depth-first walk: from at up to the top, or from parent when at left it (parent lies below the top)
    bool within = false;
    for (xmlNode* x = at; x && !within; x = x->parent) within = x == parent;
    xmlNode* from = at ? within ? nullptr : parent : last && !levelTaken(record, last, true) ? parent : nullptr;
    // loop invariant: from is the element above the highest level found failing so far (NULL: none)
    for (xmlNode* x = within ? at : parent; x && x != top; x = x->parent)
        if (!levelTaken(record, x, x != at)) from = x->parent;
    if (!from) return at;
    *pass = from;
    return nullptr;
}

/// Ends the pending resume r of watch, with the ones inside it (and, withOuter, the outer ones it ends): *ended holds
/// them (with what it held before) until the step's making is over, as their pins hold what it reads.
inline void endResume(WalkWatch* watch, WalkResumeObject* r, bool withOuter, Ref<>* ended) noexcept {
    WalkResumeObject* last = r;  // the outermost one that ends
    while (withOuter && last->endsOuter && last->outer) last = asWalkResume(last->outer);
    // the chain from the innermost to last is cut off and held; the rest stays pending
    PyObject* rest = std::exchange(last->outer, ended->release());
    *ended = Ref<>::steal(std::exchange(watch->resumes, rest));
}

/// Ends the pending resumes of watch whose nodes lie below from, where the walk looks for a place again from from's
/// start (checkedPlace): it walks from's subtree as it is now, passing over what it took, so that the places those
/// resumes remember in it are passed on the way; one whose place lies outside from (its node was moved below from
/// from there) stays pending, and the walk goes on there once out of its node. *ended holds them (with what it held before) until the step's making is over. A walk over one level at a
/// time looks again among from's children only, where no place of the resumes still pending lies (they are the
/// levels it climbs back through, each with its place among its own parent's children, even when a making moved
/// that level's node below from): it ends none of them.
template <typename Walk>
void endResumesBelow(Walk& walk, WalkWatch* watch, xmlNode* from, Ref<>* ended) noexcept {
    if (!walk.nests()) return;
    PyObject** slot = &watch->resumes;
    WalkResumeObject* before = nullptr;  // the pending resume whose outer slot is slot, or NULL
    while (*slot) {
        WalkResumeObject* r = asWalkResume(*slot);
        bool below = false;
        for (const xmlNode* x = r->moved ? r->moved->parent : nullptr; x && !below; x = x->parent) below = x == from;
        // (a node moved below from from elsewhere keeps a place outside: the walk goes on there once out of it)
        bool kept = false;
        xmlNode* parent;
        xmlNode* at = below ? resumeTarget(watch, walk, r, &kept, &parent) : nullptr;
        for (const xmlNode* x = at; x && kept; x = x->parent) kept = x != from;
        if (!below || (kept && at)) {
            before = r;
            slot = &r->outer;
            continue;
        }
        // the one before it ends what this one ended, no more (the chain's references move along: no code runs)
        if (before) before->endsOuter = before->endsOuter && r->endsOuter;
        *slot = std::exchange(r->outer, ended->release());
        *ended = Ref<>::steal(reinterpret_cast<PyObject*>(r));
    }
}

/// Looks again, as the tree is when a making that edited it is over, for the place of each pending resume of watch
/// that no longer marks where its node was (checkedPlace): that making moved the place, a node beside it or above
/// it, or put one there, and a later making could take away what would tell. The walk then goes on at the first
/// node it has not taken from where it looks again (past what the resume's node brings along, which it walks
/// first), which the resume holds from now on: a later making's step finds it as the place, as it would one that
/// stayed. A place that the walk cannot hold (Walk::hold), or past which it has nothing left to take, stays as it
/// is. Runs no Python code. 0, or -1 with an exception.
template <typename Walk>
[[gnu::cold]] int placeLostResumesAgain(Walk& walk, const WalkRecord& record) noexcept {
    WalkWatch* watch = walk.watch();
    for (PyObject* x = watch->resumes; x; x = asWalkResume(x)->outer) {
        WalkResumeObject* r = asWalkResume(x);
        if (r->gone || !r->placed) continue;
        bool kept;
        xmlNode* parent;
        xmlNode* at = resumeTarget(watch, walk, r, &kept, &parent);
        if (!kept) continue;
        xmlNode* pass;
        // (the end of a parent stays one: what comes after it is the outer levels' to say)
        if (!at) continue;
        (void)checkedPlace(walk, record, at, parent, &pass);
        if (!pass) continue;
        // (what a pending resume's node brings along the walk walks first, before it goes on at any place)
        auto below = [watch](const xmlNode* node) {
            for (PyObject* y = watch->resumes; y; y = asWalkResume(y)->outer)
                for (const xmlNode* z = node; z; z = z->parent)
                    if (z == asWalkResume(y)->moved) return true;
            return false;
        };
        // a step out of what another pending resume's node brings along goes on where that one says, not by the
        // links: the place is then left for the walk to look for when it gets there
        auto resumed = [&](xmlNode* from, xmlNode* next) {
            for (PyObject* y = watch->resumes; y; y = asWalkResume(y)->outer)
                if (y != x && walk.resumes(from, next, asWalkResume(y)->moved, asWalkResume(y)->movedParent))
                    return true;
            return false;
        };
        // loop invariant: what lies between pass and found in the walk's order was taken, or is below a pending
        // resume's node
        xmlNode* found = walk.step(pass);
        if (resumed(pass, found)) continue;
        while (found && (record.has(found) || (walk.nests() && below(found)))) {
            xmlNode* next = walk.step(found);
            if (resumed(found, next)) break;
            found = next;
        }
        if (!found || record.has(found) || (walk.nests() && below(found))) continue;
        if (!r->pins) {
            r->pins = PyList_New(0);
            if (!r->pins) return -1;
        }
        int held = walk.hold(r->pins, found);
        if (held == 0) held = walk.hold(r->pins, found->parent);
        if (held < 0) return -1;
        if (held) continue;
        r->at = found;
        r->atParent = found->parent;
    }
    return 0;
}

/// The node a watched walk goes on at from node, where the links as they are now lead to next: the place of the
/// innermost pending resume whose moved node the step leaves behind (Walk::resumes), when that place is still in
/// the walked part; that resume ends then, with the ones inside it (and the outer ones it ends), and *ended holds
/// them (with what it held before) until the step's making is over: their pins go then. Else next. Where that
/// place no longer marks where the node was (checkedPlace), nullptr, with *pass the node the walk passes over to
/// look for it again.
template <typename Walk>
xmlNode* resumedStep(xmlNode* node, Walk& walk, xmlNode* next, Ref<>* ended, const WalkRecord& record,
                     xmlNode** pass) noexcept {
    *pass = nullptr;
    WalkWatch* watch = walk.watch();
    if (!watch || !watch->resumes) return next;
    auto within = [](const xmlNode* x, const xmlNode* top) {
        for (; x; x = x->parent)
            if (x == top) return true;
        return false;
    };
    for (WalkResumeObject* r = asWalkResume(watch->resumes); r; r = asWalkResume(r->outer)) {
        // (resumes nest: while the step stays in what a depth-first walk's pending one brings along, the walk
        // reaches none outside it, also where a making moved the node of one of those there)
        if (walk.nests() && r->moved && next && within(node, r->moved) && within(next, r->moved)) return next;
        if (!walk.resumes(node, next, r->moved, r->movedParent)) continue;
        bool kept;
        xmlNode* parent;
        xmlNode* at = resumeTarget(watch, walk, r, &kept, &parent);
        if (!kept) {
            if (r->gone) continue;  // (back in the walked part where it was: the links lead on)
            return next;
        }
        // (the place is checked before the resume ends: its pins hold parent)
        at = checkedPlace(walk, record, at, parent, pass);
        endResume(watch, r, true, ended);
        if (*pass) endResumesBelow(walk, watch, *pass, ended);
        return at;
    }
    return next;
}

/// The first node the walk has not taken that it goes on at from node, by its step and its pending resumes; *via
/// (when given) the node passed last before it (node, or one the walk took).
template <typename Walk>
xmlNode* untakenStep(xmlNode* node, Walk& walk, const WalkRecord& record, Ref<>* ended,
                     xmlNode** via = nullptr) noexcept {
    // loop invariant: node was taken (the walk stands on it, or passes over it), or is the start of a place looked
    // for again: a resume may end at any of them
    for (;;) {
        xmlNode* pass;
        xmlNode* next = resumedStep(node, walk, walk.step(node), ended, record, &pass);
        if (via) *via = node;
        if (pass) {
            node = pass;
            continue;
        }
        if (!next || !record.has(next)) return next;
        node = next;
    }
}

/// The proxy next's proxy is made from, where a resume took the step from from's document to next's (its place was
/// in another document than the element stood on): next is made from its own when it has one (the resume's pins
/// hold it), else from that of via, a node the walk took there (held by the record); the walk's watch stands in that
/// document from now on. Else from.
template <typename Walk>
KruxElement* stepRelative(KruxElement* from, Walk& walk, xmlNode* next, xmlNode* via) noexcept {
    if (!from->node || next->doc == from->node->doc) return from;
    xmlNode* held = next->_private ? next : via && via->doc == next->doc && via->_private ? via : nullptr;
    if (!held) return from;
    // (a pending proxy too names the document its node is in)
    auto* bound = static_cast<KruxElement*>(held->_private);
    WalkWatch* watch = walk.watch();
    if (watch && watch->doc && watch->doc != bound->document) watchStandIn(watch, bound->document);
    return held == next ? from : bound;
}

/// The rest of a step whose making ran Python code: the node made, or what the walk gives in its place, by the rule
/// above; each further making is marked as the first was. (The walk comes as a copy, made only on this rare path:
/// the common step then keeps its walk in registers.)
template <typename Walk>
[[gnu::noinline, gnu::cold]] PyObject* walkStepAgain(KruxElement* from, Walk walk, WalkRecord record,
                                                     PyObject* made) noexcept {
    Ref<> proxy = Ref<>::steal(made);
    WalkWatch* watch = walk.watch();
    bool watched = watch && watch->doc;
    // an unwatched walk starts its record now, with the element stood on: it is never given again
    if (!watched && !record.active() && record.add(reinterpret_cast<PyObject*>(from)) < 0) return nullptr;
    Ref<> ended;  // the resumes that the step past a node passed over ends: they hold the next node until its making
    for (;;) {
        if (watched && !watch->stepEdited) {
            // Python code ran, but no edit of the document: the tree is as the step found it
            return record.active() && record.add(proxy.get()) < 0 ? nullptr : proxy.release();
        }
        if (record.add(proxy.get()) < 0 || walk.valid(from) < 0) return nullptr;
        xmlNode* node = reinterpret_cast<KruxElement*>(proxy.get())->node;
        // (a watched walk knows the place the node had, which the edit pinned with the step's levels; an unwatched
        // one gives it where it stays in the walked part)
        bool kept = node && (watched ? walk.keep(node) : walk.stay(node));
        // past the node when it stays in the walked part, and past each level up that its making moved (a moved
        // node brings along what lies below it, also out of the walked part), the walk goes on at the place that
        // one had; so it does at once at the node's place when the node left the walked part (a node further up
        // took it along)
        auto moved = [&](const WalkLevel& level) { return walk.moved(level) || (level.node == node && !kept); };
        if (watched && (pushWalkResumes(watch, walk.nests(), moved, [&](xmlNode* x) { return walk.keep(x); }) < 0 ||
                        placeLostResumesAgain(walk, record) < 0))
            return nullptr;
        if (kept) return proxy.release();
        // the making moved the node out of the walked part: it is passed over (and stays recorded); the walk goes on
        // at the place it had, as its resume says, where that stays in the walked part (the step may have come to
        // the node by a resume, not by the links of the node stood on), else from the node stood on, or from the
        // walked part's start when that left it too
        KruxElement* relative = from;
        bool fromStays = walk.stay(from->node);
        xmlNode* start = fromStays ? nullptr : walk.restart(&relative);
        WalkResumeObject* own = watched ? pendingResumeOf(watch, node) : nullptr;
        bool placed = false;
        xmlNode* placeParent = nullptr;
        xmlNode* at = own ? resumeTarget(watch, walk, own, &placed, &placeParent) : nullptr;
        xmlNode* pass = nullptr;
        // (checked before the resume ends: its pins hold the place's parent)
        if (placed) at = checkedPlace(walk, record, at, placeParent, &pass);
        xmlNode* next;
        xmlNode* via = nullptr;
        if (placed && pass) {
            endResume(watch, own, true, &ended);
            endResumesBelow(walk, watch, pass, &ended);
            via = pass;
            next = untakenStep(pass, walk, record, &ended, &via);
        } else if (placed && at) {
            endResume(watch, own, true, &ended);
            via = at;
            next = record.has(at) ? untakenStep(at, walk, record, &ended, &via) : at;
        } else {
            if (own) endResume(watch, own, false, &ended);
            next = fromStays ? untakenStep(from->node, walk, record, &ended) : record.skipTaken(start, walk);
        }
        if (!next) return newRef(Py_None);
        relative = stepRelative(relative, walk, next, via);
        uint64_t makings = walk.makings();
        Ref<> pinned;  // the pins of the making before, dropped once this one is over (which may run code)
        if (watched) {
            // this making's step is marked as the first's was
            pinned = Ref<>::steal(std::exchange(watch->pins, nullptr));
            watch->levels.clear();
            watch->stepFrom = relative->node;
            watch->stepNext = next;
            watch->stepEdited = false;
        }
        proxy = Ref<>::steal(walk.make(relative, next));
        if (!proxy) return nullptr;
        if (walk.makings() == makings) return record.add(proxy.get()) < 0 ? nullptr : proxy.release();
    }
}

/// Marks the start and the end of a step's making for the walk's watch (the document's edits pin what the step
/// reads again after it).
struct StepMark {
    WalkWatch* watch;
    StepMark(WalkWatch* w, xmlNode* from, xmlNode* next) noexcept : watch(w && w->doc ? w : nullptr) {
        if (!watch) return;
        watch->stepFrom = from;
        watch->stepNext = next;
        watch->stepEdited = false;
    }
    StepMark(const StepMark&) = delete;
    StepMark& operator=(const StepMark&) = delete;
    ~StepMark() {
        if (watch) endWalkStep(watch);
    }
};

/// walkStep for a walk that records the nodes it takes.
template <typename Walk>
[[gnu::noinline]] PyObject* walkStepRecorded(KruxElement* from, Walk walk, WalkRecord record) noexcept {
    // the element stood on is the first given: recorded with the walk's first step
    if (!record.active() && record.add(reinterpret_cast<PyObject*>(from)) < 0) return nullptr;
    Ref<> ended;  // the resumes this step ends: they hold a resumed next until its making
    xmlNode* via = nullptr;
    xmlNode* next = untakenStep(from->node, walk, record, &ended, &via);
    if (!next) return newRef(Py_None);
    KruxElement* relative = stepRelative(from, walk, next, via);
    StepMark mark(walk.watch(), from->node, next);
    uint64_t makings = walk.makings();
    PyObject* proxy = walk.make(relative, next);
    if (!proxy) return nullptr;
    if (walk.makings() != makings) return walkStepAgain(from, walk, record, proxy);
    if (record.add(proxy) < 0) {
        Py_DECREF(proxy);
        return nullptr;
    }
    return proxy;
}

/// walkStep where from's document makes its proxies through a class lookup of the user's.
template <typename Walk>
[[gnu::noinline]] PyObject* walkStepLookedUp(KruxElement* from, Walk walk, WalkRecord record) noexcept {
    WalkWatch* watch = walk.watch();
    if (watch && watch->doc != from->document) watchStandIn(watch, from->document);
    if (record.active()) return walkStepRecorded(from, walk, record);
    // nothing recorded: no edit since the walk began, where it is watched
    xmlNode* next = walk.step(from->node);
    if (!next) return newRef(Py_None);
    uint64_t makings = walk.makings();
    StepMark mark(watch, from->node, next);
    PyObject* proxy = walk.make(from, next);
    if (!proxy || walk.makings() == makings) return proxy;
    return walkStepAgain(from, walk, record, proxy);
}

/// The proxy of the next node a lazy walk standing on from gives (new reference), None past its last, or
/// nullptr with an exception; see the rule above. record is the walk's own.
template <typename Walk>
PyObject* walkStep(KruxElement* from, Walk& walk, WalkRecord record) noexcept {
    if (walk.valid(from) < 0) return nullptr;
    if (walk.builtin(from)) [[likely]] {
        // over the built-in classes a walk needs no watch, as their makings run no code (one left linked where the
        // document's lookup became the built-in one meanwhile only has an edit start the record)
        if (record.active()) return walkStepRecorded(from, walk, record);
        // the common step: nothing recorded, and no Python code ran since builtin()
        xmlNode* next = walk.step(from->node);
        if (!next) return newRef(Py_None);
        uint64_t makings = walk.makings();
        PyObject* proxy = walk.makeFirst(from, next);
        if (!proxy || walk.makings() == makings) return proxy;
        return walkStepAgain(from, walk, record, proxy);
    }
    return walkStepLookedUp(from, walk, record);
}

}  // namespace krux
