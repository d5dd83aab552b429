// Serialiser core: a node with its declaration, document type, document-level neighbours and tail into
// a libxml2 output buffer, and the results built from it.
#include "arbo/output/serializer.h"
#include "arbo/tree/docguard.h"

#include <libxml/HTMLtree.h>
#include <libxml/xmlerror.h>

#include <cstdint>
#include <cstring>

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/idrecords.h"
#include "arbo/base/startup.h"
#include "arbo/tree/copynode.h"
#include "arbo/tree/proxy.h"
#include "core/growable.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/dicthold.h"
#include "arbo/output/serializer_internal.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
constexpr char kUnknownMethod[] = "unknown output method %R";
constexpr char kUnknownEncoding[] = "unknown encoding: '%s'";
constexpr char kUnknownError[] = "unknown error %d";
}  // namespace msg

// ---- shared helpers ---------------------------------------------------------------------------------

PyObject* moduleClass(const char* name) noexcept {
    PyObject* module = arboModule();
    if (!module) {
        PyErr_Format(PyExc_RuntimeError, "krux.arbo is not initialised (%s)", name);
        return nullptr;
    }
    return PyObject_GetAttrString(module, name);
}

xmlCharEncodingHandler* findEncoderOrRaise(const char* name) noexcept {
    bool noMemory;
    xmlCharEncodingHandler* encoder = findEncodingHandler(name, &noMemory);
    if (noMemory) raiseNoMemory();
    else if (!encoder && name) PyErr_Format(PyExc_LookupError, msg::kUnknownEncoding, name);
    return encoder;
}

int findOutputMethod(PyObject* method) noexcept {
    if (method == Py_None) return kMethodXml;
    if (PyUnicode_CheckExact(method)) {
        // str.lower() of an exact str has no side effects: skip it for the names already in lower case
        if (PyUnicode_CompareWithASCIIString(method, "xml") == 0) return kMethodXml;
        if (PyUnicode_CompareWithASCIIString(method, "html") == 0) return kMethodHtml;
        if (PyUnicode_CompareWithASCIIString(method, "text") == 0) return kMethodText;
    }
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

void raiseSerialisationError(int code) noexcept {
    if (code == XML_ERR_NO_MEMORY) {
        raiseNoMemory();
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
    if (text) raiseKruxError(errorsState.serialisationError, text);
}

// ---- node writer ------------------------------------------------------------------------------------

namespace {

inline bool isDocumentNeighbour(const xmlNode* node) noexcept {
    return node->type == XML_PI_NODE || node->type == XML_COMMENT_NODE;
}

inline bool isAtDocumentLevel(const xmlNode* node) noexcept {
    return !node->parent || !isElementLike(node->parent);
}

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
    xmlOutputBufferWrite(buf, static_cast<int>(std::strlen(text)), text);
}

inline void writeText(xmlOutputBuffer* buf, const xmlChar* text) noexcept {
    xmlOutputBufferWrite(buf, xmlStrlen(text), reinterpret_cast<const char*>(text));
}

inline void dumpNode(xmlOutputBuffer* buf, xmlNode* node, bool prettyPrint, const char* encoding) noexcept {
    xmlNodeDumpOutput(buf, node->doc, node, 0, prettyPrint ? 1 : 0, encoding);
}

// A comment or PI beside the root, by the dumper of the output method: the HTML dumper ends a PI with
// ">" as the HTML parser reads it, where the XML form would gain a "?" on every round trip.
inline void dumpNeighbour(xmlOutputBuffer* buf, xmlNode* node, int method, bool prettyPrint,
                          const char* encoding) noexcept {
    if (method == kMethodHtml) htmlNodeDumpFormatOutput(buf, node->doc, node, encoding, prettyPrint ? 1 : 0);
    else dumpNode(buf, node, prettyPrint, encoding);
}

// A tail node under the HTML method: a CDATA section outside script and style as the text it holds (the HTML
// writer would put it out as it stands, to be read back as markup).
void dumpHtmlTail(xmlOutputBuffer* buf, xmlNode* node, const char* encoding, bool prettyPrint) noexcept {
    if (node->type != XML_CDATA_SECTION_NODE || isHtmlRawTextElement(node->parent)) {
        htmlNodeDumpFormatOutput(buf, node->doc, node, encoding, prettyPrint ? 1 : 0);
        return;
    }
    xmlNode* text = xmlNewText(node->content);  // of no document: its free reads no dictionary
    if (!text) {
        buf->error = XML_ERR_NO_MEMORY;
        return;
    }
    text->parent = node->parent;
    htmlNodeDumpFormatOutput(buf, node->doc, text, encoding, prettyPrint ? 1 : 0);
    text->parent = nullptr;
    freeXmlNode(text);
}

// Text beside the root (a tail given to it or to a neighbour through the API) is no part of a document, which
// holds only markup there: document-level output passes over it.
inline bool isDocumentLevelRun(const xmlNode* node) noexcept {
    return isDocumentNeighbour(node) || isTextNode(node);
}

// Dumps the run of comments and PIs directly before node, first to last.
void writePrecedingNeighbours(xmlOutputBuffer* buf, xmlNode* node, int method, const char* encoding,
                              bool prettyPrint) noexcept {
    xmlNode* first = node;
    while (first->prev && isDocumentLevelRun(first->prev)) first = first->prev;
    // loop invariant: first..node->prev are document-level neighbours or text beside them
    for (xmlNode* sibling = first; sibling != node; sibling = sibling->next) {
        if (buf->error) return;
        if (isTextNode(sibling)) continue;
        dumpNeighbour(buf, sibling, method, prettyPrint, encoding);
        if (prettyPrint) writeLiteral(buf, "\n");
    }
}

void writeFollowingNeighbours(xmlOutputBuffer* buf, xmlNode* node, int method, const char* encoding,
                              bool prettyPrint) noexcept {
    for (xmlNode* sibling = node->next; sibling && isDocumentLevelRun(sibling); sibling = sibling->next) {
        if (buf->error) return;
        if (isTextNode(sibling)) continue;
        if (prettyPrint) writeLiteral(buf, "\n");
        dumpNeighbour(buf, sibling, method, prettyPrint, encoding);
    }
}

void writeQuotedSystemId(xmlOutputBuffer* buf, const xmlChar* systemId) noexcept {
    const char* quote = xmlStrchr(systemId, '"') ? "'" : "\"";
    writeLiteral(buf, quote);
    writeText(buf, systemId);
    writeLiteral(buf, quote);
}

// True when the document type's name is node's qualified name (without regard to case under HTML).
bool doctypeNames(const xmlDtd* dtd, const xmlNode* node, int method) noexcept {
    bool html = method == kMethodHtml;
    const xmlChar* name = dtd->name;
    const xmlChar* prefix = node->type == XML_ELEMENT_NODE && node->ns ? node->ns->prefix : nullptr;
    if (prefix) {
        int length = xmlStrlen(prefix);
        if ((html ? xmlStrncasecmp(name, prefix, length) : xmlStrncmp(name, prefix, length)) != 0) return false;
        if (name[length] != ':') return false;
        name += length + 1;
    }
    return (html ? xmlStrcasecmp(node->name, name) : xmlStrcmp(node->name, name)) == 0;
}

void writeDtd(xmlOutputBuffer* buf, xmlNode* node, int method) noexcept {
    xmlDtd* dtd = node->doc ? node->doc->intSubset : nullptr;
    if (!dtd || !dtd->name || !doctypeNames(dtd, node, method)) return;
    writeLiteral(buf, "<!DOCTYPE ");
    writeText(buf, dtd->name);
    // an empty public id is still one (HTML's PUBLIC "" selects a rendering mode); a system id that
    // follows a public id is written even when empty, since PUBLIC needs both in XML
    const xmlChar* publicId = dtd->ExternalID;
    const xmlChar* systemId = dtd->SystemID && (*dtd->SystemID || publicId) ? dtd->SystemID : nullptr;
    if (publicId) {
        writeLiteral(buf, " PUBLIC \"");
        writeText(buf, publicId);
        if (systemId) {
            writeLiteral(buf, "\" ");
            writeQuotedSystemId(buf, systemId);
        } else {
            // XML has no public id without a system literal (HTML has): an empty one keeps it parseable
            writeLiteral(buf, node->doc->type == XML_HTML_DOCUMENT_NODE ? "\"" : "\" \"\"");
        }
    } else if (systemId) {
        writeLiteral(buf, " SYSTEM ");
        writeQuotedSystemId(buf, systemId);
    }
    if (!dtd->entities && !dtd->elements && !dtd->attributes && !dtd->notations && !dtd->pentities) {
        writeLiteral(buf, ">\n");
        return;
    }
    writeLiteral(buf, " [\n");
    if (dtd->notations && !buf->error) {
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
    for (xmlNode* child = dtd->children; child && !buf->error; child = child->next)
        xmlNodeDumpOutput(buf, node->doc, child, 0, 0, nullptr);
    writeLiteral(buf, "]>\n");
}

void releaseNamespaceCopy(xmlNode* copy) noexcept {
    copy->children = nullptr;
    copy->last = nullptr;
    copy->parent = nullptr;
    dropIdsOfAttributes(copy->properties);  // libxml2 filed its copied IDs in the document
    freeXmlNode(copy);
}

// A shallow copy of node that carries every namespace declaration in scope and borrows node's children; nullptr
// when memory ran out.
xmlNode* copyWithNamespaces(xmlNode* node) noexcept {
    xmlNode* copy = copyNodeWhole(node, nullptr, 2);
    if (!copy) return nullptr;
    // only elements declare; each prefix once, nearer declarations first: a set of the prefixes declared so far
    // and the end of the copy's list, so that each declaration costs the same however many are in scope
    bool element = copy->type == XML_ELEMENT_NODE;
    TextSet declared;
    xmlNs** tail = &copy->nsDef;
    for (; *tail; tail = &(*tail)->next)
        if (declared.add((*tail)->prefix) < 0) {
            releaseNamespaceCopy(copy);
            return nullptr;
        }
    for (xmlNode* ancestor = node->parent; element && ancestor && lendsNamespaces(ancestor);
         ancestor = ancestor->parent) {
        xmlNs* ns = ancestor->type == XML_DOCUMENT_NODE ? reinterpret_cast<xmlDoc*>(ancestor)->oldNs
                                                         : ancestor->nsDef;
        for (; ns; ns = ns->next) {
            // the prefix xml is bound without a declaration (as xmlNewNs has it)
            if (ns->prefix && xmlStrEqual(ns->prefix, BAD_CAST "xml") && xmlStrEqual(ns->href, XML_XML_NAMESPACE))
                continue;
            int added = declared.add(ns->prefix);
            if (added == 0) continue;
            xmlNs* made = added < 0 ? nullptr : xmlNewNs(nullptr, ns->href, ns->prefix);
            if (made && ((ns->href && !made->href) || (ns->prefix && !made->prefix))) {
                xmlFreeNs(made);
                made = nullptr;
            }
            if (!made) {
                releaseNamespaceCopy(copy);
                return nullptr;
            }
            *tail = made;
            tail = &made->next;
        }
    }
    copy->parent = node->parent;
    copy->children = node->children;
    copy->last = node->last;
    return copy;
}

}  // namespace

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

namespace {

void writeNodeToBuffer(xmlOutputBuffer* buf, xmlNode* node, const char* encoding, const xmlChar* doctype, int method,
                       bool writeDeclaration, bool writeCompleteDocument, bool prettyPrint, bool withTail,
                       int standalone, bool checkNamespaces, bool undeclareDefault) noexcept {
    xmlDoc* doc = node->doc;
    if (method == kMethodXml && writeDeclaration)
        writeXmlDeclaration(buf, doc ? doc->version : nullptr, encoding, standalone);

    if (writeCompleteDocument && !buf->error && doc && doc->intSubset)
        writePrecedingNeighbours(buf, reinterpret_cast<xmlNode*>(doc->intSubset), method, encoding,
                                 prettyPrint);

    if (doctype) {
        writeText(buf, doctype);
        writeLiteral(buf, "\n");
    }

    if (writeCompleteDocument && !buf->error) {
        if (!doctype) writeDtd(buf, node, method);
        if (isAtDocumentLevel(node)) writePrecedingNeighbours(buf, node, method, encoding, prettyPrint);
    }

    xmlNode* target = node;
    // libxml2 writes declared URIs unescaped: one holding markup is written from a copy that escapes it; its
    // HTML writer puts CDATA content out as it stands, which HTML reads as markup outside script and style:
    // such sections are written from a copy that holds them as text
    bool cdataAsText = method == kMethodHtml && holdsCdataOutsideRawText(node);
    bool escaped = cdataAsText || (checkNamespaces && namespacesNeedEscaping(node));
    if (escaped) {
        target = copyWithEscapedNamespaces(node, doc, false, cdataAsText);
        if (target) target->parent = node->parent;
    } else if (!node->parent || node->parent->type != XML_DOCUMENT_NODE || undeclareDefault) {
        target = copyWithNamespaces(node);
    }
    if (!target) {
        buf->error = XML_ERR_NO_MEMORY;
        return;
    }
    // written inside a default namespace of the output's own: xmlns="" unless the node declares a default
    // (xmlNewNs adds nothing then)
    if (undeclareDefault && target->type == XML_ELEMENT_NODE) newNamespace(target, BAD_CAST "", nullptr);
    if (method == kMethodHtml) htmlNodeDumpFormatOutput(buf, doc, target, encoding, prettyPrint ? 1 : 0);
    else dumpNode(buf, target, prettyPrint, encoding);
    if (escaped) {
        target->parent = nullptr;
        freeEscapedCopy(target);
    } else if (target != node) {
        releaseNamespaceCopy(target);
    }

    if (buf->error) return;

    bool documentLevel = writeCompleteDocument && isAtDocumentLevel(node);
    if (withTail && !documentLevel) {
        for (xmlNode* sibling = node->next; sibling && isTextNode(sibling) && !buf->error;
             sibling = sibling->next) {
            if (method == kMethodHtml)
                dumpHtmlTail(buf, sibling, encoding, prettyPrint);
            else
                dumpNode(buf, sibling, prettyPrint, encoding);
        }
    }

    if (documentLevel && !buf->error)
        writeFollowingNeighbours(buf, node, method, encoding, prettyPrint);

    if (prettyPrint) writeLiteral(buf, "\n");
}

}  // namespace

void serialiseNodeToBuffer(xmlOutputBuffer* buf, xmlNode* node, const char* encoding,
                           const xmlChar* doctype, int method, bool writeDeclaration,
                           bool writeCompleteDocument, bool prettyPrint, bool withTail,
                           int standalone, bool checkNamespaces, bool undeclareDefault) noexcept {
    // libxml2's writers go on past a failed copy or a buffer that could not grow (leaving out a value, or the rest
    // of the output, with no error of the buffer's): memory that ran out anywhere is the buffer's error
    MemoryWatch watch;
    writeNodeToBuffer(buf, node, encoding, doctype, method, writeDeclaration, writeCompleteDocument, prettyPrint,
                      withTail, standalone, checkNamespaces, undeclareDefault);
    if (watch.ranOut() && !buf->error) buf->error = XML_ERR_NO_MEMORY;
}

bool outputMayHoldUnescapedDeclarations(const xmlChar* data, size_t size) noexcept {
    const char* text = reinterpret_cast<const char*>(data);
    const char* end = text + size;
    // loop invariant: no declaration before p needs escaping
    for (const char* p = text; p < end;) {
        const char* found = static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), "xmlns", 5));
        if (!found) return false;
        p = found + 5;
        if (p < end && *p == ':')
            while (p < end && !std::strchr("= \t\n\r\"'<>", *p)) ++p;
        if (p + 1 >= end || *p != '=' || (p[1] != '"' && p[1] != '\'')) continue;
        if (p[1] == '\'') return true;  // libxml2 quotes a URI holding '"' so
        const char* value = p + 2;
        const char* close = static_cast<const char*>(std::memchr(value, '"', static_cast<size_t>(end - value)));
        if (!close) return true;
        for (const char* c = value; c < close; ++c)
            if (std::strchr("&<>\t\n\r", *c) && *c) return true;
        p = close + 1;
    }
    return false;
}

// ---- results ----------------------------------------------------------------------------------------

PyObject* textToString(xmlNode* node, PyObject* encoding, bool withTail) noexcept {
    xmlBuffer* buffer = xmlBufferCreate();
    if (!buffer) return raiseNoMemory();
    const xmlChar* content;
    int rc;
    MemoryWatch watch;  // a text the buffer could not take is left out silently
    {
        GilRelease nogil{kNoDictionary};  // reads texts into a buffer
        rc = xmlNodeBufGetContent(buffer, node);
        // a reference to an entity nothing declares reads as nothing, as it does inside an element; libxml2 fails
        // it alone (its look-up allocates nothing)
        if (rc < 0 && node->type == XML_ENTITY_REF_NODE) rc = 0;
        if (withTail && rc >= 0) {
            for (xmlNode* sibling = node->next; sibling; sibling = sibling->next) {
                if (isTextNode(sibling)) {
                    if (sibling->content) xmlBufferWriteChar(buffer, reinterpret_cast<const char*>(sibling->content));
                } else if (!isXIncludeMarker(sibling)) break;
            }
        }
        content = xmlBufferContent(buffer);
    }
    struct BufferGuard {
        xmlBuffer* b;
        ~BufferGuard() { xmlBufferFree(b); }
    } guard{buffer};
    if (rc < 0 || !content || watch.ranOut()) return raiseNoMemory();
    const char* bytes = reinterpret_cast<const char*>(content);
    Py_ssize_t size = xmlBufferLength(buffer);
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
    Ref<> codec = steal(utf8(name.get()));
    if (!codec) return nullptr;
    Ref<> text = steal(PyUnicode_DecodeUTF8(bytes, size, "strict"));
    if (!text) return nullptr;
    return PyUnicode_AsEncodedString(text.get(), PyBytes_AS_STRING(codec.get()), "strict");
}

PyObject* serialiseToString(PyObject* element, PyObject* encoding, PyObject* doctype, PyObject* method,
                            bool writeDeclaration, bool writeCompleteDocument, bool prettyPrint,
                            bool withTail, int standalone) noexcept {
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
    if (code == kMethodText) {
        DocumentRead reading;  // libxml2 walks the tree with the GIL released
        if (reading.enterFor(el) < 0) return nullptr;
        return textToString(el->node, encoding, withTail);
    }

    bool toText = encoding == reinterpret_cast<PyObject*>(&PyUnicode_Type);
    OutputEncoding output;
    if (encoding != Py_None && !toText) {
        Ref<> encodingBytes = steal(utf8(encoding));
        if (!encodingBytes) return nullptr;
        if (resolveOutputEncoding(PyBytes_AS_STRING(encodingBytes.get()), &output) < 0) return nullptr;
    }
    Ref<> doctypeBytes;
    if (doctype != Py_None) {
        doctypeBytes = steal(utf8(doctype));
        if (!doctypeBytes) return nullptr;
    }
    const xmlChar* doctypeText =
        doctypeBytes ? reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(doctypeBytes.get())) : nullptr;
    DocumentRead reading;  // libxml2 walks the tree with the GIL released
    if (reading.enterFor(el) < 0) return nullptr;
    return serialiseNodeToResult(el->node, encoding != Py_None && !toText ? &output : nullptr, doctypeText, code,
                                 writeDeclaration, writeCompleteDocument, prettyPrint, withTail, standalone, toText);
}

xmlOutputBuffer* serialiseNodeToMemory(xmlNode* node, const OutputEncoding* encoding, const xmlChar* doctypeText,
                                       int code, bool writeDeclaration, bool writeCompleteDocument, bool prettyPrint,
                                       bool withTail, int standalone) noexcept {
    // libxml2 writes UTF-8 only: its encoders drop, misplace or cut off what an encoding lacks
    xmlOutputBuffer* buf = xmlAllocOutputBuffer(nullptr);
    if (!buf) {
        raiseNoMemory();
        return nullptr;
    }
    const char* declared = encoding ? encoding->declared : nullptr;
    {
        // libxml2's writers intern nothing; the copies made for namespaces belong to no document
        GilRelease nogil{kNoDictionary};
        // a look over the output costs less than one over the tree; the rare hit writes again, checking the tree
        serialiseNodeToBuffer(buf, node, declared, doctypeText, code, writeDeclaration, writeCompleteDocument,
                              prettyPrint, withTail, standalone, false);
        xmlOutputBufferFlush(buf);
        if (!buf->error && outputMayHoldUnescapedDeclarations(xmlBufContent(buf->buffer), xmlBufUse(buf->buffer))) {
            xmlOutputBufferClose(buf);
            buf = xmlAllocOutputBuffer(nullptr);
            if (buf) {
                serialiseNodeToBuffer(buf, node, declared, doctypeText, code, writeDeclaration,
                                      writeCompleteDocument, prettyPrint, withTail, standalone, true);
                xmlOutputBufferFlush(buf);
            }
        }
    }
    if (!buf) {
        raiseNoMemory();
        return nullptr;
    }
    if (buf->error) {
        int error = buf->error;
        xmlOutputBufferClose(buf);
        raiseSerialisationError(error);
        return nullptr;
    }
    if (!xmlBufContent(buf->buffer)) {  // a buffer that could not grow gives no content
        xmlOutputBufferClose(buf);
        raiseNoMemory();
        return nullptr;
    }
    return buf;
}

PyObject* serialiseNodeToResult(xmlNode* node, const OutputEncoding* encoding, const xmlChar* doctypeText,
                                int code, bool writeDeclaration, bool writeCompleteDocument, bool prettyPrint,
                                bool withTail, int standalone, bool toText) noexcept {
    xmlOutputBuffer* buf = serialiseNodeToMemory(node, encoding, doctypeText, code, writeDeclaration,
                                                 writeCompleteDocument, prettyPrint, withTail, standalone);
    if (!buf) return nullptr;
    const xmlChar* content = xmlBufContent(buf->buffer);
    size_t contentSize = xmlBufUse(buf->buffer);
    Ref<> result;
    if (toText) {
        result = steal(contentSize ? PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(content),
                                                          static_cast<Py_ssize_t>(contentSize), "strict")
                                   : PyUnicode_New(0, 0));
    } else if (encoding) {
        result = steal(encodeSerialisedOutput(content, contentSize, *encoding, code == kMethodHtml));
    } else {
        result = steal(PyBytes_FromStringAndSize(contentSize ? reinterpret_cast<const char*>(content) : "",
                                                 static_cast<Py_ssize_t>(contentSize)));
    }
    if (!result) {
        SavedError held;
        xmlOutputBufferClose(buf);
        return nullptr;
    }
    if (xmlOutputBufferClose(buf) == -1) {
        raiseSerialisationError(-1);
        return nullptr;
    }
    return result.release();
}

}  // namespace krux
