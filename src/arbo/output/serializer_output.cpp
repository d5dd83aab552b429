// Output targets: libxml2 output buffers over file names and over Python objects with write(), the
// _FilelikeWriter that bridges the latter, and writing one element into such a target.
#include <libxml/xmlerror.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/args.h"
#include "arbo/tree/treehelpers.h"
#include "arbo/tree/docguard.h"
#include "core/compat_python.h"
#include "arbo/base/startup.h"
#include "arbo/tree/proxy.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/slots.h"
#include "arbo/output/serializer.h"
#include "arbo/output/serializer_internal.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
constexpr char kAlreadyClosed[] = "File is already closed";
constexpr char kFileExpected[] = "File or filename expected, got '%s'";
constexpr char kNotAnExceptionContext[] = "exc_context must be an _ExceptionContext, got %.200s";
}  // namespace msg

namespace {

struct SerializerOutputState {
    PyObject* gzipFile = nullptr;    // strong: gzip.GzipFile
    PyObject* open = nullptr;        // strong: io.open, the built-in open
    PyObject* bytesIO = nullptr;     // strong: io.BytesIO
    PyObject* utf8Writer = nullptr;  // strong: codecs.getwriter("utf8")
} outputState;

}  // namespace

PyObject* gzipFileClass() noexcept { return outputState.gzipFile; }
PyObject* builtinOpen() noexcept { return outputState.open; }
PyObject* bytesIOClass() noexcept { return outputState.bytesIO; }
PyObject* utf8WriterClass() noexcept { return outputState.utf8Writer; }

int initSerializerGlobals(PyObject*) noexcept {
    if (keepGlobal(&outputState.gzipFile, importFrom("gzip", "GzipFile")) < 0) return -1;
    if (keepGlobal(&outputState.open, importFrom("io", "open")) < 0) return -1;
    if (keepGlobal(&outputState.bytesIO, importFrom("io", "BytesIO")) < 0) return -1;
    Ref<> getwriter = steal(importFrom("codecs", "getwriter"));
    if (!getwriter) return -1;
    if (keepGlobal(&outputState.utf8Writer, PyObject_CallFunction(getwriter.get(), "s", "utf8")) < 0) return -1;
    return initOutputEncodings();
}

// ---- _FilelikeWriter ----------------------------------------------------------------------------------

namespace {

void storeRaisedIn(KruxFilelikeWriter* self) noexcept {
    if (PyObject_TypeCheck(self->exceptionContext, &KruxExceptionContextType)) {
        auto* context = reinterpret_cast<KruxExceptionContext*>(self->exceptionContext);
        context->ops->storeRaised(context);
    } else {
        compat::writeUnraisable("krux.arbo._FilelikeWriter.write");
    }
}

int writerWrite(KruxFilelikeWriter* self, const char* data, int size) noexcept {
    Ref<> result;
    if (self->filelike == Py_None) {
        PyErr_SetString(PyExc_OSError, msg::kAlreadyClosed);
    } else {
        Ref<> chunk = steal(PyBytes_FromStringAndSize(data, size));
        if (chunk) result = steal(PyObject_CallMethod(self->filelike, "write", "O", chunk.get()));
    }
    if (!result) {
        storeRaisedIn(self);
        return -1;
    }
    return size;
}

int writerClose(KruxFilelikeWriter* self) noexcept {
    if (self->closeCallable != Py_None) {
        Ref<> result = steal(PyObject_CallNoArgs(self->closeCallable));
        if (!result) {
            storeRaisedIn(self);
            return -1;
        }
    }
    Ref<> old = steal(self->filelike);  // detach before DECREF: a __del__ may re-enter
    self->filelike = newRef(Py_None);
    return 0;
}

xmlOutputBuffer* writerCreateOutputBuffer(KruxFilelikeWriter* self, xmlCharEncodingHandler* encoder) noexcept {
    xmlOutputBuffer* buf = xmlOutputBufferCreateIO(filelikeWriteCallback, filelikeCloseCallback, self, encoder);
    if (!buf) raiseNoMemory();  // (it fails for nothing else)
    return buf;
}

constexpr FilelikeWriterOps filelikeWriterOps = {writerCreateOutputBuffer, writerWrite, writerClose};

PyObject* writerNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxFilelikeWriter*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &filelikeWriterOps;
    self->filelike = newRef(Py_None);
    self->closeCallable = newRef(Py_None);
    self->exceptionContext = newRef(Py_None);
    self->errorLog = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

int writerTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    auto* self = reinterpret_cast<KruxFilelikeWriter*>(op);
    Py_VISIT(self->filelike);
    Py_VISIT(self->closeCallable);
    Py_VISIT(self->exceptionContext);
    Py_VISIT(self->errorLog);
    return 0;
}

int writerClear(PyObject* op) noexcept {
    auto* self = reinterpret_cast<KruxFilelikeWriter*>(op);
    Py_CLEAR(self->filelike);
    Py_CLEAR(self->closeCallable);
    Py_CLEAR(self->exceptionContext);
    Py_CLEAR(self->errorLog);
    return 0;
}

// Fills the fields of a writer; the constructor and newFilelikeWriter share it.
int writerSetUp(KruxFilelikeWriter* self, PyObject* filelike, PyObject* excContext, PyObject* compression,
                bool close) noexcept {
    Ref<> target = borrow(filelike);
    Ref<> closeCallable = none();
    int compressed = 0;
    if (compression && compression != Py_None) {
        Ref<> zero = steal(PyLong_FromLong(0));
        if (!zero) return -1;
        compressed = PyObject_RichCompareBool(compression, zero.get(), Py_GT);
        if (compressed < 0) return -1;
    }
    if (compressed) {
        Ref<> kwargs = steal(Py_BuildValue("{sOsssO}", "fileobj", filelike, "mode", "wb", "compresslevel",
                                           compression));
        Ref<> empty = steal(PyTuple_New(0));
        if (!kwargs || !empty) return -1;
        target = steal(PyObject_Call(outputState.gzipFile, empty.get(), kwargs.get()));
        if (!target) return -1;
        closeCallable = steal(PyObject_GetAttrString(target.get(), "close"));
        if (!closeCallable) return -1;
    } else if (close) {
        closeCallable = steal(PyObject_GetAttrString(filelike, "close"));
        if (!closeCallable) return -1;
    }
    Ref<> context;
    if (!excContext || excContext == Py_None) {
        context = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxExceptionContextType)));
        if (!context) return -1;
    } else if (PyObject_TypeCheck(excContext, &KruxExceptionContextType)) {
        context = borrow(excContext);
    } else {
        PyErr_Format(PyExc_TypeError, msg::kNotAnExceptionContext, Py_TYPE(excContext)->tp_name);
        return -1;
    }
    Py_SETREF(self->filelike, target.release());
    Py_SETREF(self->closeCallable, closeCallable.release());
    Py_SETREF(self->exceptionContext, context.release());
    Py_SETREF(self->errorLog, newRef(Py_None));  // made when a caller first needs it
    return 0;
}

int writerInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"filelike", "exc_context", "compression", "close"};
    PyObject* v[4] = {nullptr, Py_None, Py_None, Py_False};
    int close;
    if (parseTupleArguments(signature("_FilelikeWriter", keywords, 4, 1), args, kwargs, v) < 0) return -1;
    if (truthArgument(v[3], &close) < 0) return -1;
    return writerSetUp(reinterpret_cast<KruxFilelikeWriter*>(op), v[0], v[1], v[2], close);
}

}  // namespace

PyTypeObject KruxFilelikeWriterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._FilelikeWriter",
    .tp_basicsize = sizeof(KruxFilelikeWriter),
    .tp_dealloc = gcDealloc<writerClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = writerTraverse,
    .tp_clear = writerClear,
    .tp_init = writerInit,
    .tp_new = writerNew,
};

int readySerializerTypes(PyObject* module) noexcept {
    return readyType(module, &KruxFilelikeWriterType, &filelikeWriterOps, false);
}

KruxFilelikeWriter* newFilelikeWriter(PyObject* filelike, PyObject* compression, bool close) noexcept {
    Ref<> writer = steal(writerNew(&KruxFilelikeWriterType, nullptr, nullptr));
    if (!writer) return nullptr;
    auto* self = reinterpret_cast<KruxFilelikeWriter*>(writer.get());
    if (writerSetUp(self, filelike, nullptr, compression, close) < 0) return nullptr;
    return reinterpret_cast<KruxFilelikeWriter*>(writer.release());
}

// libxml2 calls these with the GIL held: every user of a Python-backed buffer keeps the GIL.
int filelikeWriteCallback(void* context, const char* data, int size) noexcept {
    auto* writer = static_cast<KruxFilelikeWriter*>(context);
    return writer->ops->write(writer, data, size);
}

int filelikeCloseCallback(void* context) noexcept {
    auto* writer = static_cast<KruxFilelikeWriter*>(context);
    return writer->ops->close(writer);
}

namespace {
// Bytes per write() call when finished output is handed over.
constexpr size_t kDeliveryChunk = 1 << 16;
}  // namespace

int deliverToWriter(KruxFilelikeWriter* writer, const char* data, size_t size) noexcept {
    int failed = 0;
    // loop invariant: data[0, offset) went to the target
    for (size_t offset = 0; offset < size;) {
        int chunk = static_cast<int>(size - offset < kDeliveryChunk ? size - offset : kDeliveryChunk);
        if (writer->ops->write(writer, data + offset, chunk) < 0) {
            failed = -1;  // like libxml2 after a failed write: nothing more is written, the close still runs
            break;
        }
        offset += static_cast<size_t>(chunk);
    }
    if (writer->ops->close(writer) < 0) failed = -1;
    return failed;
}

// ---- output buffers -----------------------------------------------------------------------------------

namespace {

inline bool isAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// libxml2 unescapes the names it opens: a literal "%" in a path must reach it as "%25". Windows drive
// paths and URLs keep their escapes, except file:// URLs, which are paths.
bool needsPercentEscaping(const char* name, size_t length) noexcept {
    if (!std::memchr(name, '%', length)) return false;
    if (length >= 7) {
        char head[8];
        for (int i = 0; i < 7; ++i) head[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
        head[7] = 0;
        if (std::strcmp(head, "file://") == 0) return true;
    }
    if (length >= 2 && isAsciiLetter(name[0]) && name[1] == ':' && (length == 2 || name[2] == '\\')) return false;
    size_t i = 0;
    while (i < length && isAsciiLetter(name[i])) ++i;
    if (i > 0 && length - i >= 3 && std::memcmp(name + i, "://", 3) == 0) return false;
    return true;
}

// name with every '%' written as "%25", as new bytes; nullptr with MemoryError.
PyObject* escapePercent(const char* name, size_t length) noexcept {
    size_t percents = 0;
    for (size_t i = 0; i < length; ++i) percents += name[i] == '%';
    Ref<> out = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length + 2 * percents)));
    if (!out) return nullptr;
    char* to = PyBytes_AS_STRING(out.get());
    for (size_t i = 0; i < length; ++i) {
        if (name[i] == '%') {
            std::memcpy(to, "%25", 3);
            to += 3;
        } else {
            *to++ = name[i];
        }
    }
    return out.release();
}

}  // namespace

PyObject* libxmlOutputFileName(PyObject* name) noexcept {
    Ref<> encoded = steal(encodeFilename(name));
    if (!encoded) return nullptr;
    const char* raw = PyBytes_AS_STRING(encoded.get());
    size_t length = static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()));
    if (!needsPercentEscaping(raw, length)) return encoded.release();
    return escapePercent(raw, length);
}

PyObject* createOutputBuffer(PyObject* target, const char* encoding, int compression, xmlOutputBuffer** out,
                             bool close) noexcept {
    xmlCharEncodingHandler* encoder = findEncoderOrRaise(encoding ? encoding : "");
    if (!encoder) return nullptr;
    return openOutputBuffer(target, encoder, compression, out, close);
}

PyObject* openOutputBuffer(PyObject* target, xmlCharEncodingHandler* encoder, int compression,
                           xmlOutputBuffer** out, bool close) noexcept {
    struct EncoderGuard {
        xmlCharEncodingHandler* e;
        ~EncoderGuard() {
            if (e) xmlCharEncCloseFunc(e);
        }
    } guard{encoder};

    Ref<> file = steal(getFSPathOrObject(target));
    if (!file) return nullptr;
    if (compression && !zlibEnabled() && (PyUnicode_Check(file.get()) || PyBytes_Check(file.get()))) {
        Ref<> kwargs = steal(Py_BuildValue("{ss}", "mode", "wb"));
        Ref<> args = steal(PyTuple_Pack(1, file.get()));
        if (!kwargs || !args) return nullptr;
        file = steal(PyObject_Call(outputState.open, args.get(), kwargs.get()));
        if (!file) return nullptr;
        close = true;
    }
    if (PyUnicode_Check(file.get()) || PyBytes_Check(file.get())) {
        Ref<> name = steal(libxmlOutputFileName(file.get()));
        if (!name) return nullptr;
        const char* raw = PyBytes_AS_STRING(name.get());
        errno = 0;
        MemoryWatch watch;  // (libxml2 gives no buffer for a file it could not open, or memory it could not have)
        xmlOutputBuffer* buf = xmlOutputBufferCreateFilename(raw, encoder, compression);
        if (!buf) {
            if (watch.ranOut()) raiseNoMemory();
            else if (errno) PyErr_SetFromErrno(PyExc_OSError);
            else PyErr_SetString(PyExc_OSError, raw);
            return nullptr;
        }
        guard.e = nullptr;
        *out = buf;
        Py_RETURN_NONE;
    }
    int hasWrite = compat::hasAttrString(file.get(), "write");
    if (hasWrite < 0) return nullptr;
    if (!hasWrite) {
        PyErr_Format(PyExc_TypeError, msg::kFileExpected, Py_TYPE(file.get())->tp_name);
        return nullptr;
    }
    Ref<> level = steal(PyLong_FromLong(compression));
    if (!level) return nullptr;
    Ref<> writer = steal(reinterpret_cast<PyObject*>(newFilelikeWriter(file.get(), level.get(), close)));
    if (!writer) return nullptr;
    auto* w = reinterpret_cast<KruxFilelikeWriter*>(writer.get());
    xmlOutputBuffer* buf = w->ops->createOutputBuffer(w, encoder);
    if (!buf) return nullptr;
    guard.e = nullptr;
    *out = buf;
    return writer.release();
}

// ---- one element into one target ------------------------------------------------------------------------

namespace {

// The data gzip-compressed at level, as one bytes object.
PyObject* gzipBytes(PyObject* data, int level) noexcept {
    Ref<> stream = steal(PyObject_CallNoArgs(outputState.bytesIO));
    if (!stream) return nullptr;
    Ref<> kwargs = steal(Py_BuildValue("{sOsssi}", "fileobj", stream.get(), "mode", "wb", "compresslevel", level));
    Ref<> empty = steal(PyTuple_New(0));
    if (!kwargs || !empty) return nullptr;
    Ref<> gz = steal(PyObject_Call(outputState.gzipFile, empty.get(), kwargs.get()));
    if (!gz) return nullptr;
    Ref<> written = steal(PyObject_CallMethod(gz.get(), "write", "O", data));
    Ref<> closed;
    if (written) {
        closed = steal(PyObject_CallMethod(gz.get(), "close", nullptr));
    } else {
        SavedError held;  // finish the stream like a with-block would, keeping the first error
        Ref<> ignored = steal(PyObject_CallMethod(gz.get(), "close", nullptr));
        if (!ignored) PyErr_Clear();
        return nullptr;
    }
    if (!closed) return nullptr;
    return PyObject_CallMethod(stream.get(), "getvalue", nullptr);
}

int writeTextToTarget(PyObject* target, PyObject* text, int compression) noexcept {
    Ref<> data = borrow(text);
    if (compression) {
        data = steal(gzipBytes(data.get(), compression));
        if (!data) return -1;
    }
    Ref<> file = steal(getFSPathOrObject(target));
    if (!file) return -1;
    if (PyUnicode_Check(file.get()) || PyBytes_Check(file.get())) {
        Ref<> name = steal(encodeFilename(file.get()));
        if (!name) return -1;
        Ref<> stream = steal(PyObject_CallFunction(outputState.open, "Os", name.get(), "wb"));
        if (!stream) return -1;
        Ref<> written = steal(PyObject_CallMethod(stream.get(), "write", "O", data.get()));
        if (!written) {
            SavedError held;
            Ref<> ignored = steal(PyObject_CallMethod(stream.get(), "close", nullptr));
            if (!ignored) PyErr_Clear();
            return -1;
        }
        Ref<> closed = steal(PyObject_CallMethod(stream.get(), "close", nullptr));
        return closed ? 0 : -1;
    }
    Ref<> written = steal(PyObject_CallMethod(file.get(), "write", "O", data.get()));
    return written ? 0 : -1;
}

// Writes size bytes into buf in pieces libxml2's int lengths can hold; failures end in buf->error.
void writeAllBytes(xmlOutputBuffer* buf, const char* data, size_t size) noexcept {
    constexpr size_t kPiece = 1u << 30;
    // loop invariant: data[0, offset) went to the buffer
    for (size_t offset = 0; offset < size && !buf->error;) {
        size_t piece = size - offset < kPiece ? size - offset : kPiece;
        if (xmlOutputBufferWrite(buf, static_cast<int>(piece), data + offset) < 0 && !buf->error)
            buf->error = XML_IO_WRITE;
        offset += piece;
    }
}

// Writes every piece into buf; failures to write end in buf->error. 0, or -1 when a piece could not be made (out
// of memory, or an exception set where the pieces need the GIL). With the GIL; letGo lets it go while buf
// writes, for a buffer whose callbacks run no Python.
int writePieces(xmlOutputBuffer* buf, EncodedPieces& pieces, bool letGo) noexcept {
    const char* piece;
    size_t length;
    int made = 0;
    if (letGo && !pieces.needsGil()) {
        GilRelease nogil{kNoDictionary};  // writes bytes only
        while (!buf->error && (made = pieces.next(&piece, &length)) > 0) writeAllBytes(buf, piece, length);
        return made;
    }
    while (!buf->error && (made = pieces.next(&piece, &length)) > 0) {
        if (!letGo) {
            writeAllBytes(buf, piece, length);
            continue;
        }
        GilRelease nogil{kNoDictionary};  // writes bytes only
        writeAllBytes(buf, piece, length);
    }
    return made;
}

// A memory output buffer, closed with its owner.
struct MemoryOutput {
    xmlOutputBuffer* buf = nullptr;  // owned
    MemoryOutput() noexcept = default;
    MemoryOutput(const MemoryOutput&) = delete;
    MemoryOutput& operator=(const MemoryOutput&) = delete;
    ~MemoryOutput() {
        if (buf) xmlOutputBufferClose(buf);
    }
};

// The element written into a Python object with write(). The output is finished before the object's write()
// first runs: that method may change or free parts of the tree, which libxml2 must not be walking then. It is
// handed over encoded piece by piece, so that the whole is held once.
int writeElementToObject(PyObject* file, KruxElement* element, const OutputEncoding* encoding,
                         const xmlChar* doctypeText, int code, bool writeDeclaration, bool writeCompleteDocument,
                         bool prettyPrint, bool withTail, int standalone, int compression) noexcept {
    int hasWrite = compat::hasAttrString(file, "write");
    if (hasWrite < 0) return -1;
    if (!hasWrite) {
        PyErr_Format(PyExc_TypeError, msg::kFileExpected, Py_TYPE(file)->tp_name);
        return -1;
    }
    MemoryOutput output;
    {
        DocumentRead reading;  // libxml2 walks the tree with the GIL released
        if (reading.enterFor(element) < 0) return -1;
        output.buf = serialiseNodeToMemory(element->node, encoding, doctypeText, code, writeDeclaration,
                                           writeCompleteDocument, prettyPrint, withTail, standalone);
    }
    if (!output.buf) return -1;
    EncodedPieces pieces(xmlBufContent(output.buf->buffer), xmlBufUse(output.buf->buffer), encoding,
                         code == kMethodHtml);
    if (pieces.check() < 0) return -1;
    Ref<> level = steal(PyLong_FromLong(compression));
    if (!level) return -1;
    Ref<> writer = steal(reinterpret_cast<PyObject*>(newFilelikeWriter(file, level.get(), false)));
    if (!writer) return -1;
    auto* w = reinterpret_cast<KruxFilelikeWriter*>(writer.get());
    int delivered = 0;
    int made;
    const char* piece;
    size_t length;
    while ((made = pieces.next(&piece, &length)) > 0) {
        if (w->ops->write(w, piece, static_cast<int>(length)) < 0) {
            delivered = -1;  // like libxml2 after a failed write: nothing more is written, the close still runs
            break;
        }
    }
    if (made < 0) {  // a piece that could not be made ends the output as a failed write would, with its own error
        if (!PyErr_Occurred()) raiseNoMemory();
        SavedError held;
        if (w->ops->close(w) < 0) PyErr_Clear();
        return -1;
    }
    if (w->ops->close(w) < 0) delivered = -1;
    auto* context = reinterpret_cast<KruxExceptionContext*>(w->exceptionContext);
    if (context->ops->raiseIfStored(context) < 0) return -1;
    if (delivered < 0) {
        raiseSerialisationError(-1);
        return -1;
    }
    return 0;
}

}  // namespace

int writeElementToFile(PyObject* target, KruxElement* element, PyObject* encoding, PyObject* doctype,
                       PyObject* method, bool writeDeclaration, bool writeCompleteDocument,
                       bool prettyPrint, bool withTail, int standalone, int compression) noexcept {
    int code = findOutputMethod(method);
    if (code < 0) return -1;
    if (code == kMethodText) {
        Ref<> data;
        {
            DocumentRead reading;  // libxml2 walks the tree with the GIL released
            if (reading.enterFor(element) < 0) return -1;
            data = steal(textToString(element->node, encoding, withTail));
        }
        if (!data) return -1;
        return writeTextToTarget(target, data.get(), compression);
    }

    // an unknown encoding is reported before a wrong target
    OutputEncoding output;
    if (encoding != Py_None) {
        Ref<> encodingBytes = steal(utf8(encoding));
        if (!encodingBytes) return -1;
        if (resolveOutputEncoding(PyBytes_AS_STRING(encodingBytes.get()), &output) < 0) return -1;
    }
    const OutputEncoding* outputEncoding = encoding != Py_None ? &output : nullptr;
    Ref<> doctypeBytes;
    if (doctype != Py_None) {
        doctypeBytes = steal(utf8(doctype));
        if (!doctypeBytes) return -1;
    }
    const xmlChar* doctypeText =
        doctypeBytes ? reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(doctypeBytes.get())) : nullptr;

    Ref<> file = steal(getFSPathOrObject(target));
    if (!file) return -1;
    bool isName = PyUnicode_Check(file.get()) || PyBytes_Check(file.get());
    if (!isName) return writeElementToObject(file.get(), element, outputEncoding, doctypeText, code,
                                              writeDeclaration, writeCompleteDocument, prettyPrint, withTail,
                                              standalone, compression);

    // UTF-8 goes into the file as libxml2 writes it; any other encoding is written whole in UTF-8 and checked
    // first, so that a name the encoding lacks leaves the file untouched, then encoded piece by piece. So is
    // output that Python's gzip compresses (a libxml2 without zlib): its write() is Python code, which must not
    // run while the tree is walked (another thread could change it meanwhile) nor under the document's read
    bool direct = (!outputEncoding || outputEncoding->kind == OutputKind::kUtf8) && !(compression && !zlibEnabled());
    MemoryOutput utf8;
    std::optional<EncodedPieces> pieces;
    if (!direct) {
        {
            DocumentRead reading;  // libxml2 walks the tree with the GIL released
            if (reading.enterFor(element) < 0) return -1;
            utf8.buf = serialiseNodeToMemory(element->node, outputEncoding, doctypeText, code, writeDeclaration,
                                               writeCompleteDocument, prettyPrint, withTail, standalone);
        }
        if (!utf8.buf) return -1;
        pieces.emplace(xmlBufContent(utf8.buf->buffer), xmlBufUse(utf8.buf->buffer), outputEncoding,
                       code == kMethodHtml);
        if (pieces->check() < 0) return -1;
    }
    xmlOutputBuffer* buf = nullptr;
    Ref<> writer = steal(openOutputBuffer(file.get(), nullptr, compression, &buf, false));
    if (!writer) return -1;
    xmlNode* node = element->node;
    const char* declared = outputEncoding ? outputEncoding->declared : nullptr;
    auto writeOutput = [&]() noexcept {
        serialiseNodeToBuffer(buf, node, declared, doctypeText, code, writeDeclaration, writeCompleteDocument,
                              prettyPrint, withTail, standalone);
    };
    int error;
    int closed;
    if (!direct) {
        // the pieces come from the output made before, not from the tree: no document read is needed
        bool ownFile = writer.get() == Py_None;
        if (writePieces(buf, *pieces, ownFile) < 0) {  // the piece's error is the answer, not the close's
            if (!PyErr_Occurred()) raiseNoMemory();
            SavedError held;
            xmlOutputBufferClose(buf);
            return -1;
        }
        error = buf->error;
        if (ownFile) {
            GilRelease nogil{kNoDictionary};  // closes a file
            closed = xmlOutputBufferClose(buf);
        } else {
            closed = xmlOutputBufferClose(buf);
            auto* w = reinterpret_cast<KruxFilelikeWriter*>(writer.get());
            auto* context = reinterpret_cast<KruxExceptionContext*>(w->exceptionContext);
            if (context->ops->raiseIfStored(context) < 0) return -1;
        }
    } else {
        // direct: a file libxml2 opened itself (writer is None), written with no Python code
        DocumentRead reading;
        if (reading.enterFor(element) < 0) {
            xmlOutputBufferClose(buf);
            return -1;
        }
        GilRelease nogil{kNoDictionary};  // libxml2's writers intern nothing (see serialiseNodeToBuffer)
        writeOutput();
        error = buf->error;
        closed = xmlOutputBufferClose(buf);
    }
    if (!error && closed == -1) error = -1;
    if (error) {
        raiseSerialisationError(error);
        return -1;
    }
    return 0;
}

}  // namespace krux
