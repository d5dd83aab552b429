// The bound on what an XInclude processing copies. libxml2 copies, for every include, the document it names (read
// once and kept for every later include of it), a part of the including document, or text it read (read once as
// well): twenty includes of a document whose entities expand 71 KB to 7 MB make 141 MB, and the documents a
// loaded document includes are copied into it before it is copied in turn. So every node this thread makes while
// the processing runs is one of its copies, unless a parse is building its document (the including document, one
// loaded and read to its end, and none at all take copies); it counts with the bytes it takes written out, a
// reference to an entity with its expansion (every read of the tree expands it). What was read is the including
// subtree, written out, and every byte of every input read for the processing. Past the fixed allowance plus
// kMaxAmplification times what was read, the processing is refused (IncludeBound::refuse).
#include <libxml/globals.h>
#include <libxml/xmlIO.h>

#include <cstdio>

#include "arbo/base/expansion.h"
#include "arbo/parse/parser_internal.h"
#include "arbo/tree/idrecords.h"
#include "core/compat_libxml.h"
#include "core/treewalk.h"

namespace krux {

namespace msg {
constexpr char kIncludeAmplification[] =
    "Maximum entity amplification factor exceeded: XInclude copies of '%.500s' expand to more than %llu MB plus %d "
    "times the size of the documents read so far; huge_tree=True does not lift this limit\n";
constexpr char kIncludeAmplificationUnnamed[] =
    "Maximum entity amplification factor exceeded: XInclude copies expand to more than %llu MB plus %d times the "
    "size of the documents read so far; huge_tree=True does not lift this limit\n";
}  // namespace msg

namespace {

// The processing running in this thread (nullptr when none, and while Python code of a resolver runs in it).
thread_local IncludeBound* tRunningInclude = nullptr;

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
};

int countedRead(void* context, char* buffer, int len) noexcept {
    auto* counted = static_cast<CountedReads*>(context);
    int n = counted->read(counted->context, buffer, len);
    if (n > 0 && tRunningInclude) tRunningInclude->countRead(static_cast<unsigned long long>(n));
    return n;
}

int countedClose(void* context) noexcept {
    auto* counted = static_cast<CountedReads*>(context);
    int rc = counted->close ? counted->close(counted->context) : 0;
    xmlFree(counted);
    return rc;
}

}  // namespace

IncludeBound::IncludeBound(xmlNode* top) noexcept
    : including_(top->doc), read_(writtenSize(top, ~0ULL)), outer_(tRunningInclude),
      previousHook_(xmlRegisterNodeDefault(chargeNewNode)) {
    tRunningInclude = this;
}

IncludeBound::~IncludeBound() { finish(); }

void IncludeBound::finish() noexcept {
    if (finished_) return;
    finished_ = true;
    tRunningInclude = outer_;
    xmlRegisterNodeDefault(previousHook_);
}

void IncludeBound::countRead(unsigned long long bytes) noexcept { read_ = read_ + bytes < read_ ? ~0ULL : read_ + bytes; }

void IncludeBound::charge(xmlNode* node) noexcept {
    // a parse's nodes are read, not copied: its document is not the including one, and not read to its end yet
    xmlDoc* doc = node->doc;
    // a copy stays out of the tree until libxml2 places it, and libxml2 may free it unplaced (an include that
    // would give the document two roots): its IDs are pending until then, so that no record outlives it
    if (doc == including_) pendIdsBelow(node);
    if (doc && doc != including_ && !(doc->properties & XML_DOC_WELLFORMED)) return;
    if (refused_) {
        empty(node);
        return;
    }
    unsigned long long bound = expansionAllowance() + kMaxAmplification * read_;
    if (bound < read_) bound = ~0ULL;
    copied_ += writtenSize(node, copied_ < bound ? bound - copied_ : 0);
    if (copied_ > bound) refuse(node);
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
    if (running_) compat::stopIncludes(running_);
    empty(node);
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

bool includeRefused() noexcept { return tRunningInclude && tRunningInclude->refused(); }

xmlParserInput* countIncludeReads(xmlParserInput* input) noexcept {
    IncludeBound* bound = tRunningInclude;
    if (!bound || !input) return input;
    // what the input holds already, read from memory or ahead
    if (input->cur && input->end > input->cur) bound->countRead(static_cast<unsigned long long>(input->end - input->cur));
    xmlParserInputBuffer* buffer = input->buf;
    if (!buffer || !buffer->readcallback) return input;
    auto* counted = static_cast<CountedReads*>(xmlMalloc(sizeof(CountedReads)));
    if (!counted) return input;  // (its reads then count as nothing: the bound only comes sooner)
    *counted = {buffer->readcallback, buffer->closecallback, buffer->context};
    buffer->readcallback = countedRead;
    buffer->closecallback = countedClose;
    buffer->context = counted;
    return input;
}

}  // namespace krux
