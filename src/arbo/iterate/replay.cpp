// Replaying a tree into a parser target: iterwalk yields the events of the tree in document order, and
// each becomes the target call a parser would make, followed by the text or tail that comes after it.
// The target's methods are looked up by name at every call. For canonical output the replay is what a
// parser reading the serialised subtree would see: the namespaces a subelement inherits declared on its
// start, and the replacement of every entity reference in place of the reference.
#include "arbo/iterate/replay.h"

#include "core/args.h"
#include "arbo/base/arbo_names.h"
#include "arbo/iterate/iterwalk.h"
#include "arbo/tree/idrecords.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/elementtree.h"
#include "arbo/tree/expand_entities.h"
#include "arbo/tree/copynode.h"
#include "arbo/tree/proxy.h"
#include "arbo/tree/treehelpers.h"
#include "arbo/base/startup.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/treewalk.h"
#include "core/dicthold.h"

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

// start_ns for each namespace in scope at node from its ancestors that node does not declare again, nearest
// declaration first: what a parser of node's serialised subtree would see declared on node. -1 with an
// exception.
int replayInheritedNamespaces(PyObject* target, xmlNode* node) noexcept {
    Ref<> seen = steal(PyDict_New());  // prefixes declared closer to node ("" for the default namespace)
    if (!seen) return -1;
    for (xmlNode* e = node; e && e->type == XML_ELEMENT_NODE; e = e->parent) {
        for (xmlNs* ns = e->nsDef; ns; ns = ns->next) {
            if (!ns->href) continue;
            const char* prefix = ns->prefix ? reinterpret_cast<const char*>(ns->prefix) : "";
            Ref<> key = steal(PyUnicode_FromString(prefix));
            if (!key) return -1;
            int known = PyDict_Contains(seen.get(), key.get());
            if (known < 0 || (!known && PyDict_SetItem(seen.get(), key.get(), Py_None) < 0)) return -1;
            if (known || e == node) continue;
            Ref<> uri = steal(PyUnicode_FromString(reinterpret_cast<const char*>(ns->href)));
            if (!uri) return -1;
            PyObject* args[2] = {key.get(), uri.get()};
            if (callTarget(target, arboNames.startNsMethod, args, 2) < 0) return -1;
        }
    }
    return 0;
}

// One (event, node) pair: the target call, then data() with the text to pass on; inherit: the start of the
// walk's first element in a canonical replay, which reports the namespaces it inherits. -1 with an exception.
int replayEvent(PyObject* target, PyObject* event, PyObject* node, bool inherit) noexcept {
    Ref<> text;
    if (PyUnicode_Compare(event, arboNames.start) == 0) {
        if (inherit && isElement(node)) {
            auto* element = reinterpret_cast<KruxElement*>(node);
            if (assertValidNode(element) < 0 || replayInheritedNamespaces(target, element->node) < 0) return -1;
        }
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

// The node in copy at the place of node in original's tree: the two trees have the same shape, and a
// walk of both from the top that holds node finds it. nullptr when node is not in a tree of original.
xmlNode* counterpart(xmlNode* node, xmlNode* originalTop, xmlNode* copyTop) noexcept {
    xmlNode* o = originalTop;
    xmlNode* c = copyTop;
    // loop invariant: c stands in the copy where o stands in the original
    while (o && c && o != node) {
        o = walkNextNode<kWalkAllNodes>(o, originalTop, true);
        c = walkNextNode<kWalkAllNodes>(c, copyTop, true);
    }
    return o && c ? c : nullptr;
}

// What a walk that expands entities replays: the input itself, or, when root's subtree holds references,
// the same place in a private copy with every reference expanded (C14NError for one that cannot be). New
// reference, or nullptr with an exception.
PyObject* inputToReplay(PyObject* input, KruxElement* root) noexcept {
    if (!holdsEntityReferences(root->node)) return newRef(input);
    KruxDocument* document = root->document;
    xmlDoc* original = document->xmlDocument;
    xmlNode* top = root->node;
    while (top->parent) top = top->parent;
    xmlDoc* copy;
    xmlNode* copyTop;
    {
        DocumentRead reading;  // the copy reads the whole tree
        if (reading.enter(document) < 0) return nullptr;
        // copied without recursion (libxml2's deep copies recurse once per level)
        copy = copyDocWhole(original, 0);
        if (top == reinterpret_cast<xmlNode*>(original)) {
            copyTop = reinterpret_cast<xmlNode*>(copy);
            if (copy && !copyDocumentChildren(original, copy)) {
                freeXmlDoc(copy);
                copy = nullptr;
            }
        } else {
            // a subtree cut out of the tree: it becomes the root of the copy
            copyTop = copy ? copyNodeDeep(top, copy) : nullptr;
            if (copyTop) {
                xmlAddChild(reinterpret_cast<xmlNode*>(copy), copyTop);
                fileIdsBelow(copyTop);  // the copy's IDs, pending until it is in a tree
            }
        }
    }
    if (!copy || !copyTop) {
        if (copy) freeXmlDoc(copy);
        return raiseNoMemory();
    }
    xmlNode* start = counterpart(root->node, top, copyTop);
    if (!start) {
        freeXmlDoc(copy);
        PyErr_SetString(PyExc_RuntimeError, "the element to replay is not in its document's tree");
        return nullptr;
    }
    if (expandEntityReferences(start, original, top) < 0) {
        freeXmlDoc(copy);
        return nullptr;
    }
    Ref<> owner = steal(reinterpret_cast<PyObject*>(documentFactory(copy, document->parser)));
    if (!owner) return nullptr;  // freed copy
    Ref<> element = steal(elementFactory(reinterpret_cast<KruxDocument*>(owner.get()), start));
    if (!element || !PyObject_TypeCheck(input, &KruxElementTreeType)) return element.release();
    return elementTreeFactory(reinterpret_cast<KruxElement*>(element.get()));
}

PyObject* treeToTargetFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"element_or_tree", "target"};
    PyObject* v[2] = {};
    if (parseArguments(signature("_tree_to_target", names, 2, 2), args, nargs, kwnames, v) < 0) return nullptr;
    return treeToTarget(v[0], v[1]);
}

PyMethodDef treeToTargetDef = {
    "_tree_to_target", asCFunction(treeToTargetFunc), kFastKeywords,
    "_tree_to_target(element_or_tree, target)\n--\n\n"
    "Feeds an existing tree to a parser target as a parser would, and returns the target's close() result."};

}  // namespace

PyObject* treeToTarget(PyObject* elementOrTree, PyObject* target, bool canonical) noexcept {
    if (!replayState.events) {
        PyErr_SetString(PyExc_RuntimeError, "krux.arbo is not initialised (tree replay)");
        return nullptr;
    }
    Ref<> root = steal(reinterpret_cast<PyObject*>(rootNodeOrRaise(elementOrTree)));
    if (!root) return nullptr;
    Ref<> input = canonical ? steal(inputToReplay(elementOrTree, reinterpret_cast<KruxElement*>(root.get())))
                            : borrow(elementOrTree);
    if (!input) return nullptr;
    Ref<> args = steal(PyTuple_Pack(1, input.get()));
    Ref<> kwargs = steal(PyDict_New());
    if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "events", replayState.events) < 0) return nullptr;
    Ref<> walker = steal(PyObject_Call(reinterpret_cast<PyObject*>(&KruxIterwalkType), args.get(), kwargs.get()));
    if (!walker) return nullptr;
    bool first = canonical;  // the first start is still to come, and reports inherited namespaces
    while (Ref<> item = steal(PyIter_Next(walker.get()))) {
        if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "iterwalk yielded something other than an (event, node) pair");
            return nullptr;
        }
        PyObject* event = PyTuple_GET_ITEM(item.get(), 0);
        if (!PyUnicode_Check(event)) continue;
        bool inherit = first && PyUnicode_Compare(event, arboNames.start) == 0;
        if (inherit) first = false;
        if (replayEvent(target, event, PyTuple_GET_ITEM(item.get(), 1), inherit) < 0) return nullptr;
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
