// XInclude processing of a subtree through libxml2, with the document parser's resolvers.
#pragma once

#include <Python.h>

namespace krux {

/// Class step: XInclude, and the validation methods of _ElementTree (relaxng, xmlschema, xinclude).
int readyXIncludeType(PyObject* module) noexcept;

}  // namespace krux
