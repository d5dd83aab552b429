// Schematron: the entry point of Schematron validation, which this build has no engine for.
#pragma once

#include <Python.h>

namespace krux {

/// Class step: Schematron.
int readySchematronType(PyObject* module) noexcept;

}  // namespace krux
