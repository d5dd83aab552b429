// QName and CDATA: small value classes that the tree functions recognise by type.
#include "arbo/tree/qname.h"

#include <structmember.h>

#include "core/args.h"
#include "arbo/tree/treehelpers.h"
#include "arbo/base/startup.h"
#include "arbo/tree/proxy.h"
#include "core/ref.h"

namespace krux {

namespace msg {
// Message for a tag of a type it cannot take. %R gets the offending object's type, not its value;
// at 295 that is the type of the element's tag attribute.
constexpr char kInvalidInputTag[] = "Invalid input tag of type %R";
}  // namespace msg

namespace {

// ---- QName ------------------------------------------------------------------------------------------

PyObject* qnameNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // tp_new sets every field to None, so dealloc, str, hash and compare find valid objects even
    // when __init__ never ran or failed. __init__ then replaces all three fields together.
    auto* self = reinterpret_cast<KruxQName*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->text = newRef(Py_None);
    self->localname = newRef(Py_None);
    self->ns = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

void qnameDealloc(PyObject* op) noexcept {
    auto* self = reinterpret_cast<KruxQName*>(op);
    Py_CLEAR(self->text);
    Py_CLEAR(self->localname);
    Py_CLEAR(self->ns);
    Py_TYPE(op)->tp_free(op);
}

// Turns any accepted input into three fields: text in brace notation, localname, and the namespace
// or None. Nothing is stored until every step has succeeded.
int qnameInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const names[] = {"text_or_uri_or_element", "tag"};
    PyObject* v[2] = {nullptr, Py_None};
    if (parseTupleArguments(signature("QName", names, 2, 1), args, kwargs, v) < 0) return -1;
    PyObject* value = v[0];
    PyObject* tag = v[1];
    // QName(None, tag) is read as QName(tag): the second argument moves into the first place,
    // which allows generic two-argument calls without a namespace. QName(None) and QName(None,
    // None) leave value as None, and that raises below.
    if (value == Py_None) {
        value = tag;
        tag = Py_None;
    }
    // Text and bytes are used as given. An element gives its tag attribute, which must itself be
    // text or bytes; a QName gives its text; any other object gives its str().
    Ref<> text = borrow(value);
    if (!PyUnicode_Check(value) && !PyBytes_Check(value)) {
        if (isElement(value)) {
            text = steal(PyObject_GetAttrString(value, "tag"));
            if (!text) return -1;
            if (!PyUnicode_Check(text.get()) && !PyBytes_Check(text.get())) {
                PyErr_Format(PyExc_ValueError, msg::kInvalidInputTag,
                             reinterpret_cast<PyObject*>(Py_TYPE(text.get())));
                return -1;
            }
        } else if (isQName(value)) {
            text = borrow(reinterpret_cast<KruxQName*>(value)->text);
        } else if (value == Py_None) {
            PyErr_Format(PyExc_ValueError, msg::kInvalidInputTag, reinterpret_cast<PyObject*>(Py_TYPE(value)));
            return -1;
        } else {
            text = steal(PyObject_Str(value));
            if (!text) return -1;
        }
    }
    PyObject* rawNs;
    PyObject* rawName;
    // The namespace and name come back as new references, which the two Refs below take over. The
    // name is bytes; the namespace is bytes or None.
    if (splitNsTag(text.get(), &rawNs, &rawName) < 0) return -1;
    Ref<> ns = steal(rawNs);
    Ref<> name = steal(rawName);
    // Example: QName('{u}n', 'm') keeps namespace u from the first argument and takes m as the
    // name, giving '{u}m'. QName('u', 'm') has no braces, so when the split finds no namespace 'u'
    // becomes the namespace, and the result is also '{u}m'.
    if (tag != Py_None) {
        // (uri, name): a first argument without braces is the namespace.
        if (ns.get() == Py_None) ns = std::move(name);
        name = steal(utf8(tag));
        if (!name) return -1;
    }
    // The check runs after the second argument may have replaced the name, so the name that is
    // stored is the one that gets checked.
    if (tagValidOrRaise(name.get()) < 0) return -1;
    Ref<> localname = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(name.get()), PyBytes_GET_SIZE(name.get()), nullptr));
    if (!localname) return -1;
    Ref<> nsText;
    Ref<> fullText;
    // Without a namespace, text is the local name itself, shared through a second reference.
    if (ns.get() == Py_None) {
        nsText = none();
        fullText = localname.copy();
    } else {
        nsText = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(ns.get()), PyBytes_GET_SIZE(ns.get()), nullptr));
        if (!nsText) return -1;
        fullText = steal(PyUnicode_FromFormat("{%U}%U", nsText.get(), localname.get()));
        if (!fullText) return -1;
    }
    auto* self = reinterpret_cast<KruxQName*>(op);
    // The old values are dropped only here, so re-initialising an existing QName that fails part
    // way leaves it as it was.
    Py_SETREF(self->text, fullText.release());
    Py_SETREF(self->localname, localname.release());
    Py_SETREF(self->ns, nsText.release());
    return 0;
}

// str(), hash and comparison all go through text alone, so a QName equals, and hashes like, the
// str of its brace notation: QName('{u}n') == '{u}n'.
PyObject* qnameStr(PyObject* op) noexcept {
    return PyObject_Str(reinterpret_cast<KruxQName*>(op)->text);
}

Py_hash_t qnameHash(PyObject* op) noexcept {
    return PyObject_Hash(reinterpret_cast<KruxQName*>(op)->text);
}

PyObject* qnameRichCompare(PyObject* op, PyObject* other, int cmp) noexcept {
    Ref<> otherText;
    // Exact type test: an instance of a QName subclass is compared through its str(), which is its
    // text unless the subclass overrides __str__.
    if (Py_TYPE(other) == &KruxQNameType) {
        otherText = borrow(reinterpret_cast<KruxQName*>(other)->text);
    } else if (PyUnicode_Check(other)) {
        otherText = borrow(other);
    } else {
        otherText = steal(PyObject_Str(other));
        if (!otherText) {
            // If str() of the other object fails with ValueError or UnicodeDecodeError, the
            // comparison returns NotImplemented, so Python tries the reflected operation. Any
            // other error propagates.
            if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
                PyErr_Clear();
                Py_RETURN_NOTIMPLEMENTED;
            }
            return nullptr;
        }
    }
    return PyObject_RichCompare(reinterpret_cast<KruxQName*>(op)->text, otherText.get(), cmp);
}

// Read-only attributes; namespace reads the ns field.
PyMemberDef qnameMembers[] = {
    {"text", T_OBJECT, offsetof(KruxQName, text), READONLY, nullptr},
    {"localname", T_OBJECT, offsetof(KruxQName, localname), READONLY, nullptr},
    {"namespace", T_OBJECT, offsetof(KruxQName, ns), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- CDATA ------------------------------------------------------------------------------------------

PyObject* cdataNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxCData*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // utf8Data stays None until __init__ succeeds.
    self->utf8Data = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

void cdataDealloc(PyObject* op) noexcept {
    Py_CLEAR(reinterpret_cast<KruxCData*>(op)->utf8Data);
    Py_TYPE(op)->tp_free(op);
}

// The single required argument goes through utf8, which gives the bytes stored here or fails. On
// failure the previous utf8Data stays.
int cdataInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const names[] = {"data"};
    PyObject* data = nullptr;
    if (parseTupleArguments(signature("CDATA", names, 1, 1), args, kwargs, &data) < 0) return -1;
    PyObject* bytes = utf8(data);
    if (!bytes) return -1;
    Py_SETREF(reinterpret_cast<KruxCData*>(op)->utf8Data, bytes);
    return 0;
}

}  // namespace

PyTypeObject KruxQNameType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.QName",
    .tp_basicsize = sizeof(KruxQName),
    .tp_dealloc = qnameDealloc,
    .tp_hash = qnameHash,
    .tp_str = qnameStr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "QName(text_or_uri_or_element, tag=None)\n--\n\n"
              "QName wrapper for qualified XML names.\n\n"
              "Pass a tag name by itself or a namespace URI and a tag name to\n"
              "create a qualified name.  Alternatively, pass an Element to\n"
              "extract its tag name.  ``None`` as first argument is ignored in\n"
              "order to allow for generic 2-argument usage.\n",
    .tp_richcompare = qnameRichCompare,
    .tp_members = qnameMembers,
    .tp_init = qnameInit,
    .tp_new = qnameNew,
};

PyTypeObject KruxCDataType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.CDATA",
    .tp_basicsize = sizeof(KruxCData),
    .tp_dealloc = cdataDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "CDATA(data)\n--\n\n"
              "CDATA factory.  This factory creates an opaque data object that\n"
              "can be used to set Element text.  The usual way to use it is::\n\n"
              "    >>> el = Element('content')\n"
              "    >>> el.text = CDATA('a string')\n",
    .tp_init = cdataInit,
    .tp_new = cdataNew,
};

// QName is readied first; a failure there returns before CDATA is touched.
int readyQNameTypes(PyObject* module) noexcept {
    if (readyType(module, &KruxQNameType, nullptr, true) < 0) return -1;
    return readyType(module, &KruxCDataType, nullptr, true);
}

}  // namespace krux
