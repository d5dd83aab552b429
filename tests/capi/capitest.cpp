// _kruxcapitest: a test-only module that binds krux.arbo's exported C functions through the capsule
// table __capi__ exactly as the data-binding module does (no link-time dependency on krux.arbo), and
// calls them the way C code would, NULL pointers included.
#include <Python.h>
#include <libxml/tree.h>

#include <cstring>

#define KRUX_CAPI_NO_DECLARATIONS
#include "krux/capi.h"

namespace {

// Filled once by kruxImportCApi inside needApi. The functions that call through it run needApi
// first, either directly or by way of nodeArg, so the table is bound before any call.
KruxCApi api;
// nodeArg's type check compares against this. Once imported it stays set, so a later retry of
// needApi skips the type import.
PyTypeObject* elementType = nullptr;  // strong: _Element, imported with its size checked
// Set only after both the table and the type are bound. If either step fails, the next call
// retries whatever is still missing.
bool bound = false;

// Binds lazily and returns 0, or -1 with an exception set. After the first success it returns at
// once without calling into Python. Until then, kruxImportCApi runs again on each call.
int needApi() {
    if (bound) return 0;
    if (kruxImportCApi(&api) < 0) return -1;
    if (!elementType && !(elementType = kruxImportType("_Element", sizeof(KruxElement)))) return -1;
    bound = true;
    return 0;
}

// The node of an element proxy, NULL for None.
int nodeArg(PyObject* obj, xmlNode** node) {
    // None is handled before needApi, so passing None never triggers binding and never fails.
    if (obj == Py_None) {
        *node = nullptr;
        return 0;
    }
    // Binding is needed here only for elementType. PyObject_TypeCheck also accepts subclasses of
    // _Element.
    if (needApi() < 0) return -1;
    if (!PyObject_TypeCheck(obj, elementType)) {
        PyErr_SetString(PyExc_TypeError, "element or None expected");
        return -1;
    }
    *node = reinterpret_cast<KruxElement*>(obj)->node;
    return 0;
}

// NULL for None, else the bytes' characters.
int textArg(PyObject* obj, const xmlChar** text) {
    // Only the None singleton maps to NULL, since the match is by identity.
    if (obj == Py_None) {
        *text = nullptr;
        return 0;
    }
    // str is rejected rather than encoded. The pointer borrows the bytes object's buffer, which
    // the argument tuple keeps alive for the length of the call.
    if (!PyBytes_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "bytes or None expected");
        return -1;
    }
    *text = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(obj));
    return 0;
}

// Unlike nodeArg, this does no type check and no binding. Any object other than None is
// reinterpreted as a KruxElement, and None becomes a NULL element pointer handed straight to the C
// API.
KruxElement* elementOf(PyObject* obj) { return obj == Py_None ? nullptr : reinterpret_cast<KruxElement*>(obj); }

// The proxy of node in the document of element, or None.
PyObject* proxyOf(PyObject* element, xmlNode* node) {
    // A NULL node gives a new reference to None.
    if (!node) Py_RETURN_NONE;
    // The factory gets element's document, so element must be an actual element here. The
    // factory's result is returned as is, so a NULL from it reaches Python as an error.
    return reinterpret_cast<PyObject*>(api.elementFactory(reinterpret_cast<KruxElement*>(element)->document, node));
}

// (result, whether an exception is pending); a pending exception is cleared.
PyObject* resultAndError(int result) {
    // The flag must be read before PyErr_Clear discards the exception, so the result can be
    // returned normally. For example, a call that returns -1 with an error set yields (-1, True).
    int pending = PyErr_Occurred() != nullptr;
    PyErr_Clear();
    return Py_BuildValue("(iO)", result, pending ? Py_True : Py_False);
}

// ---- binding ----------------------------------------------------------------------------------------------

PyObject* bind(PyObject*, PyObject*) {
    // Forces binding so tests can check the import itself. Any binding error propagates as this
    // call's exception.
    if (needApi() < 0) return nullptr;
    Py_RETURN_NONE;
}

// Exposes kruxBindCApiEntry on any table so tests can feed it wrong names or signatures. The bound
// slot comes back as an integer address, which is 0 if the slot stays NULL.
PyObject* bindEntry(PyObject*, PyObject* args) {
    PyObject* table;
    const char *name, *signature;
    if (!PyArg_ParseTuple(args, "Oss", &table, &name, &signature)) return nullptr;
    void* slot = nullptr;
    if (kruxBindCApiEntry(table, name, signature, &slot) < 0) return nullptr;
    return PyLong_FromVoidPtr(slot);
}

// Lets tests pass a wrong expected size. The result is either NULL with an error or a new type
// reference, the same kind of result siblingIterator releases with Py_DECREF.
PyObject* importType(PyObject*, PyObject* args) {
    const char* name;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "sn", &name, &size)) return nullptr;
    return reinterpret_cast<PyObject*>(kruxImportType(name, size));
}

// Reports the struct sizes compiled into this module, the same sizes kruxImportType is given here
// for _Element and _ElementIterator.
PyObject* layoutSizes(PyObject*, PyObject*) {
    return Py_BuildValue("{snsnsnsn}", "_Element", static_cast<Py_ssize_t>(sizeof(KruxElement)), "_Document",
                         static_cast<Py_ssize_t>(sizeof(KruxDocument)), "ElementClassLookup",
                         static_cast<Py_ssize_t>(sizeof(KruxElementClassLookup)), "FallbackElementClassLookup",
                         static_cast<Py_ssize_t>(sizeof(KruxFallbackElementClassLookup)));
}

// ---- node functions with NULL pointers ----------------------------------------------------------------------

PyObject* tagMatches(PyObject*, PyObject* args) {
    PyObject *element, *href, *name;
    // needApi runs only once the arguments parse, because of the short-circuit.
    if (!PyArg_ParseTuple(args, "OOO", &element, &href, &name) || needApi() < 0) return nullptr;
    xmlNode* node;
    const xmlChar *h, *n;
    // Node, href and name may each be NULL from None, so the C function sees any NULL combination
    // a test chooses.
    if (nodeArg(element, &node) < 0 || textArg(href, &h) < 0 || textArg(name, &n) < 0) return nullptr;
    // The error is cleared and reported in the tuple, so tests see the int result and the failure
    // flag together rather than an exception.
    return resultAndError(api.tagMatches(node, h, n));
}

PyObject* findChild(PyObject*, PyObject* args) {
    PyObject* element;
    Py_ssize_t index;
    const char* how;
    if (!PyArg_ParseTuple(args, "Ons", &element, &index, &how) || needApi() < 0) return nullptr;
    xmlNode* node;
    if (nodeArg(element, &node) < 0) return nullptr;
    xmlNode* found;
    // Only the first character of how is looked at: 'f' means forwards, 'b' means backwards, and
    // anything else means the plain findChild.
    if (how[0] == 'f')
        found = api.findChildForwards(node, index);
    else if (how[0] == 'b')
        found = api.findChildBackwards(node, index);
    else
        found = api.findChild(node, index);
    // The found node is wrapped in element's document, and a NULL result becomes None.
    return proxyOf(element, found);
}

PyObject* siblings(PyObject*, PyObject* element) {
    if (needApi() < 0) return nullptr;
    xmlNode* node;
    if (nodeArg(element, &node) < 0) return nullptr;
    PyObject* next = proxyOf(element, api.nextElement(node));
    // previous is looked up only if next was built, and next is released if previous fails, so
    // nothing leaks.
    PyObject* previous = next ? proxyOf(element, api.previousElement(node)) : nullptr;
    if (!previous) {
        Py_XDECREF(next);
        return nullptr;
    }
    // N steals both references. The tuple order is (previous, next), although next is computed
    // first.
    return Py_BuildValue("(NN)", previous, next);
}

PyObject* hasFlags(PyObject*, PyObject* element) {
    if (needApi() < 0) return nullptr;
    xmlNode* node;
    if (nodeArg(element, &node) < 0) return nullptr;
    // The three checks run with node possibly NULL. Their ints are returned unchanged, not
    // converted to bools.
    return Py_BuildValue("(iii)", api.hasText(node), api.hasTail(node), api.hasChild(node));
}

PyObject* texts(PyObject*, PyObject* element) {
    if (needApi() < 0) return nullptr;
    xmlNode* node;
    if (nodeArg(element, &node) < 0) return nullptr;
    PyObject* text = api.textOf(node);
    // Both results are new references handed to N below. tailOf is skipped if textOf failed.
    PyObject* tail = text ? api.tailOf(node) : nullptr;
    if (!tail) {
        Py_XDECREF(text);
        return nullptr;
    }
    return Py_BuildValue("(NN)", text, tail);
}

PyObject* setTexts(PyObject*, PyObject* args) {
    PyObject *element, *text, *tail;
    if (!PyArg_ParseTuple(args, "OOO", &element, &text, &tail) || needApi() < 0) return nullptr;
    xmlNode* node;
    if (nodeArg(element, &node) < 0) return nullptr;
    // The tail is set only if setting the text succeeded, so a failure in setTailText leaves the
    // new text in place.
    if (api.setNodeText(node, text) < 0 || api.setTailText(node, tail) < 0) return nullptr;
    Py_RETURN_NONE;
}

// An XInclude start marker as the element's first child, as XInclude processing leaves it.
PyObject* insertXIncludeStart(PyObject*, PyObject* element) {
    xmlNode* node;
    // For a non-None argument, binding happens in nodeArg. The marker itself is built with libxml2
    // directly.
    if (nodeArg(element, &node) < 0 || !node) return nullptr;
    // Created in the element's own document with no namespace and no content. Its type is then
    // overwritten so libxml2 treats it as an XInclude start marker rather than an element.
    xmlNode* marker = xmlNewDocNode(node->doc, nullptr, reinterpret_cast<const xmlChar*>("include"), nullptr);
    if (!marker) return PyErr_NoMemory();
    marker->type = XML_XINCLUDE_START;
    // Inserting before the current first child makes the marker first: children a,b become
    // marker,a,b. With no children, xmlAddChild makes it the only child.
    if (node->children)
        xmlAddPrevSibling(node->children, marker);
    else
        xmlAddChild(node, marker);
    Py_RETURN_NONE;
}

// ---- attributes ---------------------------------------------------------------------------------------------

// The exported attribute iterator of an element: kind 1 names, 2 values, 3 (name, value) pairs.
PyObject* iterAttributes(PyObject*, PyObject* args) {
    PyObject* element;
    int kind;
    if (!PyArg_ParseTuple(args, "Oi", &element, &kind) || needApi() < 0) return nullptr;
    // A None element becomes a NULL pointer, and kind goes through unchecked, so tests can pass
    // values outside 1 to 3.
    return api.iterattributes(elementOf(element), kind);
}

PyObject* delAttributeNs(PyObject*, PyObject* args) {
    PyObject *element, *href, *name;
    if (!PyArg_ParseTuple(args, "OOO", &element, &href, &name) || needApi() < 0) return nullptr;
    xmlNode* node;
    const xmlChar *h, *n;
    if (nodeArg(element, &node) < 0 || textArg(href, &h) < 0 || textArg(name, &n) < 0) return nullptr;
    // Reported like tagMatches: the int result plus whether an error was left pending.
    return resultAndError(api.delAttributeFromNsName(node, h, n));
}

PyObject* attributeCalls(PyObject*, PyObject* args) {
    PyObject *element, *key;
    // Runs a fixed sequence with key as both name and value: set, get, collect names (kind 1),
    // list the (name, value) pairs, read the first attribute's value, and finally delete key.
    if (!PyArg_ParseTuple(args, "OO", &element, &key) || needApi() < 0) return nullptr;
    // element must be a real element, because e->node is read below without a None check.
    KruxElement* e = elementOf(element);
    if (api.setAttributeValue(e, key, key) < 0) return nullptr;
    PyObject* value = api.getAttributeValue(e, key, Py_None);
    if (!value) return nullptr;
    // Each later step runs only if the one before succeeded, so the first NULL skips the rest and
    // the cleanup below releases what was built.
    PyObject* names = api.collectAttributes(e->node, 1);
    PyObject* items = names ? api.iterattributes(e, 3) : nullptr;
    PyObject* itemList = items ? PySequence_List(items) : nullptr;
    Py_XDECREF(items);
    // properties is the head of libxml2's attribute list for the node, so this reads the first
    // attribute's value.
    PyObject* first = itemList && e->node->properties ? api.attributeValue(e->node, e->node->properties) : nullptr;
    // first is NULL both when there is no attribute and when reading failed. Only the absence of a
    // pending error makes it None.
    if (itemList && !first && !PyErr_Occurred()) first = Py_NewRef(Py_None);
    // The delete runs last, after every result exists. If it fails, all four results are released
    // here.
    if (!first || api.delAttribute(e, key) < 0) {
        Py_DECREF(value);
        Py_XDECREF(names);
        Py_XDECREF(itemList);
        Py_XDECREF(first);
        return nullptr;
    }
    return Py_BuildValue("(NNNN)", value, names, itemList, first);
}

PyObject* attributeByNsName(PyObject*, PyObject* args) {
    PyObject *element, *href, *name;
    if (!PyArg_ParseTuple(args, "OOO", &element, &href, &name) || needApi() < 0) return nullptr;
    xmlNode* node;
    const xmlChar *h, *n;
    if (nodeArg(element, &node) < 0 || textArg(href, &h) < 0 || textArg(name, &n) < 0) return nullptr;
    // Returned unwrapped, so a NULL from the C function surfaces as whatever exception it set.
    return api.attributeValueFromNsName(node, h, n);
}

// ---- names and text conversion ------------------------------------------------------------------------------

PyObject* names(PyObject*, PyObject* args) {
    PyObject *element, *tag;
    if (!PyArg_ParseTuple(args, "OO", &element, &tag) || needApi() < 0) return nullptr;
    xmlNode* node;
    if (nodeArg(element, &node) < 0) return nullptr;
    // Chains six conversions. Each runs only if the previous one produced a result, and the
    // cleanup releases whichever succeeded.
    PyObject* split = api.getNsTag(tag);
    PyObject* splitEmpty = split ? api.getNsTagWithEmptyNs(tag) : nullptr;
    PyObject* bytes = splitEmpty ? api.utf8(tag) : nullptr;
    // pyunicode reads the raw buffer of the bytes made by utf8. That buffer stays alive because
    // bytes is held until the tuple steals it.
    PyObject* text = bytes ? api.pyunicode(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes))) : nullptr;
    PyObject* own = text ? api.namespacedName(node) : nullptr;
    // A fixed namespace and local name exercise the builder independently of the element and tag.
    PyObject* built = own ? api.namespacedNameFromNsName(reinterpret_cast<const xmlChar*>("urn:x"),
                                                         reinterpret_cast<const xmlChar*>("y"))
                          : nullptr;
    if (!built) {
        Py_XDECREF(split);
        Py_XDECREF(splitEmpty);
        Py_XDECREF(bytes);
        Py_XDECREF(text);
        Py_XDECREF(own);
        return nullptr;
    }
    return Py_BuildValue("(NNNNNN)", split, splitEmpty, bytes, text, own, built);
}

PyObject* pyunicodeNull(PyObject*, PyObject*) {
    if (needApi() < 0) return nullptr;
    // Whatever pyunicode returns for a NULL string, including NULL with an exception, is passed
    // straight back.
    return api.pyunicode(nullptr);
}

// ---- documents, elements, trees -----------------------------------------------------------------------------

PyObject* elementFactory(PyObject*, PyObject* args) {
    PyObject *docSource, *element;
    if (!PyArg_ParseTuple(args, "OO", &docSource, &element) || needApi() < 0) return nullptr;
    // The document is borrowed from any element given. None gives a NULL document, so tests can
    // call the factory with a NULL document, a NULL node, or both.
    KruxDocument* doc = docSource == Py_None ? nullptr : reinterpret_cast<KruxElement*>(docSource)->document;
    xmlNode* node;
    if (nodeArg(element, &node) < 0) return nullptr;
    return reinterpret_cast<PyObject*>(api.elementFactory(doc, node));
}

PyObject* documents(PyObject*, PyObject* obj) {
    if (needApi() < 0) return nullptr;
    PyObject* doc = reinterpret_cast<PyObject*>(api.documentOrRaise(obj));
    // Both calls take the same object. root is fetched only if the document lookup succeeded, and
    // doc is released if it fails.
    PyObject* root = doc ? reinterpret_cast<PyObject*>(api.rootNodeOrRaise(obj)) : nullptr;
    if (!root) {
        Py_XDECREF(doc);
        return nullptr;
    }
    return Py_BuildValue("(NN)", doc, root);
}

PyObject* makeElements(PyObject*, PyObject* args) {
    PyObject *tag, *docSource, *parser;
    if (!PyArg_ParseTuple(args, "OOO", &tag, &docSource, &parser) || needApi() < 0) return nullptr;
    KruxDocument* doc = docSource == Py_None ? nullptr : reinterpret_cast<KruxElement*>(docSource)->document;
    // One str serves as the text of both the element and its subelement. This function's own
    // reference is dropped once both calls are done.
    PyObject* text = PyUnicode_FromString("text");
    if (!text) return nullptr;
    KruxElement* element = api.makeElement(tag, doc, parser, text, nullptr, nullptr, nullptr);
    // child is built under element with the same tag, and only if element was created.
    KruxElement* child = element ? api.makeSubElement(element, tag, nullptr, text, nullptr, nullptr) : nullptr;
    Py_DECREF(text);
    if (!child) {
        Py_XDECREF(element);
        return nullptr;
    }
    return Py_BuildValue("(NN)", element, child);
}

PyObject* makeSubElementNull(PyObject*, PyObject* tag) {
    if (needApi() < 0) return nullptr;
    // A NULL parent is passed on purpose. Whatever the call returns is handed back unchanged.
    return reinterpret_cast<PyObject*>(api.makeSubElement(nullptr, tag, nullptr, nullptr, nullptr, nullptr));
}

PyObject* trees(PyObject*, PyObject* args) {
    PyObject *element, *cls;
    if (!PyArg_ParseTuple(args, "OO", &element, &cls) || needApi() < 0) return nullptr;
    // cls None selects elementTreeFactory, and any other object is passed as the tree class. A
    // None element becomes a NULL pointer in either call.
    if (cls == Py_None) return reinterpret_cast<PyObject*>(api.elementTreeFactory(elementOf(element)));
    return reinterpret_cast<PyObject*>(api.newElementTree(elementOf(element), cls));
}

PyObject* adoptCopy(PyObject*, PyObject* args) {
    PyObject *element, *parser;
    int owned;
    if (!PyArg_ParseTuple(args, "OOp", &element, &parser, &owned) || needApi() < 0) return nullptr;
    // element must be a real element, because its node's document is read directly.
    xmlDoc* source = elementOf(element)->node->doc;
    // owned selects both what is adopted and the flag passed along: a fresh recursive copy with
    // flag 1, or the element's existing document with flag 0.
    xmlDoc* doc = owned ? xmlCopyDoc(source, 1) : source;
    // xmlCopyDoc returns NULL when allocation fails, which is reported here as MemoryError.
    if (!doc) return PyErr_NoMemory();
    return reinterpret_cast<PyObject*>(api.adoptExternalDocument(doc, parser, owned));
}

PyObject* adoptNull(PyObject*, PyObject*) {
    if (needApi() < 0) return nullptr;
    return reinterpret_cast<PyObject*>(api.adoptExternalDocument(nullptr, Py_None, 0));
}

PyObject* copyInto(PyObject*, PyObject* args) {
    PyObject *target, *source;
    if (!PyArg_ParseTuple(args, "OO", &target, &source) || needApi() < 0) return nullptr;
    // The source node is copied into the target's document. Both arguments must be real elements,
    // since their fields are read without checks.
    return reinterpret_cast<PyObject*>(api.deepcopyNodeToDocument(elementOf(target)->document, elementOf(source)->node));
}

PyObject* append(PyObject*, PyObject* args) {
    PyObject *parent, *child;
    int asVoid;
    if (!PyArg_ParseTuple(args, "OOp", &parent, &child, &asVoid) || needApi() < 0) return nullptr;
    // The void variant has no status return, so its failure is visible only through the error
    // indicator, checked right after.
    if (asVoid) {
        api.appendChild(elementOf(parent), elementOf(child));
        if (PyErr_Occurred()) return nullptr;
    } else if (api.appendChildToElement(elementOf(parent), elementOf(child)) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* namespaceFor(PyObject*, PyObject* args) {
    PyObject* element;
    const char *href, *prefix;
    // The z format maps None to a NULL prefix.
    if (!PyArg_ParseTuple(args, "Osz", &element, &href, &prefix) || needApi() < 0) return nullptr;
    KruxElement* e = elementOf(element);
    xmlNs* ns = api.findOrBuildNodeNsPrefix(e->document, e->node, reinterpret_cast<const xmlChar*>(href),
                                            reinterpret_cast<const xmlChar*>(prefix));
    if (!ns) return nullptr;
    // A namespace without a prefix, such as a default namespace, comes back as None rather than an
    // empty string.
    if (!ns->prefix) Py_RETURN_NONE;
    return PyUnicode_FromString(reinterpret_cast<const char*>(ns->prefix));
}

// An _ElementIterator over the element-like siblings after element that match tag, set up the way
// the data-binding module sets up its iterators: tag through initTagMatch, the step function, then the
// first node through iteratorStoreNext.
PyObject* siblingIterator(PyObject*, PyObject* args) {
    PyObject *element, *tag;
    if (!PyArg_ParseTuple(args, "OO", &element, &tag) || needApi() < 0) return nullptr;
    // Imported on each call, with its size checked against KruxElementIterator. It is released as
    // soon as an instance exists, since it is needed only to create one.
    PyTypeObject* type = kruxImportType("_ElementIterator", sizeof(KruxElementIterator));
    if (!type) return nullptr;
    PyObject* it = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type));
    Py_DECREF(type);
    if (!it) return nullptr;
    auto* iterator = reinterpret_cast<KruxElementIterator*>(it);
    // The iterator is reinterpreted as a KruxElementTagMatcher, so the matcher's fields must begin
    // its layout.
    api.initTagMatch(reinterpret_cast<KruxElementTagMatcher*>(it), tag);
    // initTagMatch reports failure only through the error indicator, so this check decides whether
    // to go on.
    if (!PyErr_Occurred()) {
        // nextElement becomes the step function, so the iterator walks following siblings. It is
        // set before the first node is stored.
        iterator->nextNodeFunc = api.nextElement;
        api.iteratorStoreNext(iterator, elementOf(element));
    }
    // This check catches an error from either iteratorStoreNext or initTagMatch, and drops the
    // half-built iterator.
    if (PyErr_Occurred()) {
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// ---- element-class lookup -----------------------------------------------------------------------------------

PyObject* lookupReturningText(PyObject*, KruxDocument*, xmlNode*) { return PyUnicode_FromString("text"); }
// These stubs, with the one above, give tests four odd lookup results: a str, None, NULL without
// an error, and NULL with a ValueError.
PyObject* lookupReturningNone(PyObject*, KruxDocument*, xmlNode*) { return Py_NewRef(Py_None); }
PyObject* lookupReturningNull(PyObject*, KruxDocument*, xmlNode*) { return nullptr; }
PyObject* lookupRaising(PyObject*, KruxDocument*, xmlNode*) {
    PyErr_SetString(PyExc_ValueError, "lookup failed");
    return nullptr;
}
// The default lookup, with the state installed as its configuration.
PyObject* lookupDefault(PyObject* state, KruxDocument* doc, xmlNode* node) {
    // A NULL document becomes None, because the exported lookup takes the document as an object.
    return api.lookupDefaultElementClass(state, doc ? reinterpret_cast<PyObject*>(doc) : Py_None, node);
}
// The namespace lookup of the state; what it leaves open goes to the state's fallback.
PyObject* lookupNamespace(PyObject* state, KruxDocument* doc, xmlNode* node) {
    return api.lookupNamespaceElementClass(state, doc ? reinterpret_cast<PyObject*>(doc) : Py_None, node);
}
// Straight to the fallback of the state (a FallbackElementClassLookup).
PyObject* lookupFallback(PyObject* state, KruxDocument* doc, xmlNode* node) {
    // state is cast without a check, so this mode needs a FallbackElementClassLookup as its state.
    return api.callLookupFallback(reinterpret_cast<KruxFallbackElementClassLookup*>(state), doc, node);
}
// The state's own C lookup function, as a lookup written in C over another one would call it.
PyObject* lookupViaState(PyObject* state, KruxDocument* doc, xmlNode* node) {
    // Dispatches through the state's stored lookupFunction field, so the state must be an
    // ElementClassLookup.
    return reinterpret_cast<KruxElementClassLookup*>(state)->lookupFunction(state, doc, node);
}

PyObject* installLookup(PyObject*, PyObject* args) {
    const char* mode;
    // Stays None when no state argument is given.
    PyObject* state = Py_None;
    if (!PyArg_ParseTuple(args, "s|O", &mode, &state) || needApi() < 0) return nullptr;
    struct Mode {
        const char* name;
        _element_class_lookup_function function;
    };
    // Modes are matched by exact name, and "reset" carries a NULL function.
    static const Mode modes[] = {{"text", lookupReturningText},  {"none", lookupReturningNone},
                                 {"null", lookupReturningNull},  {"raise", lookupRaising},
                                 {"default", lookupDefault},     {"namespace", lookupNamespace},
                                 {"fallback", lookupFallback},   {"state", lookupViaState},
                                 {"reset", nullptr}};
    for (const Mode& m : modes) {
        if (std::strcmp(m.name, mode) == 0) {
            // For reset the state goes in as NULL along with the function, so no state is
            // installed without a lookup.
            api.setElementClassLookupFunction(m.function, m.function ? state : nullptr);
            Py_RETURN_NONE;
        }
    }
    // For an unknown mode, the name itself becomes the ValueError message.
    PyErr_SetString(PyExc_ValueError, mode);
    return nullptr;
}

PyObject* lookupDefaultWith(PyObject*, PyObject* args) {
    PyObject *state, *doc, *element;
    if (!PyArg_ParseTuple(args, "OOO", &state, &doc, &element) || needApi() < 0) return nullptr;
    xmlNode* node;
    if (nodeArg(element, &node) < 0) return nullptr;
    // Both lookups get the same state, document object and node, and doc is passed exactly as
    // given. The namespace lookup runs only if the default one succeeded.
    PyObject* first = api.lookupDefaultElementClass(state, doc, node);
    PyObject* second = first ? api.lookupNamespaceElementClass(state, doc, node) : nullptr;
    if (!second) {
        Py_XDECREF(first);
        return nullptr;
    }
    return Py_BuildValue("(NN)", first, second);
}

// METH_O entries take the element itself as their single argument, and METH_NOARGS entries take
// none.
PyMethodDef methods[] = {
    {"bind", bind, METH_NOARGS, nullptr},
    {"bind_entry", bindEntry, METH_VARARGS, nullptr},
    {"import_type", importType, METH_VARARGS, nullptr},
    {"layout_sizes", layoutSizes, METH_NOARGS, nullptr},
    {"tag_matches", tagMatches, METH_VARARGS, nullptr},
    {"find_child", findChild, METH_VARARGS, nullptr},
    {"siblings", siblings, METH_O, nullptr},
    {"has_flags", hasFlags, METH_O, nullptr},
    {"texts", texts, METH_O, nullptr},
    {"set_texts", setTexts, METH_VARARGS, nullptr},
    {"insert_xinclude_start", insertXIncludeStart, METH_O, nullptr},
    {"del_attribute_ns", delAttributeNs, METH_VARARGS, nullptr},
    {"attribute_calls", attributeCalls, METH_VARARGS, nullptr},
    {"iter_attributes", iterAttributes, METH_VARARGS, nullptr},
    {"attribute_by_ns_name", attributeByNsName, METH_VARARGS, nullptr},
    {"names", names, METH_VARARGS, nullptr},
    {"pyunicode_null", pyunicodeNull, METH_NOARGS, nullptr},
    {"element_factory", elementFactory, METH_VARARGS, nullptr},
    {"documents", documents, METH_O, nullptr},
    {"make_elements", makeElements, METH_VARARGS, nullptr},
    {"make_sub_element_null", makeSubElementNull, METH_O, nullptr},
    {"trees", trees, METH_VARARGS, nullptr},
    {"adopt_copy", adoptCopy, METH_VARARGS, nullptr},
    {"adopt_null", adoptNull, METH_NOARGS, nullptr},
    {"copy_into", copyInto, METH_VARARGS, nullptr},
    {"append", append, METH_VARARGS, nullptr},
    {"namespace_for", namespaceFor, METH_VARARGS, nullptr},
    {"sibling_iterator", siblingIterator, METH_VARARGS, nullptr},
    {"install_lookup", installLookup, METH_VARARGS, nullptr},
    {"lookup_default_with", lookupDefaultWith, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Declares that the module needs the GIL, on builds that define this slot. The zero entry ends the
// list.
PyModuleDef_Slot slots[] = {
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// Size 0 means there is no per-module state. The bound table and type live in the file-scope
// globals above, which every instance of the module shares.
PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "_kruxcapitest", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace

// Multi-phase init: PyModuleDef_Init returns the definition, and Python creates the module from
// it.
extern "C" PyMODINIT_FUNC PyInit__kruxcapitest(void) { return PyModuleDef_Init(&moduleDef); }
