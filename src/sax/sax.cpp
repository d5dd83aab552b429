// krux.sax: trees from SAX events (ElementTreeContentHandler) and SAX events from trees
// (ElementTreeProducer, saxify).
#include <Python.h>

#include <cstddef>
#include <cstring>

#include "core/compat_python.h"
#include "core/ref.h"
#include "core/slots.h"
#include "core/args.h"
#include "core/sibling_module.h"
#include "core/tagtexts.h"
#include "krux/arbo.h"

namespace krux::sax {

namespace msg {
constexpr char kExpectedType[] = "Expected %s, got %.200s";
}  // namespace msg

namespace {

// ---- module state, set once at import ----------------------------------------------------------------

struct SaxState {
    sibling::ModuleClaim claim;                // the module object and interpreter that imported us
    PyObject* comment = nullptr;               // strong: krux.arbo.Comment, the tag of comment proxies
    PyObject* processingInstruction = nullptr;  // strong: krux.arbo.ProcessingInstruction, the tag of PIs
    sibling::ElementAccess elements;           // the main module's child access, which every element class shares
    PyObject* nsmap = nullptr;                 // strong: _Element's `nsmap` descriptor
    PyObject* iterwalk = nullptr;              // strong: krux.arbo._HoldingIterwalk, the walk over arbo's trees
    PyObject* walkOptions = nullptr;           // strong: its keywords, {"events": ("start", "end", "comment", "pi")}
} saxState;

// ---- tag splitting ---------------------------------------------------------------------------------

// (namespace URI or None, local name) of a tag text; new reference or nullptr with an exception.
PyObject* getNsTag(PyObject* tag) noexcept {
    // (a tag that is no text is indexed as Python indexes it, and fails as tag[0] does: the Entity factory)
    Ref<> zero = steal(PyUnicode_Check(tag) ? nullptr : PyLong_FromLong(0));
    if (!PyUnicode_Check(tag) && !zero) return nullptr;
    Ref<> first = steal(zero ? PyObject_GetItem(tag, zero.get()) : PySequence_GetItem(tag, 0));
    if (!first) return nullptr;
    int braced = PyUnicode_Check(first.get()) && PyUnicode_CompareWithASCIIString(first.get(), "{") == 0;
    if (braced) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(tag);
        Py_ssize_t close = PyUnicode_FindChar(tag, '}', 1, length, 1);
        if (close == -2) return nullptr;
        if (close >= 0) {
            Ref<> uri = steal(PyUnicode_Substring(tag, 1, close));
            Ref<> local = steal(PyUnicode_Substring(tag, close + 1, length));
            if (!uri || !local) return nullptr;
            return PyTuple_Pack(2, uri.get(), local.get());
        }
    } else if (!PyUnicode_Check(tag)) {
        // a tag that indexes but is no text: split it the generic way
        Ref<> brace = steal(PyUnicode_FromString("{"));
        if (!brace) return nullptr;
        int eq = PyObject_RichCompareBool(first.get(), brace.get(), Py_EQ);
        if (eq < 0) return nullptr;
        if (eq) {
            Ref<> closing = steal(PyUnicode_FromString("}"));
            if (!closing) return nullptr;
            int has = PySequence_Contains(tag, closing.get());
            if (has < 0) return nullptr;
            if (has) {
                Ref<> rest = steal(PySequence_GetSlice(tag, 1, PY_SSIZE_T_MAX));
                if (!rest) return nullptr;
                Ref<> parts = steal(PyObject_CallMethod(rest.get(), "split", "Oi", closing.get(), 1));
                if (!parts) return nullptr;
                return PySequence_Tuple(parts.get());
            }
        }
    }
    return PyTuple_Pack(2, Py_None, tag);
}

// getNsTag of a name a node gave (its tag, an attribute's key), split where its URI ends: at the last "}", since
// a URI may hold "}" (a recovering parse keeps one) and a local name, an XML name, never does.
PyObject* getNodeNsTag(PyObject* tag) noexcept {
    Py_ssize_t length = PyUnicode_Check(tag) ? PyUnicode_GET_LENGTH(tag) : 0;
    Py_ssize_t close = length && PyUnicode_READ_CHAR(tag, 0) == '{' ? PyUnicode_FindChar(tag, '}', 1, length, -1) : -1;
    if (close == -2) return nullptr;
    if (close < 0) return getNsTag(tag);
    Ref<> uri = steal(PyUnicode_Substring(tag, 1, close));
    Ref<> local = steal(PyUnicode_Substring(tag, close + 1, length));
    if (!uri || !local) return nullptr;
    return PyTuple_Pack(2, uri.get(), local.get());
}

// getNodeNsTag of a tag, split once per walk where its namespace is long (names: tag -> pair), so that the
// handler holds one URI object per namespace and name, not one per element.
PyObject* getNsTagOnce(PyObject* tag, PyObject* names) noexcept {
    if (!PyUnicode_CheckExact(tag) ||
        PyUnicode_GET_LENGTH(tag) < static_cast<Py_ssize_t>(krux::TagTextCache::kMinUriLength))
        return getNodeNsTag(tag);
    PyObject* known = PyDict_GetItemWithError(names, tag);  // borrowed
    if (known) return newRef(known);
    if (PyErr_Occurred()) return nullptr;
    Ref<> pair = steal(getNodeNsTag(tag));
    if (!pair || PyDict_SetItem(names, tag, pair.get()) < 0) return nullptr;
    return pair.release();
}

// ---- ElementTreeProducer ------------------------------------------------------------------------------

struct KruxProducer;
struct ProducerOps {  // slot order is ABI: append, never reorder
    PyObject* (*recursiveSaxify)(KruxProducer* self, PyObject* node, PyObject* parentMap);  // None or nullptr
    PyObject* (*buildQname)(KruxProducer* self, PyObject* uri, PyObject* local, PyObject* nsmap,
                            PyObject* preferredPrefix, int isAttribute);  // text, or nullptr
};

struct KruxProducer {
    PyObject_HEAD
    const ProducerOps* ops;
    PyObject* _element;           // strong: the start node, or None
    PyObject* _content_handler;   // strong: receives the events
    PyObject* _attr_class;        // strong: xml.sax.xmlreader.AttributesNSImpl
    PyObject* _empty_attributes;  // strong: shared attributes object for elements without attributes
};
static_assert(offsetof(KruxProducer, ops) == sizeof(PyObject));

KruxProducer* asProducer(PyObject* op) noexcept { return reinterpret_cast<KruxProducer*>(op); }
PyObject* field(PyObject* value) noexcept { return value ? value : Py_None; }

// Calls handler.name(*args); the result is dropped. 0 or -1.
int fire(KruxProducer* self, const char* name, PyObject* const* args, size_t nargs) noexcept {
    Ref<> method = steal(PyObject_GetAttrString(field(self->_content_handler), name));
    if (!method) return -1;
    Ref<> ignored = steal(PyObject_Vectorcall(method.get(), args, nargs, nullptr));
    return ignored ? 0 : -1;
}

int fire0(KruxProducer* self, const char* name) noexcept { return fire(self, name, nullptr, 0); }
int fire1(KruxProducer* self, const char* name, PyObject* a) noexcept { return fire(self, name, &a, 1); }
int fire2(KruxProducer* self, const char* name, PyObject* a, PyObject* b) noexcept {
    PyObject* args[2] = {a, b};
    return fire(self, name, args, 2);
}

// characters(node.<attribute>) when that text is non-empty; 0 or -1.
int fireText(KruxProducer* self, PyObject* node, const char* attribute) noexcept {
    Ref<> value = steal(PyObject_GetAttrString(node, attribute));
    if (!value) return -1;
    int truth = PyObject_IsTrue(value.get());
    if (truth <= 0) return truth;
    return fire1(self, "characters", value.get());
}

PyObject* producerBuildQname(KruxProducer*, PyObject* uri, PyObject* local, PyObject* nsmap,
                             PyObject* preferredPrefix, int isAttribute) noexcept {
    if (uri == Py_None) return newRef(local);
    Ref<> prefix;
    bool preferred = false;  // the element's own prefix (None for the default namespace) is bound to uri
    if (!isAttribute) {
        PyObject* bound = PyDict_GetItemWithError(nsmap, preferredPrefix);
        if (!bound && PyErr_Occurred()) return nullptr;
        int same = bound ? PyObject_RichCompareBool(bound, uri, Py_EQ) : 0;
        if (same < 0) return nullptr;
        if (same) {
            prefix = borrow(preferredPrefix);
            preferred = true;
        }
    }
    if (!preferred) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(nsmap, &pos, &key, &value)) {
            if (key == Py_None) continue;
            int same = PyObject_RichCompareBool(value, uri, Py_EQ);
            if (same < 0) return nullptr;
            if (!same) continue;
            if (prefix) {
                int smaller = PyObject_RichCompareBool(key, prefix.get(), Py_LT);
                if (smaller < 0) return nullptr;
                if (smaller) prefix = borrow(key);
            } else {
                prefix = borrow(key);
            }
        }
    }
    if (!prefix || prefix.get() == Py_None) return newRef(local);
    return PyUnicode_FromFormat("%S:%S", prefix.get(), local);
}

constexpr char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";

// A prefix for uri that neither the element map nor the element's new mappings use: "ns0", "ns1" ...
// Recorded in prefixes (new mappings of the element); borrowed from there.
PyObject* generatedPrefix(PyObject* uri, PyObject* nsmap, PyObject* prefixes) noexcept {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(prefixes); ++i) {
        PyObject* pair = PyList_GET_ITEM(prefixes, i);
        if (PyTuple_GET_ITEM(pair, 0) == Py_None) continue;
        int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(pair, 1), uri, Py_EQ);
        if (same < 0) return nullptr;
        if (same && PyDict_GetItemWithError(nsmap, PyTuple_GET_ITEM(pair, 0)) == nullptr) {
            if (PyErr_Occurred()) return nullptr;
            return PyTuple_GET_ITEM(pair, 0);
        }
    }
    for (long n = 0;; ++n) {
        Ref<> candidate = steal(PyUnicode_FromFormat("ns%ld", n));
        if (!candidate) return nullptr;
        int used = PyDict_Contains(nsmap, candidate.get());
        for (Py_ssize_t i = 0; used == 0 && i < PyList_GET_SIZE(prefixes); ++i) {
            PyObject* taken = PyTuple_GET_ITEM(PyList_GET_ITEM(prefixes, i), 0);
            if (taken != Py_None) used = PyObject_RichCompareBool(taken, candidate.get(), Py_EQ);
        }
        if (used < 0) return nullptr;
        if (used) continue;
        Ref<> pair = steal(PyTuple_Pack(2, candidate.get(), uri));
        if (!pair || PyList_Append(prefixes, pair.get()) < 0) return nullptr;
        return candidate.get();  // the list holds it
    }
}

// The attributes object of an element: the shared empty one, or a new one (new reference). A namespaced
// attribute whose namespace has no prefix in scope (only the default namespace, or nothing) gets a
// generated prefix, added to the element's new mappings, so that its qualified name keeps the namespace.
PyObject* attributesOf(KruxProducer* self, PyObject* node, PyObject* nsmap, PyObject* prefixes,
                       PyObject* names) noexcept {
    Ref<> items = steal(PyObject_CallMethod(node, "items", nullptr));
    if (!items) return nullptr;
    int truth = PyObject_IsTrue(items.get());
    if (truth < 0) return nullptr;
    if (!truth) return newRef(field(self->_empty_attributes));
    Ref<> values = steal(PyDict_New());
    Ref<> qnames = steal(PyDict_New());
    if (!values || !qnames) return nullptr;
    Ref<> it = steal(PyObject_GetIter(items.get()));
    if (!it) return nullptr;
    while (Ref<> item = steal(PyIter_Next(it.get()))) {
        Ref<> pair = steal(PySequence_Tuple(item.get()));
        if (!pair) return nullptr;
        if (PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_Format(PyExc_ValueError, "too %s values to unpack (expected 2)",
                         PyTuple_GET_SIZE(pair.get()) > 2 ? "many" : "not enough");
            return nullptr;
        }
        Ref<> key = steal(getNsTagOnce(PyTuple_GET_ITEM(pair.get(), 0), names));
        if (!key || PyDict_SetItem(values.get(), key.get(), PyTuple_GET_ITEM(pair.get(), 1)) < 0) return nullptr;
        PyObject* uri = PyTuple_GET_ITEM(key.get(), 0);
        PyObject* local = PyTuple_GET_ITEM(key.get(), 1);
        Ref<> qname = steal(producerBuildQname(self, uri, local, nsmap, Py_None, 1));
        if (!qname) return nullptr;
        if (uri != Py_None && PyUnicode_Check(uri) && PyUnicode_CompareWithASCIIString(uri, kXmlNamespace) == 0) {
            // the prefix xml is bound to its namespace without a declaration, and no other prefix may be
            if (!(qname = steal(PyUnicode_FromFormat("xml:%S", local)))) return nullptr;
        } else if (uri != Py_None && qname.get() == local) {
            PyObject* prefix = generatedPrefix(uri, nsmap, prefixes);
            if (!prefix || !(qname = steal(PyUnicode_FromFormat("%S:%S", prefix, local)))) return nullptr;
        }
        if (PyDict_SetItem(qnames.get(), key.get(), qname.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return PyObject_CallFunctionObjArgs(field(self->_attr_class), values.get(), qnames.get(), nullptr);
}

// An open element of the walk: what its end events need, and where its children stand.
enum FrameField { kNode, kMap, kChildren, kName, kQname, kPrefixes, kFrameSize };

// The processing instruction event of a PI node.
int firePi(KruxProducer* self, PyObject* node) noexcept {
    Ref<> target = steal(PyObject_GetAttrString(node, "target"));
    if (!target) return -1;
    Ref<> data = steal(PyObject_GetAttrString(node, "text"));
    if (!data) return -1;
    if (data.get() == Py_None && !(data = steal(PyUnicode_FromString("")))) return -1;
    return fire2(self, "processingInstruction", target.get(), data.get());
}

// Whether node is an element proxy that reads its nsmap as _Element does; its xmlNode when it is (nullptr
// otherwise) is read after the class was asked, which may have run Python code.
bool readsPlainNsmap(PyObject* node) noexcept {
    if (!saxState.elements.covers(node)) return false;
    Ref<> descriptor = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(node)), "nsmap"));
    if (!descriptor) PyErr_Clear();
    return descriptor.get() == saxState.nsmap;
}

xmlNode* elementNode(PyObject* node) noexcept {
    xmlNode* element = reinterpret_cast<KruxElement*>(node)->node;
    return element && element->type == XML_ELEMENT_NODE ? element : nullptr;
}

// node.nsmap (new reference), taken from parentMap, the nsmap of parent, when node is parent's child: its
// own declarations in front, as _Element.nsmap reads them (the first of a prefix wins; xmlns="" adds
// nothing), without the walk up to the root that reading it makes for every element of a deep tree.
PyObject* nsmapBelow(PyObject* node, PyObject* parent, PyObject* parentMap) noexcept {
    bool plain = parent && PyDict_CheckExact(parentMap) && readsPlainNsmap(node) && readsPlainNsmap(parent);
    // (no Python code runs from here on)
    xmlNode* element = plain ? elementNode(node) : nullptr;
    if (!element || !elementNode(parent) || element->parent != elementNode(parent))
        return PyObject_GetAttrString(node, "nsmap");
    auto text = [](const xmlChar* s) {
        return s ? PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(s), static_cast<Py_ssize_t>(std::strlen(
                       reinterpret_cast<const char*>(s))), "strict")
                 : newRef(Py_None);
    };
    Ref<> nsmap;
    for (xmlNs* ns = element->nsDef; ns; ns = ns->next) {
        if (!ns->prefix && !ns->href) continue;
        if (!nsmap && !(nsmap = steal(PyDict_New()))) return nullptr;
        Ref<> prefix = steal(text(ns->prefix));
        if (!prefix) return nullptr;
        int known = PyDict_Contains(nsmap.get(), prefix.get());
        if (known < 0) return nullptr;
        if (known) continue;
        Ref<> uri = steal(text(ns->href));
        if (!uri || PyDict_SetItem(nsmap.get(), prefix.get(), uri.get()) < 0) return nullptr;
    }
    if (!nsmap) return newRef(parentMap);  // (no map of the walk is changed)
    PyObject *prefix, *uri;
    Py_ssize_t pos = 0;
    while (PyDict_Next(parentMap, &pos, &prefix, &uri)) {
        int known = PyDict_Contains(nsmap.get(), prefix);
        if (known < 0 || (!known && PyDict_SetItem(nsmap.get(), prefix, uri) < 0)) return nullptr;
    }
    return nsmap.release();
}

// Fires a comment's or PI's events (1), or opens an element and pushes its frame (0); -1 on error. parent is
// the element whose frame is on top (nullptr for the start node), parentMap its nsmap; walked: the frame takes
// no iterator over the element's children, which the walk gives.
int enterNode(KruxProducer* self, PyObject* node, PyObject* parent, PyObject* parentMap, PyObject* stack,
              PyObject* names, bool walked = false) noexcept {
    Ref<> tag = steal(PyObject_GetAttrString(node, "tag"));
    if (!tag) return -1;
    if (tag.get() == saxState.comment || tag.get() == saxState.processingInstruction) {
        if (tag.get() == saxState.processingInstruction && firePi(self, node) < 0) return -1;
        return fireText(self, node, "tail") < 0 ? -1 : 1;
    }
    // an entity reference (its tag the Entity factory) takes the element's path and fails with TypeError where
    // its tag is split, before any event of its own: trees that contain entity references cannot be produced
    Ref<> nsmap = steal(nsmapBelow(node, parent, parentMap));
    if (!nsmap) return -1;
    if (!PyDict_CheckExact(nsmap.get()) && nsmap.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, msg::kExpectedType, "dict", Py_TYPE(nsmap.get())->tp_name);
        return -1;
    }
    if (nsmap.get() == Py_None) {
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
        return -1;
    }
    Ref<> prefixes = steal(PyList_New(0));
    if (!prefixes) return -1;
    int differs = PyObject_RichCompareBool(nsmap.get(), parentMap, Py_NE);
    if (differs < 0) return -1;
    if (differs) {
        PyObject *prefix, *uri;
        Py_ssize_t pos = 0;
        while (PyDict_Next(nsmap.get(), &pos, &prefix, &uri)) {
            PyObject* before = PyDict_GetItemWithError(parentMap, prefix);
            if (!before && PyErr_Occurred()) return -1;
            int changed = PyObject_RichCompareBool(before ? before : Py_None, uri, Py_NE);
            if (changed < 0) return -1;
            if (!changed) continue;
            Ref<> pair = steal(PyTuple_Pack(2, prefix, uri));
            if (!pair || PyList_Append(prefixes.get(), pair.get()) < 0) return -1;
        }
    }
    Ref<> attributes = steal(attributesOf(self, node, nsmap.get(), prefixes.get(), names));
    if (!attributes) return -1;
    Ref<> name = steal(getNsTagOnce(tag.get(), names));
    if (!name) return -1;
    Ref<> prefix = steal(PyObject_GetAttrString(node, "prefix"));
    if (!prefix) return -1;
    Ref<> qname = steal(producerBuildQname(self, PyTuple_GET_ITEM(name.get(), 0), PyTuple_GET_ITEM(name.get(), 1),
                                           nsmap.get(), prefix.get(), 0));
    if (!qname) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(prefixes.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(prefixes.get(), i);
        if (fire2(self, "startPrefixMapping", PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0) return -1;
    }
    PyObject* startArgs[3] = {name.get(), qname.get(), attributes.get()};
    if (fire(self, "startElementNS", startArgs, 3) < 0) return -1;
    if (fireText(self, node, "text") < 0) return -1;
    // an objectified element iterates over itself and its same-tag siblings: walk its children
    Ref<> children = steal(walked ? newRef(Py_None) : saxState.elements.children(node));
    if (!children) return -1;
    Ref<> frame = steal(PyTuple_Pack(kFrameSize, node, nsmap.get(), children.get(), name.get(), qname.get(),
                                     prefixes.get()));
    if (!frame || PyList_Append(stack, frame.get()) < 0) return -1;
    return 0;
}

// Closes the innermost open element: end events, prefix ends, tail.
int leaveNode(KruxProducer* self, PyObject* frame) noexcept {
    PyObject* name = PyTuple_GET_ITEM(frame, kName);
    Ref<> endName = steal(PyTuple_Pack(2, PyTuple_GET_ITEM(name, 0), PyTuple_GET_ITEM(name, 1)));
    if (!endName || fire2(self, "endElementNS", endName.get(), PyTuple_GET_ITEM(frame, kQname)) < 0) return -1;
    PyObject* prefixes = PyTuple_GET_ITEM(frame, kPrefixes);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(prefixes); ++i)
        if (fire1(self, "endPrefixMapping", PyTuple_GET_ITEM(PyList_GET_ITEM(prefixes, i), 0)) < 0) return -1;
    return fireText(self, PyTuple_GET_ITEM(frame, kNode), "tail");
}

// The events of an element of the main module, its subtree and its tail, by one depth-first walk (iterwalk):
// a making that moves its own element, deep in the tree, to a place the walk has passed tells the walk as it
// tells the main module's own walks, and the element comes once, with its subtree, where it was met. The walk
// holds the element whose start the handler gets (_HoldingIterwalk): a handler that moves or removes that element
// or one of its ancestors has the same answer, and the later siblings that stay come after it.
PyObject* saxifyWalked(KruxProducer* self, PyObject* node, PyObject* parentMap, PyObject* stack,
                       PyObject* names) noexcept {
    Ref<> args = steal(PyTuple_Pack(1, node));
    if (!args) return nullptr;
    Ref<> walk = steal(PyObject_Call(saxState.iterwalk, args.get(), saxState.walkOptions));
    if (!walk) return nullptr;
    iternextfunc next = Py_TYPE(walk.get())->tp_iternext;
    if (!next) return PyErr_Format(PyExc_TypeError, "iterwalk() gave no iterator, but %.200s",
                                   Py_TYPE(walk.get())->tp_name);
    // loop invariant: the stack holds the frames of the elements whose start came and whose end did not
    while (Ref<> item = steal(next(walk.get()))) {
        if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2 ||
            !PyUnicode_Check(PyTuple_GET_ITEM(item.get(), 0)))
            return PyErr_Format(PyExc_TypeError, "iterwalk() gave no (event, node) pair, but %.200s",
                                Py_TYPE(item.get())->tp_name);
        PyObject* child = PyTuple_GET_ITEM(item.get(), 1);
        Py_ssize_t top = PyList_GET_SIZE(stack) - 1;
        // ("start", "end", "comment", "pi": an end closes the innermost open element)
        if (PyUnicode_READ_CHAR(PyTuple_GET_ITEM(item.get(), 0), 0) == 'e') {
            if (top < 0) continue;
            Ref<> frame = borrow(PyList_GET_ITEM(stack, top));
            if (PyList_SetSlice(stack, top, top + 1, nullptr) < 0 || leaveNode(self, frame.get()) < 0) return nullptr;
            continue;
        }
        PyObject* parent = top < 0 ? nullptr : PyTuple_GET_ITEM(PyList_GET_ITEM(stack, top), kNode);
        PyObject* map = top < 0 ? parentMap : PyTuple_GET_ITEM(PyList_GET_ITEM(stack, top), kMap);
        if (enterNode(self, child, parent, map, stack, names, true) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// The events of a node, its subtree and its tail. The walk keeps its own stack: trees of any depth.
PyObject* producerRecursiveSaxify(KruxProducer* self, PyObject* node, PyObject* parentMap) noexcept {
    Ref<> stack = steal(PyList_New(0));
    if (!stack) return nullptr;
    Ref<> names = steal(PyDict_New());  // the split tags of the walk (getNsTagOnce)
    if (!names) return nullptr;
    if (saxState.elements.covers(node) && elementNode(node))
        return saxifyWalked(self, node, parentMap, stack.get(), names.get());
    int rc = enterNode(self, node, nullptr, parentMap, stack.get(), names.get());
    if (rc < 0) return nullptr;
    // loop invariant: every frame on the stack is an element whose start events have been sent
    while (PyList_GET_SIZE(stack.get()) > 0) {
        Py_ssize_t top = PyList_GET_SIZE(stack.get()) - 1;
        Ref<> frame = borrow(PyList_GET_ITEM(stack.get(), top));
        Ref<> child = steal(PyIter_Next(PyTuple_GET_ITEM(frame.get(), kChildren)));
        if (child) {
            if (enterNode(self, child.get(), PyTuple_GET_ITEM(frame.get(), kNode), PyTuple_GET_ITEM(frame.get(), kMap),
                          stack.get(), names.get()) < 0)
                return nullptr;
            continue;
        }
        if (PyErr_Occurred() || PyList_SetSlice(stack.get(), top, top + 1, nullptr) < 0) return nullptr;
        if (leaveNode(self, frame.get()) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

constexpr ProducerOps producerOps = {producerRecursiveSaxify, producerBuildQname};

// Runs a PI sibling (or any node) with a new empty parent map. Beside a root element a sibling's tail
// would be text outside the document element, which no document holds (tree output leaves it out too):
// such a sibling gives its PI event alone.
int saxifyTopLevel(KruxProducer* self, PyObject* node, bool documentLevelSibling = false) noexcept {
    if (documentLevelSibling) return firePi(self, node);
    Ref<> empty = steal(PyDict_New());
    if (!empty) return -1;
    Ref<> ignored = steal(producerRecursiveSaxify(self, node, empty.get()));
    return ignored ? 0 : -1;
}

// Whether the sibling is a processing instruction: its tag is the PI factory (None has no tag).
int isPISibling(PyObject* sibling) noexcept {
    if (sibling == Py_None) return 0;
    Ref<> tag = steal(PyObject_GetAttrString(sibling, "tag"));
    if (!tag) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    return tag.get() == saxState.processingInstruction;
}

PyObject* producerSaxify(PyObject* op, PyObject*) noexcept {
    KruxProducer* self = asProducer(op);
    if (fire0(self, "startDocument") < 0) return nullptr;
    Ref<> start = borrow(field(self->_element));
    bool topLevel = true;  // (an element without getparent counts as a root)
    int hasParent = compat::hasAttrString(start.get(), "getparent");
    if (hasParent < 0) return nullptr;
    if (hasParent) {
        Ref<> parent = steal(PyObject_CallMethod(start.get(), "getparent", nullptr));
        if (!parent) return nullptr;
        topLevel = parent.get() == Py_None;
    }
    int hasPrevious = compat::hasAttrString(start.get(), "getprevious");
    if (hasPrevious < 0) return nullptr;
    if (hasPrevious) {
        Ref<> before = steal(PyList_New(0));
        if (!before) return nullptr;
        Ref<> sibling = steal(PyObject_CallMethod(start.get(), "getprevious", nullptr));
        while (true) {
            if (!sibling) return nullptr;
            int pi = isPISibling(sibling.get());
            if (pi < 0) return nullptr;
            if (!pi) break;
            if (PyList_Append(before.get(), sibling.get()) < 0) return nullptr;
            sibling = steal(PyObject_CallMethod(sibling.get(), "getprevious", nullptr));
        }
        for (Py_ssize_t i = PyList_GET_SIZE(before.get()) - 1; i >= 0; --i)
            if (saxifyTopLevel(self, PyList_GET_ITEM(before.get(), i), topLevel) < 0) return nullptr;
    }
    if (saxifyTopLevel(self, start.get()) < 0) return nullptr;
    int hasNext = compat::hasAttrString(start.get(), "getnext");
    if (hasNext < 0) return nullptr;
    if (hasNext) {
        Ref<> sibling = steal(PyObject_CallMethod(start.get(), "getnext", nullptr));
        while (true) {
            if (!sibling) return nullptr;
            int pi = isPISibling(sibling.get());
            if (pi < 0) return nullptr;
            if (!pi) break;
            if (saxifyTopLevel(self, sibling.get(), topLevel) < 0) return nullptr;
            sibling = steal(PyObject_CallMethod(sibling.get(), "getnext", nullptr));
        }
    }
    if (fire0(self, "endDocument") < 0) return nullptr;
    Py_RETURN_NONE;
}

int producerInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"element_or_tree", "content_handler"};
    PyObject* v[2] = {nullptr, nullptr};
    if (parseTupleArguments(signature("ElementTreeProducer", kwlist, 2, 2), args, kwargs, v) < 0) return -1;
    PyObject *source = v[0], *handler = v[1];
    KruxProducer* self = asProducer(op);
    Ref<> start = steal(PyObject_CallMethod(source, "getroot", nullptr));
    if (!start) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        start = borrow(source);
    }
    Py_XSETREF(self->_element, start.release());
    Py_XSETREF(self->_content_handler, newRef(handler));
    Ref<> attrClass = steal(sibling::importName("xml.sax.xmlreader", "AttributesNSImpl"));
    if (!attrClass) return -1;
    Py_XSETREF(self->_attr_class, newRef(attrClass.get()));
    Ref<> a = steal(PyDict_New());
    Ref<> b = steal(PyDict_New());
    if (!a || !b) return -1;
    Py_XSETREF(self->_empty_attributes, PyObject_CallFunctionObjArgs(attrClass.get(), a.get(), b.get(), nullptr));
    return self->_empty_attributes ? 0 : -1;
}

PyObject* producerNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxProducer* self = asProducer(op);
    self->ops = &producerOps;
    self->_element = newRef(Py_None);
    self->_content_handler = newRef(Py_None);
    self->_attr_class = newRef(Py_None);
    self->_empty_attributes = newRef(Py_None);
    return op;
}

int producerTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxProducer* self = asProducer(op);
    Py_VISIT(self->_element);
    Py_VISIT(self->_content_handler);
    Py_VISIT(self->_attr_class);
    Py_VISIT(self->_empty_attributes);
    return 0;
}

int producerClear(PyObject* op) noexcept {
    KruxProducer* self = asProducer(op);
    Py_CLEAR(self->_element);
    Py_CLEAR(self->_content_handler);
    Py_CLEAR(self->_attr_class);
    Py_CLEAR(self->_empty_attributes);
    return 0;
}

PyMethodDef producerMethods[] = {
    {"saxify", producerSaxify, METH_NOARGS, "saxify(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject KruxProducerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.sax.ElementTreeProducer",
    .tp_basicsize = sizeof(KruxProducer),
    .tp_dealloc = gcDealloc<producerClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Produces SAX events for an element and children.",
    .tp_traverse = producerTraverse,
    .tp_clear = producerClear,
    .tp_methods = producerMethods,
    .tp_init = producerInit,
    .tp_new = producerNew,
};

PyObject* saxifyFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // the arguments are the producer's: its constructor checks them
    PyObject* type = reinterpret_cast<PyObject*>(&KruxProducerType);
    Ref<> producer = steal(PyObject_Vectorcall(type, args, static_cast<size_t>(nargs), kwnames));
    if (!producer) return nullptr;
    return producerSaxify(producer.get(), nullptr);
}

PyMethodDef saxifyDef = {
    "saxify", asCFunction(saxifyFunc), kFastKeywords,
    "saxify(element_or_tree, content_handler)\n--\n\n"
    "One-shot helper to generate SAX events from an XML tree and fire\n    them against a SAX ContentHandler."};

PyMethodDef fallbackAliasDef = {"_GenericAlias", asCFunction(sibling::fallbackGenericAlias),
                                kFastKeywords, "_GenericAlias(cls, item)\n--\n\n"};

// ---- start-up ------------------------------------------------------------------------------------------

int bindFrom(PyObject* module, PyObject* source, const char* name) noexcept {
    Ref<> value = steal(PyObject_GetAttrString(source, name));
    return value ? PyModule_AddObjectRef(module, name, value.get()) : -1;
}

int startUp(PyObject* module) noexcept {
    // 2. the C-level table and the producer class
    Ref<> capi = steal(PyObject_GetAttrString(module, "__capi__"));
    if (!capi) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        if (!(capi = steal(PyDict_New())) || PyModule_AddObjectRef(module, "__capi__", capi.get()) < 0) return -1;
    }
    Ref<> capsule = steal(PyCapsule_New(reinterpret_cast<void*>(getNsTag), "PyObject *(PyObject *)", nullptr));
    if (!capsule || PyDict_SetItemString(capi.get(), "_getNsTag", capsule.get()) < 0) return -1;
    if (PyType_Ready(&KruxProducerType) < 0) return -1;
    Ref<> table = steal(PyCapsule_New(const_cast<ProducerOps*>(&producerOps), nullptr, nullptr));
    if (!table || PyDict_SetItemString(KruxProducerType.tp_dict, "__vtable__", table.get()) < 0) return -1;
    PyType_Modified(&KruxProducerType);
    if (PyModule_AddObjectRef(module, "ElementTreeProducer", reinterpret_cast<PyObject*>(&KruxProducerType)) < 0)
        return -1;
    // 3.-5. the standard library's handler base and the main module's names
    Ref<> contentHandler = steal(sibling::importName("xml.sax.handler", "ContentHandler"));
    if (!contentHandler || PyModule_AddObjectRef(module, "ContentHandler", contentHandler.get()) < 0) return -1;
    Ref<> arbo = steal(PyImport_ImportModule("krux.arbo"));
    if (!arbo || PyModule_AddObjectRef(module, "arbo", arbo.get()) < 0) return -1;
    if (saxState.elements.load(arbo.get()) < 0) return -1;
    Py_XSETREF(saxState.nsmap, PyObject_GetAttrString(reinterpret_cast<PyObject*>(saxState.elements.type), "nsmap"));
    if (!saxState.nsmap) return -1;
    Py_XSETREF(saxState.iterwalk, PyObject_GetAttrString(arbo.get(), "_HoldingIterwalk"));
    if (!saxState.iterwalk) return -1;
    Py_XSETREF(saxState.walkOptions, Py_BuildValue("{s(ssss)}", "events", "start", "end", "comment", "pi"));
    if (!saxState.walkOptions) return -1;
    for (const char* name : {"ElementTree", "SubElement", "Comment", "ProcessingInstruction"})
        if (bindFrom(module, arbo.get(), name) < 0) return -1;
    Py_XSETREF(saxState.comment, PyObject_GetAttrString(arbo.get(), "Comment"));
    Py_XSETREF(saxState.processingInstruction, PyObject_GetAttrString(arbo.get(), "ProcessingInstruction"));
    if (!saxState.comment || !saxState.processingInstruction) return -1;
    // 6. generic aliases
    Ref<> alias = steal(sibling::genericAliasOrNull());
    if (!alias && PyErr_Occurred()) return -1;
    if (!alias && !(alias = steal(PyCFunction_NewEx(&fallbackAliasDef, nullptr, module)))) return -1;
    if (PyModule_AddObjectRef(module, "_GenericAlias", alias.get()) < 0) return -1;
    // 7.-8. SaxError and the content handler, defined in the module's own namespace
    if (sibling::runModuleBody(module, "krux._sax_body", "_body", nullptr) < 0) return -1;
    // 9. the module function
    Ref<> func = steal(PyCFunction_NewEx(&saxifyDef, nullptr, module));
    return func ? PyModule_AddObjectRef(module, "saxify", func.get()) : -1;
}

int saxExec(PyObject* module) noexcept { return sibling::execModule(saxState.claim, nullptr, module, "sax", startUp); }

PyModuleDef_Slot saxSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(saxExec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

constexpr char kModuleDoc[] = R"DOC(SAX-based adapter to copy trees from/to the Python standard library.

Use the `ElementTreeContentHandler` class to build an ElementTree from
SAX events.

Use the `ElementTreeProducer` class or the `saxify()` function to fire
the SAX events of an ElementTree against a SAX ContentHandler.

See the package documentation on SAX (README.md).
)DOC";

PyModuleDef saxDef = {
    PyModuleDef_HEAD_INIT, "sax", kModuleDoc, 0, nullptr, saxSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace krux::sax

extern "C" PyMODINIT_FUNC PyInit_sax(void) noexcept { return PyModuleDef_Init(&krux::sax::saxDef); }
