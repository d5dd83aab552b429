// _Document: the owner of one libxml2 document and of the parser that made it.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "krux/arbo.h"

namespace krux {

/// The operation table of _Document (slots 5-7 live in namespaces.cpp).
extern const KruxDocumentOps documentOps;

/// Told of every document object made and freed. Test builds set both (the audit's list of live documents,
/// src/arbo/module/arbo.cpp); otherwise they stay null.
struct DocumentWatch {
    void (*made)(KruxDocument* doc) noexcept;   // from its tp_new, before it owns a libxml2 document
    void (*freed)(KruxDocument* doc) noexcept;  // first thing in its dealloc
};
extern DocumentWatch documentWatch;

/// The live documents as the test-only audit reads them (capsule krux.arbo._document_registry, published by
/// test builds only).
struct DocumentRegistry {
    PyObject* (*liveDocuments)();               // new list of the live _Document objects, nullptr on error
    int (*awaitSharedRead)(KruxDocument* doc);  // as in arbo/tree/docguard.h: 0, 1 after a wait, -1 on error
    uint64_t (*detachedTrees)();                // tree records in use (liveness.h): 0 when no detached tree
                                                // is known to have a proxy
};

/// Class step: readies and publishes _Document.
int readyDocumentType(PyObject* module) noexcept;

}  // namespace krux
