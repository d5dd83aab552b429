// Replaying an existing tree into a parser target, as if a parser read the tree's serialised form.
#pragma once

#include <Python.h>

namespace krux {

/// Walks element_or_tree and calls the target's start, end, data, start_ns, comment and pi methods for
/// what it meets, then its close(); close()'s result (new reference), or nullptr with an exception.
/// canonical: as canonical XML wants the events: the namespaces the first element inherits arrive as
/// start_ns before its start, and entity references as their replacement (C14NError for one that has
/// none); otherwise only the namespaces declared in the tree arrive, and each reference is replayed like
/// an element.
PyObject* treeToTarget(PyObject* elementOrTree, PyObject* target, bool canonical = false) noexcept;

/// Body step: the interned method names and the module function _tree_to_target.
int initTreeReplay(PyObject* module) noexcept;

}  // namespace krux
