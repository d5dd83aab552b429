// Helpers shared by the serialiser's own files only.
#pragma once

#include <Python.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>

#include <cstddef>

#include "arbo/output/serializer.h"
#include "core/growable.h"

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
    /// borrowed (kept by the module's cache): the incremental encoder class of a standard library codec, which
    /// output handed on in pieces goes through; nullptr for other codecs and the encodings krux writes itself
    PyObject* incrementalEncoder = nullptr;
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

/// Serialised UTF-8 output handed on in an encoding piece by piece, each piece made from the output as it is
/// asked for, so that no second copy of the whole output is made: UTF-8, output that is ASCII in an encoding
/// that writes ASCII as ASCII, ASCII and Latin-1 (CDATA sections split around what they lack as they come),
/// UTF-16, and the standard library's codecs (through their incremental encoders). Output through other codecs
/// is encoded whole first. The pieces are what encodeSerialisedOutput makes, kPiece bytes each but the last.
class EncodedPieces {
public:
    static constexpr size_t kPiece = size_t{1} << 16;

    /// Over data (borrowed: it outlives this object); encoding nullptr for UTF-8.
    EncodedPieces(const xmlChar* data, size_t size, const OutputEncoding* encoding, bool html) noexcept
        : data_(data), size_(size), encoding_(encoding), html_(html) {}
    EncodedPieces(const EncodedPieces&) = delete;
    EncodedPieces& operator=(const EncodedPieces&) = delete;
    ~EncodedPieces();

    /// Checks the whole output before any piece is handed on: 0, or -1 with the exception encodeSerialisedOutput
    /// raises (a name the encoding lacks, bytes that are not UTF-8, memory). With the GIL.
    int check() noexcept;
    /// Whether next() runs Python (a codec), and so needs the GIL; otherwise it needs none once checked.
    bool needsGil() const noexcept { return mode_ == Mode::kCodec; }
    /// The next piece (valid until the next call): 1, or 0 at the end, or -1 when it could not be made: out of
    /// memory, or with needsGil() an exception set (which may be MemoryError too).
    int next(const char** piece, size_t* length) noexcept;

    struct Rewriter;  // CDATA sections split as they come (in the implementation)

private:
    enum class Mode : unsigned char { kAsIs, kBytes, kSplit, kUtf16, kCodec, kWhole };
    static constexpr size_t kStep = kPiece / 8;  // input bytes encoded at a time (a character makes 5 bytes at most)
    static constexpr size_t kCodecStep = kPiece;  // input bytes a codec encodes at a time

    // Adds the encoding of the next stretch of the output to pending_ (kBytes, kSplit, kUtf16, kCodec): 0, or -1
    // as next() fails.
    int fill() noexcept;
    int checkCodec() noexcept;
    int encodeWithCodec(const char* utf8, size_t size, bool final) noexcept;

    const xmlChar* data_;               // borrowed: the UTF-8 output
    size_t size_;                       // its length
    const OutputEncoding* encoding_;    // borrowed, or nullptr for UTF-8
    bool html_;                         // the output is HTML (for the markup scanner)
    Mode mode_ = Mode::kAsIs;
    bool marked_ = false;               // UTF-16: the byte order mark is written
    bool finished_ = false;             // everything is in pending_ (modes that fill it)
    bool utf7_ = false;                 // a codec piece ends after a character UTF-7 writes as itself
    size_t at_ = 0;                     // data_[0, at_) is handed on (kAsIs, kWhole) or encoded (else)
    GrowableArray<char> pending_;       // encoded bytes not handed on yet, from handed_ on
    size_t handed_ = 0;                 // pending_[0, handed_) is the piece next() handed on last
    GrowableArray<char> utf8_;          // kCodec with split sections: the rewritten UTF-8 of the next stretch
    Rewriter* rewriter_ = nullptr;      // owned: kSplit, and kCodec with sections to split
    PyObject* encoder_ = nullptr;       // strong: the codec's incremental encoder (kCodec)
    PyObject* whole_ = nullptr;         // strong: the whole output encoded (kWhole)
};

/// Module data of the serialiser (borrowed; set by initSerializerGlobals).
PyObject* gzipFileClass() noexcept;
PyObject* builtinOpen() noexcept;
PyObject* bytesIOClass() noexcept;
PyObject* utf8WriterClass() noexcept;

/// Node (with its surroundings) written as UTF-8 into a new memory output buffer (the caller closes it), or
/// nullptr with an exception. With the GIL (let go while libxml2 writes), under a document read.
xmlOutputBuffer* serialiseNodeToMemory(xmlNode* node, const OutputEncoding* encoding, const xmlChar* doctypeText,
                                       int method, bool writeDeclaration, bool writeCompleteDocument,
                                       bool prettyPrint, bool withTail, int standalone) noexcept;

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
