// iterwalk: the (event, node) stream of an existing tree, in the order a parser would report it.
#pragma once

#include <Python.h>

namespace krux {

extern PyTypeObject KruxIterwalkType;

/// Class step: readies and publishes iterwalk.
int readyIterwalkType(PyObject* module) noexcept;

}  // namespace krux
