// Parse events and parser targets. A _SaxParserContext replaces some of libxml2's SAX callbacks: in event
// mode libxml2 still builds its tree and the callbacks queue (event, proxy) tuples; in target mode no tree
// is built and the callbacks drive a _SaxParserTarget instead. Also the event queue and TreeBuilder.
#include "arbo/parse/saxparser.h"

#include "arbo/tree/docguard.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/dict.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstring>
#include <utility>

#include "arbo/tree/idrecords.h"
#include "arbo/tree/treehelpers.h"
#include "core/args.h"
#include "core/compat_libxml.h"
#include "core/compat_python.h"
#include "arbo/base/arbo_names.h"
#include "arbo/base/startup.h"
#include "arbo/tree/movenode.h"
#include "arbo/tree/proxy.h"
#include "arbo/tree/elementfactory.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/slots.h"
#include "core/dicthold.h"
#include "arbo/tree/tagmatch.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
constexpr char kNoDocument[] = "parse events without a document: the parse did not start one";
constexpr char kOpenElementMoved[] =
    "an element that is still being parsed was moved into a document made in another thread";
constexpr char kInternalTail[] = "internal error (tail)";
constexpr char kInternalText[] = "internal error (text)";
constexpr char kEndTagMismatch[] = "end tag mismatch (expected %S, got %S)";
constexpr char kMissingEndTags[] = "missing end tags";
constexpr char kMissingToplevel[] = "missing toplevel element";
}  // namespace msg

// ---- module state of this unit ---------------------------------------------------------------------------

namespace {

struct SaxState {
    PyObject* endNsEvent = nullptr;  // strong: ("end-ns", None), shared by every end-ns event
} saxState;

PyObject* asObject(void* p) noexcept { return static_cast<PyObject*>(p); }
KruxSaxParserContext* asSax(PyObject* op) noexcept { return reinterpret_cast<KruxSaxParserContext*>(op); }
KruxSaxParserTarget* asTarget(PyObject* op) noexcept { return reinterpret_cast<KruxSaxParserTarget*>(op); }
KruxMultiTagMatcher* matcherOf(KruxSaxParserContext* self) noexcept {
    return self->matcher == Py_None ? nullptr : reinterpret_cast<KruxMultiTagMatcher*>(self->matcher);
}
KruxSaxParserTarget* targetOf(KruxSaxParserContext* self) noexcept {
    return self->target == Py_None ? nullptr : asTarget(self->target);
}
PyObject* eventList(KruxSaxParserContext* self) noexcept {
    return reinterpret_cast<KruxParseEventsIterator*>(self->eventsIterator)->events;
}

// Appends (name, item) to the context's event queue.
int appendEvent(KruxSaxParserContext* self, PyObject* name, PyObject* item) noexcept {
    Ref<> event = steal(PyTuple_New(2));
    if (!event) return -1;
    PyTuple_SET_ITEM(event.get(), 0, newRef(name));
    PyTuple_SET_ITEM(event.get(), 1, newRef(item));
    auto* queue = reinterpret_cast<KruxParseEventsIterator*>(self->eventsIterator);
    if (mayBePendingProxy(item)) queue->mayHoldPending = true;
    return PyList_Append(queue->events, event.get());
}

PyObject* textOrEmpty(const xmlChar* s) noexcept { return s ? funicode(s) : newRef(arboNames.empty); }

// item (proxyOrPending's, for an event's element, comment or processing instruction): a pending one is noted, so
// that its proxy is made once the chunk is parsed, in the order the elements started. 0, or -1 with an exception.
int noteEventItem(KruxSaxParserContext* self, PyObject* item) noexcept {
    if (!mayBePendingProxy(item)) return 0;
    auto* queue = reinterpret_cast<KruxParseEventsIterator*>(self->eventsIterator);
    if (!queue->madeLater && !(queue->madeLater = PyList_New(0))) return -1;
    return PyList_Append(queue->madeLater, item);
}

bool eventHoldsPendingItem(PyObject* event) noexcept {
    return PyTuple_Check(event) && PyTuple_GET_SIZE(event) == 2 && isPendingProxy(PyTuple_GET_ITEM(event, 1));
}

// The event at index of events (one that eventHoldsPendingItem) gets its node's proxy in place of the pending one
// (Python code runs). 0, or -1 with an exception.
int settleEventItem(PyObject* events, Py_ssize_t index) noexcept {
    Ref<> event = borrow(PyList_GET_ITEM(events, index));
    Ref<> proxy = steal(proxyOfTaken(PyTuple_GET_ITEM(event.get(), 1)));
    if (!proxy) return -1;
    Ref<> settled = steal(PyTuple_Pack(2, PyTuple_GET_ITEM(event.get(), 0), proxy.get()));
    if (!settled) return -1;
    // the code that ran may have read events or fed the parser: the event is replaced where it still is
    if (index < PyList_GET_SIZE(events) && PyList_GET_ITEM(events, index) == event.get()) {
        PyList_SET_ITEM(events, index, settled.release());
        Py_DECREF(event.get());  // (the list's reference; event's keeps it until here)
    }
    return 0;
}

// ---- _SaxParserTarget --------------------------------------------------------------------------------

PyObject* targetNothing3(KruxSaxParserTarget*, PyObject*, PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }
PyObject* targetNothing1(KruxSaxParserTarget*, PyObject*) noexcept { Py_RETURN_NONE; }
PyObject* targetNothing2(KruxSaxParserTarget*, PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }
int targetNoData(KruxSaxParserTarget*, PyObject*) noexcept { return 0; }
int targetNoDoctype(KruxSaxParserTarget*, PyObject*, PyObject*, PyObject*) noexcept { return 0; }

PyObject* targetNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    asTarget(op)->ops = &saxParserTargetOps;
    asTarget(op)->eventBits = 0;
    return op;
}

void targetDealloc(PyObject* op) noexcept { Py_TYPE(op)->tp_free(op); }

}  // namespace

const SaxParserTargetOps saxParserTargetOps = {
    targetNothing3, targetNothing1, targetNoData, targetNoDoctype,
    targetNothing2, targetNothing1, targetNothing2, targetNothing1,
};

PyTypeObject KruxSaxParserTargetType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._SaxParserTarget",
    .tp_basicsize = sizeof(KruxSaxParserTarget),
    .tp_dealloc = targetDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_new = targetNew,
};

// ---- _ParseEventsIterator --------------------------------------------------------------------------------

namespace {

constexpr Py_ssize_t kTrimAfter = 1024;  // handed-out tuples dropped in bulk at the latest after this many

PyObject* eventsIteratorNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    if (refuseTupleArguments("_ParseEventsIterator", args, kwargs) < 0) return nullptr;
    Ref<> op = steal(type->tp_alloc(type, 0));
    if (!op) return nullptr;
    auto* self = reinterpret_cast<KruxParseEventsIterator*>(op.get());
    self->position = 0;
    if (!(self->events = PyList_New(0))) return nullptr;
    return op.release();
}

int eventsIteratorTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<KruxParseEventsIterator*>(op)->events);
    Py_VISIT(reinterpret_cast<KruxParseEventsIterator*>(op)->madeLater);
    return 0;
}

int eventsIteratorClear(PyObject* op) noexcept {
    Py_CLEAR(reinterpret_cast<KruxParseEventsIterator*>(op)->events);
    Py_CLEAR(reinterpret_cast<KruxParseEventsIterator*>(op)->madeLater);
    return 0;
}

PyObject* eventsIteratorNext(PyObject* op) noexcept {
    return nextParseEvent(reinterpret_cast<KruxParseEventsIterator*>(op));
}

}  // namespace

PyObject* nextParseEvent(KruxParseEventsIterator* self) noexcept {
    for (;;) {
        PyObject* events = self->events;
        if (!events) return nullptr;
        Py_ssize_t position = self->position;
        Py_ssize_t size = PyList_GET_SIZE(events);
        // the handed-out prefix goes in one slice deletion: amortised O(1) per event without popping the front
        if (position >= kTrimAfter || 2 * position >= size) {
            if (position) {
                if (compat::listDropFront(events, position) < 0) return nullptr;
                self->position = position = 0;
                size = PyList_GET_SIZE(events);
            }
            if (size == 0) return nullptr;
        }
        // here position < size. The list's reference goes to the caller and None takes the slot: a tuple that
        // was handed out lives no longer than its consumer keeps it (streaming code frees what it cleared).
        PyObject* event = PyList_GET_ITEM(events, position);
        if (self->mayHoldPending && eventHoldsPendingItem(event)) {
            // an element whose proxy is being made (code its class lookup or _init() runs reads events) is not there
            // yet; else its proxy is made first (Python code, which may read events itself), then the list looked at
            // again
            if (pendingProxyBeingMade(PyTuple_GET_ITEM(event, 1))) return nullptr;
            Ref<> keep = borrow(events);
            if (settleEventItem(events, position) < 0) return nullptr;
            continue;
        }
        PyList_SET_ITEM(events, position, newRef(Py_None));
        self->position = position + 1;
        return event;
    }
}

PyTypeObject KruxParseEventsIteratorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ParseEventsIterator",
    .tp_basicsize = sizeof(KruxParseEventsIterator),
    .tp_dealloc = gcDealloc<eventsIteratorClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A reusable parse events iterator",
    .tp_traverse = eventsIteratorTraverse,
    .tp_clear = eventsIteratorClear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = eventsIteratorNext,
    .tp_new = eventsIteratorNew,
};

// ---- shared steps of the SAX callbacks ---------------------------------------------------------------

namespace {

// The GIL for a callback: a chunk parsed with the GIL kept (event collection, one callback per element
// start and end) has it already on this thread; any other parse has released it. Either way Python code runs:
// the parse's dictionary is given back meanwhile (core/dictpause.h).
class [[nodiscard]] CallbackGil {
public:
    explicit CallbackGil(xmlParserCtxt* ctxt) noexcept : paused_(pauseDictHold()), taken_(!heldByParse(ctxt)) {
        if (!taken_) return;
        state_ = PyGILState_Ensure();
        released_ = markGilReleased(false);
    }
    CallbackGil(const CallbackGil&) = delete;
    CallbackGil& operator=(const CallbackGil&) = delete;
    ~CallbackGil() {
        if (taken_) markGilReleased(released_);
        resumeDictHold(paused_);
        if (taken_) PyGILState_Release(state_);
    }

private:
    // the context and its flag stay in place while libxml2 runs one of its chunks
    static bool heldByParse(xmlParserCtxt* ctxt) noexcept {
        auto* self = ctxt ? static_cast<KruxSaxParserContext*>(ctxt->_private) : nullptr;
        return self && self->parseHoldsGil;
    }
    DictPause paused_;
    bool taken_;
    bool released_ = false;  // what this thread's mark of a released GIL said before (markGilReleased)
    PyGILState_STATE state_{};
};

bool hasStoredException(KruxSaxParserContext* self) noexcept {
    KruxExceptionContext* exc = &self->base.base.base;
    return exc->ops->hasStoredException(exc) != 0;
}

// Ends the parse from inside a callback: libxml2 reads no further and calls no more callbacks.
void haltParse(KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
    auto stop = [](xmlParserCtxt* c) {
        compat::markParserStopped(c, c->errNo == XML_ERR_OK ? XML_ERR_INTERNAL_ERROR : c->errNo);
    };
    stop(ctxt);
    // inside an entity's own context the document's context must stop as well
    if (self->base.parserCtxt && self->base.parserCtxt != ctxt) stop(self->base.parserCtxt);
}

// The context of a callback (borrowed), or nullptr when the callback has nothing to do: no context is
// linked, or libxml2 has been stopped.
KruxSaxParserContext* callbackContext(xmlParserCtxt* ctxt) noexcept {
    if (!ctxt || !ctxt->_private || compat::ctxtIsStopped(ctxt)) return nullptr;
    auto* self = static_cast<KruxSaxParserContext*>(ctxt->_private);
    if (!ctxt->html && ctxt->charset == XML_CHAR_ENCODING_8859_1) {
        // libxml2's UTF-8 decoder gave up on the document and reads the rest byte by byte as Latin-1 without
        // converting it, so names and text are no longer UTF-8. A recovering parse would go on and hand them
        // out: it ends here instead, with the decoder's error (the tree parse refuses such a document too).
        haltParse(self, ctxt);
        return nullptr;
    }
    return self;
}

// Event mode reports what happens in the document's own tree only. libxml2 parses the content of an
// entity with a context of its own into a scratch tree whose nodes it later moves, copies or frees:
// a proxy made there would be left behind.
bool reportsEvents(KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
    return ctxt == self->base.parserCtxt && !compat::ctxtIsStopped(ctxt) && !hasStoredException(self);
}

void stopParse(KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
    saxContextOps(self)->stopOnPythonException(self, ctxt);
}

// The first steps of every callback: the GIL (when the parse released it), the callback's context as Find
// gives it (the callback does nothing without one), and a reference that keeps the context alive while
// Python code run by body may drop the parser's own.
template <KruxSaxParserContext* (*Find)(xmlParserCtxt*), typename Body>
[[gnu::always_inline]] inline void inCallback(void* ctx, Body body) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    CallbackGil gil(ctxt);
    KruxSaxParserContext* self = Find(ctxt);
    if (!self) return;
    Ref<> keep = borrow(asObject(self));
    body(self, ctxt);
}

// List of (prefix, uri) pairs of libxml2's namespace array; the default namespace has prefix "". Long URIs are
// shared within the parse.
PyObject* buildPrefixUriList(KruxSaxParserContext* self, int count, const xmlChar** namespaces) noexcept {
    Ref<> list = steal(PyList_New(count));
    if (!list) return nullptr;
    for (int i = 0; i < count; ++i) {
        Ref<> prefix = steal(textOrEmpty(namespaces[2 * i]));
        if (!prefix) return nullptr;
        Ref<> uri = steal(sharedUri(self->base.tagTexts, namespaces[2 * i + 1]));
        if (!uri) return nullptr;
        PyObject* pair = PyTuple_Pack(2, prefix.get(), uri.get());
        if (!pair) return nullptr;
        PyList_SET_ITEM(list.get(), i, pair);
    }
    return list.release();
}

int appendStartNsEvents(KruxSaxParserContext* self, PyObject* declared) noexcept {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(declared); ++i)
        if (appendEvent(self, arboNames.startNs, PyList_GET_ITEM(declared, i)) < 0) return -1;
    return 0;
}

// Whether the tag filter lets an element with this namespace and local name through. HTML names are
// compared in their dictionary form, the form the filter's names were resolved to.
bool tagPasses(KruxSaxParserContext* self, xmlParserCtxt* ctxt, const xmlChar* href, const xmlChar* name) noexcept {
    KruxMultiTagMatcher* matcher = matcherOf(self);
    if (!matcher) return true;
    if (ctxt->html && name && ctxt->dict) {
        // a name the dictionary lacks cannot be one of the filter's names (those were added to it)
        if (const xmlChar* interned = xmlDictExists(ctxt->dict, name, -1)) name = interned;
    }
    return matcher->ops->matchesHrefName(matcher, href, name) != 0;
}

bool nodePasses(KruxSaxParserContext* self, xmlNode* node) noexcept {
    KruxMultiTagMatcher* matcher = matcherOf(self);
    return !matcher || matcher->ops->matchesNode(matcher, node);
}

// Ends the namespace declarations of the element being closed: the target's end_ns and the end-ns
// events, last declared first.
int pushNsEndEvents(KruxSaxParserContext* self) noexcept {
    KruxSaxParserTarget* target = targetOf(self);
    bool callTarget = target && (target->eventBits & kTargetEndNs);
    bool build = (self->eventFilter & kEventEndNs) != 0;
    if (!callTarget && !build) return 0;
    Py_ssize_t size = PyList_GET_SIZE(self->nsStack);
    if (size == 0) return 0;
    Ref<> declared = steal(compat::listPopLast(self->nsStack));
    if (!declared) return -1;
    if (declared.get() == Py_None) return 0;
    for (Py_ssize_t i = PyList_GET_SIZE(declared.get()) - 1; i >= 0; --i) {
        if (callTarget) {
            PyObject* prefix = PyTuple_GET_ITEM(PyList_GET_ITEM(declared.get(), i), 0);
            Ref<> ignored = steal(target->ops->handleEndNs(target, prefix));
            if (!ignored) return -1;
        }
        if (build && PyList_Append(eventList(self), saxState.endNsEvent) < 0) return -1;
    }
    return 0;
}

// ---- event mode --------------------------------------------------------------------------------------

// The names of a new HTML element and of its attributes become strings of the parse dictionary, which
// the tag filter compares by address (libxml2's HTML tree builder copies them instead).
int internHtmlNodeNames(xmlParserCtxt* ctxt, xmlNode* node) noexcept {
    xmlDict* dict = ctxt->dict;
    if (!dict) return 0;
    auto intern = [dict](const xmlChar** slot) -> bool {
        const xmlChar* name = *slot;
        if (!name || xmlDictOwns(dict, name)) return true;
        const xmlChar* interned = xmlDictLookup(dict, name, -1);
        if (!interned) return false;
        compat::freeName(dict, name);
        *slot = interned;
        return true;
    };
    if (!intern(&node->name)) {
        raiseNoMemory();
        return -1;
    }
    for (xmlAttr* attr = node->properties; attr; attr = attr->next)
        if (!intern(&attr->name)) break;  // such a name stays the node's own copy
    return 0;
}

// The document object of a node libxml2 has just added (borrowed), or nullptr with an exception. Code
// that consumes events may have moved an open element into another document: libxml2 then builds its
// content there, and the open element's proxy knows that document.
KruxDocument* documentOf(KruxSaxParserContext* self, xmlNode* node) noexcept {
    // every open element keeps its proxy (see eventStart), also one that libxml2 has closed without an end
    // event (a recovering parse) and that is still on the stack
    xmlNode* parent = node->parent;
    auto* proxy = parent && parent->type == XML_ELEMENT_NODE ? static_cast<KruxElement*>(parent->_private) : nullptr;
    if (proxy && proxy->document && proxy->document->xmlDocument == node->doc) return proxy->document;
    Py_ssize_t size = PyList_GET_SIZE(self->nodeStack);
    if (size > 0) {
        KruxElement* parent = proxyNowOfTaken(PyList_GET_ITEM(self->nodeStack, size - 1));
        if (parent->document && parent->document->xmlDocument == node->doc) return parent->document;
    }
    PyObject* document = self->base.document;
    if (document && document != Py_None && reinterpret_cast<KruxDocument*>(document)->xmlDocument == node->doc)
        return reinterpret_cast<KruxDocument*>(document);
    PyErr_SetString(PyExc_AssertionError, msg::kNoDocument);
    return nullptr;
}

// The events of an element that libxml2 has just built (it is the context's current node). The item they hold
// (proxyOrPending) is the element's proxy where making it runs no Python code (the built-in classes, a lookup that
// runs none), else a pending proxy holding it, whose proxy is made once the chunk is parsed (settleEventItems): a
// class lookup of the user's, and the _init() of what it gives, run while no chunk holds the document, so that
// other threads' reads of it go on; so do the items of comments and processing instructions (saxPushEvent).
int eventStart(KruxSaxParserContext* self, xmlParserCtxt* ctxt, xmlNode* node, int nbNamespaces,
               const xmlChar** namespaces) noexcept {
    int filter = self->eventFilter;
    if (ctxt->html && internHtmlNodeNames(ctxt, node) < 0) return -1;
    KruxDocument* document = documentOf(self, node);
    if (!document) return -1;
    Ref<> declared = none();
    if (nbNamespaces > 0 && (filter & (kEventStartNs | kEventEndNs))) {
        declared = steal(buildPrefixUriList(self, nbNamespaces, namespaces));
        if (!declared) return -1;
    }
    Ref<> proxy = steal(proxyOrPending(document, node));
    if (!proxy || noteEventItem(self, proxy.get()) < 0) return -1;
    if ((filter & kEventStartNs) && declared.get() != Py_None && appendStartNsEvents(self, declared.get()) < 0)
        return -1;
    if ((filter & kEventEndNs) && PyList_Append(self->nsStack, declared.get()) < 0) return -1;
    // Every open element keeps a proxy until libxml2 closes it: code that consumes events may cut it out
    // of the tree, and libxml2 still adds to it.
    if (PyList_Append(self->nodeStack, proxy.get()) < 0) return -1;
    if ((filter & kEventStart) && nodePasses(self, node)) return appendEvent(self, arboNames.start, proxy.get());
    return 0;
}

// The events of the element libxml2 has just closed; closing was its current node before.
int eventEnd(KruxSaxParserContext* self, xmlNode* closing, bool withNs) noexcept {
    Py_ssize_t size = PyList_GET_SIZE(self->nodeStack);
    if (!closing || size == 0) return 0;
    PyObject* top = PyList_GET_ITEM(self->nodeStack, size - 1);
    if (nodeOfTaken(top) != closing) return 0;  // not one this context saw start
    Ref<> proxy = steal(compat::listPopLast(self->nodeStack));
    if (!proxy) return -1;
    if ((self->eventFilter & kEventEnd) && nodePasses(self, closing) &&
        appendEvent(self, arboNames.end, proxy.get()) < 0)
        return -1;
    return withNs ? pushNsEndEvents(self) : 0;
}

void handleSaxStartDocument(void* ctx) noexcept {
    inCallback<callbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        if (self->origStartDocument) self->origStartDocument(ctx);
        xmlDoc* doc = ctxt->myDoc;
        if (!doc || !reportsEvents(self, ctxt)) return;
        if (saxContextOps(self)->startDocument(self, doc) < 0) {
            // a document object that could not be made has freed the document already
            if (self->base.document == Py_None && ctxt->myDoc == doc) ctxt->myDoc = nullptr;
            stopParse(self, ctxt);
        }
    });
}

// Whether the namespace array of a start tag declares prefix (nullptr: the default namespace).
bool declaresPrefix(int count, const xmlChar** namespaces, const xmlChar* prefix) noexcept {
    for (int i = 0; i < count; ++i)
        if (xmlStrEqual(namespaces[2 * i], prefix)) return true;
    return false;
}

bool hasOwnDeclaration(const xmlNode* element, const xmlChar* prefix) noexcept {
    for (const xmlNs* ns = element->nsDef; ns; ns = ns->next)
        if (xmlStrEqual(ns->prefix, prefix)) return true;
    return false;
}

// libxml2 resolves the prefix of a new element (and of its attributes) through the tree, from the element
// it builds into, although its own namespace stack already says what the prefix stands for (uri). Code
// that consumes events may have cut an open element out of the tree (clear() or removal of it or of an
// ancestor) or dropped declarations in scope there: libxml2 would then find the prefix undeclared and
// leave the new node in no namespace. The declaration is made again where the lookup sees it: on the top
// of the open elements' tree (the cut element) when the prefix is not declared at all, else on parent.
// The default namespace is declared on elements in a namespace only (one in no namespace must not stand
// in it), and elements in no namespace below the declaration keep out of it. 0, or -1 with an exception.
int keepPrefixResolvable(KruxSaxParserContext* self, xmlNode* parent, const xmlChar* prefix,
                         const xmlChar* uri) noexcept {
    xmlNs* found = xmlSearchNs(parent->doc, parent, prefix);
    if (found && xmlStrEqual(found->href, uri)) return 0;
    xmlNode* top = parent;
    while (!found && top->parent && top->parent->type == XML_ELEMENT_NODE) top = top->parent;
    for (xmlNode* element : {top, parent}) {
        if (hasOwnDeclaration(element, prefix) || (!prefix && !element->ns)) continue;
        if (!newNamespace(element, uri, prefix)) {
            raiseNoMemory();
            return -1;
        }
        if (!prefix) {
            KruxDocument* document = documentOf(self, parent);
            if (!document || keepUnqualifiedElementsBelow(document, element) < 0) return -1;
        }
        found = xmlSearchNs(parent->doc, parent, prefix);
        if (found && xmlStrEqual(found->href, uri)) return 0;
    }
    return 0;  // (declarations that Python code changed on the open elements themselves win)
}

// keepPrefixResolvable for the prefixes of a start tag that it does not declare itself.
int keepStartTagPrefixesResolvable(KruxSaxParserContext* self, xmlNode* parent, const xmlChar* prefix,
                                   const xmlChar* uri, int nbNamespaces, const xmlChar** namespaces,
                                   int nbAttributes, const xmlChar** attributes) noexcept {
    if (uri && !declaresPrefix(nbNamespaces, namespaces, prefix) &&
        keepPrefixResolvable(self, parent, prefix, uri) < 0)
        return -1;
    // five entries per attribute: local name, prefix, URI, value start and end
    for (int i = 0; i < nbAttributes; ++i) {
        const xmlChar* attributePrefix = attributes[5 * i + 1];
        const xmlChar* attributeUri = attributes[5 * i + 2];
        if (attributePrefix && attributeUri && !declaresPrefix(nbNamespaces, namespaces, attributePrefix) &&
            keepPrefixResolvable(self, parent, attributePrefix, attributeUri) < 0)
            return -1;
    }
    return 0;
}

void handleSaxStart(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nbNamespaces,
                    const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                    const xmlChar** attributes) noexcept {
    dictHoldYield();  // between two names: threads that wait for the dictionary come in here
    inCallback<callbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        if (handOverStandIn(&self->base, ctxt) < 0) {
            stopParse(self, ctxt);
            return;
        }
        StartTagUris uris;  // the events report the decoded URIs the tree gets
        if (uris.decode(ctxt, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                        attributes) < 0)
            return;
        if (ensureXmlNamespace(ctxt, prefix, nbAttributes, uris.attributes) < 0) {
            raiseNoMemory();
            stopParse(self, ctxt);
            return;
        }
        xmlNode* parent = ctxt->node;
        if (parent && parent->type == XML_ELEMENT_NODE && reportsEvents(self, ctxt) &&
            keepStartTagPrefixesResolvable(self, parent, prefix, uris.uri, nbNamespaces, uris.namespaces, nbAttributes,
                                           uris.attributes) < 0) {
            stopParse(self, ctxt);
            return;
        }
        // decoded once: the tree builder that decodes by itself is passed over
        startElementNsSAX2Func build = self->origStartElementNs == startElementNsWithUris ? xmlSAX2StartElementNs
                                                                                          : self->origStartElementNs;
        prepareParsedIdTable(ctxt, nbAttributes, uris.attributes);
        if (build)
            build(ctx, localname, prefix, uris.uri, nbNamespaces, uris.namespaces, nbAttributes, nbDefaulted,
                  uris.attributes);
        fileParsedIds(ctxt, parent, nbAttributes, uris.attributes);
        xmlNode* node = ctxt->node;
        if (!node || node == parent || node->type != XML_ELEMENT_NODE) return;
        // built below an open element moved into another document: bound to that one's declarations before
        // anything reads it
        if (node->doc != ctxt->myDoc) {
            KruxDocument* document = documentOf(self, node);
            if (!document || bindToOwnDocument(document, node) < 0) {
                stopParse(self, ctxt);
                return;
            }
        }
        if (!reportsEvents(self, ctxt)) return;
        if (eventStart(self, ctxt, node, nbNamespaces, uris.namespaces) < 0) stopParse(self, ctxt);
        forgetCachedTextLength(ctxt);  // Python code ran: it may have replaced the text libxml2 extends
    });
}

void handleSaxStartNoNs(void* ctx, const xmlChar* name, const xmlChar** atts) noexcept {
    inCallback<callbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        if (handOverStandIn(&self->base, ctxt) < 0) {
            stopParse(self, ctxt);
            return;
        }
        xmlNode* parent = ctxt->node;
        // libxml2's SAX1 tree builder (HTML's) makes a new element the document's root as well when the document
        // has no child, which is so once Python code moved the root element into another document: a
        // placeholder child keeps it below its parent alone
        xmlDoc* doc = ctxt->myDoc;
        xmlNode* placeholder = nullptr;
        if (parent && doc && !doc->children) {
            if (!(placeholder = xmlNewDocComment(doc, reinterpret_cast<const xmlChar*>("")))) {
                raiseNoMemory();
                stopParse(self, ctxt);
                return;
            }
            xmlAddChild(reinterpret_cast<xmlNode*>(doc), placeholder);
        }
        if (self->origStartElement) self->origStartElement(ctx, name, atts);
        if (placeholder) {
            xmlUnlinkNode(placeholder);
            freeXmlNode(placeholder);
        }
        xmlNode* node = ctxt->node;
        if (!node || node == parent || node->type != XML_ELEMENT_NODE) return;
        // the SAX1 builder makes the nodes of attribute values in the parse's document, also where the element
        // went into another one (below an open element that Python code moved there)
        if (node->doc != doc)
            for (xmlAttr* a = node->properties; a; a = a->next) xmlSetListDoc(a->children, node->doc);
        if (!reportsEvents(self, ctxt)) return;
        if (eventStart(self, ctxt, node, 0, nullptr) < 0) stopParse(self, ctxt);
        forgetCachedTextLength(ctxt);
    });
}

// Where libxml2 put the comment or processing instruction it has just added.
xmlNode* lastAddedNode(xmlParserCtxt* ctxt) noexcept {
    xmlDoc* doc = ctxt->myDoc;
    if (ctxt->inSubset == 1) return doc && doc->intSubset ? doc->intSubset->last : nullptr;
    if (ctxt->inSubset == 2) return doc && doc->extSubset ? doc->extSubset->last : nullptr;
    xmlNode* current = ctxt->node;
    if (!current) return doc ? doc->last : nullptr;
    if (current->type == XML_ELEMENT_NODE) return current->last;
    return current->parent ? current->parent->last : current->next;
}

void pushAddedNodeEvent(KruxSaxParserContext* self, xmlParserCtxt* ctxt, PyObject* name, int type) noexcept {
    xmlNode* node = lastAddedNode(ctxt);
    if (!node || node->type != type) return;
    if (saxContextOps(self)->pushEvent(self, name, node) < 0) stopParse(self, ctxt);
    forgetCachedTextLength(ctxt);
}

void handleSaxComment(void* ctx, const xmlChar* value) noexcept {
    inCallback<callbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        if (handOverStandIn(&self->base, ctxt) < 0) {
            stopParse(self, ctxt);
            return;
        }
        if (self->origComment) self->origComment(ctx, value);
        if (reportsEvents(self, ctxt)) pushAddedNodeEvent(self, ctxt, arboNames.comment, XML_COMMENT_NODE);
    });
}

void handleSaxPIEvent(void* ctx, const xmlChar* target, const xmlChar* data) noexcept {
    inCallback<callbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        if (handOverStandIn(&self->base, ctxt) < 0) {
            stopParse(self, ctxt);
            return;
        }
        if (self->origProcessingInstruction) self->origProcessingInstruction(ctx, target, data);
        if (reportsEvents(self, ctxt)) pushAddedNodeEvent(self, ctxt, arboNames.pi, XML_PI_NODE);
    });
}

// ---- target mode ---------------------------------------------------------------------------------------

// Calls the target's start; an element it returns gets the source line (also past the 16 bits of libxml2's
// line field).
PyObject* callTargetStart(KruxSaxParserTarget* target, xmlParserCtxt* ctxt, PyObject* tag, PyObject* attrib,
                          PyObject* nsmap) noexcept {
    PyObject* result = target->ops->handleStart(target, tag, attrib, nsmap);
    if (result && result != Py_None && ctxt->input && isElement(result)) {
        xmlNode* node = reinterpret_cast<KruxElement*>(result)->node;
        if (node) compat::setElementLine(node, ctxt->input->line);
    }
    return result;
}

int pushTargetStartEvent(KruxSaxParserContext* self, xmlParserCtxt* ctxt, const xmlChar* href, const xmlChar* name,
                         PyObject* value) noexcept {
    if (!(self->eventFilter & kEventStart) || !tagPasses(self, ctxt, href, name)) return 0;
    return appendEvent(self, arboNames.start, value);
}

int pushTargetEndEvent(KruxSaxParserContext* self, xmlParserCtxt* ctxt, const xmlChar* href, const xmlChar* name,
                       PyObject* value) noexcept {
    if (!(self->eventFilter & kEventEnd) || !tagPasses(self, ctxt, href, name)) return 0;
    return appendEvent(self, arboNames.end, value);
}

// A start tag's attribute value for a target, as the tree's attribute reads it: with references kept, libxml2
// gives the value as it gives it to the tree builder ("&#38;" for an '&' of the text, "&name;" for a kept
// reference), which a target gets decoded, the references replaced by their text. The references were charged
// where the tag stands (chargeKeptReferences), as for decodedNamespaceUri. nullptr with an exception.
PyObject* targetAttributeValue(KruxSaxParserContext* self, xmlParserCtxt* ctxt, const xmlChar* value,
                               const xmlChar* end) noexcept {
    Py_ssize_t length = value && end > value ? end - value : 0;
    if (!length) return newRef(arboNames.empty);
    const char* text = reinterpret_cast<const char*>(value);
    if (ctxt->replaceEntities || !std::memchr(text, '&', static_cast<size_t>(length)))
        return PyUnicode_DecodeUTF8(text, length, "strict");
    MemoryWatch watch;
    int charged = std::exchange(self->base.fullyChargedDepth, ctxt->depth - 1);
    xmlChar* decoded = xmlStringLenDecodeEntities(ctxt, value, static_cast<int>(length), XML_SUBSTITUTE_REF, 0, 0, 0);
    self->base.fullyChargedDepth = charged;
    if (!decoded) {
        if (watch.ranOut()) return raiseNoMemory();
        return PyUnicode_DecodeUTF8(text, length, "strict");  // (a parse error: the value as libxml2 gave it)
    }
    PyObject* result = funicode(decoded);
    xmlFree(decoded);
    return result;
}

int targetStart(KruxSaxParserContext* self, xmlParserCtxt* ctxt, const xmlChar* localname, const xmlChar* uri,
                int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                const xmlChar** attributes) noexcept {
    int filter = self->eventFilter;
    KruxSaxParserTarget* target = targetOf(self);
    int bits = target->eventBits;
    Ref<> declared = none();
    if (nbNamespaces > 0) {
        declared = steal(buildPrefixUriList(self, nbNamespaces, namespaces));
        if (!declared) return -1;
        if ((filter & kEventStartNs) && appendStartNsEvents(self, declared.get()) < 0) return -1;
        if (bits & kTargetStartNs) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(declared.get()); ++i) {
                PyObject* pair = PyList_GET_ITEM(declared.get(), i);
                Ref<> ignored = steal(target->ops->handleStartNs(target, PyTuple_GET_ITEM(pair, 0),
                                                                 PyTuple_GET_ITEM(pair, 1)));
                if (!ignored) return -1;
            }
        }
    }
    Ref<> value = none();
    if (bits & kTargetStart) {
        // attributes libxml2 added from DTD defaults come last; they count only when asked for
        int count = nbAttributes;
        if (nbDefaulted > 0 && !(ctxt->loadsubset & XML_COMPLETE_ATTRS)) count -= nbDefaulted;
        Ref<> attrib;
        if (count <= 0) {
            attrib = borrow(moduleEmptyAttribMapping());
        } else {
            attrib = steal(PyDict_New());
            if (!attrib) return -1;
            for (int i = 0; i < count; ++i) {
                const xmlChar** a = attributes + 5 * i;  // localname, prefix, URI, value, value end
                Ref<> key = steal(sharedNamespacedName(self->base.tagTexts, a[2], a[0]));
                if (!key) return -1;
                Ref<> text = steal(targetAttributeValue(self, ctxt, a[3], a[4]));
                if (!text || PyDict_SetItem(attrib.get(), key.get(), text.get()) < 0) return -1;
            }
        }
        Ref<> nsmap;
        if (declared.get() == Py_None) {
            nsmap = borrow(moduleEmptyAttribMapping());
        } else {
            nsmap = steal(PyDict_New());
            if (!nsmap) return -1;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(declared.get()); ++i) {
                PyObject* pair = PyList_GET_ITEM(declared.get(), i);
                if (PyDict_SetItem(nsmap.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0) return -1;
            }
        }
        Ref<> tag = steal(sharedNamespacedName(self->base.tagTexts, uri, localname));
        if (!tag || !attrib.get()) return -1;
        value = steal(callTargetStart(target, ctxt, tag.get(), attrib.get(), nsmap.get()));
        if (!value) return -1;
    }
    if (((bits & kTargetEndNs) || (filter & kEventEndNs)) && PyList_Append(self->nsStack, declared.get()) < 0)
        return -1;
    return pushTargetStartEvent(self, ctxt, uri, localname, value.get());
}

int targetStartNoNs(KruxSaxParserContext* self, xmlParserCtxt* ctxt, const xmlChar* name,
                    const xmlChar** atts) noexcept {
    KruxSaxParserTarget* target = targetOf(self);
    Ref<> attrib;
    if (!atts) {
        attrib = borrow(moduleEmptyAttribMapping());
    } else {
        attrib = steal(PyDict_New());
        if (!attrib) return -1;
        for (const xmlChar** a = atts; a[0]; a += 2) {
            Ref<> key = steal(funicode(a[0]));
            Ref<> text = steal(key ? textOrEmpty(a[1]) : nullptr);
            if (!text || PyDict_SetItem(attrib.get(), key.get(), text.get()) < 0) return -1;
        }
    }
    Ref<> tag = steal(funicode(name));
    if (!tag || !attrib.get()) return -1;
    Ref<> value = steal(callTargetStart(target, ctxt, tag.get(), attrib.get(), moduleEmptyAttribMapping()));
    if (!value) return -1;
    return pushTargetStartEvent(self, ctxt, nullptr, name, value.get());
}

int targetEnd(KruxSaxParserContext* self, xmlParserCtxt* ctxt, const xmlChar* uri, const xmlChar* localname,
              bool withNs) noexcept {
    KruxSaxParserTarget* target = targetOf(self);
    Ref<> value = none();
    if (target->eventBits & kTargetEnd) {
        Ref<> tag = steal(sharedNamespacedName(self->base.tagTexts, uri, localname));
        if (!tag) return -1;
        value = steal(target->ops->handleEnd(target, tag.get()));
        if (!value) return -1;
    }
    if (pushTargetEndEvent(self, ctxt, uri, localname, value.get()) < 0) return -1;
    return withNs ? pushNsEndEvents(self) : 0;
}

// The target callbacks: every one returns at once after a stop or a stored exception, so that the
// target hears nothing after its own failure.
KruxSaxParserContext* targetCallbackContext(xmlParserCtxt* ctxt) noexcept {
    KruxSaxParserContext* self = callbackContext(ctxt);
    if (!self || !targetOf(self) || hasStoredException(self)) return nullptr;
    return self;
}

void handleSaxTargetStart(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                          int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                          const xmlChar** attributes) noexcept {
    inCallback<targetCallbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        StartTagUris uris;
        if (uris.decode(ctxt, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                        attributes) < 0)
            return;
        if (targetStart(self, ctxt, localname, uris.uri, nbNamespaces, uris.namespaces, nbAttributes, nbDefaulted,
                        uris.attributes) < 0)
            stopParse(self, ctxt);
    });
}

void handleSaxTargetStartNoNs(void* ctx, const xmlChar* name, const xmlChar** atts) noexcept {
    inCallback<targetCallbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        if (targetStartNoNs(self, ctxt, name, atts) < 0) stopParse(self, ctxt);
    });
}

void handleSaxEnd(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) noexcept {
    inCallback<callbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        if (handOverStandIn(&self->base, ctxt) < 0) {
            stopParse(self, ctxt);
            return;
        }
        if (!targetOf(self)) {
            xmlNode* closing = ctxt->node;
            if (self->origEndElementNs) self->origEndElementNs(ctx, localname, prefix, uri);
            if (!reportsEvents(self, ctxt)) return;
            if (eventEnd(self, closing, true) < 0) stopParse(self, ctxt);
            forgetCachedTextLength(ctxt);
            return;
        }
        if (hasStoredException(self)) return;
        const xmlChar* decoded = decodedEndTagUri(ctxt, uri);
        if (compat::ctxtIsStopped(ctxt)) return;  // a reference in it refused
        if (targetEnd(self, ctxt, decoded, localname, true) < 0) stopParse(self, ctxt);
    });
}

void handleSaxEndNoNs(void* ctx, const xmlChar* name) noexcept {
    inCallback<callbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        if (handOverStandIn(&self->base, ctxt) < 0) {
            stopParse(self, ctxt);
            return;
        }
        if (!targetOf(self)) {
            xmlNode* closing = ctxt->node;
            if (self->origEndElement) self->origEndElement(ctx, name);
            if (!reportsEvents(self, ctxt)) return;
            if (eventEnd(self, closing, false) < 0) stopParse(self, ctxt);
            forgetCachedTextLength(ctxt);
            return;
        }
        if (hasStoredException(self)) return;
        if (targetEnd(self, ctxt, nullptr, name, false) < 0) stopParse(self, ctxt);
    });
}

void handleSaxData(void* ctx, const xmlChar* ch, int len) noexcept {
    inCallback<targetCallbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        // (an empty CDATA section is data(''), as it is the empty text of a tree)
        Ref<> text = steal(len > 0 ? PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(ch), len, "strict")
                                   : newRef(arboNames.empty));
        KruxSaxParserTarget* target = targetOf(self);
        if (!text || target->ops->handleData(target, text.get()) < 0) stopParse(self, ctxt);
    });
}

void handleSaxTargetDoctype(void* ctx, const xmlChar* name, const xmlChar* publicId, const xmlChar* systemId) noexcept {
    // The declarations that follow (entities, parameter entities) are kept in the parse's own document
    // type node, which the target never sees but later references are resolved through.
    xmlSAX2InternalSubset(ctx, name, publicId, systemId);
    inCallback<targetCallbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        Ref<> root = steal(funicode(name));
        Ref<> pub = steal(root ? funicode(publicId) : nullptr);
        Ref<> sys = steal(pub ? funicode(systemId) : nullptr);
        KruxSaxParserTarget* target = targetOf(self);
        if (!sys || target->ops->handleDoctype(target, root.get(), pub.get(), sys.get()) < 0) stopParse(self, ctxt);
    });
}

void handleSaxTargetPI(void* ctx, const xmlChar* piTarget, const xmlChar* data) noexcept {
    inCallback<targetCallbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        Ref<> name = steal(funicode(piTarget));
        Ref<> text = steal(name ? textOrEmpty(data) : nullptr);
        KruxSaxParserTarget* target = targetOf(self);
        Ref<> value = steal(text ? target->ops->handlePi(target, name.get(), text.get()) : nullptr);
        if (!value || ((self->eventFilter & kEventPi) && appendEvent(self, arboNames.pi, value.get()) < 0))
            stopParse(self, ctxt);
    });
}

void handleSaxTargetComment(void* ctx, const xmlChar* value) noexcept {
    inCallback<targetCallbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        Ref<> text = steal(textOrEmpty(value));
        KruxSaxParserTarget* target = targetOf(self);
        Ref<> result = steal(text ? target->ops->handleComment(target, text.get()) : nullptr);
        if (!result || ((self->eventFilter & kEventComment) && appendEvent(self, arboNames.comment, result.get()) < 0))
            stopParse(self, ctxt);
    });
}

// Target mode with a tag filter: the filter's names are resolved in the parse dictionary when the
// document starts, as event mode resolves them in the new document's dictionary.
void handleSaxTargetStartDocument(void* ctx) noexcept {
    inCallback<callbackContext>(ctx, [&](KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
        if (self->origStartDocument) self->origStartDocument(ctx);
        KruxMultiTagMatcher* matcher = matcherOf(self);
        if (!matcher || ctxt != self->base.parserCtxt || hasStoredException(self)) return;
        if (cacheTagsInDict(matcher, ctxt->dict) < 0) stopParse(self, ctxt);
    });
}

// ---- HTML input ------------------------------------------------------------------------------------------

// An HTML parse repairs what it could not decode before the tree builder sees it (installHtmlUtf8Guard);
// the handlers of events and targets go behind the same repair, so that they see what the tree holds.
template <charactersSAXFunc Next>
void htmlCharacters(void* ctx, const xmlChar* ch, int len) noexcept {
    htmlUtf8Characters(ctx, ch, len, Next);
}
template <commentSAXFunc Next>
void htmlComment(void* ctx, const xmlChar* value) noexcept {
    htmlUtf8Comment(ctx, value, Next);
}
template <processingInstructionSAXFunc Next>
void htmlProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) noexcept {
    htmlUtf8ProcessingInstruction(ctx, target, data, Next);
}
template <internalSubsetSAXFunc Next>
void htmlInternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId) noexcept {
    htmlUtf8InternalSubset(ctx, name, externalId, systemId, Next);
}
template <startElementSAXFunc Next>
void htmlStartElement(void* ctx, const xmlChar* name, const xmlChar** atts) noexcept {
    htmlUtf8StartElement(ctx, name, atts, Next);
}

// ---- _SaxParserContext operations ------------------------------------------------------------------------

void saxSetTargetObject(KruxSaxParserContext* self, PyObject* target) noexcept {
    Py_XSETREF(self->target, newRef(target));
}

void saxInstallTargetHandlers(KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
    xmlSAXHandler* sax = ctxt->sax;
    KruxSaxParserTarget* target = targetOf(self);
    if (!sax || !target) return;
    int bits = target->eventBits;
    bool sax2 = sax->initialized == XML_SAX2_MAGIC;
    bool html = ctxt->html != 0;
    self->origStartElementNs = nullptr;
    self->origStartElement = nullptr;
    sax->startElementNs = nullptr;
    sax->startElement = nullptr;
    if (bits & (kTargetStart | kTargetStartNs | kTargetEndNs)) {
        if (sax2) sax->startElementNs = handleSaxTargetStart;
        if (bits & kTargetStart)
            sax->startElement = html ? htmlStartElement<handleSaxTargetStartNoNs> : handleSaxTargetStartNoNs;
    }
    self->origEndElementNs = nullptr;
    self->origEndElement = nullptr;
    sax->endElementNs = nullptr;
    sax->endElement = nullptr;
    if (bits & (kTargetEnd | kTargetEndNs)) {
        if (sax2) sax->endElementNs = handleSaxEnd;
        if (bits & kTargetEnd) sax->endElement = handleSaxEndNoNs;
    }
    sax->characters = nullptr;
    sax->cdataBlock = nullptr;
    if (bits & kTargetData) sax->characters = sax->cdataBlock = html ? htmlCharacters<handleSaxData> : handleSaxData;
    if (bits & kTargetDoctype)
        sax->internalSubset = html ? htmlInternalSubset<handleSaxTargetDoctype> : handleSaxTargetDoctype;
    self->origProcessingInstruction = nullptr;
    if (bits & kTargetPi)
        sax->processingInstruction = html ? htmlProcessingInstruction<handleSaxTargetPI> : handleSaxTargetPI;
    else
        sax->processingInstruction = nullptr;
    self->origComment = nullptr;
    if (bits & kTargetComment)
        sax->comment = html ? htmlComment<handleSaxTargetComment> : handleSaxTargetComment;
    else
        sax->comment = nullptr;
    sax->reference = nullptr;
    ctxt->replaceEntities = 1;
    if (matcherOf(self) && (self->eventFilter & (kEventStart | kEventEnd))) {
        self->origStartDocument = sax->startDocument;
        sax->startDocument = handleSaxTargetStartDocument;
    }
}

void saxInstallEventHandlers(KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
    xmlSAXHandler* sax = ctxt->sax;
    if (!sax) return;
    int filter = self->eventFilter;
    bool html = ctxt->html != 0;
    self->origStartDocument = sax->startDocument;
    sax->startDocument = handleSaxStartDocument;
    // Element starts and ends are followed whatever the filter asks: every open element keeps a proxy
    // while Python code can reach the tree (see eventStart). Slots libxml2 leaves empty stay empty.
    self->origStartElementNs = sax->startElementNs;
    if (sax->startElementNs) sax->startElementNs = handleSaxStart;
    self->origStartElement = sax->startElement;
    if (sax->startElement) sax->startElement = html ? htmlStartElement<handleSaxStartNoNs> : handleSaxStartNoNs;
    self->origEndElementNs = sax->endElementNs;
    if (sax->endElementNs) sax->endElementNs = handleSaxEnd;
    self->origEndElement = sax->endElement;
    if (sax->endElement) sax->endElement = handleSaxEndNoNs;
    self->origComment = sax->comment;
    if ((filter & kEventComment) && sax->comment)
        sax->comment = html ? htmlComment<handleSaxComment> : handleSaxComment;
    self->origProcessingInstruction = sax->processingInstruction;
    if ((filter & kEventPi) && sax->processingInstruction)
        sax->processingInstruction = html ? htmlProcessingInstruction<handleSaxPIEvent> : handleSaxPIEvent;
}

PyObject* saxSetEventFilter(KruxSaxParserContext* self, PyObject* events, PyObject* tag) noexcept {
    int filter = buildParseEventFilter(events);
    if (filter < 0) return nullptr;
    Ref<> matcher = none();
    if (filter != 0 && tag != Py_None) {
        int star = PyUnicode_Check(tag) && PyUnicode_CompareWithASCIIString(tag, "*") == 0;
        if (!star) {
            matcher = steal(reinterpret_cast<PyObject*>(newMultiTagMatcher(tag)));
            if (!matcher) return nullptr;
        }
    }
    self->eventFilter = filter;
    Py_XSETREF(self->matcher, matcher.release());
    Py_RETURN_NONE;
}

int saxStartDocument(KruxSaxParserContext* self, xmlDoc* doc) noexcept {
    // libxml2's HTML push parser announces a document again when a chunk ended inside its DOCTYPE: that
    // is the document already held (a second holder would free it under the first).
    PyObject* held = self->base.document;
    if (held && held != Py_None && reinterpret_cast<KruxDocument*>(held)->xmlDocument == doc) return 0;
    // The parser stays referenced (the cycle parser -> context -> parser is collected): a later document
    // of the same pull parser belongs to it too, not to the thread's default parser.
    Ref<> document = steal(reinterpret_cast<PyObject*>(documentFactory(doc, self->parser ? self->parser : Py_None)));
    if (!document) return -1;
    Py_XSETREF(self->base.document, document.release());
    KruxMultiTagMatcher* matcher = matcherOf(self);
    if (matcher) return matcher->ops->cacheTags(matcher, reinterpret_cast<KruxDocument*>(self->base.document), 1);
    return 0;
}

int saxPushEvent(KruxSaxParserContext* self, PyObject* event, xmlNode* node) noexcept {
    PyObject* document = self->base.document;
    if (!document || document == Py_None) {
        PyErr_SetString(PyExc_AssertionError, msg::kNoDocument);
        return -1;
    }
    auto* doc = reinterpret_cast<KruxDocument*>(document);
    if (self->root == Py_None && doc->xmlDocument) {
        xmlNode* rootNode = xmlDocGetRootElement(doc->xmlDocument);
        if (rootNode) {
            PyObject* root = proxyOrPending(doc, rootNode);
            if (!root) return -1;
            if (noteEventItem(self, root) < 0) {
                Py_DECREF(root);
                return -1;
            }
            Py_SETREF(self->root, root);
        }
    }
    KruxDocument* owner = documentOf(self, node);
    if (!owner) return -1;
    Ref<> proxy = steal(proxyOrPending(owner, node));
    if (!proxy || noteEventItem(self, proxy.get()) < 0) return -1;
    return appendEvent(self, event, proxy.get());
}

int saxFlushEvents(KruxSaxParserContext* self) noexcept {
    bool endWanted = (self->eventFilter & kEventEnd) != 0;
    // innermost open element first, each followed by its end-ns events
    while (PyList_GET_SIZE(self->nodeStack) > 0) {
        Ref<> element = steal(compat::listPopLast(self->nodeStack));
        if (!element) return -1;
        xmlNode* node = nodeOfTaken(element.get());
        if (endWanted && node && nodePasses(self, node) && appendEvent(self, arboNames.end, element.get()) < 0)
            return -1;
        if (pushNsEndEvents(self) < 0) return -1;
    }
    Py_ssize_t before = -1;
    while (PyList_GET_SIZE(self->nsStack) && PyList_GET_SIZE(self->nsStack) != before) {
        before = PyList_GET_SIZE(self->nsStack);
        if (pushNsEndEvents(self) < 0) return -1;
    }
    return 0;
}

void saxStopOnPythonException(KruxSaxParserContext* self, xmlParserCtxt* ctxt) noexcept {
    haltParse(self, ctxt);
    KruxExceptionContext* exc = &self->base.base.base;
    exc->ops->storeRaised(exc);
}

// After a parse: what a document cut short left on the stacks must not reach the next one.
int saxCleanup(KruxParserContext* base) noexcept {
    int rc = parserContextOps.cleanup(base);
    KruxSaxParserContext* self = reinterpret_cast<KruxSaxParserContext*>(base);
    for (PyObject* stack : {self->nodeStack, self->nsStack})
        if (stack && PyList_SetSlice(stack, 0, PyList_GET_SIZE(stack), nullptr) < 0) rc = -1;
    Py_XSETREF(self->root, newRef(Py_None));
    return rc;
}

void saxLinkParserCtxt(KruxParserContext* base, xmlParserCtxt* ctxt) noexcept {
    parserContextOps.linkParserCtxt(base, ctxt);
    KruxSaxParserContext* self = reinterpret_cast<KruxSaxParserContext*>(base);
    if (targetOf(self))
        saxContextOps(self)->installTargetHandlers(self, ctxt);
    else if (self->eventFilter)
        saxContextOps(self)->installEventHandlers(self, ctxt);
}

}  // namespace

const SaxParserContextOps saxParserContextOps = {
    {
        parserContextOps.base,
        parserContextOps.copy,
        saxLinkParserCtxt,
        parserContextOps.resetParserCtxt,
        parserContextOps.prepare,
        saxCleanup,
        parserContextOps.handleParseResult,
        parserContextOps.handleParseResultDoc,
    },
    saxSetTargetObject,
    saxInstallTargetHandlers,
    saxInstallEventHandlers,
    saxSetEventFilter,
    saxStartDocument,
    saxPushEvent,
    saxFlushEvents,
    saxStopOnPythonException,
};

// ---- _SaxParserContext object protocol -------------------------------------------------------------

PyObject* saxContextNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // the _ParserContext part (resolver context, log, lock); no argument is needed to make one
    Ref<> op = steal(KruxParserContextType.tp_new(type, args, kwargs));
    if (!op) return nullptr;
    KruxSaxParserContext* self = asSax(op.get());
    self->base.base.base.ops = &saxParserContextOps.base.base;
    self->target = newRef(Py_None);
    self->parser = newRef(Py_None);
    self->root = newRef(Py_None);
    self->matcher = newRef(Py_None);
    self->eventFilter = 0;
    if (!(self->nsStack = PyList_New(0)) || !(self->nodeStack = PyList_New(0))) return nullptr;
    self->eventsIterator = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxParseEventsIteratorType));
    if (!self->eventsIterator) return nullptr;
    return op.release();
}

int saxContextInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* parser;
    if (oneTupleArgument("_SaxParserContext", "parser", args, kwargs, &parser) < 0) return -1;
    if (parser != Py_None && !isParser(parser)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "parser", "krux.arbo._BaseParser", Py_TYPE(parser)->tp_name);
        return -1;
    }
    Py_XSETREF(asSax(op)->parser, newRef(parser));
    return 0;
}

int saxContextTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxSaxParserContext* self = asSax(op);
    Py_VISIT(self->target);
    Py_VISIT(self->parser);
    Py_VISIT(self->nsStack);
    Py_VISIT(self->nodeStack);
    Py_VISIT(self->eventsIterator);
    Py_VISIT(self->root);
    Py_VISIT(self->matcher);
    return parserContextTraverse(op, visit, arg);
}

// The libxml2 context must forget a document its document object is about to take away.
void forgetOwnedDocument(KruxSaxParserContext* self) noexcept {
    xmlParserCtxt* ctxt = self->base.parserCtxt;
    PyObject* document = self->base.document;
    if (ctxt && ctxt->myDoc && document && document != Py_None &&
        reinterpret_cast<KruxDocument*>(document)->xmlDocument == ctxt->myDoc) {
        dropIdRefRecords(ctxt->myDoc);
        ctxt->myDoc = nullptr;
    }
}

int saxContextClearSlot(PyObject* op) noexcept {
    KruxSaxParserContext* self = asSax(op);
    // a pull parser dropped in the middle of a document is collected as a cycle with its context
    forgetOwnedDocument(self);
    Py_CLEAR(self->target);
    Py_CLEAR(self->parser);
    Py_CLEAR(self->nsStack);
    Py_CLEAR(self->nodeStack);
    Py_CLEAR(self->eventsIterator);
    Py_CLEAR(self->root);
    Py_CLEAR(self->matcher);
    return parserContextClearSlot(op);
}

void saxContextDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    KruxSaxParserContext* self = asSax(op);
    Py_CLEAR(self->target);
    Py_CLEAR(self->parser);
    Py_CLEAR(self->nsStack);
    Py_CLEAR(self->nodeStack);
    Py_CLEAR(self->eventsIterator);
    Py_CLEAR(self->root);
    Py_CLEAR(self->matcher);
    parserContextDealloc(op);
}

PyTypeObject KruxSaxParserContextType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._SaxParserContext",
    .tp_basicsize = sizeof(KruxSaxParserContext),
    .tp_dealloc = saxContextDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "This class maps SAX2 events to parser target events.\n    ",
    .tp_traverse = saxContextTraverse,
    .tp_clear = saxContextClearSlot,
    .tp_base = &KruxParserContextType,
    .tp_init = saxContextInit,
    .tp_new = saxContextNew,
};

bool isSaxParserContext(const KruxParserContext* context) noexcept {
    return context && PyObject_TypeCheck(reinterpret_cast<PyObject*>(const_cast<KruxParserContext*>(context)),
                                         &KruxSaxParserContextType);
}

int checkOpenElements(KruxParserContext* context) noexcept {
    if (!parseKeepsGil(context) || !context->parserCtxt) return 0;
    auto* self = reinterpret_cast<KruxSaxParserContext*>(context);
    xmlParserCtxt* ctxt = context->parserCtxt;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self->nodeStack); ++i) {
        xmlNode* node = nodeOfTaken(PyList_GET_ITEM(self->nodeStack, i));
        // names and short texts libxml2 adds come from the parse dictionary: a document with another
        // one would free them as its own
        if (node && node->doc != ctxt->myDoc && (!node->doc || node->doc->dict != ctxt->dict)) {
            PyErr_SetString(PyExc_ValueError, msg::kOpenElementMoved);
            saxContextOps(self)->stopOnPythonException(self, ctxt);
            return -1;
        }
    }
    return 0;
}

PyObject* holdOpenElements(KruxParserContext* context) noexcept {
    if (!isSaxParserContext(context)) return newRef(Py_None);
    auto* self = reinterpret_cast<KruxSaxParserContext*>(context);
    if (!self->nodeStack || !PyList_Check(self->nodeStack)) return newRef(Py_None);
    return PyList_GetSlice(self->nodeStack, 0, PyList_GET_SIZE(self->nodeStack));
}

namespace {

// After the proxy of an element that started in the chunk could not be made (the parse ends with that failure): the
// events from the first whose element has no proxy yet go, as if the parse had stopped at its start tag.
void dropEventsFromFailure(KruxParseEventsIterator* iterator) noexcept {
    PyObject* events = iterator->events;
    if (!events) return;
    for (Py_ssize_t i = iterator->position; i < PyList_GET_SIZE(events); ++i) {
        PyObject* event = PyList_GET_ITEM(events, i);
        if (!eventHoldsPendingItem(event) || pendingProxyMade(PyTuple_GET_ITEM(event, 1))) continue;
        SavedError failure;  // (the making's, which the parse ends with)
        if (PyList_SetSlice(events, i, PyList_GET_SIZE(events), nullptr) < 0) PyErr_Clear();  // (they stay, pending)
        return;
    }
}

}  // namespace

int settleEventItems(KruxParserContext* context) noexcept {
    if (!isSaxParserContext(context)) return 0;
    auto* iterator = reinterpret_cast<KruxParseEventsIterator*>(
        reinterpret_cast<KruxSaxParserContext*>(context)->eventsIterator);
    if (!iterator) return 0;
    Ref<> keep = borrow(reinterpret_cast<PyObject*>(iterator));
    // every element started since: its proxy, in the order they started (their events then take them over)
    if (Ref<> made = Ref<>::steal(std::exchange(iterator->madeLater, nullptr))) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(made.get()); ++i) {
            Ref<> proxy = steal(proxyOfTaken(PyList_GET_ITEM(made.get(), i)));
            if (!proxy) {
                dropEventsFromFailure(iterator);
                return -1;
            }
        }
    }
    if (!iterator->mayHoldPending) return 0;
    Ref<> events = borrow(iterator->events);
    if (!events) return 0;
    // (what the code that runs reads or queues meanwhile moves the events along: those passed over here get their
    // proxies as they are read, and the hint stays)
    bool moved = false;
    for (Py_ssize_t i = iterator->position; i < PyList_GET_SIZE(events.get()); ++i) {
        if (!eventHoldsPendingItem(PyList_GET_ITEM(events.get(), i))) continue;
        Py_ssize_t size = PyList_GET_SIZE(events.get()), position = iterator->position;
        if (settleEventItem(events.get(), i) < 0) return -1;
        moved = moved || size != PyList_GET_SIZE(events.get()) || position != iterator->position;
    }
    if (!moved) iterator->mayHoldPending = false;
    return 0;
}

bool parseKeepsGil(const KruxParserContext* context) noexcept {
    if (!isSaxParserContext(context)) return false;
    auto* self = reinterpret_cast<const KruxSaxParserContext*>(context);
    return self->target == Py_None && self->eventFilter != 0;
}

PyObject* newEventParserContext(KruxBaseParser* parser, PyObject* target, PyObject* events) noexcept {
    Ref<> context;
    if (target != Py_None) {
        context = steal(newTargetParserContext(parser, target));
    } else {
        context = steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&KruxSaxParserContextType),
                                            reinterpret_cast<PyObject*>(parser)));
    }
    if (!context) return nullptr;
    if (events && events != Py_None) {
        int wanted = PyObject_IsTrue(events);
        if (wanted < 0) return nullptr;
        if (wanted) {
            PyObject *eventTypes, *tag;
            if (!PyTuple_Check(events) || !PyArg_ParseTuple(events, "OO", &eventTypes, &tag)) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "events to collect must be a pair");
                return nullptr;
            }
            KruxSaxParserContext* self = asSax(context.get());
            Ref<> done = steal(saxContextOps(self)->setEventFilter(self, eventTypes, tag));
            if (!done) return nullptr;
        }
    }
    return context.release();
}

// ---- TreeBuilder -------------------------------------------------------------------------------------------

namespace {

struct KruxTreeBuilder;

/// C operations of TreeBuilder: the target's, then its own.
struct TreeBuilderOps {
    SaxParserTargetOps base;
    int (*flush)(KruxTreeBuilder* self);  /// 0, or -1 with an exception set
};

struct KruxTreeBuilder {
    KruxSaxParserTarget base;
    PyObject* parser;                /// strong: parser for new root elements, or None
    PyObject* customElementFactory;  /// strong: callable (tag, attrib) -> element, or None
    PyObject* commentFactory;        /// strong: callable (text) -> comment
    PyObject* piFactory;             /// strong: callable (target, data) -> processing instruction
    PyObject* data;                  /// strong: list of text pieces not yet placed
    PyObject* elementStack;          /// strong: list of the open elements, innermost last
    PyObject* last;                  /// strong: the node pending text attaches to, or None
    PyObject* root;                  /// strong: the latest top-level element (a document's root), or None
    int inTail;                      /// pending text is last's tail (1) or its text (0)
    int insertComments;
    int insertPis;
};

KruxTreeBuilder* asBuilder(PyObject* op) noexcept { return reinterpret_cast<KruxTreeBuilder*>(op); }
KruxTreeBuilder* asBuilder(KruxSaxParserTarget* t) noexcept { return reinterpret_cast<KruxTreeBuilder*>(t); }
const TreeBuilderOps* builderOps(KruxTreeBuilder* self) noexcept {
    return reinterpret_cast<const TreeBuilderOps*>(self->base.ops);
}

int builderFlush(KruxTreeBuilder* self) noexcept {
    Py_ssize_t pieces = self->data && PyList_Check(self->data) ? PyList_GET_SIZE(self->data) : 0;
    if (pieces == 0) return 0;
    if (self->last != Py_None) {
        Ref<> text;
        if (pieces == 1 && PyUnicode_CheckExact(PyList_GET_ITEM(self->data, 0))) {
            text = borrow(PyList_GET_ITEM(self->data, 0));
        } else {
            text = steal(PyUnicode_Join(arboNames.empty, self->data));
            if (!text) return -1;
        }
        Ref<> last = borrow(self->last);
        const char* attribute = self->inTail ? "tail" : "text";
        if (assertionsEnabled) {
            Ref<> current = steal(PyObject_GetAttrString(last.get(), attribute));
            if (!current) return -1;
            if (current.get() != Py_None) {
                PyErr_SetString(PyExc_AssertionError, self->inTail ? msg::kInternalTail : msg::kInternalText);
                return -1;
            }
        }
        if (PyObject_SetAttrString(last.get(), attribute, text.get()) < 0) return -1;
    }
    // the list object stays the same: emptied in place
    return PyList_SetSlice(self->data, 0, PyList_GET_SIZE(self->data), nullptr);
}

// The top of the element stack (borrowed), or nullptr when it is empty.
PyObject* openParent(KruxTreeBuilder* self) noexcept {
    Py_ssize_t size = PyList_GET_SIZE(self->elementStack);
    return size ? PyList_GET_ITEM(self->elementStack, size - 1) : nullptr;
}

// Appends node to the innermost open element, when there is one.
int appendToOpenParent(KruxTreeBuilder* self, PyObject* node) noexcept {
    Ref<> parent = borrow(openParent(self));
    if (!parent) return 0;
    auto* p = reinterpret_cast<KruxElement*>(parent.get());
    auto* child = reinterpret_cast<KruxElement*>(node);
    if (assertValidNode(p) < 0 || assertValidNode(child) < 0) return -1;
    DeferredRefs deferred;  // dropped after the guards are given back
    DocumentEdits editing;  // the factory's elements may belong to any document
    if (editing.cover({p, child}) < 0) return -1;
    if (assertValidNode(p) < 0 || assertValidNode(child) < 0) return -1;  // waiting ran other threads
    return appendChild(p, child, deferred);
}

int requireElement(PyObject* node) noexcept {
    if (isElement(node)) return 0;
    PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(node)->tp_name, KruxElementType.tp_name);
    return -1;
}

// The namespace mapping for element creation, where the default namespace has the prefix None: parse
// events name it "" (new reference).
PyObject* creationNsmap(PyObject* nsmap) noexcept {
    if (!PyDict_Check(nsmap)) return newRef(nsmap);
    PyObject* uri = PyDict_GetItemWithError(nsmap, arboNames.empty);  // borrowed
    if (!uri) return PyErr_Occurred() ? nullptr : newRef(nsmap);
    Ref<> copy = steal(PyDict_Copy(nsmap));
    if (!copy || PyDict_SetItem(copy.get(), Py_None, uri) < 0 || PyDict_DelItem(copy.get(), arboNames.empty) < 0)
        return nullptr;
    return copy.release();
}

PyObject* builderHandleStart(KruxSaxParserTarget* target, PyObject* tag, PyObject* attrib, PyObject* nsmap) noexcept {
    KruxTreeBuilder* self = asBuilder(target);
    if (builderOps(self)->flush(self) < 0) return nullptr;
    Ref<> element;
    Ref<> parent = borrow(openParent(self));
    if (self->customElementFactory == Py_None) {
        Ref<> namespaces = steal(creationNsmap(nsmap));
        if (!namespaces) return nullptr;
        if (parent)
            element = steal(reinterpret_cast<PyObject*>(makeSubElement(
                reinterpret_cast<KruxElement*>(parent.get()), tag, Py_None, Py_None, attrib, namespaces.get())));
        else
            element = steal(reinterpret_cast<PyObject*>(
                makeElement(tag, nullptr, self->parser, Py_None, Py_None, attrib, namespaces.get())));
        if (!element) return nullptr;
    } else {
        element = steal(PyObject_CallFunctionObjArgs(self->customElementFactory, tag, attrib, nullptr));
        if (!element || requireElement(element.get()) < 0 || appendToOpenParent(self, element.get()) < 0)
            return nullptr;
    }
    if (PyList_Append(self->elementStack, element.get()) < 0) return nullptr;
    if (!parent) Py_SETREF(self->root, newRef(element.get()));
    Py_SETREF(self->last, newRef(element.get()));
    self->inTail = 0;
    return element.release();
}

PyObject* builderHandleEnd(KruxSaxParserTarget* target, PyObject*) noexcept {
    KruxTreeBuilder* self = asBuilder(target);
    if (builderOps(self)->flush(self) < 0) return nullptr;
    Py_ssize_t size = PyList_GET_SIZE(self->elementStack);
    if (size == 0) {
        PyErr_SetString(PyExc_IndexError, "pop from empty list");
        return nullptr;
    }
    Ref<> element = borrow(PyList_GET_ITEM(self->elementStack, size - 1));
    if (PyList_SetSlice(self->elementStack, size - 1, size, nullptr) < 0) return nullptr;
    Py_SETREF(self->last, newRef(element.get()));
    self->inTail = 1;
    return element.release();
}

int builderHandleData(KruxSaxParserTarget* target, PyObject* data) noexcept {
    return PyList_Append(asBuilder(target)->data, data);
}

// A comment or processing instruction made by its factory, inserted when the flag says so.
PyObject* insertMadeNode(KruxTreeBuilder* self, Ref<> node, int insert) noexcept {
    if (!node || !insert) return node.release();
    if (builderOps(self)->flush(self) < 0 || requireElement(node.get()) < 0) return nullptr;
    if (appendToOpenParent(self, node.get()) < 0) return nullptr;
    Py_SETREF(self->last, newRef(node.get()));
    self->inTail = 1;
    return node.release();
}

PyObject* builderHandlePi(KruxSaxParserTarget* target, PyObject* piTarget, PyObject* data) noexcept {
    KruxTreeBuilder* self = asBuilder(target);
    Ref<> pi = steal(PyObject_CallFunctionObjArgs(self->piFactory, piTarget, data, nullptr));
    return insertMadeNode(self, std::move(pi), self->insertPis);
}

PyObject* builderHandleComment(KruxSaxParserTarget* target, PyObject* text) noexcept {
    KruxTreeBuilder* self = asBuilder(target);
    Ref<> comment = steal(PyObject_CallOneArg(self->commentFactory, text));
    return insertMadeNode(self, std::move(comment), self->insertComments);
}

const TreeBuilderOps treeBuilderOps = {
    {
        builderHandleStart,
        builderHandleEnd,
        builderHandleData,
        saxParserTargetOps.handleDoctype,
        builderHandlePi,
        builderHandleComment,
        saxParserTargetOps.handleStartNs,
        saxParserTargetOps.handleEndNs,
    },
    builderFlush,
};

// ---- TreeBuilder object protocol and Python methods ------------------------------------------------

PyObject* builderNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxTreeBuilder* self = asBuilder(op);
    self->base.ops = &treeBuilderOps.base;
    self->base.eventBits = 0;
    PyObject** fields[] = {&self->parser, &self->customElementFactory, &self->commentFactory, &self->piFactory,
                           &self->data,   &self->elementStack,         &self->last,           &self->root};
    for (PyObject** f : fields) *f = newRef(Py_None);
    return op;
}

int builderTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxTreeBuilder* self = asBuilder(op);
    Py_VISIT(self->parser);
    Py_VISIT(self->customElementFactory);
    Py_VISIT(self->commentFactory);
    Py_VISIT(self->piFactory);
    Py_VISIT(self->data);
    Py_VISIT(self->elementStack);
    Py_VISIT(self->last);
    Py_VISIT(self->root);
    return 0;
}

int builderClear(PyObject* op) noexcept {
    KruxTreeBuilder* self = asBuilder(op);
    Py_CLEAR(self->parser);
    Py_CLEAR(self->customElementFactory);
    Py_CLEAR(self->commentFactory);
    Py_CLEAR(self->piFactory);
    Py_CLEAR(self->data);
    Py_CLEAR(self->elementStack);
    Py_CLEAR(self->last);
    Py_CLEAR(self->root);
    return 0;
}

// The state of a builder that never ran __init__ (made by __new__ alone) cannot build: refuse it.
int builderReady(KruxTreeBuilder* self) noexcept {
    if (self->data && PyList_Check(self->data) && self->elementStack && PyList_Check(self->elementStack)) return 0;
    PyErr_SetString(PyExc_TypeError, "TreeBuilder.__init__() was not called");
    return -1;
}

int builderInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"element_factory", "parser", "comment_factory", "pi_factory",
                                         "insert_comments", "insert_pis"};
    PyObject* v[6] = {Py_None, Py_None, Py_None, Py_None, Py_True, Py_True};
    if (parseTupleArguments(signature("TreeBuilder", kwlist, 0, 0), args, kwargs, v) < 0) return -1;
    PyObject *elementFactory = v[0], *parser = v[1], *commentFactory = v[2], *piFactory = v[3], *insertComments = v[4];
    PyObject *insertPis = v[5];
    if (parser != Py_None && !isParser(parser)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "parser", "krux.arbo._BaseParser", Py_TYPE(parser)->tp_name);
        return -1;
    }
    int comments = PyObject_IsTrue(insertComments);
    int pis = comments < 0 ? -1 : PyObject_IsTrue(insertPis);
    if (pis < 0) return -1;
    PyObject* module = arboModule();
    Ref<> comment = borrow(commentFactory);
    Ref<> pi = borrow(piFactory);
    if (comment.get() == Py_None) comment = steal(module ? PyObject_GetAttrString(module, "Comment") : nullptr);
    if (!comment) return -1;
    if (pi.get() == Py_None) pi = steal(module ? PyObject_GetAttrString(module, "ProcessingInstruction") : nullptr);
    if (!pi) return -1;
    Ref<> data = steal(PyList_New(0));
    Ref<> stack = steal(PyList_New(0));
    if (!data || !stack) return -1;
    KruxTreeBuilder* self = asBuilder(op);
    self->base.eventBits = kTargetStart | kTargetEnd | kTargetData | kTargetPi | kTargetComment;
    Py_XSETREF(self->parser, newRef(parser));
    Py_XSETREF(self->customElementFactory, newRef(elementFactory));
    Py_XSETREF(self->commentFactory, comment.release());
    Py_XSETREF(self->piFactory, pi.release());
    Py_XSETREF(self->data, data.release());
    Py_XSETREF(self->elementStack, stack.release());
    Py_XSETREF(self->last, newRef(Py_None));
    Py_XSETREF(self->root, newRef(Py_None));
    self->inTail = 0;
    self->insertComments = comments;
    self->insertPis = pis;
    return 0;
}

PyObject* builderStartMethod(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"tag", "attrs", "nsmap"};
    PyObject* values[] = {nullptr, nullptr, Py_None};
    if (parseArguments(signature("start", names, 3, 2), args, nargs, kwnames, values) < 0) return nullptr;
    KruxTreeBuilder* self = asBuilder(op);
    if (builderReady(self) < 0) return nullptr;
    PyObject* nsmap = values[2] == Py_None ? moduleEmptyAttribMapping() : values[2];
    return self->base.ops->handleStart(&self->base, values[0], values[1], nsmap);
}

PyObject* builderEndMethod(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"tag"};
    PyObject* values[] = {nullptr};
    if (parseArguments(signature("end", names, 1, 1), args, nargs, kwnames, values) < 0) return nullptr;
    KruxTreeBuilder* self = asBuilder(op);
    if (builderReady(self) < 0) return nullptr;
    Ref<> element = steal(self->base.ops->handleEnd(&self->base, values[0]));
    if (!element || !assertionsEnabled) return element.release();
    Ref<> closedTag = steal(PyObject_GetAttrString(element.get(), "tag"));
    if (!closedTag) return nullptr;
    int same = PyObject_RichCompareBool(closedTag.get(), values[0], Py_EQ);
    if (same < 0) return nullptr;
    if (!same) {
        Ref<> expected = steal(PyObject_Str(closedTag.get()));
        Ref<> got = steal(expected ? PyObject_Str(values[0]) : nullptr);
        if (got) PyErr_Format(PyExc_AssertionError, msg::kEndTagMismatch, expected.get(), got.get());
        return nullptr;
    }
    return element.release();
}

PyObject* builderDataMethod(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"data"};
    PyObject* values[] = {nullptr};
    if (parseArguments(signature("data", names, 1, 1), args, nargs, kwnames, values) < 0) return nullptr;
    KruxTreeBuilder* self = asBuilder(op);
    if (builderReady(self) < 0 || self->base.ops->handleData(&self->base, values[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* builderPiMethod(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"target", "data"};
    PyObject* values[] = {nullptr, Py_None};
    if (parseArguments(signature("pi", names, 2, 1), args, nargs, kwnames, values) < 0) return nullptr;
    KruxTreeBuilder* self = asBuilder(op);
    if (builderReady(self) < 0) return nullptr;
    return self->base.ops->handlePi(&self->base, values[0], values[1]);
}

PyObject* builderCommentMethod(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"comment"};
    PyObject* values[] = {nullptr};
    if (parseArguments(signature("comment", names, 1, 1), args, nargs, kwnames, values) < 0) return nullptr;
    KruxTreeBuilder* self = asBuilder(op);
    if (builderReady(self) < 0) return nullptr;
    return self->base.ops->handleComment(&self->base, values[0]);
}

int raiseSyntaxAssertion(const char* message) noexcept {
    PyObject* module = arboModule();
    Ref<> cls = steal(module ? PyObject_GetAttrString(module, "XMLSyntaxAssertionError") : nullptr);
    if (!cls) return -1;
    Ref<> exc = steal(PyObject_CallFunction(cls.get(), "s", message));
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return -1;
}

PyObject* builderCloseMethod(PyObject* op, PyObject*) noexcept {
    KruxTreeBuilder* self = asBuilder(op);
    if (builderReady(self) < 0) return nullptr;
    if (PyList_GET_SIZE(self->elementStack) > 0) {
        raiseSyntaxAssertion(msg::kMissingEndTags);
        return nullptr;
    }
    // the root element, also when a comment or processing instruction follows it; a builder that serves
    // one document after another gives the latest one's
    if (self->root != Py_None) return newRef(self->root);
    if (self->last != Py_None) return newRef(self->last);
    raiseSyntaxAssertion(msg::kMissingToplevel);
    return nullptr;
}

PyMethodDef kBuilderMethods[] = {
    {"close", builderCloseMethod, METH_NOARGS,
     "close($self)\n--\n\n"
     "        Flushes the builder buffers, and returns the toplevel document\n"
     "        element.  Raises XMLSyntaxError on inconsistencies.\n        "},
    {"data", asCFunction(builderDataMethod), METH_FASTCALL | METH_KEYWORDS,
     "data($self, data)\n--\n\n        Adds text to the current element.  The value should be either an\n"
     "        8-bit string containing ASCII text, or a Unicode string.\n        "},
    {"start", asCFunction(builderStartMethod),
     METH_FASTCALL | METH_KEYWORDS,
     "start($self, tag, attrs, nsmap=None)\n--\n\n        Opens a new element.\n        "},
    {"end", asCFunction(builderEndMethod), METH_FASTCALL | METH_KEYWORDS,
     "end($self, tag)\n--\n\n        Closes the current element.\n        "},
    {"pi", asCFunction(builderPiMethod), METH_FASTCALL | METH_KEYWORDS,
     "pi($self, target, data=None)\n--\n\n        Creates a processing instruction using the factory, appends it\n"
     "        (unless disabled) and returns it.\n        "},
    {"comment", asCFunction(builderCommentMethod),
     METH_FASTCALL | METH_KEYWORDS,
     "comment($self, comment)\n--\n\n        Creates a comment using the factory, appends it (unless disabled)\n"
     "        and returns it.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject KruxTreeBuilderType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.TreeBuilder",
    .tp_basicsize = sizeof(KruxTreeBuilder),
    .tp_dealloc = gcDealloc<builderClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "TreeBuilder(*, element_factory=None, parser=None, comment_factory=None, pi_factory=None, "
              "insert_comments=True, insert_pis=True)\n--\n\n"
              "    Parser target that builds a tree from parse event callbacks.\n",
    .tp_traverse = builderTraverse,
    .tp_clear = builderClear,
    .tp_methods = kBuilderMethods,
    .tp_base = &KruxSaxParserTargetType,
    .tp_init = builderInit,
    .tp_new = builderNew,
};

}  // namespace

// ---- start-up ----------------------------------------------------------------------------------------------

int readySaxParserTypes(PyObject* module) noexcept {
    if (keepGlobal(&saxState.endNsEvent, Py_BuildValue("(sO)", "end-ns", Py_None)) < 0) return -1;
    if (readyType(module, &KruxSaxParserTargetType, &saxParserTargetOps, true) < 0) return -1;
    if (readyType(module, &KruxParseEventsIteratorType, nullptr, false) < 0) return -1;
    if (readyType(module, &KruxSaxParserContextType, &saxParserContextOps, false) < 0) return -1;
    return readyType(module, &KruxTreeBuilderType, &treeBuilderOps, true);
}

}  // namespace krux
