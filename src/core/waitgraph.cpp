// The wait-for registry: the list of threads, the sleep of waiting threads, and the cycle check.
#include "core/waitgraph.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "core/compat_python.h"
#include "core/ref.h"

namespace krux {

namespace msg {
constexpr char kDeadlock[] = "waiting for %U would deadlock: another thread holds it and waits for %U, which this thread holds";
constexpr char kDeadlockChain[] =
    "waiting for %U would deadlock: another thread holds it and waits for %U, and through other waiting threads "
    "for %U, which this thread holds";
constexpr char kHeldAcrossFork[] =
    "waiting for %U would never end: a thread that held it when the process forked is not in this child process";
}  // namespace msg

thread_local constinit WaitThread tWaitThread = {};
int gWakesUnderway = 0;

namespace {

pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;  // the thread list, what threads wait for, their sleep
WaitThread* gThreads = nullptr;                      // every listed thread (gMutex)
uint64_t gLastSerial = 0;                            // the last serial handed out (gMutex)
uint64_t gLastVisit = 0;                             // the last check's number (gMutex)
uint64_t gLastWait = 0;                              // the last registration's number (gMutex)
int gSleeping = 0;                                   // registered and watching waiters (changed under gMutex,
                                                     // read atomically)
int gHandedWaiters = 0;                              // waiters handed a lock that have not yet looked (gMutex)
uint64_t gHandOffs = 0;                              // waiters handed a lock so far (gMutex; the tests read it)
pthread_key_t gExitKey;                              // its destructor takes an ending thread off the list
pthread_once_t gExitKeyOnce = PTHREAD_ONCE_INIT;
bool gNoRecheck = false;                             // KRUX_WAIT_NO_RECHECK=1 at import: the main thread's look
                                                     // for signals does not look at the lock

constexpr long kSignalLookNanoseconds = 50'000'000;  // how often the main thread's wait looks for signals
constexpr int64_t kHandOffNanoseconds = 1'000'000;   // how long a waiter waits before the lock is handed to it
int64_t gHandOffAfter = kHandOffNanoseconds;         // the threshold in use (the tests set it; GIL held)

void initWake(WaitThread& thread) noexcept {
    pthread_condattr_t attributes;
    (void)pthread_condattr_init(&attributes);
    (void)pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    (void)pthread_cond_init(&thread.wake, &attributes);
    (void)pthread_condattr_destroy(&attributes);
}

void unregister(WaitThread& me) noexcept;
void wakeWaitersLocked(const void* lock, const WaitThread* skip) noexcept;

void unlistWaitThread(void* record) noexcept {
    auto* thread = static_cast<WaitThread*>(record);
    pthread_mutex_lock(&gMutex);
    // a thread that ends while it waits (ended by the interpreter's shutdown) leaves without taking: the
    // wake it may have been handed goes on
    if (const void* lock = thread->wanted) {
        unregister(*thread);
        wakeWaitersLocked(lock, thread);
    }
    if (thread->prev)
        thread->prev->next = thread->next;
    else
        gThreads = thread->next;
    if (thread->next) thread->next->prev = thread->prev;
    thread->next = thread->prev = nullptr;
    (void)pthread_cond_destroy(&thread->wake);  // nobody signals it now: that takes gMutex and the list
    pthread_mutex_unlock(&gMutex);
}

// ---- forks ------------------------------------------------------------------------------------------------
// A forked child has only the forking thread. The others' waits stay behind in the parent, but what they held at
// the fork stays held in the child for good: a document read or changed, an operation lock (its owner field names
// the lost thread), the objects kept alive by the references those threads had. A wait for such a hold can never
// end, so the child keeps what the lost threads held (their serials and held uses: their records themselves live in
// thread storage the child reuses) and a wait that such a hold keeps from its lock raises instead of sleeping. The
// fork is taken with the registry's mutex held (prepare handler), so that no other thread is inside the registry at
// that moment and the child's handler runs after everything the other threads did there.

// A thread the child of a fork lacks, as waits see it.
struct LostThread {
    uint64_t serial;  // its serial in operation locks' owner fields
    size_t first;     // where its held uses start in gLost.held
    int depth;        // how many it had
};

struct LostThreads {
    LostThread* threads = nullptr;  // owned (malloc), never freed: the lost holds stay for the process's life
    size_t count = 0;               // lost threads recorded
    HeldLock* held = nullptr;       // owned (malloc): their held uses, in order
    size_t heldCount = 0;
    bool unknown = false;           // memory ran out recording them: a busy lock that no thread of this process
                                    // keeps from its waiter is taken to be held by a lost thread
} gLost;                            // (registry mutex)

WaitThread gLostRecord;  // a lost thread's serial and held uses, put back for one question (registry mutex)

// Grows a malloc'd array to hold at least wanted items; false when memory ran out (the array is left as it was).
template <typename T>
bool reserveLost(T** items, size_t wanted) noexcept {
    if (wanted > SIZE_MAX / sizeof(T)) return false;
    void* grown = std::realloc(*items, wanted * sizeof(T));
    if (!grown) return false;
    *items = static_cast<T*>(grown);
    return true;
}

// Keeps what the threads other than me that the registry lists held at the fork (child, registry mutex held).
void keepLostHolds(const WaitThread& me) noexcept {
    size_t threads = 0, held = 0;
    for (const WaitThread* t = gThreads; t; t = t->next)
        if (t != &me) {
            ++threads;
            held += static_cast<size_t>(t->depth);
        }
    if (threads == 0) return;
    if (!reserveLost(&gLost.threads, gLost.count + threads) ||
        (held && !reserveLost(&gLost.held, gLost.heldCount + held))) {
        gLost.unknown = true;
        return;
    }
    for (const WaitThread* t = gThreads; t; t = t->next) {
        if (t == &me) continue;
        gLost.threads[gLost.count++] = {t->serial, gLost.heldCount, t->depth};
        for (int i = 0; i < t->depth; ++i) gLost.held[gLost.heldCount++] = t->held[i];
    }
}

void takeRegistryForFork() noexcept { pthread_mutex_lock(&gMutex); }

void giveRegistryBackInParent() noexcept { pthread_mutex_unlock(&gMutex); }

// The child's handler (registry mutex held since the prepare handler, by this thread).
void forgetOtherThreads() noexcept {
    WaitThread& me = tWaitThread;
    keepLostHolds(me);
    gThreads = me.serial ? &me : nullptr;
    me.next = me.prev = nullptr;
    me.wanted = nullptr;
    me.wakeState = Wake::kAsleep;
    gHandedWaiters = 0;
    __atomic_store_n(&gWakesUnderway, 0, __ATOMIC_SEQ_CST);
    // a fork from a signal handler inside a wait goes on watching
    __atomic_store_n(&gSleeping, me.watched ? 1 : 0, __ATOMIC_SEQ_CST);
    me.ident = PyThread_get_thread_ident();
    compat::mainThreadIdent = me.ident;  // the forking thread is the child's main thread
    pthread_mutex_unlock(&gMutex);
}

void makeExitKey() noexcept {
    (void)pthread_key_create(&gExitKey, unlistWaitThread);
    (void)pthread_atfork(takeRegistryForFork, giveRegistryBackInParent, forgetOtherThreads);
}

// How `from`, a registered waiter, is kept from its lock by `to`.
WaitEdge waitsOn(const WaitThread& from, const WaitThread& to) noexcept {
    if (!from.wanted || &from == &to) return WaitEdge::kNone;
    return from.wantedType->blockedBy(from.wanted, from, to);
}

void setSleeping(int delta) noexcept { __atomic_add_fetch(&gSleeping, delta, __ATOMIC_SEQ_CST); }

// Moves a registered waiter between asleep, woken and handed (registry mutex held).
void setWake(WaitThread& thread, Wake state) noexcept {
    Wake was = thread.wakeState;
    if (was == state) return;
    thread.wakeState = state;
    if ((was == Wake::kAsleep) != (state == Wake::kAsleep))
        __atomic_add_fetch(&gWakesUnderway, state == Wake::kAsleep ? -1 : 1, __ATOMIC_SEQ_CST);
    if (was == Wake::kHanded || state == Wake::kHanded) gHandedWaiters += state == Wake::kHanded ? 1 : -1;
}

// The modes of the waiters of lock other than except that are woken (at least: kWoken gives the woken and
// the handed ones, kHanded the handed ones only), one bit each (registry mutex held).
unsigned wokenModes(const void* lock, const WaitThread* except, Wake atLeast) noexcept {
    unsigned modes = 0;
    if ((atLeast == Wake::kHanded ? gHandedWaiters : __atomic_load_n(&gWakesUnderway, __ATOMIC_SEQ_CST)) == 0)
        return 0;
    for (const WaitThread* t = gThreads; t; t = t->next)
        if (t != except && t->wanted == lock && t->wakeState >= atLeast) modes |= 1u << (t->wantedMode & 31);
    return modes;
}

// Whether a use in mode conflicts with a use in one of modes (bits) by another thread.
bool conflictsWith(const WaitLockType* type, unsigned modes, unsigned char mode) noexcept {
    for (unsigned char m = 0; modes; ++m, modes >>= 1)
        if ((modes & 1) && !type->compatible(m, mode)) return true;
    return false;
}

// Whether a use queued ahead of waiter keeps it from lock (registry mutex held): an edit registered before a
// first read, for documents.
bool queuedAhead(const void* lock, const WaitThread& waiter) noexcept {
    for (const WaitThread* t = gThreads; t; t = t->next)
        if (t != &waiter && t->wanted == lock && waiter.wantedType->queuesBehind(lock, waiter, *t)) return true;
    return false;
}

// Whether waiter may take lock now, but for the waiters that lock is handed to (registry mutex held): the
// holders allow it, and no use queued ahead of it waits.
bool holdersAllow(const void* lock, const WaitThread& waiter) noexcept {
    return waiter.wantedType->mayTake(lock, waiter) && !queuedAhead(lock, waiter);
}

// Whether waiter may take lock now (registry mutex held): the holders allow it, no use queued ahead of it
// waits, and no other waiter that the lock is handed to keeps it out.
bool mayTakeNow(const void* lock, const WaitThread& waiter) noexcept {
    return holdersAllow(lock, waiter) &&
           !conflictsWith(waiter.wantedType, wokenModes(lock, &waiter, Wake::kHanded), waiter.wantedMode);
}

// Hands waiter's lock to it and wakes it (registry mutex held).
void hand(WaitThread& waiter) noexcept {
    setWake(waiter, Wake::kHanded);
    ++gHandOffs;
    (void)pthread_cond_signal(&waiter.wake);
}

// Wakes waiter without handing it the lock (registry mutex held).
void wake(WaitThread& waiter) noexcept {
    setWake(waiter, Wake::kWoken);
    (void)pthread_cond_signal(&waiter.wake);
}

// Hands waiter its lock when it may take it now (registry mutex held): a check let it pass a queue.
void wakeIfFree(WaitThread& waiter) noexcept {
    if (waiter.wakeState != Wake::kHanded && mayTakeNow(waiter.wanted, waiter)) hand(waiter);
}

// Whether a thread the child of a fork lacks keeps waiter from its lock by a use it holds (registry mutex held).
bool heldByLostThread(const WaitThread& waiter) noexcept {
    const void* lock = waiter.wanted;
    const WaitLockType* type = waiter.wantedType;
    for (size_t i = 0; i < gLost.count; ++i) {
        const LostThread& lost = gLost.threads[i];
        gLostRecord.serial = lost.serial;
        gLostRecord.depth = lost.depth;
        for (int k = 0; k < lost.depth; ++k) gLostRecord.held[k] = gLost.held[lost.first + k];
        if (type->blockedBy(lock, waiter, gLostRecord) == WaitEdge::kHolds) return true;
    }
    if (!gLost.unknown) return false;
    // what the lost threads held is not known: held by one of them when no thread here keeps the waiter out
    if (mayTakeNow(lock, waiter)) return false;
    for (const WaitThread* t = gThreads; t; t = t->next) {
        bool woken = t->wanted == lock && t->wakeState != Wake::kAsleep;  // a waiter the lock is handed to
        if (t != &waiter && (woken || type->blockedBy(lock, waiter, *t) != WaitEdge::kNone)) return false;
    }
    return true;
}

// Raises the lock type's error for a wait that a hold of a thread lost at a fork keeps from lock; returns -1.
int raiseHeldAcrossFork(const void* lock, const WaitLockType* type) noexcept {
    Ref<> name = steal(type->name(lock));
    if (!name) return -1;
    Ref<> message = steal(PyUnicode_FromFormat(msg::kHeldAcrossFork, name.get()));
    if (!message) return -1;
    return type->raise(message.get());
}

// With me registered: the last thread of a cycle of waits through me (it waits for what me holds), its
// predecessors linked through `via` back to me; nullptr when there is none. Breadth first over the threads
// that me waits on, directly or through their own waits.
const WaitThread* findCycle(WaitThread& me) noexcept {
    uint64_t visit = ++gLastVisit;
    me.visit = visit;
    me.via = nullptr;
    me.queued = nullptr;
    WaitThread* head = &me;
    WaitThread* tail = &me;
    while (head) {
        WaitThread* from = head;
        head = head->queued;
        if (from != &me && waitsOn(*from, me) != WaitEdge::kNone) return from;
        if (!from->wanted) continue;  // running: it waits on nobody
        for (WaitThread* to = gThreads; to; to = to->next) {
            if (to->visit == visit || waitsOn(*from, *to) == WaitEdge::kNone) continue;
            to->visit = visit;
            to->via = from;
            to->queued = nullptr;
            if (head)
                tail->queued = to;
            else
                head = to;
            tail = to;
        }
    }
    return nullptr;
}

// The cycle me -> ... -> last -> me found by findCycle: every waiter on it that is kept from its lock only
// by a use queued ahead of it passes the queue (and is woken). Whether any did: the cycle is then gone.
bool letQueuedPass(WaitThread& me, const WaitThread* last) noexcept {
    bool passed = false;
    const WaitThread* to = &me;
    for (const WaitThread* from = last; from; to = from, from = from->via) {
        // a thread that passes queues already has no queued edge: what remains is a hold
        if (from->wantedNested || waitsOn(*from, *to) != WaitEdge::kQueued) continue;
        auto* waiter = const_cast<WaitThread*>(from);
        waiter->wantedNested = true;
        if (waiter != &me) wakeIfFree(*waiter);
        passed = true;
    }
    return passed;
}

// With me registered: the last thread of a cycle of holds through me, as findCycle gives it, once the
// cycles that queued uses close are resolved by letting those waiters pass; nullptr when no cycle remains.
const WaitThread* findCycleOfHolds(WaitThread& me) noexcept {
    for (;;) {
        const WaitThread* last = findCycle(me);
        if (!last || !letQueuedPass(me, last)) return last;
    }
}

// What the message names, gathered under the mutex and named after it (the GIL stays held throughout, so
// every lock involved stays alive: its holders and waiters are asleep or this thread).
struct Cycle {
    const void* wanted;              // what this thread waits for
    const WaitLockType* wantedType;
    const void* holderWaits;         // what a holder of `wanted` in the cycle waits for
    const WaitLockType* holderWaitsType;
    const void* last;                // what the cycle's last thread waits for: this thread holds it
    const WaitLockType* lastType;
};

Cycle describeCycle(const WaitThread& me, const WaitThread* last) noexcept {
    // the path runs me -> first -> ... -> last; a holder of what me wants is on it (a queued edit ahead
    // of me is followed by the holders it waits for)
    const WaitThread* holder = nullptr;
    for (const WaitThread* t = last; t != &me; t = t->via)
        if (me.wantedType->heldBy(me.wanted, *t)) holder = t;
    if (!holder)
        for (holder = last; holder->via != &me;) holder = holder->via;
    return {me.wanted, me.wantedType, holder->wanted, holder->wantedType, last->wanted, last->wantedType};
}

// Raises the lock type's deadlock error for cycle; returns -1.
int raiseCycle(const Cycle& cycle) noexcept {
    PyObject* wanted = cycle.wantedType->name(cycle.wanted);
    PyObject* holderWaits = wanted ? cycle.holderWaitsType->name(cycle.holderWaits) : nullptr;
    PyObject* last = holderWaits ? cycle.lastType->name(cycle.last) : nullptr;
    PyObject* message = nullptr;
    if (last) {
        bool direct = cycle.holderWaits == cycle.last;
        message = direct ? PyUnicode_FromFormat(msg::kDeadlock, wanted, holderWaits)
                         : PyUnicode_FromFormat(msg::kDeadlockChain, wanted, holderWaits, last);
    }
    Py_XDECREF(wanted);
    Py_XDECREF(holderWaits);
    Py_XDECREF(last);
    if (!message) return -1;
    cycle.wantedType->raise(message);
    Py_DECREF(message);
    return -1;
}

}  // namespace

void listWaitThread(WaitThread& thread) noexcept {
    pthread_once(&gExitKeyOnce, makeExitKey);
    pthread_mutex_lock(&gMutex);
    thread.serial = ++gLastSerial;
    thread.ident = PyThread_get_thread_ident();
    initWake(thread);
    thread.prev = nullptr;
    thread.next = gThreads;
    if (gThreads) gThreads->prev = &thread;
    gThreads = &thread;
    pthread_mutex_unlock(&gMutex);
    (void)pthread_setspecific(gExitKey, &thread);
}

namespace {

// Takes me off the waiters (registry mutex held); a wake it was given is the caller's to pass on.
void unregister(WaitThread& me) noexcept {
    if (!me.wanted) return;
    setWake(me, Wake::kAsleep);
    me.wanted = nullptr;
    setSleeping(-1);
}


// Whether waiter has waited past the hand-off threshold by now, since it registered or since its lock was last
// handed to others (registry mutex held).
bool waitedLong(const WaitThread& waiter, int64_t now) noexcept {
    return now - waiter.sinceTime >= __atomic_load_n(&gHandOffAfter, __ATOMIC_RELAXED);
}

// The longest waiting of lock's waiters other than skip that may take it now and are not yet handed it, or
// nullptr (registry mutex held).
WaitThread* firstWaiter(const void* lock, const WaitThread* skip) noexcept {
    WaitThread* first = nullptr;
    for (WaitThread* t = gThreads; t; t = t->next)
        if (t->wanted == lock && t != skip && t->wakeState != Wake::kHanded && (!first || t->since < first->since) &&
            mayTakeNow(lock, *t))
            first = t;
    return first;
}

// Gives lock to first, which may take it now, and with it to every other waiter but skip whose use shares
// the lock with the uses it is given to (registry mutex held): how is Wake::kHanded (a hand-off) or
// Wake::kWoken (a wake, given to none whose use conflicts with a waiter's that is woken already: that one
// looks first).
void giveFrom(WaitThread& first, const void* lock, const WaitThread* skip, Wake how) noexcept {
    const WaitLockType* type = first.wantedType;
    unsigned modes = wokenModes(lock, &first, how);
    if (first.wakeState < how) {
        // (a wake only: first may take past the handed ones) a waiter woken already looks first
        if (conflictsWith(type, modes, first.wantedMode)) return;
        if (how == Wake::kHanded)
            hand(first);
        else
            wake(first);
    }
    modes |= 1u << (first.wantedMode & 31);
    for (WaitThread* t = gThreads; t; t = t->next) {
        if (t == &first || t == skip || t->wanted != lock || t->wakeState >= how ||
            conflictsWith(type, modes, t->wantedMode) || !holdersAllow(lock, *t))
            continue;
        modes |= 1u << (t->wantedMode & 31);
        if (how == Wake::kHanded)
            hand(*t);
        else
            wake(*t);
    }
    if (how != Wake::kHanded) return;
    // the lock changed hands in arrival order: the waiters still behind count their wait for the next hand-off
    // from now, so that a lock that many wait for is handed on about once a threshold, not at every release
    int64_t now = monotonicNanoseconds();
    for (WaitThread* t = gThreads; t; t = t->next)
        if (t->wanted == lock && t->wakeState != Wake::kHanded && t->sinceTime < now) t->sinceTime = now;
}

// Wakes the waiters other than skip that may take lock now (registry mutex held): the longest waiting first,
// and with it every other whose use shares the lock with its use. Past the threshold the lock is handed to
// them; before it they are woken only, and a thread may take the lock before them. A thread watching the lock
// from a signal handler inside its wait notes the wake.
void wakeWaitersLocked(const void* lock, const WaitThread* skip) noexcept {
    for (WaitThread* t = gThreads; t; t = t->next)
        if (t->watched == lock) t->missed = true;
    WaitThread* first = firstWaiter(lock, skip);
    if (!first) return;
    giveFrom(*first, lock, skip, waitedLong(*first, monotonicNanoseconds()) ? Wake::kHanded : Wake::kWoken);
}

// Before a thread takes lock: hands it to the longest waiting waiter that may take it now when that one has
// waited past the threshold (registry mutex held), so that it goes first.
void handToLongWaiter(const void* lock) noexcept {
    WaitThread* first = firstWaiter(lock, nullptr);
    if (first && waitedLong(*first, monotonicNanoseconds())) giveFrom(*first, lock, nullptr, Wake::kHanded);
}

// The moment a look for signals is due, from now.
timespec signalLookDue() noexcept {
    timespec due;
    (void)clock_gettime(CLOCK_MONOTONIC, &due);
    due.tv_nsec += kSignalLookNanoseconds;
    if (due.tv_nsec >= 1'000'000'000) {
        due.tv_nsec -= 1'000'000'000;
        ++due.tv_sec;
    }
    return due;
}

// Runs the signal handlers of the main thread inside its wait for lock (registry mutex held, GIL held; the
// mutex is given up meanwhile). A handler runs Python code, which may wait for other locks: the wait is off
// the registry meanwhile, but a wake for its lock is noted. 0, or -1 with what a handler raised; *missed
// tells whether a wake for the lock came meanwhile.
int runSignalHandlers(WaitThread& me, const void* lock, bool* missed) noexcept {
    const void* outerWatched = me.watched;  // a handler inside a wait inside a handler: rare, see below
    bool outerMissed = me.missed;
    unregister(me);  // asleep: the caller made sure
    me.watched = lock;
    me.missed = false;
    setSleeping(1);
    ++me.handlers;
    pthread_mutex_unlock(&gMutex);
    int rc = PyErr_CheckSignals();
    pthread_mutex_lock(&gMutex);
    --me.handlers;
    setSleeping(-1);
    *missed = me.missed;
    me.watched = outerWatched;
    // the outer wait's wakes went unnoted while this one watched: its wait looks at its lock again
    me.missed = outerMissed || outerWatched != nullptr;
    return rc;
}

}  // namespace

int initWaitRegistry() noexcept {
    pthread_once(&gExitKeyOnce, makeExitKey);
    const char* noRecheck = std::getenv("KRUX_WAIT_NO_RECHECK");
    gNoRecheck = noRecheck && std::strcmp(noRecheck, "1") == 0;
    Ref<> threading = steal(PyImport_ImportModule("threading"));
    if (!threading) return -1;
    Ref<> mainThread = steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!mainThread) return -1;
    Ref<> ident = steal(PyObject_GetAttrString(mainThread.get(), "ident"));
    if (!ident) return -1;
    unsigned long value = PyLong_AsUnsignedLong(ident.get());
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    compat::mainThreadIdent = value;
    return 0;
}

bool lockHandedAway(const void* lock, const WaitLockType* type, unsigned char mode) noexcept {
    pthread_mutex_lock(&gMutex);
    handToLongWaiter(lock);
    bool away = conflictsWith(type, wokenModes(lock, nullptr, Wake::kHanded), mode);
    pthread_mutex_unlock(&gMutex);
    return away;
}

int waitForLock(const void* lock, const WaitLockType* type, unsigned char mode, bool nested, WaitFor what) noexcept {
    WaitThread& me = thisWaitThread();
    bool looksForSignals = compat::runsSignalHandlers();
    bool look = true;        // whether this round looks at the lock before it registers (it sleeps at once after
                             // a look for signals that missed no wake, with the debug switch set)
    uint64_t since = 0;      // when this wait first registered: its place among the lock's waiters
    int64_t sinceTime = 0;   // and since when its wait counts towards a hand-off (WaitThread::sinceTime)
    pthread_mutex_lock(&gMutex);
    for (;;) {
        // a signal handler may have waited for something else in between: the fields are this wait's again
        me.wantedType = type;
        me.wantedMode = mode;
        me.wantedNested = nested;
        // registered or not, nothing that decides this changes without the GIL, which this thread holds (but
        // for woken waiters giving back a lock they cannot take, which wakes others); a waiter that has waited
        // long goes first, this one when it is that waiter
        if (look) {
            handToLongWaiter(lock);
            if (mayTakeNow(lock, me)) break;
        }
        look = true;
        // woken, but the lock is taken (by a thread that did not have to wait, or one that goes first): the
        // wake goes on, and this waiter sleeps again in its place
        if (me.wakeState != Wake::kAsleep) {
            setWake(me, Wake::kAsleep);
            wakeWaitersLocked(lock, &me);
        }
        if (!me.wanted) {
            me.wanted = lock;
            if (!since) {
                since = ++gLastWait;
                sinceTime = monotonicNanoseconds();
            }
            me.since = since;
            me.sinceTime = sinceTime;
            setSleeping(1);
        }
        // in the child of a fork, a hold of a thread the child lacks is never given back
        if ((gLost.count || gLost.unknown) && heldByLostThread(me)) {
            unregister(me);
            wakeWaitersLocked(lock, nullptr);  // leaves without taking, as below
            pthread_mutex_unlock(&gMutex);
            return raiseHeldAcrossFork(lock, type);
        }
        // the holders may have changed since the last look: look for a cycle on every registration
        if (const WaitThread* last = findCycleOfHolds(me)) {
            Cycle cycle = describeCycle(me, last);
            unregister(me);
            // leaves without taking: the uses queued behind this one (first reads behind a change) may go now,
            // and a wake that came meanwhile goes on
            wakeWaitersLocked(lock, nullptr);
            pthread_mutex_unlock(&gMutex);
            return raiseCycle(cycle);
        }
        // the check let this thread pass a queue: it may go now
        if (me.wantedNested != nested && mayTakeNow(lock, me)) break;
        // the GIL goes without the mutex held; a release meanwhile wakes this registered waiter
        pthread_mutex_unlock(&gMutex);
        beforeDictWait();  // (no name dictionary claimed while this thread waits: core/dicthold.h)
        PyThreadState* state = PyEval_SaveThread();
        pthread_mutex_lock(&gMutex);
        bool lookForSignals = false;
        // sleeps until a release wakes it or hands it the lock, never on a timer, so that a lost wake cannot hide;
        // the main thread alone also wakes to look for signals (and, without the debug switch, at the lock)
        for (;;) {
            if (me.wakeState == Wake::kHanded) {
                if (mayTakeNow(lock, me)) break;
                // taken meanwhile by a thread that did not have to wait: the wake goes on
                setWake(me, Wake::kAsleep);
                wakeWaitersLocked(lock, &me);
            } else if (me.wakeState == Wake::kWoken) {
                // looks with the GIL, woken all the while: releases meanwhile wake nobody in its place
                break;
            }
            if (!looksForSignals) {
                (void)pthread_cond_wait(&me.wake, &gMutex);
                continue;
            }
            timespec due = signalLookDue();
            if (pthread_cond_timedwait(&me.wake, &gMutex, &due) == ETIMEDOUT && me.wakeState == Wake::kAsleep) {
                lookForSignals = true;
                break;
            }
        }
        // stay registered until the GIL is back: another thread may take the lock first
        pthread_mutex_unlock(&gMutex);
        PyEval_RestoreThread(state);
        pthread_mutex_lock(&gMutex);
        nested = me.wantedNested;  // a check of another thread may have let this one pass a queue
        // woken while it took the GIL back: it goes on, and looks for signals next time
        if (lookForSignals && me.wakeState == Wake::kAsleep) {
            sinceTime = me.sinceTime;  // the handlers' time counts too when it registers again
            bool missed = false;
            if (runSignalHandlers(me, lock, &missed) < 0) {
                wakeWaitersLocked(lock, nullptr);  // leaves without taking: a wake that came meanwhile goes on
                pthread_mutex_unlock(&gMutex);
                return -1;
            }
            // the look for signals looks at the lock too, unless the debug switch keeps it to real wakes
            look = !gNoRecheck || missed;
        }
    }
    unregister(me);
    // a wait for its turn takes nothing: the wake goes on to the waiters after it, as its release would
    if (what == WaitFor::kTurn) wakeWaitersLocked(lock, nullptr);
    pthread_mutex_unlock(&gMutex);
    return 0;
}

void wakeLockWaiters(const void* lock) noexcept {
    if (__atomic_load_n(&gSleeping, __ATOMIC_SEQ_CST) == 0) return;
    pthread_mutex_lock(&gMutex);
    wakeWaitersLocked(lock, nullptr);
    pthread_mutex_unlock(&gMutex);
}

// ---- operation locks ----------------------------------------------------------------------------------

bool operationLockMayTake(const void* lock, const WaitThread&) noexcept {
    return __atomic_load_n(&static_cast<const OperationLock*>(lock)->owner, __ATOMIC_SEQ_CST) == 0;
}

bool operationLockHeldBy(const void* lock, const WaitThread& other) noexcept {
    return static_cast<const OperationLock*>(lock)->owner == other.serial;
}

WaitEdge operationLockBlockedBy(const void* lock, const WaitThread&, const WaitThread& other) noexcept {
    return operationLockHeldBy(lock, other) ? WaitEdge::kHolds : WaitEdge::kNone;
}

bool operationLockQueuesBehind(const void*, const WaitThread&, const WaitThread&) noexcept { return false; }

bool operationLockCompatible(unsigned char, unsigned char) noexcept { return false; }

int takeOperationLock(OperationLock* lock, const WaitLockType* type) noexcept {
    WaitThread& me = thisWaitThread();
    bool busy = lock->owner || (wakesUnderway() && lockHandedAway(lock, type, 0));
    if (busy && waitForLock(lock, type, 0, me.depth > 0) < 0) return -1;
    __atomic_store_n(&lock->owner, me.serial, __ATOMIC_SEQ_CST);
    return 0;
}

const char* pausedUseOf(const void* lock, const WaitThread* except) noexcept {
    const char* what = nullptr;
    pthread_mutex_lock(&gMutex);  // (the list; the held uses change with the GIL, which this thread holds)
    for (const WaitThread* t = gThreads; t && !what; t = t->next) {
        for (int i = 0; t != except && i < t->depth && !what; ++i) {
            const HeldLock& h = t->held[i];
            if (h.lock != lock || h.pause == 0) continue;
            what = h.pause == kStrandedPause ? t->strandedBy : t->pausedBy[h.pause - 1];
        }
    }
    pthread_mutex_unlock(&gMutex);
    return what;
}

PyObject* waitOfThread(unsigned long ident) noexcept {
    const void* lock = nullptr;
    const WaitLockType* type = nullptr;
    unsigned char mode = 0;
    bool handed = false;
    pthread_mutex_lock(&gMutex);
    for (const WaitThread* t = gThreads; t; t = t->next) {
        if (t->ident != ident || !t->wanted) continue;
        lock = t->wanted;
        type = t->wantedType;
        mode = t->wantedMode;
        handed = t->wakeState == Wake::kHanded;
    }
    pthread_mutex_unlock(&gMutex);
    if (!lock) Py_RETURN_NONE;
    // the waiter stays registered, keeping the lock alive, until it has the GIL, which this thread holds
    Ref<> name = steal(type->name(lock));
    if (!name) return nullptr;
    return Py_BuildValue("(OiO)", name.get(), static_cast<int>(mode), handed ? Py_True : Py_False);
}

PyObject* lockNameOfType(const char* format, PyTypeObject* type) noexcept {
    const char* name = type && type->tp_name ? type->tp_name : "?";
    if (const char* dot = strrchr(name, '.')) name = dot + 1;
    return PyUnicode_FromFormat(format, name);
}

uint64_t handOffCount() noexcept {
    pthread_mutex_lock(&gMutex);
    uint64_t count = gHandOffs;
    pthread_mutex_unlock(&gMutex);
    return count;
}

int64_t setHandOffAfter(int64_t nanoseconds) noexcept {
    return __atomic_exchange_n(&gHandOffAfter, nanoseconds, __ATOMIC_RELAXED);
}

void releaseOperationLock(OperationLock* lock) noexcept {
    __atomic_store_n(&lock->owner, 0, __ATOMIC_SEQ_CST);
    wakeLockWaiters(lock);
}

}  // namespace krux
