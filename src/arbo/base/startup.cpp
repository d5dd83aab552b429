// Start-up services of krux.arbo that every unit uses: module globals, class readying, imports and the
// Python part of the module run at start-up, the interned names.
#include "arbo/base/startup.h"

#include <algorithm>
#include <cstring>

#include "core/compat_python.h"
#include "core/growable.h"
#include "arbo/base/arbo_names.h"
#include "core/nomemory.h"
#include "core/ref.h"

namespace krux {

// Starts on, so assertions count until start-up sets the switch.
int assertionsEnabled = 1;
ArboServices arboServices;
ArboNames arboNames;

namespace {

// Each slot is recorded at most once, because keepGlobal checks for it before pushing.
GrowableArray<PyObject**> gGlobals;  // slots released by the module's free function

}  // namespace

void releaseGlobals() noexcept {
    // Py_CLEAR nulls the slot before dropping its reference, so a cleared slot can later be filled
    // again by keepGlobal.
    for (PyObject** slot : gGlobals) Py_CLEAR(*slot);
    gGlobals.clear();
}

int keepGlobal(PyObject** slot, PyObject* value) noexcept {
    if (!value) return -1;
    // A slot filled twice stays listed once, so releaseGlobals clears it only once.
    bool known = std::find(gGlobals.begin(), gGlobals.end(), slot) != gGlobals.end();
    if (!known && !gGlobals.push(slot)) {
        // The value is stolen, so it is dropped when the slot cannot be recorded; the slot keeps
        // its old contents.
        Py_DECREF(value);
        raiseNoMemory();
        return -1;
    }
    // Stores the new value first, then drops any earlier one.
    Py_XSETREF(*slot, value);
    return 0;
}

int readyType(PyObject* module, PyTypeObject* type, const void* vtable, bool publish) noexcept {
    if (PyType_Ready(type) < 0) return -1;
    if (vtable) {
        Ref<> capsule = steal(PyCapsule_New(const_cast<void*>(vtable), nullptr, nullptr));
        if (!capsule || PyDict_SetItemString(type->tp_dict, "__vtable__", capsule.get()) < 0) return -1;
        // tp_dict was written directly, so the type's attribute cache must be invalidated.
        PyType_Modified(type);
    }
    if (!publish) return 0;
    // A tp_name "a.b.C" is published as "C"; a name without a dot is used whole.
    const char* dot = std::strrchr(type->tp_name, '.');
    const char* name = dot ? dot + 1 : type->tp_name;
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type));
}

int addTypeMethods(PyTypeObject* type, PyMethodDef* methods) noexcept {
    for (PyMethodDef* def = methods; def->ml_name; ++def) {
        Ref<> descr = steal(PyDescr_NewMethod(type, def));
        if (!descr || PyDict_SetItemString(type->tp_dict, def->ml_name, descr.get()) < 0) return -1;
    }
    PyType_Modified(type);
    return 0;
}

int addTypeGetset(PyTypeObject* type, PyGetSetDef* getset) noexcept {
    for (PyGetSetDef* def = getset; def->name; ++def) {
        Ref<> descr = steal(PyDescr_NewGetSet(type, def));
        if (!descr || PyDict_SetItemString(type->tp_dict, def->name, descr.get()) < 0) return -1;
    }
    PyType_Modified(type);
    return 0;
}

PyObject* importFrom(const char* module, const char* name) noexcept {
    // A non-empty fromlist makes a dotted module such as "os.path" return the submodule itself,
    // not its top package.
    Ref<> fromlist = steal(Py_BuildValue("(s)", name));
    if (!fromlist) return nullptr;
    Ref<> mod = steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.get(), 0));
    if (!mod) return nullptr;
    PyObject* value = PyObject_GetAttrString(mod.get(), name);
    // Only a missing attribute becomes ImportError; other errors pass through unchanged.
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref<> text = steal(PyUnicode_FromString(name));
        if (text) PyErr_Format(PyExc_ImportError, "cannot import name %S", text.get());
    }
    return value;
}

PyObject* runBody(const char* function, PyObject* kwargs) noexcept {
    Ref<> callable = steal(importFrom("krux._arbo_body", function));
    if (!callable) return nullptr;
    return PyObject_VectorcallDict(callable.get(), nullptr, 0, kwargs);
}

PyObject* bodyName(PyObject* ns, const char* name) noexcept {
    PyObject* value = nullptr;
    // A result of 0 means the name is absent and no error is set, so an ImportError naming it is
    // raised; a lookup error passes through with value null.
    int found = compat::dictGetItemStringRef(ns, name, &value);
    if (found == 0) PyErr_Format(PyExc_ImportError, "init krux.arbo: %s", name);
    return value;
}

}  // namespace krux
