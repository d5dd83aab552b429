// The exception tree of krux.arbo and the error code tables ErrorLevels, ErrorDomains, ErrorTypes and
// RelaxNGErrorTypes.
#include <cstring>

#include "arbo/base/startup.h"
#include "core/args.h"
#include "core/ref.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace {

#include "arbo/errors/errortables.inc"

// ---- the exception classes with static types -------------------------------------------------------

struct ExceptionSpec {
    // Receives the finished type object once readyExceptionTypes has readied it, so the rest of
    // the module can reach each exception class through errorsState.
    PyObject** slot;
    const char* name;  // qualified: "krux.arbo.Name"
    // Must index an earlier entry, because the loop in readyExceptionTypes fills the base's type
    // object before any class that inherits from it; for example, 4 (NamespaceRegistryError)
    // derives from 3 (KruxRegistryError).
    int base;          // index into kExceptions, or -1 for the built-in Exception
    const char* doc;   // nullptr: no docstring
};

// The order of the rows is part of the contract: every base field is a position in this array, so
// inserting or removing a row means renumbering every later base.
const ExceptionSpec kExceptions[] = {
    {&errorsState.error, "krux.arbo.Error", -1, nullptr},
    {&errorsState.kruxError, "krux.arbo.KruxError", 0,
     "Main exception base class for krux.  All other exceptions inherit from\n    this one.\n    "},
    {&errorsState.c14nError, "krux.arbo.C14NError", 1, "Error during C14N serialisation.\n    "},
    {&errorsState.kruxRegistryError, "krux.arbo.KruxRegistryError", 1, "Base class of krux registry errors.\n    "},
    {&errorsState.namespaceRegistryError, "krux.arbo.NamespaceRegistryError", 3,
     "Error registering a namespace extension.\n    "},
    {&errorsState.parserError, "krux.arbo.ParserError", 1, "Internal krux parser error.\n    "},
    {&errorsState.serialisationError, "krux.arbo.SerialisationError", 1,
     "A libxml2 error that occurred during serialisation.\n    "},
    {&errorsState.xincludeError, "krux.arbo.XIncludeError", 1, "Error during XInclude processing.\n    "},
    {&errorsState.xpathError, "krux.arbo.XPathError", 1, "Base class of all XPath errors.\n    "},
    {&errorsState.xpathEvalError, "krux.arbo.XPathEvalError", 8, "Error during XPath evaluation.\n    "},
    {&errorsState.xpathFunctionError, "krux.arbo.XPathFunctionError", 9,
     "Internal error looking up an XPath extension function.\n    "},
    {&errorsState.xpathResultError, "krux.arbo.XPathResultError", 9, "Error handling an XPath result.\n    "},
    {&errorsState.xsltError, "krux.arbo.XSLTError", 1, "Base class of all XSLT errors.\n    "},
    {&errorsState.xsltParseError, "krux.arbo.XSLTParseError", 12, "Error parsing a stylesheet document.\n    "},
    {&errorsState.xsltApplyError, "krux.arbo.XSLTApplyError", 12, "Error running an XSL transformation.\n    "},
    {&errorsState.xsltExtensionError, "krux.arbo.XSLTExtensionError", 12, "Error registering an XSLT extension.\n    "},
    {&errorsState.documentInvalid, "krux.arbo.DocumentInvalid", 1,
     "Validation error.\n\n    Raised by all document validators when their ``assertValid(tree)``\n"
     "    method fails.\n    "},
    {&errorsState.dtdError, "krux.arbo.DTDError", 1, "Base class for DTD errors.\n    "},
    {&errorsState.dtdParseError, "krux.arbo.DTDParseError", 17, "Error while parsing a DTD.\n    "},
    {&errorsState.dtdValidateError, "krux.arbo.DTDValidateError", 17,
     "Error while validating an XML document with a DTD.\n    "},
    {&errorsState.relaxNGError, "krux.arbo.RelaxNGError", 1, "Base class for RelaxNG errors.\n    "},
    {&errorsState.relaxNGParseError, "krux.arbo.RelaxNGParseError", 20,
     "Error while parsing an XML document as RelaxNG.\n    "},
    {&errorsState.relaxNGValidateError, "krux.arbo.RelaxNGValidateError", 20,
     "Error while validating an XML document with a RelaxNG schema.\n    "},
    {&errorsState.xmlSchemaError, "krux.arbo.XMLSchemaError", 1, "Base class of all XML Schema errors\n    "},
    {&errorsState.xmlSchemaParseError, "krux.arbo.XMLSchemaParseError", 23,
     "Error while parsing an XML document as XML Schema.\n    "},
    {&errorsState.xmlSchemaValidateError, "krux.arbo.XMLSchemaValidateError", 23,
     "Error while validating an XML document with an XML Schema.\n    "},
    {&errorsState.schematronError, "krux.arbo.SchematronError", 1, "Base class of all Schematron errors.\n    "},
    {&errorsState.schematronParseError, "krux.arbo.SchematronParseError", 26,
     "Error while parsing an XML document as Schematron schema.\n    "},
    {&errorsState.schematronValidateError, "krux.arbo.SchematronValidateError", 26,
     "Error while validating an XML document with a Schematron schema.\n    "},
};
// The number of rows, which is also the size of gExceptionTypes.
constexpr size_t kExceptionCount = sizeof(kExceptions) / sizeof(kExceptions[0]);

// Static type objects; filled at start-up because their first base is only known at run time.
PyTypeObject gExceptionTypes[kExceptionCount];

// KruxError(message, error_log=None): the message through the initialiser after Error, and a snapshot
// of the given log (or of the thread's global log).
int kruxErrorInit(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    // message has no default, so it must be given; error_log defaults to None.
    static const char* const keywords[] = {"message", "error_log"};
    PyObject* v[2] = {nullptr, Py_None};
    if (parseTupleArguments(signature("__init__", keywords, 2, 1), args, kwds, v) < 0) return -1;
    PyObject *message = v[0], *errorLog = v[1];
    // The initialiser of the class that follows Error in the instance's MRO is called, not Error's
    // own. For KruxError the MRO is (KruxError, Error, Exception, ...), so next becomes Exception,
    // the fallback kept when Error is missing or comes last.
    PyObject* mro = Py_TYPE(self)->tp_mro;  // borrowed
    PyObject* next = PyExc_Exception;
    if (mro && PyTuple_Check(mro)) {
        // The bound i + 1 < size keeps the read of item i + 1 inside the tuple.
        for (Py_ssize_t i = 0; i + 1 < PyTuple_GET_SIZE(mro); ++i) {
            if (PyTuple_GET_ITEM(mro, i) == errorsState.error) {
                next = PyTuple_GET_ITEM(mro, i + 1);
                break;
            }
        }
    }
    Ref<> init = steal(PyObject_GetAttrString(next, "__init__"));
    if (!init) return -1;
    // Only self and message are passed on; error_log is consumed here and never reaches the base
    // initialiser.
    Ref<> result = steal(PyObject_CallFunctionObjArgs(init.get(), self, message, nullptr));
    if (!result) return -1;
    Ref<> snapshot;
    // With no log given, the snapshot comes from the thread's global log; when that is None, a new
    // empty list log stands in.
    if (errorLog == Py_None) {
        Ref<> global = steal(getGlobalErrorLog());
        if (!global) return -1;
        snapshot = global.get() == Py_None ? steal(newEmptyListErrorLog()) : steal(copyErrorLog(global.get()));
    } else {
        // Any object with a copy() method is accepted as a log; its copy is stored, so later
        // changes to the caller's log do not reach the exception.
        snapshot = steal(PyObject_CallMethod(errorLog, "copy", nullptr));
    }
    if (!snapshot) return -1;
    // Returns 0 or -1, as tp_init requires.
    return PyObject_SetAttrString(self, "error_log", snapshot.get());
}

int readyExceptionTypes(PyObject* module) noexcept {
    for (size_t i = 0; i < kExceptionCount; ++i) {
        const ExceptionSpec& spec = kExceptions[i];
        PyTypeObject* type = &gExceptionTypes[i];
        // A type whose tp_name is already set is not filled again, so a second call only readies
        // and republishes the structs it filled before.
        if (!type->tp_name) {
            // The built-in exception object's layout, creation and collector support are inherited.
            static const PyTypeObject blank = {PyVarObject_HEAD_INIT(nullptr, 0)};
            // Resets the struct to a bare object header with every slot zero, so only the fields
            // set below differ from what the base provides.
            std::memcpy(static_cast<void*>(type), &blank, sizeof(PyTypeObject));
            type->tp_name = spec.name;
            type->tp_doc = spec.doc;
            // No GC flag is set here; the layout and collector support come from the built-in
            // exception base, as the comment above says.
            type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
            type->tp_base = spec.base < 0 ? reinterpret_cast<PyTypeObject*>(PyExc_Exception)
                                          : &gExceptionTypes[spec.base];
            // Only KruxError gets kruxErrorInit; its subclasses here leave tp_init empty and
            // inherit it during readying.
            if (spec.slot == &errorsState.kruxError) type->tp_init = kruxErrorInit;
        }
        // A failure stops the loop with the later slots still unset; the entries before it stay
        // published.
        if (readyType(module, type, nullptr, true) < 0) return -1;
        *spec.slot = reinterpret_cast<PyObject*>(type);
    }
    return 0;
}

// ---- classes made by class statements (in python/krux/_arbo_body.py) -------------------------------

// Runs a function of the module's Python part with the given keyword arguments and publishes (and keeps)
// the classes it defines.
int defineClasses(PyObject* module, const char* function, PyObject* kwargs,
                  std::initializer_list<std::pair<const char*, PyObject**>> classes) noexcept {
    // runBody gives the namespace that the Python function's class statements filled.
    Ref<> ns = steal(runBody(function, kwargs));
    if (!ns) return -1;
    for (const auto& [name, slot] : classes) {
        Ref<> cls = steal(bodyName(ns.get(), name));
        // keepGlobal is handed its own new reference, separate from the one PyModule_AddObjectRef
        // adds for the module. An error part-way leaves the earlier classes already kept and
        // published.
        if (!cls || keepGlobal(slot, newRef(cls.get())) < 0 || PyModule_AddObjectRef(module, name, cls.get()) < 0)
            return -1;
    }
    return 0;
}

// ---- the code tables -------------------------------------------------------------------------------


// Fills one class from NAME=value lines: one attribute per row, _names and _getName for the reverse.
int fillErrorConstants(PyObject* cls, const char* text) noexcept {
    Ref<> names = steal(PyDict_New());
    // _names maps each value back to its name; it is attached before any row is read, so it is
    // present even if parsing later fails.
    if (!names || PyObject_SetAttrString(cls, "_names", names.get()) < 0) return -1;
    Ref<> getName = steal(PyObject_GetAttrString(names.get(), "get"));
    // The bound get of that dict, so a lookup of an unknown value gives None instead of raising.
    if (!getName || PyObject_SetAttrString(cls, "_getName", getName.get()) < 0) return -1;
    for (const char* line = text; *line;) {
        const char* end = std::strchr(line, '\n');
        // The last row may lack a trailing newline; its end is then the string's terminator.
        if (!end) end = line + std::strlen(line);
        // Empty rows, such as a blank line or a doubled newline, are skipped.
        if (end != line) {
            const char* eq = static_cast<const char*>(std::memchr(line, '=', end - line));
            if (!eq) {
                PyErr_SetString(PyExc_ValueError, "malformed error constant row");
                return -1;
            }
            Ref<> name = steal(PyUnicode_FromStringAndSize(line, eq - line));
            if (!name) return -1;
            // For the row "WARNING=2" the name is "WARNING" and the value text is "2", which is
            // parsed in base 10 below.
            Ref<> valueText = steal(PyUnicode_FromStringAndSize(eq + 1, end - eq - 1));
            if (!valueText) return -1;
            Ref<> value = steal(PyLong_FromUnicodeObject(valueText.get(), 10));
            // The class gets the attribute WARNING = 2 and _names gets 2 -> "WARNING". When two
            // rows share a value, the later name replaces the earlier one in _names, while both
            // attributes remain.
            if (!value || PyObject_SetAttr(cls, name.get(), value.get()) < 0 ||
                PyDict_SetItem(names.get(), value.get(), name.get()) < 0)
                return -1;
        }
        // Steps past the newline, or stays on the terminator so the loop condition ends the walk.
        line = *end ? end + 1 : end;
    }
    return 0;
}

}  // namespace

// The module-wide table of class pointers that all the readying and init functions below fill.
ErrorsState errorsState;

int raiseKruxError(PyObject* excClass, const char* message) noexcept {
    // The class is called with the message as its one argument, so the class's own initialiser
    // runs, including the error-log snapshot of KruxError.
    Ref<> exc = steal(PyObject_CallFunction(excClass, "s", message));
    // Raises the instance under its actual type. When construction fails, the exception it set
    // stays current instead.
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    // Always -1, so callers can return the result directly.
    return -1;
}

int readyErrorLogTypes(PyObject* module) noexcept {
    // The exception types come first; the error-log classes are readied only after they succeed.
    if (readyExceptionTypes(module) < 0) return -1;
    return readyErrorLogClasses(module);
}

int initSyntaxErrorClass(PyObject* module) noexcept {
    // The Python body sees KruxError as a global. This needs readyExceptionTypes to have run,
    // since the value is read from errorsState.
    Ref<> globals = steal(Py_BuildValue("{sO}", "KruxError", errorsState.kruxError));
    if (!globals) return -1;
    // Publishes KruxSyntaxError and keeps it in errorsState for initParseErrorClasses.
    return defineClasses(module, "syntax_error_class", globals.get(), {{"KruxSyntaxError", &errorsState.kruxSyntaxError}});
}

int initErrorLogModule(PyObject* module) noexcept {
    if (initErrorLogFunctions(module) < 0) return -1;
    // The four table classes are made with no extra globals, and their constants are filled in
    // afterwards.
    if (defineClasses(module, "error_table_classes", nullptr,
                      {{"ErrorLevels", &errorsState.errorLevels},
                       {"ErrorDomains", &errorsState.errorDomains},
                       {"ErrorTypes", &errorsState.errorTypes},
                       {"RelaxNGErrorTypes", &errorsState.relaxNGErrorTypes}}) < 0)
        return -1;
    const std::pair<const char*, const char*> tables[] = {
        {"ErrorLevels", kErrorLevelsText},
        {"ErrorDomains", kErrorDomainsText},
        {"ErrorTypes", kErrorTypesText},
        {"RelaxNGErrorTypes", kRelaxNGErrorTypesText},
    };
    for (const auto& [name, text] : tables) {
        // Looked up in the module's namespace, where the class statements put them.
        Ref<> cls = steal(PyObject_GetAttrString(module, name));
        if (!cls || fillErrorConstants(cls.get(), text) < 0) return -1;
    }
    return 0;
}

int initParseErrorClasses(PyObject* module) noexcept {
    // Depends on initSyntaxErrorClass having run before it; otherwise import fails with this
    // message.
    if (!errorsState.kruxSyntaxError) {
        PyErr_SetString(PyExc_ImportError, "init krux.arbo: KruxSyntaxError");
        return -1;
    }
    Ref<> globals = steal(Py_BuildValue("{sO}", "KruxSyntaxError", errorsState.kruxSyntaxError));
    if (!globals) return -1;
    return defineClasses(module, "parse_error_classes", globals.get(),
                         {{"ParseError", &errorsState.parseError}, {"XMLSyntaxError", &errorsState.xmlSyntaxError}});
}

int initSyntaxAssertionErrorClass(PyObject* module) noexcept {
    // Depends on initParseErrorClasses having stored XMLSyntaxError.
    if (!errorsState.xmlSyntaxError) {
        PyErr_SetString(PyExc_ImportError, "init krux.arbo: XMLSyntaxError");
        return -1;
    }
    // Besides XMLSyntaxError, the body receives the module itself under the name _arbo.
    Ref<> globals = steal(Py_BuildValue("{sOsO}", "XMLSyntaxError", errorsState.xmlSyntaxError, "_arbo", module));
    if (!globals) return -1;
    return defineClasses(module, "syntax_assertion_error_class", globals.get(),
                         {{"XMLSyntaxAssertionError", &errorsState.xmlSyntaxAssertionError}});
}

}  // namespace krux
