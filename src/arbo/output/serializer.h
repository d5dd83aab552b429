// The serialiser: one node (with its document-level surroundings) into a libxml2 output buffer, output
// buffers over file names and Python file-like objects, and canonical XML 1.0.
#pragma once

#include <Python.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>

#include "arbo/errors/exception_context.h"
#include "krux/arbo.h"

namespace krux {

// ---- serialiser core ------------------------------------------------------------------------------

/// Output method codes.
enum OutputMethod : int { kMethodXml = 0, kMethodHtml = 1, kMethodText = 2 };

/// The method code of a method object (None is xml), or -1 with ValueError.
int findOutputMethod(PyObject* method) noexcept;

/// Sets the exception for a libxml2 output error code (MemoryError or SerialisationError).
void raiseSerialisationError(int code) noexcept;

/// Text content of node (and its tail) as bytes or str, converted for the encoding object
/// (None, the str type, or a name); nullptr with an exception.
PyObject* textToString(xmlNode* node, PyObject* encoding, bool withTail) noexcept;

/// Writes node with what surrounds it; never raises, failures end in buf->error. Touches no Python object.
/// Declared namespace URIs that need escaping are written from an escaped copy (see namespacesNeedEscaping);
/// checkNamespaces false skips that look over the tree, for callers that check the output instead;
/// undeclareDefault puts xmlns="" on an element that declares no default namespace in its tree.
void serialiseNodeToBuffer(xmlOutputBuffer* buf, xmlNode* node, const char* encoding,
                           const xmlChar* doctype, int method, bool writeDeclaration,
                           bool writeCompleteDocument, bool prettyPrint, bool withTail,
                           int standalone, bool checkNamespaces = true, bool undeclareDefault = false) noexcept;

/// Whether output written without the namespace check may hold a declaration whose URI was written
/// unescaped: a value after "xmlns=" or "xmlns:prefix=" in apostrophes, or in quotes holding & < > or a line
/// break or tab. Text that merely looks like one gives a needless rewrite, never a missed one.
bool outputMayHoldUnescapedDeclarations(const xmlChar* data, size_t size) noexcept;

/// "<?xml version=... encoding=... [standalone=...]?>\n"; standalone other than 0/1 writes none, a null
/// encoding no encoding field.
void writeXmlDeclaration(xmlOutputBuffer* buf, const xmlChar* version, const char* encoding,
                         int standalone) noexcept;

/// bytes or str of element (None gives None); nullptr with an exception.
PyObject* serialiseToString(PyObject* element, PyObject* encoding, PyObject* doctype, PyObject* method,
                            bool writeDeclaration, bool writeCompleteDocument, bool prettyPrint,
                            bool withTail, int standalone) noexcept;

// ---- output targets -------------------------------------------------------------------------------

struct KruxFilelikeWriter;

/// C operations of _FilelikeWriter; slot order is ABI: append, never reorder.
struct FilelikeWriterOps {
    xmlOutputBuffer* (*createOutputBuffer)(KruxFilelikeWriter* self, xmlCharEncodingHandler* encoder);
    int (*write)(KruxFilelikeWriter* self, const char* data, int size);  /// size, or -1 after storing
    int (*close)(KruxFilelikeWriter* self);                              /// 0, or -1 after storing
};

struct KruxFilelikeWriter {
    PyObject_HEAD
    const FilelikeWriterOps* ops;
    PyObject* filelike;          /// strong: the target or the gzip stream around it; None once closed
    PyObject* closeCallable;     /// strong: called when the buffer closes, or None
    PyObject* exceptionContext;  /// strong: _ExceptionContext of this writer
    PyObject* errorLog;          /// strong: _ErrorLog for libxml2 messages during output, or None
};

extern PyTypeObject KruxFilelikeWriterType;

/// libxml2 I/O callbacks over a _FilelikeWriter; they run Python without taking the GIL.
int filelikeWriteCallback(void* context, const char* data, int size) noexcept;
int filelikeCloseCallback(void* context) noexcept;

/// New _FilelikeWriter around filelike (compression and close as in its constructor); nullptr with an exception.
KruxFilelikeWriter* newFilelikeWriter(PyObject* filelike, PyObject* compression, bool close) noexcept;

/// Makes *out for a file name, path or object with write(). Returns the writer (new reference) for a
/// Python target, None for a file name, nullptr with an exception (the buffer is then not stored).
PyObject* createOutputBuffer(PyObject* target, const char* encoding, int compression,
                             xmlOutputBuffer** out, bool close) noexcept;

/// createOutputBuffer with the encoder already found (nullptr: bytes pass unchanged); the encoder is the
/// buffer's on success and released on failure.
PyObject* openOutputBuffer(PyObject* target, xmlCharEncodingHandler* encoder, int compression,
                           xmlOutputBuffer** out, bool close) noexcept;

/// Class step: readies _FilelikeWriter (not published).
int readySerializerTypes(PyObject* module) noexcept;
/// Body step: gzip, GzipFile and the other modules the serialiser uses.
int initSerializerGlobals(PyObject* module) noexcept;

// ---- canonical XML 1.0 ------------------------------------------------------------------------------

/// NULL-terminated array of the UTF-8 prefixes, at most len(prefixes) of them (free with PyMem_Free); the strings
/// belong to the bytes objects appended to the list keep, which must outlive the array. nullptr with an exception.
const xmlChar** convertNsPrefixes(PyObject* prefixes, PyObject* keep) noexcept;

/// Canonical XML 1.0 of element's subtree (its whole document for the root) into f; -1 with an exception.
int writeC14NToFile(PyObject* f, KruxElement* element, bool exclusive, bool withComments, int compression,
                    PyObject* inclusiveNsPrefixes) noexcept;

/// Canonical XML 1.0 bytes of an element (its subtree) or a tree/document (the whole document).
PyObject* serialiseC14NToString(PyObject* elementOrTree, bool exclusive, PyObject* inclusiveNsPrefixes,
                                bool withComments) noexcept;

// ---- writing a tree ---------------------------------------------------------------------------------

/// Writes element into target as xml, html or text; -1 with an exception.
int writeElementToFile(PyObject* target, KruxElement* element, PyObject* encoding, PyObject* doctype,
                       PyObject* method, bool writeDeclaration, bool writeCompleteDocument,
                       bool prettyPrint, bool withTail, int standalone, int compression) noexcept;

}  // namespace krux
