// XPath evaluators: the XPath evaluation context, the evaluator base with its lock and error log, the
// element and document evaluators, compiled XPath and ETXPath.
#pragma once

#include <Python.h>
#include <pythread.h>
#include <libxml/xpath.h>

#include "arbo/query/extensions.h"
#include "arbo/base/waitgraph.h"
#include "krux/arbo.h"

namespace krux {

struct KruxXPathContext;

/// C operations of _XPathContext: those of _BaseContext, then its own; append, never reorder.
struct XPathContextOps {
    BaseContextOps base;
    PyObject* (*setContext)(KruxXPathContext* self, xmlXPathContext* ctxt);     // 21
    PyObject* (*registerContext)(KruxXPathContext* self, KruxDocument* doc);    // 22
    PyObject* (*unregisterContext)(KruxXPathContext* self);                     // 23
    void (*registerExsltSets)(KruxXPathContext* self);                          // 24
    PyObject* (*registerVariables)(KruxXPathContext* self, PyObject* variables);  // 25
    PyObject* (*registerVariable)(KruxXPathContext* self, PyObject* name, PyObject* value);  // 26
};

/// _XPathContext: the evaluation context of an XPath evaluator.
struct KruxXPathContext {
    KruxBaseContext base;
    PyObject* constructorVariables;  /// strong: mapping of variables for every evaluation, or None
};

struct KruxXPathEvaluatorBase;

/// C operations of _XPathEvaluatorBase; slot order is ABI: append, never reorder.
struct XPathEvaluatorOps {
    PyObject* (*setContext)(KruxXPathEvaluatorBase* self, xmlXPathContext* ctxt);  // 0: None
    int (*startsAtRoot)(KruxXPathEvaluatorBase* self, const xmlChar* path);        // 1
    int (*lock)(KruxXPathEvaluatorBase* self);                                     // 2: 0, or -1
    void (*releaseLock)(KruxXPathEvaluatorBase* self);                            // 3
    PyObject* (*buildParseError)(KruxXPathEvaluatorBase* self);                   // 4: exception object
    PyObject* (*buildEvalError)(KruxXPathEvaluatorBase* self);                    // 5: exception object
    PyObject* (*handleResult)(KruxXPathEvaluatorBase* self, xmlXPathObject* obj, KruxDocument* doc);  // 6: owns obj
};

/// ETXPath's table: XPath's, then the brace-notation rewriting.
struct ETXPathOps {
    XPathEvaluatorOps base;
    PyObject* (*nsextractPath)(KruxXPathEvaluatorBase* self, PyObject* path);  // 7: (path str, namespaces dict)
};

/// _XPathEvaluatorBase: one libxml2 XPath context, its evaluation context, a lock and an error log.
struct KruxXPathEvaluatorBase {
    PyObject_HEAD
    const XPathEvaluatorOps* ops;
    xmlXPathContext* xpathCtxt;   /// owned: freed with the evaluator; NULL until set
    PyObject* context;            /// strong: the _XPathContext, or None
    OperationLock lock;           /// one evaluation at a time
    PyObject* errorLog;           /// strong: _ErrorLog of the current evaluation, or None after a clear
};

/// XPathElementEvaluator and XPathDocumentEvaluator.
struct KruxXPathElementEvaluator {
    KruxXPathEvaluatorBase base;
    PyObject* element;  /// strong: the context _Element, or None
};

/// XPath and ETXPath.
struct KruxXPath {
    KruxXPathEvaluatorBase base;
    xmlXPathCompExpr* compiledPath;  /// owned, or NULL
    PyObject* pathUtf8;              /// strong: the expression as UTF-8 bytes, or None
};

extern PyTypeObject KruxXPathContextType;
extern PyTypeObject KruxXPathEvaluatorBaseType;
extern PyTypeObject KruxXPathElementEvaluatorType;
extern PyTypeObject KruxXPathDocumentEvaluatorType;
extern PyTypeObject KruxXPathType;
extern PyTypeObject KruxETXPathType;

/// _Element.xpath: a new XPathElementEvaluator of element called with path and the variables (dict or
/// nullptr); new reference, or nullptr with an exception.
PyObject* elementXPath(PyObject* element, PyObject* path, PyObject* namespaces, PyObject* extensions,
                       PyObject* smartStrings, PyObject* variables) noexcept;
/// _ElementTree.xpath: the same with an XPathDocumentEvaluator of the tree.
PyObject* treeXPath(PyObject* tree, PyObject* path, PyObject* namespaces, PyObject* extensions,
                    PyObject* smartStrings, PyObject* variables) noexcept;

/// Bytes of the calling thread's stack that libxml2's XPath recursion may take from here.
size_t xpathStackBytes() noexcept;
/// Stack that one of libxml2's XPath recursion levels takes while compiling (with a margin).
constexpr size_t kXPathCompileBytesPerLevel = 48;
/// Lowers ctxt's XPath recursion limit for compiling on `bytes` of stack (xpathStackBytes()).
void boundXPathCompilation(xmlXPathContext* ctxt, size_t bytes) noexcept;
/// Lowers ctxt's XPath recursion limit for evaluating, on `bytes` of stack, an expression whose predicates
/// nest predicateLevels deep; with too little stack even for those, evaluation fails at its first step.
void boundXPathEvaluation(xmlXPathContext* ctxt, size_t bytes, size_t predicateLevels) noexcept;
/// Stack that evaluating may take at most, for predicates nested predicateLevels deep.
size_t xpathEvaluationBytes(size_t predicateLevels) noexcept;
/// How deep the predicates of an XPath expression nest ("[" inside "[", outside string literals).
size_t predicateNesting(const char* text) noexcept;

/// Class step: _XPathContext, _XPathEvaluatorBase, the evaluators, XPath, ETXPath.
int readyXPathTypes(PyObject* module) noexcept;
/// Body step: XPathSyntaxError, the error code tables, XPathEvaluator, the ETXPath patterns.
int initXPathModule(PyObject* module) noexcept;

}  // namespace krux
