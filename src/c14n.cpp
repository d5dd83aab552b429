// Canonical XML 1.0 through libxml2's C14N module: to memory, to file names and to Python file-likes.
#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>

#include <pthread.h>

#include <climits>
#include <cstdint>

#include "apihelpers.h"
#include "docguard.h"
#include "movenode.h"
#include "proxy.h"
#include "ref.h"
#include "serializer.h"
#include "serializer_internal.h"
#include "versions.h"
#include "xmlerror.h"

namespace krux {

namespace msg {
constexpr char kPrefixTooLong[] = "Prefix too long";
constexpr char kC14NFailed[] = "C14N failed";
constexpr char kFileExpected[] = "File or filename expected, got '%s'";
constexpr char kTooDeep[] = "C14N failed: the tree is nested too deeply";
}  // namespace msg

// ---- stack budget -------------------------------------------------------------------------------------

namespace {

// libxml2's C14N walk recurses once per nesting level (about 150 bytes a level); keep a wide margin.
constexpr size_t kStackBytesPerLevel = 512;
constexpr size_t kFallbackDepthBudget = 2000;

// Nesting levels that the recursive canonicaliser may take on what is left of this thread's stack.
size_t c14nDepthBudget() noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return kFallbackDepthBudget;
    void* base = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !base || !size) return kFallbackDepthBudget;
    char probe = 0;
    auto low = reinterpret_cast<uintptr_t>(base);
    auto here = reinterpret_cast<uintptr_t>(&probe);
    if (here <= low || here - low > size) return kFallbackDepthBudget;
    return (here - low) / kStackBytesPerLevel;
}

// 0 when no node below top is nested deeper than the stack allows, else -1 with C14NError.
int checkC14NDepth(xmlNode* top) noexcept {
    size_t budget = c14nDepthBudget();
    size_t depth = 1;
    xmlNode* node = top->children;
    // loop invariant: node is a descendant of top, nested depth levels below it
    while (node) {
        if (node->children && node->type != XML_ENTITY_REF_NODE && node->type != XML_DTD_NODE) {
            if (++depth > budget) {
                raiseKruxError(gC14NError, msg::kTooDeep);
                return -1;
            }
            node = node->children;
            continue;
        }
        while (!node->next) {
            node = node->parent;
            if (!node || node == top || --depth == 0) return 0;
        }
        node = node->next;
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
        PyErr_NoMemory();
        return nullptr;
    }
    auto** array = static_cast<const xmlChar**>(PyMem_Malloc((static_cast<size_t>(n) + 1) * sizeof(xmlChar*)));
    if (!array) {
        PyErr_NoMemory();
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

// The message of the log's first entry, or "C14N failed".
void raiseC14NError(PyObject* errorLog) noexcept {
    if (errorLog && errorLog != Py_None) {
        Py_ssize_t length = PyObject_Length(errorLog);
        if (length > 0) {
            Ref<> entry = steal(PySequence_GetItem(errorLog, 0));
            Ref<> message = entry ? steal(PyObject_GetAttrString(entry.get(), "message")) : Ref<>();
            const char* text = message && PyUnicode_Check(message.get()) ? PyUnicode_AsUTF8(message.get()) : nullptr;
            if (text) {
                raiseKruxError(gC14NError, text);
                return;
            }
        }
        PyErr_Clear();
    }
    raiseKruxError(gC14NError, msg::kC14NFailed);
}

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
    if (compression && !zlibEnabled && (PyUnicode_Check(file.get()) || PyBytes_Check(file.get()))) {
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
        int hasWrite = PyObject_HasAttrString(file.get(), "write");
        if (PyErr_Occurred()) return -1;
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

    // a wrapper document borrows the element's children: no other thread may read the tree meanwhile
    DocumentEdit wrapping;
    if (needsWrapperDoc(element->document->xmlDocument, element->node, true) &&
        (wrapping.enter(element->document) < 0 || assertValidNode(element) < 0)) {
        if (w) {
            SavedError held;
            if (deliverToWriter(w, nullptr, 0) < 0) PyErr_Clear();
        }
        return -1;
    }
    xmlDoc* ownDoc = element->document->xmlDocument;
    xmlDoc* doc = fakeRootDoc(ownDoc, element->node);
    if (!doc) {
        if (w) {
            SavedError held;
            if (deliverToWriter(w, nullptr, 0) < 0) PyErr_Clear();
        }
        return -1;
    }
    bool borrowed = doc != ownDoc;
    int mode = exclusive ? XML_C14N_EXCLUSIVE_1_0 : XML_C14N_1_0;
    int rc = checkC14NDepth(reinterpret_cast<xmlNode*>(doc));
    bool failed = false;
    xmlOutputBuffer* memory = nullptr;
    if (rc == 0 && name) {
        const char* path = PyBytes_AS_STRING(name.get());
        int written;
        DocumentRead reading;
        if (borrowed) {
            written = xmlC14NDocSave(doc, nullptr, mode, prefixes.get(), withComments, path, compression);
        } else if (reading.enter(element->document) < 0) {
            written = 0;
            rc = -1;
        } else {
            GilRelease nogil;
            written = xmlC14NDocSave(doc, nullptr, mode, prefixes.get(), withComments, path, compression);
        }
        failed = written < 0;
    } else if (rc == 0) {
        // into memory first: the target's write() runs once libxml2 has let go of the tree
        memory = xmlAllocOutputBuffer(nullptr);
        if (!memory) {
            PyErr_NoMemory();
            rc = -1;
        } else if (connectErrorLog(w->errorLog) < 0) {
            rc = -1;
        } else {
            int written = xmlC14NDocSaveTo(doc, nullptr, mode, prefixes.get(), withComments, memory);
            if (disconnectErrorLog(w->errorLog) < 0) rc = -1;
            failed = written < 0;
        }
    }
    if (borrowed) destroyWrapperDocument(ownDoc, doc);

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
    if (failed) {
        raiseC14NError(w ? w->errorLog : nullptr);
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
    xmlDoc* ownDoc;
    xmlDoc* doc;
    DocumentEdit wrapping;
    if (element) {
        keepAlive = borrow(reinterpret_cast<PyObject*>(element->document));  // read after the conversion
        // a wrapper document borrows the element's children: no other thread may read the tree meanwhile
        if (needsWrapperDoc(element->document->xmlDocument, element->node, false) &&
            (wrapping.enter(element->document) < 0 || assertValidNode(element) < 0))
            return nullptr;
        ownDoc = element->document->xmlDocument;
        doc = plainFakeRootDoc(ownDoc, element->node, false);
        if (!doc) return nullptr;
    } else {
        ownDoc = doc = reinterpret_cast<KruxDocument*>(keepAlive.get())->xmlDocument;
    }
    bool borrowed = doc != ownDoc;
    xmlChar* result = nullptr;
    int size = -1;
    bool raised = checkC14NDepth(reinterpret_cast<xmlNode*>(doc)) < 0;
    if (!raised) {
        int mode = exclusive ? XML_C14N_EXCLUSIVE_1_0 : XML_C14N_1_0;
        // A temporary document borrows the element's children: the GIL stays held while it exists.
        DocumentRead reading;
        if (borrowed) {
            size = xmlC14NDocDumpMemory(doc, nullptr, mode, prefixes.get(), withComments, &result);
        } else if (reading.enter(reinterpret_cast<KruxDocument*>(keepAlive.get())) < 0) {
            raised = true;
        } else {
            GilRelease nogil;
            size = xmlC14NDocDumpMemory(doc, nullptr, mode, prefixes.get(), withComments, &result);
        }
    }
    if (borrowed) destroyWrapperDocument(ownDoc, doc);
    if (raised) return nullptr;
    if (size < 0 || !result) {
        if (result) xmlFree(result);
        raiseKruxError(gC14NError, msg::kC14NFailed);
        return nullptr;
    }
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(result), size);
    xmlFree(result);
    return bytes;
}

}  // namespace krux
