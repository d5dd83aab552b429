// Data elements: leaves whose text stands for a Python value. Numbers take part in arithmetic through
// their parsed value, strings concatenate, repeat and format, None and bool elements compare as their
// values. Nothing is cached: every operation reads the node's current text.
#include <type_traits>

#include "core/compat_python.h"
#include "rovevarir/rovevarir.h"

namespace krux::rovevarir {

namespace msg {
// Raised by stringFloat when the node has no text, so float() of a StringElement without text
// raises TypeError instead of parsing anything.
constexpr char kFloatOfNone[] = "float() argument must be a string or a number, not 'NoneType'";
}  // namespace msg

namespace {

// A plain cast with no check. Callers must pass an object laid out as NumberElement. IntElement,
// FloatElement and BoolElement all are, since each declares sizeof(NumberElement) as its size.
NumberElement* asNumber(PyObject* op) noexcept { return reinterpret_cast<NumberElement*>(op); }
// PyObject_TypeCheck accepts subclasses, so IntElement, FloatElement and BoolElement instances
// count as number elements in the dispatch tests below.
bool isNumberElement(PyObject* op) noexcept { return PyObject_TypeCheck(op, &NumberElementType); }
bool isStringElement(PyObject* op) noexcept { return PyObject_TypeCheck(op, &StringElementType); }

using BinaryOp = PyObject* (*)(PyObject*, PyObject*);

// The node's text (None without one), asserting a bound proxy.
PyObject* textOfElement(PyObject* op) noexcept {
    // Returns nullptr, with the error of assertValidNode set, when the proxy has no node; callers
    // test for nullptr before anything else.
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    return api.textOf(self->node);
}

// The node's text, or "" without one.
PyObject* textOrEmpty(PyObject* op) noexcept {
    // A failure (nullptr) is not Py_None, so it is returned as it is and the caller sees the
    // error. Only a real None is swapped for a new empty string, after its reference is released.
    PyObject* value = textOfElement(op);
    if (value != Py_None) return value;
    Py_DECREF(value);
    return PyUnicode_FromStringAndSize("", 0);
}

// The shape of most value slots: Apply on the element's value as ValueOf makes it (a new reference); a
// failure of ValueOf gives the slot's error value (nullptr, or -1 for a hash or a truth value).
template <PyObject* (*ValueOf)(PyObject*) noexcept, auto Apply>
auto onValue(PyObject* op) noexcept -> decltype(Apply(op)) {
    // The Ref owns the value and releases it once Apply returns, so Apply only borrows it.
    // Example: nb_bool on an IntElement whose text is "0" parses 0, PyObject_IsTrue gives 0, and
    // the element is falsy.
    Ref<> value = steal(ValueOf(op));
    if (!value) {
        // The branch is chosen at compile time from Apply's return type. PyObject_Repr and the
        // like return pointers, while PyObject_IsTrue and PyObject_Hash return integers whose
        // error value is -1.
        if constexpr (std::is_pointer_v<decltype(Apply(op))>) return nullptr;
        else return -1;
    }
    return Apply(value.get());
}

// obj.pyval when obj has it, else obj itself.
PyObject* pyvalOrSelf(PyObject* obj) noexcept {
    PyObject* value = nullptr;
    // lookupOptionalAttr gives -1 on error, 0 when the attribute is missing, and 1 with a new
    // reference in value. The missing case returns a new reference to obj, so the result is owned
    // in every branch.
    int found = compat::lookupOptionalAttr(obj, rovevarirNames.pyval, &value);
    if (found < 0) return nullptr;
    return found ? value : newRef(obj);
}

// _richcmpPyvals: both operands by their pyval, the left one first.
PyObject* richcmpPyvals(PyObject* left, PyObject* right, int op) noexcept {
    // If the left operand fails to convert, the right one is never read. Example: an IntElement
    // with text "5" compared with 5: the left gives its pyval 5, the int has no pyval and stays 5,
    // and 5 == 5 is True.
    Ref<> l = steal(pyvalOrSelf(left));
    if (!l) return nullptr;
    Ref<> r = steal(pyvalOrSelf(right));
    if (!r) return nullptr;
    return PyObject_RichCompare(l.get(), r.get(), op);
}

// The text an operand contributes to string concatenation (`_strValueOf`).
PyObject* strValueOf(PyObject* obj) noexcept {
    // Elements give their raw text rather than their pyval, so an IntElement with text "5"
    // contributes "5". None contributes "", and any other object its str().
    if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return newRef(obj);
    if (isElement(obj)) return textOrEmpty(obj);
    if (obj == Py_None) return PyUnicode_FromStringAndSize("", 0);
    return PyObject_Str(obj);
}

// ---- ObjectifiedDataElement ---------------------------------------------------------------------------------

PyObject* dataStr(PyObject* op) noexcept { return textOrEmpty(op); }

// The base class's pyval is the text itself, or None; subclasses replace this getter with their
// own conversion.
PyObject* dataPyval(PyObject* op, void*) noexcept { return textOfElement(op); }

PyObject* dataSetText(PyObject* op, PyObject* s) noexcept {
    KruxElement* self = asElement(op);
    // Nothing is cached, so every later read of pyval or any operator sees the new text.
    if (assertValidNode(self) < 0 || api.setNodeText(self->node, s) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef dataMethods[] = {
    {"_setText", dataSetText, METH_O, "_setText($self, s, /)\n--\n\nFor use in subclasses only. Don't use unless you know what you are\n        doing.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so pyval is read-only.
PyGetSetDef dataGetSet[] = {
    {"pyval", dataPyval, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- NumberElement ----------------------------------------------------------------------------------------------

// The parsed value (`_parseNumber`): the value parser applied to the current text.
PyObject* parseNumber(PyObject* op) noexcept {
    // The text, or None, goes to the parser unchanged: an IntElement without text calls int(None),
    // which raises TypeError.
    Ref<> value = steal(textOfElement(op));
    if (!value) return nullptr;
    // When neither _init nor _setValueParser has stored a parser, Py_None itself is called, and
    // calling it raises TypeError. The Ref holds its own reference to the parser for the length of
    // the call.
    Ref<> parser = borrow(asNumber(op)->valueParser ? asNumber(op)->valueParser : Py_None);
    return PyObject_CallOneArg(parser.get(), value.get());
}

// value(a) op value(b), a converted first.
template <BinaryOp Op>
PyObject* valuesOp(PyObject* a, PyObject* b) noexcept {
    // Both operands go through numericValueOf. A number element on either side is parsed; other
    // objects give their pyval or themselves. A failure on the left skips the right.
    Ref<> left = steal(numericValueOf(a));
    if (!left) return nullptr;
    Ref<> right = steal(numericValueOf(b));
    if (!right) return nullptr;
    return Op(left.get(), right.get());
}

// The number slots: the operation runs when either operand is a number element (or of a type that uses the
// same slot); the forward and the reflected form both convert the left operand first.
template <BinaryOp Op, binaryfunc PyNumberMethods::*Field>
PyObject* numberSlot(PyObject* a, PyObject* b) noexcept {
    // The second test also accepts objects whose type installs this very slot function in the same
    // field without being a NumberElement.
    auto takes = [](PyObject* o) {
        PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
        return isNumberElement(o) || (nb && nb->*Field == &numberSlot<Op, Field>);
    };
    // CPython calls a binary slot with the operands in expression order for both the forward and
    // the reflected try, so a stays on the left. Example: 2 plus an IntElement with text "3":
    // takes(b) holds, the values are 2 and 3, and the result is 5.
    if (takes(a) || takes(b)) return valuesOp<Op>(a, b);
    Py_RETURN_NOTIMPLEMENTED;
}

// The method forms skip the dispatch test, so both operands are always converted. __rX__ swaps
// them so that other is the left operand.
template <BinaryOp Op>
PyObject* forwardMethod(PyObject* self, PyObject* other) noexcept {
    return valuesOp<Op>(self, other);
}

template <BinaryOp Op>
PyObject* reflectedMethod(PyObject* self, PyObject* other) noexcept {
    return valuesOp<Op>(other, self);
}

// Power takes three arguments, so it cannot share numberSlot. The modulo argument, Py_None when
// absent, is passed on without conversion.
PyObject* numberPower(PyObject* a, PyObject* b, PyObject* modulo) noexcept {
    auto takes = [](PyObject* o) {
        PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
        return isNumberElement(o) || (nb && nb->nb_power == &numberPower);
    };
    if (!takes(a) && !takes(b)) Py_RETURN_NOTIMPLEMENTED;
    Ref<> left = steal(numericValueOf(a));
    if (!left) return nullptr;
    Ref<> right = steal(numericValueOf(b));
    if (!right) return nullptr;
    return PyNumber_Power(left.get(), right.get(), modulo);
}

PyObject* numberInt(PyObject* op) noexcept {
    Ref<> value = steal(parseNumber(op));
    if (!value) return nullptr;
    // An exact int is handed over as it is; anything else goes through int(), so a FloatElement
    // with text "2.7" gives 2.
    return PyLong_CheckExact(value.get()) ? value.release() : PyNumber_Long(value.get());
}

PyObject* numberFloat(PyObject* op) noexcept {
    Ref<> value = steal(parseNumber(op));
    if (!value) return nullptr;
    // In the same way, an exact float is returned directly, and an IntElement with text "3" gives
    // 3.0.
    return PyFloat_CheckExact(value.get()) ? value.release() : PyNumber_Float(value.get());
}

// Compares by pyval, which for number elements is the parsed value, so an IntElement with text
// "10" is greater than 9.
PyObject* numberRichcompare(PyObject* op, PyObject* other, int cmp) noexcept { return richcmpPyvals(op, other, cmp); }

PyObject* numberPyval(PyObject* op, void*) noexcept { return parseNumber(op); }

// The function is stored without a callability check, so a bad one only fails at the next parse.
// Py_XSETREF releases the previous parser after the new one is in place.
PyObject* numberSetValueParser(PyObject* op, PyObject* function) noexcept {
    Py_XSETREF(asNumber(op)->valueParser, newRef(function));
    Py_RETURN_NONE;
}

PyObject* numberComplex(PyObject* op, PyObject*) noexcept {
    Ref<> value = steal(parseNumber(op));
    // complex() of the parsed value; text "2" gives (2+0j).
    return value ? PyObject_CallOneArg(typeObject(&PyComplex_Type), value.get()) : nullptr;
}

template <int Base>
PyObject* numberToBase(PyObject* op, PyObject*) noexcept {
    Ref<> value = steal(parseNumber(op));
    // PyNumber_ToBase needs an integer-like value. Text "255" gives '0xff' in base 16 and '0o377'
    // in base 8; a parsed float raises TypeError.
    return value ? PyNumber_ToBase(value.get(), Base) : nullptr;
}

int numberTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    // valueParser is the only reference this type adds, so it is the only extra object visited
    // before the base traversal runs.
    Py_VISIT(asNumber(op)->valueParser);
    return ObjectifiedDataElementType.tp_traverse(op, visit, arg);
}

int numberClear(PyObject* op) noexcept {
    Py_CLEAR(asNumber(op)->valueParser);
    // The base may have no clear slot, so it is called only when present.
    inquiry baseClear = ObjectifiedDataElementType.tp_clear;
    return baseClear ? baseClear(op) : 0;
}

void numberDealloc(PyObject* op) noexcept {
    // The object leaves the collector before valueParser is dropped, so a collection triggered by
    // that release cannot visit a half-destroyed element.
    PyObject_GC_UnTrack(op);
    Py_CLEAR(asNumber(op)->valueParser);
    ObjectifiedDataElementType.tp_dealloc(op);
}

// Binds each operation to its slot field, so numberSlot's dispatch test checks the same field the
// slot is installed in.
#define NUMBER_SLOT(op, field) numberSlot<op, &PyNumberMethods::field>

// The unary slots and nb_bool also convert through numericValueOf. nb_index is not set here; it is
// set only on IntElement.
PyNumberMethods numberAsNumber = {
    .nb_add = NUMBER_SLOT(PyNumber_Add, nb_add),
    .nb_subtract = NUMBER_SLOT(PyNumber_Subtract, nb_subtract),
    .nb_multiply = NUMBER_SLOT(PyNumber_Multiply, nb_multiply),
    .nb_remainder = NUMBER_SLOT(PyNumber_Remainder, nb_remainder),
    .nb_divmod = NUMBER_SLOT(PyNumber_Divmod, nb_divmod),
    .nb_power = numberPower,
    .nb_negative = onValue<numericValueOf, PyNumber_Negative>,
    .nb_positive = onValue<numericValueOf, PyNumber_Positive>,
    .nb_absolute = onValue<numericValueOf, PyNumber_Absolute>,
    .nb_bool = onValue<numericValueOf, PyObject_IsTrue>,
    .nb_invert = onValue<numericValueOf, PyNumber_Invert>,
    .nb_lshift = NUMBER_SLOT(PyNumber_Lshift, nb_lshift),
    .nb_rshift = NUMBER_SLOT(PyNumber_Rshift, nb_rshift),
    .nb_and = NUMBER_SLOT(PyNumber_And, nb_and),
    .nb_xor = NUMBER_SLOT(PyNumber_Xor, nb_xor),
    .nb_or = NUMBER_SLOT(PyNumber_Or, nb_or),
    .nb_int = numberInt,
    .nb_float = numberFloat,
    .nb_floor_divide = NUMBER_SLOT(PyNumber_FloorDivide, nb_floor_divide),
    .nb_true_divide = NUMBER_SLOT(PyNumber_TrueDivide, nb_true_divide),
};

#undef NUMBER_SLOT

// Each use yields the forward and the reflected method of one operation; "div" maps to true
// division, like "truediv".
#define BINARY_METHODS(name, op)                                                                        \
    {"__" name "__", forwardMethod<op>, METH_O, "__" name "__($self, other, /)\n--\n\n"},                   \
    {"__r" name "__", reflectedMethod<op>, METH_O, "__r" name "__($self, other, /)\n--\n\n"}

// __oct__ and __hex__ are reached only by calling them by name, and they return strings rather
// than numbers.
PyMethodDef numberMethods[] = {
    {"_setValueParser", numberSetValueParser, METH_O,
     "_setValueParser($self, function, /)\n--\n\nSet the function that parses the Python value from a string.\n\n"
     "        Do not use this unless you know what you are doing.\n        "},
    {"__complex__", numberComplex, METH_NOARGS, "__complex__(self)\n--\n\n"},
    {"__oct__", numberToBase<8>, METH_NOARGS, "__oct__(self)\n--\n\n"},
    {"__hex__", numberToBase<16>, METH_NOARGS, "__hex__(self)\n--\n\n"},
    BINARY_METHODS("add", PyNumber_Add),
    BINARY_METHODS("sub", PyNumber_Subtract),
    BINARY_METHODS("mul", PyNumber_Multiply),
    BINARY_METHODS("div", PyNumber_TrueDivide),
    BINARY_METHODS("truediv", PyNumber_TrueDivide),
    BINARY_METHODS("floordiv", PyNumber_FloorDivide),
    BINARY_METHODS("mod", PyNumber_Remainder),
    BINARY_METHODS("divmod", PyNumber_Divmod),
    BINARY_METHODS("lshift", PyNumber_Lshift),
    BINARY_METHODS("rshift", PyNumber_Rshift),
    BINARY_METHODS("and", PyNumber_And),
    BINARY_METHODS("or", PyNumber_Or),
    BINARY_METHODS("xor", PyNumber_Xor),
    {nullptr, nullptr, 0, nullptr},
};

#undef BINARY_METHODS

// Each read parses the current text again.
PyGetSetDef numberGetSet[] = {
    {"pyval", numberPyval, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- IntElement and FloatElement -------------------------------------------------------------------------------

PyObject* intInit(PyObject* op, PyObject*) noexcept {
    // int is the parser, so text "42" gives 42 and text "4.2" raises ValueError. Calling _init
    // again replaces the old parser and releases it.
    Py_XSETREF(asNumber(op)->valueParser, newRef(typeObject(&PyLong_Type)));
    Py_RETURN_NONE;
}

PyObject* floatInit(PyObject* op, PyObject*) noexcept {
    // float is the parser, so text "1e3" gives 1000.0.
    Py_XSETREF(asNumber(op)->valueParser, newRef(typeObject(&PyFloat_Type)));
    Py_RETURN_NONE;
}

// Only nb_index is set; the other number slots are filled from NumberElement when the type is
// readied. nb_index parses the text and applies int() to the result, so text "3" lets the element
// serve where an index is required.
PyNumberMethods intAsNumber = {
    .nb_index = onValue<parseNumber, PyNumber_Long>,
};

PyMethodDef intMethods[] = {
    {"_init", intInit, METH_NOARGS, "_init(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef floatMethods[] = {
    {"_init", floatInit, METH_NOARGS, "_init(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- StringElement -------------------------------------------------------------------------------------------

PyObject* stringPyval(PyObject* op, void*) noexcept { return textOrEmpty(op); }

// A StringElement's pyval is its text or "", so an element without text compares equal to "".
PyObject* stringRichcompare(PyObject* op, PyObject* other, int cmp) noexcept { return richcmpPyvals(op, other, cmp); }

int stringBool(PyObject* op) noexcept {
    Ref<> value = steal(textOfElement(op));
    if (!value) return -1;
    // Empty text and missing text are both false; any non-empty text, even "0" or "false", is
    // true.
    return value.get() != Py_None && PyUnicode_GET_LENGTH(value.get()) > 0;
}

PyObject* stringFloat(PyObject* op) noexcept {
    Ref<> value = steal(textOfElement(op));
    if (!value) return nullptr;
    if (value.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, msg::kFloatOfNone);
        return nullptr;
    }
    // float() parses the text itself, so " 1.5 " gives 1.5 and "abc" raises ValueError.
    return PyNumber_Float(value.get());
}

PyObject* stringComplex(PyObject* op, PyObject*) noexcept {
    Ref<> value = steal(textOfElement(op));
    // Without text, complex(None) is called, which raises TypeError.
    return value ? PyObject_CallOneArg(typeObject(&PyComplex_Type), value.get()) : nullptr;
}

PyObject* stringStrlen(PyObject* op, PyObject*) noexcept {
    Ref<> value = steal(textOfElement(op));
    if (!value) return nullptr;
    // Counts the code points of the text; no text gives 0.
    return PyLong_FromSsize_t(value.get() == Py_None ? 0 : PyUnicode_GET_LENGTH(value.get()));
}

// __add__: self's text, then other's; __radd__: other's text, then self's (self converted first).
PyObject* stringAdd(PyObject* self, PyObject* other) noexcept {
    // Example: a StringElement with text "ab" plus 3 gives "ab" + str(3), which is "ab3". The
    // addition itself is a plain PyNumber_Add of the two converted values.
    Ref<> left = steal(strValueOf(self));
    if (!left) return nullptr;
    Ref<> right = steal(strValueOf(other));
    return right ? PyNumber_Add(left.get(), right.get()) : nullptr;
}

PyObject* stringRadd(PyObject* self, PyObject* other) noexcept {
    // self is converted first even though its text goes on the right: 3 plus an element with text
    // "ab" gives "3ab".
    Ref<> mine = steal(strValueOf(self));
    if (!mine) return nullptr;
    Ref<> theirs = steal(strValueOf(other));
    return theirs ? PyNumber_Add(theirs.get(), mine.get()) : nullptr;
}

PyObject* stringMul(PyObject* self, PyObject* other) noexcept {
    // Either operand may be the element, because stringMulSlot also calls this when only the right
    // one is. The count goes through numericValueOf, so an IntElement with text "2" repeats "ab"
    // into "abab".
    if (isStringElement(self)) {
        Ref<> value = steal(textOrEmpty(self));
        if (!value) return nullptr;
        Ref<> count = steal(numericValueOf(other));
        return count ? PyNumber_Multiply(value.get(), count.get()) : nullptr;
    }
    if (isStringElement(other)) {
        Ref<> count = steal(numericValueOf(self));
        if (!count) return nullptr;
        Ref<> value = steal(textOrEmpty(other));
        return value ? PyNumber_Multiply(count.get(), value.get()) : nullptr;
    }
    // Reached when neither operand is a StringElement, as for a type that only shares the slot.
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject* stringRmul(PyObject* self, PyObject* other) noexcept {
    // other is converted first and placed first: 2 times an element with text "ab" gives "abab".
    Ref<> count = steal(numericValueOf(other));
    if (!count) return nullptr;
    Ref<> value = steal(textOrEmpty(self));
    return value ? PyNumber_Multiply(count.get(), value.get()) : nullptr;
}

PyObject* stringMod(PyObject* self, PyObject* other) noexcept {
    // The element's text, or "" when it has none, is the format string, and other is passed
    // unchanged: text "%d items" with 3 gives "3 items".
    Ref<> format = steal(strValueOf(self));
    return format ? PyNumber_Remainder(format.get(), other) : nullptr;
}

// The string slots dispatch as the number slots do, with StringElement in place of NumberElement.
template <binaryfunc PyNumberMethods::*Field, binaryfunc Slot>
bool stringTakes(PyObject* o) noexcept {
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    // Same test as numberSlot's. The slot function is passed in because each string slot names
    // itself.
    return isStringElement(o) || (nb && nb->*Field == Slot);
}

PyObject* stringAddSlot(PyObject* a, PyObject* b) noexcept;
PyObject* stringAddSlot(PyObject* a, PyObject* b) noexcept {
    // A left operand that qualifies gets the forward form; otherwise the right one gets the
    // reflected form, with the operands swapped back. Example: "x" plus an element with text "y":
    // str has no nb_add, so this slot runs with a = "x" and yields "xy".
    if (stringTakes<&PyNumberMethods::nb_add, stringAddSlot>(a)) return stringAdd(a, b);
    if (stringTakes<&PyNumberMethods::nb_add, stringAddSlot>(b)) return stringRadd(b, a);
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject* stringMulSlot(PyObject* a, PyObject* b) noexcept;
PyObject* stringMulSlot(PyObject* a, PyObject* b) noexcept {
    if (stringTakes<&PyNumberMethods::nb_multiply, stringMulSlot>(a)) {
        PyObject* result = stringMul(a, b);
        // NotImplemented from stringMul means neither operand is a StringElement. Its reference is
        // dropped, and the right operand is tried before giving up.
        if (result != Py_NotImplemented) return result;
        Py_DECREF(result);
    }
    if (stringTakes<&PyNumberMethods::nb_multiply, stringMulSlot>(b)) return stringRmul(b, a);
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject* stringModSlot(PyObject* a, PyObject* b) noexcept;
PyObject* stringModSlot(PyObject* a, PyObject* b) noexcept {
    if (stringTakes<&PyNumberMethods::nb_remainder, stringModSlot>(a)) return stringMod(a, b);
    Py_RETURN_NOTIMPLEMENTED;  // no reflected form: the base classes have no remainder
}

// nb_int applies int() to the raw text, so "12" gives 12, and an element without text raises
// TypeError from int(None).
PyNumberMethods stringAsNumber = {
    .nb_add = stringAddSlot,
    .nb_multiply = stringMulSlot,
    .nb_remainder = stringModSlot,
    .nb_bool = stringBool,
    .nb_int = onValue<textOfElement, PyNumber_Long>,
    .nb_float = stringFloat,
};

// These methods skip the slots' dispatch test, so calling __add__ directly always concatenates.
PyMethodDef stringMethods[] = {
    {"strlen", stringStrlen, METH_NOARGS, "strlen(self)\n--\n\n"},
    {"__add__", stringAdd, METH_O, "__add__($self, other, /)\n--\n\n"},
    {"__radd__", stringRadd, METH_O, "__radd__($self, other, /)\n--\n\n"},
    {"__mul__", stringMul, METH_O, "__mul__($self, other, /)\n--\n\n"},
    {"__rmul__", stringRmul, METH_O, "__rmul__($self, other, /)\n--\n\n"},
    {"__mod__", stringMod, METH_O, "__mod__($self, other, /)\n--\n\n"},
    {"__complex__", stringComplex, METH_NOARGS, "__complex__(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stringGetSet[] = {
    {"pyval", stringPyval, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- NoneElement -------------------------------------------------------------------------------------------------

PyObject* noneStr(PyObject*) noexcept { return text("None"); }
// Hashes as None does, matching noneRichcompare's equality with None, so a NoneElement and None
// collide in a dict and compare equal there.
Py_hash_t noneHash(PyObject*) noexcept { return PyObject_Hash(Py_None); }
// Always false, whatever the node's text.
int noneBool(PyObject*) noexcept { return 0; }
PyObject* nonePyval(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* noneRichcompare(PyObject*, PyObject* other, int cmp) noexcept {
    // The node's text is ignored. Two NoneElements compare equal: None's own comparison returns
    // NotImplemented for another object, so the reflected call on the second element compares None
    // with None.
    return PyObject_RichCompare(Py_None, other, cmp);
}

PyNumberMethods noneAsNumber = {
    .nb_bool = noneBool,
};

PyGetSetDef noneGetSet[] = {
    {"pyval", nonePyval, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- BoolElement ---------------------------------------------------------------------------------------------------

PyObject* boolOf(PyObject* op) noexcept { return boolValueOf(asElement(op)); }

// Both sides are compared by pyval, so a BoolElement whose pyval is True equals True and also 1.
PyObject* boolRichcompare(PyObject* op, PyObject* other, int cmp) noexcept { return richcmpPyvals(op, other, cmp); }

int boolBool(PyObject* op) noexcept {
    // Only an exact Py_True counts as true. Any other successful value gives 0, and a failure
    // gives -1.
    Ref<> value = steal(boolOf(op));
    return value ? value.get() == Py_True : -1;
}

PyObject* boolInt(PyObject* op) noexcept {
    // The values 0 and 1 come from boolBool; its error value -1 becomes nullptr.
    int truth = boolBool(op);
    return truth < 0 ? nullptr : PyLong_FromLong(truth);
}

PyObject* boolFloat(PyObject* op) noexcept {
    int truth = boolBool(op);
    return truth < 0 ? nullptr : PyFloat_FromDouble(truth);
}

PyObject* boolPyval(PyObject* op, void*) noexcept { return boolOf(op); }

PyObject* boolInit(PyObject* op, PyObject*) noexcept {
    // newBoolParser returns a new reference, which Py_XSETREF takes over without another incref.
    // Slots inherited from NumberElement and IntElement, such as nb_add and nb_index, still go
    // through parseNumber and so use this parser. The slots set here use boolValueOf instead.
    PyObject* parser = newBoolParser();
    if (!parser) return nullptr;
    Py_XSETREF(asNumber(op)->valueParser, parser);
    Py_RETURN_NONE;
}

// nb_int and nb_float give 0/1 and 0.0/1.0 from the truth value rather than parsing the text as a
// number.
PyNumberMethods boolAsNumber = {
    .nb_bool = boolBool,
    .nb_int = boolInt,
    .nb_float = boolFloat,
};

PyMethodDef boolMethods[] = {
    {"_init", boolInit, METH_NOARGS, "_init(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef boolGetSet[] = {
    {"pyval", boolPyval, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Collector support is inherited from _Element; NumberElement adds its own traversal for the value parser.
constexpr unsigned long kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;

}  // namespace

PyObject* numericValueOf(PyObject* obj) noexcept {
    // Number elements are parsed directly, without an attribute lookup; every other object gives
    // its pyval or itself. So an IntElement with text "2" plus a StringElement with text "3"
    // computes 2 + "3" and raises TypeError.
    if (isNumberElement(obj)) return parseNumber(obj);
    return pyvalOrSelf(obj);
}

int readyDataElements() noexcept {
    // Fills rovevarirNames, whose pyval name pyvalOrSelf reads, so this must succeed before any
    // comparison or arithmetic on these elements runs.
    return rovevarirNames.fill();
}

// repr and str both give the raw text, so repr shows no quotes.
PyTypeObject ObjectifiedDataElementType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir.ObjectifiedDataElement",
    .tp_basicsize = sizeof(KruxElement),
    .tp_repr = dataStr,
    .tp_str = dataStr,
    .tp_flags = kFlags,
    .tp_doc = "This is the base class for all data type Elements.  Subclasses should\n"
              "    override the 'pyval' property and possibly the __str__ method.\n    ",
    .tp_methods = dataMethods,
    .tp_getset = dataGetSet,
    .tp_base = &ObjectifiedElementType,
};

// repr, str and hash use the parsed value, so an IntElement with text "05" prints 5 and hashes
// like 5, in line with comparing equal to 5. The GC flag is added because the type owns
// valueParser.
PyTypeObject NumberElementType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir.NumberElement",
    .tp_basicsize = sizeof(NumberElement),
    .tp_dealloc = numberDealloc,
    .tp_repr = onValue<parseNumber, PyObject_Repr>,
    .tp_as_number = &numberAsNumber,
    .tp_hash = onValue<parseNumber, PyObject_Hash>,
    .tp_str = onValue<parseNumber, PyObject_Str>,
    .tp_flags = kFlags | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "NumberElement(*args, **kwargs)\n--\n\n",
    .tp_traverse = numberTraverse,
    .tp_clear = numberClear,
    .tp_richcompare = numberRichcompare,
    .tp_methods = numberMethods,
    .tp_getset = numberGetSet,
    .tp_base = &ObjectifiedDataElementType,
};

// Shares NumberElement's layout, deallocation and collector slots; only _init and nb_index are its
// own.
PyTypeObject IntElementType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir.IntElement",
    .tp_basicsize = sizeof(NumberElement),
    .tp_as_number = &intAsNumber,
    .tp_flags = kFlags,
    .tp_doc = "IntElement(*args, **kwargs)\n--\n\n",
    .tp_methods = intMethods,
    .tp_base = &NumberElementType,
};

// Adds only _init; every number slot, conversions and arithmetic alike, comes from NumberElement.
PyTypeObject FloatElementType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir.FloatElement",
    .tp_basicsize = sizeof(NumberElement),
    .tp_flags = kFlags,
    .tp_doc = "FloatElement(*args, **kwargs)\n--\n\n",
    .tp_methods = floatMethods,
    .tp_base = &NumberElementType,
};

// repr is the repr of the text, so text ab shows as 'ab'. With no tp_str here, str() uses the
// inherited dataStr and gives the bare text. Hashing the text keeps the hash consistent with
// equality to that str.
PyTypeObject StringElementType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir.StringElement",
    .tp_basicsize = sizeof(KruxElement),
    .tp_repr = onValue<textOrEmpty, PyObject_Repr>,
    .tp_as_number = &stringAsNumber,
    .tp_hash = onValue<textOrEmpty, PyObject_Hash>,
    .tp_flags = kFlags,
    .tp_doc = "String data class.\n\n"
              "    Note that this class does *not* support the sequence protocol of strings:\n"
              "    len(), iter(), str_attr[0], str_attr[0:1], etc. are *not* supported.\n"
              "    Instead, use the .text attribute to get a 'real' string.\n    ",
    .tp_richcompare = stringRichcompare,
    .tp_methods = stringMethods,
    .tp_getset = stringGetSet,
    .tp_base = &ObjectifiedDataElementType,
};

// str and repr are always "None", whatever text the node holds.
PyTypeObject NoneElementType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir.NoneElement",
    .tp_basicsize = sizeof(KruxElement),
    .tp_repr = noneStr,
    .tp_as_number = &noneAsNumber,
    .tp_hash = noneHash,
    .tp_str = noneStr,
    .tp_flags = kFlags,
    .tp_doc = "NoneElement(*args, **kwargs)\n--\n\n",
    .tp_richcompare = noneRichcompare,
    .tp_getset = noneGetSet,
    .tp_base = &ObjectifiedDataElementType,
};

// Sized as NumberElement because IntElement is its base and boolInit stores a parser in
// valueParser. repr, str and hash follow boolValueOf's result.
PyTypeObject BoolElementType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir.BoolElement",
    .tp_basicsize = sizeof(NumberElement),
    .tp_repr = onValue<boolOf, PyObject_Repr>,
    .tp_as_number = &boolAsNumber,
    .tp_hash = onValue<boolOf, PyObject_Hash>,
    .tp_str = onValue<boolOf, PyObject_Str>,
    .tp_flags = kFlags,
    .tp_doc = "Boolean type base on string values: 'true' or 'false'.\n\n"
              "    Note that this inherits from IntElement to mimic the behaviour of\n"
              "    Python's bool type.\n    ",
    .tp_richcompare = boolRichcompare,
    .tp_methods = boolMethods,
    .tp_getset = boolGetSet,
    .tp_base = &IntElementType,
};

}  // namespace krux::rovevarir
