// Python parser targets: the wrapper that forwards the C-level target operations to a Python object's
// methods, and the parser context whose parse result is what the target's close() returns.
#include <libxml/parserInternals.h>

#include "core/xmlalloc.h"
#include "core/args.h"
#include "core/compat_python.h"
#include "arbo/base/startup.h"
#include "arbo/parse/parser_internal.h"
#include "arbo/tree/proxy.h"
#include "core/ref.h"
#include "core/slots.h"
#include "core/dicthold.h"
#include "arbo/parse/saxparser.h"

namespace krux {

namespace {

struct ParserTargetState {
    PyObject* signature = nullptr;     // strong: inspect.signature, imported when a target is first wrapped
    PyObject* resultClass = nullptr;   // strong: _TargetParserResult, made at start-up
} targetState;

// ---- _PythonSaxParserTarget ----------------------------------------------------------------------------

struct KruxPythonSaxParserTarget {
    KruxSaxParserTarget base;
    PyObject* targetStart;    /// strong: the target's start method, or None
    PyObject* targetEnd;      /// strong: end, or None
    PyObject* targetData;     /// strong: data, or None
    PyObject* targetStartNs;  /// strong: start_ns, or None
    PyObject* targetEndNs;    /// strong: end_ns, or None
    PyObject* targetDoctype;  /// strong: doctype, or None
    PyObject* targetPi;       /// strong: pi, or None
    PyObject* targetComment;  /// strong: comment, or None
    int startTakesNsmap;      /// start is called with the namespace mapping as third argument
};

KruxPythonSaxParserTarget* asWrapper(KruxSaxParserTarget* t) noexcept {
    return reinterpret_cast<KruxPythonSaxParserTarget*>(t);
}
KruxPythonSaxParserTarget* asWrapper(PyObject* op) noexcept {
    return reinterpret_cast<KruxPythonSaxParserTarget*>(op);
}

PyObject* call(PyObject* method, PyObject* a) noexcept {
    UserCodeFailures own;
    return PyObject_CallOneArg(method, a);
}
PyObject* call(PyObject* method, PyObject* a, PyObject* b) noexcept {
    PyObject* args[] = {a, b};
    UserCodeFailures own;
    return PyObject_Vectorcall(method, args, 2, nullptr);
}
PyObject* call(PyObject* method, PyObject* a, PyObject* b, PyObject* c) noexcept {
    PyObject* args[] = {a, b, c};
    UserCodeFailures own;
    return PyObject_Vectorcall(method, args, 3, nullptr);
}
int dropResult(PyObject* result) noexcept {
    if (!result) return -1;
    Py_DECREF(result);
    return 0;
}

PyObject* wrapperStart(KruxSaxParserTarget* t, PyObject* tag, PyObject* attrib, PyObject* nsmap) noexcept {
    KruxPythonSaxParserTarget* self = asWrapper(t);
    return self->startTakesNsmap ? call(self->targetStart, tag, attrib, nsmap) : call(self->targetStart, tag, attrib);
}
PyObject* wrapperEnd(KruxSaxParserTarget* t, PyObject* tag) noexcept { return call(asWrapper(t)->targetEnd, tag); }
int wrapperData(KruxSaxParserTarget* t, PyObject* data) noexcept { return dropResult(call(asWrapper(t)->targetData, data)); }
int wrapperDoctype(KruxSaxParserTarget* t, PyObject* root, PyObject* publicId, PyObject* systemId) noexcept {
    return dropResult(call(asWrapper(t)->targetDoctype, root, publicId, systemId));
}
PyObject* wrapperPi(KruxSaxParserTarget* t, PyObject* target, PyObject* data) noexcept {
    return call(asWrapper(t)->targetPi, target, data);
}
PyObject* wrapperComment(KruxSaxParserTarget* t, PyObject* text) noexcept { return call(asWrapper(t)->targetComment, text); }
PyObject* wrapperStartNs(KruxSaxParserTarget* t, PyObject* prefix, PyObject* uri) noexcept {
    return call(asWrapper(t)->targetStartNs, prefix, uri);
}
PyObject* wrapperEndNs(KruxSaxParserTarget* t, PyObject* prefix) noexcept { return call(asWrapper(t)->targetEndNs, prefix); }

const SaxParserTargetOps wrapperOps = {
    wrapperStart, wrapperEnd, wrapperData, wrapperDoctype, wrapperPi, wrapperComment, wrapperStartNs, wrapperEndNs,
};

// The attribute name of target in *slot (None when missing); 1 when it exists and is not None.
int lookUpMethod(PyObject* target, const char* name, PyObject** slot) noexcept {
    PyObject* value = PyObject_GetAttrString(target, name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        value = newRef(Py_None);
    }
    Py_XSETREF(*slot, value);
    return value != Py_None;
}

// Whether start can take the namespace mapping: it accepts three positional arguments (a bound
// method's self, or a callable object's, does not count) or any number of them. A callable whose
// signature cannot be read is called with two.
int takesNsmap(PyObject* start) noexcept {
    if (start == Py_None) return 0;
    if (!targetState.signature && keepGlobal(&targetState.signature, importFrom("inspect", "signature")) < 0) return -1;
    Ref<> signature = steal(PyObject_CallOneArg(targetState.signature, start));
    if (!signature) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
        PyErr_Clear();
        return 0;
    }
    Ref<> parameters = steal(PyObject_GetAttrString(signature.get(), "parameters"));
    Ref<> values = steal(parameters ? PyObject_CallMethod(parameters.get(), "values", nullptr) : nullptr);
    Ref<> it = steal(values ? PyObject_GetIter(values.get()) : nullptr);
    if (!it) return -1;
    int positional = 0;
    while (Ref<> parameter = steal(PyIter_Next(it.get()))) {
        Ref<> kind = steal(PyObject_GetAttrString(parameter.get(), "kind"));
        if (!kind) return -1;
        long k = PyLong_AsLong(kind.get());
        if (k == -1 && PyErr_Occurred()) return -1;
        if (k == 0 || k == 1) ++positional;  // positional-only, positional-or-keyword
        if (k == 2) return 1;                // *args
    }
    if (PyErr_Occurred()) return -1;
    return positional >= 3;
}

PyObject* wrapperNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const names[] = {"target"};
    PyObject* target = nullptr;
    if (parseTupleArguments(signature("_PythonSaxParserTarget", names, 1, 1, 1), args, kwargs, &target) < 0)
        return nullptr;
    Ref<> op = steal(type->tp_alloc(type, 0));
    if (!op) return nullptr;
    KruxPythonSaxParserTarget* self = asWrapper(op.get());
    self->base.ops = &wrapperOps;
    struct Method {
        const char* name;
        PyObject** slot;
        int bit;
    };
    const Method methods[] = {
        {"start", &self->targetStart, kTargetStart},       {"end", &self->targetEnd, kTargetEnd},
        {"start_ns", &self->targetStartNs, kTargetStartNs}, {"end_ns", &self->targetEndNs, kTargetEndNs},
        {"data", &self->targetData, kTargetData},           {"doctype", &self->targetDoctype, kTargetDoctype},
        {"pi", &self->targetPi, kTargetPi},                 {"comment", &self->targetComment, kTargetComment},
    };
    for (const Method& m : methods) *m.slot = newRef(Py_None);
    int bits = 0;
    for (const Method& m : methods) {
        int present = lookUpMethod(target, m.name, m.slot);
        if (present < 0) return nullptr;
        if (present) bits |= m.bit;
        if (m.bit == kTargetStart) {
            int nsmap = takesNsmap(self->targetStart);
            if (nsmap < 0) return nullptr;
            self->startTakesNsmap = nsmap;
        }
    }
    self->base.eventBits = bits;
    return op.release();
}

int wrapperTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxPythonSaxParserTarget* self = asWrapper(op);
    Py_VISIT(self->targetStart);
    Py_VISIT(self->targetEnd);
    Py_VISIT(self->targetData);
    Py_VISIT(self->targetStartNs);
    Py_VISIT(self->targetEndNs);
    Py_VISIT(self->targetDoctype);
    Py_VISIT(self->targetPi);
    Py_VISIT(self->targetComment);
    return 0;
}

int wrapperClear(PyObject* op) noexcept {
    KruxPythonSaxParserTarget* self = asWrapper(op);
    // a cleared wrapper calls nothing any more
    self->base.eventBits = 0;
    Py_CLEAR(self->targetStart);
    Py_CLEAR(self->targetEnd);
    Py_CLEAR(self->targetData);
    Py_CLEAR(self->targetStartNs);
    Py_CLEAR(self->targetEndNs);
    Py_CLEAR(self->targetDoctype);
    Py_CLEAR(self->targetPi);
    Py_CLEAR(self->targetComment);
    return 0;
}

PyTypeObject KruxPythonSaxParserTargetType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._PythonSaxParserTarget",
    .tp_basicsize = sizeof(KruxPythonSaxParserTarget),
    .tp_dealloc = gcDealloc<wrapperClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = wrapperTraverse,
    .tp_clear = wrapperClear,
    .tp_base = &KruxSaxParserTargetType,
    .tp_new = wrapperNew,
};

// ---- _TargetParserContext --------------------------------------------------------------------------------

KruxTargetParserContext* asTargetContext(PyObject* op) noexcept {
    return reinterpret_cast<KruxTargetParserContext*>(op);
}
KruxTargetParserContext* asTargetContext(KruxParserContext* c) noexcept {
    return reinterpret_cast<KruxTargetParserContext*>(c);
}
const TargetParserContextOps* targetContextOps(KruxTargetParserContext* c) noexcept {
    return reinterpret_cast<const TargetParserContextOps*>(c->base.base.base.base.ops);
}

int targetSetTarget(KruxTargetParserContext* self, PyObject* target) noexcept {
    Ref<> cTarget;
    if (PyObject_TypeCheck(target, &KruxSaxParserTargetType)) {
        // a C-level target (a plain TreeBuilder) is driven directly; a Python subclass has a __dict__ and
        // its Python methods are the ones to call
        Ref<> dict = steal(PyObject_GetAttrString(target, "__dict__"));
        if (!dict) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            cTarget = borrow(target);
        }
    }
    if (!cTarget) {
        cTarget = steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&KruxPythonSaxParserTargetType), target));
        if (!cTarget) return -1;
    }
    Py_XSETREF(self->pythonTarget, newRef(target));
    saxContextOps(&self->base)->setTargetObject(&self->base, cTarget.get());
    return 0;
}

// The documents libxml2 built on its own during a target parse (the document node, and its DTD when the
// target takes no doctype) go: in target mode no document object ever owns one.
void targetFreeStrayDoc(KruxTargetParserContext* self, xmlDoc* result) noexcept {
    xmlParserCtxt* ctxt = self->base.base.parserCtxt;
    SavedError saved;  // the dictionary step below must not disturb an exception being raised
    auto release = [](xmlDoc* doc) {
        if (initDocDict(doc) < 0) PyErr_Clear();
        freeXmlDoc(doc);
    };
    xmlDoc* stray = ctxt ? ctxt->myDoc : nullptr;
    if (result) release(result);
    if (stray && stray != result) release(stray);
    if (ctxt) ctxt->myDoc = nullptr;
}

// Ends a target parse: the value of the target's close(), or nullptr with the exception of the parse.
// A failed parse still calls close(), but its outcome (value or exception) is dropped: the caller learns
// why the parse failed.
PyObject* finishTargetParse(KruxTargetParserContext* self, KruxBaseParser* parser, xmlDoc* result,
                            PyObject* filename) noexcept {
    KruxParserContext* base = &self->base.base;
    xmlParserCtxt* ctxt = base->parserCtxt;
    bool recover = parser && (parser->parseOptions & XML_PARSE_RECOVER);
    targetContextOps(self)->freeStrayDoc(self, result);
    KruxExceptionContext* exc = &base->base.base;
    bool failed = false;
    if (exc->ops->hasStoredException(exc)) {
        exc->ops->raiseIfStored(exc);
        failed = true;
    } else if (base->memoryRanOut || base->limitHalted || ((!recover || utf8DecoderGaveUp(base)) && ctxt &&
                                      (!ctxt->wellFormed || parseReportedError(ctxt, base->errorLog)))) {
        // as for a tree: errors that leave the document well-formed (an undefined prefix or entity) fail too
        raiseParseError(ctxt, filename, base->errorLog);
        failed = true;
    } else if (ctxt && ctxt->inputNr == 0 && ctxt->lastError.domain == XML_FROM_IO) {
        // the source could not be opened (or was refused): nothing was parsed, which is no success
        raiseParseError(ctxt, filename, base->errorLog);
        failed = true;
    }
    Ref<> target = borrow(self->pythonTarget ? self->pythonTarget : Py_None);
    if (failed) {
        Ref<> pending = steal(compat::fetchRaised());
        Ref<> ignored = steal(PyObject_CallMethod(target.get(), "close", nullptr));
        if (!ignored) PyErr_Clear();
        compat::restoreRaised(pending.release());
        return nullptr;
    }
    return PyObject_CallMethod(target.get(), "close", nullptr);
}

PyObject* targetHandleParseResult(KruxParserContext* base, KruxBaseParser* parser, xmlDoc* result,
                                  PyObject* filename) noexcept {
    return finishTargetParse(asTargetContext(base), parser, result, filename);
}

xmlDoc* targetHandleParseResultDoc(KruxParserContext* base, KruxBaseParser* parser, xmlDoc* result,
                                   PyObject* filename) noexcept {
    Ref<> value = steal(finishTargetParse(asTargetContext(base), parser, result, filename));
    if (!value) return nullptr;
    // the value leaves the document-parsing path as an exception that the front ends catch
    Ref<> carrier = steal(PyObject_CallOneArg(targetState.resultClass, value.get()));
    if (carrier) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(carrier.get())), carrier.get());
    return nullptr;
}

PyObject* targetContextCopy(KruxParserContext* base) noexcept {
    Ref<> copy = steal(parserContextOps.copy(base));
    if (!copy) return nullptr;
    if (!PyObject_TypeCheck(copy.get(), &KruxTargetParserContextType)) {
        PyErr_SetString(PyExc_TypeError, "context copy is not a target parser context");
        return nullptr;
    }
    KruxTargetParserContext* self = asTargetContext(base);
    KruxTargetParserContext* made = asTargetContext(copy.get());
    Py_XSETREF(made->base.parser, newRef(self->base.parser ? self->base.parser : Py_None));
    if (targetContextOps(made)->setTarget(made, self->pythonTarget ? self->pythonTarget : Py_None) < 0) return nullptr;
    return copy.release();
}

}  // namespace

const TargetParserContextOps targetParserContextOps = {
    {
        {
            saxParserContextOps.base.base,
            targetContextCopy,
            saxParserContextOps.base.linkParserCtxt,
            saxParserContextOps.base.resetParserCtxt,
            saxParserContextOps.base.prepare,
            saxParserContextOps.base.cleanup,
            targetHandleParseResult,
            targetHandleParseResultDoc,
        },
        saxParserContextOps.setTargetObject,
        saxParserContextOps.installTargetHandlers,
        saxParserContextOps.installEventHandlers,
        saxParserContextOps.setEventFilter,
        saxParserContextOps.startDocument,
        saxParserContextOps.pushEvent,
        saxParserContextOps.flushEvents,
        saxParserContextOps.stopOnPythonException,
    },
    targetSetTarget,
    targetFreeStrayDoc,
};

namespace {

PyObject* targetContextNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    Ref<> op = steal(saxContextNew(type, args, kwargs));
    if (!op) return nullptr;
    KruxTargetParserContext* self = asTargetContext(op.get());
    self->base.base.base.base.ops = &targetParserContextOps.base.base.base;
    self->pythonTarget = newRef(Py_None);
    return op.release();
}

int targetContextTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asTargetContext(op)->pythonTarget);
    return saxContextTraverse(op, visit, arg);
}

int targetContextClear(PyObject* op) noexcept {
    Py_CLEAR(asTargetContext(op)->pythonTarget);
    return saxContextClearSlot(op);
}

void targetContextDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    Py_CLEAR(asTargetContext(op)->pythonTarget);
    saxContextDealloc(op);
}

}  // namespace

PyTypeObject KruxTargetParserContextType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._TargetParserContext",
    .tp_basicsize = sizeof(KruxTargetParserContext),
    .tp_dealloc = targetContextDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "This class maps SAX2 events to the ET parser target interface.\n    ",
    .tp_traverse = targetContextTraverse,
    .tp_clear = targetContextClear,
    .tp_base = &KruxSaxParserContextType,
    .tp_init = saxContextInit,
    .tp_new = targetContextNew,
};

PyObject* newTargetParserContext(KruxBaseParser* parser, PyObject* target) noexcept {
    Ref<> context = steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&KruxTargetParserContextType),
                                              reinterpret_cast<PyObject*>(parser)));
    if (!context) return nullptr;
    KruxTargetParserContext* self = asTargetContext(context.get());
    if (targetContextOps(self)->setTarget(self, target) < 0) return nullptr;
    return context.release();
}

// ---- start-up ----------------------------------------------------------------------------------------------

int readyParserTargetTypes(PyObject* module) noexcept {
    if (readyType(module, &KruxPythonSaxParserTargetType, &wrapperOps, false) < 0) return -1;
    return readyType(module, &KruxTargetParserContextType, &targetParserContextOps, false);
}

int initParserTargetGlobals(PyObject* module) noexcept {
    Ref<> ns = steal(runBody("target_parser_result_class", nullptr));
    if (!ns) return -1;
    PyObject* cls = nullptr;
    if (compat::dictGetItemStringRef(ns.get(), "_TargetParserResult", &cls) == 0)
        PyErr_SetString(PyExc_ImportError, "init krux.arbo: _TargetParserResult");
    if (!cls || keepGlobal(&targetState.resultClass, cls) < 0) return -1;
    return PyModule_AddObjectRef(module, "_TargetParserResult", cls);
}

PyObject* takeTargetParserResult() noexcept {
    // the carrier is told apart without a lookup that could fail and replace the pending exception
    if (!targetState.resultClass || !PyErr_ExceptionMatches(targetState.resultClass)) return nullptr;
    Ref<> carrier = steal(compat::fetchRaised());
    return PyObject_GetAttrString(carrier.get(), "result");
}

}  // namespace krux
