// The document guard: operations that read a tree with the GIL released (serialisation, C14N, XPath,
// XSLT, validation) run alongside each other, while edits from other threads wait until they are done.
//
// Three kinds of use, each a scoped guard taken with the GIL held:
// - DocumentRead: the tree is read with the GIL released. Many may run at once, in any threads.
// - DocumentEdit: the tree is changed with the GIL held. Taken once the caller's code has run (argument
//   conversion, iteration of the caller's objects, class lookups) and for the document the node is in at
//   that moment; no Python code of the caller runs while it is held, so another thread never waits for
//   user code, and what dies with the edit is dropped after the guard is given back.
// - DocumentExclusive: the tree is changed with the GIL released; nobody else reads or edits it.
// An edit or exclusive change waits (GIL released) for other threads' readers; one that comes from
// inside an operation of the same thread that reads the document (a callback) raises instead of
// deadlocking. Waiting edits hold back new readers, so a stream of readers cannot starve them.
//
// Several documents and other locks: every wait goes through the wait-for registry (arbo/base/waitgraph.h), with
// a parser's lock and feed lock and an XPath evaluator's lock. A thread that finds a guard busy waits for
// it, also from inside another operation (an XPath extension function, an XSLT extension, a resolver),
// unless the wait would close a cycle: the threads that keep it from the document (its holders, and for a
// first read the edits queued for it), followed through what they themselves wait for, lead back to this
// thread. Only that thread raises RuntimeError, naming the document it wanted and what the other side
// waits for; documents are named by URL, else by root tag.
// - An operation that needs several documents at once (moving nodes from one tree into another) takes
//   their edit guards through DocumentEdits, all or nothing: what can be taken without waiting is taken;
//   when one would have to wait, everything this operation took is given back, that one is waited for
//   while the operation holds nothing, and the rest are taken again (again without waiting). The
//   operation then looks at its nodes again, since other threads ran meanwhile. Two such operations
//   taking the same documents in opposite orders therefore never deadlock, and need no cycle check.
// - A nested read (this thread already holds a guard) passes edits that merely queue (pending): they may
//   be waiting for this very thread, and passing them avoids a cycle rather than reporting it.
// Single documents behave as before: nested reads of the document this thread reads pass, and a callback
// that edits the document its own thread is reading raises (the one-thread cycle).
// Two operations still run Python code while they change a tree, because libxml2 works on the tree itself
// while it runs: a transform, validation or XPath evaluation of a subelement (the element is lent to a wrapper
// document, see arbo/base/lends.h) and an XSLT extension element writing into an output_parent element. They
// hold the document exclusively although the GIL stays held: other threads neither read nor edit it until the
// operation ends (their own callbacks may release the GIL), and for this thread the use counts as reading,
// so that its callbacks may look at the tree but their edits raise instead of freeing nodes that libxml2
// holds. A callback that waits for a lock such a waiting thread holds closes a cycle and raises.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "core/growable.h"
#include "krux/arbo.h"

namespace krux {

enum class GuardKind : unsigned char { kRead, kEdit, kExclusive };

/// One held use of a document; owns a reference to the document while held.
class [[nodiscard]] DocumentGuard {
public:
    explicit DocumentGuard(GuardKind kind) noexcept : kind_(kind) {}
    DocumentGuard(const DocumentGuard&) = delete;
    DocumentGuard& operator=(const DocumentGuard&) = delete;
    ~DocumentGuard() { leave(); }

    /// Takes the guard on doc (GIL held; may wait with the GIL released); -1 with an exception set.
    /// A guard holds one document: enter once per guard object.
    int enter(KruxDocument* doc) noexcept;
    /// Takes the guard on the document element is in once any wait is over (it may move while this thread
    /// waits); nothing for an unbound element. -1 with an exception set.
    int enterFor(KruxElement* element) noexcept;
    /// As enter(), but never waits: 1 (nothing taken, no exception) when the use cannot start at once. For a
    /// use that starts from a node pointer its caller holds, which a wait could let another thread free.
    int enterAtOnce(KruxDocument* doc) noexcept;
    /// Gives the guard back early (GIL held); a no-op when not held.
    void leave() noexcept;
    bool held() const noexcept { return doc_ != nullptr; }

private:
    KruxDocument* doc_ = nullptr;  // strong while held
    GuardKind kind_;
};

/// Reading the tree with the GIL released.
class [[nodiscard]] DocumentRead : public DocumentGuard {
public:
    DocumentRead() noexcept : DocumentGuard(GuardKind::kRead) {}
};

/// Changing the tree with the GIL held, from the start of the operation to its end.
class [[nodiscard]] DocumentEdit : public DocumentGuard {
public:
    DocumentEdit() noexcept : DocumentGuard(GuardKind::kEdit) {}
};

/// Changing the tree with the GIL released, or with it held while this thread's callbacks run (which may
/// then only read it).
class [[nodiscard]] DocumentExclusive : public DocumentGuard {
public:
    DocumentExclusive() noexcept : DocumentGuard(GuardKind::kExclusive) {}
};

/// The document of an element proxy for a guard: its `document` field, or nullptr when unbound.
inline KruxDocument* guardedDocument(KruxElement* element) noexcept {
    return element && element->node ? element->document : nullptr;
}

/// Edits of any number of documents (an operation that moves nodes in from several), held to the end.
class [[nodiscard]] DocumentEdits {
public:
    DocumentEdits() noexcept = default;
    DocumentEdits(const DocumentEdits&) = delete;
    DocumentEdits& operator=(const DocumentEdits&) = delete;
    ~DocumentEdits();
    /// Takes the edit guard of doc unless already held here (GIL held). 0 when taken at once, 1 when it was
    /// taken after giving back the others and waiting (other threads ran: look at the nodes again), -1 with
    /// an exception (this operation then holds nothing).
    int add(KruxDocument* doc) noexcept;
    /// Takes the edit guards of the documents the elements are in once every wait is over; -1 with an exception.
    int cover(KruxElement* const* elements, Py_ssize_t count) noexcept {
        return coverEach(count, [elements](Py_ssize_t i) { return elements[i]; });
    }
    int cover(std::initializer_list<KruxElement*> elements) noexcept {
        return cover(elements.begin(), static_cast<Py_ssize_t>(elements.size()));
    }
    /// cover() over at(0) .. at(count - 1), each an element or nullptr (skipped).
    template <typename ElementAt>
    int coverEach(Py_ssize_t count, ElementAt at) noexcept {
        for (;;) {
            bool waited = false;
            for (Py_ssize_t i = 0; i < count && !waited; ++i) {
                int rc = add(guardedDocument(at(i)));
                if (rc < 0) return -1;
                waited = rc > 0;
            }
            // after a wait an element may be in another document: look at all of them again
            if (!waited) return 0;
        }
    }

private:
    RefArray<KruxDocument, 4> docs_;  // the documents whose edit guards this operation holds
};

}  // namespace krux
