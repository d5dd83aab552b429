// _Document: the owner of one libxml2 document and of the parser that made it.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "krux/arbo.h"

namespace krux {

/// The operation table of _Document (slots 5-7 live in namespaces.cpp).
extern const KruxDocumentOps documentOps;

/// Keeps dtd, an internal subset taken out of doc's document, with doc until it goes (references in subtrees
/// cut out of the tree may still read through its entities), or frees it when it declares no general entity.
void retireInternalSubset(KruxDocument* doc, xmlDtd* dtd) noexcept;

/// Class step: readies and publishes _Document.
int readyDocumentType(PyObject* module) noexcept;

}  // namespace krux
