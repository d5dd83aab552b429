// Argument parsing for METH_FASTCALL | METH_KEYWORDS functions, worded like the interpreter's own errors.
#pragma once

#include <Python.h>

#include <type_traits>

#include "core/ref.h"

namespace krux {

/// The parameters of one function: positional ones first, then keyword-only ones.
struct Signature {
    const char* function;
    const char* const* names;
    int count;          /// at most kMaxParameters
    int maxPositional;  /// how many may be passed by position
    int required;       /// leading parameters without a default
};

inline constexpr int kMaxParameters = 16;

/// makeelement(_tag, attrib=None, nsmap=None, **extra) of elements, parsers and iterparse: further keywords
/// are attributes.
inline constexpr const char* kMakeelementNames[] = {"_tag", "attrib", "nsmap"};
inline constexpr Signature kMakeelementSignature = {"makeelement", kMakeelementNames, 3, 3, 1};

/// The flags of a method taking positional and keyword arguments by fast call.
inline constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

/// A C function of any method-table convention (fast call, with or without keywords; varargs with
/// keywords) as the PyCFunction a PyMethodDef holds; the interpreter calls it as its flags say. The cast
/// goes through void (*)() so that the change of function type is not warned about.
template <typename F>
inline PyCFunction asCFunction(F* f) noexcept {
    static_assert(std::is_function_v<F>, "a method table holds functions");
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

/// Fills out[i] for the arguments given; out[] holds the defaults on entry. Unknown keywords go into a
/// new dict in *extra when extra is given, else they are refused. -1 with TypeError.
int parseArguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out, Ref<>* extra = nullptr) noexcept;

}  // namespace krux
