// The hooks of core/readspause.h, set by arbo/tree at import.
#include "core/readspause.h"

namespace krux {

ReadsPauseHooks gReadsPauseHooks = {nullptr, nullptr};

}  // namespace krux
