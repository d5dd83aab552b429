// Argument parsing at the entry of every Python-callable function, worded like the interpreter's own errors:
// one signature description, one binder for fast calls (and its twin for tp_init/tp_new tuples), the typed
// checks that format letters used to make, and the check whether a subclass replaced a built-in method.
#pragma once

#include <Python.h>

#include <type_traits>

#include "core/ref.h"

namespace krux {

/// The messages of argument errors, shared by every unit that words one itself.
namespace argmsg {
inline constexpr char kTooManyPositional[] = "%s() takes at most %d positional argument%s (%zd given)";
inline constexpr char kUnexpectedKeyword[] = "%s() got an unexpected keyword argument '%U'";
inline constexpr char kMultipleValues[] = "%s() got multiple values for argument '%s'";
inline constexpr char kMissingArgument[] = "%s() missing required argument '%s' (pos %d)";
/// the wording of a Python function missing its first parameter
inline constexpr char kMissingPositional[] = "%s() missing 1 required positional argument: '%s'";
/// a function of one parameter given none or more than one
inline constexpr char kExactlyOne[] = "%s() takes exactly one argument '%s' (%zd given)";
inline constexpr char kNoArguments[] = "%.200s() takes no arguments";
/// a keyword dict whose key is not a str (a call with **{1: 2} reaches tp_new, tp_init and tp_call so)
inline constexpr char kKeywordsMustBeStrings[] = "keywords must be strings";
/// a parameter of the wrong type: function, position, expected type name, given type name
inline constexpr char kWrongType[] = "%.200s() argument %d must be %.50s, not %.50s";
inline constexpr char kIntTooLarge[] = "value too large to convert to int";
/// the format letter i's wording of a value outside a C int
inline constexpr char kIntAboveMaximum[] = "signed integer is greater than maximum";
inline constexpr char kIntBelowMinimum[] = "signed integer is less than minimum";
}  // namespace argmsg

inline constexpr int kMaxParameters = 20;

class Signature;
/// The signature of `function` whose parameters are names, in order (their number is the array's size).
template <size_t N>
constexpr Signature signature(const char* function, const char* const (&names)[N], int maxPositional, int required,
                              int positionalOnly = 0, bool varPositional = false) noexcept;
/// The signature of `function` that takes no parameters (unknown keywords may still be collected).
constexpr Signature signature(const char* function) noexcept;

/// The parameters of one function: positional ones first, then keyword-only ones. Made by `signature`, which
/// checks at compile time that the binder can take them all.
class Signature {
public:
    const char* function;
    const char* const* names;    /// count names, borrowed: static storage, or the caller's for the call
    int count;                   /// at most kMaxParameters
    int maxPositional;           /// how many may be passed by position
    int required;                /// leading parameters without a default
    int positionalOnly;          /// leading parameters that are never given by keyword
    bool varPositional;          /// positional arguments past maxPositional are the caller's (*args)

    /// The same signature over its first `leading` parameters only (all of them when it has fewer).
    constexpr Signature first(int leading) const noexcept {
        Signature fewer = *this;
        if (leading < count) fewer.count = leading;
        // the binder writes and checks no more than count parameters
        if (fewer.maxPositional > fewer.count) fewer.maxPositional = fewer.count;
        if (fewer.required > fewer.count) fewer.required = fewer.count;
        if (fewer.positionalOnly > fewer.count) fewer.positionalOnly = fewer.count;
        return fewer;
    }

private:
    constexpr Signature(const char* function_, const char* const* names_, int count_, int maxPositional_,
                        int required_, int positionalOnly_, bool varPositional_) noexcept
        : function(function_), names(names_), count(count_), maxPositional(maxPositional_), required(required_),
          positionalOnly(positionalOnly_), varPositional(varPositional_) {}

    template <size_t N>
    friend constexpr Signature signature(const char* function, const char* const (&names)[N], int maxPositional,
                                         int required, int positionalOnly, bool varPositional) noexcept;
    friend constexpr Signature signature(const char* function) noexcept;
};

template <size_t N>
constexpr Signature signature(const char* function, const char* const (&names)[N], int maxPositional, int required,
                              int positionalOnly, bool varPositional) noexcept {
    static_assert(N <= kMaxParameters, "the binder keeps at most kMaxParameters parameters");
    return Signature(function, names, static_cast<int>(N), maxPositional, required, positionalOnly, varPositional);
}

constexpr Signature signature(const char* function) noexcept {
    return Signature(function, nullptr, 0, 0, 0, 0, false);
}

/// makeelement(_tag, attrib=None, nsmap=None, **extra) of elements, parsers and iterparse: further keywords
/// are attributes.
inline constexpr const char* kMakeelementNames[] = {"_tag", "attrib", "nsmap"};
inline constexpr Signature kMakeelementSignature = signature("makeelement", kMakeelementNames, 3, 1);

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

/// The method-table entry of a fast-call function taking positional and keyword arguments (the table's
/// usual entry; other conventions spell their flags out).
template <typename F>
constexpr PyMethodDef fastMethod(const char* name, F* f, const char* doc) noexcept {
    return {name, asCFunction(f), kFastKeywords, doc};
}

/// Fills out[i] for the arguments of a fast call; out[] holds the defaults on entry. Unknown keywords go
/// into a new dict in *extra when extra is given, else they are refused. -1 with TypeError.
int parseArguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out, Ref<>* extra = nullptr) noexcept;

/// The same for a tuple and a dict of keywords (or nullptr), as tp_init and tp_new receive them.
int parseTupleArguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out,
                        Ref<>* extra = nullptr) noexcept;

/// The one argument of a function of one required parameter `name`, given by position or keyword, into
/// *out (borrowed): 0, else -1 with TypeError (an unknown keyword, or "takes exactly one argument").
int oneArgument(const char* function, const char* name, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** out) noexcept;
/// The same for a tuple and a dict of keywords (or nullptr).
int oneTupleArgument(const char* function, const char* name, PyObject* args, PyObject* kwargs,
                     PyObject** out) noexcept;

/// 0 when a fast call passed nothing, else -1 with TypeError "<function>() takes no arguments".
int refuseArguments(const char* function, Py_ssize_t nargs, PyObject* kwnames) noexcept;
/// The same for a tuple and a dict of keywords (or nullptr).
int refuseTupleArguments(const char* function, PyObject* args, PyObject* kwargs) noexcept;

/// Parameter `index` of sig must be (what the format O! checked) an instance of type: 0, else -1 with TypeError.
int checkArgumentType(const Signature& sig, int index, PyObject* value, PyTypeObject* type) noexcept;
/// An argument as a C int (what the format letter i took): 0, else -1 with the interpreter's TypeError for a
/// value that is no integer, or OverflowError with above or below for one outside a C int.
int intArgument(PyObject* value, int* out, const char* above = argmsg::kIntTooLarge,
                const char* below = argmsg::kIntTooLarge) noexcept;
/// An argument as a truth value, 0 or 1 (what the format letter p took): 0, else -1 with the exception
/// raised by __bool__.
int truthArgument(PyObject* value, int* out) noexcept;

/// The nearest class defined in C (not by a class statement) in obj's class chain.
PyTypeObject* staticBaseOf(PyObject* obj) noexcept;

/// Whether a Python subclass (or the instance's dict) replaced the built-in method `name` that self's nearest
/// C-defined class provides, so that a C operation must call the replacement instead of taking its own path:
/// a new reference to the bound replacement, Py_None (a new reference) when the built-in one is in place,
/// nullptr with an exception. An instance of a C-defined class without an instance dict is answered at once.
PyObject* methodOverride(PyObject* self, const char* name) noexcept;

/// The attribute `name` as type's class chain defines it (borrowed; the first class of the MRO whose dict
/// holds it), or nullptr: with an exception on an error, without one when no class defines it.
PyObject* lookupInMro(PyTypeObject* type, PyObject* name) noexcept;

}  // namespace krux
