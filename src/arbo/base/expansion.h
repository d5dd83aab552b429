// The fixed part of the bounds on expansion: what entity references, copies of the DTD's defaults and the
// copies an XInclude makes may add before the ratio to the input read applies.
#pragma once

#include <atomic>

namespace krux {

/// libxml2's text size limit, 10 MB: the parse lets copies of entities through up to it before it looks at
/// the ratio at all. Test builds may lower it in whole megabytes (the test-only module, through the capsule
/// krux.arbo._expansion_allowance), so that the sanitizer's runs take the bounds' paths at a small scale;
/// nothing else changes it.
inline std::atomic<unsigned long long> gExpansionAllowance{10000000};

inline unsigned long long expansionAllowance() noexcept { return gExpansionAllowance.load(std::memory_order_relaxed); }

}  // namespace krux
