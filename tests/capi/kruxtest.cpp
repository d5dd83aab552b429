// _kruxtest: a test-only module. It reaches krux.arbo's internal classes through their published
// __vtable__ capsules, as sibling modules do, and runs Python callbacks from inside libxml2 calls.
#include <Python.h>
#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <libxml/globals.h>
#include <libxml/xmlmemory.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <sys/mman.h>
#include <pthread.h>
#include <csignal>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "arbo/errors/exception_context.h"
#include "krux/arbo.h"
#include "krux/dictbusy.h"
#include "arbo/tree/liveness.h"
#include "core/waitgraph.h"
#include "arbo/lookup/readonlytree.h"
#include "core/compat_libxml.h"
#include "core/growable.h"
#include "core/ref.h"
#include "arbo/module/versions.h"
#include "arbo/errors/xmlerror.h"
#include "arbo/xslt/xslt.h"

namespace krux::test {
namespace {

template <typename Ops>
const Ops* opsOf(PyObject* obj) {
    Ref<> capsule = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__vtable__"));
    if (!capsule) return nullptr;
    return static_cast<const Ops*>(PyCapsule_GetPointer(capsule.get(), nullptr));
}

KruxExceptionContext* asContext(PyObject* obj) { return reinterpret_cast<KruxExceptionContext*>(obj); }

PyObject* ctxStoreException(PyObject*, PyObject* args) {
    PyObject *ctx, *exc;
    if (!PyArg_ParseTuple(args, "OO", &ctx, &exc)) return nullptr;
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops || ops->storeException(asContext(ctx), exc) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Calls func(*args) the way a libxml2 callback would: an exception is stored, never propagated.
PyObject* ctxCall(PyObject*, PyObject* args) {
    PyObject *ctx, *func, *callArgs = nullptr;
    if (!PyArg_ParseTuple(args, "OO|O!", &ctx, &func, &PyTuple_Type, &callArgs)) return nullptr;
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops) return nullptr;
    Ref<> empty = steal(PyTuple_New(0));
    Ref<> result = steal(PyObject_Call(func, callArgs ? callArgs : empty.get(), nullptr));
    if (!result) ops->storeRaised(asContext(ctx));
    return PyBool_FromLong(!result);
}

PyObject* ctxStoreRaised(PyObject*, PyObject* ctx) {
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops) return nullptr;
    ops->storeRaised(asContext(ctx));
    Py_RETURN_NONE;
}

PyObject* ctxHasStored(PyObject*, PyObject* ctx) {
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops) return nullptr;
    return PyBool_FromLong(ops->hasStoredException(asContext(ctx)));
}

PyObject* ctxRaiseIfStored(PyObject*, PyObject* ctx) {
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops || ops->raiseIfStored(asContext(ctx)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* ctxClear(PyObject*, PyObject* ctx) {
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops) return nullptr;
    return PyLong_FromLong(ops->clear(asContext(ctx)));
}

PyObject* storeAdd(PyObject*, PyObject* args) {
    PyObject *store, *obj;
    if (!PyArg_ParseTuple(args, "OO", &store, &obj)) return nullptr;
    auto ops = opsOf<TempStoreOps>(store);
    if (!ops || ops->add(reinterpret_cast<KruxTempStore*>(store), obj) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* storeClear(PyObject*, PyObject* store) {
    auto ops = opsOf<TempStoreOps>(store);
    if (!ops || ops->clear(reinterpret_cast<KruxTempStore*>(store)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* storeContents(PyObject*, PyObject* store) {
    return newRef(reinterpret_cast<KruxTempStore*>(store)->storage);
}

// ---- a real libxml2 callback path -------------------------------------------------------------------

struct SaxState {
    KruxExceptionContext* ctx;
    const ExceptionContextOps* ops;
    PyObject* func;
    xmlParserCtxt* parser;
};

void onStartElement(void* user, const xmlChar* localname, const xmlChar*, const xmlChar*, int,
                    const xmlChar**, int, int, const xmlChar**) noexcept {
    auto* state = static_cast<SaxState*>(static_cast<xmlParserCtxt*>(user)->_private);
    GilAcquire gil;  // libxml2 runs this with the GIL released
    Ref<> result = steal(PyObject_CallFunction(state->func, "s", reinterpret_cast<const char*>(localname)));
    if (!result) {
        state->ops->storeRaised(state->ctx);
        xmlStopParser(state->parser);
    }
}

// Parses data with SAX, calling func(tag) for every start tag with the GIL released around libxml2.
PyObject* parseWithCallback(PyObject*, PyObject* args) {
    PyObject *ctx, *func;
    const char* data;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oy#O", &ctx, &data, &size, &func)) return nullptr;
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops) return nullptr;
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof(sax));
    xmlSAXVersion(&sax, 2);
    sax.startElementNs = onStartElement;
    xmlParserCtxt* parser = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
    if (!parser) return PyErr_NoMemory();
    SaxState state{asContext(ctx), ops, func, parser};
    parser->_private = &state;
    int rc;
    {
        GilRelease nogil{kNoDictionary};  // a parser context of its own, with a dictionary of its own
        rc = xmlParseChunk(parser, data, static_cast<int>(size), 1);
    }
    xmlFreeParserCtxt(parser);
    if (ops->raiseIfStored(asContext(ctx)) < 0) return nullptr;  // the callback's error wins
    return PyLong_FromLong(rc);
}

// ---- error logs and the routing of libxml2 / libxslt reports --------------------------------------------

template <typename Ops>
const Ops* logOps(PyObject* log) {
    if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(log)), "__vtable__")) {
        PyErr_SetString(PyExc_TypeError, "expected an error log");
        return nullptr;
    }
    return opsOf<Ops>(log);
}

KruxBaseErrorLog* asBaseLog(PyObject* obj) { return reinterpret_cast<KruxBaseErrorLog*>(obj); }
KruxErrorLog* asConnectable(PyObject* obj) { return reinterpret_cast<KruxErrorLog*>(obj); }

PyObject* logConnect(PyObject*, PyObject* log) {
    auto ops = logOps<ErrorLogOps>(log);
    if (!ops || ops->connect(asConnectable(log)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* logEnter(PyObject*, PyObject* log) {
    auto ops = logOps<ErrorLogOps>(log);
    if (!ops || ops->enter(asConnectable(log)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* logDisconnect(PyObject*, PyObject* log) {
    auto ops = logOps<ErrorLogOps>(log);
    if (!ops || ops->disconnect(asConnectable(log)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* logClear(PyObject*, PyObject* log) {
    auto ops = logOps<ErrorLogOps>(log);
    if (!ops || ops->clear(asConnectable(log)) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The C-level copy and receive slots (which honour Python overrides).
PyObject* logCopySlot(PyObject*, PyObject* log) {
    auto ops = logOps<BaseErrorLogOps>(log);
    return ops ? ops->copy(asBaseLog(log)) : nullptr;
}

PyObject* logReceiveSlot(PyObject*, PyObject* args) {
    PyObject *log, *entry;
    if (!PyArg_ParseTuple(args, "OO", &log, &entry)) return nullptr;
    auto ops = logOps<BaseErrorLogOps>(log);
    if (!ops || ops->receive(asBaseLog(log), entry) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* logReceiveGeneric(PyObject*, PyObject* args) {
    PyObject *log, *message, *filename;
    int domain, type, level;
    long long line;
    if (!PyArg_ParseTuple(args, "OiiiLOO", &log, &domain, &type, &level, &line, &message, &filename))
        return nullptr;
    auto ops = logOps<BaseErrorLogOps>(log);
    if (!ops || ops->receiveGeneric(asBaseLog(log), domain, type, level, line, message, filename) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* logBuildParseException(PyObject*, PyObject* args) {
    PyObject *log, *cls, *dflt;
    if (!PyArg_ParseTuple(args, "OOO", &log, &cls, &dflt)) return nullptr;
    auto ops = logOps<BaseErrorLogOps>(log);
    return ops ? ops->buildParseException(asBaseLog(log), cls, dflt) : nullptr;
}

PyObject* logBuildExceptionMessage(PyObject*, PyObject* args) {
    PyObject *log, *dflt;
    if (!PyArg_ParseTuple(args, "OO", &log, &dflt)) return nullptr;
    auto ops = logOps<BaseErrorLogOps>(log);
    return ops ? ops->buildExceptionMessage(asBaseLog(log), dflt) : nullptr;
}

// Fills a _LogEntry from a libxml2 record through its C operation.
PyObject* entrySetError(PyObject*, PyObject* args) {
    PyObject* entry;
    int domain, code, level, line, column;
    const char *message, *file;
    Py_ssize_t messageSize;
    if (!PyArg_ParseTuple(args, "Oiiiz#zii", &entry, &domain, &code, &level, &message, &messageSize, &file, &line,
                          &column))
        return nullptr;
    auto ops = opsOf<LogEntryOps>(entry);
    if (!ops) return nullptr;
    xmlError record;
    std::memset(&record, 0, sizeof(record));
    record.domain = domain;
    record.code = code;
    std::memcpy(&record.level, &level, sizeof(int));  // any number, also ones the enum does not name
    record.message = const_cast<char*>(message);
    record.file = const_cast<char*>(file);
    record.line = line;
    record.int2 = column;
    if (ops->setError(reinterpret_cast<KruxLogEntry*>(entry), &record) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Calls the thread's current structured error handler (the routing receiver after connect) with one
// record; user data is the given log, or NULL for None. With with_node, the record names the node
// /root/child of a small document; a node_line above 0 becomes that node's line number the way
// libxml2 keeps lines beyond 65534 (in a text child's psvi field).
PyObject* forwardRecord(PyObject*, PyObject* args) {
    PyObject* log;
    int domain, code, level, line, column, withNode = 0, releaseGil = 0;
    long long nodeLine = 0;
    const char *message, *file;
    if (!PyArg_ParseTuple(args, "Oiiizzii|ppL", &log, &domain, &code, &level, &message, &file, &line, &column,
                          &withNode, &releaseGil, &nodeLine))
        return nullptr;
    xmlStructuredErrorFunc handler = xmlStructuredError;
    if (!handler) {
        PyErr_SetString(PyExc_RuntimeError, "no structured error handler installed");
        return nullptr;
    }
    xmlDoc* doc = nullptr;
    xmlError record;
    std::memset(&record, 0, sizeof(record));
    record.domain = domain;
    record.code = code;
    std::memcpy(&record.level, &level, sizeof(int));  // any number, also ones the enum does not name
    record.message = const_cast<char*>(message);
    record.file = const_cast<char*>(file);
    record.line = line;
    record.int2 = column;
    if (withNode) {
        doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
        xmlNode* root = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("root"), nullptr);
        xmlDocSetRootElement(doc, root);
        xmlNode* child = xmlNewChild(root, nullptr, reinterpret_cast<const xmlChar*>("child"), nullptr);
        if (nodeLine > 0) {
            xmlNode* text = xmlNewDocText(doc, reinterpret_cast<const xmlChar*>("t"));
            xmlAddChild(child, text);
            child->line = 65535;
            text->line = 65535;
            text->psvi = reinterpret_cast<void*>(static_cast<intptr_t>(nodeLine));
        }
        record.node = child;
    }
    void* data = log == Py_None ? nullptr : log;
    if (releaseGil) {
        GilRelease nogil{kNoDictionary};  // the handler takes the GIL for the log
        handler(data, &record);
    } else {
        handler(data, &record);
    }
    xmlFreeDoc(doc);
    Py_RETURN_NONE;
}

// Parses bytes with libxml2's plain reader, so that errors take the thread's structured handler.
PyObject* parseReportingErrors(PyObject*, PyObject* args) {
    const char* data;
    Py_ssize_t size;
    int releaseGil = 0;
    if (!PyArg_ParseTuple(args, "y#|p", &data, &size, &releaseGil)) return nullptr;
    xmlDoc* doc;
    if (releaseGil) {
        GilRelease nogil{kNoDictionary};  // a parser context of its own, with a dictionary of its own
        doc = xmlReadMemory(data, static_cast<int>(size), "doc.xml", nullptr, XML_PARSE_NONET);
    } else {
        doc = xmlReadMemory(data, static_cast<int>(size), "doc.xml", nullptr, XML_PARSE_NONET);
    }
    bool ok = doc != nullptr;
    xmlFreeDoc(doc);
    return PyBool_FromLong(ok);
}

// Reports one libxslt message through libxslt's generic error function: xslt_error(fmt, *args) with
// up to four str or int arguments.
template <typename... Ts>
int callXsltError(bool releaseGil, const char* format, PyObject* rest, Py_ssize_t index, Ts... values) {
    if constexpr (sizeof...(Ts) < 4) {
        if (index < PyTuple_GET_SIZE(rest)) {
            PyObject* item = PyTuple_GET_ITEM(rest, index);
            if (PyLong_Check(item)) {
                int value = static_cast<int>(PyLong_AsLong(item));
                return callXsltError(releaseGil, format, rest, index + 1, values..., value);
            }
            const char* text = PyUnicode_AsUTF8(item);
            if (!text) return -1;
            return callXsltError(releaseGil, format, rest, index + 1, values..., text);
        }
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    if (releaseGil) {
        GilRelease nogil{kNoDictionary};  // the handler takes the GIL for the log
        xsltGenericError(xsltGenericErrorContext, format, values...);
    } else {
        xsltGenericError(xsltGenericErrorContext, format, values...);
    }
#pragma GCC diagnostic pop
    return 0;
}

PyObject* xsltError(PyObject*, PyObject* args) {
    if (PyTuple_GET_SIZE(args) < 1 || PyTuple_GET_SIZE(args) > 5) {
        PyErr_SetString(PyExc_TypeError, "xslt_error(format, *args) takes up to four arguments");
        return nullptr;
    }
    const char* format = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 0));
    if (!format) return nullptr;
    Ref<> rest = steal(PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
    if (!rest || callXsltError(true, format, rest.get(), 0) < 0) return nullptr;
    Py_RETURN_NONE;
}

// True when libxslt's generic handler and context are what the module installed (no context).
PyObject* xsltHandlerState(PyObject*, PyObject*) {
    return Py_BuildValue("(NN)", PyLong_FromVoidPtr(reinterpret_cast<void*>(xsltGenericError)),
                         PyLong_FromVoidPtr(xsltGenericErrorContext));
}

// The calling thread's entry under name in its thread-state dictionary, or None when absent.
PyObject* threadLog(PyObject*, PyObject* name) {
    PyObject* dict = PyThreadState_GetDict();
    PyObject* value = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
    if (!value && PyErr_Occurred()) return nullptr;
    return newRef(value ? value : Py_None);
}

PyObject* setThreadLog(PyObject*, PyObject* args) {
    PyObject *name, *value;
    if (!PyArg_ParseTuple(args, "UO", &name, &value)) return nullptr;
    PyObject* dict = PyThreadState_GetDict();
    if (!dict || PyDict_SetItem(dict, name, value) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Runs the type's collector clear on obj, as the cycle collector would on a member of a dead cycle.
PyObject* gcClear(PyObject*, PyObject* obj) {
    inquiry clear = Py_TYPE(obj)->tp_clear;
    if (!clear) {
        PyErr_SetString(PyExc_TypeError, "the type has no tp_clear");
        return nullptr;
    }
    clear(obj);
    Py_RETURN_NONE;
}

PyObject* structuredHandlerState(PyObject*, PyObject*) {
    return Py_BuildValue("(NN)", PyLong_FromVoidPtr(reinterpret_cast<void*>(xmlStructuredError)),
                         PyLong_FromVoidPtr(xmlStructuredErrorContext));
}

// ---- version helpers ----------------------------------------------------------------------------------

PyObject* unpackInt(PyObject*, PyObject* args) {
    int v, base = 100;
    if (!PyArg_ParseTuple(args, "i|i", &v, &base)) return nullptr;
    return unpackIntVersion(v, base);
}

PyObject* unpackDotted(PyObject*, PyObject* arg) { return unpackDottedVersion(arg); }
PyObject* libFeatures(PyObject*, PyObject*) { return copyLibFeatures(); }

PyObject* runtimeVersion(PyObject*, PyObject* arg) {
    if (!PyBytes_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "bytes expected");
        return nullptr;
    }
    int n = runtimeVersionNumber(PyBytes_AS_STRING(arg));
    if (n < 0) return nullptr;
    return PyLong_FromLong(n);
}

// ---- the proxy registry ------------------------------------------------------------------------------

const LivenessProbe* livenessProbe() {
    static const LivenessProbe* probe = nullptr;
    if (!probe) probe = static_cast<const LivenessProbe*>(PyCapsule_Import("krux.arbo._liveness_probe", 0));
    return probe;
}

PyObject* livenessStepsFunc(PyObject*, PyObject*) {
    const LivenessProbe* probe = livenessProbe();
    return probe ? PyLong_FromUnsignedLongLong(probe->steps()) : nullptr;
}

PyObject* livenessRecordsFunc(PyObject*, PyObject*) {
    const LivenessProbe* probe = livenessProbe();
    return probe ? PyLong_FromUnsignedLongLong(probe->recordsInUse()) : nullptr;
}

// ---- the wait-for registry ------------------------------------------------------------------------------

const WaitProbe* waitProbe() {
    static const WaitProbe* probe = nullptr;
    if (!probe) probe = static_cast<const WaitProbe*>(PyCapsule_Import("krux.arbo._wait_probe", 0));
    return probe;
}

// (name of the lock, mode, handed) of what the thread with this identity waits for, or None.
PyObject* waitingFor(PyObject*, PyObject* arg) {
    const WaitProbe* probe = waitProbe();
    if (!probe) return nullptr;
    unsigned long ident = PyLong_AsUnsignedLong(arg);
    if (ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
    return probe->waitOf(ident);
}

// The number of waiters handed a lock so far.
PyObject* handOffs(PyObject*, PyObject*) {
    const WaitProbe* probe = waitProbe();
    return probe ? PyLong_FromUnsignedLongLong(probe->handOffs()) : nullptr;
}

// Sets how long a waiter waits before a release or a take hands it the lock (seconds); gives the setting before.
PyObject* handOffAfter(PyObject*, PyObject* arg) {
    const WaitProbe* probe = waitProbe();
    if (!probe) return nullptr;
    double seconds = PyFloat_AsDouble(arg);
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    if (!(seconds >= 0 && seconds < 1e9)) {
        PyErr_SetString(PyExc_ValueError, "seconds from 0 to 1e9 expected");
        return nullptr;
    }
    int64_t before = probe->setHandOffAfter(static_cast<int64_t>(seconds * 1e9));
    return PyFloat_FromDouble(static_cast<double>(before) / 1e9);
}

// (ticket kind, ticket, record count or -1, attached in truth, address of the tree's top) of a proxy.
PyObject* livenessTicket(PyObject*, PyObject* arg) {
    const LivenessProbe* probe = livenessProbe();
    if (!probe) return nullptr;
    static PyObject* elementType = nullptr;  // strong, kept for the process
    if (!elementType) {
        Ref<> module = steal(PyImport_ImportModule("krux.arbo"));
        if (!module || !(elementType = PyObject_GetAttrString(module.get(), "_Element"))) return nullptr;
    }
    int isElement = PyObject_IsInstance(arg, elementType);
    if (isElement < 0) return nullptr;
    if (!isElement || !reinterpret_cast<KruxElement*>(arg)->node) {
        PyErr_SetString(PyExc_TypeError, "a bound element proxy expected");
        return nullptr;
    }
    auto* proxy = reinterpret_cast<KruxElement*>(arg);
    uint64_t ticket = proxy->liveness;
    const char* kind = ticket == kLivenessUnknown ? "unknown" : ticket == kLivenessAttached ? "attached" : "record";
    xmlNode* top = proxy->node;
    while (top->parent && top->parent->type != XML_DOCUMENT_NODE && top->parent->type != XML_HTML_DOCUMENT_NODE)
        top = top->parent;
    bool attached = top->parent != nullptr;
    while (!attached && top->prev) top = top->prev;  // a detached tree's top level is one tree
    return Py_BuildValue("sKLNK", kind, static_cast<unsigned long long>(ticket),
                         static_cast<long long>(probe->recordProxies(ticket)), PyBool_FromLong(attached),
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(top)));
}

// Element-like nodes freed since freed_nodes_start (libxml2's deregistration hook, this thread only).
size_t gFreedNodes = 0;

void countFreedNode(xmlNode* node) noexcept {
    if (node->type == XML_ELEMENT_NODE || node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE ||
        node->type == XML_ENTITY_REF_NODE)
        ++gFreedNodes;
}

PyObject* freedNodesStart(PyObject*, PyObject*) {
    gFreedNodes = 0;
    xmlDeregisterNodeDefault(countFreedNode);
    Py_RETURN_NONE;
}

PyObject* freedNodesStop(PyObject*, PyObject*) {
    xmlDeregisterNodeDefault(nullptr);
    return PyLong_FromSize_t(gFreedNodes);
}

PyObject* freedNodesCount(PyObject*, PyObject*) { return PyLong_FromSize_t(gFreedNodes); }

// Nodes made in this thread since made_nodes_start, through a registration hook of this thread's own that calls
// none other (as another library would install one); made_nodes_stop puts back the hook before it.
thread_local size_t tMadeNodes = 0;
thread_local xmlRegisterNodeFunc tHookBeforeCounting = nullptr;

void countMadeNode(xmlNode*) noexcept { ++tMadeNodes; }

PyObject* madeNodesStart(PyObject*, PyObject*) {
    xmlRegisterNodeFunc* slot = __xmlRegisterNodeDefaultValue();
    tHookBeforeCounting = *slot;
    *slot = countMadeNode;
    tMadeNodes = 0;
    Py_RETURN_NONE;
}

// (nodes counted, whether the thread's hook was still the counting one) The hook before is put back either way,
// as other code that kept what its install replaced does: over a callback krux put in front of the counting one.
PyObject* madeNodesStop(PyObject*, PyObject*) {
    xmlRegisterNodeFunc* slot = __xmlRegisterNodeDefaultValue();
    bool counting = *slot == countMadeNode;
    *slot = tHookBeforeCounting;
    return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(tMadeNodes), counting ? Py_True : Py_False);
}

// ---- the bounds on expansion -------------------------------------------------------------------------------

// Sets the fixed allowance of the bounds on expansion to megabytes MB; gives the one it replaces, in MB.
PyObject* setExpansionAllowance(PyObject*, PyObject* arg) {
    static auto* allowance = static_cast<std::atomic<unsigned long long>*>(
        PyCapsule_Import("krux.arbo._expansion_allowance", 0));
    if (!allowance) return nullptr;
    unsigned long long megabytes = PyLong_AsUnsignedLongLong(arg);
    if (megabytes == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    if (megabytes == 0 || megabytes > 1000000) {
        PyErr_SetString(PyExc_ValueError, "the allowance is 1 to 1000000 MB");
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(allowance->exchange(megabytes * 1000000) / 1000000);
}

// Makes every XInclude context count as laid out otherwise than krux reads it (true) or not (false), so that the
// processing runs to its end as where it cannot be stopped; gives the setting it replaces.
PyObject* setIncludeLayoutRefused(PyObject*, PyObject* arg) {
    static auto* refused = static_cast<std::atomic<bool>*>(PyCapsule_Import("krux.arbo._include_layout_refused", 0));
    if (!refused) return nullptr;
    int wanted = PyObject_IsTrue(arg);
    if (wanted < 0) return nullptr;
    return PyBool_FromLong(refused->exchange(wanted != 0));
}

// ---- name dictionaries ----------------------------------------------------------------------------------------

// The dictionary of element's document (borrowed), or nullptr with TypeError for anything but a bound element.
const xmlDict* dictOfElement(PyObject* element, bool* failed) {
    static PyObject* elementType = nullptr;  // strong, kept for the process
    *failed = true;
    if (!elementType) {
        Ref<> module = steal(PyImport_ImportModule("krux.arbo"));
        if (!module || !(elementType = PyObject_GetAttrString(module.get(), "_Element"))) return nullptr;
    }
    int isElement = PyObject_IsInstance(element, elementType);
    if (isElement < 0) return nullptr;
    xmlNode* node = isElement ? reinterpret_cast<KruxElement*>(element)->node : nullptr;
    if (!node) {
        PyErr_SetString(PyExc_TypeError, "a bound element proxy expected");
        return nullptr;
    }
    *failed = false;
    return node->doc ? node->doc->dict : nullptr;
}

// How many threads wait for the hold of the dictionary of element's document.
PyObject* dictWaitersOf(PyObject*, PyObject* element) {
    using Waiters = int (*)(const xmlDict*) noexcept;
    static auto waiters = reinterpret_cast<Waiters>(PyCapsule_Import("krux.arbo._dict_waiters", 0));
    if (!waiters) return nullptr;
    bool failed;
    const xmlDict* dict = dictOfElement(element, &failed);
    return failed ? nullptr : PyLong_FromLong(waiters(dict));
}

// Holds a read of the document node is in, running no Python code, from once it writes a byte to ready_fd until
// it reads one from release_fd (GIL released meanwhile): hold_read(node, ready_fd, release_fd).
PyObject* holdRead(PyObject*, PyObject* args) {
    using HoldRead = PyObject* (*)(PyObject*, int, int) noexcept;
    static auto hold = reinterpret_cast<HoldRead>(PyCapsule_Import("krux.arbo._hold_read", 0));
    if (!hold) return nullptr;
    PyObject* node;
    int readyFd, releaseFd;
    if (!PyArg_ParseTuple(args, "Oii:hold_read", &node, &readyFd, &releaseFd)) return nullptr;
    return hold(node, readyFd, releaseFd);
}

// Lends element to its own document, holding the document alone, and calls hold() with the element back in its
// place meanwhile: hold_lend(element, hold) -> hold's result.
PyObject* holdLend(PyObject*, PyObject* args) {
    using HoldLend = PyObject* (*)(PyObject*, PyObject*) noexcept;
    static auto lend = reinterpret_cast<HoldLend>(PyCapsule_Import("krux.arbo._hold_lend", 0));
    if (!lend) return nullptr;
    PyObject* element;
    PyObject* hold;
    if (!PyArg_ParseTuple(args, "OO:hold_lend", &element, &hold)) return nullptr;
    return lend(element, hold);
}

// Runs the cyclic collector inside a read of the document node is in, with no Python code of the read's own:
// collect_while_reading(node).
PyObject* collectWhileReading(PyObject*, PyObject* node) {
    using Collect = PyObject* (*)(PyObject*) noexcept;
    static auto collect = reinterpret_cast<Collect>(PyCapsule_Import("krux.arbo._collect_while_reading", 0));
    if (!collect) return nullptr;
    return collect(node);
}

// Whether the holder of the dictionary of element's document lets other threads in for a while now.
PyObject* dictLetInForAWhileOf(PyObject*, PyObject* element) {
    using Open = bool (*)(const xmlDict*) noexcept;
    static auto open = reinterpret_cast<Open>(PyCapsule_Import("krux.arbo._dict_let_in_for_a_while", 0));
    if (!open) return nullptr;
    bool failed;
    const xmlDict* dict = dictOfElement(element, &failed);
    return failed ? nullptr : PyBool_FromLong(open(dict));
}

// Whether another thread holds the dictionary of element's document.
PyObject* dictHeldElsewhere(PyObject*, PyObject* element) {
    static auto* probe = static_cast<const DictBusyProbe*>(PyCapsule_Import(kDictBusyCapsule, 0));
    if (!probe) return nullptr;
    bool failed;
    const xmlDict* dict = dictOfElement(element, &failed);
    return failed ? nullptr : PyBool_FromLong(probe->busy(dict));
}

// ---- restricted proxies: bound the way the XSLT extension-element call binds them -------------------------

// The node of an element proxy picked by which: "node" itself, its "document", its "first" child node.
xmlNode* pickNode(PyObject* element, const char* which) {
    xmlNode* node = reinterpret_cast<KruxElement*>(element)->node;
    if (std::strcmp(which, "document") == 0) return reinterpret_cast<xmlNode*>(node->doc);
    if (std::strcmp(which, "first") == 0) return node->children;
    return node;
}

// An instance of the read-only proxy class cls bound to a node of element (see pickNode) and joined
// to the group of root, as the library's own creation function does it.
PyObject* joinGroup(PyObject*, PyObject* args) {
    PyObject *root, *element, *cls;
    const char* which;
    if (!PyArg_ParseTuple(args, "OOOs", &root, &element, &cls, &which)) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref<> empty = steal(PyTuple_New(0));
    if (!empty) return nullptr;
    Ref<> proxy = steal(type->tp_new(type, empty.get(), nullptr));
    if (!proxy) return nullptr;
    auto* self = reinterpret_cast<KruxReadOnlyProxy*>(proxy.get());
    self->node = pickNode(element, which);
    PyObject* members = reinterpret_cast<KruxReadOnlyProxy*>(root)->members;
    if (!PyList_Check(members) || PyList_Append(members, proxy.get()) < 0) return nullptr;
    Py_SETREF(self->source, newRef(root));
    return proxy.release();
}

// An opaque wrapper of class cls over a node of element (see pickNode), with its class's table.
PyObject* opaqueWrapper(PyObject*, PyObject* args) {
    PyObject *cls, *element;
    const char* which;
    if (!PyArg_ParseTuple(args, "OOs", &cls, &element, &which)) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref<> wrapper = steal(type->tp_alloc(type, 0));
    if (!wrapper) return nullptr;
    reinterpret_cast<KruxOpaqueNodeWrapper*>(wrapper.get())->node = pickNode(element, which);
    if (std::strcmp(which, "document") == 0) {
        auto ops = opsOf<OpaqueDocumentWrapperOps>(wrapper.get());
        if (!ops) return nullptr;
        reinterpret_cast<KruxOpaqueDocumentWrapper*>(wrapper.get())->ops = ops;
    }
    return wrapper.release();
}

// Clears a wrapper's node, as the end of the call that made it does.
PyObject* clearWrapper(PyObject*, PyObject* wrapper) {
    reinterpret_cast<KruxOpaqueNodeWrapper*>(wrapper)->node = nullptr;
    Py_RETURN_NONE;
}

// ---- RefArray ------------------------------------------------------------------------------------------

krux::RefArray<>* gReleasing = nullptr;  // the array refarray_release is releasing, while it does

// Keeps the items of a sequence in a RefArray, then releases them; an item's release may call
// refarray_push to hand the array another object.
PyObject* refArrayRelease(PyObject*, PyObject* objects) {
    krux::RefArray<> refs;
    {
        krux::Ref<> items = krux::steal(PySequence_Tuple(objects));
        if (!items) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
            if (!refs.pushNew(PyTuple_GET_ITEM(items.get(), i))) return PyErr_NoMemory();
    }
    krux::RefArray<>* outer = std::exchange(gReleasing, &refs);
    refs.clear();
    gReleasing = outer;
    return PyLong_FromSize_t(refs.size());
}

// Hands the array being released one more object.
PyObject* refArrayPush(PyObject*, PyObject* object) {
    if (!gReleasing) {
        PyErr_SetString(PyExc_RuntimeError, "no array is being released");
        return nullptr;
    }
    if (!gReleasing->pushNew(object)) return PyErr_NoMemory();
    Py_RETURN_NONE;
}

// ---- counting Python's allocations --------------------------------------------------------------------------

// The interpreter's allocators while counting, one per domain (raw, mem, object), and the count of calls that
// asked for memory (malloc, calloc, realloc) since counting began.
PyMemAllocatorEx gCountedAllocators[3];
unsigned long long gAllocationCount = 0;

void* countedMalloc(void* ctx, size_t size) {
    auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
    __atomic_add_fetch(&gAllocationCount, 1, __ATOMIC_RELAXED);  // (raw allocations may come from any thread)
    return inner->malloc(inner->ctx, size);
}

void* countedCalloc(void* ctx, size_t count, size_t size) {
    auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
    __atomic_add_fetch(&gAllocationCount, 1, __ATOMIC_RELAXED);
    return inner->calloc(inner->ctx, count, size);
}

void* countedRealloc(void* ctx, void* p, size_t size) {
    auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
    __atomic_add_fetch(&gAllocationCount, 1, __ATOMIC_RELAXED);
    return inner->realloc(inner->ctx, p, size);
}

void countedFree(void* ctx, void* p) {
    auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
    inner->free(inner->ctx, p);
}

// count_allocations(fn): fn's result and how many allocations of Python's (all domains) fn made, in the
// numbering _testcapi.set_nomemory uses (every malloc, calloc and realloc counts).
PyObject* countAllocations(PyObject*, PyObject* fn) {
    constexpr PyMemAllocatorDomain kDomains[] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
    for (int i = 0; i < 3; ++i) {
        PyMem_GetAllocator(kDomains[i], &gCountedAllocators[i]);
        PyMemAllocatorEx counting = {&gCountedAllocators[i], countedMalloc, countedCalloc, countedRealloc,
                                     countedFree};
        PyMem_SetAllocator(kDomains[i], &counting);
    }
    __atomic_store_n(&gAllocationCount, 0, __ATOMIC_RELAXED);
    PyObject* result = PyObject_CallNoArgs(fn);
    unsigned long long count = __atomic_load_n(&gAllocationCount, __ATOMIC_RELAXED);
    for (int i = 0; i < 3; ++i) PyMem_SetAllocator(kDomains[i], &gCountedAllocators[i]);
    if (!result) return nullptr;
    return Py_BuildValue("(NK)", result, count);
}


// ---- the failing allocator: libxml2's and libxslt's allocations fail on demand ----------------------------

// Installed with xmlMemSetup at the first arming (or switch to the descending mode below) and left in place: each function forwards to the one it replaced
// (krux's, over the C library's), so memory allocated before is freed alike and real failures are noted as krux
// notes them; a failure made up here is noted through krux's own note (krux.arbo._note_memory_ran_out), so that
// what libxml2 drops without a word is seen as krux sees it. Arming only changes the counters. Allocations are numbered from 0 at the arming; those numbered
// failFrom to failTo - 1 fail (failTo 0: all from failFrom on).
std::atomic<bool> gFmArmed{false};
std::atomic<long long> gFmMade{0};     // allocations asked for since the arming
std::atomic<long long> gFmFailed{0};   // of which failed
std::atomic<long long> gFmFrom{0}, gFmTo{0};
std::atomic<bool> gFmTrace{false};     // print the stack of each failed allocation to stderr
std::atomic<bool> gFmQuiet{false};     // fail as another program's allocator does: krux is told nothing
constexpr int kFmFrames = 48;
// Frames of a crash's stack: enough to reach the call krux made below libxml2's recursive validators
constexpr int kFmCrashFrames = 1 << 16;
void* gFmFirstFailed[kFmFrames];       // the stack of the first failed allocation (the sweeps run one thread)
int gFmFirstFailedDepth = 0;

// Allocations of the calling thread that pass the failing allocator untouched: neither numbered nor failed nor
// placed in the descending region (the audit of a document being freed, through fmPassThrough).
thread_local int tFmPassing = 0;

// The audit's switch (capsule _kruxtest._fm_pass_through): on passes this thread's allocations, off ends that.
void fmPassThrough(bool on) noexcept { tFmPassing += on ? 1 : -1; }

bool fmFails() noexcept {
    if (tFmPassing || !gFmArmed.load(std::memory_order_relaxed)) return false;
    long long n = gFmMade.fetch_add(1);
    long long to = gFmTo.load(std::memory_order_relaxed);
    if (n < gFmFrom.load(std::memory_order_relaxed) || (to > 0 && n >= to)) return false;
    gFmFailed.fetch_add(1);
    if (!gFmFirstFailedDepth) gFmFirstFailedDepth = backtrace(gFmFirstFailed, kFmFrames);
    if (gFmTrace.load(std::memory_order_relaxed)) {
        void* frames[32];
        backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
        ::write(2, "----\n", 5);
    }
    return true;
}

xmlFreeFunc gFmNextFree = nullptr;        // the functions the failing ones replaced, set before they are installed
xmlMallocFunc gFmNextMalloc = nullptr;
xmlReallocFunc gFmNextRealloc = nullptr;
xmlStrdupFunc gFmNextStrdup = nullptr;
void (*gFmNote)() noexcept = nullptr;      // krux's note of memory running out on the calling thread

template <typename T>
T* fmFailed() noexcept {
    if (!gFmQuiet.load(std::memory_order_relaxed)) gFmNote();
    return nullptr;
}

// A free held up: the next libxml2 free made with the GIL released on the thread that armed it waits there until
// release_free(), so that a test acts while that thread is inside a free (hold_next_free, free_held).
enum FreeHold : int { kFreeHoldOff, kFreeHoldArmed, kFreeHeld };
std::atomic<int> gFreeHold{kFreeHoldOff};
pthread_t gFreeHoldThread;  // the thread that armed it (written before the arming)

// The descending mode: while it is on, every block libxml2 asks for (also the new place of one it grows) lies below
// every block handed out before, so that code comparing an address with one of a block that has since moved takes
// the same branch in every run. The blocks come from one region reserved once, which is never given back (a block
// freed in it stays unused; once it is used up, they come from the allocator underneath); each begins with its
// size, which a later move copies.
constexpr size_t kDownRegion = static_cast<size_t>(1) << 28;
constexpr size_t kDownHeader = 16;  // (keeps the blocks as aligned as malloc's)
std::atomic<bool> gFmDescending{false};
char* gDownBase = nullptr;              // the region, reserved at the first switch to the mode
std::atomic<size_t> gDownTop{0};        // offset of the lowest block handed out so far

bool inDownRegion(const void* p) noexcept {
    auto* c = static_cast<const char*>(p);
    return gDownBase && c >= gDownBase && c < gDownBase + kDownRegion;
}

void* downMalloc(size_t size) noexcept {
    size_t need = (size + kDownHeader + 15) & ~static_cast<size_t>(15);
    size_t top = gDownTop.load();
    do {
        if (need > top) return gFmNextMalloc(size);
    } while (!gDownTop.compare_exchange_weak(top, top - need));
    char* block = gDownBase + top - need;
    std::memcpy(block, &size, sizeof(size));
    return block + kDownHeader;
}

size_t downSize(const void* p) noexcept {
    size_t size;
    std::memcpy(&size, static_cast<const char*>(p) - kDownHeader, sizeof(size));
    return size;
}

// A block moved to one of size bytes from next (the region's when descending): what fits of p's bytes, p let go.
void* downMove(void* p, size_t size, void* (*next)(size_t) noexcept) noexcept {
    void* moved = next(size ? size : 1);
    if (!moved || !p) return moved;
    size_t old = inDownRegion(p) ? downSize(p) : malloc_usable_size(p);
    std::memcpy(moved, p, old < size ? old : size);
    if (!inDownRegion(p)) gFmNextFree(p);
    return moved;
}

void* nextMalloc(size_t size) noexcept { return gFmNextMalloc(size); }

// Whether this thread's next block comes from the descending region.
bool descending() noexcept { return !tFmPassing && gFmDescending.load(std::memory_order_relaxed); }

void* fmMalloc(size_t size) noexcept {
    if (fmFails()) return fmFailed<void>();
    return descending() ? downMalloc(size) : gFmNextMalloc(size);
}
void* fmRealloc(void* p, size_t size) noexcept {
    if (fmFails()) return fmFailed<void>();
    if (descending()) return downMove(p, size, downMalloc);
    return inDownRegion(p) ? downMove(p, size, nextMalloc) : gFmNextRealloc(p, size);
}
void fmFree(void* p) noexcept {
    // (a free with the GIL held passes: the thread that releases it needs the GIL)
    if (gFreeHold.load(std::memory_order_relaxed) == kFreeHoldArmed && pthread_equal(pthread_self(), gFreeHoldThread) &&
        !PyGILState_Check()) {
        gFreeHold.store(kFreeHeld);
        for (int state; (state = gFreeHold.load()) == kFreeHeld;) gFreeHold.wait(state);
    }
    if (!inDownRegion(p)) gFmNextFree(p);
}
char* fmStrdup(const char* s) noexcept {
    if (fmFails()) return fmFailed<char>();
    if (!descending()) return gFmNextStrdup(s);
    size_t size = std::strlen(s) + 1;
    auto* copy = static_cast<char*>(downMalloc(size));
    if (copy) std::memcpy(copy, s, size);
    return copy;
}

// Puts the failing allocator in place once; false with an exception set.
bool installFailingAllocator() noexcept {
    static bool installed = false;
    if (installed) return true;
    gFmNote = reinterpret_cast<void (*)() noexcept>(PyCapsule_Import("krux.arbo._note_memory_ran_out", 0));
    if (!gFmNote) return false;
    if (xmlMemGet(&gFmNextFree, &gFmNextMalloc, &gFmNextRealloc, &gFmNextStrdup) != 0 ||
        xmlMemSetup(fmFree, fmMalloc, fmRealloc, fmStrdup) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "xmlMemSetup refused the failing allocator");
        return false;
    }
    installed = true;
    return true;
}

// hold_next_free(): the calling thread's next libxml2 free made with the GIL released waits until release_free().
PyObject* holdNextFree(PyObject*, PyObject*) {
    if (!installFailingAllocator()) return nullptr;
    gFreeHoldThread = pthread_self();
    gFreeHold.store(kFreeHoldArmed);
    Py_RETURN_NONE;
}

// free_held(): whether a free waits in hold_next_free's hold now.
PyObject* freeHeld(PyObject*, PyObject*) { return PyBool_FromLong(gFreeHold.load() == kFreeHeld); }

// release_free(): lets a held free go on, or disarms the hold.
PyObject* releaseFree(PyObject*, PyObject*) {
    gFreeHold.store(kFreeHoldOff);
    gFreeHold.notify_all();
    Py_RETURN_NONE;
}

// fm_descending(on): switches the descending mode (see above) on or off; returns whether it was on.
PyObject* fmDescending(PyObject*, PyObject* arg) {
    int on = PyObject_IsTrue(arg);
    if (on < 0 || !installFailingAllocator()) return nullptr;
    if (on && !gDownBase) {
        void* region = ::mmap(nullptr, kDownRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                              -1, 0);
        if (region == MAP_FAILED) return PyErr_SetFromErrno(PyExc_OSError);
        gDownBase = static_cast<char*>(region);
        gDownTop.store(kDownRegion);
    }
    return PyBool_FromLong(gFmDescending.exchange(on != 0));
}

// fm_arm(a, b=0, trace=False, quiet=False): fails libxml2's allocations number a to b - 1 (b = 0: all from a on);
// resets the counts. quiet: the failures are not noted (as an allocator other code set up before krux's import).
PyObject* fmArm(PyObject*, PyObject* args) {
    long long from, to = 0;
    int trace = 0, quiet = 0;
    if (!PyArg_ParseTuple(args, "L|Lpp", &from, &to, &trace, &quiet)) return nullptr;
    if (!installFailingAllocator()) return nullptr;
    gFmArmed.store(false);
    gFmFrom.store(from);
    gFmTo.store(to);
    gFmMade.store(0);
    gFmFailed.store(0);
    gFmFirstFailedDepth = 0;
    gFmTrace.store(trace);
    gFmQuiet.store(quiet);
    gFmArmed.store(true);
    Py_RETURN_NONE;
}

// Writes "fault: read at 0x…" (or write, or "access" where the processor does not say) for a memory fault.
void writeFault(int sig, const siginfo_t* info, const void* context) noexcept {
    if ((sig != SIGSEGV && sig != SIGBUS) || !info) return;
    const char* access = "access";
#if defined(__x86_64__)
    // (the page fault's error code: bit 1 set for a write)
    if (context)
        access = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2 ? "write" : "read";
#endif
    // (formatted by hand: nothing that may allocate or lock inside the handler)
    char hex[2 + 2 * sizeof(uintptr_t) + 1];
    auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    hex[0] = '0';
    hex[1] = 'x';
    for (size_t i = 0; i < 2 * sizeof(uintptr_t); ++i)
        hex[2 + i] = "0123456789abcdef"[(address >> (4 * (2 * sizeof(uintptr_t) - 1 - i))) & 0xf];
    hex[sizeof(hex) - 1] = '\n';
    static const char kFault[] = "fault: ";
    static const char kAt[] = " at ";
    ::write(2, kFault, sizeof(kFault) - 1);
    ::write(2, access, std::strlen(access));
    ::write(2, kAt, sizeof(kAt) - 1);
    ::write(2, hex, sizeof(hex));
}

// On a crash, or the alarm that ends a hang (SIGPROF: one on CPU time): "ended by a signal in native code", for a
// memory fault the address and whether it was read or written, and the native stack (names of exported
// functions) on stderr, then, while armed, that of the first allocation that failed, then the signal's own end.
// For the sweeps that tell crashes and hangs inside libxml2 from those of ours.
void fmCrashed(int sig, siginfo_t* info, void* context) noexcept {
    static const char kHead[] = "ended by a signal in native code\n";
    ::write(2, kHead, sizeof(kHead) - 1);
    writeFault(sig, info, context);
    static void* frames[kFmCrashFrames];  // (static: the crash may come with little stack left)
    backtrace_symbols_fd(frames, backtrace(frames, kFmCrashFrames), 2);
    if (gFmArmed.load() && gFmFirstFailedDepth) {
        static const char kFailed[] = "the first failed allocation:\n";
        ::write(2, kFailed, sizeof(kFailed) - 1);
        backtrace_symbols_fd(gFmFirstFailed, gFmFirstFailedDepth, 2);
    }
    ::raise(sig);  // the handler was reset: the default action ends the process
}

PyObject* fmCrashTrace(PyObject*, PyObject*) {
    void* warm[1];
    backtrace(warm, 1);  // loads what backtrace needs now, not inside the handler
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = fmCrashed;
    action.sa_flags = SA_RESETHAND | SA_SIGINFO;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM, SIGPROF})
        if (sigaction(sig, &action, nullptr) != 0) return PyErr_SetFromErrno(PyExc_OSError);
    Py_RETURN_NONE;
}

// The names of the exported functions on the stack of the first failed allocation since the arming, innermost
// first: where libxml2 fails in a way that only the place tells.
PyObject* fmFailedInside(PyObject*, PyObject*) {
    Ref<> names = steal(PyList_New(0));
    if (!names) return nullptr;
    for (int i = 0; i < gFmFirstFailedDepth; ++i) {
        Dl_info info;
        if (!dladdr(gFmFirstFailed[i], &info) || !info.dli_sname) continue;
        Ref<> name = steal(PyUnicode_FromString(info.dli_sname));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
    }
    return names.release();
}

// (made, failed) since the last arming.
PyObject* fmCounts(PyObject*, PyObject*) { return Py_BuildValue("(LL)", gFmMade.load(), gFmFailed.load()); }

// Stops failing and counting; returns (made, failed) as fm_counts.
PyObject* fmDisarm(PyObject*, PyObject*) {
    gFmArmed.store(false);
    return fmCounts(nullptr, nullptr);
}

// node_callbacks(): (looked, switchable): whether libxml2 calls its node callbacks for the nodes it makes and
// frees now, and whether krux can switch that off on this libxml2 (where it cannot, `looked` is always True).
PyObject* nodeCallbacks(PyObject*, PyObject*) {
    return Py_BuildValue("(OO)", krux::compat::nodeCallbacksLooked() ? Py_True : Py_False,
                         krux::compat::nodeCallbacksSwitchable() ? Py_True : Py_False);
}

// xslt_run_operation(xslt, root, made_for=xslt): runs the XSLT object's C operation on root's document with a
// transform context made for the stylesheet that made_for (an XSLT object) exposes, as C code would: the tag of
// the result's root element, or the exception the operation raised.
PyObject* xsltRunOperation(PyObject*, PyObject* args) {
    PyObject *xslt, *root, *madeFor = nullptr;
    if (!PyArg_ParseTuple(args, "OO|O", &xslt, &root, &madeFor)) return nullptr;
    auto ops = opsOf<XSLTOps>(xslt);
    if (!ops) return nullptr;
    xsltStylesheet* style = reinterpret_cast<KruxXSLT*>(madeFor ? madeFor : xslt)->stylesheet;
    xmlDoc* doc = reinterpret_cast<KruxElement*>(root)->document->xmlDocument;
    xsltTransformContext* ctxt = xsltNewTransformContext(style, doc);
    if (!ctxt) return PyErr_NoMemory();
    xmlDoc* result = ops->runTransform(reinterpret_cast<KruxXSLT*>(xslt), doc, nullptr, nullptr, ctxt);
    xsltFreeTransformContext(ctxt);
    if (!result) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the operation gave no result");
        return nullptr;
    }
    xmlNode* top = xmlDocGetRootElement(result);
    PyObject* tag = PyUnicode_FromString(top ? reinterpret_cast<const char*>(top->name) : "");
    xmlFreeDoc(result);  // (its dictionary is the transform's own)
    return tag;
}

PyMethodDef methods[] = {
    {"count_allocations", countAllocations, METH_O, nullptr},
    {"xslt_run_operation", xsltRunOperation, METH_VARARGS, nullptr},
    {"node_callbacks", nodeCallbacks, METH_NOARGS, nullptr},
    {"fm_arm", fmArm, METH_VARARGS, nullptr},
    {"fm_disarm", fmDisarm, METH_NOARGS, nullptr},
    {"fm_descending", fmDescending, METH_O, nullptr},
    {"hold_next_free", holdNextFree, METH_NOARGS, nullptr},
    {"free_held", freeHeld, METH_NOARGS, nullptr},
    {"release_free", releaseFree, METH_NOARGS, nullptr},
    {"fm_counts", fmCounts, METH_NOARGS, nullptr},
    {"fm_crash_trace", fmCrashTrace, METH_NOARGS, nullptr},
    {"fm_failed_inside", fmFailedInside, METH_NOARGS, nullptr},
    {"refarray_release", refArrayRelease, METH_O, nullptr},
    {"refarray_push", refArrayPush, METH_O, nullptr},
    {"join_group", joinGroup, METH_VARARGS, nullptr},
    {"opaque_wrapper", opaqueWrapper, METH_VARARGS, nullptr},
    {"clear_wrapper", clearWrapper, METH_O, nullptr},
    {"ctx_store_exception", ctxStoreException, METH_VARARGS, nullptr},
    {"ctx_call", ctxCall, METH_VARARGS, nullptr},
    {"ctx_store_raised", ctxStoreRaised, METH_O, nullptr},
    {"ctx_has_stored", ctxHasStored, METH_O, nullptr},
    {"ctx_raise_if_stored", ctxRaiseIfStored, METH_O, nullptr},
    {"ctx_clear", ctxClear, METH_O, nullptr},
    {"store_add", storeAdd, METH_VARARGS, nullptr},
    {"store_clear", storeClear, METH_O, nullptr},
    {"store_contents", storeContents, METH_O, nullptr},
    {"parse_with_callback", parseWithCallback, METH_VARARGS, nullptr},
    {"unpack_int_version", unpackInt, METH_VARARGS, nullptr},
    {"unpack_dotted_version", unpackDotted, METH_O, nullptr},
    {"copy_lib_features", libFeatures, METH_NOARGS, nullptr},
    {"runtime_version_number", runtimeVersion, METH_O, nullptr},
    {"log_connect", logConnect, METH_O, nullptr},
    {"log_enter", logEnter, METH_O, nullptr},
    {"log_disconnect", logDisconnect, METH_O, nullptr},
    {"log_clear", logClear, METH_O, nullptr},
    {"log_copy_slot", logCopySlot, METH_O, nullptr},
    {"log_receive_slot", logReceiveSlot, METH_VARARGS, nullptr},
    {"log_receive_generic", logReceiveGeneric, METH_VARARGS, nullptr},
    {"log_build_parse_exception", logBuildParseException, METH_VARARGS, nullptr},
    {"log_build_exception_message", logBuildExceptionMessage, METH_VARARGS, nullptr},
    {"entry_set_error", entrySetError, METH_VARARGS, nullptr},
    {"forward_record", forwardRecord, METH_VARARGS, nullptr},
    {"parse_reporting_errors", parseReportingErrors, METH_VARARGS, nullptr},
    {"xslt_error", xsltError, METH_VARARGS, nullptr},
    {"xslt_handler_state", xsltHandlerState, METH_NOARGS, nullptr},
    {"structured_handler_state", structuredHandlerState, METH_NOARGS, nullptr},
    {"thread_log", threadLog, METH_O, nullptr},
    {"set_thread_log", setThreadLog, METH_VARARGS, nullptr},
    {"gc_clear", gcClear, METH_O, nullptr},
    {"liveness_steps", livenessStepsFunc, METH_NOARGS, nullptr},
    {"liveness_records", livenessRecordsFunc, METH_NOARGS, nullptr},
    {"liveness_ticket", livenessTicket, METH_O, nullptr},
    {"waiting_for", waitingFor, METH_O, nullptr},
    {"hand_offs", handOffs, METH_NOARGS, nullptr},
    {"hand_off_after", handOffAfter, METH_O, nullptr},
    {"freed_nodes_start", freedNodesStart, METH_NOARGS, nullptr},
    {"freed_nodes_count", freedNodesCount, METH_NOARGS, nullptr},
    {"freed_nodes_stop", freedNodesStop, METH_NOARGS, nullptr},
    {"made_nodes_start", madeNodesStart, METH_NOARGS, nullptr},
    {"made_nodes_stop", madeNodesStop, METH_NOARGS, nullptr},
    {"set_expansion_allowance", setExpansionAllowance, METH_O, nullptr},
    {"set_include_layout_refused", setIncludeLayoutRefused, METH_O, nullptr},
    {"dict_waiters", dictWaitersOf, METH_O, nullptr},
    {"dict_let_in_for_a_while", dictLetInForAWhileOf, METH_O, nullptr},
    {"dict_held_elsewhere", dictHeldElsewhere, METH_O, nullptr},
    {"hold_read", holdRead, METH_VARARGS, nullptr},
    {"hold_lend", holdLend, METH_VARARGS, nullptr},
    {"collect_while_reading", collectWhileReading, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Hands the audit module its switch of the failing allocator.
int moduleExec(PyObject* module) noexcept {
    PyObject* capsule = PyCapsule_New(reinterpret_cast<void*>(fmPassThrough), "_kruxtest._fm_pass_through", nullptr);
    if (!capsule) return -1;
    int rc = PyModule_AddObjectRef(module, "_fm_pass_through", capsule);
    Py_DECREF(capsule);
    return rc;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(moduleExec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_kruxtest", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace krux::test

extern "C" PyMODINIT_FUNC PyInit__kruxtest(void) { return PyModuleDef_Init(&krux::test::def); }
