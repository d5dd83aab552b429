// In-place tree clean-up: cleanup_namespaces, strip_attributes, strip_elements and strip_tags. All walk
// the element-like nodes below one top element in document order, without recursion.
#include "arbo/tree/idrecords.h"
#include "arbo/tree/docguard.h"
#include "core/args.h"
#include "arbo/module/cleanup.h"

#include <libxml/tree.h>

#include <cstdint>
#include <cstring>

#include "arbo/tree/treehelpers.h"
#include "core/compat_python.h"
#include "core/dicthold.h"
#include "core/growable.h"
#include "krux/arbo.h"
#include "arbo/tree/movenode.h"
#include "arbo/tree/proxy.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/treewalk.h"
#include "arbo/tree/tagmatch.h"

namespace krux {

namespace {

// ---- walking ----------------------------------------------------------------------------------------

xmlNode* firstElementLikeChild(xmlNode* node) noexcept {
    // entity references are never entered; comments and PIs have no children of their own
    if (node->type != XML_ELEMENT_NODE) return nullptr;
    for (xmlNode* c = node->children; c; c = c->next)
        if (isElementLike(c)) return c;
    return nullptr;
}

bool isElementTreeObject(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, &KruxElementTreeType); }

// ---- arguments ----------------------------------------------------------------------------------------

// Splits (tree_or_element, *names, [with_tail=]) calls; *withTail is left alone unless given.
int parseStripArguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject** treeOrElement, Ref<>* names, PyObject** withTail) noexcept {
    const char* const keywords[] = {"tree_or_element", "with_tail"};
    PyObject* v[2] = {nullptr, withTail ? *withTail : nullptr};
    Signature sig = signature(function, keywords, 1, 0, 0, true).first(withTail ? 2 : 1);
    if (parseArguments(sig, args, nargs, kwnames, v) < 0) return -1;
    PyObject* tree = v[0];
    if (!tree) {
        PyErr_Format(PyExc_TypeError, argmsg::kMissingPositional, function, keywords[0]);
        return -1;
    }
    if (withTail) *withTail = v[1];
    *treeOrElement = tree;
    *names = steal(PyTuple_New(nargs > 1 ? nargs - 1 : 0));
    if (!*names) return -1;
    for (Py_ssize_t i = 1; i < nargs; ++i) PyTuple_SET_ITEM(names->get(), i - 1, newRef(args[i]));
    return 0;
}

// A matcher over names resolved against doc without adding names to its dictionary (new reference).
KruxMultiTagMatcher* resolvedMatcher(PyObject* names, KruxDocument* doc) noexcept {
    Ref<KruxMultiTagMatcher> matcher = Ref<KruxMultiTagMatcher>::steal(newMultiTagMatcher(names));
    if (!matcher) return nullptr;
    if (matcher->ops->cacheTags(matcher.get(), doc, 0) < 0) return nullptr;
    return matcher.release();
}

// ---- cleanup_namespaces -----------------------------------------------------------------------------

struct NsUse {
    xmlNs* decl;     /// owned by owner's declaration chain
    xmlNode* owner;  /// the element (or document) declaring it
};

// Declarations not yet seen in use: each use is looked up by hash, however many declarations are in scope.
class NsUseList {
public:
    int append(xmlNs* decl, xmlNode* owner) noexcept {
        if (!items_.push({decl, owner}) || unused_.add(decl) < 0) {
            raiseNoMemory();
            return -1;
        }
        if (isEmptyDefault(decl)) ++emptyDefaults_;
        return 0;
    }
    bool isUnused(xmlNs* decl) const noexcept { return unused_.contains(decl); }
    void markUsed(xmlNs* decl) noexcept {
        if (unused_.erase(decl) && isEmptyDefault(decl)) --emptyDefaults_;
    }
    // How many are still unused.
    size_t size() const noexcept { return unused_.size(); }
    bool hasEmptyDefaults() const noexcept { return emptyDefaults_ > 0; }
    static bool isEmptyDefault(const xmlNs* decl) noexcept { return !decl->prefix && decl->href && !*decl->href; }
    // Marks used each unused declaration for which keep(use) is 1; -1 when it fails.
    template <typename F>
    int keepIf(F&& keep) noexcept {
        for (const NsUse& use : items_) {
            if (!unused_.contains(use.decl)) continue;
            int kept = keep(use);
            if (kept < 0) return -1;
            if (kept) markUsed(use.decl);
        }
        return 0;
    }
    // Takes the unused declarations out of their elements' lists and frees them: one pass over each list.
    void removeUnused() noexcept {
        const xmlNode* done = nullptr;  // the last owner whose list was passed (an owner's entries are adjacent)
        for (const NsUse& use : items_) {
            if (use.owner == done || !unused_.contains(use.decl)) continue;
            done = use.owner;
            // the list's members are all alive: those freed were taken out of it first
            for (xmlNs** link = &use.owner->nsDef; *link;) {
                xmlNs* ns = *link;
                if (!unused_.erase(ns)) {
                    link = &ns->next;
                    continue;
                }
                *link = ns->next;
                ns->next = nullptr;
                xmlFreeNs(ns);
            }
        }
    }

private:
    GrowableArray<NsUse> items_;    // every declaration appended (each is on one list: none twice)
    PointerTable<xmlNs> unused_;    // borrowed: those of items_ not seen in use
    size_t emptyDefaults_ = 0;      // unused ones that undeclare the default namespace (xmlns="")
};

int collectNsDefs(NsUseList& list, xmlNode* node) noexcept {
    for (xmlNs* ns = node->nsDef; ns; ns = ns->next)
        if (list.append(ns, node) < 0) return -1;
    return 0;
}

// The nearest default declaration in scope at an element, remembering the last answers: in a walk in document
// order the parent of an element is mostly the element or the parent asked about just before.
class DefaultScope {
public:
    xmlNs* at(xmlNode* element) noexcept {
        xmlNs* found = own(element);
        if (!found) {
            xmlNode* parent = element->parent;
            found = parent == lastNode_ ? lastNodeResult_ : parent == lastParent_ ? lastParentResult_ : above(element);
            lastParent_ = parent;
            lastParentResult_ = found;
        }
        lastNode_ = element;
        lastNodeResult_ = found;
        return found;
    }

private:
    static xmlNs* own(xmlNode* element) noexcept {
        for (xmlNs* ns = element->nsDef; ns; ns = ns->next)
            if (!ns->prefix) return ns;
        return nullptr;
    }
    static xmlNs* above(xmlNode* element) noexcept {
        for (xmlNode* a = element->parent; a && a->type == XML_ELEMENT_NODE; a = a->parent) {
            if (xmlNs* ns = own(a)) return ns;
            if (a->ns && !a->ns->prefix) return a->ns;  // in scope there, so the nearest default
        }
        return nullptr;
    }

    xmlNode* lastNode_ = nullptr;  // borrowed: the element last asked about, and its answer
    xmlNs* lastNodeResult_ = nullptr;
    xmlNode* lastParent_ = nullptr;  // borrowed: that element's parent, and the answer there
    xmlNs* lastParentResult_ = nullptr;
};

void markNodeUses(NsUseList& list, xmlNode* node) noexcept {
    if (node->ns) list.markUsed(node->ns);
    for (xmlAttr* a = node->properties; a && list.size(); a = a->next)
        if (a->ns) list.markUsed(a->ns);
}

// The content of the entity behind a reference may point at declarations of the tree it was first
// parsed in: those count as uses, so that no such pointer is left dangling.
void markEntityContentUses(NsUseList& list, xmlNode* ref) noexcept {
    auto* entity = reinterpret_cast<xmlNode*>(ref->children);
    if (!entity || entity->type != XML_ENTITY_DECL) return;
    if (!list.size()) return;
    walkSubtree<kWalkElementsBelow>(entity, [&](xmlNode* node) {
        markNodeUses(list, node);
        return list.size() != 0;
    });
}

// An XInclude marker pointing at a declaration about to go gets a copy of its own: a marker counts as no use (it
// is not written out), yet a proxy kept from its include element reads the name through it. -1 with MemoryError
// (nothing removed yet).
int keepMarkerNamespaces(NsUseList& list, const GrowableArray<xmlNode*>& markers) noexcept {
    auto own = [&](xmlNode* marker, xmlNs** slot) {
        if (!*slot || !list.isUnused(*slot)) return true;
        xmlNs* copy = declareOnMarker(marker, (*slot)->href, (*slot)->prefix);
        if (copy) *slot = copy;
        return copy != nullptr;
    };
    for (size_t i = 0; i < markers.size(); ++i) {
        xmlNode* marker = markers[i];
        if (!own(marker, &marker->ns)) return -1;
        for (xmlAttr* a = marker->properties; a; a = a->next)
            if (!own(marker, &a->ns)) return -1;
    }
    return 0;
}

int removeUnusedNamespaceDeclarations(xmlNode* top, PyObject* keep) noexcept {
    // the markers too, whose declarations may be among those that go
    constexpr WalkPolicy kNsUsers{.visits = WalkNodes::kElementLikeOrXInclude, .enterElementsOnly = true};
    NsUseList list;
    GrowableArray<xmlNode*> markers;  // borrowed: the XInclude markers below top
    xmlDoc* docOwner = top->parent && top->parent->type == XML_DOCUMENT_NODE ? top->doc : nullptr;
    if (docOwner)
        for (xmlNs* ns = docOwner->oldNs; ns; ns = ns->next)
            if (list.append(ns, reinterpret_cast<xmlNode*>(docOwner)) < 0) return -1;
    DefaultScope defaults;
    // the step reads node's children after the visit
    for (xmlNode* node = top; node; node = walkNext<kNsUsers>(node, top)) {
        if (node->type == XML_ELEMENT_NODE && collectNsDefs(list, node) < 0) return -1;
        if (isXIncludeMarker(node)) {
            if (!markers.push(node)) {
                raiseNoMemory();
                return -1;
            }
            continue;
        }
        if (!list.size()) continue;
        if (node->type == XML_ELEMENT_NODE) {
            markNodeUses(list, node);
            // an element in no namespace uses the xmlns="" it stands in: without it a default from further up
            // would claim the element
            if (!node->ns && list.hasEmptyDefaults())
                if (xmlNs* nearest = defaults.at(node)) list.markUsed(nearest);
        } else if (node->type == XML_ENTITY_REF_NODE) {
            markEntityContentUses(list, node);
        }
    }
    int rc = list.keepIf([keep](const NsUse& use) {
        // The document's own declarations stay: detached subtrees of the document refer to them (the xml
        // namespace) without being part of this walk.
        if (use.owner->type != XML_ELEMENT_NODE) return 1;
        if (!keep || !use.decl->prefix) return 0;
        Ref<> prefix = steal(PyBytes_FromString(reinterpret_cast<const char*>(use.decl->prefix)));
        return prefix ? PySet_Contains(keep, prefix.get()) : -1;
    });
    if (rc < 0 || keepMarkerNamespaces(list, markers) < 0) return -1;
    list.removeUnused();
    return 0;
}

PyObject* keepPrefixSet(PyObject* prefixes) noexcept {
    Ref<> set = steal(PySet_New(nullptr));
    if (!set) return nullptr;
    auto add = [&](PyObject* item) {
        Ref<> bytes = steal(utf8(item));
        return bytes ? PySet_Add(set.get(), bytes.get()) : -1;
    };
    if (PyList_Check(prefixes) || PyTuple_Check(prefixes)) {
        Ref<> seq = borrow(prefixes);
        // by index: an item's conversion cannot run code, but the list is re-read each step anyway
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
            Ref<> item = borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
            if (add(item.get()) < 0) return nullptr;
        }
        return set.release();
    }
    Ref<> it = steal(PyObject_GetIter(prefixes));
    if (!it) return nullptr;
    while (Ref<> item = steal(PyIter_Next(it.get())))
        if (add(item.get()) < 0) return nullptr;
    if (PyErr_Occurred()) return nullptr;
    return set.release();
}

PyObject* cleanupNamespacesImpl(PyObject* treeOrElement, PyObject* topNsmap, PyObject* keepNsPrefixes) noexcept {
    Ref<> root = steal(reinterpret_cast<PyObject*>(rootNodeOrRaise(treeOrElement)));
    if (!root) return nullptr;
    auto* element = reinterpret_cast<KruxElement*>(root.get());
    // the caller's mapping and prefixes are read before the guard is taken
    Ref<> pairs;
    int haveMap = PyObject_IsTrue(topNsmap);
    if (haveMap < 0) return nullptr;
    if (haveMap && !(pairs = steal(collectNsmapPairs(topNsmap)))) return nullptr;
    Ref<> keep;
    int haveKeep = PyObject_IsTrue(keepNsPrefixes);
    if (haveKeep > 0) keep = steal(keepPrefixSet(keepNsPrefixes));
    // a refused keep list is reported once top_nsmap is in place, as when it is read afterwards
    Ref<> keepError = steal(haveKeep < 0 || (haveKeep && !keep) ? compat::fetchRaised() : nullptr);
    DeferredRefs deferred;  // dropped after the guard is given back
    DocumentEdit editing;
    if (editing.enterFor(element) < 0 || assertValidNode(element) < 0) return nullptr;
    KruxDocument* doc = element->document;
    xmlNode* top = element->node;
    if (pairs) {
        if (applyNodeNamespaces(top, doc, nullptr, pairs.get()) < 0) return nullptr;
        if (rehomeInPlace(doc, top, deferred) < 0) return nullptr;
    }
    if (keepError) {
        compat::restoreRaised(keepError.release());
        return nullptr;
    }
    if (removeUnusedNamespaceDeclarations(top, keep.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

constexpr const char* kCleanupNames[] = {"tree_or_element", "top_nsmap", "keep_ns_prefixes"};

PyObject* cleanupNamespacesFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* v[3] = {nullptr, Py_None, Py_None};
    if (parseArguments(signature("cleanup_namespaces", kCleanupNames, 3, 0), args, nargs, kwnames, v) < 0)
        return nullptr;
    if (!v[0]) {
        PyErr_Format(PyExc_TypeError, argmsg::kMissingPositional, "cleanup_namespaces", kCleanupNames[0]);
        return nullptr;
    }
    return cleanupNamespacesImpl(v[0], v[1], v[2]);
}

// ---- strip_attributes -------------------------------------------------------------------------------

PyObject* stripAttributesImpl(PyObject* treeOrElement, PyObject* names) noexcept {
    Ref<> root = steal(reinterpret_cast<PyObject*>(rootNodeOrRaise(treeOrElement)));
    if (!root) return nullptr;
    if (PyTuple_GET_SIZE(names) == 0) Py_RETURN_NONE;
    auto* element = reinterpret_cast<KruxElement*>(root.get());
    Ref<KruxMultiTagMatcher> matcher = Ref<KruxMultiTagMatcher>::steal(resolvedMatcher(names, element->document));
    if (!matcher) return nullptr;
    if (matcher->ops->matchesNoAttribute(matcher.get())) Py_RETURN_NONE;
    DocumentEdit editing;
    if (editing.enterFor(element) < 0) return nullptr;
    xmlNode* top = element->node;
    for (xmlNode* node = top; node; node = walkNext<kWalkElementLike>(node, top)) {
        if (node->type != XML_ELEMENT_NODE) continue;
        xmlAttr* attr = node->properties;
        while (attr) {
            xmlAttr* next = attr->next;
            if (matcher->ops->matchesAttr(matcher.get(), attr)) {
                forgetIdsOf(attr);
                removeXmlProp(attr);
            }
            attr = next;
        }
    }
    Py_RETURN_NONE;
}

PyObject* stripAttributesFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* tree;
    Ref<> names;
    if (parseStripArguments("strip_attributes", args, nargs, kwnames, &tree, &names, nullptr) < 0) return nullptr;
    return stripAttributesImpl(tree, names.get());
}

// ---- strip_elements ---------------------------------------------------------------------------------

// Unlinks a comment, PI or entity reference (with its tail when asked) and frees it when unreferenced.
void removeLeafNode(xmlNode* node, bool withTail) noexcept {
    if (withTail) removeTextSiblings(node->next);
    xmlUnlinkNode(node);
    freeUnreferencedSubtree(node);
}

// Drops the comments or PIs beside the root element of a tree.
void removeSiblingsOfType(xmlNode* node, int type, bool withTail) noexcept {
    for (xmlNode* s = nextElement(node); s;) {
        xmlNode* next = nextElement(s);
        if (s->type == type) removeLeafNode(s, withTail);
        s = next;
    }
    for (xmlNode* s = previousElement(node); s;) {
        xmlNode* prev = previousElement(s);
        if (s->type == type) removeLeafNode(s, withTail);
        s = prev;
    }
}

// Top-level comments and PIs go too when a whole tree is stripped.
void stripTreeSiblings(PyObject* treeOrElement, KruxMultiTagMatcher* matcher, xmlNode* top, bool withTail) noexcept {
    if (!isElementTreeObject(treeOrElement)) return;
    if (matcher->ops->acceptsNodeType(matcher, XML_COMMENT_NODE))
        removeSiblingsOfType(top, XML_COMMENT_NODE, withTail);
    if (matcher->ops->acceptsNodeType(matcher, XML_PI_NODE)) removeSiblingsOfType(top, XML_PI_NODE, withTail);
}

int stripElements(KruxDocument* doc, xmlNode* top, KruxMultiTagMatcher* matcher, bool withTail,
                  DeferredRefs& deferred) noexcept {
    // the step reads node's children after the visit has removed some of them
    for (xmlNode* node = top; node; node = walkNext<kWalkElementLike>(node, top)) {
        if (node->type != XML_ELEMENT_NODE) continue;
        xmlNode* child = firstElementLikeChild(node);
        while (child) {
            xmlNode* next = nextElement(child);
            if (matcher->ops->matchesNode(matcher, child)) {
                if (child->type == XML_ELEMENT_NODE) {
                    if (!withTail) xmlUnlinkNode(child);
                    if (removeNode(doc, child, deferred) < 0) return -1;
                } else {
                    removeLeafNode(child, withTail);
                }
            }
            child = next;
        }
    }
    return 0;
}

PyObject* stripElementsImpl(PyObject* treeOrElement, PyObject* names, bool withTail) noexcept {
    Ref<KruxDocument> doc = Ref<KruxDocument>::steal(documentOrRaise(treeOrElement));
    if (!doc) return nullptr;
    Ref<> root = steal(reinterpret_cast<PyObject*>(rootNodeOrRaise(treeOrElement)));
    if (!root) return nullptr;
    if (PyTuple_GET_SIZE(names) == 0) Py_RETURN_NONE;
    Ref<KruxMultiTagMatcher> matcher = Ref<KruxMultiTagMatcher>::steal(resolvedMatcher(names, doc.get()));
    if (!matcher) return nullptr;
    if (matcher->ops->matchesNothing(matcher.get())) Py_RETURN_NONE;
    // detach before DECREF: proxies of moved nodes are dropped after the walk and the guard
    DeferredRefs deferred;
    DocumentEdit editing;
    auto* top = reinterpret_cast<KruxElement*>(root.get());
    if (editing.enterFor(top) < 0 || assertValidNode(top) < 0) return nullptr;
    if (top->document != doc.get()) doc = Ref<KruxDocument>::borrow(top->document);  // moved while waiting
    stripTreeSiblings(treeOrElement, matcher.get(), top->node, withTail);
    if (stripElements(doc.get(), top->node, matcher.get(), withTail, deferred) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* stripElementsFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* tree;
    PyObject* withTail = Py_True;
    Ref<> names;
    if (parseStripArguments("strip_elements", args, nargs, kwnames, &tree, &names, &withTail) < 0) return nullptr;
    int tail = PyObject_IsTrue(withTail);
    if (tail < 0) return nullptr;
    return stripElementsImpl(tree, names.get(), tail != 0);
}

// ---- strip_tags -------------------------------------------------------------------------------------

// Puts node's children in its place; node is left detached and childless.
int replaceNodeByChildren(KruxDocument* doc, xmlNode* node, DeferredRefs& deferred) noexcept {
    xmlNode* first = node->children;
    if (!first) {
        xmlUnlinkNode(node);
        return 0;
    }
    xmlNode* last = node->last;
    xmlNode* parent = node->parent;
    for (xmlNode* c = first; c; c = c->next) c->parent = parent;
    if (node->nsDef) {
        // the children may use declarations that go with node
        for (xmlNode* c = first; c;) {
            xmlNode* next = c->next;
            if (rehomeInPlace(doc, c, deferred) < 0) {
                // keep the tree consistent: the children stay with node
                for (xmlNode* k = first; k; k = k->next) k->parent = node;
                return -1;
            }
            c = next;
        }
    }
    if (node->prev) {
        node->prev->next = first;
        first->prev = node->prev;
    } else {
        parent->children = first;
    }
    if (node->next) {
        node->next->prev = last;
        last->next = node->next;
    } else {
        parent->last = last;
    }
    node->children = node->last = node->parent = node->next = node->prev = nullptr;
    return 0;
}

int stripTags(KruxDocument* doc, xmlNode* top, KruxMultiTagMatcher* matcher, DeferredRefs& deferred) noexcept {
    // the step reads node's children after the visit has replaced some of them by theirs
    for (xmlNode* node = top; node; node = walkNext<kWalkElementLike>(node, top)) {
        if (node->type != XML_ELEMENT_NODE) continue;
        xmlNode* child = firstElementLikeChild(node);
        while (child) {
            if (!matcher->ops->matchesNode(matcher, child)) {
                child = nextElement(child);
                continue;
            }
            if (child->type != XML_ELEMENT_NODE) {
                xmlNode* next = nextElement(child);
                xmlUnlinkNode(child);
                freeUnreferencedSubtree(child);
                child = next;
                continue;
            }
            // the moved-up children are tested next, so nested matches go too
            xmlNode* next = firstElementLikeChild(child);
            if (!next) next = nextElement(child);
            if (replaceNodeByChildren(doc, child, deferred) < 0) return -1;
            // a kept proxy must not point into declarations of the tree it left
            if (!freeUnreferencedSubtree(child) && moveNodeToDocument(doc, child->doc, child, deferred) < 0)
                return -1;
            child = next;
        }
    }
    return 0;
}

PyObject* stripTagsImpl(PyObject* treeOrElement, PyObject* names) noexcept {
    Ref<KruxDocument> doc = Ref<KruxDocument>::steal(documentOrRaise(treeOrElement));
    if (!doc) return nullptr;
    Ref<> root = steal(reinterpret_cast<PyObject*>(rootNodeOrRaise(treeOrElement)));
    if (!root) return nullptr;
    if (PyTuple_GET_SIZE(names) == 0) Py_RETURN_NONE;
    Ref<KruxMultiTagMatcher> matcher = Ref<KruxMultiTagMatcher>::steal(resolvedMatcher(names, doc.get()));
    if (!matcher) return nullptr;
    if (matcher->ops->matchesNothing(matcher.get())) Py_RETURN_NONE;
    DeferredRefs deferred;  // dropped after the guard is given back
    DocumentEdit editing;
    auto* top = reinterpret_cast<KruxElement*>(root.get());
    if (editing.enterFor(top) < 0 || assertValidNode(top) < 0) return nullptr;
    if (top->document != doc.get()) doc = Ref<KruxDocument>::borrow(top->document);  // moved while waiting
    stripTreeSiblings(treeOrElement, matcher.get(), top->node, false);
    if (stripTags(doc.get(), top->node, matcher.get(), deferred) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* stripTagsFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* tree;
    Ref<> names;
    if (parseStripArguments("strip_tags", args, nargs, kwnames, &tree, &names, nullptr) < 0) return nullptr;
    return stripTagsImpl(tree, names.get());
}

// ---- table ------------------------------------------------------------------------------------------

PyMethodDef kCleanupFunctions[] = {
    {"cleanup_namespaces", asCFunction(cleanupNamespacesFunc), METH_FASTCALL | METH_KEYWORDS,
     "cleanup_namespaces(tree_or_element, top_nsmap=None, keep_ns_prefixes=None)\n\n"
     "Drops the namespace declarations below the given element (or the root of\n"
     "the given tree) that neither an element nor an attribute uses.\n\n"
     "``top_nsmap`` maps prefixes (None: the default namespace) to URIs that are\n"
     "declared on the top element first; declarations further down that repeat\n"
     "one of these URIs are merged into it.  Declarations whose prefix is in\n"
     "``keep_ns_prefixes`` stay even when unused.\n"},
    {"strip_attributes", asCFunction(stripAttributesFunc), METH_FASTCALL | METH_KEYWORDS,
     "strip_attributes(tree_or_element, *attribute_names)\n\n"
     "Removes the named attributes from the element (or tree root) and from\n"
     "every element below it.  Names may use the wildcards of ``iter()``.\n\n"
     "Example::\n\n"
     "    strip_attributes(root, 'id', '{urn:example:a}ref', '{urn:example:b}*')\n"},
    {"strip_elements", asCFunction(stripElementsFunc), METH_FASTCALL | METH_KEYWORDS,
     "strip_elements(tree_or_element, *tag_names, with_tail=True)\n\n"
     "Removes every node below the element (or tree root) that the tag names\n"
     "select, together with its whole subtree and, unless ``with_tail`` is\n"
     "false, the text that follows it.  The ``Comment``, ``ProcessingInstruction``\n"
     "and ``Entity`` factories select those node kinds.  The element passed in\n"
     "is never removed itself.\n\n"
     "Example::\n\n"
     "    strip_elements(root, 'script', '{urn:example:a}*', Comment, with_tail=False)\n"},
    {"strip_tags", asCFunction(stripTagsFunc), METH_FASTCALL | METH_KEYWORDS,
     "strip_tags(tree_or_element, *tag_names)\n\n"
     "Removes the selected elements below the element (or tree root) but keeps\n"
     "their content: children and text take the removed element's place, in\n"
     "order.  Selected comments, processing instructions and entity references\n"
     "are removed.  The element passed in is never removed itself.\n\n"
     "Example::\n\n"
     "    strip_tags(root, 'b', 'i', '{urn:example:a}span')\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int initCleanupFunctions(PyObject* module) noexcept { return PyModule_AddFunctions(module, kCleanupFunctions); }

}  // namespace krux
