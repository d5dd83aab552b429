// Schematron: the class exists with its signature and exceptions, but this build has no Schematron engine,
// so constructing one always fails and an instance never becomes usable.
#include "arbo/validate/schematron.h"

#include <libxml/tree.h>

#include "core/args.h"
#include "core/dicthold.h"
#include "arbo/validate/dtd.h"
#include "arbo/base/startup.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
constexpr char kNoSupport[] = "krux.arbo was compiled without Schematron support.";
constexpr char kNotInitialised[] = "Schematron instance not initialised";
}  // namespace msg

namespace {

struct KruxSchematron {
    KruxValidator base;
    void* schema;      /// a compiled schema; never set by this build
    xmlDoc* schemaDoc;  /// owned: the schema's document; never set by this build
};

KruxSchematron* asSchematron(PyObject* op) noexcept { return reinterpret_cast<KruxSchematron*>(op); }

PyObject* schematronNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = validatorAlloc(type);
    if (self) {
        asSchematron(self)->schema = nullptr;
        asSchematron(self)->schemaDoc = nullptr;
    }
    return self;
}

int schematronInit(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"arbo", "file"};
    PyObject* v[2] = {Py_None, Py_None};
    if (parseTupleArguments(signature("Schematron", kwlist, 1, 0), args, kwargs, v) < 0) return -1;
    return raiseKruxError(errorsState.schematronError, msg::kNoSupport);
}

PyObject* schematronCall(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const names[] = {"arbo"};  // by position only
    PyObject* arbo = nullptr;
    if (parseTupleArguments(signature("__call__", names, 1, 1, 1), args, kwargs, &arbo) < 0) return nullptr;
    // without an engine no schema is ever compiled: every call ends here
    (void)self;
    PyErr_SetString(PyExc_AssertionError, msg::kNotInitialised);
    return nullptr;
}

void schematronDealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    if (xmlDoc* doc = asSchematron(self)->schemaDoc) {
        asSchematron(self)->schemaDoc = nullptr;
        freeXmlDoc(doc);
    }
    validatorDealloc(self);
}

PyMethodDef kSchematronMethods[] = {
    // coexists with the tp_call wrapper so that __call__ carries this docstring; calls still go through tp_call
    {"__call__", asCFunction(schematronCall), METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, arbo, /)\n--\n\nValidate doc using Schematron.\n\n"
     "Returns true if the document is valid, false if not."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject KruxSchematronType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.Schematron",
    .tp_basicsize = sizeof(KruxSchematron),
    .tp_dealloc = schematronDealloc,
    .tp_call = schematronCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Schematron(arbo=None, *, file=None)\n--\n\n"
              "    A Schematron validator.\n\n"
              "    Pass a root Element or an ElementTree to turn it into a validator.\n"
              "    Alternatively, pass a filename as keyword argument 'file' to parse from\n"
              "    the file system.\n\n"
              "    Schematron is not supported by this build: creating a validator raises\n"
              "    SchematronError.\n    ",
    .tp_traverse = validatorTraverse,
    .tp_clear = validatorClear,
    .tp_methods = kSchematronMethods,
    .tp_base = &KruxValidatorType,
    .tp_init = schematronInit,
    .tp_new = schematronNew,
};

}  // namespace

int readySchematronType(PyObject* module) noexcept {
    return readyType(module, &KruxSchematronType, &validatorOps, true);
}

}  // namespace krux
