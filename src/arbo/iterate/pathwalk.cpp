// The native walk of the find family's common paths (see pathwalk.h): the steps run as a chain of pull
// stages over libxml2 nodes, each stage doing what the element method its selector calls would do, and
// only the nodes that leave the last stage get a proxy. The text predicates compare what itertext()
// would join with the wanted text piece by piece on the nodes' UTF-8, without building either string.
//
// Why nothing can change under the walk: it runs with the GIL held and calls no Python code. Proxies are
// made only with the default lookup in force (the built-in classes, no user code), and the collector is
// paused meanwhile, since an allocation that started a collection could run finalizers.
#include "arbo/iterate/pathwalk.h"

#include <libxml/tree.h>
#include <libxml/dict.h>

#include <cstring>

#include "arbo/tree/treehelpers.h"
#include "arbo/iterate/iterators.h"
#include "arbo/iterate/iterwalk.h"
#include "arbo/tree/docguard.h"
#include "arbo/base/startup.h"
#include "arbo/tree/nodeproxies.h"
#include "arbo/tree/proxy.h"
#include "core/compat_libxml.h"
#include "core/dicthold.h"
#include "core/compat_python.h"
#include "core/growable.h"
#include "core/nomemory.h"
#include "core/ref.h"

namespace krux {

namespace {

// ---- tags and keys ---------------------------------------------------------------------------------

// The bytes objects that a walk's tags and keys point into: strong references, dropped with the walk.
// Every step keeps two at most, so pushes stay in place and cannot fail.
using Keep = RefArray<PyObject, 2 * kPathWalkMaxSteps>;

// One text tag as the element methods' tag matcher reads it, resolved in the walked document's dictionary.
struct TagTest {
    bool anyElement;            // "*" or "{*}*": every element
    bool anyName;               // "*" as the local name
    bool anyNamespace;          // "*" as the namespace
    const xmlChar* name;        // interned in the dictionary (owned by the document), or NULL
    const xmlChar* text;        // the tag's own text where it is compared by text (compat::comparedByText), or NULL
    const char* href;           // the namespace, "" for none (unless anyNamespace); kept by Keep or static
};

// Outcome of preparing a step: ready, declined (the selector callables decide), or an exception.
enum class Prepared { kReady, kDeclined, kError };

// Any exception of the preparation means that the element methods may behave in a way this walk does
// not copy (a tag they refuse, say): the selector callables run instead and meet it themselves.
Prepared declineOnError() noexcept {
    PyErr_Clear();
    return Prepared::kDeclined;
}

// Sets the test's name from name / length (text the walk keeps) as the matcher resolves it: no node of the
// document carries a name its dictionary lacks, and a name holding ':' is compared by text.
void resolveName(TagTest& test, xmlDict* dict, const char* name, Py_ssize_t length) noexcept {
    if (compat::comparedByText(name, static_cast<size_t>(length))) {
        test.text = reinterpret_cast<const xmlChar*>(name);
        return;
    }
    if (!dict || length > INT32_MAX) return;
    test.name = xmlDictExists(dict, reinterpret_cast<const xmlChar*>(name), static_cast<int>(length));
}

Prepared resolveTag(TagTest& test, PyObject* tag, xmlDict* dict, Keep& keep) noexcept {
    test = {false, false, false, nullptr, nullptr, ""};
    if (!tag || !PyUnicode_CheckExact(tag)) return Prepared::kDeclined;
    Py_ssize_t length = PyUnicode_GET_LENGTH(tag);
    if (PyUnicode_IS_COMPACT_ASCII(tag)) {
        const char* text = static_cast<const char*>(PyUnicode_DATA(tag));
        if ((length == 1 && text[0] == '*') || (length == 4 && std::memcmp(text, "{*}*", 4) == 0)) {
            test.anyElement = true;
            return Prepared::kReady;
        }
        if (length > 0 && text[0] != '{') {
            // a name without namespace, the common case: read as splitNsTag would, without copies (the step
            // keeps the tag)
            resolveName(test, dict, text, length);
            return Prepared::kReady;
        }
    }
    PyObject *rawNs, *rawName;
    if (splitNsTag(tag, &rawNs, &rawName) < 0) return declineOnError();
    (void)keep.push(steal(rawNs));
    (void)keep.push(steal(rawName));
    const char* text = PyBytes_AS_STRING(rawName);
    if (std::strcmp(text, "*") == 0)
        test.anyName = true;
    else
        resolveName(test, dict, text, PyBytes_GET_SIZE(rawName));
    if (rawNs == Py_None)
        test.href = "";
    else if (std::strcmp(PyBytes_AS_STRING(rawNs), "*") == 0)
        test.anyNamespace = true;
    else
        test.href = PyBytes_AS_STRING(rawNs);
    return Prepared::kReady;
}

bool namespacePasses(const TagTest& test, const xmlNode* node) noexcept {
    if (test.anyNamespace) return true;
    const char* uri = node->ns ? reinterpret_cast<const char*>(node->ns->href) : nullptr;
    if (!*test.href) return !uri || !*uri;
    return uri && std::strcmp(test.href, uri) == 0;
}

// Runs for every node a walk passes: the test of a named tag, the common one, decides on the name first.
// A name that is neither "*" nor in the dictionary (nor compared by text) matches nothing.
inline bool tagMatches(const TagTest& test, const xmlNode* node) noexcept {
    if (node->type != XML_ELEMENT_NODE) return false;
    if (test.name) return node->name == test.name && namespacePasses(test, node);
    if (test.text) return xmlStrEqual(node->name, test.text) && namespacePasses(test, node);
    if (test.anyElement) return true;
    return test.anyName && namespacePasses(test, node);
}

// ---- stages ------------------------------------------------------------------------------------------

// Every field is set by prepareStage.
struct Stage {
    PathStepKind kind;
    TagTest tag;               // child, descendant, child presence, child text
    const xmlChar* attrName;   // attribute steps: the key's own text, or kept by Keep
    const xmlChar* attrHref;   // kept by Keep, or NULL
    const char* value;         // attribute value, child or own text: the UTF-8 text of the compared str
    Py_ssize_t valueLength;
    Py_ssize_t index;          // position
    bool indexValid;
    xmlNode* input;            // child, descendant: the element being expanded
    xmlNode* cursor;           // the node produced from it last
};

Prepared prepareStage(Stage& stage, const PathStep& step, xmlDict* dict, Keep& keep) noexcept {
    stage = {step.kind, {}, nullptr, nullptr, nullptr, 0, 0, true, nullptr, nullptr};
    switch (step.kind) {
    case PathStepKind::kChild:
    case PathStepKind::kDescendant:
    case PathStepKind::kChildPresent:
        return resolveTag(stage.tag, step.tag, dict, keep);
    case PathStepKind::kSelf:
    case PathStepKind::kParent:
        return Prepared::kReady;
    case PathStepKind::kChildText:
    case PathStepKind::kSelfText:
        // the compared str as UTF-8: a str that has none (a lone surrogate) is left to the selectors
        if (!step.value || !PyUnicode_CheckExact(step.value)) return Prepared::kDeclined;
        if (!(stage.value = PyUnicode_AsUTF8AndSize(step.value, &stage.valueLength))) return declineOnError();
        if (step.kind == PathStepKind::kSelfText) return Prepared::kReady;
        return resolveTag(stage.tag, step.tag, dict, keep);
    case PathStepKind::kAttrValue:
        if (!step.value || !PyUnicode_CheckExact(step.value)) return Prepared::kDeclined;
        if (!(stage.value = PyUnicode_AsUTF8AndSize(step.value, &stage.valueLength))) return declineOnError();
        [[fallthrough]];
    case PathStepKind::kAttrPresent: {
        // the key as elem.get(key) reads it
        if (!step.tag || !PyUnicode_CheckExact(step.tag)) return Prepared::kDeclined;
        if ((stage.attrName = plainAsciiName(step.tag))) return Prepared::kReady;
        PyObject *rawNs, *rawName;
        if (splitNsTag(step.tag, &rawNs, &rawName) < 0) return declineOnError();
        (void)keep.push(steal(rawNs));
        (void)keep.push(steal(rawName));
        if (rawNs != Py_None) stage.attrHref = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(rawNs));
        stage.attrName = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(rawName));
        return Prepared::kReady;
    }
    case PathStepKind::kPosition:
        stage.index = step.index;
        stage.indexValid = step.indexValid != 0;
        return Prepared::kReady;
    }
    return Prepared::kDeclined;
}

// A node whose element methods are _Element's own: an element with no proxy yet (the default lookup
// would make a plain one) or with a plain one. Other classes may override what a step calls.
bool isPlainElement(const xmlNode* node) noexcept {
    if (node->type != XML_ELEMENT_NODE) return false;
    auto* proxy = static_cast<const PyObject*>(node->_private);
    return !proxy || Py_IS_TYPE(proxy, &KruxElementType);
}

// ---- joined text ---------------------------------------------------------------------------------------

// Compares a text handed over in pieces with the UTF-8 of the wanted str, piece by piece, without joining
// them; after the first difference the pieces are no longer read.
class TextComparison {
public:
    TextComparison(const char* wanted, Py_ssize_t length) noexcept
        : wanted_(wanted), left_(static_cast<size_t>(length)) {}
    bool equal() const noexcept { return !differs_ && left_ == 0; }

    void feed(const xmlChar* piece) noexcept {
        if (differs_ || !piece) return;
        // a piece longer than what is left differs: its length is never counted past that
        size_t length = strnlen(reinterpret_cast<const char*>(piece), left_ + 1);
        if (length > left_ || std::memcmp(piece, wanted_, length) != 0) {
            differs_ = true;
            return;
        }
        wanted_ += length;
        left_ -= length;
    }

    /// The text run from first on, as elem.text and elem.tail read it: text and CDATA nodes up to the
    /// first other node, XInclude markers passed over.
    void feedRun(xmlNode* first) noexcept {
        while (first && isXIncludeMarker(first)) first = first->next;
        if (!first || !isTextNode(first)) return;
        for (xmlNode* n = first; n && !differs_ && (isTextNode(n) || isXIncludeMarker(n)); n = n->next)
            if (isTextNode(n)) feed(n->content);
    }

private:
    const char* wanted_;
    size_t left_;
    bool differs_ = false;
};

// A node whose text and tail read as joinedTextEquals reads them: no proxy (the default lookup would give
// a built-in class), or a proxy of exactly the plain class of its kind. Other classes, built-in ones
// included, may define text otherwise.
bool readsTextAsBuiltin(const xmlNode* node) noexcept {
    auto* proxy = static_cast<const PyObject*>(node->_private);
    if (!proxy) return true;
    switch (node->type) {
    case XML_ELEMENT_NODE: return Py_IS_TYPE(proxy, &KruxElementType);
    case XML_COMMENT_NODE: return Py_IS_TYPE(proxy, &KruxCommentType);
    case XML_PI_NODE: return Py_IS_TYPE(proxy, &KruxProcessingInstructionType);
    case XML_ENTITY_REF_NODE: return Py_IS_TYPE(proxy, &KruxEntityType);
    default: return false;
    }
}

// Whether "".join(top.itertext()) equals the compared text, read from the nodes: what itertext joins is
// the events of iterwalk(top, events=("start", "comment", "pi", "end")) turned into text, that is the text
// of top and of every element and entity reference below it at their start, and the tail of every node
// below top at its end (a comment's or PI's only event). The walk is iterative: any depth works. 1 equal,
// 0 not, -2 declined: a node below top has a proxy of a class that may read its text otherwise. Every
// node is looked at even after a difference, as itertext reads them all.
int joinedTextEquals(const Stage& stage, xmlNode* top) noexcept {
    // its own loop, not the core walk: each node whose subtree is done feeds its tail on the way up
    TextComparison text(stage.value, stage.valueLength);
    text.feedRun(top->children);
    xmlNode* node = elementLikeFrom(firstChildNode(top));
    while (node) {
        if (!readsTextAsBuiltin(node)) return -2;
        if (node->type == XML_ELEMENT_NODE) {
            text.feedRun(node->children);
            if (xmlNode* child = elementLikeFrom(node->children)) {
                node = child;
                continue;
            }
        } else if (node->type == XML_ENTITY_REF_NODE) {
            // an entity reference's text is "&name;"
            text.feed(reinterpret_cast<const xmlChar*>("&"));
            text.feed(node->name);
            text.feed(reinterpret_cast<const xmlChar*>(";"));
        }
        // node is done: its tail, then its next sibling, else its parent is done
        for (;;) {
            text.feedRun(node->next);
            if (xmlNode* next = elementLikeFrom(node->next)) {
                node = next;
                break;
            }
            node = node->parent;
            if (node == top) {
                node = nullptr;
                break;
            }
        }
    }
    return text.equal();
}

// A child with tag whose joined text equals the compared text, as the selector reads each child of
// elem.iterchildren(tag) in turn until one passes: 1 found, 0 not, -2 declined.
int childTextPasses(const Stage& stage, xmlNode* node) noexcept {
    for (xmlNode* c = elementLikeFrom(firstChildNode(node)); c; c = elementLikeFrom(c->next)) {
        if (!tagMatches(stage.tag, c)) continue;
        if (!isPlainElement(c)) return -2;  // its own itertext() is called
        int equal = joinedTextEquals(stage, c);
        if (equal != 0) return equal;
    }
    return 0;
}

// 1 when elem.itertext() walks with the built-in iterwalk, the one joinedTextEquals copies (it uses the
// module's attribute, which may have been replaced), 0 when not, -1 with an exception.
int itertextWalksAsBuiltin() noexcept {
    PyObject* module = arboModule();
    PyObject* walk = nullptr;
    if (module && compat::dictGetItemStringRef(PyModule_GetDict(module), "iterwalk", &walk) < 0) return -1;
    Py_XDECREF(walk);  // only its identity counts
    return walk == reinterpret_cast<PyObject*>(&KruxIterwalkType);
}

// elem.get(key) == value, or elem.get(key) is not None without a value; -1 for memory.
int attributePasses(const Stage& stage, xmlNode* node) noexcept {
    bool failed;
    xmlAttr* attr = lookUpAttribute(node, stage.attrName, stage.attrHref, &failed);  // what get() reads
    if (!attr) return failed ? -1 : 0;
    if (stage.kind == PathStepKind::kAttrPresent) return 1;
    if (attr->type == XML_ATTRIBUTE_NODE) {
        xmlNode* text = attr->children;
        if (!text) return stage.valueLength == 0;
        if (text->type == XML_TEXT_NODE && !text->next) {
            const char* content = reinterpret_cast<const char*>(text->content);
            size_t length = content ? std::strlen(content) : 0;
            return length == static_cast<size_t>(stage.valueLength) && std::memcmp(content, stage.value, length) == 0;
        }
    }
    // entity references or a DTD default: the value as get() builds it
    xmlChar* value = attributeValueCopy(node, stage.attrName, stage.attrHref);
    if (!value) return -1;
    size_t length = std::strlen(reinterpret_cast<const char*>(value));
    int equal = length == static_cast<size_t>(stage.valueLength) && std::memcmp(value, stage.value, length) == 0;
    xmlFree(value);
    return equal;
}

// The element's place among its parent's children of its own tag, as the position filter reads it from
// elem.getparent(), elem.tag and parent.iterchildren(tag): 1 selected, 0 not, -2 declined.
int positionPasses(const Stage& stage, xmlNode* node, xmlDict* dict) noexcept {
    xmlNode* parent = parentElement(node);
    if (!parent) return 0;
    if (!isPlainElement(parent)) return -2;
    if (!stage.indexValid) return 0;
    // the tag text "{href}name" read back by the matcher: declined where that would not give href and name
    const xmlChar* href = node->ns ? node->ns->href : nullptr;
    if (href && *href && (std::strchr(reinterpret_cast<const char*>(href), '}') ||
                          std::strcmp(reinterpret_cast<const char*>(href), "*") == 0))
        return -2;
    const char* name = reinterpret_cast<const char*>(node->name);
    if (!*name || std::strcmp(name, "*") == 0 || ((!href || !*href) && name[0] == '{')) return -2;
    bool byText = compat::comparedByText(name, std::strlen(name));
    const xmlChar* interned = byText ? node->name : dict ? xmlDictExists(dict, node->name, -1) : nullptr;
    if (!interned) return 0;  // the matcher knows no such name: the list is empty
    bool noNamespace = !href || !*href;
    auto sameTag = [&](const xmlNode* c) {
        if (c->type != XML_ELEMENT_NODE || (c->name != interned && !(byText && xmlStrEqual(c->name, interned))))
            return false;
        const xmlChar* uri = c->ns ? c->ns->href : nullptr;
        if (noNamespace) return !uri || !*uri;
        return uri && std::strcmp(reinterpret_cast<const char*>(uri), reinterpret_cast<const char*>(href)) == 0;
    };
    if (!sameTag(node)) return 0;  // not in its own list
    // count the same-tag siblings on the side the index counts from, up to the index
    if (stage.index >= 0) {
        Py_ssize_t before = 0;
        for (xmlNode* c = node->prev; c; c = c->prev)
            if (isElementLike(c) && sameTag(c) && ++before > stage.index) return 0;
        return before == stage.index;
    }
    Py_ssize_t after = 0;
    for (xmlNode* c = node->next; c; c = c->next)
        if (isElementLike(c) && sameTag(c) && ++after > -stage.index - 1) return 0;
    return after == -stage.index - 1;
}

struct Walk {
    Stage* stages;
    xmlNode* context;
    xmlDict* dict;
    bool contextTaken = false;
    bool declined = false;  // a stage met something the walk does not copy
    bool failed = false;    // memory: an exception is set
};

// The next node a child or descendant stage produces from its current input, or NULL.
xmlNode* expand(Stage& s) noexcept {
    xmlNode* c;
    if (s.kind == PathStepKind::kChild) {
        c = elementLikeFrom(s.cursor ? s.cursor->next : firstChildNode(s.input));
        while (c && !tagMatches(s.tag, c)) c = elementLikeFrom(c->next);
    } else {
        c = walkStep(s.cursor ? s.cursor : s.input, s.input);
        while (c && !tagMatches(s.tag, c)) c = walkStep(c, s.input);
    }
    s.cursor = c;
    return c;
}

// The next node stage i produces (i == -1: the context node, once), or NULL at the end, when declined or
// on failure. Recursion depth is the step count, at most kPathWalkMaxSteps.
xmlNode* pull(Walk& w, Py_ssize_t i) noexcept {
    if (i < 0) {
        if (w.contextTaken) return nullptr;
        w.contextTaken = true;
        return w.context;
    }
    Stage& s = w.stages[i];
    for (;;) {
        if (s.input) {
            if (xmlNode* c = expand(s)) return c;
            s.input = nullptr;
        }
        xmlNode* in = pull(w, i - 1);
        if (!in) return nullptr;
        if (s.kind == PathStepKind::kSelf) return in;
        // every other step calls an element method on its input
        if (!isPlainElement(in)) {
            w.declined = true;
            return nullptr;
        }
        switch (s.kind) {
        case PathStepKind::kChild:
        case PathStepKind::kDescendant:
            if (in->children) {
                s.input = in;
                s.cursor = nullptr;
            }
            break;
        case PathStepKind::kParent:
            if (xmlNode* parent = parentElement(in)) return parent;
            break;
        case PathStepKind::kChildPresent: {
            xmlNode* c = elementLikeFrom(firstChildNode(in));
            while (c && !tagMatches(s.tag, c)) c = elementLikeFrom(c->next);
            if (c) return in;
            break;
        }
        case PathStepKind::kAttrPresent:
        case PathStepKind::kAttrValue: {
            int passes = attributePasses(s, in);
            if (passes < 0) {
                raiseNoMemory();
                w.failed = true;
                return nullptr;
            }
            if (passes) return in;
            break;
        }
        case PathStepKind::kChildText:
        case PathStepKind::kSelfText: {
            int passes = s.kind == PathStepKind::kSelfText ? joinedTextEquals(s, in) : childTextPasses(s, in);
            if (passes == -2) {
                w.declined = true;
                return nullptr;
            }
            if (passes) return in;
            break;
        }
        case PathStepKind::kPosition: {
            int passes = positionPasses(s, in, w.dict);
            if (passes == -2) {
                w.declined = true;
                return nullptr;
            }
            if (passes) return in;
            break;
        }
        case PathStepKind::kSelf:
            return in;
        }
    }
}

int runPathWalk(PyObject* elemObject, const PathStep* steps, Py_ssize_t count, int firstOnly,
                PyObject** result) noexcept {
    *result = nullptr;
    if (count < 0 || count > kPathWalkMaxSteps || !Py_IS_TYPE(elemObject, &KruxElementType)) return 0;
    auto* elem = reinterpret_cast<KruxElement*>(elemObject);
    if (elem->node && awaitSharedRead(elem->document) < 0) return -1;
    xmlNode* context = elem->node;
    KruxDocument* doc = elem->document;
    if (!context || context->type != XML_ELEMENT_NODE || !doc || !doc->xmlDocument) return 0;
    // proxies made on the way must come from the built-in classes, with no user code in between
    if (!usesBuiltinClasses(doc)) return 0;
    Stage stages[kPathWalkMaxSteps];
    Keep keep;
    xmlDict* dict = doc->xmlDocument->dict;
    // the tests compare interned names by address: a document without a dictionary (one another library read
    // with XML_PARSE_NODICT) keeps its names in strings of their own, which the selectors compare by text
    if (!dict) return 0;
    // nor while another thread's parse adds names to the dictionary (core/dicthold.h): they are compared by text
    if (dictBusy(dict)) return 0;
    bool readsText = false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Prepared prepared = prepareStage(stages[i], steps[i], dict, keep);
        if (prepared == Prepared::kError) return -1;
        if (prepared == Prepared::kDeclined) return 0;
        readsText |= steps[i].kind == PathStepKind::kChildText || steps[i].kind == PathStepKind::kSelfText;
    }
    int builtinWalk = readsText ? itertextWalksAsBuiltin() : 1;
    if (builtinWalk <= 0) return builtinWalk;
    Ref<> selected;
    if (!firstOnly && !(selected = steal(PyList_New(0)))) return -1;
    Ref<> holdElement = borrow(elemObject);
    CollectorPause paused;
    Walk walk{stages, context, dict};
    while (xmlNode* node = pull(walk, count - 1)) {
        PyObject* proxy;
        if (node->_private && !isPendingProxy(static_cast<PyObject*>(node->_private))) {
            proxy = newRef(static_cast<PyObject*>(node->_private));
        } else if (node->_private) {
            walk.declined = true;  // its proxy is not made yet: that would run the class lookup
            break;
        } else if (node->type == XML_ELEMENT_NODE) {
            // reached from the context element through its tree's links
            proxy = newBuiltinElementProxy(elem, node);
            if (!proxy) return -1;
        } else {
            walk.declined = true;  // another node kind would go through the class lookup
            break;
        }
        if (firstOnly) {
            *result = proxy;
            return 1;
        }
        Ref<> owned = steal(proxy);
        if (PyList_Append(selected.get(), proxy) < 0) return -1;
    }
    if (walk.failed) return -1;
    if (walk.declined) return 0;  // the proxies made so far go with the list: nobody saw them
    *result = firstOnly ? newRef(Py_None) : selected.release();
    return 1;
}

constexpr PathWalker kPathWalker = {runPathWalk};

}  // namespace

int initPathWalker(PyObject* module) noexcept {
    Ref<> capsule = steal(PyCapsule_New(const_cast<PathWalker*>(&kPathWalker), kPathWalkerCapsule, nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_path_walker", capsule.get());
}

}  // namespace krux
