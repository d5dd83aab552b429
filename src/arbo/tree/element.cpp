// _Element: the proxy of one element node, with the properties that read and write the node.
#include "arbo/tree/docguard.h"
#include "core/nomemory.h"
#include "core/compat_libxml.h"
#include "core/dictnames.h"
#include "core/args.h"
#include "arbo/tree/element.h"

#include <utility>

#include <libxml/tree.h>

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/attrib.h"
#include "arbo/tree/element_edit.h"
#include "arbo/base/startup.h"
#include "arbo/tree/proxy.h"
#include "arbo/tree/qname.h"
#include "core/ref.h"

namespace krux {

namespace msg {
// Text of the NotImplementedError raised when a writable property of an element is deleted.
constexpr char kDel[] = "__del__";
constexpr char kLineTooLarge[] = "value too large to convert to unsigned short";
}  // namespace msg

// Every setter below calls this first when value is nullptr, which is how CPython passes a `del`
// of the property.
int raiseDeleteNotImplemented() noexcept {
    PyErr_SetString(PyExc_NotImplementedError, msg::kDel);
    return -1;
}

namespace {

KruxElement* asElement(PyObject* op) noexcept { return reinterpret_cast<KruxElement*>(op); }

// ---- type slots --------------------------------------------------------------------------------------

void elementDealloc(PyObject* op) noexcept {
    // Steps run in a fixed order. The test watch hook sees the proxy while it is still whole. The
    // object leaves the collector's list before its fields are cleared, so a collection never
    // visits a half-torn proxy. It is unregistered from its node while the document reference
    // still keeps the tree alive.
    KruxElement* self = asElement(op);
    if (objectWatch.proxyFreed) objectWatch.proxyFreed(self);
    PyObject_GC_UnTrack(op);
    unregisterProxy(self);
    // the subtree was freed above while the document object is still alive
    Py_CLEAR(self->document);
    Py_CLEAR(self->cachedTag);
    // When keepDeadElement takes the object over, its memory must not go back through tp_free.
    if (keepDeadElement(op)) return;
    Py_TYPE(op)->tp_free(op);
}

// Visits the only two owned references. document may be Py_None for a proxy from elementNew, and
// Py_VISIT takes that as any object.
int elementTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<PyObject*>(asElement(op)->document));
    Py_VISIT(asElement(op)->cachedTag);
    return 0;
}

PyObject* elementRepr(PyObject* op) noexcept {
    // The tag is looked up as an attribute, so a subclass's own tag property shows in the repr. A
    // tag `{urn:x}a` prints as `<Element {urn:x}a at 0x...>`.
    Ref<> tag = steal(PyObject_GetAttrString(op, "tag"));
    if (!tag) return nullptr;
    Ref<> text = steal(PyObject_Str(tag.get()));
    if (!text) return nullptr;
    return PyUnicode_FromFormat("<Element %U at %p>", text.get(), op);
}

// ---- properties --------------------------------------------------------------------------------------

PyObject* tagGet(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    // cachedTag None means nothing is cached yet, as elementNew leaves it. A cached tag is
    // returned without validating the node.
    if (self->cachedTag && self->cachedTag != Py_None) return newRef(self->cachedTag);
    if (assertValidNode(self) < 0) return nullptr;
    // One reference goes into the cache and the other to the caller.
    PyObject* tag = documentNamespacedName(self->document, self->node);
    if (!tag) return nullptr;
    Py_XSETREF(self->cachedTag, newRef(tag));
    return tag;
}

// A new name in no namespace for an element in none, where another thread holds its document's dictionary: when
// both the element's name and the new one are strings of that dictionary that the document keeps for such edits
// (core/dictnames.h), the rename needs nothing of the dictionary. The old name, a string of the dictionary, is not
// freed (libxml2 frees a name only where xmlDictOwns says no), and the new one is set as it is.
struct RenameInDict : DictlessEdit {
    KruxElement* element;     // borrowed: the caller's
    PyObject* name;           // borrowed: the new local name's UTF-8 bytes; the caller's
    const xmlChar* interned;  // set by ready: the dictionary's string of that name
};

// Tells the edit guard whether the dictionary-free rename can be used. It is only usable when the
// element is still in the document this edit is for, that document keeps a name cache, the node is
// an unqualified element the document keeps, its current name is a known dictionary string, and
// the new name is one too. On success, interned holds the string setTag stores.
bool renameReady(DictlessEdit* edit, const KruxDocument* doc, const xmlDict*) noexcept {
    auto* rename = static_cast<RenameInDict*>(edit);
    // The element may have moved to another document while the guard was awaited.
    if (guardedDocument(rename->element) != doc) return false;
    xmlNode* node = rename->element->node;
    const auto* cache = static_cast<const DictNameCache*>(doc->dictNames);  // (strings of dict, the document's)
    if (!cache || !unqualifiedElementKept(node) || !dictNameKnown(cache, node->name)) return false;
    // The lookup takes the byte length, so the name need not be NUL-terminated. It gives nullptr
    // when the cache holds no such string, and then the fast rename is refused.
    rename->interned = dictNameCached(cache, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(rename->name)),
                                      static_cast<size_t>(PyBytes_GET_SIZE(rename->name)));
    return rename->interned != nullptr;
}

// Everything is validated and the namespace found before the node changes. kBeside: another thread may hold a name
// dictionary now (not the common path, which neither asks for the document's strings nor notes any).
template <bool kBeside>
int setTag(KruxElement* self, PyObject* value) noexcept {
    // On success, rawNs is None or the namespace URI as bytes, and rawName is the local name as
    // bytes. Both are new references, stolen by the Refs below.
    PyObject *rawNs, *rawName;
    if (splitNsTag(value, &rawNs, &rawName) < 0) return -1;
    Ref<> ns = steal(rawNs);
    Ref<> name = steal(rawName);
    Ref<> oldTag;  // the tag given before may be the caller's object: dropped after the guard
    DocumentEdit editing;
    RenameInDict rename;
    if constexpr (kBeside) {
        rename.ready = renameReady;
        rename.element = self;
        rename.name = name.get();
        // The dictionary-free rename is only offered when the new tag has no namespace.
        if (editing.enterFor(self, ns.get() == Py_None ? &rename : nullptr) < 0) return -1;
    } else if (editing.enterFor(self) < 0) {
        return -1;
    }
    // Validation runs under the guard, against the rules of the document the element is in now.
    // HTML documents take the looser HTML name rules.
    int ok = documentIsHtml(self->document) ? htmlTagValidOrRaise(name.get()) : tagValidOrRaise(name.get());
    if (ok < 0) return -1;
    xmlNode* node = self->node;
    // rename.goes is set by the guard from renameReady's answer. In that case only the name
    // pointer changes, and ns and properties stay as they are.
    if (kBeside && rename.goes) {
        // (in no namespace before and after, where nothing but an empty default is in scope: renamed, nothing else)
        node->name = rename.interned;
        oldTag = steal(std::exchange(self->cachedTag, newRef(value)));  // dropped after the guard
        return 0;
    }
    xmlNs* decl = nullptr;
    if (ns.get() != Py_None) {
        // Finds a declaration of the URI in scope, or builds one on the node. nullptr means an
        // exception is already set.
        decl = documentFindOrBuildNodeNs(self->document, node,
                                         reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(ns.get())), nullptr, 0);
        if (!decl) return -1;
    }
    if (renameNode(node, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name.get()))) < 0) return -1;
    // (its name is the dictionary's string now: noted where this thread holds the dictionary beside another's holding)
    if (kBeside && node->doc) dictNameNote(&self->document->dictNames, node->doc->dict, node->name);
    // A nullptr decl puts the node in no namespace.
    xmlSetNs(node, decl);
    // The caller's own tag object becomes the cache, so a later read of tag returns that same
    // object.
    oldTag = steal(std::exchange(self->cachedTag, newRef(value)));  // dropped after the guard
    // An element left in no namespace is handed to keepUnqualifiedElement, whose result becomes
    // the setter's result.
    return decl ? 0 : keepUnqualifiedElement(self->document, node);
}

int tagSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    // The plain template is used whenever no dictionary is held anywhere. Only otherwise is the
    // rename path with dictionary-string bookkeeping compiled in and taken.
    return noDictHeld() ? setTag<false>(self, value) : setTag<true>(self, value);
}

PyObject* textGet(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    // text is gathered from the first child node on. tail, below, is gathered from the next
    // sibling on.
    return collectText(self->node->children);
}

int textSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    DocumentEdit editing;
    if (editing.enterFor(self) < 0 || refuseNonElement(self->node) < 0) return -1;
    // The value is used as given unless it is an object other than an exact str that isQName
    // accepts. Such a value is resolved against the element's namespaces and decoded to a str
    // first.
    Ref<> text = borrow(value);
    if (!PyUnicode_CheckExact(value) && isQName(value)) {
        Ref<> bytes = steal(resolveQNameText(self, value));
        if (!bytes) return -1;
        // Strict decoding raises on invalid UTF-8 instead of replacing bytes.
        text = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), "strict"));
        if (!text) return -1;
    }
    return setNodeText(self->node, text.get());
}

PyObject* tailGet(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    return collectText(self->node->next);
}

int tailSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    DocumentEdit editing;
    if (editing.enterFor(self) < 0) return -1;
    return setTailText(self->node, value);
}

PyObject* prefixGet(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    xmlNs* ns = self->node->ns;
    // An element in no namespace, or in a default namespace without a prefix, reports None.
    if (!ns || !ns->prefix) Py_RETURN_NONE;
    return funicode(ns->prefix);
}

PyObject* sourcelineGet(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    // A line of 0 or less counts as unknown and reads as None.
    long line = compat::nodeLineNo(self->node);
    if (line > 0) return PyLong_FromLong(line);
    Py_RETURN_NONE;
}

// A set line replaces the one a parser target kept beside an element.
void setLine(xmlNode* node, long line) noexcept {
    // Element nodes store the line through the compat layer. Other nodes store it in the unsigned
    // short field, which sourcelineSet keeps within 0..65535.
    if (node->type == XML_ELEMENT_NODE) compat::setElementLine(node, line);
    else node->line = static_cast<unsigned short>(line);
}

int sourcelineSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    // Any value comparing less than or equal to 0 resets the line to 0, read back as None. For
    // example, -5 leaves sourceline None. Other values must pass __index__, so 2.5 raises
    // TypeError.
    Ref<> zero = steal(PyLong_FromLong(0));
    if (!zero) return -1;
    int notPositive = PyObject_RichCompareBool(value, zero.get(), Py_LE);
    if (notPositive < 0) return -1;
    if (notPositive) {
        setLine(self->node, 0);
        return 0;
    }
    Ref<> index = steal(PyNumber_Index(value));
    if (!index) return -1;
    int overflow = 0;
    // The overflow flag catches ints beyond a C long. 65535 is accepted, while 65536 or 10**30
    // raise OverflowError.
    long line = PyLong_AsLongAndOverflow(index.get(), &overflow);
    if (line == -1 && PyErr_Occurred()) return -1;
    if (overflow || line > 65535) {
        PyErr_SetString(PyExc_OverflowError, msg::kLineTooLarge);
        return -1;
    }
    setLine(self->node, line);
    return 0;
}

PyObject* nsmapGet(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    return buildNsmap(self->node, self->document);
}

PyObject* baseGet(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    // The returned base is owned by the caller and freed with xmlFree once decoded.
    xmlChar* base = xmlNodeGetBase(self->document->xmlDocument, self->node);
    if (base) {
        PyObject* result = decodeFilename(base);
        xmlFree(base);
        return result;
    }
    // A null base with an exception pending passes the exception on instead of falling back to the
    // document URL.
    if (PyErr_Occurred()) return nullptr;
    // The document pointer itself may be null, in which case the base is None.
    const xmlChar* url = self->document->xmlDocument ? self->document->xmlDocument->URL : nullptr;
    if (!url) Py_RETURN_NONE;
    return decodeFilename(url);
}

int baseSet(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    Ref<> url;
    if (value != Py_None && !(url = steal(encodeFilename(value)))) return -1;  // may run __fspath__: first
    DocumentEdit editing;
    // Validity is checked again because waiting for the guard may have let other threads move or
    // free the node.
    if (editing.enterFor(self) < 0 || assertValidNode(self) < 0) return -1;
    if (!url) {
        // Setting None removes the node's base.
        xmlNodeSetBase(self->node, nullptr);
        return 0;
    }
    xmlNodeSetBase(self->node, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(url.get())));
    return 0;
}

// Validity is not checked here: newAttrib receives the proxy as it is.
PyObject* attribGet(PyObject* op, void*) noexcept { return newAttrib(asElement(op)); }

PyGetSetDef elementGetSet[] = {
    {"tag", tagGet, tagSet, "Element tag\n", nullptr},
    {"attrib", attribGet, nullptr, "Element attribute dictionary. Where possible, use get(), set(),\n"
                                  "        keys(), values() and items() to access element attributes.\n        ", nullptr},
    {"text", textGet, textSet, "Text before the first subelement. This is either a string or\n"
                               "        the value None, if there was no text.\n        ", nullptr},
    {"tail", tailGet, tailSet, "Text after this element's end tag, but before the next sibling\n"
                               "        element's start tag. This is either a string or the value None, if\n"
                               "        there was no text.\n        ", nullptr},
    {"prefix", prefixGet, nullptr, "Namespace prefix or None.\n        ", nullptr},
    {"sourceline", sourcelineGet, sourcelineSet, "Original line number as found by the parser or None if unknown.\n        ",
     nullptr},
    {"nsmap", nsmapGet, nullptr, "Namespace prefix->URI mapping known in the context of this\n"
                                 "        Element.  This includes all namespace declarations of the\n"
                                 "        parents.\n\n        Note that changing the returned dict has no effect on the Element.\n        ",
     nullptr},
    {"base", baseGet, baseSet, "The base URI of the Element (xml:base or HTML base URL).\n"
                               "        None if the base URI is unknown.\n        ", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- attribute methods -------------------------------------------------------------------------------

PyObject* elementGet(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // key is required. default is optional, starts as None, and is returned when the attribute is
    // missing.
    static const char* const names[] = {"key", "default"};
    PyObject* values[2] = {nullptr, Py_None};
    if (parseArguments(signature("get", names, 2, 1), args, nargs, kwnames, values) < 0) return nullptr;
    return getAttributeValue(asElement(op), values[0], values[1]);
}

// The selector picks what collectAttributes lists: 1 gives names, 2 gives values, 3 gives pairs.
PyObject* collectOf(PyObject* op, int selector) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    return collectAttributes(self->node, selector, self->document);
}

PyObject* elementKeys(PyObject* op, PyObject*) noexcept { return collectOf(op, 1); }
PyObject* elementValues(PyObject* op, PyObject*) noexcept { return collectOf(op, 2); }
PyObject* elementItems(PyObject* op, PyObject*) noexcept { return collectOf(op, 3); }

// ---- minimal navigation ------------------------------------------------------------------------------

PyObject* elementGetparent(PyObject* op, PyObject*) noexcept {
    KruxElement* self = asElement(op);
    // An unattached proxy skips the wait and returns None. Otherwise the read waits until sharing
    // is allowed, and -1 means an exception.
    if (self->node && awaitSharedRead(self->document) < 0) return nullptr;
    // parentElement gives null for a node with no element parent, such as the root, so None is
    // returned.
    xmlNode* parent = self->node ? parentElement(self->node) : nullptr;
    if (!parent) Py_RETURN_NONE;
    return elementFactory(self->document, parent);
}

// The base _init does nothing. It only gives subclasses that chain up to it something to call.
PyObject* elementInit(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

// A live iterator: it follows changes made to the tree while it runs.
PyObject* elementIter(PyObject* op) noexcept {
    // An empty tag tuple selects every child. false walks first to last, while __reversed__ passes
    // true.
    Ref<> noTags = steal(PyTuple_New(0));
    if (!noTags) return nullptr;
    return newChildIterator(asElement(op), noTags.get(), false);
}

PyMethodDef elementMethods[] = {
    {"get", asCFunction(elementGet), METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, default=None)\n--\n\nGets an element attribute.\n        "},
    {"set", asCFunction(elementSetMeth), METH_FASTCALL | METH_KEYWORDS,
     "set($self, key, value)\n--\n\nSets an element attribute.\n"
     "        In HTML documents (not XML or XHTML), the value None is allowed and creates\n"
     "        an attribute without value (just the attribute name).\n        "},
    {"keys", elementKeys, METH_NOARGS,
     "keys(self)\n--\n\nGets a list of attribute names.  The names are returned in an\n"
     "        arbitrary order (just like for an ordinary Python dictionary).\n        "},
    {"values", elementValues, METH_NOARGS,
     "values(self)\n--\n\nGets element attribute values as a sequence of strings.  The\n"
     "        attributes are returned in an arbitrary order.\n        "},
    {"items", elementItems, METH_NOARGS,
     "items(self)\n--\n\nGets element attributes, as a sequence. The attributes are returned\n"
     "        in an arbitrary order.\n        "},
    {"getparent", elementGetparent, METH_NOARGS, "getparent(self)\n--\n\nReturns the parent of this element or None for the root element.\n        "},
    fastMethod("append", elementAppend, "append($self, element)\n--\n\nAdds a subelement to the end of this element.\n        "),
    fastMethod("extend", elementExtend, "extend($self, elements)\n--\n\nExtends the current children by the elements in the iterable.\n        "),
    fastMethod("insert", elementInsert, "insert($self, index, element)\n--\n\nInserts a subelement at the given position in this element\n        "),
    fastMethod("remove", elementRemove, "remove($self, element)\n--\n\nRemoves a matching subelement. Unlike the find methods, this\n        method compares elements based on identity, not on tag value\n        or contents.\n        "),
    fastMethod("replace", elementReplace, "replace($self, old_element, new_element)\n--\n\nReplaces a subelement with the element passed as second argument.\n        "),
    fastMethod("addnext", elementAddnext, "addnext($self, element)\n--\n\nAdds the element as a following sibling directly after this\n        element.\n\n        This is normally used to set a processing instruction or comment after\n        the root node of a document.  Note that tail text is automatically\n        discarded when adding at the root level.\n        "),
    fastMethod("addprevious", elementAddprevious, "addprevious($self, element)\n--\n\nAdds the element as a preceding sibling directly before this\n        element.\n\n        This is normally used to set a processing instruction or comment before\n        the root node of a document.  Note that tail text is automatically\n        discarded when adding at the root level.\n        "),
    fastMethod("clear", elementClear, "clear($self, keep_tail=False)\n--\n\nResets an element.  This function removes all subelements, clears\n        all attributes and sets the text and tail properties to None.\n\n        Pass ``keep_tail=True`` to leave the tail text untouched.\n        "),
    fastMethod("index", elementIndex, "index($self, child, start=None, stop=None)\n--\n\nFind the position of the child within the parent.\n\n        This method is not part of the original ElementTree API.\n        "),
    fastMethod("__copy__", elementCopy, "__copy__(self)\n--\n\n"),
    fastMethod("__deepcopy__", elementDeepcopy, "__deepcopy__($self, memo)\n--\n\n"),
    {"getchildren", elementGetchildren, METH_NOARGS, "getchildren(self)\n--\n\nReturns all direct children.  The elements are returned in document\n        order.\n        "},
    {"getnext", elementGetnext, METH_NOARGS, "getnext(self)\n--\n\nReturns the following sibling of this element or None.\n        "},
    {"getprevious", elementGetprevious, METH_NOARGS, "getprevious(self)\n--\n\nReturns the preceding sibling of this element or None.\n        "},
    {"__reversed__", elementReversed, METH_NOARGS, "__reversed__(self)\n--\n\n"},
    {"_init", elementInit, METH_NOARGS,
     "_init(self)\n--\n\nCalled after object initialisation.  Custom subclasses may override\n"
     "        this if they recursively call _init() in the superclasses.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* elementNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // Only the exact class uses allocPlainElement. Subclasses go through their own tp_alloc.
    PyObject* op = type == &KruxElementType ? allocPlainElement() : type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxElement* self = asElement(op);
    // A new proxy is unattached: document holds None under the KruxDocument pointer type and node
    // is nullptr. Every reader checks node through assertValidNode before using either.
    self->document = reinterpret_cast<KruxDocument*>(newRef(Py_None));
    self->node = nullptr;
    self->cachedTag = newRef(Py_None);
    // The watch hook applies to subclass instances only. When it fails, the fresh object is
    // dropped and MemoryError raised.
    if (type != &KruxElementType && objectWatch.proxyMade && objectWatch.proxyMade(self) < 0) {
        // (test builds only; a fresh instance has no finaliser to run: the class's own would, and
        // Python classes with one never come here unheld, see makeQuietProxy)
        Py_DECREF(op);
        return raiseNoMemory();
    }
    return op;
}

int readyElementType(PyObject* module) noexcept {
    // The pending proxy type is readied only after _Element itself succeeded.
    if (readyType(module, &KruxElementType, nullptr, true) < 0) return -1;
    return readyPendingProxyType(module);
}

}  // namespace krux

// Py_TPFLAGS_HAVE_GC matches tp_traverse and the untrack in dealloc, since a proxy owns references
// to its document and cached tag. BASETYPE lets Python classes derive from it, which is the case
// elementNew and the watch hook treat separately.
PyTypeObject KruxElementType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._Element",
    .tp_basicsize = sizeof(KruxElement),
    .tp_dealloc = krux::elementDealloc,
    .tp_repr = krux::elementRepr,
    .tp_as_number = &krux::elementAsNumber,
    .tp_as_sequence = &krux::elementAsSequence,
    .tp_as_mapping = &krux::elementAsMapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Element class.\n\n    References a document object and a libxml node.\n\n"
              "    By pointer dereference, the Element keeps the document object alive.\n    ",
    .tp_traverse = krux::elementTraverse,
    .tp_iter = krux::elementIter,
    .tp_methods = krux::elementMethods,
    .tp_getset = krux::elementGetSet,
    .tp_new = krux::elementNew,
};
