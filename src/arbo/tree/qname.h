// QName (a qualified name value) and CDATA (a marker for text stored as a CDATA section).
#pragma once

#include <Python.h>

namespace krux {

struct KruxQName {
    PyObject_HEAD
    PyObject* text;       /// strong: str in brace notation, or None before initialisation
    PyObject* localname;  /// strong: str, or None
    PyObject* ns;         /// strong: str or None
};

struct KruxCData {
    PyObject_HEAD
    PyObject* utf8Data;  /// strong: checked UTF-8 bytes, or None before construction finished
};

extern PyTypeObject KruxQNameType;
extern PyTypeObject KruxCDataType;

inline bool isQName(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, &KruxQNameType); }
inline bool isCData(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, &KruxCDataType); }

/// Class step: readies and publishes QName and CDATA.
int readyQNameTypes(PyObject* module) noexcept;

}  // namespace krux
