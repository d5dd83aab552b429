// The document guard: operations that read a tree with the GIL released (serialisation, C14N, XPath,
// XSLT, validation) run alongside each other, while edits from other threads wait until they are done.
//
// Three kinds of use (and a fourth, reading alone, below), each a scoped guard taken with the GIL held:
// - DocumentRead: the tree is read with the GIL released. Many may run at once, in any threads.
// - DocumentEdit: the tree is changed with the GIL held. Taken once the caller's code has run (argument
//   conversion, iteration of the caller's objects, class lookups) and for the document the node is in at
//   that moment; no Python code of the caller runs while it is held, so another thread never waits for
//   user code, and what dies with the edit is dropped after the guard is given back.
// - DocumentExclusive: the tree is changed with the GIL released; nobody else reads or edits it, also not
//   with the GIL held: every read that starts from a proxy (properties, navigation, indexing, each step of
//   an iterator: assertValidNode and the few reads that do without it) first waits for another thread's
//   exclusive use to end (awaitSharedRead), so that it sees the tree as it was before or after the change.
//   Such a read needs the check only where it starts, since no other thread can take the document while
//   this one holds the GIL, and again where it runs user code midway (a Python class lookup for a new
//   proxy: makeProxy waits before its caller walks on).
// An edit or exclusive change waits (GIL released) for other threads' readers; one that comes from
// inside an operation of the same thread that reads the document (a callback) raises instead of
// deadlocking. Waiting edits hold back new readers, so a stream of readers cannot starve them.
//
// Several documents and other locks: every wait goes through the wait-for registry (core/waitgraph.h), with
// a parser's lock and feed lock and an XPath evaluator's lock. A thread that finds a guard busy waits for
// it, also from inside another operation (an XPath extension function, an XSLT extension, a resolver),
// unless the wait would close a cycle: the threads that keep it from the document (its holders, and for a
// first read the edits queued for it), followed through what they themselves wait for, lead back to this
// thread. Only that thread raises RuntimeError, naming the document it wanted and what the other side
// waits for; documents are named by URL, else by root tag.
// - An operation that needs several documents at once (moving nodes from one tree into another) takes
//   their edit guards through DocumentEdits, all or nothing: what can be taken without waiting is taken;
//   when one would have to wait, everything this operation took is given back, that one is waited for
//   while the operation holds nothing, and the rest are taken again (again without waiting). The
//   operation then looks at its nodes again, since other threads ran meanwhile. Two such operations
//   taking the same documents in opposite orders therefore never deadlock, and need no cycle check.
// - A nested read (this thread already holds a guard) passes edits that merely queue (pending): they may
//   be waiting for this very thread, and passing them avoids a cycle rather than reporting it. A first read
//   whose place behind a queued edit would close a cycle (it holds a parser's or an evaluator's lock that a
//   reader the edit waits for wants) is let past the edit by the registry, and wakes.
// - A class lookup shows the nodes of the document it is asked about through read-only proxies: its read
//   never waits (a wait would let another thread free the node), passing queued edits; while another thread
//   holds the document it is a look, recorded for this thread only, so that the lookup's own edits raise.
//   So that a walk whose lookups follow one another cannot keep a queued edit out for the whole walk, the
//   edit goes first where the walk holds no node but the one whose proxy was just made (awaitQueuedChanges):
//   between two elements' lookups, never inside one, and never while this thread holds a use itself.
// - Turns (core/waitgraph.h): a release wakes the longest waiting use that may start, and a first read waits
//   only behind the changes queued before it, so that threads which take the document alone again and again
//   cannot keep a reader out. Until that waiter has waited about a millisecond, the thread that released (or
//   another) may take the document again first, with no switch between threads; after that the release, or
//   the next take, hands the document to it, and a thread that takes it again in a loop queues behind it.
//   Looks, nested reads of a document this thread holds and reads with the GIL held do not queue.
// - Reading alone (DocumentReadAlone: a whole-document DTD validation, for which libxml2 swaps the
//   document's subsets with the GIL released) keeps other threads' uses out, but not this thread's own reads
//   paused in a callback: they go on after it, with the subsets back in place.
// - Pauses (GuardsPaused): while Python code runs on a thread inside an operation that holds documents (an
//   XPath extension function, a class lookup, a finalizer the collector runs, an XPath variable's conversion, an
//   element class's _init(); and through core/readspause.h, for the units below this one, an error log's handler
//   and other code's register callback as a copy reports its nodes), that thread's reads of them, and
//   its exclusive uses where the operation says its trees are at rest, are paused, counted in the document's
//   `paused`: other threads' reads start and end meanwhile, and their changes (edits, exclusive uses, lends,
//   reads alone) raise at once, naming what runs, also those that waited already (the pause wakes them). Nothing
//   another thread does waits for that Python code, which may itself wait for other threads (a pool, a queue)
//   where the registry cannot see it. For this thread the uses stay held: its own edits raise as before.
//   Exclusive uses and reads alone stay held through such a pause of reads: an error log's handler (Python code)
//   is not run under them, its entries wait until this thread gives back the last such use (core/readspause.h,
//   deliverHeldEntries, called from leave()), in the order they came.
// Single documents behave as before: nested reads of the document this thread reads pass, and a callback
// that edits the document its own thread is reading raises (the one-thread cycle).
// An event-collecting parse (XMLPullParser or HTMLPullParser with events, iterparse) changes its partial
// tree with the GIL held, one chunk at a time, while Python code can reach that tree through the events:
// each chunk holds the document's edit guard, so that another thread's serialisation of the tree waits for
// the chunk's end.
// Two operations still run Python code while they change a tree, because libxml2 works on the tree itself
// while it runs: a transform, validation or XPath evaluation of a subelement (the element is lent to a wrapper
// document, see arbo/base/lends.h) and an XSLT extension element writing into an output_parent element. They
// hold the document exclusively although the GIL stays held: other threads neither read nor edit it until the
// operation ends (their own callbacks may release the GIL; the output_parent's use is held through this thread's
// pauses too, DocumentGuard::holdThroughPauses, since execute() itself writes into it), and for this thread the use counts as reading,
// so that its callbacks may look at the tree but their edits raise instead of freeing nodes that libxml2
// holds. A callback's lend of the document its own thread uses (DocumentLend, DocumentQuickLend) or read
// alone raises too, saying that the document is lent to the running operation. A callback that waits for a lock such a waiting thread holds
// closes a cycle and raises.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <utility>

#include "core/growable.h"
#include "core/waitgraph.h"
#include "krux/arbo.h"

namespace krux {

enum class GuardKind : unsigned char { kRead, kEdit, kExclusive, kReadAlone };

/// An edit that may need nothing of its document's name dictionary: only strings the dictionary already has, and no
/// free that asks it (core/dicthold.h, dictNameCached). Where another thread holds that dictionary when the edit
/// guard is taken (a parse adds names to it), the guard asks `ready` (GIL held, every wait of the guard over, doc
/// the document it holds now) and, where it answers true, takes no claim of the dictionary and does not wait for
/// it: `goes` then says that the edit must run without a look at the dictionary, with what ready found. Else the
/// edit waits and claims the dictionary as every edit does. Nothing is asked on the common path.
struct DictlessEdit {
    // Whether every string the edit needs of dict is at hand and it frees none, where its node is in doc (else
    // false: its node moved while the guard waited, and another guard is taken). No wait, no Python code, no call
    // that reads dict.
    bool (*ready)(DictlessEdit* edit, const KruxDocument* doc, const xmlDict* dict) noexcept;
    bool goes = false;  // set by the guard: the edit goes without the dictionary (else it holds it, or nobody does)
};

/// One held use of a document; owns a reference to the document while held.
class [[nodiscard]] DocumentGuard {
public:
    /// lends: the use lends the tree's nodes to libxml2 (or lets it mark them) rather than change them;
    /// refused inside this thread's own use of the document, it says so.
    explicit DocumentGuard(GuardKind kind, bool lends = false) noexcept : kind_(kind), lends_(lends) {}
    DocumentGuard(const DocumentGuard&) = delete;
    DocumentGuard& operator=(const DocumentGuard&) = delete;
    ~DocumentGuard() { leave(); }

    /// Takes the guard on doc (GIL held; may wait with the GIL released); -1 with an exception set.
    /// A guard holds one document: enter once per guard object.
    int enter(KruxDocument* doc) noexcept;
    /// Takes the guard on the document element is in once any wait is over (it may move while this thread
    /// waits); nothing for an unbound element. -1 with an exception set.
    int enterFor(KruxElement* element) noexcept;
    /// The same for an edit that may go in without its document's dictionary (see DictlessEdit).
    int enterFor(KruxElement* element, DictlessEdit* dictless) noexcept;
    /// As enter(), but never waits: for a use that starts from a node pointer its caller holds, which a wait
    /// could let another thread free. A read passes edits queued for the document; while another thread
    /// holds it (a change with the GIL released, or a lend), the read is a look instead: this thread's own
    /// edits of the document raise while it is held, and nobody else counts it. Other kinds: 1 (nothing
    /// taken, no exception) when the use cannot start at once. -1 with an exception.
    int enterAtOnce(KruxDocument* doc) noexcept;
    /// Gives the guard back early (GIL held); a no-op when not held.
    void leave() noexcept;
    /// Keeps the held use out of this thread's pauses (GuardsPaused) from now on, but those of code that cannot
    /// change its tree (PauseChanges::kYesNotWriting): other threads neither read nor change the document while
    /// this thread's other Python code runs. For an exclusive use under which this thread's own code changes the
    /// tree with the GIL held (an XSLT extension element writing into an output_parent element), where a paused
    /// use would let another thread's GIL-free read race with it.
    void holdThroughPauses() noexcept;
    /// Has this thread's pauses that allow it (GuardsPaused with PauseChanges::kAtRest) give the held exclusive use
    /// back with the reads: for a use whose tree is at rest whenever this thread's lends are put back (an XPath
    /// evaluation's lend, which libxml2 only reads). A pause that finds an element still out on lend keeps it.
    void restsInPauses() noexcept;
    bool held() const noexcept { return doc_ != nullptr; }

private:
    int enter(KruxDocument* doc, DictlessEdit* dictless) noexcept;
    HeldLock* heldUse() const noexcept;  // this thread's record of the use held here (not paused), or nullptr
    KruxDocument* doc_ = nullptr;  // strong while held
    GuardKind kind_;
    bool lends_;                   // lends the nodes rather than change them (the refusal's words)
    bool looked_ = false;          // held as a look (enterAtOnce), not counted
};

/// Reading the tree with the GIL released.
class [[nodiscard]] DocumentRead : public DocumentGuard {
public:
    DocumentRead() noexcept : DocumentGuard(GuardKind::kRead) {}
};

/// Changing the tree with the GIL held, from the start of the operation to its end.
class [[nodiscard]] DocumentEdit : public DocumentGuard {
public:
    DocumentEdit() noexcept : DocumentGuard(GuardKind::kEdit) {}
};

/// Changing the tree with the GIL released, or with it held while this thread's callbacks run (which may
/// then only read it).
class [[nodiscard]] DocumentExclusive : public DocumentGuard {
public:
    DocumentExclusive() noexcept : DocumentGuard(GuardKind::kExclusive) {}
};

/// Lending the tree's nodes to libxml2 with the GIL held (a subelement moved into a document of its own, a
/// source tree libxslt marks) while this thread's callbacks run, which may then only read it: held exclusively.
class [[nodiscard]] DocumentLend : public DocumentGuard {
public:
    DocumentLend() noexcept : DocumentGuard(GuardKind::kExclusive, true) {}
};

/// Lending the tree's nodes to a wrapper document while no Python code runs (a canonical writer's wrapper):
/// for other threads an edit.
class [[nodiscard]] DocumentQuickLend : public DocumentGuard {
public:
    DocumentQuickLend() noexcept : DocumentGuard(GuardKind::kEdit, true) {}
};

/// Reading the tree with the GIL released while libxml2 swaps parts of it that other threads' readers use
/// (a whole-document DTD validation swaps the document's subsets and puts them back): no other thread reads
/// or edits it meanwhile, but this thread's own reads, paused in a callback, may be held around it.
class [[nodiscard]] DocumentReadAlone : public DocumentGuard {
public:
    DocumentReadAlone() noexcept : DocumentGuard(GuardKind::kReadAlone) {}
};

/// The slow path of awaitSharedRead: 0 when the read may go on at once, 1 after a wait, -1 with an exception.
int awaitExclusiveEnd(KruxDocument* doc) noexcept;

/// Before a read of doc's tree with the GIL held that starts from a proxy: while another thread holds doc
/// exclusively, waits (GIL released, through the wait-for registry) until it is done. 0 when the read may go
/// on at once, 1 after a wait (other threads ran: look at the nodes again), -1 with RuntimeError when the
/// wait would close a cycle. This thread's own exclusive use does not count: its callbacks may look.
inline int awaitSharedRead(KruxDocument* doc) noexcept {
    if (__builtin_expect(__atomic_load_n(&doc->guard.exclusive, __ATOMIC_RELAXED) == 0, 1)) return 0;
    return awaitExclusiveEnd(doc);
}

/// The slow path of othersUseGilFree: counts out this thread's own uses.
bool othersUseGilFreeSlow(const KruxDocument* doc) noexcept;

/// Whether another thread may be in doc's tree with the GIL released right now (a read, or an exclusive
/// change), so that a read with the GIL held must not write into its nodes (GIL held).
inline bool othersUseGilFree(const KruxDocument* doc) noexcept {
    if (__builtin_expect(__atomic_load_n(&doc->guard.readers, __ATOMIC_RELAXED) == 0 &&
                             __atomic_load_n(&doc->guard.exclusive, __ATOMIC_RELAXED) == 0, 1))
        return false;
    return othersUseGilFreeSlow(doc);
}

/// The slow path of awaitQueuedChanges: 0 when the walk may go on at once, 1 after a wait, -1 with an exception.
int awaitQueuedChangesSlow(KruxDocument* doc) noexcept;

/// Where a walk goes on from a node whose proxy user code has just made (a class lookup, __new__, _init()):
/// changes that other threads queued for doc go first, so that a walk whose lookups release the GIL one
/// after another (each reading the document meanwhile) lets a waiting edit in between two of them rather
/// than after the whole walk. Nothing while this thread holds a use of a document (its reads pass queued
/// changes, which may wait for it). 0 at once, 1 after a wait (other threads ran), -1 with an exception.
inline int awaitQueuedChanges(KruxDocument* doc) noexcept {
    if (__builtin_expect(__atomic_load_n(&doc->guard.pending, __ATOMIC_RELAXED) == 0, 1)) return 0;
    return awaitQueuedChangesSlow(doc);
}

/// Frees node, detached from its tree (its subtree with it), once this thread gives back its last use of the
/// document node names, or at once where it holds none: what an edit cuts out goes after the edit's guard is
/// given back, so that a node callback of other code that libxml2 calls for each node freed runs with no guard
/// of that document held and sees it whole. Nothing may reach node meanwhile (no proxy, no record, no list).
/// Called inside a DictUse of node's dictionary, as any free (a free made later takes one of its own).
void freeCutTree(xmlNode* node) noexcept;
/// At the import: every free of core/dicthold.h of a detached node, list or attribute made while this thread holds a
/// use of its document waits as freeCutTree's does, where other code's node callback sees frees.
void installFreeAfterUses() noexcept;

/// Which held uses a pause gives back.
enum class PauseChanges : unsigned char {
    kNo,   // reads only: the operation changes no tree it holds, or not at a point where another thread may read
    kYes,  // exclusive uses and lends too: the caller has put every tree it holds so back at rest (no node lent
           // or marked), and checks resume()
    kYesNotWriting,  // as kYes, and the uses held through pauses (DocumentGuard::holdThroughPauses) too: the code
                     // that runs cannot change their trees (a transform's extension function or resolver, not its
                     // extension element)
    kAtRest,  // reads, and the exclusive uses and lends held at rest (DocumentGuard::restsInPauses) once the caller
              // has put this thread's lends back (LendsPaused), by a pause made outside any other (Python code
              // inside a pause may have a paused operation go on: XSLTExtension.process_children(), whose pause
              // must be the innermost); the caller checks resume()
};

/// The slow paths of GuardsPaused: the pause's number (its level, from 1), or 0 when it paused nothing.
int pauseGuards(const char* operation, PauseChanges changes) noexcept;
/// -1 with an exception when an exclusive use could not be taken back (it stays paused, not held).
int resumeGuards(int level) noexcept;

/// While Python code runs on this thread inside an operation that holds documents (an XPath extension function,
/// a Python class lookup, a finalizer the collector runs), the operation's uses are paused, so that nothing
/// another thread does waits for that code: other threads' reads start and end meanwhile, and their edits,
/// exclusive uses, lends and reads alone of a paused document raise RuntimeError at once, naming `operation`
/// ("cannot change document <r> while an XPath extension function runs in another thread"), also those that
/// waited already when the pause began. For this thread the uses stay as they were: its code's own edits of the
/// document raise as before. Edits this thread holds are never paused (a tree may be midway through a change),
/// nor reads alone. Resuming a read is immediate (no change went in meanwhile); resuming an exclusive use waits,
/// GIL released, for the readers that started meanwhile. Pauses nest; take one with the GIL held, around the
/// Python code only.
class [[nodiscard]] GuardsPaused {
public:
    /// operation: static text naming what runs.
    explicit GuardsPaused(const char* operation, PauseChanges changes = PauseChanges::kNo) noexcept
        : level_(thisWaitThreadRecord().depth == 0 ? 0 : pauseGuards(operation, changes)) {}
    ~GuardsPaused() { (void)resume(); }
    GuardsPaused(const GuardsPaused&) = delete;
    GuardsPaused& operator=(const GuardsPaused&) = delete;
    /// Takes the paused uses back (GIL held; a no-op after the first call). 0, or -1 with an exception when an
    /// exclusive use could not be taken back, the wait for the readers closing a cycle of waits (or a signal
    /// handler raising): that use then stays paused, not held, and the operation must leave its tree alone and
    /// fail. Reads are always taken back.
    int resume() noexcept { return level_ ? resumeGuards(std::exchange(level_, 0)) : 0; }

private:
    int level_;  // the pause's number on this thread, or 0 when it paused nothing (or has resumed)
};

/// Puts the pause around the finalizers the cyclic collector runs (gc.callbacks), and the reads' pause into
/// core's hooks (ReadsPaused, for the units below this one): once, at import; -1 with an exception.
int installCollectorPause() noexcept;

/// Whether a use of doc is paused now, by any thread, while Python code runs (GuardsPaused): changes, exclusive
/// uses, lends and reads alone of it are refused meanwhile, reads go on (GIL held). An operation that would
/// change or lend the tree (a transform, whose libxslt marks it) works on a copy read from it instead.
inline bool usePaused(const KruxDocument* doc) noexcept {
    return __atomic_load_n(&doc->guard.paused, __ATOMIC_RELAXED) != 0;
}

/// The document of an element proxy for a guard: its `document` field, or nullptr when unbound.
inline KruxDocument* guardedDocument(KruxElement* element) noexcept {
    return element && element->node ? element->document : nullptr;
}

/// Edits of any number of documents (an operation that moves nodes in from several), held to the end.
class [[nodiscard]] DocumentEdits {
public:
    DocumentEdits() noexcept = default;
    DocumentEdits(const DocumentEdits&) = delete;
    DocumentEdits& operator=(const DocumentEdits&) = delete;
    ~DocumentEdits();
    /// Takes the edit guard of doc unless already held here (GIL held). 0 when taken at once, 1 when it was
    /// taken after giving back the others and waiting (other threads ran: look at the nodes again), -1 with
    /// an exception (this operation then holds nothing).
    int add(KruxDocument* doc) noexcept;
    /// Takes the edit guards of the documents the elements are in once every wait is over; -1 with an exception.
    int cover(KruxElement* const* elements, Py_ssize_t count) noexcept {
        return coverEach(count, [elements](Py_ssize_t i) { return elements[i]; });
    }
    int cover(std::initializer_list<KruxElement*> elements) noexcept {
        return cover(elements.begin(), static_cast<Py_ssize_t>(elements.size()));
    }
    /// cover() over at(0) .. at(count - 1), each an element or nullptr (skipped).
    template <typename ElementAt>
    int coverEach(Py_ssize_t count, ElementAt at) noexcept {
        for (;;) {
            bool waited = false;
            for (Py_ssize_t i = 0; i < count && !waited; ++i) {
                int rc = add(guardedDocument(at(i)));
                if (rc < 0) return -1;
                waited = rc > 0;
            }
            // after a wait an element may be in another document: look at all of them again
            if (!waited) return 0;
        }
    }

private:
    RefArray<KruxDocument, 4> docs_;  // the documents whose edit guards this operation holds
};

}  // namespace krux
