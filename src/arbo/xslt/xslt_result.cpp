// XSLT result trees, written the way the stylesheet's xsl:output asks (str(), the buffer protocol,
// write_output), and the xml-stylesheet processing instruction that names a document's stylesheet.
#include <libxml/uri.h>
#include <libxml/valid.h>
#include <libxml/xmlIO.h>
#include <libxslt/imports.h>
#include <libxslt/xsltutils.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "arbo/tree/idrecords.h"
#include "arbo/tree/treehelpers.h"
#include "core/args.h"
#include "arbo/lookup/classlookup.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/elementtree.h"
#include "arbo/base/startup.h"
#include "arbo/tree/nodeproxies.h"
#include "arbo/parse/parser.h"
#include "arbo/tree/proxy.h"
#include "arbo/base/arbo_names.h"
#include "core/compat_python.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "arbo/output/serializer.h"
#include "arbo/output/serializer_internal.h"
#include "arbo/errors/xmlerror.h"
#include "arbo/query/xpath.h"
#include "arbo/xslt/xslt.h"

namespace krux {

namespace msg {
// Exception texts of this unit. kCannotConvert takes two type names, and its %.200s cuts each one
// at 200 characters.
constexpr char kNoDocument[] = "No document to serialise";
constexpr char kNoStylesheet[] = "this result tree has no stylesheet to serialise it with";
constexpr char kSet[] = "__set__";
constexpr char kPiNoContent[] = "PI lacks content";
constexpr char kPiMalformed[] = "malformed PI attributes";
constexpr char kNoEmbedded[] = "reference to non-existing embedded stylesheet";
constexpr char kAmbiguousEmbedded[] = "ambiguous reference to embedded stylesheet";
constexpr char kOnlyHref[] = "only setting the 'href' attribute is supported on XSLT-PIs";
constexpr char kInvalidUrl[] = "Invalid URL, must not contain '\"' or '>'";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
}  // namespace msg

namespace {

// Bound to the xsl prefix in the XPath that finds an embedded stylesheet by its xml:id.
constexpr char kXsltNamespace[] = "http://www.w3.org/1999/XSL/Transform";

// =====================================================================================================
// _XSLTResultTree
// =====================================================================================================

struct KruxXSLTResultTree;

/// C operations of _XSLTResultTree: those of _ElementTree, then its own.
struct XSLTResultTreeOps {
    // The inherited table comes first, so a pointer to this struct can be used wherever a pointer
    // to KruxElementTreeOps is expected, and the base class's slots keep their offsets.
    KruxElementTreeOps base;
    /// The output (encoded for xsl:output) in libxml2 memory the caller frees; *data NULL without a document.
    int (*saveToStringAndSize)(KruxXSLTResultTree* self, xmlChar** data, int* length);  // 1: 0, or -1
};

struct KruxXSLTResultTree {
    // The _ElementTree part comes first, so the tree can be cast to and from its base type.
    KruxElementTree base;
    PyObject* xslt;               /// strong: the XSLT that made the tree, or None
    PyObject* profile;            /// strong: _Document of the profiling data, or None
    PyObject* stylesheetOwner;    /// strong: owner of stylesheet, or None
    xsltStylesheet* stylesheet;   /// kept by stylesheetOwner; NULL for a tree made from Python
    // Only read-only views point into these bytes. Writable views get their own copy and never
    // touch this.
    PyObject* sharedOutput;       /// strong: bytes the read-only buffer views share, or nullptr
    // Counts up in resultGetBuffer and down in resultReleaseBuffer. When it reaches zero,
    // sharedOutput is dropped, so the next read-only view serialises again.
    Py_ssize_t sharedViews;       /// views currently pointing into sharedOutput
};

// Starts zeroed. readyXSLTResultTypes copies _ElementTree's slots in and adds saveToStringAndSize
// before the class is readied. Any call made before that step finds empty slots.
XSLTResultTreeOps gResultTreeOps = {};  // filled when the class is readied

extern PyTypeObject KruxXSLTResultTreeType;

KruxXSLTResultTree* asResult(PyObject* op) noexcept { return reinterpret_cast<KruxXSLTResultTree*>(op); }

// ---- serialisation -----------------------------------------------------------------------------------------

// The document to write: the context element's, else the tree's own; nullptr when there is none.
KruxDocument* outputDocument(KruxXSLTResultTree* self) noexcept {
    // A context element counts only while it still has both its node and its document. Otherwise
    // the search falls through to the tree's own document.
    PyObject* context = self->base.contextNode;
    if (context && context != Py_None) {
        auto* element = reinterpret_cast<KruxElement*>(context);
        if (element->node && element->document) return element->document;
    }
    PyObject* doc = self->base.doc;
    // Accepts the tree's own document only if it is a _Document that still holds a libxml2
    // document.
    if (doc && doc != Py_None && isDocument(doc) && reinterpret_cast<KruxDocument*>(doc)->xmlDocument)
        return reinterpret_cast<KruxDocument*>(doc);
    return nullptr;
}

// True when libxslt writes doc as HTML for style (it then also puts the charset meta element into the tree).
bool writesHtml(xsltStylesheet* style, xmlDoc* doc) noexcept {
    // Without an xsl:output method, the kind of document decides: an HTML document is written as
    // HTML. With a method set, only "html" and "xhtml" count.
    const xmlChar* method = stylesheetOutputMethod(style);
    if (!method) return doc->type == XML_HTML_DOCUMENT_NODE;
    return xmlStrEqual(method, reinterpret_cast<const xmlChar*>("html")) ||
           xmlStrEqual(method, reinterpret_cast<const xmlChar*>("xhtml"));
}

bool writesText(xsltStylesheet* style) noexcept {
    // A NULL method means the output is not text.
    const xmlChar* method = stylesheetOutputMethod(style);
    return method && xmlStrEqual(method, reinterpret_cast<const xmlChar*>("text"));
}

// The stylesheet of a tree that has a document to write; nullptr with TypeError for a tree made from Python.
xsltStylesheet* requireStylesheet(KruxXSLTResultTree* self) noexcept {
    // A tree made from Python has a document but no stylesheet. For such a tree, every serialising
    // path stops here with TypeError.
    if (!self->stylesheet) PyErr_SetString(PyExc_TypeError, msg::kNoStylesheet);
    return self->stylesheet;
}

// The output as libxslt writes it for the stylesheet, in UTF-8 (the XML declaration names the encoding of
// xsl:output): new bytes, None without a document, or nullptr with an exception.
PyObject* serialiseUtf8(KruxXSLTResultTree* self, bool* html = nullptr, bool* text = nullptr) noexcept {
    // This is checked before the stylesheet, so a tree with no document gives None even when it
    // has no stylesheet.
    Ref<KruxDocument> document = Ref<KruxDocument>::borrow(outputDocument(self));
    if (!document) Py_RETURN_NONE;
    xsltStylesheet* style = requireStylesheet(self);
    if (!style) return nullptr;
    // Holds the owner of the compiled stylesheet until this call returns. The non-HTML branch
    // writes without the GIL, and the stylesheet must outlive that write.
    Ref<> keepStylesheet = borrow(self->stylesheetOwner);
    xmlDoc* doc = document->xmlDocument;
    bool asHtml = writesHtml(style, doc);
    if (html) *html = asHtml;
    if (text) *text = writesText(style);
    // libxml2's writer drops what its buffer could not grow for without setting the buffer's error
    AllocationWatch watch;
    // A memory-only output buffer with no encoder, so the bytes come out as libxslt writes them
    // (UTF-8).
    xmlOutputBuffer* buf = xmlAllocOutputBuffer(nullptr);
    if (!buf) return raiseNoMemory();
    int rc;
    if (asHtml) {
        // libxslt puts the charset meta element into the tree while it writes HTML: an edit
        DocumentEdit editing;
        // When the edit cannot be entered, the buffer is closed and the exception from enter is
        // returned.
        if (editing.enter(document.get()) < 0) {
            xmlOutputBufferClose(buf);
            return nullptr;
        }
        rc = xsltSaveResultTo(buf, doc, style);
    } else {
        // libxslt takes the document's children out while it writes them (and puts them back): no other thread
        // may read the tree meanwhile, nor another write take "no children" for what it puts back
        DocumentReadAlone reading;
        if (reading.enter(document.get()) < 0) {
            xmlOutputBufferClose(buf);
            return nullptr;
        }
        // Released only in the non-HTML branch. The HTML branch keeps the GIL for the whole write.
        GilRelease nogil{kNoDictionary};  // libxslt's and libxml2's writers intern nothing
        rc = xsltSaveResultTo(buf, doc, style);
    }
    Ref<> result;
    // A failed write, a buffer error, or an allocation the watch saw fail all end as MemoryError,
    // so truncated output is never returned.
    if (rc >= 0 && !buf->error && !watch.ranOut()) {
        const xmlChar* content = xmlOutputBufferGetContent(buf);
        size_t size = xmlOutputBufferGetSize(buf);
        // When the buffer holds no content, empty bytes are made instead of reading through a null
        // pointer.
        result = steal(PyBytes_FromStringAndSize(content ? reinterpret_cast<const char*>(content) : "",
                                                 static_cast<Py_ssize_t>(content ? size : 0)));
    } else {
        raiseNoMemory();
    }
    xmlOutputBufferClose(buf);
    return result.release();
}

// The output in the encoding of xsl:output (the first one set in the stylesheet or its imports): new bytes,
// None without a document, or nullptr with an exception.
PyObject* serialiseEncoded(KruxXSLTResultTree* self) noexcept {
    bool html = false;
    bool text = false;
    // html and text are filled by the same call, so the encoding step uses the output method found
    // while writing.
    Ref<> data = steal(serialiseUtf8(self, &html, &text));
    if (!data || data.get() == Py_None) return data.release();
    // serialiseUtf8 returned bytes, so self->stylesheet is known to be non-NULL here.
    const xmlChar* name = stylesheetOutputEncoding(self->stylesheet);
    if (!name) return data.release();
    OutputEncoding encoding;
    if (resolveOutputEncoding(reinterpret_cast<const char*>(name), &encoding) < 0) return nullptr;
    // UTF-8 output is already in its final form and is returned unchanged.
    if (encoding.kind == OutputKind::kUtf8) return data.release();
    if (text) {
        // text output has no markup: every character the encoding lacks becomes a character reference
        Ref<> decoded = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.get()), PyBytes_GET_SIZE(data.get()), "strict"));
        if (!decoded) return nullptr;
        // For example, with an ASCII encoding the text "café" becomes "caf&#233;".
        return PyUnicode_AsEncodedString(decoded.get(), encoding.codec, "xmlcharrefreplace");
    }
    // Markup output is re-encoded here. The html flag selects the HTML form of this re-encoding.
    return encodeSerialisedOutput(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(data.get())),
                                  static_cast<size_t>(PyBytes_GET_SIZE(data.get())), encoding, html);
}

// Fills the saveToStringAndSize slot for C callers. The caller frees *data with libxml2's
// allocator, so the copy is made with xmlMalloc and not kept as a Python object.
int resultSaveToStringAndSize(KruxXSLTResultTree* self, xmlChar** data, int* length) noexcept {
    Ref<> output = steal(serialiseEncoded(self));
    if (!output) return -1;
    if (output.get() == Py_None) {
        *data = nullptr;
        return 0;
    }
    Py_ssize_t size = PyBytes_GET_SIZE(output.get());
    // length is an int, so output longer than INT_MAX cannot be reported and is treated as running
    // out of memory.
    if (size > INT_MAX) {
        raiseNoMemory();
        return -1;
    }
    auto* copy = static_cast<xmlChar*>(xmlMalloc(static_cast<size_t>(size) + 1));
    if (!copy) {
        raiseNoMemory();
        return -1;
    }
    // Copies size + 1 bytes so the terminating NUL that every bytes object carries comes along,
    // leaving *data NUL-terminated.
    std::memcpy(copy, PyBytes_AS_STRING(output.get()), static_cast<size_t>(size) + 1);
    *data = copy;
    *length = static_cast<int>(size);
    return 0;
}

PyObject* resultStr(PyObject* op) noexcept {
    // str() uses the UTF-8 form, not the encoding xsl:output asks for, because a Python str
    // carries no encoding.
    Ref<> data = steal(serialiseUtf8(asResult(op)));
    if (!data) return nullptr;
    // No document and empty output both give the empty string, without decoding.
    if (data.get() == Py_None || PyBytes_GET_SIZE(data.get()) == 0) return PyUnicode_FromString("");
    Ref<> text = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.get()), PyBytes_GET_SIZE(data.get()), "strict"));
    if (!text) return nullptr;
    // the text is no longer in the declared encoding: the declaration loses its encoding
    return PyObject_CallFunction(xsltState.stripEncodingSub, "sO", "\\g<1>\\g<2>", text.get());
}

// ---- the buffer protocol ------------------------------------------------------------------------------------

int resultGetBuffer(PyObject* op, Py_buffer* view, int flags) noexcept {
    KruxXSLTResultTree* self = asResult(op);
    // Left null until the end, so an early return leaves no owner in the view.
    view->obj = nullptr;
    bool writable = (flags & PyBUF_WRITABLE) != 0;
    Ref<> data;
    // Read-only views share the one serialisation already made and count themselves in
    // sharedViews.
    if (!writable && self->sharedOutput) {
        data = borrow(self->sharedOutput);
        ++self->sharedViews;
    } else {
        // Writable views, and the first read-only view, serialise anew. A missing document gives
        // an empty buffer, not an error.
        data = steal(serialiseEncoded(self));
        if (!data) return -1;
        if (data.get() == Py_None) data = steal(PyBytes_FromStringAndSize("", 0));
        if (!data) return -1;
        // another thread may have made the shared output while this one wrote without the GIL
        if (!writable && !self->sharedOutput) {
            self->sharedOutput = newRef(data.get());
            self->sharedViews = 1;
        }
    }
    Py_ssize_t size = PyBytes_GET_SIZE(data.get());
    if (writable) {
        // a private copy: writes never reach what bytes() gives later
        void* copy = PyMem_Malloc(size ? static_cast<size_t>(size) : 1);
        if (!copy) {
            raiseNoMemory();
            return -1;
        }
        std::memcpy(copy, PyBytes_AS_STRING(data.get()), static_cast<size_t>(size));
        view->buf = copy;
        // A null internal marks a private copy, so resultReleaseBuffer frees the block instead of
        // dropping a bytes reference.
        view->internal = nullptr;
    } else {
        view->buf = PyBytes_AS_STRING(data.get());
        // The view takes over the reference held in data. resultReleaseBuffer gives it back.
        view->internal = data.release();  // the bytes stay alive as long as the view
    }
    view->len = size;
    view->readonly = writable ? 0 : 1;
    // The "B" format (unsigned bytes) is given only to consumers that ask for it. Everything else
    // describes a flat one-dimensional byte array of length len.
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("B") : nullptr;
    view->ndim = 0;
    view->shape = nullptr;
    view->strides = nullptr;
    view->suboffsets = nullptr;
    view->itemsize = 1;
    // The view holds the tree, so the tree cannot be deallocated while a view is still open.
    view->obj = newRef(op);
    return 0;
}

void resultReleaseBuffer(PyObject* op, Py_buffer* view) noexcept {
    KruxXSLTResultTree* self = asResult(op);
    auto* bytes = static_cast<PyObject*>(view->internal);
    // A private copy from a writable request is freed here.
    if (!bytes) {
        PyMem_Free(view->buf);
    } else {
        // Only views into the shared bytes count down. The last one drops sharedOutput, so output
        // serialised later is not served from stale bytes.
        if (bytes == self->sharedOutput && --self->sharedViews == 0) Py_CLEAR(self->sharedOutput);
        Py_DECREF(bytes);
    }
    view->buf = nullptr;
    view->internal = nullptr;
}

PyBufferProcs kResultBufferProcs = {resultGetBuffer, resultReleaseBuffer};

// ---- write_output -------------------------------------------------------------------------------------------

// Writes size bytes into buf in pieces that fit libxml2's int lengths; false when the buffer failed.
bool writeOutputBytes(xmlOutputBuffer* buf, const char* data, size_t size) noexcept {
    // 2^30 bytes per write fits the int length of xmlOutputBufferWrite. For example, 3 GiB goes
    // out as three writes of 2^30 bytes.
    constexpr size_t kPiece = 1u << 30;
    while (size > 0) {
        size_t piece = size < kPiece ? size : kPiece;
        // Stops at the first failed write. The caller still closes the buffer.
        if (xmlOutputBufferWrite(buf, static_cast<int>(piece), data) < 0) return false;
        data += piece;
        size -= piece;
    }
    return true;
}

PyObject* resultWriteOutput(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"file", "compression"};
    PyObject* v[2] = {nullptr, nullptr};
    // file is the one required positional argument. compression may be given only by keyword.
    if (parseArguments(signature("write_output", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    KruxXSLTResultTree* self = asResult(op);
    // Checked before compression is parsed, so a tree with no document raises XSLTSaveError even
    // when the compression argument is bad.
    if (!outputDocument(self)) {
        raiseKruxError(xsltState.saveError, msg::kNoDocument);
        return nullptr;
    }
    int compression = 0;
    // Any false value, such as None or 0, means no compression. Only a true value is read as an
    // integer level.
    if (v[1]) {
        int truth = PyObject_IsTrue(v[1]);
        if (truth < 0) return nullptr;
        if (truth) {
            long level = PyLong_AsLong(v[1]);
            if (level == -1 && PyErr_Occurred()) return nullptr;
            // long can be wider than int, so out-of-range levels raise OverflowError here instead
            // of being truncated.
            if (level > INT_MAX || level < INT_MIN) {
                PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
                return nullptr;
            }
            compression = static_cast<int>(level);
        }
    }
    Ref<> data = steal(serialiseEncoded(self));
    if (!data) return nullptr;
    // Reached if the document went away between the check above and serialising.
    if (data.get() == Py_None) {
        raiseKruxError(xsltState.saveError, msg::kNoDocument);
        return nullptr;
    }
    xmlOutputBuffer* buf = nullptr;
    // For a path, the result is None and libxml2 writes through buf by itself. For a file-like
    // object, the result is the writer object that feeds buf to Python and stores any exception
    // that object raises.
    Ref<> writer = steal(openOutputBuffer(v[0], nullptr, compression, &buf, false));
    if (!writer) return nullptr;
    const char* bytes = PyBytes_AS_STRING(data.get());
    auto size = static_cast<size_t>(PyBytes_GET_SIZE(data.get()));
    bool written;
    int closed;
    // Cleared so that any errno reported below comes from this write or close, not from earlier
    // work.
    errno = 0;
    // Without a Python writer no Python code runs, so the GIL can be released for the write and
    // close.
    if (writer.get() == Py_None) {
        GilRelease nogil{kNoDictionary};  // writes bytes only
        written = writeOutputBytes(buf, bytes, size);
        closed = xmlOutputBufferClose(buf);
    } else {
        written = writeOutputBytes(buf, bytes, size);
        closed = xmlOutputBufferClose(buf);
        auto* w = reinterpret_cast<KruxFilelikeWriter*>(writer.get());
        auto* context = reinterpret_cast<KruxExceptionContext*>(w->exceptionContext);
        // An exception raised by the file-like object's own write is stored rather than
        // propagated. It is raised here, and takes precedence over the errno-based OSError below.
        if (context->ops->raiseIfStored(context) < 0) return nullptr;
    }
    // A failed write or close of a path surfaces as OSError built from errno.
    if (!written || closed == -1) return PyErr_SetFromErrno(PyExc_OSError);
    Py_RETURN_NONE;
}

// ---- xslt_profile ---------------------------------------------------------------------------------------------

PyObject* resultGetProfile(PyObject* op, void*) noexcept {
    PyObject* profile = asResult(op)->profile;
    // Without profiling data, or with profiling data that has no root element, the property is
    // None.
    if (!profile || profile == Py_None || !isDocument(profile)) Py_RETURN_NONE;
    auto* doc = reinterpret_cast<KruxDocument*>(profile);
    xmlNode* root = doc->xmlDocument ? xmlDocGetRootElement(doc->xmlDocument) : nullptr;
    if (!root) Py_RETURN_NONE;
    Ref<> element = steal(elementFactory(doc, root));
    if (!element) return nullptr;
    // looked up at every access: a replaced module attribute takes effect
    PyObject* found = nullptr;
    // The module's ElementTree attribute comes first, then the builtins. If both miss, NameError
    // is raised, the same as an unresolved global name.
    int has = compat::dictGetItemRef(PyModule_GetDict(arboModule()), arboNames.elementTreeName, &found);
    if (has == 0) has = compat::dictGetItemRef(PyEval_GetBuiltins(), arboNames.elementTreeName, &found);
    Ref<> factory = steal(found);
    if (has <= 0) {
        if (has == 0) PyErr_SetString(PyExc_NameError, "name 'ElementTree' is not defined");
        return nullptr;
    }
    return PyObject_CallOneArg(factory.get(), element.get());
}

int resultSetProfile(PyObject* op, PyObject* value, void*) noexcept {
    // Assignment is refused. Only deletion is allowed, and it leaves None in place.
    if (value) {
        PyErr_SetString(PyExc_NotImplementedError, msg::kSet);
        return -1;
    }
    Py_SETREF(asResult(op)->profile, newRef(Py_None));
    return 0;
}

// ---- the class ---------------------------------------------------------------------------------------------

PyObject* resultNew(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    // The base __new__ builds the _ElementTree part. This call then sets up the fields the
    // subclass adds.
    Ref<> made = steal(KruxElementTreeType.tp_new(type, args, kwds));
    if (!made) return nullptr;
    KruxXSLTResultTree* self = asResult(made.get());
    // Points the inherited ops field at this class's table, so C callers that look up
    // saveToStringAndSize find it.
    self->base.ops = &gResultTreeOps.base;
    self->xslt = newRef(Py_None);
    self->profile = newRef(Py_None);
    self->stylesheetOwner = newRef(Py_None);
    // A tree made from Python starts without a stylesheet, so str() and write_output on it raise
    // TypeError once it has a document.
    self->stylesheet = nullptr;
    self->sharedOutput = nullptr;
    self->sharedViews = 0;
    return made.release();
}

int resultTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asResult(op)->xslt);
    Py_VISIT(asResult(op)->profile);
    Py_VISIT(asResult(op)->stylesheetOwner);
    // Visits the subclass's references and then hands on to the base so its references are visited
    // too.
    return KruxElementTreeType.tp_traverse(op, visit, arg);
}

int resultClear(PyObject* op) noexcept {
    Py_CLEAR(asResult(op)->xslt);
    Py_CLEAR(asResult(op)->profile);
    return KruxElementTreeType.tp_clear(op);
}

void resultDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    KruxXSLTResultTree* self = asResult(op);
    Py_CLEAR(self->xslt);
    Py_CLEAR(self->profile);
    // This holds because every open view keeps a reference to the tree.
    Py_CLEAR(self->sharedOutput);  // every view holds the tree: none is left by now
    // Cleared before stylesheetOwner is released, because the owner is what keeps the compiled
    // stylesheet alive.
    self->stylesheet = nullptr;
    Py_CLEAR(self->stylesheetOwner);
    // The base dealloc finishes the object, including the memory of the _ElementTree part.
    KruxElementTreeType.tp_dealloc(op);
}

// The write_output signature text is what Python's inspect module reads as the method's signature.
PyMethodDef kResultMethods[] = {
    {"write_output", asCFunction(resultWriteOutput),
     METH_FASTCALL | METH_KEYWORDS,
     "write_output($self, file, *, compression=0)\n--\n\n"
     "Serialise the XSLT output to a file or file-like object.\n\n"
     "As opposed to the generic ``.write()`` method, ``.write_output()`` serialises\n"
     "the result as defined by the ``<xsl:output>`` tag."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kResultGetset[] = {
    {"xslt_profile", resultGetProfile, resultSetProfile,
     "Return an ElementTree with profiling data for the stylesheet run.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

namespace {

// Subclasses _ElementTree. The added fields are reached through asResult on pointers of this type.
PyTypeObject KruxXSLTResultTreeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._XSLTResultTree",
    .tp_basicsize = sizeof(KruxXSLTResultTree),
    .tp_dealloc = resultDealloc,
    .tp_str = resultStr,
    .tp_as_buffer = &kResultBufferProcs,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "The result of an XSLT evaluation.\n\n"
              "    Use ``str()`` to serialise to a string, and the ``.write_output()`` method to\n"
              "    write serialise to a file.\n    ",
    .tp_traverse = resultTraverse,
    .tp_clear = resultClear,
    .tp_methods = kResultMethods,
    .tp_getset = kResultGetset,
    .tp_base = &KruxElementTreeType,
    .tp_new = resultNew,
};

}  // namespace

// The transform's path to a result tree. It builds a tree with no context element by way of the
// base factory, with this class as the type, then swaps in the links to the XSLT, the profile and
// the stylesheet that resultNew set to None.
PyObject* newXSLTResultTree(KruxDocument* doc, KruxXSLT* xslt, PyObject* owner, xsltStylesheet* style,
                            PyObject* profile) noexcept {
    Ref<> tree = steal(newElementTree(reinterpret_cast<PyObject*>(doc), Py_None,
                                      reinterpret_cast<PyObject*>(&KruxXSLTResultTreeType)));
    if (!tree) return nullptr;
    KruxXSLTResultTree* self = asResult(tree.get());
    Py_SETREF(self->xslt, newRef(reinterpret_cast<PyObject*>(xslt)));
    // A null profile is stored as None, so resultGetProfile only has to test for None.
    Py_SETREF(self->profile, newRef(profile ? profile : Py_None));
    Py_SETREF(self->stylesheetOwner, newRef(owner));
    // The pointer is valid only while stylesheetOwner, set just above, holds it.
    self->stylesheet = style;
    return tree.release();
}

// =====================================================================================================
// _XSLTProcessingInstruction
// =====================================================================================================

namespace {

KruxElement* asPi(PyObject* op) noexcept { return reinterpret_cast<KruxElement*>(op); }

// The embedded stylesheet of doc whose xml:id is id (text): a tree with that element as root.
PyObject* findStylesheetById(KruxDocument* doc, PyObject* id) noexcept {
    // The compiled XPath is built on first use and cached in xsltState. initXSLTResultModule
    // clears the cache, so the XPath is rebuilt after a re-initialisation.
    if (!xsltState.stylesheetById) {
        Ref<> namespaces = steal(Py_BuildValue("{ss}", "xsl", kXsltNamespace));
        // $id is bound for each call through the id keyword, so one compiled expression serves
        // every lookup.
        Ref<> args = namespaces ? steal(Py_BuildValue("(s)", "//xsl:stylesheet[@xml:id = $id]")) : Ref<>();
        Ref<> kwargs = args ? steal(Py_BuildValue("{sO}", "namespaces", namespaces.get())) : Ref<>();
        if (!kwargs) return nullptr;
        if (keepGlobal(&xsltState.stylesheetById,
                       PyObject_Call(reinterpret_cast<PyObject*>(&KruxXPathType), args.get(), kwargs.get())) < 0)
            return nullptr;
    }
    Ref<> args = steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(doc)));
    Ref<> kwargs = args ? steal(Py_BuildValue("{sO}", "id", id)) : Ref<>();
    if (!kwargs) return nullptr;
    Ref<> found = steal(PyObject_Call(xsltState.stylesheetById, args.get(), kwargs.get()));
    if (!found) return nullptr;
    // Exactly one stylesheet must carry the id. None found and several found are both ValueError.
    Py_ssize_t count = PySequence_Size(found.get());
    if (count < 0) return nullptr;
    if (count == 0) {
        PyErr_SetString(PyExc_ValueError, msg::kNoEmbedded);
        return nullptr;
    }
    if (count > 1) {
        PyErr_SetString(PyExc_ValueError, msg::kAmbiguousEmbedded);
        return nullptr;
    }
    Ref<> element = steal(PySequence_GetItem(found.get(), 0));
    if (!element) return nullptr;
    // Only an element can become the root of the tree. Any other XPath result is refused with
    // TypeError.
    if (!isElement(element.get())) {
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(element.get())->tp_name, KruxElementType.tp_name);
        return nullptr;
    }
    auto* e = reinterpret_cast<KruxElement*>(element.get());
    // The tree is built over the element's own document, with the found stylesheet as its context
    // element.
    return newElementTree(reinterpret_cast<PyObject*>(e->document), element.get(), nullptr);
}

PyObject* piParseXSL(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"parser"};
    PyObject* v[1] = {Py_None};
    if (parseArguments(signature("parseXSL", names, 1, 0), args, nargs, kwnames, v) < 0) return nullptr;
    PyObject* parser = v[0];
    KruxElement* self = asPi(op);
    if (assertValidNode(self) < 0) return nullptr;
    xmlNode* node = self->node;
    // A PI with no content has no href to read.
    if (!node->content) {
        PyErr_SetString(PyExc_ValueError, msg::kPiNoContent);
        return nullptr;
    }
    Ref<> content = steal(funicode(node->content));
    // A blank is put in front because the href pattern needs whitespace before the name. For
    // example, content href='s.xsl' type="text/xsl" becomes " href='s.xsl' type=...", and findall
    // gives [('s.xsl', '')].
    Ref<> blank = content ? steal(PyUnicode_FromString(" ")) : Ref<>();
    Ref<> text = blank ? steal(PyUnicode_Concat(blank.get(), content.get())) : Ref<>();
    if (!text) return nullptr;
    Ref<> matches = steal(PyObject_CallOneArg(xsltState.piHrefFindall, text.get()));
    if (!matches) return nullptr;
    // No href, or more than one, counts as malformed. Each match is a pair (single-quoted value,
    // double-quoted value).
    if (!PyList_Check(matches.get()) || PyList_GET_SIZE(matches.get()) != 1) {
        PyErr_SetString(PyExc_ValueError, msg::kPiMalformed);
        return nullptr;
    }
    PyObject* groups = PyList_GET_ITEM(matches.get(), 0);
    if (!PyTuple_Check(groups) || PyTuple_GET_SIZE(groups) != 2) {
        PyErr_SetString(PyExc_ValueError, msg::kPiMalformed);
        return nullptr;
    }
    PyObject* first = PyTuple_GET_ITEM(groups, 0);
    int truth = PyObject_IsTrue(first);
    if (truth < 0) return nullptr;
    // The first group is non-empty only for a single-quoted value. Otherwise the double-quoted
    // group is taken.
    Ref<> href = steal(utf8(truth ? first : PyTuple_GET_ITEM(groups, 1)));
    if (!href) return nullptr;
    const char* hrefText = PyBytes_AS_STRING(href.get());

    // An href that does not start with '#' names an external stylesheet, resolved against the PI's
    // base URI. If no URI can be built, the href is used as written.
    if (hrefText[0] != '#') {
        xmlChar* base = xmlNodeGetBase(node->doc, node);
        xmlChar* uri = xmlBuildURI(reinterpret_cast<const xmlChar*>(hrefText), base);
        if (base) xmlFree(base);
        if (uri) {
            href = steal(PyBytes_FromString(reinterpret_cast<const char*>(uri)));
            xmlFree(uri);
            if (!href) return nullptr;
        }
        // The parser is checked only on this path. For a '#' reference it is never used.
        if (parser != Py_None && !isParser(parser)) {
            PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(parser)->tp_name, KruxBaseParserType.tp_name);
            return nullptr;
        }
        Ref<> document = steal(parseDocumentFromURL(href.get(), parser));
        if (!document) return nullptr;
        return newElementTree(document.get(), Py_None, nullptr);
    }

    // From here on, the href is "#id" and the text after '#' names an element of this document.
    if (assertValidDoc(self->document) < 0) return nullptr;
    xmlDoc* doc = self->document->xmlDocument;
    // a record is taken only for a live ID attribute of the document (see arbo/tree/idrecords.h)
    if (xmlNode* found = elementOfId(doc, reinterpret_cast<const xmlChar*>(hrefText + 1))) {
        Ref<> element = steal(elementFactory(self->document, found));
        if (!element) return nullptr;
        return newElementTree(reinterpret_cast<PyObject*>(self->document), element.get(), nullptr);
    }
    // When the ID lookup finds nothing, the id is searched as the xml:id of an embedded
    // xsl:stylesheet.
    Ref<> id = steal(PyUnicode_DecodeUTF8(hrefText + 1, static_cast<Py_ssize_t>(std::strlen(hrefText + 1)), "strict"));
    if (!id) return nullptr;
    // Holds the document for the Python-level XPath call that follows.
    Ref<KruxDocument> keep = Ref<KruxDocument>::borrow(self->document);
    return findStylesheetById(keep.get(), id.get());
}

PyObject* piSet(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"key", "value"};
    PyObject* v[2] = {nullptr, nullptr};
    if (parseArguments(signature("set", names, 2, 2), args, nargs, kwnames, v) < 0) return nullptr;
    Ref<> hrefKey = steal(PyUnicode_FromString("href"));
    if (!hrefKey) return nullptr;
    // The key is compared with Python equality. Any key not equal to "href" raises AttributeError.
    int isHref = PyObject_RichCompareBool(v[0], hrefKey.get(), Py_EQ);
    if (isHref < 0) return nullptr;
    if (!isHref) {
        PyErr_SetString(PyExc_AttributeError, msg::kOnlyHref);
        return nullptr;
    }
    PyObject* value = v[1];
    Ref<> attrib;
    // None clears the href. An existing href pseudo-attribute is replaced with nothing, and when
    // there is none, nothing is appended.
    if (value == Py_None) {
        attrib = steal(PyUnicode_FromString(""));
    } else {
        // A '"' would close the quoted value and a '>' would end the PI, so both are refused. For
        // a str value this is a substring test.
        for (const char* forbidden : {"\"", ">"}) {
            Ref<> needle = steal(PyUnicode_FromString(forbidden));
            if (!needle) return nullptr;
            int found = PySequence_Contains(value, needle.get());
            if (found < 0) return nullptr;
            if (found) {
                PyErr_SetString(PyExc_ValueError, msg::kInvalidUrl);
                return nullptr;
            }
        }
        // %S formats the value with str(). For example, "b.xsl" gives ' href="b.xsl"'.
        attrib = steal(PyUnicode_FromFormat(" href=\"%S\"", value));
    }
    if (!attrib) return nullptr;
    Ref<> current = steal(PyObject_GetAttrString(op, "text"));
    if (!current) return nullptr;
    Ref<> blank = steal(PyUnicode_FromString(" "));
    if (!blank) return nullptr;
    // The added blank lets the pattern match an href at the start of the text, the same as in
    // parseXSL.
    Ref<> text = current.get() == Py_None ? borrow(blank.get()) : steal(PyUnicode_Concat(blank.get(), current.get()));
    if (!text) return nullptr;
    Ref<> matches = steal(PyObject_CallOneArg(xsltState.piHrefFindall, text.get()));
    if (!matches) return nullptr;
    // When any href is present, every match is replaced, including its leading whitespace.
    // Otherwise the new attribute is appended to the end.
    int any = PyObject_IsTrue(matches.get());
    if (any < 0) return nullptr;
    Ref<> updated;
    if (any) {
        // the value goes in as it is: backslashes in it are no template escapes
        Ref<> escaped = steal(PyObject_CallMethod(attrib.get(), "replace", "ss", "\\", "\\\\"));
        if (!escaped) return nullptr;
        // For example, text ' type="text/xsl" href="a.xsl"' with the value "b.xsl" becomes '
        // type="text/xsl" href="b.xsl"'.
        updated = steal(PyObject_CallFunctionObjArgs(xsltState.piHrefSub, escaped.get(), text.get(), nullptr));
    } else {
        updated = steal(PyUnicode_Concat(text.get(), attrib.get()));
    }
    // Written through the text property, so the change goes through the PI element's own setter.
    if (!updated || PyObject_SetAttrString(op, "text", updated.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Both methods work on the PI's text. parseXSL reads the href out of it, and set rewrites the href
// in it.
PyMethodDef kPiMethods[] = {
    {"parseXSL", asCFunction(piParseXSL), METH_FASTCALL | METH_KEYWORDS,
     "parseXSL($self, parser=None)\n--\n\n"
     "Try to parse the stylesheet referenced by this PI and return\n"
     "an ElementTree for it.  If the stylesheet is embedded in the\n"
     "same document (referenced via xml:id), find and return an\n"
     "ElementTree for the stylesheet Element.\n\n"
     "The optional ``parser`` keyword argument can be passed to specify the\n"
     "parser used to read from external stylesheet URLs."},
    {"set", asCFunction(piSet), METH_FASTCALL | METH_KEYWORDS,
     "set($self, key, value)\n--\n\n"
     "Supports setting the 'href' pseudo-attribute in the text of\n"
     "the processing instruction."},
    {nullptr, nullptr, 0, nullptr},
};

// Has the size of a content-only element and adds no fields. Only the methods above are added to
// the PI base class.
PyTypeObject KruxXSLTProcessingInstructionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._XSLTProcessingInstruction",
    .tp_basicsize = sizeof(KruxContentOnlyElement),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "An xml-stylesheet processing instruction that refers to an XSLT stylesheet.",
    .tp_methods = kPiMethods,
    .tp_base = &KruxPIBaseType,
};

// The base operations of _ElementTree, read from its __vtable__ capsule.
const KruxElementTreeOps* elementTreeOps() noexcept {
    PyObject* found = nullptr;
    // Returns nullptr without an exception when the key is missing. The caller then raises
    // ImportError.
    if (compat::dictGetItemStringRef(KruxElementTreeType.tp_dict, "__vtable__", &found) <= 0) return nullptr;
    Ref<> capsule = steal(found);
    // The capsule is read without a name, so any capsule stored under __vtable__ is accepted.
    return static_cast<const KruxElementTreeOps*>(PyCapsule_GetPointer(capsule.get(), nullptr));
}

}  // namespace

int readyXSLTResultTypes(PyObject* module) noexcept {
    // _ElementTree must be readied first, because its ops are read from the type dict it has by
    // then.
    const KruxElementTreeOps* base = elementTreeOps();
    if (!base) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init krux.arbo");
        return -1;
    }
    // Copies the base slots and then fills this class's own slot. The table is complete before
    // readyType publishes it with the class.
    gResultTreeOps.base = *base;
    gResultTreeOps.saveToStringAndSize = resultSaveToStringAndSize;
    if (readyType(module, &KruxXSLTResultTreeType, &gResultTreeOps, true) < 0) return -1;
    // The PI class uses the shared content-only element ops. It adds no C operations.
    if (readyType(module, &KruxXSLTProcessingInstructionType, &contentOnlyElementOps, true) < 0) return -1;
    // Registers the class so that xml-stylesheet PIs are given this type.
    return setStylesheetPIClass(reinterpret_cast<PyObject*>(&KruxXSLTProcessingInstructionType));
}

int initXSLTResultModule(PyObject*) noexcept {
    // Depends on the re module being imported by an earlier start-up step. Without it,
    // initialisation fails with ImportError.
    PyObject* re = moduleRe();
    if (!re) {
        PyErr_SetString(PyExc_ImportError, "init krux.arbo");
        return -1;
    }
    Ref<> unicodeFlag = steal(PyObject_GetAttrString(re, "U"));
    if (!unicodeFlag) return -1;
    // Group 1 keeps the declaration up to the encoding pseudo-attribute, and group 2 keeps the
    // closing "?>". resultStr substitutes both back without what lies between them.
    Ref<> declaration = steal(PyObject_CallMethod(re, "compile", "sO",
                                                  "^(<\\?xml[^>]+)\\s+encoding\\s*=\\s*[\"'][^\"']*[\"'](\\s*\\?>|)",
                                                  unicodeFlag.get()));
    if (!declaration || keepGlobal(&xsltState.stripEncodingSub, PyObject_GetAttrString(declaration.get(), "sub")) < 0)
        return -1;
    // The two groups take a single-quoted or a double-quoted value. Exactly one of them is
    // non-empty in each match.
    Ref<> href = steal(PyObject_CallMethod(re, "compile", "s", "\\s+href\\s*=\\s*(?:'([^']*)'|\"([^\"]*)\")"));
    if (!href) return -1;
    if (keepGlobal(&xsltState.piHrefFindall, PyObject_GetAttrString(href.get(), "findall")) < 0) return -1;
    if (keepGlobal(&xsltState.piHrefSub, PyObject_GetAttrString(href.get(), "sub")) < 0) return -1;
    // Dropping the cached XPath makes findStylesheetById compile it again on its next use.
    Py_CLEAR(xsltState.stylesheetById);
    return 0;
}

}  // namespace krux
