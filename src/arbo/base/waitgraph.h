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
// Why no cycle is missed: a cycle consists of waiting threads only. A thread that takes a lock gains the
// waiters of that lock as predecessors while it runs (it left the registry before taking it), so it closes
// no cycle; releases and raises only remove edges. Edges out of a thread appear only when it registers,
// together with the edges into it of reads queued behind it (an edit waiting holds back first reads). So
// a new cycle always runs through the thread registering at that moment, and that thread's search follows
// every path out of it: it finds the cycle and raises instead of registering. The graph of waiting threads
// therefore never holds a cycle, and of the threads that would have deadlocked exactly one raises.
#pragma once

#include <Python.h>

#include <cstdint>

namespace krux {

struct WaitThread;

/// How the registry sees one kind of lock; locks themselves are opaque pointers to it.
struct WaitLockType {
    /// Whether a thread wanting the lock in `mode` may take it now (`nested`: it holds document uses).
    /// Reads atomics only: called without the GIL by sleeping waiters.
    bool (*mayTake)(const void* lock, unsigned char mode, bool nested) noexcept;
    /// Whether `other` keeps a thread wanting the lock in `mode` from it (GIL and registry mutex held).
    bool (*blockedBy)(const void* lock, unsigned char mode, bool nested, const WaitThread& other) noexcept;
    /// Whether `other` holds the lock (GIL and registry mutex held).
    bool (*heldBy)(const void* lock, const WaitThread& other) noexcept;
    /// New str naming the lock in messages ("document <orders>"), or nullptr with an exception (GIL held).
    PyObject* (*name)(const void* lock) noexcept;
    /// Raises the lock's error with message (a str); returns -1.
    int (*raise)(PyObject* message) noexcept;
};

/// One held use of a lock by a thread (document guards record theirs here).
struct HeldLock {
    const void* lock;    // borrowed: the holder keeps the lock's object alive while it holds it
    unsigned char mode;  // the lock type's mode of the use
};
constexpr int kMaxHeldLocks = 256;

/// A thread as the registry sees it: its held document uses and, while it waits, what it waits for.
struct WaitThread {
    int depth;                         // uses in held (written by this thread, GIL held)
    HeldLock held[kMaxHeldLocks];      // this thread's held uses, innermost last
    uint64_t serial;                   // this thread's number in lock owner fields; 0 until listed
    const void* wanted;                // the lock this thread waits for, or nullptr (GIL and registry mutex)
    const WaitLockType* wantedType;    // its type, while wanted
    unsigned char wantedMode;          // the mode it waits for
    bool wantedNested;                 // whether it held document uses when it started to wait
    WaitThread* next;                  // the registry's list of threads (registry mutex)
    WaitThread* prev;                  // the registry's list of threads (registry mutex)
    const WaitThread* via;             // during a check: the thread whose wait led here
    uint64_t visit;                    // during a check: the check that reached this thread last
    WaitThread* queued;                // during a check: the next thread to look at
};

extern thread_local constinit WaitThread tWaitThread;  // zero-initialised: not listed, holds nothing

/// Puts this thread's record into the registry's list (once per thread).
void listWaitThread(WaitThread& thread) noexcept;

/// This thread's record, listed in the registry so that other threads can see what it holds.
inline WaitThread& thisWaitThread() noexcept {
    WaitThread& thread = tWaitThread;
    if (!thread.serial) listWaitThread(thread);
    return thread;
}

/// Waits (GIL released) until this thread may take lock in mode; called with the GIL held once taking it at
/// once failed. 0: the lock may be taken now, before the GIL is given up again. -1 with the lock type's
/// error raised when the wait would close a cycle of waits.
int waitForLock(const void* lock, const WaitLockType* type, unsigned char mode, bool nested) noexcept;

/// Wakes the registry's sleeping threads after a lock was given back (GIL held); cheap when none sleeps.
void wakeLockWaiters() noexcept;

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

/// The WaitLockType members of an operation lock; its name and error are the owner's.
bool operationLockMayTake(const void* lock, unsigned char mode, bool nested) noexcept;
bool operationLockBlockedBy(const void* lock, unsigned char mode, bool nested, const WaitThread& other) noexcept;
bool operationLockHeldBy(const void* lock, const WaitThread& other) noexcept;

/// New str: format (one %s) filled with the short name of type (its tp_name after the last dot) for
/// the name of a lock; type nullptr gives "?".
PyObject* lockNameOfType(const char* format, PyTypeObject* type) noexcept;

}  // namespace krux
