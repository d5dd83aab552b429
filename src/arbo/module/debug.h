// The memory debugger: libxml2's allocation counters and the size of the calling thread's dictionary.
#pragma once

#include <Python.h>

namespace krux {

/// Class step: readies _MemDebug (not published under its own name).
int readyMemDebugType(PyObject* module) noexcept;

/// Body step: memory_debugger, the one _MemDebug instance.
int initMemoryDebugger(PyObject* module) noexcept;

}  // namespace krux
