// krux's own marks in xmlDoc::properties, kept together so that no two share a bit. libxml2 uses the low
// byte (XML_DOC_WELLFORMED ... XML_DOC_HTML); libxslt sets its marks of a source document in bits 27 to 30
// (compat::kLibxsltSourceMarks) while a transform indexes keys, and clears them when it ends: a mark of
// krux's there would be set and cleared by every such transform. Every read tests krux's or libxml2's bits.
#pragma once

#include "core/compat_libxml.h"

namespace krux {

/// The document holds libxml2's node callbacks on (it holds or held an ID record, see idrecords.cpp); no copy
/// carries it over (libxml2's xmlCopyDoc and libxslt's results start their own word).
inline constexpr int kHoldsNodeCallbacks = 1 << 24;

/// An ID value of the document has or had more than one carrier; a copy may carry it over, which costs walks
/// only, never an answer (idrecords.cpp).
inline constexpr int kIdValuesShared = 1 << 25;

/// The document collects IDs while it has no table: one is made when the first ID is filed; a copy that carries
/// it over collects too, as the document it copies (idrecords.cpp).
inline constexpr int kCollectsIds = 1 << 26;

/// The document took ID attributes (or pending ones) from elsewhere, a move or a copy (idrecords.cpp): with a
/// table, the collecting of IDs and a record held, one of the ways an attribute of it may be an ID.
inline constexpr int kTookIds = 1 << 21;

/// The document's tree holds no entity reference that points at nothing (copynode.cpp): a declaration copied in
/// then binds nothing and walks nothing.
inline constexpr int kNoUnboundReferences = 1 << 23;

/// Notes that doc's tree may hold an entity reference that points at nothing (one to a name doc does not
/// declare): a declaration of that name copied in later looks for it (see copynode.cpp). Called where such a
/// reference comes into a tree other than through the moves and copies (XInclude, a rename).
inline void noteUnboundReferences(xmlDoc* doc) noexcept {
    if (doc) doc->properties &= ~kNoUnboundReferences;
}

/// The document has or had a detached tree listed for its kept entity references (cuttrees.cpp): frees and
/// changes of its declarations look the list up.
inline constexpr int kListsCutReferences = 1 << 22;

inline constexpr int kLibxmlMarks = 0xff;
inline constexpr int kLibxsltMarks = static_cast<int>(compat::kLibxsltSourceMarks);
inline constexpr int kKruxMarks =
    kHoldsNodeCallbacks | kIdValuesShared | kCollectsIds | kNoUnboundReferences | kListsCutReferences | kTookIds;
static_assert((kKruxMarks & (kLibxmlMarks | kLibxsltMarks)) == 0, "krux's marks lie clear of libxml2's and libxslt's");
static_assert(__builtin_popcount(kKruxMarks) == 6, "each of krux's marks has a bit of its own");

}  // namespace krux
