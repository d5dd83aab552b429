// The child sequence of _Element (length, truth, membership, indexing, slicing, assignment, deletion)
// and the editing methods. Every check runs before the first change; every node that moves takes its
// tail along and is re-homed into the receiving document.
#include "arbo/tree/docguard.h"
#include "arbo/tree/element_edit.h"

#include <algorithm>
#include <cstring>
#include <new>  // callback-safety: allow (std::nothrow)
#include <utility>

#include "arbo/tree/idrecords.h"
#include "arbo/tree/treehelpers.h"
#include "core/args.h"
#include "core/waitgraph.h"
#include "arbo/tree/element.h"
#include "arbo/base/startup.h"
#include "arbo/tree/copynode.h"
#include "arbo/tree/movenode.h"
#include "arbo/tree/parserlink.h"
#include "arbo/tree/proxy.h"
#include "core/nodecallbacks.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/treewalk.h"
#include "core/dicthold.h"

namespace krux {

namespace msg {
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
constexpr char kNodeNone[] = "Node must not be None";
constexpr char kRootSiblings[] = "Only processing instructions and comments can be siblings of the root element";
constexpr char kAppendParent[] = "cannot append parent to itself";
constexpr char kNotAChild[] = "Element is not a child of this node.";
constexpr char kNotInSlice[] = "list.index(x): x not in slice";
constexpr char kAssignNone[] = "cannot assign None";
constexpr char kListIndex[] = "list index out of range";
constexpr char kIndexOutOfRange[] = "index out of range: %U";
constexpr char kExtendedSlice[] = "attempt to assign sequence of size %zd to extended slice of size %zd";
constexpr char kZeroStep[] = "slice step cannot be zero";
constexpr char kTruthWarning[] =
    "Truth-testing of elements was a source of confusion and will always return True in future versions. "
    "Use specific 'len(elem)' or 'elem is not None' test instead.";
}  // namespace msg

namespace {

KruxElement* asElement(PyObject* op) noexcept { return reinterpret_cast<KruxElement*>(op); }

using NodeStep = xmlNode* (*)(xmlNode*);

// ---- argument checks ----------------------------------------------------------------------------------

// The element argument `name`, type-checked (not yet asserted valid); nullptr with TypeError.
KruxElement* elementArg(const char* name, PyObject* obj) noexcept {
    if (isElement(obj)) return asElement(obj);
    PyErr_Format(PyExc_TypeError, msg::kIncorrectType, name, KruxElementType.tp_name, Py_TYPE(obj)->tp_name);
    return nullptr;
}

// An integer argument: ints as they are, other numbers through int(); -1 with an exception.
int indexArg(const char* name, PyObject* obj, Py_ssize_t* out) noexcept {
    Ref<> number;
    if (PyLong_Check(obj)) {
        number = borrow(obj);
    } else {
        PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
        if (!nb || (!nb->nb_int && !nb->nb_index)) {
            PyErr_Format(PyExc_TypeError, msg::kIncorrectType, name, "int", Py_TYPE(obj)->tp_name);
            return -1;
        }
        number = steal(PyNumber_Long(obj));
        if (!number) return -1;
    }
    Py_ssize_t value = PyLong_AsSsize_t(number.get());
    if (value == -1 && PyErr_Occurred()) return -1;
    *out = value;
    return 0;
}

// ---- child positions ----------------------------------------------------------------------------------

Py_ssize_t countChildren(xmlNode* parent) noexcept {
    Py_ssize_t count = 0;
    for (xmlNode* c = firstChildNode(parent); c; c = c->next)
        if (isElementLike(c)) ++count;
    return count;
}

xmlNode* firstChildElement(xmlNode* parent) noexcept {
    for (xmlNode* c = firstChildNode(parent); c; c = c->next)
        if (isElementLike(c)) return c;
    return nullptr;
}

xmlNode* lastChildElement(xmlNode* parent) noexcept {
    for (xmlNode* c = lastChildNode(parent); c; c = c->prev)
        if (isElementLike(c)) return c;
    return nullptr;
}

// The child at index (negative counts from the end), or NULL.
xmlNode* findChild(xmlNode* parent, Py_ssize_t index) noexcept {
    if (index >= 0) {
        for (xmlNode* c = firstChildElement(parent); c; c = nextElement(c))
            if (index-- == 0) return c;
        return nullptr;
    }
    for (xmlNode* c = lastChildElement(parent); c; c = previousElement(c))
        if (++index == 0) return c;
    return nullptr;
}

xmlNode* walk(xmlNode* node, NodeStep step, Py_ssize_t times) noexcept {
    for (; node && times > 0; --times) node = step(node);
    return node;
}

struct ChildSlice {
    xmlNode* start = nullptr;
    Py_ssize_t step = 1;
    Py_ssize_t length = 0;
};

int isFullSlice(PyObject* slice) noexcept {
    auto* s = reinterpret_cast<PySliceObject*>(slice);
    if (s->start != Py_None || s->stop != Py_None) return 0;
    if (s->step == Py_None) return 1;
    Py_ssize_t step = PyNumber_AsSsize_t(s->step, PyExc_IndexError);
    if (step == -1 && PyErr_Occurred()) return -1;
    return step == 1;
}

int findChildSlice(SliceBounds bounds, xmlNode* parent, ChildSlice* out) noexcept {
    Py_ssize_t start = bounds.start, stop = bounds.stop, step = bounds.step;
    Py_ssize_t count = countChildren(parent);
    if (count == 0) {
        *out = {nullptr, step, 0};
        return 0;
    }
    if (bounds.zeroStep) {
        PyErr_SetString(PyExc_ValueError, msg::kZeroStep);
        return -1;
    }
    Py_ssize_t length = PySlice_AdjustIndices(count, &start, &stop, step);
    // negative only for an empty slice going backwards: counted from the end then
    xmlNode* node;
    if (start >= count)
        node = nullptr;
    else if (start > count / 2)
        node = findChild(parent, start - count);
    else
        node = findChild(parent, start);
    *out = {node, step, length};
    return 0;
}

// ---- the checks shared by the assignments -------------------------------------------------------------

// An item to be put under parent: an element, valid, and not parent itself or one of its ancestors.
int checkNewChild(KruxElement* parent, PyObject* item) noexcept {
    if (item == Py_None) {
        if (assertionsEnabled) {
            PyErr_SetString(PyExc_AssertionError, msg::kNodeNone);
        } else {
            PyErr_SetString(PyExc_TypeError, msg::kNodeNone);
        }
        return -1;
    }
    if (!isElement(item)) {
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(item)->tp_name, KruxElementType.tp_name);
        return -1;
    }
    KruxElement* child = asElement(item);
    if (assertValidNode(child) < 0 || refuseMovedMarker(child->node) < 0) return -1;
    if (isAncestorOrSelf(child->node, parent->node)) {
        PyErr_SetString(PyExc_ValueError, msg::kAppendParent);
        return -1;
    }
    return 0;
}

// ---- subscript --------------------------------------------------------------------------------------

// The proxies of the children of parent that bounds(parent's node, &first, &count) chooses: at most count of
// them, from first on along step (every stride-th one), as the children were when the walk took them (see
// listAtOneMoment). bounds gives -1 with an exception.
template <typename Bounds>
PyObject* childProxies(KruxElement* parent, Bounds bounds, NodeStep step, Py_ssize_t stride) noexcept {
    return listAtOneMoment([&](ProxyBatch& batch, PyObject* list) -> int {
        xmlNode* node;
        Py_ssize_t count;
        // (another thread may hold the document for itself once a round before ran Python code)
        if (assertValidNode(parent) < 0 || bounds(parent->node, &node, &count) < 0) return -1;
        // loop invariant: no Python code has run since the round began, so node is a child of parent's node
        for (Py_ssize_t i = 0; i < count && node; ++i) {
            Ref<> item = steal(batch.take(parent->document, node, parent));
            if (!item || PyList_Append(list, item.get()) < 0) return -1;
            node = walk(node, step, stride);
        }
        return 0;
    });
}

PyObject* sliceItems(KruxElement* self, PyObject* slice) noexcept {
    int full = isFullSlice(slice);
    if (full < 0) return nullptr;
    if (full) return collectChildren(self);
    SliceBounds bounds;
    if (unpackSlice(slice, &bounds) < 0 || assertValidNode(self) < 0) return nullptr;
    NodeStep stepFn = bounds.step > 0 ? nextElement : previousElement;
    Py_ssize_t stride = bounds.step > 0 ? bounds.step : -bounds.step;
    // a round taken again finds the slice of the children as they are then
    return childProxies(self, [&](xmlNode* parent, xmlNode** first, Py_ssize_t* count) -> int {
        ChildSlice cs;
        if (findChildSlice(bounds, parent, &cs) < 0) return -1;
        *first = cs.start;
        *count = cs.length;
        return 0;
    }, stepFn, stride);
}

PyObject* elementSubscript(PyObject* op, PyObject* key) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    if (PySlice_Check(key)) return sliceItems(self, key);
    Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    xmlNode* child = findChild(self->node, index);
    if (!child) {
        PyErr_SetString(PyExc_IndexError, msg::kListIndex);
        return nullptr;
    }
    return elementFactory(self->document, child);
}

// ---- assignment and deletion --------------------------------------------------------------------------

int assignIndex(KruxElement* self, PyObject* key, PyObject* value) noexcept {
    if (value == Py_None) {
        PyErr_SetString(PyExc_ValueError, msg::kAssignNone);
        return -1;
    }
    if (!isElement(value)) {
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(value)->tp_name, KruxElementType.tp_name);
        return -1;
    }
    KruxElement* element = asElement(value);
    if (assertValidNode(element) < 0) return -1;
    Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);  // may run __index__: before the guard
    if (index == -1 && PyErr_Occurred()) return -1;
    DeferredRefs deferred;  // dropped after the guards are given back
    DocumentEdits editing;  // the element leaves its own document
    if (editing.cover({self, element}) < 0) return -1;
    if (assertValidNode(self) < 0 || assertValidNode(element) < 0) return -1;
    xmlNode* old = findChild(self->node, index);
    if (!old) {
        PyErr_SetString(PyExc_IndexError, msg::kListIndex);
        return -1;
    }
    // putting a child in its own place changes nothing, its tail included
    if (old == element->node) return 0;
    if (refuseMovedMarker(element->node) < 0) return -1;
    if (isAncestorOrSelf(element->node, self->node)) {
        PyErr_SetString(PyExc_ValueError, msg::kAppendParent);
        return -1;
    }
    return replaceNode(self->document, old, element->node, deferred, true);  // the replaced child's tail is dropped
}

int deleteIndex(KruxElement* self, PyObject* key) noexcept {
    Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);  // may run __index__: before the guard
    if (index == -1 && PyErr_Occurred()) return -1;
    DeferredRefs deferred;  // dropped after the guard is given back
    DocumentEdit editing;
    if (editing.enterFor(self) < 0 || assertValidNode(self) < 0) return -1;
    xmlNode* child = findChild(self->node, index);
    if (!child) {
        editing.leave();  // the message may run the key's own code
        Ref<> text;
        if (PyUnicode_Check(key))
            text = borrow(key);
        else if (PyLong_Check(key) || PyFloat_Check(key))
            text = steal(PyObject_Repr(key));
        else
            text = steal(PyObject_Format(key, nullptr));
        if (text) PyErr_Format(PyExc_IndexError, msg::kIndexOutOfRange, text.get());
        return -1;
    }
    return removeNode(self->document, child, deferred);
}

int deleteSlice(KruxElement* self, PyObject* slice) noexcept {
    // the slice's __index__ code runs before the guard is taken
    int full = isFullSlice(slice);
    if (full < 0) return -1;
    SliceBounds bounds;
    if (!full && unpackSlice(slice, &bounds) < 0) return -1;
    DeferredRefs deferred;  // dropped after the guard is given back
    DocumentEdit editing;
    if (editing.enterFor(self) < 0 || assertValidNode(self) < 0) return -1;
    if (full) {
        xmlNode* child = firstChildElement(self->node);
        while (child) {
            xmlNode* next = nextElement(child);
            if (removeNode(self->document, child, deferred) < 0) return -1;
            child = next;
        }
        return 0;
    }
    ChildSlice cs;
    if (findChildSlice(bounds, self->node, &cs) < 0) return -1;
    NodeStep stepFn = cs.step > 0 ? nextElement : previousElement;
    Py_ssize_t stride = cs.step > 0 ? cs.step : -cs.step;
    xmlNode* node = cs.start;
    for (Py_ssize_t i = 0; i < cs.length && node; ++i) {
        xmlNode* next = walk(node, stepFn, stride);
        if (removeNode(self->document, node, deferred) < 0) return -1;
        node = next;
    }
    return 0;
}

// Items from more documents than this many are brought into the element's document before the slice is
// replaced: the replacement holds the edit guards of all the documents it takes nodes from at once, and a
// thread holds a bounded number of them (kMaxHeldLocks, shared with the operations it runs inside).
constexpr Py_ssize_t kItemsFromOtherDocumentsAtOnce = kMaxHeldLocks / 4;

// When more than kItemsFromOtherDocumentsAtOnce items come from other documents: each such item is cut out of
// its tree (with its tail) into self's document, as remove() leaves an element there, under the guards of the
// two documents it is in then -- one item at a time, as extend() takes them. Every item is checked first, so a
// list the replacement refuses moves nothing. 0, or -1 with an exception.
int gatherSliceItems(KruxElement* self, PyObject* items) noexcept {
    Py_ssize_t count = PyTuple_GET_SIZE(items), foreign = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items, i);
        if (isElement(item) && guardedDocument(asElement(item)) != self->document) ++foreign;
    }
    if (foreign <= kItemsFromOtherDocumentsAtOnce) return 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PyTuple_GET_ITEM(items, i);
            if (!isElement(item)) return checkNewChild(self, item);  // raises
            KruxElement* element = asElement(item);
            DeferredRefs deferred;  // dropped after the guards are given back
            DocumentEdits editing;
            if (editing.cover({self, element}) < 0) return -1;
            // waiting ran other threads: the item may have moved meanwhile
            if (assertValidNode(self) < 0 || checkNewChild(self, item) < 0) return -1;
            // in as the last child and out again: in self's document, out of its tree, with its tail
            if (pass == 1 && element->document != self->document &&
                (appendChild(self, element, deferred) < 0 || removeNode(self->document, element->node, deferred) < 0))
                return -1;
        }
    }
    return 0;
}

// The ID records of a slice assignment's items, settled in the steps of MovedIds for the whole assignment: all
// reserved before the first old child goes, so that memory running out leaves both documents' trees and tables as
// they were, and each item's finished as it is linked. Only an item that brings ID attributes from out of the
// tree holds a MovedIds of its own; one that brings none is linked with nothing to prepare, and one that moves
// within the tree prepares itself as it is linked (which needs no allocation).
struct SliceIds {
    MovedIds** items = nullptr;  // owned, as the MovedIds it points to: per item, or nullptr where none brings IDs
    MovedIds none;               // what an item that brings no ID attributes is linked with (nothing prepared)
    IdAttributes going;          // the ID attributes of the old children, where an item brings IDs
    bool tookOver = false;       // a record of an old child's changed hands to an item's attribute
    Py_ssize_t count = 0;        // the length of items

    SliceIds() noexcept = default;
    SliceIds(const SliceIds&) = delete;
    SliceIds& operator=(const SliceIds&) = delete;
    ~SliceIds() {
        if (!items) return;
        for (Py_ssize_t k = 0; k < count; ++k)
            if (items[k] != &none) delete items[k];
        delete[] items;
    }

    // What item i is linked with: nullptr when it prepares itself.
    MovedIds* of(Py_ssize_t i) noexcept { return items ? items[i] : nullptr; }

    // Prepares the items' moves below parent, whose old children (the slice cs walks) go first: an item among or
    // below them comes back into the tree as from elsewhere. 0, or -1 with MemoryError (nothing changed).
    template <typename Item>
    int prepare(xmlNode* parent, Py_ssize_t length, Item item, const ChildSlice& cs, NodeStep stepFn,
                Py_ssize_t step) noexcept {
        Py_ssize_t first = 0;
        while (first < length && !MovedIds::mayCarry(item(first)->node, parent)) ++first;
        if (first == length) return 0;  // (the usual assignment: nothing to reserve)
        if (!(items = new (std::nothrow) MovedIds*[length]())) return noMemory();
        count = length;
        GrowableArray<xmlNode*> old;  // sorted, once an item of parent's document asks
        bool listed = false;
        // (where parent's document has filed no ID, an old child brings none back: it prepares as it is linked)
        auto leaves = [&](const xmlNode* node) -> int {
            if (node->doc != parent->doc || !cs.start || !parent->doc->ids) return 0;
            if (!listed) {
                listed = true;
                for (xmlNode* n = cs.start; n && old.size() < static_cast<size_t>(cs.length); n = walk(n, stepFn, step))
                    if (!old.push(n)) return -1;
                std::sort(old.begin(), old.end());
            }
            while (node->parent && node->parent != parent) node = node->parent;
            return node->parent == parent && std::binary_search(old.begin(), old.end(), node) ? 1 : 0;
        };
        MovedIds* spare = nullptr;  // owned: prepared for the next item
        bool brings = false;
        int rc = 0;
        for (Py_ssize_t k = first; k < length && rc == 0; ++k) {
            xmlNode* node = item(k)->node;
            if (!MovedIds::mayCarry(node, parent)) continue;
            int leaving = leaves(node);
            if (leaving < 0 || (!spare && !(spare = new (std::nothrow) MovedIds))) {
                rc = noMemory();
                break;
            }
            if ((rc = prepareMovedIds(*spare, node, parent, leaving)) < 0) break;
            if (spare->foresees()) {
                items[k] = std::exchange(spare, nullptr);
                brings = true;
            } else if (spare->files()) {
                items[k] = &none;  // (from out of the tree, without IDs)
                spare->reset();
            } else {
                spare->reset();  // (within the tree, or to no place in one)
            }
        }
        delete spare;
        if (rc < 0 || !brings || !parent->doc->ids) return rc;
        xmlNode* n = cs.start;
        for (Py_ssize_t at = 0; at < cs.length && n; ++at, n = walk(n, stepFn, step))
            if (!going.collect(n)) return noMemory();
        (void)going.seal();  // (unsealed, find() searches the whole set)
        return 0;
    }

    // Once nothing can fail for want of memory, before the first old child goes.
    void takeOver() noexcept {
        if (!items || going.empty()) return;
        for (Py_ssize_t k = 0; k < count; ++k)
            if (items[k] && items[k] != &none) tookOver = items[k]->takeOver(going) || tookOver;
    }

    // After the last item was linked.
    void settle(xmlDoc* doc) noexcept {
        if (tookOver) settleIdCarriers(doc);
    }

private:
    static int noMemory() noexcept {
        raiseNoMemory();
        return -1;
    }
};

int replaceSlice(KruxElement* self, PyObject* slice, PyObject* value) noexcept {
    if (value == Py_None) {
        PyErr_SetString(PyExc_ValueError, msg::kAssignNone);
        return -1;
    }
    // a private snapshot, taken before any guard and before any child is looked at: the caller's iterator
    // may edit the tree or move this element to another document, and cannot resize the snapshot under us
    Ref<> items = steal(PySequence_Tuple(value));
    if (!items) return -1;
    SliceBounds bounds;
    if (unpackSlice(slice, &bounds) < 0) return -1;
    if (gatherSliceItems(self, items.get()) < 0) return -1;
    // this element's document and those the items leave, as they are now that no more user code runs
    DeferredRefs deferred;  // dropped after the guards are given back
    DocumentEdits editing;
    auto elementAt = [&](Py_ssize_t i) -> KruxElement* {
        if (i == 0) return self;
        PyObject* candidate = PyTuple_GET_ITEM(items.get(), i - 1);
        return isElement(candidate) ? asElement(candidate) : nullptr;
    };
    if (editing.coverEach(PyTuple_GET_SIZE(items.get()) + 1, elementAt) < 0) return -1;
    if (assertValidNode(self) < 0) return -1;
    ChildSlice cs;
    if (findChildSlice(bounds, self->node, &cs) < 0) return -1;
    bool leftToRight = cs.step > 0;
    Py_ssize_t step = leftToRight ? cs.step : (cs.step == PY_SSIZE_T_MIN ? PY_SSIZE_T_MAX : -cs.step);
    NodeStep stepFn = leftToRight ? nextElement : previousElement;
    if (cs.step == 0 && assertionsEnabled) {
        Ref<> zero = steal(PyLong_FromLong(0));
        if (zero) PyErr_SetObject(PyExc_AssertionError, zero.get());
        return -1;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    if ((!leftToRight || step != 1) && count != cs.length) {
        PyErr_Format(PyExc_ValueError, msg::kExtendedSlice, count, cs.length);
        return -1;
    }
    // every item is checked before the first old child goes
    for (Py_ssize_t i = 0; i < count; ++i)
        if (checkNewChild(self, PyTuple_GET_ITEM(items.get(), i)) < 0) return -1;
    // the whole tree work runs without Python code; what dies with it is dropped at the end
    auto item = [&](Py_ssize_t i) { return asElement(PyTuple_GET_ITEM(items.get(), i)); };
    // what the removals and moves allocate is made before the first of them: memory running out leaves the
    // trees as they were
    // (the items' ID records first: a failure there takes its reservations back with it)
    SliceIds ids;
    if (ids.prepare(self->node, count, item, cs, stepFn, step) < 0) return -1;
    MovePreparation prepared;
    xmlNode* old = cs.start;
    for (Py_ssize_t n = 0; n < cs.length && old; ++n, old = walk(old, stepFn, step))
        if (prepared.prepare(old, nullptr, self->document) < 0) return -1;
    for (Py_ssize_t k = 0; k < count; ++k)
        if (prepared.prepare(item(k)->node, self->node, self->document) < 0) return -1;
    ids.takeOver();
    Py_ssize_t i = 0;
    auto linkRest = [&]() -> int {
        for (; i < count; ++i) {
            int rc = leftToRight ? appendChild(self, item(i), deferred, ids.of(i), &prepared)
                                 : prependChild(self, item(i), deferred, ids.of(i), &prepared);
            if (rc < 0) return -1;
        }
        ids.settle(self->node->doc);
        return 0;
    };
    if (!cs.start) return linkRest();
    xmlNode* neighbour = leftToRight ? previousElement(cs.start) : nextElement(cs.start);
    xmlNode* node = cs.start;
    for (Py_ssize_t n = 0; n < cs.length && node; ++n) {
        xmlNode* next = walk(node, stepFn, step);
        if (removeNode(self->document, node, deferred, true) < 0) return -1;
        node = next;
    }
    Py_ssize_t remaining = cs.length;
    xmlNode* anchor;
    if (leftToRight) {
        anchor = neighbour ? nextElement(neighbour) : firstChildElement(self->node);
    } else if (neighbour) {
        anchor = neighbour;
    } else {
        if (count == 0) return 0;
        if (appendChild(self, item(0), deferred, ids.of(0), &prepared) < 0) return -1;
        anchor = item(0)->node;
        ++i;
        if (remaining > 0) {
            --remaining;
            if (step > 1) anchor = walk(anchor, previousElement, step - 1);
        }
    }
    Py_ssize_t advance = leftToRight ? step - 1 : step;
    for (; i < count && anchor; ++i) {
        xmlNode* placed = item(i)->node;
        if (insertBefore(self->document, anchor, placed, deferred, ids.of(i), &prepared) < 0) return -1;
        // an item that already stood at the anchor keeps the following items behind it
        if (placed == anchor && leftToRight && step == 1) anchor = nextElement(placed);
        if (remaining > 0) {
            --remaining;
            anchor = walk(anchor, stepFn, advance);
        }
    }
    return linkRest();
}

}  // namespace

int elementAssSubscript(PyObject* op, PyObject* key, PyObject* value) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    // each form converts its arguments first (user code) and then takes the guards it needs to its end
    if (PySlice_Check(key)) return value ? replaceSlice(self, key, value) : deleteSlice(self, key);
    return value ? assignIndex(self, key, value) : deleteIndex(self, key);
}

namespace {

// ---- length, truth, membership ------------------------------------------------------------------------

Py_ssize_t elementLength(PyObject* op) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    return countChildren(self->node);
}

PyObject* elementItem(PyObject* op, Py_ssize_t index) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    // the sequence protocol has already added the length to a negative index
    xmlNode* child = index >= 0 ? findChild(self->node, index) : nullptr;
    if (!child) {
        PyErr_SetString(PyExc_IndexError, msg::kListIndex);
        return nullptr;
    }
    return elementFactory(self->document, child);
}

int elementContains(PyObject* op, PyObject* value) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    if (!isElement(value)) return 0;
    xmlNode* node = asElement(value)->node;
    return node && node->parent == self->node;
}

int elementBool(PyObject* op) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    if (PyErr_WarnEx(PyExc_FutureWarning, msg::kTruthWarning, 1) < 0) return -1;
    if (assertValidNode(self) < 0) return -1;  // a warning hook may have run
    return firstChildElement(self->node) != nullptr;
}

}  // namespace

PySequenceMethods elementAsSequence = {
    .sq_length = elementLength,
    .sq_item = elementItem,
    .sq_contains = elementContains,
};

PyMappingMethods elementAsMapping = {
    .mp_length = elementLength,
    .mp_subscript = elementSubscript,
    .mp_ass_subscript = elementAssSubscript,
};

PyNumberMethods elementAsNumber = {
    .nb_bool = elementBool,
};

PyObject* collectChildren(KruxElement* element) noexcept {
    if (assertValidNode(element) < 0) return nullptr;
    return childProxies(element, [](xmlNode* parent, xmlNode** first, Py_ssize_t* count) -> int {
        *first = firstChildElement(parent);
        *count = PY_SSIZE_T_MAX;
        return 0;
    }, nextElement, 1);
}

// ---- editing methods ----------------------------------------------------------------------------------

PyObject* elementSetMeth(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"key", "value"};
    PyObject* values[2] = {};
    if (parseArguments(signature("set", names, 2, 2), args, nargs, kwnames, values) < 0) return nullptr;
    if (setAttributeValue(asElement(op), values[0], values[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* elementAppend(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"element"};
    PyObject* values[1] = {};
    if (parseArguments(signature("append", names, 1, 1), args, nargs, kwnames, values) < 0) return nullptr;
    KruxElement* self = asElement(op);
    KruxElement* element = elementArg("element", values[0]);
    if (!element || assertValidNode(self) < 0 || assertValidNode(element) < 0) return nullptr;
    DeferredRefs deferred;  // dropped after the guards are given back
    DocumentEdits editing;
    if (editing.cover({self, element}) < 0) return nullptr;
    if (assertValidNode(self) < 0 || assertValidNode(element) < 0) return nullptr;  // waiting ran other threads
    if (appendChild(self, element, deferred) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* elementExtend(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"elements"};
    PyObject* values[1] = {};
    if (parseArguments(signature("extend", names, 1, 1), args, nargs, kwnames, values) < 0) return nullptr;
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    // Each item goes in as it comes: the caller's iterator runs with no guard held, and every item is put
    // in under the guards of the documents this element and the item are in at that moment.
    auto appendOne = [&](PyObject* item) -> int {
        if (item == Py_None) {
            PyErr_SetString(PyExc_TypeError, msg::kNodeNone);
            return -1;
        }
        if (!isElement(item)) {
            PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(item)->tp_name, KruxElementType.tp_name);
            return -1;
        }
        KruxElement* element = asElement(item);
        DeferredRefs deferred;  // dropped after the guards are given back
        DocumentEdits editing;
        if (editing.cover({self, element}) < 0) return -1;
        // user code (or, while waiting, another thread) may have run since the last item
        if (assertValidNode(self) < 0 || assertValidNode(element) < 0) return -1;
        return appendChild(self, element, deferred);
    };
    PyObject* elements = values[0];
    if (PyList_Check(elements) || PyTuple_Check(elements)) {
        Ref<> seq = borrow(elements);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
            Ref<> item = borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
            if (appendOne(item.get()) < 0) return nullptr;
        }
        Py_RETURN_NONE;
    }
    Ref<> it = steal(PyObject_GetIter(elements));
    if (!it) return nullptr;
    while (Ref<> item = steal(PyIter_Next(it.get())))
        if (appendOne(item.get()) < 0) return nullptr;
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* elementInsert(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"index", "element"};
    PyObject* values[2] = {};
    if (parseArguments(signature("insert", names, 2, 2), args, nargs, kwnames, values) < 0) return nullptr;
    KruxElement* self = asElement(op);
    Py_ssize_t index;
    if (indexArg("index", values[0], &index) < 0) return nullptr;
    KruxElement* element = elementArg("element", values[1]);
    if (!element || assertValidNode(self) < 0 || assertValidNode(element) < 0) return nullptr;
    DeferredRefs deferred;  // dropped after the guards are given back
    DocumentEdits editing;
    if (editing.cover({self, element}) < 0) return nullptr;
    if (assertValidNode(self) < 0 || assertValidNode(element) < 0) return nullptr;
    xmlNode* target = findChild(self->node, index);
    if (!target) {
        if (appendChild(self, element, deferred) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    if (isAncestorOrSelf(element->node, self->node)) {
        PyErr_SetString(PyExc_ValueError, msg::kAppendParent);
        return nullptr;
    }
    if (insertBefore(self->document, target, element->node, deferred) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* elementRemove(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"element"};
    PyObject* values[1] = {};
    if (parseArguments(signature("remove", names, 1, 1), args, nargs, kwnames, values) < 0) return nullptr;
    KruxElement* self = asElement(op);
    KruxElement* element = elementArg("element", values[0]);
    if (!element || assertValidNode(self) < 0 || assertValidNode(element) < 0) return nullptr;
    DeferredRefs deferred;  // dropped after the guard is given back
    DocumentEdit editing;
    if (editing.enterFor(self) < 0) return nullptr;
    if (assertValidNode(self) < 0 || assertValidNode(element) < 0) return nullptr;
    xmlNode* node = element->node;
    if (node->parent != self->node) {
        PyErr_SetString(PyExc_ValueError, msg::kNotAChild);
        return nullptr;
    }
    if (refuseMovedMarker(node) < 0) return nullptr;
    // (what the element needs out of the tree is made before it leaves)
    MovePreparation ahead;
    if (ahead.declare(node, nullptr, self->document) < 0) return nullptr;
    xmlNode* next = node->next;
    xmlUnlinkNode(node);
    moveTailText(next, node);
    // (the uses of what ahead declared on it go there at once)
    if (moveNodeToDocument(self->document, node->doc, node, deferred, nullptr, &ahead) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* elementReplace(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"old_element", "new_element"};
    PyObject* values[2] = {};
    if (parseArguments(signature("replace", names, 2, 2), args, nargs, kwnames, values) < 0) return nullptr;
    KruxElement* self = asElement(op);
    KruxElement* oldElement = elementArg("old_element", values[0]);
    if (!oldElement) return nullptr;
    KruxElement* newElement = elementArg("new_element", values[1]);
    if (!newElement) return nullptr;
    if (assertValidNode(self) < 0 || assertValidNode(oldElement) < 0 || assertValidNode(newElement) < 0)
        return nullptr;
    DeferredRefs deferred;  // dropped after the guards are given back
    DocumentEdits editing;
    if (editing.cover({self, newElement}) < 0) return nullptr;
    if (assertValidNode(self) < 0 || assertValidNode(oldElement) < 0 || assertValidNode(newElement) < 0)
        return nullptr;
    if (oldElement->node->parent != self->node) {
        PyErr_SetString(PyExc_ValueError, msg::kNotAChild);
        return nullptr;
    }
    if (isAncestorOrSelf(newElement->node, self->node)) {
        PyErr_SetString(PyExc_ValueError, msg::kAppendParent);
        return nullptr;
    }
    if (replaceNode(self->document, oldElement->node, newElement->node, deferred) < 0) return nullptr;
    Py_RETURN_NONE;
}

namespace {

// At the top level of a document only comments and PIs may stand beside the root.
// 1 at the top level, 0 elsewhere, -1 with TypeError for a refused node.
int checkRootSibling(KruxElement* self, KruxElement* element) noexcept {
    xmlNode* parent = self->node->parent;
    if (!parent || isElementLike(parent)) return 0;
    xmlElementType type = element->node->type;
    if (type != XML_PI_NODE && type != XML_COMMENT_NODE) {
        PyErr_SetString(PyExc_TypeError, msg::kRootSiblings);
        return -1;
    }
    return 1;
}

PyObject* addSiblingMethod(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           const char* fname, bool asNext) noexcept {
    static const char* const names[] = {"element"};
    PyObject* values[1] = {};
    if (parseArguments(signature(fname, names, 1, 1), args, nargs, kwnames, values) < 0) return nullptr;
    KruxElement* self = asElement(op);
    KruxElement* element = elementArg("element", values[0]);
    if (!element || assertValidNode(self) < 0 || assertValidNode(element) < 0) return nullptr;
    Ref<> keepSelf = borrow(op);
    Ref<> keepElement = borrow(values[0]);
    int topLevel = checkRootSibling(self, element);
    if (topLevel < 0) return nullptr;
    if (topLevel) {
        // the tail setter is user code in subclasses: it runs before the guards are taken
        if (PyObject_SetAttrString(values[0], "tail", Py_None) < 0) return nullptr;
        if (assertValidNode(self) < 0 || assertValidNode(element) < 0) return nullptr;
    }
    DeferredRefs deferred;  // dropped after the guards are given back
    DocumentEdits editing;
    if (editing.cover({self, element}) < 0) return nullptr;
    if (assertValidNode(self) < 0 || assertValidNode(element) < 0 || checkRootSibling(self, element) < 0)
        return nullptr;
    if (addSibling(self, element, asNext, deferred) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyObject* elementAddnext(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return addSiblingMethod(op, args, nargs, kwnames, "addnext", true);
}

PyObject* elementAddprevious(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return addSiblingMethod(op, args, nargs, kwnames, "addprevious", false);
}

PyObject* elementClear(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"keep_tail"};
    PyObject* values[1] = {Py_False};
    if (parseArguments(signature("clear", names, 1, 0), args, nargs, kwnames, values) < 0) return nullptr;
    int keepTail = PyObject_IsTrue(values[0]);
    if (keepTail < 0) return nullptr;
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    DeferredRefs deferred;  // dropped after the guard is given back
    DocumentEdit editing;
    if (editing.enterFor(self) < 0 || assertValidNode(self) < 0) return nullptr;
    xmlNode* node = self->node;
    removeTextSiblings(firstChildNode(node));
    if (!keepTail) removeTextSiblings(node->next);
    if (xmlAttr* props = node->properties) {
        node->properties = nullptr;
        dropIdsOfAttributes(props);
        freeXmlPropList(props);
    }
    xmlNode* child = firstChildElement(node);
    while (child) {
        xmlNode* next = nextElement(child);
        if (removeNode(self->document, child, deferred) < 0) return nullptr;
        child = next;
    }
    Py_RETURN_NONE;
}

PyObject* elementIndex(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"child", "start", "stop"};
    PyObject* values[3] = {nullptr, Py_None, Py_None};
    if (parseArguments(signature("index", names, 3, 1), args, nargs, kwnames, values) < 0) return nullptr;
    KruxElement* self = asElement(op);
    bool hasStart = values[1] != Py_None, hasStop = values[2] != Py_None;
    Py_ssize_t start = 0, stop = 0;
    if (hasStart && indexArg("start", values[1], &start) < 0) return nullptr;
    if (hasStop && indexArg("stop", values[2], &stop) < 0) return nullptr;
    KruxElement* child = elementArg("child", values[0]);
    if (!child || assertValidNode(self) < 0 || assertValidNode(child) < 0) return nullptr;
    xmlNode* node = child->node;
    if (node->parent != self->node) {
        PyErr_SetString(PyExc_ValueError, msg::kNotAChild);
        return nullptr;
    }
    auto notInSlice = []() -> PyObject* {
        PyErr_SetString(PyExc_ValueError, msg::kNotInSlice);
        return nullptr;
    };
    auto before = [node](Py_ssize_t limit) {
        Py_ssize_t k = 0;
        for (xmlNode* c = previousElement(node); c && (limit <= 0 || k < limit); c = previousElement(c)) ++k;
        return k;
    };
    if (!hasStop && start == 0) return PyLong_FromSsize_t(before(0));
    if (hasStop && (stop == 0 || (start >= stop && (stop > 0 || start < 0)))) return notInSlice();
    if (start < 0 || stop < 0) {
        // positions counted from the end: 1 is the last child
        Py_ssize_t limit = -(start < stop ? start : stop);
        Py_ssize_t position = 0;
        bool met = false;
        for (xmlNode* c = lastChildElement(self->node); c && position < limit; c = previousElement(c)) {
            ++position;
            if (c == node) {
                met = true;
                break;
            }
        }
        if (met ? (stop < 0 && position <= -stop) : start < 0) return notInSlice();
    }
    Py_ssize_t k = before(stop > 0 ? stop : 0);
    if (stop > 0) {
        // the start bound holds as well, not only the stop bound
        if (k < stop && (start <= 0 || k >= start)) return PyLong_FromSsize_t(k);
        return notInSlice();
    }
    if (start > 0 && k < start) return notInSlice();
    return PyLong_FromSsize_t(k);
}

// ---- navigation and copies ----------------------------------------------------------------------------

PyObject* elementGetchildren(PyObject* op, PyObject*) noexcept { return collectChildren(asElement(op)); }

PyObject* elementGetnext(PyObject* op, PyObject*) noexcept {
    KruxElement* self = asElement(op);
    if (!self->node) Py_RETURN_NONE;
    if (awaitSharedRead(self->document) < 0) return nullptr;
    xmlNode* next = nextElement(self->node);
    if (!next) Py_RETURN_NONE;
    return elementFactory(self->document, next);
}

PyObject* elementGetprevious(PyObject* op, PyObject*) noexcept {
    KruxElement* self = asElement(op);
    if (!self->node) Py_RETURN_NONE;
    if (awaitSharedRead(self->document) < 0) return nullptr;
    xmlNode* previous = previousElement(self->node);
    if (!previous) Py_RETURN_NONE;
    return elementFactory(self->document, previous);
}

PyObject* elementReversed(PyObject* op, PyObject*) noexcept {
    Ref<> noTags = steal(PyTuple_New(0));
    if (!noTags) return nullptr;
    return newChildIterator(asElement(op), noTags.get(), true);
}

PyObject* elementCopy(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (parseArguments(signature("__copy__"), args, nargs, kwnames, nullptr) < 0) return nullptr;
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    Ref<> keepSelf = borrow(op);
    xmlDoc* copy = copyNodeIntoNewDoc(self->document->xmlDocument, self->node);
    if (!copy) return nullptr;
    Ref<KruxDocument> doc = Ref<KruxDocument>::steal(documentFactory(copy, self->document->parser));
    if (!doc) return nullptr;
    if (xmlNode* root = xmlDocGetRootElement(copy)) return elementFactory(doc.get(), root);
    for (xmlNode* c = copy->children; c; c = c->next)
        if (c->type == self->node->type) return elementFactory(doc.get(), c);
    Py_RETURN_NONE;
}

PyObject* elementDeepcopy(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"memo"};
    PyObject* values[1] = {};
    if (parseArguments(signature("__deepcopy__", names, 1, 1), args, nargs, kwnames, values) < 0) return nullptr;
    return PyObject_CallMethod(op, "__copy__", nullptr);
}

// ---- services for other units -------------------------------------------------------------------------

xmlNode* elementLikeChildAt(xmlNode* parent, Py_ssize_t index) noexcept { return findChild(parent, index); }

int unpackSlice(PyObject* slice, SliceBounds* out) noexcept {
    PyObject* stepObj = reinterpret_cast<PySliceObject*>(slice)->step;
    if (stepObj != Py_None) {
        Py_ssize_t step = PyNumber_AsSsize_t(stepObj, nullptr);
        if (step == -1 && PyErr_Occurred()) return -1;
        out->zeroStep = step == 0;
    }
    if (!out->zeroStep && PySlice_Unpack(slice, &out->start, &out->stop, &out->step) < 0) return -1;
    return 0;
}

int resolveChildSlice(SliceBounds bounds, xmlNode* parent, xmlNode** start, Py_ssize_t* step,
                      Py_ssize_t* length) noexcept {
    ChildSlice cs;
    if (findChildSlice(bounds, parent, &cs) < 0) return -1;
    *start = cs.start;
    *step = cs.step;
    *length = cs.length;
    return 0;
}

}  // namespace krux
