// The document guard: readers with the GIL released, edits that wait for them, and the per-thread record
// that tells a callback's edit of the document being read (refused) from another thread's (waits).
#include "arbo/tree/docguard.h"

#include <pthread.h>

#include <utility>

namespace krux {

namespace msg {
constexpr char kChangeWhileReading[] = "cannot change a document while this thread is reading it";
constexpr char kNestedTooDeeply[] = "document operations nested too deeply";
constexpr char kBusy[] =
    "document '%s' is in use by another thread; a callback of an operation on another document cannot wait for it";
}  // namespace msg

namespace {

// ---- process-wide wait state --------------------------------------------------------------------

pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;  // guards the sleep of waiting threads only
pthread_cond_t gChanged = PTHREAD_COND_INITIALIZER;  // broadcast when a use ends while someone waits

// ---- this thread's held uses, innermost last --------------------------------------------------------

struct Use {
    KruxDocument* doc;  // borrowed: the guard object holds the reference
    GuardKind kind;
};
constexpr int kMaxUses = 256;
// One thread-local block, so that each guard step finds this thread's record with a single lookup.
struct ThreadUses {
    int depth;              // uses held
    Use uses[kMaxUses];     // the held uses, innermost last
};
thread_local ThreadUses tThread;  // zero-initialised: no held use

void forget(KruxDocument* doc, GuardKind kind) noexcept {
    ThreadUses& t = tThread;
    for (int i = t.depth - 1; i >= 0; --i) {
        if (t.uses[i].doc != doc || t.uses[i].kind != kind) continue;
        for (int j = i + 1; j < t.depth; ++j) t.uses[j - 1] = t.uses[j];
        --t.depth;
        return;
    }
}

// The counters change with the GIL held; waiting threads read them without it.
int load(const int* field) noexcept { return __atomic_load_n(field, __ATOMIC_SEQ_CST); }
void add(int* field, int delta) noexcept { __atomic_add_fetch(field, delta, __ATOMIC_SEQ_CST); }

// May a use of this kind start now? `nested`: this thread already holds some guard.
bool mayStart(KruxDocumentGuardState* g, GuardKind kind, bool nested) noexcept {
    switch (kind) {
    case GuardKind::kRead:
        // a nested read must not queue behind waiting edits: they may be waiting for this very thread
        return load(&g->exclusive) == 0 && load(&g->editors) == 0 && (nested || load(&g->pending) == 0);
    case GuardKind::kEdit:
        return load(&g->readers) == 0 && load(&g->exclusive) == 0;
    case GuardKind::kExclusive:
        return load(&g->readers) == 0 && load(&g->exclusive) == 0 && load(&g->editors) == 0;
    }
    return false;
}

// Wakes the waiting threads after a counter went down; the waiter counts itself before it looks.
void wakeWaiters(KruxDocumentGuardState* g) noexcept {
    if (load(&g->waiters) == 0) return;
    pthread_mutex_lock(&gMutex);
    pthread_cond_broadcast(&gChanged);
    pthread_mutex_unlock(&gMutex);
}

// Blocks with the GIL released until the use may start; returns with the GIL held and the use allowed.
void waitUntilAllowed(KruxDocumentGuardState* g, GuardKind kind, bool nested) noexcept {
    while (!mayStart(g, kind, nested)) {
        PyThreadState* state = PyEval_SaveThread();
        pthread_mutex_lock(&gMutex);
        add(&g->waiters, 1);
        while (!mayStart(g, kind, nested)) pthread_cond_wait(&gChanged, &gMutex);
        add(&g->waiters, -1);
        pthread_mutex_unlock(&gMutex);
        PyEval_RestoreThread(state);  // another thread may have started a use meanwhile: look again
    }
}

int* counterOf(KruxDocumentGuardState* g, GuardKind kind) noexcept {
    switch (kind) {
    case GuardKind::kRead: return &g->readers;
    case GuardKind::kEdit: return &g->editors;
    case GuardKind::kExclusive: return &g->exclusive;
    }
    return nullptr;
}

// Raises RuntimeError naming doc as busy; returns -1.
int raiseBusy(KruxDocument* doc) noexcept {
    xmlDoc* tree = doc->xmlDocument;
    const char* name = tree && tree->URL ? reinterpret_cast<const char*>(tree->URL) : "<string>";
    PyErr_Format(PyExc_RuntimeError, msg::kBusy, name);
    return -1;
}

// Counts one use of doc by this thread. A use that cannot start at once is waited for only by a thread that
// holds no guard at all and when mayWait; otherwise 1 comes back without an exception (mayWait false, nothing
// taken) or -1 with RuntimeError (the thread holds another document's guard). 0 when counted, -1 on error.
int guardEnter(KruxDocument* doc, GuardKind kind, bool mayWait = true) noexcept {
    ThreadUses& t = tThread;
    if (t.depth >= kMaxUses) {
        PyErr_SetString(PyExc_RuntimeError, msg::kNestedTooDeeply);
        return -1;
    }
    KruxDocumentGuardState* g = &doc->guard;
    bool reading = false;  // this thread reads doc (kRead or kExclusive)
    bool editing = false;  // this thread edits doc
    for (int i = 0; i < t.depth; ++i) {
        if (t.uses[i].doc != doc) continue;
        if (t.uses[i].kind == GuardKind::kEdit)
            editing = true;
        else
            reading = true;
    }
    bool nested = t.depth > 0;
    int* counter = counterOf(g, kind);
    if (kind == GuardKind::kRead) {
        // inside this thread's own use of the document the outer operation is at a safe point
        if (!reading && !editing && !mayStart(g, kind, nested)) {
            if (!mayWait) return 1;
            if (nested) return raiseBusy(doc);  // the holder may be waiting for what this thread holds
            waitUntilAllowed(g, kind, nested);
        }
        add(counter, 1);
    } else if ((reading || (editing && kind == GuardKind::kExclusive))) {
        // a callback of this thread's own operation: waiting would wait for ourselves
        PyErr_SetString(PyExc_RuntimeError, msg::kChangeWhileReading);
        return -1;
    } else if (editing || mayStart(g, kind, nested)) {
        add(counter, 1);
    } else {
        if (!mayWait) return 1;
        if (nested) return raiseBusy(doc);
        add(&g->pending, 1);  // holds back new readers while this change waits
        waitUntilAllowed(g, kind, nested);
        add(counter, 1);  // counted before pending drops, so a waking reader never sees neither
        add(&g->pending, -1);
    }
    t.uses[t.depth++] = {doc, kind};
    return 0;
}

void guardLeave(KruxDocument* doc, GuardKind kind) noexcept {
    forget(doc, kind);
    add(counterOf(&doc->guard, kind), -1);
    wakeWaiters(&doc->guard);
}

}  // namespace

int DocumentGuard::enter(KruxDocument* doc) noexcept {
    if (!doc || doc_) return 0;
    if (guardEnter(doc, kind_) < 0) return -1;
    Py_INCREF(doc);
    doc_ = doc;
    return 0;
}

int DocumentGuard::enterAtOnce(KruxDocument* doc) noexcept {
    if (!doc || doc_) return 0;
    int rc = guardEnter(doc, kind_, false);
    if (rc != 0) return rc;
    Py_INCREF(doc);
    doc_ = doc;
    return 0;
}

int DocumentGuard::enterFor(KruxElement* element) noexcept {
    for (;;) {
        KruxDocument* doc = guardedDocument(element);
        if (enter(doc) < 0) return -1;
        if (guardedDocument(element) == doc) return 0;
        leave();
    }
}

void DocumentGuard::leave() noexcept {
    KruxDocument* doc = doc_;
    if (!doc) return;
    doc_ = nullptr;
    guardLeave(doc, kind_);
    Py_DECREF(doc);  // last: the document may go with it
}

int DocumentEdits::add(KruxDocument* doc) noexcept {
    if (!doc) return 0;
    for (KruxDocument* held : docs_)
        if (held == doc) return 0;
    if (!docs_.reserve(docs_.size() + 1)) {
        PyErr_NoMemory();
        return -1;
    }
    int rc = guardEnter(doc, GuardKind::kEdit, false);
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
        if (guardEnter(docs[next], GuardKind::kEdit) < 0) {  // raises when another guard is held
            result = -1;
            break;
        }
        std::swap(docs[next], docs[count]);
        ++count;
        next = -1;
        for (Py_ssize_t i = count; i < held; ++i) {
            int taken = guardEnter(docs[i], GuardKind::kEdit, false);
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
        docs_.clear();
    }
    return result;
}

DocumentEdits::~DocumentEdits() {
    // last first; each guard is given back before its reference, with which the document may go
    while (!docs_.empty()) {
        guardLeave(docs_.back(), GuardKind::kEdit);
        docs_.pop();
    }
}

bool threadHoldsDocumentGuard() noexcept { return tThread.depth > 0; }

}  // namespace krux
