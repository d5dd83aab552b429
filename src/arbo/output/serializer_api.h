// The serialisation front ends: tostring, tounicode, tostringlist, dump and indent, and the output
// methods of _ElementTree.
#pragma once

#include <Python.h>

namespace krux {

/// Body step: defines indent, dump, tostring, tostringlist and tounicode in the module.
int initSerializerFunctions(PyObject* module) noexcept;

/// Class step (after _ElementTree is readied): adds write and write_c14n to _ElementTree.
int addElementTreeOutputMethods(PyObject* module) noexcept;

}  // namespace krux
