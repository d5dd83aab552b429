// Element-class lookup: the process-wide hook that decides the class of every new proxy, the lookup
// schemes users install globally or per parser, and the node base classes users subclass.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "krux/arbo.h"

namespace krux {

/// A lookup: (state, document, node) -> new reference to a class, or nullptr with an exception.
using ElementClassLookupFunction = _element_class_lookup_function;

/// The lookup unit's state: the process-wide hook and the objects it keeps.
struct ClassLookupState {
    ElementClassLookupFunction function;    // the hook; changes together with hookState
    PyObject* hookState = nullptr;          // strong: the hook's state (None once installed)
    PyObject* defaultLookup = nullptr;      // strong: the ParserBasedElementClassLookup made at start-up
    PyObject* stylesheetPIClass = nullptr;  // strong: class of XSLT stylesheet PIs, registered by the XSLT unit
};
extern ClassLookupState classLookupState;

/// Installs function with state (a reference is taken); a null function selects the default lookup.
void installElementClassLookup(ElementClassLookupFunction function, PyObject* state) noexcept;

/// The built-in classes by node type (state None), or those of an ElementDefaultClassLookup state.
PyObject* defaultElementClassLookup(PyObject* state, KruxDocument* doc, xmlNode* node) noexcept;
/// Exported form: doc must be None or a _Document.
PyObject* lookupDefaultElementClass(PyObject* state, PyObject* doc, xmlNode* node) noexcept;
/// Runs the lookup's fallback with the fallback object as state, holding it during the call.
PyObject* callLookupFallback(KruxFallbackElementClassLookup* lookup, KruxDocument* doc, xmlNode* node) noexcept;
/// 0 when cls is a subclass of the node kind's base class (ElementBase, CommentBase ...), else -1.
int validateNodeClass(xmlNode* node, PyObject* cls) noexcept;

/// True when the hook answers doc's nodes with the built-in classes without running any Python code:
/// the start-up default is installed with its default fallback and doc's parser has no lookup.
bool usesBuiltinClasses(KruxDocument* doc) noexcept;

/// The class of xml-stylesheet processing instructions that point to XSLT (the XSLT unit registers it;
/// until then such instructions get _ProcessingInstruction). cls must derive from PIBase; -1 otherwise.
int setStylesheetPIClass(PyObject* cls) noexcept;

/// Instance of ElementClassLookup (or a subclass).
inline bool isElementClassLookup(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, &KruxElementClassLookupType); }

/// Building blocks of fallback lookups written in C (ElementNamespaceClassLookup).
PyObject* fallbackLookupNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;
int fallbackLookupInit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
int fallbackLookupTraverse(PyObject* self, visitproc visit, void* arg) noexcept;
int fallbackLookupClear(PyObject* self) noexcept;
void fallbackLookupDealloc(PyObject* self) noexcept;
extern const KruxFallbackElementClassLookupOps fallbackLookupOps;

/// The node base classes (ElementBase is exported from include/krux/).
extern PyTypeObject KruxCommentBaseType;
extern PyTypeObject KruxPIBaseType;
extern PyTypeObject KruxEntityBaseType;

/// Class step: ElementClassLookup and the lookup schemes, ElementBase, CommentBase, PIBase, EntityBase.
int readyClassLookupTypes(PyObject* module) noexcept;

/// Module body step: set_element_class_lookup, and the parser-based default installed as the hook.
int initElementClassLookup(PyObject* module) noexcept;

}  // namespace krux
