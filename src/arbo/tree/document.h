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

/// The live documents and proxies as the test-only audit reads them (capsule krux.arbo._document_registry,
/// published by test builds only; kept by arbo/tree/proxy.h's objectWatch).
struct DocumentRegistry {
    PyObject* (*liveDocuments)();               // new list of the live _Document objects, nullptr on error
    int (*awaitSharedRead)(KruxDocument* doc);  // as in arbo/tree/docguard.h: 0, 1 after a wait, -1 on error
    /// Calls visit(proxy, data) for every live proxy object (borrowed: visit must run no Python code); -1 when
    /// the list missed one as memory ran out, else 0.
    int (*forEachProxy)(void (*visit)(KruxElement* proxy, void* data), void* data);
    /// Has freed(doc) told of every document object as it goes, first thing in its dealloc (its libxml2 document
    /// whole); nullptr for none. freed must run no Python code and leave a pending exception as it was.
    void (*watchFreed)(void (*freed)(KruxDocument* doc) noexcept);
    /// Whether krux's node deregistration callbacks, from this thread's slot on, lead to none of them twice.
    bool (*nodeCallbackChainEnds)();
    /// Before a dictionary is read with the GIL held (core/dicthold.h): 1 after waiting (GIL released) until no
    /// other thread held it, else 0.
    int (*awaitDictIdle)(const xmlDict* dict);
    /// Calls visit(dict, data) for each dictionary that krux keeps a hold of (every thread's own, those held or
    /// waited for now) and that no other thread holds now: readable with the GIL held until it is let go (visit
    /// must run no Python code and not let it go).
    void (*forEachIdleDictionary)(void (*visit)(xmlDict* dict, void* data), void* data);
};

/// Class step: readies and publishes _Document.
int readyDocumentType(PyObject* module) noexcept;

/// What no operation leaves behind once it has returned, as the test-only audit reads it when a test ends
/// (capsule krux.arbo._rest_probe, published by test builds only).
struct RestProbe {
    int (*claimsHeld)() noexcept;               // dictionary claims this thread holds (core/dictpause.h)
    bool (*collectorPausedByClaims)() noexcept;  // the collector is off for this thread's claims
    int (*offGilWork)() noexcept;               // gOffGilWork: holds taken and GIL releases under way, all threads
    Py_ssize_t (*stylesheetsRunning)() noexcept;  // compiled stylesheets a call runs (arbo/xslt/xslt.h)
};

}  // namespace krux
