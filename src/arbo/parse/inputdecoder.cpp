// Decoders that krux runs in libxml2's place (see inputdecoder.h): taking one from an input buffer, running it, and
// the reader that does both for an input libxml2 reads through a callback.
#include "arbo/parse/inputdecoder.h"

#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstring>
#include <new>  // callback-safety: allow (placement new of the reader in xmlMalloc'd memory)
#include <utility>

#include "core/compat_libxml.h"
#include "core/xmlalloc.h"
#include "arbo/parse/parser_internal.h"

namespace krux {

int runInputDecoder(InputDecoder* decoder, const char* in, size_t n, bool last, GrowableArray<char>* out) noexcept {
    const char* end = in + n;
    // loop invariant: [original in, in) is decoded onto out
    for (;;) {
        // UTF-8 takes at most three bytes for a byte, and for a character of two or more (a shift takes none)
        size_t room = 3 * static_cast<size_t>(end - in) + 16;
        size_t used = out->size();
        char* start = out->grow(room);
        if (!start) return -1;
        char* written = start;
        compat::DecodeRun run = compat::decodeRun(decoder->handler, &in, end, &written, start + room, last);
        out->truncate(used + static_cast<size_t>(written - start));
        switch (run) {
            case compat::DecodeRun::kOutputFull:
                continue;
            case compat::DecodeRun::kUndecodable: {
                // as libxml2 tells of it: the bytes after those it could not decode
                EncoderFailure& failure = decoder->failure;
                failure.failed = true;
                failure.count = static_cast<int>(std::min<ptrdiff_t>(end - in, 4));
                std::memcpy(failure.bytes, in, static_cast<size_t>(failure.count));
                return -2;
            }
            case compat::DecodeRun::kDone:
            case compat::DecodeRun::kCutShort:  // (only at the end, where libxml2 lets the bytes go too)
                return 0;
        }
    }
}

int takeInputDecoder(InputDecoder* decoder, xmlParserInputBuffer* buf, GrowableArray<char>* out) noexcept {
    if (decoder->handler || !buf || !compat::decoderEndsAtEveryPiece(buf->encoder)) return 0;
    decoder->handler = std::exchange(buf->encoder, nullptr);
    size_t held = buf->raw ? xmlBufUse(buf->raw) : 0;
    if (!held) return 1;
    int rc = runInputDecoder(decoder, reinterpret_cast<const char*>(xmlBufContent(buf->raw)), held, false, out);
    xmlBufShrink(buf->raw, held);
    buf->rawconsumed += held;
    return rc < 0 ? rc : 1;
}

void dropInputDecoder(InputDecoder* decoder) noexcept {
    if (decoder->handler) xmlCharEncCloseFunc(std::exchange(decoder->handler, nullptr));
    decoder->failure = EncoderFailure();
}

EncoderFailure undecodableInWhole(xmlParserInputBuffer* buf, const char* data, size_t n) noexcept {
    if (!buf || !compat::decoderEndsAtEveryPiece(buf->encoder) || !buf->encoder->name) return EncoderFailure();
    // a converter of its own, run over the whole input (the declaration that chose it reads the same in it)
    InputDecoder decoder{xmlFindCharEncodingHandler(buf->encoder->name), EncoderFailure()};
    if (!compat::decoderEndsAtEveryPiece(decoder.handler)) {
        if (decoder.handler) xmlCharEncCloseFunc(decoder.handler);
        return EncoderFailure();
    }
    GrowableArray<char> out;
    constexpr size_t kPiece = 64 * 1024;  // (what it makes is not kept)
    // loop invariant: data[0, at) decodes
    for (size_t at = 0; at < n || at == 0; at += kPiece) {
        size_t k = std::min(n - at, kPiece);
        out.clear();
        int rc = runInputDecoder(&decoder, data + at, k, at + k == n, &out);
        if (rc == -1) noteMemoryRanOut();  // (the parse fails with MemoryError)
        if (rc < 0 || at + k == n) break;
    }
    EncoderFailure failure = decoder.failure;
    dropInputDecoder(&decoder);
    return failure;
}

// ---- the reader ---------------------------------------------------------------------------------------------------

namespace {

struct DecodingReader {
    xmlInputReadCallback read;    // the input's own
    xmlInputCloseCallback close;  // the input's own, or nullptr
    void* context;                // the input's own
    xmlParserInputBuffer* buf;    // borrowed: the buffer it reads for (which owns it), nullptr until known
    xmlParserCtxt* ctxt;          // borrowed: the parse it reads for (which holds buf), or nullptr
    InputDecoder decoder;         // taken from buf once libxml2 chose one to take
    GrowableArray<char> decoded;  // UTF-8 made and not handed out yet, from given on
    size_t given;                 // bytes of decoded handed out
    bool ended;                   // the input's own reader ended, or its bytes could not be decoded
};

DecodingReader* newReader(xmlInputReadCallback read, xmlInputCloseCallback close, void* context,
                          xmlParserInputBuffer* buf, xmlParserCtxt* ctxt) noexcept {
    void* memory = xmlMalloc(sizeof(DecodingReader));  // (a failure is noted by the allocator)
    if (!memory) return nullptr;
    return new (memory)  // callback-safety: allow (placement new)
        DecodingReader{read, close, context, buf, ctxt, {}, {}, 0, false};
}

// The buffer that ctxt made with reader as its callback's context: the one libxml2 grows, which is the input at the
// top of ctxt's stack.
xmlParserInputBuffer* bufferOf(DecodingReader* reader) noexcept {
    xmlParserCtxt* ctxt = reader->ctxt;
    xmlParserInputBuffer* buf = ctxt && ctxt->input ? ctxt->input->buf : nullptr;
    return buf && buf->context == reader ? buf : nullptr;
}

}  // namespace

int decodingRead(void* context, char* buffer, int len) noexcept {
    auto* reader = static_cast<DecodingReader*>(context);
    if (!reader->buf) reader->buf = bufferOf(reader);
    if (!reader->decoder.handler) {
        int rc = takeInputDecoder(&reader->decoder, reader->buf, &reader->decoded);
        if (rc == -1) {
            noteMemoryRanOut();
            return -1;
        }
        if (rc == -2) reader->ended = true;
        if (!reader->decoder.handler) return reader->read(reader->context, buffer, len);
    }
    // Fills the caller's buffer (libxml2's parser counts on a read giving all it asked for, up to the end): what
    // was decoded goes out first; the rest of the buffer takes each read before it is decoded.
    size_t want = static_cast<size_t>(len > 0 ? len : 0);
    size_t filled = 0;
    // loop invariant: buffer[0, filled) holds decoded bytes in order, the next ones at decoded[given]
    while (filled < want) {
        size_t k = std::min(reader->decoded.size() - reader->given, want - filled);
        if (k) std::memcpy(buffer + filled, reader->decoded.data() + reader->given, k);
        reader->given += k;
        filled += k;
        if (filled == want || reader->ended) break;
        int n = reader->read(reader->context, buffer + filled, static_cast<int>(want - filled));
        if (n < 0) return filled ? static_cast<int>(filled) : n;
        reader->decoded.clear();
        reader->given = 0;
        int rc = runInputDecoder(&reader->decoder, buffer + filled, static_cast<size_t>(n), n == 0,
                                 &reader->decoded);
        reader->ended = n == 0 || rc < 0;
        if (rc == -1) {
            noteMemoryRanOut();
            return -1;
        }
    }
    if (!filled && reader->decoder.failure.failed) {
        // the parse ends here with that error, not with the errors of a document that ends early
        if (reader->ctxt && !compat::ctxtIsStopped(reader->ctxt)) {
            reportEncoderFailure(reader->ctxt, reader->decoder.failure);
            compat::markParserStopped(reader->ctxt, XML_I18N_CONV_FAILED);
        }
        return -1;
    }
    return static_cast<int>(filled);
}

int decodingClose(void* context) noexcept {
    auto* reader = static_cast<DecodingReader*>(context);
    int rc = reader->close ? reader->close(reader->context) : 0;
    dropInputDecoder(&reader->decoder);
    reader->~DecodingReader();
    xmlFree(reader);
    return rc;
}

void* newDecodingReader(xmlInputReadCallback read, xmlInputCloseCallback close, void* context,
                        xmlParserCtxt* ctxt) noexcept {
    return newReader(read, close, context, nullptr, ctxt);
}

bool readThroughDecoder(xmlParserInputBuffer* buf, xmlParserCtxt* ctxt) noexcept {
    if (!buf || !buf->readcallback || buf->readcallback == decodingRead) return true;
    DecodingReader* reader = newReader(buf->readcallback, buf->closecallback, buf->context, buf, ctxt);
    if (!reader) return false;
    buf->readcallback = decodingRead;
    buf->closecallback = decodingClose;
    buf->context = reader;
    return true;
}

EncoderFailure readerFailure(xmlParserInputBuffer* buf) noexcept {
    // (libxml2 puts another read callback in place at the input's end; the close callback stays)
    if (!buf || buf->closecallback != decodingClose || !buf->context) return EncoderFailure();
    return static_cast<DecodingReader*>(buf->context)->decoder.failure;
}

}  // namespace krux
