// Canonical XML 1.0 through libxml2's C14N module: to memory, to file names and to Python file-likes.
#include <libxml/c14n.h>
#include <libxml/xmlIO.h>

#include <pthread.h>

#include <climits>
#include <cstdint>

#include "apihelpers.h"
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

// Appends the interned form of one prefix when the dictionary holds it; -1 with an exception.
int addPrefix(xmlDict* dict, PyObject* item, const xmlChar** array, Py_ssize_t& count) noexcept {
    Ref<> bytes = steal(utf8(item));
    if (!bytes) return -1;
    Py_ssize_t length = PyBytes_GET_SIZE(bytes.get());
    if (length > INT_MAX) {
        PyErr_SetString(PyExc_ValueError, msg::kPrefixTooLong);
        return -1;
    }
    const xmlChar* interned = dict ? xmlDictExists(dict, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get())),
                                                   static_cast<int>(length))
                                   : nullptr;
    // a prefix the dictionary lacks cannot occur in the document
    if (interned) array[count++] = interned;
    return 0;
}

}  // namespace

const xmlChar** convertNsPrefixes(xmlDict* dict, PyObject* prefixes) noexcept {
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
            if (addPrefix(dict, item.get(), array, count) < 0) return fail();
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
            if (addPrefix(dict, item.get(), array, count) < 0) return fail();
        }
    }
    array[count] = nullptr;
    return array;
}

// ---- writing -------------------------------------------------------------------------------------------

namespace {

// The inclusive prefix array for doc when prefixes is true, else nullptr; *failed on error.
const xmlChar** prefixArrayFor(xmlDoc* doc, PyObject* prefixes, bool* failed) noexcept {
    *failed = false;
    if (!prefixes) return nullptr;
    int truth = PyObject_IsTrue(prefixes);
    if (truth < 0) {
        *failed = true;
        return nullptr;
    }
    if (!truth) return nullptr;
    const xmlChar** array = convertNsPrefixes(doc->dict, prefixes);
    if (!array) *failed = true;
    return array;
}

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

int writeC14NToFile(PyObject* f, KruxElement* element, bool exclusive, bool withComments, int compression,
                    PyObject* inclusiveNsPrefixes) noexcept {
    xmlDoc* ownDoc = element->document->xmlDocument;
    xmlDoc* doc = fakeRootDoc(ownDoc, element->node);
    if (!doc) return -1;
    // A temporary document borrows the element's children: the GIL stays held while it exists.
    bool borrowed = doc != ownDoc;
    const xmlChar** prefixes = nullptr;
    Ref<> writer;
    int failed = 0;
    int rc = [&]() -> int {
        if (checkC14NDepth(reinterpret_cast<xmlNode*>(doc)) < 0) return -1;
        bool prefixFailure;
        prefixes = prefixArrayFor(doc, inclusiveNsPrefixes, &prefixFailure);
        if (prefixFailure) return -1;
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
        int mode = exclusive ? XML_C14N_EXCLUSIVE_1_0 : XML_C14N_1_0;
        if (PyUnicode_Check(file.get()) || PyBytes_Check(file.get())) {
            Ref<> name = steal(encodeFilename(file.get()));
            if (!name) return -1;
            const char* path = PyBytes_AS_STRING(name.get());
            int written;
            if (borrowed) {
                written = xmlC14NDocSave(doc, nullptr, mode, const_cast<xmlChar**>(prefixes), withComments, path,
                                         compression);
            } else {
                GilRelease nogil;
                written = xmlC14NDocSave(doc, nullptr, mode, const_cast<xmlChar**>(prefixes), withComments, path,
                                         compression);
            }
            failed = written < 0;
            return 0;
        }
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
        xmlOutputBuffer* buf = w->ops->createOutputBuffer(w, nullptr);
        if (!buf) return -1;
        // the writer's callbacks run Python: the GIL stays held
        int written = -1;
        int logFailed = connectErrorLog(w->errorLog) < 0;
        if (!logFailed) {
            written = xmlC14NDocSaveTo(doc, nullptr, mode, const_cast<xmlChar**>(prefixes), withComments, buf);
            logFailed = disconnectErrorLog(w->errorLog) < 0;
        }
        if (logFailed) {
            SavedError held;
            xmlOutputBufferClose(buf);
            return -1;
        }
        int closed = xmlOutputBufferClose(buf);
        failed = written < 0 || closed == -1;
        return 0;
    }();
    if (borrowed) destroyWrapperDocument(ownDoc, doc);
    PyMem_Free(prefixes);
    PyObject* errorLog = nullptr;
    if (writer) {
        auto* w = reinterpret_cast<KruxFilelikeWriter*>(writer.get());
        auto* context = reinterpret_cast<KruxExceptionContext*>(w->exceptionContext);
        // what the file object raised wins over the generic failure
        if (rc == 0 && context->ops->raiseIfStored(context) < 0) return -1;
        errorLog = w->errorLog;
    }
    if (rc < 0) return -1;
    if (failed) {
        raiseC14NError(errorLog);
        return -1;
    }
    return 0;
}

PyObject* serialiseC14NToString(PyObject* elementOrTree, bool exclusive, PyObject* inclusiveNsPrefixes,
                                bool withComments) noexcept {
    xmlDoc* ownDoc = nullptr;
    xmlDoc* doc = nullptr;
    Ref<> keepAlive;  // the document object owning ownDoc
    if (isElement(elementOrTree)) {
        auto* element = reinterpret_cast<KruxElement*>(elementOrTree);
        if (assertValidNode(element) < 0) return nullptr;
        keepAlive = borrow(reinterpret_cast<PyObject*>(element->document));
        ownDoc = element->document->xmlDocument;
        doc = plainFakeRootDoc(ownDoc, element->node, false);
        if (!doc) return nullptr;
    } else {
        keepAlive = steal(reinterpret_cast<PyObject*>(documentOrRaise(elementOrTree)));
        if (!keepAlive) return nullptr;
        auto* document = reinterpret_cast<KruxDocument*>(keepAlive.get());
        if (assertValidDoc(document) < 0) return nullptr;
        ownDoc = doc = document->xmlDocument;
    }
    bool borrowed = doc != ownDoc;
    bool raised;
    const xmlChar** prefixes = prefixArrayFor(doc, inclusiveNsPrefixes, &raised);
    xmlChar* result = nullptr;
    int size = -1;
    if (!raised && checkC14NDepth(reinterpret_cast<xmlNode*>(doc)) < 0) raised = true;
    if (!raised) {
        int mode = exclusive ? XML_C14N_EXCLUSIVE_1_0 : XML_C14N_1_0;
        // A temporary document borrows the element's children: the GIL stays held while it exists.
        if (borrowed) {
            size = xmlC14NDocDumpMemory(doc, nullptr, mode, const_cast<xmlChar**>(prefixes), withComments, &result);
        } else {
            GilRelease nogil;
            size = xmlC14NDocDumpMemory(doc, nullptr, mode, const_cast<xmlChar**>(prefixes), withComments, &result);
        }
    }
    if (borrowed) destroyWrapperDocument(ownDoc, doc);
    PyMem_Free(prefixes);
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
