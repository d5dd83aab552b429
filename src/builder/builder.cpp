// krux.builder: ElementMaker, a callable element factory whose children are added by handlers chosen
// from a per-maker map of Python types, and E, a maker with all defaults.
#include <Python.h>
#include <structmember.h>

#include "core/args.h"
#include "core/compat_python.h"
#include "core/ref.h"
#include "core/slots.h"
#include "core/sibling_module.h"

namespace krux::builder {

namespace msg {
// Filled with the expected type's name and the actual type's name, as startUp does when QName is
// neither None nor a type.
constexpr char kExpectedType[] = "Expected %s, got %.200s";
constexpr char kBadArgumentType[] = "bad argument type: %s(%R)";
constexpr char kCdataAfterText[] = "Can't add a CDATA section. Element already has some text: %R";
}  // namespace msg

namespace {

// ---- module state, set once at import ----------------------------------------------------------------

struct BuilderState {
    sibling::ModuleClaim claim;         // the module object and interpreter that imported us
    PyObject* module = nullptr;         // borrowed: the module, for looking names up in its globals at each use
    PyObject* arbo = nullptr;           // strong: the main module krux.arbo (capsule "AR")
    PyObject* partial = nullptr;        // strong: functools.partial (capsule "partial")
    PyTypeObject* qnameType = nullptr;  // strong: krux.arbo.QName, or nullptr for None (capsule "_QName")
    int assertions = 1;                 // __debug__ at import
    sibling::ElementAccess elements;    // the main module's children and text, which every element class shares
} builderState;

// A module global by name (new reference), looked up at each use so that rebinding it takes effect.
PyObject* moduleGlobal(const char* name) noexcept { return PyObject_GetAttrString(builderState.module, name); }

PyObject* text(const char* s) noexcept { return PyUnicode_FromString(s); }

// ---- the default handlers ------------------------------------------------------------------------------

// Appends item to the element's text, or to its last child's tail when it has children. Children and text
// are the main module's: an objectified element indexes its same-tag siblings and refuses text writes.
PyObject* addText(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"elem", "item"};
    PyObject* v[2] = {};
    if (parseArguments(signature("add_text", names, 2, 2), args, nargs, kwnames, v) < 0) return nullptr;
    Ref<> target = borrow(v[0]);
    auto field = sibling::ElementAccess::kTail;
    // Text goes to the tail of the last child. IndexError means the element has no children, so
    // the element's own text is used instead; any other error is passed on.
    Ref<> last = steal(builderState.elements.child(v[0], -1));
    if (last) {
        target = std::move(last);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) return nullptr;
        PyErr_Clear();
        field = sibling::ElementAccess::kText;
    }
    Ref<> current = steal(builderState.elements.get(target.get(), field));
    if (!current) return nullptr;
    int truth = PyObject_IsTrue(current.get());
    if (truth < 0) return nullptr;
    // A falsy current value, such as None or an empty string, is replaced by an empty string so
    // that the addition below works; e.g. a tail of None plus " text." gives " text.", and "Some "
    // plus "more" gives "Some more".
    if (!truth && !(current = steal(text("")))) return nullptr;
    Ref<> joined = steal(PyNumber_Add(current.get(), v[1]));
    if (!joined || builderState.elements.set(target.get(), field, joined.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Makes a CDATA section the element's text; refused when the element already has text.
PyObject* addCdata(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"elem", "cdata"};
    PyObject* v[2] = {};
    if (parseArguments(signature("add_cdata", names, 2, 2), args, nargs, kwnames, v) < 0) return nullptr;
    Ref<> current = steal(builderState.elements.get(v[0], sibling::ElementAccess::kText));
    if (!current) return nullptr;
    int truth = PyObject_IsTrue(current.get());
    if (truth < 0) return nullptr;
    // Any truthy text refuses the CDATA with ValueError; None or an empty string lets the CDATA
    // object become the text as it is.
    if (truth) {
        PyErr_Format(PyExc_ValueError, msg::kCdataAfterText, current.get());
        return nullptr;
    }
    if (builderState.elements.set(v[0], sibling::ElementAccess::kText, v[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Sets the item's pairs as attributes; values that are not text go through the type map (self).
PyObject* addDict(PyObject* typemap, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"elem", "item"};
    PyObject* v[2] = {};
    if (parseArguments(signature("add_dict", names, 2, 2), args, nargs, kwnames, v) < 0) return nullptr;
    Ref<> attrib = steal(PyObject_GetAttrString(v[0], "attrib"));
    if (!attrib) return nullptr;
    Ref<> it = steal(compat::iterItems(v[1]));
    if (!it) return nullptr;
    // Read from the module's globals on each call, so rebinding basestring changes which values
    // count as text and skip the type map.
    Ref<> textType = steal(moduleGlobal("basestring"));
    if (!textType) return nullptr;
    // PyIter_Next returns nullptr both at the end and on error; the check after the loop tells the
    // two apart.
    while (Ref<> pair = steal(PyIter_Next(it.get()))) {
        Ref<> seq = steal(PySequence_Fast(pair.get(), "items() must yield pairs"));
        if (!seq) return nullptr;
        if (PySequence_Fast_GET_SIZE(seq.get()) != 2) {
            PyErr_Format(PyExc_ValueError, "expected a pair, got %zd items", PySequence_Fast_GET_SIZE(seq.get()));
            return nullptr;
        }
        PyObject* key = PySequence_Fast_GET_ITEM(seq.get(), 0);
        Ref<> value = borrow(PySequence_Fast_GET_ITEM(seq.get(), 1));
        int isText = PyObject_IsInstance(value.get(), textType.get());
        if (isText < 0) return nullptr;
        if (!isText) {
            // Only the value's exact type is looked up here, with no MRO walk; a type missing from
            // the map raises KeyError.
            Ref<> handler = steal(PyObject_GetItem(typemap, reinterpret_cast<PyObject*>(Py_TYPE(value.get()))));
            if (!handler) return nullptr;
            // The handler gets None in place of an element, and its return value becomes the
            // attribute value; e.g. with typemap {int: lambda elem, value: str(value)}, the item
            // {"n": 3} sets n to "3".
            PyObject* hargs[2] = {Py_None, value.get()};
            value = steal(PyObject_Vectorcall(handler.get(), hargs, 2, nullptr));
            if (!value) return nullptr;
        }
        if (PyObject_SetItem(attrib.get(), key, value.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef addTextDef = {"add_text", asCFunction(addText),
                          METH_FASTCALL | METH_KEYWORDS, "add_text(elem, item)\n--\n\n"};
PyMethodDef addCdataDef = {"add_cdata", asCFunction(addCdata),
                           METH_FASTCALL | METH_KEYWORDS, "add_cdata(elem, cdata)\n--\n\n"};
// Its self is the maker's type map, bound in makerInit, which is how addDict receives the map as
// its first parameter.
PyMethodDef addDictDef = {"add_dict", asCFunction(addDict),
                          METH_FASTCALL | METH_KEYWORDS, "add_dict(elem, item)\n--\n\n"};

// ---- ElementMaker ----------------------------------------------------------------------------------

struct KruxElementMaker {
    PyObject_HEAD
    PyObject* _nsmap;        // strong: dict copy, or nullptr/None
    PyObject* _typemap;      // strong: dict of type -> handler
    PyObject* _namespace;    // strong: "{uri}" text, or nullptr/None
    PyObject* _makeelement;  // strong: element constructor
};

KruxElementMaker* asMaker(PyObject* op) noexcept { return reinterpret_cast<KruxElementMaker*>(op); }

// A field for use: None where unset.
PyObject* field(PyObject* value) noexcept { return value ? value : Py_None; }

int makerInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"typemap", "namespace", "nsmap", "makeelement"};
    PyObject* v[4] = {Py_None, Py_None, Py_None, Py_None};
    if (parseTupleArguments(signature("ElementMaker", kwlist, 4, 0), args, kwargs, v) < 0) return -1;
    PyObject *typemap = v[0], *ns = v[1], *nsmap = v[2], *makeelement = v[3];
    KruxElementMaker* self = asMaker(op);
    // each field is set as soon as its step succeeds: a later failure leaves the earlier ones
    if (ns != Py_None) {
        Ref<> open = steal(text("{"));
        Ref<> close = steal(text("}"));
        if (!open || !close) return -1;
        Ref<> left = steal(PyNumber_Add(open.get(), ns));
        if (!left) return -1;
        Py_XSETREF(self->_namespace, PyNumber_Add(left.get(), close.get()));
        if (!self->_namespace) return -1;
    } else {
        Py_XSETREF(self->_namespace, newRef(Py_None));
    }
    // A falsy nsmap, such as an empty dict, is stored as None; otherwise its pairs are copied into
    // a new dict, so later changes to the caller's mapping do not reach the maker.
    int hasMap = PyObject_IsTrue(nsmap);
    if (hasMap < 0) return -1;
    if (hasMap) {
        Py_XSETREF(self->_nsmap, PyDict_New());
        if (!self->_nsmap || PyDict_Update(self->_nsmap, nsmap) < 0) return -1;
    } else {
        Py_XSETREF(self->_nsmap, newRef(Py_None));
    }
    Ref<> maker = borrow(makeelement);
    // The callable check only runs when __debug__ was true at import, and it raises a bare
    // AssertionError.
    if (builderState.assertions && makeelement != Py_None && !PyCallable_Check(makeelement)) {
        PyErr_SetNone(PyExc_AssertionError);
        return -1;
    }
    if (makeelement == Py_None && !(maker = steal(PyObject_GetAttrString(builderState.arbo, "Element")))) return -1;
    Py_XSETREF(self->_makeelement, maker.release());
    // The caller's typemap is copied into a new dict; the defaults below are added only for keys
    // it lacks, so handlers the caller gives for str, CDATA or dict win.
    int hasTypemap = PyObject_IsTrue(typemap);
    if (hasTypemap < 0) return -1;
    Ref<> map = steal(PyDict_New());
    if (!map || (hasTypemap && PyDict_Update(map.get(), typemap) < 0)) return -1;
    Ref<> textHandler = steal(PyCFunction_NewEx(&addTextDef, nullptr, builderState.module));
    Ref<> cdataHandler = steal(PyCFunction_NewEx(&addCdataDef, nullptr, builderState.module));
    if (!textHandler || !cdataHandler) return -1;
    Ref<> cdataType = steal(PyObject_GetAttrString(builderState.arbo, "CDATA"));
    if (!cdataType) return -1;
    auto setDefault = [&](PyObject* key, PyObject* handler) -> int {
        int present = PyDict_Contains(map.get(), key);
        if (present != 0) return present < 0 ? -1 : 0;
        return PyDict_SetItem(map.get(), key, handler);
    };
    // The key is exactly str; str subclasses reach this handler only through the MRO walk in
    // addChild.
    if (setDefault(reinterpret_cast<PyObject*>(&PyUnicode_Type), textHandler.get()) < 0) return -1;
    if (setDefault(cdataType.get(), cdataHandler.get()) < 0) return -1;
    // The dict handler is bound to the map it is then stored in, so map and handler refer to each
    // other; the map goes into _typemap only after all defaults succeed.
    Ref<> dictHandler = steal(PyCFunction_NewEx(&addDictDef, map.get(), builderState.module));
    if (!dictHandler || setDefault(reinterpret_cast<PyObject*>(&PyDict_Type), dictHandler.get()) < 0) return -1;
    Py_XSETREF(self->_typemap, map.release());
    return 0;
}

// The tag with the maker's namespace in front, unless it carries its own (new reference).
PyObject* qualifiedTag(KruxElementMaker* self, PyObject* tag) noexcept {
    // A QName tag gives its text attribute and is never prefixed with the maker's namespace; this
    // check is skipped when the main module's QName was None.
    if (!PyUnicode_Check(tag) && builderState.qnameType) {
        int isQName = PyObject_IsInstance(tag, reinterpret_cast<PyObject*>(builderState.qnameType));
        if (isQName < 0) return nullptr;
        if (isQName) return PyObject_GetAttrString(tag, "text");
    }
    if (!self->_namespace || self->_namespace == Py_None) return newRef(tag);
    // An empty tag fails here with the sequence's IndexError. A tag starting with an opening brace
    // already names its namespace: with namespace "{urn:notes}", "note" becomes "{urn:notes}note"
    // while "{urn:x}a" stays as it is.
    Ref<> first = steal(PySequence_GetItem(tag, 0));
    if (!first) return nullptr;
    Ref<> brace = steal(text("{"));
    if (!brace) return nullptr;
    int braced = PyObject_RichCompareBool(first.get(), brace.get(), Py_EQ);
    if (braced < 0) return nullptr;
    if (braced) return newRef(tag);
    return PyNumber_Add(self->_namespace, tag);
}

// The handler for the child's exact type, or a borrowed nullptr without error when none.
PyObject* exactHandler(PyObject* typemap, PyObject* obj) noexcept {
    return PyDict_GetItemWithError(typemap, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
}

int raiseBadArgument(PyObject* child) noexcept {
    PyErr_Format(PyExc_TypeError, msg::kBadArgumentType, Py_TYPE(child)->tp_name, child);
    return -1;
}

// Adds one child through the type map (or append for elements); 0 or -1.
int addChild(PyObject* element, PyObject* typemap, PyObject* child) noexcept {
    Ref<> item = borrow(child);
    // Any object whose type is callable is called with no arguments and its result is added
    // instead; e.g. a child E.br, a partial of the maker, becomes the element E("br").
    if (Py_TYPE(child)->tp_call && !(item = steal(PyObject_CallNoArgs(child)))) return -1;
    Ref<> handler = borrow(exactHandler(typemap, item.get()));
    if (!handler && PyErr_Occurred()) return -1;
    if (!handler) {
        // Elements have no entry of their own in the map and are appended with the element's
        // append method; iselement is looked up on the main module at each call.
        Ref<> iselement = steal(PyObject_GetAttrString(builderState.arbo, "iselement"));
        if (!iselement) return -1;
        Ref<> is = steal(PyObject_CallOneArg(iselement.get(), item.get()));
        if (!is) return -1;
        int truth = PyObject_IsTrue(is.get());
        if (truth < 0) return -1;
        if (truth) {
            Ref<> done = steal(PyObject_CallMethod(element, "append", "O", item.get()));
            return done ? 0 : -1;
        }
        // Otherwise the type's MRO is searched in order and the first type present in the map
        // wins; e.g. with an int handler, True goes through (bool, int, object) and uses the int
        // handler. No match raises TypeError.
        PyObject* mro = Py_TYPE(item.get())->tp_mro;
        for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro) && !handler; ++i) {
            handler = borrow(PyDict_GetItemWithError(typemap, PyTuple_GET_ITEM(mro, i)));
            if (!handler && PyErr_Occurred()) return -1;
        }
        if (!handler) return raiseBadArgument(item.get());
    }
    PyObject* hargs[2] = {element, item.get()};
    Ref<> result = steal(PyObject_Vectorcall(handler.get(), hargs, 2, nullptr));
    if (!result) return -1;
    int truth = PyObject_IsTrue(result.get());
    // A falsy result, such as None, ends the work; an error from the truth test returns -1.
    if (truth <= 0) return truth;
    // a true result is added once more, by the handler of its exact type only
    Ref<> next = borrow(exactHandler(typemap, result.get()));
    // E.g. the int handler's "3" goes to the str handler. A result with no exact-type handler
    // raises TypeError; neither element append nor an MRO walk is tried.
    if (!next) return PyErr_Occurred() ? -1 : raiseBadArgument(result.get());
    PyObject* nargs[2] = {element, result.get()};
    Ref<> ignored = steal(PyObject_Vectorcall(next.get(), nargs, 2, nullptr));
    return ignored ? 0 : -1;
}

// Strings of one ElementMaker call that the default text handler adds, kept back to be added in one call.
class PendingText {
public:
    // Takes child when it is a str that the default text handler adds: 1 kept, 0 not, -1 error.
    int hold(PyObject* typemap, PyObject* child) noexcept {
        // Only exact str objects are held; subclasses go through addChild one at a time.
        if (!PyUnicode_CheckExact(child)) return 0;
        PyObject* handler = exactHandler(typemap, child);
        if (!handler) return PyErr_Occurred() ? -1 : 0;
        // Held only when the map's str handler is the built-in add_text, whose single call with
        // joined text gives the same result as one call per string; any other handler sees each
        // string separately.
        if (!isDefaultTextHandler(handler)) return 0;
        if (!parts_ && !(parts_ = steal(PyList_New(0)))) return -1;
        // The handler is taken from the first string held; the map is fixed for the whole call, so
        // later strings find the same one.
        if (!handler_) handler_ = borrow(handler);
        return PyList_Append(parts_.get(), child) < 0 ? -1 : 1;
    }
    // Whether the strings held may wait past child: it is the element's last child, appended again as it is
    // (its tail, which the strings go to, moves with it), by the element class's own append.
    bool staysBehind(PyObject* element, PyObject* typemap, PyObject* child) noexcept {
        // Waiting is allowed only when something is held, the element is exactly the main module's
        // element type and the child is not callable.
        if (!parts_ || Py_TYPE(element) != builderState.elements.type || Py_TYPE(child)->tp_call) return false;
        PyObject* handler = exactHandler(typemap, child);
        // A child with its own handler, or a failed lookup, forces a flush; the lookup error is
        // cleared and the flush goes ahead.
        if (handler || PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        // E.g. with p of that type in E.p(b, "x", b, "y"): b is appended, "x" is held, b is
        // already the last child so nothing is flushed and it is appended again with its tail, "y"
        // is held, and the final flush sets b's tail to "xy". With no last child the error is
        // cleared and the answer is false.
        Ref<> last = steal(builderState.elements.child(element, -1));
        if (!last) PyErr_Clear();
        return last.get() == child;
    }
    // Adds the strings held, joined; 0 or -1.
    int flush(PyObject* element) noexcept {
        if (!parts_) return 0;
        // Both Refs are moved out first, so the object is empty again even if adding fails. A
        // single string is passed as it is; several are joined with an empty separator, e.g.
        // ["Some ", "bold"] gives "Some bold".
        Ref<> parts = std::move(parts_);
        Ref<> handler = std::move(handler_);
        Ref<> joined = borrow(PyList_GET_ITEM(parts.get(), 0));
        if (PyList_GET_SIZE(parts.get()) > 1) {
            Ref<> empty = steal(PyUnicode_FromStringAndSize("", 0));
            if (!empty || !(joined = steal(PyUnicode_Join(empty.get(), parts.get())))) return -1;
        }
        PyObject* hargs[2] = {element, joined.get()};
        Ref<> ignored = steal(PyObject_Vectorcall(handler.get(), hargs, 2, nullptr));
        return ignored ? 0 : -1;
    }

private:
    static bool isDefaultTextHandler(PyObject* handler) noexcept {
        // Recognised by its method definition, so an add_text function created by any maker
        // counts.
        return PyCFunction_Check(handler) && reinterpret_cast<PyCFunctionObject*>(handler)->m_ml == &addTextDef;
    }

    Ref<> parts_;    // list of the strings held, or nullptr
    Ref<> handler_;  // strong: the default text handler that adds them
};

PyObject* makerCall(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    KruxElementMaker* self = asMaker(op);
    // (tag, *children, **attributes)
    static const char* const names[] = {"tag"};
    PyObject* tagArg = nullptr;
    Ref<> attrib;
    if (parseTupleArguments(signature("ElementMaker", names, 1, 1, 0, true), args, kwargs, &tagArg, &attrib) < 0)
        return nullptr;
    // When parsing leaves attrib unset, an empty dict takes its place, so the size check below
    // needs no null test.
    if (!attrib && !(attrib = steal(PyDict_New()))) return nullptr;
    Ref<> tag = borrow(tagArg);
    Py_ssize_t firstChild = PyTuple_GET_SIZE(args) > 0 ? 1 : 0;
    // These fields stay nullptr when __init__ never ran, as tp_new leaves them, or after clear;
    // the call then fails with TypeError.
    if (!self->_typemap || !self->_makeelement) {
        PyErr_Format(PyExc_TypeError, "'NoneType' object is not callable");
        return nullptr;
    }
    Ref<> typemap = borrow(self->_typemap);  // one map for the whole call
    Ref<> fullTag = steal(qualifiedTag(self, tag.get()));
    if (!fullTag) return nullptr;
    Ref<> ctorArgs = steal(PyTuple_Pack(1, fullTag.get()));
    // The nsmap keyword is always passed to the constructor, as None when the maker has no nsmap.
    Ref<> ctorKwargs = steal(Py_BuildValue("{sO}", "nsmap", field(self->_nsmap)));
    if (!ctorArgs || !ctorKwargs) return nullptr;
    Ref<> element = steal(PyObject_Call(self->_makeelement, ctorArgs.get(), ctorKwargs.get()));
    if (!element) return nullptr;
    // Keyword attributes go through the map's dict handler before any child is added; a handler
    // the caller gave for dict replaces add_dict here too.
    if (PyDict_GET_SIZE(attrib.get()) > 0) {
        Ref<> handler = steal(PyObject_GetItem(typemap.get(), reinterpret_cast<PyObject*>(&PyDict_Type)));
        if (!handler) return nullptr;
        PyObject* hargs[2] = {element.get(), attrib.get()};
        Ref<> ignored = steal(PyObject_Vectorcall(handler.get(), hargs, 2, nullptr));
        if (!ignored) return nullptr;
    }
    // strings for the default text handler wait here and go in joined, once: adding them one by one would
    // copy the whole text (or tail) again for each
    PendingText pending;
    for (Py_ssize_t i = firstChild; i < PyTuple_GET_SIZE(args); ++i) {
        PyObject* child = PyTuple_GET_ITEM(args, i);
        int held = pending.hold(typemap.get(), child);
        if (held < 0) return nullptr;
        if (held) continue;
        // A held string is flushed before any other child unless staysBehind lets it wait, so text
        // keeps its place: in E.p("Some ", E.b("bold"), " text.") "Some " becomes p's text before
        // b is appended, and " text." is flushed at the end into b's tail.
        if (!pending.staysBehind(element.get(), typemap.get(), child) && pending.flush(element.get()) < 0)
            return nullptr;
        if (addChild(element.get(), typemap.get(), child) < 0) return nullptr;
    }
    if (pending.flush(element.get()) < 0) return nullptr;
    return element.release();
}

// Attributes the class does not have are tag callables: partial(maker, name).
PyObject* makerTagCallable(PyObject* op, PyObject* name) noexcept {
    // E.p gives partial(E, "p"), so E.p("x") calls E("p", "x").
    return PyObject_CallFunctionObjArgs(builderState.partial, op, name, nullptr);
}

PyObject* makerGetattro(PyObject* op, PyObject* name) noexcept {
    // Generic lookup runs first, so real attributes and methods such as _nsmap or __call__ win;
    // only AttributeError falls back to a tag callable, and other errors propagate.
    PyObject* value = PyObject_GenericGetAttr(op, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    return makerTagCallable(op, name);
}

PyObject* makerGetattrMethod(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* name;
    // Lets an explicit E.__getattr__("p") give the same partial as E.p.
    if (oneArgument("__getattr__", "tag", args, nargs, kwnames, &name) < 0) return nullptr;
    return makerTagCallable(op, name);
}

PyObject* makerClassGetitem(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* item;
    if (oneArgument("__class_getitem__", "item", args, nargs, kwnames, &item) < 0) return nullptr;
    // Looked up in the module globals at each call, so it is whichever _GenericAlias is bound
    // there at that moment.
    Ref<> alias = steal(moduleGlobal("_GenericAlias"));
    if (!alias) return nullptr;
    return PyObject_CallFunctionObjArgs(alias.get(), cls, item, nullptr);
}

int makerTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxElementMaker* self = asMaker(op);
    Py_VISIT(self->_nsmap);
    Py_VISIT(self->_typemap);
    Py_VISIT(self->_namespace);
    Py_VISIT(self->_makeelement);
    return 0;
}

int makerClear(PyObject* op) noexcept {
    KruxElementMaker* self = asMaker(op);
    Py_CLEAR(self->_nsmap);
    Py_CLEAR(self->_typemap);
    Py_CLEAR(self->_namespace);
    Py_CLEAR(self->_makeelement);
    return 0;
}

// Exposed read-only; through T_OBJECT a nullptr field reads as None.
PyMemberDef makerMembers[] = {
    {"_nsmap", T_OBJECT, offsetof(KruxElementMaker, _nsmap), READONLY, nullptr},
    {"_typemap", T_OBJECT, offsetof(KruxElementMaker, _typemap), READONLY, nullptr},
    {"_namespace", T_OBJECT, offsetof(KruxElementMaker, _namespace), READONLY, nullptr},
    {"_makeelement", T_OBJECT, offsetof(KruxElementMaker, _makeelement), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef makerMethods[] = {
    // coexists with the tp_call wrapper so that __call__ carries this docstring; calls still go through tp_call
    {"__call__", asCFunction(makerCall), METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, tag, *children, **attrib)\n--\n\n"
     "Make a <tag> element with the given children and attributes.\n\n"
     "Strings become text or tails, dicts and keyword arguments attributes, elements children."},
    fastMethod("__getattr__", makerGetattrMethod, "__getattr__($self, tag)\n--\n\nA callable that makes <tag> elements."),
    {"__class_getitem__", asCFunction(makerClassGetitem), kFastKeywords | METH_CLASS, "__class_getitem__(item)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kMakerDoc[] = R"DOC(ElementMaker(typemap=None, namespace=None, nsmap=None, makeelement=None)
--

An element factory: call it with a tag, children and attributes.

    >>> from krux.builder import E
    >>> from krux.arbo import tostring
    >>> page = E.html(
    ...     E.head(E.title("Hello")),
    ...     E.body(E.h1("Hello", {"class": "greeting"}), E.p("Some ", E.b("bold"), " text.")),
    ... )
    >>> tostring(page)
    b'<html><head><title>Hello</title></head><body><h1 class="greeting">Hello</h1><p>Some <b>bold</b> text.</p></body></html>'

Strings become text or tails, dicts and keyword arguments attributes, CDATA objects CDATA sections,
elements children, and a callable child is called first. Attribute access gives a factory for the
tag of that name (``E.p`` is ``E("p")`` waiting for its children).

``namespace`` puts every tag without a namespace of its own into that namespace; ``nsmap`` is the
namespace map of every element made; ``makeelement`` replaces the element constructor; ``typemap``
maps further Python types to handlers ``handler(element, value)``. For example::

    >>> M = ElementMaker(namespace="urn:notes", nsmap={"n": "urn:notes"},
    ...                  typemap={int: lambda elem, value: str(value)})
    >>> tostring(M.note(M.count(3)))
    b'<n:note xmlns:n="urn:notes"><n:count>3</n:count></n:note>'
)DOC";

// Subclassable; PyType_GenericNew leaves all four fields nullptr until __init__ sets them.
PyTypeObject KruxElementMakerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.builder.ElementMaker",
    .tp_basicsize = sizeof(KruxElementMaker),
    .tp_dealloc = gcDealloc<makerClear>,
    .tp_call = makerCall,
    .tp_getattro = makerGetattro,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = kMakerDoc,
    .tp_traverse = makerTraverse,
    .tp_clear = makerClear,
    .tp_methods = makerMethods,
    .tp_members = makerMembers,
    .tp_init = makerInit,
    .tp_new = PyType_GenericNew,
};

// Bound as _GenericAlias when sibling::genericAliasOrNull finds none.
PyMethodDef fallbackAliasDef = {"_GenericAlias", asCFunction(sibling::fallbackGenericAlias),
                                kFastKeywords, "_GenericAlias(cls, item)\n--\n\n"};

// ---- start-up ------------------------------------------------------------------------------------------

int addCapsule(PyObject* capi, const char* name, void* address, const char* signature) noexcept {
    // The capsule stores the address of the state field, not its current value, so C code reading
    // it sees arbo, partial and the QName type once startUp sets them later.
    Ref<> capsule = steal(PyCapsule_New(address, signature, nullptr));
    return capsule ? PyDict_SetItemString(capi, name, capsule.get()) : -1;
}

int startUp(PyObject* module) noexcept {
    // A negative flag is an error; it is stored before makerInit ever reads it.
    if ((builderState.assertions = sibling::readDebugFlag()) < 0) return -1;
    // 2. the C-level table and the class
    Ref<> capi = steal(PyDict_New());
    if (!capi || addCapsule(capi.get(), "AR", &builderState.arbo, "PyObject *") < 0 ||
        addCapsule(capi.get(), "partial", &builderState.partial, "PyObject *") < 0 ||
        addCapsule(capi.get(), "_QName", &builderState.qnameType, "PyTypeObject *") < 0 ||
        PyModule_AddObjectRef(module, "__capi__", capi.get()) < 0)
        return -1;
    if (PyType_Ready(&KruxElementMakerType) < 0 ||
        PyModule_AddObjectRef(module, "ElementMaker", reinterpret_cast<PyObject*>(&KruxElementMakerType)) < 0)
        return -1;
    // 3.-5. the main module, its QName class and functools.partial
    Py_XSETREF(builderState.arbo, PyImport_ImportModule("krux.arbo"));
    if (!builderState.arbo || builderState.elements.load(builderState.arbo) < 0) return -1;
    Ref<> qname = steal(PyObject_GetAttrString(builderState.arbo, "QName"));
    if (!qname) return -1;
    // QName may be None, leaving qnameType nullptr so qualifiedTag skips its check; otherwise its
    // type must be exactly type, so a class with another metaclass is refused.
    if (qname.get() != Py_None && Py_TYPE(qname.get()) != &PyType_Type) {
        PyErr_Format(PyExc_TypeError, msg::kExpectedType, "type", Py_TYPE(qname.get())->tp_name);
        return -1;
    }
    Py_XSETREF(builderState.qnameType,
               qname.get() == Py_None ? nullptr : reinterpret_cast<PyTypeObject*>(qname.release()));
    Py_XSETREF(builderState.partial, sibling::importName("functools", "partial"));
    if (!builderState.partial) return -1;
    // 6. generic aliases, 7. the old text-type names
    Ref<> alias = steal(sibling::genericAliasOrNull());
    // nullptr without an error means no alias is available and the C fallback is used; with an
    // error, start-up fails.
    if (!alias && PyErr_Occurred()) return -1;
    if (!alias && !(alias = steal(PyCFunction_NewEx(&fallbackAliasDef, nullptr, module)))) return -1;
    if (PyModule_AddObjectRef(module, "_GenericAlias", alias.get()) < 0) return -1;
    PyObject* builtins = PyEval_GetBuiltins();
    // Each name is bound to the builtin of that name when builtins has one, otherwise to str;
    // addDict reads basestring as its text type.
    for (const char* name : {"basestring", "unicode"}) {
        PyObject* value = nullptr;
        if (builtins && compat::dictGetItemStringRef(builtins, name, &value) < 0) return -1;
        // Owns the reference the lookup gave, released after the name is bound.
        Ref<> given = steal(value);
        if (PyModule_AddObjectRef(module, name, value ? value : reinterpret_cast<PyObject*>(&PyUnicode_Type)) < 0)
            return -1;
    }
    // 9. the ready-made maker
    Ref<> e = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxElementMakerType)));
    return e ? PyModule_AddObjectRef(module, "E", e.get()) : -1;
}

int builderExec(PyObject* module) noexcept {
    return sibling::execModule(builderState.claim, &builderState.module, module, "builder", startUp);
}

// Where Py_mod_gil exists, the module declares that it needs the GIL.
PyModuleDef_Slot builderSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(builderExec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// Size 0: the module has no per-module state, and all state lives in builderState.
PyModuleDef builderDef = {
    PyModuleDef_HEAD_INIT,
    "builder",
    "\nThe ``E`` Element factory for generating XML documents.\n",
    0,
    nullptr,
    builderSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace krux::builder

// Multi-phase initialisation: builderExec runs when the module object is executed.
extern "C" PyMODINIT_FUNC PyInit_builder(void) noexcept { return PyModuleDef_Init(&krux::builder::builderDef); }
