// _Document: the owner of one libxml2 document and of the parser that made it.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "krux/arbo.h"

namespace krux {

/// The operation table of _Document (slots 5-7 live in namespaces.cpp).
extern const KruxDocumentOps documentOps;

/// Class step: readies and publishes _Document.
int readyDocumentType(PyObject* module) noexcept;

}  // namespace krux
