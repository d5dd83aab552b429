// Parse entry points by kind of input, and reading from Python file-like objects.
#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>

#include <climits>
#include <cstring>

#include "core/args.h"
#include "arbo/tree/treehelpers.h"
#include "arbo/base/arbo_names.h"
#include "core/compat_python.h"
#include "arbo/base/startup.h"
#include "arbo/errors/nodepath.h"
#include "arbo/parse/parser_internal.h"
#include "arbo/tree/proxy.h"
#include "core/ref.h"
#include "core/slots.h"
#include "core/dicthold.h"

namespace krux {

namespace msg {
// Raised when read() returns something other than bytes or str, or when encoding a str result does
// not give bytes.
constexpr char kBadReadResult[] = "reading from file-like objects must return byte strings or unicode strings";
constexpr char kMustNotBeNone[] = "Argument '%.200s' must not be None";
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
// The %U takes the type name object that typeName builds for the rejected source.
constexpr char kCannotParse[] = "cannot parse from '%U'";
// Raised by parseMemoryDocument when a str source starts with an XML declaration that names an
// encoding: the text is already decoded, so the named encoding would not describe its bytes.
constexpr char kEncodingDeclaration[] =
    "Unicode strings with encoding declaration are not supported. Please use bytes input or XML fragments "
    "without declaration.";
// Reported as an IndexError for an empty buffer, with axis 0.
constexpr char kOutOfBounds[] = "Out of bounds on buffer access (axis %d)";
constexpr char kNotInitialised[] = "krux.arbo is not initialised";
constexpr char kEmbeddedNul[] = "embedded null byte";
constexpr char kBufferShape[] = "parsing requires a one-dimensional contiguous byte buffer";
}  // namespace msg

namespace {

// Inputs of 2**31 bytes or more do not fit the int length that parseDoc takes, so they are read
// through an io.BytesIO or io.StringIO stream instead. For example, 2,147,483,648 bytes goes the
// stream way and 2,147,483,647 bytes goes straight to parseDoc.
constexpr Py_ssize_t kMemoryLimit = static_cast<Py_ssize_t>(1) << 31;

// Matches an XML declaration at the start of the text that has an encoding pseudo-attribute. Group
// 1 is the declaration before the encoding, and group 2 is the closing "?>" with any blanks before
// it, or empty. A substitution that keeps both groups therefore drops only the encoding part.
constexpr char kEncodingDeclarationPattern[] = "^(<\\?xml[^>]+)\\s+encoding\\s*=\\s*[\"'][^\"']*[\"'](\\s*\\?>|)";
// One or more characters that are not allowed in a public id; used through its search method.
constexpr char kInvalidPubidCharsPattern[] = "[^ \\r\\na-zA-Z0-9\\-'()+,./:=?;!*#@$_%]+";

// Module-wide patterns and their bound methods. Each stays nullptr until its init function runs,
// and the accessors hand out borrowed references.
struct ParserInputState {
    PyObject* encodingDeclaration = nullptr;       // strong: the compiled encoding-declaration pattern
    PyObject* encodingDeclarationMatch = nullptr;  // strong: its match
    PyObject* encodingDeclarationSub = nullptr;    // strong: its sub
    PyObject* invalidPubidChars = nullptr;         // strong: search of the non-PubidChar pattern
} inputState;

// Compiled pattern of the re module with an optional flag name; nullptr with an exception.
PyObject* compilePattern(const char* pattern, const char* flagName) noexcept {
    PyObject* re = moduleRe();
    if (!re) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "re");
        return nullptr;
    }
    // With no flag name, the pattern is compiled with default flags; otherwise the named attribute
    // of re (such as "U") is passed as the flags argument.
    if (!flagName) return PyObject_CallMethod(re, "compile", "s", pattern);
    Ref<> flag = steal(PyObject_GetAttrString(re, flagName));
    if (!flag) return nullptr;
    return PyObject_CallMethod(re, "compile", "sO", pattern, flag.get());
}

// ---- _FileReaderContext -----------------------------------------------------------------------------

struct KruxFileReaderContext;
// Every reader operation is called through this table (self->ops), which readerNew points at
// kFileReaderOps.
struct FileReaderOps {
    int (*closeFile)(KruxFileReaderContext* self);
    xmlParserInputBuffer* (*newParserInputBuffer)(KruxFileReaderContext* self);
    xmlParserInput* (*newParserInput)(KruxFileReaderContext* self, xmlParserCtxt* ctxt);
    xmlDtd* (*parseDtdFromReader)(KruxFileReaderContext* self);
    xmlDoc* (*readDoc)(KruxFileReaderContext* self, xmlParserCtxt* ctxt, int options);
    int (*copyToBuffer)(KruxFileReaderContext* self, char* buffer, int requested);
};

// Python object that feeds libxml2 the bytes of a file-like object. Its read() results are
// buffered in pending and handed out in the sizes libxml2 asks for.
struct KruxFileReaderContext {
    PyObject_HEAD
    const FileReaderOps* ops;
    PyObject* filelike;    /// strong: the object read from, None once closed
    PyObject* encoding;    /// strong: bytes or None
    PyObject* url;         /// strong: bytes or None
    PyObject* pending;     /// strong: bytes of the last read
    PyObject* excContext;  /// strong: _ExceptionContext
    // Index of the next unread byte in pending. It is 0 after init and after each new chunk, and
    // -1 once read() returned an empty result, after which copyToBuffer returns 0 at once.
    Py_ssize_t pendingOffset;  /// -1 once the end of input was seen
    // Borrowed pointer into the bytes held by url. It is nullptr when url is None, and readerClear
    // resets it together with url.
    const char* cUrl;      /// points into url
    xmlParserCtxt* textParse;  /// the document parse in progress (readDoc), else null: text read() answers with
                               /// no encoding given is UTF-8 whatever the text declares
    int closeFile;
};

extern PyTypeObject FileReaderContextType;

// The cast holds only after readerInit, which rejects any exc_context that is not an
// _ExceptionContext.
KruxExceptionContext* excOf(KruxFileReaderContext* self) noexcept {
    return reinterpret_cast<KruxExceptionContext*>(self->excContext);
}

// Returns 0 when the file is already closed or close_file was false. filelike is set to None
// before close() is called, so a second call does nothing even if close() raised. An object with
// no close attribute counts as closed without error.
int readerCloseFile(KruxFileReaderContext* self) noexcept {
    if (self->filelike == Py_None || !self->closeFile) return 0;
    Ref<> close = steal(PyObject_GetAttrString(self->filelike, "close"));
    Py_SETREF(self->filelike, newRef(Py_None));
    if (!close) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    Ref<> r = steal(PyObject_CallNoArgs(close.get()));
    return r ? 0 : -1;
}

// libxml2 calls this read callback while the GIL is released, so it takes the GIL before running
// Python code. Node paths are forgotten because read() can run arbitrary Python.
int filelikeReadCallback(void* ctx, char* buffer, int len) noexcept {
    GilAcquire gil;
    forgetNodePaths();  // read() is Python code
    auto* self = static_cast<KruxFileReaderContext*>(ctx);
    return self->ops->copyToBuffer(self, buffer, len);
}

// The buffer declares no encoding. Each fill goes through filelikeReadCallback with this reader as
// its context.
xmlParserInputBuffer* readerNewParserInputBuffer(KruxFileReaderContext* self) noexcept {
    xmlParserInputBuffer* buffer = xmlAllocParserInputBuffer(XML_CHAR_ENCODING_NONE);
    if (!buffer) return nullptr;
    buffer->context = self;
    buffer->readcallback = filelikeReadCallback;
    return buffer;
}

// Until xmlNewIOInputStream succeeds, the buffer belongs to this function, so every failure path
// here frees it.
xmlParserInput* readerNewParserInput(KruxFileReaderContext* self, xmlParserCtxt* ctxt) noexcept {
    xmlParserInputBuffer* buffer = self->ops->newParserInputBuffer(self);
    if (!buffer) return nullptr;
    if (!readThroughDecoder(buffer, ctxt)) {  // (its decoder may be one to run in libxml2's place)
        xmlFreeParserInputBuffer(buffer);
        return nullptr;
    }
    xmlParserInput* input = xmlNewIOInputStream(ctxt, buffer, XML_CHAR_ENCODING_NONE);
    if (!input) xmlFreeParserInputBuffer(buffer);
    return input;
}

// Parses a DTD from the file-like object. The buffer is freed here only on the paths where no
// parse was started.
xmlDtd* readerParseDtd(KruxFileReaderContext* self) noexcept {
    xmlParserInputBuffer* buffer = self->ops->newParserInputBuffer(self);
    if (!buffer || !readThroughDecoder(buffer, nullptr)) {  // (see readerNewParserInput)
        if (buffer) xmlFreeParserInputBuffer(buffer);
        return nullptr;
    }
    GilRelease nogil{kNoDictionary};  // a parser context of its own, with a dictionary of its own
    return xmlIOParseDTD(nullptr, buffer, XML_CHAR_ENCODING_NONE);
}

// A bytes encoding is passed to libxml2 as the document's encoding. With None the pointer is
// nullptr, so libxml2 detects the encoding itself.
xmlDoc* readerReadDoc(KruxFileReaderContext* self, xmlParserCtxt* ctxt, int options) noexcept {
    const char* encoding = PyBytes_Check(self->encoding) ? PyBytes_AS_STRING(self->encoding) : nullptr;
    // Saved because copyToBuffer can add XML_PARSE_IGNORE_ENC to this context during the read.
    // Restoring the options keeps that flag out of later parses with the same context.
    int savedOptions = ctxt->options;
    // read in pieces: its decoder may be one to run in libxml2's place (the reader goes with the input libxml2
    // makes, or with the failed call)
    void* reader = newDecodingReader(filelikeReadCallback, nullptr, self, ctxt);
    if (!reader) return nullptr;
    xmlDoc* doc = nullptr;
    // Set only with no encoding given, because that is the only case in which copyToBuffer turns
    // str chunks into UTF-8 and so needs to reach the context.
    self->textParse = self->encoding == Py_None ? ctxt : nullptr;
    {
        GilRelease nogil{ctxt->dict, kTurnsAtStartTags};
        // When the GIL could not be released, the reader never reached libxml2. It is closed here,
        // and the pending exception goes to the exception context.
        if (nogil.failed()) {
            decodingClose(reader);  // (no call took it)
            excOf(self)->ops->storeRaised(excOf(self));
        } else if (ctxt->html) {
            doc = htmlCtxtReadIO(ctxt, decodingRead, decodingClose, reader, self->cUrl, encoding, options);
            // An HTML document whose names could not be internalized is freed, and the parse then
            // returns nullptr.
            if (doc && internalizeHtmlNames(ctxt->dict, doc) < 0) {
                freeXmlDoc(doc);
                doc = nullptr;
            }
        } else {
            doc = xmlCtxtReadIO(ctxt, decodingRead, decodingClose, reader, self->cUrl, encoding, options);
        }
    }
    // Cleared before the options are restored, so no later read can change this context's options.
    self->textParse = nullptr;
    ctxt->options = savedOptions;
    // The file is closed after the parse whether or not it succeeded. A close() error is stored
    // for the parse to raise, but the document is still returned.
    if (readerCloseFile(self) < 0) excOf(self)->ops->storeRaised(excOf(self));
    return doc;
}

// Copies up to requested bytes into buffer: first what is left of pending, then the results of
// further read() calls. Returns the count, 0 at the end of input, or -1 with the exception stored
// and the file closed. For example, with 3 unread bytes and requested 10, the 3 bytes are copied
// and read(7) is called. If that returns 20 bytes, 7 are copied, pendingOffset becomes 7, and the
// result is 10.
int readerCopyToBuffer(KruxFileReaderContext* self, char* buffer, int requested) noexcept {
    if (self->pendingOffset < 0) return 0;
    int count = 0;
    Py_ssize_t remaining = PyBytes_GET_SIZE(self->pending) - self->pendingOffset;
    // Stores the exception for the parse, then closes the file. A close() error replaces it in the
    // context.
    auto fail = [&]() -> int {
        excOf(self)->ops->storeRaised(excOf(self));
        if (readerCloseFile(self) < 0) excOf(self)->ops->storeRaised(excOf(self));
        return -1;
    };
    // Loops while pending cannot cover the rest of the request. read() may return fewer bytes than
    // asked for, which just takes another turn.
    while (requested > remaining) {
        if (remaining > 0) {
            std::memcpy(buffer, PyBytes_AS_STRING(self->pending) + self->pendingOffset, remaining);
            count += static_cast<int>(remaining);
            buffer += remaining;
            requested -= static_cast<int>(remaining);
        }
        // Asks for exactly the bytes still missing. A longer result is kept in pending for the
        // next call.
        Ref<> chunk = steal(PyObject_CallMethod(self->filelike, "read", "i", requested));
        if (!chunk) return fail();
        if (!PyBytes_Check(chunk.get())) {
            if (PyUnicode_Check(chunk.get())) {
                // no text is the end, which an encoding may still write bytes for (UTF-16 a byte order mark)
                if (PyUnicode_GET_LENGTH(chunk.get()) == 0)
                    chunk = steal(PyBytes_FromStringAndSize(nullptr, 0));
                else if (self->encoding == Py_None) {
                    // the text goes in as UTF-8, so an encoding it declares no longer says what the bytes are
                    // (as a str fed to a feed parser)
                    if (self->textParse) self->textParse->options |= XML_PARSE_IGNORE_ENC;
                    // The UTF-8 of the text is fed to libxml2, and the encoding it declares is
                    // ignored.
                    chunk = steal(PyUnicode_AsUTF8String(chunk.get()));
                }
                else
                    chunk = steal(PyUnicode_AsEncodedString(chunk.get(), PyBytes_AS_STRING(self->encoding), "strict"));
                if (!chunk) return fail();
                // A codec can return an object other than bytes, so the result is checked again.
                if (!PyBytes_Check(chunk.get())) {
                    PyErr_SetString(PyExc_TypeError, msg::kBadReadResult);
                    return fail();
                }
            } else {
                // A result that is neither bytes nor str closes the file before the TypeError is
                // set. The later close inside fail then does nothing.
                if (readerCloseFile(self) < 0) return fail();
                PyErr_SetString(PyExc_TypeError, msg::kBadReadResult);
                return fail();
            }
        }
        // The previous chunk was used up, so the new chunk replaces it.
        Py_SETREF(self->pending, chunk.release());
        remaining = PyBytes_GET_SIZE(self->pending);
        // An empty chunk is the end of input. Later calls then return 0 without calling read(),
        // and this call returns the bytes it already copied.
        if (remaining == 0) {
            self->pendingOffset = -1;
            if (readerCloseFile(self) < 0) return fail();
            return count;
        }
        self->pendingOffset = 0;
    }
    // Here requested is no more than remaining, so this copy completes the request from pending.
    if (requested > 0) {
        std::memcpy(buffer, PyBytes_AS_STRING(self->pending) + self->pendingOffset, requested);
        count += requested;
        self->pendingOffset += requested;
    }
    return count;
}

// The order must match the fields of FileReaderOps.
const FileReaderOps kFileReaderOps = {readerCloseFile, readerNewParserInputBuffer, readerNewParserInput,
                                      readerParseDtd,  readerReadDoc,              readerCopyToBuffer};

// All object fields start as None and pending as an empty bytes, so traverse, clear and dealloc
// are sound even if readerInit never runs or fails.
PyObject* readerNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxFileReaderContext*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &kFileReaderOps;
    self->filelike = newRef(Py_None);
    self->encoding = newRef(Py_None);
    self->url = newRef(Py_None);
    self->excContext = newRef(Py_None);
    self->pending = PyBytes_FromStringAndSize(nullptr, 0);
    if (!self->pending) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

// encoding defaults to None and close_file to False. exc_context may not be None and must be an
// _ExceptionContext, and encoding must be bytes or None.
int readerInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"filelike", "exc_context", "url", "encoding", "close_file"};
    PyObject* v[5] = {nullptr, nullptr, nullptr, Py_None, Py_False};
    if (parseTupleArguments(signature("_FileReaderContext", kwlist, 5, 3), args, kwargs, v) < 0) return -1;
    PyObject *filelike = v[0], *excContext = v[1], *url = v[2], *encoding = v[3], *closeFile = v[4];
    if (excContext == Py_None) {
        PyErr_Format(PyExc_TypeError, msg::kMustNotBeNone, "exc_context");
        return -1;
    }
    if (!PyObject_TypeCheck(excContext, &KruxExceptionContextType)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "exc_context", "krux.arbo._ExceptionContext",
                     Py_TYPE(excContext)->tp_name);
        return -1;
    }
    if (encoding != Py_None && !PyBytes_Check(encoding)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "encoding", "bytes", Py_TYPE(encoding)->tp_name);
        return -1;
    }
    int close = PyObject_IsTrue(closeFile);
    if (close < 0) return -1;
    auto* self = reinterpret_cast<KruxFileReaderContext*>(op);
    PyObject* encodedUrl = url == Py_None ? newRef(Py_None) : encodeFilename(url);
    if (!encodedUrl) return -1;
    Py_SETREF(self->url, encodedUrl);
    // cUrl is set only when the encoded url is bytes; otherwise it is nullptr and libxml2 gets no
    // URL.
    self->cUrl = PyBytes_Check(encodedUrl) ? PyBytes_AS_STRING(encodedUrl) : nullptr;
    Py_SETREF(self->filelike, newRef(filelike));
    Py_SETREF(self->excContext, newRef(excContext));
    Py_SETREF(self->encoding, newRef(encoding));
    // pending is reset to empty with offset 0, so a second __init__ starts reading fresh.
    PyObject* empty = PyBytes_FromStringAndSize(nullptr, 0);
    if (!empty) return -1;
    Py_SETREF(self->pending, empty);
    self->pendingOffset = 0;
    self->closeFile = close;
    return 0;
}

int readerTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    auto* self = reinterpret_cast<KruxFileReaderContext*>(op);
    Py_VISIT(self->filelike);
    Py_VISIT(self->encoding);
    Py_VISIT(self->url);
    Py_VISIT(self->pending);
    Py_VISIT(self->excContext);
    return 0;
}

int readerClear(PyObject* op) noexcept {
    auto* self = reinterpret_cast<KruxFileReaderContext*>(op);
    Py_CLEAR(self->filelike);
    Py_CLEAR(self->encoding);
    Py_CLEAR(self->url);
    // Reset because it pointed into the url just cleared.
    self->cUrl = nullptr;
    Py_CLEAR(self->pending);
    Py_CLEAR(self->excContext);
    return 0;
}

// A GC type: it holds a file-like object and an exception context that may refer back to it.
PyTypeObject FileReaderContextType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._FileReaderContext",
    .tp_basicsize = sizeof(KruxFileReaderContext),
    .tp_dealloc = gcDealloc<readerClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = readerTraverse,
    .tp_clear = readerClear,
    .tp_init = readerInit,
    .tp_new = readerNew,
};

// Calls the type, so readerNew and readerInit run with their argument checks. A null encoding
// becomes None, and closeFile becomes a bool.
KruxFileReaderContext* newReader(PyObject* filelike, PyObject* excContext, PyObject* url, PyObject* encoding,
                                 int closeFile) noexcept {
    return reinterpret_cast<KruxFileReaderContext*>(PyObject_CallFunction(
        reinterpret_cast<PyObject*>(&FileReaderContextType), "OOOOO", filelike, excContext, url,
        encoding ? encoding : Py_None, closeFile ? Py_True : Py_False));
}

// ---- parser resolution --------------------------------------------------------------------------------

// The given parser or the thread's default (new reference), checked to be a parser.
KruxBaseParser* resolveParser(PyObject* parser) noexcept {
    // Either path yields a new reference: a borrowed parser is turned into one by release() below.
    Ref<> p = parser && parser != Py_None ? borrow(parser) : steal(getDefaultParser());
    if (!p) return nullptr;
    if (!isParser(p.get())) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "parser", "krux.arbo._BaseParser",
                     Py_TYPE(p.get())->tp_name);
        return nullptr;
    }
    return reinterpret_cast<KruxBaseParser*>(p.release());
}

// Before Python 3.11 this uses tp_name, which for a type defined in C may include its module.
PyObject* typeName(PyObject* obj) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return PyType_GetName(Py_TYPE(obj));
#else
    return PyUnicode_FromString(Py_TYPE(obj)->tp_name);
#endif
}

// A null document passes through, with its exception left pending.
PyObject* wrapDocument(xmlDoc* doc, PyObject* parser) noexcept {
    if (!doc) return nullptr;
    return reinterpret_cast<PyObject*>(documentFactory(doc, parser ? parser : Py_None));
}

}  // namespace

// ---- reader services -----------------------------------------------------------------------------------

xmlDoc* readDocFromFilelike(PyObject* filelike, PyObject* excContext, PyObject* url, PyObject* encoding,
                            xmlParserCtxt* ctxt, int options) noexcept {
    // A str encoding is turned into UTF-8 bytes, and a missing encoding becomes None.
    Ref<> encodingBytes;
    if (encoding && encoding != Py_None) {
        encodingBytes = PyBytes_Check(encoding) ? borrow(encoding) : steal(utf8(encoding));
        if (!encodingBytes) return nullptr;
    } else {
        encodingBytes = none();
    }
    // close_file is off, so the reader leaves the caller's file open after the parse.
    Ref<> reader = steal(reinterpret_cast<PyObject*>(newReader(filelike, excContext, url ? url : Py_None,
                                                               encodingBytes.get(), 0)));
    if (!reader) return nullptr;
    auto* r = reinterpret_cast<KruxFileReaderContext*>(reader.get());
    return r->ops->readDoc(r, ctxt, options);
}

namespace {

// The pending exception goes to the load's exception context, which the parse raises once libxml2 returns (a
// failed load would otherwise read as a missing file, or with recover=True as an entity with no text); it is
// unraisable only where there is no such context.
void storeForTheParse(PyObject* excContext) noexcept {
    // Checked, because the excContext passed in may be any object.
    if (excContext && PyObject_TypeCheck(excContext, &KruxExceptionContextType)) {
        auto* context = reinterpret_cast<KruxExceptionContext*>(excContext);
        context->ops->storeRaised(context);
    } else {
        compat::writeUnraisable("krux.arbo._local_resolver");
    }
}

}  // namespace

// Returns an input stream reading from filelike, or nullptr with any error stored for the parse.
xmlParserInput* newFilelikeInput(xmlParserCtxt* ctxt, PyObject* filelike, PyObject* excContext, PyObject* url,
                                 int closeFile, PyObject* tempStore) noexcept {
    Ref<> reader = steal(reinterpret_cast<PyObject*>(newReader(filelike, excContext, url, Py_None, closeFile)));
    if (!reader) {
        storeForTheParse(excContext);
        return nullptr;
    }
    auto* r = reinterpret_cast<KruxFileReaderContext*>(reader.get());
    xmlParserInput* input = r->ops->newParserInput(r, ctxt);
    auto* store = reinterpret_cast<KruxTempStore*>(tempStore);
    // The reader is kept alive by the temp store while libxml2 reads from it. Without a store
    // there is nothing to own it, so the input is not returned.
    if (!store || !PyObject_TypeCheck(tempStore, &KruxTempStoreType) || store->ops->add(store, reader.get()) < 0) {
        if (PyErr_Occurred()) storeForTheParse(excContext);
        // Freeing the input also frees the buffer that holds its only pointer to the reader.
        if (input) xmlFreeInputStream(input);  // nothing would keep the reader alive while libxml2 reads
        return nullptr;
    }
    return input;
}

int readyFileReaderType(PyObject* module) noexcept {
    return readyType(module, &FileReaderContextType, &kFileReaderOps, false);
}

// ---- entry points ------------------------------------------------------------------------------------------

xmlDoc* parseDocFromMemory(PyObject* text, PyObject* filename, PyObject* parser) noexcept {
    // A filename that is false (None, empty) means the document gets no name.
    Ref<KruxBaseParser> p = Ref<KruxBaseParser>::steal(resolveParser(parser));
    if (!p) return nullptr;
    PyObject* fname = filename ? filename : Py_None;
    Ref<> cFilename;
    int t = PyObject_IsTrue(fname);
    if (t < 0) return nullptr;
    if (t) {
        cFilename = steal(encodeFilenameUTF8(fname));
        if (!cFilename) return nullptr;
    }
    const char* cName = cFilename && PyBytes_Check(cFilename.get()) ? PyBytes_AS_STRING(cFilename.get()) : nullptr;
    if (PyBytes_Check(text)) {
        Py_ssize_t n = PyBytes_GET_SIZE(text);
        // bytes below the limit are parsed straight from their storage with an int length.
        if (n < kMemoryLimit) return p->ops->parseDoc(p.get(), PyBytes_AS_STRING(text), static_cast<int>(n), cName);
        Ref<> cls = steal(importFrom("io", "BytesIO"));
        Ref<> stream = cls ? steal(PyObject_CallFunctionObjArgs(cls.get(), text, nullptr)) : Ref<>();
        if (!stream) return nullptr;
        return p->ops->parseDocFromFilelike(p.get(), stream.get(), fname, Py_None);
    }
    if (PyUnicode_Check(text)) {
        if (PyUnicode_READY(text) < 0) return nullptr;
        // Size in bytes is length times the character width of 1, 2 or 4. For example, 600,000,000
        // characters of width 4 make 2,400,000,000, which is over the limit and goes through
        // StringIO.
        Py_ssize_t m = PyUnicode_GET_LENGTH(text) * PyUnicode_KIND(text);
        if (m < kMemoryLimit) return p->ops->parseUnicodeDoc(p.get(), text, cName);
        Ref<> cls = steal(importFrom("io", "StringIO"));
        Ref<> stream = cls ? steal(PyObject_CallFunctionObjArgs(cls.get(), text, nullptr)) : Ref<>();
        if (!stream) return nullptr;
        return p->ops->parseDocFromFilelike(p.get(), stream.get(), fname, Py_None);
    }
    // Any other object must support the buffer protocol. Casting the view to format "B" gives a
    // view of unsigned bytes.
    Ref<> view = steal(PyMemoryView_FromObject(text));
    if (!view) return nullptr;
    Ref<> bytesView = steal(PyObject_CallMethod(view.get(), "cast", "s", "B"));
    if (!bytesView) {
        SavedError saved;  // the cast's own error (a non-contiguous view) is the one to report
        Ref<> released = steal(PyObject_CallMethod(view.get(), "release", nullptr));
        if (!released) PyErr_Clear();
        return nullptr;
    }
    Py_buffer* buffer = PyMemoryView_GET_BUFFER(bytesView.get());
    xmlDoc* result = nullptr;
    // Only a one-dimensional C-contiguous view of one-byte items can be handed to libxml2 as a
    // single block.
    if (buffer->ndim != 1 || !PyBuffer_IsContiguous(buffer, 'C') || buffer->itemsize != 1) {
        PyErr_SetString(PyExc_ValueError, msg::kBufferShape);
    } else if (buffer->len >= kMemoryLimit) {
        Ref<> cls = steal(importFrom("io", "BytesIO"));
        Ref<> stream = cls ? steal(PyObject_CallFunctionObjArgs(cls.get(), text, nullptr)) : Ref<>();
        if (stream) result = p->ops->parseDocFromFilelike(p.get(), stream.get(), fname, Py_None);
    } else if (buffer->len == 0) {
        PyErr_Format(PyExc_IndexError, msg::kOutOfBounds, 0);
    } else {
        result = p->ops->parseDoc(p.get(), static_cast<const char*>(buffer->buf), static_cast<int>(buffer->len), cName);
    }
    {
        SavedError saved;  // releasing the views must not hide the parse's own exception
        // (each with no exception pending: a call made with one may take it for its own)
        Ref<> r1 = steal(PyObject_CallMethod(bytesView.get(), "release", nullptr));
        if (!r1) PyErr_Clear();
        Ref<> r2 = steal(PyObject_CallMethod(view.get(), "release", nullptr));
        if (!r2) PyErr_Clear();
    }
    return result;
}

xmlDoc* parseDocFromFile(PyObject* filename, PyObject* parser) noexcept {
    Ref<KruxBaseParser> p = Ref<KruxBaseParser>::steal(resolveParser(parser));
    if (!p) return nullptr;
    // Only bytes are accepted: the name is handed to libxml2 as a C string.
    if (!PyBytes_Check(filename)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "filename", "bytes", Py_TYPE(filename)->tp_name);
        return nullptr;
    }
    // libxml2 would stop reading the name at the NUL and open some other file.
    if (std::memchr(PyBytes_AS_STRING(filename), '\0', PyBytes_GET_SIZE(filename))) {
        PyErr_SetString(PyExc_ValueError, msg::kEmbeddedNul);
        return nullptr;
    }
    return p->ops->parseDocFromFile(p.get(), PyBytes_AS_STRING(filename));
}

xmlDoc* parseDocFromFilelike(PyObject* source, PyObject* filename, PyObject* parser) noexcept {
    Ref<KruxBaseParser> p = Ref<KruxBaseParser>::steal(resolveParser(parser));
    if (!p) return nullptr;
    // A missing filename becomes None.
    return p->ops->parseDocFromFilelike(p.get(), source, filename ? filename : Py_None, Py_None);
}

PyObject* parseDocumentFromURL(PyObject* url, PyObject* parser) noexcept {
    return wrapDocument(parseDocFromFile(url, parser), parser);
}

PyObject* parseFilelikeDocument(PyObject* source, PyObject* url, PyObject* parser) noexcept {
    return wrapDocument(parseDocFromFilelike(source, url, parser), parser);
}

PyObject* parseMemoryDocument(PyObject* text, PyObject* url, PyObject* parser) noexcept {
    // Only str sources are checked for a declared encoding; bytes keep theirs.
    if (PyUnicode_Check(text)) {
        // The pattern is set by initXmlEncodingDeclaration, so before module init no str can be
        // checked.
        if (!inputState.encodingDeclarationMatch) {
            PyErr_SetString(PyExc_RuntimeError, msg::kNotInitialised);
            return nullptr;
        }
        Ref<> match = steal(PyObject_CallOneArg(inputState.encodingDeclarationMatch, text));
        if (!match) return nullptr;
        if (match.get() != Py_None) {
            PyErr_SetString(PyExc_ValueError, msg::kEncodingDeclaration);
            return nullptr;
        }
    }
    return wrapDocument(parseDocFromMemory(text, url, parser), parser);
}

// Strings, bytes and path-like objects are parsed as files. An object with getvalue and tell at
// position 0 is parsed from its value in memory. Any object with read is parsed as a file-like
// object, and anything else raises TypeError.
PyObject* parseDocument(PyObject* source, PyObject* parser, PyObject* baseUrl) noexcept {
    Ref<> src = steal(getFSPathOrObject(source));
    if (!src) return nullptr;
    PyObject* base = baseUrl ? baseUrl : Py_None;
    if (PyUnicode_Check(src.get()) || PyBytes_Check(src.get())) {
        Ref<> name = steal(encodeFilename(src.get()));
        if (!name) return nullptr;
        Ref<> doc = steal(parseDocumentFromURL(name.get(), parser));
        if (!doc) return nullptr;
        // A base_url replaces the URL that the file parse gave the document; the old one is freed
        // first.
        if (base != Py_None) {
            Ref<> url = steal(encodeFilenameUTF8(base));
            if (!url) return nullptr;
            xmlDoc* c = reinterpret_cast<KruxDocument*>(doc.get())->xmlDocument;
            if (c->URL) xmlFree(const_cast<xmlChar*>(c->URL));
            c->URL = xmlStrdup(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(url.get())));
        }
        return doc.release();
    }
    // Without base_url, the URL comes from the file-like object's file name.
    Ref<> url = base != Py_None ? borrow(base) : steal(filenameOfFileLike(src.get()));
    if (!url) return nullptr;
    int hasGetvalue = compat::hasAttrString(src.get(), "getvalue");
    if (hasGetvalue < 0) return nullptr;
    // tell is looked up only for objects that have getvalue.
    int hasTell = hasGetvalue ? compat::hasAttrString(src.get(), "tell") : 0;
    if (hasTell < 0) return nullptr;
    if (hasGetvalue && hasTell) {
        Ref<> position = steal(PyObject_CallMethod(src.get(), "tell", nullptr));
        if (!position) return nullptr;
        Ref<> zero = steal(PyLong_FromLong(0));
        int atStart = PyObject_RichCompareBool(position.get(), zero.get(), Py_EQ);
        if (atStart < 0) return nullptr;
        // Only at position 0: getvalue returns the whole content, including any part already read
        // past the current position.
        if (atStart) {
            Ref<> value = steal(PyObject_CallMethod(src.get(), "getvalue", nullptr));
            if (!value) return nullptr;
            return parseMemoryDocument(value.get(), url.get(), parser);
        }
    }
    int hasRead = compat::hasAttr(src.get(), arboNames.read);
    if (hasRead < 0) return nullptr;
    if (hasRead) return parseFilelikeDocument(src.get(), url.get(), parser);
    Ref<> name = steal(typeName(src.get()));
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, msg::kCannotParse, name.get());
    return nullptr;
}

// ---- module patterns ----------------------------------------------------------------------------------

PyObject* xmlEncodingDeclarationMatch() noexcept { return inputState.encodingDeclarationMatch; }
// Borrowed reference, or nullptr before initXmlEncodingDeclaration.
PyObject* xmlEncodingDeclarationSub() noexcept { return inputState.encodingDeclarationSub; }
PyObject* invalidPubidChars() noexcept { return inputState.invalidPubidChars; }

// Compiles the pattern with re.U, then keeps its sub and match bound methods. Each step stops at
// the first failure.
int initXmlEncodingDeclaration(PyObject*) noexcept {
    if (keepGlobal(&inputState.encodingDeclaration, compilePattern(kEncodingDeclarationPattern, "U")) < 0) return -1;
    if (keepGlobal(&inputState.encodingDeclarationSub,
                   PyObject_GetAttrString(inputState.encodingDeclaration, "sub")) < 0)
        return -1;
    return keepGlobal(&inputState.encodingDeclarationMatch,
                      PyObject_GetAttrString(inputState.encodingDeclaration, "match"));
}

// Only the bound search method is kept; the compiled pattern lives on through it.
int initInvalidPubidChars(PyObject*) noexcept {
    Ref<> pattern = steal(compilePattern(kInvalidPubidCharsPattern, nullptr));
    if (!pattern) return -1;
    return keepGlobal(&inputState.invalidPubidChars, PyObject_GetAttrString(pattern.get(), "search"));
}

}  // namespace krux
