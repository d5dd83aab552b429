// The document guard: operations that read a tree with the GIL released (serialisation, C14N, XPath,
// XSLT, validation) run alongside each other, while edits from other threads wait until they are done.
//
// Three kinds of use, each a scoped guard taken with the GIL held:
// - DocumentRead: the tree is read with the GIL released. Many may run at once, in any threads.
// - DocumentEdit: the tree is changed with the GIL held. Taken at the start of every changing
//   operation and held to its end, so that no reader of another thread starts while the edit runs
//   Python code midway (argument conversion, generators, __del__).
// - DocumentExclusive: the tree is changed with the GIL released; nobody else reads or edits it.
// An edit or exclusive change waits (GIL released) for other threads' readers; one that comes from
// inside an operation of the same thread that reads the document (a callback) raises instead of
// deadlocking. Waiting edits hold back new readers, so a stream of readers cannot starve them.
#pragma once

#include <Python.h>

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

/// Changing the tree with the GIL released.
class [[nodiscard]] DocumentExclusive : public DocumentGuard {
public:
    DocumentExclusive() noexcept : DocumentGuard(GuardKind::kExclusive) {}
};

/// Edits of any number of documents (an operation that moves nodes in from several), held to the end.
class [[nodiscard]] DocumentEdits {
public:
    DocumentEdits() noexcept = default;
    DocumentEdits(const DocumentEdits&) = delete;
    DocumentEdits& operator=(const DocumentEdits&) = delete;
    ~DocumentEdits();
    /// Takes the edit guard of doc unless already held here (GIL held; may wait); -1 with an exception.
    int add(KruxDocument* doc) noexcept;

private:
    KruxDocument** docs_ = nullptr;  // strong references, PyMem-allocated
    Py_ssize_t count_ = 0;
    Py_ssize_t capacity_ = 0;
};

/// The document of an element proxy for a guard: its `document` field, or nullptr when unbound.
inline KruxDocument* guardedDocument(KruxElement* element) noexcept {
    return element && element->node ? element->document : nullptr;
}

}  // namespace krux
