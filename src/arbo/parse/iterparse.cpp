// Pull parsers and iterparse: push parsers that collect parse events, and the iterator that reads a
// source in chunks, feeds them to such a parser and hands out its events before reading more.
#include <libxml/parser.h>

#include <utility>

#include "arbo/tree/treehelpers.h"
#include "core/args.h"
#include "core/compat_python.h"
#include "arbo/base/arbo_names.h"
#include "arbo/base/startup.h"
#include "arbo/parse/parser_internal.h"
#include "core/ref.h"
#include "core/slots.h"
#include "arbo/parse/saxparser.h"

namespace krux {

namespace msg {
constexpr char kIncorrectModuleType[] = "Argument '%.200s' has incorrect type (expected krux.arbo.%.200s, got %.200s)";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
constexpr char kReadNotBytes[] = "reading file objects must return bytes objects";
constexpr char kReadintoCount[] = "readinto() returned an impossible byte count";
}  // namespace msg

namespace {

struct IterparseState {
    PyObject* open = nullptr;  // strong: builtins.open, for iterparse given a file name
} iterparseState;

// The cast back to the full table is valid only for parsers whose ops point at the base part of a
// FeedParserOps table, as parserNew sets them to &kFeedParserOps.base; that base part is the
// table's first member, so its address is the table's own.
const FeedParserOps* feedOpsOf(PyObject* parser) noexcept {
    return reinterpret_cast<const FeedParserOps*>(reinterpret_cast<KruxBaseParser*>(parser)->ops);
}

// ---- XMLPullParser, HTMLPullParser -------------------------------------------------------------------

// XMLPullParser(events=None, *, tag=None, base_url=None, **kwargs): the parser's own __init__ with the
// further keywords, then the base URL and the events to collect.
int pullParserInit(PyObject* op, PyObject* args, PyObject* kwargs, PyTypeObject* parserType, const char* name) noexcept {
    // (events=None, *, tag=None, base_url=None, **parser_options)
    static const char* const names[] = {"events", "tag", "base_url"};
    // Each option defaults to None, and parseTupleArguments overwrites only those the caller gave;
    // every keyword not named here is gathered into rest.
    PyObject* v[3] = {Py_None, Py_None, Py_None};
    Ref<> rest;
    if (parseTupleArguments(signature(name, names, 1, 0), args, kwargs, v, &rest) < 0) return -1;
    PyObject *events = v[0], *tag = v[1], *baseUrl = v[2];
    Ref<> empty = steal(PyTuple_New(0));
    // The base class's own __init__ runs with no positional arguments and only the keywords left
    // over, so that options such as recover or remove_comments reach XMLParser or HTMLParser,
    // while events, tag and base_url are used here.
    if (!empty || parserType->tp_init(op, empty.get(), rest.get()) < 0) return -1;
    Ref<> defaultEvents;
    // No events given means the same default as iterparse: a one-element tuple ("end",), so only
    // end events are collected.
    if (events == Py_None) {
        defaultEvents = steal(Py_BuildValue("(s)", "end"));
        if (!defaultEvents) return -1;
        events = defaultEvents.get();
    }
    auto* parser = reinterpret_cast<KruxBaseParser*>(op);
    // Both settings must be in place before the first feed: the push context is built once and
    // cached, and when it is built it reads the name stored by setBaseURL and the events stored by
    // collectEvents. A change after that point would not reach the context.
    if (parser->ops->setBaseURL(parser, baseUrl) < 0) return -1;
    return parser->ops->collectEvents(parser, events, tag);
}

int xmlPullParserInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    return pullParserInit(op, args, kwargs, &KruxXMLParserType, "XMLPullParser");
}

int htmlPullParserInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    return pullParserInit(op, args, kwargs, &KruxHTMLParserType, "HTMLPullParser");
}

// Returns the iterator of the cached push context, creating the context on the first call. Later
// calls find the context in its slot, so every call hands back the same iterator object with
// whatever events have queued so far.
PyObject* readEvents(PyObject* op, PyObject*) noexcept {
    auto* parser = reinterpret_cast<KruxBaseParser*>(op);
    Ref<> context = steal(parser->ops->getPushParserContext(parser));
    if (!context) return nullptr;
    // Only a SAX parser context carries an events iterator; any other kind of push context is
    // refused with a TypeError instead of being read as one.
    if (!isSaxParserContext(reinterpret_cast<KruxParserContext*>(context.get()))) {
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(context.get())->tp_name,
                     KruxSaxParserContextType.tp_name);
        return nullptr;
    }
    return newRef(reinterpret_cast<KruxSaxParserContext*>(context.get())->eventsIterator);
}

PyMethodDef kPullParserMethods[] = {
    {"read_events", readEvents, METH_NOARGS,
     "read_events($self)\n--\n\n"
     "        Returns an iterator over the events collected so far, as (event, item) tuples;\n"
     "        the same iterator on every call.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

// The pull parsers add no fields of their own: their instances have the same size as the base
// parser's, and only __init__ and read_events differ from it.
PyTypeObject KruxXMLPullParserType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.XMLPullParser",
    .tp_basicsize = sizeof(KruxFeedParser),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "XMLPullParser(events=None, *, tag=None, base_url=None, **kwargs)\n--\n\n"
              "    XML parser that collects parse events in an iterator.\n\n"
              "    The collected events are the same as for iterparse(), but the\n"
              "    parser itself is non-blocking in the sense that it receives\n"
              "    data chunks incrementally through its .feed() method, instead\n"
              "    of reading them directly from a file(-like) object all by itself.\n",
    .tp_methods = kPullParserMethods,
    .tp_base = &KruxXMLParserType,
    .tp_init = xmlPullParserInit,
};

PyTypeObject KruxHTMLPullParserType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.HTMLPullParser",
    .tp_basicsize = sizeof(KruxFeedParser),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "HTMLPullParser(events=None, *, tag=None, base_url=None, **kwargs)\n--\n\n"
              "    HTML parser that collects parse events in an iterator.\n\n"
              "    The collected events are the same as for iterparse(), but the\n"
              "    parser itself is non-blocking in the sense that it receives\n"
              "    data chunks incrementally through its .feed() method, instead\n"
              "    of reading them directly from a file(-like) object all by itself.\n",
    .tp_methods = kPullParserMethods,
    .tp_base = &KruxHTMLParserType,
    .tp_init = htmlPullParserInit,
};

// ---- iterparse ---------------------------------------------------------------------------------------------

struct KruxIterparse;

/// C operations of iterparse; slot order is ABI: append, never reorder.
struct IterparseOps {
    // Drops the source and closes it when iterparse opened it, and is also used on read and parse
    // failures.
    int (*closeSource)(KruxIterparse* self);      /// 0, or -1 with an exception set
    int (*readMoreEvents)(KruxIterparse* self);   /// 1 at end of input, 0 after a chunk, -123 on failure
};

// Every object field holds a strong reference, to None when unset, from construction on, so
// traversal, clearing and the None tests in iterparseNext need no null checks after iterparseNew.
struct KruxIterparse {
    PyObject_HEAD
    const IterparseOps* ops;
    PyObject* parser;        /// strong: the inner XMLPullParser / HTMLPullParser, or None
    PyObject* events;        /// strong: the inner parser's events iterator, or None
    PyObject* root;          /// strong: the parse result once the input ended, else None
    PyObject* source;        /// strong: the file-like object read from, None once closed or dropped
    PyObject* filename;      /// strong: the source's name (str, bytes) or None
    PyObject* pendingError;  /// strong: an exception held back until the events before it are out, or None
    PyObject* chunkSize;     /// strong: int, the size asked of every read()
    PyObject* readBuffer;    /// strong: bytearray a file opened here is read into (made on first use), or None
    int closeSource;         /// iterparse opened the source and closes it
};

// Any negative result counts as failure, since iterparseNext tests done >= 0, but this one value
// is the only one that readMoreEvents returns.
constexpr int kReadFailed = -123;

KruxIterparse* asIterparse(PyObject* op) noexcept { return reinterpret_cast<KruxIterparse*>(op); }

// Returns 0 at once when the source is already None, so repeated calls are harmless.
int iterparseCloseSource(KruxIterparse* self) noexcept {
    if (!self->source || self->source == Py_None) return 0;
    // The slot is set to None before close() is called, so the read loop in iterparseNext stops
    // and a re-entrant call sees nothing left to close, even when close() itself fails.
    Ref<> source = steal(std::exchange(self->source, newRef(Py_None)));
    if (!self->closeSource) return 0;  // a caller's file object is never closed
    Ref<> close = steal(PyObject_GetAttr(source.get(), arboNames.close));
    if (!close) {
        // Only a missing close attribute is accepted; any other error from the lookup is passed to
        // the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    Ref<> done = steal(PyObject_CallNoArgs(close.get()));
    return done ? 0 : -1;
}

// A file opened here is read into a buffer kept from chunk to chunk: a new bytes object per chunk is a
// large allocation each time, and on each one the C allocator first sorts every small block freed since the
// last (the nodes that streaming code clears), which costs a streaming loop a good part of its time. Chunk
// sizes above this bound are read the plain way, so that no large buffer stays with the iterator.
constexpr long kMaxKeptBuffer = 1L << 20;

// The buffer for the next chunk (new reference): the kept one, or a new one while that one is in use (a
// callback reading from this iterator while a chunk is parsed); nullptr with an exception.
PyObject* takeReadBuffer(KruxIterparse* self, Py_ssize_t size) noexcept {
    // The kept buffer is reused only when its size matches the request exactly. Taking it leaves
    // None in the slot, so a nested read during the parse of this chunk allocates a fresh buffer
    // rather than overwriting bytes that are still being parsed.
    if (PyByteArray_Check(self->readBuffer) && PyByteArray_GET_SIZE(self->readBuffer) == size)
        return std::exchange(self->readBuffer, newRef(Py_None));
    return PyByteArray_FromStringAndSize(nullptr, size);
}

// The size of the chunks to read into a kept buffer, or 0 when chunks are read with read().
Py_ssize_t bufferedChunkSize(KruxIterparse* self) noexcept {
    // Buffered reads apply only to a file that iterparse opened itself in "rb" mode, which offers
    // readinto(); a caller's file object is always read with read(chunk_size).
    if (!self->closeSource || !PyLong_Check(self->chunkSize)) return 0;
    long size = PyLong_AsLong(self->chunkSize);
    // A chunk size too large for a C long is not an error here: the plain read() path takes it
    // instead.
    if (size == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    // With the default 32768 this returns 32768. A size of 2000000 exceeds 1 << 20 (1048576) and
    // gives 0, so read() is used; zero and negative sizes also give 0.
    return size > 0 && size <= kMaxKeptBuffer ? static_cast<Py_ssize_t>(size) : 0;
}

// Reads one chunk and feeds it to the inner parser, or at end of input closes the parser and
// stores its root. The events this produces queue on the inner parser's iterator, where
// iterparseNext takes them.
int iterparseReadMoreEvents(KruxIterparse* self) noexcept {
    Ref<> source = borrow(self->source);
    Ref<> data, buffer;
    const char* bytes;
    Py_ssize_t length;
    if (Py_ssize_t size = bufferedChunkSize(self)) {
        buffer = steal(takeReadBuffer(self, size));
        if (!buffer) return kReadFailed;
        Ref<> count = steal(PyObject_CallMethodOneArg(source.get(), arboNames.readinto, buffer.get()));
        if (!count) return kReadFailed;
        length = PyLong_AsSsize_t(count.get());
        if (length == -1 && PyErr_Occurred()) return kReadFailed;
        // The count must lie between 0 and the buffer size. For a 32768-byte buffer, a count of
        // 40000 or -5 raises ValueError rather than feeding bytes that were never read.
        if (length < 0 || length > size) {
            PyErr_SetString(PyExc_ValueError, msg::kReadintoCount);
            return kReadFailed;
        }
        // Only the first length bytes of the buffer belong to this chunk; the rest may hold bytes
        // from an earlier read.
        bytes = PyByteArray_AS_STRING(buffer.get());
    } else {
        data = steal(PyObject_CallMethodOneArg(source.get(), arboNames.read, self->chunkSize));
        if (!data) return kReadFailed;
        // The source is closed before the TypeError is set, so that the Python call to close()
        // runs with no exception pending. If closing fails, its error is the one reported.
        if (!PyBytes_Check(data.get())) {
            if (self->ops->closeSource(self) < 0) return kReadFailed;
            PyErr_SetString(PyExc_TypeError, msg::kReadNotBytes);
            return kReadFailed;
        }
        bytes = PyBytes_AS_STRING(data.get());
        length = PyBytes_GET_SIZE(data.get());
    }
    auto* parser = reinterpret_cast<KruxFeedParser*>(self->parser);
    const FeedParserOps* ops = feedOpsOf(self->parser);
    // An empty read marks end of input: the parser is closed to get its result, and 1 tells the
    // caller that no more chunks follow.
    if (length == 0) {
        Ref<> root = steal(ops->close(parser));
        if (!root) {
            // the parser's error is the one to see; closing the file must still happen
            Ref<> pending = steal(compat::fetchRaised());
            // An error from closing the file is cleared, so the parser's error restored below is
            // the one raised.
            if (self->ops->closeSource(self) < 0) PyErr_Clear();
            compat::restoreRaised(pending.release());
            return kReadFailed;
        }
        // The root is kept for the root property, and the file is closed only after the root has
        // been stored.
        Py_SETREF(self->root, root.release());
        return self->ops->closeSource(self) < 0 ? kReadFailed : 1;
    }
    // A bytes object from read() goes through the parser's own feed operation. Bytes in a kept
    // buffer are fed as a pointer and a length, so no bytes object is created for them.
    Ref<> done = steal(data ? ops->feed(parser, data.get()) : feedParserFeedBytes(parser, bytes, length));
    // The buffer goes back to the slot only if no nested read stored one meanwhile; otherwise this
    // one is dropped along with the local reference.
    if (buffer && self->readBuffer == Py_None) Py_SETREF(self->readBuffer, buffer.release());
    return done ? 0 : kReadFailed;
}

// The order of entries must follow IterparseOps: closeSource first, then readMoreEvents.
const IterparseOps iterparseOps = {iterparseCloseSource, iterparseReadMoreEvents};

// The next collected event (new reference), or nullptr: with an exception on failure, without one
// when none is queued.
PyObject* nextEvent(KruxIterparse* self) noexcept {
    // Iterators of the module's own event type are read directly; any other iterator goes through
    // PyIter_Next. Both return nullptr with no exception when the queue is empty.
    PyObject* events = self->events;
    if (PyObject_TypeCheck(events, &KruxParseEventsIteratorType))
        return nextParseEvent(reinterpret_cast<KruxParseEventsIterator*>(events));
    PyObject* item = PyIter_Next(events);
    return item;
}

// Fields are filled with None here, before __init__ runs, so an object whose __init__ failed or
// never ran can still be traversed, cleared and iterated: iterparseNext ends at once when events
// is None.
PyObject* iterparseNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxIterparse* self = asIterparse(op);
    self->ops = &iterparseOps;
    PyObject** fields[] = {&self->parser, &self->events,       &self->root,     &self->source,
                           &self->filename, &self->pendingError, &self->chunkSize, &self->readBuffer};
    for (PyObject** f : fields) *f = newRef(Py_None);
    self->closeSource = 0;
    return op;
}

int iterparseTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxIterparse* self = asIterparse(op);
    Py_VISIT(self->parser);
    Py_VISIT(self->events);
    Py_VISIT(self->root);
    Py_VISIT(self->source);
    Py_VISIT(self->filename);
    Py_VISIT(self->pendingError);
    Py_VISIT(self->chunkSize);
    Py_VISIT(self->readBuffer);
    return 0;
}

int iterparseClear(PyObject* op) noexcept {
    KruxIterparse* self = asIterparse(op);
    Py_CLEAR(self->parser);
    Py_CLEAR(self->events);
    Py_CLEAR(self->root);
    Py_CLEAR(self->source);
    Py_CLEAR(self->filename);
    Py_CLEAR(self->pendingError);
    Py_CLEAR(self->chunkSize);
    Py_CLEAR(self->readBuffer);
    return 0;
}

// None or an instance of the module class of that name, looked up now (a class the build does not have
// yet admits nothing but None).
int checkModuleInstance(PyObject* value, const char* argName, const char* className) noexcept {
    // None is always accepted; any other value must be an instance of the class looked up from the
    // module at call time.
    if (value == Py_None) return 0;
    PyObject* module = arboModule();
    Ref<> cls = steal(module ? PyObject_GetAttrString(module, className) : nullptr);
    // A missing class or module attribute is not reported as such: its error is cleared, and the
    // value then fails with the type error below.
    if (!cls) PyErr_Clear();
    int ok = 0;
    // Only an attribute that really is a type is used with isinstance; an error from the
    // isinstance check itself propagates.
    if (cls && PyType_Check(cls.get()) && (ok = PyObject_IsInstance(value, cls.get())) < 0) return -1;
    if (ok) return 0;
    // For example, a str passed as schema gives "Argument 'schema' has incorrect type (expected
    // krux.arbo.XMLSchema, got str)".
    PyErr_Format(PyExc_TypeError, msg::kIncorrectModuleType, argName, className, Py_TYPE(value)->tp_name);
    return -1;
}

// A new list of the events without the namespace events, which HTML never reports.
PyObject* withoutNamespaceEvents(PyObject* events) noexcept {
    // Each item is compared by equality with "start-ns" and "end-ns"; all other items are kept in
    // their order. For example, ("start", "start-ns", "end") gives ["start", "end"].
    Ref<> it = steal(PyObject_GetIter(events));
    Ref<> kept = steal(it ? PyList_New(0) : nullptr);
    if (!kept) return nullptr;
    // The loop stops when the iterator is exhausted or fails; the PyErr_Occurred check after the
    // loop tells these two cases apart.
    while (Ref<> item = steal(PyIter_Next(it.get()))) {
        int skip = 0;
        for (const char* name : {"start-ns", "end-ns"}) {
            Ref<> text = steal(PyUnicode_FromString(name));
            int eq = text ? PyObject_RichCompareBool(item.get(), text.get(), Py_EQ) : -1;
            if (eq < 0) return nullptr;
            skip |= eq;
        }
        if (!skip && PyList_Append(kept.get(), item.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return kept.release();
}

// Defaults follow the signature in the type's docstring. A null source or events means the
// argument was not given, and a null resolveEntities means the keyword is left out of the inner
// parser's arguments, so that XMLParser's own default ("internal") applies.
struct IterparseArgs {
    PyObject* source = nullptr;
    PyObject* events = nullptr;
    PyObject* tag = Py_None;
    PyObject* attributeDefaults = Py_False;
    PyObject* dtdValidation = Py_False;
    PyObject* loadDtd = Py_False;
    PyObject* noNetwork = Py_True;
    PyObject* removeBlankText = Py_False;
    PyObject* compact = Py_True;
    PyObject* resolveEntities = nullptr;  // "internal"
    PyObject* removeComments = Py_False;
    PyObject* removePis = Py_False;
    PyObject* stripCdata = Py_True;
    PyObject* encoding = Py_None;
    PyObject* html = Py_False;
    PyObject* recover = Py_None;
    PyObject* hugeTree = Py_False;
    PyObject* collectIds = Py_True;
    PyObject* schema = Py_None;
    int chunkSize = 32768;
};

// The inner pull parser for the arguments (new reference).
PyObject* makeInnerParser(IterparseArgs& a, PyObject* filename) noexcept {
    // The truth value of html chooses between the HTML and the XML pull parser, and with it the
    // set of keywords that are passed on.
    int html = PyObject_IsTrue(a.html);
    if (html < 0) return nullptr;
    Ref<> kwargs = steal(PyDict_New());
    if (!kwargs) return nullptr;
    struct Keyword {
        const char* name;
        PyObject* value;
    };
    auto put = [&](std::initializer_list<Keyword> keywords) -> int {
        for (const Keyword& k : keywords)
            if (PyDict_SetItemString(kwargs.get(), k.name, k.value) < 0) return -1;
        return 0;
    };
    Ref<> events;
    PyObject* type;
    // HTML options are forwarded without strip_cdata, so HTMLParser's init sees its unset marker
    // and gives no deprecation warning. The events are first stripped of namespace events.
    if (html) {
        events = steal(withoutNamespaceEvents(a.events));
        if (!events) return nullptr;
        if (put({{"tag", a.tag}, {"recover", a.recover}, {"base_url", filename}, {"encoding", a.encoding},
                 {"remove_blank_text", a.removeBlankText}, {"remove_comments", a.removeComments},
                 {"remove_pis", a.removePis}, {"no_network", a.noNetwork}, {"target", Py_None},
                 {"schema", a.schema}, {"compact", a.compact}, {"collect_ids", a.collectIds}}) < 0)
            return nullptr;
        // Calling the type object runs its tp_new and then pullParserInit, which consumes events,
        // tag and base_url and hands the remaining keywords to the base parser's init.
        type = reinterpret_cast<PyObject*>(&KruxHTMLPullParserType);
    } else {
        events = borrow(a.events);
        if (put({{"tag", a.tag}, {"recover", a.recover}, {"base_url", filename}, {"encoding", a.encoding},
                 {"attribute_defaults", a.attributeDefaults}, {"dtd_validation", a.dtdValidation},
                 {"load_dtd", a.loadDtd}, {"no_network", a.noNetwork}, {"schema", a.schema},
                 {"huge_tree", a.hugeTree}, {"remove_blank_text", a.removeBlankText},
                 {"remove_comments", a.removeComments}, {"remove_pis", a.removePis},
                 {"strip_cdata", a.stripCdata}, {"collect_ids", a.collectIds}, {"target", Py_None},
                 {"compact", a.compact}}) < 0)
            return nullptr;
        // resolve_entities is forwarded only when the caller gave it.
        if (a.resolveEntities && PyDict_SetItemString(kwargs.get(), "resolve_entities", a.resolveEntities) < 0)
            return nullptr;
        type = reinterpret_cast<PyObject*>(&KruxXMLPullParserType);
    }
    // The events are the pull parser's single positional parameter.
    Ref<> args = steal(PyTuple_Pack(1, events.get()));
    if (!args) return nullptr;
    return PyObject_Call(type, args.get(), kwargs.get());
}

int iterparseInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"source", "events", "tag", "attribute_defaults", "dtd_validation",
                                         "load_dtd", "no_network", "remove_blank_text", "compact",
                                         "resolve_entities", "remove_comments", "remove_pis", "strip_cdata",
                                         "encoding", "html", "recover", "huge_tree", "collect_ids", "schema",
                                         "chunk_size"};
    IterparseArgs a;
    PyObject** fields[] = {&a.source, &a.events, &a.tag, &a.attributeDefaults, &a.dtdValidation, &a.loadDtd,
                           &a.noNetwork, &a.removeBlankText, &a.compact, &a.resolveEntities, &a.removeComments,
                           &a.removePis, &a.stripCdata, &a.encoding, &a.html, &a.recover, &a.hugeTree,
                           &a.collectIds, &a.schema};
    // The first 19 slots take object arguments in kwlist order, and the last one takes chunk_size,
    // which is converted separately into a C int.
    PyObject* v[20];
    // The defaults are copied in, so that arguments the caller left out keep their IterparseArgs
    // values after parsing.
    for (int i = 0; i < 19; ++i) v[i] = *fields[i];
    v[19] = nullptr;  // chunk_size: a C int
    if (parseTupleArguments(signature("iterparse", kwlist, 2, 1), args, kwargs, v) < 0) return -1;
    for (int i = 0; i < 19; ++i) *fields[i] = v[i];
    // chunk_size is converted only when given; otherwise it stays 32768. Values outside the range
    // of a C int raise an error using the given messages.
    if (v[19] && intArgument(v[19], &a.chunkSize, argmsg::kIntAboveMaximum, argmsg::kIntBelowMinimum) < 0)
        return -1;
    Ref<> defaultEvents;
    // Without events, only ("end",) is collected.
    if (!a.events) {
        defaultEvents = steal(Py_BuildValue("(s)", "end"));
        if (!defaultEvents) return -1;
        a.events = defaultEvents.get();
    }
    // The schema is checked before any file is opened, so a bad schema never leaves a file open.
    if (checkModuleInstance(a.schema, "schema", "XMLSchema") < 0) return -1;
    Ref<> chunkSize = steal(PyLong_FromLong(a.chunkSize));
    if (!chunkSize) return -1;

    Ref<> source, filename;
    bool opened = false;
    // Any object with a read attribute counts as file-like and is read as it is. Otherwise the
    // source is taken as a path and opened in binary mode with builtins.open.
    Ref<> read = steal(PyObject_GetAttr(a.source, arboNames.read));
    if (read) {
        source = borrow(a.source);
        filename = steal(filenameOfFileLike(a.source));
        if (!filename) return -1;
    } else {
        // Only a missing read attribute means "not file-like"; any other error from the lookup
        // aborts __init__.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        filename = steal(getFSPathOrObject(a.source));
        if (!filename) return -1;
        source = steal(PyObject_CallFunction(iterparseState.open, "Os", filename.get(), "rb"));
        if (!source) return -1;
        opened = true;
    }
    read.reset();
    // a file opened here is closed again when a later step fails
    auto fail = [&]() -> int {
        // The pending error is set aside while the file opened here is closed; an error from
        // closing is cleared, so the original failure is the one raised.
        if (opened) {
            Ref<> pending = steal(compat::fetchRaised());
            Ref<> closed = steal(PyObject_CallMethodNoArgs(source.get(), arboNames.close));
            if (!closed) PyErr_Clear();
            compat::restoreRaised(pending.release());
        }
        return -1;
    };
    // An unset recover takes the html argument itself, so HTML input recovers from errors by
    // default and XML input does not. For example, html=True and recover=None pass recover=True to
    // the inner parser.
    if (a.recover == Py_None) a.recover = a.html;
    Ref<> parser = steal(makeInnerParser(a, filename.get()));
    if (!parser) return fail();
    // Fetching the events iterator builds the inner parser's push context now, so a context that
    // fails to build fails __init__ instead of the first next().
    Ref<> events = steal(readEvents(parser.get(), nullptr));
    if (!events) return fail();
    KruxIterparse* self = asIterparse(op);
    // The fields are replaced only after every step has succeeded, so a failed __init__ leaves the
    // object as it was. Py_XSETREF releases the values of an earlier __init__.
    Py_XSETREF(self->source, source.release());
    Py_XSETREF(self->filename, filename.release());
    Py_XSETREF(self->chunkSize, chunkSize.release());
    Py_XSETREF(self->readBuffer, newRef(Py_None));
    Py_XSETREF(self->events, events.release());
    Py_XSETREF(self->parser, parser.release());
    Py_XSETREF(self->root, newRef(Py_None));
    Py_XSETREF(self->pendingError, newRef(Py_None));
    // Only a file that iterparse opened itself is closed by closeSource.
    self->closeSource = opened;
    return 0;
}

// Raises, when the parse validated against a schema and found the document invalid.
int checkSchemaValidity(KruxIterparse* self, KruxParserContext* context) noexcept {
    // Raises only when the context has a validator, the validator hooks are installed and the
    // validator reports the document invalid; in every other case the result is accepted.
    if (!context->validator || context->validator == Py_None || !validatorHooks.isInvalid) return 0;
    if (!validatorHooks.isInvalid(context->validator)) return 0;
    if (!context->parserCtxt) return 0;
    // The error is raised using the source's filename and the context's error log.
    return raiseParseError(context->parserCtxt, self->filename, context->errorLog);
}

PyObject* iterparseNext(PyObject* op) noexcept {
    KruxIterparse* self = asIterparse(op);
    // An iterator whose __init__ never succeeded, or whose parser is not a parser, ends at once
    // with no exception.
    if (!self->events || self->events == Py_None || !self->parser || !isParser(self->parser)) return nullptr;
    // Events already queued are handed out before any more input is read.
    if (PyObject* item = nextEvent(self)) return item;
    if (PyErr_Occurred()) return nullptr;
    auto* parser = reinterpret_cast<KruxBaseParser*>(self->parser);
    // The push context is fetched before the loop so that the schema check at the end can use it.
    Ref<> context = steal(parser->ops->getPushParserContext(parser));
    if (!context) return nullptr;
    while (self->source && self->source != Py_None) {
        // The result is 1 at end of input, 0 after a chunk, and negative on failure.
        int done = self->ops->readMoreEvents(self);
        if (done >= 0) {
            if (PyObject* item = nextEvent(self)) return item;
            // A chunk can yield no events, for example when it ends inside a start tag; the loop
            // then reads the next chunk, unless the input has ended.
            if (!PyErr_Occurred()) {
                if (done) break;
                continue;
            }
        }
        // keyboard interrupts and the like leave at once; errors wait until the events before them are out
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        // The error is stored and the source closed, then events queued before the failure are
        // returned first. The stored error is raised on a later call, once the queue is empty.
        Py_XSETREF(self->pendingError, compat::fetchRaised());
        if (self->ops->closeSource(self) < 0) return nullptr;
        if (PyObject* item = nextEvent(self)) return item;
        if (PyErr_Occurred()) return nullptr;
        break;
    }
    if (self->pendingError && self->pendingError != Py_None) {
        // The slot is reset before the error is raised, so the same error is raised only once.
        PyObject* pending = std::exchange(self->pendingError, newRef(Py_None));
        compat::restoreRaised(pending);
        return nullptr;
    }
    // After a clean end, a document found invalid against the schema raises here; otherwise a null
    // result with no exception set ends the iteration.
    if (checkSchemaValidity(self, reinterpret_cast<KruxParserContext*>(context.get())) < 0) return nullptr;
    return nullptr;
}

// ---- iterparse methods and properties ------------------------------------------------------------------

PyObject* iterparseSetElementClassLookup(PyObject* op, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) noexcept {
    static const char* const names[] = {"lookup"};
    PyObject* values[] = {Py_None};
    if (parseArguments(signature("set_element_class_lookup", names, 1, 0), args, nargs, kwnames, values) < 0)
        return nullptr;
    PyObject* lookup = values[0];
    if (checkModuleInstance(lookup, "lookup", "ElementClassLookup") < 0) return nullptr;
    // After the type check, the call goes to the inner parser's own method by name.
    return PyObject_CallMethod(asIterparse(op)->parser, "set_element_class_lookup", "O", lookup);
}

PyObject* iterparseMakeelement(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // the parser's own makeelement, which a parser class may override
    Ref<> method = steal(PyObject_GetAttrString(asIterparse(op)->parser, "makeelement"));
    return method ? PyObject_Vectorcall(method.get(), args, nargs, kwnames) : nullptr;
}

PyObject* iterparseParserAttribute(PyObject* op, const char* name) noexcept {
    return PyObject_GetAttrString(asIterparse(op)->parser, name);
}
// The inner parser's feed_error_log is exposed under the name error_log.
PyObject* iterparseErrorLog(PyObject* op, void*) noexcept { return iterparseParserAttribute(op, "feed_error_log"); }
PyObject* iterparseResolvers(PyObject* op, void*) noexcept { return iterparseParserAttribute(op, "resolvers"); }
PyObject* iterparseVersion(PyObject* op, void*) noexcept { return iterparseParserAttribute(op, "version"); }
// The root property reads None until the input has ended and the parser was closed.
PyObject* iterparseRoot(PyObject* op, void*) noexcept {
    PyObject* root = asIterparse(op)->root;
    return newRef(root ? root : Py_None);
}

PyMethodDef kIterparseMethods[] = {
    {"set_element_class_lookup",
     asCFunction(iterparseSetElementClassLookup),
     METH_FASTCALL | METH_KEYWORDS,
     "set_element_class_lookup($self, lookup=None)\n--\n\n"
     "        Set a lookup scheme for element classes generated from this parser.\n\n"
     "        Reset it by passing None or nothing.\n        "},
    {"makeelement", asCFunction(iterparseMakeelement),
     kFastKeywords,
     "makeelement($self, _tag, attrib=None, nsmap=None, **_extra)\n--\n\n"
     "        Creates a new element associated with this parser.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kIterparseGetset[] = {
    {"error_log", iterparseErrorLog, nullptr, "The error log of the last (or current) parser run.\n        ",
     nullptr},
    {"resolvers", iterparseResolvers, nullptr,
     "The custom resolver registry of the last (or current) parser run.\n        ",
     nullptr},
    {"version", iterparseVersion, nullptr, "The version of the underlying XML parser.", nullptr},
    {"root", iterparseRoot, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type takes part in garbage collection because it holds references to the parser, the source
// and a pending exception, which can form reference cycles. __iter__ returns the object itself.
PyTypeObject KruxIterparseType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.iterparse",
    .tp_basicsize = sizeof(KruxIterparse),
    .tp_dealloc = gcDealloc<iterparseClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "iterparse(source, events=(\"end\",), *, tag=None, attribute_defaults=False, dtd_validation=False, "
              "load_dtd=False, no_network=True, remove_blank_text=False, compact=True, "
              "resolve_entities='internal', remove_comments=False, remove_pis=False, strip_cdata=True, "
              "encoding=None, html=False, recover=None, huge_tree=False, collect_ids=True, schema=None, "
              "chunk_size=32768)\n--\n\n"
              "    Incremental parser.\n\n"
              "    Parses XML into a tree and generates tuples (event, element) in a\n"
              "    SAX-like fashion.  ``event`` is any of 'start', 'end', 'start-ns',\n"
              "    'end-ns', 'comment' and 'pi'.  The source is read in chunks of\n"
              "    ``chunk_size`` bytes; the events of a chunk come out before the next\n"
              "    chunk is read, and an error comes out after the events before it.\n",
    .tp_traverse = iterparseTraverse,
    .tp_clear = iterparseClear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = iterparseNext,
    .tp_methods = kIterparseMethods,
    .tp_getset = kIterparseGetset,
    .tp_init = iterparseInit,
    .tp_new = iterparseNew,
};

}  // namespace

int readyIterparseTypes(PyObject* module) noexcept {
    // builtins.open is stored before the types are made ready, because iterparseInit uses it to
    // open sources given as paths.
    if (keepGlobal(&iterparseState.open, importFrom("builtins", "open")) < 0) return -1;
    if (readyType(module, &KruxXMLPullParserType, nullptr, true) < 0) return -1;
    if (readyType(module, &KruxHTMLPullParserType, nullptr, true) < 0) return -1;
    // the pull parsers run their base class's C operations: they publish the same table
    for (auto [type, base] : {std::pair{&KruxXMLPullParserType, &KruxXMLParserType},
                              std::pair{&KruxHTMLPullParserType, &KruxHTMLParserType}}) {
        // The base class's __vtable__ entry is copied into each pull parser's own dict.
        // PyType_Modified then clears the type's attribute cache, so later lookups see the new
        // entry.
        PyObject* table = PyDict_GetItemString(base->tp_dict, "__vtable__");  // borrowed
        if (!table || PyDict_SetItemString(type->tp_dict, "__vtable__", table) < 0) return -1;
        PyType_Modified(type);
    }
    // iterparse is registered with its own C operations table.
    return readyType(module, &KruxIterparseType, &iterparseOps, true);
}

}  // namespace krux
