// Parser contexts: one reusable libxml2 context per parser, its lock and error log, and the decision
// whether a parse produced an acceptable document.
#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/globals.h>
#include <libxml/hash.h>
#include <libxml/parserInternals.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include "arbo/base/expansion.h"
#include "core/dicthold.h"
#include "core/args.h"
#include "arbo/tree/idrecords.h"
#include "arbo/tree/treehelpers.h"
#include "core/compat_python.h"
#include "arbo/tree/docguard.h"
#include "core/growable.h"
#include "arbo/base/startup.h"
#include "arbo/parse/parser_internal.h"
#include "arbo/parse/saxparser.h"
#include "arbo/tree/movenode.h"
#include "arbo/tree/proxy.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/slots.h"
#include "core/treewalk.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
constexpr char kLockingFailed[] = "parser locking failed";
constexpr char kParserName[] = "parser <%s>";
constexpr char kNotWellFormed[] = "Document is not well formed";
constexpr char kErrorReadingFile[] = "Error reading file '%U': %U";
constexpr char kErrorReading[] = "Error reading '%U'";
constexpr char kExternalEntity[] =
    "External entity resolution is disabled for security reasons when resolving '&%s;'. "
    "Use 'XMLParser(resolve_entities=True)' if you consider it safe to enable it.";
constexpr char kExternalParameterEntity[] =
    "External entity resolution is disabled for security reasons when resolving '%%%s;'. "
    "Use 'XMLParser(resolve_entities=True)' if you consider it safe to enable it.";
constexpr char kExternalEntityUnnamed[] =
    "External entity resolution is disabled for security reasons. "
    "Use 'XMLParser(resolve_entities=True)' if you consider it safe to enable it.";
constexpr char kAmplification[] =
    "Maximum entity amplification factor exceeded: %s expand to more than %llu MB plus %d "
    "times the size of the document read so far; huge_tree=True does not lift this limit\n";
// the same under libxml2's own rule, for documents loaded on a parse's behalf
constexpr char kLoadedAmplification[] =
    "Maximum entity amplification factor exceeded: %s expand to more than %llu MB and more than %d "
    "times the size of the document read so far; huge_tree=True does not lift this limit\n";
// what a refusal charged (the start of kAmplification's sentence)
constexpr char kChargedReferences[] = "entity references";
constexpr char kChargedDefaults[] = "copies of DTD default attributes";
constexpr char kInputConversionFailed[] = "input conversion failed due to input error";
constexpr char kExtraContent[] = "Extra content at the end of the document\n";
constexpr char kHugeTreeHint[] = "; parse with huge_tree=True to lift this limit";
// libxml2's words for its text limit (kLimitTexts renames them)
constexpr char kHugeTextNode[] = "xmlSAX2Characters: huge text node";
constexpr char kHugeAttributeValue[] = "AttValue length too long";
constexpr char kCompressedInput[] =
    "Document is gzip-compressed data, which this parse does not decompress: give it gzip.open(...) instead";
}  // namespace msg

void dropIdRefRecords(xmlDoc* doc) noexcept {
    if (!doc || !doc->refs) return;
    xmlFreeRefTable(static_cast<xmlRefTable*>(doc->refs));
    doc->refs = nullptr;
}

ValidatorHooks validatorHooks = {};

namespace {

// Parser contexts linked to a libxml2 context; the entity loader trusts only these _private values
// (libxml2 copies _private into the contexts it makes for external entities). Guarded by gLinkedLock: a parse
// asks about its own context without the GIL (its error reports) while another thread's context comes and goes.
PointerTable<void> gLinkedContexts;
pthread_mutex_t gLinkedLock = PTHREAD_MUTEX_INITIALIZER;  // held only around one change or look of the table

// A fork while another thread is inside the lock (a parse's error report, with the GIL released) would leave it
// locked in the child for good: the fork takes it (prepare) and gives it back on both sides. A holder takes no
// other lock, so the prepare handlers of krux's locks cannot wait for each other in any order.
void lockLinked() noexcept {
    static pthread_once_t forkHandlers = PTHREAD_ONCE_INIT;
    (void)pthread_once(&forkHandlers, [] {
        auto unlock = [] { pthread_mutex_unlock(&gLinkedLock); };
        (void)pthread_atfork([] { pthread_mutex_lock(&gLinkedLock); }, unlock, unlock);
    });
    pthread_mutex_lock(&gLinkedLock);
}

// Adds (linked) or removes a context from gLinkedContexts; -1 when there was no memory to add it.
int setLinked(void* context, bool linked) noexcept {
    lockLinked();
    int rc = 0;
    if (linked)
        rc = gLinkedContexts.add(context) < 0 ? -1 : 0;
    else
        gLinkedContexts.erase(context);
    pthread_mutex_unlock(&gLinkedLock);
    return rc;
}

KruxParserContext* asContext(PyObject* op) noexcept { return reinterpret_cast<KruxParserContext*>(op); }

// ---- _ResolverContext ---------------------------------------------------------------------------------

int resolverContextClear(KruxExceptionContext* base) noexcept {
    auto* self = reinterpret_cast<KruxResolverContext*>(base);
    Py_SETREF(self->base.excInfo, newRef(Py_None));
    if (self->tempStore && PyObject_TypeCheck(self->tempStore, &KruxTempStoreType)) {
        auto* store = reinterpret_cast<KruxTempStore*>(self->tempStore);
        return store->ops->clear(store);
    }
    return 0;
}

const ExceptionContextOps kResolverContextOps = {
    resolverContextClear,
    exceptionContextOps.storeRaised,
    exceptionContextOps.storeException,
    exceptionContextOps.hasStoredException,
    exceptionContextOps.raiseIfStored,
};

PyObject* resolverContextNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxResolverContext*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->base.ops = &kResolverContextOps;
    self->base.excInfo = newRef(Py_None);
    self->resolvers = newRef(Py_None);
    self->tempStore = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

int resolverContextTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    auto* self = reinterpret_cast<KruxResolverContext*>(op);
    Py_VISIT(self->resolvers);
    Py_VISIT(self->tempStore);
    return exceptionContextTraverse(op, visit, arg);
}

int resolverContextClearSlot(PyObject* op) noexcept {
    auto* self = reinterpret_cast<KruxResolverContext*>(op);
    exceptionContextClearSlot(op);
    Py_CLEAR(self->resolvers);
    Py_CLEAR(self->tempStore);
    return 0;
}

// ---- _ParserContext operations -------------------------------------------------------------------------

PyObject* contextCopy(KruxParserContext* self) noexcept {
    // made without the arguments a subclass's initialiser wants: the copy is filled in below
    Ref<> noArgs = steal(PyTuple_New(0));
    if (!noArgs) return nullptr;
    Ref<> made = steal(Py_TYPE(self)->tp_new(Py_TYPE(self), noArgs.get(), nullptr));
    if (!made) return nullptr;
    if (!PyObject_TypeCheck(made.get(), &KruxParserContextType)) {
        PyErr_SetString(PyExc_TypeError, "context copy is not a parser context");
        return nullptr;
    }
    KruxParserContext* copy = asContext(made.get());
    copy->collectIds = self->collectIds;
    copy->noNetwork = self->noNetwork;
    copy->refuseExternal = self->refuseExternal;
    Py_XSETREF(copy->parserType, self->parserType ? newRef(self->parserType) : nullptr);
    if (self->validator && self->validator != Py_None && validatorHooks.copy) {
        PyObject* validator = validatorHooks.copy(self->validator);
        if (!validator) return nullptr;
        Py_SETREF(copy->validator, validator);
    }
    Ref<> resolvers = steal(copyResolverRegistry(self->base.resolvers ? self->base.resolvers : Py_None));
    if (!resolvers || initParserContext(copy, resolvers.get(), nullptr) < 0) return nullptr;
    return made.release();
}

void contextLink(KruxParserContext* self, xmlParserCtxt* ctxt) noexcept {
    self->parserCtxt = ctxt;
    ctxt->_private = self;
    // an unknown context is never trusted: without memory to record it, the loader uses defaults
    if (setLinked(self, true) < 0) ctxt->_private = nullptr;
}

// Drops the namespace URIs a parse decoded (decodedNamespaceUri), and what it noted of entities' elements
// receiving defaults (chargeDefaultedCopies).
void forgetParseNotes(KruxParserContext* self) noexcept {
    xmlHashFree(std::exchange(self->decodedUris, nullptr), xmlHashDefaultDeallocator);
    xmlHashFree(std::exchange(self->copiedDefaults, nullptr), nullptr);
    xmlFree(std::exchange(self->entityAtDepth, nullptr));
    self->entityDepths = 0;
}

void contextReset(KruxParserContext* self) noexcept {
    xmlParserCtxt* ctxt = self->parserCtxt;
    if (!ctxt) return;
    // the reset asks the dictionary of the last parse what it owns and looks "xml" up in it, with the GIL held
    DictUse use(ctxt->dict);
    // the document of an event-collecting parse belongs to its document object, not to the reset
    if (ctxt->myDoc && self->document && self->document != Py_None &&
        reinterpret_cast<KruxDocument*>(self->document)->xmlDocument == ctxt->myDoc) {
        dropIdRefRecords(ctxt->myDoc);  // (whether the parse ended or failed)
        ctxt->myDoc = nullptr;
    }
    if (ctxt->html) {
        htmlCtxtReset(ctxt);
        ctxt->disableSAX = 0;
    } else {
        xmlClearParserCtxt(ctxt);
        ctxt->nsNr = 0;
    }
}

// ---- validating while parsing, with references kept ----------------------------------------------------

// A validator plugged into the parser takes over its handlers and calls them with the parser's context. libxml2
// then hands the validator the text of an entity at every reference (parsing it again, one level deeper), and
// the handlers behind the validator get it too: a tree that keeps the reference would get both. While a
// validator is plugged into a tree's parse, its content handlers pass over what comes from such an expansion.
template <auto Handler>
struct PassOverExpansions;

template <typename... Args, void (*xmlSAXHandler::*Handler)(void*, Args...)>
struct PassOverExpansions<Handler> {
    static void call(void* ctx, Args... args) noexcept {
        auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
        auto* context = static_cast<KruxParserContext*>(ctxt->_private);
        if (!context || (!ctxt->replaceEntities && ctxt->depth > 0)) return;
        (context->treeHandlers.*Handler)(ctx, args...);
    }
};

// For the same reason the entity itself never gets the nodes of its text: libxml2 parses the text at the first
// reference into a scratch element of its own context, which the handlers never see. So the entity gets them at
// its first reference the tree keeps, from a parse of its text by a context of ours made as libxml2 makes its
// own (xmlParseBalancedChunkMemoryInternal in 2.9) but with the tree's handlers alone (libxml2's parse through
// the validator reported the text's errors already). The nodes make no further reference skip the validator:
// each expands the text again all the same (keptEntityLookup).

void ignoreError(void*, compat::ErrorPtr) noexcept {}

// The lookups of that parse: an entity without nodes yet gets them where the text refers to it (as at a first
// reference), since libxml2's parse through the validator left it none.
xmlEntity* entityLookupForNodes(void* ctx, const xmlChar* name) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    auto* context = static_cast<KruxParserContext*>(ctxt->_private);
    if (!context || !context->treeHandlers.getEntity) return nullptr;
    xmlEntity* entity = context->treeHandlers.getEntity(ctx, name);
    if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY && !entity->children &&
        ctxt->instate == XML_PARSER_CONTENT)
        compat::parseEntityTextAgain(entity);
    return entity;
}

// The nodes of entity's text, parsed where ctxt (the document's context, at depth 0) refers to it; nullptr when
// the text has none, is not well-formed, or memory ran out.
xmlNode* parseEntityNodes(KruxParserContext* context, xmlParserCtxt* ctxt, xmlEntity* entity) noexcept {
    xmlDoc* doc = ctxt->myDoc;
    xmlParserCtxt* scratch = xmlCreateMemoryParserCtxt(reinterpret_cast<const char*>(entity->content),
                                                       xmlStrlen(entity->content));
    if (!scratch) return nullptr;
    xmlNode* root = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("pseudoroot"), nullptr);
    int nsMax = std::max(ctxt->nsNr, 2);  // (libxml2 makes a table of its own, ours lost, while nsMax is 0)
    auto* namespaces = static_cast<const xmlChar**>(xmlMalloc(nsMax * sizeof(xmlChar*)));
    xmlSAXHandler handlers = context->treeHandlers;
    handlers.getEntity = entityLookupForNodes;
    handlers.serror = ignoreError;
    xmlSAXHandler* ownHandlers = std::exchange(scratch->sax, &handlers);
    scratch->userData = scratch;
    xmlDictFree(scratch->dict);
    scratch->dict = ctxt->dict;  // (the names of the document's nodes come from its dictionary)
    xmlNode* nodes = nullptr;
    if (root && namespaces && nodePush(scratch, root) >= 0) {
        scratch->sax2 = ctxt->sax2;
        scratch->str_xml = xmlDictLookup(scratch->dict, reinterpret_cast<const xmlChar*>("xml"), 3);
        scratch->str_xmlns = xmlDictLookup(scratch->dict, reinterpret_cast<const xmlChar*>("xmlns"), 5);
        scratch->str_xml_ns = xmlDictLookup(scratch->dict, XML_XML_NAMESPACE, 36);
        if (ctxt->nsNr > 0) std::memcpy(namespaces, ctxt->nsTab, ctxt->nsNr * sizeof(xmlChar*));
        scratch->nsTab = std::exchange(namespaces, nullptr);  // the namespaces in scope at the reference
        scratch->nsNr = ctxt->nsNr;
        scratch->nsMax = nsMax;
        scratch->input_id = ctxt->input_id + 1;
        scratch->replaceEntities = ctxt->replaceEntities;
        scratch->options = ctxt->options;
        scratch->_private = ctxt->_private;
        scratch->myDoc = doc;
        scratch->instate = XML_PARSER_CONTENT;
        scratch->depth = ctxt->depth + 2;  // libxml2's own parse of the text at this reference is that deep
        scratch->validate = 0;
        scratch->loadsubset = ctxt->loadsubset | (ctxt->validate || ctxt->replaceEntities ? XML_SKIP_IDS : 0);
        scratch->dictNames = ctxt->dictNames;
        scratch->attsDefault = ctxt->attsDefault;
        scratch->attsSpecial = ctxt->attsSpecial;
        // all of the text was charged to the bound at this reference, the entities in it too
        int charged = std::exchange(context->fullyChargedDepth, ctxt->depth);
        xmlParseContent(scratch);
        context->fullyChargedDepth = charged;
        if (scratch->wellFormed && scratch->node == root && scratch->input && *scratch->input->cur == 0 &&
            !compat::ctxtIsStopped(scratch)) {
            nodes = std::exchange(root->children, nullptr);
            root->last = nullptr;
            for (xmlNode* node = nodes; node; node = node->next) node->parent = nullptr;
        }
    }
    scratch->sax = ownHandlers;
    scratch->dict = nullptr;  // (each belongs to the document's context)
    scratch->attsDefault = nullptr;
    scratch->attsSpecial = nullptr;
    scratch->myDoc = nullptr;
    xmlFreeParserCtxt(scratch);
    xmlFree(namespaces);
    forgetIdsBelow(root);
    freeXmlNode(root);  // with what an unbalanced text left in it
    return nodes;
}

// Gives the entity of a reference the tree keeps the nodes of its text, as a parse without a validator does.
void giveEntityItsNodes(KruxParserContext* context, xmlParserCtxt* ctxt, const xmlChar* name) noexcept {
    xmlDoc* doc = ctxt->myDoc;
    xmlEntity* entity = doc ? xmlGetDocEntity(doc, name) : nullptr;
    if (!entity || entity->etype != XML_INTERNAL_GENERAL_ENTITY || entity->children || !entity->content) return;
    xmlNode* nodes = parseEntityNodes(context, ctxt, entity);
    if (!nodes) return;
    entity->children = nodes;
    entity->owner = 1;
    // loop invariant: the nodes before node have the entity as parent
    for (xmlNode* node = nodes; node; node = node->next) {
        node->parent = reinterpret_cast<xmlNode*>(entity);
        if (!node->next) entity->last = node;
    }
}

void keptReference(void* ctx, const xmlChar* name) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    auto* context = static_cast<KruxParserContext*>(ctxt->_private);
    if (!context || (!ctxt->replaceEntities && ctxt->depth > 0)) return;
    if (!ctxt->replaceEntities) giveEntityItsNodes(context, ctxt, name);
    context->treeHandlers.reference(ctx, name);
}

// An entity with nodes is parsed at a reference only when it has none: its text is parsed again at every one,
// for the validator, as when it had none.
xmlEntity* keptEntityLookup(void* ctx, const xmlChar* name) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    auto* context = static_cast<KruxParserContext*>(ctxt->_private);
    if (!context || !context->treeHandlers.getEntity) return nullptr;
    xmlEntity* entity = context->treeHandlers.getEntity(ctx, name);
    if (entity && !ctxt->replaceEntities && entity->etype == XML_INTERNAL_GENERAL_ENTITY && entity->children &&
        ctxt->instate == XML_PARSER_CONTENT)
        compat::parseEntityTextAgain(entity);
    return entity;
}

// A handler of the tree's table that ours replaces while the validator is plugged in.
template <auto Handler, auto Ours>
struct Replaced {
    static void install(xmlSAXHandler* sax) noexcept {
        if (sax->*Handler) sax->*Handler = Ours;
    }
    static void remove(xmlSAXHandler* sax, const xmlSAXHandler& saved) noexcept {
        if (sax->*Handler == Ours) sax->*Handler = saved.*Handler;
    }
};

template <auto Handler>
using PassingOver = Replaced<Handler, PassOverExpansions<Handler>::call>;

template <typename... Replacements>
struct ReplacedHandlers {
    static void install(xmlSAXHandler* sax) noexcept { (Replacements::install(sax), ...); }
    static void remove(xmlSAXHandler* sax, const xmlSAXHandler& saved) noexcept {
        (Replacements::remove(sax, saved), ...);
    }
};

using ContentGuards =
    ReplacedHandlers<PassingOver<&xmlSAXHandler::startElementNs>, PassingOver<&xmlSAXHandler::endElementNs>,
                     PassingOver<&xmlSAXHandler::characters>, PassingOver<&xmlSAXHandler::ignorableWhitespace>,
                     PassingOver<&xmlSAXHandler::cdataBlock>, PassingOver<&xmlSAXHandler::comment>,
                     PassingOver<&xmlSAXHandler::processingInstruction>,
                     Replaced<&xmlSAXHandler::reference, keptReference>,
                     Replaced<&xmlSAXHandler::getEntity, keptEntityLookup>>;

// Plugs self's validator into its context, behind the guards when the parse builds a tree (keeps references).
int plugValidator(KruxParserContext* self, xmlParserCtxt* ctxt) noexcept {
    xmlSAXHandler* sax = ctxt->sax;
    if (validatorHooks.connect(self->validator, ctxt, self->errorLog) < 0) return -1;
    // libxml2's plug leaves the parser's own errors (namespace errors among them) without the structured
    // callback: they would reach the thread's handler instead of the parse's log
    if (sax && sax != ctxt->sax && ctxt->sax) ctxt->sax->serror = sax->serror;
    if (sax && sax != ctxt->sax && sax->reference) {
        ContentGuards::remove(sax, self->treeHandlers);  // (a parse that never cleaned up must not guard its guards)
        self->treeHandlers = *sax;
        ContentGuards::install(sax);
    }
    return 0;
}

void unplugValidator(KruxParserContext* self) noexcept {
    if (self->validator && self->validator != Py_None && validatorHooks.disconnect)
        validatorHooks.disconnect(self->validator);
    xmlParserCtxt* ctxt = self->parserCtxt;
    if (ctxt && ctxt->sax) ContentGuards::remove(ctxt->sax, self->treeHandlers);
}

// ---- the parser's lock as the wait-for registry sees it ----------------------------------------------------

PyObject* parserLockName(const void* lock) noexcept {
    const auto* self = reinterpret_cast<const KruxParserContext*>(static_cast<const char*>(lock) -
                                                                   offsetof(KruxParserContext, lock));
    return lockNameOfType(msg::kParserName, reinterpret_cast<PyTypeObject*>(self->parserType));
}

int parserLockRaise(PyObject* message) noexcept {
    const char* text = PyUnicode_AsUTF8(message);
    return text ? raiseKruxError(errorsState.parserError, text) : -1;
}

constexpr WaitLockType kParserLock = operationLockType(parserLockName, parserLockRaise);

int contextPrepare(KruxParserContext* self, int setDocumentLoader) noexcept {
    // A callback of this very parse (a resolver, a file-like read) parsing with the same parser would wait
    // for itself forever: refuse it. Another thread's parse is waited for, unless that closes a cycle.
    if (heldByThisThread(&self->lock)) return raiseKruxError(errorsState.parserError, msg::kLockingFailed);
    if (takeOperationLock(&self->lock, &kParserLock) < 0) return -1;
    auto unlock = [&] { releaseOperationLock(&self->lock); };
    if (self->errorLog && isConnectableErrorLog(self->errorLog) && clearErrorLog(self->errorLog) < 0) {
        unlock();
        return -1;
    }
    Py_XSETREF(self->document, newRef(Py_None));
    self->expandedBytes = 0;
    self->copiedDefaultBytes = 0;
    self->lostErrorCode = 0;
    self->memoryRanOut = false;
    self->limitJustReported = false;
    self->limitHalted = false;
    self->fullyChargedDepth = INT_MAX;
    self->declaredEntity = nullptr;
    forgetParseNotes(self);
    xmlParserCtxt* ctxt = self->parserCtxt;
    if (ctxt) ctxt->nodelen = 0;  // (libxml2 keeps the length of the last text node of the parse before)
    if (ctxt && ctxt->sax) ctxt->sax->serror = reinterpret_cast<xmlStructuredErrorFunc>(forwardParserError);
    // The library's loader is installed once for the whole process and never swapped back and forth,
    // so that threads parsing at the same time cannot restore each other's loader.
    self->savedEntityLoader = nullptr;
    if (setDocumentLoader && xmlGetExternalEntityLoader() != reinterpret_cast<xmlExternalEntityLoader>(localResolver))
        xmlSetExternalEntityLoader(reinterpret_cast<xmlExternalEntityLoader>(localResolver));
    if (self->validator && self->validator != Py_None && validatorHooks.connect) {
        if (plugValidator(self, ctxt) < 0) {
            if (ctxt && ctxt->sax) ctxt->sax->serror = nullptr;
            unlock();
            return -1;
        }
    }
    return 0;
}

int contextCleanup(KruxParserContext* self) noexcept {
    if (self->parserCtxt && handOverStandIn(self, self->parserCtxt) < 0) PyErr_Clear();  // (chunks hand it over)
    if (self->savedEntityLoader) {
        xmlSetExternalEntityLoader(self->savedEntityLoader);
        self->savedEntityLoader = nullptr;
    }
    unplugValidator(self);
    forgetParseNotes(self);
    delete std::exchange(self->tagTexts, nullptr);
    contextOps(self)->resetParserCtxt(self);
    int rc = contextOps(self)->base.clear(&self->base.base);
    Py_XSETREF(self->document, newRef(Py_None));
    if (self->parserCtxt && self->parserCtxt->sax) self->parserCtxt->sax->serror = nullptr;
    releaseOperationLock(&self->lock);
    return rc;
}

// Scans the log for an entry matching pred; -1 on error.
template <typename Pred>
int logHasEntry(PyObject* log, Pred&& pred) noexcept {
    if (!log || !PyObject_TypeCheck(log, &KruxListErrorLogType)) return 0;
    auto* list = reinterpret_cast<KruxListErrorLog*>(log);
    if (!list->entries || !PyList_Check(list->entries)) return 0;
    for (Py_ssize_t i = list->offset; i < PyList_GET_SIZE(list->entries); ++i) {
        PyObject* entry = PyList_GET_ITEM(list->entries, i);
        if (!PyObject_TypeCheck(entry, &KruxLogEntryType)) continue;
        if (pred(reinterpret_cast<KruxLogEntry*>(entry))) return 1;
    }
    return 0;
}

}  // namespace

bool utf8DecoderGaveUp(KruxParserContext* self) noexcept {
    xmlParserCtxt* ctxt = self->parserCtxt;
    return ctxt && !ctxt->wellFormed && !ctxt->html && ctxt->charset == XML_CHAR_ENCODING_8859_1 &&
           logHasEntry(self->errorLog, [](KruxLogEntry* e) { return e->type == XML_ERR_INVALID_CHAR; });
}

namespace {

xmlDoc* contextHandleParseResultDoc(KruxParserContext* self, KruxBaseParser* parser, xmlDoc* result,
                                    PyObject* filename) noexcept {
    dropIdRefRecords(result);  // (the parse, and its final validation, ended: whether it worked or not)
    xmlParserCtxt* ctxt = self->parserCtxt;
    bool recover = parser && (parser->parseOptions & XML_PARSE_RECOVER);
    bool freeDoc = !self->document || self->document == Py_None;
    // The context lets go of its document before anything here can fail: each path below frees the result
    // at most once, and the context's reset finds nothing left to free again.
    if (xmlDoc* left = std::exchange(ctxt->myDoc, nullptr); left && left != result) freeXmlDoc(left);
    if (result && initDocDict(result) < 0) {
        if (freeDoc) freeXmlDoc(result);
        return nullptr;
    }
    if (result) {
        bool acceptable;
        if (self->validator && self->validator != Py_None && validatorHooks.isInvalid &&
            validatorHooks.isInvalid(self->validator)) {
            acceptable = false;
        } else if (utf8DecoderGaveUp(self) || self->limitHalted) {
            acceptable = false;
        } else if (recover || (ctxt->wellFormed && !parseReportedError(ctxt, self->errorLog))) {
            acceptable = true;
        } else if (!ctxt->replaceEntities && !ctxt->validate) {
            acceptable = logHasOnlyUndeclaredEntityErrors(self->errorLog);
        } else {
            acceptable = false;
        }
        if (!acceptable) {
            if (freeDoc) freeXmlDoc(result);
            result = nullptr;
        }
    }
    if (self->base.base.ops->hasStoredException(&self->base.base)) {
        if (result && freeDoc) freeXmlDoc(result);
        self->base.base.ops->raiseIfStored(&self->base.base);
        return nullptr;
    }
    // a validator's report the log could not take; memory that ran out also where recovery accepts what was
    // built: it is incomplete
    if (takeLostEntry(self->errorLog) < 0 || self->memoryRanOut) {
        if (result && freeDoc) freeXmlDoc(result);
        if (!PyErr_Occurred()) raiseNoMemory();
        return nullptr;
    }
    if (!result) {
        raiseParseError(ctxt, filename, self->errorLog);
        return nullptr;
    }
    if (!result->URL && filename && filename != Py_None) {
        Ref<> name = steal(PyBytes_Check(filename) ? newRef(filename) : encodeFilename(filename));
        if (!name) {
            if (freeDoc) freeXmlDoc(result);
            return nullptr;
        }
        result->URL = xmlStrdup(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name.get())));
    }
    if (!result->encoding) result->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
    settleEntityIds(result);
    if (self->validator && self->validator != Py_None && validatorHooks.addsDefaults &&
        validatorHooks.addsDefaults(self->validator) && validatorHooks.addDefaults) {
        // the default attributes' names go into the document's dictionary with the GIL released
        GilRelease nogil{result->dict};
        if (nogil.failed()) {
            if (freeDoc) freeXmlDoc(result);
            return nullptr;
        }
        validatorHooks.addDefaults(self->validator, result);
    }
    return result;
}

PyObject* contextHandleParseResult(KruxParserContext* self, KruxBaseParser* parser, xmlDoc* result,
                                   PyObject* filename) noexcept {
    xmlDoc* doc = contextOps(self)->handleParseResultDoc(self, parser, result, filename);
    if (!doc) return nullptr;
    if (self->document && self->document != Py_None &&
        reinterpret_cast<KruxDocument*>(self->document)->xmlDocument == doc)
        return newRef(self->document);
    return reinterpret_cast<PyObject*>(documentFactory(doc, reinterpret_cast<PyObject*>(parser)));
}

PyObject* contextNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    if (type == &KruxParserContextType && refuseTupleArguments("_ParserContext", args, kwargs) < 0) return nullptr;
    Ref<> self = steal(resolverContextNew(type, nullptr, nullptr));
    if (!self) return nullptr;
    if (parserContextSetUp(asContext(self.get())) < 0) return nullptr;
    return self.release();
}

// Text of a libxml2 message: UTF-8, else Latin-1, surrounding white space removed.
PyObject* decodeMessage(const char* text) noexcept {
    Py_ssize_t n = static_cast<Py_ssize_t>(std::strlen(text));
    Ref<> decoded = steal(PyUnicode_DecodeUTF8(text, n, nullptr));
    if (!decoded) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
        PyErr_Clear();
        decoded = steal(PyUnicode_DecodeLatin1(text, n, nullptr));
        if (!decoded) return nullptr;
    }
    return PyObject_CallMethod(decoded.get(), "strip", nullptr);
}

}  // namespace

const ParserContextOps parserContextOps = {
    kResolverContextOps,
    contextCopy,
    contextLink,
    contextReset,
    contextPrepare,
    contextCleanup,
    contextHandleParseResult,
    contextHandleParseResultDoc,
};

// ---- building blocks ---------------------------------------------------------------------------------------

int parserContextSetUp(KruxParserContext* self) noexcept {
    self->base.base.ops = &parserContextOps.base;
    self->collectIds = 1;
    self->noNetwork = 1;
    self->refuseExternal = 1;
    self->validator = newRef(Py_None);
    self->document = newRef(Py_None);
    self->errorLog = newErrorLog();
    return self->errorLog ? 0 : -1;
}

int parserContextTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxParserContext* self = asContext(op);
    Py_VISIT(self->errorLog);
    Py_VISIT(self->validator);
    Py_VISIT(self->document);
    Py_VISIT(self->parserType);
    return resolverContextTraverse(op, visit, arg);
}

int parserContextClearSlot(PyObject* op) noexcept {
    KruxParserContext* self = asContext(op);
    Py_CLEAR(self->errorLog);
    Py_CLEAR(self->validator);
    Py_CLEAR(self->document);
    Py_CLEAR(self->parserType);
    return resolverContextClearSlot(op);
}

void parserContextDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    KruxParserContext* self = asContext(op);
    {
        SavedError saved;
        setLinked(self, false);
        forgetParseNotes(self);
        delete std::exchange(self->tagTexts, nullptr);
        if (self->parserCtxt) {
            unplugValidator(self);
            xmlParserCtxt* ctxt = std::exchange(self->parserCtxt, nullptr);
            ctxt->_private = nullptr;
            // a push parse abandoned before close() leaves its half-built document behind
            bool ownedElsewhere = self->document && self->document != Py_None &&
                                  reinterpret_cast<KruxDocument*>(self->document)->xmlDocument == ctxt->myDoc;
            if (ctxt->myDoc && !ownedElsewhere) freeXmlDoc(ctxt->myDoc);
            else dropIdRefRecords(ctxt->myDoc);
            ctxt->myDoc = nullptr;
            xmlFreeParserCtxt(ctxt);
        }
    }
    parserContextClearSlot(op);
    Py_TYPE(op)->tp_free(op);
}

int initResolverContext(KruxResolverContext* self, PyObject* resolvers) noexcept {
    PyObject* registry = resolvers && resolvers != Py_None ? newRef(resolvers) : newResolverRegistry();
    if (!registry) return -1;
    Py_XSETREF(self->resolvers, registry);
    PyObject* store = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxTempStoreType));
    if (!store) return -1;
    Py_XSETREF(self->tempStore, store);
    return 0;
}

int initParserContext(KruxParserContext* self, PyObject* resolvers, xmlParserCtxt* ctxt) noexcept {
    if (initResolverContext(&self->base, resolvers) < 0) return -1;
    if (ctxt) contextOps(self)->linkParserCtxt(self, ctxt);
    return 0;
}

PyObject* newParserContext() noexcept { return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxParserContextType)); }

namespace {

// The texts by which libxml2 reports the size and depth limits that XML_PARSE_HUGE lifts. Some end in
// advice to set that C flag (cut: the advice goes), the others give none; one opens with the name of the
// C function that met it (own: the message starts at the limit's text).
struct LimitText {
    const char* text;
    bool cut;
    bool own = false;
};
constexpr LimitText kLimitTexts[] = {
    {" use XML_PARSE_HUGE option", true},    // element depth
    {", use XML_PARSE_HUGE", true},          // content model depth
    {"Huge input lookup", false},            // text, and input looked ahead at (kLookupLimit)
    {"huge text node", false, true},         // "xmlSAX2Characters: huge text node"
    {"AttValue length too long", false},
    {"Comment too big found", false},
    {"CData section too big found", false},
    {" too big found", false},               // processing instruction
    {"Name too long", false},
};

constexpr size_t kLookupLimit = 2;
static_assert(std::string_view(kLimitTexts[kLookupLimit].text) == "Huge input lookup");

// The limit an error tells of, or nullptr; *length is its message's length without the line feed.
const LimitText* limitOf(compat::ErrorPtr error, size_t* length) noexcept {
    if ((error->domain != XML_FROM_PARSER && error->domain != XML_FROM_HTML) || !error->message) return nullptr;
    const char* message = error->message;
    *length = std::strlen(message);
    while (*length && message[*length - 1] == '\n') --*length;
    for (const LimitText& limit : kLimitTexts) {
        const char* at = std::strstr(message, limit.text);
        if (at && static_cast<size_t>(at - message) < *length) return &limit;
    }
    return nullptr;
}

// A copy of a limit error's message that names the parser option (malloc'd), or nullptr to keep it.
char* messageNamingHugeTree(const xmlParserCtxt* ctxt, compat::ErrorPtr error, const LimitText* limit,
                            size_t length) noexcept {
    if (!limit || (ctxt->options & XML_PARSE_HUGE)) return nullptr;
    const char* message = error->message;
    const char* at = std::strstr(message, limit->text);
    size_t kept = limit->cut ? static_cast<size_t>(at - message) : length;
    if (limit->own) {
        kept -= static_cast<size_t>(at - message);
        message = at;
    }
    size_t size = kept + sizeof(msg::kHugeTreeHint);
    char* text = static_cast<char*>(std::malloc(size));
    if (text) std::snprintf(text, size, "%.*s%s", static_cast<int>(kept), message, msg::kHugeTreeHint);
    return text;
}

// A parse that finds gzip data where its document should start says so instead of finding no document:
// libxml2 decompresses only the files it opens itself. The message (malloc'd), or nullptr to keep it.
char* messageNamingCompression(const xmlParserCtxt* ctxt, compat::ErrorPtr error) noexcept {
    const xmlParserInput* input = ctxt->input;
    if (error->domain != XML_FROM_PARSER || error->code != XML_ERR_DOCUMENT_EMPTY || !input || !input->cur ||
        !input->end || input->end - input->cur < 2 || input->cur[0] != 0x1f || input->cur[1] != 0x8b)
        return nullptr;
    return strdup(msg::kCompressedInput);
}

// An error of the parse ctxt at place (none: nowhere). Like libxml2's own it names the context that raised it,
// by which the error callback finds the parse's log whatever user data the handler passes.
xmlError parseError(xmlParserCtxt* ctxt, xmlParserInput* place, int domain, int code, int level,
                    const char* message) noexcept {
    xmlError error;
    std::memset(&error, 0, sizeof(error));
    error.ctxt = ctxt;
    error.domain = domain;
    error.code = code;
    error.level = static_cast<xmlErrorLevel>(level);
    error.message = const_cast<char*>(message);
    if (place) {
        error.file = const_cast<char*>(place->filename);
        error.line = place->line;
        error.int2 = place->col;
    }
    return error;
}

// Whether error is libxml2's report of an ID already defined for an ID it could not file: its table's insertion
// fails alike for a value it holds and for memory that ran out, and reports both so. The table holds the value
// only in the first case (the look-up allocates nothing).
bool idFilingFailed(const xmlParserCtxt* ctxt, compat::ErrorPtr error) noexcept {
    if (error->domain != XML_FROM_VALID || error->code != XML_DTD_ID_REDEFINED || !error->str1) return false;
    auto* ids = ctxt->myDoc ? static_cast<xmlHashTable*>(ctxt->myDoc->ids) : nullptr;
    return !ids || !xmlHashLookup(ids, reinterpret_cast<const xmlChar*>(error->str1));
}

// A report the parse's log could not take (with the GIL): the parse fails with MemoryError once libxml2 returns
// when memory ran out, never going on as if nothing was reported; any other error is unraisable.
void noteLostReport(KruxParserContext* context, xmlParserCtxt* ctxt, int code) noexcept {
    if (!context->lostErrorCode) context->lostErrorCode = code;
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        haltForLackOfMemory(ctxt, true);
    } else if (PyErr_Occurred()) {
        compat::writeUnraisable("krux.arbo._forwardParserError");
    }
}

}  // namespace

void forwardParserError(void* ctx, compat::ErrorPtr error) noexcept {
    // ctx is the user data of the context that raised the error: that context itself, unless a schema
    // validator's plug took its place; an error names the context that raised it (ours as libxml2's do)
    auto* ctxt = static_cast<xmlParserCtxt*>(error->ctxt ? error->ctxt : ctx);
    if (!ctxt || !ctxt->_private) {
        receiveXmlError(nullptr, error);
        return;
    }
    auto* parse = static_cast<KruxParserContext*>(ctxt->_private);
    if (idFilingFailed(ctxt, error)) {
        haltForLackOfMemory(ctxt, true);  // (the report is not the document's: no log takes it)
        return;
    }
    // a later carrier of an ID value: the value has two carriers, which removals must hand over
    if (error->code == XML_DTD_ID_REDEFINED && ctxt->myDoc) noteSharedIdValues(ctxt->myDoc);
    size_t length = 0;
    const LimitText* limit = limitOf(error, &length);
    if (reportTellsOfNoMemory(error)) {
        // libxml2 stops at some limits (an attribute value's length) through its out-of-memory exit, which
        // tells of memory running out right after the limit: the limit stopped the parse, memory did not run out
        if (std::exchange(parse->limitJustReported, false) && error->code == XML_ERR_NO_MEMORY) {
            parse->limitHalted = true;
            return;
        }
        noteOutOfMemory(error);
        haltForLackOfMemory(ctxt, true);  // what the parse would build on is incomplete
    }
    parse->limitJustReported = limit != nullptr;
    if (tellsOfHugeTextNode(error)) parse->limitHalted = true;
    // libxml2 reads an attribute value in the input it looks ahead in: one past 10 MB that comes in pieces (a file,
    // input it decodes) meets that limit a few kilobytes before its own, and is named as where it comes whole
    xmlError copy;
    if (limit == &kLimitTexts[kLookupLimit] && ctxt->instate == XML_PARSER_ATTRIBUTE_VALUE) {
        std::memcpy(&copy, error, sizeof(copy));
        copy.code = XML_ERR_ATTRIBUTE_NOT_FINISHED;
        copy.message = const_cast<char*>(msg::kHugeAttributeValue);
        error = &copy;
        limit = limitOf(error, &length);
    }
    // libxml2 tells of its limits in terms of its C API: the log tells of the option that lifts them
    char* renamed = messageNamingHugeTree(ctxt, error, limit, length);
    if (!renamed) renamed = messageNamingCompression(ctxt, error);
    if (renamed) {
        if (error != &copy) std::memcpy(&copy, error, sizeof(copy));
        copy.message = renamed;
        error = &copy;
    }
    {
        GilAcquire gil;
        auto* context = static_cast<KruxParserContext*>(ctxt->_private);
        // a context of its own, made for an entity's text, builds nodes it frees afterwards
        NodePathParseReport report(ctxt == context->parserCtxt, ctxt->node);
        if (!context->errorLog || receiveErrorRecord(context->errorLog, error) < 0)
            noteLostReport(context, ctxt, error->code);
    }
    std::free(renamed);
}

int raiseParseError(xmlParserCtxt* ctxt, PyObject* filename, PyObject* errorLog) noexcept {
    xmlError* last = &ctxt->lastError;
    if (filename && filename != Py_None && last->domain == XML_FROM_IO) {
        Ref<> name;
        if (PyBytes_Check(filename))
            name = steal(decodeFilenameWithLength(reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(filename)),
                                                  PyBytes_GET_SIZE(filename)));
        else
            name = steal(PyObject_Str(filename));
        if (!name) return -1;
        if (last->message) {
            Ref<> message = steal(decodeMessage(last->message));
            if (!message) return -1;
            PyErr_Format(PyExc_OSError, msg::kErrorReadingFile, name.get(), message.get());
        } else {
            PyErr_Format(PyExc_OSError, msg::kErrorReading, name.get());
        }
        return -1;
    }
    auto* context =
        isLinkedParserContext(ctxt->_private) ? static_cast<KruxParserContext*>(ctxt->_private) : nullptr;
    // memory that ran out anywhere in the parse is the cause of what followed
    if ((context && context->memoryRanOut) || logTellsOfNoMemory(errorLog)) {
        raiseNoMemory();
        return -1;
    }
    int hasEntries = errorLog ? PyObject_IsTrue(errorLog) : 0;
    if (hasEntries < 0) return -1;
    if (hasEntries) {
        Ref<> exc = steal(buildParseException(errorLog, errorsState.xmlSyntaxError, msg::kNotWellFormed));
        if (!exc) return -1;
        // The exception reports this parse alone, not whatever else the thread logged before it.
        Ref<> own = steal(copyErrorLog(errorLog));
        if (!own || PyObject_SetAttrString(exc.get(), "error_log", own.get()) < 0) return -1;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
        return -1;
    }
    Ref<> exc;
    PyObject* fname = filename ? filename : Py_None;
    if (last->message) {
        Ref<> message = steal(decodeMessage(last->message));
        if (!message) return -1;
        if (last->line > 0) {
            message = steal(PyUnicode_FromFormat("line %d: %U", last->line, message.get()));
            if (!message) return -1;
        }
        exc = steal(PyObject_CallFunction(errorsState.xmlSyntaxError, "OiiiO", message.get(), last->code, last->line,
                                          last->int2, fname));
    } else {
        // Nothing said why (the error could not be logged): what the first error the log could not take, or the
        // parse's error number, says
        int code = context && context->lostErrorCode ? context->lostErrorCode
                   : last->code != XML_ERR_OK        ? last->code
                                                     : ctxt->errNo;
        if (code == XML_ERR_OK) code = XML_ERR_INTERNAL_ERROR;
        const char* why = msg::kNotWellFormed;
        int line = last->line > 0 ? last->line : ctxt->input ? ctxt->input->line : 0;
        int column = last->line > 0 ? last->int2 : ctxt->input ? ctxt->input->col : 0;
        Ref<> message = steal(line > 0 ? PyUnicode_FromFormat("line %d: %s", line, why) : PyUnicode_FromString(why));
        if (!message) return -1;
        exc = steal(
            PyObject_CallFunction(errorsState.xmlSyntaxError, "OiiiO", message.get(), code, line, column, fname));
    }
    if (!exc) return -1;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return -1;
}

bool logHasOnlyUndeclaredEntityErrors(PyObject* log) noexcept {
    return !logHasEntry(log, [](KruxLogEntry* e) {
        return e->level >= XML_ERR_ERROR && e->type != XML_WAR_UNDECLARED_ENTITY &&
               e->type != XML_ERR_UNDECLARED_ENTITY;
    });
}

bool parseReportedError(xmlParserCtxt* ctxt, PyObject* log) noexcept {
    if (ctxt->lastError.level >= XML_ERR_ERROR) return true;
    // e.g. an undefined prefix (the document stays well-formed) and then an xml:space value warning
    return logHasEntry(log, [](KruxLogEntry* e) { return e->level >= XML_ERR_ERROR; }) != 0;
}

bool isLinkedParserContext(const void* candidate) noexcept {
    if (!candidate) return false;
    lockLinked();
    bool linked = gLinkedContexts.contains(candidate);
    pthread_mutex_unlock(&gLinkedLock);
    return linked;
}

void haltForLackOfMemory(xmlParserCtxt* ctxt, bool flagsOnly) noexcept {
    if (isLinkedParserContext(ctxt->_private))
        static_cast<KruxParserContext*>(ctxt->_private)->memoryRanOut = true;
    else
        noteSilentOutOfMemory();  // a context libxml2 made (a DTD's parse): the operation's watch fails it
    // (a report comes from deep inside libxml2, whose caller goes on from where its input is: flags only)
    if (flagsOnly)
        compat::markParserStopped(ctxt, XML_ERR_NO_MEMORY);
    else
        compat::haltParser(ctxt, XML_ERR_NO_MEMORY);
}

void reportLoaderError(xmlParserCtxt* ctxt, int code, const char* message, const char* url) noexcept {
    if (!ctxt) return;
    // Graded like libxml2's own failed loads: a resource that cannot be had only matters to validation.
    xmlError error = parseError(ctxt, ctxt->input, XML_FROM_IO, code, ctxt->validate ? XML_ERR_ERROR : XML_ERR_WARNING,
                                message);
    error.file = const_cast<char*>(url);
    error.str1 = const_cast<char*>(url);
    xmlCopyError(&error, &ctxt->lastError);
    // and as the thread's last error, as libxml2 keeps its own failed loads': what libxml2 asks of it after a load
    // (whether a schema could not be located or not be parsed) then reads this load's, not an older error's
    xmlCopyError(&error, &xmlLastError);
    ctxt->errNo = code;
    noteLoadFailure(&error);
    if (ctxt->sax && ctxt->sax->initialized == XML_SAX2_MAGIC &&
        ctxt->sax->serror == reinterpret_cast<xmlStructuredErrorFunc>(forwardParserError)) {
        forwardParserError(ctxt, &error);
    } else if (isLinkedParserContext(ctxt->_private)) {
        // a context libxml2 made for an external entity: the error belongs to the parse that owns it
        auto* owner = static_cast<KruxParserContext*>(ctxt->_private);
        GilAcquire gil;
        if (owner->errorLog && receiveErrorRecord(owner->errorLog, &error) < 0) noteLostReport(owner, ctxt, code);
    } else if (xmlStructuredErrorFunc handler = structuredHandler()) {
        // a context libxml2 or libxslt made to load a document (a DTD, an inclusion, document()): the
        // operation's connected log, where libxml2 reports its own failed loads
        handler(xmlStructuredErrorContext, &error);
    }
}

xmlParserInput* documentInput(xmlParserCtxt* ctxt) noexcept {
    // (never ctxt->input: libxml2 2.9 frees a parameter entity's input that it pushed after the parse had stopped,
    // and leaves it on the stack)
    return ctxt && ctxt->inputNr > 0 && ctxt->inputTab ? ctxt->inputTab[0] : nullptr;
}

EncoderFailure pendingUndecodedBytes(xmlParserCtxt* ctxt) noexcept {
    EncoderFailure failure;
    xmlParserInput* input = documentInput(ctxt);
    xmlParserInputBuffer* buf = input ? input->buf : nullptr;
    if (!buf || !buf->encoder || !buf->raw) return failure;
    size_t n = xmlBufUse(buf->raw);
    const xmlChar* data = xmlBufContent(buf->raw);
    failure.count = static_cast<int>(n < 4 ? n : 4);
    if (data) std::memcpy(failure.bytes, data, static_cast<size_t>(failure.count));
    return failure;
}

EncoderFailure inputEncoderFailure(xmlParserCtxt* ctxt, bool atEnd) noexcept {
    xmlParserInput* input = documentInput(ctxt);
    xmlParserInputBuffer* buf = input ? input->buf : nullptr;
    if (!buf) return EncoderFailure();
    EncoderFailure own = readerFailure(buf);  // where krux decoded in libxml2's place
    if (own.failed) return own;
    // a parse that failed or was stopped may leave input unread anyway
    bool unread = atEnd && buf->encoder && buf->raw && xmlBufUse(buf->raw) > 0 && ctxt->wellFormed &&
                  !compat::ctxtIsStopped(ctxt);
    if (buf->error != XML_IO_ENCODER && !unread) return EncoderFailure();
    EncoderFailure failure = pendingUndecodedBytes(ctxt);
    failure.failed = true;
    return failure;
}

namespace {

// Makes error the parse's last one, marks the document not well-formed and logs the error (libxml2's own
// structured handler path).
void reportFatalError(xmlParserCtxt* ctxt, xmlError* error) noexcept {
    xmlCopyError(error, &ctxt->lastError);
    ctxt->errNo = error->code;
    ctxt->wellFormed = 0;
    if (ctxt->sax && ctxt->sax->initialized == XML_SAX2_MAGIC &&
        ctxt->sax->serror == reinterpret_cast<xmlStructuredErrorFunc>(forwardParserError))
        forwardParserError(ctxt, error);
}

}  // namespace

void reportEncoderFailure(xmlParserCtxt* ctxt, const EncoderFailure& failure) noexcept {
    if (!ctxt || (ctxt->lastError.domain == XML_FROM_I18N && ctxt->lastError.code == XML_I18N_CONV_FAILED)) return;
    // libxml2's own words for it, which it only sends to the thread's handler
    char message[96];
    int used = std::snprintf(message, sizeof(message), "%s", msg::kInputConversionFailed);
    for (int i = 0; i < failure.count && used > 0 && static_cast<size_t>(used) < sizeof(message); ++i)
        used += std::snprintf(message + used, sizeof(message) - static_cast<size_t>(used), "%s0x%02X",
                              i ? " " : ", bytes ", failure.bytes[i]);
    if (used > 0 && static_cast<size_t>(used) < sizeof(message) - 1) std::strcat(message, "\n");
    xmlError error = parseError(ctxt, documentInput(ctxt), XML_FROM_I18N, XML_I18N_CONV_FAILED, XML_ERR_FATAL, message);
    reportFatalError(ctxt, &error);
}

bool reportNulAfterDocument(xmlParserCtxt* ctxt) noexcept {
    xmlParserInput* input = ctxt ? ctxt->input : nullptr;
    if (!input || ctxt->html || !ctxt->wellFormed || ctxt->inputNr != 1 || ctxt->instate != XML_PARSER_EOF ||
        !input->cur || !input->end || input->cur >= input->end || *input->cur != 0)
        return false;
    xmlError error = parseError(ctxt, input, XML_FROM_PARSER, XML_ERR_DOCUMENT_END, XML_ERR_FATAL, msg::kExtraContent);
    reportFatalError(ctxt, &error);
    return true;
}

const char* detectUtf32(const unsigned char* b, size_t length, int* bomLength) noexcept {
    *bomLength = 0;
    if (length < 4) return nullptr;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) {
        *bomLength = 4;
        return "UTF-32BE";
    }
    if (b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) {
        *bomLength = 4;
        return "UTF-32LE";
    }
    xmlCharEncoding enc = xmlDetectCharEncoding(b, static_cast<int>(length));
    if (enc == XML_CHAR_ENCODING_UCS4LE) return "UTF-32LE";
    if (enc == XML_CHAR_ENCODING_UCS4BE) return "UTF-32BE";
    return nullptr;
}

namespace {

// Reports the refusal of an external entity and marks the document not well-formed.
void refuseExternalEntity(xmlParserCtxt* ctxt, xmlEntity* entity, const xmlChar* name) noexcept {
    xmlParserInput* input = ctxt->input;
    if (input && !input->filename && ctxt->inputNr >= 2) input = ctxt->inputTab[ctxt->inputNr - 2];
    // The reference as written: '&name;' for a general entity, '%name;' for a parameter entity.
    const char* text = entity->etype == XML_EXTERNAL_PARAMETER_ENTITY ? msg::kExternalParameterEntity
                                                                       : msg::kExternalEntity;
    size_t size = std::strlen(text) + xmlStrlen(name) + 1;
    char* message = static_cast<char*>(xmlMalloc(size));
    if (message) std::snprintf(message, size, text, reinterpret_cast<const char*>(name));
    xmlError error = parseError(ctxt, input, XML_FROM_PARSER, XML_ERR_EXT_ENTITY_STANDALONE, XML_ERR_FATAL,
                                message ? message : msg::kExternalEntityUnnamed);
    error.str1 = reinterpret_cast<char*>(const_cast<xmlChar*>(name));
    error.node = entity;
    xmlStructuredErrorFunc handler = structuredHandler();
    if (handler) {
        handler(xmlStructuredErrorContext, &error);
    } else if (ctxt->_private && ctxt->sax && ctxt->sax->serror) {
        // Without a connected log the refusal still belongs in the parse's own log, so that the
        // exception names the real cause rather than an undeclared entity.
        ctxt->sax->serror(ctxt->userData, &error);
    }
    xmlFree(message);
    ctxt->wellFormed = 0;
}

// ---- the bound on entity expansion ----------------------------------------------------------------------

// As newer libxml2 bounds it: what references expand to may reach a fixed allowance (expansionAllowance())
// plus kMaxAmplification times the input read so far. Every reference costs kReferenceCost on top of its text
// (at least what it takes in the input), so that entities expanding to nothing still count.
constexpr unsigned long long kReferenceCost = 4;
constexpr size_t kMaxEntityNesting = 1024;
// expandedBytes of a parse that the bound stopped
constexpr unsigned long long kRefused = ~0ULL;

// Bytes of the document read so far by the parse's own libxml2 context.
unsigned long long inputConsumed(xmlParserCtxt* ctxt) noexcept {
    if (!ctxt) return 0;
    unsigned long long consumed = ctxt->sizeentities;
    for (int i = 0; i < ctxt->inputNr; ++i) {
        xmlParserInput* input = ctxt->inputTab[i];
        if (input && input->cur && input->base) consumed += input->consumed + (input->cur - input->base);
    }
    return consumed;
}

// The entity a reference names, name[0..length) at any length (libxml2 reads names up to 50 000 bytes, and
// past that with huge_tree): predefined ones only when predefined is set.
xmlEntity* entityNamed(xmlDoc* doc, const xmlChar* name, size_t length, bool predefined) noexcept {
    GrowableArray<xmlChar, 128> key;
    if (!key.append(name, length) || !key.push(0)) return nullptr;
    if (predefined) {
        if (xmlEntity* entity = xmlGetPredefinedEntity(key.data())) return entity;
    }
    return doc ? xmlGetDocEntity(doc, key.data()) : nullptr;
}

// The bytes entity's replacement text expands to, counting each reference inside it as kReferenceCost, or as
// its own length when longer (reading it is work as much as copying text); anything at or over cap gives cap,
// so that the work done here stays within about cap bytes read. With copiedDefaults (see KruxParserContext),
// instead the bytes of the defaults the elements of that expansion received, within the same work.
unsigned long long expandedSize(xmlDoc* doc, xmlEntity* entity, unsigned long long cap,
                                xmlHashTable* copiedDefaults = nullptr) noexcept {
    struct Frame {
        const xmlChar* cur;  // next byte of the entity's content to scan
        const xmlChar* end;
    };
    GrowableArray<Frame> stack;
    unsigned long long total = 0, defaults = 0;
    auto enter = [&stack, &defaults, copiedDefaults](xmlEntity* e) -> bool {
        if (copiedDefaults) defaults += reinterpret_cast<uintptr_t>(xmlHashLookup(copiedDefaults, e->name));
        if (!e->content) return true;
        return stack.push(Frame{e->content, e->content + (e->length > 0 ? e->length : 0)});
    };
    if (!enter(entity)) return cap;
    // loop invariant: total counts every byte and reference scanned so far, in all frames
    while (!stack.empty() && total < cap && defaults < cap) {
        Frame& frame = stack.back();
        if (frame.cur >= frame.end) {
            stack.pop();
            continue;
        }
        const xmlChar* amp = static_cast<const xmlChar*>(std::memchr(frame.cur, '&', frame.end - frame.cur));
        if (!amp) {
            total += frame.end - frame.cur;
            frame.cur = frame.end;
            continue;
        }
        total += amp - frame.cur;
        const xmlChar* semi = static_cast<const xmlChar*>(std::memchr(amp, ';', frame.end - amp));
        if (!semi) {
            total += frame.end - amp;
            frame.cur = frame.end;
            continue;
        }
        frame.cur = semi + 1;
        total += std::max<unsigned long long>(kReferenceCost, semi - amp + 1);
        if (amp[1] == '#' || semi == amp + 1) continue;  // a character reference (or no name)
        xmlEntity* inner = entityNamed(doc, amp + 1, semi - amp - 1, true);
        if (inner && inner->etype == XML_INTERNAL_PREDEFINED_ENTITY) {
            total += 1;
            continue;
        }
        if (!inner || inner->etype != XML_INTERNAL_GENERAL_ENTITY) continue;
        // nesting this deep is a loop, which libxml2 reports once the expansion runs
        if (stack.size() >= kMaxEntityNesting || !enter(inner)) return cap;
    }
    if (copiedDefaults) total = std::max(defaults, total < cap ? 0 : cap);
    return total < cap ? total : cap;
}

// Reports an expansion past the bound (the allowance plus amplification times the input) at place, as the
// parser reports errors; charged says what passed it (msg::kChargedReferences or msg::kChargedDefaults).
// rule is the message's format, msg::kAmplification or msg::kLoadedAmplification.
void reportAmplification(xmlParserCtxt* ctxt, xmlParserInput* place, const char* charged, int amplification,
                         const char* rule = msg::kAmplification) noexcept {
    char message[sizeof(msg::kLoadedAmplification) + sizeof(msg::kChargedDefaults) + 32];
    std::snprintf(message, sizeof(message), rule, charged, expansionAllowance() / 1000000, amplification);
    xmlError error = parseError(ctxt, place, XML_FROM_PARSER, XML_ERR_ENTITY_LOOP, XML_ERR_FATAL, message);
    if (isLinkedParserContext(ctxt->_private)) {
        // the parse's own error, in its own log also where a validator took over the parser's handlers (whose
        // error handler then gets the validator's data, not the parser's context)
        xmlCopyError(&error, &ctxt->lastError);
        forwardParserError(ctxt, &error);
        return;
    }
    xmlStructuredErrorFunc handler = structuredHandler();
    if (handler) {
        handler(xmlStructuredErrorContext, &error);
    } else if (ctxt->sax && ctxt->sax->serror) {
        ctxt->sax->serror(ctxt->userData, &error);
    }
}

// Reports an expansion past the bound and stops the whole parse: this context and, when this one parses an
// entity's content, the document's own. The lookup may come from inside a start tag (a namespace URI decoded,
// an attribute value checked), whose values still point into the input: nothing is freed here. By default
// what passed the bound is what references expanded to; the copies of the DTD's defaults say so.
xmlEntity* refuseExpansion(xmlParserCtxt* ctxt, KruxParserContext* context,
                           const char* charged = msg::kChargedReferences,
                           int amplification = kMaxAmplification) noexcept {
    xmlParserCtxt* top = context->parserCtxt ? context->parserCtxt : ctxt;
    if (context->expandedBytes != kRefused)  // (once: a lookup libxml2 still makes on its way out is refused silently)
        reportAmplification(ctxt, top->input ? top->input : ctxt->input, charged, amplification);
    context->expandedBytes = kRefused;  // whatever still looks an entity up is refused as well
    compat::haltParser(ctxt, XML_ERR_ENTITY_LOOP);
    compat::haltParser(top, XML_ERR_ENTITY_LOOP);
    return nullptr;
}

// What this parse's references may expand to, with the input read so far.
unsigned long long expansionBudget(xmlParserCtxt* ctxt, KruxParserContext* context) noexcept {
    return expansionAllowance() + kMaxAmplification * inputConsumed(context->parserCtxt ? context->parserCtxt : ctxt);
}

// Copies of the DTD's defaults are counted on their own, over the same allowance as references and with
// libxml2's ratio for copies of entity content (ten times the input read, as for loaded documents): an element
// may get a default as long as a namespace URI at every start tag, as MathML's and SVG's DTDs give it (34 bytes
// on "<m/>"), where a default ten times the size of the elements it goes to, or larger, is refused at scale
// (a kilobyte on 20 000 elements is 20 MB from 81 KB).
constexpr int kDefaultsAmplification = 10;

// What copies of the DTD's defaults may add to this parse, with the input read so far.
unsigned long long defaultsBudget(xmlParserCtxt* ctxt, KruxParserContext* context) noexcept {
    xmlParserCtxt* top = context->parserCtxt ? context->parserCtxt : ctxt;
    return expansionAllowance() + kDefaultsAmplification * inputConsumed(top);
}

// Adds bytes to what copies of the DTD's defaults added to this parse; false when that passes their bound
// (refused).
bool chargeDefaultBytes(xmlParserCtxt* ctxt, KruxParserContext* context, unsigned long long bytes) noexcept {
    if (context->expandedBytes == kRefused) {
        refuseExpansion(ctxt, context);
        return false;
    }
    unsigned long long budget = defaultsBudget(ctxt, context);
    unsigned long long used = context->copiedDefaultBytes;
    context->copiedDefaultBytes = used = used + bytes < used ? ~0ULL : used + bytes;
    if (used <= budget) return true;
    refuseExpansion(ctxt, context, msg::kChargedDefaults, kDefaultsAmplification);
    return false;
}

// Adds cost to what this parse's references expanded to; refuses past the bound.
xmlEntity* chargeExpansion(xmlParserCtxt* ctxt, KruxParserContext* context, xmlEntity* entity,
                           bool wholeExpansion) noexcept {
    unsigned long long budget = expansionBudget(ctxt, context);
    unsigned long long used = context->expandedBytes;
    if (used >= budget) return refuseExpansion(ctxt, context);
    used += kReferenceCost + (wholeExpansion ? expandedSize(ctxt->myDoc, entity, budget - used + 1)
                                             : static_cast<unsigned long long>(entity->length > 0 ? entity->length : 0));
    context->expandedBytes = used;
    return used > budget ? refuseExpansion(ctxt, context) : entity;
}

// For a reference replaced where DTD defaults apply: notes entity as the one whose text deeper start tags are
// in (chargeDefaultedCopies), and charges what the defaults in its elements add when a tree copies them
// (parsed once, an entity's elements are copied for every further reference). False when refused.
bool chargeCopiedDefaults(xmlParserCtxt* ctxt, KruxParserContext* context, xmlEntity* entity) noexcept {
    int depth = ctxt->depth;
    if (depth >= 0 && depth >= context->entityDepths) {
        int size = std::max(depth + 1, 2 * context->entityDepths);
        auto* grown = static_cast<xmlEntity**>(xmlRealloc(context->entityAtDepth, size * sizeof(xmlEntity*)));
        if (!grown) return true;  // (then the start tags below charge their copies only)
        std::fill(grown + context->entityDepths, grown + size, nullptr);
        context->entityAtDepth = grown;
        context->entityDepths = size;
    }
    if (depth >= 0) context->entityAtDepth[depth] = entity;
    if (!context->copiedDefaults) return true;
    // without nodes yet, its text is parsed (again): its start tags charge and note their defaults afresh
    if (!entity->children) {
        xmlHashRemoveEntry(context->copiedDefaults, entity->name, nullptr);
        return true;
    }
    unsigned long long budget = defaultsBudget(ctxt, context);
    unsigned long long copied = expandedSize(ctxt->myDoc, entity, budget + 1, context->copiedDefaults);
    return copied == 0 || chargeDefaultBytes(ctxt, context, copied);
}

// Whether this lookup is the one libxml2 makes right after declaring an internal entity of this name (to keep
// its original text); it forgets the declaration either way, since that lookup comes next.
bool declaredJustNow(KruxParserContext* context, const xmlEntity* entity) noexcept {
    const xmlChar* declared = std::exchange(context->declaredEntity, nullptr);
    return declared && xmlStrEqual(declared, entity->name);
}

// The expansion bound for a parse of our own (its _private is its parser context, as in every context whose
// lookups these are). libxml2 keeps a bound itself only on copies into a tree and only without huge_tree
// (none at all from 2.11 on: it then counts everything itself).
xmlEntity* boundedEntityExpansion(xmlParserCtxt* ctxt, xmlEntity* entity) noexcept {
    if constexpr (!compat::kEntityBoundOnlyForTrees) return entity;
    if (!entity) return entity;
    auto* context = static_cast<KruxParserContext*>(ctxt->_private);
    if (!context) return entity;
    // Lookups come in document order, each reference's own before those in its text (at a greater depth):
    // one at the charged depth or above, whatever its entity, is past the fully charged reference's text
    // (an external entity's text, parsed one level deeper, is not part of it).
    if (ctxt->depth <= context->fullyChargedDepth) context->fullyChargedDepth = INT_MAX;
    if (entity->etype != XML_INTERNAL_GENERAL_ENTITY) return entity;
    if (ctxt->replaceEntities && ctxt->attsDefault && !chargeCopiedDefaults(ctxt, context, entity)) return nullptr;
    // the lookup libxml2 makes right after a declaration (to keep its original text) expands nothing; for a
    // name declared again it finds the first declaration, whose text it already has
    if (!entity->orig || declaredJustNow(context, entity)) return entity;
    if (ctxt->depth > context->fullyChargedDepth) return entity;  // inside text already counted
    // A reference an attribute value keeps, as written, is charged with its start tag, as are those the value
    // keeps from a default in the DTD (chargeKeptReferences): every read of the value expands them. Not so
    // inside the text of one the parse's own context expands into a string (an attribute value's first
    // reference to an entity, read for its checks): everything in it is expanded then.
    bool expandingText = ctxt == context->parserCtxt && ctxt->depth > 0;
    if (!ctxt->replaceEntities && ctxt->instate == XML_PARSER_ATTRIBUTE_VALUE && !expandingText) return entity;
    // Replaced, the reference expands to all of the text with the entities in it; kept, it is a reference node
    // that every read of its parent's text expands just as much (or, with no nodes kept, its text is parsed
    // again).
    context->fullyChargedDepth = ctxt->depth;
    return chargeExpansion(ctxt, context, entity, true);
}

// Calls charge(entity) for each reference to an internal general entity in text[0..end); false as soon as
// a call does.
template <typename Charge>
bool forEachReference(xmlDoc* doc, const xmlChar* text, const xmlChar* end, Charge charge) noexcept {
    while (text < end) {
        const xmlChar* amp = static_cast<const xmlChar*>(std::memchr(text, '&', end - text));
        if (!amp) return true;
        const xmlChar* semi = static_cast<const xmlChar*>(std::memchr(amp, ';', end - amp));
        if (!semi) return true;
        text = semi + 1;
        if (amp[1] == '#' || semi == amp + 1 || !doc) continue;  // a character reference (or no name)
        xmlEntity* entity = entityNamed(doc, amp + 1, semi - amp - 1, false);
        if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY && !charge(entity)) return false;
    }
    return true;
}

// Calls charge(entity) for each reference to an internal general entity kept in a start tag's attribute
// values (and, with namespaces, its namespace declarations); false as soon as a call does. libxml2 gives
// the values with the references as written ("&name;", an '&' of the text as "&#38;").
template <typename Charge>
bool forEachKeptReference(xmlDoc* doc, int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                          const xmlChar** attributes, Charge charge) noexcept {
    for (int i = 0; i < nbNamespaces; ++i) {
        const xmlChar* value = namespaces[2 * i + 1];
        if (value && !forEachReference(doc, value, value + xmlStrlen(value), charge)) return false;
    }
    for (int i = 0; i < nbAttributes; ++i) {
        const xmlChar* value = attributes[5 * i + 3];
        if (value && !forEachReference(doc, value, attributes[5 * i + 4], charge)) return false;
    }
    return true;
}

// How many of a start tag's nbAttributes attributes go to the element: libxml2 gives the nbDefaulted ones from the
// DTD's defaults last, and the element (or a target) gets them only when the parse completes attributes.
int copiedAttributes(xmlParserCtxt* ctxt, int nbAttributes, int nbDefaulted) noexcept {
    return ctxt->loadsubset & XML_COMPLETE_ATTRS ? nbAttributes : nbAttributes - nbDefaulted;
}

// The bytes a copy of value[0..end) adds to a tree: its text when references are replaced (libxml2 decoded it);
// kept, its text around the references, which are charged as those written in a tag (chargeKeptReferences).
unsigned long long copiedText(xmlParserCtxt* ctxt, const xmlChar* value, const xmlChar* end) noexcept {
    unsigned long long copied = end - value;
    if (ctxt->replaceEntities) return copied;
    forEachReference(ctxt->myDoc, value, end, [&copied](xmlEntity* entity) {
        copied -= std::min<unsigned long long>(copied, xmlStrlen(entity->name) + 2);
        return true;
    });
    return copied;
}

// Whether the DTDs declare value as the default of the attribute prefix:name (prefix null: none) on the element
// named qname.
bool declaredDefault(xmlDoc* doc, const xmlChar* qname, const xmlChar* name, const xmlChar* prefix,
                     const xmlChar* value) noexcept {
    for (xmlDtd* dtd : {doc->intSubset, doc->extSubset}) {
        if (!dtd || !dtd->attributes) continue;
        xmlAttribute* declared = xmlGetDtdQAttrDesc(dtd, qname, name, prefix);
        if (declared && xmlStrEqual(declared->defaultValue, value)) return true;
    }
    return false;
}

// Whether the DTDs declare uri as the default of the namespace declaration of prefix (null: the default
// namespace) on the element named qname.
bool defaultedNamespace(xmlDoc* doc, const xmlChar* qname, const xmlChar* prefix, const xmlChar* uri) noexcept {
    return prefix ? declaredDefault(doc, qname, prefix, BAD_CAST "xmlns", uri)
                  : declaredDefault(doc, qname, BAD_CAST "xmlns", nullptr, uri);
}

bool declaresAttributes(xmlDoc* doc) noexcept {
    return (doc->intSubset && doc->intSubset->attributes) || (doc->extSubset && doc->extSubset->attributes);
}

// qname as prefix:localname (prefix null: localname), terminated.
bool qualifiedName(GrowableArray<xmlChar, 128>& qname, const xmlChar* prefix, const xmlChar* localname) noexcept {
    qname.clear();
    if (prefix && (!qname.append(prefix, xmlStrlen(prefix)) || !qname.push(':'))) return false;
    return qname.append(localname, xmlStrlen(localname)) && qname.push(0);
}

// The bytes the attributes and namespace declarations a start tag receives from defaults in the DTD add to a
// tree (every element gets its own copy of the text declared once).
unsigned long long defaultedCopiesSize(xmlParserCtxt* ctxt, const xmlChar* localname, const xmlChar* prefix,
                                       int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                                       int nbDefaulted, const xmlChar** attributes) noexcept {
    xmlDoc* doc = ctxt->myDoc;
    if (!doc || (!doc->intSubset && !doc->extSubset)) return 0;
    unsigned long long copied = 0;
    // libxml2 gives the defaulted attributes last, each a copy of the text declared once
    for (int i = nbAttributes - nbDefaulted; i < copiedAttributes(ctxt, nbAttributes, nbDefaulted); ++i) {
        if (attributes[5 * i + 3]) copied += copiedText(ctxt, attributes[5 * i + 3], attributes[5 * i + 4]);
    }
    // and namespace declarations defaulted among those written, which it does not tell apart: one with the
    // declared default's value is taken as the default's copy
    GrowableArray<xmlChar, 128> qname;
    if (nbNamespaces > 0 && declaresAttributes(doc) && qualifiedName(qname, prefix, localname)) {
        for (int i = 0; i < nbNamespaces; ++i) {
            const xmlChar* uri = namespaces[2 * i + 1];
            if (uri && defaultedNamespace(doc, qname.data(), namespaces[2 * i], uri))
                copied += copiedText(ctxt, uri, uri + xmlStrlen(uri));
        }
    }
    return copied;
}

// The bytes of the DTD's defaults that the elements among entity's nodes received, which every copy of the
// nodes copies again: attributes (when the parse completes attributes) and namespace declarations with a
// declared default's value are taken as the defaults' copies.
unsigned long long entityDefaultsSize(xmlParserCtxt* ctxt, xmlEntity* entity) noexcept {
    xmlDoc* doc = ctxt->myDoc;
    if (!doc || !entity->children || !declaresAttributes(doc)) return 0;
    bool completed = ctxt->loadsubset & XML_COMPLETE_ATTRS;
    unsigned long long copied = 0;
    GrowableArray<xmlChar, 128> qname;
    walkSubtree<kWalkElementsBelow>(reinterpret_cast<xmlNode*>(entity), [&](xmlNode* element) {
        if (!qualifiedName(qname, element->ns ? element->ns->prefix : nullptr, element->name)) return false;
        for (xmlNs* ns = element->nsDef; ns; ns = ns->next) {
            if (ns->href && defaultedNamespace(doc, qname.data(), ns->prefix, ns->href)) copied += xmlStrlen(ns->href);
        }
        for (xmlAttr* attribute = completed ? element->properties : nullptr; attribute; attribute = attribute->next) {
            xmlNode* text = attribute->children;
            if (text && text->type == XML_TEXT_NODE && !text->next &&
                declaredDefault(doc, qname.data(), attribute->name, attribute->ns ? attribute->ns->prefix : nullptr,
                                text->content))
                copied += xmlStrlen(text->content);
        }
        return true;
    });
    return copied;
}

// A document loaded on a parse's behalf is bounded by libxml2 only on the entity copies it makes into the tree:
// the references the tree keeps (each read expands them) and what the references inside an entity's text
// expand to join that count, under libxml2's own rule (at 10 MB and ten times the input read the load stops).
// Checked before libxml2 checks its part, so that the refusal is ours, and with the words of its rule.
constexpr int kLoadedAmplification = 10;

// What a loaded document's references may expand to, with the input read so far: less than this (libxml2's
// own check stops the load at it).
unsigned long long loadedBound(xmlParserCtxt* ctxt) noexcept {
    return std::max(expansionAllowance(), kLoadedAmplification * inputConsumed(ctxt));
}

// Adds bytes to what a loaded document expanded to; false when that, with the ahead bytes libxml2 is about to
// add itself, reaches the bound (refused: the load is stopped). charged says what the bytes are, as for
// reportAmplification.
bool chargeLoadedBytes(xmlParserCtxt* ctxt, unsigned long long bytes, const char* charged = msg::kChargedReferences,
                       unsigned long long ahead = 0) noexcept {
    unsigned long long used = ctxt->sizeentcopy;
    used = used + bytes < used ? ~0ULL : used + bytes;
    ctxt->sizeentcopy = used < ULONG_MAX ? static_cast<unsigned long>(used) : ULONG_MAX;
    if (used + ahead >= used && used + ahead < loadedBound(ctxt)) return true;
    reportAmplification(ctxt, ctxt->input, charged, kLoadedAmplification, msg::kLoadedAmplification);
    compat::haltParser(ctxt, XML_ERR_ENTITY_LOOP);
    return false;
}

// Charges a reference to entity in a loaded document: all of the text it expands to, less what libxml2 adds
// itself when it copies the entity's nodes into the tree (the entity's own text and 5, for every reference in
// content but the one whose parse makes the nodes); false when refused.
bool chargeLoadedExpansion(xmlParserCtxt* ctxt, xmlEntity* entity) noexcept {
    unsigned long long bound = loadedBound(ctxt);
    unsigned long long used = ctxt->sizeentcopy;
    if (used >= bound) return chargeLoadedBytes(ctxt, 0);
    unsigned long long expanded = kReferenceCost + expandedSize(ctxt->myDoc, entity, bound - used + 1);
    bool copied = ctxt->replaceEntities && ctxt->instate == XML_PARSER_CONTENT && entity->children;
    unsigned long long libxml2Part = copied ? static_cast<unsigned long long>(std::max(entity->length, 0)) + 5 : 0;
    return chargeLoadedBytes(ctxt, expanded > libxml2Part ? expanded - libxml2Part : 0, msg::kChargedReferences,
                             libxml2Part);
}

// The start of an element in a loaded document: the copies of the DTD's defaults it receives, and the
// references kept in its attribute values.
void loadedDocumentStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                                int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                                const xmlChar** attributes) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    if ((nbDefaulted > 0 || nbNamespaces > 0) &&
        !chargeLoadedBytes(ctxt,
                           defaultedCopiesSize(ctxt, localname, prefix, nbNamespaces, namespaces, nbAttributes,
                                               nbDefaulted, attributes),
                           msg::kChargedDefaults))
        return;
    auto charge = [ctxt](xmlEntity* entity) { return chargeLoadedExpansion(ctxt, entity); };
    // (attributes are decoded when the context replaces references)
    if (!ctxt->replaceEntities &&
        !forEachKeptReference(ctxt->myDoc, 0, nullptr, copiedAttributes(ctxt, nbAttributes, nbDefaulted), attributes,
                              charge))
        return;
    xmlNode* parent = ctxt->node;
    prepareParsedIdTable(ctxt, nbAttributes, attributes);
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                          attributes);
    fileParsedIds(ctxt, parent, nbAttributes, attributes);
}

// The same for internal parameter entities (external ones count as input read): their text is final when
// declared, the references in it expanded then.
xmlEntity* boundedParameterExpansion(xmlParserCtxt* ctxt, xmlEntity* entity) noexcept {
    if constexpr (!compat::kEntityBoundOnlyForTrees) return entity;
    if (!entity || entity->etype != XML_INTERNAL_PARAMETER_ENTITY || !entity->orig) return entity;
    auto* context = static_cast<KruxParserContext*>(ctxt->_private);
    if (!context || declaredJustNow(context, entity)) return entity;
    return chargeExpansion(ctxt, context, entity, false);
}

// External entities refused (reported as such), internal ones given as they are.
xmlEntity* internalEntityOnly(xmlParserCtxt* ctxt, const xmlChar* name) noexcept {
    xmlEntity* entity = xmlSAX2GetEntity(ctxt, name);
    if (!entity) return nullptr;
    if (entity->etype != XML_EXTERNAL_GENERAL_PARSED_ENTITY && entity->etype != XML_EXTERNAL_GENERAL_UNPARSED_ENTITY &&
        entity->etype != XML_EXTERNAL_PARAMETER_ENTITY)
        return entity;
    refuseExternalEntity(ctxt, entity, name);
    return nullptr;
}

// A reference a loaded document replaces: libxml2 charges a copy of the entity's nodes as long as the entity's
// own text, whatever the references in that text expand to. (The lookups of entity text being parsed come
// at a greater depth, inside what was charged; those of the DTD expand nothing yet.) A reference the tree
// keeps is charged all of its expansion at its lookup in content, before libxml2 parses the entity's text
// to check it, where libxml2's own count of the references in it would refuse first, naming a loop (those in
// attribute values are charged with their start tag: loadedDocumentStartElement).
xmlEntity* boundedLoadedExpansion(xmlParserCtxt* ctxt, xmlEntity* entity) noexcept {
    if constexpr (!compat::kEntityBoundOnlyForTrees) return entity;
    if (!entity || entity->etype != XML_INTERNAL_GENERAL_ENTITY || ctxt->inSubset) return entity;
    if (!ctxt->replaceEntities) {
        if (ctxt->depth > 0 || ctxt->instate != XML_PARSER_CONTENT) return entity;
        return chargeLoadedExpansion(ctxt, entity) ? entity : nullptr;
    }
    // Parsed before, its nodes are copied, with the defaults their elements received (at any depth: the
    // copies inside an entity's text being parsed are not in that text's size).
    if (entity->children && !chargeLoadedBytes(ctxt, entityDefaultsSize(ctxt, entity), msg::kChargedDefaults))
        return nullptr;
    if (ctxt->depth > 0) return entity;
    return chargeLoadedExpansion(ctxt, entity) ? entity : nullptr;
}

// The lookups of a context libxml2 or libxslt made (its _private is not ours to read): external entities
// refused, or all given.
xmlEntity* loadedDocumentEntityLoader(void* ctx, const xmlChar* name) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    return boundedLoadedExpansion(ctxt, internalEntityOnly(ctxt, name));
}

xmlEntity* loadedDocumentAnyEntityLoader(void* ctx, const xmlChar* name) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    return boundedLoadedExpansion(ctxt, xmlSAX2GetEntity(ctxt, name));
}

// Code that consumes parse events may move an open element into another document; libxml2 goes on building
// below it with the parse's document's declarations (its XML namespace, its entities) and links what it built
// there. An element it builds is bound at its start callback, but an entity's content comes with none: a
// reference in content below such an element has libxml2 add the content to a stand-in of the element in
// the parse's document instead, which the next callback or the end of the chunk hands over (handOverStandIn),
// before code that reads events can see the content. So does a reference whose lookup found nothing (refused,
// or not declared where the document has an external subset), which libxml2 keeps as a node naming its
// entity: linked straight into the other document, it would keep the parse's declaration in `last` (libxml2
// clears only `children` of a reference that changes documents). Python code that runs in between (a
// resolver) cannot reach the stand-in, and the open element's proxy on the open elements' stack keeps the
// element, wherever that code moves it. Returns entity, or nullptr when memory ran out (the parse is stopped).
xmlEntity* standInBelowMovedElement(xmlParserCtxt* ctxt, xmlEntity* entity) noexcept {
    xmlNode* element = ctxt->node;
    if (!element || element->doc == ctxt->myDoc || ctxt->instate != XML_PARSER_CONTENT) return entity;
    auto* context = static_cast<KruxParserContext*>(ctxt->_private);
    if (!context || context->parserCtxt != ctxt || context->standIn) return entity;
    // (every open element keeps its proxy, which knows the document it is in: see saxparser.cpp)
    // (named as element for libxml2's checks of blank text)
    xmlNode* standIn = element->_private ? xmlNewDocNode(ctxt->myDoc, nullptr, element->name, nullptr) : nullptr;
    if (!standIn) {
        if (element->_private) haltForLackOfMemory(ctxt);
        else compat::haltParser(ctxt, XML_ERR_INTERNAL_ERROR);
        return nullptr;
    }
    context->standIn = standIn;
    context->standsFor = element;
    ctxt->node = standIn;  // libxml2's stack of open elements keeps element itself
    return entity;
}

}  // namespace

unsigned long long entityExpansionSize(xmlDoc* doc, xmlEntity* entity, unsigned long long cap) noexcept {
    return kReferenceCost + expandedSize(doc, entity, cap);
}

int handOverStandIn(KruxParserContext* context, xmlParserCtxt* ctxt) noexcept {
    if (!context->standIn || ctxt != context->parserCtxt) return 0;
    xmlNode* standIn = std::exchange(context->standIn, nullptr);
    xmlNode* element = std::exchange(context->standsFor, nullptr);
    if (ctxt->node == standIn) ctxt->node = element;
    forgetCachedTextLength(ctxt);
    // the document the element is in now: its proxy's
    KruxDocument* document = static_cast<KruxElement*>(element->_private)->document;
    int rc = 0;
    // loop invariant: what preceded standIn's first child is below element now, in order, and bound
    while (xmlNode* child = standIn->children) {
        xmlUnlinkNode(child);
        setTreeDoc(child, element->doc);
        // (a text node joins element's last text, as libxml2 would have added it)
        if (xmlAddChild(element, child) == child && rc == 0 &&
            bindToOwnDocument(document, child, TopNode::kLastHandedOver) < 0)
            rc = -1;
    }
    freeXmlNode(standIn);
    return rc;
}

xmlEntity* internalEntityOnlyLoader(void* ctx, const xmlChar* name) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    return standInBelowMovedElement(ctxt, boundedEntityExpansion(ctxt, internalEntityOnly(ctxt, name)));
}

xmlEntity* boundedEntityLoader(void* ctx, const xmlChar* name) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    return standInBelowMovedElement(ctxt, boundedEntityExpansion(ctxt, xmlSAX2GetEntity(ctxt, name)));
}

void noteEntityDeclaration(void* ctx, const xmlChar* name, int type, const xmlChar* publicId,
                           const xmlChar* systemId, xmlChar* content) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    auto* context = static_cast<KruxParserContext*>(ctxt->_private);
    // libxml2 looks an internal entity up right after declaring it (the name comes from its dictionary)
    if (context && content && (type == XML_INTERNAL_GENERAL_ENTITY || type == XML_INTERNAL_PARAMETER_ENTITY))
        context->declaredEntity = name;
    xmlSAX2EntityDecl(ctx, name, type, publicId, systemId, content);
    // libxml2 drops a declaration it could not file without a word: it is filed, or one of the name was before
    if (name && !ctxt->disableSAX && ctxt->myDoc && (ctxt->inSubset == 1 || ctxt->inSubset == 2)) {
        bool parameter = type == XML_INTERNAL_PARAMETER_ENTITY || type == XML_EXTERNAL_PARAMETER_ENTITY;
        if (!(parameter ? xmlGetParameterEntity(ctxt->myDoc, name) : xmlGetDocEntity(ctxt->myDoc, name)))
            haltForLackOfMemory(ctxt, true);
    }
}

bool chargeKeptReferences(xmlParserCtxt* ctxt, int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                          int nbDefaulted, const xmlChar** attributes) noexcept {
    if constexpr (!compat::kEntityBoundOnlyForTrees) return true;
    auto* context = static_cast<KruxParserContext*>(ctxt->_private);
    if (!context || ctxt->replaceEntities || ctxt->depth > context->fullyChargedDepth) return true;
    // (their lookups charged nothing: see boundedEntityExpansion)
    int copied = copiedAttributes(ctxt, nbAttributes, nbDefaulted);
    return forEachKeptReference(ctxt->myDoc, nbNamespaces, namespaces, copied, attributes,
                                [ctxt, context](xmlEntity* entity) {
                                    return chargeExpansion(ctxt, context, entity, true) != nullptr;
                                });
}

bool chargeDefaultedCopies(xmlParserCtxt* ctxt, const xmlChar* localname, const xmlChar* prefix, int nbNamespaces,
                           const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                           const xmlChar** attributes) noexcept {
    if constexpr (!compat::kEntityBoundOnlyForTrees) return true;
    auto* context = static_cast<KruxParserContext*>(ctxt->_private);
    if (!context) return true;
    unsigned long long copied = defaultedCopiesSize(ctxt, localname, prefix, nbNamespaces, namespaces, nbAttributes,
                                                    nbDefaulted, attributes);
    if (copied == 0) return true;
    // in an entity's text parsed into nodes, noted for the copies further references make (a deeper entity's
    // own are counted with it)
    if (ctxt->replaceEntities && ctxt->depth > 0 && context->entityAtDepth) {
        int depth = std::min(ctxt->depth, context->entityDepths) - 1;
        while (depth >= 0 && !context->entityAtDepth[depth]) --depth;
        if (depth >= 0 && (context->copiedDefaults || (context->copiedDefaults = xmlHashCreate(0)))) {
            const xmlChar* name = context->entityAtDepth[depth]->name;
            uintptr_t noted = reinterpret_cast<uintptr_t>(xmlHashLookup(context->copiedDefaults, name));
            noted = noted + copied < noted ? UINTPTR_MAX : noted + copied;
            xmlHashUpdateEntry(context->copiedDefaults, name, reinterpret_cast<void*>(noted), nullptr);
        }
    }
    return chargeDefaultBytes(ctxt, context, copied);
}

const xmlChar* decodedNamespaceUri(xmlParserCtxt* ctxt, const xmlChar* uri) noexcept {
    if (!uri || !std::strchr(reinterpret_cast<const char*>(uri), '&')) return uri;
    auto* context = static_cast<KruxParserContext*>(ctxt->_private);
    if (!context || (!context->decodedUris && !(context->decodedUris = xmlHashCreate(0)))) return uri;
    if (auto* known = static_cast<const xmlChar*>(xmlHashLookup(context->decodedUris, uri))) return known;
    // A URI comes from a namespace declaration, whose references were charged where it stands
    // (chargeKeptReferences); the elements and attributes in its scope, and the declarations that repeat it,
    // reuse the text decoded here.
    int charged = std::exchange(context->fullyChargedDepth, ctxt->depth - 1);
    xmlChar* decoded = xmlStringDecodeEntities(ctxt, uri, XML_SUBSTITUTE_REF, 0, 0, 0);
    context->fullyChargedDepth = charged;
    if (!decoded) decoded = xmlStrdup(uri);  // (kept as written, not decoded again)
    if (!decoded || xmlHashAddEntry(context->decodedUris, uri, decoded) < 0) {
        xmlFree(decoded);
        return uri;
    }
    return decoded;
}

void guardLoadedDocument(xmlParserCtxt* ctxt, bool refuseExternal) noexcept {
    if (!ctxt || ctxt->html) return;
    // without our own count for this context, libxml2's expansion check must stay on
    if constexpr (compat::kHugeLiftsEntityBound) ctxt->options &= ~XML_PARSE_HUGE;
    xmlSAXHandler* sax = ctxt->sax;
    if constexpr (compat::kEntityBoundOnlyForTrees) {
        if (sax && sax->startElementNs == xmlSAX2StartElementNs) sax->startElementNs = loadedDocumentStartElement;
        if (sax && !refuseExternal && sax->getEntity == xmlSAX2GetEntity)
            sax->getEntity = loadedDocumentAnyEntityLoader;
    }
    if (!refuseExternal || !sax) return;
    if (sax->getEntity == xmlSAX2GetEntity) sax->getEntity = loadedDocumentEntityLoader;
    if (sax->getParameterEntity == xmlSAX2GetParameterEntity)
        sax->getParameterEntity = internalParameterEntityOnlyLoader;
}

xmlEntity* boundedParameterEntityLoader(void* ctx, const xmlChar* name) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    return boundedParameterExpansion(ctxt, xmlSAX2GetParameterEntity(ctxt, name));
}

xmlEntity* internalParameterEntityOnlyBoundedLoader(void* ctx, const xmlChar* name) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    return boundedParameterExpansion(ctxt, internalParameterEntityOnlyLoader(ctx, name));
}

xmlEntity* internalParameterEntityOnlyLoader(void* ctx, const xmlChar* name) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    xmlEntity* entity = xmlSAX2GetParameterEntity(ctxt, name);
    if (!entity || entity->etype != XML_EXTERNAL_PARAMETER_ENTITY) return entity;
    // An external subset is read only when the parser was asked to load DTDs; its own modules come
    // with it. A module named by the document's internal subset would let the document pick a file.
    xmlDoc* doc = ctxt->myDoc;
    if (doc && doc->extSubset && entity->parent == doc->extSubset) return entity;
    refuseExternalEntity(ctxt, entity, name);
    return nullptr;
}

namespace {

// The byte after value[0..len) when it is still in the input being parsed, else -1.
int byteAfter(xmlParserCtxt* ctxt, const xmlChar* value, int len) noexcept {
    xmlParserInput* input = ctxt->input;
    if (!input || !input->base || !input->end || value < input->base || value + len >= input->end) return -1;
    return value[len];
}

// libxml2's push parser hands a CDATA section over as the input has it, in pieces, carriage returns
// included; the one-shot parser gives "\r\n" and a lone "\r" as "\n", as XML wants. A piece is
// handed over while the parser is still in the section, and libxml2 keeps the bytes after it (the rest of
// the section or its "]]>") in the input: a "\r" that ends a piece is dropped when a "\n" follows, and
// that "\n" comes with the next piece. Gives the piece to next; false when memory ran out (the parse stopped).
bool passWithCdataLineEnds(xmlParserCtxt* ctxt, charactersSAXFunc next, const xmlChar* value, int len) noexcept {
    xmlChar small[512] = {};
    auto* out = len <= static_cast<int>(sizeof(small)) ? small : static_cast<xmlChar*>(xmlMalloc(len));
    if (!out) {
        // text with carriage returns left in would differ from the one-shot parse
        haltForLackOfMemory(ctxt);
        return false;
    }
    int used = 0;
    for (int i = 0; i < len; ++i) {
        if (value[i] != '\r') {
            out[used++] = value[i];
            continue;
        }
        int following = i + 1 < len ? value[i + 1] : byteAfter(ctxt, value, len);
        if (following != '\n') out[used++] = '\n';
    }
    next(ctxt, out, used);
    if (out != small) xmlFree(out);
    return true;
}

// Whether a CDATA call of an XML push parse hands on characters of a section. libxml2 tells of an empty section by an
// empty call at its "]]>" where "<![CDATA[" stands right before that, which is also how a section ends whose
// characters it (or passOnHeldCdata) handed on before the "]]>" came: so each piece notes where it ends in the
// document's input, and an empty call there is no section of its own.
bool handsOnCdataSection(KruxParserContext* context, xmlParserCtxt* ctxt, const xmlChar* value, int len) noexcept {
    xmlParserInput* input = ctxt->input;
    if (!input || !input->base || !input->cur || !input->end) return true;
    if (len > 0) {
        if (value >= input->base && value + len <= input->end)
            context->cdataPassedTo = input->consumed + static_cast<unsigned long>(value + len - input->base);
        return true;
    }
    return input->consumed + static_cast<unsigned long>(input->cur - input->base) != context->cdataPassedTo;
}

// The text and CDATA handler in front of every parse's own. libxml2's tree builder checks its text limit only
// where it extends a text node by another piece in one go: a node made of one piece (all of the text in memory
// at once, or handed over once the push parser has it all) or extended once per chunk (the push parser's pieces,
// after each of which krux makes it re-read the node) escaped it. Checked here after each piece, on the node's
// length as libxml2 keeps it, the limit holds on every parse, whatever the input and however it came.
template <bool kCdata>
void guardedText(void* ctx, const xmlChar* value, int len) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    auto* context = static_cast<KruxParserContext*>(ctxt->_private);
    charactersSAXFunc next = !context ? nullptr : kCdata ? context->cdataNext : context->charactersNext;
    if (!next) return;
    // (an empty section goes on as it is: an empty text node, or an empty CDATA node where sections are kept)
    if (context->pushLineEnds && ctxt == context->parserCtxt && ctxt->instate == XML_PARSER_CDATA_SECTION &&
        !handsOnCdataSection(context, ctxt, value, len))
        return;
    if (context->pushLineEnds && ctxt->instate == XML_PARSER_CDATA_SECTION && len > 0 &&
        std::memchr(value, '\r', len)) {
        if (!passWithCdataLineEnds(ctxt, next, value, len)) return;
    } else {
        next(ctx, value, len);
    }
    if (ctxt->nodelen > XML_MAX_TEXT_LENGTH) refuseHugeText(ctxt);  // (0 in a target parse: it builds no tree)
}

}  // namespace

namespace {

// Stops the parse at one of libxml2's size limits, as libxml2 stops at them itself: its error (code and words)
// through its usual exit, unless huge_tree lifts the limit.
void refuseOverLimit(xmlParserCtxt* ctxt, int code, const char* message) noexcept {
    if ((ctxt->options & XML_PARSE_HUGE) || compat::ctxtIsStopped(ctxt)) return;
    xmlError error = parseError(ctxt, ctxt->input, XML_FROM_PARSER, code, XML_ERR_ERROR, message);
    xmlCopyError(&error, &ctxt->lastError);
    ctxt->errNo = code;
    if (ctxt->sax && ctxt->sax->initialized == XML_SAX2_MAGIC && ctxt->sax->serror)
        ctxt->sax->serror(ctxt->userData, &error);
    ctxt->instate = XML_PARSER_EOF;
    ctxt->disableSAX = 1;
    // a parse stopped at a limit fails, also one that recovers from errors (an HTML parse)
    if (isLinkedParserContext(ctxt->_private)) static_cast<KruxParserContext*>(ctxt->_private)->limitHalted = true;
}

}  // namespace

void refuseHugeText(xmlParserCtxt* ctxt) noexcept {
    // (libxml2's tree builder reports it through its out-of-memory exit)
    refuseOverLimit(ctxt, XML_ERR_NO_MEMORY, msg::kHugeTextNode);
}

void refuseHugeAttributeValue(xmlParserCtxt* ctxt) noexcept {
    refuseOverLimit(ctxt, XML_ERR_ATTRIBUTE_NOT_FINISHED, msg::kHugeAttributeValue);
}

void passEmptyCdataSections(KruxParserContext* self, xmlParserCtxt* ctxt) noexcept {
    xmlSAXHandler* sax = ctxt ? ctxt->sax : nullptr;
    if (!sax || ctxt->html || ctxt->_private != self) return;
    self->cdataPassedTo = 0;  // (no section ends at the input's start)
    if (!sax->cdataBlock) sax->cdataBlock = sax->characters;
}

void guardTextHandlers(KruxParserContext* self, xmlParserCtxt* ctxt, bool push) noexcept {
    xmlSAXHandler* sax = ctxt ? ctxt->sax : nullptr;
    if (!sax || ctxt->_private != self) return;
    self->pushLineEnds = push && !ctxt->html;
    if (sax->cdataBlock != guardedText<true>) {
        self->cdataNext = sax->cdataBlock;
        if (sax->cdataBlock) sax->cdataBlock = guardedText<true>;
    }
    if (sax->characters != guardedText<false>) {
        // libxml2 tells ignorable white space from text only where the two handlers differ: keep them alike
        bool alike = sax->ignorableWhitespace == sax->characters;
        self->charactersNext = sax->characters;
        if (sax->characters) sax->characters = guardedText<false>;
        if (alike) sax->ignorableWhitespace = sax->characters;
    }
}

// Runs with the GIL released: nothing here touches Python (the parser context is read for a C field only,
// and held by the parse), so parses in several threads never wait for each other here.
void initSaxDocument(void* ctx) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    xmlSAX2StartDocument(ctxt);
    // Undeclared HTML is read as UTF-8, bytes that are no UTF-8 as Latin-1 from there on: what the push
    // parser does with every chunk, and so what the one-shot readers must do for the same bytes.
    if (ctxt->html) ctxt->charset = XML_CHAR_ENCODING_UTF8;
    xmlDoc* doc = ctxt->myDoc;
    if (doc && ctxt->dict && !doc->dict) {
        ctxt->dictNames = 1;
        doc->dict = ctxt->dict;
        xmlDictReference(doc->dict);
    }
    auto* context = static_cast<KruxParserContext*>(ctxt->_private);
    if (!context) return;
    if (context->collectIds) {
        if (doc && !doc->ids) markCollectsIds(doc);  // (the table comes with the first ID)
    } else {
        compat::skipIds(ctxt);
        if (doc && doc->ids && xmlHashSize(static_cast<xmlHashTable*>(doc->ids)) == 0) {
            xmlHashFree(static_cast<xmlHashTable*>(doc->ids), nullptr);
            doc->ids = nullptr;
        }
    }
}

PyTypeObject KruxResolverContextType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ResolverContext",
    .tp_basicsize = sizeof(KruxResolverContext),
    .tp_dealloc = gcDealloc<resolverContextClearSlot>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = resolverContextTraverse,
    .tp_clear = resolverContextClearSlot,
    .tp_base = &KruxExceptionContextType,
    .tp_new = resolverContextNew,
};

PyTypeObject KruxParserContextType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ParserContext",
    .tp_basicsize = sizeof(KruxParserContext),
    .tp_dealloc = parserContextDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = parserContextTraverse,
    .tp_clear = parserContextClearSlot,
    .tp_base = &KruxResolverContextType,
    .tp_new = contextNew,
};

int readyParserContextTypes(PyObject* module) noexcept {
    if (readyType(module, &KruxResolverContextType, &kResolverContextOps, false) < 0) return -1;
    return readyType(module, &KruxParserContextType, &parserContextOps, false);
}

}  // namespace krux
