// Namespace declarations and prefixes: finding or declaring a usable declaration for a URI, generated
// prefixes per document, prefix maps, and the process-wide registry of preferred prefixes.
#include <libxml/tree.h>

#include <cstring>

#include "arbo/tree/treehelpers.h"
#include "core/args.h"
#include "arbo/base/startup.h"
#include "arbo/tree/proxy.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/treewalk.h"

namespace krux {

namespace msg {
constexpr char kInvalidNodeType[] = "invalid node type %d, expected %d";
constexpr char kReservedPrefix[] = "Prefix format reserved for internal use";
constexpr char kXmlPrefix[] = "Cannot change the 'xml' prefix of the XML namespace";
}  // namespace msg

namespace {

struct NamespacesState {
    PyObject* defaultPrefixes = nullptr;     // strong: dict: URI bytes -> prefix bytes
    PyObject* defaultPrefixItems = nullptr;  // strong: items view of URI text -> prefix text
    PyObject* isInternalPrefix = nullptr;    // strong: match method of b"ns\d+$"
    PyObject* prefixCache = nullptr;         // strong: tuple of b"ns0" ... b"ns25"
} namespacesState;

constexpr int kPrefixCacheSize = 26;

constexpr const char* kDefaultPrefixes[][2] = {
    {kXmlNamespace, "xml"},
    {"http://www.w3.org/1999/xhtml", "html"},
    {"http://www.w3.org/1999/XSL/Transform", "xsl"},
    {"http://www.w3.org/1999/02/22-rdf-syntax-ns#", "rdf"},
    {"http://schemas.xmlsoap.org/wsdl/", "wsdl"},
    {"http://www.w3.org/2001/XMLSchema", "xs"},
    {"http://www.w3.org/2001/XMLSchema-instance", "xsi"},
    {"http://purl.org/dc/elements/1.1/", "dc"},
    {kPyTypeNamespace, "py"},
};

const xmlChar* asXml(PyObject* bytes) noexcept { return reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes)); }

bool sameText(const xmlChar* a, const xmlChar* b) noexcept {
    return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)) == 0;
}

// A declaration for href already usable at node, or nullptr (href is not the XML namespace's).
xmlNs* searchNsByHref(xmlNode* node, const xmlChar* href, bool isAttribute) noexcept {
    xmlNode* element = node;
    while (element && element->type != XML_ELEMENT_NODE) element = element->parent;
    if (!element) return nullptr;
    bool attributeSearch = isAttribute || node->type == XML_ATTRIBUTE_NODE;
    xmlNs* defaultCandidate = nullptr;
    auto usable = [&](xmlNs* candidate) -> bool {
        if (!candidate->href || !sameText(candidate->href, href)) return false;
        if (!candidate->prefix && attributeSearch) {
            if (!defaultCandidate) defaultCandidate = candidate;
            return false;
        }
        // a nearer declaration of the same prefix would shadow it
        return xmlSearchNs(element->doc, element, candidate->prefix) == candidate;
    };
    for (xmlNode* ancestor = element; ancestor; ancestor = ancestor->parent) {
        if (ancestor->type != XML_ELEMENT_NODE) continue;
        for (xmlNs* ns = ancestor->nsDef; ns; ns = ns->next)
            if (usable(ns)) return ns;
        if (ancestor != element && ancestor->ns && usable(ancestor->ns)) return ancestor->ns;
    }
    if (defaultCandidate && xmlSearchNs(element->doc, element, nullptr) == defaultCandidate) return defaultCandidate;
    return nullptr;
}

}  // namespace

// ---- _Document operations ---------------------------------------------------------------------------

namespace {

// A prefix for a new declaration of href: the wanted one, else the registered one, else a generated one, and
// generated ones for as long as bound(prefix) says the prefix is taken. New bytes, or nullptr.
template <typename Bound>
PyObject* freePrefixWhere(KruxDocument* doc, const xmlChar* href, const xmlChar* wanted, Bound&& bound) noexcept {
    Ref<> prefixBytes;
    if (wanted) {
        prefixBytes = steal(PyBytes_FromString(reinterpret_cast<const char*>(wanted)));
    } else {
        Ref<> key = steal(PyBytes_FromString(reinterpret_cast<const char*>(href)));
        if (!key) return nullptr;
        PyObject* registered = namespacesState.defaultPrefixes
                                   ? PyDict_GetItemWithError(namespacesState.defaultPrefixes, key.get())
                                   : nullptr;
        if (registered)
            prefixBytes = borrow(registered);
        else if (PyErr_Occurred())
            return nullptr;
        else
            prefixBytes = steal(documentBuildNewPrefix(doc));
    }
    if (!prefixBytes) return nullptr;
    while (bound(asXml(prefixBytes.get()))) {
        prefixBytes = steal(documentBuildNewPrefix(doc));
        if (!prefixBytes) return nullptr;
    }
    return prefixBytes.release();
}

}  // namespace

// A prefix for a new declaration of href on node: the wanted one, else the registered one, else a generated
// one, and generated ones for as long as the prefix is bound in scope at node. New bytes, or nullptr.
PyObject* freePrefix(KruxDocument* doc, xmlNode* node, const xmlChar* href, const xmlChar* wanted) noexcept {
    return freePrefixWhere(doc, href, wanted,
                           [&](const xmlChar* prefix) { return xmlSearchNs(doc->xmlDocument, node, prefix) != nullptr; });
}

xmlNs* declareForMove(KruxDocument* doc, xmlNode* node, xmlNode* newParent, const xmlChar* href,
                      const xmlChar* wanted) noexcept {
    // bound where node will stand: on node itself, or in scope at newParent (xmlSearchNs from node once moved)
    auto bound = [&](const xmlChar* prefix) {
        for (const xmlNs* d = node->nsDef; d; d = d->next)
            if (d->prefix && xmlStrEqual(d->prefix, prefix)) return true;
        return newParent && xmlSearchNs(newParent->doc, newParent, prefix) != nullptr;
    };
    Ref<> prefixBytes = steal(freePrefixWhere(doc, href, wanted, bound));
    if (!prefixBytes) return nullptr;
    xmlNs* ns = newNamespace(node, href, asXml(prefixBytes.get()));
    if (!ns) raiseNoMemory();
    return ns;
}

PyObject* documentBuildNewPrefix(KruxDocument* doc) noexcept {
    Ref<> prefix;
    if (doc->prefixCounter >= 0 && doc->prefixCounter < kPrefixCacheSize && namespacesState.prefixCache)
        prefix = borrow(PyTuple_GET_ITEM(namespacesState.prefixCache, doc->prefixCounter));
    else
        prefix = steal(PyBytes_FromFormat("ns%d", doc->prefixCounter));
    if (!prefix) return nullptr;
    if (doc->prefixTail && doc->prefixTail != Py_None) {
        PyObject* joined = prefix.release();
        PyBytes_Concat(&joined, doc->prefixTail);
        if (!joined) return nullptr;
        prefix = steal(joined);
    }
    // the counter wraps to 0 and the tail grows, so prefixes never repeat
    if (doc->prefixCounter == 2147483647) {
        Ref<> tail;
        if (!doc->prefixTail || doc->prefixTail == Py_None) {
            tail = steal(PyBytes_FromString("A"));
        } else {
            tail = steal(PyBytes_FromFormat("%sA", PyBytes_AS_STRING(doc->prefixTail)));
        }
        if (!tail) return nullptr;
        Py_XSETREF(doc->prefixTail, tail.release());
        doc->prefixCounter = 0;
    } else {
        ++doc->prefixCounter;
    }
    return prefix.release();
}

xmlNs* declareOnMarker(xmlNode* marker, const xmlChar* href, const xmlChar* prefix) noexcept {
    xmlNs** link = &marker->nsDef;
    for (; *link; link = &(*link)->next) {
        xmlNs* own = *link;
        if (own->href && sameText(own->href, href) && (own->prefix ? prefix && sameText(own->prefix, prefix) : !prefix))
            return own;
    }
    // made unattached: libxml2 declares on elements only
    xmlNs* ns = newNamespace(nullptr, href, prefix);
    if (!ns) {
        raiseNoMemory();
        return nullptr;
    }
    *link = ns;
    return ns;
}

xmlNs* usableNsByHref(xmlNode* node, const xmlChar* href, bool isAttribute) noexcept {
    xmlNs* found = searchNsByHref(node, href, isAttribute);
    return found && !(isAttribute && !found->prefix) ? found : nullptr;
}

xmlNs* findOrBuildNs(KruxDocument* doc, xmlNode* node, const xmlChar* href, const xmlChar* prefix,
                     bool isAttribute) noexcept {
    if (!isXIncludeMarker(node)) return documentFindOrBuildNodeNs(doc, node, href, prefix, isAttribute);
    if (sameText(href, reinterpret_cast<const xmlChar*>(kXmlNamespace))) {
        xmlNs* xml = xmlNamespaceFor(node);
        if (!xml) raiseNoMemory();
        return xml;
    }
    xmlNs* found = searchNsByHref(node, href, isAttribute);
    if (found && !(isAttribute && !found->prefix)) return found;
    return declareOnMarker(node, href, prefix);
}

xmlNs* documentFindOrBuildNodeNs(KruxDocument* doc, xmlNode* node, const xmlChar* href, const xmlChar* prefix,
                                 int isAttribute) noexcept {
    if (node->type != XML_ELEMENT_NODE) {
        PyErr_Format(PyExc_AssertionError, msg::kInvalidNodeType, static_cast<int>(node->type),
                     static_cast<int>(XML_ELEMENT_NODE));
        return nullptr;
    }
    if (sameText(href, reinterpret_cast<const xmlChar*>(kXmlNamespace))) {
        // the document's own declaration, which libxml2 makes at the first search: none is memory that ran out
        // (another prefix bound to it would not parse back)
        xmlNs* xml = xmlNamespaceFor(node);
        if (!xml) raiseNoMemory();
        return xml;
    }
    xmlNs* found = searchNsByHref(node, href, isAttribute != 0);
    if (found && !(isAttribute && !found->prefix)) return found;

    Ref<> prefixBytes = steal(freePrefix(doc, node, href, prefix));
    if (!prefixBytes) return nullptr;
    xmlNs* ns = newNamespace(node, href, asXml(prefixBytes.get()));
    if (!ns) raiseNoMemory();
    return ns;
}

int documentSetNodeNs(KruxDocument* doc, xmlNode* node, const xmlChar* href) noexcept {
    xmlNs* ns = documentFindOrBuildNodeNs(doc, node, href, nullptr, 0);
    if (!ns) return -1;
    xmlSetNs(node, ns);
    return 0;
}

xmlNs* findOrBuildNodeNsPrefix(KruxDocument* doc, xmlNode* node, const xmlChar* href, const xmlChar* prefix) noexcept {
    if (!doc || reinterpret_cast<PyObject*>(doc) == Py_None) {
        PyErr_SetNone(PyExc_TypeError);
        return nullptr;
    }
    return documentFindOrBuildNodeNs(doc, node, href, prefix, 0);
}

// ---- elements in no namespace ---------------------------------------------------------------------------
//
// An element in no namespace is written without prefix, so the default namespace in scope where it stands must
// be empty: these keep it so (as the parser's trees are) when an element is made, renamed or moved.

namespace {

xmlNs* ownDefault(xmlNode* element) noexcept {
    for (xmlNs* ns = element->nsDef; ns; ns = ns->next)
        if (!ns->prefix) return ns;
    return nullptr;
}

bool isEmptyDefault(const xmlNs* ns) noexcept { return !ns || !ns->href || !*ns->href; }

// The default declaration in scope at the parent of node, or nullptr for none. An element in no namespace
// without a default of its own answers at once: what is in scope there is empty, since these rules hold for
// every element in no namespace.
xmlNs* defaultAbove(xmlNode* node) noexcept {
    for (xmlNode* a = node->parent; a && a->type == XML_ELEMENT_NODE; a = a->parent) {
        if (xmlNs* own = ownDefault(a)) return own;
        if (!a->ns) return nullptr;
        if (!a->ns->prefix) return a->ns;
    }
    return nullptr;
}

// Walks the elements below top (not top), passing over the subtrees of those that declare a default
// namespace: nothing there resolves the default through top.
template <typename Visit>
void walkDefaultScope(xmlNode* top, Visit&& visit) noexcept {
    walkSubtree<kWalkElementsBelow>(top, [&](xmlNode* node) {
        bool enter = !ownDefault(node);
        visit(node);
        return enter ? WalkNext::kEnter : WalkNext::kSkipChildren;
    });
}

// A prefix for a declaration of href on element that no element of its subtree declares (a generated prefix is
// only free in scope at element, and one redeclared below would hide the declaration there). New bytes, or nullptr.
PyObject* prefixFreeBelow(KruxDocument* doc, xmlNode* element, const xmlChar* href) noexcept {
    Ref<> declared = steal(PySet_New(nullptr));
    if (!declared) return nullptr;
    int rc = 0;
    constexpr WalkPolicy kElementsFromTop{.visits = WalkNodes::kElements, .enterElementsOnly = true};
    walkSubtree<kElementsFromTop>(element, [&](xmlNode* node) {
        for (xmlNs* ns = node->nsDef; ns && rc == 0; ns = ns->next) {
            if (!ns->prefix) continue;
            Ref<> name = steal(PyBytes_FromString(reinterpret_cast<const char*>(ns->prefix)));
            rc = name ? PySet_Add(declared.get(), name.get()) : -1;
        }
        return rc == 0;
    });
    if (rc < 0) return nullptr;
    Ref<> prefix = steal(freePrefix(doc, element, href, nullptr));
    while (prefix) {
        int taken = PySet_Contains(declared.get(), prefix.get());
        if (taken < 0) return nullptr;
        if (!taken) break;
        Ref<> next = steal(documentBuildNewPrefix(doc));
        prefix = next ? steal(freePrefix(doc, element, href, asXml(next.get()))) : Ref<>();
    }
    return prefix.release();
}

// element is in no namespace while the non-empty default declaration D is in scope: a default that element
// declares itself gets a prefix instead; one from above is undeclared on element (xmlns=""), and whatever
// below element was in it moves to a prefixed declaration of the same URI.
int leaveDefaultNamespace(KruxDocument* doc, xmlNode* element, xmlNs* D) noexcept {
    if (D == ownDefault(element)) {
        Ref<> prefix = steal(prefixFreeBelow(doc, element, D->href));
        if (!prefix) return -1;
        xmlChar* copy = xmlStrdup(asXml(prefix.get()));
        if (!copy) {
            raiseNoMemory();
            return -1;
        }
        D->prefix = copy;  // the nodes that used it keep it, now written with the prefix
        D = defaultAbove(element);
        if (isEmptyDefault(D)) return 0;
    }
    xmlNs* prefixed = nullptr;
    int rc = 0;
    walkDefaultScope(element, [&](xmlNode* n) {
        if (rc < 0 || n->ns != D) return;
        if (!prefixed) {
            // a declaration of its own on element: one in scope above it might be redeclared below
            Ref<> prefix = steal(prefixFreeBelow(doc, element, D->href));
            if (!prefix || !(prefixed = newNamespace(element, D->href, asXml(prefix.get())))) {
                if (prefix) raiseNoMemory();
                rc = -1;
                return;
            }
        }
        n->ns = prefixed;
    });
    if (rc < 0) return -1;
    if (!newNamespace(element, reinterpret_cast<const xmlChar*>(""), nullptr)) {
        raiseNoMemory();
        return -1;
    }
    return 0;
}

}  // namespace

int keepUnqualifiedElement(KruxDocument* doc, xmlNode* element) noexcept {
    if (element->type != XML_ELEMENT_NODE || element->ns) return 0;
    xmlNs* D = ownDefault(element);
    if (!D) D = defaultAbove(element);
    return isEmptyDefault(D) ? 0 : leaveDefaultNamespace(doc, element, D);
}

bool unqualifiedElementKept(xmlNode* element) noexcept {
    if (element->type != XML_ELEMENT_NODE || element->ns) return false;
    xmlNs* D = ownDefault(element);
    return isEmptyDefault(D ? D : defaultAbove(element));
}

int undeclareDefaultAheadBelow(xmlNode* node, xmlNode* newParent, MadeDeclarations* made) noexcept {
    if (node->type != XML_ELEMENT_NODE || ownDefault(node) || (node->ns && !node->ns->prefix)) return 0;
    // the default in scope for newParent's children (as defaultAbove answers for a child of it)
    xmlNs* D = nullptr;
    if (newParent && newParent->type == XML_ELEMENT_NODE) {
        D = ownDefault(newParent);
        if (!D && newParent->ns) D = newParent->ns->prefix ? defaultAbove(newParent) : newParent->ns;
    }
    // (where node stands, every element in no namespace below it already reads an empty default)
    if (isEmptyDefault(D) || (node->ns && D == defaultAbove(node))) return 0;
    GrowableArray<MadeDeclaration, 4> undeclared;  // those made by this call
    size_t mark = made ? made->size() : 0;
    bool failed = false;
    auto undeclare = [&](xmlNode* element) {
        xmlNs* ns = newNamespace(element, reinterpret_cast<const xmlChar*>(""), nullptr);
        if (ns && undeclared.push({element, ns})) return;
        if (ns) dropDeclaration(element, ns);
        failed = true;
    };
    if (!node->ns) {
        undeclare(node);
    } else {
        walkSubtree<kWalkElementsBelow>(node, [&](xmlNode* n) {
            if (n->ns) return ownDefault(n) ? WalkNext::kSkipChildren : WalkNext::kEnter;
            if (!ownDefault(n)) undeclare(n);
            return failed ? WalkNext::kStop : WalkNext::kSkipChildren;
        });
    }
    for (size_t i = 0; !failed && made && i < undeclared.size(); ++i) failed = !made->push(undeclared[i]);
    if (!failed) return 0;
    if (made) made->truncate(mark);
    for (size_t i = 0; i < undeclared.size(); ++i) dropDeclaration(undeclared[i].owner, undeclared[i].ns);
    raiseNoMemory();
    return -1;
}

int keepUnqualifiedElementsBelow(KruxDocument* doc, xmlNode* top) noexcept {
    if (top->type != XML_ELEMENT_NODE) return 0;
    if (!top->ns) return keepUnqualifiedElement(doc, top);
    // top is in a namespace: the elements in no namespace nearest to it may now see a default from above it,
    // or one just declared on it (cleanup_namespaces' top_nsmap)
    xmlNs* D = ownDefault(top);
    if (!D) D = defaultAbove(top);
    if (isEmptyDefault(D)) return 0;
    int rc = 0;
    // every element above the one visited resolves D as its default
    walkSubtree<kWalkElementsBelow>(top, [&](xmlNode* node) {
        if (node->ns) return ownDefault(node) ? WalkNext::kSkipChildren : WalkNext::kEnter;
        // below it, defaults resolve as they did before: it is settled now
        rc = keepUnqualifiedElement(doc, node);
        return rc < 0 ? WalkNext::kStop : WalkNext::kSkipChildren;
    });
    return rc < 0 ? -1 : 0;
}

// ---- prefix maps ------------------------------------------------------------------------------------

namespace {

// (prefix, URI) pairs in declaration order: own order for dicts and OrderedDicts, else sorted with the
// default namespace last.
PyObject* iterNsmap(PyObject* nsmap) noexcept {
    if (PyDict_Check(nsmap)) return PyDict_Items(nsmap);
    Py_ssize_t size = PyObject_Size(nsmap);
    if (size < 0) return nullptr;
    Ref<> items = steal(PyObject_CallMethod(nsmap, "items", nullptr));
    if (!items) return nullptr;
    if (size <= 1) return items.release();
    if (moduleOrderedDict()) {
        int ordered = PyObject_IsInstance(nsmap, moduleOrderedDict());
        if (ordered < 0) return nullptr;
        if (ordered) return items.release();
    }
    int hasDefault = PySequence_Contains(nsmap, Py_None);
    if (hasDefault < 0) return nullptr;
    Ref<> list = steal(PySequence_List(items.get()));
    if (!list) return nullptr;
    if (!hasDefault) {
        if (PyList_Sort(list.get()) < 0) return nullptr;
        return list.release();
    }
    Ref<> prefixed = steal(PyList_New(0));
    if (!prefixed) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(list.get(), i);
        Ref<> key = steal(PySequence_GetItem(pair, 0));
        if (!key) return nullptr;
        if (key.get() != Py_None && PyList_Append(prefixed.get(), pair) < 0) return nullptr;
    }
    if (PyList_Sort(prefixed.get()) < 0) return nullptr;
    Ref<> defaultUri = steal(PyObject_GetItem(nsmap, Py_None));
    if (!defaultUri) return nullptr;
    Ref<> last = steal(PyTuple_Pack(2, Py_None, defaultUri.get()));
    if (!last || PyList_Append(prefixed.get(), last.get()) < 0) return nullptr;
    return prefixed.release();
}

}  // namespace

PyObject* collectNsmapPairs(PyObject* nsmap) noexcept {
    Ref<> result = steal(PyList_New(0));
    if (!result) return nullptr;
    int truth = nsmap && nsmap != Py_None ? PyObject_IsTrue(nsmap) : 0;
    if (truth <= 0) return truth < 0 ? nullptr : result.release();
    Ref<> pairs = steal(iterNsmap(nsmap));
    if (!pairs) return nullptr;
    Ref<> it = steal(PyObject_GetIter(pairs.get()));
    if (!it) return nullptr;
    while (Ref<> pair = steal(PyIter_Next(it.get()))) {
        Ref<> seq = steal(PySequence_Tuple(pair.get()));
        if (!seq) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "cannot unpack non-iterable object");
            }
            return nullptr;
        }
        Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
        if (n != 2) {
            if (n < 2)
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
            else
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            return nullptr;
        }
        if (PyList_Append(result.get(), seq.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

int setNodeNamespaces(xmlNode* node, KruxDocument* doc, PyObject* nodeUri, PyObject* nsmap) noexcept {
    Ref<> pairs = steal(collectNsmapPairs(nsmap));
    if (!pairs) return -1;
    return applyNodeNamespaces(node, doc, nodeUri, pairs.get());
}

int applyNodeNamespaces(xmlNode* node, KruxDocument* doc, PyObject* nodeUri, PyObject* pairs) noexcept {
    Ref<> wanted = borrow(nodeUri ? nodeUri : Py_None);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs); ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs, i);
        PyObject* prefix = PyTuple_GET_ITEM(pair, 0);
        Ref<> href = steal(utf8(PyTuple_GET_ITEM(pair, 1)));
        if (!href || uriValidOrRaise(href.get()) < 0) return -1;
        Ref<> prefixBytes;
        if (prefix != Py_None) {
            prefixBytes = steal(utf8(prefix));
            if (!prefixBytes || prefixValidOrRaise(prefixBytes.get()) < 0) return -1;
        }
        const xmlChar* cPrefix = prefixBytes ? asXml(prefixBytes.get()) : nullptr;
        if (cPrefix && prefixedUriValidOrRaise(href.get()) < 0) return -1;
        // xml and the XML namespace belong to each other: any other pairing writes a document that no
        // parser reads back (or reads back in the XML namespace)
        bool isXmlUri = sameText(asXml(href.get()), reinterpret_cast<const xmlChar*>(kXmlNamespace));
        bool isXmlPrefix = cPrefix && sameText(cPrefix, reinterpret_cast<const xmlChar*>("xml"));
        if (isXmlUri != isXmlPrefix) {
            PyErr_SetString(PyExc_ValueError, msg::kXmlPrefix);
            return -1;
        }
        xmlNs* ns = xmlSearchNs(doc->xmlDocument, node, cPrefix);
        if (!ns || !ns->href || !sameText(ns->href, asXml(href.get()))) {
            ns = newNamespace(node, asXml(href.get()), cPrefix);
            if (!ns) {
                // the node declares this prefix already: keep that declaration as it is
                for (xmlNs* own = node->nsDef; own; own = own->next) {
                    bool same = cPrefix ? own->prefix && sameText(own->prefix, cPrefix) : !own->prefix;
                    if (same) {
                        ns = own;
                        break;
                    }
                }
                if (!ns) {
                    raiseNoMemory();
                    return -1;
                }
            }
        }
        if (wanted.get() != Py_None) {
            int equal = PyObject_RichCompareBool(href.get(), wanted.get(), Py_EQ);
            if (equal < 0) return -1;
            if (equal) {
                xmlSetNs(node, ns);
                wanted = none();
            }
        }
    }
    if (wanted.get() == Py_None) return 0;
    if (uriValidOrRaise(wanted.get()) < 0) return -1;
    return documentSetNodeNs(doc, node, asXml(wanted.get()));
}

PyObject* buildNsmap(xmlNode* node, KruxDocument* doc) noexcept {
    Ref<> nsmap = steal(PyDict_New());
    if (!nsmap) return nullptr;
    for (; node && node->type == XML_ELEMENT_NODE; node = node->parent) {
        for (xmlNs* ns = node->nsDef; ns; ns = ns->next) {
            if (!ns->prefix && !ns->href) continue;
            Ref<> key = steal(funicode(ns->prefix));
            if (!key) return nullptr;
            int known = PyDict_Contains(nsmap.get(), key.get());
            if (known < 0) return nullptr;
            if (known) continue;
            Ref<> uri = steal(documentUri(doc, ns->href));
            if (!uri || PyDict_SetItem(nsmap.get(), key.get(), uri.get()) < 0) return nullptr;
        }
    }
    return nsmap.release();
}

PyObject* resolveQNameText(KruxElement* element, PyObject* value) noexcept {
    PyObject *rawNs, *rawName;
    if (splitNsTag(value, &rawNs, &rawName) < 0) return nullptr;
    Ref<> ns = steal(rawNs);
    Ref<> name = steal(rawName);
    if (ns.get() == Py_None) return name.release();
    xmlNs* decl = documentFindOrBuildNodeNs(element->document, element->node, asXml(ns.get()), nullptr, 0);
    // a default declaration has no prefix to write: use a prefixed one instead
    if (decl && !decl->prefix)
        decl = documentFindOrBuildNodeNs(element->document, element->node, asXml(ns.get()), nullptr, 1);
    if (!decl) return nullptr;
    return PyBytes_FromFormat("%s:%s", reinterpret_cast<const char*>(decl->prefix), PyBytes_AS_STRING(name.get()));
}

// ---- the prefix registry ----------------------------------------------------------------------------

PyObject* defaultNamespacePrefixes() noexcept { return namespacesState.defaultPrefixes; }
PyObject* defaultNamespacePrefixItems() noexcept { return namespacesState.defaultPrefixItems; }

namespace {

int updateDefaultNamespacePrefixItems() noexcept {
    Ref<> texts = steal(PyDict_New());
    if (!texts) return -1;
    Py_ssize_t pos = 0;
    PyObject *uri, *prefix;
    while (PyDict_Next(namespacesState.defaultPrefixes, &pos, &uri, &prefix)) {
        Ref<> key = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(uri), PyBytes_GET_SIZE(uri), "strict"));
        if (!key) return -1;
        Ref<> val = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(prefix), PyBytes_GET_SIZE(prefix), "strict"));
        if (!val || PyDict_SetItem(texts.get(), key.get(), val.get()) < 0) return -1;
    }
    return keepGlobal(&namespacesState.defaultPrefixItems, PyObject_CallMethod(texts.get(), "items", nullptr));
}

PyObject* registerNamespaceImpl(PyObject* prefix, PyObject* uri) noexcept {
    Ref<> prefixBytes = steal(utf8(prefix));
    if (!prefixBytes) return nullptr;
    Ref<> uriBytes = steal(utf8(uri));
    if (!uriBytes) return nullptr;
    Ref<> match = steal(PyObject_CallOneArg(namespacesState.isInternalPrefix, prefixBytes.get()));
    if (!match) return nullptr;
    if (match.get() != Py_None) {
        PyErr_SetString(PyExc_ValueError, msg::kReservedPrefix);
        return nullptr;
    }
    if (tagValidOrRaise(prefixBytes.get()) < 0 || uriValidOrRaise(uriBytes.get()) < 0) return nullptr;
    bool isXmlUri = std::strcmp(PyBytes_AS_STRING(uriBytes.get()), kXmlNamespace) == 0;
    bool isXmlPrefix = std::strcmp(PyBytes_AS_STRING(prefixBytes.get()), "xml") == 0;
    if (isXmlUri != isXmlPrefix) {
        PyErr_SetString(PyExc_ValueError, msg::kXmlPrefix);
        return nullptr;
    }
    Ref<> items = steal(PyDict_Items(namespacesState.defaultPrefixes));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* k = PyTuple_GET_ITEM(pair, 0);
        PyObject* v = PyTuple_GET_ITEM(pair, 1);
        int sameUri = PyObject_RichCompareBool(k, uriBytes.get(), Py_EQ);
        if (sameUri < 0) return nullptr;
        int samePrefix = sameUri ? 0 : PyObject_RichCompareBool(v, prefixBytes.get(), Py_EQ);
        if (samePrefix < 0) return nullptr;
        if ((sameUri || samePrefix) && PyDict_DelItem(namespacesState.defaultPrefixes, k) < 0) return nullptr;
    }
    if (PyDict_SetItem(namespacesState.defaultPrefixes, uriBytes.get(), prefixBytes.get()) < 0) return nullptr;
    if (updateDefaultNamespacePrefixItems() < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* registerNamespace(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"prefix", "uri"};
    PyObject* v[2] = {nullptr, nullptr};
    if (parseArguments(signature("register_namespace", names, 2, 2), args, nargs, kwnames, v) < 0) return nullptr;
    return registerNamespaceImpl(v[0], v[1]);
}

PyMethodDef registerNamespaceDef = {
    "register_namespace", asCFunction(registerNamespace),
    kFastKeywords,
    "register_namespace(prefix, uri)\n--\n\n"
    "Registers a namespace prefix that newly created Elements in that\n"
    "    namespace will use.  The registry is global, and any existing\n"
    "    mapping for either the given prefix or the namespace URI will be\n"
    "    removed.\n    ",
};

}  // namespace

int initNamespaceRegistry(PyObject* module) noexcept {
    if (keepGlobal(&namespacesState.defaultPrefixes, PyDict_New()) < 0) return -1;
    for (const auto& entry : kDefaultPrefixes) {
        Ref<> uri = steal(PyBytes_FromString(entry[0]));
        Ref<> prefix = steal(PyBytes_FromString(entry[1]));
        if (!uri || !prefix || PyDict_SetItem(namespacesState.defaultPrefixes, uri.get(), prefix.get()) < 0) return -1;
    }
    if (keepGlobal(&namespacesState.defaultPrefixItems, PyList_New(0)) < 0) return -1;
    if (updateDefaultNamespacePrefixItems() < 0) return -1;
    Ref<> pattern = steal(PyObject_CallMethod(moduleRe(), "compile", "y", "ns\\d+$"));
    if (!pattern || keepGlobal(&namespacesState.isInternalPrefix, PyObject_GetAttrString(pattern.get(), "match")) < 0)
        return -1;
    Ref<> moduleName = steal(PyModule_GetNameObject(module));
    if (!moduleName) return -1;
    Ref<> func = steal(PyCFunction_NewEx(&registerNamespaceDef, nullptr, moduleName.get()));
    if (!func) return -1;
    return PyModule_AddObjectRef(module, "register_namespace", func.get());
}

int initPrefixCache(PyObject*) noexcept {
    Ref<> cache = steal(PyTuple_New(kPrefixCacheSize));
    if (!cache) return -1;
    for (int i = 0; i < kPrefixCacheSize; ++i) {
        PyObject* prefix = PyBytes_FromFormat("ns%d", i);
        if (!prefix) return -1;
        PyTuple_SET_ITEM(cache.get(), i, prefix);
    }
    return keepGlobal(&namespacesState.prefixCache, cache.release());
}

}  // namespace krux
