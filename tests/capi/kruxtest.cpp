// _kruxtest: a test-only module. It reaches krux.arbo's internal classes through their published
// __vtable__ capsules, as sibling modules do, and runs Python callbacks from inside libxml2 calls.
#include <Python.h>
#include <libxml/parser.h>
#include <libxml/SAX2.h>

#include <cstring>

#include "exception_context.h"
#include "ref.h"
#include "versions.h"

namespace krux::test {
namespace {

template <typename Ops>
const Ops* opsOf(PyObject* obj) {
    Ref<> capsule = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__vtable__"));
    if (!capsule) return nullptr;
    return static_cast<const Ops*>(PyCapsule_GetPointer(capsule.get(), nullptr));
}

KruxExceptionContext* asContext(PyObject* obj) { return reinterpret_cast<KruxExceptionContext*>(obj); }

PyObject* ctxStoreException(PyObject*, PyObject* args) {
    PyObject *ctx, *exc;
    if (!PyArg_ParseTuple(args, "OO", &ctx, &exc)) return nullptr;
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops || ops->storeException(asContext(ctx), exc) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Calls func(*args) the way a libxml2 callback would: an exception is stored, never propagated.
PyObject* ctxCall(PyObject*, PyObject* args) {
    PyObject *ctx, *func, *callArgs = nullptr;
    if (!PyArg_ParseTuple(args, "OO|O!", &ctx, &func, &PyTuple_Type, &callArgs)) return nullptr;
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops) return nullptr;
    Ref<> empty = steal(PyTuple_New(0));
    Ref<> result = steal(PyObject_Call(func, callArgs ? callArgs : empty.get(), nullptr));
    if (!result) ops->storeRaised(asContext(ctx));
    return PyBool_FromLong(!result);
}

PyObject* ctxStoreRaised(PyObject*, PyObject* ctx) {
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops) return nullptr;
    ops->storeRaised(asContext(ctx));
    Py_RETURN_NONE;
}

PyObject* ctxHasStored(PyObject*, PyObject* ctx) {
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops) return nullptr;
    return PyBool_FromLong(ops->hasStoredException(asContext(ctx)));
}

PyObject* ctxRaiseIfStored(PyObject*, PyObject* ctx) {
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops || ops->raiseIfStored(asContext(ctx)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* ctxClear(PyObject*, PyObject* ctx) {
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops) return nullptr;
    return PyLong_FromLong(ops->clear(asContext(ctx)));
}

PyObject* storeAdd(PyObject*, PyObject* args) {
    PyObject *store, *obj;
    if (!PyArg_ParseTuple(args, "OO", &store, &obj)) return nullptr;
    auto ops = opsOf<TempStoreOps>(store);
    if (!ops || ops->add(reinterpret_cast<KruxTempStore*>(store), obj) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* storeClear(PyObject*, PyObject* store) {
    auto ops = opsOf<TempStoreOps>(store);
    if (!ops || ops->clear(reinterpret_cast<KruxTempStore*>(store)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* storeContents(PyObject*, PyObject* store) {
    return newRef(reinterpret_cast<KruxTempStore*>(store)->storage);
}

// ---- a real libxml2 callback path -------------------------------------------------------------------

struct SaxState {
    KruxExceptionContext* ctx;
    const ExceptionContextOps* ops;
    PyObject* func;
    xmlParserCtxt* parser;
};

void onStartElement(void* user, const xmlChar* localname, const xmlChar*, const xmlChar*, int,
                    const xmlChar**, int, int, const xmlChar**) noexcept {
    auto* state = static_cast<SaxState*>(static_cast<xmlParserCtxt*>(user)->_private);
    GilAcquire gil;  // libxml2 runs this with the GIL released
    Ref<> result = steal(PyObject_CallFunction(state->func, "s", reinterpret_cast<const char*>(localname)));
    if (!result) {
        state->ops->storeRaised(state->ctx);
        xmlStopParser(state->parser);
    }
}

// Parses data with SAX, calling func(tag) for every start tag with the GIL released around libxml2.
PyObject* parseWithCallback(PyObject*, PyObject* args) {
    PyObject *ctx, *func;
    const char* data;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oy#O", &ctx, &data, &size, &func)) return nullptr;
    auto ops = opsOf<ExceptionContextOps>(ctx);
    if (!ops) return nullptr;
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof(sax));
    xmlSAXVersion(&sax, 2);
    sax.startElementNs = onStartElement;
    xmlParserCtxt* parser = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
    if (!parser) return PyErr_NoMemory();
    SaxState state{asContext(ctx), ops, func, parser};
    parser->_private = &state;
    int rc;
    {
        GilRelease nogil;
        rc = xmlParseChunk(parser, data, static_cast<int>(size), 1);
    }
    xmlFreeParserCtxt(parser);
    if (ops->raiseIfStored(asContext(ctx)) < 0) return nullptr;  // the callback's error wins
    return PyLong_FromLong(rc);
}

// ---- version helpers ----------------------------------------------------------------------------------

PyObject* unpackInt(PyObject*, PyObject* args) {
    int v, base = 100;
    if (!PyArg_ParseTuple(args, "i|i", &v, &base)) return nullptr;
    return unpackIntVersion(v, base);
}

PyObject* unpackDotted(PyObject*, PyObject* arg) { return unpackDottedVersion(arg); }
PyObject* libFeatures(PyObject*, PyObject*) { return copyLibFeatures(); }

PyObject* runtimeVersion(PyObject*, PyObject* arg) {
    if (!PyBytes_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "bytes expected");
        return nullptr;
    }
    int n = runtimeVersionNumber(PyBytes_AS_STRING(arg));
    if (n < 0) return nullptr;
    return PyLong_FromLong(n);
}

PyMethodDef methods[] = {
    {"ctx_store_exception", ctxStoreException, METH_VARARGS, nullptr},
    {"ctx_call", ctxCall, METH_VARARGS, nullptr},
    {"ctx_store_raised", ctxStoreRaised, METH_O, nullptr},
    {"ctx_has_stored", ctxHasStored, METH_O, nullptr},
    {"ctx_raise_if_stored", ctxRaiseIfStored, METH_O, nullptr},
    {"ctx_clear", ctxClear, METH_O, nullptr},
    {"store_add", storeAdd, METH_VARARGS, nullptr},
    {"store_clear", storeClear, METH_O, nullptr},
    {"store_contents", storeContents, METH_O, nullptr},
    {"parse_with_callback", parseWithCallback, METH_VARARGS, nullptr},
    {"unpack_int_version", unpackInt, METH_VARARGS, nullptr},
    {"unpack_dotted_version", unpackDotted, METH_O, nullptr},
    {"copy_lib_features", libFeatures, METH_NOARGS, nullptr},
    {"runtime_version_number", runtimeVersion, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_kruxtest", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace krux::test

extern "C" PyMODINIT_FUNC PyInit__kruxtest(void) { return PyModuleDef_Init(&krux::test::def); }
