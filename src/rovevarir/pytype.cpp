// Value types of the data-binding layer: the type checks and stringifiers, PyType and its registries, type
// names of Python objects, and the setting that names the type-annotation attribute.
#include <cstring>

#include "core/args.h"
#include "core/slots.h"
#include "rovevarir/rovevarir.h"

namespace krux::rovevarir {

namespace msg {
// Messages shared by the raising sites below, so each exception text is written once.
constexpr char kNameNotText[] = "Type name must be a string";
constexpr char kCheckNotCallable[] = "Type check function must be callable (or None)";
constexpr char kNotDataClass[] = "Data classes must inherit from ObjectifiedDataElement";
constexpr char kRegisterTree[] = "Cannot register tree type";
constexpr char kInconsistentOrder[] = "inconsistent before/after dependencies";
constexpr char kDel[] = "__del__";
constexpr char kNoneNotIterable[] = "'NoneType' is not iterable";
// Formats with the type's tp_name, cut to at most 200 bytes by the %.200s precision.
constexpr char kNotText[] = "expected str, got %.200s";
// %U takes a str object; parseBool passes format(value) here, so the message quotes the rejected
// text.
constexpr char kInvalidBoolean[] = "Invalid boolean value: '%U'";
}  // namespace msg

namespace {

// Reinterprets without any type test, so callers must pass a PyType instance; every caller here
// passes self or a second tuple element from the check order.
PyTypeEntry* asPyType(PyObject* op) noexcept { return reinterpret_cast<PyTypeEntry*>(op); }

// ---- type checks ------------------------------------------------------------------------------------------------
//
// A check answers 1 (the text fits), 0 (it does not) or -1 (an exception is set). Wrapped as Python
// callables they return None or raise ValueError without a message.

using CheckFunction = int (*)(PyObject* value);
using ValueFunction = PyObject* (*)(PyObject* value);

// States of a scanner that reads a number one code point at a time. i, in, inf, n, na and nan
// spell the special words letter by letter. Reject absorbs: once reached, no input leaves it.
enum class NumberState {
    start, sign, integer, leadPoint, point, fraction, exponent, exponentSign, exponentDigits, trailing,
    i, in, inf, n, na, nan, reject,
};

// Final states in which the text read so far is a whole number: "12", "12.", "1.5", "1e3", a
// number with trailing blanks, "inf" or "nan". Start, sign, leadPoint, exponent and exponentSign
// are not final, so "", "  ", "-", ".", "1e" and "1e+" all fail.
bool accepts(NumberState s) noexcept {
    switch (s) {
    case NumberState::integer:
    case NumberState::point:
    case NumberState::fraction:
    case NumberState::exponentDigits:
    case NumberState::trailing:
    case NumberState::inf:
    case NumberState::nan:
        return true;
    default:
        return false;
    }
}

// One step of the number syntax; digits are the ASCII ones, blanks whatever str.isspace() counts.
NumberState numberStep(NumberState s, Py_UCS4 c, bool allowFloat) noexcept {
    using S = NumberState;
    // Digits are checked with plain ASCII ranges, so non-ASCII digits such as Arabic-Indic ones
    // reject the text.
    const bool digit = c >= '0' && c <= '9';
    const bool sign = c == '+' || c == '-';
    const bool blank = Py_UNICODE_ISSPACE(c);
    // Only ASCII capitals are folded. That makes "E", "INF" and "NaN" match their lowercase forms
    // without any locale lookup.
    const Py_UCS4 lower = (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    switch (s) {
    // Leading blanks are taken only before the sign, so " -5" fits and "- 5" does not. For
    // example, "-Inf" runs start, sign, i, in, inf and is accepted.
    case S::start:
    case S::sign:
        if (digit) return S::integer;
        if (s == S::start && sign) return S::sign;
        if (s == S::start && blank) return S::start;
        // For integers, anything other than a digit, a sign or a leading blank rejects here. That
        // keeps ".5", "inf" and "nan" out of int.
        if (!allowFloat) return S::reject;
        if (c == '.') return S::leadPoint;
        if (lower == 'i') return S::i;
        if (lower == 'n') return S::n;
        return S::reject;
    // A blank after digits ends the number, and the trailing state allows only more blanks. So "4
    // 2" rejects.
    case S::integer:
        if (digit) return S::integer;
        if (blank) return S::trailing;
        if (!allowFloat) return S::reject;
        if (c == '.') return S::point;
        if (lower == 'e') return S::exponent;
        return S::reject;
    // A leading point needs at least one digit after it: ".5" fits, but "." and ".e1" do not.
    case S::leadPoint:
        return digit ? S::fraction : S::reject;
    // After "5." the exponent may follow at once, so "5.e3" fits the float syntax.
    case S::point:
    case S::fraction:
        if (digit) return S::fraction;
        if (lower == 'e') return S::exponent;
        if (blank) return S::trailing;
        return S::reject;
    // An exponent needs digits, with an optional sign first: "1e+5" fits, while "1e" and "1e+"
    // stop in non-final states.
    case S::exponent:
        if (digit) return S::exponentDigits;
        return sign ? S::exponentSign : S::reject;
    case S::exponentSign:
        return digit ? S::exponentDigits : S::reject;
    case S::exponentDigits:
        if (digit) return S::exponentDigits;
        return blank ? S::trailing : S::reject;
    case S::trailing:
    case S::inf:
    case S::nan:
        // After a complete "inf" or "nan" only blanks may follow, so "infinity" and "nano" reject.
        return blank ? S::trailing : S::reject;
    case S::i:
        return lower == 'n' ? S::in : S::reject;
    case S::in:
        return lower == 'f' ? S::inf : S::reject;
    case S::n:
        return lower == 'a' ? S::na : S::reject;
    case S::na:
        return lower == 'n' ? S::nan : S::reject;
    default:
        return S::reject;
    }
}

// Refuses a non-str argument by setting a TypeError, matching what str processing would raise. It
// returns -1, so callers pass the failure on as an exception rather than as a "no".
int refuseNonText(PyObject* value) noexcept {
    if (value == Py_None)
        PyErr_SetString(PyExc_TypeError, msg::kNoneNotIterable);
    else
        PyErr_Format(PyExc_TypeError, msg::kNotText, Py_TYPE(value)->tp_name);
    return -1;
}

// Returns -1 for non-str, else 1 or 0. It reads code points with PyUnicode_READ, whatever the
// string's storage kind, and stops as soon as it rejects. For example, "  42 " steps start, start,
// integer, integer, trailing and gives 1; the empty string never leaves start and gives 0.
int checkNumber(PyObject* value, bool allowFloat) noexcept {
    if (!PyUnicode_Check(value)) return refuseNonText(value);
    const int kind = PyUnicode_KIND(value);
    const void* data = PyUnicode_DATA(value);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
    NumberState s = NumberState::start;
    for (Py_ssize_t i = 0; i < length && s != NumberState::reject; ++i)
        s = numberStep(s, PyUnicode_READ(kind, data, i), allowFloat);
    return accepts(s) ? 1 : 0;
}

// Only digits, with an optional sign and surrounding blanks, fit: "-7" gives 1, "7.0" gives 0.
int checkInt(PyObject* value) noexcept { return checkNumber(value, false); }
// Adds the decimal point, the exponent and the case-insensitive words inf and nan to the integer
// syntax.
int checkFloat(PyObject* value) noexcept { return checkNumber(value, true); }

// 0 for "false" and "0", 1 for "true" and "1", 2 for anything else; -1 when a comparison fails.
int boolWord(PyObject* value) noexcept {
    // The two tables are parallel: words[i] means meaning[i].
    static const char* const words[] = {"false", "true", "0", "1"};
    static const int meaning[] = {0, 1, 0, 1};
    // A str is matched exactly and case-sensitively, so "True" or " true" gives 2.
    if (PyUnicode_Check(value)) {
        for (int i = 0; i < 4; ++i)
            if (PyUnicode_CompareWithASCIIString(value, words[i]) == 0) return meaning[i];
        return 2;
    }
    // Any other object is compared with == against each word as a str. So only an object whose
    // equality accepts the str matches, while bytes such as b"true" give 2.
    for (int i = 0; i < 4; ++i) {
        Ref<> word = steal(text(words[i]));
        if (!word) return -1;
        int equal = PyObject_RichCompareBool(value, word.get(), Py_EQ);
        // A nonzero result is either an error (-1) or the first matching word; the scan stops
        // there.
        if (equal != 0) return equal < 0 ? -1 : meaning[i];
    }
    return 2;
}

// Returns 1 only for the four bool words and 0 for None. Errors from a comparison come back as -1.
int checkBool(PyObject* value) noexcept {
    if (value == Py_None) return 0;
    int word = boolWord(value);
    return word < 0 ? -1 : word != 2;
}

// Stringifies a float using the isinf and isnan callables held in state. For example, inf gives
// "INF", -inf gives "-INF", nan gives "NaN" and 1.5 gives repr "1.5". The infinity test runs
// first, so the sign comparison with 0 is only made for infinities.
PyObject* xmlFloat(PyObject* value) noexcept {
    Ref<> inf = steal(PyObject_CallOneArg(state.isinf, value));
    if (!inf) return nullptr;
    int isInf = PyObject_IsTrue(inf.get());
    if (isInf < 0) return nullptr;
    if (isInf) {
        Ref<> zero = steal(PyLong_FromLong(0));
        if (!zero) return nullptr;
        int positive = PyObject_RichCompareBool(value, zero.get(), Py_GT);
        if (positive < 0) return nullptr;
        return text(positive ? "INF" : "-INF");
    }
    Ref<> nan = steal(PyObject_CallOneArg(state.isnan, value));
    if (!nan) return nullptr;
    int isNan = PyObject_IsTrue(nan.get());
    if (isNan < 0) return nullptr;
    return isNan ? text("NaN") : PyObject_Repr(value);
}

// Goes by the value's truth, so 1 gives "true" and an empty list gives "false".
PyObject* xmlBool(PyObject* value) noexcept {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return nullptr;
    return text(truth ? "true" : "false");
}

// Unlike checkBool, a text that is not one of the four words raises ValueError (set by parseBool).
PyObject* parseBoolValue(PyObject* value) noexcept {
    int truth = parseBool(value);
    if (truth < 0) return nullptr;
    return PyBool_FromLong(truth);
}

// ---- the internal callables that present C functions to Python ------------------------------------------------

struct CheckCallable {
    // Instance layout of TypeCheckType: the object header followed by the C check that a call
    // runs.
    PyObject_HEAD
    CheckFunction function;
};

// Shared layout of StringifierType and ValueParserType: a header plus the C function a call
// forwards to.
struct ValueCallable {
    PyObject_HEAD
    ValueFunction function;
};

// Parses exactly one positional argument. It returns nullptr with the parser's exception set when
// the call shape is wrong; name only labels that error.
PyObject* oneArgument(PyObject* args, PyObject* kwargs, const char* name) noexcept {
    static const char* const names[] = {"value"};  // by position only
    PyObject* value = nullptr;
    return parseTupleArguments(signature(name, names, 1, 1, 1), args, kwargs, &value) < 0 ? nullptr : value;
}

// Turns the check's three-way answer into Python terms: 1 returns None, 0 raises a bare
// ValueError, and -1 leaves the check's own exception set.
PyObject* checkCall(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* value = oneArgument(args, kwargs, "type check");
    if (!value) return nullptr;
    int fits = reinterpret_cast<CheckCallable*>(op)->function(value);
    if (fits < 0) return nullptr;
    if (!fits) {
        PyErr_SetNone(PyExc_ValueError);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The C function's result, or its nullptr with an exception, is returned unchanged.
PyObject* valueCall(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* value = oneArgument(args, kwargs, "conversion");
    if (!value) return nullptr;
    return reinterpret_cast<ValueCallable*>(op)->function(value);
}

// PyObject_New leaves fields unset, so the function pointer is stored only after a successful
// allocation. A failed allocation returns nullptr with its exception.
PyObject* newCheck(CheckFunction function) noexcept {
    auto* op = PyObject_New(CheckCallable, &TypeCheckType);
    if (op) op->function = function;
    return reinterpret_cast<PyObject*>(op);
}

// The type parameter lets one layout serve both the stringifier and the value-parser classes.
PyObject* newValueCallable(PyTypeObject* type, ValueFunction function) noexcept {
    auto* op = PyObject_New(ValueCallable, type);
    if (op) op->function = function;
    return reinterpret_cast<PyObject*>(op);
}

// ---- PyType -------------------------------------------------------------------------------------------------------

PyObject* pytypeNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // Every field starts as None, not null. That way traverse, clear and the getters see valid
    // references even if __init__ fails or is never called.
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    PyTypeEntry* self = asPyType(op);
    for (PyObject** field : {&self->name, &self->typeCheck, &self->stringify, &self->type, &self->schemaTypes})
        *field = newRef(Py_None);
    return op;
}

// name, type_check and type_class are required and stringify is optional. Every check and
// allocation comes before the first field is replaced, so a failing __init__ leaves an existing
// object as it was.
int pytypeInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"name", "type_check", "type_class", "stringify"};
    PyObject* v[4] = {nullptr, nullptr, nullptr, Py_None};
    if (parseTupleArguments(signature("PyType", kwlist, 4, 3), args, kwargs, v) < 0) return -1;
    PyObject *name = v[0], *typeCheck = v[1], *typeClass = v[2], *stringify = v[3];
    Ref<> typeName = borrow(name);
    // A bytes name is decoded as strict ASCII, so b"int" becomes "int" and non-ASCII bytes raise
    // UnicodeDecodeError.
    if (PyBytes_Check(name) && !(typeName = steal(PyUnicode_FromEncodedObject(name, "ascii", "strict")))) return -1;
    if (!PyUnicode_Check(typeName.get())) {
        PyErr_SetString(PyExc_TypeError, msg::kNameNotText);
        return -1;
    }
    if (typeCheck != Py_None && !PyCallable_Check(typeCheck)) {
        PyErr_SetString(PyExc_TypeError, msg::kCheckNotCallable);
        return -1;
    }
    // The tree type's name is exempt from the class requirement; registerType refuses to register
    // it.
    int isTree = PyUnicode_Compare(typeName.get(), state.treeTypeName) == 0;
    if (!isTree) {
        // PyObject_IsSubclass raises TypeError when type_class is not a class, and that error is
        // returned as -1.
        int isData = PyObject_IsSubclass(typeClass, typeObject(&ObjectifiedDataElementType));
        if (isData < 0) return -1;
        if (!isData) {
            PyErr_SetString(PyExc_TypeError, msg::kNotDataClass);
            return -1;
        }
    }
    // Each (re)initialisation starts with an empty schema list, so names set earlier through
    // xmlSchemaTypes are dropped.
    Ref<> schemaTypes = steal(PyList_New(0));
    if (!schemaTypes) return -1;
    PyTypeEntry* self = asPyType(op);
    Py_SETREF(self->name, typeName.release());
    Py_SETREF(self->type, newRef(typeClass));
    Py_SETREF(self->typeCheck, newRef(typeCheck));
    // A missing stringify becomes the str type itself, so values are stored as str(value).
    Py_SETREF(self->stringify, newRef(stringify == Py_None ? typeObject(&PyUnicode_Type) : stringify));
    Py_SETREF(self->schemaTypes, schemaTypes.release());
    return 0;
}

// Visits all five references, which may form cycles through the registries and user classes.
int pytypeTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    PyTypeEntry* self = asPyType(op);
    Py_VISIT(self->name);
    Py_VISIT(self->typeCheck);
    Py_VISIT(self->stringify);
    Py_VISIT(self->type);
    Py_VISIT(self->schemaTypes);
    return 0;
}

int pytypeClear(PyObject* op) noexcept {
    PyTypeEntry* self = asPyType(op);
    Py_CLEAR(self->name);
    Py_CLEAR(self->typeCheck);
    Py_CLEAR(self->stringify);
    Py_CLEAR(self->type);
    Py_CLEAR(self->schemaTypes);
    return 0;
}

// Shows the name with the class's __name__, for example PyType(int, C) for a class C. A failure to
// read __name__ propagates.
PyObject* pytypeRepr(PyObject* op) noexcept {
    PyTypeEntry* self = asPyType(op);
    Ref<> className = steal(PyObject_GetAttrString(self->type, "__name__"));
    if (!className) return nullptr;
    return PyUnicode_FromFormat("PyType(%S, %S)", self->name, className.get());
}

// Each getter returns a new reference to the field as stored.
PyObject* nameGet(PyObject* op, void*) noexcept { return newRef(asPyType(op)->name); }
PyObject* typeCheckGet(PyObject* op, void*) noexcept { return newRef(asPyType(op)->typeCheck); }
PyObject* stringifyGet(PyObject* op, void*) noexcept { return newRef(asPyType(op)->stringify); }
PyObject* schemaTypesGet(PyObject* op, void*) noexcept { return newRef(asPyType(op)->schemaTypes); }

// Deletion is refused with NotImplementedError. Any iterable is accepted, and each item is stored
// as str(item), so ("double", 1) gives ["double", "1"]. The field is replaced only after the whole
// iteration succeeds. The registries are not touched: registerType reads this list at registration
// time.
int schemaTypesSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, msg::kDel);
        return -1;
    }
    Ref<> names = steal(PyList_New(0));
    Ref<> it = steal(PyObject_GetIter(value));
    if (!names || !it) return -1;
    while (Ref<> item = steal(PyIter_Next(it.get()))) {
        Ref<> name = steal(PyObject_Str(item.get()));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return -1;
    }
    // PyIter_Next returns null both at the end and on error, so the error state tells the two
    // apart.
    if (PyErr_Occurred()) return -1;
    Py_SETREF(asPyType(op)->schemaTypes, names.release());
    return 0;
}

// The position of the check order's entry for check (compared by identity), or -1.
Py_ssize_t checkEntryIndex(PyObject* order, PyObject* check) noexcept {
    // Expects the list to hold only (check, PyType) 2-tuples, as registerType builds them. Only
    // the first match is returned.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order); ++i)
        if (PyTuple_GET_ITEM(PyList_GET_ITEM(order, i), 0) == check) return i;
    return -1;
}

// Registration: every position is worked out, and a contradiction refused, before the registry changes.
int registerType(PyTypeEntry* self, PyObject* before, PyObject* after) noexcept {
    // The tree type's name can never be registered, whether or not it has a check.
    if (PyUnicode_Compare(self->name, state.treeTypeName) == 0) {
        PyErr_SetString(PyExc_ValueError, msg::kRegisterTree);
        return -1;
    }
    // Only a type with a check enters the check order. The others are reachable only by name and
    // schema names.
    if (self->typeCheck != Py_None) {
        Ref<> check = borrow(self->typeCheck);
        Ref<> entry = steal(PyTuple_Pack(2, check.get(), reinterpret_cast<PyObject*>(self)));
        if (!entry) return -1;
        // the containment tests may run Python code: they look at a snapshot without our old entry
        Ref<> order = steal(PyList_GetSlice(state.typeCheckOrder, 0, PyList_GET_SIZE(state.typeCheckOrder)));
        if (!order) return -1;
        // An existing entry with the same check object is removed first. Registering again moves
        // the type, and another type sharing that check object is displaced.
        Py_ssize_t old = checkEntryIndex(order.get(), check.get());
        if (old >= 0 && PySequence_DelItem(order.get(), old) < 0) return -1;
        // lastPos is where the new entry must be inserted to stay before the first "before" name.
        // firstPos is one past the last "after" name.
        Py_ssize_t firstPos = 0, lastPos = -1;
        int hasBefore = PyObject_IsTrue(before);
        // A truthy before already forces the scan, so after's truth is tested only when before is
        // falsy.
        int hasAfter = hasBefore ? 1 : PyObject_IsTrue(after);
        if (hasBefore < 0 || hasAfter < 0) return -1;
        if (hasBefore || hasAfter) {
            Ref<> empty = steal(PyTuple_New(0));
            if (!empty) return -1;
            Ref<> beforeNames = borrow(before), afterNames = borrow(after);
            // None stands for "no names"; the other argument is used as given and must support the
            // in operator. Both None never gets here.
            if (before == Py_None)
                beforeNames = borrow(empty.get());
            else if (after == Py_None)
                afterNames = borrow(empty.get());
            // Example: with order [int, float, bool], before=("float",) gives lastPos 1, and the
            // entry is inserted between int and float. Names missing from the order never match,
            // so they are ignored.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order.get()); ++i) {
                Ref<> name = borrow(asPyType(PyTuple_GET_ITEM(PyList_GET_ITEM(order.get(), i), 1))->name);
                // Only the first "before" match counts, since the new entry must precede all of
                // them.
                if (lastPos == -1) {
                    int in = PySequence_Contains(beforeNames.get(), name.get());
                    if (in < 0) return -1;
                    if (in) lastPos = i;
                }
                int in = PySequence_Contains(afterNames.get(), name.get());
                if (in < 0) return -1;
                if (in) firstPos = i + 1;
            }
        }
        // Example: with before=("int",) and after=("bool",), lastPos is 0 and firstPos is 3, so
        // the order is refused and nothing is changed.
        if (lastPos != -1 && firstPos > lastPos) {
            PyErr_SetString(PyExc_ValueError, msg::kInconsistentOrder);
            return -1;
        }
        // With no "before" match the entry goes last, which also satisfies every "after" name.
        if (lastPos == -1) {
            if (PyList_Append(order.get(), entry.get()) < 0) return -1;
        } else if (PyList_Insert(order.get(), lastPos, entry.get()) < 0) {
            return -1;
        }
        // The worked copy replaces the list's contents in place, so the list object held in state
        // stays the same.
        if (PyList_SetSlice(state.typeCheckOrder, 0, PyList_GET_SIZE(state.typeCheckOrder), order.get()) < 0)
            return -1;
    }
    // Keyed by name, so a later type with the same name replaces this mapping.
    if (PyDict_SetItem(state.typesByName, self->name, reinterpret_cast<PyObject*>(self)) < 0) return -1;
    // The local reference keeps the schema list alive while iterating, even if the attribute is
    // reassigned meanwhile.
    Ref<> schemaTypes = borrow(self->schemaTypes);
    Ref<> it = steal(PyObject_GetIter(schemaTypes.get()));
    if (!it) return -1;
    // Each schema name maps to this type, overwriting whichever type held that name before.
    while (Ref<> name = steal(PyIter_Next(it.get())))
        if (PyDict_SetItem(state.typesBySchemaName, name.get(), reinterpret_cast<PyObject*>(self)) < 0) return -1;
    return PyErr_Occurred() ? -1 : 0;
}

// before and after default to None, which puts a checked type at the end of the check order.
PyObject* pytypeRegister(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"before", "after"};
    PyObject* v[2] = {Py_None, Py_None};
    if (parseArguments(signature("register", names, 2, 0), args, nargs, kwnames, v) < 0) return nullptr;
    if (registerType(asPyType(op), v[0], v[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// keep holds this object while the dict deletions below may drop other references to it.
PyObject* pytypeUnregister(PyObject* op, PyObject*) noexcept {
    PyTypeEntry* self = asPyType(op);
    Ref<> keep = borrow(op);
    PyObject* registered = PyDict_GetItemWithError(state.typesByName, self->name);  // borrowed
    if (!registered && PyErr_Occurred()) return nullptr;
    // The name mapping is removed only if it points to this object, so a newer type registered
    // under the same name stays.
    if (registered == op && PyDict_DelItem(state.typesByName, self->name) < 0) return nullptr;
    // Scans a snapshot of the items, since deleting from a dict while iterating it is not allowed.
    // Every schema name mapped to this object is removed.
    Ref<> items = steal(PyDict_Items(state.typesBySchemaName));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        if (PyTuple_GET_ITEM(pair, 1) == op && PyDict_DelItem(state.typesBySchemaName, PyTuple_GET_ITEM(pair, 0)) < 0)
            return nullptr;
    }
    if (self->typeCheck == Py_None) Py_RETURN_NONE;
    // The order entry is found by == against a fresh (check, self) tuple. Only the first equal
    // entry is removed.
    Ref<> entry = steal(PyTuple_Pack(2, self->typeCheck, op));
    if (!entry) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(state.typeCheckOrder); ++i) {
        Ref<> item = borrow(PyList_GET_ITEM(state.typeCheckOrder, i));
        int equal = PyObject_RichCompareBool(item.get(), entry.get(), Py_EQ);
        if (equal < 0) return nullptr;
        if (equal) {
            // The comparison may run Python code that changes the list. The index and item are
            // checked again before deleting.
            if (i < PyList_GET_SIZE(state.typeCheckOrder) && PyList_GET_ITEM(state.typeCheckOrder, i) == item.get() &&
                PySequence_DelItem(state.typeCheckOrder, i) < 0)
                return nullptr;
            break;
        }
    }
    Py_RETURN_NONE;
}

// Methods of PyType instances: register takes before/after by fast call, and unregister takes no
// arguments.
PyMethodDef pytypeMethods[] = {
    {"register", asCFunction(pytypeRegister),
     METH_FASTCALL | METH_KEYWORDS,
     "register($self, before=None, after=None)\n--\n\n"
     "Register the type.\n\n"
     "        The additional keyword arguments 'before' and 'after' accept a\n"
     "        sequence of type names that must appear before/after the new type in\n"
     "        the type list.  If any of them is not currently known, it is simply\n"
     "        ignored.  Raises ValueError if the dependencies cannot be fulfilled.\n        "},
    {"unregister", pytypeUnregister, METH_NOARGS, "unregister(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// name, type_check and stringify are read-only; only xmlSchemaTypes has a setter. The class field
// has no getter here.
PyGetSetDef pytypeGetSet[] = {
    {"name", nameGet, nullptr, nullptr, nullptr},
    {"type_check", typeCheckGet, nullptr, nullptr, nullptr},
    {"stringify", stringifyGet, nullptr, nullptr, nullptr},
    {"xmlSchemaTypes", schemaTypesGet, schemaTypesSet,
     "The list of XML Schema datatypes this Python type maps to.\n\n"
     "        Note that this must be set before registering the type!\n        ",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- module functions -----------------------------------------------------------------------------------------------

PyObject* pytypenameFunction(PyObject*, PyObject* obj) noexcept { return pyTypeNameOf(obj); }

// Lists the types with a check first, in check order, then the remaining name-registered types in
// dict order. Names are deduplicated, and the first occurrence wins. Example: order [int, float,
// bool] with the built-in names gives [int, float, bool, long, str, NoneType, none].
PyObject* getRegisteredTypes(PyObject*, PyObject*) noexcept {
    Ref<> result = steal(PyList_New(0));
    Ref<> seen = steal(PySet_New(nullptr));
    if (!result || !seen) return nullptr;
    auto add = [&](PyObject* pytype) -> int {
        Ref<> keep = borrow(pytype);
        PyObject* name = asPyType(pytype)->name;
        int known = PySet_Contains(seen.get(), name);
        // Returns 1 for an already-seen name, which the callers treat as "skip", and -1 for an
        // error.
        if (known != 0) return known;
        if (PySet_Add(seen.get(), name) < 0) return -1;
        return PyList_Append(result.get(), pytype);
    };
    // Works on a copy of the order, so appending to the result or testing the set cannot disturb
    // the iteration.
    Ref<> order = steal(PyList_GetSlice(state.typeCheckOrder, 0, PyList_GET_SIZE(state.typeCheckOrder)));
    if (!order) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order.get()); ++i)
        if (add(PyTuple_GET_ITEM(PyList_GET_ITEM(order.get(), i), 1)) < 0) return nullptr;
    Ref<> types = steal(PyDict_Values(state.typesByName));
    if (!types) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(types.get()); ++i)
        if (add(PyList_GET_ITEM(types.get(), i)) < 0) return nullptr;
    return result.release();
}

// attribute_tag defaults to None, which restores the default namespace and name.
PyObject* setPytypeAttributeTagFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) noexcept {
    static const char* const names[] = {"attribute_tag"};
    PyObject* v[1] = {Py_None};
    if (parseArguments(signature("set_pytype_attribute_tag", names, 1, 0), args, nargs, kwnames, v) < 0) return nullptr;
    if (setPytypeAttributeTag(v[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

// The default namespace in the set_pytype_attribute_tag doc comes from the KRUX_PYTYPE_NAMESPACE
// macro, joined in by string-literal concatenation.
PyMethodDef pytypeFunctions[] = {
    {"set_pytype_attribute_tag",
     asCFunction(setPytypeAttributeTagFunction),
     METH_FASTCALL | METH_KEYWORDS,
     "set_pytype_attribute_tag(attribute_tag=None)\n--\n\n"
     "Change name and namespace of the XML attribute that holds Python type\n"
     "    information.\n\n"
     "    Do not use this unless you know what you are doing.\n\n"
     "    Reset by calling without argument.\n\n"
     "    Default: \"{" KRUX_PYTYPE_NAMESPACE "}pytype\"\n    "},
    {"pytypename", pytypenameFunction, METH_O,
     "pytypename(obj, /)\n--\n\nFind the name of the corresponding PyType for a Python object.\n    "},
    {"getRegisteredTypes", getRegisteredTypes, METH_NOARGS,
     "getRegisteredTypes()\n--\n\n"
     "Returns a list of the currently registered PyType objects.\n\n"
     "    To add a new type, retrieve this list and call unregister() for all\n"
     "    entries.  Then add the new type at a suitable position (possibly\n"
     "    replacing an existing one) and call register() for all entries.\n\n"
     "    This is necessary if the new type interferes with the type check\n"
     "    functions of existing ones (normally only int/float/bool) and must\n"
     "    the tried before other types.  To add a type that is not yet parsable\n"
     "    by the current type check functions, you can simply register() it,\n"
     "    which will append it to the end of the type list.\n    "},
    {nullptr, nullptr, 0, nullptr},
};

// ---- shared with the other units ------------------------------------------------------------------------------------

int setPytypeAttributeTag(PyObject* tag) noexcept {
    // Null or None resets to the default namespace and "pytype". Any other tag is split by
    // api.getNsTag into namespace and local name, and a tag without a namespace is refused with
    // AttributeError.
    NameForms ns, name;
    if (!tag || tag == Py_None) {
        ns.bytes = PyBytes_FromString(KRUX_PYTYPE_NAMESPACE);
        name.bytes = PyBytes_FromString("pytype");
    } else {
        Ref<> split = steal(api.getNsTag(tag));
        if (!split) return -1;
        PyObject* href = PyTuple_GET_ITEM(split.get(), 0);
        if (href == Py_None) {
            PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'decode'");
            return -1;
        }
        ns.bytes = newRef(href);
        name.bytes = newRef(PyTuple_GET_ITEM(split.get(), 1));
    }
    // Ownership passes to Refs right away, so every later failure releases both byte strings. A
    // null from PyBytes_FromString is caught here.
    Ref<> nsBytes = steal(ns.bytes), nameBytes = steal(name.bytes);
    if (!nsBytes || !nameBytes) return -1;
    // Decoding as strict UTF-8 both checks the bytes and yields the str forms. Invalid input fails
    // before any state changes.
    Ref<> nsText = steal(PyUnicode_FromEncodedObject(nsBytes.get(), "utf-8", "strict"));
    Ref<> nameText = steal(PyUnicode_FromEncodedObject(nameBytes.get(), "utf-8", "strict"));
    if (!nsText || !nameText) return -1;
    Ref<> clark = steal(api.namespacedNameFromNsName(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(nsBytes.get())),
                                                     reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(nameBytes.get()))));
    if (!clark) return -1;
    // the old forms go only after the new ones are in place: readers take the C strings at each use
    NameForms oldNs = state.pytypeNs, oldName = state.pytypeAttrName;
    // Each NameForms keeps a str, bytes and a C pointer into that bytes object's buffer. The
    // pointer stays valid as long as the bytes object is held in state.
    state.pytypeNs = NameForms{nsText.release(), nsBytes.release(), nullptr};
    state.pytypeNs.c = PyBytes_AS_STRING(state.pytypeNs.bytes);
    state.pytypeAttrName = NameForms{nameText.release(), nameBytes.release(), nullptr};
    state.pytypeAttrName.c = PyBytes_AS_STRING(state.pytypeAttrName.bytes);
    // The namespaced name is published in the module dict as PYTYPE_ATTRIBUTE. If this fails, the
    // new forms are already in place and -1 is returned.
    int rc = PyDict_SetItemString(state.dict, "PYTYPE_ATTRIBUTE", clark.get());
    for (NameForms* old : {&oldNs, &oldName}) {
        Py_XDECREF(old->text);
        Py_XDECREF(old->bytes);
    }
    return rc;
}

// Keeps only the part of tp_name after the last dot, so "krux.rovevarir.PyType" gives "PyType" and
// "int" stays "int".
PyObject* typeNameOf(PyObject* obj) noexcept {
    const char* name = Py_TYPE(obj)->tp_name;
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    return api.pyunicode(reinterpret_cast<const xmlChar*>(name));
}

PyObject* pyTypeNameOf(PyObject* obj) noexcept {
    // str and bytes both count as "str", so both use that type's registry entry.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return text("str");
    return typeNameOf(obj);
}

// Returns a borrowed reference, or nullptr when no type has that name, with no exception set.
PyObject* registeredType(PyObject* name) noexcept {
    PyObject* found = PyDict_GetItemWithError(state.typesByName, name);
    if (!found && PyErr_Occurred()) PyErr_Clear();  // an unhashable name names no type
    return found;
}

// Built-in checks are called directly, skipping Python call overhead. A Python check fits if it
// returns anything at all. An exception that matches state.typeCheckErrors means "does not fit"
// and is cleared; any other exception is returned as -1.
int runTypeCheck(PyObject* check, PyObject* value) noexcept {
    if (Py_TYPE(check) == &TypeCheckType) {
        int fits = reinterpret_cast<CheckCallable*>(check)->function(value);
        if (fits >= 0) return fits;
    } else if (Ref<> result = steal(PyObject_CallOneArg(check, value))) {
        return 1;
    }
    // A built-in check's -1 also lands here; its TypeError for non-text becomes 0 when that class
    // is in state.typeCheckErrors.
    if (!PyErr_ExceptionMatches(state.typeCheckErrors)) return -1;
    PyErr_Clear();
    return 0;
}

// Returns pytype if the node's text passes its check, None otherwise, and nullptr on error.
// Callers must pass a pytype that has a check: a None check would be called and fail.
PyObject* checkType(xmlNode* node, PyObject* pytype) noexcept {
    if (pytype == Py_None) return newRef(Py_None);
    // keep and check hold both objects while the check runs Python code that might drop their
    // other references.
    Ref<> keep = borrow(pytype);
    Ref<> value = steal(api.textOf(node));
    if (!value) return nullptr;
    Ref<> check = borrow(asPyType(pytype)->typeCheck);
    int fits = runTypeCheck(check.get(), value.get());
    if (fits < 0) return nullptr;
    return newRef(fits ? pytype : Py_None);
}

// The first entry whose check accepts the value wins. For example, "1" fits int before float and
// bool are tried, "1.5" fails int and fits float, and "true" reaches bool. If nothing fits,
// defaultType is returned.
PyObject* guessPyType(PyObject* value, PyObject* defaultType) noexcept {
    if (value == Py_None) return newRef(Py_None);
    // a check may change the order: every entry is held while it runs, and the size read at each step
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(state.typeCheckOrder); ++i) {
        Ref<> entry = borrow(PyList_GET_ITEM(state.typeCheckOrder, i));
        int fits = runTypeCheck(PyTuple_GET_ITEM(entry.get(), 0), value);
        if (fits < 0) return nullptr;
        if (fits) return newRef(PyTuple_GET_ITEM(entry.get(), 1));
    }
    return newRef(defaultType);
}

// None parses as false. Other values give 0 or 1 for the four words, and anything else raises
// ValueError quoting format(s). If that formatting fails, its own exception is left instead.
int parseBool(PyObject* s) noexcept {
    if (s == Py_None) return 0;
    int word = boolWord(s);
    if (word < 0) return -1;
    if (word == 2) {
        Ref<> shown = steal(PyObject_Format(s, nullptr));
        if (shown) PyErr_Format(PyExc_ValueError, msg::kInvalidBoolean, shown.get());
        return -1;
    }
    return word;
}

// Reads the element's text and returns a Python bool, or raises ValueError for a text that is not
// a bool word.
PyObject* boolValueOf(KruxElement* element) noexcept {
    if (assertValidNode(element) < 0) return nullptr;
    Ref<> value = steal(api.textOf(element->node));
    if (!value) return nullptr;
    return parseBoolValue(value.get());
}

// Wraps parseBoolValue as a callable of the value-parser class.
PyObject* newBoolParser() noexcept { return newValueCallable(&ValueParserType, parseBoolValue); }

// Always succeeds with nothing to do.
int readyPyTypes() noexcept { return 0; }

// Builds each built-in type by calling the PyType class, so __init__ validates it like a user
// type. Its schema names are set before registration because registerType reads them then.
int registerPyTypes() noexcept {
    struct Entry {
        const char* name;
        CheckFunction check;
        PyTypeObject* cls;
        ValueFunction stringify;
        std::initializer_list<const char*> schemaTypes;
    };
    // Table order is the check order, since each registration appends. int is tried before float
    // and bool, so "1" and "0" come out as int even though bool also accepts them. long shares
    // int's class and NoneType shares none's; neither has a check.
    const Entry entries[] = {
        {"int", checkInt, &IntElementType, nullptr,
         {"integer", "int", "short", "byte", "unsignedShort", "unsignedByte", "nonPositiveInteger",
          "negativeInteger", "long", "nonNegativeInteger", "unsignedLong", "unsignedInt", "positiveInteger"}},
        {"long", nullptr, &IntElementType, nullptr, {}},
        {"float", checkFloat, &FloatElementType, xmlFloat, {"double", "float"}},
        {"bool", checkBool, &BoolElementType, xmlBool, {"boolean"}},
        {"str", nullptr, &StringElementType, nullptr,
         {"string", "normalizedString", "token", "language", "Name", "NCName", "ID", "IDREF", "ENTITY", "NMTOKEN"}},
        {"NoneType", nullptr, &NoneElementType, nullptr, {}},
        {"none", nullptr, &NoneElementType, nullptr, {}},
    };
    for (const Entry& e : entries) {
        Ref<> name = steal(text(e.name));
        Ref<> check = e.check ? steal(newCheck(e.check)) : none();
        // A missing stringify is passed as None, which __init__ turns into str.
        Ref<> stringify = e.stringify ? steal(newValueCallable(&StringifierType, e.stringify)) : none();
        if (!name || !check || !stringify) return -1;
        Ref<> pytype = steal(PyObject_CallFunctionObjArgs(typeObject(&PyTypeType), name.get(), check.get(),
                                                         typeObject(e.cls), stringify.get(), nullptr));
        if (!pytype) return -1;
        // Empty lists are skipped, because __init__ already set an empty one.
        if (e.schemaTypes.size()) {
            Ref<> names = steal(PyList_New(0));
            if (!names) return -1;
            for (const char* s : e.schemaTypes) {
                Ref<> item = steal(text(s));
                if (!item || PyList_Append(names.get(), item.get()) < 0) return -1;
            }
            if (PyObject_SetAttrString(pytype.get(), "xmlSchemaTypes", names.get()) < 0) return -1;
        }
        // Registered without before/after constraints. Entries without a check go only into the
        // name and schema maps.
        if (registerType(asPyType(pytype.get()), Py_None, Py_None) < 0) return -1;
    }
    return 0;
}

// ---- the classes ----------------------------------------------------------------------------------------------------

PyTypeObject PyTypeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir.PyType",
    .tp_basicsize = sizeof(PyTypeEntry),
    .tp_dealloc = gcDealloc<pytypeClear>,
    .tp_repr = pytypeRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "PyType(name, type_check, type_class, stringify=None)\n--\n\n"
              "User defined type.\n\n"
              "    Named type that contains a type check function, a type class that\n"
              "    inherits from ObjectifiedDataElement and an optional \"stringification\"\n"
              "    function.  The type check must take a string as argument and raise\n"
              "    ValueError or TypeError if it cannot handle the string value.  It may be\n"
              "    None in which case it is not considered for type guessing.  For registered\n"
              "    named types, the 'stringify' function (or unicode() if None) is used to\n"
              "    convert a Python object with type name 'name' to the string representation\n"
              "    stored in the XML tree.\n    ",
    .tp_traverse = pytypeTraverse,
    .tp_clear = pytypeClear,
    .tp_methods = pytypeMethods,
    .tp_getset = pytypeGetSet,
    .tp_init = pytypeInit,
    .tp_new = pytypeNew,
};

// No tp_new is set, so Python code cannot create instances; newCheck builds them. It holds no
// object references, so it needs no GC support.
PyTypeObject TypeCheckType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir._TypeCheck",
    .tp_basicsize = sizeof(CheckCallable),
    .tp_call = checkCall,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A built-in type check: returns None for text of its type, raises ValueError otherwise.",
};

// Instances come from newValueCallable and forward one argument to a C stringifier such as
// xmlFloat or xmlBool.
PyTypeObject StringifierType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir._Stringifier",
    .tp_basicsize = sizeof(ValueCallable),
    .tp_call = valueCall,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A built-in stringifier: the text a value of its type is stored as.",
};

// Same layout and call path as the stringifier class, kept as a separate class so parsers and
// stringifiers can be told apart by type.
PyTypeObject ValueParserType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir._ValueParser",
    .tp_basicsize = sizeof(ValueCallable),
    .tp_call = valueCall,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A built-in value parser: the Python value an element's text stands for.",
};

}  // namespace krux::rovevarir
