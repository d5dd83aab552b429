// Serialiser core: a node with its declaration, document type, document-level neighbours and tail into
// a libxml2 output buffer, and the results built from it.
#include "serializer.h"
#include "docguard.h"

#include <libxml/HTMLtree.h>
#include <libxml/xmlerror.h>

#include <cstdint>
#include <cstring>

#include "apihelpers.h"
#include "module.h"
#include "proxy.h"
#include "ref.h"
#include "serializer_internal.h"
#include "xmlerror.h"

namespace krux {

namespace msg {
// Format strings for PyErr_Format and PyUnicode_FromFormat: %R inserts the repr of the lowered
// method object, %s the encoding name as a C string, and %d the libxml2 error code.
constexpr char kUnknownMethod[] = "unknown output method %R";
constexpr char kUnknownEncoding[] = "unknown encoding: '%s'";
constexpr char kUnknownError[] = "unknown error %d";
constexpr char kOutOfMemory[] = "Error during serialisation (out of memory?)";
}  // namespace msg

// ---- shared helpers ---------------------------------------------------------------------------------

PyObject* moduleClass(const char* name) noexcept {
    // Returns a new reference to the named attribute of the module, or nullptr with an exception
    // set: RuntimeError when the module is not set up, otherwise whatever the attribute lookup
    // raised.
    PyObject* module = arboModule();
    if (!module) {
        PyErr_Format(PyExc_RuntimeError, "krux.arbo is not initialised (%s)", name);
        return nullptr;
    }
    return PyObject_GetAttrString(module, name);
}

xmlCharEncodingHandler* findEncoderOrRaise(const char* name) noexcept {
    xmlCharEncodingHandler* encoder = xmlFindCharEncodingHandler(name);
    // A null name that finds no handler returns nullptr without an exception, so callers must use
    // the name they passed to tell "no encoding requested" from "unknown encoding".
    if (!encoder && name) PyErr_Format(PyExc_LookupError, msg::kUnknownEncoding, name);
    return encoder;
}

// None means XML. Exact lower-case str values are matched directly; anything else goes through its
// own lower() and Python equality. The result is an index into kNames, so kMethodXml, kMethodHtml
// and kMethodText must equal 0, 1 and 2. For example, "HTML" misses the fast path, lower() gives
// "html", and the loop returns 1.
int findOutputMethod(PyObject* method) noexcept {
    if (method == Py_None) return kMethodXml;
    if (PyUnicode_CheckExact(method)) {
        // str.lower() of an exact str has no side effects: skip it for the names already in lower case
        if (PyUnicode_CompareWithASCIIString(method, "xml") == 0) return kMethodXml;
        if (PyUnicode_CompareWithASCIIString(method, "html") == 0) return kMethodHtml;
        if (PyUnicode_CompareWithASCIIString(method, "text") == 0) return kMethodText;
    }
    // Any object with a lower() method is accepted here; the result is compared against str names,
    // so a value whose lowered form is not equal to one of them ends in the ValueError below.
    Ref<> lowered = steal(PyObject_CallMethod(method, "lower", nullptr));
    if (!lowered) return -1;
    static constexpr const char* kNames[] = {"xml", "html", "text"};
    for (int code = 0; code < 3; ++code) {
        Ref<> name = steal(PyUnicode_FromString(kNames[code]));
        if (!name) return -1;
        int equal = PyObject_RichCompareBool(lowered.get(), name.get(), Py_EQ);
        if (equal < 0) return -1;
        if (equal) return code;
    }
    PyErr_Format(PyExc_ValueError, msg::kUnknownMethod, lowered.get());
    return -1;
}

// Out-of-memory codes become MemoryError. Any other code is mapped to a name by
// ErrorTypes._getName, or to "unknown error N" when that gives None, and is then raised as the
// serialisation error. If any lookup step fails, its own exception is left set instead.
void raiseSerialisationError(int code) noexcept {
    if (code == XML_ERR_NO_MEMORY) {
        PyErr_NoMemory();
        return;
    }
    Ref<> types = steal(moduleClass("ErrorTypes"));
    if (!types) return;
    Ref<> name = steal(PyObject_CallMethod(types.get(), "_getName", "i", code));
    if (!name) return;
    if (name.get() == Py_None) {
        name = steal(PyUnicode_FromFormat(msg::kUnknownError, code));
        if (!name) return;
    }
    const char* text = PyUnicode_AsUTF8(name.get());
    if (text) raiseKruxError(gSerialisationError, text);
}

// ---- node writer ------------------------------------------------------------------------------------

namespace {

// Comments and processing instructions are the only siblings written around the root when a
// complete document is requested.
inline bool isDocumentNeighbour(const xmlNode* node) noexcept {
    return node->type == XML_PI_NODE || node->type == XML_COMMENT_NODE;
}

// A node counts as top level when it has no parent or its parent is not element-like, for example
// when its parent is the document node.
inline bool isAtDocumentLevel(const xmlNode* node) noexcept {
    return !node->parent || !isElementLike(node->parent);
}

// The namespace walk in copyWithNamespaces climbs while ancestors are of these types and stops at
// the first ancestor that is not.
inline bool lendsNamespaces(const xmlNode* node) noexcept {
    switch (node->type) {
        case XML_ELEMENT_NODE:
        case XML_ENTITY_REF_NODE:
        case XML_PI_NODE:
        case XML_COMMENT_NODE:
        case XML_DOCUMENT_NODE:
        case XML_XINCLUDE_START:
        case XML_XINCLUDE_END:
            return true;
        default:
            return false;
    }
}

inline void writeLiteral(xmlOutputBuffer* buf, const char* text) noexcept {
    // Uses strlen, so text must be a NUL-terminated C string.
    xmlOutputBufferWrite(buf, static_cast<int>(std::strlen(text)), text);
}

inline void writeText(xmlOutputBuffer* buf, const xmlChar* text) noexcept {
    xmlOutputBufferWrite(buf, xmlStrlen(text), reinterpret_cast<const char*>(text));
}

inline void dumpNode(xmlOutputBuffer* buf, xmlNode* node, bool prettyPrint, const char* encoding) noexcept {
    // Always dumps at indentation level 0; prettyPrint only switches libxml2's formatting flag on
    // or off.
    xmlNodeDumpOutput(buf, node->doc, node, 0, prettyPrint ? 1 : 0, encoding);
}

// Dumps the run of comments and PIs directly before node, first to last.
void writePrecedingNeighbours(xmlOutputBuffer* buf, xmlNode* node, const char* encoding,
                              bool prettyPrint) noexcept {
    // First walks back to the start of the unbroken run of comments and PIs, then writes them
    // forward. For comment, PI, node it writes the comment, a newline, the PI and a newline when
    // pretty printing. Writing stops at the first buffer error.
    xmlNode* first = node;
    while (first->prev && isDocumentNeighbour(first->prev)) first = first->prev;
    // loop invariant: first..node->prev are document-level neighbours
    for (xmlNode* sibling = first; sibling != node; sibling = sibling->next) {
        if (buf->error) return;
        dumpNode(buf, sibling, prettyPrint, encoding);
        if (prettyPrint) writeLiteral(buf, "\n");
    }
}

void writeFollowingNeighbours(xmlOutputBuffer* buf, xmlNode* node, const char* encoding,
                              bool prettyPrint) noexcept {
    // Mirrors writePrecedingNeighbours but puts the newline before each sibling, so the node's own
    // trailing newline is not doubled between items.
    for (xmlNode* sibling = node->next; sibling && isDocumentNeighbour(sibling); sibling = sibling->next) {
        if (buf->error) return;
        if (prettyPrint) writeLiteral(buf, "\n");
        dumpNode(buf, sibling, prettyPrint, encoding);
    }
}

void writeQuotedSystemId(xmlOutputBuffer* buf, const xmlChar* systemId) noexcept {
    // A system id can't be escaped inside quotes, so single quotes are used when it contains a
    // double quote: a"b is written as 'a"b'.
    const char* quote = xmlStrchr(systemId, '"') ? "'" : "\"";
    writeLiteral(buf, quote);
    writeText(buf, systemId);
    writeLiteral(buf, quote);
}

// The internal subset is written only when its name matches the serialised node's name, compared
// case-insensitively for HTML. With the HTML method, node "HTML" and a DTD named "html" still
// produce a DOCTYPE. Empty public or system ids are treated as absent.
void writeDtd(xmlOutputBuffer* buf, xmlNode* node, int method) noexcept {
    xmlDtd* dtd = node->doc ? node->doc->intSubset : nullptr;
    if (!dtd || !dtd->name) return;
    int differs = method == kMethodHtml ? xmlStrcasecmp(node->name, dtd->name) : xmlStrcmp(node->name, dtd->name);
    if (differs) return;
    writeLiteral(buf, "<!DOCTYPE ");
    writeText(buf, dtd->name);
    const xmlChar* publicId = dtd->ExternalID && *dtd->ExternalID ? dtd->ExternalID : nullptr;
    const xmlChar* systemId = dtd->SystemID && *dtd->SystemID ? dtd->SystemID : nullptr;
    if (publicId) {
        writeLiteral(buf, " PUBLIC \"");
        writeText(buf, publicId);
        if (systemId) {
            writeLiteral(buf, "\" ");
            writeQuotedSystemId(buf, systemId);
        } else {
            writeLiteral(buf, "\"");
        }
    } else if (systemId) {
        writeLiteral(buf, " SYSTEM ");
        writeQuotedSystemId(buf, systemId);
    }
    // With no declarations in the internal subset, the DOCTYPE closes at once without brackets.
    if (!dtd->entities && !dtd->elements && !dtd->attributes && !dtd->notations && !dtd->pentities) {
        writeLiteral(buf, ">\n");
        return;
    }
    writeLiteral(buf, " [\n");
    if (dtd->notations && !buf->error) {
        // xmlDumpNotationTable writes to an xmlBuffer, not an output buffer, so notations go
        // through a temporary buffer that is copied in and freed. A failed allocation is reported
        // through buf->error.
        xmlBuffer* notations = xmlBufferCreate();
        if (!notations) {
            buf->error = XML_ERR_NO_MEMORY;
            return;
        }
        xmlDumpNotationTable(notations, static_cast<xmlNotationTable*>(dtd->notations));
        xmlOutputBufferWrite(buf, xmlBufferLength(notations),
                             reinterpret_cast<const char*>(xmlBufferContent(notations)));
        xmlBufferFree(notations);
    }
    // The remaining declarations are the DTD's children, dumped unformatted with no encoding; the
    // loop stops on the first buffer error.
    for (xmlNode* child = dtd->children; child && !buf->error; child = child->next)
        xmlNodeDumpOutput(buf, node->doc, child, 0, 0, nullptr);
    writeLiteral(buf, "]>\n");
}

// A shallow copy of node that carries every namespace declaration in scope and borrows node's children.
xmlNode* copyWithNamespaces(xmlNode* node) noexcept {
    // Mode 2 copies the node with its properties and namespaces but no children. The ancestor loop
    // then adds every declaration in scope, so prefixes used inside the subtree stay bound in the
    // output.
    xmlNode* copy = xmlCopyNode(node, 2);
    if (!copy) return nullptr;
    for (xmlNode* ancestor = node->parent; ancestor && lendsNamespaces(ancestor); ancestor = ancestor->parent) {
        xmlNs* ns = ancestor->type == XML_DOCUMENT_NODE ? reinterpret_cast<xmlDoc*>(ancestor)->oldNs
                                                         : ancestor->nsDef;
        // xmlNewNs refuses prefixes the copy declares already: nearer declarations win
        for (; ns; ns = ns->next) xmlNewNs(copy, ns->href, ns->prefix);
    }
    // Borrowing parent, children and last lets the dump see the real subtree and context without
    // copying it. releaseNamespaceCopy must clear these before freeing, or xmlFreeNode would free
    // node's children.
    copy->parent = node->parent;
    copy->children = node->children;
    copy->last = node->last;
    return copy;
}

void releaseNamespaceCopy(xmlNode* copy) noexcept {
    copy->children = nullptr;
    copy->last = nullptr;
    copy->parent = nullptr;
    xmlFreeNode(copy);
}

}  // namespace

// A null version is written as 1.0. standalone is 1 for yes, 0 for no, and any other value leaves
// it out. For example, version null, encoding "UTF-8" and standalone -1 give <?xml version='1.0'
// encoding='UTF-8'?> and a newline.
void writeXmlDeclaration(xmlOutputBuffer* buf, const xmlChar* version, const char* encoding,
                         int standalone) noexcept {
    writeLiteral(buf, "<?xml version='");
    if (version) writeText(buf, version);
    else writeLiteral(buf, "1.0");
    // text results have no encoding name: a declaration naming none stays well-formed
    if (encoding) {
        writeLiteral(buf, "' encoding='");
        writeLiteral(buf, encoding);
    }
    if (standalone == 1) writeLiteral(buf, "' standalone='yes'?>\n");
    else if (standalone == 0) writeLiteral(buf, "' standalone='no'?>\n");
    else writeLiteral(buf, "'?>\n");
}

// Writes in this order: XML declaration (XML method only), neighbours before the DTD, the given
// doctype text or else the matching internal subset, neighbours before node, node itself, its text
// tail, neighbours after node, and a final newline when pretty printing.
void serialiseNodeToBuffer(xmlOutputBuffer* buf, xmlNode* node, const char* encoding,
                           const xmlChar* doctype, int method, bool writeDeclaration,
                           bool writeCompleteDocument, bool prettyPrint, bool withTail,
                           int standalone) noexcept {
    xmlDoc* doc = node->doc;
    if (method == kMethodXml && writeDeclaration)
        writeXmlDeclaration(buf, doc ? doc->version : nullptr, encoding, standalone);

    // The internal subset sits in the document's child list, so the comments and PIs before it are
    // found the same way as those before the root.
    if (writeCompleteDocument && !buf->error && doc && doc->intSubset)
        writePrecedingNeighbours(buf, reinterpret_cast<xmlNode*>(doc->intSubset), encoding, prettyPrint);

    if (doctype) {
        writeText(buf, doctype);
        writeLiteral(buf, "\n");
    }

    if (writeCompleteDocument && !buf->error) {
        if (!doctype) writeDtd(buf, node, method);
        if (isAtDocumentLevel(node)) writePrecedingNeighbours(buf, node, encoding, prettyPrint);
    }

    xmlNode* target = node;
    // A node directly under the document node is dumped as is; any other node is dumped through a
    // namespace-carrying copy so ancestor declarations appear on it.
    if (!node->parent || node->parent->type != XML_DOCUMENT_NODE) {
        target = copyWithNamespaces(node);
        if (!target) {
            // A failed copy is reported as out of memory through buf->error, which the caller
            // turns into MemoryError.
            buf->error = XML_ERR_NO_MEMORY;
            return;
        }
    }
    if (method == kMethodHtml) htmlNodeDumpFormatOutput(buf, doc, target, encoding, prettyPrint ? 1 : 0);
    else dumpNode(buf, target, prettyPrint, encoding);
    if (target != node) releaseNamespaceCopy(target);

    if (buf->error) return;

    if (withTail) {
        // The tail is the run of text siblings directly after node; it ends at the first sibling
        // that is not text.
        for (xmlNode* sibling = node->next; sibling && isTextNode(sibling) && !buf->error;
             sibling = sibling->next) {
            if (method == kMethodHtml)
                htmlNodeDumpFormatOutput(buf, sibling->doc, sibling, encoding, prettyPrint ? 1 : 0);
            else
                dumpNode(buf, sibling, prettyPrint, encoding);
        }
    }

    if (writeCompleteDocument && isAtDocumentLevel(node) && !buf->error)
        writeFollowingNeighbours(buf, node, encoding, prettyPrint);

    if (prettyPrint) writeLiteral(buf, "\n");
}

// ---- results ----------------------------------------------------------------------------------------

PyObject* textToString(xmlNode* node, PyObject* encoding, bool withTail) noexcept {
    // Collects node's text content, and with withTail the following text siblings, skipping
    // XInclude markers and stopping at any other node. All of this runs with the GIL released, so
    // no Python calls are made inside the block.
    xmlBuffer* buffer = xmlBufferCreate();
    if (!buffer) return PyErr_NoMemory();
    const xmlChar* content;
    int rc;
    {
        GilRelease nogil;
        rc = xmlNodeBufGetContent(buffer, node);
        if (withTail && rc >= 0) {
            for (xmlNode* sibling = node->next; sibling; sibling = sibling->next) {
                if (isTextNode(sibling)) {
                    if (sibling->content) xmlBufferWriteChar(buffer, reinterpret_cast<const char*>(sibling->content));
                } else if (!isXIncludeMarker(sibling)) break;
            }
        }
        content = xmlBufferContent(buffer);
    }
    // The guard frees the buffer on every return below, including after the Python result has
    // copied the bytes.
    struct BufferGuard {
        xmlBuffer* b;
        ~BufferGuard() { xmlBufferFree(b); }
    } guard{buffer};
    // A failed content read or a missing content pointer is reported as the out-of-memory
    // serialisation error.
    if (rc < 0 || !content) {
        raiseKruxError(gSerialisationError, msg::kOutOfMemory);
        return nullptr;
    }
    const char* bytes = reinterpret_cast<const char*>(content);
    Py_ssize_t size = xmlBufferLength(buffer);
    // Passing the str type asks for a str result. None gives the raw UTF-8 bytes, and "utf8" or
    // "utf-8" in any case give the same bytes. "ascii" reuses them only when every byte is below
    // 0x80; otherwise it falls through to the strict codec, which raises on non-ASCII text.
    if (encoding == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return PyUnicode_DecodeUTF8(bytes, size, "strict");
    if (encoding == Py_None) return PyBytes_FromStringAndSize(bytes, size);

    Ref<> name = steal(PyObject_CallMethod(encoding, "lower", nullptr));
    if (!name) return nullptr;
    if (PyUnicode_Check(name.get())) {
        if (PyUnicode_CompareWithASCIIString(name.get(), "utf8") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "utf-8") == 0)
            return PyBytes_FromStringAndSize(bytes, size);
        if (PyUnicode_CompareWithASCIIString(name.get(), "ascii") == 0) {
            bool ascii = true;
            for (Py_ssize_t i = 0; i < size && ascii; ++i) ascii = static_cast<unsigned char>(bytes[i]) < 0x80;
            if (ascii) return PyBytes_FromStringAndSize(bytes, size);
        }
    }
    // Any other name is handed to Python's codec machinery: the text is decoded from UTF-8, then
    // encoded strictly with the codec whose name utf8 returns as bytes.
    Ref<> codec = steal(utf8(name.get()));
    if (!codec) return nullptr;
    Ref<> text = steal(PyUnicode_DecodeUTF8(bytes, size, "strict"));
    if (!text) return nullptr;
    return PyUnicode_AsEncodedString(text.get(), PyBytes_AS_STRING(codec.get()), "strict");
}

namespace {

enum class DirectOutput { kNone, kUtf8, kAscii };

// Below this many bytes a pass over the output costs less than handing the GIL over.
constexpr size_t kReleaseGilAbove = 1 << 16;

// libxml2's registered UTF-8 encoder copies and its ASCII encoder replaces every other character by a
// decimal character reference; both give the same bytes when done over the whole output at once.
DirectOutput directOutputFor(const xmlCharEncodingHandler* encoder) noexcept {
    // Only these exact handler names take the direct path; every other encoder converts through
    // libxml2.
    if (!encoder || !encoder->name) return DirectOutput::kNone;
    if (std::strcmp(encoder->name, "UTF-8") == 0) return DirectOutput::kUtf8;
    if (std::strcmp(encoder->name, "ASCII") == 0 || std::strcmp(encoder->name, "US-ASCII") == 0)
        return DirectOutput::kAscii;
    return DirectOutput::kNone;
}

// Counts the decimal digits of a positive value, so 233 gives 3.
inline int decimalDigits(int value) noexcept {
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Index of the first byte at or after i that is not ASCII, or size.
inline size_t skipAscii(const xmlChar* data, size_t i, size_t size) noexcept {
    // Tests eight bytes at a time with memcpy, which avoids unaligned reads, and checks the top
    // bit of each byte. When a word has a high bit set, the byte loop then finds the exact
    // position.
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

// Length of the ASCII form of UTF-8 data; -1 for bytes that are not UTF-8.
Py_ssize_t asciiSize(const xmlChar* data, size_t size) noexcept {
    size_t total = 0;
    size_t i = 0;
    for (;;) {
        size_t next = skipAscii(data, i, size);
        total += next - i;
        i = next;
        if (i >= size) break;
        // Caps the read at four bytes, the longest UTF-8 sequence, so xmlGetUTF8Char never reads
        // past size; on success it sets length to the bytes consumed.
        int length = static_cast<int>(size - i > 4 ? 4 : size - i);
        int value = xmlGetUTF8Char(data + i, &length);
        if (value <= 0) return -1;
        // Each ASCII byte counts one and each other character counts its reference length. For
        // example, é (233) becomes &#233;, which is 3 digits plus 3 bytes, 6 in all.
        total += static_cast<size_t>(decimalDigits(value)) + 3;  // "&#" digits ";"
        i += static_cast<size_t>(length);
    }
    // A total too large for a Python size is reported as -1, the same as invalid UTF-8.
    return total > static_cast<size_t>(PY_SSIZE_T_MAX) ? -1 : static_cast<Py_ssize_t>(total);
}

// Writes the ASCII form that asciiSize measured.
void writeAscii(const xmlChar* data, size_t size, char* out) noexcept {
    // Expects that asciiSize returned a non-negative length for the same bytes and that out holds
    // exactly that many. Code points are not re-checked here, and digits are collected in reverse
    // and then copied back in order.
    size_t i = 0;
    for (;;) {
        size_t next = skipAscii(data, i, size);
        std::memcpy(out, data + i, next - i);
        out += next - i;
        i = next;
        if (i >= size) break;
        int length = static_cast<int>(size - i > 4 ? 4 : size - i);
        int value = xmlGetUTF8Char(data + i, &length);
        char digits[12];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        *out++ = '&';
        *out++ = '#';
        while (n) *out++ = digits[--n];
        *out++ = ';';
        i += static_cast<size_t>(length);
    }
}

}  // namespace

PyObject* serialiseToString(PyObject* element, PyObject* encoding, PyObject* doctype, PyObject* method,
                            bool writeDeclaration, bool writeCompleteDocument, bool prettyPrint,
                            bool withTail, int standalone) noexcept {
    // None passes through as None. Anything else must be an element whose node is still valid
    // before any option is read.
    if (element == Py_None) Py_RETURN_NONE;
    if (!isElement(element)) {
        PyErr_Format(PyExc_TypeError, "expected an element, not %.200s", Py_TYPE(element)->tp_name);
        return nullptr;
    }
    // method.lower() and the encoding's conversion may run code that drops the caller's last reference
    Ref<> keepElement = borrow(element);
    auto* el = reinterpret_cast<KruxElement*>(element);
    if (assertValidNode(el) < 0) return nullptr;
    int code = findOutputMethod(method);
    if (code < 0) return nullptr;
    // The text method ignores doctype, declaration, completeness and pretty printing; it only
    // honours encoding and withTail.
    if (code == kMethodText) {
        DocumentRead reading;  // libxml2 walks the tree with the GIL released
        if (reading.enter(el->document) < 0) return nullptr;
        return textToString(el->node, encoding, withTail);
    }

    // When a str result is wanted, no encoding name reaches libxml2, so the output stays UTF-8 and
    // the declaration names no encoding.
    bool toText = encoding == reinterpret_cast<PyObject*>(&PyUnicode_Type);
    Ref<> encodingBytes;
    if (encoding != Py_None && !toText) {
        encodingBytes = steal(utf8(encoding));
        if (!encodingBytes) return nullptr;
    }
    Ref<> doctypeBytes;
    if (doctype != Py_None) {
        doctypeBytes = steal(utf8(doctype));
        if (!doctypeBytes) return nullptr;
    }
    // These pointers point into the bytes held by encodingBytes and doctypeBytes, which stay alive
    // until this function returns.
    const char* encodingName = encodingBytes ? PyBytes_AS_STRING(encodingBytes.get()) : nullptr;
    const xmlChar* doctypeText =
        doctypeBytes ? reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(doctypeBytes.get())) : nullptr;
    DocumentRead reading;  // libxml2 walks the tree with the GIL released
    // The document is entered for reading before libxml2 walks the tree; a negative result means
    // an exception is already set.
    if (reading.enter(el->document) < 0) return nullptr;
    return serialiseNodeToResult(el->node, encodingName, doctypeText, code, writeDeclaration, writeCompleteDocument,
                                 prettyPrint, withTail, standalone, toText);
}

PyObject* serialiseNodeToResult(xmlNode* node, const char* encodingName, const xmlChar* doctypeText, int code,
                                bool writeDeclaration, bool writeCompleteDocument, bool prettyPrint, bool withTail,
                                int standalone, bool toText) noexcept {
    // An unknown non-null name raises LookupError. When the direct path is chosen, the handler is
    // closed and the buffer receives unconverted UTF-8, while encodingName is still passed on so
    // the declaration names the requested encoding, for example ascii.
    xmlCharEncodingHandler* encoder = xmlFindCharEncodingHandler(encodingName);
    if (!encoder && encodingName) {
        PyErr_Format(PyExc_LookupError, msg::kUnknownEncoding, encodingName);
        return nullptr;
    }
    // libxml2's own UTF-8 and ASCII encoders are done here in one pass over the finished UTF-8 bytes.
    DirectOutput direct = directOutputFor(encoder);
    if (direct != DirectOutput::kNone) {
        xmlCharEncCloseFunc(encoder);
        encoder = nullptr;
    }
    xmlOutputBuffer* buf = xmlAllocOutputBuffer(encoder);
    if (!buf) {
        if (encoder) xmlCharEncCloseFunc(encoder);
        return PyErr_NoMemory();
    }
    xmlBuf* store;
    Py_ssize_t asciiLength = 0;
    {
        GilRelease nogil;
        serialiseNodeToBuffer(buf, node, encodingName, doctypeText, code, writeDeclaration,
                              writeCompleteDocument, prettyPrint, withTail, standalone);
        xmlOutputBufferFlush(buf);
        // With an encoder the converted bytes live in conv; otherwise the plain buffer holds the
        // UTF-8 output.
        store = buf->conv ? buf->conv : buf->buffer;
        if (direct == DirectOutput::kAscii && !buf->error) {
            // The ASCII length is measured while the GIL is still released, so the later fill only
            // needs to write. Invalid UTF-8 is reported as a conversion failure.
            asciiLength = asciiSize(xmlBufContent(store), xmlBufUse(store));
            if (asciiLength < 0) buf->error = XML_I18N_CONV_FAILED;
        }
    }
    if (buf->error) {
        int error = buf->error;
        xmlOutputBufferClose(buf);
        raiseSerialisationError(error);
        return nullptr;
    }
    const xmlChar* content = xmlBufContent(store);
    size_t contentSize = xmlBufUse(store);
    Ref<> result;
    if (toText) {
        // Empty output needs no content pointer: it gives an empty str here and an empty literal
        // for bytes below.
        result = steal(contentSize ? PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(content),
                                                          static_cast<Py_ssize_t>(contentSize), "strict")
                                   : PyUnicode_New(0, 0));
    } else if (direct == DirectOutput::kAscii && static_cast<size_t>(asciiLength) != contentSize) {
        result = steal(PyBytes_FromStringAndSize(nullptr, asciiLength));
        if (result) {
            char* out = PyBytes_AS_STRING(result.get());
            // Output below 65536 bytes is converted while holding the GIL, since releasing it
            // would cost more than the pass itself.
            if (contentSize < kReleaseGilAbove) {
                writeAscii(content, contentSize, out);
            } else {
                GilRelease nogil;
                writeAscii(content, contentSize, out);
            }
        }
    } else {
        result = steal(PyBytes_FromStringAndSize(contentSize ? reinterpret_cast<const char*>(content) : "",
                                                 static_cast<Py_ssize_t>(contentSize)));
    }
    if (!result) {
        // The exception from building the result is kept while the buffer closes, so that
        // exception is the one the caller sees.
        SavedError held;
        xmlOutputBufferClose(buf);
        return nullptr;
    }
    // A failed close reports code -1 through the usual name lookup.
    if (xmlOutputBufferClose(buf) == -1) {
        raiseSerialisationError(-1);
        return nullptr;
    }
    return result.release();
}

}  // namespace krux
