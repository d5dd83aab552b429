// The bound on what an XInclude processing copies. libxml2 copies, for every include, the document it names (read
// once and kept for every later include of it), a part of the including document, or text it read (read once as
// well): twenty includes of a document whose entities expand 71 KB to 7 MB make 141 MB, and the documents a
// loaded document includes are copied into it before it is copied in turn. So every node this thread makes while
// the processing runs is one of its copies, unless a parse is building its document (the including document, one
// loaded and read to its end, and none at all take copies); it counts with the bytes it takes written out, a
// reference to an entity with its expansion (every read of the tree expands it).
// The rule: what a processing makes is charged against what it read, where a document read once counts as read
// again for each copy of it, but only as far as the copy is of its text, not of what its entities or the includes
// inside it made of that text. A copy about the size of the text it was copied from is no amplification, however
// often it is made (a hundred includes of a 150 KB document make 15 MB, at any level); one much larger than that
// text is (entities expanded, includes of includes that multiply, fallbacks that include). So the copies may reach
// the fixed allowance plus kMaxAmplification times what was read (the subtree processed and every byte of every
// input read for it) and what the copies would read again:
// - for an include of the processing itself, which libxml2's processing context shows (compat::forEachIncludeDone),
//   the smaller of its copies' size and the text they come from: for a document, what was read from the start of
//   its load until it was copied (its own text and what its own includes and DTD read); for a part of the
//   including document, the subtree processed;
// - for the others (the includes inside a loaded document and a fallback's, which libxml2 processes in contexts of
//   its own that krux cannot see, and text, whose copies a parse's text cannot be told from), each copy as it is
//   made: the longest text read for the processing (largestText_: one input's bytes, or the subtree processed), or
//   the copy's size if smaller, when the copy is at most kAlike times that long, else nothing. A copy that is not of
//   a text read thus counts as no more than a copy of the longest one would, however it was made: an entity bomb
//   or a chain that multiplies is refused once its copies outgrow the texts read. A copy for the including
//   document counts so until the include that made it is settled, where a copy of a document takes the first
//   rule's credit instead (a fallback's copies keep theirs).
// Where krux cannot read libxml2's context at all, every copy counts by the second rule. Past the bound the
// processing is refused (IncludeBound::refuse); huge_tree on the including document's parser lifts it.
#include <libxml/globals.h>
#include <libxml/xmlIO.h>

#include <climits>
#include <cstdio>

#include "arbo/base/expansion.h"
#include "arbo/errors/xmlerror.h"
#include "arbo/parse/parser_internal.h"
#include "arbo/tree/idrecords.h"
#include "core/compat_libxml.h"
#include "core/treewalk.h"

namespace krux {

namespace msg {
constexpr char kIncludeAmplification[] =
    "XInclude copies of '%.500s' are larger than %llu MB plus %d times the text they were copied from; parse with "
    "huge_tree=True to lift this limit\n";
constexpr char kIncludeAmplificationUnnamed[] =
    "XInclude copies are larger than %llu MB plus %d times the text they were copied from; parse with "
    "huge_tree=True to lift this limit\n";
}  // namespace msg

// An input opened for a processing: what it read, and what the document it began read until it was copied.
struct IncludeLoad {
    xmlChar* url;                    // owned: the URL the loader was asked for
    xmlChar* filename;               // owned: the input's own name, which libxml2 may give the include instead
    unsigned long long readAtStart;  // the processing's bytes read when the input was opened
    unsigned long long own = 0;      // the bytes this input read
    unsigned long long copiedFrom;   // what its document read until its first copy (kUnknown: not copied yet)
};

namespace {

constexpr unsigned long long kUnknown = ~0ULL;
// How many includes past the last one credited are looked at (see creditIncludesDone).
constexpr int kLookAhead = 64;
// How many times larger than the largest text read a copy may be and still count as reading it again (a text in a
// one-byte encoding takes up to three times its bytes in UTF-8, but rarely more than twice).
constexpr unsigned long long kAlike = 2;

// The processing running in this thread (nullptr when none, and while Python code of a resolver runs in it).
thread_local IncludeBound* tRunningInclude = nullptr;
// The serial number of the last processing begun in this thread.
thread_local unsigned long long tIncludeSerial = 0;

unsigned long long sum(unsigned long long a, unsigned long long b) noexcept { return a + b < a ? kUnknown : a + b; }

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
        unsigned long long size = nameSize(node->name, node->ns) + 3;  // <n/>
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

// libxml2's hook for every node made in this thread, while a processing runs: a node without a parent is the top
// of a new tree (a copy is complete when its top is made); attributes come with their element.
void chargeNewNode(xmlNode* node) noexcept {
    IncludeBound* bound = tRunningInclude;
    if (!bound || !node || node->parent || node->type == XML_ATTRIBUTE_NODE || node->type == XML_DOCUMENT_NODE ||
        node->type == XML_HTML_DOCUMENT_NODE)
        return;
    bound->charge(node);
}

// An input read for the processing: its reads count as read (context of its buffer's callbacks).
struct CountedReads {
    xmlInputReadCallback read;    // the buffer's own callbacks and context
    xmlInputCloseCallback close;
    void* context;
    IncludeLoad* load;            // owned by the processing numbered serial, or nullptr
    unsigned long long serial;
};

int countedRead(void* context, char* buffer, int len) noexcept {
    auto* counted = static_cast<CountedReads*>(context);
    int n = counted->read(counted->context, buffer, len);
    if (n > 0 && tRunningInclude) {
        tRunningInclude->countRead(static_cast<unsigned long long>(n));
        // (the record is the running processing's while its number is)
        if (counted->load && tIncludeSerial == counted->serial) {
            counted->load->own = sum(counted->load->own, n);
            tRunningInclude->noteText(counted->load->own);
        }
    }
    return n;
}

int countedClose(void* context) noexcept {
    auto* counted = static_cast<CountedReads*>(context);
    int rc = counted->close ? counted->close(counted->context) : 0;
    xmlFree(counted);
    return rc;
}

}  // namespace

IncludeBound::IncludeBound(xmlNode* top, int options, const MemoryWatch& watch) noexcept
    : including_(top->doc), watch_(watch), read_(writtenSize(top, ~0ULL)), ownSize_(read_), largestText_(read_), subset_(top->doc->intSubset),
      subsetLast_(subset_ ? subset_->last : nullptr), lifted_((options & XML_PARSE_HUGE) != 0),
      serial_(++tIncludeSerial), outer_(tRunningInclude), previousHook_(xmlRegisterNodeDefault(chargeNewNode)) {
    tRunningInclude = this;
}

IncludeBound::~IncludeBound() {
    finish();
    for (IncludeLoad* load : loads_) {
        xmlFree(load->url);
        xmlFree(load->filename);
        xmlFree(load);
    }
}

void IncludeBound::finish() noexcept {
    if (finished_) return;
    finished_ = true;
    tRunningInclude = outer_;
    // the inputs of an outer processing count for it again (their records name its number)
    tIncludeSerial = outer_ ? outer_->serial_ : tIncludeSerial + 1;
    xmlRegisterNodeDefault(previousHook_);
}

void IncludeBound::countRead(unsigned long long bytes) noexcept { read_ = sum(read_, bytes); }

IncludeLoad* IncludeBound::noteLoad(const char* url, const xmlParserInput* input) noexcept {
    auto* load = static_cast<IncludeLoad*>(xmlMalloc(sizeof(IncludeLoad)));
    if (!load) return nullptr;  // (its text then credits no include: the bound only comes sooner)
    *load = {xmlStrdup(BAD_CAST url), input->filename ? xmlStrdup(BAD_CAST input->filename) : nullptr, read_, 0,
             kUnknown};
    if (!load->url || !loads_.push(load)) {
        xmlFree(load->url);
        xmlFree(load->filename);
        xmlFree(load);
        return nullptr;
    }
    return load;
}

// The text an include of uri copies from (see the rule at the top): 0 when unknown.
unsigned long long IncludeBound::sourceSize(const xmlChar* uri) noexcept {
    if (!uri || !*uri || (including_->URL && xmlStrEqual(uri, including_->URL))) return ownSize_;
    for (size_t i = loads_.size(); i-- > 0;) {  // the newest load of it
        const IncludeLoad* load = loads_[i];
        if (xmlStrEqual(load->url, uri) || (load->filename && xmlStrEqual(load->filename, uri)))
            return load->copiedFrom != kUnknown ? load->copiedFrom : load->own;
    }
    return 0;
}

// Credits the includes of the running processing done since the last call, from a copy for the including document
// (intoIncluding: made by an include of it or of a fallback inside it), or text that may be one.
void IncludeBound::creditIncludesDone(bool intoIncluding) noexcept {
    // (the includes from settled_ on: libxml2 loads them in order, so that only those just past the last one
    // credited can have been begun, unless kLookAhead of them in a row failed; the others are never looked at)
    int limit = settled_ < INT_MAX - kLookAhead ? settled_ + kLookAhead : INT_MAX;
    // the document just loaded was read, with what its DTD and its own includes read, since its load began
    const xmlChar* loaded = intoIncluding ? compat::includeJustLoaded(running_, settled_, limit) : nullptr;
    for (size_t i = loads_.size(); loaded && i-- > 0;) {
        IncludeLoad* load = loads_[i];
        if (xmlStrEqual(load->url, loaded) || (load->filename && xmlStrEqual(load->filename, loaded))) {
            if (load->copiedFrom == kUnknown) load->copiedFrom = read_ - load->readAtStart;
            break;
        }
    }
    bool copiedDocuments = false;
    int from = settled_;
    settled_ = compat::forEachIncludeDone(running_, settled_, limit, [this, &copiedDocuments](
                                                                         const xmlChar* uri, xmlNode* copies, bool xml) {
        if (!xml) return;  // (text: its copies were credited as made, see charge)
        copiedDocuments = true;
        unsigned long long source = sourceSize(uri);
        unsigned long long size = 0;
        for (xmlNode* copy = copies; copy && size < source; copy = copy->next)
            size = sum(size, writtenSize(copy, source - size));
        credited_ = sum(credited_, size < source ? size : source);
    });
    if (settled_ == from) return;
    // the copies for the including document since the last include settled are those of the includes just
    // settled: where one of them copied a document, its own credit above stands for what they were credited as
    // made (a fallback's copies and those of its includes keep theirs)
    if (copiedDocuments && credited_ != kUnknown) credited_ -= provisional_ < credited_ ? provisional_ : credited_;
    provisional_ = 0;
}

unsigned long long IncludeBound::bound() const noexcept {
    unsigned long long read = sum(read_, credited_);
    return read > kUnknown / kMaxAmplification ? kUnknown : sum(expansionAllowance(), kMaxAmplification * read);
}

void IncludeBound::noteText(unsigned long long size) noexcept {
    if (size > largestText_) largestText_ = size;
}

void IncludeBound::charge(xmlNode* node) noexcept {
    // a parse's nodes are read, not copied: its document is not the including one, and not read to its end yet
    xmlDoc* doc = node->doc;
    // a copy stays out of the tree until libxml2 places it, and libxml2 may free it unplaced (an include that
    // would give the document two roots): its IDs are pending until then, so that no record outlives it
    if (doc == including_) pendIdsBelow(node);
    if (doc && doc != including_ && !(doc->properties & XML_DOC_WELLFORMED)) return;
    // libxml2 gives a node made by name its document after the hook: such elements are a parse's, or XInclude's
    // end markers (its copies are made whole, in their document); text made so is a parse's or an included text
    bool text = node->type == XML_TEXT_NODE;
    if (!doc && !text) return;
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
    if (lifted_) return;
    if (running_ && (doc == including_ || text)) creditIncludesDone(doc == including_);
    // a copy no more than kAlike times the largest text read counts as reading again that text, or itself if
    // smaller: for the including document only until the include that made it is settled
    unsigned long long alike = largestText_ > kUnknown / kAlike ? kUnknown : kAlike * largestText_;
    unsigned long long limit = bound();
    unsigned long long room = copied_ < limit ? limit - copied_ : 0;
    unsigned long long size = writtenSize(node, room > alike ? room : alike);
    if (size <= alike) {
        unsigned long long credit = size < largestText_ ? size : largestText_;
        credited_ = sum(credited_, credit);
        if (doc == including_ && running_) provisional_ = sum(provisional_, credit);
    }
    copied_ = sum(copied_, size);
    if (copied_ > bound()) refuse(node);
}

// The copies passed the bound: the refusal is reported to the processing's log (in its place among libxml2's
// reports), the processing this bound runs is stopped (compat::stopIncludes: its includes not yet done are
// passed over, none is put in place), no more input is read for it (the loader refuses), and every copy still
// made is emptied as soon as it is complete (an inner processing, of a loaded document's includes or a
// fallback's, goes on to its end): memory stays within the bound and one copy.
void IncludeBound::refuse(xmlNode* node) noexcept {
    refused_ = true;
    xmlNode* element = nullptr;
    const xmlChar* url = running_ ? compat::includeInProgress(running_, &element) : nullptr;
    unsigned long long megabytes = expansionAllowance() / 1000000;
    if (url) {
        std::snprintf(message_, sizeof(message_), msg::kIncludeAmplification, reinterpret_cast<const char*>(url),
                      megabytes, kMaxAmplification);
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
        xmlFreeDtd(dtd);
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
        xmlFreeNodeList(node->children);
        node->children = node->last = nullptr;
        xmlFreePropList(node->properties);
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

bool includeRefused() noexcept { return tRunningInclude && tRunningInclude->halted(); }

xmlParserInput* countIncludeReads(xmlParserInput* input, const char* url) noexcept {
    IncludeBound* bound = tRunningInclude;
    if (!bound || !input) return input;
    IncludeLoad* load = url ? bound->noteLoad(url, input) : nullptr;
    // what the input holds already, read from memory or ahead
    if (input->cur && input->end > input->cur) {
        bound->countRead(static_cast<unsigned long long>(input->end - input->cur));
        if (load) {
            load->own = static_cast<unsigned long long>(input->end - input->cur);
            bound->noteText(load->own);
        }
    }
    xmlParserInputBuffer* buffer = input->buf;
    if (!buffer || !buffer->readcallback) return input;
    auto* counted = static_cast<CountedReads*>(xmlMalloc(sizeof(CountedReads)));
    if (!counted) return input;  // (its reads then count as nothing: the bound only comes sooner)
    *counted = {buffer->readcallback, buffer->closecallback, buffer->context, load, tIncludeSerial};
    buffer->readcallback = countedRead;
    buffer->closecallback = countedClose;
    buffer->context = counted;
    return input;
}

}  // namespace krux
