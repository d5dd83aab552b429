// Helpers shared by the serialiser's own files only.
#pragma once

#include <Python.h>
#include <libxml/encoding.h>

#include <cstddef>

#include "serializer.h"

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

/// Steps after the argument checks of serialiseToString: node (with its surroundings) as bytes in the
/// encoding named (UTF-8 without a name), or as str when toText; nullptr with an exception.
PyObject* serialiseNodeToResult(xmlNode* node, const char* encodingName, const xmlChar* doctypeText, int method,
                                bool writeDeclaration, bool writeCompleteDocument, bool prettyPrint, bool withTail,
                                int standalone, bool toText) noexcept;

/// The bytes libxml2 must be given to create the file `name` (str or bytes): encoded, with "%" escaped
/// where libxml2 would unescape it. New reference, or nullptr with an exception.
PyObject* libxmlOutputFileName(PyObject* name) noexcept;

/// Hands finished output to the writer's target in chunks and then closes the writer, like libxml2 closing
/// an output buffer over it. Called once libxml2 is done with the tree, so the target's write() may change
/// the tree. 0, or -1 when a write or the close failed (the exception is in the writer's context).
int deliverToWriter(KruxFilelikeWriter* writer, const char* data, size_t size) noexcept;

}  // namespace krux
