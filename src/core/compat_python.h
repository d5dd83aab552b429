// The one place that tests Python version macros: 3.11 and 3.13 behind one set of names.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX >= 0x030D0000
// Exported, but declared only in an internal header from 3.13 on.
extern "C" PyAPI_FUNC(void) _PyTraceback_Add(const char*, const char*, int);
#endif

namespace krux::compat {

// The pending exception as one object (3.12+), or as the normalised value of the old triple.
inline PyObject* fetchRaised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Re-raises what fetchRaised returned; steals the reference.
inline void restoreRaised(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (!exc) return;
    PyObject* tb = PyException_GetTraceback(exc);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, tb);
#endif
}

// Reports the pending exception as unraisable, naming where it happened ("krux.arbo._forwardError").
inline void writeUnraisable(const char* qualifiedName) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyErr_FormatUnraisable("Exception ignored in: %s", qualifiedName);
#else
    PyObject* where = PyUnicode_FromString(qualifiedName);
    PyErr_WriteUnraisable(where);
    Py_XDECREF(where);
#endif
}

// Adds a frame for a C function to the traceback of the pending exception (as Cython-made code does).
inline void addTraceback(const char* function) noexcept {
    _PyTraceback_Add(function, "krux/arbo", 0);
}

// obj.name into *result: 1 found, 0 missing (no exception set), -1 on another error.
inline int lookupOptionalAttr(PyObject* obj, PyObject* name, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

}  // namespace krux::compat

// Per-object critical sections exist only on 3.13; under the GIL they are plain scopes.
#if PY_VERSION_HEX >= 0x030D0000
#define KRUX_BEGIN_CRITICAL_SECTION(op) Py_BEGIN_CRITICAL_SECTION(op)
#define KRUX_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define KRUX_BEGIN_CRITICAL_SECTION(op) {
#define KRUX_END_CRITICAL_SECTION() }
#endif
