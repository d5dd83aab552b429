// _ElementTree's class with its object slots, and the constructor that the tree, parse, validate and xslt
// units share. The units above add its methods at their start-up (the module's own and DocInfo in
// src/arbo/module/elementtree.cpp).
#include "arbo/tree/elementtree.h"

#include "arbo/base/startup.h"
#include "arbo/tree/proxy.h"
#include "core/ref.h"
#include "core/slots.h"

namespace krux {

namespace msg {
constexpr char kNotATree[] = "expected an _ElementTree instance, got %.200s";
constexpr char kMissingRoot[] = "ElementTree not initialized, missing root";
}  // namespace msg

namespace {

KruxElementTree* asTree(PyObject* op) noexcept { return reinterpret_cast<KruxElementTree*>(op); }

// Reports an AssertionError and returns -1 when the tree has no root element, whether contextNode
// is None or null; otherwise returns 0.
int treeAssertHasRoot(KruxElementTree* self) noexcept {
    if (self->contextNode == Py_None || !self->contextNode) {
        // Without the check (python -O) the callers would go on with no root: fail safely instead.
        PyErr_SetString(PyExc_AssertionError, msg::kMissingRoot);
        return -1;
    }
    return 0;
}

// This ops table has the root check as its only entry. treeNew stores it in every new tree, and
// readyElementTreeType passes it to readyType.
const KruxElementTreeOps kTreeOps = {treeAssertHasRoot};

// Both fields start as None rather than null. The root check and the Py_SETREF calls in
// newElementTree can then treat a fresh tree the same as an empty one.
PyObject* treeNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxElementTree*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &kTreeOps;
    self->doc = newRef(Py_None);
    self->contextNode = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

int treeTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asTree(op)->doc);
    Py_VISIT(asTree(op)->contextNode);
    return 0;
}

// Used both as tp_clear and inside gcDealloc, so it must tolerate fields that are already cleared.
int treeClear(PyObject* op) noexcept {
    Py_CLEAR(asTree(op)->doc);
    Py_CLEAR(asTree(op)->contextNode);
    return 0;
}

}  // namespace

// Root element proxy of a _Document, or None.
PyObject* documentRoot(PyObject* doc) noexcept {
    auto* d = reinterpret_cast<KruxDocument*>(doc);
    // Gives None both for a _Document with no libxml2 document and for one that has no root
    // element.
    xmlNode* root = d->xmlDocument ? xmlDocGetRootElement(d->xmlDocument) : nullptr;
    if (!root) Py_RETURN_NONE;
    return elementFactory(d, root);
}

PyObject* newElementTree(PyObject* doc, PyObject* contextNode, PyObject* cls) noexcept {
    PyObject* type = cls ? cls : reinterpret_cast<PyObject*>(&KruxElementTreeType);
    // Calls the class with no arguments, so a subclass's constructor runs. The result is then
    // checked, since that constructor may return an object of another type.
    Ref<> tree = steal(PyObject_CallNoArgs(type));
    if (!tree) return nullptr;
    if (!PyObject_TypeCheck(tree.get(), &KruxElementTreeType)) {
        PyErr_Format(PyExc_TypeError, msg::kNotATree, Py_TYPE(tree.get())->tp_name);
        return nullptr;
    }
    PyObject* document = doc ? doc : Py_None;
    Ref<> context = borrow(contextNode ? contextNode : Py_None);
    // For example, given a document and no context node, the context becomes the document's root
    // proxy. If that root is None, only the validated document is kept.
    if (context.get() == Py_None && document != Py_None) {
        context = steal(documentRoot(document));
        if (!context) return nullptr;
    }
    auto* self = reinterpret_cast<KruxElementTree*>(tree.get());
    // The doc field is set only when there is no context element. With a context element, doc
    // stays None even if a document was passed.
    if (context.get() == Py_None) {
        if (document != Py_None) {
            if (assertValidDoc(reinterpret_cast<KruxDocument*>(document)) < 0) return nullptr;
            Py_SETREF(self->doc, newRef(document));
        }
    } else {
        if (assertValidNode(reinterpret_cast<KruxElement*>(context.get())) < 0) return nullptr;
    }
    // release() moves the reference into the slot, and Py_SETREF drops the None that treeNew put
    // there.
    Py_SETREF(self->contextNode, context.release());
    return tree.release();
}

int readyElementTreeType(PyObject* module) noexcept {
    return readyType(module, &KruxElementTreeType, &kTreeOps, true);
}

PyObject* elementTreeFactory(KruxElement* element) noexcept {
    return newElementTree(Py_None, reinterpret_cast<PyObject*>(element), nullptr);
}

}  // namespace krux

extern "C" {
// The type is GC-tracked and subclassable; its objects are created only through treeNew.
PyTypeObject KruxElementTreeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ElementTree",
    .tp_basicsize = sizeof(KruxElementTree),
    .tp_dealloc = krux::gcDealloc<krux::treeClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = krux::treeTraverse,
    .tp_clear = krux::treeClear,
    .tp_new = krux::treeNew,
};
}
