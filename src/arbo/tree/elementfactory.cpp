// Creating elements: the two routines every new element goes through, and the module-level factories
// Element, SubElement, Comment, ProcessingInstruction (PI), Entity and the test iselement.
#include "arbo/tree/docguard.h"
#include "arbo/tree/elementfactory.h"

#include <libxml/HTMLtree.h>
#include <libxml/valid.h>

#include <cstring>

#include "arbo/tree/treehelpers.h"
#include "core/args.h"
#include "core/compat_python.h"
#include "arbo/base/startup.h"
#include "arbo/tree/parserlink.h"
#include "arbo/tree/proxy.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/dicthold.h"

namespace krux {

namespace msg {
// The %.200s fields cut each inserted name at 200 bytes; the %U fields take a str object, so
// callers turn the offending name into text before formatting.
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kBadComment[] = "Comment may not contain '--' or end with '-'";
constexpr char kBadPiName[] = "Invalid PI name '%U'";
constexpr char kBadPiText[] = "PI text must not contain '?>'";
constexpr char kBadCharRef[] = "Invalid character reference: '%U'";
constexpr char kBadEntityRef[] = "Invalid entity reference: '%U'";
constexpr char kAlreadyBound[] = "%.200s object is already bound to a node";
// Handed to the Python body run by initElementFactoryClass under the global name elementDoc.
constexpr char kElementDoc[] =
    "Element(_tag, attrib=None, nsmap=None, **_extra)\n\n"
    "    Element factory, as a class.\n\n"
    "    An instance of this class is an object implementing the\n"
    "    Element interface.\n\n"
    "    >>> element = Element(\"test\")\n"
    "    >>> type(element)\n"
    "    <class 'krux.arbo._Element'>\n"
    "    >>> isinstance(element, Element)\n"
    "    True\n"
    "    >>> issubclass(type(element), Element)\n"
    "    True\n\n"
    "    Also look at the `_Element.makeelement()` and\n"
    "    `_BaseParser.makeelement()` methods, which provide a faster way to\n"
    "    create an Element within a specific document or parser context.\n    ";
}  // namespace msg

// ---- new documents ------------------------------------------------------------------------------------

xmlDoc* newXMLDoc() noexcept {
    // Any failure here returns NULL with an exception set. A document that comes without an
    // encoding is given UTF-8.
    xmlDoc* doc = xmlNewDoc(nullptr);
    if (!doc) {
        raiseNoMemory();
        return nullptr;
    }
    if (!doc->encoding) doc->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
    // The half-made document is freed here because no document object owns it yet; nothing is
    // raised at this point.
    if (parserLink.initDocDict(doc) < 0) {
        freeXmlDoc(doc);
        return nullptr;
    }
    return doc;
}

xmlDoc* newHTMLDoc() noexcept {
    // Unlike newXMLDoc, no encoding is filled in; the document gets its dictionary the same way.
    xmlDoc* doc = htmlNewDocNoDtD(nullptr, nullptr);
    if (!doc) {
        raiseNoMemory();
        return nullptr;
    }
    if (parserLink.initDocDict(doc) < 0) {
        freeXmlDoc(doc);
        return nullptr;
    }
    return doc;
}

// ---- element creation ---------------------------------------------------------------------------------

namespace {

// Borrowed pointer into the bytes object: it is valid only while that object lives, and the
// argument must really be bytes, since the macro does not check.
const xmlChar* asXml(PyObject* bytes) noexcept { return reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes)); }

// Treats a missing argument and None alike.
bool absent(PyObject* arg) noexcept { return !arg || arg == Py_None; }

// What the user's mappings hold, read before the node exists (their code may edit the tree). Without
// mappings nothing is collected and both lists stay empty references.
struct NewNodeContent {
    // Namespace pairs from collectNsmapPairs; filled whenever any of the three mappings is given,
    // even if nsmap itself is None.
    Ref<> nsPairs;
    // Attributes from collectNodeAttributes, merged from attrib and the extra keywords.
    Ref<> attributes;

    // All three absent returns 0 with both references left empty, which makes fillNewNode skip the
    // pair list and the attributes. The pairs are collected before the attributes, and a failure
    // in either leaves -1 with the exception in place.
    int collect(PyObject* attrib, PyObject* nsmap, PyObject* extra) noexcept {
        if (absent(attrib) && absent(nsmap) && absent(extra)) return 0;
        if (!(nsPairs = steal(collectNsmapPairs(nsmap)))) return -1;
        if (!(attributes = steal(collectNodeAttributes(attrib, extra)))) return -1;
        return 0;
    }
};

// Text, tail, namespaces and attributes of a new node, in that order; runs no user code.
int fillNewNode(xmlNode* node, KruxDocument* doc, PyObject* ns, PyObject* text, PyObject* tail,
                const NewNodeContent& content) noexcept {
    // None and a missing value both mean no text; the same holds for the tail below.
    if (text && text != Py_None && setNodeText(node, text) < 0) return -1;
    if (tail && tail != Py_None && setTailText(node, tail) < 0) return -1;
    // nsPairs is non-empty whenever any mapping was given, so the plain ns branch below is taken
    // only for a call with no mappings at all.
    if (content.nsPairs) {
        if (applyNodeNamespaces(node, doc, ns, content.nsPairs.get()) < 0) return -1;
    } else if (ns && ns != Py_None) {
        // The namespace URI is checked before it is set, so an invalid URI leaves the node without
        // one.
        if (uriValidOrRaise(ns) < 0 || documentSetNodeNs(doc, node, asXml(ns)) < 0) return -1;
    }
    if (keepUnqualifiedElement(doc, node) < 0) return -1;
    // Attributes come last, after the node's namespaces are in place.
    return content.attributes ? applyNodeAttributes(node, doc, content.attributes.get()) : 0;
}

// The checked local name of a tag and its namespace. A plain ASCII name is read in place from the tag,
// which the caller's arguments keep alive, and leaves ns empty.
struct TagParts {
    // Stays empty on the fast path, so fillNewNode receives no namespace for a plain name.
    Ref<> ns;                       // strong: namespace bytes or None; empty for a plain name
    Ref<> nameBytes;                // strong: the local name when it had to be converted
    const xmlChar* name = nullptr;  // borrowed from the tag or from nameBytes

    int split(PyObject* tag, bool html) noexcept {
        // Fast path: a plain ASCII name is used in place, with no conversion and no validity call.
        if ((name = plainAsciiName(tag))) return 0;
        PyObject *rawNs, *rawName;
        // On success rawNs and rawName are new references, handed at once to the Refs so every
        // later return releases them.
        if (splitNsTag(tag, &rawNs, &rawName) < 0) return -1;
        ns = steal(rawNs);
        nameBytes = steal(rawName);
        // HTML and XML tag names are checked by different rules, chosen by the html flag.
        if ((html ? htmlTagValidOrRaise(nameBytes.get()) : tagValidOrRaise(nameBytes.get())) < 0) return -1;
        name = asXml(nameBytes.get());
        return 0;
    }
};

// Unlinks a new node that has no proxy, with the tail just given to it, and frees both.
void discardNewNode(xmlNode* node) noexcept {
    // next is read before unlinking, since xmlUnlinkNode clears the node's sibling links; the tail
    // text that followed the node starts there and is moved along with it so both are freed
    // together.
    xmlNode* next = node->next;
    xmlUnlinkNode(node);
    moveTailText(next, node);
    if (!freeUnreferencedSubtree(node)) {
        // cannot happen for a node without proxies; never leave it half-built in the tree
        removeTextSiblings(node->next);
    }
}

}  // namespace

PyObject* createElement(PyObject* tag, KruxDocument* doc, PyObject* parser, PyObject* text, PyObject* tail,
                        PyObject* attrib, PyObject* nsmap, PyObject* extra) noexcept {
    // A None document is the same as none: a fresh document is made below.
    if (reinterpret_cast<PyObject*>(doc) == Py_None) doc = nullptr;
    if (!parser) parser = Py_None;
    // Only the parser decides between an HTML and an XML document; without a parser the element is
    // XML.
    bool html = parser != Py_None && parserForHtml(parser);
    TagParts tagParts;
    // The tag is split and the mappings read before any node exists, because reading them can run
    // user code that edits trees.
    if (tagParts.split(tag, html) < 0) return nullptr;
    NewNodeContent content;
    if (content.collect(attrib, nsmap, extra) < 0) return nullptr;
    xmlDoc* cdoc = doc ? doc->xmlDocument : nullptr;
    // A document object whose libxml document is gone is reported by assertValidDoc instead of
    // being used.
    if (doc && !cdoc && assertValidDoc(doc) < 0) return nullptr;
    if (!cdoc && !(cdoc = html ? newHTMLDoc() : newXMLDoc())) return nullptr;
    xmlNode* node = xmlNewDocNode(cdoc, nullptr, tagParts.name, nullptr);
    if (!node) {
        // Only a document made in this call is freed; a given one stays with its owner.
        if (!doc) freeXmlDoc(cdoc);
        raiseNoMemory();
        return nullptr;
    }
    // Borrowed when the caller gave the document; otherwise the new document object owns cdoc, and
    // dropping owner frees it.
    Ref<KruxDocument> owner;
    if (doc) {
        owner = Ref<KruxDocument>::borrow(doc);
    } else {
        // The node must be the root before documentFactory wraps the document, so the new document
        // owns it from the start.
        xmlDocSetRootElement(cdoc, node);
        owner = Ref<KruxDocument>::steal(documentFactory(cdoc, parser));  // owns cdoc, also on failure
        if (!owner) return nullptr;
    }
    if (fillNewNode(node, owner.get(), tagParts.ns.get(), text, tail, content) < 0) {
        // a new document goes with its owner; a node made inside a given document is freed here
        if (doc) discardNewNode(node);
        return nullptr;
    }
    if (!doc) return elementFactory(owner.get(), node);  // on failure the new document goes with its owner
    // Inside a given document the node has no parent, so if no proxy can be made it is discarded
    // rather than left orphaned.
    PyObject* result = elementFactoryKeepOnFailure(owner.get(), node);
    if (!result) discardNewNode(node);  // nobody could ever reach it
    return result;
}

PyObject* createSubElement(KruxElement* parent, PyObject* tag, PyObject* text, PyObject* tail, PyObject* attrib,
                           PyObject* nsmap, PyObject* extra) noexcept {
    // A missing or None parent, or one without a document, yields None instead of an error.
    if (!parent || reinterpret_cast<PyObject*>(parent) == Py_None || !parent->document ||
        reinterpret_cast<PyObject*>(parent->document) == Py_None)
        Py_RETURN_NONE;
    if (assertValidNode(parent) < 0) return nullptr;
    // the parent holds the document alive while Python code runs below
    Ref<> keepParent = borrow(reinterpret_cast<PyObject*>(parent));
    // the caller's mappings are read before the guard is taken
    TagParts tagParts;
    if (tagParts.split(tag, documentIsHtml(parent->document)) < 0) return nullptr;
    NewNodeContent content;
    // Parent validity is checked again because collecting the mappings ran user code.
    if (content.collect(attrib, nsmap, extra) < 0 || assertValidNode(parent) < 0) return nullptr;
    xmlNode* node;
    {
        // The guard's scope ends before the proxy is made; the node is created, linked and filled
        // inside it.
        DocumentEdit editing;
        // Checked once more after entering, since entering the guard may have waited on other
        // code.
        if (editing.enterFor(parent) < 0 || assertValidNode(parent) < 0) return nullptr;
        if (refuseNonElement(parent->node) < 0) return nullptr;
        node = xmlNewDocNode(parent->document->xmlDocument, nullptr, tagParts.name, nullptr);
        if (!node) return raiseNoMemory();
        // The new element becomes the parent's last child before its content is filled.
        xmlAddChild(parent->node, node);
        if (fillNewNode(node, parent->document, tagParts.ns.get(), text, tail, content) < 0) {
            discardNewNode(node);
            return nullptr;
        }
    }
    // the proxy is made after the guard is given back: a class lookup is user code (it pins the node)
    PyObject* result = elementFactoryKeepOnFailure(parent->document, node);
    if (!result) {
        // nobody could ever reach it; it is discarded where it stands now, under that document's guard
        Ref<> pending = steal(compat::fetchRaised());
        DocumentEdit editing;
        // User code run during the class lookup may have moved the node, so it is discarded only
        // while it is still a child of this parent; if entering fails it stays in place.
        if (editing.enterFor(parent) == 0 && node->parent == parent->node) discardNewNode(node);
        compat::restoreRaised(pending.release());
    }
    return result;
}

KruxElement* makeElement(PyObject* tag, KruxDocument* doc, PyObject* parser, PyObject* text, PyObject* tail,
                         PyObject* attrib, PyObject* nsmap) noexcept {
    // Any object other than None or a parser is refused before a node is made.
    if (parser && parser != Py_None && !isParser(parser)) {
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(parser)->tp_name, "krux.arbo._BaseParser");
        return nullptr;
    }
    // No extra keywords: only attrib and nsmap give the new element its attributes and namespaces.
    return reinterpret_cast<KruxElement*>(createElement(tag, doc, parser, text, tail, attrib, nsmap, nullptr));
}

KruxElement* makeSubElement(KruxElement* parent, PyObject* tag, PyObject* text, PyObject* tail, PyObject* attrib,
                            PyObject* nsmap) noexcept {
    // Unlike createSubElement, a missing or None parent is an error here rather than None.
    if (!parent || reinterpret_cast<PyObject*>(parent) == Py_None) {
        PyErr_SetNone(PyExc_TypeError);
        return nullptr;
    }
    if (assertValidNode(parent) < 0) return nullptr;
    return reinterpret_cast<KruxElement*>(createSubElement(parent, tag, text, tail, attrib, nsmap, nullptr));
}

// ---- binding user-made proxies to new nodes -----------------------------------------------------------

namespace {

// Binds a proxy that has no node yet to node (in the document object doc) and runs its _init().
int bindNewProxy(KruxElement* element, KruxDocument* doc, xmlNode* node) noexcept {
    // The check runs before registration so an already bound proxy keeps its node; after
    // registration _init() is called with no arguments, and its return value is dropped.
    if (refuseBoundProxy(element) < 0 || registerProxy(element, doc, node) < 0) return -1;
    Ref<> result = steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(element), "_init", nullptr));
    return result ? 0 : -1;
}

}  // namespace

int refuseBoundProxy(KruxElement* element) noexcept {
    // A proxy with no node is free to bind.
    if (!element->node) return 0;
    // binding a second node would leave the first one pointing at this object after it dies
    PyErr_Format(PyExc_TypeError, msg::kAlreadyBound, Py_TYPE(element)->tp_name);
    return -1;
}

int initNewElement(KruxElement* element, bool html, PyObject* name, PyObject* ns, PyObject* parser, PyObject* attrib,
                   PyObject* nsmap, PyObject* extra) noexcept {
    if (refuseBoundProxy(element) < 0) return -1;
    // name must already be bytes, as it is read in place when the node is created.
    if ((html ? htmlTagValidOrRaise(name) : tagValidOrRaise(name)) < 0) return -1;
    NewNodeContent content;
    if (content.collect(attrib, nsmap, extra) < 0) return -1;
    // user code ran above: it may have bound this object meanwhile
    if (refuseBoundProxy(element) < 0) return -1;
    // The document's kind follows the html flag alone, not the parser.
    xmlDoc* cdoc = html ? newHTMLDoc() : newXMLDoc();
    if (!cdoc) return -1;
    xmlNode* node = xmlNewDocNode(cdoc, nullptr, asXml(name), nullptr);
    if (!node) {
        freeXmlDoc(cdoc);
        raiseNoMemory();
        return -1;
    }
    xmlDocSetRootElement(cdoc, node);
    Ref<KruxDocument> doc = Ref<KruxDocument>::steal(documentFactory(cdoc, parser));  // owns cdoc, also on failure
    if (!doc) return -1;
    // No text or tail: the new element starts empty apart from namespaces and attributes.
    if (fillNewNode(node, doc.get(), ns, nullptr, nullptr, content) < 0) return -1;
    // If binding or _init() fails, doc is released on return and takes the new document with it.
    return bindNewProxy(element, doc.get(), node);
}

int initNewTopLevelNode(KruxElement* element, xmlDoc* cdoc, xmlNode* node) noexcept {
    // A NULL node from a failed libxml constructor still frees the document it was made for.
    if (!node) {
        freeXmlDoc(cdoc);
        raiseNoMemory();
        return -1;
    }
    // Attached as a top-level child of the document node rather than set as root element, so
    // comments and the like fit too.
    xmlAddChild(reinterpret_cast<xmlNode*>(cdoc), node);
    Ref<KruxDocument> doc = Ref<KruxDocument>::steal(documentFactory(cdoc, Py_None));
    if (!doc) return -1;
    return bindNewProxy(element, doc.get(), node);  // on failure the new document goes with doc
}

// ---- content checks of the node factories --------------------------------------------------------------

namespace {

// Digits only, or after a lowercase 'x' also hex letters; "x1F" passes, while "x", "12a" and "X41"
// fail, the last because 'X' is not a digit.
bool isCharReference(const char* s) noexcept {
    // s follows the '#'
    bool hex = *s == 'x';
    if (hex) ++s;
    if (!*s) return false;
    for (; *s; ++s) {
        char c = *s;
        bool digit = c >= '0' && c <= '9';
        bool hexLetter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !(hex && hexLetter)) return false;
    }
    return true;
}

}  // namespace

PyObject* checkedCommentText(PyObject* text) noexcept {
    // None becomes an empty comment, which passes both checks. The result is a new bytes
    // reference.
    Ref<> bytes = text == Py_None ? steal(PyBytes_FromStringAndSize("", 0)) : steal(utf8(text));
    if (!bytes) return nullptr;
    const char* s = PyBytes_AS_STRING(bytes.get());
    Py_ssize_t n = PyBytes_GET_SIZE(bytes.get());
    // "a--b" and "a-" are refused, while "-a" passes: only a doubled dash or a final dash is
    // refused.
    if (std::strstr(s, "--") || (n > 0 && s[n - 1] == '-')) {
        PyErr_SetString(PyExc_ValueError, msg::kBadComment);
        return nullptr;
    }
    return bytes.release();
}

PyObject* checkedPiTarget(PyObject* target) noexcept {
    Ref<> bytes = steal(utf8(target));
    if (!bytes || tagValidOrRaise(bytes.get()) < 0) return nullptr;
    // Only a three-byte target is compared: OR-ing with 0x20 folds ASCII capitals to lower case,
    // so "XmL" is refused while "xml-stylesheet" passes.
    if (PyBytes_GET_SIZE(bytes.get()) == 3) {
        const char* t = PyBytes_AS_STRING(bytes.get());
        if ((t[0] | 0x20) == 'x' && (t[1] | 0x20) == 'm' && (t[2] | 0x20) == 'l') {
            Ref<> shown = steal(funicode(asXml(bytes.get())));  // the name as text, not a bytes repr
            // If the text conversion fails, its own exception is left instead of the ValueError.
            if (shown) PyErr_Format(PyExc_ValueError, msg::kBadPiName, shown.get());
            return nullptr;
        }
    }
    return bytes.release();
}

PyObject* checkedPiText(PyObject* text) noexcept {
    Ref<> bytes = text == Py_None ? steal(PyBytes_FromStringAndSize("", 0)) : steal(utf8(text));
    if (!bytes) return nullptr;
    // Any occurrence of "?>" in the text is refused; None gives an empty text, which passes.
    if (std::strstr(PyBytes_AS_STRING(bytes.get()), "?>")) {
        PyErr_SetString(PyExc_ValueError, msg::kBadPiText);
        return nullptr;
    }
    return bytes.release();
}

PyObject* checkedEntityName(PyObject* name) noexcept {
    Ref<> bytes = steal(utf8(name));
    if (!bytes) return nullptr;
    const char* s = PyBytes_AS_STRING(bytes.get());
    // A leading '#' selects the character-reference check on the rest, so "#x41" passes and a lone
    // "#" fails; any other name must pass libxml's name check, which returns nonzero for a valid
    // name.
    bool ok = s[0] == '#' ? isCharReference(s + 1) : xmlValidateNameValue(asXml(bytes.get())) != 0;
    if (!ok) {
        Ref<> shown = steal(funicode(asXml(bytes.get())));  // the name as text, whichever type it came in
        // The message is chosen by the same leading '#' test as the check.
        if (shown) PyErr_Format(PyExc_ValueError, s[0] == '#' ? msg::kBadCharRef : msg::kBadEntityRef, shown.get());
        return nullptr;
    }
    return bytes.release();
}

// ---- the factories ----------------------------------------------------------------------------------------

namespace {

// Element.__new__(cls, _tag, attrib=None, nsmap=None, **_extra): the class itself is ignored.
PyObject* elementClassNew(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // args[0] is the class and is skipped, so at least one positional argument is needed.
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "Element.__new__(): not enough arguments");
        return nullptr;
    }
    static const char* const names[] = {"_tag", "attrib", "nsmap"};
    PyObject* values[] = {nullptr, Py_None, Py_None};
    Ref<> extra;
    // Three named parameters, one of them required; keywords beyond them are gathered into extra.
    if (parseArguments(signature("Element", names, 3, 1), args + 1, nargs - 1, kwnames, values, &extra) < 0)
        return nullptr;
    // No document and a None parser: every element made this way gets its own new XML document.
    return createElement(values[0], nullptr, Py_None, Py_None, Py_None, values[1], values[2], extra.get());
}

PyObject* subElementFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"_parent", "_tag", "attrib", "nsmap"};
    PyObject* values[] = {nullptr, nullptr, Py_None, Py_None};
    Ref<> extra;
    if (parseArguments(signature("SubElement", names, 4, 2), args, nargs, kwnames, values, &extra) < 0) return nullptr;
    // Only an element instance is accepted as parent, and it must still hold a valid node.
    if (!isElement(values[0])) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "_parent", KruxElementType.tp_name,
                     Py_TYPE(values[0])->tp_name);
        return nullptr;
    }
    auto* parent = reinterpret_cast<KruxElement*>(values[0]);
    if (assertValidNode(parent) < 0) return nullptr;
    return createSubElement(parent, values[1], Py_None, Py_None, values[2], values[3], extra.get());
}

// Wraps node, a new top-level child of the new document cdoc, in a document object and a proxy.
PyObject* wrapTopLevelNode(xmlDoc* cdoc, xmlNode* node) noexcept {
    // A NULL node here is taken to mean the libxml constructor ran out of memory; the document is
    // freed and that error raised.
    if (!node) {
        freeXmlDoc(cdoc);
        return raiseNoMemory();
    }
    // On success the proxy is returned; a failure after documentFactory frees the document with
    // doc.
    xmlAddChild(reinterpret_cast<xmlNode*>(cdoc), node);
    Ref<KruxDocument> doc = Ref<KruxDocument>::steal(documentFactory(cdoc, Py_None));
    if (!doc) return nullptr;
    return elementFactory(doc.get(), node);
}

PyObject* commentFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"text"};
    PyObject* values[] = {Py_None};
    if (parseArguments(signature("Comment", names, 1, 0), args, nargs, kwnames, values) < 0) return nullptr;
    // The text is checked before the document exists, so a bad comment frees nothing.
    Ref<> text = steal(checkedCommentText(values[0]));
    if (!text) return nullptr;
    xmlDoc* cdoc = newXMLDoc();
    if (!cdoc) return nullptr;
    return wrapTopLevelNode(cdoc, madeWhole(xmlNewDocComment(cdoc, asXml(text.get())), nullptr, asXml(text.get())));
}

PyObject* processingInstructionFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"target", "text"};
    PyObject* values[] = {nullptr, Py_None};
    if (parseArguments(signature("ProcessingInstruction", names, 2, 1), args, nargs, kwnames, values) < 0)
        return nullptr;
    // Target and text are both checked before any document is made.
    Ref<> target = steal(checkedPiTarget(values[0]));
    if (!target) return nullptr;
    Ref<> text = steal(checkedPiText(values[1]));
    if (!text) return nullptr;
    xmlDoc* cdoc = newXMLDoc();
    if (!cdoc) return nullptr;
    return wrapTopLevelNode(cdoc, madeWhole(xmlNewDocPI(cdoc, asXml(target.get()), asXml(text.get())),
                                            asXml(target.get()), asXml(text.get())));
}

PyObject* entityFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"name"};
    PyObject* values[] = {nullptr};
    if (parseArguments(signature("Entity", names, 1, 1), args, nargs, kwnames, values) < 0) return nullptr;
    Ref<> name = steal(checkedEntityName(values[0]));
    if (!name) return nullptr;
    xmlDoc* cdoc = newXMLDoc();
    if (!cdoc) return nullptr;
    // Only the checked name is stored; no entity declaration is added to the document.
    return wrapTopLevelNode(cdoc, madeWhole(xmlNewReference(cdoc, asXml(name.get())), asXml(name.get()), nullptr));
}

PyObject* iselementFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* element = nullptr;
    if (oneArgument("iselement", "element", args, nargs, kwnames, &element) < 0) return nullptr;
    // True only for an element instance that is bound to a node; an unbound instance yields False.
    return PyBool_FromLong(isElement(element) && reinterpret_cast<KruxElement*>(element)->node != nullptr);
}

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Installed as Element.__new__ by the body run in initElementFactoryClass.
PyMethodDef elementNewDef = {"__new__", asCFunction(elementClassNew), METH_FASTCALL | METH_KEYWORDS,
                             "__new__(cls, _tag, attrib=None, nsmap=None, **_extra)\n--\n\n"
                             "Create a new element.\n"};

// The order matters: initNodeFactories reads entries 0 to 3 as Comment, ProcessingInstruction,
// Entity and SubElement. The zero entry ends the table.
PyMethodDef factoryDefs[] = {
    {"Comment", asCFunction(commentFunc), METH_FASTCALL | METH_KEYWORDS,
     "Comment(text=None)\n--\n\n"
     "Comment element factory. This factory function creates a special element that will\n"
     "    be serialized as an XML comment.\n    "},
    {"ProcessingInstruction", asCFunction(processingInstructionFunc), METH_FASTCALL | METH_KEYWORDS,
     "ProcessingInstruction(target, text=None)\n--\n\n"
     "ProcessingInstruction element factory. This factory function creates a\n"
     "    special element that will be serialized as an XML processing instruction.\n    "},
    {"Entity", asCFunction(entityFunc), METH_FASTCALL | METH_KEYWORDS,
     "Entity(name)\n--\n\n"
     "Entity factory.  This factory function creates a special element\n"
     "    that will be serialized as an XML entity reference or character\n"
     "    reference.  Note, however, that entities will not be automatically\n"
     "    declared in the document.  A document that uses entity references\n"
     "    requires a DTD to define the entities.\n    "},
    {"SubElement", asCFunction(subElementFunc), METH_FASTCALL | METH_KEYWORDS,
     "SubElement(_parent, _tag, attrib=None, nsmap=None, **_extra)\n--\n\n"
     "Subelement factory.  This function creates an element instance, and\n"
     "    appends it to an existing element.\n    "},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef iselementDef = {"iselement", asCFunction(iselementFunc), kFastKeywords,
                            "iselement(element)\n--\n\nChecks if an object appears to be a valid element object.\n    "};

// The module's name is attached to the function as its module. asName overrides the registered
// name, though every call here leaves it null; PyModule_AddObjectRef takes its own reference, so
// func's is released on return.
int addFunction(PyObject* module, PyMethodDef* def, const char* asName = nullptr) noexcept {
    Ref<> moduleName = steal(PyModule_GetNameObject(module));
    if (!moduleName) return -1;
    Ref<> func = steal(PyCFunction_NewEx(def, nullptr, moduleName.get()));
    if (!func) return -1;
    return PyModule_AddObjectRef(module, asName ? asName : def->ml_name, func.get());
}

}  // namespace

int initElementFactoryClass(PyObject* module) noexcept {
    Ref<> moduleName = steal(PyModule_GetNameObject(module));
    if (!moduleName) return -1;
    Ref<> newFunc = steal(PyCFunction_NewEx(&elementNewDef, nullptr, moduleName.get()));
    if (!newFunc) return -1;
    // The globals hold three names: the __new__ function, the _Element type and the docstring,
    // which the "s" code turns into a str.
    Ref<> globals = steal(Py_BuildValue("{sOsOss}", "elementNew", newFunc.get(), "_Element",
                                        reinterpret_cast<PyObject*>(&KruxElementType), "elementDoc", msg::kElementDoc));
    if (!globals) return -1;
    Ref<> ns = steal(runBody("element_class", globals.get()));
    if (!ns) return -1;
    // The class is the name Element left in the namespace produced by running the body.
    Ref<> cls = steal(bodyName(ns.get(), "Element"));
    return cls ? PyModule_AddObjectRef(module, "Element", cls.get()) : -1;
}

int initNodeFactories(PyObject* module) noexcept {
    if (addFunction(module, &factoryDefs[0]) < 0) return -1;
    if (addFunction(module, &factoryDefs[1]) < 0) return -1;
    // PI is the same function object as ProcessingInstruction, read back from the module, so it
    // can only be added after ProcessingInstruction.
    Ref<> pi = steal(PyObject_GetAttrString(module, "ProcessingInstruction"));
    if (!pi || PyModule_AddObjectRef(module, "PI", pi.get()) < 0) return -1;
    if (addFunction(module, &factoryDefs[2]) < 0) return -1;
    return addFunction(module, &factoryDefs[3]);
}

// iselement is added like the other factories, as a plain module function.
int initIselement(PyObject* module) noexcept { return addFunction(module, &iselementDef); }

}  // namespace krux
