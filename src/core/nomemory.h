// MemoryError for an allocation that could not be made, krux's own or libxml2's: with words that say so, where
// PyErr_NoMemory gives an exception without any.
#pragma once

#include <Python.h>

namespace krux {

constexpr char kOutOfMemory[] = "out of memory";

/// Sets MemoryError("out of memory"); returns nullptr, for `return raiseNoMemory();`.
inline PyObject* raiseNoMemory() noexcept {
    PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
    return nullptr;
}

}  // namespace krux
