// The detached trees that hold kept entity references, listed by their tops for what changes their document's
// declarations (docinfo.clear(), a declaration copied in).
#include "arbo/tree/cuttrees.h"

#include "arbo/tree/docmarks.h"
#include "arbo/tree/treehelpers.h"
#include "core/growable.h"
#include "core/treewalk.h"

namespace krux {

// ---- detached trees that hold kept references ---------------------------------------------------------
//
// What changes a document's declarations reaches every kept reference its nodes hold: those of its tree by a
// walk, those of the detached trees (cut out of the tree, kept by a proxy) through this list of their tops, which
// holds every such tree that held a kept reference when a node came into it (moveNodeToDocument, which every cut
// and move ends with). docinfo.clear() expands their references as the tree's, and a declaration copied in binds
// those that point at nothing, so that every reader, whether it follows the pointer or looks the name up in the
// document, reads the same. A key is a live node without parent: it leaves the list before its node moves
// (moveNodeToDocument) or is freed (forgetCutTopsBelow, forgetCutTopsOf).

namespace {

PointerTable<xmlNode> gCutTops;  // guarded by the GIL: see above

}  // namespace

void forgetCutTop(xmlNode* node) noexcept {
    if (gCutTops.size()) gCutTops.erase(node);
}

void forgetCutTopsBelow(xmlNode* top) noexcept {
    if (!gCutTops.size() || !top->doc || !(top->doc->properties & kListsCutReferences)) return;
    walkSubtree<kWalkAllNodes>(top, [](xmlNode* node) {
        if (isElementLike(node)) gCutTops.erase(node);
    });
}

namespace {

// The tops of doc's listed detached trees, in *tops; false when memory ran out.
bool cutTopsOf(xmlDoc* doc, GrowableArray<xmlNode*>& tops) noexcept {
    if (!gCutTops.size() || !(doc->properties & kListsCutReferences)) return true;
    bool room = true;
    gCutTops.forEach([&](const xmlNode* node) {
        if (room && node->doc == doc) room = tops.push(const_cast<xmlNode*>(node));
    });
    return room;
}

xmlNode* firstOfTops(xmlNode* top) noexcept {
    while (top->prev) top = top->prev;
    return top;
}

}  // namespace

int listCutTree(xmlNode* node) noexcept {
    while (node->parent) node = node->parent;
    if (!node->doc) return 0;
    if (gCutTops.add(node) < 0) return -1;
    node->doc->properties |= kListsCutReferences;
    return 0;
}

void forgetCutTopsOf(xmlDoc* doc) noexcept {
    if (!gCutTops.size() || !(doc->properties & kListsCutReferences)) return;
    GrowableArray<xmlNode*> tops;
    if (cutTopsOf(doc, tops)) {
        for (xmlNode* top : tops) gCutTops.erase(top);
        return;
    }
    for (;;) {  // out of memory: one at a time
        xmlNode* found = nullptr;
        gCutTops.forEach([&](const xmlNode* node) {
            if (!found && node->doc == doc) found = const_cast<xmlNode*>(node);
        });
        if (!found) return;
        gCutTops.erase(found);
    }
}

bool cutTreesOf(xmlDoc* doc, GrowableArray<xmlNode*>& firsts) noexcept {
    bool room = cutTopsOf(doc, firsts);
    for (xmlNode*& top : firsts) top = firstOfTops(top);  // (those found before memory ran out too)
    return room;
}

}  // namespace krux
