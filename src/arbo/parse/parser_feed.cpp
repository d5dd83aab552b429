// Push parsing: feed() hands a document to the parser a bit at a time, close() ends it and returns the result.
#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "arbo/tree/idrecords.h"
#include "arbo/tree/treehelpers.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/proxy.h"
#include "core/args.h"
#include "core/compat_python.h"
#include "core/dicthold.h"
#include "krux/arbo.h"
#include "arbo/base/startup.h"
#include "arbo/parse/parser_internal.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "arbo/parse/saxparser.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
constexpr char kNeedsStringData[] = "Parsing requires string data";
constexpr char kNoElementFound[] = "no element found";
constexpr char kFeedName[] = "feed of parser <%s>";
constexpr char kFeedReentered[] = "feed() or close() called again while this parser is busy in the same thread";
}  // namespace msg

namespace {

// libxml2's push parser refuses to hold more than 10 MB of input it has not parsed, or parsed but not let go of
// (its look-ahead limit), and lets go only between chunks: a feed of any size goes to it in pieces far below that,
// so that it refuses what the one-shot parse of the same document refuses, not a large feed.
constexpr Py_ssize_t kMaxChunk = static_cast<Py_ssize_t>(1) << 20;
constexpr Py_ssize_t kTextSlice = static_cast<Py_ssize_t>(1) << 19;  // characters encoded at a time
// characters encoded at a time once the run goes to libxml2 whole (undecodedFromNowOn): each slice takes the GIL
// back once, which another thread running Python code may keep for up to its switch interval
constexpr Py_ssize_t kLongTextSlice = static_cast<Py_ssize_t>(1) << 22;
constexpr Py_ssize_t kFirstChunk = 4;                            // enough to detect the encoding

KruxFeedParser* asFeedParser(PyObject* op) noexcept { return reinterpret_cast<KruxFeedParser*>(op); }

const FeedParserOps* feedOps(KruxFeedParser* self) noexcept {
    return reinterpret_cast<const FeedParserOps*>(self->base.ops);
}

// The feed lock as the wait-for registry sees it.
PyObject* feedLockName(const void* lock) noexcept {
    const auto* self = reinterpret_cast<const KruxFeedParser*>(static_cast<const char*>(lock) -
                                                               offsetof(KruxFeedParser, feedLock));
    return lockNameOfType(msg::kFeedName, Py_TYPE(self));
}

int feedLockRaise(PyObject* message) noexcept {
    const char* text = PyUnicode_AsUTF8(message);
    return text ? raiseKruxError(errorsState.parserError, text) : -1;
}

constexpr WaitLockType kFeedLock = operationLockType(feedLockName, feedLockRaise);

// One feed()/close() at a time per parser: another thread waits for its turn (GIL released) through the
// wait-for registry, which raises instead when that wait would close a cycle; a callback re-entering the
// same parser from inside libxml2 is refused: libxml2 contexts are not re-entrant and a second thread must
// never run the same context while the first has released the GIL.
class FeedTurn {
public:
    explicit FeedTurn(KruxFeedParser* parser) noexcept : parser_(parser) {
        if (heldByThisThread(&parser->feedLock)) {
            raiseKruxError(errorsState.parserError, msg::kFeedReentered);
            return;
        }
        if (takeOperationLock(&parser->feedLock, &kFeedLock) < 0) return;
        held_ = true;
    }
    ~FeedTurn() {
        if (held_) releaseOperationLock(&parser_->feedLock);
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

// An xmlMalloc'd block, freed with its holder.
struct XmlMemory {
    char* p = nullptr;
    XmlMemory() noexcept = default;
    XmlMemory(const XmlMemory&) = delete;
    XmlMemory& operator=(const XmlMemory&) = delete;
    ~XmlMemory() { xmlFree(p); }
};

// ---- decoded input for libxml2's XML push parser ---------------------------------------------------------
//
// As one of its parse calls begins, libxml2's XML push parser notes where the last '<' and '>' of its decoded input
// stand (pointers into that input) and tells by them whether a start tag, end tag or run of text is whole. Within
// the same call it decodes more of the input it holds undecoded (the part of a piece that did not fit its room at
// once, or all that follows the XML declaration that chose the decoder), which can move the decoded input into a
// new block: the notes then hold the old block's addresses, and whether a start tag cut by the end of a piece is
// parsed as if it were whole depends on where the allocator put the new block. So no parse call begins with input
// that could be decoded and is not: past the declaration a piece is decoded here before libxml2 parses it, and the
// call that reads the declaration ends with it.

// The bytes of data up to the end of an XML declaration that chooses a decoder (one that names an encoding libxml2
// does not read natively; the end is the first "?>" of the input libxml2 holds unparsed followed by data), or 0 where
// the input does not begin with such a declaration or its end is not there yet.
int declarationEnd(xmlParserCtxt* ctxt, const char* data, int length) noexcept {
    xmlParserInput* input = ctxt->input;
    const char* held = reinterpret_cast<const char*>(input->cur);
    size_t heldLength = input->end > input->cur ? static_cast<size_t>(input->end - input->cur) : 0;
    size_t size = static_cast<size_t>(length);
    static constexpr char kStart[] = "<?xml";
    for (size_t k = 0; k < sizeof(kStart) - 1; ++k)
        if (k >= heldLength + size || (k < heldLength ? held[k] : data[k - heldLength]) != kStart[k]) return 0;
    // (libxml2 would have read an end that it held already)
    size_t from = heldLength < sizeof(kStart) - 1 ? sizeof(kStart) - 1 - heldLength : 0;
    const char* gt = from < size ? static_cast<const char*>(std::memchr(data + from, '>', size - from)) : nullptr;
    while (gt && (gt > data ? gt[-1] : held[heldLength - 1]) != '?')
        gt = static_cast<const char*>(std::memchr(gt + 1, '>', static_cast<size_t>(data + size - gt - 1)));
    if (!gt) return 0;
    int end = static_cast<int>(gt + 1 - data);
    // the encoding it names, as libxml2 reads it (UTF-8 and UTF-16 keep the decoder there is)
    char text[256];
    size_t textLength = heldLength + static_cast<size_t>(end);
    if (textLength > sizeof(text)) return end;  // (cutting there is always right, only not always needed)
    std::memcpy(text, held, heldLength);
    std::memcpy(text + heldLength, data, static_cast<size_t>(end));
    return declarationSwitchesDecoder(text, textLength) ? end : 0;
}

// What libxml2 decodes and parses of a piece first while the declaration may still choose another decoder than the
// one the first bytes found: the rest of its first line (xmlParseChunk's own measure).
int firstLinePart(const xmlParserInputBuffer* in) noexcept {
    const xmlChar* name = reinterpret_cast<const xmlChar*>(in->encoder->name);
    unsigned long line = 45;
    if (xmlStrcasestr(name, BAD_CAST "UTF-16") || xmlStrcasestr(name, BAD_CAST "UTF16"))
        line = 90;
    else if (xmlStrcasestr(name, BAD_CAST "UCS-4") || xmlStrcasestr(name, BAD_CAST "UCS4"))
        line = 180;
    return static_cast<int>(in->rawconsumed < line ? line - in->rawconsumed : line);
}

// Pushes n bytes through the decoder into libxml2's input, whose place in its text stays where it was (the text may
// move); the push's answer (-1: refused, or memory ran out).
int pushKeepingPlace(xmlParserInput* input, const char* bytes, int n) noexcept {
    xmlParserInputBuffer* in = input->buf;
    size_t base = static_cast<size_t>(input->base - xmlBufContent(in->buffer));
    size_t cur = static_cast<size_t>(input->cur - input->base);
    int rc = xmlParserInputBufferPush(in, n, bytes);
    input->base = xmlBufContent(in->buffer) + base;
    input->cur = input->base + cur;
    input->end = xmlBufEnd(in->buffer);
    return rc;
}

// Whether libxml2 parses after a push that decoded text new bytes: only where they can end what it waits for (its
// own test, xmlParseCheckTransition), or where its bound on unparsed input has to speak. A long construct fed in
// small pieces so costs no scans of it per piece.
bool parsesAfterPush(xmlParserCtxt* ctxt, size_t before, const xmlChar* text, size_t n) noexcept {
    xmlParserInput* input = ctxt->input;
    size_t after = before + n;
    if (before == 0 || after == 0 || after > XML_MAX_TEXT_LENGTH) return true;
    if (!(ctxt->options & XML_PARSE_HUGE) &&
        (input->end - input->cur > XML_MAX_LOOKUP_LIMIT || input->cur - input->base > XML_MAX_LOOKUP_LIMIT))
        return true;
    bool waitsForGt = ctxt->instate == XML_PARSER_START_TAG || ctxt->instate == XML_PARSER_END_TAG ||
                      ctxt->instate == XML_PARSER_CDATA_SECTION || ctxt->instate == XML_PARSER_DTD ||
                      ctxt->progressive == XML_PARSER_COMMENT || ctxt->progressive == XML_PARSER_PI ||
                      ctxt->progressive == XML_PARSER_DTD;
    return !waitsForGt || std::memchr(text, '>', n);
}

// One piece of an XML push parse with a decoder in place, past the declaration: decoded here as far as it can be
// now, then parsed. The bytes that cannot be decoded yet (a sequence the next piece completes, or one the decoder
// refuses) wait outside the decoder's input while libxml2 parses, and go back into it after, where libxml2 would
// have left them; so does a final carriage return, which libxml2 parses once it knows whether a line feed follows.
int decodeThenParse(xmlParserCtxt* ctxt, const char* data, int length) noexcept {
    xmlParserInput* input = ctxt->input;
    xmlParserInputBuffer* in = input->buf;
    // (libxml2 answers these itself: a parse that stopped, a decoder that failed before)
    if (!in->buffer || in->error || (ctxt->errNo != XML_ERR_OK && ctxt->disableSAX == 1))
        return xmlParseChunk(ctxt, data, length, 0);
    bool finalCr = data[length - 1] == '\r';
    size_t before = xmlBufUse(in->buffer);
    if (pushKeepingPlace(input, data, length - finalCr) < 0) {
        if (in->error) return xmlParseChunk(ctxt, data, length, 0);  // the decoder refused: libxml2 stops as it does
        haltForLackOfMemory(ctxt, true);
        return XML_ERR_NO_MEMORY;
    }
    // a push decodes as much as its room holds: the rest now, until no more can be
    while (in->raw && xmlBufUse(in->raw) > 0) {
        size_t undecoded = xmlBufUse(in->raw);
        if (pushKeepingPlace(input, "", 0) < 0 || xmlBufUse(in->raw) == undecoded) break;
    }
    XmlMemory waiting;
    size_t waitingLength = in->raw ? xmlBufUse(in->raw) : 0;
    if (waitingLength) {
        if (!(waiting.p = static_cast<char*>(xmlMalloc(waitingLength)))) {
            haltForLackOfMemory(ctxt, true);
            return XML_ERR_NO_MEMORY;
        }
        std::memcpy(waiting.p, xmlBufContent(in->raw), waitingLength);
        xmlBufShrink(in->raw, waitingLength);
        in->error = 0;  // (a refusal among them comes again as they go back)
    }
    size_t after = xmlBufUse(in->buffer);
    int rc = ctxt->wellFormed ? 0 : ctxt->errNo;
    if (parsesAfterPush(ctxt, before, xmlBufContent(in->buffer) + before, after - before))
        rc = xmlParseChunk(ctxt, nullptr, 0, 0);
    if (ctxt->input == input && input->buf == in) {  // (a parse that stopped let go of its input)
        if (waitingLength) pushKeepingPlace(input, waiting.p, static_cast<int>(waitingLength));
        if (finalCr) pushKeepingPlace(input, "\r", 1);
    }
    return rc;
}

// libxml2's chunk call for XML, with what it decodes decoded before it parses (see above).
int parseXmlChunk(xmlParserCtxt* ctxt, const char* data, int length, int terminate) noexcept {
    // (the last call compares nothing with its notes: it parses what there is)
    while (length > 0 && !terminate && ctxt->instate != XML_PARSER_EOF && ctxt->inputNr == 1 && ctxt->input &&
           ctxt->input->buf) {
        xmlParserInputBuffer* in = ctxt->input->buf;
        if (ctxt->instate != XML_PARSER_START || (ctxt->options & XML_PARSE_IGNORE_ENC)) {
            if (!in->encoder) break;  // nothing to decode: libxml2 reads the bytes as they are
            return decodeThenParse(ctxt, data, length);
        }
        // At the start the declaration may still choose the decoder, which libxml2 then applies to what follows
        // it: the call that reads the declaration ends with it. Where the first bytes found a decoder, libxml2
        // decodes a part of its first line and parses that before it decodes the rest of the piece: the call ends
        // after that part.
        int cut = in->encoder ? firstLinePart(in) : declarationEnd(ctxt, data, length);
        if (cut <= 0 || cut >= length) break;
        int rc = xmlParseChunk(ctxt, data, cut, 0);
        if (ctxt->instate == XML_PARSER_EOF) return rc;
        data += cut;
        length -= cut;
    }
    return xmlParseChunk(ctxt, data, length, terminate);
}

// The bytes at p (n of them) that libxml2 takes as a CDATA section's characters in one go: whole UTF-8
// sequences of XML characters, up to the first that is cut short or is none (libxml2 finds that one itself).
size_t cdataCharacters(const xmlChar* p, size_t n) noexcept {
    size_t i = 0;
    // loop invariant: p[0..i) is whole sequences of XML characters
    while (i < n) {
        int length = static_cast<int>(n - i < 4 ? n - i : 4);
        int c = xmlGetUTF8Char(p + i, &length);
        if (c < 0 || !xmlIsCharQ(c)) break;
        i += static_cast<size_t>(length);
    }
    return i;
}

// libxml2's push parser hands a CDATA section on 300 bytes per chunk (none where the chunk has no '>') until the
// chunk that holds its end, and holds the rest: a section near 10 MB, which the one-shot parser reads, passes its
// 10 MB look-ahead limit, held or read in that one chunk. Once it holds a chunk's worth of a section, that goes on
// now, as its steps would hand it on (but the last two bytes, which may begin the "]]>"); no sooner, since every
// piece handed on makes a kept section's node longer by a copy.
void passOnHeldCdata(xmlParserCtxt* ctxt) noexcept {
    xmlParserInput* input = ctxt->input;
    if (ctxt->instate != XML_PARSER_CDATA_SECTION || ctxt->inputNr != 1 || ctxt->disableSAX || !input ||
        !input->cur || !input->end || input->end - input->cur < kMaxChunk)
        return;
    size_t n = cdataCharacters(input->cur, static_cast<size_t>(input->end - input->cur) - 2);
    if (!n) return;
    xmlSAXHandler* sax = ctxt->sax;
    charactersSAXFunc pass = !sax ? nullptr : sax->cdataBlock ? sax->cdataBlock : sax->characters;
    if (pass) pass(ctxt->userData, input->cur, static_cast<int>(n));
    if (ctxt->instate == XML_PARSER_EOF) return;
    // as libxml2 steps over them: a column per byte
    for (const xmlChar* end = input->cur + n; input->cur < end; ++input->cur) {
        if (*input->cur == '\n') {
            ++input->line;
            input->col = 1;
        } else {
            ++input->col;
        }
    }
    ctxt->checkIndex = 0;
}

// One libxml2 chunk call. For HTML the names of the nodes it added are moved into the document's dictionary
// afterwards (the HTML parser copies names instead of interning them); fixup is -1 when that fails.
int parseChunkBody(xmlParserCtxt* ctxt, const char* data, int length, int terminate, int* fixup) noexcept {
    *fixup = 0;
    forgetCachedTextLength(ctxt);  // Python code since the last chunk may have changed the open element
    if (!ctxt->html) {
        int rc = parseXmlChunk(ctxt, data, length, terminate);
        if (!terminate) passOnHeldCdata(ctxt);
        return rc;
    }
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

// Runs one libxml2 chunk call (parseChunkBody); fixup is -1 when memory ran out, and the parse is stopped then.
// Called by feed() without the GIL (with it while events are collected) and by close() with it; touches no
// Python object.
int parseChunk(xmlParserCtxt* ctxt, const char* data, int length, int terminate, int* fixup) noexcept {
    MemoryWatch watch(ctxt);  // also where libxml2 tells of it to no handler of the parse (its tree functions)
    int error = parseChunkBody(ctxt, data, length, terminate, fixup);
    // memory that ran out anywhere stops the parse: what it built on is incomplete
    if (watch.ranOut()) {
        haltForLackOfMemory(ctxt, true);
        *fixup = -1;
    }
    return error;
}

// After a chunk of an XML push parse: whether libxml2's decoder gave up on the input. libxml2 then stops (or
// goes on with what it decoded) without a word in the parse's log: the failure is reported there.
bool noteEncoderFailure(xmlParserCtxt* ctxt, int rc) noexcept {
    EncoderFailure failure = inputEncoderFailure(ctxt, false);
    // a failed push stops the parser and frees the input buffer, bytes and all
    xmlParserInput* input = documentInput(ctxt);
    if (!failure.failed && !(rc == XML_ERR_INVALID_ENCODING || (rc == XML_PARSER_EOF && input && !input->buf &&
                                                                ctxt->errNo == XML_PARSER_EOF)))
        return false;
    failure.failed = true;
    reportEncoderFailure(ctxt, failure);
    return true;
}

// The document of an event-collecting parse once its events made it reachable from Python code (borrowed),
// or nullptr: what each chunk changes and other threads may meanwhile read.
KruxDocument* reachableDocument(KruxParserContext* context) noexcept {
    PyObject* document = context->document;
    if (!document || document == Py_None) return nullptr;
    auto* doc = reinterpret_cast<KruxDocument*>(document);
    return doc->xmlDocument && doc->xmlDocument == context->parserCtxt->myDoc ? doc : nullptr;
}

// The edit guards of every document a chunk of an event-collecting parse writes into: its own, and each one
// that Python code moved an open element into (libxml2 goes on building there: whatever it adds goes below
// the elements on its open-element stack). The open elements are those on libxml2's stack; each keeps its
// proxy (held in open) until libxml2 closes it, which knows the document it is in now. 0, or -1 with an
// exception set.
int holdChunkDocuments(KruxParserContext* context, DocumentEdits& building) noexcept {
    xmlParserCtxt* ctxt = context->parserCtxt;
    for (;;) {
        int rc = building.add(reachableDocument(context));
        // loop invariant: the documents of the elements below i on the stack are held
        for (int i = 0; rc == 0 && i < ctxt->nodeNr; ++i) {
            xmlNode* node = ctxt->nodeTab[i];
            auto* proxy = static_cast<KruxElement*>(node ? node->_private : nullptr);
            rc = building.add(proxy ? guardedDocument(proxy) : nullptr);
        }
        if (rc <= 0) return rc;
        // a wait let other threads run: an open element may be in yet another document now
    }
}

// libxml2 files the IDs of what it builds in the parse's document, also below an open element that Python code
// moved into another document (copies of an entity's nodes go there too, whose IDs the entity's own nodes may
// hold the keys of): after a chunk that began with such an element open (open: the proxies of the open elements
// then), they go to the document they are in, and where the chunk expanded entities (entitiesBefore: the
// parse's count of them before), the moved elements' subtrees are filed there afresh.
void fileIdsOfMovedContent(xmlParserCtxt* ctxt, PyObject* open, unsigned long entitiesBefore) noexcept {
    if (!ctxt->myDoc || !open || !PyList_Check(open)) return;
    bool moved = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(open); ++i) {
        xmlNode* node = nodeOfTaken(PyList_GET_ITEM(open, i));
        if (!node || node->doc == ctxt->myDoc) continue;
        if (!moved) fileIdsOfMovedAttributes(ctxt->myDoc);
        moved = true;
        if (ctxt->nbentities != entitiesBefore) settleIdsBelow(node);
    }
}

// Before a chunk parsed with the GIL held: the open elements of an event-collecting parse held (open), the
// edit guards of the documents it writes into taken (building), then the open elements checked. 0, or -1
// with the exception stored in the context.
int prepareHeldChunk(KruxParserContext* context, Ref<>& open, DocumentEdits& building) noexcept {
    open = steal(holdOpenElements(context));
    if (!open || (parseKeepsGil(context) && holdChunkDocuments(context, building) < 0)) {
        context->base.base.ops->storeRaised(&context->base.base);
        return -1;
    }
    return checkOpenElements(context);  // after any wait: other threads ran
}

// A chunk parsed with the GIL kept holds the parse's dictionary too: its callbacks run Python code, during which
// other threads may take the dictionary (it is given back around them). Taken after the guards, since a holder
// waits for nothing else; 0, or -1 with fixup -1 (memory) or the error stored.
int holdChunkDictionary(KruxParserContext* context, std::optional<DictWriting>& writing, int* fixup) noexcept {
    writing.emplace(DictsReached(context->parserCtxt->dict));
    if (writing->failed()) {
        PyErr_Clear();
        *fixup = -1;
        return -1;
    }
    if (writing->waited() && checkOpenElements(context) < 0) {  // other threads ran
        context->base.base.ops->storeRaised(&context->base.base);
        return -1;
    }
    return 0;
}

// libxml2 chunk call with the GIL released, unless the parse changes a tree that Python code can
// reach meanwhile (event collection): that one keeps the GIL for the chunk, and holds the document.
// terminate: the input ends there (a chunk of bytes that could not be decoded).
// After a chunk parsed with the GIL kept, its holds given back: the proxies its events wait for are made
// (settleEventItems); where that raises, the parse ends with the exception. rc: the chunk's.
int settleChunkEvents(KruxParserContext* context, int rc, int* fixup) noexcept {
    KruxExceptionContext* exceptions = &context->base.base;
    if (exceptions->ops->hasStoredException(exceptions) || settleEventItems(context) == 0) return rc;
    saxContextOps(reinterpret_cast<KruxSaxParserContext*>(context))
        ->stopOnPythonException(reinterpret_cast<KruxSaxParserContext*>(context), context->parserCtxt);
    *fixup = 0;
    return XML_ERR_INTERNAL_ERROR;
}

// The chunk of parseDataChunk where the parse keeps the GIL.
int parseHeldChunk(KruxParserContext* context, const char* data, int length, int* fixup, int terminate) noexcept {
    xmlParserCtxt* ctxt = context->parserCtxt;
    Ref<> open;              // dropped after the guards: their release may run user code
    CollectorPause paused;   // until the guards are given back: the finalizers a collection runs are Python code
    DocumentEdits building;
    if (prepareHeldChunk(context, open, building) < 0) {
        *fixup = 0;
        return XML_ERR_INTERNAL_ERROR;
    }
    std::optional<DictWriting> writing;
    if (holdChunkDictionary(context, writing, fixup) < 0) return *fixup ? XML_ERR_NO_MEMORY : XML_ERR_INTERNAL_ERROR;
    ParseHoldsGil held(context);
    unsigned long entities = ctxt->nbentities;
    int rc = parseChunk(ctxt, data, length, terminate, fixup);
    if (handOverStandIn(context, ctxt) < 0) {
        PyErr_Clear();  // (stored as MemoryError through fixup)
        *fixup = -1;
    }
    fileIdsOfMovedContent(ctxt, open.get(), entities);
    return rc;
}

int parseDataChunk(KruxParserContext* context, const char* data, int length, int* fixup, int terminate = 0) noexcept {
    xmlParserCtxt* ctxt = context->parserCtxt;
    NodePathScope paths(!isSaxParserContext(context));  // (see runParse)
    if (parseKeepsGil(context)) {
        int rc = parseHeldChunk(context, data, length, fixup, terminate);
        return settleChunkEvents(context, rc, fixup);
    }
    // the dictionary the push parse started with, which its partial tree's names are in, wherever it is fed
    GilRelease nogil{ctxt->dict, kTurnsAtStartTags};
    if (nogil.failed()) {
        PyErr_Clear();
        *fixup = -1;
        return XML_ERR_NO_MEMORY;
    }
    return parseChunk(ctxt, data, length, terminate, fixup);
}

// Several libxml2 chunk calls over data[0, length) (more than one chunk's worth) with the GIL released once, for a
// parse that releases it (not parseKeepsGil): between two chunks nothing of Python's is looked at while the parse goes
// on without an error, so that another thread's Python code, which keeps the GIL for its switch interval, keeps the
// parse waiting once, not at every chunk. Stops after the first chunk that fails, runs out of memory or ends the
// parse, for the caller to look at as after parseDataChunk. How many bytes were handed on.
size_t parseDataChunks(KruxParserContext* context, const char* data, size_t length, int* error, int* fixup) noexcept {
    xmlParserCtxt* ctxt = context->parserCtxt;
    NodePathScope paths(!isSaxParserContext(context));  // (see runParse)
    size_t done = 0;
    GilRelease nogil{ctxt->dict, kTurnsAtStartTags};
    if (nogil.failed()) {
        PyErr_Clear();
        *fixup = -1;
        *error = XML_ERR_NO_MEMORY;
        return std::min(length, static_cast<size_t>(kMaxChunk));
    }
    do {
        size_t k = std::min(length - done, static_cast<size_t>(kMaxChunk));
        *error = parseChunk(ctxt, data + done, static_cast<int>(k), 0, fixup);
        done += k;
    } while (done < length && *error == 0 && *fixup == 0 && ctxt->instate != XML_PARSER_EOF && !ctxt->disableSAX);
    return done;
}

// Stops a parse whose bytes krux could not decode (their error first), at its end as far as those before them go:
// what libxml2 holds of them is parsed as the end of the input, so that what a recovering parse built does not
// hang on where the pieces of its input ended. The error; fixup -1 when memory ran out.
int stopUndecodable(KruxFeedParser* self, KruxParserContext* context, int* fixup) noexcept {
    xmlParserCtxt* ctxt = context->parserCtxt;
    self->decoder.wanted = 0;  // (named as far as the input went)
    reportEncoderFailure(ctxt, self->decoder.failure);
    parseDataChunk(context, "", 0, fixup, 1);
    compat::haltParser(ctxt, XML_I18N_CONV_FAILED);
    return XML_I18N_CONV_FAILED;
}

// Whether the bytes krux could not decode wait for the input's next bytes to be named (InputDecoder::wanted): the
// parse has not stopped yet, and the bytes fed meanwhile only name them.
bool undecodableWaits(const KruxFeedParser* self) noexcept {
    return self->decoder.failure.failed && self->decoder.wanted > 0;
}

int storeNoMemory(KruxParserContext* context) noexcept {
    Ref<> exc = steal(PyObject_CallFunction(PyExc_MemoryError, "s", kOutOfMemory));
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

// ---- decoding in libxml2's place ---------------------------------------------------------------------------------

// The bytes [p, p + n) as libxml2 is to have them: as they are (0), or decoded onto out (1) where krux runs the
// document's decoder in libxml2's place (see inputdecoder.h), taken from libxml2's input once it chose one to
// take, with what it held undecoded first. last: the document's last bytes. -1 when memory ran out; -2 when they
// could not be decoded (out holds what came before, which the caller hands on before it stops the parse).
int decodedForLibxml(KruxFeedParser* self, xmlParserCtxt* ctxt, const char* p, size_t n, bool last,
                     GrowableArray<char>* out) noexcept {
    InputDecoder* decoder = &self->decoder;
    out->clear();
    // between chunks the input is the document's own (libxml2 reads entities within a chunk)
    xmlParserInputBuffer* buf = ctxt->inputNr == 1 && ctxt->input ? ctxt->input->buf : nullptr;
    int rc = decoder->handler ? 1 : takeInputDecoder(decoder, buf, out, ctxt->html != 0);
    if (rc <= 0) return rc;
    rc = runInputDecoder(decoder, p, n, last, out);
    return rc < 0 ? rc : 1;
}

// Whether the rest of a fed XML document goes to libxml2 as the chunk just looked at did (not decoded by krux):
// its declaration has been read, which is where libxml2 chooses the decoder (an XML document's is chosen once).
bool undecodedFromNowOn(const xmlParserCtxt* ctxt) noexcept {
    return !ctxt->html && ctxt->instate != XML_PARSER_START && ctxt->inputNr == 1;
}

// ---- the prolog of a fed XML document -----------------------------------------------------------------

enum PrologState : int { kPrologOff = 0, kPrologText, kPrologPi, kPrologComment, kPrologDoctype };

void prologReset(PrologScan* scan) noexcept {
    xmlFree(scan->held);
    *scan = PrologScan{};
}

// What a pass hands to libxml2 now: up to two runs of bytes, from the held bytes and from the new data. The
// first may point into memory the pass took over from the scan, freed with the pass.
struct PrologPass {
    const char* first = nullptr;
    size_t firstLength = 0;
    const char* second = nullptr;
    size_t secondLength = 0;
    XmlMemory oldHeld;
    XmlMemory joined;  // the first run, when it had to be put together
    size_t resume = SIZE_MAX;  // where in the data the next pass starts, after this one handed on the declaration
};

// 1 when the code units at k (as far as there are any) are the start of word, 2 when they hold all of it, 0 else.
template <typename UnitAt>
int startsWith(UnitAt&& unitAt, size_t k, size_t total, size_t unit, const char* word) noexcept {
    size_t n = std::strlen(word);
    for (size_t j = 0; j < n; ++j) {
        if (k + (j + 1) * unit > total) return 1;
        if (unitAt(k + j * unit) != static_cast<unsigned char>(word[j])) return 0;
    }
    return 2;
}

// Puts data (n bytes) through the scan; -1 when memory ran out.
int prologPass(PrologScan* scan, const char* data, size_t n, PrologPass* out) noexcept {
    if (scan->state == kPrologOff && !scan->count && (scan->unit <= 1 || n % static_cast<size_t>(scan->unit) == 0)) {
        out->second = data;
        out->secondLength = n;
        return 0;
    }
    const char* held = scan->held;
    size_t count = scan->count;
    size_t total = count + n;
    size_t unit = static_cast<size_t>(scan->unit);
    auto at = [&](size_t k) -> unsigned {
        return static_cast<unsigned char>(k < count ? held[k] : data[k - count]);
    };
    auto unitAt = [&](size_t k) -> unsigned {
        unsigned value = 0;
        for (size_t b = 0; b < unit; ++b) value |= at(k + b) << (8 * (scan->bigEndian ? unit - 1 - b : b));
        return value;
    };
    size_t hold = scan->state == kPrologDoctype ? 0 : SIZE_MAX;  // a DOCTYPE's head waits from its '<' (held[0])
    size_t cut = SIZE_MAX;  // where the XML declaration ended in data's bytes: the pass ends there
    size_t i = scan->scanned;
    // loop invariant: the units before i are scanned; those from hold on wait
    while (i + unit <= total && scan->state != kPrologOff && !(scan->state == kPrologText && hold != SIZE_MAX) &&
           cut == SIZE_MAX) {
        unsigned c = unitAt(i);
        switch (scan->state) {
            case kPrologText: {
                if (c != '<') {
                    i += unit;
                    break;
                }
                int pi = startsWith(unitAt, i, total, unit, "<?");
                int comment = startsWith(unitAt, i, total, unit, "<!--");
                int doctype = startsWith(unitAt, i, total, unit, "<!DOCTYPE");
                if (pi == 2) {
                    scan->state = kPrologPi;
                    scan->run = 0;
                    i += 2 * unit;
                } else if (comment == 2) {
                    scan->state = kPrologComment;
                    scan->run = 0;
                    i += 4 * unit;
                } else if (doctype == 2) {
                    scan->state = kPrologDoctype;
                    scan->quote = 0;
                    hold = i;
                    i += 9 * unit;
                } else if (pi || comment || doctype) {
                    hold = i;  // undecided until more bytes come
                } else {
                    scan->state = kPrologOff;  // the root element, or what libxml2 will refuse anyway
                }
                break;
            }
            case kPrologPi:
                i += unit;
                if (scan->run && c == '>') {
                    scan->state = kPrologText;
                    // the XML declaration ends a call: the decoder it names may be one to take before the next
                    if (!std::exchange(scan->declared, 1) && i > count) cut = i;
                }
                scan->run = c == '?';
                break;
            case kPrologComment:
                if (c == '>' && scan->run >= 2) scan->state = kPrologText;
                scan->run = c == '-' ? scan->run + 1 : 0;
                i += unit;
                break;
            case kPrologDoctype:  // a DOCTYPE's head: it ends at '[' or '>' outside a literal
                if (scan->quote) {
                    if (c == static_cast<unsigned>(scan->quote)) scan->quote = 0;
                } else if (c == '"' || c == '\'') {
                    scan->quote = static_cast<int>(c);
                } else if (c == '[' || c == '>') {
                    scan->state = kPrologOff;
                }
                i += unit;
                break;
        }
    }
    // past the prolog only whole code units go on: libxml2 loses the odd byte of a UTF-16 chunk once the
    // declaration has switched it to another converter of the same encoding (one named "utf-16-be", say)
    if (scan->state == kPrologOff) hold = total - total % unit;
    else if (hold == SIZE_MAX) hold = i;  // all scanned but the start of a code unit, which the next pass reads
    // hand over [given, hold), keep [hold, total)
    size_t given = static_cast<size_t>(scan->given);
    if (hold > given && given < count) {
        out->first = held + given;
        out->firstLength = (hold < count ? hold : count) - given;
    }
    if (hold > count) {
        out->second = data;
        out->secondLength = hold - count;
    }
    // the held bytes and the new ones the scan read (to a DOCTYPE head's end) must reach libxml2 in one call
    size_t read = std::min(i > count ? i - count : 0, out->secondLength);
    if (unit > 1 && out->firstLength % unit)  // and a code unit cut between them, for the reason below
        read = std::max(read, std::min(unit - out->firstLength % unit, out->secondLength));
    if (out->firstLength && out->secondLength && read) {
        size_t joined = out->firstLength + read;
        out->joined.p = static_cast<char*>(xmlMalloc(joined));
        if (!out->joined.p) return -1;
        std::memcpy(out->joined.p, out->first, out->firstLength);
        std::memcpy(out->joined.p + out->firstLength, out->second, read);
        out->first = out->joined.p;
        out->firstLength = joined;
        out->second += read;
        out->secondLength -= read;
    }
    size_t keep = total - hold;
    if (cut != SIZE_MAX) {  // (hold is cut: the rest of data goes through a pass of its own, nothing is kept)
        out->resume = hold - count;
        keep = 0;
    }
    char* kept = nullptr;
    if (keep) {
        kept = static_cast<char*>(xmlMalloc(keep));
        if (!kept) return -1;
        for (size_t k = 0; k < keep; ++k) kept[k] = static_cast<char>(at(hold + k));
    }
    out->oldHeld.p = scan->held;  // the first run may point into it
    scan->held = kept;
    scan->count = keep;
    scan->scanned = i > hold ? i - hold : 0;
    scan->given = hold < given ? static_cast<int>(given - hold) : 0;
    return 0;
}

// The code units of a document for the scan, from the encoding given or found and its first bytes: false for one
// it cannot read (UTF-16 or UTF-32 of unknown byte order).
bool prologUnits(const char* encoding, const unsigned char* b, size_t n, int* unit, int* bigEndian) noexcept {
    *unit = 1;
    *bigEndian = 0;
    if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {  // UTF-16's mark
        *unit = 2;
        *bigEndian = b[0] == 0xFE;
        return true;
    }
    int byName = 0, orderByName = -1;  // the name's unit (0: none given), and its byte order when it says
    if (encoding) {
        char folded[24];
        size_t k = 0;
        for (const char* p = encoding; *p && k + 1 < sizeof(folded); ++p)
            if (*p != '-' && *p != '_') folded[k++] = static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p);
        folded[k] = 0;
        if (std::strstr(folded, "32") || std::strstr(folded, "UCS4")) byName = 4;
        else if (std::strstr(folded, "16") || std::strstr(folded, "UCS2") || std::strstr(folded, "UNICODE")) byName = 2;
        else return true;  // one byte per unit, ASCII where it matters
        if (k >= 2 && folded[k - 1] == 'E' && (folded[k - 2] == 'L' || folded[k - 2] == 'B')) orderByName = folded[k - 2] == 'B';
    }
    // '<' as the first unit tells both
    if (n >= 4 && b[0] == '<' && !b[1] && !b[2] && !b[3]) *unit = 4, *bigEndian = 0;
    else if (n >= 4 && !b[0] && !b[1] && !b[2] && b[3] == '<') *unit = 4, *bigEndian = 1;
    else if (n >= 2 && b[0] == '<' && !b[1]) *unit = 2, *bigEndian = 0;
    else if (n >= 2 && !b[0] && b[1] == '<') *unit = 2, *bigEndian = 1;
    if (byName) {
        if (*unit == byName) return orderByName < 0 || orderByName == *bigEndian;
        if (orderByName < 0) return false;
        *unit = byName;
        *bigEndian = orderByName;
    }
    return true;
}

// Starts the scan of a document whose first bytes libxml2 was given at the reset (not parsed yet).
int prologStart(PrologScan* scan, bool active, const char* encoding, const char* first, int count) noexcept {
    prologReset(scan);
    int unit, bigEndian;
    if (!active || !prologUnits(encoding, reinterpret_cast<const unsigned char*>(first), static_cast<size_t>(count),
                                &unit, &bigEndian))
        return 0;
    scan->state = kPrologText;
    scan->unit = unit;
    scan->bigEndian = bigEndian;
    if (count > 0) {
        if (!(scan->held = static_cast<char*>(xmlMalloc(static_cast<size_t>(count))))) return -1;
        std::memcpy(scan->held, first, static_cast<size_t>(count));
        scan->count = static_cast<size_t>(count);
        scan->given = count;
    }
    return 0;
}

// Ends a document that failed before libxml2 was given any of it: the parser is idle again and the
// context is cleaned up (its lock released) instead of waiting for a close() that a caller seeing the
// error has no reason to make. The pending exception stays.
void abandonDocument(KruxFeedParser* self, KruxParserContext* context) noexcept {
    prologReset(&self->prolog);
    dropInputDecoder(&self->decoder);
    if (!self->feedRunning) return;
    self->feedRunning = 0;
    cleanupAfter(context, true);
}

// Starts a document on the push context: lock, fresh log, reset of libxml2's push parser with the first
// few bytes (so that libxml2 can detect the encoding), the thread's name dictionary.
int startDocument(KruxFeedParser* self, KruxParserContext* context, const char* first, int firstLength,
                  const char* encoding, bool isText) noexcept {
    // Like the one-shot reader, which decodes the whole input before it parses: an encoding given (by the
    // parser, or found in the first bytes) decides, and the document's own declaration cannot switch away.
    bool ignoreDeclaration = isText || (encoding && !self->base.forHtml);
    dropInputDecoder(&self->decoder);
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
    if (ignoreDeclaration) options |= XML_PARSE_IGNORE_ENC;
    ctxt->options &= ~XML_PARSE_IGNORE_ENC;
    // The thread's dictionary goes in before the reset too, so that names libxml2 looks up while
    // resetting come from the dictionary the document will use.
    if (initParserDict(ctxt) < 0) return -1;
    DictUse use(ctxt->dict);  // (the reset reads it with the GIL held: a push parse of this thread's fed elsewhere)
    int rc;
    {
        // (libxml2 takes an encoding whose converter it could not allocate for one it does not know, and says so
        // only as an error that a recovering parse passes over; it goes on from a reset that lost an allocation,
        // a decoder switched to without its buffer)
        MemoryWatch watch;
        if (base->forHtml) {
            rc = xmlCtxtResetPush(ctxt, first, firstLength, name, encoding);
            if (rc == 0) {
                ctxt->html = 1;
                htmlCtxtUseOptions(ctxt, options & ~compat::kUnknownParseOptions);
                // as the one-shot reader marks an encoding given: a <meta> cannot switch away from it either
                if (encoding && ctxt->input && !ctxt->input->encoding) {
                    ctxt->input->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>(encoding));
                    if (!ctxt->input->encoding) rc = -1;
                }
            }
        } else {
            compat::ctxtUseOptions(ctxt, options);
            passEmptyCdataSections(context, ctxt);
            rc = xmlCtxtResetPush(ctxt, first, firstLength, name, encoding);
        }
        if (watch.ranOut()) rc = -1;
    }
    if (rc != 0) {
        raiseNoMemory();
        return -1;
    }
    return initParserDict(ctxt);
}

// ---- the C operations ----------------------------------------------------------------------------------

const char* defaultBytesEncoding(KruxBaseParser* base) noexcept {
    return base->defaultEncoding && PyBytes_Check(base->defaultEncoding) ? PyBytes_AS_STRING(base->defaultEncoding)
                                                                         : nullptr;
}

// feed() once its data is known: remaining bytes at bytes (data unused), or text data (a str; bytes is its
// UTF-8 form when that is at hand, else nullptr).
PyObject* feedData(KruxFeedParser* self, PyObject* data, bool isText, const char* bytes, Py_ssize_t remaining,
                   const char* encoding) noexcept;

}  // namespace

PyObject* feedParserFeedBytes(KruxFeedParser* self, const char* bytes, Py_ssize_t length) noexcept {
    return feedData(self, nullptr, false, bytes, length, defaultBytesEncoding(&self->base));
}

PyObject* feedParserFeed(KruxFeedParser* self, PyObject* data) noexcept {
    Ref<> blankedText;    // data with its NULs as blanks (HTML text), when it held any
    bool isText;
    Py_ssize_t remaining;
    const char* bytes = nullptr;  // points into data, which the caller keeps alive
    const char* encoding = nullptr;
    KruxBaseParser* base = &self->base;
    if (PyBytes_Check(data)) {
        isText = false;
        bytes = PyBytes_AS_STRING(data);
        remaining = PyBytes_GET_SIZE(data);
        encoding = defaultBytesEncoding(base);
    } else if (PyUnicode_Check(data)) {
        isText = true;
        // refused before anything of it goes on, as a one-shot parse refuses it
        if (PyUnicode_READY(data) < 0 || refuseSurrogates(data) < 0) return nullptr;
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
    return feedData(self, data, isText, bytes, remaining, encoding);
}

namespace {

// feedData with the feed's turn held, on the parser's push context.
PyObject* feedDataInTurn(KruxFeedParser* self, KruxParserContext* context, PyObject* data, bool isText,
                         const char* bytes, Py_ssize_t remaining, const char* encoding) noexcept {
    XmlMemory blanked;    // bytes with their NULs as blanks (HTML), when they held any
    XmlMemory decoded;    // HTML bytes as libxml2 gets them, when they differ
    KruxBaseParser* base = &self->base;
    KruxExceptionContext* exc = &context->base.base;
    xmlParserCtxt* ctxt = context->parserCtxt;
    if (!ctxt) {
        raiseNoMemory();
        return nullptr;
    }
    bool startedHere = false;  // this call started the document and libxml2 has been given nothing yet
    if (!self->feedRunning) {
        // libxml2 decodes the bytes it is given with its reset in one go, with the decoder of an encoding given:
        // where krux runs that decoder in libxml2's place, they come with the rest (a fault among them would be
        // lost, or fail the switch, "switching encoding: encoder error")
        bool noFirstBytes = !isText && !base->forHtml && encoding && decodedInLibxmlsPlace(encoding);
        // libxml2 detects the encoding (or the byte order mark of one given) from the first four bytes it is
        // given: fewer (a mark fed in bits) are held back until there are enough.
        if (!isText && !noFirstBytes && self->startCount + remaining < kFirstChunk &&
            (remaining > 0 || self->startCount > 0)) {
            std::memcpy(self->startBytes + self->startCount, bytes, static_cast<size_t>(remaining));
            self->startCount += static_cast<int>(remaining);
            Py_RETURN_NONE;
        }
        char first[kFirstChunk];
        int held = std::exchange(self->startCount, 0);
        std::memcpy(first, self->startBytes, static_cast<size_t>(held));
        int taken = isText || noFirstBytes ? 0 : static_cast<int>(std::min(remaining, kFirstChunk - held));
        if (taken) std::memcpy(first + held, bytes, static_cast<size_t>(taken));
        int count = held + taken;
        // UTF-32 as the one-shot reader finds it (libxml2 takes its byte order mark for UTF-16's)
        int bom = 0;
        if (!isText && !encoding) encoding = detectUtf32(reinterpret_cast<const unsigned char*>(first),
                                                         static_cast<size_t>(count), &bom);
        if (bom) {
            std::memmove(first, first + bom, static_cast<size_t>(count - bom));
            count -= bom;
        }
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
        if (rc < 0) return raiseNoMemory();
        if (startDocument(self, context, start, static_cast<int>(startLength), encoding, isText) < 0) {
            abandonDocument(self, context);
            return nullptr;
        }
        if (prologStart(&self->prolog, !base->forHtml, encoding, start, static_cast<int>(startLength)) < 0) {
            raiseNoMemory();
            abandonDocument(self, context);
            return nullptr;
        }
        if (rc == 1) ctxt->options |= HTML_PARSE_IGNORE_ENC;
        if (bytes) bytes += taken;
        remaining -= taken;
        startedHere = held + taken == 0;
        self->nothingFed = startedHere;
    }
    Py_ssize_t start = 0;  // next character of text data
    if (self->nothingFed && remaining > 0) {
        // the first character of a document's text may be the byte order mark of what it was decoded from, which
        // the one-shot parse of the same text drops (as libxml2 drops the mark of bytes)
        if (isText && beginsWithByteOrderMark(data)) {
            start = 1;
            --remaining;
        }
        self->nothingFed = remaining == 0;
    }
    if (!isText && remaining > 0) {
        if (self->nulsAsBlanks) {
            int rc = htmlNulsAsBlanks(bytes, static_cast<size_t>(remaining), &blanked.p);
            if (rc < 0) return raiseNoMemory();
            if (rc) bytes = blanked.p;
        }
        const char* out = bytes;
        size_t outLength = static_cast<size_t>(remaining);
        int rc = htmlFallbackDecode(&self->fallback, bytes, outLength, false, &out, &outLength, &decoded.p);
        if (rc < 0) return raiseNoMemory();
        if (rc == 1) ctxt->options |= HTML_PARSE_IGNORE_ENC;
        bytes = out;
        remaining = static_cast<Py_ssize_t>(outLength);
    }
    // an HTML document's declared encoding ends a call to libxml2 after its tag (see htmlDeclarationCut)
    size_t cut = isText || remaining <= 0 ? SIZE_MAX
                                          : htmlDeclarationCut(&self->fallback, bytes, static_cast<size_t>(remaining));

    bool recover = (base->parseOptions & XML_PARSE_RECOVER) != 0;
    int error = 0, fixup = 0;
    // Hands bytes to libxml2 chunk by chunk: 0 when done, 1 when the document ended, -1 with an exception to return.
    auto parseChunks = [&](const char* p, size_t n) -> int {
        while (n > 0 && (error == 0 || recover)) {
            size_t k = std::min(n, static_cast<size_t>(kMaxChunk));
            if (k < n && !parseKeepsGil(context))
                k = parseDataChunks(context, p, n, &error, &fixup);
            else
                error = parseDataChunk(context, p, static_cast<int>(k), &fixup);
            p += k;
            n -= k;
            if (!ctxt->html && noteEncoderFailure(ctxt, error)) error = XML_I18N_CONV_FAILED;
            if (fixup && storeNoMemory(context) < 0) return -1;
            if (exc->ops->hasStoredException(exc)) {
                recover = false;
                error = 1;
                return 1;
            }
            if (PyErr_Occurred()) return -1;
            if (error && !ctxt->replaceEntities && !ctxt->validate &&
                logHasOnlyUndeclaredEntityErrors(context->errorLog))
                error = 0;
        }
        return 0;
    };
    // Bytes that krux could not decode are named by those that follow them (as many as their name still wants), and
    // stop the parse once named: 0, or -1 with an exception to return. p and n move past the bytes taken.
    auto nameUndecodable = [&](const char*& p, size_t& n) -> int {
        size_t used = nameFailureFrom(&self->decoder, p, n);
        p += used;
        n -= used;
        if (undecodableWaits(self)) return 0;  // (all taken: the next feed, or close(), goes on)
        error = stopUndecodable(self, context, &fixup);
        return fixup && storeNoMemory(context) < 0 ? -1 : 0;
    };
    // The same for one run of the document's bytes, decoded by krux where it runs the document's decoder.
    GrowableArray<char> utf8;
    auto parseRun = [&](const char* p, size_t n) -> int {
        if (undecodableWaits(self) && nameUndecodable(p, n) < 0) return -1;
        while (n > 0 && (error == 0 || recover)) {
            size_t k = std::min(n, static_cast<size_t>(kMaxChunk));
            int decoded = decodedForLibxml(self, ctxt, p, k, false, &utf8);
            if (decoded == -1) {
                fixup = -1;
                haltForLackOfMemory(ctxt, true);
                return storeNoMemory(context) < 0 ? -1 : 1;
            }
            // Undecoded by krux past an XML document's declaration, the run stays so: it goes on whole (with the
            // GIL released once). Before that, or in HTML (whose meta tags may switch it), a decoder krux runs in
            // libxml2's place may come at any chunk.
            if (decoded == 0 && k < n && undecodedFromNowOn(ctxt)) k = n;
            int rc = decoded ? parseChunks(utf8.data(), utf8.size()) : parseChunks(p, k);
            if (rc) return rc;
            p += k;
            n -= k;
            if (decoded == -2 && nameUndecodable(p, n) < 0) return -1;
        }
        return 0;
    };
    // The same through the prolog scan, which may hold bytes back for a later feed.
    auto give = [&](const char* p, size_t n) -> int {
        for (;;) {
            PrologPass pass;
            if (prologPass(&self->prolog, p, n, &pass) < 0) {
                raiseNoMemory();
                return -1;
            }
            int rc = parseRun(pass.first, pass.firstLength);
            if (!rc) rc = parseRun(pass.second, pass.secondLength);
            if (rc || pass.resume == SIZE_MAX) return rc;
            p += pass.resume;  // what follows the XML declaration
            n -= pass.resume;
        }
    };
    int ended = 0;
    while (remaining > 0 && (error == 0 || recover) && !ended) {
        if (!isText || bytes) {
            // (text that is ASCII is its own UTF-8: handed on whole, as bytes are, not a slice at a time)
            Py_ssize_t n = remaining;
            if (cut < static_cast<size_t>(n)) n = static_cast<Py_ssize_t>(std::exchange(cut, SIZE_MAX));
            ended = give(bytes, static_cast<size_t>(n));
            bytes += n;
            remaining -= n;
        } else {
            Py_ssize_t characters = undecodedFromNowOn(ctxt) ? kLongTextSlice : kTextSlice;
            Py_ssize_t end = std::min(start + characters, PyUnicode_GET_LENGTH(data));
            Ref<> slice = steal(PyUnicode_Substring(data, start, end));
            Ref<> encoded = steal(slice ? PyUnicode_AsUTF8String(slice.get()) : nullptr);
            if (!encoded) {  // (memory ran out: surrogates were refused before)
                // a document that has seen nothing yet ends with this feed; one under way stays open
                if (startedHere && start == 0) abandonDocument(self, context);
                return nullptr;
            }
            slice = Ref<>();
            // encoded outlives the call below
            ended = give(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
            start += characters;
            remaining -= characters;
        }
        if (ended < 0) return nullptr;
    }
    if (!ctxt->wellFormed && compat::ctxtIsStopped(ctxt) && exc->ops->hasStoredException(exc)) {
        recover = false;
        error = 1;
    }
    if (fixup || (!recover && (error || !ctxt->wellFormed))) {
        // the document ended early: its error (or the stored exception) is raised here
        self->feedRunning = 0;
        prologReset(&self->prolog);
        dropInputDecoder(&self->decoder);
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

PyObject* feedData(KruxFeedParser* self, PyObject* data, bool isText, const char* bytes, Py_ssize_t remaining,
                   const char* encoding) noexcept {
    KruxBaseParser* base = &self->base;
    FeedTurn turn(self);
    if (!turn.held()) return nullptr;
    Ref<> contextRef = steal(base->ops->getPushParserContext(base));
    if (!contextRef) return nullptr;
    auto* context = reinterpret_cast<KruxParserContext*>(contextRef.get());
    PyObject* result = feedDataInTurn(self, context, data, isText, bytes, remaining, encoding);
    // A feed that ran out of memory may have handed libxml2 part of its data, or none: its document ends here
    // (the next feed starts a new one), never goes on from a place no caller can know.
    if (!result && self->feedRunning && PyErr_ExceptionMatches(PyExc_MemoryError)) abandonDocument(self, context);
    return result;
}

}  // namespace

PyObject* feedParserClose(KruxFeedParser* self) noexcept {
    KruxBaseParser* base = &self->base;
    FeedTurn turn(self);
    if (!turn.held()) return nullptr;
    if (!self->feedRunning && !self->startCount) {
        Ref<> error = steal(PyObject_CallFunction(errorsState.xmlSyntaxError, "siiiO", msg::kNoElementFound,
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
            if (rc < 0) raiseNoMemory();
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
    // bytes krux could not decode, named as far as the input went
    if (undecodableWaits(self)) stopUndecodable(self, context, &fixup);
    // Hands the document's last bytes on as feed() does (last: the decoder krux runs, if any, ends its run).
    GrowableArray<char> utf8;
    auto handOn = [&](const char* p, size_t n, bool last) {
        while ((n > 0 || last) && !fixup) {
            size_t k = std::min(n, static_cast<size_t>(kMaxChunk));
            int decoded = decodedForLibxml(self, ctxt, p, k, last && k == n, &utf8);
            if (decoded == -1) fixup = -1;
            const char* q = decoded == 0 ? p : utf8.data();
            size_t m = decoded == 0 ? k : decoded == -1 ? 0 : utf8.size();
            for (size_t at = 0; at < m && !fixup; at += static_cast<size_t>(kMaxChunk)) {
                size_t piece = std::min(m - at, static_cast<size_t>(kMaxChunk));
                int rc = parseDataChunk(context, q + at, static_cast<int>(piece), &fixup);
                // (the decoder may give up on these bytes: a code unit cut short at the end, or what libxml2 left
                // undecoded before them; the parse then stops with what it had)
                if (!ctxt->html) noteEncoderFailure(ctxt, rc);
            }
            if (decoded == -2 && !fixup) stopUndecodable(self, context, &fixup);
            p += k;
            n -= k;
            if (n == 0) break;
        }
    };
    // what the prolog scan still holds (a DOCTYPE's head that never ended) goes to libxml2 as it is
    PrologScan& scan = self->prolog;
    handOn(scan.held ? scan.held + scan.given : "", scan.count - static_cast<size_t>(scan.given), false);
    prologReset(&scan);
    {
        // what the decoder still holds back ends the document
        const char* rest = nullptr;
        size_t restLength = 0;
        XmlMemory decoded;
        int rc = htmlFallbackDecode(&self->fallback, "", 0, true, &rest, &restLength, &decoded.p);
        if (rc == 1) ctxt->options |= HTML_PARSE_IGNORE_ENC;
        if (rc >= 0) handOn(rest ? rest : "", restLength, self->decoder.handler != nullptr);
        if (rc < 0) fixup = -1;
    }
    dropInputDecoder(&self->decoder);
    int lastFixup = 0;
    {
        Ref<> open;  // (see parseHeldChunk)
        CollectorPause paused;
        DocumentEdits building;
        NodePathScope paths(!isSaxParserContext(context));
        std::optional<DictWriting> writing;  // (see parseHeldChunk)
        if (prepareHeldChunk(context, open, building) == 0 && holdChunkDictionary(context, writing, &lastFixup) == 0) {
            // the decoder runs once more at the end: what it cannot decode then would be dropped unnoticed
            EncoderFailure pending = pendingUndecodedBytes(ctxt);
            unsigned long entities = ctxt->nbentities;
            int rc = parseChunk(ctxt, nullptr, 0, 1, &lastFixup);
            if (handOverStandIn(context, ctxt) < 0) {
                PyErr_Clear();  // (stored as MemoryError through lastFixup)
                lastFixup = -1;
            }
            fileIdsOfMovedContent(ctxt, open.get(), entities);
            if (!ctxt->html) {
                EncoderFailure left = inputEncoderFailure(ctxt, true);
                if (left.failed) {
                    reportEncoderFailure(ctxt, left);
                } else if (rc == XML_ERR_INVALID_ENCODING) {  // the parser stopped and let go of its input
                    pending.failed = true;
                    reportEncoderFailure(ctxt, pending);
                }
            }
        }
    }
    if (parseKeepsGil(context)) (void)settleChunkEvents(context, 0, &lastFixup);
    if (lastFixup) fixup = lastFixup;
    if (fixup && storeNoMemory(context) < 0) {
        cleanupAfter(context, true);
        return nullptr;
    }
    // a recovering parse may end with elements open, also where libxml2 halted it (an error that stops
    // even a recovering parse): their end events are still owed. Not so after Python code raised, which
    // ends the parse with its exception.
    KruxExceptionContext* exceptions = &context->base.base;
    if (ctxt->recovery && isSaxParserContext(context) && !exceptions->ops->hasStoredException(exceptions)) {
        auto* events = reinterpret_cast<KruxSaxParserContext*>(context);
        if (saxContextOps(events)->flushEvents(events) < 0) context->base.base.ops->storeRaised(&context->base.base);
        int ignored = 0;
        (void)settleChunkEvents(context, 0, &ignored);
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
    PyObject* data;
    if (oneArgument("feed", "data", args, nargs, kwnames, &data) < 0) return nullptr;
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
    {"feed", asCFunction(feedMethod), METH_FASTCALL | METH_KEYWORDS,
     "feed($self, data)\n--\n\n"
     "        Hands the next bit of a document to the parser: bytes (decoded as the\n"
     "        document declares, or with the parser's encoding) or text.  The parser\n"
     "        goes as far as the data allows; ``close()`` ends the document and gives\n"
     "        the result.  A syntax error ends the document and is raised here.\n        "},
    {"close", closeMethod, METH_NOARGS,
     "close($self)\n--\n\n"
     "        Ends the document fed so far and returns its root element.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kFeedParserGetset[] = {
    {"feed_error_log", feedErrorLogGetter, nullptr, "The error log of the last (or current) run of the feed parser.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace krux
