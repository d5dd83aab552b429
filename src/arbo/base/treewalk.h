// The one walk over a subtree: the nodes below a node in document order (pre-order), iteratively, so that
// depth costs no C stack. What a walk visits and which nodes it enters is a named policy; each unit that
// walks a subtree names its own (a constexpr WalkPolicy) and either steps with walkNext or hands a visitor
// to walkSubtree.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <type_traits>

namespace krux {

/// Which nodes a walk stops at (and hands to its visitor); the others are passed over, not their subtrees.
enum class WalkNodes : unsigned char {
    kAll,                    // every node
    kElements,               // XML_ELEMENT_NODE only
    kElementLike,            // elements, comments, processing instructions and entity references
    kElementLikeOrXInclude,  // those and the XInclude start and end markers
};

/// What a walk visits and which nodes it descends into.
struct WalkPolicy {
    WalkNodes visits = WalkNodes::kAll;
    // true: top comes first, under the same rules as any node (an entity reference at top is not entered);
    // false: the walk starts at top's children, whatever top is (the caller chose to walk below it)
    bool visitTop = true;
    // descend below elements only (the two flags after this one then do not count); climbing back then
    // also ends at an ancestor that is not element-like, which only a tree changed between two steps has
    bool enterElementsOnly = false;
    // descend into entity references, whose child is the entity's declaration (shared with the DTD)
    bool enterEntityRefs = false;
    // descend into DTD nodes and the declarations in them
    bool enterDtd = false;
};

/// What a visitor tells walkSubtree after seeing a node.
enum class WalkNext : unsigned char {
    kEnter,         // go on with the node's children (when the policy enters it)
    kSkipChildren,  // go on after the node's subtree
    kStop,          // end the walk
};

/// Every node, top first; never into entity references or the DTD.
inline constexpr WalkPolicy kWalkAllNodes{};

/// Every node below top, not top itself; never into entity references or the DTD.
inline constexpr WalkPolicy kWalkAllBelow{.visitTop = false};

/// The elements below top, not top itself, entering elements only.
inline constexpr WalkPolicy kWalkElementsBelow{
    .visits = WalkNodes::kElements, .visitTop = false, .enterElementsOnly = true};

/// The nodes that count as children (elements, comments, PIs, entity references), entering elements only:
/// what the element iterators and the public axis walks see.
inline constexpr WalkPolicy kWalkElementLike{.visits = WalkNodes::kElementLike, .enterElementsOnly = true};

/// The same below top, not top itself (whatever top is: a document, say).
inline constexpr WalkPolicy kWalkElementLikeBelow{
    .visits = WalkNodes::kElementLike, .visitTop = false, .enterElementsOnly = true};

/// Element, entity reference, processing instruction or comment (the same test as isElementLike in
/// arbo/tree/treehelpers.h, which core cannot include).
inline bool walkIsElementLike(const xmlNode* node) noexcept {
    return static_cast<unsigned>(node->type) <= 8 && ((0x1A2u >> node->type) & 1u);
}

/// Whether the walk under P stops at node.
template <WalkPolicy P>
inline bool walkVisits(const xmlNode* node) noexcept {
    if constexpr (P.visits == WalkNodes::kAll) {
        return true;
    } else if constexpr (P.visits == WalkNodes::kElements) {
        return node->type == XML_ELEMENT_NODE;
    } else if constexpr (P.visits == WalkNodes::kElementLike) {
        return walkIsElementLike(node);
    } else {
        return walkIsElementLike(node) || node->type == XML_XINCLUDE_START || node->type == XML_XINCLUDE_END;
    }
}

/// Whether the walk under P descends into node's children.
template <WalkPolicy P>
inline bool walkEnters(const xmlNode* node) noexcept {
    if (!node->children) return false;
    if constexpr (P.enterElementsOnly) {
        return node->type == XML_ELEMENT_NODE;
    } else {
        switch (node->type) {
        case XML_ENTITY_REF_NODE: return P.enterEntityRefs;
        case XML_DTD_NODE:
        case XML_ELEMENT_DECL:
        case XML_ATTRIBUTE_DECL:
        case XML_ENTITY_DECL: return P.enterDtd;
        case XML_ATTRIBUTE_NODE: return false;  // an attribute's children are its value, not the tree's
        default: return true;
        }
    }
}

/// The node after node in a pre-order walk of top's subtree, whatever it is: node's first child when
/// enter and the policy enters node, else the next sibling of node or of its nearest ancestor below top
/// that has one; NULL past the end. depth, when given, follows the levels gone down (+1) and up (-1).
template <WalkPolicy P>
inline xmlNode* walkNextNode(xmlNode* node, const xmlNode* top, bool enter, size_t* depth = nullptr) noexcept {
    if (enter && walkEnters<P>(node)) {
        if (depth) ++*depth;
        return node->children;
    }
    // loop invariant: node is inside top's subtree and its own subtree is done
    while (node != top) {
        if (node->next) return node->next;
        node = node->parent;
        if (!node) return nullptr;
        if constexpr (P.enterElementsOnly) {
            if (!walkIsElementLike(node)) return nullptr;
        }
        if (depth) --*depth;
    }
    return nullptr;
}

/// The first node from node on along the siblings that P visits, or NULL.
template <WalkPolicy P>
inline xmlNode* walkVisitedFrom(xmlNode* node) noexcept {
    while (node && !walkVisits<P>(node)) node = node->next;
    return node;
}

/// The next node after node (top or a node P visits inside top's subtree) that P visits, in document
/// order within top's subtree, or NULL past the end. enter false passes over node's children. It reads
/// node's links as they are now: take it before a change unlinks node or one of its ancestors.
template <WalkPolicy P>
inline xmlNode* walkNext(xmlNode* node, const xmlNode* top, bool enter = true, size_t* depth = nullptr) noexcept {
    if constexpr (P.enterElementsOnly && P.visits != WalkNodes::kAll) {
        // every element is visited, so a node passed over is never entered: only its siblings can follow it
        if (enter && node->type == XML_ELEMENT_NODE) {
            if (xmlNode* child = walkVisitedFrom<P>(node->children)) {
                if (depth) ++*depth;
                return child;
            }
        }
        if (node == top) return nullptr;
        if (xmlNode* sibling = walkVisitedFrom<P>(node->next)) return sibling;
        // loop invariant: p is an ancestor of node below top whose following siblings are not looked at yet
        for (xmlNode* p = node->parent;; p = p->parent) {
            if (!p || p == top || !walkIsElementLike(p)) return nullptr;
            if (depth) --*depth;
            if (xmlNode* sibling = walkVisitedFrom<P>(p->next)) return sibling;
        }
    } else {
        node = walkNextNode<P>(node, top, enter, depth);
        while (node && !walkVisits<P>(node)) node = walkNextNode<P>(node, top, true, depth);
        return node;
    }
}

/// The first node P visits in top's subtree (top itself when P visits top), or NULL. depth, when given,
/// counts top's children as 1 level below where it starts.
template <WalkPolicy P>
inline xmlNode* walkFirst(xmlNode* top, size_t* depth = nullptr) noexcept {
    if constexpr (P.visitTop) {
        return walkVisits<P>(top) ? top : walkNext<P>(top, top, true, depth);
    } else {
        // an entity reference's children belong to the entity declaration, whose parent is the DTD: a
        // walk from them would never climb back to top
        if (top->type == XML_ENTITY_REF_NODE && !P.enterEntityRefs) return nullptr;
        xmlNode* node = top->children;
        if (node && depth) ++*depth;
        while (node && !walkVisits<P>(node)) node = walkNextNode<P>(node, top, true, depth);
        return node;
    }
}

/// Walks top's subtree under P in document order, calling visit(node) for every node P visits. visit
/// returns nothing, a bool (false ends the walk) or a WalkNext. The step to the next node is taken after
/// the visit: a visit may change node and what lies below it, but must not unlink node or one of its
/// ancestors (a walk that does steps with walkNext, taken before the change). True when a visit ended it.
template <WalkPolicy P, typename Visit>
inline bool walkSubtree(xmlNode* top, Visit&& visit) noexcept {
    // loop invariant: node is inside top's subtree, P visits it, and it and what follows it in document
    // order have not been visited yet
    for (xmlNode* node = walkFirst<P>(top); node;) {
        bool enter = true;
        using Result = decltype(visit(node));
        if constexpr (std::is_void_v<Result>) {
            visit(node);
        } else if constexpr (std::is_same_v<Result, bool>) {
            if (!visit(node)) return true;
        } else {
            static_assert(std::is_same_v<Result, WalkNext>, "a visitor returns nothing, a bool or a WalkNext");
            WalkNext next = visit(node);
            if (next == WalkNext::kStop) return true;
            enter = next == WalkNext::kEnter;
        }
        node = walkNext<P>(node, top, enter);
    }
    return false;
}

/// Whether the walk under P reaches below a node nested budget levels below top (top's children lie 1
/// level below it), calling visit(node) for every node it passes on the way; ends at the first such node.
template <WalkPolicy P, typename Visit>
inline bool walkGoesDeeper(xmlNode* top, size_t budget, Visit&& visit) noexcept {
    size_t depth = 0;
    // loop invariant: node is inside top's subtree, depth levels below top, and not visited yet
    for (xmlNode* node = walkFirst<P>(top, &depth); node; node = walkNext<P>(node, top, true, &depth)) {
        visit(node);
        if (depth >= budget && walkEnters<P>(node)) return true;
    }
    return false;
}

}  // namespace krux
