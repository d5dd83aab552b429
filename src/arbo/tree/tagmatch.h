// Tag filters: _ElementTagMatcher (one selection, compared by name) and _MultiTagMatcher (any number of
// tags and node kinds, resolved into a document's interned names and compared by pointer).
#pragma once

#include <Python.h>
#include <libxml/tree.h>
#include <libxml/dict.h>

#include <cstddef>

#include "krux/arbo.h"

namespace krux {

struct KruxMultiTagMatcher;

/// One resolved tag: an interned name (NULL: any name) and a namespace selector.
struct QNameEntry {
    const xmlChar* name;  /// owned by the cached document's dictionary (or by the tag list: byText), or NULL
    PyObject* href;       /// owned by the tag list: bytes (b"" means no namespace), or NULL for any
    bool byText;          /// compared by its text: a name holding ':', or any in a document without a dictionary
};

/// C operations of _MultiTagMatcher; slot order is ABI: append, never reorder.
struct MultiTagMatcherOps {
    int (*matchesNothing)(KruxMultiTagMatcher* self);
    int (*matchesNoAttribute)(KruxMultiTagMatcher* self);
    int (*acceptsNodeType)(KruxMultiTagMatcher* self, int nodeType);
    void (*dropCachedNames)(KruxMultiTagMatcher* self);
    PyObject* (*initTagMatch)(KruxMultiTagMatcher* self, PyObject* tags);           /// None, or nullptr
    PyObject* (*storeTags)(KruxMultiTagMatcher* self, PyObject* tag, PyObject* seen);  /// None, or nullptr
    int (*cacheTags)(KruxMultiTagMatcher* self, KruxDocument* doc, int force);       /// 0, or -1
    int (*matchesNode)(KruxMultiTagMatcher* self, xmlNode* node);
    int (*matchesHrefName)(KruxMultiTagMatcher* self, const xmlChar* href, const xmlChar* name);
    int (*matchesAttr)(KruxMultiTagMatcher* self, xmlAttr* attr);
};

/// _MultiTagMatcher: tags and node kinds; names usable only for the cached document.
struct KruxMultiTagMatcher {
    PyObject_HEAD
    const MultiTagMatcherOps* ops;
    PyObject* tagList;         /// strong: list of (namespace selector, name selector) tuples
    QNameEntry* names;         /// owned (PyMem): room for len(tagList) entries, or NULL
    size_t nameCount;          /// entries valid for cachedDoc
    size_t cachedDictSize;     /// size of cachedDoc's dictionary when names was built
    PyObject* cachedDoc;       /// strong: the _Document names refer to, or None
    int nodeTypes;             /// bit t: every node of libxml2 type t matches
};

extern PyTypeObject KruxMultiTagMatcherType;
extern const MultiTagMatcherOps multiTagMatcherOps;

/// New _MultiTagMatcher over tags (new reference), or nullptr with the tag errors.
KruxMultiTagMatcher* newMultiTagMatcher(PyObject* tags) noexcept;

/// Resolves the matcher's names in a parse's dictionary (adding those it lacks), for matching the names
/// libxml2 reports while parsing with that dictionary; 0, or -1 with MemoryError.
int cacheTagsInDict(KruxMultiTagMatcher* matcher, xmlDict* dict) noexcept;

/// Whether node matches href / name (NULL: any); -1 for a NULL node (exported as tagMatches).
int tagMatches(xmlNode* node, const xmlChar* href, const xmlChar* name) noexcept;
/// Calls the matcher's own _initTagMatch; an error stays set (exported as initTagMatch).
void initTagMatch(KruxElementTagMatcher* matcher, PyObject* tag) noexcept;

/// Class step: _ElementTagMatcher (published) and _MultiTagMatcher (readied only); _ElementIterator is
/// readied between them by iterators.cpp.
int readyTagMatcherType(PyObject* module) noexcept;
int readyMultiTagMatcherType(PyObject* module) noexcept;

}  // namespace krux
