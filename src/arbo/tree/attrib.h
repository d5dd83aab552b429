// _Attrib: the mapping view of an element's attributes.
#pragma once

#include <Python.h>

#include "krux/arbo.h"

namespace krux {

struct KruxAttrib {
    PyObject_HEAD
    KruxElement* element;  /// strong: the element whose attributes this is, or nullptr before __init__
};

extern PyTypeObject KruxAttribType;
extern PyTypeObject KruxAttribIteratorType;

/// A lazy iterator over the element's attribute names (1), values (2) or (name, value) pairs (3).
PyObject* attributeIteratorFactory(KruxElement* element, int selector) noexcept;

/// A new _Attrib over element (asserted valid); nullptr with an exception.
PyObject* newAttrib(KruxElement* element) noexcept;

/// Class step: readies and publishes _Attrib and _AttribIterator.
int readyAttribType(PyObject* module) noexcept;
/// Body step: registers _Attrib as a virtual subclass of MutableMapping.
int registerAttribAsMapping(PyObject* module) noexcept;

}  // namespace krux
