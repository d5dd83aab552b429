// Comment, processing-instruction and entity-reference proxies.
#include "arbo/tree/docguard.h"
#include "core/args.h"
#include "arbo/tree/nodeproxies.h"

#include <libxml/tree.h>

#include <cstring>

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/element.h"
#include "arbo/tree/element_edit.h"
#include "arbo/base/startup.h"
#include "arbo/tree/proxy.h"
#include "core/ref.h"

namespace krux {

namespace msg {
// TypeError text shared by every mutator of the content-only proxies: item assignment, set(),
// append() and insert().
constexpr char kImmutable[] = "this element does not have children or attributes";
constexpr char kInvalidEntityName[] = "Invalid entity name '%U'";
constexpr char kListIndex[] = "list index out of range";
constexpr char kBadComment[] = "Comment may not contain '--' or end with '-'";
constexpr char kBadPiName[] = "Invalid PI name '%U'";
constexpr char kBadPiText[] = "PI text must not contain '?>'";
// Three groups per match: the name, the value between single quotes, and the value between double
// quotes. Only one quote group takes part in any match. The leading \s+ means a name counts only
// after whitespace, which is why piAttribGet pads the text with a space.
constexpr char kPiAttributesPattern[] = "\\s+(\\w+)\\s*=\\s*(?:\\'([^\\']*)\\'|\"([^\"]*)\")";
}  // namespace msg

namespace {

// Filled once by initPiAttributes; piAttribGet raises AttributeError for as long as piAttributes
// is still null.
struct NodeProxiesState {
    PyObject* piAttributes = nullptr;  // strong: findall of the pseudo-attribute pattern
} nodeProxiesState;

// The cast holds for all three proxy types because KruxContentOnlyElement starts with its
// KruxElement base.
KruxElement* asElement(PyObject* op) noexcept { return reinterpret_cast<KruxElement*>(op); }

// The default raiseImmutable slot: it always sets TypeError and returns -1, so callers can return
// its result directly.
int contentOnlyRaiseImmutable(KruxContentOnlyElement*) noexcept {
    PyErr_SetString(PyExc_TypeError, msg::kImmutable);
    return -1;
}

// Makes the instance as _Element does, then points ops at the default table so raiseImmutable
// dispatches through it. A failed elementNew passes its null and exception straight through.
PyObject* contentOnlyNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* op = elementNew(type, args, kwargs);
    if (op) reinterpret_cast<KruxContentOnlyElement*>(op)->ops = &contentOnlyElementOps;
    return op;
}

// The module-level factory named name, looked up at each use.
PyObject* moduleFactory(const char* name) noexcept {
    // Without the module there is no factory to return; the AttributeError carries the factory's
    // name.
    PyObject* module = arboModule();
    if (!module) {
        PyErr_SetString(PyExc_AttributeError, name);
        return nullptr;
    }
    // A new reference to the attribute, or null with the AttributeError from the lookup.
    return PyObject_GetAttrString(module, name);
}

// bytes must already be a bytes object, since the macros do not check its type. Comments reject
// any "--" and a trailing '-': "a--b" and "ab-" fail, "a-b" and "" pass, and the length guard
// keeps "" from reading text[-1]. PIs reject "?>": "x?>y" fails. Every other node type passes.
int checkNodeText(xmlElementType type, PyObject* bytes) noexcept {
    const char* text = PyBytes_AS_STRING(bytes);
    Py_ssize_t length = PyBytes_GET_SIZE(bytes);
    if (type == XML_COMMENT_NODE && (std::strstr(text, "--") || (length > 0 && text[length - 1] == '-'))) {
        PyErr_SetString(PyExc_ValueError, msg::kBadComment);
        return -1;
    }
    if (type == XML_PI_NODE && std::strstr(text, "?>")) {
        PyErr_SetString(PyExc_ValueError, msg::kBadPiText);
        return -1;
    }
    return 0;
}

// A node without content reads as an empty str rather than None.
PyObject* contentTextGet(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    if (!self->node->content) return PyUnicode_New(0, 0);
    return funicode(self->node->content);
}

// Encoding and the text rules run before the document edit is entered, so a rejected value leaves
// the node untouched. Deleting the attribute is refused; assigning None clears the content.
int contentTextSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    Ref<> bytes;
    if (value != Py_None) {
        if (!(bytes = steal(utf8(value)))) return -1;
        // the same rules as the factories: the text must not be able to end the node early
        if (checkNodeText(self->node->type, bytes.get()) < 0) return -1;
    }
    // The node's validity is checked a second time once the edit has been entered.
    DocumentEdit editing;
    if (editing.enterFor(self) < 0 || assertValidNode(self) < 0) return -1;
    // bytes is empty only when None was assigned.
    if (!bytes) {
        // a comment without content is not written at all: keep it as an empty comment instead
        const xmlChar* empty = self->node->type == XML_COMMENT_NODE ? reinterpret_cast<const xmlChar*>("") : nullptr;
        xmlNodeSetContent(self->node, empty);
        return 0;
    }
    // The UTF-8 bytes reach libxml2 as they are. The checks above ran on these same bytes.
    xmlNodeSetContent(self->node, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get())));
    return 0;
}

// Serves both the PI target and the entity name: both live in the libxml2 node's name.
PyObject* nodeNameGet(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    return funicode(self->node->name);
}

// Every call returns a new reference to the module's one empty attribute mapping. AttributeError
// is raised if that mapping is missing.
PyObject* contentAttribGet(PyObject*, void*) noexcept {
    PyObject* mapping = moduleEmptyAttribMapping();
    if (!mapping) {
        PyErr_SetString(PyExc_AttributeError, "attrib");
        return nullptr;
    }
    return newRef(mapping);
}

// ---- no children, no attributes ---------------------------------------------------------------------

Py_ssize_t contentOnlyLength(PyObject*) noexcept { return 0; }

// Any slice yields a new empty list. Every other key, integer or not, raises IndexError, since
// there are no children to index.
PyObject* contentOnlySubscript(PyObject*, PyObject* key) noexcept {
    if (PySlice_Check(key)) return PyList_New(0);
    PyErr_SetString(PyExc_IndexError, msg::kListIndex);
    return nullptr;
}

// Dispatches through the instance's ops and falls back to the default table when ops is unset.
// Either way the result is -1 with an exception set.
int raiseImmutable(PyObject* op) noexcept {
    auto* self = reinterpret_cast<KruxContentOnlyElement*>(op);
    return (self->ops ? self->ops : &contentOnlyElementOps)->raiseImmutable(self);
}

// A null value means deletion, which is passed on to the _Element code. Any assignment raises the
// immutable TypeError.
int contentOnlyAssSubscript(PyObject* op, PyObject* key, PyObject* value) noexcept {
    if (!value) return elementAssSubscript(op, key, value);  // deleting works as for elements
    return raiseImmutable(op);
}

// len() is always 0; no item access is offered through the sequence protocol.
PySequenceMethods contentOnlyAsSequence = {
    .sq_length = contentOnlyLength,
};

// Subscripting goes through these mapping slots: reads see an empty container, and writes raise.
PyMappingMethods contentOnlyAsMapping = {
    .mp_length = contentOnlyLength,
    .mp_subscript = contentOnlySubscript,
    .mp_ass_subscript = contentOnlyAssSubscript,
};

// Arguments are parsed first, so a call with the wrong arguments gets the argument error rather
// than the immutable TypeError. values holds two entries, which covers set(), append() and
// insert(). The result is always null with an exception.
PyObject* immutableMethod(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          const Signature& sig) noexcept {
    PyObject* values[2] = {};  // (at most two parameters)
    if (parseArguments(sig, args, nargs, kwnames, values) < 0) return nullptr;
    raiseImmutable(op);
    return nullptr;
}

PyObject* contentOnlySet(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"key", "value"};
    static constexpr Signature kSignature = signature("set", names, 2, 2);
    return immutableMethod(op, args, nargs, kwnames, kSignature);
}

PyObject* contentOnlyAppend(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"element"};
    static constexpr Signature kSignature = signature("append", names, 1, 1);
    return immutableMethod(op, args, nargs, kwnames, kSignature);
}

PyObject* contentOnlyInsert(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"index", "value"};
    static constexpr Signature kSignature = signature("insert", names, 2, 2);
    return immutableMethod(op, args, nargs, kwnames, kSignature);
}

// The arguments are checked as for a real element. With no attributes to find, the result is None.
PyObject* contentOnlyGet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"key", "default"};
    PyObject* values[2] = {};
    if (parseArguments(signature("get", names, 2, 1), args, nargs, kwnames, values) < 0) return nullptr;
    Py_RETURN_NONE;
}

// keys(), items() and values() each return a new empty list.
PyObject* contentOnlyEmptyList(PyObject*, PyObject*) noexcept { return PyList_New(0); }

// The mutators raise; the readers answer as an element with no attributes would.
PyMethodDef contentOnlyMethods[] = {
    fastMethod("set", contentOnlySet, "set($self, key, value)\n--\n\n"),
    fastMethod("append", contentOnlyAppend, "append($self, element)\n--\n\n"),
    fastMethod("insert", contentOnlyInsert, "insert($self, index, value)\n--\n\n"),
    fastMethod("get", contentOnlyGet, "get($self, key, default=None)\n--\n\n"),
    {"keys", contentOnlyEmptyList, METH_NOARGS, "keys(self)\n--\n\n"},
    {"items", contentOnlyEmptyList, METH_NOARGS, "items(self)\n--\n\n"},
    {"values", contentOnlyEmptyList, METH_NOARGS, "values(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// text is readable and writable under the comment and PI rules; attrib is read-only. _Entity
// replaces text with a read-only getter.
PyGetSetDef contentOnlyGetSet[] = {
    {"text", contentTextGet, contentTextSet, nullptr, nullptr},
    {"attrib", contentAttribGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- _Comment ---------------------------------------------------------------------------------------

PyObject* commentTagGet(PyObject*, void*) noexcept { return moduleFactory("Comment"); }

// text is read through attribute lookup, so a subclass's text property shows here. A text of " hi
// " gives "<!-- hi -->".
PyObject* commentRepr(PyObject* op) noexcept {
    Ref<> text = steal(PyObject_GetAttrString(op, "text"));
    if (!text) return nullptr;
    return PyUnicode_FromFormat("<!--%S-->", text.get());
}

// tag is the module's Comment factory itself, looked up on every read.
PyGetSetDef commentGetSet[] = {
    {"tag", commentTagGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- _ProcessingInstruction -------------------------------------------------------------------------

PyObject* piTagGet(PyObject*, void*) noexcept { return moduleFactory("ProcessingInstruction"); }

// The value is encoded and checked before the document edit starts; a rejected target leaves the
// node unchanged.
int piTargetSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    Ref<> bytes = steal(utf8(value));
    if (!bytes) return -1;
    // the target rules of the factory: a name, and not "xml" in any case
    if (tagValidOrRaise(bytes.get()) < 0) return -1;
    // The "xml" check compares case-insensitively by setting bit 0x20: 'X' (0x58) | 0x20 is 'x'
    // (0x78), so "XmL" is rejected. "xmls" passes because only three-byte names are tested.
    const char* t = PyBytes_AS_STRING(bytes.get());
    if (PyBytes_GET_SIZE(bytes.get()) == 3 && (t[0] | 0x20) == 'x' && (t[1] | 0x20) == 'm' && (t[2] | 0x20) == 'l') {
        Ref<> shown = steal(funicode(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get()))));  // the name as text, whichever type it came in
        // If the name cannot be turned into text, the conversion's exception stands in place of
        // the ValueError.
        if (shown) PyErr_Format(PyExc_ValueError, msg::kBadPiName, shown.get());
        return -1;
    }
    DocumentEdit editing;  // after the checks: their messages may run the value's own code
    if (editing.enterFor(self) < 0 || assertValidNode(self) < 0) return -1;
    // renameNode's status is the setter's result.
    return renameNode(self->node, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get())));
}

// The pseudo-attributes of the PI's text as a new dict; later names replace earlier ones.
PyObject* piAttribGet(PyObject* op, void*) noexcept {
    // text goes through attribute lookup, so a subclass's text property is what gets parsed.
    Ref<> text = steal(PyObject_GetAttrString(op, "text"));
    if (!text) return nullptr;
    // For the text "a='1' b=\"2\"" the padded form is " a='1' b=\"2\"". Without the pad, a name at
    // the very start would not match the pattern's leading \s+.
    Ref<> padded = steal(PyUnicode_FromFormat(" %S", text.get()));
    if (!padded) return nullptr;
    if (!nodeProxiesState.piAttributes) {
        PyErr_SetString(PyExc_AttributeError, "attrib");
        return nullptr;
    }
    // findall returns a list of 3-tuples, one per match, because the pattern has three groups.
    Ref<> matches = steal(PyObject_CallOneArg(nodeProxiesState.piAttributes, padded.get()));
    if (!matches) return nullptr;
    Ref<> result = steal(PyDict_New());
    if (!result) return nullptr;
    Ref<> it = steal(PyObject_GetIter(matches.get()));
    if (!it) return nullptr;
    while (Ref<> match = steal(PyIter_Next(it.get()))) {
        PyObject *name, *single, *quoted;
        if (!PyArg_ParseTuple(match.get(), "OOO", &name, &single, &quoted)) return nullptr;
        // An empty single-quote group means the double-quoted form matched; for a='' both groups
        // are empty and the result is the same "".
        int nonEmpty = PyObject_IsTrue(single);
        if (nonEmpty < 0) return nullptr;
        if (PyDict_SetItem(result.get(), name, nonEmpty ? single : quoted) < 0) return nullptr;
    }
    // PyIter_Next gives null both at the end and on error; only the second leaves an exception
    // set.
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

// default starts as None so that get(key) works without it. Each call parses the PI's text afresh
// into a new dict.
PyObject* piGet(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"key", "default"};
    PyObject* values[2] = {nullptr, Py_None};
    if (parseArguments(signature("get", names, 2, 1), args, nargs, kwnames, values) < 0) return nullptr;
    Ref<> attrib = steal(piAttribGet(op, nullptr));
    if (!attrib) return nullptr;
    return PyObject_CallMethod(attrib.get(), "get", "OO", values[0], values[1]);
}

PyMethodDef piMethods[] = {
    {"get", asCFunction(piGet), METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, default=None)\n--\n\nGets a processing instruction attribute.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

// The target is shown alone when the text is empty. Target "php" with text "" gives "<?php?>";
// with text "x=1" it gives "<?php x=1?>".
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

// target reads the node name and renames under the factory's rules. attrib is rebuilt on every
// read.
PyGetSetDef piGetSet[] = {
    {"tag", piTagGet, nullptr, nullptr, nullptr},
    {"target", nodeNameGet, piTargetSet, nullptr, nullptr},
    {"attrib", piAttribGet, nullptr, "Returns a dict containing all pseudo-attributes that can be\n"
                                     "        parsed from the text content of this processing instruction.\n"
                                     "        Note that modifying the dict currently has no effect on the\n"
                                     "        XML node, although this is not guaranteed to stay this way.\n        ", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- _Entity ----------------------------------------------------------------------------------------

PyObject* entityTagGet(PyObject*, void*) noexcept { return moduleFactory("Entity"); }

// Any '&' or ';' anywhere in the name is refused, so "amp;" and "a&b" fail. Every other check is
// left to renameEntityReference.
int entityNameSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    Ref<> bytes = steal(utf8(value));
    if (!bytes) return -1;
    if (std::strpbrk(PyBytes_AS_STRING(bytes.get()), "&;")) {
        Ref<> text = steal(funicode(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get()))));
        if (!text) return -1;
        PyErr_Format(PyExc_ValueError, msg::kInvalidEntityName, text.get());
        return -1;
    }
    DocumentEdit editing;  // after the checks: their messages may run the value's own code
    if (editing.enterFor(self) < 0 || assertValidNode(self) < 0) return -1;
    return renameEntityReference(self->node, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get())));
}

// The text is derived from the name alone, so the entity name "amp" reads as "&amp;".
PyObject* entityTextGet(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    Ref<> name = steal(funicode(self->node->name));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("&%U;", name.get());
}

// The name is read through attribute lookup, so a subclass's name property is used. The result has
// the same "&name;" form.
PyObject* entityRepr(PyObject* op) noexcept {
    Ref<> name = steal(PyObject_GetAttrString(op, "name"));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("&%S;", name.get());
}

// This text getset has no setter and shadows the inherited writable one, so assigning text on an
// entity raises AttributeError.
PyGetSetDef entityGetSet[] = {
    {"tag", entityTagGet, nullptr, nullptr, nullptr},
    {"name", nodeNameGet, entityNameSet, nullptr, nullptr},
    {"text", entityTextGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The one ops table every content-only proxy uses; contentOnlyNew installs it, and raiseImmutable
// falls back to it.
const ContentOnlyElementOps contentOnlyElementOps = {contentOnlyRaiseImmutable};

// The shared base of the three proxy types. Its subtypes leave tp_new unset, so PyType_Ready gives
// them contentOnlyNew and with it the ops table.
PyTypeObject KruxContentOnlyElementType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.__ContentOnlyElement",
    .tp_basicsize = sizeof(KruxContentOnlyElement),
    .tp_as_sequence = &contentOnlyAsSequence,
    .tp_as_mapping = &contentOnlyAsMapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,  // GC support is inherited from _Element
    .tp_methods = contentOnlyMethods,
    .tp_getset = contentOnlyGetSet,
    .tp_base = &KruxElementType,
    .tp_new = contentOnlyNew,
};

// The comment proxy adds only a repr and a tag; its layout is the base's.
PyTypeObject KruxCommentType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._Comment",
    .tp_basicsize = sizeof(KruxContentOnlyElement),
    .tp_repr = commentRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,  // GC support is inherited from _Element
    .tp_getset = commentGetSet,
    .tp_base = &KruxContentOnlyElementType,
};

// The PI proxy adds target, attrib, get() and a repr on top of the base.
PyTypeObject KruxProcessingInstructionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ProcessingInstruction",
    .tp_basicsize = sizeof(KruxContentOnlyElement),
    .tp_repr = piRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,  // GC support is inherited from _Element
    .tp_methods = piMethods,
    .tp_getset = piGetSet,
    .tp_base = &KruxContentOnlyElementType,
};

// The entity proxy adds tag, name and a read-only text.
PyTypeObject KruxEntityType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._Entity",
    .tp_basicsize = sizeof(KruxContentOnlyElement),
    .tp_repr = entityRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,  // GC support is inherited from _Element
    .tp_getset = entityGetSet,
    .tp_base = &KruxContentOnlyElementType,
};

// The base is readied first because each subtype inherits from it. The last argument is false only
// for the base, which is readied but not published on the module.
int readyNodeProxyTypes(PyObject* module) noexcept {
    if (readyType(module, &KruxContentOnlyElementType, &contentOnlyElementOps, false) < 0) return -1;
    if (readyType(module, &KruxCommentType, &contentOnlyElementOps, true) < 0) return -1;
    if (readyType(module, &KruxProcessingInstructionType, &contentOnlyElementOps, true) < 0) return -1;
    return readyType(module, &KruxEntityType, &contentOnlyElementOps, true);
}

// The pattern is compiled with re.U. The pattern object is dropped here, but the bound findall
// kept in piAttributes still references it.
int initPiAttributes(PyObject*) noexcept {
    PyObject* re = moduleRe();
    if (!re) {
        PyErr_SetString(PyExc_ImportError, "re");
        return -1;
    }
    Ref<> flag = steal(PyObject_GetAttrString(re, "U"));
    if (!flag) return -1;
    Ref<> pattern = steal(PyObject_CallMethod(re, "compile", "sO", msg::kPiAttributesPattern, flag.get()));
    if (!pattern) return -1;
    return keepGlobal(&nodeProxiesState.piAttributes, PyObject_GetAttrString(pattern.get(), "findall"));
}

}  // namespace krux
