// Copies: libxml2's own kept only when whole, deep copies of a node or a document's children made without
// recursion, the new documents built on them (a node's copy as the root of one), and the copies written in place
// of a subtree whose namespace URIs need escaping; with the binding of the entity references that come into
// another document by a copy or a move, which copies the trees their declarations read.
#include "arbo/tree/copynode.h"

#include <libxml/entities.h>
#include <libxml/valid.h>
#include <libxml/xmlstring.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

#include "arbo/errors/xmlerror.h"
#include "arbo/tree/cuttrees.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/docmarks.h"
#include "arbo/tree/idrecords.h"
#include "arbo/tree/parserlink.h"
#include "arbo/tree/proxy.h"
#include "arbo/tree/treehelpers.h"
#include "core/compat_libxml.h"
#include "core/compat_python.h"
#include "core/dicthold.h"
#include "core/nodecallbacks.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/treewalk.h"

namespace krux {

using compat::attrType;
using compat::setAttrType;

// ---- libxml2's copies, kept only when whole -----------------------------------------------------------

namespace {

// How many of the things a copy must copy lack their name or URI on node itself: its name, its namespace's URI, the
// URIs it declares, its attributes' names, namespaces and values. A document has some of its own: a declaration
// a recovering parse made of `xmlns="` without its value has no URI.
size_t holesOf(xmlNode* node, bool siblings, bool deep) noexcept;

size_t ownHoles(xmlNode* node) noexcept {
    switch (node->type) {
        case XML_ELEMENT_NODE: {
            size_t holes = !node->name + (node->ns && !node->ns->href);
            for (const xmlNs* ns = node->nsDef; ns; ns = ns->next) holes += !ns->href;
            for (xmlAttr* a = node->properties; a; a = a->next)
                holes += !a->name + (a->ns && !a->ns->href) + holesOf(a->children, true, true);
            return holes;
        }
        case XML_PI_NODE:
        case XML_ENTITY_REF_NODE:
            return !node->name;
        default:
            return 0;
    }
}

// The holes from first on (its following siblings too when siblings), below each too when deep.
size_t holesOf(xmlNode* first, bool siblings, bool deep) noexcept {
    size_t holes = 0;
    for (xmlNode* top = first; top; top = siblings ? top->next : nullptr) {
        if (deep) walkSubtree<kWalkAllNodes>(top, [&](xmlNode* node) { holes += ownHoles(node); });
        else holes += ownHoles(top);
    }
    return holes;
}

}  // namespace

bool copiedWhole(xmlNode* source, xmlNode* copy, bool siblings, bool deep) noexcept {
    // a copy never fills a hole of its source, and a node libxml2 could not copy at all it reports (the callers
    // watch for that): more holes than the source has are what the copy lost
    size_t holes = holesOf(copy, siblings, deep);
    return !holes || holes <= holesOf(source, siblings, deep);
}

namespace {

// Whether copy holds every declaration of source, each with its names (libxml2's copy passes over what it could
// not copy: a declaration, or a name).
bool dtdCopiedWhole(const xmlDtd* source, const xmlDtd* copy) noexcept {
    if (!source || !copy) return !source == !copy;
    size_t declarations = 0;
    // xmlCopyDtd copies declarations and comments, and leaves processing instructions out
    for (const xmlNode* n = source->children; n; n = n->next)
        if (n->type == XML_ELEMENT_DECL || n->type == XML_ATTRIBUTE_DECL || n->type == XML_ENTITY_DECL ||
            n->type == XML_COMMENT_NODE)
            ++declarations;
    for (const xmlNode* n = copy->children; n; n = n->next, --declarations) {
        if (!declarations) return false;
        if ((n->type == XML_ELEMENT_DECL || n->type == XML_ATTRIBUTE_DECL || n->type == XML_ENTITY_DECL) && !n->name)
            return false;
        if (n->type == XML_ATTRIBUTE_DECL && !reinterpret_cast<const xmlAttribute*>(n)->elem) return false;
    }
    return declarations == 0 && (!source->name || copy->name);
}

}  // namespace

xmlDtd* copyDtdWhole(xmlDtd* dtd) noexcept {
    MemoryWatch watch;
    xmlDtd* copy = xmlCopyDtd(dtd);
    if (copy && (watch.ranOut() || !dtdCopiedWhole(dtd, copy))) {
        freeXmlDtd(copy);
        return nullptr;
    }
    return copy;
}

xmlNode* copyNodeWhole(xmlNode* node, xmlDoc* doc, int extended) noexcept {
    MemoryWatch watch;
    prepareIdTableForCopy(doc, node->doc);
    xmlNode* copy = xmlDocCopyNode(node, doc, extended);
    noteIdTable(doc ? doc : node->doc);  // libxml2 filed the copy's IDs there
    // (its references read the declarations of their names there, or none)
    if (node->type == XML_ENTITY_REF_NODE || (extended == 1 && node->children && node->type != XML_ATTRIBUTE_NODE))
        noteUnboundReferences(doc ? doc : node->doc);
    if (copy && (watch.ranOut() || !copiedWhole(node, copy, false, extended == 1))) {
        forgetIdsBelow(copy);  // libxml2 filed the copy's IDs in doc, under keys its own removal may miss
        freeXmlNode(copy);
        return nullptr;
    }
    return copy;
}

xmlNode* copyNodeListWhole(xmlDoc* doc, xmlNode* first) noexcept {
    MemoryWatch watch;
    if (first) prepareIdTableForCopy(doc, first->doc);
    xmlNode* copy = xmlDocCopyNodeList(doc, first);
    noteIdTable(doc ? doc : first ? first->doc : nullptr);  // (as in copyNodeWhole)
    noteUnboundReferences(doc ? doc : first ? first->doc : nullptr);
    if (copy && (watch.ranOut() || !copiedWhole(first, copy, true, true))) {
        for (xmlNode* top = copy; top; top = top->next) forgetIdsBelow(top);  // (as in copyNodeWhole)
        freeXmlNodeList(copy);
        return nullptr;
    }
    return copy;
}

xmlDoc* copyDocWhole(xmlDoc* doc, int recursive) noexcept {
    MadeNodesReportedLater reported;  // no other code's callback while libxml2's copy reads doc's tree
    MemoryWatch watch;
    xmlDoc* copy = xmlCopyDoc(doc, recursive);
    noteIdTable(copy);  // libxml2 filed the copy's IDs in it
    if (copy && (watch.ranOut() || !copiedWhole(doc->children, copy->children, true, recursive) ||
                 (recursive && !dtdCopiedWhole(doc->intSubset, copy->intSubset)))) {
        freeXmlDoc(copy);
        return nullptr;
    }
    reported.report(reinterpret_cast<xmlNode*>(copy));
    return copy;
}

xmlDoc* emptyDocLike(xmlDoc* doc, bool privateDict) noexcept {
    xmlDoc* copy = copyDocWhole(doc, 0);
    if (!copy) {
        raiseNoMemory();
        return nullptr;
    }
    if (privateDict) {
        copy->dict = xmlDictCreate();
        if (!copy->dict) {
            freeXmlDoc(copy);
            raiseNoMemory();
            return nullptr;
        }
    } else if (parserLink.initDocDict(copy) < 0) {
        freeXmlDoc(copy);
        return nullptr;
    }
    return copy;
}

int copyTail(xmlNode* node, xmlNode* target) noexcept {
    xmlNode* anchor = target;
    bool whole = forEachTailText(node, [&anchor, target](xmlNode* text) {
        xmlNode* copy = copyNodeWhole(text, target->doc == text->doc ? nullptr : target->doc, 0);
        if (copy) anchor = xmlAddNextSibling(anchor, copy);
        return copy != nullptr;
    });
    if (whole) return 0;
    raiseNoMemory();
    return -1;
}

// ---- declarations nodes read through ------------------------------------------------------------------
//
// Every node reads through declarations of its own document: an element's or attribute's namespace is
// declared on it or on an ancestor, or is the document's own XML namespace (libxml2 keeps one per document,
// in oldNs, for the xml prefix), and a kept entity reference points at the declaration its document makes of
// its name (at none when it makes none). Whatever puts a node into a document binds it to that document's
// declarations: the copies here, the move code (movenode.cpp: setTreeDoc, moveNodeToDocument), and
// bindToOwnDocument for what libxml2 builds in a parse's document and links below an element that Python code
// moved into another one (which also keeps an element in no namespace out of a default namespace declared there,
// as moves do). Nothing
// frees a declaration that a node still reads through (docinfo.clear() expands the references of the tree and
// of the listed detached trees first, and keeps the subset with the document).

// kNoUnboundReferences (arbo/tree/docmarks.h) says that the document's tree holds no entity reference that
// points at nothing: set by the walk that binds the references waiting for
// a declaration copied in, which finds none left; taken away wherever such a reference may come into the tree
// (pointAtDeclaration finding no declaration, the walks of a move (setTreeDoc, moveNodeToDocument: a subtree
// cut out comes back with what it holds), a copy's references, noteUnboundReferences for libxml2's copies,
// expansions, XInclude and renames). A document without it (any new one) is walked once when a declaration is
// first copied in.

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

// Links text (a node of no tree) in place of ref among attr's value nodes; ref is left out, linked to nothing.
void spliceInPlaceOf(xmlAttr* attr, xmlNode* ref, xmlNode* text) noexcept {
    text->parent = reinterpret_cast<xmlNode*>(attr);
    text->prev = ref->prev;
    text->next = ref->next;
    if (ref->prev) ref->prev->next = text;
    else attr->children = text;
    if (ref->next) ref->next->prev = text;
    else attr->last = text;
    ref->parent = ref->prev = ref->next = nullptr;
}

namespace {

// Puts a text node holding what source (an entity reference of an attribute value) reads as in place of ref, a
// reference in attr, whose document is doc. Returns the text node, or NULL when memory ran out (ref stays).
xmlNode* expandReference(xmlAttr* attr, xmlNode* ref, const xmlNode* source, xmlDoc* doc) noexcept {
    xmlChar* value;
    if (referenceText(source, &value) < 0) return nullptr;
    xmlNode* text = xmlNewDocText(doc, value ? value : reinterpret_cast<const xmlChar*>(""));
    if (value) xmlFree(value);
    if (!text) return nullptr;
    spliceInPlaceOf(attr, ref, text);
    freeXmlNode(ref);  // a reference's children are its declaration, which stays
    return text;
}

}  // namespace

// A reference of an attribute value that leaves its declaration behind becomes the text it reads as: the value
// stays what it was, whatever the new document declares (a declaration libxml2 never parsed a reference to may
// not even be usable: a loop, or no parsed content to read). Predefined entities are everyone's.
bool expandsInOtherDocument(const xmlNode* ref) noexcept {
    xmlEntity* decl = declarationOf(ref);
    return !decl || decl->etype != XML_INTERNAL_PREDEFINED_ENTITY;
}

namespace {

void bindReference(xmlNode* ref) noexcept {
    if (!readsOwnDeclaration(ref)) pointAtDeclaration(ref, ref->doc);
}

}  // namespace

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


const xmlChar* systemIdOf(const xmlEntity* entity) noexcept {
    return entity->URI ? entity->URI : entity->SystemID;
}

bool sameDeclaration(const xmlEntity* a, const xmlEntity* b) noexcept {
    return a->etype == b->etype && xmlStrEqual(a->content, b->content) && xmlStrEqual(a->ExternalID, b->ExternalID) &&
           xmlStrEqual(systemIdOf(a), systemIdOf(b));
}

}  // namespace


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
    if (binding.filled && !binding.filled->push(into)) return false;  // (a tree it gets nothing of is freed alike)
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
    GrowableArray<xmlNode*> firsts;
    bool listed = cutTreesOf(doc, firsts);
    for (xmlNode* first : firsts)
        for (xmlNode* s = first; s; s = s->next) walkSubtree<kWalkAllNodes>(s, visit);
    if (!unbound && listed) doc->properties |= kNoUnboundReferences;
}


// Copies from (another document's declaration of a name) into the internal subset of doc, made when there is
// none (named after doc's root element, else after the top of the element around, where the reference stands).
// 1 done, -1 when memory ran out.
int copyDeclarationInto(xmlDoc* doc, const xmlNode* around, xmlEntity* from, ReferenceBinding& binding) noexcept {
    MemoryWatch watch;
    if (!doc->intSubset) {
        const xmlNode* named = xmlDocGetRootElement(doc);
        for (const xmlNode* n = around; !named && n && n->type == XML_ELEMENT_NODE; n = n->parent)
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
    if (binding.copied && !binding.copied->push(nullptr)) return -1;  // (room for its note, made first)
    xmlEntity* made = xmlAddDocEntity(doc, from->name, from->etype, from->ExternalID, system, from->content);
    if (binding.copied) {
        if (made) binding.copied->back() = made;
        else binding.copied->pop();
    }
    if (!made || watch.ranOut()) return -1;
    if (system && !made->URI && !(made->URI = xmlStrdup(system))) return -1;
    if (!binding.copied) bindWaitingReferences(doc, made);
    return copyDeclarationTree(made, from, doc, binding) ? 1 : -1;
}

namespace {

// copyDeclarationInto ref's document, for ref (a reference in it).
int copyDeclaration(xmlNode* ref, xmlEntity* from, ReferenceBinding& binding) noexcept {
    return copyDeclarationInto(ref->doc, ref->parent, from, binding);
}

}  // namespace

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

// Joins next's text to that of text, its previous sibling, and frees next; false when memory ran out (both stay
// as they were: libxml2's xmlTextMerge would drop next's text then).
bool joinText(xmlNode* text, xmlNode* next) noexcept {
    // (xmlStrncatNew gives a copy of the first text alone when memory runs out)
    size_t first = text->content ? std::strlen(reinterpret_cast<const char*>(text->content)) : 0;
    size_t second = next->content ? std::strlen(reinterpret_cast<const char*>(next->content)) : 0;
    auto* joined = static_cast<xmlChar*>(xmlMallocAtomic(first + second + 1));
    if (!joined) return false;
    if (first) std::memcpy(joined, text->content, first);
    if (second) std::memcpy(joined + first, next->content, second);
    joined[first + second] = 0;
    xmlChar* old = text->content;
    xmlDict* dict = text->doc ? text->doc->dict : nullptr;
    if (old && old != reinterpret_cast<xmlChar*>(&text->properties) && !(dict && xmlDictOwns(dict, old))) xmlFree(old);
    text->content = joined;
    text->properties = nullptr;  // (where a compact text kept its content)
    xmlUnlinkNode(next);
    freeXmlNode(next);
    return true;
}


// Joins the text nodes from first up to stop (excluded), as a parse of the written tree has them (where memory
// runs out, some stay apart: they read the same).
void mergeTextRun(xmlNode* first, xmlNode* stop) noexcept {
    for (xmlNode* n = first; n && n != stop;) {
        xmlNode* next = n->next;
        if (n->type == XML_TEXT_NODE && next && next != stop && next->type == XML_TEXT_NODE && n->name == next->name &&
            joinText(n, next))
            continue;  // (n takes in the one after next, next)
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

// ---- copies -------------------------------------------------------------------------------------------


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

namespace {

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

// ---- whole documents -----------------------------------------------------------------------------------

// A new document like doc (without content) whose root is a deep copy of node, followed by its tail.
xmlDoc* copyNodeIntoNewDoc(xmlDoc* doc, xmlNode* node) noexcept {
    // no other code's callback (Python that may edit the tree) while node, its subtree and its tail are read
    MadeNodesReportedLater reported;
    xmlDoc* result = emptyDocLike(doc);
    if (!result) return nullptr;
    // a copy of the root that keeps entity references in content reads them through a copy of doc's internal
    // subset, as doc's tree does (without it, the copy would make one of its own for them, with only their
    // declarations, as for any other element: see copynode.cpp; those in attribute values become text in a copy)
    bool references = false;
    if (doc->intSubset && node == xmlDocGetRootElement(doc))
        walkSubtree<kWalkAllNodes>(node, [&](xmlNode* n) { return !(references = n->type == XML_ENTITY_REF_NODE); });
    if (references) {
        xmlDtd* dtd = copyDtdWhole(doc->intSubset);
        if (dtd) {
            xmlSetTreeDoc(reinterpret_cast<xmlNode*>(dtd), result);
            xmlAddChild(reinterpret_cast<xmlNode*>(result), reinterpret_cast<xmlNode*>(dtd));
            result->intSubset = dtd;  // after linking: linking unlinks first, which clears the field
        }
        if (!dtd || !copyEntityTrees(result, doc->intSubset)) {
            freeXmlDoc(result);
            raiseNoMemory();
            return nullptr;
        }
    }
    // the interpreter lock stays held: another thread could change or free the source nodes meanwhile
    CopyFailure failure;
    xmlNode* copy = copyNodeDeep(node, result, &failure);
    if (!copy) {
        freeXmlDoc(result);
        raiseCopyFailure(failure);
        return nullptr;
    }
    xmlDocSetRootElement(result, copy);
    fileIdsBelow(copy);
    if (copyTail(node->next, copy) < 0) {
        freeXmlDoc(result);
        return nullptr;
    }
    reported.report(reinterpret_cast<xmlNode*>(result));
    return result;
}

namespace {

// Copies root (with the declarations its ancestors make) into empty, a fresh document without content.
// With source given the source tree is read under its guard with the GIL released. NULL (no exception)
// when memory runs out; empty is left to the caller then.
xmlNode* copyRootInto(xmlDoc* empty, KruxDocument* source, xmlNode* root, int* guardFailed) noexcept {
    DocumentRead reading;
    if (source && reading.enter(source) < 0) {
        *guardFailed = 1;
        return nullptr;
    }
    xmlNode* copy;
    {
        GilRelease nogil{empty->dict};  // the copy's names (and IDs) go into its dictionary
        if (nogil.failed()) {
            *guardFailed = 1;
            return nullptr;
        }
        copy = copyNodeDeep(root, empty);
        if (copy) {
            xmlDocSetRootElement(empty, copy);
            fileIdsBelow(copy);
            for (xmlNode* a = root->parent; a && a->type == XML_ELEMENT_NODE; a = a->parent)
                for (xmlNs* ns = a->nsDef; ns; ns = ns->next) newNamespace(copy, ns->href, ns->prefix);  // refuses duplicates
        }
    }
    return copy;
}

}  // namespace

// A new document whose root is a deep copy of root. With a private dictionary (the compiled stylesheet's:
// every call of the stylesheet reads it, in any thread, so no parser may add to it), else with the calling
// thread's. nullptr with an exception.
xmlDoc* copyDocRoot(xmlDoc* base, KruxDocument* source, xmlNode* root, bool privateDict) noexcept {
    // made in pieces (the document, then the root's subtree under the source's read, without the GIL): other
    // code's register callback hears of its nodes once it is whole, with the source's read given back
    MadeNodesReportedLater reported;
    xmlDoc* copy = emptyDocLike(base, privateDict);
    if (!copy) return nullptr;
    int guardFailed = 0;
    if (!copyRootInto(copy, source, root, &guardFailed)) {
        freeXmlDoc(copy);
        if (!guardFailed) raiseNoMemory();
        return nullptr;
    }
    reported.report(reinterpret_cast<xmlNode*>(copy));
    return copy;
}

// ---- copies that write escaped namespace URIs -----------------------------------------------------------

namespace {

struct NsPair {
    xmlNs* found;  // the declaration a node pointed to
    xmlNs* used;   // the declaration to point to instead
};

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

}  // namespace krux
