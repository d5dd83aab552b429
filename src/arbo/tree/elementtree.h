// Making _ElementTree objects: what units below the module's start-up need of the document-level view.
#pragma once

#include <Python.h>

#include "krux/arbo.h"

namespace krux {

/// A new tree of class cls (nullptr: _ElementTree) over a document and/or a context element (either may
/// be None); new reference, or nullptr with an exception.
PyObject* newElementTree(PyObject* doc, PyObject* contextNode, PyObject* cls) noexcept;
/// newElementTree(None, element, _ElementTree): the tree of an element (getroottree, C API).
PyObject* elementTreeFactory(KruxElement* element) noexcept;
/// Root element proxy of a _Document, or None; new reference, or nullptr with an exception.
PyObject* documentRoot(PyObject* doc) noexcept;

/// Class step of the module's _ElementTree (src/arbo/module/elementtree.cpp): readies the class, which has
/// its object slots here; its methods come from the units above.
int readyElementTreeType(PyObject* module) noexcept;

}  // namespace krux
