// Push parsing: feed() hands a document to the parser a bit at a time, close() ends it and returns the result.
#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "apihelpers.h"
#include "compat_python.h"
#include "krux/arbo.h"
#include "module.h"
#include "parser_internal.h"
#include "ref.h"
#include "saxparser.h"
#include "xmlerror.h"

namespace krux {

namespace msg {
constexpr char kNeedsStringData[] = "Parsing requires string data";
constexpr char kNoElementFound[] = "no element found";
constexpr char kFeedReentered[] = "feed() or close() called again while this parser is busy in the same thread";
}  // namespace msg

namespace {

constexpr Py_ssize_t kMaxChunk = INT_MAX;                       // libxml2 takes chunk sizes as C int
constexpr Py_ssize_t kTextSlice = static_cast<Py_ssize_t>(1) << 19;  // characters encoded at a time
constexpr Py_ssize_t kFirstChunk = 4;                            // enough to detect the encoding

KruxFeedParser* asFeedParser(PyObject* op) noexcept { return reinterpret_cast<KruxFeedParser*>(op); }

const FeedParserOps* feedOps(KruxFeedParser* self) noexcept {
    return reinterpret_cast<const FeedParserOps*>(self->base.ops);
}

// One feed()/close() at a time per parser: another thread waits for its turn (GIL released), while
// a callback re-entering the same parser from inside libxml2 is refused: libxml2 contexts are not
// re-entrant and a second thread must never run the same context while the first has released the GIL.
class FeedTurn {
public:
    explicit FeedTurn(KruxFeedParser* parser) noexcept : parser_(parser) {
        unsigned long me = PyThread_get_thread_ident();
        if (parser->feedBusy && parser->feedOwner == me) {
            raiseKruxError(gParserError, msg::kFeedReentered);
            return;
        }
        if (!parser->feedLock && !(parser->feedLock = PyThread_allocate_lock())) {
            PyErr_NoMemory();
            return;
        }
        if (!PyThread_acquire_lock(parser->feedLock, NOWAIT_LOCK)) {
            GilRelease nogil;
            PyThread_acquire_lock(parser->feedLock, WAIT_LOCK);
        }
        parser->feedBusy = 1;
        parser->feedOwner = me;
        held_ = true;
    }
    ~FeedTurn() {
        if (!held_) return;
        parser_->feedBusy = 0;
        parser_->feedOwner = 0;
        PyThread_release_lock(parser_->feedLock);
    }
    FeedTurn(const FeedTurn&) = delete;
    FeedTurn& operator=(const FeedTurn&) = delete;
    bool held() const noexcept { return held_; }

private:
    KruxFeedParser* parser_;
    bool held_ = false;
};

// The last element-like child of node, or nullptr.
xmlNode* lastElementLikeChild(xmlNode* node) noexcept {
    xmlNode* child = node ? node->last : nullptr;
    while (child && !isElementLike(child)) child = child->prev;
    return child;
}

// Runs one libxml2 chunk call. For HTML the names of the nodes it added are moved into the document's
// dictionary afterwards (the HTML parser copies names instead of interning them); fixup is -1 when
// that fails. Called by feed() without the GIL (with it while events are collected) and by close() with
// it; touches no Python object.
int parseChunk(xmlParserCtxt* ctxt, const char* data, int length, int terminate, int* fixup) noexcept {
    *fixup = 0;
    forgetCachedTextLength(ctxt);  // Python code since the last chunk may have changed the open element
    if (!ctxt->html) return xmlParseChunk(ctxt, data, length, terminate);
    // Nodes are only ever appended while parsing: whatever is new comes after the last element-like child
    // of the current node (or of the document), in document order.
    xmlDoc* docBefore = ctxt->myDoc;
    xmlNode* parent = ctxt->node ? ctxt->node : reinterpret_cast<xmlNode*>(docBefore);
    xmlNode* done = lastElementLikeChild(parent);
    int error = htmlParseChunk(ctxt, data, length, terminate);
    xmlDoc* doc = ctxt->myDoc;
    if (!doc) return error;
    if (!doc->dict && ctxt->dict) {
        doc->dict = ctxt->dict;
        xmlDictReference(doc->dict);
    }
    // Names go to the dictionary the document frees them with.
    xmlDict* dict = doc->dict;
    int rc;
    if (doc != docBefore || !parent)
        rc = internalizeHtmlNamesFrom(dict, doc, nullptr, false);
    else if (done)
        rc = internalizeHtmlNamesFrom(dict, doc, done, true);
    else if (parent->type == XML_ELEMENT_NODE)
        rc = internalizeHtmlNamesFrom(dict, doc, parent, false);
    else
        rc = internalizeHtmlNamesFrom(dict, doc, nullptr, false);
    if (rc < 0) *fixup = -1;
    return error;
}

// libxml2 chunk call with the GIL released, unless the parse changes a tree that Python code can
// reach meanwhile (event collection): that one keeps the GIL for the chunk.
int parseDataChunk(KruxParserContext* context, const char* data, int length, int* fixup) noexcept {
    xmlParserCtxt* ctxt = context->parserCtxt;
    if (parseKeepsGil(context)) {
        Ref<> open = steal(holdOpenElements(context));
        if (!open || checkOpenElements(context) < 0) {
            if (!open) context->base.base.ops->storeRaised(&context->base.base);
            *fixup = 0;
            return XML_ERR_INTERNAL_ERROR;
        }
        return parseChunk(ctxt, data, length, 0, fixup);
    }
    GilRelease nogil;
    return parseChunk(ctxt, data, length, 0, fixup);
}

// An xmlMalloc'd block, freed with its holder.
struct XmlMemory {
    char* p = nullptr;
    XmlMemory() noexcept = default;
    XmlMemory(const XmlMemory&) = delete;
    XmlMemory& operator=(const XmlMemory&) = delete;
    ~XmlMemory() { xmlFree(p); }
};

int storeNoMemory(KruxParserContext* context) noexcept {
    Ref<> exc = steal(PyObject_CallNoArgs(PyExc_MemoryError));
    if (!exc) return -1;
    return context->base.base.ops->storeException(&context->base.base, exc.get());
}

// Runs cleanup after result handling; an exception that result handling raised wins over cleanup's.
int cleanupAfter(KruxParserContext* context, bool failed) noexcept {
    if (!failed) return contextOps(context)->cleanup(context);
    SavedError saved;
    if (contextOps(context)->cleanup(context) < 0) PyErr_Clear();
    return 0;
}

// Ends a document that failed before libxml2 was given any of it: the parser is idle again and the
// context is cleaned up (its lock released) instead of waiting for a close() that a caller seeing the
// error has no reason to make. The pending exception stays.
void abandonDocument(KruxFeedParser* self, KruxParserContext* context) noexcept {
    if (!self->feedRunning) return;
    self->feedRunning = 0;
    cleanupAfter(context, true);
}

// Starts a document on the push context: lock, fresh log, reset of libxml2's push parser with the first
// few bytes (so that libxml2 can detect the encoding), the thread's name dictionary.
int startDocument(KruxFeedParser* self, KruxParserContext* context, const char* first, int firstLength,
                  const char* encoding, bool isText) noexcept {
    if (contextOps(context)->prepare(context, 0) < 0) return -1;
    self->feedRunning = 1;
    xmlParserCtxt* ctxt = context->parserCtxt;
    KruxBaseParser* base = &self->base;
    refreshContextSettings(context, base);
    const char* name = base->filename && PyBytes_Check(base->filename) ? PyBytes_AS_STRING(base->filename)
                                                                         : nullptr;
    // The library's loader stays installed for the whole process (see prepare).
    if (xmlGetExternalEntityLoader() != reinterpret_cast<xmlExternalEntityLoader>(localResolver))
        xmlSetExternalEntityLoader(reinterpret_cast<xmlExternalEntityLoader>(localResolver));
    // Text arrives as UTF-8 whatever its XML declaration or meta tag says: following that hint would
    // decode it a second time. libxml2 never clears an option bit itself.
    int options = base->parseOptions & ~XML_PARSE_IGNORE_ENC;
    if (isText) options |= XML_PARSE_IGNORE_ENC;
    ctxt->options &= ~XML_PARSE_IGNORE_ENC;
    // The thread's dictionary goes in before the reset too, so that names libxml2 looks up while
    // resetting come from the dictionary the document will use.
    if (initParserDict(ctxt) < 0) return -1;
    int rc;
    if (base->forHtml) {
        rc = xmlCtxtResetPush(ctxt, first, firstLength, name, encoding);
        if (rc == 0) {
            ctxt->html = 1;
            htmlCtxtUseOptions(ctxt, options & ~compat::kUnknownParseOptions);
        }
    } else {
        compat::ctxtUseOptions(ctxt, options);
        rc = xmlCtxtResetPush(ctxt, first, firstLength, name, encoding);
    }
    if (rc != 0) {
        PyErr_NoMemory();
        return -1;
    }
    return initParserDict(ctxt);
}

// ---- the C operations ----------------------------------------------------------------------------------

}  // namespace

PyObject* feedParserFeed(KruxFeedParser* self, PyObject* data) noexcept {
    Ref<> blankedText;    // data with its NULs as blanks (HTML text), when it held any
    XmlMemory blanked;    // the same for bytes
    XmlMemory decoded;    // HTML bytes as libxml2 gets them, when they differ
    bool isText;
    Py_ssize_t remaining;
    const char* bytes = nullptr;  // points into data, which the caller keeps alive
    const char* encoding = nullptr;
    KruxBaseParser* base = &self->base;
    if (PyBytes_Check(data)) {
        isText = false;
        bytes = PyBytes_AS_STRING(data);
        remaining = PyBytes_GET_SIZE(data);
        if (base->defaultEncoding && PyBytes_Check(base->defaultEncoding))
            encoding = PyBytes_AS_STRING(base->defaultEncoding);
    } else if (PyUnicode_Check(data)) {
        isText = true;
        if (PyUnicode_READY(data) < 0) return nullptr;
        if (base->forHtml && PyUnicode_FindChar(data, 0, 0, PyUnicode_GET_LENGTH(data), 1) != -1) {
            // as the one-shot reader takes it (data's owner keeps the original alive; this copy lives here)
            blankedText = steal(htmlTextNulsAsBlanks(data));
            if (!blankedText) return nullptr;
            data = blankedText.get();
        }
        remaining = PyUnicode_GET_LENGTH(data);
        encoding = "UTF-8";
        if (PyUnicode_IS_ASCII(data)) bytes = static_cast<const char*>(PyUnicode_DATA(data));  // already UTF-8
    } else {
        PyErr_SetString(PyExc_TypeError, msg::kNeedsStringData);
        return nullptr;
    }
    FeedTurn turn(self);
    if (!turn.held()) return nullptr;
    Ref<> contextRef = steal(base->ops->getPushParserContext(base));
    if (!contextRef) return nullptr;
    auto* context = reinterpret_cast<KruxParserContext*>(contextRef.get());
    KruxExceptionContext* exc = &context->base.base;
    xmlParserCtxt* ctxt = context->parserCtxt;
    if (!ctxt) {
        PyErr_NoMemory();
        return nullptr;
    }
    bool startedHere = false;  // this call started the document and libxml2 has been given nothing yet
    if (!self->feedRunning) {
        // libxml2 detects the encoding from the first four bytes it is given: fewer (a byte order mark
        // fed in bits) are held back until there are enough.
        if (!isText && !encoding && self->startCount + remaining < kFirstChunk &&
            (remaining > 0 || self->startCount > 0)) {
            std::memcpy(self->startBytes + self->startCount, bytes, static_cast<size_t>(remaining));
            self->startCount += static_cast<int>(remaining);
            Py_RETURN_NONE;
        }
        char first[kFirstChunk];
        int held = std::exchange(self->startCount, 0);
        std::memcpy(first, self->startBytes, static_cast<size_t>(held));
        int taken = isText ? 0 : static_cast<int>(std::min(remaining, kFirstChunk - held));
        if (taken) std::memcpy(first + held, bytes, static_cast<size_t>(taken));
        int count = held + taken;
        // HTML bytes as the one-shot reader takes them: NULs as blanks, undeclared bytes as UTF-8 and
        // Latin-1 from the first byte that is not UTF-8
        self->nulsAsBlanks = base->forHtml && (isText || nulIsOnlyU0000(encoding, first, count));
        if (self->nulsAsBlanks)
            for (int i = 0; i < count; ++i)
                if (!first[i]) first[i] = ' ';
        htmlFallbackStart(&self->fallback,
                          base->forHtml && !isText && htmlFallbackApplies(encoding, first, static_cast<size_t>(count)));
        const char* start = first;
        size_t startLength = static_cast<size_t>(count);
        XmlMemory decodedStart;
        int rc = htmlFallbackDecode(&self->fallback, first, startLength, false, &start, &startLength, &decodedStart.p);
        if (rc < 0) return PyErr_NoMemory();
        if (startDocument(self, context, start, static_cast<int>(startLength), encoding, isText) < 0) {
            abandonDocument(self, context);
            return nullptr;
        }
        if (rc == 1) ctxt->options |= HTML_PARSE_IGNORE_ENC;
        if (bytes) bytes += taken;
        remaining -= taken;
        startedHere = held + taken == 0;
    }
    if (!isText && remaining > 0) {
        if (self->nulsAsBlanks) {
            int rc = htmlNulsAsBlanks(bytes, static_cast<size_t>(remaining), &blanked.p);
            if (rc < 0) return PyErr_NoMemory();
            if (rc) bytes = blanked.p;
        }
        const char* out = bytes;
        size_t outLength = static_cast<size_t>(remaining);
        int rc = htmlFallbackDecode(&self->fallback, bytes, outLength, false, &out, &outLength, &decoded.p);
        if (rc < 0) return PyErr_NoMemory();
        if (rc == 1) ctxt->options |= HTML_PARSE_IGNORE_ENC;
        bytes = out;
        remaining = static_cast<Py_ssize_t>(outLength);
    }

    bool recover = (base->parseOptions & XML_PARSE_RECOVER) != 0;
    int error = 0, fixup = 0;
    Py_ssize_t start = 0;  // next character of text data
    while (remaining > 0 && (error == 0 || recover)) {
        if (!isText || bytes) {
            Py_ssize_t n = std::min(remaining, isText ? kTextSlice : kMaxChunk);
            error = parseDataChunk(context, bytes, static_cast<int>(n), &fixup);
            bytes += n;
            remaining -= n;
        } else {
            Py_ssize_t end = std::min(start + kTextSlice, PyUnicode_GET_LENGTH(data));
            Ref<> slice = steal(PyUnicode_Substring(data, start, end));
            Ref<> encoded = steal(slice ? PyUnicode_AsUTF8String(slice.get()) : nullptr);
            if (!encoded) {  // lone surrogates
                // a document that has seen nothing yet ends with this feed; one under way stays open
                if (startedHere && start == 0) abandonDocument(self, context);
                return nullptr;
            }
            slice = Ref<>();
            // encoded outlives the call below
            error = parseDataChunk(context, PyBytes_AS_STRING(encoded.get()),
                                   static_cast<int>(PyBytes_GET_SIZE(encoded.get())), &fixup);
            start += kTextSlice;
            remaining -= kTextSlice;
        }
        if (fixup && storeNoMemory(context) < 0) return nullptr;
        if (exc->ops->hasStoredException(exc)) {
            recover = false;
            error = 1;
            break;
        }
        if (PyErr_Occurred()) return nullptr;
        if (error && !ctxt->replaceEntities && !ctxt->validate &&
            logHasOnlyUndeclaredEntityErrors(context->errorLog))
            error = 0;
    }
    if (!ctxt->wellFormed && compat::ctxtIsStopped(ctxt) && exc->ops->hasStoredException(exc)) {
        recover = false;
        error = 1;
    }
    if (fixup || (!recover && (error || !ctxt->wellFormed))) {
        // the document ended early: its error (or the stored exception) is raised here
        self->feedRunning = 0;
        Ref<> result = steal(contextOps(context)->handleParseResult(context, base, ctxt->myDoc, Py_None));
        // A document that libxml2 gave up on may still pass as acceptable (only undeclared entities):
        // it is cut short all the same, so the error is raised rather than the document dropped silently.
        if (result) {
            result = Ref<>();
            raiseParseError(ctxt, Py_None, context->errorLog);
        }
        cleanupAfter(context, true);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* feedParserClose(KruxFeedParser* self) noexcept {
    KruxBaseParser* base = &self->base;
    FeedTurn turn(self);
    if (!turn.held()) return nullptr;
    if (!self->feedRunning && !self->startCount) {
        Ref<> error = steal(PyObject_CallFunction(gXMLSyntaxError, "siiiO", msg::kNoElementFound,
                                                  XML_ERR_INTERNAL_ERROR, 0, 0,
                                                  base->filename ? base->filename : Py_None));
        if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
        return nullptr;
    }
    Ref<> contextRef = steal(base->ops->getPushParserContext(base));
    if (!contextRef) return nullptr;
    auto* context = reinterpret_cast<KruxParserContext*>(contextRef.get());
    xmlParserCtxt* ctxt = context->parserCtxt;
    if (!self->feedRunning) {  // a document of fewer than four bytes, all held back so far
        int held = std::exchange(self->startCount, 0);
        const char* encoding = base->defaultEncoding && PyBytes_Check(base->defaultEncoding)
                                   ? PyBytes_AS_STRING(base->defaultEncoding)
                                   : nullptr;
        if (base->forHtml && nulIsOnlyU0000(encoding, self->startBytes, static_cast<size_t>(held)))
            for (int i = 0; i < held; ++i)
                if (!self->startBytes[i]) self->startBytes[i] = ' ';
        htmlFallbackStart(&self->fallback,
                          base->forHtml && htmlFallbackApplies(encoding, self->startBytes, static_cast<size_t>(held)));
        const char* start = self->startBytes;
        size_t startLength = static_cast<size_t>(held);
        XmlMemory decodedStart;
        int rc = htmlFallbackDecode(&self->fallback, self->startBytes, startLength, true, &start, &startLength,
                                    &decodedStart.p);
        if (rc < 0 || startDocument(self, context, start, static_cast<int>(startLength), encoding, false) < 0) {
            if (rc < 0) PyErr_NoMemory();
            if (self->feedRunning) {
                self->feedRunning = 0;
                cleanupAfter(context, true);
            }
            return nullptr;
        }
        if (rc == 1) ctxt->options |= HTML_PARSE_IGNORE_ENC;
    }
    self->feedRunning = 0;
    int fixup = 0;
    {
        // what the decoder still holds back ends the document
        const char* rest = nullptr;
        size_t restLength = 0;
        XmlMemory decoded;
        int rc = htmlFallbackDecode(&self->fallback, "", 0, true, &rest, &restLength, &decoded.p);
        if (rc == 1) ctxt->options |= HTML_PARSE_IGNORE_ENC;
        if (rc >= 0 && restLength) parseDataChunk(context, rest, static_cast<int>(restLength), &fixup);
        if (rc < 0) fixup = -1;
    }
    int lastFixup = 0;
    {
        Ref<> open = steal(holdOpenElements(context));  // (see parseDataChunk)
        if (!open) context->base.base.ops->storeRaised(&context->base.base);
        if (open && checkOpenElements(context) == 0) parseChunk(ctxt, nullptr, 0, 1, &lastFixup);
    }
    if (lastFixup) fixup = lastFixup;
    if (fixup && storeNoMemory(context) < 0) {
        cleanupAfter(context, true);
        return nullptr;
    }
    // a recovering parse may end with elements open: their end events are still owed
    if (ctxt->recovery && !compat::ctxtIsStopped(ctxt) && isSaxParserContext(context)) {
        auto* events = reinterpret_cast<KruxSaxParserContext*>(context);
        if (saxContextOps(events)->flushEvents(events) < 0) context->base.base.ops->storeRaised(&context->base.base);
    }
    Ref<> result = steal(contextOps(context)->handleParseResult(context, base, ctxt->myDoc, Py_None));
    if (cleanupAfter(context, !result) < 0 || !result) return nullptr;
    if (PyObject_TypeCheck(result.get(), &KruxDocumentType)) {
        auto* doc = reinterpret_cast<KruxDocument*>(result.get());
        return doc->ops->getroot(doc);
    }
    return result.release();
}

// ---- Python methods ----------------------------------------------------------------------------------------

namespace {

PyObject* feedMethod(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* data = nargs == 1 ? args[0] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw != 1) {
        PyErr_Format(PyExc_TypeError, "feed() takes exactly 1 argument (%zd given)", nargs + nkw);
        return nullptr;
    }
    if (nkw == 1) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "data") != 0) {
            PyErr_Format(PyExc_TypeError, "feed() got an unexpected keyword argument '%S'",
                         PyTuple_GET_ITEM(kwnames, 0));
            return nullptr;
        }
        data = args[0];
    }
    KruxFeedParser* self = asFeedParser(op);
    return feedOps(self)->feed(self, data);
}

PyObject* closeMethod(PyObject* op, PyObject*) noexcept {
    KruxFeedParser* self = asFeedParser(op);
    return feedOps(self)->close(self);
}

PyObject* feedErrorLogGetter(PyObject* op, void*) noexcept {
    KruxBaseParser* self = &asFeedParser(op)->base;
    Ref<> context = steal(self->ops->getPushParserContext(self));
    if (!context) return nullptr;
    return copyErrorLog(reinterpret_cast<KruxParserContext*>(context.get())->errorLog);
}

}  // namespace

PyMethodDef kFeedParserMethods[] = {
    {"feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(feedMethod)), METH_FASTCALL | METH_KEYWORDS,
     "feed(self, data)\n\n"
     "        Hands the next bit of a document to the parser: bytes (decoded as the\n"
     "        document declares, or with the parser's encoding) or text.  The parser\n"
     "        goes as far as the data allows; ``close()`` ends the document and gives\n"
     "        the result.  A syntax error ends the document and is raised here.\n        "},
    {"close", closeMethod, METH_NOARGS,
     "close(self)\n\n"
     "        Ends the document fed so far and returns its root element.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kFeedParserGetset[] = {
    {"feed_error_log", feedErrorLogGetter, nullptr, "The error log of the last (or current) run of the feed parser.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace krux
