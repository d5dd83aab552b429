// The find family of _Element and _ElementTree, answered by the path module krux._trovil.
#pragma once

#include <Python.h>

namespace krux {

/// Class step: find, findtext, findall and iterfind on _Element and _ElementTree.
int addFindMethods(PyObject* module) noexcept;

}  // namespace krux
