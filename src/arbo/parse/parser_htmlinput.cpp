// HTML input: what the HTML parser is handed and what it may put into a tree. libxml2's HTML parser
// copies a byte it cannot decode into the tree as it is, and its pull parser stops at a NUL byte in some
// places where its push parser goes on; these helpers keep every tree valid UTF-8 and make both read
// the same bytes the same way.
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>

#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "arbo/parse/parser_internal.h"
#include "arbo/tree/idrecords.h"
#include "core/ref.h"

namespace krux {

namespace {

// The UTF-8 sequence at p (n bytes available): its length when it is well-formed, 0 when no sequence
// starts there, -1 when the n bytes are a well-formed start of one that goes on. The same rules as
// Python's decoder: no overlong forms, no surrogates, nothing above U+10FFFF.
int scanSequence(const unsigned char* p, size_t n) noexcept {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) need = 3;
    else if (c >= 0xF0 && c <= 0xF4) need = 4;
    else return 0;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;
    else if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
    for (int i = 1; i < need; ++i) {
        if (static_cast<size_t>(i) >= n) return -1;
        unsigned char low = i == 1 ? lo : 0x80, high = i == 1 ? hi : 0xBF;
        if (p[i] < low || p[i] > high) return 0;
    }
    return need;
}

size_t sequenceLength(const unsigned char* p, size_t n) noexcept {
    int len = scanSequence(p, n);
    return len > 0 ? static_cast<size_t>(len) : 0;
}

}  // namespace

bool isValidUtf8(const xmlChar* s, size_t n) noexcept {
    // loop invariant: s[0..i) is well-formed UTF-8
    for (size_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        size_t len = sequenceLength(s + i, n - i);
        if (!len) return false;
        i += len;
    }
    return true;
}

xmlChar* utf8RepairedCopy(const xmlChar* s, size_t n, size_t* length) noexcept {
    auto* out = static_cast<xmlChar*>(xmlMalloc(2 * n + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        size_t len = sequenceLength(s + i, n - i);
        if (len) {
            std::memcpy(out + o, s + i, len);
            o += len;
            i += len;
        } else {
            out[o++] = static_cast<xmlChar>(0xC0 | (s[i] >> 6));
            out[o++] = static_cast<xmlChar>(0x80 | (s[i] & 0x3F));
            ++i;
        }
    }
    out[o] = 0;
    if (length) *length = o;
    return out;
}

namespace {

// Holds a repaired copy of a string when it needs one; get() is what the tree builder should see.
class Utf8Text {
public:
    Utf8Text(xmlParserCtxt* ctxt, const xmlChar* s, size_t n) noexcept : text_(s) {
        if (!s || isValidUtf8(s, n)) return;
        copy_ = utf8RepairedCopy(s, n, &length_);
        if (!copy_) {
            // dropping the text silently would lose data; keeping it corrupts the tree
            haltForLackOfMemory(ctxt);
            failed_ = true;
            return;
        }
        text_ = copy_;
    }
    Utf8Text(xmlParserCtxt* ctxt, const xmlChar* s) noexcept
        : Utf8Text(ctxt, s, s ? std::strlen(reinterpret_cast<const char*>(s)) : 0) {}
    ~Utf8Text() { xmlFree(copy_); }
    Utf8Text(const Utf8Text&) = delete;
    Utf8Text& operator=(const Utf8Text&) = delete;
    const xmlChar* get() const noexcept { return text_; }
    int length(int original) const noexcept { return copy_ ? static_cast<int>(length_) : original; }
    bool failed() const noexcept { return failed_; }

private:
    const xmlChar* text_;
    xmlChar* copy_ = nullptr;
    size_t length_ = 0;
    bool failed_ = false;
};

}  // namespace

void htmlUtf8Characters(void* ctx, const xmlChar* ch, int len, charactersSAXFunc next) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    Utf8Text text(ctxt, ch, static_cast<size_t>(len > 0 ? len : 0));
    if (!text.failed()) next(ctx, text.get(), text.length(len));
}

void htmlUtf8Comment(void* ctx, const xmlChar* value, commentSAXFunc next) noexcept {
    Utf8Text text(static_cast<xmlParserCtxt*>(ctx), value);
    if (!text.failed()) next(ctx, text.get());
}

void htmlUtf8ProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data,
                                   processingInstructionSAXFunc next) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    Utf8Text t(ctxt, target), d(ctxt, data);
    if (!t.failed() && !d.failed()) next(ctx, t.get(), d.get());
}

namespace {

// libxml2's HTML parser copies a DOCTYPE's system literal with its length counted in characters, not bytes:
// a literal with non-ASCII characters loses one byte per extra byte of theirs (and may end inside one). The
// declaration was just read and lies right before the input position: the quoted literal there of which
// systemId is that cut-off start (as many bytes as the literal has characters) is the system id. Otherwise
// (nothing was cut off, or no such literal) nullptr.
xmlChar* fullSystemLiteral(xmlParserCtxt* ctxt, const xmlChar* systemId) noexcept {
    size_t cut = systemId ? std::strlen(reinterpret_cast<const char*>(systemId)) : 0;
    bool ascii = true;
    for (size_t i = 0; i < cut && ascii; ++i) ascii = systemId[i] < 0x80;
    xmlParserInput* in = ctxt->input;
    if (ascii || !in || !in->base || !in->cur || in->cur <= in->base) return nullptr;
    // loop invariant: no quoted literal after close is the one
    for (const xmlChar* close = in->cur - 1; close > in->base && *close != '<'; --close) {
        if (*close != '"' && *close != '\'') continue;
        const xmlChar* open = close;
        while (open > in->base && open[-1] != *close) --open;
        if (open == in->base) return nullptr;
        size_t length = static_cast<size_t>(close - open);
        size_t characters = 0;
        for (size_t i = 0; i < length; ++i) characters += (open[i] & 0xC0) != 0x80;
        if (length >= cut && characters == cut && std::memcmp(open, systemId, cut) == 0)
            return xmlStrndup(open, static_cast<int>(length));
        close = open - 1;  // before the literal's opening quote
    }
    return nullptr;
}

}  // namespace

void htmlUtf8InternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId,
                            internalSubsetSAXFunc next) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    xmlChar* full = fullSystemLiteral(ctxt, systemId);
    Utf8Text n(ctxt, name), e(ctxt, externalId), s(ctxt, full ? full : systemId);
    if (!n.failed() && !e.failed() && !s.failed()) next(ctx, n.get(), e.get(), s.get());
    xmlFree(full);
}

void htmlUtf8StartElement(void* ctx, const xmlChar* name, const xmlChar** atts, startElementSAXFunc next) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    Utf8Text tag(ctxt, name);
    if (tag.failed()) return;
    size_t count = 0;
    bool valid = true;
    for (; atts && atts[count]; count += 2) {
        for (size_t k = count; k < count + 2; ++k) {
            size_t length = atts[k] ? std::strlen(reinterpret_cast<const char*>(atts[k])) : 0;
            // the XML parser's limit on an attribute value, which the HTML parser does not keep itself
            if (k > count && length > XML_MAX_TEXT_LENGTH && !(ctxt->options & XML_PARSE_HUGE)) {
                refuseHugeAttributeValue(ctxt);
                return;
            }
            if (atts[k] && !isValidUtf8(atts[k], length)) valid = false;
        }
    }
    prepareHtmlIdTable(ctxt->myDoc, atts);  // (repairs keep the names: they are ASCII)
    xmlNode* parent = ctxt->node;
    // the ids it filed, before anything (user code between events) frees them; memory that ran out in the start
    // tag (which stops the parse) may have left a record under a value whose text was not made, or none: the
    // element's records are settled, so that the elements built so far keep the rule (the parse fails)
    auto settle = [&]() noexcept {
        noteIdTable(ctxt->myDoc);
        xmlNode* built = ctxt->node;
        if (compat::ctxtIsStopped(ctxt) && built && built != parent && built->type == XML_ELEMENT_NODE &&
            built->properties)
            settleIdsBelow(built);
    };
    if (valid) {
        next(ctx, tag.get(), atts);
        settle();
        return;
    }
    // names and values as one NULL-terminated array of repaired copies, freed after the call
    auto** fixed = static_cast<const xmlChar**>(xmlMalloc((count + 1) * sizeof(xmlChar*)));
    bool ok = fixed != nullptr;
    size_t made = 0;
    for (; ok && made < count; ++made) {
        const xmlChar* s = atts[made];
        fixed[made] = s ? utf8RepairedCopy(s, std::strlen(reinterpret_cast<const char*>(s))) : nullptr;
        if (s && !fixed[made]) ok = false;
    }
    if (ok) {
        fixed[count] = nullptr;
        next(ctx, tag.get(), fixed);
        settle();
    } else {
        haltForLackOfMemory(ctxt);
    }
    for (size_t k = 0; fixed && k < made; ++k) xmlFree(const_cast<xmlChar*>(fixed[k]));
    xmlFree(fixed);
}

namespace {

// libxml2's own tree builders behind the repair
void utf8Characters(void* ctx, const xmlChar* ch, int len) noexcept {
    htmlUtf8Characters(ctx, ch, len, xmlSAX2Characters);
}
void utf8CDataBlock(void* ctx, const xmlChar* value, int len) noexcept {
    htmlUtf8Characters(ctx, value, len, xmlSAX2CDataBlock);
}
void utf8Comment(void* ctx, const xmlChar* value) noexcept { htmlUtf8Comment(ctx, value, xmlSAX2Comment); }
void utf8ProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) noexcept {
    htmlUtf8ProcessingInstruction(ctx, target, data, xmlSAX2ProcessingInstruction);
}
void utf8InternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId) noexcept {
    htmlUtf8InternalSubset(ctx, name, externalId, systemId, xmlSAX2InternalSubset);
}
void utf8StartElement(void* ctx, const xmlChar* name, const xmlChar** atts) noexcept {
    htmlUtf8StartElement(ctx, name, atts, xmlSAX2StartElement);
}

}  // namespace

void installHtmlUtf8Guard(xmlSAXHandler* sax) noexcept {
    if (!sax) return;
    // Only libxml2's own tree builders are wrapped: parse events and parser targets put the repair in
    // front of their own handlers (see htmlUtf8Characters).
    if (sax->characters == xmlSAX2Characters) sax->characters = utf8Characters;
    if (sax->cdataBlock == xmlSAX2CDataBlock) sax->cdataBlock = utf8CDataBlock;
    if (sax->comment == xmlSAX2Comment) sax->comment = utf8Comment;
    if (sax->processingInstruction == xmlSAX2ProcessingInstruction)
        sax->processingInstruction = utf8ProcessingInstruction;
    if (sax->internalSubset == xmlSAX2InternalSubset) sax->internalSubset = utf8InternalSubset;
    if (sax->startElement == xmlSAX2StartElement) sax->startElement = utf8StartElement;
}

bool nulIsOnlyU0000(const char* encoding, const char* start, size_t length) noexcept {
    if (encoding) {
        // "utf-16", "UTF_16LE", "ucs2", "unicode" ...: compare with '-' and '_' left out, case folded
        char folded[16];
        size_t n = 0;
        for (const char* p = encoding; *p && n + 1 < sizeof(folded); ++p) {
            if (*p == '-' || *p == '_') continue;
            folded[n++] = static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p);
        }
        folded[n] = 0;
        for (const char* wide : {"UTF16", "UTF32", "UCS2", "UCS4", "UNICODE"})
            if (std::strncmp(folded, wide, std::strlen(wide)) == 0) return false;
        return true;
    }
    if (length < 2) return true;
    xmlCharEncoding enc = xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(start),
                                                static_cast<int>(length < 4 ? length : 4));
    switch (enc) {
        case XML_CHAR_ENCODING_UTF16LE:
        case XML_CHAR_ENCODING_UTF16BE:
        case XML_CHAR_ENCODING_UCS4LE:
        case XML_CHAR_ENCODING_UCS4BE:
        case XML_CHAR_ENCODING_UCS4_2143:
        case XML_CHAR_ENCODING_UCS4_3412:
        case XML_CHAR_ENCODING_UCS2:
            return false;
        default:
            return true;
    }
}

namespace {

enum FallbackState : int { kOff = 0, kUtf8 = 1, kDeclared = 2, kLatin1 = 3 };

// Appends src[0..n) to out as Latin-1 read into UTF-8; returns the new end.
char* latin1ToUtf8(const unsigned char* src, size_t n, char* out) noexcept {
    for (size_t i = 0; i < n; ++i) {
        if (src[i] < 0x80) {
            *out++ = static_cast<char>(src[i]);
        } else {
            *out++ = static_cast<char>(0xC0 | (src[i] >> 6));
            *out++ = static_cast<char>(0x80 | (src[i] & 0x3F));
        }
    }
    return out;
}

// Advances a case-folded match of word by one byte.
void advanceMatch(int* matched, const char* word, unsigned char b) noexcept {
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (word[*matched] == static_cast<char>(b)) ++*matched;
    else *matched = word[0] == static_cast<char>(b) ? 1 : 0;
}

// Reads one byte after "charset" or "encoding"; false once the value is complete or there is none, with
// the state left at reading UTF-8 for a UTF-8 name and at libxml2's decision for anything else.
bool readDeclaredName(HtmlFallbackDecoder* d, unsigned char b) noexcept {
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    bool nameChar = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '.' ||
                    b == ':';
    if (d->valuePhase == 1) {
        if (b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '=' || b == '"' || b == '\'') return true;
        if (nameChar) {
            d->valuePhase = 2;
            d->valueLength = 0;
        }
    }
    if (d->valuePhase == 2 && nameChar) {
        if (d->valueLength + 1 < static_cast<int>(sizeof(d->value))) {
            d->value[d->valueLength++] = static_cast<char>(b);
            return true;
        }
        d->valueLength = 0;  // too long for a UTF-8 name
    }
    d->value[d->valueLength] = 0;
    bool utf8 = std::strcmp(d->value, "utf-8") == 0 || std::strcmp(d->value, "utf8") == 0;
    d->valuePhase = 0;
    d->valueLength = 0;
    d->value[0] = 0;
    if (!utf8) d->state = kDeclared;  // from here on libxml2 reads as the document says
    return false;
}

}  // namespace

void htmlFallbackStart(HtmlFallbackDecoder* d, bool active) noexcept {
    std::memset(d, 0, sizeof(*d));
    d->state = active ? kUtf8 : kOff;
}

int htmlFallbackDecode(HtmlFallbackDecoder* d, const char* data, size_t n, bool final, const char** out,
                       size_t* outLength, char** owned) noexcept {
    *owned = nullptr;
    *out = data;
    *outLength = n;
    if (d->state == kOff || d->state == kDeclared) return 0;
    // src: the bytes held back from the last chunk, then data
    const auto* src = reinterpret_cast<const unsigned char*>(data);
    size_t length = n;
    char* joined = nullptr;
    if (d->held) {
        joined = static_cast<char*>(xmlMalloc(d->held + n + 1));
        if (!joined) return -1;
        std::memcpy(joined, d->heldBytes, d->held);
        if (n) std::memcpy(joined + d->held, data, n);
        src = reinterpret_cast<const unsigned char*>(joined);
        length = d->held + n;
        d->held = 0;
    }
    size_t keep = length;  // src[0..keep) goes out unchanged, src[keep..length) as Latin-1
    size_t hold = 0;       // bytes at the end kept back for the next chunk
    if (d->state == kLatin1) {
        keep = 0;
    } else {
        constexpr char kCharset[] = "charset", kEncoding[] = "encoding";
        // loop invariant: src[0..i) is well-formed UTF-8 and names no encoding but UTF-8
        for (size_t i = 0; i < length && d->state == kUtf8;) {
            unsigned char b = src[i];
            if (d->valuePhase) {
                // a byte that ends the name is looked at again as an ordinary one
                if (readDeclaredName(d, b)) ++i;
                else if (d->state == kDeclared) d->cutPending = 1, d->cutFrom = i;  // (src is the output)
                continue;
            }
            if (b < 0x80) {
                advanceMatch(&d->charsetMatch, kCharset, b);
                advanceMatch(&d->encodingMatch, kEncoding, b);
                ++i;
                if (d->charsetMatch == 7 || d->encodingMatch == 8) {
                    d->charsetMatch = d->encodingMatch = 0;
                    d->valuePhase = 1;
                }
                continue;
            }
            d->charsetMatch = d->encodingMatch = 0;
            int len = scanSequence(src + i, length - i);
            if (len > 0) {
                i += static_cast<size_t>(len);
                continue;
            }
            if (len < 0 && !final) {
                hold = length - i;
                keep = i;
                break;
            }
            // the first byte that is not UTF-8: Latin-1 from here, and a later declaration is ignored,
            // as libxml2 does when it switches by itself
            d->state = kLatin1;
            keep = i;
            break;
        }
    }
    if (hold) {
        std::memcpy(d->heldBytes, src + keep, hold);
        d->held = static_cast<int>(hold);
    }
    size_t convert = d->state == kLatin1 ? length - keep : 0;
    if (!joined && !convert) {  // data (less what is held back) goes out as it is
        *outLength = keep;
        return 0;
    }
    char* result = static_cast<char*>(xmlMalloc(keep + 2 * convert + 1));
    if (!result) {
        xmlFree(joined);
        return -1;
    }
    std::memcpy(result, src, keep);
    char* end = latin1ToUtf8(src + keep, convert, result + keep);
    xmlFree(joined);
    *owned = result;
    *out = result;
    *outLength = static_cast<size_t>(end - result);
    return d->state == kLatin1 ? 1 : 0;
}

size_t htmlDeclarationCut(HtmlFallbackDecoder* d, const char* out, size_t n) noexcept {
    if (!d->cutPending) return SIZE_MAX;
    size_t from = std::min(std::exchange(d->cutFrom, 0), n);
    const void* gt = std::memchr(out + from, '>', n - from);
    if (!gt) return SIZE_MAX;
    d->cutPending = 0;
    return static_cast<size_t>(static_cast<const char*>(gt) - out) + 1;
}

bool htmlFallbackApplies(const char* encoding, const char* start, size_t length) noexcept {
    if (encoding) return false;
    if (length < 4) return true;
    xmlCharEncoding enc = xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(start), 4);
    return enc == XML_CHAR_ENCODING_NONE || enc == XML_CHAR_ENCODING_UTF8;
}

int htmlNulsAsBlanks(const char* data, size_t length, char** copy) noexcept {
    *copy = nullptr;
    if (!length || !std::memchr(data, '\0', length)) return 0;
    *copy = static_cast<char*>(xmlMalloc(length));
    if (!*copy) return -1;
    for (size_t i = 0; i < length; ++i) (*copy)[i] = data[i] ? data[i] : ' ';
    return 1;
}

PyObject* htmlTextNulsAsBlanks(PyObject* text) noexcept {
    Ref<> nul = steal(PyUnicode_FromOrdinal(0));
    Ref<> blank = steal(PyUnicode_FromOrdinal(' '));
    if (!nul || !blank) return nullptr;
    return PyUnicode_Replace(text, nul.get(), blank.get(), -1);
}

}  // namespace krux
