// The bound on what an XInclude processing copies. libxml2 copies, for every include, the document it names (read
// once and kept for every later include of it), a part of the including document, or text it read (read once as
// well): twenty includes of a document whose entities expand 71 KB to 7 MB make 141 MB; the documents a loaded
// document includes are copied into it before it is copied in turn, and a fallback's content is copied after
// its own includes were, so that includes of includes and fallbacks that include multiply. Every node this
// thread makes while the processing runs is one of its copies, unless a parse is building its document (a
// document not read to its end, or text while an input read for the processing is open); it counts with the
// bytes it takes written out, a reference to an entity with its expansion (every read of the tree expands it).
// The rule: the copies alive together may take the fixed allowance plus kMaxAmplification times the text read
// for the processing, where each source counts once however often it is included: the subtree processed (for the
// parts of the including document an include copies), and each input the loader opened for it, by URL, at the
// most one load of it read (a compressed input at the text it decompresses to, which is what the parser read);
// and all the copying done may take kMaxAmplification times that. A copy is alive until the thread frees its top
// node: libxml2 2.9.14 copies a fallback's content once its own includes are in place in it, and frees that
// content when it puts the copy in place, before the fallback around it is copied in turn; so nested fallbacks
// copy their includes' copies again at every level, which is work done, while the copies alive stay what the
// result holds. Past the bound the processing is refused (IncludeBound::refuse), naming the source whose copies
// took the most; huge_tree on the including document's parser lifts it.
#include <libxml/xmlIO.h>

#include <cstdio>

#include "arbo/base/expansion.h"
#include "arbo/errors/xmlerror.h"
#include "arbo/parse/parser_internal.h"
#include "arbo/tree/idrecords.h"
#include "arbo/tree/copynode.h"
#include "core/compat_libxml.h"
#include "core/treewalk.h"
#include "core/dicthold.h"

namespace krux {

namespace msg {
constexpr char kIncludeAmplification[] =
    "XInclude copies of '%.500s' are larger than %llu MB plus %d times the text they were copied from; parse with "
    "huge_tree=True to lift this limit\n";
constexpr char kIncludeAmplificationUnnamed[] =
    "XInclude copies are larger than %llu MB plus %d times the text they were copied from; parse with "
    "huge_tree=True to lift this limit\n";
}  // namespace msg

// A source read for a processing: what the loader opened for one URL, or what an include names.
struct IncludeSource {
    unsigned long long size;    // the most bytes one input opened for the URL read (each counts once)
    unsigned long long copied;  // the bytes the copies made of it took (a fallback's copies of them again too)
    xmlChar* url;               // owned: the URL
};

namespace {

// The processing running in this thread (nullptr when none, and while Python code of a resolver runs in it).
thread_local IncludeBound* tRunningInclude = nullptr;
// The number the last processing begun in this thread took (each takes a new one: inputs name theirs).
thread_local unsigned long long tLastSerial = 0;
// Copies smaller than this stay counted once freed: the table of the copies alive would outgrow them.
constexpr unsigned long long kTrackedCopy = 64;

unsigned long long sum(unsigned long long a, unsigned long long b) noexcept { return a + b < a ? ~0ULL : a + b; }

unsigned long long nameSize(const xmlChar* name, const xmlNs* ns) noexcept {
    return xmlStrlen(name) + (ns && ns->prefix ? xmlStrlen(ns->prefix) + 1 : 0);
}

// The bytes node alone takes written out (its attributes and namespace declarations with it, not its children);
// a reference to an internal entity: all its text expands to (up to about cap).
unsigned long long writtenNodeSize(xmlNode* node, unsigned long long cap) noexcept {
    auto textSize = [](const xmlNode* text) -> unsigned long long { return text->content ? xmlStrlen(text->content) : 0; };
    auto referenceSize = [cap](xmlNode* reference) -> unsigned long long {
        xmlEntity* entity = reference->doc ? xmlGetDocEntity(reference->doc, reference->name) : nullptr;
        if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY) return entityExpansionSize(reference->doc, entity, cap);
        return xmlStrlen(reference->name) + 2;
    };
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_XINCLUDE_START:
    case XML_XINCLUDE_END: {
        unsigned long long name = nameSize(node->name, node->ns);
        unsigned long long size = node->children ? 2 * name + 5 : name + 3;  // <n></n> or <n/>
        for (xmlNs* ns = node->nsDef; ns; ns = ns->next)
            size += 9 + (ns->prefix ? xmlStrlen(ns->prefix) : 0) + (ns->href ? xmlStrlen(ns->href) : 0);
        for (xmlAttr* attr = node->properties; attr; attr = attr->next) {
            size += nameSize(attr->name, attr->ns) + 4;  //  n=""
            for (xmlNode* value = attr->children; value; value = value->next)
                size += value->type == XML_ENTITY_REF_NODE ? referenceSize(value) : textSize(value);
        }
        return size;
    }
    case XML_TEXT_NODE:
        return textSize(node);
    case XML_CDATA_SECTION_NODE:
        return textSize(node) + 12;
    case XML_COMMENT_NODE:
        return textSize(node) + 7;
    case XML_PI_NODE:
        return xmlStrlen(node->name) + textSize(node) + 5;
    case XML_ENTITY_REF_NODE:
        return referenceSize(node);
    default:
        return 1;
    }
}

// The bytes top's subtree takes written out, up to about cap.
unsigned long long writtenSize(xmlNode* top, unsigned long long cap) noexcept {
    unsigned long long size = 0;
    walkSubtree<kWalkAllNodes>(top, [&size, cap](xmlNode* node) {
        size += writtenNodeSize(node, cap - size + 1);
        return size <= cap;
    });
    return size;
}

// krux's register callback's watch of the nodes this thread makes while a processing runs: a node without a parent
// is the top of a new tree (a copy is complete when its top is made); attributes come with their element. libxml2
// calls it only while its switch is on, which the bound's CallbacksHeld holds.
void chargeNewNode(xmlNode* node) noexcept {
    IncludeBound* bound = tRunningInclude;
    if (bound && node && !node->parent && node->type != XML_ATTRIBUTE_NODE && node->type != XML_DOCUMENT_NODE &&
        node->type != XML_HTML_DOCUMENT_NODE)
        bound->charge(node);
}

// An input read for the processing: its reads count as read (context of its buffer's callbacks).
struct CountedReads {
    xmlInputReadCallback read;    // the buffer's own callbacks and context
    xmlInputCloseCallback close;
    void* context;
    IncludeSource* source;        // owned by the processing numbered serial: the source the input reads
    unsigned long long own;       // the bytes this input read
    unsigned long long serial;
};

int countedRead(void* context, char* buffer, int len) noexcept {
    auto* counted = static_cast<CountedReads*>(context);
    int n = counted->read(counted->context, buffer, len);
    IncludeBound* bound = tRunningInclude;
    // (the source is the running processing's while its number is)
    if (n > 0 && bound && bound->serial() == counted->serial) {
        counted->own = sum(counted->own, static_cast<unsigned long long>(n));
        bound->noteRead(counted->source, counted->own);
    }
    return n;
}

int countedClose(void* context) noexcept {
    auto* counted = static_cast<CountedReads*>(context);
    int rc = counted->close ? counted->close(counted->context) : 0;
    IncludeBound* bound = tRunningInclude;
    if (bound && bound->serial() == counted->serial) bound->noteClosed();
    xmlFree(counted);
    return rc;
}

void freeSource(void* source, const xmlChar*) noexcept {
    xmlFree(static_cast<IncludeSource*>(source)->url);
    xmlFree(source);
}

// krux's node callback's watch of the nodes this thread frees while a processing runs.
void releaseFreedNode(xmlNode* node) noexcept {
    if (IncludeBound* bound = tRunningInclude) bound->release(node);
}

}  // namespace

// ---- IncludeProgress ---------------------------------------------------------------------------------------

// libxml2 2.9 loads the includes of a context one after another, in their order, copying each (or its fallback)
// into its record, and it asks no one at any step: the include whose copies are being made is the first one that
// is not done, where done is holding its copies (its fallback's, or an empty fallback), or having failed, which
// libxml2 tells only in its report (noteFailed). A cursor that only moves on finds it, and what the includes it
// passed keep (a document loaded for later includes of the same URL; text read once for all) is noted once, by
// URL: every question costs the includes and texts done since the last one. An include that copies without
// holding a document loaded for itself copies what the processing holds (its own document, a document kept, text
// read) or, where it holds nothing of the URL, its fallback.

IncludeProgress::Include IncludeProgress::current(xmlXIncludeCtxt* ctxt) noexcept {
    Include found;
    if (lost_) return found;
    int count = compat::includeCount(ctxt);
    compat::IncludeRecord record;
    // loop invariant: the includes before cursor_ are done
    for (; cursor_ < count; ++cursor_) {
        if (!compat::includeRecord(ctxt, cursor_, &record)) continue;
        // (an include without its element is passed over: the processing was stopped)
        if (record.element && !record.done && !failed_.find(record.element)) break;
    }
    // an include's document is settled once the include after it began: it frees it at its own end when no
    // later include of its URL keeps it
    for (; noted_ + 1 < cursor_; ++noted_)
        if (compat::includeRecord(ctxt, noted_, &record) && record.doc && !note(record.uri, noted_, false))
            return found;
    for (int read = compat::includeTextCount(ctxt); texts_ < read; ++texts_)
        if (!note(compat::includeTextUrl(ctxt, texts_), -1, true)) return found;
    if (cursor_ >= count || !compat::includeRecord(ctxt, cursor_, &record)) return found;
    found.index = cursor_;
    found.element = record.element;
    found.uri = record.uri;
    if (record.doc) {  // the document it loaded
        found.source = record.doc;
        return found;
    }
    const xmlChar* uri = record.uri;
    xmlDoc* own = compat::includeContextDocument(ctxt);
    if (!uri || !*uri || *uri == '#' || (own && xmlStrEqual(uri, own->URL))) return found;  // its own document's
    Held* held = held_.find(uri);
    if (held && held->kept >= 0 && compat::includeRecord(ctxt, held->kept, &record)) found.source = record.doc;
    // the include before the cursor, whose document may be going
    if (!found.source && cursor_ > 0 && compat::includeRecord(ctxt, cursor_ - 1, &record) && record.doc &&
        xmlStrEqual(record.uri, uri))
        found.source = record.doc;
    found.inFallback = !found.source && !(held && held->text);
    return found;
}

void IncludeProgress::noteFailed(const xmlNode* element) noexcept {
    if (!failed_.insert(element, 1)) lost_ = true;  // (the cursor would stop at it)
}

bool IncludeProgress::note(const xmlChar* uri, int kept, bool text) noexcept {
    if (!uri) return true;
    Held* held = held_.insert(uri, Held{-1, false});
    if (!held) {
        lost_ = true;
        return false;
    }
    if (kept >= 0 && held->kept < 0) held->kept = kept;
    if (text) held->text = true;
    return true;
}

// ---- IncludeBound ------------------------------------------------------------------------------------------

IncludeBound::IncludeBound(xmlNode* top, int options, const MemoryWatch& watch) noexcept
    : including_(top->doc), watch_(watch), read_(writtenSize(top, ~0ULL)), subset_(top->doc->intSubset),
      subsetLast_(subset_ ? subset_->last : nullptr), lifted_((options & XML_PARSE_HUGE) != 0),
      serial_(++tLastSerial), outer_(tRunningInclude) {
    newWatch_ = watchNewNodes(chargeNewNode);
    freedWatch_ = watchFreedNodes(releaseFreedNode);
    tRunningInclude = this;
}

IncludeBound::~IncludeBound() {
    finish();
    xmlHashFree(sources_, freeSource);
}

void IncludeBound::finish() noexcept {
    if (finished_) return;
    finished_ = true;
    tRunningInclude = outer_;
    watchFreedNodes(freedWatch_);
    watchNewNodes(newWatch_);
}

IncludeSource* IncludeBound::noteSource(const char* url) noexcept {
    if (!sources_ && !(sources_ = xmlHashCreate(0))) return nullptr;
    auto* source = static_cast<IncludeSource*>(xmlHashLookup(sources_, BAD_CAST url));
    if (source) return source;
    source = static_cast<IncludeSource*>(xmlMalloc(sizeof(IncludeSource)));
    if (!source) return nullptr;
    *source = {0, 0, xmlStrdup(BAD_CAST url)};
    if (!source->url || xmlHashAddEntry(sources_, BAD_CAST url, source) < 0) {
        freeSource(source, nullptr);
        return nullptr;
    }
    return source;
}

IncludeSource* IncludeBound::sourceOfCopy() noexcept {
    // inside a fallback the includes run in contexts libxml2 makes itself: the source opened last tells
    IncludeProgress::Include include;
    if (running_) include = progress_.current(running_);
    if (include.uri && !include.inFallback) return noteSource(reinterpret_cast<const char*>(include.uri));
    return lastOpened_;
}

void IncludeBound::noteReport(compat::ErrorPtr error) noexcept {
    IncludeBound* bound = tRunningInclude;
    if (!bound || !bound->running_ || !error || error->domain != XML_FROM_XINCLUDE || !error->node ||
        error->ctxt != bound->running_)
        return;
    // the reports libxml2 makes as it gives an include up (its last words on it)
    if (error->code == XML_XINCLUDE_NO_FALLBACK || error->code == XML_XINCLUDE_PARSE_VALUE ||
        error->code == XML_XINCLUDE_HREF_URI)
        bound->progress_.noteFailed(static_cast<const xmlNode*>(error->node));
}

const char* IncludeBound::largestSource() const noexcept {
    const IncludeSource* largest = nullptr;
    if (sources_)
        xmlHashScan(
            sources_,
            [](void* payload, void* data, const xmlChar*) noexcept {
                auto* source = static_cast<const IncludeSource*>(payload);
                auto* best = static_cast<const IncludeSource**>(data);
                if (source->copied && (!*best || source->copied > (*best)->copied)) *best = source;
            },
            &largest);
    return largest ? reinterpret_cast<const char*>(largest->url) : nullptr;
}

void IncludeBound::noteRead(IncludeSource* source, unsigned long long own) noexcept {
    if (own <= source->size) return;
    read_ = sum(read_, own - source->size);
    source->size = own;
}

unsigned long long IncludeBound::bound() const noexcept {
    return read_ > ~0ULL / kMaxAmplification ? ~0ULL : sum(expansionAllowance(), kMaxAmplification * read_);
}

void IncludeBound::charge(xmlNode* node) noexcept {
    // a parse's nodes are read, not copied: its document is not the including one, and not read to its end yet
    xmlDoc* doc = node->doc;
    // a copy stays out of the tree until libxml2 places it, and libxml2 may free it unplaced (an include that
    // would give the document two roots): its IDs are pending until then, so that no record outlives it
    if (doc == including_) pendIdsBelow(node);
    if (doc && doc != including_ && !(doc->properties & XML_DOC_WELLFORMED)) return;
    // libxml2 gives a node made by name its document after the hook: such elements are a parse's, or XInclude's
    // end markers (its copies are made whole, in their document); text made so is a parse's while an input read
    // for the processing is open (libxml2 parses a document, and reads a text, between opening and freeing its
    // input, and copies only after), else included text
    bool text = node->type == XML_TEXT_NODE;
    if (!doc && (!text || openInputs_ > 0)) return;
    if (!refused_ && !starved_ && running_ && watch_.ranOut()) {
        // libxml2 goes on past allocations that failed, with what it could make (a declaration left out): nothing
        // of the processing is put in place, and MemoryError follows
        starved_ = stoppedAll_ = true;
        compat::stopIncludes(running_);
    }
    if (refused_ || starved_) {
        empty(node);
        return;
    }
    if (doc == including_ && running_ && !bindingCopy_ && bindReferences(node) < 0) return;
    if (lifted_) return;
    unsigned long long limit = bound();
    unsigned long long work = limit > ~0ULL / kMaxAmplification ? ~0ULL : kMaxAmplification * limit;
    unsigned long long room = alive_ < limit ? limit - alive_ : 0;
    if (work - std::min(copied_, work) < room) room = work - std::min(copied_, work);
    unsigned long long size = writtenSize(node, room);  // (the walk stops once past the room)
    copied_ = sum(copied_, size);
    alive_ = sum(alive_, size);
    if (IncludeSource* source = sourceOfCopy()) source->copied = sum(source->copied, size);
    if (node->type != XML_TEXT_NODE && size >= kTrackedCopy) {
        unsigned long long* kept = tops_.insert(node, size);
        if (kept) *kept = size;  // (untracked where memory ran out: it then stays counted)
    }
    if (alive_ > limit || copied_ > work) refuse(node);
}

void IncludeBound::release(xmlNode* node) noexcept {
    unsigned long long* kept = tops_.find(node);
    if (!kept || !*kept) return;
    alive_ -= std::min(*kept, alive_);
    *kept = 0;
}

// libxml2 binds the entity references of a copy by name to the including document's declarations, which it
// merged from the included document's before copying (where the name was free; a declaration without the tree
// the references read) or which declare the name otherwise: each reads the declaration it read in the document
// it was copied from instead, bound to the including document as a reference that joins it. 0, or -1 where the
// processing was halted (memory ran out, or the bound on expansions was passed).
int IncludeBound::bindReferences(xmlNode* copy) noexcept {
    xmlDoc* source = progress_.current(running_).source;
    if (!source) return 0;
    bindingCopy_ = true;  // (the copies the binding makes are part of this one)
    CopyFailure failure;
    int rc = bindReferencesCopiedFrom(copy, source, &failure);
    bindingCopy_ = false;
    pendIdsBelow(copy);  // (expansions filed theirs: the copy is not in place yet)
    if (rc == 0) return 0;
    if (failure == CopyFailure::kBounded) {
        refuse(copy);
    } else {
        starved_ = stoppedAll_ = true;
        compat::stopIncludes(running_);
        empty(copy);
    }
    return -1;
}

// The copies passed the bound: the refusal is reported to the processing's log (in its place among libxml2's
// reports), the processing this bound runs is stopped (compat::stopIncludes: its includes not yet done are
// passed over, none is put in place), no more input is read for it (the loader refuses), and every copy still
// made is emptied as soon as it is complete (an inner processing, of a loaded document's includes or a
// fallback's, goes on to its end): memory stays within the bound and one copy.
void IncludeBound::refuse(xmlNode* node) noexcept {
    refused_ = true;
    const char* url = largestSource();
    xmlNode* element = running_ ? progress_.current(running_).element : nullptr;
    unsigned long long megabytes = expansionAllowance() / 1000000;
    if (url) {
        std::snprintf(message_, sizeof(message_), msg::kIncludeAmplification, url, megabytes, kMaxAmplification);
    } else {
        std::snprintf(message_, sizeof(message_), msg::kIncludeAmplificationUnnamed, megabytes, kMaxAmplification);
    }
    xmlError error{};
    error.domain = XML_FROM_XINCLUDE;
    error.code = XML_ERR_ENTITY_LOOP;
    error.level = XML_ERR_FATAL;
    error.message = message_;
    error.file = including_->URL ? const_cast<char*>(reinterpret_cast<const char*>(including_->URL)) : nullptr;
    line_ = element ? xmlGetLineNo(element) : 0;
    error.line = static_cast<int>(line_);
    error.node = element;
    if (xmlStructuredErrorFunc handler = xmlStructuredError) handler(xmlStructuredErrorContext, &error);
    if (running_) {
        compat::stopIncludes(running_);
        stoppedAll_ = true;
    }
    empty(node);
}

void IncludeBound::undoMergedEntities() noexcept {
    xmlDtd* dtd = including_->intSubset;
    if (!putNothingInPlace() || !dtd) return;
    if (!subset_) {  // libxml2 made it to merge declarations into
        xmlUnlinkNode(reinterpret_cast<xmlNode*>(dtd));
        including_->intSubset = nullptr;
        freeXmlDtd(dtd);
        return;
    }
    // libxml2 appends what it merges to the declarations the DOCTYPE had
    for (xmlNode* next = subsetLast_ ? subsetLast_->next : dtd->children; next;) {
        xmlNode* decl = next;
        next = next->next;
        auto* entity = reinterpret_cast<xmlEntity*>(decl);
        auto* table = static_cast<xmlHashTable*>(dtd->entities);
        if (decl->type != XML_ENTITY_DECL || !table || xmlHashLookup(table, entity->name) != entity) continue;
        // out of the DOCTYPE and its table, then freed as a table frees its entities
        xmlEntitiesTable* scratch = xmlHashCreate(1);
        if (!scratch) continue;  // (it stays declared)
        xmlHashRemoveEntry(table, entity->name, nullptr);
        xmlUnlinkNode(decl);
        if (xmlHashAddEntry(scratch, entity->name, entity) < 0) xmlAddChild(reinterpret_cast<xmlNode*>(dtd), decl);
        xmlFreeEntitiesTable(scratch);
    }
}

// Drops what a complete copy holds (the copy itself stays, for libxml2 to place or free).
void IncludeBound::empty(xmlNode* node) noexcept {
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_XINCLUDE_START:
    case XML_XINCLUDE_END:
        if (node->doc == including_) forgetIdsBelow(node);  // before libxml2 frees attributes it filed
        freeXmlNodeList(node->children);
        node->children = node->last = nullptr;
        freeXmlPropList(node->properties);
        node->properties = nullptr;
        break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        xmlNodeSetContent(node, nullptr);
        break;
    default:
        break;
    }
}

void IncludeBound::beforeFree(xmlXIncludeCtxt* ctxt) noexcept {
    IncludeBound* bound = tRunningInclude;
    if (!bound || !bound->refused_) return;
    // the copies of a stopped processing are freed with its context, not placed
    compat::forEachIncludeCopy(ctxt, [bound](xmlNode* copy) {
        if (copy->doc == bound->including_) forgetIdsBelow(copy);
    });
}

IncludeBound::Pause::Pause() noexcept : paused_(tRunningInclude) { tRunningInclude = nullptr; }

IncludeBound::Pause::~Pause() { tRunningInclude = paused_; }

void IncludeBound::Pause::pythonCodeRan() noexcept {
    if (paused_ && paused_->afterPythonCode_) paused_->afterPythonCode_(paused_->afterState_);
}

bool includeRefused() noexcept { return tRunningInclude && tRunningInclude->halted(); }

xmlParserInput* countIncludeReads(xmlParserInput* input, const char* url) noexcept {
    IncludeBound* bound = tRunningInclude;
    if (!bound || !input || !url) return input;  // (an input without a URL then counts as nothing read)
    IncludeSource* source = bound->noteSource(url);
    if (!source) return input;  // (its reads count as nothing: the bound only comes sooner)
    bound->noteOpenedSource(source);
    // what the input holds already, read from memory or ahead
    unsigned long long held = input->cur && input->end > input->cur ? input->end - input->cur : 0;
    bound->noteRead(source, held);
    xmlParserInputBuffer* buffer = input->buf;
    if (!buffer || !buffer->readcallback) return input;
    auto* counted = static_cast<CountedReads*>(xmlMalloc(sizeof(CountedReads)));
    if (!counted) return input;  // (its reads then count as nothing: the bound only comes sooner)
    *counted = {buffer->readcallback, buffer->closecallback, buffer->context, source, held, bound->serial()};
    buffer->readcallback = countedRead;
    buffer->closecallback = countedClose;
    buffer->context = counted;
    bound->noteOpened();
    return input;
}

}  // namespace krux
