// XMLSchema: W3C XML Schema validation of trees, and the validator plugged into parsers made with a schema.
#pragma once

#include <Python.h>

namespace krux {

/// Class step: XMLSchema and _ParserSchemaValidationContext; fills in the parsers' validator hooks.
int readyXMLSchemaTypes(PyObject* module) noexcept;

}  // namespace krux
