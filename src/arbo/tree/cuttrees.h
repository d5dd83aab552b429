// The list of detached trees that hold kept entity references: what changes a document's declarations finds
// them there (see cuttrees.cpp).
#pragma once

#include <libxml/tree.h>

#include "core/growable.h"

namespace krux {

/// Lists the detached tree node is in as one that holds kept references; -1 when memory ran out (no exception
/// set).
[[nodiscard]] int listCutTree(xmlNode* node) noexcept;
/// Takes node off the list before it moves (it is listed again while it stays the top of a detached tree that
/// holds kept references).
void forgetCutTop(xmlNode* node) noexcept;
/// Takes the nodes of top's subtree off the list of detached trees that hold kept references, before they are
/// freed.
void forgetCutTopsBelow(xmlNode* top) noexcept;
/// Takes doc's detached trees off that list, before doc is freed.
void forgetCutTopsOf(xmlDoc* doc) noexcept;
/// The first top of each of doc's listed detached trees (a tree is a list of parentless siblings) into firsts;
/// false when memory ran out (firsts then holds those found). What walks them must neither free nor move a listed
/// node meanwhile.
[[nodiscard]] bool cutTreesOf(xmlDoc* doc, GrowableArray<xmlNode*>& firsts) noexcept;

}  // namespace krux
