// Start-up guards shared by the package's sibling extension modules (sax, builder, diff, rovevarir):
// one module object per process, and one interpreter.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/args.h"
#include "core/compat_python.h"

namespace krux::sibling {

namespace msg {
inline constexpr char kInterpreterChange[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
inline constexpr char kReinitialisation[] =
    "Module '%s' has already been imported. Re-initialisation is not supported.";
}  // namespace msg

/// Who initialised a sibling module: the module object and the interpreter it belongs to.
struct ModuleClaim {
    PyObject* module = nullptr;  // borrowed: the module object whose start-up succeeded (or is running)
    int64_t interpreter = -1;    // id of the first interpreter that imported the module
};

/// For a Py_mod_create slot: refuses a second interpreter with ImportError; 0 or -1.
inline int claimInterpreter(ModuleClaim& claim) noexcept {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return -1;
    if (claim.interpreter == -1) {
        claim.interpreter = id;
    } else if (claim.interpreter != id) {
        PyErr_SetString(PyExc_ImportError, msg::kInterpreterChange);
        return -1;
    }
    return 0;
}

/// At the start of a module's exec step: refuses a second module object with RuntimeError naming the
/// module's short name; 0 or -1. A failed start-up calls releaseModule so that a later import starts over.
inline int claimModule(ModuleClaim& claim, PyObject* module, const char* shortName) noexcept {
    if (claimInterpreter(claim) < 0) return -1;
    if (claim.module && claim.module != module) {
        PyErr_Format(PyExc_RuntimeError, msg::kReinitialisation, shortName);
        return -1;
    }
    claim.module = module;
    return 0;
}

inline void releaseModule(ModuleClaim& claim) noexcept { claim.module = nullptr; }

/// A sibling module's exec step: claims the module (claimModule), points *current (when given) at it, and
/// runs startUp; a failed start-up releases the claim and clears *current, so that a later import runs every
/// step again. 0, or -1 with an exception.
inline int execModule(ModuleClaim& claim, PyObject** current, PyObject* module, const char* shortName,
                      int (*startUp)(PyObject*) noexcept) noexcept {
    if (claimModule(claim, module, shortName) < 0) return -1;
    if (current) *current = module;
    if (startUp(module) < 0) {
        releaseModule(claim);
        if (current) *current = nullptr;
        return -1;
    }
    return 0;
}

/// The interpreter's __debug__ flag, read once at import; -1 with an exception set.
inline int readDebugFlag() noexcept {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* debug = nullptr;
    int has = builtins ? compat::dictGetItemStringRef(builtins, "__debug__", &debug) : 0;
    if (has <= 0) {
        if (has == 0) PyErr_SetString(PyExc_ImportError, "__debug__ is missing");
        return -1;
    }
    int flag = PyObject_IsTrue(debug);
    Py_DECREF(debug);
    return flag;
}

/// `name` of module `from` (new reference), or nullptr with the import's exception.
inline PyObject* importName(const char* from, const char* name) noexcept {
    PyObject* mod = PyImport_ImportModule(from);
    if (!mod) return nullptr;
    PyObject* value = PyObject_GetAttrString(mod, name);
    Py_DECREF(mod);
    return value;
}

/// Runs a module's Python body: function `name` of the package module `from` (e.g. "krux._sax_body"),
/// its code bound to the module's own namespace, so that the names it declares global are the module's and
/// the functions it defines read the module's names at run time; called with arg, or with no argument when
/// arg is nullptr. 0, or -1 with the exception of the import or of the body.
inline int runModuleBody(PyObject* module, const char* from, const char* name, PyObject* arg) noexcept {
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    PyObject* builtins = nullptr;
    int has = compat::dictGetItemStringRef(globals, "__builtins__", &builtins);
    Py_XDECREF(builtins);
    if (has < 0 || (has == 0 && PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0))
        return -1;
    PyObject* body = importName(from, name);
    if (!body) return -1;
    if (!PyFunction_Check(body)) {
        PyErr_Format(PyExc_ImportError, "%s.%s is not a function", from, name);
        Py_DECREF(body);
        return -1;
    }
    PyObject* bound = PyFunction_New(PyFunction_GET_CODE(body), globals);
    Py_DECREF(body);
    if (!bound) return -1;
    PyObject* result = arg ? PyObject_CallOneArg(bound, arg) : PyObject_CallNoArgs(bound);
    Py_DECREF(bound);
    if (!result) return -1;
    Py_DECREF(result);
    return 0;
}

/// `types.GenericAlias`, or nullptr without an exception when the interpreter has none (ImportError
/// or AttributeError of the lookup), or nullptr with another exception.
inline PyObject* genericAliasOrNull() noexcept {
    PyObject* alias = importName("types", "GenericAlias");
    if (!alias && (PyErr_ExceptionMatches(PyExc_ImportError) || PyErr_ExceptionMatches(PyExc_AttributeError)))
        PyErr_Clear();
    return alias;
}

}  // namespace krux::sibling

namespace krux::sibling {

/// The stand-in for types.GenericAlias where the interpreter lacks it: the text "Name[Item]".
inline PyObject* fallbackGenericAlias(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const kwlist[] = {"cls", "item"};
    PyObject* v[2] = {nullptr, nullptr};
    if (parseArguments(signature("_GenericAlias", kwlist, 2, 2), args, nargs, kwnames, v) < 0) return nullptr;
    PyObject *cls = v[0], *item = v[1];
    PyObject* clsName = PyObject_GetAttrString(cls, "__name__");
    if (!clsName) return nullptr;
    PyObject* itemName = PyObject_GetAttrString(item, "__name__");
    if (!itemName) {
        Py_DECREF(clsName);
        return nullptr;
    }
    PyObject* text = PyUnicode_FromFormat("%S[%S]", clsName, itemName);
    Py_DECREF(clsName);
    Py_DECREF(itemName);
    return text;
}

/// Children and text fields the way the main module's element class (krux.arbo._Element) has them, for
/// every element class alike: an objectified element iterates and indexes its same-tag siblings and refuses
/// text writes, which is not what a tree walk or a tree builder means. Other objects use their own protocols.
struct ElementAccess {
    PyTypeObject* type = nullptr;  // strong: krux.arbo._Element
    PyObject* text = nullptr;      // strong: its `text` descriptor
    PyObject* tail = nullptr;      // strong: its `tail` descriptor

    /// Takes the class and descriptors from the imported main module; 0 or -1.
    int load(PyObject* arbo) noexcept {
        PyObject* cls = PyObject_GetAttrString(arbo, "_Element");
        if (!cls) return -1;
        if (!PyType_Check(cls)) {
            PyErr_SetString(PyExc_ImportError, "krux.arbo._Element is not a class");
            Py_DECREF(cls);
            return -1;
        }
        Py_XSETREF(type, reinterpret_cast<PyTypeObject*>(cls));
        Py_XSETREF(text, PyObject_GetAttrString(cls, "text"));
        Py_XSETREF(tail, PyObject_GetAttrString(cls, "tail"));
        return text && tail ? 0 : -1;
    }

    bool covers(PyObject* element) const noexcept { return type && PyObject_TypeCheck(element, type); }

    /// An iterator over the element's children (new reference), or nullptr with an exception.
    PyObject* children(PyObject* element) const noexcept {
        return covers(element) && type->tp_iter ? type->tp_iter(element) : PyObject_GetIter(element);
    }

    /// The child at index (negative from the end; new reference), or nullptr with IndexError when there is none.
    PyObject* child(PyObject* element, Py_ssize_t index) const noexcept {
        PyObject* key = PyLong_FromSsize_t(index);
        if (!key) return nullptr;
        PyObject* found = covers(element) && type->tp_as_mapping && type->tp_as_mapping->mp_subscript
                              ? type->tp_as_mapping->mp_subscript(element, key)
                              : PyObject_GetItem(element, key);
        Py_DECREF(key);
        return found;
    }

    enum Field { kText, kTail };
    static const char* name(Field field) noexcept { return field == kText ? "text" : "tail"; }

    /// The element's text or tail (new reference), or nullptr with an exception.
    PyObject* get(PyObject* element, Field field) const noexcept {
        PyObject* descriptor = field == kText ? text : tail;
        if (covers(element)) return Py_TYPE(descriptor)->tp_descr_get(descriptor, element, nullptr);
        return PyObject_GetAttrString(element, name(field));
    }

    /// Sets the element's text or tail; 0 or -1.
    int set(PyObject* element, Field field, PyObject* value) const noexcept {
        PyObject* descriptor = field == kText ? text : tail;
        if (covers(element)) return Py_TYPE(descriptor)->tp_descr_set(descriptor, element, value);
        return PyObject_SetAttrString(element, name(field), value);
    }
};

}  // namespace krux::sibling
