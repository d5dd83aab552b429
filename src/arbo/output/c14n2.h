// Canonical XML 2.0: the parser target C14NWriterTarget, canonicalize, and the UTF-8 text stream opener
// that file output uses.
#pragma once

#include <Python.h>

namespace krux {

extern PyTypeObject KruxC14NWriterTargetType;

/// A new C14NWriterTarget writing through write (any callable) with the two flags; nullptr with an
/// exception.
PyObject* newC14NWriterTarget(PyObject* write, bool withComments, bool stripText) noexcept;

/// A new object whose write() collects the texts it is given, as characters for a str result (text) or
/// as UTF-8 for a bytes result (new reference), and what it collected as bytes (a UTF-8 collector) or as
/// str (a text collector) (new references); nullptr with an exception.
PyObject* newTextCollector(bool text) noexcept;
PyObject* collectedBytes(PyObject* collector) noexcept;
PyObject* collectedText(PyObject* collector) noexcept;

/// The context manager of _open_utf8_file(file, compression=compression) (new reference), or nullptr
/// with an exception.
PyObject* openUtf8File(PyObject* file, PyObject* compression) noexcept;

/// Class step: readies and publishes C14NWriterTarget.
int readyC14NWriterTargetType(PyObject* module) noexcept;
/// Body step: the escape functions, _open_utf8_file, canonicalize and C14NWriterTarget._iter_namespaces.
int initC14N2(PyObject* module) noexcept;

}  // namespace krux
