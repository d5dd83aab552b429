// Elements lent to libxml2 as the root element of a document (an XPath evaluation, a transform or a
// validation of a subelement), and the pauses of those lends while Python code runs.
//
// A lend takes the element itself out of its place (its parent's list of children, its siblings) and makes it the
// only child of a document, with the declarations in scope from its ancestors added after its own. The document is
// a wrapper made for the lend, or (for a transform or an XPath evaluation, where libxslt and libxml2's predicates
// take each node's own document for `/`, id(), key() and libxslt's document records) the element's own document,
// whose children and ID table are set aside meanwhile (and its internal subset kept out of them: libxslt unlinks it
// from the children of the document it transforms, which must not change the list set aside). A lend that reads IDs
// (XPath, XSLT) puts a table of the subtree's own IDs in the document's place while the element is out: the IDs the
// subtree has written out alone, its xml:ids; a validator's lend has tables of its own stand in for the ID and
// IDREF tables of the element's own document, where libxml2 files what the validator meets. Nothing else changes:
// every node keeps its identity, its document and its subtree, so no node exists that only the lend made, and
// nothing a proxy could be made for goes away when the lend ends. Declarations libxml2 adds to the element
// meanwhile stay its own; with kRebind, nodes bound to the added copies of the ancestors' declarations (default
// attributes of a validation) are bound to the ancestors' own ones before the copies go, in one walk of the subtree.
//
// Whenever Python code of the caller's runs inside the operation (an extension function or element, a
// resolver, an error log handler), LendsPaused puts every element this thread has out on lend back in its
// place with only its own declarations (and the document's children and IDs back): navigation from any node
// (getparent(), iterancestors(), index(), and what libxml2 finds by climbing: paths, namespaces, the ancestor
// axis of another evaluation) answers as it would without the lend, and a lend made by that code starts
// from the real tree. When the code returns, exactly the lends it put back are out again. Python code that
// has libxml2 go on with the paused operation (an XSLT extension element having libxslt process its
// content) takes out again, for that while, the lends that the operation's own pause put back
// (LendsResumed), however many pauses lie between. The operations hold the document exclusively while they
// lend, so nothing changes the element's place in between. A pause costs a few pointer writes per lend,
// whatever the subtree's size.
#pragma once

#include <libxml/tree.h>

#include "core/growable.h"

namespace krux {

/// An ID table and an IDREF table that stand in for those of a lent element's own document while the element is
/// out (a validation of a subelement: libxml2 files the IDs and IDREFs it meets in the document the attributes are
/// in, where the subtree standing alone would have only its own). Owned by the caller, tables and all: a lend
/// swaps them with the document's each time the element goes out and comes back.
struct StandInTables {
    void* ids = nullptr;   // an ID table, or nullptr
    void* refs = nullptr;  // an IDREF table, or nullptr
};

/// Whether an element this thread lent is out of its place now (GIL held): Python code that runs now would see
/// it there, and so would another thread's read.
bool anyLendOut() noexcept;

/// One element lent by this thread; every lend is ended in the thread and in the reverse order it began.
class LentElement {
public:
    enum Flags : unsigned {
        kOwnDocument = 1,  // doc is the element's own document: its ID table is set aside with its children
        kRebind = 2,   // nodes may be bound to the added declarations meanwhile: bind them back at the end
    };

    LentElement() noexcept = default;
    LentElement(const LentElement&) = delete;
    LentElement& operator=(const LentElement&) = delete;
    ~LentElement() { end(); }

    /// Takes node out of its place into doc as its only child (doc's children set aside meanwhile), with
    /// extra (copies of declarations made for the lend, owned from here on, each copy's _private naming the
    /// declaration it copies) after node's own declarations, and ids (an ID table, owned from here on, or
    /// nullptr) as doc's ID table while the element is out; with home (for a doc that is not node's own), home's
    /// tables stand in for those of node's own document while the element is out.
    void lend(xmlDoc* doc, xmlNode* node, xmlNs* extra, unsigned flags, void* ids = nullptr,
              StandInTables* home = nullptr) noexcept;
    /// Puts the element back in its place and frees the added copies; a no-op when nothing is lent.
    void end() noexcept;
    bool active() const noexcept { return node_ != nullptr; }

private:
    friend class LendsPaused;
    friend class LendsResumed;
    friend bool anyLendOut() noexcept;
    void takeOut() noexcept;
    void putBack() noexcept;
    void rebind() noexcept;
    bool innerOut() const noexcept;  // whether a lend this thread began after this one is out now

    xmlNode* node_ = nullptr;     // borrowed: the lent element, nullptr when nothing is lent
    xmlDoc* doc_ = nullptr;       // borrowed: the document it is lent to
    xmlNode* parent_ = nullptr;   // the element's place: parent, previous and next sibling (each may be null)
    xmlNode* prev_ = nullptr;
    xmlNode* next_ = nullptr;
    bool first_ = false;          // whether parent_ listed the element as its first, its last child
    bool last_ = false;
    bool out_ = false;            // whether the element is in doc_ now (else in its place)
    unsigned flags_ = 0;
    xmlNode* docChildren_ = nullptr;  // doc_'s own children while the element is in it
    xmlNode* docLast_ = nullptr;
    void* docIds_ = nullptr;      // doc_'s ID table while set aside (kOwnDocument, or lendIds_ given)
    void* lendIds_ = nullptr;     // owned: the table of the subtree's IDs, doc_'s while the element is out
    bool swapsIds_ = false;       // whether doc_'s table is set aside while the element is out
    StandInTables* home_ = nullptr;  // borrowed: tables swapped with those of the element's own document, or nullptr
    xmlNode* subset_ = nullptr;   // doc_'s internal subset while kept out of its list of children (kOwnDocument),
    xmlNode* subsetPrev_ = nullptr;  // with its neighbours there
    xmlNode* subsetNext_ = nullptr;
    xmlNs* ownLast_ = nullptr;    // the last of the element's own declarations, nullptr when it has none
    xmlNs* extra_ = nullptr;      // owned: the added copies, linked after ownLast_ while out
    xmlNs* extraLast_ = nullptr;  // the last of them: what libxml2 declares meanwhile follows it
    LentElement* outer_ = nullptr;  // the lend this thread began before this one
    LentElement* inner_ = nullptr;  // the lend this thread began after this one
};

/// Puts every element this thread has out on lend back in its place for the lifetime of the object (GIL
/// held). tag names the operation whose Python code runs (for LendsResumed), or is nullptr. At its end, where a
/// use of this thread's stays given back (its pause could not take it back: other threads may be reading the
/// tree), the elements stay in their places: the lends end there (LentElement::end) and the operation fails.
class [[nodiscard]] LendsPaused {
public:
    explicit LendsPaused(const void* tag = nullptr) noexcept;
    LendsPaused(const LendsPaused&) = delete;
    LendsPaused& operator=(const LendsPaused&) = delete;
    ~LendsPaused();

private:
    friend class LendsResumed;
    GrowableArray<LentElement*, 4> put_;  // the lends put back here, innermost first
    const void* tag_;
    LendsPaused* outer_;  // the pause of this thread made before this one and still in effect
};

/// For the lifetime of the object (GIL held), takes out again the lends that the innermost pause tagged tag
/// put back and that are in place now: from Python code that runs inside the operation, libxml2 goes on
/// with it on the tree as it saw it.
class [[nodiscard]] LendsResumed {
public:
    explicit LendsResumed(const void* tag) noexcept;
    LendsResumed(const LendsResumed&) = delete;
    LendsResumed& operator=(const LendsResumed&) = delete;
    ~LendsResumed();

private:
    GrowableArray<LentElement*, 4> taken_;  // the lends taken out here, outermost first
};

}  // namespace krux
