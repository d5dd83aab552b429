// krux.arbo start-up: module definition, the guards, class readying and the module body in its fixed order.
#include "krux/dictbusy.h"
#include "arbo/base/startup.h"
#include "arbo/base/expansion.h"
#include "arbo/tree/treehelpers.h"
#include "arbo/output/c14n2.h"
#include "arbo/module/cleanup.h"
#include "arbo/module/debug.h"
#include "arbo/tree/attrib.h"
#include "arbo/module/capi.h"
#include "arbo/lookup/classlookup.h"
#include "arbo/tree/document.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/movenode.h"
#include "arbo/base/lends.h"
#include "arbo/tree/proxy.h"
#include "arbo/tree/element.h"
#include "arbo/tree/nodeproxies.h"
#include "arbo/tree/elementfactory.h"
#include "arbo/tree/qname.h"
#include "arbo/lookup/readonlytree.h"

#include <libxml/parser.h>
#include <libxml/globals.h>
#include <libxml/xmlerror.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/compat_libxml.h"
#include "core/dicthold.h"
#include "core/compat_python.h"
#include "core/growable.h"
#include "core/nomemory.h"
#include "core/waitgraph.h"
#include "core/xmlalloc.h"
#include "arbo/parse/docloader.h"
#include "arbo/validate/dtd.h"
#include "arbo/validate/relaxng.h"
#include "arbo/validate/xmlschema.h"
#include "arbo/validate/schematron.h"
#include "arbo/validate/xinclude.h"
#include "arbo/module/elementtree.h"
#include "arbo/errors/exception_context.h"
#include "arbo/query/extensions.h"
#include "arbo/base/arbo_names.h"
#include "arbo/iterate/iterators.h"
#include "arbo/iterate/iterwalk.h"
#include "arbo/tree/idrecords.h"
#include "arbo/tree/liveness.h"
#include "arbo/iterate/navigation.h"
#include "arbo/lookup/nsclasses.h"
#include "arbo/parse/parser.h"
#include "arbo/iterate/pathwalk.h"
#include "arbo/query/queries.h"
#include "arbo/iterate/replay.h"
#include "arbo/parse/saxparser.h"
#include "core/ref.h"
#include "arbo/output/serializer.h"
#include "arbo/output/serializer_api.h"
#include "arbo/module/versions.h"
#include "arbo/errors/xmlerror.h"
#include "arbo/output/xmlfile.h"
#include "arbo/parse/xmlid.h"
#include "arbo/query/xpath.h"
#include "arbo/xslt/xslt.h"

namespace krux {

namespace msg {
constexpr char kInterpreterChange[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
constexpr char kReinitialisation[] =
    "Module 'arbo' has already been imported. Re-initialisation is not supported.";
constexpr char kInitFailed[] = "init krux.arbo";
constexpr char kExpectedBytes[] = "Expected %s, got %.200s";
}  // namespace msg

namespace {

int dictBusyOfProbe(const xmlDict* dict) noexcept { return dictBusy(dict) ? 1 : 0; }

constexpr DictBusyProbe kDictBusyProbe = {dictBusyOfProbe};

// The hold table's answer to "is this dictionary being written", as krux.arbo._dict_busy, for the sibling
// modules that look names up in a document's dictionary (they cannot link this module's table).
int initDictBusy(PyObject* module) noexcept {
    Ref<> capsule =
        Ref<>::steal(PyCapsule_New(const_cast<DictBusyProbe*>(&kDictBusyProbe), kDictBusyCapsule, nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_dict_busy", capsule.get());
}

#ifdef KRUX_TEST_HOOKS
// Test builds only: the proxy registry's counters as krux.arbo._liveness_probe, for the test-only module.
constexpr LivenessProbe kLivenessProbe = {livenessSteps, livenessRecordsInUse, livenessRecordProxies};

int initLivenessProbe(PyObject* module) noexcept {
    Ref<> capsule = Ref<>::steal(
        PyCapsule_New(const_cast<LivenessProbe*>(&kLivenessProbe), "krux.arbo._liveness_probe", nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_liveness_probe", capsule.get());
}

// Test builds only: what a thread waits for, as krux.arbo._wait_probe, so that the tests wait for a thread to
// be queued (a barrier on the state itself) instead of sleeping; the hand-offs so far and the threshold, so
// that they tell a hand-off from a wake whatever the machine's speed.
constexpr WaitProbe kWaitProbe = {waitOfThread, handOffCount, setHandOffAfter};

int initWaitProbe(PyObject* module) noexcept {
    Ref<> capsule = Ref<>::steal(PyCapsule_New(const_cast<WaitProbe*>(&kWaitProbe), "krux.arbo._wait_probe", nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_wait_probe", capsule.get());
}

// Test builds only: the fixed allowance of the bounds on expansion as krux.arbo._expansion_allowance, so that the
// test-only module lowers it where the tests run the bounds' paths at a small scale.
int initExpansionAllowance(PyObject* module) noexcept {
    Ref<> capsule = Ref<>::steal(PyCapsule_New(&gExpansionAllowance, "krux.arbo._expansion_allowance", nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_expansion_allowance", capsule.get());
}

// Test builds only: the flag that makes every XInclude context count as laid out otherwise, as
// krux.arbo._include_layout_refused for the test-only module.
int initIncludeLayoutRefused(PyObject* module) noexcept {
    Ref<> capsule = Ref<>::steal(
        PyCapsule_New(&compat::gIncludeLayoutRefused, "krux.arbo._include_layout_refused", nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_include_layout_refused", capsule.get());
}

// Test builds only: how many threads wait for a dictionary's hold, as krux.arbo._dict_waiters, so that the tests
// go on once a thread waits for a dictionary another holds (a barrier on the state itself) instead of sleeping.
// With it, krux.arbo._dict_let_in_for_a_while: whether a dictionary's holder lets threads in for a while now.
constexpr int (*kDictWaiters)(const xmlDict*) noexcept = dictWaiters;
constexpr bool (*kDictLetInForAWhile)(const xmlDict*) noexcept = dictLetInForAWhile;

int initDictWaiters(PyObject* module) noexcept {
    Ref<> capsule = Ref<>::steal(PyCapsule_New(reinterpret_cast<void*>(kDictWaiters), "krux.arbo._dict_waiters", nullptr));
    if (!capsule || PyModule_AddObjectRef(module, "_dict_waiters", capsule.get()) < 0) return -1;
    capsule = Ref<>::steal(
        PyCapsule_New(reinterpret_cast<void*>(kDictLetInForAWhile), "krux.arbo._dict_let_in_for_a_while", nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_dict_let_in_for_a_while", capsule.get());
}

// Test builds only: a reader of a document that runs no Python code, as krux.arbo._hold_read for the test-only
// module: takes the read guard of the document node (an element, an ElementTree or a document) is in, writes one
// byte to readyFd, then with the GIL released blocks until it reads one byte from releaseFd (or end of file), and
// gives the read back. The tests order their threads around such a hold by the pipes alone.
PyObject* holdReadUntilByte(PyObject* node, int readyFd, int releaseFd) noexcept {
    Ref<KruxDocument> doc = Ref<KruxDocument>::steal(documentOrRaise(node));
    if (!doc) return nullptr;
    DocumentRead guard;
    if (guard.enter(doc.get()) < 0) return nullptr;
    const char ready = 'r';
    char byte = 0;
    ssize_t written = 0, got = 0;
    Py_BEGIN_ALLOW_THREADS
    do written = ::write(readyFd, &ready, 1); while (written < 0 && errno == EINTR);
    if (written == 1)
        do got = ::read(releaseFd, &byte, 1); while (got < 0 && errno == EINTR);
    Py_END_ALLOW_THREADS
    guard.leave();
    if (written != 1 || got < 0) return PyErr_SetFromErrno(PyExc_OSError);
    Py_RETURN_NONE;
}

constexpr PyObject* (*kHoldRead)(PyObject*, int, int) noexcept = holdReadUntilByte;

// Test builds only: a holder that keeps the document alone for as long as a test wants, as krux.arbo._hold_lend for
// the test-only module: lends element (not the root) to its own document as an XPath over its subtree does, holding
// the document exclusively, then calls hold() with the element back in its place and the document still held alone
// (which no operation of krux's does around Python code: a stand-in for a long libxml2 step), and ends the lend.
// hold's result, or nullptr with an exception.
PyObject* holdLendCalling(PyObject* element, PyObject* hold) noexcept {
    if (!isElement(element) || !reinterpret_cast<KruxElement*>(element)->node) {
        PyErr_SetString(PyExc_TypeError, "_hold_lend() takes a bound element");
        return nullptr;
    }
    auto* el = reinterpret_cast<KruxElement*>(element);
    Ref<KruxDocument> doc = Ref<KruxDocument>::borrow(el->document);
    DocumentLend lending;
    if (lending.enter(doc.get()) < 0) return nullptr;
    if (el->document != doc.get() || !el->node || el->node->doc != doc->xmlDocument ||
        el->node == xmlDocGetRootElement(doc->xmlDocument)) {
        PyErr_SetString(PyExc_ValueError, "_hold_lend() takes a subelement that stays in its document");
        return nullptr;
    }
    SubtreeDocument presented;
    if (presented.open(doc->xmlDocument, el->node, LendMode::kInDocument, true) < 0) return nullptr;
    Ref<> result;
    {
        LendsPaused paused;
        result = steal(PyObject_CallNoArgs(hold));
    }
    presented.close();
    return result.release();
}

constexpr PyObject* (*kHoldLend)(PyObject*, PyObject*) noexcept = holdLendCalling;

int initHoldRead(PyObject* module) noexcept {
    Ref<> capsule = Ref<>::steal(PyCapsule_New(reinterpret_cast<void*>(kHoldRead), "krux.arbo._hold_read", nullptr));
    if (!capsule || PyModule_AddObjectRef(module, "_hold_read", capsule.get()) < 0) return -1;
    capsule = Ref<>::steal(PyCapsule_New(reinterpret_cast<void*>(kHoldLend), "krux.arbo._hold_lend", nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_hold_lend", capsule.get());
}

// Test builds only: a read of the document node is in during which the cyclic collector runs, as an allocation
// made with no Python code of the operation's own would start it, as krux.arbo._collect_while_reading for the
// test-only module: the finalizers run inside the read (their pause is the collector's own).
PyObject* collectWhileReading(PyObject* node) noexcept {
    Ref<KruxDocument> doc = Ref<KruxDocument>::steal(documentOrRaise(node));
    if (!doc) return nullptr;
    DocumentRead guard;
    if (guard.enter(doc.get()) < 0) return nullptr;
    (void)PyGC_Collect();
    guard.leave();
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

constexpr PyObject* (*kCollectWhileReading)(PyObject*) noexcept = collectWhileReading;

int initCollectWhileReading(PyObject* module) noexcept {
    Ref<> capsule = Ref<>::steal(
        PyCapsule_New(reinterpret_cast<void*>(kCollectWhileReading), "krux.arbo._collect_while_reading", nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_collect_while_reading", capsule.get());
}

// Test builds only: what no operation leaves behind, as krux.arbo._rest_probe, for the audit as a test ends.
int restClaimsHeld() noexcept { return thisThreadHolds().claimCount; }
bool restCollectorPaused() noexcept { return thisThreadHolds().collectorPaused; }
int restOffGilWork() noexcept { return gOffGilWork.load(); }

constexpr RestProbe kRestProbe = {restClaimsHeld, restCollectorPaused, restOffGilWork, stylesheetsRunning};

int initRestProbe(PyObject* module) noexcept {
    Ref<> capsule =
        Ref<>::steal(PyCapsule_New(const_cast<RestProbe*>(&kRestProbe), "krux.arbo._rest_probe", nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_rest_probe", capsule.get());
}

// Test builds only: the note of memory running out on the calling thread, as krux.arbo._note_memory_ran_out, so
// that the test-only module's failing allocator notes the failures it makes up as krux's allocator notes real ones.
int initMemoryRanOutNote(PyObject* module) noexcept {
    void (*note)() noexcept = noteMemoryRanOut;
    Ref<> capsule = Ref<>::steal(
        PyCapsule_New(reinterpret_cast<void*>(note), "krux.arbo._note_memory_ran_out", nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_note_memory_ran_out", capsule.get());
}

// Test builds only: every live _Document and proxy, as krux.arbo._document_registry, so that the audit of the
// test-only module can look at all of them and find the detached trees their proxies keep.
struct DocumentRegistryState {
    PointerTable<KruxDocument> documents;  // borrowed: each leaves first thing in its dealloc
    PointerTable<KruxElement> proxies;     // borrowed: the same
    bool incomplete = false;               // memory ran out while adding one: the audit says so
    void (*freedWatcher)(KruxDocument* doc) noexcept = nullptr;  // the audit's, told of each document that goes
} gDocumentRegistry;

void documentMade(KruxDocument* doc) noexcept {
    if (gDocumentRegistry.documents.add(doc) < 0) gDocumentRegistry.incomplete = true;
}

void documentFreed(KruxDocument* doc) noexcept {
    gDocumentRegistry.documents.erase(doc);
    if (gDocumentRegistry.freedWatcher) gDocumentRegistry.freedWatcher(doc);
}

void watchFreed(void (*freed)(KruxDocument* doc) noexcept) { gDocumentRegistry.freedWatcher = freed; }

int proxyMade(KruxElement* proxy) noexcept {
    // a proxy that cannot be listed is not made: its allocation fails instead (MemoryError), so that the
    // audit keeps seeing every proxy
    return gDocumentRegistry.proxies.add(proxy) < 0 ? -1 : 0;
}

void proxyFreed(KruxElement* proxy) noexcept { gDocumentRegistry.proxies.erase(proxy); }

constexpr char kRegistryIncomplete[] = "the lists of live documents and proxies missed one when memory ran out";

PyObject* liveDocuments() noexcept {
    if (gDocumentRegistry.incomplete) {
        PyErr_SetString(PyExc_MemoryError, kRegistryIncomplete);
        return nullptr;
    }
    // made before the walk: its allocation may run the collector, which frees documents
    Ref<> list = Ref<>::steal(PyList_New(0));
    if (!list) return nullptr;
    bool failed = false;
    // appending allocates no object, so no collection frees a document under the walk
    gDocumentRegistry.documents.forEach([&](const KruxDocument* doc) {
        auto* item = reinterpret_cast<PyObject*>(const_cast<KruxDocument*>(doc));
        if (!failed && PyList_Append(list.get(), item) < 0) failed = true;
    });
    return failed ? nullptr : list.release();
}

int forEachProxy(void (*visit)(KruxElement* proxy, void* data), void* data) noexcept {
    if (gDocumentRegistry.incomplete) return -1;
    gDocumentRegistry.proxies.forEach([&](const KruxElement* proxy) { visit(const_cast<KruxElement*>(proxy), data); });
    return 0;
}

int awaitDocumentRead(KruxDocument* doc) noexcept { return awaitSharedRead(doc); }

int awaitDictionary(const xmlDict* dict) noexcept { return awaitDictIdle(dict) ? 1 : 0; }

void forEachIdleDictionary(void (*visit)(xmlDict* dict, void* data), void* data) noexcept {
    struct Visit {
        void (*visit)(xmlDict* dict, void* data);
        void* data;
    } v{visit, data};
    forEachDictHold(
        [](xmlDict* dict, void* p) noexcept {
            auto* v = static_cast<Visit*>(p);
            if (!dictBusy(dict)) v->visit(dict, v->data);
        },
        &v);
}

constexpr DocumentRegistry kDocumentRegistry = {liveDocuments, awaitDocumentRead, forEachProxy, watchFreed,
                                                nodeCallbackChainEnds, awaitDictionary, forEachIdleDictionary};

// A class step, before _Document and _Element exist: every document and proxy is made after it.
int initDocumentRegistry(PyObject* module) noexcept {
    objectWatch = {documentMade, documentFreed, proxyMade, proxyFreed};
    Ref<> capsule = Ref<>::steal(PyCapsule_New(const_cast<DocumentRegistry*>(&kDocumentRegistry),
                                               "krux.arbo._document_registry", nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_document_registry", capsule.get());
}
#endif

// Module state: one module object per process (a second interpreter is refused). What every unit reads
// (the module object, the module data made below) goes into arboServices (arbo/base/startup.h); object fields are
// strong references kept through keepGlobal, released when the module is freed or its start-up fails.
struct ModuleState {
    int64_t interpreterId = -1;          // the first interpreter that imported the module
    // made by the body steps of this unit, for their own use
    PyObject* sys = nullptr;                 // the sys module, asked for the file-system encoding
    PyObject* mutableMapping = nullptr;      // collections.abc.MutableMapping, base of _ImmutableMapping
} moduleState;

// The 115 public names, in their published order.
constexpr const char* kAllNames[] = {
    "AttributeBasedElementClassLookup", "C14NError", "C14NWriterTarget", "CDATA", "Comment", "CommentBase",
    "CustomElementClassLookup", "DEBUG", "DTD", "DTDError", "DTDParseError", "DTDValidateError",
    "DocumentInvalid", "ETCompatXMLParser", "ETXPath", "Element", "ElementBase", "ElementClassLookup",
    "ElementDefaultClassLookup", "ElementNamespaceClassLookup", "ElementTree", "Entity", "EntityBase",
    "Error", "ErrorDomains", "ErrorLevels", "ErrorTypes", "Extension", "FallbackElementClassLookup",
    "FunctionNamespace", "HTML", "HTMLParser", "ICONV_COMPILED_VERSION", "LIBXML_COMPILED_VERSION",
    "LIBXML_VERSION", "LIBXML_FEATURES", "LIBXSLT_COMPILED_VERSION", "LIBXSLT_VERSION", "KRUX_VERSION",
    "KruxError", "KruxRegistryError", "KruxSyntaxError", "NamespaceRegistryError", "PI", "PIBase",
    "ParseError", "ParserBasedElementClassLookup", "ParserError", "ProcessingInstruction", "PyErrorLog",
    "PythonElementClassLookup", "QName", "RelaxNG", "RelaxNGError", "RelaxNGErrorTypes",
    "RelaxNGParseError", "RelaxNGValidateError", "Resolver", "Schematron", "SchematronError",
    "SchematronParseError", "SchematronValidateError", "SerialisationError", "SubElement", "TreeBuilder",
    "XInclude", "XIncludeError", "XML", "XMLDTDID", "XMLID", "XMLParser", "XMLSchema", "XMLSchemaError",
    "XMLSchemaParseError", "XMLSchemaValidateError", "XMLSyntaxError", "XMLTreeBuilder", "XPath",
    "XPathDocumentEvaluator", "XPathError", "XPathEvalError", "XPathEvaluator", "XPathFunctionError",
    "XPathResultError", "XPathSyntaxError", "XSLT", "XSLTAccessControl", "XSLTApplyError", "XSLTError",
    "XSLTExtension", "XSLTExtensionError", "XSLTParseError", "XSLTSaveError", "canonicalize",
    "cleanup_namespaces", "clear_error_log", "dump", "fromstring", "fromstringlist", "get_default_parser",
    "iselement", "iterparse", "iterwalk", "parse", "parseid", "register_namespace", "set_default_parser",
    "set_element_class_lookup", "strip_attributes", "strip_elements", "strip_tags", "tostring",
    "tostringlist", "tounicode", "use_global_python_log",
};
static_assert(sizeof(kAllNames) / sizeof(kAllNames[0]) == 115);

int setAttr(PyObject* module, const char* name, PyObject* value) noexcept {
    Ref<> owned = steal(value);
    if (!owned) return -1;
    return PyObject_SetAttrString(module, name, owned.get());
}

// ---- module body steps of this unit -----------------------------------------------------------------

int bodyNames(PyObject* module) noexcept {
    if (setAttr(module, "__docformat__", PyUnicode_FromString("restructuredtext en")) < 0) return -1;
    constexpr Py_ssize_t n = sizeof(kAllNames) / sizeof(kAllNames[0]);
    Ref<> all = steal(PyList_New(n));
    if (!all) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyUnicode_InternFromString(kAllNames[i]);
        if (!name) return -1;
        PyList_SET_ITEM(all.get(), i, name);
    }
    return PyObject_SetAttrString(module, "__all__", all.get());
}

int bodyImports(PyObject*) noexcept {
    if (keepGlobal(&arboServices.abspath, importFrom("os.path", "abspath")) < 0) return -1;
    if (keepGlobal(&arboServices.orderedDict, importFrom("collections", "OrderedDict")) < 0) return -1;
    // the find family's path engine: without it the import fails here rather than at the first query
    Ref<> trovil = steal(importFrom("krux", "_trovil"));
    if (!trovil) return -1;
    if (keepGlobal(&moduleState.sys, PyImport_ImportModule("sys")) < 0) return -1;
    return keepGlobal(&arboServices.re, PyImport_ImportModule("re"));
}

int bodyEmptyMapping(PyObject*) noexcept {
    Ref<> empty = steal(PyTuple_New(0));
    if (!empty || keepGlobal(&arboServices.emptyIterator, PyObject_GetIter(empty.get())) < 0) return -1;
    if (keepGlobal(&moduleState.mutableMapping, importFrom("collections.abc", "MutableMapping")) < 0) return -1;
    Ref<> globals = steal(Py_BuildValue("{sOsO}", "MutableMapping", moduleState.mutableMapping, "emptyIterator",
                                        arboServices.emptyIterator));
    if (!globals) return -1;
    Ref<> ns = steal(runBody("immutable_mapping", globals.get()));
    if (!ns) return -1;
    Ref<> cls = steal(bodyName(ns.get(), "_ImmutableMapping"));
    if (!cls) return -1;
    // Only the instance stays reachable; the class itself is not a module attribute.
    return keepGlobal(&arboServices.emptyAttribMapping, PyObject_CallNoArgs(cls.get()));
}

int bodyDebug(PyObject* module) noexcept { return setAttr(module, "DEBUG", PyLong_FromLong(1)); }

// The wait-for registry: the main thread's identity (its waits look for signals) and the debug switch; the
// collector's finalizers run with this thread's document uses paused.
int bodyWaits(PyObject*) noexcept { return initWaitRegistry() < 0 ? -1 : installCollectorPause(); }

int bodyLibxml(PyObject*) noexcept {
    xmlInitParser();
    if (!compat::initDatatypeTables()) return raiseNoMemory(), -1;
    compat::canForgetFunctionLookups();  // (its check evaluates an expression: now, while memory is there)
    installIdRecordsHook();  // every ID attribute libxml2 frees takes its record along
    installFreeAfterUses();  // other code's node callbacks run after the edit that freed their nodes
    xmlThrDefIndentTreeOutput(1);
    xmlThrDefLineNumbersDefaultValue(1);
    return 0;
}

int bodyFilenameEncoding(PyObject*) noexcept {
    Ref<> name = steal(PyObject_CallMethod(moduleState.sys, "getfilesystemencoding", nullptr));
    if (!name) return -1;
    int truth = PyObject_IsTrue(name.get());
    if (truth < 0) return -1;
    if (!truth) {
        name = steal(PyObject_CallMethod(moduleState.sys, "getdefaultencoding", nullptr));
        if (!name) return -1;
        if ((truth = PyObject_IsTrue(name.get())) < 0) return -1;
        if (!truth) name = steal(PyUnicode_FromString("ascii"));
        if (!name) return -1;
    }
    Ref<> encoded = steal(PyObject_CallMethod(name.get(), "encode", "s", "UTF-8"));
    if (!encoded) return -1;
    if (encoded.get() != Py_None && !PyBytes_Check(encoded.get())) {
        PyErr_Format(PyExc_TypeError, msg::kExpectedBytes, "bytes", Py_TYPE(encoded.get())->tp_name);
        return -1;
    }
    return keepGlobal(&arboServices.filenameEncoding, encoded.release());
}

// ---- the fixed orders -----------------------------------------------------------------------------

using Step = int (*)(PyObject* module);

// Exec step 6: classes with static types, in source order.
constexpr Step kClassSteps[] = {
    exportCApi,                  // __capi__, complete before any class exists
    readyExceptionContextTypes,  // _TempStore, _ExceptionContext
#ifdef KRUX_TEST_HOOKS
    initDocumentRegistry,        // _document_registry: the live documents and proxies, for the test-only audit
#endif
    readyDocumentType,           // _Document
    readyElementType,            // _Element
    readyNodeProxyTypes,         // __ContentOnlyElement, _Comment, _ProcessingInstruction, _Entity
    readyQNameTypes,             // QName, CDATA
    readyAttribType,             // _Attrib
    readyErrorLogTypes,          // the exception tree, _LogEntry and the error log classes
    readyParserTypes,            // parser state, contexts, file reader, resolvers, parser classes
    readySaxParserTypes,         // _SaxParserTarget, _ParseEventsIterator, _SaxParserContext, TreeBuilder
    readyParserTargetTypes,      // _PythonSaxParserTarget, _TargetParserContext
    readyIterparseTypes,         // XMLPullParser, HTMLPullParser, iterparse
    readyElementTreeTypes,       // _ElementTree, DocInfo
    addElementTreeOutputMethods,  // _ElementTree.write, write_c14n
    readyIteratorTypes,          // tag matchers, element iterators
    readyIterwalkType,           // iterwalk
    addElementNavigationMethods,  // _Element.iter, itersiblings ... getroottree, makeelement
    addFindMethods,              // _Element and _ElementTree find, findtext, findall, iterfind
    readySerializerTypes,        // _FilelikeWriter
    readyXmlFileTypes,           // _IncrementalFileWriter, its contexts, xmlfile, htmlfile
    readyAsyncXmlFileTypes,      // _AsyncDataWriter, _AsyncIncrementalFileWriter, _AsyncFileWriterElement
    readyC14NWriterTargetType,   // C14NWriterTarget
    readyIdDictType,             // _IDDict
    readyReadOnlyTypes,          // the read-only proxies and opaque wrappers
    readyClassLookupTypes,       // ElementBase and its siblings, the lookup classes
    readyNamespaceClassTypes,    // the namespace registries, ElementNamespaceClassLookup
    readyMemDebugType,           // _MemDebug
    readyDtdTypes,               // _Validator, DTD and its declaration views
    readyRelaxNGType,            // RelaxNG
    readyXMLSchemaTypes,         // XMLSchema, _ParserSchemaValidationContext
    readySchematronType,         // Schematron
    readyXIncludeType,           // XInclude; _ElementTree.relaxng, xmlschema, xinclude
    readyExtensionTypes,         // _ExsltRegExp, _BaseContext, _ElementUnicodeResult
    readyXPathTypes,             // _XPathContext, _XPathEvaluatorBase, the evaluators, XPath, ETXPath
    addQueryMethods,             // _Element.xpath, cssselect; _ElementTree.xpath, getpath, gettrovil, iter
    readyXSLTTypes,              // the XSLT classes, the result tree, the stylesheet PI class; _ElementTree.xslt
};

// The module body, in source order; later subsystems slot their steps in at their place.
constexpr Step kBodySteps[] = {
    bodyNames,             // __docformat__, __all__
    bodyImports,           // os.path, collections, krux._trovil, sys, re
    bodyEmptyMapping,      // emptyIterator, MutableMapping, emptyAttribMapping
    bodyDebug,             // DEBUG
    bodyWaits,             // the wait-for registry's main thread and KRUX_WAIT_NO_RECHECK
    bodyLibxml,            // process-wide libxml2 defaults
    initErrorHandlers,     // libxml2's generic error handler silenced, libxslt's routed into logs
    bodyFilenameEncoding,  // filenameEncoding
    initNamespaceRegistry,  // defaultNamespacePrefixes, isInternalPrefix, register_namespace
    initSyntaxErrorClass,  // KruxSyntaxError
    initVersionConstants,  // LIBXML_VERSION ... LIBXML_FEATURES, the zlib flag
    initXmlEncodingDeclaration,  // xmlEncodingDeclaration with its sub and match
    initErrorLogModule,    // clear_error_log, defaultGlobalErrorLog, use_global_python_log, code tables
    initPrefixCache,       // prefixCache
    initInvalidPubidChars,  // invalidPubidChars
    initPiAttributes,      // piAttributes
    registerAttribAsMapping,  // MutableMapping.register(_Attrib)
    initElementFactoryClass,  // Element
    initNodeFactories,     // Comment, ProcessingInstruction, PI, Entity, SubElement
    initElementTreeClass,  // ElementTree
    initParseFunctions,    // HTML, XML, fromstring, fromstringlist
    initIselement,         // iselement
    initSerializerFunctions,  // indent, dump, tostring, tostringlist, tounicode
    initParseFileFunctions,  // parse, adopt_external_document
    initElementClassLookup,  // set_element_class_lookup, the parser-based default lookup installed
    initFunctionNamespaces,  // functionNamespaceRegistries, FunctionNamespace
    initGenericAlias,      // the generic-alias function of the parser classes
    initParseErrorClasses,  // ParseError, XMLSyntaxError
    initParserDictionaryContext,  // globalParserContext
    initUcs4EncodingName,  // _pyucs4_encoding_name
    initDefaultEntityLoader,  // defaultEntityLoader (and the library's loader, installed once)
    initDefaultXmlParser,  // XMLTreeBuilder, defaultXMLParser, set_default_parser, get_default_parser
    initDefaultHtmlParser,  // stripCdataUnset, defaultHTMLParser
    initSyntaxAssertionErrorClass,  // XMLSyntaxAssertionError
    initParserTargetGlobals,  // _TargetParserResult
    initSerializerGlobals,  // GzipFile, io.open, gzip, utf8Writer
    initAsyncXmlFile,      // the coroutines of the asynchronous writer
    initTreeReplay,        // _tree_to_target
    initC14N2,             // _escape_cdata_c14n, _escape_attrib_c14n, _open_utf8_file, canonicalize
    initXmlIdFunctions,    // XMLID, XMLDTDID, parseid
    initCleanupFunctions,  // cleanup_namespaces, strip_attributes, strip_elements, strip_tags
    initExtensionFunctions,  // xpathErrorMessages, Extension
    initXPathModule,       // XPathSyntaxError, the XPath error code tables, XPathEvaluator, ETXPath's patterns
    initXSLTSaveError,     // XSLTSaveError
    initXsltVersionConstants,  // LIBXSLT_COMPILED_VERSION, LIBXSLT_VERSION
    initXSLTModule,        // the document loader, DENY_ALL/DENY_WRITE, EXSLT, the href pattern
    initRnc2rng,           // _rnc2rng
    initMemoryDebugger,    // memory_debugger
#ifdef KRUX_TEST_HOOKS
    initLivenessProbe,     // _liveness_probe: the proxy registry's counters, for the test-only module
    initWaitProbe,         // _wait_probe: what a thread waits for, for the test-only module
    initExpansionAllowance,  // _expansion_allowance: the bounds' fixed allowance, for the test-only module
    initIncludeLayoutRefused,  // _include_layout_refused: XInclude contexts taken as laid out otherwise
    initMemoryRanOutNote,  // _note_memory_ran_out: the failing allocator's failures noted as real ones
    initDictWaiters,       // _dict_waiters: how many threads wait for a dictionary, for the test-only module
    initHoldRead,          // _hold_read, _hold_lend: a reader and a lender, for the test-only module
    initCollectWhileReading,  // _collect_while_reading: the collector inside a read, for the test-only module
    initRestProbe,         // _rest_probe: what no operation leaves behind, for the audit as a test ends
#endif
    initPathWalker,        // _path_walker: the native walk of the find family's common paths
    initDictBusy,          // _dict_busy: whether another thread holds a dictionary, for krux.rovevarir
    initWalkNote,          // _walk_note: what an edit tells a lazy walk, for krux.rovevarir's annotation walk
};

#ifdef KRUX_TEST_HOOKS
// Test builds only: KRUX_TEST_FAIL_START_STEP=N fails step N of start-up (the class steps counted first,
// then the body) with MemoryError, or with no exception set when the value ends in ",silent", so that the
// tests can show that every step fails the import cleanly and that a later import starts afresh.
int failOnRequest(size_t index) noexcept {
    const char* request = std::getenv("KRUX_TEST_FAIL_START_STEP");
    if (!request || !*request) return 0;
    char* rest = nullptr;
    unsigned long long wanted = std::strtoull(request, &rest, 10);
    if (rest == request || wanted != index) return 0;
    if (std::strcmp(rest, ",silent") != 0) raiseNoMemory();
    return -1;
}
#else
int failOnRequest(size_t) noexcept { return 0; }
#endif

// Exec steps 5 to 7: the C-API table and the classes, then the module body; -1 at the first failure.
int runSteps(PyObject* module) noexcept {
    size_t index = 0;
    for (Step step : kClassSteps)
        if (failOnRequest(index++) < 0 || step(module) < 0) return -1;
    for (Step step : kBodySteps)
        if (failOnRequest(index++) < 0 || step(module) < 0) return -1;
    return 0;
}

// ---- module definition ----------------------------------------------------------------------------

PyObject* arboCreate(PyObject* spec, PyModuleDef*) noexcept {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    if (moduleState.interpreterId == -1) {
        moduleState.interpreterId = id;
    } else if (moduleState.interpreterId != id) {
        PyErr_SetString(PyExc_ImportError, msg::kInterpreterChange);
        return nullptr;
    }
    if (arboServices.module) return newRef(arboServices.module);
    // The import machinery adds the docstring and sets __file__, __loader__ and the rest from the spec.
    Ref<> name = steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
}

int arboExec(PyObject* module) noexcept {
    if (arboServices.module) {
        if (arboServices.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, msg::kReinitialisation);
        return -1;
    }
    arboServices.module = newRef(module);
    int rc = [&]() -> int {
        PyObject* builtins = PyEval_GetBuiltins();  // borrowed
        PyObject* found = nullptr;
        int has = builtins ? compat::dictGetItemStringRef(builtins, "__debug__", &found) : 0;
        Ref<> debug = steal(found);
        if (has <= 0) {
            if (has == 0) PyErr_SetString(PyExc_ImportError, msg::kInitFailed);
            return -1;
        }
        if ((assertionsEnabled = PyObject_IsTrue(debug.get())) < 0) return -1;
        if (arboNames.fill() < 0) return -1;  // kept for the process: a later start-up finds them made
        // before any libxml2 object: every block libxml2 and libxslt hand out comes from krux's allocator
        if (installXmlAllocator() < 0) {
            PyErr_SetString(PyExc_ImportError, msg::kInitFailed);
            return -1;
        }
        return runSteps(module);
    }();
    if (rc < 0) {
        // A failed import forgets the module; process-wide libxml2 settings made so far stay.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, msg::kInitFailed);
        Py_CLEAR(arboServices.module);
        releaseGlobals();
        return -1;
    }
    return 0;
}

void arboFree(void* module) noexcept {
    // The module object of a failed start-up can be freed long after a later import succeeded: the globals
    // belong to the recorded module only.
    if (module != arboServices.module) return;
    releaseGlobals();
    Py_CLEAR(arboServices.module);
}

PyModuleDef_Slot arboSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(arboCreate)},
    {Py_mod_exec, reinterpret_cast<void*>(arboExec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef arboDef = {
    PyModuleDef_HEAD_INIT,
    "arbo",
    "\nThe ``krux.arbo`` module implements the extended ElementTree API for XML.\n",
    0,
    nullptr,
    arboSlots,
    nullptr,
    nullptr,
    arboFree,
};

}  // namespace

}  // namespace krux

extern "C" PyMODINIT_FUNC PyInit_arbo(void) noexcept { return PyModuleDef_Init(&krux::arboDef); }
