// XMLSchema: schemas compiled by libxml2 from trees, file names and file-likes, validation of trees (with
// default attributes filled in on request), and the streaming validator that parsers made with a schema
// plug into every parse.
#include "arbo/validate/xmlschema.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>

#include <cstdio>
#include <utility>

#include "arbo/tree/idrecords.h"
#include "core/compat_libxml.h"
#include "core/dicthold.h"
#include "core/args.h"
#include "core/nomemory.h"
#include "core/treewalk.h"
#include "arbo/tree/treehelpers.h"
#include "arbo/tree/docguard.h"
#include "arbo/validate/dtd.h"
#include "arbo/base/startup.h"
#include "arbo/tree/copynode.h"
#include "arbo/parse/docloader.h"
#include "arbo/parse/parser.h"
#include "arbo/tree/proxy.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
constexpr char kNoSource[] = "No tree or file given";
constexpr char kNotValid[] = "Document is not valid XML Schema";
constexpr char kInternalError[] = "Internal error in XML Schema validation.";
constexpr char kNotInitialised[] = "Schema instance not initialised";
constexpr char kSchemaTooDeep[] = "Document is not valid XML Schema: the schema is nested too deeply";
constexpr char kContextNotInitialised[] = "_ParserSchemaValidationContext not initialised";
constexpr char kNotASchema[] = "Cannot convert %.200s to krux.arbo.XMLSchema";
}  // namespace msg

namespace {

constexpr xmlChar kXsNamespace[] = "http://www.w3.org/2001/XMLSchema";

struct KruxXMLSchema;
struct KruxSchemaValidator;

/// C operations of XMLSchema: the validator base, then the maker of parse-time validators.
struct XMLSchemaOps {
    ValidatorOps base;
    PyObject* (*newSaxValidator)(KruxXMLSchema* self, int addDefaultAttributes);  /// new reference, or nullptr
};

struct KruxXMLSchema {
    KruxValidator base;
    xmlSchema* schema;          /// owned by owner; NULL until compiled
    PyObject* owner;            /// strong: owner of schema (kept by validations and parse validators), or None
    PyObject* doc;              /// strong: the _Document the schema was compiled from (it points into it), or None
    int hasDefaultAttributes;   /// the schema declares default or fixed attribute values (assumed for file names)
    int addAttributeDefaults;   /// validation by this object inserts them
};

/// C operations of _ParserSchemaValidationContext; slot order is ABI: append, never reorder.
struct SchemaValidatorOps {
    PyObject* (*copy)(KruxSchemaValidator* self);                              /// new reference, or nullptr
    void (*addDefaultAttributes)(KruxSchemaValidator* self, xmlDoc* doc);      /// no GIL needed
    int (*connect)(KruxSchemaValidator* self, xmlParserCtxt* ctxt, PyObject* log);  /// 0, or -1
    void (*disconnect)(KruxSchemaValidator* self);
    int (*resultIsValid)(KruxSchemaValidator* self);                            /// nonzero when valid
};

struct KruxSchemaValidator {
    PyObject_HEAD
    const SchemaValidatorOps* ops;
    PyObject* schema;                 /// strong: XMLSchema, or None before it is set
    PyObject* owner;                  /// strong: owner of the compiled schema validCtxt is made from, or None
    xmlSchemaValidCtxt* validCtxt;    /// owned; made by the first connect and reused by later parses
    xmlSchemaSAXPlugPtr saxPlug;       /// owned by libxml2's plug; set from connect to disconnect
    int addDefaultAttributes;
};

extern PyTypeObject KruxXMLSchemaType;
extern PyTypeObject SchemaValidatorType;

KruxXMLSchema* asSchema(PyObject* op) noexcept { return reinterpret_cast<KruxXMLSchema*>(op); }
KruxSchemaValidator* asSaxValidator(PyObject* op) noexcept { return reinterpret_cast<KruxSchemaValidator*>(op); }
const XMLSchemaOps* schemaOps(KruxXMLSchema* self) noexcept {
    return reinterpret_cast<const XMLSchemaOps*>(self->base.ops);
}

// ---- _ParserSchemaValidationContext ------------------------------------------------------------------

PyObject* saxValidatorCopy(KruxSchemaValidator* self) noexcept {
    if (self->schema == Py_None) {
        PyErr_SetString(PyExc_AssertionError, msg::kContextNotInitialised);
        return nullptr;
    }
    KruxXMLSchema* schema = asSchema(self->schema);
    return schemaOps(schema)->newSaxValidator(schema, self->addDefaultAttributes);
}

// libxml2 binds a default attribute it adds to the first declaration of its namespace in scope, which may be
// the default declaration: written out, the attribute would have no prefix and read back in no namespace. Such
// an attribute is bound to the nearest prefixed declaration of its URI in scope, or to one declared on its
// element. Runs no Python code (no GIL needed); false when out of memory.
bool prefixDefaultedAttributes(xmlDoc* doc, xmlNode* top) noexcept {
    int counter = 0;  // the next generated prefix is "ns<counter>", unless that one is in scope
    bool ok = true;
    walkSubtree<kWalkAllNodes>(top, [&](xmlNode* element) {
        if (element->type != XML_ELEMENT_NODE) return WalkNext::kEnter;
        for (xmlAttr* attr = element->properties; attr; attr = attr->next) {
            if (!attr->ns || attr->ns->prefix) continue;
            const xmlChar* href = attr->ns->href;
            xmlNs* bound = nullptr;
            for (xmlNode* n = element; n && n->type == XML_ELEMENT_NODE && !bound; n = n->parent)
                for (xmlNs* ns = n->nsDef; ns && !bound; ns = ns->next)
                    if (ns->prefix && xmlStrEqual(ns->href, href) && xmlSearchNs(doc, element, ns->prefix) == ns)
                        bound = ns;  // a nearer declaration of the prefix would take it over
            if (!bound) {
                char prefix[24];
                do snprintf(prefix, sizeof prefix, "ns%d", counter++);
                while (xmlSearchNs(doc, element, reinterpret_cast<const xmlChar*>(prefix)));
                bound = newNamespace(element, href, reinterpret_cast<const xmlChar*>(prefix));
                if (!bound) {
                    ok = false;
                    return WalkNext::kStop;
                }
            }
            attr->ns = bound;
        }
        return WalkNext::kEnter;
    });
    return ok;
}

void saxValidatorAddDefaultAttributes(KruxSchemaValidator* self, xmlDoc* doc) noexcept {
    if (!self->addDefaultAttributes || !self->validCtxt) return;
    int rc = xmlSchemaValidateDoc(self->validCtxt, doc);
    noteIdTable(doc);  // (the IDs it filed before it failed, too)
    dropIdRefRecords(doc);  // (filed for no check: libxml2 would keep them past the attributes it frees)
    if (rc == -1) return;
    if (xmlNode* root = xmlDocGetRootElement(doc)) forgetRetypedIds(root);
    // out of memory: the attributes stay as libxml2 bound them
    (void)prefixDefaultedAttributes(doc, xmlDocGetRootElement(doc));
}

// The file and line the parser is reading (ctx: the xmlParserCtxt); 0, or -1 when it reads nothing.
int parserInputLocation(void* ctx, const char** file, unsigned long* line) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    if (!ctxt || !ctxt->input) return -1;
    *file = ctxt->input->filename;
    *line = static_cast<unsigned long>(ctxt->input->line);
    return 0;
}

// A validation context for schema, or nullptr with MemoryError: libxml2 hands out a context without its list of
// element names or its dictionary when it could not allocate them (validation then dereferences NULL), and says
// so only to the thread's last error, if at all.
xmlSchemaValidCtxt* newSchemaValidCtxt(xmlSchema* schema) noexcept {
    xmlResetLastError();
    AllocationWatch watch;
    xmlSchemaValidCtxt* vctxt = xmlSchemaNewValidCtxt(schema);
    const xmlError* last = xmlGetLastError();
    if (vctxt && (watch.ranOut() || (last && last->code == XML_ERR_NO_MEMORY)))
        xmlSchemaFreeValidCtxt(std::exchange(vctxt, nullptr));
    if (!vctxt) raiseNoMemory();
    return vctxt;
}

int saxValidatorConnect(KruxSchemaValidator* self, xmlParserCtxt* ctxt, PyObject* log) noexcept {
    if (!self->validCtxt) {
        auto* compiled = static_cast<xmlSchema*>(ownedObject(self->owner));
        if (!compiled) {
            PyErr_SetString(PyExc_AssertionError, msg::kContextNotInitialised);
            return -1;
        }
        self->validCtxt = newSchemaValidCtxt(compiled);
        if (!self->validCtxt) return -1;
        if (self->addDefaultAttributes) xmlSchemaSetValidOptions(self->validCtxt, XML_SCHEMA_VAL_VC_I_CREATE);
    }
    if (log && log != Py_None)
        xmlSchemaSetValidStructuredErrors(self->validCtxt, reinterpret_cast<xmlStructuredErrorFunc>(receiveXmlError),
                                          log);
    self->saxPlug = xmlSchemaSAXPlug(self->validCtxt, &ctxt->sax, &ctxt->userData);
    if (!self->saxPlug) {  // (the parse would run unvalidated)
        xmlSchemaSetValidStructuredErrors(self->validCtxt, nullptr, nullptr);
        raiseNoMemory();
        return -1;
    }
    // validating while parsing, the validator has no nodes to take a place from: the parser's input has it
    xmlSchemaValidateSetLocator(self->validCtxt, parserInputLocation, ctxt);
    return 0;
}

void saxValidatorDisconnect(KruxSchemaValidator* self) noexcept {
    if (self->saxPlug) {
        xmlSchemaSAXUnplug(self->saxPlug);
        self->saxPlug = nullptr;
    }
    if (self->validCtxt) {
        xmlSchemaSetValidStructuredErrors(self->validCtxt, nullptr, nullptr);
        xmlSchemaValidateSetLocator(self->validCtxt, nullptr, nullptr);
    }
}

int saxValidatorResultIsValid(KruxSchemaValidator* self) noexcept {
    if (!self->validCtxt) return 1;
    return xmlSchemaIsValid(self->validCtxt);
}

constexpr SchemaValidatorOps kSchemaValidatorOps = {
    saxValidatorCopy, saxValidatorAddDefaultAttributes, saxValidatorConnect, saxValidatorDisconnect,
    saxValidatorResultIsValid,
};

int saxValidatorTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asSaxValidator(op)->schema);
    return 0;
}

int saxValidatorClear(PyObject* op) noexcept {
    Py_CLEAR(asSaxValidator(op)->schema);
    return 0;
}

// The validation context goes before the compiled schema it was made from.
void saxValidatorRelease(KruxSchemaValidator* self) noexcept {
    saxValidatorDisconnect(self);
    if (self->validCtxt) xmlSchemaFreeValidCtxt(std::exchange(self->validCtxt, nullptr));
    Py_CLEAR(self->owner);
}

void saxValidatorDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    KruxSchemaValidator* self = asSaxValidator(op);
    {
        SavedError saved;
        saxValidatorRelease(self);
    }
    saxValidatorClear(op);
    Py_TYPE(op)->tp_free(op);
}

PyTypeObject SchemaValidatorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ParserSchemaValidationContext",
    .tp_basicsize = sizeof(KruxSchemaValidator),
    .tp_dealloc = saxValidatorDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_traverse = saxValidatorTraverse,
    .tp_clear = saxValidatorClear,
};

// The parsers' view of these validators (validator: a _ParserSchemaValidationContext).
int hookConnect(PyObject* validator, xmlParserCtxt* ctxt, PyObject* log) noexcept {
    KruxSchemaValidator* self = asSaxValidator(validator);
    return self->ops->connect(self, ctxt, log);
}
void hookDisconnect(PyObject* validator) noexcept {
    KruxSchemaValidator* self = asSaxValidator(validator);
    self->ops->disconnect(self);
}
int hookIsInvalid(PyObject* validator) noexcept {
    KruxSchemaValidator* self = asSaxValidator(validator);
    return self->validCtxt && self->ops->resultIsValid(self) == 0;
}
int hookAddsDefaults(PyObject* validator) noexcept { return asSaxValidator(validator)->addDefaultAttributes != 0; }
void hookAddDefaults(PyObject* validator, xmlDoc* doc) noexcept {
    KruxSchemaValidator* self = asSaxValidator(validator);
    self->ops->addDefaultAttributes(self, doc);
}
PyObject* hookNewSaxValidator(PyObject* schema, int addDefaults) noexcept {
    if (!PyObject_TypeCheck(schema, &KruxXMLSchemaType)) {
        PyErr_Format(PyExc_TypeError, msg::kNotASchema, Py_TYPE(schema)->tp_name);
        return nullptr;
    }
    KruxXMLSchema* self = asSchema(schema);
    return schemaOps(self)->newSaxValidator(self, addDefaults);
}
PyObject* hookCopy(PyObject* validator) noexcept {
    KruxSchemaValidator* self = asSaxValidator(validator);
    return self->ops->copy(self);
}

// ---- XMLSchema ------------------------------------------------------------------------------------------

void freeSchema(void* schema) noexcept { xmlSchemaFree(static_cast<xmlSchema*>(schema)); }

PyObject* newSaxValidatorOp(KruxXMLSchema* self, int addDefaultAttributes) noexcept {
    auto* made = PyObject_GC_New(KruxSchemaValidator, &SchemaValidatorType);
    if (!made) return nullptr;
    made->ops = &kSchemaValidatorOps;
    made->schema = newRef(reinterpret_cast<PyObject*>(self));
    made->owner = newRef(self->owner);
    made->validCtxt = nullptr;
    made->saxPlug = nullptr;
    if (!self->hasDefaultAttributes) made->addDefaultAttributes = 0;
    else made->addDefaultAttributes = addDefaultAttributes ? addDefaultAttributes : self->addAttributeDefaults;
    PyObject_GC_Track(made);
    return reinterpret_cast<PyObject*>(made);
}

// Filled in when the class is readied: the base slots are those of _Validator.
XMLSchemaOps kXMLSchemaOps = {};

// Whether the schema document declares attributes with a default or fixed value: an xs:attribute element with a
// `default` or `fixed` attribute anywhere in it (outside entity references, as an XPath descendant step sees it).
// A walk of the schema's own elements, which cannot fail: an XPath evaluation here, failing an allocation inside
// libxml2's evaluator, freed its result twice.
bool declaresDefaultAttributes(xmlDoc* doc) noexcept {
    bool found = false;
    walkSubtree<kWalkElementsBelow>(reinterpret_cast<xmlNode*>(doc), [&found](xmlNode* node) {
        if (!node->ns || !xmlStrEqual(node->ns->href, kXsNamespace) ||
            !xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>("attribute")))
            return true;
        for (xmlAttr* a = node->properties; a; a = a->next) {
            if (!a->ns && (xmlStrEqual(a->name, reinterpret_cast<const xmlChar*>("default")) ||
                           xmlStrEqual(a->name, reinterpret_cast<const xmlChar*>("fixed")))) {
                found = true;
                return false;
            }
        }
        return true;
    });
    return found;
}

int schemaInitImpl(KruxXMLSchema* self, PyObject* arbo, PyObject* file, int attributeDefaults) noexcept {
    PyObject* log = self->base.errorLog;
    Ref<> doc;  // the _Document compiled from, or empty for a file name
    xmlSchemaParserCtxt* ctxt = nullptr;
    AllocationWatch making;  // libxml2 hands out a parser context without the dictionary it could not make
    if (arbo != Py_None) {
        Ref<KruxDocument> source = Ref<KruxDocument>::steal(documentOrRaise(arbo));
        if (!source) return -1;
        Ref<KruxElement> root = Ref<KruxElement>::steal(rootNodeOrRaise(arbo));
        if (!root) return -1;
        xmlDoc* copy = copyDocRoot(source->xmlDocument, source.get(), root->node, false);
        if (!copy) return -1;
        doc = steal(reinterpret_cast<PyObject*>(documentFactory(copy, source->parser ? source->parser : Py_None)));
        if (!doc) return -1;
        ctxt = xmlSchemaNewDocParserCtxt(copy);
    } else if (file != Py_None) {
        Ref<> source = steal(getFSPathOrObject(file));
        if (!source) return -1;
        if (PyUnicode_Check(source.get()) || PyBytes_Check(source.get())) {
            Ref<> name = steal(encodeFilename(source.get()));
            if (!name) return -1;
            ctxt = xmlSchemaNewParserCtxt(PyBytes_AS_STRING(name.get()));
        } else {
            doc = steal(parseDocument(source.get(), Py_None, Py_None));
            if (!doc) return -1;
            ctxt = xmlSchemaNewDocParserCtxt(reinterpret_cast<KruxDocument*>(doc.get())->xmlDocument);
        }
    } else {
        return raiseKruxError(errorsState.xmlSchemaParseError, msg::kNoSource);
    }
    if (!ctxt || making.ranOut()) {
        if (ctxt) xmlSchemaFreeParserCtxt(ctxt);
        if (!PyErr_Occurred()) raiseNoMemory();
        return -1;
    }
    if (doc && checkNestingDepth(reinterpret_cast<xmlNode*>(reinterpret_cast<KruxDocument*>(doc.get())->xmlDocument),
                                 errorsState.xmlSchemaParseError, msg::kSchemaTooDeep) < 0) {
        xmlSchemaFreeParserCtxt(ctxt);
        return -1;
    }
    xmlSchemaSetParserStructuredErrors(ctxt, reinterpret_cast<xmlStructuredErrorFunc>(receiveXmlError), log);
    LoaderScope loads;
    PyObject* parser = doc ? reinterpret_cast<KruxDocument*>(doc.get())->parser : Py_None;
    if (loads.enter(parser ? parser : Py_None) < 0) {
        xmlSchemaFreeParserCtxt(ctxt);
        return -1;
    }
    xmlSchema* schema;
    LoadFailureReason reason;
    MemoryWatch watch;  // libxml2's schema compiler passes over what it could not copy
    {
        // the document compiled from is this object's own, but its dictionary is this thread's, where the
        // compiler files the components' id attributes; the parser context's dictionary, where the schema's
        // names and the documents it includes go, is the context's own (xmlSchemaNew*ParserCtxt)
        xmlDoc* compiled = doc ? reinterpret_cast<KruxDocument*>(doc.get())->xmlDocument : nullptr;
        {
            GilRelease nogil{compiled ? compiled->dict : nullptr};
            schema = nogil.failed() ? nullptr : xmlSchemaParse(ctxt);
        }
        noteIdTable(compiled);  // it filed the components' ids in that document's table
    }
    xmlSchemaFreeParserCtxt(ctxt);
    // a resolver's own exception says more than the failed compilation it caused
    int stored = loads.raiseIfStored();
    loads.leave();
    if (stored < 0 || PyErr_Occurred() || takeLostEntry(log) < 0 || watch.check() < 0) {
        if (schema) xmlSchemaFree(schema);
        return -1;
    }
    if (!schema) return raiseFromLog(errorsState.xmlSchemaParseError, msg::kNotValid, log, &reason);
    int hasDefaults = doc ? declaresDefaultAttributes(reinterpret_cast<KruxDocument*>(doc.get())->xmlDocument) : 1;
    // an earlier compilation of this object goes, with its document, once no validator uses it any more
    Ref<> owner = steal(newLibxmlOwner(schema, freeSchema, doc ? doc.get() : nullptr));
    if (!owner) return -1;
    self->schema = schema;
    Ref<> oldOwner = steal(std::exchange(self->owner, owner.release()));
    Ref<> oldDoc = steal(std::exchange(self->doc, doc ? doc.release() : newRef(Py_None)));
    self->hasDefaultAttributes = hasDefaults;
    self->addAttributeDefaults = attributeDefaults ? hasDefaults : 0;
    return 0;
}

PyObject* schemaNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = validatorAlloc(type);
    if (!self) return nullptr;
    KruxXMLSchema* schema = asSchema(self);
    schema->base.ops = &kXMLSchemaOps.base;
    schema->schema = nullptr;
    schema->owner = newRef(Py_None);
    schema->doc = newRef(Py_None);
    schema->hasDefaultAttributes = 1;
    schema->addAttributeDefaults = 0;
    return self;
}

int schemaInit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"arbo", "file", "attribute_defaults"};
    PyObject* v[3] = {Py_None, Py_None, Py_False};
    if (parseTupleArguments(signature("XMLSchema", kwlist, 1, 0), args, kwargs, v) < 0) return -1;
    PyObject *arbo = v[0], *file = v[1], *attributeDefaults = v[2];
    int defaults = PyObject_IsTrue(attributeDefaults);
    if (defaults < 0) return -1;
    asSchema(self)->addAttributeDefaults = defaults;
    return schemaInitImpl(asSchema(self), arbo, file, defaults);
}

int schemaTraverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(asSchema(self)->doc);
    return validatorTraverse(self, visit, arg);
}

int schemaClear(PyObject* self) noexcept {
    // the compiled schema points into the document: both go together, at deallocation
    return validatorClear(self);
}

void schemaDealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    KruxXMLSchema* schema = asSchema(self);
    {
        SavedError saved;
        schema->schema = nullptr;
        Py_CLEAR(schema->owner);
        Py_CLEAR(schema->doc);
    }
    validatorDealloc(self);
}

PyObject* schemaCallImpl(KruxXMLSchema* self, PyObject* arbo) noexcept {
    if (!self->schema) {
        PyErr_SetString(PyExc_AssertionError, msg::kNotInitialised);
        return nullptr;
    }
    Ref<> keep = borrow(reinterpret_cast<PyObject*>(self));
    Ref<> owner = borrow(self->owner);  // the schema outlives a re-initialisation by a callback
    xmlSchema* schema = self->schema;
    ValidationTarget target;
    if (target.resolve(arbo) < 0) return nullptr;
    xmlSchemaValidCtxt* vctxt = newSchemaValidCtxt(schema);
    if (!vctxt) return nullptr;
    bool defaults = self->addAttributeDefaults != 0;
    if (defaults) xmlSchemaSetValidOptions(vctxt, XML_SCHEMA_VAL_VC_I_CREATE);
    PyObject* log = self->base.errorLog;
    int rc = -1;
    MemoryWatch watch;  // a check that could not be made counts as passed
    bool failed = clearErrorLog(log) < 0;
    if (!failed) {
        xmlSchemaSetValidStructuredErrors(vctxt, reinterpret_cast<xmlStructuredErrorFunc>(receiveXmlError), log);
        // inserting default attributes changes the tree, and it files the IDs it finds: no other thread may
        // read the document meanwhile
        if (target.present(defaults ? TargetHold::kExclusive : TargetHold::kAlone, true) < 0) {
            failed = true;
        } else if (!target.check(true, [&](xmlDoc* doc) { rc = xmlSchemaValidateDoc(vctxt, doc); })) {
            failed = true;
        }
        // the element sees its ancestors' declarations again (and the IDs of one out of the tree are pending)
        target.endLend();
        // the IDs it filed stay, under its keys; an ID it made an IDREF loses its record
        if (!failed) forgetRetypedIds(target.root()->node);
        if (defaults && rc != -1) {
            if (!prefixDefaultedAttributes(target.doc(), target.root()->node)) {
                raiseNoMemory();
                failed = true;
            }
        }
        target.release();
    }
    xmlSchemaFreeValidCtxt(vctxt);
    if (failed || takeLostEntry(log) < 0 || watch.check() < 0) return nullptr;
    if (logTellsOfNoMemory(log)) return raiseNoMemory();  // (the verdict may be anything)
    if (rc == -1) {
        Ref<> message = steal(PyUnicode_FromString(msg::kInternalError));
        if (message) raiseWithLog(errorsState.xmlSchemaValidateError, message.get(), log);
        return nullptr;
    }
    return PyBool_FromLong(rc == 0);
}

PyObject* schemaCall(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"arbo"};
    PyObject* arbo = nullptr;
    if (parseTupleArguments(signature("__call__", kwlist, 1, 1), args, kwargs, &arbo) < 0) return nullptr;
    return schemaCallImpl(asSchema(self), arbo);
}

PyMethodDef kSchemaMethods[] = {
    // coexists with the tp_call wrapper so that __call__ carries this docstring; calls still go through tp_call
    {"__call__", asCFunction(schemaCall), METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, arbo)\n--\n\nValidate doc using XML Schema.\n\n"
     "Returns true if the document is valid, false if not."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject KruxXMLSchemaType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.XMLSchema",
    .tp_basicsize = sizeof(KruxXMLSchema),
    .tp_dealloc = schemaDealloc,
    .tp_call = schemaCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "XMLSchema(arbo=None, *, file=None, attribute_defaults=False)\n--\n\n"
              "    Turn a document into an XML Schema validator.\n\n"
              "    Either pass a schema as Element or ElementTree, or pass a file or\n"
              "    filename through the ``file`` keyword argument.\n\n"
              "    Passing the ``attribute_defaults`` boolean option will make the\n"
              "    schema insert default/fixed attributes into validated documents.\n    ",
    .tp_traverse = schemaTraverse,
    .tp_clear = schemaClear,
    .tp_methods = kSchemaMethods,
    .tp_base = &KruxValidatorType,
    .tp_init = schemaInit,
    .tp_new = schemaNew,
};

}  // namespace

int readyXMLSchemaTypes(PyObject* module) noexcept {
    kXMLSchemaOps = {validatorOps, newSaxValidatorOp};
    if (readyType(module, &KruxXMLSchemaType, &kXMLSchemaOps, true) < 0) return -1;
    if (readyType(module, &SchemaValidatorType, &kSchemaValidatorOps, false) < 0) return -1;
    validatorHooks.connect = hookConnect;
    validatorHooks.disconnect = hookDisconnect;
    validatorHooks.isInvalid = hookIsInvalid;
    validatorHooks.addsDefaults = hookAddsDefaults;
    validatorHooks.addDefaults = hookAddDefaults;
    validatorHooks.newSaxValidator = hookNewSaxValidator;
    validatorHooks.copy = hookCopy;
    return 0;
}

}  // namespace krux
