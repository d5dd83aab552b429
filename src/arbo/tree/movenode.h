// Linking nodes into their new place and re-homing them there: namespaces, name dictionaries and the
// proxies' documents follow every move. Also deep copies into a document and the wrapper documents
// that present a subtree as a whole document.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "arbo/base/lends.h"
#include "arbo/tree/treehelpers.h"
#include "core/growable.h"
#include "krux/arbo.h"

namespace krux {

class MovedIds;
class MovePreparation;

/// References dropped only when the whole tree operation is over: a DECREF may run __del__, which
/// must not see (or change) a tree that is half moved. A push that runs out of memory drops its reference
/// at once (never lost).
using DeferredRefs = RefArray<PyObject, 8>;

/// Repairs node after it was linked into target's tree (or cut out of it): namespaces, dictionary names,
/// entity references and proxy documents. source is the document the node belonged to before the move.
/// ids: what the linking operation prepared for the subtree's ID records before the node left its place;
/// prepared: the preparation that made what the subtree's kept entity references read in target (or nullptr).
int moveNodeToDocument(KruxDocument* target, xmlDoc* source, xmlNode* node, DeferredRefs& deferred,
                       MovedIds* ids = nullptr, MovePreparation* prepared = nullptr) noexcept;
int moveNodeToDocument(KruxDocument* target, xmlDoc* source, xmlNode* node) noexcept;
/// moveNodeToDocument for node where it stands in target's document (its namespaces changed, or its parent):
/// the records of its IDs stay as they are.
int rehomeInPlace(KruxDocument* target, xmlNode* node, DeferredRefs& deferred) noexcept;

/// Re-interns every name in top's subtree (top's own attributes and declarations included) that from owns:
/// into to, or as a private copy when to is NULL. Strings from other dictionaries are left as they are.
void fixDictNamesInSubtree(xmlNode* top, xmlDict* from, xmlDict* to) noexcept;
[[nodiscard]] int takeNamesIntoSlow(xmlNode* node, xmlDoc* doc, bool withTail) noexcept;
/// Before node (with its tail text when withTail) leaves its document for doc, whose dictionary differs: gives
/// it doc's strings (or copies of its own where doc has no dictionary) for those its dictionary owns, all or
/// none, so that the move that follows cannot leave a name doc would free wrongly. -1 with MemoryError.
[[nodiscard]] inline int takeNamesInto(xmlNode* node, xmlDoc* doc, bool withTail) noexcept {
    xmlDict* from = node->doc ? node->doc->dict : nullptr;
    // (names of their own: out of memory they stay so, which is sound)
    return !from || from == (doc ? doc->dict : nullptr) ? 0 : takeNamesIntoSlow(node, doc, withTail);
}

/// Gives the subtree of node (not its siblings) the document doc, dropping its IDs from the old one, and binds
/// its entity references to doc's declarations.
void setTreeDoc(xmlNode* node, xmlDoc* doc) noexcept;

/// What bindToOwnDocument may do with top when it is a kept entity reference.
enum class TopNode : unsigned char {
    kStays,           // top is a node its caller goes on using: it reads the document's declaration of its name
    kLastHandedOver,  // top, the last child of its parent, was just handed over from the parse's document: it
                      // gives way to copies of what it read where the rule says so, as a reference below it would
};
/// Binds the subtree of top to the declarations of document, the one it is in (see movenode.cpp): for nodes that
/// libxml2 built in another document and linked into this one (the XML namespace and entity declarations of
/// the parse's document, below an open element that Python code moved out of it), and an element in no
/// namespace is kept out of a default namespace declared above it. 0, or -1 with an exception (MemoryError: a
/// node whose XML namespace could not be made is then in no namespace).
int bindToOwnDocument(KruxDocument* document, xmlNode* top, TopNode mode = TopNode::kStays) noexcept;
/// True when node is target or one of target's ancestors.
bool isAncestorOrSelf(const xmlNode* node, const xmlNode* target) noexcept;

/// 0, or -1 with AssertionError for an XInclude marker (a proxy's node that XInclude turned into one): markers
/// stay where libxml2 put them. Checked before anything is changed.
int refuseMovedMarker(const xmlNode* node) noexcept;

/// Allocations made ahead of the moves of one operation, before it changes any tree, so that running out of
/// memory then leaves every tree as it was: the moves that follow find what they would have allocated.
class ReferencePlan;

class MovePreparation {
public:
    MovePreparation() noexcept = default;
    ~MovePreparation() {
        if (refs_) dropReferences();
    }
    MovePreparation(const MovePreparation&) = delete;
    MovePreparation& operator=(const MovePreparation&) = delete;
    /// For moving node (with its tail) below newParent (nullptr: out of the tree, as a removal) in into: node's
    /// names interned in into's dictionary, and what declare() makes. 0, or -1 with MemoryError, with every
    /// declaration this preparation made taken back.
    int prepare(xmlNode* node, xmlNode* newParent, KruxDocument* into) noexcept;
    /// The declarations alone (the caller gives node the names of into's dictionary last: takeNamesInto): those
    /// from above node that its subtree uses and its new place does not make, declared on node as the move would
    /// declare them there (the same prefix and URI, which read the same where node stands, or the prefix the move
    /// would choose, which nothing there uses), so that the move finds them; and the undeclarations of the default
    /// that its elements in no namespace need there (undeclareDefaultAhead). A removal (newParent nullptr) of a
    /// subtree that no proxy holds, which is then freed, needs none. 0, or -1 with an exception, with every
    /// declaration this preparation made taken back.
    int declare(xmlNode* node, xmlNode* newParent, KruxDocument* into) noexcept {
        return mayDeclare(node, newParent) ? declareSlow(node, newParent, into) : 0;
    }
    /// Whether declare() may have work (false: the common case, an element no ancestor of which declares
    /// anything moved where the default is empty, inline).
    static bool mayDeclare(const xmlNode* node, const xmlNode* newParent) noexcept {
        return node->type == XML_ELEMENT_NODE && (declaresAbove(node) || defaultMaySetAt(newParent));
    }
    /// Whether declare() or prepareReferences() may have work for the move of node below newParent in into.
    static bool mayPrepare(const xmlNode* node, const xmlNode* newParent, KruxDocument* into) noexcept {
        return mayDeclare(node, newParent) || mayHoldJoiningReferences(node, into);
    }
    /// Takes back the declarations made (the operation fails before it changes a tree).
    void undo() noexcept;
    /// For moving node (with its tail) below newParent, an element of into's document, which is not node's: what
    /// the kept entity references of its subtree read there (see movenode.cpp), made before the move changes a
    /// tree: declarations copied into into's internal subset, the copies that take the place of a reference that
    /// gives way to what it read, and the text of each reference in an attribute value (which takes its place
    /// now, undo() puts it back). 0, or -1 with an exception, with what this preparation made taken back.
    int prepareReferences(xmlNode* node, xmlNode* newParent, KruxDocument* into) noexcept {
        return mayHoldJoiningReferences(node, into) ? prepareReferencesSlow(node, newParent, into) : 0;
    }
    /// The declarations made, in the order made (moveNodeToDocument points the uses below a detached node at those
    /// made on it at once).
    const MadeDeclarations& made() const noexcept { return made_; }
    /// What prepareReferences made for the moves into into's document (used by moveNodeToDocument), or nullptr.
    ReferencePlan* references() const noexcept { return refs_; }

private:
    static bool declaresAbove(const xmlNode* node) noexcept {
        for (const xmlNode* a = node->parent; a && a->type == XML_ELEMENT_NODE; a = a->parent)
            if (a->nsDef) return true;
        return false;
    }
    int declareSlow(xmlNode* node, xmlNode* newParent, KruxDocument* into) noexcept;
    /// Whether node's subtree may hold a kept reference that reads a declaration of its document into which
    /// does not share (one that declares entities), as it moves there.
    static bool mayHoldJoiningReferences(const xmlNode* node, KruxDocument* into) noexcept {
        const xmlDoc* from = node->doc;
        return from && from != into->xmlDocument && (from->intSubset || from->extSubset) && node->type == XML_ELEMENT_NODE;
    }
    int prepareReferencesSlow(xmlNode* node, xmlNode* newParent, KruxDocument* into) noexcept;
    void dropReferences() noexcept;
    int declareFromAbove(xmlNode* node, xmlNode* newParent, KruxDocument* into) noexcept;

    MadeDeclarations made_;  // on the nodes about to move and below them: made by prepare()
    ReferencePlan* refs_ = nullptr;  // owned: what prepareReferences made, or nullptr
};

/// Prepares ids for node's move beside or below place (MovedIds::prepare, with the XML namespace a moved xml:id
/// is bound to in its new document made too); 0, or -1 with MemoryError (nothing changed).
int prepareMovedIds(MovedIds& ids, xmlNode* node, xmlNode* place, bool leaves) noexcept;

/// The linking operations of the editing methods; each carries the tail along and re-homes the node, and makes
/// what that allocates before it changes a tree: memory running out leaves the trees as they were. prepared: the
/// node's IDs prepared for the move by the caller (prepareMovedIds, before the operation changed a tree), else the
/// operation prepares them itself; declared: the caller's MovePreparation, which made the node's declarations
/// and what its references read (and interned its names) for the move, or nullptr.
int appendChild(KruxElement* parent, KruxElement* child, DeferredRefs& deferred, MovedIds* prepared = nullptr,
                MovePreparation* declared = nullptr) noexcept;
int prependChild(KruxElement* parent, KruxElement* child, DeferredRefs& deferred, MovedIds* prepared = nullptr,
                 MovePreparation* declared = nullptr) noexcept;
int addSibling(KruxElement* element, KruxElement* sibling, bool asNext, DeferredRefs& deferred) noexcept;
/// Unlinks node with its tail; frees it when unreferenced, else re-homes it as a detached tree.
int removeNode(KruxDocument* doc, xmlNode* node, DeferredRefs& deferred, bool declared = false) noexcept;
/// Puts the node of value in old's place (both tails travel with their nodes, unless dropOldTail: old's is freed),
/// old stays detached.
int replaceNode(KruxDocument* doc, xmlNode* old, xmlNode* value, DeferredRefs& deferred,
                bool dropOldTail = false) noexcept;
/// Moves node (with its tail) directly before anchor, then re-homes it into doc.
int insertBefore(KruxDocument* doc, xmlNode* anchor, xmlNode* node, DeferredRefs& deferred,
                 MovedIds* prepared = nullptr, MovePreparation* declared = nullptr) noexcept;

/// base itself when node is its lone root (or withSiblings), else a wrapper document whose root borrows
/// node's children; nullptr with an exception. Release with destroyWrapperDocument before the tree changes.
/// For a reader that runs no Python code while the wrapper exists (its root is a node no proxy may see).
xmlDoc* plainFakeRootDoc(xmlDoc* base, xmlNode* node, bool withSiblings) noexcept;
/// Gives the borrowed children back and frees the wrapper (nothing when wrapper is base).
void destroyWrapperDocument(xmlDoc* base, xmlDoc* wrapper) noexcept;

/// How an operation shows a subelement to libxml2 (see arbo/base/lends.h).
enum class LendMode : unsigned char {
    kRead,        // lent to a wrapper document; libxml2 only reads the subtree
    kAddsNodes,   // lent to a wrapper document; libxml2 may add nodes to the subtree (default attributes)
    kInDocument,  // lent to its own document, whose other children are set aside (libxslt, and libxml2's XPath
                  // inside predicates, read each node's own document for `/`, id() and key())
};

/// A subtree presented to libxml2 as a whole document: base itself when node is its root element, else a
/// document that node itself is lent to (see arbo/base/lends.h), while the document is held exclusively.
/// Code that runs inside the operation sees the tree as it is outside the lend.
class SubtreeDocument {
public:
    SubtreeDocument() noexcept = default;
    SubtreeDocument(const SubtreeDocument&) = delete;
    SubtreeDocument& operator=(const SubtreeDocument&) = delete;
    ~SubtreeDocument() { close(); }
    /// 0, or -1 with an exception (nothing lent then). With subtreeIds, the document shows the subtree's own
    /// IDs (subtreeIdTable) while an element is lent, for operations that read IDs (XPath, XSLT); with home, home's
    /// tables stand in for base's ID and IDREF tables while an element is lent to a wrapper (validators).
    int open(xmlDoc* base, xmlNode* node, LendMode mode = LendMode::kRead, bool subtreeIds = false,
             StandInTables* home = nullptr) noexcept;
    /// Puts a lent element back in its place and frees the wrapper; a no-op when nothing is open.
    void close() noexcept;
    /// base, the wrapper, or nullptr when not open.
    xmlDoc* doc() const noexcept { return doc_; }
    /// Whether an element is lent now (the document must then be read with the GIL held).
    bool lends() const noexcept { return lend_.active(); }

private:
    xmlDoc* doc_ = nullptr;      // base, or the wrapper
    xmlDoc* wrapper_ = nullptr;  // owned: the wrapper made for the lend, or nullptr
    LentElement lend_;           // the element's lend made here
};

/// Points the borrowed subtree of a wrapper document at the wrapper root's copies of the declarations it
/// uses from the wrapped node and its ancestors, for as long as it lives: lookups that compare declarations
/// by identity (canonical XML) then find them declared in the wrapper. A no-op for the base document.
class WrapperNamespaces {
public:
    WrapperNamespaces() noexcept = default;
    WrapperNamespaces(const WrapperNamespaces&) = delete;
    WrapperNamespaces& operator=(const WrapperNamespaces&) = delete;
    ~WrapperNamespaces() { unbind(); }
    /// 0, or -1 with MemoryError (nothing changed then).
    int bind(xmlDoc* wrapper) noexcept;
    /// Points the subtree back at the original declarations; call before destroyWrapperDocument.
    void unbind() noexcept;

private:
    struct Pair {
        xmlNs* original;  // owned by the tree: the declaration in scope at the wrapped node
        xmlNs* copy;      // owned by the wrapper root: its copy
    };
    GrowableArray<Pair> pairs_;  // sorted by original while bound; empty when unbound
    xmlNode* root_ = nullptr;  // borrowed: the wrapper's root element while bound
};

/// Whether plainFakeRootDoc(base, node, withSiblings) would lend node's children to a wrapper document
/// (which changes the tree for as long as the wrapper exists).
inline bool needsWrapperDoc(xmlDoc* base, xmlNode* node, bool withSiblings) noexcept {
    return !(xmlDocGetRootElement(base) == node && (withSiblings || (!node->prev && !node->next)));
}

}  // namespace krux
