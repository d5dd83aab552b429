// The iteration, tree-view and element-making methods of _Element.
#pragma once

#include <Python.h>

namespace krux {

/// Class step (after _Element and the iterators are readied): itersiblings, iterancestors,
/// iterdescendants, iterchildren, iter, getiterator, itertext, getroottree, makeelement.
int addElementNavigationMethods(PyObject* module) noexcept;

}  // namespace krux
