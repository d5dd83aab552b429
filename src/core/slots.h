// Type-slot functions shared by the classes of every module: the shapes that would otherwise be written out
// once per class.
#pragma once

#include <Python.h>

namespace krux {

/// tp_dealloc of a garbage-collected class whose tp_clear drops every reference it holds: untracks the
/// object (so that a collection never sees it half torn down), clears it, and frees it through its type.
template <inquiry Clear>
void gcDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    Clear(op);
    Py_TYPE(op)->tp_free(op);
}

}  // namespace krux
