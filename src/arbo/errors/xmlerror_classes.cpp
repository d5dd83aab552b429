// The exception tree of krux.arbo and the error code tables ErrorLevels, ErrorDomains, ErrorTypes and
// RelaxNGErrorTypes.
#include <cstring>

#include "core/args.h"
#include "arbo/module/module.h"
#include "core/ref.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace {

#include "arbo/errors/errortables.inc"

// ---- the exception classes with static types -------------------------------------------------------

struct ExceptionSpec {
    PyObject** slot;
    const char* name;  // qualified: "krux.arbo.Name"
    int base;          // index into kExceptions, or -1 for the built-in Exception
    const char* doc;   // nullptr: no docstring
};

const ExceptionSpec kExceptions[] = {
    {&gError, "krux.arbo.Error", -1, nullptr},
    {&gKruxError, "krux.arbo.KruxError", 0,
     "Main exception base class for krux.  All other exceptions inherit from\n    this one.\n    "},
    {&gC14NError, "krux.arbo.C14NError", 1, "Error during C14N serialisation.\n    "},
    {&gKruxRegistryError, "krux.arbo.KruxRegistryError", 1, "Base class of krux registry errors.\n    "},
    {&gNamespaceRegistryError, "krux.arbo.NamespaceRegistryError", 3,
     "Error registering a namespace extension.\n    "},
    {&gParserError, "krux.arbo.ParserError", 1, "Internal krux parser error.\n    "},
    {&gSerialisationError, "krux.arbo.SerialisationError", 1,
     "A libxml2 error that occurred during serialisation.\n    "},
    {&gXIncludeError, "krux.arbo.XIncludeError", 1, "Error during XInclude processing.\n    "},
    {&gXPathError, "krux.arbo.XPathError", 1, "Base class of all XPath errors.\n    "},
    {&gXPathEvalError, "krux.arbo.XPathEvalError", 8, "Error during XPath evaluation.\n    "},
    {&gXPathFunctionError, "krux.arbo.XPathFunctionError", 9,
     "Internal error looking up an XPath extension function.\n    "},
    {&gXPathResultError, "krux.arbo.XPathResultError", 9, "Error handling an XPath result.\n    "},
    {&gXSLTError, "krux.arbo.XSLTError", 1, "Base class of all XSLT errors.\n    "},
    {&gXSLTParseError, "krux.arbo.XSLTParseError", 12, "Error parsing a stylesheet document.\n    "},
    {&gXSLTApplyError, "krux.arbo.XSLTApplyError", 12, "Error running an XSL transformation.\n    "},
    {&gXSLTExtensionError, "krux.arbo.XSLTExtensionError", 12, "Error registering an XSLT extension.\n    "},
    {&gDocumentInvalid, "krux.arbo.DocumentInvalid", 1,
     "Validation error.\n\n    Raised by all document validators when their ``assertValid(tree)``\n"
     "    method fails.\n    "},
    {&gDTDError, "krux.arbo.DTDError", 1, "Base class for DTD errors.\n    "},
    {&gDTDParseError, "krux.arbo.DTDParseError", 17, "Error while parsing a DTD.\n    "},
    {&gDTDValidateError, "krux.arbo.DTDValidateError", 17,
     "Error while validating an XML document with a DTD.\n    "},
    {&gRelaxNGError, "krux.arbo.RelaxNGError", 1, "Base class for RelaxNG errors.\n    "},
    {&gRelaxNGParseError, "krux.arbo.RelaxNGParseError", 20,
     "Error while parsing an XML document as RelaxNG.\n    "},
    {&gRelaxNGValidateError, "krux.arbo.RelaxNGValidateError", 20,
     "Error while validating an XML document with a RelaxNG schema.\n    "},
    {&gXMLSchemaError, "krux.arbo.XMLSchemaError", 1, "Base class of all XML Schema errors\n    "},
    {&gXMLSchemaParseError, "krux.arbo.XMLSchemaParseError", 23,
     "Error while parsing an XML document as XML Schema.\n    "},
    {&gXMLSchemaValidateError, "krux.arbo.XMLSchemaValidateError", 23,
     "Error while validating an XML document with an XML Schema.\n    "},
    {&gSchematronError, "krux.arbo.SchematronError", 1, "Base class of all Schematron errors.\n    "},
    {&gSchematronParseError, "krux.arbo.SchematronParseError", 26,
     "Error while parsing an XML document as Schematron schema.\n    "},
    {&gSchematronValidateError, "krux.arbo.SchematronValidateError", 26,
     "Error while validating an XML document with a Schematron schema.\n    "},
};
constexpr size_t kExceptionCount = sizeof(kExceptions) / sizeof(kExceptions[0]);

// Static type objects; filled at start-up because their first base is only known at run time.
PyTypeObject gExceptionTypes[kExceptionCount];

// KruxError(message, error_log=None): the message through the initialiser after Error, and a snapshot
// of the given log (or of the thread's global log).
int kruxErrorInit(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    static const char* const keywords[] = {"message", "error_log"};
    PyObject* v[2] = {nullptr, Py_None};
    if (parseTupleArguments({"__init__", keywords, 2, 2, 1}, args, kwds, v) < 0) return -1;
    PyObject *message = v[0], *errorLog = v[1];
    PyObject* mro = Py_TYPE(self)->tp_mro;  // borrowed
    PyObject* next = PyExc_Exception;
    if (mro && PyTuple_Check(mro)) {
        for (Py_ssize_t i = 0; i + 1 < PyTuple_GET_SIZE(mro); ++i) {
            if (PyTuple_GET_ITEM(mro, i) == gError) {
                next = PyTuple_GET_ITEM(mro, i + 1);
                break;
            }
        }
    }
    Ref<> init = steal(PyObject_GetAttrString(next, "__init__"));
    if (!init) return -1;
    Ref<> result = steal(PyObject_CallFunctionObjArgs(init.get(), self, message, nullptr));
    if (!result) return -1;
    Ref<> snapshot;
    if (errorLog == Py_None) {
        Ref<> global = steal(getGlobalErrorLog());
        if (!global) return -1;
        snapshot = global.get() == Py_None ? steal(newEmptyListErrorLog()) : steal(copyErrorLog(global.get()));
    } else {
        snapshot = steal(PyObject_CallMethod(errorLog, "copy", nullptr));
    }
    if (!snapshot) return -1;
    return PyObject_SetAttrString(self, "error_log", snapshot.get());
}

int readyExceptionTypes(PyObject* module) noexcept {
    for (size_t i = 0; i < kExceptionCount; ++i) {
        const ExceptionSpec& spec = kExceptions[i];
        PyTypeObject* type = &gExceptionTypes[i];
        if (!type->tp_name) {
            // The built-in exception object's layout, creation and collector support are inherited.
            static const PyTypeObject blank = {PyVarObject_HEAD_INIT(nullptr, 0)};
            std::memcpy(static_cast<void*>(type), &blank, sizeof(PyTypeObject));
            type->tp_name = spec.name;
            type->tp_doc = spec.doc;
            type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
            type->tp_base = spec.base < 0 ? reinterpret_cast<PyTypeObject*>(PyExc_Exception)
                                          : &gExceptionTypes[spec.base];
            if (spec.slot == &gKruxError) type->tp_init = kruxErrorInit;
        }
        if (readyType(module, type, nullptr, true) < 0) return -1;
        *spec.slot = reinterpret_cast<PyObject*>(type);
    }
    return 0;
}

// ---- classes made by class statements --------------------------------------------------------------

constexpr char kSyntaxErrorSource[] = R"PY(
class KruxSyntaxError(KruxError, SyntaxError):
    """Base class for all syntax errors.
    """
)PY";

constexpr char kParseErrorSource[] = R"PY(
class ParseError(KruxSyntaxError):
    """Syntax error while parsing an XML document.

    For compatibility with ElementTree 1.3 and later.
    """
    def __init__(self, message, code, line, column, filename=None):
        super(ParseError, self).__init__(message)
        offset = column - 1
        self.lineno = line
        self.offset = offset
        self.code = code
        self.filename = filename

    @property
    def position(self):
        return self.lineno, self.offset + 1

    @position.setter
    def position(self, new_pos):
        self.lineno, column = new_pos
        self.offset = column - 1

class XMLSyntaxError(ParseError):
    """Syntax error while parsing an XML document.
    """
)PY";

constexpr char kSyntaxAssertionErrorSource[] = R"PY(
class XMLSyntaxAssertionError(XMLSyntaxError, AssertionError):
    """
    An XMLSyntaxError that additionally inherits from AssertionError for
    ElementTree / backwards compatibility reasons.

    This class may get replaced by a plain XMLSyntaxError in a future version.
    """
    def __init__(self, message):
        _arbo.XMLSyntaxError.__init__(self, message, None, 0, 1)
)PY";

// Runs source with the given names as globals and publishes (and keeps) the classes it defines.
int defineClasses(PyObject* module, const char* source, PyObject* globals,
                  std::initializer_list<std::pair<const char*, PyObject**>> classes) noexcept {
    Ref<> ns = steal(runSource(source, globals));
    if (!ns) return -1;
    for (const auto& [name, slot] : classes) {
        PyObject* cls = PyDict_GetItemString(ns.get(), name);  // borrowed
        if (!cls) {
            PyErr_Format(PyExc_ImportError, "init krux.arbo: class %s", name);
            return -1;
        }
        if (keepGlobal(slot, newRef(cls)) < 0 || PyModule_AddObjectRef(module, name, cls) < 0) return -1;
    }
    return 0;
}

// ---- the code tables -------------------------------------------------------------------------------

constexpr char kTableClassesSource[] = R"PY(
class ErrorLevels(object):
    """Libxml2 error levels"""

class ErrorDomains(object):
    """Libxml2 error domains"""

class ErrorTypes(object):
    """Libxml2 error types"""

class RelaxNGErrorTypes(object):
    """Libxml2 RelaxNG error types"""
)PY";

PyObject* gErrorLevels = nullptr;
PyObject* gErrorDomains = nullptr;
PyObject* gErrorTypes = nullptr;
PyObject* gRelaxNGErrorTypes = nullptr;

// Fills one class from NAME=value lines: one attribute per row, _names and _getName for the reverse.
int fillErrorConstants(PyObject* cls, const char* text) noexcept {
    Ref<> names = steal(PyDict_New());
    if (!names || PyObject_SetAttrString(cls, "_names", names.get()) < 0) return -1;
    Ref<> getName = steal(PyObject_GetAttrString(names.get(), "get"));
    if (!getName || PyObject_SetAttrString(cls, "_getName", getName.get()) < 0) return -1;
    for (const char* line = text; *line;) {
        const char* end = std::strchr(line, '\n');
        if (!end) end = line + std::strlen(line);
        if (end != line) {
            const char* eq = static_cast<const char*>(std::memchr(line, '=', end - line));
            if (!eq) {
                PyErr_SetString(PyExc_ValueError, "malformed error constant row");
                return -1;
            }
            Ref<> name = steal(PyUnicode_FromStringAndSize(line, eq - line));
            if (!name) return -1;
            Ref<> valueText = steal(PyUnicode_FromStringAndSize(eq + 1, end - eq - 1));
            if (!valueText) return -1;
            Ref<> value = steal(PyLong_FromUnicodeObject(valueText.get(), 10));
            if (!value || PyObject_SetAttr(cls, name.get(), value.get()) < 0 ||
                PyDict_SetItem(names.get(), value.get(), name.get()) < 0)
                return -1;
        }
        line = *end ? end + 1 : end;
    }
    return 0;
}

}  // namespace

PyObject* gError = nullptr;
PyObject* gKruxError = nullptr;
PyObject* gC14NError = nullptr;
PyObject* gKruxRegistryError = nullptr;
PyObject* gNamespaceRegistryError = nullptr;
PyObject* gParserError = nullptr;
PyObject* gSerialisationError = nullptr;
PyObject* gXIncludeError = nullptr;
PyObject* gXPathError = nullptr;
PyObject* gXPathEvalError = nullptr;
PyObject* gXPathFunctionError = nullptr;
PyObject* gXPathResultError = nullptr;
PyObject* gXSLTError = nullptr;
PyObject* gXSLTParseError = nullptr;
PyObject* gXSLTApplyError = nullptr;
PyObject* gXSLTExtensionError = nullptr;
PyObject* gDocumentInvalid = nullptr;
PyObject* gDTDError = nullptr;
PyObject* gDTDParseError = nullptr;
PyObject* gDTDValidateError = nullptr;
PyObject* gRelaxNGError = nullptr;
PyObject* gRelaxNGParseError = nullptr;
PyObject* gRelaxNGValidateError = nullptr;
PyObject* gXMLSchemaError = nullptr;
PyObject* gXMLSchemaParseError = nullptr;
PyObject* gXMLSchemaValidateError = nullptr;
PyObject* gSchematronError = nullptr;
PyObject* gSchematronParseError = nullptr;
PyObject* gSchematronValidateError = nullptr;
PyObject* gKruxSyntaxError = nullptr;
PyObject* gParseError = nullptr;
PyObject* gXMLSyntaxError = nullptr;
PyObject* gXMLSyntaxAssertionError = nullptr;

int raiseKruxError(PyObject* excClass, const char* message) noexcept {
    Ref<> exc = steal(PyObject_CallFunction(excClass, "s", message));
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return -1;
}

int readyErrorLogTypes(PyObject* module) noexcept {
    if (readyExceptionTypes(module) < 0) return -1;
    return readyErrorLogClasses(module);
}

int initSyntaxErrorClass(PyObject* module) noexcept {
    Ref<> globals = steal(Py_BuildValue("{sO}", "KruxError", gKruxError));
    if (!globals) return -1;
    return defineClasses(module, kSyntaxErrorSource, globals.get(), {{"KruxSyntaxError", &gKruxSyntaxError}});
}

int initErrorLogModule(PyObject* module) noexcept {
    if (initErrorLogFunctions(module) < 0) return -1;
    Ref<> globals = steal(PyDict_New());
    if (!globals) return -1;
    if (defineClasses(module, kTableClassesSource, globals.get(),
                      {{"ErrorLevels", &gErrorLevels},
                       {"ErrorDomains", &gErrorDomains},
                       {"ErrorTypes", &gErrorTypes},
                       {"RelaxNGErrorTypes", &gRelaxNGErrorTypes}}) < 0)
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
    if (!gKruxSyntaxError) {
        PyErr_SetString(PyExc_ImportError, "init krux.arbo: KruxSyntaxError");
        return -1;
    }
    Ref<> globals = steal(Py_BuildValue("{sO}", "KruxSyntaxError", gKruxSyntaxError));
    if (!globals) return -1;
    return defineClasses(module, kParseErrorSource, globals.get(),
                         {{"ParseError", &gParseError}, {"XMLSyntaxError", &gXMLSyntaxError}});
}

int initSyntaxAssertionErrorClass(PyObject* module) noexcept {
    if (!gXMLSyntaxError) {
        PyErr_SetString(PyExc_ImportError, "init krux.arbo: XMLSyntaxError");
        return -1;
    }
    Ref<> globals = steal(Py_BuildValue("{sOsO}", "XMLSyntaxError", gXMLSyntaxError, "_arbo", module));
    if (!globals) return -1;
    return defineClasses(module, kSyntaxAssertionErrorSource, globals.get(),
                         {{"XMLSyntaxAssertionError", &gXMLSyntaxAssertionError}});
}

}  // namespace krux
