// libxml2's node callbacks: the switch krux keeps on while its callbacks have work, and krux's callbacks in each
// thread's two slots, in front of other code's.
//
// Krux's callbacks on every thread. libxml2 keeps the callbacks per thread (compat_libxml.h): its setters write
// the main thread's slots, and every other thread copies the defaults (xmlThrDefDeregisterNodeDefault) when its
// libxml2 state is made. The import installs krux's deregistration callback in the main thread's slot and the
// defaults, which covers the main thread and every thread whose state is made later; a thread whose state was
// made before the import (a pool that used libxml2 through other code first) holds what the defaults held then,
// and other code may install a callback of its own over krux's later. So a thread puts krux's callback into its
// own slot (keepNodeCallbackHere) before it can free a node whose free krux must see: where the ID records say
// (arbo/tree/idrecords.cpp). The register slot holds krux's callback only where it has a reason to: while the
// thread watches the nodes it makes (XInclude's bound: watchNewNodes), and in front of other code's register
// callback wherever the thread takes name dictionary holds (DictWriting, and each resumption of holds after Python
// code ran on the thread, which may have installed one: core/dictpause.h keepRegisterCallbackForHolds), since a
// parse or a copy made holding a dictionary makes nodes. A thread with no callback of other code in its register
// slot keeps it empty: libxml2 calls nothing there. Krux's callback then calls the one it found in the slot, through
// callOtherNodeCallback, with this thread's dictionary holds given back for it: other code's callback keeps its
// calls, and another thread that waits for a dictionary this thread holds (an edit of a document of it) goes on
// while that callback runs, also one the callback waits for.
//
// Forms. Each slot's callback comes in kCallbackForms copies (forms), each chaining to what the slot held when krux
// put that form there: when other code that installed its callback over one of krux's forms puts back the form it
// replaced, that form chains to what it chained to before, never to the callback its code took away, and the forms
// krux put in front of later callbacks are free again (libxml2's setters, which hand back the one replaced, lead
// other code to remove callbacks in the reverse order it installed them). Codes that do not know of each other may
// go in any order, and then put back a form out of use: found in the slot, the form in use takes its place (no form
// is ever put in front of another); reached through a callback that still holds it, it leads where the form in use
// does. Whatever the order, a chain ends: each form goes on at most once along one node's chain (the forms passed
// are noted per thread while other code's callback runs), which also keeps a callback from being called twice for
// a node. Krux's work is the same in every form and undoes itself (a second call for one node finds nothing left to
// do). Form 0 of the deregistration slot is the import's, chaining to what the main thread's slot or the defaults
// held then; form 0 of the register slot stands alone in an empty slot, for a watch.
//
// Other code's callbacks and the switch. libxml2's setters store 1 into the switch, krux stores
// compat::kNodeCallbacksOn: a switch found at 1 (or not 0 at the import, or a slot krux can read holding a
// callback of other code: this thread's, the main thread's, or what krux chains to) means another callback is or
// was installed, and from then on krux leaves the switch on for good. Krux switches off only what it switched on,
// and only while no setter ran since (a callback written into a thread's slot without a setter is one libxml2
// calls only once some setter switched it on: krux sees that setter). Holds and releases change one count under
// gCallbacks.lock, and only the change from 0 or to 0 stores the switch, under the lock, so that the switch is on
// whenever the count is not 0 (a release that brings it to 0 while another thread holds again is ordered by the
// lock, either way).
#include "core/nodecallbacks.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "core/compat_libxml.h"
#include "core/dicthold.h"
#include "core/ref.h"
#include "core/readspause.h"
#include "core/treewalk.h"

namespace krux {

namespace {

/// what runs while a copy reports its nodes to other code's register callback (ReadsPaused)
constexpr char kOtherCodeCallbackRuns[] = "another library's node callback";

// ---- the switch ----

struct CallbackHolds {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards the fields below and the switch's stores
    long count = 0;        // held documents and running CallbacksHeld (lock)
    bool foreign = false;  // a node callback of other code is (or was) installed: the switch stays on (lock)
};
CallbackHolds gCallbacks;

// A fork while another thread is inside the lock would leave it locked in the child for good: the fork takes it
// (prepare) and gives it back on both sides. No holder of the lock takes another lock of krux's, nor does a holder
// of those take this one (the registry's in core/waitgraph.cpp, the linked contexts' in parse/parser_context.cpp),
// so the prepare handlers cannot wait for each other in any order.
void takeCallbacksForFork() noexcept { pthread_mutex_lock(&gCallbacks.lock); }
void giveCallbacksBackAfterFork() noexcept { pthread_mutex_unlock(&gCallbacks.lock); }

void lockCallbacks() noexcept {
    static pthread_once_t forkHandlers = PTHREAD_ONCE_INIT;
    (void)pthread_once(&forkHandlers, [] {
        (void)pthread_atfork(takeCallbacksForFork, giveCallbacksBackAfterFork, giveCallbacksBackAfterFork);
    });
    pthread_mutex_lock(&gCallbacks.lock);
}

void unlockCallbacks() noexcept { pthread_mutex_unlock(&gCallbacks.lock); }

void markForeign() noexcept {
    lockCallbacks();
    gCallbacks.foreign = true;
    if (!compat::nodeCallbacksLooked()) compat::setNodeCallbacksLooked(true);
    unlockCallbacks();
}

// ---- the forms ----

// A thread's two slots (libxml2's state), by the index of the forms that stand in them.
using SlotFunc = xmlDeregisterNodeFunc;  // (the same type as xmlRegisterNodeFunc)
constexpr int kRegisterSlot = 0;
constexpr int kDeregisterSlot = 1;

SlotFunc* slotOf(int side) noexcept {
    return side == kRegisterSlot ? __xmlRegisterNodeDefaultValue() : __xmlDeregisterNodeDefaultValue();
}

// How often krux puts its callback back into one thread's slot (other code installed its own over krux's
// that often): after that, the slot is left as other code left it.
constexpr int kCallbackForms = 8;

// Krux's callback as one thread's slot sees it.
struct SlotChain {
    SlotFunc* slot = nullptr;               // the thread's slot, once looked up (libxml2's state)
    SlotFunc chained[kCallbackForms] = {};  // what the slot held when krux put form k there
    bool importChained = false;  // chained[0] set: the deregistration slot's form 0 is the import's
    unsigned char current = 0;   // the form krux found in the slot last
    unsigned char used = 1;      // forms put into this slot (form 0 by the import, into the main thread's and the
                                 // defaults; the register slot's stands alone)
    unsigned char entered = 0;   // the forms (bit k: form k) that went on along the chain of `passing`
    xmlNode* passing = nullptr;  // borrowed: the node whose chain goes through the forms in `entered`, while it does
    NodeWatch watch = nullptr;   // this thread's watch of the nodes made or freed (watchNewNodes, watchFreedNodes)
};
thread_local SlotChain tSlots[2];  // by side

struct ImportChained {
    SlotFunc main = nullptr;      // the main thread's deregistration callback before the import, or none
    SlotFunc defaults = nullptr;  // the default of later threads before the import, or none
};
ImportChained gImportChained;  // written once, at the import (GIL held), before any form runs
// What a form of a side may have to do after its work: kChains once any form of the side chains to a callback
// anywhere (the import found one, or krux put a form in front of one; for good), plus kWatch for each thread that
// watches the side's nodes. While it is 0 a form calls nothing after its work and reads no per-thread state.
constexpr int kChains = 1;
constexpr int kWatch = 2;
int gAfterWork[2] = {0, 0};

NodeWatch gFreedWork = nullptr;  // krux's own work on each node freed (set at the import, before any form runs)

// What form k of a side chains to on this thread while it is in use (k < used).
SlotFunc chainedOf(SlotChain& t, int side, int k) noexcept {
    if (side == kDeregisterSlot && k == 0 && !t.importChained) {
        // form 0 came with the import, into this slot or the defaults it copied
        t.chained[0] = xmlIsMainThread() ? gImportChained.main : gImportChained.defaults;
        t.importChained = true;
    }
    return t.chained[k];
}

// What form k leads to on this thread: a form out of use (other code that removed its callbacks out of order put
// back one krux had put in front of a callback since taken away) leads where the form in use does.
SlotFunc chainOf(SlotChain& t, int side, int k) noexcept { return chainedOf(t, side, k < t.used ? k : t.current); }

// Form k of a side after krux's work on node: the callback it leads to, through callOtherNodeCallback.
void chainOn(SlotChain& t, int side, int k, xmlNode* node) noexcept {
    // Each form goes on at most once along one node's chain, so that the chain ends whatever order other code
    // removed its callbacks in (their pointers to the forms they replaced may lead back): a form met again has
    // nothing left to call, and one out of use met along the chain of the form in use has had its call made.
    bool along = t.passing == node && t.entered;
    if (along && ((t.entered & (1u << k)) || k >= t.used)) return;
    SlotFunc next = chainOf(t, side, k);
    if (!next) return;
    xmlNode* outerNode = std::exchange(t.passing, node);
    auto entered = static_cast<unsigned char>((along ? t.entered : 0) | 1u << k);
    unsigned char outerEntered = std::exchange(t.entered, entered);
    callOtherNodeCallback(next, node);
    t.passing = outerNode;
    t.entered = outerEntered;
}

template <int Side, int K>
void callbackForm(xmlNode* node) noexcept {
    if constexpr (Side == kDeregisterSlot) gFreedWork(node);
    int after = __atomic_load_n(&gAfterWork[Side], __ATOMIC_RELAXED);
    if (!after) return;
    SlotChain& t = tSlots[Side];
    if (after >= kWatch)
        if (NodeWatch watch = t.watch) watch(node);
    if (after & kChains) chainOn(t, Side, K, node);
}

template <int Side, size_t... K>
constexpr std::array<SlotFunc, sizeof...(K)> makeForms(std::index_sequence<K...>) noexcept {
    return {callbackForm<Side, static_cast<int>(K)>...};
}
constexpr std::array<SlotFunc, kCallbackForms> kForms[2] = {
    makeForms<kRegisterSlot>(std::make_index_sequence<kCallbackForms>()),
    makeForms<kDeregisterSlot>(std::make_index_sequence<kCallbackForms>()),
};

// The form f is of side's, or -1.
int formIndex(int side, SlotFunc f) noexcept {
    const auto& forms = kForms[side];
    auto at = std::find(forms.begin(), forms.end(), f);
    return at == forms.end() ? -1 : static_cast<int>(at - forms.begin());
}

// krux's own work on a node libxml2 frees, without other code's callbacks (a catalog lookup's, see
// OtherNodeCallbacksHidden).
void ownNodeFreedWork(xmlNode* node) noexcept {
    gFreedWork(node);
    if (__atomic_load_n(&gAfterWork[kDeregisterSlot], __ATOMIC_RELAXED) >= kWatch)
        if (NodeWatch watch = tSlots[kDeregisterSlot].watch) watch(node);
}

constexpr SlotFunc kOwnWorkOnly = ownNodeFreedWork;

// Puts a form of side's into this thread's slot where it is not there (see above), chaining to what is; an empty
// slot gets one only where alone (krux has work there of its own).
void keepFormHere(int side, bool alone) noexcept {
    SlotChain& t = tSlots[side];
    if (!t.slot && !(t.slot = slotOf(side))) return;  // (no libxml2 state: memory ran out)
    const auto& forms = kForms[side];
    SlotFunc now = __atomic_load_n(t.slot, __ATOMIC_RELAXED);
    if (now == forms[t.current]) return;
    for (int k = 0; k < t.used; ++k) {
        if (now != forms[k]) continue;
        // other code put back the form it replaced: the forms put in front of callbacks installed after that
        // one are out of use (installs and removals nest), free to be put in again
        t.current = static_cast<unsigned char>(k);
        t.used = static_cast<unsigned char>(k + 1);
        return;
    }
    if (formIndex(side, now) >= 0 || (!now && !chainedOf(t, side, 0))) {
        // a form out of use (removals that did not nest): the form in use takes its place, so that no form is
        // ever put in front of another; an empty slot (other code took krux's callback away too) gets form 0,
        // which chains to nothing either, back alone, where krux has work there
        if (!now) {
            if (!alone) return;
            t.current = 0;
            t.used = 1;
        }
        __atomic_store_n(t.slot, forms[t.current], __ATOMIC_RELAXED);
        return;
    }
    if (now) markForeign();
    if (t.used == kCallbackForms) return;
    int k = t.used++;
    t.chained[k] = now;
    if (now) __atomic_fetch_or(&gAfterWork[side], kChains, __ATOMIC_RELAXED);  // (before the form goes in)
    if (now && side == kDeregisterSlot) __atomic_store_n(&gFreesChained, 1, __ATOMIC_RELAXED);
    t.current = static_cast<unsigned char>(k);
    __atomic_store_n(t.slot, forms[k], __ATOMIC_RELAXED);
}

NodeWatch setWatch(int side, NodeWatch watch) noexcept {
    NodeWatch before = std::exchange(tSlots[side].watch, watch);
    if (!before != !watch) __atomic_fetch_add(&gAfterWork[side], watch ? kWatch : -kWatch, __ATOMIC_RELAXED);
    return before;
}

// Whether this thread's slot of side holds a callback of other code, or a form that chains to one.
bool foreignHere(int side) noexcept {
    SlotFunc* slot = slotOf(side);
    SlotFunc here = slot ? *slot : nullptr;
    if (!here) return side == kDeregisterSlot;  // (krux's is there from the import on, unless other code took it)
    int k = formIndex(side, here);
    return k < 0 || chainOf(tSlots[side], side, k);
}

// Whether a node callback of other code is installed where krux can see it, or a setter ran since krux
// switched the lookups on (then the switch never goes off).
bool foreignCallbacks() noexcept {
    if (compat::nodeCallbacksWord() != compat::kNodeCallbacksOn) return true;
    // (a form in the main thread's slots that chains to another's was put there by a keep, which marked it)
    SlotFunc mainRegister = compat::mainThreadRegisterCallback();
    if (mainRegister && formIndex(kRegisterSlot, mainRegister) < 0) return true;
    if (formIndex(kDeregisterSlot, compat::mainThreadDeregisterCallback()) < 0 || gImportChained.main ||
        gImportChained.defaults)
        return true;
    return foreignHere(kRegisterSlot) || foreignHere(kDeregisterSlot);
}

// Whether the chain from this thread's slot of side ends (see nodeCallbackChainEnds).
bool chainEnds(int side) noexcept {
    SlotFunc* slot = slotOf(side);
    unsigned seen = 0;  // bit k: form k was passed
    for (SlotFunc f = slot ? *slot : nullptr; f;) {
        int k = formIndex(side, f);
        if (k < 0) return true;  // other code's callback, or none: krux's part ended
        if (seen & (1u << k)) return false;
        seen |= 1u << k;
        f = chainOf(tSlots[side], side, k);
    }
    return true;
}

const int kSwitchUnknown = compat::kNodeCallbacksOn;  // read in place of libxml2's switch where it has none

}  // namespace

const int* gNodeCallbacksWord = &kSwitchUnknown;
int gFreesChained = 0;

void installNodeCallbacks(NodeWatch freedWork) noexcept {
    gFreedWork = freedWork;
    if (const int* word = compat::nodeCallbacksWordAddress()) gNodeCallbacksWord = word;
    int before = compat::nodeCallbacksWord();
    const auto& forms = kForms[kDeregisterSlot];
    SlotFunc main = xmlDeregisterNodeDefault(forms[0]);
    SlotFunc defaults = xmlThrDefDeregisterNodeDefault(forms[0]);
    // (a second import finds its own form there)
    if (formIndex(kDeregisterSlot, main) < 0) gImportChained.main = main;
    if (formIndex(kDeregisterSlot, defaults) < 0) gImportChained.defaults = defaults;
    if (gImportChained.main || gImportChained.defaults) {
        __atomic_fetch_or(&gAfterWork[kDeregisterSlot], kChains, __ATOMIC_RELAXED);
        __atomic_store_n(&gFreesChained, 1, __ATOMIC_RELAXED);
    }
    SlotFunc mainRegister = compat::mainThreadRegisterCallback();
    lockCallbacks();
    // (libxml2 switched its lookups on as it installed ours: off again until a document holds a record)
    if ((before != 0 && before != compat::kNodeCallbacksOn) || gImportChained.main || gImportChained.defaults ||
        (mainRegister && formIndex(kRegisterSlot, mainRegister) < 0))
        gCallbacks.foreign = true;
    if (!gCallbacks.foreign) compat::setNodeCallbacksLooked(gCallbacks.count > 0);
    unlockCallbacks();
    keepNodeCallbackHere();  // (the importing thread may not be libxml2's main thread)
}

void holdNodeCallbacks() noexcept {
    keepNodeCallbackHere();
    lockCallbacks();
    if (gCallbacks.count++ == 0 && !gCallbacks.foreign) {
        // found on: a setter ran since krux switched the lookups off
        if (compat::nodeCallbacksLooked()) gCallbacks.foreign = true;
        else compat::setNodeCallbacksLooked(true);
    }
    unlockCallbacks();
}

void releaseNodeCallbacks() noexcept {
    lockCallbacks();
    if (--gCallbacks.count == 0 && !gCallbacks.foreign) {
        if (foreignCallbacks()) gCallbacks.foreign = true;
        else compat::setNodeCallbacksLooked(false);
    }
    unlockCallbacks();
}

void keepNodeCallbackHere() noexcept { keepFormHere(kDeregisterSlot, true); }

void keepRegisterCallbackHere() noexcept { keepFormHere(kRegisterSlot, tSlots[kRegisterSlot].watch != nullptr); }

NodeWatch watchNewNodes(NodeWatch watch) noexcept {
    NodeWatch before = setWatch(kRegisterSlot, watch);
    if (watch) {
        keepFormHere(kRegisterSlot, true);
        return before;
    }
    // Nothing watches any more: form 0 standing alone goes, so that the nodes this thread makes cost no call (a
    // setter meanwhile, or a form in front of other code's, stays).
    SlotChain& t = tSlots[kRegisterSlot];
    SlotFunc alone = kForms[kRegisterSlot][0];
    if (t.slot && t.current == 0)
        __atomic_compare_exchange_n(t.slot, &alone, nullptr, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return before;
}

bool otherCodeSeesFrees() noexcept {
    return __atomic_load_n(gNodeCallbacksWord, __ATOMIC_RELAXED) != 0 &&
           (__atomic_load_n(&gAfterWork[kDeregisterSlot], __ATOMIC_RELAXED) & kChains) != 0;
}

NodeWatch watchFreedNodes(NodeWatch watch) noexcept { return setWatch(kDeregisterSlot, watch); }

void callOtherNodeCallback(xmlDeregisterNodeFunc callback, xmlNode* node) noexcept {
    // With the GIL released and no dictionary held, nothing of krux's is held that another thread may wait for
    // (a Python callback takes the GIL itself, as ctypes does). Otherwise the GIL is taken for the callback with
    // this thread's dictionary holds and claims given back (a parse, a free or an XInclude holds the document's
    // dictionary: another thread's edit of a document of that dictionary would wait for the whole callback, and a
    // callback that waited for that thread would never end), and with this thread's pending exception set aside.
    ThreadHolds& thread = thisThreadHolds();
    bool gilHeld = PyGILState_Check();
    if (!thread.first && thread.claimCount == 0 && !gilHeld) {
        callback(node);
        return;
    }
    // GIL-held work that holds no dictionary (a free, an edit) runs while no holder writes the node's dictionary,
    // by keeping the GIL, which the callback may let go: a holder may start meanwhile, so it waits again after
    const xmlDict* dict = gilHeld && !thread.first && node->doc ? node->doc->dict : nullptr;
    {
        GilAcquire gil;
        SavedError aside;
        callback(node);
    }
    if (dict) awaitDictIdle(dict);
}

OtherNodeCallbacksHidden::OtherNodeCallbacksHidden() noexcept
    : registerSlot_(__xmlRegisterNodeDefaultValue()), deregisterSlot_(__xmlDeregisterNodeDefaultValue()) {
    // (no libxml2 state for this thread: memory ran out, and libxml2 calls no callback of this thread's either)
    if (registerSlot_) savedRegister_ = __atomic_exchange_n(registerSlot_, nullptr, __ATOMIC_RELAXED);
    if (deregisterSlot_) savedDeregister_ = __atomic_exchange_n(deregisterSlot_, kOwnWorkOnly, __ATOMIC_RELAXED);
}

OtherNodeCallbacksHidden::~OtherNodeCallbacksHidden() {
    // the main thread's slots are what libxml2's setters write, from any thread: one set meanwhile stays
    if (registerSlot_) {
        xmlRegisterNodeFunc hidden = nullptr;
        __atomic_compare_exchange_n(registerSlot_, &hidden, savedRegister_, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    }
    if (deregisterSlot_) {
        xmlDeregisterNodeFunc hidden = kOwnWorkOnly;
        __atomic_compare_exchange_n(deregisterSlot_, &hidden, savedDeregister_, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED);
    }
}

namespace {

thread_local int tCopiesUnderWay = 0;  // MadeNodesReportedLater scopes of this thread not yet ended

// Calls this thread's register callback for node, as libxml2 would now.
void reportMade(xmlRegisterNodeFunc* slot, xmlNode* node) noexcept {
    if (__atomic_load_n(gNodeCallbacksWord, __ATOMIC_RELAXED) == 0) return;
    if (xmlRegisterNodeFunc callback = __atomic_load_n(slot, __ATOMIC_RELAXED)) callback(node);
}

}  // namespace

MadeNodesReportedLater::MadeNodesReportedLater() noexcept : counted_(true) {
    if (tCopiesUnderWay++ > 0 || __atomic_load_n(gNodeCallbacksWord, __ATOMIC_RELAXED) == 0) return;
    xmlRegisterNodeFunc* slot = __xmlRegisterNodeDefaultValue();
    if (!slot || !(hidden_ = __atomic_exchange_n(slot, nullptr, __ATOMIC_RELAXED))) return;
    slot_ = slot;
}

void MadeNodesReportedLater::end() noexcept {
    if (slot_) {
        // the main thread's slot is what libxml2's setters write, from any thread: one set meanwhile stays
        xmlRegisterNodeFunc empty = nullptr;
        __atomic_compare_exchange_n(slot_, &empty, hidden_, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        slot_ = nullptr;
    }
    if (counted_) --tCopiesUnderWay;
    counted_ = false;
}

void MadeNodesReportedLater::report(xmlNode* top, bool following) noexcept {
    xmlRegisterNodeFunc* slot = slot_;
    // ended first: a copy the callbacks make (Python code) is the outermost of its own
    end();
    if (!slot || !top) return;
    // the callback may be Python code: other threads' reads of the documents this thread reads (a copy's
    // source) go on meanwhile, and their changes raise rather than wait for it
    std::optional<ReadsPaused> reads;
    if (PyGILState_Check()) reads.emplace(kOtherCodeCallbackRuns);
    // (the copy is reachable by nobody else: no other thread, and no proxy yet)
    for (xmlNode* first = top; first; first = following ? first->next : nullptr) {
        walkSubtree<kWalkAllNodes>(first, [slot](xmlNode* node) {
            reportMade(slot, node);
            if (node->type == XML_ELEMENT_NODE)
                for (xmlAttr* a = node->properties; a; a = a->next) {
                    reportMade(slot, reinterpret_cast<xmlNode*>(a));
                    for (xmlNode* t = a->children; t; t = t->next) reportMade(slot, t);
                }
            return true;
        });
    }
}

bool nodeCallbackChainEnds() noexcept { return chainEnds(kRegisterSlot) && chainEnds(kDeregisterSlot); }

}  // namespace krux
