// The constructor of _ElementTree that the tree, parse, validate and xslt units share; the type itself, its
// methods and DocInfo are made by krux.arbo's start-up (src/arbo/module/elementtree.cpp).
#include "arbo/tree/elementtree.h"

#include "arbo/tree/proxy.h"
#include "core/ref.h"

namespace krux {

namespace msg {
constexpr char kNotATree[] = "expected an _ElementTree instance, got %.200s";
}  // namespace msg

// Root element proxy of a _Document, or None.
PyObject* documentRoot(PyObject* doc) noexcept {
    auto* d = reinterpret_cast<KruxDocument*>(doc);
    xmlNode* root = d->xmlDocument ? xmlDocGetRootElement(d->xmlDocument) : nullptr;
    if (!root) Py_RETURN_NONE;
    return elementFactory(d, root);
}

PyObject* newElementTree(PyObject* doc, PyObject* contextNode, PyObject* cls) noexcept {
    PyObject* type = cls ? cls : reinterpret_cast<PyObject*>(&KruxElementTreeType);
    Ref<> tree = steal(PyObject_CallNoArgs(type));
    if (!tree) return nullptr;
    if (!PyObject_TypeCheck(tree.get(), &KruxElementTreeType)) {
        PyErr_Format(PyExc_TypeError, msg::kNotATree, Py_TYPE(tree.get())->tp_name);
        return nullptr;
    }
    PyObject* document = doc ? doc : Py_None;
    Ref<> context = borrow(contextNode ? contextNode : Py_None);
    if (context.get() == Py_None && document != Py_None) {
        context = steal(documentRoot(document));
        if (!context) return nullptr;
    }
    auto* self = reinterpret_cast<KruxElementTree*>(tree.get());
    if (context.get() == Py_None) {
        if (document != Py_None) {
            if (assertValidDoc(reinterpret_cast<KruxDocument*>(document)) < 0) return nullptr;
            Py_SETREF(self->doc, newRef(document));
        }
    } else {
        if (assertValidNode(reinterpret_cast<KruxElement*>(context.get())) < 0) return nullptr;
    }
    Py_SETREF(self->contextNode, context.release());
    return tree.release();
}

PyObject* elementTreeFactory(KruxElement* element) noexcept {
    return newElementTree(Py_None, reinterpret_cast<PyObject*>(element), nullptr);
}

}  // namespace krux
