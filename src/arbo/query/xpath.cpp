// XPath evaluators. Every evaluator owns one libxml2 XPath context with its evaluation context
// (_XPathContext) and serialises its calls with a lock; a call binds the per-evaluation namespaces,
// functions and variables, evaluates with the GIL released while the document is guarded for reading,
// converts the result and unbinds again. XPath compiles its expression once; ETXPath first rewrites the
// brace notation of namespaced names to generated prefixes.
//
// libxml2's XPath context gets no name dictionary (ctxt->dict stays NULL), so compiling and evaluating
// never inserts into a dictionary that other documents of a parser thread share; and nothing here writes
// into the tree (no xmlXPathOrderDocElems), so evaluations of one document run side by side.
#include "arbo/query/xpath.h"

#include <libxml/hash.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <utility>

#include "arbo/tree/treehelpers.h"
#include "core/args.h"
#include "core/compat_libxml.h"
#include "core/compat_python.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/idrecords.h"
#include "arbo/errors/exception_context.h"
#include "arbo/base/startup.h"
#include "arbo/tree/movenode.h"
#include "arbo/tree/proxy.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/slots.h"
#include "core/stackguard.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
constexpr char kWrongArgType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kContextNotInitialised[] = "XPath context not initialised";
constexpr char kEvaluatorNotInitialised[] = "XPath evaluator not initialised";
constexpr char kEvaluatorName[] = "XPath evaluator <%s>";
constexpr char kReentrantCall[] = "XPath evaluator called again from one of its own extension functions";
constexpr char kDefaultError[] = "Error in xpath expression";
/// what runs while the variables are converted (GuardsPaused)
constexpr char kVariableConversionRuns[] = "the conversion of an XPath variable";
}  // namespace msg

namespace {

// ---- module state of this unit --------------------------------------------------------------------
struct XPathState {
    PyObject* syntaxError = nullptr;           // strong: class XPathSyntaxError(KruxSyntaxError, XPathError)
    PyObject* syntaxErrorCodes = nullptr;      // strong: tuple of libxml2 codes of XPath syntax errors
    PyObject* evalErrorCodes = nullptr;        // strong: tuple of libxml2 codes of XPath evaluation errors
    PyObject* recursionLimitCodes = nullptr;   // strong: tuple of libxml2's code for its recursion limit
    PyObject* stringLiteralsSub = nullptr;     // strong: bound sub of the string-literal pattern (bytes)
    PyObject* namespaceRefsFindall = nullptr;  // strong: bound findall of the "{uri}" pattern (bytes)
} xpathState;

constexpr long kSyntaxErrorCodes[] = {1201, 1202, 1204, 1206, 1208, 1221};
constexpr long kEvalErrorCodes[] = {1205, 1219, 1209, 1210, 1211, 1212, 1213, 1214};
constexpr long kRecursionLimitCodes[] = {compat::kXPathRecursionLimitCode};

KruxXPathContext* asXPathContext(PyObject* op) noexcept { return reinterpret_cast<KruxXPathContext*>(op); }
KruxXPathEvaluatorBase* asEvaluator(PyObject* op) noexcept { return reinterpret_cast<KruxXPathEvaluatorBase*>(op); }
const XPathContextOps* opsOf(KruxXPathContext* context) noexcept {
    return reinterpret_cast<const XPathContextOps*>(context->base.ops);
}

int raiseAssertion(const char* message) noexcept {
    PyErr_SetString(PyExc_AssertionError, message);
    return -1;
}

}  // namespace

// ---- stack bounds -----------------------------------------------------------------------------------
// libxml2 compiles and evaluates XPath recursively, and its own recursion limit (5000 levels) assumes a
// large stack. Before each compilation and evaluation that limit is lowered to what the calling thread's
// stack holds (compat::limitXPathRecursion), so a deep expression fails with an error instead of
// overflowing the stack. Measured on libxml2 2.9.14 (x86-64), one level of the limit takes at most 35
// bytes while compiling and 160 while evaluating; and a predicate inside a predicate recurses once more
// past the counter (about 580 bytes a level), which is budgeted from the expression's own nesting. The
// constants keep a margin over these; the reserve is for what the deepest level calls into (extension
// functions, error reporting).

namespace {

constexpr size_t kEvalBytesPerLevel = 192;
constexpr size_t kPredicateBytesPerLevel = 768;
constexpr size_t kXPathStackReserve = 128 * 1024;  // at most half the stack left
constexpr size_t kStackUnknown = SIZE_MAX / 2;  // taken when the thread's stack cannot be told: no lower limit

}  // namespace

size_t xpathStackBytes() noexcept {
    size_t left = stackBytesLeft(kStackUnknown);
    // on a small stack half of it is kept, so that short expressions still run there
    return left - std::min(kXPathStackReserve, left / 2);
}

void boundXPathCompilation(xmlXPathContext* ctxt, size_t bytes) noexcept {
    compat::limitXPathRecursion(ctxt, bytes / kXPathCompileBytesPerLevel);
}

void boundXPathEvaluation(xmlXPathContext* ctxt, size_t bytes, size_t predicateLevels) noexcept {
    size_t nested = predicateLevels > bytes / kPredicateBytesPerLevel ? bytes : predicateLevels * kPredicateBytesPerLevel;
    compat::limitXPathRecursion(ctxt, (bytes - nested) / kEvalBytesPerLevel);
}

size_t xpathEvaluationBytes(size_t predicateLevels) noexcept {
    return predicateLevels * kPredicateBytesPerLevel + compat::kXPathMaxRecursionDepth * kEvalBytesPerLevel;
}

size_t predicateNesting(const char* text) noexcept {
    size_t depth = 0, deepest = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '"' || *p == '\'') {  // a literal runs to the next quote of its kind
            const char* end = std::strchr(p + 1, *p);
            if (!end) break;
            p = end;
        } else if (*p == '[') {
            if (++depth > deepest) deepest = depth;
        } else if (*p == ']' && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

namespace {

// Compiles an expression; nullptr when it does not compile (the errors go to the context's log).
// libxml2 matches simple paths (no "[", "(", "@" or ":") with its streaming patterns; with a "//" in
// them these silently stop 10 000 levels deep, so once such a path has compiled, its parenthesised form
// takes the full evaluator (dearer: its node set is sorted afterwards).
xmlXPathCompExpr* compileExpression(xmlXPathContext* ctxt, const char* text) noexcept {
    auto* expr = reinterpret_cast<const xmlChar*>(text);
    boundXPathCompilation(ctxt, xpathStackBytes());
    xmlXPathCompExpr* comp = xmlXPathCtxtCompile(ctxt, expr);
    if (!comp || std::strpbrk(text, "[(@:") || !std::strstr(text, "//")) return comp;
    size_t n = std::strlen(text);
    auto* wrapped = static_cast<char*>(xmlMalloc(n + 3));
    if (!wrapped) return comp;
    wrapped[0] = '(';
    std::memcpy(wrapped + 1, text, n);
    wrapped[n + 1] = ')';
    wrapped[n + 2] = '\0';
    boundXPathCompilation(ctxt, xpathStackBytes());
    xmlXPathCompExpr* full = xmlXPathCtxtCompile(ctxt, reinterpret_cast<const xmlChar*>(wrapped));
    xmlFree(wrapped);
    if (!full) return comp;
    xmlXPathFreeCompExpr(comp);
    return full;
}

// Compiles and evaluates an expression, as xmlXPathEvalExpression does but through compileExpression; nullptr
// also where the compilation ran out of memory (see evaluate).
xmlXPathObject* evalExpression(xmlXPathContext* ctxt, const char* text) noexcept {
    AllocationWatch watch;
    xmlXPathCompExpr* comp = compileExpression(ctxt, text);
    if (!comp || watch.ranOut()) {
        xmlXPathFreeCompExpr(comp);
        return nullptr;
    }
    boundXPathEvaluation(ctxt, xpathStackBytes(), predicateNesting(text));
    xmlXPathObject* result = xmlXPathCompiledEval(comp, ctxt);
    xmlXPathFreeCompExpr(comp);
    return result;
}

// Raises an exception object built (unraised) by one of the error builders.
PyObject* raiseBuilt(PyObject* exc) noexcept {
    if (exc) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    }
    return nullptr;
}

}  // namespace

// =====================================================================================================
// _XPathContext
// =====================================================================================================

namespace {

XPathContextOps xpathContextOps;  // filled at class readying: _BaseContext's operations, then these

PyObject* xpathContextSetContext(KruxXPathContext* self, xmlXPathContext* ctxt) noexcept {
    KruxBaseContext* base = &self->base;
    base->ops->attachXPathContext(base, ctxt);
    installUnknownFunctionHook(ctxt);
    if (!useCheckedIdFunction(ctxt)) return raiseNoMemory();
    Ref<> done = steal(base->ops->registerLocalNamespaces(base));
    if (!done) return nullptr;
    return base->ops->registerLocalFunctions(base, ctxt, xpathFunctionRegisterCallback);
}

void xpathContextRegisterExsltSets(KruxXPathContext* self) noexcept {
    xmlXPathContext* ctxt = self->base.xpathContext;
    if (ctxt && ctxt->nsHash) xmlHashScan(ctxt->nsHash, registerExsltNamespaces, ctxt);
}

PyObject* xpathContextRegisterContext(KruxXPathContext* self, KruxDocument* doc) noexcept {
    KruxBaseContext* base = &self->base;
    Ref<> done = steal(base->ops->registerContext(base, doc));
    if (!done) return nullptr;
    if (!(done = steal(base->ops->registerGlobalNamespaces(base)))) return nullptr;
    if (!(done = steal(base->ops->registerGlobalFunctions(base, base->xpathContext, xpathFunctionRegisterCallback))))
        return nullptr;
    opsOf(self)->registerExsltSets(self);
    if (self->constructorVariables != Py_None) return opsOf(self)->registerVariables(self, self->constructorVariables);
    Py_RETURN_NONE;
}

PyObject* xpathContextUnregisterContext(KruxXPathContext* self) noexcept {
    KruxBaseContext* base = &self->base;
    Ref<> done = steal(base->ops->unregisterGlobalFunctions(base, base->xpathContext, xpathFunctionUnregisterCallback));
    if (!done) return nullptr;
    if (!(done = steal(base->ops->unregisterGlobalNamespaces(base)))) return nullptr;
    if (base->xpathContext) xmlXPathRegisteredVariablesCleanup(base->xpathContext);
    return base->ops->cleanupContext(base);
}

PyObject* xpathContextRegisterVariable(KruxXPathContext* self, PyObject* name, PyObject* value) noexcept {
    KruxBaseContext* base = &self->base;
    Ref<> nameUtf = steal(base->ops->toUtf(base, name));
    if (!nameUtf) return nullptr;
    xmlXPathObject* obj = wrapXPathObject(value, nullptr, nullptr);
    if (!obj) return nullptr;
    if (nameUtf.get() == Py_None || !base->xpathContext) {
        xmlXPathFreeObject(obj);
        Py_RETURN_NONE;
    }
    // with a context and a name, a refusal is a table that could not grow
    if (xmlXPathRegisterVariable(base->xpathContext, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(nameUtf.get())),
                                 obj) < 0) {
        xmlXPathFreeObject(obj);
        return raiseNoMemory();
    }
    Py_RETURN_NONE;
}

// Calls fn(key, value) for each pair of a mapping: a dict directly, anything else through items().
template <typename Fn>
int forEachVariable(PyObject* mapping, Fn&& fn) noexcept {
    Ref<> items = PyDict_Check(mapping) ? steal(PyDict_Items(mapping)) : steal(PyObject_CallMethod(mapping, "items", nullptr));
    if (!items) return -1;
    Ref<> it = steal(PyObject_GetIter(items.get()));
    if (!it) return -1;
    for (;;) {
        Ref<> pair = steal(PyIter_Next(it.get()));
        if (!pair) break;
        Ref<> seq = steal(PySequence_Tuple(pair.get()));
        if (!seq) return -1;
        if (PyTuple_GET_SIZE(seq.get()) != 2) {
            PyErr_SetString(PyExc_ValueError, "expected (name, value) pairs");
            return -1;
        }
        if (fn(PyTuple_GET_ITEM(seq.get(), 0), PyTuple_GET_ITEM(seq.get(), 1)) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* xpathContextRegisterVariables(KruxXPathContext* self, PyObject* variables) noexcept {
    // the mapping's items and each value's conversion (__float__, __str__, a sequence's items) are Python code:
    // other threads' reads of the documents this thread reads go on meanwhile, their changes raise
    GuardsPaused paused(msg::kVariableConversionRuns);
    int rc = forEachVariable(variables, [&](PyObject* name, PyObject* value) -> int {
        Ref<> done = steal(opsOf(self)->registerVariable(self, name, value));
        return done ? 0 : -1;
    });
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* xpathContextNew(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    PyObject* op = baseContextNew(type, args, kwds);
    if (!op) return nullptr;
    KruxXPathContext* self = asXPathContext(op);
    self->base.ops = &xpathContextOps.base;
    self->constructorVariables = newRef(Py_None);
    return op;
}

int xpathContextInitFields(KruxXPathContext* self, PyObject* namespaces, PyObject* extensions, PyObject* errorLog,
                           PyObject* enableRegexp, PyObject* variables, PyObject* buildSmartStrings) noexcept {
    Py_SETREF(self->constructorVariables, newRef(variables));
    return baseContextInit(&self->base, namespaces, extensions, errorLog, enableRegexp, buildSmartStrings);
}

int xpathContextInit(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    static const char* const names[] = {"namespaces", "extensions", "error_log", "enable_regexp", "variables",
                                        "build_smart_strings"};
    PyObject* v[6] = {};
    if (parseTupleArguments(signature("__init__", names, 6, 6), args, kwds, v) < 0) return -1;
    return xpathContextInitFields(asXPathContext(op), v[0], v[1], v[2], v[3], v[4], v[5]);
}

int xpathContextTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asXPathContext(op)->constructorVariables);
    return baseContextTraverse(op, visit, arg);
}

int xpathContextClear(PyObject* op) noexcept {
    Py_CLEAR(asXPathContext(op)->constructorVariables);
    return baseContextClear(op);
}

}  // namespace

PyTypeObject KruxXPathContextType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._XPathContext",
    .tp_basicsize = sizeof(KruxXPathContext),
    .tp_dealloc = gcDealloc<xpathContextClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = xpathContextTraverse,
    .tp_clear = xpathContextClear,
    .tp_base = &KruxBaseContextType,
    .tp_init = xpathContextInit,
    .tp_new = xpathContextNew,
};

// =====================================================================================================
// _XPathEvaluatorBase
// =====================================================================================================

namespace {

KruxXPathContext* evaluatorContext(KruxXPathEvaluatorBase* self) noexcept {
    return PyObject_TypeCheck(self->context, &KruxXPathContextType) ? asXPathContext(self->context) : nullptr;
}

PyObject* evaluatorSetContext(KruxXPathEvaluatorBase* self, xmlXPathContext* ctxt) noexcept {
    self->xpathCtxt = ctxt;
    KruxXPathContext* context = evaluatorContext(self);
    if (!context) {
        raiseAssertion(msg::kContextNotInitialised);
        return nullptr;
    }
    return opsOf(context)->setContext(context, ctxt);
}

int evaluatorStartsAtRoot(KruxXPathEvaluatorBase*, const xmlChar* path) noexcept {
    if (!path) return 0;
    while (*path == ' ' || *path == '\t') ++path;
    return *path == '/';
}

// ---- the evaluator's lock as the wait-for registry sees it ------------------------------------------------

PyObject* evaluatorLockName(const void* lock) noexcept {
    const auto* self = reinterpret_cast<const KruxXPathEvaluatorBase*>(static_cast<const char*>(lock) -
                                                                       offsetof(KruxXPathEvaluatorBase, lock));
    return lockNameOfType(msg::kEvaluatorName, Py_TYPE(self));
}

int evaluatorLockRaise(PyObject* message) noexcept {
    const char* text = PyUnicode_AsUTF8(message);
    return text ? raiseKruxError(errorsState.xpathError, text) : -1;
}

constexpr WaitLockType kEvaluatorLock = operationLockType(evaluatorLockName, evaluatorLockRaise);

int evaluatorLock(KruxXPathEvaluatorBase* self) noexcept {
    // the holder is the call in progress: from its own extension function, waiting would never end
    if (heldByThisThread(&self->lock)) return raiseKruxError(errorsState.xpathError, msg::kReentrantCall);
    return takeOperationLock(&self->lock, &kEvaluatorLock);
}

void evaluatorReleaseLock(KruxXPathEvaluatorBase* self) noexcept { releaseOperationLock(&self->lock); }

// excClass(message, log) from the log's first error of the given kinds, else from its first error.
PyObject* buildErrorFrom(KruxXPathEvaluatorBase* self, PyObject* excClass, PyObject* firstCodes,
                         PyObject* otherCodes) noexcept {
    PyObject* log = self->errorLog;
    if (!log || log == Py_None) {
        raiseAssertion(msg::kEvaluatorNotInitialised);
        return nullptr;
    }
    if (takeLostEntry(log) < 0) return nullptr;  // an error the log lost may be the one to tell of
    // an expression libxml2 could not compile or evaluate for lack of memory fails with what follows anyhow
    if (logTellsOfNoMemory(log)) return raiseNoMemory();
    // libxml2 words its recursion limit "unknown error"; that limit is also where this thread's stack ends
    Ref<> tooDeep = steal(PyObject_CallMethod(log, "filter_types", "(O)", xpathState.recursionLimitCodes));
    if (!tooDeep) return nullptr;
    Py_ssize_t deep = PyObject_Length(tooDeep.get());
    if (deep < 0) return nullptr;
    if (deep > 0) {
        Ref<> message = steal(PyUnicode_FromString(msg::kXPathTooDeep));
        if (!message) return nullptr;
        return PyObject_CallFunctionObjArgs(excClass, message.get(), log, nullptr);
    }
    Ref<> entries = steal(PyObject_CallMethod(log, "filter_types", "(O)", firstCodes));
    if (!entries) return nullptr;
    Py_ssize_t count = PyObject_Length(entries.get());
    if (count < 0) return nullptr;
    if (count == 0 && otherCodes) {
        if (!(entries = steal(PyObject_CallMethod(log, "filter_types", "(O)", otherCodes)))) return nullptr;
        if ((count = PyObject_Length(entries.get())) < 0) return nullptr;
    }
    if (count > 0) {
        Ref<> message = steal(buildExceptionMessage(entries.get(), Py_None));
        if (!message) return nullptr;
        if (message.get() != Py_None) return PyObject_CallFunctionObjArgs(excClass, message.get(), log, nullptr);
    }
    Ref<> fallback = steal(PyUnicode_FromString(msg::kDefaultError));
    if (!fallback) return nullptr;
    Ref<> message = steal(buildExceptionMessage(log, fallback.get()));
    if (!message) return nullptr;
    return PyObject_CallFunctionObjArgs(excClass, message.get(), log, nullptr);
}

PyObject* evaluatorBuildParseError(KruxXPathEvaluatorBase* self) noexcept {
    return buildErrorFrom(self, xpathState.syntaxError, xpathState.syntaxErrorCodes, nullptr);
}

PyObject* evaluatorBuildEvalError(KruxXPathEvaluatorBase* self) noexcept {
    return buildErrorFrom(self, errorsState.xpathEvalError, xpathState.evalErrorCodes, xpathState.syntaxErrorCodes);
}

PyObject* evaluatorHandleResult(KruxXPathEvaluatorBase* self, xmlXPathObject* obj, KruxDocument* doc) noexcept {
    KruxXPathContext* context = evaluatorContext(self);
    KruxBaseContext* base = &context->base;
    auto* store = reinterpret_cast<KruxExceptionContext*>(base->exceptionStore);
    auto release = [&]() -> int {
        SavedError pending;  // dropping kept objects may run finalisers
        Ref<> done = steal(base->ops->releaseTempRefs(base));
        if (!done) PyErr_Clear();
        return 0;
    };
    if (store->ops->hasStoredException(store)) {
        // an extension function failed: its exception wins, whatever libxml2 made of it
        freeXPathObjectKeepNodes(obj);
        release();
        store->ops->raiseIfStored(store);
        return nullptr;
    }
    if (takeLostEntry(self->errorLog) < 0) {  // the log could not tell all that happened
        freeXPathObjectKeepNodes(obj);
        release();
        return nullptr;
    }
    if (!obj) {
        release();
        return raiseBuilt(self->ops->buildEvalError(self));
    }
    PyObject* result = unwrapXPathObject(obj, doc, base);
    freeXPathObjectKeepNodes(obj);
    release();
    return result;
}

constexpr XPathEvaluatorOps evaluatorOps = {
    evaluatorSetContext,     evaluatorStartsAtRoot,   evaluatorLock,         evaluatorReleaseLock,
    evaluatorBuildParseError, evaluatorBuildEvalError, evaluatorHandleResult,
};

// ---- object life ---------------------------------------------------------------------------------------

PyObject* evaluatorNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxXPathEvaluatorBase* self = asEvaluator(op);
    self->ops = &evaluatorOps;
    self->context = newRef(Py_None);
    self->errorLog = newErrorLog();
    if (!self->errorLog) {
        Py_DECREF(op);
        return nullptr;
    }
    return op;
}

// Detaches the evaluation context from the libxml2 context, which then goes: a context that user code
// kept (extension functions receive it) must not reach freed memory.
void evaluatorDropXPathContext(KruxXPathEvaluatorBase* self) noexcept {
    KruxXPathContext* context = self->context ? evaluatorContext(self) : nullptr;
    if (context && context->base.xpathContext == self->xpathCtxt) {
        Ref<> done = steal(context->base.ops->detachXPathContext(&context->base));
        if (!done) PyErr_Clear();
    }
    if (self->xpathCtxt) {
        xmlXPathFreeContext(self->xpathCtxt);
        self->xpathCtxt = nullptr;
    }
}

int evaluatorTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asEvaluator(op)->context);
    Py_VISIT(asEvaluator(op)->errorLog);
    return 0;
}

int evaluatorClear(PyObject* op) noexcept {
    KruxXPathEvaluatorBase* self = asEvaluator(op);
    KruxXPathContext* context = self->context ? evaluatorContext(self) : nullptr;
    if (context && context->base.xpathContext == self->xpathCtxt) {
        Ref<> done = steal(context->base.ops->detachXPathContext(&context->base));
        if (!done) PyErr_Clear();
    }
    Py_CLEAR(self->context);
    Py_CLEAR(self->errorLog);
    return 0;
}

void evaluatorDeallocBase(PyObject* op) noexcept {
    KruxXPathEvaluatorBase* self = asEvaluator(op);
    {
        SavedError pending;
        evaluatorDropXPathContext(self);
    }
    Py_CLEAR(self->context);
    Py_CLEAR(self->errorLog);
    Py_TYPE(op)->tp_free(op);
}

void evaluatorDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    evaluatorDeallocBase(op);
}

// _XPathEvaluatorBase.__init__ as a C call: a new _XPathContext logging into the evaluator's log.
int evaluatorInitContext(KruxXPathEvaluatorBase* self, PyObject* namespaces, PyObject* extensions,
                         PyObject* enableRegexp, PyObject* smartStrings) noexcept {
    if (!self->errorLog || self->errorLog == Py_None) return raiseAssertion(msg::kEvaluatorNotInitialised);
    Ref<> context = steal(xpathContextNew(&KruxXPathContextType, nullptr, nullptr));
    if (!context) return -1;
    if (xpathContextInitFields(asXPathContext(context.get()), namespaces, extensions, self->errorLog, enableRegexp,
                               Py_None, smartStrings) < 0)
        return -1;
    evaluatorDropXPathContext(self);  // a second __init__ starts afresh
    Py_SETREF(self->context, context.release());
    return 0;
}

int evaluatorInit(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    static const char* const names[] = {"namespaces", "extensions", "enable_regexp", "smart_strings"};
    PyObject* v[4] = {};
    if (parseTupleArguments(signature("__init__", names, 4, 4), args, kwds, v) < 0) return -1;
    PyObject *namespaces = v[0], *extensions = v[1], *enableRegexp = v[2], *smartStrings = v[3];
    KruxXPathEvaluatorBase* self = asEvaluator(op);
    if (self->ops->lock(self) < 0) return -1;
    int rc = evaluatorInitContext(self, namespaces, extensions, enableRegexp, smartStrings);
    self->ops->releaseLock(self);
    return rc;
}

PyObject* evaluatorGetErrorLog(PyObject* op, void*) noexcept {
    PyObject* log = asEvaluator(op)->errorLog;
    if (!log || log == Py_None) {
        raiseAssertion(msg::kEvaluatorNotInitialised);
        return nullptr;
    }
    return copyErrorLog(log);
}

PyGetSetDef evaluatorGetset[] = {
    {"error_log", evaluatorGetErrorLog, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- the evaluation protocol ------------------------------------------------------------------------------

// Python code and lends. While an element is lent as a document's root (arbo/base/lends.h: an XPath of
// ElementTree(sub) or XPathEvaluator(ElementTree(sub)) here; XSLT of a subelement, DTD, RELAX NG and XML Schema
// validation of one through ValidationTarget), no Python code of the caller's runs unless every lend of the
// thread is paused, so that it sees the tree in place. These are all the ways into Python from a lend:
//   - XPath variables: converted before the lend opens (evaluate below, right after the context is
//     registered); a value's __float__ or __index__ and a sequence's __len__/__getitem__ run there.
//   - XPath results: proxies (class lookups, element class constructors) and smart strings are made under
//     LendsPaused, with the lend's hold given back where the classes may be Python code (evaluate below).
//   - finalizers of what an evaluation or a transform kept to its end (the proxies extension functions returned,
//     what they left in eval_context): dropped under LendsPaused (contextReleaseTempRefs and
//     contextCleanupContext, arbo/query/extensions.cpp), whichever operation drops them.
//   - extension functions of XPath and XSLT (and the EXSLT regular expressions, over Python's re): the call,
//     the proxies of its arguments (their class lookups) and the conversion of its result run under
//     LendsPaused (extensionFunctionCall, arbo/query/extensions.cpp).
//   - XSLT extension elements (LendsPaused, arbo/xslt/xsltext.cpp; process_children lends again with
//     LendsResumed), document() resolvers (resolveFromPython, arbo/xslt/xslt.cpp). XSLT parameters
//     are strings or XPath objects read without running Python code; the result tree's proxy is made after
//     the lend ends. Still to move out of the lend: xsltCallImpl copies its loader context, which reads the
//     stylesheet parser's resolvers attribute (a property of a parser subclass runs there), after the lend opens.
//   - error log delivery: a log's receive override, the logging module's handlers and the thread's global log
//     run under LendsPaused (deliverEntry, arbo/errors/xmlerror.cpp): the messages of validations, of XSLT
//     (xsl:message included) and of XPath evaluations.
//   - nothing else: the lends' validators read the wrapper and report through the log only, and getpath never
//     lends (pathInTree, arbo/query/queries.cpp).
// The one exception is garbage collection: an object allocated during a lend may start a collection whose
// finalizers (__del__, weakref callbacks) see the lent element out of its place (the README says so).
// tests/arbo/tree/test_lend_answers.py has a row for each of these ways.

// Whether an evaluation's result holds nodes, whose proxies its answer is made of.
bool hasNodes(const xmlXPathObject* obj) noexcept {
    return obj && (obj->type == XPATH_NODESET || obj->type == XPATH_XSLT_TREE) && obj->nodesetval &&
           obj->nodesetval->nodeNr > 0;
}

// Where one call evaluates: the document (kept) and the context node, with the element that owns it.
struct Target {
    Ref<> doc;      // _Document
    Ref<> element;  // _Element whose node is the context node
    xmlNode* node() const noexcept { return reinterpret_cast<KruxElement*>(element.get())->node; }
    KruxDocument* document() const noexcept { return reinterpret_cast<KruxDocument*>(doc.get()); }
};

// One evaluation, shared by every __call__. resolve(target) finds document and context node; it runs
// again once the document is guarded, since an element may move to another document while this call
// waits. With wrap set, a context element that is not the document's root element becomes the root of a
// wrapper document. eval(ctxt) runs the libxml2 evaluation.
template <typename Resolve, typename Eval>
PyObject* evaluate(KruxXPathEvaluatorBase* self, bool wrap, PyObject* variables, Resolve&& resolve,
                   Eval&& eval) noexcept {
    if (self->ops->lock(self) < 0) return nullptr;
    // read under the lock: a second __init__ replaces both
    KruxXPathContext* context = evaluatorContext(self);
    xmlXPathContext* ctxt = self->xpathCtxt;
    if (!ctxt || !context || !baseContextReady(&context->base) || context->base.xpathContext != ctxt) {
        self->ops->releaseLock(self);
        raiseAssertion(msg::kContextNotInitialised);
        return nullptr;
    }
    Ref<> keepContext = borrow(self->context);
    const XPathContextOps* ops = opsOf(context);
    Ref<> result;
    bool registered = false;
    // libxml2's XPath drops what it could not allocate without a word (a step, a name, a node of the result):
    // any failed allocation of the evaluation makes it MemoryError, whatever libxml2 made of it
    AllocationWatch watch;
    {
        // A wrapper borrows the context element's children with the GIL held while extension functions run:
        // other threads must neither read nor edit the document meanwhile (exclusive), and for this thread's
        // callbacks the use counts as reading.
        DocumentRead reading;
        DocumentLend lending;
        DocumentGuard* guard = nullptr;
        auto lends = [wrap](Target& t) { return wrap && needsWrapperDoc(t.document()->xmlDocument, t.node(), true); };
        Target target;
        int rc = clearErrorLog(self->errorLog);  // the log tells about this evaluation only
        while (rc == 0) {
            if ((rc = resolve(target)) < 0) break;
            guard = lends(target) ? static_cast<DocumentGuard*>(&lending) : &reading;
            if ((rc = guard->enter(target.document())) < 0) break;
            Target again;
            if ((rc = resolve(again)) < 0) break;
            if (again.doc.get() == target.doc.get() && again.node() == target.node() &&
                lends(again) == (guard == &lending))
                break;
            guard->leave();  // moved meanwhile: guard the document it is in now
        }
        // libxml2 only reads the lent tree: while an extension function runs, with the element back in its place,
        // other threads read the document too (and their changes of it raise)
        if (rc == 0 && guard == &lending) lending.restsInPauses();
        Ref<> done;
        if (rc == 0) {
            registered = true;
            done = steal(ops->registerContext(context, target.document()));
        }
        // the call's variables are converted before anything is lent: a value's conversion may run Python
        // code (__float__, __index__, a sequence's items), which sees the tree in place
        if (done && variables) done = steal(ops->registerVariables(context, variables));
        xmlDoc* base = target.doc ? target.document()->xmlDocument : nullptr;
        SubtreeDocument presented;
        // lent in its own document: libxml2's predicates take each node's own document for `/` and id()
        if (done && wrap && presented.open(base, target.node(), LendMode::kInDocument, true) < 0) done.reset();
        xmlDoc* doc = done ? (wrap ? presented.doc() : base) : nullptr;
        // libxml2 allocates an evaluation's own context unchecked (xmlXPathCompiledEval dereferences NULL where it
        // could not): memory that ran out already fails the call before it starts one
        if (doc && !watch.ranOut()) {
            ctxt->doc = doc;
            ctxt->node = presented.lends() ? xmlDocGetRootElement(doc) : target.node();
            xmlXPathObject* obj;
            if (!presented.lends()) {
                GilRelease nogil{kNoDictionary};  // the context has no dictionary (see the top of this file)
                obj = eval(ctxt);
            } else {
                obj = eval(ctxt);  // the element is lent to the wrapper: the GIL stays held
            }
            {
                // The results' proxies are made outside the lend. Where their classes are not the built-in ones,
                // their class lookups and _init() may be Python code, which sees the tree in place, and beside
                // which other threads read the document (their changes of it and their lends raise), as beside an
                // extension function. The lend's hold is taken back (waiting for those readers) before the element
                // goes out again to be put back by close(); where that wait would close a cycle of waits, the
                // element stays in place and the evaluation fails with its error.
                LendsPaused paused;
                std::optional<GuardsPaused> guards;
                if (presented.lends() && hasNodes(obj) && !usesBuiltinClasses(target.document()))
                    guards.emplace(kClassLookupRuns, PauseChanges::kAtRest);
                result = steal(self->ops->handleResult(self, obj, target.document()));
                if (guards && guards->resume() < 0) result.reset();
            }
            presented.close();
        }
        ctxt->doc = nullptr;
        ctxt->node = nullptr;
    }
    if (registered) {
        // unregistered whatever happened before; a failure here replaces the exception in flight
        PyObject* pending = result ? nullptr : compat::fetchRaised();
        Ref<> done = steal(ops->unregisterContext(context));
        if (!done) {
            Py_XDECREF(pending);
            result.reset();
        } else if (pending) {
            compat::restoreRaised(pending);
        }
    }
    if (watch.ranOut()) {
        result.reset();
        watch.checkReplacing();
    }
    self->ops->releaseLock(self);
    return result.release();
}

// The call's one argument (by position or as keyword `name`) and the variables: the other keywords, as a
// dict, or nullptr when there are none.
int splitCall(const char* function, const char* name, PyObject* args, PyObject* kwds, PyObject** first,
              Ref<>& variables) noexcept {
    const char* const names[] = {name};
    *first = nullptr;
    return parseTupleArguments(signature(function, names, 1, 1), args, kwds, first, &variables);
}

// The options of the evaluator constructors: one positional argument, then keyword-only ones.
struct EvaluatorOptions {
    PyObject* first = nullptr;
    PyObject* extensions = Py_None;
    PyObject* regexp = Py_True;
    PyObject* smartStrings = Py_True;
    PyObject* namespaces = Py_None;  // a keyword of all but ETXPath

    int parse(const Signature& sig, PyObject* args, PyObject* kwds) noexcept {
        PyObject* v[5] = {first, extensions, regexp, smartStrings, namespaces};
        return parseTupleArguments(sig, args, kwds, v) < 0 ? -1 : take(v);
    }
    int parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        PyObject* v[5] = {first, extensions, regexp, smartStrings, namespaces};
        return parseArguments(sig, args, nargs, kwnames, v) < 0 ? -1 : take(v);
    }
    int take(PyObject* const* v) noexcept {
        first = v[0];
        extensions = v[1];
        regexp = v[2];
        smartStrings = v[3];
        namespaces = v[4];
        return 0;
    }
};

// The parameter names in the order of EvaluatorOptions' fields (all but the first are keyword-only).
constexpr const char* kElementKeywords[] = {"element", "extensions", "regexp", "smart_strings", "namespaces"};
constexpr const char* kTreeKeywords[] = {"arbo", "extensions", "regexp", "smart_strings", "namespaces"};
constexpr const char* kEitherKeywords[] = {"arbo_or_element", "extensions", "regexp", "smart_strings", "namespaces"};
constexpr const char* kPathKeywords[] = {"path", "extensions", "regexp", "smart_strings", "namespaces"};
constexpr Signature kElementEvaluatorSignature = signature("XPathElementEvaluator", kElementKeywords, 1, 1);
constexpr Signature kDocumentEvaluatorSignature = signature("XPathDocumentEvaluator", kTreeKeywords, 1, 1);
constexpr Signature kEitherEvaluatorSignature = signature("XPathEvaluator", kEitherKeywords, 1, 1);
constexpr Signature kXPathSignature = signature("XPath", kPathKeywords, 1, 1);
constexpr Signature kEtXPathSignature = signature("ETXPath", kPathKeywords, 1, 1).first(4);  // no namespaces

}  // namespace

PyTypeObject KruxXPathEvaluatorBaseType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._XPathEvaluatorBase",
    .tp_basicsize = sizeof(KruxXPathEvaluatorBase),
    .tp_dealloc = evaluatorDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = evaluatorTraverse,
    .tp_clear = evaluatorClear,
    .tp_getset = evaluatorGetset,
    .tp_init = evaluatorInit,
    .tp_new = evaluatorNew,
};

// =====================================================================================================
// XPathElementEvaluator and XPathDocumentEvaluator
// =====================================================================================================

namespace {

KruxXPathElementEvaluator* asElementEvaluator(PyObject* op) noexcept {
    return reinterpret_cast<KruxXPathElementEvaluator*>(op);
}

PyObject* elementEvaluatorNew(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    PyObject* op = evaluatorNew(type, args, kwds);
    if (op) asElementEvaluator(op)->element = newRef(Py_None);
    return op;
}

int elementEvaluatorInitFields(KruxXPathElementEvaluator* self, PyObject* element, PyObject* namespaces,
                               PyObject* extensions, PyObject* regexp, PyObject* smartStrings) noexcept {
    if (!isElement(element)) {
        PyErr_Format(PyExc_TypeError, msg::kWrongArgType, "element", KruxElementType.tp_name,
                     Py_TYPE(element)->tp_name);
        return -1;
    }
    auto* el = reinterpret_cast<KruxElement*>(element);
    if (assertValidNode(el) < 0 || assertValidDoc(el->document) < 0) return -1;
    KruxXPathEvaluatorBase* base = &self->base;
    if (base->ops->lock(base) < 0) return -1;
    MemoryWatch watch;  // libxml2 fills the context's function table without a word about what it could not add
    int rc = [&]() -> int {
        Py_SETREF(self->element, newRef(element));
        if (evaluatorInitContext(base, namespaces, extensions, regexp, smartStrings) < 0) return -1;
        xmlXPathContext* ctxt = xmlXPathNewContext(el->document->xmlDocument);
        if (!ctxt) {
            raiseNoMemory();
            return -1;
        }
        base->xpathCtxt = ctxt;
        Ref<> done = steal(base->ops->setContext(base, ctxt));
        return done ? 0 : -1;
    }();
    if (watch.ranOut()) {
        PyErr_Clear();  // (what libxml2 made of it; the drop runs with no exception pending)
        evaluatorDropXPathContext(base);  // a table with holes is never used
        rc = watch.checkReplacing();
    }
    base->ops->releaseLock(base);
    return rc;
}

int elementEvaluatorInit(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    EvaluatorOptions o;
    if (o.parse(kElementEvaluatorSignature, args, kwds) < 0) return -1;
    return elementEvaluatorInitFields(asElementEvaluator(op), o.first, o.namespaces, o.extensions, o.regexp,
                                      o.smartStrings);
}

// Finds the evaluator's element and its current document.
int resolveElement(KruxXPathElementEvaluator* self, Target& target) noexcept {
    if (!isElement(self->element)) return raiseAssertion(msg::kContextNotInitialised);
    auto* element = reinterpret_cast<KruxElement*>(self->element);
    if (assertValidNode(element) < 0 || assertValidDoc(element->document) < 0) return -1;
    target.element = borrow(self->element);
    target.doc = borrow(reinterpret_cast<PyObject*>(element->document));
    return 0;
}

PyObject* elementEvaluatorCallImpl(KruxXPathElementEvaluator* self, PyObject* path, PyObject* variables,
                                   bool asDocument) noexcept {
    if (!self->base.xpathCtxt) {
        raiseAssertion(msg::kContextNotInitialised);
        return nullptr;
    }
    Ref<> pathUtf = steal(utf8(path));
    if (!pathUtf) return nullptr;
    const char* text = PyBytes_AS_STRING(pathUtf.get());
    return evaluate(
        &self->base, asDocument, variables, [&](Target& target) { return resolveElement(self, target); },
        [&](xmlXPathContext* ctxt) { return evalExpression(ctxt, text); });
}

PyObject* elementEvaluatorCall(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    PyObject* path;
    Ref<> variables;
    if (splitCall("__call__", "_path", args, kwds, &path, variables) < 0) return nullptr;
    return elementEvaluatorCallImpl(asElementEvaluator(op), path, variables.get(), false);
}

// Runs fn(context) under the evaluator's lock: the libxml2 context may be in use by another thread's
// evaluation, which reads its prefix table with the GIL released.
template <typename Fn>
int withLockedContext(KruxXPathEvaluatorBase* self, Fn&& fn) noexcept {
    if (self->ops->lock(self) < 0) return -1;
    KruxXPathContext* context = evaluatorContext(self);
    Ref<> keep = borrow(self->context);
    int rc = self->xpathCtxt && context ? fn(context) : raiseAssertion(msg::kContextNotInitialised);
    self->ops->releaseLock(self);
    return rc;
}

PyObject* registerNamespaceMeth(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"prefix", "uri"};
    PyObject* a[2] = {nullptr, nullptr};
    if (parseArguments(signature("register_namespace", names, 2, 2), args, nargs, kwnames, a) < 0) return nullptr;
    int rc = withLockedContext(asEvaluator(op), [&](KruxXPathContext* context) -> int {
        Ref<> done = steal(context->base.ops->addNamespace(&context->base, a[0], a[1]));
        return done ? 0 : -1;
    });
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* registerNamespacesMeth(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"namespaces"};
    PyObject* a[1] = {nullptr};
    if (parseArguments(signature("register_namespaces", names, 1, 1), args, nargs, kwnames, a) < 0) return nullptr;
    int rc = withLockedContext(asEvaluator(op), [&](KruxXPathContext* context) -> int {
        return forEachVariable(a[0], [&](PyObject* prefix, PyObject* uri) -> int {
            Ref<> done = steal(context->base.ops->addNamespace(&context->base, prefix, uri));
            return done ? 0 : -1;
        });
    });
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

int elementEvaluatorTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asElementEvaluator(op)->element);
    return evaluatorTraverse(op, visit, arg);
}

int elementEvaluatorClear(PyObject* op) noexcept {
    Py_CLEAR(asElementEvaluator(op)->element);
    return evaluatorClear(op);
}

void elementEvaluatorDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    Py_CLEAR(asElementEvaluator(op)->element);
    evaluatorDeallocBase(op);
}

PyMethodDef elementEvaluatorMethods[] = {
    {"register_namespace", asCFunction(registerNamespaceMeth), kFastKeywords,
     "register_namespace($self, prefix, uri)\n--\n\nRegister a namespace with the XPath context."},
    {"register_namespaces", asCFunction(registerNamespacesMeth), kFastKeywords,
     "register_namespaces($self, namespaces)\n--\n\nRegister a prefix -> uri dict."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- XPathDocumentEvaluator ----

int documentEvaluatorInitFields(KruxXPathElementEvaluator* self, PyObject* tree, PyObject* namespaces,
                                PyObject* extensions, PyObject* regexp, PyObject* smartStrings) noexcept {
    if (!PyObject_TypeCheck(tree, &KruxElementTreeType)) {
        PyErr_Format(PyExc_TypeError, msg::kWrongArgType, "arbo", KruxElementTreeType.tp_name,
                     Py_TYPE(tree)->tp_name);
        return -1;
    }
    PyObject* root = reinterpret_cast<KruxElementTree*>(tree)->contextNode;
    return elementEvaluatorInitFields(self, root ? root : Py_None, namespaces, extensions, regexp, smartStrings);
}

int documentEvaluatorInit(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    EvaluatorOptions o;
    if (o.parse(kDocumentEvaluatorSignature, args, kwds) < 0) return -1;
    return documentEvaluatorInitFields(asElementEvaluator(op), o.first, o.namespaces, o.extensions, o.regexp,
                                       o.smartStrings);
}

PyObject* documentEvaluatorCall(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    PyObject* path;
    Ref<> variables;
    if (splitCall("__call__", "_path", args, kwds, &path, variables) < 0) return nullptr;
    return elementEvaluatorCallImpl(asElementEvaluator(op), path, variables.get(), true);
}

}  // namespace

PyTypeObject KruxXPathElementEvaluatorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.XPathElementEvaluator",
    .tp_basicsize = sizeof(KruxXPathElementEvaluator),
    .tp_dealloc = elementEvaluatorDealloc,
    .tp_call = elementEvaluatorCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "XPathElementEvaluator(element, *, namespaces=None, extensions=None, regexp=True, smart_strings=True)\n--\n\n"
              "Create an XPath evaluator for an element.\n\n"
              "Absolute XPath expressions (starting with '/') will be evaluated against\n"
              "the ElementTree as returned by getroottree().",
    .tp_traverse = elementEvaluatorTraverse,
    .tp_clear = elementEvaluatorClear,
    .tp_methods = elementEvaluatorMethods,
    .tp_base = &KruxXPathEvaluatorBaseType,
    .tp_init = elementEvaluatorInit,
    .tp_new = elementEvaluatorNew,
};

PyTypeObject KruxXPathDocumentEvaluatorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.XPathDocumentEvaluator",
    .tp_basicsize = sizeof(KruxXPathElementEvaluator),
    .tp_dealloc = elementEvaluatorDealloc,
    .tp_call = documentEvaluatorCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "XPathDocumentEvaluator(arbo, *, namespaces=None, extensions=None, regexp=True, smart_strings=True)\n--\n\n"
              "Create an XPath evaluator for an ElementTree.",
    .tp_traverse = elementEvaluatorTraverse,
    .tp_clear = elementEvaluatorClear,
    .tp_base = &KruxXPathElementEvaluatorType,
    .tp_init = documentEvaluatorInit,
    .tp_new = elementEvaluatorNew,
};

// =====================================================================================================
// XPath and ETXPath
// =====================================================================================================

namespace {

KruxXPath* asXPath(PyObject* op) noexcept { return reinterpret_cast<KruxXPath*>(op); }

ETXPathOps etxpathOps;  // filled at class readying: the evaluator's operations, then _nsextract_path

PyObject* xpathNew(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    PyObject* op = evaluatorNew(type, args, kwds);
    if (op) asXPath(op)->pathUtf8 = newRef(Py_None);
    return op;
}

int xpathInitFields(KruxXPath* self, PyObject* path, PyObject* namespaces, PyObject* extensions, PyObject* regexp,
                    PyObject* smartStrings) noexcept {
    KruxXPathEvaluatorBase* base = &self->base;
    if (base->ops->lock(base) < 0) return -1;
    // libxml2 fills the function table and compiles without a word about what it could not allocate (a name it
    // lost reads as a syntax error)
    MemoryWatch watch;
    int rc = [&]() -> int {
        if (evaluatorInitContext(base, namespaces, extensions, regexp, smartStrings) < 0) return -1;
        if (self->compiledPath) {
            xmlXPathFreeCompExpr(self->compiledPath);
            self->compiledPath = nullptr;
        }
        PyObject* pathUtf = utf8(path);
        if (!pathUtf) return -1;
        Py_SETREF(self->pathUtf8, pathUtf);
        xmlXPathContext* ctxt = xmlXPathNewContext(nullptr);
        if (!ctxt) {
            raiseNoMemory();
            return -1;
        }
        base->xpathCtxt = ctxt;
        Ref<> done = steal(base->ops->setContext(base, ctxt));
        if (!done) return -1;
        if (clearErrorLog(base->errorLog) < 0) return -1;
        // compiled with the GIL held; errors arrive in the evaluator's log
        self->compiledPath = compileExpression(ctxt, PyBytes_AS_STRING(pathUtf));
        if (!self->compiledPath) {
            raiseBuilt(base->ops->buildParseError(base));
            return -1;
        }
        return 0;
    }();
    if (watch.ranOut()) {
        PyErr_Clear();
        if (self->compiledPath) {
            xmlXPathFreeCompExpr(self->compiledPath);
            self->compiledPath = nullptr;
        }
        evaluatorDropXPathContext(base);
        rc = watch.checkReplacing();
    }
    base->ops->releaseLock(base);
    return rc;
}

int xpathInit(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    EvaluatorOptions o;
    if (o.parse(kXPathSignature, args, kwds) < 0) return -1;
    return xpathInitFields(asXPath(op), o.first, o.namespaces, o.extensions, o.regexp, o.smartStrings);
}

PyObject* xpathCall(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    PyObject* input;
    Ref<> variables;
    if (splitCall("__call__", "_arbo_or_element", args, kwds, &input, variables) < 0) return nullptr;
    KruxXPath* self = asXPath(op);
    if (!self->base.xpathCtxt || !self->compiledPath) {
        raiseAssertion(msg::kContextNotInitialised);
        return nullptr;
    }
    Ref<> keepInput = borrow(input);
    auto resolve = [&](Target& target) -> int {
        target.doc = steal(reinterpret_cast<PyObject*>(documentOrRaise(input)));
        if (!target.doc) return -1;
        target.element = steal(reinterpret_cast<PyObject*>(rootNodeOrRaise(input)));
        return target.element ? 0 : -1;
    };
    // the expression is read under the evaluator's lock, which a second __init__ takes too
    return evaluate(&self->base, false, variables.get(), resolve, [&](xmlXPathContext* ctxt) -> xmlXPathObject* {
        if (!self->compiledPath) return nullptr;
        // functions resolve against this call's registrations: the last call's prefixes are gone
        if (!compat::canForgetFunctionLookups()) return evalExpression(ctxt, PyBytes_AS_STRING(self->pathUtf8));
        compat::forgetFunctionLookups(self->compiledPath);
        boundXPathEvaluation(ctxt, xpathStackBytes(), predicateNesting(PyBytes_AS_STRING(self->pathUtf8)));
        return xmlXPathCompiledEval(self->compiledPath, ctxt);
    });
}

PyObject* xpathRepr(PyObject* op) noexcept {
    Ref<> path = steal(PyObject_GetAttrString(op, "path"));
    if (!path) return nullptr;
    return PyObject_Str(path.get());
}

PyObject* xpathGetPath(PyObject* op, void*) noexcept {
    PyObject* path = asXPath(op)->pathUtf8;
    if (!path || !PyBytes_Check(path)) return PyUnicode_New(0, 0);
    return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(path), PyBytes_GET_SIZE(path), "strict");
}

PyMethodDef xpathMethods[] = {
    // coexists with the tp_call wrapper so that __call__ carries this docstring; calls still go through tp_call
    {"__call__", asCFunction(xpathCall), METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, _arbo_or_element, **_variables)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef xpathGetset[] = {
    {"path", xpathGetPath, nullptr, "The literal XPath expression.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int xpathTraverse(PyObject* op, visitproc visit, void* arg) noexcept { return evaluatorTraverse(op, visit, arg); }

int xpathClear(PyObject* op) noexcept { return evaluatorClear(op); }

void xpathDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    KruxXPath* self = asXPath(op);
    if (self->compiledPath) {
        xmlXPathFreeCompExpr(self->compiledPath);
        self->compiledPath = nullptr;
    }
    Py_CLEAR(self->pathUtf8);
    evaluatorDeallocBase(op);
}

// ---- ETXPath ----

PyObject* etxpathNsextractPath(KruxXPathEvaluatorBase*, PyObject* path) noexcept {
    Ref<> namespaces = steal(PyDict_New());
    if (!namespaces) return nullptr;
    Ref<> seen = steal(PyList_New(0));
    if (!seen) return nullptr;
    Ref<> pathUtf = steal(utf8(path));
    if (!pathUtf) return nullptr;
    Ref<> empty = steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty) return nullptr;
    Ref<> stripped =
        steal(PyObject_CallFunctionObjArgs(xpathState.stringLiteralsSub, empty.get(), pathUtf.get(), nullptr));
    if (!stripped) return nullptr;
    Ref<> refs = steal(PyObject_CallOneArg(xpathState.namespaceRefsFindall, stripped.get()));
    if (!refs) return nullptr;
    int counter = 1;
    Ref<> it = steal(PyObject_GetIter(refs.get()));
    if (!it) return nullptr;
    for (;;) {
        Ref<> ref = steal(PyIter_Next(it.get()));
        if (!ref) break;
        int known = PySequence_Contains(seen.get(), ref.get());
        if (known < 0) return nullptr;
        if (known) continue;
        if (!PyBytes_Check(ref.get()) || PyBytes_GET_SIZE(ref.get()) < 2) continue;
        char buffer[32];
        std::snprintf(buffer, sizeof(buffer), "__xpp%02d", counter);  // PyBytes_FromFormat has no widths
        Ref<> prefix = steal(PyBytes_FromString(buffer));
        if (!prefix || PyList_Append(seen.get(), ref.get()) < 0) return nullptr;
        Ref<> prefixText = steal(PyUnicode_FromEncodedObject(prefix.get(), "UTF-8", "strict"));
        if (!prefixText) return nullptr;
        Ref<> uri = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(ref.get()) + 1, PyBytes_GET_SIZE(ref.get()) - 2, "strict"));
        if (!uri || PyDict_SetItem(namespaces.get(), prefixText.get(), uri.get()) < 0) return nullptr;
        Ref<> replacement = steal(PyBytes_FromFormat("%s:", PyBytes_AS_STRING(prefix.get())));
        if (!replacement) return nullptr;
        pathUtf = steal(PyObject_CallMethod(pathUtf.get(), "replace", "OO", ref.get(), replacement.get()));
        if (!pathUtf) return nullptr;
        ++counter;
    }
    if (PyErr_Occurred()) return nullptr;
    Ref<> text = steal(PyUnicode_FromEncodedObject(pathUtf.get(), "UTF-8", "strict"));
    if (!text) return nullptr;
    return PyTuple_Pack(2, text.get(), namespaces.get());
}

int etxpathInit(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    EvaluatorOptions o;
    if (o.parse(kEtXPathSignature, args, kwds) < 0) return -1;
    KruxXPathEvaluatorBase* base = asEvaluator(op);
    auto* ops = reinterpret_cast<const ETXPathOps*>(base->ops);
    Ref<> rewritten = steal(ops->nsextractPath(base, o.first));
    if (!rewritten) return -1;
    return xpathInitFields(asXPath(op), PyTuple_GET_ITEM(rewritten.get(), 0), PyTuple_GET_ITEM(rewritten.get(), 1),
                           o.extensions, o.regexp, o.smartStrings);
}

PyObject* etxpathNew(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    PyObject* op = xpathNew(type, args, kwds);
    if (op) asEvaluator(op)->ops = &etxpathOps.base;
    return op;
}

}  // namespace

PyTypeObject KruxXPathType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.XPath",
    .tp_basicsize = sizeof(KruxXPath),
    .tp_dealloc = xpathDealloc,
    .tp_repr = xpathRepr,
    .tp_call = xpathCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "XPath(path, *, namespaces=None, extensions=None, regexp=True, smart_strings=True)\n--\n\n"
              "A compiled XPath expression that can be called on Elements and ElementTrees.\n\n"
              "Besides the XPath expression, you can pass prefix-namespace\n"
              "mappings and extension functions to the constructor through the\n"
              "keyword arguments ``namespaces`` and ``extensions``.  EXSLT\n"
              "regular expression support can be disabled with the 'regexp'\n"
              "boolean keyword (defaults to True).  Smart strings will be\n"
              "returned for string results unless you pass\n"
              "``smart_strings=False``.",
    .tp_traverse = xpathTraverse,
    .tp_clear = xpathClear,
    .tp_methods = xpathMethods,
    .tp_getset = xpathGetset,
    .tp_base = &KruxXPathEvaluatorBaseType,
    .tp_init = xpathInit,
    .tp_new = xpathNew,
};

PyTypeObject KruxETXPathType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.ETXPath",
    .tp_basicsize = sizeof(KruxXPath),
    .tp_dealloc = xpathDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ETXPath(path, *, extensions=None, regexp=True, smart_strings=True)\n--\n\n"
              "Special XPath class that supports the ElementTree {uri} notation for namespaces.\n\n"
              "Note that this class does not accept the ``namespace`` keyword\n"
              "argument. All namespaces must be passed as part of the path\n"
              "string.  Smart strings will be returned for string results unless\n"
              "you pass ``smart_strings=False``.",
    .tp_traverse = xpathTraverse,
    .tp_clear = xpathClear,
    .tp_base = &KruxXPathType,
    .tp_init = etxpathInit,
    .tp_new = etxpathNew,
};

// =====================================================================================================
// The query methods' entry points and the module function XPathEvaluator
// =====================================================================================================

PyObject* elementXPath(PyObject* element, PyObject* path, PyObject* namespaces, PyObject* extensions,
                       PyObject* smartStrings, PyObject* variables) noexcept {
    Ref<> evaluator = steal(elementEvaluatorNew(&KruxXPathElementEvaluatorType, nullptr, nullptr));
    if (!evaluator) return nullptr;
    auto* self = asElementEvaluator(evaluator.get());
    if (elementEvaluatorInitFields(self, element, namespaces, extensions, Py_True, smartStrings) < 0) return nullptr;
    return elementEvaluatorCallImpl(self, path, variables, false);
}

PyObject* treeXPath(PyObject* tree, PyObject* path, PyObject* namespaces, PyObject* extensions,
                    PyObject* smartStrings, PyObject* variables) noexcept {
    Ref<> evaluator = steal(elementEvaluatorNew(&KruxXPathDocumentEvaluatorType, nullptr, nullptr));
    if (!evaluator) return nullptr;
    auto* self = asElementEvaluator(evaluator.get());
    if (documentEvaluatorInitFields(self, tree, namespaces, extensions, Py_True, smartStrings) < 0) return nullptr;
    return elementEvaluatorCallImpl(self, path, variables, true);
}

namespace {

PyObject* xpathEvaluatorFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    EvaluatorOptions o;
    if (o.parse(kEitherEvaluatorSignature, args, nargs, kwnames) < 0) return nullptr;
    bool isTree = PyObject_TypeCheck(o.first, &KruxElementTreeType);
    PyTypeObject* type = isTree ? &KruxXPathDocumentEvaluatorType : &KruxXPathElementEvaluatorType;
    Ref<> evaluator = steal(elementEvaluatorNew(type, nullptr, nullptr));
    if (!evaluator) return nullptr;
    auto* self = asElementEvaluator(evaluator.get());
    int rc = isTree ? documentEvaluatorInitFields(self, o.first, o.namespaces, o.extensions, o.regexp, o.smartStrings)
                    : elementEvaluatorInitFields(self, o.first, o.namespaces, o.extensions, o.regexp, o.smartStrings);
    return rc < 0 ? nullptr : evaluator.release();
}

PyMethodDef xpathEvaluatorDef = {
    "XPathEvaluator", asCFunction(xpathEvaluatorFunction),
    kFastKeywords,
    "XPathEvaluator(arbo_or_element, *, namespaces=None, extensions=None, regexp=True, smart_strings=True)\n--\n\n"
    "Creates an XPath evaluator for an ElementTree or an Element.\n\n"
    "The resulting object can be called with an XPath expression as argument\n"
    "and XPath variables provided as keyword arguments.\n\n"
    "Additional namespace declarations can be passed with the\n"
    "'namespace' keyword argument.  EXSLT regular expression support\n"
    "can be disabled with the 'regexp' boolean keyword (defaults to\n"
    "True).  Smart strings will be returned for string results unless\n"
    "you pass ``smart_strings=False``."};

PyObject* codeTuple(const long* codes, size_t count) noexcept {
    Ref<> tuple = steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!tuple) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        PyObject* code = PyLong_FromLong(codes[i]);
        if (!code) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), code);
    }
    return tuple.release();
}

// A bound method of a compiled bytes pattern: re.compile(pattern).<method>.
PyObject* compiledPatternMethod(const char* pattern, const char* method) noexcept {
    Ref<> compile = steal(PyObject_GetAttrString(moduleRe(), "compile"));
    if (!compile) return nullptr;
    Ref<> compiled = steal(PyObject_CallFunction(compile.get(), "y", pattern));
    if (!compiled) return nullptr;
    return PyObject_GetAttrString(compiled.get(), method);
}

}  // namespace

int readyXPathTypes(PyObject* module) noexcept {
    xpathContextOps.base = baseContextOps;
    xpathContextOps.setContext = xpathContextSetContext;
    xpathContextOps.registerContext = xpathContextRegisterContext;
    xpathContextOps.unregisterContext = xpathContextUnregisterContext;
    xpathContextOps.registerExsltSets = xpathContextRegisterExsltSets;
    xpathContextOps.registerVariables = xpathContextRegisterVariables;
    xpathContextOps.registerVariable = xpathContextRegisterVariable;
    etxpathOps.base = evaluatorOps;
    etxpathOps.nsextractPath = etxpathNsextractPath;
    if (readyType(module, &KruxXPathContextType, &xpathContextOps, false) < 0) return -1;
    if (readyType(module, &KruxXPathEvaluatorBaseType, &evaluatorOps, true) < 0) return -1;
    if (readyType(module, &KruxXPathElementEvaluatorType, &evaluatorOps, true) < 0) return -1;
    if (readyType(module, &KruxXPathDocumentEvaluatorType, &evaluatorOps, true) < 0) return -1;
    if (readyType(module, &KruxXPathType, &evaluatorOps, true) < 0) return -1;
    return readyType(module, &KruxETXPathType, &etxpathOps, true);
}

int initXPathModule(PyObject* module) noexcept {
    Ref<> globals = steal(
        Py_BuildValue("{sOsO}", "KruxSyntaxError", errorsState.kruxSyntaxError, "XPathError", errorsState.xpathError));
    if (!globals) return -1;
    Ref<> ns = steal(runBody("xpath_syntax_error_class", globals.get()));
    if (!ns) return -1;
    Ref<> cls = steal(bodyName(ns.get(), "XPathSyntaxError"));
    if (!cls || keepGlobal(&xpathState.syntaxError, newRef(cls.get())) < 0 ||
        PyModule_AddObjectRef(module, "XPathSyntaxError", cls.get()) < 0)
        return -1;
    if (keepGlobal(&xpathState.syntaxErrorCodes, codeTuple(kSyntaxErrorCodes, std::size(kSyntaxErrorCodes))) < 0)
        return -1;
    if (keepGlobal(&xpathState.evalErrorCodes, codeTuple(kEvalErrorCodes, std::size(kEvalErrorCodes))) < 0) return -1;
    if (keepGlobal(&xpathState.recursionLimitCodes,
                   codeTuple(kRecursionLimitCodes, std::size(kRecursionLimitCodes))) < 0)
        return -1;
    Ref<> name = steal(PyUnicode_FromString("krux.arbo"));
    if (!name) return -1;
    Ref<> function = steal(PyCFunction_NewEx(&xpathEvaluatorDef, nullptr, name.get()));
    if (!function || PyModule_AddObjectRef(module, "XPathEvaluator", function.get()) < 0) return -1;
    if (keepGlobal(&xpathState.stringLiteralsSub, compiledPatternMethod("(\"[^\"]*\")|('[^']*')", "sub")) < 0)
        return -1;
    return keepGlobal(&xpathState.namespaceRefsFindall, compiledPatternMethod("({[^}]+})", "findall"));
}

}  // namespace krux
