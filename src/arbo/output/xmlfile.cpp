// The incremental writers xmlfile and htmlfile: _IncrementalFileWriter writes a document piece by piece
// (declaration, doctype, start and end tags, text, CDATA, whole subtrees) in an order its state machine
// keeps well-formed, with _FileWriterElement and _MethodChanger as the contexts of its with statements.
//
// Output: libxml2 only ever writes UTF-8. Each piece (a start tag, a text, a subtree) is staged in a
// memory buffer and then converted as a whole into the output encoding by the serialiser's markup-aware
// pass, so a piece the encoding cannot write (a name outside it) is refused whole and the output stays
// well-formed; UTF-8 pieces go straight into the output. The output buffer calls a Python file-like
// object's write() only after a piece is complete: a subtree is never walked while Python code runs.
#include "arbo/output/xmlfile.h"

#include <libxml/xmlerror.h>

#include <cstring>

#include "arbo/tree/copynode.h"
#include "arbo/tree/treehelpers.h"
#include "core/args.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/expand_entities.h"
#include "arbo/errors/exception_context.h"
#include "krux/arbo.h"
#include "arbo/base/startup.h"
#include "arbo/tree/proxy.h"
#include "arbo/tree/qname.h"
#include "core/compat_python.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/slots.h"
#include "core/dicthold.h"
#include "arbo/output/serializer.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
constexpr char kNotInElement[] = "not in an element";
constexpr char kTrailingElement[] = "cannot append trailing element to complete XML document";
constexpr char kOnlyXmlDeclarations[] = "only XML documents have declarations";
constexpr char kDeclarationWritten[] = "XML declaration already written";
constexpr char kDoctypeHere[] = "DOCTYPE already written or cannot write it here";
constexpr char kInconsistentExit[] = "inconsistent exit action in context manager";
constexpr char kNoContent[] = "no content written";
constexpr char kPendingTags[] = "pending open tags on close";
constexpr char kInvalidInput[] = "got invalid input value of type %S, expected string, CDATA or Element";
constexpr char kEnterTwice[] = "Inconsistent enter action in context manager";
constexpr char kExitTwice[] = "Inconsistent exit action in context manager";
constexpr char kMethodChanged[] = "Method changed outside of context manager";
constexpr char kMustNotBeNone[] = "Argument '%.200s' must not be None";
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kNotDoctype[] = "not a single document type declaration: %R";
constexpr char kBusy[] = "cannot use the incremental writer from inside its own output";
constexpr char kBadConfig[] = "invalid element configuration";
constexpr char kXmlPrefix[] = "Cannot change the 'xml' prefix of the XML namespace";
constexpr char kInvalidPrefix[] = "Invalid namespace prefix %R";
}  // namespace msg

namespace {

constexpr char kXhtmlNamespace[] = "http://www.w3.org/1999/xhtml";
constexpr size_t kPiece = 1u << 30;  // bytes per libxml2 call, within its int lengths

using KruxWriter = KruxIncrementalFileWriter;

KruxWriter* asWriter(PyObject* op) noexcept { return reinterpret_cast<KruxWriter*>(op); }
bool isWriter(PyObject* op) noexcept { return PyObject_TypeCheck(op, &KruxIncrementalFileWriterType); }

int raiseSyntaxError(const char* message) noexcept { return raiseKruxError(errorsState.kruxSyntaxError, message); }

// ---- bytes into the writer's buffers ------------------------------------------------------------------

// Notes a write that failed (rc < 0) in buf: libxml2 sets its error where its channel or encoder failed, and
// none where its buffer could not grow (memory ran out).
inline void noteWrite(xmlOutputBuffer* buf, int rc) noexcept {
    if (rc < 0 && !buf->error) buf->error = XML_ERR_NO_MEMORY;
}

void writeBytes(xmlOutputBuffer* buf, const char* data, size_t size) noexcept {
    // loop invariant: data[0, offset) went to the buffer
    for (size_t offset = 0; offset < size && !buf->error;) {
        size_t piece = size - offset < kPiece ? size - offset : kPiece;
        noteWrite(buf, xmlOutputBufferWrite(buf, static_cast<int>(piece), data + offset));
        offset += piece;
    }
}

template <size_t N>
inline void writeLiteral(xmlOutputBuffer* buf, const char (&text)[N]) noexcept {
    noteWrite(buf, xmlOutputBufferWrite(buf, static_cast<int>(N - 1), text));
}

inline void writePyBytes(xmlOutputBuffer* buf, PyObject* bytes) noexcept {
    writeBytes(buf, PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

bool allAscii(const xmlChar* data, size_t size) noexcept {
    for (size_t i = 0; i < size; ++i)
        if (data[i] >= 0x80) return false;
    return true;
}

// Text that stands for itself (HTML script and style content): a character the encoding lacks becomes a
// character reference, as in the serialiser's output.
PyObject* encodeRawText(const xmlChar* data, size_t size, const OutputEncoding& encoding) noexcept {
    if (encoding.universal) return encodeSerialisedOutput(data, size, encoding, false);
    Ref<> text = steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size),
                                            "strict"));
    if (!text) return nullptr;
    return PyUnicode_AsEncodedString(text.get(), encoding.codec, "xmlcharrefreplace");
}

// The encoding of the bytes after the first ones: the byte order mark is written once.
OutputEncoding continuationOf(const OutputEncoding& encoding) noexcept {
    OutputEncoding next = encoding;
    if (encoding.kind == OutputKind::kUtf16) {
        next.kind = PY_BIG_ENDIAN ? OutputKind::kUtf16Be : OutputKind::kUtf16Le;
        next.codec = PY_BIG_ENDIAN ? "utf-16-be" : "utf-16-le";
    } else if (std::strcmp(encoding.codec, "utf-32") == 0) {
        next.codec = PY_BIG_ENDIAN ? "utf-32-be" : "utf-32-le";
    } else if (std::strcmp(encoding.codec, "utf-8-sig") == 0) {
        next.kind = OutputKind::kUtf8;
        next.codec = "utf-8";
    }
    return next;
}

// Moves the staged piece into the output in the output encoding. raw: the piece is text written as
// itself. A piece the encoding cannot write is dropped whole: -1 with SerialisationError.
int commit(KruxWriter* self, bool raw = false) noexcept {
    xmlOutputBuffer* staging = self->staging;
    size_t size = xmlBufUse(staging->buffer);
    if (!size && !staging->error) return 0;
    struct Emptied {
        xmlOutputBuffer* buf;
        ~Emptied() { xmlBufShrink(buf->buffer, xmlBufUse(buf->buffer)); }
    } emptied{staging};
    if (staging->error) {
        int code = staging->error;
        staging->error = 0;
        raiseSerialisationError(code);
        return -1;
    }
    const xmlChar* content = xmlBufContent(staging->buffer);
    const OutputEncoding& encoding = self->wroteBytes ? self->continued : self->output;
    if (encoding.kind == OutputKind::kUtf8 || (encoding.asciiCompatible && allAscii(content, size))) {
        writeBytes(self->outputBuffer, reinterpret_cast<const char*>(content), size);
    } else {
        Ref<> converted = steal(raw ? encodeRawText(content, size, encoding)
                                    : encodeSerialisedOutput(content, size, encoding,
                                                             self->method == kMethodHtml));
        if (!converted) return -1;
        writePyBytes(self->outputBuffer, converted.get());
    }
    self->wroteBytes = 1;
    return 0;
}

// The output check: raises what made the output fail.
inline int outputCheck(KruxWriter* self) noexcept {
    int code = self->outputBuffer->error;
    return code ? self->ops->handleError(self, code) : 0;
}

// An unbuffered writer hands its bytes on after every operation.
inline void flushIfUnbuffered(KruxWriter* self) noexcept {
    if (!self->buffered && xmlBufUse(self->outputBuffer->buffer)) xmlOutputBufferFlush(self->outputBuffer);
}

// After an operation's pieces: convert, flush when unbuffered, check.
int finishPiece(KruxWriter* self, bool raw = false) noexcept {
    if (commit(self, raw) < 0) return -1;
    flushIfUnbuffered(self);
    return outputCheck(self);
}

// Holds the writer for one operation: its output may run Python code (a file-like object's write) that
// must not re-enter the writer while libxml2 reads from its buffers.
class [[nodiscard]] Busy {
public:
    explicit Busy(KruxWriter* self) noexcept : self_(self) {}
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy() {
        if (held_) self_->busy = 0;
    }
    /// 0, or -1 with an exception when the writer is closed (AssertionError) or in use.
    int enter() noexcept {
        if (!self_->outputBuffer) {
            PyErr_SetNone(PyExc_AssertionError);
            return -1;
        }
        if (self_->busy) {
            PyErr_SetString(PyExc_RuntimeError, msg::kBusy);
            return -1;
        }
        self_->busy = 1;
        held_ = true;
        return 0;
    }

private:
    KruxWriter* self_;
    bool held_ = false;
};

// ---- doctype texts ----------------------------------------------------------------------------------

inline bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when text is one document type declaration (with an optional internal subset), followed by
// nothing but blanks: no markup can hide in it. HTML also takes the keyword in any case.
bool isSingleDoctype(const char* text, size_t size, bool html) noexcept {
    constexpr char kKeyword[] = "<!DOCTYPE";
    constexpr size_t kLength = sizeof(kKeyword) - 1;
    if (size <= kLength) return false;
    bool keyword = html ? xmlStrncasecmp(reinterpret_cast<const xmlChar*>(text),
                                         reinterpret_cast<const xmlChar*>(kKeyword), kLength) == 0
                        : std::memcmp(text, kKeyword, kLength) == 0;
    if (!keyword || !isSpace(text[kLength])) return false;
    bool inSubset = false;
    char quote = 0;
    bool inDeclaration = false;  // inside "<!...>" of the internal subset
    // loop invariant: text[0, i) is a well-nested beginning of the declaration
    for (size_t i = kLength; i < size; ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (inSubset) {
            if (!inDeclaration && c == '<') {
                const char* end = nullptr;
                if (size - i >= 4 && std::memcmp(text + i, "<!--", 4) == 0) {
                    end = "-->";
                } else if (size - i >= 2 && text[i + 1] == '?') {
                    end = "?>";
                } else if (size - i >= 2 && text[i + 1] == '!') {
                    inDeclaration = true;
                    continue;
                } else {
                    return false;
                }
                size_t endLength = std::strlen(end);
                size_t j = i + 2;
                while (j + endLength <= size && std::memcmp(text + j, end, endLength) != 0) ++j;
                if (j + endLength > size) return false;
                i = j + endLength - 1;
            } else if (inDeclaration && (c == '"' || c == '\'')) {
                quote = c;
            } else if (inDeclaration && c == '>') {
                inDeclaration = false;
            } else if (inDeclaration && c == '<') {
                return false;
            } else if (!inDeclaration && c == ']') {
                inSubset = false;
            } else if (!inDeclaration && c == '>') {
                return false;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            inSubset = true;
        } else if (c == '<') {
            return false;
        } else if (c == '>') {
            for (size_t j = i + 1; j < size; ++j)
                if (!isSpace(text[j])) return false;
            return true;
        }
    }
    return false;
}

// The doctype as checked UTF-8 bytes, or nullptr with an exception.
PyObject* doctypeBytes(PyObject* doctype, bool html) noexcept {
    Ref<> bytes = steal(utf8(doctype));
    if (!bytes) return nullptr;
    if (!isSingleDoctype(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())), html)) {
        Ref<> text = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()),
                                                "strict"));
        if (text) PyErr_Format(PyExc_ValueError, msg::kNotDoctype, text.get());
        return nullptr;
    }
    return bytes.release();
}

// ---- C operations ---------------------------------------------------------------------------------

int writeQname(KruxWriter* self, PyObject* name, PyObject* prefix) noexcept {
    xmlOutputBuffer* buf = self->staging;
    if (prefix != Py_None && PyBytes_GET_SIZE(prefix)) {
        writePyBytes(buf, prefix);
        writeLiteral(buf, ":");
    }
    writePyBytes(buf, name);
    return 0;
}

// Bytes that need a reference in an attribute value.
constexpr bool attributeSpecial(unsigned char c) noexcept {
    return c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '&' || c == '<' || c == '>';
}

void writeEscapedAttribute(xmlOutputBuffer* buf, const char* data, size_t size) noexcept {
    size_t run = 0;
    // loop invariant: data[0, run) went to the buffer; data[run, i) needs no escaping
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (!attributeSpecial(c)) continue;
        writeBytes(buf, data + run, i - run);
        switch (c) {
            case '\t': writeLiteral(buf, "&#9;"); break;
            case '\n': writeLiteral(buf, "&#10;"); break;
            case '\r': writeLiteral(buf, "&#13;"); break;
            case '"': writeLiteral(buf, "&quot;"); break;
            case '&': writeLiteral(buf, "&amp;"); break;
            case '<': writeLiteral(buf, "&lt;"); break;
            default: writeLiteral(buf, "&gt;"); break;
        }
        run = i + 1;
    }
    writeBytes(buf, data + run, size - run);
}

int writeAttributesList(KruxWriter* self, PyObject* attributes) noexcept {
    xmlOutputBuffer* buf = self->staging;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attributes); ++i) {
        PyObject* item = PyList_GET_ITEM(attributes, i);
        writeLiteral(buf, " ");
        writeQname(self, PyTuple_GET_ITEM(item, 1), PyTuple_GET_ITEM(item, 0));
        writeLiteral(buf, "=\"");
        PyObject* value = PyTuple_GET_ITEM(item, 2);
        writeEscapedAttribute(buf, PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
        writeLiteral(buf, "\"");
    }
    return 0;
}

// The namespaces in scope of the innermost open element live in one map (writer->scope) that each
// element changes as it starts and restores as it ends, from an undo log of its own: the cost of an
// element is that of its own declarations, whatever the depth. The map holds each URI in scope -> the
// prefix that names it (None: unprefixed, as the default namespace), and the key None -> the URI of the
// default namespace in force. A binding an element hides keeps its key with the value kHidden, and an
// index of the map's prefixes (writer->prefixUris) only flags URIs out: an undo then only replaces
// values and removes keys it added, which needs no memory.

// The value of a key that an inner element hid, and the log's mark of a key that was absent.
PyObject* hiddenMark() noexcept { return Py_Ellipsis; }
PyObject* absentMark() noexcept { return Py_NotImplemented; }

// The value of key in scope (borrowed), or nullptr when it is absent or hidden (with an exception when
// the look-up failed).
PyObject* scopeGet(KruxWriter* self, PyObject* key) noexcept {
    PyObject* value = PyDict_GetItemWithError(self->scope, key);
    return value == hiddenMark() ? nullptr : value;
}

inline bool isBinding(PyObject* value) noexcept { return value && value != hiddenMark() && value != absentMark(); }

// Flags uri in or out of prefix's set in the index (flagging in may add entries; flagging out never
// does, the URI being there since it was flagged in); -1 with an exception.
int flagPrefix(KruxWriter* self, PyObject* prefix, PyObject* uri, bool in) noexcept {
    PyObject* uris = PyDict_GetItemWithError(self->prefixUris, prefix);  // borrowed
    if (!uris) {
        if (PyErr_Occurred()) return -1;
        if (!in) return 0;
        Ref<> made = steal(PyDict_New());
        if (!made || PyDict_SetItem(self->prefixUris, prefix, made.get()) < 0) return -1;
        uris = made.get();  // held by prefixUris
    }
    if (!in) {
        // "ns<n>" may be free again: fresh prefixes are looked for from n on
        const char* text = prefix != Py_None ? PyBytes_AS_STRING(prefix) : "";
        if (text[0] == 'n' && text[1] == 's' && text[2] >= '0' && text[2] <= '9') {
            Py_ssize_t n = 0;
            for (const char* c = text + 2; *c >= '0' && *c <= '9' && n <= self->freshFrom; ++c) n = n * 10 + (*c - '0');
            if (n < self->freshFrom) self->freshFrom = n;
        }
    }
    return PyDict_SetItem(uris, uri, in ? Py_True : Py_False);
}

// Sets key to value in the scope (hiddenMark() hides it), noting the old value in the element's undo log;
// -1 with an exception, the scope unchanged.
int scopeSet(KruxWriter* self, PyObject* undo, PyObject* key, PyObject* value) noexcept {
    PyObject* old = PyDict_GetItemWithError(self->scope, key);  // borrowed
    if (!old && PyErr_Occurred()) return -1;
    if (old == value) return 0;
    Ref<> keepOld = borrow(old);
    Ref<> entry = steal(PyTuple_Pack(2, key, old ? old : absentMark()));
    if (!entry || PyList_Append(undo, entry.get()) < 0) return -1;
    // out under the old prefix first: the new one may be an equal bytes object
    bool indexOld = key != Py_None && isBinding(old), indexNew = key != Py_None && isBinding(value);
    bool flaggedOut = !indexOld || flagPrefix(self, old, key, false) == 0;
    if (!flaggedOut || (indexNew && flagPrefix(self, value, key, true) < 0) ||
        PyDict_SetItem(self->scope, key, value) < 0) {
        SavedError held;  // the first error is the one to report
        if (flaggedOut && indexNew) (void)flagPrefix(self, value, key, false);
        if (flaggedOut && indexOld) (void)flagPrefix(self, old, key, true);
        (void)PyList_SetSlice(undo, PyList_GET_SIZE(undo) - 1, PyList_GET_SIZE(undo), nullptr);
        return -1;
    }
    return 0;
}

// Restores what an element's undo log noted, newest first; needs no memory. -1 with an exception only
// when a map refuses a change it cannot refuse.
int scopeUndo(KruxWriter* self, PyObject* undo) noexcept {
    for (Py_ssize_t i = PyList_GET_SIZE(undo) - 1; i >= 0; --i) {
        PyObject* entry = PyList_GET_ITEM(undo, i);
        PyObject* key = PyTuple_GET_ITEM(entry, 0);
        PyObject* old = PyTuple_GET_ITEM(entry, 1);
        PyObject* now = PyDict_GetItemWithError(self->scope, key);  // borrowed
        if (!now && PyErr_Occurred()) return -1;
        Ref<> keepNow = borrow(now);
        if (key != Py_None && isBinding(now) && flagPrefix(self, now, key, false) < 0) return -1;
        if (key != Py_None && isBinding(old) && flagPrefix(self, old, key, true) < 0) return -1;
        if ((old == absentMark() ? PyDict_DelItem(self->scope, key) : PyDict_SetItem(self->scope, key, old)) < 0)
            return -1;
    }
    return PyList_SetSlice(undo, 0, PyList_GET_SIZE(undo), nullptr);
}

// The URIs in scope that prefix names (a new list), or nullptr with an exception.
PyObject* urisNamedBy(KruxWriter* self, PyObject* prefix) noexcept {
    Ref<> found = steal(PyList_New(0));
    if (!found) return nullptr;
    PyObject* uris = PyDict_GetItemWithError(self->prefixUris, prefix);  // borrowed
    if (!uris) return PyErr_Occurred() ? nullptr : found.release();
    Py_ssize_t pos = 0;
    PyObject *uri, *flag;
    while (PyDict_Next(uris, &pos, &uri, &flag))
        if (flag == Py_True && PyList_Append(found.get(), uri) < 0) return nullptr;
    return found.release();
}

// Brings the scope from the parent's to the element's for the namespaces it declares, noting each change
// in a new undo log: (undo log, new declarations), or nullptr with an exception (the scope unchanged).
PyObject* collectNamespaces(KruxWriter* self, PyObject* declared) noexcept {
    Ref<> undo = steal(PyList_New(0));
    Ref<> declarations = steal(PyList_New(0));
    if (!undo || !declarations) return nullptr;
    if (PyDict_GET_SIZE(declared) == 0) return PyTuple_Pack(2, undo.get(), declarations.get());
    Ref<> empty = steal(PyBytes_FromStringAndSize("", 0));
    Ref<> xmlns = steal(PyBytes_FromString("xmlns"));
    if (!empty || !xmlns) return nullptr;
    auto failed = [&]() noexcept -> PyObject* {
        SavedError held;
        (void)scopeUndo(self, undo.get());
        return nullptr;
    };
    // a prefix (or the default namespace) that the element binds anew no longer serves the parent's URIs
    Ref<> hidden = steal(PyList_New(0));
    if (!hidden) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *uri, *prefix;
    while (PyDict_Next(declared, &pos, &uri, &prefix)) {
        Ref<> named = steal(urisNamedBy(self, prefix));
        if (!named) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(named.get()); ++i) {
            int mine = PyDict_Contains(declared, PyList_GET_ITEM(named.get(), i));
            if (mine < 0 || (!mine && PyList_Append(hidden.get(), PyList_GET_ITEM(named.get(), i)) < 0))
                return nullptr;
        }
    }
    pos = 0;
    while (PyDict_Next(declared, &pos, &uri, &prefix)) {
        if (std::strcmp(PyBytes_AS_STRING(uri), kXmlNamespace) == 0) continue;  // bound without a declaration
        // a default namespace that the parent names by a prefix the element keeps stays named by it
        PyObject* inherited = scopeGet(self, uri);  // borrowed
        if (!inherited && PyErr_Occurred()) return failed();
        int keep = 0;
        if (prefix == Py_None && inherited && inherited != Py_None) {
            int rebound = 0;
            Py_ssize_t at = 0;
            PyObject *otherUri, *otherPrefix;
            while (!rebound && PyDict_Next(declared, &at, &otherUri, &otherPrefix))
                rebound = otherPrefix != Py_None && PyObject_RichCompareBool(otherPrefix, inherited, Py_EQ);
            if (rebound < 0) return failed();
            keep = !rebound;
        }
        if (!keep && scopeSet(self, undo.get(), uri, prefix) < 0) return failed();
        bool undeclaration = prefix == Py_None && PyBytes_GET_SIZE(uri) == 0;  // xmlns=""
        if (prefix == Py_None && !undeclaration && scopeSet(self, undo.get(), Py_None, uri) < 0) return failed();
        Ref<> declaration = steal(prefix == Py_None ? PyTuple_Pack(3, empty.get(), xmlns.get(), uri)
                                                    : PyTuple_Pack(3, xmlns.get(), prefix, uri));
        if (!declaration || PyList_Append(declarations.get(), declaration.get()) < 0) return failed();
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hidden.get()); ++i)
        if (scopeSet(self, undo.get(), PyList_GET_ITEM(hidden.get(), i), hiddenMark()) < 0) return failed();
    Ref<> result = steal(PyTuple_Pack(2, undo.get(), declarations.get()));
    return result ? result.release() : failed();
}

// A prefix "ns<n>" that no URI in scope has (new reference), or nullptr with an exception. The element's
// own declarations are in scope already.
PyObject* freshPrefix(KruxWriter* self) noexcept {
    for (Py_ssize_t i = self->freshFrom;; self->freshFrom = ++i) {
        Ref<> candidate = steal(PyBytes_FromFormat("ns%zd", i));
        if (!candidate) return nullptr;
        PyObject* uris = PyDict_GetItemWithError(self->prefixUris, candidate.get());  // borrowed
        if (!uris && PyErr_Occurred()) return nullptr;
        bool taken = false;
        Py_ssize_t pos = 0;
        PyObject *uri, *flag;
        while (!taken && uris && PyDict_Next(uris, &pos, &uri, &flag)) taken = flag == Py_True;
        if (!taken) return candidate.release();
    }
}

// Whether the parent's scope has a default namespace: 1, 0, or -1 with an exception. The element's undo
// log keeps the parent's value when the element changed it.
int parentHasDefault(KruxWriter* self, PyObject* undo) noexcept {
    if (!PyList_GET_SIZE(self->elementStack)) return 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(undo); ++i) {
        PyObject* entry = PyList_GET_ITEM(undo, i);
        if (PyTuple_GET_ITEM(entry, 0) == Py_None) return isBinding(PyTuple_GET_ITEM(entry, 1));
    }
    PyObject* value = scopeGet(self, Py_None);
    return value ? 1 : PyErr_Occurred() ? -1 : 0;
}

// An element in no namespace where a default namespace is in force: the element undeclares it with
// xmlns="", and a default namespace it declares itself moves to a prefix of its own, as the tree
// serialiser writes such an element. 0, or -1 with an exception.
int leaveDefaultNamespace(KruxWriter* self, PyObject* undo, PyObject* declarations) noexcept {
    int inherited = parentHasDefault(self, undo);
    if (inherited < 0) return -1;
    Py_ssize_t own = -1;
    bool undeclared = false;  // the element declares xmlns="" itself
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(declarations); ++i) {
        PyObject* declaration = PyList_GET_ITEM(declarations, i);
        if (PyBytes_GET_SIZE(PyTuple_GET_ITEM(declaration, 0)) != 0) continue;
        if (PyBytes_GET_SIZE(PyTuple_GET_ITEM(declaration, 2)) == 0) undeclared = true;
        else own = i;
    }
    if (!inherited && own < 0) return 0;
    // no URI is the default namespace from here on
    Ref<> defaults = steal(urisNamedBy(self, Py_None));
    if (!defaults) return -1;
    PyObject* defaultUri = scopeGet(self, Py_None);
    if (!defaultUri && PyErr_Occurred()) return -1;
    if (defaultUri && scopeSet(self, undo, Py_None, hiddenMark()) < 0) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(defaults.get()); ++i)
        if (scopeSet(self, undo, PyList_GET_ITEM(defaults.get(), i), hiddenMark()) < 0) return -1;
    Ref<> xmlns = steal(PyBytes_FromString("xmlns"));
    if (!xmlns) return -1;
    if (own >= 0) {
        PyObject* ownUri = PyTuple_GET_ITEM(PyList_GET_ITEM(declarations, own), 2);
        Ref<> prefix = steal(freshPrefix(self));
        Ref<> declaration = prefix ? steal(PyTuple_Pack(3, xmlns.get(), prefix.get(), ownUri)) : Ref<>();
        if (!declaration || scopeSet(self, undo, ownUri, prefix.get()) < 0 ||
            PyList_SetItem(declarations, own, declaration.release()) < 0)
            return -1;
    }
    if (!inherited || undeclared) return 0;
    Ref<> empty = steal(PyBytes_FromStringAndSize("", 0));
    Ref<> undeclaration = empty ? steal(PyTuple_Pack(3, empty.get(), xmlns.get(), empty.get())) : Ref<>();
    return undeclaration ? PyList_Append(declarations, undeclaration.get()) : -1;
}

// The prefix for uri, declared on the element when none is in scope; its changes to the scope go to
// the element's undo log.
PyObject* findPrefix(KruxWriter* self, PyObject* uri, PyObject* undo, PyObject* declarations,
                     bool forAttribute) noexcept {
    if (uri == Py_None) {
        if (!forAttribute && leaveDefaultNamespace(self, undo, declarations) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // the XML namespace is bound to xml from the start, and may be bound to nothing else
    if (std::strcmp(PyBytes_AS_STRING(uri), kXmlNamespace) == 0) return PyBytes_FromString("xml");
    PyObject* known = scopeGet(self, uri);  // borrowed
    if (!known && PyErr_Occurred()) return nullptr;
    // an attribute in the default namespace needs a prefix of its own: unprefixed it would be in none
    if (known && !(forAttribute && known == Py_None)) return newRef(known);
    Ref<> candidate = steal(freshPrefix(self));
    Ref<> xmlns = steal(PyBytes_FromString("xmlns"));
    if (!candidate || !xmlns) return nullptr;
    Ref<> declaration = steal(PyTuple_Pack(3, xmlns.get(), candidate.get(), uri));
    if (!declaration || PyList_Append(declarations, declaration.get()) < 0) return nullptr;
    if (scopeSet(self, undo, uri, candidate.get()) < 0) return nullptr;
    return candidate.release();
}

int writeAttributesAndNamespaces(KruxWriter* self, PyObject* attributes, PyObject* undo,
                                 PyObject* declarations) noexcept {
    Ref<> prefixed;
    if (PyList_GET_SIZE(attributes)) {
        prefixed = steal(PyList_New(PyList_GET_SIZE(attributes)));
        if (!prefixed) return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attributes); ++i) {
            PyObject* item = PyList_GET_ITEM(attributes, i);
            Ref<> prefix = steal(self->ops->findPrefix(self, PyTuple_GET_ITEM(item, 0), undo, declarations, true));
            if (!prefix) return -1;
            PyObject* entry = PyTuple_Pack(3, prefix.get(), PyTuple_GET_ITEM(item, 1), PyTuple_GET_ITEM(item, 2));
            if (!entry) return -1;
            PyList_SET_ITEM(prefixed.get(), i, entry);
        }
    }
    if (PyList_GET_SIZE(declarations)) {
        if (PyList_Sort(declarations) < 0) return -1;
        if (self->ops->writeAttributesList(self, declarations) < 0) return -1;
    }
    if (prefixed && self->ops->writeAttributesList(self, prefixed.get()) < 0) return -1;
    return 0;
}

// A namespace binding that XML allows (prefix None for the default namespace): the xml prefix and the XML
// namespace belong to each other, and xmlns is no prefix. 1 for the xml binding itself (nothing to
// declare), 0 for any other allowed one, -1 with ValueError.
int checkBinding(PyObject* uri, PyObject* prefix) noexcept {
    bool xmlUri = std::strcmp(PyBytes_AS_STRING(uri), kXmlNamespace) == 0;
    bool xmlPrefix = prefix != Py_None && std::strcmp(PyBytes_AS_STRING(prefix), "xml") == 0;
    if (prefix != Py_None && std::strcmp(PyBytes_AS_STRING(prefix), "xmlns") == 0) {
        Ref<> text = steal(PyUnicode_FromString("xmlns"));
        if (text) PyErr_Format(PyExc_ValueError, msg::kInvalidPrefix, text.get());
        return -1;
    }
    if (xmlUri != xmlPrefix) {
        PyErr_SetString(PyExc_ValueError, msg::kXmlPrefix);
        return -1;
    }
    return xmlUri ? 1 : 0;
}

// Checks an element configuration made elsewhere than element(): everything that reaches the output
// unescaped must be a name.
int checkElementConfig(KruxWriter* self, PyObject* config) noexcept {
    if (!PyTuple_Check(config) || PyTuple_GET_SIZE(config) != 4) {
        PyErr_SetString(PyExc_TypeError, msg::kBadConfig);
        return -1;
    }
    PyObject* uri = PyTuple_GET_ITEM(config, 0);
    PyObject* name = PyTuple_GET_ITEM(config, 1);
    PyObject* attributes = PyTuple_GET_ITEM(config, 2);
    PyObject* declared = PyTuple_GET_ITEM(config, 3);
    if ((uri != Py_None && !PyBytes_Check(uri)) || !PyBytes_Check(name) || !PyList_Check(attributes) ||
        !PyDict_Check(declared)) {
        PyErr_SetString(PyExc_TypeError, msg::kBadConfig);
        return -1;
    }
    bool html = self->method == kMethodHtml;
    if ((html ? htmlTagValidOrRaise(name) : tagValidOrRaise(name)) < 0) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attributes); ++i) {
        PyObject* item = PyList_GET_ITEM(attributes, i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3 ||
            (PyTuple_GET_ITEM(item, 0) != Py_None && !PyBytes_Check(PyTuple_GET_ITEM(item, 0))) ||
            !PyBytes_Check(PyTuple_GET_ITEM(item, 1)) || !PyBytes_Check(PyTuple_GET_ITEM(item, 2))) {
            PyErr_SetString(PyExc_TypeError, msg::kBadConfig);
            return -1;
        }
        PyObject* attributeName = PyTuple_GET_ITEM(item, 1);
        if ((html ? htmlAttributeValidOrRaise(attributeName) : attributeValidOrRaise(attributeName)) < 0) return -1;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *prefix;
    while (PyDict_Next(declared, &pos, &key, &prefix)) {
        if (!PyBytes_Check(key) || (prefix != Py_None && !PyBytes_Check(prefix))) {
            PyErr_SetString(PyExc_TypeError, msg::kBadConfig);
            return -1;
        }
        if (prefix != Py_None && prefixValidOrRaise(prefix) < 0) return -1;
        if (checkBinding(key, prefix) < 0) return -1;
    }
    return 0;
}

// Drops what an operation staged before it failed.
void discardPiece(KruxWriter* self) noexcept {
    xmlBufShrink(self->staging->buffer, xmlBufUse(self->staging->buffer));
    self->staging->error = 0;
}

int writeStartElement(KruxWriter* self, PyObject* config) noexcept {
    if (self->state == kWriterDone) return raiseSyntaxError(msg::kTrailingElement);
    if (checkElementConfig(self, config) < 0) return -1;
    Busy busy(self);
    if (busy.enter() < 0) return -1;
    PyObject* uri = PyTuple_GET_ITEM(config, 0);
    PyObject* name = PyTuple_GET_ITEM(config, 1);
    Ref<> collected = steal(self->ops->collectNamespaces(self, PyTuple_GET_ITEM(config, 3)));
    if (!collected) return -1;
    PyObject* undo = PyTuple_GET_ITEM(collected.get(), 0);
    PyObject* declarations = PyTuple_GET_ITEM(collected.get(), 1);
    // an element that does not open gives the scope back as its parent had it
    auto failed = [&]() noexcept -> int {
        SavedError held;
        (void)scopeUndo(self, undo);
        return -1;
    };
    Ref<> prefix = steal(self->ops->findPrefix(self, uri, undo, declarations, false));
    if (!prefix) return failed();
    xmlOutputBuffer* buf = self->staging;
    writeLiteral(buf, "<");
    if (self->ops->writeQname(self, name, prefix.get()) < 0 ||
        self->ops->writeAttributesAndNamespaces(self, PyTuple_GET_ITEM(config, 2), undo, declarations) < 0) {
        discardPiece(self);
        return failed();
    }
    writeLiteral(buf, ">");
    if (finishPiece(self) < 0) return failed();
    Ref<> record = steal(PyTuple_Pack(4, uri, name, prefix.get(), undo));
    if (!record || PyList_Append(self->elementStack, record.get()) < 0) return failed();
    self->state = kWriterInElement;
    return 0;
}


int writeEndElement(KruxWriter* self, PyObject* config) noexcept {
    if (self->state != kWriterInElement) return raiseSyntaxError(msg::kNotInElement);
    Py_ssize_t n = PyList_GET_SIZE(self->elementStack);
    if (!n || !PyTuple_Check(config) || PyTuple_GET_SIZE(config) < 2) return raiseSyntaxError(msg::kInconsistentExit);
    PyObject* record = PyList_GET_ITEM(self->elementStack, n - 1);
    for (Py_ssize_t i = 0; i < 2; ++i) {
        int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(record, i), PyTuple_GET_ITEM(config, i), Py_EQ);
        if (same < 0) return -1;
        if (!same) return raiseSyntaxError(msg::kInconsistentExit);
    }
    Busy busy(self);
    if (busy.enter() < 0) return -1;
    bool failed = self->outputBuffer->error != 0;
    Ref<> popped = borrow(record);
    if (PyList_SetSlice(self->elementStack, n - 1, n, nullptr) < 0) return -1;
    if (scopeUndo(self, PyTuple_GET_ITEM(popped.get(), 3)) < 0) return -1;
    if (!failed) {
        writeLiteral(self->staging, "</");
        self->ops->writeQname(self, PyTuple_GET_ITEM(popped.get(), 1), PyTuple_GET_ITEM(popped.get(), 2));
        writeLiteral(self->staging, ">");
    }
    if (n == 1) self->state = kWriterDone;
    return failed ? 0 : finishPiece(self);
}

int handleError(KruxWriter* self, int code) noexcept {
    if (self->target != Py_None) {
        auto* writer = reinterpret_cast<KruxFilelikeWriter*>(self->target);
        auto* context = reinterpret_cast<KruxExceptionContext*>(writer->exceptionContext);
        if (context->ops->raiseIfStored(context) < 0) return -1;
    }
    if (!code) return 0;
    raiseSerialisationError(code);
    return -1;
}

// Closes the output buffer without any check: what libxml2 still holds goes out, the channel closes.
// Returns the error code of the output (0 when it all went well).
int closeBuffer(KruxWriter* self) noexcept {
    xmlOutputBuffer* buf = self->outputBuffer;
    self->outputBuffer = nullptr;
    // the last bytes leave in this flush, so that a failure there is reported; the close then only
    // closes the channel (no second, empty write)
    if (xmlBufUse(buf->buffer)) xmlOutputBufferFlush(buf);
    int code = buf->error;
    buf->writecallback = nullptr;
    int closed = xmlOutputBufferClose(buf);
    if (!code && closed == -1) code = -1;
    if (self->staging) {
        xmlOutputBufferClose(self->staging);
        self->staging = nullptr;
    }
    return code;
}

int closeWriter(KruxWriter* self, bool raiseOnError) noexcept {
    if (!self->outputBuffer) return 0;
    if (raiseOnError) {
        if (self->state < kWriterInElement) return raiseSyntaxError(msg::kNoContent);
        if (PyList_GET_SIZE(self->elementStack)) return raiseSyntaxError(msg::kPendingTags);
    }
    Busy busy(self);
    if (busy.enter() < 0) return -1;
    int code = closeBuffer(self);
    self->state = kWriterDone;
    if (PyList_SetSlice(self->elementStack, 0, PyList_GET_SIZE(self->elementStack), nullptr) < 0) return -1;
    PyDict_Clear(self->scope);
    PyDict_Clear(self->prefixUris);
    self->freshFrom = 0;
    if (!raiseOnError) {
        // a silent close forgets what the output raised
        if (self->target != Py_None) {
            auto* writer = reinterpret_cast<KruxFilelikeWriter*>(self->target);
            auto* context = reinterpret_cast<KruxExceptionContext*>(writer->exceptionContext);
            context->ops->clear(context);
        }
        return 0;
    }
    return self->ops->handleError(self, code);
}

constexpr IncrementalFileWriterOps writerOps = {
    writeQname,       writeStartElement,  writeAttributesAndNamespaces, writeAttributesList, writeEndElement,
    findPrefix,       collectNamespaces,  closeWriter,                  handleError,
};

// ---- content ----------------------------------------------------------------------------------------

// Text goes out as itself inside an HTML script or style element.
bool inRawTextElement(KruxWriter* self, int method) noexcept {
    if (method != kMethodHtml) return false;
    Py_ssize_t n = PyList_GET_SIZE(self->elementStack);
    if (!n) return false;
    PyObject* record = PyList_GET_ITEM(self->elementStack, n - 1);
    PyObject* uri = PyTuple_GET_ITEM(record, 0);
    if (uri != Py_None && std::strcmp(PyBytes_AS_STRING(uri), kXhtmlNamespace) != 0) return false;
    const char* name = PyBytes_AS_STRING(PyTuple_GET_ITEM(record, 1));
    return std::strcmp(name, "script") == 0 || std::strcmp(name, "style") == 0;
}

// Text content escaped by libxml2, in pieces its int lengths can hold.
void writeEscapedText(xmlOutputBuffer* buf, const char* data, size_t size) noexcept {
    if (size <= kPiece) {
        noteWrite(buf, xmlOutputBufferWriteEscape(buf, reinterpret_cast<const xmlChar*>(data), nullptr));
        return;
    }
    char* piece = static_cast<char*>(PyMem_RawMalloc(kPiece + 4));
    if (!piece) {
        buf->error = XML_ERR_NO_MEMORY;
        return;
    }
    // loop invariant: data[0, offset) went to the buffer; pieces end on character boundaries
    for (size_t offset = 0; offset < size && !buf->error;) {
        size_t length = size - offset < kPiece ? size - offset : kPiece;
        while (offset + length < size && (static_cast<unsigned char>(data[offset + length]) & 0xC0) == 0x80) --length;
        std::memcpy(piece, data + offset, length);
        piece[length] = 0;
        noteWrite(buf, xmlOutputBufferWriteEscape(buf, reinterpret_cast<const xmlChar*>(piece), nullptr));
        offset += length;
    }
    PyMem_RawFree(piece);
}

void writeCdataString(xmlOutputBuffer* buf, const char* data, size_t size) noexcept {
    size_t start = 0;
    // loop invariant: data[0, start) went out in closed sections; a run of "]" is followed by ">" at i
    for (size_t i = 0; i < size;) {
        if (data[i] != ']') {
            ++i;
            continue;
        }
        size_t run = i;
        while (run < size && data[run] == ']') ++run;
        if (run - i >= 2 && run < size && data[run] == '>') {
            writeLiteral(buf, "<![CDATA[");
            writeBytes(buf, data + start, run - start);
            writeLiteral(buf, "]]>");
            start = run;
        }
        i = run;
    }
    writeLiteral(buf, "<![CDATA[");
    writeBytes(buf, data + start, size - start);
    writeLiteral(buf, "]]>");
}

// The subtree (and tail) of an element proxy into the staging buffer. It is read with the GIL held and no
// Python code runs meanwhile; the document guard keeps other threads' exclusive changes out.
int writeNode(KruxWriter* self, KruxElement* element, int method, bool prettyPrint, bool withTail) noexcept {
    // unprefixed names of the subtree that are in no namespace must not fall into the writer's default one
    int inDefault = 0;
    if (method == kMethodXml && PyList_GET_SIZE(self->elementStack)) {
        inDefault = scopeGet(self, Py_None) != nullptr;
        if (!inDefault && PyErr_Occurred()) return -1;
    }
    DocumentRead reading;
    if (reading.enterFor(element) < 0) return -1;
    xmlNode* node = element->node;
    xmlDoc* own = node->doc;
    // the output has no DOCTYPE that declares what kept entity references name: they are written as their text,
    // from a private copy (a reference to an entity declared nowhere, or to one whose text is unknown, such as an
    // external entity never loaded, is written as it stands, as tostring() writes it)
    bool declares = own && (own->intSubset || own->extSubset || element->document->retiredSubsets);
    if (!declares || !holdsEntityReferences(node)) {
        serialiseNodeToBuffer(self->staging, node, self->output.declared, nullptr, method, false, false, prettyPrint,
                              withTail, 0, true, inDefault);
        return 0;
    }
    xmlDoc* copyDoc = copyDocWhole(own, 0);
    if (!copyDoc) return raiseNoMemory(), -1;
    struct DocGuard {
        xmlDoc* doc;
        ~DocGuard() { freeXmlDoc(doc); }
    } guard{copyDoc};
    xmlNode* copy = copyNodeWhole(node, copyDoc, 1);
    if (!copy) return raiseNoMemory(), -1;
    xmlAddChild(reinterpret_cast<xmlNode*>(copyDoc), copy);
    for (xmlNode* tail = withTail ? node->next : nullptr; tail && isTextNode(tail); tail = tail->next) {
        xmlNode* text = copyNodeWhole(tail, copyDoc, 1);
        if (!text) return raiseNoMemory(), -1;
        xmlAddChild(reinterpret_cast<xmlNode*>(copyDoc), text);  // (may merge text into the one before)
    }
    if (expandEntityReferences(copy, own, node, true) < 0) {
        if (!PyErr_ExceptionMatches(errorsState.c14nError)) return -1;
        Ref<> raised = steal(compat::fetchRaised());
        Ref<> text = steal(PyObject_Str(raised.get()));
        const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (message) raiseKruxError(errorsState.serialisationError, message);
        return -1;
    }
    serialiseNodeToBuffer(self->staging, copy, self->output.declared, nullptr, method, false, false, prettyPrint,
                          withTail, 0, true, inDefault);
    return 0;
}

// One value of write(); -1 with an exception (the values before it stay written).
int writeValue(KruxWriter* self, PyObject* value, int method, bool prettyPrint, bool withTail) noexcept {
    if (PyUnicode_Check(value) || PyBytes_Check(value)) {
        if (self->state != kWriterInElement) {
            bool refuse = self->state == kWriterDone;
            if (!refuse) {
                Ref<> stripped = steal(PyObject_CallMethod(value, "strip", nullptr));
                if (!stripped) return -1;
                int nonBlank = PyObject_IsTrue(stripped.get());
                if (nonBlank < 0) return -1;
                refuse = nonBlank != 0;
            }
            if (refuse) return raiseSyntaxError(msg::kNotInElement);
        }
        Ref<> bytes = steal(utf8(value));
        if (!bytes) return -1;
        size_t size = static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()));
        if (!size) return 0;
        bool raw = inRawTextElement(self, method);
        if (raw) writeBytes(self->staging, PyBytes_AS_STRING(bytes.get()), size);
        else writeEscapedText(self->staging, PyBytes_AS_STRING(bytes.get()), size);
        return finishPiece(self, raw);
    }
    if (isCData(value)) {
        if (self->state == kWriterDone) return raiseSyntaxError(msg::kNotInElement);
        PyObject* data = reinterpret_cast<KruxCData*>(value)->utf8Data;
        if (!PyBytes_Check(data)) {
            PyErr_Format(PyExc_TypeError, msg::kInvalidInput, reinterpret_cast<PyObject*>(Py_TYPE(value)));
            return -1;
        }
        writeCdataString(self->staging, PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data)));
        return finishPiece(self);
    }
    if (isElement(value) && reinterpret_cast<KruxElement*>(value)->node) {
        if (self->state == kWriterDone) return raiseSyntaxError(msg::kTrailingElement);
        auto* element = reinterpret_cast<KruxElement*>(value);
        if (writeNode(self, element, method, prettyPrint, withTail) < 0) return -1;
        if (finishPiece(self) < 0) return -1;
        if (element->node->type == XML_ELEMENT_NODE && PyList_GET_SIZE(self->elementStack) == 0)
            self->state = kWriterDone;
        return 0;
    }
    if (value == Py_None) return 0;
    Ref<> typeText = steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(value))));
    if (!typeText) return -1;
    PyErr_Format(PyExc_TypeError, msg::kInvalidInput, typeText.get());
    return -1;
}

}  // namespace

// ---- Python methods -----------------------------------------------------------------------------------

PyObject* writerWriteDeclaration(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"version", "standalone", "doctype"};
    static constexpr Signature kSignature = signature("write_declaration", kNames, 3, 0);
    PyObject* v[3] = {Py_None, Py_None, Py_None};
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    KruxWriter* self = asWriter(op);
    if (!self->outputBuffer) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    if (self->method != kMethodXml) {
        raiseSyntaxError(msg::kOnlyXmlDeclarations);
        return nullptr;
    }
    if (self->state != kWriterStart) {
        raiseSyntaxError(msg::kDeclarationWritten);
        return nullptr;
    }
    Ref<> version = steal(utf8OrNone(v[0]));
    if (!version) return nullptr;
    Ref<> doctype = v[2] == Py_None ? none() : steal(doctypeBytes(v[2], false));
    if (!doctype) return nullptr;
    int standalone = -1;
    if (v[1] != Py_None) {
        int truth = PyObject_IsTrue(v[1]);
        if (truth < 0) return nullptr;
        standalone = truth;
    }
    Busy busy(self);
    if (busy.enter() < 0) return nullptr;
    const xmlChar* versionText =
        version.get() == Py_None ? nullptr : reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(version.get()));
    writeXmlDeclaration(self->staging, versionText, self->output.declared, standalone);
    if (doctype.get() != Py_None) {
        writePyBytes(self->staging, doctype.get());
        writeLiteral(self->staging, "\n");
    }
    if (commit(self) < 0) return nullptr;
    self->state = doctype.get() != Py_None ? kWriterDoctype : kWriterDeclared;
    flushIfUnbuffered(self);
    if (outputCheck(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* writerWriteDoctype(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"doctype"};
    static constexpr Signature kSignature = signature("write_doctype", kNames, 1, 1);
    PyObject* v[1] = {nullptr};
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    KruxWriter* self = asWriter(op);
    if (!self->outputBuffer) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    if (v[0] == Py_None) Py_RETURN_NONE;
    if (self->state >= kWriterDoctype) {
        raiseSyntaxError(msg::kDoctypeHere);
        return nullptr;
    }
    Ref<> doctype = steal(doctypeBytes(v[0], self->method == kMethodHtml));
    if (!doctype) return nullptr;
    Busy busy(self);
    if (busy.enter() < 0) return nullptr;
    writePyBytes(self->staging, doctype.get());
    writeLiteral(self->staging, "\n");
    if (commit(self) < 0) return nullptr;
    self->state = kWriterDoctype;
    flushIfUnbuffered(self);
    if (outputCheck(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* writerWrite(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"with_tail", "pretty_print", "method"};
    static constexpr Signature kSignature = signature("write", kNames, 0, 0);
    PyObject* v[3] = {Py_True, Py_False, Py_None};
    // the values are all positional; the keywords follow them in the vector
    if (parseArguments(kSignature, args + nargs, 0, kwnames, v) < 0) return nullptr;
    KruxWriter* self = asWriter(op);
    if (!self->outputBuffer) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    int withTail, prettyPrint;
    if (truthArgument(v[0], &withTail) < 0 || truthArgument(v[1], &prettyPrint) < 0) return nullptr;
    int method = self->method;
    if (v[2] != Py_None && (method = findOutputMethod(v[2])) < 0) return nullptr;
    Busy busy(self);
    if (busy.enter() < 0) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        if (writeValue(self, args[i], method, prettyPrint != 0, withTail != 0) < 0) return nullptr;
    }
    if (!self->buffered) {
        flushIfUnbuffered(self);
        if (outputCheck(self) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* writerFlush(PyObject* op, PyObject*) noexcept {
    KruxWriter* self = asWriter(op);
    Busy busy(self);
    if (busy.enter() < 0) return nullptr;
    if (xmlBufUse(self->outputBuffer->buffer)) xmlOutputBufferFlush(self->outputBuffer);
    if (outputCheck(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

namespace {

// The attribute (uri, name, value) of one name and value; nullptr with an exception.
PyObject* attributeEntry(PyObject* name, PyObject* value) noexcept {
    PyObject *uri, *local;
    if (splitNsTag(name, &uri, &local) < 0) return nullptr;
    Ref<> uriRef = steal(uri), localRef = steal(local);
    Ref<> valueBytes = steal(utf8(value));
    if (!valueBytes) return nullptr;
    return PyTuple_Pack(3, uri, local, valueBytes.get());
}

// A name given twice (as text and as bytes, say) keeps its last value, at its last place.
int dropRepeatedAttributes(PyObject* attributes) noexcept {
    Py_ssize_t n = PyList_GET_SIZE(attributes);
    if (n < 2) return 0;
    Ref<> last = steal(PyDict_New());
    if (!last) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(attributes, i);
        Ref<> key = steal(PyTuple_GetSlice(item, 0, 2));
        Ref<> index = steal(PyLong_FromSsize_t(i));
        if (!key || !index || PyDict_SetItem(last.get(), key.get(), index.get()) < 0) return -1;
    }
    if (PyDict_GET_SIZE(last.get()) == n) return 0;
    // loop invariant: attributes[0, kept) are the entries that are last of their name among [0, i)
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(attributes, i);
        Ref<> key = steal(PyTuple_GetSlice(item, 0, 2));
        if (!key) return -1;
        PyObject* index = PyDict_GetItemWithError(last.get(), key.get());  // borrowed
        if (!index) return -1;
        if (PyLong_AsSsize_t(index) != i) continue;
        Ref<> keep = borrow(item);
        if (PyList_SetItem(attributes, kept++, keep.release()) < 0) return -1;
    }
    return PyList_SetSlice(attributes, kept, n, nullptr);
}

// A new element context for the writer (the constructor's work without its argument parsing).
PyObject* newFileWriterElement(KruxWriter* writer, PyObject* config, int method) noexcept;

}  // namespace

PyObject* writerElement(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"tag", "attrib", "nsmap", "method"};
    static constexpr Signature kSignature = signature("element", kNames, 4, 1);
    PyObject* v[4] = {nullptr, Py_None, Py_None, Py_None};
    Ref<> extra;
    if (parseArguments(kSignature, args, nargs, kwnames, v, &extra) < 0) return nullptr;
    KruxWriter* self = asWriter(op);
    if (!self->outputBuffer) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    Ref<> attributes = steal(PyList_New(0));
    if (!attributes) return nullptr;
    if (v[1] != Py_None) {
        Ref<> items = steal(iterAttrib(v[1]));
        if (!items) return nullptr;
        while (Ref<> pair = steal(PyIter_Next(items.get()))) {
            Ref<> seq = steal(PySequence_Tuple(pair.get()));
            if (!seq) return nullptr;
            PyObject *name, *value;
            if (!PyArg_ParseTuple(seq.get(), "OO", &name, &value)) return nullptr;
            if (extra) {
                int given = PyDict_Contains(extra.get(), name);
                if (given < 0) return nullptr;
                if (given) continue;
            }
            Ref<> entry = steal(attributeEntry(name, value));
            if (!entry || PyList_Append(attributes.get(), entry.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    if (extra) {
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(extra.get(), &pos, &name, &value)) {
            Ref<> entry = steal(attributeEntry(name, value));
            if (!entry || PyList_Append(attributes.get(), entry.get()) < 0) return nullptr;
        }
    }
    if (dropRepeatedAttributes(attributes.get()) < 0) return nullptr;
    Ref<> declared = steal(PyDict_New());
    if (!declared) return nullptr;
    int hasNsmap = PyObject_IsTrue(v[2]);
    if (hasNsmap < 0) return nullptr;
    if (hasNsmap) {
        Ref<> it = steal(compat::iterItems(v[2]));
        if (!it) return nullptr;
        while (Ref<> pair = steal(PyIter_Next(it.get()))) {
            Ref<> seq = steal(PySequence_Tuple(pair.get()));
            if (!seq) return nullptr;
            PyObject *prefix, *uri;
            if (!PyArg_ParseTuple(seq.get(), "OO", &prefix, &uri)) return nullptr;
            Ref<> prefixBytes = none();
            if (prefix != Py_None) {
                prefixBytes = steal(utf8(prefix));
                if (!prefixBytes || prefixValidOrRaise(prefixBytes.get()) < 0) return nullptr;
            }
            Ref<> uriBytes = steal(utf8(uri));
            if (!uriBytes || checkBinding(uriBytes.get(), prefixBytes.get()) < 0 ||
                PyDict_SetItem(declared.get(), uriBytes.get(), prefixBytes.get()) < 0)
                return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    PyObject *uri, *local;
    if (splitNsTag(v[0], &uri, &local) < 0) return nullptr;
    Ref<> uriRef = steal(uri), localRef = steal(local);
    int method = self->method;
    if (v[3] != Py_None && (method = findOutputMethod(v[3])) < 0) return nullptr;
    Ref<> config = steal(PyTuple_Pack(4, uri, local, attributes.get(), declared.get()));
    if (!config) return nullptr;
    return newFileWriterElement(self, config.get(), method);
}

PyObject* writerMethod(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"method"};
    static constexpr Signature kSignature = signature("method", kNames, 1, 1);
    PyObject* v[1] = {nullptr};
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    KruxWriter* self = asWriter(op);
    if (!self->outputBuffer) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    int method = self->method;
    if (v[0] != Py_None && (method = findOutputMethod(v[0])) < 0) return nullptr;
    Ref<> code = steal(PyLong_FromLong(method));
    if (!code) return nullptr;
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&KruxMethodChangerType), op, code.get(), nullptr);
}

// ---- _IncrementalFileWriter: the type -------------------------------------------------------------------

namespace {

PyObject* writerNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxWriter*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &writerOps;
    self->encoding = newRef(Py_None);
    self->target = newRef(Py_None);
    self->elementStack = PyList_New(0);
    self->scope = PyDict_New();
    self->prefixUris = PyDict_New();
    if (!self->elementStack || !self->scope || !self->prefixUris) {
        Py_DECREF(self);
        return nullptr;
    }
    self->output = OutputEncoding{OutputKind::kUtf8, true, true, "utf-8", "UTF-8"};
    self->continued = self->output;
    return reinterpret_cast<PyObject*>(self);
}

// Closes what is still open, keeping any pending exception and ignoring the output's errors.
void closeSilently(KruxWriter* self) noexcept {
    if (!self->outputBuffer && !self->staging) return;
    SavedError held;
    if (self->outputBuffer) {
        closeBuffer(self);
        if (self->target && self->target != Py_None) {
            auto* writer = reinterpret_cast<KruxFilelikeWriter*>(self->target);
            auto* context = reinterpret_cast<KruxExceptionContext*>(writer->exceptionContext);
            if (PyObject_TypeCheck(writer->exceptionContext, &KruxExceptionContextType)) context->ops->clear(context);
        }
    }
    if (self->staging) {
        xmlOutputBufferClose(self->staging);
        self->staging = nullptr;
    }
}

void writerFinalize(PyObject* op) noexcept { closeSilently(asWriter(op)); }

int writerTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxWriter* self = asWriter(op);
    Py_VISIT(self->encoding);
    Py_VISIT(self->target);
    Py_VISIT(self->elementStack);
    Py_VISIT(self->scope);
    Py_VISIT(self->prefixUris);
    return 0;
}

int writerClear(PyObject* op) noexcept {
    KruxWriter* self = asWriter(op);
    closeSilently(self);  // the buffer calls back into target: close it before target goes
    Py_CLEAR(self->encoding);
    self->encodingCstr = nullptr;
    Py_CLEAR(self->target);
    Py_CLEAR(self->elementStack);
    Py_CLEAR(self->scope);
    Py_CLEAR(self->prefixUris);
    return 0;
}

void writerDealloc(PyObject* op) noexcept {
    if (PyObject_CallFinalizerFromDealloc(op) < 0) return;  // resurrected
    PyObject_GC_UnTrack(op);
    writerClear(op);
    Py_TYPE(op)->tp_free(op);
}

// Sets the writer up over outfile; -1 with an exception (the writer then has no output).
int writerSetUp(KruxWriter* self, PyObject* outfile, PyObject* encoding, int compresslevel, bool close,
                bool buffered, int method) noexcept {
    if (encoding != Py_None && !PyBytes_CheckExact(encoding)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "encoding", "bytes", Py_TYPE(encoding)->tp_name);
        return -1;
    }
    closeSilently(self);
    self->state = kWriterStart;
    Ref<> stack = steal(PyList_New(0));
    Ref<> scope = steal(PyDict_New());
    Ref<> prefixUris = steal(PyDict_New());
    if (!stack || !scope || !prefixUris) return -1;
    Py_XSETREF(self->elementStack, stack.release());
    Py_XSETREF(self->scope, scope.release());
    Py_XSETREF(self->prefixUris, prefixUris.release());
    self->freshFrom = 0;
    Ref<> name = encoding == Py_None ? steal(PyBytes_FromString("ASCII")) : borrow(encoding);
    if (!name) return -1;
    OutputEncoding output;
    if (resolveOutputEncoding(PyBytes_AS_STRING(name.get()), &output) < 0) return -1;
    self->encodingCstr = PyBytes_AS_STRING(name.get());
    Py_XSETREF(self->encoding, name.release());
    self->buffered = buffered;
    xmlOutputBuffer* buf = nullptr;
    Ref<> target = steal(openOutputBuffer(outfile, nullptr, compresslevel, &buf, close));
    if (!target) return -1;
    xmlOutputBuffer* staging = xmlAllocOutputBuffer(nullptr);
    if (!staging) {
        xmlOutputBufferClose(buf);
        raiseNoMemory();
        return -1;
    }
    Py_XSETREF(self->target, target.release());
    self->outputBuffer = buf;
    self->staging = staging;
    self->output = output;
    self->continued = continuationOf(output);
    self->wroteBytes = 0;
    self->method = method;
    return 0;
}

int writerInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"outfile", "encoding", "compresslevel", "close", "buffered", "method"};
    PyObject* v[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (parseTupleArguments(signature("_IncrementalFileWriter", keywords, 6, 6), args, kwargs, v) < 0) return -1;
    PyObject *outfile = v[0], *encoding = v[1], *level = v[2], *close = v[3], *buffered = v[4], *method = v[5];
    int compresslevel, closeFlag, bufferedFlag, methodCode;
    if (intArgument(level, &compresslevel) < 0 || truthArgument(close, &closeFlag) < 0 || truthArgument(buffered, &bufferedFlag) < 0 ||
        intArgument(method, &methodCode) < 0)
        return -1;
    if (asWriter(op)->busy) {
        PyErr_SetString(PyExc_RuntimeError, msg::kBusy);
        return -1;
    }
    return writerSetUp(asWriter(op), outfile, encoding, compresslevel, closeFlag, bufferedFlag, methodCode);
}

PyMethodDef writerMethods[] = {
    {"write_declaration", asCFunction(writerWriteDeclaration), METH_FASTCALL | METH_KEYWORDS,
     "write_declaration($self, version=None, standalone=None, doctype=None)\n--\n\n"
     "Writes the XML declaration (version 1.0 unless given, the output encoding, standalone when not\n"
     "None), then the doctype text when given.  Only first, and only under the xml method."},
    {"write_doctype", asCFunction(writerWriteDoctype), METH_FASTCALL | METH_KEYWORDS,
     "write_doctype($self, doctype)\n--\n\n"
     "Writes a document type declaration as given, before the root element.  None writes nothing;\n"
     "a text that is not one document type declaration is refused with ValueError."},
    {"method", asCFunction(writerMethod), METH_FASTCALL | METH_KEYWORDS,
     "method($self, method)\n--\n\n"
     "A context manager under which the writer uses another output method (\"xml\", \"html\" or\n"
     "\"text\"; None keeps the current one) and after which it returns to the one it had."},
    {"element", asCFunction(writerElement), METH_FASTCALL | METH_KEYWORDS,
     "element($self, tag, attrib=None, nsmap=None, method=None, **_extra)\n--\n\n"
     "A context manager that writes the element's start tag when entered and its end tag when\n"
     "left.  Keyword arguments are further attributes; *nsmap* declares namespaces on the element;\n"
     "*method* is the output method inside it."},
    {"write", asCFunction(writerWrite), METH_FASTCALL | METH_KEYWORDS,
     "write($self, *args, with_tail=True, pretty_print=False, method=None)\n--\n\n"
     "Writes texts (escaped), CDATA sections and whole subtrees, in order.  *method* overrides the\n"
     "output method for these values."},
    {"flush", writerFlush, METH_NOARGS,
     "flush($self)\n--\n\nHands what the writer holds on to the file or file-like object."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject KruxIncrementalFileWriterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._IncrementalFileWriter",
    .tp_basicsize = sizeof(KruxWriter),
    .tp_dealloc = writerDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = writerTraverse,
    .tp_clear = writerClear,
    .tp_methods = writerMethods,
    .tp_init = writerInit,
    .tp_new = writerNew,
    .tp_finalize = writerFinalize,
};

PyObject* newIncrementalFileWriter(PyObject* outfile, PyObject* encoding, int compresslevel, bool close,
                                   bool buffered, int method) noexcept {
    Ref<> writer = steal(writerNew(&KruxIncrementalFileWriterType, nullptr, nullptr));
    if (!writer) return nullptr;
    if (writerSetUp(asWriter(writer.get()), outfile, encoding, compresslevel, close, buffered, method) < 0)
        return nullptr;
    return writer.release();
}

// ---- _FileWriterElement and _MethodChanger --------------------------------------------------------------

namespace {

struct KruxFileWriterElement {
    PyObject_HEAD
    PyObject* writer;         /// strong: _IncrementalFileWriter
    PyObject* elementConfig;  /// strong: (uri, name, attributes, declared namespaces)
    int newMethod;
    int oldMethod;
};

KruxFileWriterElement* asElementContext(PyObject* op) noexcept { return reinterpret_cast<KruxFileWriterElement*>(op); }
KruxMethodChanger* asMethodChanger(PyObject* op) noexcept { return reinterpret_cast<KruxMethodChanger*>(op); }

// The writer argument of the contexts; nullptr with TypeError.
KruxWriter* writerArgument(PyObject* writer) noexcept {
    if (!isWriter(writer)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "writer", "krux.arbo._IncrementalFileWriter",
                     Py_TYPE(writer)->tp_name);
        return nullptr;
    }
    return asWriter(writer);
}

// A context made with __new__ alone has no writer: it refuses to run.
KruxWriter* contextWriter(PyObject* writer) noexcept {
    if (!writer || !isWriter(writer)) {
        PyErr_SetString(PyExc_TypeError, msg::kBadConfig);
        return nullptr;
    }
    return asWriter(writer);
}

int elementContextInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"writer", "element_config", "method"};
    PyObject* v[3] = {nullptr, nullptr, nullptr};
    if (parseTupleArguments(signature("_FileWriterElement", keywords, 3, 3), args, kwargs, v) < 0) return -1;
    PyObject *writer = v[0], *config = v[1], *method = v[2];
    KruxWriter* w = writerArgument(writer);
    int code;
    if (!w || intArgument(method, &code) < 0) return -1;
    KruxFileWriterElement* self = asElementContext(op);
    Py_XSETREF(self->writer, newRef(writer));
    Py_XSETREF(self->elementConfig, newRef(config));
    self->newMethod = code;
    self->oldMethod = w->method;
    return 0;
}

PyObject* newFileWriterElement(KruxWriter* writer, PyObject* config, int method) noexcept {
    PyTypeObject* type = &KruxFileWriterElementType;
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxFileWriterElement* self = asElementContext(op);
    self->writer = newRef(reinterpret_cast<PyObject*>(writer));
    self->elementConfig = newRef(config);
    self->newMethod = method;
    self->oldMethod = writer->method;
    return op;
}

PyObject* elementContextEnter(PyObject* op, PyObject*) noexcept {
    KruxFileWriterElement* self = asElementContext(op);
    KruxWriter* writer = contextWriter(self->writer);
    if (!writer) return nullptr;
    Ref<> keep = borrow(self->writer);
    writer->method = self->newMethod;
    if (writer->ops->writeStartElement(writer, self->elementConfig) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* elementContextExit(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"exc_type", "exc_val", "exc_tb"};
    static constexpr Signature kSignature = signature("__exit__", kNames, 3, 3);
    PyObject* v[3];
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    KruxFileWriterElement* self = asElementContext(op);
    KruxWriter* writer = contextWriter(self->writer);
    if (!writer) return nullptr;
    Ref<> keep = borrow(self->writer);
    if (writer->ops->writeEndElement(writer, self->elementConfig) < 0) return nullptr;
    writer->method = self->oldMethod;
    Py_RETURN_NONE;
}

int elementContextTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asElementContext(op)->writer);
    Py_VISIT(asElementContext(op)->elementConfig);
    return 0;
}

int elementContextClear(PyObject* op) noexcept {
    Py_CLEAR(asElementContext(op)->writer);
    Py_CLEAR(asElementContext(op)->elementConfig);
    return 0;
}

PyMethodDef elementContextMethods[] = {
    {"__enter__", elementContextEnter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", asCFunction(elementContextExit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type, exc_val, exc_tb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

int methodChangerInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"writer", "method"};
    PyObject* v[2] = {nullptr, nullptr};
    if (parseTupleArguments(signature("_MethodChanger", keywords, 2, 2), args, kwargs, v) < 0) return -1;
    PyObject *writer = v[0], *method = v[1];
    KruxWriter* w = writerArgument(writer);
    int code;
    if (!w || intArgument(method, &code) < 0) return -1;
    KruxMethodChanger* self = asMethodChanger(op);
    Py_XSETREF(self->writer, newRef(writer));
    self->newMethod = code;
    self->oldMethod = w->method;
    self->entered = 0;
    self->exited = 0;
    return 0;
}

}  // namespace

PyObject* methodChangerEnter(PyObject* op, PyObject*) noexcept {
    KruxMethodChanger* self = asMethodChanger(op);
    KruxWriter* writer = contextWriter(self->writer);
    if (!writer) return nullptr;
    if (self->entered) {
        raiseSyntaxError(msg::kEnterTwice);
        return nullptr;
    }
    writer->method = self->newMethod;
    self->entered = 1;
    Py_RETURN_NONE;
}

PyObject* methodChangerExit(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"exc_type", "exc_val", "exc_tb"};
    static constexpr Signature kSignature = signature("__exit__", kNames, 3, 3);
    PyObject* v[3];
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    KruxMethodChanger* self = asMethodChanger(op);
    KruxWriter* writer = contextWriter(self->writer);
    if (!writer) return nullptr;
    if (self->exited) {
        raiseSyntaxError(msg::kExitTwice);
        return nullptr;
    }
    if (writer->method != self->newMethod) {
        raiseSyntaxError(msg::kMethodChanged);
        return nullptr;
    }
    writer->method = self->oldMethod;
    self->exited = 1;
    Py_RETURN_NONE;
}

namespace {

int methodChangerTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asMethodChanger(op)->writer);
    return 0;
}

int methodChangerClear(PyObject* op) noexcept {
    Py_CLEAR(asMethodChanger(op)->writer);
    return 0;
}

PyMethodDef methodChangerMethods[] = {
    {"__enter__", methodChangerEnter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", asCFunction(methodChangerExit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type, exc_val, exc_tb)\n--\n\n"},
    {"__aenter__", methodChangerAenter, METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", methodChangerAexit, METH_VARARGS, "__aexit__($self, *args)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject KruxFileWriterElementType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._FileWriterElement",
    .tp_basicsize = sizeof(KruxFileWriterElement),
    .tp_dealloc = gcDealloc<elementContextClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = elementContextTraverse,
    .tp_clear = elementContextClear,
    .tp_methods = elementContextMethods,
    .tp_init = elementContextInit,
    .tp_new = PyType_GenericNew,
};

PyTypeObject KruxMethodChangerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._MethodChanger",
    .tp_basicsize = sizeof(KruxMethodChanger),
    .tp_dealloc = gcDealloc<methodChangerClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = methodChangerTraverse,
    .tp_clear = methodChangerClear,
    .tp_methods = methodChangerMethods,
    .tp_init = methodChangerInit,
    .tp_new = PyType_GenericNew,
};

// ---- xmlfile and htmlfile -------------------------------------------------------------------------------

namespace {

KruxXmlFile* asXmlFile(PyObject* op) noexcept { return reinterpret_cast<KruxXmlFile*>(op); }

PyObject* xmlfileNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxXmlFile*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->outputFile = newRef(Py_None);
    self->encoding = newRef(Py_None);
    self->writer = newRef(Py_None);
    self->asyncWriter = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

int xmlfileInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"output_file", "encoding", "compression", "close", "buffered"};
    PyObject* v[5] = {nullptr, Py_None, Py_None, Py_False, Py_True};
    if (parseTupleArguments(signature("xmlfile", keywords, 5, 1), args, kwargs, v) < 0) return -1;
    PyObject *outputFile = v[0], *encoding = v[1], *compression = v[2], *close = v[3], *buffered = v[4];
    if (outputFile == Py_None) {
        PyErr_Format(PyExc_TypeError, msg::kMustNotBeNone, "output_file");
        return -1;
    }
    Ref<> encodingBytes = steal(utf8OrNone(encoding));
    if (!encodingBytes) return -1;
    int level = 0;
    int compress = PyObject_IsTrue(compression);
    if (compress < 0) return -1;
    if (compress) {
        Ref<> index = steal(PyNumber_Index(compression));
        if (!index || intArgument(index.get(), &level) < 0) return -1;
    }
    int closeFlag, bufferedFlag;
    if (truthArgument(close, &closeFlag) < 0 || truthArgument(buffered, &bufferedFlag) < 0) return -1;
    KruxXmlFile* self = asXmlFile(op);
    Py_XSETREF(self->outputFile, newRef(outputFile));
    Py_XSETREF(self->encoding, encodingBytes.release());
    self->compresslevel = level;
    self->close = closeFlag;
    self->buffered = bufferedFlag;
    self->method = kMethodXml;
    return 0;
}

int htmlfileInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    Ref<> super = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                     reinterpret_cast<PyObject*>(&KruxHtmlFileType), op, nullptr));
    Ref<> init = super ? steal(PyObject_GetAttrString(super.get(), "__init__")) : Ref<>();
    if (!init) return -1;
    Ref<> done = steal(PyObject_Call(init.get(), args, kwargs ? kwargs : nullptr));
    if (!done) return -1;
    asXmlFile(op)->method = kMethodHtml;
    return 0;
}

PyObject* xmlfileEnter(PyObject* op, PyObject*) noexcept {
    KruxXmlFile* self = asXmlFile(op);
    if (self->outputFile == Py_None && assertionsEnabled) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    Ref<> writer = steal(newIncrementalFileWriter(self->outputFile, self->encoding, self->compresslevel, self->close,
                                                  self->buffered, self->method));
    if (!writer) return nullptr;
    Py_SETREF(self->writer, newRef(writer.get()));
    return writer.release();
}

PyObject* xmlfileExit(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"exc_type", "exc_val", "exc_tb"};
    static constexpr Signature kSignature = signature("__exit__", kNames, 3, 3);
    PyObject* v[3];
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    KruxXmlFile* self = asXmlFile(op);
    if (self->writer == Py_None) Py_RETURN_NONE;
    Ref<> writer = steal(self->writer);
    self->writer = newRef(Py_None);
    KruxWriter* w = asWriter(writer.get());
    if (w->ops->close(w, v[0] == Py_None) < 0) return nullptr;
    if (self->close) Py_SETREF(self->outputFile, newRef(Py_None));
    Py_RETURN_NONE;
}

int xmlfileTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxXmlFile* self = asXmlFile(op);
    Py_VISIT(self->outputFile);
    Py_VISIT(self->encoding);
    Py_VISIT(self->writer);
    Py_VISIT(self->asyncWriter);
    return 0;
}

int xmlfileClear(PyObject* op) noexcept {
    KruxXmlFile* self = asXmlFile(op);
    Py_CLEAR(self->outputFile);
    Py_CLEAR(self->encoding);
    Py_CLEAR(self->writer);
    Py_CLEAR(self->asyncWriter);
    return 0;
}

PyMethodDef xmlfileMethods[] = {
    {"__enter__", xmlfileEnter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", asCFunction(xmlfileExit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type, exc_val, exc_tb)\n--\n\n"},
    {"__aenter__", xmlfileAenter, METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", asCFunction(xmlfileAexit), METH_FASTCALL | METH_KEYWORDS,
     "__aexit__($self, exc_type, exc_val, exc_tb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject KruxXmlFileType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.xmlfile",
    .tp_basicsize = sizeof(KruxXmlFile),
    .tp_dealloc = gcDealloc<xmlfileClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "xmlfile(output_file, encoding=None, compression=None, close=False, buffered=True)\n--\n\n"
              "Incremental XML output: a with statement gives a writer that writes the declaration,\n"
              "the doctype, nested elements (with writer.element(tag): ...), text, CDATA and whole\n"
              "subtrees one after the other, without building the document in memory.\n\n"
              "*output_file* is a file name or path (opened and closed here) or an object with a\n"
              "write() method, which is closed on exit only when *close* is true.  *compression*\n"
              "is a gzip level.  With *buffered* false the output is flushed after every operation.\n"
              "An async with statement over an object with an asynchronous write() gives a writer\n"
              "whose operations are awaited.",
    .tp_traverse = xmlfileTraverse,
    .tp_clear = xmlfileClear,
    .tp_methods = xmlfileMethods,
    .tp_init = xmlfileInit,
    .tp_new = xmlfileNew,
};

PyTypeObject KruxHtmlFileType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.htmlfile",
    .tp_basicsize = sizeof(KruxXmlFile),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,  // the collector support comes from xmlfile
    .tp_doc = "htmlfile(output_file, encoding=None, compression=None, close=False, buffered=True)\n--\n\n"
              "A simple mechanism for incremental HTML serialisation.  Works the same as xmlfile.",
    .tp_init = htmlfileInit,
};

int readyXmlFileTypes(PyObject* module) noexcept {
    if (readyType(module, &KruxIncrementalFileWriterType, &writerOps, false) < 0) return -1;
    if (readyType(module, &KruxFileWriterElementType, nullptr, false) < 0) return -1;
    if (readyType(module, &KruxMethodChangerType, nullptr, false) < 0) return -1;
    if (readyType(module, &KruxXmlFileType, nullptr, true) < 0) return -1;
    KruxHtmlFileType.tp_base = &KruxXmlFileType;
    return readyType(module, &KruxHtmlFileType, nullptr, true);
}

}  // namespace krux
