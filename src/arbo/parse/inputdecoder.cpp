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

namespace {

// Whether krux runs handler in libxml2's place for an input (see inputdecoder.h).
bool runInKruxsPlace(const xmlCharEncodingHandler* handler, bool html) noexcept {
    return compat::decoderEndsAtEveryPiece(handler) || (!html && compat::decoderIsIconv(handler));
}

// Runs the decoder over [*in, end) onto out as far as it goes, its room grown as it needs (compat::decodeRun; never
// kOutputFull). false when memory ran out.
bool decodeOnto(InputDecoder* decoder, const char** in, const char* end, bool last, GrowableArray<char>* out,
                EncoderFailure* bad, compat::DecodeRun* run) noexcept {
    for (;;) {
        // UTF-8 takes at most three bytes for a byte, and for a character of two or more (a shift takes none)
        size_t room = 3 * static_cast<size_t>(end - *in) + 16;
        size_t used = out->size();
        char* start = out->grow(room);
        if (!start) return false;
        char* written = start;
        *run = compat::decodeRun(decoder->handler, in, end, &written, start + room, last, bad->bytes,
                                 sizeof(bad->bytes), &bad->count);
        out->truncate(used + static_cast<size_t>(written - start));
        if (*run != compat::DecodeRun::kOutputFull) return true;
    }
}

// The decoder's failure, bad as the converter named it: else named by the bytes from its place on, those of a cut
// character [first, first + firstCount) and then [then, then + thenCount), up to four (libxml2 names those after the
// bytes ICU kept none of; iconv's are the fault's own, and those the input has not given yet are wanted unless it
// ended, so that the name does not hang on where the input was cut). -2.
int failAt(InputDecoder* decoder, EncoderFailure bad, const char* first, size_t firstCount, const char* then,
           size_t thenCount, bool last) noexcept {
    decoder->failure = EncoderFailure();
    decoder->wanted = 0;
    if (bad.count) {
        decoder->failure = bad;
    } else {
        decoder->wanted = sizeof(bad.bytes);
        nameFailureFrom(decoder, first, firstCount);
        nameFailureFrom(decoder, then, thenCount);
        if (last || !compat::decoderIsIconv(decoder->handler)) decoder->wanted = 0;
    }
    decoder->failure.failed = true;
    decoder->cutCount = 0;
    return -2;
}

}  // namespace

size_t nameFailureFrom(InputDecoder* decoder, const char* in, size_t n) noexcept {
    size_t k = std::min(n, static_cast<size_t>(decoder->wanted));
    if (!k) return 0;
    EncoderFailure& failure = decoder->failure;
    std::memcpy(failure.bytes + failure.count, in, k);
    failure.count += static_cast<int>(k);
    decoder->wanted -= static_cast<int>(k);
    return k;
}

int runInputDecoder(InputDecoder* decoder, const char* in, size_t n, bool last, GrowableArray<char>* out) noexcept {
    using compat::DecodeRun;
    const char* end = in + n;
    EncoderFailure bad;
    DecodeRun run;
    // A character the last run's end cut (iconv's) is completed first, with this run's bytes one at a time.
    // loop invariant: cut holds the bytes of one character begun and not ended, fewer than its size
    while (decoder->cutCount > 0 && (in < end || last)) {
        if (in < end) decoder->cut[decoder->cutCount++] = static_cast<unsigned char>(*in++);
        const char* from = reinterpret_cast<const char*>(decoder->cut);
        const char* cutEnd = from + decoder->cutCount;
        bool atEnd = last && in == end;
        if (!decodeOnto(decoder, &from, cutEnd, atEnd, out, &bad, &run)) return -1;
        size_t left = static_cast<size_t>(cutEnd - from);
        if (run == DecodeRun::kUndecodable || (run == DecodeRun::kCutShort && (atEnd || left == sizeof(decoder->cut))))
            return failAt(decoder, bad, from, left, in, static_cast<size_t>(end - in), last);
        std::memmove(decoder->cut, from, left);
        decoder->cutCount = static_cast<int>(left);
    }
    if (decoder->cutCount > 0) return 0;  // (all of this run went to the cut character)
    const char* from = in;
    if (!decodeOnto(decoder, &from, end, last, out, &bad, &run)) return -1;
    size_t left = static_cast<size_t>(end - from);
    switch (run) {
        case DecodeRun::kUndecodable:
            return failAt(decoder, bad, from, left, nullptr, 0, last);
        case DecodeRun::kCutShort:
            // ICU's only at the end, where libxml2 lets the bytes go too; iconv's are held for the next run, and
            // at the end they are a character the input does not finish
            if (!compat::decoderIsIconv(decoder->handler)) return 0;
            if (last || left >= sizeof(decoder->cut)) return failAt(decoder, bad, from, left, nullptr, 0, last);
            std::memcpy(decoder->cut, from, left);
            decoder->cutCount = static_cast<int>(left);
            return 0;
        default:
            return 0;
    }
}

int takeInputDecoder(InputDecoder* decoder, xmlParserInputBuffer* buf, GrowableArray<char>* out, bool html) noexcept {
    if (decoder->handler || !buf || !runInKruxsPlace(buf->encoder, html)) return 0;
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
    decoder->wanted = 0;
    decoder->cutCount = 0;
}

bool decodedInLibxmlsPlace(const char* encoding) noexcept {
    xmlCharEncodingHandler* handler = xmlFindCharEncodingHandler(encoding);
    bool taken = runInKruxsPlace(handler, false);
    if (handler) xmlCharEncCloseFunc(handler);
    return taken;
}

bool declarationSwitchesDecoder(const char* text, size_t n) noexcept {
    const char* stop = text + n;
    const char* word = text;
    while ((word = static_cast<const char*>(std::memchr(word, 'e', static_cast<size_t>(stop - word)))) &&
           (stop - word < 8 || std::memcmp(word, "encoding", 8) != 0))
        ++word;
    if (!word) return false;
    const char* p = word + 8;
    while (p < stop && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '=')) ++p;
    if (p >= stop || (*p != '"' && *p != '\'')) return false;
    const char* close = static_cast<const char*>(std::memchr(p + 1, *p, static_cast<size_t>(stop - p - 1)));
    if (!close) return false;
    auto names = [&](const char* name) {
        size_t length = std::strlen(name);
        return static_cast<size_t>(close - p - 1) == length &&
               !xmlStrncasecmp(BAD_CAST(p + 1), BAD_CAST name, static_cast<int>(length));
    };
    return !(names("UTF-8") || names("UTF8") || names("UTF-16") || names("UTF16"));
}

size_t switchingDeclarationLength(const char* data, size_t n) noexcept {
    static constexpr char kStart[] = "<?xml";
    constexpr size_t kStartLength = sizeof(kStart) - 1;
    if (n < kStartLength || std::memcmp(data, kStart, kStartLength) != 0) return 0;
    // (no '>' comes before the declaration's end: its attribute values cannot hold one)
    const char* gt = static_cast<const char*>(std::memchr(data + kStartLength, '>', n - kStartLength));
    if (!gt || gt[-1] != '?') return 0;
    size_t length = static_cast<size_t>(gt + 1 - data);
    return declarationSwitchesDecoder(data, length) ? length : 0;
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
    GrowableArray<char> held;     // bytes read past an XML declaration that chooses a decoder, not handed out yet:
                                  // they go out before the next read, through the decoder where one was taken
    bool started;                 // the input's own reader was read
    bool ended;                   // the input's own reader ended, or its bytes could not be decoded
};

DecodingReader* newReader(xmlInputReadCallback read, xmlInputCloseCallback close, void* context,
                          xmlParserInputBuffer* buf, xmlParserCtxt* ctxt) noexcept {
    void* memory = xmlMalloc(sizeof(DecodingReader));  // (a failure is noted by the allocator)
    if (!memory) return nullptr;
    return new (memory)  // callback-safety: allow (placement new)
        DecodingReader{read, close, context, buf, ctxt, {}, {}, 0, {}, false, false};
}

// The buffer that ctxt made with reader as its callback's context: the one libxml2 grows, which is the input at the
// top of ctxt's stack.
xmlParserInputBuffer* bufferOf(DecodingReader* reader) noexcept {
    xmlParserCtxt* ctxt = reader->ctxt;
    xmlParserInputBuffer* buf = ctxt && ctxt->input ? ctxt->input->buf : nullptr;
    return buf && buf->context == reader ? buf : nullptr;
}

// The n bytes at buffer without the byte order mark they begin with, where they are a document's first and libxml2
// chose handler for it before (the parser's encoding): dropped as libxml2 drops it where it switches to that decoder
// with the input in hand (a fed parse). The count left.
int withoutByteOrderMark(const xmlCharEncodingHandler* handler, char* buffer, int n) noexcept {
    const char* name = handler->name ? handler->name : "";
    auto begins = [&](const char* mark, int length) { return n >= length && !std::memcmp(buffer, mark, length); };
    int mark = 0;
    if ((!std::strcmp(name, "UTF-16LE") || !std::strcmp(name, "UTF-16")) && begins("\xFF\xFE", 2))
        mark = 2;
    else if (!std::strcmp(name, "UTF-16BE") && begins("\xFE\xFF", 2))
        mark = 2;
    else if (!std::strcmp(name, "UTF-8") && begins("\xEF\xBB\xBF", 3))
        mark = 3;
    if (mark) std::memmove(buffer, buffer + mark, static_cast<size_t>(n - mark));
    return n - mark;
}

// A read while libxml2 decodes, or reads the bytes as they are. libxml2 decodes the rest of an input's first line (or
// 180 bytes) itself where the declaration chooses a decoder, in one go: one that it ends at every piece loses a
// fault there without a word, or fails the switch ("switching encoding: encoder error"). So the first read ends
// with such a declaration; the bytes after it are held back for the decoder taken by then.
int readAsItComes(DecodingReader* reader, char* buffer, int len) noexcept {
    if (reader->held.size()) {
        size_t k = std::min(reader->held.size(), static_cast<size_t>(len > 0 ? len : 0));
        std::memcpy(buffer, reader->held.data(), k);
        reader->held.eraseFront(k);
        return static_cast<int>(k);
    }
    bool first = !std::exchange(reader->started, true);
    int n = reader->read(reader->context, buffer, len);
    xmlParserCtxt* ctxt = reader->ctxt;
    if (!first || n <= 0 || !ctxt || ctxt->html || !reader->buf) return n;
    if (reader->buf->encoder) {
        if (!isLinkedParserContext(ctxt->_private) || documentInput(ctxt) != ctxt->input) return n;
        int left = withoutByteOrderMark(reader->buf->encoder, buffer, n);
        return left ? left : reader->read(reader->context, buffer, len);  // (none left is no end of the input)
    }
    size_t end = switchingDeclarationLength(buffer, static_cast<size_t>(n));
    if (!end || end == static_cast<size_t>(n)) return n;
    if (!reader->held.append(buffer + end, static_cast<size_t>(n) - end)) {
        noteMemoryRanOut();
        return -1;
    }
    return static_cast<int>(end);
}

}  // namespace

int decodingRead(void* context, char* buffer, int len) noexcept {
    auto* reader = static_cast<DecodingReader*>(context);
    if (!reader->buf) reader->buf = bufferOf(reader);
    if (!reader->decoder.handler) {
        bool html = reader->ctxt && reader->ctxt->html;
        int rc = takeInputDecoder(&reader->decoder, reader->buf, &reader->decoded, html);
        if (rc == 1 && reader->held.size()) {  // (after what libxml2 held undecoded: they followed it)
            rc = runInputDecoder(&reader->decoder, reader->held.data(), reader->held.size(), false, &reader->decoded);
            reader->held.clear();
        }
        if (rc == -1) {
            noteMemoryRanOut();
            return -1;
        }
        if (rc == -2) reader->ended = true;
        if (!reader->decoder.handler) return readAsItComes(reader, buffer, len);
        reader->started = true;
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
        // named by the bytes it wants from the input still (the input is read no further: the parse ends)
        while (reader->decoder.wanted > 0) {
            char more[sizeof(EncoderFailure::bytes)];
            int k = reader->read(reader->context, more, reader->decoder.wanted);
            if (k <= 0) break;
            nameFailureFrom(&reader->decoder, more, static_cast<size_t>(k));
        }
        reader->decoder.wanted = 0;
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
