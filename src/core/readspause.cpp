// The hooks of core/readspause.h, set by arbo/tree at import.
#include "core/readspause.h"

namespace krux {

ReadsPauseHooks gReadsPauseHooks = {nullptr, nullptr, nullptr};
thread_local constinit int tEntriesHeldBack = 0;
void (*gDeliverHeldEntries)() noexcept = nullptr;

}  // namespace krux
