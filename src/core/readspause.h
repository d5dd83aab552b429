// The pause of this thread's document reads around Python code (arbo/tree/docguard.h, GuardsPaused), for the units
// below arbo/tree that call Python code: the error log's delivery, and a copy's report of its nodes to other code's
// register callback. arbo/tree sets the hooks once at import; until then (and in the test-only modules, which
// compile core units of their own) a pause pauses nothing.
#pragma once

namespace krux {

/// pause: the pause's number, or 0 when it paused nothing (this thread holds no read); resume takes it back.
/// keepsOthersOut: whether this thread holds a use that such a pause leaves held and other threads' reads wait
/// for (an exclusive use, a lend, a read alone, an edit), so that Python code must not run on it now. GIL held.
struct ReadsPauseHooks {
    int (*pause)(const char* operation) noexcept;
    void (*resume)(int level) noexcept;
    bool (*keepsOthersOut)() noexcept;
};
extern ReadsPauseHooks gReadsPauseHooks;

/// Whether Python code run on this thread now would keep other threads' reads waiting (GIL held).
inline bool keepsOthersOut() noexcept { return gReadsPauseHooks.keepsOthersOut && gReadsPauseHooks.keepsOthersOut(); }

/// Log entries held back from Python code (arbo/errors, deliverEntry) while this thread kept others out: how many
/// wait on this thread, and what delivers them (set by arbo/errors at import). The holder of such a use delivers
/// them once it gives back the last one (DeliverHeldEntries), GIL held.
extern thread_local constinit int tEntriesHeldBack;
extern void (*gDeliverHeldEntries)() noexcept;

/// Delivers the entries held back once no use keeps others out any more; nothing (one load) when none wait.
inline void deliverHeldEntries() noexcept {
    if (__builtin_expect(tEntriesHeldBack == 0, 1)) return;
    if (gDeliverHeldEntries && !keepsOthersOut()) gDeliverHeldEntries();
}

/// GuardsPaused with reads only, for those units: other threads' reads of the documents this thread reads go on
/// while it lives, their changes raise, naming `operation` (static text). GIL held.
class [[nodiscard]] ReadsPaused {
public:
    explicit ReadsPaused(const char* operation) noexcept
        : level_(gReadsPauseHooks.pause ? gReadsPauseHooks.pause(operation) : 0) {}
    ~ReadsPaused() {
        if (level_) gReadsPauseHooks.resume(level_);
    }
    ReadsPaused(const ReadsPaused&) = delete;
    ReadsPaused& operator=(const ReadsPaused&) = delete;

private:
    int level_;  // the pause's number on this thread, or 0 when it paused nothing
};

}  // namespace krux
