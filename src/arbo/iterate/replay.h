// Replaying an existing tree into a parser target, as if a parser read the tree's serialised form.
#pragma once

#include <Python.h>

namespace krux {

/// Walks element_or_tree and calls the target's start, end, data, start_ns, comment and pi methods for
/// what it meets, then its close(); close()'s result (new reference), or nullptr with an exception.
PyObject* treeToTarget(PyObject* elementOrTree, PyObject* target) noexcept;

/// Body step: the interned method names and the module function _tree_to_target.
int initTreeReplay(PyObject* module) noexcept;

}  // namespace krux
