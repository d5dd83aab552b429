// Holds on libxml2 name dictionaries. libxml2 2.9 locks a dictionary's reference count, not its lookups: a
// lookup that adds a name may grow the table another thread is reading. Every thread interns in a dictionary of
// its own, but its documents and push parsers can be used from other threads, so one dictionary may still be
// wanted by several threads at once (docs/name-dictionaries.md).
//
// The rule, at one place: every libxml2 call made with the GIL released runs inside a GilRelease (core/ref.h),
// which names the dictionaries that call may reach and holds them for its scope, taken with the GIL held;
// libxml2 work with the GIL held (edits, name lookups, frees, new documents) waits until no other thread
// holds the dictionary, and then runs without letting the GIL go. So the GIL keeps that work from the holders:
// a holder can only start while it holds the GIL, or be handed its hold by a thread that holds the GIL. Work
// that keeps the GIL but runs Python code between its libxml2 steps (which may let the GIL go) holds as a
// GilRelease does, with a DictWriting.
// A holder waits for nothing while it holds: it takes all it names or none, gives them back before Python
// code runs on its thread (GilAcquire, a parse's callbacks) and takes them again after, with the GIL (a holder
// that keeps the GIL sets its one hold aside instead: free to any thread that gets the GIL meanwhile, and no
// thread waits for it). So a wait for a hold closes no cycle. Threads that wait are let in where the holder's
// dictionaries are whole (a parse's start tags, dictHoldYield), not at the end of its work. A holder of one
// dictionary lets them in without the GIL: it sets its hold aside for them, and the GIL-held work of the last one
// in, when its end is marked (an edit, a DictUse), holds the dictionary for that span (a claim) and hands it
// straight back at its end; a claim is held across no wait and no Python code, so the holder's wait for it closes
// no cycle either. Whoever waits for a hold keeps a reference of its own to it for the wait: the thread or scope
// that made it may drop theirs meanwhile.
#pragma once

#include <Python.h>
#include <libxml/xmlstring.h>
#include <libxml/dict.h>
#include <libxml/tree.h>

#include <atomic>

#include "core/dictpause.h"
#include "core/nodecallbacks.h"

namespace krux {

// (DictHold, the hold of one dictionary: core/dictpause.h)

/// This thread's number (never 0).
int dictThreadNumber() noexcept;

/// The hold of dict, made on first use (new reference, GIL held); nullptr with MemoryError.
DictHold* dictHoldOf(xmlDict* dict) noexcept;
/// The hold of dict while one lives (borrowed, GIL held), else nullptr: no thread can hold dict then.
DictHold* dictHoldFind(const xmlDict* dict) noexcept;
/// Another reference (GIL held).
void dictHoldRetain(DictHold* hold) noexcept;
/// Drops a reference (GIL held); the last one frees the hold and its dictionary reference.
void dictHoldDrop(DictHold* hold) noexcept;

/// Whether no thread holds any dictionary or runs krux work with the GIL released now (gOffGilWork is zero); then
/// this thread holds the GIL too (without it, it would be inside a GilRelease, which counts). Sound for a thread
/// that keeps the GIL for the dictionary work it checks for: every hold and every GIL release is counted with the
/// GIL held, before that thread lets the GIL go, so this thread's taking of the GIL saw each count made so far;
/// zero means each was lowered again (and the acquire load sees the work done before, the count being changed by
/// read-modify-writes only), and none can be raised while this thread keeps the GIL. The common path (one thread,
/// or threads that are not in libxml2 at the moment) pays this load instead of a look-up of the dictionary's hold.
inline bool noDictHeld() noexcept { return gOffGilWork.load(std::memory_order_acquire) == 0; }

bool dictBusySlow(const xmlDict* dict) noexcept;
bool awaitDictIdleSlow(const xmlDict* dict) noexcept;
bool claimDictSlow(const xmlDict* dict, ClaimScope scope, DictHold** claimed) noexcept;
bool claimDictIfFreeSlow(const xmlDict* dict, ClaimScope scope) noexcept;
void giveEditClaimsBack() noexcept;
void endDictUse(DictHold* claimed) noexcept;

/// Whether another thread holds dict now (GIL held): its names cannot be looked up until it is given back.
inline bool dictBusy(const xmlDict* dict) noexcept { return !noDictHeld() && dictBusySlow(dict); }
/// Before dictionary work with the GIL held that has no scope (its end is not marked): waits (GIL released) while
/// another thread holds dict. True when it waited (other threads ran meanwhile). Where a parse let this thread
/// in, the parse takes its hold back with the GIL, once this thread has let the GIL go.
inline bool awaitDictIdle(const xmlDict* dict) noexcept { return !noDictHeld() && awaitDictIdleSlow(dict); }

/// Before the GIL-held work of the document edits this thread holds (arbo/tree/docguard.cpp), on dict: as
/// awaitDictIdle, but a dictionary that a parse let this thread in to is claimed until the last edit ends
/// (giveEditClaimsBack). True when it waited.
inline bool claimDictForEdits(const xmlDict* dict) noexcept {
    return !noDictHeld() && claimDictSlow(dict, ClaimScope::kEdits, nullptr);
}
/// As claimDictForEdits, but never waits: false (nothing claimed) while another thread holds dict.
inline bool claimDictForEditsIfFree(const xmlDict* dict) noexcept {
    return noDictHeld() || claimDictIfFreeSlow(dict, ClaimScope::kEdits);
}
/// The last document edit of this thread has ended (GIL held): its claims go back.
inline void endDictEdits() noexcept {
    if (!noDictHeld() && thisThreadHolds().claimCount != 0) giveEditClaimsBack();
}

/// GIL-held work on dict for the scope, with no Python code inside (a free, a parser context's reset): waits,
/// GIL released, while another thread holds dict, and claims it where a parse let this thread in; the claim goes
/// back at the end of the scope, handed straight to that parse, which goes on without taking the GIL.
class [[nodiscard]] DictUse {
public:
    explicit DictUse(const xmlDict* dict) noexcept
        : dict_(dict), waited_(!noDictHeld() && claimDictSlow(dict, ClaimScope::kUse, &claimed_)) {}
    ~DictUse() {
        if (claimed_) endDictUse(claimed_);
    }
    DictUse(const DictUse&) = delete;
    DictUse& operator=(const DictUse&) = delete;
    /// Whether it waited (other threads ran meanwhile).
    bool waited() const noexcept { return waited_; }
    const xmlDict* dict() const noexcept { return dict_; }

private:
    DictHold* claimed_ = nullptr;  // borrowed: the hold this scope claimed (its retaker keeps it), or nullptr
    const xmlDict* dict_;          // borrowed: the dictionary named
    bool waited_;
};

/// Frees with libxml2 what may keep names in a dictionary (a document, a detached tree or list, a DTD, an
/// attribute): the free asks the dictionary which strings it owns (xmlDictOwns walks its string pools), so it
/// must not run while another thread holds that dictionary and may be adding a pool. Every such free goes
/// through these, in any GIL state: with the GIL held they wait (GIL released) while another thread holds it;
/// a thread holding that dictionary itself frees at once; with the GIL released and the dictionary not held,
/// they take the GIL to wait and free. A wait lets other threads run.
/// (The common path, noDictHeld, frees at once.)
/// Where other code's node callback sees frees (gFreesChained), a detached node, list or attribute that this thread
/// frees while it holds a use of the node's document waits for that use to end (gFreeDeferral): the callback then
/// runs with no guard of the document held, on a document that is whole.
enum class FreeKind : unsigned char { node, nodeList, prop, propList };
/// Set once by the tree code (before any document is used): takes what (a detached node, node list, attribute or
/// attribute list, as kind says) to free once this thread holds no use of its document, and answers true; false
/// where it is to be freed now. Never set: every free is made now.
using FreeDeferral = bool (*)(void* what, FreeKind kind) noexcept;
extern FreeDeferral gFreeDeferral;
inline bool freeNowAsUsual() noexcept {
    return noDictHeld() && __atomic_load_n(&gFreesChained, __ATOMIC_RELAXED) == 0;
}
void freeXmlDocSlow(xmlDoc* doc) noexcept;
void freeXmlNodeSlow(xmlNode* node) noexcept;
void freeXmlNodeListSlow(xmlNode* list) noexcept;
void freeXmlDtdSlow(xmlDtd* dtd) noexcept;
void freeXmlPropSlow(xmlAttr* attr) noexcept;
void freeXmlPropListSlow(xmlAttr* list) noexcept;
inline void freeXmlDoc(xmlDoc* doc) noexcept { noDictHeld() ? xmlFreeDoc(doc) : freeXmlDocSlow(doc); }
inline void freeXmlNode(xmlNode* node) noexcept { freeNowAsUsual() ? xmlFreeNode(node) : freeXmlNodeSlow(node); }
inline void freeXmlNodeList(xmlNode* list) noexcept {
    freeNowAsUsual() ? xmlFreeNodeList(list) : freeXmlNodeListSlow(list);
}
inline void freeXmlDtd(xmlDtd* dtd) noexcept { noDictHeld() ? xmlFreeDtd(dtd) : freeXmlDtdSlow(dtd); }
inline void freeXmlProp(xmlAttr* attr) noexcept { freeNowAsUsual() ? xmlFreeProp(attr) : freeXmlPropSlow(attr); }
inline void freeXmlPropList(xmlAttr* list) noexcept {
    freeNowAsUsual() ? xmlFreePropList(list) : freeXmlPropListSlow(list);
}
/// Takes attr out of its element and frees it (libxml2's xmlRemoveProp, through freeXmlProp).
inline void removeXmlProp(xmlAttr* attr) noexcept {
    xmlUnlinkNode(reinterpret_cast<xmlNode*>(attr));
    freeXmlProp(attr);
}

/// Threads waiting for dict's hold now (GIL held): for the test-only module, which orders threads by it.
int dictWaiters(const xmlDict* dict) noexcept;
/// Whether dict's holder lets threads in for a while now (GIL held): for the test-only module, likewise.
bool dictLetInForAWhile(const xmlDict* dict) noexcept;
/// Calls visit(dict, data) for the dictionary of every live hold (GIL held; visit must not let it go): every
/// thread's own and those held or waited for now, each kept alive by its hold. For the test builds' audit.
void forEachDictHold(void (*visit)(xmlDict* dict, void* data), void* data) noexcept;
/// In the child of a fork (one thread; a pthread_atfork handler, set up with the first hold): gives back the
/// holds of the threads the child lacks.
void dictHoldsAfterFork() noexcept;

void dictHoldYieldSlow(ThreadHolds& thread) noexcept;

/// Where the holder's dictionaries are whole (a parse between two names, GIL released): lets waiting threads in.
/// A parse holds the one dictionary it writes: one load of its waiters (a scope holding several shows a stand-in
/// that is always waited for, and the slow path looks at them all).
inline void dictHoldYield() noexcept {
    ThreadHolds& thread = thisThreadHolds();
    DictHold* hold = thread.first;
    if (hold && __builtin_expect(hold->waiters.load(std::memory_order_relaxed) != 0, 0)) dictHoldYieldSlow(thread);
}

}  // namespace krux
