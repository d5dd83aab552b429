// The wait-for registry: every lock that a krux operation can hold across Python code or across a wait
// (document guards, a parser's lock and feed lock, an XPath evaluator's lock) is waited for here.
//
// A thread that finds such a lock busy sleeps with the GIL released until it may take it, unless that wait
// would close a cycle: the threads that keep it from the lock (holders, and for documents the edits queued
// ahead of it), followed through what they themselves wait for, lead back to this thread. Only then does it
// raise, so of the threads that would deadlock exactly the one whose wait would close the cycle fails.
// A lock that is free is taken without the registry: it is consulted only on the way to blocking.
//
// Why a check sees one consistent moment: who holds what and who waits for what change only with the GIL
// held (a sleeping waiter stays registered until it has the GIL back), and a check runs with the GIL and the
// registry's mutex held. Who keeps a waiter from its lock is worked out at the check from the holders of
// that moment, never remembered, so a waiter whose lock has meanwhile become free has no outgoing edge.
//
// Queued uses: a document's first read waits behind the edits queued for it before it registered (so that a
// stream of readers cannot starve an edit), although nothing such an edit holds conflicts with the read. That
// is fairness, not need: when such an edge would close a cycle, the queued edit already waits (through the
// cycle) for the reader to give back what it holds, so letting the reader pass does not prolong that wait. The
// check then lets the reader pass the queue (and wakes it) and looks again; only a cycle of holds raises. Every
// edge of a cycle that raises is therefore a held use, and its message names what the threads hold.
//
// Why no cycle is missed: a cycle consists of waiting threads only. A thread that takes a lock gains the
// waiters of that lock as predecessors while it runs (it left the registry before taking it), so it closes
// no cycle; releases, raises and passing a queue only remove edges. Edges out of a thread appear only when
// it registers, and edges into it only then too: a read queues only behind edits registered before it, and
// the one thread that leaves the registry while it waits (the main thread, running a signal handler) comes
// back with its old place, bringing back the edges of the reads queued behind it. So a new cycle always runs
// through the thread registering at that moment, and that thread's search follows every path out of it: it
// finds the cycle and resolves it or raises instead of registering. The graph of waiting threads therefore
// never holds a cycle, and of the threads that would have deadlocked exactly one raises.
//
// Waking: a release wakes the longest waiting of the lock's waiters that may take it now (a first read may not
// while an edit queued before it waits), and with it every other whose use shares the lock with its use. How
// depends on how long that waiter has waited, counted from when it registered or from the lock's last hand-off to
// other waiters since, whichever is later. Past a threshold (kHandOffNanoseconds, about a millisecond) the lock is
// handed to them: until each has the GIL back and has taken its use (or found it cannot), no other thread takes a
// use that conflicts with theirs, not even the thread that has just released and wants the lock again (it queues
// behind them). Before that they are woken without a hand-off: the releasing thread, or one arriving, may take the
// lock first, with no switch between threads, and a woken waiter that then finds it taken sleeps again in its
// place, behind nobody who came later; a release wakes no waiter whose use conflicts with a woken one's that is
// still on its way to look (it looks with the GIL). The threshold is read wherever a thread takes a lock that
// others wait for (a thread arriving while a wake is under way, or one woken) and wherever one is released: a
// waiter past it is handed the lock then. So threads that did not wait keep the first waiter in line from the lock
// for about a threshold at most, counted from the lock's last hand-off, and a waiter with others queued ahead of
// it gets the lock after them, one such turn each; a lock taken again and again by many threads changes hands
// about once a threshold, not at every release. Time decides only who goes first, never whether a waiter is woken:
// both ways wake it, in the same order, so that no property but the order depends on the clock. A waiter sleeps
// until it is woken, never merely until the lock looks free, so that a lost wake shows as a hang rather than as a
// delay. That needs one rule, kept by every path out of a wait: a wait that ends without taking a use passes its
// wake on. A woken waiter that finds the lock taken again (by a thread that did not have to wait, or by one let in
// first), one that only waited for its turn and takes nothing (WaitFor::kTurn), and one that leaves for a signal
// handler or raises, each wake the next waiters that may take the lock now, as a release would. A waiter's thread
// that ends while it waits (interpreter shutdown) does the same. The main thread's waits also look for signals now
// and then (with the GIL), so that Ctrl-C interrupts them with KeyboardInterrupt, leaving every hold as it was;
// that look also looks at the lock again, unless KRUX_WAIT_NO_RECHECK=1 was set at import (a debug switch: the
// tests set it, so that any lost wake hangs them).
//
// Forks: the child of a fork has only the thread that forked, but what the other threads held at the fork stays
// held there for good (nothing of theirs runs on to give it back). The child keeps what they held, and a wait that
// such a hold keeps from its lock raises the lock type's error, naming the lock, instead of sleeping for ever; a use
// that shares the lock with those holds (a read beside their reads) is taken as before.
#pragma once

#include <Python.h>
#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace krux {

struct WaitThread;

/// How one thread's use is kept from a lock by another thread.
enum class WaitEdge : unsigned char {
    kNone,    // not kept
    kHolds,   // the other thread holds a use that conflicts with it
    kQueued,  // only queued ahead of it (fairness): the waiter may pass when the edge would close a cycle
};

/// How the registry sees one kind of lock; locks themselves are opaque pointers to it.
struct WaitLockType {
    /// Whether the lock's holders let waiter take it now in its wantedMode; uses queued ahead of it are the
    /// registry's to weigh (queuesBehind). Reads atomics and the waiter's own record only: called without the GIL
    /// by the sleeping waiter, and by releasing threads, with the registry's mutex held.
    bool (*mayTake)(const void* lock, const WaitThread& waiter) noexcept;
    /// How `other` keeps waiter from the lock in waiter's wantedMode (GIL and registry mutex held; waiter need
    /// not be registered yet).
    WaitEdge (*blockedBy)(const void* lock, const WaitThread& waiter, const WaitThread& other) noexcept;
    /// Whether waiter waits behind `other`, a registered waiter for the lock, although nothing other holds
    /// keeps it out (the kQueued edges of blockedBy). Reads what the registry mutex guards only (registry mutex
    /// held; waiter need not be registered yet: then every registered use is ahead of it).
    bool (*queuesBehind)(const void* lock, const WaitThread& waiter, const WaitThread& other) noexcept;
    /// Whether `other` holds the lock (GIL and registry mutex held).
    bool (*heldBy)(const void* lock, const WaitThread& other) noexcept;
    /// Whether two threads may hold uses in modes a and b at once (a release hands the lock to waiters whose
    /// uses share it; nobody else takes a use that conflicts with theirs meanwhile).
    bool (*compatible)(unsigned char a, unsigned char b) noexcept;
    /// New str naming the lock in messages ("document <orders>"), or nullptr with an exception (GIL held).
    PyObject* (*name)(const void* lock) noexcept;
    /// Raises the lock's error with message (a str); returns -1.
    int (*raise)(PyObject* message) noexcept;
};

/// One held use of a lock by a thread (document guards record theirs here).
struct HeldLock {
    const void* lock;     // borrowed: the holder keeps the lock's object alive while it holds it
    unsigned char mode;   // the lock type's mode of the use
    unsigned char pause;  // 0 while the use runs; else the pause (WaitThread::pausedBy, counted from 1) that gave
                          // it back while Python code runs on its thread, or kStrandedPause
    bool kept;            // held while Python code that may change its tree runs on its thread too (a use that
                          // such code, GIL held, changes the tree under, where another thread's read would race);
                          // given back only by the pauses of code that cannot (PauseChanges::kYesNotWriting)
    bool atRest;          // an exclusive use whose tree is at rest whenever the thread's lends are put back (an
                          // XPath evaluation's lend): a pause that allows it, made outside any other, gives it
                          // back as it gives back reads (arbo/tree/docguard.h, PauseChanges::kAtRest)
};
constexpr int kMaxHeldLocks = 256;

/// Most pauses of held uses nested on one thread (arbo/tree/docguard.h, GuardsPaused); deeper ones pause nothing.
constexpr int kMostPauses = 64;
/// HeldLock::pause of a use whose pause ended without taking it back (the wait for it raised): still given back.
constexpr unsigned char kStrandedPause = 255;

/// Where a registered waiter is between sleeping and taking its use.
enum class Wake : unsigned char {
    kAsleep,  // sleeps until woken or handed the lock
    kWoken,   // woken without a hand-off: it looks again with the GIL, and sleeps again when the lock is taken
    kHanded,  // handed the lock: nobody takes a use that conflicts with its own until it has looked
};

/// A thread as the registry sees it: its held document uses and, while it waits, what it waits for.
struct WaitThread {
    int depth;                         // uses in held (written by this thread, GIL held)
    HeldLock held[kMaxHeldLocks];      // this thread's held uses, innermost last
    uint64_t serial;                   // this thread's number in lock owner fields; 0 until listed
    const void* wanted;                // the lock this thread waits for while registered, else nullptr
                                       // (GIL and registry mutex)
    const WaitLockType* wantedType;    // its type, while waiting
    unsigned char wantedMode;          // the mode it waits for
    bool wantedNested;                 // whether it passes queued uses: it held document uses when it started
                                       // to wait, or a check let it pass (registry mutex)
    uint64_t since;                    // while registered: its place, when this wait first registered (the
                                       // registry's count; kept when it sleeps again or a signal handler ran)
    int64_t sinceTime;                 // while registered: since when its wait counts towards a hand-off, on
                                       // the monotonic clock (nanoseconds): when this wait first registered,
                                       // or the last hand-off of its lock to others since (registry mutex)
    Wake wakeState;                    // while registered: asleep, woken or handed the lock (registry mutex)
    const void* watched;               // while a signal handler runs inside its wait: the lock it waits for
    bool missed;                       // a wake for `watched` came while the handler ran (registry mutex)
    int handlers;                      // signal handlers running inside this thread's waits (this thread)
    int pauses;                        // pauses of held uses open on this thread, innermost last (GIL held)
    const char* pausedBy[kMostPauses]; // what runs in each of them ("an XPath extension function"): static text,
                                       // read by other threads to name it (GIL held)
    const char* strandedBy;            // what ran in the last pause that left a use stranded (kStrandedPause)
    unsigned long ident;               // the Python identity of the thread (PyThread_get_thread_ident)
    pthread_cond_t wake;               // signalled when it is woken or handed the lock it waits for
                                       // (registry mutex)
    WaitThread* next;                  // the registry's list of threads (registry mutex)
    WaitThread* prev;                  // the registry's list of threads (registry mutex)
    const WaitThread* via;             // during a check: the thread whose wait led here
    uint64_t visit;                    // during a check: the check that reached this thread last
    WaitThread* queued;                // during a check: the next thread to look at
};

extern thread_local constinit WaitThread tWaitThread;  // zero-initialised: not listed, holds nothing

/// Puts this thread's record into the registry's list (once per thread).
void listWaitThread(WaitThread& thread) noexcept;

/// This thread's record, listed in the registry or not.
inline WaitThread& thisWaitThreadRecord() noexcept {
    WaitThread* thread = &tWaitThread;
    // each mention of a thread_local of a shared module is a call of __tls_get_addr, which the compiler would
    // repeat at every use of the reference rather than keep the address: kept in a register from here
    asm("" : "+r"(thread));
    return *thread;
}

/// Whether a use this thread holds stays given back after its pause ended (kStrandedPause): other threads may read
/// its document, so nothing on this thread changes or lends that tree until the operation ends (GIL held).
inline bool thisThreadHasStrandedUse() noexcept {
    const WaitThread& t = thisWaitThreadRecord();
    for (int i = 0; i < t.depth; ++i)
        if (t.held[i].pause == kStrandedPause) return true;
    return false;
}

/// This thread's record, listed in the registry so that other threads can see what it holds.
inline WaitThread& thisWaitThread() noexcept {
    WaitThread& thread = thisWaitThreadRecord();
    if (!thread.serial) listWaitThread(thread);
    return thread;
}

/// Reads the main thread's identity and the debug switch (KRUX_WAIT_NO_RECHECK) at import; -1 with an exception.
int initWaitRegistry() noexcept;

/// The monotonic clock now, in nanoseconds.
inline int64_t monotonicNanoseconds() noexcept {
    timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

/// What a wait ends with.
enum class WaitFor : unsigned char {
    kUse,   // the caller takes its use of the lock at once (before it gives up the GIL)
    kTurn,  // the caller takes nothing: it waited for its turn (a read with the GIL held), and the registry
            // passes the wake on to the waiters after it
};

/// Waits (GIL released) until this thread may take lock in mode; called with the GIL held once taking it at
/// once failed (or lockHandedAway said so). 0: the lock may be taken now, before the GIL is given up again.
/// -1 with the lock type's error raised when the wait would close a cycle of waits, or with what a signal
/// handler raised (KeyboardInterrupt) when one interrupted the main thread's wait.
int waitForLock(const void* lock, const WaitLockType* type, unsigned char mode, bool nested,
                WaitFor what = WaitFor::kUse) noexcept;

extern int gWakesUnderway;  // woken or handed waiters that have not yet taken their use or slept again

/// Whether some waiter has been woken or handed a lock and has not yet looked (cheap: a use that may start
/// consults lockHandedAway only then; a free lock with sleeping waiters that may take it has such a waiter).
inline bool wakesUnderway() noexcept { return __atomic_load_n(&gWakesUnderway, __ATOMIC_SEQ_CST) != 0; }

/// Whether lock is handed to a waiter whose use conflicts with a use in mode (GIL held), once a waiter that has
/// waited past the threshold has been handed it: a use that could start at once then waits (waitForLock)
/// instead, behind that waiter.
bool lockHandedAway(const void* lock, const WaitLockType* type, unsigned char mode) noexcept;

/// Wakes the waiters of lock that may now take it, after a use of it was given back or a queue passed
/// (GIL held); cheap when nobody sleeps.
void wakeLockWaiters(const void* lock) noexcept;

/// A lock held by one thread at a time for one operation on an object (a parse, a feed, an evaluation).
/// Taken and given back with the GIL held; another thread may give it back (a push parse closed elsewhere).
struct OperationLock {
    uint64_t owner;  // serial of the holding thread, 0 when free (written with the GIL held)
};

/// Whether this thread holds lock.
inline bool heldByThisThread(const OperationLock* lock) noexcept {
    return lock->owner && lock->owner == tWaitThread.serial;
}

/// Takes lock for this thread, waiting through the registry when another thread holds it (GIL held).
/// Re-entry (this thread holds it already) is the caller's to refuse first. 0, or -1 with type's error.
int takeOperationLock(OperationLock* lock, const WaitLockType* type) noexcept;

/// Gives lock back (GIL held), whoever took it.
void releaseOperationLock(OperationLock* lock) noexcept;

/// The WaitLockType of an operation lock whose name and error are the owner's.
bool operationLockMayTake(const void* lock, const WaitThread& waiter) noexcept;
WaitEdge operationLockBlockedBy(const void* lock, const WaitThread& waiter, const WaitThread& other) noexcept;
bool operationLockQueuesBehind(const void* lock, const WaitThread& waiter, const WaitThread& other) noexcept;
bool operationLockHeldBy(const void* lock, const WaitThread& other) noexcept;
bool operationLockCompatible(unsigned char a, unsigned char b) noexcept;
constexpr WaitLockType operationLockType(PyObject* (*name)(const void*) noexcept,
                                         int (*raise)(PyObject*) noexcept) noexcept {
    return {operationLockMayTake, operationLockBlockedBy, operationLockQueuesBehind, operationLockHeldBy,
            operationLockCompatible, name, raise};
}

/// What runs in the pause of a thread other than except that gave back a use of lock (static text:
/// WaitThread::pausedBy), or nullptr when no such thread's use of it is paused (GIL held).
const char* pausedUseOf(const void* lock, const WaitThread* except) noexcept;

/// Test builds: what the thread with Python identity ident waits for, as the tests see it: (name of the lock,
/// mode, handed), or None while it does not wait (GIL held; nullptr with an exception).
PyObject* waitOfThread(unsigned long ident) noexcept;

/// Test builds: the number of hand-offs so far (waiters handed a lock: one per waiter).
uint64_t handOffCount() noexcept;

/// Test builds: sets how long a waiter waits before a release or a take hands it the lock (nanoseconds; 0: at
/// once, so that every wake is a hand-off); returns the setting before (GIL held).
int64_t setHandOffAfter(int64_t nanoseconds) noexcept;

/// The registry as the test-only module reads it (capsule krux.arbo._wait_probe, published by test builds).
struct WaitProbe {
    PyObject* (*waitOf)(unsigned long ident);          // waitOfThread
    uint64_t (*handOffs)() noexcept;                   // handOffCount
    int64_t (*setHandOffAfter)(int64_t) noexcept;      // setHandOffAfter
};

/// New str: format (one %s) filled with the short name of type (its tp_name after the last dot) for
/// the name of a lock; type nullptr gives "?".
PyObject* lockNameOfType(const char* format, PyTypeObject* type) noexcept;

}  // namespace krux
