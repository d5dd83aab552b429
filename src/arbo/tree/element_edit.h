// The child sequence of _Element and the methods that change the tree around an element.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "krux/arbo.h"

namespace krux {

/// Slot tables of _Element's sequence, mapping and truth-value protocols.
extern PySequenceMethods elementAsSequence;
extern PyMappingMethods elementAsMapping;
extern PyNumberMethods elementAsNumber;

/// The child-sequence subscript assignment (also deletion when value is nullptr).
int elementAssSubscript(PyObject* op, PyObject* key, PyObject* value) noexcept;

/// New list of the proxies of the element-like children.
PyObject* collectChildren(KruxElement* element) noexcept;

/// The element-like child at index (negative counts from the last), or NULL.
xmlNode* elementLikeChildAt(xmlNode* parent, Py_ssize_t index) noexcept;
/// A slice's bounds before the children are looked at.
struct SliceBounds {
    Py_ssize_t start = 0, stop = 0, step = 0;  // as PySlice_Unpack gives them (not yet fitted to a length)
    bool zeroStep = false;                     // the step was 0: an error once there are children
};
/// Unpacks a slice. It may run the caller's __index__ code, which may change any tree: never under an edit
/// guard, and node pointers are taken only after it. -1 with an exception.
int unpackSlice(PyObject* slice, SliceBounds* out) noexcept;
/// Resolves unpacked bounds over the element-like children of parent: first selected child (or NULL), step
/// and count; -1 with an exception for a bad slice.
int resolveChildSlice(SliceBounds bounds, xmlNode* parent, xmlNode** start, Py_ssize_t* step,
                      Py_ssize_t* length) noexcept;

/// Methods of _Element defined here (all METH_FASTCALL | METH_KEYWORDS unless noted).
PyObject* elementSetMeth(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* elementAppend(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* elementExtend(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* elementInsert(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* elementRemove(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* elementReplace(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* elementAddnext(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* elementAddprevious(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* elementClear(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* elementIndex(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* elementCopy(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* elementDeepcopy(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
/// METH_NOARGS
PyObject* elementGetchildren(PyObject* op, PyObject*) noexcept;
PyObject* elementGetnext(PyObject* op, PyObject*) noexcept;
PyObject* elementGetprevious(PyObject* op, PyObject*) noexcept;
PyObject* elementReversed(PyObject* op, PyObject*) noexcept;

}  // namespace krux
