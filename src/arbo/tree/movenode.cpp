// Moving nodes: linking them into their new place, and repairing what they still point to in the old
// one (namespace declarations, dictionary strings, entity declarations, proxies' documents).
#include "arbo/tree/movenode.h"

#include <libxml/valid.h>
#include <libxml/xmlstring.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "arbo/errors/xmlerror.h"
#include "arbo/tree/copynode.h"
#include "arbo/tree/cuttrees.h"
#include "arbo/tree/treehelpers.h"
#include "arbo/tree/idrecords.h"
#include "arbo/tree/liveness.h"
#include "arbo/tree/parserlink.h"
#include "arbo/tree/proxy.h"
#include "core/compat_libxml.h"
#include "core/compat_python.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/treewalk.h"
#include "core/dicthold.h"

namespace krux {

using compat::attrType;
using compat::setAttrType;

namespace msg {
constexpr char kAppendParent[] = "cannot append parent to itself";
constexpr char kAddAncestor[] = "cannot add ancestor as sibling, please break cycle first";
constexpr char kMovedMarker[] = "cannot move an XInclude %s marker (node type %d)";
}  // namespace msg

namespace {

// ---- namespace cache ----------------------------------------------------------------------------------

// What a declaration a node pointed to is replaced by, in the order the replacements were found.
struct NsUse {
    xmlNs* any;       // the first replacement
    xmlNs* prefixed;  // the first replacement with a prefix (what an attribute needs), or nullptr
};

// Replacements for one move, by the declaration replaced (all of them stay allocated while the move runs:
// removed ones wait in RemovedNs), plus the prefixes the moved subtree keeps declaring below its top (and on it
// where the top dropped one of its own): only those can shadow a declaration from outside. The usual move replaces
// a few declarations and keeps declaring a few prefixes: those are looked up in short lists, which allocate
// nothing; past them, by hash, so that each node costs the same however many there are.
class NsCache {
public:
    int append(xmlNs* found, xmlNs* used) noexcept { return seed(found, used) ? 0 : noMemory(); }

    // append without an exception: false when memory ran out (the cache unchanged; a lookup then finds nothing)
    bool seed(xmlNs* found, xmlNs* used) noexcept {
        NsUse* use = findUse(found);
        if (!use) {
            NsUse fresh{used, used->prefix ? used : nullptr};
            if (fewUses_ < kFew) {
                few_[fewUses_++] = {found, fresh};
                return true;
            }
            if (!(use = uses_.insert(found, fresh))) return false;
        }
        if (!use->prefixed && used->prefix) use->prefixed = used;
        return true;
    }

    xmlNs* lookup(xmlNs* found, bool needPrefix) noexcept {
        NsUse* use = findUse(found);
        return !use ? nullptr : needPrefix ? use->prefixed : use->any;
    }

    int notePrefix(const xmlChar* prefix) noexcept {
        if (fewPrefixed(prefix)) return 0;
        if (fewPrefixes_ < kFew) {
            prefixes_[fewPrefixes_++] = prefix;
            return 0;
        }
        return morePrefixes_.add(prefix) < 0 ? noMemory() : 0;
    }

    bool declaresPrefix(const xmlChar* prefix) noexcept {
        return fewPrefixes_ && (fewPrefixed(prefix) || (fewPrefixes_ == kFew && morePrefixes_.contains(prefix)));
    }

private:
    static constexpr unsigned kFew = 4;
    struct Entry {
        const xmlNs* found;
        NsUse use;
    };

    static int noMemory() noexcept {
        raiseNoMemory();
        return -1;
    }

    NsUse* findUse(const xmlNs* found) noexcept {
        for (unsigned i = 0; i < fewUses_; ++i)
            if (few_[i].found == found) return &few_[i].use;
        return fewUses_ == kFew ? uses_.find(found) : nullptr;
    }

    bool fewPrefixed(const xmlChar* prefix) const noexcept {
        for (unsigned i = 0; i < fewPrefixes_; ++i) {
            const xmlChar* p = prefixes_[i];
            if (p == prefix || (p && prefix && xmlStrEqual(p, prefix))) return true;
        }
        return false;
    }

    unsigned fewUses_ = 0;                                   // entries of few_ in use
    unsigned fewPrefixes_ = 0;                               // entries of prefixes_ in use
    Entry few_[kFew];                                        // borrowed: the first replacements (see above)
    const xmlChar* prefixes_[kFew];                          // borrowed: the first prefixes noted (the moved
                                                             // declarations' own strings; nullptr: the default)
    HashMap<const xmlNs*, NsUse, AddressKey<xmlNs>> uses_;  // borrowed keys and values: the replacements past few_
    TextSet morePrefixes_;                                   // borrowed: the prefixes noted past prefixes_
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

bool isXmlPrefix(const xmlChar* prefix) noexcept {
    return prefix && prefix[0] == 'x' && prefix[1] == 'm' && prefix[2] == 'l' && !prefix[3];
}

bool declaresPrefixOn(const xmlNode* node, const xmlChar* prefix) noexcept {
    for (const xmlNs* d = node->nsDef; d; d = d->next)
        if (d->prefix ? prefix && xmlStrEqual(d->prefix, prefix) : !prefix) return true;
    return false;
}

// Whether node declares prefix by a declaration other than decl.
bool declaresPrefixBeside(const xmlNode* node, const xmlNs* decl, const xmlChar* prefix) noexcept {
    for (const xmlNs* d = node->nsDef; d; d = d->next)
        if (d != decl && (d->prefix ? prefix && xmlStrEqual(d->prefix, prefix) : !prefix)) return true;
    return false;
}

}  // namespace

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
    if (!failed) return declare(node, newParent, into) < 0 || (newParent && prepareReferences(node, newParent, into) < 0) ? -1 : 0;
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
    // the declarations above node: once each has been met, nothing below can need another (the usual subtree
    // meets them all at its top)
    size_t above = 0;
    for (const xmlNode* a = node->parent; a && a->type == XML_ELEMENT_NODE; a = a->parent)
        for (const xmlNs* d = a->nsDef; d; d = d->next) ++above;
    bool failed = false;
    // in the order the move meets the uses (moveNodeToDocument), so that node declares what it would, in its order
    auto declare = [&](xmlNs* ns, bool isAttribute) {
        if (failed || !ns || !ns->href || isXmlPrefix(ns->prefix)) return;
        int first = firstLook(ns);
        if (first <= 0) {
            failed = first < 0;
            return;
        }
        // (one of the subtree's own, which none above it is, or one from above that node's parent does not make
        // either: left to the move; one made here nothing points at yet)
        if (!declaredAtOrAbove(node->parent, ns)) return;
        --above;
        if (usableOnceMoved(node, newParent, ns->href, isAttribute)) return;
        // the same prefix where it is free there; else (a default, or a prefix bound otherwise there) the one the
        // move would choose
        bool samePrefix = ns->prefix && !declaresPrefixOn(node, ns->prefix) &&
                          !(newParent && xmlSearchNs(newParent->doc, newParent, ns->prefix));
        xmlNs* made = samePrefix ? newNamespace(node, ns->href, ns->prefix)
                                 : declareForMove(into, node, newParent, ns->href, ns->prefix);
        if (made && made_.push({node, made, ns})) return;
        if (made) dropDeclaration(node, made);
        failed = true;
    };
    walkSubtree<kWalkElementsOnly>(node, [&](xmlNode* cur) {
        declare(cur->ns, false);
        for (xmlAttr* a = cur->properties; a; a = a->next) declare(a->ns, true);
        return !failed && above;
    });
    if (!failed) return 0;
    if (!PyErr_Occurred()) raiseNoMemory();
    return -1;
}

// ---- what kept references read once moved, made ahead ----------------------------------------------------
//
// A move into another document binds its subtree's kept references there by the rule above (entity references
// that join another document). What that allocates is made before the move changes a tree (prepareReferences):
// the declarations copied into the new document's subset, the copies that take the place of a reference that
// gives way to what it read (below a holder element of the new document, out of any tree), and the text of each
// reference in an attribute value, which takes the reference's place at once (the value reads the same). The
// move then points references at declarations and links the copies in, which allocates nothing; a preparation
// that fails takes all of it back, the declarations and their trees included.

namespace {

// One reference in content of a subtree about to move, as the move binds it.
struct PlannedReference {
    xmlNode* ref;     // borrowed: the reference
    xmlNode* holder;  // owned until the move links them in: an element out of any tree whose children are the copies
                      // that take ref's place; nullptr: ref reads its new document's declaration of its name
    bool met;         // the move met ref: its copies are to be linked in its place
};

// A reference of an attribute value that gave way to the text it read, ahead of the move.
struct SwappedReference {
    xmlAttr* attr;  // borrowed: the attribute whose value held ref
    xmlNode* ref;   // owned while out of the value: put back when the preparation is undone, else freed
    xmlNode* text;  // borrowed (attr's): the text in ref's place
};

// Frees decl, a declaration a preparation copied into doc's subset, taken out of it first.
void dropCopiedDeclaration(xmlDoc* doc, xmlEntity* decl) noexcept {
    xmlUnlinkNode(reinterpret_cast<xmlNode*>(decl));  // (also out of the subset's table of entities)
    if (decl->children && decl->owner == 1) {
        for (xmlNode* c = decl->children; c; c = c->next) forgetIdsBelow(c);
        freeXmlNodeList(decl->children);
    }
    xmlDict* dict = doc->dict;
    const xmlChar* texts[] = {decl->name, decl->ExternalID, decl->SystemID, decl->URI, decl->content, decl->orig};
    for (const xmlChar* text : texts)
        if (text && !(dict && xmlDictOwns(dict, text))) xmlFree(const_cast<xmlChar*>(text));
    xmlFree(decl);
}

void freeHolder(xmlNode* holder) noexcept {
    for (xmlNode* c = holder->children; c; c = c->next) forgetIdsBelow(c);
    freeXmlNode(holder);
}

}  // namespace

class ReferencePlan {
public:
    explicit ReferencePlan(xmlDoc* doc) noexcept : doc_(doc), hadSubset_(doc->intSubset != nullptr) {
        binding_.copied = &copied_;
        binding_.filled = &filled_;
    }
    ReferencePlan(const ReferencePlan&) = delete;
    ReferencePlan& operator=(const ReferencePlan&) = delete;
    ~ReferencePlan() {
        if (!linked_) undo();
        for (const SwappedReference& s : swapped_) freeXmlNode(s.ref);  // (its children are its declaration)
        for (const PlannedReference& r : refs_)
            if (r.holder) freeHolder(r.holder);
    }

    xmlDoc* doc() const noexcept { return doc_; }

    // Plans the references of node's subtree, which is about to move below around in doc_. 0, or -1 with an
    // exception (what was made for node may stay: the caller undoes the whole plan).
    int add(xmlNode* node, const xmlNode* around) noexcept {
        bool failed = false;
        walkSubtree<kWalkAllNodes>(node, [&](xmlNode* cur) {
            if (hasAttributes(cur))
                for (xmlAttr* a = cur->properties; a && !failed; a = a->next)
                    for (xmlNode* v = a->children; v; v = v->next)
                        if (v->type == XML_ENTITY_REF_NODE && expandsInOtherDocument(v) && !readsDeclarationOf(v) &&
                            !(v = swapForText(a, v))) {
                            failed = true;
                            break;
                        }
            if (!failed && cur->type == XML_ENTITY_REF_NODE && !readsDeclarationOf(cur))
                failed = plan(cur, cur == node, around) < 0;
            return !failed;
        });
        if (!failed && !binding_.expand.empty())
            failed = expandPending(binding_, nullptr, false) < 0;  // (the copies' own, below the holders)
        if (!failed) return 0;
        truncate(binding_.expand, 0);
        if (binding_.bounded) raiseKruxError(errorsState.kruxError, msg::kAmplification);
        else raiseNoMemory();
        return -1;
    }

    // Takes back what was made: the attribute values' references, the copies, the declarations and their trees.
    void undo() noexcept {
        for (size_t i = swapped_.size(); i-- > 0;) putBack(swapped_[i]);
        swapped_.clear();
        for (PlannedReference& r : refs_)
            if (r.holder) freeHolder(std::exchange(r.holder, nullptr));
        for (size_t i = filled_.size(); i-- > 0;) {
            xmlEntity* decl = filled_[i];
            for (xmlNode* c = decl->children; c; c = c->next) forgetIdsBelow(c);
            freeXmlNodeList(decl->children);
            decl->children = decl->last = nullptr;
            decl->owner = 0;
        }
        filled_.clear();
        if (!hadSubset_ && doc_->intSubset) {
            xmlDtd* made = doc_->intSubset;
            xmlUnlinkNode(reinterpret_cast<xmlNode*>(made));
            doc_->intSubset = nullptr;
            freeXmlDtd(made);  // (with every declaration copied into it)
        } else {
            for (size_t i = copied_.size(); i-- > 0;)
                if (copied_[i]) dropCopiedDeclaration(doc_, copied_[i]);
        }
        copied_.clear();
    }

    // For the move: what was planned for ref, a reference it meets, or nullptr.
    PlannedReference* find(const xmlNode* ref) noexcept {
        size_t* at = byRef_.find(ref);
        return at ? &refs_[*at] : nullptr;
    }

    // For the move, once its walk is over: the references met whose copies take their place now get them (they
    // were left out of a walk stopped half way when failed: they read their document's declaration, as every
    // reference the walk did not reach), then the references of doc_ that waited for a declaration copied in read
    // it. Allocates nothing a failure could undo.
    void link(bool failed) noexcept {
        linked_ = true;
        for (PlannedReference& r : refs_) {
            if (!r.met) continue;
            r.met = false;
            if (failed || !r.ref->parent) {
                pointAtDeclaration(r.ref, r.ref->doc);
                continue;
            }
            linkInPlace(r.ref, std::exchange(r.holder, nullptr));
        }
        for (xmlEntity* decl : copied_)
            if (decl) bindWaitingReferences(doc_, decl);
        copied_.clear();
        filled_.clear();
    }

private:
    // Whether ref, a reference about to move into doc_, reads doc_'s declaration of its name there as it stands.
    bool readsDeclarationOf(const xmlNode* ref) const noexcept {
        return declarationOf(ref) == xmlGetDocEntity(doc_, ref->name);
    }

    // Puts the text ref (in attr's value) reads as in ref's place; the text node, or nullptr when memory ran out.
    xmlNode* swapForText(xmlAttr* attr, xmlNode* ref) noexcept {
        xmlChar* value;
        if (referenceText(ref, &value) < 0) return nullptr;
        MemoryWatch watch;  // (libxml2 makes the node without its text when it cannot copy that)
        xmlNode* text = xmlNewDocText(doc_, value ? value : reinterpret_cast<const xmlChar*>(""));
        if (value) xmlFree(value);
        if (!text) return nullptr;
        if (watch.ranOut() || !swapped_.push({attr, ref, text})) {
            freeXmlNode(text);
            return nullptr;
        }
        spliceInPlaceOf(attr, ref, text);
        return text;
    }

    static void putBack(const SwappedReference& s) noexcept {
        xmlNode* text = s.text;
        xmlNode* ref = s.ref;
        ref->parent = reinterpret_cast<xmlNode*>(s.attr);
        ref->prev = text->prev;
        ref->next = text->next;
        if (text->prev) text->prev->next = ref;
        else s.attr->children = ref;
        if (text->next) text->next->prev = ref;
        else s.attr->last = ref;
        text->parent = text->prev = text->next = nullptr;
        freeXmlNode(text);
    }

    // What ref will read in doc_ by the rule above, made now: doc_'s declaration of its name (copied in where
    // the rule says so), or (not keep) copies of what it read, below a holder. 0, or -1 when memory ran out or
    // the copies outgrew their bound.
    int plan(xmlNode* ref, bool keep, const xmlNode* around) noexcept {
        xmlEntity* from = declarationOf(ref);
        xmlNode* holder = nullptr;
        if (from && from->etype != XML_INTERNAL_PREDEFINED_ENTITY) {
            xmlEntity* there = xmlGetDocEntity(doc_, ref->name);
            int fits = from->doc == doc_ ? 0 : fitsDocument(from, doc_, binding_);
            if (fits < 0) return -1;
            int copied = 0;
            if (fits && there) {
                if (!copyDeclarationTree(there, from, doc_, binding_)) return -1;
                copied = 1;
            } else if (fits && (copied = copyDeclarationInto(doc_, around, from, binding_)) < 0) {
                return -1;
            }
            if (!copied && !keep && from->children && !(holder = copiesOf(from))) return -1;
        }
        if (!byRef_.insert(ref, refs_.size())) {
            if (holder) freeHolder(holder);
            return -1;
        }
        if (refs_.push({ref, holder, false})) return 0;
        if (holder) freeHolder(holder);
        return -1;  // (the map's entry points past the end: the plan is undone and dropped)
    }

    // A holder element of doc_ out of any tree with copies of from's tree as its children; nullptr when memory
    // ran out or the copies outgrew their bound.
    xmlNode* copiesOf(xmlEntity* from) noexcept {
        size_t pending = binding_.expand.size();
        xmlNode* holder = xmlNewDocNode(doc_, nullptr, BAD_CAST "expansion", nullptr);
        if (!holder) return nullptr;
        for (xmlNode* c = from->children; c; c = c->next) {
            xmlNode* part = copyNodeDeepBinding(c, doc_, binding_);
            if (part) {
                walkSubtree<kWalkAllNodes>(part, [&](xmlNode*) { ++binding_.made; });
                linkLast(holder, part);
            }
            if (!part || (binding_.bounded = binding_.made > kExpandedNodesBound)) {
                truncate(binding_.expand, pending);
                freeHolder(holder);
                return nullptr;
            }
        }
        return holder;
    }

    // Links the children of holder in ref's place; ref reads its document's declaration and is freed unless a
    // proxy holds it (it stays, cut out); holder is freed.
    void linkInPlace(xmlNode* ref, xmlNode* holder) noexcept {
        xmlNode* parent = ref->parent;
        xmlNode* before = ref->prev;
        xmlNode* after = ref->next;
        xmlNode* first = holder->children;
        for (xmlNode* c = first; c;) {
            xmlNode* next = c->next;
            c->parent = parent;
            c->prev = ref->prev;
            c->next = ref;
            if (ref->prev) ref->prev->next = c;
            else parent->children = c;
            ref->prev = c;
            c = next;
        }
        holder->children = holder->last = nullptr;
        freeXmlNode(holder);
        xmlUnlinkNode(ref);
        pointAtDeclaration(ref, ref->doc);
        freeUnreferencedSubtree(ref);
        for (xmlNode* c = first; c && c != after; c = c->next) fileIdsBelow(c);
        mergeTextRun(before ? before : parent->children, after ? after->next : nullptr);
    }

    xmlDoc* doc_;          // borrowed: the document the moves go into
    bool hadSubset_;       // doc_ had an internal subset before the plan (else the plan made it)
    bool linked_ = false;  // a move used the plan: nothing is taken back any more
    ReferenceBinding binding_;                            // the rule's state for the moves' references
    GrowableArray<xmlEntity*> copied_;                    // the declarations copied into doc_ (nullptr: room for
                                                          // one being made), in order
    GrowableArray<xmlEntity*> filled_;                    // the declarations of doc_ given copies of a tree
    GrowableArray<PlannedReference> refs_;                // the references met, in the order met
    HashMap<const xmlNode*, size_t, AddressKey<xmlNode>> byRef_;  // borrowed keys: the index in refs_ of each
    GrowableArray<SwappedReference> swapped_;             // the attribute values' references, in the order swapped
};

void MovePreparation::dropReferences() noexcept { delete std::exchange(refs_, nullptr); }

void MovePreparation::undo() noexcept {
    for (size_t i = made_.size(); i-- > 0;) dropDeclaration(made_[i].owner, made_[i].ns);
    made_.clear();
    if (refs_) refs_->undo();
}


int MovePreparation::prepareReferencesSlow(xmlNode* node, xmlNode* newParent, KruxDocument* into) noexcept {
    if (!refs_ && !(refs_ = new (std::nothrow) ReferencePlan(into->xmlDocument))) {
        undo();
        raiseNoMemory();
        return -1;
    }
    if (refs_->doc() == into->xmlDocument && refs_->add(node, newParent) == 0) return 0;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_AssertionError, "one preparation moves into one document");
    undo();
    return -1;
}

// ---- moving -------------------------------------------------------------------------------------------

namespace {

// The declarations of cur (top: the moved node) in its new place: those the new surroundings already make, in
// scope at cur, are dropped (into removed), those kept are noted in cache. The top's own prefixes hide nothing found from it: only a
// declaration found above it, for one of its own dropped, may be hidden by another of its own, and they are
// noted then. 0, or -1 with MemoryError.
// Those from stop on (declarations a preparation made on the top, which nothing points at yet) stay as they are.
[[gnu::noinline]] int takeDeclarations(xmlNode* cur, bool top, NsCache& cache, RemovedNs& removed,
                                       const xmlNs* stop = nullptr) noexcept {
    xmlNs** link = &cur->nsDef;
    for (xmlNs* decl; (decl = *link) && decl != stop;) {
        xmlNs* found = cur->parent ? xmlSearchNsByHref(cur->doc, cur->parent, decl->href) : nullptr;
        // (one whose prefix another declaration of cur's binds is hidden where cur's nodes stand: decl stays)
        if (found && found != decl && !declaresPrefixBeside(cur, decl, found->prefix)) {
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


namespace {

// Binds ref, a kept reference of a moved subtree that does not read its new document's declaration, as plan (when
// given) made it ahead, else by the rule above (leaving it in binding where it gives way to copies). 0, or -1 with
// MemoryError. (Out of the move's walk, which most moves run without meeting a reference.)
[[gnu::noinline]] int bindMovedReference(xmlNode* ref, ReferencePlan* plan, ReferenceBinding& binding) noexcept {
    PlannedReference* planned = plan ? plan->find(ref) : nullptr;
    if (planned && planned->holder) {
        planned->met = true;  // (its copies take its place once the walk is over)
    } else if (planned) {
        pointAtDeclaration(ref, ref->doc);
    } else if (bindJoiningReference(ref, declarationOf(ref), binding) < 0) {
        raiseNoMemory();
        return -1;
    }
    return 0;
}

}  // namespace

int moveNodeToDocument(KruxDocument* target, xmlDoc* source, xmlNode* node, DeferredRefs& deferred,
                       MovedIds* ids, MovePreparation* prepared) noexcept {
    if (!isElementLikeOrXInclude(node)) return 0;
    // what the preparation made for the subtree's references (for moves into the document it prepared for)
    ReferencePlan* plan = prepared ? prepared->references() : nullptr;
    if (plan && plan->doc() != target->xmlDocument) plan = nullptr;
    forgetCutTop(node);  // (listed again below while it stays the top of a detached tree)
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
    // a detached top keeps every declaration of its own; those a preparation made on it take the uses of what
    // they replace from the start (the walk would find them there)
    const xmlNs* madeOnTop = nullptr;  // the first declaration made on node ahead (those after it were made too)
    if (prepared && !node->parent)
        for (const MadeDeclaration& m : prepared->made()) {
            if (m.owner != node) continue;
            if (!madeOnTop) madeOnTop = m.ns;
            if (m.replaces) cache.seed(m.replaces, m.ns);
        }
    // the proxies now keep the node's new tree alive (see liveness.h)
    uint64_t anchor = livenessAnchorOf(node);
    ReferenceBinding binding;
    walkSubtree<kWalkAllNodes>(node, [&](xmlNode* cur) {
        if (!isElementLikeOrXInclude(cur)) return true;
        livenessMoveNode(cur, anchor);
        if (cur->_private) ++proxies;
        if (cur->type == XML_ENTITY_REF_NODE) sawReference = true;
        if (cur->type == XML_ENTITY_REF_NODE && !readsOwnDeclaration(cur) && bindMovedReference(cur, plan, binding) < 0) {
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
        if (cur->nsDef && cur->nsDef != madeOnTop &&
            takeDeclarations(cur, cur == node, cache, removed, cur == node ? madeOnTop : nullptr) < 0) {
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
        if (plan) plan->link(true);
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
        if (plan) plan->link(true);
        compat::restoreRaised(failure.release());
        return -1;
    }
    // (once the proxies of the subtree are re-homed: one that an expansion cuts out stays in the document)
    if (plan) plan->link(false);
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
// its declarations there and what its references read (unless declared: the caller's preparation made them), then,
// last, the names of doc's
// dictionary (the source document would free those wrongly: nothing may fail after them). 0, or -1 with an
// exception and the trees as they were.
[[gnu::noinline]] int prepareLinkSlow(MovePreparation& ahead, xmlNode* node, xmlNode* newParent, KruxDocument* into,
                                      xmlDoc* doc) noexcept {
    if (ahead.declare(node, newParent, into) < 0 || ahead.prepareReferences(node, newParent, into) < 0) return -1;
    if (takeNamesInto(node, doc, true) == 0) return 0;
    ahead.undo();
    return -1;
}

// (the usual move, which declares nothing ahead and takes no reference along, inline)
[[gnu::always_inline]] inline int prepareLink(MovePreparation& ahead, xmlNode* node, xmlNode* newParent,
                                              KruxDocument* into, xmlDoc* doc, bool declared) noexcept {
    if (!declared && MovePreparation::mayPrepare(node, newParent, into))
        return prepareLinkSlow(ahead, node, newParent, into, doc);
    if (takeNamesInto(node, doc, true) == 0) return 0;
    ahead.undo();  // (what the caller's preparation made before: replaceNode's for the element replaced)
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
                MovePreparation* declared) noexcept {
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
        prepareLink(ahead, node, parent->node, parent->document, parent->node->doc, declared != nullptr) < 0)
        return -1;
    xmlNode* next = node->next;
    xmlUnlinkNode(node);
    linkChild(parent->node, node);
    moveTailText(next, node);
    return moveNodeToDocument(parent->document, source, node, deferred, &ids, declared ? declared : &ahead);
}

int prependChild(KruxElement* parent, KruxElement* child, DeferredRefs& deferred, MovedIds* prepared,
                 MovePreparation* declared) noexcept {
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
        prepareLink(ahead, node, parent->node, parent->document, parent->node->doc, declared != nullptr) < 0)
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
    return moveNodeToDocument(parent->document, source, node, deferred, &ids, declared ? declared : &ahead);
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
    return moveNodeToDocument(element->document, source, node, deferred, &ids, &ahead);
}

namespace {

// removeNode for a subtree that may use declarations from above it. One that no proxy holds is freed once out
// (nothing can make one for it meanwhile): nobody reads its declarations, so none is made ahead (clearing an element
// deep in a tree climbs to no declaration per child); the walk for proxies is then the only one.
[[gnu::noinline]] int removeDeclaring(KruxDocument* doc, xmlNode* node, DeferredRefs& deferred) noexcept {
    MovePreparation ahead;
    bool proxied = node->_private || !subtreeHasNoProxies(node);
    if (proxied && ahead.declare(node, nullptr, doc) < 0) return -1;
    xmlNode* next = node->next;
    xmlUnlinkNode(node);
    moveTailText(next, node);
    if (!proxied ? freeProxylessCut(node) : freeUnreferencedSubtree(node)) return 0;
    return moveNodeToDocument(doc, node->doc, node, deferred, nullptr, &ahead);
}

}  // namespace

int removeNode(KruxDocument* doc, xmlNode* node, DeferredRefs& deferred, bool declared) noexcept {
    if (!declared && MovePreparation::mayDeclare(node, nullptr)) return removeDeclaring(doc, node, deferred);
    xmlNode* next = node->next;
    xmlUnlinkNode(node);
    moveTailText(next, node);
    if (freeUnreferencedSubtree(node)) return 0;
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
    int rc = moveNodeToDocument(doc, source, value, deferred, &ids, &ahead);
    Ref<> failure = steal(rc < 0 ? compat::fetchRaised() : nullptr);
    if (!freeUnreferencedSubtree(old) && moveNodeToDocument(doc, old->doc, old, deferred) < 0) rc = -1;
    if (failure) compat::restoreRaised(failure.release());
    return rc;
}

int insertBefore(KruxDocument* doc, xmlNode* anchor, xmlNode* node, DeferredRefs& deferred, MovedIds* prepared,
                 MovePreparation* declared) noexcept {
    MovedIds own;
    MovedIds& ids = prepared ? *prepared : own;
    MovePreparation ahead;
    if (refuseMovedMarker(node) < 0 || (!prepared && prepareIds(ids, node, anchor) < 0) ||
        prepareLink(ahead, node, anchor->parent, doc, anchor->doc, declared != nullptr) < 0)
        return -1;
    xmlDoc* source = node->doc;
    xmlNode* next = node->next;
    if (anchor != node) {
        xmlUnlinkNode(node);
        adoptInto(node, anchor->doc);
        xmlAddPrevSibling(anchor, node);
    }
    moveTailText(next, node);
    return moveNodeToDocument(doc, source, node, deferred, &ids, declared ? declared : &ahead);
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
    xmlDoc* wrapper = emptyDocLike(base);
    if (!wrapper) return nullptr;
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
    xmlDoc* wrapper = emptyDocLike(base);
    if (!wrapper) {
        xmlFreeNsList(inherited);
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
