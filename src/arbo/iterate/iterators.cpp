// Element iterators. Each works one step ahead: it holds the proxy it returns next, which keeps that
// node (and its document) alive, and computes the following match from that node's position at the
// time of the step, so tree changes between steps never leave it on a freed node.
#include "arbo/iterate/iterators.h"

#include <cstring>

#include "core/args.h"
#include "arbo/tree/treehelpers.h"
#include "arbo/iterate/iterwalk.h"
#include "arbo/base/startup.h"
#include "arbo/tree/proxy.h"
#include "core/ref.h"
#include "core/slots.h"
#include "krux/walknote.h"

namespace krux {

namespace msg {
constexpr char kArgType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
}  // namespace msg

namespace {

// ---- shared helpers ----------------------------------------------------------------------------------

// The element argument of a constructor, or nullptr with TypeError (None is refused too).
KruxElement* elementArg(const char* name, PyObject* value) noexcept {
    if (!isElement(value)) {
        PyErr_Format(PyExc_TypeError, msg::kArgType, name, KruxElementType.tp_name, Py_TYPE(value)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<KruxElement*>(value);
}

// *slot := proxy (new reference); nullptr leaves *slot unchanged (an exception is set). 0, or -1.
int storeStepped(PyObject** slot, PyObject* proxy) noexcept {
    if (!proxy) return -1;
    Py_XSETREF(*slot, proxy);  // the old proxy goes last: its release may run user code
    return 0;
}

int truthOf(PyObject* value, bool* out) noexcept {
    int truth = value ? PyObject_IsTrue(value) : 0;
    if (truth < 0) return -1;
    *out = truth != 0;
    return 0;
}

KruxMultiTagMatcher* asMulti(PyObject* op) noexcept { return reinterpret_cast<KruxMultiTagMatcher*>(op); }

// ---- _ElementIterator --------------------------------------------------------------------------------------

KruxElementIterator* asIterator(PyObject* op) noexcept { return reinterpret_cast<KruxElementIterator*>(op); }

void elementIteratorStoreNext(KruxElementIterator* self, KruxElement* element) noexcept {
    auto step = [self](xmlNode* from) -> xmlNode* {
        xmlNode* c = self->nextNodeFunc ? self->nextNodeFunc(from) : nullptr;
        while (c) {
            if (self->nodeType == 0 ||
                (self->nodeType == static_cast<int>(c->type) &&
                 tagMatches(c, reinterpret_cast<const xmlChar*>(self->href), reinterpret_cast<const xmlChar*>(self->name))))
                break;
            c = self->nextNodeFunc(c);
        }
        return c;
    };
    // (this iterator's layout is public: its record lasts one step)
    PyObject* taken = nullptr;
    storeStepped(&self->storedNode, proxyOfStep(element, noPreparation, step, anywhere, noRestart, &taken));
    Py_XDECREF(taken);
}

KruxElementIteratorOps elementIteratorOps = {nullptr, elementIteratorStoreNext};  // slot 0 copied at start-up

PyObject* elementIteratorNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* op = KruxElementTagMatcherType.tp_new(type, args, kwargs);
    if (!op) return nullptr;
    KruxElementIterator* self = asIterator(op);
    self->ops = &elementIteratorOps;
    self->storedNode = newRef(Py_None);
    self->nextNodeFunc = nullptr;
    return op;
}

PyObject* elementIteratorNext(PyObject* op) noexcept {
    KruxElementIterator* self = asIterator(op);
    if (!self->storedNode || self->storedNode == Py_None) return nullptr;
    Ref<> current = borrow(self->storedNode);
    self->ops->storeNext(self, reinterpret_cast<KruxElement*>(current.get()));
    if (PyErr_Occurred()) return nullptr;
    return current.release();
}

int elementIteratorTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asIterator(op)->tag);
    Py_VISIT(asIterator(op)->storedNode);
    return 0;
}

int elementIteratorClear(PyObject* op) noexcept {
    Py_CLEAR(asIterator(op)->storedNode);
    return 0;
}

void elementIteratorDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    KruxElementIterator* self = asIterator(op);
    self->href = self->name = nullptr;
    Py_CLEAR(self->storedNode);
    Py_CLEAR(self->tag);
    Py_TYPE(op)->tp_free(op);
}

int ignoreArgsInit(PyObject*, PyObject*, PyObject*) noexcept { return 0; }

// ---- _ElementMatchIterator and its axis subclasses ---------------------------------------------------------


KruxElementMatchIterator* asMatchIterator(PyObject* op) noexcept {
    return reinterpret_cast<KruxElementMatchIterator*>(op);
}

PyObject* matchIteratorInitTagMatcher(KruxElementMatchIterator* self, PyObject* tags) noexcept {
    PyObject* matcher = reinterpret_cast<PyObject*>(newMultiTagMatcher(tags));
    if (!matcher) return nullptr;
    Py_XSETREF(self->matcher, matcher);
    Py_RETURN_NONE;
}

// Advances C along the step function to the first node the matcher accepts.
xmlNode* firstMatch(KruxMultiTagMatcher* matcher, xmlNode* c, StepFunc step) noexcept {
    while (c && !matcher->ops->matchesNode(matcher, c)) c = step(c);
    return c;
}

// The proxy of the first match from `from` on along the iterator's axis (see proxyOfStep); from is the element
// the iterator stands on, or, for a child iterator's first step, the parent.
PyObject* matchIteratorStep(KruxElementMatchIterator* self, KruxElement* from) noexcept {
    if (!self->matcher || self->matcher == Py_None || !self->nextNodeFunc) return newRef(Py_None);
    Ref<> matcherRef = borrow(self->matcher);
    KruxMultiTagMatcher* matcher = asMulti(matcherRef.get());
    StepFunc nextNode = self->nextNodeFunc;
    auto before = [matcher](KruxElement* element) { return matcher->ops->cacheTags(matcher, element->document, 0); };
    if (self->parent && self->parent != Py_None) {
        // children: the walk keeps to the parent's children, and starts from the parent
        Ref<> parentRef = borrow(self->parent);
        auto* parent = reinterpret_cast<KruxElement*>(parentRef.get());
        auto step = [matcher, nextNode, parent](xmlNode* node) -> xmlNode* {
            if (node != parent->node) return firstMatch(matcher, nextNode(node), nextNode);
            xmlNode* c = nextNode == previousElement ? lastChildNode(node) : firstChildNode(node);
            if (c && !isElementLike(c)) c = nextNode(c);
            return firstMatch(matcher, c, nextNode);
        };
        auto stay = [parent](xmlNode* node) { return node->parent == parent->node; };
        auto restart = [parent, step](KruxElement** relative) -> xmlNode* {
            if (!parent->node) return nullptr;
            *relative = parent;
            return step(parent->node);
        };
        return proxyOfStep(from, before, step, stay, restart, &self->taken, &self->watch);
    }
    // siblings or ancestors of the element the iterator stands on, wherever it is now
    auto step = [matcher, nextNode](xmlNode* node) { return firstMatch(matcher, nextNode(node), nextNode); };
    if (nextNode == parentElement)
        return proxyOfStep(from, before, step, anywhere, noRestart, &self->taken, &self->watch);
    // the siblings of the element stood on as the step found them: an edit during the making that takes that
    // element away leaves the walk with its siblings (the watch pinned their parent)
    WalkWatch* watch = &self->watch;
    auto sibling = [from, watch](xmlNode* node) {
        if (watch->stepNext && watch->stepEdited) return node->parent == watch->parentBefore;
        return from->node && node->parent == from->node->parent;
    };
    return proxyOfStep(from, before, step, sibling, noRestart, &self->taken, watch);
}

// The match iterator's WalkWatch::edited: the nodes it took are the axis's from its start (the parent's first
// child, or the element it started from) to the one it gives next.
int matchIteratorEdited(WalkWatch* watch) noexcept {
    auto* self = reinterpret_cast<KruxElementMatchIterator*>(reinterpret_cast<char*>(watch) -
                                                              offsetof(KruxElementMatchIterator, watch));
    StepFunc nextNode = self->nextNodeFunc;
    if (!nextNode || !self->matcher || self->matcher == Py_None) return 0;
    KruxMultiTagMatcher* matcher = asMulti(self->matcher);
    xmlNode* at = self->storedNode && isElement(self->storedNode) ? reinterpret_cast<KruxElement*>(self->storedNode)->node
                                                                   : nullptr;
    auto prefix = [&](auto&& take) -> int {
        if (!at) return 0;
        xmlNode* start = nullptr;
        if (self->parent && isElement(self->parent)) {
            xmlNode* parent = reinterpret_cast<KruxElement*>(self->parent)->node;
            if (parent && at->parent == parent) {
                start = nextNode == previousElement ? lastChildNode(parent) : firstChildNode(parent);
                if (start && !isElementLike(start)) start = nextNode(start);
            }
        } else if (self->first && isElement(self->first)) {
            start = reinterpret_cast<KruxElement*>(self->first)->node;
        }
        // (the walk gave what lies from start to at along its axis: that at lies there is checked first)
        xmlNode* x = start;
        while (x && x != at) x = nextNode(x);
        if (!x) {
            if (start && take(start) < 0) return -1;
            return take(at);
        }
        for (x = start;; x = nextNode(x)) {
            if (take(x) < 0) return -1;
            if (x == at) return 0;
        }
    };
    // a walk over one level: level 0 alone, after which comes the next match along the axis
    auto levels = [watch, matcher, nextNode](auto&& visit) -> int {
        xmlNode* next = watch->stepNext;
        return visit(next, next->parent, firstMatch(matcher, nextNode(next), nextNode), false, false, nullptr);
    };
    return noteEditOfWalk(watch, &self->taken, prefix, levels);
}

int matchIteratorStoreNext(KruxElementMatchIterator* self, KruxElement* element) noexcept {
    if (storeStepped(&self->storedNode, matchIteratorStep(self, element)) < 0) return -1;
    if (self->storedNode == Py_None && self->watch.doc) watchLeave(&self->watch);  // over: no edit concerns it
    return 0;
}

constexpr ElementMatchIteratorOps matchIteratorOps = {matchIteratorInitTagMatcher, matchIteratorStoreNext};

PyObject* matchIteratorNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxElementMatchIterator* self = asMatchIterator(op);
    self->ops = &matchIteratorOps;
    self->storedNode = newRef(Py_None);
    self->nextNodeFunc = nullptr;
    self->matcher = newRef(Py_None);
    self->parent = newRef(Py_None);
    self->taken = nullptr;
    self->first = newRef(Py_None);
    self->watch.edited = matchIteratorEdited;
    return op;
}

PyObject* matchIteratorNext(PyObject* op) noexcept {
    KruxElementMatchIterator* self = asMatchIterator(op);
    if (!self->storedNode || self->storedNode == Py_None) return nullptr;
    Ref<> current = borrow(self->storedNode);
    if (self->ops->storeNext(self, reinterpret_cast<KruxElement*>(current.get())) < 0) return nullptr;
    return current.release();
}

int matchIteratorTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asMatchIterator(op)->storedNode);
    Py_VISIT(asMatchIterator(op)->matcher);
    Py_VISIT(asMatchIterator(op)->parent);
    Py_VISIT(asMatchIterator(op)->taken);
    Py_VISIT(asMatchIterator(op)->first);
    Py_VISIT(reinterpret_cast<PyObject*>(asMatchIterator(op)->watch.doc));
    Py_VISIT(asMatchIterator(op)->watch.pins);
    Py_VISIT(asMatchIterator(op)->watch.resumes);
    return 0;
}

int matchIteratorClear(PyObject* op) noexcept {
    watchLeave(&asMatchIterator(op)->watch);
    Py_CLEAR(asMatchIterator(op)->storedNode);
    Py_CLEAR(asMatchIterator(op)->matcher);
    Py_CLEAR(asMatchIterator(op)->parent);
    Py_CLEAR(asMatchIterator(op)->taken);
    Py_CLEAR(asMatchIterator(op)->first);
    return 0;
}

// The shared start of the axis constructors: checks, then the matcher; returns the element or nullptr.
KruxElement* axisSetUp(KruxElementMatchIterator* self, PyObject* node, PyObject* tag) noexcept {
    KruxElement* element = elementArg("node", node);
    if (!element || assertValidNode(element) < 0) return nullptr;
    Ref<> done = steal(self->ops->initTagMatcher(self, tag));
    // a walk set up again starts a new record, and stands nowhere yet
    watchLeave(&self->watch);
    Py_CLEAR(self->taken);
    Py_XSETREF(self->first, newRef(Py_None));
    return done ? element : nullptr;
}

int childIteratorInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"node", "tag", "reversed"};
    PyObject* v[3] = {nullptr, Py_None, nullptr};
    if (parseTupleArguments(signature("ElementChildIterator", kwlist, 2, 1), args, kwargs, v) < 0) return -1;
    PyObject *node = v[0], *tag = v[1], *reversedArg = v[2];
    bool reversed;
    if (truthOf(reversedArg, &reversed) < 0) return -1;
    KruxElementMatchIterator* self = asMatchIterator(op);
    KruxElement* element = axisSetUp(self, node, tag);
    if (!element) return -1;
    self->nextNodeFunc = reversed ? previousElement : nextElement;
    Py_XSETREF(self->parent, newRef(node));
    return storeStepped(&self->storedNode, matchIteratorStep(self, element));
}

int siblingsIteratorInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"node", "tag", "preceding"};
    PyObject* v[3] = {nullptr, Py_None, nullptr};
    if (parseTupleArguments(signature("SiblingsIterator", kwlist, 2, 1), args, kwargs, v) < 0) return -1;
    PyObject *node = v[0], *tag = v[1], *precedingArg = v[2];
    bool preceding;
    if (truthOf(precedingArg, &preceding) < 0) return -1;
    KruxElementMatchIterator* self = asMatchIterator(op);
    KruxElement* element = axisSetUp(self, node, tag);
    if (!element) return -1;
    self->nextNodeFunc = preceding ? previousElement : nextElement;
    Ref<> keep = borrow(node);
    Py_XSETREF(self->first, newRef(node));
    return self->ops->storeNext(self, element);
}

int ancestorsIteratorInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"node", "tag"};
    PyObject* v[2] = {nullptr, Py_None};
    if (parseTupleArguments(signature("AncestorsIterator", kwlist, 2, 1), args, kwargs, v) < 0) return -1;
    PyObject *node = v[0], *tag = v[1];
    KruxElementMatchIterator* self = asMatchIterator(op);
    KruxElement* element = axisSetUp(self, node, tag);
    if (!element) return -1;
    self->nextNodeFunc = parentElement;
    Ref<> keep = borrow(node);
    Py_XSETREF(self->first, newRef(node));
    return self->ops->storeNext(self, element);
}

// ---- ElementDepthFirstIterator -------------------------------------------------------------------------------

struct KruxDepthFirstIterator;
struct DepthFirstIteratorOps {  // slot order is ABI: append, never reorder
    xmlNode* (*nextNodeAnyTag)(KruxDepthFirstIterator* self, xmlNode* node);
    xmlNode* (*nextNodeMatchingTag)(KruxDepthFirstIterator* self, xmlNode* node);
};
struct KruxDepthFirstIterator {
    PyObject_HEAD
    const DepthFirstIteratorOps* ops;
    PyObject* nextNode;  // strong: the _Element returned next, or None
    PyObject* topNode;   // strong: the _Element whose subtree is walked, or None before set-up
    PyObject* matcher;   // strong: _MultiTagMatcher, or None before set-up
    PyObject* taken;     // strong: the walk's record of the nodes it took (core/walkstep.h), or NULL
    WalkWatch watch;     // what the document the walk stands in tells it of edits (core/walkstep.h)
};
static_assert(offsetof(KruxDepthFirstIterator, ops) == sizeof(PyObject));

KruxDepthFirstIterator* asDepthFirst(PyObject* op) noexcept { return reinterpret_cast<KruxDepthFirstIterator*>(op); }

const xmlNode* topOf(KruxDepthFirstIterator* self) noexcept {
    return self->topNode && isElement(self->topNode) ? reinterpret_cast<KruxElement*>(self->topNode)->node : nullptr;
}

xmlNode* depthFirstNextAnyTag(KruxDepthFirstIterator* self, xmlNode* x) noexcept {
    KruxMultiTagMatcher* matcher = asMulti(self->matcher);
    if (!x || matcher->nodeTypes == 0) return nullptr;
    const xmlNode* top = topOf(self);
    xmlNode* c = walkStep(x, top);
    while (c && !((matcher->nodeTypes >> c->type) & 1)) c = walkStep(c, top);
    return c;
}

xmlNode* depthFirstNextMatchingTag(KruxDepthFirstIterator* self, xmlNode* x) noexcept {
    KruxMultiTagMatcher* matcher = asMulti(self->matcher);
    if (!x) return nullptr;
    const xmlNode* top = topOf(self);
    xmlNode* c = walkStep(x, top);
    while (c && !matcher->ops->matchesNode(matcher, c)) c = walkStep(c, top);
    return c;
}

constexpr DepthFirstIteratorOps depthFirstOps = {depthFirstNextAnyTag, depthFirstNextMatchingTag};

// Moves nextNode one match on; the element returned is the one it held (new reference), or nullptr at
// the end or with an exception, leaving nextNode unchanged on error.
// The next match after `from` below the top element (depthFirstAdvance's step).
xmlNode* depthFirstStep(KruxDepthFirstIterator* self, xmlNode* from) noexcept {
    KruxMultiTagMatcher* matcher = asMulti(self->matcher);
    return matcher->nameCount == 0 ? self->ops->nextNodeAnyTag(self, from) : self->ops->nextNodeMatchingTag(self, from);
}

PyObject* depthFirstAdvance(KruxDepthFirstIterator* self) noexcept {
    if (!self->nextNode || self->nextNode == Py_None || !self->matcher || self->matcher == Py_None) return nullptr;
    Ref<> current = borrow(self->nextNode);
    KruxElement* element = reinterpret_cast<KruxElement*>(current.get());
    // (each part of the walk holds only the iterator, which holds the matcher: a small walk stays in registers)
    auto before = [self](KruxElement* from) {
        KruxMultiTagMatcher* matcher = asMulti(self->matcher);
        // without names there is nothing to resolve in the document's dictionary
        bool names = matcher->tagList && PyList_GET_SIZE(matcher->tagList) > 0;
        return names ? matcher->ops->cacheTags(matcher, from->document, 0) : 0;
    };
    auto step = [self](xmlNode* from) { return depthFirstStep(self, from); };
    // the walk keeps to the top element's subtree (top is held by the iterator)
    auto inside = [self](xmlNode* node) { return isWithin(node, topOf(self)); };
    // an element its making moved brings its subtree along: the walk goes on at its old place once past that
    auto resumes = [](xmlNode* from, xmlNode* next, xmlNode* moved, xmlNode*) {
        return isWithin(from, moved) && !(next && isWithin(next, moved));
    };
    WalkWatch* watch = &self->watch;
    auto restart = [self](KruxElement** relative) -> xmlNode* {
        if (!self->topNode || !isElement(self->topNode)) return nullptr;
        auto* top = reinterpret_cast<KruxElement*>(self->topNode);
        if (!top->node) return nullptr;
        *relative = top;
        return depthFirstStep(self, top->node);
    };
    PyObject* next =
        proxyOfStepWith<true>(element, before, step, inside, restart, inside, resumes, &self->taken, watch);
    if (storeStepped(&self->nextNode, next) < 0) return nullptr;
    if (self->nextNode == Py_None && self->watch.doc) watchLeave(&self->watch);  // over: no edit concerns it
    return current.release();
}

// The depth-first iterator's WalkWatch::edited: the nodes it took are the top's subtree in document order up to
// the one it gives next; after a node's place comes the first match past its subtree.
int depthFirstEdited(WalkWatch* watch) noexcept {
    auto* self = reinterpret_cast<KruxDepthFirstIterator*>(reinterpret_cast<char*>(watch) -
                                                            offsetof(KruxDepthFirstIterator, watch));
    if (!self->matcher || self->matcher == Py_None) return 0;
    xmlNode* top = const_cast<xmlNode*>(topOf(self));
    xmlNode* at = self->nextNode && isElement(self->nextNode) ? reinterpret_cast<KruxElement*>(self->nextNode)->node
                                                               : nullptr;
    auto prefix = [&](auto&& take) -> int {
        if (!top || !at) return 0;
        const xmlNode* x = at;
        while (x && x != top) x = x->parent;
        if (!x) return take(top) < 0 ? -1 : take(at);  // (at left the subtree: the walk starts it again)
        // loop invariant: the nodes before node in the subtree's order are taken
        for (xmlNode* node = top; node; node = walkNext<kWalkElementLike>(node, top)) {
            if (take(node) < 0) return -1;
            if (node == at) return 0;
        }
        return 0;
    };
    // level 0 and the ancestors the walk climbs back through, up to the top's children; where the walk goes on at a
    // pending resume's place once past that one's node (the subtree of a node whose making moved it is walked where
    // it went, not at its old place), then that place and its ancestors, and so on. Each level's place is the first
    // match after its subtree within its parent, else its parent's, or the pending resume's there.
    auto levels = [self, top, watch](auto&& visit) -> int {
        KruxMultiTagMatcher* matcher = asMulti(self->matcher);
        auto matches = [matcher](xmlNode* c) {
            return matcher->nameCount == 0 ? ((matcher->nodeTypes >> c->type) & 1) != 0
                                           : matcher->ops->matchesNode(matcher, c);
        };
        WalkResumeObject* boundary = watch->resumes ? asWalkResume(watch->resumes) : nullptr;  // the next one to end
        WalkResumeObject* after = nullptr;  // the one whose place the walk goes on at before the levels below
        for (xmlNode* node = watch->stepNext; node;) {
            xmlNode* parent = node->parent;
            xmlNode* at = elementLikeFrom(node->next);
            while (at && !matches(at)) at = walkNext<kWalkElementLike>(at, parent);
            if (boundary && parent == boundary->moved) {
                if (visit(node, parent, at ? at : boundary->at, false, !at, after) < 0) return -1;
                after = boundary;
                node = boundary->at;
                boundary = resumeOutside(boundary);
                continue;
            }
            bool outermost = !parent || parent == top || parent->type != XML_ELEMENT_NODE;
            if (visit(node, parent, at, !at && !outermost, !at && !outermost, after) < 0) return -1;
            if (outermost) return 0;
            node = parent;
        }
        return 0;
    };
    return noteEditOfWalk(watch, &self->taken, prefix, levels);
}

PyObject* depthFirstNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxDepthFirstIterator* self = asDepthFirst(op);
    self->ops = &depthFirstOps;
    self->nextNode = newRef(Py_None);
    self->topNode = newRef(Py_None);
    self->matcher = newRef(Py_None);
    self->taken = nullptr;
    self->watch.edited = depthFirstEdited;
    return op;
}

int depthFirstInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"node", "tag", "inclusive"};
    PyObject* v[3] = {nullptr, Py_None, Py_True};
    if (parseTupleArguments(signature("ElementDepthFirstIterator", kwlist, 2, 1), args, kwargs, v) < 0) return -1;
    PyObject *node = v[0], *tag = v[1], *inclusiveArg = v[2];
    bool inclusive;
    if (truthOf(inclusiveArg, &inclusive) < 0) return -1;
    KruxElement* element = elementArg("node", node);
    if (!element || assertValidNode(element) < 0) return -1;
    Ref<> keep = borrow(node);
    // the matcher first: the fields never name a node without a matcher beside it
    Ref<> matcherRef = steal(reinterpret_cast<PyObject*>(newMultiTagMatcher(tag)));
    if (!matcherRef) return -1;
    KruxMultiTagMatcher* matcher = asMulti(matcherRef.get());
    if (matcher->ops->cacheTags(matcher, element->document, 0) < 0) return -1;
    KruxDepthFirstIterator* self = asDepthFirst(op);
    Py_XSETREF(self->matcher, newRef(matcherRef.get()));
    Py_XSETREF(self->topNode, newRef(node));
    Py_XSETREF(self->nextNode, newRef(node));
    // a walk set up again starts a new record; it stands in the top's document from now on
    watchLeave(&self->watch);
    Py_CLEAR(self->taken);
    if (!usesBuiltinClasses(element->document)) watchStandIn(&self->watch, element->document);
    if (!inclusive || !matcher->ops->matchesNode(matcher, element->node)) {
        Ref<> dropped = steal(depthFirstAdvance(self));
        if (!dropped && PyErr_Occurred()) return -1;
    }
    return 0;
}

PyObject* depthFirstNext(PyObject* op) noexcept { return depthFirstAdvance(asDepthFirst(op)); }

int depthFirstTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asDepthFirst(op)->nextNode);
    Py_VISIT(asDepthFirst(op)->topNode);
    Py_VISIT(asDepthFirst(op)->matcher);
    Py_VISIT(asDepthFirst(op)->taken);
    Py_VISIT(reinterpret_cast<PyObject*>(asDepthFirst(op)->watch.doc));
    Py_VISIT(asDepthFirst(op)->watch.pins);
    Py_VISIT(asDepthFirst(op)->watch.resumes);
    return 0;
}

int depthFirstClear(PyObject* op) noexcept {
    watchLeave(&asDepthFirst(op)->watch);
    Py_CLEAR(asDepthFirst(op)->nextNode);
    Py_CLEAR(asDepthFirst(op)->topNode);
    Py_CLEAR(asDepthFirst(op)->matcher);
    Py_CLEAR(asDepthFirst(op)->taken);
    return 0;
}

// ---- ElementTextIterator ---------------------------------------------------------------------------------

struct KruxTextIterator {
    PyObject_HEAD
    PyObject* events;        // strong: the event walker, or None before set-up
    PyObject* startElement;  // strong: the _Element the iterator was made for, or None
};

KruxTextIterator* asTextIterator(PyObject* op) noexcept { return reinterpret_cast<KruxTextIterator*>(op); }

PyObject* textIteratorNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    asTextIterator(op)->events = newRef(Py_None);
    asTextIterator(op)->startElement = newRef(Py_None);
    return op;
}

// The module's iterwalk over the events the text iterator reads; the tree walker itself when the module
// attribute is gone.
PyObject* makeEventWalker(KruxElement* element, PyObject* tag, bool withTail) noexcept {
    PyObject* module = arboModule();
    Ref<> iterwalk = steal(module ? PyObject_GetAttrString(module, "iterwalk") : nullptr);
    if (!iterwalk) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        iterwalk = borrow(reinterpret_cast<PyObject*>(&KruxIterwalkType));
    }
    Ref<> events = steal(withTail ? Py_BuildValue("(ssss)", "start", "comment", "pi", "end") : Py_BuildValue("(s)", "start"));
    Ref<> args = steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(element)));
    Ref<> kwargs = steal(Py_BuildValue("{sOsO}", "events", events.get(), "tag", tag));
    if (!events || !args || !kwargs) return nullptr;
    return PyObject_Call(iterwalk.get(), args.get(), kwargs.get());
}

int textIteratorInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"element", "tag", "with_tail"};
    PyObject* v[3] = {nullptr, Py_None, Py_True};
    if (parseTupleArguments(signature("ElementTextIterator", kwlist, 2, 1), args, kwargs, v) < 0) return -1;
    PyObject *node = v[0], *tag = v[1], *withTailArg = v[2];
    bool withTail;
    if (truthOf(withTailArg, &withTail) < 0) return -1;
    KruxElement* element = elementArg("element", node);
    if (!element || assertValidNode(element) < 0) return -1;
    Ref<> keep = borrow(node);
    Ref<> walker = steal(makeEventWalker(element, tag, withTail));
    if (!walker) return -1;
    KruxTextIterator* self = asTextIterator(op);
    Py_XSETREF(self->startElement, newRef(node));
    Py_XSETREF(self->events, walker.release());
    return 0;
}

PyObject* textIteratorNext(PyObject* op) noexcept {
    KruxTextIterator* self = asTextIterator(op);
    if (!self->events || self->events == Py_None) return nullptr;
    Ref<> walker = borrow(self->events);
    Ref<> start = borrow(self->startElement);
    for (;;) {
        Ref<> item = steal(PyIter_Next(walker.get()));
        if (!item) return nullptr;
        Ref<> pair = PyTuple_CheckExact(item.get()) ? std::move(item) : steal(PySequence_Tuple(item.get()));
        if (!pair) return nullptr;
        if (PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_SetString(PyExc_ValueError, "expected (event, node) pairs");
            return nullptr;
        }
        PyObject* event = PyTuple_GET_ITEM(pair.get(), 0);
        PyObject* node = PyTuple_GET_ITEM(pair.get(), 1);
        int isStart;
        if (PyUnicode_CheckExact(event)) {
            isStart = PyUnicode_CompareWithASCIIString(event, "start") == 0;
        } else {
            Ref<> startText = steal(PyUnicode_FromString("start"));
            if (!startText || (isStart = PyObject_RichCompareBool(event, startText.get(), Py_EQ)) < 0) return nullptr;
        }
        Ref<> value;
        if (isStart)
            value = steal(PyObject_GetAttrString(node, "text"));
        else if (node != start.get())
            value = steal(PyObject_GetAttrString(node, "tail"));
        else
            value = borrow(Py_None);
        if (!value) return nullptr;
        if (value.get() != Py_None) return value.release();
    }
}

int textIteratorTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asTextIterator(op)->events);
    Py_VISIT(asTextIterator(op)->startElement);
    return 0;
}

int textIteratorClear(PyObject* op) noexcept {
    Py_CLEAR(asTextIterator(op)->events);
    Py_CLEAR(asTextIterator(op)->startElement);
    return 0;
}

// ---- type objects -----------------------------------------------------------------------------------------

#define KRUX_MATCH_ITERATOR_TYPE(cname, pyname, doc, init)                                     \
    PyTypeObject cname = {                                                                     \
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "krux.arbo." pyname,           \
        .tp_basicsize = sizeof(KruxElementMatchIterator),                                      \
        .tp_dealloc = gcDealloc<matchIteratorClear>,                                           \
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,             \
        .tp_doc = doc,                                                                         \
        .tp_traverse = matchIteratorTraverse,                                                  \
        .tp_clear = matchIteratorClear,                                                        \
        .tp_iter = PyObject_SelfIter,                                                          \
        .tp_iternext = matchIteratorNext,                                                      \
        .tp_init = init,                                                                       \
        .tp_new = matchIteratorNew,                                                            \
    }

KRUX_MATCH_ITERATOR_TYPE(matchIteratorType, "_ElementMatchIterator", nullptr, ignoreArgsInit);
KRUX_MATCH_ITERATOR_TYPE(childIteratorType, "ElementChildIterator",
                         "ElementChildIterator(node, tag=None, *, reversed=False)\n--\n\n"
                         "    Iterates over the children of an element.\n    ",
                         childIteratorInit);
KRUX_MATCH_ITERATOR_TYPE(siblingsIteratorType, "SiblingsIterator",
                         "SiblingsIterator(node, tag=None, *, preceding=False)\n--\n\n"
                         "    Iterates over the siblings of an element.\n\n"
                         "    You can pass the boolean keyword ``preceding`` to specify the direction.\n    ",
                         siblingsIteratorInit);
KRUX_MATCH_ITERATOR_TYPE(ancestorsIteratorType, "AncestorsIterator",
                         "AncestorsIterator(node, tag=None)\n--\n\n"
                         "    Iterates over the ancestors of an element (from parent to parent).\n    ",
                         ancestorsIteratorInit);

#undef KRUX_MATCH_ITERATOR_TYPE

PyTypeObject depthFirstIteratorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.ElementDepthFirstIterator",
    .tp_basicsize = sizeof(KruxDepthFirstIterator),
    .tp_dealloc = gcDealloc<depthFirstClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ElementDepthFirstIterator(node, tag=None, *, inclusive=True)\n--\n\n"
              "    Iterates over an element and its sub-elements in document order (depth first\n"
              "    pre-order).\n\n"
              "    If the optional ``tag`` argument is not None, the iterator returns only\n"
              "    the elements that match the respective name and namespace.\n\n"
              "    The optional boolean argument 'inclusive' defaults to True and can be set to\n"
              "    False to exclude the start element itself.\n    ",
    .tp_traverse = depthFirstTraverse,
    .tp_clear = depthFirstClear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = depthFirstNext,
    .tp_init = depthFirstInit,
    .tp_new = depthFirstNew,
};

PyTypeObject textIteratorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.ElementTextIterator",
    .tp_basicsize = sizeof(KruxTextIterator),
    .tp_dealloc = gcDealloc<textIteratorClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ElementTextIterator(element, tag=None, *, with_tail=True)\n--\n\n"
              "    Iterates over the text content of a subtree.\n\n"
              "    You can pass the ``tag`` keyword argument to restrict text content to a\n"
              "    specific tag name.\n\n"
              "    You can set the ``with_tail`` keyword argument to ``False`` to skip over\n"
              "    tail text.\n    ",
    .tp_traverse = textIteratorTraverse,
    .tp_clear = textIteratorClear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = textIteratorNext,
    .tp_init = textIteratorInit,
    .tp_new = textIteratorNew,
};

// Constructs cls(element, tags, **{flag: value}) through the type, as a Python caller would.
PyObject* constructIterator(PyTypeObject* cls, KruxElement* element, PyObject* tags, const char* flag,
                            bool value) noexcept {
    Ref<> args = steal(PyTuple_Pack(2, reinterpret_cast<PyObject*>(element), tags));
    if (!args) return nullptr;
    Ref<> kwargs;
    if (flag) {
        kwargs = steal(Py_BuildValue("{sO}", flag, value ? Py_True : Py_False));
        if (!kwargs) return nullptr;
    }
    return PyObject_Call(reinterpret_cast<PyObject*>(cls), args.get(), kwargs.get());
}

// ---- the note lent to the sibling modules' walks ---------------------------------------------------------------

int noteEditOfSiblingWalk(WalkWatch* watch, PyObject** taken, int (*prefix)(void*, WalkTake, void*),
                          int (*levels)(void*, WalkVisit, void*), void* walk) noexcept {
    auto takeAll = [&](auto&& take) -> int {
        using Take = std::remove_reference_t<decltype(take)>;
        WalkTake call = [](void* context, xmlNode* node) noexcept -> int { return (*static_cast<Take*>(context))(node); };
        return prefix(walk, call, &take);
    };
    auto visitAll = [&](auto&& visit) -> int {
        using Visit = std::remove_reference_t<decltype(visit)>;
        WalkVisit call = [](void* context, xmlNode* node, xmlNode* parent, xmlNode* at, bool fromAbove, bool endsOuter,
                            WalkResumeObject* after) noexcept -> int {
            return (*static_cast<Visit*>(context))(node, parent, at, fromAbove, endsOuter, after);
        };
        return levels(walk, call, &visit);
    };
    return noteEditOfWalk(watch, taken, takeAll, visitAll);
}

bool siblingWalkMoved(const WalkLevel* level) noexcept { return levelMoved(*level); }

constexpr WalkNote kWalkNote = {noteEditOfSiblingWalk, siblingWalkMoved};

}  // namespace

int initWalkNote(PyObject* module) noexcept {
    Ref<> capsule = steal(PyCapsule_New(const_cast<WalkNote*>(&kWalkNote), kWalkNoteCapsule, nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_walk_note", capsule.get());
}

PyObject* newChildIterator(KruxElement* element, PyObject* tags, bool reversed) noexcept {
    return constructIterator(&childIteratorType, element, tags, "reversed", reversed);
}
PyObject* newSiblingsIterator(KruxElement* element, PyObject* tags, bool preceding) noexcept {
    return constructIterator(&siblingsIteratorType, element, tags, "preceding", preceding);
}
PyObject* newAncestorsIterator(KruxElement* element, PyObject* tags) noexcept {
    return constructIterator(&ancestorsIteratorType, element, tags, nullptr, false);
}
PyObject* newDepthFirstIterator(KruxElement* element, PyObject* tags, bool inclusive) noexcept {
    return constructIterator(&depthFirstIteratorType, element, tags, "inclusive", inclusive);
}
PyObject* newTextIterator(KruxElement* element, PyObject* tags, bool withTail) noexcept {
    return constructIterator(&textIteratorType, element, tags, "with_tail", withTail);
}

void iteratorStoreNext(KruxElementIterator* iterator, KruxElement* element) noexcept {
    iterator->ops->storeNext(iterator, element);
}

int readyIteratorTypes(PyObject* module) noexcept {
    if (readyTagMatcherType(module) < 0) return -1;
    // a subclass's table starts as a copy of its base's
    PyObject* base = reinterpret_cast<PyObject*>(&KruxElementTagMatcherType);
    Ref<> capsule = steal(PyObject_GetAttrString(base, "__vtable__"));
    if (!capsule) return -1;
    auto* baseOps = static_cast<const KruxElementTagMatcherOps*>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!baseOps) return -1;
    elementIteratorOps.initTagMatch = baseOps->initTagMatch;
    KruxElementIteratorType.tp_base = &KruxElementTagMatcherType;
    if (readyType(module, &KruxElementIteratorType, &elementIteratorOps, true) < 0) return -1;
    if (readyMultiTagMatcherType(module) < 0) return -1;
    if (readyType(module, &matchIteratorType, &matchIteratorOps, true) < 0) return -1;
    for (PyTypeObject* axis : {&childIteratorType, &siblingsIteratorType, &ancestorsIteratorType}) {
        axis->tp_base = &matchIteratorType;
        if (readyType(module, axis, &matchIteratorOps, true) < 0) return -1;
    }
    if (readyType(module, &depthFirstIteratorType, &depthFirstOps, true) < 0) return -1;
    return readyType(module, &textIteratorType, nullptr, true);
}

}  // namespace krux

PyTypeObject KruxElementIteratorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ElementIterator",
    .tp_basicsize = sizeof(KruxElementIterator),
    .tp_dealloc = krux::elementIteratorDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Iterates over elements chosen by one tag, stepping with a function set at C level.\n    ",
    .tp_traverse = krux::elementIteratorTraverse,
    .tp_clear = krux::elementIteratorClear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = krux::elementIteratorNext,
    .tp_init = krux::ignoreArgsInit,
    .tp_new = krux::elementIteratorNew,
};
