// The exported C functions of krux.arbo and the capsule table __capi__ that publishes them.
#pragma once

#include <Python.h>

namespace krux {

/// Start-up step before any class is readied: fills the module attribute __capi__ (a dict, created when
/// missing) with one capsule per exported function; 0, or -1 with an exception.
int exportCApi(PyObject* module) noexcept;

}  // namespace krux
