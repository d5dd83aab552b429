// Decoders that krux runs in libxml2's place: those that libxml2 would end at every piece of input it decodes
// (compat::decoderEndsAtEveryPiece), which read an input that comes in pieces wrongly from the first piece's end on;
// and for XML those of iconv's (compat::decoderIsIconv), whose faults libxml2 tells of to no parse, so that the parse
// ended with an error of what came before them ("Premature end of data"), or names as far as a piece holds them.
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
    int wanted;                       /// bytes of that failure's name still to come: iconv's fault is named by the
                                      /// four bytes from its start (as libxml2 names it), the input's next ones
    unsigned char cut[8];             /// the bytes of a character the last run's end cut (iconv's: ICU keeps its own)
    int cutCount;
};

/// Takes buf's decoder when it is one that krux runs in libxml2's place for the input (html: an HTML document's):
/// buf reads UTF-8 from then on, and the bytes it held undecoded are decoded onto out. 1 when taken; 0 when left to
/// libxml2 (or taken before); -2 taken, but those bytes could not be decoded (see runInputDecoder); -1 when memory ran
/// out.
int takeInputDecoder(InputDecoder* decoder, xmlParserInputBuffer* buf, GrowableArray<char>* out, bool html) noexcept;
/// Decodes n bytes at in (the input's last ones when last) onto out: 0; -2 when they cannot be decoded (out then
/// holds what came before them, decoder->failure the bytes); -1 when memory ran out.
int runInputDecoder(InputDecoder* decoder, const char* in, size_t n, bool last, GrowableArray<char>* out) noexcept;
/// Adds what of the n bytes at in the decoder's failure still wants to its name (InputDecoder::wanted); how many.
size_t nameFailureFrom(InputDecoder* decoder, const char* in, size_t n) noexcept;
/// Frees the decoder taken, if any; the decoder is empty again.
void dropInputDecoder(InputDecoder* decoder) noexcept;
/// Whether the decoder libxml2 takes for the named encoding of an XML document is one that krux runs in its place
/// (one is made to see; false also where none could be made).
bool decodedInLibxmlsPlace(const char* encoding) noexcept;
/// Whether the XML (or text) declaration text[0, n), through its "?>", names an encoding that libxml2 switches its
/// decoder to: one it does not read natively (UTF-8 and UTF-16 keep the decoder there is).
bool declarationSwitchesDecoder(const char* text, size_t n) noexcept;
/// The length of the declaration that data[0, n) begins with, through its "?>", where it names such an encoding;
/// 0 where data begins with no such declaration or its end is not within n.
size_t switchingDeclarationLength(const char* data, size_t n) noexcept;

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
