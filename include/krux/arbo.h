// The exported C interface of krux.arbo: object layouts and type objects shared with sibling modules.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KruxDocument;
struct KruxElement;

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
};

/// _Element: the proxy of one libxml2 node.
struct KruxElement {
    PyObject_HEAD
    struct KruxDocument* document;  /// strong; None (as PyObject*) before registration
    xmlNode* node;                  /// owned by the document; NULL before registration
    PyObject* cachedTag;            /// strong: tag text cache, or None
};

/// The exported type objects of _Document and _Element.
extern PyTypeObject KruxDocumentType;
extern PyTypeObject KruxElementType;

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

extern PyTypeObject KruxElementTreeType;

#ifdef __cplusplus
static_assert(offsetof(KruxElementTree, ops) == sizeof(PyObject));
static_assert(offsetof(KruxElementTree, doc) == sizeof(PyObject) + sizeof(void*));
static_assert(offsetof(KruxElementTree, contextNode) == sizeof(PyObject) + 2 * sizeof(void*));
static_assert(offsetof(KruxDocument, ops) == sizeof(PyObject));
static_assert(offsetof(KruxDocument, prefixCounter) == sizeof(PyObject) + sizeof(void*));
static_assert(offsetof(KruxDocument, prefixTail) == sizeof(PyObject) + 2 * sizeof(void*));
static_assert(offsetof(KruxDocument, xmlDocument) == sizeof(PyObject) + 3 * sizeof(void*));
static_assert(offsetof(KruxDocument, parser) == sizeof(PyObject) + 4 * sizeof(void*));
static_assert(offsetof(KruxElement, document) == sizeof(PyObject));
static_assert(offsetof(KruxElement, node) == sizeof(PyObject) + sizeof(void*));
static_assert(offsetof(KruxElement, cachedTag) == sizeof(PyObject) + 2 * sizeof(void*));
#endif

#ifdef __cplusplus
}
#endif
