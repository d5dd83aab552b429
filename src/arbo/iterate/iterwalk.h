// iterwalk: the (event, node) stream of an existing tree, in the order a parser would report it.
#pragma once

#include <Python.h>

namespace krux {

extern PyTypeObject KruxIterwalkType;

/// Bits of "start", "end", "start-ns", "end-ns", "comment", "pi"; -1 with an exception. Shared by iterwalk
/// and the parsers' event collection.
int buildParseEventFilter(PyObject* events) noexcept;

/// Class step: readies and publishes iterwalk.
int readyIterwalkType(PyObject* module) noexcept;

}  // namespace krux
