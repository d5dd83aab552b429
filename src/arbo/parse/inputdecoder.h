// Decoders that krux runs in libxml2's place: those that libxml2 would end at every piece of input it decodes
// (compat::decoderEndsAtEveryPiece), which read an input that comes in pieces wrongly from the first piece's end on.
// Once libxml2 has chosen such a decoder for an input (the encoding a parser or the document names), krux takes it
// from the input's buffer and hands libxml2 the UTF-8 it makes, ending the converter's run only at the input's end.
#pragma once

#include <libxml/parser.h>

#include "core/growable.h"

namespace krux {

/// The bytes an input could not be decoded from, up to four (for the message), once it could not.
struct EncoderFailure {
    bool failed = false;
    unsigned char bytes[4] = {};
    int count = 0;
};

/// krux's run of an input's decoder. Zeroed memory is a valid empty one.
struct InputDecoder {
    xmlCharEncodingHandler* handler;  /// owned: taken from the input's buffer; nullptr while libxml2 decodes
    EncoderFailure failure;           /// where the input could not be decoded, once it could not
};

/// Takes buf's decoder when it is one that libxml2 would end at every piece: buf reads UTF-8 from then on, and the
/// bytes it held undecoded are decoded onto out. 1 when taken; 0 when left to libxml2 (or taken before); -2 taken,
/// but those bytes could not be decoded (see runInputDecoder); -1 when memory ran out.
int takeInputDecoder(InputDecoder* decoder, xmlParserInputBuffer* buf, GrowableArray<char>* out) noexcept;
/// Decodes n bytes at in (the input's last ones when last) onto out: 0; -2 when they cannot be decoded (out then
/// holds what came before them, decoder->failure the bytes); -1 when memory ran out.
int runInputDecoder(InputDecoder* decoder, const char* in, size_t n, bool last, GrowableArray<char>* out) noexcept;
/// Frees the decoder taken, if any; the decoder is empty again.
void dropInputDecoder(InputDecoder* decoder) noexcept;
/// Where the n bytes at data, which libxml2 decoded in one go with buf's decoder (a one-shot parse from memory),
/// hold what that decoder cannot decode, when it is one of those above: libxml2 drops such bytes without a word where
/// it decoded a part of them in the same go. An empty failure where they decode, the decoder is another, or memory
/// ran out (noted for the thread's memory watches).
EncoderFailure undecodableInWhole(xmlParserInputBuffer* buf, const char* data, size_t n) noexcept;

/// Puts a reader between buf and its read callback that takes buf's decoder (takeInputDecoder) once libxml2 chose
/// one, and from then on hands libxml2 what it decodes of each read; bytes it cannot decode stop ctxt's parse (the
/// parse buf is read for, or nullptr) with that error. The reader goes with buf. false when memory ran out (buf
/// unchanged).
bool readThroughDecoder(xmlParserInputBuffer* buf, xmlParserCtxt* ctxt) noexcept;
/// A reader that stands in as the read callback of the input buffer that ctxt makes next for its parse
/// (xmlCtxtReadIO and htmlCtxtReadIO take a callback, not a buffer): call decodingRead(reader, ...) and close with
/// decodingClose. nullptr when memory ran out.
void* newDecodingReader(xmlInputReadCallback read, xmlInputCloseCallback close, void* context,
                        xmlParserCtxt* ctxt) noexcept;
int decodingRead(void* reader, char* buffer, int len) noexcept;
int decodingClose(void* reader) noexcept;
/// Where buf's reader (readThroughDecoder, newDecodingReader) could not decode its input, else an empty failure.
EncoderFailure readerFailure(xmlParserInputBuffer* buf) noexcept;

}  // namespace krux
