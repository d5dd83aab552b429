// Log entries, error logs, routing of libxml2/libxslt diagnostics into them, and the exception tree.
#pragma once

#include <Python.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <cstdarg>

#include "arbo/errors/nodepath.h"
#include "core/compat_libxml.h"
#include "core/growable.h"
#include "core/xmlalloc.h"

namespace krux {

// ---- log entries -------------------------------------------------------------------------------------

struct KruxLogEntry;

/// C operations of _LogEntry; slot order is ABI: append, never reorder.
struct LogEntryOps {
    int (*setError)(KruxLogEntry* self, compat::ErrorPtr error);  /// 0, or -1 with MemoryError
    int (*setGeneric)(KruxLogEntry* self, int domain, int type, int level, long long line,
                      PyObject* message, PyObject* filename);     /// 0, or -1 with TypeError
};

/// _LogEntry: one diagnostic; filled once, read-only afterwards.
struct KruxLogEntry {
    PyObject_HEAD
    const LogEntryOps* ops;
    int domain;
    int type;
    int level;
    long long line;
    int column;
    PyObject* message;   /// strong: decoded text, or None while raw or absent
    PyObject* filename;  /// strong: decoded text, or None while raw or absent
    char* rawMessage;    /// owned (free), or nullptr
    char* rawFilename;   /// owned (free), or nullptr
    NodePath nodePath;   /// the node's path when the entry was made, or none
    bool noMemory;       /// made from a libxml2 record that tells of memory running out
};

// ---- error logs --------------------------------------------------------------------------------------

struct KruxBaseErrorLog;
struct KruxErrorLog;

/// C operations of _BaseErrorLog; slot order is ABI: append, never reorder.
struct BaseErrorLogOps {
    PyObject* (*copy)(KruxBaseErrorLog* self);                        /// new log, or nullptr
    int (*receive)(KruxBaseErrorLog* self, PyObject* entry);          /// 0, or -1 with an exception
    int (*receiveError)(KruxBaseErrorLog* self, compat::ErrorPtr error);  /// _receive; needs the GIL
    int (*receiveGeneric)(KruxBaseErrorLog* self, int domain, int type, int level, long long line,
                          PyObject* message, PyObject* filename);     /// 0, or -1 with an exception
    PyObject* (*buildParseException)(KruxBaseErrorLog* self, PyObject* excClass,
                                     PyObject* defaultMessage);      /// new exception instance, or nullptr
    PyObject* (*buildExceptionMessage)(KruxBaseErrorLog* self,
                                       PyObject* defaultMessage);    /// new reference, or nullptr
};

/// C operations of _ErrorLog and its subclasses: the base table, then the connection slots.
struct ErrorLogOps {
    BaseErrorLogOps base;
    int (*enter)(KruxErrorLog* self);       /// __enter__: connect
    int (*connect)(KruxErrorLog* self);     /// 0, or -1 with an exception
    int (*disconnect)(KruxErrorLog* self);  /// 0, or -1 (IndexError without a connection)
    int (*clear)(KruxErrorLog* self);       /// 0, or -1 with an exception
};

struct KruxBaseErrorLog {
    PyObject_HEAD
    const BaseErrorLogOps* ops;
    PyObject* firstError;  /// strong: _LogEntry or None
    PyObject* lastError;   /// strong: any object, normally _LogEntry or None
};

struct KruxListErrorLog {
    KruxBaseErrorLog base;
    PyObject* entries;  /// strong: list of _LogEntry, or None before the initialiser ran
    int offset;         /// leading entries hidden by rotation
};

struct KruxErrorLog {
    KruxListErrorLog base;
    PyObject* logContexts;  /// strong: list of _ErrorLogContext of the active connections
    PyObject* lostEntry;    /// strong: the MemoryError that cost the log an entry of libxml2's, or nullptr
};

struct KruxDomainErrorLog {
    KruxErrorLog base;
    PyObject* acceptedDomains;  /// strong: tuple
};

struct KruxRotatingErrorLog {
    KruxErrorLog base;
    int maxLen;
};

struct KruxPyErrorLog {
    KruxBaseErrorLog base;
    PyObject* levelMap;   /// strong: dict level -> logging level, or None
    PyObject* mapLevel;   /// strong: levelMap.get, or None
    PyObject* loggerLog;  /// strong: logger.log, or None
};

struct KruxErrorLogContext;
/// C operations of _ErrorLogContext.
struct ErrorLogContextOps {
    int (*pushErrorLog)(KruxErrorLogContext* self, PyObject* log);
    int (*popErrorLog)(KruxErrorLogContext* self);
};

/// The handler state saved by one connect.
struct KruxErrorLogContext {
    PyObject_HEAD
    const ErrorLogContextOps* ops;
    xmlStructuredErrorFunc savedErrorFunc;
    void* savedErrorContext;
    xmlGenericErrorFunc savedXsltErrorFunc;
    void* savedXsltErrorContext;
    PyObject* savedXsltErrorLog;  /// strong: error log or None
};

extern PyTypeObject KruxLogEntryType;
extern PyTypeObject KruxBaseErrorLogType;
extern PyTypeObject KruxListErrorLogType;
extern PyTypeObject KruxErrorLogContextType;
extern PyTypeObject KruxErrorLogType;
extern PyTypeObject KruxDomainErrorLogType;
extern PyTypeObject KruxRotatingErrorLogType;
extern PyTypeObject KruxPyErrorLogType;

/// True for _BaseErrorLog and every subclass.
bool isErrorLog(PyObject* obj) noexcept;
/// True for _ErrorLog and every subclass (the logs that can be connected and cleared).
bool isConnectableErrorLog(PyObject* obj) noexcept;

/// A new, empty _ErrorLog; nullptr with an exception.
PyObject* newErrorLog() noexcept;
/// A new, empty _ListErrorLog (the snapshot of no log); nullptr with an exception.
PyObject* newEmptyListErrorLog() noexcept;
/// A new _RotatingErrorLog(maxLen); nullptr with an exception.
PyObject* newRotatingErrorLog(int maxLen) noexcept;

/// Operation shortcuts on any error log (log must be a _BaseErrorLog; the connection ones an _ErrorLog).
PyObject* copyErrorLog(PyObject* log) noexcept;                                /// new log, or nullptr
int receiveErrorRecord(PyObject* log, compat::ErrorPtr error) noexcept;        /// _receive; needs the GIL
int receiveGenericError(PyObject* log, int domain, int type, int level, long long line, PyObject* message,
                        PyObject* filename) noexcept;
int connectErrorLog(PyObject* log) noexcept;
int disconnectErrorLog(PyObject* log) noexcept;
int clearErrorLog(PyObject* log) noexcept;
/// The message with ", line N[, column M]" behind it (the place ends its sentence: a closing full stop of
/// the message goes), when line is positive; else the message itself. New reference, or nullptr.
PyObject* withPosition(PyObject* message, long long line, int column) noexcept;
/// The exception message for a failure described by the log's first error (new ref; may be None); nullptr
/// with MemoryError when the log tells of memory running out, as from the two below.
PyObject* buildExceptionMessage(PyObject* log, PyObject* defaultMessage) noexcept;
class LoadFailureReason;
/// The message of a failure the log tells of: the first error that has text (libxml2 reports some errors in
/// pieces, of which only one carries the text), else the default followed by the first warning's text (a
/// file that could not be loaded), else the default; followed by the reason that `reason` keeps for the load
/// that entry tells of, if any. New reference, or nullptr.
PyObject* describeFailureFromLog(PyObject* log, PyObject* defaultMessage,
                                 const LoadFailureReason* reason = nullptr) noexcept;
/// A new, unraised instance of excClass built from the log's first error; nullptr with an exception.
PyObject* buildParseException(PyObject* log, PyObject* excClass, const char* defaultMessage) noexcept;
/// Raises excClass(message, log) (message: str); always returns -1.
int raiseWithLog(PyObject* excClass, PyObject* message, PyObject* log) noexcept;
/// Raises excClass with the log's first error composed onto defaultMessage, and after it the reason kept
/// for the load that error tells of when the message does not give it; always returns -1.
int raiseFromLog(PyObject* excClass, const char* defaultMessage, PyObject* log,
                 const LoadFailureReason* reason = nullptr) noexcept;

/// While alive, keeps why each load made on this thread failed: for each file, what it reported first that
/// says why (its first fatal error, or a network load refused: a warning only, as libxml2 grades failed
/// loads), with its place. The innermost one alive receives the reports; no GIL needed.
class LoadFailureReason {
public:
    LoadFailureReason() noexcept;
    ~LoadFailureReason();
    LoadFailureReason(const LoadFailureReason&) = delete;
    LoadFailureReason& operator=(const LoadFailureReason&) = delete;
    /// message followed by the first reason kept, with its line and column, unless there is none or
    /// message already holds it: for a scope around one load. New reference.
    PyObject* appendTo(PyObject* message) const noexcept;
    /// The same with the first reason kept for the file that message names or in which the error it
    /// tells of was found (file: text, or None); a failure of a scope around several loads gets no reason
    /// from another load. New reference.
    PyObject* appendFor(PyObject* message, PyObject* file) const noexcept;

private:
    friend void noteLoadFailure(compat::ErrorPtr error) noexcept;
    struct Kept {
        char* file;        /// owned (malloc)
        char* text;        /// owned (malloc): the message, trailing blanks cut
        long long line;
        int column;
    };
    /// message followed by kept's text and place, unless message already holds the text; new reference.
    static PyObject* append(PyObject* message, const Kept& kept) noexcept;
    LoadFailureReason* outer_;  /// the one alive before this one, or nullptr
    GrowableArray<Kept> kept_;  /// one a file, in the order of the reports
};
/// Gives an error report to the thread's LoadFailureReason, if one is alive.
void noteLoadFailure(compat::ErrorPtr error) noexcept;

// ---- memory running out ------------------------------------------------------------------------------

/// Whether a report of libxml2's tells of memory running out (in so many words, or in the few others libxml2 uses).
bool tellsOfNoMemory(compat::ErrorPtr error) noexcept;
/// Whether it tells of the tree builder's text size limit, which libxml2 reports through its out-of-memory exit
/// (the parse stops there).
bool tellsOfHugeTextNode(compat::ErrorPtr error) noexcept;
/// The same for a report libxml2 made, which also tells of it by a message that is missing.
bool reportTellsOfNoMemory(compat::ErrorPtr error) noexcept;
/// Notes a report of libxml2's for the MemoryWatch scopes of this thread when it says that memory ran out
/// (every handler of ours passes its reports here; allocates nothing, needs no GIL).
void noteOutOfMemory(compat::ErrorPtr error) noexcept;
/// Notes memory that ran out where libxml2 tells no one, for the MemoryWatch scopes of this thread (no GIL needed).
void noteSilentOutOfMemory() noexcept;

/// While alive, every allocation of libxml2's and libxslt's that fails on this thread is seen, reported or not:
/// krux's allocator notes each one where it fails (src/core/xmlalloc.h), and libxml2's reports of memory running out
/// are noted too, also those that no log would take: where no structured handler is set, one that only notes them
/// stands in for the scope (and structuredHandler() still tells of none). ranOut() says whether memory ran out
/// since the scope began. Cheap: a thread-local read at each end.
class MemoryWatch {
public:
    /// With parse, a report of memory running out also stops that parse where it is (libxml2 goes on after some
    /// failed allocations, and its HTML parser loops for good over input it could not take in), and at the scope's
    /// end the inputs libxml2 pushed after the parse was stopped are taken off its stack unfreed
    /// (compat::forgetInputsPushedAfterStop): the scope is one libxml2 call of the parse.
    /// standIn false: no handler stands in, for a scope whose libxml2 calls tell their other messages to a generic
    /// handler of krux's (the stand-in would take them over); the reports krux's receivers take still count.
    explicit MemoryWatch(xmlParserCtxt* parse = nullptr, bool standIn = true) noexcept;
    ~MemoryWatch();
    MemoryWatch(const MemoryWatch&) = delete;
    MemoryWatch& operator=(const MemoryWatch&) = delete;
    bool ranOut() const noexcept;
    /// -1 with MemoryError (or the exception already pending) when memory ran out, else 0.
    int check() const noexcept;
    /// -1 with MemoryError when memory ran out, in place of any other exception pending (what libxml2 made of an
    /// allocation that failed without a word: a syntax error, a function not found, an undefined variable), else 0.
    int checkReplacing() const noexcept;

private:
    unsigned long long start_;  /// the thread's count of reports when the scope began
    bool standIn_;              /// the noting handler was put in place by this scope
    xmlParserCtxt* outerParse_;  /// the parse an enclosing scope watches, or nullptr
    ParseCall call_;            /// the parse's call, where the scope has a parse
    ParseCall* outerCall_ = nullptr;  /// the call of an enclosing scope's parse, or nullptr
};

/// The lighter MemoryWatch of a call that runs often (an XPath evaluation, a transform, a result written out): it
/// reads the thread's count of memory running out at its two ends and does nothing else. krux's allocator notes
/// every failed allocation itself; only a report of libxml2's that no handler takes goes unnoted here (and the
/// parse an enclosing watch names is stopped by a failure in this scope too, which fails it all the same).
class AllocationWatch {
public:
    AllocationWatch() noexcept : start_(memoryRanOutCount()) {}
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;
    bool ranOut() const noexcept { return memoryRanOutCount() != start_; }
    /// As MemoryWatch::checkReplacing.
    int checkReplacing() const noexcept;

private:
    unsigned long long start_;  /// the thread's count when the scope began
};

/// libxml2's converter for the encoding name (xmlFindCharEncodingHandler), or nullptr with *noMemory telling
/// whether that is for lack of memory (libxml2 fails to make a converter for a known encoding without a word).
xmlCharEncodingHandler* findEncodingHandler(const char* name, bool* noMemory) noexcept;
/// The thread's structured error handler, or nullptr when none is set but a MemoryWatch's.
xmlStructuredErrorFunc structuredHandler() noexcept;
/// True when the log (any error log) holds an entry that says memory ran out.
bool logTellsOfNoMemory(PyObject* log) noexcept;

// ---- routing -----------------------------------------------------------------------------------------

/// libxml2 structured error handler; user data is an error log or nullptr. Takes the GIL itself and
/// never raises (failures are reported as unraisable).
void receiveXmlError(void* log, compat::ErrorPtr error) noexcept;
/// libxslt generic error handler; context is an error log or nullptr (then the thread's XSLT log).
void receiveXsltGenericError(void* log, const char* format, ...) noexcept;
/// One printf-style message made into a record of the given domain and forwarded (no GIL needed).
void receiveFormattedError(void* log, int domain, const char* format, va_list args) noexcept;
/// Generic handler that drops every message (noting those that tell of memory running out).
void nullGenericErrorCallback(void* ctx, const char* format, ...) noexcept;

/// Where delivering a libxml2 report to log (or to the thread's log, log nullptr) raised MemoryError: keeps it on
/// an _ErrorLog for takeLostEntry (drops it for other logs: no operation waits on them) and returns true; false,
/// the exception still pending, for any other exception.
bool keepLostEntry(PyObject* log) noexcept;
/// -1 with the MemoryError that cost the _ErrorLog an entry since it was connected (taken from the log; an
/// exception already pending is kept instead), else 0.
int takeLostEntry(PyObject* log) noexcept;
/// The calling thread's log under "_GlobalErrorLog" / "_XSLTErrorLog" (new ref), made on first use.
PyObject* getThreadErrorLog(PyObject* key) noexcept;
int setThreadErrorLog(PyObject* key, PyObject* log) noexcept;
/// The calling thread's global error log (new reference), or nullptr with an exception.
PyObject* getGlobalErrorLog() noexcept;

/// Name of an ErrorTypes value (new reference: str, or None when unnamed).
PyObject* errorTypeName(int code) noexcept;

// ---- module state of the error subsystem --------------------------------------------------------------

/// The error subsystem's Python objects, each nullptr before its start-up step. The classes of static
/// types are borrowed (the types live for the process); the others are strong references kept through
/// keepGlobal.
struct ErrorsState {
    // the exception classes, static types
    PyObject* error = nullptr;                    // borrowed: Error
    PyObject* kruxError = nullptr;                // borrowed: KruxError
    PyObject* c14nError = nullptr;                // borrowed: C14NError
    PyObject* kruxRegistryError = nullptr;        // borrowed: KruxRegistryError
    PyObject* namespaceRegistryError = nullptr;   // borrowed: NamespaceRegistryError
    PyObject* parserError = nullptr;              // borrowed: ParserError
    PyObject* serialisationError = nullptr;       // borrowed: SerialisationError
    PyObject* xincludeError = nullptr;            // borrowed: XIncludeError
    PyObject* xpathError = nullptr;               // borrowed: XPathError
    PyObject* xpathEvalError = nullptr;           // borrowed: XPathEvalError
    PyObject* xpathFunctionError = nullptr;       // borrowed: XPathFunctionError
    PyObject* xpathResultError = nullptr;         // borrowed: XPathResultError
    PyObject* xsltError = nullptr;                // borrowed: XSLTError
    PyObject* xsltParseError = nullptr;           // borrowed: XSLTParseError
    PyObject* xsltApplyError = nullptr;           // borrowed: XSLTApplyError
    PyObject* xsltExtensionError = nullptr;       // borrowed: XSLTExtensionError
    PyObject* documentInvalid = nullptr;          // borrowed: DocumentInvalid
    PyObject* dtdError = nullptr;                 // borrowed: DTDError
    PyObject* dtdParseError = nullptr;            // borrowed: DTDParseError
    PyObject* dtdValidateError = nullptr;         // borrowed: DTDValidateError
    PyObject* relaxNGError = nullptr;             // borrowed: RelaxNGError
    PyObject* relaxNGParseError = nullptr;        // borrowed: RelaxNGParseError
    PyObject* relaxNGValidateError = nullptr;     // borrowed: RelaxNGValidateError
    PyObject* xmlSchemaError = nullptr;           // borrowed: XMLSchemaError
    PyObject* xmlSchemaParseError = nullptr;      // borrowed: XMLSchemaParseError
    PyObject* xmlSchemaValidateError = nullptr;   // borrowed: XMLSchemaValidateError
    PyObject* schematronError = nullptr;          // borrowed: SchematronError
    PyObject* schematronParseError = nullptr;     // borrowed: SchematronParseError
    PyObject* schematronValidateError = nullptr;  // borrowed: SchematronValidateError
    // the exception classes made by class statements at start-up
    PyObject* kruxSyntaxError = nullptr;          // strong: KruxSyntaxError
    PyObject* parseError = nullptr;               // strong: ParseError
    PyObject* xmlSyntaxError = nullptr;           // strong: XMLSyntaxError
    PyObject* xmlSyntaxAssertionError = nullptr;  // strong: XMLSyntaxAssertionError
    // the tables of libxml2's codes, published as module attributes
    PyObject* errorLevels = nullptr;              // strong: ErrorLevels
    PyObject* errorDomains = nullptr;             // strong: ErrorDomains
    PyObject* errorTypes = nullptr;               // strong: ErrorTypes
    PyObject* relaxNGErrorTypes = nullptr;        // strong: RelaxNGErrorTypes
    PyObject* fallbackErrorLog = nullptr;         // strong: defaultGlobalErrorLog, used where no thread dict exists
};
extern ErrorsState errorsState;

/// Raises excClass(message) (a KruxError subclass: the thread's global log travels with it); returns -1.
int raiseKruxError(PyObject* excClass, const char* message) noexcept;

// ---- start-up steps ----------------------------------------------------------------------------------

int readyErrorLogTypes(PyObject* module) noexcept;          // class step: log classes and exceptions
int initErrorHandlers(PyObject* module) noexcept;           // body 7: libxslt's generic error handler
int initSyntaxErrorClass(PyObject* module) noexcept;        // body 11: Error reference, KruxSyntaxError
int initErrorLogModule(PyObject* module) noexcept;          // body 14: functions, logs, code tables
int initParseErrorClasses(PyObject* module) noexcept;       // body 23: ParseError, XMLSyntaxError
int initSyntaxAssertionErrorClass(PyObject* module) noexcept;  // body 29: XMLSyntaxAssertionError

/// Between the two files of this unit: the log classes, and the functions and fallback log of body 14.
int readyErrorLogClasses(PyObject* module) noexcept;
int initErrorLogFunctions(PyObject* module) noexcept;

}  // namespace krux
