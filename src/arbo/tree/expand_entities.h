// Entity references replaced by their replacement in a private copy of a tree, for output that, like
// canonical XML, has no place for them.
#pragma once

#include <libxml/tree.h>

#include "arbo/tree/movenode.h"

namespace krux {

/// True when an entity reference stands in top's subtree, in content or in an attribute value.
bool holdsEntityReferences(xmlNode* top) noexcept;

/// Replaces every entity reference in top's subtree by copies of its replacement, looked up by name in
/// original, and every character reference by its character; top belongs to a private copy that no proxy
/// sees. source, when given, is the node of original the copy was made of: a subtree cut out of the tree
/// before docinfo.clear() reads the names through the subset the document kept for it. 0, or -1 with
/// C14NError naming an entity that is undeclared or whose replacement is unknown (with keepUnknown, such a
/// reference stays as it stands instead), or a character reference to no legal character, or when the
/// expansion outgrows its bound.
int expandEntityReferences(xmlNode* top, xmlDoc* original, xmlNode* source = nullptr,
                           bool keepUnknown = false) noexcept;

/// Replaces every kept reference in the tree of document (not in its DTD) and in its listed detached trees (see
/// cuttrees.cpp) that reads through a declaration of the document by what it reads as, in content and in attribute
/// values, nested references included: before the declarations go (those whose text no parse has read stay, to be
/// bound again afterwards, as those at a detached tree's top level). A reference a proxy holds is cut out and
/// stays. 0, or -1 with an exception (KruxError when the expansion outgrows the bound of
/// expandEntityReferences, MemoryError); what was expanded by then reads as before.
int expandDeclaredReferences(KruxDocument* document, DeferredRefs& deferred) noexcept;

}  // namespace krux
