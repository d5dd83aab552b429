// The part of the dictionary holds (core/dicthold.h) that taking the GIL for Python code needs: a thread gives
// back the dictionary it holds before Python code runs on it, and takes it again after.
#pragma once

namespace krux {

struct DictHold;

/// What pauseDictHold gave back.
struct DictPause {
    DictHold* hold = nullptr;  // borrowed: kept alive by the DictWriting that took it
    int depth = 0;             // its nested holds
};

extern thread_local constinit DictHold* tDictHeld;  // borrowed: the hold this thread holds now, or nullptr

DictPause pauseDictHoldSlow() noexcept;
void resumeDictHoldSlow(DictPause paused) noexcept;

/// Before Python code may run on this thread (the GIL taken for a callback): gives back the hold it holds.
inline DictPause pauseDictHold() noexcept { return tDictHeld ? pauseDictHoldSlow() : DictPause(); }
/// After that Python code, with the GIL held: takes the hold again (waits, GIL released, while another has it).
inline void resumeDictHold(DictPause paused) noexcept {
    if (paused.hold) resumeDictHoldSlow(paused);
}

}  // namespace krux
