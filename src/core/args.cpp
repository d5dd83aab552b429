// Argument parsing shared by the module's fast-call functions and methods.
#include "core/args.h"

namespace krux {

namespace msg {
constexpr char kTooManyPositional[] = "%s() takes at most %d positional argument%s (%zd given)";
constexpr char kUnexpectedKeyword[] = "%s() got an unexpected keyword argument '%U'";
constexpr char kMultipleValues[] = "%s() got multiple values for argument '%s'";
constexpr char kMissingArgument[] = "%s() missing required argument '%s' (pos %d)";
}  // namespace msg

int parseArguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out, Ref<>* extra) noexcept {
    if (nargs > sig.maxPositional) {
        PyErr_Format(PyExc_TypeError, msg::kTooManyPositional, sig.function, sig.maxPositional,
                     sig.maxPositional == 1 ? "" : "s", nargs);
        return -1;
    }
    bool given[kMaxParameters] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[i] = args[i];
        given[i] = true;
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        int index = -1;
        for (int i = 0; i < sig.count && index < 0; ++i)
            if (PyUnicode_CompareWithASCIIString(name, sig.names[i]) == 0) index = i;
        if (index < 0) {
            if (!extra) {
                PyErr_Format(PyExc_TypeError, msg::kUnexpectedKeyword, sig.function, name);
                return -1;
            }
            if (!*extra && !(*extra = steal(PyDict_New()))) return -1;
            if (PyDict_SetItem(extra->get(), name, args[nargs + k]) < 0) return -1;
            continue;
        }
        if (given[index]) {
            PyErr_Format(PyExc_TypeError, msg::kMultipleValues, sig.function, sig.names[index]);
            return -1;
        }
        given[index] = true;
        out[index] = args[nargs + k];
    }
    for (int i = 0; i < sig.required; ++i) {
        if (!given[i]) {
            PyErr_Format(PyExc_TypeError, msg::kMissingArgument, sig.function, sig.names[i], i + 1);
            return -1;
        }
    }
    return 0;
}

}  // namespace krux
