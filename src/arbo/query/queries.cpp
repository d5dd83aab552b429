// The query methods of _Element and _ElementTree. The find family's path language lives in
// krux._trovil, which walks the tree through the element's public methods; here only the arguments are
// prepared: a QName path becomes its text, and HTML documents get their prefixed names looked up
// unsplit. xpath hands over to a new evaluator per call, cssselect to krux.cssselect; the trees' getpath
// and gettrovil compute the paths that locate an element.
#include "arbo/query/queries.h"

#include <libxml/tree.h>

#include <cstring>

#include "arbo/tree/docguard.h"
#include "arbo/tree/treehelpers.h"
#include "core/args.h"
#include "arbo/base/arbo_names.h"
#include "krux/arbo.h"
#include "arbo/base/startup.h"
#include "arbo/tree/movenode.h"
#include "arbo/tree/proxy.h"
#include "arbo/tree/qname.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "arbo/query/xpath.h"

namespace krux {

namespace msg {
// Filled with the parameter name, the expected type's name and the received type's name; each
// %.200s cuts its text at 200 characters, so a very long type name cannot make the message huge.
constexpr char kWrongArgType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
// Two spellings of the same message: gettrovil raises this one when the tree has no root element
// or the element belongs to another document, while getpath uses the dotted one throughout, and
// gettrovil uses it when its upward walk never meets the root.
constexpr char kNotInTree[] = "Element is not in this tree";
constexpr char kNotInTreeDot[] = "Element is not in this tree.";
constexpr char kNotAnElement[] = "input is not an Element";
// The %s takes the reference's node name, or an empty text when the node has none.
constexpr char kEntityHasNoPath[] = "reference &%s; has no path: XPath does not see the references a tree keeps";
constexpr char kMarkerHasNoPath[] =
    "an XInclude marker has no path: XPath does not see the markers XInclude leaves in place of its include "
    "elements";
// The %R takes the repr of the rewritten path, for example './a/b' for a search given as '/a/b'.
constexpr char kAbsolutePathWarning[] =
    "This search incorrectly ignores the root element, and will be fixed in a future version.  If you rely "
    "on the current behaviour, change it to %R";
}  // namespace msg

namespace {

// Process-wide state of the query methods, filled lazily by the first query that needs each entry.
struct QueriesState {
    PyObject* trovilModule = nullptr;    // strong: krux._trovil, looked up at the first query
    PyObject* withPrefixesKw = nullptr;  // strong, kept for the process: ("with_prefixes",), the keyword names
                                         // of every call into it
} queriesState;

// Returns a borrowed reference to the cached module. On an import or caching failure it returns
// nullptr with the exception set and leaves the cache empty, so the next query tries the import
// again.
PyObject* trovilModule() noexcept {
    if (!queriesState.trovilModule) {
        PyObject* module = PyImport_ImportModule("krux._trovil");
        if (!module || keepGlobal(&queriesState.trovilModule, module) < 0) return nullptr;
    }
    return queriesState.trovilModule;
}

// Element side: path, [default,] namespaces -> _trovil.<fname>(self, path, [default,] namespaces,
// with_prefixes=not html).
PyObject* elementQuery(const char* fname, PyObject* name, bool withDefault, PyObject* self,
                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // Parameter names per variant. The findtext family adds 'default' in the middle, so namespaces
    // is the last name in both lists.
    static const char* const kNames[] = {"path", "namespaces"};
    static const char* const kNamesDefault[] = {"path", "default", "namespaces"};
    // Zeroed so that an optional argument the caller left out stays nullptr and is replaced by
    // None below.
    PyObject* a[3] = {};
    Signature sig = withDefault ? signature(fname, kNamesDefault, 3, 1) : signature(fname, kNames, 2, 1);
    if (parseArguments(sig, args, nargs, kwnames, a) < 0) return nullptr;
    PyObject* path = a[0];
    // A QName path is handed over as its text. Every other object, str, bytes or anything else,
    // reaches _trovil unchanged, and _trovil decides whether it accepts it.
    if (isQName(path)) path = reinterpret_cast<KruxQName*>(path)->text;
    // the document's flags are read with the GIL held: after another thread's change of it without the GIL (an
    // XInclude, which notes what it brought in among them) has ended
    auto* element = reinterpret_cast<KruxElement*>(self);
    if (KruxDocument* document = guardedDocument(element); document && awaitSharedRead(document) < 0) return nullptr;
    xmlNode* node = element->node;
    // A node without a document counts as not HTML. For an HTML document with_prefixes becomes
    // False, so _trovil looks up prefixed names unsplit.
    bool html = node && node->doc && (node->doc->properties & XML_DOC_HTML);
    PyObject* module = trovilModule();
    if (!module) return nullptr;
    // the function is looked up on the module at every call: replacing it there takes effect
    Ref<> func = Ref<>::steal(PyObject_GetAttr(module, name));
    if (!func) return nullptr;
    // Slot 0 stays free for PY_VECTORCALL_ARGUMENTS_OFFSET. The positional arguments follow it:
    // self, path, default for the findtext family, and namespaces. After them comes the single
    // keyword value. Six slots hold the longest case: offset, four positionals and one keyword.
    PyObject* callArgs[6] = {nullptr, self, path};
    size_t count = 3;
    if (withDefault) callArgs[count++] = a[1] ? a[1] : Py_None;
    // a[sig.count - 1] is the last parameter, namespaces, at index 1 or 2 depending on the
    // variant.
    callArgs[count++] = a[sig.count - 1] ? a[sig.count - 1] : Py_None;
    // Written without advancing count because it is the keyword value, not a positional. For find,
    // count is 4, so callArgs[1..3] = self, path, namespaces are passed as 3 positionals and
    // callArgs[4] is with_prefixes. For findtext, count is 5, giving 4 positionals and the keyword
    // at callArgs[5].
    callArgs[count] = html ? Py_False : Py_True;
    PyObject*& keywords = queriesState.withPrefixesKw;
    // Built once and reused for every later call. If building fails, the query raises and the next
    // call tries again, since the slot is still null.
    if (!keywords && !(keywords = Py_BuildValue("(s)", "with_prefixes"))) return nullptr;
    // The offset flag lets the callee borrow callArgs[0], so the positional count is count - 1.
    return PyObject_Vectorcall(func.get(), callArgs + 1, (count - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords);
}

// The four element queries differ only in the _trovil function they call, passed as its name for
// the error messages and as a cached name object for the attribute lookup, and in whether a
// default parameter exists.
PyObject* elementFind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return elementQuery("find", arboNames.find, false, self, args, nargs, kwnames);
}
PyObject* elementFindtext(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return elementQuery("findtext", arboNames.findtext, true, self, args, nargs, kwnames);
}
PyObject* elementFindall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return elementQuery("findall", arboNames.findall, false, self, args, nargs, kwnames);
}
PyObject* elementIterfind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return elementQuery("iterfind", arboNames.iterfind, false, self, args, nargs, kwnames);
}

// Tree side: the root check, the rewrite of an absolute text path with its warning, then the root's
// method of the same name with the arguments by position.
PyObject* treeQuery(const char* fname, bool withDefault, PyObject* self, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"path", "namespaces"};
    static const char* const kNamesDefault[] = {"path", "default", "namespaces"};
    PyObject* a[3] = {};
    Signature sig = withDefault ? signature(fname, kNamesDefault, 3, 1) : signature(fname, kNames, 2, 1);
    if (parseArguments(sig, args, nargs, kwnames, a) < 0) return nullptr;
    auto* tree = reinterpret_cast<KruxElementTree*>(self);
    // Raises when the tree holds no root. Nothing is parsed into the root's call before this check
    // passes.
    if (tree->ops->assertHasRoot(tree) < 0) return nullptr;
    // getroot is reached through attribute lookup, so an override in a subclass of the tree
    // decides which root receives the query.
    Ref<> root = Ref<>::steal(PyObject_CallMethod(self, "getroot", nullptr));
    if (!root) return nullptr;
    Ref<> path = Ref<>::borrow(a[0]);
    // Only a str whose first character is '/' is rewritten: '/a/b' becomes './a/b', and a
    // FutureWarning quotes the new form. Bytes, QName and empty paths pass through untouched.
    if (PyUnicode_Check(a[0]) && PyUnicode_GET_LENGTH(a[0]) > 0 && PyUnicode_READ_CHAR(a[0], 0) == '/') {
        path = Ref<>::steal(PyUnicode_FromFormat(".%U", a[0]));
        if (!path) return nullptr;
        Ref<> warn = Ref<>::steal(importFrom("warnings", "warn"));
        if (!warn) return nullptr;
        Ref<> text = Ref<>::steal(PyUnicode_FromFormat(msg::kAbsolutePathWarning, path.get()));
        if (!text) return nullptr;
        // If the warning filters turn FutureWarning into an error, warn raises, the query returns
        // nullptr and the root's method is never called.
        Ref<> r = Ref<>::steal(
            PyObject_CallFunction(warn.get(), "OOi", text.get(), PyExc_FutureWarning, 1));
        if (!r) return nullptr;
    }
    // Looked up by the same name on the root, so the root's own argument handling and any override
    // of it applies.
    Ref<> method = Ref<>::steal(PyObject_GetAttrString(root.get(), fname));
    if (!method) return nullptr;
    // Unlike the element side, every argument is passed by position and no keywords are given.
    // find passes 2 positionals (path, namespaces) and findtext passes 3 (path, default,
    // namespaces).
    PyObject* callArgs[4] = {nullptr, path.get()};
    size_t count = 2;
    if (withDefault) callArgs[count++] = a[1] ? a[1] : Py_None;
    callArgs[count++] = a[sig.count - 1] ? a[sig.count - 1] : Py_None;
    return PyObject_Vectorcall(method.get(), callArgs + 1, (count - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* treeFind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return treeQuery("find", false, self, args, nargs, kwnames);
}
PyObject* treeFindtext(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return treeQuery("findtext", true, self, args, nargs, kwnames);
}
PyObject* treeFindall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return treeQuery("findall", false, self, args, nargs, kwnames);
}
PyObject* treeIterfind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return treeQuery("iterfind", false, self, args, nargs, kwnames);
}

// Tables installed onto the element and tree types by addFindMethods. Each docstring's first line
// is the signature text Python shows for the method.
PyMethodDef elementFindMethods[] = {
    {"find", asCFunction(elementFind), kFastKeywords,
     "find($self, path, namespaces=None)\n--\n\nThe first element the path selects, or None."},
    {"findtext", asCFunction(elementFindtext), kFastKeywords,
     "findtext($self, path, default=None, namespaces=None)\n--\n\nThe text of the first element the path selects, or default."},
    {"findall", asCFunction(elementFindall), kFastKeywords,
     "findall($self, path, namespaces=None)\n--\n\nA list of the elements the path selects."},
    {"iterfind", asCFunction(elementIterfind), kFastKeywords,
     "iterfind($self, path, namespaces=None)\n--\n\nAn iterator over the elements the path selects."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef treeFindMethods[] = {
    {"find", asCFunction(treeFind), kFastKeywords,
     "find($self, path, namespaces=None)\n--\n\nThe first element the path selects, or None."},
    {"findtext", asCFunction(treeFindtext), kFastKeywords,
     "findtext($self, path, default=None, namespaces=None)\n--\n\nThe text of the first element the path selects, or default."},
    {"findall", asCFunction(treeFindall), kFastKeywords,
     "findall($self, path, namespaces=None)\n--\n\nA list of the elements the path selects."},
    {"iterfind", asCFunction(treeIterfind), kFastKeywords,
     "iterfind($self, path, namespaces=None)\n--\n\nAn iterator over the elements the path selects."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- xpath and cssselect -----------------------------------------------------------------------------

// (_path, *, namespaces=None, extensions=None, smart_strings=True, **_variables) of both xpath methods.
struct XPathArgs {
    // Defaults of the keyword-only parameters: namespaces and extensions None, smart_strings True.
    // _path has no default and is always filled by a successful parse.
    PyObject* a[4] = {nullptr, Py_None, Py_None, Py_True};
    Ref<> variables;  // the further keywords, or empty
    // Returns a negative value with an exception set on failure. Keywords beyond the four named
    // ones are collected into variables, which elementXPath and treeXPath receive as the XPath
    // variables.
    int parse(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        static const char* const names[] = {"_path", "namespaces", "extensions", "smart_strings"};
        return parseArguments(signature(fname, names, 1, 1), args, nargs, kwnames, a, &variables);
    }
};

PyObject* elementXPathMeth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    XPathArgs x;
    if (x.parse("xpath", args, nargs, kwnames) < 0) return nullptr;
    return elementXPath(self, x.a[0], x.a[1], x.a[2], x.a[3], x.variables.get());
}

PyObject* treeXPathMeth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    XPathArgs x;
    if (x.parse("xpath", args, nargs, kwnames) < 0) return nullptr;
    // Only the tree form checks for a root before evaluation. The element form goes straight to
    // elementXPath.
    auto* tree = reinterpret_cast<KruxElementTree*>(self);
    if (tree->ops->assertHasRoot(tree) < 0) return nullptr;
    return treeXPath(self, x.a[0], x.a[1], x.a[2], x.a[3], x.variables.get());
}

// Builds CSSSelector(expr, translator=translator) from krux.cssselect at every call and applies it
// to the element; the selector's call result is returned as it is.
PyObject* elementCssselect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"expr", "translator"};
    PyObject* a[2] = {nullptr, nullptr};
    if (parseArguments(signature("cssselect", names, 1, 1), args, nargs, kwnames, a) < 0) return nullptr;
    // When no translator is given, the text 'xml' is passed as the translator.
    Ref<> translator = a[1] ? Ref<>::borrow(a[1]) : Ref<>::steal(PyUnicode_FromString("xml"));
    if (!translator) return nullptr;
    Ref<> selectorClass = Ref<>::steal(importFrom("krux.cssselect", "CSSSelector"));
    if (!selectorClass) return nullptr;
    // This keyword-name tuple is created per call, unlike with_prefixes, which is kept for the
    // process.
    Ref<> kw = Ref<>::steal(Py_BuildValue("(s)", "translator"));
    if (!kw) return nullptr;
    // One positional (expr) followed by the translator as the value of the keyword.
    PyObject* callArgs[3] = {nullptr, a[0], translator.get()};
    Ref<> selector = Ref<>::steal(
        PyObject_Vectorcall(selectorClass.get(), callArgs + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.get()));
    if (!selector) return nullptr;
    return PyObject_CallOneArg(selector.get(), self);
}

// ---- paths of an element in a tree ---------------------------------------------------------------------

KruxElement* elementArgument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* fname) noexcept {
    // Parses the single required 'element' argument of getpath and gettrovil. It rejects
    // non-elements with TypeError and elements failing assertValidNode with its exception, and
    // returns a borrowed pointer otherwise.
    static const char* const names[] = {"element"};
    PyObject* a[1] = {nullptr};
    if (parseArguments(signature(fname, names, 1, 1), args, nargs, kwnames, a) < 0) return nullptr;
    if (!isElement(a[0])) {
        PyErr_Format(PyExc_TypeError, msg::kWrongArgType, "element", KruxElementType.tp_name, Py_TYPE(a[0])->tp_name);
        return nullptr;
    }
    auto* element = reinterpret_cast<KruxElement*>(a[0]);
    return assertValidNode(element) < 0 ? nullptr : element;
}

// The tree's root element: its context element, else its document's root element; nullptr with
// ValueError(notInTree) when it has neither.
Ref<> treeRoot(PyObject* self, const char* notInTree) noexcept {
    auto* tree = reinterpret_cast<KruxElementTree*>(self);
    Ref<> root;
    // An explicitly set context element takes precedence over the document's root. A None or
    // missing context falls back to the document.
    if (tree->contextNode && tree->contextNode != Py_None) {
        root = Ref<>::borrow(tree->contextNode);
    } else if (tree->doc && isDocument(tree->doc)) {
        auto* doc = reinterpret_cast<KruxDocument*>(tree->doc);
        // Returning the still-empty root propagates assertValidDoc's exception instead of raising
        // ValueError below.
        if (assertValidDoc(doc) < 0) return root;
        root = Ref<>::steal(doc->ops->getroot(doc));
        if (!root) return root;
    }
    // Covers a tree with neither source, a getroot result of None, and a context object that is
    // not an element.
    if (!root || !isElement(root.get())) {
        PyErr_SetString(PyExc_ValueError, notInTree);
        return Ref<>();
    }
    if (assertValidNode(reinterpret_cast<KruxElement*>(root.get())) < 0) return Ref<>();
    return root;
}

// The path of node in the tree whose root is root (a node of base): libxml2's path of node in the document,
// where for a node below root, root's own step is written as that of a root element (its name without a
// position), as if root were the root element of a document of its own. Root itself and nodes outside its
// subtree keep their paths in the document. Read in place, the tree unchanged; nullptr when memory ran out.
xmlChar* pathInTree(xmlDoc* base, xmlNode* root, xmlNode* node) noexcept {
    // On success the caller owns the returned text and frees it with xmlFree.
    xmlChar* path = xmlGetNodePath(node);
    // The document path is returned unchanged when libxml2 produced no path, when node is root,
    // when needsWrapperDoc is false for base and root, and when node lies outside root's subtree.
    if (!path || node == root || !needsWrapperDoc(base, root, true) || !isAncestorOrSelf(root, node)) return path;
    xmlChar* rootPath = xmlGetNodePath(root);
    if (!rootPath) {
        xmlFree(path);
        return nullptr;
    }
    // then path begins with rootPath, whose last step is root's: "name" or "name[position]"
    const char* steps = reinterpret_cast<const char*>(rootPath);
    size_t rootLength = std::strlen(steps);
    xmlChar* result = path;
    // If rootPath is not a prefix of path, result is still path and is returned as libxml2 made
    // it.
    if (xmlStrncmp(path, rootPath, static_cast<int>(rootLength)) == 0) {
        const char* step = std::strrchr(steps, '/');
        // A rootPath without '/' is itself the single step.
        step = step ? step + 1 : steps;
        // "/" + root's name + the rest (joined here: xmlStrncatNew gives its first text alone where it cannot)
        size_t name = std::strcspn(step, "[");
        size_t rest = std::strlen(reinterpret_cast<const char*>(path + rootLength));
        // One byte for the leading '/', the name, the rest, and one for the terminator, which the
        // rest + 1 copy brings along. Example: path '/doc/a[2]/b[1]' with rootPath '/doc/a[2]'
        // gives step 'a[2]', name length 1 and rest '/b[1]', so the result is '/a/b[1]'. If
        // allocation fails, result is null and the caller reports MemoryError.
        result = static_cast<xmlChar*>(xmlMallocAtomic(1 + name + rest + 1));
        if (result) {
            result[0] = '/';
            std::memcpy(result + 1, step, name);
            std::memcpy(result + 1 + name, path + rootLength, rest + 1);
        }
        xmlFree(path);
    }
    xmlFree(rootPath);
    return result;
}

// Raises ValueError unless root and element share one document. An element of that document
// outside the root's subtree still gets its document path.
PyObject* treeGetpath(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    KruxElement* element = elementArgument(args, nargs, kwnames, "getpath");
    if (!element) return nullptr;
    Ref<> rootRef = treeRoot(self, msg::kNotInTreeDot);
    if (!rootRef) return nullptr;
    auto* root = reinterpret_cast<KruxElement*>(rootRef.get());
    KruxDocument* doc = root->document;
    if (assertValidDoc(doc) < 0) return nullptr;
    if (element->document != doc) {
        PyErr_SetString(PyExc_ValueError, msg::kNotInTreeDot);
        return nullptr;
    }
    // (nodes no path can find, for which libxml2 makes none)
    xmlNode* node = element->node;
    // Entity references and XInclude markers are refused up front with their own messages, since
    // they are nodes no path can find.
    if (node->type == XML_ENTITY_REF_NODE)
        return PyErr_Format(PyExc_ValueError, msg::kEntityHasNoPath, node->name ? node->name : BAD_CAST "");
    if (node->type == XML_XINCLUDE_START || node->type == XML_XINCLUDE_END) {
        PyErr_SetString(PyExc_ValueError, msg::kMarkerHasNoPath);
        return nullptr;
    }
    xmlChar* path = pathInTree(doc->xmlDocument, root->node, node);
    // A null path from pathInTree only arises from failed allocation, so MemoryError is raised.
    if (!path) return raiseNoMemory();
    PyObject* text = funicode(path);
    xmlFree(path);
    return text;
}

// Element with the same local name and namespace URI as node.
bool sameTag(const xmlNode* a, const xmlNode* node) noexcept {
    // Tags match by local name and namespace URI, not by prefix. Two prefixes bound to one URI
    // count as the same tag, and pointer equality also covers both nodes having no namespace.
    if (a->type != XML_ELEMENT_NODE || !xmlStrEqual(a->name, node->name)) return false;
    const xmlChar* ha = a->ns ? a->ns->href : nullptr;
    const xmlChar* hb = node->ns ? node->ns->href : nullptr;
    return ha == hb || (ha && hb && xmlStrEqual(ha, hb));
}

PyObject* treeGettrovil(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    KruxElement* element = elementArgument(args, nargs, kwnames, "gettrovil");
    if (!element) return nullptr;
    // Only element nodes qualify. Comments, processing instructions and other node kinds raise
    // ValueError before the root is looked up.
    if (element->node->type != XML_ELEMENT_NODE) {
        PyErr_SetString(PyExc_ValueError, msg::kNotAnElement);
        return nullptr;
    }
    Ref<> rootRef = treeRoot(self, msg::kNotInTree);
    if (!rootRef) return nullptr;
    auto* root = reinterpret_cast<KruxElement*>(rootRef.get());
    if (element->document != root->document) {
        PyErr_SetString(PyExc_ValueError, msg::kNotInTree);
        return nullptr;
    }
    Ref<> steps = Ref<>::steal(PyList_New(0));
    if (!steps) return nullptr;
    // loop invariant: node lies on the path from element up to (excluding) the root
    for (xmlNode* node = element->node; node != root->node; node = node->parent) {
        // Each step starts as the node's namespaced name, built from its namespace URI (or none)
        // and its local name.
        Ref<> step = Ref<>::steal(namespacedNameFromNsName(node->ns ? node->ns->href : nullptr, node->name));
        if (!step) return nullptr;
        // The index counts only same-tag siblings. Among three 'b' siblings the first is 'b[1]',
        // the second 'b[2]' (one before, plus one) and the third 'b[3]'. A 'b' with no same-tag
        // sibling at all gets no index.
        long before = 0;
        for (xmlNode* s = node->prev; s; s = s->prev) before += sameTag(s, node);
        bool after = false;
        // The loop stops at the first later match, since only whether one exists matters for
        // writing '[1]'.
        for (xmlNode* s = node->next; s && !after; s = s->next) after = sameTag(s, node);
        if (before > 0) step = Ref<>::steal(PyUnicode_FromFormat("%U[%ld]", step.get(), before + 1));
        else if (after) step = Ref<>::steal(PyUnicode_FromFormat("%U[1]", step.get()));
        if (!step || PyList_Append(steps.get(), step.get()) < 0) return nullptr;
        // Reaching a parent that is missing or not an element means the walk left the tree without
        // meeting the root, so the element is not below it. The check also keeps the next
        // iteration from following a null parent.
        if (!node->parent || node->parent->type != XML_ELEMENT_NODE) {
            PyErr_SetString(PyExc_ValueError, msg::kNotInTreeDot);
            return nullptr;
        }
    }
    // The element is the root itself, so the path is '.'.
    if (PyList_GET_SIZE(steps.get()) == 0) return PyUnicode_FromString(".");
    // Steps were collected from the element upward. Reversing them gives root-relative order, for
    // example [b[2], a] becomes 'a/b[2]'.
    if (PyList_Reverse(steps.get()) < 0) return nullptr;
    Ref<> slash = Ref<>::steal(PyUnicode_FromString("/"));
    return slash ? PyUnicode_Join(slash.get(), steps.get()) : nullptr;
}

// ---- iteration of a tree: handed to its root ----------------------------------------------------------

PyObject* treeIterate(const char* fname, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    static const char* const names[] = {"tag"};
    PyObject* tag = Py_None;
    // Accepts 'tag' plus further positional arguments, which are read straight from args below as
    // additional tags.
    if (parseArguments(signature(fname, names, 1, 0, 0, true), args, nargs, kwnames, &tag) < 0) return nullptr;
    Ref<> root = Ref<>::steal(PyObject_CallMethod(self, "getroot", nullptr));
    if (!root) return nullptr;
    // A tree without a root yields an empty iterator, the module's shared one when available,
    // otherwise an iterator over a new empty tuple.
    if (root.get() == Py_None) {
        PyObject* empty = moduleEmptyIterator();
        if (empty) return newRef(empty);
        Ref<> none = Ref<>::steal(PyTuple_New(0));
        return none ? PyObject_GetIter(none.get()) : nullptr;
    }
    Py_ssize_t further = nargs > 1 ? nargs - 1 : 0;
    // The further tags come first and tag is appended last when it is not None. For example
    // iter('a', 'b', 'c') passes ('b', 'c', 'a') to the root, and iter(None, 'b') passes ('b',).
    Ref<> tags = Ref<>::steal(PyTuple_New(further + (tag != Py_None)));
    if (!tags) return nullptr;
    for (Py_ssize_t i = 0; i < further; ++i) PyTuple_SET_ITEM(tags.get(), i, newRef(args[i + 1]));
    if (tag != Py_None) PyTuple_SET_ITEM(tags.get(), further, newRef(tag));
    Ref<> method = Ref<>::steal(PyObject_GetAttrString(root.get(), fname));
    if (!method) return nullptr;
    // Called by position on the root's same-named method, so the root's own tag handling decides
    // the result.
    return PyObject_Call(method.get(), tags.get(), nullptr);
}

PyObject* treeIter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return treeIterate("iter", self, args, nargs, kwnames);
}
PyObject* treeGetiterator(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return treeIterate("getiterator", self, args, nargs, kwnames);
}

// Installed by addQueryMethods. The docstrings declare translator keyword-only, while the parser
// above also accepts it by position.
PyMethodDef elementQueryMethods[] = {
    {"xpath", asCFunction(elementXPathMeth), kFastKeywords,
     "xpath($self, _path, *, namespaces=None, extensions=None, smart_strings=True, **_variables)\n--\n\n"
     "Evaluate an xpath expression using the element as context node."},
    {"cssselect", asCFunction(elementCssselect), kFastKeywords,
     "cssselect($self, expr, *, translator='xml')\n--\n\n"
     "Run the CSS expression on this element and its children, returning a list of the results."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef treeQueryMethods[] = {
    {"xpath", asCFunction(treeXPathMeth), kFastKeywords,
     "xpath($self, _path, *, namespaces=None, extensions=None, smart_strings=True, **_variables)\n--\n\n"
     "XPath evaluate in context of document."},
    {"getpath", asCFunction(treeGetpath), kFastKeywords,
     "getpath($self, element)\n--\n\nReturns a structural, absolute XPath expression to find the element."},
    {"gettrovil", asCFunction(treeGettrovil), kFastKeywords,
     "gettrovil($self, element)\n--\n\n"
     "Returns a structural path, relative to the root, that find() accepts to find the element again."},
    {"iter", asCFunction(treeIter), kFastKeywords,
     "iter($self, tag=None, *tags)\n--\n\nCreates an iterator for the root element."},
    {"getiterator", asCFunction(treeGetiterator), kFastKeywords,
     "getiterator($self, tag=None, *tags)\n--\n\nCreates an iterator for the root element."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the element table first and stops with -1 if that fails, leaving the tree type without its
// find methods.
int addFindMethods(PyObject*) noexcept {
    if (addTypeMethods(&KruxElementType, elementFindMethods) < 0) return -1;
    return addTypeMethods(&KruxElementTreeType, treeFindMethods);
}

// Like addFindMethods, but for xpath, cssselect, getpath, gettrovil and the iteration methods.
int addQueryMethods(PyObject*) noexcept {
    if (addTypeMethods(&KruxElementType, elementQueryMethods) < 0) return -1;
    return addTypeMethods(&KruxElementTreeType, treeQueryMethods);
}

}  // namespace krux
