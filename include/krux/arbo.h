// The exported C interface of krux.arbo: object layouts and type objects shared with sibling modules.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include <stddef.h>
#include <stdint.h>

/// Marks the symbols that sibling modules may link against; everything else stays hidden.
#define KRUX_API __attribute__((visibility("default")))

/// The namespace of the data-binding type annotations, bound to the prefix "py" in the default prefix table.
#define KRUX_PYTYPE_NAMESPACE "urn:krux:rovevarir:pytype"

#ifdef __cplusplus
extern "C" {
#endif

struct KruxDocument;
struct KruxElement;

/// Who is using a document's tree right now; see src/arbo/tree/docguard.h. Every field changes with the GIL held.
struct KruxDocumentGuardState {
    int readers;    /// operations reading the tree with the GIL released
    int editors;    /// edits in progress (GIL held; they may run Python code midway)
    int exclusive;  /// 1 while one thread changes the tree with the GIL released
    int pending;    /// edits waiting for the readers to finish (new readers wait behind them)
    int paused;     /// held uses paused while their threads run Python code (other threads' changes raise meanwhile)
};

/// C operations of _Document; slot order is ABI: append, never reorder.
struct KruxDocumentOps {
    PyObject* (*getroot)(struct KruxDocument* self);              /// new reference (None without root), nullptr on error
    int (*hasInternalSubset)(struct KruxDocument* self);
    PyObject* (*getdoctype)(struct KruxDocument* self);           /// (root name, public id, system url)
    PyObject* (*getxmlinfo)(struct KruxDocument* self);           /// (version, encoding)
    PyObject* (*standaloneValue)(struct KruxDocument* self);      /// None, True or False
    PyObject* (*buildNewPrefix)(struct KruxDocument* self);       /// new prefix bytes
    xmlNs* (*findOrBuildNodeNs)(struct KruxDocument* self, xmlNode* node, const xmlChar* href,
                                const xmlChar* prefix, int isAttribute);
    int (*setNodeNs)(struct KruxDocument* self, xmlNode* node, const xmlChar* href);
};

/// _Document: owner of one libxml2 document.
struct KruxDocument {
    PyObject_HEAD
    const struct KruxDocumentOps* ops;
    int prefixCounter;          /// prefixes generated so far
    PyObject* prefixTail;       /// strong: bytes suffix after the counter wrapped, or None
    xmlDoc* xmlDocument;        /// owned: freed with this object
    PyObject* parser;           /// strong: the parser that made the document
    struct KruxDocumentGuardState guard;  /// readers and editors of the tree, across threads
    void* tagTexts;             /// owned (krux::TagTextCache, src/core/tagtexts.h): the tag texts handed out for
                                /// names in long namespace URIs, or NULL before the first
    xmlDtd* retiredSubsets;     /// owned: internal subsets DocInfo.clear() took out (chained by next), kept for the
                                /// references cut out of the tree meanwhile; freed with the document
    void* walks;                /// borrowed: the first krux::WalkWatch (src/core/walkstep.h) of the lazy walks that
                                /// stand in this document, told of its edits; NULL when none
    void* dictNames;            /// owned (krux::DictNameCache, src/core/dictnames.h): strings of the document's
                                /// dictionary that its edits use while another thread holds it; NULL before the first
    uint64_t proxiesMade;       /// proxies bound to its nodes so far (GIL held): an operation that lets Python code run
                                /// midway compares it across that code to learn whether the code made any
};

/// _Element: the proxy of one libxml2 node.
struct KruxElement {
    PyObject_HEAD
    struct KruxDocument* document;  /// strong; None (as PyObject*) before registration
    xmlNode* node;                  /// owned by the document; NULL before registration
    PyObject* cachedTag;            /// strong: tag text cache, or None
    uint64_t liveness;              /// the registry's ticket: which tree this proxy keeps alive (0 unknown)
};

/// The exported type objects of _Document and _Element.
extern KRUX_API PyTypeObject KruxDocumentType;
extern KRUX_API PyTypeObject KruxElementType;
/// ElementBase: the _Element layout, for user subclasses.
extern KRUX_API PyTypeObject KruxElementBaseType;

struct KruxElementTree;

/// C operations of _ElementTree; slot order is ABI: append, never reorder.
struct KruxElementTreeOps {
    int (*assertHasRoot)(struct KruxElementTree* self);  /// 0, or -1 with AssertionError
};

/// _ElementTree: document-level view over a document and/or a context element.
struct KruxElementTree {
    PyObject_HEAD
    const struct KruxElementTreeOps* ops;
    PyObject* doc;          /// strong: a KruxDocument without root element, or None
    PyObject* contextNode;  /// strong: a KruxElement (any element class), or None
};

extern KRUX_API PyTypeObject KruxElementTreeType;

#ifdef __cplusplus
static_assert(offsetof(KruxElementTree, ops) == sizeof(PyObject));
static_assert(offsetof(KruxElementTree, doc) == sizeof(PyObject) + sizeof(void*));
static_assert(offsetof(KruxElementTree, contextNode) == sizeof(PyObject) + 2 * sizeof(void*));
static_assert(offsetof(KruxDocument, ops) == sizeof(PyObject));
static_assert(offsetof(KruxDocument, prefixCounter) == sizeof(PyObject) + sizeof(void*));
static_assert(offsetof(KruxDocument, prefixTail) == sizeof(PyObject) + 2 * sizeof(void*));
static_assert(offsetof(KruxDocument, xmlDocument) == sizeof(PyObject) + 3 * sizeof(void*));
static_assert(offsetof(KruxDocument, parser) == sizeof(PyObject) + 4 * sizeof(void*));
static_assert(offsetof(KruxDocument, guard) == sizeof(PyObject) + 5 * sizeof(void*));
static_assert(offsetof(KruxDocument, tagTexts) ==
              (offsetof(KruxDocument, guard) + sizeof(KruxDocumentGuardState) + alignof(void*) - 1) / alignof(void*) *
                  alignof(void*));
static_assert(offsetof(KruxDocument, retiredSubsets) == offsetof(KruxDocument, tagTexts) + sizeof(void*));
static_assert(offsetof(KruxDocument, walks) == offsetof(KruxDocument, retiredSubsets) + sizeof(void*));
static_assert(offsetof(KruxElement, document) == sizeof(PyObject));
static_assert(offsetof(KruxElement, node) == sizeof(PyObject) + sizeof(void*));
static_assert(offsetof(KruxElement, cachedTag) == sizeof(PyObject) + 2 * sizeof(void*));
static_assert(offsetof(KruxElement, liveness) == sizeof(PyObject) + 3 * sizeof(void*));
#endif

struct KruxElementTagMatcher;
struct KruxElementIterator;

/// C operations of _ElementTagMatcher; slot order is ABI: append, never reorder.
struct KruxElementTagMatcherOps {
    PyObject* (*initTagMatch)(struct KruxElementTagMatcher* self, PyObject* tag);  /// None, or nullptr on error
};

/// _ElementTagMatcher: one tag or node-kind selection, compared by name.
struct KruxElementTagMatcher {
    PyObject_HEAD
    const struct KruxElementTagMatcherOps* ops;
    PyObject* tag;        /// strong: (namespace bytes or None, local name bytes) owning href/name, or None
    int nodeType;         /// 0: any node; else the libxml2 type a node must have
    const char* href;     /// points into tag, or NULL
    const char* name;     /// points into tag, or NULL for any name
};

/// C operations of _ElementIterator: the matcher's table followed by its own slots.
struct KruxElementIteratorOps {
    PyObject* (*initTagMatch)(struct KruxElementTagMatcher* self, PyObject* tag);
    void (*storeNext)(struct KruxElementIterator* self, struct KruxElement* element);  /// error: exception set
};

/// _ElementIterator: a single-tag iterator driven by a step function its creator installs.
struct KruxElementIterator {
    PyObject_HEAD
    const struct KruxElementIteratorOps* ops;
    PyObject* tag;
    int nodeType;
    const char* href;
    const char* name;
    PyObject* storedNode;                    /// strong: the _Element returned next, or None
    xmlNode* (*nextNodeFunc)(xmlNode* node);  /// step function, or NULL before set-up
};

extern KRUX_API PyTypeObject KruxElementTagMatcherType;
extern KRUX_API PyTypeObject KruxElementIteratorType;

#ifdef __cplusplus
static_assert(offsetof(KruxElementTagMatcher, ops) == sizeof(PyObject));
static_assert(offsetof(KruxElementTagMatcher, tag) == sizeof(PyObject) + sizeof(void*));
static_assert(offsetof(KruxElementTagMatcher, nodeType) == sizeof(PyObject) + 2 * sizeof(void*));
static_assert(offsetof(KruxElementTagMatcher, href) == sizeof(PyObject) + 3 * sizeof(void*));
static_assert(offsetof(KruxElementTagMatcher, name) == sizeof(PyObject) + 4 * sizeof(void*));
static_assert(offsetof(KruxElementIterator, href) == offsetof(KruxElementTagMatcher, href));
static_assert(offsetof(KruxElementIterator, name) == offsetof(KruxElementTagMatcher, name));
static_assert(offsetof(KruxElementIterator, storedNode) == sizeof(PyObject) + 5 * sizeof(void*));
static_assert(offsetof(KruxElementIterator, nextNodeFunc) == sizeof(PyObject) + 6 * sizeof(void*));
#endif

/// An element-class lookup: (state, document, node) -> new reference to a class, or NULL with an exception.
typedef PyObject* (*_element_class_lookup_function)(PyObject* state, struct KruxDocument* doc, xmlNode* node);

/// ElementClassLookup: a lookup object carries its C lookup function (NULL: no lookup of its own).
struct KruxElementClassLookup {
    PyObject_HEAD
    _element_class_lookup_function lookupFunction;
};

struct KruxFallbackElementClassLookup;

/// C operations of FallbackElementClassLookup; slot order is ABI: append, never reorder.
struct KruxFallbackElementClassLookupOps {
    /// Makes lookup (an ElementClassLookup) the fallback; one without a function selects the default.
    void (*applyFallback)(struct KruxFallbackElementClassLookup* self, struct KruxElementClassLookup* lookup);
};

/// FallbackElementClassLookup: a lookup that hands what it cannot answer to its fallback.
struct KruxFallbackElementClassLookup {
    struct KruxElementClassLookup base;
    const struct KruxFallbackElementClassLookupOps* ops;
    PyObject* fallback;                               /// strong: a lookup object, or None
    _element_class_lookup_function fallbackFunction;  /// fallback's function, or the default lookup
};

extern KRUX_API PyTypeObject KruxElementClassLookupType;
extern KRUX_API PyTypeObject KruxFallbackElementClassLookupType;

#ifdef __cplusplus
static_assert(offsetof(KruxElementClassLookup, lookupFunction) == sizeof(PyObject));
static_assert(offsetof(KruxFallbackElementClassLookup, ops) == sizeof(PyObject) + sizeof(void*));
static_assert(offsetof(KruxFallbackElementClassLookup, fallback) == sizeof(PyObject) + 2 * sizeof(void*));
static_assert(offsetof(KruxFallbackElementClassLookup, fallbackFunction) == sizeof(PyObject) + 3 * sizeof(void*));
#endif

#ifdef __cplusplus
}
#endif
