// The wait-for registry: the list of threads, the sleep of waiting threads, and the cycle check.
#include "core/waitgraph.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstring>

#include "core/compat_python.h"

namespace krux {

namespace msg {
constexpr char kDeadlock[] = "waiting for %U would deadlock: another thread holds it and waits for %U, which this thread holds";
constexpr char kDeadlockChain[] =
    "waiting for %U would deadlock: another thread holds it and waits for %U, and through other waiting threads "
    "for %U, which this thread holds";
}  // namespace msg

thread_local constinit WaitThread tWaitThread = {};

namespace {

pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;  // the thread list, what threads wait for, their sleep
WaitThread* gThreads = nullptr;                      // every listed thread (gMutex)
uint64_t gLastSerial = 0;                            // the last serial handed out (gMutex)
uint64_t gLastVisit = 0;                             // the last check's number (gMutex)
uint64_t gLastWait = 0;                              // the last registration's number (gMutex)
int gSleeping = 0;                                   // registered waiters (changed under gMutex, read atomically)
pthread_key_t gExitKey;                              // its destructor takes an ending thread off the list
pthread_once_t gExitKeyOnce = PTHREAD_ONCE_INIT;

constexpr long kSignalLookNanoseconds = 50'000'000;  // how often a sleeping waiter looks again (and for signals)

void initWake(WaitThread& thread) noexcept {
    pthread_condattr_t attributes;
    (void)pthread_condattr_init(&attributes);
    (void)pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    (void)pthread_cond_init(&thread.wake, &attributes);
    (void)pthread_condattr_destroy(&attributes);
}

void unlistWaitThread(void* record) noexcept {
    auto* thread = static_cast<WaitThread*>(record);
    pthread_mutex_lock(&gMutex);
    if (thread->prev)
        thread->prev->next = thread->next;
    else
        gThreads = thread->next;
    if (thread->next) thread->next->prev = thread->prev;
    thread->next = thread->prev = nullptr;
    (void)pthread_cond_destroy(&thread->wake);  // nobody signals it now: that takes gMutex and the list
    pthread_mutex_unlock(&gMutex);
}

// A forked child has only the forking thread: the others' records, waits and a mutex they may have held
// at the fork stay behind in the parent.
void forgetOtherThreads() noexcept {
    (void)pthread_mutex_init(&gMutex, nullptr);
    gSleeping = 0;
    WaitThread& me = tWaitThread;
    gThreads = me.serial ? &me : nullptr;
    me.next = me.prev = nullptr;
    me.wanted = nullptr;
    if (me.serial) initWake(me);
}

void makeExitKey() noexcept {
    (void)pthread_key_create(&gExitKey, unlistWaitThread);
    (void)pthread_atfork(nullptr, nullptr, forgetOtherThreads);
}

// How `from`, a registered waiter, is kept from its lock by `to`.
WaitEdge waitsOn(const WaitThread& from, const WaitThread& to) noexcept {
    if (!from.wanted || &from == &to) return WaitEdge::kNone;
    return from.wantedType->blockedBy(from.wanted, from.wantedMode, from.wantedNested, to);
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
        if (waiter != &me) (void)pthread_cond_signal(&waiter->wake);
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

void setSleeping(int delta) noexcept { __atomic_add_fetch(&gSleeping, delta, __ATOMIC_SEQ_CST); }

}  // namespace

void listWaitThread(WaitThread& thread) noexcept {
    pthread_once(&gExitKeyOnce, makeExitKey);
    pthread_mutex_lock(&gMutex);
    thread.serial = ++gLastSerial;
    initWake(thread);
    thread.prev = nullptr;
    thread.next = gThreads;
    if (gThreads) gThreads->prev = &thread;
    gThreads = &thread;
    pthread_mutex_unlock(&gMutex);
    (void)pthread_setspecific(gExitKey, &thread);
}

namespace {

// Takes me off the waiters (registry mutex held).
void unregister(WaitThread& me) noexcept {
    if (!me.wanted) return;
    me.wanted = nullptr;
    setSleeping(-1);
}

// Wakes the waiters of lock other than skip that may take it now (registry mutex held): the longest waiting
// first, and with it every other whose use shares the lock, unless the first keeps everyone else out.
void wakeWaitersLocked(const void* lock, const WaitThread* skip) noexcept {
    WaitThread* first = nullptr;
    for (WaitThread* t = gThreads; t; t = t->next)
        if (t->wanted == lock && t != skip && (!first || t->since < first->since) && t->wantedType->mayTake(lock, *t))
            first = t;
    if (!first) return;
    (void)pthread_cond_signal(&first->wake);
    const WaitLockType* type = first->wantedType;
    if (type->sole(first->wantedMode)) return;
    for (WaitThread* t = gThreads; t; t = t->next)
        if (t != first && t != skip && t->wanted == lock && !type->sole(t->wantedMode) && type->mayTake(lock, *t))
            (void)pthread_cond_signal(&t->wake);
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

}  // namespace

int waitForLock(const void* lock, const WaitLockType* type, unsigned char mode, bool nested) noexcept {
    WaitThread& me = thisWaitThread();
    bool looksForSignals = compat::runsSignalHandlers();
    uint64_t since = 0;  // when this wait first registered: its place among the lock's waiters
    pthread_mutex_lock(&gMutex);
    for (;;) {
        // a signal handler may have waited for something else in between: the fields are this wait's again
        me.wantedType = type;
        me.wantedMode = mode;
        me.wantedNested = nested;
        // registered or not, nothing that decides this changes without the GIL, which this thread holds
        if (type->mayTake(lock, me)) break;
        // woken, but another thread took the lock first: a wake meant for one goes on to the next that may take it
        if (me.wanted) wakeWaitersLocked(lock, &me);
        if (!me.wanted) {
            me.wanted = lock;
            if (!since) since = ++gLastWait;
            me.since = since;
            setSleeping(1);
        }
        // the holders may have changed since the last look: look for a cycle on every registration
        if (const WaitThread* last = findCycleOfHolds(me)) {
            Cycle cycle = describeCycle(me, last);
            unregister(me);
            pthread_mutex_unlock(&gMutex);
            return raiseCycle(cycle);
        }
        // the GIL goes without the mutex held; a lock given back meanwhile is seen by the look below
        pthread_mutex_unlock(&gMutex);
        PyThreadState* state = PyEval_SaveThread();
        pthread_mutex_lock(&gMutex);
        bool lookForSignals = false;
        bool woken = false;
        while (!type->mayTake(lock, me)) {
            if (woken) wakeWaitersLocked(lock, &me);  // see above
            // every sleep ends now and then: the main thread looks for signals, and any waiter looks at its
            // lock again, so that a wake that went astray costs a moment rather than the thread
            timespec due = signalLookDue();
            int rc = pthread_cond_timedwait(&me.wake, &gMutex, &due);
            if (rc == ETIMEDOUT && looksForSignals && !type->mayTake(lock, me)) {
                lookForSignals = true;
                break;
            }
            woken = rc == 0;
        }
        // stay registered until the GIL is back: another thread may take the lock first
        pthread_mutex_unlock(&gMutex);
        PyEval_RestoreThread(state);
        pthread_mutex_lock(&gMutex);
        nested = me.wantedNested;  // a check of another thread may have let this one pass a queue
        if (lookForSignals) {
            // a handler runs Python code, which may wait for other locks: this wait is off the registry meanwhile
            unregister(me);
            pthread_mutex_unlock(&gMutex);
            if (PyErr_CheckSignals() < 0) {
                wakeLockWaiters(lock);  // a wake meant for this thread goes to the next waiter
                return -1;
            }
            pthread_mutex_lock(&gMutex);
        }
    }
    unregister(me);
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

WaitEdge operationLockBlockedBy(const void* lock, unsigned char, bool, const WaitThread& other) noexcept {
    return operationLockHeldBy(lock, other) ? WaitEdge::kHolds : WaitEdge::kNone;
}

bool operationLockSole(unsigned char) noexcept { return true; }

int takeOperationLock(OperationLock* lock, const WaitLockType* type) noexcept {
    WaitThread& me = thisWaitThread();
    if (lock->owner && waitForLock(lock, type, 0, me.depth > 0) < 0) return -1;
    __atomic_store_n(&lock->owner, me.serial, __ATOMIC_SEQ_CST);
    return 0;
}

PyObject* lockNameOfType(const char* format, PyTypeObject* type) noexcept {
    const char* name = type && type->tp_name ? type->tp_name : "?";
    if (const char* dot = strrchr(name, '.')) name = dot + 1;
    return PyUnicode_FromFormat(format, name);
}

void releaseOperationLock(OperationLock* lock) noexcept {
    __atomic_store_n(&lock->owner, 0, __ATOMIC_SEQ_CST);
    wakeLockWaiters(lock);
}

}  // namespace krux
