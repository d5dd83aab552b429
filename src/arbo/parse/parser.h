// Parsers, parser contexts and the per-thread parser state: what other units call.
#pragma once

#include <Python.h>
#include <pythread.h>
#include <libxml/globals.h>
#include <libxml/parser.h>

#include "core/compat_libxml.h"
#include "core/dicthold.h"
#include "core/growable.h"
#include "core/tagtexts.h"
#include "core/waitgraph.h"
#include "arbo/errors/exception_context.h"
#include "arbo/iterate/iterwalk.h"
#include "arbo/tree/idrecords.h"
#include "arbo/tree/parserlink.h"
#include "arbo/parse/inputdecoder.h"

namespace krux {

// ---- per-thread parser state ---------------------------------------------------------------------------

/// Makes parser (any object) the calling thread's default parser.
int setDefaultParser(PyObject* parser) noexcept;
/// The module's default XML / HTML parser (borrowed; nullptr before start-up).
PyObject* defaultXmlParser() noexcept;
PyObject* defaultHtmlParser() noexcept;
/// The calling thread's name dictionary, created or adopted (dflt may be nullptr); nullptr with an exception.
xmlDict* getThreadDict(xmlDict* dflt) noexcept;
/// Attach the calling thread's name dictionary (with a reference) to a parser context / document (the tree
/// units reach initDocDict through parserLink, arbo/tree/parserlink.h). An XPath context gets none (see
/// query/xpath.cpp).
int initParserDict(xmlParserCtxt* ctxt) noexcept;
int initDocDict(xmlDoc* doc) noexcept;
/// The calling thread's default parser (new reference); nullptr with an exception set.
PyObject* getDefaultParser() noexcept;
/// The innermost implied parser context of this thread (new reference; None when there is none).
PyObject* findImpliedContext() noexcept;
int pushImpliedContextFromParser(PyObject* parser) noexcept;
int pushImpliedContext(PyObject* context) noexcept;
int popImpliedContext() noexcept;

// ---- parser contexts -------------------------------------------------------------------------------------

struct KruxResolverContext {
    KruxExceptionContext base;
    PyObject* resolvers;  /// strong: _ResolverRegistry or None
    PyObject* tempStore;  /// strong: _TempStore or None
};

struct KruxBaseParser;
struct KruxParserContext;

/// C operations of _ParserContext; slot order is ABI: append, never reorder.
struct ParserContextOps {
    ExceptionContextOps base;                                     /// clear is _ResolverContext's
    PyObject* (*copy)(KruxParserContext* self);                   /// new unlinked context, or nullptr
    void (*linkParserCtxt)(KruxParserContext* self, xmlParserCtxt* ctxt);
    void (*resetParserCtxt)(KruxParserContext* self);
    int (*prepare)(KruxParserContext* self, int setDocumentLoader);
    int (*cleanup)(KruxParserContext* self);
    PyObject* (*handleParseResult)(KruxParserContext* self, KruxBaseParser* parser, xmlDoc* result,
                                   PyObject* filename);  /// new _Document, or nullptr
    xmlDoc* (*handleParseResultDoc)(KruxParserContext* self, KruxBaseParser* parser, xmlDoc* result,
                                    PyObject* filename);  /// the accepted document, or nullptr
};

struct KruxParserContext {
    KruxResolverContext base;
    PyObject* errorLog;                          /// strong: _ErrorLog
    PyObject* validator;                         /// strong: schema validation context or None
    xmlParserCtxt* parserCtxt;                   /// owned; its _private points back here
    xmlExternalEntityLoader savedEntityLoader;   /// loader replaced by prepare, or nullptr
    OperationLock lock;                          /// one parse at a time; a push parse holds it from start to close
    PyObject* document;                          /// strong: _Document made during the parse, or None
    int collectIds;
    int noNetwork;                               /// refuse every non-file URL in the entity loader
    int refuseExternal;                          /// documents loaded for this parse refuse external entities
    unsigned long long expandedBytes;            /// what entity references expanded to in this parse
    unsigned long long copiedDefaultBytes;       /// what copies of the DTD's defaults added in this parse
    int lostErrorCode;                           /// the code of the first error of this parse that its log could
                                                 /// not take (memory ran out), or 0
    bool memoryRanOut;                           /// memory ran out during this parse: it fails with MemoryError
    bool limitJustReported;                      /// the parse's last report told of one of libxml2's limits
    bool limitHalted;                            /// one of libxml2's limits stopped the parse where it stood
                                                 /// (its out-of-memory exit): the tree is cut, also for recovery
    int fullyChargedDepth;                       /// entity depth of the reference whose expansion, all
                                                 /// of it, is in expandedBytes (INT_MAX: none running)
    const xmlChar* declaredEntity;               /// owned by the parse's dictionary: the internal entity
                                                 /// declared last, until libxml2 looks it up to keep its text
    xmlHashTable* decodedUris;                   /// owned, or nullptr: the namespace URIs this parse decoded (see
                                                 /// StartTagUris), each as written to its decoded text (owned)
    xmlHashTable* copiedDefaults;                /// owned, or nullptr: by internal entity name, the bytes of DTD
                                                 /// defaults the elements of its text received when parsed into
                                                 /// nodes (which every further reference copies)
    xmlEntity** entityAtDepth;                   /// owned (xmlMalloc), or nullptr: the internal entity looked up
                                                 /// last at each entity depth (whose text a deeper start tag is in)
    int entityDepths;                            /// the size of entityAtDepth
    charactersSAXFunc cdataNext;                 /// the CDATA handler behind guardTextHandlers' own
    charactersSAXFunc charactersNext;            /// the text handler behind guardTextHandlers' own
    bool pushLineEnds;                           /// an XML push parse: its CDATA line ends are normalized
    unsigned long cdataPassedTo;                 /// an XML push parse: where in the document's input the last
                                                 /// characters of a CDATA section handed on ended
    PyObject* parserType;                        /// strong: the type of the parser that made it (for messages), or nullptr
    xmlSAXHandler treeHandlers;                  /// while a validator is plugged into a tree's parse: the content
                                                 /// handlers behind those that pass over entity expansions
    TagTextCache* tagTexts;                      /// owned, or nullptr: the tag texts this parse gave its target
                                                 /// for names in long namespace URIs
    xmlNode* standIn;                            /// owned, or nullptr: the element of the parse's document that
                                                 /// libxml2 adds an entity's content to in place of standsFor
    xmlNode* standsFor;                          /// borrowed (its proxy on the open elements' stack keeps it):
                                                 /// the open element in another document that standIn stands for
};

inline const ParserContextOps* contextOps(KruxParserContext* c) noexcept {
    return reinterpret_cast<const ParserContextOps*>(c->base.base.ops);
}

extern PyTypeObject KruxResolverContextType;
extern PyTypeObject KruxParserContextType;
extern const ParserContextOps parserContextOps;

/// Building blocks for context subclasses written in C (traverse/clear/dealloc of _ParserContext).
int parserContextTraverse(PyObject* self, visitproc visit, void* arg) noexcept;
int parserContextClearSlot(PyObject* self) noexcept;
void parserContextDealloc(PyObject* self) noexcept;
/// Fills a freshly allocated _ParserContext (lock, log, collectIds); -1 with an exception.
int parserContextSetUp(KruxParserContext* self) noexcept;
/// Gives a resolver context its registry (None: a new one) and a new keep-alive store.
int initResolverContext(KruxResolverContext* self, PyObject* resolvers) noexcept;
/// initResolverContext, then links ctxt when given.
int initParserContext(KruxParserContext* self, PyObject* resolvers, xmlParserCtxt* ctxt) noexcept;
/// The libxml2 structured-error callback of parser contexts.
void forwardParserError(void* ctxt, compat::ErrorPtr error) noexcept;
/// Raises the exception for a failed parse; always returns -1.
int raiseParseError(xmlParserCtxt* ctxt, PyObject* filename, PyObject* errorLog) noexcept;
/// SAX callbacks every parser context relies on.
xmlEntity* internalEntityOnlyLoader(void* ctxt, const xmlChar* name) noexcept;
/// Parameter-entity lookup under the same rule: external ones only from a DTD loaded on purpose.
xmlEntity* internalParameterEntityOnlyLoader(void* ctxt, const xmlChar* name) noexcept;
/// Entity lookup of a parse that resolves external entities: only the bound on expansion.
xmlEntity* boundedEntityLoader(void* ctxt, const xmlChar* name) noexcept;
/// What libxml2 added to the stand-in of an open element in another document (see the lookups above) joins that
/// element, bound to its document's declarations; ctxt is the context of the callback that asks (only the
/// document's own context hands over). 0, or -1 with MemoryError.
int handOverStandIn(KruxParserContext* context, xmlParserCtxt* ctxt) noexcept;
/// libxml2's entity declaration handler, noting an internal entity's name for the lookup that follows it.
void noteEntityDeclaration(void* ctxt, const xmlChar* name, int type, const xmlChar* publicId,
                           const xmlChar* systemId, xmlChar* content) noexcept;
/// Parameter-entity lookups of a parse of our own under the bound on expansion: every entity, or (the second)
/// only those internalParameterEntityOnlyLoader gives.
xmlEntity* boundedParameterEntityLoader(void* ctxt, const xmlChar* name) noexcept;
xmlEntity* internalParameterEntityOnlyBoundedLoader(void* ctxt, const xmlChar* name) noexcept;
/// Charges the entity references a start tag keeps in its attribute and namespace values (a tree keeps them
/// as reference nodes, which every read of the value expands) to the parse's bound on expansion, as if they
/// were replaced, the nbDefaulted attributes from the DTD's defaults only when the element gets them; false
/// when refused (the parse is stopped).
bool chargeKeptReferences(xmlParserCtxt* ctxt, int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                          int nbDefaulted, const xmlChar** attributes) noexcept;
/// Charges the attributes and namespace declarations a start tag receives from defaults in the DTD (every
/// element gets its own copy of the text declared once) to the parse's bound on expansion; false when refused
/// (the parse is stopped).
bool chargeDefaultedCopies(xmlParserCtxt* ctxt, const xmlChar* localname, const xmlChar* prefix, int nbNamespaces,
                           const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                           const xmlChar** attributes) noexcept;
/// A namespace URI as libxml2 reports it with entity references kept (see StartTagUris), decoded once per parse:
/// references expanded, "&#38;" back to '&'. Borrowed from the parse's parser context until the parse ends; uri
/// itself when it needs no decoding or cannot be decoded (then it stays as written).
const xmlChar* decodedNamespaceUri(xmlParserCtxt* ctxt, const xmlChar* uri) noexcept;
/// The bound on what one XInclude processing in this thread copies (include_bound.cpp), from construction until
/// finish(): every node the thread makes meanwhile outside a parse is a copy, with the bytes it takes written
/// out. The copies alive may take the allowance plus kMaxAmplification times the text read for the processing,
/// each source once (the subtree processed, and each URL the loader opened for it at the most one load read),
/// and all the copying done kMaxAmplification times that; past either the processing is refused and stopped.
/// Lifted (nothing counts) when the including document's parser has huge_tree.
class MemoryWatch;
struct IncludeSource;  // a URL the loader opened for an XInclude processing (include_bound.cpp)

/// Which include of a running XInclude processing is having its copies made, followed from copy to copy
/// (include_bound.cpp): in steps that add up to the number of includes and texts, whatever the number of copies.
class IncludeProgress {
public:
    struct Include {
        int index = -1;             // -1: none known
        xmlNode* element = nullptr;  // its element
        const xmlChar* uri = nullptr;  // its URL (owned by the processing's context)
        bool inFallback = false;    // its fallback's nodes are being copied (and its includes processed)
        xmlDoc* source = nullptr;   // the document loaded for it or for an earlier include of its URL, which its
                                    // copies are made of (nullptr: text, a fallback, the including document's nodes)
    };
    /// The include of ctxt (the processing's context) whose copies are being made, from a callback inside it.
    Include current(xmlXIncludeCtxt* ctxt) noexcept;
    /// libxml2 reported that the include whose element is element failed (it has no copies and no fallback).
    void noteFailed(const xmlNode* element) noexcept;

private:
    struct Held {
        int kept;   // the first include of the URL passed before the last one that keeps its document, or -1
        bool text;  // text was read from the URL
    };
    // Notes what the include at index keeps, or a text's URL; false when memory ran out (then lost_).
    bool note(const xmlChar* uri, int kept, bool text) noexcept;

    int cursor_ = 0;     // the includes before it are done (hold their copies, or failed)
    int noted_ = 0;      // the includes before it are noted in held_ (the one before the cursor is still read
                         // afresh: it may be freeing the document it loaded)
    int texts_ = 0;      // the texts read that are noted in held_
    bool lost_ = false;  // memory ran out for a note: no include is known from then on
    HashMap<const xmlNode*, char, AddressKey<xmlNode>> failed_;  // the elements of the includes that failed
    HashMap<const xmlChar*, Held, TextKey> held_;  // by URL (keys owned by the context): what the includes noted keep
};

class IncludeBound {
public:
    /// Starts the count for the processing of top's includes (parsed with options), which watch watches for
    /// memory running out; the thread's node hook counts from now on.
    IncludeBound(xmlNode* top, int options, const MemoryWatch& watch) noexcept;
    ~IncludeBound();
    IncludeBound(const IncludeBound&) = delete;
    IncludeBound& operator=(const IncludeBound&) = delete;
    /// Where compat::processIncludes keeps the processing's context while it runs.
    xmlXIncludeCtxt** running() noexcept { return &running_; }
    /// For compat::processIncludes: before a processing's context is freed with the copies it still holds.
    static void beforeFree(xmlXIncludeCtxt* ctxt) noexcept;
    /// Ends the count: the thread's node hook as it was (also at destruction).
    void finish() noexcept;
    bool refused() const noexcept { return refused_; }
    /// Whether the processing was refused, or memory ran out, and it was stopped before it put any include in place.
    bool putNothingInPlace() const noexcept { return (refused_ || starved_) && stoppedAll_; }
    /// Whether the processing was refused or memory ran out (nothing more is read for it).
    bool halted() const noexcept { return refused_ || starved_; }
    /// The refusal's message, ending in a newline as libxml2's do (empty while not refused).
    const char* message() const noexcept { return message_; }
    /// The line of the include whose copies passed the bound (0: unknown).
    long line() const noexcept { return line_; }
    /// This count among the thread's (the inputs opened for it name it).
    unsigned long long serial() const noexcept { return serial_; }
    /// A node made outside a parse (the hook's).
    void charge(xmlNode* node) noexcept;
    /// A node the thread frees (krux's node callback's): a copy alive no more.
    void release(xmlNode* node) noexcept;
    /// An error libxml2 reports while a processing runs in this thread (the processing's structured handler's).
    static void noteReport(compat::ErrorPtr error) noexcept;
    /// The source the loader opens url for (nullptr when it cannot be kept: its reads count as nothing).
    IncludeSource* noteSource(const char* url) noexcept;
    /// The loader opened an input of source (the copies made later inside a fallback are taken for its).
    void noteOpenedSource(IncludeSource* source) noexcept { lastOpened_ = source; }
    /// An input of source has read own bytes so far.
    void noteRead(IncludeSource* source, unsigned long long own) noexcept;
    /// An input read for the processing was opened, or freed.
    void noteOpened() noexcept { ++openInputs_; }
    void noteClosed() noexcept { --openInputs_; }
    /// After a processing that put nothing in place: the entity declarations libxml2 merged into the including
    /// document from the documents it loaded go again, and the DOCTYPE it made for them.
    void undoMergedEntities() noexcept;

    /// What the caller runs after each resolver's Python code inside the processing, GIL held, before libxml2
    /// goes on (state: the caller's; nothing by default).
    void runAfterPythonCode(void (*after)(void* state) noexcept, void* state) noexcept {
        afterPythonCode_ = after;
        afterState_ = state;
    }

    /// While a resolver's Python code runs inside the processing: the nodes it makes are no copies of it.
    class Pause {
    public:
        Pause() noexcept;
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;
        /// The Python code has run (GIL held): the processing's runAfterPythonCode, if any.
        void pythonCodeRan() noexcept;

    private:
        IncludeBound* paused_;  // the processing running in this thread (nullptr when none)
    };

private:
    void refuse(xmlNode* node) noexcept;
    void empty(xmlNode* node) noexcept;
    int bindReferences(xmlNode* copy) noexcept;
    /// What the copies alive may take written out: the allowance plus kMaxAmplification times what was read.
    unsigned long long bound() const noexcept;
    /// The source the copy made now is of: the include in progress, else the source opened last (nullptr: none).
    IncludeSource* sourceOfCopy() noexcept;
    /// The source whose copies took the most bytes (nullptr: none known).
    const char* largestSource() const noexcept;

    CallbacksHeld callbacks_;             // libxml2 calls node hooks while this holds its switch on
    xmlDoc* including_;                   // the document whose includes are processed (held by the caller's guard)
    const MemoryWatch& watch_;            // the caller's, watching the processing
    unsigned long long read_;             // the text read: the subtree processed, and each source's size once
    unsigned long long copied_ = 0;       // bytes all its copies took written out (the copying done)
    unsigned long long alive_ = 0;        // of them, the copies not freed since (as far as tops_ tells)
    // the copies alive other than text (which libxml2 may merge into a neighbour, freeing the copy while its
    // text lives on) and the smallest, by their top node: the bytes each was charged, 0 once freed (a freed
    // top's address may come back as another node)
    HashMap<const xmlNode*, unsigned long long, AddressKey<xmlNode>> tops_;
    xmlHashTable* sources_ = nullptr;     // owned: an IncludeSource (owned) for each URL opened, by URL
    IncludeSource* lastOpened_ = nullptr; // owned by sources_: the source the loader opened last, or nullptr
    NodeWatch newWatch_ = nullptr;        // the thread's watch of the nodes made before this processing's
    NodeWatch freedWatch_ = nullptr;      // the thread's watch of freed nodes before this processing's
    int openInputs_ = 0;                  // inputs opened for it and not freed yet (a parse or a text load runs)
    xmlDtd* subset_;                      // the including document's DOCTYPE at the start (nullptr: none)
    xmlNode* subsetLast_;                 // its last declaration then (the ones merged follow it)
    bool lifted_;                         // huge_tree: nothing counts
    bool stoppedAll_ = false;             // halted with running_ stopped: no include was put in place
    bool starved_ = false;                // memory ran out during the processing (seen at a copy)
    unsigned long long serial_;           // this count among the thread's (the inputs' reads name it)
    IncludeBound* outer_;                 // a processing this one runs inside (from a resolver), or nullptr
    xmlXIncludeCtxt* running_ = nullptr;  // the processing's context while it runs
    IncludeProgress progress_;            // which of running_'s includes is having its copies made
    bool refused_ = false;
    bool finished_ = false;
    bool bindingCopy_ = false;  // the references of a copy are being bound (the nodes made meanwhile are its)
    long line_ = 0;             // the refusal's: the line of the include in progress
    void (*afterPythonCode_)(void*) noexcept = nullptr;  // the caller's, after a resolver's Python code, or nullptr
    void* afterState_ = nullptr;                         // what afterPythonCode_ is given
    char message_[800] = {};
};

/// Gives a libxml2 context that reads a document on a parse's behalf (XInclude, document(), schema
/// imports, DTDs) the entity rules of that parse: external entities refused when refuseExternal, and
/// libxml2's own bound on entity expansion, whatever huge_tree the parse has.
void guardLoadedDocument(xmlParserCtxt* ctxt, bool refuseExternal) noexcept;
void initSaxDocument(void* ctxt) noexcept;
/// The namespace URIs of one start tag as the element handlers want them. With entity references kept,
/// libxml2 reports a declaration's value, and so every URI bound through it, as written for a later read as
/// a node list: a reference as "&name;", each '&' as "&#38;". decode() points the fields to
/// decoded URIs where needed (decodedNamespaceUri: valid until the parse ends) or to libxml2's own.
class StartTagUris {
public:
    StartTagUris() noexcept = default;
    StartTagUris(const StartTagUris&) = delete;
    StartTagUris& operator=(const StartTagUris&) = delete;
    ~StartTagUris();
    /// 0, or -1 when memory ran out or the references kept in the values, or the copies of the DTD's defaults
    /// (chargeDefaultedCopies), expand past the bound on expansion (the parser is stopped: building with a
    /// wrong namespace corrupts the tree, and a target must hear nothing more).
    int decode(xmlParserCtxt* ctxt, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
               int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
               const xmlChar** attributes) noexcept;
    const xmlChar* uri = nullptr;                 /// libxml2's, or the decoded one
    const xmlChar** namespaces = nullptr;         /// libxml2's array, or one in arrays_
    const xmlChar** attributes = nullptr;         /// libxml2's array, or one in arrays_

private:
    const xmlChar** arrays_ = nullptr;            /// owned: copies of both arrays, with the decoded URIs in them
    size_t nsCount_ = 0, attrCount_ = 0;
};

/// Frees the IDREF records of doc (NULL allowed) as the parse or validator run that filed them ends (or fails): libxml2
/// files them for every attribute a DTD or a schema datatype types IDREF, follows them only in that run's final
/// validation and would keep them pointing at attributes it frees.
void dropIdRefRecords(xmlDoc* doc) noexcept;
/// Makes ctxt's document's XML namespace whole (see ensureXmlNamespace); -1, the parse halted, when memory ran out.
int makeXmlNamespace(xmlParserCtxt* ctxt) noexcept;
/// Before a start tag whose name (prefix) or attributes (libxml2's SAX2 array, nbAttributes entries) have the
/// prefix xml is built: makes the document's XML namespace (doc->oldNs) whole where it has none yet, since libxml2
/// keeps one whose strings it could not copy (an xml:id then reads as an id in no prefix). -1 when memory ran out:
/// the parse is halted, the tag not built.
inline int ensureXmlNamespace(xmlParserCtxt* ctxt, const xmlChar* prefix, int nbAttributes,
                              const xmlChar** attributes) noexcept {
    if (!ctxt->myDoc || ctxt->myDoc->oldNs) return 0;
    return (prefix && prefix == ctxt->str_xml) || xmlPrefixedAttribute(ctxt, nbAttributes, attributes)
               ? makeXmlNamespace(ctxt)
               : 0;
}
/// An end tag's URI decoded as StartTagUris decodes it (borrowed as from decodedNamespaceUri), or uri itself.
const xmlChar* decodedEndTagUri(xmlParserCtxt* ctxt, const xmlChar* uri) noexcept;

/// The tree builder's start of an element with the URIs decoded (see StartTagUris), as installed on XML
/// contexts; a handler that wraps it and has decoded them already calls xmlSAX2StartElementNs instead.
void startElementNsWithUris(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                            int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                            const xmlChar** attributes) noexcept;

/// Puts krux's text handler in front of the text and CDATA handlers of a context linked to self: it holds
/// libxml2's text limit on the text node each piece of text goes to, and in a push parse (push) normalizes
/// the line ends of CDATA sections (libxml2's push parser leaves carriage returns in them). Call once the
/// handlers are set.
void guardTextHandlers(KruxParserContext* self, xmlParserCtxt* ctxt, bool push) noexcept;
/// For an XML push parse on a context linked to self, once its options are applied: libxml2's push parser tells
/// of an empty CDATA section only to a CDATA handler, which the option that reads sections as text clears at every
/// reset; the text handler stands in as it, so that the section makes the empty text a one-shot parse makes.
void passEmptyCdataSections(KruxParserContext* self, xmlParserCtxt* ctxt) noexcept;
/// Stops a parse whose text node grew past libxml2's text limit, as libxml2 stops at the limit itself, unless
/// huge_tree lifts it.
void refuseHugeText(xmlParserCtxt* ctxt) noexcept;
/// The same for an attribute value past that limit (libxml2's HTML parser takes one of any length), in XML's words.
void refuseHugeAttributeValue(xmlParserCtxt* ctxt) noexcept;

// ---- parsers ---------------------------------------------------------------------------------------------

/// C operations of _BaseParser; slot order is ABI: append, never reorder.
struct BaseParserOps {
    int (*setBaseURL)(KruxBaseParser* self, PyObject* baseUrl);
    int (*collectEvents)(KruxBaseParser* self, PyObject* events, PyObject* tag);
    PyObject* (*getParserContext)(KruxBaseParser* self);      /// new reference
    PyObject* (*getPushParserContext)(KruxBaseParser* self);  /// new reference
    PyObject* (*createContext)(KruxBaseParser* self, PyObject* target, PyObject* events);
    void (*applySaxOptions)(KruxBaseParser* self, xmlParserCtxt* ctxt);
    int (*registerHtmlErrorHandler)(KruxBaseParser* self, xmlParserCtxt* ctxt);
    xmlParserCtxt* (*newParserCtxt)(KruxBaseParser* self);
    xmlParserCtxt* (*newPushParserCtxt)(KruxBaseParser* self);
    PyObject* (*copy)(KruxBaseParser* self);                  /// new parser
    xmlDoc* (*parseUnicodeDoc)(KruxBaseParser* self, PyObject* text, const char* filename);
    xmlDoc* (*parseDoc)(KruxBaseParser* self, const char* buffer, int length, const char* filename);
    xmlDoc* (*parseDocFromFile)(KruxBaseParser* self, const char* filename);
    xmlDoc* (*parseDocFromFilelike)(KruxBaseParser* self, PyObject* filelike, PyObject* filename,
                                    PyObject* encoding);
};

struct KruxFeedParser;
/// C operations of _FeedParser: the base table, then feed and close (push parsing).
struct FeedParserOps {
    BaseParserOps base;
    PyObject* (*feed)(KruxFeedParser* self, PyObject* data);  /// None, or nullptr
    PyObject* (*close)(KruxFeedParser* self);                 /// result, or nullptr
};

/// KruxBaseParser (the layout of _BaseParser) is declared in arbo/tree/parserlink.h, for the units below.

/// Undeclared HTML bytes read as UTF-8 up to the first byte that is none, as Latin-1 from there on: what
/// libxml2 does by itself, but switched between two characters (libxml2 switches inside the token it is
/// reading and garbles that token). A "charset" or "encoding" naming anything but UTF-8 before that byte
/// leaves it all to libxml2.
struct HtmlFallbackDecoder {
    int state;                   /// not used, reading UTF-8, left to libxml2, or Latin-1 from here on
    int held;                    /// bytes of an unfinished UTF-8 sequence kept back for the next chunk
    unsigned char heldBytes[4];
    int charsetMatch;            /// letters of "charset" seen last, case folded
    int encodingMatch;           /// letters of "encoding" seen last, case folded
    int valuePhase;              /// after such a word: 0 none, 1 before its value, 2 in the value
    int valueLength;             /// bytes of the value in value
    char value[12];              /// the encoding name, case folded
    int cutPending;              /// 1 from the end of a declared name until the '>' after it went to libxml2
    size_t cutFrom;              /// where in the last chunk's output to look for that '>'
};

/// The prolog of an XML document fed in pieces, as far as libxml2's push parser needs help there: it takes the
/// first '>' after "<!DOCTYPE" for the end of the declaration's head, also one inside a quoted literal, and so
/// reads a literal holding '>' that a chunk boundary cuts as unfinished. From an undetermined '<' on, bytes
/// are held back until the head is whole (or turns out to be no DOCTYPE); libxml2 is not called meanwhile.
/// The XML declaration ends a call to libxml2: the decoder it names may be one for krux to run (InputDecoder).
struct PrologScan {
    int state;        /// off (past the DOCTYPE's head, or an encoding it cannot read), or where it stands
    int unit;         /// bytes per code unit of the encoding: 1 (ASCII-compatible), 2 (UTF-16) or 4 (UTF-32)
    int bigEndian;    /// byte order of units of 2 or 4 bytes
    int quote;        /// in a DOCTYPE's head: the quote of an open literal, or 0
    int run;          /// in a PI: 1 after '?'; in a comment: the '-' seen last in a row
    int given;        /// bytes at the start of held that libxml2 has already (the reset's first bytes)
    char* held;       /// owned (xmlMalloc): bytes not yet parsed, from the first one that must wait
    size_t count;     /// bytes in held (from a code unit's start)
    size_t scanned;   /// bytes of held the scan has read (whole code units)
    int declared;     /// 1 once the prolog's first PI (the XML declaration) ended: a call to libxml2 ended with it
};

struct KruxFeedParser {
    KruxBaseParser base;
    int feedRunning;               /// 1 from the first feed() of a document until it ends
    OperationLock feedLock;        /// one feed()/close() at a time
    int startCount;                /// bytes held back in startBytes before a document starts
    char startBytes[4];            /// the first bytes of a document, until there are enough to detect its encoding
    int nulsAsBlanks;              /// HTML document whose NUL bytes can only be U+0000: fed as blanks
    HtmlFallbackDecoder fallback;  /// how the bytes of an HTML document reach libxml2
    PrologScan prolog;             /// how the bytes of an XML document's prolog reach libxml2
    InputDecoder decoder;          /// krux's run of the document's decoder, once it took it from libxml2
    int nothingFed;                /// 1 while the document under way has been fed no byte or character yet
};

extern PyTypeObject KruxBaseParserType;
extern PyTypeObject KruxFeedParserType;
extern PyTypeObject KruxXMLParserType;
extern PyTypeObject KruxHTMLParserType;

/// What parser contexts need of a schema validator plugged into a parse; filled in by the validation
/// unit (all nullptr until then, and no parser can have a schema before that).
struct ValidatorHooks {
    int (*connect)(PyObject* validator, xmlParserCtxt* ctxt, PyObject* errorLog);  /// 0, or -1
    void (*disconnect)(PyObject* validator);                                        /// unplug; never fails
    int (*isInvalid)(PyObject* validator);            /// 1 when the validation context says invalid
    int (*addsDefaults)(PyObject* validator);         /// 1 when default attributes must be inserted
    void (*addDefaults)(PyObject* validator, xmlDoc* doc);  /// runs the defaulting validation
    /// A new validator of the parser's schema for one context (addDefaults: the parser asks for default
    /// attributes); new reference, or nullptr with an exception.
    PyObject* (*newSaxValidator)(PyObject* schema, int addDefaults);
    PyObject* (*copy)(PyObject* validator);  /// a validator for a copied context; new reference, or nullptr
};
extern ValidatorHooks validatorHooks;

/// Option words of new parsers.
constexpr int kXmlDefaultParseOptions = XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOCDATA |
                                        XML_PARSE_COMPACT | XML_PARSE_BIG_LINES;
constexpr int kHtmlDefaultParseOptions = 0x1 | 0x800 | 0x10000;  // recover, no network, compact

// ---- parse entry points by input kind ------------------------------------------------------------------

/// Each returns a new _Document, or nullptr with an exception (parser None: the thread's default).
PyObject* parseDocument(PyObject* source, PyObject* parser, PyObject* baseUrl) noexcept;
PyObject* parseDocumentFromURL(PyObject* url, PyObject* parser) noexcept;
PyObject* parseFilelikeDocument(PyObject* source, PyObject* url, PyObject* parser) noexcept;
PyObject* parseMemoryDocument(PyObject* text, PyObject* url, PyObject* parser) noexcept;
/// Each returns a libxml2 document owned by the caller, or nullptr with an exception.
xmlDoc* parseDocFromMemory(PyObject* text, PyObject* filename, PyObject* parser) noexcept;
xmlDoc* parseDocFromFile(PyObject* filename, PyObject* parser) noexcept;
xmlDoc* parseDocFromFilelike(PyObject* source, PyObject* filename, PyObject* parser) noexcept;

// ---- UTF-8 of what libxml2 read ------------------------------------------------------------------------

/// Whether s (n bytes) is well-formed UTF-8 by the rules of Python's decoder (no overlong forms, no
/// surrogates, nothing above U+10FFFF): libxml2 copies some malformed input into a tree as it is.
bool isValidUtf8(const xmlChar* s, size_t n) noexcept;
/// A NUL-terminated, xmlMalloc'd copy of s in which every byte outside a well-formed sequence stands for the
/// Latin-1 character of its value (libxml2's own reading of such bytes), its length in *length when given;
/// nullptr when memory runs out.
xmlChar* utf8RepairedCopy(const xmlChar* s, size_t n, size_t* length = nullptr) noexcept;
/// The HTML parser's callbacks that carry text, passing it on to next as the HTML tree builder takes it: each
/// string as utf8RepairedCopy makes it (a DOCTYPE's system literal also whole again, where libxml2 cut it
/// short). Parse events and parser targets of an HTML parse see what its tree holds. Running out of memory
/// stops the parse. (A cdataBlock handler goes through htmlUtf8Characters.)
void htmlUtf8Characters(void* ctx, const xmlChar* ch, int len, charactersSAXFunc next) noexcept;
void htmlUtf8Comment(void* ctx, const xmlChar* value, commentSAXFunc next) noexcept;
void htmlUtf8ProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data,
                                   processingInstructionSAXFunc next) noexcept;
void htmlUtf8InternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId,
                            internalSubsetSAXFunc next) noexcept;
/// The SAX1-style start of an HTML element: its name and its attributes' names and values.
void htmlUtf8StartElement(void* ctx, const xmlChar* name, const xmlChar** atts, startElementSAXFunc next) noexcept;

// ---- module patterns ----------------------------------------------------------------------------------

/// match / sub of the pattern of an XML declaration with an encoding (borrowed; nullptr before start-up).
PyObject* xmlEncodingDeclarationMatch() noexcept;
PyObject* xmlEncodingDeclarationSub() noexcept;
/// search of the pattern of characters outside PubidChar (borrowed; nullptr before start-up).
PyObject* invalidPubidChars() noexcept;

// ---- start-up steps ----------------------------------------------------------------------------------------

int readyParserTypes(PyObject* module) noexcept;      // class step
int initGenericAlias(PyObject* module) noexcept;      // body: the generic-alias function
int initParserDictionaryContext(PyObject* module) noexcept;  // body: globalParserContext
int initUcs4EncodingName(PyObject* module) noexcept;  // body: _pyucs4_encoding_name
int initDefaultXmlParser(PyObject* module) noexcept;  // body: XMLTreeBuilder, defaultXMLParser, set/get_default_parser
int initDefaultHtmlParser(PyObject* module) noexcept; // body: stripCdataUnset, defaultHTMLParser
int initXmlEncodingDeclaration(PyObject* module) noexcept;  // body: xmlEncodingDeclaration
int initInvalidPubidChars(PyObject* module) noexcept;       // body: invalidPubidChars

}  // namespace krux
