// The native walk behind the common paths of the find family. The path module compiles a path into its
// selector callables as always; when every selector of a query is one of the simple kinds of
// krux/pathwalk.h and the tree is made of plain elements, it hands the steps to this walk, which follows
// libxml2's links, compares names by interned pointer and makes proxies only for the elements it selects.
// Anything else (another element class, a class lookup, a tag or key the element methods would refuse)
// makes the walk decline before it has done anything visible, and the selector callables run as usual.
//
// krux.arbo publishes the walk as the capsule declared in krux/pathwalk.h; krux._trovil uses it.
#pragma once

#include <Python.h>

#include "krux/pathwalk.h"

namespace krux {

/// Module body step of krux.arbo: publishes the walk as _path_walker.
int initPathWalker(PyObject* module) noexcept;

}  // namespace krux
