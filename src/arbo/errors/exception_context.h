// _ExceptionContext carries a Python exception across a libxml2 call; _TempStore keeps objects alive
// while libxml2 points into them.
#pragma once

#include <Python.h>

namespace krux {

struct KruxExceptionContext;

/// C operations of _ExceptionContext; slot order is ABI: append, never reorder.
struct ExceptionContextOps {
    int (*clear)(KruxExceptionContext* self);                       /// always 0
    void (*storeRaised)(KruxExceptionContext* self);                /// never raises
    int (*storeException)(KruxExceptionContext* self, PyObject* exc);  /// 0, or -1 with MemoryError
    int (*hasStoredException)(KruxExceptionContext* self);
    int (*raiseIfStored)(KruxExceptionContext* self);               /// 0 when empty, else -1 with it raised
};

struct KruxExceptionContext {
    PyObject_HEAD
    const ExceptionContextOps* ops;
    PyObject* excInfo;  /// strong: None, (type or instance, value, traceback), or the MemoryError that the triple
                        /// could not be made for (an exception is kept without allocating)
};

struct KruxTempStore;
/// C operations of _TempStore.
struct TempStoreOps {
    int (*add)(KruxTempStore* self, PyObject* obj);
    int (*clear)(KruxTempStore* self);
};

struct KruxTempStore {
    PyObject_HEAD
    const TempStoreOps* ops;
    PyObject* storage;  /// strong: list, or None before the initialiser ran
};

extern PyTypeObject KruxExceptionContextType;
extern PyTypeObject KruxTempStoreType;
extern const ExceptionContextOps exceptionContextOps;

/// Shared pieces for subclasses written in C.
int exceptionContextTraverse(PyObject* self, visitproc visit, void* arg) noexcept;
int exceptionContextClearSlot(PyObject* self) noexcept;
void exceptionContextDealloc(PyObject* self) noexcept;

/// Class step: readies _TempStore and _ExceptionContext (neither is a module attribute).
int readyExceptionContextTypes(PyObject* module) noexcept;

}  // namespace krux
