// Argument parsing shared by the module's fast-call functions and methods and its constructors.
#include "core/args.h"

#include <climits>

#include "core/compat_python.h"

namespace krux {

namespace {

// Binding is an unsigned int with one bit per parameter, so this assert keeps kMaxParameters
// within 32 bits; a larger limit would shift past the word.
static_assert(kMaxParameters <= 32, "Binding keeps one bit a parameter");

// Which parameters have been given so far: bit i for parameter i.
using Binding = unsigned int;

// Binds the positional arguments (the leading ones of a *args function); -1 with TypeError for too many.
[[gnu::always_inline]] inline
int bindPositional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject** out,
                   Binding& given) noexcept {
    // With *args, the surplus positionals are left to the caller and only the first maxPositional
    // are bound. Without it, maxPositional 2 and nargs 3 give "takes at most 2 positional
    // arguments (3 given)".
    if (nargs > sig.maxPositional) {
        if (!sig.varPositional) {
            PyErr_Format(PyExc_TypeError, argmsg::kTooManyPositional, sig.function, sig.maxPositional,
                         sig.maxPositional == 1 ? "" : "s", nargs);
            return -1;
        }
        nargs = sig.maxPositional;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    // Marks the first nargs parameters as given: for nargs 3, ~0u >> 29 is 0b111.
    given = nargs ? ~0u >> (32 - nargs) : 0;  // nargs <= maxPositional <= count <= 32
    return 0;
}

// Binds one keyword argument to its parameter, or into *extra.
[[gnu::always_inline]] inline
int bindKeyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** out, Binding& given,
                Ref<>* extra) noexcept {
    // The search starts past the positional-only names, so a positional-only parameter given by
    // keyword counts as unknown: it is refused, or collected into *extra.
    int index = -1;
    for (int i = sig.positionalOnly; i < sig.count && index < 0; ++i)
        if (PyUnicode_CompareWithASCIIString(name, sig.names[i]) == 0) index = i;
    if (index < 0) {
        if (!extra) {
            PyErr_Format(PyExc_TypeError, argmsg::kUnexpectedKeyword, sig.function, name);
            return -1;
        }
        // The extra dict is created on the first unknown keyword only, so *extra stays null when
        // every keyword matched.
        if (!*extra && !(*extra = steal(PyDict_New()))) return -1;
        return PyDict_SetItem(extra->get(), name, value);
    }
    // A parameter already bound by position or by an earlier keyword raises "got multiple values".
    if (given & (1u << index)) {
        PyErr_Format(PyExc_TypeError, argmsg::kMultipleValues, sig.function, sig.names[index]);
        return -1;
    }
    given |= 1u << index;
    out[index] = value;
    return 0;
}

[[gnu::always_inline]] inline
int checkRequired(const Signature& sig, Binding given) noexcept {
    // The leading `required` parameters must all be given; for required 2 the mask is 0b11.
    Binding required = sig.required ? ~0u >> (32 - sig.required) : 0;
    if ((given & required) == required) return 0;
    // Because the required parameters lead, the lowest unset bit is always a required one. Its
    // position is reported 1-based.
    int i = 0;
    while (given & (1u << i)) ++i;  // the first one missing
    PyErr_Format(PyExc_TypeError, argmsg::kMissingArgument, sig.function, sig.names[i], i + 1);
    return -1;
}

}  // namespace

// Positionals are bound first, then each keyword in kwnames order, whose values follow the
// positionals in args. Required parameters are checked last, so a keyword can satisfy one.
int parseArguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out, Ref<>* extra) noexcept {
    Binding given;
    if (bindPositional(sig, args, nargs, out, given) < 0) return -1;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (bindKeyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out, given, extra) < 0) return -1;
    return checkRequired(sig, given);
}

int parseTupleArguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out,
                        Ref<>* extra) noexcept {
    Binding given;
    // The tuple's item array serves as the fast-call argument vector.
    if (bindPositional(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out, given) < 0) return -1;
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* name;
        PyObject* value;
        while (PyDict_Next(kwargs, &pos, &name, &value)) {
            // A keyword dict can hold keys that are not str, so each name is checked before
            // binding.
            if (!PyUnicode_Check(name)) {
                PyErr_SetString(PyExc_TypeError, argmsg::kKeywordsMustBeStrings);
                return -1;
            }
            if (bindKeyword(sig, name, value, out, given, extra) < 0) return -1;
        }
    }
    return checkRequired(sig, given);
}

// The one-name signature has varPositional set and nothing required, so the binder refuses neither
// surplus nor missing arguments. The total count then decides: 0 or 2 arguments give "takes
// exactly one argument".
int oneArgument(const char* function, const char* name, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** out) noexcept {
    const char* const names[] = {name};
    *out = nullptr;
    if (parseArguments(signature(function, names, 1, 0, 0, true), args, nargs, kwnames, out) < 0) return -1;
    Py_ssize_t given = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    if (given == 1) return 0;
    PyErr_Format(PyExc_TypeError, argmsg::kExactlyOne, function, name, given);
    return -1;
}

int oneTupleArgument(const char* function, const char* name, PyObject* args, PyObject* kwargs,
                     PyObject** out) noexcept {
    const char* const names[] = {name};
    *out = nullptr;
    if (parseTupleArguments(signature(function, names, 1, 0, 0, true), args, kwargs, out) < 0) return -1;
    Py_ssize_t given = PyTuple_GET_SIZE(args) + (kwargs ? PyDict_GET_SIZE(kwargs) : 0);
    if (given == 1) return 0;
    PyErr_Format(PyExc_TypeError, argmsg::kExactlyOne, function, name, given);
    return -1;
}

int refuseArguments(const char* function, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (nargs == 0 && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) return 0;
    PyErr_Format(PyExc_TypeError, argmsg::kNoArguments, function);
    return -1;
}

int refuseTupleArguments(const char* function, PyObject* args, PyObject* kwargs) noexcept {
    if ((!args || PyTuple_GET_SIZE(args) == 0) && (!kwargs || PyDict_GET_SIZE(kwargs) == 0)) return 0;
    PyErr_Format(PyExc_TypeError, argmsg::kNoArguments, function);
    return -1;
}

int checkArgumentType(const Signature& sig, int index, PyObject* value, PyTypeObject* type) noexcept {
    // The message gives the 1-based position and spells None out instead of its type's name.
    if (PyObject_TypeCheck(value, type)) return 0;
    PyErr_Format(PyExc_TypeError, argmsg::kWrongType, sig.function, index + 1, type->tp_name,
                 value == Py_None ? "None" : Py_TYPE(value)->tp_name);
    return -1;
}

int intArgument(PyObject* value, int* out, const char* above, const char* below) noexcept {
    // PyLong_AsLong returns -1 both as a value and as its error mark, so PyErr_Occurred tells them
    // apart. The range check then separates above from below for the two messages.
    long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (v > INT_MAX || v < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, v > INT_MAX ? above : below);
        return -1;
    }
    *out = static_cast<int>(v);
    return 0;
}

int truthArgument(PyObject* value, int* out) noexcept {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    *out = truth;
    return 0;
}

PyTypeObject* staticBaseOf(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    while (type && (type->tp_flags & Py_TPFLAGS_HEAPTYPE)) type = type->tp_base;
    return type;
}

PyObject* methodOverride(PyObject* self, const char* name) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    // A C-defined class without an instance dict offers no way to replace its methods, so None is
    // returned without any lookup.
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_dictoffset == 0) Py_RETURN_NONE;
    Ref<> attr = steal(PyObject_GetAttrString(self, name));
    if (!attr) return nullptr;
    // the built-in one is a method bound to self, made from the method table of the C-defined base
    if (PyCFunction_Check(attr.get()) && PyCFunction_GET_SELF(attr.get()) == self) {
        PyTypeObject* base = staticBaseOf(self);
        Ref<> key = steal(PyUnicode_InternFromString(name));
        if (!key) return nullptr;
        PyObject* descr = base ? lookupInMro(base, key.get()) : nullptr;  // borrowed
        if (!descr && PyErr_Occurred()) return nullptr;
        // The bound built-in counts as unreplaced only when the C base's method descriptor holds
        // the very same PyMethodDef. A same-named built-in from elsewhere is returned as an
        // override.
        if (descr && Py_IS_TYPE(descr, &PyMethodDescr_Type) &&
            reinterpret_cast<PyMethodDescrObject*>(descr)->d_method ==
                reinterpret_cast<PyCFunctionObject*>(attr.get())->m_ml)
            Py_RETURN_NONE;
    }
    return attr.release();
}

PyObject* lookupInMro(PyTypeObject* type, PyObject* name) noexcept {
    PyObject* mro = type->tp_mro;  // borrowed; set once the class is ready
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        // typeDict returns a new reference, which is released each round; a class without a dict
        // is skipped.
        Ref<> dict = steal(compat::typeDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        if (!dict) continue;
        PyObject* found = PyDict_GetItemWithError(dict.get(), name);  // borrowed: the class keeps its dict
        // The loop stops at the first class defining name, or at a lookup error, so earlier
        // classes in the MRO shadow later ones.
        if (found || PyErr_Occurred()) return found;
    }
    return nullptr;
}

}  // namespace krux
