// Replaying a tree into a parser target: iterwalk yields the events of the tree in document order, and
// each becomes the target call a parser would make, followed by the text or tail that comes after it.
// The target's methods are looked up by name at every call.
#include "arbo/tree/replay.h"

#include "core/args.h"
#include "arbo/iterate/iterwalk.h"
#include "arbo/module/module.h"
#include "core/ref.h"

namespace krux {

namespace {

// ---- module state of this unit ------------------------------------------------------------------------

// Interned names (strong), set by the body step.
PyObject* gStart = nullptr;      // "start": event and method
PyObject* gEnd = nullptr;        // "end"
PyObject* gStartNs = nullptr;    // "start-ns" (event)
PyObject* gStartNsMethod = nullptr;  // "start_ns" (method)
PyObject* gComment = nullptr;    // "comment"
PyObject* gPi = nullptr;         // "pi"
PyObject* gData = nullptr;       // "data"
PyObject* gClose = nullptr;      // "close"
PyObject* gTag = nullptr;        // "tag"
PyObject* gAttrib = nullptr;     // "attrib"
PyObject* gText = nullptr;       // "text"
PyObject* gTail = nullptr;       // "tail"
PyObject* gTarget = nullptr;     // "target"
// Tuple of the five event names start, end, start-ns, comment and pi, packed last by
// initTreeReplay. It is null before that, which treeToTarget reports as not initialised.
PyObject* gEvents = nullptr;     // the events iterwalk is asked for

// target.name(*args); the result is dropped. -1 with an exception.
int callTarget(PyObject* target, PyObject* name, PyObject* const* args, size_t nargs) noexcept {
    // The receiver goes in stack[0] and is counted in nargsf, so at most two arguments fit beside
    // it; slots beyond nargs are not read. The method is looked up by name on every call, so a
    // target that rebinds a method between events gets the new one.
    PyObject* stack[3] = {target, nargs > 0 ? args[0] : nullptr, nargs > 1 ? args[1] : nullptr};
    Ref<> result = steal(PyObject_VectorcallMethod(name, stack, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                   nullptr));
    return result ? 0 : -1;
}

// One (event, node) pair: the target call, then data() with the text to pass on. -1 with an exception.
int replayEvent(PyObject* target, PyObject* event, PyObject* node) noexcept {
    // text is what follows the event in document order: an element's text after start, or the
    // node's tail after end, comment or pi.
    Ref<> text;
    // Example for <a>x<b/>y</a>: start(a, attrib), data('x'), start(b, attrib), end(b), data('y'),
    // end(a), then data() with a's tail if it has one.
    if (PyUnicode_Compare(event, gStart) == 0) {
        Ref<> tag = steal(PyObject_GetAttr(node, gTag));
        // attrib is read only when tag was read. If tag failed, attrib stays empty and the -1
        // carries the tag's exception; 546 follows the same pattern.
        Ref<> attrib = tag ? steal(PyObject_GetAttr(node, gAttrib)) : Ref<>();
        if (!attrib) return -1;
        PyObject* args[2] = {tag.get(), attrib.get()};
        if (callTarget(target, gStart, args, 2) < 0) return -1;
        text = steal(PyObject_GetAttr(node, gText));
    } else if (PyUnicode_Compare(event, gEnd) == 0) {
        Ref<> tag = steal(PyObject_GetAttr(node, gTag));
        if (!tag) return -1;
        PyObject* args[1] = {tag.get()};
        if (callTarget(target, gEnd, args, 1) < 0) return -1;
        text = steal(PyObject_GetAttr(node, gTail));
    } else if (PyUnicode_Compare(event, gStartNs) == 0) {
        // For start-ns iterwalk gives a (prefix, URI) pair in place of a node. Any sequence of
        // exactly two items is accepted.
        Ref<> pair = steal(PySequence_Tuple(node));
        if (!pair) return -1;
        if (PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_Format(PyExc_ValueError, "expected a (prefix, URI) pair, got %zd items", PyTuple_GET_SIZE(pair.get()));
            return -1;
        }
        PyObject* args[2] = {PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1)};
        // start-ns returns at once, because no text follows it.
        return callTarget(target, gStartNsMethod, args, 2);
    } else if (PyUnicode_Compare(event, gComment) == 0) {
        Ref<> content = steal(PyObject_GetAttr(node, gText));
        if (!content) return -1;
        PyObject* args[1] = {content.get()};
        if (callTarget(target, gComment, args, 1) < 0) return -1;
        text = steal(PyObject_GetAttr(node, gTail));
    } else if (PyUnicode_Compare(event, gPi) == 0) {
        Ref<> piTarget = steal(PyObject_GetAttr(node, gTarget));
        Ref<> content = piTarget ? steal(PyObject_GetAttr(node, gText)) : Ref<>();
        if (!content) return -1;
        PyObject* args[2] = {piTarget.get(), content.get()};
        if (callTarget(target, gPi, args, 2) < 0) return -1;
        text = steal(PyObject_GetAttr(node, gTail));
    } else {
        // Any other event is ignored.
        return 0;
    }
    if (!text) return -1;
    // None and the empty string are false, so absent or empty text makes no data() call. A false
    // value returns 0; a failed truth test returns -1.
    int truth = PyObject_IsTrue(text.get());
    if (truth <= 0) return truth;
    PyObject* args[1] = {text.get()};
    return callTarget(target, gData, args, 1);
}

PyObject* treeToTargetFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    static const char* const names[] = {"element_or_tree", "target"};
    PyObject* v[2] = {};
    // Positional-only fastcall entry (no keyword names are passed on). It unpacks the two
    // arguments and hands them to treeToTarget.
    if (parseArguments({"_tree_to_target", names, 2, 2, 2, 2}, args, nargs, nullptr, v) < 0) return nullptr;
    return treeToTarget(v[0], v[1]);
}

PyMethodDef treeToTargetDef = {
    "_tree_to_target", asCFunction(treeToTargetFunc), METH_FASTCALL,
    "_tree_to_target(element_or_tree, target)\n--\n\n"
    "Feeds an existing tree to a parser target as a parser would, and returns the target's close() result."};

}  // namespace

PyObject* treeToTarget(PyObject* elementOrTree, PyObject* target) noexcept {
    // gEvents is packed after every name is interned, so its presence shows that all of them are
    // ready.
    if (!gEvents) {
        PyErr_SetString(PyExc_RuntimeError, "krux.arbo is not initialised (tree replay)");
        return nullptr;
    }
    Ref<> args = steal(PyTuple_Pack(1, elementOrTree));
    Ref<> kwargs = steal(PyDict_New());
    if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "events", gEvents) < 0) return nullptr;
    // Calls the iterwalk type as Python code would, so its own argument checks apply to
    // element_or_tree.
    Ref<> walker = steal(PyObject_Call(reinterpret_cast<PyObject*>(&KruxIterwalkType), args.get(), kwargs.get()));
    if (!walker) return nullptr;
    // The loop ends when PyIter_Next returns null, whether the walk is exhausted or failed; 594
    // tells the two apart.
    while (Ref<> item = steal(PyIter_Next(walker.get()))) {
        if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "iterwalk yielded something other than an (event, node) pair");
            return nullptr;
        }
        PyObject* event = PyTuple_GET_ITEM(item.get(), 0);
        // An event that is not a str gets no target call.
        if (!PyUnicode_Check(event)) continue;
        if (replayEvent(target, event, PyTuple_GET_ITEM(item.get(), 1)) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    // close() runs only after the whole tree was replayed without error, and its result is the
    // return value. An error part way returns before close().
    return PyObject_CallMethodNoArgs(target, gClose);
}

// Body step: interns the names, packs the event tuple and adds _tree_to_target to the module.
// Returns -1 with an exception at the first failure.
int initTreeReplay(PyObject* module) noexcept {
    struct Name {
        PyObject** slot;
        const char* text;
    };
    const Name names[] = {
        {&gStart, "start"}, {&gEnd, "end"},   {&gStartNs, "start-ns"}, {&gStartNsMethod, "start_ns"},
        {&gComment, "comment"}, {&gPi, "pi"}, {&gData, "data"},        {&gClose, "close"},
        {&gTag, "tag"},     {&gAttrib, "attrib"}, {&gText, "text"},    {&gTail, "tail"},
        {&gTarget, "target"},
    };
    for (const Name& name : names)
        if (keepGlobal(name.slot, PyUnicode_InternFromString(name.text)) < 0) return -1;
    if (keepGlobal(&gEvents, PyTuple_Pack(5, gStart, gEnd, gStartNs, gComment, gPi)) < 0) return -1;
    Ref<> moduleName = steal(PyModule_GetNameObject(module));
    if (!moduleName) return -1;
    // The function gets no self and the module's name as its __module__.
    Ref<> function = steal(PyCFunction_NewEx(&treeToTargetDef, nullptr, moduleName.get()));
    if (!function) return -1;
    // PyModule_AddObjectRef takes a reference of its own; the Ref drops the local one.
    return PyModule_AddObjectRef(module, "_tree_to_target", function.get());
}

}  // namespace krux
