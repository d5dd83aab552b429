// Comment, processing-instruction and entity-reference proxies.
#include "nodeproxies.h"

#include <libxml/tree.h>

#include <cstring>

#include "apihelpers.h"
#include "element.h"
#include "module.h"
#include "proxy.h"
#include "ref.h"

namespace krux {

namespace msg {
// Raised as TypeError by contentOnlyRaiseImmutable, the one hook in the operations table these
// proxies share.
constexpr char kImmutable[] = "this element does not have children or attributes";
constexpr char kInvalidEntityName[] = "Invalid entity name '%U'";
}  // namespace msg

namespace {

// Each type in this file derives from KruxElementType through __ContentOnlyElement, so this cast
// reads the shared element layout, including its libxml node.
KruxElement* asElement(PyObject* op) noexcept { return reinterpret_cast<KruxElement*>(op); }

// The single entry of contentOnlyElementOps. It always sets TypeError and returns -1, so any child
// or attribute operation routed through the table fails the same way.
int contentOnlyRaiseImmutable(KruxContentOnlyElement*) noexcept {
    PyErr_SetString(PyExc_TypeError, msg::kImmutable);
    return -1;
}

// Builds the object through elementNew, then points its ops at contentOnlyElementOps, so child and
// attribute operations reach the immutable hook and not the ordinary element ones. On failure the
// null result is passed on untouched.
PyObject* contentOnlyNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* op = elementNew(type, args, kwargs);
    if (op) reinterpret_cast<KruxContentOnlyElement*>(op)->ops = &contentOnlyElementOps;
    return op;
}

// The module-level factory named name, looked up at each use.
PyObject* moduleFactory(const char* name) noexcept {
    // With no arbo module, AttributeError carries the factory name as its message, so a missing
    // module looks like a missing attribute to callers.
    PyObject* module = arboModule();
    if (!module) {
        PyErr_SetString(PyExc_AttributeError, name);
        return nullptr;
    }
    return PyObject_GetAttrString(module, name);
}

// A node with no content reads as an empty string, never None.
PyObject* contentTextGet(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    if (!self->node->content) return PyUnicode_New(0, 0);
    return funicode(self->node->content);
}

// Deleting the attribute is refused. None clears the content through libxml. Any other value goes
// through utf8, and a conversion failure leaves the node unchanged.
int contentTextSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    if (value == Py_None) {
        xmlNodeSetContent(self->node, nullptr);
        return 0;
    }
    Ref<> bytes = steal(utf8(value));
    if (!bytes) return -1;
    xmlNodeSetContent(self->node, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get())));
    return 0;
}

// Shared by the processing instruction's target and the entity's name: both live in the libxml
// node's name field.
PyObject* nodeNameGet(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    return funicode(self->node->name);
}

// Every instance gets the module's one shared empty mapping as a new reference. If the module has
// none, this raises AttributeError("attrib").
PyObject* contentAttribGet(PyObject*, void*) noexcept {
    PyObject* mapping = moduleEmptyAttribMapping();
    if (!mapping) {
        PyErr_SetString(PyExc_AttributeError, "attrib");
        return nullptr;
    }
    return newRef(mapping);
}

PyGetSetDef contentOnlyGetSet[] = {
    {"text", contentTextGet, contentTextSet, nullptr, nullptr},
    {"attrib", contentAttribGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- _Comment ---------------------------------------------------------------------------------------

PyObject* commentTagGet(PyObject*, void*) noexcept { return moduleFactory("Comment"); }

// Reads text through attribute lookup, so a subclass override is used. %S applies str(), so the
// text "x" gives <!--x-->.
PyObject* commentRepr(PyObject* op) noexcept {
    Ref<> text = steal(PyObject_GetAttrString(op, "text"));
    if (!text) return nullptr;
    return PyUnicode_FromFormat("<!--%S-->", text.get());
}

PyGetSetDef commentGetSet[] = {
    {"tag", commentTagGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- _ProcessingInstruction -------------------------------------------------------------------------

PyObject* piTagGet(PyObject*, void*) noexcept { return moduleFactory("ProcessingInstruction"); }

// Unlike entityNameSet, the new target is only converted to UTF-8, with no check on its
// characters.
int piTargetSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    Ref<> bytes = steal(utf8(value));
    if (!bytes) return -1;
    xmlNodeSetName(self->node, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get())));
    return 0;
}

// A false text drops the separating space. Target "xml" with text "" gives <?xml?>, and with text
// "a" it gives <?xml a?>.
PyObject* piRepr(PyObject* op) noexcept {
    Ref<> text = steal(PyObject_GetAttrString(op, "text"));
    if (!text) return nullptr;
    Ref<> target = steal(PyObject_GetAttrString(op, "target"));
    if (!target) return nullptr;
    int truth = PyObject_IsTrue(text.get());
    if (truth < 0) return nullptr;
    if (truth) return PyUnicode_FromFormat("<?%S %S?>", target.get(), text.get());
    return PyUnicode_FromFormat("<?%S?>", target.get());
}

PyGetSetDef piGetSet[] = {
    {"tag", piTagGet, nullptr, nullptr, nullptr},
    {"target", nodeNameGet, piTargetSet, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- _Entity ----------------------------------------------------------------------------------------

PyObject* entityTagGet(PyObject*, void*) noexcept { return moduleFactory("Entity"); }

// Names containing '&' or ';' are refused because the text getter wraps the name as "&name;". The
// name "amp;" would otherwise read back as "&amp;;".
int entityNameSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    Ref<> bytes = steal(utf8(value));
    if (!bytes) return -1;
    if (std::strpbrk(PyBytes_AS_STRING(bytes.get()), "&;")) {
        // The error message shows the caller's value in its formatted str form, not the UTF-8
        // bytes.
        Ref<> text = steal(PyObject_Format(value, nullptr));
        if (!text) return -1;
        PyErr_Format(PyExc_ValueError, msg::kInvalidEntityName, text.get());
        return -1;
    }
    xmlNodeSetName(self->node, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get())));
    return 0;
}

// The text is derived from the name and has no setter. The name "nbsp" reads as "&nbsp;".
PyObject* entityTextGet(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    Ref<> name = steal(funicode(self->node->name));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("&%U;", name.get());
}

// Reads name through attribute lookup, so an overridden name property shapes the repr.
PyObject* entityRepr(PyObject* op) noexcept {
    Ref<> name = steal(PyObject_GetAttrString(op, "name"));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("&%S;", name.get());
}

PyGetSetDef entityGetSet[] = {
    {"tag", entityTagGet, nullptr, nullptr, nullptr},
    {"name", nodeNameGet, entityNameSet, nullptr, nullptr},
    {"text", entityTextGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The one operations table used by all four types readied below.
const ContentOnlyElementOps contentOnlyElementOps = {contentOnlyRaiseImmutable};

// Holds the text and attrib accessors shared by comments, processing instructions and entities.
// Each subtype adds its own tag getter, and some add extra accessors.
PyTypeObject KruxContentOnlyElementType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.__ContentOnlyElement",
    .tp_basicsize = sizeof(KruxContentOnlyElement),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,  // GC support is inherited from _Element
    .tp_getset = contentOnlyGetSet,
    .tp_base = &KruxElementType,
    .tp_new = contentOnlyNew,
};

PyTypeObject KruxCommentType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._Comment",
    .tp_basicsize = sizeof(KruxContentOnlyElement),
    .tp_repr = commentRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,  // GC support is inherited from _Element
    .tp_getset = commentGetSet,
    .tp_base = &KruxContentOnlyElementType,
};

PyTypeObject KruxProcessingInstructionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ProcessingInstruction",
    .tp_basicsize = sizeof(KruxContentOnlyElement),
    .tp_repr = piRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,  // GC support is inherited from _Element
    .tp_getset = piGetSet,
    .tp_base = &KruxContentOnlyElementType,
};

PyTypeObject KruxEntityType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._Entity",
    .tp_basicsize = sizeof(KruxContentOnlyElement),
    .tp_repr = entityRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,  // GC support is inherited from _Element
    .tp_getset = entityGetSet,
    .tp_base = &KruxContentOnlyElementType,
};

// The base is readied first, so each subtype's tp_base is ready before the subtype itself. The
// last argument is false only for the base and true for the three concrete types.
int readyNodeProxyTypes(PyObject* module) noexcept {
    if (readyType(module, &KruxContentOnlyElementType, &contentOnlyElementOps, false) < 0) return -1;
    if (readyType(module, &KruxCommentType, &contentOnlyElementOps, true) < 0) return -1;
    if (readyType(module, &KruxProcessingInstructionType, &contentOnlyElementOps, true) < 0) return -1;
    return readyType(module, &KruxEntityType, &contentOnlyElementOps, true);
}

}  // namespace krux
