// The wait-for registry: the list of threads, the sleep of waiting threads, and the cycle check.
#include "arbo/base/waitgraph.h"

#include <pthread.h>

#include <cstring>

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
pthread_cond_t gChanged = PTHREAD_COND_INITIALIZER;  // broadcast when a lock is given back while someone sleeps
WaitThread* gThreads = nullptr;                      // every listed thread (gMutex)
uint64_t gLastSerial = 0;                            // the last serial handed out (gMutex)
uint64_t gLastVisit = 0;                             // the last check's number (gMutex)
int gSleeping = 0;                                   // registered waiters (changed under gMutex, read atomically)
pthread_key_t gExitKey;                              // its destructor takes an ending thread off the list
pthread_once_t gExitKeyOnce = PTHREAD_ONCE_INIT;

void unlistWaitThread(void* record) noexcept {
    auto* thread = static_cast<WaitThread*>(record);
    pthread_mutex_lock(&gMutex);
    if (thread->prev)
        thread->prev->next = thread->next;
    else
        gThreads = thread->next;
    if (thread->next) thread->next->prev = thread->prev;
    thread->next = thread->prev = nullptr;
    pthread_mutex_unlock(&gMutex);
}

// A forked child has only the forking thread: the others' records, waits and a mutex they may have held
// at the fork stay behind in the parent.
void forgetOtherThreads() noexcept {
    (void)pthread_mutex_init(&gMutex, nullptr);
    (void)pthread_cond_init(&gChanged, nullptr);
    gSleeping = 0;
    WaitThread& me = tWaitThread;
    gThreads = me.serial ? &me : nullptr;
    me.next = me.prev = nullptr;
    me.wanted = nullptr;
}

void makeExitKey() noexcept {
    (void)pthread_key_create(&gExitKey, unlistWaitThread);
    (void)pthread_atfork(nullptr, nullptr, forgetOtherThreads);
}

// Whether `from`, a registered waiter, is kept from its lock by `to`.
bool waitsOn(const WaitThread& from, const WaitThread& to) noexcept {
    return from.wanted && &from != &to && from.wantedType->blockedBy(from.wanted, from.wantedMode, from.wantedNested, to);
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
        if (from != &me && waitsOn(*from, me)) return from;
        if (!from->wanted) continue;  // running: it waits on nobody
        for (WaitThread* to = gThreads; to; to = to->next) {
            if (to->visit == visit || !waitsOn(*from, *to)) continue;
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
    thread.prev = nullptr;
    thread.next = gThreads;
    if (gThreads) gThreads->prev = &thread;
    gThreads = &thread;
    pthread_mutex_unlock(&gMutex);
    (void)pthread_setspecific(gExitKey, &thread);
}

int waitForLock(const void* lock, const WaitLockType* type, unsigned char mode, bool nested) noexcept {
    WaitThread& me = thisWaitThread();
    pthread_mutex_lock(&gMutex);
    for (;;) {
        // registered or not, nothing that decides this changes without the GIL, which this thread holds
        if (type->mayTake(lock, mode, nested)) break;
        bool registered = me.wanted != nullptr;
        me.wanted = lock;
        me.wantedType = type;
        me.wantedMode = mode;
        me.wantedNested = nested;
        // the holders may have changed since the last look: look for a cycle on every registration
        if (const WaitThread* last = findCycle(me)) {
            Cycle cycle = describeCycle(me, last);
            me.wanted = nullptr;
            if (registered) setSleeping(-1);
            pthread_mutex_unlock(&gMutex);
            return raiseCycle(cycle);
        }
        if (!registered) setSleeping(1);
        // the GIL goes without the mutex held; a lock given back meanwhile is seen by the look below
        pthread_mutex_unlock(&gMutex);
        PyThreadState* state = PyEval_SaveThread();
        pthread_mutex_lock(&gMutex);
        while (!type->mayTake(lock, mode, nested)) pthread_cond_wait(&gChanged, &gMutex);
        // stay registered until the GIL is back: another thread may take the lock first
        pthread_mutex_unlock(&gMutex);
        PyEval_RestoreThread(state);
        pthread_mutex_lock(&gMutex);
    }
    if (me.wanted) {
        me.wanted = nullptr;
        setSleeping(-1);
    }
    pthread_mutex_unlock(&gMutex);
    return 0;
}

void wakeLockWaiters() noexcept {
    if (__atomic_load_n(&gSleeping, __ATOMIC_SEQ_CST) == 0) return;
    pthread_mutex_lock(&gMutex);
    pthread_cond_broadcast(&gChanged);
    pthread_mutex_unlock(&gMutex);
}

// ---- operation locks ----------------------------------------------------------------------------------

bool operationLockMayTake(const void* lock, unsigned char, bool) noexcept {
    return __atomic_load_n(&static_cast<const OperationLock*>(lock)->owner, __ATOMIC_SEQ_CST) == 0;
}

bool operationLockHeldBy(const void* lock, const WaitThread& other) noexcept {
    return static_cast<const OperationLock*>(lock)->owner == other.serial;
}

bool operationLockBlockedBy(const void* lock, unsigned char, bool, const WaitThread& other) noexcept {
    return operationLockHeldBy(lock, other);
}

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
    wakeLockWaiters();
}

}  // namespace krux
