// XInclude: libxml2's processing of the include elements below one element, loading through the resolvers
// of the document's parser; and the tree-level shortcuts relaxng(), xmlschema() and xinclude().
#include "arbo/validate/xinclude.h"

#include <libxml/uri.h>
#include <libxml/xinclude.h>

#include <climits>
#include <cstring>
#include <utility>

#include "arbo/tree/idrecords.h"
#include "arbo/tree/treehelpers.h"
#include "core/compat_libxml.h"
#include "core/dicthold.h"
#include "core/args.h"
#include "core/growable.h"
#include "core/compat_python.h"
#include "arbo/tree/docguard.h"
#include "arbo/validate/dtd.h"
#include "arbo/iterate/iterators.h"
#include "arbo/base/startup.h"
#include "arbo/tree/copynode.h"
#include "arbo/parse/docloader.h"
#include "arbo/parse/parser.h"
#include "arbo/tree/proxy.h"
#include "arbo/errors/xmlerror.h"
#include "core/nomemory.h"
#include "core/treewalk.h"

namespace krux {

namespace msg {
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kNotInitialised[] = "XInclude processor not initialised";
constexpr char kInstanceNotInitialised[] = "XInclude instance not initialised";
constexpr char kFailed[] = "XInclude processing failed";
constexpr char kTooDeep[] = "XInclude processing failed: the tree is nested too deeply";
constexpr char kTextNotUtf8[] = "text included from %s is not valid UTF-8";
constexpr char kTextNotUtf8Unnamed[] = "included text is not valid UTF-8";
}  // namespace msg

namespace {

struct KruxXInclude {
    PyObject_HEAD
    PyObject* errorLog;  /// strong: _ErrorLog, or None until __init__ ran
};

KruxXInclude* asXInclude(PyObject* op) noexcept { return reinterpret_cast<KruxXInclude*>(op); }

bool isIncludeElement(const xmlNode* node) noexcept {
    return node->type == XML_ELEMENT_NODE && node->ns && xmlStrEqual(node->name, XINCLUDE_NODE) &&
           (xmlStrEqual(node->ns->href, XINCLUDE_NS) || xmlStrEqual(node->ns->href, XINCLUDE_OLD_NS));
}

// Whether node or a node below it has a proxy.
bool inUse(xmlNode* node) noexcept { return node->_private || !subtreeHasNoProxies(node); }

// Puts a copy of node in its place (*placed, when given) and keeps node, with its proxies, as a detached tree; -1
// with an exception.
int setAside(KruxDocument* document, xmlNode* node, DeferredRefs& deferred, xmlNode** placed = nullptr) noexcept {
    CopyFailure failure;
    xmlNode* copy = copyNodeDeep(node, node->doc, &failure);
    if (!copy) {
        raiseCopyFailure(failure);
        return -1;
    }
    xmlReplaceNode(node, copy);
    if (placed) *placed = copy;
    int rc = moveNodeToDocument(document, node->doc, node, deferred);
    fileIdsBelow(copy);  // after node's IDs went pending: the copy's take their keys
    return rc;
}

// libxml2 frees the children of every include element it replaces (and the element itself when the markers
// are not kept): nodes that Python still refers to are set aside first, copies of them take their place, and
// the IDs of what is left go (libxml2's own removal may miss their records; a marker is no element). The
// outermost include elements, as libxml2 finds them, go into includes.
int protectProxiedNodes(KruxDocument* document, xmlNode* top, int options, DeferredRefs& deferred,
                        GrowableArray<xmlNode*>& includes) noexcept {
    // every node, entering elements other than include elements; the step past an include element is taken
    // before it may be set aside, so this walk steps itself rather than visit through walkSubtree
    constexpr WalkPolicy kBelowElements{.enterElementsOnly = true};
    xmlNode* node = top;
    // loop invariant: node is top or a node below it that has not been looked at yet, and the nodes before
    // it in document order are done
    while (node) {
        if (!isIncludeElement(node)) {
            node = walkNext<kBelowElements>(node, top);
            continue;
        }
        xmlNode* after = walkNext<kBelowElements>(node, top, false);
        for (xmlNode* child = node->children; child;) {
            xmlNode* following = child->next;
            if (isElementLike(child) && inUse(child) && setAside(document, child, deferred) < 0) return -1;
            child = following;
        }
        if ((options & XML_PARSE_NOXINCNODE) && node != top && node->_private &&
            setAside(document, node, deferred, &node) < 0)
            return -1;
        dropIdsBelow(node);
        if (!includes.push(node)) {
            raiseNoMemory();
            return -1;
        }
        node = after;
    }
    return 0;
}

// ---- proxies made while the processing runs ----

// A resolver's Python code runs in the middle of the processing, and may reach nodes that libxml2 frees later:
// an include element's children (as it puts the included content in place, or the content of a fallback after
// processing the includes in it) and, where the markers are not kept, the include element. libxml2 holds
// pointers into those subtrees meanwhile (the fallback it processes, the includes inside it), so the tree stays
// as it is: when the code made proxies of the document, each proxy there is bound to a detached copy of its
// node instead, as the proxies there before the processing keep theirs, detached.
struct ProxiesMadeMeanwhile {
    KruxDocument* document;             // borrowed: held by the caller, as are its nodes below
    xmlNode* top;                       // the element processed
    int options;                        // its parser's
    GrowableArray<xmlNode*> includes;   // the outermost include elements below top (top too), which stay in the
                                        // tree until every load is done
    uint64_t proxiesSeen = 0;           // document->proxiesMade when last looked at
    DeferredRefs* deferred;             // the caller's
    Ref<> failure;                      // the first exception binding copies raised (the processing fails with it)
};

// The proxies in node's subtree go to a detached copy of it, node for node, and node is left without any; -1 with
// an exception when no copy could be made, the proxies then unbound (invalid, as proxies of nodes that are gone).
int giveProxiesCopy(KruxDocument* document, xmlNode* node, DeferredRefs& deferred) noexcept {
    CopyFailure failure;
    xmlNode* copy = copyNodeDeep(node, node->doc, &failure);
    constexpr WalkPolicy kProxied{.visits = WalkNodes::kElementLikeOrXInclude};
    xmlNode* made = copy;
    // loop invariant: made is original's place in the copy, or nullptr once the copy's shape differs from there
    for (xmlNode* original = node; original; original = walkNext<kProxied>(original, node)) {
        if (made && (made->type != original->type || !xmlStrEqual(made->name, original->name))) made = nullptr;
        if (original->_private) {
            if (made)
                rebindProxy(original, made);
            else
                unbindGoingNode(original);
        }
        if (made) made = walkNext<kProxied>(made, copy);
    }
    if (!copy) {
        raiseCopyFailure(failure);
        return -1;
    }
    return moveNodeToDocument(document, node->doc, copy, deferred);
}

// IncludeBound's runAfterPythonCode: state is the processing's ProxiesMadeMeanwhile. GIL held.
void bindProxiesMadeMeanwhile(void* state) noexcept {
    auto* watch = static_cast<ProxiesMadeMeanwhile*>(state);
    KruxDocument* document = watch->document;
    if (document->proxiesMade == watch->proxiesSeen) return;
    Ref<> pending = steal(compat::fetchRaised());  // (not the work's: it is put back)
    auto giveCopy = [watch, document](xmlNode* node) {
        if (giveProxiesCopy(document, node, *watch->deferred) < 0 && !watch->failure)
            watch->failure = steal(compat::fetchRaised());
        PyErr_Clear();
    };
    // each pass binds the proxies made before it began (other code's node callback, which sees the copies made,
    // is Python code too)
    while (document->proxiesMade != watch->proxiesSeen) {
        watch->proxiesSeen = document->proxiesMade;
        for (xmlNode* include : watch->includes) {
            for (xmlNode* child = include->children; child; child = child->next)
                if ((isElementLike(child) || child->type == XML_XINCLUDE_START) &&
                    (child->_private || !subtreeHasNoProxies(child)))
                    giveCopy(child);
            if ((watch->options & XML_PARSE_NOXINCNODE) && include != watch->top && include->_private)
                giveCopy(include);
        }
    }
    if (pending) compat::restoreRaised(pending.release());
}

// ---- fallbacks that include ----

// The includes inside a fallback are processed, and their copies put in place inside it, as libxml2 loads the
// include around it: a refused processing would leave them there. So the content of each outermost fallback
// that holds an include is copied first, and put back after a refusal.
class FallbackContents {
public:
    FallbackContents() noexcept = default;
    FallbackContents(const FallbackContents&) = delete;
    FallbackContents& operator=(const FallbackContents&) = delete;
    ~FallbackContents() {
        for (Saved& saved : saved_) freeList(saved.content);
    }

    // Copies what the fallbacks below top hold; -1 with MemoryError.
    int save(xmlNode* top) noexcept {
        MemoryWatch copying;  // libxml2's copies leave out what they could not copy
        for (xmlNode* node = top; node;) {
            if (!isFallback(node)) {
                node = walkNext<kWalkElementLike>(node, top);
                continue;
            }
            if (holdsInclude(node)) {
                xmlNode* content = xmlDocCopyNodeList(node->doc, node->children);
                noteIdTable(node->doc);  // libxml2 filed the copy's IDs there
                if ((!content && node->children) || !saved_.push({node, content})) {
                    freeList(content);
                    raiseNoMemory();
                    return -1;
                }
                for (xmlNode* copy = content, *original = node->children; copy; copy = copy->next) {
                    dropIdsBelow(copy);  // as the content's
                    useDeclarationsInScope(copy, original, node);
                    original = original->next;
                }
            }
            node = walkNext<kWalkElementLike>(node, top, false);
        }
        if (copying.ranOut()) {
            raiseNoMemory();
            return -1;
        }
        return 0;
    }

    // After a refused processing that put no include in place (each fallback saved is still in the tree): the
    // fallbacks hold what they held before.
    void restore() noexcept {
        for (Saved& saved : saved_) {
            xmlNode* processed = saved.fallback->children;
            saved.fallback->children = saved.fallback->last = nullptr;
            for (xmlNode* node = processed; node; node = node->next) node->parent = nullptr;
            freeList(processed);
            xmlAddChildList(saved.fallback, std::exchange(saved.content, nullptr));
        }
    }

private:
    struct Saved {
        xmlNode* fallback;  // owned by the document
        xmlNode* content;   // owned: a copy of its children, out of any tree
    };

    static bool isFallback(const xmlNode* node) noexcept {
        return node->type == XML_ELEMENT_NODE && node->ns && xmlStrEqual(node->name, XINCLUDE_FALLBACK) &&
               (xmlStrEqual(node->ns->href, XINCLUDE_NS) || xmlStrEqual(node->ns->href, XINCLUDE_OLD_NS)) &&
               node->parent && isIncludeElement(node->parent);
    }
    // A copy made out of its tree declares the namespaces it uses from its ancestors itself (after those that
    // original declares): they are the ancestors' declarations again, which fallback's place keeps in scope.
    static void useDeclarationsInScope(xmlNode* copy, const xmlNode* original, xmlNode* fallback) noexcept {
        if (copy->type != XML_ELEMENT_NODE) return;
        xmlNs** link = &copy->nsDef;
        for (const xmlNs* own = original->nsDef; own && *link; own = own->next) link = &(*link)->next;
        while (xmlNs* extra = *link) {
            xmlNs* inScope = xmlSearchNs(fallback->doc, fallback, extra->prefix);
            if (!inScope || !xmlStrEqual(inScope->href, extra->href)) {
                link = &extra->next;
                continue;
            }
            walkSubtree<kWalkElementLike>(copy, [extra, inScope](xmlNode* node) {
                if (node->ns == extra) node->ns = inScope;
                for (xmlAttr* attr = node->properties; attr; attr = attr->next)
                    if (attr->ns == extra) attr->ns = inScope;
                return true;
            });
            *link = extra->next;
            extra->next = nullptr;
            xmlFreeNs(extra);
        }
    }
    static bool holdsInclude(xmlNode* fallback) noexcept {
        bool found = false;
        walkSubtree<kWalkElementLike>(fallback, [&found](xmlNode* node) {
            found = isIncludeElement(node);
            return !found;
        });
        return found;
    }
    static void freeList(xmlNode* list) noexcept {
        while (list) {
            xmlNode* next = list->next;
            forgetIdsBelow(list);  // (records the copies filed, or pending ones)
            xmlUnlinkNode(list);
            freeXmlNode(list);
            list = next;
        }
    }

    GrowableArray<Saved> saved_;
};

// ---- depth ----

// Whether an include element may take its content from its own document: no href, an empty one, or one
// that names the document's own URL (a failed look-up counts as yes).
bool includesFromOwnDocument(xmlNode* include) noexcept {
    xmlChar* href = xmlGetNoNsProp(include, BAD_CAST "href");
    bool own = !href || !*href || *href == '#';
    if (!own && include->doc->URL) {
        xmlChar* base = xmlNodeGetBase(include->doc, include);
        xmlChar* uri = xmlBuildURI(href, base);
        own = !uri || xmlStrEqual(uri, include->doc->URL);
        xmlFree(uri);
        xmlFree(base);
    }
    xmlFree(href);
    return own;
}

// 0, or -1 with XIncludeError when libxml2's copies during the processing of top could overflow the stack:
// it copies an include element's fallback content, and what an include points to in its own document,
// recursively, one call per level.
int checkIncludeDepth(xmlNode* top) noexcept {
    size_t budget = nestingBudget(kCopyWalkCost);
    constexpr size_t kNone = SIZE_MAX;
    size_t depth = 0;
    size_t includeAt = kNone;  // depth of the outermost include element open in the walk
    bool fromOwnDocument = false;
    // loop invariant: node is in top's subtree, depth levels below it, and not looked at yet
    for (xmlNode* node = top; node; node = walkNext<kWalkAllNodes>(node, top, true, &depth)) {
        if (includeAt != kNone && depth <= includeAt) includeAt = kNone;  // the walk left that include
        if (includeAt != kNone && depth - includeAt > budget)
            return raiseKruxError(errorsState.xincludeError, msg::kTooDeep);
        if (isIncludeElement(node)) {
            if (includeAt == kNone) includeAt = depth;
            if (!fromOwnDocument) fromOwnDocument = includesFromOwnDocument(node);
        }
    }
    if (!fromOwnDocument) return 0;
    return checkNestingDepth(reinterpret_cast<xmlNode*>(top->doc), errorsState.xincludeError, msg::kTooDeep,
                             kCopyWalkCost);
}

// ---- included text that is not UTF-8 ----

// libxml2's reader of parse="text" resources takes a malformed UTF-8 sequence (an overlong form, say) for the
// character it would stand for and copies its bytes into the tree as they are.
struct TextCheck {
    xmlNode* firstBad = nullptr;  // the first text node found that was not UTF-8
    bool outOfMemory = false;
};

// Repairs node when it is text that is not UTF-8: each stray byte becomes the Latin-1 character of its value,
// which is how libxml2 reads such bytes elsewhere (the inclusion is reported as failed all the same).
void checkText(xmlNode* node, TextCheck& check) noexcept {
    if ((node->type != XML_TEXT_NODE && node->type != XML_CDATA_SECTION_NODE) || !node->content) return;
    size_t n = std::strlen(reinterpret_cast<const char*>(node->content));
    if (isValidUtf8(node->content, n)) return;
    size_t length = 0;
    xmlChar* repaired = utf8RepairedCopy(node->content, n, &length);
    if (!repaired || length > INT_MAX) {
        xmlFree(repaired);
        check.outOfMemory = true;
        return;
    }
    xmlNodeSetContentLen(node, repaired, static_cast<int>(length));
    xmlFree(repaired);
    if (!check.firstBad) check.firstBad = node;
}

// Checks the text children of every element from root down (root itself too when it is text).
void checkSubtree(xmlNode* root, TextCheck& check) noexcept {
    if (!isElementLike(root)) {
        checkText(root, check);
        return;
    }
    walkSubtree<kWalkElementLike>(root, [&](xmlNode* node) {
        if (node->type == XML_ELEMENT_NODE)
            for (xmlNode* child = node->children; child; child = child->next) checkText(child, check);
        return !check.outOfMemory;
    });
}

// After processing below top: text that is not UTF-8 is repaired and logged as an XInclude error, so that the
// processing fails. 1 when there was some, 0 when none, -1 with an exception.
int refuseTextNotUtf8(xmlNode* top, PyObject* log) noexcept {
    TextCheck check;
    if (top->type == XML_XINCLUDE_START) {  // top was an include element itself: its content follows it
        for (xmlNode* node = top->next; node && node->type != XML_XINCLUDE_END; node = node->next)
            checkSubtree(node, check);
    } else {
        checkSubtree(top, check);
    }
    if (check.outOfMemory) {
        raiseNoMemory();
        return -1;
    }
    if (!check.firstBad) return 0;
    // the include it came from, when its element was kept as a marker
    xmlNode* start = check.firstBad->prev;
    while (start && start->type != XML_XINCLUDE_START) start = start->prev;
    const xmlChar* href = nullptr;  // (a marker is no element to libxml2's property getters)
    for (xmlAttr* a = start ? start->properties : nullptr; a && !href; a = a->next)
        if (!a->ns && xmlStrEqual(a->name, XINCLUDE_HREF) && a->children && a->children->type == XML_TEXT_NODE &&
            !a->children->next)
            href = a->children->content;
    Ref<> message = steal(href ? PyUnicode_FromFormat(msg::kTextNotUtf8, reinterpret_cast<const char*>(href))
                               : PyUnicode_FromString(msg::kTextNotUtf8Unnamed));
    if (!message) return -1;
    xmlDoc* doc = top->doc;
    Ref<> filename = doc && doc->URL ? steal(funicode(doc->URL)) : none();
    if (!filename) return -1;
    long line = start ? xmlGetLineNo(start) : xmlGetLineNo(check.firstBad->parent);
    if (receiveGenericError(log, XML_FROM_XINCLUDE, XML_XINCLUDE_INVALID_CHAR, XML_ERR_ERROR, line, message.get(),
                            filename.get()) < 0)
        return -1;
    return 1;
}

// ---- included documents that break the namespace rules ----

// libxml2 keeps an included document whose only faults are namespace errors: an element or attribute with a
// prefix that nothing declares is kept under its whole "p:name" in no namespace, and the tree is then written
// as markup that does not read back. Such a document is refused, as XML() refuses it unless recovering: the
// error marks the parse it comes from as failed, so that the inclusion falls back or fails. In front of the
// connected log (log) for the duration of the processing, where it also tells the bound which includes failed.
void receiveIncludeError(void* log, compat::ErrorPtr error) noexcept {
    IncludeBound::noteReport(error);  // (which includes failed)
    if (error && error->domain == XML_FROM_NAMESPACE && error->level >= XML_ERR_ERROR && error->ctxt) {
        auto* ctxt = static_cast<xmlParserCtxt*>(error->ctxt);  // namespace errors come from parser contexts
        if (!ctxt->recovery) ctxt->wellFormed = 0;
    }
    receiveXmlError(log, error);
}

PyObject* xincludeNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) asXInclude(self)->errorLog = newRef(Py_None);
    return self;
}

int xincludeInit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    if (refuseTupleArguments("XInclude", args, kwargs) < 0) return -1;
    PyObject* log = newErrorLog();
    if (!log) return -1;
    Py_XSETREF(asXInclude(self)->errorLog, log);
    return 0;
}

int xincludeTraverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(asXInclude(self)->errorLog);
    return 0;
}

int xincludeClear(PyObject* self) noexcept {
    Py_CLEAR(asXInclude(self)->errorLog);
    return 0;
}

void xincludeDealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    xincludeClear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* xincludeCallImpl(KruxXInclude* self, KruxElement* element) noexcept {
    if (assertValidNode(element) < 0) return nullptr;
    if (!self->errorLog || self->errorLog == Py_None) {
        PyErr_SetString(PyExc_AssertionError, msg::kNotInitialised);
        return nullptr;
    }
    Ref<> log = borrow(self->errorLog);
    Ref<KruxDocument> document = Ref<KruxDocument>::borrow(element->document);
    PyObject* parser = document->parser && document->parser != Py_None ? document->parser : Py_None;
    int options = isParser(parser) ? reinterpret_cast<KruxBaseParser*>(parser)->parseOptions : 0;
    MemoryWatch watch;  // libxml2 goes on past what it could not copy or load for lack of memory
    if (connectErrorLog(log.get()) < 0) return nullptr;
    LoadFailureReason reason;  // why a load failed, for the message (the log's first error may not say)
    int rc = 0;
    bool failed = false;
    Ref<> refusal;  // the bound's message, when the copies passed it
    {
        LoaderScope loads;
        DeferredRefs deferred;  // dropped after the guard is given back
        DocumentExclusive changing;
        if (loads.enter(parser) < 0 || changing.enterFor(element) < 0) {
            failed = true;
        } else if (assertValidNode(element) < 0) {  // the tree may have changed while the guard waited
            failed = true;
        } else {
            if (element->document != document.get()) document = Ref<KruxDocument>::borrow(element->document);
            xmlNode* top = element->node;
            FallbackContents fallbacks;  // put back after a refusal
            ProxiesMadeMeanwhile meanwhile{.document = document.get(), .top = top, .options = options,
                                           .deferred = &deferred};
            if (checkIncludeDepth(top) < 0 ||
                protectProxiedNodes(document.get(), top, options, deferred, meanwhile.includes) < 0 ||
                fallbacks.save(top) < 0) {
                failed = true;
            } else {
                // in front of the connected log's handler (receiveXmlError) until the processing is done
                xmlStructuredErrorFunc connected = xmlStructuredError;
                void* connectedContext = xmlStructuredErrorContext;
                xmlSetStructuredErrorFunc(log.get(), reinterpret_cast<xmlStructuredErrorFunc>(receiveIncludeError));
                IncludeBound bound(top, options, watch);  // every copy counts against the bound
                meanwhile.proxiesSeen = document->proxiesMade;
                bound.runAfterPythonCode(bindProxiesMadeMeanwhile, &meanwhile);
                if (GilRelease nogil{document->xmlDocument->dict}; nogil.failed()) {
                    failed = true;
                } else {
                    // the copies' names and the included documents' go into the document's dictionary
                    CallbacksHeld callbacks;  // its copies file records as they choose, and it frees copies
                    rc = compat::processIncludes(top, options, bound.running(), IncludeBound::beforeFree);
                    bound.finish();
                    if (bound.putNothingInPlace()) {  // refused, or memory ran out: the document as it was
                        fallbacks.restore();
                        bound.undoMergedEntities();
                    }
                    if (watch.ranOut()) dropTextsWithoutContent(top);
                    settleIdsBelow(top);  // its copies file IDs as they choose
                    noteUnboundReferences(top->doc);  // (its copies read declarations by name)
                }
                xmlSetStructuredErrorFunc(connectedContext, connected);
                if (meanwhile.failure) {
                    compat::restoreRaised(meanwhile.failure.release());
                    failed = true;
                } else if (bound.refused()) {
                    const char* text = bound.message();
                    refusal = steal(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(std::strlen(text)) - 1));
                    if (!refusal || !(refusal = steal(withPosition(refusal.get(), bound.line(), 0))))
                        failed = true;
                } else {
                    int bad = refuseTextNotUtf8(top, log.get());
                    if (bad < 0) failed = true;
                    else if (bad) rc = -1;
                }
            }
        }
        changing.leave();
        // an exception a resolver raised is the reason of the failure: it comes out, not a generic error
        if (!failed && loads.raiseIfStored() < 0) failed = true;
    }
    Ref<> pending = steal(failed ? compat::fetchRaised() : nullptr);
    if (disconnectErrorLog(log.get()) < 0) return nullptr;
    if (failed) {
        compat::restoreRaised(pending.release());
        return nullptr;
    }
    if (watch.check() < 0) return nullptr;
    if (refusal) {
        raiseWithLog(errorsState.xincludeError, refusal.get(), log.get());
        return nullptr;
    }
    if (rc == -1) {
        raiseFromLog(errorsState.xincludeError, msg::kFailed, log.get(), &reason);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* xincludeCall(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"node"};
    PyObject* node = nullptr;
    if (parseTupleArguments(signature("__call__", kwlist, 1, 1), args, kwargs, &node) < 0) return nullptr;
    if (!isElement(node)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "node", "krux.arbo._Element", Py_TYPE(node)->tp_name);
        return nullptr;
    }
    return xincludeCallImpl(asXInclude(self), reinterpret_cast<KruxElement*>(node));
}

PyObject* xincludeGetErrorLog(PyObject* self, void*) noexcept {
    PyObject* log = asXInclude(self)->errorLog;
    if (!log || log == Py_None) {
        PyErr_SetString(PyExc_AssertionError, msg::kInstanceNotInitialised);
        return nullptr;
    }
    return copyErrorLog(log);
}

PyGetSetDef kXIncludeGetset[] = {
    {"error_log", xincludeGetErrorLog, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject KruxXIncludeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.XInclude",
    .tp_basicsize = sizeof(KruxXInclude),
    .tp_dealloc = xincludeDealloc,
    .tp_call = xincludeCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "XInclude()\n--\n\n"
              "    XInclude processor.\n\n"
              "    Create an instance and call it on an Element to run XInclude\n"
              "    processing.\n    ",
    .tp_traverse = xincludeTraverse,
    .tp_clear = xincludeClear,
    .tp_getset = kXIncludeGetset,
    .tp_init = xincludeInit,
    .tp_new = xincludeNew,
};

// ---- the tree shortcuts ----

// The tree's root element after the root check (borrowed), or nullptr with AssertionError.
PyObject* treeRoot(PyObject* tree) noexcept {
    auto* self = reinterpret_cast<KruxElementTree*>(tree);
    if (self->ops->assertHasRoot(self) < 0) return nullptr;
    return self->contextNode;
}

// validator class (looked up by name) called with the schema, then its validate() with the tree.
PyObject* validateTree(PyObject* tree, const char* className, PyObject* schema) noexcept {
    if (!treeRoot(tree)) return nullptr;
    Ref<> cls = steal(PyObject_GetAttrString(arboModule(), className));
    if (!cls) return nullptr;
    Ref<> validator = steal(PyObject_CallOneArg(cls.get(), schema));
    if (!validator) return nullptr;
    return PyObject_CallMethod(validator.get(), "validate", "(O)", tree);
}

PyObject* treeRelaxng(PyObject* tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"relaxng"};
    static constexpr Signature kSignature = signature("relaxng", names, 1, 1);
    PyObject* v[1] = {nullptr};
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    return validateTree(tree, "RelaxNG", v[0]);
}

PyObject* treeXmlschema(PyObject* tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"xmlschema"};
    static constexpr Signature kSignature = signature("xmlschema", names, 1, 1);
    PyObject* v[1] = {nullptr};
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    return validateTree(tree, "XMLSchema", v[0]);
}

PyObject* treeXinclude(PyObject* tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr Signature kSignature = signature("xinclude");
    if (parseArguments(kSignature, args, nargs, kwnames, nullptr) < 0) return nullptr;
    Ref<> root = borrow(treeRoot(tree));
    if (!root) return nullptr;
    Ref<> processor = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxXIncludeType)));
    if (!processor) return nullptr;
    return PyObject_CallOneArg(processor.get(), root.get());
}

PyMethodDef kTreeMethods[] = {
    {"relaxng", asCFunction(treeRelaxng), kFastKeywords,
     "relaxng($self, relaxng)\n--\n\n"
     "        Validate this document using other document.\n\n"
     "        The relaxng argument is a tree that should contain a Relax NG schema.\n\n"
     "        Returns True or False, depending on whether validation\n"
     "        succeeded.\n        "},
    {"xmlschema", asCFunction(treeXmlschema), kFastKeywords,
     "xmlschema($self, xmlschema)\n--\n\n"
     "        Validate this document using other document.\n\n"
     "        The xmlschema argument is a tree that should contain an XML Schema.\n\n"
     "        Returns True or False, depending on whether validation\n"
     "        succeeded.\n        "},
    {"xinclude", asCFunction(treeXinclude), kFastKeywords,
     "xinclude($self)\n--\n\n"
     "        Process the XInclude nodes in this document and include the\n"
     "        referenced XML fragments.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int readyXIncludeType(PyObject* module) noexcept {
    if (readyType(module, &KruxXIncludeType, nullptr, true) < 0) return -1;
    return addTypeMethods(&KruxElementTreeType, kTreeMethods);
}

}  // namespace krux
