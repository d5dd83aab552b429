// In-place tree clean-up: unused namespace declarations, and stripping attributes, elements and tags.
#pragma once

#include <Python.h>

namespace krux {

/// Body step: cleanup_namespaces, strip_attributes, strip_elements, strip_tags.
int initCleanupFunctions(PyObject* module) noexcept;

}  // namespace krux
