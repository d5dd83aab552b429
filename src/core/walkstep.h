// The one step of a lazy walk (an iterator, iterwalk, rovevarir's annotation walk): from the element the walk
// stands on to the proxy of the next node it gives, when making that proxy may run Python code (a class
// lookup, __new__, _init(), another thread's edit let in meanwhile) that moves or inserts nodes anywhere.
//
// The rule, which holds whatever that code does:
//  - the next node is taken by the walk's own links from the node it stands on, before the proxy's making,
//    so that moving the element stood on, or inserting nodes before the one being made, does not change where
//    the walk goes (the making cannot lead the step into what it inserts);
//  - from the first step whose making ran Python code on (from its first step, where the document's class
//    lookup is not the built-in one: code between two steps may then have given proxies of its own), the walk
//    records each node it takes, with its proxy (which holds the node, so its address stays its own while
//    recorded), and passes over recorded nodes: an element moved ahead of the walk after it was given is not
//    given again;
//  - a node whose making moved it out of the walked part is not given; the walk goes on from the node it
//    stands on, or, when that left the walked part too, from the walked part's start, passing over what it
//    recorded.
// So a walk gives each element at most once, gives every element that stays in the walked part, and ends
// unless the code it runs keeps adding elements ahead of it.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include <new>  // callback-safety: allow (placement new of the record's set)

#include "core/growable.h"
#include "core/ref.h"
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
    /// Whether node was taken before.
    bool has(const xmlNode* node) const noexcept { return *slot_ && record()->nodes.contains(node); }
    /// Records the proxy's node (starting the record when it is not yet); 0, or -1 with an exception.
    int add(PyObject* proxy) noexcept {
        xmlNode* node = reinterpret_cast<KruxElement*>(proxy)->node;
        if (!node) return 0;
        if (!*slot_) {
            PyObject* made = walkRecordNew();
            if (!made) return -1;
            // (a collection the allocation started may have run code that gave the walk a record meanwhile)
            if (*slot_)
                Py_DECREF(made);  // empty: its death runs no code
            else
                *slot_ = made;
        }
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

/// What walkStep asks of a walk (each member runs no Python code but make and valid):
///   int valid(KruxElement* from)          0 when from is bound and the walk may read from its links (it may
///                                         wait for another thread's change, and prepare matchers), else -1
///   xmlNode* step(xmlNode* node)          the next node the walk gives after node (its links only), or nullptr
///   bool stay(xmlNode* node)              whether node is in the part of the tree the walk keeps to
///   xmlNode* restart(KruxElement** rel)   the first node of that part, and in *rel the held proxy it is reached
///                                         from, for a walk whose element stood on left it; nullptr: none
///   PyObject* make(KruxElement* rel, xmlNode* node)  node's proxy, node reached from rel's links (new reference)
///   PyObject* makeFirst(KruxElement* from, xmlNode* node)  as make(from, node), for a step whose
///                                         recordsFromStart(from) answered false with no Python code run since
///                                         (the common step: it may take a shorter way to the same proxy)
///   uint64_t makings()                    a count that changes whenever a making may have run Python code
///   bool recordsFromStart(KruxElement* from)  whether the record starts at the first step (see the rule)
/// (The walk comes as a copy, made only on this rare path: the common step then keeps its walk in registers.)
template <typename Walk>
[[gnu::noinline, gnu::cold]] PyObject* walkStepAgain(KruxElement* from, Walk walk, WalkRecord record,
                                                     PyObject* made) noexcept {
    Ref<> proxy = Ref<>::steal(made);
    // the element stood on is taken too: once the record starts, it is never given again
    if (!record.active() && record.add(reinterpret_cast<PyObject*>(from)) < 0) return nullptr;
    for (;;) {
        if (record.add(proxy.get()) < 0 || walk.valid(from) < 0) return nullptr;
        xmlNode* node = reinterpret_cast<KruxElement*>(proxy.get())->node;
        if (node && walk.stay(node)) return proxy.release();
        // the making moved the node out of the walked part: it is passed over (and stays recorded)
        KruxElement* relative = from;
        xmlNode* next = walk.stay(from->node) ? walk.step(from->node) : walk.restart(&relative);
        next = record.skipTaken(next, walk);
        if (!next) return newRef(Py_None);
        uint64_t makings = walk.makings();
        proxy = Ref<>::steal(walk.make(relative, next));
        if (!proxy) return nullptr;
        if (walk.makings() == makings) return record.add(proxy.get()) < 0 ? nullptr : proxy.release();
    }
}

/// walkStep for a walk that records the nodes it takes (from its first step on, or since a making ran Python code).
template <typename Walk>
[[gnu::noinline]] PyObject* walkStepRecorded(KruxElement* from, Walk walk, WalkRecord record) noexcept {
    // the element stood on is the first given: recorded with the walk's first step
    if (!record.active() && record.add(reinterpret_cast<PyObject*>(from)) < 0) return nullptr;
    xmlNode* next = record.skipTaken(walk.step(from->node), walk);
    if (!next) return newRef(Py_None);
    uint64_t makings = walk.makings();
    PyObject* proxy = walk.make(from, next);
    if (!proxy) return nullptr;
    if (walk.makings() != makings) return walkStepAgain(from, walk, record, proxy);
    if (record.add(proxy) < 0) {
        Py_DECREF(proxy);
        return nullptr;
    }
    return proxy;
}

/// The proxy of the next node a lazy walk standing on from gives (new reference), None past its last, or
/// nullptr with an exception; see the rule above. record is the walk's own.
template <typename Walk>
PyObject* walkStep(KruxElement* from, Walk& walk, WalkRecord record) noexcept {
    if (walk.valid(from) < 0) return nullptr;
    if (record.active() || walk.recordsFromStart(from)) return walkStepRecorded(from, walk, record);
    // the common step: nothing recorded, and no Python code ran since recordsFromStart
    xmlNode* next = walk.step(from->node);
    if (!next) return newRef(Py_None);
    uint64_t makings = walk.makings();
    PyObject* proxy = walk.makeFirst(from, next);
    if (!proxy || walk.makings() == makings) return proxy;
    return walkStepAgain(from, walk, record, proxy);
}

}  // namespace krux
