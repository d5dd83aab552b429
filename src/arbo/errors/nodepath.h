// The paths of the nodes that log entries name (what xmlGetNodePath writes), made without a walk over a
// node's siblings and ancestors for every report: a parse that reports an error for each of many siblings,
// or for each level of a deep tree, would otherwise take time that grows with the square of the document
// (with the cube for a deep one, whose long paths libxml2 rewrites once per level).
#pragma once

#include <libxml/tree.h>

#include <cstddef>

namespace krux {

/// The bytes of a path, shared by the entries whose paths begin with them; counted under the GIL.
struct NodePathText;

/// One node's path: the first `length` bytes of `text`; no path while text is nullptr.
struct NodePath {
    NodePathText* text = nullptr;  /// counted reference, or nullptr
    size_t length = 0;
};

/// Sets *path to node's path as xmlGetNodePath writes it (nothing for a node without one); false when memory
/// ran out (no exception set), *path then empty. GIL held.
bool nodePathOf(const xmlNode* node, NodePath* path) noexcept;
/// The path's bytes (path.length of them, not terminated), or nullptr without a path.
const char* nodePathBytes(const NodePath& path) noexcept;
/// Gives the path's reference back and empties it. GIL held.
void nodePathClear(NodePath* path) noexcept;

/// While the innermost one alive on a thread is active, each path made there for a report of the parse (see
/// NodePathParseReport) starts from the one made before it (the same elements, their places among their
/// siblings), checked against the tree but not recounted. For runs of libxml2 in which the tree only grows:
/// a parse into a tree, whose only Python code is that of the error logs, resolvers and readers, which call
/// forgetNodePaths. Made and ended with the GIL held.
class [[nodiscard]] NodePathScope {
public:
    explicit NodePathScope(bool active) noexcept;
    ~NodePathScope();
    NodePathScope(const NodePathScope&) = delete;
    NodePathScope& operator=(const NodePathScope&) = delete;

private:
    bool outerActive_;  // whether the scope this one hides was active
};

/// While alive, tells the paths made on the thread that the report comes from the parse that builds the
/// tree (not from one libxml2 runs aside, for an entity's text, on nodes it frees afterwards): only such
/// reports use and make remembered paths (a report of another parse is said with fromParse false). `open`
/// is the element the parse is reading or closing, or nullptr:
/// its ancestors are open as well, so none of them has a sibling after it, and a remembered path of them
/// needs no check. GIL held.
class [[nodiscard]] NodePathParseReport {
public:
    NodePathParseReport(bool fromParse, const xmlNode* open) noexcept;
    ~NodePathParseReport();
    NodePathParseReport(const NodePathParseReport&) = delete;
    NodePathParseReport& operator=(const NodePathParseReport&) = delete;

private:
    bool outerReport_;          // the state this one hides
    const xmlNode* outerOpen_;
};

/// Python code ran that may have changed trees: the next path is made afresh. GIL held.
void forgetNodePaths() noexcept;

}  // namespace krux
