// XSLT stylesheets: the document loader that sends libxslt's loads through the parser's resolvers, access
// control, the evaluation context of a transformation, the compiled stylesheet with its calls and
// parameters, and the tree method xslt().
#include "arbo/xslt/xslt.h"

#include <libexslt/exslt.h>
#include <libxml/dict.h>
#include <libxslt/documents.h>
#include <libxslt/extensions.h>
#include <libxslt/extra.h>
#include <libxslt/imports.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltutils.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>  // callback-safety: allow (std::nothrow)
#include <utility>

#include "arbo/tree/idrecords.h"
#include "arbo/base/lends.h"
#include "arbo/tree/treehelpers.h"
#include "core/dicthold.h"
#include "core/nodecallbacks.h"
#include "core/args.h"
#include "core/compat_libxml.h"
#include "core/compat_python.h"
#include "arbo/tree/docguard.h"
#include "arbo/parse/docloader.h"
#include "arbo/validate/dtd.h"
#include "arbo/errors/exception_context.h"
#include "core/growable.h"
#include "arbo/base/startup.h"
#include "arbo/tree/copynode.h"
#include "arbo/tree/proxy.h"
#include "arbo/lookup/readonlytree.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/stackguard.h"
#include "core/treewalk.h"
#include "core/waitgraph.h"
#include "arbo/errors/xmlerror.h"
#include "arbo/query/xpath.h"

namespace krux {

namespace msg {
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
constexpr char kNotInitialised[] = "XSLT stylesheet not initialised";
constexpr char kCannotParse[] = "Cannot parse stylesheet";
constexpr char kApplyFailed[] = "Error applying stylesheet";
constexpr char kEmptyNamespace[] = "extensions must not have empty namespaces";
constexpr char kNameTooLong[] = "Parameter name too long";
constexpr char kValueTooLong[] = "Parameter value too long";
constexpr char kNegativeDepth[] = "cannot set a maximum stylesheet traversal depth < 0";
constexpr char kCannotResolve[] = "Cannot resolve URI %U";
constexpr char kNoBaseUrl[] =
    "Cannot resolve URI %U: the stylesheet has no base URL; parse it with base_url to give it one";
constexpr char kNotATree[] = "Argument 'result_tree' has incorrect type (expected krux.arbo._ElementTree, got %.200s)";
constexpr char kStylesheetTooDeep[] = "Cannot parse stylesheet: the stylesheet is nested too deeply";
constexpr char kInputTooDeep[] = "Error applying stylesheet: the input tree is nested too deeply";
constexpr char kReplayMismatch[] =
    "Cannot compile a copy of the stylesheet: it asked for %s where its first compilation asked for %s";
constexpr char kForeignContext[] = "the transform context was not made for a stylesheet of this XSLT object";
constexpr char kRunningElsewhere[] =
    "another thread is running the stylesheet this transform context was made for: call the XSLT object itself, "
    "which runs a stylesheet no other thread runs";
}  // namespace msg

namespace {

constexpr char kStringXsltPrefix[] = "string://__STRING__XSLT__/";
// Stack that one level of template nesting takes in libxslt (measured at about 1.3 KB, with a margin): the
// maximum template depth of a call never goes past what the calling thread's stack can hold.
constexpr size_t kStackBytesPerTemplateLevel = 2048;
constexpr size_t kUnknownStackBytes = 2000 * 1024;  // assumed left when the thread's stack cannot be told
// XPath in stylesheets: compiled on the stack left (boundXPathCompilation) but at most this many of libxml2's
// recursion levels, ten per nested parenthesis, bracket or function call: 100 nested levels. A call keeps
// the stack that the deepest such expression may take (with its predicates nested as deep) for XPath and
// gives the rest to templates.
constexpr size_t kStylesheetXPathLevels = 1000;
constexpr size_t kXPathLevelsPerNesting = 10;
constexpr size_t kStringXsltPrefixLength = sizeof(kStringXsltPrefix) - 1;
static_assert(kStringXsltPrefixLength == 26);

// ---- module state of this unit ----------------------------------------------------------------------------
xsltDocLoaderFunc gSavedDocLoader = nullptr;  // libxslt's loader in force at import
PointerTable<void> gLiveResolverContexts;       // the _XSLTResolverContext objects alive (GIL-guarded): the
                                              // loader trusts no other _private value
bool gProfileClockCalibrated = false;           // libxslt's profiling clock calibrated (GIL-guarded): TemplateCounts

extern PyTypeObject KruxXSLTResolverContextType;
extern PyTypeObject KruxXSLTAccessControlType;
extern PyTypeObject KruxXSLTQuotedStringParamType;

// Raises TypeError "Cannot convert <type of obj> to <expected>"; returns -1.
int raiseCannotConvert(PyObject* obj, const char* expected) noexcept {
    PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(obj)->tp_name, expected);
    return -1;
}

// ---- documents ------------------------------------------------------------------------------------------

void releaseStylesheet(void* style) noexcept { xsltFreeStylesheet(static_cast<xsltStylesheet*>(style)); }
void releaseDocument(void* doc) noexcept { freeXmlDoc(static_cast<xmlDoc*>(doc)); }

// A copy of a whole stylesheet document (its root element), for the loader or a recompilation.
xmlDoc* copyStylesheetDocument(xmlDoc* doc, bool privateDict) noexcept {
    xmlNode* root = xmlDocGetRootElement(doc);
    if (!root) {
        xmlDoc* copy = copyDocWhole(doc, 0);
        if (!copy) raiseNoMemory();
        return copy;
    }
    return copyDocRoot(doc, nullptr, root, privateDict);
}

// The owner capsule of a document (released with the last reference); nullptr with an exception (doc freed).
PyObject* documentOwner(xmlDoc* doc) noexcept { return newLibxmlOwner(doc, releaseDocument, nullptr); }

// ---- the compiled stylesheets of one XSLT object ------------------------------------------------------------
//
// libxml2 and libxslt write into a compiled stylesheet while they run it: libxml2 notes in each compiled XPath
// step which function the call found, the first time the step runs (the function, then its namespace, in two
// stores no other thread is ordered with: a thread that sees the first and not the second calls a namespaced
// function with no namespace), libxslt notes the template an xsl:call-template found, and profiling counts
// each template's calls in it. So no compiled stylesheet is run by two threads at once: a call runs one of its
// object's that no other thread runs, or the one its own thread's call in progress runs (a call from that
// call's extension function, as libxslt's own recursion would), or a copy compiled for it there and then.
// Nothing waits, so nothing a call's Python code does (take a lock another caller holds, hand a call of the
// same object to another thread and wait for it) can keep another call from its stylesheet.
//
// Copies are compiled from exactly what the first compilation read: the stylesheet document as given and
// the documents its imports and includes loaded, each noted as it came (before libxslt changed it) and handed
// out again in the order asked. A copy is the same stylesheet, and compiling it runs no user code: no
// resolver is asked again, in whatever thread and at whatever moment a copy is needed.

// One load of a first compilation, as it came.
struct NotedLoad {
    xmlChar* uri;  // owned: the URI libxslt asked for
    xmlDoc* doc;   // owned: a copy of the document the load gave, without a dictionary; NULL for a failed load
};

// One compiled stylesheet of an object.
struct PooledStylesheet {
    xsltStylesheet* style;  // owned by owner
    PyObject* owner;        // strong: its owner capsule, shared with the result trees it made
    uint64_t thread;        // serial (WaitThread) of the thread whose calls run it, or ran it last; 0 never run
    int runs;               // calls running it, all of that thread (calls from its calls' extension functions)
};

// The compiled stylesheets of one XSLT object (GIL-guarded), kept by the object and by its calls running.
struct StylesheetPool {
    GrowableArray<PooledStylesheet> stylesheets;  // [0]: the first compilation, then copies; never removed
    GrowableArray<NotedLoad> loads;               // what the first compilation loaded, in the order it asked
    PyObject* sourceOwner = nullptr;              // strong: owner of the stylesheet document as given
    PyObject* spareLog = nullptr;                 // strong: an empty _ErrorLog the next call takes, or nullptr
    int loggingCalls = 0;                         // calls in progress whose messages go to the object's log
};

// The loads of one compilation, as the document loader sees them through its resolver context.
struct CompileLoads {
    StylesheetPool* pool;  // borrowed: the pool whose loads they are, kept by the compiling call
    bool replay;           // hands pool's noted loads out again (a copy), else notes each load (the first)
    size_t next;           // replay: the noted load the next request gets
};

constexpr char kPoolCapsule[] = "krux.arbo._stylesheet_pool";

Py_ssize_t gStylesheetsRunning = 0;  // pool entries whose runs is not 0, over all pools (GIL-guarded)

StylesheetPool* poolOf(PyObject* capsule) noexcept {
    return static_cast<StylesheetPool*>(PyCapsule_GetPointer(capsule, kPoolCapsule));
}

void freePool(PyObject* capsule) noexcept {
    StylesheetPool* pool = poolOf(capsule);
    for (const PooledStylesheet& kept : pool->stylesheets) Py_DECREF(kept.owner);
    for (const NotedLoad& load : pool->loads) {
        xmlFree(load.uri);
        if (load.doc) freeXmlDoc(load.doc);
    }
    Py_XDECREF(pool->sourceOwner);
    Py_XDECREF(pool->spareLog);
    delete pool;
}

// A new, empty pool over the stylesheet document as given (kept by sourceOwner); nullptr with an exception.
PyObject* newStylesheetPool(PyObject* sourceOwner) noexcept {
    auto* pool = new (std::nothrow) StylesheetPool();
    if (!pool) return raiseNoMemory();
    pool->sourceOwner = newRef(sourceOwner);
    PyObject* capsule = PyCapsule_New(pool, kPoolCapsule, freePool);
    if (!capsule) {
        Py_DECREF(pool->sourceOwner);
        delete pool;
    }
    return capsule;
}

// Adds style (taken over) to pool: run by no call yet, or with forCall already run by this thread's call, which
// compiled it (no other thread can take it from the moment it is there). Its index, or -1 with an exception
// (style freed).
Py_ssize_t addToPool(StylesheetPool* pool, xsltStylesheet* style, bool forCall) noexcept {
    PyObject* owner = newLibxmlOwner(style, releaseStylesheet, nullptr);
    if (!owner) return -1;
    PooledStylesheet entry = {style, owner, forCall ? thisWaitThread().serial : 0, forCall ? 1 : 0};
    if (!pool->stylesheets.push(entry)) {
        Py_DECREF(owner);
        raiseNoMemory();
        return -1;
    }
    if (forCall) ++gStylesheetsRunning;
    return static_cast<Py_ssize_t>(pool->stylesheets.size() - 1);
}

// A copy of doc, a document a load gave, whose names are in dict (none for a noted load, kept apart from every
// dictionary; the compiling stylesheet's for a load handed out again); nullptr when memory ran out.
xmlDoc* copyLoadedDocument(xmlDoc* doc, xmlDict* dict) noexcept {
    MadeNodesReportedLater reported;  // made in pieces: other code's register callback hears of it once whole
    xmlDoc* copy = copyDocWhole(doc, 0);
    if (!copy) return nullptr;
    if (dict) {
        copy->dict = dict;
        xmlDictReference(dict);
    }
    if (!copyDocumentChildren(doc, copy)) {
        freeXmlDoc(copy);
        return nullptr;
    }
    reported.report(reinterpret_cast<xmlNode*>(copy));
    return copy;
}

// Notes a load of the first compilation (GIL held): a copy of doc (or NULL for a failed load). -1 with
// MemoryError.
int noteLoad(CompileLoads* loads, const xmlChar* uri, xmlDoc* doc) noexcept {
    NotedLoad noted = {xmlStrdup(uri), doc ? copyLoadedDocument(doc, nullptr) : nullptr};
    if (noted.uri && (noted.doc || !doc) && loads->pool->loads.push(noted)) return 0;
    xmlFree(noted.uri);
    if (noted.doc) freeXmlDoc(noted.doc);
    raiseNoMemory();
    return -1;
}

// The next noted load, handed out again to a copy's compilation (GIL held): a copy in dict, the new
// stylesheet's, or NULL where the first load failed. -1 with an exception: no memory, or a request that is not
// the first compilation's (it compiles the same documents, so it asks the same).
int replayLoad(CompileLoads* loads, const xmlChar* uri, xmlDict* dict, xmlDoc** out) noexcept {
    *out = nullptr;
    const GrowableArray<NotedLoad>& noted = loads->pool->loads;
    const NotedLoad* load = loads->next < noted.size() ? &noted[loads->next] : nullptr;
    if (!load || !xmlStrEqual(load->uri, uri)) {
        Ref<> text = steal(PyUnicode_FromFormat(msg::kReplayMismatch, reinterpret_cast<const char*>(uri),
                                                load ? reinterpret_cast<const char*>(load->uri) : "nothing"));
        const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (utf8) raiseKruxError(errorsState.xsltParseError, utf8);
        return -1;
    }
    ++loads->next;
    if (!load->doc) return 0;
    *out = copyLoadedDocument(load->doc, dict);
    if (*out) return 0;
    raiseNoMemory();
    return -1;
}

}  // namespace

// =====================================================================================================
// _XSLTResolverContext and the document loader
// =====================================================================================================

namespace {

struct KruxXSLTResolverContext {
    KruxResolverContext base;
    xmlDoc* stylesheetDocCopy;  /// owned by docCopyOwner: the stylesheet as compiled, for document(''); or NULL
    PyObject* sourceParser;     /// strong: the parser of the stylesheet's source tree, or None
    PyObject* docCopyOwner;     /// strong: owner of stylesheetDocCopy shared by every copy of the context, or None
    CompileLoads* compileLoads; /// borrowed, while the context's compilation runs: how its loads are noted or
                                /// handed out again; else NULL (never copied)
};

struct XSLTResolverContextOps {
    ExceptionContextOps base;
    PyObject* (*copy)(KruxXSLTResolverContext* self);  // 5: new context, or nullptr
};

XSLTResolverContextOps gResolverContextOps = {};  // filled when the class is readied

KruxXSLTResolverContext* asResolverContext(PyObject* op) noexcept {
    return reinterpret_cast<KruxXSLTResolverContext*>(op);
}
KruxExceptionContext* asExceptionContext(PyObject* op) noexcept { return reinterpret_cast<KruxExceptionContext*>(op); }

PyObject* resolverContextNew(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    Ref<> made = steal(KruxResolverContextType.tp_new(type, args, kwds));
    if (!made) return nullptr;
    KruxXSLTResolverContext* self = asResolverContext(made.get());
    self->base.base.ops = &gResolverContextOps.base;
    self->stylesheetDocCopy = nullptr;
    self->sourceParser = newRef(Py_None);
    self->docCopyOwner = newRef(Py_None);
    self->compileLoads = nullptr;
    if (gLiveResolverContexts.add(self) < 0) return raiseNoMemory();
    return made.release();
}

int resolverContextTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asResolverContext(op)->sourceParser);
    Py_VISIT(asResolverContext(op)->docCopyOwner);
    return KruxResolverContextType.tp_traverse(op, visit, arg);
}

int resolverContextClear(PyObject* op) noexcept {
    KruxResolverContextType.tp_clear(op);
    Py_CLEAR(asResolverContext(op)->sourceParser);
    asResolverContext(op)->stylesheetDocCopy = nullptr;
    Py_CLEAR(asResolverContext(op)->docCopyOwner);
    return 0;
}

void resolverContextDealloc(PyObject* op) noexcept {
    gLiveResolverContexts.erase(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(asResolverContext(op)->sourceParser);
    asResolverContext(op)->stylesheetDocCopy = nullptr;
    Py_CLEAR(asResolverContext(op)->docCopyOwner);
    KruxResolverContextType.tp_dealloc(op);
}

// Gives the context the resolvers of parser (its own registry: resolvers added later take part).
int initXsltResolverContext(KruxXSLTResolverContext* self, PyObject* parser) noexcept {
    Ref<> registry = parser == Py_None ? none() : steal(PyObject_GetAttrString(parser, "resolvers"));
    if (!registry) return -1;
    if (registry.get() != Py_None && !isResolverRegistry(registry.get()))
        return raiseCannotConvert(registry.get(), "krux.arbo._ResolverRegistry");
    if (initResolverContext(&self->base, registry.get()) < 0) return -1;
    Py_SETREF(self->sourceParser, newRef(parser));
    self->stylesheetDocCopy = nullptr;
    Py_SETREF(self->docCopyOwner, newRef(Py_None));
    return 0;
}

PyObject* resolverContextCopy(KruxXSLTResolverContext* self) noexcept {
    Ref<> made = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxXSLTResolverContextType)));
    if (!made) return nullptr;
    KruxXSLTResolverContext* copy = asResolverContext(made.get());
    if (initXsltResolverContext(copy, self->sourceParser ? self->sourceParser : Py_None) < 0) return nullptr;
    copy->stylesheetDocCopy = self->stylesheetDocCopy;
    Py_SETREF(copy->docCopyOwner, newRef(self->docCopyOwner ? self->docCopyOwner : Py_None));
    return made.release();
}

// Makes doc (taken over) the context's stylesheet copy; -1 with an exception (doc freed).
int setStylesheetDocCopy(KruxXSLTResolverContext* self, xmlDoc* doc) noexcept {
    PyObject* owner = documentOwner(doc);
    if (!owner) return -1;
    Py_SETREF(self->docCopyOwner, owner);
    self->stylesheetDocCopy = doc;
    return 0;
}

// ---- the loader's Python side ------------------------------------------------------------------------

// The document a resolver gives for uri (*out NULL when none answers), for a load of the transform running
// transform (nullptr: of a compilation); -1 with an exception.
int resolveFromPython(KruxXSLTResolverContext* context, const xmlChar* uri, xsltTransformContext* transform,
                      xmlDoc** out) noexcept {
    *out = nullptr;
    xmlDoc* copy = context->stylesheetDocCopy;
    if (copy && copy->URL && xmlStrcmp(copy->URL, uri) == 0) {
        // the stylesheet reading itself (document('')): a fresh copy, no resolver asked
        xmlDoc* doc = copyStylesheetDocument(copy, false);
        if (!doc) return -1;
        *out = doc;
        return 0;
    }
    const char* lookup = reinterpret_cast<const char*>(uri);
    if (std::strncmp(lookup, kStringXsltPrefix, kStringXsltPrefixLength) == 0) lookup += kStringXsltPrefixLength;
    Ref<> url = steal(decodeFilenameWithLength(reinterpret_cast<const xmlChar*>(lookup),
                                               static_cast<Py_ssize_t>(std::strlen(lookup))));
    if (!url) return -1;
    PyObject* registry = context->base.resolvers;
    if (!registry || registry == Py_None) return 0;
    Ref<> keepRegistry = borrow(registry);
    LendsPaused paused;  // the resolvers see the tree outside any lend
    TransformPause transformPaused(transform, transformCode::kResolver);  // (after the lends are back)
    Ref<> answer = steal(PyObject_CallMethod(registry, "resolve", "OOO", url.get(), Py_None,
                                             reinterpret_cast<PyObject*>(context)));
    if (!answer) return -1;
    if (answer.get() == Py_None) return 0;
    ResolvedInput input;
    if (!resolvedInputOf(answer.get(), &input)) return raiseCannotConvert(answer.get(), resolvedInputTypeName());
    PyObject* parser = context->sourceParser ? context->sourceParser : Py_None;
    xmlDoc* doc = nullptr;
    switch (input.kind) {
    case 1:
        doc = xmlNewDoc(nullptr);
        if (!doc) {
            raiseNoMemory();
            return -1;
        }
        if (!doc->encoding) doc->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
        if (initDocDict(doc) < 0) {
            freeXmlDoc(doc);
            return -1;
        }
        break;
    case 2:
        doc = parseDocFromMemory(input.data, input.fileName, parser);
        break;
    case 3:
        doc = parseDocFromFile(input.fileName, parser);
        break;
    case 4:
        doc = parseDocFromFilelike(input.fileObject, input.fileName, parser);
        break;
    default:
        return 0;
    }
    if (!doc) return -1;
    if (!doc->URL) doc->URL = xmlStrdup(reinterpret_cast<const xmlChar*>(lookup));
    *out = doc;
    return 0;
}

/// The log of the call that runs ctxt (borrowed), or nullptr when krux's call does not run it.
PyObject* callLogOf(xsltTransformContext* ctxt) noexcept;

// Stores the failure of a load that nothing could answer, with the reason libxml2 gave (GIL held). A
// relative reference of a stylesheet without a URL of its own was resolved against the stand-in URL, which
// names no resource: that is the reason, whatever libxml2 made of the stand-in.
// The exception carries log's entries (the running call's), else the thread's.
void storeUnresolved(KruxXSLTResolverContext* context, const xmlChar* uri, xsltLoadType type,
                     const LoadFailureReason& reason, PyObject* log) noexcept {
    KruxExceptionContext* store = &context->base.base;
    Ref<> text = steal(decodeFilenameWithLength(uri, static_cast<Py_ssize_t>(xmlStrlen(uri))));
    Ref<> message;
    if (text && xmlStrncmp(uri, reinterpret_cast<const xmlChar*>(kStringXsltPrefix), kStringXsltPrefixLength) == 0) {
        message = steal(PyUnicode_FromFormat(msg::kNoBaseUrl, text.get()));
    } else if (text) {
        Ref<> bare = steal(PyUnicode_FromFormat(msg::kCannotResolve, text.get()));
        if (bare) message = steal(reason.appendTo(bare.get()));
    }
    PyObject* excClass = type == XSLT_LOAD_DOCUMENT ? errorsState.xsltApplyError : errorsState.xsltParseError;
    Ref<> exc = message ? steal(PyObject_CallFunctionObjArgs(excClass, message.get(), log ? log : Py_None, nullptr))
                        : Ref<>();
    if (exc && store->ops->storeException(store, exc.get()) == 0) return;
    store->ops->storeRaised(store);  // the failure to build it is what the caller learns
    PyErr_Clear();
}

// ---- what the loader hands to libxslt ------------------------------------------------------------------
//
// libxslt asks its loader for a document in a dictionary of its choosing, `dict`: the compiling stylesheet's for an
// xsl:import or xsl:include, the transformation's for document(). It trusts every interned string of what it gets
// to be that dictionary's: a stylesheet whose document is in `dict` is "internalized", and its transformations put
// the stylesheet's texts and names into their results as strings the results' dictionary (a sub-dictionary of the
// stylesheet's) owns, which libxml2 then never frees. A document in any other dictionary (the calling thread's,
// where a resolver's answer was parsed) would leave strings in results that their free hands to free() as heap
// strings. So every document the loader hands over for a stylesheet of krux's (a resolver's answer in any form, the
// stylesheet read by document(''), a noted load handed out again to a copy, libxslt's own loader's) goes through
// handOverInDictionary last: it is in `dict` already (libxslt's own loader parses into it, a copy's replayed loads
// are copied into it) or it is copied into `dict`, names interned there and texts in strings of their own, and the
// parsed one freed. (Loads for no stylesheet of krux's go to libxslt's own loader, as they are.)
// A `dict` of none gets a copy in no dictionary. The stream answers of the entity loader need no such rule: the
// parser context that asked reads them into its own dictionary (arbo/parse/docloader.cpp).
//
// Writing `dict` with the GIL held is sound: a stylesheet's dictionary is written only while it compiles (this
// compilation, the GIL held throughout), and the transformation's is that call's own, shared with nothing but the
// result documents it makes, which another thread may hold once they are out: it is waited for as every GIL-held
// writer waits.

// Makes *doc (a loaded document, taken over) one whose strings are owned by dict or by none (GIL held). -1 with
// MemoryError (*doc freed, NULL).
int handOverInDictionary(xmlDoc** doc, xmlDict* dict) noexcept {
    if (!*doc || (*doc)->dict == dict) return 0;
    awaitDictIdle(dict);
    xmlDoc* copy = copyLoadedDocument(*doc, dict);
    freeXmlDoc(*doc);
    *doc = copy;
    if (copy) return 0;
    raiseNoMemory();
    return -1;
}

// libxslt's loader for stylesheet imports and includes and for document(): the Python resolvers of the
// stylesheet's parser first, then libxslt's own loader. Runs with or without the GIL. The loads of a first
// compilation are noted as they come; those of a copy's compilation are the noted ones, handed out again.
// Whatever it gives libxslt is in dict (handOverInDictionary).
xmlDoc* xsltDocumentLoader(const xmlChar* uri, xmlDict* dict, int options, void* ctxt, xsltLoadType type) noexcept {
    void* found = nullptr;
    if (type == XSLT_LOAD_STYLESHEET && ctxt) {
        auto* style = static_cast<xsltStylesheet*>(ctxt);
        found = style->doc ? style->doc->_private : nullptr;
    } else if (type == XSLT_LOAD_DOCUMENT && ctxt) {
        found = static_cast<xsltTransformContext*>(ctxt)->_private;
    }
    if (!found || !uri) return gSavedDocLoader(uri, dict, options, ctxt, type);
    Ref<> context;
    CompileLoads* loads = nullptr;  // (compilations hold the GIL throughout: it stays valid)
    xmlDoc* doc = nullptr;
    bool failed = false;
    {
        GilAcquire gil;
        if (gLiveResolverContexts.contains(found)) {
            context = borrow(static_cast<PyObject*>(found));
            KruxXSLTResolverContext* resolver = asResolverContext(context.get());
            if (type == XSLT_LOAD_STYLESHEET) loads = resolver->compileLoads;
            auto* transform = type == XSLT_LOAD_DOCUMENT ? static_cast<xsltTransformContext*>(ctxt) : nullptr;
            int rc = loads && loads->replay ? replayLoad(loads, uri, dict, &doc)
                                            : resolveFromPython(resolver, uri, transform, &doc);
            if (rc < 0) {
                KruxExceptionContext* store = asExceptionContext(context.get());
                store->ops->storeRaised(store);
                failed = true;
            }
        }
    }
    if (!context) return gSavedDocLoader(uri, dict, options, ctxt, type);
    bool noting = loads && !loads->replay;
    if (!failed && !doc && !(loads && loads->replay)) {
        LoadFailureReason reason;
        doc = gSavedDocLoader(uri, dict, options, ctxt, type);
        if (!doc) {
            GilAcquire gil;
            storeUnresolved(asResolverContext(context.get()), uri, type, reason,
                            type == XSLT_LOAD_DOCUMENT ? callLogOf(static_cast<xsltTransformContext*>(ctxt)) : nullptr);
        }
    }
    GilAcquire gil;
    if (handOverInDictionary(&doc, dict) < 0) {
        KruxExceptionContext* store = asExceptionContext(context.get());
        store->ops->storeRaised(store);
        failed = true;
    }
    if (noting && noteLoad(loads, uri, failed ? nullptr : doc) < 0) {
        KruxExceptionContext* store = asExceptionContext(context.get());
        store->ops->storeRaised(store);
        if (doc) freeXmlDoc(doc);
        doc = nullptr;
    }
    // imports and includes of the loaded stylesheet find the same resolvers
    if (doc && type == XSLT_LOAD_STYLESHEET) doc->_private = context.get();
    context.reset();
    return doc;
}

// True when relative references in the running instruction resolve against the stand-in URL of a
// stylesheet built without one.
bool baseIsStandIn(xsltTransformContext* tctxt) noexcept {
    if (!tctxt) return false;
    xmlChar* base = nullptr;
    if (tctxt->inst) base = xmlNodeGetBase(tctxt->inst->doc, tctxt->inst);
    else if (tctxt->style && tctxt->style->doc) base = xmlNodeGetBase(tctxt->style->doc, reinterpret_cast<xmlNode*>(tctxt->style->doc));
    bool standIn = base && std::strncmp(reinterpret_cast<const char*>(base), kStringXsltPrefix, kStringXsltPrefixLength) == 0;
    xmlFree(base);
    return standIn;
}

// document() as libxslt has it, except for an absolute path in a stylesheet without a URL of its own
// (built from a string or a tree): resolved against the stand-in URL, the path would keep that URL's
// "string://__STRING__XSLT__" authority and name nothing. Such a path is taken as it is, by giving libxslt
// a node without any base URL as the base argument.
void documentFunction(xmlXPathParserContext* ctxt, int nargs) noexcept {
    xmlXPathObject* uri = ctxt ? ctxt->value : nullptr;
    if (nargs != 1 || !uri || uri->type != XPATH_STRING || !uri->stringval || uri->stringval[0] != '/' ||
        !baseIsStandIn(xsltXPathGetTransformContext(ctxt))) {
        xsltDocumentFunction(ctxt, nargs);
        return;
    }
    xmlDoc* anchor = xmlNewDoc(nullptr);
    xmlXPathObject* base = anchor ? xmlXPathNewNodeSet(reinterpret_cast<xmlNode*>(anchor)) : nullptr;
    if (!base || compat::xpathValuePush(ctxt, base) < 0) {
        if (anchor) freeXmlDoc(anchor);
        xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
        return;
    }
    xsltDocumentFunction(ctxt, 2);  // drops the base argument; what it returns holds no node of anchor
    freeXmlDoc(anchor);
}

}  // namespace

// =====================================================================================================
// XSLTAccessControl
// =====================================================================================================

namespace {

struct KruxXSLTAccessControl;
struct XSLTAccessControlOps {
    void (*applyOption)(KruxXSLTAccessControl* self, int option, int allow);                 // 0
    int (*applyToTransform)(KruxXSLTAccessControl* self, xsltTransformContext* ctxt);        // 1
    PyObject* (*optionValue)(KruxXSLTAccessControl* self, int option);                      // 2: True, False or None
};

struct KruxXSLTAccessControl {
    PyObject_HEAD
    const XSLTAccessControlOps* ops;
    xsltSecurityPrefs* prefs;  /// owned
};

// The options in the order used by the keywords, the options mapping and the initialiser.
constexpr struct {
    const char* name;
    xsltSecurityOption option;
} kAccessOptions[] = {
    {"read_file", XSLT_SECPREF_READ_FILE},         {"write_file", XSLT_SECPREF_WRITE_FILE},
    {"create_dir", XSLT_SECPREF_CREATE_DIRECTORY}, {"read_network", XSLT_SECPREF_READ_NETWORK},
    {"write_network", XSLT_SECPREF_WRITE_NETWORK},
};

KruxXSLTAccessControl* asAccess(PyObject* op) noexcept { return reinterpret_cast<KruxXSLTAccessControl*>(op); }

void accessApplyOption(KruxXSLTAccessControl* self, int option, int allow) noexcept {
    xsltSetSecurityPrefs(self->prefs, static_cast<xsltSecurityOption>(option),
                         allow ? xsltSecurityAllow : xsltSecurityForbid);
}

int accessApplyToTransform(KruxXSLTAccessControl* self, xsltTransformContext* ctxt) noexcept {
    return xsltSetCtxtSecurityPrefs(self->prefs, ctxt);
}

PyObject* accessOptionValue(KruxXSLTAccessControl* self, int option) noexcept {
    xsltSecurityCheck check = xsltGetSecurityPrefs(self->prefs, static_cast<xsltSecurityOption>(option));
    if (check == xsltSecurityAllow) Py_RETURN_TRUE;
    if (check == xsltSecurityForbid) Py_RETURN_FALSE;
    Py_RETURN_NONE;
}

const XSLTAccessControlOps kAccessOps = {accessApplyOption, accessApplyToTransform, accessOptionValue};

PyObject* accessNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    xsltSecurityPrefs* prefs = xsltNewSecurityPrefs();
    if (!prefs) return raiseNoMemory();
    auto* self = asAccess(type->tp_alloc(type, 0));
    if (!self) {
        xsltFreeSecurityPrefs(prefs);
        return nullptr;
    }
    self->ops = &kAccessOps;
    self->prefs = prefs;
    return reinterpret_cast<PyObject*>(self);
}

int accessInit(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    static const char* const keywords[] = {"read_file", "write_file", "create_dir", "read_network", "write_network"};
    PyObject* values[5] = {Py_True, Py_True, Py_True, Py_True, Py_True};
    if (parseTupleArguments(signature("XSLTAccessControl", keywords, 0, 0), args, kwds, values) < 0) return -1;
    int allow[5];
    for (int i = 0; i < 5; ++i)
        if ((allow[i] = PyObject_IsTrue(values[i])) < 0) return -1;
    KruxXSLTAccessControl* self = asAccess(op);
    for (int i = 0; i < 5; ++i) self->ops->applyOption(self, kAccessOptions[i].option, allow[i]);
    return 0;
}

void accessDealloc(PyObject* op) noexcept {
    KruxXSLTAccessControl* self = asAccess(op);
    if (self->prefs) xsltFreeSecurityPrefs(self->prefs);
    self->prefs = nullptr;
    Py_TYPE(op)->tp_free(op);
}

PyObject* accessGetOptions(PyObject* op, void*) noexcept {
    KruxXSLTAccessControl* self = asAccess(op);
    Ref<> options = steal(PyDict_New());
    if (!options) return nullptr;
    for (const auto& entry : kAccessOptions) {
        Ref<> value = steal(self->ops->optionValue(self, entry.option));
        if (!value || PyDict_SetItemString(options.get(), entry.name, value.get()) < 0) return nullptr;
    }
    return options.release();
}

PyObject* accessRepr(PyObject* op) noexcept {
    Ref<> options = steal(PyObject_GetAttrString(op, "options"));
    if (!options) return nullptr;
    Ref<> items = steal(PyMapping_Items(options.get()));
    if (!items || PyList_Sort(items.get()) < 0) return nullptr;
    Ref<> parts = steal(PyList_New(0));
    Ref<> format = parts ? steal(PyUnicode_FromString("%s=%r")) : Ref<>();
    if (!format) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        Ref<> part = steal(PyUnicode_Format(format.get(), item));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    Ref<> separator = steal(PyUnicode_FromString(", "));
    Ref<> joined = separator ? steal(PyUnicode_Join(separator.get(), parts.get())) : Ref<>();
    if (!joined) return nullptr;
    const char* name = Py_TYPE(op)->tp_name;
    const char* dot = std::strrchr(name, '.');
    return PyUnicode_FromFormat("%s(%U)", dot ? dot + 1 : name, joined.get());
}

PyGetSetDef kAccessGetset[] = {
    {"options", accessGetOptions, nullptr, "The access control configuration as a map of options.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// =====================================================================================================
// _XSLTQuotedStringParam
// =====================================================================================================

namespace {

struct KruxXSLTQuotedStringParam {
    PyObject_HEAD
    PyObject* valueUtf8;  /// strong: the text as UTF-8 bytes
};

PyObject* quotedNew(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    static const char* const keywords[] = {"strval"};
    PyObject* strval = nullptr;
    if (parseTupleArguments(signature("_XSLTQuotedStringParam", keywords, 1, 1), args, kwds, &strval) < 0)
        return nullptr;
    Ref<> value = steal(utf8(strval));
    if (!value) return nullptr;
    auto* self = reinterpret_cast<KruxXSLTQuotedStringParam*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->valueUtf8 = value.release();
    return reinterpret_cast<PyObject*>(self);
}

void quotedDealloc(PyObject* op) noexcept {
    Py_CLEAR(reinterpret_cast<KruxXSLTQuotedStringParam*>(op)->valueUtf8);
    Py_TYPE(op)->tp_free(op);
}

}  // namespace

// =====================================================================================================
// _XSLTContext
// =====================================================================================================

namespace {

XSLTContextOps gXsltContextOps = {};  // filled when the class is readied

KruxXSLTContext* asXsltContext(PyObject* op) noexcept { return reinterpret_cast<KruxXSLTContext*>(op); }

PyObject* xsltContextNew(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    Ref<> made = steal(baseContextNew(type, args, kwds));
    if (!made) return nullptr;
    KruxXSLTContext* self = asXsltContext(made.get());
    self->base.ops = &gXsltContextOps.base;
    self->transformContext = nullptr;
    self->runningExtensionProxy = newRef(Py_None);
    self->elementExtensions = newRef(xsltState.emptyExtensionMap ? xsltState.emptyExtensionMap : Py_None);
    return made.release();
}

int xsltContextInit(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    static const char* const keywords[] = {"namespaces", "extensions", "error_log", "enable_regexp",
                                           "build_smart_strings"};
    PyObject* v[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    if (parseTupleArguments(signature("__init__", keywords, 5, 5), args, kwds, v) < 0) return -1;
    PyObject *namespaces = v[0], *extensions = v[1], *errorLog = v[2], *enableRegexp = v[3], *buildSmartStrings = v[4];
    KruxXSLTContext* self = asXsltContext(op);
    Ref<> functions = borrow(extensions);
    int truth = extensions == Py_None ? 0 : PyObject_IsTrue(extensions);
    if (truth < 0) return -1;
    if (truth) {
        Ref<> items = PyDict_Check(extensions) ? steal(PyDict_Items(extensions))
                                               : steal(PyObject_CallMethod(extensions, "items", nullptr));
        if (!items) return -1;
        Ref<> list = steal(PySequence_List(items.get()));
        if (!list) return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
            Ref<> item = borrow(PyList_GET_ITEM(list.get(), i));
            Ref<> key = steal(PySequence_GetItem(item.get(), 0));
            Ref<> value = key ? steal(PySequence_GetItem(item.get(), 1)) : Ref<>();
            if (!value) return -1;
            Ref<> ns = steal(PySequence_GetItem(key.get(), 0));
            if (!ns) return -1;
            if (ns.get() == Py_None) return raiseKruxError(errorsState.xsltExtensionError, msg::kEmptyNamespace);
            if (!PyObject_TypeCheck(value.get(), &KruxXSLTExtensionType)) continue;
            if (self->elementExtensions == xsltState.emptyExtensionMap || self->elementExtensions == Py_None) {
                PyObject* own = PyDict_New();
                if (!own) return -1;
                Py_SETREF(self->elementExtensions, own);
                // the caller's mapping stays as it was: the element entries leave a copy
                functions = steal(PyObject_CallMethod(extensions, "copy", nullptr));
                if (!functions) return -1;
            }
            Ref<> name = steal(PySequence_GetItem(key.get(), 1));
            Ref<> nsUtf = name ? steal(utf8(ns.get())) : Ref<>();
            Ref<> nameUtf = nsUtf ? steal(utf8(name.get())) : Ref<>();
            Ref<> utfKey = nameUtf ? steal(PyTuple_Pack(2, nsUtf.get(), nameUtf.get())) : Ref<>();
            if (!utfKey || PyDict_SetItem(self->elementExtensions, utfKey.get(), value.get()) < 0) return -1;
            if (PyObject_DelItem(functions.get(), key.get()) < 0) return -1;
        }
    }
    return baseContextInit(&self->base, namespaces, functions.get(), errorLog, enableRegexp, buildSmartStrings);
}

int xsltContextTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    if (int rc = baseContextTraverse(op, visit, arg)) return rc;
    Py_VISIT(asXsltContext(op)->runningExtensionProxy);
    Py_VISIT(asXsltContext(op)->elementExtensions);
    return 0;
}

int xsltContextClear(PyObject* op) noexcept {
    baseContextClear(op);
    Py_CLEAR(asXsltContext(op)->runningExtensionProxy);
    Py_CLEAR(asXsltContext(op)->elementExtensions);
    return 0;
}

void xsltContextDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    Py_CLEAR(asXsltContext(op)->runningExtensionProxy);
    Py_CLEAR(asXsltContext(op)->elementExtensions);
    baseContextDealloc(op);
}

PyObject* xsltContextCopy(KruxBaseContext* base) noexcept {
    Ref<> copy = steal(baseContextOps.copy(base));
    if (!copy) return nullptr;
    if (!PyObject_TypeCheck(copy.get(), &KruxXSLTContextType)) {
        raiseCannotConvert(copy.get(), KruxXSLTContextType.tp_name);
        return nullptr;
    }
    auto* self = reinterpret_cast<KruxXSLTContext*>(base);
    Py_SETREF(asXsltContext(copy.get())->elementExtensions, newRef(self->elementExtensions));
    return copy.release();
}

// The libxslt callback of the transform's Python extension functions: xpathFunctionCall, with the transform's
// holds paused meanwhile (TransformPause).
void transformFunctionCall(xmlXPathParserContext* ctxt, int nargs) noexcept {
    xsltTransformContext* transform = ctxt ? xsltXPathGetTransformContext(ctxt) : nullptr;
    if (!transform) return xpathFunctionCall(ctxt, nargs);
    GilAcquire gil;  // the transformation runs without the GIL
    LendsPaused lends;  // before the pause: the function sees the tree outside any lend
    TransformPause paused(transform, transformCode::kFunction);
    xpathFunctionCall(ctxt, nargs);
}

int transformFunctionRegister(void* ctxt, PyObject* name, PyObject* ns) noexcept {
    // a stylesheet cannot reach a function without namespace
    if (ns == Py_None || !PyBytes_Check(ns) || !PyBytes_Check(name)) return 0;
    return xsltRegisterExtFunction(static_cast<xsltTransformContext*>(ctxt),
                                   reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name)),
                                   reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(ns)), transformFunctionCall);
}

PyObject* xsltContextRegister(KruxXSLTContext* self, xsltTransformContext* ctxt, KruxDocument* doc) noexcept {
    self->transformContext = ctxt;
    const BaseContextOps* ops = &xsltContextOps(self)->base;
    ops->attachXPathContext(&self->base, ctxt->xpathCtxt);
    Ref<> done = steal(ops->registerContext(&self->base, doc));
    if (!done) return nullptr;
    done = steal(ops->registerLocalFunctions(&self->base, ctxt, transformFunctionRegister));
    if (!done) return nullptr;
    done = steal(ops->registerGlobalFunctions(&self->base, ctxt, transformFunctionRegister));
    if (!done) return nullptr;
    PyObject* elements = self->elementExtensions;
    if (elements && PyDict_Check(elements)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(elements, &pos, &key, &value)) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) continue;
            PyObject* ns = PyTuple_GET_ITEM(key, 0);
            PyObject* name = PyTuple_GET_ITEM(key, 1);
            if (!PyBytes_Check(ns) || !PyBytes_Check(name)) continue;
            xsltRegisterExtElement(ctxt, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name)),
                                   reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(ns)), callExtensionElement);
        }
    }
    Py_RETURN_NONE;
}

// libxslt frees the documents document() loaded with the transform context; they are in the transformation's
// dictionary (handOverInDictionary), which the result documents share and another thread may hold through one of
// them: their free waits as every free through a dictionary does (core/dicthold.h).
// A wait lets other threads run, who may hold another of them by then: all are looked at again.
void awaitLoadsIdle(xsltTransformContext* ctxt) noexcept {
    for (bool waited = true; waited;) {
        waited = false;
        for (xsltDocument* loaded = ctxt->docList; loaded; loaded = loaded->next)
            if (loaded->doc && !loaded->main) waited |= awaitDictIdle(loaded->doc->dict);
    }
}

PyObject* xsltContextFree(KruxXSLTContext* self) noexcept {
    const BaseContextOps* ops = &xsltContextOps(self)->base;
    Ref<> cleaned = steal(ops->cleanupContext(&self->base));
    Ref<> detached = steal(ops->detachXPathContext(&self->base));
    if (self->transformContext) {
        awaitLoadsIdle(self->transformContext);
        xsltFreeTransformContext(self->transformContext);
        self->transformContext = nullptr;
    }
    Ref<> released = steal(ops->releaseTempRefs(&self->base));
    if (!cleaned || !detached || !released) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyTypeObject KruxXSLTContextType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._XSLTContext",
    .tp_basicsize = sizeof(KruxXSLTContext),
    .tp_dealloc = xsltContextDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = xsltContextTraverse,
    .tp_clear = xsltContextClear,
    .tp_base = &KruxBaseContextType,
    .tp_init = xsltContextInit,
    .tp_new = xsltContextNew,
};

// =====================================================================================================
// XSLT
// =====================================================================================================

const xmlChar* stylesheetOutputEncoding(xsltStylesheet* style) noexcept {
    const xmlChar* encoding;
    XSLT_GET_IMPORT_PTR(encoding, style, encoding)
    return encoding;
}

const xmlChar* stylesheetOutputMethod(xsltStylesheet* style) noexcept {
    const xmlChar* method;
    XSLT_GET_IMPORT_PTR(method, style, method)
    return method;
}

namespace {

KruxXSLT* asXslt(PyObject* op) noexcept { return reinterpret_cast<KruxXSLT*>(op); }

// ---- a call's stylesheet ----------------------------------------------------------------------------------

xsltStylesheet* compileStylesheet(xmlDoc* doc, KruxXSLTResolverContext* loader, PyObject* log,
                                  bool releaseGil) noexcept;

// Compiles doc (taken over) with loader into pool (GIL held): the first compilation, noting what it loads, or
// with replay a copy for this thread's call, handed those loads again, with the GIL released meanwhile (it runs
// no user code) and in use by the call as it enters the pool. The stylesheet's index in pool, or -1 with an
// exception.
Py_ssize_t compileIntoPool(StylesheetPool* pool, xmlDoc* doc, KruxXSLTResolverContext* loader, PyObject* log,
                           bool replay) noexcept {
    CompileLoads loads = {pool, replay, 0};
    loader->compileLoads = &loads;
    xsltStylesheet* style = compileStylesheet(doc, loader, log, replay);
    loader->compileLoads = nullptr;
    return style ? addToPool(pool, style, replay) : -1;
}

// A copy of the pool's first stylesheet, compiled for a call of this thread and in use by it: its index in pool,
// or -1 with an exception. Other threads run meanwhile; the caller keeps the pool alive.
Py_ssize_t compileCopy(StylesheetPool* pool) noexcept {
    auto* source = static_cast<xmlDoc*>(ownedObject(pool->sourceOwner));
    if (!source) {  // (every pool of a compiled object has its source)
        PyErr_SetString(PyExc_AssertionError, msg::kNotInitialised);
        return -1;
    }
    Ref<> loader = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxXSLTResolverContextType)));
    // the copy's messages are its first compilation's again: they stay out of the object's log
    Ref<> log = loader ? steal(newErrorLog()) : Ref<>();
    if (!log) return -1;
    xmlDoc* doc = copyStylesheetDocument(source, true);
    if (!doc) return -1;
    return compileIntoPool(pool, doc, asResolverContext(loader.get()), log.get(), true);
}

// A call's use of one of its object's compiled stylesheets (see StylesheetPool), given back when it ends. GIL
// held throughout.
class StylesheetUse {
public:
    StylesheetUse() noexcept = default;
    StylesheetUse(const StylesheetUse&) = delete;
    StylesheetUse& operator=(const StylesheetUse&) = delete;
    ~StylesheetUse() { giveBack(); }

    /// Takes the stylesheet this thread's call in progress runs, else one no call runs (the one this thread ran
    /// last, when free: its memory is likelier in this CPU's caches), else a copy compiled now; -1 with an
    /// exception (the copy could not be compiled).
    int take(PyObject* pool) noexcept {
        StylesheetPool* stylesheets = poolOf(pool);
        uint64_t thread = thisWaitThread().serial;
        // (a thread's serial is never another's: one that ran a stylesheet once and has ended matches no one)
        for (size_t i = 0; i < stylesheets->stylesheets.size(); ++i)
            if (stylesheets->stylesheets[i].thread == thread) return use(pool, i);
        for (size_t i = 0; i < stylesheets->stylesheets.size(); ++i)
            if (stylesheets->stylesheets[i].runs == 0) return use(pool, i);
        Ref<> keep = borrow(pool);
        Py_ssize_t index = compileCopy(stylesheets);  // (in use by this call from the moment it is in the pool)
        if (index < 0) return -1;
        pool_ = std::move(keep);
        index_ = static_cast<size_t>(index);
        return 0;
    }
    /// Takes style, the stylesheet a transform context was made for: -1 with XSLTApplyError when it is none of
    /// pool's or another thread's call runs it.
    int takeExactly(PyObject* pool, xsltStylesheet* style) noexcept {
        StylesheetPool* stylesheets = poolOf(pool);
        for (size_t i = 0; i < stylesheets->stylesheets.size(); ++i) {
            const PooledStylesheet& kept = stylesheets->stylesheets[i];
            if (kept.style != style) continue;
            if (kept.runs > 0 && kept.thread != thisWaitThread().serial)
                return raiseKruxError(errorsState.xsltApplyError, msg::kRunningElsewhere);
            return use(pool, i);
        }
        return raiseKruxError(errorsState.xsltApplyError, msg::kForeignContext);
    }
    xsltStylesheet* style() const noexcept { return entry().style; }
    PyObject* owner() const noexcept { return entry().owner; }
    /// The pool of the stylesheet taken, kept alive by the use.
    StylesheetPool* pool() const noexcept { return poolOf(pool_.get()); }

private:
    PooledStylesheet& entry() const noexcept { return poolOf(pool_.get())->stylesheets[index_]; }
    int use(PyObject* pool, size_t index) noexcept {
        PooledStylesheet& kept = poolOf(pool)->stylesheets[index];
        if (kept.runs++ == 0) {
            kept.thread = thisWaitThread().serial;
            ++gStylesheetsRunning;
        }
        pool_ = borrow(pool);
        index_ = index;
        return 0;
    }
    void giveBack() noexcept {
        if (!pool_) return;
        if (--entry().runs == 0) --gStylesheetsRunning;
        pool_.reset();
    }

    Ref<> pool_;        // strong: the pool capsule, while one of its stylesheets is taken
    size_t index_ = 0;  // the stylesheet taken
};

// The profile of one call. libxslt counts each template's calls and time in the compiled stylesheet, for every
// profiled call that runs it (calls of one thread, among them calls from another call's extension functions): a
// profiled call starts its stylesheet's templates from nothing and puts back what they held as it ends, so its
// profile counts its own calls alone. libxslt's clock calibrates itself in its first use, writing process-wide
// statics that every profiled call reads: that first use is made here, with the GIL held, before any profiled
// call runs.
class TemplateCounts {
public:
    TemplateCounts() noexcept = default;
    TemplateCounts(const TemplateCounts&) = delete;
    TemplateCounts& operator=(const TemplateCounts&) = delete;
    ~TemplateCounts() {
        if (style_) restore();
    }

    /// Before a profiled call of style (this thread's): -1 with MemoryError.
    [[gnu::noinline]] int start(xsltStylesheet* style) noexcept {
        if (!gProfileClockCalibrated) {
            (void)xsltTimestamp();
            gProfileClockCalibrated = true;
        }
        for (xsltStylesheet* st = style; st; st = xsltNextImport(st))
            for (xsltTemplate* templ = st->templates; templ; templ = templ->next) {
                if (!templ->nbCalls && !templ->time) continue;  // (counts left only inside a profiled call)
                if (!saved_.push({templ, templ->nbCalls, templ->time})) {
                    raiseNoMemory();
                    return -1;
                }
            }
        for (const Saved& saved : saved_) {
            saved.templ->nbCalls = 0;
            saved.templ->time = 0;
        }
        style_ = style;
        return 0;
    }

private:
    struct Saved {
        xsltTemplate* templ;  // owned by the stylesheet
        int calls;            // its count of calls before
        unsigned long time;   // its time before
    };
    // (out of line, as start: the call's walks over the source stay as they are compiled without them)
    [[gnu::noinline]] void restore() noexcept {
        for (xsltStylesheet* st = style_; st; st = xsltNextImport(st))
            for (xsltTemplate* templ = st->templates; templ; templ = templ->next) {
                templ->nbCalls = 0;
                templ->time = 0;
            }
        for (const Saved& saved : saved_) {
            saved.templ->nbCalls = saved.calls;
            saved.templ->time = saved.time;
        }
    }

    xsltStylesheet* style_ = nullptr;  // the stylesheet started (kept by the call's use), until it ends
    GrowableArray<Saved> saved_;       // the templates that counted before the call
};

// A copy of a whole input document (its DTD, its top-level nodes and the root's subtree) in a new document with
// the calling thread's dictionary; nullptr with an exception. The GIL is released while nodes are copied when
// releaseGil (the source is guarded and no wrapper borrows from it).
xmlDoc* copyInputDocument(xmlDoc* doc, bool releaseGil) noexcept {
    // made in pieces, without the GIL: other code's register callback hears of it once whole, with the GIL
    MadeNodesReportedLater reported;
    xmlDoc* copy = emptyDocLike(doc);
    if (!copy) return nullptr;
    bool done;
    if (releaseGil) {
        GilRelease nogil{copy->dict};  // this thread's: a push parse of its fed elsewhere may add to it
        if (nogil.failed()) {
            freeXmlDoc(copy);
            return nullptr;
        }
        done = copyDocumentChildren(doc, copy);
    } else {
        done = copyDocumentChildren(doc, copy);
    }
    if (!done) {
        freeXmlDoc(copy);
        raiseNoMemory();
        return nullptr;
    }
    reported.report(reinterpret_cast<xmlNode*>(copy));
    return copy;
}

// True when the stylesheet or one of its imports strips white space from the source tree.
bool stripsSourceSpaces(xsltStylesheet* style) noexcept {
    for (xsltStylesheet* st = style; st; st = xsltNextImport(st))
        if (st->stripSpaces || st->stripAll == 1) return true;
    return false;
}

// What libxslt reports about one transformation: the call's messages, in a log of the call's own (which the
// exception of its failure carries), the last message kept. The object's log receives them too, as the call ends:
// calls in other threads go on writing it meanwhile, so only a call that starts while none runs empties it.
class TransformErrors {
public:
    TransformErrors() noexcept = default;
    TransformErrors(const TransformErrors&) = delete;
    TransformErrors& operator=(const TransformErrors&) = delete;
    ~TransformErrors() {
        std::free(lastMessage);
        if (pool_) close();
    }

    /// Before the run: the call's log (empty), with the object's log shared emptied when no other call of pool
    /// (which the caller keeps alive) runs. -1 with an exception.
    int open(StylesheetPool* pool, PyObject* shared) noexcept {
        if (pool->loggingCalls == 0 && clearErrorLog(shared) < 0) return -1;
        log = std::exchange(pool->spareLog, nullptr);
        if (!log && !(log = newErrorLog())) return -1;
        pool_ = pool;
        shared_ = shared;
        ++pool->loggingCalls;
        return 0;
    }
    /// After the run (the call's log disconnected): the call's entries into the object's log. -1 with an exception.
    int handOver() noexcept {
        auto* own = reinterpret_cast<KruxListErrorLog*>(log);
        auto* shared = reinterpret_cast<KruxBaseErrorLog*>(shared_);
        if (!PyList_Check(own->entries)) return 0;
        for (Py_ssize_t i = own->offset; i < PyList_GET_SIZE(own->entries); ++i)
            if (shared->ops->receive(shared, PyList_GET_ITEM(own->entries, i)) < 0) return -1;
        if (own->base.lastError != Py_None) Py_SETREF(shared->lastError, newRef(own->base.lastError));
        return 0;
    }

    PyObject* log = nullptr;      // strong: the call's own _ErrorLog from open() on, connected while libxslt runs
    char* lastMessage = nullptr;  // malloc'd: the text of libxslt's last error report

private:
    // The call is done: the log goes back (out of line: the call's walks over the source stay as they are
    // compiled without it).
    [[gnu::noinline]] void close() noexcept {
        --pool_->loggingCalls;
        // an empty log for the next call, unless one is kept already or another holds this one
        if (pool_->spareLog || Py_REFCNT(log) != 1) {
            Py_DECREF(log);
            return;
        }
        SavedError pending;
        if (clearErrorLog(log) == 0) pool_->spareLog = log;
        else Py_DECREF(log);
    }

    StylesheetPool* pool_ = nullptr;  // borrowed (kept by the call's use of a stylesheet): where log goes back to
    PyObject* shared_ = nullptr;      // borrowed (kept by the call): the object's log
};

// The transform context's error function (libxslt calls it with or without the GIL).
void receiveTransformError(void* data, const char* format, ...) noexcept {
    auto* errors = static_cast<TransformErrors*>(data);
    va_list args;
    va_start(args, format);
    if (format && std::strcmp(format, "%s") == 0) {
        va_list copy;
        va_copy(copy, args);
        const char* text = va_arg(copy, const char*);
        va_end(copy);
        if (text) {
            char* kept = strdup(text);
            if (kept) {
                std::free(errors->lastMessage);
                errors->lastMessage = kept;
            }
        }
    }
    receiveFormattedError(errors->log, XML_FROM_XSLT, format, args);
    va_end(args);
}

PyObject* callLogOf(xsltTransformContext* ctxt) noexcept {
    if (!ctxt || ctxt->error != receiveTransformError || !ctxt->errctx) return nullptr;
    return static_cast<TransformErrors*>(ctxt->errctx)->log;
}

// Runs libxslt with style (one of self's, taken by the caller for its thread from pool: a second __init__ may
// replace self's meanwhile) on input with the call's log connected, which log (self's, kept by the caller)
// receives after; the GIL is released when releaseGil.
xmlDoc* xsltRunTransform(KruxXSLT* self, xsltStylesheet* style, StylesheetPool* pool, PyObject* log, xmlDoc* input,
                         const char** params, KruxXSLTContext* context, xsltTransformContext* ctxt, bool releaseGil,
                         PyObject* parser, TransformErrors* errors) noexcept {
    // this call's failure is told by this call's errors only
    if (errors->open(pool, log) < 0) return nullptr;
    xsltSetTransformErrorFunc(ctxt, errors, receiveTransformError);
    if (self->accessRights != Py_None) {
        auto* access = asAccess(self->accessRights);
        access->ops->applyToTransform(access, ctxt);
    }
    if (connectErrorLog(errors->log) < 0) return nullptr;
    // the evaluation context hands its XPath errors to its log: the call's, while it runs
    Ref<> contextLog = context ? steal(std::exchange(context->base.log, newRef(errors->log))) : Ref<>();
    xmlDoc* result = nullptr;
    CallbacksHeld callbacks;  // libxslt files records as it chooses, and frees what it made, until settled below
    {
        LoaderScope loads;  // no-network rule of the input's parser for the loads libxslt makes itself
        if (loads.enter(parser, false) == 0) {
            if (releaseGil) {
                // xsl:strip-space frees text nodes of the source (then a copy with this thread's dictionary),
                // which asks the dictionary what it owns; else libxslt only reads the source. The result's names
                // go into the transform's own dictionary, made over the stylesheet's, which it only reads
                // (written while the stylesheet compiled alone)
                GilRelease nogil{stripsSourceSpaces(style) ? input->dict : nullptr};
                if (!nogil.failed()) result = xsltApplyStylesheetUser(style, input, params, nullptr, nullptr, ctxt);
            } else {
                result = xsltApplyStylesheetUser(style, input, params, nullptr, nullptr, ctxt);
            }
        }
    }
    if (context) Py_SETREF(context->base.log, contextLog.release());
    Ref<> pending = steal(compat::fetchRaised());
    if (disconnectErrorLog(errors->log) < 0 || errors->handOver() < 0) {
        if (result) freeXmlDoc(result);
        return nullptr;
    }
    if (pending) compat::restoreRaised(pending.release());
    settleIdTable(result);  // libxslt files the IDs it copies and makes as it chooses
    // libxslt copies the input's entity references by name: they read what they read in the input
    CopyFailure failure;
    if (result && bindReferencesCopiedByName(result, input, &failure) < 0 && !PyErr_Occurred()) {
        freeXmlDoc(result);
        raiseCopyFailure(failure);
        return nullptr;
    }
    return result;
}

// The C operation: runs the stylesheet ctxt was made for (self->stylesheet, or another of self's), which no
// other thread may run meanwhile; it does not wait for one that does.
xmlDoc* xsltRunTransformSlot(KruxXSLT* self, xmlDoc* input, const char** params, KruxXSLTContext* context,
                             xsltTransformContext* ctxt) noexcept {
    if (self->stylesheetPool == Py_None) {
        PyErr_SetString(PyExc_AssertionError, msg::kNotInitialised);
        return nullptr;
    }
    StylesheetUse use;
    if (use.takeExactly(self->stylesheetPool, ctxt ? ctxt->style : nullptr) < 0) return nullptr;
    Ref<> log = borrow(self->stylesheetLog);
    TransformErrors errors;
    return xsltRunTransform(self, use.style(), use.pool(), log.get(), input, params, context, ctxt, false, Py_None,
                            &errors);
}

const XSLTOps kXsltOps = {xsltRunTransformSlot};

PyObject* xsltNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = asXslt(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &kXsltOps;
    for (PyObject** field : {&self->templateContext, &self->loaderContext, &self->accessRights, &self->stylesheetLog,
                             &self->stylesheetPool})
        *field = newRef(Py_None);
    self->stylesheet = nullptr;
    return reinterpret_cast<PyObject*>(self);
}

int xsltTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxXSLT* self = asXslt(op);
    Py_VISIT(self->templateContext);
    Py_VISIT(self->loaderContext);
    Py_VISIT(self->accessRights);
    Py_VISIT(self->stylesheetLog);
    return 0;
}

void xsltDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    KruxXSLT* self = asXslt(op);
    self->stylesheet = nullptr;  // freed with its owner, once the calls running and the result trees are gone too
    Py_CLEAR(self->stylesheetPool);
    Py_CLEAR(self->templateContext);
    Py_CLEAR(self->loaderContext);
    Py_CLEAR(self->accessRights);
    Py_CLEAR(self->stylesheetLog);
    Py_TYPE(op)->tp_free(op);
}

// xsltParseStylesheetDoc, with the XPath compilation of the stylesheet bounded: its expressions are compiled in
// the stylesheet's own XPath context, which exists from xsltNewStylesheet on.
xsltStylesheet* parseStylesheet(xmlDoc* doc) noexcept {
    xsltInitGlobals();
    xsltStylesheet* style = xsltNewStylesheet();
    if (!style) return nullptr;
    if (style->xpathCtxt) {
        size_t bytes = std::min(xpathStackBytes(), kStylesheetXPathLevels * kXPathCompileBytesPerLevel);
        boundXPathCompilation(style->xpathCtxt, bytes);
    }
    if (xsltParseStylesheetUser(style, doc) != 0) {  // the document stays the caller's then
        xsltFreeStylesheet(style);
        return nullptr;
    }
    return style;
}

// How deep the predicates of the XPath expressions in doc's attributes nest (the other attributes only make
// this larger).
size_t documentPredicateNesting(xmlDoc* doc) noexcept {
    size_t deepest = 0;
    if (!doc) return deepest;
    walkSubtree<kWalkElementsBelow>(reinterpret_cast<xmlNode*>(doc), [&](xmlNode* node) {
        for (xmlAttr* attr = node->properties; attr; attr = attr->next) {
            xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNode*>(attr));
            if (!value) continue;
            deepest = std::max(deepest, predicateNesting(reinterpret_cast<const char*>(value)));
            xmlFree(value);
        }
    });
    return deepest;
}

// The same over a compiled stylesheet, its includes and its imports; imports nested past a few dozen levels
// count as the deepest nesting compilation allows.
size_t stylesheetPredicateNesting(xsltStylesheet* style, int level) noexcept {
    if (level > 32) return kStylesheetXPathLevels / kXPathLevelsPerNesting;
    size_t deepest = documentPredicateNesting(style->doc);
    for (xsltDocument* included = style->docList; included; included = included->next)
        deepest = std::max(deepest, documentPredicateNesting(included->doc));
    for (xsltStylesheet* imported = style->imports; imported; imported = imported->next)
        deepest = std::max(deepest, stylesheetPredicateNesting(imported, level + 1));
    return deepest;
}

// Takes the resolver context off the documents of a compiled stylesheet: its own and those its imports and
// includes loaded (the loader gives it to them for their own loads). It goes with the compilation; they stay as
// long as the stylesheet.
void forgetResolverContext(xsltStylesheet* style) noexcept {
    for (xsltStylesheet* st = style; st; st = xsltNextImport(st)) {  // (every import, however deep: no recursion)
        if (st->doc) st->doc->_private = nullptr;
        for (xsltDocument* included = st->docList; included; included = included->next)
            if (included->doc) included->doc->_private = nullptr;
    }
}

// compileStylesheet without the watch.
xsltStylesheet* compileStylesheetUnwatched(xmlDoc* doc, KruxXSLTResolverContext* loader, PyObject* log,
                                           bool releaseGil) noexcept {
    if (checkNestingDepth(reinterpret_cast<xmlNode*>(doc), errorsState.xsltParseError, msg::kStylesheetTooDeep) < 0) {
        freeXmlDoc(doc);
        return nullptr;
    }
    doc->_private = loader;
    if (connectErrorLog(log) < 0) {
        freeXmlDoc(doc);
        return nullptr;
    }
    xsltStylesheet* style = nullptr;
    {
        LoaderScope loads;  // the no-network rule of the stylesheet's parser for libxslt's own loads
        if (loads.enter(loader->sourceParser ? loader->sourceParser : Py_None, false) == 0) {
            if (releaseGil) {
                // a copy reads and writes only its own documents and dictionary (the stylesheet's and its loads'
                // names are in doc's) and runs no user code: its loads are handed out again by the loader
                GilRelease nogil{doc->dict};
                if (!nogil.failed()) style = parseStylesheet(doc);
            } else {
                style = parseStylesheet(doc);
            }
        }
    }
    if (style) forgetResolverContext(style);
    Ref<> pending = steal(compat::fetchRaised());
    int disconnected = disconnectErrorLog(log);
    if (style && style->errors == 0 && !pending && disconnected == 0) {
        // kept for the calls, which budget the stack of the predicates by it (the field is the user's)
        style->_private = reinterpret_cast<void*>(static_cast<uintptr_t>(stylesheetPredicateNesting(style, 0)));
        return style;
    }
    // a stylesheet that came back holds the document; otherwise it is still the caller's
    if (style) xsltFreeStylesheet(style);
    else freeXmlDoc(doc);
    if (pending) {
        compat::restoreRaised(pending.release());
        return nullptr;
    }
    if (disconnected < 0) return nullptr;
    KruxExceptionContext* store = &loader->base.base;
    if (store->ops->raiseIfStored(store) < 0) return nullptr;
    PyObject* last = reinterpret_cast<KruxBaseErrorLog*>(log)->lastError;
    if (last && last != Py_None) {
        Ref<> message = steal(PyObject_GetAttrString(last, "message"));
        if (!message) return nullptr;
        int truth = PyObject_IsTrue(message.get());
        if (truth < 0) return nullptr;
        if (truth) {
            raiseWithLog(errorsState.xsltParseError, message.get(), log);
            return nullptr;
        }
    }
    raiseFromLog(errorsState.xsltParseError, msg::kCannotParse, log);
    return nullptr;
}

// Compiles doc (taken over) with the loads going through loader, libxslt running without the GIL when releaseGil
// (a copy's compilation); the stylesheet, or nullptr with the exception of the failure (doc freed then). The log
// receives libxslt's messages. libxslt and libxml2's XPath compiler drop what they could not allocate without a
// word: any failed allocation makes it MemoryError.
xsltStylesheet* compileStylesheet(xmlDoc* doc, KruxXSLTResolverContext* loader, PyObject* log,
                                  bool releaseGil) noexcept {
    MemoryWatch watch;
    xsltStylesheet* style = compileStylesheetUnwatched(doc, loader, log, releaseGil);
    if (!watch.ranOut()) return style;
    if (style) xsltFreeStylesheet(style);  // (with the document it holds)
    watch.checkReplacing();
    return nullptr;
}

// XSLT.__init__ as a C call.
int xsltInitImpl(KruxXSLT* self, PyObject* input, PyObject* extensions, PyObject* regexp, PyObject* access) noexcept {
    Ref<KruxDocument> document = Ref<KruxDocument>::steal(documentOrRaise(input));
    if (!document) return -1;
    Ref<KruxElement> root = Ref<KruxElement>::steal(rootNodeOrRaise(input));
    if (!root) return -1;
    if (access != Py_None && !PyObject_TypeCheck(access, &KruxXSLTAccessControlType))
        return raiseCannotConvert(access, KruxXSLTAccessControlType.tp_name);

    xmlDoc* doc = copyDocRoot(document->xmlDocument, document.get(), root->node, true);
    if (!doc) return -1;
    if (!doc->URL) {
        char url[80];
        std::snprintf(url, sizeof(url), "%s%llu.xslt", kStringXsltPrefix,
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(self)));
        doc->URL = xmlStrdup(reinterpret_cast<const xmlChar*>(url));
        if (!doc->URL) {
            freeXmlDoc(doc);
            raiseNoMemory();
            return -1;
        }
    }
    Ref<> log = steal(newErrorLog());
    Ref<> loader = log ? steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxXSLTResolverContextType)))
                       : Ref<>();
    if (!loader || initXsltResolverContext(asResolverContext(loader.get()), document->parser) < 0) {
        freeXmlDoc(doc);
        return -1;
    }
    xmlDoc* pristine = copyStylesheetDocument(doc, false);
    if (!pristine || setStylesheetDocCopy(asResolverContext(loader.get()), pristine) < 0) {
        freeXmlDoc(doc);
        return -1;
    }
    Ref<> pool = steal(newStylesheetPool(asResolverContext(loader.get())->docCopyOwner));
    if (!pool) {
        freeXmlDoc(doc);
        return -1;
    }
    if (compileIntoPool(poolOf(pool.get()), doc, asResolverContext(loader.get()), log.get(), false) < 0) return -1;
    Ref<> context = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&KruxXSLTContextType), Py_None,
                                                       extensions, log.get(), regexp, Py_True, nullptr));
    if (!context) return -1;
    // a second initialisation replaces everything; calls still running keep what they took
    self->stylesheet = poolOf(pool.get())->stylesheets[0].style;
    Py_SETREF(self->stylesheetPool, pool.release());
    Py_SETREF(self->accessRights, newRef(access));
    Py_SETREF(self->stylesheetLog, log.release());
    Py_SETREF(self->loaderContext, loader.release());
    Py_SETREF(self->templateContext, context.release());
    return 0;
}

int xsltInit(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    static const char* const keywords[] = {"xslt_input", "extensions", "regexp", "access_control"};
    PyObject* v[4] = {nullptr, Py_None, Py_True, Py_None};
    if (parseTupleArguments(signature("XSLT", keywords, 1, 1), args, kwds, v) < 0) return -1;
    PyObject *input = v[0], *extensions = v[1], *regexp = v[2], *access = v[3];
    return xsltInitImpl(asXslt(op), input, extensions, regexp, access);
}

// ---- parameters -------------------------------------------------------------------------------------------

// The parameter array of a call (NULL for no parameters); -1 with an exception (nothing allocated then).
int convertParameters(xsltTransformContext* ctxt, PyObject* params, const char*** out) noexcept {
    *out = nullptr;
    Py_ssize_t n = params ? PyDict_GET_SIZE(params) : 0;
    if (n == 0) return 0;
    if (static_cast<size_t>(n) > (PY_SSIZE_T_MAX / sizeof(char*) - 1) / 2) {
        raiseNoMemory();
        return -1;
    }
    auto** array = static_cast<const char**>(PyMem_Malloc((2 * n + 1) * sizeof(char*)));
    if (!array) {
        raiseNoMemory();
        return -1;
    }
    Py_ssize_t used = 0;
    auto fail = [&]() noexcept {
        PyMem_Free(array);
        return -1;
    };
    Ref<> items = steal(PyDict_Items(params));  // a snapshot: converting a value may run Python code
    if (!items) return fail();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        Ref<> key = steal(utf8(PyTuple_GET_ITEM(item, 0)));
        if (!key) return fail();
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        if (PyObject_TypeCheck(value, &KruxXSLTQuotedStringParamType)) {
            auto* quoted = reinterpret_cast<KruxXSLTQuotedStringParam*>(value);
            xsltQuoteOneUserParam(ctxt, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(key.get())),
                                  reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(quoted->valueUtf8)));
            continue;
        }
        Ref<> bytes;
        if (PyObject_TypeCheck(value, &KruxXPathType)) {
            PyObject* path = reinterpret_cast<KruxXPath*>(value)->pathUtf8;
            bytes = path && PyBytes_Check(path) ? borrow(path) : steal(utf8(Py_None));
        } else {
            bytes = steal(utf8(value));
        }
        if (!bytes) return fail();
        if (PyBytes_GET_SIZE(key.get()) > INT_MAX) {
            PyErr_SetString(PyExc_ValueError, msg::kNameTooLong);
            return fail();
        }
        if (PyBytes_GET_SIZE(bytes.get()) > INT_MAX) {
            PyErr_SetString(PyExc_ValueError, msg::kValueTooLong);
            return fail();
        }
        const xmlChar* name = xmlDictLookup(ctxt->dict, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(key.get())),
                                            static_cast<int>(PyBytes_GET_SIZE(key.get())));
        const xmlChar* text = xmlDictLookup(ctxt->dict, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes.get())),
                                            static_cast<int>(PyBytes_GET_SIZE(bytes.get())));
        if (!name || !text) {
            raiseNoMemory();
            return fail();
        }
        array[used++] = reinterpret_cast<const char*>(name);
        array[used++] = reinterpret_cast<const char*>(text);
    }
    array[used] = nullptr;
    *out = array;
    return 0;
}

// ---- the call -----------------------------------------------------------------------------------------

// What libxslt leaves in the tree it transforms is taken back before the tree is given back, whatever the
// stylesheet did: xsltNewTransformContext numbers the source's elements for XPath's document order (in each
// element's content, which libxml2's XPath trusts from then on, also after the tree changed or another part of
// it was numbered anew), and the clean-up of a source it indexed (keys, generate-id) clears psvi on every node,
// where libxml2 keeps the lines past 65 535 of the text nodes its parser made (generate-id also zeroes their
// line field), and the internal subset is taken out of the document's children for good (only doc->intSubset
// keeps it). So the numbers go, those text nodes get their line fields back, and the subset its place.
class SourceKept {
public:
    SourceKept() noexcept = default;
    SourceKept(const SourceKept&) = delete;
    SourceKept& operator=(const SourceKept&) = delete;
    ~SourceKept() { restore(); }

    struct Line {
        xmlNode* text;  // a text node of the source: libxslt frees none (xsl:strip-space runs on a copy)
        void* psvi;     // its line past 65 535 (or NULL)
    };
    using Lines = GrowableArray<Line>;

    /// Whether source (the document as libxslt sees it) nests deeper than a transform may go, noting in
    /// *lines the text nodes whose line libxslt may change (in the same walk); 1 too deep, 0, -1 with
    /// MemoryError.
    static int checkDepth(xmlDoc* source, Lines* lines) noexcept {
        bool failed = false;
        bool deeper = walkGoesDeeper<kWalkAllBelow>(reinterpret_cast<xmlNode*>(source),
                                                    nestingBudget(kSchemaWalkCost), [&](xmlNode* node) {
            if (node->type == XML_TEXT_NODE && node->line == USHRT_MAX && !failed && !lines->push({node, node->psvi}))
                failed = true;
        });
        if (failed) {
            raiseNoMemory();
            return -1;
        }
        return deeper ? 1 : 0;
    }
    /// Takes over the lines checkDepth noted in source.
    void keep(xmlDoc* source, Lines&& lines) noexcept {
        source_ = source;
        lines_ = std::move(lines);
        noteSubset();
    }
    /// Notes what libxslt may change in source (a copy the depth check did not see); -1 with MemoryError.
    int save(xmlDoc* source) noexcept {
        source_ = source;
        noteSubset();
        bool stopped = walkSubtree<kSourceNodes>(reinterpret_cast<xmlNode*>(source), [&](xmlNode* node) {
            return node->type != XML_TEXT_NODE || node->line != USHRT_MAX || lines_.push({node, node->psvi});
        });
        if (!stopped) return 0;
        raiseNoMemory();
        return -1;
    }
    /// Once libxslt is done with the source (its transformation context freed); a no-op after the first.
    void restore() noexcept {
        if (!source_) return;
        auto* top = reinterpret_cast<xmlNode*>(std::exchange(source_, nullptr));
        // libxslt numbers the elements in document order (a negative content) all at once, from the document's
        // first element on: only when that element carries a number are there numbers to clear
        xmlNode* first = top->children;
        while (first && first->type != XML_ELEMENT_NODE) first = first->next;
        if (first && reinterpret_cast<ptrdiff_t>(first->content) < 0)
            walkSubtree<kWalkElementsBelow>(top, [](xmlNode* e) {
                if (reinterpret_cast<ptrdiff_t>(e->content) < 0) e->content = nullptr;  // (krux's hints are not negative)
            });
        for (const Line& kept : lines_) {
            kept.text->line = USHRT_MAX;
            kept.text->psvi = kept.psvi;
        }
        lines_.clear();
        relinkSubset(reinterpret_cast<xmlDoc*>(top));
    }

    /// While Python code of the transform runs (TransformPause): the internal subset libxslt took out of the
    /// source's children stands among them again; false when it had none there.
    bool putSubsetBack() noexcept {
        if (!source_ || !subsetLinked_ || !subsetStandsApart(source_)) return false;
        relinkSubset(source_);
        return true;
    }
    /// Once that code has returned: out of the children again, as libxslt leaves it (its parent and
    /// doc->intSubset kept), before libxslt goes on.
    void setSubsetApart() noexcept {
        auto* dtd = reinterpret_cast<xmlNode*>(source_->intSubset);
        if (dtd->prev) dtd->prev->next = dtd->next;
        else source_->children = dtd->next;
        if (dtd->next) dtd->next->prev = dtd->prev;
        else source_->last = dtd->prev;
        dtd->prev = dtd->next = nullptr;
    }

private:
    void noteSubset() noexcept {
        auto* dtd = reinterpret_cast<xmlNode*>(source_->intSubset);
        subsetLinked_ = dtd && dtd->parent == reinterpret_cast<xmlNode*>(source_) && !subsetStandsApart(source_);
        subsetBefore_ = subsetLinked_ ? dtd->next : nullptr;
    }
    // By hand: libxml2's linking calls unlink first, which clears doc->intSubset.
    void relinkSubset(xmlDoc* doc) noexcept {
        auto* dtd = reinterpret_cast<xmlNode*>(doc->intSubset);
        if (!subsetLinked_ || !subsetStandsApart(doc)) return;
        dtd->parent = reinterpret_cast<xmlNode*>(doc);
        dtd->next = subsetBefore_;
        dtd->prev = subsetBefore_ ? subsetBefore_->prev : doc->last;
        if (dtd->prev) dtd->prev->next = dtd;
        else doc->children = dtd;
        if (subsetBefore_) subsetBefore_->prev = dtd;
        else doc->last = dtd;
    }

    static constexpr WalkPolicy kSourceNodes{.visitTop = false, .enterElementsOnly = true};
    xmlDoc* source_ = nullptr;   // the document libxslt transforms, until restored
    Lines lines_;                // the text nodes whose line field is saturated
    bool subsetLinked_ = false;  // source_'s internal subset stood among its children
    xmlNode* subsetBefore_ = nullptr;  // the child it stood before (NULL: the last); the tree is read-only meanwhile
};

// A transform libxslt runs on this thread (on its call's stack), innermost first.
struct RunningTransform {
    xsltTransformContext* ctxt;  // borrowed: its transformation context
    SourceKept* kept;            // borrowed: what libxslt changes in its source
    RunningTransform* outer;     // the transform running on this thread before it, or nullptr
};
thread_local constinit RunningTransform* tRunningTransforms = nullptr;
thread_local constinit TransformPause* tTransformPauses = nullptr;  // this thread's innermost TransformPause

// What libxslt changes in the source of the transform running ctxt on this thread, or nullptr.
SourceKept* keptOf(const xsltTransformContext* ctxt) noexcept {
    for (RunningTransform* r = tRunningTransforms; r; r = r->outer)
        if (r->ctxt == ctxt) return r->kept;
    return nullptr;
}

// A transform stopped from a pause that could not take its uses back: libxslt leaves the rest of its work, and
// the call raises the exception set (stored as the failure of the transform's Python code).
void stopTransform(xsltTransformContext* ctxt, bool store) noexcept {
    ctxt->state = XSLT_STATE_STOPPED;
    PyObject* found = ctxt->xpathCtxt ? static_cast<PyObject*>(ctxt->xpathCtxt->userData) : nullptr;
    if (!store) return;
    if (!found || !PyObject_TypeCheck(found, &KruxXSLTContextType)) {
        PyErr_WriteUnraisable(nullptr);
        return;
    }
    PyObject* exceptionStore = asXsltContext(found)->base.exceptionStore;
    if (!PyObject_TypeCheck(exceptionStore, &KruxExceptionContextType)) {
        PyErr_WriteUnraisable(nullptr);
        return;
    }
    KruxExceptionContext* keeper = asExceptionContext(exceptionStore);
    keeper->ops->storeRaised(keeper);
}

}  // namespace

TransformPause::TransformPause(xsltTransformContext* ctxt, const char* operation) noexcept
    : ctxt_(ctxt), operation_(operation), outer_(tTransformPauses) {
    tTransformPauses = this;
    pause();
}

TransformPause::~TransformPause() {
    if (paused_) {
        Ref<> pending = steal(compat::fetchRaised());  // the Python code's failure, which the caller reports
        if (resume() < 0) stopTransform(ctxt_, true);
        if (pending) compat::restoreRaised(pending.release());
    }
    tTransformPauses = outer_;
}

void TransformPause::pause() noexcept {
    if (paused_ || !ctxt_) return;
    paused_ = true;
    SourceKept* kept = keptOf(ctxt_);
    subsetBack_ = kept && kept->putSubsetBack();
    // an extension element may write into the output parent an outer one writes into (with the GIL held, where
    // another thread's GIL-free read would race): that hold stays; a function or a resolver writes into no tree
    PauseChanges changes = operation_ == transformCode::kElement ? PauseChanges::kYes : PauseChanges::kYesNotWriting;
    level_ = thisWaitThreadRecord().depth == 0 ? 0 : pauseGuards(operation_, changes);
}

int TransformPause::resume() noexcept {
    if (!paused_) return 0;
    paused_ = false;
    int rc = level_ ? resumeGuards(std::exchange(level_, 0)) : 0;
    // (after a failed resume nobody changes the tree: the uses stay paused, which refuses changes)
    if (std::exchange(subsetBack_, false)) keptOf(ctxt_)->setSubsetApart();
    if (rc < 0) stopTransform(ctxt_, false);
    return rc;
}

bool TransformPause::innermost() const noexcept { return !level_ || thisWaitThreadRecord().pauses == level_; }

TransformPause* TransformPause::of(const xsltTransformContext* ctxt) noexcept {
    for (TransformPause* p = tTransformPauses; p; p = p->outer_)
        if (p->ctxt_ == ctxt) return p;
    return nullptr;
}

namespace {

// The XSLTApplyError of a failed call, with the call's log: libxslt's last message about the transformation (its
// debugger dump of templates and variables comes after it, through the generic handler), else worded from the
// log's last error. Always nullptr.
PyObject* raiseApplyError(const TransformErrors& errors) noexcept {
    PyObject* log = errors.log;  // (none when the call failed before it ran)
    PyObject* last = log ? reinterpret_cast<KruxBaseErrorLog*>(log)->lastError : nullptr;
    Ref<> message;
    if (errors.lastMessage) {
        size_t length = std::strlen(errors.lastMessage);
        while (length && (errors.lastMessage[length - 1] == '\n' || errors.lastMessage[length - 1] == ' ')) --length;
        message = steal(PyUnicode_DecodeUTF8(errors.lastMessage, static_cast<Py_ssize_t>(length), "replace"));
        if (!message) return nullptr;
    } else if (last && last != Py_None) {
        Ref<> text = steal(PyObject_GetAttrString(last, "message"));
        Ref<> line = text ? steal(PyObject_GetAttrString(last, "line")) : Ref<>();
        if (!line) return nullptr;
        long number = PyLong_Check(line.get()) ? PyLong_AsLong(line.get()) : 0;
        if (number == -1 && PyErr_Occurred()) return nullptr;
        int truth = PyObject_IsTrue(text.get());
        if (truth < 0) return nullptr;
        if (truth)
            message = steal(withPosition(text.get(), number, 0));
        else if (number > 0)
            message = steal(PyUnicode_FromFormat("%s, line %ld", msg::kApplyFailed, number));
    }
    if (!message) message = steal(PyUnicode_FromString(msg::kApplyFailed));
    if (message) raiseWithLog(errorsState.xsltApplyError, message.get(), log);
    return nullptr;
}

// Presents the input to libxslt: target's tree, held exclusively (libxslt marks the source nodes it indexes:
// keys, IDs, generate-id, document order, and clears the marks when done, so two calls on one document must not
// overlap; a subelement is lent to its document under that hold with the GIL kept). While another thread's
// transform of the same document is paused in its Python code, the tree carries that transform's marks, which
// this call's libxslt would write again and clear under it: this call transforms a copy of its input instead,
// made under a read (*copy, a new document with the input document's parser; target not presented). 0, or -1
// with an exception.
int presentInput(ValidationTarget& target, Ref<KruxDocument>* copy) noexcept {
    // (this thread's own nested call is told the document is lent to the running operation, as before)
    auto pausedElsewhere = [&]() noexcept {
        return usePaused(target.document()) && pausedUseOf(target.document(), &thisWaitThreadRecord());
    };
    if (!pausedElsewhere()) {
        if (target.present(TargetHold::kTransform) == 0) return 0;
        // a wait for the document ends in this refusal when another thread's use of it pauses meanwhile
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError) || !pausedElsewhere()) return -1;
        PyErr_Clear();
    }
    DocumentRead reading;
    if (reading.enterFor(target.root()) < 0 || assertValidNode(target.root()) < 0) return -1;
    KruxDocument* document = target.document();
    xmlDoc* tree = document->xmlDocument;
    xmlNode* root = target.root()->node;
    xmlDoc* made = xmlDocGetRootElement(tree) == root ? copyInputDocument(tree, true)
                                                      : copyDocRoot(tree, nullptr, root, false);
    if (!made) return -1;
    *copy = Ref<KruxDocument>::steal(documentFactory(made, document->parser ? document->parser : Py_None));
    return *copy ? 0 : -1;
}

// A transform, with use (the caller's, empty) taking the stylesheet it runs.
PyObject* xsltCallImplUnwatched(KruxXSLT* self, StylesheetUse& use, PyObject* input, bool profileRun,
                                PyObject* params) noexcept {
    AllocationWatch setUp;  // what the transform starts from (its context, the source's copy, the parameters)
    // what this call uses stays alive even when the object is initialised anew meanwhile (a copy's compilation
    // lets other threads run: all is read before)
    Ref<> templateContext = borrow(self->templateContext);
    Ref<> loaderContext = borrow(self->loaderContext);
    Ref<> log = borrow(self->stylesheetLog);
    Ref<> keepAccess = borrow(self->accessRights);
    if (use.take(self->stylesheetPool) < 0) return nullptr;
    xsltStylesheet* style = use.style();
    if (!PyObject_TypeCheck(templateContext.get(), &KruxXSLTContextType))
        return raiseCannotConvert(templateContext.get(), KruxXSLTContextType.tp_name), nullptr;

    ValidationTarget target;
    if (target.resolve(input) < 0) return nullptr;
    Ref<KruxDocument> ownCopy;  // what libxslt transforms instead of the input: a copy of it (or none)
    if (presentInput(target, &ownCopy) < 0) return nullptr;
    DocumentRead callbacksRead;  // under an edit guard: callbacks must still not edit
    if (!ownCopy && !target.gilFree() && callbacksRead.enter(target.document()) < 0) return nullptr;
    KruxDocument* document = ownCopy ? ownCopy.get() : target.document();
    xmlDoc* source = ownCopy ? ownCopy->xmlDocument : target.doc();
    SourceKept::Lines lines;  // (of source, noted by the depth check's walk)
    int tooDeep = SourceKept::checkDepth(source, &lines);
    if (tooDeep < 0) return nullptr;
    if (tooDeep) {
        raiseKruxError(errorsState.xsltApplyError, msg::kInputTooDeep);
        return nullptr;
    }
    PyObject* parser = document->parser ? document->parser : Py_None;
    bool releaseGil = ownCopy || target.gilFree();
    // xsl:strip-space takes text nodes out of the source tree: libxslt gets a copy, the caller's tree stays whole
    bool strips = stripsSourceSpaces(style);
    if (strips && !ownCopy) {
        xmlDoc* copy = copyInputDocument(source, releaseGil);
        if (!copy) return nullptr;
        ownCopy = Ref<KruxDocument>::steal(documentFactory(copy, parser));
        if (!ownCopy) return nullptr;
        document = ownCopy.get();
        source = copy;
        target.endLend();  // never lent while the GIL is released
        releaseGil = true;
    }
    DocumentLend copyGuard;  // libxslt strips and marks the copy
    if (ownCopy && copyGuard.enter(ownCopy.get()) < 0) return nullptr;
    SourceKept kept;  // (taken back before the lend ends: declared after target)
    if (strips) {
        if (kept.save(source) < 0) return nullptr;
    } else {
        kept.keep(source, std::move(lines));
    }

    xsltTransformContext* ctxt = xsltNewTransformContext(style, source);
    if (!ctxt) return raiseNoMemory();
    compat::boundXPathObjectCache(ctxt->xpathCtxt);
    if (xmlXPathRegisterFunc(ctxt->xpathCtxt, reinterpret_cast<const xmlChar*>("document"), nullptr) < 0 ||
        xmlXPathRegisterFunc(ctxt->xpathCtxt, reinterpret_cast<const xmlChar*>("document"), documentFunction) < 0 ||
        !useCheckedIdFunction(ctxt->xpathCtxt)) {
        xsltFreeTransformContext(ctxt);
        return raiseNoMemory();
    }
    // libxslt gives the context a dictionary of its own over the stylesheet's: calls in several threads
    // never add to a dictionary another call reads
    int options = isParser(parser) ? reinterpret_cast<KruxBaseParser*>(parser)->parseOptions : 0;
    xsltSetCtxtParseOptions(ctxt, options & ~compat::kUnknownParseOptions);
    TemplateCounts counts;  // (put back as the call ends, its stylesheet still its own)
    if (profileRun) {
        if (counts.start(style) < 0) {
            xsltFreeTransformContext(ctxt);
            return nullptr;
        }
        ctxt->profile = 1;
    }
    size_t left = stackBytesLeft(kUnknownStackBytes);
    size_t xpathBytes = 0;
    if (ctxt->xpathCtxt) {
        // as deep as the stylesheet's predicates nest (set at compilation)
        size_t nesting = static_cast<size_t>(reinterpret_cast<uintptr_t>(style->_private));
        xpathBytes = std::min(xpathStackBytes() / 2, xpathEvaluationBytes(nesting));
        boundXPathEvaluation(ctxt->xpathCtxt, xpathBytes, nesting);
    }
    size_t levels = (left > xpathBytes ? left - xpathBytes : 0) / kStackBytesPerTemplateLevel;
    if (levels < static_cast<size_t>(ctxt->maxTemplateDepth)) ctxt->maxTemplateDepth = static_cast<int>(levels);

    auto* tmpl = reinterpret_cast<KruxXSLTContext*>(templateContext.get());
    Ref<> contextObject = steal(tmpl->base.ops->copy(&tmpl->base));
    if (!contextObject || !PyObject_TypeCheck(contextObject.get(), &KruxXSLTContextType)) {
        if (contextObject) raiseCannotConvert(contextObject.get(), KruxXSLTContextType.tp_name);
        xsltFreeTransformContext(ctxt);
        return nullptr;
    }
    KruxXSLTContext* context = asXsltContext(contextObject.get());
    // from here on freeing the context copy frees the transform context
    Ref<> outcome = steal(xsltContextOps(context)->registerContext(context, ctxt, document));
    Ref<> loads;
    const char** array = nullptr;
    xmlDoc* result = nullptr;
    TransformErrors errors;
    Ref<> profile = none();
    if (outcome) {
        LendsPaused paused;  // the copy reads the stylesheet parser's resolvers: Python code
        loads = steal(gResolverContextOps.copy(asResolverContext(loaderContext.get())));
        if (loads) ctxt->_private = loads.get();
    }
    // libxml2 allocates each XPath evaluation's own context unchecked (xmlXPathCompiledEval dereferences NULL where
    // it could not): memory that ran out already fails the call (its watch) before libxslt starts evaluating
    if (loads && convertParameters(ctxt, params, &array) == 0 && !setUp.ranOut()) {
        RunningTransform running = {ctxt, &kept, tRunningTransforms};  // (its pauses find what libxslt changed)
        tRunningTransforms = &running;
        result = xsltRunTransform(self, style, use.pool(), log.get(), source, array, context, ctxt, releaseGil, parser,
                                  &errors);
        tRunningTransforms = running.outer;
        if (result && ctxt->state != XSLT_STATE_OK) {
            freeXmlDoc(result);
            result = nullptr;
        }
        if (ctxt->profile && !PyErr_Occurred()) {
            xmlDoc* info = xsltGetProfileInformation(ctxt);
            if (info) {
                profile = steal(reinterpret_cast<PyObject*>(documentFactory(info, parser)));
                if (!profile) {
                    freeXmlDoc(result);
                    result = nullptr;
                }
            }
        }
    }
    Ref<> pending = steal(compat::fetchRaised());
    PyMem_Free(array);
    ctxt->_private = nullptr;
    Ref<> freed = steal(xsltContextOps(context)->freeContext(context));
    if (!freed) pending = steal(compat::fetchRaised());
    kept.restore();
    copyGuard.leave();
    callbacksRead.leave();
    target.release();

    if (loads) {
        KruxExceptionContext* store = asExceptionContext(loads.get());
        if (store->ops->hasStoredException(store)) {
            if (result) freeXmlDoc(result);
            store->ops->raiseIfStored(store);
            return nullptr;
        }
    }
    auto* callbacks = asExceptionContext(context->base.exceptionStore);
    if (PyObject_TypeCheck(context->base.exceptionStore, &KruxExceptionContextType) &&
        callbacks->ops->hasStoredException(callbacks)) {
        if (result) freeXmlDoc(result);
        callbacks->ops->raiseIfStored(callbacks);
        return nullptr;
    }
    if (pending) {
        if (result) freeXmlDoc(result);
        compat::restoreRaised(pending.release());
        return nullptr;
    }
    if (!result) return raiseApplyError(errors);
    if (loads) {
        KruxExceptionContext* store = asExceptionContext(loads.get());
        store->ops->clear(store);
    }
    Ref<> resultDoc = steal(reinterpret_cast<PyObject*>(documentFactory(result, parser)));
    if (!resultDoc) return nullptr;
    // the stylesheet this call ran, also when the object was initialised anew meanwhile
    return newXSLTResultTree(reinterpret_cast<KruxDocument*>(resultDoc.get()), self, use.owner(), style,
                             profile.get());
}

// One transform. libxslt drops what it could not copy or make (a node, a text, a parameter) without a word: any
// failed allocation of the call makes it MemoryError, whatever libxslt made of it.
// Kept out of line: folded into xsltCallImpl, the use's clean-up cost the walks over the source inlined here
// instructions per element.
[[gnu::noinline]] PyObject* xsltCallImplWatched(KruxXSLT* self, StylesheetUse& use, PyObject* input,
                                                bool profileRun, PyObject* params) noexcept {
    AllocationWatch watch;
    Ref<> result = steal(xsltCallImplUnwatched(self, use, input, profileRun, params));
    if (!watch.ranOut()) return result.release();
    result.reset();
    watch.checkReplacing();
    return nullptr;
}

PyObject* xsltCallImpl(KruxXSLT* self, PyObject* input, bool profileRun, PyObject* params) noexcept {
    if (!self->stylesheet) {
        PyErr_SetString(PyExc_AssertionError, msg::kNotInitialised);
        return nullptr;
    }
    StylesheetUse use;  // given back once the call is done with it, out here
    return xsltCallImplWatched(self, use, input, profileRun, params);
}

PyObject* xsltCall(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    // (_input, *, profile_run=False, **parameters)
    static const char* const names[] = {"_input", "profile_run"};
    PyObject* v[2] = {nullptr, Py_False};
    Ref<> params;
    if (parseTupleArguments(signature("__call__", names, 1, 1), args, kwds, v, &params) < 0) return nullptr;
    PyObject *input = v[0], *profileRun = v[1];
    Ref<> keepInput = borrow(input);
    Ref<> keepProfile = borrow(profileRun);
    int profiling = PyObject_IsTrue(profileRun);
    if (profiling < 0) return nullptr;
    return xsltCallImpl(asXslt(op), input, profiling != 0, params.get());
}

// ---- methods ----------------------------------------------------------------------------------------------

PyObject* xsltGetErrorLog(PyObject* op, void*) noexcept {
    PyObject* log = asXslt(op)->stylesheetLog;
    if (!log || log == Py_None) {
        PyErr_SetString(PyExc_AssertionError, msg::kNotInitialised);
        return nullptr;
    }
    return copyErrorLog(log);
}

// The copy behind __copy__: a plain XSLT compiled anew from the same stylesheet.
PyObject* copyXslt(KruxXSLT* self) noexcept {
    if (!self->stylesheet) {
        PyErr_SetString(PyExc_AssertionError, msg::kNotInitialised);
        return nullptr;
    }
    Ref<> made = steal(xsltNew(&KruxXSLTType, nullptr, nullptr));
    if (!made) return nullptr;
    KruxXSLT* copy = asXslt(made.get());
    Ref<> log = steal(newErrorLog());
    if (!log) return nullptr;
    auto* tmpl = reinterpret_cast<KruxXSLTContext*>(self->templateContext);
    Ref<> context = steal(tmpl->base.ops->copy(&tmpl->base));
    if (!context) return nullptr;
    if (!PyObject_TypeCheck(context.get(), &KruxXSLTContextType))
        return raiseCannotConvert(context.get(), KruxXSLTContextType.tp_name), nullptr;
    Ref<> keepOriginal = borrow(self->loaderContext);  // (the copies below let other threads run)
    auto* original = asResolverContext(keepOriginal.get());
    Ref<> loader = steal(gResolverContextOps.copy(original));
    if (!loader) return nullptr;
    if (!original->stylesheetDocCopy) return raiseNoMemory();
    xmlDoc* pristine = copyStylesheetDocument(original->stylesheetDocCopy, false);
    if (!pristine || setStylesheetDocCopy(asResolverContext(loader.get()), pristine) < 0) return nullptr;
    // compiled from the stylesheet as it was given, with the same resolvers for its imports
    xmlDoc* doc = copyStylesheetDocument(original->stylesheetDocCopy, true);
    if (!doc) return nullptr;
    Ref<> pool = steal(newStylesheetPool(asResolverContext(loader.get())->docCopyOwner));
    if (!pool) {
        freeXmlDoc(doc);
        return nullptr;
    }
    if (compileIntoPool(poolOf(pool.get()), doc, asResolverContext(loader.get()), log.get(), false) < 0) return nullptr;
    copy->stylesheet = poolOf(pool.get())->stylesheets[0].style;
    Py_SETREF(copy->stylesheetPool, pool.release());
    Py_SETREF(copy->accessRights, newRef(self->accessRights));
    Py_SETREF(copy->stylesheetLog, log.release());
    Py_SETREF(copy->loaderContext, loader.release());
    Py_SETREF(copy->templateContext, context.release());
    return made.release();
}

PyObject* xsltCopyMethod(PyObject* op, PyObject*) noexcept { return copyXslt(asXslt(op)); }

PyObject* xsltDeepcopy(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* memo = nullptr;  // not used
    if (oneArgument("__deepcopy__", "memo", args, nargs, kwnames, &memo) < 0) return nullptr;
    return PyObject_CallMethod(op, "__copy__", nullptr);
}

PyObject* xsltTostring(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"result_tree"};
    PyObject* v[1] = {nullptr};
    if (parseArguments(signature("tostring", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    if (v[0] != Py_None && !PyObject_TypeCheck(v[0], &KruxElementTreeType)) {
        PyErr_Format(PyExc_TypeError, msg::kNotATree, Py_TYPE(v[0])->tp_name);
        return nullptr;
    }
    return PyObject_Str(v[0]);
}

PyObject* xsltStrparam(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"strval"};
    PyObject* v[1] = {nullptr};
    if (parseArguments(signature("strparam", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&KruxXSLTQuotedStringParamType), v[0]);
}

PyObject* xsltSetGlobalMaxDepth(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"max_depth"};
    PyObject* v[1] = {nullptr};
    if (parseArguments(signature("set_global_max_depth", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(v[0], &overflow);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    if (overflow || value > INT_MAX || value < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return nullptr;
    }
    if (value < 0) {
        PyErr_SetString(PyExc_ValueError, msg::kNegativeDepth);
        return nullptr;
    }
    xsltMaxDepth = static_cast<int>(value);
    Py_RETURN_NONE;
}

PyMethodDef kXsltMethods[] = {
    // coexists with the tp_call wrapper so that __call__ carries this docstring; calls still go through tp_call
    {"__call__", asCFunction(xsltCall), METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, _input, *, profile_run=False, **kw)\n--\n\n"},
    {"strparam", asCFunction(xsltStrparam), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "strparam(strval)\n--\n\n"
     "Mark an XSLT string parameter that requires quote escaping\n"
     "before passing it into the transformation.  Use it like this::\n\n"
     "    result = transform(doc, some_strval = XSLT.strparam(\n"
     "        '''it's \\\"Monty Python's\\\" ...'''))\n\n"
     "Escaped string parameters can be reused without restriction."},
    {"set_global_max_depth", asCFunction(xsltSetGlobalMaxDepth), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "set_global_max_depth(max_depth)\n--\n\n"
     "The maximum traversal depth that the stylesheet engine will allow.\n"
     "This does not only count the template recursion depth but also takes\n"
     "the number of variables/parameters into account.  The required setting\n"
     "for a run depends on both the stylesheet and the input data.\n\n"
     "Example::\n\n"
     "    XSLT.set_global_max_depth(5000)\n\n"
     "Note that this is currently a global, module-wide setting because\n"
     "libxslt does not support it at a per-stylesheet level."},
    {"tostring", asCFunction(xsltTostring), METH_FASTCALL | METH_KEYWORDS,
     "tostring($self, result_tree)\n--\n\n"
     "Save result doc to string based on stylesheet output method.\n\n"
     ":deprecated: use str(result_tree) instead."},
    {"__copy__", xsltCopyMethod, METH_NOARGS, "__copy__(self)\n--\n\n"},
    {"__deepcopy__", asCFunction(xsltDeepcopy), kFastKeywords, "__deepcopy__($self, memo)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kXsltGetset[] = {
    {"error_log", xsltGetErrorLog, nullptr, "The log of errors and warnings of an XSLT execution.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- _ElementTree.xslt ------------------------------------------------------------------------------------

PyObject* treeXslt(PyObject* tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"_xslt", "extensions", "access_control"};
    PyObject* v[3] = {nullptr, Py_None, Py_None};
    Ref<> params;
    if (parseArguments(signature("xslt", names, 3, 1), args, nargs, kwnames, v, &params) < 0) return nullptr;
    auto* self = reinterpret_cast<KruxElementTree*>(tree);
    if (self->ops->assertHasRoot(self) < 0) return nullptr;
    Ref<> options = steal(Py_BuildValue("{sOsO}", "extensions", v[1], "access_control", v[2]));
    Ref<> single = options ? steal(PyTuple_Pack(1, v[0])) : Ref<>();
    if (!single) return nullptr;
    Ref<> style = steal(PyObject_Call(reinterpret_cast<PyObject*>(&KruxXSLTType), single.get(), options.get()));
    if (!style) return nullptr;
    Ref<> input = steal(PyTuple_Pack(1, tree));
    if (!input) return nullptr;
    return PyObject_Call(style.get(), input.get(), params.get());
}

PyMethodDef kTreeXsltMethods[] = {
    {"xslt", asCFunction(treeXslt), METH_FASTCALL | METH_KEYWORDS,
     "xslt($self, _xslt, extensions=None, access_control=None, **_kw)\n--\n\n"
     "Transform this document using other document.\n\n"
     "xslt is a tree that should be XSLT\n"
     "keyword parameters are XSLT transformation parameters.\n\n"
     "Returns the transformed tree.\n\n"
     "Note: if you are going to apply the same XSLT stylesheet against\n"
     "multiple documents, it is more efficient to use the XSLT\n"
     "class directly."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// =====================================================================================================
// Types and start-up
// =====================================================================================================

namespace {

PyTypeObject KruxXSLTResolverContextType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._XSLTResolverContext",
    .tp_basicsize = sizeof(KruxXSLTResolverContext),
    .tp_dealloc = resolverContextDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = resolverContextTraverse,
    .tp_clear = resolverContextClear,
    .tp_base = &KruxResolverContextType,
    .tp_new = resolverContextNew,
};

PyTypeObject KruxXSLTAccessControlType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.XSLTAccessControl",
    .tp_basicsize = sizeof(KruxXSLTAccessControl),
    .tp_dealloc = accessDealloc,
    .tp_repr = accessRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "XSLTAccessControl(*, read_file=True, write_file=True, create_dir=True, "
              "read_network=True, write_network=True)\n--\n\n"
              "    Access control for XSLT: reading/writing files, directories and\n"
              "    network I/O.  Access to a type of resource is granted or denied by\n"
              "    passing any of the following boolean keyword arguments.  All of\n"
              "    them default to True to allow access.\n\n"
              "    - read_file\n"
              "    - write_file\n"
              "    - create_dir\n"
              "    - read_network\n"
              "    - write_network\n\n"
              "    For convenience, there is also a class member `DENY_ALL` that\n"
              "    provides an XSLTAccessControl instance that is readily configured\n"
              "    to deny everything, and a `DENY_WRITE` member that denies all\n"
              "    write access but allows read access.\n\n"
              "    See `XSLT`.\n    ",
    .tp_getset = kAccessGetset,
    .tp_init = accessInit,
    .tp_new = accessNew,
};

PyTypeObject KruxXSLTQuotedStringParamType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._XSLTQuotedStringParam",
    .tp_basicsize = sizeof(KruxXSLTQuotedStringParam),
    .tp_dealloc = quotedDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A string parameter that is passed to the stylesheet as it is, not as an XPath expression.",
    .tp_new = quotedNew,
};

int installClassValue(PyTypeObject* type, const char* name, PyObject* value) noexcept {
    Ref<> owned = steal(value);
    if (!owned || PyDict_SetItemString(type->tp_dict, name, owned.get()) < 0) return -1;
    PyType_Modified(type);
    return 0;
}

// An XSLTAccessControl with the five options (read_file, write_file, create_dir, read_network, write_network).
PyObject* makeAccessControl(bool readFile, bool writeFile, bool createDir, bool readNetwork, bool writeNetwork) noexcept {
    Ref<> kwargs = steal(Py_BuildValue("{sOsOsOsOsO}", "read_file", readFile ? Py_True : Py_False, "write_file",
                                       writeFile ? Py_True : Py_False, "create_dir", createDir ? Py_True : Py_False,
                                       "read_network", readNetwork ? Py_True : Py_False, "write_network",
                                       writeNetwork ? Py_True : Py_False));
    Ref<> noArgs = kwargs ? steal(PyTuple_New(0)) : Ref<>();
    if (!noArgs) return nullptr;
    return PyObject_Call(reinterpret_cast<PyObject*>(&KruxXSLTAccessControlType), noArgs.get(), kwargs.get());
}

}  // namespace

PyTypeObject KruxXSLTType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.XSLT",
    .tp_basicsize = sizeof(KruxXSLT),
    .tp_dealloc = xsltDealloc,
    .tp_call = xsltCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "XSLT(xslt_input, *, extensions=None, regexp=True, access_control=None)\n--\n\n"
              "    Turn an XSL document into an XSLT object.\n\n"
              "    Calling this object on a tree or Element will execute the XSLT::\n\n"
              "        transform = arbo.XSLT(xsl_tree)\n"
              "        result = transform(xml_tree)\n\n"
              "    Keyword arguments of the constructor:\n\n"
              "    - extensions: a dict mapping ``(namespace, name)`` pairs to\n"
              "      extension functions or extension elements\n"
              "    - regexp: enable exslt regular expression support in XPath\n"
              "      (default: True)\n"
              "    - access_control: access restrictions for network or file\n"
              "      system (see `XSLTAccessControl`)\n\n"
              "    Keyword arguments of the XSLT call:\n\n"
              "    - profile_run: enable XSLT profiling and make the profile available\n"
              "      as XML document in ``result.xslt_profile`` (default: False)\n\n"
              "    Other keyword arguments of the call are passed to the stylesheet as\n"
              "    parameters.\n    ",
    .tp_traverse = xsltTraverse,
    .tp_methods = kXsltMethods,
    .tp_getset = kXsltGetset,
    .tp_init = xsltInit,
    .tp_new = xsltNew,
};

XsltState xsltState;

int readyXSLTTypes(PyObject* module) noexcept {
    gResolverContextOps.base = parserContextOps.base;  // _ResolverContext's clear and the exception slots
    gResolverContextOps.copy = resolverContextCopy;
    gXsltContextOps.base = baseContextOps;
    gXsltContextOps.base.copy = xsltContextCopy;
    gXsltContextOps.registerContext = xsltContextRegister;
    gXsltContextOps.freeContext = xsltContextFree;
    if (readyType(module, &KruxXSLTResolverContextType, &gResolverContextOps, false) < 0) return -1;
    if (readyType(module, &KruxXSLTAccessControlType, &kAccessOps, true) < 0) return -1;
    if (readyType(module, &KruxXSLTContextType, &gXsltContextOps, false) < 0) return -1;
    if (readyType(module, &KruxXSLTType, &kXsltOps, true) < 0) return -1;
    if (readyType(module, &KruxXSLTQuotedStringParamType, nullptr, false) < 0) return -1;
    if (readyXSLTResultTypes(module) < 0) return -1;
    if (readyXSLTExtensionType(module) < 0) return -1;
    return addTypeMethods(&KruxElementTreeType, kTreeXsltMethods);
}

int initXSLTSaveError(PyObject* module) noexcept {
    Ref<> bases = steal(PyTuple_Pack(2, errorsState.xsltError, errorsState.serialisationError));
    if (!bases) return -1;
    Ref<> dict = steal(Py_BuildValue("{ss}", "__module__", "krux.arbo"));
    if (!dict) return -1;
    if (keepGlobal(&xsltState.saveError, PyErr_NewExceptionWithDoc("krux.arbo.XSLTSaveError",
                                                              "Error serialising an XSLT result.\n    ",
                                                              bases.get(), dict.get())) < 0)
        return -1;
    return PyModule_AddObjectRef(module, "XSLTSaveError", xsltState.saveError);
}

int initXSLTModule(PyObject* module) noexcept {
    // the loader is installed once for the process and never taken out again
    if (xsltDocDefaultLoader != xsltDocumentLoader) {
        gSavedDocLoader = xsltDocDefaultLoader;
        xsltSetLoaderFunc(xsltDocumentLoader);
    }

    if (installClassValue(&KruxXSLTAccessControlType, "DENY_ALL", makeAccessControl(false, false, false, false, false)) < 0)
        return -1;
    if (installClassValue(&KruxXSLTAccessControlType, "DENY_WRITE", makeAccessControl(true, false, false, true, false)) < 0)
        return -1;
    if (keepGlobal(&xsltState.emptyExtensionMap, PyDict_New()) < 0) return -1;

    xsltRegisterAllExtras();
    exsltRegisterAll();
    return initXSLTResultModule(module);
}

Py_ssize_t stylesheetsRunning() noexcept { return gStylesheetsRunning; }

}  // namespace krux
