// libxml2's node callbacks and krux's place in them (see nodecallbacks.cpp). libxml2 keeps two callbacks per
// thread, one it calls with each node it makes (register) and one with each node it frees (deregistration), and
// calls them only while one process-wide switch is on (compat_libxml.h). krux has work in both: the ID records'
// with each node freed, XInclude's bound with each node made and freed. Other code may install callbacks of its own
// (in Python, through ctypes, too): krux puts its callback (one of its forms) in front of other code's in the
// thread's slot wherever that callback could otherwise run with something of krux's held that another thread may
// wait for, and calls it through callOtherNodeCallback, with nothing held. The register slot gets a form where the
// thread takes name dictionary holds (core/dictpause.h) or watches the nodes made; the deregistration slot wherever
// the thread may free a node the ID records point at. Other code's settings are kept: each form chains to what the
// slot held when krux put it there, and a form other code puts back is followed.
#pragma once

#include <libxml/globals.h>
#include <libxml/tree.h>

namespace krux {

/// A function of krux's called with each node this thread makes or frees while it is set.
using NodeWatch = void (*)(xmlNode* node) noexcept;

/// At the import: krux's deregistration callback into libxml2's main thread's slot and into the default of threads
/// whose libxml2 state is made later, chaining to the callbacks installed before; freedWork (krux's own work on
/// each node freed) is called first for every node freed from then on. Once.
void installNodeCallbacks(NodeWatch freedWork) noexcept;

// ---- libxml2's switch ----

/// libxml2's switch of its node callbacks, or a word that reads on where the library has none; set at the import.
/// (Declared in core/dictpause.h as well, which must not include libxml2's headers.)
extern const int* gNodeCallbacksWord;
/// Keeps libxml2's switch on until the matching release (a document holding an ID record, a CallbacksHeld); from
/// the first hold on, a callback of other code keeps it on for good. Any thread.
void holdNodeCallbacks() noexcept;
void releaseNodeCallbacks() noexcept;

/// Keeps libxml2's node callbacks on while it lives: around one call that lets libxml2 or libxslt file
/// records and free attributes (XInclude, XSLT), whose documents are settled after it.
class [[nodiscard]] CallbacksHeld {
public:
    CallbacksHeld() noexcept { holdNodeCallbacks(); }
    CallbacksHeld(const CallbacksHeld&) = delete;
    CallbacksHeld& operator=(const CallbacksHeld&) = delete;
    ~CallbacksHeld() { releaseNodeCallbacks(); }
};

// ---- this thread's slots ----

/// Puts krux's deregistration callback into this thread's slot where it is not there (a thread whose libxml2 state
/// was made before the import, or other code's callback installed over krux's), chaining to what is.
void keepNodeCallbackHere() noexcept;
/// Before this thread changes or frees doc (takes its edit guard, frees it): krux's callback in this thread's
/// slot while libxml2 calls node callbacks at all, which it does while doc (or any document) holds them on and
/// once other code installed one (whose calls then go through krux's, which keeps a pending exception aside).
inline void keepNodeCallbackFor(const xmlDoc* doc) noexcept {
    if (doc && __atomic_load_n(gNodeCallbacksWord, __ATOMIC_RELAXED) != 0) keepNodeCallbackHere();
}
/// Puts krux's register callback in front of other code's in this thread's slot (nothing where the slot holds
/// none and nothing watches the nodes made), chaining to it: called where this thread takes dictionary holds
/// (core/dictpause.h keepRegisterCallbackForHolds).
void keepRegisterCallbackHere() noexcept;

/// Sets this thread's watch of the nodes it makes (nullptr: none), which krux's register callback calls, in this
/// thread's slot while one is set; returns the one it replaces.
NodeWatch watchNewNodes(NodeWatch watch) noexcept;
/// Sets this thread's watch of the nodes it frees (nullptr: none), which krux's deregistration callback calls after
/// its own work; returns the one it replaces.
NodeWatch watchFreedNodes(NodeWatch watch) noexcept;

/// Whether libxml2 may call a deregistration callback of other code on this thread as it frees a node: its switch
/// is on and a callback of other code was seen in a slot or chained to (from then on, for good). The slot of this
/// thread holds krux's form in front of it after keepNodeCallbackFor (an edit's guard).
bool otherCodeSeesFrees() noexcept;

/// Calls a node callback of other code (which may be Python, through ctypes) from one of krux's: with nothing of
/// krux's held that another thread may wait for (this thread's dictionary holds are given back for it, the GIL
/// taken to take them again) and no exception of this thread's pending.
void callOtherNodeCallback(xmlDeregisterNodeFunc callback, xmlNode* node) noexcept;

/// While it lives, libxml2 calls no node callback of other code on this thread (its register callback is none,
/// its deregistration callback krux's own work alone): for a lookup in the XML catalogs, which makes and frees the
/// nodes of the catalog files it reads under libxml2's catalog mutex and krux's turn, where Python code must not
/// run. Nothing of those scratch documents reaches other code otherwise. Given back as it was, unless a setter of
/// libxml2 (which writes the main thread's slots from any thread) put another callback there meanwhile.
class [[nodiscard]] OtherNodeCallbacksHidden {
public:
    OtherNodeCallbacksHidden() noexcept;
    OtherNodeCallbacksHidden(const OtherNodeCallbacksHidden&) = delete;
    OtherNodeCallbacksHidden& operator=(const OtherNodeCallbacksHidden&) = delete;
    ~OtherNodeCallbacksHidden();

private:
    xmlRegisterNodeFunc* registerSlot_;          // this thread's slots (libxml2's state), or nullptr
    xmlDeregisterNodeFunc* deregisterSlot_;
    xmlRegisterNodeFunc savedRegister_ = nullptr;  // what they held before
    xmlDeregisterNodeFunc savedDeregister_ = nullptr;
};

/// While the outermost one lives, libxml2 calls no register callback on this thread: for a copy whose walk reads
/// a tree that other code's callback (Python through ctypes, which may edit or free that tree) could change under
/// it. The copy reports its nodes once it is whole (report), one by one as libxml2 would have, with no walk of
/// krux's under way; nodes made and freed again meanwhile (a failed copy) are reported neither way. Nested ones
/// (a copy inside a copy) leave it to the outermost. Any thread, GIL held or not.
class [[nodiscard]] MadeNodesReportedLater {
public:
    MadeNodesReportedLater() noexcept;
    MadeNodesReportedLater(const MadeNodesReportedLater&) = delete;
    MadeNodesReportedLater& operator=(const MadeNodesReportedLater&) = delete;
    ~MadeNodesReportedLater() { end(); }
    /// Outermost only: puts the callback back, then calls it (as this thread's slot holds it at each call) for
    /// top, its attributes and their text, and each node below it, in document order; with following, for the
    /// siblings after top and their subtrees too. Once per copy: it ends the scope.
    void report(xmlNode* top, bool following = false) noexcept;

private:
    void end() noexcept;

    bool counted_;                              // this scope counts among the thread's copies under way
    xmlRegisterNodeFunc* slot_ = nullptr;       // this thread's slot while emptied here, else nullptr
    xmlRegisterNodeFunc hidden_ = nullptr;      // what it held before (other code's, or krux's form in front)
};

/// For the test builds' audit: whether krux's callback chains from this thread's two slots end (followed through
/// krux's callbacks to another code's or none, each passes none of them twice).
bool nodeCallbackChainEnds() noexcept;

}  // namespace krux
