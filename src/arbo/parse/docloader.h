// Resolvers, the external entity loader and the loader scope of one operation: what other units (XSLT,
// XInclude, validators) call.
#pragma once

#include <Python.h>
#include <libxml/parser.h>

#include "core/ref.h"

namespace krux {

/// The library's external entity loader; installed once at start-up and left in place, so units that
/// "install" it around their libxml2 calls may simply leave it (re-installing it is harmless).
xmlParserInput* localResolver(const char* url, const char* publicId, xmlParserCtxt* ctxt) noexcept;
/// Before libxml2 first asks its catalogs: sets them up, leaving the network URLs out of those that
/// XML_CATALOG_FILES names (libxml2 2.9 would fetch them whatever the options), once per process. Needs the GIL.
void keepSystemCatalogsLocal() noexcept;
/// libxml2's loader that was in force at import (may be nullptr).
xmlExternalEntityLoader defaultEntityLoader() noexcept;
/// New empty _ResolverRegistry (new reference), or nullptr.
PyObject* newResolverRegistry() noexcept;
/// Shallow copy of a registry (new reference); None gives a new empty registry.
PyObject* copyResolverRegistry(PyObject* registry) noexcept;
bool isResolverRegistry(PyObject* obj) noexcept;
/// What a resolver answered: kind 1 empty, 2 string (data bytes, fileName base URL or None), 3 file name
/// (fileName bytes), 4 file (fileObject, fileName); the objects are borrowed from the record.
struct ResolvedInput {
    int kind;
    PyObject* data;
    PyObject* fileName;
    PyObject* fileObject;
};
/// Fills out and returns true when obj is a resolver's answer record (_InputDocument); false otherwise.
bool resolvedInputOf(PyObject* obj, ResolvedInput* out) noexcept;
/// The type name of the answer records, for messages.
const char* resolvedInputTypeName() noexcept;
/// Moves every element and attribute name of doc into dict; -1 when the dictionary fails.
int internalizeHtmlNames(xmlDict* dict, xmlDoc* doc) noexcept;

/// Body step: saves libxml2's loader as the fallback and installs the library's loader.
int initDefaultEntityLoader(PyObject* module) noexcept;

// ---- one operation's loads ---------------------------------------------------------------------------

/// The resolver context that the external loads of one validation or XInclude run go through: a private
/// parser context carrying the resolvers and the no-network setting of the parser in charge (the calling
/// thread's default parser when there is none), pushed as the thread's implied context for the scope.
/// Exceptions a resolver raises are kept there and come out through raiseIfStored().
class [[nodiscard]] LoaderScope {
public:
    LoaderScope() noexcept = default;
    LoaderScope(const LoaderScope&) = delete;
    LoaderScope& operator=(const LoaderScope&) = delete;
    ~LoaderScope() { leave(); }
    /// Pushes the context for parser (a _BaseParser, or None); -1 with an exception. Without resolvers the
    /// context only carries the parser's no-network setting (for loads the caller's resolvers already saw).
    int enter(PyObject* parser, bool withResolvers = true) noexcept;
    /// Pops the context (keeping a pending exception aside); safe to call twice.
    void leave() noexcept;
    /// -1 with the exception a resolver raised during the scope, else 0.
    int raiseIfStored() noexcept;
    /// The context pushed (borrowed), or nullptr before enter.
    PyObject* context() const noexcept { return context_.get(); }

private:
    Ref<> context_;  // strong: the _ParserContext pushed
    bool pushed_ = false;
};

}  // namespace krux
