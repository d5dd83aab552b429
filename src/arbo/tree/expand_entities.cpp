// Expanding entity references in a private copy: each reference gives way to copies of its entity's parsed
// content (or of the replacement text, for an entity no parse has met), and the walk goes on into them, so
// nested references expand too; a character reference gives way to its character. The copy may grow to a
// bounded multiple of the original, as the parser bounds entity expansion.
#include "arbo/tree/expand_entities.h"

#include <libxml/chvalid.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cstring>

#include "arbo/base/expansion.h"
#include "arbo/errors/xmlerror.h"
#include "arbo/tree/idrecords.h"
#include "arbo/tree/cuttrees.h"
#include "arbo/tree/copynode.h"
#include "arbo/tree/proxy.h"
#include "arbo/tree/treehelpers.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/treewalk.h"
#include "core/dicthold.h"

namespace krux {

namespace msg {
constexpr char kUndeclaredEntity[] = "Entity '%s' not defined";
constexpr char kNoReplacement[] = "Replacement text of entity '%s' unknown";
constexpr char kNotACharacter[] = "Character reference '%s' is not a legal XML character";
}  // namespace msg

namespace {

// The expanded subtree may cost this many times the original, plus a fixed allowance for small trees.
constexpr size_t kAmplificationFactor = 10;
constexpr size_t kAmplificationAllowance = size_t{1} << 20;
// On top of that, what the parse let the document's references expand to: the allowance (10 MB) plus five
// times the input, of which the entity declarations (the text that references expand to) stand in for the
// part the tree does not hold. Twice over, since an expanded node costs one more than its text.
constexpr size_t kParseAmplification = 5;

// What a node costs: one, plus the length of its text.
size_t nodeCost(const xmlNode* node) noexcept {
    bool text = node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
    return 1 + (text && node->content ? strlen(reinterpret_cast<const char*>(node->content)) : 0);
}

size_t attributesCost(const xmlNode* element) noexcept {
    size_t cost = 0;
    for (const xmlAttr* a = element->properties; a; a = a->next)
        for (const xmlNode* c = a->children; c; c = c->next) cost += nodeCost(c);
    return cost;
}

int raiseNamingEntity(const char* format, const xmlChar* name) noexcept {
    Ref<> message = steal(PyUnicode_FromFormat(format, name ? reinterpret_cast<const char*>(name) : ""));
    const char* text = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
    if (text) raiseKruxError(errorsState.c14nError, text);
    return -1;
}

// Links the list of nodes that starts at copies right before ref.
void linkBefore(xmlNode* ref, xmlNode* copies) noexcept {
    // loop invariant: the copies before c are linked right before ref
    for (xmlNode* c = copies; c;) {
        xmlNode* next = c->next;
        c->parent = ref->parent;
        c->prev = ref->prev;
        c->next = ref;
        if (ref->prev) ref->prev->next = c;
        else if (ref->parent) ref->parent->children = c;
        ref->prev = c;
        c = next;
    }
}

// Links the list of nodes that starts at copies in ref's place and frees ref.
void linkInPlaceOf(xmlNode* ref, xmlNode* copies) noexcept {
    linkBefore(ref, copies);
    xmlUnlinkNode(ref);
    freeXmlNode(ref);  // leaves the entity declaration that ref's children field points to alone
}

// The character that a character reference's name ("#65", "#x41") stands for, or 0 when the name stands
// for no character XML allows (or is no reference at all: an entity's name may be set to any text).
int referencedCharacter(const xmlChar* name) noexcept {
    bool hex = name[1] == 'x';
    int value = 0;
    for (const xmlChar* s = name + (hex ? 2 : 1); *s; ++s) {
        int lower = *s | 0x20;
        int digit = *s >= '0' && *s <= '9'            ? *s - '0'
                    : hex && lower >= 'a' && lower <= 'f' ? lower - 'a' + 10
                                                          : -1;
        if (digit < 0) return 0;
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0x10FFFF) return 0;  // before it could overflow
    }
    return xmlIsCharQ(value) ? value : 0;
}

// Replaces the character reference ref by a text node holding its character. *first: that node. -1 with an
// exception.
int replaceCharacterReference(xmlNode* ref, xmlNode** first) noexcept {
    int character = referencedCharacter(ref->name);
    if (!character) return raiseNamingEntity(msg::kNotACharacter, ref->name);
    xmlChar utf8[8];
    int length = xmlCopyCharMultiByte(utf8, character);
    xmlNode* text = length > 0 ? xmlNewDocTextLen(ref->doc, utf8, length) : nullptr;
    if (!text) {
        raiseNoMemory();
        return -1;
    }
    *first = text;
    linkInPlaceOf(ref, text);
    return 0;
}

// Copies of the replacement of entity for ref's place (in content or in an attribute value) in *copies
// (nullptr for an empty replacement). -1 with an exception; with keepUnknown, 1 (nothing made, nothing raised)
// where the replacement is unknown.
int replacementOf(xmlNode* ref, xmlEntity* entity, xmlNode** copies, bool keepUnknown = false) noexcept {
    *copies = nullptr;
    bool empty = false;
    if (entity->children) {
        *copies = copyNodeListWhole(ref->doc, entity->children);
    } else if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY && entity->content) {
        *copies = xmlNewDocText(ref->doc, entity->content);
    } else if (entity->etype == XML_INTERNAL_GENERAL_ENTITY && entity->content) {
        // an entity that no parse has met: its replacement text parsed here, the references in it left as
        // nodes for the walk to expand (against the copy's own declarations)
        empty = !entity->content[0];
        bool inAttribute = ref->parent && ref->parent->type == XML_ATTRIBUTE_NODE;
        if (empty) {
        } else if (inAttribute) {
            *copies = xmlStringGetNodeList(ref->doc, entity->content);
        } else if (xmlParseBalancedChunkMemory(ref->doc, nullptr, nullptr, 0, entity->content, copies) != 0) {
            freeXmlNodeList(*copies);
            *copies = nullptr;
            return keepUnknown ? 1 : raiseNamingEntity(msg::kNoReplacement, ref->name);
        } else {
            empty = !*copies;
        }
    } else {
        // an external entity that was never loaded
        return keepUnknown ? 1 : raiseNamingEntity(msg::kNoReplacement, ref->name);
    }
    if (!*copies && !empty) {
        raiseNoMemory();
        return -1;
    }
    noteUnboundReferences(ref->doc);  // (references in the copies read the declarations of their names, or none)
    // libxml2 filed the copies' IDs under keys of its own: not linked yet, they have none (see idrecords.cpp)
    for (xmlNode* c = *copies; c; c = c->next) pendIdsBelow(c);
    return 0;
}

// The declaration of name that references of original read through: in subset (see subsetReadBy) first.
xmlEntity* declarationNamed(xmlDoc* original, xmlDtd* subset, const xmlChar* name) noexcept {
    if (subset && subset != original->intSubset && subset->entities)
        if (auto* entity = static_cast<xmlEntity*>(xmlHashLookup(static_cast<xmlHashTable*>(subset->entities), name)))
            return entity;
    return xmlGetDocEntity(original, name);
}

// Links copies of the replacement of ref's entity in ref's place (in content or in an attribute value) and
// frees ref. *first: the first copy, or nullptr for an empty replacement. -1 with an exception; with keepUnknown,
// 1 where ref names an entity declared nowhere or one whose replacement is unknown (ref stays).
int replaceReference(xmlNode* ref, xmlDoc* original, xmlDtd* subset, xmlNode** first, bool keepUnknown) noexcept {
    if (ref->name && ref->name[0] == '#') return replaceCharacterReference(ref, first);
    xmlEntity* entity = declarationNamed(original, subset, ref->name);
    if (!entity) return keepUnknown ? 1 : raiseNamingEntity(msg::kUndeclaredEntity, ref->name);
    if (int rc = replacementOf(ref, entity, first, keepUnknown); rc != 0) return rc;
    xmlNode* following = ref->next;
    linkInPlaceOf(ref, *first);
    for (xmlNode* c = *first; c && c != following; c = c->next) fileIdsBelow(c);
    return 0;
}

// What one expansion walk may spend (the costs of the nodes it passes and makes), and what it raises past that.
struct ExpansionBudget {
    size_t limit;
    PyObject* error;  // borrowed: the exception class
    size_t spent = 0;

    int charge(const xmlNode* node) noexcept {
        return (spent += nodeCost(node)) > limit ? raiseKruxError(error, msg::kAmplification) : 0;
    }
};

bool anyReference(const xmlNode*) noexcept { return true; }

// The references in the values of element's attributes that expands selects (keepUnknown: see replaceReference).
// -1 with an exception.
int expandAttributeReferences(xmlNode* element, xmlDoc* original, xmlDtd* subset, ExpansionBudget& budget,
                              bool (*expands)(const xmlNode*), bool keepUnknown = false) noexcept {
    for (xmlAttr* a = element->properties; a; a = a->next) {
        for (xmlNode* c = a->children; c;) {
            if (budget.charge(c) < 0) return -1;
            if (c->type != XML_ENTITY_REF_NODE || !expands(c)) {
                c = c->next;
                continue;
            }
            xmlNode* after = c->next;
            xmlNode* first = nullptr;
            int rc = replaceReference(c, original, subset, &first, keepUnknown);
            if (rc < 0) return -1;
            c = rc > 0 ? after : first ? first : after;
        }
    }
    return 0;
}

// Gives copy the declarations of subset (an internal subset), which parsing replacement text looks up.
int copyInternalSubset(xmlDoc* copy, xmlDtd* subset) noexcept {
    xmlDtd* dtd = copyDtdWhole(subset);
    if (!dtd) {
        raiseNoMemory();
        return -1;
    }
    xmlNode* node = reinterpret_cast<xmlNode*>(dtd);
    xmlSetTreeDoc(node, copy);
    if (copy->children) xmlAddPrevSibling(copy->children, node);
    else xmlAddChild(reinterpret_cast<xmlNode*>(copy), node);
    copy->intSubset = dtd;  // after linking: linking unlinks first, which clears the field
    return 0;
}

}  // namespace

namespace {

// The bytes of the replacement text of every entity, general or parameter, that doc's DTDs declare.
size_t declaredEntityText(xmlDoc* doc) noexcept {
    size_t total = 0;
    auto add = [](void* payload, void* data, const xmlChar*) {
        auto* entity = static_cast<xmlEntity*>(payload);
        if (entity && entity->length > 0) *static_cast<size_t*>(data) += static_cast<size_t>(entity->length);
    };
    for (xmlDtd* dtd : {doc->intSubset, doc->extSubset}) {
        if (!dtd) continue;
        if (dtd->entities) xmlHashScan(static_cast<xmlHashTable*>(dtd->entities), add, &total);
        if (dtd->pentities) xmlHashScan(static_cast<xmlHashTable*>(dtd->pentities), add, &total);
    }
    return total;
}

}  // namespace

bool holdsEntityReferences(xmlNode* top) noexcept {
    return walkSubtree<kWalkAllNodes>(top, [](xmlNode* node) {
        if (node->type == XML_ENTITY_REF_NODE) return false;
        if (node->type == XML_ELEMENT_NODE)
            for (xmlAttr* a = node->properties; a; a = a->next)
                for (xmlNode* c = a->children; c; c = c->next)
                    if (c->type == XML_ENTITY_REF_NODE) return false;
        return true;
    });
}

namespace {

// What an expansion of top's subtree may spend: what the parse let original's references expand to, and a
// multiple of what the subtree holds.
size_t expansionLimit(xmlNode* top, xmlDoc* original) noexcept {
    size_t limit =
        kAmplificationAllowance + 2 * (expansionAllowance() + kParseAmplification * declaredEntityText(original));
    walkSubtree<kWalkAllNodes>(top, [&limit](xmlNode* node) {
        size_t cost = nodeCost(node) + (node->type == XML_ELEMENT_NODE ? attributesCost(node) : 0);
        // (a reference as written in the input the parse counted)
        if (node->type == XML_ENTITY_REF_NODE && node->name) cost += xmlStrlen(node->name) + 1;
        limit += kAmplificationFactor * cost;
    });
    return limit;
}

// Whether ref, a reference of a document's tree, reads through a declaration of the document whose nodes a
// parse made (at its first reference in content, or in an attribute value) or whose text is empty. Not a
// predefined entity (everyone's), nor one whose text no parse has read (an external entity never loaded, an
// entity that only a reference made by Entity() uses): a tree holds no parse of it to read.
bool readsKnownDeclaration(const xmlNode* ref) noexcept {
    auto* entity = reinterpret_cast<const xmlEntity*>(ref->children);
    if (!entity || entity->etype == XML_INTERNAL_PREDEFINED_ENTITY) return false;
    return entity->children || (entity->etype == XML_INTERNAL_GENERAL_ENTITY && entity->content && !entity->content[0]);
}

// Joins second's text onto first's and frees second, as xmlTextMerge does; false, both kept as they were, where
// memory ran out (libxml2's join then loses first's text, or second's).
bool mergeText(xmlNode* first, xmlNode* second) noexcept {
    if (second->content && second->content[0]) {
        // (xmlStrncatNew gives first's text alone where it cannot join)
        size_t head = first->content ? std::strlen(reinterpret_cast<const char*>(first->content)) : 0;
        size_t tail = std::strlen(reinterpret_cast<const char*>(second->content));
        auto* joined = static_cast<xmlChar*>(xmlMallocAtomic(head + tail + 1));
        if (!joined) return false;
        if (head) std::memcpy(joined, first->content, head);
        std::memcpy(joined + head, second->content, tail + 1);
        // (a short text may live inside the node itself, or in the dictionary)
        xmlDict* dict = first->doc ? first->doc->dict : nullptr;
        if (first->content != reinterpret_cast<xmlChar*>(&first->properties) &&
            !(dict && xmlDictOwns(dict, first->content)))
            xmlFree(first->content);
        first->content = joined;
        first->properties = nullptr;
        first->nsDef = nullptr;
    }
    xmlUnlinkNode(second);
    freeXmlNode(second);
    return true;
}

// Joins each text node below top to the text node before it, as a parse of the written tree has them (where
// memory runs out, the two stay side by side: they read the same).
void mergeAdjacentText(xmlNode* top) noexcept {
    walkSubtree<kWalkAllNodes>(top, [](xmlNode* node) {
        // (merging frees the node after this one, never this one: the walk goes on from here)
        while (node->type == XML_TEXT_NODE && node->next && node->next->type == XML_TEXT_NODE &&
               node->next->name == node->name && mergeText(node, node->next))
            ;
    });
}

}  // namespace

// The internal subset the references of source's subtree read through: original's own, or, for a subtree cut
// out of original's tree before docinfo.clear() took the subset out, the one it still reads (which the
// document keeps). nullptr when there is none.
xmlDtd* subsetReadBy(xmlNode* source, xmlDoc* original) noexcept {
    xmlDtd* found = original->intSubset;
    if (!source) return found;
    auto elsewhere = [&](const xmlNode* ref) {
        auto* entity = reinterpret_cast<xmlEntity*>(ref->children);
        if (!entity || entity->etype == XML_INTERNAL_PREDEFINED_ENTITY || !entity->parent) return false;
        if (entity->parent == original->intSubset || entity->parent == original->extSubset) return false;
        found = entity->parent;
        return true;
    };
    walkSubtree<kWalkAllNodes>(source, [&](xmlNode* node) {
        if (node->type == XML_ENTITY_REF_NODE) return !elsewhere(node);
        if (node->type == XML_ELEMENT_NODE)
            for (xmlAttr* a = node->properties; a; a = a->next)
                for (xmlNode* c = a->children; c; c = c->next)
                    if (c->type == XML_ENTITY_REF_NODE && elsewhere(c)) return false;
        return true;
    });
    return found;
}

int expandEntityReferences(xmlNode* top, xmlDoc* original, xmlNode* source, bool keepUnknown) noexcept {
    xmlDtd* subset = subsetReadBy(source, original);
    if (subset && !top->doc->intSubset && copyInternalSubset(top->doc, subset) < 0) return -1;
    ExpansionBudget budget{expansionLimit(top, original), errorsState.c14nError};
    // loop invariant: node is inside top's subtree, and no reference before it in document order is left (but
    // for those kept as they stand)
    for (xmlNode* node = top; node;) {
        if (budget.charge(node) < 0) return -1;
        if (node->type == XML_ENTITY_REF_NODE && node != top) {
            xmlNode* after = walkNextNode<kWalkAllNodes>(node, top, false);  // read before ref goes
            xmlNode* first = nullptr;
            int rc = replaceReference(node, original, subset, &first, keepUnknown);
            if (rc < 0) return -1;
            node = rc > 0 ? after : first ? first : after;
            continue;
        }
        if (node->type == XML_ELEMENT_NODE &&
            expandAttributeReferences(node, original, subset, budget, anyReference, keepUnknown) < 0)
            return -1;
        node = walkNextNode<kWalkAllNodes>(node, top, true);
    }
    return 0;
}

namespace {

// expandDeclaredReferences over top's subtree: the document, or a node of a detached tree's top level.
int expandDeclaredReferencesBelow(KruxDocument* document, xmlNode* top, DeferredRefs& deferred) noexcept {
    xmlDoc* doc = document->xmlDocument;
    ExpansionBudget budget{expansionLimit(top, doc), errorsState.kruxError};
    bool expanded = false;
    // loop invariant: node is in doc's tree (the DTD is passed over), and no reference before it in document
    // order reads through a known declaration
    for (xmlNode* node = top; node;) {
        if (budget.charge(node) < 0) return -1;
        if (node->type == XML_ENTITY_REF_NODE && readsKnownDeclaration(node)) {
            xmlNode* after = walkNextNode<kWalkAllNodes>(node, top, false);  // read before the reference goes
            xmlNode* following = node->next;
            xmlNode* copies = nullptr;
            if (replacementOf(node, reinterpret_cast<xmlEntity*>(node->children), &copies) < 0) return -1;
            linkBefore(node, copies);
            xmlUnlinkNode(node);
            // one that a proxy holds stays, cut out, with its declaration (which the document keeps)
            if (!freeUnreferencedSubtree(node) && moveNodeToDocument(document, doc, node, deferred) < 0) return -1;
            for (xmlNode* c = copies; c && c != following; c = c->next)
                if (moveNodeToDocument(document, doc, c, deferred) < 0) return -1;
            expanded = true;
            node = copies ? copies : after;
            continue;
        }
        if (node->type == XML_ELEMENT_NODE &&
            expandAttributeReferences(node, doc, doc->intSubset, budget, readsKnownDeclaration) < 0)
            return -1;
        node = walkNextNode<kWalkAllNodes>(node, top, true);
    }
    if (expanded) mergeAdjacentText(top);
    return 0;
}

}  // namespace

int expandDeclaredReferences(KruxDocument* document, DeferredRefs& deferred) noexcept {
    xmlDoc* doc = document->xmlDocument;
    if (expandDeclaredReferencesBelow(document, reinterpret_cast<xmlNode*>(doc), deferred) < 0) return -1;
    // the detached trees alike, but for a reference at a top level, which its proxy's holder goes on using
    GrowableArray<xmlNode*> firsts;
    if (!cutTreesOf(doc, firsts)) {
        raiseNoMemory();
        return -1;
    }
    for (xmlNode* first : firsts)
        for (xmlNode* s = first; s; s = s->next)
            if (s->type != XML_ENTITY_REF_NODE && expandDeclaredReferencesBelow(document, s, deferred) < 0) return -1;
    return 0;
}

}  // namespace krux
