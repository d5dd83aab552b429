// Holds on libxml2 name dictionaries: the table of live holds, taking and giving back, waiting.
#include "core/dicthold.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <new>  // callback-safety: allow (std::nothrow)

#include "core/nomemory.h"
#include "core/waitgraph.h"

namespace krux {

thread_local constinit ThreadHolds tHeldDicts;
std::atomic<int> gOffGilWork{0};

namespace {

// What the start tags of a scope that holds several dictionaries look at: waited for for good, so that they look
// at each of them (dictHoldYield).
DictHold gSeveralHeld{.dict = nullptr, .owner{0}, .waiters{1}, .retaker{0}, .refs = 0};

// This thread holds held's holds now (nullptr: none).
void showHolds(ThreadHolds& thread, const HeldDicts* held) noexcept {
    thread.first = !held ? nullptr : held->holds[1] ? &gSeveralHeld : held->holds[0];
    thread.all = held;
}

std::atomic<int> lastNumber{0};

int numberOf(ThreadHolds& thread) noexcept {
    if (__builtin_expect(thread.number == 0, 0)) thread.number = lastNumber.fetch_add(1) + 1;
    return thread.number;
}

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

// ---- the holder's wait to be handed its hold back (DictHold::retaker) ---------------------------------------
// A futex of krux's own on the word, since that wait has a deadline while the holder lets threads in for a while.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

// Waits while word says value, for at most nanoseconds (below 0: no limit), or less (a wake, a signal).
void waitWhileSays(std::atomic<int>& word, int value, int64_t nanoseconds) noexcept {
    timespec limit{static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
    (void)syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value,
                  nanoseconds < 0 ? nullptr : &limit, nullptr, 0);
}

void wakeAll(std::atomic<int>& word) noexcept {
    (void)syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The holder that let threads in to hold and waits to be handed it back, when seen (its owner) says so, else 0.
int letInBy(const DictHold* hold, int seen) noexcept {
    return seen < 0 && hold->retaker.load() == -seen ? -seen : 0;
}

// The holder that let threads in to hold stops waiting for them (GIL held): it has its hold back, handed to it
// (its number in owner), or else takes it back with the GIL, as any holder does (letInAndTakeBack); no thread
// claims the hold from now on.
void endLetIn(DictHold* hold) noexcept {
    hold->retaker.store(0);
    wakeAll(hold->retaker);
}

// Takes hold for thread number me when it is free, or set aside by a holder that runs Python code or lets threads
// in (GIL held: see noDictHeld and pauseDictHoldSlow; such a hold stays counted, now for this thread).
bool take(DictHold* hold, int me) noexcept {
    int expected = 0;
    if (hold->owner.compare_exchange_strong(expected, me)) {
        gOffGilWork.fetch_add(1);
        return true;
    }
    if (expected >= 0 || !hold->owner.compare_exchange_strong(expected, me)) return false;
    if (hold->retaker.load() == -expected) endLetIn(hold);
    return true;
}

// Gives a hold back that this thread holds, after its dictionary work; a waiting thread may take it (with the GIL).
void giveBack(DictHold* hold) noexcept {
    hold->owner.store(0);
    gOffGilWork.fetch_sub(1);  // (release: a thread that reads zero sees the work done under the hold)
    if (hold->waiters.load() != 0) hold->owner.notify_all();
}

// ---- claims: GIL-held work on a dictionary whose holder let this thread in ----------------------------------
// A holder that lets waiting threads in with the GIL released sets its hold aside for them, its number in
// retaker. A thread that comes in to work with the GIL held in a scope whose end is marked (an edit, a DictUse)
// takes the hold over for that work (a claim: owner is its number) and, at the end, hands it straight back to the
// holder (owner := retaker), which goes on without taking the GIL. Sound for any thread that works on the
// dictionary with the GIL held: the hold changes hands only by a thread holding the GIL where its own work on the
// dictionary is done (the end of its last scope, or a wait), and no other thread works on it meanwhile, since
// such work is done within one holding of the GIL. Work without such a scope (awaitDictIdle; a lend, whose
// callbacks run Python code) leaves the hold set aside: it marks unscopedWork, and no claim of that thread is
// handed back until it next waits; the holder then takes it back with the GIL, as any holder does. A claim holds across no wait and no Python code (it goes back first,
// and the cyclic collector, whose finalizers are Python code, is off meanwhile), so the holder's wait for it
// closes no cycle.

// Takes hold over for this thread's GIL-held work, where a holder let threads in to it (GIL held). The hold stays
// counted in gOffGilWork, as it was while set aside.
void claim(ThreadHolds& thread, DictHold* hold, int me, ClaimScope scope, DictHold** claimed) noexcept {
    int seen = hold->owner.load();
    if (letInBy(hold, seen) == 0 || -seen == me) return;
    if (thread.claimCount == kMostClaims) {
        thread.unscopedWork = true;  // worked on as it is: its holder takes it back with the GIL
        return;
    }
    if (!hold->owner.compare_exchange_strong(seen, me)) return;  // (nobody else changes it while this thread has the GIL)
    if (thread.claimCount == 0) thread.collectorPaused = PyGC_Disable() != 0;
    thread.claims[thread.claimCount++] = {hold, scope};
    if (claimed) *claimed = hold;
}

// Gives a claim back (GIL held): set aside again while other threads still wait to come in (the last of them
// gives it back in turn) or while the holder lets threads in for a while (the next claim to end after that hands
// it back), else handed to the holder that let this thread in when handBack, else left set aside for it to take
// back with the GIL.
void giveClaimBack(DictHold* hold, bool handBack) noexcept {
    int retaker = hold->retaker.load();
    if (retaker == 0) {  // (forgotten in the child of a fork: an ordinary hold of this thread's)
        hold->owner.store(0);
        gOffGilWork.fetch_sub(1);
        hold->owner.notify_all();
        return;
    }
    bool waiting = hold->waiters.load() != 0;
    if (handBack && !waiting && monotonicNanoseconds() < hold->openUntil.load()) {
        hold->owner.store(-retaker);  // (the holder waits on: for the end of its while, or for the GIL after it)
        return;
    }
    hold->owner.store(handBack && !waiting ? retaker : -retaker);
    hold->owner.notify_all();
    if (!waiting) endLetIn(hold);  // (handed back, or to be taken back with the GIL)
}

// Gives back the claims of this thread for which keep says no (GIL held).
template <typename Keep>
void giveClaimsBack(ThreadHolds& thread, bool handBack, Keep&& keep) noexcept {
    int kept = 0;
    for (int i = 0; i < thread.claimCount; ++i) {
        DictClaim claimed = thread.claims[i];
        if (keep(claimed)) thread.claims[kept++] = claimed;
        else giveClaimBack(claimed.hold, handBack);
    }
    thread.claimCount = kept;
    if (kept == 0 && thread.collectorPaused) {
        thread.collectorPaused = false;
        PyGC_Enable();
    }
}

// Whether the end of a scope hands this thread's claims back: not inside work that has no scope.
bool handsBack(const ThreadHolds& thread) noexcept { return !thread.unscopedWork; }

// Waits, GIL released, until no other thread holds hold (GIL held before and after), holding no claim meanwhile;
// claiming: then claims it where a holder let this thread in, before it counts itself out of the waiters (the
// holder looks at the hold once they have all come in). A reference of the waiter's own keeps the hold alive
// meanwhile, whoever drops theirs.
void waitWhileHeld(DictHold* hold, const ClaimScope* claiming = nullptr, DictHold** claimed = nullptr) noexcept {
    beforeDictWait();
    ThreadHolds& thread = thisThreadHolds();
    int me = numberOf(thread);
    dictHoldRetain(hold);
    hold->waiters.fetch_add(1);
    do {
        PyThreadState* state = PyEval_SaveThread();
        for (int seen; (seen = hold->owner.load()) > 0;) hold->owner.wait(seen);
        PyEval_RestoreThread(state);
    } while (hold->owner.load() > 0);  // taken again before this thread had the GIL: waits on, still counted
    if (claiming) claim(thread, hold, me, *claiming, claimed);
    // the last to come in without a claim leaves the hold to its holder, which takes it back with the GIL
    if (hold->waiters.fetch_sub(1) == 1 && letInBy(hold, hold->owner.load()) != 0) endLetIn(hold);
    hold->waiters.notify_all();  // a holder that let this thread in waits for it to have come in
    dictHoldDrop(hold);
}

// Waits, GIL released, until the threads that wait for hold, free now, have come in (GIL held before and after),
// as a holder lets them in at a yield: a thread that gives a hold back and takes it again at once would otherwise
// keep them out for as long as it goes on.
void letWaitersIn(DictHold* hold) noexcept {
    beforeDictWait();
    dictHoldRetain(hold);
    PyThreadState* state = PyEval_SaveThread();
    for (int waiting; hold->owner.load() <= 0 && (waiting = hold->waiters.load()) != 0;) hold->waiters.wait(waiting);
    PyEval_RestoreThread(state);
    dictHoldDrop(hold);
}

// (dictHoldYieldSlow) A holder looks at the clock once per kStartsPerClockLook start tags while threads wait. It
// lets them in for one piece of work each once it has parsed for kParseBetweenLetIns since it last let them in; where
// they came back at once (an editing loop), it lets them in for kLetInWhile, once it has parsed for
// kParseBetweenWhiles. Each wait for it is so bounded in time, whatever letting them in took the last time.
constexpr int kStartsPerClockLook = 64;
constexpr int64_t kParseBetweenLetIns = 1'000'000;
constexpr int64_t kParseBetweenWhiles = 6'000'000;
constexpr int64_t kLetInWhile = 2'800'000;
// How long after its while the holder waits to be handed its hold back by the claim then under way (or the next
// one) before it takes it back with the GIL.
constexpr int64_t kHandBackGrace = 300'000;

// Whether a parse that takes its dictionary again now (a new chunk of a feed, the end of a callback) goes before
// the threads that wait for it: when it let threads in at a start tag lately, it lets them in at the first start
// tag once kParseBetweenWhiles has passed since (dictHoldYieldSlow), as it would have had it kept the hold, and
// with the GIL released. Letting them in first here would cost it the GIL: a thread that came in and runs Python
// code keeps the GIL for up to a switch interval (5 ms by default) after its work on the dictionary. Where it let
// nobody in lately (a run of comments or text without a start tag, say), they come first, as for any holder.
bool goesBeforeWaiters(const HeldDicts& held, const ThreadHolds& thread) noexcept {
    return held.turnsAtStartTags && !held.holds[1] && thread.letInEnded != 0 &&
           monotonicNanoseconds() - thread.letInEnded < kParseBetweenWhiles;
}

// Takes every hold of held (the caller keeps a reference to each) with the GIL held (see dicthold.h: a holder
// starts only then), or none: while one is busy, those taken are given back and the wait for it holds nothing;
// threads already waiting for one that has gone free come first, unless a parse goes before them
// (goesBeforeWaiters: then *before is set). True when it waited.
bool acquireAll(const HeldDicts& held, ThreadHolds& thread, bool* before = nullptr) noexcept {
    DictHold* const* holds = held.holds;
    int me = numberOf(thread);
    for (bool waited = false;; waited = true) {
        int taken = 0;
        DictHold* busy = nullptr;
        if (before) *before = false;
        for (DictHold* hold; (hold = holds[taken]) != nullptr; ++taken) {
            bool queued = hold->waiters.load(std::memory_order_relaxed) != 0;
            if (queued && goesBeforeWaiters(held, thread)) {
                queued = false;
                if (before) *before = true;
            }
            if (queued || !take(hold, me)) {
                busy = hold;
                break;
            }
        }
        if (!busy) return waited;
        for (int i = 0; i < taken; ++i) giveBack(holds[i]);
        if (busy->owner.load() <= 0) letWaitersIn(busy);
        else waitWhileHeld(busy);
    }
}

}  // namespace

int dictThreadNumber() noexcept { return numberOf(thisThreadHolds()); }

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

bool dictBusySlow(const xmlDict* dict) noexcept {
    DictHold* hold = dictHoldFind(dict);
    if (!hold) return false;
    int owner = hold->owner.load();
    return owner > 0 && owner != dictThreadNumber();
}

bool awaitDictIdleSlow(const xmlDict* dict) noexcept {
    DictHold* hold = dictHoldFind(dict);
    if (!hold) return false;
    ThreadHolds& thread = thisThreadHolds();
    int me = numberOf(thread);
    int owner = hold->owner.load();
    bool waited = owner > 0 && owner != me;
    if (waited) {
        dictHoldRetain(hold);  // the waiter's own, until it looked for the last time
        waitWhileHeld(hold);
    }
    // the work to come has no end marked: a claim of this thread's handed back meanwhile could let the holder in
    if (letInBy(hold, hold->owner.load()) != 0) thread.unscopedWork = true;
    if (waited) dictHoldDrop(hold);
    return waited;
}

bool claimDictSlow(const xmlDict* dict, ClaimScope scope, DictHold** claimed) noexcept {
    DictHold* hold = dictHoldFind(dict);
    if (!hold) return false;
    ThreadHolds& thread = thisThreadHolds();
    int me = numberOf(thread);
    int owner = hold->owner.load();
    if (owner == me) return false;
    if (owner <= 0) {
        claim(thread, hold, me, scope, claimed);
        return false;
    }
    waitWhileHeld(hold, &scope, claimed);
    return true;
}

bool claimDictIfFreeSlow(const xmlDict* dict, ClaimScope scope) noexcept {
    DictHold* hold = dictHoldFind(dict);
    if (!hold) return true;
    ThreadHolds& thread = thisThreadHolds();
    int me = numberOf(thread);
    int owner = hold->owner.load();
    if (owner > 0 && owner != me) return false;
    if (owner < 0) claim(thread, hold, me, scope, nullptr);
    return true;
}

void giveEditClaimsBack() noexcept {
    ThreadHolds& thread = thisThreadHolds();
    giveClaimsBack(thread, handsBack(thread), [](const DictClaim& c) { return c.scope != ClaimScope::kEdits; });
}

void endDictUse(DictHold* claimed) noexcept {
    ThreadHolds& thread = thisThreadHolds();
    bool found = false;  // (a wait or Python code inside the scope gave it back already)
    giveClaimsBack(thread, handsBack(thread), [&](const DictClaim& c) {
        bool mine = !found && c.hold == claimed && c.scope == ClaimScope::kUse;
        found |= mine;
        return !mine;
    });
}

void pauseDictClaims(ThreadHolds& thread) noexcept {
    giveClaimsBack(thread, false, [](const DictClaim&) { return false; });
    thread.unscopedWork = true;  // the scopes go on without them
}

void giveClaimsBackToWait(ThreadHolds& thread) noexcept {
    giveClaimsBack(thread, true, [](const DictClaim&) { return false; });
}

DictWriting::DictWriting(const DictsReached& reached, bool turnsAtStartTags) noexcept {
    held_.holds[0] = nullptr;
    held_.turnsAtStartTags = turnsAtStartTags;
    int count = 0;
    for (int i = 0; i < reached.size(); ++i) {
        DictHold* hold = dictHoldOf(reached[i]);
        if (!hold) {
            while (count > 0) dictHoldDrop(held_.holds[--count]);
            held_.holds[0] = nullptr;
            failed_ = true;
            return;
        }
        held_.holds[count++] = hold;
    }
    held_.holds[count] = nullptr;
    if (count == 0) return;
    outer_ = pauseDictHold();
    keepRegisterCallbackForHolds();
    ThreadHolds& thread = thisThreadHolds();
    bool wentBefore = false;
    waited_ = acquireAll(held_, thread, &wentBefore);
    showHolds(thread, &held_);
    // (a new holding lets waiters in at the first start tag they wait at; one that went before them, once the
    // time since it last let them in has passed)
    thread.passedSinceLetIn = wentBefore ? 1 : 0;
}

void DictWriting::giveBack() noexcept {
    for (DictHold** hold = held_.holds; *hold; ++hold) krux::giveBack(*hold);
    showHolds(thisThreadHolds(), nullptr);
    for (DictHold** hold = held_.holds; *hold; ++hold) dictHoldDrop(*hold);
    held_.holds[0] = nullptr;
    resumeDictHold(outer_);
}

DictPause pauseDictHoldSlow(ThreadHolds& thread) noexcept {
    DictPause paused{thread.all, thread.first, &thread};
    showHolds(thread, nullptr);
    for (DictHold* const* hold = paused.held->holds; *hold; ++hold) giveBack(*hold);
    return paused;
}

void resumeDictHoldSlow(const DictPause& paused) noexcept {
    acquireAll(*paused.held, *paused.thread);
    showHolds(*paused.thread, paused.held);
}

namespace {

const xmlDict* dictOfNode(const xmlNode* node) noexcept { return node && node->doc ? node->doc->dict : nullptr; }

bool heldHere(const ThreadHolds& thread, const xmlDict* dict) noexcept {
    const HeldDicts* held = thread.all;
    if (!held) return false;
    for (DictHold* const* hold = held->holds; *hold; ++hold)
        if ((*hold)->dict == dict) return true;
    return false;
}

// The one rule of every free through a dictionary (see dicthold.h): free(what) runs once no other thread
// holds dict.
void freeBesideHolders(const xmlDict* dict, void (*free)(void*), void* what) noexcept {
    if (!what) return;
    // nobody else writes it: no dictionary, or this thread holds it
    if (!dict || heldHere(thisThreadHolds(), dict)) {
        free(what);
        return;
    }
    if (PyGILState_Check()) {
        DictUse use(dict);
        free(what);
        return;
    }
    // With the GIL released no holds can be looked up, and a thread that waits without the GIL could not keep
    // a holder from starting after its wait: the free goes with the GIL (which gives this thread's hold back).
    DictPause paused = pauseDictHold();
    PyGILState_STATE gil = PyGILState_Ensure();
    {
        DictUse use(dict);
        free(what);
    }
    resumeDictHold(paused);
    PyGILState_Release(gil);
}

}  // namespace

FreeDeferral gFreeDeferral = nullptr;

namespace {
// Whether what goes to the tree code to be freed later (other code's node callback sees frees).
inline bool freeDeferred(void* what, FreeKind kind) noexcept {
    return what && __atomic_load_n(&gFreesChained, __ATOMIC_RELAXED) != 0 && gFreeDeferral &&
           gFreeDeferral(what, kind);
}
}  // namespace

void freeXmlDocSlow(xmlDoc* doc) noexcept {
    freeBesideHolders(doc ? doc->dict : nullptr, [](void* p) { xmlFreeDoc(static_cast<xmlDoc*>(p)); }, doc);
}

void freeXmlNodeSlow(xmlNode* node) noexcept {
    if (freeDeferred(node, FreeKind::node)) return;
    freeBesideHolders(dictOfNode(node), [](void* p) { xmlFreeNode(static_cast<xmlNode*>(p)); }, node);
}

void freeXmlNodeListSlow(xmlNode* list) noexcept {
    if (freeDeferred(list, FreeKind::nodeList)) return;
    freeBesideHolders(dictOfNode(list), [](void* p) { xmlFreeNodeList(static_cast<xmlNode*>(p)); }, list);
}

void freeXmlDtdSlow(xmlDtd* dtd) noexcept {
    freeBesideHolders(dtd && dtd->doc ? dtd->doc->dict : nullptr,
                      [](void* p) { xmlFreeDtd(static_cast<xmlDtd*>(p)); }, dtd);
}

void freeXmlPropSlow(xmlAttr* attr) noexcept {
    if (freeDeferred(attr, FreeKind::prop)) return;
    freeBesideHolders(attr && attr->doc ? attr->doc->dict : nullptr,
                      [](void* p) { xmlFreeProp(static_cast<xmlAttr*>(p)); }, attr);
}

void freeXmlPropListSlow(xmlAttr* list) noexcept {
    if (freeDeferred(list, FreeKind::propList)) return;
    freeBesideHolders(list && list->doc ? list->doc->dict : nullptr,
                      [](void* p) { xmlFreePropList(static_cast<xmlAttr*>(p)); }, list);
}

void forEachDictHold(void (*visit)(xmlDict* dict, void* data), void* data) noexcept {
    for (size_t i = 0; i < table.capacity; ++i)
        if (DictHold* hold = table.slots[i]) visit(hold->dict, data);
}

int dictWaiters(const xmlDict* dict) noexcept {
    DictHold* hold = dictHoldFind(dict);
    return hold ? hold->waiters.load() : 0;
}

bool dictLetInForAWhile(const xmlDict* dict) noexcept {
    DictHold* hold = dictHoldFind(dict);
    return hold && hold->retaker.load() != 0 && hold->openUntil.load() != 0;
}

void dictHoldsAfterFork() noexcept {
    // Only the thread that forked lives on: a hold another thread had (a parse cut off by the fork) would keep
    // every user of its dictionary waiting for good. What that thread's work left is what the child has (a fork
    // while other threads run libxml2 is as safe as libxml2 makes it: a parse waiting for input left whole names).
    int me = dictThreadNumber();
    int taken = 0;
    for (size_t i = 0; i < table.capacity; ++i) {
        DictHold* hold = table.slots[i];
        if (!hold) continue;
        hold->waiters.store(0);
        hold->retaker.store(0);  // (a holder waiting to be handed it back is gone: a claim of this thread's is its own)
        int owner = hold->owner.load();
        if (owner == me || owner == -me) ++taken;
        else hold->owner.store(0);
    }
    gOffGilWork.store(taken + thisThreadHolds().releases);
}

namespace {

// A holder of one dictionary, GIL released, at a point where it is whole: sets its hold aside for the threads that
// wait for it (for a while from now when `until` is not 0: claims that end before then set it aside for the next)
// and takes it back once they have come in, handed back by the last of them at the end of its claim, without the
// GIL. When nobody is to hand it back (a thread came in to work without a scope, or another holder took it and
// gave it back, or no claim ended after the while), it takes it back with the GIL, as any holder does.
void letInAndTakeBack(ThreadHolds& thread, DictHold* hold, int64_t until) noexcept {
    int me = thread.number;
    hold->openUntil.store(until);
    hold->retaker.store(me);
    hold->owner.store(-me);  // (still counted in gOffGilWork, as a hold set aside is)
    hold->owner.notify_all();
    // the waiters come in with the GIL; the last of them to give a claim back hands the hold back, or whoever
    // leaves it to this thread says so (endLetIn)
    int64_t deadline = until + kHandBackGrace;
    for (int64_t left = -1; hold->retaker.load() == me;) {
        if (until != 0 && (left = deadline - monotonicNanoseconds()) <= 0) break;
        waitWhileSays(hold->retaker, me, left);
    }
    if (hold->retaker.load() != me && hold->owner.load() == me) return;  // handed back
    PyGILState_STATE gil = PyGILState_Ensure();
    int seen = hold->owner.load();
    if (seen == -me && hold->retaker.load() == me) {
        // Its while is over and no claim is under way (claims are made and given back with the GIL held): the
        // threads let in are done with the dictionary, each within one holding of the GIL, as for a hand-back.
        hold->owner.store(me);
        endLetIn(hold);
    } else if (seen != me) {
        acquireAll(*thread.all, thread);
    }
    PyGILState_Release(gil);
}

}  // namespace

void dictHoldYieldSlow(ThreadHolds& thread) noexcept {
    // Between two looks at the clock this is all a start tag pays while threads wait, which is at every one of
    // them while another thread edits in a loop.
    bool first = thread.passedSinceLetIn == 0;  // (the first start tag they wait at since this holding began)
    if (!first) {
        if (++thread.passedSinceLetIn < kStartsPerClockLook) return;
        thread.passedSinceLetIn = 1;
    }
    bool queued = false;
    for (DictHold* const* hold = thread.all->holds; *hold && !queued; ++hold)
        queued = (*hold)->waiters.load() != 0;
    // a chunk parsed with the GIL kept lets waiters in at its callbacks instead (they need the GIL)
    if (!queued || PyGILState_Check()) return;
    // Letting them in costs this parse the time they take to come in (each is woken and takes the GIL, which
    // another thread running Python code may keep for up to a switch interval) and to do their work, and after
    // it the parse runs colder (its caches partly the waiters'). A parse that let them in at every start tag would
    // parse little more than one element per letting in while another thread edits in a loop. So it lets them in
    // at the first start tag they wait at, then once it has parsed for a bounded time since it last did; and a
    // thread that came back at once (a loop of edits) is let in for a while, in which its edits go in one after
    // another without a wait or a wake, its own Python code between them included.
    if (!first) {
        int64_t apart = thread.cameBack ? kParseBetweenWhiles : kParseBetweenLetIns;
        if (monotonicNanoseconds() - thread.letInEnded < apart) return;
    }
    thread.passedSinceLetIn = 1;
    DictHold* only = thread.all->holds[1] ? nullptr : thread.all->holds[0];
    if (only) {
        letInAndTakeBack(thread, only, thread.cameBack ? monotonicNanoseconds() + kLetInWhile : 0);
    } else {
        DictPause paused = pauseDictHoldSlow(thread);
        // The waiters come in with the GIL: this thread takes it again only once they have (or nobody waits).
        for (DictHold* const* hold = paused.held->holds; *hold; ++hold)
            for (int waiting; (waiting = (*hold)->waiters.load()) != 0;) (*hold)->waiters.wait(waiting);
        PyGILState_STATE gil = PyGILState_Ensure();
        resumeDictHoldSlow(paused);
        PyGILState_Release(gil);
    }
    thread.letInEnded = monotonicNanoseconds();
    thread.cameBack = only && only->waiters.load() != 0;
}

}  // namespace krux
