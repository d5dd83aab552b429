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

/// A new _Attrib over element (asserted valid); nullptr with an exception.
PyObject* newAttrib(KruxElement* element) noexcept;

/// Class step: readies and publishes _Attrib.
int readyAttribType(PyObject* module) noexcept;
/// Body step: registers _Attrib as a virtual subclass of MutableMapping.
int registerAttribAsMapping(PyObject* module) noexcept;

}  // namespace krux
