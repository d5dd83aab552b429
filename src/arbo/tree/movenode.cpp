// Moving nodes: linking them into their new place, and repairing what they still point to in the old
// one (namespace declarations, dictionary strings, entity declarations, proxies' documents).
#include "arbo/tree/movenode.h"

#include <libxml/entities.h>
#include <libxml/valid.h>
#include <libxml/xmlstring.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/idrecords.h"
#include "arbo/tree/liveness.h"
#include "arbo/tree/parserlink.h"
#include "arbo/tree/proxy.h"
#include "core/compat_libxml.h"
#include "core/compat_python.h"
#include "core/nodecallbacks.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "arbo/errors/xmlerror.h"
#include "core/treewalk.h"
#include "core/dicthold.h"

namespace krux {

using compat::attrType;
using compat::setAttrType;

namespace msg {
constexpr char kAppendParent[] = "cannot append parent to itself";
constexpr char kAddAncestor[] = "cannot add ancestor as sibling, please break cycle first";
constexpr char kMovedMarker[] = "cannot move an XInclude %s marker (node type %d)";
constexpr char kAmplification[] = "Maximum entity amplification factor exceeded";
}  // namespace msg

namespace {

// ---- node kinds --------------------------------------------------------------------------------------

bool isElementLikeOrXInclude(const xmlNode* node) noexcept {
    return isElementLike(node) || node->type == XML_XINCLUDE_START || node->type == XML_XINCLUDE_END;
}

bool hasAttributes(const xmlNode* node) noexcept {
    return node->type == XML_ELEMENT_NODE || node->type == XML_XINCLUDE_START || node->type == XML_XINCLUDE_END;
}

// ---- namespace cache ----------------------------------------------------------------------------------

struct NsPair {
    xmlNs* found;  // the declaration a node pointed to
    xmlNs* used;   // the declaration to point to instead
};

// What a declaration a node pointed to is replaced by, in the order the replacements were found.
struct NsUse {
    xmlNs* any;       // the first replacement
    xmlNs* prefixed;  // the first replacement with a prefix (what an attribute needs), or nullptr
};

// Replacements for one move, by the declaration replaced (all of them stay allocated while the move runs:
// removed ones wait in RemovedNs), plus the prefixes the moved subtree keeps declaring below its top (and on it
// where the top dropped one of its own): only those can shadow a declaration from outside. Both by hash, so that each node costs the same however many there are.
class NsCache {
public:
    int append(xmlNs* found, xmlNs* used) noexcept {
        NsUse* use = uses_.insert(found, {used, used->prefix ? used : nullptr});
        if (!use) return noMemory();
        if (!use->prefixed && used->prefix) use->prefixed = used;
        return 0;
    }

    xmlNs* lookup(xmlNs* found, bool needPrefix) noexcept {
        NsUse* use = uses_.find(found);
        return !use ? nullptr : needPrefix ? use->prefixed : use->any;
    }

    int notePrefix(const xmlChar* prefix) noexcept { return prefixes_.add(prefix) < 0 ? noMemory() : 0; }

    bool declaresPrefix(const xmlChar* prefix) noexcept { return prefixes_.contains(prefix); }

private:
    static int noMemory() noexcept {
        raiseNoMemory();
        return -1;
    }

    HashMap<const xmlNs*, NsUse, AddressKey<xmlNs>> uses_;  // borrowed keys and values (see above)
    TextSet prefixes_;                                       // borrowed: the moved declarations' own strings
};

// Declarations cut out of the moved nodes; freed when the move succeeded, given back otherwise.
struct RemovedNs {
    xmlNs* head = nullptr;
    ~RemovedNs() {
        if (head) xmlFreeNsList(head);
    }
};

void restoreRemovedNsDeclarations(xmlNode* start, RemovedNs& removed) noexcept {
    if (!removed.head) return;
    xmlNs** tail = &start->nsDef;
    while (*tail) tail = &(*tail)->next;
    *tail = removed.head;
    removed.head = nullptr;
}

xmlNode* owningElement(xmlNode* node) noexcept {
    return node->type == XML_ATTRIBUTE_NODE ? node->parent : node;
}

// ns is in scope at node, i.e. no declaration between them rebinds its prefix.
bool inScope(xmlNode* node, xmlNs* ns) noexcept {
    xmlNode* element = owningElement(node);
    return element && xmlSearchNs(element->doc, element, ns->prefix) == ns;
}

// Points node (an element-like node, an XInclude marker or an attribute) at a declaration in scope in its new place.
int fixCNs(KruxDocument* target, xmlNode* start, xmlNode* node, NsCache& cache) noexcept {
    xmlNs* old = node->ns;
    bool isAttribute = node->type == XML_ATTRIBUTE_NODE;
    xmlNs* ns = cache.lookup(old, isAttribute && old->prefix);
    // a declaration from outside may be hidden by one the moved subtree makes for the same prefix
    auto hidden = [&](xmlNs* candidate) {
        return candidate != old && cache.declaresPrefix(candidate->prefix) && !inScope(node, candidate);
    };
    if (ns && !hidden(ns)) {
        node->ns = ns;
        return 0;
    }
    bool cacheable = !ns;
    if (cacheable) {
        ns = findOrBuildNs(target, start, old->href, old->prefix, isAttribute);
        if (!ns) return -1;
        cacheable = !hidden(ns);
    }
    if (cacheable) {
        if (cache.append(old, ns) < 0) return -1;
    } else {
        // declared right at the element that needs it, which nothing inside the subtree can hide
        ns = findOrBuildNs(target, owningElement(node), old->href, old->prefix, isAttribute);
        if (!ns) return -1;
    }
    node->ns = ns;
    return 0;
}

// After a namespace step that stopped half way: each node still pointing at a declaration that is out of scope
// in its new place (one in the old tree, which may go with it) points at one in scope, declared on the node itself
// where none is, or, with no memory for that, at none. No node is left pointing into the old tree.
void bindOutOfScopeNamespaces(KruxDocument* target, xmlNode* top) noexcept {
    auto bind = [target](xmlNode* node) {
        xmlNs* old = node->ns;
        if (!old || inScope(node, old)) return;
        node->ns = findOrBuildNs(target, owningElement(node), old->href, old->prefix,
                                 node->type == XML_ATTRIBUTE_NODE);
        PyErr_Clear();  // (the move fails with the first error already)
    };
    walkSubtree<kWalkAllNodes>(top, [&](xmlNode* node) {
        if (!hasAttributes(node)) return true;
        bind(node);
        for (xmlAttr* a = node->properties; a; a = a->next) bind(reinterpret_cast<xmlNode*>(a));
        return true;
    });
}

// ---- dictionary strings -------------------------------------------------------------------------------

const xmlChar* reintern(const xmlChar* s, xmlDict* from, xmlDict* to) noexcept {
    if (!s || !from || !xmlDictOwns(from, s)) return s;
    if (to) {
        const xmlChar* interned = xmlDictLookup(to, s, -1);
        return interned ? interned : s;
    }
    // no dictionary in the target: the node owns a private copy from now on
    xmlChar* copy = xmlStrdup(s);
    return copy ? copy : s;
}

// Namespace strings are always freed with xmlFree, so they may never live in a dictionary.
const xmlChar* reinternNsString(const xmlChar* s, xmlDict* from) noexcept {
    if (!s || !from || !xmlDictOwns(from, s)) return s;
    xmlChar* copy = xmlStrdup(s);
    return copy ? copy : s;
}

// Short text content lives inside the node itself and belongs to no dictionary.
bool contentIsInline(xmlNode* node) noexcept {
    return node->content == reinterpret_cast<xmlChar*>(&node->properties);
}

void fixDictContent(xmlNode* node, xmlDict* from, xmlDict* to) noexcept {
    if (node->content && !contentIsInline(node))
        node->content = const_cast<xmlChar*>(reintern(node->content, from, to));
}

// A document without a dictionary gives each node a name of its own (xmlFree'd with it): the name moves into
// to, the node's copy goes. Out of memory the node keeps its copy (libxml2 frees a name to owns not).
const xmlChar* internOwnedName(const xmlChar* s, xmlDict* to) noexcept {
    if (!s || xmlDictOwns(to, s)) return s;
    const xmlChar* interned = xmlDictLookup(to, s, -1);
    if (!interned) return s;
    xmlFree(const_cast<xmlChar*>(s));
    return interned;
}

// Element and attribute names of a subtree that came from a document without a dictionary, interned in to:
// the tag filters of a document with one compare names by address.
void internOwnedNamesInSubtree(xmlNode* top, xmlDict* to) noexcept {
    walkSubtree<kWalkAllNodes>(top, [&](xmlNode* node) {
        if (node->type != XML_ELEMENT_NODE && node->type != XML_XINCLUDE_START) return true;
        for (xmlAttr* a = node->properties; a; a = a->next) a->name = internOwnedName(a->name, to);
        node->name = internOwnedName(node->name, to);
        return true;
    });
}

}  // namespace

namespace {

// Calls f(slot, isNs) for each string field of top's subtree that may lie in a dictionary: names of elements,
// attributes and other nodes, text (of text nodes and attribute values), namespace strings (isNs); the tail
// text after top too when withTail.
template <typename F>
void forEachDictString(xmlNode* top, bool withTail, F&& f) noexcept {
    auto content = [&](xmlNode* node) {
        if (node->content && !contentIsInline(node)) f(&node->content, false);
    };
    walkSubtree<kWalkAllNodes>(top, [&](xmlNode* node) {
        switch (node->type) {
        case XML_ELEMENT_NODE:
        case XML_XINCLUDE_START:
            for (xmlAttr* a = node->properties; a; a = a->next) {
                f(const_cast<xmlChar**>(&a->name), false);
                for (xmlNode* v = a->children; v; v = v->next)
                    if (v->type == XML_TEXT_NODE) content(v);
            }
            for (xmlNs* ns = node->nsDef; ns; ns = ns->next) {
                f(const_cast<xmlChar**>(&ns->href), true);
                f(const_cast<xmlChar**>(&ns->prefix), true);
            }
            f(const_cast<xmlChar**>(&node->name), false);
            break;
        case XML_TEXT_NODE:
            content(node);
            break;
        case XML_COMMENT_NODE:
            break;
        default:
            f(const_cast<xmlChar**>(&node->name), false);
            break;
        }
        return true;
    });
    if (!withTail) return;
    for (xmlNode* t = top->next; t && (isTextNode(t) || isXIncludeMarker(t)); t = t->next)
        if (t->type == XML_TEXT_NODE) content(t);
}

}  // namespace

void fixDictNamesInSubtree(xmlNode* top, xmlDict* from, xmlDict* to) noexcept {
    forEachDictString(top, false, [&](xmlChar** slot, bool isNs) {
        *slot = const_cast<xmlChar*>(isNs ? reinternNsString(*slot, from) : reintern(*slot, from, to));
    });
}

int takeNamesIntoSlow(xmlNode* node, xmlDoc* doc, bool withTail) noexcept {
    xmlDict* from = node->doc->dict;
    xmlDict* to = doc ? doc->dict : nullptr;
    struct Made {
        xmlChar** slot;
        xmlChar* value;  // a copy (owned until placed) or a string of to
        bool copied;
    };
    GrowableArray<Made, 16> made;
    bool failed = false;
    // nothing is placed until every string is there: the source document would free a string of to
    forEachDictString(node, withTail, [&](xmlChar** slot, bool isNs) {
        if (failed || !*slot || !xmlDictOwns(from, *slot)) return;
        bool copy = isNs || !to;
        xmlChar* value = copy ? xmlStrdup(*slot) : const_cast<xmlChar*>(xmlDictLookup(to, *slot, -1));
        if (value && made.push({slot, value, copy})) return;
        if (copy) xmlFree(value);
        failed = true;
    });
    if (failed) {
        for (size_t i = 0; i < made.size(); ++i)
            if (made[i].copied) xmlFree(made[i].value);
        raiseNoMemory();
        return -1;
    }
    for (size_t i = 0; i < made.size(); ++i) *made[i].slot = made[i].value;
    return 0;
}

namespace {

// ---- proxies ------------------------------------------------------------------------------------------

void setProxyDocument(KruxElement* proxy, KruxDocument* target, DeferredRefs& deferred) noexcept {
    if (proxy->document == target) return;
    Py_INCREF(target);
    // out of memory: the old document's reference goes at once rather than leak
    (void)deferred.push(steal(reinterpret_cast<PyObject*>(std::exchange(proxy->document, target))));
}

// (an XInclude start marker was the include element: its proxy stays with it, and moves along as the others)
void fixElementDocument(xmlNode* top, KruxDocument* target, size_t count, DeferredRefs& deferred) noexcept {
    walkSubtree<kWalkAllNodes>(top, [&](xmlNode* node) {
        if (isElementLikeOrXInclude(node) && node->_private) {
            setProxyDocument(static_cast<KruxElement*>(node->_private), target, deferred);
            if (--count == 0) return false;
        }
        return true;
    });
}

// ---- IDs --------------------------------------------------------------------------------------------

// Whether node hangs in its document's tree (not in a detached subtree that only names the document).
bool inDocumentTree(const xmlNode* node) noexcept {
    while (node->parent) node = node->parent;
    return node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE;
}

// The ID attributes of a moved subtree: filed in its document's table while its element is in the document's
// tree (unless another's record holds the key), as the linking operation prepared it, pending while it is not.
void syncIdsOfSubtree(xmlNode* top, bool attached, MovedIds* ids) noexcept {
    if (!top->doc) return;
    if (!attached) pendIdsBelow(top);
    else if (!ids || !ids->finish(top)) fileIdsBelow(top);
}

// Prepares ids for node's move beside or below place; 0, or -1 with MemoryError (nothing changed). The XML
// namespace that a moved xml:id is bound to in its new document is made now too (libxml2 makes a document's on
// its first use), so that a move that files IDs fails for want of memory before anything changed or not at all.
[[gnu::always_inline]] inline int prepareIds(MovedIds& ids, xmlNode* node, xmlNode* place) noexcept {
    if (ids.prepare(node, place) && (!ids.filesXmlIds() || xmlNamespaceFor(place))) return 0;
    raiseNoMemory();
    return -1;
}

}  // namespace

int prepareMovedIds(MovedIds& ids, xmlNode* node, xmlNode* place, bool leaves) noexcept {
    if (ids.prepare(node, place, leaves) && (!ids.filesXmlIds() || xmlNamespaceFor(place))) return 0;
    raiseNoMemory();
    return -1;
}

// ---- declarations nodes read through ------------------------------------------------------------------
//
// Every node reads through declarations of its own document: an element's or attribute's namespace is
// declared on it or on an ancestor, or is the document's own XML namespace (libxml2 keeps one per document,
// in oldNs, for the xml prefix), and a kept entity reference points at the declaration its document makes of
// its name (at none when it makes none). Whatever puts a node into a document binds it to that document's
// declarations: the move code here (setTreeDoc, moveNodeToDocument), and bindToOwnDocument for what libxml2
// builds in a parse's document and links below an element that Python code moved into another one (which also
// keeps an element in no namespace out of a default namespace declared there, as moves do). Nothing
// frees a declaration that a node still reads through (docinfo.clear() expands the references of the tree and
// of the listed detached trees first, and keeps the subset with the document).

namespace {

// kNoUnboundReferences (arbo/tree/docmarks.h) says that the document's tree holds no entity reference that
// points at nothing: set by the walk that binds the references waiting for
// a declaration copied in, which finds none left; taken away wherever such a reference may come into the tree
// (pointAtDeclaration finding no declaration, the walks of a move (setTreeDoc, moveNodeToDocument: a subtree
// cut out comes back with what it holds), a copy's references, noteUnboundReferences for libxml2's copies,
// expansions, XInclude and renames). A document without it (any new one) is walked once when a declaration is
// first copied in.

xmlEntity* declarationOf(const xmlNode* ref) noexcept { return reinterpret_cast<xmlEntity*>(ref->children); }

// Whether ref points at the declaration its own document makes of its name (or at none, as its document).
bool readsOwnDeclaration(const xmlNode* ref) noexcept {
    return declarationOf(ref) == xmlGetDocEntity(ref->doc, ref->name);
}

// An entity reference borrows its declaration as children and the declaration's text as content (as
// libxml2 makes it); both must come from the new document, or they dangle once the old one is freed.
void pointAtDeclaration(xmlNode* ref, xmlDoc* doc) noexcept {
    xmlEntity* decl = xmlGetDocEntity(doc, ref->name);
    ref->children = ref->last = reinterpret_cast<xmlNode*>(decl);
    ref->content = decl ? decl->content : nullptr;
    if (!decl) noteUnboundReferences(doc);
}

// What ref, a reference in an attribute value, reads as through its declaration (nested references expanded
// in the declaration's document) in *value, nullptr for an empty text; -1 when memory ran out.
int referenceText(const xmlNode* ref, xmlChar** value) noexcept {
    *value = nullptr;
    xmlEntity* decl = declarationOf(ref);
    if (!decl) return 0;
    MemoryWatch watch;  // libxml2 gives nullptr alike for an empty text and for a copy it could not make
    *value = decl->children ? xmlNodeListGetString(decl->doc, decl->children, 1) : xmlStrdup(decl->content);
    return *value || !watch.ranOut() ? 0 : -1;
}

// Puts a text node holding what source (an entity reference of an attribute value) reads as in place of ref, a
// reference in attr, whose document is doc. Returns the text node, or NULL when memory ran out (ref stays).
xmlNode* expandReference(xmlAttr* attr, xmlNode* ref, const xmlNode* source, xmlDoc* doc) noexcept {
    xmlChar* value;
    if (referenceText(source, &value) < 0) return nullptr;
    xmlNode* text = xmlNewDocText(doc, value ? value : reinterpret_cast<const xmlChar*>(""));
    if (value) xmlFree(value);
    if (!text) return nullptr;
    text->parent = reinterpret_cast<xmlNode*>(attr);
    text->prev = ref->prev;
    text->next = ref->next;
    if (ref->prev) ref->prev->next = text;
    else attr->children = text;
    if (ref->next) ref->next->prev = text;
    else attr->last = text;
    ref->parent = ref->prev = ref->next = nullptr;
    freeXmlNode(ref);  // a reference's children are its declaration, which stays
    return text;
}

// A reference of an attribute value that leaves its declaration behind becomes the text it reads as: the value
// stays what it was, whatever the new document declares (a declaration libxml2 never parsed a reference to may
// not even be usable: a loop, or no parsed content to read). Predefined entities are everyone's.
bool expandsInOtherDocument(const xmlNode* ref) noexcept {
    xmlEntity* decl = declarationOf(ref);
    return !decl || decl->etype != XML_INTERNAL_PREDEFINED_ENTITY;
}

void bindReference(xmlNode* ref) noexcept {
    if (!readsOwnDeclaration(ref)) pointAtDeclaration(ref, ref->doc);
}

// ref, a reference in attr's value that does not read through its document's declarations, bound to them;
// returns the node in its place now.
xmlNode* bindAttributeReference(xmlAttr* attr, xmlNode* ref) noexcept {
    xmlNode* text = expandsInOtherDocument(ref) ? expandReference(attr, ref, ref, ref->doc) : nullptr;
    if (text) return text;
    pointAtDeclaration(ref, ref->doc);
    return ref;
}

void bindAttributeReferences(xmlAttr* attr) noexcept {
    for (xmlNode* c = attr->children; c; c = c->next)
        if (c->type == XML_ENTITY_REF_NODE && !readsOwnDeclaration(c)) c = bindAttributeReference(attr, c);
}

// The XML namespace of another document in *slot (element's own namespace or one of its attributes') becomes
// element's document's own; -1 when memory ran out making that one (the node is then in no namespace). No
// element declares the xml prefix (libxml2 refuses it), so any declaration of it is some document's.
int bindXmlNamespace(xmlNode* element, xmlNs** slot) noexcept {
    xmlNs* ns = *slot;
    xmlDoc* doc = element->doc;
    if (!ns || !doc || ns == doc->oldNs || !ns->prefix || !xmlStrEqual(ns->prefix, BAD_CAST "xml")) return 0;
    *slot = xmlNamespaceFor(element);  // the document's own, made if it has none yet
    return *slot ? 0 : -1;
}

// The entity references of top's subtree, in content and in attribute values.
void bindReferencesBelow(xmlNode* top) noexcept {
    walkSubtree<kWalkAllNodes>(top, [](xmlNode* node) {
        if (node->type == XML_ENTITY_REF_NODE) bindReference(node);
        if (hasAttributes(node))
            for (xmlAttr* a = node->properties; a; a = a->next) bindAttributeReferences(a);
    });
}

}  // namespace

// ---- detached trees that hold kept references ---------------------------------------------------------
//
// What changes a document's declarations reaches every kept reference its nodes hold: those of its tree by a
// walk, those of the detached trees (cut out of the tree, kept by a proxy) through this list of their tops, which
// holds every such tree that held a kept reference when a node came into it (moveNodeToDocument, which every cut
// and move ends with). docinfo.clear() expands their references as the tree's, and a declaration copied in binds
// those that point at nothing, so that every reader, whether it follows the pointer or looks the name up in the
// document, reads the same. A key is a live node without parent: it leaves the list before its node moves
// (moveNodeToDocument) or is freed (forgetCutTopsBelow, forgetCutTopsOf).

namespace {

PointerTable<xmlNode> gCutTops;  // guarded by the GIL: see above

}  // namespace

void forgetCutTopsBelow(xmlNode* top) noexcept {
    if (!gCutTops.size() || !top->doc || !(top->doc->properties & kListsCutReferences)) return;
    walkSubtree<kWalkAllNodes>(top, [](xmlNode* node) {
        if (isElementLike(node)) gCutTops.erase(node);
    });
}

namespace {

// The tops of doc's listed detached trees, in *tops; false when memory ran out.
bool cutTopsOf(xmlDoc* doc, GrowableArray<xmlNode*>& tops) noexcept {
    if (!gCutTops.size() || !(doc->properties & kListsCutReferences)) return true;
    bool room = true;
    gCutTops.forEach([&](const xmlNode* node) {
        if (room && node->doc == doc) room = tops.push(const_cast<xmlNode*>(node));
    });
    return room;
}

xmlNode* firstOfTops(xmlNode* top) noexcept {
    while (top->prev) top = top->prev;
    return top;
}

}  // namespace

int listCutTree(xmlNode* node) noexcept {
    while (node->parent) node = node->parent;
    if (!node->doc) return 0;
    if (gCutTops.add(node) < 0) return -1;
    node->doc->properties |= kListsCutReferences;
    return 0;
}

void forgetCutTopsOf(xmlDoc* doc) noexcept {
    if (!gCutTops.size() || !(doc->properties & kListsCutReferences)) return;
    GrowableArray<xmlNode*> tops;
    if (cutTopsOf(doc, tops)) {
        for (xmlNode* top : tops) gCutTops.erase(top);
        return;
    }
    for (;;) {  // out of memory: one at a time
        xmlNode* found = nullptr;
        gCutTops.forEach([&](const xmlNode* node) {
            if (!found && node->doc == doc) found = const_cast<xmlNode*>(node);
        });
        if (!found) return;
        gCutTops.erase(found);
    }
}

bool cutTreesOf(xmlDoc* doc, GrowableArray<xmlNode*>& firsts) noexcept {
    if (!cutTopsOf(doc, firsts)) return false;
    for (xmlNode*& top : firsts) top = firstOfTops(top);
    return true;
}

// ---- entity references that join another document -----------------------------------------------------
//
// A kept reference in content that comes into another document (a move, a copy, nodes a parse builds below an
// element moved elsewhere) keeps reading the text it read, and the document is written so that it parses back
// to it:
//  - where the document declares the name the same way (same kind, text and identifiers), it reads through
//    that declaration (given a copy of the parsed tree it read, when no parse of that document made one);
//  - where the document declares no such name, the declaration is copied into the document's internal subset
//    (made for it when there is none, named after the root element), with its parsed tree, whose own
//    references follow this rule in turn; an external entity's copy names the file it was read from;
//  - where the document declares the name otherwise, or one of the names the declaration's text refers to,
//    nested ones included (a copy of the text would read otherwise when parsed again), or where it is the
//    document's own reference, cut out of the tree while docinfo.clear() took the declarations out: the
//    reference gives way to copies of what it read, as docinfo.clear() expands the tree's references. A reference that stays (the node a move or copy starts
//    from, which its caller goes on using), or one that read nothing parsed, reads the document's declaration
//    of the name, or none.
// Predefined entities are everyone's; a reference in an attribute value becomes the text it read as (above).
// Parameter entities need nothing: a reference names a general entity, whose text had its parameter references
// replaced where it was declared.

namespace {

// Nodes the expansions of one move or copy may make: past this, the move fails with the parser's message.
constexpr size_t kExpandedNodesBound = size_t{1} << 20;

const xmlChar* systemIdOf(const xmlEntity* entity) noexcept {
    return entity->URI ? entity->URI : entity->SystemID;
}

bool sameDeclaration(const xmlEntity* a, const xmlEntity* b) noexcept {
    return a->etype == b->etype && xmlStrEqual(a->content, b->content) && xmlStrEqual(a->ExternalID, b->ExternalID) &&
           xmlStrEqual(systemIdOf(a), systemIdOf(b));
}

}  // namespace

// Whether a declaration of another document, with the declarations its text refers to, reads the same in this one.
struct FitVerdict {
    xmlEntity* declaration;
    xmlDoc* doc;
    bool fits;
};

// What binding the references of one move or copy leaves to do once the walk that met them is over.
struct ReferenceBinding {
    GrowableArray<FitVerdict> verdicts;  // (a move or copy meets few names, often many times)
    GrowableArray<xmlNode*> expand;     // references to replace by copies of the tree of the declaration they
                                        // still point at (another document's, alive for the operation)
    GrowableArray<xmlEntity*> filling;  // declarations whose trees are being copied (a loop copies no further)
    size_t made = 0;                    // nodes the expansions made so far
    bool bounded = false;               // made went past kExpandedNodesBound
};

namespace {

xmlNode* copyNodeDeepBinding(xmlNode* top, xmlDoc* doc, ReferenceBinding& binding) noexcept;
void linkLast(xmlNode* parent, xmlNode* node) noexcept;

void truncate(GrowableArray<xmlNode*>& refs, size_t size) noexcept {
    while (refs.size() > size) refs.pop();
}

// Whether doc declares from (another document's declaration) and every declaration its tree reads through, nested
// ones included, the same way or not at all: only then can a copy of it, written and parsed again, read what it
// read. -1 when memory ran out.
int fitsDocument(xmlEntity* from, xmlDoc* doc, ReferenceBinding& binding) noexcept {
    for (const FitVerdict& verdict : binding.verdicts)
        if (verdict.declaration == from && verdict.doc == doc) return verdict.fits;
    GrowableArray<xmlEntity*> seen;  // the declarations met, and (past i) those whose trees are still to look at
    if (!seen.push(from)) return -1;
    bool fits = true;
    auto meet = [&](const xmlNode* ref) {
        xmlEntity* entity = declarationOf(ref);
        if (!entity || entity->etype == XML_INTERNAL_PREDEFINED_ENTITY) return true;
        for (xmlEntity* met : seen)
            if (met == entity) return true;
        return seen.push(entity);
    };
    bool room = true;
    for (size_t i = 0; i < seen.size() && fits && room; ++i) {
        xmlEntity* entity = seen[i];
        xmlEntity* there = xmlGetDocEntity(doc, entity->name);
        if (there && there != entity && !sameDeclaration(there, entity)) fits = false;
        for (xmlNode* c = entity->children; c && fits && room; c = c->next)
            walkSubtree<kWalkAllNodes>(c, [&](xmlNode* node) {
                if (node->type == XML_ENTITY_REF_NODE) room = meet(node);
                if (room && node->type == XML_ELEMENT_NODE)
                    for (xmlAttr* a = node->properties; a && room; a = a->next)
                        for (xmlNode* v = a->children; v && room; v = v->next)
                            if (v->type == XML_ENTITY_REF_NODE) room = meet(v);
                return room;
            });
    }
    if (!room || !binding.verdicts.push({from, doc, fits})) return -1;
    return fits;
}

// Gives into, a declaration of doc without a parsed tree, copies of the tree of from (the same declaration in
// another document). false when memory ran out (into keeps no tree then).
bool copyDeclarationTree(xmlEntity* into, xmlEntity* from, xmlDoc* doc, ReferenceBinding& binding) noexcept {
    if (into->children || !from->children) return true;
    for (xmlEntity* filling : binding.filling)
        if (filling == into) return true;
    if (!binding.filling.push(into)) return false;
    auto* holder = reinterpret_cast<xmlNode*>(into);
    bool done = true;
    for (xmlNode* c = from->children; c && done; c = c->next) {
        xmlNode* part = copyNodeDeepBinding(c, doc, binding);
        if (part) linkLast(holder, part);
        done = part != nullptr;
    }
    binding.filling.pop();
    if (!done) {
        // (no reference of the copies waits for an expansion: their trees are cut out of the list below)
        for (xmlNode* c = into->children; c; c = c->next) forgetIdsBelow(c);
        freeXmlNodeList(into->children);
        into->children = into->last = nullptr;
        return false;
    }
    into->owner = 1;  // freed with the declaration
    into->checked = from->checked;
    return true;
}

// Points the references to made's name in doc's tree and its listed detached trees that point at nothing (made
// while doc declared no such entity: an Entity() of an undeclared name, say) at made, a declaration just added to
// doc, as a parse of the written tree has them.
// Walks the tree only while it may hold such references: the walk notes when none is left, and what may bring
// one in takes the note away (kNoUnboundReferences), so that declarations copied in one by one cost the tree
// one walk, not one each.
void bindWaitingReferences(xmlDoc* doc, xmlEntity* made) noexcept {
    if (doc->properties & kNoUnboundReferences) return;
    size_t unbound = 0;  // references left pointing at nothing
    auto bind = [made, &unbound](xmlNode* node) {
        if (node->type != XML_ENTITY_REF_NODE || node->children) return;
        if (!xmlStrEqual(node->name, made->name)) {
            ++unbound;
            return;
        }
        node->children = node->last = reinterpret_cast<xmlNode*>(made);
        node->content = made->content;
    };
    auto visit = [&bind](xmlNode* node) {
        bind(node);
        if (node->type == XML_ELEMENT_NODE)
            for (xmlAttr* a = node->properties; a; a = a->next)
                for (xmlNode* v = a->children; v; v = v->next) bind(v);
    };
    walkSubtree<kWalkAllNodes>(reinterpret_cast<xmlNode*>(doc), visit);
    GrowableArray<xmlNode*> tops;
    bool listed = cutTopsOf(doc, tops);
    for (xmlNode* top : tops)
        for (xmlNode* s = firstOfTops(top); s; s = s->next) walkSubtree<kWalkAllNodes>(s, visit);
    if (!unbound && listed) doc->properties |= kNoUnboundReferences;
}

// Copies from (another document's declaration of ref's name) into the internal subset of doc (ref's document),
// made when there is none. 1 done, -1 when memory ran out.
int copyDeclaration(xmlNode* ref, xmlEntity* from, ReferenceBinding& binding) noexcept {
    xmlDoc* doc = ref->doc;
    MemoryWatch watch;
    if (!doc->intSubset) {
        const xmlNode* named = xmlDocGetRootElement(doc);
        for (const xmlNode* n = ref->parent; !named && n && n->type == XML_ELEMENT_NODE; n = n->parent)
            if (!n->parent || n->parent->type != XML_ELEMENT_NODE) named = n;
        // a reference without an element around it (a copy of a reference alone) keeps its declaration in a
        // subset without a name, which no output writes (an element's output writes no subset either)
        xmlChar* name = nullptr;  // the qualified name the root is written with
        if (named && !(name = xmlBuildQName(named->name, named->ns ? named->ns->prefix : nullptr, nullptr, 0)))
            return -1;
        xmlDtd* made = xmlCreateIntSubset(doc, name, nullptr, nullptr);
        if (named && name != named->name) xmlFree(name);
        if (!made) return -1;
    }
    const xmlChar* system = systemIdOf(from);
    xmlEntity* made = xmlAddDocEntity(doc, from->name, from->etype, from->ExternalID, system, from->content);
    if (!made || watch.ranOut()) return -1;
    if (system && !made->URI && !(made->URI = xmlStrdup(system))) return -1;
    bindWaitingReferences(doc, made);
    return copyDeclarationTree(made, from, doc, binding) ? 1 : -1;
}

// Binds ref, a reference in content that reads through from (a declaration of another document, or of a subset
// its document no longer has) to its document by the rule above, or leaves it in binding.expand. -1 when memory
// ran out (ref still points at from).
int bindJoiningReference(xmlNode* ref, xmlEntity* from, ReferenceBinding& binding) noexcept {
    xmlDoc* doc = ref->doc;
    if (!from || from->etype == XML_INTERNAL_PREDEFINED_ENTITY || !doc) {
        pointAtDeclaration(ref, doc);
        return 0;
    }
    xmlEntity* there = xmlGetDocEntity(doc, ref->name);
    if (there == from) return 0;
    int fits = from->doc == doc ? 0 : fitsDocument(from, doc, binding);
    if (fits < 0) return -1;
    if (fits && there) {
        if (!copyDeclarationTree(there, from, doc, binding)) return -1;
        pointAtDeclaration(ref, doc);
        return 0;
    }
    if (fits) {
        int copied = copyDeclaration(ref, from, binding);
        if (copied < 0) return -1;
        if (copied > 0) {
            pointAtDeclaration(ref, doc);
            return 0;
        }
    }
    if (!from->children) {  // nothing parsed to copy
        pointAtDeclaration(ref, doc);
        return 0;
    }
    ref->children = ref->last = reinterpret_cast<xmlNode*>(from);  // (a copy points at doc's declaration)
    ref->content = from->content;
    return binding.expand.push(ref) ? 0 : -1;
}

// Joins the text nodes from first up to stop (excluded), as a parse of the written tree has them.
void mergeTextRun(xmlNode* first, xmlNode* stop) noexcept {
    for (xmlNode* n = first; n && n != stop;) {
        xmlNode* next = n->next;
        if (n->type == XML_TEXT_NODE && next && next != stop && next->type == XML_TEXT_NODE && n->name == next->name &&
            xmlTextMerge(n, next))
            continue;  // (merging frees the second node; n takes in the one after it next)
        n = next;
    }
}

// Replaces each reference binding.expand holds by copies of its declaration's tree, nested references bound in
// turn. Those that must stay (keep, the node the operation started from; an unlinked copy) and, after a failure,
// all that are left read the document's declaration of their name instead. -1 when memory ran out or the
// expansions outgrew their bound (binding.bounded), with an exception when raising (else callable without the
// GIL: in a copy, which no proxy holds).
int expandPending(ReferenceBinding& binding, const xmlNode* keep, bool raising) noexcept {
    bool failed = false;
    while (!binding.expand.empty()) {
        xmlNode* ref = binding.expand.back();
        binding.expand.pop();
        xmlDoc* doc = ref->doc;
        xmlNode* parent = ref->parent;
        if (failed || ref == keep || !parent) {
            pointAtDeclaration(ref, doc);
            continue;
        }
        auto* from = declarationOf(ref);
        xmlNode* before = ref->prev;
        xmlNode* after = ref->next;
        xmlNode* first = nullptr;
        for (xmlNode* c = from->children; c; c = c->next) {
            xmlNode* part = copyNodeDeepBinding(c, doc, binding);
            if (!part) {
                failed = true;
                break;
            }
            walkSubtree<kWalkAllNodes>(part, [&](xmlNode*) { ++binding.made; });
            part->next = nullptr;
            part->parent = parent;
            part->prev = ref->prev;
            part->next = ref;
            if (ref->prev) ref->prev->next = part;
            else parent->children = part;
            ref->prev = part;
            if (!first) first = part;
            if (binding.made > kExpandedNodesBound) {
                binding.bounded = failed = true;
                break;
            }
        }
        if (failed) {  // the copies made so far stay, and so does the reference after them
            pointAtDeclaration(ref, doc);
            continue;
        }
        xmlUnlinkNode(ref);
        pointAtDeclaration(ref, doc);
        if (!raising) freeXmlNode(ref);  // (a reference's children are its declaration, which stays)
        else freeUnreferencedSubtree(ref);  // one that a proxy holds stays, cut out
        for (xmlNode* c = first; c && c != after; c = c->next) fileIdsBelow(c);
        mergeTextRun(before ? before : parent->children, after ? after->next : nullptr);
    }
    if (!failed) return 0;
    if (!raising) return -1;
    if (binding.bounded) raiseKruxError(errorsState.kruxError, msg::kAmplification);
    else raiseNoMemory();
    return -1;
}

// The references of top's subtree that do not read through their document's declarations bound to it by the rule
// above (keep, when given, stays); those in attribute values become the text they read as. -1 with an exception
// (all are bound then, some by name).
int bindJoiningReferencesBelow(xmlNode* top, const xmlNode* keep) noexcept {
    ReferenceBinding binding;
    int rc = 0;
    walkSubtree<kWalkAllNodes>(top, [&](xmlNode* node) {
        if (node->type == XML_ENTITY_REF_NODE && !readsOwnDeclaration(node) &&
            bindJoiningReference(node, declarationOf(node), binding) < 0) {
            rc = -1;
            return false;
        }
        if (hasAttributes(node))
            for (xmlAttr* a = node->properties; a; a = a->next) bindAttributeReferences(a);
        return true;
    });
    if (rc < 0) {
        truncate(binding.expand, 0);
        bindReferencesBelow(top);
        raiseNoMemory();
        return -1;
    }
    return expandPending(binding, keep, true);
}

}  // namespace

int bindReferencesCopiedByName(xmlDoc* doc, xmlDoc* source, CopyFailure* failure) noexcept {
    *failure = CopyFailure::kNoMemory;
    if (!doc || !source || (!source->intSubset && !source->extSubset)) return 0;
    ReferenceBinding binding;
    bool failed = false;
    for (xmlNode* child = doc->children; child && !failed; child = child->next) {
        if (child->type == XML_DTD_NODE) continue;
        walkSubtree<kWalkAllNodes>(child, [&](xmlNode* node) {
            if (node->type != XML_ENTITY_REF_NODE || declarationOf(node)) return true;
            xmlEntity* from = xmlGetDocEntity(source, node->name);
            if (from && bindJoiningReference(node, from, binding) < 0) {
                pointAtDeclaration(node, doc);
                failed = true;
            }
            return !failed;
        });
    }
    if (failed) {
        // nothing may point at source's declarations once the call returns
        for (xmlNode* ref : binding.expand) pointAtDeclaration(ref, doc);
        return -1;
    }
    if (expandPending(binding, nullptr, false) == 0) return 0;
    if (binding.bounded) *failure = CopyFailure::kBounded;
    return -1;
}

int bindReferencesCopiedFrom(xmlNode* top, xmlDoc* source, CopyFailure* failure) noexcept {
    *failure = CopyFailure::kNoMemory;
    if (!top->doc || !source || source == top->doc || (!source->intSubset && !source->extSubset)) return 0;
    ReferenceBinding binding;
    bool failed = false;
    // each reference read source's declaration of its name, whatever its copy was given
    auto readSource = [source](xmlNode* ref) {
        xmlEntity* from = xmlGetDocEntity(source, ref->name);
        if (!from || from->etype == XML_INTERNAL_PREDEFINED_ENTITY) return false;
        ref->children = ref->last = reinterpret_cast<xmlNode*>(from);
        ref->content = from->content;
        return true;
    };
    walkSubtree<kWalkAllNodes>(top, [&](xmlNode* node) {
        if (hasAttributes(node))
            for (xmlAttr* a = node->properties; a; a = a->next)
                for (xmlNode* c = a->children; c; c = c->next)
                    if (c->type == XML_ENTITY_REF_NODE && readSource(c)) c = bindAttributeReference(a, c);
        if (node->type == XML_ENTITY_REF_NODE && readSource(node) &&
            bindJoiningReference(node, declarationOf(node), binding) < 0) {
            pointAtDeclaration(node, node->doc);
            failed = true;
        }
        return !failed;
    });
    if (failed) {
        // nothing may point at source's declarations once source goes: what was not reached reads by name
        for (xmlNode* ref : binding.expand) pointAtDeclaration(ref, ref->doc);
        bindReferencesBelow(top);
        return -1;
    }
    if (expandPending(binding, nullptr, false) == 0) return 0;
    if (binding.bounded) *failure = CopyFailure::kBounded;
    bindReferencesBelow(top);
    return -1;
}

void noteUnboundReferences(xmlDoc* doc) noexcept {
    if (doc) doc->properties &= ~kNoUnboundReferences;
}

int bindToOwnDocument(KruxDocument* document, xmlNode* top, TopNode mode) noexcept {
    noteUnboundReferences(top->doc);  // (what the parse built reads its declarations by name)
    if (mode == TopNode::kLastHandedOver && top->type == XML_ENTITY_REF_NODE && top->parent && !top->next) {
        xmlNode* parent = top->parent;
        xmlNode* before = top->prev;  // stays: text that the copies in top's place begin with joins it
        if (bindJoiningReferencesBelow(top, nullptr) < 0) return -1;
        // what stands in top's place runs from after before to the end of parent's children
        for (xmlNode* n = before ? before->next : parent->children; n; n = n->next)
            if (keepUnqualifiedElementsBelow(document, n) < 0) return -1;
        return 0;
    }
    if (bindJoiningReferencesBelow(top, top) < 0) return -1;
    int rc = 0;
    walkSubtree<kWalkAllNodes>(top, [&](xmlNode* node) {
        if (!hasAttributes(node)) return;
        if (bindXmlNamespace(node, &node->ns) < 0) rc = -1;
        for (xmlAttr* a = node->properties; a; a = a->next)
            if (bindXmlNamespace(node, &a->ns) < 0) rc = -1;
    });
    if (rc < 0) {
        raiseNoMemory();
        return -1;
    }
    // an element in no namespace may stand below a default namespace declared in its new document
    return keepUnqualifiedElementsBelow(document, top);
}

void setTreeDoc(xmlNode* top, xmlDoc* doc) noexcept {
    // the old document's ID table must not keep pointing at these attributes
    if (top->doc && top->doc != doc) forgetIdsBelow(top);
    walkSubtree<kWalkAllNodes>(top, [&](xmlNode* node) {
        if (hasAttributes(node)) {
            for (xmlAttr* a = node->properties; a; a = a->next) {
                // whether the new document counts an ID is for its declarations to say
                if ((attrType(a) == XML_ATTRIBUTE_ID || attrType(a) == kPendingId) && node->doc && node->doc != doc) {
                    if (xmlIsID(doc, node, a) != 1) setAttrType(a, static_cast<xmlAttributeType>(0));
                    else noteTookIds(doc);
                }
                a->doc = doc;
                for (xmlNode* c = a->children; c; c = c->next) {
                    c->doc = doc;
                    if (c->type == XML_ENTITY_REF_NODE && !readsOwnDeclaration(c)) c = bindAttributeReference(a, c);
                    if (c->type == XML_ENTITY_REF_NODE && !c->children) noteUnboundReferences(doc);
                }
            }
        }
        node->doc = doc;
        if (node->type == XML_ENTITY_REF_NODE && !node->children) noteUnboundReferences(doc);
        // a reference in content keeps its declaration until the move binds it (bindJoiningReference)
        return true;
    });
}

// ---- allocations made ahead of a move ---------------------------------------------------------------------

namespace {

// Whether ns is declared on an element of the chain from node up.
bool declaredAtOrAbove(const xmlNode* node, const xmlNs* ns) noexcept {
    for (; node && node->type == XML_ELEMENT_NODE; node = node->parent)
        for (const xmlNs* d = node->nsDef; d; d = d->next)
            if (d == ns) return true;
    return false;
}

bool declaresPrefixOn(const xmlNode* node, const xmlChar* prefix) noexcept {
    for (const xmlNs* d = node->nsDef; d; d = d->next)
        if (d->prefix ? prefix && xmlStrEqual(d->prefix, prefix) : !prefix) return true;
    return false;
}

}  // namespace

void MovePreparation::undo() noexcept {
    for (size_t i = made_.size(); i-- > 0;) dropDeclaration(made_[i].owner, made_[i].ns);
    made_.clear();
}

int MovePreparation::prepare(xmlNode* node, xmlNode* newParent, KruxDocument* into) noexcept {
    if (node->type != XML_ELEMENT_NODE) return 0;
    // the names: interned in the new document's dictionary now, the move then finds them there
    xmlDict* from = node->doc ? node->doc->dict : nullptr;
    xmlDict* to = into->xmlDocument ? into->xmlDocument->dict : nullptr;
    bool failed = false;
    if (from && to && from != to)
        forEachDictString(node, true, [&](xmlChar** slot, bool isNs) {
            if (!failed && *slot && !isNs && xmlDictOwns(from, *slot) && !xmlDictLookup(to, *slot, -1)) failed = true;
        });
    if (!failed) return declare(node, newParent, into);
    undo();
    raiseNoMemory();
    return -1;
}

int MovePreparation::declareSlow(xmlNode* node, xmlNode* newParent, KruxDocument* into) noexcept {
    if (undeclareDefaultAhead(node, newParent, &made_) < 0 || declareFromAbove(node, newParent, into) < 0) {
        undo();
        return -1;
    }
    return 0;
}

namespace {

// Whether the move of node below newParent finds every declaration from above node in scope there: the nearest
// element above node that declares any is newParent or above it, and none between declares any (nothing is
// hidden). The usual move within a document whose declarations all stand at its top needs no walk.
bool scopeAboveKept(const xmlNode* node, const xmlNode* newParent) noexcept {
    const xmlNode* above = node->parent;
    while (above && above->type == XML_ELEMENT_NODE && !above->nsDef) above = above->parent;
    if (!above || above->type != XML_ELEMENT_NODE) return true;
    for (const xmlNode* x = newParent; x && x->type == XML_ELEMENT_NODE; x = x->parent) {
        if (x == above) return true;
        if (x->nsDef) return false;
    }
    return false;
}

// A declaration of href that the move of node below newParent finds usable there without making one (findOrBuildNs
// from node: node's own, then one in scope at newParent that none of node's hides), or nullptr.
xmlNs* usableOnceMoved(xmlNode* node, xmlNode* newParent, const xmlChar* href, bool isAttribute) noexcept {
    for (xmlNs* d = node->nsDef; d; d = d->next)
        if (d->href && xmlStrEqual(d->href, href) && (d->prefix || !isAttribute)) return d;
    xmlNs* found = newParent ? usableNsByHref(newParent, href, isAttribute) : nullptr;
    return found && !declaresPrefixOn(node, found->prefix) ? found : nullptr;
}

}  // namespace

namespace {
// The elements of a subtree, its top (an element) first: only they use declarations.
constexpr WalkPolicy kWalkElementsOnly{.visits = WalkNodes::kElements, .enterElementsOnly = true};
}  // namespace

int MovePreparation::declareFromAbove(xmlNode* node, xmlNode* newParent, KruxDocument* into) noexcept {
    if (scopeAboveKept(node, newParent)) return 0;
    // a removed subtree that no proxy holds is freed: nothing reads its declarations
    if (!newParent && !node->_private && subtreeHasNoProxies(node)) return 0;
    // the declarations looked at already (each is one of the subtree's own or one from above): the first few in
    // a list, the usual subtree's all, the rest by hash
    GrowableArray<const xmlNs*, 8> few;
    PointerTable<xmlNs> more;
    auto firstLook = [&](const xmlNs* ns) {
        for (const xmlNs* s : few)
            if (s == ns) return 0;
        if (few.size() < 8) return few.push(ns) ? 1 : -1;
        return more.add(ns);
    };
    bool failed = false;
    // in the order the move meets the uses (moveNodeToDocument), so that node declares what it would, in its order
    auto declare = [&](xmlNs* ns, bool isAttribute) {
        if (failed || !ns || !ns->href || (ns->prefix && xmlStrEqual(ns->prefix, BAD_CAST "xml"))) return;
        int first = firstLook(ns);
        if (first <= 0) {
            failed = first < 0;
            return;
        }
        // (one of the subtree's own, which none above it is, or one from above that node's parent does not make
        // either: left to the move; one made here nothing points at yet)
        if (!declaredAtOrAbove(node->parent, ns)) return;
        if (usableOnceMoved(node, newParent, ns->href, isAttribute)) return;
        // the same prefix where it is free there; else (a default, or a prefix bound otherwise there) the one the
        // move would choose
        bool samePrefix = ns->prefix && !declaresPrefixOn(node, ns->prefix) &&
                          !(newParent && xmlSearchNs(newParent->doc, newParent, ns->prefix));
        xmlNs* made = samePrefix ? newNamespace(node, ns->href, ns->prefix)
                                 : declareForMove(into, node, newParent, ns->href, ns->prefix);
        if (made && made_.push({node, made})) return;
        if (made) dropDeclaration(node, made);
        failed = true;
    };
    walkSubtree<kWalkElementsOnly>(node, [&](xmlNode* cur) {
        declare(cur->ns, false);
        for (xmlAttr* a = cur->properties; a; a = a->next) declare(a->ns, true);
        return !failed;
    });
    if (!failed) return 0;
    if (!PyErr_Occurred()) raiseNoMemory();
    return -1;
}

// ---- moving -------------------------------------------------------------------------------------------

namespace {

// The declarations of cur (top: the moved node) in its new place: those the new surroundings already make are
// dropped (into removed), those kept are noted in cache. The top's own prefixes hide nothing found from it: only a
// declaration found above it, for one of its own dropped, may be hidden by another of its own, and they are
// noted then. 0, or -1 with MemoryError.
[[gnu::noinline]] int takeDeclarations(xmlNode* cur, bool top, NsCache& cache, RemovedNs& removed) noexcept {
    xmlNs** link = &cur->nsDef;
    while (xmlNs* decl = *link) {
        xmlNs* found = cur->parent ? xmlSearchNsByHref(cur->doc, cur->parent, decl->href) : nullptr;
        if (found && found != decl) {
            if (cache.append(decl, found) < 0) return -1;
            *link = decl->next;
            decl->next = removed.head;
            removed.head = decl;
        } else {
            if (cache.append(decl, decl) < 0 || (!top && cache.notePrefix(decl->prefix) < 0)) return -1;
            link = &decl->next;
        }
    }
    if (top && removed.head)
        for (xmlNs* decl = cur->nsDef; decl; decl = decl->next)
            if (cache.notePrefix(decl->prefix) < 0) return -1;
    return 0;
}

}  // namespace


int moveNodeToDocument(KruxDocument* target, xmlDoc* source, xmlNode* node, DeferredRefs& deferred,
                       MovedIds* ids) noexcept {
    if (!isElementLikeOrXInclude(node)) return 0;
    if (gCutTops.size()) gCutTops.erase(node);  // (listed again below while it stays the top of a detached tree)
    bool sawReference = false;  // a kept reference in content or in an attribute value
    size_t proxies = 0;
    NsCache cache;
    RemovedNs removed;
    int rc = 0;
    bool sawUnqualified = false;
    bool sawId = false;
    // a subtree that comes (back) into a document's tree: its document's declarations say which attributes
    // are IDs, whatever they were outside (in a document that collects IDs: one with a table)
    bool attached = inDocumentTree(node);
    bool typed = attached && (ids && ids->files() ? ids->typesDeclared() : collectsIds(node->doc));
    // references in attribute values matter to a subtree out of the tree (listed with them) and to a document
    // noted to hold no unbound one (the subtree's, as every node's of it), not to the attached trees of most
    bool valueReferences = !attached || !node->doc || (node->doc->properties & kNoUnboundReferences);
    // (the subtree's attributes are all its document's now)
    bool idsPossible = typed || mayHoldIds(node->doc);
    // the proxies now keep the node's new tree alive (see liveness.h)
    uint64_t anchor = livenessAnchorOf(node);
    ReferenceBinding binding;
    walkSubtree<kWalkAllNodes>(node, [&](xmlNode* cur) {
        if (!isElementLikeOrXInclude(cur)) return true;
        livenessMoveNode(cur, anchor);
        if (cur->_private) ++proxies;
        if (cur->type == XML_ENTITY_REF_NODE) sawReference = true;
        if (cur->type == XML_ENTITY_REF_NODE && !readsOwnDeclaration(cur) &&
            bindJoiningReference(cur, declarationOf(cur), binding) < 0) {
            raiseNoMemory();
            rc = -1;
            return false;
        }
        // (a subtree cut out of this document's tree comes back with what it holds)
        if (cur->type == XML_ENTITY_REF_NODE && !cur->children) noteUnboundReferences(cur->doc);
        // within one document, only attribute values of a subtree cut out while docinfo.clear() ran can read
        // declarations it no longer has
        if (target->retiredSubsets && hasAttributes(cur))
            for (xmlAttr* a = cur->properties; a; a = a->next) bindAttributeReferences(a);
        if (cur->type == XML_ELEMENT_NODE && !cur->ns) sawUnqualified = true;
        if (!hasAttributes(cur)) return true;
        if (cur->nsDef && takeDeclarations(cur, cur == node, cache, removed) < 0) {
            rc = -1;
            return false;
        }
        if (cur->ns && fixCNs(target, node, cur, cache) < 0) {
            rc = -1;
            return false;
        }
        for (xmlAttr* a = cur->properties; a; a = a->next) {
            if (idsPossible) {
                if (typed && attrType(a) != XML_ATTRIBUTE_ID && attrType(a) != kPendingId && isIdIn(cur->doc, cur, a))
                    setAttrType(a, XML_ATTRIBUTE_ID);
                if (attrType(a) == XML_ATTRIBUTE_ID || attrType(a) == kPendingId) sawId = true;
            }
            for (const xmlNode* v = valueReferences ? a->children : nullptr; v; v = v->next) {
                if (v->type == XML_ENTITY_REF_NODE) sawReference = true;
                if (v->type == XML_ENTITY_REF_NODE && !v->children) noteUnboundReferences(cur->doc);
            }
            if (a->ns && fixCNs(target, node, reinterpret_cast<xmlNode*>(a), cache) < 0) {
                rc = -1;
                return false;
            }
        }
        return true;
    });
    Ref<> failure;  // why the walk stopped half way: the move still completes, then fails with it
    if (rc < 0) {
        proxies = SIZE_MAX;  // (counted only up to where the walk stopped: every proxy below is re-homed)
        failure = steal(compat::fetchRaised());
        restoreRemovedNsDeclarations(node, removed);
        livenessRehome(node);
        bindOutOfScopeNamespaces(target, node);
        truncate(binding.expand, 0);
        bindReferencesBelow(node);  // what the walk did not reach, by name
    }
    xmlDict* from = source ? source->dict : nullptr;
    xmlDict* to = target->xmlDocument->dict;
    if (from != to) {
        if (source && !from) internOwnedNamesInSubtree(node, to);
        fixDictNamesInSubtree(node, from, to);
        // the tail moved along with the node
        for (xmlNode* t = node->next; t && (isTextNode(t) || isXIncludeMarker(t)); t = t->next)
            if (t->type == XML_TEXT_NODE) fixDictContent(t, from, to);
    }
    // (a walk stopped half way may not have seen the IDs below: they are filed all the same)
    if (sawId || rc < 0) syncIdsOfSubtree(node, attached, ids);
    if (proxies == 1 && node->_private)
        setProxyDocument(static_cast<KruxElement*>(node->_private), target, deferred);
    else if (proxies > 0)
        fixElementDocument(node, target, proxies, deferred);
    // (a walk stopped half way may not have met the references)
    if (!attached && (sawReference || rc < 0) && listCutTree(node) < 0 && !failure) {
        raiseNoMemory();
        failure = steal(compat::fetchRaised());
    }
    if (failure) {
        compat::restoreRaised(failure.release());
        return -1;
    }
    // (once the proxies of the subtree are re-homed: one that an expansion cuts out stays in the document)
    if (!binding.expand.empty() && expandPending(binding, node, true) < 0) return -1;
    // an element in no namespace may now stand in a default namespace declared above it
    return sawUnqualified ? keepUnqualifiedElementsBelow(target, node) : 0;
}

int moveNodeToDocument(KruxDocument* target, xmlDoc* source, xmlNode* node) noexcept {
    DeferredRefs deferred;
    return moveNodeToDocument(target, source, node, deferred);
}

int rehomeInPlace(KruxDocument* target, xmlNode* node, DeferredRefs& deferred) noexcept {
    MovedIds ids;
    if (prepareIds(ids, node, node) < 0) return -1;  // (within its own tree: nothing to allocate)
    return moveNodeToDocument(target, node->doc, node, deferred, &ids);
}

bool isAncestorOrSelf(const xmlNode* node, const xmlNode* target) noexcept {
    // an ancestor has children and shares the document of its subtree: most calls need no climb
    if (!node->children || node->doc != target->doc) return node == target;
    for (const xmlNode* n = target; n; n = n->parent)
        if (n == node) return true;
    return false;
}

// ---- linking ------------------------------------------------------------------------------------------

namespace {

// libxml2 sets documents itself when linking, without our ID and entity handling: do it first.
void adoptInto(xmlNode* node, xmlDoc* doc) noexcept {
    if (node->doc != doc) setTreeDoc(node, doc);
}

// Links an unlinked node as the last child of parent.
void linkChild(xmlNode* parent, xmlNode* node) noexcept {
    node->parent = parent;
    node->next = nullptr;
    node->prev = parent->last;
    if (parent->last)
        parent->last->next = node;
    else
        parent->children = node;
    parent->last = node;
    adoptInto(node, parent->doc);  // (within one document: nothing to walk, see moveNodeToDocument)
}

// Cuts the tail run starting at first out of the tree; returns its first text node (chained by next).
xmlNode* detachTail(xmlNode* first) noexcept {
    xmlNode* head = nullptr;
    xmlNode** link = &head;
    while (first && (isTextNode(first) || isXIncludeMarker(first))) {
        xmlNode* next = first->next;
        if (isTextNode(first)) {
            xmlUnlinkNode(first);
            *link = first;
            link = &first->next;
        }
        first = next;
    }
    return head;
}

void attachTail(xmlNode* head, xmlNode* target) noexcept {
    xmlNode* anchor = target;
    while (head) {
        xmlNode* next = head->next;
        head->next = nullptr;
        anchor = xmlAddNextSibling(anchor, head);  // may merge and free head: use what it returns
        head = next;
    }
}

// Ahead of linking node below newParent in into (of which doc is the tree), once its ID records are prepared:
// its declarations there (unless declared: the caller's preparation made them), then, last, the names of doc's
// dictionary (the source document would free those wrongly: nothing may fail after them). 0, or -1 with an
// exception and the trees as they were.
int prepareLink(MovePreparation& ahead, xmlNode* node, xmlNode* newParent, KruxDocument* into, xmlDoc* doc,
                bool declared) noexcept {
    if (!declared && ahead.declare(node, newParent, into) < 0) return -1;
    if (takeNamesInto(node, doc, true) == 0) return 0;
    ahead.undo();
    return -1;
}

}  // namespace

int refuseMovedMarker(const xmlNode* node) noexcept {
    if (!isXIncludeMarker(node)) return 0;
    PyErr_Format(PyExc_AssertionError, msg::kMovedMarker, node->type == XML_XINCLUDE_START ? "start" : "end",
                 static_cast<int>(node->type));
    return -1;
}

int appendChild(KruxElement* parent, KruxElement* child, DeferredRefs& deferred, MovedIds* prepared,
                bool declared) noexcept {
    xmlNode* node = child->node;
    xmlDoc* source = node->doc;
    if (refuseMovedMarker(node) < 0 || refuseNonElement(parent->node) < 0) return -1;
    if (isAncestorOrSelf(node, parent->node)) {
        PyErr_SetString(PyExc_ValueError, msg::kAppendParent);
        return -1;
    }
    MovedIds own;  // (before the node leaves its place: all its filing needs)
    MovedIds& ids = prepared ? *prepared : own;
    MovePreparation ahead;
    if ((!prepared && prepareIds(ids, node, parent->node) < 0) ||
        prepareLink(ahead, node, parent->node, parent->document, parent->node->doc, declared) < 0)
        return -1;
    xmlNode* next = node->next;
    xmlUnlinkNode(node);
    linkChild(parent->node, node);
    moveTailText(next, node);
    return moveNodeToDocument(parent->document, source, node, deferred, &ids);
}

int prependChild(KruxElement* parent, KruxElement* child, DeferredRefs& deferred, MovedIds* prepared,
                 bool declared) noexcept {
    xmlNode* node = child->node;
    xmlDoc* source = node->doc;
    if (refuseMovedMarker(node) < 0 || refuseNonElement(parent->node) < 0) return -1;
    if (isAncestorOrSelf(node, parent->node)) {
        PyErr_SetString(PyExc_ValueError, msg::kAppendParent);
        return -1;
    }
    MovedIds own;
    MovedIds& ids = prepared ? *prepared : own;
    MovePreparation ahead;
    if ((!prepared && prepareIds(ids, node, parent->node) < 0) ||
        prepareLink(ahead, node, parent->node, parent->document, parent->node->doc, declared) < 0)
        return -1;
    xmlNode* next = node->next;
    xmlNode* first = parent->node->children;
    while (first && !isElementLike(first)) first = first->next;
    if (first == node) {
        // already in front: only its tail may have to follow it back from elsewhere
    } else if (first) {
        xmlUnlinkNode(node);
        adoptInto(node, parent->node->doc);
        xmlAddPrevSibling(first, node);
    } else {
        xmlUnlinkNode(node);
        linkChild(parent->node, node);
    }
    moveTailText(next, node);
    return moveNodeToDocument(parent->document, source, node, deferred, &ids);
}

int addSibling(KruxElement* element, KruxElement* sibling, bool asNext, DeferredRefs& deferred) noexcept {
    xmlNode* node = sibling->node;
    xmlNode* self = element->node;
    xmlDoc* source = node->doc;
    if (refuseMovedMarker(node) < 0) return -1;
    if (isAncestorOrSelf(node, self)) {
        if (node == self) return 0;
        PyErr_SetString(PyExc_ValueError, msg::kAddAncestor);
        return -1;
    }
    MovedIds ids;
    MovePreparation ahead;
    if (prepareIds(ids, node, self) < 0 || prepareLink(ahead, node, self->parent, element->document, self->doc, false) < 0)
        return -1;
    xmlNode* next = node->next;
    if (asNext) {
        xmlNode* following = nextElement(self);
        if (following == node) {
            // already the next element: it stays, after this element's tail
        } else if (following) {
            xmlUnlinkNode(node);
            adoptInto(node, self->doc);
            xmlAddPrevSibling(following, node);
        } else {
            xmlNode* last = self;
            while (last->next) last = last->next;
            if (last != node) {
                xmlUnlinkNode(node);
                adoptInto(node, self->doc);
                xmlAddNextSibling(last, node);
            }
        }
    } else if (self->prev != node) {
        xmlUnlinkNode(node);
        adoptInto(node, self->doc);
        xmlAddPrevSibling(self, node);
    }
    moveTailText(next, node);
    return moveNodeToDocument(element->document, source, node, deferred, &ids);
}

int removeNode(KruxDocument* doc, xmlNode* node, DeferredRefs& deferred, bool declared) noexcept {
    // a subtree that no proxy holds is freed once out (nothing can make one for it meanwhile): nobody reads its
    // declarations, so none is made ahead (clearing an element deep in a tree climbs to no declaration per child)
    // (the walk for proxies only where declarations may be needed; then it is the only one)
    MovePreparation ahead;
    int proxied = -1;  // whether a proxy holds a node of the subtree; -1: not looked at
    if (!declared && MovePreparation::mayDeclare(node, nullptr)) {
        proxied = node->_private || !subtreeHasNoProxies(node);
        if (proxied && ahead.declare(node, nullptr, doc) < 0) return -1;
    }
    xmlNode* next = node->next;
    xmlUnlinkNode(node);
    moveTailText(next, node);
    if (proxied == 0 ? freeProxylessCut(node) : freeUnreferencedSubtree(node)) return 0;
    return moveNodeToDocument(doc, node->doc, node, deferred);
}

int replaceNode(KruxDocument* doc, xmlNode* old, xmlNode* value, DeferredRefs& deferred, bool dropOldTail) noexcept {
    if (old == value) return 0;
    if (refuseMovedMarker(value) < 0 || refuseMovedMarker(old) < 0) return -1;
    MovedIds ids;
    // (old leaves the tree: what it needs out of it is made ahead too)
    MovePreparation ahead;
    if (prepareIds(ids, value, old) < 0 || ahead.declare(old, nullptr, doc) < 0 ||
        prepareLink(ahead, value, old->parent, doc, old->doc, false) < 0)
        return -1;
    xmlDoc* source = value->doc;
    // both tails are cut out first: linked side by side, libxml2 would merge them into one text node
    xmlNode* valueTail = detachTail(value->next);
    xmlNode* oldTail = detachTail(old->next);
    xmlUnlinkNode(value);
    adoptInto(value, old->doc);
    xmlReplaceNode(old, value);
    attachTail(valueTail, value);
    attachTail(oldTail, old);
    if (dropOldTail) removeTextSiblings(old->next);
    // old is out of the tree even where value's move completed with a failure: it is freed or becomes a detached
    // tree (its ID records go) all the same, and that failure is the one raised
    int rc = moveNodeToDocument(doc, source, value, deferred, &ids);
    Ref<> failure = steal(rc < 0 ? compat::fetchRaised() : nullptr);
    if (!freeUnreferencedSubtree(old) && moveNodeToDocument(doc, old->doc, old, deferred) < 0) rc = -1;
    if (failure) compat::restoreRaised(failure.release());
    return rc;
}

int insertBefore(KruxDocument* doc, xmlNode* anchor, xmlNode* node, DeferredRefs& deferred, MovedIds* prepared,
                 bool declared) noexcept {
    MovedIds own;
    MovedIds& ids = prepared ? *prepared : own;
    MovePreparation ahead;
    if (refuseMovedMarker(node) < 0 || (!prepared && prepareIds(ids, node, anchor) < 0) ||
        prepareLink(ahead, node, anchor->parent, doc, anchor->doc, declared) < 0)
        return -1;
    xmlDoc* source = node->doc;
    xmlNode* next = node->next;
    if (anchor != node) {
        xmlUnlinkNode(node);
        adoptInto(node, anchor->doc);
        xmlAddPrevSibling(anchor, node);
    }
    moveTailText(next, node);
    return moveNodeToDocument(doc, source, node, deferred, &ids);
}

// ---- copies -------------------------------------------------------------------------------------------

namespace {

// Links node as the last child of parent, without libxml2's merging of adjacent text nodes.
void linkLast(xmlNode* parent, xmlNode* node) noexcept {
    node->parent = parent;
    node->prev = parent->last;
    if (parent->last)
        parent->last->next = node;
    else
        parent->children = node;
    parent->last = node;
}

// What xmlSearchNs finds, without scanning long lists of declarations one by one: an element that declares
// many prefixes (a root that declares thousands, or the top of a copy made under it) has its declarations
// indexed the first time a search passes it, so that each copied element costs the same however many are in
// scope. Lives for one copy: the original stays as it is and the copy's elements stay allocated until the copy
// ends (a failed one is freed after), so no indexed address is freed while the index is asked. Declarations
// are only ever added at the end of a list (libxml2's copy of an attribute adds its own to the top of the
// copy): each question first indexes what was added since.
class CopyScope {
public:
    CopyScope() noexcept = default;
    CopyScope(const CopyScope&) = delete;
    CopyScope& operator=(const CopyScope&) = delete;

    // The declaration of prefix in scope at element, as xmlSearchNs(doc, element, prefix) finds it.
    xmlNs* find(xmlDoc* doc, xmlNode* element, const xmlChar* prefix) noexcept {
        if (prefix && xmlStrEqual(prefix, BAD_CAST "xml")) return xmlSearchNs(doc, element, prefix);
        for (xmlNode* node = element; node; node = node->parent) {
            if (node->type == XML_ENTITY_REF_NODE || node->type == XML_ENTITY_NODE || node->type == XML_ENTITY_DECL)
                return nullptr;
            if (node->type != XML_ELEMENT_NODE) continue;
            if (xmlNs* ns = declaredOn(node, prefix)) return ns;
            if (node != element && node->ns && binds(node->ns, prefix)) return node->ns;
        }
        return nullptr;
    }

    // A new declaration on owner (an element of the copy that does not declare prefix), at the end of its
    // list; nullptr when memory ran out.
    xmlNs* declare(xmlNode* owner, const xmlChar* href, const xmlChar* prefix) noexcept {
        xmlNs** last = lasts_.find(owner);
        if (!last || !catchUp(owner, last)) return newNamespace(owner, href, prefix);  // appended as libxml2 does
        xmlNs* ns = xmlNewNs(nullptr, href, prefix);
        if (!ns) return nullptr;
        // (an index that missed it would have the prefix declared again)
        if ((href && !ns->href) || (prefix && !ns->prefix) || !index_.insert({owner, ns->prefix}, ns)) {
            xmlFreeNs(ns);
            return nullptr;
        }
        (*last)->next = ns;
        *last = ns;
        return ns;
    }

private:
    static constexpr size_t kScanned = 16;  // declarations on one element searched one by one

    struct Key {
        const xmlNode* owner;   // borrowed: the declaring element
        const xmlChar* prefix;  // borrowed: the declaration's own string; nullptr for the default namespace
        bool operator==(const Key&) const noexcept = default;
    };
    struct KeyTraits {
        static size_t hash(const Key& key) noexcept {
            return AddressKey<xmlNode>::hash(key.owner) ^ TextKey::hash(key.prefix ? key.prefix : BAD_CAST "");
        }
        static bool equal(const Key& a, const Key& b) noexcept {
            return a.owner == b.owner &&
                   (a.prefix == b.prefix || (a.prefix && b.prefix && xmlStrEqual(a.prefix, b.prefix)));
        }
    };

    // Whether ns binds prefix as xmlSearchNs takes it (a declaration without a URI binds nothing).
    static bool binds(const xmlNs* ns, const xmlChar* prefix) noexcept {
        return ns->href && (ns->prefix ? prefix && xmlStrEqual(ns->prefix, prefix) : !prefix);
    }

    // The first declaration of element's own that binds prefix, or nullptr.
    xmlNs* declaredOn(xmlNode* element, const xmlChar* prefix) noexcept {
        if (!element->nsDef) return nullptr;
        xmlNs** last = lasts_.find(element);
        if (last && catchUp(element, last)) {
            xmlNs** found = index_.find({element, prefix});
            return found ? *found : nullptr;
        }
        size_t scanned = 0;
        for (xmlNs* ns = element->nsDef; ns; ns = ns->next) {
            if (binds(ns, prefix)) return ns;
            if (++scanned == kScanned && !last && index(element)) return declaredOn(element, prefix);
        }
        return nullptr;
    }

    // Indexes the declarations added to element's list after *last (the last one indexed); false when memory
    // ran out (the list is searched one by one then).
    bool catchUp(xmlNode* element, xmlNs** last) noexcept {
        for (xmlNs* ns = (*last)->next; ns; ns = ns->next) {
            if (ns->href && !index_.insert({element, ns->prefix}, ns)) return false;  // (the first of a prefix stays)
            *last = ns;
        }
        return true;
    }

    // Indexes element's declarations; false when memory ran out (element is searched one by one then).
    bool index(xmlNode* element) noexcept {
        xmlNs* last = nullptr;
        for (xmlNs* ns = element->nsDef; ns; ns = ns->next) {
            if (ns->href && !index_.insert({element, ns->prefix}, ns)) return false;
            last = ns;
        }
        return lasts_.insert(element, last) != nullptr;
    }

    HashMap<Key, xmlNs*, KeyTraits> index_;  // borrowed: declarations by their element and prefix
    HashMap<const xmlNode*, xmlNs*, AddressKey<xmlNode>> lasts_;  // borrowed: indexed elements, the last
                                                                   // declaration indexed of each
};

// Copies node's attributes onto copy (node's copy in doc) as libxml2's copy does, but finds the namespace of
// each attribute in one by scope: an attribute whose prefix is bound in the copy to its namespace gets that
// declaration, any other goes through libxml2's copy (which declares what it needs). libxml2 files the IDs it
// copies; those copied here are typed by the caller (a copy is out of any tree: its IDs are pending). false
// when memory ran out (what was copied stays on copy, which the caller frees).
bool copyAttributes(xmlNode* copy, xmlNode* node, xmlDoc* doc, CopyScope& scope) noexcept {
    xmlAttr* last = nullptr;
    for (xmlAttr* s = node->properties; s; s = s->next) {
        xmlNs* ns = s->ns ? scope.find(doc, copy, s->ns->prefix) : nullptr;
        xmlAttr* a;
        if (!ns || !xmlStrEqual(ns->href, s->ns->href)) {
            a = xmlCopyProp(copy, s);
        } else if ((a = xmlNewDocProp(doc, s->name, nullptr))) {
            a->parent = copy;
            a->ns = ns;
            xmlNode* value = s->children ? xmlDocCopyNodeList(doc, s->children) : nullptr;
            for (xmlNode* c = value; c; c = c->next) {
                c->parent = reinterpret_cast<xmlNode*>(a);
                a->last = c;
            }
            a->children = value;
            if (s->children && !value) {
                freeXmlProp(a);
                a = nullptr;
            }
        }
        if (!a) return false;
        a->prev = last;
        if (last) last->next = a;
        else copy->properties = a;
        last = a;
    }
    return true;
}

// A copy of node in doc without its children, linked as parent's last child (parent may be NULL); its entity
// references in content bound by binding's rule (see bindJoiningReference).
xmlNode* copyOneNode(xmlNode* node, xmlDoc* doc, xmlNode* parent, ReferenceBinding& binding,
                     CopyScope& scope) noexcept {
    if (node->type != XML_ELEMENT_NODE) {
        // no deep children here: entity references keep theirs in the DTD, the rest have none
        xmlNode* copy = copyNodeWhole(node, doc, 1);
        if (copy && parent) linkLast(parent, copy);
        // (within one document too: a reference of a subtree cut out while docinfo.clear() ran, or of such a
        // reference's expansion, reads a declaration the document no longer has)
        if (copy && node->type == XML_ENTITY_REF_NODE && declarationOf(node) != xmlGetDocEntity(doc, node->name) &&
            bindJoiningReference(copy, declarationOf(node), binding) < 0) {
            pointAtDeclaration(copy, doc);
            if (!parent) freeXmlNode(copy);  // a linked copy goes with the whole copy
            return nullptr;
        }
        if (copy && copy->type == XML_ENTITY_REF_NODE && !copy->children) noteUnboundReferences(doc);
        return copy;
    }
    xmlNode* copy = xmlNewDocNode(doc, nullptr, node->name, nullptr);
    if (!copy) return nullptr;
    compat::copyElementLine(copy, node);
    if (parent) linkLast(parent, copy);
    // a linked copy goes with the whole copy on failure, the top one is freed here
    auto fail = [&]() -> xmlNode* {
        if (!parent) {
            forgetIdsBelow(copy);
            freeXmlNode(copy);
        }
        return nullptr;
    };
    if (node->nsDef && !(copy->nsDef = xmlCopyNamespaceList(node->nsDef))) return fail();
    if (node->ns) {
        // as libxml2's own copy does: the prefix in scope in the copy, else a declaration at its top
        xmlNs* ns = scope.find(doc, copy, node->ns->prefix);
        if (!ns) {
            xmlNs* original = scope.find(node->doc, node, node->ns->prefix);
            xmlNode* top = copy;
            while (top->parent) top = top->parent;
            // a namespace that is not even in scope in the original is declared on the copy itself
            ns = original ? scope.declare(top, original->href, original->prefix)
                          : scope.declare(copy, node->ns->href, node->ns->prefix);
            if (!ns) return fail();
        }
        copy->ns = ns;
    }
    if (node->properties) prepareIdTableForCopy(doc, node->doc);
    bool propertiesCopied = copyAttributes(copy, node, doc, scope);
    noteIdTable(doc);  // libxml2 filed the IDs it copied in doc (those before a failure too)
    if (!propertiesCopied) return fail();
    // libxml2 copies references in attribute values as they are, to be read through doc's declarations (within
    // one document, a reference of a subtree cut out while docinfo.clear() ran reads one doc no longer has)
    for (xmlAttr *a = copy->properties, *s = node->properties; a && s; a = a->next, s = s->next) {
        for (xmlNode *c = a->children, *sc = s->children; c && sc; c = c->next, sc = sc->next) {
            if (c->type == XML_ENTITY_REF_NODE && sc->type == XML_ENTITY_REF_NODE && expandsInOtherDocument(sc) &&
                (doc != node->doc || declarationOf(sc) != xmlGetDocEntity(doc, sc->name)))
                if (!(c = expandReference(a, c, sc, doc))) return fail();
            if (c->type == XML_ENTITY_REF_NODE && !c->children) noteUnboundReferences(doc);
        }
    }
    // A copy is out of any tree: libxml2's record of a copied ID (under the original's value expanded) goes,
    // and the copy's attribute is a pending ID where the original is an ID.
    for (xmlAttr *a = copy->properties, *s = node->properties; a && s; a = a->next, s = s->next) {
        if (attrType(a) == XML_ATTRIBUTE_ID) {
            xmlChar* filed = xmlNodeListGetString(s->doc, s->children, 1);
            (void)refileId(a, filed);  // (the copy is out of any tree: its ID is pending)
            xmlFree(filed);
        }
        bool id = attrType(s) == XML_ATTRIBUTE_ID || attrType(s) == kPendingId;
        setAttrType(a, id ? kPendingId : static_cast<xmlAttributeType>(0));
        if (id) noteTookIds(doc);
    }
    return copy;
}

// Copies the subtree below top into topCopy (top's copy) with copyOne(node, parentCopy), which makes one
// node's copy linked under parentCopy, or null on failure (then the whole copy is freed). libxml2's
// recursive copy would overflow the C stack on deep trees: this walk keeps its place in both trees
// through the parent links instead, climbing the copy as many levels as the walk climbs the original.
template <typename CopyOne>
xmlNode* copyChildrenDeep(xmlNode* top, xmlNode* topCopy, CopyOne copyOne) noexcept {
    if (!topCopy || top->type != XML_ELEMENT_NODE) return topCopy;
    constexpr WalkPolicy kCopied{.enterElementsOnly = true};
    xmlNode* dst = topCopy;
    size_t depth = 0;
    // loop invariant: dst is the copy of src, depth levels below topCopy, linked in the copy; what follows
    // src in document order is not copied yet
    for (xmlNode* src = top;;) {
        size_t srcDepth = depth;
        src = walkNext<kCopied>(src, top, true, &depth);
        if (!src) break;
        // src lies one level below the last node copied, or as deep as one of that node's ancestors
        for (size_t level = srcDepth + 1; level > depth; --level) dst = dst->parent;
        xmlNode* copy = copyOne(src, dst);
        if (!copy) {
            forgetIdsBelow(topCopy);
            freeXmlNode(topCopy);  // frees whatever was linked below it
            return nullptr;
        }
        dst = copy;
    }
    return topCopy;
}

}  // namespace

namespace {

// copyNodeDeep, leaving the copy's references that give way to their text in binding (none of them when it
// fails).
xmlNode* copyNodeDeepBinding(xmlNode* top, xmlDoc* doc, ReferenceBinding& binding) noexcept {
    size_t pending = binding.expand.size();
    MemoryWatch watch;  // libxml2's copies of names, attributes and namespaces leave out what they could not copy
    CopyScope scope;
    xmlNode* copy = copyChildrenDeep(top, copyOneNode(top, doc, nullptr, binding, scope),
                                     [doc, &binding, &scope](xmlNode* node, xmlNode* parentCopy) {
                                         return copyOneNode(node, doc, parentCopy, binding, scope);
                                     });
    if (copy && (watch.ranOut() || !copiedWhole(top, copy, false, true))) {
        forgetIdsBelow(copy);
        freeXmlNode(copy);
        copy = nullptr;
    }
    if (!copy) truncate(binding.expand, pending);
    return copy;
}

}  // namespace

PyObject* raiseCopyFailure(CopyFailure failure) noexcept {
    if (failure == CopyFailure::kBounded) {
        raiseKruxError(errorsState.kruxError, msg::kAmplification);
        return nullptr;
    }
    return raiseNoMemory();
}

xmlNode* copyNodeDeep(xmlNode* top, xmlDoc* doc, CopyFailure* failure) noexcept {
    if (failure) *failure = CopyFailure::kNoMemory;
    MadeNodesReportedLater reported;  // no other code's callback while the walk reads top's subtree
    ReferenceBinding binding;
    xmlNode* copy = copyNodeDeepBinding(top, doc, binding);
    // (the expansions' copies have no proxies)
    if (copy && expandPending(binding, copy, false) < 0) {
        if (failure && binding.bounded) *failure = CopyFailure::kBounded;
        forgetIdsBelow(copy);
        freeXmlNode(copy);
        return nullptr;
    }
    reported.report(copy);
    return copy;
}

bool copyEntityTrees(xmlDoc* copy, xmlDtd* original) noexcept {
    auto* entities = static_cast<xmlHashTable*>(copy->intSubset ? copy->intSubset->entities : nullptr);
    if (!entities) return true;
    for (xmlNode* n = original->children; n; n = n->next) {
        if (n->type != XML_ENTITY_DECL || !n->children) continue;
        auto* made = static_cast<xmlEntity*>(xmlHashLookup(entities, n->name));
        if (!made || made->children) continue;
        made->owner = 1;  // freed with the declaration
        made->checked = reinterpret_cast<xmlEntity*>(n)->checked;
        for (xmlNode* c = n->children; c; c = c->next) {
            xmlNode* part = copyNodeDeep(c, copy);
            if (!part) return false;
            linkLast(reinterpret_cast<xmlNode*>(made), part);
        }
    }
    return true;
}

bool copyDocumentChildren(xmlDoc* original, xmlDoc* copy) noexcept {
    MadeNodesReportedLater reported;  // no other code's callback while the loops read original's tree
    auto copySubset = [&]() noexcept -> bool {
        xmlDtd* dtd = copyDtdWhole(original->intSubset);
        if (!dtd) return false;
        xmlSetTreeDoc(reinterpret_cast<xmlNode*>(dtd), copy);
        linkLast(reinterpret_cast<xmlNode*>(copy), reinterpret_cast<xmlNode*>(dtd));
        copy->intSubset = dtd;
        return copyEntityTrees(copy, original->intSubset);
    };
    // a wrapper document refers to its document's subset without holding it: the copy holds it first
    bool held = false;
    for (xmlNode* child = original->children; child && !held; child = child->next)
        held = child == reinterpret_cast<xmlNode*>(original->intSubset);
    if (original->intSubset && !held && !copySubset()) return false;
    for (xmlNode* child = original->children; child; child = child->next) {
        if (child->type == XML_DTD_NODE) {
            if (child == reinterpret_cast<xmlNode*>(original->intSubset) && !copy->intSubset && !copySubset())
                return false;
            continue;
        }
        xmlNode* made = copyNodeDeep(child, copy);
        if (!made) return false;
        linkLast(reinterpret_cast<xmlNode*>(copy), made);
    }
    settleIdTable(copy);  // the copies' IDs, pending until now, under the copied DTD
    reported.report(copy->children, true);
    return true;
}

xmlNode* copyNodeToDoc(xmlNode* node, KruxDocument* doc) noexcept {
    MadeNodesReportedLater reported;  // no other code's callback while node and its tail are read
    CopyFailure failure;
    xmlNode* copy = copyNodeDeep(node, doc->xmlDocument, &failure);
    if (!copy) {
        raiseCopyFailure(failure);
        return nullptr;
    }
    if (copyTail(node->next, copy) < 0) {
        removeTextSiblings(copy->next);
        forgetIdsBelow(copy);
        freeXmlNode(copy);
        return nullptr;
    }
    reported.report(copy, true);
    return copy;
}

PyObject* deepcopyNodeToDocument(KruxDocument* doc, xmlNode* node) noexcept {
    if (assertValidDoc(doc) < 0) return nullptr;
    xmlNode* copy = copyNodeToDoc(node, doc);
    if (!copy) return nullptr;
    PyObject* proxy = elementFactoryKeepOnFailure(doc, copy);
    if (!proxy) freeUnreferencedSubtree(copy);  // nobody can reach the copy
    return proxy;
}

// ---- wrapper documents --------------------------------------------------------------------------------

namespace {

// Calls f(ns) for each declaration on node's ancestors, nearest first, up to the document or a node that
// holds no declarations' scope.
template <typename F>
void forEachAncestorDeclaration(xmlNode* node, F&& f) noexcept {
    for (xmlNode* a = node->parent; a; a = a->parent) {
        xmlNs* decls;
        if (a->type == XML_DOCUMENT_NODE)
            decls = reinterpret_cast<xmlDoc*>(a)->oldNs;
        else if (isElementLikeOrXInclude(a))
            decls = hasAttributes(a) ? a->nsDef : nullptr;
        else
            break;
        for (xmlNs* ns = decls; ns; ns = ns->next) f(ns);
    }
}

bool declaresPrefix(const xmlNs* list, const xmlChar* prefix) noexcept {
    for (const xmlNs* ns = list; ns; ns = ns->next)
        if (xmlStrEqual(ns->prefix, prefix)) return true;
    return false;
}

// Copies of the declarations element sees from its ancestors whose prefixes it does not declare itself, the
// nearest for each prefix, as a list of their own; *failed when memory ran out.
xmlNs* inheritedDeclarations(xmlNode* element, bool* failed) noexcept {
    xmlNs* first = nullptr;
    xmlNs* last = nullptr;
    forEachAncestorDeclaration(element, [&](xmlNs* ns) {
        if (*failed || xmlStrEqual(ns->prefix, BAD_CAST "xml")) return;
        if (declaresPrefix(element->nsDef, ns->prefix) || declaresPrefix(first, ns->prefix)) return;
        xmlNs* copy = newNamespace(nullptr, ns->href, ns->prefix);
        if (!copy) {
            *failed = true;
            return;
        }
        copy->_private = ns;  // what the lend binds back to (see LentElement)
        (last ? last->next : first) = copy;
        last = copy;
    });
    return first;
}

bool isDocumentNode(const xmlNode* node) noexcept {
    return node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE;
}

}  // namespace

xmlDoc* plainFakeRootDoc(xmlDoc* base, xmlNode* node, bool withSiblings) noexcept {
    if (xmlDocGetRootElement(base) == node && (withSiblings || (!node->prev && !node->next))) return base;
    xmlDoc* wrapper = copyDocWhole(base, 0);
    if (!wrapper) {
        raiseNoMemory();
        return nullptr;
    }
    if (parserLink.initDocDict(wrapper) < 0) {
        freeXmlDoc(wrapper);
        return nullptr;
    }
    xmlNode* root = copyNodeWhole(node, wrapper, 2);
    if (!root) {
        freeXmlDoc(wrapper);
        raiseNoMemory();
        return nullptr;
    }
    // the declarations the node sees from its ancestors go on the new root (xmlNewNs refuses duplicates)
    forEachAncestorDeclaration(node, [root](xmlNs* ns) { newNamespace(root, ns->href, ns->prefix); });
    root->prev = root->next = nullptr;
    // only an element's children are its own: an entity reference's is its declaration, the DTD's
    if (node->type == XML_ELEMENT_NODE) {
        root->children = node->children;
        root->last = node->last;
        for (xmlNode* c = root->children; c; c = c->next) c->parent = root;
    }
    wrapper->_private = node;
    livenessWrapperOpened();
    root->parent = reinterpret_cast<xmlNode*>(wrapper);
    wrapper->children = wrapper->last = root;
    return wrapper;
}

void destroyWrapperDocument(xmlDoc* base, xmlDoc* wrapper) noexcept {
    if (!wrapper || wrapper == base) return;
    auto* node = static_cast<xmlNode*>(wrapper->_private);
    xmlNode* root = xmlDocGetRootElement(wrapper);
    if (root && node->type == XML_ELEMENT_NODE) {  // (the children it borrowed)
        for (xmlNode* c = root->children; c; c = c->next) c->parent = node;
        root->children = root->last = nullptr;
    }
    wrapper->_private = nullptr;
    livenessWrapperClosed();
    freeXmlDoc(wrapper);
}

int SubtreeDocument::open(xmlDoc* base, xmlNode* node, LendMode mode, bool subtreeIds,
                          StandInTables* home) noexcept {
    if (!needsWrapperDoc(base, node, true)) {
        doc_ = base;
        return 0;
    }
    // lent already, by code of this thread that runs while that lend is not paused (a finalizer): share it
    xmlNode* parent = node->parent;
    if (mode != LendMode::kInDocument && parent && isDocumentNode(parent) &&
        parent != reinterpret_cast<xmlNode*>(base) && reinterpret_cast<xmlDoc*>(parent)->_private == node) {
        doc_ = reinterpret_cast<xmlDoc*>(parent);
        return 0;
    }
    bool failed = false;
    xmlNs* inherited = hasAttributes(node) ? inheritedDeclarations(node, &failed) : nullptr;
    if (failed) {
        xmlFreeNsList(inherited);
        raiseNoMemory();
        return -1;
    }
    if (mode == LendMode::kInDocument) {
        lend_.lend(base, node, inherited, LentElement::kOwnDocument, subtreeIds ? subtreeIdTable(node, base) : nullptr);
        doc_ = base;
        return 0;
    }
    xmlDoc* wrapper = copyDocWhole(base, 0);
    if (!wrapper) {
        xmlFreeNsList(inherited);
        raiseNoMemory();
        return -1;
    }
    if (parserLink.initDocDict(wrapper) < 0) {
        xmlFreeNsList(inherited);
        freeXmlDoc(wrapper);
        return -1;
    }
    wrapper->_private = node;
    livenessWrapperOpened();
    lend_.lend(wrapper, node, inherited, mode == LendMode::kAddsNodes ? unsigned{LentElement::kRebind} : 0u,
               subtreeIds ? subtreeIdTable(node, wrapper) : nullptr, home);
    wrapper_ = wrapper;
    doc_ = wrapper;
    return 0;
}

void SubtreeDocument::close() noexcept {
    lend_.end();
    if (wrapper_) {
        wrapper_->_private = nullptr;
        livenessWrapperClosed();
        freeXmlDoc(wrapper_);
        wrapper_ = nullptr;
    }
    doc_ = nullptr;
}

// ---- copies that write escaped namespace URIs -----------------------------------------------------------

namespace {

// The declaration of prefix that node sees in its own list or its ancestors' (the ones the wrapper root copies).
xmlNs* declarationInScope(xmlNode* node, const xmlChar* prefix) noexcept {
    for (xmlNode* a = node; a && isElementLikeOrXInclude(a); a = a->parent) {
        if (!hasAttributes(a)) continue;
        for (xmlNs* ns = a->nsDef; ns; ns = ns->next)
            if (prefix ? ns->prefix && xmlStrEqual(ns->prefix, prefix) : !ns->prefix) return ns;
    }
    return nullptr;
}

// libxml2's writers put a declaration's URI between quotes as it is; these characters need escaping there.
bool hrefNeedsEscaping(const xmlChar* href) noexcept {
    return href && std::strpbrk(reinterpret_cast<const char*>(href), "&<>\"\t\n\r") != nullptr;
}

// href escaped as an attribute value: as libxml2 writes attribute values, or as canonical XML does.
xmlChar* escapeHref(const xmlChar* href, bool canonical) noexcept {
    size_t n = std::strlen(reinterpret_cast<const char*>(href));
    if (n > (SIZE_MAX - 1) / 6) return nullptr;
    auto* out = static_cast<xmlChar*>(xmlMalloc(n * 6 + 1));  // "&quot;" is the longest replacement
    if (!out) return nullptr;
    xmlChar* o = out;
    for (const xmlChar* c = href; *c; ++c) {
        const char* r = nullptr;
        switch (*c) {
            case '&': r = "&amp;"; break;
            case '<': r = "&lt;"; break;
            case '>': r = canonical ? nullptr : "&gt;"; break;
            case '"': r = "&quot;"; break;
            case '\t': r = canonical ? "&#x9;" : "&#9;"; break;
            case '\n': r = canonical ? "&#xA;" : "&#10;"; break;
            case '\r': r = canonical ? "&#xD;" : "&#13;"; break;
            default: break;
        }
        if (!r) {
            *o++ = *c;
            continue;
        }
        size_t len = std::strlen(r);
        std::memcpy(o, r, len);
        o += len;
    }
    *o = 0;
    return out;
}

// Every declaration of the subtree and of node's ancestors (the originals), each with its copy once made.
class NsCopyTable {
public:
    NsCopyTable() noexcept = default;
    NsCopyTable(const NsCopyTable&) = delete;
    NsCopyTable& operator=(const NsCopyTable&) = delete;
    ~NsCopyTable() { xmlFree(pairs_); }

    bool collect(xmlNode* top) noexcept {
        size_t n = 0;
        forEachDeclaration(top, [&](xmlNs*) { ++n; });
        if (!n) return true;
        if (n > SIZE_MAX / sizeof(NsPair)) return false;
        pairs_ = static_cast<NsPair*>(xmlMalloc(n * sizeof(NsPair)));
        if (!pairs_) return false;
        forEachDeclaration(top, [&](xmlNs* ns) { pairs_[count_++] = {ns, nullptr}; });
        std::sort(pairs_, pairs_ + count_,
                  [](const NsPair& a, const NsPair& b) { return std::less<xmlNs*>()(a.found, b.found); });
        return true;
    }
    NsPair* find(xmlNs* original) const noexcept {
        NsPair* end = pairs_ + count_;
        NsPair* it = std::lower_bound(pairs_, end, original, [](const NsPair& p, xmlNs* key) {
            return std::less<xmlNs*>()(p.found, key);
        });
        return it != end && it->found == original ? it : nullptr;
    }
    // The copy standing for original, or original itself (a declaration of the document, such as xml's).
    xmlNs* map(xmlNs* original) const noexcept {
        NsPair* pair = original ? find(original) : nullptr;
        return pair && pair->used ? pair->used : original;
    }
    // Copies original onto element; false when memory ran out. libxml2 refuses duplicate and xml prefixes.
    bool declare(xmlNode* element, xmlNs* original) noexcept {
        NsPair* pair = find(original);
        xmlNs* copy = newNamespace(element, original->href, original->prefix);
        if (copy && pair && !pair->used) pair->used = copy;
        return copy || !original->href || (original->prefix && xmlStrEqual(original->prefix, BAD_CAST "xml")) ||
               hasPrefix(element, original->prefix);
    }
    // Escapes the URIs of the copies; false when memory ran out.
    bool escape(bool canonical) noexcept {
        for (size_t i = 0; i < count_; ++i) {
            xmlNs* copy = pairs_[i].used;
            if (!copy || !hrefNeedsEscaping(copy->href)) continue;
            xmlChar* escaped = escapeHref(copy->href, canonical);
            if (!escaped) return false;
            xmlFree(const_cast<xmlChar*>(copy->href));
            copy->href = escaped;
        }
        return true;
    }

private:
    template <typename Visit>
    static void forEachDeclaration(xmlNode* top, Visit&& visit) noexcept {
        for (xmlNode* a = top->parent; a && isElementLikeOrXInclude(a); a = a->parent)
            if (hasAttributes(a))
                for (xmlNs* ns = a->nsDef; ns; ns = ns->next) visit(ns);
        walkSubtree<kWalkAllNodes>(top, [&](xmlNode* node) {
            if (hasAttributes(node))
                for (xmlNs* ns = node->nsDef; ns; ns = ns->next) visit(ns);
            return true;
        });
    }
    static bool hasPrefix(xmlNode* element, const xmlChar* prefix) noexcept {
        for (xmlNs* ns = element->nsDef; ns; ns = ns->next)
            if (prefix ? ns->prefix && xmlStrEqual(ns->prefix, prefix) : !ns->prefix) return true;
        return false;
    }

    NsPair* pairs_ = nullptr;  // owned (xmlMalloc): found = original, used = its copy or NULL; sorted by original
    size_t count_ = 0;
};

// A copy of one node without children, linked as parent's last child (parent may be NULL); its names and
// text are its own (no dictionary), its namespaces those of the table. With cdataAsText a CDATA section
// outside HTML's raw text elements becomes a text node.
xmlNode* copyOneForWriting(xmlNode* node, xmlNode* parent, NsCopyTable& table, bool cdataAsText) noexcept {
    if (node->type != XML_ELEMENT_NODE) {
        xmlNode* copy = cdataAsText && node->type == XML_CDATA_SECTION_NODE && !isHtmlRawTextElement(parent)
                            ? xmlNewText(node->content)
                            : copyNodeWhole(node, nullptr, 1);
        if (copy && parent) linkLast(parent, copy);
        return copy;
    }
    xmlNode* copy = xmlNewDocNode(nullptr, nullptr, node->name, nullptr);
    if (!copy) return nullptr;
    compat::copyElementLine(copy, node);
    if (parent) linkLast(parent, copy);
    auto fail = [&]() -> xmlNode* {
        if (!parent) freeXmlNode(copy);
        return nullptr;
    };
    for (xmlNs* ns = node->nsDef; ns; ns = ns->next)
        if (!table.declare(copy, ns)) return fail();
    if (!parent) {
        // the top carries the declarations in scope from outside, in the order of the plain writer's copy:
        // those its name and attributes use first, then the rest, nearer ones first (they win)
        auto declareUsed = [&](xmlNs* used) {
            if (!used || (used->prefix && xmlStrEqual(used->prefix, BAD_CAST "xml"))) return true;
            xmlNs* original = declarationInScope(node, used->prefix);
            return !original || table.declare(copy, original);
        };
        if (!declareUsed(node->ns)) return fail();
        for (xmlAttr* attr = node->properties; attr; attr = attr->next)
            if (!declareUsed(attr->ns)) return fail();
        for (xmlNode* a = node->parent; a && isElementLikeOrXInclude(a); a = a->parent)
            if (hasAttributes(a))
                for (xmlNs* ns = a->nsDef; ns; ns = ns->next)
                    if (!table.declare(copy, ns)) return fail();
    }
    copy->ns = table.map(node->ns);
    xmlAttr* last = nullptr;
    for (xmlAttr* attr = node->properties; attr; attr = attr->next) {
        // built by hand: libxml2's attribute copy would reconcile namespaces and add declarations
        xmlAttr* a = static_cast<xmlAttr*>(xmlMalloc(sizeof(xmlAttr)));
        if (!a) return fail();
        std::memset(a, 0, sizeof(xmlAttr));
        a->type = XML_ATTRIBUTE_NODE;
        a->parent = copy;
        a->ns = table.map(attr->ns);
        a->prev = last;
        if (last) last->next = a;
        else copy->properties = a;
        last = a;
        if (!(a->name = xmlStrdup(attr->name))) return fail();
        if (attr->children) {
            if (!(a->children = copyNodeListWhole(nullptr, attr->children))) return fail();
            for (xmlNode* v = a->children; v; v = v->next) {
                v->parent = reinterpret_cast<xmlNode*>(a);
                a->last = v;
            }
        }
    }
    return copy;
}

// Gives every node of the copy (attributes and their values included) the document doc.
void setCopyDoc(xmlNode* top, xmlDoc* doc) noexcept {
    walkSubtree<kWalkAllNodes>(top, [&](xmlNode* node) {
        node->doc = doc;
        if (node->type == XML_ELEMENT_NODE)
            for (xmlAttr* a = node->properties; a; a = a->next) {
                a->doc = doc;
                for (xmlNode* v = a->children; v; v = v->next) v->doc = doc;
            }
        return true;
    });
}

}  // namespace

bool namespacesNeedEscaping(xmlNode* node) noexcept {
    for (xmlNode* a = node->parent; a && isElementLikeOrXInclude(a); a = a->parent)
        if (hasAttributes(a))
            for (xmlNs* ns = a->nsDef; ns; ns = ns->next)
                if (hrefNeedsEscaping(ns->href)) return true;
    bool found = false;
    walkSubtree<kWalkAllNodes>(node, [&](xmlNode* n) {
        if (hasAttributes(n))
            for (xmlNs* ns = n->nsDef; ns; ns = ns->next)
                if (hrefNeedsEscaping(ns->href)) found = true;
        return !found;
    });
    return found;
}

bool holdsCdataOutsideRawText(xmlNode* node) noexcept {
    bool found = false;
    walkSubtree<kWalkAllNodes>(node, [&](xmlNode* n) {
        found = n->type == XML_CDATA_SECTION_NODE && !isHtmlRawTextElement(n->parent);
        return !found;
    });
    return found;
}

xmlNode* copyWithEscapedNamespaces(xmlNode* top, xmlDoc* doc, bool canonical, bool cdataAsText) noexcept {
    NsCopyTable table;
    if (!table.collect(top)) return nullptr;
    xmlNode* topCopy = copyChildrenDeep(top, copyOneForWriting(top, nullptr, table, cdataAsText),
                                        [&table, cdataAsText](xmlNode* node, xmlNode* parentCopy) {
                                            return copyOneForWriting(node, parentCopy, table, cdataAsText);
                                        });
    if (!topCopy) return nullptr;
    if (!table.escape(canonical)) {
        freeXmlNode(topCopy);
        return nullptr;
    }
    setCopyDoc(topCopy, doc);
    return topCopy;
}

void freeEscapedCopy(xmlNode* copy) noexcept {
    if (!copy) return;
    setCopyDoc(copy, nullptr);  // its strings are its own: freed without asking a dictionary
    freeXmlNode(copy);
}

// ---- namespaces of wrapper documents -------------------------------------------------------------------

namespace {

// Sets each namespace pointer of the elements and attributes below root to what map gives (nullptr: kept).
template <typename Map>
void repointBelow(xmlNode* root, Map&& map) noexcept {
    for (xmlNode* child = root->children; child; child = child->next) {
        walkSubtree<kWalkAllNodes>(child, [&](xmlNode* n) {
            if (!hasAttributes(n)) return true;
            if (n->ns)
                if (xmlNs* ns = map(n->ns)) n->ns = ns;
            if (n->type == XML_ELEMENT_NODE)
                for (xmlAttr* a = n->properties; a; a = a->next)
                    if (a->ns)
                        if (xmlNs* ns = map(a->ns)) a->ns = ns;
            return true;
        });
    }
}

}  // namespace

int WrapperNamespaces::bind(xmlDoc* wrapper) noexcept {
    unbind();
    if (!wrapper || !wrapper->_private) return 0;
    auto* node = static_cast<xmlNode*>(wrapper->_private);
    xmlNode* root = xmlDocGetRootElement(wrapper);
    if (!root) return 0;
    size_t copies = 0;
    for (xmlNs* copy = root->nsDef; copy; copy = copy->next) ++copies;
    if (!copies) return 0;
    if (!pairs_.reserve(copies)) {
        raiseNoMemory();
        return -1;
    }
    for (xmlNs* copy = root->nsDef; copy; copy = copy->next) {
        xmlNs* original = declarationInScope(node, copy->prefix);
        if (original && original != copy && xmlStrEqual(original->href, copy->href))
            (void)pairs_.push({original, copy});  // room reserved above
    }
    if (pairs_.empty()) return 0;
    std::sort(pairs_.begin(), pairs_.end(),
              [](const Pair& a, const Pair& b) { return std::less<xmlNs*>()(a.original, b.original); });
    root_ = root;
    repointBelow(root, [this](xmlNs* ns) -> xmlNs* {
        Pair* it = std::lower_bound(pairs_.begin(), pairs_.end(), ns,
                                    [](const Pair& p, xmlNs* key) { return std::less<xmlNs*>()(p.original, key); });
        return it != pairs_.end() && it->original == ns ? it->copy : nullptr;
    });
    return 0;
}

void WrapperNamespaces::unbind() noexcept {
    if (pairs_.empty()) return;
    std::sort(pairs_.begin(), pairs_.end(),
              [](const Pair& a, const Pair& b) { return std::less<xmlNs*>()(a.copy, b.copy); });
    // only the borrowed subtree can point at the copies: mapping them back restores it exactly
    repointBelow(root_, [this](xmlNs* ns) -> xmlNs* {
        Pair* it = std::lower_bound(pairs_.begin(), pairs_.end(), ns,
                                    [](const Pair& p, xmlNs* key) { return std::less<xmlNs*>()(p.copy, key); });
        return it != pairs_.end() && it->copy == ns ? it->original : nullptr;
    });
    pairs_.clear();
    root_ = nullptr;
}

}  // namespace krux
