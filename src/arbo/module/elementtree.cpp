// _ElementTree's methods and properties (its class lives in arbo/tree/elementtree.cpp), DocInfo, and the parse
// front ends of the module.
#include "arbo/tree/idrecords.h"
#include "arbo/tree/docguard.h"
#include "core/args.h"
#include "arbo/module/elementtree.h"

#include <libxml/parser.h>
#include <libxml/valid.h>

#include <cstring>
#include <iterator>

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/document.h"
#include "arbo/tree/expand_entities.h"
#include "arbo/tree/cuttrees.h"
#include "arbo/tree/copynode.h"
#include "arbo/validate/dtd.h"
#include "arbo/tree/element.h"
#include "arbo/base/startup.h"
#include "arbo/parse/parser.h"
#include "arbo/parse/saxparser.h"
#include "arbo/tree/proxy.h"
#include "arbo/tree/elementfactory.h"
#include "arbo/tree/elementtree.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/slots.h"
#include "core/treewalk.h"
#include "core/dicthold.h"

namespace krux {

namespace msg {
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kOnlyElements[] = "Only elements can be the root of an ElementTree";
constexpr char kSingleString[] =
    "passing a single string into fromstringlist() is not efficient, use fromstring() instead";
constexpr char kBadCapsule[] =
    "Not a valid capsule. The capsule argument must be a capsule object with name libxml2:xmlDoc";
constexpr char kIllegalDocument[] = "Illegal document provided: expected XML or HTML, found %d";
constexpr char kAdoptTooDeep[] = "Cannot adopt the document: it is nested too deeply to be copied";
constexpr char kNullDocument[] = "Illegal document provided: NULL";
constexpr char kNoRootNode[] = "Could not find root node";
constexpr char kNotInitialised[] = "krux.arbo is not initialised";
constexpr char kInvalidPubid[] = "Invalid character(s) %R in public_id.";
constexpr char kBothQuotes[] = "System URL may not contain both single (') and double quotes (\").";
constexpr char kNotAnElement[] = "expected an element, got %.200s";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
}  // namespace msg

namespace {

// Reinterprets without checking: callers pass only the tree objects whose methods and properties
// are registered in the tables below.
KruxElementTree* asTree(PyObject* op) noexcept { return reinterpret_cast<KruxElementTree*>(op); }

// None is accepted as "use the default"; anything else must pass isParser, otherwise TypeError
// names the argument, the expected class and the actual type, each cut to 200 characters by the
// message format.
int checkParserArg(PyObject* parser) noexcept {
    if (parser != Py_None && !isParser(parser)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "parser", "krux.arbo._BaseParser",
                     Py_TYPE(parser)->tp_name);
        return -1;
    }
    return 0;
}

// ---- _ElementTree -------------------------------------------------------------------------------------

PyObject* treeGetroot(PyObject* op, PyObject*) noexcept { return newRef(asTree(op)->contextNode); }

// Re-roots the tree on an existing element: the tree then holds the element and drops its
// document, so the document is reached through the element from then on.
PyObject* treeSetroot(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* root;
    if (oneArgument("_setroot", "root", args, nargs, kwnames, &root) < 0) return nullptr;
    if (!isElement(root)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "root", "krux.arbo._Element", Py_TYPE(root)->tp_name);
        return nullptr;
    }
    auto* element = reinterpret_cast<KruxElement*>(root);
    if (assertValidNode(element) < 0) return nullptr;
    // The wrapper check passes proxies of other node kinds, so the libxml2 node type is tested: an
    // _Element wrapping a comment or PI is refused.
    if (element->node->type != XML_ELEMENT_NODE) {
        PyErr_SetString(PyExc_TypeError, msg::kOnlyElements);
        return nullptr;
    }
    KruxElementTree* self = asTree(op);
    // The context node is replaced before the document is dropped, so the tree never holds neither
    // while an old reference is released.
    Py_SETREF(self->contextNode, newRef(root));
    Py_SETREF(self->doc, newRef(Py_None));
    Py_RETURN_NONE;
}

// Parses source into this tree, keeping either the root element or, for a rootless document, the
// document itself, and returns what it now holds as root.
PyObject* treeParse(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const kwlist[] = {"source", "parser", "base_url"};
    PyObject* v[3] = {nullptr, Py_None, Py_None};
    if (parseArguments(signature("parse", kwlist, 2, 1), args, nargs, kwnames, v) < 0) return nullptr;
    PyObject *source = v[0], *parser = v[1], *baseUrl = v[2];
    if (checkParserArg(parser) < 0) return nullptr;
    KruxElementTree* self = asTree(op);
    Ref<> doc = steal(parseDocument(source, parser, baseUrl));
    // No document means either a failure or a parser target that produced its own result; the
    // pending target result decides, and a null from it leaves the parse error in place.
    if (!doc) {
        Ref<> result = steal(takeTargetParserResult());
        if (!result) return nullptr;
        // A target may return anything: only None or an element can become the tree's context
        // node, so other results raise TypeError rather than being stored.
        if (result.get() != Py_None && !isElement(result.get())) {
            PyErr_Format(PyExc_TypeError, msg::kNotAnElement, Py_TYPE(result.get())->tp_name);
            return nullptr;
        }
        Py_SETREF(self->contextNode, newRef(result.get()));
        Py_SETREF(self->doc, newRef(Py_None));
        return result.release();
    }
    Ref<> root = steal(documentRoot(doc.get()));
    if (!root) return nullptr;
    // Exactly one of doc and contextNode names the content: with a root element the tree holds the
    // element and doc becomes None; an empty document (root None) is kept as doc so it is not
    // lost.
    Py_SETREF(self->doc, newRef(root.get() == Py_None ? doc.get() : Py_None));
    Py_SETREF(self->contextNode, newRef(root.get()));
    return root.release();
}

// Shallow copy: the new tree refers to the same document and the same root element as this one,
// nothing in libxml2 is copied.
PyObject* treeCopy(PyObject* op, PyObject*) noexcept {
    return newElementTree(asTree(op)->doc, asTree(op)->contextNode, nullptr);
}

// Copies the comments, PIs and DTD nodes around the tree's root into the copy's document.
int copyNonElementSiblings(xmlNode* source, xmlNode* target) noexcept {
    // The copies go into the target node's document, which must already be the copy's own
    // document.
    xmlDoc* sourceDoc = source->doc;
    xmlDoc* targetDoc = target->doc;
    // a copy of n, linked before `before`
    auto place = [&](xmlNode* n, xmlNode* before) noexcept -> int {
        xmlNode* copy;
        // Moving the already made copy, rather than copying again, keeps one internal subset in
        // the target document, the one the copied entity references were made against.
        if (n->type == XML_DTD_NODE && n == reinterpret_cast<xmlNode*>(sourceDoc->intSubset) && targetDoc->intSubset) {
            // the copy of the root made it already, for its entity references: it goes where the original stands
            auto* made = reinterpret_cast<xmlNode*>(targetDoc->intSubset);
            // The subset already stands directly before the insertion point, so no relinking is
            // needed.
            if (made == before) return 0;
            xmlUnlinkNode(made);
            xmlAddPrevSibling(before, made);
            // Reset after linking for the same reason as with a fresh copy: the unlink clears the
            // document's pointer to its subset.
            targetDoc->intSubset = reinterpret_cast<xmlDtd*>(made);
            return 0;
        }
        if (n->type == XML_DTD_NODE) {
            xmlDtd* dtd = copyDtd(reinterpret_cast<xmlDtd*>(n));
            if (!dtd) return -1;
            copy = reinterpret_cast<xmlNode*>(dtd);
            if (reinterpret_cast<xmlDtd*>(n) == sourceDoc->intSubset) {
                xmlAddPrevSibling(before, copy);
                targetDoc->intSubset = dtd;  // after linking: linking unlinks first, which clears the field
                // the copy's references read the trees of the copied declarations (bound below)
                if (!copyEntityTrees(targetDoc, reinterpret_cast<xmlDtd*>(n))) {
                    raiseNoMemory();
                    return -1;
                }
                return 0;
            }
            // Any DTD sibling other than the internal subset is recorded as the copy's external
            // subset before it is linked in like the other nodes.
            targetDoc->extSubset = dtd;
        } else {
            // Comments and PIs are copied into the target document; a failed copy reports
            // MemoryError.
            copy = copyNodeWhole(n, targetDoc, 1);
            if (!copy) {
                raiseNoMemory();
                return -1;
            }
        }
        xmlAddPrevSibling(before, copy);
        return 0;
    };
    xmlNode* start = source;
    // Walks back only over the run of comments, PIs and DTD nodes directly before the root; any
    // other kind of node ends the run.
    while (start->prev && (start->prev->type == XML_PI_NODE || start->prev->type == XML_COMMENT_NODE ||
                           start->prev->type == XML_DTD_NODE))
        start = start->prev;
    // Each copy is inserted just before the target, so order is preserved: comment A, DTD, PI B,
    // root in the source gives A, DTD, B, copied root in the target.
    for (xmlNode* n = start; n != source; n = n->next)
        if (place(n, target) < 0) return -1;
    // while libxslt transforms the document, its internal subset stands apart (only doc->intSubset keeps it)
    auto* subset = reinterpret_cast<xmlNode*>(sourceDoc->intSubset);
    // A subset that is not among the siblings is still copied, placed at the very start of the
    // target document's children.
    if (subsetStandsApart(sourceDoc) && place(subset, targetDoc->children) < 0) return -1;
    xmlNode* last = target;
    // Only comments and PIs are looked for after the root; a DTD after the root is not copied.
    for (xmlNode* n = source->next; n && (n->type == XML_PI_NODE || n->type == XML_COMMENT_NODE); n = n->next) {
        xmlNode* copy = copyNodeWhole(n, targetDoc, 1);
        if (!copy) {
            raiseNoMemory();
            return -1;
        }
        // Chaining after the last inserted copy keeps the trailing nodes in their source order.
        xmlAddNextSibling(last, copy);
        last = copy;
    }
    return 0;
}

// Deep copy with three cases: a tree with a root copies that element and the comments, PIs and DTD
// around it; a rootless tree copies its whole document; an empty tree returns itself.
PyObject* treeDeepcopy(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // Accepted so the signature matches the deepcopy protocol; the copy does not consult it.
    PyObject* memo = nullptr;  // not used
    if (oneArgument("__deepcopy__", "memo", args, nargs, kwnames, &memo) < 0) return nullptr;
    KruxElementTree* self = asTree(op);
    if (self->contextNode != Py_None) {
        // The element's copy is fetched through __copy__ by name, so an override in an element
        // subclass takes part.
        Ref<> copy = steal(PyObject_CallMethod(self->contextNode, "__copy__", nullptr));
        if (!copy) return nullptr;
        if (copy.get() == Py_None) {
            PyErr_SetNone(PyExc_AssertionError);
            return nullptr;
        }
        if (!isElement(copy.get())) {
            PyErr_Format(PyExc_TypeError, msg::kNotAnElement, Py_TYPE(copy.get())->tp_name);
            return nullptr;
        }
        auto* element = reinterpret_cast<KruxElement*>(copy.get());
        if (assertValidNode(element) < 0) return nullptr;
        auto* source = reinterpret_cast<KruxElement*>(self->contextNode);
        if (assertValidNode(source) < 0) return nullptr;
        // Siblings are copied after the element copy exists, since they are placed around its node
        // in its new document.
        if (copyNonElementSiblings(source->node, element->node) < 0) return nullptr;
        // the copy's entity references were made before its DTD: they read through it from now on
        if (bindToOwnDocument(element->document, element->node) < 0) return nullptr;
        return newElementTree(Py_None, copy.get(), nullptr);
    }
    if (self->doc != Py_None) {
        auto* doc = reinterpret_cast<KruxDocument*>(self->doc);
        if (assertValidDoc(doc) < 0) return nullptr;
        // Whole-document copy for a tree that holds only a document, for example one parsed from
        // input without a root element.
        xmlDoc* copy = copyDocWhole(doc->xmlDocument, 1);
        if (!copy) return raiseNoMemory();
        // The entity trees are copied too when an internal subset exists; on failure the half-made
        // copy is freed before MemoryError is raised, so nothing leaks.
        if (doc->xmlDocument->intSubset && !copyEntityTrees(copy, doc->xmlDocument->intSubset)) {
            freeXmlDoc(copy);
            return raiseNoMemory();
        }
        settleIdTable(copy);  // libxml2's copies file IDs as they choose
        Ref<> newDoc = steal(reinterpret_cast<PyObject*>(documentFactory(copy, doc->parser)));
        if (!newDoc) return nullptr;
        return newElementTree(newDoc.get(), Py_None, nullptr);
    }
    // An empty tree (neither root nor document) is returned as itself with a new reference.
    return newRef(op);
}

// Requires a root; DocInfo is looked up on the module at each access, and it is built from the
// document of the root element.
PyObject* treeGetDocinfo(PyObject* op, void*) noexcept {
    KruxElementTree* self = asTree(op);
    if (self->ops->assertHasRoot(self) < 0) return nullptr;
    PyObject* module = arboModule();
    Ref<> cls = module ? steal(PyObject_GetAttrString(module, "DocInfo")) : Ref<>();
    if (!cls) return nullptr;
    Ref<> doc = steal(reinterpret_cast<PyObject*>(documentOrRaise(self->contextNode)));
    if (!doc) return nullptr;
    return PyObject_CallOneArg(cls.get(), doc.get());
}

// The parser comes from the document of the root element if there is one, otherwise from the held
// document; a tree with neither returns None.
PyObject* treeGetParser(PyObject* op, void*) noexcept {
    KruxElementTree* self = asTree(op);
    if (self->contextNode != Py_None) {
        auto* element = reinterpret_cast<KruxElement*>(self->contextNode);
        // The element's document field may be null or None; either gives None rather than a
        // parser.
        if (reinterpret_cast<PyObject*>(element->document) != Py_None && element->document)
            return newRef(element->document->parser);
        Py_RETURN_NONE;
    }
    if (self->doc != Py_None) return newRef(reinterpret_cast<KruxDocument*>(self->doc)->parser);
    Py_RETURN_NONE;
}

// Added to the _ElementTree type at start-up; the fast-call entries are cast to the generic C
// function signature for the table.
PyMethodDef kTreeMethods[] = {
    {"getroot", treeGetroot, METH_NOARGS, "getroot(self)\n\n        Gets the root element for this tree.\n        "},
    {"_setroot", asCFunction(treeSetroot), METH_FASTCALL | METH_KEYWORDS,
     "_setroot(self, root)\n\n        Relocate the ElementTree to a new root node.\n        "},
    {"parse", asCFunction(treeParse), kFastKeywords,
     "parse(self, source, parser=None, *, base_url=None)\n\n"
     "        Updates self with the content of source and returns its root.\n        "},
    {"__copy__", treeCopy, METH_NOARGS, nullptr},
    {"__deepcopy__", asCFunction(treeDeepcopy), kFastKeywords, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kTreeGetset[] = {
    {"docinfo", treeGetDocinfo, nullptr, "Information about the document provided by parser and DTD.", nullptr},
    {"parser", treeGetParser, nullptr, "The parser that was used to parse the document in this ElementTree.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- DocInfo -------------------------------------------------------------------------------------------------

struct KruxDocInfo;
// One overridable step reached through the object's ops pointer: replaceSubsetId creates the
// internal subset through it rather than calling the default directly.
struct DocInfoOps {
    xmlDtd* (*getOrCreateInternalSubset)(KruxDocInfo* self);
};

struct KruxDocInfo {
    PyObject_HEAD
    const DocInfoOps* ops;
    PyObject* doc;  /// strong: _Document
};

KruxDocInfo* asInfo(PyObject* op) noexcept { return reinterpret_cast<KruxDocInfo*>(op); }
xmlDoc* infoDoc(PyObject* op) noexcept { return reinterpret_cast<KruxDocument*>(asInfo(op)->doc)->xmlDocument; }

// Returns the existing internal subset, or creates one named after the root element (no name when
// there is no root); null means libxml2 could not allocate it.
xmlDtd* infoGetOrCreateInternalSubset(KruxDocInfo* self) noexcept {
    xmlDoc* doc = reinterpret_cast<KruxDocument*>(self->doc)->xmlDocument;
    xmlDtd* dtd = xmlGetIntSubset(doc);
    if (dtd) return dtd;
    xmlNode* root = xmlDocGetRootElement(doc);
    return xmlCreateIntSubset(doc, root ? root->name : nullptr, nullptr, nullptr);
}

const DocInfoOps kDocInfoOps = {infoGetOrCreateInternalSubset};

// The document starts as None rather than null so that traversal, clearing and infoCheck meet a
// valid object even if __init__ never runs.
PyObject* infoNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxDocInfo*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &kDocInfoOps;
    self->doc = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

// A DocInfo made with __new__ alone has no document: every member refuses it cleanly.
int infoCheck(PyObject* op) noexcept {
    PyObject* doc = asInfo(op)->doc;
    if (!doc || doc == Py_None || !isDocument(doc)) {
        PyErr_SetString(PyExc_ValueError, "DocInfo is not initialised");
        return -1;
    }
    return assertValidDoc(reinterpret_cast<KruxDocument*>(doc));
}

// (root name, public id, system url) of the document (new reference).
PyObject* infoDoctype(PyObject* op) noexcept {
    auto* doc = reinterpret_cast<KruxDocument*>(asInfo(op)->doc);
    return doc->ops->getdoctype(doc);
}

// Stores the document of the given tree or element, then refuses a doctype that has a public or
// system id but no root name.
int infoInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"tree"};
    PyObject* tree = nullptr;
    if (parseTupleArguments(signature("DocInfo", kwlist, 1, 1), args, kwargs, &tree) < 0) return -1;
    Ref<> doc = steal(reinterpret_cast<PyObject*>(documentOrRaise(tree)));
    if (!doc) return -1;
    // The document is stored before the doctype is read, because infoDoctype reads it from the
    // object; on a later error it stays stored.
    Py_SETREF(asInfo(op)->doc, doc.release());
    Ref<> info = steal(infoDoctype(op));
    if (!info) return -1;
    PyObject* rootName = PyTuple_GET_ITEM(info.get(), 0);
    // Each truth test may fail with -1; all three are taken before any is used.
    int rootTrue = PyObject_IsTrue(rootName);
    int pubTrue = PyObject_IsTrue(PyTuple_GET_ITEM(info.get(), 1));
    int sysTrue = PyObject_IsTrue(PyTuple_GET_ITEM(info.get(), 2));
    if (rootTrue < 0 || pubTrue < 0 || sysTrue < 0) return -1;
    // For example an empty root name with public id "P" raises ValueError, while all three empty
    // is accepted.
    if (!rootTrue && (pubTrue || sysTrue)) {
        PyErr_SetString(PyExc_ValueError, msg::kNoRootNode);
        return -1;
    }
    return 0;
}

int infoTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asInfo(op)->doc);
    return 0;
}

int infoClear(PyObject* op) noexcept {
    Py_CLEAR(asInfo(op)->doc);
    return 0;
}

// Index 0, 1 or 2 of the (root name, public id, system url) tuple; the tuple access has no bounds
// check, so only these indexes may be passed.
PyObject* infoDoctypeItem(PyObject* op, Py_ssize_t index) noexcept {
    if (infoCheck(op) < 0) return nullptr;
    Ref<> info = steal(infoDoctype(op));
    if (!info) return nullptr;
    return newRef(PyTuple_GET_ITEM(info.get(), index));
}

PyObject* infoGetRootName(PyObject* op, void*) noexcept { return infoDoctypeItem(op, 0); }
PyObject* infoGetPublicId(PyObject* op, void*) noexcept { return infoDoctypeItem(op, 1); }
PyObject* infoGetSystemUrl(PyObject* op, void*) noexcept { return infoDoctypeItem(op, 2); }

// Index 0 is the XML version and 1 the encoding, as the two getters below pass them; the tuple
// access is unchecked.
PyObject* infoXmlinfoItem(PyObject* op, Py_ssize_t index) noexcept {
    if (infoCheck(op) < 0) return nullptr;
    auto* doc = reinterpret_cast<KruxDocument*>(asInfo(op)->doc);
    Ref<> info = steal(doc->ops->getxmlinfo(doc));
    if (!info) return nullptr;
    return newRef(PyTuple_GET_ITEM(info.get(), index));
}

PyObject* infoGetXmlVersion(PyObject* op, void*) noexcept { return infoXmlinfoItem(op, 0); }
PyObject* infoGetEncoding(PyObject* op, void*) noexcept { return infoXmlinfoItem(op, 1); }

PyObject* infoGetStandalone(PyObject* op, void*) noexcept {
    if (infoCheck(op) < 0) return nullptr;
    // libxml2 stores -1 when the flag is unknown: that maps to None, 1 maps to True and any other
    // value, such as 0, to False.
    int standalone = infoDoc(op)->standalone;
    if (standalone == -1) Py_RETURN_NONE;
    return PyBool_FromLong(standalone == 1);
}

PyObject* infoGetUrl(PyObject* op, void*) noexcept {
    if (infoCheck(op) < 0) return nullptr;
    const xmlChar* url = infoDoc(op)->URL;
    if (!url) Py_RETURN_NONE;
    // The stored URL bytes are decoded as a filename with their measured length.
    return decodeFilenameWithLength(url, static_cast<Py_ssize_t>(xmlStrlen(url)));
}

// Deleting raises; a value that encodes to None clears the URL, any other value replaces it with a
// fresh copy of its encoded bytes.
int infoSetUrl(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    if (infoCheck(op) < 0) return -1;
    Ref<> encoded = steal(encodeFilename(value));
    if (!encoded) return -1;
    xmlChar* copy = nullptr;
    if (encoded.get() != Py_None) {
        // Copied before the guard is entered, so a failed allocation leaves the document
        // untouched.
        copy = xmlStrdup(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(encoded.get())));
        if (!copy) {
            raiseNoMemory();
            return -1;
        }
    }
    // the value's conversion (__fspath__) ran first
    DocumentEdit editing;
    // If the document cannot be entered for editing, the prepared copy is freed so it does not
    // leak.
    if (editing.enter(reinterpret_cast<KruxDocument*>(asInfo(op)->doc)) < 0) {
        xmlFree(copy);
        return -1;
    }
    xmlDoc* doc = infoDoc(op);
    // The old URL belongs to the document and is freed before the new copy takes its place.
    if (doc->URL) xmlFree(const_cast<xmlChar*>(doc->URL));
    doc->URL = copy;
    return 0;
}

// Stores copy (owned, may be null) in a field of the internal subset, made on demand, freeing what was
// there; -1 with MemoryError (copy freed).
int replaceSubsetId(PyObject* op, xmlChar* copy, const xmlChar* xmlDtd::*field) noexcept {
    // the value was checked and converted before: no user code runs under the guard
    DocumentEdit editing;
    if (editing.enter(reinterpret_cast<KruxDocument*>(asInfo(op)->doc)) < 0) {
        xmlFree(copy);
        return -1;
    }
    // Through the ops table: setting either id, even to None, creates an internal subset when the
    // document has none.
    xmlDtd* dtd = asInfo(op)->ops->getOrCreateInternalSubset(asInfo(op));
    if (!dtd) {
        xmlFree(copy);
        raiseNoMemory();
        return -1;
    }
    // The old string is owned by the subset and freed here; copy may be null, which clears the
    // field.
    if (dtd->*field) xmlFree(const_cast<xmlChar*>(dtd->*field));
    dtd->*field = copy;
    return 0;
}

// None clears the public id; a string is first searched for invalid characters and its first
// offending run is quoted in the ValueError.
int infoSetPublicId(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    if (infoCheck(op) < 0) return -1;
    xmlChar* copy = nullptr;
    if (value != Py_None) {
        // The search callable is null if the module has not set it up, which is reported as not
        // initialised.
        PyObject* search = invalidPubidChars();
        if (!search) {
            PyErr_SetString(PyExc_RuntimeError, msg::kNotInitialised);
            return -1;
        }
        Ref<> match = steal(PyObject_CallOneArg(search, value));
        if (!match) return -1;
        if (match.get() != Py_None) {
            // group(0) is the whole matched run, for example the run of invalid characters found
            // first.
            Ref<> run = steal(PyObject_CallMethod(match.get(), "group", "i", 0));
            if (!run) return -1;
            PyErr_Format(PyExc_ValueError, msg::kInvalidPubid, run.get());
            return -1;
        }
        Ref<> bytes = steal(utf8(value));
        if (!bytes) return -1;
        copy = xmlStrdup(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get())));
        if (!copy) {
            raiseNoMemory();
            return -1;
        }
    }
    return replaceSubsetId(op, copy, &xmlDtd::ExternalID);
}

// None clears the system id; a string containing both quote kinds is refused, because a DOCTYPE
// literal is enclosed in one kind and could not hold the other.
int infoSetSystemUrl(PyObject* op, PyObject* value, void*) noexcept {
    if (!value) return raiseDeleteNotImplemented();
    if (infoCheck(op) < 0) return -1;
    xmlChar* copy = nullptr;
    if (value != Py_None) {
        Ref<> bytes = steal(utf8(value));
        if (!bytes) return -1;
        const char* text = PyBytes_AS_STRING(bytes.get());
        // For example a'b passes (it is later written in double quotes) while a'b"c raises
        // ValueError.
        if (std::strchr(text, '\'') && std::strchr(text, '"')) {
            PyErr_SetString(PyExc_ValueError, msg::kBothQuotes);
            return -1;
        }
        copy = xmlStrdup(reinterpret_cast<const xmlChar*>(text));
        if (!copy) {
            raiseNoMemory();
            return -1;
        }
    }
    return replaceSubsetId(op, copy, &xmlDtd::SystemID);
}

// The root element's qualified name, the name a DOCTYPE gives it; localName (new reference) without a prefix.
PyObject* rootQualifiedName(xmlDoc* doc, PyObject* localName) noexcept {
    xmlNode* root = xmlDocGetRootElement(doc);
    if (!root || !root->ns || !root->ns->prefix) return newRef(localName);
    return PyUnicode_FromFormat("%s:%s", reinterpret_cast<const char*>(root->ns->prefix),
                                reinterpret_cast<const char*>(root->name));
}

// Builds the DOCTYPE text from the root's qualified name and the ids, for example <!DOCTYPE x:doc
// PUBLIC "P" "s.dtd"> with both ids present.
PyObject* infoGetDoctype(PyObject* op, void*) noexcept {
    if (infoCheck(op) < 0) return nullptr;
    Ref<> info = steal(infoDoctype(op));
    if (!info) return nullptr;
    Ref<> qualifiedName = steal(rootQualifiedName(infoDoc(op), PyTuple_GET_ITEM(info.get(), 0)));
    if (!qualifiedName) return nullptr;
    PyObject* rootName = qualifiedName.get();
    PyObject* publicId = PyTuple_GET_ITEM(info.get(), 1);
    PyObject* systemUrl = PyTuple_GET_ITEM(info.get(), 2);
    int hasSystem = PyObject_IsTrue(systemUrl);
    int hasPublic = publicId != Py_None;  // an empty public id is kept, as the serialiser keeps it
    if (hasSystem < 0 || hasPublic < 0) return nullptr;
    Ref<> quoted;
    // The system literal is single-quoted only when it contains a double quote: a"b becomes 'a"b',
    // plain s.dtd becomes "s.dtd".
    if (hasSystem) {
        Ref<> dq = steal(PyUnicode_FromString("\""));
        if (!dq) return nullptr;
        int hasDq = PySequence_Contains(systemUrl, dq.get());
        if (hasDq < 0) return nullptr;
        // %S inserts str() of the system url; the quoted result is then inserted with %U, which
        // expects a str.
        quoted = steal(PyUnicode_FromFormat(hasDq ? "'%S'" : "\"%S\"", systemUrl));
        if (!quoted) return nullptr;
    }
    if (hasPublic) {
        if (hasSystem)
            return PyUnicode_FromFormat("<!DOCTYPE %S PUBLIC \"%S\" %U>", rootName, publicId, quoted.get());
        // XML has no public id without a system literal (HTML has): an empty one keeps the text parseable
        if (infoDoc(op)->type != XML_HTML_DOCUMENT_NODE)
            return PyUnicode_FromFormat("<!DOCTYPE %S PUBLIC \"%S\" \"\">", rootName, publicId);
        return PyUnicode_FromFormat("<!DOCTYPE %S PUBLIC \"%S\">", rootName, publicId);
    }
    if (hasSystem) return PyUnicode_FromFormat("<!DOCTYPE %S SYSTEM %U>", rootName, quoted.get());
    // With no ids, an internal subset still gives a bare <!DOCTYPE name>; a document without one
    // gives the empty string.
    if (xmlGetIntSubset(infoDoc(op))) return PyUnicode_FromFormat("<!DOCTYPE %S>", rootName);
    return PyUnicode_FromString("");
}

PyObject* infoGetInternalDtd(PyObject* op, void*) noexcept {
    if (infoCheck(op) < 0) return nullptr;
    return dtdFactory(infoDoc(op)->intSubset);
}

PyObject* infoGetExternalDtd(PyObject* op, void*) noexcept {
    if (infoCheck(op) < 0) return nullptr;
    return dtdFactory(infoDoc(op)->extSubset);
}

// Removes the internal subset: references that read through it are expanded first, then it is
// unlinked and retired, and finally the tree and every cut-off subtree are rebound to their
// document.
PyObject* infoClearMethod(PyObject* op, PyObject*) noexcept {
    if (infoCheck(op) < 0) return nullptr;
    auto* document = reinterpret_cast<KruxDocument*>(asInfo(op)->doc);
    DeferredRefs deferred;  // dropped after the guard is given back
    DocumentEdit editing;
    if (editing.enter(document) < 0) return nullptr;
    xmlDoc* doc = document->xmlDocument;
    xmlDtd* dtd = xmlGetIntSubset(doc);
    // A document without an internal subset is left unchanged and None is returned.
    if (!dtd) Py_RETURN_NONE;
    // The document is written without its DOCTYPE from now on, and so without the declarations its kept entity
    // references read through: those become what they read as, in the tree and in the subtrees cut out of it,
    // which every reader then reads alike. (The subset stays with the document: a reference a proxy holds, cut
    // out as it gives way, points into it until it is bound below.)
    if (expandDeclaredReferences(document, deferred) < 0) return nullptr;
    // Unlinked before its IDs are forgotten and it is retired, so no walk of the document still
    // reaches it.
    xmlUnlinkNode(reinterpret_cast<xmlNode*>(dtd));
    forgetIdsBelow(reinterpret_cast<xmlNode*>(dtd));  // the elements of its entities' text
    retireInternalSubset(document, dtd);
    // (references whose text no parse read are left, and those at a detached tree's top level: they point at
    // what the document still declares)
    if (bindToOwnDocument(document, reinterpret_cast<xmlNode*>(doc)) < 0) return nullptr;
    // Collects the first node of each sibling list cut out of the document; every element-like
    // node in each list is rebound like the main tree.
    GrowableArray<xmlNode*> firsts;
    // Failing to gather the lists is reported as MemoryError, after the subset is already gone.
    if (!cutTreesOf(doc, firsts)) return raiseNoMemory();
    for (xmlNode* first : firsts)
        for (xmlNode* s = first; s; s = s->next)
            if (isElementLike(s) && bindToOwnDocument(document, s) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef kInfoMethods[] = {
    {"clear", infoClearMethod, METH_NOARGS, "clear($self)\n--\n\n        Removes DOCTYPE and internal subset from the document."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kInfoGetset[] = {
    {"root_name", infoGetRootName, nullptr, "Returns the name of the root node as defined by the DOCTYPE.", nullptr},
    {"public_id", infoGetPublicId, infoSetPublicId, "Public ID of the DOCTYPE.\n\n        Mutable.  May be set "
                                                     "to a valid string or None.  If a DTD does not\n        exist, "
                                                     "setting this variable (even to None) will create one.\n        ",
     nullptr},
    {"system_url", infoGetSystemUrl, infoSetSystemUrl, "System ID of the DOCTYPE.\n\n        Mutable.  May be set "
                                                        "to a valid string or None.  If a DTD does not\n        exist, "
                                                        "setting this variable (even to None) will create one.\n        ",
     nullptr},
    {"xml_version", infoGetXmlVersion, nullptr, "Returns the XML version as declared by the document.", nullptr},
    {"encoding", infoGetEncoding, nullptr, "Returns the encoding name as declared by the document.", nullptr},
    {"standalone", infoGetStandalone, nullptr,
     "Returns the standalone flag as declared by the document.  The possible\n        values are True "
     "(``standalone='yes'``), False\n        (``standalone='no'`` or flag not provided in the declaration),\n"
     "        and None (unknown or no declaration found).  Note that a normal truth\n        test on this value "
     "will always tell if the ``standalone`` flag was set\n        to ``'yes'`` or not.\n        ",
     nullptr},
    {"URL", infoGetUrl, infoSetUrl, "The source URL of the document (or None if unknown).", nullptr},
    {"doctype", infoGetDoctype, nullptr, "Returns a DOCTYPE declaration string for the document.", nullptr},
    {"internalDTD", infoGetInternalDtd, nullptr, "Returns a DTD validator based on the internal subset of the document.",
     nullptr},
    {"externalDTD", infoGetExternalDtd, nullptr, "Returns a DTD validator based on the external subset of the document.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Subclassable and garbage collected; deallocation runs infoClear, so the document reference is
// released there as in tp_clear.
PyTypeObject DocInfoType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.DocInfo",
    .tp_basicsize = sizeof(KruxDocInfo),
    .tp_dealloc = gcDealloc<infoClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Document information provided by parser and DTD.",
    .tp_traverse = infoTraverse,
    .tp_clear = infoClear,
    .tp_methods = kInfoMethods,
    .tp_getset = kInfoGetset,
    .tp_init = infoInit,
    .tp_new = infoNew,
};

// ---- module functions ------------------------------------------------------------------------------------

// Parses text from memory with a chosen parser; returns the root, None, or a target's result.
PyObject* parseToRoot(PyObject* text, PyObject* parser, PyObject* baseUrl) noexcept {
    // A null document means failure or a parser target; the target's pending result, or null with
    // the error, is returned instead of a root.
    Ref<> doc = steal(parseMemoryDocument(text, baseUrl, parser));
    if (!doc) return takeTargetParserResult();
    return documentRoot(doc.get());
}

bool parseTextArgs(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** text,
                   PyObject** parser, PyObject** baseUrl) noexcept {
    static const char* const kwlist[] = {"text", "parser", "base_url"};
    PyObject* v[3] = {nullptr, Py_None, Py_None};
    if (parseArguments(signature(name, kwlist, 2, 1), args, nargs, kwnames, v) < 0) return false;
    *text = v[0];
    *parser = v[1];
    *baseUrl = v[2];
    // Fails on an argument error or on a parser argument that is neither None nor a parser.
    return checkParserArg(*parser) == 0;
}

// XML() and HTML(): the thread's default parser unless it is of the wrong kind.
PyObject* parseWithKind(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyTypeObject* kind, PyObject* fallback) noexcept {
    PyObject *text, *parser, *baseUrl;
    if (!parseTextArgs(name, args, nargs, kwnames, &text, &parser, &baseUrl)) return nullptr;
    // An explicit parser is used as given, even if it is not of the requested kind.
    Ref<> chosen = borrow(parser);
    if (parser == Py_None) {
        chosen = steal(getDefaultParser());
        if (!chosen) return nullptr;
        // With no parser argument, the thread's default parser is used only if it has the
        // requested type: HTML() while that default is an XML parser parses with the module's
        // default HTML parser instead.
        if (!PyObject_TypeCheck(chosen.get(), kind)) chosen = borrow(fallback);
    }
    return parseToRoot(text, chosen.get(), baseUrl);
}

PyObject* xmlFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return parseWithKind("XML", args, nargs, kwnames, &KruxXMLParserType, defaultXmlParser());
}

PyObject* htmlFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return parseWithKind("HTML", args, nargs, kwnames, &KruxHTMLParserType, defaultHtmlParser());
}

PyObject* fromstringFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject *text, *parser, *baseUrl;
    if (!parseTextArgs("fromstring", args, nargs, kwnames, &text, &parser, &baseUrl)) return nullptr;
    // Unlike XML() and HTML(), None is passed through, so the memory parse chooses the parser
    // itself.
    return parseToRoot(text, parser, baseUrl);
}

// Feeds each item of strings to the chosen parser's feed method, then returns whatever its close
// method returns.
PyObject* fromstringlistFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const kwlist[] = {"strings", "parser"};
    PyObject* v[2] = {nullptr, Py_None};
    if (parseArguments(signature("fromstringlist", kwlist, 2, 1), args, nargs, kwnames, v) < 0) return nullptr;
    PyObject *strings = v[0], *parser = v[1];
    if (checkParserArg(parser) < 0) return nullptr;
    // A single str or bytes is refused, though it is iterable, rather than fed one character or
    // byte at a time.
    if (PyUnicode_Check(strings) || PyBytes_Check(strings)) {
        PyErr_SetString(PyExc_ValueError, msg::kSingleString);
        return nullptr;
    }
    Ref<> chosen = parser == Py_None ? steal(getDefaultParser()) : borrow(parser);
    if (!chosen) return nullptr;
    Ref<> feed = steal(PyObject_GetAttrString(chosen.get(), "feed"));
    if (!feed) return nullptr;
    // The thread's default parser belongs to nobody in particular: a half-fed document must not stay
    // open in it, or the next caller's data would continue it.
    auto abandon = [&]() -> PyObject* {
        // Only the shared default parser is reset, and only a feed parser with a feed in progress;
        // an explicitly passed parser keeps its state.
        if (parser == Py_None && PyObject_TypeCheck(chosen.get(), &KruxFeedParserType)) {
            auto* feeder = reinterpret_cast<KruxFeedParser*>(chosen.get());
            if (feeder->feedRunning || feeder->startCount) {
                SavedError saved;
                // The close result is discarded and any error it raises is cleared, so the feed
                // failure stays the one reported.
                Ref<> ignored = steal(reinterpret_cast<const FeedParserOps*>(feeder->base.ops)->close(feeder));
                PyErr_Clear();
            }
        }
        return nullptr;
    };
    Ref<> iter = steal(PyObject_GetIter(strings));
    if (!iter) return nullptr;
    // PyIter_Next returns null both at the end and on error; the check after the loop tells the
    // two apart.
    while (Ref<> item = steal(PyIter_Next(iter.get()))) {
        Ref<> r = steal(PyObject_CallOneArg(feed.get(), item.get()));
        if (!r) return abandon();
    }
    if (PyErr_Occurred()) return abandon();
    // (also where the close could not even be called: its lookup failed)
    Ref<> closed = steal(PyObject_CallMethod(chosen.get(), "close", nullptr));
    return closed ? closed.release() : abandon();
}

// Wraps the parsed document in a new tree; when a parser target produced its own result, that
// result is returned instead of a tree.
PyObject* parseFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const kwlist[] = {"source", "parser", "base_url"};
    PyObject* v[3] = {nullptr, Py_None, Py_None};
    if (parseArguments(signature("parse", kwlist, 2, 1), args, nargs, kwnames, v) < 0) return nullptr;
    PyObject *source = v[0], *parser = v[1], *baseUrl = v[2];
    if (checkParserArg(parser) < 0) return nullptr;
    Ref<> doc = steal(parseDocument(source, parser, baseUrl));
    if (!doc) return takeTargetParserResult();
    return newElementTree(doc.get(), Py_None, nullptr);
}

// Accepts only a capsule named libxml2:xmlDoc holding an XML or HTML document, and takes ownership
// of the document only when the capsule's context names xmlFreeDoc as its destructor.
PyObject* adoptExternalDocumentFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) noexcept {
    static const char* const kwlist[] = {"capsule", "parser"};
    PyObject* v[2] = {nullptr, Py_None};
    if (parseArguments(signature("adopt_external_document", kwlist, 2, 1), args, nargs, kwnames, v) < 0) return nullptr;
    PyObject *capsule = v[0], *parser = v[1];
    if (checkParserArg(parser) < 0) return nullptr;
    if (!PyCapsule_IsValid(capsule, "libxml2:xmlDoc")) {
        PyErr_SetString(PyExc_TypeError, msg::kBadCapsule);
        return nullptr;
    }
    auto* doc = static_cast<xmlDoc*>(PyCapsule_GetPointer(capsule, "libxml2:xmlDoc"));
    if (!doc) return nullptr;
    if (doc->type != XML_DOCUMENT_NODE && doc->type != XML_HTML_DOCUMENT_NODE) {
        PyErr_Format(PyExc_ValueError, msg::kIllegalDocument, static_cast<int>(doc->type));
        return nullptr;
    }
    int owned = 0;
    const char* context = static_cast<const char*>(PyCapsule_GetContext(capsule));
    // GetContext returns null for both "no context" and an error; only a pending error makes it a
    // failure.
    if (!context && PyErr_Occurred()) return nullptr;
    if (context && std::strcmp(context, "destructor:xmlFreeDoc") == 0) {
        // Removing the capsule's destructor and name hands the document over, so the capsule will
        // neither free it nor give it out again.
        if (PyCapsule_SetDestructor(capsule, nullptr) == 0) {
            if (PyCapsule_SetName(capsule, nullptr) != 0) {
                // The destructor is already gone, so if renaming fails nothing else would free the
                // document: it is freed here.
                freeXmlDoc(doc);
                return nullptr;
            }
            owned = 1;
        } else {
            // When the destructor cannot be removed, the document stays the capsule's and is
            // copied rather than adopted.
            PyErr_Clear();
        }
    }
    return adoptExternalDocument(doc, parser, owned);
}

// The __new__ behind the ElementTree class.
PyObject* elementTreeNewFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    // All three arguments are passed positionally by the ElementTree class body; None stands for
    // each argument that is absent.
    static const char* const names[] = {"element", "file", "parser"};
    PyObject* v[3] = {};
    if (parseArguments(signature("_elementTreeNew", names, 3, 3, 3), args, nargs, nullptr, v) < 0) return nullptr;
    PyObject *element = v[0], *file = v[1], *parser = v[2];
    if (element != Py_None && !isElement(element)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "element", "krux.arbo._Element", Py_TYPE(element)->tp_name);
        return nullptr;
    }
    if (checkParserArg(parser) < 0) return nullptr;
    Ref<> doc;
    // An element brings its own document; otherwise a file is parsed, and with neither a new empty
    // XML document is made.
    if (element != Py_None) {
        doc = steal(reinterpret_cast<PyObject*>(documentOrRaise(element)));
    } else if (file != Py_None) {
        doc = steal(parseDocument(file, parser, Py_None));
        // A parser target's result, or null with the parse error, is returned instead of a tree.
        if (!doc) return takeTargetParserResult();
    } else {
        xmlDoc* c = newXMLDoc();
        if (!c) return nullptr;
        doc = steal(reinterpret_cast<PyObject*>(documentFactory(c, parser)));
    }
    if (!doc) return nullptr;
    return newElementTree(doc.get(), element, nullptr);
}

PyMethodDef kParseFunctions[] = {
    {"HTML", asCFunction(htmlFunction), kFastKeywords,
     "HTML(text, parser=None, *, base_url=None)\n--\n\n    Parses an HTML document from a string constant.  Returns the root "
     "node (or the\n    result returned by a parser target).\n"},
    {"XML", asCFunction(xmlFunction), kFastKeywords,
     "XML(text, parser=None, *, base_url=None)\n--\n\n    Parses an XML document or fragment from a string constant.\n"
     "    Returns the root node (or the result returned by a parser target).\n"},
    {"fromstring", asCFunction(fromstringFunction),
     kFastKeywords,
     "fromstring(text, parser=None, *, base_url=None)\n--\n\n    Parses an XML document or fragment from a string.  "
     "Returns the\n    root node (or the result returned by a parser target).\n"},
    {"fromstringlist", asCFunction(fromstringlistFunction),
     kFastKeywords,
     "fromstringlist(strings, parser=None)\n--\n\n    Parses an XML document from a sequence of strings.  Returns the\n"
     "    root node (or the result returned by a parser target).\n"},
    {"parse", asCFunction(parseFunction), kFastKeywords,
     "parse(source, parser=None, *, base_url=None)\n--\n\n    Return an ElementTree object loaded with source elements.  "
     "If no parser\n    is provided as second argument, the default parser is used.\n"},
    {"adopt_external_document", asCFunction(adoptExternalDocumentFunction),
     kFastKeywords,
     "adopt_external_document(capsule, parser=None)\n--\n\n    Unpack a libxml2 document pointer from a PyCapsule and "
     "wrap it in an\n    ElementTree object.\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Exposed only to the class body run in initElementTreeClass, never as a module attribute.
PyMethodDef kElementTreeNewDef = {"_elementTreeNew",
                                  asCFunction(elementTreeNewFunction),
                                  METH_FASTCALL, nullptr};

}  // namespace

// ---- services and start-up ---------------------------------------------------------------------------------

PyObject* adoptExternalDocument(xmlDoc* doc, PyObject* parser, int isOwned) noexcept {
    if (!doc) {
        PyErr_SetString(PyExc_ValueError, msg::kNullDocument);
        return nullptr;
    }
    if (parser != Py_None && !isParser(parser)) {
        // Freed before raising because an owned document was handed over and the caller no longer
        // frees it.
        if (isOwned) freeXmlDoc(doc);  // the document was handed over: refused, it must not leak
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(parser)->tp_name, "krux.arbo._BaseParser");
        return nullptr;
    }
    if (doc->type != XML_DOCUMENT_NODE && doc->type != XML_HTML_DOCUMENT_NODE) {
        // The type is read before the free, since the message needs it and the document is gone
        // afterwards.
        int type = static_cast<int>(doc->type);
        if (isOwned) freeXmlDoc(doc);
        PyErr_Format(PyExc_ValueError, msg::kIllegalDocument, type);
        return nullptr;
    }
    xmlDoc* used = doc;
    if (isOwned) {
        // Back-pointers may belong to the other code's own wrappers: forget them.
        walkSubtree<kWalkAllNodes>(reinterpret_cast<xmlNode*>(doc), [](xmlNode* node) {
            node->_private = nullptr;
            if (node->type == XML_ELEMENT_NODE)
                for (xmlAttr* a = node->properties; a; a = a->next) a->_private = nullptr;
        });
    } else {
        // libxml2's copy recurses once per level
        if (checkNestingDepth(reinterpret_cast<xmlNode*>(doc), PyExc_ValueError, msg::kAdoptTooDeep, kCopyWalkCost) < 0)
            return nullptr;
        used = copyDocWhole(doc, 1);
        if (!used) return raiseNoMemory();
    }
    // IDREF records served the final check of the other code's parse or validation, which is over; libxml2 drops
    // none as it frees their attributes
    dropIdRefRecords(used);
    // filed as other code chose, or by libxml2's copy: under the keys readers look for, pointing into the tree
    settleIdTable(used);
    // A null parser is treated as None.
    Ref<> document = steal(reinterpret_cast<PyObject*>(documentFactory(used, parser ? parser : Py_None)));
    if (!document) return nullptr;
    return newElementTree(document.get(), Py_None, nullptr);
}

// The base type is readied first, then gains its methods and properties, and DocInfo is readied
// last; the first failure stops the sequence.
int readyElementTreeTypes(PyObject* module) noexcept {
    if (readyElementTreeType(module) < 0 || addTypeMethods(&KruxElementTreeType, kTreeMethods) < 0 ||
        addTypeGetset(&KruxElementTreeType, kTreeGetset) < 0)
        return -1;
    return readyType(module, &DocInfoType, &kDocInfoOps, true);
}

// Runs the element_tree_class body with _elementTreeNew and _ElementTree as its globals and
// publishes the ElementTree class it defines.
int initElementTreeClass(PyObject* module) noexcept {
    Ref<> maker = steal(PyCFunction_NewEx(&kElementTreeNewDef, nullptr, nullptr));
    if (!maker) return -1;
    Ref<> globals = steal(Py_BuildValue("{sOsO}", "_elementTreeNew", maker.get(), "_ElementTree",
                                        reinterpret_cast<PyObject*>(&KruxElementTreeType)));
    if (!globals) return -1;
    Ref<> ns = steal(runBody("element_tree_class", globals.get()));
    if (!ns) return -1;
    Ref<> cls = steal(bodyName(ns.get(), "ElementTree"));
    return cls ? PyModule_AddObjectRef(module, "ElementTree", cls.get()) : -1;
}

namespace {

// Publishes kParseFunctions[first, last) as module functions.
int addParseFunctions(PyObject* module, size_t first, size_t last) noexcept {
    Ref<> moduleName = steal(PyUnicode_FromString("krux.arbo"));
    if (!moduleName) return -1;
    for (size_t i = first; i < last; ++i) {
        Ref<> func = steal(PyCFunction_NewEx(&kParseFunctions[i], nullptr, moduleName.get()));
        if (!func || PyModule_AddObjectRef(module, kParseFunctions[i].ml_name, func.get()) < 0) return -1;
    }
    return 0;
}

// Splits kParseFunctions: entries 0 to 3 parse strings, entries 4 and 5 parse files and adopt
// documents; reordering the table shifts this split.
constexpr size_t kStringParsers = 4;  // HTML, XML, fromstring, fromstringlist; then parse, adopt_external_document

}  // namespace

int initParseFunctions(PyObject* module) noexcept { return addParseFunctions(module, 0, kStringParsers); }

// The table holds six entries before its sentinel, so this publishes indexes 4 and 5.
int initParseFileFunctions(PyObject* module) noexcept {
    return addParseFunctions(module, kStringParsers, std::size(kParseFunctions) - 1);
}

}  // namespace krux
