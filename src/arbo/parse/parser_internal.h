// Declarations shared by the parser's own source files (parser_*.cpp, docloader.cpp); not for other units.
#pragma once

#include "arbo/parse/docloader.h"
#include "arbo/parse/inputdecoder.h"
#include "arbo/parse/parser.h"

namespace krux {

// parser.cpp
/// Brings a reused context in line with its parser (no-network flag, registry), which __init__ may have
/// replaced since the context was made; call it between prepare and the libxml2 work.
void refreshContextSettings(KruxParserContext* context, KruxBaseParser* parser) noexcept;
/// 0 when text (a ready str) holds no surrogate code point, which no document can hold (nor UTF-8 encode); else -1
/// with the UnicodeEncodeError that encoding it to UTF-8 raises, naming the run of them it begins, alike on every way
/// text reaches a parser.
int refuseSurrogates(PyObject* text) noexcept;
/// Whether text (a ready str) begins with U+FEFF, the byte order mark of the bytes it was decoded from: no part of
/// the document it begins.
bool beginsWithByteOrderMark(PyObject* text) noexcept;

// parser_state.cpp
int readyParserStateType(PyObject* module) noexcept;

// include_bound.cpp
/// Whether the XInclude processing running in this thread was refused (no more is read for it).
bool includeRefused() noexcept;
/// input, opened for url, whose reads count for the XInclude processing running in this thread (if any) as read.
xmlParserInput* countIncludeReads(xmlParserInput* input, const char* url) noexcept;

// parser_context.cpp
/// How many times the input read what entity references (and XInclude copies) may add past the allowance.
inline constexpr int kMaxAmplification = 5;
int readyParserContextTypes(PyObject* module) noexcept;
/// The bytes a reference to entity expands to when read (its cost as a reference included), up to about cap.
unsigned long long entityExpansionSize(xmlDoc* doc, xmlEntity* entity, unsigned long long cap) noexcept;
/// New plain _ParserContext (new reference), or nullptr.
PyObject* newParserContext() noexcept;
/// True when candidate is a live _ParserContext linked to a libxml2 context.
bool isLinkedParserContext(const void* candidate) noexcept;
/// Stops ctxt's parse because memory ran out: the parse fails with MemoryError. From inside one of its callbacks,
/// or with flagsOnly from inside its error reports or between libxml2's calls (which return at once on a stopped
/// context; the inputs above the document's may then be ones libxml2 freed).
void haltForLackOfMemory(xmlParserCtxt* ctxt, bool flagsOnly = false) noexcept;
/// True when every error-level entry of the log is an undeclared-entity error (also when there are none).
bool logHasOnlyUndeclaredEntityErrors(PyObject* log) noexcept;
/// True when the parse reported an error, not only warnings: ctxt's last error, or any error-level entry
/// of the context's log (libxml2 keeps only the latest report, so a later warning would hide the error).
bool parseReportedError(xmlParserCtxt* ctxt, PyObject* log) noexcept;
/// Reports a loader failure (I/O domain) to the context's error log and as the context's last error.
void reportLoaderError(xmlParserCtxt* ctxt, int code, const char* message, const char* url) noexcept;
/// The document's own input of ctxt's parse (the first on its stack), or nullptr.
xmlParserInput* documentInput(xmlParserCtxt* ctxt) noexcept;
/// Where the decoder of ctxt's document input (libxml2's, or krux's in its place) gave up on it, else an empty
/// failure.
/// atEnd: the parse is over, so bytes the decoder still holds (an unfinished sequence) were never read either.
EncoderFailure inputEncoderFailure(xmlParserCtxt* ctxt, bool atEnd) noexcept;
/// The bytes still waiting for the document input's decoder (up to four), for a failure that a later call may report.
EncoderFailure pendingUndecodedBytes(xmlParserCtxt* ctxt) noexcept;
/// Reports that the input could not be decoded any further (libxml2 only stops, or takes the input as ended)
/// as a fatal error of the parse: to the context's log and as its last error, and marks it not well-formed.
/// Once per parse.
void reportEncoderFailure(xmlParserCtxt* ctxt, const EncoderFailure& failure) noexcept;
/// Whether libxml2's UTF-8 decoder gave up on the XML document of self's parse: libxml2 then reads the rest
/// as Latin-1 bytes without converting them, so what it built from there on is not UTF-8. Such a parse fails,
/// also when recovering.
bool utf8DecoderGaveUp(KruxParserContext* self) noexcept;
/// After a one-shot XML parse that went through to its end without an error: a NUL byte where the document
/// ended. libxml2's pull parser takes a NUL after the root element for the end of its input and drops the rest
/// unread, where its push parser reports it: reported here as the push parser does ("Extra content at the end
/// of the document"). True when it did.
bool reportNulAfterDocument(xmlParserCtxt* ctxt) noexcept;
/// Where the first four bytes of an XML document say UTF-32 (with or without byte order mark), which
/// libxml2's own detection takes for something else: the encoding name, and in *bomLength the bytes of the
/// mark to skip. nullptr otherwise.
const char* detectUtf32(const unsigned char* start, size_t length, int* bomLength) noexcept;

// parser_input.cpp
int readyFileReaderType(PyObject* module) noexcept;
/// Reads a whole document from a Python file-like object through ctxt; exceptions go to excContext.
xmlDoc* readDocFromFilelike(PyObject* filelike, PyObject* excContext, PyObject* url, PyObject* encoding,
                            xmlParserCtxt* ctxt, int options) noexcept;
/// A libxml2 input over a Python file-like object for the entity loader; the reader goes to keepAlive.
xmlParserInput* newFilelikeInput(xmlParserCtxt* ctxt, PyObject* filelike, PyObject* excContext, PyObject* url,
                                 int closeFile, PyObject* tempStore) noexcept;

// parser_feed.cpp
PyObject* feedParserFeed(KruxFeedParser* self, PyObject* data) noexcept;
/// feed() of length bytes at bytes (the caller keeps them in place until it returns).
PyObject* feedParserFeedBytes(KruxFeedParser* self, const char* bytes, Py_ssize_t length) noexcept;
PyObject* feedParserClose(KruxFeedParser* self) noexcept;
extern PyMethodDef kFeedParserMethods[];
extern PyGetSetDef kFeedParserGetset[];

// parser_htmlinput.cpp
/// Makes the HTML tree builders of sax take only well-formed UTF-8: a byte the parser could not decode is
/// read as the Latin-1 character of its value.
void installHtmlUtf8Guard(xmlSAXHandler* sax) noexcept;
/// False when a NUL byte may be part of a character: a UTF-16/32 (UCS-2/4) encoding by name, or (no
/// name) by the first bytes of the input.
bool nulIsOnlyU0000(const char* encoding, const char* start, size_t length) noexcept;
/// HTML input with each NUL byte read as a blank (as libxml2 reads one in text): 0 when data holds none
/// (*copy nullptr), 1 with an xmlMalloc'd copy of length bytes in *copy, -1 when memory ran out.
int htmlNulsAsBlanks(const char* data, size_t length, char** copy) noexcept;
/// The same for HTML text: a new str with each U+0000 as a blank, or nullptr with an exception.
PyObject* htmlTextNulsAsBlanks(PyObject* text) noexcept;
/// True for HTML input that the decoder is for: no encoding given, none detected from the first bytes.
bool htmlFallbackApplies(const char* encoding, const char* start, size_t length) noexcept;
void htmlFallbackStart(HtmlFallbackDecoder* d, bool active) noexcept;
/// One chunk through the decoder (final: nothing follows). *out and *outLength are what libxml2 gets:
/// data itself, or an xmlMalloc'd block also stored in *owned for the caller to free. Returns 1 once
/// the input reads as Latin-1 (the parse must then ignore encoding declarations), 0, or -1 without memory.
int htmlFallbackDecode(HtmlFallbackDecoder* d, const char* data, size_t n, bool final, const char** out,
                       size_t* outLength, char** owned) noexcept;
/// Where a call to libxml2 ends in the output of the last chunk (n bytes at out), or SIZE_MAX: after the first '>'
/// that follows an encoding the document declares, which ends the tag libxml2 switches its decoder at (the decoder
/// may be one for krux to run: InputDecoder).
size_t htmlDeclarationCut(HtmlFallbackDecoder* d, const char* out, size_t n) noexcept;

// docloader.cpp
int readyDocloaderTypes(PyObject* module) noexcept;
/// True for a URL that names a network resource (anything with a scheme other than file:).
bool isNetworkUrl(const char* url) noexcept;
/// internalizeHtmlNames for the nodes from start on in document order (start nullptr: the whole document);
/// with startDone, start's own subtree is taken as done already.
int internalizeHtmlNamesFrom(xmlDict* dict, xmlDoc* doc, xmlNode* start, bool startDone) noexcept;

}  // namespace krux
