// Read-only and restricted proxies handed to user hooks that run while a tree is being built or
// transformed (Python element-class lookups, XSLT extension elements), and the opaque wrappers of
// output parents that are not element-like.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

namespace krux {

struct KruxReadOnlyProxy;

/// C operations of _ReadOnlyProxy; slot order is ABI: append, never reorder.
struct ReadOnlyProxyOps {
    int (*assertNode)(KruxReadOnlyProxy* self);              /// 0, or -1 with ReferenceError
    int (*raiseUnsupportedType)(KruxReadOnlyProxy* self);    /// always -1 with TypeError
    void (*setFreeAfterUse)(KruxReadOnlyProxy* self);
    PyObject* (*copy)(KruxReadOnlyProxy* self);              /// new reference, or nullptr
    PyObject* (*getchildren)(KruxReadOnlyProxy* self);       /// new list, or nullptr
};

/// C operations of _AppendOnlyElementProxy: the base table, then append.
struct AppendOnlyProxyOps {
    ReadOnlyProxyOps base;
    int (*append)(KruxReadOnlyProxy* self, PyObject* other);  /// 0, or -1 with an exception
};

struct KruxReadOnlyProxy {
    PyObject_HEAD
    const ReadOnlyProxyOps* ops;
    int freeAfterUse;    /// 1: invalidating the group frees the node
    xmlNode* node;       /// not owned (except through freeAfterUse); NULL when unbound or invalidated
    PyObject* source;    /// strong: the group's root proxy (itself in a root), or None before linking
    PyObject* members;   /// strong: in a root, the list of the group's proxies (root first); else None
};

struct KruxOpaqueNodeWrapper {
    PyObject_HEAD
    xmlNode* node;  /// not owned; NULL once invalidated
};

struct KruxOpaqueDocumentWrapper;

/// C operations of _OpaqueDocumentWrapper; slot order is ABI: append, never reorder.
struct OpaqueDocumentWrapperOps {
    int (*assertNode)(KruxOpaqueDocumentWrapper* self);             /// 0, or -1
    int (*append)(KruxOpaqueDocumentWrapper* self, PyObject* other);  /// 0, or -1
};

struct KruxOpaqueDocumentWrapper {
    KruxOpaqueNodeWrapper base;  /// node: the document itself
    const OpaqueDocumentWrapperOps* ops;
};

/// A read-only proxy of node (element, comment, PI or entity reference; else TypeError). With source
/// None (or nullptr) it starts a group of its own; else source is a group's root proxy and the new proxy
/// joins that group. New reference, or nullptr with an exception.
PyObject* newReadOnlyProxy(PyObject* source, xmlNode* node) noexcept;
/// An output proxy of an element-like output parent: appending to an element, replacing the content
/// of a comment or PI. Joins source's group like newReadOnlyProxy.
PyObject* newAppendOnlyProxy(PyObject* source, xmlNode* node) noexcept;
/// An opaque wrapper of any node (a document node gets one that accepts appended copies).
PyObject* newOpaqueAppendOnlyNodeWrapper(xmlNode* node) noexcept;
/// Clears the node of an opaque wrapper: every later use fails instead of touching the node.
void invalidateOpaqueWrapper(PyObject* wrapper) noexcept;

/// Invalidates every proxy of source's group (freeing the nodes marked free-after-use); nothing for None.
void freeReadOnlyProxies(PyObject* source) noexcept;
/// Marks a read-only proxy so that invalidating its group frees its (unlinked) node.
void setFreeAfterUse(PyObject* proxy) noexcept;

/// The node of a normal element proxy, any read-only proxy or an opaque wrapper; nullptr with TypeError.
xmlNode* roNodeOf(PyObject* obj) noexcept;
/// The same for the writable targets only: element proxies, append-only proxies and opaque wrappers.
xmlNode* nonRoNodeOf(PyObject* obj) noexcept;

/// Class step: the read-only proxy classes and the opaque wrappers (none is a module attribute).
int readyReadOnlyTypes(PyObject* module) noexcept;

}  // namespace krux
