// Holds on libxml2 name dictionaries: the table of live holds, taking and giving back, waiting.
#include "core/dicthold.h"

#include <pthread.h>

#include <cstdint>
#include <new>  // callback-safety: allow (std::nothrow)

#include "core/nomemory.h"

namespace krux {

thread_local constinit DictHold* tDictHeld = nullptr;

namespace {

thread_local constinit int tNumber = 0;
std::atomic<int> lastNumber{0};

// ---- the live holds, by dictionary address (GIL held) ----------------------------------------------------
// Open addressing with linear probing; a removal shifts the probe run back, so no slot is ever a tombstone.

struct HoldTable {
    DictHold** slots = nullptr;  // owned (PyMem): capacity entries, nullptr where free
    size_t capacity = 0;         // a power of two, or 0
    size_t count = 0;            // live holds
} table;

size_t slotOf(const xmlDict* dict, size_t capacity) noexcept {
    auto bits = reinterpret_cast<uintptr_t>(dict);
    return static_cast<size_t>((bits >> 4) * 0x9E3779B97F4A7C15ull >> 20) & (capacity - 1);
}

int tableGrow() noexcept {
    size_t capacity = table.capacity ? table.capacity * 2 : 16;
    auto** slots = static_cast<DictHold**>(PyMem_Calloc(capacity, sizeof(DictHold*)));
    if (!slots) return -1;
    for (size_t i = 0; i < table.capacity; ++i) {
        DictHold* hold = table.slots[i];
        if (!hold) continue;
        size_t s = slotOf(hold->dict, capacity);
        while (slots[s]) s = (s + 1) & (capacity - 1);
        slots[s] = hold;
    }
    PyMem_Free(table.slots);
    table.slots = slots;
    table.capacity = capacity;
    return 0;
}

void tableRemove(DictHold* hold) noexcept {
    size_t mask = table.capacity - 1;
    size_t s = slotOf(hold->dict, table.capacity);
    while (table.slots[s] != hold) s = (s + 1) & mask;
    table.slots[s] = nullptr;
    --table.count;
    // loop invariant: every entry of the run after the hole is reachable from its home slot
    for (size_t next = (s + 1) & mask; table.slots[next]; next = (next + 1) & mask) {
        size_t home = slotOf(table.slots[next]->dict, table.capacity);
        bool movable = s <= next ? (home <= s || home > next) : (home <= s && home > next);
        if (!movable) continue;
        table.slots[s] = table.slots[next];
        table.slots[next] = nullptr;
        s = next;
    }
}

// Takes the hold with the GIL held (see dicthold.h: a holder starts only then), waiting with it released;
// true when it waited.
bool acquireWithGil(DictHold* hold, int depth) noexcept {
    int me = dictThreadNumber();
    for (bool waited = false;; waited = true) {
        int expected = 0;
        if (hold->owner.compare_exchange_strong(expected, me)) {
            hold->depth = depth;
            return waited;
        }
        if (expected == me) {
            hold->depth += depth;
            return waited;
        }
        hold->waiters.fetch_add(1);
        PyThreadState* state = PyEval_SaveThread();
        for (int seen; (seen = hold->owner.load()) != 0;) hold->owner.wait(seen);
        PyEval_RestoreThread(state);
        hold->waiters.fetch_sub(1);
        hold->waiters.notify_all();  // a holder that let this thread in waits for it to have come in
    }
}

// Gives the hold back entirely; depth it had.
int releaseAll(DictHold* hold) noexcept {
    int depth = hold->depth;
    hold->depth = 0;
    hold->owner.store(0);
    if (hold->waiters.load() != 0) hold->owner.notify_all();
    return depth;
}

}  // namespace

int dictThreadNumber() noexcept {
    if (__builtin_expect(tNumber == 0, 0)) tNumber = lastNumber.fetch_add(1) + 1;
    return tNumber;
}

DictHold* dictHoldFind(const xmlDict* dict) noexcept {
    if (!dict || table.count == 0) return nullptr;
    size_t mask = table.capacity - 1;
    for (size_t s = slotOf(dict, table.capacity); DictHold* hold = table.slots[s]; s = (s + 1) & mask)
        if (hold->dict == dict) return hold;
    return nullptr;
}

DictHold* dictHoldOf(xmlDict* dict) noexcept {
    if (DictHold* found = dictHoldFind(dict)) {
        ++found->refs;
        return found;
    }
    static pthread_once_t forkHandler = PTHREAD_ONCE_INIT;
    (void)pthread_once(&forkHandler, [] { (void)pthread_atfork(nullptr, nullptr, dictHoldsAfterFork); });
    auto* hold = (table.count + 1) * 2 > table.capacity && tableGrow() < 0 ? nullptr : new (std::nothrow) DictHold();
    if (!hold) {
        raiseNoMemory();
        return nullptr;
    }
    hold->dict = dict;
    hold->refs = 1;
    xmlDictReference(dict);
    size_t s = slotOf(dict, table.capacity);
    while (table.slots[s]) s = (s + 1) & (table.capacity - 1);
    table.slots[s] = hold;
    ++table.count;
    return hold;
}

void dictHoldRetain(DictHold* hold) noexcept { ++hold->refs; }

void dictHoldDrop(DictHold* hold) noexcept {
    if (!hold || --hold->refs > 0) return;
    tableRemove(hold);
    xmlDictFree(hold->dict);
    delete hold;
}

bool dictBusy(const xmlDict* dict) noexcept {
    DictHold* hold = dictHoldFind(dict);
    if (!hold) return false;
    int owner = hold->owner.load();
    return owner != 0 && owner != dictThreadNumber();
}

bool awaitDictIdle(const xmlDict* dict) noexcept {
    DictHold* hold = dictHoldFind(dict);
    if (!hold) return false;
    int me = dictThreadNumber();
    int owner = hold->owner.load();
    if (owner == 0 || owner == me) return false;
    hold->waiters.fetch_add(1);
    do {
        PyThreadState* state = PyEval_SaveThread();
        for (int seen; (seen = hold->owner.load()) != 0 && seen != me;) hold->owner.wait(seen);
        PyEval_RestoreThread(state);
        owner = hold->owner.load();  // another holder may have come in while this thread took the GIL
    } while (owner != 0 && owner != me);
    hold->waiters.fetch_sub(1);
    hold->waiters.notify_all();
    return true;
}

DictWriting::DictWriting(DictHold* hold) noexcept {
    if (!hold) return;
    dictHoldRetain(hold);
    take(hold);
}

DictWriting::DictWriting(xmlDict* dict) noexcept {
    if (!dict) return;
    DictHold* hold = dictHoldOf(dict);
    if (!hold) {
        failed_ = true;
        return;
    }
    take(hold);
}

void DictWriting::take(DictHold* hold) noexcept {
    outer_ = pauseDictHold();
    hold_ = hold;
    waited_ = acquireWithGil(hold, 1);
    tDictHeld = hold;
}

DictWriting::~DictWriting() {
    if (!hold_) return;
    if (--hold_->depth == 0) releaseAll(hold_);
    tDictHeld = nullptr;
    dictHoldDrop(hold_);
    resumeDictHold(outer_);
}

DictPause pauseDictHoldSlow() noexcept {
    DictHold* hold = tDictHeld;
    tDictHeld = nullptr;
    return {hold, releaseAll(hold)};
}

void resumeDictHoldSlow(DictPause paused) noexcept {
    acquireWithGil(paused.hold, paused.depth);
    tDictHeld = paused.hold;
}

namespace {

const xmlDict* dictOfNode(const xmlNode* node) noexcept { return node && node->doc ? node->doc->dict : nullptr; }

// The one rule of every free through a dictionary (see dicthold.h): free(what) runs once no other thread
// holds dict.
void freeBesideHolders(const xmlDict* dict, void (*free)(void*), void* what) noexcept {
    if (!what) return;
    DictHold* held = tDictHeld;
    if (!dict || (held && held->dict == dict)) {
        free(what);  // nobody else writes it: no dictionary, or this thread holds it
        return;
    }
    if (PyGILState_Check()) {
        awaitDictIdle(dict);
        free(what);
        return;
    }
    // With the GIL released no holds can be looked up, and a thread that waits without the GIL could not keep
    // a holder from starting after its wait: the free goes with the GIL (which gives this thread's hold back).
    DictPause paused = pauseDictHold();
    PyGILState_STATE gil = PyGILState_Ensure();
    awaitDictIdle(dict);
    free(what);
    resumeDictHold(paused);
    PyGILState_Release(gil);
}

}  // namespace

void freeXmlDoc(xmlDoc* doc) noexcept {
    freeBesideHolders(doc ? doc->dict : nullptr, [](void* p) { xmlFreeDoc(static_cast<xmlDoc*>(p)); }, doc);
}

void freeXmlNode(xmlNode* node) noexcept {
    freeBesideHolders(dictOfNode(node), [](void* p) { xmlFreeNode(static_cast<xmlNode*>(p)); }, node);
}

void freeXmlNodeList(xmlNode* list) noexcept {
    freeBesideHolders(dictOfNode(list), [](void* p) { xmlFreeNodeList(static_cast<xmlNode*>(p)); }, list);
}

void freeXmlDtd(xmlDtd* dtd) noexcept {
    freeBesideHolders(dtd && dtd->doc ? dtd->doc->dict : nullptr,
                      [](void* p) { xmlFreeDtd(static_cast<xmlDtd*>(p)); }, dtd);
}

void freeXmlProp(xmlAttr* attr) noexcept {
    freeBesideHolders(attr && attr->doc ? attr->doc->dict : nullptr,
                      [](void* p) { xmlFreeProp(static_cast<xmlAttr*>(p)); }, attr);
}

void freeXmlPropList(xmlAttr* list) noexcept {
    freeBesideHolders(list && list->doc ? list->doc->dict : nullptr,
                      [](void* p) { xmlFreePropList(static_cast<xmlAttr*>(p)); }, list);
}

int dictWaiters(const xmlDict* dict) noexcept {
    DictHold* hold = dictHoldFind(dict);
    return hold ? hold->waiters.load() : 0;
}

void dictHoldsAfterFork() noexcept {
    // Only the thread that forked lives on: a hold another thread had (a parse cut off by the fork) would keep
    // every user of its dictionary waiting for good. What that thread's work left is what the child has (a fork
    // while other threads run libxml2 is as safe as libxml2 makes it: a parse waiting for input left whole names).
    int me = dictThreadNumber();
    for (size_t i = 0; i < table.capacity; ++i) {
        DictHold* hold = table.slots[i];
        if (!hold) continue;
        hold->waiters.store(0);
        if (hold->owner.load() != me) {
            hold->owner.store(0);
            hold->depth = 0;
        }
    }
}

void dictHoldYieldSlow(DictHold* hold) noexcept {
    // a chunk parsed with the GIL kept lets waiters in at its callbacks instead (they need the GIL)
    if (PyGILState_Check()) return;
    int depth = releaseAll(hold);
    tDictHeld = nullptr;
    // The waiters come in with the GIL: this thread takes it again only once they have (or nobody waits).
    for (int waiting; (waiting = hold->waiters.load()) != 0;) hold->waiters.wait(waiting);
    PyGILState_STATE gil = PyGILState_Ensure();
    acquireWithGil(hold, depth);
    tDictHeld = hold;
    PyGILState_Release(gil);
}

}  // namespace krux
