// Element-class lookup: the process-wide hook, the lookup base classes and schemes, and the node base
// classes users derive their element classes from.
#include "arbo/lookup/classlookup.h"

#include <cstring>

#include "arbo/tree/treehelpers.h"
#include "core/args.h"
#include "arbo/base/arbo_names.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/element.h"
#include "arbo/base/startup.h"
#include "core/stackguard.h"
#include "arbo/tree/movenode.h"
#include "arbo/tree/nodeproxies.h"
#include "arbo/tree/parserlink.h"
#include "arbo/tree/proxy.h"
#include "arbo/tree/elementfactory.h"
#include "arbo/lookup/readonlytree.h"
#include "core/ref.h"
#include "core/slots.h"

namespace krux {

namespace msg {
// Format strings for PyErr_Format and PyErr_SetString: %.200s cuts a type name at 200 bytes, %S
// inserts str() of an object and %R its repr().
constexpr char kUnknownNodeType[] = "Unknown node type: %d";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kBadLookupResult[] = "result of class lookup must be subclass of %S, got %S";
constexpr char kElementClass[] = "element class must be subclass of ElementBase";
constexpr char kCommentClass[] = "comment class must be subclass of CommentBase";
constexpr char kEntityClass[] = "Entity class must be subclass of EntityBase";
constexpr char kPiClass[] = "PI class must be subclass of PIBase";
constexpr char kStylesheetClass[] = "the stylesheet PI class must be a subclass of PIBase";
constexpr char kInvalidChild[] = "Invalid child type: %R";
}  // namespace msg

// ---- the hook ------------------------------------------------------------------------------------------

namespace {

// Declared ahead because builtinClassesFor and quietLookupFor compare the hook's function pointer
// with it before its definition further down.
PyObject* parserClassLookup(PyObject* state, KruxDocument* doc, xmlNode* node) noexcept;

// Each lookup object starts with a KruxElementClassLookup (the fallback struct holds it as its
// first member, base), so one pointer cast reaches lookupFunction for any of them.
KruxElementClassLookup* asLookup(PyObject* op) noexcept { return reinterpret_cast<KruxElementClassLookup*>(op); }
KruxFallbackElementClassLookup* asFallback(PyObject* op) noexcept {
    return reinterpret_cast<KruxFallbackElementClassLookup*>(op);
}

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Type objects are handed to calls that take PyObject*, such as PyObject_IsSubclass, newRef and
// PyObject_CallNoArgs.
PyObject* typeObject(PyTypeObject* type) noexcept { return reinterpret_cast<PyObject*>(type); }

// Returns -1 so that int-returning callers can write "return raiseIncorrectType(...)"; the message
// names the argument, the expected type and the given object's type.
int raiseIncorrectType(const char* argName, PyTypeObject* expected, PyObject* given) noexcept {
    PyErr_Format(PyExc_TypeError, msg::kIncorrectType, argName, expected->tp_name, Py_TYPE(given)->tp_name);
    return -1;
}

// None, or an ElementClassLookup instance; else TypeError naming argName.
int checkOptionalLookup(PyObject* value, const char* argName) noexcept {
    // Accepts exactly None or an instance of ElementClassLookup or a subclass; anything else sets
    // TypeError and gives -1.
    if (value == Py_None || isElementClassLookup(value)) return 0;
    return raiseIncorrectType(argName, &KruxElementClassLookupType, value);
}

// "Unknown node type": AssertionError while assertion checks are on; a plain failure otherwise.
PyObject* raiseUnknownNodeType(xmlNode* node) noexcept {
    // Both paths raise; defaultElementClassLookup calls this only while assertionsEnabled is set,
    // and validateNodeClass calls it in either mode.
    PyErr_Format(assertionsEnabled ? PyExc_AssertionError : PyExc_TypeError, msg::kUnknownNodeType,
                 static_cast<int>(node->type));
    return nullptr;
}

}  // namespace

// A null function restores the default. That is the ParserBasedElementClassLookup made at
// start-up, with itself as state, or, before that object exists, defaultElementClassLookup with
// None. A null state is stored as None, so hookState is never null after a call.
void installElementClassLookup(ElementClassLookupFunction function, PyObject* state) noexcept {
    if (!function) {
        state = classLookupState.defaultLookup ? classLookupState.defaultLookup : Py_None;
        function = classLookupState.defaultLookup ? asLookup(classLookupState.defaultLookup)->lookupFunction
                                                  : defaultElementClassLookup;
    }
    // The old state is held here and released only after the new function and state are both in
    // place.
    PyObject* old = classLookupState.hookState;
    // the pair must be consistent before the old state goes: its finaliser may make proxies
    classLookupState.function = function;
    // The new reference is taken before the old one is dropped: when state is the object already
    // installed, its count never reaches zero in between.
    classLookupState.hookState = newRef(state ? state : Py_None);
    Py_XDECREF(old);
}

namespace {

// classLookupState.builtinClasses
bool builtinClassesFor(KruxDocument* doc) noexcept {
    // True only for the untouched default set-up: the parser-based hook with the start-up lookup
    // as state, whose own fallback is still the default function with None, so every node would
    // get a built-in class.
    if (classLookupState.function != parserClassLookup || classLookupState.hookState != classLookupState.defaultLookup)
        return false;
    KruxFallbackElementClassLookup* dflt = asFallback(classLookupState.defaultLookup);
    if (dflt->fallbackFunction != defaultElementClassLookup || dflt->fallback != Py_None) return false;
    // With no document there is no parser, and parserClassLookup would go straight to the
    // fallback, which here is the default.
    PyObject* parser = doc ? doc->parser : nullptr;
    // the exact type first: the subclass test is the slow part of this check, made for every new proxy
    if (!parser || (!Py_IS_TYPE(parser, parserLink.xmlParserType) && !isParser(parser))) return true;
    PyObject* lookup = reinterpret_cast<KruxBaseParser*>(parser)->classLookup;
    // Mirrors the test in parserClassLookup: the built-ins hold unless the parser carries an
    // ElementClassLookup with a function of its own.
    return !lookup || lookup == Py_None || !isElementClassLookup(lookup) || !asLookup(lookup)->lookupFunction;
}

// classLookupState.quietLookup: follows the hook down the lookups it hands elements to, as they would, while
// each is one known to run no Python code of its own; a chain longer than a few links counts as Python.
bool quietLookupFor(KruxDocument* doc) noexcept {
    // Walks the same steps that parserClassLookup and callLookupFallback would take, without
    // calling any of them; a null hookState (before start-up finished) reads as None.
    ElementClassLookupFunction function = classLookupState.function;
    PyObject* state = classLookupState.hookState ? classLookupState.hookState : Py_None;
    // Eight links at most, so a fallback chain that loops back on itself ends the loop and counts
    // as running Python.
    for (int links = 0; links < 8; ++links) {
        // The default function only reads its state's fields and builds no Python objects of user
        // code.
        if (function == defaultElementClassLookup) return true;
        if (function == parserClassLookup) {
            PyObject* parser = doc ? doc->parser : nullptr;
            // Same selection as parserClassLookup: a parser's lookup counts only when it is an
            // ElementClassLookup with a function.
            PyObject* lookup = parser && isParser(parser) ? reinterpret_cast<KruxBaseParser*>(parser)->classLookup : nullptr;
            // The parser's lookup takes over, with itself as state, as parserClassLookup would
            // call it.
            if (lookup && isElementClassLookup(lookup) && asLookup(lookup)->lookupFunction) {
                function = asLookup(lookup)->lookupFunction;
                state = lookup;
                continue;
            }
            // A state that is not a fallback lookup sends parserClassLookup to the default
            // function, which is quiet.
            if (!state || !PyObject_TypeCheck(state, &KruxFallbackElementClassLookupType)) return true;
        } else if (function != classLookupState.namespaceLookup || !classLookupState.namespaceLookup ||
                   !PyObject_TypeCheck(state, &KruxFallbackElementClassLookupType)) {
            // Any other function, such as the attribute, custom or Python lookups, counts as one
            // that may run Python code.
            return false;
        }
        // (the namespace lookup checks its own type; any other state sends it to the default)
        KruxFallbackElementClassLookup* fallback = asFallback(state);
        // The same null handling as callLookupFallback: a missing function means the default and a
        // missing state means None.
        function = fallback->fallbackFunction ? fallback->fallbackFunction : defaultElementClassLookup;
        state = fallback->fallback ? fallback->fallback : Py_None;
    }
    // The chain was longer than eight links.
    return false;
}

}  // namespace

// Only a type deriving from PIBase is accepted; the new reference is handed to keepGlobal for
// classLookupState.stylesheetPIClass.
int setStylesheetPIClass(PyObject* cls) noexcept {
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &KruxPIBaseType)) {
        PyErr_SetString(PyExc_TypeError, msg::kStylesheetClass);
        return -1;
    }
    return keepGlobal(&classLookupState.stylesheetPIClass, newRef(cls));
}

// ---- the default lookup --------------------------------------------------------------------------------

namespace {

// Its base comes first, so asLookup and asDefaultLookup both work on the same object; a None
// piClass makes the lookup use the stylesheet rule rather than a fixed class.
struct KruxElementDefaultClassLookup {
    KruxElementClassLookup base;
    PyObject* elementClass;  // strong: class, or None before the initialiser ran
    PyObject* commentClass;  // strong: class, or None before the initialiser ran
    PyObject* piClass;       // strong: class, or None for the built-in rule
    PyObject* entityClass;   // strong: class, or None before the initialiser ran
};

// Declared ahead because defaultElementClassLookup checks its state against this type, which is
// defined near the end of the file.
extern PyTypeObject KruxElementDefaultClassLookupType;

KruxElementDefaultClassLookup* asDefaultLookup(PyObject* op) noexcept {
    return reinterpret_cast<KruxElementDefaultClassLookup*>(op);
}

// An xml-stylesheet instruction that points to XSLT: its target exactly "xml-stylesheet" and its data
// mentioning text/xsl or text/xml anywhere.
bool isXsltStylesheetPI(xmlNode* node) noexcept {
    // A processing instruction without target or data never matches.
    if (!node->name || !node->content) return false;
    if (std::strcmp(reinterpret_cast<const char*>(node->name), "xml-stylesheet") != 0) return false;
    const char* data = reinterpret_cast<const char*>(node->content);
    // A plain substring search: data such as href="a.xsl" type="text/xsl" matches, and so does any
    // data that merely contains "text/xml".
    return std::strstr(data, "text/xsl") || std::strstr(data, "text/xml");
}

// Returns a new reference: the registered stylesheet class for a matching instruction, else the
// built-in ProcessingInstruction type.
PyObject* stylesheetRuleClass(xmlNode* node) noexcept {
    if (classLookupState.stylesheetPIClass && isXsltStylesheetPI(node))
        return newRef(classLookupState.stylesheetPIClass);
    return newRef(typeObject(&KruxProcessingInstructionType));
}

}  // namespace

// The state's classes are used only when it is an ElementDefaultClassLookup or a subclass; any
// other state, None included, gives the built-in types. The document is not read.
PyObject* defaultElementClassLookup(PyObject* state, KruxDocument*, xmlNode* node) noexcept {
    KruxElementDefaultClassLookup* lookup =
        state && PyObject_TypeCheck(state, &KruxElementDefaultClassLookupType) ? asDefaultLookup(state) : nullptr;
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_XINCLUDE_START:  // an include element that XInclude processed while an earlier lookup ran
        // A lookup object whose initialiser never ran still holds None here and hands None back.
        return newRef(lookup ? lookup->elementClass : typeObject(&KruxElementType));
    case XML_COMMENT_NODE:
        return newRef(lookup ? lookup->commentClass : typeObject(&KruxCommentType));
    case XML_ENTITY_REF_NODE:
        return newRef(lookup ? lookup->entityClass : typeObject(&KruxEntityType));
    case XML_PI_NODE:
        // A PI class set through the pi argument wins; otherwise xml-stylesheet instructions may
        // get the stylesheet class.
        if (lookup && lookup->piClass != Py_None) return newRef(lookup->piClass);
        return stylesheetRuleClass(node);
    default:
        if (!assertionsEnabled) return newRef(Py_None);  // the proxy factory refuses it
        return raiseUnknownNodeType(node);
    }
}

// Entry point taking the document as an object: None becomes a null document, anything else must
// be a document or TypeError is raised before the lookup runs.
PyObject* lookupDefaultElementClass(PyObject* state, PyObject* doc, xmlNode* node) noexcept {
    if (doc != Py_None && !isDocument(doc)) {
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(doc)->tp_name, KruxDocumentType.tp_name);
        return nullptr;
    }
    return defaultElementClassLookup(state, doc == Py_None ? nullptr : reinterpret_cast<KruxDocument*>(doc), node);
}

// Calls the lookup this one falls back to. A null function reads as the default and a null
// fallback as None, as after a clear.
PyObject* callLookupFallback(KruxFallbackElementClassLookup* lookup, KruxDocument* doc, xmlNode* node) noexcept {
    // a fallback chain may loop back on itself: fail cleanly instead of exhausting the C stack
    if (enterNestedCall(" in element class lookup")) return nullptr;
    // The borrowed reference keeps the fallback alive for the whole call even if set_fallback
    // replaces it from user code.
    Ref<> fallback = borrow(lookup->fallback ? lookup->fallback : Py_None);  // may be replaced meanwhile
    ElementClassLookupFunction function = lookup->fallbackFunction ? lookup->fallbackFunction : defaultElementClassLookup;
    PyObject* result = function(fallback.get(), doc, node);
    // Every path that entered the nested call leaves it, whether the result is a class or null.
    Py_LeaveRecursiveCall();
    return result;
}

// Gives 0 when cls is a class deriving from the base class that matches the node's kind, or -1
// with an exception.
int validateNodeClass(xmlNode* node, PyObject* cls) noexcept {
    PyTypeObject* expected;
    switch (node->type) {
    case XML_ELEMENT_NODE:
    // A walk asks for the class of an element it has taken; a lookup that runs XInclude turns an include element
    // into its start marker in place. The node stays what it was taken as, as a proxy made before the processing
    // does (it reads as the former include).
    case XML_XINCLUDE_START:
        expected = &KruxElementBaseType;
        break;
    case XML_ENTITY_REF_NODE:
        expected = &KruxEntityBaseType;
        break;
    case XML_PI_NODE:
        expected = &KruxPIBaseType;
        break;
    case XML_COMMENT_NODE:
        expected = &KruxCommentBaseType;
        break;
    default:
        raiseUnknownNodeType(node);
        return -1;
    }
    if (PyType_Check(cls)) {
        // PyObject_IsSubclass may run a __subclasscheck__ hook and fail; that error is passed on
        // as it is.
        int ok = PyObject_IsSubclass(cls, typeObject(expected));
        if (ok < 0) return -1;
        if (ok) return 0;
    }
    // A non-class result falls through to here as well: a lookup returning the string "x" for an
    // element reads "must be subclass of <ElementBase>, got <class 'str'>".
    PyErr_Format(PyExc_TypeError, msg::kBadLookupResult, typeObject(expected), typeObject(Py_TYPE(cls)));
    return -1;
}

// ---- ElementClassLookup and FallbackElementClassLookup -----------------------------------------------------

namespace {

// The plain base type: the new object has no function, and callers treat a null lookupFunction as
// "use the default".
PyObject* lookupNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // as object() does: arguments are refused unless a class in the chain defines an initialiser to take them
    if (type->tp_init == PyBaseObject_Type.tp_init && refuseTupleArguments(type->tp_name, args, kwargs) < 0)
        return nullptr;
    PyObject* op = type->tp_alloc(type, 0);
    // Set only when allocation succeeded; on failure the null is returned with the allocator's
    // exception.
    if (op) asLookup(op)->lookupFunction = nullptr;
    return op;
}

// A lookup without a function, such as a bare ElementClassLookup, is stored as None with the
// default function, so fallback and fallbackFunction stay a matching pair.
void applyFallback(KruxFallbackElementClassLookup* self, KruxElementClassLookup* lookup) noexcept {
    // The previous fallback is released only when this scope ends, after the new pair is stored,
    // so any code its finaliser runs sees a consistent pair.
    Ref<> old = steal(self->fallback);
    if (lookup->lookupFunction) {
        self->fallback = newRef(reinterpret_cast<PyObject*>(lookup));
        self->fallbackFunction = lookup->lookupFunction;
    } else {
        self->fallback = newRef(Py_None);
        self->fallbackFunction = defaultElementClassLookup;
    }
}

// Returns a new reference to the stored fallback: None while it is the default.
PyObject* fallbackGet(PyObject* op, void*) noexcept { return newRef(asFallback(op)->fallback); }

// Takes exactly one argument, lookup, by position or keyword; only ElementClassLookup instances
// pass.
PyObject* fallbackSetFallback(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"lookup"};
    PyObject* v[1] = {nullptr};
    if (parseArguments(signature("set_fallback", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    if (!isElementClassLookup(v[0])) {
        raiseIncorrectType("lookup", &KruxElementClassLookupType, v[0]);
        return nullptr;
    }
    KruxFallbackElementClassLookup* self = asFallback(op);
    // Goes through the ops table so that the type's own applyFallback decides how the pair is
    // stored.
    self->ops->applyFallback(self, asLookup(v[0]));
    Py_RETURN_NONE;
}

// The method table ends with an all-null entry, as CPython requires.
PyMethodDef fallbackMethods[] = {
    {"set_fallback", asCFunction(fallbackSetFallback), METH_FASTCALL | METH_KEYWORDS,
     "set_fallback($self, lookup)\n--\n\nSets the fallback scheme for this lookup method.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fallbackGetSet[] = {
    {"fallback", fallbackGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The ops table given to FallbackElementClassLookup and to each type derived from it in
// readyClassLookupTypes.
const KruxFallbackElementClassLookupOps fallbackLookupOps = {applyFallback};

// Arguments are ignored here and read by the initialiser. Before __init__ the fallback is already
// None with the default function, so an uninitialised lookup still works; each subclass's new
// function calls this and then sets its own lookupFunction.
PyObject* fallbackLookupNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxFallbackElementClassLookup* self = asFallback(op);
    // A plain FallbackElementClassLookup has no function of its own; the subclass new functions
    // replace this.
    self->base.lookupFunction = nullptr;
    self->ops = &fallbackLookupOps;
    self->fallback = newRef(Py_None);
    self->fallbackFunction = defaultElementClassLookup;
    return op;
}

// The one optional argument is fallback. None resets to the default pair; a lookup is stored
// through the ops table, and a second __init__ call replaces what the first stored.
int fallbackLookupInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"fallback"};
    PyObject* fallback = Py_None;
    if (parseTupleArguments(signature("__init__", keywords, 1, 0), args, kwargs, &fallback) < 0) return -1;
    if (checkOptionalLookup(fallback, "fallback") < 0) return -1;
    KruxFallbackElementClassLookup* self = asFallback(op);
    if (fallback == Py_None) {
        // The old fallback is dropped at the end of this block, after the new pair is in place.
        Ref<> old = steal(self->fallback);
        self->fallback = newRef(Py_None);
        self->fallbackFunction = defaultElementClassLookup;
    } else {
        self->ops->applyFallback(self, asLookup(fallback));
    }
    return 0;
}

// Only the fallback object is a reference; the function pointer needs no visit.
int fallbackLookupTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asFallback(op)->fallback);
    return 0;
}

// Run by the collector and by dealloc; afterwards the lookup still works and falls back to the
// default with a null state, which callLookupFallback reads as None.
int fallbackLookupClear(PyObject* op) noexcept {
    KruxFallbackElementClassLookup* self = asFallback(op);
    // the default function never reads its state: the pair stays usable
    self->fallbackFunction = defaultElementClassLookup;
    Py_CLEAR(self->fallback);
    return 0;
}

// The dealloc template runs fallbackLookupClear to release the fallback before freeing.
void fallbackLookupDealloc(PyObject* op) noexcept { gcDealloc<fallbackLookupClear>(op); }

// ---- ElementDefaultClassLookup ---------------------------------------------------------------------------

namespace {

// Arguments are ignored here; the function is set at once and the four classes start as None until
// the initialiser stores them.
PyObject* defaultLookupNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxElementDefaultClassLookup* self = asDefaultLookup(op);
    self->base.lookupFunction = defaultElementClassLookup;
    self->elementClass = newRef(Py_None);
    self->commentClass = newRef(Py_None);
    self->piClass = newRef(Py_None);
    self->entityClass = newRef(Py_None);
    return op;
}

// Stores value (None: dflt) in *slot after checking it derives from base.
int storeDefaultClass(PyObject** slot, PyObject* value, PyTypeObject* base, PyObject* dflt, const char* message) noexcept {
    if (value == Py_None) {
        Py_SETREF(*slot, newRef(dflt));
        return 0;
    }
    int ok = PyObject_IsSubclass(value, typeObject(base));
    if (ok < 0) return -1;
    if (!ok) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_SETREF(*slot, newRef(value));
    return 0;
}

// Keywords in the order element, comment, pi, entity, all optional, positional allowed.
// ElementDefaultClassLookup(comment=int) stores the built-in Element class for element, then fails
// on comment and leaves commentClass, entityClass and piClass as they were.
int defaultLookupInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"element", "comment", "pi", "entity"};
    PyObject* v[4] = {Py_None, Py_None, Py_None, Py_None};
    if (parseTupleArguments(signature("__init__", keywords, 4, 0), args, kwargs, v) < 0) return -1;
    PyObject *element = v[0], *comment = v[1], *pi = v[2], *entity = v[3];
    KruxElementDefaultClassLookup* self = asDefaultLookup(op);
    // stored one after the other: a failing step keeps what the steps before it stored
    if (storeDefaultClass(&self->elementClass, element, &KruxElementBaseType, typeObject(&KruxElementType),
                          msg::kElementClass) < 0)
        return -1;
    if (storeDefaultClass(&self->commentClass, comment, &KruxCommentBaseType, typeObject(&KruxCommentType),
                          msg::kCommentClass) < 0)
        return -1;
    if (storeDefaultClass(&self->entityClass, entity, &KruxEntityBaseType, typeObject(&KruxEntityType),
                          msg::kEntityClass) < 0)
        return -1;
    // The PI default is None rather than a type, which keeps the stylesheet rule in
    // defaultElementClassLookup.
    return storeDefaultClass(&self->piClass, pi, &KruxPIBaseType, Py_None, msg::kPiClass);
}

// All four slots are visited; each holds a reference once the object exists.
int defaultLookupTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxElementDefaultClassLookup* self = asDefaultLookup(op);
    Py_VISIT(self->elementClass);
    Py_VISIT(self->commentClass);
    Py_VISIT(self->piClass);
    Py_VISIT(self->entityClass);
    return 0;
}

// Cleared members read as None, which the lookup function hands on as it would before initialisation.
int defaultLookupClear(PyObject* op) noexcept {
    KruxElementDefaultClassLookup* self = asDefaultLookup(op);
    Py_SETREF(self->elementClass, newRef(Py_None));
    Py_SETREF(self->commentClass, newRef(Py_None));
    Py_SETREF(self->piClass, newRef(Py_None));
    Py_SETREF(self->entityClass, newRef(Py_None));
    return 0;
}

// Untracked first so the collector never sees the object half cleared; the slots are emptied to
// null and not refilled, since the object is being freed.
void defaultLookupDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    KruxElementDefaultClassLookup* self = asDefaultLookup(op);
    Py_CLEAR(self->elementClass);
    Py_CLEAR(self->commentClass);
    Py_CLEAR(self->piClass);
    Py_CLEAR(self->entityClass);
    Py_TYPE(op)->tp_free(op);
}

// Each getter hands out a new reference to the stored class, None before initialisation or, for
// pi, while the stylesheet rule applies.
PyObject* defaultElementClassGet(PyObject* op, void*) noexcept { return newRef(asDefaultLookup(op)->elementClass); }
PyObject* defaultCommentClassGet(PyObject* op, void*) noexcept { return newRef(asDefaultLookup(op)->commentClass); }
PyObject* defaultPiClassGet(PyObject* op, void*) noexcept { return newRef(asDefaultLookup(op)->piClass); }
PyObject* defaultEntityClassGet(PyObject* op, void*) noexcept { return newRef(asDefaultLookup(op)->entityClass); }

// Every entry has a null setter, so the four attributes are read-only from Python.
PyGetSetDef defaultLookupGetSet[] = {
    {"element_class", defaultElementClassGet, nullptr, nullptr, nullptr},
    {"comment_class", defaultCommentClassGet, nullptr, nullptr, nullptr},
    {"pi_class", defaultPiClassGet, nullptr, nullptr, nullptr},
    {"entity_class", defaultEntityClassGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- AttributeBasedElementClassLookup ---------------------------------------------------------------------

struct KruxAttributeBasedElementClassLookup {
    // The fallback lookup comes first, so asFallback on this object reaches the fallback pair and
    // &self->base can be handed to callLookupFallback.
    KruxFallbackElementClassLookup base;
    PyObject* classMapping;   // strong: dict attribute value (str or None) -> class, or None before initialisation
    PyObject* attributeTag;   // strong: (namespace bytes or None, name bytes), or None before initialisation
    const xmlChar* attrNs;    // borrowed: points into attributeTag, NULL for no namespace
    const xmlChar* attrName;  // borrowed: points into attributeTag, NULL before initialisation
};

KruxAttributeBasedElementClassLookup* asAttributeLookup(PyObject* op) noexcept {
    return reinterpret_cast<KruxAttributeBasedElementClassLookup*>(op);
}

// Falls back for any node that is not a plain element, before initialisation (no attribute name)
// and when the mapping is not a dict; otherwise the attribute's value is the dict key.
PyObject* attributeClassLookup(PyObject* state, KruxDocument* doc, xmlNode* node) noexcept {
    KruxAttributeBasedElementClassLookup* self = asAttributeLookup(state);
    if (node->type != XML_ELEMENT_NODE || !self->attrName || !PyDict_Check(self->classMapping))
        return callLookupFallback(&self->base, doc, node);
    // the mapping and the name stay alive while the attribute value is decoded
    Ref<> mapping = borrow(self->classMapping);
    Ref<> tag = borrow(self->attributeTag);
    // The helper returns a new reference to the value; a null result is an error passed on as it
    // is.
    Ref<> value = steal(attributeValueFromNsName(node, self->attrNs, self->attrName));
    if (!value) return nullptr;
    // A borrowed reference from the dict; null without an error set means the key is absent, which
    // sends the node to the fallback.
    PyObject* cls = PyDict_GetItemWithError(mapping.get(), value.get());  // borrowed
    if (!cls) {
        if (PyErr_Occurred()) return nullptr;
        return callLookupFallback(&self->base, doc, node);
    }
    // Taken before validation because a __subclasscheck__ hook run by validateNodeClass could
    // remove the entry from the dict.
    Ref<> result = borrow(cls);
    if (validateNodeClass(node, result.get()) < 0) return nullptr;
    return result.release();
}

// Builds the fallback part first, then installs this lookup's function; an uninitialised object
// has no attribute name and so falls back for every node.
PyObject* attributeLookupNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* op = fallbackLookupNew(type, args, kwargs);
    if (!op) return nullptr;
    KruxAttributeBasedElementClassLookup* self = asAttributeLookup(op);
    self->base.base.lookupFunction = attributeClassLookup;
    self->classMapping = newRef(Py_None);
    self->attributeTag = newRef(Py_None);
    self->attrNs = nullptr;
    self->attrName = nullptr;
    return op;
}

// attribute_name and class_mapping are required, fallback is optional. getNsTag splits a
// "{ns}name" string into the tuple, and dict(class_mapping) copies the mapping, so later changes
// to the caller's object are not seen.
int attributeLookupInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"attribute_name", "class_mapping", "fallback"};
    PyObject* v[3] = {nullptr, nullptr, Py_None};
    if (parseTupleArguments(signature("__init__", keywords, 3, 2), args, kwargs, v) < 0) return -1;
    PyObject *attributeName = v[0], *classMapping = v[1], *fallback = v[2];
    if (checkOptionalLookup(fallback, "fallback") < 0) return -1;
    // The tuple holds the namespace as bytes or None and the name as bytes; the raw pointers below
    // point into those bytes.
    Ref<> tag = steal(getNsTag(attributeName));
    if (!tag) return -1;
    Ref<> mapping = steal(PyObject_CallOneArg(typeObject(&PyDict_Type), classMapping));
    if (!mapping) return -1;
    KruxAttributeBasedElementClassLookup* self = asAttributeLookup(op);
    // the pointers and the tuple they point into change together; the old values go last
    Ref<> oldTag = steal(self->attributeTag);
    Ref<> oldMapping = steal(self->classMapping);
    // Borrowed items of a tuple owned by tag, and then by self->attributeTag.
    PyObject* ns = PyTuple_GET_ITEM(tag.get(), 0);
    PyObject* name = PyTuple_GET_ITEM(tag.get(), 1);
    self->attrNs = ns == Py_None ? nullptr : reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(ns));
    self->attrName = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name));
    self->attributeTag = tag.release();
    self->classMapping = mapping.release();
    oldTag.reset();
    oldMapping.reset();
    // A None fallback leaves the fallback already stored, from the new function or an earlier
    // __init__, in place.
    if (fallback != Py_None) self->base.ops->applyFallback(&self->base, asLookup(fallback));
    return 0;
}

// Visits this type's two references and then the fallback through the base traverse.
int attributeLookupTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asAttributeLookup(op)->classMapping);
    Py_VISIT(asAttributeLookup(op)->attributeTag);
    return fallbackLookupTraverse(op, visit, arg);
}

// The raw pointers are nulled before the tuple they point into goes; a null attrName makes
// attributeClassLookup fall back for every node.
int attributeLookupClear(PyObject* op) noexcept {
    KruxAttributeBasedElementClassLookup* self = asAttributeLookup(op);
    self->attrNs = nullptr;
    self->attrName = nullptr;
    Py_CLEAR(self->classMapping);
    Py_CLEAR(self->attributeTag);
    // The base clear resets the fallback pair as it does for any fallback lookup.
    return fallbackLookupClear(op);
}

// ---- CustomElementClassLookup and PythonElementClassLookup -------------------------------------------------

PyObject* customTypeName(xmlNode* node) noexcept {
    // Element nodes and anything else not listed, such as an XInclude start marker, are reported
    // as "element".
    switch (node->type) {
    case XML_ENTITY_REF_NODE:
        return PyUnicode_FromString("entity");
    case XML_PI_NODE:
        return PyUnicode_FromString("PI");
    case XML_COMMENT_NODE:
        return PyUnicode_FromString("comment");
    default:
        return PyUnicode_FromString("element");
    }
}

// The answer of a user lookup method: None asks the fallback, anything else must suit the node.
PyObject* userLookupResult(PyObject* state, Ref<> result, KruxDocument* doc, xmlNode* node) noexcept {
    // The result arrives owned: None goes to the fallback, and anything else is checked against
    // the node's kind and then released to the caller; on error the Ref drops it.
    if (result.get() == Py_None) return callLookupFallback(asFallback(state), doc, node);
    if (validateNodeClass(node, result.get()) < 0) return nullptr;
    return result.release();
}

PyObject* customClassLookup(PyObject* state, KruxDocument* doc, xmlNode* node) noexcept {
    Ref<> type = steal(customTypeName(node));
    if (!type) return nullptr;
    // funicode decodes the libxml2 name; a node without a name passes None.
    Ref<> name = node->name ? steal(funicode(node->name)) : none();
    if (!name) return nullptr;
    // The namespace URI is passed only when the node has a namespace with an href, else None.
    Ref<> ns = node->ns && node->ns->href ? steal(funicode(node->ns->href)) : none();
    if (!ns) return nullptr;
    PyObject* docObject = doc ? reinterpret_cast<PyObject*>(doc) : Py_None;
    // The lookup method's own code might drop the last other reference to this lookup, for example
    // by installing another hook; this keeps it alive for the call.
    Ref<> keep = borrow(state);
    // Calls lookup(type, doc, namespace, name) with four positional arguments; a null document is
    // passed as None.
    Ref<> result = steal(PyObject_CallMethod(state, "lookup", "OOOO", type.get(), docObject, ns.get(), name.get()));
    if (!result) return nullptr;
    return userLookupResult(state, std::move(result), doc, node);
}

PyObject* pythonClassLookup(PyObject* state, KruxDocument* doc, xmlNode* node) noexcept {
    // The method is given a read-only proxy of the node rather than a normal element; the proxy
    // and any made from it are freed once the call returns.
    Ref<> proxy = steal(newReadOnlyProxy(Py_None, node));
    if (!proxy) return nullptr;
    PyObject* docObject = doc ? reinterpret_cast<PyObject*>(doc) : Py_None;
    Ref<> keep = borrow(state);
    Ref<> result;
    {
        // The lookup runs while this thread reads the document: its read-only proxies show nodes that an edit
        // could free, so an edit from its own code raises and other threads' edits wait. The read never
        // waits (a wait would let another thread free the node this call was asked about): it passes edits
        // queued for the document, and while another thread holds the document it is a look, under which
        // the lookup's own edits still raise.
        // The read is paused while the lookup runs (lookUpAndBind paused the others this thread holds): other
        // threads' reads go on meanwhile, and their changes raise rather than wait for it.
        DocumentRead reading;
        // A failure to start the read ends the lookup with the exception it set.
        if (reading.enterAtOnce(doc) < 0) return nullptr;
        // The pause lasts until the end of this block, which also ends the document read.
        GuardsPaused paused(kClassLookupRuns);
        result = steal(PyObject_CallMethod(state, "lookup", "OO", docObject, proxy.get()));
    }
    {
        // the proxies die with this call, also when it raised
        SavedError saved;
        freeReadOnlyProxies(proxy.get());
    }
    // Checked only after the proxies are freed, so an error from the method still releases them.
    if (!result) return nullptr;
    return userLookupResult(state, std::move(result), doc, node);
}

// Same layout as the fallback lookup; only the function differs, so the fallback part, traverse
// and initialiser all come from the base.
PyObject* customLookupNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* op = fallbackLookupNew(type, args, kwargs);
    if (op) asLookup(op)->lookupFunction = customClassLookup;
    return op;
}

PyObject* pythonLookupNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* op = fallbackLookupNew(type, args, kwargs);
    if (op) asLookup(op)->lookupFunction = pythonClassLookup;
    return op;
}

// The built-in lookup method checks for exactly four arguments and answers None, so a subclass
// that does not override it sends every node to its fallback.
PyObject* customLookupMethod(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"type", "doc", "namespace", "name"};
    PyObject* v[4] = {};
    if (parseArguments(signature("lookup", names, 4, 4), args, nargs, kwnames, v) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Same rule with two arguments, doc and element: without an override every node goes to the
// fallback.
PyObject* pythonLookupMethod(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"doc", "element"};
    PyObject* v[2] = {};
    if (parseArguments(signature("lookup", names, 2, 2), args, nargs, kwnames, v) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef customLookupMethods[] = {
    {"lookup", asCFunction(customLookupMethod), METH_FASTCALL | METH_KEYWORDS,
     "lookup($self, type, doc, namespace, name)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef pythonLookupMethods[] = {
    {"lookup", asCFunction(pythonLookupMethod), METH_FASTCALL | METH_KEYWORDS,
     "lookup($self, doc, element)\n--\n\n"
     "Override this method to implement your own lookup scheme.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

// ---- ParserBasedElementClassLookup -------------------------------------------------------------------------

PyObject* parserClassLookup(PyObject* state, KruxDocument* doc, xmlNode* node) noexcept {
    PyObject* parser = doc ? doc->parser : nullptr;
    PyObject* lookup = parser && isParser(parser) ? reinterpret_cast<KruxBaseParser*>(parser)->classLookup : nullptr;
    if (lookup && isElementClassLookup(lookup) && asLookup(lookup)->lookupFunction) {
        // user code may replace the parser's lookup or drop the parser meanwhile: both stay alive
        Ref<> keepParser = borrow(parser);
        Ref<> keepLookup = borrow(lookup);
        // A parser's lookup may itself be parser-based and lead back here; the recursion guard
        // turns such a loop into an exception.
        if (enterNestedCall(" in element class lookup")) return nullptr;
        PyObject* result = asLookup(lookup)->lookupFunction(lookup, doc, node);
        // Left on every path that entered the guard, whatever the result.
        Py_LeaveRecursiveCall();
        return result;
    }
    // A state that is not a fallback lookup, None included, has no fallback to follow, so the
    // default function answers with None as its state.
    if (!state || !PyObject_TypeCheck(state, &KruxFallbackElementClassLookupType))
        return defaultElementClassLookup(Py_None, doc, node);
    return callLookupFallback(asFallback(state), doc, node);
}

// No fields beyond the fallback lookup's; its fallback is used when the document's parser gives no
// lookup.
PyObject* parserLookupNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* op = fallbackLookupNew(type, args, kwargs);
    if (op) asLookup(op)->lookupFunction = parserClassLookup;
    return op;
}

// ---- set_element_class_lookup -----------------------------------------------------------------------------

PyObject* setElementClassLookupFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // lookup is optional and defaults to None.
    static const char* const names[] = {"lookup"};
    PyObject* v[1] = {Py_None};
    if (parseArguments(signature("set_element_class_lookup", names, 1, 0), args, nargs, kwnames, v) < 0) return nullptr;
    PyObject* lookup = v[0];
    if (checkOptionalLookup(lookup, "lookup") < 0) return nullptr;
    // None, or a lookup with no function of its own such as a bare ElementClassLookup, restores
    // the default hook; otherwise the lookup becomes the hook with itself as state.
    if (lookup == Py_None || !asLookup(lookup)->lookupFunction)
        installElementClassLookup(nullptr, nullptr);
    else
        installElementClassLookup(asLookup(lookup)->lookupFunction, lookup);
    Py_RETURN_NONE;
}

// A module-level function; initElementClassLookup creates it with the module's name as its owner.
PyMethodDef setElementClassLookupDef = {
    "set_element_class_lookup", asCFunction(setElementClassLookupFunc), METH_FASTCALL | METH_KEYWORDS,
    "set_element_class_lookup(lookup = None)\n--\n\n"
    "Set the global element class lookup method.\n\n"
    "    This defines the main entry point for looking up element implementations.\n"
    "    The standard implementation uses the :class:`ParserBasedElementClassLookup`\n"
    "    to delegate to different lookup schemes for each parser.\n\n"
    "    .. warning::\n\n"
    "        This should only be changed by applications, not by library packages.\n"
    "        In most cases, parser specific lookups should be preferred,\n"
    "        which can be configured via\n"
    "        :meth:`~krux.arbo.XMLParser.set_element_class_lookup`\n"
    "        (and the same for HTML parsers).\n\n"
    "        Globally replacing the element class lookup by something other than a\n"
    "        :class:`ParserBasedElementClassLookup` will prevent parser specific lookup\n"
    "        schemes from working. Several tools rely on parser specific lookups,\n"
    "        including :mod:`krux.html` and :mod:`krux.rovevarir`.\n    "};

// ---- ElementBase ---------------------------------------------------------------------------------------------

// A class attribute read as object.__getattribute__ reads it; *missing is set for AttributeError.
PyObject* classAttribute(PyObject* self, PyObject* name, bool* missing) noexcept {
    *missing = false;
    PyObject* value = PyObject_GenericGetAttr(self, name);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        *missing = true;
    }
    return value;
}

// The tag of a class without TAG: its name after the last ".".
PyObject* classNameTag(PyObject* self) noexcept {
    bool missing;
    Ref<> cls = steal(classAttribute(self, arboNames.dunderClass, &missing));
    if (!cls) {
        // A missing __class__ is reported again as an AttributeError naming it, because
        // classAttribute cleared the first one.
        if (missing) PyErr_SetString(PyExc_AttributeError, "__class__");
        return nullptr;
    }
    Ref<> name = steal(PyObject_GenericGetAttr(cls.get(), arboNames.dunderName));
    if (!name) return nullptr;
    Ref<> bytes = steal(utf8(name.get()));
    if (!bytes) return nullptr;
    const char* s = PyBytes_AS_STRING(bytes.get());
    const char* dot = std::strrchr(s, '.');
    if (!dot) return bytes.release();
    return PyBytes_FromString(dot + 1);
}

// Adds text to the text of the element (last None) or to the tail of last.
int joinChildText(KruxElement* self, KruxElement* last, PyObject* child) noexcept {
    Ref<> text = borrow(child);
    if (PyBytes_Check(child)) {
        // bytes pass as text: checked ASCII, joined as the text it spells
        Ref<> bytes = steal(utf8(child));
        if (!bytes) return -1;
        text = steal(PyUnicode_FromStringAndSize(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get())));
        if (!text) return -1;
    }
    // Both nodes are checked before any text is read.
    if (assertValidNode(self) < 0 || (last && assertValidNode(last) < 0)) return -1;
    xmlNode* node = last ? last->node : self->node;
    Ref<> current = steal(last ? tailOf(node) : textOf(node));
    if (!current) return -1;
    // No text yet: start from an empty string so that the addition gives the child text alone.
    if (current.get() == Py_None) current = steal(PyUnicode_New(0, 0));
    // the caller's object may add itself in its own way: user code, before the guard is taken
    Ref<> joined = steal(PyNumber_Add(current.get(), text.get()));
    if (!joined) return -1;
    // The guard is taken only after the addition, so user code run by it is not inside the edit.
    DocumentEdit editing;
    if (editing.enterFor(self) < 0) return -1;
    if (assertValidNode(self) < 0 || (last && assertValidNode(last) < 0)) return -1;  // other code ran meanwhile
    return last ? setTailText(last->node, joined.get()) : setNodeText(self->node, joined.get());
}

// Both documents are covered by one edit guard before the move; the deferred references, declared
// first, are destroyed after the guard is given back.
int appendChildElement(KruxElement* self, KruxElement* child) noexcept {
    if (assertValidNode(self) < 0 || assertValidNode(child) < 0) return -1;
    DeferredRefs deferred;  // dropped after the guards are given back
    DocumentEdits editing;
    if (editing.cover({self, child}) < 0) return -1;
    if (assertValidNode(self) < 0 || assertValidNode(child) < 0) return -1;  // waiting ran other threads
    return appendChild(self, child, deferred);
}

// refuseBoundProxy runs before any argument is read. Positional arguments are children, attrib and
// nsmap are keywords, and further keywords go to extra as attributes. The tag, namespace, parser
// and HTML flag come from the class before the node is made, and children are added after.
int elementBaseInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    auto* self = reinterpret_cast<KruxElement*>(op);
    if (refuseBoundProxy(self) < 0) return -1;
    // (*children, attrib=None, nsmap=None, **_extra): further keywords are attributes
    static const char* const names[] = {"attrib", "nsmap"};
    PyObject* v[2] = {Py_None, Py_None};
    Ref<> extra;
    if (parseTupleArguments(signature("__init__", names, 0, 0, 0, true), args, kwargs, v, &extra) < 0) return -1;
    Ref<> attrib = borrow(v[0]);
    Ref<> nsmap = borrow(v[1]);
    bool missing;
    // namespace: NAMESPACE, replaced by a namespace in TAG
    Ref<> ns = none();
    // classAttribute sees attributes on the instance and on its class, so NAMESPACE may be
    // inherited from a base class.
    Ref<> value = steal(classAttribute(op, arboNames.classNamespace, &missing));
    if (!value && !missing) return -1;
    if (value && !(ns = steal(utf8(value.get())))) return -1;
    Ref<> name;
    value = steal(classAttribute(op, arboNames.classTag, &missing));
    if (!value && !missing) return -1;
    // The namespace inside TAG wins: NAMESPACE "urn:a" with TAG "{urn:b}x" gives namespace urn:b
    // and name x, while TAG "x" keeps urn:a.
    if (value) {
        PyObject *tagNs, *tagName;
        // splitNsTag hands back two new references; the name is kept, and the namespace either
        // replaces ns or is released.
        if (splitNsTag(value.get(), &tagNs, &tagName) < 0) return -1;
        name = steal(tagName);
        if (tagNs != Py_None)
            ns = steal(tagNs);
        else
            Py_DECREF(tagNs);
    } else if (!(name = steal(classNameTag(op)))) {
        return -1;
    }
    // parser: PARSER, else the parser of the first element child
    Ref<> parser = none();
    value = steal(classAttribute(op, arboNames.classParser, &missing));
    if (!value && !missing) return -1;
    if (value) {
        // PARSER may be None or a parser; anything else is a TypeError naming the parser base
        // type.
        if (value.get() != Py_None && !isParser(value.get())) {
            PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(value.get())->tp_name,
                         parserLink.baseParserType->tp_name);
            return -1;
        }
        parser = std::move(value);
    } else {
        // Without PARSER only the first element among the children is looked at; if its document
        // has no parser, the search still stops there.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
            PyObject* child = PyTuple_GET_ITEM(args, i);
            if (!isElement(child)) continue;
            auto* doc = reinterpret_cast<KruxElement*>(child)->document;
            if (doc && reinterpret_cast<PyObject*>(doc) != Py_None && doc->parser) parser = borrow(doc->parser);
            break;
        }
    }
    // An HTML parser suggests an HTML element; HTML is consulted only when there is no namespace
    // and then overrides that, so an HTML parser with HTML = False gives an XML element.
    bool html = parser.get() != Py_None && PyObject_TypeCheck(parser.get(), parserLink.htmlParserType);
    if (ns.get() == Py_None) {
        value = steal(classAttribute(op, arboNames.classHtml, &missing));
        if (!value && !missing) return -1;
        if (value) {
            int truth = PyObject_IsTrue(value.get());
            if (truth < 0) return -1;
            html = truth;
        }
    }
    // The node exists from here on, so the children below are added to a real element.
    if (initNewElement(self, html, name.get(), ns.get(), parser.get(), attrib.get(), nsmap.get(), extra.get()) < 0)
        return -1;
    // children: text joins the element's text or the last child's tail
    Ref<> last;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        PyObject* child = PyTuple_GET_ITEM(args, i);
        if (PyUnicode_Check(child) || PyBytes_Check(child)) {
            if (joinChildText(self, reinterpret_cast<KruxElement*>(last.get()), child) < 0) return -1;
        } else if (isElement(child)) {
            if (appendChildElement(self, reinterpret_cast<KruxElement*>(child)) < 0) return -1;
            last = borrow(child);
        } else if (PyType_Check(child) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(child), &KruxElementBaseType)) {
            Ref<> made = steal(PyObject_CallNoArgs(child));
            if (!made) return -1;
            // The class's __new__ or __init__ may produce something that is not an element; that
            // is refused.
            if (!isElement(made.get())) {
                PyErr_Format(PyExc_TypeError, msg::kInvalidChild, typeObject(Py_TYPE(made.get())));
                return -1;
            }
            if (appendChildElement(self, reinterpret_cast<KruxElement*>(made.get())) < 0) return -1;
            last = std::move(made);
        } else {
            PyErr_Format(PyExc_TypeError, msg::kInvalidChild, typeObject(Py_TYPE(child)));
            return -1;
        }
    }
    return 0;
}

// ---- CommentBase, PIBase, EntityBase -------------------------------------------------------------------------

int commentBaseInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    // The text argument is required. After the check a fresh document is made for the comment
    // node, and initNewTopLevelNode binds it to this object.
    static const char* const keywords[] = {"text"};
    PyObject* textArg = nullptr;
    if (parseTupleArguments(signature("__init__", keywords, 1, 1), args, kwargs, &textArg) < 0) return -1;
    auto* self = reinterpret_cast<KruxElement*>(op);
    if (refuseBoundProxy(self) < 0) return -1;
    Ref<> text = steal(checkedCommentText(textArg));
    if (!text) return -1;
    xmlDoc* cdoc = newXMLDoc();
    if (!cdoc) return -1;
    auto* content = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(text.get()));
    xmlNode* node = madeWhole(xmlNewDocComment(cdoc, content), nullptr, content);
    return initNewTopLevelNode(self, cdoc, node);
}

// target is required and text optional, None by default; both are checked before the document and
// the PI node are made.
int piBaseInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"target", "text"};
    PyObject* v[2] = {nullptr, Py_None};
    if (parseTupleArguments(signature("__init__", keywords, 2, 1), args, kwargs, v) < 0) return -1;
    PyObject *targetArg = v[0], *textArg = v[1];
    auto* self = reinterpret_cast<KruxElement*>(op);
    if (refuseBoundProxy(self) < 0) return -1;
    Ref<> target = steal(checkedPiTarget(targetArg));
    if (!target) return -1;
    Ref<> text = steal(checkedPiText(textArg));
    if (!text) return -1;
    xmlDoc* cdoc = newXMLDoc();
    if (!cdoc) return -1;
    auto* name = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(target.get()));
    auto* content = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(text.get()));
    xmlNode* node = madeWhole(xmlNewDocPI(cdoc, name, content), name, content);
    return initNewTopLevelNode(self, cdoc, node);
}

// The name argument is required; the entity reference node is made in a fresh document, as for
// comments and PIs.
int entityBaseInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"name"};
    PyObject* nameArg = nullptr;
    if (parseTupleArguments(signature("__init__", keywords, 1, 1), args, kwargs, &nameArg) < 0) return -1;
    auto* self = reinterpret_cast<KruxElement*>(op);
    if (refuseBoundProxy(self) < 0) return -1;
    Ref<> name = steal(checkedEntityName(nameArg));
    if (!name) return -1;
    xmlDoc* cdoc = newXMLDoc();
    if (!cdoc) return -1;
    auto* entityName = reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name.get()));
    xmlNode* node = madeWhole(xmlNewReference(cdoc, entityName), entityName, nullptr);
    return initNewTopLevelNode(self, cdoc, node);
}

// Docstring for ElementBase; its first line gives the signature that elementBaseInit parses.
constexpr char kElementBaseDoc[] =
    "ElementBase(*children, attrib=None, nsmap=None, **_extra)\n--\n\n"
    "    The public Element class.  All custom Element classes must inherit\n"
    "    from this one.  To create an Element, use the `Element()` factory.\n\n"
    "    BIG FAT WARNING: Subclasses *must not* override __init__ or\n"
    "    __new__ as it is absolutely undefined when these objects will be\n"
    "    created or destroyed.  All persistent state of Elements must be\n"
    "    stored in the underlying XML.  If you really need to initialize\n"
    "    the object after creation, you can implement an ``_init(self)``\n"
    "    method that will be called directly after object creation.\n\n"
    "    Subclasses of this class can be instantiated to create a new\n"
    "    Element.  By default, the tag name will be the class name and the\n"
    "    namespace will be empty.  You can modify this with the following\n"
    "    class attributes:\n\n"
    "    * TAG - the tag name, possibly containing a namespace in Clark\n"
    "      notation\n\n"
    "    * NAMESPACE - the default namespace URI, unless provided as part\n"
    "      of the TAG attribute.\n\n"
    "    * HTML - flag if the class is an HTML tag, as opposed to an XML\n"
    "      tag.  This only applies to un-namespaced tags and defaults to\n"
    "      false (i.e. XML).\n\n"
    "    * PARSER - the parser that provides the configuration for the\n"
    "      newly created document.  Providing an HTML parser here will\n"
    "      default to creating an HTML element.\n\n"
    "    In user code, the latter three are commonly inherited in class\n"
    "    hierarchies that implement a common namespace.\n    ";

}  // namespace

// ---- type objects and start-up ----------------------------------------------------------------------------

}  // namespace krux

// The plain lookup type has no collector support: it holds only a function pointer.
PyTypeObject KruxElementClassLookupType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.ElementClassLookup",
    .tp_basicsize = sizeof(KruxElementClassLookup),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "ElementClassLookup()\n--\n\n"
              "    Superclass of Element class lookups.\n    ",
    .tp_new = krux::lookupNew,
};

// Collector support is needed because the fallback slot may hold a lookup that in turn refers back
// to this one.
PyTypeObject KruxFallbackElementClassLookupType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.FallbackElementClassLookup",
    .tp_basicsize = sizeof(KruxFallbackElementClassLookup),
    .tp_dealloc = krux::fallbackLookupDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "FallbackElementClassLookup(fallback=None)\n--\n\n"
              "    Superclass of Element class lookups with additional fallback.\n    ",
    .tp_traverse = krux::fallbackLookupTraverse,
    .tp_clear = krux::fallbackLookupClear,
    .tp_methods = krux::fallbackMethods,
    .tp_getset = krux::fallbackGetSet,
    .tp_base = &KruxElementClassLookupType,
    .tp_init = krux::fallbackLookupInit,
    .tp_new = krux::fallbackLookupNew,
};

PyTypeObject KruxElementBaseType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.ElementBase",
    .tp_basicsize = sizeof(KruxElement),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,  // collector support inherited from _Element
    .tp_doc = krux::kElementBaseDoc,
    .tp_base = &KruxElementType,
    .tp_init = krux::elementBaseInit,
    .tp_new = krux::elementNew,
};

namespace krux {
namespace {

// Collected because it holds four class references.
PyTypeObject KruxElementDefaultClassLookupType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.ElementDefaultClassLookup",
    .tp_basicsize = sizeof(KruxElementDefaultClassLookup),
    .tp_dealloc = defaultLookupDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ElementDefaultClassLookup(element=None, comment=None, pi=None, entity=None)\n--\n\n"
              "    Element class lookup scheme that always returns the default Element\n"
              "    class.\n\n"
              "    The keyword arguments ``element``, ``comment``, ``pi`` and ``entity``\n"
              "    accept the respective Element classes.\n    ",
    .tp_traverse = defaultLookupTraverse,
    .tp_clear = defaultLookupClear,
    .tp_getset = defaultLookupGetSet,
    .tp_base = &KruxElementClassLookupType,
    .tp_init = defaultLookupInit,
    .tp_new = defaultLookupNew,
};

// Its dealloc runs attributeLookupClear, which also clears the fallback through
// fallbackLookupClear.
PyTypeObject KruxAttributeBasedElementClassLookupType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.AttributeBasedElementClassLookup",
    .tp_basicsize = sizeof(KruxAttributeBasedElementClassLookup),
    .tp_dealloc = gcDealloc<attributeLookupClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "AttributeBasedElementClassLookup(attribute_name, class_mapping, fallback=None)\n--\n\n"
              "    Checks an attribute of an Element and looks up the value in a\n"
              "    class dictionary.\n\n"
              "    Arguments:\n"
              "      - attribute name - '{ns}name' style string\n"
              "      - class mapping  - Python dict mapping attribute values to Element classes\n"
              "      - fallback       - optional fallback lookup mechanism\n\n"
              "    A None key in the class mapping will be checked if the attribute is\n"
              "    missing.\n    ",
    .tp_traverse = attributeLookupTraverse,
    .tp_clear = attributeLookupClear,
    .tp_base = &KruxFallbackElementClassLookupType,
    .tp_init = attributeLookupInit,
    .tp_new = attributeLookupNew,
};

// Same size as the fallback lookup; with no traverse or clear of its own, readying the type copies
// the collector support, dealloc and initialiser from FallbackElementClassLookup.
PyTypeObject KruxCustomElementClassLookupType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.CustomElementClassLookup",
    .tp_basicsize = sizeof(KruxFallbackElementClassLookup),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "CustomElementClassLookup(fallback=None)\n--\n\n"
              "    Element class lookup based on a subclass method.\n\n"
              "    You can inherit from this class and override the method::\n\n"
              "        lookup(self, type, doc, namespace, name)\n\n"
              "    to lookup the element class for a node. Arguments of the method:\n"
              "    * type:      one of 'element', 'comment', 'PI', 'entity'\n"
              "    * doc:       document that the node is in\n"
              "    * namespace: namespace URI of the node (or None for comments/PIs/entities)\n"
              "    * name:      name of the element/entity, None for comments, target for PIs\n\n"
              "    If you return None from this method, the fallback will be called.\n    ",
    .tp_methods = customLookupMethods,
    .tp_base = &KruxFallbackElementClassLookupType,
    .tp_new = customLookupNew,
};

// Like CustomElementClassLookup, it has no fields of its own and takes collector support and
// initialiser from the fallback base.
PyTypeObject KruxPythonElementClassLookupType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.PythonElementClassLookup",
    .tp_basicsize = sizeof(KruxFallbackElementClassLookup),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "PythonElementClassLookup(fallback=None)\n--\n\n"
              "    Element class lookup based on a subclass method.\n\n"
              "    This class lookup scheme allows access to the entire XML tree in\n"
              "    read-only mode.  To use it, re-implement the ``lookup(self, doc,\n"
              "    root)`` method in a subclass::\n\n"
              "        from krux import arbo, pyclasslookup\n\n"
              "        class MyElementClass(arbo.ElementBase):\n"
              "            honkey = True\n\n"
              "        class MyLookup(pyclasslookup.PythonElementClassLookup):\n"
              "            def lookup(self, doc, root):\n"
              "                if root.tag == \"sometag\":\n"
              "                    return MyElementClass\n"
              "                else:\n"
              "                    for child in root:\n"
              "                        if child.tag == \"someothertag\":\n"
              "                            return MyElementClass\n"
              "                # delegate to default\n"
              "                return None\n\n"
              "    If you return None from this method, the fallback will be called.\n\n"
              "    The first argument is the opaque document instance that contains\n"
              "    the Element.  The second argument is a lightweight Element proxy\n"
              "    implementation that is only valid during the lookup.  Do not try\n"
              "    to keep a reference to it.  Once the lookup is done, the proxy\n"
              "    will be invalid.\n\n"
              "    Also, you cannot wrap such a read-only Element in an ElementTree,\n"
              "    and you must take care not to keep a reference to them outside of\n"
              "    the `lookup()` method.\n\n"
              "    Note that the API of the Element objects is not complete.  It is\n"
              "    purely read-only and does not support all features of the normal\n"
              "    `krux.arbo` API (such as XPath, extended slicing or some\n"
              "    iteration methods).\n    ",
    .tp_methods = pythonLookupMethods,
    .tp_base = &KruxFallbackElementClassLookupType,
    .tp_new = pythonLookupNew,
};

// The type of the lookup that initElementClassLookup creates and installs as the default hook.
PyTypeObject KruxParserBasedElementClassLookupType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.ParserBasedElementClassLookup",
    .tp_basicsize = sizeof(KruxFallbackElementClassLookup),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "ParserBasedElementClassLookup(fallback=None)\n--\n\n"
              "    Element class lookup based on the XML parser.\n    ",
    .tp_base = &KruxFallbackElementClassLookupType,
    .tp_new = parserLookupNew,
};

}  // namespace

// Without a tp_new of its own, allocation comes from the comment type it derives from; only the
// initialiser differs.
PyTypeObject KruxCommentBaseType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.CommentBase",
    .tp_basicsize = sizeof(KruxContentOnlyElement),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "CommentBase(text)\n--\n\n"
              "    All custom Comment classes must inherit from this one.\n\n"
              "    To create an XML Comment instance, use the ``Comment()`` factory.\n\n"
              "    Subclasses *must not* override __init__ or __new__ as it is\n"
              "    absolutely undefined when these objects will be created or\n"
              "    destroyed.  All persistent state of Comments must be stored in the\n"
              "    underlying XML.  If you really need to initialize the object after\n"
              "    creation, you can implement an ``_init(self)`` method that will be\n"
              "    called after object creation.\n    ",
    .tp_base = &KruxCommentType,
    .tp_init = commentBaseInit,
};

PyTypeObject KruxPIBaseType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.PIBase",
    .tp_basicsize = sizeof(KruxContentOnlyElement),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "PIBase(target, text=None)\n--\n\n"
              "    All custom Processing Instruction classes must inherit from this one.\n\n"
              "    To create an XML ProcessingInstruction instance, use the ``PI()``\n"
              "    factory.\n\n"
              "    Subclasses *must not* override __init__ or __new__ as it is\n"
              "    absolutely undefined when these objects will be created or\n"
              "    destroyed.  All persistent state of PIs must be stored in the\n"
              "    underlying XML.  If you really need to initialize the object after\n"
              "    creation, you can implement an ``_init(self)`` method that will be\n"
              "    called after object creation.\n    ",
    .tp_base = &KruxProcessingInstructionType,
    .tp_init = piBaseInit,
};

PyTypeObject KruxEntityBaseType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.EntityBase",
    .tp_basicsize = sizeof(KruxContentOnlyElement),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "EntityBase(name)\n--\n\n"
              "    All custom Entity classes must inherit from this one.\n\n"
              "    To create an XML Entity instance, use the ``Entity()`` factory.\n\n"
              "    Subclasses *must not* override __init__ or __new__ as it is\n"
              "    absolutely undefined when these objects will be created or\n"
              "    destroyed.  All persistent state of Entities must be stored in the\n"
              "    underlying XML.  If you really need to initialize the object after\n"
              "    creation, you can implement an ``_init(self)`` method that will be\n"
              "    called after object creation.\n    ",
    .tp_base = &KruxEntityType,
    .tp_init = entityBaseInit,
};

// The hook is set to the default function before any type is readied, with no state yet;
// quietLookupFor reads that missing state as None. builtinClasses and quietLookup are installed
// here too. The five fallback-derived types are readied with fallbackLookupOps, and the comment,
// PI and entity bases with contentOnlyElementOps.
int readyClassLookupTypes(PyObject* module) noexcept {
    classLookupState.function = defaultElementClassLookup;
    classLookupState.builtinClasses = builtinClassesFor;
    classLookupState.quietLookup = quietLookupFor;
    if (readyType(module, &KruxElementBaseType, nullptr, true) < 0) return -1;
    if (readyType(module, &KruxCommentBaseType, &contentOnlyElementOps, true) < 0) return -1;
    if (readyType(module, &KruxPIBaseType, &contentOnlyElementOps, true) < 0) return -1;
    if (readyType(module, &KruxEntityBaseType, &contentOnlyElementOps, true) < 0) return -1;
    if (readyType(module, &KruxElementClassLookupType, nullptr, true) < 0) return -1;
    if (readyType(module, &KruxFallbackElementClassLookupType, &fallbackLookupOps, true) < 0) return -1;
    if (readyType(module, &KruxElementDefaultClassLookupType, nullptr, true) < 0) return -1;
    if (readyType(module, &KruxAttributeBasedElementClassLookupType, &fallbackLookupOps, true) < 0) return -1;
    if (readyType(module, &KruxParserBasedElementClassLookupType, &fallbackLookupOps, true) < 0) return -1;
    if (readyType(module, &KruxCustomElementClassLookupType, &fallbackLookupOps, true) < 0) return -1;
    return readyType(module, &KruxPythonElementClassLookupType, &fallbackLookupOps, true);
}

// Adds set_element_class_lookup to the module, creates the default ParserBasedElementClassLookup
// and installs it through that function, so the hook's state is the very object builtinClassesFor
// compares with.
int initElementClassLookup(PyObject* module) noexcept {
    Ref<> moduleName = steal(PyModule_GetNameObject(module));
    if (!moduleName) return -1;
    // The module name becomes the function's owner; there is no self object.
    Ref<> func = steal(PyCFunction_NewEx(&setElementClassLookupDef, nullptr, moduleName.get()));
    if (!func || PyModule_AddObjectRef(module, "set_element_class_lookup", func.get()) < 0) return -1;
    // The default lookup must exist before it is installed, and before installElementClassLookup
    // can fall back to it when handed a null function.
    if (keepGlobal(&classLookupState.defaultLookup,
                   PyObject_CallNoArgs(typeObject(&KruxParserBasedElementClassLookupType))) < 0)
        return -1;
    Ref<> installer = steal(PyObject_GetAttrString(module, "set_element_class_lookup"));
    if (!installer) return -1;
    // After this call the hook is parserClassLookup with the default lookup as its state.
    Ref<> done = steal(PyObject_CallOneArg(installer.get(), classLookupState.defaultLookup));
    if (!done) return -1;
    // released with the module like every other module global
    return keepGlobal(&classLookupState.hookState, newRef(classLookupState.hookState));
}

}  // namespace krux
