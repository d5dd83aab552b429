// Helpers under every tree operation: text conversion and name checks, text runs and attributes.
// Namespaces live in namespaces.cpp, file names in arbo/base/filenames.cpp.
#include "arbo/tree/idrecords.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/treehelpers.h"

#include <libxml/entities.h>
#include <libxml/uri.h>
#include <libxml/xmlstring.h>
#include <libxml/valid.h>
#include <libxml/parserInternals.h>

#include <array>
#include <climits>
#include <cstring>
#include <utility>

#include "core/compat_libxml.h"
#include "core/compat_python.h"
#include "arbo/base/startup.h"
#include "arbo/tree/parserlink.h"
#include "arbo/tree/proxy.h"
#include "arbo/tree/qname.h"
#include "core/nodecallbacks.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/treewalk.h"
#include "core/dicthold.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
constexpr char kNotBytesOrUnicode[] = "Argument must be bytes or unicode, got '%.200s'";
constexpr char kNotXmlCompatible[] =
    "All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control characters";
constexpr char kInvalidTagNameNoRepr[] = "Invalid tag name";
constexpr char kEmptyTagName[] = "Empty tag name";
constexpr char kInvalidTagName[] = "Invalid tag name %R";
constexpr char kInvalidHtmlTagName[] = "Invalid HTML tag name %R";
constexpr char kInvalidAttributeName[] = "Invalid attribute name %R";
constexpr char kInvalidPrefix[] = "Invalid namespace prefix %R";
constexpr char kInvalidUri[] = "Invalid namespace URI %R";
constexpr char kInvalidAttribDict[] = "Invalid attribute dictionary: %s";
constexpr char kCDataEnd[] = "']]>' not allowed inside CDATA";
constexpr char kNoChildren[] = "this element does not have children or attributes";
}  // namespace msg

// ---- node stepping ------------------------------------------------------------------------------------

xmlNode* nextElement(xmlNode* node) noexcept {
    if (!node) return nullptr;
    for (node = node->next; node; node = node->next)
        if (isElementLike(node)) return node;
    return nullptr;
}

xmlNode* previousElement(xmlNode* node) noexcept {
    if (!node) return nullptr;
    for (node = node->prev; node; node = node->prev)
        if (isElementLike(node)) return node;
    return nullptr;
}

int refuseNonElement(const xmlNode* node) noexcept {
    if (node->type == XML_ELEMENT_NODE) return 0;
    PyErr_SetString(PyExc_TypeError, msg::kNoChildren);
    return -1;
}

xmlNode* parentElement(xmlNode* node) noexcept {
    // an XInclude start marker is the node of the include element's proxy, which XInclude left in its place
    if (!node || (!isElementLike(node) && node->type != XML_XINCLUDE_START)) return nullptr;
    xmlNode* parent = node->parent;
    return parent && isElementLike(parent) ? parent : nullptr;
}

// ---- text conversion ----------------------------------------------------------------------------------

namespace {

// The type's short name as `__name__` gives it (the part after the last dot of tp_name).
const char* shortTypeName(PyObject* obj) noexcept {
    const char* name = Py_TYPE(obj)->tp_name;
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

bool isXmlControl(unsigned char c) noexcept { return c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D; }

// Refuses control characters, surrogates and U+FFFE/U+FFFF in UTF-8 with a rolling three-byte window.
bool isValidXmlUtf8(const unsigned char* s, Py_ssize_t n) noexcept {
    Py_ssize_t i = 0;
    for (; i + 2 < n; ++i) {
        unsigned char c = s[i];
        if (c < 0x80) {
            if (isXmlControl(c)) return false;
            continue;
        }
        uint32_t v = (uint32_t(c) << 16) | (uint32_t(s[i + 1]) << 8) | s[i + 2];
        if (v == 0xEFBFBE || v == 0xEFBFBF || (v >= 0xEDA080 && v <= 0xEDBFBF)) return false;
    }
    for (; i < n; ++i)
        if (isXmlControl(s[i])) return false;
    return true;
}

bool isValidXmlAscii(const unsigned char* s, Py_ssize_t n) noexcept {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (s[i] >= 0x80 || isXmlControl(s[i])) return false;
    return true;
}

}  // namespace

PyObject* utf8(PyObject* s) noexcept {
    Ref<> bytes;
    bool valid;
    if (PyUnicode_Check(s)) {
        bytes = steal(PyUnicode_AsUTF8String(s));
        if (!bytes) return nullptr;
        valid = isValidXmlUtf8(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.get())),
                               PyBytes_GET_SIZE(bytes.get()));
    } else if (PyBytes_CheckExact(s) || PyBytes_Check(s) || PyByteArray_Check(s)) {
        if (PyBytes_CheckExact(s))
            bytes = borrow(s);
        else if (PyBytes_Check(s))
            bytes = steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(s), PyBytes_GET_SIZE(s)));
        else
            bytes = steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(s), PyByteArray_GET_SIZE(s)));
        if (!bytes) return nullptr;
        valid = isValidXmlAscii(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.get())),
                                PyBytes_GET_SIZE(bytes.get()));
    } else {
        PyErr_Format(PyExc_TypeError, msg::kNotBytesOrUnicode, shortTypeName(s));
        return nullptr;
    }
    if (!valid) {
        PyErr_SetString(PyExc_ValueError, msg::kNotXmlCompatible);
        return nullptr;
    }
    return bytes.release();
}

PyObject* utf8OrNone(PyObject* s) noexcept { return s == Py_None ? newRef(Py_None) : utf8(s); }

namespace {

// A compact ASCII str keeps its characters NUL-terminated right after the header: already UTF-8.
bool isCompactAsciiStr(PyObject* s) noexcept { return PyUnicode_CheckExact(s) && PyUnicode_IS_COMPACT_ASCII(s); }

bool hasXmlControl(const unsigned char* s, Py_ssize_t n) noexcept {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (s[i] < 0x20 && isXmlControl(s[i])) return true;
    return false;
}

// ASCII characters of an XML name without colon: bit 0 may start it, bit 1 may follow.
constexpr auto kAsciiNameChars = [] {
    std::array<unsigned char, 128> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = 3;
    table['_'] = 3;
    for (int c = '0'; c <= '9'; ++c) table[c] = 2;
    table['-'] = table['.'] = 2;
    return table;
}();

}  // namespace

int Utf8Text::set(PyObject* s) noexcept {
    if (isCompactAsciiStr(s)) {
        auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(s));
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        if (hasXmlControl(chars, n)) {
            PyErr_SetString(PyExc_ValueError, msg::kNotXmlCompatible);
            return -1;
        }
        owner_.reset();
        data_ = chars;
        size_ = n;
        return 0;
    }
    owner_ = steal(utf8(s));
    if (!owner_) return -1;
    data_ = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(owner_.get()));
    size_ = PyBytes_GET_SIZE(owner_.get());
    return 0;
}

const xmlChar* plainAsciiName(PyObject* tag) noexcept {
    if (!isCompactAsciiStr(tag)) return nullptr;
    auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(tag));
    Py_ssize_t n = PyUnicode_GET_LENGTH(tag);
    // the table has no bits for '{', ':' or anything XML names refuse, so those fall through
    if (n == 0 || !(kAsciiNameChars[chars[0]] & 1)) return nullptr;
    for (Py_ssize_t i = 1; i < n; ++i)
        if (!(kAsciiNameChars[chars[i]] & 2)) return nullptr;
    return chars;
}

PyObject* funicode(const xmlChar* s) noexcept {
    if (!s) return newRef(Py_None);
    size_t n = std::strlen(reinterpret_cast<const char*>(s));
    if (n == 0) return PyUnicode_New(0, 0);
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(s), static_cast<Py_ssize_t>(n), "strict");
}

PyObject* pyunicode(const xmlChar* s) noexcept {
    if (!s) {
        PyErr_SetNone(PyExc_TypeError);
        return nullptr;
    }
    return funicode(s);
}

int splitNsTag(PyObject* tag, PyObject** nsOut, PyObject** nameOut, bool keepEmpty) noexcept {
    *nsOut = *nameOut = nullptr;
    if (!PyUnicode_Check(tag) && !PyBytes_Check(tag) && isQName(tag)) tag = reinterpret_cast<KruxQName*>(tag)->text;
    Ref<> bytes = steal(utf8(tag));
    if (!bytes) return -1;
    const char* s = PyBytes_AS_STRING(bytes.get());
    Py_ssize_t n = PyBytes_GET_SIZE(bytes.get());
    if (n > 0 && s[0] == '{') {
        const char* close = static_cast<const char*>(std::memchr(s + 1, '}', static_cast<size_t>(n - 1)));
        if (!close) {
            PyErr_SetString(PyExc_ValueError, msg::kInvalidTagNameNoRepr);
            return -1;
        }
        Py_ssize_t u = close - s - 1;
        Py_ssize_t l = n - u - 2;
        if (l == 0) {
            PyErr_SetString(PyExc_ValueError, msg::kEmptyTagName);
            return -1;
        }
        Ref<> ns;
        if (u > 0)
            ns = steal(PyBytes_FromStringAndSize(s + 1, u));
        else
            ns = keepEmpty ? steal(PyBytes_FromStringAndSize("", 0)) : none();
        if (!ns) return -1;
        Ref<> name = steal(PyBytes_FromStringAndSize(close + 1, l));
        if (!name) return -1;
        *nsOut = ns.release();
        *nameOut = name.release();
        return 0;
    }
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, msg::kEmptyTagName);
        return -1;
    }
    *nsOut = newRef(Py_None);
    *nameOut = bytes.release();
    return 0;
}

namespace {

PyObject* nsTagTuple(PyObject* tag, bool keepEmpty) noexcept {
    PyObject *ns, *name;
    if (splitNsTag(tag, &ns, &name, keepEmpty) < 0) return nullptr;
    PyObject* result = PyTuple_New(2);
    if (!result) {
        Py_DECREF(ns);
        Py_DECREF(name);
        return nullptr;
    }
    PyTuple_SET_ITEM(result, 0, ns);
    PyTuple_SET_ITEM(result, 1, name);
    return result;
}

}  // namespace

PyObject* getNsTag(PyObject* tag) noexcept { return nsTagTuple(tag, false); }
PyObject* getNsTagWithEmptyNs(PyObject* tag) noexcept { return nsTagTuple(tag, true); }

PyObject* namespacedNameFromNsName(const xmlChar* href, const xmlChar* name) noexcept {
    Ref<> local = steal(funicode(name));
    if (!local || !href) return local.release();
    Ref<> uri = steal(funicode(href));
    if (!uri) return nullptr;
    return PyUnicode_FromFormat("{%U}%U", uri.get(), local.get());
}

PyObject* namespacedName(xmlNode* node) noexcept {
    return namespacedNameFromNsName(node->ns ? node->ns->href : nullptr, node->name);
}

namespace {

bool longUri(const xmlChar* href) noexcept {
    return href && strnlen(reinterpret_cast<const char*>(href), TagTextCache::kMinUriLength) ==
                       TagTextCache::kMinUriLength;
}

}  // namespace

PyObject* sharedNamespacedName(TagTextCache*& cache, const xmlChar* href, const xmlChar* name) noexcept {
    if (!name || !longUri(href)) return namespacedNameFromNsName(href, name);
    if (!cache && !(cache = new (std::nothrow) TagTextCache)) return namespacedNameFromNsName(href, name);
    const char* uri = reinterpret_cast<const char*>(href);
    const char* local = reinterpret_cast<const char*>(name);
    return cache->tag({uri, std::strlen(uri)}, {local, std::strlen(local)});
}

PyObject* documentNamespacedName(KruxDocument* doc, xmlNode* node) noexcept {
    const xmlChar* href = node->ns ? node->ns->href : nullptr;
    if (!longUri(href) || !doc || reinterpret_cast<PyObject*>(doc) == Py_None)
        return namespacedNameFromNsName(href, node->name);
    auto* cache = static_cast<TagTextCache*>(doc->tagTexts);
    PyObject* tag = sharedNamespacedName(cache, href, node->name);
    doc->tagTexts = cache;
    return tag;
}

PyObject* sharedUri(TagTextCache*& cache, const xmlChar* href) noexcept {
    if (!longUri(href)) return funicode(href);
    if (!cache && !(cache = new (std::nothrow) TagTextCache)) return funicode(href);
    const char* uri = reinterpret_cast<const char*>(href);
    return cache->uri({uri, std::strlen(uri)});
}

PyObject* documentUri(KruxDocument* doc, const xmlChar* href) noexcept {
    if (!longUri(href) || !doc || reinterpret_cast<PyObject*>(doc) == Py_None) return funicode(href);
    auto* cache = static_cast<TagTextCache*>(doc->tagTexts);
    PyObject* uri = sharedUri(cache, href);
    doc->tagTexts = cache;
    return uri;
}

void freeDocumentTagTexts(KruxDocument* doc) noexcept {
    delete static_cast<TagTextCache*>(std::exchange(doc->tagTexts, nullptr));
}

// ---- name checks --------------------------------------------------------------------------------------

bool pyXmlNameIsValid(const char* name) noexcept {
    if (!*name || std::strchr(name, ':')) return false;
    return xmlValidateNameValue(reinterpret_cast<const xmlChar*>(name)) != 0;
}

bool htmlNameIsValid(const char* name) noexcept {
    if (!*name) return false;
    return std::strpbrk(name, "\t\n\v\f\r \"&'/<>") == nullptr;
}

namespace {

int raiseNameError(const char* format, PyObject* name) noexcept {
    Ref<> text = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name), "strict"));
    if (!text) return -1;
    PyErr_Format(PyExc_ValueError, format, text.get());
    return -1;
}

// Names with an embedded NUL byte never pass a check (utf8 already refuses them).
bool hasNul(PyObject* name) noexcept {
    return std::strlen(PyBytes_AS_STRING(name)) != static_cast<size_t>(PyBytes_GET_SIZE(name));
}

}  // namespace

int tagValidOrRaise(PyObject* name) noexcept {
    if (!hasNul(name) && pyXmlNameIsValid(PyBytes_AS_STRING(name))) return 0;
    return raiseNameError(msg::kInvalidTagName, name);
}

int htmlTagValidOrRaise(PyObject* name) noexcept {
    if (!hasNul(name) && htmlNameIsValid(PyBytes_AS_STRING(name))) return 0;
    return raiseNameError(msg::kInvalidHtmlTagName, name);
}

int attributeValidOrRaise(PyObject* name) noexcept {
    if (!hasNul(name) && pyXmlNameIsValid(PyBytes_AS_STRING(name))) return 0;
    return raiseNameError(msg::kInvalidAttributeName, name);
}

int unqualifiedAttributeValidOrRaise(const xmlChar* name) noexcept {
    if (!xmlStrEqual(name, reinterpret_cast<const xmlChar*>("xmlns"))) return 0;
    Ref<> text = steal(PyUnicode_FromString("xmlns"));
    if (text) PyErr_Format(PyExc_ValueError, msg::kInvalidAttributeName, text.get());
    return -1;
}

int htmlAttributeValidOrRaise(PyObject* name) noexcept {
    const char* text = PyBytes_AS_STRING(name);
    if (!hasNul(name) && htmlNameIsValid(text) && !std::strchr(text, '=')) return 0;
    return raiseNameError(msg::kInvalidAttributeName, name);
}

int prefixValidOrRaise(PyObject* name) noexcept {
    if (!hasNul(name) && pyXmlNameIsValid(PyBytes_AS_STRING(name))) return 0;
    return raiseNameError(msg::kInvalidPrefix, name);
}

int uriValidOrRaise(PyObject* uri) noexcept {
    if (!hasNul(uri)) {
        MemoryWatch watch;  // libxml2 gives no parse for a URI it could not copy, as for an invalid one
        xmlURI* parsed = xmlParseURI(PyBytes_AS_STRING(uri));
        if (parsed) {
            xmlFreeURI(parsed);
            return 0;
        }
        if (watch.ranOut()) {
            raiseNoMemory();
            return -1;
        }
    }
    return raiseNameError(msg::kInvalidUri, uri);
}

// ---- text runs ------------------------------------------------------------------------------------------

namespace {

xmlNode* skipMarkers(xmlNode* node) noexcept {
    while (node && isXIncludeMarker(node)) node = node->next;
    return node;
}

}  // namespace

PyObject* collectText(xmlNode* first) noexcept {
    first = skipMarkers(first);
    if (!first || !isTextNode(first)) return newRef(Py_None);
    Py_ssize_t count = 0;
    size_t total = 0;
    const xmlChar* lastNonEmpty = nullptr;
    for (xmlNode* n = first; n && (isTextNode(n) || isXIncludeMarker(n)); n = n->next) {
        if (isXIncludeMarker(n)) continue;
        ++count;
        if (n->content && n->content[0]) {
            lastNonEmpty = n->content;
            total += std::strlen(reinterpret_cast<const char*>(n->content));
        }
    }
    if (!lastNonEmpty) return PyUnicode_New(0, 0);
    if (count == 1) return funicode(lastNonEmpty);
    Ref<> joined = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    if (!joined) return nullptr;
    char* out = PyBytes_AS_STRING(joined.get());
    for (xmlNode* n = first; n && (isTextNode(n) || isXIncludeMarker(n)); n = n->next) {
        if (isXIncludeMarker(n) || !n->content) continue;
        size_t len = std::strlen(reinterpret_cast<const char*>(n->content));
        std::memcpy(out, n->content, len);
        out += len;
    }
    return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(joined.get()), static_cast<Py_ssize_t>(total), "strict");
}

PyObject* textOf(xmlNode* node) noexcept { return node ? collectText(node->children) : newRef(Py_None); }
PyObject* tailOf(xmlNode* node) noexcept { return node ? collectText(node->next) : newRef(Py_None); }

int hasText(xmlNode* node) noexcept {
    if (!node) return 0;
    xmlNode* first = skipMarkers(node->children);
    return first && isTextNode(first);
}

int hasTail(xmlNode* node) noexcept {
    if (!node) return 0;
    xmlNode* first = skipMarkers(node->next);
    return first && isTextNode(first);
}

void removeTextSiblings(xmlNode* node) noexcept {
    forEachTailText(node, [](xmlNode* text) {
        xmlUnlinkNode(text);
        freeXmlNode(text);
        return true;
    });
}

void moveTailText(xmlNode* node, xmlNode* target) noexcept {
    xmlNode* anchor = target;
    forEachTailText(node, [&anchor](xmlNode* text) {
        // libxml2 may merge the moved text into the anchor and free it: keep what it returns.
        anchor = xmlAddNextSibling(anchor, text);
        return true;
    });
}

xmlAttr* newAttribute(xmlNode* node, xmlNs* ns, const xmlChar* name, const xmlChar* value) noexcept {
    prepareIdTableForAttribute(node, ns, name);
    xmlAttr* made = xmlNewNsProp(node, ns, name, value);
    noteIdTable(node->doc);  // (libxml2 may have filed it: before the removal below can free it)
    // libxml2 makes the attribute without its name, or without its value's text node or that node's text,
    // where it cannot copy them: each is looked at (a watch of its error reports would cost a new attribute
    // a third of its time); a record it filed without its copy of the value is made again by refileId
    if (made) settleSetterFiling(made, value);  // (an ID filed under no name: see idrecords.cpp)
    const xmlNode* text = made ? made->children : nullptr;
    if (made && (!made->name || (value && (!text || !text->content || text->next)))) {
        removeXmlProp(made);  // the element as it was
        made = nullptr;
    }
    if (!made) raiseNoMemory();
    return made;
}

int renameNode(xmlNode* node, const xmlChar* name) noexcept {
    xmlDict* dict = node->doc ? node->doc->dict : nullptr;
    // libxml2 drops the old name before it copies the new one, and keeps no name where the copy fails: the
    // new one is in the dictionary first (then libxml2 only looks it up), or the old one is kept aside
    if (dict && !xmlDictLookup(dict, name, -1)) return raiseNoMemory(), -1;
    xmlChar* old = nullptr;
    if (!dict && node->name && !(old = xmlStrdup(node->name))) return raiseNoMemory(), -1;
    xmlNodeSetName(node, name);
    if (!node->name) {
        node->name = std::exchange(old, nullptr);
        return raiseNoMemory(), -1;
    }
    xmlFree(old);
    return 0;
}

int renameEntityReference(xmlNode* ref, const xmlChar* name) noexcept {
    if (renameNode(ref, name) < 0) return -1;
    // what it reads is the declaration it keeps: its new name's in its document, found as xmlNewReference
    // finds it (a predefined entity, or none where nothing declares the name)
    auto* entity = reinterpret_cast<xmlNode*>(xmlGetDocEntity(ref->doc, ref->name));
    ref->children = ref->last = entity;
    ref->content = entity ? reinterpret_cast<xmlEntity*>(entity)->content : nullptr;  // borrowed, as libxml2's
    if (!entity) noteUnboundReferences(ref->doc);
    return 0;
}

xmlNode* madeWhole(xmlNode* node, const xmlChar* name, const xmlChar* content) noexcept {
    // (an empty text left out reads as the empty text)
    if (node && ((name && !node->name) || (content && *content && !node->content))) {
        freeXmlNode(node);
        return nullptr;
    }
    return node;
}

xmlNs* xmlNamespaceFor(xmlNode* node) noexcept {
    if (node->doc && !makeXmlNamespaceWhole(node->doc)) return nullptr;
    xmlNs* ns = xmlSearchNsByHref(node->doc, node, XML_XML_NAMESPACE);
    return ns && ns->href && ns->prefix ? ns : nullptr;
}

bool makeXmlNamespaceWhole(xmlDoc* doc) noexcept {
    xmlNs* ns = doc->oldNs;
    if (!ns) {
        ns = static_cast<xmlNs*>(xmlMalloc(sizeof(xmlNs)));
        if (!ns) return false;
        std::memset(ns, 0, sizeof(xmlNs));
        ns->type = XML_LOCAL_NAMESPACE;
        ns->href = xmlStrdup(XML_XML_NAMESPACE);
        ns->prefix = xmlStrdup(BAD_CAST "xml");
        if (!ns->href || !ns->prefix) {
            xmlFreeNs(ns);
            return false;
        }
        doc->oldNs = ns;
        return true;
    }
    // the declaration stays the document's (its names may use it already), so it is mended in place
    if (!ns->href) ns->href = xmlStrdup(XML_XML_NAMESPACE);
    if (!ns->prefix) ns->prefix = xmlStrdup(BAD_CAST "xml");
    return ns->href && ns->prefix;
}

void dropDeclaration(xmlNode* owner, xmlNs* ns) noexcept {
    for (xmlNs** link = &owner->nsDef; *link; link = &(*link)->next) {
        if (*link != ns) continue;
        *link = ns->next;
        ns->next = nullptr;
        xmlFreeNs(ns);
        return;
    }
}

xmlNs* declarationInScope(xmlNode* node, const xmlChar* prefix) noexcept {
    for (xmlNode* a = node; a && isElementLikeOrXInclude(a); a = a->parent) {
        if (!hasAttributes(a)) continue;
        for (xmlNs* ns = a->nsDef; ns; ns = ns->next)
            if (prefix ? ns->prefix && xmlStrEqual(ns->prefix, prefix) : !ns->prefix) return ns;
    }
    return nullptr;
}

xmlNs* newNamespace(xmlNode* node, const xmlChar* href, const xmlChar* prefix) noexcept {
    xmlNs* ns = xmlNewNs(node, href, prefix);
    if (!ns || ((!href || ns->href) && (!prefix || ns->prefix))) return ns;
    // a declaration without its prefix would bind the default namespace: it goes again (the last one of node's)
    if (node) {
        xmlNs** link = &node->nsDef;
        while (*link && *link != ns) link = &(*link)->next;
        if (*link) *link = ns->next;
    }
    xmlFreeNs(ns);
    return nullptr;
}

void dropTextsWithoutContent(xmlNode* top) noexcept {
    auto dropFrom = [](xmlNode* first) {
        for (xmlNode *c = first, *next; c; c = next) {
            next = c->next;
            if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && !c->content) {
                xmlUnlinkNode(c);
                freeXmlNode(c);
            }
        }
    };
    // a visit changes only what lies below the node it stands on
    walkSubtree<kWalkAllNodes>(top, [&](xmlNode* node) {
        if (node->type != XML_ELEMENT_NODE) return;
        dropFrom(node->children);
        for (xmlAttr* a = node->properties; a; a = a->next) dropFrom(a->children);
    });
}

xmlNode* createTextNode(xmlDoc* doc, PyObject* value) noexcept {
    xmlNode* node;
    bool empty;
    if (!PyUnicode_CheckExact(value) && isCData(value)) {
        PyObject* data = reinterpret_cast<KruxCData*>(value)->utf8Data;
        if (!PyBytes_Check(data)) {  // made with __new__ and never initialised
            PyErr_Format(PyExc_TypeError, msg::kNotBytesOrUnicode, shortTypeName(value));
            return nullptr;
        }
        // the section's end inside the data would let the rest of it be read as markup
        if (std::strstr(PyBytes_AS_STRING(data), "]]>")) {
            PyErr_SetString(PyExc_ValueError, msg::kCDataEnd);
            return nullptr;
        }
        node = xmlNewCDataBlock(doc, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(data)),
                                static_cast<int>(PyBytes_GET_SIZE(data)));
        empty = PyBytes_GET_SIZE(data) == 0;
    } else {
        Utf8Text text;
        if (text.set(value) < 0) return nullptr;
        node = text.size() <= INT_MAX ? xmlNewDocTextLen(doc, text.data(), static_cast<int>(text.size()))
                                      : xmlNewDocText(doc, text.data());
        empty = text.size() == 0;
    }
    if (node && !node->content && !empty) {  // libxml2 makes the node without the text it could not copy
        freeXmlNode(node);
        node = nullptr;
    }
    if (!node) raiseNoMemory();
    return node;
}

namespace {

// The node's text run when it is one plain text node (no CDATA, no XInclude marker, not unescaped
// output), which a new str value can simply overwrite; else NULL.
xmlNode* singlePlainText(xmlNode* node) noexcept {
    xmlNode* first = node->children;
    if (!first || first->type != XML_TEXT_NODE || first->name != xmlStringText) return nullptr;
    xmlNode* next = first->next;
    return next && (isTextNode(next) || isXIncludeMarker(next)) ? nullptr : first;
}

// Replaces the content of a text node in place: 0, or -1 with MemoryError and the node unchanged.
int replaceTextContent(xmlNode* text, const Utf8Text& value) noexcept {
    // the parser may have stored the old content inside the node itself or in the document's dictionary
    xmlChar* old = text->content;
    xmlDoc* doc = text->doc;
    bool ownsOld = old && old != reinterpret_cast<xmlChar*>(&text->properties) &&
                   !(doc && doc->dict && xmlDictOwns(doc->dict, old));
    size_t size = static_cast<size_t>(value.size());
    size_t oldSize = ownsOld ? std::strlen(reinterpret_cast<const char*>(old)) : 0;
    // an owned buffer at most a little longer than needed is simply overwritten
    bool reuse = ownsOld && size <= oldSize && oldSize <= 2 * size + 16;
    xmlChar* content = reuse ? old : xmlStrndup(value.data(), static_cast<int>(size));
    if (!content) {
        raiseNoMemory();
        return -1;
    }
    if (reuse) {
        std::memcpy(content, value.data(), size + 1);  // the data ends with its NUL
        ownsOld = false;
    }
    text->content = content;
    // what a new node would carry: no inline storage, no parser line number or flags
    text->properties = nullptr;
    text->nsDef = nullptr;
    text->line = 0;
    text->psvi = nullptr;
    text->extra = 0;
    if (ownsOld) xmlFree(old);
    return 0;
}

// The attribute's value when it is one plain text node (no entity references), else NULL.
xmlNode* soleValueText(xmlAttr* attr) noexcept {
    xmlNode* text = attr->children;
    return text && !text->next && text->type == XML_TEXT_NODE && text->name == xmlStringText ? text : nullptr;
}

// The attribute xmlSetNsProp would change (no DTD defaults): same name, and same namespace URI or none.
xmlAttr* findAttribute(xmlNode* node, const xmlChar* name, const xmlChar* href) noexcept {
    for (xmlAttr* a = node->properties; a; a = a->next) {
        if (!xmlStrEqual(a->name, name)) continue;
        if (href ? a->ns && (a->ns->href == href || xmlStrEqual(a->ns->href, href)) : !a->ns) return a;
    }
    return nullptr;
}

}  // namespace

// The new value is converted before the old run goes, so a refused value leaves the text as it was.
int setNodeText(xmlNode* node, PyObject* value) noexcept {
    if (!node) {
        PyErr_SetNone(PyExc_ValueError);
        return -1;
    }
    if (value != Py_None && (PyUnicode_CheckExact(value) || !isCData(value))) {
        if (xmlNode* current = singlePlainText(node)) {
            Utf8Text text;
            if (text.set(value) < 0) return -1;
            if (text.size() <= INT_MAX) return replaceTextContent(current, text);
        }
    }
    xmlNode* text = nullptr;
    if (value != Py_None && !(text = createTextNode(node->doc, value))) return -1;
    removeTextSiblings(node->children);
    if (!text) return 0;
    if (node->children)
        xmlAddPrevSibling(node->children, text);
    else
        xmlAddChild(node, text);
    return 0;
}

int setTailText(xmlNode* node, PyObject* value) noexcept {
    if (!node) {
        PyErr_SetNone(PyExc_ValueError);
        return -1;
    }
    xmlNode* text = nullptr;
    if (value != Py_None && !(text = createTextNode(node->doc, value))) return -1;
    removeTextSiblings(node->next);
    if (text) xmlAddNextSibling(node, text);
    return 0;
}

// ---- attributes ---------------------------------------------------------------------------------------

bool documentIsHtml(KruxDocument* doc) noexcept {
    return doc && doc->parser && parserForHtml(doc->parser) != 0;
}

xmlAttr* lookUpAttribute(xmlNode* node, const xmlChar* name, const xmlChar* href, bool* failed) noexcept {
    *failed = false;
    if (!node->doc || (!node->doc->intSubset && !node->doc->extSubset)) return xmlHasNsProp(node, name, href);
    // an attribute of the element's own is found as libxml2 finds it, copying nothing
    if (node->type == XML_ELEMENT_NODE)
        if (xmlAttr* own = findAttribute(node, name, href)) return own;
    MemoryWatch watch;  // the look at the DTD's defaults copies names, and takes a failed copy for no default
    xmlAttr* attr = xmlHasNsProp(node, name, href);
    *failed = !attr && watch.ranOut();
    return attr;
}

xmlChar* heldAttributeValueCopy(xmlAttr* attr) noexcept {
    xmlNode* node = reinterpret_cast<xmlNode*>(attr);
    // one text or none: one copy, whose failure is nullptr
    if (!attr->children || soleValueText(attr)) return xmlNodeGetContent(node);
    // a value in pieces (entity references) libxml2 joins with string joins that leave out what they could not
    // add, and only report it
    MemoryWatch watch;
    xmlChar* value = xmlNodeGetContent(node);
    if (value && watch.ranOut()) {
        xmlFree(value);
        value = nullptr;
    }
    return value;
}

xmlChar* attributeValueCopy(xmlNode* node, const xmlChar* name, const xmlChar* href) noexcept {
    xmlAttr* own = node->type == XML_ELEMENT_NODE ? findAttribute(node, name, href) : nullptr;
    // none: a DTD default, or nothing (one copy, whose failure is nullptr)
    return own ? heldAttributeValueCopy(own) : xmlGetNsProp(node, name, href);
}

int readAttributeValue(xmlNode* node, const xmlChar* name, const xmlChar* href, xmlChar** value) noexcept {
    *value = nullptr;
    bool failed;
    if (!lookUpAttribute(node, name, href, &failed)) return failed ? -1 : 0;
    *value = attributeValueCopy(node, name, href);  // a present attribute has a value: nullptr is a failed copy
    return *value ? 1 : -1;
}

PyObject* attributeValue(xmlNode*, xmlAttr* attr) noexcept {
    // read from the attribute held, not looked up again by name (a walk over all of them stays linear)
    xmlChar* value = heldAttributeValueCopy(attr);  // a present attribute has a value: nullptr is a failed copy
    if (!value) return raiseNoMemory();
    PyObject* result = funicode(value);
    xmlFree(value);
    return result;
}

PyObject* attributeValueFromNsName(xmlNode* node, const xmlChar* href, const xmlChar* name) noexcept {
    xmlChar* value;
    int found = readAttributeValue(node, name, href, &value);
    if (found <= 0) return found < 0 ? raiseNoMemory() : newRef(Py_None);
    PyObject* result = funicode(value);
    xmlFree(value);
    return result;
}

PyObject* getNodeAttributeValue(xmlNode* node, PyObject* key, PyObject* defaultValue) noexcept {
    Ref<> ns, name;
    const xmlChar* cName = plainAsciiName(key);
    const xmlChar* href = nullptr;
    if (!cName) {
        PyObject *rawNs, *rawName;
        if (splitNsTag(key, &rawNs, &rawName) < 0) return nullptr;
        ns = steal(rawNs);
        name = steal(rawName);
        if (ns.get() != Py_None) href = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(ns.get()));
        cName = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name.get()));
    }
    xmlChar* value;
    int found = readAttributeValue(node, cName, href, &value);
    if (found < 0) return raiseNoMemory();
    if (!found) return defaultValue ? newRef(defaultValue) : nullptr;  // no default: nullptr without error
    PyObject* result = funicode(value);
    xmlFree(value);
    return result;
}

PyObject* getAttributeValue(KruxElement* element, PyObject* key, PyObject* defaultValue) noexcept {
    if (assertValidNode(element) < 0) return nullptr;
    return getNodeAttributeValue(element->node, key, defaultValue);
}

int prefixedUriValidOrRaise(PyObject* uri) noexcept {
    // only the default namespace can be undeclared (xmlns=""): xmlns:p="" is no declaration XML allows
    if (PyBytes_GET_SIZE(uri) == 0) return raiseNameError(msg::kInvalidUri, uri);
    return uriValidOrRaise(uri);
}

PyObject* collectAttributes(xmlNode* node, int selector, KruxDocument* doc) noexcept {
    Py_ssize_t count = 0;
    for (xmlAttr* a = elementAttributes(node); a; a = a->next)
        if (a->type == XML_ATTRIBUTE_NODE) ++count;
    Ref<> list = steal(PyList_New(count));
    if (!list || count == 0) return list.release();
    Py_ssize_t i = 0;
    for (xmlAttr* a = elementAttributes(node); a && i < count; a = a->next) {
        if (a->type != XML_ATTRIBUTE_NODE) continue;
        PyObject* item;
        if (selector == 1) {
            item = documentNamespacedName(doc, reinterpret_cast<xmlNode*>(a));
        } else if (selector == 2) {
            item = attributeValue(node, a);
        } else {
            Ref<> name = steal(documentNamespacedName(doc, reinterpret_cast<xmlNode*>(a)));
            if (!name) return nullptr;
            Ref<> value = steal(attributeValue(node, a));
            if (!value) return nullptr;
            item = PyTuple_Pack(2, name.get(), value.get());
        }
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list.release();
}

int setAttributeValue(KruxElement* element, PyObject* key, PyObject* value) noexcept {
    if (assertValidNode(element) < 0) return -1;
    DocumentEdit editing;
    if (editing.enterFor(element) < 0 || refuseNonElement(element->node) < 0) return -1;
    bool html = documentIsHtml(element->document);
    Ref<> ns, name;
    const xmlChar* cName = plainAsciiName(key);
    if (!cName) {
        PyObject *rawNs, *rawName;
        if (splitNsTag(key, &rawNs, &rawName) < 0) return -1;
        ns = steal(rawNs);
        name = steal(rawName);
        if (!html && attributeValidOrRaise(name.get()) < 0) return -1;
        cName = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name.get()));
    }
    if (!html && (!ns || ns.get() == Py_None) && unqualifiedAttributeValidOrRaise(cName) < 0) return -1;
    Ref<> qnameText;
    Utf8Text text;
    const xmlChar* cValue = nullptr;
    if (value == Py_None && html) {
        // an attribute without value
    } else if (!PyUnicode_CheckExact(value) && isQName(value)) {
        if (!(qnameText = steal(resolveQNameText(element, value)))) return -1;
        cValue = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(qnameText.get()));
    } else {
        if (text.set(value) < 0) return -1;
        cValue = text.data();
    }
    xmlNs* decl = nullptr;
    if (ns && ns.get() != Py_None) {
        decl = documentFindOrBuildNodeNs(element->document, element->node,
                                         reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(ns.get())), nullptr, 1);
        if (!decl) return -1;
    }
    xmlNode* node = element->node;
    if (node->type == XML_ELEMENT_NODE && cValue && text.size() <= INT_MAX && (!decl || decl->href)) {
        xmlAttr* attr = findAttribute(node, cName, decl ? decl->href : nullptr);
        if (!attr) {
            xmlAttr* made = newAttribute(node, decl, cName, cValue);
            if (!made) return -1;
            if (!refileId(made, cValue)) {
                removeXmlProp(made);  // the element as it was
                raiseNoMemory();
                return -1;
            }
            return 0;
        }
        // (a declared ID that is none now, a later carrier or an empty one, may be one with its new value)
        xmlNode* valueText = carriesIdValue(attr) ? nullptr : soleValueText(attr);
        if (valueText && cValue == text.data()) {
            if (replaceTextContent(valueText, text) < 0) return -1;
            attr->ns = decl;
            return 0;
        }
        // the new value is made before the old one goes (a failure leaves the attribute as it was); an ID's
        // record leaves with the old value and is filed under the new one
        xmlNode* fresh = xmlNewDocText(node->doc, cValue);
        if (!fresh || !fresh->content) {  // (libxml2 makes the node without its text where it cannot copy it)
            if (fresh) freeXmlNode(fresh);
            raiseNoMemory();
            return -1;
        }
        if (!changeIdValue(attr, fresh)) {
            raiseNoMemory();
            return -1;
        }
        attr->ns = decl;
        return 0;
    }
    // libxml2 makes an attribute without its name or value where it cannot copy them (the paths above check
    // their own allocations: this scope is for xmlSetNsProp alone)
    MemoryWatch watch;
    // an ID's record goes with its old value: libxml2 files one for the new value, and finds the old one only
    // under a key it works out
    xmlAttr* old = findAttribute(node, cName, decl ? decl->href : nullptr);
    if (old) forgetIdsOf(old);
    prepareIdTableForAttribute(node, decl, cName);
    xmlAttr* set = xmlSetNsProp(node, decl, cName, cValue);
    noteIdTable(node->doc);  // (libxml2 may have filed it, whatever comes next)
    if (set) settleSetterFiling(set, cValue);
    if (!set || watch.ranOut()) {  // (the old value may be gone: the element is whole, the edit failed)
        raiseNoMemory();
        return -1;
    }
    if (!refileId(set, cValue)) {
        if (!old) removeXmlProp(set);  // the element as it was (an old value is set; it could not be filed)
        raiseNoMemory();
        return -1;
    }
    return 0;
}

int delAttribute(KruxElement* element, PyObject* key) noexcept {
    if (assertValidNode(element) < 0) return -1;
    DocumentEdit editing;
    if (editing.enterFor(element) < 0) return -1;
    PyObject *rawNs, *rawName;
    if (splitNsTag(key, &rawNs, &rawName) < 0) return -1;
    Ref<> ns = steal(rawNs);
    Ref<> name = steal(rawName);
    const xmlChar* href = ns.get() == Py_None ? nullptr : reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(ns.get()));
    bool failed;
    xmlAttr* attr =
        lookUpAttribute(element->node, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name.get())), href, &failed);
    if (failed) {
        raiseNoMemory();
        return -1;
    }
    // a default from the DTD is found as its declaration, which is nothing the element could drop
    if (!attr || attr->type != XML_ATTRIBUTE_NODE) {
        PyErr_SetObject(PyExc_KeyError, key);
        return -1;
    }
    forgetIdsOf(attr);
    removeXmlProp(attr);
    return 0;
}

int delAttributeFromNsName(xmlNode* node, const xmlChar* href, const xmlChar* name) noexcept {
    xmlAttr* attr = xmlHasNsProp(node, name, href);
    if (!attr || attr->type != XML_ATTRIBUTE_NODE) return -1;
    forgetIdsOf(attr);
    removeXmlProp(attr);
    return 0;
}

namespace {

int addAttributeToNode(xmlNode* node, KruxDocument* doc, bool html, PyObject* name, PyObject* value,
                       PyObject* seen) noexcept {
    Ref<> key = steal(getNsTag(name));
    if (!key) return -1;
    int known = PySet_Contains(seen, key.get());
    if (known < 0) return -1;
    if (known) return 0;
    if (PySet_Add(seen, key.get()) < 0) return -1;
    PyObject* ns = PyTuple_GET_ITEM(key.get(), 0);
    PyObject* local = PyTuple_GET_ITEM(key.get(), 1);
    if (!html && attributeValidOrRaise(local) < 0) return -1;
    if (!html && ns == Py_None && unqualifiedAttributeValidOrRaise(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(local))) < 0) return -1;
    Ref<> bytes = steal(utf8(value));
    if (!bytes) return -1;
    const xmlChar* cName = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(local));
    const xmlChar* cValue = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get()));
    xmlNs* decl = nullptr;
    if (ns != Py_None) {
        if (uriValidOrRaise(ns) < 0) return -1;
        decl = documentFindOrBuildNodeNs(doc, node, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(ns)), nullptr, 1);
        if (!decl) return -1;
    }
    xmlAttr* attr = newAttribute(node, decl, cName, cValue);
    if (!attr) return -1;
    if (!refileId(attr, cValue)) {
        removeXmlProp(attr);  // the element as it was
        raiseNoMemory();
        return -1;
    }
    return 0;
}

}  // namespace

PyObject* iterAttrib(PyObject* attrib) noexcept {
    if (PyDict_CheckExact(attrib)) return compat::iterItems(attrib);
    Ref<> items = steal(PyObject_CallMethod(attrib, "items", nullptr));
    if (!items) return nullptr;
    bool ordered = PyDict_Check(attrib) || std::strcmp(Py_TYPE(attrib)->tp_name, "krux.arbo._Attrib") == 0;
    if (!ordered && moduleOrderedDict()) {
        int is = PyObject_IsInstance(attrib, moduleOrderedDict());
        if (is < 0) return nullptr;
        ordered = is;
    }
    if (ordered) return PyObject_GetIter(items.get());
    Ref<> list = steal(PySequence_List(items.get()));
    if (!list || PyList_Sort(list.get()) < 0) return nullptr;
    return PyObject_GetIter(list.get());
}

// Runs all user code (items(), truth, iteration) before any node exists: a mapping that edits the
// tree meanwhile then cannot pull a half-made node away.
PyObject* collectNodeAttributes(PyObject* attrib, PyObject* extra) noexcept {
    if (attrib && attrib != Py_None) {
        Ref<> items = steal(PyObject_GetAttrString(attrib, "items"));
        if (!items) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, msg::kInvalidAttribDict, Py_TYPE(attrib)->tp_name);
            return nullptr;
        }
    }
    int attribTrue = attrib && attrib != Py_None ? PyObject_IsTrue(attrib) : 0;
    if (attribTrue < 0) return nullptr;
    int extraTrue = extra && extra != Py_None ? PyObject_IsTrue(extra) : 0;
    if (extraTrue < 0) return nullptr;
    Ref<> pairs = steal(PyList_New(0));
    if (!pairs) return nullptr;
    auto addPairs = [&](PyObject* it) -> int {
        while (Ref<> pair = steal(PyIter_Next(it))) {
            Ref<> seq = steal(PySequence_Tuple(pair.get()));
            if (!seq) return -1;
            PyObject *name, *value;
            if (!PyArg_ParseTuple(seq.get(), "OO", &name, &value)) return -1;
            if (PyList_Append(pairs.get(), seq.get()) < 0) return -1;
        }
        return PyErr_Occurred() ? -1 : 0;
    };
    if (extraTrue) {
        Ref<> it = steal(compat::iterItems(extra));
        if (!it || addPairs(it.get()) < 0) return nullptr;
    }
    if (attribTrue) {
        Ref<> it = steal(iterAttrib(attrib));
        if (!it || addPairs(it.get()) < 0) return nullptr;
    }
    return pairs.release();
}

int applyNodeAttributes(xmlNode* node, KruxDocument* doc, PyObject* pairs) noexcept {
    if (PyList_GET_SIZE(pairs) == 0) return 0;
    bool html = documentIsHtml(doc);
    Ref<> seen = steal(PySet_New(nullptr));
    if (!seen) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs); ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs, i);
        if (addAttributeToNode(node, doc, html, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), seen.get()) < 0)
            return -1;
    }
    return 0;
}

int initNodeAttributes(xmlNode* node, KruxDocument* doc, PyObject* attrib, PyObject* extra) noexcept {
    Ref<> pairs = steal(collectNodeAttributes(attrib, extra));
    if (!pairs) return -1;
    return applyNodeAttributes(node, doc, pairs.get());
}

}  // namespace krux
