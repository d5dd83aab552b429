// The evaluation context shared by XPath and XSLT (_BaseContext), the conversion of values between Python
// and libxml2's XPath objects with the smart string class, the one libxml2 callback of every Python
// extension function, and the EXSLT regular-expression functions.
#pragma once

#include <Python.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "core/compat_libxml.h"
#include "krux/arbo.h"

namespace krux {

namespace msg {
/// An XPath expression past libxml2's nesting limit or this thread's stack (log entries and exceptions).
inline constexpr char kXPathTooDeep[] =
    "XPath expression nested too deeply: simplify it, or evaluate it in a thread with a larger stack";
}  // namespace msg

struct KruxBaseContext;

/// Announces one extension function to libxml2 or libxslt: (libxml2/libxslt context, name bytes,
/// namespace bytes or None). The int result is ignored; only a pending Python exception counts as failure.
using FunctionRegistrationCallback = int (*)(void* context, PyObject* name, PyObject* ns);

/// C operations of _BaseContext; slot order is ABI: append, never reorder. Every PyObject* result is a
/// new reference (None when there is nothing to return), nullptr with an exception set.
struct BaseContextOps {
    PyObject* (*copy)(KruxBaseContext* self);                                   // 0: new context of the same class
    PyObject* (*toUtf)(KruxBaseContext* self, PyObject* s);                     // 1: bytes (cached), or None
    void (*attachXPathContext)(KruxBaseContext* self, xmlXPathContext* ctxt);  // 2
    PyObject* (*registerContext)(KruxBaseContext* self, KruxDocument* doc);     // 3
    PyObject* (*cleanupContext)(KruxBaseContext* self);                        // 4
    PyObject* (*detachXPathContext)(KruxBaseContext* self);                    // 5
    PyObject* (*addNamespace)(KruxBaseContext* self, PyObject* prefix, PyObject* uri);       // 6
    PyObject* (*registerNamespace)(KruxBaseContext* self, PyObject* prefix, PyObject* uri);  // 7
    PyObject* (*registerLocalNamespaces)(KruxBaseContext* self);               // 8
    PyObject* (*registerGlobalNamespaces)(KruxBaseContext* self);              // 9
    PyObject* (*unregisterGlobalNamespaces)(KruxBaseContext* self);            // 10
    void (*unregisterPrefix)(KruxBaseContext* self, PyObject* prefix);         // 11: prefix bytes
    int (*addLocalExtensionFunction)(KruxBaseContext* self, PyObject* ns, PyObject* name,
                                     PyObject* function);                      // 12: 0, or -1
    PyObject* (*registerGlobalFunctions)(KruxBaseContext* self, void* ctxt, FunctionRegistrationCallback cb);  // 13
    PyObject* (*registerLocalFunctions)(KruxBaseContext* self, void* ctxt, FunctionRegistrationCallback cb);   // 14
    PyObject* (*unregisterAllFunctions)(KruxBaseContext* self, void* ctxt, FunctionRegistrationCallback cb);   // 15
    PyObject* (*unregisterGlobalFunctions)(KruxBaseContext* self, void* ctxt, FunctionRegistrationCallback cb);  // 16
    PyObject* (*findCachedFunction)(KruxBaseContext* self, const xmlChar* ns, const xmlChar* name);  // 17
    PyObject* (*releaseTempRefs)(KruxBaseContext* self);                       // 18
    PyObject* (*hold)(KruxBaseContext* self, PyObject* obj);                   // 19
    PyObject* (*findDocumentForNode)(KruxBaseContext* self, xmlNode* node);    // 20: _Document or None
};

/// _BaseContext: namespaces, extension functions and kept objects of one XPath or XSLT evaluation.
struct KruxBaseContext {
    PyObject_HEAD
    const BaseContextOps* ops;
    xmlXPathContext* xpathContext;  /// borrowed: the attached libxml2 context, or NULL
    PyObject* evalDoc;              /// strong: _Document of the running evaluation, or None
    PyObject* localFunctions;       /// strong: dict (ns bytes or None, name bytes) -> callable, or None
    PyObject* localNamespaces;      /// strong: list of (prefix bytes, uri bytes), or None
    PyObject* registeredGlobalPrefixes;  /// strong: list of prefix bytes bound for this evaluation
    PyObject* utf8Cache;            /// strong: dict text -> UTF-8 bytes handed to libxml2
    PyObject* cachedFunctions;      /// strong: dict ns -> dict name -> callable
    PyObject* perEvalDict;          /// strong: the eval_context dict, or None
    int makeSmartStrings;
    PyObject* keptObjects;          /// strong: _TempStore of elements libxml2 may still point into
    PyObject* keptDocuments;        /// strong: set of the kept elements' _Documents
    PyObject* exceptionStore;       /// strong: _ExceptionContext of the callbacks
    PyObject* log;                  /// strong: _ErrorLog receiving the evaluation's errors, or None
    int hasGlobalFunctions;         /// 1 once the cache holds a function of a global registry
};

extern PyTypeObject KruxBaseContextType;
extern PyTypeObject KruxElementUnicodeResultType;
/// The operations of _BaseContext, for subclasses that copy and extend the table.
extern const BaseContextOps baseContextOps;

/// Shared pieces for subclasses of _BaseContext written in C.
int baseContextTraverse(PyObject* self, visitproc visit, void* arg) noexcept;
int baseContextClear(PyObject* self) noexcept;
void baseContextDealloc(PyObject* self) noexcept;
/// _BaseContext.__init__ as a C call; -1 with an exception set.
int baseContextInit(KruxBaseContext* self, PyObject* namespaces, PyObject* extensions, PyObject* errorLog,
                    PyObject* enableRegexp, PyObject* buildSmartStrings) noexcept;
/// True when the context's fields hold what __init__ puts there (not cleared, not uninitialised).
bool baseContextReady(KruxBaseContext* self) noexcept;
/// A new, uninitialised instance of type (a _BaseContext subclass) with every field set to its empty value.
PyObject* baseContextNew(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept;

// ---- value conversion ------------------------------------------------------------------------------

/// New XPath object for a Python value (doc and context may be nullptr); nullptr with an exception.
xmlXPathObject* wrapXPathObject(PyObject* obj, KruxDocument* doc, KruxBaseContext* context) noexcept;
/// Python value of an XPath object (borrowed, not freed); nullptr with an exception.
PyObject* unwrapXPathObject(xmlXPathObject* obj, KruxDocument* doc, KruxBaseContext* context) noexcept;
/// Frees an XPath object of the engine without touching the tree nodes it lists.
void freeXPathObjectKeepNodes(xmlXPathObject* obj) noexcept;

// ---- the libxml2 side of extension functions --------------------------------------------------------

/// The libxml2 callback of every Python extension function; reports through the value stack or xmlXPathErr.
void xpathFunctionCall(xmlXPathParserContext* ctxt, int nargs) noexcept;
/// FunctionRegistrationCallbacks for an xmlXPathContext and for an xsltTransformContext.
int xpathFunctionRegisterCallback(void* ctxt, PyObject* name, PyObject* ns) noexcept;
int xpathFunctionUnregisterCallback(void* ctxt, PyObject* name, PyObject* ns) noexcept;
int xsltFunctionRegisterCallback(void* ctxt, PyObject* name, PyObject* ns) noexcept;
/// xmlHashScanner over an XPath context's prefixes: registers libexslt's functions for EXSLT namespaces.
void registerExsltNamespaces(void* href, void* ctxt, const xmlChar* prefix) noexcept;
/// Makes calls of functions that nobody registered reach xpathFunctionCall, which reports them by name.
void installUnknownFunctionHook(xmlXPathContext* ctxt) noexcept;
/// The structured error handler of every XPath context a _BaseContext attaches (user data: the context).
void forwardXPathError(void* context, compat::ErrorPtr error) noexcept;

/// Class step: _ExsltRegExp, _BaseContext, _ElementUnicodeResult.
int readyExtensionTypes(PyObject* module) noexcept;
/// Body step: xpathErrorMessages; the module function Extension.
int initExtensionFunctions(PyObject* module) noexcept;

}  // namespace krux
