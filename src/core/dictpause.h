// The part of the dictionary holds (core/dicthold.h) that the GIL guards of core/ref.h need: the dictionaries a
// piece of work names, the scope that holds them, and the pause around Python code (a thread gives back the
// dictionaries it holds before Python code runs on it, and takes them again after).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

// (libxml/dict.h wants the headers that include it first: the name alone serves here)
typedef struct _xmlDict xmlDict;

namespace krux {

/// The hold of one dictionary; lives while a thread state, a holder or a waiter needs it.
struct DictHold {
    xmlDict* dict;                  /// owned: one reference, so that the address names this dictionary meanwhile
    std::atomic<int> owner{0};      /// number of the holding thread (dictThreadNumber), 0 when free; the number
                                    /// negated while that thread runs Python code with the GIL (pauseDictHold)
    std::atomic<int> waiters{0};    /// threads waiting until the dictionary is free
    std::atomic<int> retaker{0};    /// number of the holder that let the waiting threads in with the GIL released
                                    /// and waits to be handed the hold back (its owner then says -retaker, or the
                                    /// number of a thread that took it over: a claim), else 0
    std::atomic<int64_t> openUntil{0};  /// while retaker lets threads in for a while: when it wants the hold back
                                        /// (monotonicNanoseconds); a claim that ends before then sets the hold aside
                                        /// for the next one instead of handing it back. 0: handed back at once
    Py_ssize_t refs = 0;            /// references (GIL held): thread states, holders, waiters
};

/// Most dictionaries one scope holds at once.
inline constexpr int kMostHeldDicts = 4;

/// Holds taken together, null-terminated.
struct HeldDicts {
    DictHold* holds[kMostHeldDicts + 1];  // strong: the scope that took them keeps a reference to each
    bool turnsAtStartTags = false;        // the scope lets waiting threads in at its start tags (a parse:
                                          // dictHoldYield), so it may take them before threads that wait
};

/// Who gives a claim back (core/dicthold.h).
enum class ClaimScope : unsigned char {
    kEdits,  // the document edits this thread holds (arbo/tree/docguard.cpp): once the last of them ends
    kUse,    // one DictUse: when it ends
};

/// A hold that this thread took over, with the GIL held, from a holder that let it in (DictHold::retaker), for
/// the span of its GIL-held work on that dictionary.
struct DictClaim {
    DictHold* hold = nullptr;  // borrowed: the holder that waits to be handed it back keeps a reference
    ClaimScope scope = ClaimScope::kUse;
};

/// Most claims a thread holds at once; past that its work goes as unscoped work.
inline constexpr int kMostClaims = 4;

/// The holds a thread holds now (one scope's, or none), and the thread's number.
struct ThreadHolds {
    DictHold* first = nullptr;       // borrowed: what start tags look at (all's one hold, or a stand-in), or nullptr
    const HeldDicts* all = nullptr;  // borrowed: the holding scope's, which outlives its holding
    int number = 0;                  // what a hold's owner says while this thread holds it (dictThreadNumber), or 0
    bool gilReleased = false;        // krux code runs here with the GIL released (a GilRelease, core/ref.h: the one
                                     // place it lets the GIL go for work; its callbacks' GilAcquire clears it)
    int releases = 0;                // GilRelease scopes open on this thread (counted in gOffGilWork)
    int passedSinceLetIn = 0;        // start tags passed with threads waiting since this holding last let them in
    int64_t letInEnded = 0;          // when this thread last let waiting threads in (monotonicNanoseconds)
    bool cameBack = false;           // threads waited again as soon as that letting in ended: the next one lets
                                     // them in for a while (DictHold::openUntil), not for one piece of work each
    DictClaim claims[kMostClaims]{};  // holds taken over for GIL-held work (core/dicthold.h), claimCount of them
    int claimCount = 0;
    bool unscopedWork = false;       // GIL-held work began, outside any scope, on a dictionary that a holder had
                                     // let threads in to (awaitDictIdle), since this thread last waited
    bool collectorPaused = false;    // the cyclic collector was on and is off while claims are held
};
extern thread_local constinit ThreadHolds tHeldDicts;

/// This thread's holds; read once per call (each mention of a thread_local of a shared module is a call).
inline ThreadHolds& thisThreadHolds() noexcept {
    ThreadHolds* holds = &tHeldDicts;
    asm("" : "+r"(holds));  // keeps the address in a register (see thisWaitThreadRecord)
    return *holds;
}

/// Work that may reach name dictionaries without the GIL, over all threads: the holds taken now and the GIL
/// releases under way (GilRelease). Raised with the GIL held, before the GIL is let go; lowered (release) once that
/// work is done, with or without the GIL. A thread that holds the GIL and reads zero knows that nothing else reads
/// or writes a name dictionary now (core/dicthold.h, noDictHeld).
extern std::atomic<int> gOffGilWork;

/// Before Python code may run on this thread or it lets the GIL go (GIL held): its claims go back to the holders
/// that let it in, set aside for them as they were, not handed back, since this thread's work is not done; its
/// scopes' claims are not taken again.
void pauseDictClaims(ThreadHolds& thread) noexcept;
void giveClaimsBackToWait(ThreadHolds& thread) noexcept;

/// Marks whether krux code on this thread runs with the GIL released now; gives what was marked before.
inline bool markGilReleased(bool released) noexcept {
    ThreadHolds& thread = thisThreadHolds();
    bool before = thread.gilReleased;
    thread.gilReleased = released;
    return before;
}
/// A GilRelease begins (GIL held, before it lets the GIL go); gives what markGilReleased said before.
inline bool enterGilRelease() noexcept {
    gOffGilWork.fetch_add(1);
    ThreadHolds& thread = thisThreadHolds();
    if (__builtin_expect(thread.claimCount != 0, 0)) pauseDictClaims(thread);  // (claims go with the GIL)
    ++thread.releases;
    bool before = thread.gilReleased;
    thread.gilReleased = true;
    return before;
}
/// That GilRelease ends, its work done.
inline void leaveGilRelease(bool before) noexcept {
    ThreadHolds& thread = thisThreadHolds();
    thread.gilReleased = before;
    --thread.releases;
    gOffGilWork.fetch_sub(1);
}

/// What pauseDictHold gave back: the paused scope's holds (that scope outlives the pause), or none.
struct DictPause {
    const HeldDicts* held = nullptr;  // borrowed: the paused scope's holds, or nullptr
    DictHold* first = nullptr;        // borrowed: what the thread showed for them (ThreadHolds::first)
    ThreadHolds* thread = nullptr;    // borrowed: this thread's
};

DictPause pauseDictHoldSlow(ThreadHolds& thread) noexcept;
void resumeDictHoldSlow(const DictPause& paused) noexcept;

// (core/nodecallbacks.h, which needs libxml2's headers)
extern const int* gNodeCallbacksWord;
void keepRegisterCallbackHere() noexcept;

/// Where this thread takes dictionary holds (a DictWriting, a resumption after Python code, which may have installed
/// one): other code's register callback in this thread's slot, which libxml2 calls for every node the holder makes
/// (a parse, a copy), is called through krux's, which gives the holds back for it. Only while libxml2's switch of
/// its node callbacks is on: it is off while no callback has work (and a setter of other code's turns it on for
/// good).
inline void keepRegisterCallbackForHolds() noexcept {
    if (__atomic_load_n(gNodeCallbacksWord, __ATOMIC_RELAXED) != 0) keepRegisterCallbackHere();
}

/// Before this thread waits, GIL released, for a lock or a dictionary (GIL held): gives its claims back, handed
/// to the holders that wait for them, since its GIL-held work stops here as it would for any holder (it looks at
/// what it uses again after the wait); work begun without a scope ends here too.
inline void beforeDictWait() noexcept {
    ThreadHolds& thread = thisThreadHolds();
    thread.unscopedWork = false;
    if (__builtin_expect(thread.claimCount != 0, 0)) giveClaimsBackToWait(thread);
}

/// Before Python code may run on this thread (the GIL taken for a callback): gives back the holds it holds.
/// With the GIL held and nobody waiting (waiters count themselves with the GIL held) one hold is set aside
/// instead: a thread that wants it needs the GIL, which it gets only while Python code runs here, when this
/// thread's dictionary work is whole; it then uses it (an owner below 0 is free to whoever holds the GIL) or takes
/// it. Taking it back is one exchange when nobody did. (A scope holding several shows a stand-in that is always
/// waited for: those are given back.)
inline DictPause pauseDictHold() noexcept {
    ThreadHolds& thread = thisThreadHolds();
    if (__builtin_expect(thread.claimCount != 0, 0)) pauseDictClaims(thread);
    DictHold* first = thread.first;
    if (!first) return {};
    if (thread.gilReleased || first->waiters.load() != 0) return pauseDictHoldSlow(thread);
    first->owner.store(-thread.number);
    DictPause paused{thread.all, first, &thread};
    thread.first = nullptr;
    thread.all = nullptr;
    return paused;
}
/// After that Python code, with the GIL held: takes them again, all or none (waits, GIL released, while
/// another thread has one).
inline void resumeDictHold(const DictPause& paused) noexcept {
    if (!paused.held) return;
    keepRegisterCallbackForHolds();
    ThreadHolds& thread = *paused.thread;
    int setAside = -thread.number;
    if (!paused.first->owner.compare_exchange_strong(setAside, thread.number)) {
        resumeDictHoldSlow(paused);
        return;
    }
    thread.first = paused.first;
    thread.all = paused.held;
}

/// Said by a GIL release whose work reaches no name dictionary; the site says why in a line.
struct NoDictionary {
    explicit constexpr NoDictionary() = default;
};
inline constexpr NoDictionary kNoDictionary{};

/// The name dictionaries whose libxml2 dictionary API (lookups, xmlDictOwns, hash tables made on them) a piece of
/// work may reach; null entries and repeats are dropped.
class DictsReached {
public:
    template <typename... Dicts>
        requires(sizeof...(Dicts) >= 1 && sizeof...(Dicts) <= kMostHeldDicts &&
                 (std::is_convertible_v<Dicts, xmlDict*> && ...))
    DictsReached(Dicts... dicts) noexcept {  // NOLINT(google-explicit-constructor): a dictionary names itself
        (add(dicts), ...);
    }
    xmlDict* operator[](int i) const noexcept { return dicts_[i]; }
    int size() const noexcept { return count_; }

private:
    void add(xmlDict* dict) noexcept {
        if (!dict) return;
        for (int i = 0; i < count_; ++i)
            if (dicts_[i] == dict) return;
        dicts_[count_++] = dict;
    }
    xmlDict* dicts_[kMostHeldDicts];  // borrowed: the caller's objects keep them
    int count_ = 0;
};

/// Said by a parse's holding: it lets threads that wait for its dictionary in at its start tags (dictHoldYield,
/// core/dicthold.h), so a parse that let them in lately takes the dictionary again before them and lets them in
/// there, without the GIL, rather than waiting for them to come in with the GIL and then for the GIL itself.
struct TurnsAtStartTags {
    explicit constexpr TurnsAtStartTags() = default;
};
inline constexpr TurnsAtStartTags kTurnsAtStartTags{};

/// Holds the dictionaries a piece of work may reach, for the scope, so that no other thread reads or writes them
/// meanwhile (core/dicthold.h): taken with the GIL held, all or none (waiting, GIL released, until all are free,
/// holding none meanwhile); given back with the GIL held. The holds this thread had before are given back for
/// the scope and taken again after it. GilRelease holds through one of these; work that keeps the GIL but runs
/// Python code between its libxml2 steps uses one directly.
class [[nodiscard]] DictWriting {
public:
    /// Holds nothing (no dictionary named).
    DictWriting() noexcept { held_.holds[0] = nullptr; }
    /// failed() with MemoryError set when a hold could not be made (then nothing is held).
    explicit DictWriting(const DictsReached& reached) noexcept : DictWriting(reached, false) {}
    /// The same for a parse (see TurnsAtStartTags).
    DictWriting(const DictsReached& reached, TurnsAtStartTags) noexcept : DictWriting(reached, true) {}
    ~DictWriting() {
        if (held_.holds[0]) giveBack();
    }
    DictWriting(const DictWriting&) = delete;
    DictWriting& operator=(const DictWriting&) = delete;
    /// Whether taking them waited (other threads ran meanwhile).
    bool waited() const noexcept { return waited_; }
    bool failed() const noexcept { return failed_; }

private:
    DictWriting(const DictsReached& reached, bool turnsAtStartTags) noexcept;
    void giveBack() noexcept;
    HeldDicts held_;        // strong: one reference each, while held (tHeldDicts points here meanwhile)
    DictPause outer_;       // the holds this thread had before, given back meanwhile (set while held_ is)
    bool waited_ = false;
    bool failed_ = false;
};

}  // namespace krux
