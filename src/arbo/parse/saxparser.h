// Parse events and parser targets: the contexts that intercept libxml2's SAX callbacks, the C-level
// target base class, the event queue, and what the parser, target and iterparse units call of them.
#pragma once

#include <Python.h>
#include <libxml/parser.h>

#include "arbo/parse/parser.h"

namespace krux {

// ---- event and target bits -----------------------------------------------------------------------------

/// Bits of the parse events a context collects.
constexpr int kEventStart = 0x01;
constexpr int kEventEnd = 0x02;
constexpr int kEventStartNs = 0x04;
constexpr int kEventEndNs = 0x08;
constexpr int kEventComment = 0x10;
constexpr int kEventPi = 0x20;

/// Bits of the target operations a parser calls.
constexpr int kTargetStart = 0x01;
constexpr int kTargetEnd = 0x02;
constexpr int kTargetData = 0x04;
constexpr int kTargetDoctype = 0x08;
constexpr int kTargetPi = 0x10;
constexpr int kTargetComment = 0x20;
constexpr int kTargetStartNs = 0x40;
constexpr int kTargetEndNs = 0x80;

// ---- _SaxParserTarget ------------------------------------------------------------------------------------

struct KruxSaxParserTarget;

/// C operations of _SaxParserTarget; slot order is ABI: append, never reorder. Objects are new references,
/// nullptr with an exception set; ints are 0, or -1 with an exception set.
struct SaxParserTargetOps {
    PyObject* (*handleStart)(KruxSaxParserTarget* self, PyObject* tag, PyObject* attrib, PyObject* nsmap);
    PyObject* (*handleEnd)(KruxSaxParserTarget* self, PyObject* tag);
    int (*handleData)(KruxSaxParserTarget* self, PyObject* data);
    int (*handleDoctype)(KruxSaxParserTarget* self, PyObject* rootTag, PyObject* publicId, PyObject* systemId);
    PyObject* (*handlePi)(KruxSaxParserTarget* self, PyObject* target, PyObject* data);
    PyObject* (*handleComment)(KruxSaxParserTarget* self, PyObject* comment);
    PyObject* (*handleStartNs)(KruxSaxParserTarget* self, PyObject* prefix, PyObject* uri);
    PyObject* (*handleEndNs)(KruxSaxParserTarget* self, PyObject* prefix);
};

struct KruxSaxParserTarget {
    PyObject_HEAD
    const SaxParserTargetOps* ops;
    int eventBits;  /// kTarget* bits of the operations the parser calls
};

extern PyTypeObject KruxSaxParserTargetType;
extern const SaxParserTargetOps saxParserTargetOps;

// ---- _ParseEventsIterator ------------------------------------------------------------------------------

/// The event queue: producers append to events, the iterator hands them out from position on.
struct KruxParseEventsIterator {
    PyObject_HEAD
    PyObject* events;      /// strong: list of (event, item) tuples
    Py_ssize_t position;   /// index of the next tuple to hand out
    bool mayHoldPending;   /// an item queued since the last settling may be a pending proxy (saxparser.cpp)
    PyObject* madeLater;   /// strong: list of the pending proxies made for events since the last settling, in the
                           /// order their elements started, or NULL before the first
};

extern PyTypeObject KruxParseEventsIteratorType;

/// The next queued event (new reference), or nullptr: with an exception set on failure, without one
/// when the queue is empty.
PyObject* nextParseEvent(KruxParseEventsIterator* self) noexcept;

// ---- _SaxParserContext / _TargetParserContext --------------------------------------------------------

struct KruxSaxParserContext;

/// C operations of _SaxParserContext: those of _ParserContext, then its own.
struct SaxParserContextOps {
    ParserContextOps base;
    void (*setTargetObject)(KruxSaxParserContext* self, PyObject* target);
    void (*installTargetHandlers)(KruxSaxParserContext* self, xmlParserCtxt* ctxt);
    void (*installEventHandlers)(KruxSaxParserContext* self, xmlParserCtxt* ctxt);
    PyObject* (*setEventFilter)(KruxSaxParserContext* self, PyObject* events, PyObject* tag);  /// None, or nullptr
    int (*startDocument)(KruxSaxParserContext* self, xmlDoc* doc);
    int (*pushEvent)(KruxSaxParserContext* self, PyObject* event, xmlNode* node);
    int (*flushEvents)(KruxSaxParserContext* self);
    void (*stopOnPythonException)(KruxSaxParserContext* self, xmlParserCtxt* ctxt);
};

struct KruxSaxParserContext {
    KruxParserContext base;
    PyObject* target;  /// strong: KruxSaxParserTarget in target mode, else None
    PyObject* parser;  /// strong: the parser whose documents this context builds, or None
    startElementNsSAX2Func origStartElementNs;  /// libxml2's handlers replaced in event mode (null in
    endElementNsSAX2Func origEndElementNs;      /// target mode, where libxml2 builds no tree)
    startElementSAXFunc origStartElement;
    endElementSAXFunc origEndElement;
    commentSAXFunc origComment;
    processingInstructionSAXFunc origProcessingInstruction;
    startDocumentSAXFunc origStartDocument;
    int eventFilter;        /// kEvent* bits of the events collected; 0 collects nothing
    PyObject* nsStack;      /// strong: list, per open element while end-ns is due: its (prefix, uri) list or None
    PyObject* nodeStack;    /// strong: list of the proxies of the open elements (event mode)
    PyObject* eventsIterator;  /// strong: KruxParseEventsIterator
    PyObject* root;         /// strong: the document's root element once an event found it, or None
    PyObject* matcher;      /// strong: KruxMultiTagMatcher selecting start/end events, or None
    int parseHoldsGil;      /// 1 while libxml2 parses a chunk on a thread that keeps the GIL meanwhile
};

struct KruxTargetParserContext;

/// C operations of _TargetParserContext: those of _SaxParserContext, then its own.
struct TargetParserContextOps {
    SaxParserContextOps base;
    int (*setTarget)(KruxTargetParserContext* self, PyObject* target);
    void (*freeStrayDoc)(KruxTargetParserContext* self, xmlDoc* result);
};

struct KruxTargetParserContext {
    KruxSaxParserContext base;
    PyObject* pythonTarget;  /// strong: the target as the caller gave it, or None
};

extern PyTypeObject KruxSaxParserContextType;
extern PyTypeObject KruxTargetParserContextType;
extern const SaxParserContextOps saxParserContextOps;

inline const SaxParserContextOps* saxContextOps(KruxSaxParserContext* c) noexcept {
    return reinterpret_cast<const SaxParserContextOps*>(c->base.base.base.ops);
}

/// True when context is a _SaxParserContext (or a _TargetParserContext).
bool isSaxParserContext(const KruxParserContext* context) noexcept;

/// Building blocks of _TargetParserContext (saxparser.cpp): object protocol and the stop after a failed
/// callback.
int saxContextTraverse(PyObject* self, visitproc visit, void* arg) noexcept;
int saxContextClearSlot(PyObject* self) noexcept;
void saxContextDealloc(PyObject* self) noexcept;
PyObject* saxContextNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;
int saxContextInit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// ---- services for the parser unit -----------------------------------------------------------------------

/// The context of a parser with a target (a _TargetParserContext) or one that collects events (a
/// _SaxParserContext), with its target and event filter set; new reference, or nullptr.
PyObject* newEventParserContext(KruxBaseParser* parser, PyObject* target, PyObject* events) noexcept;

/// After a chunk parsed with the GIL kept, outside its holds: the events queued so far get their nodes' proxies where
/// they hold pending ones (a class lookup of the user's and _init() run now, not while the chunk holds the document).
/// 0, or -1 with an exception.
int settleEventItems(KruxParserContext* context) noexcept;

/// True when a parse through this context changes a tree that Python code can reach while it runs
/// (event mode): such a parse keeps the GIL instead of releasing it.
bool parseKeepsGil(const KruxParserContext* context) noexcept;

/// Marks a chunk that libxml2 parses with the GIL kept (parseKeepsGil): the context's callbacks, which run
/// on the parsing thread, then need not take the GIL themselves.
class [[nodiscard]] ParseHoldsGil {
public:
    explicit ParseHoldsGil(KruxParserContext* context) noexcept
        : self_(reinterpret_cast<KruxSaxParserContext*>(context)), saved_(self_->parseHoldsGil) {
        self_->parseHoldsGil = 1;
    }
    ParseHoldsGil(const ParseHoldsGil&) = delete;
    ParseHoldsGil& operator=(const ParseHoldsGil&) = delete;
    ~ParseHoldsGil() { self_->parseHoldsGil = saved_; }

private:
    KruxSaxParserContext* self_;
    int saved_;
};

/// Before libxml2 parses more of an event-collecting parse: an open element that Python code moved into a
/// document with another name dictionary stops the parse (-1, the exception stored in the context).
int checkOpenElements(KruxParserContext* context) noexcept;

/// The proxies of the elements open now (a new list), or None outside event mode; nullptr with an
/// exception. Held while libxml2 parses a chunk: handling its end events may drop the last proxy of an
/// element that Python code cut out of the tree, which the chunk's own bookkeeping still looks at.
PyObject* holdOpenElements(KruxParserContext* context) noexcept;

/// Python code may have replaced the text node libxml2 was extending: forgets libxml2's cached length of
/// that text, so that its next text append re-reads the node. Called before each chunk and after callbacks.
inline void forgetCachedTextLength(xmlParserCtxt* ctxt) noexcept { ctxt->nodemem = 0; }

/// A new _TargetParserContext for parser with the target set (parsertarget.cpp); nullptr with an exception.
PyObject* newTargetParserContext(KruxBaseParser* parser, PyObject* target) noexcept;
/// The value a target parse's pending _TargetParserResult carries (new reference, taking the exception), or
/// nullptr with any other exception left pending.
PyObject* takeTargetParserResult() noexcept;

// ---- start-up steps ----------------------------------------------------------------------------------------

int readySaxParserTypes(PyObject* module) noexcept;     // class step: _SaxParserTarget, _ParseEventsIterator,
                                                        // _SaxParserContext, TreeBuilder
int readyParserTargetTypes(PyObject* module) noexcept;  // class step: _PythonSaxParserTarget, _TargetParserContext
int readyIterparseTypes(PyObject* module) noexcept;     // class step: XMLPullParser, HTMLPullParser, iterparse
int initParserTargetGlobals(PyObject* module) noexcept;  // body: _TargetParserResult

}  // namespace krux
