// _Document: owns one libxml2 document, frees it when the last proxy into it is gone.
#include "arbo/tree/document.h"

#include <libxml/hash.h>

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/idrecords.h"
#include "arbo/tree/cuttrees.h"
#include "arbo/base/startup.h"
#include "arbo/tree/parserlink.h"
#include "arbo/tree/proxy.h"
#include "core/dicthold.h"
#include "core/dictnames.h"
#include "core/ref.h"
#include "core/treewalk.h"

#include <utility>

namespace krux {


namespace {

// ---- C operations ------------------------------------------------------------------------------------

PyObject* documentGetroot(KruxDocument* self) noexcept {
    if (!self->xmlDocument) Py_RETURN_NONE;
    if (awaitSharedRead(self) < 0) return nullptr;
    xmlNode* root = xmlDocGetRootElement(self->xmlDocument);
    if (!root) Py_RETURN_NONE;
    return elementFactory(self, root);
}

int documentHasInternalSubset(KruxDocument* self) noexcept {
    return self->xmlDocument && self->xmlDocument->intSubset;
}

PyObject* documentGetdoctype(KruxDocument* self) noexcept {
    if (assertValidDoc(self) < 0) return nullptr;
    xmlDoc* doc = self->xmlDocument;
    Ref<> publicId = none();
    Ref<> systemUrl = none();
    if (xmlDtd* dtd = doc->intSubset) {
        if (dtd->ExternalID && !(publicId = steal(funicode(dtd->ExternalID)))) return nullptr;
        if (dtd->SystemID && !(systemUrl = steal(funicode(dtd->SystemID)))) return nullptr;
    }
    if (xmlDtd* dtd = doc->extSubset) {
        auto emptyOrNone = [](PyObject* v) { return v == Py_None || PyUnicode_GET_LENGTH(v) == 0; };
        if (dtd->ExternalID && emptyOrNone(publicId.get()) && !(publicId = steal(funicode(dtd->ExternalID))))
            return nullptr;
        if (dtd->SystemID && emptyOrNone(systemUrl.get()) && !(systemUrl = steal(funicode(dtd->SystemID))))
            return nullptr;
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    Ref<> rootName = root ? steal(funicode(root->name)) : none();
    if (!rootName) return nullptr;
    return PyTuple_Pack(3, rootName.get(), publicId.get(), systemUrl.get());
}

PyObject* documentGetxmlinfo(KruxDocument* self) noexcept {
    if (assertValidDoc(self) < 0) return nullptr;
    Ref<> version = steal(funicode(self->xmlDocument->version));
    if (!version) return nullptr;
    Ref<> encoding = steal(funicode(self->xmlDocument->encoding));
    if (!encoding) return nullptr;
    return PyTuple_Pack(2, version.get(), encoding.get());
}

PyObject* documentStandaloneValue(KruxDocument* self) noexcept {
    if (assertValidDoc(self) < 0) return nullptr;
    int standalone = self->xmlDocument->standalone;
    if (standalone == -1) Py_RETURN_NONE;
    return PyBool_FromLong(standalone == 1);
}

// ---- type slots --------------------------------------------------------------------------------------

PyObject* documentNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxDocument*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &documentOps;
    self->prefixCounter = 0;
    self->prefixTail = newRef(Py_None);
    self->xmlDocument = nullptr;
    self->parser = newRef(Py_None);
    if (objectWatch.documentMade) objectWatch.documentMade(self);
    return reinterpret_cast<PyObject*>(self);
}

// Documents with more nodes than this are freed with the GIL released.
constexpr int kLargeDocumentNodes = 1000;

// Whether doc's tree has more than limit nodes; looks at limit + 1 of them at most.
bool hasMoreNodes(xmlDoc* doc, int limit) noexcept {
    int count = 0;
    return walkSubtree<kWalkAllBelow>(reinterpret_cast<xmlNode*>(doc), [&](xmlNode*) { return ++count <= limit; });
}

// Nothing Python owns is reachable from a document whose object is going: every proxy holds that object.
// So a large tree goes with the GIL released, and threads that drop their documents at the same time
// free them side by side.
// Freeing asks the dictionary which names it owns: not while another thread's parse adds names to it (see
// core/dicthold.h). With the GIL released the free holds the dictionary, whichever thread's it is.
void freeDocument(xmlDoc* doc) noexcept {
    if (!doc) return;
    if (hasMoreNodes(doc, kLargeDocumentNodes)) {
        SavedError pending;  // (a dealloc leaves what was raised before it as it was)
        GilRelease nogil{doc->dict};
        if (!nogil.failed()) {
            xmlFreeDoc(doc);
            return;
        }
        PyErr_Clear();  // no memory for the hold: freed with the GIL held
    }
    freeXmlDoc(doc);
}

// The subsets docinfo.clear() took out go before the tree, as libxml2 frees a document's own subsets (their
// names may be in its dictionary): no node of the tree reads through them any more (see copynode.cpp).
void freeRetiredSubsets(KruxDocument* self) noexcept {
    while (xmlDtd* dtd = self->retiredSubsets) {
        self->retiredSubsets = reinterpret_cast<xmlDtd*>(std::exchange(dtd->next, nullptr));
        freeXmlDtd(dtd);
    }
}

void documentDealloc(PyObject* op) noexcept {
    auto* self = reinterpret_cast<KruxDocument*>(op);
    // (a dealloc may run while an exception propagates: other code's node callbacks, which the frees below call,
    // perhaps without the GIL, must not see it)
    SavedError pending;
    keepNodeCallbackFor(self->xmlDocument);  // (the document's hold of the callbacks goes through it)
    if (objectWatch.documentFreed) objectWatch.documentFreed(self);
    PyObject_GC_UnTrack(op);
    freeRetiredSubsets(self);
    if (self->xmlDocument) forgetCutTopsOf(self->xmlDocument);
    freeDictNameCache(std::exchange(self->dictNames, nullptr));  // (strings of the dictionary freed next)
    freeDocument(std::exchange(self->xmlDocument, nullptr));
    Py_CLEAR(self->prefixTail);
    Py_CLEAR(self->parser);
    freeDocumentTagTexts(self);
    Py_TYPE(op)->tp_free(op);
}

int documentTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<KruxDocument*>(op)->parser);
    return 0;
}

int documentClear(PyObject* op) noexcept {
    Py_CLEAR(reinterpret_cast<KruxDocument*>(op)->parser);
    return 0;
}

}  // namespace

void retireInternalSubset(KruxDocument* doc, xmlDtd* dtd) noexcept {
    // nothing else points into a DTD that declares no general entity
    if (!dtd->entities || xmlHashSize(static_cast<xmlHashTable*>(dtd->entities)) <= 0) {
        freeXmlDtd(dtd);
        return;
    }
    dtd->next = reinterpret_cast<xmlNode*>(doc->retiredSubsets);
    doc->retiredSubsets = dtd;
}

const KruxDocumentOps documentOps = {
    documentGetroot,
    documentHasInternalSubset,
    documentGetdoctype,
    documentGetxmlinfo,
    documentStandaloneValue,
    documentBuildNewPrefix,
    documentFindOrBuildNodeNs,
    documentSetNodeNs,
};

}  // namespace krux

PyTypeObject KruxDocumentType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._Document",
    .tp_basicsize = sizeof(KruxDocument),
    .tp_dealloc = krux::documentDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Internal base class to reference a libxml document.\n\n"
              "    When instances of this class are garbage collected, the libxml\n"
              "    document is cleaned up.\n    ",
    .tp_traverse = krux::documentTraverse,
    .tp_clear = krux::documentClear,
    .tp_new = krux::documentNew,
};

namespace krux {

ParserLink parserLink;

KruxDocument* documentFactory(xmlDoc* doc, PyObject* parser) noexcept {
    auto* result = reinterpret_cast<KruxDocument*>(documentNew(&KruxDocumentType, nullptr, nullptr));
    if (!result) {
        freeXmlDoc(doc);
        return nullptr;
    }
    // from here on the document object owns doc: releasing it frees doc
    result->xmlDocument = doc;
    noteIdTable(doc);  // records made by code that did not file them itself are dropped as they go, too
    PyObject* owner = parser && parser != Py_None ? newRef(parser) : parserLink.defaultParser();
    if (!owner) {
        Py_DECREF(result);
        return nullptr;
    }
    Py_SETREF(result->parser, owner);
    return result;
}

int readyDocumentType(PyObject* module) noexcept { return readyType(module, &KruxDocumentType, &documentOps, true); }

}  // namespace krux
