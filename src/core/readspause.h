// The pause of this thread's document reads around Python code (arbo/tree/docguard.h, GuardsPaused), for the units
// below arbo/tree that call Python code: the error log's delivery, and a copy's report of its nodes to other code's
// register callback. arbo/tree sets the hooks once at import; until then (and in the test-only modules, which
// compile core units of their own) a pause pauses nothing.
#pragma once

namespace krux {

/// pause: the pause's number, or 0 when it paused nothing (this thread holds no read); resume takes it back. GIL held.
struct ReadsPauseHooks {
    int (*pause)(const char* operation) noexcept;
    void (*resume)(int level) noexcept;
};
extern ReadsPauseHooks gReadsPauseHooks;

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
