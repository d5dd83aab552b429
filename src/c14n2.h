// Canonical XML 2.0: the parser target C14NWriterTarget, canonicalize, and the UTF-8 text stream opener
// that file output uses.
#pragma once

#include <Python.h>

namespace krux {

extern PyTypeObject KruxC14NWriterTargetType;

/// A new C14NWriterTarget writing through write (any callable) with the two flags; nullptr with an
/// exception.
PyObject* newC14NWriterTarget(PyObject* write, bool withComments, bool stripText) noexcept;

/// A new write callable's owner that collects the UTF-8 of the texts given to its write() (new
/// reference), and what it collected as bytes or as str (new references); nullptr with an exception.
PyObject* newUtf8Collector() noexcept;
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
