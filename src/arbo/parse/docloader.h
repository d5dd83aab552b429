// Resolvers and the external entity loader: what other units (XSLT, XInclude, validators) call.
#pragma once

#include <Python.h>
#include <libxml/parser.h>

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

}  // namespace krux
