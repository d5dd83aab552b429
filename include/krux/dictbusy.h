// Whether another thread holds a libxml2 name dictionary, as krux.arbo publishes it to the sibling modules
// that look names up in a document's dictionary with the GIL held (krux.rovevarir's attribute access and
// object paths). The holds live in krux.arbo's table; a C++ interface between the modules of this package,
// read once at the consumer's import.
#pragma once

#include <libxml/xmlstring.h>
#include <libxml/dict.h>

namespace krux {

/// What the capsule kDictBusyCapsule holds.
struct DictBusyProbe {
    /// GIL held: 1 while another thread holds dict (its lookups may be growing the table: compare names by
    /// text then), else 0. As long as the caller keeps the GIL, no thread starts holding dict.
    int (*busy)(const xmlDict* dict) noexcept;
};

/// Name of the capsule (and, after "krux.arbo.", of the module attribute) that publishes the probe.
constexpr char kDictBusyCapsule[] = "krux.arbo._dict_busy";

}  // namespace krux
