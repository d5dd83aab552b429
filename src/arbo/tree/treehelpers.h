// Helpers under every tree operation: text runs, name and text conversion, namespaces and attributes (the
// file names come from arbo/base/filenames.h).
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "krux/arbo.h"
#include "arbo/base/filenames.h"
#include "core/growable.h"
#include "core/ref.h"
#include "core/tagtexts.h"

namespace krux {

// ---- node kinds and stepping ----------------------------------------------------------------------

/// Element, entity reference, processing instruction or comment: the nodes that count as children.
inline bool isElementLike(const xmlNode* node) noexcept {
    return node && static_cast<unsigned>(node->type) <= 8 && ((0x1A2u >> node->type) & 1u);
}
/// Text or CDATA.
inline bool isTextNode(const xmlNode* node) noexcept {
    return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}
/// XInclude start or end marker: transparent inside text runs.
inline bool isXIncludeMarker(const xmlNode* node) noexcept {
    return node->type == XML_XINCLUDE_START || node->type == XML_XINCLUDE_END;
}
/// Calls f(text) for each text or CDATA node of the run starting at first (XInclude markers inside it skipped), the
/// next node read before the call (f may unlink, move or free the text); false where f returned false, and stops.
template <class F>
inline bool forEachTailText(xmlNode* first, F&& f) noexcept {
    for (xmlNode* node = first; node;) {
        xmlNode* next = node->next;
        if (!isXIncludeMarker(node)) {
            if (!isTextNode(node)) break;
            if (!f(node)) return false;
        }
        node = next;
    }
    return true;
}
/// isElementLike, or an XInclude marker.
inline bool isElementLikeOrXInclude(const xmlNode* node) noexcept {
    return isElementLike(node) || node->type == XML_XINCLUDE_START || node->type == XML_XINCLUDE_END;
}
/// An element or an XInclude marker: the nodes that carry attributes and declarations.
inline bool hasAttributes(const xmlNode* node) noexcept {
    return node->type == XML_ELEMENT_NODE || node->type == XML_XINCLUDE_START || node->type == XML_XINCLUDE_END;
}
/// doc's internal subset stands apart from its children, as libxslt leaves it while it transforms doc (it clears
/// the subset's sibling links, keeping doc->intSubset and the subset's parent).
inline bool subsetStandsApart(const xmlDoc* doc) noexcept {
    auto* dtd = reinterpret_cast<const xmlNode*>(doc->intSubset);
    return dtd && !dtd->prev && !dtd->next && doc->children != dtd;
}

/// HTML's raw text elements (script, style), whose content HTML's writer and parser take as it stands.
inline bool isHtmlRawTextElement(const xmlNode* node) noexcept {
    return node && node->type == XML_ELEMENT_NODE && node->name &&
           (xmlStrcasecmp(node->name, BAD_CAST "script") == 0 || xmlStrcasecmp(node->name, BAD_CAST "style") == 0);
}

/// First / last child node of an element; NULL for every other node kind. An entity reference's
/// children are its declaration and the DTD nodes after it, a comment or PI has none of its own.
inline xmlNode* firstChildNode(const xmlNode* node) noexcept {
    return node->type == XML_ELEMENT_NODE ? node->children : nullptr;
}
inline xmlNode* lastChildNode(const xmlNode* node) noexcept {
    return node->type == XML_ELEMENT_NODE ? node->last : nullptr;
}

/// Nearest element-like following / preceding sibling, or NULL.
xmlNode* nextElement(xmlNode* node) noexcept;
xmlNode* previousElement(xmlNode* node) noexcept;
/// The attributes of an element; none for other nodes, which libxml2's lookups by name never find any on (a node
/// that XInclude turned into a marker still holds those of its include element).
inline xmlAttr* elementAttributes(const xmlNode* node) noexcept {
    return node->type == XML_ELEMENT_NODE ? node->properties : nullptr;
}
/// 0 for an element, else -1 with TypeError: only elements take children and attributes (a comment, PI or entity
/// reference would lose them, and a node that XInclude turned into a marker is no element any more).
int refuseNonElement(const xmlNode* node) noexcept;
/// The parent when both node (or an XInclude start marker) and parent are element-like, else NULL.
xmlNode* parentElement(xmlNode* node) noexcept;

// ---- text runs ------------------------------------------------------------------------------------

/// Text / tail of the node as str, or None (None for a NULL node).
PyObject* textOf(xmlNode* node) noexcept;
PyObject* tailOf(xmlNode* node) noexcept;
/// The text run starting at first, as str; None when it does not start with text.
PyObject* collectText(xmlNode* first) noexcept;
/// 1 when the node's text / tail run exists.
int hasText(xmlNode* node) noexcept;
int hasTail(xmlNode* node) noexcept;
/// Replace the node's text / tail (None removes it); the value is converted before anything is removed.
int setNodeText(xmlNode* node, PyObject* value) noexcept;
int setTailText(xmlNode* node, PyObject* value) noexcept;
/// New text node or CDATA section for value (str, ASCII bytes or CDATA); nullptr with an exception.
xmlNode* createTextNode(xmlDoc* doc, PyObject* value) noexcept;
/// Unlinks and frees the text run starting at first (XInclude markers stay).
void removeTextSiblings(xmlNode* first) noexcept;
/// Moves the text run starting at first to directly after target.
void moveTailText(xmlNode* first, xmlNode* target) noexcept;

/// xmlNewNsProp on node, or nullptr with MemoryError and node as it was (also where libxml2 made the attribute
/// without its name or value).
xmlAttr* newAttribute(xmlNode* node, xmlNs* ns, const xmlChar* name, const xmlChar* value) noexcept;
/// xmlNodeSetName: 0, or -1 with MemoryError and the node keeping its name (a string of its document's dictionary
/// where the document has one).
int renameNode(xmlNode* node, const xmlChar* name) noexcept;
/// renameNode for an entity reference, which then keeps the declaration of its new name in its document (or
/// none): never the old name's.
int renameEntityReference(xmlNode* ref, const xmlChar* name) noexcept;
/// xmlNewNs, or nullptr where it made nothing (memory ran out, or it refuses: a prefix node declares already, "xml")
/// and where it could not copy the URI or prefix (what it made is taken out again: without its prefix it would
/// declare the default namespace).
xmlNs* newNamespace(xmlNode* node, const xmlChar* href, const xmlChar* prefix) noexcept;
/// The declaration of prefix that node sees in its own list or its ancestors' (the ones a wrapper root copies).
xmlNs* declarationInScope(xmlNode* node, const xmlChar* prefix) noexcept;
/// Takes ns, which nothing points at yet, out of owner's declarations and frees it.
void dropDeclaration(xmlNode* owner, xmlNs* ns) noexcept;
/// A declaration made ahead of an operation, taken back (dropDeclaration) when the operation fails before it
/// changes a tree.
struct MadeDeclaration {
    xmlNode* owner;             // the element it is declared on
    xmlNs* ns;                  // owned by owner's declarations
    xmlNs* replaces = nullptr;  // borrowed: the declaration from above owner whose uses in owner's subtree ns
                                // takes once owner moved, or nullptr (an undeclaration of the default)
};
/// The declarations made ahead of one operation (the usual one makes a few: no allocation for them).
using MadeDeclarations = GrowableArray<MadeDeclaration, 4>;
/// node, which libxml2 just made from name and content (either may be nullptr), when it holds both; else nullptr
/// (libxml2 made nothing, or left out what it could not copy: node is freed).
xmlNode* madeWhole(xmlNode* node, const xmlChar* name, const xmlChar* content) noexcept;
/// The XML namespace's declaration for node (its document's own, which libxml2 makes at the first search), with its
/// URI and prefix; nullptr where memory ran out (no exception set): never read as "not declared".
xmlNs* xmlNamespaceFor(xmlNode* node) noexcept;
/// Makes doc's XML namespace (doc->oldNs) whole: made with its URI and prefix where doc has none yet, its strings
/// copied in where libxml2 could not copy them (the declaration it makes at a name's first need keeps them missing,
/// so that its xml:id reads as an id in the default namespace). false when memory ran out (no exception set).
bool makeXmlNamespaceWhole(xmlDoc* doc) noexcept;
/// Takes out of top's subtree the text nodes libxml2 made without the text it could not copy (a processing that
/// ran out of memory midway leaves them in place; they would write out as nothing).
void dropTextsWithoutContent(xmlNode* top) noexcept;

// ---- text conversion and names ---------------------------------------------------------------------

/// Checked UTF-8 bytes of str or ASCII bytes (new reference), or nullptr with TypeError/ValueError.
PyObject* utf8(PyObject* text) noexcept;
/// None passes through; everything else as utf8.
PyObject* utf8OrNone(PyObject* text) noexcept;

/// Checked UTF-8 of a text value, as utf8() checks it, read in place from an exact ASCII str (the data
/// stays valid while that str lives) and made by utf8() otherwise.
class Utf8Text {
public:
    /// 0, or -1 with the exception utf8() raises.
    int set(PyObject* text) noexcept;
    const xmlChar* data() const noexcept { return data_; }
    Py_ssize_t size() const noexcept { return size_; }

private:
    Ref<> owner_;                    // strong: the bytes utf8() made, or empty for in-place data
    const xmlChar* data_ = nullptr;  // NUL-terminated, no NUL inside
    Py_ssize_t size_ = 0;
};

/// The name inside an exact ASCII str that is an XML name without colon and without "{namespace}"
/// (valid as tag, HTML tag and attribute name), read in place; nullptr, without exception, for every
/// other value: those take the general split-and-check path.
const xmlChar* plainAsciiName(PyObject* tag) noexcept;

/// str of a UTF-8 C string; None for NULL; nullptr with UnicodeDecodeError.
PyObject* funicode(const xmlChar* s) noexcept;
/// str of a UTF-8 C string; NULL raises a bare TypeError.
PyObject* pyunicode(const xmlChar* s) noexcept;
/// (namespace bytes or None, local name bytes) of a str, bytes or QName tag.
PyObject* getNsTag(PyObject* tag) noexcept;
/// The same, but empty braces give b"" as namespace.
PyObject* getNsTagWithEmptyNs(PyObject* tag) noexcept;
/// The same split without a tuple: *ns (new ref, None or bytes) and *name (new ref, bytes); -1 on error.
int splitNsTag(PyObject* tag, PyObject** ns, PyObject** name, bool keepEmpty = false) noexcept;
/// "{href}name" or "name" as str.
PyObject* namespacedNameFromNsName(const xmlChar* href, const xmlChar* name) noexcept;
/// The node's tag in brace notation.
PyObject* namespacedName(xmlNode* node) noexcept;
/// "{href}name" or "name" as str; where href is long, the text that cache (made then if null) handed out
/// before for the same content.
PyObject* sharedNamespacedName(TagTextCache*& cache, const xmlChar* href, const xmlChar* name) noexcept;
/// The tag of node (an element or attribute of doc) in brace notation, shared by the proxies of doc's
/// nodes where its namespace URI is long.
PyObject* documentNamespacedName(KruxDocument* doc, xmlNode* node) noexcept;
/// The text of a namespace URI (None for NULL), shared as sharedNamespacedName shares tags.
PyObject* sharedUri(TagTextCache*& cache, const xmlChar* href) noexcept;
/// The same with doc's texts, where doc (or None) is given.
PyObject* documentUri(KruxDocument* doc, const xmlChar* href) noexcept;
/// Releases doc's tag texts (document deallocation).
void freeDocumentTagTexts(KruxDocument* doc) noexcept;

/// XML Name without colon.
bool pyXmlNameIsValid(const char* name) noexcept;
bool htmlNameIsValid(const char* name) noexcept;
/// Name checks on UTF-8 bytes: 0, or -1 with ValueError "<prefix><repr>".
int tagValidOrRaise(PyObject* name) noexcept;
int htmlTagValidOrRaise(PyObject* name) noexcept;
int attributeValidOrRaise(PyObject* name) noexcept;
/// The local name of an attribute without namespace: "xmlns" is refused (it would be written as a declaration).
int unqualifiedAttributeValidOrRaise(const xmlChar* name) noexcept;
/// An attribute name HTML output can write: no blank, quote, "&", "/", "<", ">" or "=".
int htmlAttributeValidOrRaise(PyObject* name) noexcept;
int prefixValidOrRaise(PyObject* name) noexcept;
int uriValidOrRaise(PyObject* uri) noexcept;
/// The URI of a prefixed declaration: uriValidOrRaise, and not empty.
int prefixedUriValidOrRaise(PyObject* uri) noexcept;

// ---- namespaces ------------------------------------------------------------------------------------

/// The URI of the data-binding type annotations, bound to the prefix "py" in the default prefix table.
constexpr char kPyTypeNamespace[] = KRUX_PYTYPE_NAMESPACE;
/// The XML namespace URI.
constexpr char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";

/// _Document operations (table slots 5-7).
PyObject* documentBuildNewPrefix(KruxDocument* doc) noexcept;
xmlNs* documentFindOrBuildNodeNs(KruxDocument* doc, xmlNode* node, const xmlChar* href,
                                 const xmlChar* prefix, int isAttribute) noexcept;
int documentSetNodeNs(KruxDocument* doc, xmlNode* node, const xmlChar* href) noexcept;
/// A declaration of href (with prefix) in marker's own list, an XInclude marker's: nothing searches those lists
/// nor writes them out, and the marker frees them, so a marker whose declaration goes keeps a copy there; made
/// where the list has none yet. nullptr with MemoryError.
xmlNs* declareOnMarker(xmlNode* marker, const xmlChar* href, const xmlChar* prefix) noexcept;
/// A declaration of href already usable at node (for an attribute when isAttribute: one with a prefix), or nullptr.
xmlNs* usableNsByHref(xmlNode* node, const xmlChar* href, bool isAttribute) noexcept;
/// Ahead of node's move below newParent (nullptr: out of the tree), for a use in its subtree of a declaration of
/// href from above node that its new place does not make: declares href on node with the prefix the move would
/// give it there (findOrBuildNs: wanted, else the one registered for href, else a generated one, each unless bound
/// on node or at newParent). nullptr with an exception.
xmlNs* declareForMove(KruxDocument* doc, xmlNode* node, xmlNode* newParent, const xmlChar* href,
                      const xmlChar* wanted) noexcept;
/// documentFindOrBuildNodeNs, also for an XInclude marker (which a move or strip_tags takes along): one in scope at
/// its place, else one of its own (declareOnMarker).
xmlNs* findOrBuildNs(KruxDocument* doc, xmlNode* node, const xmlChar* href, const xmlChar* prefix,
                     bool isAttribute) noexcept;
/// Exported wrapper: a None document raises a bare TypeError.
xmlNs* findOrBuildNodeNsPrefix(KruxDocument* doc, xmlNode* node, const xmlChar* href,
                               const xmlChar* prefix) noexcept;
/// Declares nsmap on node and sets its namespace to nodeUri (bytes or None).
int setNodeNamespaces(xmlNode* node, KruxDocument* doc, PyObject* nodeUri, PyObject* nsmap) noexcept;
/// The two halves of setNodeNamespaces: a list of (prefix, URI) tuples in declaration order (all user
/// code runs here), and declaring them (runs no user code).
PyObject* collectNsmapPairs(PyObject* nsmap) noexcept;
int applyNodeNamespaces(xmlNode* node, KruxDocument* doc, PyObject* nodeUri, PyObject* pairs) noexcept;
/// An element in no namespace must not stand in a non-empty default namespace: after element lost its
/// namespace (or was made without one), its own default declaration gets a prefix or the default is undeclared
/// on it (xmlns=""), moving what below it used that default to a prefixed declaration. 0, or -1 with an error.
int keepUnqualifiedElement(KruxDocument* doc, xmlNode* element) noexcept;
/// Whether element is in no namespace where no default namespace but an empty one is in scope: nothing for
/// keepUnqualifiedElement to do (reads the tree only).
bool unqualifiedElementKept(xmlNode* element) noexcept;
/// The same for a subtree linked into a new place: top and the elements in no namespace nearest to it.
int keepUnqualifiedElementsBelow(KruxDocument* doc, xmlNode* top) noexcept;
/// Ahead of node's move below newParent, before anything moved: the elements in no namespace that would then read
/// a non-empty default declared at or above newParent (node, or those of its subtree nearest to it) are given
/// their undeclaration (xmlns="") now, which reads the same where they stand (the default there is empty), so
/// that the move cannot run out of memory keeping them out of it (keepUnqualifiedElementsBelow then finds them
/// kept). Each one is added to made (when given). 0, or -1 with MemoryError and this call's declarations
/// taken back.
int undeclareDefaultAheadBelow(xmlNode* node, xmlNode* newParent, MadeDeclarations* made) noexcept;
/// Whether the default in scope for newParent's children may be non-empty: below an element in no namespace that
/// declares nothing, or at the top of a document, it is empty (the common case, inline).
inline bool defaultMaySetAt(const xmlNode* newParent) noexcept {
    return newParent && newParent->type == XML_ELEMENT_NODE && (newParent->ns || newParent->nsDef);
}
inline int undeclareDefaultAhead(xmlNode* node, xmlNode* newParent,
                                 MadeDeclarations* made = nullptr) noexcept {
    return defaultMaySetAt(newParent) ? undeclareDefaultAheadBelow(node, newParent, made) : 0;
}
/// New dict prefix -> URI of all declarations in scope at node.
PyObject* buildNsmap(xmlNode* node, KruxDocument* doc = nullptr) noexcept;
/// b"prefix:local" (or b"local") for a QName-like value, declaring the namespace on the element if needed.
PyObject* resolveQNameText(KruxElement* element, PyObject* value) noexcept;
/// The process-wide URI -> prefix registry (borrowed).
PyObject* defaultNamespacePrefixes() noexcept;
/// Items view of the registry as text, in registry order (borrowed).
PyObject* defaultNamespacePrefixItems() noexcept;
/// Module body steps: the prefix registry, isInternalPrefix and register_namespace; the prefix cache.
int initNamespaceRegistry(PyObject* module) noexcept;
int initPrefixCache(PyObject* module) noexcept;

// ---- attributes ------------------------------------------------------------------------------------

/// node's attribute name in href as get() finds it (a DTD default: its declaration), copying nothing that libxml2
/// does not copy to look at the DTD's defaults: nullptr when absent, and then *failed when memory ran out on the
/// way (libxml2 takes a failed copy for no default). No GIL needed.
xmlAttr* lookUpAttribute(xmlNode* node, const xmlChar* name, const xmlChar* href, bool* failed) noexcept;
/// xmlGetNsProp: the value of node's attribute name in href (owned, xmlFree), whole, or nullptr when absent or
/// when memory ran out on the way (nothing raised; libxml2 leaves out what it could not join).
xmlChar* attributeValueCopy(xmlNode* node, const xmlChar* name, const xmlChar* href) noexcept;
/// The value of the attribute attr (owned, xmlFree), whole, or nullptr when memory ran out (nothing raised).
xmlChar* heldAttributeValueCopy(xmlAttr* attr) noexcept;
/// That attribute's value: 1 with *value (owned, xmlFree), 0 when absent, -1 when memory ran out (nothing raised).
int readAttributeValue(xmlNode* node, const xmlChar* name, const xmlChar* href, xmlChar** value) noexcept;
PyObject* attributeValue(xmlNode* node, xmlAttr* attr) noexcept;
/// The value, None when absent; nullptr with MemoryError.
PyObject* attributeValueFromNsName(xmlNode* node, const xmlChar* href, const xmlChar* name) noexcept;
/// The value, defaultValue when absent (nullptr without an exception when that is nullptr); nullptr with an
/// exception otherwise.
PyObject* getNodeAttributeValue(xmlNode* node, PyObject* key, PyObject* defaultValue) noexcept;
PyObject* getAttributeValue(KruxElement* element, PyObject* key, PyObject* defaultValue) noexcept;
/// List of names (1), values (2) or (name, value) pairs (3); the names shared as documentNamespacedName
/// shares them when doc (node's document object) is given.
PyObject* collectAttributes(xmlNode* node, int selector, KruxDocument* doc = nullptr) noexcept;
int setAttributeValue(KruxElement* element, PyObject* key, PyObject* value) noexcept;
int delAttribute(KruxElement* element, PyObject* key) noexcept;
int delAttributeFromNsName(xmlNode* node, const xmlChar* href, const xmlChar* name) noexcept;
/// Attributes of a new element: extra keywords first, then attrib.
int initNodeAttributes(xmlNode* node, KruxDocument* doc, PyObject* attrib, PyObject* extra) noexcept;
/// The two halves of initNodeAttributes: a list of (name, value) tuples (all user code runs here), and
/// applying that list to the node (runs no user code).
PyObject* collectNodeAttributes(PyObject* attrib, PyObject* extra) noexcept;
int applyNodeAttributes(xmlNode* node, KruxDocument* doc, PyObject* pairs) noexcept;
/// Iterator over the (name, value) pairs of attrib in the order they are added: own order for dicts,
/// _Attrib and OrderedDict, sorted for other mappings; nullptr with an exception.
PyObject* iterAttrib(PyObject* attrib) noexcept;
/// True when the document's parser is an HTML parser.
bool documentIsHtml(KruxDocument* doc) noexcept;

}  // namespace krux
