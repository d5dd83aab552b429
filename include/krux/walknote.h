// What krux.arbo lends the lazy walks of the sibling modules (krux.rovevarir's annotation walk), so that an edit
// of the document a walk stands in tells it as it tells krux.arbo's own walks (src/core/walkstep.h): a sibling
// module cannot hold a node without making its proxy, which may run Python code. A C++ interface between the
// modules of this package, read once at the consumer's import.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

namespace krux {

struct WalkWatch;
struct WalkLevel;
struct WalkResumeObject;

/// For WalkNote::noteEdit: takes node into the walk's record; 0, or -1 with an exception.
using WalkTake = int (*)(void* context, xmlNode* node) noexcept;
/// For WalkNote::noteEdit: pins a level of the step under way (src/core/walkstep.h, WalkLevel); 0, or -1 with an
/// exception.
using WalkVisit = int (*)(void* context, xmlNode* node, xmlNode* parent, xmlNode* at, bool fromAbove, bool endsOuter,
                          WalkResumeObject* after) noexcept;

/// What the capsule kWalkNoteCapsule holds.
struct WalkNote {
    /// For a walk's WalkWatch::edited, told before an edit of the document it stands in changes anything: unless
    /// the walk records already (*taken set), prefix(walk, take, context) calls take(context, node) for each node
    /// it took so far, which the record in *taken holds from now on; while a step's making runs, the levels of
    /// that step are pinned: levels(walk, visit, context) calls visit(context, node, parent, at, fromAbove,
    /// endsOuter, after) for the node being made and then for each level the walk steps from after it. Runs no
    /// Python code. 0, or -1 with an exception.
    int (*noteEdit)(WalkWatch* watch, PyObject** taken, int (*prefix)(void* walk, WalkTake take, void* context),
                    int (*levels)(void* walk, WalkVisit visit, void* context), void* walk) noexcept;
    /// For a walk whose step's making was edited: whether that making moved the level's node from the place the
    /// step found it in. Runs no Python code.
    bool (*moved)(const WalkLevel* level) noexcept;
};

/// Name of the capsule (and, after "krux.arbo.", of the module attribute) that publishes the note.
constexpr char kWalkNoteCapsule[] = "krux.arbo._walk_note";

}  // namespace krux
