// XSLT: compiled stylesheets and their calls, the document loader with its resolver context, access
// control, the evaluation context of a transformation, result trees, the xml-stylesheet processing
// instruction and Python extension elements. What the three XSLT units share.
#pragma once

#include <Python.h>
#include <libxml/tree.h>
#include <libxslt/xsltInternals.h>

#include "arbo/query/extensions.h"
#include "krux/arbo.h"
#include "arbo/parse/parser.h"

namespace krux {

// ---- _XSLTContext: the evaluation context of one transformation ------------------------------------------

struct KruxXSLTContext;

/// C operations of _XSLTContext: those of _BaseContext (slot 0 is its own copy), then its own.
struct XSLTContextOps {
    BaseContextOps base;
    PyObject* (*registerContext)(KruxXSLTContext* self, xsltTransformContext* ctxt, KruxDocument* doc);  // 21
    PyObject* (*freeContext)(KruxXSLTContext* self);                                                    // 22
};

struct KruxXSLTContext {
    KruxBaseContext base;
    xsltTransformContext* transformContext;  /// owned while registered: freed by freeContext; NULL otherwise
    PyObject* runningExtensionProxy;         /// strong: the instruction proxy of the running extension, or None
    PyObject* elementExtensions;             /// strong: dict (ns bytes, name bytes) -> XSLTExtension
};

extern PyTypeObject KruxXSLTContextType;

inline const XSLTContextOps* xsltContextOps(KruxXSLTContext* c) noexcept {
    return reinterpret_cast<const XSLTContextOps*>(c->base.ops);
}

// ---- XSLT ------------------------------------------------------------------------------------------------

struct KruxXSLT;

/// C operations of XSLT; slot order is ABI: append, never reorder.
struct XSLTOps {
    xmlDoc* (*runTransform)(KruxXSLT* self, xmlDoc* input, const char** params, KruxXSLTContext* context,
                            xsltTransformContext* ctxt);  // 0: the result document, or NULL
};

struct KruxXSLT {
    PyObject_HEAD
    const XSLTOps* ops;
    PyObject* templateContext;   /// strong: _XSLTContext built at compilation, or None
    xsltStylesheet* stylesheet;  /// the first compilation, owned by stylesheetPool; NULL before compilation
    PyObject* loaderContext;     /// strong: _XSLTResolverContext, or None
    PyObject* accessRights;      /// strong: XSLTAccessControl or None
    PyObject* stylesheetLog;     /// strong: _ErrorLog of compilation and calls, or None
    PyObject* stylesheetPool;    /// strong: capsule of the compiled stylesheets the calls run (stylesheet and the
                                 /// copies made for calls beside other threads' calls; kept by running calls too), or
                                 /// None
};

extern PyTypeObject KruxXSLTType;

/// The encoding and output method of a compiled stylesheet: the first xsl:output value found in the
/// stylesheet or, in import order, its imports; NULL when none sets it.
const xmlChar* stylesheetOutputEncoding(xsltStylesheet* style) noexcept;
const xmlChar* stylesheetOutputMethod(xsltStylesheet* style) noexcept;

// ---- the other units' services ---------------------------------------------------------------------------

/// A new _XSLTResultTree over the result document (owned by doc), made by the compiled stylesheet style
/// (kept alive by owner) of xslt; profile is a _Document or None. New reference, or nullptr with an exception.
PyObject* newXSLTResultTree(KruxDocument* doc, KruxXSLT* xslt, PyObject* owner, xsltStylesheet* style,
                            PyObject* profile) noexcept;

/// How many compiled stylesheets of all XSLT objects' pools a call runs now (GIL held): none once every call has
/// returned (the test builds' audit looks as a test ends).
Py_ssize_t stylesheetsRunning() noexcept;

// ---- Python code of a running transform ------------------------------------------------------------------

/// What runs while a transform's holds are paused (other threads' refused changes name it).
namespace transformCode {
constexpr char kFunction[] = "an extension function of an XSLT transform";
constexpr char kElement[] = "an extension element of an XSLT transform";
constexpr char kResolver[] = "a resolver answering a document() load of an XSLT transform";
}  // namespace transformCode

/// Python code that a transform runs on this thread (an extension function or element, a resolver answering a
/// document() load), from construction to resume(): the document uses this thread holds are paused
/// (GuardsPaused, exclusive ones too: libxslt is between two steps, its marks in the input are what this
/// thread's own callbacks read too, and the caller has put this thread's lends back first), and the input's
/// internal subset, which libxslt takes out of the document's children, stands among them again. Other threads
/// read those documents meanwhile (a transform of them reads a copy), and their changes raise at once naming
/// `operation`. GIL held; pauses nest.
class [[nodiscard]] TransformPause {
public:
    /// operation: static text (transformCode).
    TransformPause(xsltTransformContext* ctxt, const char* operation) noexcept;
    ~TransformPause();
    TransformPause(const TransformPause&) = delete;
    TransformPause& operator=(const TransformPause&) = delete;
    /// Takes the paused uses back before libxslt goes on (the Python code has returned, or has libxslt process
    /// the extension element's content): 0, or -1 with an exception when a use could not be taken back (the
    /// wait for other threads' readers would close a cycle of waits): the transform is stopped then. A no-op
    /// while not paused.
    int resume() noexcept;
    /// Pauses again after resume() (libxslt has processed the content).
    void pause() noexcept;
    /// Whether this pause is the innermost pause of document uses on this thread (only that one may resume
    /// before its end).
    bool innermost() const noexcept;
    /// This thread's innermost pause of the transform running ctxt, or nullptr.
    static TransformPause* of(const xsltTransformContext* ctxt) noexcept;

private:
    xsltTransformContext* ctxt_;  // borrowed: the transform whose Python code runs
    const char* operation_;       // what runs (static text)
    int level_ = 0;               // the pause of document uses (pauseGuards), 0 when it paused none
    bool paused_ = false;         // between construction or pause() and resume()
    bool subsetBack_ = false;     // this pause put the input's internal subset back among its children
    TransformPause* outer_;       // this thread's pause made before this one and still in effect, or nullptr
};

/// The libxslt callback of every Python extension element.
void callExtensionElement(xsltTransformContext* ctxt, xmlNode* node, xmlNode* inst, xsltElemPreComp* comp) noexcept;
/// The XSLTExtension class (for the context's type checks).
extern PyTypeObject KruxXSLTExtensionType;

/// The XSLT units' Python objects: strong references kept through keepGlobal, nullptr before the start-up
/// step that makes them.
struct XsltState {
    PyObject* saveError = nullptr;          // XSLTSaveError
    PyObject* emptyExtensionMap = nullptr;  // the shared empty extension-element dict of new contexts
    PyObject* stripEncodingSub = nullptr;   // sub of the pattern of an XML declaration's encoding
    PyObject* piHrefFindall = nullptr;      // findall of the href pseudo-attribute pattern
    PyObject* piHrefSub = nullptr;          // sub of the same pattern
    PyObject* stylesheetById = nullptr;     // XPath finding an embedded stylesheet by xml:id, made on first use
};
extern XsltState xsltState;

/// Class steps: _XSLTResultTree and _XSLTProcessingInstruction; XSLTExtension.
int readyXSLTResultTypes(PyObject* module) noexcept;
int readyXSLTExtensionType(PyObject* module) noexcept;
/// Body step of the result unit: the href pattern of xml-stylesheet instructions.
int initXSLTResultModule(PyObject* module) noexcept;

/// Class step: _XSLTResolverContext, XSLTAccessControl, _XSLTContext, XSLT, _XSLTQuotedStringParam, the
/// result tree classes, XSLTExtension and _ElementTree.xslt.
int readyXSLTTypes(PyObject* module) noexcept;
/// Body step: XSLTSaveError.
int initXSLTSaveError(PyObject* module) noexcept;
/// Body step: the document loader, the access-control constants, the shared empty extension map, the static
/// methods of XSLT, the EXSLT registrations and the href pattern.
int initXSLTModule(PyObject* module) noexcept;

}  // namespace krux
