// Holds on libxml2 name dictionaries. libxml2 2.9 locks a dictionary's reference count, not its lookups: a
// lookup that adds a name may grow the table another thread is reading. Every thread interns in a dictionary of
// its own, but its documents and push parsers can be used from other threads, so one dictionary may still be
// wanted by several threads at once (docs/name-dictionaries.md).
//
// The rule, at one place: every libxml2 call made with the GIL released runs inside a GilRelease (core/ref.h),
// which names the dictionaries that call may reach and holds them for its scope, taken with the GIL held;
// libxml2 work with the GIL held (edits, name lookups, frees, new documents) only waits until no other thread
// holds the dictionary, and then runs without letting the GIL go. So the GIL keeps that work from the holders:
// a holder can only start while it holds the GIL. Work that keeps the GIL but runs Python code between its
// libxml2 steps (which may let the GIL go) holds as a GilRelease does, with a DictWriting.
// A holder waits for nothing while it holds: it takes all it names or none, gives them back before Python
// code runs on its thread (GilAcquire, a parse's callbacks) and takes them again after, with the GIL (a holder
// that keeps the GIL sets its one hold aside instead: free to any thread that gets the GIL meanwhile, and no
// thread waits for it). So a wait for a hold closes no cycle. Threads that wait are let in where the holder's dictionaries are whole (a parse's
// start tags, dictHoldYield), not at the end of its work. Whoever waits for a hold keeps a reference of its own
// to it for the wait: the thread or scope that made it may drop theirs meanwhile.
#pragma once

#include <Python.h>
#include <libxml/xmlstring.h>
#include <libxml/dict.h>
#include <libxml/tree.h>

#include <atomic>

#include "core/dictpause.h"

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

/// Whether another thread holds dict now (GIL held): its names cannot be looked up until it is given back.
inline bool dictBusy(const xmlDict* dict) noexcept { return !noDictHeld() && dictBusySlow(dict); }
/// Before dictionary work with the GIL held: waits (GIL released) while another thread holds dict.
/// True when it waited (other threads ran meanwhile).
inline bool awaitDictIdle(const xmlDict* dict) noexcept { return !noDictHeld() && awaitDictIdleSlow(dict); }

/// Frees with libxml2 what may keep names in a dictionary (a document, a detached tree or list, a DTD, an
/// attribute): the free asks the dictionary which strings it owns (xmlDictOwns walks its string pools), so it
/// must not run while another thread holds that dictionary and may be adding a pool. Every such free goes
/// through these, in any GIL state: with the GIL held they wait (GIL released) while another thread holds it;
/// a thread holding that dictionary itself frees at once; with the GIL released and the dictionary not held,
/// they take the GIL to wait and free. A wait lets other threads run.
/// (The common path, noDictHeld, frees at once.)
void freeXmlDocSlow(xmlDoc* doc) noexcept;
void freeXmlNodeSlow(xmlNode* node) noexcept;
void freeXmlNodeListSlow(xmlNode* list) noexcept;
void freeXmlDtdSlow(xmlDtd* dtd) noexcept;
void freeXmlPropSlow(xmlAttr* attr) noexcept;
void freeXmlPropListSlow(xmlAttr* list) noexcept;
inline void freeXmlDoc(xmlDoc* doc) noexcept { noDictHeld() ? xmlFreeDoc(doc) : freeXmlDocSlow(doc); }
inline void freeXmlNode(xmlNode* node) noexcept { noDictHeld() ? xmlFreeNode(node) : freeXmlNodeSlow(node); }
inline void freeXmlNodeList(xmlNode* list) noexcept {
    noDictHeld() ? xmlFreeNodeList(list) : freeXmlNodeListSlow(list);
}
inline void freeXmlDtd(xmlDtd* dtd) noexcept { noDictHeld() ? xmlFreeDtd(dtd) : freeXmlDtdSlow(dtd); }
inline void freeXmlProp(xmlAttr* attr) noexcept { noDictHeld() ? xmlFreeProp(attr) : freeXmlPropSlow(attr); }
inline void freeXmlPropList(xmlAttr* list) noexcept {
    noDictHeld() ? xmlFreePropList(list) : freeXmlPropListSlow(list);
}

/// Threads waiting for dict's hold now (GIL held): for the test-only module, which orders threads by it.
int dictWaiters(const xmlDict* dict) noexcept;
/// In the child of a fork (one thread; a pthread_atfork handler, set up with the first hold): gives back the
/// holds of the threads the child lacks.
void dictHoldsAfterFork() noexcept;

void dictHoldYieldSlow() noexcept;

/// Where the holder's dictionaries are whole (a parse between two names, GIL released): lets waiting threads in.
/// A parse holds the one dictionary it writes: one load of its waiters (a scope holding several shows a stand-in
/// that is always waited for, and the slow path looks at them all).
inline void dictHoldYield() noexcept {
    DictHold* hold = thisThreadHolds().first;
    if (hold && __builtin_expect(hold->waiters.load(std::memory_order_relaxed) != 0, 0)) dictHoldYieldSlow();
}

}  // namespace krux
