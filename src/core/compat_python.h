// The one place that tests Python version macros: 3.11 and 3.13 behind one set of names; and the one place
// that uses the interpreter's private API (names starting with _Py, list internals), each use with its reason.
#pragma once

#include <Python.h>

#include <cstring>

#include "core/nomemory.h"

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
// Private: the public API has no way to add a frame for C code short of building a code object by hand.
inline void addTraceback(const char* function, const char* file = "krux/arbo") noexcept {
    _PyTraceback_Add(function, file, 0);
}

// The interpreter's main thread, which runs Python's signal handlers: threading.main_thread().ident, read
// at import (krux runs in one interpreter only), and the forking thread in a forked child, as in Python.
inline unsigned long mainThreadIdent = 0;

// Whether this thread runs Python's signal handlers (other threads need not take the GIL back to look).
inline bool runsSignalHandlers() noexcept { return PyThread_get_thread_ident() == mainThreadIdent; }

// obj.name by the generic lookup (class chain, then instance dict), or nullptr without an exception when obj
// has no such attribute or a getter raised AttributeError; nullptr with another exception. For the classes
// whose own tp_getattro falls back to something else (rovevarir's child lookup, the element maker's tag
// callables). Private: the interpreter's type cache answers the class-chain lookup; the public path (the
// descriptor looked up along the MRO with PyDict_GetItemWithError, then PyObject_GenericGetAttr) cost 34 %
// more instructions on rovevarir's child access (bench/run.py --quick --instructions, "rv items .name":
// 679.3 M against 506.8 M).
inline PyObject* genericGetAttrOrMissing(PyObject* obj, PyObject* name) noexcept {
    return _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
}

// The class's own attribute dict as a new reference, or nullptr (3.12+ keeps the dicts of static built-in
// classes such as object in the interpreter, not in tp_dict).
inline PyObject* typeDict(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    return Py_XNewRef(type->tp_dict);
#endif
}

// obj.name into *result: 1 found, 0 missing (no exception set), -1 on another error.
// Private before 3.13 (public from then on): it spares making and clearing an AttributeError per miss.
inline int lookupOptionalAttr(PyObject* obj, PyObject* name, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// dict[key] into *result as a new reference: 1 found, 0 missing (no exception set), -1 on an error (a key that
// cannot be hashed or compared, no memory for the key's string). PyDict_GetItem and PyDict_GetItemString read
// every failure as "missing" and clear it, even an exception that was pending before the call.
inline int dictGetItemRef(PyObject* dict, PyObject* key, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, result);
#else
    *result = Py_XNewRef(PyDict_GetItemWithError(dict, key));
    return *result ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}

inline int dictGetItemStringRef(PyObject* dict, const char* key, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemStringRef(dict, key, result);
#else
    *result = nullptr;
    PyObject* name = PyUnicode_FromString(key);
    if (!name) return -1;
    int found = dictGetItemRef(dict, name, result);
    Py_DECREF(name);
    return found;
#endif
}

// The calling thread's state dictionary (borrowed), or nullptr: with MemoryError when a thread holding the
// GIL got none (PyThreadState_GetDict clears the error of a dictionary it could not make), without an
// exception when the thread has no Python thread state.
inline PyObject* threadStateDict() noexcept {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict && PyGILState_Check()) raiseNoMemory();
    return dict;
}

// Whether obj has the attribute: 1, 0 (no exception set: it has none, or its getter raised AttributeError), or
// -1 on another error. PyObject_HasAttr and PyObject_HasAttrString read every failure as "no".
inline int hasAttr(PyObject* obj, PyObject* name) noexcept {
    PyObject* value = nullptr;
    int found = lookupOptionalAttr(obj, name, &value);
    Py_XDECREF(value);
    return found;
}

// obj.name into *result as lookupOptionalAttr does, the name given as UTF-8.
inline int lookupOptionalAttrString(PyObject* obj, const char* name, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttrString(obj, name, result);
#else
    *result = nullptr;
    PyObject* key = PyUnicode_FromString(name);
    if (!key) return -1;
    int found = lookupOptionalAttr(obj, key, result);
    Py_DECREF(key);
    return found;
#endif
}

inline int hasAttrString(PyObject* obj, const char* name) noexcept {
    PyObject* value = nullptr;
    int found = lookupOptionalAttrString(obj, name, &value);
    Py_XDECREF(value);
    return found;
}

// An iterator over mapping.items(), or nullptr with an exception set. A plain dict's pairs come as a list
// (PyDict_Items): the interpreter's own iterator over a dict's items, when it cannot allocate the pair it hands
// out, frees itself before the collector tracks it and crashes in doing so (dictiter_new, 3.11). Other mappings
// (whose items() may be their own) are asked.
inline PyObject* iterItems(PyObject* mapping) noexcept {
    PyObject* items = PyDict_CheckExact(mapping) ? PyDict_Items(mapping)
                                                 : PyObject_CallMethod(mapping, "items", nullptr);
    if (!items) return nullptr;
    PyObject* it = PyObject_GetIter(items);
    Py_DECREF(items);
    return it;
}

// ---- lists that keep their memory ------------------------------------------------------------------------
// The parser's event queue and element stacks fill up and empty again with every chunk. The public list
// calls give the memory back whenever a list shrinks below half its allocation, so each chunk grows it again
// step by step, and every one of those reallocations makes the C allocator sort the small blocks freed
// meanwhile (the nodes streaming code has just cleared). Shrinking the size in place keeps the memory; it
// writes the list's size and items directly, which the public API does not offer. Measured: with the public
// PyList_SetSlice alone, bench/run.py --quick --instructions counts 754.3 M instructions for
// "iterparse+clear (large)" against 668.7 M (13 % more).

// Lists up to this many allocated items keep their memory; a list that grew past it shrinks again.
inline constexpr Py_ssize_t kKeptListCapacity = 1 << 16;

// Whether list may shrink in place.
inline bool listKeepsCapacity(PyObject* list) noexcept {
    return reinterpret_cast<PyListObject*>(list)->allocated <= kKeptListCapacity;
}

// Removes the last item of a non-empty list and returns it (the list's reference passes to the caller),
// or nullptr with an exception.
inline PyObject* listPopLast(PyObject* list) noexcept {
    Py_ssize_t size = PyList_GET_SIZE(list);
    PyObject* item = PyList_GET_ITEM(list, size - 1);
    if (listKeepsCapacity(list)) {
        Py_SET_SIZE(list, size - 1);
        return item;
    }
    Py_INCREF(item);
    if (PyList_SetSlice(list, size - 1, size, nullptr) < 0) {
        Py_DECREF(item);
        return nullptr;
    }
    return item;
}

// Deletes the first n items of a list (0 < n <= its length): 0, or -1 with an exception.
inline int listDropFront(PyObject* list, Py_ssize_t n) noexcept {
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    bool allNone = true;  // dropping None runs no code, so the list needs no care meanwhile
    for (Py_ssize_t i = 0; i < n && allNone; ++i) allNone = items[i] == Py_None;
    if (!allNone || !listKeepsCapacity(list)) return PyList_SetSlice(list, 0, n, nullptr);
    Py_ssize_t size = PyList_GET_SIZE(list);
    memmove(items, items + n, static_cast<size_t>(size - n) * sizeof(PyObject*));
    Py_SET_SIZE(list, size - n);
    for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(Py_None);
    return 0;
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
