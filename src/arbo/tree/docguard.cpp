// The document guard: readers with the GIL released, edits that wait for them, the per-thread record that
// tells a callback's edit of the document being read (refused) from another thread's (waits), and the
// document as the wait-for registry sees it.
#include "arbo/tree/docguard.h"

#include <utility>

#include "arbo/base/lends.h"
#include "arbo/tree/idrecords.h"
#include "core/args.h"
#include "core/dicthold.h"
#include "core/nomemory.h"
#include "core/readspause.h"
#include "core/ref.h"
#include "core/waitgraph.h"
#include "core/walkstep.h"

namespace krux {

namespace msg {
constexpr char kChangeWhileReading[] = "cannot change a document while this thread is reading it";
/// a use that needs the document alone (a lend, a read alone) from a callback of this thread's own operation
constexpr char kLentToRunningOperation[] =
    "the document is lent to the operation this thread is running, and this needs it alone: call it once that "
    "operation has returned, or on a copy (copy.deepcopy)";
constexpr char kNestedTooDeeply[] = "document operations nested too deeply";
/// an edit or exclusive change of a document whose use another thread paused: %U the document, %s what runs there
constexpr char kChangeWhilePaused[] = "cannot change %U while %s runs in another thread";
/// a lend or a read alone of such a document
constexpr char kAloneWhilePaused[] = "cannot use %U alone while %s runs in another thread";
/// what runs, when the pausing thread is gone (the child of a fork)
constexpr char kPausedElsewhere[] = "an operation";
/// the pause around the collector's finalizers
constexpr char kCollectorRuns[] = "a finalizer run by the garbage collector";
constexpr char kNameByUrl[] = "document '%s'";
constexpr char kNameByRoot[] = "document <%s>";
constexpr char kNameByPrefixedRoot[] = "document <%s:%s>";
constexpr char kNameEmpty[] = "a document without root element";
}  // namespace msg

namespace {

// ---- this thread's held uses: the registry's record, innermost last -----------------------------------

constexpr unsigned char modeOf(GuardKind kind) noexcept { return static_cast<unsigned char>(kind); }

// The mode of a look (DocumentGuard::enterAtOnce that could not start): this thread's own edits of the
// document raise while it is held, but no other thread's use counts it or waits for it.
constexpr unsigned char kLookMode = modeOf(GuardKind::kReadAlone) + 1;

// The mode a paused exclusive use waits in to be taken back (GuardsPaused::resume): the readers that started
// meanwhile end first. Never held.
constexpr unsigned char kResumeMode = kLookMode + 1;

// Takes the innermost use of doc in mode off this thread's record; gives its pause (HeldLock::pause).
unsigned char forget(KruxDocument* doc, unsigned char mode) noexcept {
    WaitThread& t = thisWaitThreadRecord();
    for (int i = t.depth - 1; i >= 0; --i) {
        if (t.held[i].lock != doc || t.held[i].mode != mode) continue;
        unsigned char pause = t.held[i].pause;
        for (int j = i + 1; j < t.depth; ++j) t.held[j - 1] = t.held[j];
        --t.depth;
        return pause;
    }
    return 0;
}

// The reads of doc that thread holds and counts (its part of doc's readers).
int readsHeld(const KruxDocument* doc, const WaitThread& thread) noexcept {
    int reads = 0;
    for (int i = 0; i < thread.depth; ++i)
        if (thread.held[i].lock == doc && thread.held[i].mode == modeOf(GuardKind::kRead)) ++reads;
    return reads;
}

// The uses of doc that thread holds paused (its part of doc's paused uses).
int pausesHeld(const KruxDocument* doc, const WaitThread& thread) noexcept {
    int paused = 0;
    for (int i = 0; i < thread.depth; ++i)
        if (thread.held[i].lock == doc && thread.held[i].pause != 0) ++paused;
    return paused;
}

// The counters change with the GIL held; waiting threads read them without it.
int load(const int* field) noexcept { return __atomic_load_n(field, __ATOMIC_SEQ_CST); }
void add(int* field, int delta) noexcept { __atomic_add_fetch(field, delta, __ATOMIC_SEQ_CST); }

}  // namespace

bool othersUseGilFreeSlow(const KruxDocument* doc) noexcept {
    const WaitThread& t = thisWaitThreadRecord();
    bool ownAlone = false;  // the exclusive use is this thread's
    for (int i = 0; i < t.depth; ++i)
        if (t.held[i].lock == doc &&
            (t.held[i].mode == modeOf(GuardKind::kExclusive) || t.held[i].mode == modeOf(GuardKind::kReadAlone)))
            ownAlone = true;
    // this thread's own reads are paused while it runs
    return load(&doc->guard.readers) > readsHeld(doc, t) || (load(&doc->guard.exclusive) != 0 && !ownAlone);
}

namespace {

// May a use of this kind start now? `nested`: this thread already holds some guard; `ownReads`: the reads
// of this document among the readers that are this thread's own (paused while it runs).
// Another thread's paused use keeps out every change (they raise instead of waiting: guardEnter); `ownPaused`:
// the paused uses among them that are this thread's own (a read alone goes on around them, as around its reads).
bool mayStart(const KruxDocumentGuardState* g, GuardKind kind, bool nested, int ownReads = 0,
              int ownPaused = 0) noexcept {
    switch (kind) {
    case GuardKind::kRead:
        // a nested read must not queue behind waiting edits: they may be waiting for this very thread
        return load(&g->exclusive) == 0 && load(&g->editors) == 0 && (nested || load(&g->pending) == 0);
    case GuardKind::kEdit:
        return load(&g->readers) == 0 && load(&g->exclusive) == 0 && load(&g->paused) == 0;
    case GuardKind::kExclusive:
        return load(&g->readers) == 0 && load(&g->exclusive) == 0 && load(&g->editors) == 0 &&
               load(&g->paused) == 0;
    case GuardKind::kReadAlone:
        return load(&g->readers) == ownReads && load(&g->exclusive) == 0 && load(&g->editors) == 0 &&
               load(&g->paused) == ownPaused;
    }
    return false;
}

// Whether a paused exclusive use may be taken back now: the other threads' readers have ended (its own paused
// reads stay counted). Nobody else changes the document while that use is paused, and nobody edits it.
bool mayResume(const KruxDocumentGuardState* g, int ownReads) noexcept {
    return load(&g->readers) == ownReads && load(&g->exclusive) == 0 && load(&g->editors) == 0;
}

// ---- the document as the wait-for registry sees it -----------------------------------------------------

const KruxDocument* asDocument(const void* lock) noexcept { return static_cast<const KruxDocument*>(lock); }

// The holders only: which queued changes a waiting first read waits behind is the registry's to say (those
// registered before it, documentQueuesBehind), where `pending` counts them all.
// A change that waits while another thread's use is paused ends its wait to raise (guardEnter).
bool documentMayTake(const void* lock, const WaitThread& waiter) noexcept {
    const KruxDocumentGuardState* g = &asDocument(lock)->guard;
    if (waiter.wantedMode == kResumeMode) return mayResume(g, readsHeld(asDocument(lock), waiter));
    auto kind = static_cast<GuardKind>(waiter.wantedMode);
    int ownPaused = kind == GuardKind::kReadAlone ? pausesHeld(asDocument(lock), waiter) : 0;
    if (kind != GuardKind::kRead && load(&g->paused) > ownPaused) return true;
    int ownReads = kind == GuardKind::kReadAlone ? readsHeld(asDocument(lock), waiter) : 0;
    return mayStart(g, kind, true, ownReads, ownPaused);
}

// Whether a held use keeps a use in mode `wanted` from starting: the counters of mayStart and mayResume, per use.
// A paused exclusive use is counted nowhere; a paused read counts as a read.
bool conflicts(const HeldLock& held, unsigned char wanted) noexcept {
    if (held.mode == kLookMode || (held.pause != 0 && held.mode == modeOf(GuardKind::kExclusive))) return false;
    if (wanted == kResumeMode) return true;
    switch (static_cast<GuardKind>(wanted)) {
    case GuardKind::kRead: return held.mode != modeOf(GuardKind::kRead);
    case GuardKind::kEdit: return held.mode != modeOf(GuardKind::kEdit);
    case GuardKind::kExclusive:
    case GuardKind::kReadAlone: return true;
    }
    return true;
}

bool documentHeldBy(const void* lock, const WaitThread& other) noexcept {
    for (int i = 0; i < other.depth; ++i)
        if (other.held[i].lock == lock && other.held[i].mode != kLookMode) return true;
    return false;
}

// A first read waits behind the changes queued for the document before it registered (all of them, `pending`,
// before it registers): a read that arrives while changes wait goes after them, and changes that arrive later
// go after it.
bool documentQueuesBehind(const void* lock, const WaitThread& waiter, const WaitThread& other) noexcept {
    return static_cast<GuardKind>(waiter.wantedMode) == GuardKind::kRead && !waiter.wantedNested &&
           other.wanted == lock && static_cast<GuardKind>(other.wantedMode) != GuardKind::kRead &&
           (!waiter.wanted || other.since < waiter.since);
}

// The holders that mayStart counts, and the changes a first read queues behind.
WaitEdge documentBlockedBy(const void* lock, const WaitThread& waiter, const WaitThread& other) noexcept {
    for (int i = 0; i < other.depth; ++i)
        if (other.held[i].lock == lock && conflicts(other.held[i], waiter.wantedMode)) return WaitEdge::kHolds;
    return documentQueuesBehind(lock, waiter, other) ? WaitEdge::kQueued : WaitEdge::kNone;
}

// Reads share a document, and so do edits (they change it with the GIL held); the other uses keep it alone.
bool documentCompatible(unsigned char a, unsigned char b) noexcept {
    return a == b && (a == modeOf(GuardKind::kRead) || a == modeOf(GuardKind::kEdit));
}

// "document 'URL'", else "document <root tag>"; never a placeholder the reader cannot place.
PyObject* documentName(const void* lock) noexcept {
    xmlDoc* tree = asDocument(lock)->xmlDocument;
    if (tree && tree->URL) return PyUnicode_FromFormat(msg::kNameByUrl, reinterpret_cast<const char*>(tree->URL));
    xmlNode* root = tree ? xmlDocGetRootElement(tree) : nullptr;
    if (!root || !root->name) return PyUnicode_FromString(msg::kNameEmpty);
    const char* tag = reinterpret_cast<const char*>(root->name);
    if (root->ns && root->ns->prefix)
        return PyUnicode_FromFormat(msg::kNameByPrefixedRoot, reinterpret_cast<const char*>(root->ns->prefix), tag);
    return PyUnicode_FromFormat(msg::kNameByRoot, tag);
}

int documentRaise(PyObject* message) noexcept {
    PyErr_SetObject(PyExc_RuntimeError, message);
    return -1;
}

constexpr WaitLockType kDocumentLock = {documentMayTake, documentBlockedBy, documentQueuesBehind, documentHeldBy,
                                        documentCompatible, documentName, documentRaise};

// Blocks with the GIL released until the use may start, unless that wait would close a cycle of waits;
// returns with the GIL held: 0 with the use allowed (what: taken by the caller, or only its turn), -1 with
// the deadlock error (or KeyboardInterrupt).
int waitUntilAllowed(KruxDocument* doc, GuardKind kind, bool nested, WaitFor what = WaitFor::kUse) noexcept {
    return waitForLock(doc, &kDocumentLock, modeOf(kind), nested, what);
}

// Whether a use of this kind that could start now waits instead: doc is handed to a waiter whose use
// conflicts with it, or is now, to one that has waited long (it queues behind that waiter rather than take the
// document while the waiter waits for the GIL).
bool handedAway(KruxDocument* doc, GuardKind kind) noexcept {
    return wakesUnderway() && lockHandedAway(doc, &kDocumentLock, modeOf(kind));
}

int* counterOf(KruxDocumentGuardState* g, GuardKind kind) noexcept {
    switch (kind) {
    case GuardKind::kRead: return &g->readers;
    case GuardKind::kEdit: return &g->editors;
    case GuardKind::kExclusive:
    case GuardKind::kReadAlone: return &g->exclusive;
    }
    return nullptr;
}

// How guardEnter takes a use that cannot start at once.
enum class Entry : unsigned char {
    kWait,    // waits through the registry (which raises instead when the wait would close a cycle)
    kAtOnce,  // takes nothing and gives 1
    kLook,    // a read: passes queued edits, else is recorded as a look (DocumentGuard::enterAtOnce)
};

xmlDict* dictionaryOf(const KruxDocument* doc) noexcept { return doc->xmlDocument ? doc->xmlDocument->dict : nullptr; }

// A change of a tree looks names up in its document's dictionary, adds names and frees nodes (which asks the
// dictionary what it owns), all with the GIL held: it starts once no other thread holds that dictionary (a
// parse, see core/dicthold.h). Also for the documents this thread already changes: a wait here (or the guard's)
// released the GIL, and another thread's parse may have taken one of theirs meanwhile. Holders wait for nothing
// else, so this wait closes no cycle. An edit holds no Python code, so its dictionaries are claimed where a parse
// let this thread in, until the last edit ends (the parse then goes on at once); an exclusive use may run Python
// code (a lend's callbacks), so it only waits, and the parse takes its hold back with the GIL. An edit that needs
// nothing of the dictionary of the document it enters (dictless: strings the dictionary has, no free that asks it)
// neither waits for nor claims that dictionary while another thread holds it; what decides is the last look, made
// with every wait over and the GIL kept from there to the edit.
void awaitChangedDictionaries(const WaitThread& t, GuardKind kind, const KruxDocument* entered,
                              DictlessEdit* dictless) noexcept {
    for (bool waited = true; waited;) {
        waited = false;
        if (dictless) dictless->goes = false;
        for (int i = 0; i < t.depth; ++i) {
            unsigned char mode = t.held[i].mode;
            if (mode != modeOf(GuardKind::kEdit) && mode != modeOf(GuardKind::kExclusive)) continue;
            const auto* doc = static_cast<const KruxDocument*>(t.held[i].lock);
            const xmlDict* dict = dictionaryOf(doc);
            if (kind != GuardKind::kEdit) {
                waited |= awaitDictIdle(dict);
            } else if (dictless && doc == entered && dictBusy(dict) && dictless->ready(dictless, doc, dict)) {
                dictless->goes = true;
            } else {
                waited |= claimDictForEdits(dict);
            }
        }
    }
}

// Whether this thread holds no edit of any document now.
bool editsNone(const WaitThread& t) noexcept {
    for (int i = 0; i < t.depth; ++i)
        if (t.held[i].mode == modeOf(GuardKind::kEdit)) return false;
    return true;
}

void guardLeave(KruxDocument* doc, GuardKind kind, bool looked = false) noexcept;

// Raises the refusal of a change of doc while another thread's use of it is paused; -1.
int raisePaused(KruxDocument* doc, GuardKind kind, bool lends) noexcept {
    const char* what = pausedUseOf(doc, &thisWaitThreadRecord());
    Ref<> name = steal(documentName(doc));
    if (!name) return -1;
    bool change = !lends && kind != GuardKind::kReadAlone;
    PyErr_Format(PyExc_RuntimeError, change ? msg::kChangeWhilePaused : msg::kAloneWhilePaused, name.get(),
                 what ? what : msg::kPausedElsewhere);
    return -1;
}

// Counts one use of doc by this thread, or records a look. 0 when counted, 2 when recorded as a look, 1
// when neither (Entry::kAtOnce: no exception), -1 on error.
int guardEnter(KruxDocument* doc, GuardKind kind, Entry entry = Entry::kWait, bool lends = false,
               DictlessEdit* dictless = nullptr) noexcept {
    WaitThread& t = thisWaitThread();
    if (t.depth >= kMaxHeldLocks) {
        PyErr_SetString(PyExc_RuntimeError, msg::kNestedTooDeeply);
        return -1;
    }
    KruxDocumentGuardState* g = &doc->guard;
    bool reading = false;   // this thread reads doc (kRead, kExclusive or kReadAlone)
    bool editing = false;   // this thread edits doc
    bool changing = false;  // this thread changes doc with the GIL released or lends its nodes (kExclusive)
    bool alone = false;     // this thread reads doc alone (kReadAlone)
    bool looking = false;   // this thread looks at doc (a look: its nodes are shown to Python code)
    int ownReads = 0;       // this thread's reads of doc (kRead), among its readers
    int ownPaused = 0;      // this thread's paused uses of doc, among its paused uses
    for (int i = 0; i < t.depth; ++i) {
        if (t.held[i].lock != doc) continue;
        if (t.held[i].pause != 0) ++ownPaused;
        switch (t.held[i].mode) {
        case modeOf(GuardKind::kEdit): editing = true; break;
        case modeOf(GuardKind::kExclusive): reading = changing = true; break;
        case modeOf(GuardKind::kReadAlone): reading = alone = true; break;
        case kLookMode: looking = true; break;
        default: reading = true; ++ownReads; break;
        }
    }
    // a signal handler that runs inside this thread's wait passes the change that wait may have queued
    bool nested = t.depth > 0 || t.handlers > 0;
    int* counter = counterOf(g, kind);
    if (kind == GuardKind::kRead) {
        // inside this thread's own use of the document the outer operation is at a safe point; a look never
        // waits, not even behind a waiter the document is handed to
        bool free = mayStart(g, kind, nested || entry == Entry::kLook) &&
                    (entry == Entry::kLook || !handedAway(doc, kind));
        if (!reading && !editing && !free) {
            if (entry == Entry::kAtOnce) return 1;
            if (entry == Entry::kLook) {
                // another thread changes the document: this thread's own edits still raise
                t.held[t.depth++] = {doc, kLookMode};
                return 2;
            }
            if (waitUntilAllowed(doc, kind, nested) < 0) return -1;
        }
        add(counter, 1);
    } else if (kind == GuardKind::kReadAlone ? editing || changing
                                             : reading || looking || (editing && kind == GuardKind::kExclusive)) {
        // a callback of this thread's own operation: waiting would wait for ourselves. Reading alone keeps
        // out other threads only: this thread's own reads are paused around it, but not its changes.
        bool change = !lends && kind != GuardKind::kReadAlone;
        PyErr_SetString(PyExc_RuntimeError, change ? msg::kChangeWhileReading : msg::kLentToRunningOperation);
        return -1;
    } else if ((kind == GuardKind::kEdit && editing) || (kind == GuardKind::kReadAlone && alone) ||
               (mayStart(g, kind, nested, ownReads, ownPaused) && !handedAway(doc, kind))) {
        add(counter, 1);
    } else {
        if (entry != Entry::kWait) return 1;
        add(&g->pending, 1);  // holds back new readers while this change waits
        // another thread's use is paused while its Python code runs, which this change must not wait for (the
        // registry ends the wait at once, also one begun before the pause)
        if (waitUntilAllowed(doc, kind, nested) < 0 ||
            (load(&g->paused) > ownPaused && raisePaused(doc, kind, lends) < 0)) {
            add(&g->pending, -1);
            wakeLockWaiters(doc);  // readers held back by this change alone may start
            return -1;
        }
        add(counter, 1);  // counted before pending drops, so a waking reader never sees neither
        add(&g->pending, -1);
    }
    bool changes = kind == GuardKind::kEdit || kind == GuardKind::kExclusive;
    if (changes && entry != Entry::kWait &&
        (kind == GuardKind::kEdit ? !claimDictForEditsIfFree(dictionaryOf(doc)) : dictBusy(dictionaryOf(doc)))) {
        // a use that must not wait: another thread's parse adds names to the document's dictionary now
        add(counter, -1);
        wakeLockWaiters(doc);
        return 1;
    }
    t.held[t.depth++] = {doc, modeOf(kind)};
    // a change may free ID attributes: their records go through libxml2's callback on this thread
    if (kind != GuardKind::kRead) keepNodeCallbackFor(doc->xmlDocument);
    if (changes && entry == Entry::kWait && !noDictHeld()) awaitChangedDictionaries(t, kind, doc, dictless);
    // the lazy walks that stand in doc record what they took, and pin what a step under way reads again, before the
    // change begins (core/walkstep.h): told once every wait above is over, with no release of the GIL between the
    // note and the change, so that a walk that went on meanwhile (another thread's step, while this one waited) is
    // told of the change as it stands when the change comes, not as it stood when this thread asked for the document
    if (changes && doc->walks && noteWalksOfEdit(doc) < 0) {
        guardLeave(doc, kind);
        return -1;
    }
    return 0;
}

// ---- what this thread's edits cut out, freed once their guards are given back --------------------------

// A detached tree that waits for this thread's last use of its document to end.
struct CutTree {
    xmlNode* node;        // owned: the tree's top, unlinked, with no proxy below it
    KruxDocument* doc;    // borrowed: kept alive by this thread's use of it until the tree is freed
};
thread_local GrowableArray<CutTree> tCutTrees;  // this thread's waiting trees, in the order they were cut
int gCutTreesWaiting = 0;  // the waiting trees of all threads (atomic): 0, the common case, skips the lists

// Frees node's subtree (it names a document that lives): freeing asks the dictionary which names it owns, not
// while another thread's parse adds names to it.
void freeDetachedNow(xmlNode* node) noexcept {
    DictUse use(node->doc ? node->doc->dict : nullptr);
    freeXmlNode(node);
}

// Whether this thread still holds a use of doc (a look included).
bool holdsUse(const WaitThread& t, const KruxDocument* doc) noexcept {
    for (int i = 0; i < t.depth; ++i)
        if (t.held[i].lock == doc) return true;
    return false;
}

// Whether this thread holds a use of the document node is in (a look included).
bool holdsUseOfNodeDocument(const xmlNode* node) noexcept {
    const WaitThread& t = thisWaitThreadRecord();
    for (int i = 0; i < t.depth && node->doc; ++i)
        if (static_cast<const KruxDocument*>(t.held[i].lock)->xmlDocument == node->doc) return true;
    return false;
}

// Frees the trees cut out of doc that wait for this thread's uses of it, once it holds none (GIL held, doc alive).
// Other code's node callbacks run here: they may edit and cut again (this document's trees or others'), so the
// list is taken out while its trees are freed, and what they add is looked at afresh.
void freeCutTreesOfSlow(KruxDocument* doc) noexcept {
    while (!tCutTrees.empty() && !holdsUse(thisWaitThreadRecord(), doc)) {
        GrowableArray<CutTree> taken(std::move(tCutTrees));
        size_t kept = 0;  // taken[0, kept): other documents' trees, still waiting
        bool freed = false;
        for (size_t i = 0; i < taken.size(); ++i) {
            if (taken[i].doc != doc) {
                taken[kept++] = taken[i];
                continue;
            }
            freed = true;
            __atomic_sub_fetch(&gCutTreesWaiting, 1, __ATOMIC_RELAXED);
            freeDetachedNow(taken[i].node);
        }
        // the others wait on (memory running out frees one now: as with the guard held)
        for (size_t i = 0; i < kept; ++i) {
            if (tCutTrees.push(taken[i])) continue;
            __atomic_sub_fetch(&gCutTreesWaiting, 1, __ATOMIC_RELAXED);
            freeDetachedNow(taken[i].node);
        }
        if (!freed) return;
    }
}

inline void freeCutTreesOf(KruxDocument* doc) noexcept {
    if (__atomic_load_n(&gCutTreesWaiting, __ATOMIC_RELAXED) != 0) freeCutTreesOfSlow(doc);
}

// Gives back a use that guardEnter took (looked: a look).
void guardLeave(KruxDocument* doc, GuardKind kind, bool looked) noexcept {
    if (looked) {
        forget(doc, kLookMode);
        return;
    }
    unsigned char pause = forget(doc, modeOf(kind));
    if (kind == GuardKind::kEdit && !noDictHeld() && editsNone(thisWaitThreadRecord())) endDictEdits();
    // a paused read stays among the readers; a paused exclusive use is counted as paused only
    if (pause != 0) add(&doc->guard.paused, -1);
    if (pause == 0 || kind == GuardKind::kRead) add(counterOf(&doc->guard, kind), -1);
    wakeLockWaiters(doc);
}

// Takes a paused exclusive use of doc back, the pause's number level (GIL held): once the readers that started
// meanwhile have ended, waiting for them (GIL released) ahead of new first reads. 0, or -1 with an exception
// (the use stays paused: stranded).
int resumeExclusive(WaitThread& t, KruxDocument* doc, int level) noexcept {
    KruxDocumentGuardState* g = &doc->guard;
    int rc = 0;
    if (!mayResume(g, readsHeld(doc, t)) || handedAway(doc, GuardKind::kExclusive)) {
        add(&g->pending, 1);  // holds back new first reads, as a waiting change does
        rc = waitForLock(doc, &kDocumentLock, kResumeMode, true);
        add(&g->pending, -1);
        if (rc < 0) wakeLockWaiters(doc);  // readers held back by this wait alone may start
    }
    // a signal handler may have run in the wait: the entry is looked up again
    for (int i = t.depth - 1; i >= 0; --i) {
        HeldLock& h = t.held[i];
        if (h.lock != doc || h.pause != level || h.mode != modeOf(GuardKind::kExclusive)) continue;
        if (rc < 0) {
            h.pause = kStrandedPause;
            t.strandedBy = t.pausedBy[level - 1];
            return -1;
        }
        add(&g->exclusive, 1);  // counted before paused drops, so that a change never sees neither
        add(&g->paused, -1);
        h.pause = 0;
        return 0;
    }
    return rc;
}

}  // namespace

int pauseGuards(const char* operation, PauseChanges changes) noexcept {
    WaitThread& t = thisWaitThreadRecord();
    if (t.pauses >= kMostPauses) return 0;  // deeper pauses leave the uses as they are
    int level = t.pauses + 1;
    bool paused = false;
    int lendsOut = -1;  // whether an element of this thread's is out on lend (looked at once, where it matters)
    bool allExclusive = changes == PauseChanges::kYes || changes == PauseChanges::kYesNotWriting;
    bool keptToo = changes == PauseChanges::kYesNotWriting;
    bool atRestOnes = changes == PauseChanges::kAtRest && t.pauses == 0;
    for (int i = 0; i < t.depth; ++i) {
        HeldLock& h = t.held[i];
        // a use that an outer pause gave back stays its; edits and reads alone are never paused
        if (h.pause != 0 || (h.kept && !keptToo)) continue;
        bool exclusive = h.mode == modeOf(GuardKind::kExclusive);
        if (!(h.mode == modeOf(GuardKind::kRead) || (exclusive && (allExclusive || (atRestOnes && h.atRest)))))
            continue;
        // an exclusive use goes back only with its tree at rest: no element of this thread's out on lend (one that a
        // pause could not put back stays so, and so does the use)
        if (exclusive && (lendsOut < 0 ? (lendsOut = anyLendOut()) : lendsOut)) continue;
        auto* doc = static_cast<KruxDocument*>(const_cast<void*>(h.lock));
        h.pause = static_cast<unsigned char>(level);
        add(&doc->guard.paused, 1);  // counted before exclusive drops, so that a change never sees neither
        if (exclusive) add(&doc->guard.exclusive, -1);
        paused = true;
    }
    if (!paused) return 0;
    t.pausedBy[t.pauses++] = operation;
    // the changes that wait already end their waits (to raise), and reads held back by an exclusive use start
    for (int i = 0; i < t.depth; ++i)
        if (t.held[i].pause == level) wakeLockWaiters(t.held[i].lock);
    return level;
}

int resumeGuards(int level) noexcept {
    WaitThread& t = thisWaitThreadRecord();
    int rc = 0;
    // reads first: nothing changed their documents meanwhile
    for (int i = 0; i < t.depth; ++i) {
        HeldLock& h = t.held[i];
        if (h.pause != level || h.mode != modeOf(GuardKind::kRead)) continue;
        h.pause = 0;
        add(&static_cast<KruxDocument*>(const_cast<void*>(h.lock))->guard.paused, -1);
    }
    // then the exclusive uses, one at a time (a wait may let a signal handler change this thread's record); once
    // one could not be taken back, the rest stay paused too
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < t.depth; ++i) {
            HeldLock& h = t.held[i];
            if (h.pause != level) continue;
            if (rc < 0) {
                h.pause = kStrandedPause;
                continue;
            }
            if (resumeExclusive(t, static_cast<KruxDocument*>(const_cast<void*>(h.lock)), level) < 0) rc = -1;
            more = true;
            break;
        }
    }
    --t.pauses;
    return rc;
}

namespace {

thread_local constinit int tCollectorPause = 0;  // the pause around the collection under way on this thread, or 0

// gc.callbacks: the uses this thread holds are paused while the collector runs finalizers, which are Python code.
PyObject* collectorPhase(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1 || !PyUnicode_Check(args[0])) Py_RETURN_NONE;
    const char* phase = PyUnicode_AsUTF8(args[0]);  // "start" or "stop"
    if (!phase) return nullptr;
    if (phase[0] == 's' && phase[1] == 't' && phase[2] == 'a') {
        // (another copy of this callback, of a module initialised again, finds the pause taken)
        if (tCollectorPause == 0 && thisWaitThreadRecord().depth != 0)
            tCollectorPause = pauseGuards(msg::kCollectorRuns, PauseChanges::kNo);
    } else if (tCollectorPause != 0) {
        (void)resumeGuards(std::exchange(tCollectorPause, 0));  // reads only: taken back at once
    }
    Py_RETURN_NONE;
}

PyMethodDef collectorPhaseMethod = {"_pause_document_guards", asCFunction(collectorPhase),
                                    METH_FASTCALL, nullptr};

}  // namespace

namespace {

int pauseReadsHook(const char* operation) noexcept {
    return thisWaitThreadRecord().depth == 0 ? 0 : pauseGuards(operation, PauseChanges::kNo);
}
void resumeReadsHook(int level) noexcept { (void)resumeGuards(level); }  // reads only: taken back at once
// a use held now that the reads' pause leaves held, other threads' reads waiting for it (an edit too: a GIL-free
// read waits for the edits in progress, such as an event-collecting parse's chunk)
bool keepsOthersOutHook() noexcept {
    const WaitThread& t = thisWaitThreadRecord();
    for (int i = 0; i < t.depth; ++i) {
        const HeldLock& h = t.held[i];
        if (h.pause == 0 && (h.mode == modeOf(GuardKind::kExclusive) || h.mode == modeOf(GuardKind::kReadAlone) ||
                             h.mode == modeOf(GuardKind::kEdit)))
            return true;
    }
    return false;
}

}  // namespace

int installCollectorPause() noexcept {
    gReadsPauseHooks = {pauseReadsHook, resumeReadsHook, keepsOthersOutHook};  // (the units below this one pause reads through it)
    Ref<> gc = steal(PyImport_ImportModule("gc"));
    if (!gc) return -1;
    Ref<> callbacks = steal(PyObject_GetAttrString(gc.get(), "callbacks"));
    if (!callbacks) return -1;
    Ref<> phase = steal(PyCFunction_New(&collectorPhaseMethod, nullptr));
    if (!phase) return -1;
    return PyList_Append(callbacks.get(), phase.get());
}

int awaitExclusiveEnd(KruxDocument* doc) noexcept {
    const WaitThread& t = thisWaitThreadRecord();
    for (int i = 0; i < t.depth; ++i)
        if (t.held[i].lock == doc) return 0;  // this thread's own use: its callbacks look at a tree at rest
    // a read with the GIL held never queues behind pending edits (it never kept them waiting): nested
    if (mayStart(&doc->guard, GuardKind::kRead, true)) return 0;
    Py_INCREF(doc);  // held across the wait, as in enter()
    // it takes nothing: the registry passes on the wake it was given, as a release would
    int rc = waitUntilAllowed(doc, GuardKind::kRead, true, WaitFor::kTurn);
    Py_DECREF(doc);
    return rc < 0 ? -1 : 1;
}

int awaitQueuedChangesSlow(KruxDocument* doc) noexcept {
    const WaitThread& t = thisWaitThreadRecord();
    // a use this thread holds passes queued changes (they may wait for it), and so does a signal handler
    // inside this thread's own wait (its change may be the one queued)
    if (t.depth > 0 || t.handlers > 0 || mayStart(&doc->guard, GuardKind::kRead, false)) return 0;
    Py_INCREF(doc);  // held across the wait, as in enter()
    int rc = waitUntilAllowed(doc, GuardKind::kRead, false, WaitFor::kTurn);
    Py_DECREF(doc);
    return rc < 0 ? -1 : 1;
}

int DocumentGuard::enter(KruxDocument* doc) noexcept { return enter(doc, nullptr); }

int DocumentGuard::enter(KruxDocument* doc, DictlessEdit* dictless) noexcept {
    if (!doc || doc_) return 0;
    // held across the wait: with the GIL released another thread may move away the element that kept the
    // caller's borrowed document alive, and the document would go while this thread still waits for it
    Py_INCREF(doc);
    if (guardEnter(doc, kind_, Entry::kWait, lends_, kind_ == GuardKind::kEdit ? dictless : nullptr) < 0) {
        Py_DECREF(doc);
        return -1;
    }
    doc_ = doc;
    return 0;
}

int DocumentGuard::enterAtOnce(KruxDocument* doc) noexcept {
    if (!doc || doc_) return 0;
    int rc = guardEnter(doc, kind_, kind_ == GuardKind::kRead ? Entry::kLook : Entry::kAtOnce, lends_);
    if (rc < 0 || rc == 1) return rc;
    Py_INCREF(doc);
    doc_ = doc;
    looked_ = rc == 2;
    return 0;
}

int DocumentGuard::enterFor(KruxElement* element) noexcept { return enterFor(element, nullptr); }

int DocumentGuard::enterFor(KruxElement* element, DictlessEdit* dictless) noexcept {
    for (;;) {
        KruxDocument* doc = guardedDocument(element);
        if (enter(doc, dictless) < 0) return -1;
        if (guardedDocument(element) == doc) return 0;
        leave();
        if (dictless) dictless->goes = false;  // (said for the document it left)
    }
}

namespace {

// Lists node (detached: a tree's top, or an attribute, which xmlFreeNode frees as well) to be freed once this
// thread gives back its last use of node's document; false where it holds none (or memory ran out: it is freed now,
// with the guard held, inside the caller's DictUse).
bool waitForUsesToEnd(xmlNode* node) noexcept {
    const WaitThread& t = thisWaitThreadRecord();
    for (int i = t.depth - 1; i >= 0 && node->doc; --i) {
        auto* doc = static_cast<KruxDocument*>(const_cast<void*>(t.held[i].lock));
        if (doc->xmlDocument == node->doc && tCutTrees.push({node, doc})) {
            __atomic_add_fetch(&gCutTreesWaiting, 1, __ATOMIC_RELAXED);
            return true;
        }
    }
    return false;
}

// core/dicthold.h's FreeDeferral: every free of a detached node, node list, attribute or attribute list made while
// other code's callback sees frees waits for this thread's uses of its document, each node of a list on its own
// (cut from its neighbours). A list whose first node's document this thread does not use is freed now, whole.
bool freeAfterUses(void* what, FreeKind kind) noexcept {
    if (!otherCodeSeesFrees()) return false;
    auto* first = static_cast<xmlNode*>(what);  // (an attribute's links lie where a node's do)
    if (kind == FreeKind::node || kind == FreeKind::prop) return waitForUsesToEnd(first);
    if (!holdsUseOfNodeDocument(first)) return false;
    for (xmlNode* node = first; node;) {
        xmlNode* next = node->next;
        node->next = node->prev = nullptr;
        node->parent = nullptr;
        if (!waitForUsesToEnd(node)) freeXmlNode(node);  // (memory ran out)
        node = next;
    }
    return true;
}

}  // namespace

void freeCutTree(xmlNode* node) noexcept {
    // (no callback of other code can run: nothing to wait for, the common case)
    if (!otherCodeSeesFrees() || !waitForUsesToEnd(node)) freeXmlNode(node);
}

void installFreeAfterUses() noexcept { gFreeDeferral = freeAfterUses; }

HeldLock* DocumentGuard::heldUse() const noexcept {
    if (!doc_ || looked_) return nullptr;
    WaitThread& t = thisWaitThreadRecord();
    for (int i = t.depth - 1; i >= 0; --i)
        if (t.held[i].lock == doc_ && t.held[i].mode == modeOf(kind_) && t.held[i].pause == 0) return &t.held[i];
    return nullptr;
}

void DocumentGuard::holdThroughPauses() noexcept {
    if (HeldLock* held = heldUse()) held->kept = true;
}

void DocumentGuard::restsInPauses() noexcept {
    if (HeldLock* held = heldUse()) held->atRest = true;
}

void DocumentGuard::leave() noexcept {
    KruxDocument* doc = doc_;
    if (!doc) return;
    doc_ = nullptr;
    guardLeave(doc, kind_, looked_);
    freeCutTreesOf(doc);
    Py_DECREF(doc);  // the document may go with it
    // the log entries held back while this thread kept others out reach their Python code once it keeps none out
    if (kind_ != GuardKind::kRead) deliverHeldEntries();
}

int DocumentEdits::add(KruxDocument* doc) noexcept {
    if (!doc) return 0;
    for (KruxDocument* held : docs_)
        if (held == doc) return 0;
    if (!docs_.reserve(docs_.size() + 1)) {
        raiseNoMemory();
        return -1;
    }
    int rc = guardEnter(doc, GuardKind::kEdit, Entry::kAtOnce);
    if (rc < 0) return -1;
    if (rc == 0) {
        (void)docs_.pushNew(doc);  // room reserved above
        return 0;
    }
    // doc is busy: give back what this operation holds, so that nobody waits for it while it waits,
    // then wait for doc alone and take the others back (again without waiting)
    for (KruxDocument* held : docs_) guardLeave(held, GuardKind::kEdit);
    (void)docs_.pushNew(doc);  // room reserved above
    KruxDocument** docs = docs_.data();
    Py_ssize_t held = static_cast<Py_ssize_t>(docs_.size());
    Py_ssize_t count = 0;
    // docs[0, held) are the wanted documents, docs[0, count) those guarded again; next is the one to wait for
    Py_ssize_t next = held - 1;
    int result = 1;
    while (next >= 0) {
        if (guardEnter(docs[next], GuardKind::kEdit) < 0) {  // raises when the wait would close a cycle
            result = -1;
            break;
        }
        std::swap(docs[next], docs[count]);
        ++count;
        next = -1;
        for (Py_ssize_t i = count; i < held; ++i) {
            int taken = guardEnter(docs[i], GuardKind::kEdit, Entry::kAtOnce);
            if (taken < 0) {
                result = -1;
                break;
            }
            if (taken > 0) {
                for (Py_ssize_t j = 0; j < count; ++j) guardLeave(docs[j], GuardKind::kEdit);
                count = 0;
                next = i;
                break;
            }
            std::swap(docs[i], docs[count]);
            ++count;
        }
        if (result < 0) break;
    }
    if (result < 0) {
        // on failure this operation holds nothing and keeps no reference
        for (Py_ssize_t j = 0; j < count; ++j) guardLeave(docs[j], GuardKind::kEdit);
        for (KruxDocument* wanted : docs_) freeCutTreesOf(wanted);
        docs_.clear();
    }
    return result;
}

DocumentEdits::~DocumentEdits() {
    // last first; every guard is given back before what the operation cut out goes (other code's node callbacks
    // run then), and that before the references, with which the documents may go
    for (size_t i = docs_.size(); i > 0; --i) guardLeave(docs_.data()[i - 1], GuardKind::kEdit);
    for (KruxDocument* held : docs_) freeCutTreesOf(held);
    while (!docs_.empty()) docs_.pop();
    deliverHeldEntries();  // (as DocumentGuard::leave)
}

}  // namespace krux
