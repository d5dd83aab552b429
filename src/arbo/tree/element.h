// _Element: the proxy class of element nodes and the base of every node proxy class.
#pragma once

#include <Python.h>

#include "krux/arbo.h"

namespace krux {

/// tp_new of _Element: an unregistered proxy (document None, node NULL, cachedTag None).
PyObject* elementNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

/// Raises NotImplementedError "__del__" for deleting a writable property; always -1.
int raiseDeleteNotImplemented() noexcept;

/// New ElementChildIterator over element's children (reversed: last first) with the tag selection; nullptr
/// with an exception. Made with the other iterators (src/arbo/iterate/); _Element's __iter__ and __reversed__
/// start it.
PyObject* newChildIterator(KruxElement* element, PyObject* tags, bool reversed) noexcept;

/// Class step: readies and publishes _Element.
int readyElementType(PyObject* module) noexcept;

}  // namespace krux
