// _ExceptionContext and _TempStore.
#include "arbo/errors/exception_context.h"

#include <utility>

#include "core/args.h"
#include "core/compat_python.h"
#include "arbo/base/startup.h"
#include "core/ref.h"
#include "core/slots.h"

namespace krux {

namespace {

namespace msg {
constexpr char kNotAnException[] = "exceptions must derive from BaseException";
}  // namespace msg

// ---- _ExceptionContext --------------------------------------------------------------------------------

int contextClear(KruxExceptionContext* self) noexcept {
    // Py_SETREF stores None before it drops the old content, so any code run by that release
    // already finds the context empty. The result is always 0.
    Py_SETREF(self->excInfo, newRef(Py_None));
    return 0;
}

// Stores the shape (exc, None, None), which contextRaiseIfStored reads as an instance or a class
// to raise. exc is not checked here: a non-exception turns into TypeError only when it is raised.
int contextStoreException(KruxExceptionContext* self, PyObject* exc) noexcept {
    PyObject* triple = PyTuple_Pack(3, exc, Py_None, Py_None);
    if (!triple) return -1;  // the previous content stays
    Py_SETREF(self->excInfo, triple);
    return 0;
}

// Must run while the callback's exception is being handled, i.e. still pending in C terms.
void contextStoreRaised(KruxExceptionContext* self) noexcept {
    PyObject *type, *value, *tb;
    // PyErr_Fetch moves the pending exception into these three new references and clears the
    // indicator.
    PyErr_Fetch(&type, &value, &tb);
    // Nothing was pending. The all-None triple still counts as stored for contextHasStored, and
    // contextRaiseIfStored turns it into TypeError, since None is neither a class nor an instance.
    // If even that triple cannot be made, its MemoryError is dropped and the earlier content
    // stays.
    if (!type) {
        PyObject* triple = PyTuple_Pack(3, Py_None, Py_None, Py_None);
        if (triple) Py_SETREF(self->excInfo, triple);
        else PyErr_Clear();
        return;
    }
    // Normalising makes value an instance of type. Attaching tb to that instance keeps the
    // traceback when PyErr_Restore raises it later.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    PyObject* triple = PyTuple_Pack(3, type, value ? value : Py_None, tb ? tb : Py_None);
    // PyTuple_Pack took references of its own, so the fetched ones are released whether the pack
    // worked or not.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (triple) {
        Py_SETREF(self->excInfo, triple);
        return;
    }
    // the callback's failure is never lost: what replaced it, memory running out, is kept as it is
    if (PyObject* failure = compat::fetchRaised()) Py_SETREF(self->excInfo, failure);
}

// True for any content other than None: a triple, including the all-None one, or a lone
// MemoryError kept by contextStoreRaised.
int contextHasStored(KruxExceptionContext* self) noexcept { return self->excInfo != Py_None && self->excInfo; }

int contextRaiseIfStored(KruxExceptionContext* self) noexcept {
    if (!contextHasStored(self)) return 0;
    // The field is reset to None before anything is raised. Every return therefore leaves the
    // context empty, and a second call returns 0. triple owns the old content.
    Ref<> triple = steal(std::exchange(self->excInfo, newRef(Py_None)));  // empty again whatever follows
    // Only contextStoreRaised stores a non-tuple: the MemoryError itself. It is handed back as the
    // pending exception together with its ownership.
    if (!PyTuple_Check(triple.get())) {
        compat::restoreRaised(triple.release());
        return -1;
    }
    PyObject* first = PyTuple_GET_ITEM(triple.get(), 0);
    PyObject* value = PyTuple_GET_ITEM(triple.get(), 1);
    PyObject* tb = PyTuple_GET_ITEM(triple.get(), 2);
    // The (exc, None, None) shape written by contextStoreException.
    if (value == Py_None && tb == Py_None) {
        if (PyExceptionInstance_Check(first)) {
            // An instance is raised with its own type as the exception class.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(first)), first);
        } else if (PyExceptionClass_Check(first)) {
            PyErr_SetNone(first);
        } else {
            PyErr_SetString(PyExc_TypeError, msg::kNotAnException);
        }
        return -1;
    }
    // A full triple from contextStoreRaised holds a normalised class first.
    if (!PyExceptionClass_Check(first)) {
        PyErr_SetString(PyExc_TypeError, msg::kNotAnException);
        return -1;
    }
    // PyErr_Restore steals all three, hence the new references, while triple keeps owning its
    // items. A None traceback is passed as no traceback.
    PyErr_Restore(newRef(first), newRef(value), tb == Py_None ? nullptr : newRef(tb));
    return -1;
}

PyObject* contextNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // Both fields are set before the object is returned. excInfo None is the empty state that
    // every operation checks for.
    auto* self = reinterpret_cast<KruxExceptionContext*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &exceptionContextOps;
    self->excInfo = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

// ---- _TempStore ---------------------------------------------------------------------------------------

namespace msg {
// Both mimic the errors Python gives for append or item deletion on None, which is what storage
// holds before storeInit runs.
constexpr char kNoList[] = "'NoneType' object has no attribute 'append'";
constexpr char kNoListClear[] = "'NoneType' object does not support item deletion";
}  // namespace msg

int storeAdd(KruxTempStore* self, PyObject* obj) noexcept {
    // storage is None until storeInit replaces it with a list.
    if (!PyList_Check(self->storage)) {
        PyErr_SetString(PyExc_AttributeError, msg::kNoList);
        return -1;
    }
    return PyList_Append(self->storage, obj);
}

int storeClear(KruxTempStore* self) noexcept {
    if (!PyList_Check(self->storage)) {
        PyErr_SetString(PyExc_TypeError, msg::kNoListClear);
        return -1;
    }
    // Deleting the slice 0..PY_SSIZE_T_MAX empties the same list object in place, dropping the
    // references it held.
    return PyList_SetSlice(self->storage, 0, PY_SSIZE_T_MAX, nullptr);
}

constexpr TempStoreOps tempStoreOps = {storeAdd, storeClear};

PyObject* storeNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxTempStore*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &tempStoreOps;
    // Only storeInit makes storage a list.
    self->storage = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

int storeInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    // Arguments are refused first. Each later __init__ replaces the list with a fresh empty one,
    // dropping what the old one held.
    if (refuseTupleArguments("_TempStore", args, kwargs) < 0) return -1;
    auto* self = reinterpret_cast<KruxTempStore*>(op);
    PyObject* list = PyList_New(0);
    if (!list) return -1;
    Py_SETREF(self->storage, list);
    return 0;
}

int storeTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<KruxTempStore*>(op)->storage);
    return 0;
}

int storeClearSlot(PyObject* op) noexcept {
    // The collector's clear leaves a null field, unlike the None set at creation.
    Py_CLEAR(reinterpret_cast<KruxTempStore*>(op)->storage);
    return 0;
}

}  // namespace

// The initialiser follows the slot order of ExceptionContextOps: clear, storeRaised,
// storeException, hasStoredException, raiseIfStored.
const ExceptionContextOps exceptionContextOps = {contextClear, contextStoreRaised, contextStoreException,
                                                 contextHasStored, contextRaiseIfStored};

int exceptionContextTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<KruxExceptionContext*>(op)->excInfo);
    return 0;
}

int exceptionContextClearSlot(PyObject* op) noexcept {
    Py_CLEAR(reinterpret_cast<KruxExceptionContext*>(op)->excInfo);
    return 0;
}

void exceptionContextDealloc(PyObject* op) noexcept { gcDealloc<exceptionContextClearSlot>(op); }

// There is no tp_init, so contextNew alone sets the fields. BASETYPE and the exported traverse,
// clear and dealloc functions are what subclasses build on.
PyTypeObject KruxExceptionContextType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ExceptionContext",
    .tp_basicsize = sizeof(KruxExceptionContext),
    .tp_dealloc = exceptionContextDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = exceptionContextTraverse,
    .tp_clear = exceptionContextClearSlot,
    .tp_new = contextNew,
};

PyTypeObject KruxTempStoreType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._TempStore",
    .tp_basicsize = sizeof(KruxTempStore),
    .tp_dealloc = gcDealloc<storeClearSlot>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = storeTraverse,
    .tp_clear = storeClearSlot,
    .tp_init = storeInit,
    .tp_new = storeNew,
};

int readyExceptionContextTypes(PyObject* module) noexcept {
    // _TempStore is readied first; if that fails, _ExceptionContext is not readied at all.
    if (readyType(module, &KruxTempStoreType, &tempStoreOps, false) < 0) return -1;
    return readyType(module, &KruxExceptionContextType, &exceptionContextOps, false);
}

}  // namespace krux
