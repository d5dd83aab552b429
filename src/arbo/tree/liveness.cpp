// Liveness bookkeeping of the proxy registry: tree records with proxy counts, element hints, and the
// re-homing that moves keep them right by. See liveness.h for the invariants.
#include "arbo/tree/liveness.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "arbo/tree/docguard.h"
#include "arbo/tree/treehelpers.h"
#include "core/treewalk.h"

namespace krux {

namespace {

// One detached tree's count of live proxies. Records live in chunks that never move.
struct TreeRecord {
    size_t proxies;       // live proxies whose ticket names this record
    uint32_t generation;  // part of every handle; bumped on release, so old handles stop matching
    uint32_t nextFree;    // free list: index + 1 of the next free record, 0 at its end
};

constexpr unsigned kChunkBits = 10;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr unsigned kIndexBits = 24;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kMaxRecords = 1u << kIndexBits;
constexpr uint32_t kLastGeneration = (1u << 24) - 2;  // a record past it is retired, never reused
// Handles are 2 + (generation << 24 | index): below 2^48, and 0 and 1 stay the two plain tickets.
constexpr uint64_t kHandleBase = 2;
// A hint is this tag over a ticket: bit 63 clear (XPath reads it as "no order stamp"), and no user-space
// pointer reaches these bits.
constexpr uint64_t kHintTag = uint64_t{0x4B52} << 48;
constexpr uint64_t kTicketMask = (uint64_t{1} << 48) - 1;

struct LivenessState {
    TreeRecord** chunks = nullptr;  // owned (malloc): chunkCount chunks of kChunkSize records
    uint32_t chunkCount = 0;        // chunks allocated
    uint32_t chunkCapacity = 0;     // room in the chunks array
    uint32_t used = 0;              // records ever handed out: all below it sit in allocated chunks
    uint32_t freeHead = 0;          // index + 1 of the first free record, 0 when none
    uint64_t inUse = 0;             // records handed out and not released
    unsigned openWrappers = 0;      // wrapper documents borrowing children right now
    uint64_t steps = 0;             // nodes looked at by climbs, scans and re-homing (read by tests)
};
LivenessState gLiveness;  // guarded by the GIL

TreeRecord& recordAt(uint32_t index) noexcept {
    return gLiveness.chunks[index >> kChunkBits][index & (kChunkSize - 1)];
}

bool isRecordTicket(uint64_t ticket) noexcept { return ticket >= kHandleBase; }

constexpr uint32_t kNoRecord = ~0u;

// The index of the record a ticket names while that record is in use, else kNoRecord.
uint32_t liveIndex(uint64_t ticket) noexcept {
    if (!isRecordTicket(ticket)) return kNoRecord;
    uint64_t raw = ticket - kHandleBase;
    uint32_t index = static_cast<uint32_t>(raw & kIndexMask);
    if (index >= gLiveness.used || recordAt(index).generation != static_cast<uint32_t>(raw >> kIndexBits))
        return kNoRecord;
    return index;
}

TreeRecord* liveRecord(uint64_t ticket) noexcept {
    uint32_t index = liveIndex(ticket);
    return index == kNoRecord ? nullptr : &recordAt(index);
}

// A new record with no proxies; kLivenessUnknown when memory (or the handle space) runs out.
uint64_t newRecord() noexcept {
    LivenessState& s = gLiveness;
    uint32_t index;
    if (s.freeHead) {
        index = s.freeHead - 1;
        s.freeHead = recordAt(index).nextFree;
    } else {
        if (s.used == kMaxRecords) return kLivenessUnknown;
        if ((s.used >> kChunkBits) == s.chunkCount) {
            if (s.chunkCount == s.chunkCapacity) {
                uint32_t capacity = s.chunkCapacity ? s.chunkCapacity * 2 : 16;
                void* grown = std::realloc(s.chunks, capacity * sizeof(TreeRecord*));
                if (!grown) return kLivenessUnknown;
                s.chunks = static_cast<TreeRecord**>(grown);
                s.chunkCapacity = capacity;
            }
            auto* chunk = static_cast<TreeRecord*>(std::calloc(kChunkSize, sizeof(TreeRecord)));
            if (!chunk) return kLivenessUnknown;
            s.chunks[s.chunkCount++] = chunk;
        }
        index = s.used++;
        recordAt(index).generation = 1;
    }
    TreeRecord& record = recordAt(index);
    record.proxies = 0;
    record.nextFree = 0;
    ++s.inUse;
    return kHandleBase + (uint64_t{record.generation} << kIndexBits | index);
}

void releaseRecord(uint32_t index) noexcept {
    LivenessState& s = gLiveness;
    TreeRecord& record = recordAt(index);
    --s.inUse;
    if (record.generation >= kLastGeneration) {
        record.generation = 0;  // retired: matches no handle, never handed out again
        return;
    }
    ++record.generation;
    record.nextFree = s.freeHead;
    s.freeHead = index + 1;
}

// ---- hints ------------------------------------------------------------------------------------------

// The ticket an element's hint names, or kLivenessUnknown for no (or a stale) hint.
uint64_t hintOf(const xmlNode* element) noexcept {
    auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(element->content));
    if ((value & ~kTicketMask) != kHintTag) return kLivenessUnknown;  // none, or an XPath order stamp
    uint64_t ticket = value & kTicketMask;
    if (ticket == kLivenessAttached) return ticket;
    return liveRecord(ticket) ? ticket : kLivenessUnknown;
}

void setHint(xmlNode* element, uint64_t ticket) noexcept {
    uint64_t value = ticket == kLivenessUnknown ? 0 : kHintTag | ticket;
    element->content = reinterpret_cast<xmlChar*>(static_cast<uintptr_t>(value));
}

bool isDocumentNode(const xmlNode* node) noexcept {
    return node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE;
}

// A wrapper document's root borrows another node's children: their real place is not what a climb sees.
uint64_t documentTicket(const xmlNode* doc) noexcept {
    if (gLiveness.openWrappers && reinterpret_cast<const xmlDoc*>(doc)->_private) return kLivenessUnknown;
    return kLivenessAttached;
}

// The record of a detached tree from a sibling of its top that names one (top's own hint not trusted),
// else a new record.
uint64_t treeOfTop(xmlNode* top) noexcept {
    for (xmlNode* s = top->prev; s; s = s->prev) {
        ++gLiveness.steps;
        if (s->type != XML_ELEMENT_NODE) continue;
        uint64_t ticket = hintOf(s);
        if (isRecordTicket(ticket)) return ticket;
    }
    for (xmlNode* s = top->next; s; s = s->next) {
        ++gLiveness.steps;
        if (s->type != XML_ELEMENT_NODE) continue;
        uint64_t ticket = hintOf(s);
        if (isRecordTicket(ticket)) return ticket;
    }
    return newRecord();
}

// The ticket of first's tree: climbs to the nearest element with a hint, the document, or the top of a
// detached tree, then writes the answer into the elements it passed unless hintsKept (others read the tree).
uint64_t resolveFrom(xmlNode* first, bool hintsKept = false) noexcept {
    uint64_t ticket = kLivenessUnknown;
    xmlNode* stop = nullptr;  // the node whose hint answered: it and what is above keep their hints
    // loop invariant: x is first or one of its ancestors, and no element from first to x had a hint
    for (xmlNode* x = first;;) {
        ++gLiveness.steps;
        xmlNode* parent = x->parent;
        if (x->type == XML_ELEMENT_NODE) {
            uint64_t hint = hintOf(x);
            // a node without parent is never attached, whatever a stale hint says
            if (isRecordTicket(hint) || (hint == kLivenessAttached && parent)) {
                ticket = hint;
                stop = x;
                break;
            }
        }
        if (!parent) {
            // (a document's external subset has no parent: what is in it belongs to the document)
            ticket = x->type == XML_DTD_NODE ? kLivenessAttached : treeOfTop(x);
            break;
        }
        if (isDocumentNode(parent)) {
            ticket = documentTicket(parent);
            break;
        }
        x = parent;
    }
    if (ticket == kLivenessUnknown || hintsKept) return ticket;
    for (xmlNode* y = first; y != stop; y = y->parent) {
        if (y->type == XML_ELEMENT_NODE) setHint(y, ticket);
        if (!y->parent || isDocumentNode(y->parent)) break;
    }
    return ticket;
}

// Moves a proxy's count from the record of its old place to that of its new one.
void moveTicket(KruxElement* proxy, uint64_t ticket) noexcept {
    uint64_t old = proxy->liveness;
    if (old == ticket) return;
    proxy->liveness = ticket;
    if (TreeRecord* record = liveRecord(ticket)) ++record->proxies;
    uint32_t index = liveIndex(old);
    // a tree that lost its last proxy to a move is not freed here: the caller may still hold it
    if (index != kNoRecord && recordAt(index).proxies && --recordAt(index).proxies == 0) releaseRecord(index);
}


}  // namespace

void livenessAdd(KruxElement* proxy) noexcept {
    xmlNode* node = proxy->node;
    // the common case of iteration: an element of a document's tree whose hint is already known
    if (node->type == XML_ELEMENT_NODE && node->parent &&
        reinterpret_cast<uintptr_t>(node->content) == (kHintTag | kLivenessAttached)) {
        ++gLiveness.steps;  // what resolveFrom counts for the same answer
        proxy->liveness = kLivenessAttached;
        return;
    }
    // a read with the GIL released (XPath's sort reads `content` as an order stamp) or a change with it released
    // may be going on in the tree meanwhile: the elements climbed past keep what they hold
    uint64_t ticket = resolveFrom(node, othersUseGilFree(proxy->document));
    proxy->liveness = ticket;
    if (TreeRecord* record = liveRecord(ticket)) ++record->proxies;
}

void livenessAddBeside(KruxElement* proxy, const KruxElement* relative) noexcept {
    uint64_t ticket = relative->liveness;
    // with a wrapper document open, a tree's links may lead through borrowed children: climb then
    if (gLiveness.openWrappers == 0) {
        if (ticket == kLivenessAttached) {
            ++gLiveness.steps;
            proxy->liveness = ticket;
            return;
        }
        if (TreeRecord* record = liveRecord(ticket)) {
            ++gLiveness.steps;
            proxy->liveness = ticket;
            ++record->proxies;
            return;
        }
    }
    livenessAdd(proxy);
}

bool livenessDrop(KruxElement* proxy) noexcept {
    uint64_t ticket = std::exchange(proxy->liveness, kLivenessUnknown);
    if (ticket == kLivenessAttached) return false;
    uint32_t index = liveIndex(ticket);
    if (index == kNoRecord || !recordAt(index).proxies) return true;  // unknown, or counts gone wrong
    if (--recordAt(index).proxies) return false;
    releaseRecord(index);
    return true;
}

uint64_t livenessAnchorOf(xmlNode* node) noexcept {
    xmlNode* parent = node->parent;
    if (!parent) return treeOfTop(node);  // a moved top: its own hint names its old place
    if (isDocumentNode(parent)) return documentTicket(parent);
    return resolveFrom(parent);
}

void livenessMoveNode(xmlNode* node, uint64_t anchor) noexcept {
    ++gLiveness.steps;
    if (node->type == XML_ELEMENT_NODE) setHint(node, anchor);
    // (an XInclude start marker was the include element, whose proxy it keeps)
    if (node->_private && (isElementLike(node) || node->type == XML_XINCLUDE_START))
        moveTicket(static_cast<KruxElement*>(node->_private), anchor);
}

void livenessRehome(xmlNode* top) noexcept {
    uint64_t anchor = livenessAnchorOf(top);
    // the same order as the mover's walk
    constexpr WalkPolicy kRehomed{.visits = WalkNodes::kElementLikeOrXInclude};
    walkSubtree<kRehomed>(top, [&](xmlNode* node) { livenessMoveNode(node, anchor); });
}

void livenessWrapperOpened() noexcept { ++gLiveness.openWrappers; }
void livenessWrapperClosed() noexcept {
    if (gLiveness.openWrappers) --gLiveness.openWrappers;
}

void livenessCountStep() noexcept { ++gLiveness.steps; }
uint64_t livenessSteps() noexcept { return gLiveness.steps; }
uint64_t livenessRecordsInUse() noexcept { return gLiveness.inUse; }

int64_t livenessRecordProxies(uint64_t ticket) noexcept {
    TreeRecord* record = liveRecord(ticket);
    return record ? static_cast<int64_t>(record->proxies) : -1;
}

}  // namespace krux
