// The one place that tests libxml2 version macros: what newer libxml2 releases have and 2.9.14 lacks.
#pragma once

#include <libxml/entities.h>
#include <libxml/globals.h>
#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xinclude.h>
#include <libxml/xmlerror.h>
#include <libxml/xpathInternals.h>
#include <libxml/xmlversion.h>
#include <libxml/relaxng.h>
#include <libxml/xmlschemastypes.h>

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/xmlalloc.h"

// Option bits unknown to older releases; kept in our option words exactly as the newer ones define them.
#ifndef XML_PARSE_SKIP_IDS
#define KRUX_XML_PARSE_SKIP_IDS 0x8000000
#else
#define KRUX_XML_PARSE_SKIP_IDS XML_PARSE_SKIP_IDS
#endif
#ifndef XML_PARSE_UNZIP
#define KRUX_XML_PARSE_UNZIP 0x1000000
#else
#define KRUX_XML_PARSE_UNZIP XML_PARSE_UNZIP
#endif

namespace krux::compat {

// Bits that the installed libxml2 does not understand; strip them before calling xmlCtxtUseOptions.
constexpr int kUnknownParseOptions =
#if LIBXML_VERSION < 21300
    KRUX_XML_PARSE_SKIP_IDS | KRUX_XML_PARSE_UNZIP;
#else
    0;
#endif

// The structured error callback's error parameter: const only from 2.12 on.
#if LIBXML_VERSION >= 21200
using ErrorPtr = const xmlError*;
#else
using ErrorPtr = xmlError*;
#endif

// Before 2.11 XML_PARSE_HUGE switches libxml2's entity-expansion check off altogether; from 2.11 on the
// amplification bound (xmlCtxtSetMaxAmplification) holds with it too. Where it does not, the parser's own
// entity lookup keeps the bound (see boundedEntityExpansion in parser_context.cpp).
constexpr bool kHugeLiftsEntityBound = LIBXML_VERSION < 21100;

// Before 2.11 libxml2 bounds only the copies of an entity's nodes into a tree: where no tree keeps them
// (parser targets, canonicalize, events), every reference parses the entity's text again and hands all of it
// to the SAX handlers, unbounded whatever the options. The parser's own count (boundedEntityExpansion in
// parser_context.cpp) runs on every parse there; from 2.11 on libxml2 counts each reference itself.
constexpr bool kEntityBoundOnlyForTrees = LIBXML_VERSION < 21100;

// True after xmlStopParser or our own stop; a non-recovering fatal error alone also sets disableSAX on 2.9.
/// Builds libxml2's process-wide tables of the built-in XML Schema and RELAX NG datatypes now, while memory is
/// there: libxml2 builds them at their first use and marks them built even where an allocation failed half way,
/// which would refuse every schema of the process from then on. false when one is not whole. (libxml2 2.9's
/// xmlSchemaInitTypes tells nothing: the types made last are looked at.)
inline bool initDatatypeTables() noexcept {
    xmlSchemaInitTypes();
    for (xmlSchemaValType type : {XML_SCHEMAS_ANYTYPE, XML_SCHEMAS_STRING, XML_SCHEMAS_ID, XML_SCHEMAS_DECIMAL,
                                  XML_SCHEMAS_INTEGER, XML_SCHEMAS_NMTOKENS, XML_SCHEMAS_ENTITIES,
                                  XML_SCHEMAS_UBYTE})
        if (!xmlSchemaGetBuiltInType(type)) return false;
    return xmlRelaxNGInitTypes() == 0;
}

inline bool ctxtIsStopped(xmlParserCtxt* ctxt) noexcept {
#if LIBXML_VERSION >= 21400
    return xmlCtxtIsStopped(ctxt);
#else
    return ctxt->instate == XML_PARSER_EOF && ctxt->disableSAX != 0;
#endif
}

// At a reference, libxml2 parses an entity's text into nodes for the entity when the entity's count of the
// references in its text is 0 (not worked out yet), and otherwise parses it again only while the entity has no
// nodes (2.11 on: its flag that says it was parsed). Clearing them makes the next reference parse the text as a
// first one does (the count comes out the same); the nodes it already has stay (a second set is dropped).
inline void parseEntityTextAgain(xmlEntity* entity) noexcept {
#if LIBXML_VERSION < 21100
    entity->checked = 0;
#else
    entity->flags &= ~1;  // XML_ENT_PARSED, private to libxml2
#endif
}

// libxml2's HTML parser before 2.14 steps through its input with xmlNextChar, which stands still once the parse is
// stopped, and many of its loops run until they meet the 0 byte that ends the input (an attribute list, a bogus tag
// or attribute): a stop made while one runs (an allocation that failed inside it) would leave it turning for ever.
// Zeroes each input from where the parser stands to its end, so that every such loop ends where it is, whatever stop
// made it so. The bytes are libxml2's own copy of the input (its HTML inputs never wrap the caller's memory), ended by
// a 0 of their own: a pointer into them that a caller holds stays valid, and a step over the character it has just
// read (NEXTL) lands inside the zeroed bytes. The tree it was building is not read: the parse fails.
inline void endHtmlInputs(xmlParserCtxt* ctxt) noexcept {
#if LIBXML_VERSION < 21400
    for (int i = 0; i < ctxt->inputNr; ++i) {
        xmlParserInput* input = ctxt->inputTab[i];
        if (input && input->buf && input->cur && input->end && input->cur < input->end)
            std::memset(const_cast<xmlChar*>(input->cur), 0, static_cast<size_t>(input->end - input->cur));
    }
#else
    (void)ctxt;
#endif
}

// Marks ctxt's parse stopped from inside one of its callbacks: libxml2 calls no more callbacks and, while its
// state stays ended, reports nothing more; code becomes the parse's error number. Before 2.14 xmlStopParser
// frees the inputs as well (xmlHaltParser), while the code that made the callback, and the handlers after it,
// still read attribute values that point into them: the flags ctxtIsStopped tests are set by hand, and the
// inputs go with the context once libxml2 has returned. From 2.14 on xmlStopParser only flags the context.
// An HTML parse also has its inputs ended (endHtmlInputs).
inline void markParserStopped(xmlParserCtxt* ctxt, int code) noexcept {
    noteParseStopped(ctxt);
#if LIBXML_VERSION >= 21400
    xmlStopParser(ctxt);
#else
    ctxt->disableSAX = 1;
    ctxt->instate = XML_PARSER_EOF;
    if (ctxt->html) endHtmlInputs(ctxt);
#endif
    ctxt->errNo = code;
    ctxt->wellFormed = 0;
}

// markParserStopped, and libxml2 reads no further also where it sets its state again. Before 2.14 its loops
// test the state they set themselves (after an attribute value, at the end of the root element) and would read
// on from there: each input is found at its end (libxml2 keeps each one ended by a 0 byte, its bytes left in
// place). From 2.14 on every loop tests the stopped flag.
inline void haltParser(xmlParserCtxt* ctxt, int code) noexcept {
    markParserStopped(ctxt, code);
#if LIBXML_VERSION < 21400
    for (int i = 0; i < ctxt->inputNr; ++i) {
        xmlParserInput* input = ctxt->inputTab[i];
        if (input && input->cur && input->end) input->cur = input->end;
    }
#endif
}

// libxml2 2.9 (read in 2.9.14; releases before 2.11 taken to be alike) pushes a parameter entity's input at its
// reference (xmlParsePEReference) also where the parse stopped while it checked the entity's text, takes the push
// (xmlPushInput) for a failure then and frees the input, which stays on the stack: the reset or free of the context
// would free it again. Takes the inputs pushed after the parse stopped with inputsAtStop on its stack off, unfreed,
// once libxml2 has returned (one that xmlLoadEntityContent pushed after a stop and left there, unfreed, is lost with
// them). The document's own input stays.
inline void forgetInputsPushedAfterStop(xmlParserCtxt* ctxt, int inputsAtStop) noexcept {
#if LIBXML_VERSION < 21100
    int keep = inputsAtStop > 1 ? inputsAtStop : 1;
    if (!ctxt->inputTab || ctxt->inputNr <= keep) return;
    for (int i = keep; i < ctxt->inputNr; ++i) ctxt->inputTab[i] = nullptr;
    ctxt->inputNr = keep;
    ctxt->input = ctxt->inputTab[keep - 1];
#else
    (void)ctxt;
    (void)inputsAtStop;
#endif
}

#if LIBXML_VERSION < 21300
// Before 2.13 the external subset is loaded whenever the loadsubset word is not 0, also when its only bit
// is the one that skips ID registration: that bit alone must not make the parser read the DTD.
inline void externalSubsetUnlessOnlySkippingIds(void* ctx, const xmlChar* name, const xmlChar* externalId,
                                                const xmlChar* systemId) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    if (!ctxt->validate && (ctxt->loadsubset & ~XML_SKIP_IDS) == 0) return;
    xmlSAX2ExternalSubset(ctx, name, externalId, systemId);
}
#endif

// Stops the registration of ID attributes for the rest of the parse.
inline void skipIds(xmlParserCtxt* ctxt) noexcept {
    ctxt->loadsubset |= XML_SKIP_IDS;
#if LIBXML_VERSION < 21300
    if (ctxt->sax && ctxt->sax->externalSubset == xmlSAX2ExternalSubset)
        ctxt->sax->externalSubset = externalSubsetUnlessOnlySkippingIds;
#endif
}

// Applies the option word; the bits that older releases lack take effect here by other means.
inline int ctxtUseOptions(xmlParserCtxt* ctxt, int options) noexcept {
    int rc = xmlCtxtUseOptions(ctxt, options & ~kUnknownParseOptions);
#if LIBXML_VERSION < 21300
    if (options & KRUX_XML_PARSE_SKIP_IDS) skipIds(ctxt);
#endif
    return rc;
}

// A node's line field is 16 bits wide. libxml2 (2.9.14 as later releases) keeps a larger line only for the
// text nodes its tree builder makes, in psvi under XML_PARSE_BIG_LINES, and xmlGetLineNo finds an element's
// line past 65 535 through them. An element's own psvi is no place for it: libxslt keeps its flags of source
// nodes there (a line stored in it crashes a transform). So an element that a parser target made, beside
// text nodes that carry no line, keeps the saturated 65 535.
inline void setElementLine(xmlNode* node, long line) noexcept {
    node->line = line >= USHRT_MAX ? USHRT_MAX : static_cast<unsigned short>(line < 0 ? 0 : line);
}

// xmlGetLineNo, never less than 65 535 for a node whose line field is saturated (xmlGetLineNo would otherwise
// take the line of a neighbouring text node that has none).
inline long nodeLineNo(const xmlNode* node) noexcept {
    long line = xmlGetLineNo(node);
    return node->line == USHRT_MAX && line < USHRT_MAX ? USHRT_MAX : line;
}

// The line of an element copied from source.
inline void copyElementLine(xmlNode* copy, const xmlNode* source) noexcept { copy->line = source->line; }

// libxslt (Debian's 1.1.35 as later releases) keeps its marks of a transform's source nodes in bits 27 to 30 of
// an attribute's atype and a document's properties while the transform indexes keys; libxml2's own macros
// (XML_ATTR_GET_ATYPE, XML_DOC_GET_PROPERTIES) leave them out. An attribute's type is read and set only here.
inline constexpr unsigned kLibxsltSourceMarks = 15U << 27;

/// The word attr's type is kept in, other code's marks with it: read as a word, since the enumeration cannot hold
/// the marks (loading it as one is undefined behaviour while they are set).
inline unsigned attrTypeWord(const xmlAttr* attr) noexcept {
    unsigned word;
    static_assert(sizeof(word) == sizeof(attr->atype));
    std::memcpy(&word, &attr->atype, sizeof(word));
    return word;
}
inline void setAttrTypeWord(xmlAttr* attr, unsigned word) noexcept { std::memcpy(&attr->atype, &word, sizeof(word)); }

/// attr's type without other code's marks (what XML_ATTR_GET_ATYPE gives).
inline xmlAttributeType attrType(const xmlAttr* attr) noexcept {
    return static_cast<xmlAttributeType>(attrTypeWord(attr) & ~kLibxsltSourceMarks);
}

/// Sets attr's type, keeping other code's marks (as XML_ATTR_SET_ATYPE does).
inline void setAttrType(xmlAttr* attr, xmlAttributeType type) noexcept {
    unsigned marks = attrTypeWord(attr) & kLibxsltSourceMarks;
    setAttrTypeWord(attr, marks | (static_cast<unsigned>(type) & ~kLibxsltSourceMarks));
}

inline xmlXPathObject* xpathValuePop(xmlXPathParserContext* ctxt) noexcept {
#if LIBXML_VERSION >= 21400
    return xmlXPathValuePop(ctxt);
#else
    return valuePop(ctxt);
#endif
}

// Pushes value onto the XPath value stack, which owns it from then on, also when the push fails
// (2.14 frees it itself then; 2.9's valuePush leaves it to the caller).
inline int xpathValuePush(xmlXPathParserContext* ctxt, xmlXPathObject* value) noexcept {
#if LIBXML_VERSION >= 21400
    return xmlXPathValuePush(ctxt, value);
#else
    int rc = valuePush(ctxt, value);
    if (rc < 0) xmlXPathFreeObject(value);
    return rc;
#endif
}

// A compiled expression keeps, in each function-call step, the function its first evaluation found and the
// namespace URI string it found it under (a pointer into that context's prefix table), and later evaluations
// use both without looking again. Prefixes bound for one evaluation free that string when they go, so an
// expression kept across evaluations forgets those lookups before each one. The steps are libxml2's private
// layout, known here up to 2.9.14; where it is unknown or does not check out, the caller compiles per call.
// libxml2 2.9 keeps the XPath objects an evaluation lets go in lists of its context's cache (libxslt turns the cache
// on for every transform), each list made with room for 10 and doubled as it fills, up to 100 objects. A doubling
// that cannot be allocated leaves the list without its items but with its count (xmlPointerListAddSize), and the
// context's free then reads those items from address 0. Newer releases keep the objects otherwise. A context whose
// lists never outgrow their first room: no list ever grows.
constexpr int kXPathCacheObjects = 10;
inline void boundXPathObjectCache(xmlXPathContext* ctxt) noexcept {
    if (ctxt && ctxt->cache) (void)xmlXPathContextSetCache(ctxt, 1, kXPathCacheObjects, 0);  // (sets its bounds only)
}

namespace xpathsteps {
struct StepOp {                 // libxml2's xmlXPathStepOp
    int op, ch1, ch2, value, value2, value3;
    void* value4;               // function call: the local name
    void* value5;               // function call: the prefix, or NULL
    xmlXPathFunction cache;     // the function found on the first evaluation
    void* cacheURI;             // the namespace URI it was found under, owned by that context
};
struct CompExpr {               // the leading fields of libxml2's xmlXPathCompExpr
    int nbStep, maxStep;
    StepOp* steps;
};
constexpr int kOpFunction = 13;  // XPATH_OP_FUNCTION

inline void probeFunction(xmlXPathParserContext* ctxt, int nargs) noexcept {
    for (int i = 0; i < nargs; ++i) xmlXPathFreeObject(xpathValuePop(ctxt));
    xpathValuePush(ctxt, xmlXPathNewFloat(0));
}

// Evaluates p:f(1) once and checks that its function step holds what the layout above says it does. Not where
// memory ran out on the way: libxml2 files a function whose name it could not copy without a word, and the
// evaluation, whose own context it allocates unchecked, would crash on that or on memory that is still short.
inline bool layoutChecks() noexcept {
    unsigned long long ranOut = memoryRanOutCount();
    xmlXPathCompExpr* comp = xmlXPathCompile(reinterpret_cast<const xmlChar*>("p:f(1)"));
    xmlXPathContext* ctxt = xmlXPathNewContext(nullptr);
    bool ok = false;
    if (comp && ctxt && xmlXPathRegisterNs(ctxt, BAD_CAST "p", BAD_CAST "urn:p") == 0 &&
        xmlXPathRegisterFuncNS(ctxt, BAD_CAST "f", BAD_CAST "urn:p", probeFunction) == 0 &&
        memoryRanOutCount() == ranOut) {
        auto* c = reinterpret_cast<CompExpr*>(comp);
        StepOp* call = nullptr;
        for (int i = 0; i < c->nbStep && c->nbStep <= c->maxStep; ++i)
            if (c->steps[i].op == kOpFunction) call = &c->steps[i];
        if (call && call->value == 1 && !call->cache && !call->cacheURI && call->value4 && call->value5 &&
            xmlStrEqual(static_cast<xmlChar*>(call->value4), BAD_CAST "f") &&
            xmlStrEqual(static_cast<xmlChar*>(call->value5), BAD_CAST "p")) {
            xmlXPathObject* result = xmlXPathCompiledEval(comp, ctxt);
            ok = result && call->cache == probeFunction && call->cacheURI == xmlXPathNsLookup(ctxt, BAD_CAST "p");
            xmlXPathFreeObject(result);
        }
    }
    xmlXPathFreeContext(ctxt);
    xmlXPathFreeCompExpr(comp);
    return ok;
}
}  // namespace xpathsteps

// True when forgetFunctionLookups works with the installed libxml2 (checked once, at the module's start).
inline bool canForgetFunctionLookups() noexcept {
#if LIBXML_VERSION <= 20914
    static const bool known = xpathsteps::layoutChecks();
    return known;
#else
    return false;
#endif
}

// Makes the next evaluation of comp look its functions up again; only when canForgetFunctionLookups().
inline void forgetFunctionLookups(xmlXPathCompExpr* comp) noexcept {
    auto* c = reinterpret_cast<xpathsteps::CompExpr*>(comp);
    for (int i = 0; i < c->nbStep; ++i) {
        if (c->steps[i].op != xpathsteps::kOpFunction) continue;
        c->steps[i].cache = nullptr;
        c->steps[i].cacheURI = nullptr;
    }
}

// XPath recursion limit. libxml2 (2.9.11 on) stops compiling and evaluating with XPATH_RECURSION_LIMIT_EXCEEDED
// (code kXPathRecursionLimitCode) once the context's depth counter reaches XPATH_MAX_RECURSION_DEPTH, 5000,
// a constant private to xpath.c: compiling adds 10 per nested expression, evaluating 1 per nested operation,
// and both start from the value the caller leaves in ctxt->depth (compiling restores it afterwards). Starting
// the counter higher lowers the limit to `units` more levels. The frames behind one unit are measured on
// 2.9.14; other releases keep the scheme but may need other margins (see xpath.cpp).
constexpr int kXPathMaxRecursionDepth = 5000;
constexpr int kXPathRecursionLimitCode =
    static_cast<int>(XML_XPATH_EXPRESSION_OK) + static_cast<int>(XPATH_RECURSION_LIMIT_EXCEEDED);
static_assert(kXPathRecursionLimitCode == 1226);

inline void limitXPathRecursion(xmlXPathContext* ctxt, size_t units) noexcept {
    ctxt->depth = units >= static_cast<size_t>(kXPathMaxRecursionDepth)
                      ? 0
                      : kXPathMaxRecursionDepth - static_cast<int>(units);
}

// A parser input over memory that the caller keeps alive; nullptr on failure.
inline xmlParserInput* newInputFromMemory(xmlParserCtxt* ctxt, const char* buffer, int size,
                                          xmlCharEncoding enc) noexcept {
    xmlParserInputBuffer* buf = xmlParserInputBufferCreateStatic(buffer, size, enc);
    if (!buf) return nullptr;
    xmlParserInput* input = xmlNewIOInputStream(ctxt, buf, enc);
    if (!input) xmlFreeParserInputBuffer(buf);
    return input;
}

// ---- decoders that libxml2 ends at every piece of input ------------------------------------------------------

// libxml2 2.9 runs a converter of ICU's as if every piece of input it decodes (a chunk pushed, a read) were the
// input's last (ICU's flush): ICU resets the converter at the piece's end, which drops an ISO-2022, HZ or UTF-7 shift
// and the bytes of a character the piece cuts. Only an input decoded in one piece (a one-shot parse from memory) reads
// right through it: whatever reads in pieces runs such a converter itself (decodeRun). true for such a handler.
inline bool decoderEndsAtEveryPiece(const xmlCharEncodingHandler* handler) noexcept {
#ifdef LIBXML_ICU_ENABLED
    return handler && !handler->input && !handler->iconv_in && handler->uconv_in;
#else
    (void)handler;
    return false;
#endif
}

// A converter of iconv's: libxml2 runs it right through pieces of input, but tells of bytes it cannot decode only
// where nothing reads the report (the parse then ends with what came before them, as if the input ended there), and
// names the bytes as far as a piece holds them. true for such a handler.
inline bool decoderIsIconv(const xmlCharEncodingHandler* handler) noexcept {
#ifdef LIBXML_ICONV_ENABLED
    return handler && !handler->input && handler->iconv_in;
#else
    (void)handler;
    return false;
#endif
}

enum class DecodeRun { kDone, kOutputFull, kUndecodable, kCutShort };

// One run of handler's converter (decoderEndsAtEveryPiece or decoderIsIconv) over [*in, inEnd) into [*out, outEnd), as
// libxml2 runs it (xmlUconvWrapper, xmlIconvWrapper) but flushing only at the input's end (last). *in and *out move
// past what was read and written. kOutputFull: call again with more room; kUndecodable: what cannot be decoded is at
// *in (iconv's) or among the bytes before it (ICU's: what comes before them is written), and bad[0, *badCount) holds
// those bytes (as many as fit in badSize; none where the converter kept none); kCutShort: the input ends inside a
// character, at *in (ICU's only at the input's end, which libxml2 lets go; iconv's anywhere, holding those bytes).
inline DecodeRun decodeRun(xmlCharEncodingHandler* handler, const char** in, const char* inEnd, char** out,
                           char* outEnd, bool last, unsigned char* bad, int badSize, int* badCount) noexcept {
    *badCount = 0;
#ifdef LIBXML_ICONV_ENABLED
    if (decoderIsIconv(handler)) {
        char* from = const_cast<char*>(*in);
        size_t fromLeft = static_cast<size_t>(inEnd - *in);
        size_t outLeft = static_cast<size_t>(outEnd - *out);
        size_t rc = iconv(handler->iconv_in, &from, &fromLeft, out, &outLeft);
        int why = errno;
        *in = from;
        if (rc != static_cast<size_t>(-1)) return DecodeRun::kDone;
        if (why == E2BIG) return DecodeRun::kOutputFull;
        return why == EINVAL ? DecodeRun::kCutShort : DecodeRun::kUndecodable;
    }
#endif
#ifdef LIBXML_ICU_ENABLED
    uconv_t* cd = handler->uconv_in;
    UErrorCode err = U_ZERO_ERROR;
    ucnv_convertEx(cd->utf8, cd->uconv, out, outEnd, in, inEnd, cd->pivot_buf, &cd->pivot_source, &cd->pivot_target,
                   cd->pivot_buf + ICU_PIVOT_BUF_SIZE, false, last, &err);
    if (U_SUCCESS(err)) {
        if (last) cd->pivot_source = cd->pivot_target = cd->pivot_buf;
        return DecodeRun::kDone;
    }
    if (err == U_BUFFER_OVERFLOW_ERROR) return DecodeRun::kOutputFull;
    if (err == U_TRUNCATED_CHAR_FOUND) return DecodeRun::kCutShort;
    // the bytes of the fault, which ICU keeps (also those an earlier piece of the input ended with)
    char invalid[32];  // (as many as ICU keeps)
    int8_t invalidLength = sizeof(invalid);
    UErrorCode asked = U_ZERO_ERROR;
    ucnv_getInvalidChars(cd->uconv, invalid, &invalidLength, &asked);
    if (U_SUCCESS(asked)) {
        *badCount = invalidLength < badSize ? invalidLength : badSize;
        std::memcpy(bad, invalid, static_cast<size_t>(*badCount));
    }
    // (also what ICU cannot read but does not call a character, an escape sequence it does not know, say: libxml2
    // goes past it without a word.) What it read before the fault still waits in the pivot: out with it, so that
    // where the decoded text ends does not hang on where the pieces of the input end.
    UErrorCode drained = U_ZERO_ERROR;
    const char* rest = *in;
    ucnv_convertEx(cd->utf8, cd->uconv, out, outEnd, &rest, rest, cd->pivot_buf, &cd->pivot_source, &cd->pivot_target,
                   cd->pivot_buf + ICU_PIVOT_BUF_SIZE, false, false, &drained);
    return DecodeRun::kUndecodable;
#else
    (void)handler, (void)in, (void)inEnd, (void)out, (void)outEnd, (void)last, (void)bad, (void)badSize;
    return DecodeRun::kUndecodable;
#endif
}

// HTML parser contexts do not intern names: free an old name only when the dictionary does not own it.
inline void freeName(xmlDict* dict, const xmlChar* name) noexcept {
    if (name && (!dict || !xmlDictOwns(dict, name))) xmlFree(const_cast<xmlChar*>(name));
}

// A name holding ':' is an element's undefined prefix kept in its name. libxml2 2.9 interns the one its parser
// builds from prefix and local name (xmlDictQLookup) under another hash than the same text looked up whole, so a
// dictionary may hold that name twice and xmlDictExists may miss the copy a node carries: such names are compared
// by text, never by their address in the dictionary.
inline bool comparedByText(const void* name, size_t length) noexcept {
    return std::memchr(name, ':', length) != nullptr;
}

// ---- XInclude processing that can be stopped --------------------------------------------------------------

// libxml2 gives no way to end an XInclude processing once started: it copies a document it loaded for each
// include that names it, the including document's own parts, and text it read, however many times. On 2.9
// krux makes the processing's context itself, with what xmlXIncludeProcessTreeFlags puts in it, and ends the
// processing through the context's records; elsewhere the processing runs to its end.
// The records are private to libxml2: their layout below was read from libxml2 2.9.14's xinclude.c, and only that
// release, as the running library names itself (xmlParserVersion), is taken to have it: another 2.9 release may
// keep the same fields and use them otherwise. Each context is checked against it too before anything reads or
// writes through it (includeLayoutMatches); a context that differs in anything the check sees is handed back
// unused and the processing runs to its end as on other releases, so that a release laid out otherwise cannot
// make krux read or write memory it does not know.
// Through the layout krux writes only `base` (as xmlXIncludeProcessTreeFlags does) and clears `ref` of
// includes to pass over; libxml2 writes everything else.
/// Test builds only (krux.arbo._include_layout_refused): every context counts as laid out otherwise, so that the
/// tests run the processing that cannot be stopped; nothing else sets it.
inline std::atomic<bool> gIncludeLayoutRefused{false};

#if LIBXML_VERSION >= 20900 && LIBXML_VERSION < 21000
constexpr bool kIncludesStoppable = true;

namespace xinclude {
struct Ref {               // libxml2's xmlXIncludeRef
    xmlChar* URI;          // the include's URL, fragment removed
    xmlChar* fragment;
    xmlDoc* doc;           // the document it loaded, while kept for later includes (or being copied)
    xmlNode* ref;          // the include element
    xmlNode* inc;          // the copies that take its place
    int xml;
    int count;
    int fallback;
    int emptyFb;
};
struct Ctxt {              // libxml2's xmlXIncludeCtxt
    xmlDoc* doc;
    int incBase;
    int incNr;
    int incMax;
    Ref** incTab;
    int txtNr;
    int txtMax;
    xmlChar** txtTab;
    xmlChar** txturlTab;   // the URLs of the text read, in the order read
    xmlChar* url;
    int urlNr;
    int urlMax;
    xmlChar** urlTab;
    int nbErrors;
    int legacy;
    int parseFlags;
    xmlChar* base;
    void* _private;
    unsigned long incTotal;
};
inline Ctxt* fields(xmlXIncludeCtxt* ctxt) noexcept { return reinterpret_cast<Ctxt*>(ctxt); }
}  // namespace xinclude

// Whether ctxt, just made by xmlXIncludeNewContext(doc), is laid out as xinclude::Ctxt: its block holds the
// record (where the allocator is the C library's and can tell), the document is where the layout puts it, every
// other field is as 2.9.14 leaves a new context (zero: no includes, no text, no URLs, no errors, no base), and
// xmlXIncludeSetFlags stores its word where the layout reads parseFlags (two words, so that a zero one proves
// nothing alone); ctxt is left with flags.
inline bool includeLayoutMatches(xmlXIncludeCtxt* ctxt, xmlDoc* doc, int flags) noexcept {
    if (gIncludeLayoutRefused.load(std::memory_order_relaxed)) return false;
    const char* running = xmlParserVersion;  // "20914", perhaps with a suffix after the digits
    if (!running || std::strncmp(running, "20914", 5) != 0 || (running[5] >= '0' && running[5] <= '9')) return false;
    if (xmlAllocatorIsCLibrary() && malloc_usable_size(ctxt) < sizeof(xinclude::Ctxt))
        return false;
    const xinclude::Ctxt* own = xinclude::fields(ctxt);
    bool fresh = own->doc == doc && own->incBase == 0 && own->incNr == 0 && own->incMax == 0 && !own->incTab &&
                 own->txtNr == 0 && own->txtMax == 0 && !own->txtTab && !own->txturlTab && !own->url &&
                 own->urlNr == 0 && own->urlMax == 0 && !own->urlTab && own->nbErrors == 0 && own->legacy == 0 &&
                 !own->base && !own->_private && own->incTotal == 0;
    bool stored = true;
    for (int word : {~flags, flags}) {
        xmlXIncludeSetFlags(ctxt, word);
        stored = stored && own->parseFlags == word;
    }
    return fresh && stored;
}
#else
constexpr bool kIncludesStoppable = false;
#endif

// Calls fn(copy) for each copy that ctxt holds and has not put in place (the top of each copied subtree).
template <typename Fn>
inline void forEachIncludeCopy(xmlXIncludeCtxt* ctxt, Fn fn) noexcept {
#if LIBXML_VERSION >= 20900 && LIBXML_VERSION < 21000
    xinclude::Ctxt* own = xinclude::fields(ctxt);
    for (int i = 0; i < own->incNr; ++i)
        for (xmlNode* copy = own->incTab[i] ? own->incTab[i]->inc : nullptr; copy; copy = copy->next) fn(copy);
#else
    (void)ctxt;
    (void)fn;
#endif
}

// xmlXIncludeProcessTreeFlags(tree, flags), with the processing's context in *running meanwhile (nullptr where
// it cannot be stopped: other releases, a context laid out otherwise); beforeFree(context) is called before the
// context is freed with the copies it holds.
inline int processIncludes(xmlNode* tree, int flags, xmlXIncludeCtxt** running,
                           void (*beforeFree)(xmlXIncludeCtxt*)) noexcept {
#if LIBXML_VERSION >= 20900 && LIBXML_VERSION < 21000
    if (!tree || !tree->doc) return -1;
    *running = nullptr;
    xmlXIncludeCtxt* ctxt = xmlXIncludeNewContext(tree->doc);
    if (!ctxt) return -1;
    if (!includeLayoutMatches(ctxt, tree->doc, flags)) {
        xmlXIncludeFreeContext(ctxt);  // (libxml2 frees what its own layout holds)
        return xmlXIncludeProcessTreeFlags(tree, flags);
    }
    xinclude::Ctxt* own = xinclude::fields(ctxt);
    if (tree->doc->URL && !(own->base = xmlStrdup(tree->doc->URL))) {
        xmlXIncludeFreeContext(ctxt);
        return -1;
    }
    *running = ctxt;
    int rc = xmlXIncludeProcessNode(ctxt, tree);
    *running = nullptr;
    beforeFree(ctxt);
    xmlXIncludeFreeContext(ctxt);
    return rc;
#else
    (void)beforeFree;
    *running = nullptr;
    return xmlXIncludeProcessTreeFlags(tree, flags);
#endif
}

// Ends the processing of ctxt (from a callback inside it): the includes it has not loaded yet are passed over,
// and none is put in place; the copies made are freed with the context. A processing that a loaded
// document's includes or a fallback started inside it goes on to its end.
inline void stopIncludes(xmlXIncludeCtxt* ctxt) noexcept {
#if LIBXML_VERSION >= 20900 && LIBXML_VERSION < 21000
    xinclude::Ctxt* own = xinclude::fields(ctxt);
    for (int i = 0; i < own->incNr; ++i)
        if (own->incTab[i]) own->incTab[i]->ref = nullptr;  // (libxml2 passes over a record without its element)
#else
    (void)ctxt;
#endif
}

// What one include of a processing's context (ctxt) holds, read from a callback inside the processing.
struct IncludeRecord {
    xmlNode* element;    // the include element (nullptr once the processing was stopped)
    const xmlChar* uri;  // its URL without the fragment (owned by the context)
    xmlDoc* doc;         // the document loaded for it, while kept for later includes (or being copied)
    bool done;           // it holds its copies, its fallback's, or an empty fallback
};

// The number of includes of ctxt (0 where the layout is not known).
inline int includeCount(xmlXIncludeCtxt* ctxt) noexcept {
#if LIBXML_VERSION >= 20900 && LIBXML_VERSION < 21000
    return xinclude::fields(ctxt)->incNr;
#else
    (void)ctxt;
    return 0;
#endif
}

// The record of the include of ctxt at index (0 <= index < includeCount); false where there is none.
inline bool includeRecord(xmlXIncludeCtxt* ctxt, int index, IncludeRecord* record) noexcept {
#if LIBXML_VERSION >= 20900 && LIBXML_VERSION < 21000
    const xinclude::Ref* ref = xinclude::fields(ctxt)->incTab[index];
    if (!ref) return false;
    *record = {ref->ref, ref->URI, ref->doc, ref->inc || ref->fallback || ref->emptyFb};
    return true;
#else
    (void)ctxt;
    (void)index;
    (void)record;
    return false;
#endif
}

// The number of texts ctxt read, and the URL of the one at index (owned by the context).
inline int includeTextCount(xmlXIncludeCtxt* ctxt) noexcept {
#if LIBXML_VERSION >= 20900 && LIBXML_VERSION < 21000
    return xinclude::fields(ctxt)->txtNr;
#else
    (void)ctxt;
    return 0;
#endif
}

inline const xmlChar* includeTextUrl(xmlXIncludeCtxt* ctxt, int index) noexcept {
#if LIBXML_VERSION >= 20900 && LIBXML_VERSION < 21000
    return xinclude::fields(ctxt)->txturlTab[index];
#else
    (void)ctxt;
    (void)index;
    return nullptr;
#endif
}

// The document ctxt processes (whose own nodes an include of its URL, or of a fragment alone, copies).
inline xmlDoc* includeContextDocument(xmlXIncludeCtxt* ctxt) noexcept {
#if LIBXML_VERSION >= 20900 && LIBXML_VERSION < 21000
    return xinclude::fields(ctxt)->doc;
#else
    (void)ctxt;
    return nullptr;
#endif
}

}  // namespace krux::compat

// ---- whether libxml2 looks its node callbacks up ---------------------------------------------------------

// libxml2 2.9 decides by one process-wide word, __xmlRegisterCallbacks, whether it calls the node registration
// and deregistration callbacks at all: for each node it makes (tree.c, SAX2.c) and frees (tree.c's xmlFreeDoc,
// xmlFreeDtd, xmlFreeNodeList, xmlFreeNode, xmlFreeProp), `if (__xmlRegisterCallbacks && callback)`, where the
// callback is read through a per-thread lookup (xmlIsMainThread, and off the main thread xmlGetGlobalState).
// Installing a callback (xmlRegisterNodeDefault, xmlDeregisterNodeDefault and their xmlThrDef forms) sets the
// word to 1 and nothing in libxml2 ever clears it, so that once one is installed every node made or freed
// pays the lookup. The word is exported but declared in no header; what it does was read from libxml2 2.9.14's
// tree.c and globals.c, and only that release, as the running library names itself (xmlParserVersion), is
// taken to have it: on any other the word is left as libxml2 keeps it (the callbacks are looked up always,
// which is sound and slower). A weak reference: a library without the word leaves krux without the switch.
// libxml2's setters store 1 and its tests read any other value but 0 as on: krux stores kNodeCallbacksOn
// (2), so that a setter that ran since krux switched them on shows as a 1.
//
// Each thread has its own slots of the two callbacks: libxml2's main thread (the first that used it) the
// exported variables, every other thread those of its libxml2 state, filled from the xmlThrDef defaults when
// that state is made (its first call that needs it). The setters write the main thread's slots, whichever
// thread calls them; a thread reaches its own through __xmlDeregisterNodeDefaultValue(). The main thread's
// are read here under names of krux's own (the header's names are macros for the calling thread's slots).
extern "C" {
extern int __xmlRegisterCallbacks __attribute__((weak));  // NOLINT(bugprone-reserved-identifier): libxml2's name
extern xmlDeregisterNodeFunc kruxMainDeregisterSlot __asm__("xmlDeregisterNodeDefaultValue") __attribute__((weak));
extern xmlRegisterNodeFunc kruxMainRegisterSlot __asm__("xmlRegisterNodeDefaultValue") __attribute__((weak));
}

namespace krux::compat {

/// Whether the node callback words below are known: libxml2 2.9.14, words present.
inline bool nodeCallbacksSwitchable() noexcept {
    static const bool switchable = [] {
        const char* running = xmlParserVersion;  // "20914", perhaps with a suffix after the digits
        return &__xmlRegisterCallbacks != nullptr && &kruxMainDeregisterSlot != nullptr &&
               &kruxMainRegisterSlot != nullptr && running && std::strncmp(running, "20914", 5) == 0 &&
               !(running[5] >= '0' && running[5] <= '9');
    }();
    return switchable;
}

/// The value krux stores to switch the lookups on; libxml2's setters store 1.
inline constexpr int kNodeCallbacksOn = 2;

/// libxml2's switch as it stands (kNodeCallbacksOn where it is not known).
inline int nodeCallbacksWord() noexcept {
    return nodeCallbacksSwitchable() ? __atomic_load_n(&__xmlRegisterCallbacks, __ATOMIC_RELAXED) : kNodeCallbacksOn;
}

/// Has libxml2 call its node callbacks (on: kNodeCallbacksOn) or skip them (off) for the nodes made and freed
/// from now on, where the switch is known (nodeCallbacksSwitchable); elsewhere nothing changes. The callers
/// keep the word off only while no callback has work (see idrecords.cpp); a plain store, as libxml2's setters
/// make it: the threads that make or free nodes of a document read it after they took the document (its guard
/// or the GIL), so after the store that the thread which last changed the document made before it let the
/// document go.
inline void setNodeCallbacksLooked(bool on) noexcept {
    if (nodeCallbacksSwitchable())
        __atomic_store_n(&__xmlRegisterCallbacks, on ? kNodeCallbacksOn : 0, __ATOMIC_RELAXED);
}

/// libxml2's switch where the library has one (for reads where the word need not be known to be 2.9.14's), else
/// nullptr.
inline const int* nodeCallbacksWordAddress() noexcept {
    return &__xmlRegisterCallbacks != nullptr ? &__xmlRegisterCallbacks : nullptr;
}

/// Whether libxml2 calls its node callbacks now (the word; true where it is unknown).
inline bool nodeCallbacksLooked() noexcept { return nodeCallbacksWord() != 0; }

/// The main thread's node callbacks (nullptr for each where the words are not known).
inline xmlDeregisterNodeFunc mainThreadDeregisterCallback() noexcept {
    return nodeCallbacksSwitchable() ? __atomic_load_n(&kruxMainDeregisterSlot, __ATOMIC_RELAXED) : nullptr;
}
inline xmlRegisterNodeFunc mainThreadRegisterCallback() noexcept {
    return nodeCallbacksSwitchable() ? __atomic_load_n(&kruxMainRegisterSlot, __ATOMIC_RELAXED) : nullptr;
}

}  // namespace krux::compat
