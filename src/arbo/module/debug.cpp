// The memory debugger: libxml2's allocation counters and the size of the calling thread's dictionary.
#include "arbo/module/debug.h"

#include <libxml/tree.h>
#include <libxml/dict.h>
#include <libxml/xmlmemory.h>

#include "arbo/base/startup.h"
#include "arbo/parse/parser.h"
#include "core/nomemory.h"
#include "core/ref.h"

namespace krux {

namespace {

// libxml2 keeps these counters for the whole process, not per document or thread; the C int result
// becomes a Python int through PyLong_FromLong.
PyObject* memBytesUsed(PyObject*, PyObject*) noexcept { return PyLong_FromLong(xmlMemUsed()); }

PyObject* memBlocksUsed(PyObject*, PyObject*) noexcept { return PyLong_FromLong(xmlMemBlocks()); }

// A null dictionary with no exception set is reported as MemoryError; one already raised by
// getThreadDict passes through unchanged.
PyObject* memDictSize(PyObject*, PyObject*) noexcept {
    xmlDict* dict = getThreadDict(nullptr);
    if (!dict) return PyErr_Occurred() ? nullptr : raiseNoMemory();
    return PyLong_FromSize_t(xmlDictSize(dict));
}

// The instance has no fields beyond the object header (tp_basicsize is sizeof(PyObject)), so every
// method ignores self.
PyObject* memDebugNew(PyTypeObject* type, PyObject*, PyObject*) noexcept { return type->tp_alloc(type, 0); }

PyMethodDef memDebugMethods[] = {
    {"bytes_used", memBytesUsed, METH_NOARGS,
     "bytes_used(self)\n--\n\n"
     "Returns the number of bytes currently allocated by libxml2 (a C int: values past 2 GiB wrap).\n"
     "With the system allocator that libxml2 uses by default it counts nothing and returns 0."},
    {"blocks_used", memBlocksUsed, METH_NOARGS,
     "blocks_used(self)\n--\n\n"
     "Returns the number of memory blocks currently allocated by libxml2 (a C int).\n"
     "With the system allocator that libxml2 uses by default it counts nothing and returns 0."},
    {"dict_size", memDictSize, METH_NOARGS,
     "dict_size(self)\n--\n\nReturns the number of names in the calling thread's libxml2 name dictionary."},
    {nullptr, nullptr, 0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass this type.
PyTypeObject KruxMemDebugType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._MemDebug",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,  // no subclasses
    .tp_doc = "Debugging support for the memory allocation in libxml2.",
    .tp_methods = memDebugMethods,
    .tp_new = memDebugNew,
};

struct DebugState {
    PyObject* memoryDebugger = nullptr;  // strong: the published instance
} debugState;

}  // namespace

// Must run before initMemoryDebugger, which calls the type to build its instance.
int readyMemDebugType(PyObject* module) noexcept { return readyType(module, &KruxMemDebugType, nullptr, false); }

int initMemoryDebugger(PyObject* module) noexcept {
    // Calling the type reaches memDebugNew; a failed call gives null, and a result below 0 from
    // keepGlobal stops start-up with -1.
    if (keepGlobal(&debugState.memoryDebugger, PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxMemDebugType))) < 0)
        return -1;
    // PyModule_AddObjectRef takes its own reference, so debugState keeps its reference alongside
    // the module attribute's.
    return PyModule_AddObjectRef(module, "memory_debugger", debugState.memoryDebugger);
}

}  // namespace krux
