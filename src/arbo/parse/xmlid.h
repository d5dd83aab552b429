// xml:id support: the _IDDict mapping over a document's ID table and XMLID, XMLDTDID, parseid.
#pragma once

#include <Python.h>

namespace krux {

/// Class step: readies and publishes _IDDict.
int readyIdDictType(PyObject* module) noexcept;
/// Body step: the module functions XMLID, XMLDTDID and parseid.
int initXmlIdFunctions(PyObject* module) noexcept;

}  // namespace krux
