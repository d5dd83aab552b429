// Per-namespace registries: element classes for the namespace class lookup, and the process-wide
// extension-function registries that XPath and XSLT evaluation contexts read.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "krux/arbo.h"

namespace krux {

struct KruxNamespaceRegistry;

/// C operations of _NamespaceRegistry; slot order is ABI: append, never reorder.
struct NamespaceRegistryOps {
    PyObject* (*get)(KruxNamespaceRegistry* self, PyObject* name);             /// new ref; KeyError when missing
    PyObject* (*getForString)(KruxNamespaceRegistry* self, const char* name);  /// as get, for a C string
};

/// _NamespaceRegistry: one namespace's entries, keyed by UTF-8 name bytes (or None).
struct KruxNamespaceRegistry {
    PyObject_HEAD
    const NamespaceRegistryOps* ops;
    PyObject* nsUri;       /// strong: the URI as given (str, bytes) or None
    PyObject* nsUriUtf8;   /// strong: bytes, or None
    PyObject* entries;     /// strong: dict name key (bytes or None) -> registered object; changed only
                           /// through the registry (its mapping protocol), never directly
    const char* nsUriPtr;  /// borrowed: the characters of nsUriUtf8, or nullptr for None
    unsigned long long version;  /// changes with every change of entries
    struct StringIndex* index;   /// owned: entries by C string for the class lookup, or nullptr
};

/// _XPathFunctionNamespaceRegistry: a function registry with the prefix XPath expressions may use.
struct KruxXPathFunctionNamespaceRegistry {
    KruxNamespaceRegistry base;
    PyObject* prefix;      /// strong: str as set, or None when no prefix is set
    PyObject* prefixUtf8;  /// strong: bytes, or None
};

extern PyTypeObject KruxNamespaceRegistryType;
extern PyTypeObject KruxClassNamespaceRegistryType;
extern PyTypeObject KruxFunctionNamespaceRegistryType;
extern PyTypeObject KruxXPathFunctionNamespaceRegistryType;

/// The module-wide dict namespace key (UTF-8 bytes or None) -> _XPathFunctionNamespaceRegistry, in
/// creation order (borrowed; nullptr before start-up). Every value is an _XPathFunctionNamespaceRegistry,
/// every entry key non-empty UTF-8 bytes.
PyObject* functionNamespaceRegistries() noexcept;

/// New list of (prefix bytes, namespace URI bytes) for every function registry with both set.
PyObject* findAllExtensionPrefixes() noexcept;

/// Accessors over a registry object (any registry class; borrowed results).
inline PyObject* registryNamespaceUtf8(PyObject* registry) noexcept {
    return reinterpret_cast<KruxNamespaceRegistry*>(registry)->nsUriUtf8;  /// bytes or None
}
inline PyObject* registryEntries(PyObject* registry) noexcept {
    return reinterpret_cast<KruxNamespaceRegistry*>(registry)->entries;  /// dict
}
/// Prefix bytes of an _XPathFunctionNamespaceRegistry, or None.
inline PyObject* registryPrefixUtf8(PyObject* registry) noexcept {
    return reinterpret_cast<KruxXPathFunctionNamespaceRegistry*>(registry)->prefixUtf8;
}

/// The namespace class lookup function (state: ElementNamespaceClassLookup or None).
PyObject* findNsElementClass(PyObject* state, KruxDocument* doc, xmlNode* node) noexcept;
/// Exported form: doc must be None or a _Document.
PyObject* lookupNamespaceElementClass(PyObject* state, PyObject* doc, xmlNode* node) noexcept;

/// Class step: the registry classes and ElementNamespaceClassLookup.
int readyNamespaceClassTypes(PyObject* module) noexcept;
/// Body step: functionNamespaceRegistries and FunctionNamespace.
int initFunctionNamespaces(PyObject* module) noexcept;

}  // namespace krux
