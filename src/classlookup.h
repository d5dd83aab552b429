// The process-wide element-class lookup hook that decides the class of every new proxy.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "krux/arbo.h"

namespace krux {

/// A lookup: (state, document, node) -> new reference to a class, or nullptr with an exception.
using ElementClassLookupFunction = PyObject* (*)(PyObject* state, KruxDocument* doc, xmlNode* node);

/// The hook; both change together. A null state stands for None.
extern ElementClassLookupFunction elementClassLookupFunction;
extern PyObject* elementClassLookupState;

/// Installs function with state (a reference is taken); a null function selects the default lookup.
void installElementClassLookup(ElementClassLookupFunction function, PyObject* state) noexcept;

/// The built-in classes by node type (state None); the end of every fallback chain.
PyObject* defaultElementClassLookup(PyObject* state, KruxDocument* doc, xmlNode* node) noexcept;

/// Exported form: doc must be None or a _Document.
PyObject* lookupDefaultElementClass(PyObject* state, PyObject* doc, xmlNode* node) noexcept;

/// Class step: ElementBase.
int readyElementBaseTypes(PyObject* module) noexcept;

/// Module body step: installs the default lookup as the process-wide hook.
int initElementClassLookup(PyObject* module) noexcept;

}  // namespace krux
