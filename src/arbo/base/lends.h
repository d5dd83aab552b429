// Elements lent to libxml2 as the root element of a wrapper document (an XPath evaluation, a transform or a
// validation of a subelement), and the pauses of those lends while Python code runs.
//
// A lend takes the element itself out of its place (its parent's list of children, its siblings) and makes
// it the only child of a wrapper document, with the declarations in scope from its ancestors added after its
// own. Nothing else changes: every node keeps its identity and its subtree, so no node exists that only the
// lend made, and nothing a proxy could be made for goes away when the lend ends.
//
// Whenever Python code of the caller's runs inside the operation (an extension function or element, a
// resolver, an error log handler), LendsPaused puts every element this thread lends back in its place with
// only its own declarations: navigation from any node (getparent(), iterancestors(), index(), and what
// libxml2 finds by climbing: paths, namespaces, the ancestor axis of another evaluation) answers as it would
// without the lend, and a lend made by that code starts from the real tree. When the code returns, the
// elements are lent again. Python code that has libxml2 go on with the paused operation (an XSLT extension
// element having libxslt process its content) lends them again for that while (LendsResumed). The
// operations hold the document exclusively while they lend, so nothing changes the element's place in
// between. A pause costs a few pointer writes per lend, whatever the subtree's size.
#pragma once

#include <libxml/tree.h>

namespace krux {

/// One element lent by this thread; every lend is ended in the thread and in the reverse order it began.
class LentElement {
public:
    LentElement() noexcept = default;
    LentElement(const LentElement&) = delete;
    LentElement& operator=(const LentElement&) = delete;
    ~LentElement() { end(); }

    /// Takes node out of its place into wrapper (a document without children) as its only child, with
    /// extra (declarations made for the lend, owned from here on) after node's own declarations.
    void lend(xmlDoc* wrapper, xmlNode* node, xmlNs* extra) noexcept;
    /// Puts the element back in its place and frees the added declarations; a no-op when nothing is lent.
    void end() noexcept;
    bool active() const noexcept { return node_ != nullptr; }

private:
    friend class LendsPaused;
    friend class LendsResumed;
    static LentElement* outermost() noexcept;  // the first of this thread's lends, nullptr when none
    void takeOut() noexcept;
    void putBack() noexcept;
    void pause() noexcept;    // puts the element back when this is the first pause in effect
    void unpause() noexcept;  // lends it again when this was the last

    xmlNode* node_ = nullptr;     // borrowed: the lent element, nullptr when nothing is lent
    xmlDoc* wrapper_ = nullptr;   // borrowed: the document it is lent to
    xmlNode* parent_ = nullptr;   // the element's place: parent, previous and next sibling (each may be null)
    xmlNode* prev_ = nullptr;
    xmlNode* next_ = nullptr;
    xmlNs* ownLast_ = nullptr;    // the last of the element's own declarations, nullptr when it has none
    xmlNs* extra_ = nullptr;      // owned: the added declarations, linked after ownLast_ while lent
    LentElement* outer_ = nullptr;  // the lend this thread began before this one
    LentElement* inner_ = nullptr;  // the lend this thread began after this one
    unsigned paused_ = 0;         // pauses in effect: the element is in its place while non-zero
    unsigned resumed_ = 0;        // pauses undone by LendsResumed objects alive now
};

/// Puts every element this thread lends back in its place for the lifetime of the object (GIL held).
class [[nodiscard]] LendsPaused {
public:
    LendsPaused() noexcept;
    LendsPaused(const LendsPaused&) = delete;
    LendsPaused& operator=(const LendsPaused&) = delete;
    ~LendsPaused();
};

/// Undoes one pause of each element this thread lends for the lifetime of the object (GIL held): from Python
/// code that runs inside the operation, libxml2 goes on with it on the lent tree.
class [[nodiscard]] LendsResumed {
public:
    LendsResumed() noexcept;
    LendsResumed(const LendsResumed&) = delete;
    LendsResumed& operator=(const LendsResumed&) = delete;
    ~LendsResumed();
};

}  // namespace krux
