// Holds on libxml2 name dictionaries. libxml2 2.9 locks a dictionary's reference count, not its lookups: a
// lookup that adds a name may grow the table another thread is reading. Every thread interns in a dictionary of
// its own, but its documents and push parsers can be used from other threads, so one dictionary may still be
// wanted by several threads at once.
//
// The rule: libxml2 work on a dictionary with the GIL released (a parse, a chunk of a push parse, XInclude,
// validation that adds default attributes, a large document's free) holds the dictionary's hold, taken with the
// GIL held; work with the GIL held (edits, name lookups, frees, new documents) only waits until no other thread
// holds it. So the GIL keeps that work from the holders: a holder can only start while it holds the GIL, and no
// thread starts one while another does dictionary work with the GIL held.
// A holder never waits for anything else while it holds the dictionary: it gives it back before it takes the
// GIL for Python code (GilAcquire, a parse's callbacks) and takes it again after, with the GIL. So a wait for a
// hold closes no cycle. Threads that wait are let in where the holder's dictionary is whole (a parse's start
// tags, dictHoldYield), not at the end of its work.
#pragma once

#include <Python.h>
#include <libxml/xmlstring.h>
#include <libxml/dict.h>
#include <libxml/tree.h>

#include <atomic>

#include "core/dictpause.h"

namespace krux {

/// The hold of one dictionary; lives while a thread state, a push parse or a holder needs it.
struct DictHold {
    xmlDict* dict;                  /// owned: one reference, so that the address names this dictionary meanwhile
    std::atomic<int> owner{0};      /// number of the holding thread (dictThreadNumber), 0 when free
    int depth = 0;                  /// the owner's nested holds (the owner alone reads and writes it)
    std::atomic<int> waiters{0};    /// threads waiting until the dictionary is free
    Py_ssize_t refs = 0;            /// references (GIL held): thread states, push parses, holders
};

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

/// Whether another thread holds dict now (GIL held): its names cannot be looked up until it is given back.
bool dictBusy(const xmlDict* dict) noexcept;
/// Before dictionary work with the GIL held: waits (GIL released) while another thread holds dict.
/// True when it waited (other threads ran meanwhile).
bool awaitDictIdle(const xmlDict* dict) noexcept;

/// Holds a dictionary for libxml2 work with the GIL released. Made and destroyed with the GIL held; taking it
/// may wait with the GIL released (waited() says so: other threads ran). A null hold holds nothing.
class [[nodiscard]] DictWriting {
public:
    explicit DictWriting(DictHold* hold) noexcept;
    /// Holds dict (none: nothing); failed() with MemoryError set when its hold could not be made.
    explicit DictWriting(xmlDict* dict) noexcept;
    ~DictWriting();
    DictWriting(const DictWriting&) = delete;
    DictWriting& operator=(const DictWriting&) = delete;
    bool waited() const noexcept { return waited_; }
    bool failed() const noexcept { return failed_; }

private:
    void take(DictHold* hold) noexcept;  // hold: a reference of this object's
    DictHold* hold_ = nullptr;    // strong while held
    DictPause outer_;             // the hold this thread had before, given back meanwhile
    bool waited_ = false;
    bool failed_ = false;
};

/// Frees with libxml2 what may keep names in a dictionary (a document, a detached tree or list, a DTD, an
/// attribute): the free asks the dictionary which strings it owns (xmlDictOwns walks its string pools), so it
/// must not run while another thread holds that dictionary and may be adding a pool. Every such free goes
/// through these, in any GIL state: with the GIL held they wait (GIL released) while another thread holds it;
/// a thread holding that dictionary itself frees at once; with the GIL released and the dictionary not held,
/// they take the GIL to wait and free. A wait lets other threads run.
void freeXmlDoc(xmlDoc* doc) noexcept;
void freeXmlNode(xmlNode* node) noexcept;
void freeXmlNodeList(xmlNode* list) noexcept;
void freeXmlDtd(xmlDtd* dtd) noexcept;
void freeXmlProp(xmlAttr* attr) noexcept;
void freeXmlPropList(xmlAttr* list) noexcept;

/// Threads waiting for dict's hold now (GIL held): for the test-only module, which orders threads by it.
int dictWaiters(const xmlDict* dict) noexcept;
/// In the child of a fork (one thread; a pthread_atfork handler, set up with the first hold): gives back the
/// holds of the threads the child lacks.
void dictHoldsAfterFork() noexcept;

void dictHoldYieldSlow(DictHold* hold) noexcept;

/// Where the holder's dictionary is whole (a parse between two names, GIL released): lets waiting threads in.
inline void dictHoldYield() noexcept {
    DictHold* hold = tDictHeld;
    if (hold && __builtin_expect(hold->waiters.load(std::memory_order_relaxed) != 0, 0)) dictHoldYieldSlow(hold);
}

}  // namespace krux
