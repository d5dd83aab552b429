// The incremental writers: xmlfile and htmlfile, the writer they hand out (_IncrementalFileWriter) with
// its element and method contexts, and their asynchronous forms.
#pragma once

#include <Python.h>
#include <libxml/xmlIO.h>

#include "arbo/output/serializer_internal.h"

namespace krux {

/// Where a writer is in its document's top level; the state never decreases.
enum WriterState : int {
    kWriterStart = 0,      /// nothing written yet
    kWriterDeclared = 1,   /// the XML declaration, without a doctype
    kWriterDoctype = 2,    /// a doctype (alone or after the declaration)
    kWriterInElement = 3,  /// at least one element open
    kWriterDone = 4,       /// the root element is complete, or the writer is closed
};

struct KruxIncrementalFileWriter;

/// C operations of _IncrementalFileWriter; slot order is ABI: append, never reorder. Every operation
/// returns 0, or -1 with an exception set.
struct IncrementalFileWriterOps {
    int (*writeQname)(KruxIncrementalFileWriter* self, PyObject* name, PyObject* prefix);
    int (*writeStartElement)(KruxIncrementalFileWriter* self, PyObject* elementConfig);
    /// undo is the element's undo log (a list), which receives the changes the element makes to the scope.
    int (*writeAttributesAndNamespaces)(KruxIncrementalFileWriter* self, PyObject* attributes, PyObject* undo,
                                        PyObject* declarations);
    int (*writeAttributesList)(KruxIncrementalFileWriter* self, PyObject* attributes);
    int (*writeEndElement)(KruxIncrementalFileWriter* self, PyObject* elementConfig);
    /// The prefix for uri (new reference: bytes or None), or nullptr with an exception.
    PyObject* (*findPrefix)(KruxIncrementalFileWriter* self, PyObject* uri, PyObject* undo,
                            PyObject* declarations, bool forAttribute);
    /// Brings the scope to the element's for its declared namespaces: (undo log, new declarations), or
    /// nullptr with an exception and the scope unchanged.
    PyObject* (*collectNamespaces)(KruxIncrementalFileWriter* self, PyObject* declared);
    int (*close)(KruxIncrementalFileWriter* self, bool raiseOnError);
    int (*handleError)(KruxIncrementalFileWriter* self, int code);
};

struct KruxIncrementalFileWriter {
    PyObject_HEAD
    const IncrementalFileWriterOps* ops;
    xmlOutputBuffer* outputBuffer;  /// owned: receives the output bytes; null once closed
    PyObject* encoding;             /// strong: bytes, the encoding name ("ASCII" by default)
    const char* encodingCstr;       /// borrowed from `encoding`
    PyObject* target;               /// strong: the _FilelikeWriter behind outputBuffer, or None
    PyObject* elementStack;         /// strong: list of (uri, name, prefix, undo log) per open element; an undo
                                    /// log lists the (key, old value) pairs the element changed in scope
    PyObject* scope;                /// strong: dict, the namespaces in scope of the innermost open element
                                    /// (URI -> prefix, None -> default URI; hidden keys map to Ellipsis)
    PyObject* prefixUris;           /// strong: dict prefix -> dict URI -> True while scope maps it to the prefix
    Py_ssize_t freshFrom;           /// every prefix "ns<n>" with n below this is in use in scope
    int state;                      /// a WriterState
    int method;                     /// the OutputMethod in force
    int buffered;                   /// false: flush after every operation
    xmlOutputBuffer* staging;       /// owned: one piece of UTF-8 output before conversion; null once closed
    OutputEncoding output;          /// the encoding of the first bytes written
    OutputEncoding continued;       /// the encoding of all later bytes (no second byte order mark)
    int wroteBytes;                 /// some converted bytes reached outputBuffer
    int busy;                       /// an operation runs (its output may call Python, which must not
                                    /// re-enter the writer while libxml2 reads its buffers)
};

extern PyTypeObject KruxIncrementalFileWriterType;
extern PyTypeObject KruxFileWriterElementType;
extern PyTypeObject KruxMethodChangerType;
extern PyTypeObject KruxXmlFileType;
extern PyTypeObject KruxHtmlFileType;

/// Object layout of _MethodChanger (its asynchronous enter and exit live with the asynchronous writer).
struct KruxMethodChanger {
    PyObject_HEAD
    PyObject* writer;  /// strong: _IncrementalFileWriter
    int newMethod;
    int oldMethod;
    int entered;
    int exited;
};

/// Object layout of xmlfile and htmlfile.
struct KruxXmlFile {
    PyObject_HEAD
    PyObject* outputFile;   /// strong: file name, path or file-like object; None after a closing exit
    PyObject* encoding;     /// strong: bytes or None
    PyObject* writer;       /// strong: the _IncrementalFileWriter while entered, else None
    PyObject* asyncWriter;  /// strong: the _AsyncIncrementalFileWriter while entered asynchronously, else None
    int compresslevel;
    int close;
    int buffered;
    int method;
};

/// New _IncrementalFileWriter over outfile (arguments as its constructor's); nullptr with an exception.
PyObject* newIncrementalFileWriter(PyObject* outfile, PyObject* encoding, int compresslevel, bool close,
                                   bool buffered, int method) noexcept;

/// The writer's Python methods, called by the asynchronous writer with the same arguments.
PyObject* writerWriteDeclaration(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* writerWriteDoctype(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* writerWrite(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* writerFlush(PyObject* self, PyObject* unused) noexcept;
PyObject* writerElement(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* writerMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

/// The synchronous _MethodChanger protocol, which its asynchronous one runs.
PyObject* methodChangerEnter(PyObject* self, PyObject* unused) noexcept;
PyObject* methodChangerExit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

/// The asynchronous protocols of xmlfile and _MethodChanger: each returns a coroutine.
PyObject* xmlfileAenter(PyObject* self, PyObject* unused) noexcept;
PyObject* xmlfileAexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* methodChangerAenter(PyObject* self, PyObject* unused) noexcept;
PyObject* methodChangerAexit(PyObject* self, PyObject* args) noexcept;

/// Class steps: the synchronous classes (xmlfile, htmlfile published), then the asynchronous ones.
int readyXmlFileTypes(PyObject* module) noexcept;
int readyAsyncXmlFileTypes(PyObject* module) noexcept;
/// Body step: the coroutine functions of the asynchronous writer and contexts.
int initAsyncXmlFile(PyObject* module) noexcept;

}  // namespace krux
