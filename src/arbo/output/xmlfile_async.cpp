// The asynchronous incremental writer: an xmlfile entered with async with. A synchronous writer formats
// everything into an in-memory chunk sink (_AsyncDataWriter); the asynchronous writer decides after each
// operation whether the collected bytes leave for the stream, by awaiting the stream's own write().
//
// The coroutines are small Python functions (embedded below) around native steps: calling a method only
// binds its arguments, and the steps run when the coroutine is awaited.

#include "core/args.h"
#include "arbo/base/startup.h"
#include "core/ref.h"
#include "core/slots.h"
#include "arbo/output/xmlfile.h"

namespace krux {

namespace msg {
// Raised by stepEnter when the xmlfile's output is a str, which is a file name rather than a
// stream; the next message is raised when the output has no write attribute at all.
constexpr char kPlainFile[] = "Cannot asynchronously write to a plain file";
constexpr char kNeedsAsyncWrite[] = "Output file needs an async .write() method";
// The %.200s conversions cut each name at 200 characters, so a very long type name cannot blow up
// the message.
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
// Shared by checkInitialised and asyncElementCheck for objects whose tp_new ran but whose __init__
// did not fill the fields with objects of the expected types.
constexpr char kNotInitialised[] = "the asynchronous writer is not initialised";
}  // namespace msg

namespace {

// ---- module state of this unit ------------------------------------------------------------------------

// The coroutine functions made by the embedded source, one per coroutine method.
struct AsyncXmlFileState {
    // Every slot stays nullptr until initAsyncXmlFile stores the matching function from the
    // embedded source; coroutine() turns a nullptr slot into a RuntimeError instead of a crash.
    PyObject* writeDeclaration = nullptr;  // strong: _AsyncIncrementalFileWriter.write_declaration
    PyObject* writeDoctype = nullptr;      // strong: _AsyncIncrementalFileWriter.write_doctype
    PyObject* write = nullptr;             // strong: _AsyncIncrementalFileWriter.write
    PyObject* flush = nullptr;             // strong: _AsyncIncrementalFileWriter.flush
    PyObject* close = nullptr;             // strong: _AsyncIncrementalFileWriter._close
    PyObject* elementEnter = nullptr;      // strong: _AsyncFileWriterElement.__aenter__
    PyObject* elementExit = nullptr;       // strong: _AsyncFileWriterElement.__aexit__
    PyObject* xmlfileEnter = nullptr;      // strong: xmlfile.__aenter__
    PyObject* xmlfileExit = nullptr;       // strong: xmlfile.__aexit__
    PyObject* methodEnter = nullptr;       // strong: _MethodChanger.__aenter__
    PyObject* methodExit = nullptr;        // strong: _MethodChanger.__aexit__
} asyncState;

// ---- _AsyncDataWriter -----------------------------------------------------------------------------------

struct KruxAsyncDataWriter;

/// C operations of _AsyncDataWriter; slot order is ABI: append, never reorder.
struct AsyncDataWriterOps {
    /// All pending chunks joined (new bytes), the sink emptied; nullptr with an exception.
    PyObject* (*collect)(KruxAsyncDataWriter* self);
};

// The sink that the inner synchronous writer formats into; nothing here touches the stream, and
// bytes leave only through collect.
struct KruxAsyncDataWriter {
    PyObject_HEAD
    const AsyncDataWriterOps* ops;
    PyObject* chunks;  /// strong: list of the bytes written and not yet collected; emptied in place
};

// Joins with b"".join and only then empties the list, so a join that fails leaves every chunk in
// place for a later collect. Example: chunks [b"<a>", b"x"] give b"<a>x" and leave []; an empty
// list gives b"", which writeToStream treats as nothing to send.
PyObject* sinkCollect(KruxAsyncDataWriter* self) noexcept {
    Ref<> empty = steal(PyBytes_FromStringAndSize("", 0));
    if (!empty) return nullptr;
    Ref<> joined = steal(PyObject_CallMethod(empty.get(), "join", "O", self->chunks));
    if (!joined) return nullptr;
    // A failed deletion drops the joined bytes through the Ref and keeps the chunks, so no output
    // is lost or sent twice.
    if (PyList_SetSlice(self->chunks, 0, PyList_GET_SIZE(self->chunks), nullptr) < 0) return nullptr;
    return joined.release();
}

constexpr AsyncDataWriterOps sinkOps = {sinkCollect};

KruxAsyncDataWriter* asSink(PyObject* op) noexcept { return reinterpret_cast<KruxAsyncDataWriter*>(op); }

// tp_alloc zero-fills, so if the list cannot be made, the Py_DECREF runs the clearing dealloc on a
// null chunks field, which Py_CLEAR accepts.
PyObject* sinkNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxAsyncDataWriter*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &sinkOps;
    self->chunks = PyList_New(0);
    if (!self->chunks) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

// The signature names no parameters, so any argument given to _AsyncDataWriter() is a parse error.
int sinkInit(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return parseTupleArguments(signature("_AsyncDataWriter"), args, kwargs, nullptr);
}

// The data is appended as it comes, without a type check; collect's join later fails if a chunk is
// not bytes-like.
PyObject* sinkWrite(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"data"};
    static constexpr Signature kSignature = signature("write", kNames, 1, 1);
    PyObject* v[1] = {nullptr};
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    // Appending only grows the list; whether the chunks go out is decided by the asynchronous
    // writer after the whole step.
    if (PyList_Append(asSink(op)->chunks, v[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Closing does nothing, so chunks written before close stay available to collect.
PyObject* sinkClose(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

// The chunk list is the only object the sink owns, so it is all the collector needs to visit or
// clear.
int sinkTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asSink(op)->chunks);
    return 0;
}

int sinkClear(PyObject* op) noexcept {
    Py_CLEAR(asSink(op)->chunks);
    return 0;
}

PyMethodDef sinkMethods[] = {
    {"write", asCFunction(sinkWrite), METH_FASTCALL | METH_KEYWORDS, "write($self, data)\n--\n\n"},
    {"close", sinkClose, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Subclassable and collected by the cycle GC; dealloc reuses sinkClear to drop the list.
PyTypeObject KruxAsyncDataWriterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._AsyncDataWriter",
    .tp_basicsize = sizeof(KruxAsyncDataWriter),
    .tp_dealloc = gcDealloc<sinkClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = sinkTraverse,
    .tp_clear = sinkClear,
    .tp_methods = sinkMethods,
    .tp_init = sinkInit,
    .tp_new = sinkNew,
};

// Accepts nullptr and None, both of which fail the type check, so it can test a writer's sink
// before __init__.
bool isSink(PyObject* op) noexcept { return op && PyObject_TypeCheck(op, &KruxAsyncDataWriterType); }

// ---- _AsyncIncrementalFileWriter ------------------------------------------------------------------------

struct KruxAsyncWriter;

/// C operations of _AsyncIncrementalFileWriter; slot order is ABI: append, never reorder.
struct AsyncWriterOps {
    /// None while output may wait in the sink, else the collected bytes; nullptr with an exception.
    PyObject* (*flush)(KruxAsyncWriter* self);
};

// Holds the inner synchronous writer, the sink that writer fills, and the stream that receives the
// collected bytes through awaited write() calls.
struct KruxAsyncWriter {
    PyObject_HEAD
    const AsyncWriterOps* ops;
    PyObject* innerWriter;   /// strong: _IncrementalFileWriter writing into `sink`, or None before __init__
    PyObject* sink;          /// strong: _AsyncDataWriter, or None before __init__
    PyObject* asyncOutfile;  /// strong: the stream
    // Fixed at 20 by __init__; it is 0 in an object made by tp_new alone, because tp_alloc
    // zero-fills.
    int chunkLimit;          /// chunks that may wait in the sink
    int closeStream;         /// closing awaits the stream's close()
    int buffered;            /// chunks may wait in the sink at all
};

KruxAsyncWriter* asAsyncWriter(PyObject* op) noexcept { return reinterpret_cast<KruxAsyncWriter*>(op); }

// The writer's parts, or -1 with an exception for a writer made without __init__.
int checkInitialised(KruxAsyncWriter* self) noexcept {
    // tp_new sets both fields to None, so a subclass whose __init__ skips the base one fails here
    // instead of casting None.
    if (!PyObject_TypeCheck(self->innerWriter, &KruxIncrementalFileWriterType) || !isSink(self->sink)) {
        PyErr_SetString(PyExc_TypeError, msg::kNotInitialised);
        return -1;
    }
    return 0;
}

// Decides after each step whether output leaves: None keeps the chunks waiting, and anything else
// is the joined bytes.
PyObject* asyncFlushRule(KruxAsyncWriter* self) noexcept {
    auto* sink = asSink(self->sink);
    // With buffering on and a limit of 20, a sink holding 20 chunks returns None, while 21 chunks
    // are collected; with buffering off, every step collects, even an empty sink.
    if (self->buffered && PyList_GET_SIZE(sink->chunks) <= self->chunkLimit) Py_RETURN_NONE;
    return sink->ops->collect(sink);
}

constexpr AsyncWriterOps asyncWriterOps = {asyncFlushRule};

// (stream.write(data),) for bytes that are not empty, else None; nullptr with an exception.
PyObject* writeToStream(KruxAsyncWriter* self, PyObject* data) noexcept {
    // Bytes come from collect's join, so a size check is enough; None or b"" means nothing to
    // await.
    if (data == Py_None || PyBytes_GET_SIZE(data) == 0) Py_RETURN_NONE;
    Ref<> awaitable = steal(PyObject_CallMethod(self->asyncOutfile, "write", "O", data));
    if (!awaitable) return nullptr;
    // The one-element tuple keeps an awaitable apart from the None that means nothing to send,
    // even if the stream's write() returns None.
    return PyTuple_Pack(1, awaitable.get());
}

// The object fields start as None so that traverse, clear and checkInitialised always find
// objects; the int flags start at 0.
PyObject* asyncWriterNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxAsyncWriter*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &asyncWriterOps;
    self->innerWriter = newRef(Py_None);
    self->sink = newRef(Py_None);
    self->asyncOutfile = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}


// All six arguments are required. The sink and the inner writer are both built before any field
// changes, so a failed call leaves the object as it was; a second successful call replaces both.
int asyncWriterInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"async_outfile", "encoding", "compresslevel", "close", "buffered", "method"};
    PyObject* v[6] = {};
    if (parseTupleArguments(signature("_AsyncIncrementalFileWriter", keywords, 6, 6), args, kwargs, v) < 0) return -1;
    PyObject *outfile = v[0], *encoding = v[1], *level = v[2], *close = v[3], *buffered = v[4], *method = v[5];
    // Only exact bytes or None is accepted; a str encoding is a TypeError here, not encoded.
    if (encoding != Py_None && !PyBytes_CheckExact(encoding)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "encoding", "bytes", Py_TYPE(encoding)->tp_name);
        return -1;
    }
    int compresslevel, methodCode;
    if (intArgument(level, &compresslevel) < 0 || intArgument(method, &methodCode) < 0) return -1;
    int closeFlag = PyObject_IsTrue(close);
    if (closeFlag < 0) return -1;
    int bufferedFlag = PyObject_IsTrue(buffered);
    if (bufferedFlag < 0) return -1;
    Ref<> sink = steal(sinkNew(&KruxAsyncDataWriterType, nullptr, nullptr));
    if (!sink) return -1;
    // The inner writer gets the sink as its output, so every format step lands in the sink's chunk
    // list.
    Ref<> inner = steal(newIncrementalFileWriter(sink.get(), encoding, compresslevel, true, false, methodCode));
    if (!inner) return -1;
    KruxAsyncWriter* self = asAsyncWriter(op);
    self->chunkLimit = 20;
    Py_SETREF(self->asyncOutfile, newRef(outfile));
    self->buffered = bufferedFlag;
    self->closeStream = closeFlag;
    Py_SETREF(self->sink, sink.release());
    Py_SETREF(self->innerWriter, inner.release());
    return 0;
}

int asyncWriterTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxAsyncWriter* self = asAsyncWriter(op);
    Py_VISIT(self->innerWriter);
    Py_VISIT(self->sink);
    Py_VISIT(self->asyncOutfile);
    return 0;
}

int asyncWriterClear(PyObject* op) noexcept {
    KruxAsyncWriter* self = asAsyncWriter(op);
    Py_CLEAR(self->innerWriter);
    Py_CLEAR(self->sink);
    Py_CLEAR(self->asyncOutfile);
    return 0;
}

// A new coroutine of function with the arguments; nullptr with an exception.
template <class... Args>
PyObject* coroutine(PyObject* function, Args... args) noexcept {
    if (!function) {
        PyErr_SetString(PyExc_RuntimeError, "krux.arbo is not initialised (asynchronous writer)");
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(function, args..., nullptr);
}

// A bound method of the inner writer, as the coroutines call it.
PyObject* innerMethod(KruxAsyncWriter* self, const char* name) noexcept {
    if (checkInitialised(self) < 0) return nullptr;
    return PyObject_GetAttrString(self->innerWriter, name);
}

// The inner method is bound now, not when the coroutine is awaited. The four coroutine arguments
// (writer, function, args, kwargs) match what _run_then_write takes, and None stands for no
// keyword arguments.
PyObject* asyncWriteDeclaration(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"version", "standalone", "doctype"};
    static constexpr Signature kSignature = signature("write_declaration", kNames, 3, 0);
    PyObject* v[3] = {Py_None, Py_None, Py_None};
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    Ref<> function = steal(innerMethod(asAsyncWriter(op), "write_declaration"));
    // Both objects are built before either is checked; if one fails, the Refs drop whichever did
    // succeed.
    Ref<> arguments = steal(PyTuple_Pack(3, v[0], v[1], v[2]));
    if (!function || !arguments) return nullptr;
    return coroutine(asyncState.writeDeclaration, op, function.get(), arguments.get(), Py_None);
}

// Same pattern as write_declaration, with one required argument.
PyObject* asyncWriteDoctype(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"doctype"};
    static constexpr Signature kSignature = signature("write_doctype", kNames, 1, 1);
    PyObject* v[1] = {nullptr};
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    Ref<> function = steal(innerMethod(asAsyncWriter(op), "write_doctype"));
    Ref<> arguments = steal(PyTuple_Pack(1, v[0]));
    if (!function || !arguments) return nullptr;
    return coroutine(asyncState.writeDoctype, op, function.get(), arguments.get(), Py_None);
}

// Positional arguments pass through unchanged; the three keywords are always sent explicitly, so
// the defaults here override any defaults of the inner write. Example: write(el, "t",
// pretty_print=True) gives args (el, "t") and kwargs {with_tail: True, pretty_print: True, method:
// None}.
PyObject* asyncWrite(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"with_tail", "pretty_print", "method"};
    static constexpr Signature kSignature = signature("write", kNames, 0, 0);
    PyObject* v[3] = {Py_True, Py_False, Py_None};
    // In vectorcall, keyword values follow the positional ones, so starting at args + nargs with
    // no positionals parses the keywords alone.
    if (parseArguments(kSignature, args + nargs, 0, kwnames, v) < 0) return nullptr;
    Ref<> function = steal(innerMethod(asAsyncWriter(op), "write"));
    Ref<> arguments = steal(PyTuple_New(nargs));
    if (!function || !arguments) return nullptr;
    // PyTuple_SET_ITEM steals a reference, so each borrowed argument gets a new one.
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(arguments.get(), i, newRef(args[i]));
    Ref<> keywords = steal(Py_BuildValue("{sOsOsO}", "with_tail", v[0], "pretty_print", v[1], "method", v[2]));
    if (!keywords) return nullptr;
    return coroutine(asyncState.write, op, function.get(), arguments.get(), keywords.get());
}

// The flush coroutine's step sends everything, whatever the buffering flag and the chunk limit
// are.
PyObject* asyncFlush(PyObject* op, PyObject*) noexcept {
    if (checkInitialised(asAsyncWriter(op)) < 0) return nullptr;
    return coroutine(asyncState.flush, op);
}

// raise_on_error is reduced to exactly True or False here, because stepCloseInner tests it by
// identity with Py_True; a truthy 1 passed through unchanged would read as false there.
PyObject* asyncClose(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"raise_on_error"};
    static constexpr Signature kSignature = signature("_close", kNames, 1, 1);
    PyObject* v[1] = {nullptr};
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    int raiseOnError = PyObject_IsTrue(v[0]);
    if (raiseOnError < 0) return nullptr;
    if (checkInitialised(asAsyncWriter(op)) < 0) return nullptr;
    return coroutine(asyncState.close, op, raiseOnError ? Py_True : Py_False);
}

// Needed because the element type is defined after the writer's methods.
PyObject* newAsyncElement(PyObject* elementWriter, PyObject* writer) noexcept;

// Not a coroutine: the inner writer's element() runs right away and extra keywords go to it. Its
// result must be a _FileWriterElement, or newAsyncElement raises TypeError; the wrapper pairs it
// with this writer for async with.
PyObject* asyncElement(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"tag", "attrib", "nsmap", "method"};
    static constexpr Signature kSignature = signature("element", kNames, 4, 1);
    PyObject* v[4] = {nullptr, Py_None, Py_None, Py_None};
    Ref<> extra;
    if (parseArguments(kSignature, args, nargs, kwnames, v, &extra) < 0) return nullptr;
    KruxAsyncWriter* self = asAsyncWriter(op);
    if (checkInitialised(self) < 0) return nullptr;
    Ref<> function = steal(PyObject_GetAttrString(self->innerWriter, "element"));
    Ref<> arguments = steal(PyTuple_Pack(4, v[0], v[1], v[2], v[3]));
    if (!function || !arguments) return nullptr;
    Ref<> context = steal(PyObject_Call(function.get(), arguments.get(), extra.get()));
    if (!context) return nullptr;
    return newAsyncElement(context.get(), op);
}

// Returns whatever the inner writer's method() returns, with no coroutine or stream step of its
// own.
PyObject* asyncMethod(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"method"};
    static constexpr Signature kSignature = signature("method", kNames, 1, 1);
    PyObject* v[1] = {nullptr};
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    KruxAsyncWriter* self = asAsyncWriter(op);
    if (checkInitialised(self) < 0) return nullptr;
    return PyObject_CallMethod(self->innerWriter, "method", "O", v[0]);
}

PyMethodDef asyncWriterMethods[] = {
    {"flush", asyncFlush, METH_NOARGS,
     "flush($self)\n--\n\nCoroutine: sends everything the writer holds to the stream."},
    {"write_declaration", asCFunction(asyncWriteDeclaration), METH_FASTCALL | METH_KEYWORDS,
     "write_declaration($self, version=None, standalone=None, doctype=None)\n--\n\n"
     "Coroutine: writes the XML declaration and, when given, the doctype."},
    {"write_doctype", asCFunction(asyncWriteDoctype), METH_FASTCALL | METH_KEYWORDS,
     "write_doctype($self, doctype)\n--\n\nCoroutine: writes the document type declaration."},
    {"write", asCFunction(asyncWrite), METH_FASTCALL | METH_KEYWORDS,
     "write($self, *args, with_tail=True, pretty_print=False, method=None)\n--\n\n"
     "Coroutine: writes texts, CDATA sections and subtrees."},
    {"_close", asCFunction(asyncClose), METH_FASTCALL | METH_KEYWORDS,
     "_close($self, raise_on_error)\n--\n\nCoroutine: finishes the output and closes the stream if asked."},
    {"element", asCFunction(asyncElement), METH_FASTCALL | METH_KEYWORDS,
     "element($self, tag, attrib=None, nsmap=None, method=None, **_extra)\n--\n\n"
     "An asynchronous context manager that writes the element's start and end tags."},
    {"method", asCFunction(asyncMethod), METH_FASTCALL | METH_KEYWORDS,
     "method($self, method)\n--\n\nA context manager that switches the output method while it is active."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject KruxAsyncWriterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._AsyncIncrementalFileWriter",
    .tp_basicsize = sizeof(KruxAsyncWriter),
    .tp_dealloc = gcDealloc<asyncWriterClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = asyncWriterTraverse,
    .tp_clear = asyncWriterClear,
    .tp_methods = asyncWriterMethods,
    .tp_init = asyncWriterInit,
    .tp_new = asyncWriterNew,
};

// Unlike isSink, this does not accept nullptr; callers pass objects.
bool isAsyncWriter(PyObject* op) noexcept { return PyObject_TypeCheck(op, &KruxAsyncWriterType); }

// ---- _AsyncFileWriterElement ----------------------------------------------------------------------------

struct KruxAsyncElement {
    // Pairs the element context made by the inner writer's element() with the asynchronous writer,
    // so that each enter and exit step can end in that writer's flush rule.
    PyObject_HEAD
    PyObject* elementWriter;  /// strong: _FileWriterElement, or None before __init__
    PyObject* writer;         /// strong: _AsyncIncrementalFileWriter, or None before __init__
};

KruxAsyncElement* asAsyncElement(PyObject* op) noexcept { return reinterpret_cast<KruxAsyncElement*>(op); }

// None fields keep traverse, clear and asyncElementCheck valid before __init__.
PyObject* asyncElementNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxAsyncElement*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->elementWriter = newRef(Py_None);
    self->writer = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

// Shared by __init__ and newAsyncElement; subclasses of either type pass the checks.
int asyncElementSetUp(KruxAsyncElement* self, PyObject* elementWriter, PyObject* writer) noexcept {
    if (!PyObject_TypeCheck(elementWriter, &KruxFileWriterElementType)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "element_writer", "krux.arbo._FileWriterElement",
                     Py_TYPE(elementWriter)->tp_name);
        return -1;
    }
    if (!isAsyncWriter(writer)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "writer", "krux.arbo._AsyncIncrementalFileWriter",
                     Py_TYPE(writer)->tp_name);
        return -1;
    }
    Py_SETREF(self->elementWriter, newRef(elementWriter));
    Py_SETREF(self->writer, newRef(writer));
    return 0;
}

int asyncElementInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"element_writer", "writer"};
    PyObject* v[2] = {nullptr, nullptr};
    if (parseTupleArguments(signature("_AsyncFileWriterElement", keywords, 2, 2), args, kwargs, v) < 0) return -1;
    PyObject *elementWriter = v[0], *writer = v[1];
    return asyncElementSetUp(asAsyncElement(op), elementWriter, writer);
}

PyObject* newAsyncElement(PyObject* elementWriter, PyObject* writer) noexcept;

// The check is repeated on each enter and exit, because a subclass instance may never have run
// __init__.
int asyncElementCheck(KruxAsyncElement* self) noexcept {
    if (!isAsyncWriter(self->writer) || !PyObject_TypeCheck(self->elementWriter, &KruxFileWriterElementType)) {
        PyErr_SetString(PyExc_TypeError, msg::kNotInitialised);
        return -1;
    }
    return 0;
}

// The coroutine gets the writer, not the element, because its step _run_then_write needs the
// asynchronous writer to apply the flush rule after __enter__ writes the start tag.
PyObject* asyncElementAenter(PyObject* op, PyObject*) noexcept {
    KruxAsyncElement* self = asAsyncElement(op);
    if (asyncElementCheck(self) < 0) return nullptr;
    Ref<> function = steal(PyObject_GetAttrString(self->elementWriter, "__enter__"));
    Ref<> arguments = steal(PyTuple_New(0));
    if (!function || !arguments) return nullptr;
    return coroutine(asyncState.elementEnter, self->writer, function.get(), arguments.get(), Py_None);
}

// The exception triple arrives as the args tuple and is handed unchanged to the synchronous
// __exit__, which is called with no keyword arguments.
PyObject* asyncElementAexit(PyObject* op, PyObject* args) noexcept {
    KruxAsyncElement* self = asAsyncElement(op);
    if (asyncElementCheck(self) < 0) return nullptr;
    Ref<> function = steal(PyObject_GetAttrString(self->elementWriter, "__exit__"));
    if (!function) return nullptr;
    return coroutine(asyncState.elementExit, self->writer, function.get(), args, Py_None);
}

int asyncElementTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asAsyncElement(op)->elementWriter);
    Py_VISIT(asAsyncElement(op)->writer);
    return 0;
}

int asyncElementClear(PyObject* op) noexcept {
    Py_CLEAR(asAsyncElement(op)->elementWriter);
    Py_CLEAR(asAsyncElement(op)->writer);
    return 0;
}

PyMethodDef asyncElementMethods[] = {
    {"__aenter__", asyncElementAenter, METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", asyncElementAexit, METH_VARARGS, "__aexit__($self, *args)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject KruxAsyncElementType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._AsyncFileWriterElement",
    .tp_basicsize = sizeof(KruxAsyncElement),
    .tp_dealloc = gcDealloc<asyncElementClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = asyncElementTraverse,
    .tp_clear = asyncElementClear,
    .tp_methods = asyncElementMethods,
    .tp_init = asyncElementInit,
    .tp_new = asyncElementNew,
};

// Skips tp_init and validates through asyncElementSetUp directly; on failure, the Ref frees the
// half-made object.
PyObject* newAsyncElement(PyObject* elementWriter, PyObject* writer) noexcept {
    Ref<> context = steal(asyncElementNew(&KruxAsyncElementType, nullptr, nullptr));
    if (!context || asyncElementSetUp(asAsyncElement(context.get()), elementWriter, writer) < 0) return nullptr;
    return context.release();
}

// ---- native steps of the coroutines -----------------------------------------------------------------------

// _run_then_write(writer, function, args, kwargs): the synchronous step, then the conditional write.
PyObject* stepRunThenWrite(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    // Exactly four arguments are required, with an initialised asynchronous writer as the first.
    if (nargs != 4 || !isAsyncWriter(args[0])) {
        PyErr_BadArgument();
        return nullptr;
    }
    KruxAsyncWriter* self = asAsyncWriter(args[0]);
    if (checkInitialised(self) < 0) return nullptr;
    // PyObject_Call takes a dict or NULL for keywords, so the None placeholder is mapped to NULL.
    Ref<> done = steal(PyObject_Call(args[1], args[2], args[3] == Py_None ? nullptr : args[3]));
    if (!done) return nullptr;
    // Runs only after the synchronous step succeeded; a failed step sends nothing and leaves its
    // chunks in the sink.
    Ref<> data = steal(self->ops->flush(self));
    if (!data) return nullptr;
    return writeToStream(self, data.get());
}

// _flush_all(writer): the inner writer's flush, then everything collected goes to the stream.
PyObject* stepFlushAll(PyObject*, PyObject* writer) noexcept {
    if (!isAsyncWriter(writer)) {
        PyErr_BadArgument();
        return nullptr;
    }
    KruxAsyncWriter* self = asAsyncWriter(writer);
    if (checkInitialised(self) < 0) return nullptr;
    Ref<> flushed = steal(writerFlush(self->innerWriter, nullptr));
    if (!flushed) return nullptr;
    auto* sink = asSink(self->sink);
    Ref<> data = steal(sink->ops->collect(sink));
    if (!data) return nullptr;
    return writeToStream(self, data.get());
}

// _close_inner(writer, raise_on_error): closes the inner writer; what it held goes to the stream.
PyObject* stepCloseInner(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2 || !isAsyncWriter(args[0])) {
        PyErr_BadArgument();
        return nullptr;
    }
    KruxAsyncWriter* self = asAsyncWriter(args[0]);
    if (checkInitialised(self) < 0) return nullptr;
    // The cast relies on checkInitialised having verified the inner writer's type.
    auto* inner = reinterpret_cast<KruxIncrementalFileWriter*>(self->innerWriter);
    // Compared by identity, relying on asyncClose having reduced the flag to True or False.
    if (inner->ops->close(inner, args[1] == Py_True) < 0) return nullptr;
    auto* sink = asSink(self->sink);
    Ref<> data = steal(sink->ops->collect(sink));
    if (!data) return nullptr;
    return writeToStream(self, data.get());
}

// _close_stream(writer): (stream.close(),) when the writer closes its stream, else None.
PyObject* stepCloseStream(PyObject*, PyObject* writer) noexcept {
    if (!isAsyncWriter(writer)) {
        PyErr_BadArgument();
        return nullptr;
    }
    KruxAsyncWriter* self = asAsyncWriter(writer);
    if (!self->closeStream) Py_RETURN_NONE;
    Ref<> awaitable = steal(PyObject_CallMethod(self->asyncOutfile, "close", nullptr));
    if (!awaitable) return nullptr;
    return PyTuple_Pack(1, awaitable.get());
}

KruxXmlFile* xmlfileArgument(PyObject* op) noexcept {
    if (!PyObject_TypeCheck(op, &KruxXmlFileType)) {
        PyErr_BadArgument();
        return nullptr;
    }
    return reinterpret_cast<KruxXmlFile*>(op);
}

// _enter_async(xmlfile): entering; the new asynchronous writer.
PyObject* stepEnter(PyObject*, PyObject* op) noexcept {
    KruxXmlFile* self = xmlfileArgument(op);
    if (!self) return nullptr;
    PyObject* output = self->outputFile;
    if (output == Py_None && assertionsEnabled) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    if (PyUnicode_Check(output)) {
        PyErr_SetString(PyExc_TypeError, msg::kPlainFile);
        return nullptr;
    }
    Ref<> write = steal(PyObject_GetAttrString(output, "write"));
    if (!write) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, msg::kNeedsAsyncWrite);
        return nullptr;
    }
    Ref<> level = steal(PyLong_FromLong(self->compresslevel));
    Ref<> method = steal(PyLong_FromLong(self->method));
    if (!level || !method) return nullptr;
    // Positional order matches asyncWriterInit's keywords: outfile, encoding, compresslevel,
    // close, buffered, method.
    Ref<> writer = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&KruxAsyncWriterType), output,
                                                      self->encoding, level.get(), self->close ? Py_True : Py_False,
                                                      self->buffered ? Py_True : Py_False, method.get(), nullptr));
    if (!writer) return nullptr;
    // Any writer from an earlier entry is released and replaced.
    Py_SETREF(self->asyncWriter, newRef(writer.get()));
    return writer.release();
}

// _take_async_writer(xmlfile): the writer, detached before anything is awaited; None when there is none.
PyObject* stepTakeWriter(PyObject*, PyObject* op) noexcept {
    KruxXmlFile* self = xmlfileArgument(op);
    if (!self) return nullptr;
    PyObject* writer = self->asyncWriter;
    self->asyncWriter = newRef(Py_None);
    return writer;
}

// _forget_output(xmlfile): after a successful exit, a closing xmlfile drops its output.
PyObject* stepForgetOutput(PyObject*, PyObject* op) noexcept {
    KruxXmlFile* self = xmlfileArgument(op);
    if (!self) return nullptr;
    // A non-closing xmlfile keeps its output, so it can be used again.
    if (self->close) Py_SETREF(self->outputFile, newRef(Py_None));
    Py_RETURN_NONE;
}

// Each name becomes a global of the embedded source; the null entry ends the loop in
// initAsyncXmlFile.
PyMethodDef stepDefs[] = {
    {"_run_then_write", asCFunction(stepRunThenWrite), METH_FASTCALL,
     nullptr},
    {"_flush_all", stepFlushAll, METH_O, nullptr},
    {"_close_inner", asCFunction(stepCloseInner), METH_FASTCALL,
     nullptr},
    {"_close_stream", stepCloseStream, METH_O, nullptr},
    {"_enter_async", stepEnter, METH_O, nullptr},
    {"_take_async_writer", stepTakeWriter, METH_O, nullptr},
    {"_forget_output", stepForgetOutput, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// There is no type check here; the _enter_async step rejects anything but an xmlfile when the
// coroutine is awaited.
PyObject* xmlfileAenter(PyObject* self, PyObject*) noexcept { return coroutine(asyncState.xmlfileEnter, self); }

// All three arguments are required, so parseArguments fills every slot of the uninitialised array
// before it is read.
PyObject* xmlfileAexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"exc_type", "exc_val", "exc_tb"};
    static constexpr Signature kSignature = signature("__aexit__", kNames, 3, 3);
    PyObject* v[3];
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    return coroutine(asyncState.xmlfileExit, self, v[0], v[1], v[2]);
}

PyObject* methodChangerAenter(PyObject* self, PyObject*) noexcept { return coroutine(asyncState.methodEnter, self); }

// The exception triple is passed on as a single tuple argument.
PyObject* methodChangerAexit(PyObject* self, PyObject* args) noexcept {
    return coroutine(asyncState.methodExit, self, args);
}

// Stops at the first type that fails to get ready; the element type has no ops table.
int readyAsyncXmlFileTypes(PyObject* module) noexcept {
    if (readyType(module, &KruxAsyncDataWriterType, &sinkOps, false) < 0) return -1;
    if (readyType(module, &KruxAsyncWriterType, &asyncWriterOps, false) < 0) return -1;
    return readyType(module, &KruxAsyncElementType, nullptr, false);
}

// Must run before any coroutine method is used. A failure part way leaves later slots nullptr,
// which coroutine() reports as RuntimeError.
int initAsyncXmlFile(PyObject*) noexcept {
    Ref<> globals = steal(PyDict_New());
    if (!globals) return -1;
    for (PyMethodDef* def = stepDefs; def->ml_name; ++def) {
        // No self is bound, so each step ignores its first parameter.
        Ref<> function = steal(PyCFunction_New(def, nullptr));
        if (!function || PyDict_SetItemString(globals.get(), def->ml_name, function.get()) < 0) return -1;
    }
    // the coroutines: each runs its native step when awaited and awaits what that step hands to the stream
    Ref<> table = steal(runBody("async_writer_coroutines", globals.get()));
    if (!table) return -1;
    struct Entry {
        PyObject** slot;
        const char* key;
    };
    // Keys name functions in the table that the embedded source returns; each one fills the
    // matching asyncState slot.
    const Entry entries[] = {
        {&asyncState.writeDeclaration, "write_declaration"},
        {&asyncState.writeDoctype, "write_doctype"},
        {&asyncState.write, "write"},
        {&asyncState.flush, "flush"},
        {&asyncState.close, "_close"},
        {&asyncState.elementEnter, "element_aenter"},
        {&asyncState.elementExit, "element_aexit"},
        {&asyncState.xmlfileEnter, "xmlfile_aenter"},
        {&asyncState.xmlfileExit, "xmlfile_aexit"},
        {&asyncState.methodEnter, "method_aenter"},
        {&asyncState.methodExit, "method_aexit"},
    };
    // Returns at the first key that cannot be stored; the slots filled before it stay filled.
    for (const Entry& entry : entries) {
        if (keepGlobal(entry.slot, bodyName(table.get(), entry.key)) < 0) return -1;
    }
    return 0;
}

}  // namespace krux
