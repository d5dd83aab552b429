// Parser classes: options, the reusable libxml2 contexts, and the libxml2 readers per kind of input.
#include "arbo/parse/parser.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/encoding.h>
#include <libxml/parserInternals.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <utility>

#include "arbo/tree/idrecords.h"
#include "arbo/tree/treehelpers.h"
#include "core/args.h"
#include "core/compat_libxml.h"
#include "core/compat_python.h"
#include "arbo/base/startup.h"
#include "arbo/parse/docloader.h"
#include "arbo/errors/nodepath.h"
#include "arbo/errors/xmlerror.h"
#include "arbo/parse/parser_internal.h"
#include "arbo/tree/elementfactory.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/dicthold.h"
#include "arbo/parse/saxparser.h"

namespace krux {

namespace msg {
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kCannotInstantiate[] = "This class cannot be instantiated";
// %S inserts the str() of the encoding name object, which was decoded from the UTF-8 bytes of the
// name.
constexpr char kUnknownEncoding[] = "unknown encoding: '%S'";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
constexpr char kStripCdata[] =
    "The 'strip_cdata' option of HTMLParser() has never done anything and will eventually be removed.";
constexpr char kTooLong[] = "string too long for the memory parser";
}  // namespace msg

namespace {

// Strong references held for the whole module and set by the init functions at the end of the
// file. warn is imported only when it is first needed.
struct ParseState {
    PyObject* defaultXmlParser = nullptr;   // strong: defaultXMLParser
    PyObject* defaultHtmlParser = nullptr;  // strong: defaultHTMLParser
    // A plain object() used as a marker: htmlParserInit compares strip_cdata against it by
    // identity to see whether the caller passed that keyword at all.
    PyObject* stripCdataUnset = nullptr;    // strong: marker default of HTMLParser(strip_cdata=...)
    PyObject* genericAlias = nullptr;       // strong: types.GenericAlias
    PyObject* warn = nullptr;               // strong: warnings.warn
} parseState;

KruxBaseParser* asParser(PyObject* op) noexcept { return reinterpret_cast<KruxBaseParser*>(op); }

// Type check shared by the constructors: value must be None or an instance of the named module class.
int checkOptionalInstance(PyObject* value, const char* argName, const char* className) noexcept {
    if (value == Py_None) return 0;
    PyObject* module = arboModule();
    PyObject* found = nullptr;
    // A failed lookup propagates its error. When the lookup finds nothing, cls stays empty and
    // every value except None is refused.
    if (module && compat::lookupOptionalAttrString(module, className, &found) < 0) return -1;
    Ref<> cls = steal(found);
    int ok = 0;
    if (cls && PyType_Check(cls.get())) {
        ok = PyObject_IsInstance(value, cls.get());
        if (ok < 0) return -1;
    }
    if (!ok) {
        // snprintf cuts names that do not fit into 128 bytes; the names passed in are string
        // literals of this module.
        char qualified[128];  // class names are the module's own
        std::snprintf(qualified, sizeof qualified, "krux.arbo.%s", className);
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, argName, qualified, Py_TYPE(value)->tp_name);
        return -1;
    }
    return 0;
}


// ---- C operations of _BaseParser ------------------------------------------------------------------

int parserSetBaseURL(KruxBaseParser* self, PyObject* baseUrl) noexcept {
    // The URL is stored in its encoded form. parserNewPushParserCtxt uses it as the document's
    // name, and parserCopy carries it over to the copy.
    PyObject* encoded = encodeFilename(baseUrl);
    if (!encoded) return -1;
    Py_SETREF(self->filename, encoded);
    return 0;
}

// The events pass through a set, which removes duplicates. For example, ["end", "start", "end"]
// becomes a tuple of two names, in set order; None becomes an empty tuple.
int parserCollectEvents(KruxBaseParser* self, PyObject* events, PyObject* tag) noexcept {
    Ref<> tuple;
    if (events == Py_None) {
        tuple = steal(PyTuple_New(0));
    } else {
        Ref<> set = steal(PySet_New(events));
        if (!set) return -1;
        tuple = steal(PySequence_Tuple(set.get()));
    }
    if (!tuple) return -1;
    if (buildParseEventFilter(tuple.get()) < 0) return -1;
    // The stored pair is (events tuple, tag). parserMakeContext passes it to createContext only
    // for the push context.
    PyObject* pair = PyTuple_Pack(2, tuple.get(), tag);
    if (!pair) return -1;
    Py_SETREF(self->eventsToCollect, pair);
    return 0;
}

PyObject* parserCreateContext(KruxBaseParser* self, PyObject* target, PyObject* events) noexcept {
    // events is either None or the stored two-element pair, and a two-element tuple is always
    // true, so a parser that has collected events always gets an event context for pushing.
    int collect = events && events != Py_None ? PyObject_IsTrue(events) : 0;
    if (collect < 0) return nullptr;
    if (target == Py_None && !collect) return newParserContext();
    return newEventParserContext(self, target, events);
}

// Builds a context with its libxml2 context; stored in *slot only when complete.
PyObject* parserMakeContext(KruxBaseParser* self, PyObject** slot, bool push) noexcept {
    // A context is built once per slot and then reused for later parses; a call finds it already
    // there unless building it failed.
    if (*slot != Py_None && *slot) return newRef(*slot);
    // Only the push context collects events. A one-shot parse gets events None and so builds a
    // plain context unless a target is set.
    Ref<> context = steal(self->ops->createContext(self, self->target ? self->target : Py_None,
                                                   push && self->eventsToCollect ? self->eventsToCollect
                                                                                 : Py_None));
    if (!context) return nullptr;
    auto* pc = reinterpret_cast<KruxParserContext*>(context.get());
    pc->collectIds = self->collectIds;
    pc->noNetwork = (self->parseOptions & XML_PARSE_NONET) != 0;
    // refuseExternal is the inverse of resolveExternal.
    pc->refuseExternal = !self->resolveExternal;
    Py_XSETREF(pc->parserType, newRef(reinterpret_cast<PyObject*>(Py_TYPE(self))));
    if (self->schema && self->schema != Py_None && validatorHooks.newSaxValidator) {
        // The DTDATTR bit goes to the schema validator, the same bit that attribute_defaults sets
        // in xmlParserInitImpl.
        PyObject* validator = validatorHooks.newSaxValidator(self->schema, self->parseOptions & XML_PARSE_DTDATTR);
        if (!validator) return nullptr;
        Py_SETREF(pc->validator, validator);
    }
    keepSystemCatalogsLocal();  // (a document's catalog instruction makes libxml2 set up its catalogs)
    xmlParserCtxt* ctxt = push ? self->ops->newPushParserCtxt(self) : self->ops->newParserCtxt(self);
    if (!ctxt) return nullptr;
    // ctxt is freed here only when pc has not taken it as its parserCtxt; otherwise it stays with
    // pc.
    if (initParserContext(pc, self->resolvers ? self->resolvers : Py_None, ctxt) < 0) {
        if (pc->parserCtxt != ctxt) xmlFreeParserCtxt(ctxt);
        return nullptr;
    }
    // SAX options are applied after initParserContext, so the handlers they replace or clear are
    // the ones the initialized context uses.
    self->ops->applySaxOptions(self, ctxt);
    guardTextHandlers(pc, ctxt, push);
    // Because nothing is stored on failure, the next call tries to build the context again from
    // the start.
    Py_XSETREF(*slot, newRef(context.get()));
    return context.release();
}

PyObject* parserGetParserContext(KruxBaseParser* self) noexcept {
    return parserMakeContext(self, &self->parserContext, false);
}

PyObject* parserGetPushParserContext(KruxBaseParser* self) noexcept {
    return parserMakeContext(self, &self->pushParserContext, true);
}

namespace {

// Installed where a context is made, before event collection wraps the element handlers.
void useStartElementNsWithUris(xmlParserCtxt* ctxt) noexcept {
    // Only the stock SAX2 handler of an XML context is swapped. An HTML context, or a handler
    // already replaced, is left as it is.
    if (!ctxt->html && ctxt->sax && ctxt->sax->startElementNs == xmlSAX2StartElementNs)
        ctxt->sax->startElementNs = startElementNsWithUris;
}

}  // namespace

void parserApplySaxOptions(KruxBaseParser* self, xmlParserCtxt* ctxt) noexcept {
    xmlSAXHandler* sax = ctxt->sax;
    if (!sax) return;
    // With a callback cleared, libxml2 reports no node of that kind. With cdataBlock cleared,
    // libxml2 delivers CDATA content through the characters callback, so it becomes plain text.
    if (self->removeComments) sax->comment = nullptr;
    if (self->removePis) sax->processingInstruction = nullptr;
    if (self->stripCdata) sax->cdataBlock = nullptr;
    // The entity loaders depend on resolveExternal: internal-only loaders when it is off, bounded
    // loaders when it is on.
    if (!self->resolveExternal) {
        sax->getEntity = internalEntityOnlyLoader;
        sax->getParameterEntity = internalParameterEntityOnlyBoundedLoader;
    } else {
        sax->getEntity = boundedEntityLoader;
        sax->getParameterEntity = boundedParameterEntityLoader;
    }
    // The entity declaration callback is wrapped only while it is still libxml2's default.
    if (sax->entityDecl == xmlSAX2EntityDecl) sax->entityDecl = noteEntityDeclaration;
    if (self->forHtml) installHtmlUtf8Guard(sax);
}

int parserRegisterHtmlErrorHandler(KruxBaseParser*, xmlParserCtxt* ctxt) noexcept {
    xmlSAXHandler* sax = ctxt->sax;
    // Nothing is done for a missing or uninitialized handler, nor for one that is already marked
    // SAX2.
    if (!sax || !sax->initialized || sax->initialized == XML_SAX2_MAGIC) return 0;
    // libxml2 declares htmlDefaultSAXHandler as a version-1 handler table shared by all users. It
    // is copied first, so the shared table is never changed and no read goes past its end.
    if (reinterpret_cast<void*>(sax) == reinterpret_cast<void*>(&htmlDefaultSAXHandler)) {
        auto* copy = static_cast<xmlSAXHandler*>(xmlMalloc(sizeof(xmlSAXHandler)));
        if (!copy) {
            raiseNoMemory();
            return -1;
        }
        std::memcpy(copy, &htmlDefaultSAXHandler, sizeof(xmlSAXHandlerV1));
        // The fields beyond the version-1 part exist only in the full handler, and they are zeroed
        // in the copy.
        std::memset(reinterpret_cast<char*>(copy) + sizeof(xmlSAXHandlerV1), 0,
                    sizeof(xmlSAXHandler) - sizeof(xmlSAXHandlerV1));
        ctxt->sax = copy;
        sax = copy;
    }
    // The SAX2 mark is what makes libxml2 report errors through serror, the structured error
    // callback set next. The namespace element callbacks are cleared in both the copied and the
    // existing handler.
    sax->initialized = XML_SAX2_MAGIC;
    sax->serror = reinterpret_cast<xmlStructuredErrorFunc>(forwardParserError);
    sax->_private = nullptr;
    sax->startElementNs = nullptr;
    sax->endElementNs = nullptr;
    return 0;
}

xmlParserCtxt* parserNewParserCtxt(KruxBaseParser* self) noexcept {
    xmlParserCtxt* ctxt;
    if (self->forHtml) {
        {
            GilRelease nogil{kNoDictionary};  // a new context, with a dictionary of its own (see parserNewPushParserCtxt)
            // The context is created over a five-byte placeholder buffer only to get a context.
            // Each read through the htmlCtxtRead functions resets it with the real input.
            ctxt = htmlCreateMemoryParserCtxt("dummy", 5);
        }
        // A context whose error handler could not be registered is freed, not returned.
        if (ctxt && self->ops->registerHtmlErrorHandler(self, ctxt) < 0) {
            htmlFreeParserCtxt(ctxt);
            return nullptr;
        }
    } else {
        GilRelease nogil{kNoDictionary};  // a new context, with a dictionary of its own (see parserNewPushParserCtxt)
        ctxt = xmlNewParserCtxt();
    }
    if (!ctxt) {
        raiseNoMemory();
        return nullptr;
    }
    // Both kinds of context get the same startDocument callback and, for XML, the URI-decoding
    // element handler.
    ctxt->sax->startDocument = initSaxDocument;
    useStartElementNsWithUris(ctxt);
    return ctxt;
}

xmlParserCtxt* parserNewPushParserCtxt(KruxBaseParser* self) noexcept {
    // The base URL set by setBaseURL names the pushed document, or no name is given when none is
    // set.
    const char* name = self->filename && PyBytes_Check(self->filename) ? PyBytes_AS_STRING(self->filename)
                                                                         : nullptr;
    xmlParserCtxt* ctxt;
    // A new context is the first larger allocation after a thread dropped its last document, and the C
    // library merges the blocks that document freed right then, which takes long after a large tree:
    // with the GIL released, so that threads parsing at the same time do not wait for it.
    if (self->forHtml) {
        {
            GilRelease nogil{kNoDictionary};  // a new context, with a dictionary of its own
            // No initial bytes are passed and the encoding is left undetermined, so libxml2
            // detects it from the first chunk that is fed.
            ctxt = htmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, name, XML_CHAR_ENCODING_NONE);
        }
        if (ctxt) {
            if (self->ops->registerHtmlErrorHandler(self, ctxt) < 0) {
                htmlFreeParserCtxt(ctxt);
                return nullptr;
            }
            // Option bits the linked libxml2 does not know are masked out before they reach
            // htmlCtxtUseOptions.
            htmlCtxtUseOptions(ctxt, self->parseOptions & ~compat::kUnknownParseOptions);
        }
    } else {
        {
            GilRelease nogil{kNoDictionary};  // a new context, with a dictionary of its own
            ctxt = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, name);
        }
        if (ctxt) compat::ctxtUseOptions(ctxt, self->parseOptions);
    }
    if (!ctxt) {
        raiseNoMemory();
        return nullptr;
    }
    ctxt->sax->startDocument = initSaxDocument;
    useStartElementNsWithUris(ctxt);
    return ctxt;
}

PyObject* parserCopy(KruxBaseParser* self) noexcept {
    // The copy comes from calling the type with no arguments, so its class's __init__ runs with
    // defaults before the fields are overwritten. Context slots are not copied: the copy builds
    // its own when it first parses.
    Ref<> made = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(Py_TYPE(self))));
    if (!made) return nullptr;
    // The check guards against a subclass whose constructor returns something that is not a
    // parser.
    if (!isParser(made.get())) {
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(made.get())->tp_name, "krux.arbo._BaseParser");
        return nullptr;
    }
    KruxBaseParser* p = asParser(made.get());
    p->parseOptions = self->parseOptions;
    p->forHtml = self->forHtml;
    p->removeComments = self->removeComments;
    p->removePis = self->removePis;
    p->stripCdata = self->stripCdata;
    Py_XSETREF(p->filename, newRef(self->filename ? self->filename : Py_None));
    Py_XSETREF(p->resolvers, newRef(self->resolvers ? self->resolvers : Py_None));
    Py_XSETREF(p->target, newRef(self->target ? self->target : Py_None));
    Py_XSETREF(p->classLookup, newRef(self->classLookup ? self->classLookup : Py_None));
    Py_XSETREF(p->defaultEncoding, newRef(self->defaultEncoding ? self->defaultEncoding : Py_None));
    Py_XSETREF(p->schema, newRef(self->schema ? self->schema : Py_None));
    Py_XSETREF(p->eventsToCollect, newRef(self->eventsToCollect ? self->eventsToCollect : Py_None));
    return made.release();
}

// ---- text input ----------------------------------------------------------------------------------------------

constexpr Py_UCS4 kByteOrderMark = 0xFEFF;

// Unsigned wraparound makes this a single range test. 0xDC00 - 0xD800 = 0x400 < 0x800 gives true;
// 0x41 - 0xD800 wraps to a huge value and gives false.
inline bool isSurrogate(Py_UCS4 c) noexcept { return c - 0xD800u < 0x800u; }

// The index of the first surrogate among n code units, or n. Blocks of 64 bytes without one are passed over whole,
// 16 bytes at a time in vector registers.
template <typename Unit>
struct UnitVector;
template <>
struct UnitVector<Py_UCS2> {
    // A 16-byte vector of the compiler's vector extension holds 8 two-byte units or 4 four-byte
    // units.
    typedef Py_UCS2 Type __attribute__((vector_size(16)));
};
template <>
struct UnitVector<Py_UCS4> {
    typedef Py_UCS4 Type __attribute__((vector_size(16)));
};

template <typename Unit>
Py_ssize_t firstSurrogate(const Unit* units, Py_ssize_t n) noexcept {
    using Vector = typename UnitVector<Unit>::Type;
    constexpr Py_ssize_t kLanes = 16 / sizeof(Unit);
    // For two-byte units the mask is 0xF800. A unit ANDed with it equals 0xD800 exactly when the
    // unit lies between 0xD800 and 0xDFFF; for example, 0xDBFF & 0xF800 = 0xD800.
    constexpr Unit kHigh = static_cast<Unit>(~static_cast<Unit>(0x7FF));  // the bits a surrogate shares with 0xD800
    Py_ssize_t i = 0;
    // Each step tests four vectors, that is 64 bytes: 32 two-byte units or 16 four-byte units.
    for (; i + 4 * kLanes <= n; i += 4 * kLanes) {
        Vector found = {};
        for (Py_ssize_t j = 0; j < 4; ++j) {
            Vector v;
            std::memcpy(&v, units + i + j * kLanes, sizeof(v));
            // A vector comparison yields all-ones lanes where equal and zero elsewhere, and OR-ing
            // collects the hits of all four vectors.
            found |= reinterpret_cast<Vector>((v & kHigh) == static_cast<Unit>(0xD800));  // all ones where one is
        }
        // The 16-byte result is read as two 64-bit halves; any nonzero bit means the block holds a
        // surrogate.
        unsigned long long halves[2];
        std::memcpy(halves, &found, sizeof(halves));
        // The vector loop only finds the block; the scalar loop below, starting at that block,
        // finds the exact index.
        if (halves[0] | halves[1]) break;
    }
    // This loop also scans the tail of fewer than 64 bytes that the block loop did not cover.
    for (; i < n; ++i)
        if (isSurrogate(units[i])) return i;
    return n;
}

// ---- the libxml2 readers ----------------------------------------------------------------------------

// The shared frame of the four parse operations: prepare, read (GIL released), judge, clean up.
template <typename Read>
xmlDoc* runParse(KruxBaseParser* self, PyObject* filenameForResult, Read&& read) noexcept {
    // The one-shot context is shared by all one-shot parses with this parser and is created on the
    // first one.
    Ref<> contextRef = steal(self->ops->getParserContext(self));
    if (!contextRef) return nullptr;
    auto* context = reinterpret_cast<KruxParserContext*>(contextRef.get());
    const ParserContextOps* ops = contextOps(context);
    if (ops->prepare(context, 1) < 0) return nullptr;
    // The context outlives any single parse, so the network and resolver settings are copied from
    // the parser again before each read.
    refreshContextSettings(context, self);
    xmlDoc* result = nullptr;
    xmlParserCtxt* ctxt = context->parserCtxt;
    // When initParserDict fails, no read happens, but cleanup below still runs.
    if (initParserDict(ctxt) == 0) {
        // The libxml2 read functions store the options they are given in ctxt->options. Restoring
        // the saved value keeps one call's options out of the next parse on this shared context.
        int savedOptions = ctxt->options;
        // a tree is built with no Python code between the reports but that of logs, resolvers and readers;
        // a parse with a target or events runs the caller's code for each node
        NodePathScope paths(!isSaxParserContext(context));
        xmlDoc* doc;
        {
            // (the read's GIL release holds the dictionary, the thread's, that libxml2 writes meanwhile)
            MemoryWatch watch(ctxt);  // also where libxml2 tells of it to no handler of the parse (its tree functions)
            doc = read(context, ctxt);
            // Running out of memory is noted on the context for the code that judges the result.
            if (watch.ranOut()) context->memoryRanOut = true;
        }
        ctxt->options = savedOptions;
        // A partial document left in myDoc is freed, so that only the setup error is reported.
        if (!doc && PyErr_Occurred()) {
            // the input could not be set up (a bad URL, a failing reader): that error is the cause
            if (ctxt->myDoc) freeXmlDoc(std::exchange(ctxt->myDoc, nullptr));
        } else {
            reportNulAfterDocument(ctxt);
            // libxml2 takes input that its decoder gives up on as ended: what follows would be lost unnoticed
            EncoderFailure failure = ctxt->html ? EncoderFailure() : inputEncoderFailure(ctxt, true);
            if (failure.failed) reportEncoderFailure(ctxt, failure);
            // handleParseResultDoc turns the document, which may be null, into the result or an
            // error, using filenameForResult as the result's name.
            result = ops->handleParseResultDoc(context, self, doc, filenameForResult);
        }
    }
    // cleanup may run Python code (keep-alive objects dropped): the parse's own exception waits aside,
    // and gives way to one that cleanup raises.
    Ref<> pending = steal(result ? nullptr : compat::fetchRaised());
    // When cleanup fails, a finished document is freed, and cleanup's error replaces the parse's
    // pending one, which is dropped.
    if (ops->cleanup(context) < 0) {
        if (result) freeXmlDoc(result);
        return nullptr;
    }
    if (pending) compat::restoreRaised(pending.release());
    return result;
}

// The options of an XML parse whose encoding is given (by the parser, or found in the first bytes): the
// document's declaration cannot switch away from it, in a one-shot parse as in a fed one (where libxml2 decodes
// the input bit by bit and would follow the declaration for the rest).
int withEncodingGiven(KruxBaseParser* self, int options, const char* encoding) noexcept {
    // For example, XML with encoding "UTF-8" gains XML_PARSE_IGNORE_ENC, while HTML, or a null
    // encoding, leaves the options unchanged.
    return encoding && !self->forHtml ? options | XML_PARSE_IGNORE_ENC : options;
}

// Re-interns an HTML result's names in the context's dictionary; the document is dropped when that fails.
xmlDoc* finishHtml(xmlParserCtxt* ctxt, xmlDoc* doc) noexcept {
    if (doc && internalizeHtmlNames(ctxt->dict, doc) < 0) {
        freeXmlDoc(doc);
        return nullptr;
    }
    return doc;
}

// Memory that a parse reads in pieces, as it reads a file.
struct MemoryPieces {
    // The memory must stay valid until runParse's cleanup, because libxml2 reads from it in pieces
    // during the parse.
    const char* data;  // borrowed: the caller keeps it alive until the parse's context is reset
    size_t size;
    size_t at;  // bytes handed out
};

int readMemoryPiece(void* context, char* buffer, int len) noexcept {
    auto* memory = static_cast<MemoryPieces*>(context);
    // A negative len is taken as 0. For example, size 10, at 8 and len 4096 copy 2 bytes; the next
    // call returns 0, which libxml2 reads as end of input.
    size_t k = std::min(memory->size - memory->at, static_cast<size_t>(len > 0 ? len : 0));
    std::memcpy(buffer, memory->data + memory->at, k);
    memory->at += k;
    return static_cast<int>(k);
}

// Whether libxml2 decodes these bytes when no encoding is given: their first bytes tell of another encoding than
// UTF-8, or the XML declaration after them names one it switches to.
bool decodedByLibxml(const char* data, size_t n) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // At most the first four bytes are used to detect the encoding.
    xmlCharEncoding found = xmlDetectCharEncoding(bytes, static_cast<int>(std::min<size_t>(n, 4)));
    if (found != XML_CHAR_ENCODING_NONE && found != XML_CHAR_ENCODING_UTF8) return true;
    // A UTF-8 byte order mark is skipped, so that the declaration check starts at the text itself.
    size_t bom = n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    return switchingDeclarationLength(data + bom, n - bom) != 0;
}

// A one-shot XML parse of memory (GIL released), in pieces as a file is read or else whole. Input that libxml2
// decodes goes in pieces: libxml2 2.9 decodes memory whole at its first read and then takes the decoded document for
// input looked ahead at, refused past 10 MB ("Huge input lookup") where the same bytes undecoded, as a file or fed,
// load; and a decoder that it would end at every piece runs in its place there, as for a file.
xmlDoc* readXmlMemory(xmlParserCtxt* ctxt, MemoryPieces* memory, const char* filename, const char* encoding,
                      int options, bool inPieces) noexcept {
    // Whole reads hand libxml2 the buffer in one call; callers keep the size within an int.
    if (!inPieces)
        return xmlCtxtReadMemory(ctxt, memory->data, static_cast<int>(memory->size), filename, encoding, options);
    // The decoding reader wraps readMemoryPiece, so libxml2 takes in the memory as if it were
    // reading a file.
    void* reader = newDecodingReader(readMemoryPiece, nullptr, memory, ctxt);
    if (!reader) return nullptr;  // (noted by the allocator)
    return xmlCtxtReadIO(ctxt, decodingRead, decodingClose, reader, filename, encoding, options);
}

xmlDoc* parserParseUnicodeDoc(KruxBaseParser* self, PyObject* text, const char* filename) noexcept {
    // Surrogates cannot be encoded, so a text that holds any is refused before parsing.
    if (PyUnicode_READY(text) < 0 || refuseSurrogates(text) < 0) return nullptr;
    Ref<> blanked;
    // This searches forward from index 0 for U+0000; only HTML input that contains one needs the
    // blanked copy.
    if (self->forHtml && PyUnicode_FindChar(text, 0, 0, PyUnicode_GET_LENGTH(text), 1) != -1) {
        // the HTML pull parser would stop at some NULs where the push parser reads on
        blanked = steal(htmlTextNulsAsBlanks(text));
        if (!blanked) return nullptr;
        text = blanked.get();
    }
    const char* encoding;
    // the text's byte order mark, if any, is no part of the document (a fed or read one drops it too)
    Py_ssize_t skipped = beginsWithByteOrderMark(text) ? 1 : 0;
    Py_ssize_t length = PyUnicode_GET_LENGTH(text) - skipped;
    // The text's own storage bytes are handed to libxml2, named by the matching encoding. One-byte
    // storage that is not ASCII holds code points up to 0xFF, which is Latin-1. For example, 100
    // characters of two-byte kind give length 200.
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            encoding = PyUnicode_IS_ASCII(text) ? "UTF-8" : "ISO-8859-1";
            break;
        case PyUnicode_2BYTE_KIND:
            encoding = "UTF-16LE";
            length *= 2;
            break;
        default:
            encoding = "UTF-32LE";
            length *= 4;
            break;
    }
    // The byte length must fit libxml2's int length. For example, 600 million characters of
    // four-byte kind make 2.4 billion bytes, which raises OverflowError.
    if (length >= INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, msg::kTooLong);
        return nullptr;
    }
    const char* buffer = static_cast<const char*>(PyUnicode_DATA(text)) + skipped * PyUnicode_KIND(text);
    int options = self->parseOptions & ~compat::kUnknownParseOptions;
    bool html = self->forHtml;
    bool inPieces = false;
    if (!html) {
        // text is decoded: a declaration names no encoding to read it in
        options |= XML_PARSE_IGNORE_ENC;
        // ASCII is UTF-8 as it is, unless its first characters are NULs (which would make libxml2 take it for
        // UTF-16 or UCS-4)
        if (PyUnicode_IS_ASCII(text) && !std::memchr(buffer, 0, static_cast<size_t>(std::min<Py_ssize_t>(length, 4))))
            encoding = nullptr;
        // In pieces only where the UTF-8 made of it could pass the limit on input looked ahead at, since a decoder
        // called per piece costs more (iconv's of UTF-32LE then runs in libxml2's place: it cannot fail on text
        // without surrogates).
        int perUnit = PyUnicode_KIND(text) == PyUnicode_4BYTE_KIND ? 4 : PyUnicode_KIND(text) + 1;  // UTF-8 bytes
        // libxml2's lookup limit is 10000000. For example, 4 million characters of two-byte kind
        // could need 12 million UTF-8 bytes, so they are read in pieces; ASCII text has a null
        // encoding and is always read whole.
        inPieces = encoding && PyUnicode_GET_LENGTH(text) * perUnit > XML_MAX_LOOKUP_LIMIT;
    }
    MemoryPieces memory{buffer, static_cast<size_t>(length), 0};  // (read until cleanup resets the context)
    return runParse(self, Py_None, [&](KruxParserContext*, xmlParserCtxt* ctxt) -> xmlDoc* {
        GilRelease nogil{ctxt->dict, kTurnsAtStartTags};
        // When releasing the GIL could not be arranged, nothing is read, and runParse sees a null
        // document.
        if (nogil.failed()) return nullptr;
        // HTML memory is always read whole.
        if (html) return finishHtml(ctxt, htmlCtxtReadMemory(ctxt, buffer, static_cast<int>(length), filename,
                                                             encoding, options));
        return readXmlMemory(ctxt, &memory, filename, encoding, options, inPieces);
    });
}

xmlDoc* parserParseDoc(KruxBaseParser* self, const char* buffer, int length, const char* filename) noexcept {
    const char* encoding = nullptr;
    // An encoding set on the parser comes first. Otherwise an input of at least 4 bytes is checked
    // for UTF-32, and any byte order mark found is cut off the front.
    if (self->defaultEncoding && PyBytes_Check(self->defaultEncoding)) {
        encoding = PyBytes_AS_STRING(self->defaultEncoding);
    } else if (length >= 4) {
        int bom;
        encoding = detectUtf32(reinterpret_cast<const unsigned char*>(buffer), static_cast<size_t>(length), &bom);
        buffer += bom;
        length -= bom;
    }
    int options = withEncodingGiven(self, self->parseOptions & ~compat::kUnknownParseOptions, encoding);
    bool html = self->forHtml;
    char* blanked = nullptr;  // xmlMalloc'd copies, freed below
    char* decoded = nullptr;
    if (html) {
        // HTML bytes are read as the push parser reads them: NULs as blanks (the pull parser would stop
        // at some), undeclared bytes as UTF-8 and Latin-1 from the first byte that is not UTF-8
        size_t n = static_cast<size_t>(length);
        // NULs are blanked only when, in this encoding, a NUL byte stands for U+0000; failed is
        // set only when making the blanked copy fails.
        bool failed = nulIsOnlyU0000(encoding, buffer, n) && htmlNulsAsBlanks(buffer, n, &blanked) < 0;
        if (blanked) buffer = blanked;
        HtmlFallbackDecoder decoder;
        htmlFallbackStart(&decoder, htmlFallbackApplies(encoding, buffer, n));
        const char* out = buffer;
        // After the call, out and n describe the bytes to parse, which may be the decoder's own
        // xmlMalloc'd copy in decoded.
        int rc = failed ? -1 : htmlFallbackDecode(&decoder, buffer, n, true, &out, &n, &decoded);
        // On failure, or output longer than an int can hold, both copies are freed before
        // returning.
        if (rc < 0 || n > INT_MAX) {
            xmlFree(blanked);
            xmlFree(decoded);
            if (rc < 0) return reinterpret_cast<xmlDoc*>(raiseNoMemory());
            PyErr_SetString(PyExc_OverflowError, msg::kTooLong);
            return nullptr;
        }
        // A result of 1 makes libxml2's HTML reader ignore the encoding the document declares.
        if (rc == 1) options |= HTML_PARSE_IGNORE_ENC;
        buffer = out;
        length = static_cast<int>(n);
    }
    MemoryPieces memory{buffer, static_cast<size_t>(length), 0};  // (read until cleanup resets the context)
    xmlDoc* doc = runParse(self, Py_None, [&](KruxParserContext*, xmlParserCtxt* ctxt) -> xmlDoc* {
        GilRelease nogil{ctxt->dict, kTurnsAtStartTags};
        if (nogil.failed()) return nullptr;
        if (html) return finishHtml(ctxt, htmlCtxtReadMemory(ctxt, buffer, length, filename, encoding, options));
        // XML is read in pieces when an encoding is given or libxml2 would decode the bytes
        // itself; plain UTF-8 is read whole.
        return readXmlMemory(ctxt, &memory, filename, encoding, options,
                             encoding || decodedByLibxml(buffer, static_cast<size_t>(length)));
    });
    // The copies are freed only here, after runParse's cleanup, because libxml2 reads from them
    // until then.
    xmlFree(blanked);
    xmlFree(decoded);
    return doc;
}

namespace {

// The whole file in an xmlMalloc'd buffer when it starts as UTF-32 does: libxml2's file reader takes a
// UTF-32LE byte order mark for UTF-16's and reads UTF-32 without one as an encoding error, where the
// reader of bytes in memory finds the encoding. Null (nothing set) for every other file or failure, and for what
// is no regular file (a named pipe or a device, whose first bytes a look would take from libxml2's read).
char* readUtf32File(const char* filename, int* length) noexcept {
    struct stat status;
    // Only a regular file is opened, so the look at its first bytes never consumes input from a
    // pipe or a device.
    if (::stat(filename, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    std::FILE* file = std::fopen(filename, "rb");
    if (!file) return nullptr;
    unsigned char head[4];
    int bom;
    char* data = nullptr;
    // The file is read in full only when its first four bytes are recognized as UTF-32 and the
    // seek to its end succeeds.
    if (std::fread(head, 1, 4, file) == 4 && detectUtf32(head, 4, &bom) && std::fseek(file, 0, SEEK_END) == 0) {
        long size = std::ftell(file);
        // A size of 0, or of INT_MAX or more, is not read, since the memory parser takes an int
        // length.
        if (size > 0 && size < INT_MAX && std::fseek(file, 0, SEEK_SET) == 0 &&
            (data = static_cast<char*>(xmlMalloc(static_cast<size_t>(size)))) != nullptr) {
            // *length is set only after the whole file has been read; a short read drops the
            // buffer and yields null.
            if (std::fread(data, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size)) {
                *length = static_cast<int>(size);
            } else {
                xmlFree(data);
                data = nullptr;
            }
        }
    }
    std::fclose(file);
    return data;
}

}  // namespace

// An encoding set on the parser is used for the file; with none, XML files are first checked for
// UTF-32.
xmlDoc* parserParseDocFromFile(KruxBaseParser* self, const char* filename) noexcept {
    const char* encoding = self->defaultEncoding && PyBytes_Check(self->defaultEncoding)
                               ? PyBytes_AS_STRING(self->defaultEncoding)
                               : nullptr;
    if (!encoding && !self->forHtml) {
        int length = 0;
        char* data;
        {
            GilRelease nogil{kNoDictionary};  // reads a file only
            data = readUtf32File(filename, &length);
        }
        // A UTF-32 file is parsed from memory through parserParseDoc, which detects UTF-32 again
        // from the buffer; the buffer is freed after that parse.
        if (data) {
            xmlDoc* doc = parserParseDoc(self, data, length, filename);
            xmlFree(data);
            return doc;
        }
    }
    // The file name as bytes becomes the result document's name.
    Ref<> name = steal(PyBytes_FromString(filename));
    if (!name) return nullptr;
    int options = withEncodingGiven(self, self->parseOptions & ~compat::kUnknownParseOptions, encoding);
    bool html = self->forHtml;
    return runParse(self, name.get(), [&](KruxParserContext*, xmlParserCtxt* ctxt) -> xmlDoc* {
        GilRelease nogil{ctxt->dict, kTurnsAtStartTags};
        if (nogil.failed()) return nullptr;
        if (html) return finishHtml(ctxt, htmlCtxtReadFile(ctxt, filename, encoding, options));
        return xmlCtxtReadFile(ctxt, filename, encoding, options);
    });
}

xmlDoc* parserParseDocFromFilelike(KruxBaseParser* self, PyObject* filelike, PyObject* filename,
                                   PyObject* encoding) noexcept {
    // An empty or false filename is replaced by None; an error in the truth test propagates.
    int t = filename ? PyObject_IsTrue(filename) : 0;
    if (t < 0) return nullptr;
    PyObject* name = t ? filename : Py_None;
    t = encoding ? PyObject_IsTrue(encoding) : 0;
    if (t < 0) return nullptr;
    // A false encoding falls back to the parser's own, and then to None.
    PyObject* enc = t ? encoding : (self->defaultEncoding ? self->defaultEncoding : Py_None);
    // Only a bytes encoding sets XML_PARSE_IGNORE_ENC; the parser's own encoding is stored as
    // bytes by baseParserInitImpl.
    int options = withEncodingGiven(self, self->parseOptions & ~compat::kUnknownParseOptions,
                                    PyBytes_Check(enc) ? PyBytes_AS_STRING(enc) : nullptr);
    return runParse(self, name, [&](KruxParserContext* context, xmlParserCtxt* ctxt) -> xmlDoc* {
        // The reader receives the context itself as a Python object, together with the name, the
        // encoding and the libxml2 context.
        return readDocFromFilelike(filelike, reinterpret_cast<PyObject*>(context), name, enc, ctxt, options);
    });
}

// The base operations come first, in the order of their struct, followed by feed and close.
// parserNew points each parser at the base part, and feedOpsOf casts it back to the full table.
const FeedParserOps kFeedParserOps = {
    {
        parserSetBaseURL,
        parserCollectEvents,
        parserGetParserContext,
        parserGetPushParserContext,
        parserCreateContext,
        parserApplySaxOptions,
        parserRegisterHtmlErrorHandler,
        parserNewParserCtxt,
        parserNewPushParserCtxt,
        parserCopy,
        parserParseUnicodeDoc,
        parserParseDoc,
        parserParseDocFromFile,
        parserParseDocFromFilelike,
    },
    feedParserFeed,
    feedParserClose,
};

// ---- object protocol --------------------------------------------------------------------------------

PyObject* parserNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxBaseParser*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // Every object field starts as None, so the checks against None elsewhere hold before __init__
    // has run.
    self->ops = &kFeedParserOps.base;
    PyObject** fields[] = {&self->classLookup, &self->resolvers,       &self->parserContext,
                           &self->pushParserContext, &self->schema,    &self->filename,
                           &self->target,      &self->defaultEncoding, &self->eventsToCollect};
    for (PyObject** f : fields) *f = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

int parserTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxBaseParser* self = asParser(op);
    Py_VISIT(self->classLookup);
    Py_VISIT(self->resolvers);
    Py_VISIT(self->parserContext);
    Py_VISIT(self->pushParserContext);
    Py_VISIT(self->schema);
    Py_VISIT(self->filename);
    Py_VISIT(self->target);
    Py_VISIT(self->defaultEncoding);
    Py_VISIT(self->eventsToCollect);
    return 0;
}

int parserClear(PyObject* op) noexcept {
    KruxBaseParser* self = asParser(op);
    Py_CLEAR(self->classLookup);
    Py_CLEAR(self->resolvers);
    Py_CLEAR(self->parserContext);
    Py_CLEAR(self->pushParserContext);
    Py_CLEAR(self->schema);
    Py_CLEAR(self->filename);
    Py_CLEAR(self->target);
    Py_CLEAR(self->defaultEncoding);
    Py_CLEAR(self->eventsToCollect);
    return 0;
}

void parserDealloc(PyObject* op) noexcept {
    // The object is untracked before its fields are cleared, so the garbage collector never visits
    // a half-cleared object.
    PyObject_GC_UnTrack(op);
    parserClear(op);
    // A _BaseParser instance is only the size of KruxBaseParser and has no prolog or decoder, so
    // only feed parsers free them.
    if (PyObject_TypeCheck(op, &KruxFeedParserType)) {
        auto* feeder = reinterpret_cast<KruxFeedParser*>(op);
        // The held prolog is freed with xmlFree, and the pointer is set to null as it is taken.
        xmlFree(std::exchange(feeder->prolog.held, nullptr));
        dropInputDecoder(&feeder->decoder);
    }
    Py_TYPE(op)->tp_free(op);
}

// The constructor protocol of every concrete parser.
int baseParserInitImpl(KruxBaseParser* self, int parseOptions, int forHtml, PyObject* schema,
                       PyObject* removeComments, PyObject* removePis, PyObject* stripCdata,
                       PyObject* collectIds, PyObject* target, PyObject* encoding, int resolveExternal) noexcept {
    if (checkOptionalInstance(schema, "schema", "XMLSchema") < 0) return -1;
    // Only XMLParser, HTMLParser and their subclasses may run this; a direct _BaseParser or
    // _FeedParser raises TypeError.
    if (!PyObject_TypeCheck(self, &KruxXMLParserType) && !PyObject_TypeCheck(self, &KruxHTMLParserType)) {
        PyErr_SetString(PyExc_TypeError, msg::kCannotInstantiate);
        return -1;
    }
    int collect;
    if (truthArgument(collectIds, &collect) < 0) return -1;
    // collect_ids=False is recorded as a parse option bit as well as in collectIds below.
    if (!collect) parseOptions |= KRUX_XML_PARSE_SKIP_IDS;
    int rc, rp, sc;
    // All three truth conversions happen before any field is written, so a failing conversion
    // leaves the parser's fields as they were.
    if (truthArgument(removeComments, &rc) < 0 || truthArgument(removePis, &rp) < 0 || truthArgument(stripCdata, &sc) < 0) return -1;
    self->parseOptions = parseOptions;
    Py_XSETREF(self->target, newRef(target));
    self->forHtml = forHtml;
    self->removeComments = rc;
    self->removePis = rp;
    self->stripCdata = sc;
    self->collectIds = collect;
    self->resolveExternal = resolveExternal;
    Py_XSETREF(self->schema, newRef(schema));
    // Each __init__ installs a fresh, empty resolver registry.
    PyObject* registry = newResolverRegistry();
    if (!registry) return -1;
    Py_XSETREF(self->resolvers, registry);
    if (encoding == Py_None) {
        Py_XSETREF(self->defaultEncoding, newRef(Py_None));
        return 0;
    }
    // The name is checked by looking up a libxml2 handler, which is closed right away; only the
    // UTF-8 bytes of the name are kept, and those are what the parse functions pass on as the
    // encoding.
    Ref<> name = steal(utf8(encoding));
    if (!name) return -1;
    bool noMemory;
    xmlCharEncodingHandler* handler = findEncodingHandler(PyBytes_AS_STRING(name.get()), &noMemory);
    // noMemory separates a failed allocation from an unknown name: the first raises MemoryError,
    // the second LookupError.
    if (noMemory) {
        raiseNoMemory();
        return -1;
    }
    if (!handler) {
        Ref<> shown = steal(funicode(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name.get()))));
        if (!shown) return -1;
        PyErr_Format(PyExc_LookupError, msg::kUnknownEncoding, shown.get());
        return -1;
    }
    xmlCharEncCloseFunc(handler);
    Py_XSETREF(self->defaultEncoding, name.release());
    return 0;
}

int baseParserInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"parse_options", "for_html", "schema", "remove_comments", "remove_pis",
                                         "strip_cdata", "collect_ids", "target", "encoding",
                                         "resolve_external_entities"};
    PyObject* v[10] = {};
    // The last slot, resolve_external_entities, defaults to True; the other slots start null.
    v[9] = Py_True;
    int parseOptions;
    if (parseTupleArguments(signature("__init__", kwlist, 10, 9), args, kwargs, v) < 0) return -1;
    if (intArgument(v[0], &parseOptions, argmsg::kIntAboveMaximum, argmsg::kIntBelowMinimum) < 0)
        return -1;
    PyObject *forHtml = v[1], *schema = v[2], *removeComments = v[3], *removePis = v[4], *stripCdata = v[5];
    PyObject *collectIds = v[6], *target = v[7], *encoding = v[8], *resolveExternal = v[9];
    int html, resolve;
    if (truthArgument(forHtml, &html) < 0 || truthArgument(resolveExternal, &resolve) < 0) return -1;
    return baseParserInitImpl(asParser(op), parseOptions, html, schema, removeComments, removePis, stripCdata,
                              collectIds, target, encoding, resolve);
}

// XMLParser and ETCompatXMLParser share this with their own defaults.
struct XmlParserArgs {
    PyObject* encoding = Py_None;
    PyObject* attributeDefaults = Py_False;
    PyObject* dtdValidation = Py_False;
    PyObject* loadDtd = Py_False;
    PyObject* noNetwork = Py_True;
    PyObject* decompress = Py_False;
    PyObject* nsClean = Py_False;
    PyObject* recover = Py_False;
    PyObject* schema = Py_None;
    PyObject* hugeTree = Py_False;
    PyObject* removeBlankText = Py_False;
    // Left null when the caller does not give the keyword; xmlParserInitImpl then keeps
    // resolveExternal at 0.
    PyObject* resolveEntities = nullptr;  // "internal"
    PyObject* removeComments = Py_False;
    PyObject* removePis = Py_False;
    PyObject* stripCdata = Py_True;
    PyObject* collectIds = Py_True;
    PyObject* target = Py_None;
    PyObject* compact = Py_True;

    // Binds the keywords of sig (names as kXmlParserKeywords) over the defaults above.
    int parse(const Signature& sig, PyObject* args, PyObject* kwargs) noexcept {
        PyObject** fields[] = {&encoding, &attributeDefaults, &dtdValidation, &loadDtd, &noNetwork, &decompress,
                               &nsClean, &recover, &schema, &hugeTree, &removeBlankText, &resolveEntities,
                               &removeComments, &removePis, &stripCdata, &target, &compact, &collectIds};
        PyObject* v[18];
        for (int i = 0; i < 18; ++i) v[i] = *fields[i];
        if (parseTupleArguments(sig, args, kwargs, v) < 0) return -1;
        for (int i = 0; i < 18; ++i) *fields[i] = v[i];
        return 0;
    }
};

int xmlParserInitImpl(KruxBaseParser* self, XmlParserArgs& a) noexcept {
    if (checkOptionalInstance(a.schema, "schema", "XMLSchema") < 0) return -1;
    // Options start from the module's XML defaults, and each argument adds or clears its bits.
    int options = kXmlDefaultParseOptions;
    int t;
    if (truthArgument(a.loadDtd, &t) < 0) return -1;
    if (t) options |= XML_PARSE_DTDLOAD;
    if (truthArgument(a.dtdValidation, &t) < 0) return -1;
    // DTD validation implies loading the DTD.
    if (t) options |= XML_PARSE_DTDVALID | XML_PARSE_DTDLOAD;
    if (truthArgument(a.attributeDefaults, &t) < 0) return -1;
    if (t) {
        options |= XML_PARSE_DTDATTR;
        // With a schema, attribute defaults come through the validator, which receives the DTDATTR
        // bit, so the DTD is loaded only when there is no schema.
        if (a.schema == Py_None) options |= XML_PARSE_DTDLOAD;
    }
    if (truthArgument(a.nsClean, &t) < 0) return -1;
    if (t) options |= XML_PARSE_NSCLEAN;
    if (truthArgument(a.recover, &t) < 0) return -1;
    if (t) options |= XML_PARSE_RECOVER;
    if (truthArgument(a.removeBlankText, &t) < 0) return -1;
    if (t) options |= XML_PARSE_NOBLANKS;
    if (truthArgument(a.hugeTree, &t) < 0) return -1;
    if (t) options |= XML_PARSE_HUGE;
    if (truthArgument(a.noNetwork, &t) < 0) return -1;
    // no_network=False clears the NONET bit that the defaults set.
    if (!t) options &= ~XML_PARSE_NONET;
    if (truthArgument(a.compact, &t) < 0) return -1;
    if (!t) options &= ~XML_PARSE_COMPACT;
    int resolveExternal = 0;
    // Not given or "internal" leaves resolveExternal at 0. False clears NOENT, so entity
    // references are kept in the tree, and sets resolveExternal to 1. Any other true value, such
    // as True, also sets 1. parserApplySaxOptions picks the entity loaders from this value.
    if (a.resolveEntities) {
        if (truthArgument(a.resolveEntities, &t) < 0) return -1;
        if (!t) {
            options &= ~XML_PARSE_NOENT;
            resolveExternal = 1;
        } else {
            Ref<> internal = steal(PyUnicode_FromString("internal"));
            if (!internal) return -1;
            int eq = PyObject_RichCompareBool(a.resolveEntities, internal.get(), Py_EQ);
            if (eq < 0) return -1;
            resolveExternal = !eq;
        }
    }
    if (truthArgument(a.stripCdata, &t) < 0) return -1;
    // strip_cdata=False clears NOCDATA; the same argument also sets the stripCdata flag that
    // clears the cdataBlock callback.
    if (!t) options &= ~XML_PARSE_NOCDATA;
    if (truthArgument(a.decompress, &t) < 0) return -1;
    if (t) options |= KRUX_XML_PARSE_UNZIP;
    // The parser is marked as XML (for_html 0), and resolveExternal comes from resolve_entities.
    return baseParserInitImpl(self, options, 0, a.schema, a.removeComments, a.removePis, a.stripCdata,
                              a.collectIds, a.target, a.encoding, resolveExternal);
}

// The keywords of XMLParser in the order of XmlParserArgs::parse; ETCompatXMLParser takes all but the last.
constexpr const char* kXmlParserKeywords[] = {"encoding", "attribute_defaults", "dtd_validation", "load_dtd",
                                              "no_network", "decompress", "ns_clean", "recover", "schema",
                                              "huge_tree", "remove_blank_text", "resolve_entities",
                                              "remove_comments", "remove_pis", "strip_cdata", "target", "compact",
                                              "collect_ids"};

int xmlParserInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    XmlParserArgs a;
    if (a.parse(signature("XMLParser", kXmlParserKeywords, 0, 0), args, kwargs) < 0) return -1;
    return xmlParserInitImpl(asParser(op), a);
}

int etCompatParserInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    XmlParserArgs a;
    // The ElementTree-compatible parser drops comments and processing instructions unless told
    // otherwise.
    a.removeComments = Py_True;
    a.removePis = Py_True;
    // Only the first 17 keywords are accepted, so collect_ids keeps its default of True.
    if (a.parse(signature("ETCompatXMLParser", kXmlParserKeywords, 0, 0).first(17), args, kwargs) < 0) return -1;
    return xmlParserInitImpl(asParser(op), a);
}

int htmlParserInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"encoding", "remove_blank_text", "remove_comments", "remove_pis",
                                         "strip_cdata", "no_network", "decompress", "target", "schema", "recover",
                                         "compact", "default_doctype", "collect_ids", "huge_tree"};
    // The defaults follow kwlist order. strip_cdata defaults to the unset marker, or to True while
    // the marker has not been made yet.
    PyObject* v[14] = {Py_None, Py_False, Py_False, Py_False, parseState.stripCdataUnset ? parseState.stripCdataUnset : Py_True, Py_True,
                       Py_False, Py_None, Py_None, Py_True, Py_True, Py_True, Py_True, Py_False};
    if (parseTupleArguments(signature("HTMLParser", kwlist, 0, 0), args, kwargs, v) < 0) return -1;
    PyObject *encoding = v[0], *removeBlankText = v[1], *removeComments = v[2], *removePis = v[3], *stripCdata = v[4];
    PyObject *noNetwork = v[5], *decompress = v[6], *target = v[7], *schema = v[8], *recover = v[9], *compact = v[10];
    PyObject *defaultDoctype = v[11], *collectIds = v[12], *hugeTree = v[13];
    if (checkOptionalInstance(schema, "schema", "XMLSchema") < 0) return -1;
    int options = kHtmlDefaultParseOptions;
    int t;
    if (truthArgument(removeBlankText, &t) < 0) return -1;
    if (t) options |= HTML_PARSE_NOBLANKS;
    if (truthArgument(recover, &t) < 0) return -1;
    // HTML recovers by default; recover=False clears the RECOVER bit.
    if (!t) options &= ~HTML_PARSE_RECOVER;
    if (truthArgument(noNetwork, &t) < 0) return -1;
    if (!t) options &= ~HTML_PARSE_NONET;
    if (truthArgument(compact, &t) < 0) return -1;
    if (!t) options &= ~HTML_PARSE_COMPACT;
    if (truthArgument(defaultDoctype, &t) < 0) return -1;
    // default_doctype=False sets NODEFDTD, which stops libxml2 from adding a default document
    // type.
    if (!t) options |= HTML_PARSE_NODEFDTD;
    if (truthArgument(hugeTree, &t) < 0) return -1;
    if (t) options |= XML_PARSE_HUGE;
    if (truthArgument(decompress, &t) < 0) return -1;
    if (t) options |= KRUX_XML_PARSE_UNZIP;
    // Any strip_cdata the caller passes, even True, triggers the DeprecationWarning; if the
    // warning is raised as an error, __init__ fails.
    if (stripCdata != parseState.stripCdataUnset) {
        if (!parseState.warn && keepGlobal(&parseState.warn, importFrom("warnings", "warn")) < 0) return -1;
        Ref<> r = steal(PyObject_CallFunction(parseState.warn, "sO", msg::kStripCdata, PyExc_DeprecationWarning));
        if (!r) return -1;
    }
    // The unset marker is a plain object and so counts as true, which means HTML parsers strip
    // CDATA by default. External entities are always resolvable for HTML (the final 1).
    return baseParserInitImpl(asParser(op), options, 1, schema, removeComments, removePis, stripCdata, collectIds,
                              target, encoding, 1);
}

// ---- Python methods and properties ----------------------------------------------------------------------

PyObject* parserSetElementClassLookup(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const kw[] = {"lookup"};
    PyObject* lookup = Py_None;
    if (parseArguments(signature("set_element_class_lookup", kw, 1, 0), args, nargs, kwnames, &lookup) < 0)
        return nullptr;
    if (checkOptionalInstance(lookup, "lookup", "ElementClassLookup") < 0) return nullptr;
    // The lookup is stored as given; None resets it.
    Py_XSETREF(asParser(op)->classLookup, newRef(lookup));
    Py_RETURN_NONE;
}

PyObject* parserCopyMethod(PyObject* op, PyObject*) noexcept { return asParser(op)->ops->copy(asParser(op)); }

PyObject* parserMakeelement(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* values[3] = {nullptr, Py_None, Py_None};
    Ref<> extra;
    if (parseArguments(kMakeelementSignature, args, nargs, kwnames, values, &extra) < 0) return nullptr;
    // The tag is required, attrib and nsmap default to None, and the extra keywords become
    // attributes of an element associated with this parser.
    return createElement(values[0], nullptr, op, Py_None, Py_None, values[1], values[2], extra.get());
}

PyObject* parserClassGetitem(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* item = nullptr;
    if (oneArgument("__class_getitem__", "item", args, nargs, kwnames, &item) < 0) return nullptr;
    if (!parseState.genericAlias) {
        PyErr_SetString(PyExc_TypeError, "generic aliases are not available");
        return nullptr;
    }
    // For example, XMLParser[int] returns types.GenericAlias(XMLParser, int).
    return PyObject_CallFunctionObjArgs(parseState.genericAlias, cls, item, nullptr);
}

PyObject* parserGetErrorLog(PyObject* op, void*) noexcept {
    KruxBaseParser* self = asParser(op);
    Ref<> context = steal(self->ops->getParserContext(self));
    if (!context) return nullptr;
    // This returns a copy of the one-shot context's log and creates the context if none exists
    // yet.
    return PyObject_CallMethod(reinterpret_cast<KruxParserContext*>(context.get())->errorLog, "copy", nullptr);
}

PyObject* parserGetResolvers(PyObject* op, void*) noexcept {
    KruxBaseParser* self = asParser(op);
    return newRef(self->resolvers ? self->resolvers : Py_None);
}

PyObject* parserGetVersion(PyObject*, void*) noexcept {
    PyObject* module = arboModule();
    Ref<> version = module ? steal(PyObject_GetAttrString(module, "LIBXML_VERSION")) : Ref<>();
    if (!version) return nullptr;
    Ref<> format = steal(PyUnicode_FromString("libxml2 %d.%d.%d"));
    if (!format) return nullptr;
    // The module's LIBXML_VERSION tuple fills the format; for example, (2, 9, 14) gives "libxml2
    // 2.9.14".
    return PyUnicode_Format(format.get(), version.get());
}

PyObject* parserGetTarget(PyObject* op, void*) noexcept {
    KruxBaseParser* self = asParser(op);
    return newRef(self->target ? self->target : Py_None);
}

PyMethodDef kBaseParserMethods[] = {
    {"set_element_class_lookup", asCFunction(parserSetElementClassLookup),
     METH_FASTCALL | METH_KEYWORDS,
     "set_element_class_lookup($self, lookup = None)\n--\n\n"
     "        Set a lookup scheme for element classes generated from this parser.\n\n"
     "        Reset it by passing None or nothing.\n        "},
    {"copy", parserCopyMethod, METH_NOARGS, "copy($self)\n--\n\n        Create a new parser with the same configuration.\n        "},
    {"makeelement", asCFunction(parserMakeelement),
     kFastKeywords,
     "makeelement($self, _tag, attrib=None, nsmap=None, **_extra)\n--\n\n"
     "        Creates a new element associated with this parser.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kBaseParserGetset[] = {
    {"error_log", parserGetErrorLog, nullptr, "The error log of the last parser run.", nullptr},
    {"resolvers", parserGetResolvers, nullptr, "The custom resolver registry of this parser.", nullptr},
    {"version", parserGetVersion, nullptr, "The version of the underlying XML parser.", nullptr},
    {"target", parserGetTarget, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kConcreteParserMethods[] = {
    {"__class_getitem__", asCFunction(parserClassGetitem), kFastKeywords | METH_CLASS, "See PEP 585"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* setDefaultParserFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const kw[] = {"parser"};
    PyObject* parser = Py_None;
    if (parseArguments(signature("set_default_parser", kw, 1, 0), args, nargs, kwnames, &parser) < 0) return nullptr;
    if (parser != Py_None && !isParser(parser)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "parser", "krux.arbo._BaseParser",
                     Py_TYPE(parser)->tp_name);
        return nullptr;
    }
    // None restores the XML parser created at module start as the default.
    if (parser == Py_None) parser = parseState.defaultXmlParser;
    if (setDefaultParser(parser) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* getDefaultParserFunc(PyObject*, PyObject*) noexcept { return getDefaultParser(); }

PyMethodDef kDefaultParserFunctions[] = {
    {"set_default_parser", asCFunction(setDefaultParserFunc),
     METH_FASTCALL | METH_KEYWORDS,
     "set_default_parser(parser=None)\n--\n\n"
     "    Set a default parser for the current thread.  This parser is used\n"
     "    globally whenever no parser is supplied to the various parse functions of\n"
     "    the krux API.  If this function is called without a parser (or if it is\n"
     "    None), the default parser is reset to the original configuration.\n"},
    {"get_default_parser", getDefaultParserFunc, METH_NOARGS, "get_default_parser()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int refuseSurrogates(PyObject* text) noexcept {
    int kind = PyUnicode_KIND(text);
    // One-byte storage holds code points of at most 0xFF, so it cannot contain a surrogate.
    if (kind == PyUnicode_1BYTE_KIND) return 0;
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t at = kind == PyUnicode_2BYTE_KIND ? firstSurrogate(static_cast<const Py_UCS2*>(data), n)
                                                 : firstSurrogate(static_cast<const Py_UCS4*>(data), n);
    if (at == n) return 0;
    // the run of them named, as the codec names it
    Py_ssize_t end = at + 1;
    while (end < n && isSurrogate(PyUnicode_READ(kind, data, end))) ++end;
    Ref<> error = steal(PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", "utf-8", text, at, end,
                                              "surrogates not allowed"));
    // If creating the exception object fails, that failure is the exception left set, and -1 is
    // returned in either case.
    if (error) PyErr_SetObject(PyExc_UnicodeEncodeError, error.get());
    return -1;
}

bool beginsWithByteOrderMark(PyObject* text) noexcept {
    return PyUnicode_GET_LENGTH(text) > 0 && PyUnicode_READ_CHAR(text, 0) == kByteOrderMark;
}

// ---- type objects --------------------------------------------------------------------------------------

PyTypeObject KruxBaseParserType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._BaseParser",
    .tp_basicsize = sizeof(KruxBaseParser),
    .tp_dealloc = parserDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = parserTraverse,
    .tp_clear = parserClear,
    .tp_methods = kBaseParserMethods,
    .tp_getset = kBaseParserGetset,
    .tp_init = baseParserInit,
    .tp_new = parserNew,
};

// _FeedParser has no init of its own and inherits baseParserInit and parserDealloc from
// _BaseParser. Its larger size carries the feed state that parserDealloc frees.
PyTypeObject KruxFeedParserType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._FeedParser",
    .tp_basicsize = sizeof(KruxFeedParser),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = kFeedParserMethods,
    .tp_getset = kFeedParserGetset,
    .tp_base = &KruxBaseParserType,
};

PyTypeObject KruxXMLParserType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.XMLParser",
    .tp_basicsize = sizeof(KruxFeedParser),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "XMLParser(*, encoding=None, attribute_defaults=False, dtd_validation=False, "
              "load_dtd=False, no_network=True, decompress=False, ns_clean=False, recover=False, "
              "schema=None, huge_tree=False, remove_blank_text=False, "
              "resolve_entities='internal', remove_comments=False, remove_pis=False, strip_cdata=True, "
              "collect_ids=True, target=None, compact=True)\n--\n\n"
              "    The XML parser.\n\n"
              "    ``huge_tree=True`` lifts libxml2's size limits (text nodes and attribute values over\n"
              "    10 MB, names over 50 000 bytes, trees deeper than 256 levels), not the bound on entity\n"
              "    expansion: entity references may expand to 10 MB plus five times the input read so far,\n"
              "    past which the parse fails with XMLSyntaxError. It lifts the bound on what an XInclude\n"
              "    processing of the document copies.\n",
    .tp_methods = kConcreteParserMethods,
    .tp_base = &KruxFeedParserType,
    .tp_init = xmlParserInit,
};

// With no method table of its own, ETCompatXMLParser inherits __class_getitem__ from XMLParser.
PyTypeObject KruxETCompatXMLParserType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.ETCompatXMLParser",
    .tp_basicsize = sizeof(KruxFeedParser),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "ETCompatXMLParser(*, encoding=None, attribute_defaults=False, dtd_validation=False, "
              "load_dtd=False, no_network=True, decompress=False, ns_clean=False, recover=False, "
              "schema=None, huge_tree=False, remove_blank_text=False, resolve_entities='internal', "
              "remove_comments=True, remove_pis=True, strip_cdata=True, target=None, compact=True)\n--\n\n"
              "    An XML parser with an ElementTree compatible default setup.\n",
    .tp_base = &KruxXMLParserType,
    .tp_init = etCompatParserInit,
};

PyTypeObject KruxHTMLParserType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.HTMLParser",
    .tp_basicsize = sizeof(KruxFeedParser),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "HTMLParser(*, encoding=None, remove_blank_text=False, remove_comments=False, "
              "remove_pis=False, no_network=True, target=None, schema=None, recover=True, "
              "compact=True, default_doctype=True, collect_ids=True, huge_tree=False)\n--\n\n"
              "    The HTML parser.\n",
    .tp_methods = kConcreteParserMethods,
    .tp_base = &KruxFeedParserType,
    .tp_init = htmlParserInit,
};

// ---- services --------------------------------------------------------------------------------------------

void refreshContextSettings(KruxParserContext* context, KruxBaseParser* parser) noexcept {
    context->noNetwork = (parser->parseOptions & XML_PARSE_NONET) != 0;
    context->refuseExternal = !parser->resolveExternal;
    PyObject* registry = parser->resolvers;
    // The registry is replaced only when the parser's differs from the context's and is not None.
    if (registry && registry != Py_None && registry != context->base.resolvers)
        Py_XSETREF(context->base.resolvers, newRef(registry));
}

PyObject* defaultXmlParser() noexcept { return parseState.defaultXmlParser; }
PyObject* defaultHtmlParser() noexcept { return parseState.defaultHtmlParser; }

int readyParserTypes(PyObject* module) noexcept {
    // parserLink is filled before any type is made ready. Helper types are readied first, then
    // each base class before its subclasses.
    parserLink = {getDefaultParser, initDocDict, &KruxBaseParserType, &KruxXMLParserType, &KruxHTMLParserType};
    if (readyParserStateType(module) < 0) return -1;
    if (readyParserContextTypes(module) < 0) return -1;
    if (readyFileReaderType(module) < 0) return -1;
    if (readyDocloaderTypes(module) < 0) return -1;
    // _BaseParser is registered with only the base part of the table, and its subclasses with the
    // full feed table.
    if (readyType(module, &KruxBaseParserType, &kFeedParserOps.base, false) < 0) return -1;
    if (readyType(module, &KruxFeedParserType, &kFeedParserOps, true) < 0) return -1;
    if (readyType(module, &KruxXMLParserType, &kFeedParserOps, true) < 0) return -1;
    if (readyType(module, &KruxETCompatXMLParserType, &kFeedParserOps, true) < 0) return -1;
    return readyType(module, &KruxHTMLParserType, &kFeedParserOps, true);
}

int initGenericAlias(PyObject*) noexcept {
    return keepGlobal(&parseState.genericAlias, importFrom("types", "GenericAlias"));
}

int initDefaultXmlParser(PyObject* module) noexcept {
    // XMLTreeBuilder is published as a second name for ETCompatXMLParser.
    if (PyObject_SetAttrString(module, "XMLTreeBuilder", reinterpret_cast<PyObject*>(&KruxETCompatXMLParserType)) < 0)
        return -1;
    if (keepGlobal(&parseState.defaultXmlParser,
                   PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxXMLParserType))) < 0)
        return -1;
    // The default XML parser is created with default options and becomes the default parser before
    // set_default_parser and get_default_parser are published.
    if (setDefaultParser(parseState.defaultXmlParser) < 0) return -1;
    for (PyMethodDef* def = kDefaultParserFunctions; def->ml_name; ++def) {
        // Each function is created with "krux.arbo" as its module name.
        Ref<> name = steal(PyUnicode_FromString("krux.arbo"));
        Ref<> func = steal(PyCFunction_NewEx(def, nullptr, name.get()));
        if (!func || PyModule_AddObjectRef(module, def->ml_name, func.get()) < 0) return -1;
    }
    return 0;
}

int initDefaultHtmlParser(PyObject*) noexcept {
    // The marker must exist before the default HTMLParser is built, so that this construction
    // takes the unset default and gives no deprecation warning.
    if (keepGlobal(&parseState.stripCdataUnset,
                   PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))) < 0)
        return -1;
    return keepGlobal(&parseState.defaultHtmlParser,
                      PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxHTMLParserType)));
}

}  // namespace krux

namespace krux {

int initUcs4EncodingName(PyObject* module) noexcept {
    // A character outside the BMP makes the interpreter store the text with 4 bytes per character.
    Ref<> probe = steal(PyUnicode_FromString("<xml>\xF0\x9F\xA4\xAA</xml>"));
    // Preparing the string fixes its storage kind; a character outside the BMP forces four bytes
    // per character.
    if (!probe || PyUnicode_READY(probe.get()) < 0) return -1;
    // libxml2 detects the encoding from the first bytes of the string's raw four-byte storage.
    xmlCharEncoding enc = xmlDetectCharEncoding(static_cast<const unsigned char*>(PyUnicode_DATA(probe.get())),
                                                static_cast<int>(PyUnicode_GET_LENGTH(probe.get())));
    Ref<> name;
    // The handler's name is preferred; without a handler, libxml2's name for the detected encoding
    // is used, and a missing name becomes an empty string.
    xmlCharEncodingHandler* handler = xmlGetCharEncodingHandler(enc);
    if (handler) {
        name = steal(PyUnicode_FromString(handler->name ? handler->name : ""));
        xmlCharEncCloseFunc(handler);
    } else {
        const char* n = xmlGetCharEncodingName(enc);
        name = steal(PyUnicode_FromString(n ? n : ""));
    }
    if (!name) return -1;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.get());
    if (n > 0) {
        Ref<> tail = steal(PyUnicode_Substring(name.get(), n >= 2 ? n - 2 : 0, n));
        if (!tail) return -1;
        // A name that ends in neither LE nor BE gets LE appended; an empty name publishes None
        // instead.
        if (PyUnicode_CompareWithASCIIString(tail.get(), "LE") != 0 &&
            PyUnicode_CompareWithASCIIString(tail.get(), "BE") != 0) {
            name = steal(PyUnicode_FromFormat("%U%U", name.get(), Ref<>::steal(PyUnicode_FromString("LE")).get()));
            if (!name) return -1;
        }
        return PyObject_SetAttrString(module, "_pyucs4_encoding_name", name.get());
    }
    return PyObject_SetAttrString(module, "_pyucs4_encoding_name", Py_None);
}

// ---- namespace URIs of tags read with entity references kept ----------------------------------------

StartTagUris::~StartTagUris() {
    // The copied arrays must live until xmlSAX2StartElementNs has returned; the object sits on the
    // stack of startElementNsWithUris for exactly that span.
    xmlFree(arrays_);
}

int StartTagUris::decode(xmlParserCtxt* ctxt, const xmlChar* localname, const xmlChar* prefix, const xmlChar* tagUri,
                         int nbNamespaces, const xmlChar** nsArray, int nbAttributes, int nbDefaulted,
                         const xmlChar** attrArray) noexcept {
    // libxml2's own arrays are used unless a URI holding a kept entity reference forces decoded
    // copies.
    uri = tagUri;
    namespaces = nsArray;
    attributes = attrArray;
    // (defaulted namespace declarations are among the tag's own)
    if ((nbDefaulted > 0 || nbNamespaces > 0) &&
        !chargeDefaultedCopies(ctxt, localname, prefix, nbNamespaces, nsArray, nbAttributes, nbDefaulted, attrArray))
        return -1;
    if (ctxt->replaceEntities) return 0;  // libxml2 decoded the values itself: an '&' is an '&'
    if (!chargeKeptReferences(ctxt, nbNamespaces, nsArray, nbAttributes, nbDefaulted, attrArray)) return -1;
    auto hasAmpersand = [](const xmlChar* s) { return s && std::strchr(reinterpret_cast<const char*>(s), '&'); };
    bool encoded = hasAmpersand(tagUri);
    // libxml2 lays out namespaces as (prefix, URI) pairs and attributes as five pointers each,
    // with the URI at index 2; only a URI containing '&' needs decoding.
    for (int i = 0; i < nbNamespaces && !encoded; ++i) encoded = hasAmpersand(nsArray[2 * i + 1]);
    for (int i = 0; i < nbAttributes && !encoded; ++i) encoded = hasAmpersand(attrArray[5 * i + 2]);
    if (!encoded) return 0;
    nsCount_ = 2 * static_cast<size_t>(nbNamespaces);
    attrCount_ = 5 * static_cast<size_t>(nbAttributes);
    // One extra slot keeps the allocation from being empty when only the tag's URI needs decoding.
    // For example, 2 namespaces and 3 attributes take 4 + 15 + 1 = 20 pointers.
    arrays_ = static_cast<const xmlChar**>(xmlMalloc((nsCount_ + attrCount_ + 1) * sizeof(xmlChar*)));
    if (!arrays_) {
        haltForLackOfMemory(ctxt);
        return -1;
    }
    // (libxml2's arrays are null when empty)
    if (nsCount_) std::memcpy(arrays_, nsArray, nsCount_ * sizeof(xmlChar*));
    if (attrCount_) std::memcpy(arrays_ + nsCount_, attrArray, attrCount_ * sizeof(xmlChar*));
    for (size_t i = 1; i < nsCount_; i += 2) arrays_[i] = decodedNamespaceUri(ctxt, arrays_[i]);
    // Attribute URIs sit at nsCount_ + 2, then every fifth entry after that.
    for (size_t i = nsCount_ + 2; i < nsCount_ + attrCount_; i += 5) arrays_[i] = decodedNamespaceUri(ctxt, arrays_[i]);
    uri = decodedNamespaceUri(ctxt, tagUri);
    // a reference refused on the way leaves the URIs cut short, and the parse stopped
    if (compat::ctxtIsStopped(ctxt)) return -1;
    // Only non-empty arrays are replaced, so the null arrays libxml2 passes for empty lists stay
    // null.
    if (nsCount_) namespaces = arrays_;
    if (attrCount_) attributes = arrays_ + nsCount_;
    return 0;
}

const xmlChar* decodedEndTagUri(xmlParserCtxt* ctxt, const xmlChar* uri) noexcept {
    // When libxml2 has already replaced entities, the URI is used as it is.
    return ctxt->replaceEntities ? uri : decodedNamespaceUri(ctxt, uri);
}

int makeXmlNamespace(xmlParserCtxt* ctxt) noexcept {
    if (makeXmlNamespaceWhole(ctxt->myDoc)) return 0;
    haltForLackOfMemory(ctxt);  // (an allocator other code set up tells krux nothing itself)
    return -1;
}

void startElementNsWithUris(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                            int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                            const xmlChar** attributes) noexcept {
    StartTagUris uris;
    if (uris.decode(static_cast<xmlParserCtxt*>(ctx), localname, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                    nbDefaulted, attributes) < 0)
        return;
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    dictHoldYield();  // between two names: threads that wait for the dictionary come in here
    // A failure to set up the XML namespace drops the element.
    if (ensureXmlNamespace(ctxt, prefix, nbAttributes, uris.attributes) < 0) return;
    // The parent is taken before xmlSAX2StartElementNs makes the new element the current node.
    xmlNode* parent = ctxt->node;
    // The ID table is prepared before the element is built, and the element's IDs are filed after,
    // with its parent.
    prepareParsedIdTable(ctxt, nbAttributes, uris.attributes);
    xmlSAX2StartElementNs(ctx, localname, prefix, uris.uri, nbNamespaces, uris.namespaces, nbAttributes, nbDefaulted,
                          uris.attributes);
    fileParsedIds(ctxt, parent, nbAttributes, uris.attributes);
}

}  // namespace krux
