// The document guard: readers with the GIL released, edits that wait for them, and the per-thread record
// that tells a callback's edit of the document being read (refused) from another thread's (waits).
#include "docguard.h"

#include <pthread.h>

namespace krux {

namespace msg {
constexpr char kChangeWhileReading[] = "cannot change a document while this thread is reading it";
constexpr char kNestedTooDeeply[] = "document operations nested too deeply";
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

// Counts one use of doc by this thread, waiting first where needed; -1 with an exception set.
int guardEnter(KruxDocument* doc, GuardKind kind) noexcept {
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
        if (!reading && !editing) waitUntilAllowed(g, kind, nested);
        add(counter, 1);
    } else if ((reading || (editing && kind == GuardKind::kExclusive))) {
        // a callback of this thread's own operation: waiting would wait for ourselves
        PyErr_SetString(PyExc_RuntimeError, msg::kChangeWhileReading);
        return -1;
    } else if (editing || mayStart(g, kind, nested)) {
        add(counter, 1);
    } else {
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

void DocumentGuard::leave() noexcept {
    KruxDocument* doc = doc_;
    if (!doc) return;
    doc_ = nullptr;
    guardLeave(doc, kind_);
    Py_DECREF(doc);  // last: the document may go with it
}

int DocumentEdits::add(KruxDocument* doc) noexcept {
    if (!doc) return 0;
    for (Py_ssize_t i = 0; i < count_; ++i)
        if (docs_[i] == doc) return 0;
    if (count_ == capacity_) {
        Py_ssize_t capacity = capacity_ ? capacity_ * 2 : 8;
        auto* grown = static_cast<KruxDocument**>(PyMem_Realloc(docs_, capacity * sizeof(KruxDocument*)));
        if (!grown) {
            PyErr_NoMemory();
            return -1;
        }
        docs_ = grown;
        capacity_ = capacity;
    }
    if (guardEnter(doc, GuardKind::kEdit) < 0) return -1;
    Py_INCREF(doc);
    docs_[count_++] = doc;
    return 0;
}

DocumentEdits::~DocumentEdits() {
    while (count_ > 0) {
        KruxDocument* doc = docs_[--count_];
        guardLeave(doc, GuardKind::kEdit);
        Py_DECREF(doc);
    }
    PyMem_Free(docs_);
}

}  // namespace krux
