// Log entries, error logs and the routing of libxml2/libxslt diagnostics into per-thread and
// per-operation logs.
#include "arbo/errors/xmlerror.h"

#include <libxml/globals.h>
#include <libxml/relaxng.h>
#include <libxml/tree.h>
#include <libxslt/xsltutils.h>

#include <iconv.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/compat_libxml.h"
#include "arbo/base/arbo_names.h"
#include "arbo/base/filenames.h"
#include "arbo/base/lends.h"
#include "core/args.h"
#include "core/compat_python.h"
#include "arbo/base/startup.h"
#include "core/nomemory.h"
#include "core/readspause.h"
#include "core/ref.h"

namespace krux {

namespace msg {
// Set as the message of a record that has none. describeFailureFromLog skips entries whose message
// equals this text.
constexpr char kUnknownError[] = "unknown error";
/// what runs while a log entry is delivered (ReadsPaused)
constexpr char kLogHandlerRuns[] = "an error log's handler";
// libxml2 2.9's tree builder reports memory running out with the name of its function alone
constexpr char kOutOfMemoryIn[] = "Memory allocation failed : ";
// Joins a message and its cause as "message: cause". %S takes str() of any object, while %U needs
// a str.
constexpr char kFailureWithCause[] = "%S: %U";
// The filename given to records that name no file.
constexpr char kStringFile[] = "<string>";
// The last fallback of logEntryMessage, when neither UTF-8 nor ASCII with backslash escapes
// decodes the raw text.
constexpr char kUndecodable[] = "<undecodable error message>";
// Stands in for the file name libxslt gives a stylesheet read from a string (see
// receiveFormattedError).
constexpr char kXsltFile[] = "<xslt>";
// Python's own wording for a wrongly typed argument; each %.200s caps a name at 200 bytes.
constexpr char kWrongArgType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
// Raised by getThreadErrorLog when the thread state dict holds something other than None or an
// error log.
constexpr char kNotAnErrorLog[] = "expected an error log in the thread state, not %.200s";
// The name handed to the unraisable hook by printForwardFailure.
constexpr char kForwardError[] = "krux.arbo._forwardError";
}  // namespace msg

namespace {

// Entries at this level or above become a log's first error.
constexpr int kLevelError = XML_ERR_ERROR;
// Reports of this domain go to the thread's XSLT log rather than its global log.
constexpr int kDomainXslt = XML_FROM_XSLT;
// Its codes are named from the RelaxNGErrorTypes table, not ErrorTypes.
constexpr int kRelaxNGValidDomain = XML_FROM_RELAXNGV;


// The new reference is taken before the old value is dropped, so storing the value already in the
// slot is harmless. Py_XSETREF also accepts a null slot. Always 0.
int setRef(PyObject** slot, PyObject* value) noexcept {
    Py_XSETREF(*slot, newRef(value));
    return 0;
}

// An exact type test: _LogEntry has no BASETYPE flag, so no subclass can exist.
bool isLogEntry(PyObject* obj) noexcept { return Py_IS_TYPE(obj, &KruxLogEntryType); }

// Unchecked casts; callers have already established the type.
KruxBaseErrorLog* asLog(PyObject* obj) noexcept { return reinterpret_cast<KruxBaseErrorLog*>(obj); }
KruxListErrorLog* asListLog(KruxBaseErrorLog* log) noexcept { return reinterpret_cast<KruxListErrorLog*>(log); }
KruxErrorLog* asErrorLog(KruxBaseErrorLog* log) noexcept { return reinterpret_cast<KruxErrorLog*>(log); }
// ErrorLogOps begins with a BaseErrorLogOps member, and errorLogNew stores the address of that
// member (.base). Casting back is valid only for logs made as _ErrorLog or one of its subclasses.
const ErrorLogOps* errorLogOpsOf(KruxErrorLog* log) noexcept {
    return reinterpret_cast<const ErrorLogOps*>(log->base.base.ops);
}

// The module-level class by name, looked up at call time (new reference).
PyObject* moduleAttr(const char* name) noexcept {
    // Before start-up, or once the module is gone, there is no module to look in: RuntimeError
    // names the missing attribute.
    PyObject* module = arboModule();
    if (!module) {
        PyErr_Format(PyExc_RuntimeError, "krux.arbo.%s is not available", name);
        return nullptr;
    }
    return PyObject_GetAttrString(module, name);
}

}  // namespace

// =====================================================================================================
// _LogEntry
// =====================================================================================================

namespace {

// Whether node is one of the tree's nodes (the structs that are xmlNode), not a document, DTD or declaration.
bool isTreeNode(const xmlNode* node) noexcept {
    // Only these types use the xmlNode layout past the type field. Document, DTD and declaration
    // structs do not, so reading their parent or line would read other fields.
    switch (node->type) {
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_ENTITY_REF_NODE:
        case XML_PI_NODE:
        case XML_COMMENT_NODE:
        case XML_XINCLUDE_START:
        case XML_XINCLUDE_END:
            return true;
        default:
            return false;
    }
}

// Drops what an earlier fill left, so that a refilled entry never mixes two records.
void logEntryReset(KruxLogEntry* self) noexcept {
    // Both strings come from joinText's malloc, hence free.
    std::free(std::exchange(self->rawMessage, nullptr));
    std::free(std::exchange(self->rawFilename, nullptr));
    nodePathClear(&self->nodePath);
    self->noMemory = false;
    Py_XSETREF(self->message, newRef(Py_None));
    Py_XSETREF(self->filename, newRef(Py_None));
}

// head followed by tail[0..tailLength), as a string of the C library's allocator: libxml2's own copies report
// their failure through the handler this runs in. nullptr when memory ran out.
char* joinText(const char* head, const char* tail, size_t tailLength) noexcept {
    // Lengths are summed without an overflow check, and one extra byte holds the terminator. For
    // example, head "" with tail "abc" and length 3 allocates 4 bytes.
    size_t headLength = std::strlen(head);
    auto* text = static_cast<char*>(std::malloc(headLength + tailLength + 1));
    if (!text) return nullptr;
    std::memcpy(text, head, headLength);
    std::memcpy(text + headLength, tail, tailLength);
    text[headLength + tailLength] = 0;
    return text;
}

// The text of an out-of-memory record: libxml2's words, or "Memory allocation failed : " and the place where it
// names only a place (its tree builder gives the name of its function alone), never a colon with nothing
// behind it (with memory gone, the place or the whole message may be missing).
char* outOfMemoryText(const char* message) noexcept {
    // sizeof counts the terminator: the 28 bytes minus 4 drop " : " and the NUL, leaving the 24
    // characters of the lead.
    constexpr size_t kLead = sizeof(msg::kOutOfMemoryIn) - 4;  // "Memory allocation failed"
    // A null message is handled as an empty one; leading blanks are skipped.
    const char* text = message ? message + std::strspn(message, " \t\r\n") : "";
    size_t length = std::strlen(text);
    while (length && std::strchr(" \t\r\n:", text[length - 1])) --length;
    // A text that is the lead alone counts as empty. "Memory allocation failed : " trims to 24
    // characters, equal to kLead, so length becomes 0.
    if (std::strncmp(text, msg::kOutOfMemoryIn, kLead) == 0 && length <= kLead) length = 0;
    // With nothing behind it, the lead is returned without a colon.
    if (!length) return joinText("", msg::kOutOfMemoryIn, kLead);
    bool ownWords = false;
    // "emory" matches either case of the first letter. "out of memory" keeps its own words, while
    // "xmlSAX2StartElementNs" becomes "Memory allocation failed : xmlSAX2StartElementNs".
    for (size_t i = 0; i + 5 <= length && !ownWords; ++i) ownWords = std::strncmp(text + i, "emory", 5) == 0;
    return joinText(ownWords ? "" : msg::kOutOfMemoryIn, text, length);
}

int logEntrySetError(KruxLogEntry* self, compat::ErrorPtr error) noexcept {
    // Reset first, so a failure below leaves a half-filled entry rather than a mix of two records.
    logEntryReset(self);
    self->domain = error->domain;
    self->type = error->code;
    // Read as a plain int: records made outside libxml2 may carry levels the enum does not name.
    static_assert(sizeof(error->level) == sizeof(int));
    std::memcpy(&self->level, &error->level, sizeof(int));
    self->line = error->line;
    // libxml2 keeps the column in int2.
    self->column = error->int2;
    const char* message = error->message;
    // A message that is null, "" or a lone "\n" counts as empty.
    bool empty = !message || !message[0] || (message[0] == '\n' && !message[1]);
    self->noMemory = reportTellsOfNoMemory(error);  // (also a report libxml2 had no memory to word)
    // Only a record whose code is XML_ERR_NO_MEMORY gets the reworded text. Other no-memory
    // reports keep their words but still carry noMemory.
    if (self->noMemory && error->code == XML_ERR_NO_MEMORY) {
        self->rawMessage = outOfMemoryText(message);
        // The comma expression raises MemoryError and returns -1.
        if (!self->rawMessage) return raiseNoMemory(), -1;
    } else if (empty) {
        // The message is stored as a str at once and rawMessage stays null, so logEntryMessage
        // returns it without decoding.
        Ref<> text = steal(PyUnicode_FromString(msg::kUnknownError));
        if (!text) return -1;
        Py_XSETREF(self->message, text.release());
    } else {
        // Copied as bytes; logEntryMessage decodes it on first read.
        self->rawMessage = joinText("", message, std::strlen(message));
        if (!self->rawMessage) return raiseNoMemory(), -1;
    }
    // A record without a file gets "<string>" as a ready str.
    if (!error->file) {
        Ref<> text = steal(PyUnicode_FromString(msg::kStringFile));
        if (!text) return -1;
        Py_XSETREF(self->filename, text.release());
    } else {
        // Kept as bytes until logEntryFilename decodes it.
        self->rawFilename = joinText("", error->file, std::strlen(error->file));
        if (!self->rawFilename) return raiseNoMemory(), -1;
    }
    // A report may name a declaration (an element's, when its content model fails) or the DTD, whose structs are
    // no xmlNode past the type field: only nodes of the tree have a path and a line.
    auto* node = static_cast<xmlNode*>(error->node);
    if (node && isTreeNode(node)) {
        // A path that cannot be made fails the whole entry with MemoryError. receiveErrorImpl's
        // tCopyingRecord keeps libxml2's report of that failure from recursing.
        if (!nodePathOf(node, &self->nodePath)) return raiseNoMemory(), -1;
        // The record's line is 32 bits; the node knows lines beyond that.
        long nodeLine = compat::nodeLineNo(node);
        // The record's own line is kept unless the node's is past INT_MAX.
        if (nodeLine > INT_MAX) self->line = nodeLine;
    }
    return 0;
}

int logEntrySetGeneric(KruxLogEntry* self, int domain, int type, int level, long long line, PyObject* message,
                       PyObject* filename) noexcept {
    // The numbers are written before the type checks below. A rejected call therefore changes
    // them, but leaves the old message and filename.
    self->domain = domain;
    self->type = type;
    self->level = level;
    self->line = line;
    self->column = 0;
    if (message != Py_None && !PyUnicode_Check(message)) {
        PyErr_Format(PyExc_TypeError, msg::kWrongArgType, "message", "str", Py_TYPE(message)->tp_name);
        return -1;
    }
    if (filename != Py_None && !PyUnicode_Check(filename)) {
        PyErr_Format(PyExc_TypeError, msg::kWrongArgType, "filename", "str", Py_TYPE(filename)->tp_name);
        return -1;
    }
    // The reset drops raw text and any path, so the getters return exactly the objects stored
    // next; a None message then reads as None.
    logEntryReset(self);
    setRef(&self->message, message);
    setRef(&self->filename, filename);
    return 0;
}

// In the slot order of LogEntryOps: setError, then setGeneric.
constexpr LogEntryOps logEntryOps = {logEntrySetError, logEntrySetGeneric};

PyObject* logEntryNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // tp_alloc's memory starts zeroed, so the raw strings are null and the node path empty until a
    // setter fills them.
    auto* self = reinterpret_cast<KruxLogEntry*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &logEntryOps;
    self->message = newRef(Py_None);
    self->filename = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

// _LogEntry is not a GC type, so nothing is untracked before its fields go.
void logEntryDealloc(PyObject* obj) noexcept {
    auto* self = reinterpret_cast<KruxLogEntry*>(obj);
    std::free(self->rawMessage);
    std::free(self->rawFilename);
    nodePathClear(&self->nodePath);
    Py_CLEAR(self->message);
    Py_CLEAR(self->filename);
    Py_TYPE(obj)->tp_free(obj);
}

// The decoded message, cached on first read (new reference).
PyObject* logEntryMessage(KruxLogEntry* self) noexcept {
    // Once message is not None, or there is no raw text, the field is returned as it is. An entry
    // filled generically with None reads as None.
    if (self->message != Py_None || !self->rawMessage) return newRef(self->message);
    Py_ssize_t size = static_cast<Py_ssize_t>(std::strlen(self->rawMessage));
    // For example, "bad\n\n" becomes "bad\n".
    if (size > 0 && self->rawMessage[size - 1] == '\n') --size;  // only one trailing line feed goes
    // Undecodable bytes fall back to ASCII with backslash escapes, so byte 0xE9 reads as "\xe9".
    // Any error other than a decode error is passed on.
    Ref<> text = steal(PyUnicode_DecodeUTF8(self->rawMessage, size, nullptr));
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
        PyErr_Clear();
        text = steal(PyUnicode_DecodeASCII(self->rawMessage, size, "backslashreplace"));
        if (!text) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
            PyErr_Clear();
            text = steal(PyUnicode_FromString(msg::kUndecodable));
            if (!text) return nullptr;
        }
    }
    // The decoded text is cached and the raw copy freed, so later reads take the first branch.
    Py_SETREF(self->message, newRef(text.get()));
    std::free(std::exchange(self->rawMessage, nullptr));
    return text.release();
}

PyObject* logEntryFilename(KruxLogEntry* self) noexcept {
    // Decoded once through decodeFilename; the cached str then replaces the raw bytes.
    if (self->filename != Py_None || !self->rawFilename) return newRef(self->filename);
    PyObject* text = decodeFilename(reinterpret_cast<const xmlChar*>(self->rawFilename));
    if (!text) return nullptr;
    Py_SETREF(self->filename, newRef(text));
    std::free(std::exchange(self->rawFilename, nullptr));
    return text;
}

// name of value in the module's code table className, "unknown" when it has none (new reference).
PyObject* tableName(const char* className, int value) noexcept {
    // The table is looked up on the module at each call and asked through its _getName(value,
    // "unknown").
    Ref<> table = steal(moduleAttr(className));
    if (!table) return nullptr;
    Ref<> getName = steal(PyObject_GetAttrString(table.get(), "_getName"));
    if (!getName) return nullptr;
    return PyObject_CallFunction(getName.get(), "is", value, "unknown");
}

PyObject* entryGetDomain(PyObject* self, void*) noexcept {
    return PyLong_FromLong(reinterpret_cast<KruxLogEntry*>(self)->domain);
}
PyObject* entryGetType(PyObject* self, void*) noexcept {
    return PyLong_FromLong(reinterpret_cast<KruxLogEntry*>(self)->type);
}
PyObject* entryGetLevel(PyObject* self, void*) noexcept {
    return PyLong_FromLong(reinterpret_cast<KruxLogEntry*>(self)->level);
}
PyObject* entryGetLine(PyObject* self, void*) noexcept {
    // line is long long, since setError may store a node line past INT_MAX.
    return PyLong_FromLongLong(reinterpret_cast<KruxLogEntry*>(self)->line);
}
PyObject* entryGetColumn(PyObject* self, void*) noexcept {
    return PyLong_FromLong(reinterpret_cast<KruxLogEntry*>(self)->column);
}
PyObject* entryGetMessage(PyObject* self, void*) noexcept {
    return logEntryMessage(reinterpret_cast<KruxLogEntry*>(self));
}
PyObject* entryGetFilename(PyObject* self, void*) noexcept {
    return logEntryFilename(reinterpret_cast<KruxLogEntry*>(self));
}
PyObject* entryGetPath(PyObject* obj, void*) noexcept {
    auto* self = reinterpret_cast<KruxLogEntry*>(obj);
    // The bytes are not terminated, so the stored length bounds the decode.
    const char* bytes = nodePathBytes(self->nodePath);
    if (!bytes) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(self->nodePath.length), nullptr);
}
PyObject* entryGetDomainName(PyObject* self, void*) noexcept {
    return tableName("ErrorDomains", reinterpret_cast<KruxLogEntry*>(self)->domain);
}
PyObject* entryGetLevelName(PyObject* self, void*) noexcept {
    return tableName("ErrorLevels", reinterpret_cast<KruxLogEntry*>(self)->level);
}
PyObject* entryGetTypeName(PyObject* obj, void*) noexcept {
    auto* self = reinterpret_cast<KruxLogEntry*>(obj);
    // RelaxNG validity errors number their codes in a space of their own.
    return tableName(self->domain == kRelaxNGValidDomain ? "RelaxNGErrorTypes" : "ErrorTypes", self->type);
}

// The result reads "file:line:column:LEVEL:DOMAIN:TYPE: message". Any part that fails makes the
// whole repr fail.
PyObject* logEntryRepr(PyObject* obj) noexcept {
    auto* self = reinterpret_cast<KruxLogEntry*>(obj);
    Ref<> filename = steal(entryGetFilename(obj, nullptr));
    if (!filename) return nullptr;
    Ref<> level = steal(entryGetLevelName(obj, nullptr));
    if (!level) return nullptr;
    Ref<> domain = steal(entryGetDomainName(obj, nullptr));
    if (!domain) return nullptr;
    Ref<> type = steal(entryGetTypeName(obj, nullptr));
    if (!type) return nullptr;
    Ref<> message = steal(entryGetMessage(obj, nullptr));
    if (!message) return nullptr;
    return PyUnicode_FromFormat("%S:%lld:%d:%S:%S:%S: %S", filename.get(), self->line, self->column, level.get(),
                                domain.get(), type.get(), message.get());
}

// Every attribute is read-only: no setter is given.
PyGetSetDef logEntryGetSet[] = {
    {"domain", entryGetDomain, nullptr, nullptr, nullptr},
    {"type", entryGetType, nullptr, nullptr, nullptr},
    {"level", entryGetLevel, nullptr, nullptr, nullptr},
    {"line", entryGetLine, nullptr, nullptr, nullptr},
    {"column", entryGetColumn, nullptr, nullptr, nullptr},
    {"message", entryGetMessage, nullptr, "The log message string.", nullptr},
    {"filename", entryGetFilename, nullptr, "The file path where the report originated, if any.", nullptr},
    {"path", entryGetPath, nullptr, "The XPath for the node where the error was detected.", nullptr},
    {"domain_name", entryGetDomainName, nullptr, "The name of the error domain.  See krux.arbo.ErrorDomains",
     nullptr},
    {"type_name", entryGetTypeName, nullptr, "The name of the error type.  See krux.arbo.ErrorTypes", nullptr},
    {"level_name", entryGetLevelName, nullptr, "The name of the error level.  See krux.arbo.ErrorLevels",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kLogEntryDoc[] =
    "A log message entry from an error log.\n\n"
    "    Attributes:\n\n"
    "    - message: the message text\n"
    "    - domain: the domain ID (see ErrorDomains)\n"
    "    - type: the message type ID (see ErrorTypes)\n"
    "    - level: the log level ID (see ErrorLevels)\n"
    "    - line: the line at which the message originated (if applicable)\n"
    "    - column: the character column at which the message originated (if applicable)\n"
    "    - filename: the name of the file in which the message originated (if applicable)\n"
    "    - path: the location in which the error was found (if available)\n"
    "    ";

}  // namespace

// There is no BASETYPE, so isLogEntry's exact type test covers every entry; there is no GC either.
PyTypeObject KruxLogEntryType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._LogEntry",
    .tp_basicsize = sizeof(KruxLogEntry),
    .tp_dealloc = logEntryDealloc,
    .tp_repr = logEntryRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = kLogEntryDoc,
    .tp_getset = logEntryGetSet,
    .tp_new = logEntryNew,
};

// The message with ", line N[, column M]" behind it as text, when the line is known (new reference). The
// message's own closing full stop (libxml2's validity messages end in one) goes: the place ends the sentence.
PyObject* withPosition(PyObject* message, long long line, int column) noexcept {
    // Without a line the message comes back unchanged, even when it is not a str.
    if (line <= 0) return newRef(message);  // no position: the message object as it is
    // A non-str message is turned into text through format().
    Ref<> text = PyUnicode_Check(message) ? borrow(message) : steal(PyObject_Format(message, nullptr));
    if (!text) return nullptr;
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    if (length >= 2 && PyUnicode_READ_CHAR(text.get(), length - 1) == '.' &&
        PyUnicode_READ_CHAR(text.get(), length - 2) != '.') {
        text = steal(PyUnicode_Substring(text.get(), 0, length - 1));
        if (!text) return nullptr;
    }
    // A column of 0 or less is left out.
    if (column <= 0) return PyUnicode_FromFormat("%U, line %lld", text.get(), line);
    return PyUnicode_FromFormat("%U, line %lld, column %d", text.get(), line, column);
}

namespace {

KruxLogEntry* newLogEntry() noexcept {
    // Goes through logEntryNew directly, skipping the type call.
    return reinterpret_cast<KruxLogEntry*>(logEntryNew(&KruxLogEntryType, nullptr, nullptr));
}

// =====================================================================================================
// Error logs: object life
// =====================================================================================================

extern const BaseErrorLogOps baseErrorLogOps;
// Defined later in this unit; errorLogNew picks among them by the allocated type.
extern const BaseErrorLogOps listErrorLogOps;
extern const ErrorLogOps errorLogOps;
extern const ErrorLogOps domainErrorLogOps;
extern const ErrorLogOps rotatingErrorLogOps;
extern const BaseErrorLogOps pyErrorLogOps;

PyObject* errorLogNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // Each log field must be set to an object here, since the traverse, clear and getters read
    // them without null checks.
    auto* self = reinterpret_cast<KruxBaseErrorLog*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // owner holds the reference, so every early nullptr return frees the half-built object.
    Ref<> owner = steal(reinterpret_cast<PyObject*>(self));
    self->firstError = newRef(Py_None);
    self->lastError = newRef(Py_None);
    // PyErrorLog derives from _BaseErrorLog, not from _ListErrorLog, so it is sorted out first.
    if (PyType_IsSubtype(type, &KruxPyErrorLogType)) {
        auto* log = reinterpret_cast<KruxPyErrorLog*>(self);
        log->levelMap = newRef(Py_None);
        log->mapLevel = newRef(Py_None);
        log->loggerLog = newRef(Py_None);
        self->ops = &pyErrorLogOps;
        return owner.release();
    }
    // Starts from the base table and is refined at each level the type reaches: list, then
    // _ErrorLog, then domain or rotating.
    self->ops = &baseErrorLogOps;
    if (!PyType_IsSubtype(type, &KruxListErrorLogType)) return owner.release();
    asListLog(self)->entries = newRef(Py_None);
    self->ops = &listErrorLogOps;
    if (!PyType_IsSubtype(type, &KruxErrorLogType)) return owner.release();
    auto* log = asErrorLog(self);
    // Made at allocation, so a connect works even when __init__ never ran.
    log->logContexts = PyList_New(0);
    if (!log->logContexts) return nullptr;
    self->ops = &errorLogOps.base;
    if (PyType_IsSubtype(type, &KruxDomainErrorLogType)) {
        // Until __init__ sets the domains, the empty tuple makes a domain log accept nothing.
        reinterpret_cast<KruxDomainErrorLog*>(self)->acceptedDomains = PyTuple_New(0);
        if (!reinterpret_cast<KruxDomainErrorLog*>(self)->acceptedDomains) return nullptr;
        self->ops = &domainErrorLogOps.base;
    } else if (PyType_IsSubtype(type, &KruxRotatingErrorLogType)) {
        // A rotating log gets its maxLen only from __init__ or newRotatingErrorLog; tp_alloc
        // leaves it 0.
        self->ops = &rotatingErrorLogOps.base;
    }
    return owner.release();
}

int errorLogTraverse(PyObject* obj, visitproc visit, void* arg) noexcept {
    // The fields visited are those of every level the object's type belongs to, matching the
    // layout errorLogNew set up. lostEntry may be null, which Py_VISIT skips.
    auto* self = asLog(obj);
    Py_VISIT(self->firstError);
    Py_VISIT(self->lastError);
    PyTypeObject* type = Py_TYPE(obj);
    if (PyType_IsSubtype(type, &KruxPyErrorLogType)) {
        auto* log = reinterpret_cast<KruxPyErrorLog*>(self);
        Py_VISIT(log->levelMap);
        Py_VISIT(log->mapLevel);
        Py_VISIT(log->loggerLog);
    }
    if (PyType_IsSubtype(type, &KruxListErrorLogType)) Py_VISIT(asListLog(self)->entries);
    if (PyType_IsSubtype(type, &KruxErrorLogType)) {
        Py_VISIT(asErrorLog(self)->logContexts);
        Py_VISIT(asErrorLog(self)->lostEntry);
    }
    if (PyType_IsSubtype(type, &KruxDomainErrorLogType))
        Py_VISIT(reinterpret_cast<KruxDomainErrorLog*>(self)->acceptedDomains);
    return 0;
}

// Drops every object field. The collector's clear leaves None behind, since code reached after a
// clear (another object's finaliser) must find a usable log rather than null fields; deallocation
// leaves nothing.
void errorLogDropFields(PyObject* obj, bool leaveNone) noexcept {
    // Writes the slot's replacement before releasing the old object.
    auto drop = [leaveNone](PyObject** slot) {
        PyObject* old = *slot;
        *slot = leaveNone ? newRef(Py_None) : nullptr;
        Py_XDECREF(old);  // after the field is replaced: a __del__ may look at the log
    };
    auto* self = asLog(obj);
    drop(&self->firstError);
    drop(&self->lastError);
    PyTypeObject* type = Py_TYPE(obj);
    if (PyType_IsSubtype(type, &KruxPyErrorLogType)) {
        auto* log = reinterpret_cast<KruxPyErrorLog*>(self);
        drop(&log->levelMap);
        drop(&log->mapLevel);
        drop(&log->loggerLog);
    }
    if (PyType_IsSubtype(type, &KruxListErrorLogType)) drop(&asListLog(self)->entries);
    if (PyType_IsSubtype(type, &KruxErrorLogType)) {
        drop(&asErrorLog(self)->logContexts);
        // lostEntry is always left null, because null is its "nothing lost" state.
        Py_CLEAR(asErrorLog(self)->lostEntry);
    }
    if (PyType_IsSubtype(type, &KruxDomainErrorLogType))
        drop(&reinterpret_cast<KruxDomainErrorLog*>(self)->acceptedDomains);
}

int errorLogClearSlot(PyObject* obj) noexcept {
    // tp_clear: the fields become None.
    errorLogDropFields(obj, true);
    return 0;
}

void errorLogDealloc(PyObject* obj) noexcept {
    // Untracked before the fields go, so a collection started by a release never visits a
    // half-freed log.
    PyObject_GC_UnTrack(obj);
    // last_error may be another log: a long chain must not recurse once per link.
    Py_TRASHCAN_BEGIN(obj, errorLogDealloc)
    errorLogDropFields(obj, false);
    Py_TYPE(obj)->tp_free(obj);
    Py_TRASHCAN_END
}

// ---- redirection to Python overrides ----------------------------------------------------------------

// Calls a Python subclass's replacement of the method `name` when there is one (*handled 1; the result is a
// new reference or nullptr); *handled 0 when the library's own method is in place.
PyObject* callOverride(PyObject* self, const char* name, PyObject* arg, int* handled) noexcept {
    // A failed lookup (null) counts as handled, so its exception reaches the caller; None means
    // the library's own method applies.
    Ref<> method = steal(methodOverride(self, name));
    *handled = !method || method.get() != Py_None;
    if (!method || method.get() == Py_None) return nullptr;
    return arg ? PyObject_CallOneArg(method.get(), arg) : PyObject_CallNoArgs(method.get());
}

// =====================================================================================================
// Error logs: C operations
// =====================================================================================================

// ---- constructors as C helpers ----

int baseLogInit(KruxBaseErrorLog* self, PyObject* firstError, PyObject* lastError) noexcept {
    // first_error must be a _LogEntry or None, while last_error may be any object.
    if (firstError != Py_None && !isLogEntry(firstError)) {
        PyErr_Format(PyExc_TypeError, msg::kWrongArgType, "first_error", "krux.arbo._LogEntry",
                     Py_TYPE(firstError)->tp_name);
        return -1;
    }
    setRef(&self->firstError, firstError);
    setRef(&self->lastError, lastError);
    return 0;
}

int listLogInit(KruxListErrorLog* self, PyObject* entries, PyObject* firstError, PyObject* lastError) noexcept {
    // For a non-empty entries, a None first or last error defaults to entries[0] or entries[-1].
    // For [e1, e2] with both None, first is e1 and last is e2.
    int truth = PyObject_IsTrue(entries);
    if (truth < 0) return -1;
    Ref<> first = borrow(firstError), last = borrow(lastError);
    if (truth) {
        if (firstError == Py_None) {
            first = steal(PySequence_GetItem(entries, 0));
            if (!first) return -1;
        }
        if (lastError == Py_None) {
            last = steal(PySequence_GetItem(entries, -1));
            if (!last) return -1;
        }
    }
    // Both errors are stored before entries' type is checked, so a rejected entries still leaves
    // them set.
    if (baseLogInit(&self->base, first.get(), last.get()) < 0) return -1;
    // Only an exact list or None is accepted: the other methods read it with PyList macros.
    if (entries != Py_None && !PyList_CheckExact(entries)) {
        PyErr_Format(PyExc_TypeError, msg::kWrongArgType, "entries", "list", Py_TYPE(entries)->tp_name);
        return -1;
    }
    setRef(&self->entries, entries);
    return 0;
}

PyObject* newListLog(PyObject* entries, PyObject* firstError, PyObject* lastError) noexcept {
    Ref<> log = steal(errorLogNew(&KruxListErrorLogType, nullptr, nullptr));
    // On failure log is released, so no half-initialised log escapes.
    if (!log || listLogInit(asListLog(asLog(log.get())), entries, firstError, lastError) < 0) return nullptr;
    return log.release();
}

int errorLogInitEmpty(KruxErrorLog* self) noexcept {
    Ref<> entries = steal(PyList_New(0));
    if (!entries) return -1;
    if (listLogInit(&self->base, entries.get(), Py_None, Py_None) < 0) return -1;
    // offset is 0 here: listLogInit does not touch it, and a rotated log's old offset would hide
    // the first entries of the new list.
    self->base.offset = 0;  // a second __init__ must not hide the entries of the fresh list
    return 0;
}

// Visible entries: entries[offset:] (new list).
PyObject* visibleEntries(KruxListErrorLog* self) noexcept {
    // A log whose entries is None (before __init__ or after the collector's clear) reads as empty.
    if (!PyList_Check(self->entries)) return PyList_New(0);
    return PyList_GetSlice(self->entries, self->offset, PY_SSIZE_T_MAX);
}

// ---- copy ----

PyObject* baseCopyBody(KruxBaseErrorLog* self) noexcept {
    // The copy shares the first and last error objects.
    Ref<> log = steal(errorLogNew(&KruxBaseErrorLogType, nullptr, nullptr));
    if (!log || baseLogInit(asLog(log.get()), self->firstError, self->lastError) < 0) return nullptr;
    return log.release();
}

PyObject* listCopyBody(KruxBaseErrorLog* self) noexcept {
    KruxListErrorLog* list = asListLog(self);
    // The copy holds the same list object, not a copy of it, and keeps the same offset.
    Ref<> log = steal(newListLog(list->entries, self->firstError, self->lastError));
    if (!log) return nullptr;
    asListLog(asLog(log.get()))->offset = list->offset;
    return log.release();
}

PyObject* errorLogCopyBody(KruxBaseErrorLog* self) noexcept {
    // An _ErrorLog copy is a plain _ListErrorLog holding a new list of the visible entries, with
    // offset 0.
    Ref<> entries = steal(visibleEntries(asListLog(self)));
    if (!entries) return nullptr;
    return newListLog(entries.get(), self->firstError, self->lastError);
}

PyObject* pyLogCopyBody(KruxBaseErrorLog*) noexcept {
    Ref<> entries = steal(PyList_New(0));
    if (!entries) return nullptr;
    // A PyErrorLog keeps no entries, so its copy is always empty.
    return newListLog(entries.get(), Py_None, Py_None);
}

template <PyObject* (*Body)(KruxBaseErrorLog*)>
PyObject* copySlot(KruxBaseErrorLog* self) noexcept {
    int handled;
    // A Python subclass's copy() wins; its result, or its failure, is returned as is.
    PyObject* result = callOverride(reinterpret_cast<PyObject*>(self), "copy", nullptr, &handled);
    if (handled) return result;
    return Body(self);
}

// ---- receive ----

int baseReceiveBody(KruxBaseErrorLog*, PyObject*) noexcept { return 0; }

int checkEntryArg(PyObject* entry, const char* name, bool allowNone) noexcept;

int errorLogReceiveBody(KruxBaseErrorLog* self, PyObject* entry) noexcept {
    // Reached from other units' C code too: the entry's fields are read below.
    if (checkEntryArg(entry, "entry", false) < 0) return -1;
    KruxListErrorLog* list = asListLog(self);
    // Only an entry at error level or above, and only the first one, becomes first_error; warnings
    // never do.
    if (self->firstError == Py_None && reinterpret_cast<KruxLogEntry*>(entry)->level >= kLevelError)
        setRef(&self->firstError, entry);
    // After the collector's clear, entries is None: receiving makes a fresh list instead of
    // failing.
    if (!PyList_Check(list->entries)) {
        Ref<> entries = steal(PyList_New(0));
        if (!entries) return -1;
        Py_XSETREF(list->entries, entries.release());
    }
    return PyList_Append(list->entries, entry);
}

int domainReceiveBody(KruxBaseErrorLog* self, PyObject* entry) noexcept {
    if (checkEntryArg(entry, "entry", false) < 0) return -1;
    Ref<> domain = steal(PyLong_FromLong(reinterpret_cast<KruxLogEntry*>(entry)->domain));
    if (!domain) return -1;
    // The domain is looked up in the tuple. An entry not accepted is dropped with 0, and a failed
    // comparison returns -1.
    int accepted =
        PySequence_Contains(reinterpret_cast<KruxDomainErrorLog*>(self)->acceptedDomains, domain.get());
    if (accepted <= 0) return accepted;
    return errorLogReceiveBody(self, entry);
}

int rotatingReceiveBody(KruxBaseErrorLog* self, PyObject* entry) noexcept {
    if (errorLogReceiveBody(self, entry) < 0) return -1;
    KruxListErrorLog* list = asListLog(self);
    int maxLen = reinterpret_cast<KruxRotatingErrorLog*>(self)->maxLen;
    // With maxLen 100, the 101st entry sets offset 1, and each later entry adds 1 more. At 134
    // entries offset reaches 34, past the third of 33, and the first 34 are deleted: 100 remain
    // with offset 0.
    Py_ssize_t size = PyList_GET_SIZE(list->entries);
    if (size > maxLen) ++list->offset;
    // Python's floor division: rounds towards minus infinity for negative bounds too.
    int third = maxLen >= 0 ? maxLen / 3 : -((-maxLen + 2) / 3);
    // third is the floor of maxLen / 3. For -4 it is -((4 + 2) / 3) = -2, while C's division would
    // give -1.
    if (list->offset > third) {
        // Deleting may drop the last reference of an entry; the list is consistent before that happens.
        if (PyList_SetSlice(list->entries, 0, list->offset, nullptr) < 0) return -1;
        // offset drops to 0 only after the slice is gone, so a failed deletion keeps hiding the
        // same entries.
        list->offset = 0;
    }
    return 0;
}

int pyLogReceiveBody(KruxBaseErrorLog* self, PyObject* entry) noexcept {
    forgetNodePaths();  // the logging module runs handlers that may change trees
    Ref<> text = steal(PyObject_Repr(entry));
    if (!text) return -1;
    // Calls self.log by name, so a subclass's log() is used. The message is the entry's repr.
    Ref<> result = steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(self), "log", "OO", entry, text.get()));
    return result ? 0 : -1;
}

template <int (*Body)(KruxBaseErrorLog*, PyObject*)>
int receiveSlot(KruxBaseErrorLog* self, PyObject* entry) noexcept {
    int handled;
    // A subclass's receive() wins. Otherwise the class's body runs directly.
    Ref<> result = steal(callOverride(reinterpret_cast<PyObject*>(self), "receive", entry, &handled));
    if (handled) {
        forgetNodePaths();  // the override may have changed trees
        return result ? 0 : -1;
    }
    return Body(self, entry);
}

// ---- delivery of one entry to the thread's global log and the receiving log ----

void setLastError(KruxBaseErrorLog* log, PyObject* entry) noexcept { setRef(&log->lastError, entry); }

// Defined with the routing below; the held entries' delivery uses it.
void printForwardFailure() noexcept;

// Whether a log's receive may run Python code: a PyErrorLog's logger, or a Python subclass's methods.
bool receiveRunsPython(PyObject* log) noexcept {
    // Any heap type is a Python subclass and may run Python code; so may PyErrorLog itself through
    // its logger.
    return Py_TYPE(log) == &KruxPyErrorLogType || PyType_HasFeature(Py_TYPE(log), Py_TPFLAGS_HEAPTYPE);
}

// One entry held back from a log whose receive runs Python code, while this thread kept other threads out of a
// document (core/readspause.h): delivered once it keeps none out, in the order the entries came.
struct HeldEntry {
    PyObject* log;    // strong: the log to receive it
    PyObject* owner;  // strong: the log the operation reports to (a lost entry fails the operation through it)
    PyObject* entry;  // strong: the _LogEntry
};
thread_local GrowableArray<HeldEntry> tHeldEntries;  // this thread's, oldest first (tEntriesHeldBack counts them)

// Hands entry to log, which receives it now, and notes it as the log's last error when it is one.
int handTo(PyObject* log, PyObject* entry) noexcept {
    KruxBaseErrorLog* receiver = asLog(log);
    // The log's receive slot goes through receiveSlot, so a Python override is honoured here too.
    if (receiver->ops->receive(receiver, entry) < 0) return -1;
    int level = reinterpret_cast<KruxLogEntry*>(entry)->level;
    // Only ERROR and FATAL entries become last_error; warnings never do.
    if (level == XML_ERR_ERROR || level == XML_ERR_FATAL) setLastError(receiver, entry);
    return 0;
}

// Hands entry to log now, or, while this thread keeps other threads out of a document and the log's receive
// runs Python code (or entries held back earlier still wait), holds it back: that code may wait for another
// thread's read of the document. -1 with an exception (MemoryError when it could not be held back).
int deliverTo(PyObject* log, KruxBaseErrorLog* owner, PyObject* entry) noexcept {
    // C-only logs always receive at once. A Python-running log is held back while this thread
    // keeps others out, and also whenever entries are already held, so the order of arrival is
    // kept.
    if (!receiveRunsPython(log) || (tEntriesHeldBack == 0 && !keepsOthersOut())) return handTo(log, entry);
    auto* ownerObj = reinterpret_cast<PyObject*>(owner);
    // The three references are taken for the held record; if the push fails they are released and
    // MemoryError is raised.
    if (!tHeldEntries.push({Py_NewRef(log), Py_NewRef(ownerObj), Py_NewRef(entry)})) {
        Py_DECREF(log);
        Py_DECREF(ownerObj);
        Py_DECREF(entry);
        raiseNoMemory();
        return -1;
    }
    ++tEntriesHeldBack;
    return 0;
}

// core/readspause.h's gDeliverHeldEntries: the entries held back, to their logs, oldest first (GIL held). An
// exception on its way out of the operation stays; a handler's fails as it does when delivered at once.
void deliverHeldEntriesNow() noexcept {
    // The exception already on its way out stays pending across the deliveries below.
    SavedError pending;
    // taken out first: a handler's own operation may hold entries back and deliver them meanwhile
    GrowableArray<HeldEntry> held(std::move(tHeldEntries));
    // The count follows the moved-out array, which left tHeldEntries empty.
    tEntriesHeldBack = 0;
    for (size_t i = 0; i < held.size(); ++i) {
        HeldEntry& h = held[i];
        {
            // Each delivery runs with lends and reads paused, as deliverEntry's direct deliveries
            // do.
            LendsPaused paused;
            ReadsPaused reads(msg::kLogHandlerRuns);
            // A MemoryError in a handler becomes the owner's lost entry; any other failure is
            // printed and cleared.
            if (handTo(h.log, h.entry) < 0 && !keepLostEntry(h.owner)) printForwardFailure();
        }
        // References are released outside the paused scope, after the delivery.
        Py_DECREF(h.log);
        Py_DECREF(h.owner);
        Py_DECREF(h.entry);
    }
}

int deliverEntry(KruxBaseErrorLog* self, KruxLogEntry* entry) noexcept {
    LendsPaused paused;  // a log's receive may be Python code: it sees the tree outside any lend
    // and other threads' reads of the documents this thread reads go on meanwhile, their changes raise
    ReadsPaused reads(msg::kLogHandlerRuns);
    PyObject* obj = reinterpret_cast<PyObject*>(entry);
    // The first use on a thread makes and stores a rotating log of 100 entries.
    Ref<> global = steal(getGlobalErrorLog());
    if (!global) return -1;
    // A thread that stored None as its global log simply has none.
    if (global.get() != reinterpret_cast<PyObject*>(self) && global.get() != Py_None) {
        // The global log gets the entry first, then the operation's own log. A log that is itself
        // the global log receives it once.
        if (deliverTo(global.get(), self, obj) < 0) return -1;
    }
    return deliverTo(reinterpret_cast<PyObject*>(self), self, obj);
}

// A count rather than a flag: a nested copy on the same thread keeps the outer one marked.
thread_local int tCopyingRecord = 0;  // records being copied into entries on this thread

int receiveErrorImpl(KruxBaseErrorLog* self, compat::ErrorPtr error) noexcept {
    // Noted first, before anything that could fail or return early.
    noteOutOfMemory(error);
    // Copying a record (its node's path) may run out of memory, which libxml2 reports through the handler
    // that is running: the record being copied tells of it, and copying the report would recurse without end.
    if (tCopyingRecord && error->code == XML_ERR_NO_MEMORY) return 0;
    Ref<> entry = steal(reinterpret_cast<PyObject*>(newLogEntry()));
    if (!entry) return -1;
    auto* e = reinterpret_cast<KruxLogEntry*>(entry.get());
    // Raised only around the copy, so reports made during delivery are received normally.
    ++tCopyingRecord;
    int copied = e->ops->setError(e, error);
    --tCopyingRecord;
    if (copied < 0) return -1;
    return deliverEntry(self, e);
}

int receiveGenericImpl(KruxBaseErrorLog* self, int domain, int type, int level, long long line,
                       PyObject* message, PyObject* filename) noexcept {
    Ref<> entry = steal(reinterpret_cast<PyObject*>(newLogEntry()));
    if (!entry) return -1;
    auto* e = reinterpret_cast<KruxLogEntry*>(entry.get());
    // A setGeneric type error fails the call before anything is delivered.
    if (e->ops->setGeneric(e, domain, type, level, line, message, filename) < 0) return -1;
    return deliverEntry(self, e);
}

// ---- exception messages ----

PyObject* buildExceptionMessageImpl(KruxBaseErrorLog* self, PyObject* defaultMessage) noexcept {
    // Any visible entry that tells of no memory makes the result MemoryError, whatever the log's
    // first error says.
    if (logTellsOfNoMemory(reinterpret_cast<PyObject*>(self))) return raiseNoMemory();
    // Without a first error the default comes back as it is, possibly None.
    if (self->firstError == Py_None || !isLogEntry(self->firstError)) return newRef(defaultMessage);
    auto* first = reinterpret_cast<KruxLogEntry*>(self->firstError);
    Ref<> message = steal(logEntryMessage(first));
    if (!message) return nullptr;
    int truth = PyObject_IsTrue(message.get());
    if (truth < 0) return nullptr;
    // An empty message falls back to the default; a None default gives None.
    if (!truth) {
        if (defaultMessage == Py_None) Py_RETURN_NONE;
        message = borrow(defaultMessage);
    }
    return withPosition(message.get(), first->line, first->column);
}

PyObject* buildParseExceptionImpl(KruxBaseErrorLog* self, PyObject* excClass, PyObject* defaultMessage) noexcept {
    // Like buildExceptionMessageImpl, but it builds the exception object itself: excClass(message,
    // code, line, column[, filename]).
    if (logTellsOfNoMemory(reinterpret_cast<PyObject*>(self))) return raiseNoMemory();
    if (self->firstError == Py_None || !isLogEntry(self->firstError))
        return PyObject_CallFunction(excClass, "Oiii", defaultMessage, 1, 0, 0);
    auto* first = reinterpret_cast<KruxLogEntry*>(self->firstError);
    Ref<> message = steal(logEntryMessage(first));
    if (!message) return nullptr;
    int truth = PyObject_IsTrue(message.get());
    if (truth < 0) return nullptr;
    int code = first->type;
    if (!truth) {
        message = borrow(defaultMessage);
        code = 1;  // ERR_INTERNAL_ERROR
    }
    Ref<> filename = steal(logEntryFilename(first));
    if (!filename) return nullptr;
    Ref<> text = steal(withPosition(message.get(), first->line, first->column));
    if (!text) return nullptr;
    // "L" passes the long long line.
    return PyObject_CallFunction(excClass, "OiLiO", text.get(), code, first->line, first->column, filename.get());
}

// ---- connection ----

int errorLogConnect(KruxErrorLog* self) noexcept;
// Both are defined after _ErrorLogContext, which they build on.
int errorLogDisconnect(KruxErrorLog* self) noexcept;

// Entering a log connects it, and __exit__ disconnects it.
int errorLogEnter(KruxErrorLog* self) noexcept { return errorLogConnect(self); }

// Unlike a connect, a clear resets last_error as well. It empties the list in place and allows no
// receive override.
int errorLogClearBody(KruxErrorLog* self) noexcept {
    KruxListErrorLog* list = &self->base;
    Py_CLEAR(self->lostEntry);
    setRef(&list->base.firstError, Py_None);
    setRef(&list->base.lastError, Py_None);
    list->offset = 0;
    if (PyList_Check(list->entries)) return PyList_SetSlice(list->entries, 0, PY_SSIZE_T_MAX, nullptr);
    return 0;
}

int errorLogClearOp(KruxErrorLog* self) noexcept {
    int handled;
    // A subclass's clear() wins; its failure fails the operation.
    Ref<> result = steal(callOverride(reinterpret_cast<PyObject*>(self), "clear", nullptr, &handled));
    if (handled) return result ? 0 : -1;
    return errorLogClearBody(self);
}

}  // namespace

// ---- the tables ----

namespace {

// The slot order is copy, receive, receiveError, receiveGeneric, buildParseException,
// buildExceptionMessage. Only copy and receive differ between the tables.
const BaseErrorLogOps baseErrorLogOps = {
    copySlot<baseCopyBody>,  receiveSlot<baseReceiveBody>, receiveErrorImpl,
    receiveGenericImpl,      buildParseExceptionImpl,      buildExceptionMessageImpl,
};
const BaseErrorLogOps listErrorLogOps = {
    copySlot<listCopyBody>, receiveSlot<baseReceiveBody>, receiveErrorImpl,
    receiveGenericImpl,     buildParseExceptionImpl,      buildExceptionMessageImpl,
};
// _ErrorLog's tables add enter, connect, disconnect and clear after the base, in that order.
const ErrorLogOps errorLogOps = {
    {copySlot<errorLogCopyBody>, receiveSlot<errorLogReceiveBody>, receiveErrorImpl, receiveGenericImpl,
     buildParseExceptionImpl, buildExceptionMessageImpl},
    errorLogEnter, errorLogConnect, errorLogDisconnect, errorLogClearOp,
};
const ErrorLogOps domainErrorLogOps = {
    {copySlot<errorLogCopyBody>, receiveSlot<domainReceiveBody>, receiveErrorImpl, receiveGenericImpl,
     buildParseExceptionImpl, buildExceptionMessageImpl},
    errorLogEnter, errorLogConnect, errorLogDisconnect, errorLogClearOp,
};
const ErrorLogOps rotatingErrorLogOps = {
    {copySlot<errorLogCopyBody>, receiveSlot<rotatingReceiveBody>, receiveErrorImpl, receiveGenericImpl,
     buildParseExceptionImpl, buildExceptionMessageImpl},
    errorLogEnter, errorLogConnect, errorLogDisconnect, errorLogClearOp,
};
// PyErrorLog shares the record-copying and exception-building slots; its receive forwards to the
// logger.
const BaseErrorLogOps pyErrorLogOps = {
    copySlot<pyLogCopyBody>, receiveSlot<pyLogReceiveBody>, receiveErrorImpl,
    receiveGenericImpl,      buildParseExceptionImpl,       buildExceptionMessageImpl,
};

// =====================================================================================================
// Error logs: Python interface
// =====================================================================================================

// ---- constructors ----

int baseLogInitSlot(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    static const char* const names[] = {"first_error", "last_error"};
    PyObject* v[2] = {};
    // Both names go through the shared argument parser; baseLogInit then checks their types.
    if (parseTupleArguments(signature("__init__", names, 2, 2), args, kwds, v) < 0) return -1;
    return baseLogInit(asLog(self), v[0], v[1]);
}

int listLogInitSlot(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    static const char* const names[] = {"entries", "first_error", "last_error"};
    PyObject* v[3] = {};
    if (parseTupleArguments(signature("__init__", names, 3, 3), args, kwds, v) < 0) return -1;
    return listLogInit(asListLog(asLog(self)), v[0], v[1], v[2]);
}

int errorLogInitSlot(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    // No arguments are taken; each __init__ empties the log with a fresh list.
    if (parseTupleArguments(signature("__init__"), args, kwds, nullptr) < 0) return -1;
    return errorLogInitEmpty(asErrorLog(asLog(self)));
}

int domainLogInitSlot(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    static const char* const names[] = {"domains"};
    PyObject* v[1] = {};
    if (parseTupleArguments(signature("__init__", names, 1, 1), args, kwds, v) < 0) return -1;
    // The log is emptied first, then domains becomes a tuple that each receive searches. If
    // domains cannot become a tuple, the log is emptied but keeps its old domains.
    if (errorLogInitEmpty(asErrorLog(asLog(self))) < 0) return -1;
    Ref<> domains = steal(PySequence_Tuple(v[0]));
    if (!domains) return -1;
    Py_XSETREF(reinterpret_cast<KruxDomainErrorLog*>(self)->acceptedDomains, domains.release());
    return 0;
}

int rotatingLogInitSlot(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    static const char* const names[] = {"max_len"};
    PyObject* v[1] = {};
    if (parseTupleArguments(signature("__init__", names, 1, 1), args, kwds, v) < 0) return -1;
    // Accepts an int or any object with __index__, as PyLong_AsLong does.
    if (!PyLong_Check(v[0]) && !PyIndex_Check(v[0])) {
        PyErr_Format(PyExc_TypeError, "an integer is required (got type %.200s)", Py_TYPE(v[0])->tp_name);
        return -1;
    }
    long value = PyLong_AsLong(v[0]);
    if (value == -1 && PyErr_Occurred()) return -1;
    // Where long is wider than int, a value such as 2**31 is refused here rather than cut.
    if (value > INT_MAX || value < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    // The log is emptied only after max_len is accepted, so a rejected call changes nothing.
    if (errorLogInitEmpty(asErrorLog(asLog(self))) < 0) return -1;
    reinterpret_cast<KruxRotatingErrorLog*>(self)->maxLen = static_cast<int>(value);
    return 0;
}

// ---- methods shared by the classes ----

PyObject* logCopyMeth(PyObject* self, PyObject*) noexcept {
    // The class's own body, never redirected: an override calling super().copy() ends here.
    KruxBaseErrorLog* log = asLog(self);
    // PyErrorLog is tested first, then the whole _ErrorLog family, which all copy their visible
    // entries.
    PyTypeObject* base = staticBaseOf(self);
    if (base == &KruxPyErrorLogType) return pyLogCopyBody(log);
    if (PyType_IsSubtype(base, &KruxErrorLogType)) return errorLogCopyBody(log);
    if (base == &KruxListErrorLogType) return listCopyBody(log);
    return baseCopyBody(log);
}

int checkEntryArg(PyObject* entry, const char* name, bool allowNone) noexcept {
    // Only an exact _LogEntry passes, or None where allowed.
    if (isLogEntry(entry) || (allowNone && entry == Py_None)) return 0;
    PyErr_Format(PyExc_TypeError, msg::kWrongArgType, name, "krux.arbo._LogEntry", Py_TYPE(entry)->tp_name);
    return -1;
}

PyObject* logReceiveMeth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"entry"};
    PyObject* entry = nullptr;
    if (parseArguments(signature("receive", names, 1, 1), args, nargs, kwnames, &entry) < 0) return nullptr;
    // None would reach code that reads the entry's level: refuse it here.
    if (checkEntryArg(entry, "entry", false) < 0) return nullptr;
    KruxBaseErrorLog* log = asLog(self);
    // Chooses the body of the class's own level directly, never the override slot. _BaseErrorLog
    // and _ListErrorLog fall through to the do-nothing body.
    PyTypeObject* base = staticBaseOf(self);
    int rc;
    if (base == &KruxRotatingErrorLogType) rc = rotatingReceiveBody(log, entry);
    else if (base == &KruxDomainErrorLogType) rc = domainReceiveBody(log, entry);
    else if (base == &KruxErrorLogType) rc = errorLogReceiveBody(log, entry);
    else rc = baseReceiveBody(log, entry);
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* errorLogClearMeth(PyObject* self, PyObject*) noexcept {
    // Python's clear() runs the body itself, not the override-aware slot.
    if (errorLogClearBody(asErrorLog(asLog(self))) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* errorLogExitMeth(PyObject* self, PyObject*) noexcept {
    KruxErrorLog* log = asErrorLog(asLog(self));
    // Pops the newest connection and restores the handlers; a lost entry then raises.
    if (errorLogOpsOf(log)->disconnect(log) < 0) return nullptr;
    Py_RETURN_NONE;
}

// last_error is returned as stored, which may be any object that was given.
PyObject* baseLogGetLastError(PyObject* self, void*) noexcept { return newRef(asLog(self)->lastError); }

// The base log's repr is an empty string.
PyObject* baseLogRepr(PyObject*) noexcept { return PyUnicode_FromString(""); }

// ---- _ListErrorLog reading ----

Py_ssize_t listLogLength(PyObject* self) noexcept {
    KruxListErrorLog* log = asListLog(asLog(self));
    if (!PyList_Check(log->entries)) return 0;
    // Entries hidden by a rotation do not count, and the result never goes below 0.
    Py_ssize_t n = PyList_GET_SIZE(log->entries) - log->offset;
    return n > 0 ? n : 0;
}

int listLogBool(PyObject* self) noexcept { return listLogLength(self) > 0; }

PyObject* listLogSubscript(PyObject* self, PyObject* key) noexcept {
    KruxListErrorLog* log = asListLog(asLog(self));
    if (!PyList_Check(log->entries)) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
    }
    // Without hidden entries the list is indexed directly, with no copy.
    if (log->offset == 0) return PyObject_GetItem(log->entries, key);
    // A rotated log hides its first `offset` entries: index the visible part, so that negative
    // indexes and slices see exactly what the length and iteration see.
    Ref<> visible = steal(visibleEntries(log));
    if (!visible) return nullptr;
    return PyObject_GetItem(visible.get(), key);
}

PyObject* listLogItem(PyObject* self, Py_ssize_t index) noexcept {
    Ref<> key = steal(PyLong_FromSsize_t(index));
    if (!key) return nullptr;
    return listLogSubscript(self, key.get());
}

int listLogContains(PyObject* self, PyObject* value) noexcept {
    KruxListErrorLog* log = asListLog(asLog(self));
    Ref<> visible = steal(visibleEntries(log));
    if (!visible) return -1;
    // Membership asks for an error type, not for an entry.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(visible.get()); ++i) {
        // Compares the entries' type codes, so `code in log` asks whether any visible entry has
        // that type. Non-entries are skipped; the first match or error ends the scan.
        PyObject* entry = PyList_GET_ITEM(visible.get(), i);
        if (!isLogEntry(entry)) continue;
        Ref<> type = steal(PyLong_FromLong(reinterpret_cast<KruxLogEntry*>(entry)->type));
        if (!type) return -1;
        int eq = PyObject_RichCompareBool(type.get(), value, Py_EQ);
        if (eq != 0) return eq;
    }
    return 0;
}

PyObject* listLogIter(PyObject* self) noexcept {
    KruxListErrorLog* log = asListLog(asLog(self));
    if (!PyList_Check(log->entries)) {
        Ref<> empty = steal(PyTuple_New(0));
        return empty ? PyObject_GetIter(empty.get()) : nullptr;
    }
    // _ErrorLog and its subclasses, or any rotated log, iterate a snapshot. A plain unrotated
    // _ListErrorLog iterates its list directly.
    if (PyObject_TypeCheck(self, &KruxErrorLogType) || log->offset > 0) {
        // A snapshot taken at once: entries that arrive while iterating are not seen.
        Ref<> visible = steal(visibleEntries(log));
        return visible ? PyObject_GetIter(visible.get()) : nullptr;
    }
    return PyObject_GetIter(log->entries);
}

PyObject* listLogRepr(PyObject* self) noexcept {
    // Iterates through tp_iter, so rotation and snapshots apply. An empty log gives "".
    Ref<> iter = steal(PyObject_GetIter(self));
    if (!iter) return nullptr;
    Ref<> lines = steal(PyList_New(0));
    if (!lines) return nullptr;
    while (Ref<> entry = steal(PyIter_Next(iter.get()))) {
        Ref<> line = steal(PyObject_Repr(entry.get()));
        if (!line || PyList_Append(lines.get(), line.get()) < 0) return nullptr;
    }
    // PyIter_Next's null means either the end or an error; only the indicator tells them apart.
    if (PyErr_Occurred()) return nullptr;
    Ref<> sep = steal(PyUnicode_FromString("\n"));
    if (!sep) return nullptr;
    return PyUnicode_Join(sep.get(), lines.get());
}

// ---- filters ----

enum class Field { Domain, Type, Level };

int entryField(PyObject* entry, Field field) noexcept {
    auto* e = reinterpret_cast<KruxLogEntry*>(entry);
    // Reads the C fields directly; filterLog has checked the type first.
    return field == Field::Domain ? e->domain : field == Field::Type ? e->type : e->level;
}

// New _ListErrorLog of the entries whose field is in values (or >= values when atLeast).
PyObject* filterLog(PyObject* self, Field field, PyObject* values, bool atLeast) noexcept {
    Ref<> container = borrow(values);
    // A single int becomes a one-item tuple, so filter_levels(ErrorLevels.ERROR) and
    // filter_levels([...]) behave the same. With atLeast, values is compared with >= as it is.
    if (!atLeast && PyLong_Check(values)) {
        container = steal(PyTuple_Pack(1, values));
        if (!container) return nullptr;
    }
    Ref<> result = steal(PyList_New(0));
    if (!result) return nullptr;
    Ref<> iter = steal(PyObject_GetIter(self));
    if (!iter) return nullptr;
    while (Ref<> entry = steal(PyIter_Next(iter.get()))) {
        // Iteration may yield non-entries from a list given to __init__; such an item makes the
        // filter fail with TypeError.
        if (checkEntryArg(entry.get(), "entry", false) < 0) return nullptr;
        Ref<> number = steal(PyLong_FromLong(entryField(entry.get(), field)));
        if (!number) return nullptr;
        int keep = atLeast ? PyObject_RichCompareBool(number.get(), container.get(), Py_GE)
                           : PySequence_Contains(container.get(), number.get());
        if (keep < 0) return nullptr;
        if (keep && PyList_Append(result.get(), entry.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    // The result is a new _ListErrorLog whose first and last errors come from the matches (see
    // listLogInit).
    return newListLog(result.get(), Py_None, Py_None);
}

PyObject* filterDomainsMeth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"domains"};
    PyObject* v = nullptr;
    if (parseArguments(signature("filter_domains", names, 1, 1), args, nargs, kwnames, &v) < 0) return nullptr;
    return filterLog(self, Field::Domain, v, false);
}
PyObject* filterTypesMeth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"types"};
    PyObject* v = nullptr;
    if (parseArguments(signature("filter_types", names, 1, 1), args, nargs, kwnames, &v) < 0) return nullptr;
    return filterLog(self, Field::Type, v, false);
}
PyObject* filterLevelsMeth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"levels"};
    PyObject* v = nullptr;
    if (parseArguments(signature("filter_levels", names, 1, 1), args, nargs, kwnames, &v) < 0) return nullptr;
    return filterLog(self, Field::Level, v, false);
}
PyObject* filterFromLevelMeth(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
    static const char* const names[] = {"level"};
    PyObject* v = nullptr;
    if (parseArguments(signature("filter_from_level", names, 1, 1), args, nargs, kwnames, &v) < 0) return nullptr;
    return filterLog(self, Field::Level, v, true);
}

PyObject* filterFromNamedLevel(PyObject* self, const char* levelName) noexcept {
    Ref<> levels = steal(moduleAttr("ErrorLevels"));
    if (!levels) return nullptr;
    Ref<> level = steal(PyObject_GetAttrString(levels.get(), levelName));
    if (!level) return nullptr;
    // Goes through the method by name, so a subclass's filter_from_level applies.
    return PyObject_CallMethod(self, "filter_from_level", "O", level.get());
}
PyObject* filterFromFatalsMeth(PyObject* self, PyObject*) noexcept { return filterFromNamedLevel(self, "FATAL"); }
PyObject* filterFromErrorsMeth(PyObject* self, PyObject*) noexcept { return filterFromNamedLevel(self, "ERROR"); }
PyObject* filterFromWarningsMeth(PyObject* self, PyObject*) noexcept {
    return filterFromNamedLevel(self, "WARNING");
}

// ---- PyErrorLog ----

int pyLogInitSlot(PyObject* obj, PyObject* args, PyObject* kwds) noexcept {
    static const char* const names[] = {"logger_name", "logger"};
    PyObject* v[2] = {};
    // Both arguments are optional and default to None.
    if (parseTupleArguments(signature("__init__", names, 2, 0), args, kwds, v) < 0) return -1;
    PyObject* loggerName = v[0] ? v[0] : Py_None;
    PyObject* logger = v[1] ? v[1] : Py_None;
    auto* self = reinterpret_cast<KruxPyErrorLog*>(obj);
    if (baseLogInit(&self->base, Py_None, Py_None) < 0) return -1;
    Ref<> logging = steal(PyImport_ImportModule("logging"));
    if (!logging) return -1;
    Ref<> levels = steal(moduleAttr("ErrorLevels"));
    if (!levels) return -1;
    Ref<> map = steal(PyDict_New());
    if (!map) return -1;
    // ErrorLevels.FATAL maps to logging.CRITICAL, the others by the same name.
    constexpr const char* pairs[][2] = {{"WARNING", "WARNING"}, {"ERROR", "ERROR"}, {"FATAL", "CRITICAL"}};
    for (const auto& pair : pairs) {
        Ref<> key = steal(PyObject_GetAttrString(levels.get(), pair[0]));
        if (!key) return -1;
        Ref<> value = steal(PyObject_GetAttrString(logging.get(), pair[1]));
        if (!value || PyDict_SetItem(map.get(), key.get(), value.get()) < 0) return -1;
    }
    // mapLevel is the dict's bound get, so log() looks levels up with a default.
    Ref<> get = steal(PyObject_GetAttrString(map.get(), "get"));
    if (!get) return -1;
    // The fields are replaced only after the whole map is built, so a failure keeps the old ones.
    Py_XSETREF(self->levelMap, map.release());
    Py_XSETREF(self->mapLevel, get.release());
    Ref<> theLogger = borrow(logger);
    // A given logger wins. Otherwise a truthy name picks logging.getLogger(name), and anything
    // else gives the root logger.
    if (logger == Py_None) {
        int truth = PyObject_IsTrue(loggerName);
        if (truth < 0) return -1;
        theLogger = steal(truth ? PyObject_CallMethod(logging.get(), "getLogger", "O", loggerName)
                                : PyObject_CallMethod(logging.get(), "getLogger", nullptr));
        if (!theLogger) return -1;
    }
    // The logger's bound log method is cached; the logger itself is not kept.
    Ref<> log = steal(PyObject_GetAttrString(theLogger.get(), "log"));
    if (!log) return -1;
    Py_XSETREF(self->loggerLog, log.release());
    return 0;
}

PyObject* pyLogLogMeth(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    auto* self = reinterpret_cast<KruxPyErrorLog*>(obj);
    // log(log_entry, message, *args): the first two may come by keyword, the rest only by position.
    static const char* const names[] = {"log_entry", "message"};
    PyObject* v[2] = {};
    if (parseArguments(signature("log", names, 2, 2, 0, true), args, nargs, kwnames, v) < 0) return nullptr;
    // level is read as an attribute, so any object that has one works as an entry here.
    Ref<> entryLevel = steal(PyObject_GetAttrString(v[0], "level"));
    if (!entryLevel) return nullptr;
    Ref<> zero = steal(PyLong_FromLong(0));
    if (!zero) return nullptr;
    // An ErrorLevels value missing from the map passes level 0 to the logger.
    Ref<> level = steal(PyObject_CallFunctionObjArgs(self->mapLevel, entryLevel.get(), zero.get(), nullptr));
    if (!level) return nullptr;
    // Positional arguments after the first two go to the logger after the message.
    Py_ssize_t extra = nargs > 2 ? nargs - 2 : 0;
    Ref<> callArgs = steal(PyTuple_New(2 + extra));
    if (!callArgs) return nullptr;
    PyTuple_SET_ITEM(callArgs.get(), 0, level.release());
    PyTuple_SET_ITEM(callArgs.get(), 1, newRef(v[1]));
    for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(callArgs.get(), 2 + i, newRef(args[2 + i]));
    Ref<> result = steal(PyObject_Call(self->loggerLog, callArgs.get(), nullptr));
    if (!result) return nullptr;
    Py_RETURN_NONE;
}

PyObject* pyLogReceiveMeth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"log_entry"};
    PyObject* entry = nullptr;
    if (parseArguments(signature("receive", names, 1, 1), args, nargs, kwnames, &entry) < 0) return nullptr;
    // None is accepted here, unlike in the other logs' receive; it is logged with repr(None).
    if (checkEntryArg(entry, "log_entry", true) < 0) return nullptr;
    if (pyLogReceiveBody(asLog(self), entry) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* pyLogGetLevelMap(PyObject* self, void*) noexcept {
    return newRef(reinterpret_cast<KruxPyErrorLog*>(self)->levelMap);
}

// ---- method tables and types ----

constexpr char kCopyDoc[] = "copy(self)\n--\n\nA copy of this log.";
constexpr char kReceiveDoc[] = "receive($self, entry)\n--\n\nTake one _LogEntry in.";

PyMethodDef baseLogMethods[] = {
    {"copy", logCopyMeth, METH_NOARGS, kCopyDoc},
    {"receive", asCFunction(logReceiveMeth),
     METH_FASTCALL | METH_KEYWORDS, kReceiveDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef baseLogGetSet[] = {
    {"last_error", baseLogGetLastError, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef listLogMethods[] = {
    {"copy", logCopyMeth, METH_NOARGS, kCopyDoc},
    {"filter_domains", asCFunction(filterDomainsMeth), METH_FASTCALL | METH_KEYWORDS,
     "filter_domains($self, domains)\n--\n\nFilter the errors by the given domains and return a new error log "
     "containing the matches."},
    {"filter_types", asCFunction(filterTypesMeth), METH_FASTCALL | METH_KEYWORDS,
     "filter_types($self, types)\n--\n\nFilter the errors by the given types and return a new error log "
     "containing the matches."},
    {"filter_levels", asCFunction(filterLevelsMeth), METH_FASTCALL | METH_KEYWORDS,
     "filter_levels($self, levels)\n--\n\nReturn a log with all messages of the requested level(s). Takes a "
     "single log level or a sequence."},
    {"filter_from_level", asCFunction(filterFromLevelMeth), METH_FASTCALL | METH_KEYWORDS,
     "filter_from_level($self, level)\n--\n\nReturn a log with all messages of the requested level of worse."},
    {"filter_from_fatals", filterFromFatalsMeth, METH_NOARGS,
     "filter_from_fatals(self)\n--\n\nConvenience method to get all fatal error messages."},
    {"filter_from_errors", filterFromErrorsMeth, METH_NOARGS,
     "filter_from_errors(self)\n--\n\nConvenience method to get all error messages or worse."},
    {"filter_from_warnings", filterFromWarningsMeth, METH_NOARGS,
     "filter_from_warnings(self)\n--\n\nConvenience method to get all warnings or worse."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef errorLogMethods[] = {
    {"copy", logCopyMeth, METH_NOARGS,
     "copy(self)\n--\n\nCreates a shallow copy of this error log and the list of entries."},
    {"receive", asCFunction(logReceiveMeth), METH_FASTCALL | METH_KEYWORDS, kReceiveDoc},
    {"clear", errorLogClearMeth, METH_NOARGS, "clear(self)\n--\n\n"},
    {"__exit__", errorLogExitMeth, METH_VARARGS, "__exit__($self, *args)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The domain and rotating logs only redefine receive; copy, clear and __exit__ come from
// _ErrorLog.
PyMethodDef receiveOnlyMethods[] = {
    {"receive", asCFunction(logReceiveMeth), METH_FASTCALL | METH_KEYWORDS, kReceiveDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef pyLogMethods[] = {
    {"copy", logCopyMeth, METH_NOARGS, "copy(self)\n--\n\nDummy method that returns an empty error log.\n        "},
    {"log", asCFunction(pyLogLogMeth), METH_FASTCALL | METH_KEYWORDS,
     "log(self, log_entry, message, *args)\n\n"
     "        Called by the .receive() method to log a _LogEntry instance to\n"
     "        the Python logging system.  This handles the error level\n"
     "        mapping.\n\n"
     "        In the default implementation, the ``message`` argument\n"
     "        receives a complete log line, and there are no further\n"
     "        ``args``.  To change the message format, it is best to\n"
     "        override the .receive() method instead of this one.\n"
     "        "},
    {"receive", asCFunction(pyLogReceiveMeth), METH_FASTCALL | METH_KEYWORDS,
     "receive(self, log_entry)\n\n"
     "        Receive a _LogEntry instance from the logging system.  Calls\n"
     "        the .log() method with appropriate parameters::\n\n"
     "            self.log(log_entry, repr(log_entry))\n\n"
     "        You can override this method to provide your own log output\n"
     "        format.\n"
     "        "},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef pyLogGetSet[] = {
    {"level_map", pyLogGetLevelMap, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Registered as both a sequence and a mapping, so ints and slices both reach listLogSubscript.
PySequenceMethods listLogSequence = {
    .sq_length = listLogLength,
    .sq_item = listLogItem,
    .sq_contains = listLogContains,
};
PyMappingMethods listLogMapping = {
    .mp_length = listLogLength,
    .mp_subscript = listLogSubscript,
};
PyNumberMethods listLogNumber = {
    .nb_bool = listLogBool,
};

// Every log class is subclassable and GC-tracked.
constexpr unsigned long kLogFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

constexpr char kPyErrorLogDoc[] =
    "PyErrorLog(self, logger_name=None, logger=None)\n"
    "    A global error log that connects to the Python stdlib logging package.\n\n"
    "    The constructor accepts an optional logger name or a readily\n"
    "    instantiated logger instance.\n\n"
    "    If you want to change the mapping between libxml2's ErrorLevels and Python\n"
    "    logging levels, you can modify the level_map dictionary from a subclass.\n\n"
    "    The default mapping is::\n\n"
    "            ErrorLevels.WARNING = logging.WARNING\n"
    "            ErrorLevels.ERROR   = logging.ERROR\n"
    "            ErrorLevels.FATAL   = logging.CRITICAL\n\n"
    "    You can also override the method ``receive()`` that takes a LogEntry\n"
    "    object and calls ``self.log(log_entry, format_string, arg1, arg2, ...)``\n"
    "    with appropriate data.\n"
    "    ";

}  // namespace

PyTypeObject KruxBaseErrorLogType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._BaseErrorLog",
    .tp_basicsize = sizeof(KruxBaseErrorLog),
    .tp_dealloc = errorLogDealloc,
    .tp_repr = baseLogRepr,
    .tp_flags = kLogFlags,
    .tp_traverse = errorLogTraverse,
    .tp_clear = errorLogClearSlot,
    .tp_methods = baseLogMethods,
    .tp_getset = baseLogGetSet,
    .tp_init = baseLogInitSlot,
    .tp_new = errorLogNew,
};

PyTypeObject KruxListErrorLogType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ListErrorLog",
    .tp_basicsize = sizeof(KruxListErrorLog),
    .tp_dealloc = errorLogDealloc,
    .tp_repr = listLogRepr,
    .tp_as_number = &listLogNumber,
    .tp_as_sequence = &listLogSequence,
    .tp_as_mapping = &listLogMapping,
    .tp_flags = kLogFlags,
    .tp_doc = "Immutable base version of a list based error log.",
    .tp_traverse = errorLogTraverse,
    .tp_clear = errorLogClearSlot,
    .tp_iter = listLogIter,
    .tp_methods = listLogMethods,
    .tp_base = &KruxBaseErrorLogType,
    .tp_init = listLogInitSlot,
    .tp_new = errorLogNew,
};

// No tp_repr, so _ListErrorLog's line-per-entry repr is inherited.
PyTypeObject KruxErrorLogType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ErrorLog",
    .tp_basicsize = sizeof(KruxErrorLog),
    .tp_dealloc = errorLogDealloc,
    .tp_flags = kLogFlags,
    .tp_traverse = errorLogTraverse,
    .tp_clear = errorLogClearSlot,
    .tp_iter = listLogIter,
    .tp_methods = errorLogMethods,
    .tp_base = &KruxListErrorLogType,
    .tp_init = errorLogInitSlot,
    .tp_new = errorLogNew,
};

PyTypeObject KruxDomainErrorLogType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._DomainErrorLog",
    .tp_basicsize = sizeof(KruxDomainErrorLog),
    .tp_dealloc = errorLogDealloc,
    .tp_flags = kLogFlags,
    .tp_traverse = errorLogTraverse,
    .tp_clear = errorLogClearSlot,
    .tp_methods = receiveOnlyMethods,
    .tp_base = &KruxErrorLogType,
    .tp_init = domainLogInitSlot,
    .tp_new = errorLogNew,
};

PyTypeObject KruxRotatingErrorLogType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._RotatingErrorLog",
    .tp_basicsize = sizeof(KruxRotatingErrorLog),
    .tp_dealloc = errorLogDealloc,
    .tp_flags = kLogFlags,
    .tp_traverse = errorLogTraverse,
    .tp_clear = errorLogClearSlot,
    .tp_methods = receiveOnlyMethods,
    .tp_base = &KruxErrorLogType,
    .tp_init = rotatingLogInitSlot,
    .tp_new = errorLogNew,
};

// Derived from _BaseErrorLog, not the list log, so logTellsOfNoMemory never reports for it.
PyTypeObject KruxPyErrorLogType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.PyErrorLog",
    .tp_basicsize = sizeof(KruxPyErrorLog),
    .tp_dealloc = errorLogDealloc,
    .tp_flags = kLogFlags,
    .tp_doc = kPyErrorLogDoc,
    .tp_traverse = errorLogTraverse,
    .tp_clear = errorLogClearSlot,
    .tp_methods = pyLogMethods,
    .tp_getset = pyLogGetSet,
    .tp_base = &KruxBaseErrorLogType,
    .tp_init = pyLogInitSlot,
    .tp_new = errorLogNew,
};

// =====================================================================================================
// _ErrorLogContext, connecting and per-thread logs
// =====================================================================================================

namespace {

// Whether libxslt's generic handler, as saved, is the one krux set at the import.
bool isKruxXsltHandler(xmlGenericErrorFunc func, void* context) noexcept {
    // krux installs it with a null context, so any context means another setting.
    return func == reinterpret_cast<xmlGenericErrorFunc>(receiveXsltGenericError) && !context;
}

int pushErrorLog(KruxErrorLogContext* self, PyObject* log) noexcept {
    // The handler and context in place before this connection are saved for popErrorLog.
    self->savedErrorFunc = xmlStructuredError;
    self->savedErrorContext = xmlStructuredErrorContext;
    // No reference for libxml2's pointer: the log outlives the connection through its owner.
    xmlSetStructuredErrorFunc(log, reinterpret_cast<xmlStructuredErrorFunc>(receiveXmlError));
    self->savedXsltErrorFunc = xsltGenericError;
    self->savedXsltErrorContext = xsltGenericErrorContext;
    // Fetching the XSLT log may make one for the thread. Afterwards the connected log receives
    // XSLT reports too.
    Ref<> previous = steal(getThreadErrorLog(arboNames.xsltErrorLogKey));
    if (!previous || setThreadErrorLog(arboNames.xsltErrorLogKey, log) < 0) {
        // Nothing would restore the handler once the context is dropped: restore it now.
        xmlSetStructuredErrorFunc(self->savedErrorContext, self->savedErrorFunc);
        return -1;
    }
    // The XSLT log replaced here goes back into the thread state at the pop.
    Py_XSETREF(self->savedXsltErrorLog, previous.release());
    // libxslt's generic handler is one for all threads, read by other threads' transforms without the GIL: krux's,
    // set at the import, routes by the thread's log, so it is stored only where other code replaced it (and the
    // pop stores only what differs)
    if (!isKruxXsltHandler(self->savedXsltErrorFunc, self->savedXsltErrorContext))
        xsltSetGenericErrorFunc(nullptr, reinterpret_cast<xmlGenericErrorFunc>(receiveXsltGenericError));
    return 0;
}

int popErrorLog(KruxErrorLogContext* self) noexcept {
    // Restored from the saved pair in the reverse order of the push.
    xmlSetStructuredErrorFunc(self->savedErrorContext, self->savedErrorFunc);
    if (xsltGenericError != self->savedXsltErrorFunc || xsltGenericErrorContext != self->savedXsltErrorContext)
        xsltSetGenericErrorFunc(self->savedXsltErrorContext, self->savedXsltErrorFunc);
    // The context holds None after the pop, and the saved log's reference goes with saved.
    Ref<> saved = steal(std::exchange(self->savedXsltErrorLog, newRef(Py_None)));
    return setThreadErrorLog(arboNames.xsltErrorLogKey, saved.get());
}

constexpr ErrorLogContextOps errorLogContextOps = {pushErrorLog, popErrorLog};

PyObject* errorLogContextNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxErrorLogContext*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // savedXsltErrorLog is None until a push, as it is again after a pop.
    self->ops = &errorLogContextOps;
    self->savedXsltErrorLog = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

int errorLogContextTraverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<KruxErrorLogContext*>(self)->savedXsltErrorLog);
    return 0;
}

int errorLogContextClear(PyObject* self) noexcept {
    // None, not null: a pop after the collector's clear stores the field back into the thread state.
    Py_SETREF(reinterpret_cast<KruxErrorLogContext*>(self)->savedXsltErrorLog, newRef(Py_None));
    return 0;
}

void errorLogContextDealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    // Untracked first, then the saved log is released.
    Py_CLEAR(reinterpret_cast<KruxErrorLogContext*>(self)->savedXsltErrorLog);
    Py_TYPE(self)->tp_free(self);
}

}  // namespace

PyTypeObject KruxErrorLogContextType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ErrorLogContext",
    .tp_basicsize = sizeof(KruxErrorLogContext),
    .tp_dealloc = errorLogContextDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "\n    Error log context for the 'with' statement.\n    Stores a reference to the current callbacks to "
              "allow for\n    recursively stacked log contexts.\n    ",
    .tp_traverse = errorLogContextTraverse,
    .tp_clear = errorLogContextClear,
    .tp_new = errorLogContextNew,
};

namespace {

int errorLogConnect(KruxErrorLog* self) noexcept {
    // A connect empties the log (lost entry, first error, entries, rotation) but keeps last_error.
    KruxListErrorLog* list = &self->base;
    Py_CLEAR(self->lostEntry);
    setRef(&list->base.firstError, Py_None);
    if (PyList_Check(list->entries) && PyList_SetSlice(list->entries, 0, PY_SSIZE_T_MAX, nullptr) < 0) return -1;
    // Nothing is hidden in an empty list: a rotation count kept here would hide the next entries.
    list->offset = 0;
    if (!PyList_Check(self->logContexts)) {
        Ref<> contexts = steal(PyList_New(0));
        if (!contexts) return -1;
        Py_XSETREF(self->logContexts, contexts.release());
    }
    // Each connection gets its own context, pushed onto logContexts, and disconnect pops the
    // newest. Nested connects of one log therefore unwind in reverse.
    Ref<> context = steal(errorLogContextNew(&KruxErrorLogContextType, nullptr, nullptr));
    if (!context) return -1;
    auto* ctx = reinterpret_cast<KruxErrorLogContext*>(context.get());
    if (ctx->ops->pushErrorLog(ctx, reinterpret_cast<PyObject*>(self)) < 0) return -1;
    if (PyList_Append(self->logContexts, context.get()) < 0) {
        // The append's exception stays pending while the pop puts the handlers back.
        SavedError saved;
        ctx->ops->popErrorLog(ctx);
        return -1;
    }
    return 0;
}

int errorLogDisconnect(KruxErrorLog* self) noexcept {
    // With no connection on the stack, this is the same IndexError list.pop gives.
    if (!PyList_Check(self->logContexts) || PyList_GET_SIZE(self->logContexts) == 0) {
        PyErr_SetString(PyExc_IndexError, "pop from empty list");
        return -1;
    }
    // the connections' stack keeps its memory: a disconnect allocates nothing, so it puts back what the
    // connect replaced whatever memory is left
    Ref<> context = steal(compat::listPopLast(self->logContexts));
    if (!context) return -1;
    auto* ctx = reinterpret_cast<KruxErrorLogContext*>(context.get());
    if (ctx->ops->popErrorLog(ctx) < 0) return -1;
    // A MemoryError kept while entries were delivered fails the disconnect, after the handlers are
    // back.
    return takeLostEntry(reinterpret_cast<PyObject*>(self));
}

}  // namespace

PyObject* getThreadErrorLog(PyObject* key) noexcept {
    PyObject* dict = compat::threadStateDict();  // borrowed
    // Without a thread state dict, and with no error pending, the start-up fallback log stands in.
    if (!dict) {
        if (PyErr_Occurred()) return nullptr;
        if (!errorsState.fallbackErrorLog) {
            PyErr_SetString(PyExc_RuntimeError, "krux.arbo has no error log before start-up");
            return nullptr;
        }
        return newRef(errorsState.fallbackErrorLog);
    }
    PyObject* log = nullptr;
    int found = compat::dictGetItemRef(dict, key, &log);
    if (found < 0) return nullptr;  // (a failed look is no reason to replace the thread's log)
    if (found) {
        // A stored None is returned as a valid answer; anything else must be an error log.
        if (log != Py_None && !isErrorLog(log)) {
            PyErr_Format(PyExc_TypeError, msg::kNotAnErrorLog, Py_TYPE(log)->tp_name);
            Py_DECREF(log);
            return nullptr;
        }
        return log;
    }
    // A missing entry is filled on first use with a rotating log of 100 entries.
    Ref<> made = steal(newRotatingErrorLog(100));
    if (!made || PyDict_SetItem(dict, key, made.get()) < 0) return nullptr;
    return made.release();
}

int setThreadErrorLog(PyObject* key, PyObject* log) noexcept {
    PyObject* dict = compat::threadStateDict();  // borrowed
    // Without a thread state dict, only the global key is kept (in the fallback log); any other
    // key is dropped and 0 returned.
    if (!dict) {
        if (PyErr_Occurred()) return -1;
        if (key == arboNames.globalErrorLogKey && errorsState.fallbackErrorLog)
            keepGlobal(&errorsState.fallbackErrorLog, newRef(log));
        return 0;
    }
    // The dict holds the new log and the old one is released.
    return PyDict_SetItem(dict, key, log);
}

PyObject* getGlobalErrorLog() noexcept { return getThreadErrorLog(arboNames.globalErrorLogKey); }

// =====================================================================================================
// Routing of libxml2 and libxslt reports
// =====================================================================================================

namespace {

// Prints the pending exception with its traceback to sys.stderr, then hands it to the unraisable
// hook and clears it. PyErr_Print is avoided: on SystemExit it would end the process inside libxml2.
void printForwardFailure() noexcept {
    PyObject *type, *value, *tb;
    // Fetch and normalise to get an instance with its traceback attached.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    if (value) PyErr_Display(type, value, tb);
    // PyErr_Display may itself leave an error; it is cleared before the original goes back for the
    // hook.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    compat::writeUnraisable(msg::kForwardError);
    PyErr_Clear();
}

}  // namespace

bool keepLostEntry(PyObject* log) noexcept {
    // Returns false for any other error, which the caller prints.
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    // memory ran out on the way (printing would need it too): the log lost an entry, which fails the operation
    // that fed it, or, the thread's own log, none
    KruxErrorLog* lost = log && isConnectableErrorLog(log) ? asErrorLog(asLog(log)) : nullptr;
    // Only the first MemoryError is kept; later ones are cleared. A log that cannot be connected
    // keeps none.
    if (lost && !lost->lostEntry) lost->lostEntry = compat::fetchRaised();
    else PyErr_Clear();
    return true;
}

int takeLostEntry(PyObject* log) noexcept {
    // Only connectable logs keep a lost entry.
    if (!log || !isConnectableErrorLog(log)) return 0;
    PyObject* lost = std::exchange(asErrorLog(asLog(log))->lostEntry, nullptr);
    if (!lost) return 0;
    if (PyErr_Occurred()) Py_DECREF(lost);  // the exception already on its way tells of the failure first
    else compat::restoreRaised(lost);
    return -1;
}

namespace {
// Each LoadFailureReason links to the one before it and restores it when it ends.
thread_local LoadFailureReason* tLoadFailureReason = nullptr;  // the innermost alive on this thread

// The structured handler a MemoryWatch puts in place where none is set: it notes what it must and drops the
// rest, as libxml2 does without a handler (its generic handler drops every message).
void noteOnlyOutOfMemory(void*, compat::ErrorPtr error) noexcept { noteOutOfMemory(error); }
}  // namespace

namespace {
// (krux's allocator notes each failed allocation itself, reported or not: src/core/xmlalloc.h)
void notedOutOfMemory() noexcept { noteMemoryRanOut(); }
}  // namespace

// libxml2's DTD validation tells of an automaton it could not make (only memory running out stops it) as an
// internal error.
constexpr char kNoAutomaton[] = "Cannot create automata for element";

// libxml2's tree builder stops at its text size limit through its out-of-memory exit, whose message names the limit.
constexpr char kHugeTextNode[] = "huge text node";

bool tellsOfHugeTextNode(compat::ErrorPtr error) noexcept {
    // This code reports a size limit, not memory, so tellsOfNoMemory excludes it.
    return error && error->code == XML_ERR_NO_MEMORY && error->message && std::strstr(error->message, kHugeTextNode);
}

// RELAX NG validation reports codes of its own (xmlRelaxNGValidErr), numbered from 0 again: its "failed to validate
// type" bears XML_ERR_NO_MEMORY's number, while it tells of memory running out as XML_RELAXNG_ERR_MEMORY, or under
// XML_ERR_NO_MEMORY's number in libxml2's words for it.
constexpr char kNoMemoryWords[] = "Memory allocation failed";

bool relaxNgTellsOfNoMemory(compat::ErrorPtr error) noexcept {
    // An XML_ERR_NO_MEMORY code without a message, or whose message starts with libxml2's words,
    // counts as no memory; "failed to validate type" under the same number does not.
    return error->code == XML_RELAXNG_ERR_MEMORY ||
           (error->code == XML_ERR_NO_MEMORY &&
            (!error->message || std::strncmp(error->message, kNoMemoryWords, sizeof(kNoMemoryWords) - 1) == 0));
}

bool tellsOfNoMemory(compat::ErrorPtr error) noexcept {
    // RELAX NG validation codes are judged only by relaxNgTellsOfNoMemory.
    if (error && error->domain == XML_FROM_RELAXNGV) return relaxNgTellsOfNoMemory(error);
    return error && ((error->code == XML_ERR_NO_MEMORY && !tellsOfHugeTextNode(error)) ||
                     error->code == XML_XPATH_MEMORY_ERROR ||
                     (error->code == XML_ERR_INTERNAL_ERROR && error->domain == XML_FROM_VALID && error->message &&
                      std::strncmp(error->message, kNoAutomaton, sizeof(kNoAutomaton) - 1) == 0));
}

// Also true for a record without a message.
bool reportTellsOfNoMemory(compat::ErrorPtr error) noexcept {
    // libxml2 formats every report's message (one without its own says so): none is one it had no memory for
    return tellsOfNoMemory(error) || (error && !error->message);
}

void noteOutOfMemory(compat::ErrorPtr error) noexcept {
    // Counted through noteMemoryRanOut, which the MemoryWatch counters compare against.
    if (reportTellsOfNoMemory(error)) notedOutOfMemory();
}

// For failures libxml2 does not report through a handler.
void noteSilentOutOfMemory() noexcept { notedOutOfMemory(); }

MemoryWatch::MemoryWatch(xmlParserCtxt* parse, bool standIn) noexcept
    : start_(memoryRanOutCount()), standIn_(standIn && xmlStructuredError == nullptr),
      outerParse_(exchangeWatchedParse(parse)), call_{parse, INT_MAX} {
    // Only a watch with a parse swaps in its call record; the destructor restores it under the
    // same condition.
    if (parse) outerCall_ = exchangeParseCall(&call_);
    if (standIn_) xmlSetStructuredErrorFunc(nullptr, reinterpret_cast<xmlStructuredErrorFunc>(noteOnlyOutOfMemory));
}

MemoryWatch::~MemoryWatch() {
    // Restored in the reverse order of the constructor.
    exchangeWatchedParse(outerParse_);
    if (call_.ctxt) {
        exchangeParseCall(outerCall_);
        // Inputs pushed after the parse stopped, past inputsAtStop, are forgotten.
        if (call_.inputsAtStop < call_.ctxt->inputNr)
            compat::forgetInputsPushedAfterStop(call_.ctxt, call_.inputsAtStop);
    }
    // (code in the scope that connected a log has put back what it found: this scope's handler)
    if (standIn_ && xmlStructuredError == reinterpret_cast<xmlStructuredErrorFunc>(noteOnlyOutOfMemory))
        xmlSetStructuredErrorFunc(nullptr, nullptr);
}

// Any failure noted since the watch began, counted by memoryRanOutCount.
bool MemoryWatch::ranOut() const noexcept { return memoryRanOutCount() != start_; }

int MemoryWatch::check() const noexcept {
    if (!ranOut()) return 0;
    // An exception already pending is kept; otherwise MemoryError is raised.
    if (!PyErr_Occurred()) raiseNoMemory();
    return -1;
}

namespace {
// -1 with MemoryError in place of any other exception pending.
int replaceWithNoMemory() noexcept {
    // A pending MemoryError stays; any other exception is replaced by a new MemoryError.
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        raiseNoMemory();
    }
    return -1;
}
}  // namespace

int MemoryWatch::checkReplacing() const noexcept { return ranOut() ? replaceWithNoMemory() : 0; }

int AllocationWatch::checkReplacing() const noexcept { return ranOut() ? replaceWithNoMemory() : 0; }

xmlCharEncodingHandler* findEncodingHandler(const char* name, bool* noMemory) noexcept {
    MemoryWatch watch;
    // The watch starts before the lookup, so failures inside it are seen.
    xmlCharEncodingHandler* handler = xmlFindCharEncodingHandler(name);
    *noMemory = false;
    // A found handler, or a null name, returns at once with noMemory false.
    if (handler || !name) return handler;
    // known: libxml2's own name for it, an alias, or one iconv converts (libxml2 asks iconv the same way)
    bool known = xmlParseCharEncoding(name) != XML_CHAR_ENCODING_ERROR || xmlGetEncodingAlias(name);
    // iconv_open(to, from) asks whether the name converts from UTF-8. A known name that still
    // found no handler is put down to memory running out, as is any failure the watch saw.
    if (!known) {
        iconv_t converter = iconv_open(name, "UTF-8");
        known = converter != reinterpret_cast<iconv_t>(-1);
        if (known) iconv_close(converter);
    }
    *noMemory = known || watch.ranOut();
    return nullptr;
}

xmlStructuredErrorFunc structuredHandler() noexcept {
    xmlStructuredErrorFunc handler = xmlStructuredError;
    return handler == reinterpret_cast<xmlStructuredErrorFunc>(noteOnlyOutOfMemory) ? nullptr : handler;
}

bool logTellsOfNoMemory(PyObject* log) noexcept {
    if (!log || !PyObject_TypeCheck(log, &KruxListErrorLogType)) return false;
    KruxListErrorLog* list = asListLog(asLog(log));
    PyObject* entries = list->entries;
    if (!entries || !PyList_Check(entries)) return false;
    // Scans the visible entries from offset onwards; non-entries are skipped.
    for (Py_ssize_t i = list->offset; i < PyList_GET_SIZE(entries); ++i) {
        PyObject* entry = PyList_GET_ITEM(entries, i);
        if (isLogEntry(entry) && reinterpret_cast<KruxLogEntry*>(entry)->noMemory) return true;
    }
    return false;
}

LoadFailureReason::LoadFailureReason() noexcept : outer_(tLoadFailureReason) { tLoadFailureReason = this; }

LoadFailureReason::~LoadFailureReason() {
    tLoadFailureReason = outer_;
    // Kept strings come from joinText's malloc.
    for (Kept& kept : kept_) {
        std::free(kept.file);
        std::free(kept.text);
    }
}

PyObject* LoadFailureReason::append(PyObject* message, const Kept& kept) noexcept {
    // Undecodable bytes become U+FFFD.
    Ref<> reason = steal(PyUnicode_DecodeUTF8(kept.text, static_cast<Py_ssize_t>(std::strlen(kept.text)), "replace"));
    if (!reason) return nullptr;
    // A message that already holds the reason, with or without its closing full stop, is returned
    // unchanged.
    int held = PyUnicode_Contains(message, reason.get());
    Py_ssize_t length = PyUnicode_GET_LENGTH(reason.get());
    if (held == 0 && length > 1 && PyUnicode_READ_CHAR(reason.get(), length - 1) == '.') {
        // the message may hold it with its place behind it, which takes the reason's full stop
        Ref<> bare = steal(PyUnicode_Substring(reason.get(), 0, length - 1));
        held = bare ? PyUnicode_Contains(message, bare.get()) : -1;
    }
    if (held < 0) return nullptr;
    if (held) return newRef(message);
    Ref<> placed = steal(withPosition(reason.get(), kept.line, kept.column));
    if (!placed) return nullptr;
    return PyUnicode_FromFormat(msg::kFailureWithCause, message, placed.get());
}

PyObject* LoadFailureReason::appendTo(PyObject* message) const noexcept {
    // A non-str message comes back as it is, null included.
    if (kept_.empty() || !message || !PyUnicode_Check(message)) return Py_XNewRef(message);
    return append(message, kept_[0]);
}

PyObject* LoadFailureReason::appendFor(PyObject* message, PyObject* file) const noexcept {
    if (!message || !PyUnicode_Check(message)) return Py_XNewRef(message);
    // the UTF-8 form of a str, or nullptr: a text that has none (lone surrogates) names none of the files kept
    auto utf8Of = [](PyObject* text, bool* failed) noexcept -> const char* {
        // A str with lone surrogates has no UTF-8 form; its UnicodeEncodeError is cleared and it
        // matches nothing.
        const char* form = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8(text) : nullptr;
        if (!form && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) PyErr_Clear();
            else *failed = true;
        }
        return form;
    };
    bool failed = false;
    const char* text = utf8Of(message, &failed);
    const char* where = failed ? nullptr : utf8Of(file, &failed);
    if (failed) return nullptr;
    // The first kept reason whose file equals the entry's file, or is named inside the message, is
    // appended.
    for (const Kept& kept : kept_) {
        if (kept.file && ((where && std::strcmp(where, kept.file) == 0) || (text && std::strstr(text, kept.file))))
            return append(message, kept);
    }
    return newRef(message);
}

void noteLoadFailure(compat::ErrorPtr error) noexcept {
    constexpr size_t kMostFiles = 256;  // past this many failed loads in one scope, later ones go unexplained
    LoadFailureReason* reason = tLoadFailureReason;
    // Nothing is kept outside a LoadFailureReason scope or for a record without a message.
    if (!reason || !error || !error->message) return;
    // Only fatal records, or a refused network access, explain a failed load.
    if (error->level != XML_ERR_FATAL && error->code != XML_IO_NETWORK_ATTEMPT) return;
    // a failed load names the resource it could not have; an error found inside one, the file it is in
    const char* file = error->domain == XML_FROM_IO && error->str1 ? error->str1 : error->file;
    for (const LoadFailureReason::Kept& kept : reason->kept_) {
        // One reason per file: a second record for the same file, or a second without a file, is
        // ignored.
        if (kept.file ? file && std::strcmp(kept.file, file) == 0 : !file) return;
    }
    if (reason->kept_.size() >= kMostFiles) return;
    // Trailing line feeds and spaces are trimmed from the copy.
    size_t length = std::strlen(error->message);
    while (length && (error->message[length - 1] == '\n' || error->message[length - 1] == ' ')) --length;
    // copied with the C library's allocator: libxml2's would report its failure into the running handler
    LoadFailureReason::Kept kept = {file ? joinText("", file, std::strlen(file)) : nullptr,
                                    joinText("", error->message, length), error->line, error->int2};
    // If either copy or the push fails, the reason is dropped and both copies freed.
    if ((file && !kept.file) || !kept.text || !reason->kept_.push(kept)) {  // out of memory: no reason then
        std::free(kept.file);
        std::free(kept.text);
    }
}

void receiveXmlError(void* log, compat::ErrorPtr error) noexcept {
    if (!error) return;
    // Noted before the GIL is taken, so the counts do not depend on Python.
    noteOutOfMemory(error);
    noteLoadFailure(error);
    GilAcquire gil;  // libxml2 may call this with the GIL released
    SavedError pending;  // a report arriving while an exception is pending must not replace it
    // Without a connected log, the thread's XSLT or global log is chosen by the record's domain.
    Ref<> receiver = log ? borrow(static_cast<PyObject*>(log))
                         : steal(getThreadErrorLog(error->domain == kDomainXslt ? arboNames.xsltErrorLogKey
                                                                                : arboNames.globalErrorLogKey));
    if (receiver && receiver.get() != Py_None) {
        KruxBaseErrorLog* r = asLog(receiver.get());
        // A successful receive ends the call; on failure the exception is handled below.
        if (r->ops->receiveError(r, error) == 0) return;
    } else if (receiver) {
        // A thread whose log is None drops the report.
        return;
    }
    // A MemoryError becomes the connected log's lost entry; any other failure, or a failed lookup,
    // is printed and cleared.
    if (!keepLostEntry(static_cast<PyObject*>(log))) printForwardFailure();
}

void receiveFormattedError(void* log, int domain, const char* format, va_list args) noexcept {
    // An empty format, or one starting with a line feed, is dropped.
    if (!format || !format[0] || format[0] == '\n') return;
    const char* wordStart = format;
    int directives = 0;
    const char* message = nullptr;
    bool unworded = false;  // libxml2 passed its message as nullptr: it had no memory to word it
    const char* element = nullptr;
    const char* file = nullptr;
    int line = 0;
    // One pass over the format: pick out the message, file, line and element arguments.
    for (const char* p = format; *p; ++p) {
        // A word starts after each space, but a directive right after a space stays with the word
        // in front: for "line %d" the word is "line".
        if (*p == ' ') {
            if (p[1] != '%') wordStart = p + 1;  // a directive stays joined to the word in front
            continue;
        }
        if (*p != '%') continue;
        char d = p[1];
        if (d == '%') {
            ++p;
            continue;
        }
        if (d == 'd') {
            ++directives;
            int value = va_arg(args, int);
            // For a format such as "%s file %s line %d element %s\n", the first %s is the message,
            // and the word matches pick out the file, line and element.
            if (std::strncmp(wordStart, "line %d", 7) == 0) line = value;
            ++p;
            continue;
        }
        if (d == 's') {
            ++directives;
            const char* value = va_arg(args, const char*);
            // Only a %s at the very start of the format is the message; a null there means libxml2
            // could not word it.
            if (p == format) {
                message = value;
                unworded = !value;
            } else {
                // The 23 characters compared are the prefix given in full.
                if (std::strncmp(wordStart, "file %s", 7) == 0)
                    file = value && std::strncmp(value, "string://__STRING__XSLT", 23) == 0 ? msg::kXsltFile : value;
                // The element argument is taken from the word "element %s".
                if (std::strncmp(wordStart, "element %s", 10) == 0) element = value;
            }
            ++p;
            continue;
        }
        // A conversion not read here stops the walk, because va_arg needs the argument's type;
        // nothing behind it is read.
        ++directives;  // a conversion we do not read: later arguments stay unread
        break;
    }
    char* buffer = nullptr;
    const char* text = "";
    if (message && element) {
        // 13 bytes cover ", element ''" (12) and the terminator.
        size_t size = std::strlen(message) + std::strlen(element) + 13;
        buffer = static_cast<char*>(std::malloc(size));
        if (buffer) {
            std::snprintf(buffer, size, "%s, element '%s'", message, element);
            text = buffer;
        } else {
            // Without memory for the joined text, the message is passed alone.
            text = message;
        }
    } else if (message) {
        text = message;
    } else if (element && directives == 1) {
        // The element replaces the format's only %s; the two bytes of "%s" leave room to spare.
        size_t size = std::strlen(format) + std::strlen(element) + 1;
        buffer = static_cast<char*>(std::malloc(size));
        if (buffer) {
            // The format's only directive is the element's %s (counted above).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            std::snprintf(buffer, size, format, element);
#pragma GCC diagnostic pop
            // When a format carries neither a message nor a lone element, text stays "".
            text = buffer;
        } else {
            text = format;
        }
    }
    // A record of libxml2's layout, zeroed, so the fields not set are null or 0.
    xmlError record;
    std::memset(&record, 0, sizeof(record));
    record.domain = domain;
    // a report of memory running out that reached the generic channel (the regular expressions' own, made
    // while validating) keeps saying so: libxml2 passes it formatted, in its own words
    bool saysNoMemory = std::strncmp(text, msg::kOutOfMemoryIn, sizeof(msg::kOutOfMemoryIn) - 4) == 0;
    // Code 0 unless the text speaks of memory in libxml2's words, or libxml2 passed no message.
    record.code = saysNoMemory || unworded ? XML_ERR_NO_MEMORY : 0;
    record.message = const_cast<char*>(text);
    record.level = XML_ERR_ERROR;
    record.file = const_cast<char*>(file);
    record.line = line;
    // Takes the same path as a structured report, so it is copied before buffer is freed.
    receiveXmlError(log, &record);
    std::free(buffer);
}

void receiveXsltGenericError(void* log, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    receiveFormattedError(log, kDomainXslt, format, args);
    va_end(args);
}

// Every other generic message is dropped.
void nullGenericErrorCallback(void*, const char* format, ...) noexcept {
    // libxml2's lists tell only here that memory ran out (and their callers go on without the item)
    if (format && std::strstr(format, "memory")) notedOutOfMemory();
}

// =====================================================================================================
// Services for the other units
// =====================================================================================================

bool isErrorLog(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, &KruxBaseErrorLogType); }
// Only _ErrorLog and its subclasses can be connected.
bool isConnectableErrorLog(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, &KruxErrorLogType); }

PyObject* newErrorLog() noexcept {
    Ref<> log = steal(errorLogNew(&KruxErrorLogType, nullptr, nullptr));
    // An _ErrorLog made from C is emptied as by __init__.
    if (!log || errorLogInitEmpty(asErrorLog(asLog(log.get()))) < 0) return nullptr;
    return log.release();
}

// pyLogCopyBody does not read its argument, so nullptr is passed.
PyObject* newEmptyListErrorLog() noexcept { return pyLogCopyBody(nullptr); }

PyObject* newRotatingErrorLog(int maxLen) noexcept {
    Ref<> log = steal(errorLogNew(&KruxRotatingErrorLogType, nullptr, nullptr));
    if (!log || errorLogInitEmpty(asErrorLog(asLog(log.get()))) < 0) return nullptr;
    // maxLen is set after the empty init, as rotatingLogInitSlot does.
    reinterpret_cast<KruxRotatingErrorLog*>(log.get())->maxLen = maxLen;
    return log.release();
}

namespace {
int requireLog(PyObject* log, bool connectable) noexcept {
    // The TypeError names the class required.
    if (connectable ? isConnectableErrorLog(log) : isErrorLog(log)) return 0;
    PyErr_Format(PyExc_TypeError, msg::kWrongArgType, "log",
                 connectable ? "krux.arbo._ErrorLog" : "krux.arbo._BaseErrorLog", Py_TYPE(log)->tp_name);
    return -1;
}
}  // namespace

PyObject* copyErrorLog(PyObject* log) noexcept {
    if (requireLog(log, false) < 0) return nullptr;
    // Through the ops slot, so a Python copy() override applies.
    return asLog(log)->ops->copy(asLog(log));
}

int receiveErrorRecord(PyObject* log, compat::ErrorPtr error) noexcept {
    if (requireLog(log, false) < 0) return -1;
    return asLog(log)->ops->receiveError(asLog(log), error);
}

int receiveGenericError(PyObject* log, int domain, int type, int level, long long line, PyObject* message,
                        PyObject* filename) noexcept {
    if (requireLog(log, false) < 0) return -1;
    return asLog(log)->ops->receiveGeneric(asLog(log), domain, type, level, line, message, filename);
}

int connectErrorLog(PyObject* log) noexcept {
    if (requireLog(log, true) < 0) return -1;
    KruxErrorLog* l = asErrorLog(asLog(log));
    // Through the table errorLogNew chose for the type.
    return errorLogOpsOf(l)->connect(l);
}

int disconnectErrorLog(PyObject* log) noexcept {
    if (requireLog(log, true) < 0) return -1;
    KruxErrorLog* l = asErrorLog(asLog(log));
    return errorLogOpsOf(l)->disconnect(l);
}

int clearErrorLog(PyObject* log) noexcept {
    if (requireLog(log, true) < 0) return -1;
    KruxErrorLog* l = asErrorLog(asLog(log));
    return errorLogOpsOf(l)->clear(l);
}

PyObject* buildExceptionMessage(PyObject* log, PyObject* defaultMessage) noexcept {
    if (requireLog(log, false) < 0) return nullptr;
    return asLog(log)->ops->buildExceptionMessage(asLog(log), defaultMessage);
}

PyObject* describeFailureFromLog(PyObject* log, PyObject* defaultMessage, const LoadFailureReason* reason) noexcept {
    if (requireLog(log, false) < 0) return nullptr;
    // A log that tells of memory running out raises MemoryError rather than a message.
    if (logTellsOfNoMemory(log)) return raiseNoMemory();  // what followed may be anything
    Ref<> iter = steal(PyObject_GetIter(log));
    if (!iter) return nullptr;
    Ref<> message;
    Ref<> told;     // the entry message tells of
    Ref<> warning;  // the first entry below error level with text, and its text
    Ref<> warningText;
    while (Ref<> item = steal(PyIter_Next(iter.get()))) {
        if (!isLogEntry(item.get())) continue;
        auto* entry = reinterpret_cast<KruxLogEntry*>(item.get());
        Ref<> text = steal(logEntryMessage(entry));
        if (!text) return nullptr;
        int empty = PyUnicode_Check(text.get()) ? PyUnicode_CompareWithASCIIString(text.get(), msg::kUnknownError) == 0
                                                : 1;
        if (empty) continue;
        // The first entry at error level wins and ends the scan.
        if (entry->level >= XML_ERR_ERROR) {
            message = steal(withPosition(text.get(), entry->line, entry->column));
            if (!message) return nullptr;
            told = std::move(item);
            break;
        }
        // Until then, the first warning with text is kept as the fallback cause.
        if (!warning) {
            warning = std::move(item);
            warningText = std::move(text);
        }
    }
    if (PyErr_Occurred()) return nullptr;
    // With warnings only, the message becomes "default: warning text".
    if (!told && warning) {
        message = steal(PyUnicode_FromFormat(msg::kFailureWithCause, defaultMessage, warningText.get()));
        if (!message) return nullptr;
        told = std::move(warning);
    } else if (!told) {
        message = borrow(defaultMessage);
    }
    if (!reason) return message.release();
    // Without a telling entry, the first kept load failure explains the message.
    if (!told) return reason->appendTo(message.get());  // nothing else tells why
    Ref<> file = steal(logEntryFilename(reinterpret_cast<KruxLogEntry*>(told.get())));
    if (!file) return nullptr;
    // Otherwise, the kept reason that matches the telling entry's file is appended.
    return reason->appendFor(message.get(), file.get());
}

PyObject* buildParseException(PyObject* log, PyObject* excClass, const char* defaultMessage) noexcept {
    if (requireLog(log, false) < 0) return nullptr;
    // A null default becomes None.
    Ref<> text = defaultMessage ? steal(PyUnicode_FromString(defaultMessage)) : none();
    if (!text) return nullptr;
    return asLog(log)->ops->buildParseException(asLog(log), excClass, text.get());
}

PyObject* errorTypeName(int code) noexcept {
    Ref<> table = steal(moduleAttr("ErrorTypes"));
    if (!table) return nullptr;
    // Unlike tableName, no default name is passed to _getName.
    return PyObject_CallMethod(table.get(), "_getName", "i", code);
}

// ---- module functions and start-up -----------------------------------------------------------------

namespace {

PyObject* clearErrorLogFunc(PyObject*, PyObject*) noexcept {
    Ref<> log = steal(getGlobalErrorLog());
    if (!log) return nullptr;
    // Through the method by name, so a subclass's clear applies.
    return PyObject_CallMethod(log.get(), "clear", nullptr);
}

PyObject* useGlobalPythonLogFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"log"};
    PyObject* log = nullptr;
    if (parseArguments(signature("use_global_python_log", names, 1, 1), args, nargs, kwnames, &log) < 0) return nullptr;
    // Only a PyErrorLog, or a subclass of it, is accepted.
    if (!PyObject_TypeCheck(log, &KruxPyErrorLogType)) {
        PyErr_Format(PyExc_TypeError, msg::kWrongArgType, "log", "krux.arbo.PyErrorLog", Py_TYPE(log)->tp_name);
        return nullptr;
    }
    // Only the calling thread's global log changes.
    if (setThreadErrorLog(arboNames.globalErrorLogKey, log) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef errorLogFunctions[] = {
    {"clear_error_log", clearErrorLogFunc, METH_NOARGS,
     "clear_error_log()\n\n"
     "    Clear the global error log.  Note that this log is already bound to a\n"
     "    fixed size.\n\n"
     "    Note: since krux 2.2, the global error log is local to a thread\n"
     "    and this function will only clear the global error log of the\n"
     "    current thread.\n"
     "    "},
    {"use_global_python_log", asCFunction(useGlobalPythonLogFunc), METH_FASTCALL | METH_KEYWORDS,
     "use_global_python_log(log)\n\n"
     "    Replace the global error log by an arbo.PyErrorLog that uses the\n"
     "    standard Python logging package.\n\n"
     "    Note that this disables access to the global error log from exceptions.\n"
     "    Parsers, XSLT etc. will continue to provide their normal local error log.\n\n"
     "    Note: prior to krux 2.2, this changed the error log globally.\n"
     "    Since krux 2.2, the global error log is local to a thread and this\n"
     "    function will only set the global error log of the current thread.\n"
     "    "},
    {nullptr, nullptr, 0, nullptr},
};

int addFunction(PyObject* module, PyMethodDef* def) noexcept {
    Ref<> name = steal(PyModule_GetNameObject(module));
    if (!name) return -1;
    // The module's name becomes the function's __module__.
    Ref<> func = steal(PyCFunction_NewEx(def, module, name.get()));
    if (!func) return -1;
    return PyModule_AddObjectRef(module, def->ml_name, func.get());
}

}  // namespace

int readyErrorLogClasses(PyObject* module) noexcept {
    // Bases are readied before the classes derived from them. _ErrorLogContext is readied with
    // false, unlike the other types.
    if (readyType(module, &KruxLogEntryType, &logEntryOps, true) < 0) return -1;
    if (readyType(module, &KruxBaseErrorLogType, &baseErrorLogOps, true) < 0) return -1;
    if (readyType(module, &KruxListErrorLogType, &listErrorLogOps, true) < 0) return -1;
    if (readyType(module, &KruxErrorLogContextType, &errorLogContextOps, false) < 0) return -1;
    if (readyType(module, &KruxErrorLogType, &errorLogOps, true) < 0) return -1;
    if (readyType(module, &KruxDomainErrorLogType, &domainErrorLogOps, true) < 0) return -1;
    if (readyType(module, &KruxRotatingErrorLogType, &rotatingErrorLogOps, true) < 0) return -1;
    return readyType(module, &KruxPyErrorLogType, &pyErrorLogOps, true);
}

int initErrorHandlers(PyObject*) noexcept {
    // Generic libxml2 messages are never printed; structured errors are connected per operation.
    xmlSetGenericErrorFunc(nullptr, reinterpret_cast<xmlGenericErrorFunc>(nullGenericErrorCallback));
    // Both the current thread and the default for new threads drop generic messages, noting memory
    // failures only.
    xmlThrDefSetGenericErrorFunc(nullptr, reinterpret_cast<xmlGenericErrorFunc>(nullGenericErrorCallback));
    // libxslt's handler is process-wide and routes by the calling thread's log.
    xsltSetGenericErrorFunc(nullptr, reinterpret_cast<xmlGenericErrorFunc>(receiveXsltGenericError));
    // Lets core/readspause.h deliver held entries once the thread keeps no one out.
    gDeliverHeldEntries = deliverHeldEntriesNow;
    return 0;
}

// clear_error_log, defaultGlobalErrorLog, use_global_python_log (the code tables follow elsewhere).
int initErrorLogFunctions(PyObject* module) noexcept {
    // clear_error_log is added before the fallback log is made, and use_global_python_log after
    // it.
    if (addFunction(module, &errorLogFunctions[0]) < 0) return -1;
    // The fallback log serves threads without a state dict (see getThreadErrorLog).
    if (keepGlobal(&errorsState.fallbackErrorLog, newRotatingErrorLog(100)) < 0) return -1;
    return addFunction(module, &errorLogFunctions[1]);
}

// ---- raising from a log ----------------------------------------------------------------------------

int raiseWithLog(PyObject* excClass, PyObject* message, PyObject* log) noexcept {
    // A log that tells of memory running out raises MemoryError instead.
    if (logTellsOfNoMemory(log)) return raiseNoMemory(), -1;  // what followed may be anything
    // The exception class is called with the message and the log, or with None in place of a null
    // log.
    Ref<> exc = steal(PyObject_CallFunctionObjArgs(excClass, message, log ? log : Py_None, nullptr));
    // The instance is raised with its own type. If the constructor fails, its exception is left
    // pending instead.
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return -1;
}

int raiseFromLog(PyObject* excClass, const char* defaultMessage, PyObject* log,
                 const LoadFailureReason* reason) noexcept {
    // The default message is made first; describeFailureFromLog replaces it when the log tells
    // more.
    Ref<> fallback = steal(PyUnicode_FromString(defaultMessage));
    if (!fallback) return -1;
    Ref<> message = steal(describeFailureFromLog(log, fallback.get(), reason));
    if (!message) return -1;
    return raiseWithLog(excClass, message.get(), log);
}

}  // namespace krux
