// Replaying a tree into a parser target: iterwalk yields the events of the tree in document order, and
// each becomes the target call a parser would make, followed by the text or tail that comes after it.
// The target's methods are looked up by name at every call.
#include "arbo/iterate/replay.h"

#include "core/args.h"
#include "core/arbo_names.h"
#include "arbo/iterate/iterwalk.h"
#include "core/startup.h"
#include "core/ref.h"

namespace krux {

namespace {

// ---- module state of this unit ------------------------------------------------------------------------

struct ReplayState {
    PyObject* events = nullptr;  // strong: (start, end, start-ns, comment, pi), the events iterwalk is asked for
} replayState;

// target.name(*args); the result is dropped. -1 with an exception.
int callTarget(PyObject* target, PyObject* name, PyObject* const* args, size_t nargs) noexcept {
    PyObject* stack[3] = {target, nargs > 0 ? args[0] : nullptr, nargs > 1 ? args[1] : nullptr};
    Ref<> result = steal(PyObject_VectorcallMethod(name, stack, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                   nullptr));
    return result ? 0 : -1;
}

// One (event, node) pair: the target call, then data() with the text to pass on. -1 with an exception.
int replayEvent(PyObject* target, PyObject* event, PyObject* node) noexcept {
    Ref<> text;
    if (PyUnicode_Compare(event, arboNames.start) == 0) {
        Ref<> tag = steal(PyObject_GetAttr(node, arboNames.tag));
        Ref<> attrib = tag ? steal(PyObject_GetAttr(node, arboNames.attrib)) : Ref<>();
        if (!attrib) return -1;
        PyObject* args[2] = {tag.get(), attrib.get()};
        if (callTarget(target, arboNames.start, args, 2) < 0) return -1;
        text = steal(PyObject_GetAttr(node, arboNames.text));
    } else if (PyUnicode_Compare(event, arboNames.end) == 0) {
        Ref<> tag = steal(PyObject_GetAttr(node, arboNames.tag));
        if (!tag) return -1;
        PyObject* args[1] = {tag.get()};
        if (callTarget(target, arboNames.end, args, 1) < 0) return -1;
        text = steal(PyObject_GetAttr(node, arboNames.tail));
    } else if (PyUnicode_Compare(event, arboNames.startNs) == 0) {
        Ref<> pair = steal(PySequence_Tuple(node));
        if (!pair) return -1;
        if (PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_Format(PyExc_ValueError, "expected a (prefix, URI) pair, got %zd items", PyTuple_GET_SIZE(pair.get()));
            return -1;
        }
        PyObject* args[2] = {PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1)};
        return callTarget(target, arboNames.startNsMethod, args, 2);
    } else if (PyUnicode_Compare(event, arboNames.comment) == 0) {
        Ref<> content = steal(PyObject_GetAttr(node, arboNames.text));
        if (!content) return -1;
        PyObject* args[1] = {content.get()};
        if (callTarget(target, arboNames.comment, args, 1) < 0) return -1;
        text = steal(PyObject_GetAttr(node, arboNames.tail));
    } else if (PyUnicode_Compare(event, arboNames.pi) == 0) {
        Ref<> piTarget = steal(PyObject_GetAttr(node, arboNames.target));
        Ref<> content = piTarget ? steal(PyObject_GetAttr(node, arboNames.text)) : Ref<>();
        if (!content) return -1;
        PyObject* args[2] = {piTarget.get(), content.get()};
        if (callTarget(target, arboNames.pi, args, 2) < 0) return -1;
        text = steal(PyObject_GetAttr(node, arboNames.tail));
    } else {
        return 0;
    }
    if (!text) return -1;
    int truth = PyObject_IsTrue(text.get());
    if (truth <= 0) return truth;
    PyObject* args[1] = {text.get()};
    return callTarget(target, arboNames.data, args, 1);
}

PyObject* treeToTargetFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    static const char* const names[] = {"element_or_tree", "target"};
    PyObject* v[2] = {};
    if (parseArguments({"_tree_to_target", names, 2, 2, 2, 2}, args, nargs, nullptr, v) < 0) return nullptr;
    return treeToTarget(v[0], v[1]);
}

PyMethodDef treeToTargetDef = {
    "_tree_to_target", asCFunction(treeToTargetFunc), METH_FASTCALL,
    "_tree_to_target(element_or_tree, target)\n--\n\n"
    "Feeds an existing tree to a parser target as a parser would, and returns the target's close() result."};

}  // namespace

PyObject* treeToTarget(PyObject* elementOrTree, PyObject* target) noexcept {
    if (!replayState.events) {
        PyErr_SetString(PyExc_RuntimeError, "krux.arbo is not initialised (tree replay)");
        return nullptr;
    }
    Ref<> args = steal(PyTuple_Pack(1, elementOrTree));
    Ref<> kwargs = steal(PyDict_New());
    if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "events", replayState.events) < 0) return nullptr;
    Ref<> walker = steal(PyObject_Call(reinterpret_cast<PyObject*>(&KruxIterwalkType), args.get(), kwargs.get()));
    if (!walker) return nullptr;
    while (Ref<> item = steal(PyIter_Next(walker.get()))) {
        if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "iterwalk yielded something other than an (event, node) pair");
            return nullptr;
        }
        PyObject* event = PyTuple_GET_ITEM(item.get(), 0);
        if (!PyUnicode_Check(event)) continue;
        if (replayEvent(target, event, PyTuple_GET_ITEM(item.get(), 1)) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return PyObject_CallMethodNoArgs(target, arboNames.close);
}

int initTreeReplay(PyObject* module) noexcept {
    if (keepGlobal(&replayState.events, PyTuple_Pack(5, arboNames.start, arboNames.end, arboNames.startNs,
                                                     arboNames.comment, arboNames.pi)) < 0)
        return -1;
    Ref<> moduleName = steal(PyModule_GetNameObject(module));
    if (!moduleName) return -1;
    Ref<> function = steal(PyCFunction_NewEx(&treeToTargetDef, nullptr, moduleName.get()));
    if (!function) return -1;
    return PyModule_AddObjectRef(module, "_tree_to_target", function.get());
}

}  // namespace krux
