// The query methods of _Element and _ElementTree: the find family (answered by the path module
// krux._trovil), xpath, cssselect, and the trees' getpath, gettrovil, iter and getiterator.
#pragma once

#include <Python.h>

namespace krux {

/// Class step: find, findtext, findall and iterfind on _Element and _ElementTree.
int addFindMethods(PyObject* module) noexcept;
/// Class step: xpath and cssselect on _Element; xpath, getpath, gettrovil, iter, getiterator on _ElementTree.
int addQueryMethods(PyObject* module) noexcept;

}  // namespace krux
