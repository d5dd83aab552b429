// File names and URLs between Python and libxml2 (defined in arbo/base/filenames.cpp, linked into krux.arbo
// only: the file-system encoding comes from krux.arbo's start-up).
#pragma once

#include <Python.h>
#include <libxml/xmlstring.h>

namespace krux {

/// bytes for libxml2 from None, bytes or str (None stays None).
PyObject* encodeFilename(PyObject* name) noexcept;
PyObject* encodeFilenameUTF8(PyObject* name) noexcept;
/// str for a name libxml2 reports; never fails on undecodable bytes.
PyObject* decodeFilename(const xmlChar* name) noexcept;
PyObject* decodeFilenameWithLength(const xmlChar* name, Py_ssize_t length) noexcept;
/// str or bytes unchanged, os.fspath of a path-like object, else the object itself (new reference).
PyObject* getFSPathOrObject(PyObject* obj) noexcept;
/// URL or absolute file name of a file-like object, or None; nullptr with MemoryError.
PyObject* filenameOfFileLike(PyObject* source) noexcept;
/// True for "letters://..." names.
bool isUrlName(const char* name, Py_ssize_t length) noexcept;

}  // namespace krux
