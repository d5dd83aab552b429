// Resolvers and the external entity loader: user hooks that turn URLs into strings, files or file names.
#include "arbo/parse/docloader.h"

#include <dlfcn.h>
#include <libxml/catalog.h>
#include <libxml/globals.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <strings.h>
#include <utility>

#include "arbo/tree/idrecords.h"
#include "arbo/tree/treehelpers.h"
#include "core/xmlalloc.h"
#include "core/args.h"
#include "core/compat_python.h"
#include "arbo/base/startup.h"
#include "arbo/errors/nodepath.h"
#include "arbo/errors/xmlerror.h"
#include "arbo/parse/parser_internal.h"
#include "core/ref.h"
#include "core/slots.h"
#include "core/treewalk.h"

namespace krux {

namespace msg {
constexpr char kNotString[] = "argument must be a byte string or unicode string";
constexpr char kNotFilelike[] = "Argument is not a file-like object";
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kBadResult[] = "resolver result must be None or the result of a resolve_*() method, not %.200s";
constexpr char kNoFileName[] = "resolve_filename() was given no file name";
constexpr char kEmbeddedNul[] = "embedded null byte";
constexpr char kNetworkRefused[] = "Attempt to load network entity %s";
constexpr char kCatalogsHeldAcrossFork[] =
    "waiting for the XML catalogs would never end: a thread that held them when the process forked is not in this "
    "child process";
}  // namespace msg

namespace {

xmlExternalEntityLoader gDefaultEntityLoader = nullptr;  // libxml2's loader in force at import
// Whose loader that is: one of libxml2's own two, which krux runs in its place (loadDefault), or another one.
enum class SavedLoader : unsigned char { kOther, kLibxml2, kLibxml2NoNet };
SavedLoader gSavedLoader = SavedLoader::kOther;

enum InputKind : int { kNone = 0, kEmpty = 1, kString = 2, kFilename = 3, kFile = 4 };

struct KruxInputDocument {
    PyObject_HEAD
    int kind;
    PyObject* dataBytes;   /// strong: bytes or None
    PyObject* fileName;    /// strong: bytes (or text from a file object) or None
    PyObject* fileObject;  /// strong: file-like object or None
    int closeFile;
};

struct KruxResolverRegistry;
struct ResolverRegistryOps {
    PyObject* (*copy)(KruxResolverRegistry* self);
};

struct KruxResolverRegistry {
    PyObject_HEAD
    const ResolverRegistryOps* ops;
    PyObject* resolverSet;      /// strong: set of Resolver
    PyObject* defaultResolver;  /// strong: Resolver or None
};

extern PyTypeObject InputDocumentType;
extern PyTypeObject ResolverType;
extern PyTypeObject ResolverRegistryType;

// ---- _InputDocument -------------------------------------------------------------------------------------

PyObject* inputDocumentNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxInputDocument*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->dataBytes = newRef(Py_None);
    self->fileName = newRef(Py_None);
    self->fileObject = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

int inputDocumentTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    auto* self = reinterpret_cast<KruxInputDocument*>(op);
    Py_VISIT(self->dataBytes);
    Py_VISIT(self->fileName);
    Py_VISIT(self->fileObject);
    return 0;
}

int inputDocumentClear(PyObject* op) noexcept {
    auto* self = reinterpret_cast<KruxInputDocument*>(op);
    Py_CLEAR(self->dataBytes);
    Py_CLEAR(self->fileName);
    Py_CLEAR(self->fileObject);
    return 0;
}

KruxInputDocument* newInputDocument(int kind) noexcept {
    auto* doc = reinterpret_cast<KruxInputDocument*>(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&InputDocumentType)));
    if (doc) doc->kind = kind;
    return doc;
}

// ---- Resolver -----------------------------------------------------------------------------------------------

PyObject* resolverResolve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"system_url", "public_id", "context"};
    PyObject* a[3] = {};
    if (parseArguments(signature("resolve", names, 3, 3), args, nargs, kwnames, a) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* resolverResolveEmpty(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"context"};
    PyObject* a[1] = {};
    if (parseArguments(signature("resolve_empty", names, 1, 1), args, nargs, kwnames, a) < 0) return nullptr;
    return reinterpret_cast<PyObject*>(newInputDocument(kEmpty));
}

PyObject* resolverResolveString(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"string", "context", "base_url"};
    PyObject* a[3] = {};
    if (parseArguments(signature("resolve_string", names, 2, 2), args, nargs, kwnames, a) < 0) return nullptr;
    PyObject* string = a[0];
    PyObject* baseUrl = a[2] ? a[2] : Py_None;
    Ref<> data;
    if (PyUnicode_Check(string)) {
        data = steal(PyUnicode_AsUTF8String(string));
    } else if (PyBytes_CheckExact(string)) {
        data = borrow(string);
    } else {
        PyErr_SetString(PyExc_TypeError, msg::kNotString);
        return nullptr;
    }
    if (!data) return nullptr;
    Ref<> doc = steal(reinterpret_cast<PyObject*>(newInputDocument(kString)));
    if (!doc) return nullptr;
    auto* d = reinterpret_cast<KruxInputDocument*>(doc.get());
    Py_SETREF(d->dataBytes, data.release());
    if (baseUrl != Py_None) {
        PyObject* name = encodeFilename(baseUrl);
        if (!name) return nullptr;
        Py_SETREF(d->fileName, name);
    }
    return doc.release();
}

PyObject* resolverResolveFilename(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"filename", "context"};
    PyObject* a[2] = {};
    if (parseArguments(signature("resolve_filename", names, 2, 2), args, nargs, kwnames, a) < 0) return nullptr;
    Ref<> name = steal(encodeFilename(a[0]));
    if (!name) return nullptr;
    Ref<> doc = steal(reinterpret_cast<PyObject*>(newInputDocument(kFilename)));
    if (!doc) return nullptr;
    Py_SETREF(reinterpret_cast<KruxInputDocument*>(doc.get())->fileName, name.release());
    return doc.release();
}

PyObject* resolverResolveFile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"f", "context", "base_url", "close"};
    PyObject* a[4] = {};
    if (parseArguments(signature("resolve_file", names, 2, 2), args, nargs, kwnames, a) < 0) return nullptr;
    PyObject* f = a[0];
    PyObject* baseUrl = a[2] ? a[2] : Py_None;
    PyObject* close = a[3] ? a[3] : Py_True;
    Ref<> read = steal(PyObject_GetAttrString(f, "read"));
    if (!read) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, msg::kNotFilelike);
        }
        return nullptr;
    }
    int closeFile = PyObject_IsTrue(close);
    if (closeFile < 0) return nullptr;
    Ref<> name = steal(baseUrl != Py_None ? encodeFilename(baseUrl) : filenameOfFileLike(f));
    if (!name) return nullptr;
    Ref<> doc = steal(reinterpret_cast<PyObject*>(newInputDocument(kFile)));
    if (!doc) return nullptr;
    auto* d = reinterpret_cast<KruxInputDocument*>(doc.get());
    Py_SETREF(d->fileName, name.release());
    Py_SETREF(d->fileObject, newRef(f));
    d->closeFile = closeFile;
    return doc.release();
}

PyMethodDef kResolverMethods[] = {
    {"resolve", asCFunction(resolverResolve), kFastKeywords,
     "resolve($self, system_url, public_id, context)\n--\n\n"
     "        Override this method to resolve an external source by\n"
     "        ``system_url`` and ``public_id``.  The third argument is an\n"
     "        opaque context object.\n\n"
     "        Return the result of one of the ``resolve_*()`` methods.\n        "},
    {"resolve_empty", asCFunction(resolverResolveEmpty), kFastKeywords,
     "resolve_empty($self, context)\n--\n\n        Return an empty input document.\n\n"
     "        Pass context as parameter.\n        "},
    {"resolve_string", asCFunction(resolverResolveString), kFastKeywords,
     "resolve_string($self, string, context, *, base_url=None)\n--\n\n"
     "        Return a parsable string as input document.\n\n"
     "        Pass data string and context as parameters.  You can pass the\n"
     "        source URL or filename through the ``base_url`` keyword\n        argument.\n        "},
    {"resolve_filename", asCFunction(resolverResolveFilename), kFastKeywords,
     "resolve_filename($self, filename, context)\n--\n\n"
     "        Return the name of a parsable file as input document.\n\n"
     "        Pass filename and context as parameters.  You can also pass a\n"
     "        URL with an HTTP, FTP or file target.\n        "},
    {"resolve_file", asCFunction(resolverResolveFile), kFastKeywords,
     "resolve_file($self, f, context, *, base_url=None, close=True)\n--\n\n"
     "        Return an open file-like object as input document.\n\n"
     "        Pass open file and context as parameters.  You can pass the\n"
     "        base URL or filename of the file through the ``base_url``\n"
     "        keyword argument.  If the ``close`` flag is True (the\n"
     "        default), the file will be closed after reading.\n\n"
     "        Note that using ``.resolve_filename()`` is more efficient,\n"
     "        especially in threaded environments.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

// ---- _ResolverRegistry -------------------------------------------------------------------------------------

KruxResolverRegistry* asRegistry(PyObject* op) noexcept { return reinterpret_cast<KruxResolverRegistry*>(op); }

PyObject* registryCopyOp(KruxResolverRegistry* self) noexcept {
    Ref<> made = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&ResolverRegistryType)));
    if (!made) return nullptr;
    KruxResolverRegistry* copy = asRegistry(made.get());
    PyObject* set = PySet_New(self->resolverSet);
    if (!set) return nullptr;
    Py_SETREF(copy->resolverSet, set);
    Py_SETREF(copy->defaultResolver, newRef(self->defaultResolver));
    return made.release();
}

const ResolverRegistryOps kRegistryOps = {registryCopyOp};

PyObject* registryNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxResolverRegistry*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &kRegistryOps;
    self->defaultResolver = newRef(Py_None);
    self->resolverSet = PySet_New(nullptr);
    if (!self->resolverSet) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

int registryInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"default_resolver"};
    PyObject* dflt = Py_None;
    if (parseTupleArguments(signature("_ResolverRegistry", kwlist, 1, 0), args, kwargs, &dflt) < 0) return -1;
    if (dflt != Py_None && !PyObject_TypeCheck(dflt, &ResolverType)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "default_resolver", "krux.arbo.Resolver",
                     Py_TYPE(dflt)->tp_name);
        return -1;
    }
    PyObject* set = PySet_New(nullptr);
    if (!set) return -1;
    KruxResolverRegistry* self = asRegistry(op);
    Py_XSETREF(self->resolverSet, set);
    Py_XSETREF(self->defaultResolver, newRef(dflt));
    return 0;
}

int registryTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asRegistry(op)->resolverSet);
    Py_VISIT(asRegistry(op)->defaultResolver);
    return 0;
}

int registryClear(PyObject* op) noexcept {
    Py_CLEAR(asRegistry(op)->resolverSet);
    Py_CLEAR(asRegistry(op)->defaultResolver);
    return 0;
}

PyObject* registryAdd(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* resolver = nullptr;
    if (oneArgument("add", "resolver", args, nargs, kwnames, &resolver) < 0) return nullptr;
    if (!PyObject_TypeCheck(resolver, &ResolverType)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "resolver", "krux.arbo.Resolver",
                     Py_TYPE(resolver)->tp_name);
        return nullptr;
    }
    if (PySet_Add(asRegistry(op)->resolverSet, resolver) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* registryRemove(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* resolver = nullptr;
    if (oneArgument("remove", "resolver", args, nargs, kwnames, &resolver) < 0) return nullptr;
    int rc = PySet_Discard(asRegistry(op)->resolverSet, resolver);
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* registryCopyMethod(PyObject* op, PyObject*) noexcept { return asRegistry(op)->ops->copy(asRegistry(op)); }

PyObject* registryResolveImpl(KruxResolverRegistry* self, PyObject* url, PyObject* publicId, PyObject* context) noexcept {
    // Snapshot: a resolver may change the set while it runs.
    Ref<> resolvers = steal(PySequence_List(self->resolverSet));
    if (!resolvers) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(resolvers.get()); ++i) {
        PyObject* resolver = PyList_GET_ITEM(resolvers.get(), i);
        Ref<> result = steal(PyObject_CallMethod(resolver, "resolve", "OOO", url, publicId, context));
        if (!result) return nullptr;
        if (result.get() != Py_None) return result.release();
    }
    if (self->defaultResolver == Py_None) Py_RETURN_NONE;
    Ref<> dflt = borrow(self->defaultResolver);
    return PyObject_CallMethod(dflt.get(), "resolve", "OOO", url, publicId, context);
}

PyObject* registryResolve(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"system_url", "public_id", "context"};
    PyObject* a[3] = {};
    if (parseArguments(signature("resolve", names, 3, 3), args, nargs, kwnames, a) < 0) return nullptr;
    return registryResolveImpl(asRegistry(op), a[0], a[1], a[2]);
}

PyObject* registryRepr(PyObject* op) noexcept { return PyObject_Repr(asRegistry(op)->resolverSet); }

PyMethodDef kRegistryMethods[] = {
    {"add", asCFunction(registryAdd), kFastKeywords,
     "add($self, resolver)\n--\n\n        Register a resolver.\n\n"
     "        For each requested entity, the 'resolve' method of the resolver will\n"
     "        be called and the result will be passed to the parser.  If this method\n"
     "        returns None, the request will be delegated to other resolvers or the\n"
     "        default resolver.  The resolvers will be tested in an arbitrary order\n"
     "        until the first match is found.\n        "},
    {"remove", asCFunction(registryRemove), kFastKeywords, "remove($self, resolver)\n--\n\n"},
    {"copy", registryCopyMethod, METH_NOARGS, "copy($self)\n--\n\n"},
    {"resolve", asCFunction(registryResolve), kFastKeywords, "resolve($self, system_url, public_id, context)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- the catalogs, asked in turn ---------------------------------------------------------------------------
//
// libxml2 2.9.14 keeps state of every lookup in the shared catalog entries without a lock: the recursion depth
// (catal->depth++/-- in xmlCatalogXMLResolve and xmlCatalogListXMLResolveURI) and, read outside the mutex it takes
// to fetch them, the catalog files it reads at their first use (catal->children, catal->type). Two lookups at once
// lose updates of the depth, and one that drifts past its bound fails every later lookup through that catalog
// ("Detected recursion in catalog"). A document's own catalogs share those entries (the files read are cached by
// URL). So every lookup krux makes, through the system's catalogs or a document's, runs in turn under one lock
// of krux's (libxml2's catalog mutex covers fetches only): catalogResource() takes it, and only where libxml2's
// loader would ask the catalogs at all (a request that names no local file); the resource it names is then
// opened with the lock given back.
//
// Why no cycle of waits closes through it: while a thread holds it only libxml2's catalog code runs on it, C code
// that may fetch and parse a catalog file with a parser context of its own, which loads no DTD and substitutes no
// entity (and krux's loader loads nothing on a thread during its turn, so no resolver runs) and makes nodes only
// of its own document: libxml2 calls no node callback of other code on them (OtherNodeCallbacksHidden: such a
// callback may be Python, and it would run under libxml2's catalog mutex, which krux cannot give back), only krux's
// own work, C code that takes nothing; the reports it raises are kept aside (keepReport: the C allocator only) and
// handed on once the lock is given back. So a holder runs no Python code, takes no krux guard, dictionary hold or
// GIL, and waits for nothing but libxml2's catalog mutex, which libxml2 holds only within such a lookup or while it
// sets catalogs up. A thread waits for its turn with the GIL released and its dictionary holds given back, so that
// no holder, and no thread a holder's work may need, waits for it.

thread_local constinit bool tInCatalogTurn = false;  // whether this thread holds the lock now
thread_local constinit uint32_t tCatalogTicket = 0;  // the ticket of this thread's turn, while it holds the lock

// Tickets in the order threads came: a thread holds the lock while its ticket is served.
std::atomic<uint32_t> gCatalogTicket{0};   // the next ticket to hand out
std::atomic<uint32_t> gCatalogServed{0};   // the ticket whose thread holds the lock (or may take it now)
std::atomic<bool> gCatalogAsked{false};    // the thread holding the lock is inside libxml2's catalog code
bool gCatalogsLost = false;                // in the child of a fork: another thread was inside libxml2's catalog
                                           // code at the fork (set by the child's handler, read with the GIL)

// In the child of a fork only the forking thread lives on: the turns of the others are dropped. A lookup another
// thread was making is cut off where it stood, perhaps inside libxml2's catalog mutex (which libxml2 holds while it
// reads a catalog file) and with its count of nested catalogs raised: a wait for it could only end by that thread,
// so the child asks the catalogs no more, and each load that would ask them fails, saying so.
void catalogTurnsAfterFork() noexcept {
    if (tInCatalogTurn) {  // (the forking thread's own lookup, forked from C code inside it, goes on)
        gCatalogTicket.store(tCatalogTicket + 1);
        return;
    }
    if (gCatalogAsked.load()) gCatalogsLost = true;
    gCatalogServed.store(gCatalogTicket.load());
}

constexpr int kMostKeptReports = 32;  // past this many reports in one turn, later ones are dropped

// Reports raised during a turn, owned copies (C allocator): their context and node are libxml2's scratch.
struct KeptReports {
    xmlError reports[kMostKeptReports];
    int count = 0;
};

char* copyText(const char* text) noexcept { return text ? strdup(text) : nullptr; }

void keepReport(void* data, compat::ErrorPtr error) noexcept {
    auto* kept = static_cast<KeptReports*>(data);
    if (!error) return;
    noteOutOfMemory(error);  // (as every handler of krux's: a report past the last kept one still counts)
    if (kept->count == kMostKeptReports) return;
    xmlError& copy = kept->reports[kept->count++];
    std::memset(&copy, 0, sizeof(copy));
    copy.domain = error->domain;
    copy.code = error->code;
    copy.level = error->level;
    copy.line = error->line;
    copy.int1 = error->int1;
    copy.int2 = error->int2;
    copy.message = copyText(error->message);  // (a copy that ran out of memory hands on a report without text)
    copy.file = copyText(error->file);
    copy.str1 = copyText(error->str1);
    copy.str2 = copyText(error->str2);
    copy.str3 = copyText(error->str3);
}

// libxml2's catalogs write their debugging output (XML_DEBUG_CATALOG) to the generic channel, which krux drops.
void dropText(void*, const char*, ...) noexcept {}

// One lookup's turn (GIL held before and after): gives this thread's dictionary holds back and releases the GIL,
// waits until the lock is its own, and sends the reports raised meanwhile aside; at the end gives the lock back,
// takes the GIL and the holds again and hands the reports on to the handler they would have reached.
class [[nodiscard]] CatalogTurn {
public:
    CatalogTurn() noexcept : paused_(pauseDictHold()) {
        static pthread_once_t forkHandler = PTHREAD_ONCE_INIT;
        (void)pthread_once(&forkHandler, [] { (void)pthread_atfork(nullptr, nullptr, catalogTurnsAfterFork); });
        nogil_.emplace(kNoDictionary);  // catalogs intern in no dictionary of ours
        uint32_t ticket = gCatalogTicket.fetch_add(1);
        for (uint32_t served; (served = gCatalogServed.load()) != ticket;) gCatalogServed.wait(served);
        tInCatalogTurn = true;
        tCatalogTicket = ticket;
        gCatalogAsked.store(true);
        hidden_.emplace();
        structured_ = xmlStructuredError;
        structuredContext_ = xmlStructuredErrorContext;
        generic_ = xmlGenericError;
        genericContext_ = xmlGenericErrorContext;
        xmlSetStructuredErrorFunc(&kept_, reinterpret_cast<xmlStructuredErrorFunc>(keepReport));
        xmlSetGenericErrorFunc(nullptr, reinterpret_cast<xmlGenericErrorFunc>(dropText));
    }
    ~CatalogTurn() {
        xmlSetStructuredErrorFunc(structuredContext_, structured_);
        xmlSetGenericErrorFunc(genericContext_, generic_);
        hidden_.reset();
        gCatalogAsked.store(false);
        tInCatalogTurn = false;
        gCatalogServed.fetch_add(1);
        gCatalogServed.notify_all();
        nogil_.reset();
        resumeDictHold(paused_);
        for (int i = 0; i < kept_.count; ++i) {
            xmlError& report = kept_.reports[i];
            if (structured_) structured_(structuredContext_, &report);
            else if (report.message && generic_) generic_(genericContext_, "%s", report.message);
            for (char* text : {report.message, report.file, report.str1, report.str2, report.str3}) std::free(text);
        }
    }
    CatalogTurn(const CatalogTurn&) = delete;
    CatalogTurn& operator=(const CatalogTurn&) = delete;

private:
    DictPause paused_;                       // this thread's holds, given back for the turn
    std::optional<GilRelease> nogil_;        // the GIL released, for the turn
    std::optional<OtherNodeCallbacksHidden> hidden_;  // other code's node callbacks, hidden for the turn
    KeptReports kept_;                       // the reports raised during the turn
    xmlStructuredErrorFunc structured_;      // this thread's handlers before the turn
    void* structuredContext_;
    xmlGenericErrorFunc generic_;
    void* genericContext_;
};

// Whether url names a local file, read as libxml2's loader reads it before it asks the catalogs.
bool namesLocalFile(const char* url) noexcept {
    if (!url) return false;
    const char* path = url;
    if (strncasecmp(url, "file://localhost/", 17) == 0) path = url + 16;
    else if (strncasecmp(url, "file:///", 8) == 0) path = url + 7;
    return xmlCheckFilename(path) != 0;
}

// What the catalogs map a request to, asked as libxml2's loaders ask them (the document's own catalogs where
// allowed, then the system's, then the URI mapping of what they gave unless that is a local file), in turn.
// nullptr when the request names a local file or catalogs are off (nothing asked), else what they name or a copy
// of url (xmlMalloc'd; nullptr also when memory ran out). In the child of a fork that cut a lookup off, nullptr
// with *lost set and the load's failure reported. GIL held.
xmlChar* catalogResource(const char* url, const char* publicId, xmlParserCtxt* ctxt, bool* lost) noexcept {
    xmlCatalogAllow allow = xmlCatalogGetDefaults();
    if (allow == XML_CATA_ALLOW_NONE || namesLocalFile(url)) return nullptr;
    if (gCatalogsLost) {
        reportLoaderError(ctxt, XML_IO_LOAD_ERROR, msg::kCatalogsHeldAcrossFork, url);
        *lost = true;
        return nullptr;
    }
    void* documentCatalogs =
        ctxt && (allow == XML_CATA_ALLOW_ALL || allow == XML_CATA_ALLOW_DOCUMENT) ? ctxt->catalogs : nullptr;
    bool systemCatalogs = allow == XML_CATA_ALLOW_ALL || allow == XML_CATA_ALLOW_GLOBAL;
    auto* sys = reinterpret_cast<const xmlChar*>(url);
    auto* pub = reinterpret_cast<const xmlChar*>(publicId);
    CatalogTurn turn;
    xmlChar* resource = documentCatalogs ? xmlCatalogLocalResolve(documentCatalogs, pub, sys) : nullptr;
    if (!resource && systemCatalogs) resource = xmlCatalogResolve(pub, sys);
    if (!resource && sys) resource = xmlStrdup(sys);
    if (resource && !namesLocalFile(reinterpret_cast<const char*>(resource))) {
        xmlChar* mapped = documentCatalogs ? xmlCatalogLocalResolveURI(documentCatalogs, resource) : nullptr;
        if (!mapped && systemCatalogs) mapped = xmlCatalogResolveURI(resource);
        if (mapped) {
            xmlFree(resource);
            resource = mapped;
        }
    }
    return resource;
}

// ---- the entity loader --------------------------------------------------------------------------------------

// The loader of other code that was in force at import.
xmlParserInput* callDefaultLoader(const char* url, const char* publicId, xmlParserCtxt* ctxt) noexcept {
    if (!gDefaultEntityLoader) return nullptr;
    GilRelease nogil{kNoDictionary};  // opens an input: a loader interns no name
    return gDefaultEntityLoader(url, publicId, ctxt);
}

// True when the parse in charge refuses network loads ("no network").
bool noNetworkFor(PyObject* context, xmlParserCtxt* ctxt) noexcept {
    if (context && PyObject_TypeCheck(context, &KruxParserContextType))
        return reinterpret_cast<KruxParserContext*>(context)->noNetwork != 0;
    return ctxt && (ctxt->options & XML_PARSE_NONET);
}

// The rules of the calling thread's default parser, for loads that no operation of ours is in charge of;
// refusing both when it cannot be read.
void defaultParserRules(bool* noNetwork, bool* refuseExternal) noexcept {
    *noNetwork = true;
    *refuseExternal = true;
    SavedError saved;
    Ref<> parser = steal(getDefaultParser());
    if (!parser) {
        PyErr_Clear();
        return;
    }
    if (!isParser(parser.get())) return;
    auto* p = reinterpret_cast<KruxBaseParser*>(parser.get());
    *noNetwork = (p->parseOptions & XML_PARSE_NONET) != 0;
    *refuseExternal = !p->resolveExternal;
}

// True when a network load must be refused for this request.
bool refuseNetwork(PyObject* context, xmlParserCtxt* ctxt, const char* url) noexcept {
    return url && isNetworkUrl(url) && noNetworkFor(context, ctxt);
}

// Hides the catalogs a document named in <?oasis-xml-catalog?> from the lookups for a while: they are fetched
// from wherever the document says, the network included.
class DocumentCatalogsHidden {
public:
    explicit DocumentCatalogsHidden(xmlParserCtxt* ctxt) noexcept : ctxt_(ctxt) {
        if (ctxt_) saved_ = std::exchange(ctxt_->catalogs, nullptr);
    }
    ~DocumentCatalogsHidden() {
        if (ctxt_) ctxt_->catalogs = saved_;
    }
    DocumentCatalogsHidden(const DocumentCatalogsHidden&) = delete;
    DocumentCatalogsHidden& operator=(const DocumentCatalogsHidden&) = delete;

private:
    xmlParserCtxt* ctxt_;
    void* saved_ = nullptr;
};

// The refusal of a load of url, which would fetch `fetched` from the network (what a catalog maps url to).
void reportNetworkRefused(xmlParserCtxt* ctxt, const char* url, const char* fetched) noexcept {
    PyObject* text = PyUnicode_FromFormat(msg::kNetworkRefused, fetched);
    const char* message = text ? PyUnicode_AsUTF8(text) : nullptr;
    // the refusal is reported in any case; a report that lost its URL for want of memory fails the parse
    bool noMemory = !message && PyErr_ExceptionMatches(PyExc_MemoryError);
    if (!message) PyErr_Clear();
    reportLoaderError(ctxt, XML_IO_NETWORK_ATTEMPT, message ? message : "Attempt to load network entity", url);
    Py_XDECREF(text);
    if (noMemory && ctxt) haltForLackOfMemory(ctxt, true);
}

// libxml2's own loader for a request no resolver answered, run by krux so that the catalogs are asked in turn
// (catalogResource) and what they name is opened with the turn given back: the catalogs map the request, and
// under "no network" what they name is asked again (as libxml2's loader does) unless it is a network URL, which
// is refused then, as a network URL they do not map to a local resource is; catalogs named by the document
// itself are not asked then. A loader of other code in force at import is called as it is.
xmlParserInput* loadDefault(bool noNetwork, const char* url, const char* publicId, xmlParserCtxt* ctxt) noexcept {
    if (gSavedLoader == SavedLoader::kOther) return callDefaultLoader(url, publicId, ctxt);
    noNetwork = noNetwork || gSavedLoader == SavedLoader::kLibxml2NoNet || (ctxt && (ctxt->options & XML_PARSE_NONET));
    DocumentCatalogsHidden hidden(noNetwork ? ctxt : nullptr);
    bool lost = false;
    xmlChar* resource = catalogResource(url, publicId, ctxt, &lost);
    if (lost) return nullptr;
    const char* target = resource ? reinterpret_cast<const char*>(resource) : url;
    if (noNetwork) {
        if (isNetworkUrl(target)) {
            reportNetworkRefused(ctxt, url, isNetworkUrl(url) ? url : target);
            xmlFree(resource);
            return nullptr;
        }
        xmlChar* again = catalogResource(target, publicId, ctxt, &lost);
        if (lost) {
            xmlFree(resource);
            return nullptr;
        }
        if (again) {
            xmlFree(resource);
            resource = again;
            target = reinterpret_cast<const char*>(resource);
            if (isNetworkUrl(target)) {  // (a catalog that maps on to the network)
                reportNetworkRefused(ctxt, url, target);
                xmlFree(resource);
                return nullptr;
            }
        }
    }
    xmlParserInput* input;
    {
        GilRelease nogil{kNoDictionary};  // opens an input: it interns no name
        input = xmlNewInputFromFile(ctxt, target);
    }
    xmlFree(resource);
    return input;
}

// A string answer is read through a read callback over a copy, as a file is: libxml2 takes the text of an
// XInclude with parse="text" only from its input's read callback (from an input over memory it takes
// nothing), and its inputs over static memory give part of a string longer than a few kilobytes twice.
struct BytesReader {
    char* data;     // owned (xmlMalloc): the copy read from
    size_t size;    // bytes in data
    size_t offset;  // bytes already handed out
};

int bytesReaderRead(void* context, char* buffer, int len) noexcept {
    auto* reader = static_cast<BytesReader*>(context);
    size_t n = reader->size - reader->offset;
    if (len <= 0) return 0;
    if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
    std::memcpy(buffer, reader->data + reader->offset, n);
    reader->offset += n;
    return static_cast<int>(n);
}

int bytesReaderClose(void* context) noexcept {
    auto* reader = static_cast<BytesReader*>(context);
    xmlFree(reader->data);
    xmlFree(reader);
    return 0;
}

xmlParserInput* newInputFromBytes(xmlParserCtxt* ctxt, const char* data, size_t size) noexcept {
    auto* reader = static_cast<BytesReader*>(xmlMalloc(sizeof(BytesReader)));
    if (!reader) return nullptr;
    reader->data = static_cast<char*>(xmlMalloc(size ? size : 1));
    if (!reader->data) {
        xmlFree(reader);
        return nullptr;
    }
    std::memcpy(reader->data, data, size);
    reader->size = size;
    reader->offset = 0;
    xmlParserInputBuffer* buffer =
        xmlParserInputBufferCreateIO(bytesReaderRead, bytesReaderClose, reader, XML_CHAR_ENCODING_NONE);
    if (!buffer) {
        bytesReaderClose(reader);
        return nullptr;
    }
    xmlParserInput* input = xmlNewIOInputStream(ctxt, buffer, XML_CHAR_ENCODING_NONE);
    if (!input) xmlFreeParserInputBuffer(buffer);  // (which closes the reader)
    return input;
}

// The loader body with the GIL held; `context` is the resolver context in charge (borrowed), or None.
xmlParserInput* resolveWithContext(PyObject* context, const char* url, const char* publicId, xmlParserCtxt* ctxt) noexcept {
    auto* rc = reinterpret_cast<KruxResolverContext*>(context);
    auto* exc = &rc->base;
    Ref<> result;
    {
        Ref<> pyUrl = url ? steal(decodeFilenameWithLength(reinterpret_cast<const xmlChar*>(url),
                                                           static_cast<Py_ssize_t>(std::strlen(url))))
                          : none();
        Ref<> pyPublic = pyUrl ? (publicId ? steal(funicode(reinterpret_cast<const xmlChar*>(publicId))) : none())
                               : Ref<>();
        if (pyUrl && pyPublic) {
            PyObject* registry = rc->resolvers && rc->resolvers != Py_None ? rc->resolvers : nullptr;
            if (registry) {
                UserCodeFailures own;
                result = steal(PyObject_CallMethod(registry, "resolve", "OOO", pyUrl.get(), pyPublic.get(), context));
            } else {
                result = none();
            }
            if (result && result.get() != Py_None && !PyObject_TypeCheck(result.get(), &InputDocumentType)) {
                PyErr_Format(PyExc_TypeError, msg::kBadResult, Py_TYPE(result.get())->tp_name);
                result.reset();
            }
        }
        if (!result) {
            exc->ops->storeRaised(exc);
            return nullptr;
        }
    }
    if (result.get() != Py_None) {
        auto* doc = reinterpret_cast<KruxInputDocument*>(result.get());
        switch (doc->kind) {
            case kEmpty:
                // An empty answer means "nothing here": never fall back to the original URL.
                return compat::newInputFromMemory(ctxt, "", 0, XML_CHAR_ENCODING_NONE);
            case kString: {
                Ref<> data = borrow(doc->dataBytes);
                if (!PyBytes_Check(data.get())) return nullptr;
                Ref<> name;
                if (doc->fileName != Py_None) {
                    int t = PyObject_IsTrue(doc->fileName);
                    if (t < 0) {
                        exc->ops->storeRaised(exc);
                        return nullptr;
                    }
                    if (t) {
                        name = PyBytes_Check(doc->fileName) ? borrow(doc->fileName)
                                                             : steal(PyUnicode_AsUTF8String(doc->fileName));
                        if (!name) {
                            // a name with no UTF-8 form is no name; any other failure is the load's
                            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                                exc->ops->storeRaised(exc);
                                return nullptr;
                            }
                            PyErr_Clear();
                        }
                    }
                }
                xmlParserInput* input = newInputFromBytes(ctxt, PyBytes_AS_STRING(data.get()),
                                                          static_cast<size_t>(PyBytes_GET_SIZE(data.get())));
                if (!input) return nullptr;
                if (name) {
                    input->filename = reinterpret_cast<const char*>(
                        xmlStrdup(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name.get()))));
                }
                return input;
            }
            case kFilename: {
                if (!PyBytes_Check(doc->fileName)) {
                    PyErr_SetString(PyExc_TypeError, msg::kNoFileName);
                    exc->ops->storeRaised(exc);
                    return nullptr;
                }
                Ref<> name = borrow(doc->fileName);
                const char* path = PyBytes_AS_STRING(name.get());
                // libxml2 would stop reading the name at the NUL and open some other file.
                if (std::memchr(path, '\0', PyBytes_GET_SIZE(name.get()))) {
                    PyErr_SetString(PyExc_ValueError, msg::kEmbeddedNul);
                    exc->ops->storeRaised(exc);
                    return nullptr;
                }
                if (refuseNetwork(context, ctxt, path)) {
                    reportNetworkRefused(ctxt, path, path);
                    return nullptr;
                }
                // A named file that cannot be opened is a failed load, not a reason to try the request.
                GilRelease nogil{kNoDictionary};  // opens an input: it interns no name
                return xmlNewInputFromFile(ctxt, path);
            }
            case kFile: {
                Ref<> pyUrl = url ? steal(decodeFilenameWithLength(reinterpret_cast<const xmlChar*>(url),
                                                                   static_cast<Py_ssize_t>(std::strlen(url))))
                                  : none();
                if (!pyUrl) {
                    exc->ops->storeRaised(exc);
                    return nullptr;
                }
                return newFilelikeInput(ctxt, doc->fileObject, context, pyUrl.get(), doc->closeFile, rc->tempStore);
            }
            default:
                break;
        }
    }
    return loadDefault(noNetworkFor(context, ctxt), url, publicId, ctxt);
}

}  // namespace

bool isNetworkUrl(const char* url) noexcept {
    if (!url) return false;
    const char* p = url;
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return false;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '+' ||
           *p == '-' || *p == '.')
        ++p;
    if (std::strncmp(p, "://", 3) != 0) return false;
    return !(p - url == 4 && strncasecmp(url, "file", 4) == 0);
}

namespace {

// Sets libxml2's catalogs up from XML_CATALOG_FILES without its network entries, where it has any.
void setUpLocalCatalogs() noexcept {
    const char* files = std::getenv("XML_CATALOG_FILES");
    if (!files) return;
    // the list without its network entries (libxml2 takes the file names apart at blanks)
    size_t length = std::strlen(files);
    char* local = static_cast<char*>(PyMem_RawMalloc(length + 1));
    char* saved = static_cast<char*>(PyMem_RawMalloc(length + 1));
    if (!local || !saved) {
        PyMem_RawFree(local);
        PyMem_RawFree(saved);
        return;
    }
    std::memcpy(saved, files, length + 1);
    size_t used = 0;
    bool dropped = false;
    for (const char* p = saved; *p;) {
        if (xmlIsBlank_ch(*p)) {
            ++p;
            continue;
        }
        const char* end = p;
        while (*end && !xmlIsBlank_ch(*end)) ++end;
        char* name = local + used;
        std::memcpy(name, p, end - p);
        name[end - p] = 0;
        if (isNetworkUrl(name)) {
            dropped = true;
        } else {
            used += end - p;
            local[used++] = ' ';
        }
        p = end;
    }
    local[used ? used - 1 : 0] = 0;
    if (dropped) {
        // libxml2 builds its list of catalog files from the variable now, and reads none of them yet
        setenv("XML_CATALOG_FILES", local, 1);
        xmlInitializeCatalog();
        setenv("XML_CATALOG_FILES", saved, 1);
    }
    PyMem_RawFree(local);
    PyMem_RawFree(saved);
}

}  // namespace

void keepSystemCatalogsLocal() noexcept {
    static bool done = false;  // GIL-guarded
    if (done) return;
    done = true;
    setUpLocalCatalogs();
    // libxml2 sets its catalogs up at their first use, unlocked (two first lookups at once would both make its
    // mutex): once here, before any load or document of ours can ask them
    xmlInitializeCatalog();
}

namespace {

// (GIL held)
xmlParserInput* resolveLocally(const char* url, const char* publicId, xmlParserCtxt* ctxt) noexcept {
    forgetNodePaths();  // the resolvers are Python code
    keepSystemCatalogsLocal();
    Ref<> context;
    // Only _private values that are our live parser contexts are trusted as objects.
    bool linked = ctxt && isLinkedParserContext(ctxt->_private);
    if (linked) {
        context = borrow(static_cast<PyObject*>(ctxt->_private));
    } else {
        context = steal(findImpliedContext());
        if (!context) {
            compat::writeUnraisable("krux.arbo._local_resolver");
            return nullptr;
        }
    }
    if (context.get() == Py_None || !PyObject_TypeCheck(context.get(), &KruxResolverContextType)) {
        bool noNetwork, refuseExternal;
        defaultParserRules(&noNetwork, &refuseExternal);
        guardLoadedDocument(ctxt, refuseExternal);
        return loadDefault(noNetwork || (ctxt && (ctxt->options & XML_PARSE_NONET)), url, publicId, ctxt);
    }
    // A context libxml2, libxslt or a validator made to read a document for one of our operations
    // follows the rules of the parser in charge of that operation.
    if (!linked && PyObject_TypeCheck(context.get(), &KruxParserContextType)) {
        auto* pc = reinterpret_cast<KruxParserContext*>(context.get());
        if (pc->parserCtxt != ctxt) guardLoadedDocument(ctxt, pc->refuseExternal != 0);
    }
    return resolveWithContext(context.get(), url, publicId, ctxt);
}

}  // namespace

// An XInclude processing refused for its copies reads nothing more; what one reads counts for its bound.
xmlParserInput* localResolver(const char* url, const char* publicId, xmlParserCtxt* ctxt) noexcept {
    if (includeRefused()) return nullptr;
    // A catalog file read during a lookup loads nothing more (libxml2 reads it with no DTD and no entities unless
    // other code changed its defaults): no Python code runs while the catalogs are asked.
    if (tInCatalogTurn) return nullptr;
    xmlParserInput* input;
    {
        IncludeBound::Pause resolving;  // (the resolvers are Python code)
        GilAcquire gil;
        input = resolveLocally(url, publicId, ctxt);
        resolving.pythonCodeRan();
    }
    // read in pieces: its decoder may be one to run in libxml2's place
    if (input && !readThroughDecoder(input->buf, ctxt)) {
        xmlFreeInputStream(input);
        return nullptr;
    }
    return countIncludeReads(input, url);
}

int internalizeHtmlNames(xmlDict* dict, xmlDoc* doc) noexcept {
    return internalizeHtmlNamesFrom(dict, doc, nullptr, false);
}

int internalizeHtmlNamesFrom(xmlDict* dict, xmlDoc* doc, xmlNode* start, bool startDone) noexcept {
    if (!dict || !doc) return 0;
    auto intern = [dict](const xmlChar** slot) -> bool {
        const xmlChar* name = *slot;
        if (!name) return true;
        const xmlChar* interned = xmlDictLookup(dict, name, -1);
        if (!interned) return false;
        if (interned != name) {
            compat::freeName(nullptr, name);  // the node's own copy (not dictionary-owned here)
            *slot = interned;
        }
        return true;
    };
    xmlNode* top = reinterpret_cast<xmlNode*>(doc);
    constexpr WalkPolicy kInterned = kWalkElementLikeBelow;  // the document's element-like nodes
    // from start on (past its subtree when that is done), else from the document's first child
    xmlNode* node;
    if (!start)
        node = walkFirst<kInterned>(top);
    else if (!startDone && walkVisits<kInterned>(start))
        node = start;
    else
        node = walkNext<kInterned>(start, top, !startDone);
    // loop invariant: every element-like node before node in document order is done
    for (; node; node = walkNext<kInterned>(node, top)) {
        if (node->type != XML_ELEMENT_NODE) continue;
        if (node->name && !xmlDictOwns(dict, node->name) && !intern(&node->name)) return -1;
        for (xmlAttr* attr = node->properties; attr; attr = attr->next)
            if (attr->name && !xmlDictOwns(dict, attr->name) && !intern(&attr->name)) return -1;
    }
    return 0;
}

PyObject* newResolverRegistry() noexcept {
    return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&ResolverRegistryType));
}

PyObject* copyResolverRegistry(PyObject* registry) noexcept {
    if (!registry || registry == Py_None || !PyObject_TypeCheck(registry, &ResolverRegistryType))
        return newResolverRegistry();
    return asRegistry(registry)->ops->copy(asRegistry(registry));
}

bool isResolverRegistry(PyObject* obj) noexcept { return obj && PyObject_TypeCheck(obj, &ResolverRegistryType); }

bool resolvedInputOf(PyObject* obj, ResolvedInput* out) noexcept {
    if (!obj || !PyObject_TypeCheck(obj, &InputDocumentType)) return false;
    auto* doc = reinterpret_cast<KruxInputDocument*>(obj);
    *out = ResolvedInput{doc->kind, doc->dataBytes, doc->fileName, doc->fileObject};
    return true;
}

const char* resolvedInputTypeName() noexcept { return InputDocumentType.tp_name; }

xmlExternalEntityLoader defaultEntityLoader() noexcept { return gDefaultEntityLoader; }

namespace {

PyTypeObject InputDocumentType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._InputDocument",
    .tp_basicsize = sizeof(KruxInputDocument),
    .tp_dealloc = gcDealloc<inputDocumentClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = inputDocumentTraverse,
    .tp_clear = inputDocumentClear,
    .tp_new = inputDocumentNew,
};

PyTypeObject ResolverType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.Resolver",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "This is the base class of all resolvers.",
    .tp_methods = kResolverMethods,
    .tp_new = PyType_GenericNew,
};

PyTypeObject ResolverRegistryType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ResolverRegistry",
    .tp_basicsize = sizeof(KruxResolverRegistry),
    .tp_dealloc = gcDealloc<registryClear>,
    .tp_repr = registryRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = registryTraverse,
    .tp_clear = registryClear,
    .tp_methods = kRegistryMethods,
    .tp_init = registryInit,
    .tp_new = registryNew,
};

}  // namespace

int readyDocloaderTypes(PyObject* module) noexcept {
    if (readyType(module, &InputDocumentType, nullptr, false) < 0) return -1;
    if (readyType(module, &ResolverType, nullptr, true) < 0) return -1;
    return readyType(module, &ResolverRegistryType, &kRegistryOps, false);
}

namespace {

// Whose loader is in force: libxml2 has two, xmlNoNetExternalEntityLoader and the one it starts with, which it
// does not export (the only other function of its own that can be there).
SavedLoader loaderKind(xmlExternalEntityLoader loader) noexcept {
    if (!loader) return SavedLoader::kOther;
    if (loader == xmlNoNetExternalEntityLoader) return SavedLoader::kLibxml2NoNet;
    Dl_info its, libxml2s;
    bool same = dladdr(reinterpret_cast<void*>(loader), &its) &&
                dladdr(reinterpret_cast<void*>(xmlNewInputFromFile), &libxml2s) && its.dli_fbase == libxml2s.dli_fbase;
    return same ? SavedLoader::kLibxml2 : SavedLoader::kOther;
}

}  // namespace

int initDefaultEntityLoader(PyObject*) noexcept {
    // A start-up that runs again after a failed one finds its own loader in place and keeps the one it saved.
    xmlExternalEntityLoader current = xmlGetExternalEntityLoader();
    if (current != reinterpret_cast<xmlExternalEntityLoader>(localResolver)) {
        gDefaultEntityLoader = current;
        gSavedLoader = loaderKind(current);
    }
    // Installed once for the whole process: a loader swapped per parse could be restored by one
    // thread while another thread's parse still relies on it.
    xmlSetExternalEntityLoader(reinterpret_cast<xmlExternalEntityLoader>(localResolver));
    return 0;
}

// ---- LoaderScope ----------------------------------------------------------------------------------------

int LoaderScope::enter(PyObject* parser, bool withResolvers) noexcept {
    Ref<> owner = isParser(parser) ? borrow(parser) : steal(getDefaultParser());
    if (!owner) return -1;
    if (!isParser(owner.get())) owner = borrow(defaultXmlParser() ? defaultXmlParser() : Py_None);
    context_ = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxParserContextType)));
    if (!context_) return -1;
    auto* context = reinterpret_cast<KruxParserContext*>(context_.get());
    auto* p = isParser(owner.get()) ? reinterpret_cast<KruxBaseParser*>(owner.get()) : nullptr;
    // the parser's own registry (not a copy): resolvers added later still take part
    if (initResolverContext(&context->base, p && withResolvers ? p->resolvers : Py_None) < 0) return -1;
    context->noNetwork = p ? (p->parseOptions & XML_PARSE_NONET) != 0 : 1;
    context->refuseExternal = p ? !p->resolveExternal : 1;
    if (pushImpliedContext(context_.get()) < 0) return -1;
    pushed_ = true;
    return 0;
}

void LoaderScope::leave() noexcept {
    if (!pushed_) return;
    pushed_ = false;
    SavedError saved;
    if (popImpliedContext() < 0) compat::writeUnraisable("krux.arbo.LoaderScope");
}

int LoaderScope::raiseIfStored() noexcept {
    if (!context_) return 0;
    auto* exc = &reinterpret_cast<KruxParserContext*>(context_.get())->base.base;
    return exc->ops->raiseIfStored(exc);
}

}  // namespace krux
