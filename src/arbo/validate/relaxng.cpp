// RelaxNG: schemas compiled by libxml2 from trees, file names, file-likes and compact syntax (through the
// optional rnc2rng package), and validation of trees against them.
#include "arbo/validate/relaxng.h"

#include <libxml/relaxng.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>

#include <cstdarg>
#include <cstring>
#include <utility>

#include "arbo/tree/idrecords.h"
#include "arbo/tree/treehelpers.h"
#include "core/compat_libxml.h"
#include "core/compat_python.h"
#include "core/args.h"
#include "core/growable.h"
#include "core/nomemory.h"
#include "core/treewalk.h"
#include "core/dicthold.h"
#include "arbo/validate/dtd.h"
#include "arbo/base/startup.h"
#include "arbo/parse/docloader.h"
#include "arbo/parse/parser.h"
#include "arbo/tree/proxy.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
constexpr char kNoRnc2rng[] = "compact syntax not supported (please install rnc2rng)";
constexpr char kNoSource[] = "No tree or file given";
constexpr char kNotParsable[] = "Document is not parsable as Relax NG";
constexpr char kNotValid[] = "Document is not valid Relax NG";
constexpr char kInternalError[] = "Internal error in Relax NG validation";
constexpr char kNotInitialised[] = "RelaxNG instance not initialised";
constexpr char kSchemaTooDeep[] = "Document is not valid Relax NG: the schema is nested too deeply";
constexpr char kTreeTooDeep[] = "Relax NG validation failed: the tree is nested too deeply";
}  // namespace msg

namespace {

struct KruxRelaxNG {
    KruxValidator base;
    xmlRelaxNG* schema;  /// owned by owner; NULL until compiled
    PyObject* owner;     /// strong: the owner of schema (a validation holds it too), or None
};

extern PyTypeObject KruxRelaxNGType;

KruxRelaxNG* asRelaxNG(PyObject* op) noexcept { return reinterpret_cast<KruxRelaxNG*>(op); }

// libxml2's generic error function while a schema compiles / a document validates: the log is the context.
void relaxngParseErrorReceiver(void* log, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    receiveFormattedError(log, XML_FROM_RELAXNGP, format, args);
    va_end(args);
}

void relaxngValidityErrorReceiver(void* log, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    receiveFormattedError(log, XML_FROM_RELAXNGV, format, args);
    va_end(args);
}

void freeSchema(void* schema) noexcept { xmlRelaxNGFree(static_cast<xmlRelaxNG*>(schema)); }

void resetGenericErrorFunc() noexcept {
    xmlSetGenericErrorFunc(nullptr, reinterpret_cast<xmlGenericErrorFunc>(nullGenericErrorCallback));
}

// The converter module, or None when it is not installed (looked up at each use: the module attribute);
// nullptr with an exception.
PyObject* rnc2rngModule() noexcept {
    PyObject* module = arboModule();
    PyObject* converter = nullptr;
    if (module && compat::dictGetItemStringRef(PyModule_GetDict(module), "_rnc2rng", &converter) < 0) return nullptr;
    return converter ? converter : newRef(Py_None);
}

// The rnc2rng module (new reference), or nullptr with RelaxNGParseError when it is missing.
PyObject* requireRnc2rng() noexcept {
    Ref<> converter = steal(rnc2rngModule());
    if (!converter) return nullptr;
    if (converter.get() == Py_None) {
        raiseKruxError(errorsState.relaxNGParseError, msg::kNoRnc2rng);
        return nullptr;
    }
    return converter.release();
}

// The compact schema converted by rnc2rng.<loader>(source) and dumps(), parsed as a document with url.
PyObject* convertCompact(const char* loader, PyObject* source, PyObject* url) noexcept {
    Ref<> converter = steal(requireRnc2rng());
    if (!converter) return nullptr;
    Ref<> loaded = steal(PyObject_CallMethod(converter.get(), loader, "(O)", source));
    if (!loaded) return nullptr;
    Ref<> text = steal(PyObject_CallMethod(converter.get(), "dumps", "(O)", loaded.get()));
    if (!text) return nullptr;
    Ref<> data = steal(utf8(text.get()));
    if (!data) return nullptr;
    return parseMemoryDocument(data.get(), url, Py_None);
}

// True when name (a str) ends in ".rnc", in any case.
int isCompactName(PyObject* name) noexcept {
    if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) < 4) return 0;
    Ref<> tail = steal(PyUnicode_Substring(name, PyUnicode_GET_LENGTH(name) - 4, PyUnicode_GET_LENGTH(name)));
    if (!tail) return -1;
    Ref<> lowered = steal(PyObject_CallMethod(tail.get(), "lower", nullptr));
    if (!lowered) return -1;
    return PyUnicode_CompareWithASCIIString(lowered.get(), ".rnc") == 0;
}

// A parser context over the root of a document object; the tree itself is only read while libxml2 copies it.
xmlRelaxNGParserCtxt* contextFromTree(PyObject* arbo) noexcept {
    ValidationTarget target;
    if (target.resolve(arbo) < 0 || target.present(TargetHold::kRead) < 0) return nullptr;
    if (checkNestingDepth(reinterpret_cast<xmlNode*>(target.doc()), errorsState.relaxNGParseError,
                          msg::kSchemaTooDeep) < 0)
        return nullptr;
    xmlRelaxNGParserCtxt* ctxt = xmlRelaxNGNewDocParserCtxt(target.doc());  // compiles a private copy
    target.release();
    if (!ctxt) raiseNoMemory();
    return ctxt;
}

int relaxngInitImpl(KruxRelaxNG* self, PyObject* arbo, PyObject* file) noexcept {
    PyObject* log = self->base.errorLog;
    // libxml2's copy of the schema tree and its compiler pass over what they could not allocate; the failed loads of
    // included grammars are told to the generic handler set below
    MemoryWatch watch(nullptr, false);
    Ref<> parser = none();  // whose resolvers the schema's own loads go through
    Ref<> document;         // keeps a document parsed here alive while libxml2 copies it
    xmlRelaxNGParserCtxt* ctxt = nullptr;
    if (arbo != Py_None) {
        Ref<KruxDocument> doc = Ref<KruxDocument>::steal(documentOrRaise(arbo));
        if (!doc) return -1;
        parser = borrow(doc->parser ? doc->parser : Py_None);
        ctxt = contextFromTree(arbo);
        if (!ctxt) return -1;
    } else if (file != Py_None && (PyUnicode_Check(file) || PyBytes_Check(file))) {
        int compact = isCompactName(file);
        if (compact < 0) return -1;
        if (compact) {
            document = steal(convertCompact("load", file, file));
            if (!document) return -1;
            ctxt = contextFromTree(document.get());
            if (!ctxt) return -1;
        } else {
            Ref<> name = steal(encodeFilename(file));
            if (!name) return -1;
            if (connectErrorLog(log) < 0) return -1;
            ctxt = xmlRelaxNGNewParserCtxt(PyBytes_AS_STRING(name.get()));
            if (disconnectErrorLog(log) < 0) {
                if (ctxt) xmlRelaxNGFreeParserCtxt(ctxt);
                return -1;
            }
        }
    } else if (file != Py_None) {
        Ref<> name = steal(filenameOfFileLike(file));
        if (!name) return -1;
        if (name.get() == Py_None) name = steal(PyUnicode_FromString(""));
        int compact = name ? isCompactName(name.get()) : -1;
        if (compact < 0) return -1;
        document = steal(compact ? convertCompact("load", file, name.get()) : parseDocument(file, Py_None, Py_None));
        if (!document) return -1;
        ctxt = contextFromTree(document.get());
        if (!ctxt) return -1;
    } else {
        return raiseKruxError(errorsState.relaxNGParseError, msg::kNoSource);
    }
    if (!ctxt) return raiseFromLog(errorsState.relaxNGParseError, msg::kNotParsable, log);

    LoaderScope loads;
    if (loads.enter(parser.get()) < 0) {
        xmlRelaxNGFreeParserCtxt(ctxt);
        return -1;
    }
    xmlRelaxNGSetParserStructuredErrors(ctxt, reinterpret_cast<xmlStructuredErrorFunc>(receiveXmlError), log);
    xmlSetGenericErrorFunc(log, reinterpret_cast<xmlGenericErrorFunc>(relaxngParseErrorReceiver));
    LoadFailureReason reason;
    xmlRelaxNG* schema = xmlRelaxNGParse(ctxt);
    resetGenericErrorFunc();
    xmlRelaxNGFreeParserCtxt(ctxt);
    // a resolver's own exception says more than the failed compilation it caused
    if (loads.raiseIfStored() < 0) {
        if (schema) xmlRelaxNGFree(schema);
        return -1;
    }
    loads.leave();
    if (PyErr_Occurred() || takeLostEntry(log) < 0 || watch.check() < 0) {
        if (schema) xmlRelaxNGFree(schema);
        return -1;
    }
    // an earlier compilation of this object goes with the last validation still using it
    Ref<> owner = schema ? steal(newLibxmlOwner(schema, freeSchema, nullptr)) : none();
    if (!owner) return -1;
    self->schema = schema;
    Ref<> old = steal(std::exchange(self->owner, owner.release()));
    if (!schema) return raiseFromLog(errorsState.relaxNGParseError, msg::kNotValid, log, &reason);
    return 0;
}

PyObject* relaxngNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = validatorAlloc(type);
    if (self) {
        asRelaxNG(self)->schema = nullptr;
        asRelaxNG(self)->owner = newRef(Py_None);
    }
    return self;
}

int relaxngInit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"arbo", "file"};
    PyObject* v[2] = {Py_None, Py_None};
    if (parseTupleArguments(signature("RelaxNG", kwlist, 1, 0), args, kwargs, v) < 0) return -1;
    PyObject *arbo = v[0], *file = v[1];
    return relaxngInitImpl(asRelaxNG(self), arbo, file);
}

void relaxngDealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    {
        SavedError saved;
        asRelaxNG(self)->schema = nullptr;
        Py_CLEAR(asRelaxNG(self)->owner);
    }
    validatorDealloc(self);
}

// Kept references in attribute values as the validator reads them. libxml2 reads a value made only of
// references to entities that read as nothing (<!ENTITY e "">, a="&e;") as no value at all, which no datatype
// and no <value> accepts, where the same document with its references expanded has the empty value: such an
// attribute gets an empty text node after its references for the run, taken away after it.
class EmptyReferenceValues {
public:
    EmptyReferenceValues() noexcept = default;
    EmptyReferenceValues(const EmptyReferenceValues&) = delete;
    EmptyReferenceValues& operator=(const EmptyReferenceValues&) = delete;
    ~EmptyReferenceValues() { take(); }

    /// Gives the attributes of top's subtree their texts; false when memory ran out (those given are taken by
    /// take() all the same).
    [[nodiscard]] bool give(xmlNode* top) noexcept {
        // (references read through a declaration: a document without subsets keeps none that reads)
        if (!top->doc || (!top->doc->intSubset && !top->doc->extSubset)) return true;
        constexpr WalkPolicy kElementsOnly{.visits = WalkNodes::kElements, .enterElementsOnly = true};
        bool ok = true;
        walkSubtree<kElementsOnly>(top, [&](xmlNode* element) {
            for (xmlAttr* a = element->properties; a && ok; a = a->next) {
                bool references = false;
                for (const xmlNode* c = a->children; c && !references; c = c->next)
                    references = c->type == XML_ENTITY_REF_NODE;
                if (!references) continue;
                xmlChar* value = xmlNodeListGetString(a->doc, a->children, 1);
                if (value) {
                    xmlFree(value);
                    continue;
                }
                xmlNode* empty = xmlNewDocText(a->doc, reinterpret_cast<const xmlChar*>(""));
                if (!empty || !empty->content || !given_.push(empty)) {
                    if (empty) freeXmlNode(empty);
                    ok = false;
                    break;
                }
                empty->parent = reinterpret_cast<xmlNode*>(a);
                empty->prev = a->last;
                a->last->next = empty;
                a->last = empty;
            }
            return ok;
        });
        return ok;
    }

    /// Takes the texts away again (each is still the last child of its attribute: the run changes no value).
    void take() noexcept {
        for (xmlNode* empty : given_) {
            auto* a = reinterpret_cast<xmlAttr*>(empty->parent);
            a->last = empty->prev;
            empty->prev->next = nullptr;
            freeXmlNode(empty);
        }
        given_.clear();
    }

private:
    GrowableArray<xmlNode*> given_;  // owned: the empty texts given, each the last child of its attribute
};

// The result of a run over a lent subtree (rc) once its IDREFs are checked. libxml2 ends a run by following the
// IDREF records it filed to the IDs of the document it validated, where they are not for a lent subtree: they are
// in the element's own document (filedIn), whose tables the run's stand in for. The check is libxml2's, made with
// the context libxml2 makes for it (the run's error handlers), so its messages are the same.
int checkLentIdRefs(int rc, xmlDoc* filedIn, PyObject* log) noexcept {
    xmlValidCtxt final;
    std::memset(&final, 0, sizeof final);
    final.valid = 1;
    final.userData = log;  // (no error function: its reports take the thread's structured handler, set by the run)
    if (xmlValidateDocumentFinal(&final, filedIn) != 1 && rc == 0) return 1;
    return rc;
}

PyObject* relaxngCallImpl(KruxRelaxNG* self, PyObject* arbo) noexcept {
    if (!self->schema) {
        PyErr_SetString(PyExc_AssertionError, msg::kNotInitialised);
        return nullptr;
    }
    Ref<> keep = borrow(reinterpret_cast<PyObject*>(self));
    Ref<> owner = borrow(self->owner);  // the schema outlives a re-initialisation by a callback
    xmlRelaxNG* schema = self->schema;
    ValidationTarget target;
    if (target.resolve(arbo) < 0) return nullptr;
    xmlRelaxNGValidCtxt* vctxt = xmlRelaxNGNewValidCtxt(schema);
    if (!vctxt) return raiseNoMemory();
    PyObject* log = self->base.errorLog;
    int rc = -1;
    // a value that could not be read counts as one its datatype refuses (and the generic handler set below takes
    // libxml2's other messages)
    MemoryWatch watch(nullptr, false);
    bool failed = clearErrorLog(log) < 0;
    if (!failed) {
        xmlRelaxNGSetValidStructuredErrors(vctxt, reinterpret_cast<xmlStructuredErrorFunc>(receiveXmlError), log);
        xmlSetGenericErrorFunc(log, reinterpret_cast<xmlGenericErrorFunc>(relaxngValidityErrorReceiver));
        // The IDREF check that ends a run (libxml2's, with a validity context of no handler of its own) reports
        // through the thread's structured handler, here this log's: a generic handler would be passed the report's
        // message after libxml2 freed it, where copying a detail of the report ran out of memory (the failed copy's
        // own report takes the message's place). The connected handler is put back after the run.
        xmlStructuredErrorFunc connected = xmlStructuredError;
        void* connectedContext = xmlStructuredErrorContext;
        xmlSetStructuredErrorFunc(log, reinterpret_cast<xmlStructuredErrorFunc>(receiveXmlError));
        // it files the IDs it finds: no other thread may read the document meanwhile (nor the texts given below)
        EmptyReferenceValues emptyValues;
        if (target.present(TargetHold::kAlone, true) < 0 || checkNestingDepth(reinterpret_cast<xmlNode*>(target.doc()),
                                                           errorsState.relaxNGValidateError, msg::kTreeTooDeep) < 0) {
            failed = true;
        } else if (!emptyValues.give(target.root()->node)) {
            raiseNoMemory();
            failed = true;
        } else if (!target.check(true, [&](xmlDoc* doc) {
                       rc = xmlRelaxNGValidateDoc(vctxt, doc);
                       if (xmlDoc* filedIn = target.lentIdsDoc()) rc = checkLentIdRefs(rc, filedIn, log);
                   })) {
            failed = true;
        }
        emptyValues.take();  // (while the document is still held alone)
        target.endLend();  // (the IDs of an element out of the tree, back in its place, are pending)
        // the IDs it filed stay, under its keys; an ID it made an IDREF loses its record
        if (!failed) forgetRetypedIds(target.root()->node);
        target.release();
        xmlSetStructuredErrorFunc(connectedContext, connected);
    }
    resetGenericErrorFunc();
    xmlRelaxNGFreeValidCtxt(vctxt);
    if (failed || takeLostEntry(log) < 0 || watch.check() < 0) return nullptr;
    if (logTellsOfNoMemory(log)) return raiseNoMemory();  // (the verdict may be anything)
    if (rc == -1) {
        Ref<> message = steal(PyUnicode_FromString(msg::kInternalError));
        if (message) raiseWithLog(errorsState.relaxNGValidateError, message.get(), log);
        return nullptr;
    }
    return PyBool_FromLong(rc == 0);
}

PyObject* relaxngCall(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"arbo"};
    PyObject* arbo = nullptr;
    if (parseTupleArguments(signature("__call__", kwlist, 1, 1), args, kwargs, &arbo) < 0) return nullptr;
    return relaxngCallImpl(asRelaxNG(self), arbo);
}

PyObject* fromRncStringImpl(PyObject* cls, PyObject* src, PyObject* baseUrl) noexcept {
    Ref<> document = steal(convertCompact("loads", src, baseUrl));
    if (!document) return nullptr;
    return PyObject_CallOneArg(cls, document.get());
}

PyObject* fromRncString(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"src", "base_url"};
    static constexpr Signature kSignature = signature("from_rnc_string", names, 2, 1);
    PyObject* v[2] = {nullptr, Py_None};
    if (parseArguments(kSignature, args, nargs, kwnames, v) < 0) return nullptr;
    return fromRncStringImpl(cls, v[0], v[1]);
}

PyMethodDef kRelaxNGMethods[] = {
    // coexists with the tp_call wrapper so that __call__ carries this docstring; calls still go through tp_call
    {"__call__", asCFunction(relaxngCall), METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, arbo)\n--\n\nValidate doc using Relax NG.\n\n"
     "Returns true if the document is valid, false if not."},
    {"from_rnc_string", asCFunction(fromRncString), kFastKeywords | METH_CLASS,
     "from_rnc_string(src, base_url=None)\n--\n\n"
     "        Parse a RelaxNG schema in compact syntax from a text string\n\n"
     "        Requires the rnc2rng package to be installed.\n\n"
     "        Passing the source URL or file path of the source as 'base_url'\n"
     "        will enable resolving resource references relative to the source.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject KruxRelaxNGType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.RelaxNG",
    .tp_basicsize = sizeof(KruxRelaxNG),
    .tp_dealloc = relaxngDealloc,
    .tp_call = relaxngCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "RelaxNG(arbo=None, *, file=None)\n--\n\n"
              "    Turn a document into a Relax NG validator.\n\n"
              "    Either pass a schema as Element or ElementTree, or pass a file or\n"
              "    filename through the ``file`` keyword argument.\n\n"
              "    Files and strings in the compact syntax (*.rnc) are converted with the\n"
              "    rnc2rng package when it is installed.\n    ",
    .tp_traverse = validatorTraverse,
    .tp_clear = validatorClear,
    .tp_methods = kRelaxNGMethods,
    .tp_base = &KruxValidatorType,
    .tp_init = relaxngInit,
    .tp_new = relaxngNew,
};

}  // namespace

int readyRelaxNGType(PyObject* module) noexcept {
    return readyType(module, &KruxRelaxNGType, &validatorOps, true);
}

int initRnc2rng(PyObject* module) noexcept {
    Ref<> converter = steal(PyImport_ImportModule("rnc2rng"));
    if (!converter) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return -1;
        PyErr_Clear();
        converter = none();
    }
    return PyModule_AddObjectRef(module, "_rnc2rng", converter.get());
}

}  // namespace krux
