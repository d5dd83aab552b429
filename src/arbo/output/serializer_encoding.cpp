// Output encodings: which codec writes an encoding name and what the XML declaration calls it, and the
// pass that turns the serialiser's UTF-8 into that encoding. A character the encoding lacks becomes a
// character reference in text and attribute values; a CDATA section is closed around it; in a name it
// is an error, since a reference there would not be markup any more.
#include <libxml/encoding.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlstring.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>  // callback-safety: allow (std::nothrow)

#include "arbo/base/startup.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "arbo/output/serializer_internal.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
constexpr char kUnknownEncoding[] = "unknown encoding: '%s'";
constexpr char kUnencodableElement[] = "element name %R cannot be written in encoding '%s'";
constexpr char kUnencodableAttribute[] = "attribute name %R of element %R cannot be written in encoding '%s'";
constexpr char kUnencodableEntity[] = "entity reference name %R cannot be written in encoding '%s'";
constexpr char kUnencodablePi[] = "processing instruction target %R cannot be written in encoding '%s'";
constexpr char kUnencodableDoctype[] = "%R in the document type declaration cannot be written in encoding '%s'";
constexpr char kEncoderResult[] = "the incremental encoder of '%s' returned %.200s, not bytes";
}  // namespace msg

namespace {

struct EncodingState {
    PyObject* codecLookup = nullptr;    // strong: codecs.lookup
    // strong: dict Python codec name -> (kind, ascii-compatible, universal, codec name, declared name) or
    // None; never shrinks, so the names stay valid for as long as the module lives
    PyObject* encodingCache = nullptr;
} encodingState;

// ---- names --------------------------------------------------------------------------------------------

// The names the XML declaration carries, by Python codec name: the registered (IANA) names, which
// Python, libxml2 and other XML parsers all read as the same encoding.
struct DeclaredName {
    const char* codec;
    const char* declared;
};
constexpr DeclaredName kDeclaredNames[] = {
    {"utf-8", "UTF-8"},         {"utf-8-sig", "UTF-8"},        {"ascii", "ASCII"},
    {"utf-16", "UTF-16"},       {"utf-16-le", "UTF-16LE"},     {"utf-16-be", "UTF-16BE"},
    {"utf-32", "UTF-32"},       {"utf-32-le", "UTF-32LE"},     {"utf-32-be", "UTF-32BE"},
    {"mac-roman", "macintosh"}, {"shift_jis", "Shift_JIS"},    {"cp932", "Windows-31J"},
    {"euc_jp", "EUC-JP"},       {"iso2022_jp", "ISO-2022-JP"}, {"iso2022_jp_2", "ISO-2022-JP-2"},
    {"iso2022_kr", "ISO-2022-KR"}, {"euc_kr", "EUC-KR"},       {"big5", "Big5"},
    {"big5hkscs", "Big5-HKSCS"}, {"hz", "HZ-GB-2312"},         {"tis-620", "TIS-620"},
    {"shift_jisx0213", "Shift_JISX0213"}, {"cp874", "windows-874"},
    {"cp037", "IBM037"},        {"cp273", "IBM273"},           {"cp424", "IBM424"},
    {"cp437", "IBM437"},        {"cp500", "IBM500"},           {"cp775", "IBM775"},
    {"cp850", "IBM850"},        {"cp852", "IBM852"},           {"cp855", "IBM855"},
    {"cp857", "IBM857"},        {"cp860", "IBM860"},           {"cp861", "IBM861"},
    {"cp862", "IBM862"},        {"cp863", "IBM863"},
    {"cp865", "IBM865"},        {"cp866", "IBM866"},           {"cp869", "IBM869"},
    {"cp1026", "IBM1026"},      {"cp1140", "IBM01140"},
};

// Codecs that can write every character: no name can fail in them.
constexpr const char* kUniversalCodecs[] = {"utf-8",    "utf-8-sig", "utf-16",    "utf-16-le", "utf-16-be",
                                            "utf-32",   "utf-32-le", "utf-32-be", "utf-7",     "gb18030"};

// 1 when libxml2 has a converter for name, 0 when not, -1 with MemoryError when it could not make one.
int libxmlReads(const char* name) noexcept {
    bool noMemory;
    xmlCharEncodingHandler* handler = findEncodingHandler(name, &noMemory);
    if (!handler) return noMemory ? (raiseNoMemory(), -1) : 0;
    xmlCharEncCloseFunc(handler);
    return 1;
}

// The declared name for a Python codec name (bytes), or None when libxml2 could not read the output
// back; new reference or nullptr with an exception.
PyObject* declaredNameFor(const char* codec) noexcept {
    for (const DeclaredName& entry : kDeclaredNames) {
        if (std::strcmp(entry.codec, codec) != 0) continue;
        int reads = libxmlReads(entry.declared);
        if (reads) return reads < 0 ? nullptr : PyBytes_FromString(entry.declared);
    }
    // ISO-8859-n and windows-125n follow one pattern each; other names in upper case with hyphens
    char candidate[64];
    size_t length = std::strlen(codec);
    if (length + 8 >= sizeof(candidate)) Py_RETURN_NONE;
    if (std::strncmp(codec, "iso8859-", 8) == 0) {
        std::snprintf(candidate, sizeof(candidate), "ISO-8859-%s", codec + 8);
    } else if (std::strncmp(codec, "cp125", 5) == 0 && length == 6) {
        std::snprintf(candidate, sizeof(candidate), "windows-%s", codec + 2);
    } else {
        for (size_t i = 0; i <= length; ++i) {
            char c = codec[i];
            candidate[i] = c == '_' ? '-' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        }
    }
    for (const char* name : {static_cast<const char*>(candidate), codec}) {
        int reads = libxmlReads(name);
        if (reads) return reads < 0 ? nullptr : PyBytes_FromString(name);
    }
    Py_RETURN_NONE;
}

// The incremental encoder class of a codec of the standard library's encodings package, or None for another
// codec: those give in pieces what one whole encode gives and raise nothing it would not, while another
// codec's could raise part way where the whole encode raises before anything is written. New reference or
// nullptr with an exception.
PyObject* standardIncrementalEncoder(PyObject* info) noexcept {
    Ref<> incremental = steal(PyObject_GetAttrString(info, "incrementalencoder"));
    if (!incremental) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    if (!PyType_Check(incremental.get())) Py_RETURN_NONE;
    Ref<> module = steal(PyObject_GetAttrString(incremental.get(), "__module__"));
    if (!module) return nullptr;
    const char* name = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : "";
    if (!name) return nullptr;
    if (std::strncmp(name, "encodings.", 10) != 0) Py_RETURN_NONE;
    return incremental.release();
}

// The cache entry for a Python codec, or None when it cannot write XML
// that libxml2 reads back. New reference or nullptr with an exception.
PyObject* describeCodec(PyObject* info, PyObject* codecName) noexcept {
    Ref<> isText = steal(PyObject_GetAttrString(info, "_is_text_encoding"));
    if (!isText) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    } else {
        int refused = PyObject_Not(isText.get());
        if (refused < 0) return nullptr;
        if (refused) Py_RETURN_NONE;
    }
    const char* codec = PyUnicode_AsUTF8(codecName);
    if (!codec) return nullptr;
    Ref<> declared = steal(declaredNameFor(codec));
    if (!declared || declared.get() == Py_None) return declared.release();

    OutputKind kind = OutputKind::kCodec;
    if (std::strcmp(codec, "utf-8") == 0) kind = OutputKind::kUtf8;
    else if (std::strcmp(codec, "ascii") == 0) kind = OutputKind::kAscii;
    else if (std::strcmp(codec, "iso8859-1") == 0) kind = OutputKind::kLatin1;
    else if (std::strcmp(codec, "utf-16") == 0) kind = OutputKind::kUtf16;
    else if (std::strcmp(codec, "utf-16-le") == 0) kind = OutputKind::kUtf16Le;
    else if (std::strcmp(codec, "utf-16-be") == 0) kind = OutputKind::kUtf16Be;
    bool universal = false;
    for (const char* name : kUniversalCodecs) universal = universal || std::strcmp(name, codec) == 0;

    // markup needs the ASCII characters: a codec without them cannot write XML at all
    char ascii[128 - 32 + 3];
    size_t n = 0;
    ascii[n++] = '\t';
    ascii[n++] = '\n';
    ascii[n++] = '\r';
    for (int c = 32; c < 127; ++c) ascii[n++] = static_cast<char>(c);
    Ref<> text = steal(PyUnicode_DecodeASCII(ascii, static_cast<Py_ssize_t>(n), "strict"));
    if (!text) return nullptr;
    Ref<> encoded = steal(PyUnicode_AsEncodedString(text.get(), codec, "strict"));
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) return nullptr;
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    bool asciiCompatible = static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())) == n &&
                           std::memcmp(PyBytes_AS_STRING(encoded.get()), ascii, n) == 0;
    Ref<> incremental = steal(standardIncrementalEncoder(info));
    if (!incremental) return nullptr;
    return Py_BuildValue("iOOOOO", static_cast<int>(kind), asciiCompatible ? Py_True : Py_False,
                         universal ? Py_True : Py_False, codecName, declared.get(), incremental.get());
}

// Case-insensitive equality of an encoding name with a lower-case ASCII spelling.
bool sameName(const char* name, const char* lower) noexcept {
    for (; *name && *lower; ++name, ++lower) {
        char c = *name >= 'A' && *name <= 'Z' ? static_cast<char>(*name - 'A' + 'a') : *name;
        if (c != *lower) return false;
    }
    return !*name && !*lower;
}

}  // namespace

int initOutputEncodings() noexcept {
    if (keepGlobal(&encodingState.codecLookup, importFrom("codecs", "lookup")) < 0) return -1;
    return keepGlobal(&encodingState.encodingCache, PyDict_New());
}

int resolveOutputEncoding(const char* name, OutputEncoding* out) noexcept {
    // the default and the commonest spellings skip the codec registry
    if (sameName(name, "ascii") || sameName(name, "us-ascii")) {
        *out = OutputEncoding{OutputKind::kAscii, true, false, "ascii", "ASCII"};
        return 0;
    }
    if (sameName(name, "utf-8") || sameName(name, "utf8")) {
        *out = OutputEncoding{OutputKind::kUtf8, true, true, "utf-8", "UTF-8"};
        return 0;
    }
    if (!encodingState.codecLookup || !encodingState.encodingCache) {
        PyErr_SetString(PyExc_RuntimeError, "krux.arbo is not initialised (codecs)");
        return -1;
    }
    Ref<> text = steal(PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(std::strlen(name)), "strict"));
    if (!text) return -1;
    Ref<> info = steal(PyObject_CallOneArg(encodingState.codecLookup, text.get()));
    Ref<> codecName = info ? steal(PyObject_GetAttrString(info.get(), "name")) : Ref<>();
    if (!codecName || !PyUnicode_Check(codecName.get())) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_LookupError)) return -1;
        PyErr_Clear();
        PyErr_Format(PyExc_LookupError, msg::kUnknownEncoding, name);
        return -1;
    }
    PyObject* entry = PyDict_GetItemWithError(encodingState.encodingCache, codecName.get());  // borrowed
    Ref<> made;
    if (!entry) {
        if (PyErr_Occurred()) return -1;
        made = steal(describeCodec(info.get(), codecName.get()));
        if (!made || PyDict_SetItem(encodingState.encodingCache, codecName.get(), made.get()) < 0) return -1;
        entry = made.get();
    }
    if (entry == Py_None) {
        PyErr_Format(PyExc_LookupError, msg::kUnknownEncoding, name);
        return -1;
    }
    const char* codec = PyUnicode_AsUTF8(PyTuple_GET_ITEM(entry, 3));
    if (!codec) return -1;
    out->kind = static_cast<OutputKind>(PyLong_AsLong(PyTuple_GET_ITEM(entry, 0)));
    out->asciiCompatible = PyTuple_GET_ITEM(entry, 1) == Py_True;
    out->universal = PyTuple_GET_ITEM(entry, 2) == Py_True;
    out->codec = codec;
    out->declared = PyBytes_AS_STRING(PyTuple_GET_ITEM(entry, 4));
    PyObject* incremental = PyTuple_GET_ITEM(entry, 5);
    out->incrementalEncoder = incremental == Py_None ? nullptr : incremental;
    return 0;
}

// ---- markup scanner ---------------------------------------------------------------------------------

namespace {

// Where a character of the output stands, which decides what happens when the encoding lacks it.
enum class Where : uint8_t {
    kText,    // character data, attribute and entity values, comments, PIs: a character reference
    kCdata,   // a CDATA section: closed around a character reference
    kMarkup,  // a name or a system literal: an error
};
// What markup a kMarkup character belongs to, for the message.
enum class MarkupKind : uint8_t { kTag, kEntityRef, kPiTarget, kDoctype };

struct Spot {
    size_t offset = 0;  // the character
    size_t start = 0;   // the "<" or "&" that opens the markup
    MarkupKind kind = MarkupKind::kTag;
};

enum class ScanStatus { kDone, kStopped, kBadUtf8, kPaused };

template <size_t N>
inline bool startsWith(const xmlChar* data, size_t size, size_t i, const char (&text)[N]) noexcept {
    return size - i >= N - 1 && std::memcmp(data + i, text, N - 1) == 0;
}

inline bool isBlank(xmlChar c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool startsWithIgnoringCase(const xmlChar* data, size_t size, size_t i, const char* lower) noexcept {
    size_t n = std::strlen(lower);
    if (size - i < n) return false;
    for (size_t k = 0; k < n; ++k) {
        xmlChar c = data[i + k];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != static_cast<xmlChar>(lower[k])) return false;
    }
    return true;
}

// Bytes that end a run in each scanner state: a table per state, 1 for bytes the state looks at.
struct StopTable {
    bool stop[256];
    constexpr StopTable(const char* bytes, bool nonAscii = true) noexcept : stop() {
        for (int c = 0x80; c < 0x100; ++c) stop[c] = nonAscii;
        for (; *bytes; ++bytes) stop[static_cast<unsigned char>(*bytes)] = true;
    }
};
constexpr StopTable kTextStops("<&");
constexpr StopTable kTagStops("\"'>");
constexpr StopTable kDoubleQuotedStops("\"&");
constexpr StopTable kSingleQuotedStops("'&");
constexpr StopTable kCommentStops("-");
constexpr StopTable kCdataStops("]");
constexpr StopTable kPiStops("?>");
constexpr StopTable kDoctypeStops("\"'[>");
constexpr StopTable kSubsetStops("<%]");
constexpr StopTable kRawStops("<");
constexpr StopTable kNameStops(" \t\r\n?>");
constexpr StopTable kReferenceStops(" \t\r\n;<>&%\"'", false);

// Short runs between markup make a plain byte loop the fastest here.
inline size_t skipTo(const xmlChar* data, size_t i, size_t size, const StopTable& table) noexcept {
    while (i < size && !table.stop[data[i]]) ++i;
    return i;
}

// Walks serialised XML or HTML and tells a sink, in order, about every byte: runs of ASCII bytes
// (run), non-ASCII characters with where they stand (character), and the delimiters of CDATA sections
// (cdataOpen, cdataClose, which stand for "<![CDATA[" and "]]>"). Sinks return false to stop. The
// output of libxml2's dumpers escapes "<" and "&" everywhere outside markup, comments, PIs, CDATA
// and the raw text of HTML script and style elements, which is what the states rely on. A walk that pauses
// (kPaused) bounds its steps; one run whole does not pay for that.
template <class Sink, bool kPausing = false>
class MarkupScanner {
public:
    MarkupScanner(const xmlChar* data, size_t size, bool html, Sink& sink) noexcept
        : data_(data), size_(size), html_(html), sink_(sink) {}

    ScanStatus run() noexcept {
        return resume([] { return false; });
    }

    // Goes on from where the last call paused, until the data ends or full() asks for a pause (kPaused) before a
    // step. With kPausing each step hands the sink a bounded amount (kRunBound bytes of a run, a character, a
    // delimiter), save the name of an entity reference, which it hands over whole.
    template <class Full>
    ScanStatus resume(Full full) noexcept {
        size_t i = at_;
        while (i < size_) {
            if (kPausing && full()) {
                at_ = i;
                return ScanStatus::kPaused;
            }
            bool ok = true;
            switch (state_) {
                case State::kText: ok = text(i); break;
                case State::kTag: ok = tag(i); break;
                case State::kAttValue: ok = quoted(i, Where::kText, MarkupKind::kTag, State::kTag); break;
                case State::kComment: ok = comment(i); break;
                case State::kCdata: ok = cdata(i); break;
                case State::kPi: ok = pi(i); break;
                case State::kDoctype: ok = doctype(i); break;
                case State::kIdLiteral: ok = quoted(i, Where::kMarkup, MarkupKind::kDoctype, literalReturn_); break;
                case State::kSubset: ok = subset(i); break;
                case State::kDeclaration: ok = declaration(i); break;
                case State::kValueLiteral:
                    ok = quoted(i, Where::kText, MarkupKind::kDoctype, State::kDeclaration);
                    break;
                case State::kRaw: ok = raw(i); break;
            }
            if (!ok) return badUtf8_ ? ScanStatus::kBadUtf8 : ScanStatus::kStopped;
        }
        at_ = i;
        return ScanStatus::kDone;
    }

private:
    enum class State {
        kText, kTag, kAttValue, kComment, kCdata, kPi, kDoctype, kIdLiteral, kSubset, kDeclaration, kValueLiteral, kRaw
    };

    bool emit(size_t from, size_t to) noexcept { return to == from || sink_.run(data_ + from, to - from); }

    // Passes the n ASCII bytes at i on as they are and moves past them.
    bool advance(size_t& i, size_t n = 1) noexcept {
        size_t from = i;
        i += n;
        return emit(from, i);
    }

    // Hands the run up to the next byte of stops to the sink and moves i to that byte. True when i is then
    // at an ASCII stop byte, for the state to read; false when the state ends with done: at the end of the
    // data (true), after the non-ASCII character there, read as where and kind say (its result), or when the
    // sink stopped (false).
    // With kPausing a run longer than kRunBound ends the step there too (true in done): the state goes on from it.
    bool runToStop(size_t& i, const StopTable& stops, Where where, MarkupKind kind, bool& done) noexcept {
        size_t bound = kPausing && size_ - i > kRunBound ? i + kRunBound : size_;
        size_t next = skipTo(data_, i, bound, stops);
        if (!emit(i, next)) {
            done = false;
            return false;
        }
        i = next;
        if (i >= bound) {  // (the byte at a bound below size_ is ASCII or starts a character)
            done = true;
            return false;
        }
        if (data_[i] >= 0x80) {
            done = character(i, where, kind);
            return false;
        }
        return true;
    }

    // The non-ASCII character at i; advances i past it.
    bool character(size_t& i, Where where, MarkupKind kind) noexcept {
        int length = static_cast<int>(size_ - i > 4 ? 4 : size_ - i);
        int value = xmlGetUTF8Char(data_ + i, &length);
        if (value <= 0) {
            badUtf8_ = true;
            return false;
        }
        Spot spot;
        spot.offset = i;
        spot.start = start_;
        spot.kind = kind;
        if (!sink_.character(data_ + i, length, value, where, spot)) return false;
        i += static_cast<size_t>(length);
        return true;
    }

    // At "&" or "%": a named reference up to ";" has a name (markup); anything else is one plain byte.
    bool reference(size_t& i) noexcept {
        size_t end = i + 1;
        if (end < size_ && data_[end] != '#') {
            end = skipTo(data_, end, size_, kReferenceStops);
        } else {
            end = size_;
        }
        if (end >= size_ || data_[end] != ';' || end == i + 1) return advance(i);
        size_t savedStart = start_;
        start_ = i;
        size_t k = i;
        // loop invariant: data_[i, k) went to the sink
        while (k < end) {
            size_t next = k;
            while (next < end && data_[next] < 0x80) ++next;
            if (!emit(k, next)) return false;
            k = next;
            if (k < end && !character(k, Where::kMarkup, MarkupKind::kEntityRef)) return false;
        }
        start_ = savedStart;
        i = end;
        return advance(i);
    }

    bool text(size_t& i) noexcept {
        bool done;
        if (!runToStop(i, kTextStops, Where::kText, MarkupKind::kTag, done)) return done;
        xmlChar c = data_[i];
        if (c == '&') return reference(i);
        return openMarkup(i, State::kText);
    }

    // At "<" in text or in the internal subset.
    bool openMarkup(size_t& i, State from) noexcept {
        start_ = i;
        if (from == State::kText && i + 1 < size_ && data_[i + 1] != '!' && data_[i + 1] != '?') return openTag(i);
        if (startsWith(data_, size_, i, "<!--")) {
            commentReturn_ = from;
            state_ = State::kComment;
            return advance(i, 4);
        }
        if (startsWith(data_, size_, i, "<?")) {
            piReturn_ = from;
            piTarget_ = true;
            state_ = State::kPi;
            return advance(i, 2);
        }
        if (from == State::kSubset) {
            state_ = State::kDeclaration;
            pendingIds_ = 0;
            return advance(i);
        }
        if (startsWith(data_, size_, i, "<![CDATA[")) {
            state_ = State::kCdata;
            i += 9;
            return sink_.cdataOpen();
        }
        if (startsWith(data_, size_, i, "<!DOCTYPE")) {
            state_ = State::kDoctype;
            return advance(i);
        }
        return openTag(i);
    }

    // At the "<" of a start or end tag.
    bool openTag(size_t& i) noexcept {
        state_ = State::kTag;
        rawEnd_ = nullptr;
        if (html_ && i + 1 < size_ && data_[i + 1] != '/') {
            for (const char* name : {"script", "style"}) {
                size_t after = i + 1 + std::strlen(name);
                if (startsWithIgnoringCase(data_, size_, i + 1, name) &&
                    (after >= size_ || isBlank(data_[after]) || data_[after] == '>' || data_[after] == '/'))
                    rawEnd_ = name;
            }
        }
        return advance(i);
    }

    bool tag(size_t& i) noexcept {
        bool done;
        if (!runToStop(i, kTagStops, Where::kMarkup, MarkupKind::kTag, done)) return done;
        xmlChar c = data_[i];
        if (c == '>') {
            state_ = rawEnd_ ? State::kRaw : State::kText;
        } else {
            quote_ = c;
            state_ = State::kAttValue;
        }
        return advance(i);
    }

    // Inside a quoted literal; the closing quote returns to `after`.
    bool quoted(size_t& i, Where where, MarkupKind kind, State after) noexcept {
        bool done;
        if (!runToStop(i, quote_ == '"' ? kDoubleQuotedStops : kSingleQuotedStops, where, kind, done)) return done;
        xmlChar c = data_[i];
        if (c == '&') return where == Where::kText ? reference(i) : advance(i);
        state_ = after;
        return advance(i);
    }

    bool comment(size_t& i) noexcept {
        bool done;
        if (!runToStop(i, kCommentStops, Where::kText, MarkupKind::kTag, done)) return done;
        if (startsWith(data_, size_, i, "-->")) {
            state_ = commentReturn_;
            return advance(i, 3);
        }
        return advance(i);
    }

    bool cdata(size_t& i) noexcept {
        bool done;
        if (!runToStop(i, kCdataStops, Where::kCdata, MarkupKind::kTag, done)) return done;
        if (startsWith(data_, size_, i, "]]>")) {
            state_ = State::kText;
            i += 3;
            return sink_.cdataClose();
        }
        return advance(i);
    }

    // HTML's dumper ends a processing instruction with ">", XML's (also inside a DTD) with "?>".
    bool pi(size_t& i) noexcept {
        bool done;
        if (piTarget_) {
            if (!runToStop(i, kNameStops, Where::kMarkup, MarkupKind::kPiTarget, done)) return done;
            piTarget_ = false;
        }
        if (!runToStop(i, kPiStops, Where::kText, MarkupKind::kTag, done)) return done;
        bool htmlStyle = html_ && piReturn_ == State::kText;
        if (htmlStyle ? data_[i] == '>' : startsWith(data_, size_, i, "?>")) {
            state_ = piReturn_;
            return advance(i, htmlStyle ? 1 : 2);
        }
        return advance(i);
    }

    // "<!DOCTYPE" up to its internal subset or end: names and the identifiers' literals.
    bool doctype(size_t& i) noexcept {
        bool done;
        if (!runToStop(i, kDoctypeStops, Where::kMarkup, MarkupKind::kDoctype, done)) return done;
        xmlChar c = data_[i];
        if (c == '[') {
            state_ = State::kSubset;
        } else if (c == '>') {
            state_ = State::kText;
        } else {
            quote_ = c;
            literalReturn_ = State::kDoctype;
            state_ = State::kIdLiteral;
        }
        return advance(i);
    }

    bool subset(size_t& i) noexcept {
        bool done;
        if (!runToStop(i, kSubsetStops, Where::kMarkup, MarkupKind::kDoctype, done)) return done;
        xmlChar c = data_[i];
        if (c == '%') return reference(i);  // a parameter-entity reference: its name is markup
        if (c == ']') {
            state_ = State::kDoctype;
            return advance(i);
        }
        return openMarkup(i, State::kSubset);
    }

    // A markup declaration: literals after SYSTEM and PUBLIC are identifiers, other literals values.
    bool declaration(size_t& i) noexcept {
        xmlChar c = data_[i];
        if (c >= 0x80) return character(i, Where::kMarkup, MarkupKind::kDoctype);
        if (c == '"' || c == '\'') {
            quote_ = c;
            if (pendingIds_ > 0) {
                --pendingIds_;
                literalReturn_ = State::kDeclaration;
                state_ = State::kIdLiteral;
            } else {
                state_ = State::kValueLiteral;
            }
            return advance(i);
        }
        if (c == '>') {
            state_ = State::kSubset;
            return advance(i);
        }
        if (!isBlank(c) && i > 0 && isBlank(data_[i - 1])) {
            pendingIds_ = 0;
            if (startsWith(data_, size_, i, "SYSTEM")) pendingIds_ = 1;
            else if (startsWith(data_, size_, i, "PUBLIC")) pendingIds_ = 2;
        }
        return advance(i);
    }

    // The raw text of an HTML script or style element, up to its end tag.
    bool raw(size_t& i) noexcept {
        bool done;
        if (!runToStop(i, kRawStops, Where::kText, MarkupKind::kTag, done)) return done;
        if (startsWith(data_, size_, i, "</") && startsWithIgnoringCase(data_, size_, i + 2, rawEnd_)) {
            state_ = State::kText;
            return true;  // the end tag is read as markup
        }
        return advance(i);
    }

    static constexpr size_t kRunBound = size_t{1} << 13;

    const xmlChar* data_;
    size_t size_;
    bool html_;
    Sink& sink_;
    size_t at_ = 0;                       // where the next resume() goes on
    State state_ = State::kText;
    State commentReturn_ = State::kText;  // where a comment returns to: text or the internal subset
    State piReturn_ = State::kText;       // likewise for a processing instruction
    State literalReturn_ = State::kText;  // where an identifier literal returns to
    bool piTarget_ = false;               // still in the target of a processing instruction
    bool badUtf8_ = false;
    xmlChar quote_ = '"';                 // the quote that ends the current literal
    int pendingIds_ = 0;                  // identifier literals still expected in a declaration
    const char* rawEnd_ = nullptr;        // HTML raw text element whose end tag is awaited
    size_t start_ = 0;                    // the "<" or "&" that opened the current markup
};

// ---- transcoding sinks ------------------------------------------------------------------------------

// Output byte counter and writer: the same sink runs once to measure and once to write.
struct CountingOutput {
    size_t size = 0;
    void put(const void*, size_t n) noexcept { size += n; }
    void byte(xmlChar) noexcept { ++size; }
};

struct WritingOutput {
    char* out;
    void put(const void* data, size_t n) noexcept {
        std::memcpy(out, data, n);
        out += n;
    }
    void byte(xmlChar c) noexcept { *out++ = static_cast<char>(c); }
};

template <class Output>
void putCharacterReference(Output& out, int value) noexcept {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    out.put("&#", 2);
    while (n) out.byte(static_cast<xmlChar>(digits[--n]));
    out.byte(';');
}

// The characters below `limit` are written as themselves (as one byte: ASCII and Latin-1).
struct ByteOracle {
    int limit;
    static constexpr bool kLeavesText = false;
    static constexpr bool kNeedsGil = false;
    int encodable(int value) noexcept { return value < limit; }
    template <class Output>
    void write(Output& out, const xmlChar*, int, int value) noexcept {
        out.byte(static_cast<xmlChar>(value));
    }
};

// A Python codec decides; text is left in UTF-8 for the codec's own character references. Needs the GIL.
struct CodecOracle {
    const char* codec;
    static constexpr bool kLeavesText = true;
    static constexpr bool kNeedsGil = true;
    int cache[64][2];  // (character, encodable) pairs, by character modulo 64
    explicit CodecOracle(const char* name) noexcept : codec(name) {
        for (auto& slot : cache) slot[0] = -1;
    }
    // 1 or 0, or -1 with an exception
    int encodable(int value) noexcept {
        int* slot = cache[value & 63];
        if (slot[0] == value) return slot[1];
        Ref<> text = steal(PyUnicode_FromOrdinal(value));
        if (!text) return -1;
        Ref<> encoded = steal(PyUnicode_AsEncodedString(text.get(), codec, "strict"));
        if (!encoded) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
            PyErr_Clear();
        }
        slot[0] = value;
        slot[1] = encoded ? 1 : 0;
        return slot[1];
    }
    template <class Output>
    void write(Output& out, const xmlChar* data, int length, int) noexcept {
        out.put(data, static_cast<size_t>(length));
    }
};

template <class Output, class Oracle>
class TranscodingSink {
public:
    TranscodingSink(Output& out, Oracle& oracle) noexcept : out_(out), oracle_(oracle) {}

    bool run(const xmlChar* data, size_t n) noexcept {
        reopen();
        out_.put(data, n);
        return true;
    }

    bool character(const xmlChar* data, int length, int value, Where where, const Spot& spot) noexcept {
        if (where == Where::kText && Oracle::kLeavesText) {
            out_.put(data, static_cast<size_t>(length));
            return true;
        }
        int encodable = oracle_.encodable(value);
        if (encodable < 0) {
            pythonError_ = true;
            return false;
        }
        if (encodable) {
            reopen();
            oracle_.write(out_, data, length, value);
            return true;
        }
        switch (where) {
            case Where::kText:
                putCharacterReference(out_, value);
                return true;
            case Where::kCdata:
                if (open_) out_.put("]]>", 3);
                open_ = false;
                split_ = true;
                sectionWritten_ = true;
                putCharacterReference(out_, value);
                return true;
            case Where::kMarkup:
                break;
        }
        unencodable_ = spot;
        return false;
    }

    bool cdataOpen() noexcept {
        inCdata_ = true;
        open_ = false;
        sectionWritten_ = false;
        return true;
    }

    bool cdataClose() noexcept {
        if (open_) out_.put("]]>", 3);
        else if (!sectionWritten_) out_.put("<![CDATA[]]>", 12);  // an empty section stays
        inCdata_ = false;
        open_ = false;
        return true;
    }

    bool pythonError() const noexcept { return pythonError_; }
    /// A CDATA section was split around a character reference.
    bool split() const noexcept { return split_; }
    const Spot& unencodable() const noexcept { return unencodable_; }

private:
    // A CDATA section opens at its first character written as itself.
    void reopen() noexcept {
        if (inCdata_ && !open_) {
            out_.put("<![CDATA[", 9);
            open_ = true;
            sectionWritten_ = true;
        }
    }

    Output& out_;
    Oracle& oracle_;
    bool inCdata_ = false;
    bool open_ = false;         // "<![CDATA[" written and not yet closed
    bool split_ = false;           // some section was split so far
    bool sectionWritten_ = false;  // the current section wrote something
    bool pythonError_ = false;
    Spot unencodable_;
};

// ---- errors -------------------------------------------------------------------------------------------

inline bool endsName(xmlChar c) noexcept { return isBlank(c) || std::strchr("<>/=\"'&;%?![]()|,", c); }

PyObject* decodedSlice(const xmlChar* data, size_t from, size_t to) noexcept {
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data + from), static_cast<Py_ssize_t>(to - from),
                                "replace");
}

// Raises SerialisationError for the name around spot that the encoding cannot write.
void raiseUnencodable(const xmlChar* data, size_t size, const Spot& spot, const char* encoding) noexcept {
    size_t from = spot.offset;
    while (from > spot.start && !endsName(data[from - 1])) --from;
    size_t to = spot.offset;
    while (to < size && !endsName(data[to])) ++to;
    Ref<> name = steal(decodedSlice(data, from, to));
    if (!name) return;
    Ref<> message;
    switch (spot.kind) {
        case MarkupKind::kTag: {
            size_t elementFrom = spot.start + 1;
            if (elementFrom < size && data[elementFrom] == '/') ++elementFrom;
            size_t elementTo = elementFrom;
            while (elementTo < size && !endsName(data[elementTo])) ++elementTo;
            if (from == elementFrom) {
                message = steal(PyUnicode_FromFormat(msg::kUnencodableElement, name.get(), encoding));
            } else {
                Ref<> element = steal(decodedSlice(data, elementFrom, elementTo));
                if (!element) return;
                message = steal(
                    PyUnicode_FromFormat(msg::kUnencodableAttribute, name.get(), element.get(), encoding));
            }
            break;
        }
        case MarkupKind::kEntityRef:
            message = steal(PyUnicode_FromFormat(msg::kUnencodableEntity, name.get(), encoding));
            break;
        case MarkupKind::kPiTarget:
            message = steal(PyUnicode_FromFormat(msg::kUnencodablePi, name.get(), encoding));
            break;
        case MarkupKind::kDoctype:
            message = steal(PyUnicode_FromFormat(msg::kUnencodableDoctype, name.get(), encoding));
            break;
    }
    if (!message) return;
    const char* text = PyUnicode_AsUTF8(message.get());
    if (text) raiseKruxError(errorsState.serialisationError, text);
}

// ---- conversions --------------------------------------------------------------------------------------

// Below this many bytes a pass over the output costs less than handing the GIL over.
constexpr size_t kReleaseGilAbove = 1 << 16;

// Index of the first byte at or after i that is not ASCII, or size.
inline size_t skipAscii(const xmlChar* data, size_t i, size_t size) noexcept {
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    while (i + 8 <= size) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        if (word & kHighBits) break;
        i += 8;
    }
    while (i < size && data[i] < 0x80) ++i;
    return i;
}

// Runs the scanner over data with a transcoding sink, without the GIL when the data is large.
template <class Output, class Oracle>
ScanStatus transcode(const xmlChar* data, size_t size, bool html, TranscodingSink<Output, Oracle>& sink) noexcept {
    static_assert(!Oracle::kNeedsGil, "an oracle that calls Python keeps the GIL");
    MarkupScanner<TranscodingSink<Output, Oracle>> scanner(data, size, html, sink);
    if (size < kReleaseGilAbove) return scanner.run();
    GilRelease nogil{kNoDictionary};  // writes bytes only
    return scanner.run();
}

// Every character of UTF-8 data below limit as one byte, every other as a character reference: what the
// transcoding sink writes when no CDATA section needs splitting, without walking the markup.
// Returns the bytes written.
size_t writeBytesDirectly(const xmlChar* data, size_t size, int limit, char* out) noexcept {
    WritingOutput writer{out};
    for (size_t i = 0;;) {
        size_t next = skipAscii(data, i, size);
        writer.put(data + i, next - i);
        i = next;
        if (i >= size) break;
        int length = static_cast<int>(size - i > 4 ? 4 : size - i);
        int value = xmlGetUTF8Char(data + i, &length);
        if (value < limit) writer.byte(static_cast<xmlChar>(value));
        else putCharacterReference(writer, value);
        i += static_cast<size_t>(length);
    }
    return static_cast<size_t>(writer.out - out);
}

// Output in ASCII or Latin-1, by the byte oracle alone: needs no Python. One walk over the markup measures
// and checks, one pass writes straight into the result (fresh memory is costly to touch twice).
PyObject* encodeBytes(const xmlChar* data, size_t size, const OutputEncoding& encoding, bool html) noexcept {
    ByteOracle oracle{encoding.kind == OutputKind::kAscii ? 0x80 : 0x100};
    CountingOutput counter;
    TranscodingSink<CountingOutput, ByteOracle> measure(counter, oracle);
    ScanStatus status = transcode(data, size, html, measure);
    if (status == ScanStatus::kBadUtf8) {
        raiseSerialisationError(XML_I18N_CONV_FAILED);
        return nullptr;
    }
    if (status == ScanStatus::kStopped) {
        raiseUnencodable(data, size, measure.unencodable(), encoding.declared);
        return nullptr;
    }
    if (counter.size > static_cast<size_t>(PY_SSIZE_T_MAX)) return raiseNoMemory();
    Ref<> result = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(counter.size)));
    if (!result) return nullptr;
    char* out = PyBytes_AS_STRING(result.get());
    if (measure.split()) {
        WritingOutput writer{out};
        TranscodingSink<WritingOutput, ByteOracle> write(writer, oracle);
        transcode(data, size, html, write);  // the same walk as the measured one
    } else if (size < kReleaseGilAbove) {
        writeBytesDirectly(data, size, oracle.limit, out);
    } else {
        GilRelease nogil{kNoDictionary};  // writes bytes only
        writeBytesDirectly(data, size, oracle.limit, out);
    }
    return result.release();
}

// UTF-16 code units of UTF-8 data, or -1 for bytes that are not UTF-8.
Py_ssize_t utf16Units(const xmlChar* data, size_t size) noexcept {
    size_t units = 0;
    // loop invariant: data[0, i) holds `units` code units
    for (size_t i = 0; i < size;) {
        size_t next = skipAscii(data, i, size);
        units += next - i;
        i = next;
        if (i >= size) break;
        int length = static_cast<int>(size - i > 4 ? 4 : size - i);
        int value = xmlGetUTF8Char(data + i, &length);
        if (value <= 0) return -1;
        units += value >= 0x10000 ? 2 : 1;
        i += static_cast<size_t>(length);
    }
    return units > static_cast<size_t>(PY_SSIZE_T_MAX / 2 - 1) ? -1 : static_cast<Py_ssize_t>(units);
}

// Returns the bytes written.
size_t writeUtf16(const xmlChar* data, size_t size, bool bigEndian, char* out) noexcept {
    char* start = out;
    auto unit = [&](unsigned value) {
        *out++ = static_cast<char>(bigEndian ? value >> 8 : value & 0xff);
        *out++ = static_cast<char>(bigEndian ? value & 0xff : value >> 8);
    };
    for (size_t i = 0; i < size;) {
        if (data[i] < 0x80) {
            unit(data[i++]);
            continue;
        }
        int length = static_cast<int>(size - i > 4 ? 4 : size - i);
        unsigned value = static_cast<unsigned>(xmlGetUTF8Char(data + i, &length));
        if (value >= 0x10000) {
            value -= 0x10000;
            unit(0xd800 | (value >> 10));
            unit(0xdc00 | (value & 0x3ff));
        } else {
            unit(value);
        }
        i += static_cast<size_t>(length);
    }
    return static_cast<size_t>(out - start);
}

// UTF-16 writes every character: a straight conversion, with a byte order mark for plain "utf-16".
PyObject* encodeUtf16(const xmlChar* data, size_t size, OutputKind kind) noexcept {
    Py_ssize_t units = utf16Units(data, size);
    if (units < 0) {
        raiseSerialisationError(XML_I18N_CONV_FAILED);
        return nullptr;
    }
    bool mark = kind == OutputKind::kUtf16;
    bool bigEndian = kind == OutputKind::kUtf16Be || (mark && PY_BIG_ENDIAN);
    Ref<> result = steal(PyBytes_FromStringAndSize(nullptr, 2 * (units + (mark ? 1 : 0))));
    if (!result) return nullptr;
    char* out = PyBytes_AS_STRING(result.get());
    if (mark) {
        out[0] = static_cast<char>(bigEndian ? 0xfe : 0xff);
        out[1] = static_cast<char>(bigEndian ? 0xff : 0xfe);
        out += 2;
    }
    if (size < kReleaseGilAbove) {
        writeUtf16(data, size, bigEndian, out);
    } else {
        GilRelease nogil{kNoDictionary};  // writes bytes only
        writeUtf16(data, size, bigEndian, out);
    }
    return result.release();
}

// Checks the names of output through a codec that cannot write every character: the size of the output with
// its CDATA sections split around what the codec lacks (in counter), or -1 with an exception.
int checkForCodec(const xmlChar* data, size_t size, const OutputEncoding& encoding, bool html, CodecOracle& oracle,
                  CountingOutput& counter, bool* split) noexcept {
    TranscodingSink<CountingOutput, CodecOracle> measure(counter, oracle);
    MarkupScanner<TranscodingSink<CountingOutput, CodecOracle>> scanner(data, size, html, measure);
    ScanStatus status = scanner.run();
    if (measure.pythonError()) return -1;
    if (status == ScanStatus::kBadUtf8) {
        raiseSerialisationError(XML_I18N_CONV_FAILED);
        return -1;
    }
    if (status == ScanStatus::kStopped) {
        raiseUnencodable(data, size, measure.unencodable(), encoding.declared);
        return -1;
    }
    *split = measure.split();
    return 0;
}

// Output through a Python codec: names are checked and CDATA sections split first, in UTF-8; the codec
// then writes character references for the text it lacks.
PyObject* encodeWithCodec(const xmlChar* data, size_t size, const OutputEncoding& encoding, bool html) noexcept {
    Ref<> rewritten;
    if (!encoding.universal) {
        CodecOracle oracle(encoding.codec);
        CountingOutput counter;
        bool split;
        if (checkForCodec(data, size, encoding, html, oracle, counter, &split) < 0) return nullptr;
        if (split) {
            if (counter.size > static_cast<size_t>(PY_SSIZE_T_MAX)) return raiseNoMemory();
            rewritten = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(counter.size)));
            if (!rewritten) return nullptr;
            WritingOutput writer{PyBytes_AS_STRING(rewritten.get())};
            TranscodingSink<WritingOutput, CodecOracle> write(writer, oracle);
            MarkupScanner<TranscodingSink<WritingOutput, CodecOracle>> again(data, size, html, write);
            again.run();  // the oracle answers from its cache or as before
            if (write.pythonError()) return nullptr;
            data = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(rewritten.get()));
            size = static_cast<size_t>(PyBytes_GET_SIZE(rewritten.get()));
        }
    }
    Ref<> text = steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size),
                                            "strict"));
    if (!text) return nullptr;
    return PyUnicode_AsEncodedString(text.get(), encoding.codec, "xmlcharrefreplace");
}

}  // namespace

PyObject* encodeSerialisedOutput(const xmlChar* data, size_t size, const OutputEncoding& encoding,
                                 bool html) noexcept {
    if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) return raiseNoMemory();
    const char* bytes = size ? reinterpret_cast<const char*>(data) : "";
    if (encoding.kind == OutputKind::kUtf8) return PyBytes_FromStringAndSize(bytes, static_cast<Py_ssize_t>(size));
    bool ascii = skipAscii(data, 0, size) == size;
    if (ascii && encoding.asciiCompatible) return PyBytes_FromStringAndSize(bytes, static_cast<Py_ssize_t>(size));
    switch (encoding.kind) {
        case OutputKind::kAscii:
        case OutputKind::kLatin1:
            return encodeBytes(data, size, encoding, html);
        case OutputKind::kUtf16:
        case OutputKind::kUtf16Le:
        case OutputKind::kUtf16Be:
            return encodeUtf16(data, size, encoding.kind);
        default:
            return encodeWithCodec(data, size, encoding, html);
    }
}

// ---- EncodedPieces ------------------------------------------------------------------------------------

namespace {

// Offset of the first byte that does not start a character Python's strict UTF-8 decoder reads, or size.
size_t firstInvalidUtf8(const xmlChar* data, size_t size) noexcept {
    for (size_t i = 0;;) {
        i = skipAscii(data, i, size);
        if (i >= size) return size;
        xmlChar c = data[i];
        size_t more;
        xmlChar low = 0x80, high = 0xBF;  // the second byte's range: no overlong forms, surrogates or beyond U+10FFFF
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) low = 0xA0;
            else if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;
            else if (c == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        if (size - i <= more || data[i + 1] < low || data[i + 1] > high) return i;
        for (size_t k = 2; k <= more; ++k)
            if ((data[i + k] & 0xC0) != 0x80) return i;
        i += more + 1;
    }
}

// Whether Python's UTF-7 encoder writes c as itself, ending any base64 run before it.
inline bool utf7WritesAsItself(xmlChar c) noexcept {
    return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7E && c != '+' && c != '\\');
}

// Appends to a growable array; running out of memory is noted and stops nothing (the caller looks).
struct GrowingOutput {
    GrowableArray<char>* to = nullptr;  // borrowed: where the bytes go
    bool failed = false;                // memory ran out
    void put(const void* data, size_t n) noexcept {
        if (!to->append(static_cast<const char*>(data), n)) failed = true;
    }
    void byte(xmlChar c) noexcept {
        if (!to->push(static_cast<char>(c))) failed = true;
    }
};

}  // namespace

// The transcoding walk of the whole output, run a stretch at a time.
struct EncodedPieces::Rewriter {
    virtual ~Rewriter() = default;
    /// Appends what the walk writes to `to` until it holds at least `enough` bytes or the output ends: 1 when more
    /// is to come, 0 at the end, -1 out of memory or with the oracle's exception set.
    virtual int fill(GrowableArray<char>& to, size_t enough) noexcept = 0;
};

namespace {

template <class Oracle>
class RewriterOf final : public EncodedPieces::Rewriter {
public:
    RewriterOf(const xmlChar* data, size_t size, bool html, const Oracle& oracle) noexcept
        : oracle_(oracle), sink_(output_, oracle_), scanner_(data, size, html, sink_) {}

    int fill(GrowableArray<char>& to, size_t enough) noexcept override {
        output_.to = &to;
        ScanStatus status = scanner_.resume([&] { return to.size() >= enough || output_.failed; });
        // the walk was checked whole: it stops only where the oracle raised (or where memory ran out)
        if (output_.failed || sink_.pythonError() || status == ScanStatus::kStopped ||
            status == ScanStatus::kBadUtf8)
            return -1;
        return status == ScanStatus::kDone ? 0 : 1;
    }

private:
    Oracle oracle_;
    GrowingOutput output_;
    TranscodingSink<GrowingOutput, Oracle> sink_;                    // over output_ and oracle_
    MarkupScanner<TranscodingSink<GrowingOutput, Oracle>, true> scanner_;  // over sink_
};

}  // namespace

EncodedPieces::~EncodedPieces() {
    delete rewriter_;
    Py_XDECREF(encoder_);
    Py_XDECREF(whole_);
}

int EncodedPieces::check() noexcept {
    if (size_ > static_cast<size_t>(PY_SSIZE_T_MAX)) {
        raiseNoMemory();
        return -1;
    }
    const OutputEncoding* e = encoding_;
    if (!e || e->kind == OutputKind::kUtf8 || (e->asciiCompatible && skipAscii(data_, 0, size_) == size_)) {
        mode_ = Mode::kAsIs;
        return 0;
    }
    if (e->kind == OutputKind::kAscii || e->kind == OutputKind::kLatin1) {
        ByteOracle oracle{e->kind == OutputKind::kAscii ? 0x80 : 0x100};
        CountingOutput counter;
        TranscodingSink<CountingOutput, ByteOracle> measure(counter, oracle);
        ScanStatus status = transcode(data_, size_, html_, measure);
        if (status == ScanStatus::kBadUtf8) {
            raiseSerialisationError(XML_I18N_CONV_FAILED);
            return -1;
        }
        if (status == ScanStatus::kStopped) {
            raiseUnencodable(data_, size_, measure.unencodable(), e->declared);
            return -1;
        }
        mode_ = Mode::kBytes;
        if (measure.split()) {  // (a CDATA section split depends on the markup: the walk writes it)
            mode_ = Mode::kSplit;
            rewriter_ = new (std::nothrow) RewriterOf<ByteOracle>(data_, size_, html_, oracle);
            if (!rewriter_) {
                raiseNoMemory();
                return -1;
            }
        }
    } else if (e->kind == OutputKind::kUtf16 || e->kind == OutputKind::kUtf16Le || e->kind == OutputKind::kUtf16Be) {
        if (utf16Units(data_, size_) < 0) {
            raiseSerialisationError(XML_I18N_CONV_FAILED);
            return -1;
        }
        mode_ = Mode::kUtf16;
    } else if (checkCodec() < 0) {
        return -1;
    }
    if (mode_ == Mode::kWhole) {
        whole_ = encodeSerialisedOutput(data_, size_, *e, html_);
        return whole_ ? 0 : -1;
    }
    // a piece, and what the last step encoded past it
    if (!pending_.reserve(kPiece + 5 * kStep + 2)) {
        raiseNoMemory();
        return -1;
    }
    return 0;
}

// Output through a Python codec: kCodec, checked as encodeSerialisedOutput checks it, or kWhole where only the
// whole encode gives the same answer.
int EncodedPieces::checkCodec() noexcept {
    const OutputEncoding& e = *encoding_;
    mode_ = Mode::kWhole;
    if (!e.incrementalEncoder) return 0;
    bool split = false;
    if (!e.universal) {
        CodecOracle oracle(e.codec);
        CountingOutput counter;
        if (checkForCodec(data_, size_, e, html_, oracle, counter, &split) < 0) return -1;
    }
    // bytes Python does not read as UTF-8 fail the whole decode, before anything is written
    if (firstInvalidUtf8(data_, size_) != size_) return 0;
    encoder_ = PyObject_CallFunction(e.incrementalEncoder, "s", "xmlcharrefreplace");
    if (!encoder_) return -1;
    if (split) {
        rewriter_ = new (std::nothrow) RewriterOf<CodecOracle>(data_, size_, html_, CodecOracle(e.codec));
        if (!rewriter_ || !utf8_.reserve(kCodecStep + kStep)) {
            raiseNoMemory();
            return -1;
        }
    }
    utf7_ = std::strcmp(e.codec, "utf-7") == 0;
    mode_ = Mode::kCodec;
    return 0;
}

// Hands UTF-8 text (whole characters) to the codec's incremental encoder and appends what it gives to pending_.
int EncodedPieces::encodeWithCodec(const char* utf8, size_t size, bool final) noexcept {
    Ref<> text = steal(PyUnicode_DecodeUTF8(size ? utf8 : "", static_cast<Py_ssize_t>(size), "strict"));
    if (!text) return -1;
    Ref<> encoded = steal(PyObject_CallMethod(encoder_, "encode", "OO", text.get(), final ? Py_True : Py_False));
    if (!encoded) return -1;
    if (!PyBytes_Check(encoded.get())) {
        PyErr_Format(PyExc_TypeError, msg::kEncoderResult, encoding_->codec, Py_TYPE(encoded.get())->tp_name);
        return -1;
    }
    if (!pending_.append(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())))) {
        raiseNoMemory();
        return -1;
    }
    return 0;
}

int EncodedPieces::fill() noexcept {
    if (mode_ == Mode::kSplit) {
        int more = rewriter_->fill(pending_, kPiece);
        if (more < 0) return -1;
        finished_ = more == 0;
        return 0;
    }
    if (mode_ == Mode::kCodec) {
        const char* utf8 = reinterpret_cast<const char*>(data_ + at_);
        size_t length;
        bool last;
        if (rewriter_) {
            utf8_.clear();
            int more = rewriter_->fill(utf8_, kCodecStep);
            if (more < 0) {
                if (!PyErr_Occurred()) raiseNoMemory();
                return -1;
            }
            utf8 = utf8_.data();
            length = utf8_.size();
            last = more == 0;
        } else {
            size_t end = std::min(size_, at_ + kCodecStep);
            if (end < size_ && utf7_) {
                // Python's UTF-7 encoder closes its base64 run at the end of every call: a piece ends after a
                // character it writes as itself, where the whole encode has no run open either
                size_t back = end;
                while (back > at_ && !utf7WritesAsItself(data_[back - 1])) --back;
                if (back > at_) {
                    end = back;
                } else {
                    while (end < size_ && !utf7WritesAsItself(data_[end])) ++end;
                    end = std::min(size_, end + 1);
                }
            } else {
                while (end < size_ && (data_[end] & 0xC0) == 0x80) --end;  // a character stays whole
            }
            length = end - at_;
            at_ = end;
            last = end >= size_;
        }
        if (encodeWithCodec(utf8, length, last) < 0) return -1;
        finished_ = last;
        return 0;
    }
    bool bigEndian = encoding_->kind == OutputKind::kUtf16Be || (encoding_->kind == OutputKind::kUtf16 && PY_BIG_ENDIAN);
    if (mode_ == Mode::kUtf16 && !marked_) {
        marked_ = true;
        if (encoding_->kind == OutputKind::kUtf16) {
            char mark[2] = {static_cast<char>(bigEndian ? 0xfe : 0xff), static_cast<char>(bigEndian ? 0xff : 0xfe)};
            if (!pending_.append(mark, 2)) return -1;
        }
    }
    if (at_ >= size_) {
        finished_ = true;
        return 0;
    }
    size_t end = std::min(size_, at_ + kStep);
    while (end < size_ && (data_[end] & 0xC0) == 0x80) --end;  // a character stays whole
    size_t used = pending_.size();
    // UTF-16 takes at most 2 bytes per byte of UTF-8, a character reference at most 5
    char* out = pending_.grow(mode_ == Mode::kUtf16 ? 2 * (end - at_) : 5 * (end - at_));
    if (!out) return -1;
    size_t written;
    if (mode_ == Mode::kUtf16)
        written = writeUtf16(data_ + at_, end - at_, bigEndian, out);
    else
        written = writeBytesDirectly(data_ + at_, end - at_, encoding_->kind == OutputKind::kAscii ? 0x80 : 0x100,
                                     out);
    pending_.truncate(used + written);
    at_ = end;
    return 0;
}

int EncodedPieces::next(const char** piece, size_t* length) noexcept {
    if (mode_ == Mode::kAsIs || mode_ == Mode::kWhole) {
        const char* from = mode_ == Mode::kWhole ? PyBytes_AS_STRING(whole_) : reinterpret_cast<const char*>(data_);
        size_t size = mode_ == Mode::kWhole ? static_cast<size_t>(PyBytes_GET_SIZE(whole_)) : size_;
        if (at_ >= size) return 0;
        *piece = from + at_;
        *length = std::min(kPiece, size - at_);
        at_ += *length;
        return 1;
    }
    pending_.eraseFront(handed_);  // what the last piece left over moves to the front
    handed_ = 0;
    // loop invariant: pending_ holds the encoding of what was encoded and not handed on yet
    while (pending_.size() < kPiece && !finished_)
        if (fill() < 0) return -1;
    if (pending_.empty()) return 0;
    *piece = pending_.data();
    *length = std::min(kPiece, pending_.size());
    handed_ = *length;
    return 1;
}

}  // namespace krux
