// Canonical XML 1.0 through libxml2's C14N module: to memory, to file names and to Python file-likes.
#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlIO.h>

#include <climits>
#include <cstdint>

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/expand_entities.h"
#include "arbo/tree/copynode.h"
#include "arbo/tree/proxy.h"
#include "core/compat_python.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "arbo/output/serializer.h"
#include "arbo/output/serializer_internal.h"
#include "core/stackguard.h"
#include "arbo/base/startup.h"
#include "core/treewalk.h"
#include "core/dicthold.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
constexpr char kPrefixTooLong[] = "Prefix too long";
constexpr char kC14NFailed[] = "C14N failed";
constexpr char kFileExpected[] = "File or filename expected, got '%s'";
constexpr char kTooDeep[] = "C14N failed: the tree is nested too deeply";
constexpr char kEntityReferenceAlone[] =
    "C14N failed: the entity reference &%s; cannot be canonicalised on its own, since canonical XML writes what "
    "an entity stands for instead of a reference to it: canonicalise the element that holds it";
constexpr char kRelativeNamespace[] =
    "C14N failed: the namespace URI '%s' is relative, and canonical XML 1.0 refuses relative namespace URIs";
constexpr char kNamespaceNoUri[] =
    "C14N failed: the namespace URI '%s' cannot be read as a URI, and canonical XML 1.0 refuses what it cannot "
    "tell from a relative one";
}  // namespace msg

// ---- stack budget -------------------------------------------------------------------------------------

namespace {

// libxml2's C14N walk recurses once per nesting level (about 150 bytes a level); keep a wide margin.
constexpr size_t kStackBytesPerLevel = 512;
constexpr size_t kFallbackDepthBudget = 2000;

// Nesting levels that the recursive canonicaliser may take on what is left of this thread's stack.
size_t c14nDepthBudget() noexcept {
    return stackBytesLeft(kFallbackDepthBudget * kStackBytesPerLevel) / kStackBytesPerLevel;
}

// 0 when no node below top is nested deeper than the stack allows, else -1 with C14NError.
int checkC14NDepth(xmlNode* top) noexcept {
    if (walkGoesDeeper<kWalkAllBelow>(top, c14nDepthBudget(), [](xmlNode*) {})) {
        raiseKruxError(errorsState.c14nError, msg::kTooDeep);
        return -1;
    }
    return 0;
}

}  // namespace

// ---- inclusive prefixes -------------------------------------------------------------------------------

namespace {

// Appends one prefix, kept alive by keep; -1 with an exception.
int addPrefix(PyObject* item, PyObject* keep, const xmlChar** array, Py_ssize_t& count) noexcept {
    Ref<> bytes = steal(utf8(item));
    if (!bytes) return -1;
    if (PyBytes_GET_SIZE(bytes.get()) > INT_MAX) {
        PyErr_SetString(PyExc_ValueError, msg::kPrefixTooLong);
        return -1;
    }
    if (PyList_Append(keep, bytes.get()) < 0) return -1;
    array[count++] = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get()));
    return 0;
}

}  // namespace

const xmlChar** convertNsPrefixes(PyObject* prefixes, PyObject* keep) noexcept {
    Py_ssize_t n = PyObject_Length(prefixes);
    if (n < 0) return nullptr;
    if (static_cast<size_t>(n) >= PY_SSIZE_T_MAX / sizeof(xmlChar*)) {
        raiseNoMemory();
        return nullptr;
    }
    auto** array = static_cast<const xmlChar**>(PyMem_Malloc((static_cast<size_t>(n) + 1) * sizeof(xmlChar*)));
    if (!array) {
        raiseNoMemory();
        return nullptr;
    }
    Py_ssize_t count = 0;
    auto fail = [&]() -> const xmlChar** {
        PyMem_Free(array);
        return nullptr;
    };
    // The array has room for the length reported up front; an iteration that yields more stops there.
    if (PyList_Check(prefixes) || PyTuple_Check(prefixes)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(prefixes) && count < n; ++i) {
            Ref<> item = borrow(PySequence_Fast_GET_ITEM(prefixes, i));
            if (addPrefix(item.get(), keep, array, count) < 0) return fail();
        }
    } else {
        Ref<> iterator = steal(PyObject_GetIter(prefixes));
        if (!iterator) return fail();
        while (count < n) {
            Ref<> item = steal(PyIter_Next(iterator.get()));
            if (!item) {
                if (PyErr_Occurred()) return fail();
                break;
            }
            if (addPrefix(item.get(), keep, array, count) < 0) return fail();
        }
    }
    array[count] = nullptr;
    return array;
}

// ---- writing -------------------------------------------------------------------------------------------

namespace {

// The inclusive prefix array of one call with the strings it points into.
class PrefixArray {
public:
    PrefixArray() = default;
    PrefixArray(const PrefixArray&) = delete;
    ~PrefixArray() { PyMem_Free(array_); }
    // Converts prefixes when they are true by the truth test; -1 with an exception.
    int convert(PyObject* prefixes) noexcept {
        if (!prefixes) return 0;
        int truth = PyObject_IsTrue(prefixes);
        if (truth <= 0) return truth;
        keep_ = steal(PyList_New(0));
        if (!keep_) return -1;
        array_ = convertNsPrefixes(prefixes, keep_.get());
        return array_ ? 0 : -1;
    }
    xmlChar** get() const noexcept { return const_cast<xmlChar**>(array_); }

private:
    const xmlChar** array_ = nullptr;
    Ref<> keep_;  // the bytes array_ points into
};

// How libxml2's canonicaliser takes a declared namespace URI: 0 when it writes it (no URI at all counts as
// written), 1 when it refuses it as relative (no scheme), 2 when it cannot read it as a URI.
int refusedNamespaceUri(const xmlChar* href) noexcept {
    if (!href || !*href) return 0;
    xmlURI* uri = xmlParseURI(reinterpret_cast<const char*>(href));
    if (!uri) return 2;
    int refused = !uri->scheme || !*uri->scheme ? 1 : 0;
    xmlFreeURI(uri);
    return refused;
}

// The first namespace declaration in top's output that canonical XML 1.0 refuses (those in scope at top,
// then those below it), or nullptr; *how is refusedNamespaceUri's answer for it.
const xmlNs* refusedDeclaration(xmlNode* top, int* how) noexcept {
    *how = 0;
    if (!top || top->type != XML_ELEMENT_NODE) return nullptr;
    const xmlNs* found = nullptr;
    if (xmlNs** inScope = xmlGetNsList(top->doc, top)) {
        for (xmlNs** ns = inScope; *ns && !found; ++ns)
            if ((*how = refusedNamespaceUri((*ns)->href))) found = *ns;
        xmlFree(inScope);
    }
    if (found) return found;
    walkSubtree<kWalkElementsBelow>(top, [&](xmlNode* element) {
        for (const xmlNs* ns = element->nsDef; ns && !found; ns = ns->next)
            if ((*how = refusedNamespaceUri(ns->href))) found = ns;
        return !found;
    });
    return found;
}

// Raises C14NError with a message of the format and one text (UTF-8).
void raiseC14NErrorNaming(const char* format, const xmlChar* text) noexcept {
    Ref<> message = steal(PyUnicode_FromFormat(format, text ? reinterpret_cast<const char*>(text) : ""));
    const char* utf8 = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
    if (utf8) raiseKruxError(errorsState.c14nError, utf8);
}

// After libxml2's canonicaliser failed on top's output (top: the node canonicalised, or the document's root
// element): C14NError that says what it could not write and why, else the message of the log's first entry,
// else "C14N failed".
void raiseC14NError(xmlNode* top, PyObject* errorLog) noexcept {
    if (top && top->type == XML_ENTITY_REF_NODE) {
        raiseC14NErrorNaming(msg::kEntityReferenceAlone, top->name);
        return;
    }
    int how;
    if (const xmlNs* ns = refusedDeclaration(top, &how)) {
        raiseC14NErrorNaming(how == 1 ? msg::kRelativeNamespace : msg::kNamespaceNoUri, ns->href);
        return;
    }
    if (errorLog && errorLog != Py_None) {
        Py_ssize_t length = PyObject_Length(errorLog);
        if (length > 0) {
            Ref<> entry = steal(PySequence_GetItem(errorLog, 0));
            Ref<> message = entry ? steal(PyObject_GetAttrString(entry.get(), "message")) : Ref<>();
            const char* text = message && PyUnicode_Check(message.get()) ? PyUnicode_AsUTF8(message.get()) : nullptr;
            if (text) {
                raiseKruxError(errorsState.c14nError, text);
                return;
            }
        }
        PyErr_Clear();
    }
    raiseKruxError(errorsState.c14nError, msg::kC14NFailed);
}

// libxml2's canonicaliser writes text that stands beside the root element (a tail given to the root through the
// API), which a document cannot hold: it is left out like document-level whitespace. For a namespace node libxml2
// passes the declaration itself, whose type field sits where a node's does.
int visibleInDocument(void*, xmlNode* node, xmlNode* parent) noexcept {
    if (node && (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && parent &&
        (parent->type == XML_DOCUMENT_NODE || parent->type == XML_HTML_DOCUMENT_NODE))
        return 0;
    return 1;
}

// xmlC14NDocSaveTo for a whole document (no node set).
int c14nSaveTo(xmlDoc* doc, int mode, xmlChar** prefixes, bool withComments, xmlOutputBuffer* buf) noexcept {
    return xmlC14NExecute(doc, visibleInDocument, nullptr, mode, prefixes, withComments ? 1 : 0, buf);
}

// xmlC14NDocSave: to a file name, compressed at the given level; the byte count or -1.
int c14nSave(xmlDoc* doc, int mode, xmlChar** prefixes, bool withComments, const char* path,
             int compression) noexcept {
    xmlOutputBuffer* buf = xmlOutputBufferCreateFilename(path, nullptr, compression);
    if (!buf) return -1;
    int written = c14nSaveTo(doc, mode, prefixes, withComments, buf);
    int closed = xmlOutputBufferClose(buf);
    return written < 0 ? written : closed;
}

// A private document holding copies of what is canonicalised, with escaped namespace URIs: the whole of base
// (its comments and PIs beside the root included) when node is NULL or stands for it, else node alone.
xmlDoc* escapedCopyDoc(xmlDoc* base, xmlNode* node, bool withSiblings) noexcept {
    xmlDoc* doc = copyDocWhole(base, 0);
    if (!doc) {
        raiseNoMemory();
        return nullptr;
    }
    bool whole = !node || !needsWrapperDoc(base, node, withSiblings);
    for (xmlNode* child = whole ? base->children : node; child; child = whole ? child->next : nullptr) {
        xmlNode* copy;
        if (child->type == XML_ELEMENT_NODE)
            copy = copyWithEscapedNamespaces(child, doc, true, false);
        else if (!whole || child->type == XML_COMMENT_NODE || child->type == XML_PI_NODE)
            copy = copyNodeWhole(child, doc, 1);
        else
            continue;
        if (!copy) {
            freeXmlDoc(doc);
            raiseNoMemory();
            return nullptr;
        }
        xmlAddChild(reinterpret_cast<xmlNode*>(doc), copy);
    }
    return doc;
}

// The document libxml2 canonicalises for an element or a whole document: the document itself, a wrapper whose
// root borrows the element's children, or a private copy when a declared namespace URI needs escaping (libxml2's
// canonicaliser writes them as they are) or entity references need replacing (it refuses them). Opened after
// the caller's Python code has run, since a wrapper changes the tree for as long as it exists.
class C14NSource {
public:
    C14NSource() noexcept = default;
    C14NSource(const C14NSource&) = delete;
    C14NSource& operator=(const C14NSource&) = delete;
    ~C14NSource() { close(); }

    // element NULL: the whole of document. checkNamespaces false skips the look over the tree for URIs that
    // need escaping, for callers that check the output instead; expandEntities makes the private copy with
    // every entity reference replaced (C14NError for one that cannot be). -1 with an exception.
    int open(KruxDocument* document, KruxElement* element, bool withSiblings, bool checkNamespaces,
             bool expandEntities = false) noexcept {
        xmlDoc* own = document->xmlDocument;
        xmlNode* top = element ? element->node : xmlDocGetRootElement(own);
        if (expandEntities || (checkNamespaces && top && namespacesNeedEscaping(top))) {
            doc_ = escapedCopyDoc(own, element ? element->node : nullptr, withSiblings);
            if (!doc_) return -1;
            copied_ = true;
            xmlNode* root = xmlDocGetRootElement(doc_);
            if (expandEntities && root && expandEntityReferences(root, own, element ? element->node : nullptr) < 0)
                return -1;
        } else if (element && needsWrapperDoc(own, element->node, withSiblings)) {
            // a wrapper document borrows the element's children: no other thread may read the tree meanwhile
            if (wrapping_.enter(document) < 0 || assertValidNode(element) < 0) return -1;
            own_ = element->document->xmlDocument;
            doc_ = plainFakeRootDoc(own_, element->node, withSiblings);
            if (!doc_) return -1;
            if (namespaces_.bind(doc_) < 0) return -1;
        } else {
            own_ = doc_ = own;
        }
        return checkC14NDepth(reinterpret_cast<xmlNode*>(doc_));
    }
    xmlDoc* doc() const noexcept { return doc_; }
    // libxml2 reads a wrapper with the GIL held; the document itself under the read guard with the GIL released.
    bool borrowed() const noexcept { return doc_ && own_ && doc_ != own_; }
    bool isPrivate() const noexcept { return copied_; }
    // Gives borrowed children back (before anything can see the tree again) and frees what was made.
    void close() noexcept {
        namespaces_.unbind();
        if (copied_) freeXmlDoc(doc_);
        else if (borrowed()) destroyWrapperDocument(own_, doc_);
        doc_ = own_ = nullptr;
        copied_ = false;
        wrapping_.leave();
    }

private:
    xmlDoc* doc_ = nullptr;  // what libxml2 reads: own_, a wrapper, or a private copy (owned when copied_)
    xmlDoc* own_ = nullptr;  // borrowed: the element's document when doc_ is it or wraps it
    bool copied_ = false;
    WrapperNamespaces namespaces_;
    DocumentQuickLend wrapping_;  // held while a wrapper exists
};

}  // namespace

// Everything that runs Python code of the caller's (prefix iteration, __fspath__, the target's write) happens
// before the wrapper document is made or after it is gone: while it exists the element's children point at
// a temporary root that no proxy may ever see, and nothing may change the tree under libxml2.
int writeC14NToFile(PyObject* f, KruxElement* element, bool exclusive, bool withComments, int compression,
                    PyObject* inclusiveNsPrefixes) noexcept {
    PrefixArray prefixes;
    if (prefixes.convert(inclusiveNsPrefixes) < 0) return -1;
    Ref<> file = steal(getFSPathOrObject(f));
    if (!file) return -1;
    bool close = false;
    if (compression && !zlibEnabled() && (PyUnicode_Check(file.get()) || PyBytes_Check(file.get()))) {
        Ref<> kwargs = steal(Py_BuildValue("{ss}", "mode", "wb"));
        Ref<> args = steal(PyTuple_Pack(1, file.get()));
        if (!kwargs || !args) return -1;
        file = steal(PyObject_Call(builtinOpen(), args.get(), kwargs.get()));
        if (!file) return -1;
        close = true;
    }
    Ref<> name;
    Ref<> writer;
    if (PyUnicode_Check(file.get()) || PyBytes_Check(file.get())) {
        name = steal(libxmlOutputFileName(file.get()));
        if (!name) return -1;
    } else {
        int hasWrite = compat::hasAttrString(file.get(), "write");
        if (hasWrite < 0) return -1;
        if (!hasWrite) {
            PyErr_Format(PyExc_TypeError, msg::kFileExpected, Py_TYPE(file.get())->tp_name);
            return -1;
        }
        Ref<> level = steal(PyLong_FromLong(compression));
        if (!level) return -1;
        writer = steal(reinterpret_cast<PyObject*>(newFilelikeWriter(file.get(), level.get(), close)));
        if (!writer) return -1;
        auto* w = reinterpret_cast<KruxFilelikeWriter*>(writer.get());
        Py_SETREF(w->errorLog, newErrorLog());
        if (!w->errorLog) {
            w->errorLog = newRef(Py_None);
            return -1;
        }
    }
    auto* w = reinterpret_cast<KruxFilelikeWriter*>(writer.get());

    int mode = exclusive ? XML_C14N_EXCLUSIVE_1_0 : XML_C14N_1_0;
    int rc = 0;
    bool failed = false;
    xmlOutputBuffer* memory = nullptr;
    MemoryWatch watch;  // libxml2's canonicaliser and copies leave out what they could not copy
    // libxml2 refuses entity references: a failure on a tree that holds some writes a copy without them
    for (bool expandEntities : {false, true}) {
        if (memory) {
            xmlOutputBufferClose(memory);
            memory = nullptr;
        }
        C14NSource source;
        rc = source.open(element->document, element, true, static_cast<bool>(name) || expandEntities, expandEntities);
        xmlDoc* doc = source.doc();
        failed = false;
        if (rc == 0 && name) {
            const char* path = PyBytes_AS_STRING(name.get());
            int written;
            DocumentRead reading;
            if (source.borrowed()) {
                written = c14nSave(doc, mode, prefixes.get(), withComments, path, compression);
            } else if (!source.isPrivate() && reading.enterFor(element) < 0) {
                written = 0;
                rc = -1;
            } else {
                GilRelease nogil{kNoDictionary};  // libxml2's canonicaliser interns nothing and frees no node
                written = c14nSave(doc, mode, prefixes.get(), withComments, path, compression);
            }
            failed = written < 0;
        } else if (rc == 0) {
            // into memory first: the target's write() runs once libxml2 has let go of the tree
            memory = xmlAllocOutputBuffer(nullptr);
            if (!memory) {
                raiseNoMemory();
                rc = -1;
            } else if (connectErrorLog(w->errorLog) < 0) {
                rc = -1;
            } else {
                int written = c14nSaveTo(doc, mode, prefixes.get(), withComments, memory);
                if (written >= 0 && outputMayHoldUnescapedDeclarations(xmlBufContent(memory->buffer),
                                                                       xmlBufUse(memory->buffer))) {
                    // a declared URI may need escaping: once more, with the tree checked
                    source.close();
                    xmlOutputBufferClose(memory);
                    memory = xmlAllocOutputBuffer(nullptr);
                    if (!memory) {
                        raiseNoMemory();
                        rc = -1;
                    } else if ((rc = source.open(element->document, element, true, true, expandEntities)) == 0) {
                        written = c14nSaveTo(source.doc(), mode, prefixes.get(), withComments, memory);
                    }
                }
                if (disconnectErrorLog(w->errorLog) < 0) rc = -1;
                failed = written < 0;
            }
        }
        source.close();
        if (rc < 0 || !failed || expandEntities || !holdsEntityReferences(element->node)) break;
    }

    if (w) {
        // what libxml2 produced, also before a failure, goes to the target; the writer is closed in every case
        if (rc < 0) {
            SavedError held;
            if (deliverToWriter(w, nullptr, 0) < 0) PyErr_Clear();
        } else {
            const char* data = memory ? reinterpret_cast<const char*>(xmlBufContent(memory->buffer)) : nullptr;
            size_t size = memory ? xmlBufUse(memory->buffer) : 0;
            if (deliverToWriter(w, data, size) < 0) failed = true;
        }
    }
    if (memory) xmlOutputBufferClose(memory);
    if (rc < 0) return -1;
    if (w) {
        auto* context = reinterpret_cast<KruxExceptionContext*>(w->exceptionContext);
        // what the file object raised wins over the generic failure
        if (context->ops->raiseIfStored(context) < 0) return -1;
    }
    if (watch.check() < 0) return -1;
    if (failed) {
        raiseC14NError(element->node, w ? w->errorLog : nullptr);
        return -1;
    }
    return 0;
}

PyObject* serialiseC14NToString(PyObject* elementOrTree, bool exclusive, PyObject* inclusiveNsPrefixes,
                                bool withComments) noexcept {
    Ref<> keepAlive;  // the document object owning the source document
    KruxElement* element = nullptr;
    if (isElement(elementOrTree)) {
        element = reinterpret_cast<KruxElement*>(elementOrTree);
        if (assertValidNode(element) < 0) return nullptr;
    } else {
        keepAlive = steal(reinterpret_cast<PyObject*>(documentOrRaise(elementOrTree)));
        if (!keepAlive) return nullptr;
        if (assertValidDoc(reinterpret_cast<KruxDocument*>(keepAlive.get())) < 0) return nullptr;
    }
    // the prefixes run Python code: convert them before the wrapper document exists
    PrefixArray prefixes;
    if (prefixes.convert(inclusiveNsPrefixes) < 0) return nullptr;
    KruxDocument* document;
    if (element) {
        keepAlive = borrow(reinterpret_cast<PyObject*>(element->document));  // read after the conversion
        document = element->document;
    } else {
        document = reinterpret_cast<KruxDocument*>(keepAlive.get());
    }
    xmlOutputBuffer* memory = nullptr;
    int written = -1;
    bool raised = false;
    // A look over the output costs less than one over the tree; the rare hit writes again, checking the tree.
    // libxml2 refuses entity references: a failure on a tree that holds some writes a copy without them.
    bool checkNamespaces = false, expandEntities = false;
    MemoryWatch watch;  // libxml2's canonicaliser and copies leave out what they could not copy
    for (;;) {
        if (memory) xmlOutputBufferClose(memory);
        memory = xmlAllocOutputBuffer(nullptr);
        if (!memory) raiseNoMemory();
        C14NSource source;
        raised = !memory || source.open(document, element, false, checkNamespaces, expandEntities) < 0;
        if (raised) break;
        int mode = exclusive ? XML_C14N_EXCLUSIVE_1_0 : XML_C14N_1_0;
        // A temporary document borrows the element's children: the GIL stays held while it exists.
        DocumentRead reading;
        if (source.borrowed()) {
            written = c14nSaveTo(source.doc(), mode, prefixes.get(), withComments, memory);
        } else if (!source.isPrivate() && reading.enter(document) < 0) {
            raised = true;
            break;
        } else {
            GilRelease nogil{kNoDictionary};  // libxml2's canonicaliser interns nothing and frees no node
            written = c14nSaveTo(source.doc(), mode, prefixes.get(), withComments, memory);
        }
        source.close();
        if (written < 0) {
            xmlNode* top = element ? element->node : xmlDocGetRootElement(document->xmlDocument);
            if (expandEntities || !top || !holdsEntityReferences(top)) break;
            expandEntities = true;
        } else if (checkNamespaces || expandEntities ||
                   !outputMayHoldUnescapedDeclarations(xmlBufContent(memory->buffer), xmlBufUse(memory->buffer))) {
            break;
        } else {
            checkNamespaces = true;
        }
    }
    PyObject* bytes = nullptr;
    if (!raised && watch.check() < 0) {
        raised = true;
    } else if (!raised && (written < 0 || memory->error)) {
        raiseC14NError(element ? element->node : xmlDocGetRootElement(document->xmlDocument), nullptr);
    } else if (!raised) {
        bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(xmlBufContent(memory->buffer)),
                                          static_cast<Py_ssize_t>(xmlBufUse(memory->buffer)));
    }
    if (memory) xmlOutputBufferClose(memory);
    return bytes;
}

}  // namespace krux
