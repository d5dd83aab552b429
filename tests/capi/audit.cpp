// _kruxaudit: a test-only module that audits the whole inner state of documents. libxml2, libxslt and krux
// keep state inside nodes and documents (links, each node's document, namespace pointers, the ID table and
// the node callbacks that keep it, entity declarations behind kept references, document-order numbers, each
// proxy's document) that later operations trust; whatever path made a state, these rules must hold after every operation. The audit only
// reads: it runs no Python code while it looks at a document, makes no proxy and changes nothing.
//
// audit(obj) audits the document of an element, tree or document; audit_all() every live krux document
// (krux.arbo._document_registry of the test builds). The first broken rule raises AssertionError naming the
// rule, where (a node path, an attribute) and what is wrong; the error's `document` attribute is the
// _Document audited. Every pointer that may dangle (a namespace, an ID record's attribute, an entity
// reference's declaration) is looked up among what the document's trees hold before it is followed.
// tampered() breaks one rule at a time, for the audit's own test.
//
// Strings freed with their nodes lie in the document's own dictionary or in none: one that another dictionary
// owns (another live document's, or one of krux's holds, every thread's own among them) is reported, at rest
// and as the document is freed (collectHeldDictionaries).
//
// Most documents are gone before anyone audits them at rest, so the registry also tells the module of each
// document object as it goes (first thing in its dealloc, the libxml2 document still whole): with
// audit_on_free(True) that document is audited then, and a broken rule is recorded as a report (a str) that
// freed_reports() hands out; the tests and the fuzz harness fail the test or case that freed it. That audit
// runs no Python code, makes no exception object, leaves a pending exception as it was, and its allocations pass
// the tests' failing allocator (see FailingAllocatorPassed), so that it cannot change what the freeing does.
#include <Python.h>
#include <libxml/entities.h>
#include <libxml/hash.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlmemory.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "arbo/tree/document.h"
#include "arbo/tree/idrecords.h"
#include "core/compat_libxml.h"
#include "core/compat_python.h"
#include "core/growable.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "krux/arbo.h"

namespace krux::audit {
namespace {

// ---- what the module reads from krux.arbo -------------------------------------------------------------

struct AuditState {
    PyTypeObject* documentType = nullptr;     // strong: krux.arbo._Document
    PyTypeObject* elementType = nullptr;      // strong: krux.arbo._Element
    PyTypeObject* elementTreeType = nullptr;  // strong: krux.arbo._ElementTree
    const DocumentRegistry* registry = nullptr;  // krux.arbo._document_registry, kept by the module for the process
} gState;

int loadState() noexcept {
    if (gState.registry) return 0;
    Ref<> arbo = steal(PyImport_ImportModule("krux.arbo"));
    if (!arbo) return -1;
    auto type = [&](const char* name, PyTypeObject*& slot) {
        PyObject* cls = PyObject_GetAttrString(arbo.get(), name);
        if (cls && !PyType_Check(cls)) {
            PyErr_Format(PyExc_TypeError, "krux.arbo.%s is not a class", name);
            Py_CLEAR(cls);
        }
        slot = reinterpret_cast<PyTypeObject*>(cls);
        return cls != nullptr;
    };
    if (!type("_Document", gState.documentType) || !type("_Element", gState.elementType) ||
        !type("_ElementTree", gState.elementTreeType))
        return -1;
    gState.registry = static_cast<const DocumentRegistry*>(PyCapsule_Import("krux.arbo._document_registry", 0));
    return gState.registry ? 0 : -1;
}

bool isElementProxy(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, gState.elementType); }

// The audit of documents as they are freed, and the counts of what was audited (for the suite's summary).
struct FreedWatch {
    bool auditing = false;             // whether each document is audited as it is freed (audit_on_free)
    PyObject* reports = nullptr;       // strong: a list of the reports (str) recorded since freed_reports()
    unsigned long long lost = 0;       // audits of freed documents that found a broken rule but could not say
                                       // which, or were cut short, as memory ran out
    unsigned long long freed = 0;      // documents freed since the module was loaded
    unsigned long long auditedFreed = 0;     // of which audited as they were freed
    unsigned long long auditedBefore = 0;    // of which audited at rest at least once before
    double freedSeconds = 0;                 // the thread CPU time the audits as they were freed took
    unsigned long long restAudits = 0;       // audits at rest: a document counted each time
    PointerTable<KruxDocument> auditedAtRest;  // borrowed: the live documents audited at rest at least once
                                               // (each leaves as it is freed)
    bool incomplete = false;           // auditedAtRest missed one as memory ran out: auditedBefore is low
} gFreed;

// ---- the rules ----------------------------------------------------------------------------------------

namespace rule {
constexpr char kLinks[] = "links";                  // parent, children, last, next, prev agree
constexpr char kDocument[] = "document";            // every node and attribute names this document
constexpr char kNamespace[] = "namespace";          // ns is declared on the node or an ancestor, or the XML one
constexpr char kXmlNamespace[] = "XML namespace";   // the XML namespace has the prefix xml, and xml no other one
constexpr char kIdRecords[] = "ID records";         // the ID table and the ID attributes agree
constexpr char kNodeCallbacks[] = "node callbacks";  // records are held: the switch on, krux's callback here
constexpr char kEntity[] = "entity reference";      // a kept reference points at its name's declaration in this
                                                    // document, which declares it
constexpr char kOrder[] = "document order";         // XPath's order numbers increase in document order
constexpr char kProxy[] = "proxy";                  // node and proxy name each other, in this document
constexpr char kDictionary[] = "dictionary";        // a string freed with its node lies in its document's
                                                    // dictionary or in none (see checkString)
constexpr char kIdRefs[] = "IDREF records";         // each IDREF record points at an attribute of this document
}  // namespace rule

const char* text(const xmlChar* s) noexcept { return s ? reinterpret_cast<const char*>(s) : ""; }

bool isDocumentNode(const xmlNode* node) noexcept {
    return node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE;
}

// XInclude's start and end markers (the include element, retyped, and its closing copy) keep attributes,
// namespace declarations and a namespace as an element does, and libxml2 frees them alike.
bool isIncludeMarker(const xmlNode* node) noexcept {
    return node->type == XML_XINCLUDE_START || node->type == XML_XINCLUDE_END;
}

bool hasAttributes(const xmlNode* node) noexcept { return node->type == XML_ELEMENT_NODE || isIncludeMarker(node); }

const xmlChar* xmlText(const char* s) noexcept { return reinterpret_cast<const xmlChar*>(s); }

bool isElementLike(const xmlNode* node) noexcept {
    return node->type == XML_ELEMENT_NODE || node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE ||
           node->type == XML_ENTITY_REF_NODE;
}

// Where a walk is: the tree it walks and the nodes from that tree's top level down to the current node.
struct Place {
    const char* tree = "";             // "" for the document's tree, else what it is ("detached", "internal subset")
    bool attached = false;             // the document's own tree
    xmlNode* listParent = nullptr;     // the node whose children the top level is (the document), or nullptr
    xmlNode* firstTop = nullptr;       // the first node of the top level
    GrowableArray<xmlNode*> path;      // from a top-level node down to the current node, each checked already
};

class DocumentAudit {
public:
    // freeing: owner is being freed (no proxy is left, no exception is raised: a report is kept instead)
    DocumentAudit(KruxDocument* owner, PyObject* liveDocuments, bool freeing = false) noexcept
        : owner_(owner), doc_(owner->xmlDocument), liveDocuments_(liveDocuments), freeing_(freeing) {}

    // 0 when every rule holds, else -1 with AssertionError (or MemoryError) set; when freeing, -1 with report()
    // (or nothing, when memory ran out) and no exception. proxies: the document's bound proxies (count of
    // them), through which its detached trees are found.
    int run(KruxElement* const* proxies, size_t count) noexcept;
    // The report of the broken rule (a str) of an audit of a document being freed, or nullptr.
    PyObject* report() const noexcept { return report_.get(); }

private:
    // ---- reporting
    int fail(const char* rule, const Place& place, const xmlAttr* attr, const char* what) noexcept;
    int outOfMemory() noexcept {
        if (!freeing_) PyErr_NoMemory();
        return -1;
    }
    void describePath(TextBuffer& out, const Place& place) noexcept;
    const char* describeNamespace(const xmlNs* ns, char* buffer, size_t size) noexcept;

    // ---- the trees
    int findDetachedTops(KruxElement* const* proxies, size_t count) noexcept;
    int walkLinks(Place& place) noexcept;
    int checkChild(Place& place, xmlNode* child, xmlNode* parent, xmlNode* prev) noexcept;
    int checkAttributes(Place& place, xmlNode* element) noexcept;
    int walkRules(Place& place, bool ordered) noexcept;
    int enterNode(Place& place, xmlNode* node, bool ordered) noexcept;
    void leaveNode(xmlNode* node) noexcept;
    int checkNamespace(const Place& place, const xmlAttr* attr, const xmlNs* ns, const xmlNode* owner) noexcept;
    int checkXmlBinding(const Place& place, const xmlAttr* attr, const xmlNs* ns, bool declaration) noexcept;
    xmlEntity* declarationOf(const xmlChar* name) noexcept;
    int checkEntityReference(const Place& place, const xmlAttr* attr, xmlNode* ref) noexcept;
    int checkProxy(const Place& place, xmlNode* node) noexcept;
    int collectDictionaries() noexcept;
    int collectHeldDictionaries() noexcept;
    int checkString(const Place& place, const xmlAttr* attr, const xmlChar* s, const char* what,
                    bool anyDictionary = false) noexcept;
    int checkStrings(const Place& place, xmlNode* node) noexcept;
    int auditIdRefs() noexcept;
    int collectEntities() noexcept;
    template <typename F>
    int forEachTree(F&& f) noexcept;

    // ---- ID records (kept together: the ID code's rules may grow here)
    int auditIdRecords() noexcept;
    int auditFirstCarriers() noexcept;
    int auditNodeCallbacks() noexcept;

    KruxDocument* owner_;          // borrowed from the caller, which holds it
    xmlDoc* doc_;                  // owner_'s document
    PyObject* liveDocuments_;      // borrowed list of every live _Document, or nullptr (for messages only)
    PointerTable<xmlAttr> attributes_;  // the attributes of the elements of the document's own tree
    PointerTable<xmlAttr> detachedAttributes_;  // those of the detached trees and of entity declarations' content
    PointerTable<xmlAttr> markerAttributes_;  // those of the XInclude markers of the document's own tree
    PointerTable<xmlNs> markerDeclarations_;  // the nsDef entries of XInclude start markers
    PointerTable<xmlNs> declarations_;  // every nsDef entry of every tree
    PointerTable<xmlEntity> entities_;  // the general entities of the document's subsets, and the predefined ones
    PointerTable<xmlEntity> retiredEntities_;  // those of the subsets DocInfo.clear() took out: no reference reads
                                               // through them (clear turns those of every tree into their text)
    PointerTable<xmlNs> scope_;    // the declarations in scope of the node the rule walk is at
    GrowableArray<xmlNode*> detachedTops_;  // the first top-level node of each detached tree with a proxy in it
    GrowableArray<xmlAttr*> idAttributes_;  // every attribute of type ID of the document's tree, in document order
    GrowableArray<xmlAttr*> idCarriers_;    // those and the attributes its declarations make IDs (in a document
                                            // with a table), in document order
    GrowableArray<xmlDict*> dictionaries_;  // the dictionaries of the other live documents, each once (none when
                                            // freeing: only the live list names them), then the other dictionaries
                                            // krux holds that no other thread holds now (collectHeldDictionaries)
    size_t documentDictionaries_ = 0;       // how many of dictionaries_ are live documents'
    ptrdiff_t lastOrder_ = 0;      // the last document-order number seen in the tree being walked
    bool freeing_;                 // owner_ is being freed: no proxy may be left, reports go to report_
    Ref<> report_;                 // the report of a failed audit of a document being freed (a str)
};

// ---- reporting --------------------------------------------------------------------------------------------

// The step of node in a path: its name, and its position among the siblings of its kind and name when not
// the first. Only nodes that the link walk has checked are named.
void describeStep(TextBuffer& out, xmlNode* first, xmlNode* node) noexcept {
    int position = 1;
    for (xmlNode* s = first; s && s != node; s = s->next)
        if (s->type == node->type && xmlStrEqual(s->name, node->name)) ++position;
    switch (node->type) {
    case XML_ELEMENT_NODE: out += text(node->name); break;
    case XML_TEXT_NODE: out += "text()"; break;
    case XML_CDATA_SECTION_NODE: out += "cdata()"; break;
    case XML_COMMENT_NODE: out += "comment()"; break;
    case XML_PI_NODE: ((out += "processing-instruction(") += text(node->name)) += ")"; break;
    case XML_ENTITY_REF_NODE: ((out += "&") += text(node->name)) += ";"; break;
    case XML_DTD_NODE: out += "DOCTYPE"; break;
    case XML_ENTITY_DECL: (out += "ENTITY ") += text(node->name); break;
    case XML_ELEMENT_DECL: (out += "ELEMENT ") += text(node->name); break;
    case XML_ATTRIBUTE_DECL: (out += "ATTLIST ") += text(node->name); break;
    case XML_XINCLUDE_START: ((out += "xinclude-start(") += text(node->name)) += ")"; break;
    case XML_XINCLUDE_END: ((out += "xinclude-end(") += text(node->name)) += ")"; break;
    default: {
        char kind[32];
        std::snprintf(kind, sizeof(kind), "node(type %d)", static_cast<int>(node->type));
        out += kind;
    }
    }
    if (position > 1) {
        char at[24];
        std::snprintf(at, sizeof(at), "[%d]", position);
        out += at;
    }
}

void DocumentAudit::describePath(TextBuffer& out, const Place& place) noexcept {
    if (*place.tree) ((out += "(") += place.tree) += place.path.empty() ? ")" : ") ";
    xmlNode* first = place.firstTop;
    for (xmlNode* node : place.path) {
        out += "/";
        describeStep(out, first, node);
        first = node->children;
    }
    if (place.path.empty() && !*place.tree) out += "/";
}

// A namespace pointer described without following it unless this document declares it.
const char* DocumentAudit::describeNamespace(const xmlNs* ns, char* buffer, size_t size) noexcept {
    if (declarations_.contains(ns)) {
        std::snprintf(buffer, size, "its namespace (prefix '%.40s', '%.200s') is declared in this document, but not "
                      "on it or an ancestor", text(ns->prefix), text(ns->href));
        return buffer;
    }
    // another document's own XML namespace: compared by address only, never followed
    if (liveDocuments_) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(liveDocuments_); ++i) {
            auto* other = reinterpret_cast<KruxDocument*>(PyList_GET_ITEM(liveDocuments_, i));
            if (other == owner_ || !other->xmlDocument) continue;
            for (const xmlNs* x = other->xmlDocument->oldNs; x; x = x->next)
                if (x == ns) return "its namespace is the XML namespace of another document";
        }
    }
    return "its namespace is no declaration of this document (a freed one, or another document's)";
}

int DocumentAudit::fail(const char* rule, const Place& place, const xmlAttr* attr, const char* what) noexcept {
    TextBuffer message;
    (message += rule) += ": ";
    describePath(message, place);
    if (attr) (message += "/@") += text(attr->name);
    (message += ": ") += what;
    const char* full = message.c_str();
    if (!full) return outOfMemory();
    // (the names in a path are cut at a byte count, which may split a character)
    Ref<> text = steal(PyUnicode_DecodeUTF8(full, static_cast<Py_ssize_t>(message.size()), "replace"));
    if (freeing_) {
        // kept for the caller: a str, which no collection can free and whose making runs no Python code
        if (!text) PyErr_Clear();
        report_ = std::move(text);
        return -1;
    }
    if (!text) return -1;
    Ref<> error = steal(PyObject_CallOneArg(PyExc_AssertionError, text.get()));
    if (!error || PyObject_SetAttrString(error.get(), "document", reinterpret_cast<PyObject*>(owner_)) < 0)
        return -1;
    PyErr_SetObject(PyExc_AssertionError, error.get());
    return -1;
}

// ---- finding the trees ------------------------------------------------------------------------------------

// A detached tree lives as long as a proxy refers into it: the tops of the trees of this document's proxies
// whose nodes are not in the document's tree.
int DocumentAudit::findDetachedTops(KruxElement* const* proxies, size_t count) noexcept {
    PointerTable<xmlNode> climbed;  // nodes passed by an earlier climb: their top is known already
    PointerTable<xmlNode> chained;  // top-level nodes of detached trees whose first one is known
    for (size_t i = 0; i < count; ++i) {
        xmlNode* node = proxies[i]->node;
        if (node->doc != doc_) {
            Place place;
            place.tree = "proxy";
            char what[200];
            std::snprintf(what, sizeof(what), "a proxy of this document names a node of another document (<%.100s>)",
                          text(node->name));
            return fail(rule::kProxy, place, nullptr, what);
        }
        // loop invariant: node is the proxy's node or an ancestor, none of them climbed before
        for (;;) {
            int added = climbed.add(node);
            if (added < 0) return outOfMemory();
            if (added == 0) break;
            xmlNode* parent = node->parent;
            if (isDocumentNode(parent ? parent : node)) break;
            if (parent) {
                node = parent;
                continue;
            }
            // a top: the first of its top level starts the tree, unless a walk along that level met it before
            // (which also ends a prev chain that loops)
            for (added = chained.add(node); added == 1 && node->prev; node = node->prev) added = chained.add(node->prev);
            if (added < 0) return outOfMemory();
            if (added == 1 && !detachedTops_.push(node)) return outOfMemory();
            break;
        }
    }
    return 0;
}

// Calls f(place) for every tree of the document: the document's own, then each detached tree.
template <typename F>
int DocumentAudit::forEachTree(F&& f) noexcept {
    Place place;
    place.attached = true;
    place.listParent = reinterpret_cast<xmlNode*>(doc_);
    place.firstTop = doc_->children;
    if (f(place) < 0) return -1;
    for (xmlNode* top : detachedTops_) {
        Place detached;
        detached.tree = "detached";
        detached.firstTop = top;
        if (f(detached) < 0) return -1;
    }
    return 0;
}

// ---- links and documents -------------------------------------------------------------------------------

// A list whose every node names the list's owner as parent and the node before it as prev holds no node twice
// and no loop: the first node is the only one with no prev, and the owner is reached once (by induction from
// the top, where the walk starts once).
int DocumentAudit::checkChild(Place& place, xmlNode* child, xmlNode* parent, xmlNode* prev) noexcept {
    if (child->parent != parent) return fail(rule::kLinks, place, nullptr, "its parent is not the node that lists it");
    if (child->prev != prev) return fail(rule::kLinks, place, nullptr, "its prev is not the sibling before it");
    if (child->doc != doc_) return fail(rule::kDocument, place, nullptr, "its doc is another document");
    return 0;
}

// The attributes of an element (or XInclude marker) and the nodes of their values; its declarations are
// collected.
int DocumentAudit::checkAttributes(Place& place, xmlNode* element) noexcept {
    PointerTable<xmlAttr>& attributes =
        !place.attached ? detachedAttributes_ : isIncludeMarker(element) ? markerAttributes_ : attributes_;
    for (xmlNs* ns = element->nsDef; ns; ns = ns->next) {
        int added = declarations_.add(ns);
        if (added < 0) return outOfMemory();
        if (added == 0) return fail(rule::kLinks, place, nullptr, "a namespace declaration is listed twice");
        if (element->type == XML_XINCLUDE_START && markerDeclarations_.add(ns) < 0) return outOfMemory();
    }
    xmlAttr* prev = nullptr;
    for (xmlAttr* a = element->properties; a; prev = a, a = a->next) {
        if (attributes.add(a) < 0) return outOfMemory();
        if (a->type != XML_ATTRIBUTE_NODE) return fail(rule::kLinks, place, a, "an attribute that is no attribute node");
        if (a->parent != element) return fail(rule::kLinks, place, a, "its parent is not the element that lists it");
        if (a->prev != prev) return fail(rule::kLinks, place, a, "its prev is not the attribute before it");
        if (a->doc != doc_) return fail(rule::kDocument, place, a, "its doc is another document");
        xmlNode* before = nullptr;
        for (xmlNode* c = a->children; c; before = c, c = c->next) {
            if (c->parent != reinterpret_cast<xmlNode*>(a))
                return fail(rule::kLinks, place, a, "a node of its value has another parent");
            if (c->prev != before) return fail(rule::kLinks, place, a, "a node of its value has a wrong prev");
            if (c->doc != doc_) return fail(rule::kDocument, place, a, "a node of its value names another document");
        }
        if (a->last != before) return fail(rule::kLinks, place, a, "its last is not the last node of its value");
    }
    return 0;
}

// The links of one tree, depth first: each node's parent, prev and doc, each list's last.
int DocumentAudit::walkLinks(Place& place) noexcept {
    place.path.clear();
    xmlNode* parent = place.listParent;
    xmlNode* prev = nullptr;
    xmlNode* node = place.firstTop;
    for (;;) {
        // loop invariant: place.path holds the checked ancestors of node; prev is node's checked sibling before
        while (node) {
            if (!place.path.push(node)) return outOfMemory();
            if (checkChild(place, node, parent, prev) < 0) return -1;
            bool descend = false;
            if (hasAttributes(node)) {
                if (checkAttributes(place, node) < 0) return -1;
                descend = node->children != nullptr;
            } else if (node->type == XML_ENTITY_DECL) {
                descend = node->children != nullptr;  // the entity's parsed content
            }
            if (descend) {
                parent = node;
                prev = nullptr;
                node = node->children;
                continue;
            }
            place.path.pop();
            prev = node;
            node = node->next;
        }
        // (place.path ends with parent, or is empty at the top level)
        if (parent && parent->last != prev) return fail(rule::kLinks, place, nullptr, "its last is not its last child");
        if (place.path.empty()) return 0;
        node = place.path.back();
        place.path.pop();
        parent = node->parent;
        prev = node;
        node = node->next;
    }
}

// ---- namespaces, entity references, order numbers and proxies -----------------------------------------

// ns (of the node, or of its attribute attr) is declared on the node or an ancestor, or is the document's XML
// namespace; an XInclude end marker's may also be declared on a start marker (libxml2 makes the end marker
// with the start marker's namespace, which the start marker may declare itself).
int DocumentAudit::checkNamespace(const Place& place, const xmlAttr* attr, const xmlNs* ns,
                                  const xmlNode* owner) noexcept {
    if (!ns || scope_.contains(ns)) return 0;
    for (const xmlNs* x = doc_->oldNs; x; x = x->next)
        if (x == ns) return 0;
    if (!attr && owner->type == XML_XINCLUDE_END && markerDeclarations_.contains(ns)) return 0;
    char buffer[320];
    return fail(rule::kNamespace, place, attr, describeNamespace(ns, buffer, sizeof(buffer)));
}

// The XML namespace goes with the prefix xml, and the prefix xml with no other namespace: in a declaration
// (an nsDef entry of the node at place), or in the namespace a node or attribute is in (checked by
// checkNamespace first, so that it is followed only when it is this document's).
int DocumentAudit::checkXmlBinding(const Place& place, const xmlAttr* attr, const xmlNs* ns,
                                   bool declaration) noexcept {
    if (!ns) return 0;
    bool xmlHref = xmlStrEqual(ns->href, XML_XML_NAMESPACE);
    bool xmlPrefix = xmlStrEqual(ns->prefix, xmlText("xml"));
    if (xmlHref == xmlPrefix) return 0;
    char what[320];
    const char* whose = declaration ? "a declaration on it binds" : "its namespace binds";
    if (xmlHref && ns->prefix)
        std::snprintf(what, sizeof(what), "%s the XML namespace to the prefix '%.40s'", whose, text(ns->prefix));
    else if (xmlHref)
        std::snprintf(what, sizeof(what), "%s the XML namespace as the default namespace", whose);
    else
        std::snprintf(what, sizeof(what), "%s the prefix 'xml' to '%.200s'", whose, text(ns->href));
    return fail(rule::kXmlNamespace, place, attr, what);
}

// The declaration a reference to name reads in this document: the internal subset's, else the external
// subset's (as libxml2's parser binds it: the internal subset is read first), else a predefined entity.
// Lookups only: nothing is allocated.
xmlEntity* DocumentAudit::declarationOf(const xmlChar* name) noexcept {
    if (!name) return nullptr;
    for (xmlDtd* dtd : {doc_->intSubset, doc_->extSubset}) {
        auto* table = dtd ? static_cast<xmlHashTable*>(dtd->entities) : nullptr;
        if (auto* entity = table ? static_cast<xmlEntity*>(xmlHashLookup(table, name)) : nullptr) return entity;
    }
    return xmlGetPredefinedEntity(name);
}

// A reference keeps its declaration in children and last. One that keeps one points at its name's declaration
// in this document (never one of a subset DocInfo.clear() took out); one that keeps none
// names an entity its document does not declare (one made by name, as Entity('nbsp') makes it).
int DocumentAudit::checkEntityReference(const Place& place, const xmlAttr* attr, xmlNode* ref) noexcept {
    if (ref->children != ref->last)
        return fail(rule::kEntity, place, attr, "its children and last name different declarations");
    auto* decl = reinterpret_cast<xmlEntity*>(ref->children);
    if (decl && retiredEntities_.contains(decl))
        return fail(rule::kEntity, place, attr, "it points into a subset DocInfo.clear() took out of its document");
    xmlEntity* declared = declarationOf(ref->name);
    if (decl == declared) return 0;
    if (!decl)
        return fail(rule::kEntity, place, attr, "it points at nothing, though its document declares the entity");
    // decl is followed only once it is known to be one of this document's declarations
    if (!declared) return fail(rule::kEntity, place, attr, "it refers to an entity its document does not declare");
    if (!entities_.contains(decl))
        return fail(rule::kEntity, place, attr,
                    "it points at no entity declared in this document's DTDs (a freed one, or another document's)");
    if (!xmlStrEqual(decl->name, ref->name))
        return fail(rule::kEntity, place, attr, "it points at the declaration of another name");
    return fail(rule::kEntity, place, attr, "it points at a declaration of its name that references do not read");
}

int DocumentAudit::checkProxy(const Place& place, xmlNode* node) noexcept {
    auto* proxy = static_cast<PyObject*>(node->_private);
    if (!proxy) return 0;
    // every proxy holds its document object: none is left when that goes (and this one is not followed)
    if (freeing_) return fail(rule::kProxy, place, nullptr, "it names a proxy, though its document is being freed");
    if (!isElementProxy(proxy)) return fail(rule::kProxy, place, nullptr, "its _private is not an element proxy");
    auto* element = reinterpret_cast<KruxElement*>(proxy);
    if (element->node != node) return fail(rule::kProxy, place, nullptr, "its proxy names another node");
    if (element->document != owner_)
        return fail(rule::kProxy, place, nullptr, "its proxy's document is not the node's document");
    return 0;
}

// ---- strings freed with their nodes ------------------------------------------------------------------
// libxml2 frees a node's name and text (DICT_FREE) unless the document's dictionary owns them: a string of
// another dictionary (one a move from a document with another dictionary, or with one into a document without,
// left behind) is freed as if it were a string of its own. Namespace strings are always freed so.

int DocumentAudit::collectDictionaries() noexcept {
    if (!liveDocuments_) return 0;
    PointerTable<xmlDict> seen;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(liveDocuments_); ++i) {
        auto* other = reinterpret_cast<KruxDocument*>(PyList_GET_ITEM(liveDocuments_, i));
        xmlDict* dict = other->xmlDocument ? other->xmlDocument->dict : nullptr;
        if (!dict || dict == doc_->dict) continue;
        int added = seen.add(dict);
        if (added < 0 || (added == 1 && !dictionaries_.push(dict))) return outOfMemory();
    }
    return 0;
}

// Strings of dictionaries that no live document has reach documents too (a thread's own dictionary, where the
// resolvers' answers to a loader were parsed, outlives its documents): the dictionaries of krux's holds, every
// thread's own among them, that no other thread holds now, so that they are read with the GIL kept from here on
// (those another thread holds are left out, never waited for: an audit as a document is freed waits for nothing
// but that document's own). Looked at as a document is freed too: what the document holds of another dictionary
// is what its free would hand to free() as a heap string. Appends nothing through libxml2's allocator.
int DocumentAudit::collectHeldDictionaries() noexcept {
    documentDictionaries_ = dictionaries_.size();
    struct Collect {
        DocumentAudit* audit;
        bool failed;
    } collect{this, false};
    gState.registry->forEachIdleDictionary(
        [](xmlDict* dict, void* data) noexcept {
            auto* c = static_cast<Collect*>(data);
            GrowableArray<xmlDict*>& known = c->audit->dictionaries_;
            if (c->failed || dict == c->audit->doc_->dict) return;
            if (std::find(known.begin(), known.end(), dict) != known.end()) return;
            if (!known.push(dict)) c->failed = true;
        },
        &collect);
    return collect.failed ? outOfMemory() : 0;
}

int DocumentAudit::checkString(const Place& place, const xmlAttr* attr, const xmlChar* s, const char* what,
                               bool anyDictionary) noexcept {
    if (!s) return 0;
    char message[200];
    if (doc_->dict && xmlDictOwns(doc_->dict, s) == 1) {
        if (!anyDictionary) return 0;
        std::snprintf(message, sizeof(message), "its %s lies in its document's dictionary, though libxml2 frees it "
                      "as a string of its own", what);
        return fail(rule::kDictionary, place, attr, message);
    }
    for (size_t i = 0; i < dictionaries_.size(); ++i) {
        if (xmlDictOwns(dictionaries_[i], s) != 1) continue;
        std::snprintf(message, sizeof(message), "its %s lies in %s, though libxml2 frees it with the node as %s", what,
                      i < documentDictionaries_ ? "another document's dictionary" : "another live dictionary",
                      anyDictionary || !doc_->dict ? "a string of its own" : "one its document's dictionary lacks");
        return fail(rule::kDictionary, place, attr, message);
    }
    return 0;
}

int DocumentAudit::checkStrings(const Place& place, xmlNode* node) noexcept {
    auto content = [&](const xmlAttr* attr, xmlNode* n) {
        bool inline_ = n->content == reinterpret_cast<xmlChar*>(&n->properties);
        return inline_ ? 0 : checkString(place, attr, n->content, "text");
    };
    switch (node->type) {
    case XML_TEXT_NODE:
        return content(nullptr, node);
    case XML_PI_NODE:
    case XML_ENTITY_REF_NODE:
        return checkString(place, nullptr, node->name, "name");
    case XML_ELEMENT_NODE:
    case XML_XINCLUDE_START:
    case XML_XINCLUDE_END:
        break;
    default:
        return 0;
    }
    if (checkString(place, nullptr, node->name, "name") < 0) return -1;
    for (xmlNs* ns = node->nsDef; ns; ns = ns->next)
        if (checkString(place, nullptr, ns->href, "namespace declaration's URI", true) < 0 ||
            checkString(place, nullptr, ns->prefix, "namespace declaration's prefix", true) < 0)
            return -1;
    for (xmlAttr* a = node->properties; a; a = a->next) {
        if (checkString(place, a, a->name, "name") < 0) return -1;
        for (xmlNode* c = a->children; c; c = c->next)
            if (c->type == XML_TEXT_NODE && content(a, c) < 0) return -1;
    }
    return 0;
}

int DocumentAudit::enterNode(Place& place, xmlNode* node, bool ordered) noexcept {
    if (isElementLike(node) && checkProxy(place, node) < 0) return -1;
    if (checkStrings(place, node) < 0) return -1;
    if (node->type == XML_ENTITY_REF_NODE) return checkEntityReference(place, nullptr, node);
    if (!hasAttributes(node)) return 0;
    for (xmlNs* ns = node->nsDef; ns; ns = ns->next) {
        if (checkXmlBinding(place, nullptr, ns, true) < 0) return -1;
        if (scope_.add(ns) < 0) return outOfMemory();
    }
    if (checkNamespace(place, nullptr, node->ns, node) < 0 || checkXmlBinding(place, nullptr, node->ns, false) < 0)
        return -1;
    bool element = node->type == XML_ELEMENT_NODE;
    for (xmlAttr* a = node->properties; a; a = a->next) {
        if (checkNamespace(place, a, a->ns, node) < 0 || checkXmlBinding(place, a, a->ns, false) < 0) return -1;
        xmlAttributeType type = compat::attrType(a);
        if (element && place.attached && type == XML_ATTRIBUTE_ID && !idAttributes_.push(a)) return outOfMemory();
        if (element && place.attached && doc_->ids && (type == XML_ATTRIBUTE_ID || declaredId(doc_, node, a)) &&
            !idCarriers_.push(a))
            return outOfMemory();
        if (element && place.attached && type == kPendingId)
            return fail(rule::kIdRecords, place, a, "an attribute of the document's tree is a pending ID (one of a "
                        "subtree out of the tree)");
        for (xmlNode* c = a->children; c; c = c->next)
            if (c->type == XML_ENTITY_REF_NODE && checkEntityReference(place, a, c) < 0) return -1;
    }
    if (!element) return 0;
    // xmlXPathOrderDocElems stores -n in the n-th element's content; krux's own hints there are not negative
    auto number = reinterpret_cast<ptrdiff_t>(node->content);
    if (ordered && number < 0) {
        if (-number <= lastOrder_) {
            char what[160];
            std::snprintf(what, sizeof(what), "its document-order number %td follows %td", -number, lastOrder_);
            return fail(rule::kOrder, place, nullptr, what);
        }
        lastOrder_ = -number;
    }
    return 0;
}

void DocumentAudit::leaveNode(xmlNode* node) noexcept {
    if (!hasAttributes(node)) return;
    for (xmlNs* ns = node->nsDef; ns; ns = ns->next) scope_.erase(ns);
}

// The rules that need the links to hold, depth first in document order. ordered: the tree's elements may
// carry XPath's document-order numbers (not so the content of entity declarations).
int DocumentAudit::walkRules(Place& place, bool ordered) noexcept {
    place.path.clear();
    lastOrder_ = 0;
    xmlNode* node = place.firstTop;
    for (;;) {
        // loop invariant: place.path holds node's ancestors, each entered and not left
        while (node) {
            if (!place.path.push(node)) return outOfMemory();
            if (enterNode(place, node, ordered) < 0) return -1;
            if ((hasAttributes(node) || node->type == XML_ENTITY_DECL) && node->children) {
                node = node->children;
                continue;
            }
            leaveNode(node);
            place.path.pop();
            node = node->next;
        }
        if (place.path.empty()) return 0;
        node = place.path.back();
        place.path.pop();
        leaveNode(node);
        node = node->next;
    }
}

// The general entities of the document's subsets (xmlGetDocEntity's tables) and the predefined ones; apart, those
// of its retired subsets.
int DocumentAudit::collectEntities() noexcept {
    struct Collect {
        PointerTable<xmlEntity>* entities;
        bool failed;
    } collect{&entities_, false};
    auto scan = [&collect](xmlDtd* dtd) {
        if (!dtd || !dtd->entities) return;
        xmlHashScan(
            static_cast<xmlHashTable*>(dtd->entities),
            [](void* payload, void* data, const xmlChar*) noexcept {
                auto* c = static_cast<Collect*>(data);
                if (payload && c->entities->add(static_cast<xmlEntity*>(payload)) < 0) c->failed = true;
            },
            &collect);
    };
    for (xmlDtd* dtd : {doc_->intSubset, doc_->extSubset}) scan(dtd);
    collect.entities = &retiredEntities_;
    for (xmlDtd* dtd = owner_->retiredSubsets; dtd; dtd = reinterpret_cast<xmlDtd*>(dtd->next)) scan(dtd);
    for (const char* name : {"lt", "gt", "amp", "apos", "quot"})
        if (entities_.add(xmlGetPredefinedEntity(reinterpret_cast<const xmlChar*>(name))) < 0) collect.failed = true;
    return collect.failed ? outOfMemory() : 0;
}

// The subsets of the document, each once.
GrowableArray<xmlDtd*, 2> subsetsOf(xmlDoc* doc) noexcept {
    GrowableArray<xmlDtd*, 2> subsets;
    if (doc->intSubset) (void)subsets.push(doc->intSubset);
    if (doc->extSubset && doc->extSubset != doc->intSubset) (void)subsets.push(doc->extSubset);
    return subsets;
}

// The place of a node the link walk has checked, found by climbing its parents.
int placeOf(xmlNode* node, Place& place) noexcept {
    place.path.clear();
    for (xmlNode* n = node; n && !isDocumentNode(n); n = n->parent)
        if (!place.path.push(n)) return -1;
    std::reverse(place.path.begin(), place.path.end());
    xmlNode* top = place.path[0];
    place.tree = top->parent ? "" : "detached";
    place.listParent = top->parent;
    place.firstTop = top->parent ? top->parent->children : top;
    while (place.firstTop->prev) place.firstTop = place.firstTop->prev;
    return 0;
}

// ---- ID records -----------------------------------------------------------------------------------------
// The ID table and the document's tree agree: every record points at an attribute of type ID in the
// document's own tree (its pointer is looked up among the tree's attributes before it is followed; an element
// cut out of the tree takes its IDs with it), and every ID attribute of that tree has a record pointing at it,
// unless its value is empty or another ID attribute holds the record for the same value (a duplicate). The key
// a record is filed under is not audited here.

struct IdScan {
    const PointerTable<xmlAttr>* attributes;
    const PointerTable<xmlAttr>* detachedAttributes;
    const PointerTable<xmlAttr>* markerAttributes;
    PointerTable<xmlAttr>* targets;
    xmlDoc* doc;
    const char* problem = nullptr;   // the first broken rule found, or nullptr
    xmlAttr* problemAttr = nullptr;  // the record's attribute, when it is in the trees
    char key[120] = "";              // the key of the record with the problem
    bool noMemory = false;
};

// The record filed under attr's key pointing at another ID attribute of the tree: attr is a duplicate of it
// (an attribute whose value reads as nothing has no record either).
bool isDuplicateId(xmlDoc* doc, const PointerTable<xmlAttr>& attributes, xmlAttr* attr) noexcept {
    xmlChar* key = idKey(attr);
    auto* table = static_cast<xmlHashTable*>(doc->ids);
    auto* id = key && *key && table ? static_cast<xmlID*>(xmlHashLookup(table, key)) : nullptr;
    bool keyless = !key || !*key;
    xmlFree(key);
    return keyless || (id && id->attr && id->attr != attr && attributes.contains(id->attr) &&
                       compat::attrType(id->attr) == XML_ATTRIBUTE_ID);
}

// ---- libxml2's node callbacks -----------------------------------------------------------------------------
// A document whose table holds a record holds libxml2's node callbacks on (see arbo/tree/idrecords.cpp): its
// bit says so, libxml2's switch is on, and the thread that audits it (the one that changes or frees it) has
// krux's deregistration callback in its own slot, which then leads to any other code's callback it found
// there: the slot's function is code of krux's module (where _Document lives), not this module's copy of the
// ID records' unit nor other code's.

bool kruxCode(xmlDeregisterNodeFunc f) noexcept {
    Dl_info at, krux;
    return f && dladdr(reinterpret_cast<void*>(f), &at) && dladdr(gState.documentType, &krux) &&
           at.dli_fbase == krux.dli_fbase;
}

int DocumentAudit::auditNodeCallbacks() noexcept {
    auto* table = static_cast<xmlHashTable*>(doc_->ids);
    if (!table || xmlHashSize(table) <= 0) return 0;
    Place place;
    place.tree = "ID table";
    if (!(doc_->properties & kHoldsNodeCallbacks))
        return fail(rule::kNodeCallbacks, place, nullptr, "the document holds records but not the node callbacks");
    if (!compat::nodeCallbacksLooked())
        return fail(rule::kNodeCallbacks, place, nullptr, "libxml2's node callbacks are off while records are held");
    xmlDeregisterNodeFunc* slot = __xmlDeregisterNodeDefaultValue();
    if (!slot || !kruxCode(*slot))
        return fail(rule::kNodeCallbacks, place, nullptr,
                    "this thread's node deregistration callback is not krux's while records are held");
    if (!gState.registry->nodeCallbackChainEnds())
        return fail(rule::kNodeCallbacks, place, nullptr,
                    "krux's node deregistration callbacks on this thread lead back to one of them");
    return 0;
}

int DocumentAudit::auditIdRecords() noexcept {
    if (auditNodeCallbacks() < 0) return -1;
    PointerTable<xmlAttr> targets;  // the attributes records point at
    IdScan scan{&attributes_, &detachedAttributes_, &markerAttributes_, &targets, doc_};
    if (auto* table = static_cast<xmlHashTable*>(doc_->ids)) {
        xmlHashScan(
            table,
            [](void* payload, void* data, const xmlChar* name) noexcept {
                auto* s = static_cast<IdScan*>(data);
                auto* id = static_cast<xmlID*>(payload);
                if (s->problem || !id) return;
                auto note = [&](const char* problem) {
                    s->problem = problem;
                    std::snprintf(s->key, sizeof(s->key), "%.100s", text(name));
                };
                if (!id->attr) return note("a record without an attribute");
                // looked up before it is followed: a record may outlive its attribute
                if (s->detachedAttributes->contains(id->attr)) {
                    s->problemAttr = id->attr;
                    return note("a record points at an attribute of a detached tree");
                }
                if (s->markerAttributes->contains(id->attr)) {
                    s->problemAttr = id->attr;
                    return note("a record points at an attribute of an XInclude marker");
                }
                if (!s->attributes->contains(id->attr))
                    return note("a record points at an attribute that is not in this document's trees (a freed "
                                "one, or another document's)");
                if (compat::attrType(id->attr) != XML_ATTRIBUTE_ID) {
                    s->problemAttr = id->attr;
                    return note("a record points at an attribute that is not of type ID");
                }
                if (id->doc && id->doc != s->doc) {
                    s->problemAttr = id->attr;
                    return note("a record names another document");
                }
                // readers look it up by its key (the value it reads as: see arbo/tree/idrecords.cpp)
                if (!idKeyIs(id->attr, name)) {
                    s->problemAttr = id->attr;
                    return note("a record is filed under another key than its attribute's");
                }
                int added = s->targets->add(id->attr);
                if (added < 0) s->noMemory = true;
                if (added == 0) {
                    s->problemAttr = id->attr;
                    return note("two records point at one attribute");
                }
            },
            &scan);
    }
    if (scan.noMemory) return outOfMemory();
    Place place;
    if (scan.problem) {
        char what[400];
        std::snprintf(what, sizeof(what), "%s (record '%s')", scan.problem, scan.key);
        place.tree = "ID table";
        if (!scan.problemAttr) return fail(rule::kIdRecords, place, nullptr, what);
        if (placeOf(scan.problemAttr->parent, place) < 0) return outOfMemory();
        return fail(rule::kIdRecords, place, scan.problemAttr, what);
    }
    for (xmlAttr* a : idAttributes_) {
        if (targets.contains(a) || isDuplicateId(doc_, attributes_, a)) continue;
        if (placeOf(a->parent, place) < 0) return outOfMemory();
        return fail(rule::kIdRecords, place, a, "an attribute of type ID that no record points at");
    }
    return auditFirstCarriers();
}

// A value's record points at its first carrier in document order, as a fresh parse of the text files it (the
// records are known to point at attributes of the tree by now).
int DocumentAudit::auditFirstCarriers() noexcept {
    auto* table = static_cast<xmlHashTable*>(doc_->ids);
    if (!table || idCarriers_.size() == 0) return 0;
    xmlHashTable* seen = xmlHashCreate(0);  // the values met so far
    if (!seen) return outOfMemory();
    xmlAttr* later = nullptr;  // the first carrier whose value's record points at another, or is missing
    bool unfiled = false;      // later's value has no record
    for (xmlAttr* a : idCarriers_) {
        xmlChar* key = idKey(a);
        bool first = key && *key && !xmlHashLookup(seen, key);
        if (first && xmlHashAddEntry(seen, key, a) < 0) {
            xmlFree(key);
            xmlHashFree(seen, nullptr);
            return outOfMemory();
        }
        auto* id = first ? static_cast<xmlID*>(xmlHashLookup(table, key)) : nullptr;
        xmlFree(key);
        if (first && (!id || id->attr != a)) {
            later = a;
            unfiled = !id;
            break;
        }
    }
    xmlHashFree(seen, nullptr);
    if (!later) return 0;
    Place place;
    if (placeOf(later->parent, place) < 0) return outOfMemory();
    return fail(rule::kIdRecords, place, later,
                unfiled ? "no record holds its value, which the document's declarations make an ID"
                        : "the record of its value points at a later carrier, not at this one, the first in document "
                          "order");
}

// ---- IDREF records ----------------------------------------------------------------------------------------
// The IDREF records (doc->refs: for each value, a list of records) that a validation leaves point at attributes
// of this document's trees: libxml2 follows them when a validation ends (xmlValidateDocumentFinal) and never
// drops one whose attribute it frees. Looked up before followed.

int DocumentAudit::auditIdRefs() noexcept {
    auto* table = static_cast<xmlHashTable*>(doc_->refs);
    if (!table) return 0;
    struct RefScan {
        DocumentAudit* audit;
        const xmlRef* problem = nullptr;  // the first record pointing elsewhere
        char key[120] = "";
    } scan{this};
    xmlHashScan(
        table,
        [](void* payload, void* data, const xmlChar* name) noexcept {
            auto* s = static_cast<RefScan*>(data);
            if (s->problem || !payload) return;
            std::snprintf(s->key, sizeof(s->key), "%.100s", text(name));
            xmlListWalk(
                static_cast<xmlList*>(payload),
                [](const void* item, void* data) noexcept -> int {
                    auto* s = static_cast<RefScan*>(data);
                    auto* ref = static_cast<const xmlRef*>(item);
                    DocumentAudit* a = s->audit;
                    if (!ref || !ref->attr || a->attributes_.contains(ref->attr) ||
                        a->detachedAttributes_.contains(ref->attr) || a->markerAttributes_.contains(ref->attr))
                        return 1;
                    s->problem = ref;
                    return 0;
                },
                s);
        },
        &scan);
    if (!scan.problem) return 0;
    Place place;
    place.tree = "IDREF table";
    char what[300];
    std::snprintf(what, sizeof(what), "a record (value '%s') points at an attribute that is not in this document's "
                  "trees (a freed one, or another document's)", scan.key);
    return fail(rule::kIdRefs, place, nullptr, what);
}

// ---- the audit ---------------------------------------------------------------------------------------

int DocumentAudit::run(KruxElement* const* proxies, size_t count) noexcept {
    if (!doc_) return 0;
    Place top;
    if (doc_->doc != doc_) return fail(rule::kDocument, top, nullptr, "the document node's doc is another document");
    if (findDetachedTops(proxies, count) < 0) return -1;
    GrowableArray<xmlDtd*, 2> subsets = subsetsOf(doc_);
    // the subsets first: their entity declarations are what references may point at
    for (xmlDtd* dtd : subsets) {
        Place place;
        place.tree = dtd == doc_->intSubset ? "internal subset" : "external subset";
        if (dtd->type != XML_DTD_NODE) return fail(rule::kLinks, place, nullptr, "the subset is no DTD node");
        if (dtd->doc != doc_) return fail(rule::kDocument, place, nullptr, "the subset's doc is another document");
        place.listParent = reinterpret_cast<xmlNode*>(dtd);
        place.firstTop = dtd->children;
        if (walkLinks(place) < 0) return -1;
    }
    if (collectEntities() < 0 || collectDictionaries() < 0 || collectHeldDictionaries() < 0) return -1;
    if (forEachTree([&](Place& place) { return walkLinks(place); }) < 0) return -1;
    // rules that follow the links, now known to hold
    for (xmlDtd* dtd : subsets) {
        Place place;
        place.tree = dtd == doc_->intSubset ? "internal subset" : "external subset";
        place.listParent = reinterpret_cast<xmlNode*>(dtd);
        place.firstTop = dtd->children;
        if (walkRules(place, false) < 0) return -1;
    }
    if (forEachTree([&](Place& place) { return walkRules(place, true); }) < 0) return -1;
    if (auditIdRefs() < 0) return -1;
    return auditIdRecords();
}

// ---- module functions -------------------------------------------------------------------------------------

// The document behind an element, tree or document (borrowed from obj), or nullptr with TypeError.
KruxDocument* documentOf(PyObject* obj) noexcept {
    if (PyObject_TypeCheck(obj, gState.documentType)) return reinterpret_cast<KruxDocument*>(obj);
    if (PyObject_TypeCheck(obj, gState.elementTreeType)) {
        auto* tree = reinterpret_cast<KruxElementTree*>(obj);
        if (tree->contextNode && tree->contextNode != Py_None) return documentOf(tree->contextNode);
        if (tree->doc && tree->doc != Py_None) return documentOf(tree->doc);
    } else if (isElementProxy(obj) && reinterpret_cast<KruxElement*>(obj)->node) {
        return reinterpret_cast<KruxElement*>(obj)->document;
    }
    PyErr_Format(PyExc_TypeError, "expected a bound element, an element tree or a document, not %.200s",
                 Py_TYPE(obj)->tp_name);
    return nullptr;
}

// Orders proxies by their document, for equal_range over a document.
struct ByDocument {
    bool operator()(const KruxElement* a, const KruxDocument* d) const noexcept { return a->document < d; }
    bool operator()(const KruxDocument* d, const KruxElement* a) const noexcept { return d < a->document; }
};

// Audits each document of docs (a list of _Document objects); 0, or -1 with the first report raised. Runs
// with the collector off: the proxies listed below are borrowed, and no Python code runs until the end.
int auditDocuments(PyObject* docs) noexcept {
    // no other thread may hold one of them alone while they are read, nor hold a name dictionary the audit reads
    // (theirs, and those of the other live documents, whose strings may have moved in): wait until none does,
    // then read them all without letting go of the GIL. A wait let other threads run: all are looked at again.
    Ref<> live;
    for (bool waited = true; waited;) {
        waited = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(docs); ++i) {
            int rc = gState.registry->awaitSharedRead(reinterpret_cast<KruxDocument*>(PyList_GET_ITEM(docs, i)));
            if (rc < 0) return -1;
            waited = waited || rc > 0;
        }
        live = steal(gState.registry->liveDocuments());
        if (!live) return -1;
        for (PyObject* list : {docs, live.get()}) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
                xmlDoc* doc = reinterpret_cast<KruxDocument*>(PyList_GET_ITEM(list, i))->xmlDocument;
                if (doc && gState.registry->awaitDictIdle(doc->dict)) waited = true;
            }
        }
    }
    // the bound proxies of the documents audited, by document: the detached trees are found through them
    struct Collect {
        PointerTable<KruxDocument> audited;
        GrowableArray<KruxElement*> proxies;
        bool failed = false;
    } collect;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(docs); ++i)
        collect.failed = collect.failed || collect.audited.add(reinterpret_cast<KruxDocument*>(PyList_GET_ITEM(docs, i))) < 0;
    int listed = gState.registry->forEachProxy(
        [](KruxElement* proxy, void* data) noexcept {
            auto* c = static_cast<Collect*>(data);
            if (proxy->node && c->audited.contains(proxy->document) && !c->proxies.push(proxy)) c->failed = true;
        },
        &collect);
    if (listed < 0 || collect.failed) {
        PyErr_NoMemory();
        return -1;
    }
    std::sort(collect.proxies.begin(), collect.proxies.end(),
              [](const KruxElement* a, const KruxElement* b) { return a->document < b->document; });
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(docs); ++i) {
        auto* doc = reinterpret_cast<KruxDocument*>(PyList_GET_ITEM(docs, i));
        auto [first, last] = std::equal_range(collect.proxies.begin(), collect.proxies.end(), doc, ByDocument{});
        ++gFreed.restAudits;
        if (gFreed.auditedAtRest.add(doc) < 0) gFreed.incomplete = true;
        DocumentAudit audit(doc, live.get());
        if (audit.run(first, static_cast<size_t>(last - first)) < 0) return -1;
    }
    return 0;
}

// auditDocuments with the collector off (it frees objects, proxies among them).
int auditDocumentsAtRest(PyObject* docs) noexcept {
    int wasOn = PyGC_Disable();
    int rc = auditDocuments(docs);
    if (wasOn) PyGC_Enable();
    return rc;
}

// ---- strings of another dictionary, kept in place until their document is freed ---------------------------
// libxml2 would hand such a string to free() as the document goes: each is put back, after the audit of the
// document as it is freed (documentFreed) has seen it, and before libxml2 frees the document.

struct KeptString {
    KruxDocument* doc;  // borrowed: the document whose node holds it (the entry leaves as that document goes)
    xmlNode* node;      // the text node whose content it is
    xmlChar* saved;     // the node's own content, put back
};
GrowableArray<KeptString> gKeptStrings;  // (GIL-guarded)

// Puts back the strings kept in doc's nodes, which is being freed.
void putBackKeptStrings(KruxDocument* doc) noexcept {
    for (size_t i = 0; i < gKeptStrings.size();) {
        KeptString& kept = gKeptStrings[i];
        if (kept.doc != doc) {
            ++i;
            continue;
        }
        kept.node->content = kept.saved;
        kept = gKeptStrings.back();
        gKeptStrings.pop();
    }
}

// ---- documents audited as they are freed ----------------------------------------------------------------

// The failing allocator's switch (_kruxtest), or nullptr where that module is not built.
void (*gFmPassThrough)(bool on) noexcept = nullptr;

// The calling thread's libxml2 allocations pass the tests' failing allocator (_kruxtest.fm_arm) for the scope,
// so that what the audit of a document being freed allocates (idKey copies values) is neither failed nor
// counted: the freeing goes on as it would without the audit. Only this thread's: libxml2's allocator stays in
// place for the threads allocating through it meanwhile.
class FailingAllocatorPassed {
public:
    FailingAllocatorPassed() noexcept {
        if (gFmPassThrough) gFmPassThrough(true);
    }
    ~FailingAllocatorPassed() {
        if (gFmPassThrough) gFmPassThrough(false);
    }
    FailingAllocatorPassed(const FailingAllocatorPassed&) = delete;
    FailingAllocatorPassed& operator=(const FailingAllocatorPassed&) = delete;
};

// Told by the registry of each document object as it goes, first thing in its dealloc (its libxml2 document
// whole, no proxy left: each holds it). Runs no Python code, so nothing can reach the document meanwhile (a wait
// for its dictionary lets other threads run, which cannot reach it either); the time is that of an audit,
// O(document).
void documentFreed(KruxDocument* doc) noexcept {
    struct PutBack {
        KruxDocument* doc;
        ~PutBack() { putBackKeptStrings(doc); }  // after the audit, whatever it found
    } putBack{doc};
    ++gFreed.freed;
    if (gFreed.auditedAtRest.erase(doc)) ++gFreed.auditedBefore;
    if (!gFreed.auditing || !doc->xmlDocument) return;
    // its dictionary is read (xmlDictOwns): not while another thread holds it (the GIL kept from here on)
    gState.registry->awaitDictIdle(doc->xmlDocument->dict);
    ++gFreed.auditedFreed;
    timespec started, ended;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &started);
    SavedError saved;  // an exception being raised where the document goes stays as it was
    FailingAllocatorPassed passed;
    DocumentAudit audit(doc, nullptr, true);
    int rc = audit.run(nullptr, 0);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ended);
    gFreed.freedSeconds += static_cast<double>(ended.tv_sec - started.tv_sec) + (ended.tv_nsec - started.tv_nsec) * 1e-9;
    if (rc == 0) return;
    // (appending to a list makes no object: no collection runs here)
    if (!audit.report() || PyList_Append(gFreed.reports, audit.report()) < 0) {
        PyErr_Clear();
        ++gFreed.lost;
    }
}

// audit_on_free(on=None): whether documents are audited as they are freed (before the call); on sets it.
PyObject* auditOnFreeFunc(PyObject*, PyObject* args) {
    PyObject* on = Py_None;
    if (!PyArg_ParseTuple(args, "|O", &on)) return nullptr;
    bool was = gFreed.auditing;
    if (on != Py_None) {
        int truth = PyObject_IsTrue(on);
        if (truth < 0) return nullptr;
        gFreed.auditing = truth;
    }
    return PyBool_FromLong(was);
}

// freed_reports(): the reports recorded since the last call, oldest first.
PyObject* freedReportsFunc(PyObject*, PyObject*) {
    Ref<> fresh = steal(PyList_New(0));
    if (!fresh) return nullptr;
    // swapped before anything else can run: a document freed meanwhile reports into the fresh list
    PyObject* taken = gFreed.reports;
    gFreed.reports = fresh.release();
    return taken;
}

// audit_counts(): how many documents were audited, and how.
PyObject* auditCountsFunc(PyObject*, PyObject*) {
    if (gFreed.incomplete) {
        PyErr_SetString(PyExc_MemoryError, "the count of documents audited at rest missed some as memory ran out");
        return nullptr;
    }
    return Py_BuildValue("{sKsKsdsKsKsnsK}", "freed", gFreed.freed, "audited_as_freed", gFreed.auditedFreed,
                         "seconds_auditing_freed", gFreed.freedSeconds,
                         "freed_after_audit_at_rest", gFreed.auditedBefore, "audits_at_rest", gFreed.restAudits,
                         "live_audited_at_rest", static_cast<Py_ssize_t>(gFreed.auditedAtRest.size()),
                         "reports_lost", gFreed.lost);
}

PyObject* auditFunc(PyObject*, PyObject* obj) {
    if (loadState() < 0) return nullptr;
    KruxDocument* doc = documentOf(obj);
    if (!doc) return nullptr;
    Ref<> docs = steal(PyList_New(1));
    if (!docs) return nullptr;
    PyList_SET_ITEM(docs.get(), 0, newRef(reinterpret_cast<PyObject*>(doc)));
    if (auditDocumentsAtRest(docs.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* auditAllFunc(PyObject*, PyObject* args) {
    PyObject* exclude = nullptr;
    if (!PyArg_ParseTuple(args, "|O", &exclude)) return nullptr;
    if (loadState() < 0) return nullptr;
    Ref<> docs = steal(gState.registry->liveDocuments());
    if (!docs) return nullptr;
    if (exclude && exclude != Py_None) {
        Ref<> kept = steal(PyList_New(0));
        if (!kept) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(docs.get()); ++i) {
            PyObject* doc = PyList_GET_ITEM(docs.get(), i);
            int skip = PySequence_Contains(exclude, doc);
            if (skip < 0 || (!skip && PyList_Append(kept.get(), doc) < 0)) return nullptr;
        }
        docs = std::move(kept);
    }
    if (auditDocumentsAtRest(docs.get()) < 0) return nullptr;
    return PyLong_FromSsize_t(PyList_GET_SIZE(docs.get()));
}

// ---- the process at rest ----------------------------------------------------------------------------------

// What no operation leaves behind once it has returned, and nothing checks otherwise (a claim held on, the
// collector left off, GIL-free work counted that ended, a stylesheet marked as running): each would go on
// costing or blocking later work unseen. Read as a test ends, when the test's threads are done.
const RestProbe* restProbe() noexcept {
    static const RestProbe* probe = static_cast<const RestProbe*>(PyCapsule_Import("krux.arbo._rest_probe", 0));
    return probe;
}

// audit_rest(): raises AssertionError naming each part of krux's state that is not at rest.
PyObject* auditRestFunc(PyObject*, PyObject*) {
    const RestProbe* probe = restProbe();
    if (!probe) return nullptr;
    TextBuffer found;
    auto note = [&](const char* what) { (found.size() ? found += "; " : found) += what; };
    auto count = [&](const char* what, long long n) {
        char text[120];
        std::snprintf(text, sizeof(text), what, n);
        note(text);
    };
    if (int claims = probe->claimsHeld()) count("this thread holds %lld dictionary claims", claims);
    if (probe->collectorPausedByClaims()) note("the collector is paused for this thread's claims");
    if (!PyGC_IsEnabled()) note("the cyclic collector is off");
    if (int work = probe->offGilWork()) count("%lld pieces of work without the GIL are counted (gOffGilWork)", work);
    if (Py_ssize_t running = probe->stylesheetsRunning())
        count("%lld compiled stylesheets are marked as running", running);
    if (!found.size()) Py_RETURN_NONE;
    const char* text = found.c_str();
    if (!text) return raiseNoMemory();
    PyErr_Format(PyExc_AssertionError, "krux is not at rest: %s", text);
    return nullptr;
}

// ---- the audit's own test: one rule broken at a time ------------------------------------------------------

enum class Damage {
    kParent,              // the node's parent is its grandparent
    kPrev,                // the node (not the first child) has no prev
    kLast,                // the node's last is its first child (it has several)
    kLoop,                // the node (its parent's last child) is followed by the first child again
    kDoc,                 // the node's first child names other's document
    kAttributeParent,     // the node's first attribute names other as its parent
    kNamespaceUndeclared, // the node is bound to a declaration no tree holds
    kNamespaceElsewhere,  // the node is bound to other's declaration (not an ancestor)
    kNamespaceOtherXml,   // the node's first attribute is bound to the XML namespace of other's document
    kIdType,              // the node's first attribute changes between ID and not
    kIdStray,             // a record of an attribute no tree holds
    kIdOfAttribute,       // a record of the node's first attribute (of a detached tree, say)
    kEntity,              // the node (an entity reference) points at other's declaration
    kOrder,               // the node and its next sibling carry document-order numbers backwards
    kProxyNode,           // the node's _private is other's proxy
    kProxyDocument,       // the node's proxy names other's document
    kXmlPrefix,           // the node declares the XML namespace under the prefix x
    kXmlPrefixOther,      // the node declares the prefix xml for urn:other
    kXmlUsedOtherwise,    // the node's first attribute is in the document's XML namespace, its prefix made x
    kEntityUndeclared,    // the node (an entity reference) names an entity its document's subset declares no more
    kEntityUnbound,       // the node (an entity reference to a declared entity) points at nothing
    kMarkerParent,        // the first attribute of the node's first XInclude start marker names other as parent
    kMarkerDoc,           // that attribute names other's document
    kMarkerNamespace,     // that attribute is bound to a declaration no tree holds
    kIdRefStray,          // an IDREF record of an attribute no tree holds
    kNameOfOther,         // the node's name is the same name in other's dictionary
    kPrefixInDictionary,  // the prefix of the node's first declaration is its document's dictionary's
    kTextOfOther,         // the text of the node's first child (a text node) is the same text in other's dictionary
};

constexpr struct {
    const char* name;
    Damage damage;
} kDamages[] = {
    {"parent", Damage::kParent}, {"prev", Damage::kPrev}, {"last", Damage::kLast}, {"loop", Damage::kLoop},
    {"doc", Damage::kDoc}, {"attribute-parent", Damage::kAttributeParent},
    {"namespace-undeclared", Damage::kNamespaceUndeclared}, {"namespace-elsewhere", Damage::kNamespaceElsewhere},
    {"namespace-other-xml", Damage::kNamespaceOtherXml}, {"id-type", Damage::kIdType},
    {"id-stray", Damage::kIdStray}, {"id-of-attribute", Damage::kIdOfAttribute}, {"entity", Damage::kEntity},
    {"order", Damage::kOrder}, {"proxy-node", Damage::kProxyNode}, {"proxy-document", Damage::kProxyDocument},
    {"xml-prefix", Damage::kXmlPrefix}, {"xml-prefix-other", Damage::kXmlPrefixOther},
    {"xml-used-otherwise", Damage::kXmlUsedOtherwise}, {"entity-undeclared", Damage::kEntityUndeclared},
    {"entity-unbound", Damage::kEntityUnbound}, {"marker-attribute-parent", Damage::kMarkerParent},
    {"marker-attribute-doc", Damage::kMarkerDoc}, {"marker-attribute-namespace", Damage::kMarkerNamespace},
    {"idref-stray", Damage::kIdRefStray}, {"name-of-other-dictionary", Damage::kNameOfOther},
    {"prefix-in-dictionary", Damage::kPrefixInDictionary}, {"text-of-other-dictionary", Damage::kTextOfOther},
};

// The damages that libxml2 frees as it would the node undamaged, and those put back as their document is freed
// (gKeptStrings): tampered(keep=True) leaves them in place, so that the audit of a document as it is freed can be
// shown to find them.
bool keepable(Damage damage) noexcept {
    return damage == Damage::kOrder || damage == Damage::kXmlPrefix || damage == Damage::kTextOfOther;
}


// The first XInclude start marker among node's children, or nullptr with ValueError.
xmlNode* firstMarkerIn(xmlNode* node) noexcept {
    for (xmlNode* c = node->children; c; c = c->next)
        if (c->type == XML_XINCLUDE_START && c->properties) return c;
    PyErr_SetString(PyExc_ValueError, "the element has no XInclude start marker with attributes among its children");
    return nullptr;
}

xmlNode* nodeOf(PyObject* obj) noexcept {
    if (isElementProxy(obj) && reinterpret_cast<KruxElement*>(obj)->node) return reinterpret_cast<KruxElement*>(obj)->node;
    PyErr_SetString(PyExc_TypeError, "a bound element proxy expected");
    return nullptr;
}

// tampered(kind, element, other=None, keep=False): breaks one rule at element's node, audits element's
// document, puts everything back and returns what the audit raised (None when it passed). No Python code runs
// while the damage is in place, and the collector is off. keep (for the damages libxml2 frees as it would the
// undamaged node): the damage stays, nothing is audited, None.
PyObject* tamperedFunc(PyObject*, PyObject* args) {
    const char* kind;
    PyObject *element, *otherObj = Py_None;
    int keep = 0;
    if (!PyArg_ParseTuple(args, "sO|Op", &kind, &element, &otherObj, &keep) || loadState() < 0) return nullptr;
    const auto* entry = std::find_if(std::begin(kDamages), std::end(kDamages),
                                     [&](const auto& d) { return std::strcmp(d.name, kind) == 0; });
    if (entry == std::end(kDamages)) {
        PyErr_Format(PyExc_ValueError, "no damage called %s", kind);
        return nullptr;
    }
    if (keep && !keepable(entry->damage)) {
        PyErr_Format(PyExc_ValueError, "the damage %s cannot be kept", kind);
        return nullptr;
    }
    xmlNode* node = nodeOf(element);
    xmlNode* other = node && otherObj != Py_None ? nodeOf(otherObj) : nullptr;
    if (!node || (otherObj != Py_None && !other)) return nullptr;
    auto* proxy = reinterpret_cast<KruxElement*>(element);
    Ref<> docs = steal(PyList_New(1));
    if (!docs) return nullptr;
    PyList_SET_ITEM(docs.get(), 0, newRef(reinterpret_cast<PyObject*>(proxy->document)));
    // some damages look names up in the nodes' dictionaries: not while another thread holds one (a wait lets
    // other threads run: both are looked at again)
    for (bool waited = true; waited;) {
        waited = node->doc && gState.registry->awaitDictIdle(node->doc->dict);
        if (other && other->doc && gState.registry->awaitDictIdle(other->doc->dict)) waited = true;
    }
    xmlAttr* attr = node->properties;
    xmlNode* next = node->next;
    bool onMarker = entry->damage == Damage::kMarkerParent || entry->damage == Damage::kMarkerDoc ||
                    entry->damage == Damage::kMarkerNamespace;
    if (onMarker) {
        xmlNode* marker = firstMarkerIn(node);
        if (!marker) return nullptr;
        attr = marker->properties;
    }
    // what the damage replaced, put back afterwards
    void* saved = nullptr;
    void* savedToo = nullptr;
    xmlNs* madeNs = nullptr;
    xmlAttr* madeAttr = nullptr;
    xmlHashTable* entities = nullptr;
    int gcWasOn = PyGC_Disable();
    switch (entry->damage) {
    case Damage::kParent: saved = std::exchange(node->parent, node->parent->parent); break;
    case Damage::kPrev: saved = std::exchange(node->prev, nullptr); break;
    case Damage::kLast: saved = std::exchange(node->last, node->children); break;
    case Damage::kLoop: node->next = node->parent->children; break;
    case Damage::kDoc: saved = std::exchange(node->children->doc, other->doc); break;
    case Damage::kAttributeParent: saved = std::exchange(attr->parent, other); break;
    case Damage::kNamespaceUndeclared:
        madeNs = xmlNewNs(nullptr, xmlText("urn:nowhere"), xmlText("n"));
        saved = std::exchange(node->ns, madeNs);
        break;
    case Damage::kNamespaceElsewhere: saved = std::exchange(node->ns, other->nsDef); break;
    case Damage::kNamespaceOtherXml: saved = std::exchange(attr->ns, xmlSearchNs(other->doc, other, xmlText("xml"))); break;
    case Damage::kIdType:
        saved = reinterpret_cast<void*>(static_cast<uintptr_t>(compat::attrTypeWord(attr)));  // (marks too)
        compat::setAttrType(attr, compat::attrType(attr) == XML_ATTRIBUTE_ID ? XML_ATTRIBUTE_CDATA : XML_ATTRIBUTE_ID);
        break;
    case Damage::kIdStray:
        madeAttr = xmlNewDocProp(node->doc, xmlText("i"), xmlText("stray"));
        if (madeAttr) xmlAddID(nullptr, node->doc, xmlText("stray"), madeAttr);
        break;
    case Damage::kIdOfAttribute: xmlAddID(nullptr, node->doc, attr->children->content, attr); break;
    case Damage::kEntity:
        saved = std::exchange(node->children, other->children);
        savedToo = std::exchange(node->last, other->last);
        break;
    case Damage::kOrder:
        saved = std::exchange(node->content, reinterpret_cast<xmlChar*>(static_cast<intptr_t>(-2)));
        savedToo = std::exchange(next->content, reinterpret_cast<xmlChar*>(static_cast<intptr_t>(-1)));
        break;
    case Damage::kProxyNode: saved = std::exchange(node->_private, other->_private); break;
    case Damage::kProxyDocument:
        saved = std::exchange(proxy->document, reinterpret_cast<KruxElement*>(otherObj)->document);
        break;
    case Damage::kXmlPrefix:
    case Damage::kXmlPrefixOther:
        madeNs = entry->damage == Damage::kXmlPrefix ? xmlNewNs(nullptr, XML_XML_NAMESPACE, xmlText("x"))
                                                     : xmlNewNs(nullptr, xmlText("urn:other"), xmlText("xml"));
        if (madeNs) {
            madeNs->next = node->nsDef;
            node->nsDef = madeNs;
        }
        break;
    case Damage::kXmlUsedOtherwise: {
        xmlNs* xml = xmlSearchNs(node->doc, node, xmlText("xml"));  // the document's own (oldNs)
        saved = std::exchange(attr->ns, xml);
        savedToo = const_cast<xmlChar*>(std::exchange(xml->prefix, xmlText("x")));
        madeNs = xml;
        break;
    }
    case Damage::kEntityUndeclared: {
        auto* decl = reinterpret_cast<xmlEntity*>(node->children);
        entities = static_cast<xmlHashTable*>(decl->parent->entities);
        saved = decl;
        xmlHashRemoveEntry(entities, decl->name, nullptr);
        break;
    }
    case Damage::kEntityUnbound:
        saved = std::exchange(node->children, nullptr);
        savedToo = std::exchange(node->last, nullptr);
        break;
    case Damage::kMarkerParent: saved = std::exchange(attr->parent, other); break;
    case Damage::kMarkerDoc: saved = std::exchange(attr->doc, other->doc); break;
    case Damage::kMarkerNamespace:
        madeNs = xmlNewNs(nullptr, xmlText("urn:nowhere"), xmlText("n"));
        saved = std::exchange(attr->ns, madeNs);
        break;
    case Damage::kIdRefStray:
        madeAttr = xmlNewDocProp(node->doc, xmlText("r"), xmlText("stray"));
        if (madeAttr) xmlAddRef(nullptr, node->doc, xmlText("stray"), madeAttr);
        break;
    case Damage::kNameOfOther: {
        const xmlChar* otherName = other->doc->dict ? xmlDictLookup(other->doc->dict, node->name, -1) : nullptr;
        if (otherName) saved = const_cast<xmlChar*>(std::exchange(node->name, otherName));
        break;
    }
    case Damage::kPrefixInDictionary: {
        const xmlChar* interned = node->doc->dict ? xmlDictLookup(node->doc->dict, node->nsDef->prefix, -1) : nullptr;
        if (interned) saved = const_cast<xmlChar*>(std::exchange(node->nsDef->prefix, interned));
        break;
    }
    case Damage::kTextOfOther: {
        xmlNode* text = node->children;
        const xmlChar* interned = text && text->type == XML_TEXT_NODE && other->doc->dict
                                      ? xmlDictLookup(other->doc->dict, text->content, -1)
                                      : nullptr;
        if (interned) saved = std::exchange(text->content, const_cast<xmlChar*>(interned));
        break;
    }
    }
    if (keep && entry->damage == Damage::kTextOfOther && saved &&
        !gKeptStrings.push(KeptString{proxy->document, node->children, static_cast<xmlChar*>(saved)})) {
        node->children->content = static_cast<xmlChar*>(saved);
        if (gcWasOn) PyGC_Enable();
        return PyErr_NoMemory();
    }
    if (keep) {
        if (gcWasOn) PyGC_Enable();
        Py_RETURN_NONE;
    }
    int rc = auditDocumentsAtRest(docs.get());
    Ref<> raised = steal(rc < 0 ? compat::fetchRaised() : nullptr);
    switch (entry->damage) {
    case Damage::kParent: node->parent = static_cast<xmlNode*>(saved); break;
    case Damage::kPrev: node->prev = static_cast<xmlNode*>(saved); break;
    case Damage::kLast: node->last = static_cast<xmlNode*>(saved); break;
    case Damage::kLoop: node->next = nullptr; break;
    case Damage::kDoc: node->children->doc = static_cast<xmlDoc*>(saved); break;
    case Damage::kAttributeParent: attr->parent = static_cast<xmlNode*>(saved); break;
    case Damage::kNamespaceUndeclared:
        node->ns = static_cast<xmlNs*>(saved);
        xmlFreeNs(madeNs);
        break;
    case Damage::kNamespaceElsewhere: node->ns = static_cast<xmlNs*>(saved); break;
    case Damage::kNamespaceOtherXml: attr->ns = static_cast<xmlNs*>(saved); break;
    case Damage::kIdType:
        compat::setAttrTypeWord(attr, static_cast<unsigned>(reinterpret_cast<uintptr_t>(saved)));
        break;
    case Damage::kIdStray:
        if (madeAttr) {
            xmlRemoveID(node->doc, madeAttr);
            xmlFreeProp(madeAttr);
        }
        break;
    case Damage::kIdOfAttribute: xmlRemoveID(node->doc, attr); break;
    case Damage::kEntity:
        node->children = static_cast<xmlNode*>(saved);
        node->last = static_cast<xmlNode*>(savedToo);
        break;
    case Damage::kOrder:
        node->content = static_cast<xmlChar*>(saved);
        next->content = static_cast<xmlChar*>(savedToo);
        break;
    case Damage::kProxyNode: node->_private = saved; break;
    case Damage::kProxyDocument: proxy->document = static_cast<KruxDocument*>(saved); break;
    case Damage::kXmlPrefix:
    case Damage::kXmlPrefixOther:
        if (madeNs) {
            node->nsDef = madeNs->next;
            xmlFreeNs(madeNs);
        }
        break;
    case Damage::kXmlUsedOtherwise:
        attr->ns = static_cast<xmlNs*>(saved);
        madeNs->prefix = static_cast<xmlChar*>(savedToo);
        break;
    case Damage::kEntityUndeclared: {
        auto* decl = static_cast<xmlEntity*>(saved);
        if (xmlHashAddEntry(entities, decl->name, decl) < 0) {
            // no memory to put it back: the reference may not be read again
            if (gcWasOn) PyGC_Enable();
            Py_FatalError("_kruxaudit.tampered: an entity declaration could not be put back");
        }
        break;
    }
    case Damage::kEntityUnbound:
        node->children = static_cast<xmlNode*>(saved);
        node->last = static_cast<xmlNode*>(savedToo);
        break;
    case Damage::kMarkerParent: attr->parent = static_cast<xmlNode*>(saved); break;
    case Damage::kMarkerDoc: attr->doc = static_cast<xmlDoc*>(saved); break;
    case Damage::kMarkerNamespace:
        attr->ns = static_cast<xmlNs*>(saved);
        xmlFreeNs(madeNs);
        break;
    case Damage::kIdRefStray:
        if (madeAttr) {
            xmlRemoveRef(node->doc, madeAttr);
            xmlFreeProp(madeAttr);
        }
        break;
    case Damage::kNameOfOther:
        if (saved) node->name = static_cast<xmlChar*>(saved);
        break;
    case Damage::kPrefixInDictionary:
        if (saved) node->nsDef->prefix = static_cast<xmlChar*>(saved);
        break;
    case Damage::kTextOfOther:
        if (saved) node->children->content = static_cast<xmlChar*>(saved);
        break;
    }
    if (gcWasOn) PyGC_Enable();
    if (rc == 0) Py_RETURN_NONE;
    if (!PyErr_GivenExceptionMatches(raised.get(), PyExc_AssertionError)) {
        compat::restoreRaised(raised.release());
        return nullptr;
    }
    return raised.release();
}

PyObject* liveDocumentsFunc(PyObject*, PyObject*) {
    if (loadState() < 0) return nullptr;
    return gState.registry->liveDocuments();
}

PyMethodDef methods[] = {
    {"audit", auditFunc, METH_O,
     "audit(obj)\n--\n\nAudits the document of an element, element tree or document: raises AssertionError "
     "naming the first broken rule (its `document` attribute is the document)."},
    {"audit_all", auditAllFunc, METH_VARARGS,
     "audit_all(exclude=None)\n--\n\nAudits every live document but those in exclude; returns how many."},
    {"tampered", tamperedFunc, METH_VARARGS,
     "tampered(kind, element, other=None)\n--\n\nThe AssertionError the audit raises for element's document "
     "while one rule is broken at element (put back before the call returns), or None."},
    {"live_documents", liveDocumentsFunc, METH_NOARGS,
     "live_documents()\n--\n\nA new list of every live document object."},
    {"audit_on_free", auditOnFreeFunc, METH_VARARGS,
     "audit_on_free(on=None)\n--\n\nWhether each document is audited as it is freed (before the call); `on` "
     "turns that on or off."},
    {"freed_reports", freedReportsFunc, METH_NOARGS,
     "freed_reports()\n--\n\nThe reports (str) of the documents found broken as they were freed since the last "
     "call, oldest first."},
    {"audit_rest", auditRestFunc, METH_NOARGS,
     "audit_rest()\n--\n\nRaises AssertionError naming what of krux's state is not at rest: dictionary claims of "
     "this thread, the collector left off, work without the GIL counted, compiled stylesheets marked as running."},
    {"audit_counts", auditCountsFunc, METH_NOARGS,
     "audit_counts()\n--\n\nA dict: documents freed, of which audited as they were freed and audited at rest "
     "before, and the CPU time those audits took; audits at rest; live documents audited at rest; reports lost "
     "as memory ran out."},
    {nullptr, nullptr, 0, nullptr},
};

// Loads what the module reads from krux.arbo and asks the registry to tell it of every document freed.
int moduleExec(PyObject*) noexcept {
    if (loadState() < 0) return -1;
    gFmPassThrough = reinterpret_cast<void (*)(bool) noexcept>(PyCapsule_Import("_kruxtest._fm_pass_through", 0));
    if (!gFmPassThrough) PyErr_Clear();  // (no failing allocator without that module)
    if (!gFreed.reports && !(gFreed.reports = PyList_New(0))) return -1;
    gState.registry->watchFreed(documentFreed);
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(moduleExec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_kruxaudit", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace krux::audit

extern "C" PyMODINIT_FUNC PyInit__kruxaudit(void) { return PyModuleDef_Init(&krux::audit::def); }
