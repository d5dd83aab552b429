// The exported C functions of krux.arbo: declarations for C code that links against the module, and the
// binding that sibling modules use instead: function pointers taken from the capsule table __capi__ at
// import, each accepted only when its signature text matches the one this header was built with.
#pragma once

#include "krux/arbo.h"

/// C++ callers see every function of this interface as noexcept; C sees nothing.
#ifdef __cplusplus
#define KRUX_NOEXCEPT noexcept
#else
#define KRUX_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KRUX_CAPI_NO_DECLARATIONS
#define KRUX_CAPI(ret, name, params, signature) KRUX_API ret name params KRUX_NOEXCEPT;
#include "krux/capi.def"
#undef KRUX_CAPI
#endif

/// The exported functions as bound from __capi__, one member per function, named as the function.
struct KruxCApi {
#define KRUX_CAPI(ret, name, params, signature) ret(*name) params;
#include "krux/capi.def"
#undef KRUX_CAPI
};

/// Binds one entry of table (the __capi__ dict); 0, or -1 with ImportError.
static inline int kruxBindCApiEntry(PyObject* table, const char* name, const char* signature, void** slot) KRUX_NOEXCEPT {
    /* (PyDict_GetItemString would read a failed look-up, no memory for the key, as a missing entry) */
    PyObject* key = PyDict_Check(table) ? PyUnicode_FromString(name) : NULL;
    PyObject* capsule = key ? PyDict_GetItemWithError(table, key) : NULL; /* borrowed */
    Py_XDECREF(key);
    if (!capsule) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ImportError, "krux.arbo does not export expected C function %.200s", name);
        return -1;
    }
    if (!PyCapsule_IsValid(capsule, signature)) {
        const char* found = PyCapsule_GetName(capsule);
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "C function krux.arbo.%.200s has wrong signature (expected %.500s, got %.500s)",
                     name, signature, found ? found : "(none)");
        return -1;
    }
    *slot = PyCapsule_GetPointer(capsule, signature);
    return *slot ? 0 : -1;
}

/// Fills api from krux.arbo's __capi__ (importing krux.arbo); 0, or -1 with an exception.
static inline int kruxImportCApi(struct KruxCApi* api) KRUX_NOEXCEPT {
    PyObject* module = PyImport_ImportModule("krux.arbo");
    if (!module) return -1;
    PyObject* table = PyObject_GetAttrString(module, "__capi__");
    Py_DECREF(module);
    if (!table) return -1;
    int rc = 0;
#define KRUX_CAPI(ret, name, params, signature) \
    if (rc == 0) rc = kruxBindCApiEntry(table, #name, signature, (void**)&api->name);
#include "krux/capi.def"
#undef KRUX_CAPI
    Py_DECREF(table);
    return rc;
}

/// The class published as name in krux.arbo (new reference), checked to be a type whose instances have
/// exactly size bytes; nullptr with an exception otherwise.
static inline PyTypeObject* kruxImportType(const char* name, Py_ssize_t size) KRUX_NOEXCEPT {
    PyObject* module = PyImport_ImportModule("krux.arbo");
    if (!module) return NULL;
    PyObject* cls = PyObject_GetAttrString(module, name);
    Py_DECREF(module);
    if (!cls) return NULL;
    if (!PyType_Check(cls) || ((PyTypeObject*)cls)->tp_basicsize != size) {
        PyErr_Format(PyExc_ImportError, "krux.arbo.%.200s size changed, may indicate binary incompatibility", name);
        Py_DECREF(cls);
        return NULL;
    }
    return (PyTypeObject*)cls;
}

#ifdef __cplusplus
}
#endif
