// Helpers shared by the serialiser's own files only.
#pragma once

#include <Python.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>

#include <cstddef>

#include "arbo/output/serializer.h"

namespace krux {

/// True when the running libxml2 compresses the files it writes; otherwise a compressed write to a file name
/// goes through a file object that Python opens for it.
inline bool zlibEnabled() noexcept { return xmlHasFeature(XML_WITH_ZLIB) != 0; }

/// A class of the module looked up by name at the time of use (new reference), or nullptr.
PyObject* moduleClass(const char* name) noexcept;
/// The encoder for name; nullptr for UTF-8 without a name, or nullptr with LookupError for a bad name.
xmlCharEncodingHandler* findEncoderOrRaise(const char* name) noexcept;

// ---- output encodings -------------------------------------------------------------------------------

/// How the serialiser's UTF-8 becomes the bytes of an output encoding.
enum class OutputKind : int { kUtf8, kAscii, kLatin1, kUtf16, kUtf16Le, kUtf16Be, kCodec };

/// An output encoding resolved from a name; the strings are static or kept by the module.
struct OutputEncoding {
    OutputKind kind;
    bool asciiCompatible;  /// ASCII text encodes to the same bytes
    bool universal;        /// the codec writes every character
    const char* codec;     /// the Python codec that writes it
    const char* declared;  /// the name the XML declaration carries
};

/// Body step (from initSerializerGlobals): the codec registry and the cache of resolved encodings.
int initOutputEncodings() noexcept;

/// Resolves an encoding name: 0, or -1 with LookupError "unknown encoding" for a name Python does not
/// know as a text encoding or whose output libxml2 could not read back.
int resolveOutputEncoding(const char* name, OutputEncoding* out) noexcept;

/// The serialised UTF-8 (XML, or HTML when html) as new bytes in the encoding; nullptr with an exception:
/// SerialisationError for a name the encoding cannot write or for bytes that are not UTF-8.
PyObject* encodeSerialisedOutput(const xmlChar* data, size_t size, const OutputEncoding& encoding,
                                 bool html) noexcept;

/// Module data of the serialiser (borrowed; set by initSerializerGlobals).
PyObject* gzipFileClass() noexcept;
PyObject* builtinOpen() noexcept;
PyObject* bytesIOClass() noexcept;
PyObject* utf8WriterClass() noexcept;

/// Steps after the argument checks of serialiseToString: node (with its surroundings) as bytes in the
/// encoding (UTF-8 when null), or as str when toText; nullptr with an exception.
PyObject* serialiseNodeToResult(xmlNode* node, const OutputEncoding* encoding, const xmlChar* doctypeText,
                                int method, bool writeDeclaration, bool writeCompleteDocument, bool prettyPrint,
                                bool withTail, int standalone, bool toText) noexcept;

/// The bytes libxml2 must be given to create the file `name` (str or bytes): encoded, with "%" escaped
/// where libxml2 would unescape it. New reference, or nullptr with an exception.
PyObject* libxmlOutputFileName(PyObject* name) noexcept;

/// Hands finished output to the writer's target in chunks and then closes the writer, like libxml2 closing
/// an output buffer over it. Called once libxml2 is done with the tree, so the target's write() may change
/// the tree. 0, or -1 when a write or the close failed (the exception is in the writer's context).
int deliverToWriter(KruxFilelikeWriter* writer, const char* data, size_t size) noexcept;

}  // namespace krux
