// RelaxNG: schemas compiled by libxml2 from trees, files and compact syntax, and validation against them.
#pragma once

#include <Python.h>

namespace krux {

/// Class step: RelaxNG.
int readyRelaxNGType(PyObject* module) noexcept;
/// Body step: _rnc2rng, the optional compact-syntax converter (None when it is not installed).
int initRnc2rng(PyObject* module) noexcept;

}  // namespace krux
