// Read-only and restricted proxies. They are never stored in a node's _private field and keep neither
// the node nor its document alive: whoever hands them out keeps the nodes in place and invalidates the
// whole group (every proxy made from one root by navigation) when its call ends.
#include "arbo/lookup/readonlytree.h"

#include <libxml/tree.h>

#include <cstring>

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/idrecords.h"
#include "core/compat_libxml.h"
#include "core/args.h"
#include "arbo/tree/element_edit.h"
#include "arbo/base/startup.h"
#include "arbo/tree/copynode.h"
#include "arbo/tree/proxy.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/slots.h"
#include "core/dicthold.h"

namespace krux {

namespace msg {
constexpr char kInvalidated[] = "Proxy invalidated!";
constexpr char kUnsupportedNodeType[] = "Unsupported node type: %d";
constexpr char kUnsupportedElementType[] = "Unsupported element type: %d";
constexpr char kListIndex[] = "list index out of range";
constexpr char kInvalidArgumentType[] = "invalid argument type %S";
constexpr char kInvalidElement[] = "invalid element";
constexpr char kDelete[] = "__del__";
constexpr char kInvalidEntityName[] = "Invalid entity name '%U'";
constexpr char kHasRoot[] = "cannot append, document already has a root element";
constexpr char kTopLevelType[] = "unsupported element type for top-level node: %d";
constexpr char kNotInstantiable[] = "This type cannot be instantiated from Python";
// Raised as AttributeError when the source handed to initReadOnlyProxy carries no member list. The
// text is the one Python itself gives for calling append on None.
constexpr char kNoGroup[] = "'NoneType' object has no attribute 'append'";
}  // namespace msg

namespace {

// Declared ahead because the helpers and ops tables below test against these types, and the type
// objects are defined only after the method tables they point to.
extern PyTypeObject KruxReadOnlyProxyType;
extern PyTypeObject KruxReadOnlyPIProxyType;
extern PyTypeObject KruxReadOnlyEntityProxyType;
extern PyTypeObject KruxReadOnlyElementProxyType;
extern PyTypeObject KruxModifyContentOnlyProxyType;
extern PyTypeObject KruxModifyContentOnlyPIProxyType;
extern PyTypeObject KruxModifyContentOnlyEntityProxyType;
extern PyTypeObject KruxAppendOnlyElementProxyType;
extern PyTypeObject KruxOpaqueNodeWrapperType;
extern PyTypeObject KruxOpaqueDocumentWrapperType;

KruxReadOnlyProxy* asProxy(PyObject* op) noexcept { return reinterpret_cast<KruxReadOnlyProxy*>(op); }
// True for every proxy class here, since all of them derive from _ReadOnlyProxy, including the
// modify-content and append-only ones.
bool isReadOnlyProxy(PyObject* op) noexcept { return PyObject_TypeCheck(op, &KruxReadOnlyProxyType); }
// Also true for _OpaqueDocumentWrapper, which derives from _OpaqueNodeWrapper.
bool isOpaqueWrapper(PyObject* op) noexcept { return PyObject_TypeCheck(op, &KruxOpaqueNodeWrapperType); }

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- C operations of _ReadOnlyProxy -------------------------------------------------------------------

int proxyAssertNode(KruxReadOnlyProxy* self) noexcept {
    // node is cleared only by freeReadOnlyProxies when the group ends; from then on every accessor
    // of the proxy fails with ReferenceError instead of touching libxml2.
    if (self->node) return 0;
    PyErr_SetString(PyExc_ReferenceError, msg::kInvalidated);
    return -1;
}

int proxyRaiseUnsupportedType(KruxReadOnlyProxy* self) noexcept {
    // Reads node->type, so callers must have passed the node check first; each accessor below does
    // that at its start.
    PyErr_Format(PyExc_TypeError, msg::kUnsupportedNodeType, static_cast<int>(self->node->type));
    return -1;
}

// Marks the node as owned by the group: freeReadOnlyProxies frees it together with its subtree
// when the group is invalidated, instead of just forgetting it.
void proxySetFreeAfterUse(KruxReadOnlyProxy* self) noexcept { self->freeAfterUse = 1; }

// Every accessor starts here: the check runs through the object's own table.
int checked(PyObject* op) noexcept { return asProxy(op)->ops->assertNode(asProxy(op)); }

PyObject* proxyCopy(KruxReadOnlyProxy* self) noexcept {
    // An invalidated proxy copies to itself, so copy() never fails on a cleared proxy.
    if (!self->node) return newRef(reinterpret_cast<PyObject*>(self));
    xmlNode* node = self->node;
    // The copy is a normal tree in a fresh document, so the result is a regular element, not a
    // proxy, and outlives the group.
    xmlDoc* copy = copyNodeIntoNewDoc(node->doc, node);
    if (!copy) return nullptr;
    Ref<KruxDocument> doc = Ref<KruxDocument>::steal(documentFactory(copy, Py_None));
    if (!doc) return nullptr;
    // An element node is found through the document's root. A comment or PI copy is found by
    // scanning the top-level children for the first node of the original's type. If neither
    // matches, the result is None.
    if (xmlNode* root = xmlDocGetRootElement(copy)) return elementFactory(doc.get(), root);
    for (xmlNode* c = copy->children; c; c = c->next)
        if (c->type == node->type) return elementFactory(doc.get(), c);
    Py_RETURN_NONE;
}

PyObject* proxyGetchildren(KruxReadOnlyProxy* self) noexcept {
    // The check goes through the ops table like every other accessor, so a class with its own
    // table decides the check.
    if (self->ops->assertNode(self) < 0) return nullptr;
    Ref<> result = steal(PyList_New(0));
    if (!result) return nullptr;
    for (xmlNode* c = firstChildNode(self->node); c; c = c->next) {
        // Text, CDATA and other non-element-like children are skipped, so indices here match len()
        // and subscripting.
        if (!isElementLike(c)) continue;
        // The child joins the group through self->source, the group's root, not through self; only
        // the root holds the member list that initReadOnlyProxy appends to.
        Ref<> proxy = steal(newReadOnlyProxy(self->source, c));
        if (!proxy || PyList_Append(result.get(), proxy.get()) < 0) return nullptr;
    }
    return result.release();
}

// The table shared by every class except _AppendOnlyElementProxy, whose table extends this one
// with append.
constexpr ReadOnlyProxyOps readOnlyProxyOps = {proxyAssertNode, proxyRaiseUnsupportedType, proxySetFreeAfterUse,
                                               proxyCopy, proxyGetchildren};

// ---- creation, groups and lifetime --------------------------------------------------------------------

PyObject* proxyNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // tp_alloc zero-fills the object, so only the non-zero fields need setting. A fresh proxy
    // belongs to no group until initReadOnlyProxy runs.
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxReadOnlyProxy* self = asProxy(op);
    self->ops = &readOnlyProxyOps;
    self->freeAfterUse = 0;
    self->node = nullptr;
    // source and members always hold an object, None before grouping, so traverse, clear and the
    // group code never meet a null.
    self->source = newRef(Py_None);
    self->members = newRef(Py_None);
    return op;
}

int proxyTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    // A group root holds itself through both source and its members list. That cycle is only
    // broken by the collector, so both fields must be visited.
    Py_VISIT(asProxy(op)->source);
    Py_VISIT(asProxy(op)->members);
    return 0;
}

int proxyClear(PyObject* op) noexcept {
    Py_CLEAR(asProxy(op)->source);
    Py_CLEAR(asProxy(op)->members);
    return 0;
}

// Links proxy into source's group, or makes it the root of a new group when source is None.
int initReadOnlyProxy(KruxReadOnlyProxy* proxy, PyObject* source) noexcept {
    PyObject* self = reinterpret_cast<PyObject*>(proxy);
    if (!source || source == Py_None) {
        // A new group: the root's member list starts with the root itself, and its source is
        // itself. Every later proxy made by navigation names this root as its source.
        Ref<> members = steal(PyList_New(1));
        if (!members) return -1;
        PyList_SET_ITEM(members.get(), 0, newRef(self));
        Py_SETREF(proxy->source, newRef(self));
        Py_SETREF(proxy->members, members.release());
        return 0;
    }
    // Only a proxy's members can be a group list. A non-proxy source, or a non-root proxy whose
    // members is still None, ends in the AttributeError below.
    PyObject* members = isReadOnlyProxy(source) ? asProxy(source)->members : Py_None;
    if (!members || !PyList_Check(members)) {
        PyErr_SetString(PyExc_AttributeError, msg::kNoGroup);
        return -1;
    }
    // The new proxy is appended to the root's list so that freeReadOnlyProxies reaches it; its own
    // members field stays None.
    if (PyList_Append(members, self) < 0) return -1;
    Py_SETREF(proxy->source, newRef(source));
    return 0;
}

PyObject* makeGroupProxy(PyTypeObject* type, PyObject* source, xmlNode* node) noexcept {
    // tp_new is called directly, so for the append-only type appendOnlyNew runs and installs its
    // own ops table; no __init__ runs.
    Ref<> proxy = steal(type->tp_new(type, nullptr, nullptr));
    if (!proxy) return nullptr;
    // The node is set before grouping. On failure it is cleared again, so the abandoned proxy is
    // dropped without a node.
    asProxy(proxy.get())->node = node;
    if (initReadOnlyProxy(asProxy(proxy.get()), source) < 0) {
        asProxy(proxy.get())->node = nullptr;
        return nullptr;
    }
    return proxy.release();
}

PyObject* proxyOrNone(PyObject* source, xmlNode* node) noexcept {
    // A missing neighbour or parent becomes None rather than an error.
    if (!node) Py_RETURN_NONE;
    return newReadOnlyProxy(source, node);
}

// ---- reading accessors of every read-only proxy ---------------------------------------------------------

PyObject* moduleFactory(const char* name) noexcept {
    // Non-element nodes report the module's factory object (Entity, ProcessingInstruction,
    // Comment) as their tag. Before the module exists, this raises AttributeError naming the
    // attribute.
    PyObject* module = arboModule();
    if (!module) {
        PyErr_SetString(PyExc_AttributeError, name);
        return nullptr;
    }
    return PyObject_GetAttrString(module, name);
}

PyObject* contentText(xmlNode* node) noexcept {
    // A comment or PI without content reads as an empty string, not None.
    if (!node->content) return PyUnicode_New(0, 0);
    return funicode(node->content);
}

PyObject* entityText(xmlNode* node) noexcept {
    Ref<> name = steal(funicode(node->name));
    if (!name) return nullptr;
    // An entity reference reads as its source form, e.g. name "amp" gives "&amp;".
    return PyUnicode_FromFormat("&%U;", name.get());
}

PyObject* proxyTagGet(PyObject* op, void*) noexcept {
    if (checked(op) < 0) return nullptr;
    xmlNode* node = asProxy(op)->node;
    switch (node->type) {
    case XML_ELEMENT_NODE:
        // Elements report their namespaced name; the other supported kinds go to the module
        // factories below.
        return namespacedName(node);
    case XML_ENTITY_REF_NODE:
        return moduleFactory("Entity");
    case XML_PI_NODE:
        return moduleFactory("ProcessingInstruction");
    case XML_COMMENT_NODE:
        return moduleFactory("Comment");
    default:
        // Text, document and every other node kind are refused with TypeError giving the numeric
        // node type.
        asProxy(op)->ops->raiseUnsupportedType(asProxy(op));
        return nullptr;
    }
}

PyObject* proxyTextGet(PyObject* op, void*) noexcept {
    if (checked(op) < 0) return nullptr;
    xmlNode* node = asProxy(op)->node;
    switch (node->type) {
    case XML_PI_NODE:
    case XML_COMMENT_NODE:
        return contentText(node);
    case XML_ENTITY_REF_NODE:
        return entityText(node);
    case XML_ELEMENT_NODE:
        // For elements the text is collected starting at the first child, not read from the
        // element itself.
        return collectText(node->children);
    default:
        asProxy(op)->ops->raiseUnsupportedType(asProxy(op));
        return nullptr;
    }
}

PyObject* proxyTailGet(PyObject* op, void*) noexcept {
    if (checked(op) < 0) return nullptr;
    // The tail is collected from the node's next sibling, so it reads the text between this node
    // and whatever follows it.
    return collectText(asProxy(op)->node->next);
}

PyObject* proxySourcelineGet(PyObject* op, void*) noexcept {
    if (checked(op) < 0) return nullptr;
    long line = compat::nodeLineNo(asProxy(op)->node);
    // libxml2 gives zero or less when it has no line, which is reported as None.
    if (line > 0) return PyLong_FromLong(line);
    Py_RETURN_NONE;
}

PyObject* proxyRepr(PyObject* op) noexcept {
    if (checked(op) < 0) return nullptr;
    xmlNode* node = asProxy(op)->node;
    switch (node->type) {
    case XML_ELEMENT_NODE: {
        // Values are read through attribute lookup, not directly from the node, so the class's own
        // properties supply tag, text and target.
        Ref<> tag = steal(PyObject_GetAttrString(op, "tag"));
        if (!tag) return nullptr;
        return PyUnicode_FromFormat("<Element %S at %p>", tag.get(), op);
    }
    case XML_COMMENT_NODE: {
        Ref<> text = steal(PyObject_GetAttrString(op, "text"));
        if (!text) return nullptr;
        return PyUnicode_FromFormat("<!--%S-->", text.get());
    }
    case XML_ENTITY_REF_NODE:
        return entityText(node);
    case XML_PI_NODE: {
        Ref<> target = steal(PyObject_GetAttrString(op, "target"));
        if (!target) return nullptr;
        Ref<> text = steal(PyObject_GetAttrString(op, "text"));
        if (!text) return nullptr;
        int truth = PyObject_IsTrue(text.get());
        if (truth < 0) return nullptr;
        // A PI with empty text is shown without the space, e.g. target "xml-stylesheet" and text
        // "" gives "<?xml-stylesheet?>".
        if (truth) return PyUnicode_FromFormat("<?%S %S?>", target.get(), text.get());
        return PyUnicode_FromFormat("<?%S?>", target.get());
    }
    default:
        asProxy(op)->ops->raiseUnsupportedType(asProxy(op));
        return nullptr;
    }
}

// ---- navigation -------------------------------------------------------------------------------------------

PyObject* proxyCopyMeth(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // Accepts no arguments; the copy itself is chosen by the ops table.
    if (parseArguments(signature("__copy__"), args, nargs, kwnames, nullptr) < 0) return nullptr;
    return asProxy(op)->ops->copy(asProxy(op));
}

PyObject* proxyDeepcopyMeth(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"memo"};
    PyObject* v[1] = {};
    // memo is required by the signature but not used: a copy is always deep, so __deepcopy__
    // simply calls __copy__ by name.
    if (parseArguments(signature("__deepcopy__", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    return PyObject_CallMethod(op, "__copy__", nullptr);
}

PyObject* proxyGetchildrenMeth(PyObject* op, PyObject*) noexcept {
    return asProxy(op)->ops->getchildren(asProxy(op));
}

PyObject* proxyIterchildren(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"tag", "reversed"};
    PyObject* v[2] = {Py_None, Py_False};
    if (parseArguments(signature("iterchildren", names, 1, 0), args, nargs, kwnames, v) < 0) return nullptr;
    // The node check comes after argument parsing, so bad arguments are reported even on an
    // invalidated proxy.
    if (checked(op) < 0) return nullptr;
    // Children are taken through the getchildren attribute, so an override of getchildren also
    // decides iteration.
    Ref<> children = steal(PyObject_CallMethod(op, "getchildren", nullptr));
    if (!children) return nullptr;
    PyObject* tag = v[0];
    // None or the string "*" selects every child. Any other value is compared with each child's
    // tag by ==, so passing the module's Comment factory selects comment children.
    bool anyTag = tag == Py_None || (PyUnicode_Check(tag) && PyUnicode_CompareWithASCIIString(tag, "*") == 0);
    if (!anyTag) {
        Ref<> kept = steal(PyList_New(0));
        if (!kept) return nullptr;
        Ref<> it = steal(PyObject_GetIter(children.get()));
        if (!it) return nullptr;
        while (Ref<> child = steal(PyIter_Next(it.get()))) {
            Ref<> childTag = steal(PyObject_GetAttrString(child.get(), "tag"));
            if (!childTag) return nullptr;
            int same = PyObject_RichCompareBool(childTag.get(), tag, Py_EQ);
            if (same < 0 || (same && PyList_Append(kept.get(), child.get()) < 0)) return nullptr;
        }
        // PyIter_Next returns null both at the end and on error; only a pending exception tells
        // them apart.
        if (PyErr_Occurred()) return nullptr;
        children = std::move(kept);
    }
    int reverse = PyObject_IsTrue(v[1]);
    if (reverse < 0) return nullptr;
    if (reverse) {
        // An overriding getchildren may return any sequence, so it is turned into a list before
        // PyList_Reverse.
        if (!PyList_Check(children.get())) {
            children = steal(PySequence_List(children.get()));
            if (!children) return nullptr;
        }
        if (PyList_Reverse(children.get()) < 0) return nullptr;
    }
    // The iterator walks a list made now, so later changes to the tree do not show in it.
    return PyObject_GetIter(children.get());
}

PyObject* proxyIter(PyObject* op) noexcept {
    // Iteration shares getchildren's snapshot and its node check.
    Ref<> children = steal(PyObject_CallMethod(op, "getchildren", nullptr));
    if (!children) return nullptr;
    return PyObject_GetIter(children.get());
}

PyObject* proxyGetparent(PyObject* op, PyObject*) noexcept {
    if (checked(op) < 0) return nullptr;
    xmlNode* parent = asProxy(op)->node->parent;
    // The parent of a top-level node is the document node, which is not element-like, so such a
    // node reports None as its parent.
    return proxyOrNone(asProxy(op)->source, isElementLike(parent) ? parent : nullptr);
}

PyObject* proxyGetnext(PyObject* op, PyObject*) noexcept {
    if (checked(op) < 0) return nullptr;
    // nextElement and previousElement skip text and other non-element-like siblings, matching what
    // getchildren counts.
    return proxyOrNone(asProxy(op)->source, nextElement(asProxy(op)->node));
}

PyObject* proxyGetprevious(PyObject* op, PyObject*) noexcept {
    if (checked(op) < 0) return nullptr;
    return proxyOrNone(asProxy(op)->source, previousElement(asProxy(op)->node));
}

// Walks the whole child list on each call; used for both len() entry points.
Py_ssize_t countChildren(xmlNode* node) noexcept {
    Py_ssize_t count = 0;
    for (xmlNode* c = firstChildNode(node); c; c = c->next)
        if (isElementLike(c)) ++count;
    return count;
}

Py_ssize_t proxyLength(PyObject* op) noexcept {
    if (checked(op) < 0) return -1;
    return countChildren(asProxy(op)->node);
}

int proxyBool(PyObject* op) noexcept {
    if (checked(op) < 0) return -1;
    for (xmlNode* c = firstChildNode(asProxy(op)->node); c; c = c->next)
        if (isElementLike(c)) return 1;
    return 0;
}

PyObject* proxySubscript(PyObject* op, PyObject* key) noexcept {
    if (checked(op) < 0) return nullptr;
    KruxReadOnlyProxy* self = asProxy(op);
    if (PySlice_Check(key)) {
        // the slice's __index__ code runs first: this proxy's node is looked at only after it
        SliceBounds bounds;
        if (unpackSlice(key, &bounds) < 0 || checked(op) < 0) return nullptr;
        xmlNode* node;
        Py_ssize_t step, length;
        if (resolveChildSlice(bounds, self->node, &node, &step, &length) < 0) return nullptr;
        Ref<> result = steal(PyList_New(0));
        if (!result) return nullptr;
        // loop invariant: node is the next selected child, length how many remain
        while (node && length-- > 0) {
            Ref<> proxy = steal(newReadOnlyProxy(self->source, node));
            if (!proxy || PyList_Append(result.get(), proxy.get()) < 0) return nullptr;
            // A positive step walks forward over step element-like siblings, a negative one walks
            // backward. For example, with children a, b, c, d and resolveChildSlice yielding a,
            // step 2 and length 2, the loop yields a then c and stops; running off either end also
            // stops it.
            for (Py_ssize_t i = step; node && i > 0; --i) node = nextElement(node);
            for (Py_ssize_t i = step; node && i < 0; ++i) node = previousElement(node);
        }
        return result.release();
    }
    // IndexError is the overflow exception, so an index too large for Py_ssize_t is reported as
    // out of range, not as OverflowError.
    Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    // Converting the key can run its __index__ code, so the node is checked again before it is
    // used.
    if (checked(op) < 0) return nullptr;
    xmlNode* child = elementLikeChildAt(self->node, index);
    if (!child) {
        PyErr_SetString(PyExc_IndexError, msg::kListIndex);
        return nullptr;
    }
    return newReadOnlyProxy(self->source, child);
}

// ---- element proxies: attributes and namespaces -----------------------------------------------------------

PyObject* elementProxyGet(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"key", "default"};
    // key is required; default falls back to None when the attribute is missing.
    PyObject* v[2] = {nullptr, Py_None};
    if (parseArguments(signature("get", names, 2, 1), args, nargs, kwnames, v) < 0) return nullptr;
    if (checked(op) < 0) return nullptr;
    return getNodeAttributeValue(asProxy(op)->node, v[0], v[1]);
}

// kind chooses what collectAttributes lists: 1 for keys(), 2 for values() and 3 for items(), as
// the three callers below pass it.
PyObject* attributeList(PyObject* op, int kind) noexcept {
    if (checked(op) < 0) return nullptr;
    return collectAttributes(asProxy(op)->node, kind);
}

PyObject* elementProxyKeys(PyObject* op, PyObject*) noexcept { return attributeList(op, 1); }
PyObject* elementProxyValues(PyObject* op, PyObject*) noexcept { return attributeList(op, 2); }
PyObject* elementProxyItems(PyObject* op, PyObject*) noexcept { return attributeList(op, 3); }

PyObject* elementProxyAttribGet(PyObject* op, void*) noexcept {
    Ref<> items = steal(attributeList(op, 3));
    if (!items) return nullptr;
    Ref<> dict = steal(PyDict_New());
    // A new dict is built on every read, so changing it leaves the node untouched. With override
    // set to 1, a later pair with the same key would win.
    if (!dict || PyDict_MergeFromSeq2(dict.get(), items.get(), 1) < 0) return nullptr;
    return dict.release();
}

PyObject* elementProxyPrefixGet(PyObject* op, void*) noexcept {
    if (checked(op) < 0) return nullptr;
    xmlNs* ns = asProxy(op)->node->ns;
    // No namespace and a default namespace with no prefix both give None.
    if (!ns || !ns->prefix) Py_RETURN_NONE;
    return funicode(ns->prefix);
}

PyObject* elementProxyNsmapGet(PyObject* op, void*) noexcept {
    if (checked(op) < 0) return nullptr;
    return buildNsmap(asProxy(op)->node);
}

// ---- processing instructions and entities -----------------------------------------------------------------

PyObject* proxyNameGet(PyObject* op, void*) noexcept {
    if (checked(op) < 0) return nullptr;
    // Shared by the PI target and the entity name properties; both are stored as the node's name.
    return funicode(asProxy(op)->node->name);
}

PyObject* entityProxyTextGet(PyObject* op, void*) noexcept {
    if (checked(op) < 0) return nullptr;
    return entityText(asProxy(op)->node);
}

int refuseDelete() noexcept {
    // Deleting any settable property here raises NotImplementedError instead of clearing the
    // value.
    PyErr_SetString(PyExc_NotImplementedError, msg::kDelete);
    return -1;
}

// Checked UTF-8 of an entity name; a name with "&" or ";" is refused with exc (nullptr: not checked).
PyObject* entityNameBytes(PyObject* value, PyObject* exc) noexcept {
    Ref<> bytes = steal(utf8(value));
    if (!bytes) return nullptr;
    // For example, "amp;" or "a&b" is refused, while "amp" passes. With exc null the name is taken
    // unchecked.
    if (exc && (std::strchr(PyBytes_AS_STRING(bytes.get()), '&') || std::strchr(PyBytes_AS_STRING(bytes.get()), ';'))) {
        Ref<> shown = steal(funicode(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get()))));  // the name as text, whichever type it came in
        if (shown) PyErr_Format(exc, msg::kInvalidEntityName, shown.get());
        return nullptr;
    }
    return bytes.release();
}

int setNodeName(PyObject* op, PyObject* bytes) noexcept {
    xmlNode* node = asProxy(op)->node;
    auto* name = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes));
    // Entity references are renamed through renameEntityReference and every other kind through
    // renameNode.
    return node->type == XML_ENTITY_REF_NODE ? renameEntityReference(node, name) : renameNode(node, name);
}

int readOnlyEntityNameSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return refuseDelete();
    if (checked(op) < 0) return -1;
    // A name with "&" or ";" is always refused here with ValueError.
    Ref<> bytes = steal(entityNameBytes(value, PyExc_ValueError));
    // The node is checked again once the value is converted, so the name is written only to a node
    // still in place.
    if (!bytes || checked(op) < 0) return -1;
    return setNodeName(op, bytes.get());
}

int modifyEntityNameSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return refuseDelete();
    if (checked(op) < 0) return -1;
    // On content-modifying proxies the name is only validated while assertions are enabled, and
    // then refused with AssertionError. Otherwise any name is written.
    Ref<> bytes = steal(entityNameBytes(value, assertionsEnabled ? PyExc_AssertionError : nullptr));
    if (!bytes || checked(op) < 0) return -1;
    return setNodeName(op, bytes.get());
}

// ---- restricted output proxies ----------------------------------------------------------------------------

int modifyTextSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return refuseDelete();
    if (checked(op) < 0) return -1;
    // None empties the content; a later read of text then gives an empty string.
    if (value == Py_None) {
        xmlNodeSetContent(asProxy(op)->node, nullptr);
        return 0;
    }
    Ref<> bytes = steal(utf8(value));
    if (!bytes || checked(op) < 0) return -1;
    // xmlNodeSetContent replaces the node's content with the converted UTF-8 bytes.
    xmlNodeSetContent(asProxy(op)->node, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get())));
    return 0;
}

int modifyTargetSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return refuseDelete();
    if (checked(op) < 0) return -1;
    Ref<> bytes = steal(utf8(value));
    if (!bytes || checked(op) < 0) return -1;
    // For a PI, the target is the node name, so it goes through the same renaming as an entity
    // name, but without the "&"/";" check.
    return setNodeName(op, bytes.get());
}

// Text of an append-only element: QName values are refused (the proxy has no document object to
// declare their namespace in), everything else as the element text setter takes it.
int appendOnlyTextSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return refuseDelete();
    if (checked(op) < 0) return -1;
    // The conversion and the refusal of QName values are left to setNodeText.
    return setNodeText(asProxy(op)->node, value);
}

// Copies source (with its tail) into parent's document and adds it as parent's last child; parent may
// be the document node itself.
int appendCopy(xmlNode* parent, xmlNode* source) noexcept {
    CopyFailure failure;
    // The source is never moved: a deep copy is made in the parent's document, so the source may
    // belong to another document, even a read-only group.
    xmlNode* copy = copyNodeDeep(source, parent->doc, &failure);
    if (!copy) {
        raiseCopyFailure(failure);
        return -1;
    }
    if (copyTail(source->next, copy) < 0) {
        // When copying the tail fails, the tail copies already hung after the copy are removed,
        // and the copy's ids are forgotten before it is freed, so no registry points at freed
        // nodes.
        removeTextSiblings(copy->next);
        forgetIdsBelow(copy);
        freeXmlNode(copy);
        return -1;
    }
    // the tail copies follow the detached copy: cut them off, link the copy, then put them behind it
    xmlNode* tail = copy->next;
    copy->next = nullptr;
    if (tail) tail->prev = nullptr;
    xmlAddChild(parent, copy);
    moveTailText(tail, copy);
    // Ids are filed only once the copy is linked into the tree.
    fileIdsBelow(copy);
    return 0;
}

int appendOnlyAppend(KruxReadOnlyProxy* self, PyObject* other) noexcept {
    if (self->ops->assertNode(self) < 0) return -1;
    // roNodeOf accepts elements, opaque wrappers and any read-only proxy, and raises TypeError for
    // anything else or for a cleared node.
    xmlNode* source = roNodeOf(other);
    if (!source) return -1;
    // only element-like nodes may become children: a document or a text node would corrupt the tree
    if (!isElementLike(source)) {
        PyErr_Format(PyExc_TypeError, msg::kUnsupportedElementType, static_cast<int>(source->type));
        return -1;
    }
    // The node is checked again after resolving the argument, before the copy is attached to it.
    if (self->ops->assertNode(self) < 0) return -1;
    return appendCopy(self->node, source);
}

// The base table comes first, so &appendOnlyProxyOps.base can be stored as a proxy's ops and cast
// back to the full table in appendOnlyAppendMeth.
constexpr AppendOnlyProxyOps appendOnlyProxyOps = {
    {proxyAssertNode, proxyRaiseUnsupportedType, proxySetFreeAfterUse, proxyCopy, proxyGetchildren},
    appendOnlyAppend};

PyObject* appendOnlyNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* op = proxyNew(type, args, kwargs);
    // proxyNew installs the shared table; it is replaced here so that append is reachable through
    // ops.
    if (op) asProxy(op)->ops = &appendOnlyProxyOps.base;
    return op;
}

PyObject* appendOnlyAppendMeth(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"other_element"};
    PyObject* v[1] = {};
    if (parseArguments(signature("append", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    // This cast holds because _AppendOnlyElementProxy is not subclassable and appendOnlyNew is its
    // only constructor, so every receiver carries appendOnlyProxyOps.
    auto* ops = reinterpret_cast<const AppendOnlyProxyOps*>(asProxy(op)->ops);
    if (ops->append(asProxy(op), v[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// extend() of both appending classes: append each item in turn; what came before an error stays.
PyObject* extendWith(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     int (*check)(PyObject* op)) noexcept {
    static const char* const names[] = {"elements"};
    PyObject* v[1] = {};
    if (parseArguments(signature("extend", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    // The proxy is checked before iterating, so an invalidated receiver fails even for an empty
    // iterable.
    if (check(op) < 0) return nullptr;
    Ref<> it = steal(PyObject_GetIter(v[0]));
    if (!it) return nullptr;
    while (Ref<> item = steal(PyIter_Next(it.get()))) {
        // Each item goes through the receiver's append attribute and its checks. For example,
        // extend([a, 5, b]) appends a, raises TypeError on 5, and never reaches b.
        Ref<> done = steal(PyObject_CallMethod(op, "append", "O", item.get()));
        if (!done) return nullptr;
    }
    // Tells an exhausted iterator apart from one that raised.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* appendOnlyExtend(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return extendWith(op, args, nargs, kwnames, checked);
}

// ---- opaque wrappers ----------------------------------------------------------------------------------

KruxOpaqueDocumentWrapper* asDocWrapper(PyObject* op) noexcept {
    return reinterpret_cast<KruxOpaqueDocumentWrapper*>(op);
}

// A wrapper whose node was cleared never reaches libxml2, whatever the assertion switch says.
int wrapperAssertNode(KruxOpaqueDocumentWrapper* self) noexcept {
    if (self->base.node) return 0;
    // Unlike proxies, a cleared wrapper reports AssertionError.
    PyErr_SetString(PyExc_AssertionError, msg::kInvalidated);
    return -1;
}

int wrapperAppend(KruxOpaqueDocumentWrapper* self, PyObject* other) noexcept {
    if (self->ops->assertNode(self) < 0) return -1;
    xmlNode* source = roNodeOf(other);
    // The wrapper is checked again after resolving the argument, which may have raised.
    if (!source || self->ops->assertNode(self) < 0) return -1;
    // Only document wrappers carry this table, and newOpaqueAppendOnlyNodeWrapper gives them only
    // document nodes, so the node is a document.
    auto* doc = reinterpret_cast<xmlDoc*>(self->base.node);
    if (source->type == XML_ELEMENT_NODE) {
        // A document takes at most one element child, so a second element is refused with
        // ValueError. Comments and PIs may be added any number of times.
        if (xmlDocGetRootElement(doc)) {
            PyErr_SetString(PyExc_ValueError, msg::kHasRoot);
            return -1;
        }
    } else if (source->type != XML_PI_NODE && source->type != XML_COMMENT_NODE) {
        PyErr_Format(PyExc_TypeError, msg::kTopLevelType, static_cast<int>(source->type));
        return -1;
    }
    // The document node itself is the parent, so the copy becomes a top-level node.
    return appendCopy(self->base.node, source);
}

constexpr OpaqueDocumentWrapperOps opaqueDocumentWrapperOps = {wrapperAssertNode, wrapperAppend};

PyObject* wrapperNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // The argument check runs first, so its error is reported before the general refusal.
    if (refuseTupleArguments(type->tp_name, args, kwargs) < 0) return nullptr;
    PyErr_SetString(PyExc_TypeError, msg::kNotInstantiable);
    return nullptr;
}

PyObject* allocWrapper(PyTypeObject* type, xmlNode* node) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    reinterpret_cast<KruxOpaqueNodeWrapper*>(op)->node = node;
    // Only document wrappers get an ops table; the plain node wrapper has no methods that use one.
    if (type == &KruxOpaqueDocumentWrapperType) asDocWrapper(op)->ops = &opaqueDocumentWrapperOps;
    return op;
}

// Wrappers hold no Python references and are not tracked by the collector, so freeing the memory
// is all that is needed; the node is never freed here.
void wrapperDealloc(PyObject* op) noexcept { Py_TYPE(op)->tp_free(op); }

PyObject* wrapperAppendMeth(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"other_element"};
    PyObject* v[1] = {};
    if (parseArguments(signature("append", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    if (asDocWrapper(op)->ops->append(asDocWrapper(op), v[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The check used by extend() on document wrappers, routed through the wrapper's table like append.
int wrapperChecked(PyObject* op) noexcept { return asDocWrapper(op)->ops->assertNode(asDocWrapper(op)); }

PyObject* wrapperExtend(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return extendWith(op, args, nargs, kwnames, wrapperChecked);
}

// ---- method and property tables --------------------------------------------------------------------------

PyMethodDef proxyMethods[] = {
    {"__copy__", asCFunction(proxyCopyMeth), METH_FASTCALL | METH_KEYWORDS, "__copy__(self)\n--\n\n"},
    {"__deepcopy__", asCFunction(proxyDeepcopyMeth), METH_FASTCALL | METH_KEYWORDS, "__deepcopy__($self, memo)\n--\n\n"},
    {"getchildren", proxyGetchildrenMeth, METH_NOARGS,
     "getchildren(self)\n--\n\nReturns all subelements. The elements are returned in document\n        order.\n        "},
    {"iterchildren", asCFunction(proxyIterchildren), METH_FASTCALL | METH_KEYWORDS,
     "iterchildren($self, tag=None, *, reversed=False)\n--\n\n"
     "Iterate over the children of this element.\n        "},
    {"getparent", proxyGetparent, METH_NOARGS, "getparent(self)\n--\n\nReturns the parent of this element or None for the root element.\n        "},
    {"getnext", proxyGetnext, METH_NOARGS, "getnext(self)\n--\n\nReturns the following sibling of this element or None.\n        "},
    {"getprevious", proxyGetprevious, METH_NOARGS, "getprevious(self)\n--\n\nReturns the preceding sibling of this element or None.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only properties shared by every proxy class; subclasses below replace text, target or name
// with settable versions.
PyGetSetDef proxyGetSet[] = {
    {"tag", proxyTagGet, nullptr, "Element tag\n        ", nullptr},
    {"text", proxyTextGet, nullptr, "Text before the first subelement. This is either a string or\n        the value None, if there was no text.\n        ", nullptr},
    {"tail", proxyTailGet, nullptr, "Text after this element's end tag, but before the next sibling\n        element's start tag. This is either a string or the value None, if\n        there was no text.\n        ", nullptr},
    {"sourceline", proxySourcelineGet, nullptr, "Original line number as found by the parser or None if unknown.\n        ", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Attribute access is added for element proxies only; the append-only element proxy inherits it.
PyMethodDef elementProxyMethods[] = {
    {"get", asCFunction(elementProxyGet), METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, default=None)\n--\n\nGets an element attribute.\n        "},
    {"keys", elementProxyKeys, METH_NOARGS, "keys(self)\n--\n\nGets a list of attribute names.\n        "},
    {"values", elementProxyValues, METH_NOARGS, "values(self)\n--\n\nGets element attributes, as a sequence.\n        "},
    {"items", elementProxyItems, METH_NOARGS, "items(self)\n--\n\nGets element attributes, as a sequence.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

// attrib is read-only: the dict handed out is a copy.
PyGetSetDef elementProxyGetSet[] = {
    {"attrib", elementProxyAttribGet, nullptr, nullptr, nullptr},
    {"prefix", elementProxyPrefixGet, nullptr, "Namespace prefix or None.\n        ", nullptr},
    {"nsmap", elementProxyNsmapGet, nullptr,
     "Namespace prefix->URI mapping known in the context of this\n        Element.  This includes all namespace declarations of the\n        parents.\n        ", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The target of a read-only PI proxy cannot be set.
PyGetSetDef piProxyGetSet[] = {
    {"target", proxyNameGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The name of _ReadOnlyEntityProxy has a setter, which always refuses names with "&" or ";".
PyGetSetDef entityProxyGetSet[] = {
    {"name", proxyNameGet, readOnlyEntityNameSet, nullptr, nullptr},
    {"text", entityProxyTextGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// text is settable on comment proxies made by newAppendOnlyProxy, and on the PI and entity classes
// that derive from this one.
PyGetSetDef modifyProxyGetSet[] = {
    {"text", proxyTextGet, modifyTextSet, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The PI target can be set here, and text is inherited from _ModifyContentOnlyProxy.
PyGetSetDef modifyPIProxyGetSet[] = {
    {"target", proxyNameGet, modifyTargetSet, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// On this class, names are validated only while assertions are enabled.
PyGetSetDef modifyEntityProxyGetSet[] = {
    {"name", proxyNameGet, modifyEntityNameSet, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// append and extend both copy, so the argument's own tree is never changed.
PyMethodDef appendOnlyMethods[] = {
    {"append", asCFunction(appendOnlyAppendMeth), METH_FASTCALL | METH_KEYWORDS,
     "append($self, other_element)\n--\n\nAppend a copy of an Element to the list of children.\n        "},
    {"extend", asCFunction(appendOnlyExtend), METH_FASTCALL | METH_KEYWORDS,
     "extend($self, elements)\n--\n\nAppend a copy of all Elements from a sequence to the list of\n        children.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

// This replaces the read-only text property that _AppendOnlyElementProxy would otherwise inherit.
PyGetSetDef appendOnlyGetSet[] = {
    {"text", proxyTextGet, appendOnlyTextSet, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The same method names as the append-only proxy, but with document-level rules: at most one root
// element, plus comments and PIs.
PyMethodDef documentWrapperMethods[] = {
    {"append", asCFunction(wrapperAppendMeth), METH_FASTCALL | METH_KEYWORDS,
     "append($self, other_element)\n--\n\nAppend a copy of an Element to the list of children.\n        "},
    {"extend", asCFunction(wrapperExtend), METH_FASTCALL | METH_KEYWORDS,
     "extend($self, elements)\n--\n\nAppend a copy of all Elements from a sequence to the list of\n        children.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

// Truth asks whether any element-like child exists, rather than computing len() and comparing with
// zero.
PyNumberMethods proxyAsNumber = {.nb_bool = proxyBool};
PySequenceMethods proxyAsSequence = {.sq_length = proxyLength};
// The mapping slots take both int and slice keys; len() is shared with the sequence slot.
PyMappingMethods proxyAsMapping = {proxyLength, proxySubscript, nullptr};

// A read-only proxy class: name, base, own methods and properties, subclassable or not.
#define KRUX_READONLY_TYPE(var, name, base, methods, getset, flags, newFunc)                 \
    PyTypeObject var = {                                                                    \
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "krux.arbo." name,           \
        .tp_basicsize = sizeof(KruxReadOnlyProxy),                                          \
        .tp_dealloc = gcDealloc<proxyClear>,                                                \
        .tp_repr = proxyRepr,                                                               \
        .tp_as_number = &proxyAsNumber,                                                     \
        .tp_as_sequence = &proxyAsSequence,                                                 \
        .tp_as_mapping = &proxyAsMapping,                                                   \
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | (flags),                      \
        .tp_traverse = proxyTraverse,                                                       \
        .tp_clear = proxyClear,                                                             \
        .tp_iter = proxyIter,                                                               \
        .tp_methods = methods,                                                              \
        .tp_getset = getset,                                                                \
        .tp_base = base,                                                                    \
        .tp_new = newFunc,                                                                  \
    };

// _ReadOnlyProxy, _ReadOnlyElementProxy and _ModifyContentOnlyProxy may be subclassed; every other
// class is final. All share repr, iteration, len, truth and indexing from the macro.
KRUX_READONLY_TYPE(KruxReadOnlyProxyType, "_ReadOnlyProxy", nullptr, proxyMethods, proxyGetSet, Py_TPFLAGS_BASETYPE,
                   proxyNew)
KRUX_READONLY_TYPE(KruxReadOnlyPIProxyType, "_ReadOnlyPIProxy", &KruxReadOnlyProxyType, nullptr, piProxyGetSet, 0,
                   proxyNew)
KRUX_READONLY_TYPE(KruxReadOnlyEntityProxyType, "_ReadOnlyEntityProxy", &KruxReadOnlyProxyType, nullptr,
                   entityProxyGetSet, 0, proxyNew)
KRUX_READONLY_TYPE(KruxReadOnlyElementProxyType, "_ReadOnlyElementProxy", &KruxReadOnlyProxyType,
                   elementProxyMethods, elementProxyGetSet, Py_TPFLAGS_BASETYPE, proxyNew)
KRUX_READONLY_TYPE(KruxModifyContentOnlyProxyType, "_ModifyContentOnlyProxy", &KruxReadOnlyProxyType, nullptr,
                   modifyProxyGetSet, Py_TPFLAGS_BASETYPE, proxyNew)
KRUX_READONLY_TYPE(KruxModifyContentOnlyPIProxyType, "_ModifyContentOnlyPIProxy", &KruxModifyContentOnlyProxyType,
                   nullptr, modifyPIProxyGetSet, 0, proxyNew)
KRUX_READONLY_TYPE(KruxModifyContentOnlyEntityProxyType, "_ModifyContentOnlyEntityProxy",
                   &KruxModifyContentOnlyProxyType, nullptr, modifyEntityProxyGetSet, 0, proxyNew)
KRUX_READONLY_TYPE(KruxAppendOnlyElementProxyType, "_AppendOnlyElementProxy", &KruxReadOnlyElementProxyType,
                   appendOnlyMethods, appendOnlyGetSet, 0, appendOnlyNew)

#undef KRUX_READONLY_TYPE

PyTypeObject KruxOpaqueNodeWrapperType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._OpaqueNodeWrapper",
    .tp_basicsize = sizeof(KruxOpaqueNodeWrapper),
    .tp_dealloc = wrapperDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_new = wrapperNew,
};

// Derives from _OpaqueNodeWrapper so that isOpaqueWrapper and nodeOf accept it. Neither wrapper
// type is tracked by the collector.
PyTypeObject KruxOpaqueDocumentWrapperType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._OpaqueDocumentWrapper",
    .tp_basicsize = sizeof(KruxOpaqueDocumentWrapper),
    .tp_dealloc = wrapperDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = documentWrapperMethods,
    .tp_base = &KruxOpaqueNodeWrapperType,
    .tp_new = wrapperNew,
};

}  // namespace

// ---- services for other units -------------------------------------------------------------------------

PyObject* newReadOnlyProxy(PyObject* source, xmlNode* node) noexcept {
    // Elements get the element proxy, PIs the PI proxy, and entity references and comments the
    // base _ReadOnlyProxy.
    PyTypeObject* type;
    switch (node->type) {
    case XML_ELEMENT_NODE:
        type = &KruxReadOnlyElementProxyType;
        break;
    case XML_ENTITY_REF_NODE:
    case XML_COMMENT_NODE:
        type = &KruxReadOnlyProxyType;
        break;
    case XML_PI_NODE:
        type = &KruxReadOnlyPIProxyType;
        break;
    default:
        // Text nodes, documents and other kinds cannot be wrapped as read-only proxies; TypeError
        // reports the numeric type.
        PyErr_Format(PyExc_TypeError, msg::kUnsupportedElementType, static_cast<int>(node->type));
        return nullptr;
    }
    return makeGroupProxy(type, source, node);
}

// Entity references are refused here. Comments get the modify-content proxy, which can change
// their text, and PIs get the one that can also change their target.
PyObject* newAppendOnlyProxy(PyObject* source, xmlNode* node) noexcept {
    PyTypeObject* type;
    switch (node->type) {
    case XML_ELEMENT_NODE:
        type = &KruxAppendOnlyElementProxyType;
        break;
    case XML_COMMENT_NODE:
        type = &KruxModifyContentOnlyProxyType;
        break;
    case XML_PI_NODE:
        type = &KruxModifyContentOnlyPIProxyType;
        break;
    default:
        PyErr_Format(PyExc_TypeError, msg::kUnsupportedElementType, static_cast<int>(node->type));
        return nullptr;
    }
    return makeGroupProxy(type, source, node);
}

PyObject* newOpaqueAppendOnlyNodeWrapper(xmlNode* node) noexcept {
    // Both XML and HTML document nodes get the document wrapper, which can append; any other node
    // gets a wrapper with no methods.
    bool isDocument = node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE;
    return allocWrapper(isDocument ? &KruxOpaqueDocumentWrapperType : &KruxOpaqueNodeWrapperType, node);
}

void invalidateOpaqueWrapper(PyObject* wrapper) noexcept {
    // A cleared wrapper makes later append calls fail, and nodeOf reports it as an invalid
    // element.
    if (wrapper && isOpaqueWrapper(wrapper)) reinterpret_cast<KruxOpaqueNodeWrapper*>(wrapper)->node = nullptr;
}

void freeReadOnlyProxies(PyObject* source) noexcept {
    // Only a group root has a member list. Passing a non-root proxy or a non-proxy does nothing.
    if (!source || !isReadOnlyProxy(source)) return;
    PyObject* members = asProxy(source)->members;
    if (!members || !PyList_Check(members)) return;
    // The list is held for the loop, so it stays alive while the group is walked.
    Ref<> keep = borrow(members);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members); ++i) {
        KruxReadOnlyProxy* proxy = asProxy(PyList_GET_ITEM(members, i));
        xmlNode* node = proxy->node;
        // The pointer is cleared before the node is freed, so no proxy ever holds freed memory.
        // Nodes not marked freeAfterUse stay with their owner.
        proxy->node = nullptr;
        if (node && proxy->freeAfterUse) {
            forgetIdsBelow(node);
            freeXmlNode(node);
        }
    }
    // the proxies live on while referenced, now invalid; dropping them here runs no tree code
    PyList_SetSlice(members, 0, PyList_GET_SIZE(members), nullptr);
}

void setFreeAfterUse(PyObject* proxy) noexcept {
    // Any object that is not a proxy is ignored, so callers need not check the type first.
    if (proxy && isReadOnlyProxy(proxy)) asProxy(proxy)->ops->setFreeAfterUse(asProxy(proxy));
}

namespace {

// With writableOnly set, the accepted objects are elements, opaque wrappers and append-only
// element proxies; otherwise any read-only proxy is accepted as well.
xmlNode* nodeOf(PyObject* obj, bool writableOnly) noexcept {
    xmlNode* node;
    if (isElement(obj)) {
        node = reinterpret_cast<KruxElement*>(obj)->node;
    } else if (isOpaqueWrapper(obj)) {
        node = reinterpret_cast<KruxOpaqueNodeWrapper*>(obj)->node;
    } else if (writableOnly ? PyObject_TypeCheck(obj, &KruxAppendOnlyElementProxyType) : isReadOnlyProxy(obj)) {
        node = asProxy(obj)->node;
    } else {
        PyErr_Format(PyExc_TypeError, msg::kInvalidArgumentType, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
        return nullptr;
    }
    // A cleared proxy or wrapper gives TypeError "invalid element" rather than its own
    // invalidation error.
    if (!node) PyErr_SetString(PyExc_TypeError, msg::kInvalidElement);
    return node;
}

}  // namespace

// Used where the node is only read, such as the source of an append.
xmlNode* roNodeOf(PyObject* obj) noexcept { return nodeOf(obj, false); }
// Used where the node will be changed: read-only and modify-content proxies are refused.
xmlNode* nonRoNodeOf(PyObject* obj) noexcept { return nodeOf(obj, true); }

int readyReadOnlyTypes(PyObject* module) noexcept {
    // The tables pair with the types below by position: the first seven share readOnlyProxyOps,
    // and the last pairs _AppendOnlyElementProxy with its extended table.
    const void* tables[] = {&readOnlyProxyOps, &readOnlyProxyOps, &readOnlyProxyOps, &readOnlyProxyOps,
                            &readOnlyProxyOps, &readOnlyProxyOps, &readOnlyProxyOps, &appendOnlyProxyOps};
    PyTypeObject* types[] = {&KruxReadOnlyProxyType,          &KruxReadOnlyPIProxyType,
                             &KruxReadOnlyEntityProxyType,    &KruxReadOnlyElementProxyType,
                             &KruxModifyContentOnlyProxyType, &KruxModifyContentOnlyPIProxyType,
                             &KruxModifyContentOnlyEntityProxyType, &KruxAppendOnlyElementProxyType};
    for (size_t i = 0; i < sizeof(types) / sizeof(types[0]); ++i)
        if (readyType(module, types[i], tables[i], false) < 0) return -1;
    // The plain node wrapper has no table; the document wrapper is registered after its base with
    // opaqueDocumentWrapperOps.
    if (readyType(module, &KruxOpaqueNodeWrapperType, nullptr, false) < 0) return -1;
    return readyType(module, &KruxOpaqueDocumentWrapperType, &opaqueDocumentWrapperOps, false);
}

}  // namespace krux
