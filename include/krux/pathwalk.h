// The native walk of the find family's common paths, as krux.arbo publishes it to krux._trovil: the
// steps of a compiled path and the walker behind the capsule kPathWalkerCapsule. A C++ interface between
// the modules of this package (the path module is the only consumer), read once at its import.
#pragma once

#include <Python.h>

namespace krux {

enum class PathStepKind : int {
    kChild,         // children with tag (what elem.iterchildren(tag) yields)
    kDescendant,    // descendants with tag (elem.iterdescendants(tag))
    kSelf,          // the input itself
    kParent,        // elem.getparent(), when not None
    kAttrPresent,   // elements whose attribute tag is set (elem.get(tag) is not None)
    kAttrValue,     // elements whose attribute tag equals value
    kChildPresent,  // elements with a child with tag
    kPosition,      // elements at index among their parent's children of their own tag
    kChildText,     // elements with a child with tag whose joined itertext() equals value
    kSelfText,      // elements whose joined itertext() equals value
};

/// One step of a compiled path, as the path module hands it over.
struct PathStep {
    PathStepKind kind;
    PyObject* tag;       // borrowed: the tag (child, descendant, child presence, child text) or attribute key
    PyObject* value;     // borrowed: the compared text (attribute value, child text, own text), else NULL
    Py_ssize_t index;    // position: 0 the first, -1 the last
    int indexValid;      // position: 0 when the index lies beyond any list (nothing is selected)
};

/// Longest path the walk takes on; longer ones run the selector callables.
constexpr Py_ssize_t kPathWalkMaxSteps = 32;

/// What the capsule kPathWalkerCapsule holds.
struct PathWalker {
    /// Runs count steps from elem. 1: done, *result is a new list of the selected elements in selection
    /// order, or with firstOnly the first one or None. 0: declined, nothing happened (no exception).
    /// -1: an exception is set (memory).
    int (*run)(PyObject* elem, const PathStep* steps, Py_ssize_t count, int firstOnly, PyObject** result);
};

/// Name of the capsule (and, after "krux.arbo.", of the module attribute) that publishes the walk.
constexpr char kPathWalkerCapsule[] = "krux.arbo._path_walker";

}  // namespace krux
