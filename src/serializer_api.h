// The serialisation front ends: tostring, tounicode, tostringlist, dump and indent, and the output
// methods of _ElementTree.
#pragma once

#include <Python.h>

namespace krux {

/// Body step: defines indent, dump, tostring, tostringlist and tounicode in the module.
int initSerializerFunctions(PyObject* module) noexcept;

/// Class step (after _ElementTree is readied): adds write and write_c14n to _ElementTree.
int addElementTreeOutputMethods(PyObject* module) noexcept;

/// Hooks of the C14N 2.0 writer, set by its unit at start-up (nullptr until then).
/// Replays an element or tree into a parser target; new reference (the result), or nullptr with an exception.
extern PyObject* (*treeToTargetHook)(PyObject* elementOrTree, PyObject* target) noexcept;
/// A context manager opening file (name, path or file-like) for UTF-8 text output; new reference or nullptr.
extern PyObject* (*openUtf8FileHook)(PyObject* file, PyObject* compression) noexcept;

}  // namespace krux
