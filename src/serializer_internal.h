// Helpers shared by the serialiser's own files only.
#pragma once

#include <Python.h>
#include <libxml/encoding.h>

namespace krux {

/// A class of the module looked up by name at the time of use (new reference), or nullptr.
PyObject* moduleClass(const char* name) noexcept;
/// The encoder for name; nullptr for UTF-8 without a name, or nullptr with LookupError for a bad name.
xmlCharEncodingHandler* findEncoderOrRaise(const char* name) noexcept;

/// Module data of the serialiser (borrowed; set by initSerializerGlobals).
PyObject* gzipFileClass() noexcept;
PyObject* builtinOpen() noexcept;
PyObject* bytesIOClass() noexcept;
PyObject* utf8WriterClass() noexcept;

}  // namespace krux
