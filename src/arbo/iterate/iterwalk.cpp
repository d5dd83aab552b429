// iterwalk: walks a subtree depth-first, one node per step, queueing the events of the step. The path
// back to the start element lives in a list, not on the C stack, so any depth works; the parent to
// return to is always the one recorded there, whatever happened to the tree meanwhile.
#include "arbo/iterate/iterwalk.h"

#include <libxml/tree.h>

#include <cstring>

#include "core/args.h"
#include "arbo/tree/treehelpers.h"
#include "krux/arbo.h"
#include "arbo/base/startup.h"
#include "arbo/iterate/iterators.h"
#include "arbo/tree/proxy.h"
#include "core/ref.h"
#include "core/slots.h"
#include "arbo/tree/tagmatch.h"

namespace krux {

namespace msg {
constexpr char kInvalidEvent[] = "invalid event name '%U'";
constexpr char kInvalidEventBytes[] = "invalid event name %R";
}  // namespace msg

extern PyTypeObject holdingIterwalkType;  // iterwalk's subclass that holds the element it gave last

namespace {

constexpr int kStart = 1;
constexpr int kEnd = 2;
constexpr int kStartNs = 4;
constexpr int kEndNs = 8;
constexpr int kComment = 16;
constexpr int kPi = 32;

constexpr int kSkipStartPending = 0;
constexpr int kSkipRequested = 1;
constexpr int kSkipPossible = 2;
constexpr int kSkipIgnored = 3;

struct KruxIterwalk;

/// C operations of iterwalk; slot order is ABI: append, never reorder.
struct IterwalkOps {
    /// The proxy of the next node after `after` (parent itself: its first child; else after's next sibling,
    /// wherever after is now) that is neither a comment nor a PI, queueing the comment and PI events of the
    /// ones passed; None past the last. Python code a proxy's making runs does not move the walk (proxyOfStep).
    PyObject* (*nextChild)(KruxIterwalk* self, KruxElement* parent, KruxElement* after);
    PyObject* (*nextEvent)(KruxIterwalk* self);
    int (*startNode)(KruxIterwalk* self, KruxElement* element);
    PyObject* (*endNode)(KruxIterwalk* self);
};

struct KruxIterwalk {
    PyObject_HEAD
    const IterwalkOps* ops;
    PyObject* matcher;          /// strong: KruxMultiTagMatcher, or None
    PyObject* nodeStack;        /// strong: list of (element, namespace count)
    PyObject* events;           /// strong: list of queued (event, item) tuples, read from `head` on
    PyObject* includeSiblings;  /// strong: root whose trailing comments / PIs are still due, or None
    int index;
    int eventFilter;
    int skipState;
    Py_ssize_t head;            /// position of the oldest unread event in `events`
    PyObject* taken;            /// strong: the walk's record of the nodes it took (core/walkstep.h), or NULL
    PyObject* standing;         /// strong: the node the walk took last (an element or a comment or PI), or NULL
    WalkWatch watch;            /// what the document the walk stands in tells it of edits (core/walkstep.h)
    bool holds;                 /// the walk holds the element it gave last until its next step (_HoldingIterwalk)
};

KruxIterwalk* asWalk(PyObject* op) noexcept { return reinterpret_cast<KruxIterwalk*>(op); }

KruxMultiTagMatcher* matcherOf(KruxIterwalk* self) noexcept {
    return self->matcher == Py_None ? nullptr : reinterpret_cast<KruxMultiTagMatcher*>(self->matcher);
}

// Events queued and not handed out yet.
Py_ssize_t pendingEvents(KruxIterwalk* self) noexcept { return PyList_GET_SIZE(self->events) - self->head; }

// Hands out the oldest queued event. The queue is read from a moving position and emptied once read to its
// end: a step up a deep chain queues an "end" per level, and taking each from the front of the list would
// cost the queue's length per event. A read slot holds None from then on, so nothing read stays alive.
PyObject* takeEvent(KruxIterwalk* self) noexcept {
    PyObject* event = PyList_GET_ITEM(self->events, self->head);
    PyList_SET_ITEM(self->events, self->head, newRef(Py_None));
    if (++self->head == PyList_GET_SIZE(self->events)) {
        self->head = 0;
        if (PyList_SetSlice(self->events, 0, PyList_GET_SIZE(self->events), nullptr) < 0) {
            Py_DECREF(event);
            return nullptr;
        }
    }
    return event;
}

int appendEvent(KruxIterwalk* self, const char* name, PyObject* item) noexcept {
    Ref<> event = steal(Py_BuildValue("(sO)", name, item));
    if (!event) return -1;
    return PyList_Append(self->events, event.get());
}

// The first element-like child; entity references are never entered: libxml2 keeps their declaration
// (and the DTD nodes after it) as their children.
xmlNode* firstElementLikeChild(xmlNode* node) noexcept {
    xmlNode* child = firstChildNode(node);
    return child && !isElementLike(child) ? nextElement(child) : child;
}

int countNamespaces(xmlNode* node) noexcept {
    int count = 0;
    if (node->type != XML_ELEMENT_NODE) return 0;
    for (xmlNs* ns = node->nsDef; ns; ns = ns->next)
        if (ns->href) ++count;
    return count;
}

int appendStartNsEvents(xmlNode* node, PyObject* events) noexcept {
    int count = 0;
    if (node->type != XML_ELEMENT_NODE) return 0;
    for (xmlNs* ns = node->nsDef; ns; ns = ns->next) {
        if (!ns->href) continue;
        const char* prefix = ns->prefix ? reinterpret_cast<const char*>(ns->prefix) : "";
        const char* href = reinterpret_cast<const char*>(ns->href);
        Ref<> event = steal(Py_BuildValue("(s(s#s#))", "start-ns", prefix, static_cast<Py_ssize_t>(strlen(prefix)),
                                          href, static_cast<Py_ssize_t>(strlen(href))));
        if (!event || PyList_Append(events, event.get()) < 0) return -1;
        ++count;
    }
    return count;
}

// The event name of a comment or PI the walk reports, else nullptr.
const char* nonElementEvent(const KruxIterwalk* self, const xmlNode* node) noexcept {
    if (node->type == XML_PI_NODE) return self->eventFilter & kPi ? "pi" : nullptr;
    if (node->type == XML_COMMENT_NODE) return self->eventFilter & kComment ? "comment" : nullptr;
    return nullptr;
}

bool isCommentOrPI(const xmlNode* node) noexcept { return node->type == XML_PI_NODE || node->type == XML_COMMENT_NODE; }

// The node of the element the walk started from (the bottom of its stack), or nullptr before set-up.
xmlNode* walkRootOf(KruxIterwalk* self) noexcept {
    if (!self->nodeStack || PyList_GET_SIZE(self->nodeStack) == 0) return nullptr;
    return reinterpret_cast<KruxElement*>(PyTuple_GET_ITEM(PyList_GET_ITEM(self->nodeStack, 0), 0))->node;
}

PyObject* nextChild(KruxIterwalk* self, KruxElement* parent, KruxElement* after) noexcept {
    Ref<> standing = borrow(reinterpret_cast<PyObject*>(after));  // the node the walk stands on
    Ref<> keepParent = borrow(reinterpret_cast<PyObject*>(parent));
    // parent's first child when standing on parent, else the next sibling; the comments and PIs not reported
    // are passed over without a proxy
    auto step = [self, parent](xmlNode* from) {
        xmlNode* c = from == parent->node ? firstElementLikeChild(from) : nextElement(from);
        while (c && isCommentOrPI(c) && !nonElementEvent(self, c)) c = nextElement(c);
        return c;
    };
    // a node its making moved elsewhere in the walked tree is given here all the same: the walk descends into
    // it next, and goes on at its old place when it steps from it at its old level again
    auto inTree = [self](xmlNode* node) { return isWithin(node, walkRootOf(self)); };
    // (the children of an element that left the walked tree are no longer what the walk covers)
    auto stay = [parent, inTree](xmlNode* node) { return node->parent == parent->node && inTree(parent->node); };
    auto restart = [parent, step, inTree](KruxElement** relative) -> xmlNode* {
        if (!parent->node || !inTree(parent->node)) return nullptr;
        *relative = parent;
        return step(parent->node);
    };
    auto resumes = [parent](xmlNode* from, xmlNode*, xmlNode* moved, xmlNode* movedParent) {
        return from == moved && parent->node == movedParent;
    };
    WalkWatch* watch = &self->watch;
    for (;;) {
        // a child of the node stood on, or its next sibling wherever it is now
        auto* from = reinterpret_cast<KruxElement*>(standing.get());
        Ref<> proxy = steal(
            proxyOfStepWith<false>(from, noPreparation, step, stay, restart, inTree, resumes, &self->taken, watch));
        if (!proxy || proxy.get() == Py_None) return proxy.release();
        Py_XSETREF(self->standing, newRef(proxy.get()));
        const char* name = nonElementEvent(self, reinterpret_cast<KruxElement*>(proxy.get())->node);
        if (!name) return proxy.release();
        if (appendEvent(self, name, proxy.get()) < 0) return nullptr;
        standing = std::move(proxy);
    }
}

PyObject* nextEvent(KruxIterwalk* self) noexcept {
    if (self->skipState == kSkipStartPending && pendingEvents(self) > 0) {
        PyObject* first = PyList_GET_ITEM(self->events, self->head);
        if (PyTuple_Check(first) && PyTuple_GET_SIZE(first) > 0) {
            PyObject* name = PyTuple_GET_ITEM(first, 0);
            if (PyUnicode_Check(name) && (PyUnicode_CompareWithASCIIString(name, "start") == 0 ||
                                          PyUnicode_CompareWithASCIIString(name, "start-ns") == 0))
                self->skipState = kSkipPossible;
        }
    }
    return takeEvent(self);
}

int startNode(KruxIterwalk* self, KruxElement* element) noexcept {
    int count = 0;
    if (self->eventFilter & kStartNs) {
        count = appendStartNsEvents(element->node, self->events);
        if (count < 0) return -1;
        if (pendingEvents(self) > 0) self->skipState = kSkipStartPending;
    } else if (self->eventFilter & kEndNs) {
        count = countNamespaces(element->node);
    }
    if (self->eventFilter & kStart) {
        KruxMultiTagMatcher* matcher = matcherOf(self);
        if (!matcher || matcher->ops->matchesNode(matcher, element->node)) {
            if (appendEvent(self, "start", reinterpret_cast<PyObject*>(element)) < 0) return -1;
            self->skipState = kSkipStartPending;
        }
    }
    return count;
}

PyObject* endNode(KruxIterwalk* self) noexcept {
    Py_ssize_t last = PyList_GET_SIZE(self->nodeStack) - 1;
    if (last < 0) {
        PyErr_SetString(PyExc_IndexError, "pop from empty list");
        return nullptr;
    }
    Ref<> pair = borrow(PyList_GET_ITEM(self->nodeStack, last));
    if (PyList_SetSlice(self->nodeStack, last, last + 1, nullptr) < 0) return nullptr;
    PyObject* element = PyTuple_GET_ITEM(pair.get(), 0);
    long count = PyLong_AsLong(PyTuple_GET_ITEM(pair.get(), 1));
    if (count == -1 && PyErr_Occurred()) return nullptr;
    if (self->eventFilter & kEnd) {
        KruxMultiTagMatcher* matcher = matcherOf(self);
        if (!matcher || matcher->ops->matchesNode(matcher, reinterpret_cast<KruxElement*>(element)->node))
            if (appendEvent(self, "end", element) < 0) return nullptr;
    }
    if ((self->eventFilter & kEndNs) && count > 0) {
        for (long i = 0; i < count; ++i)
            if (appendEvent(self, "end-ns", Py_None) < 0) return nullptr;
    }
    return newRef(element);
}

const IterwalkOps iterwalkOps = {nextChild, nextEvent, startNode, endNode};

// iterwalk's WalkWatch::edited: the nodes it took are the root's subtree in document order up to the one it took
// last; after a node's place comes its next sibling that the walk gives.
int iterwalkEdited(WalkWatch* watch) noexcept {
    auto* self = reinterpret_cast<KruxIterwalk*>(reinterpret_cast<char*>(watch) - offsetof(KruxIterwalk, watch));
    xmlNode* root = walkRootOf(self);
    xmlNode* at = self->standing ? reinterpret_cast<KruxElement*>(self->standing)->node : nullptr;
    auto prefix = [&](auto&& take) -> int {
        if (!root || !at) return 0;
        const xmlNode* x = at;
        while (x && x != root) x = x->parent;
        if (!x) return take(root) < 0 ? -1 : take(at);
        // loop invariant: the nodes before node in the subtree's order are taken
        for (xmlNode* node = root; node; node = walkNext<kWalkElementLike>(node, root)) {
            if (take(node) < 0) return -1;
            if (node == at) return 0;
        }
        return 0;
    };
    auto after = [self](xmlNode* node) {
        xmlNode* c = nextElement(node);
        while (c && isCommentOrPI(c) && !nonElementEvent(self, c)) c = nextElement(c);
        return c;
    };
    // level 0, then each element of the stack the walk returns to, under the one below it, or where a pending resume
    // takes the walk's step from it, that one's place (the root's level is the walk's end; a level the loop's code
    // took from under that one is stepped from wherever it is now, as ever); each level's place is its next sibling
    // that the walk gives, or nowhere: the walk then ends that level
    auto levels = [self, watch, &after](auto&& visit) -> int {
        xmlNode* next = watch->stepNext;
        if (visit(next, next->parent, after(next), false, false, nullptr) < 0) return -1;
        PyObject* stack = self->nodeStack;
        auto nodeAt = [stack](Py_ssize_t index) {
            return reinterpret_cast<KruxElement*>(PyTuple_GET_ITEM(PyList_GET_ITEM(stack, index), 0))->node;
        };
        Py_ssize_t i = stack ? PyList_GET_SIZE(stack) - 1 : -1;
        // (while the walk holds the node it gave last, that node is on top of the stack)
        if (i >= 0 && nodeAt(i) == next) --i;
        WalkResumeObject* pending = nullptr;  // the last resume the walk ends on its way to the level
        for (; i > 0; --i) {
            xmlNode* node = nodeAt(i);
            xmlNode* parent = nodeAt(i - 1);
            WalkResumeObject* r = pendingResumeOf(watch, node, parent);
            if (r && !r->gone) {
                pending = r;
                node = r->at;
            }
            if (node && parent && node->parent == parent &&
                visit(node, parent, after(node), false, false, pending) < 0)
                return -1;
        }
        return 0;
    };
    return noteEditOfWalk(watch, &self->taken, prefix, levels);
}

// A holding walk's hold of the element it gave last, from the end of the step that gave it to the start of the
// next: the loop's code that handles its events runs meanwhile, and an edit then pins the step's levels as a
// making's does (core/walkstep.h), so that what that code moves is given as a making's moves are.
[[gnu::noinline, gnu::cold]] void holdGiven(KruxIterwalk* self, KruxElement* given) noexcept {
    WalkWatch* watch = &self->watch;
    if (watch->doc != given->document) watchStandIn(watch, given->document);
    watch->stepFrom = watch->stepNext = given->node;
    watch->stepEdited = false;
}

// Ends the hold of holdGiven before the next step: past each level that an edit meanwhile moved, the walk goes on at
// the place it had. 0, or -1 with an exception.
[[gnu::noinline, gnu::cold]] int endHold(KruxIterwalk* self) noexcept {
    WalkWatch* watch = &self->watch;
    auto inTree = [self](xmlNode* node) { return isWithin(node, walkRootOf(self)); };
    int rc = watch->stepEdited ? pushWalkResumes(watch, false, levelMoved, inTree) : 0;
    endWalkStep(watch);
    return rc;
}

int pushNode(KruxIterwalk* self, PyObject* element, int count) noexcept {
    Ref<> pair = steal(Py_BuildValue("(Oi)", element, count));
    if (!pair || PyList_Append(self->nodeStack, pair.get()) < 0) return -1;
    return 0;
}

PyObject* iterwalkNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    Ref<> op = steal(type->tp_alloc(type, 0));
    if (!op) return nullptr;
    KruxIterwalk* self = asWalk(op.get());
    self->ops = &iterwalkOps;
    self->matcher = newRef(Py_None);
    self->includeSiblings = newRef(Py_None);
    self->index = -1;
    self->skipState = kSkipIgnored;
    self->watch.edited = iterwalkEdited;
    self->nodeStack = PyList_New(0);
    self->events = PyList_New(0);
    if (!self->nodeStack || !self->events) return nullptr;
    return op.release();
}

int iterwalkTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxIterwalk* self = asWalk(op);
    Py_VISIT(self->matcher);
    Py_VISIT(self->nodeStack);
    Py_VISIT(self->events);
    Py_VISIT(self->includeSiblings);
    Py_VISIT(self->taken);
    Py_VISIT(self->standing);
    Py_VISIT(reinterpret_cast<PyObject*>(self->watch.doc));
    Py_VISIT(self->watch.pins);
    Py_VISIT(self->watch.resumes);
    return 0;
}

int iterwalkClear(PyObject* op) noexcept {
    KruxIterwalk* self = asWalk(op);
    watchLeave(&self->watch);
    Py_CLEAR(self->standing);
    Py_CLEAR(self->matcher);
    Py_CLEAR(self->nodeStack);
    Py_CLEAR(self->events);
    Py_CLEAR(self->includeSiblings);
    Py_CLEAR(self->taken);
    return 0;
}

// Queues the comment and PI events of the root's siblings (before it, or after it), as they are at one moment.
int queueSiblingEvents(KruxIterwalk* self, KruxElement* root, bool before) noexcept {
    Ref<> siblings = steal(listAtOneMoment([&](ProxyBatch& batch, PyObject* list) -> int {
        if (assertValidNode(root) < 0) return -1;
        xmlNode* first = root->node;
        while (before && first->prev) first = first->prev;
        // loop invariant: no Python code has run since the round began
        for (xmlNode* c = before ? first : root->node->next; c && c != root->node; c = c->next) {
            if (!isCommentOrPI(c)) {
                if (before || !isElementLike(c)) continue;
                break;
            }
            if (!nonElementEvent(self, c)) continue;
            Ref<> item = steal(batch.take(root->document, c));
            if (!item || PyList_Append(list, item.get()) < 0) return -1;
        }
        return 0;
    }));
    if (!siblings) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(siblings.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(siblings.get(), i);
        const char* name = nonElementEvent(self, reinterpret_cast<KruxElement*>(item)->node);
        if (name && appendEvent(self, name, item) < 0) return -1;
    }
    return 0;
}

// Replaces a field only after the new value exists: a failed set-up leaves the old state intact.
void replaceField(PyObject** slot, PyObject* value) noexcept {
    PyObject* old = *slot;
    *slot = value;
    Py_XDECREF(old);
}

int iterwalkInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"element_or_tree", "events", "tag"};
    PyObject* v[3] = {nullptr, nullptr, Py_None};
    if (parseTupleArguments(signature("iterwalk", kwlist, 3, 1), args, kwargs, v) < 0) return -1;
    PyObject *input = v[0], *events = v[1], *tag = v[2];
    KruxIterwalk* self = asWalk(op);
    Ref<> root = steal(reinterpret_cast<PyObject*>(rootNodeOrRaise(input)));
    if (!root) return -1;
    KruxElement* element = reinterpret_cast<KruxElement*>(root.get());
    Ref<> defaultEvents;
    if (!events) {
        defaultEvents = steal(Py_BuildValue("(s)", "end"));
        if (!defaultEvents) return -1;
        events = defaultEvents.get();
    }
    int filter = buildParseEventFilter(events);
    if (filter < 0) return -1;
    Ref<> matcher = borrow(Py_None);
    if (tag != Py_None) {
        int star = PyUnicode_Check(tag) ? PyUnicode_CompareWithASCIIString(tag, "*") == 0 : 0;
        if (!star) {
            matcher = steal(reinterpret_cast<PyObject*>(newMultiTagMatcher(tag)));
            if (!matcher) return -1;
        }
    }
    Ref<> nodeStack = steal(PyList_New(0));
    Ref<> queue = steal(PyList_New(0));
    if (!nodeStack || !queue) return -1;
    replaceField(&self->matcher, matcher.release());
    replaceField(&self->nodeStack, nodeStack.release());
    replaceField(&self->events, queue.release());
    self->head = 0;
    replaceField(&self->includeSiblings, newRef(Py_None));
    // a walk set up again starts a new record, standing on the root in its document
    watchLeave(&self->watch);
    Py_CLEAR(self->taken);
    Py_XSETREF(self->standing, newRef(root.get()));
    self->holds = PyObject_TypeCheck(op, &holdingIterwalkType);
    if (self->holds) watchStandIn(&self->watch, element->document);
    self->eventFilter = filter;
    self->skipState = kSkipIgnored;
    self->index = -1;
    if (filter == 0) return 0;
    KruxMultiTagMatcher* tagMatcher = matcherOf(self);
    if (tagMatcher && (filter & kStart) && tagMatcher->ops->cacheTags(tagMatcher, element->document, 0) < 0)
        return -1;
    if ((filter & (kComment | kPi)) && PyObject_TypeCheck(input, &KruxElementTreeType)) {
        replaceField(&self->includeSiblings, newRef(root.get()));
        if (queueSiblingEvents(self, element, true) < 0) return -1;
    }
    int count = self->ops->startNode(self, element);
    if (count < 0 || pushNode(self, root.get(), count) < 0) return -1;
    self->index = 0;
    return 0;
}

PyObject* iterwalkNext(PyObject* op) noexcept {
    KruxIterwalk* self = asWalk(op);
    if (!self->events || !self->nodeStack) return nullptr;  // cleared by the collector
    if (pendingEvents(self) > 0) return self->ops->nextEvent(self);
    KruxMultiTagMatcher* matcher = matcherOf(self);
    while (self->index >= 0) {
        if (self->watch.stepNext && endHold(self) < 0) return nullptr;
        if (self->index >= PyList_GET_SIZE(self->nodeStack)) {
            PyErr_SetString(PyExc_RuntimeError, "iterwalk node stack is inconsistent");
            return nullptr;
        }
        Ref<> pair = borrow(PyList_GET_ITEM(self->nodeStack, self->index));
        Ref<> current = borrow(PyTuple_GET_ITEM(pair.get(), 0));
        KruxElement* element = reinterpret_cast<KruxElement*>(current.get());
        if (matcher && matcher->ops->cacheTags(matcher, element->document, 0) < 0) return nullptr;
        Ref<> child = borrow(Py_None);
        if (self->skipState != kSkipRequested) {
            child = steal(self->ops->nextChild(self, element, element));
            if (!child) return nullptr;
        }
        self->skipState = kSkipIgnored;
        while (child.get() == Py_None) {
            self->index -= 1;
            current = steal(self->ops->endNode(self));
            if (!current) return nullptr;
            if (self->index < 0) break;
            // on from the element left, wherever it is now (the loop's body may have moved it)
            Ref<> parent = borrow(PyTuple_GET_ITEM(PyList_GET_ITEM(self->nodeStack, self->index), 0));
            child = steal(self->ops->nextChild(self, reinterpret_cast<KruxElement*>(parent.get()),
                                               reinterpret_cast<KruxElement*>(current.get())));
            if (!child) return nullptr;
        }
        if (child.get() != Py_None) {
            int count = 0;
            if (self->eventFilter & (kStart | kStartNs)) {
                count = self->ops->startNode(self, reinterpret_cast<KruxElement*>(child.get()));
                if (count < 0) return nullptr;
            } else if (self->eventFilter & kEndNs) {
                count = countNamespaces(reinterpret_cast<KruxElement*>(child.get())->node);
            }
            if (pushNode(self, child.get(), count) < 0) return nullptr;
            self->index += 1;
            if (self->holds) holdGiven(self, reinterpret_cast<KruxElement*>(child.get()));
        }
        if (pendingEvents(self) > 0) return self->ops->nextEvent(self);
    }
    if (self->includeSiblings && self->includeSiblings != Py_None) {
        Ref<> root = steal(self->includeSiblings);
        self->includeSiblings = newRef(Py_None);
        if (queueSiblingEvents(self, reinterpret_cast<KruxElement*>(root.get()), false) < 0) return nullptr;
        if (pendingEvents(self) > 0) return self->ops->nextEvent(self);
    }
    return nullptr;
}

PyObject* iterwalkSkipSubtree(PyObject* op, PyObject*) noexcept {
    KruxIterwalk* self = asWalk(op);
    if (self->skipState == kSkipPossible) self->skipState = kSkipRequested;
    Py_RETURN_NONE;
}

PyMethodDef iterwalkMethods[] = {
    {"skip_subtree", iterwalkSkipSubtree, METH_NOARGS,
     "skip_subtree($self)\n--\n\n"
     "    Prevents descending into the current subtree.\n\n"
     "    Only effective right after a \"start\" or \"start-ns\" event of an element;\n"
     "    the next events are then that element's \"end\" and \"end-ns\" events."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject KruxIterwalkType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.iterwalk",
    .tp_basicsize = sizeof(KruxIterwalk),
    .tp_dealloc = gcDealloc<iterwalkClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "iterwalk(element_or_tree, events=(\"end\",), tag=None)\n--\n\n"
              "    A tree walker that generates parser events from an existing tree as\n"
              "    if it was parsing XML data with ``iterparse()``.\n\n"
              "    Drop-in replacement for ``iterparse()`` with a tree or element input;\n"
              "    ``skip_subtree()`` after a \"start\" event avoids walking its children.\n    ",
    .tp_traverse = iterwalkTraverse,
    .tp_clear = iterwalkClear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = iterwalkNext,
    .tp_methods = iterwalkMethods,
    .tp_init = iterwalkInit,
    .tp_new = iterwalkNew,
};

// iterwalk for the walks that hand each node to code of the user's between two steps (saxify, rovevarir's dump and
// the HTML diff tokenizer): what that code moves is given as what a making moves, where iterwalk itself goes on
// from where the element it holds is then.
PyTypeObject holdingIterwalkType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._HoldingIterwalk",
    .tp_basicsize = sizeof(KruxIterwalk),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "_HoldingIterwalk(element_or_tree, events=(\"end\",), tag=None)\n--\n\n"
              "    An iterwalk that holds the element it gave last until its next step: when\n"
              "    the loop's code moves or removes that element or one of its ancestors, the\n"
              "    element's subtree comes wherever it is, and the walk goes on after the place\n"
              "    each one had.\n    ",
    .tp_traverse = iterwalkTraverse,
    .tp_clear = iterwalkClear,
};

int readyIterwalkType(PyObject* module) noexcept {
    if (readyType(module, &KruxIterwalkType, &iterwalkOps, true) < 0) return -1;
    holdingIterwalkType.tp_base = &KruxIterwalkType;
    return readyType(module, &holdingIterwalkType, &iterwalkOps, true);
}

int buildParseEventFilter(PyObject* events) noexcept {
    static const char* const kNames[] = {"start", "end", "start-ns", "end-ns", "comment", "pi"};
    Ref<> iter = steal(PyObject_GetIter(events));
    if (!iter) return -1;
    int bits = 0;
    while (Ref<> item = steal(PyIter_Next(iter.get()))) {
        int found = 0;
        for (int i = 0; i < 6 && !found; ++i) {
            Ref<> name = steal(PyUnicode_FromString(kNames[i]));
            if (!name) return -1;
            int eq = PyObject_RichCompareBool(item.get(), name.get(), Py_EQ);
            if (eq < 0) return -1;
            if (eq) {
                bits |= 1 << i;
                found = 1;
            }
        }
        if (!found) {
            // bytes are shown as they were given, not as their repr quoted once more
            if (PyBytes_Check(item.get())) {
                PyErr_Format(PyExc_ValueError, msg::kInvalidEventBytes, item.get());
                return -1;
            }
            Ref<> text = steal(PyObject_Str(item.get()));
            if (!text) return -1;
            PyErr_Format(PyExc_ValueError, msg::kInvalidEvent, text.get());
            return -1;
        }
    }
    if (PyErr_Occurred()) return -1;
    return bits;
}

}  // namespace krux
