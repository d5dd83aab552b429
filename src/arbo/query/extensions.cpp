// Extension functions of XPath and XSLT evaluations: the evaluation context (_BaseContext) with its
// namespace bindings, function registrations and kept objects; the conversion of values between Python
// and libxml2's XPath objects, with the smart string class; the one libxml2 callback of every Python
// extension function; the EXSLT regular-expression functions; the module function Extension.
#include "arbo/query/extensions.h"

#include <libexslt/exslt.h>
#include <libxml/hash.h>
#include <libxml/xpathInternals.h>
#include <libxslt/extensions.h>
#include <libxslt/transform.h>

#include <cstring>

#include "arbo/base/lends.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/treehelpers.h"
#include "core/xmlalloc.h"
#include "core/args.h"
#include "core/compat_python.h"
#include "core/growable.h"
#include "arbo/errors/exception_context.h"
#include "arbo/base/startup.h"
#include "arbo/lookup/nsclasses.h"
#include "arbo/tree/copynode.h"
#include "arbo/tree/proxy.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/slots.h"
#include "core/stackguard.h"
#include "core/treewalk.h"
#include "core/dicthold.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
/// what runs while its thread's document uses are paused (the refusal of another thread's change names it)
constexpr char kExtensionFunctionRuns[] = "an XPath extension function";
constexpr char kWrongArgType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
// Raised as ValueError by convertExtensions when the name half of an (ns, name) key is None or
// false. An empty namespace is accepted there.
constexpr char kEmptyExtensionName[] = "extensions must have non empty names";
// Raised as TypeError by convertNamespaces for a None or false prefix. addNamespace and
// registerNamespace use kEmptyPrefix for the same case.
constexpr char kEmptyNamespacePrefix[] = "empty namespace prefix is not supported in XPath";
// Shared by convertNamespaces, which refuses a None or false URI, and namespaceArguments, which
// refuses only a None URI.
constexpr char kDefaultNamespace[] = "setting default namespace is not supported in XPath";
constexpr char kEmptyPrefix[] = "empty prefix is not supported in XPath";
// Raised by forEachDictItem when the dict's size after a callback differs from its size before the
// walk began.
constexpr char kDictChangedSize[] = "dictionary changed size during iteration";
constexpr char kNotIterable[] = "cannot unpack non-iterable %.200s object";
// The %d is the number of values actually obtained before the source ran out. For example, a
// one-item tuple gives "got 1".
constexpr char kTooFewValues[] = "not enough values to unpack (expected 2, got %d)";
constexpr char kTooManyValues[] = "too many values to unpack (expected 2)";
// Raised by the context_node getter when no libxml2 context is attached or no document is
// registered for the evaluation.
constexpr char kOnlyDuringEvaluation[] = "XPath context is only usable during the evaluation";
constexpr char kNoContextNode[] = "no context node";
constexpr char kExternalContextNode[] = "document-external context nodes are not supported";
constexpr char kContextNodeNotElement[] = "the context node is not an element, comment, processing instruction or entity";
constexpr char kDocumentMissing[] = "document context is missing";
constexpr char kUnknownReturnType[] = "Unknown return type: %s";
// Raised by checkCopiedResultDepth only while a stylesheet runs. A plain XPath evaluation never
// checks depth here.
constexpr char kResultTooDeep[] =
    "Extension function result is nested too deeply for the stylesheet to copy it";
// Raised by nodeSetFromSequence for a non-element item when it has no document or context to build
// text nodes in.
constexpr char kNonElementValue[] = "Non-Element values not supported at this point - got %R";
constexpr char kUnsupportedNodeSetItem[] = "This is not a supported node-set result: %R";
constexpr char kUndefinedResult[] = "Undefined xpath result";
constexpr char kUnknownResult[] = "Unknown xpath result %d";
constexpr char kUnknownNodeType[] = "Not yet implemented result node type: %d";
// %U takes a str object: the function's name in brace notation, built by namespacedNameFromNsName.
constexpr char kFunctionNotFound[] = "XPath function '%U' not found";
constexpr char kNotRegistry[] = "function namespace registry expected, got %.200s";
// Raised as AssertionError by copy when baseContextReady finds a field without the type __init__
// gives it.
constexpr char kNotInitialised[] = "XPath context not initialised";
}  // namespace msg

// libxml2's code for an expression past its nesting limit, which lies beyond the message table below.
constexpr int kXPathRecursionLimit = XML_XPATH_EXPRESSION_OK + 26;

// The messages of libxml2's XPath error codes 1200 + i, for errors that arrive without a text.
constexpr const char* kXPathErrorMessages[] = {
    "Ok",
    "Number encoding",
    "Unfinished literal",
    "Start of literal",
    "Expected $ for variable reference",
    "Undefined variable",
    "Invalid predicate",
    "Invalid expression",
    "Missing closing curly brace",
    "Unregistered function",
    "Invalid operand",
    "Invalid type",
    "Invalid number of arguments",
    "Invalid context size",
    "Invalid context position",
    "Memory allocation error",
    "Syntax error",
    "Resource error",
    "Sub resource error",
    "Undefined namespace prefix",
    "Encoding error",
    "Char out of XML range",
    "Invalid or incomplete context",
    "Stack usage error",
    "Forbidden variable\n",
    "?? Unknown error ??\n",
};
// The count is derived from the table itself. The static_assert below pins it, so
// forwardXPathError's index test and extensionFunctionCall's use of XPATH_STACK_ERROR as an index
// stay inside the array.
constexpr int kXPathErrorMessageCount = sizeof(kXPathErrorMessages) / sizeof(kXPathErrorMessages[0]);
static_assert(kXPathErrorMessageCount == 26);

// Turned into a bytes object once, in initExtensionFunctions. test, match and replace are
// registered under that object as their namespace key.
constexpr char kRegexpNamespace[] = "http://exslt.org/regular-expressions";

namespace {

// ---- module state of this unit --------------------------------------------------------------------
struct ExtensionsState {
    // Filled by initExtensionFunctions. Every context built with enable_regexp keys the regexp
    // functions under this same object.
    PyObject* regexpNamespace = nullptr;  // strong: bytes: the EXSLT regular-expressions namespace URI
    // Loaded lazily by reModuleReady on the first pattern compile. It is stored last of the three,
    // so its being non-null is the test that reUnicode and reIgnoreCase are loaded too.
    PyObject* reCompile = nullptr;        // strong: re.compile
    PyObject* reUnicode = nullptr;        // strong: re.UNICODE
    PyObject* reIgnoreCase = nullptr;     // strong: re.IGNORECASE
} extensionsState;

// Declared ahead because baseContextInit instantiates this type long before its definition at the
// end of the unit.
extern PyTypeObject KruxExsltRegExpType;

// An unchecked cast: callers pass objects that are already known to be _BaseContext instances or
// subclasses.
KruxBaseContext* asContext(PyObject* op) noexcept { return reinterpret_cast<KruxBaseContext*>(op); }
PyObject* asObject(void* p) noexcept { return static_cast<PyObject*>(p); }

// Used to keep str and bytes out of the sequence branches. Both are sequences, and would otherwise
// be walked character by character.
bool isTextOrBytes(PyObject* obj) noexcept { return PyUnicode_Check(obj) || PyBytes_Check(obj); }

// ---- walking Python containers ----------------------------------------------------------------------

// Calls fn(item) for each item: lists and tuples by index, anything else through its iterator.
template <typename Fn>
int forEachItem(PyObject* seq, Fn&& fn) noexcept {
    // Exact and subclassed lists and tuples are read by index. This avoids creating an iterator,
    // and it sees list items that fn appends while the walk runs.
    if (PyList_Check(seq) || PyTuple_Check(seq)) {
        // the size is read at every step: fn may change a list
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
            // The item is held in a Ref while fn runs, so fn removing it from the list does not
            // free it under the callback.
            Ref<> item = borrow(PySequence_Fast_GET_ITEM(seq, i));
            if (fn(item.get()) < 0) return -1;
        }
        return 0;
    }
    // Any other iterable goes through its iterator. PyIter_Next returns null both at the end and
    // on error.
    Ref<> it = steal(PyObject_GetIter(seq));
    if (!it) return -1;
    for (;;) {
        Ref<> item = steal(PyIter_Next(it.get()));
        if (!item) break;
        if (fn(item.get()) < 0) return -1;
    }
    // Separates a normal end of iteration from an error raised inside __next__.
    return PyErr_Occurred() ? -1 : 0;
}

// Calls fn(key, value) for each entry of a dict; a size change between steps raises RuntimeError.
template <typename Fn>
int forEachDictItem(PyObject* dict, Fn&& fn) noexcept {
    // pos is PyDict_Next's private cursor. size is the snapshot against which every later step is
    // compared.
    Py_ssize_t pos = 0;
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    for (;;) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        int more;
        // The read and the increfs happen in one critical section. On free-threaded builds,
        // another thread therefore cannot drop the key or value between PyDict_Next handing them
        // out and this function taking its own references.
        KRUX_BEGIN_CRITICAL_SECTION(dict);
        more = PyDict_Next(dict, &pos, &key, &value);
        if (more) {
            Py_INCREF(key);
            Py_INCREF(value);
        }
        KRUX_END_CRITICAL_SECTION();
        // A zero from PyDict_Next means the walk reached the end; no error is possible there.
        if (!more) return 0;
        Ref<> k = steal(key);
        Ref<> v = steal(value);
        if (fn(k.get(), v.get()) < 0) return -1;
        // The check runs after each callback, so a callback that adds or removes an entry stops
        // the walk with RuntimeError before PyDict_Next uses a stale cursor.
        if (PyDict_GET_SIZE(dict) != size) {
            PyErr_SetString(PyExc_RuntimeError, msg::kDictChangedSize);
            return -1;
        }
    }
}

// Calls fn(key, value) for each pair of a mapping: an exact dict directly, anything else via items().
template <typename Fn>
int forEachMappingItem(PyObject* mapping, Fn&& fn) noexcept {
    // Only an exact dict takes the fast path. A dict subclass or another mapping goes through its
    // own items(), so an overridden items() is respected.
    if (PyDict_CheckExact(mapping)) return forEachDictItem(mapping, fn);
    Ref<> items = steal(PyObject_CallMethod(mapping, "items", nullptr));
    if (!items) return -1;
    // Each item of items() is unpacked through an iterator. Only its first two values are read, as
    // key and value.
    return forEachItem(items.get(), [&](PyObject* pair) -> int {
        Ref<> key, value;
        Ref<> it = steal(PyObject_GetIter(pair));
        if (!it) return -1;
        key = steal(PyIter_Next(it.get()));
        value = key ? steal(PyIter_Next(it.get())) : Ref<>();
        if (!key || !value) {
            // The count reports how far unpacking got: 0 when even the key was missing, 1 when
            // only the value was.
            if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, msg::kTooFewValues, key ? 1 : 0);
            return -1;
        }
        return fn(key.get(), value.get());
    });
}

// Unpacks exactly two values, as `a, b = obj` does.
int unpackPair(PyObject* obj, Ref<>& first, Ref<>& second) noexcept {
    // Only exact tuples and lists are read by index. Subclasses go through the iterator path and
    // so honour an overridden __iter__.
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        if (n != 2) {
            // For example, a one-item tuple raises "not enough values to unpack (expected 2, got
            // 1)", and a three-item list raises "too many values".
            if (n < 2) PyErr_Format(PyExc_ValueError, msg::kTooFewValues, static_cast<int>(n));
            else PyErr_SetString(PyExc_ValueError, msg::kTooManyValues);
            return -1;
        }
        first = borrow(PySequence_Fast_GET_ITEM(obj, 0));
        second = borrow(PySequence_Fast_GET_ITEM(obj, 1));
        return 0;
    }
    Ref<> it = steal(PyObject_GetIter(obj));
    if (!it) {
        // A TypeError from a non-iterable object is reworded to the message Python itself gives
        // for `a, b = 5`. Other errors pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, msg::kNotIterable, Py_TYPE(obj)->tp_name);
        }
        return -1;
    }
    int got = 0;
    // got counts the slots already filled, so an iterator that yields one value reports "got 1",
    // as Python's unpacking does.
    for (Ref<>* slot : {&first, &second}) {
        *slot = steal(PyIter_Next(it.get()));
        if (!*slot) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, msg::kTooFewValues, got);
            return -1;
        }
        ++got;
    }
    // A third value means too many. When there is none, PyIter_Next's null may still carry an
    // error from the iterator, which the last line returns.
    Ref<> extra = steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, msg::kTooManyValues);
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Truth value for "None or empty": 1 when obj is None or false, -1 on error.
int isNoneOrEmpty(PyObject* obj) noexcept {
    // None is answered without calling bool(). Any other object goes through PyObject_IsTrue,
    // which may run its __bool__ or __len__.
    if (obj == Py_None) return 1;
    int truth = PyObject_IsTrue(obj);
    return truth < 0 ? -1 : !truth;
}

// ---- the global function registries -------------------------------------------------------------------

// The module-wide dict namespace key -> function registry (borrowed; nullptr before start-up).
PyObject* functionRegistries() noexcept { return functionNamespaceRegistries(); }

// (prefix bytes, namespace bytes) of every registry that has both, in registry order (new list).
PyObject* registryPrefixPairs() noexcept { return findAllExtensionPrefixes(); }

// Calls fn(name bytes, callable) for every function of a registry, in entry order.
template <typename Fn>
int forEachRegistryFunction(PyObject* registry, Fn&& fn) noexcept {
    // The registries dict can hold any object. Only a function namespace registry is walked;
    // anything else raises TypeError and stops the caller's walk.
    if (!PyObject_TypeCheck(registry, &KruxXPathFunctionNamespaceRegistryType)) {
        PyErr_Format(PyExc_TypeError, msg::kNotRegistry, Py_TYPE(registry)->tp_name);
        return -1;
    }
    // The entries dict is held for the walk, because the callbacks register functions and may run
    // Python code.
    Ref<> entries = borrow(registryEntries(registry));
    return forEachDictItem(entries.get(), fn);
}

}  // namespace

// =====================================================================================================
// _BaseContext
// =====================================================================================================

namespace {

// ---- slot 1: text to UTF-8, cached for the evaluation ------------------------------------------------

PyObject* contextToUtf(KruxBaseContext* self, PyObject* s) noexcept {
    // None passes through unchanged. It stands for "no namespace" in the (ns, name) keys and is
    // compared by identity elsewhere.
    if (s == Py_None) return newRef(Py_None);
    // The cache is keyed by the original text. Equal str objects therefore get the same bytes
    // object, whose buffer libxml2 may keep pointers into.
    PyObject* cached = PyDict_GetItemWithError(self->utf8Cache, s);  // borrowed
    if (cached) return newRef(cached);
    // PyDict_GetItemWithError returns null both on a miss and on an error such as an unhashable
    // key, so both are treated as a miss.
    PyErr_Clear();  // a failed lookup (an unhashable key) is a miss
    Ref<> bytes = steal(utf8(s));
    if (!bytes) return nullptr;
    // the cache keeps the bytes that libxml2 is handed; a key it cannot take leaves that to the caller
    if (PyDict_SetItem(self->utf8Cache, s, bytes.get()) < 0) PyErr_Clear();
    // The caller gets its own reference even when caching failed, so the bytes live at least as
    // long as the caller holds them.
    return bytes.release();
}

// ---- construction --------------------------------------------------------------------------------------

// The extensions argument as one dict (ns bytes or None, name bytes) -> callable, or None when empty.
PyObject* convertExtensions(KruxBaseContext* self, PyObject* extensions) noexcept {
    // None means the context has no extension functions of its own.
    if (extensions == Py_None) return newRef(Py_None);
    // A single dict is wrapped in a one-item tuple, so that a dict and a sequence of dicts go
    // through the same loop. For example, {(None, 'f'): fn} becomes ({(None, 'f'): fn},).
    Ref<> sequence = PyDict_Check(extensions) ? steal(PyTuple_Pack(1, extensions)) : borrow(extensions);
    if (!sequence) return nullptr;
    Ref<> result = steal(PyDict_New());
    if (!result) return nullptr;
    // Mappings are read in order, and PyDict_SetItem replaces an existing key. When two mappings
    // name the same (ns, name), the later mapping's function wins.
    int rc = forEachItem(sequence.get(), [&](PyObject* mapping) -> int {
        return forEachMappingItem(mapping, [&](PyObject* key, PyObject* function) -> int {
            Ref<> ns, name;
            // Each key must unpack to exactly (ns, name). A bare string key of two characters
            // would unpack too, as its two characters.
            if (unpackPair(key, ns, name) < 0) return -1;
            int empty = isNoneOrEmpty(name.get());
            if (empty < 0) return -1;
            if (empty) {
                PyErr_SetString(PyExc_ValueError, msg::kEmptyExtensionName);
                return -1;
            }
            // A None namespace stays None through contextToUtf. For example, the key (None, 'f')
            // is stored as (None, b'f') and the key ('urn:x', 'f') as (b'urn:x', b'f').
            Ref<> nsUtf = steal(contextToUtf(self, ns.get()));
            if (!nsUtf) return -1;
            Ref<> nameUtf = steal(contextToUtf(self, name.get()));
            if (!nameUtf) return -1;
            Ref<> utfKey = steal(PyTuple_Pack(2, nsUtf.get(), nameUtf.get()));
            if (!utfKey) return -1;
            return PyDict_SetItem(result.get(), utfKey.get(), function);
        });
    });
    if (rc < 0) return nullptr;
    // An empty result collapses to None. Every other method tests localFunctions against Py_None
    // rather than for emptiness.
    if (PyDict_GET_SIZE(result.get()) == 0) return newRef(Py_None);
    return result.release();
}

// The namespaces argument as a list of (prefix bytes, uri bytes), or None when empty.
PyObject* convertNamespaces(KruxBaseContext* self, PyObject* namespaces) noexcept {
    if (namespaces == Py_None) return newRef(Py_None);
    // A dict contributes its items() view. Any other object is taken as an iterable of (prefix,
    // uri) pairs.
    Ref<> pairs = PyDict_Check(namespaces) ? steal(PyObject_CallMethod(namespaces, "items", nullptr))
                                           : borrow(namespaces);
    if (!pairs) return nullptr;
    // An empty dict or sequence yields None, like a None argument.
    int truth = PyObject_IsTrue(pairs.get());
    if (truth < 0) return nullptr;
    if (!truth) return newRef(Py_None);
    Ref<> result = steal(PyList_New(0));
    if (!result) return nullptr;
    int rc = forEachItem(pairs.get(), [&](PyObject* pair) -> int {
        Ref<> prefix, uri;
        if (unpackPair(pair, prefix, uri) < 0) return -1;
        // Both halves are checked before conversion, so an invalid pair leaves no trace in the
        // UTF-8 cache.
        int empty = isNoneOrEmpty(prefix.get());
        if (empty < 0) return -1;
        if (empty) {
            PyErr_SetString(PyExc_TypeError, msg::kEmptyNamespacePrefix);
            return -1;
        }
        if ((empty = isNoneOrEmpty(uri.get())) < 0) return -1;
        if (empty) {
            PyErr_SetString(PyExc_TypeError, msg::kDefaultNamespace);
            return -1;
        }
        Ref<> prefixUtf = steal(contextToUtf(self, prefix.get()));
        if (!prefixUtf) return -1;
        Ref<> uriUtf = steal(contextToUtf(self, uri.get()));
        if (!uriUtf) return -1;
        Ref<> entry = steal(PyTuple_Pack(2, prefixUtf.get(), uriUtf.get()));
        if (!entry) return -1;
        // The list keeps the argument's order. registerLocalNamespaces binds the pairs in this
        // order, so for a repeated prefix the last pair's URI is the one in force.
        return PyList_Append(result.get(), entry.get());
    });
    if (rc < 0) return nullptr;
    return result.release();
}

// Defined with the regexp type further down. baseContextInit needs it to register test, match and
// replace.
int exsltRegExpRegisterInContext(PyObject* regexp, KruxBaseContext* context) noexcept;

}  // namespace

// Every object field starts as None rather than null. Traverse, clear and baseContextReady then
// work on an object whose __init__ has not run yet.
PyObject* baseContextNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxBaseContext*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // Subclasses share this ops table. Later code reaches the context's behaviour only through
    // self->ops.
    self->ops = &baseContextOps;
    for (PyObject** field : {&self->evalDoc, &self->localFunctions, &self->localNamespaces,
                             &self->registeredGlobalPrefixes, &self->utf8Cache, &self->cachedFunctions,
                             &self->perEvalDict, &self->keptObjects, &self->keptDocuments, &self->exceptionStore,
                             &self->log})
        *field = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

// Each field must have the type baseContextInit gives it. A context whose __init__ never ran,
// failed partway, or was cleared by the collector fails the test. copy and callFunctionFound both
// check it.
bool baseContextReady(KruxBaseContext* self) noexcept {
    return self->utf8Cache && PyDict_Check(self->utf8Cache) && self->cachedFunctions &&
           PyDict_Check(self->cachedFunctions) && self->registeredGlobalPrefixes &&
           PyList_Check(self->registeredGlobalPrefixes) && self->keptObjects &&
           PyObject_TypeCheck(self->keptObjects, &KruxTempStoreType) && self->keptDocuments &&
           PySet_Check(self->keptDocuments) && self->exceptionStore &&
           PyObject_TypeCheck(self->exceptionStore, &KruxExceptionContextType) && self->log && self->evalDoc &&
           self->localFunctions && self->localNamespaces && self->perEvalDict;
}

int baseContextInit(KruxBaseContext* self, PyObject* namespaces, PyObject* extensions, PyObject* errorLog,
                    PyObject* enableRegexp, PyObject* buildSmartStrings) noexcept {
    // The UTF-8 cache has to exist before convertExtensions and convertNamespaces run below, since
    // both go through contextToUtf.
    PyObject* cache = PyDict_New();
    if (!cache) return -1;
    Py_SETREF(self->utf8Cache, cache);
    PyObject* prefixes = PyList_New(0);
    if (!prefixes) return -1;
    Py_SETREF(self->registeredGlobalPrefixes, prefixes);
    PyObject* functions = PyDict_New();
    if (!functions) return -1;
    Py_SETREF(self->cachedFunctions, functions);
    // perEvalDict goes back to None. The eval_context getter creates a fresh dict on first use.
    Py_SETREF(self->perEvalDict, newRef(Py_None));

    // None means errors go to the default reporting in forwardXPathError. Any other object must be
    // a connectable error log.
    if (errorLog != Py_None && !isConnectableErrorLog(errorLog)) {
        PyErr_Format(PyExc_TypeError, msg::kWrongArgType, "error_log", "krux.arbo._ErrorLog",
                     Py_TYPE(errorLog)->tp_name);
        return -1;
    }
    Py_SETREF(self->log, newRef(errorLog));

    // Both conversions run before any of the fields they feed is replaced. If one fails, the
    // previous localFunctions and localNamespaces stay in place.
    Ref<> localFunctions = steal(convertExtensions(self, extensions));
    if (!localFunctions) return -1;
    Ref<> localNamespaces = steal(convertNamespaces(self, namespaces));
    if (!localNamespaces) return -1;

    Py_SETREF(self->evalDoc, newRef(Py_None));
    // A fresh exception store on each __init__. extensionFunctionCall and callFunctionFound file
    // failures in it.
    PyObject* store = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxExceptionContextType));
    if (!store) return -1;
    Py_SETREF(self->exceptionStore, store);
    Py_SETREF(self->localFunctions, localFunctions.release());
    Py_SETREF(self->localNamespaces, localNamespaces.release());
    PyObject* kept = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxTempStoreType));
    if (!kept) return -1;
    Py_SETREF(self->keptObjects, kept);
    PyObject* documents = PySet_New(nullptr);
    if (!documents) return -1;
    Py_SETREF(self->keptDocuments, documents);
    // Read by buildElementStringResult and by the XPATH_STRING case of unwrapXPathObject.
    int smart = PyObject_IsTrue(buildSmartStrings);
    if (smart < 0) return -1;
    self->makeSmartStrings = smart;

    // The regexp functions are added after localFunctions is set. With extensions=None,
    // localFunctions therefore becomes a dict holding only these three.
    int regexp = PyObject_IsTrue(enableRegexp);
    if (regexp < 0) return -1;
    if (regexp) {
        // The new object's bound methods are what gets registered, so localFunctions keeps the
        // object and its pattern cache alive.
        Ref<> functionsOfRe = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxExsltRegExpType)));
        if (!functionsOfRe || exsltRegExpRegisterInContext(functionsOfRe.get(), self) < 0) return -1;
    }
    return 0;
}

namespace {

// All five arguments are required. parseTupleArguments fills v in the order of names.
int baseContextInitSlot(PyObject* op, PyObject* args, PyObject* kwds) noexcept {
    static const char* const names[] = {"namespaces", "extensions", "error_log", "enable_regexp",
                                        "build_smart_strings"};
    PyObject* v[5] = {};
    if (parseTupleArguments(signature("__init__", names, 5, 5), args, kwds, v) < 0) return -1;
    return baseContextInit(asContext(op), v[0], v[1], v[2], v[3], v[4]);
}

// ---- slot 0: copy --------------------------------------------------------------------------------------

PyObject* contextCopy(KruxBaseContext* self) noexcept {
    // An uninitialised or cleared context cannot be copied.
    if (!baseContextReady(self)) {
        PyErr_SetString(PyExc_AssertionError, msg::kNotInitialised);
        return nullptr;
    }
    // The namespace list is sliced under a critical section, so the copy gets a consistent
    // snapshot even while another thread adds a binding.
    Ref<> namespaces;
    if (self->localNamespaces == Py_None) {
        namespaces = borrow(Py_None);
    } else {
        KRUX_BEGIN_CRITICAL_SECTION(self->localNamespaces);
        namespaces = steal(PyList_GetSlice(self->localNamespaces, 0, PY_SSIZE_T_MAX));
        KRUX_END_CRITICAL_SECTION();
        if (!namespaces) return nullptr;
    }
    // The copy is built by calling Py_TYPE(self), so a subclass gets a subclass instance through
    // its own __init__. Extensions are passed as None and regexp as False because the function
    // dict is copied over whole below.
    Ref<> copy = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(Py_TYPE(self)), namespaces.get(),
                                                    Py_None, self->log, Py_False,
                                                    self->makeSmartStrings ? Py_True : Py_False, nullptr));
    if (!copy) return nullptr;
    // A subclass's constructor may return an object of another type. Its fields could not be
    // written safely, so it is refused.
    if (!PyObject_TypeCheck(copy.get(), &KruxBaseContextType)) {
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(copy.get())->tp_name, KruxBaseContextType.tp_name);
        return nullptr;
    }
    // The shallow dict copy carries over every own function, including the bound regexp methods.
    // The copy shares the same _ExsltRegExp object and its pattern cache.
    if (self->localFunctions != Py_None) {
        PyObject* functions = PyDict_Copy(self->localFunctions);
        if (!functions) return nullptr;
        Py_SETREF(asContext(copy.get())->localFunctions, functions);
    }
    return copy.release();
}

// ---- slots 2-5: the libxml2 context and the evaluation ----------------------------------------------------

void contextAttach(KruxBaseContext* self, xmlXPathContext* ctxt) noexcept {
    // userData is the back-pointer that callFunctionFound and forwardXPathError use to find this
    // context from libxml2's side.
    self->xpathContext = ctxt;
    ctxt->userData = self;
    ctxt->error = reinterpret_cast<xmlStructuredErrorFunc>(forwardXPathError);
}

// After detaching, a callback from the libxml2 context finds userData null. Function calls then
// fail as unknown functions, and errors go to the default reporting.
PyObject* contextDetach(KruxBaseContext* self) noexcept {
    if (self->xpathContext) {
        self->xpathContext->userData = nullptr;
        self->xpathContext = nullptr;
    }
    Py_RETURN_NONE;
}

// The document becomes the evaluation's owner of results. Clearing the store drops exceptions from
// any earlier evaluation, so only this one's failures are reported.
PyObject* contextRegisterContext(KruxBaseContext* self, KruxDocument* doc) noexcept {
    Py_SETREF(self->evalDoc, newRef(reinterpret_cast<PyObject*>(doc)));
    auto* store = reinterpret_cast<KruxExceptionContext*>(self->exceptionStore);
    // Before __init__ the store is still None; there is nothing to clear then.
    if (store != reinterpret_cast<KruxExceptionContext*>(Py_None)) store->ops->clear(store);
    Py_RETURN_NONE;
}

PyObject* contextCleanupContext(KruxBaseContext* self) noexcept {
    LendsPaused paused;  // what the evaluation context held may have finalizers: they see the tree in place
    // The UTF-8 cache may be None before __init__ or null after clear, hence the type test.
    if (PyDict_Check(self->utf8Cache)) PyDict_Clear(self->utf8Cache);
    // Each evaluation gets its own eval_context dict. The getter recreates it lazily on the next
    // evaluation.
    Py_SETREF(self->perEvalDict, newRef(Py_None));
    Py_SETREF(self->evalDoc, newRef(Py_None));
    Py_RETURN_NONE;
}

// ---- slots 6-11: namespace bindings ------------------------------------------------------------------------

const xmlChar* bytesText(PyObject* bytes) noexcept {
    // The pointer aims into the bytes object's buffer and is valid only while that object lives.
    // The callers keep it alive through a Ref or through the cache.
    return reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(bytes));
}

// The checked and converted (prefix, uri) of addNamespace and registerNamespace.
int namespaceArguments(KruxBaseContext* self, PyObject* prefix, PyObject* uri, Ref<>& prefixUtf,
                       Ref<>& uriUtf) noexcept {
    // Unlike convertNamespaces, only a None URI is refused here. An empty-string URI passes on to
    // registerXPathNamespace.
    int empty = isNoneOrEmpty(prefix);
    if (empty < 0) return -1;
    if (empty) {
        PyErr_SetString(PyExc_TypeError, msg::kEmptyPrefix);
        return -1;
    }
    if (uri == Py_None) {
        PyErr_SetString(PyExc_TypeError, msg::kDefaultNamespace);
        return -1;
    }
    // Both texts come from the evaluation cache. Their bytes outlive this call as long as the
    // cache or localNamespaces holds them.
    if (!(prefixUtf = steal(contextToUtf(self, prefix)))) return -1;
    if (!(uriUtf = steal(contextToUtf(self, uri)))) return -1;
    return 0;
}

// Binds prefix to uri in ctxt; -1 with MemoryError when libxml2 could not store it (it stores a failed copy of
// the URI as no URI, which reads as an undeclared prefix). Without a context or with an empty prefix, which
// libxml2 binds nothing to, nothing is done.
int registerXPathNamespace(xmlXPathContext* ctxt, const xmlChar* prefix, const xmlChar* uri) noexcept {
    if (!ctxt || !prefix || !*prefix) return 0;
    // A lookup after registering confirms that libxml2 actually stored a URI. A failed copy leaves
    // the prefix unbound even though xmlXPathRegisterNs reported success.
    if (xmlXPathRegisterNs(ctxt, prefix, uri) < 0 || !ctxt->nsHash || !xmlHashLookup(ctxt->nsHash, prefix)) {
        raiseNoMemory();
        return -1;
    }
    return 0;
}

// The local namespace list is rebuilt instead of edited in place. For example, [(b'a', u1), (b'b',
// u2), (b'a', u3)] with a new binding of a to u4 becomes [(b'a', u4), (b'b', u2)].
PyObject* contextAddNamespace(KruxBaseContext* self, PyObject* prefix, PyObject* uri) noexcept {
    Ref<> prefixUtf, uriUtf;
    if (namespaceArguments(self, prefix, uri, prefixUtf, uriUtf) < 0) return nullptr;
    Ref<> entry = steal(PyTuple_Pack(2, prefixUtf.get(), uriUtf.get()));
    if (!entry) return nullptr;
    Ref<> list = steal(PyList_New(0));
    if (!list) return nullptr;
    // Set once the first pair of the prefix has been swapped. Every later pair of that prefix is
    // then dropped.
    bool replaced = false;
    if (self->localNamespaces != Py_None) {
        Ref<> old = borrow(self->localNamespaces);
        // the first pair of the prefix takes the new binding in its place; later pairs of it go, since
        // registering them in list order would bind the prefix to their URI again
        int rc = forEachItem(old.get(), [&](PyObject* pair) -> int {
            // Items that are not 2-tuples never compare as the same prefix. They are copied over
            // unchanged.
            PyObject* itemPrefix = PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2 ? PyTuple_GET_ITEM(pair, 0) : nullptr;
            int same = itemPrefix ? PyObject_RichCompareBool(itemPrefix, prefixUtf.get(), Py_EQ) : 0;
            if (same < 0) return -1;
            if (!same) return PyList_Append(list.get(), pair);
            if (replaced) return 0;
            replaced = true;
            return PyList_Append(list.get(), entry.get());
        });
        if (rc < 0) return nullptr;
    }
    // A prefix not seen before goes at the end, where registration order gives it effect.
    if (!replaced && PyList_Append(list.get(), entry.get()) < 0) return nullptr;
    // The old list is replaced only after the new one is complete, so a failure partway leaves the
    // bindings as they were.
    Py_SETREF(self->localNamespaces, list.release());
    // Bound in libxml2 at once only when an evaluation context is attached. Otherwise
    // registerLocalNamespaces binds it when the next evaluation starts.
    if (self->xpathContext &&
        registerXPathNamespace(self->xpathContext, bytesText(prefixUtf.get()), bytesText(uriUtf.get())) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// The binding goes to the libxml2 context only, not to localNamespaces. The prefix is recorded in
// registeredGlobalPrefixes, so unregisterGlobalNamespaces removes it at the end of the evaluation.
PyObject* contextRegisterNamespace(KruxBaseContext* self, PyObject* prefix, PyObject* uri) noexcept {
    Ref<> prefixUtf, uriUtf;
    if (namespaceArguments(self, prefix, uri, prefixUtf, uriUtf) < 0) return nullptr;
    if (PyList_Append(self->registeredGlobalPrefixes, prefixUtf.get()) < 0) return nullptr;
    if (registerXPathNamespace(self->xpathContext, bytesText(prefixUtf.get()), bytesText(uriUtf.get())) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Binds each (prefix bytes, uri bytes) pair of a list in the attached libxml2 context.
int bindPairs(KruxBaseContext* self, PyObject* pairs, bool remember) noexcept {
    // With remember set, each bound prefix is recorded so that unregisterGlobalNamespaces can
    // unbind it later. Local bindings pass false.
    return forEachItem(pairs, [&](PyObject* pair) -> int {
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyBytes_Check(PyTuple_GET_ITEM(pair, 0)) ||
            !PyBytes_Check(PyTuple_GET_ITEM(pair, 1)))
            return 0;  // only this unit fills these lists
        PyObject* prefix = PyTuple_GET_ITEM(pair, 0);
        if (remember && PyList_Append(self->registeredGlobalPrefixes, prefix) < 0) return -1;
        return registerXPathNamespace(self->xpathContext, bytesText(prefix), bytesText(PyTuple_GET_ITEM(pair, 1)));
    });
}

// Local bindings are bound again at each evaluation. The libxml2 context may be a new one each
// time.
PyObject* contextRegisterLocalNamespaces(KruxBaseContext* self) noexcept {
    if (self->localNamespaces != Py_None && bindPairs(self, self->localNamespaces, false) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Skipped when no registry exists. Otherwise every registry that has both a prefix and a namespace
// contributes a binding, remembered for unbinding.
PyObject* contextRegisterGlobalNamespaces(KruxBaseContext* self) noexcept {
    PyObject* registries = functionRegistries();
    if (!registries || PyDict_GET_SIZE(registries) == 0) Py_RETURN_NONE;
    Ref<> pairs = steal(registryPrefixPairs());
    if (!pairs || bindPairs(self, pairs.get(), true) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Registering a prefix with a null URI makes libxml2 remove its binding. Each recorded prefix is
// undone this way, then the record is emptied.
PyObject* contextUnregisterGlobalNamespaces(KruxBaseContext* self) noexcept {
    PyObject* prefixes = self->registeredGlobalPrefixes;
    if (!PyList_Check(prefixes) || PyList_GET_SIZE(prefixes) == 0) Py_RETURN_NONE;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(prefixes); ++i) {
        PyObject* prefix = PyList_GET_ITEM(prefixes, i);
        if (PyBytes_Check(prefix)) xmlXPathRegisterNs(self->xpathContext, bytesText(prefix), nullptr);
    }
    // A null replacement deletes the whole slice, emptying the list without replacing the list
    // object.
    if (PyList_SetSlice(prefixes, 0, PY_SSIZE_T_MAX, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Like unregisterGlobalNamespaces, but for one prefix and without touching
// registeredGlobalPrefixes.
void contextUnregisterPrefix(KruxBaseContext* self, PyObject* prefix) noexcept {
    if (PyBytes_Check(prefix)) xmlXPathRegisterNs(self->xpathContext, bytesText(prefix), nullptr);
}

// ---- slots 12-17: extension functions --------------------------------------------------------------------

int contextAddLocalExtensionFunction(KruxBaseContext* self, PyObject* ns, PyObject* name,
                                     PyObject* function) noexcept {
    // None means "no own functions", so the dict is created on the first addition.
    if (self->localFunctions == Py_None) {
        PyObject* functions = PyDict_New();
        if (!functions) return -1;
        Py_SETREF(self->localFunctions, functions);
    }
    // The key has the same (ns, name) shape as convertExtensions builds. Callers are expected to
    // pass bytes, or None for ns.
    Ref<> key = steal(PyTuple_Pack(2, ns, name));
    if (!key) return -1;
    return PyDict_SetItem(self->localFunctions, key.get(), function);
}

// The cache's dict for a namespace key, created when missing (borrowed).
PyObject* cachedNamespace(KruxBaseContext* self, PyObject* ns) noexcept {
    // The cache has two levels: namespace key to a dict of name to callable. The inner dict is
    // returned borrowed, since the cache holds it.
    PyObject* functions = PyDict_GetItemWithError(self->cachedFunctions, ns);
    if (functions || PyErr_Occurred()) return functions;
    Ref<> created = steal(PyDict_New());
    if (!created || PyDict_SetItem(self->cachedFunctions, ns, created.get()) < 0) return nullptr;
    return created.get();  // the cache holds it
}

// Files the context's own functions in the cache and, with a callback, registers them.
int fileLocalFunctions(KruxBaseContext* self, void* ctxt, FunctionRegistrationCallback cb) noexcept {
    // A context without own functions files nothing.
    if (self->localFunctions == Py_None) return 0;
    Ref<> functions = borrow(self->localFunctions);
    // Consecutive entries with the same namespace object reuse the inner dict found last. A
    // different but equal object costs only one more lookup, with the same result.
    PyObject* lastNs = nullptr;  // identity of the previous entry's namespace
    Ref<> nsFunctions;
    return forEachDictItem(functions.get(), [&](PyObject* key, PyObject* function) -> int {
        // Keys that are not 2-tuples are skipped; only this unit fills localFunctions with tuple
        // keys.
        if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) return 0;
        PyObject* ns = PyTuple_GET_ITEM(key, 0);
        PyObject* name = PyTuple_GET_ITEM(key, 1);
        if (!nsFunctions || ns != lastNs) {
            PyObject* found = cachedNamespace(self, ns);
            if (!found) return -1;
            nsFunctions = borrow(found);
            lastNs = ns;
        }
        // The own function replaces any function of the same name already filed under that
        // namespace by an earlier registration in this cache.
        if (PyDict_SetItem(nsFunctions.get(), name, function) < 0) return -1;
        // With no callback the cache is only refilled, as unregisterGlobalFunctions does while the
        // functions stay registered in libxml2.
        if (!cb) return 0;
        // The callback's return value is not used. Only a Python error left raised stops the walk.
        cb(ctxt, name, ns);
        return PyErr_Occurred() ? -1 : 0;
    });
}

PyObject* contextRegisterLocalFunctions(KruxBaseContext* self, void* ctxt, FunctionRegistrationCallback cb) noexcept {
    if (fileLocalFunctions(self, ctxt, cb) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Every function of every registry is filed under its registry's namespace key and registered.
// hasGlobalFunctions records that there is something for unregisterGlobalFunctions to undo.
PyObject* contextRegisterGlobalFunctions(KruxBaseContext* self, void* ctxt, FunctionRegistrationCallback cb) noexcept {
    PyObject* registries = functionRegistries();
    if (!registries || PyDict_GET_SIZE(registries) == 0) Py_RETURN_NONE;
    // The registries dict is held for the walk, because the callback and registries' entries may
    // run Python code.
    Ref<> keep = borrow(registries);
    int rc = forEachDictItem(registries, [&](PyObject* ns, PyObject* registry) -> int {
        PyObject* found = cachedNamespace(self, ns);
        if (!found) return -1;
        Ref<> nsFunctions = borrow(found);
        return forEachRegistryFunction(registry, [&](PyObject* name, PyObject* function) -> int {
            if (PyDict_SetItem(nsFunctions.get(), name, function) < 0) return -1;
            self->hasGlobalFunctions = 1;
            // Unlike fileLocalFunctions, this path always calls cb, so callers must pass one.
            cb(ctxt, name, ns);
            return PyErr_Occurred() ? -1 : 0;
        });
    });
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

// Calls fn(ns, name) for every cached function, in cache order.
template <typename Fn>
int forEachCachedFunction(KruxBaseContext* self, Fn&& fn) noexcept {
    // The cache dict is held while it is walked. A callback may run Python code that drops the
    // context's reference.
    Ref<> cache = borrow(self->cachedFunctions);
    return forEachDictItem(cache.get(), [&](PyObject* ns, PyObject* functions) -> int {
        // Values that are not dicts are skipped.
        if (!PyDict_Check(functions)) return 0;
        return forEachDictItem(functions, [&](PyObject* name, PyObject*) -> int { return fn(ns, name); });
    });
}

// Every cached function is unregistered, own and global alike. This is for ending the use of a
// libxml2 context entirely.
PyObject* contextUnregisterAllFunctions(KruxBaseContext* self, void* ctxt, FunctionRegistrationCallback cb) noexcept {
    int rc = forEachCachedFunction(self, [&](PyObject* ns, PyObject* name) -> int {
        cb(ctxt, name, ns);
        return PyErr_Occurred() ? -1 : 0;
    });
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* contextUnregisterGlobalFunctions(KruxBaseContext* self, void* ctxt, FunctionRegistrationCallback cb) noexcept {
    // only functions of the global registries are ever unregistered: without any, nothing is to do
    if (!self->hasGlobalFunctions) Py_RETURN_NONE;
    // A cached name that is also an own function, with the same (ns, name) key, keeps its
    // registration. Every other cached name came from a registry and is unregistered.
    int rc = forEachCachedFunction(self, [&](PyObject* ns, PyObject* name) -> int {
        if (self->localFunctions != Py_None) {
            Ref<> key = steal(PyTuple_Pack(2, ns, name));
            if (!key) return -1;
            int own = PyDict_Contains(self->localFunctions, key.get());
            if (own < 0) return -1;
            if (own) return 0;  // the context's own function stays registered
        }
        cb(ctxt, name, ns);
        return PyErr_Occurred() ? -1 : 0;
    });
    if (rc < 0) return nullptr;
    // the cache goes back to the context's own functions, so the next evaluation sees the registries as they
    // are then: a function deleted meanwhile is not found, an own function that a global one hid is called again
    PyObject* fresh = PyDict_New();
    if (!fresh) return nullptr;
    Ref<> old = steal(std::exchange(self->cachedFunctions, fresh));  // dropped last: a callable's __del__ may run
    // The flag goes down with the cache, so the next registerGlobalFunctions call sets it again.
    self->hasGlobalFunctions = 0;
    // Own functions are refiled without a callback, because their libxml2 registration was kept
    // above.
    if (fileLocalFunctions(self, nullptr, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The lookup is two-level: a null namespace becomes the None key. For example, a call of x:f with
// x bound to urn:x reads cachedFunctions[b'urn:x'][b'f']. A miss at either level returns None and
// an error returns null.
PyObject* contextFindCachedFunction(KruxBaseContext* self, const xmlChar* ns, const xmlChar* name) noexcept {
    Ref<> key = ns ? steal(PyBytes_FromString(reinterpret_cast<const char*>(ns))) : borrow(Py_None);
    if (!key) return nullptr;
    PyObject* functions = PyDict_GetItemWithError(self->cachedFunctions, key.get());  // borrowed
    if (!functions) return PyErr_Occurred() ? nullptr : newRef(Py_None);
    Ref<> nameKey = steal(PyBytes_FromString(reinterpret_cast<const char*>(name)));
    if (!nameKey) return nullptr;
    PyObject* function = PyDict_GetItemWithError(functions, nameKey.get());
    if (!function) return PyErr_Occurred() ? nullptr : newRef(Py_None);
    return newRef(function);
}

// ---- slots 18-20: kept objects ----------------------------------------------------------------------------

int holdElement(KruxBaseContext* self, PyObject* element) noexcept {
    // The element's proxy is kept in the temporary store, so the tree node that libxml2 sees stays
    // alive through the evaluation.
    auto* store = reinterpret_cast<KruxTempStore*>(self->keptObjects);
    if (store->ops->add(store, element) < 0) return -1;
    PyObject* doc = reinterpret_cast<PyObject*>(reinterpret_cast<KruxElement*>(element)->document);
    // The element's document is recorded as well. findDocumentForNode searches these documents to
    // give result nodes of other documents a proper owner.
    if (doc && isDocument(doc)) return PySet_Add(self->keptDocuments, doc);
    return 0;
}

// A single element is held directly. A sequence has its element items held one level deep; nested
// sequences and non-element items are passed over.
PyObject* contextHold(KruxBaseContext* self, PyObject* obj) noexcept {
    if (isElement(obj)) {
        if (holdElement(self, obj) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // str and bytes are sequences too, so they are excluded before the sequence walk. Other
    // non-sequence values need no holding.
    if (isTextOrBytes(obj) || !PySequence_Check(obj)) Py_RETURN_NONE;
    int rc = forEachItem(obj, [&](PyObject* item) -> int { return isElement(item) ? holdElement(self, item) : 0; });
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* contextReleaseTempRefs(KruxBaseContext* self) noexcept {
    LendsPaused paused;  // the kept objects (element proxies among them) may have finalizers: outside any lend
    auto* store = reinterpret_cast<KruxTempStore*>(self->keptObjects);
    // The store and the document set are cleared together. Nothing is held past the evaluation
    // that took it.
    if (store->ops->clear(store) < 0) return nullptr;
    if (PySet_Clear(self->keptDocuments) < 0) return nullptr;
    Py_RETURN_NONE;
}

// A linear scan for the kept document whose libxml2 document owns the node. It returns None when
// there is none and null when iteration fails.
PyObject* contextFindDocumentForNode(KruxBaseContext* self, xmlNode* node) noexcept {
    Ref<> it = steal(PyObject_GetIter(self->keptDocuments));
    if (!it) return nullptr;
    for (;;) {
        Ref<> doc = steal(PyIter_Next(it.get()));
        if (!doc) break;
        if (reinterpret_cast<KruxDocument*>(doc.get())->xmlDocument == node->doc) return doc.release();
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// ---- Python interface --------------------------------------------------------------------------------------

// The node a result node stands for: the wrapped element for the root copy of a wrapper document.
xmlNode* unwrappedResultNode(KruxDocument* doc, xmlNode* node) noexcept {
    // A document other than the evaluation's own, with _private set, is a wrapper. Its first child
    // stands for the node stored in _private, so results map back to that node.
    xmlDoc* owner = node->doc;
    if (owner && owner != doc->xmlDocument && owner->_private && node == owner->children)
        return static_cast<xmlNode*>(owner->_private);
    return node;
}

// The proxy of a result node (see unwrappedResultNode).
PyObject* fakeDocElementFactory(KruxDocument* doc, xmlNode* node) noexcept {
    // Result proxies are created for the node the wrapper copy stands for, not for the copy
    // itself.
    return elementFactory(doc, unwrappedResultNode(doc, node));
}

PyObject* contextGetContextNode(PyObject* op, void*) noexcept {
    KruxBaseContext* self = asContext(op);
    // outside an evaluation the libxml2 context's node may point into a tree that is gone
    if (!self->xpathContext || !isDocument(self->evalDoc)) {
        raiseKruxError(errorsState.xpathError, msg::kOnlyDuringEvaluation);
        return nullptr;
    }
    xmlXPathContext* ctxt = self->xpathContext;
    xmlNode* node = ctxt->node;
    if (!node) {
        raiseKruxError(errorsState.xpathError, msg::kNoContextNode);
        return nullptr;
    }
    auto* doc = reinterpret_cast<KruxDocument*>(self->evalDoc);
    // a wrapper document's root is a copy of the element whose children it borrows from the document
    bool inWrapper = ctxt->doc && ctxt->doc->_private && node->doc == doc->xmlDocument;
    // A node of another document is refused unless the evaluation runs in a wrapper document whose
    // nodes belong to the evaluation document.
    if (node->doc != ctxt->doc && !inWrapper) {
        raiseKruxError(errorsState.xpathError, msg::kExternalContextNode);
        return nullptr;
    }
    // Text, attribute and other nodes have no element proxy; only element-like nodes can be
    // returned.
    if (!isElementLike(node)) {
        raiseKruxError(errorsState.xpathError, msg::kContextNodeNotElement);
        return nullptr;
    }
    return fakeDocElementFactory(doc, node);
}

// One dict per evaluation, created on first access. Repeated calls within an evaluation return the
// same dict; cleanupContext drops it.
PyObject* contextGetEvalContext(PyObject* op, void*) noexcept {
    KruxBaseContext* self = asContext(op);
    if (self->perEvalDict == Py_None) {
        PyObject* dict = PyDict_New();
        if (!dict) return nullptr;
        Py_SETREF(self->perEvalDict, dict);
    }
    return newRef(self->perEvalDict);
}

PyGetSetDef contextGetset[] = {
    {"context_node", contextGetContextNode, nullptr, nullptr, nullptr},
    {"eval_context", contextGetEvalContext, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Initialised by position: each entry fills the BaseContextOps member at the same place. The
// "slot" numbers in the section headings count along this list.
const BaseContextOps baseContextOps = {
    contextCopy,
    contextToUtf,
    contextAttach,
    contextRegisterContext,
    contextCleanupContext,
    contextDetach,
    contextAddNamespace,
    contextRegisterNamespace,
    contextRegisterLocalNamespaces,
    contextRegisterGlobalNamespaces,
    contextUnregisterGlobalNamespaces,
    contextUnregisterPrefix,
    contextAddLocalExtensionFunction,
    contextRegisterGlobalFunctions,
    contextRegisterLocalFunctions,
    contextUnregisterAllFunctions,
    contextUnregisterGlobalFunctions,
    contextFindCachedFunction,
    contextReleaseTempRefs,
    contextHold,
    contextFindDocumentForNode,
};

// Visits the same eleven fields that baseContextNew sets and baseContextClear empties. A field
// added to one of the three must be added to all of them.
int baseContextTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxBaseContext* self = asContext(op);
    Py_VISIT(self->evalDoc);
    Py_VISIT(self->localFunctions);
    Py_VISIT(self->localNamespaces);
    Py_VISIT(self->registeredGlobalPrefixes);
    Py_VISIT(self->utf8Cache);
    Py_VISIT(self->cachedFunctions);
    Py_VISIT(self->perEvalDict);
    Py_VISIT(self->keptObjects);
    Py_VISIT(self->keptDocuments);
    Py_VISIT(self->exceptionStore);
    Py_VISIT(self->log);
    return 0;
}

// The fields become null, not None. baseContextReady then fails, so a later libxml2 callback
// reports an unknown function instead of using the cleared fields.
int baseContextClear(PyObject* op) noexcept {
    KruxBaseContext* self = asContext(op);
    Py_CLEAR(self->evalDoc);
    Py_CLEAR(self->localFunctions);
    Py_CLEAR(self->localNamespaces);
    Py_CLEAR(self->registeredGlobalPrefixes);
    Py_CLEAR(self->utf8Cache);
    Py_CLEAR(self->cachedFunctions);
    Py_CLEAR(self->perEvalDict);
    Py_CLEAR(self->keptObjects);
    Py_CLEAR(self->keptDocuments);
    Py_CLEAR(self->exceptionStore);
    Py_CLEAR(self->log);
    return 0;
}

void baseContextDealloc(PyObject* op) noexcept { gcDealloc<baseContextClear>(op); }

// BASETYPE lets Python subclasses exist. contextCopy builds copies by calling the instance's own
// type.
PyTypeObject KruxBaseContextType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._BaseContext",
    .tp_basicsize = sizeof(KruxBaseContext),
    .tp_dealloc = baseContextDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = baseContextTraverse,
    .tp_clear = baseContextClear,
    .tp_getset = contextGetset,
    .tp_init = baseContextInitSlot,
    .tp_new = baseContextNew,
};

// =====================================================================================================
// _ElementUnicodeResult: text results that know where they come from
// =====================================================================================================

namespace {

// The str object comes first, so every instance is a real str. The origin fields follow it in the
// same allocation.
struct KruxElementUnicodeResult {
    PyUnicodeObject base;
    PyObject* parent;    // strong: the element the text belongs to, or None
    PyObject* attrname;  // strong: the attribute's name in brace notation, or None
    // 1 when the text is the tail of parent, that is, the text that follows that element within
    // its own parent.
    int isTail;
};

KruxElementUnicodeResult* asResult(PyObject* op) noexcept { return reinterpret_cast<KruxElementUnicodeResult*>(op); }

// str's constructor builds the text. The origin fields start as None so that a string made by
// plain construction reports no origin.
PyObject* resultNew(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    PyObject* op = PyUnicode_Type.tp_new(type, args, kwds);
    if (!op) return nullptr;
    asResult(op)->parent = newRef(Py_None);
    asResult(op)->attrname = newRef(Py_None);
    return op;
}

int resultTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asResult(op)->parent);
    Py_VISIT(asResult(op)->attrname);
    return 0;
}

int resultClear(PyObject* op) noexcept {
    Py_CLEAR(asResult(op)->parent);
    Py_CLEAR(asResult(op)->attrname);
    return 0;
}

// Untracked first, so the collector cannot visit the object while its fields are being cleared.
// str's dealloc then frees the memory.
void resultDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    resultClear(op);
    PyUnicode_Type.tp_dealloc(op);
}

// A field that clear has nulled reads as None.
PyObject* resultOrNone(PyObject* value) noexcept { return newRef(value ? value : Py_None); }

PyObject* resultGetparent(PyObject* op, PyObject*) noexcept { return resultOrNone(asResult(op)->parent); }
// True only for text that lies directly in its parent. Tail text, attribute values and strings
// without a parent, such as results of string(), all give False.
PyObject* resultIsText(PyObject* op, void*) noexcept {
    KruxElementUnicodeResult* self = asResult(op);
    bool hasParent = self->parent && self->parent != Py_None;
    bool isAttribute = self->attrname && self->attrname != Py_None;
    return PyBool_FromLong(hasParent && !self->isTail && !isAttribute);
}
PyObject* resultIsTail(PyObject* op, void*) noexcept { return PyBool_FromLong(asResult(op)->isTail); }
PyObject* resultIsAttribute(PyObject* op, void*) noexcept {
    return PyBool_FromLong(asResult(op)->attrname && asResult(op)->attrname != Py_None);
}
PyObject* resultAttrname(PyObject* op, void*) noexcept { return resultOrNone(asResult(op)->attrname); }

PyMethodDef resultMethods[] = {
    {"getparent", resultGetparent, METH_NOARGS, "getparent(self)\n--\n\nThe element this text came from, or None."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef resultGetset[] = {
    {"is_text", resultIsText, nullptr, nullptr, nullptr},
    {"is_tail", resultIsTail, nullptr, nullptr, nullptr},
    {"is_attribute", resultIsAttribute, nullptr, nullptr, nullptr},
    {"attrname", resultAttrname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A new smart string of value with its origin; takes nothing over.
PyObject* elementStringResultFactory(PyObject* value, PyObject* parent, PyObject* attrname, int isTail) noexcept {
    // The type is called with value so that str's construction runs. The origin is set afterwards
    // with new references to parent and attrname.
    PyObject* op = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&KruxElementUnicodeResultType), value);
    if (!op) return nullptr;
    KruxElementUnicodeResult* self = asResult(op);
    Py_SETREF(self->parent, newRef(parent));
    Py_SETREF(self->attrname, newRef(attrname));
    self->isTail = isTail;
    return op;
}

}  // namespace

// tp_base makes the result a subclass of str, so a smart string works wherever a str is expected.
PyTypeObject KruxElementUnicodeResultType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ElementUnicodeResult",
    .tp_basicsize = sizeof(KruxElementUnicodeResult),
    .tp_dealloc = resultDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Smart string: text that knows the element it came from.",
    .tp_traverse = resultTraverse,
    .tp_clear = resultClear,
    .tp_methods = resultMethods,
    .tp_getset = resultGetset,
    .tp_base = &PyUnicode_Type,
    .tp_new = resultNew,
};

// =====================================================================================================
// Conversion between Python values and XPath objects
// =====================================================================================================

namespace {

// Builds an XPathResultError instance from the formatted text and raises it. If the text or the
// instance cannot be made, the error from that failure stays raised. The result is always -1, so
// callers can return it directly.
int raiseResultError(const char* format, PyObject* value) noexcept {
    Ref<> text = steal(PyUnicode_FromFormat(format, value));
    if (!text) return -1;
    Ref<> exc = steal(PyObject_CallOneArg(errorsState.xpathResultError, text.get()));
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return -1;
}

// Used by wrapXPathObject when a libxml2 constructor returned null.
xmlXPathObject* noMemory() noexcept {
    raiseNoMemory();
    return nullptr;
}

// The holder of the text nodes that string items of a node-set result become: an element of the
// evaluation document, linked to nothing, kept by the context.
xmlNode* newTextHolder(KruxDocument* doc, KruxBaseContext* context) noexcept {
    // the name is not interned: the document's dictionary may be shared with a thread parsing right now
    xmlChar* name = xmlStrdup(reinterpret_cast<const xmlChar*>("text-root"));
    // xmlNewDocNodeEatName takes the name over on success, so the name is freed here only when no
    // node was made.
    xmlNode* holder = name ? xmlNewDocNodeEatName(doc->xmlDocument, nullptr, name, nullptr) : nullptr;
    if (!holder) {
        if (name && !holder) xmlFree(name);
        raiseNoMemory();
        return nullptr;
    }
    // The proxy takes over the holder's memory. If no proxy can be made, the unlinked holder is
    // freed directly.
    Ref<> proxy = steal(elementFactory(doc, holder));
    if (!proxy) {
        freeXmlNode(holder);
        return nullptr;
    }
    Ref<> held = steal(context->ops->hold(context, proxy.get()));  // the proxy now owns the holder
    return held ? holder : nullptr;
}

// Turns a Python sequence into a libxml2 node set. Elements go in as their nodes. Strings become
// text nodes under one holder element per call; for example, ["a", "b"] gives the holder the
// children text "a", an empty comment and text "b", and the set gets both texts.
xmlNodeSet* nodeSetFromSequence(PyObject* seq, KruxDocument* doc, KruxBaseContext* context) noexcept {
    // Starts empty. A sequence without items gives an empty node set.
    xmlNodeSet* set = xmlXPathNodeSetCreate(nullptr);
    if (!set) {
        raiseNoMemory();
        return nullptr;
    }
    xmlNode* holder = nullptr;
    // the nodes added so far: each is added once, as libxml2's own duplicate test has it, without that test's
    // scan of the whole set per node
    PointerTable<xmlNode> added;
    auto add = [&](xmlNode* node) -> int {
        // 0 means the node was already added and is skipped. A negative value means the table
        // could not grow.
        int fresh = added.add(node);
        if (fresh == 0) return 0;
        if (fresh < 0 || xmlXPathNodeSetAddUnique(set, node) < 0) {
            raiseNoMemory();
            return -1;
        }
        return 0;
    };
    int rc = forEachItem(seq, [&](PyObject* item) -> int {
        // Each element is checked as a live proxy and held by the context, so its node outlives
        // the Python result list that held it.
        if (isElement(item)) {
            auto* element = reinterpret_cast<KruxElement*>(item);
            if (assertValidNode(element) < 0) return -1;
            if (context) {
                Ref<> held = steal(context->ops->hold(context, item));
                if (!held) return -1;
            }
            return add(element->node);
        }
        // Strings need a document and a context to build their text nodes in, so without both only
        // elements are accepted.
        if (!doc || !context) return raiseResultError(msg::kNonElementValue, item);
        if (!isTextOrBytes(item)) return raiseResultError(msg::kUnsupportedNodeSetItem, item);
        // str is encoded to UTF-8. bytes are used as given.
        Ref<> bytes = PyUnicode_Check(item) ? steal(utf8(item)) : borrow(item);
        if (!bytes) return -1;
        if (!holder) {
            if (!(holder = newTextHolder(doc, context))) return -1;
        } else {
            // adjacent text nodes would be merged (and one of them freed): an empty comment keeps them apart
            xmlNode* comment = xmlNewDocComment(doc->xmlDocument, reinterpret_cast<const xmlChar*>(""));
            if (!comment) {
                raiseNoMemory();
                return -1;
            }
            xmlAddChild(holder, comment);
        }
        // The text node copies its content from the bytes object, which may then go.
        xmlNode* text = xmlNewDocText(doc->xmlDocument, bytesText(bytes.get()));
        if (!text) {
            raiseNoMemory();
            return -1;
        }
        // xmlAddChild returns the node it kept. That returned node is the one put in the set.
        text = xmlAddChild(holder, text);
        if (!text) {
            raiseNoMemory();
            return -1;
        }
        return add(text);
    });
    // On failure the set is freed. Nodes already built stay under the holder, which the context's
    // held proxy owns.
    if (rc < 0) {
        xmlXPathFreeNodeSet(set);
        return nullptr;
    }
    return set;
}

}  // namespace

// Maps a function's result: str/bytes to string, bool to boolean, other numbers to float, None to
// an empty node set, an element to a one-node set, other sequences to a node set. Anything else
// raises XPathResultError.
xmlXPathObject* wrapXPathObject(PyObject* obj, KruxDocument* doc, KruxBaseContext* context) noexcept {
    xmlXPathObject* result;
    if (PyUnicode_Check(obj)) {
        Ref<> bytes = steal(utf8(obj));
        if (!bytes) return nullptr;
        result = xmlXPathNewCString(PyBytes_AS_STRING(bytes.get()));
    } else if (PyBytes_Check(obj)) {
        result = xmlXPathNewCString(PyBytes_AS_STRING(obj));
    } else if (PyBool_Check(obj)) {
        result = xmlXPathNewBoolean(obj == Py_True);
    } else if (PyNumber_Check(obj)) {
        // Non-float numbers convert through PyFloat_AsDouble. For example, int 3 becomes 3.0; -1.0
        // with an error set means the conversion failed.
        double value = PyFloat_Check(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        result = xmlXPathNewFloat(value);
    } else if (obj == Py_None) {
        xmlNodeSet* set = xmlXPathNodeSetCreate(nullptr);
        result = set ? xmlXPathWrapNodeSet(set) : nullptr;
        if (set && !result) xmlXPathFreeNodeSet(set);
    } else if (isElement(obj)) {
        auto* element = reinterpret_cast<KruxElement*>(obj);
        if (assertValidNode(element) < 0) return nullptr;
        // This element is not held here. extensionFunctionCall holds the whole result object after
        // conversion.
        xmlNodeSet* set = xmlXPathNodeSetCreate(element->node);
        result = set ? xmlXPathWrapNodeSet(set) : nullptr;
        if (set && !result) xmlXPathFreeNodeSet(set);
    } else if (PySequence_Check(obj)) {
        xmlNodeSet* set = nodeSetFromSequence(obj, doc, context);
        if (!set) return nullptr;
        result = xmlXPathWrapNodeSet(set);
        if (!result) xmlXPathFreeNodeSet(set);
    } else {
        // An unsupported type raises XPathResultError named after the type.
        Ref<> text = steal(PyUnicode_FromFormat(msg::kUnknownReturnType, Py_TYPE(obj)->tp_name));
        Ref<> exc = text ? steal(PyObject_CallOneArg(errorsState.xpathResultError, text.get())) : Ref<>();
        if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
        return nullptr;
    }
    // Every branch that failed in Python code has already returned. A null result here comes only
    // from a libxml2 allocation.
    return result ? result : noMemory();
}

void freeXPathObjectKeepNodes(xmlXPathObject* obj) noexcept {
    if (!obj) return;
    // nodesetval is freed and nulled first, so xmlXPathFreeObject only frees the object itself.
    if (obj->nodesetval) {
        xmlXPathFreeNodeSet(obj->nodesetval);  // the array and namespace copies, never tree nodes
        obj->nodesetval = nullptr;
    }
    xmlXPathFreeObject(obj);
}

namespace {

// The item of a detached deep copy of node made in doc (copied without recursion: node may lie deep).
PyObject* takeCopiedNode(ProxyBatch& batch, KruxDocument* doc, xmlNode* node) noexcept {
    CopyFailure failure;
    // The copy is made into doc's libxml2 document and is linked to nothing. CopyFailure reports
    // why copying stopped.
    xmlNode* copy = copyNodeDeep(node, doc->xmlDocument, &failure);
    if (!copy) return raiseCopyFailure(failure);
    PyObject* item = batch.take(doc, copy);
    if (!item) freeUnreferencedSubtree(copy);  // nobody can reach the copy
    return item;
}

// The item of an element whose text or attribute is a result, in the document that can own it.
PyObject* takeElementOfResult(ProxyBatch& batch, xmlNode* node, KruxDocument* doc, KruxBaseContext* context) noexcept {
    // A node in the evaluation document or in a wrapper document is taken directly, mapped back to
    // the node a wrapper root stands for.
    if (node->doc == doc->xmlDocument || (node->doc && node->doc->_private))
        return batch.take(doc, unwrappedResultNode(doc, node));
    // Otherwise the kept documents are searched for one that owns the node.
    Ref<> found = steal(context->ops->findDocumentForNode(context, node));
    if (!found) return nullptr;
    if (found.get() != Py_None) {
        auto* owner = reinterpret_cast<KruxDocument*>(found.get());
        return batch.take(owner, unwrappedResultNode(owner, node));
    }
    // No known document owns the node, so a detached copy in the evaluation document is used.
    return takeCopiedNode(batch, doc, node);
}

// Builds a string result from a text or attribute node. For example, in <a>x<b/>y</a> the text "y"
// follows <b/>, so its parent is b with isTail 1, while "x" has no element before it, so its
// parent is a with isTail 0.
PyObject* buildElementStringResult(ProxyBatch& batch, KruxDocument* doc, xmlNode* node,
                                   KruxBaseContext* context) noexcept {
    Ref<> value;
    Ref<> attrname = borrow(Py_None);
    xmlNode* parent = nullptr;
    int isTail = 0;
    // For an attribute, the value is a copy of the attribute's text and the name is given in brace
    // notation.
    if (node->type == XML_ATTRIBUTE_NODE) {
        attrname = steal(namespacedName(node));
        if (!attrname) return nullptr;
        auto* attr = reinterpret_cast<xmlAttr*>(node);
        xmlChar* content = heldAttributeValueCopy(attr);
        if (!content) return raiseNoMemory();
        value = steal(funicode(content));
        xmlFree(content);
    } else {
        // A node without content gives "".
        value = steal(funicode(node->content ? node->content : reinterpret_cast<const xmlChar*>("")));
        // The walk goes back over preceding siblings to the nearest element-like one, which makes
        // the text its tail.
        for (xmlNode* prev = node->prev; prev && !parent; prev = prev->prev)
            if (isElementLike(prev)) parent = prev;
        isTail = parent != nullptr;
    }
    if (!value) return nullptr;
    // Without smart strings a plain str is returned and no parent is looked up.
    if (!context->makeSmartStrings) return value.release();
    if (!isTail) {
        // For non-tail text and for attributes, the parent is the nearest element-like ancestor;
        // for an attribute that is its owner element.
        parent = node->parent;
        while (parent && !isElementLike(parent)) parent = parent->parent;
    }
    // the parent's item may still be a pending proxy: createNodeSetResult puts its proxy in once made
    Ref<> parentItem = parent ? steal(takeElementOfResult(batch, parent, doc, context)) : borrow(Py_None);
    if (!parentItem) return nullptr;
    return elementStringResultFactory(value.get(), parentItem.get(), attrname.get(), isTail);
}

// Appends node's items to results; runs no Python code (see createNodeSetResult).
int unpackNodeSetEntry(ProxyBatch& batch, PyObject* results, xmlNode* node, KruxDocument* doc,
                       KruxBaseContext* context, bool isFragment) noexcept {
    // Each node type maps to one kind of item: element-like nodes to elements, texts and
    // attributes to strings, namespace nodes to (prefix, uri) tuples.
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ENTITY_REF_NODE:
    case XML_PI_NODE:
    case XML_COMMENT_NODE: {
        // a node of a document that nothing here keeps alive: its copy lives in the evaluation document
        bool foreign = node->doc != doc->xmlDocument && (!node->doc || !node->doc->_private);
        // A node of an unkept document is copied; any other node is taken in its own document.
        Ref<> item = steal(foreign ? takeCopiedNode(batch, doc, node) : batch.take(doc, unwrappedResultNode(doc, node)));
        return item ? PyList_Append(results, item.get()) : -1;
    }
    case XML_ATTRIBUTE_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE: {
        Ref<> text = steal(buildElementStringResult(batch, doc, node, context));
        return text ? PyList_Append(results, text.get()) : -1;
    }
    // A document node is expanded only in a result tree fragment, and only one level, since its
    // children are unpacked with isFragment false. In a plain node set it yields nothing.
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
        if (isFragment)
            for (xmlNode* child = node->children; child; child = child->next)
                if (unpackNodeSetEntry(batch, results, child, doc, context, false) < 0) return -1;
        return 0;
    // A namespace node becomes a (prefix, uri) tuple of str.
    case XML_NAMESPACE_DECL: {
        auto* ns = reinterpret_cast<xmlNs*>(node);
        Ref<> prefix = steal(funicode(ns->prefix));
        if (!prefix) return -1;
        Ref<> href = steal(funicode(ns->href));
        if (!href) return -1;
        Ref<> pair = steal(PyTuple_Pack(2, prefix.get(), href.get()));
        return pair ? PyList_Append(results, pair.get()) : -1;
    }
    // XInclude markers are not content and yield nothing.
    case XML_XINCLUDE_START:
    case XML_XINCLUDE_END:
        return 0;
    // Any other node type raises NotImplementedError with its number.
    default:
        PyErr_Format(PyExc_NotImplementedError, msg::kUnknownNodeType, static_cast<int>(node->type));
        return -1;
    }
}

// The result list of a node-set, as the nodes are when the evaluation hands them over: every node and text
// parent is taken first, with no Python code in between (see ProxyBatch), and only then gets its proxy. (An
// evaluation cannot be taken again: a node an XInclude turned into a marker meanwhile is left out.)
PyObject* createNodeSetResult(xmlXPathObject* obj, KruxDocument* doc, KruxBaseContext* context) noexcept {
    Ref<> results = steal(PyList_New(0));
    if (!results) return nullptr;
    xmlNodeSet* set = obj->nodesetval;
    // A node-set object without a set gives an empty list.
    if (!set) return results.release();
    // Only result tree fragments let document nodes expand into their children.
    bool isFragment = obj->type == XPATH_XSLT_TREE;
    ProxyBatch batch;
    for (int i = 0; i < set->nodeNr; ++i)
        if (unpackNodeSetEntry(batch, results.get(), set->nodeTab[i], doc, context, isFragment) < 0) return nullptr;
    // batch.finish gives every taken node its proxy in the results, now that no more nodes will be
    // taken.
    if (batch.finish(results.get()) < 0) return nullptr;
    // loop invariant: the items before i are final; a smart string's pending parent holds its element
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(results.get(), i);
        if (!Py_IS_TYPE(item, &KruxElementUnicodeResultType)) continue;
        KruxElementUnicodeResult* text = asResult(item);
        // Only smart strings whose parent is still a pending proxy are replaced; the others
        // already hold their final parent.
        if (!isPendingProxy(text->parent)) continue;
        PyObject* parent = proxyOfTaken(text->parent);
        if (!parent) return nullptr;
        Py_SETREF(text->parent, parent);  // the pending proxy (unbound now) goes
    }
    return results.release();
}

}  // namespace

// Maps an XPath object back to Python: node sets to lists, booleans to bool, numbers to float,
// strings to str or smart strings. Other types raise.
PyObject* unwrapXPathObject(xmlXPathObject* obj, KruxDocument* doc, KruxBaseContext* context) noexcept {
    switch (obj->type) {
    case XPATH_UNDEFINED:
        raiseKruxError(errorsState.xpathResultError, msg::kUndefinedResult);
        return nullptr;
    case XPATH_NODESET:
    case XPATH_XSLT_TREE:
        return createNodeSetResult(obj, doc, context);
    case XPATH_BOOLEAN:
        return PyBool_FromLong(obj->boolval);
    case XPATH_NUMBER:
        return PyFloat_FromDouble(obj->floatval);
    case XPATH_STRING: {
        // A null string value gives "".
        Ref<> text = steal(funicode(obj->stringval ? obj->stringval : reinterpret_cast<const xmlChar*>("")));
        if (!text || !context->makeSmartStrings) return text.release();
        // A string result has no origin, so its parent and attribute name are None.
        return elementStringResultFactory(text.get(), Py_None, Py_None, 0);
    }
    // These XPointer types have no Python form here.
    case XPATH_POINT:
        PyErr_SetString(PyExc_NotImplementedError, "XPATH_POINT");
        return nullptr;
    case XPATH_RANGE:
        PyErr_SetString(PyExc_NotImplementedError, "XPATH_RANGE");
        return nullptr;
    case XPATH_LOCATIONSET:
        PyErr_SetString(PyExc_NotImplementedError, "XPATH_LOCATIONSET");
        return nullptr;
    case XPATH_USERS:
        PyErr_SetString(PyExc_NotImplementedError, "XPATH_USERS");
        return nullptr;
    }
    // A type value outside the enumeration raises XPathResultError with its number.
    Ref<> text = steal(PyUnicode_FromFormat(msg::kUnknownResult, static_cast<int>(obj->type)));
    if (!text) return nullptr;
    Ref<> exc = steal(PyObject_CallOneArg(errorsState.xpathResultError, text.get()));
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

// =====================================================================================================
// The call bridge: libxml2 calls Python extension functions
// =====================================================================================================

namespace {

// 0, or -1 with XPathResultError when a stylesheet runs and the result holds a node of another document
// nested deeper than libxslt's copy into the output (xsl:copy-of), which recurses once per level, fits on
// the thread's stack. Nodes of the transformed document were bounded before the run.
int checkCopiedResultDepth(xmlXPathParserContext* ctxt, xmlXPathObject* result) noexcept {
    // The transform context is null for a plain XPath evaluation, which then needs no check.
    xsltTransformContext* tctxt = xsltXPathGetTransformContext(ctxt);
    xmlNodeSet* set = result->type == XPATH_NODESET ? result->nodesetval : nullptr;
    if (!tctxt || !set || !set->nodeNr) return 0;
    // Nodes of the transformed document are skipped; only nodes of other documents are measured.
    xmlDoc* input = tctxt->document ? tctxt->document->doc : nullptr;
    // The budget is how many levels the thread's stack allows for a copy walk.
    size_t budget = nestingBudget(kCopyWalkCost);
    for (int i = 0; i < set->nodeNr; ++i) {
        xmlNode* node = set->nodeTab[i];
        if (node->type == XML_NAMESPACE_DECL || node->doc == input) continue;
        // walkGoesDeeper reports a subtree deeper than the budget. The first such node stops the
        // check with an error.
        if (walkGoesDeeper<kWalkAllBelow>(node, budget, [](xmlNode*) {}))
            return raiseKruxError(errorsState.xpathResultError, msg::kResultTooDeep);
    }
    return 0;
}

// Pops the arguments, calls function(context, *arguments) and pushes the converted result.
void extensionFunctionCall(KruxBaseContext* context, PyObject* function, xmlXPathParserContext* ctxt,
                           int nargs) noexcept {
    // The document is null when evalDoc is not a document, for instance after cleanupContext reset
    // it to None.
    KruxDocument* doc = isDocument(context->evalDoc) ? reinterpret_cast<KruxDocument*>(context->evalDoc) : nullptr;
    Ref<> keepStore = borrow(context->exceptionStore);  // the function may initialise the context anew
    auto* store = reinterpret_cast<KruxExceptionContext*>(keepStore.get());
    xmlXPathObject* converted = nullptr;
    // The lambda gives every failure one exit, so the cleanup below runs once whatever step
    // failed.
    int rc = [&]() -> int {
        // (the function sees, and its arguments come from, the tree outside any lend: xpathFunctionCall)
        if (!doc) return raiseKruxError(errorsState.xpathError, msg::kDocumentMissing);
        // One slot more than the XPath arguments: slot 0 is the context itself.
        Ref<> args = steal(PyTuple_New(nargs + 1));
        if (!args) return -1;
        PyTuple_SET_ITEM(args.get(), 0, newRef(reinterpret_cast<PyObject*>(context)));
        // the last argument is on top of the stack: fill the tuple from its end
        for (int i = nargs; i > 0; --i) {
            xmlXPathObject* obj = compat::xpathValuePop(ctxt);
            if (!obj) {
                // Fewer objects on the stack than nargs raises IndexError with libxml2's own stack
                // error text.
                PyErr_SetString(PyExc_IndexError, kXPathErrorMessages[XPATH_STACK_ERROR]);
                return -1;
            }
            PyObject* value = unwrapXPathObject(obj, doc, context);
            // The argument object is freed but not its nodes, which belong to the tree and may
            // appear in the Python value.
            freeXPathObjectKeepNodes(obj);
            if (!value) return -1;
            PyTuple_SET_ITEM(args.get(), i, value);
        }
        Ref<> result;
        {
            UserCodeFailures own;
            result = steal(PyObject_Call(function, args.get(), nullptr));
        }
        if (!result) return -1;
        // The result is converted first, then its depth checked, then it is held, so elements it
        // contains stay alive while libxml2 uses their nodes.
        converted = wrapXPathObject(result.get(), doc, context);
        if (!converted || checkCopiedResultDepth(ctxt, converted) < 0) return -1;
        Ref<> held = steal(context->ops->hold(context, result.get()));
        return held ? 0 : -1;
    }();
    if (rc == 0) {
        // On success the converted object goes to libxml2's stack, which owns it from then on.
        compat::xpathValuePush(ctxt, std::exchange(converted, nullptr));
        return;
    }
    // On failure the raised Python error is moved into the store, and libxml2 is told of an
    // expression error so that the evaluation stops.
    store->ops->storeRaised(store);
    if (converted) xmlXPathFreeObject(converted);
    xmlXPathErr(ctxt, XPATH_EXPR_ERROR);
}

// The Python function of an evaluation's call (its holds paused by the caller).
void callFunctionFound(xmlXPathParserContext* ctxt, int nargs) noexcept {
    xmlXPathContext* xctxt = ctxt->context;
    // userData was set by contextAttach. It is null once the context is detached.
    auto* context = static_cast<KruxBaseContext*>(xctxt->userData);
    if (!context) {
        xmlXPathErr(ctxt, XPATH_UNKNOWN_FUNC_ERROR);
        return;
    }
    // The context is held across the Python code that the call runs.
    Ref<> keep = borrow(reinterpret_cast<PyObject*>(context));
    // A cleared or uninitialised context cannot run functions, so the call fails as an unknown
    // function.
    if (!baseContextReady(context)) {
        xmlXPathErr(ctxt, XPATH_UNKNOWN_FUNC_ERROR);
        return;
    }
    Ref<> keepStore = borrow(context->exceptionStore);
    auto* store = reinterpret_cast<KruxExceptionContext*>(keepStore.get());
    // Returns the callable, None when it is not cached, or null on error.
    Ref<> function = steal(context->ops->findCachedFunction(context, xctxt->functionURI, xctxt->function));
    if (function && function.get() != Py_None) {
        extensionFunctionCall(context, function.get(), ctxt, nargs);
        return;
    }
    // None means the function is not known. An XPathFunctionError naming it is stored; if building
    // or storing it fails, the error raised then is stored instead.
    if (function) {
        Ref<> name = steal(namespacedNameFromNsName(xctxt->functionURI, xctxt->function));
        Ref<> text = name ? steal(PyUnicode_FromFormat(msg::kFunctionNotFound, name.get())) : Ref<>();
        Ref<> exc = text ? steal(PyObject_CallOneArg(errorsState.xpathFunctionError, text.get())) : Ref<>();
        if (exc && store->ops->storeException(store, exc.get()) == 0) {
            xmlXPathErr(ctxt, XPATH_UNKNOWN_FUNC_ERROR);
            return;
        }
    }
    store->ops->storeRaised(store);
    xmlXPathErr(ctxt, XPATH_UNKNOWN_FUNC_ERROR);
}

}  // namespace

// The one libxml2 entry of every Python extension function, registered by the callbacks below and
// returned by lookupUnknownFunction.
void xpathFunctionCall(xmlXPathParserContext* ctxt, int nargs) noexcept {
    // Without a parser context or an XPath context there is nothing to call or to report to.
    if (!ctxt || !ctxt->context) return;
    GilAcquire gil;  // the evaluation runs without the GIL
    // the function is Python code: it sees the tree outside any lend, other threads' reads of the documents this
    // thread reads (a lent subelement's among them) go on meanwhile, and their changes of them raise rather than
    // wait for it
    LendsPaused lends;
    // Other threads' changes of the paused documents are refused while the function runs, with
    // this message naming what runs.
    GuardsPaused paused(msg::kExtensionFunctionRuns, PauseChanges::kAtRest);
    callFunctionFound(ctxt, nargs);
    // a lent tree's use is taken back before its element goes out again; where that wait would close a cycle of
    // waits, the element stays in place and the evaluation fails with the wait's error (in the store of the
    // context the evaluation holds registered, which the function may have initialised anew)
    if (paused.resume() < 0) {
        // The store is looked up again, because the function may have re-initialised the context
        // and given it a new store.
        auto* context = static_cast<KruxBaseContext*>(ctxt->context->userData);
        PyObject* store = context ? context->exceptionStore : nullptr;
        if (store && PyObject_TypeCheck(store, &KruxExceptionContextType)) {
            auto* exceptions = reinterpret_cast<KruxExceptionContext*>(store);
            exceptions->ops->storeRaised(exceptions);
        } else {
            // Without a store the error cannot be kept, so it is cleared and only the expression
            // error remains.
            PyErr_Clear();
        }
        xmlXPathErr(ctxt, XPATH_EXPR_ERROR);
    }
}

// A None namespace registers the function without namespace. A name or namespace that is not bytes
// gives -1 and registers nothing.
int xpathFunctionRegisterCallback(void* ctxt, PyObject* name, PyObject* ns) noexcept {
    if (!PyBytes_Check(name)) return -1;
    auto* xctxt = static_cast<xmlXPathContext*>(ctxt);
    if (ns == Py_None) return xmlXPathRegisterFunc(xctxt, bytesText(name), xpathFunctionCall);
    if (!PyBytes_Check(ns)) return -1;
    return xmlXPathRegisterFuncNS(xctxt, bytesText(name), bytesText(ns), xpathFunctionCall);
}

// Registering a null function removes the name, mirroring the register callback.
int xpathFunctionUnregisterCallback(void* ctxt, PyObject* name, PyObject* ns) noexcept {
    if (!PyBytes_Check(name)) return -1;
    auto* xctxt = static_cast<xmlXPathContext*>(ctxt);
    if (ns == Py_None) return xmlXPathRegisterFunc(xctxt, bytesText(name), nullptr);
    if (!PyBytes_Check(ns)) return -1;
    return xmlXPathRegisterFuncNS(xctxt, bytesText(name), bytesText(ns), nullptr);
}

int xsltFunctionRegisterCallback(void* ctxt, PyObject* name, PyObject* ns) noexcept {
    // a stylesheet cannot reach a function without namespace
    if (ns == Py_None || !PyBytes_Check(ns) || !PyBytes_Check(name)) return 0;
    // Registered in the transform context under its namespace URI, with the same bridge as XPath.
    return xsltRegisterExtFunction(static_cast<xsltTransformContext*>(ctxt), bytesText(name), bytesText(ns),
                                   xpathFunctionCall);
}

// Has the shape of a libxml2 hash scanner: href is the entry's value, the namespace URI, and
// prefix is its key. The four EXSLT modules named are registered under that prefix; any other URI
// is passed over.
void registerExsltNamespaces(void* href, void* ctxt, const xmlChar* prefix) noexcept {
    auto* uri = static_cast<const xmlChar*>(href);
    auto* xctxt = static_cast<xmlXPathContext*>(ctxt);
    if (xmlStrcmp(uri, EXSLT_DATE_NAMESPACE) == 0)
        exsltDateXpathCtxtRegister(xctxt, prefix);
    else if (xmlStrcmp(uri, EXSLT_SETS_NAMESPACE) == 0)
        exsltSetsXpathCtxtRegister(xctxt, prefix);
    else if (xmlStrcmp(uri, EXSLT_MATH_NAMESPACE) == 0)
        exsltMathXpathCtxtRegister(xctxt, prefix);
    else if (xmlStrcmp(uri, EXSLT_STRINGS_NAMESPACE) == 0)
        exsltStrXpathCtxtRegister(xctxt, prefix);
}

namespace {

// libxml2 asks this before its own table: known names go on to the table, unknown ones to the bridge.
xmlXPathFunction lookupUnknownFunction(void* data, const xmlChar* name, const xmlChar* uri) noexcept {
    // data is the libxml2 context itself, as installUnknownFunctionHook passes it.
    auto* ctxt = static_cast<xmlXPathContext*>(data);
    // Functions in libxml2's own table get null back, so libxml2 uses its table. Every other name
    // goes to the bridge, which reports an unknown function as XPathFunctionError.
    if (ctxt->funcHash && xmlHashLookup2(ctxt->funcHash, name, uri)) return nullptr;
    return xpathFunctionCall;
}

}  // namespace

void installUnknownFunctionHook(xmlXPathContext* ctxt) noexcept {
    // Every name the table lacks now reaches callFunctionFound, instead of failing inside libxml2
    // with no Python error.
    xmlXPathRegisterFuncLookup(ctxt, lookupUnknownFunction, ctxt);
}

void forwardXPathError(void* context, compat::ErrorPtr error) noexcept {
    if (!error) return;
    // Without a context pointer the error takes the default reporting path.
    if (!context) {
        receiveXmlError(nullptr, error);
        return;
    }
    GilAcquire gil;  // libxml2 reports evaluation errors with the GIL released
    SavedError pending;
    xmlError copy;
    // Zeroed so that the fields not copied below read as null or zero.
    std::memset(&copy, 0, sizeof(copy));
    copy.domain = error->domain;
    copy.code = error->code;
    copy.level = error->level;
    copy.file = error->file;
    copy.line = error->line;
    copy.int2 = error->int1;  // libxml2 reports the position in the expression as int1
    if (error->message) {
        copy.message = error->message;
    } else if (error->code == kXPathRecursionLimit) {
        copy.message = const_cast<char*>(msg::kXPathTooDeep);
    } else {
        int i = error->code - XML_XPATH_EXPRESSION_OK;
        copy.message = const_cast<char*>(i < 0 || i >= kXPathErrorMessageCount ? "unknown error" : kXPathErrorMessages[i]);
    }
    // The context pointer is the _BaseContext, and its error log decides where the copy goes.
    PyObject* log = asContext(asObject(context))->log;
    if (!log || log == Py_None) {
        receiveXmlError(nullptr, &copy);
        return;
    }
    // The log is held in case reporting runs Python code that replaces the context's log.
    Ref<> keep = borrow(log);
    // Only when the record can neither be received nor kept as a lost entry is it reported as
    // unraisable.
    if (receiveErrorRecord(log, &copy) < 0 && !keepLostEntry(log)) compat::writeUnraisable("krux.arbo._forwardXPathError");
}

// =====================================================================================================
// _ExsltRegExp: the EXSLT regular-expression functions over Python's re
// =====================================================================================================

namespace {

struct KruxExsltRegExp;
struct ExsltRegExpOps {
    // The ops table of the regexp object; exsltRegExpOps fills it.
    PyObject* (*makeString)(KruxExsltRegExp* self, PyObject* value);                    // str or bytes
    PyObject* (*compile)(KruxExsltRegExp* self, PyObject* rexp, int ignoreCase);        // compiled pattern
    PyObject* (*registerInContext)(KruxExsltRegExp* self, KruxBaseContext* context);    // None
};

struct KruxExsltRegExp {
    PyObject_HEAD
    const ExsltRegExpOps* ops;
    // Keyed by (pattern text, whether case is ignored), so the same pattern compiled with and
    // without "i" has two entries.
    PyObject* patternCache;  // strong: dict (pattern, ignore_case) -> compiled pattern
};

KruxExsltRegExp* asRegExp(PyObject* op) noexcept { return reinterpret_cast<KruxExsltRegExp*>(op); }

// Turns an XPath argument into text. For a list, only the first item counts: an empty list gives
// "", a string is used as is, an element gives its text content, and anything else gives str().
// For example, a node set of two elements uses only the first one's content.
PyObject* regexpMakeString(KruxExsltRegExp*, PyObject* value) noexcept {
    if (isTextOrBytes(value)) return newRef(value);
    if (PyList_Check(value)) {
        if (PyList_GET_SIZE(value) == 0) return PyUnicode_New(0, 0);
        Ref<> first = borrow(PyList_GET_ITEM(value, 0));
        if (isTextOrBytes(first.get())) return first.release();
        if (isElement(first.get())) {
            auto* element = reinterpret_cast<KruxElement*>(first.get());
            if (assertValidNode(element) < 0) return nullptr;
            xmlChar* content = xmlNodeGetContent(element->node);
            if (!content) return raiseNoMemory();
            PyObject* text = funicode(content);
            xmlFree(content);
            return text;
        }
        return PyObject_Str(first.get());
    }
    return PyObject_Str(value);
}

// re is taken from the module state when present and imported otherwise. Each attribute is loaded
// once for the whole process.
int reModuleReady() noexcept {
    if (extensionsState.reCompile) return 0;
    PyObject* re = moduleRe();
    Ref<> imported = re ? borrow(re) : steal(PyImport_ImportModule("re"));
    if (!imported) return -1;
    if (keepGlobal(&extensionsState.reUnicode, PyObject_GetAttrString(imported.get(), "UNICODE")) < 0) return -1;
    if (keepGlobal(&extensionsState.reIgnoreCase, PyObject_GetAttrString(imported.get(), "IGNORECASE")) < 0) return -1;
    return keepGlobal(&extensionsState.reCompile, PyObject_GetAttrString(imported.get(), "compile"));
}

// For example, pattern "a+" with ignoreCase gives key ("a+", True) and compiles with
// UNICODE|IGNORECASE. The compiled pattern is cached under that key.
PyObject* regexpCompile(KruxExsltRegExp* self, PyObject* rexp, int ignoreCase) noexcept {
    if (!self->patternCache && !(self->patternCache = PyDict_New())) return nullptr;  // after a collector's clear
    Ref<> pattern = steal(self->ops->makeString(self, rexp));
    if (!pattern) return nullptr;
    Ref<> key = steal(Py_BuildValue("(OO)", pattern.get(), ignoreCase ? Py_True : Py_False));
    if (!key) return nullptr;
    PyObject* cached = PyDict_GetItemWithError(self->patternCache, key.get());
    if (cached) return newRef(cached);
    // A lookup error or a failed import of re ends the call; neither is taken as a miss.
    if (PyErr_Occurred() || reModuleReady() < 0) return nullptr;
    Ref<> flags = ignoreCase ? steal(PyNumber_Or(extensionsState.reUnicode, extensionsState.reIgnoreCase))
                             : borrow(extensionsState.reUnicode);
    if (!flags) return nullptr;
    Ref<> compiled =
        steal(PyObject_CallFunctionObjArgs(extensionsState.reCompile, pattern.get(), flags.get(), nullptr));
    if (!compiled || PyDict_SetItem(self->patternCache, key.get(), compiled.get()) < 0) return nullptr;
    return compiled.release();
}

// The bound methods test, match and replace are added as own functions of the context, under the
// EXSLT regular-expressions namespace object.
PyObject* regexpRegisterInContext(KruxExsltRegExp* self, KruxBaseContext* context) noexcept {
    for (const char* name : {"test", "match", "replace"}) {
        Ref<> nameBytes = steal(PyBytes_FromString(name));
        if (!nameBytes) return nullptr;
        Ref<> method = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(self), name));
        if (!method) return nullptr;
        if (context->ops->addLocalExtensionFunction(context, extensionsState.regexpNamespace, nameBytes.get(),
                                                    method.get()) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

constexpr ExsltRegExpOps exsltRegExpOps = {regexpMakeString, regexpCompile, regexpRegisterInContext};

// Used by baseContextInit, which has the object only as a PyObject and no direct access to this
// unit's regexp type.
int exsltRegExpRegisterInContext(PyObject* regexp, KruxBaseContext* context) noexcept {
    KruxExsltRegExp* self = asRegExp(regexp);
    Ref<> done = steal(self->ops->registerInContext(self, context));
    return done ? 0 : -1;
}

// 1 when text (str or bytes) contains the flag letter, -1 on error.
int hasFlag(PyObject* flags, const char* letter) noexcept {
    Ref<> needle = steal(PyUnicode_FromString(letter));
    return needle ? PySequence_Contains(flags, needle.get()) : -1;
}

// The converted (s, flags) and the compiled pattern shared by test, match and replace.
struct RegexpCall {
    Ref<> s, flags, compiled;
    // The flags are converted first, then s, then the pattern is compiled with "i" deciding
    // whether case is ignored.
    int prepare(KruxExsltRegExp* self, PyObject* sArg, PyObject* rexp, PyObject* flagsArg) noexcept {
        if (!(flags = steal(self->ops->makeString(self, flagsArg)))) return -1;
        if (!(s = steal(self->ops->makeString(self, sArg)))) return -1;
        int ignoreCase = hasFlag(flags.get(), "i");
        if (ignoreCase < 0) return -1;
        compiled = steal(self->ops->compile(self, rexp, ignoreCase));
        return compiled ? 0 : -1;
    }
};

// The flags argument is optional and defaults to "". The result is True when search finds the
// pattern anywhere in s.
PyObject* regexpTest(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"ctxt", "s", "rexp", "flags"};
    PyObject* a[4] = {nullptr, nullptr, nullptr, nullptr};
    if (parseArguments(signature("test", names, 4, 3), args, nargs, kwnames, a) < 0) return nullptr;
    Ref<> emptyFlags = steal(PyUnicode_New(0, 0));
    if (!emptyFlags) return nullptr;
    RegexpCall call;
    if (call.prepare(asRegExp(op), a[1], a[2], a[3] ? a[3] : emptyFlags.get()) < 0) return nullptr;
    Ref<> found = steal(PyObject_CallMethod(call.compiled.get(), "search", "O", call.s.get()));
    if (!found) return nullptr;
    return PyBool_FromLong(found.get() != Py_None);
}

// Without "g", the items are the whole match followed by its groups, with "" for groups that did
// not take part. For example, "(a)(b)?" on "xa" gives ["a", "a", ""].
PyObject* regexpMatch(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"ctxt", "s", "rexp", "flags"};
    PyObject* a[4] = {nullptr, nullptr, nullptr, nullptr};
    if (parseArguments(signature("match", names, 4, 3), args, nargs, kwnames, a) < 0) return nullptr;
    Ref<> emptyFlags = steal(PyUnicode_New(0, 0));
    if (!emptyFlags) return nullptr;
    RegexpCall call;
    if (call.prepare(asRegExp(op), a[1], a[2], a[3] ? a[3] : emptyFlags.get()) < 0) return nullptr;
    int global = hasFlag(call.flags.get(), "g");
    if (global < 0) return nullptr;
    Ref<> items;
    if (global) {
        // With "g", every match comes from findall.
        items = steal(PyObject_CallMethod(call.compiled.get(), "findall", "O", call.s.get()));
        if (!items) return nullptr;
        int truth = PyObject_IsTrue(items.get());
        if (truth < 0) return nullptr;
        // No match gives an empty tuple, which wrapXPathObject turns into an empty node set.
        if (!truth) return PyTuple_New(0);
    } else {
        Ref<> m = steal(PyObject_CallMethod(call.compiled.get(), "search", "O", call.s.get()));
        if (!m) return nullptr;
        if (m.get() == Py_None) return PyTuple_New(0);
        Ref<> whole = steal(PyObject_CallMethod(m.get(), "group", nullptr));
        if (!whole) return nullptr;
        Ref<> empty = steal(PyUnicode_New(0, 0));
        if (!empty) return nullptr;
        Ref<> groups = steal(PyObject_CallMethod(m.get(), "groups", "O", empty.get()));
        if (!groups) return nullptr;
        items = steal(PyList_New(1));
        if (!items) return nullptr;
        PyList_SET_ITEM(items.get(), 0, whole.release());
        // The groups go in after the whole match, at index 1.
        if (PyList_SetSlice(items.get(), 1, 1, groups.get()) < 0) return nullptr;
    }
    // The results are real elements made through the module's Element and SubElement: one "match"
    // child per item under a single "matches" root.
    PyObject* module = arboModule();
    if (!module) return PyErr_Format(PyExc_ImportError, "krux.arbo is not initialised");
    Ref<> elementFactory = steal(PyObject_GetAttrString(module, "Element"));
    if (!elementFactory) return nullptr;
    Ref<> subElement = steal(PyObject_GetAttrString(module, "SubElement"));
    if (!subElement) return nullptr;
    Ref<> root = steal(PyObject_CallFunction(elementFactory.get(), "s", "matches"));
    if (!root) return nullptr;
    Ref<> result = steal(PyList_New(0));
    if (!result) return nullptr;
    Ref<> separator = steal(PyUnicode_New(0, 0));
    if (!separator) return nullptr;
    int rc = forEachItem(items.get(), [&](PyObject* item) -> int {
        // findall gives tuples when the pattern has several groups; they are joined with "". For
        // example, "(a)(b)" on "abab" gives [("a","b"), ("a","b")], and so two matches "ab".
        Ref<> text = PyTuple_CheckExact(item) ? steal(PyUnicode_Join(separator.get(), item)) : borrow(item);
        if (!text) return -1;
        Ref<> match = steal(PyObject_CallFunction(subElement.get(), "Os", root.get(), "match"));
        if (!match || PyObject_SetAttrString(match.get(), "text", text.get()) < 0) return -1;
        return PyList_Append(result.get(), match.get());
    });
    if (rc < 0) return nullptr;
    return result.release();
}

// All five arguments are required here; unlike test and match, flags has no default.
PyObject* regexpReplace(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"ctxt", "s", "rexp", "flags", "replacement"};
    PyObject* a[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    if (parseArguments(signature("replace", names, 5, 5), args, nargs, kwnames, a) < 0) return nullptr;
    KruxExsltRegExp* self = asRegExp(op);
    Ref<> replacement = steal(self->ops->makeString(self, a[4]));
    if (!replacement) return nullptr;
    RegexpCall call;
    if (call.prepare(self, a[1], a[2], a[3]) < 0) return nullptr;
    int global = hasFlag(call.flags.get(), "g");
    if (global < 0) return nullptr;
    // A count of 0 replaces every match under "g"; otherwise only the first match is replaced.
    return PyObject_CallMethod(call.compiled.get(), "sub", "OOi", replacement.get(), call.s.get(), global ? 0 : 1);
}

PyObject* regexpNew(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    // The object takes no constructor arguments.
    if (refuseTupleArguments("_ExsltRegExp", args, kwds) < 0) return nullptr;
    auto* self = reinterpret_cast<KruxExsltRegExp*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &exsltRegExpOps;
    // The pattern cache starts empty. regexpCompile recreates it if the collector cleared it.
    self->patternCache = PyDict_New();
    if (!self->patternCache) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

int regexpTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asRegExp(op)->patternCache);
    return 0;
}

int regexpClear(PyObject* op) noexcept {
    Py_CLEAR(asRegExp(op)->patternCache);
    return 0;
}

PyMethodDef regexpMethods[] = {
    {"test", asCFunction(regexpTest), kFastKeywords, "test($self, ctxt, s, rexp, flags='')\n--\n\n"
                                        "True when the pattern matches somewhere in s."},
    {"match", asCFunction(regexpMatch), kFastKeywords, "match($self, ctxt, s, rexp, flags='')\n--\n\n"
                                          "The match (or all matches with the flag g) as match elements."},
    {"replace", asCFunction(regexpReplace), kFastKeywords, "replace($self, ctxt, s, rexp, flags, replacement)\n--\n\n"
                                              "s with the first (or every, with the flag g) match replaced."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject KruxExsltRegExpType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ExsltRegExp",
    .tp_basicsize = sizeof(KruxExsltRegExp),
    .tp_dealloc = gcDealloc<regexpClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = regexpTraverse,
    .tp_clear = regexpClear,
    .tp_methods = regexpMethods,
    .tp_new = regexpNew,
};

// =====================================================================================================
// The module function Extension
// =====================================================================================================

PyObject* extensionFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // Only module is required. function_mapping and ns default to None through the initial values
    // in a.
    static const char* const names[] = {"module", "function_mapping", "ns"};
    PyObject* a[3] = {nullptr, Py_None, Py_None};
    if (parseArguments(signature("Extension", names, 2, 1), args, nargs, kwnames, a) < 0) return nullptr;
    PyObject* module = a[0];
    PyObject* mapping = a[1];
    PyObject* ns = a[2];
    Ref<> functions = steal(PyDict_New());
    if (!functions) return nullptr;
    // add fetches the module attribute named attribute and files it under (ns, name). For example,
    // Extension(m, {'do_x': 'x'}, ns='urn:y') gives {('urn:y', 'x'): m.do_x}.
    auto add = [&](PyObject* attribute, PyObject* name) -> int {
        Ref<> function = steal(PyObject_GetAttr(module, attribute));
        if (!function) return -1;
        Ref<> key = steal(PyTuple_Pack(2, ns, name));
        return key ? PyDict_SetItem(functions.get(), key.get(), function.get()) : -1;
    };
    int rc;
    // For a dict, each key is an attribute name and its value is the XPath function name.
    if (PyDict_Check(mapping)) {
        rc = forEachMappingItem(mapping, add);
    } else {
        Ref<> names;
        // With no mapping, every name from dir(module) is taken except those starting with "_".
        if (mapping == Py_None) {
            Ref<> all = steal(PyObject_Dir(module));
            if (!all || !(names = steal(PyList_New(0)))) return nullptr;
            rc = forEachItem(all.get(), [&](PyObject* name) -> int {
                if (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_')
                    return 0;
                return PyList_Append(names.get(), name);
            });
            if (rc < 0) return nullptr;
        } else {
            // Otherwise the mapping is a sequence of names, each used both as attribute name and
            // as function name.
            names = borrow(mapping);
        }
        rc = forEachItem(names.get(), [&](PyObject* name) -> int { return add(name, name); });
    }
    if (rc < 0) return nullptr;
    // The dict has the (ns, name) keys that convertExtensions accepts, so it can be passed as a
    // context's extensions.
    return functions.release();
}

PyMethodDef extensionDef = {
    "Extension", asCFunction(extensionFunction), kFastKeywords,
    "Extension(module, function_mapping=None, ns=None)\n\n"
    "Build a dictionary of extension functions from the functions defined in a\n"
    "module or the methods of an object.\n\n"
    "As second argument, you can pass an additional mapping of\n"
    "attribute names to XPath function names, or a list of function\n"
    "names that should be taken.\n\n"
    "The ``ns`` keyword argument accepts a namespace URI for the XPath\n"
    "functions.\n"};

}  // namespace

// =====================================================================================================
// Start-up
// =====================================================================================================

int readyExtensionTypes(PyObject* module) noexcept {
    // The regexp and context types are readied first; the result type comes last.
    if (readyType(module, &KruxExsltRegExpType, &exsltRegExpOps, false) < 0) return -1;
    if (readyType(module, &KruxBaseContextType, &baseContextOps, false) < 0) return -1;
    return readyType(module, &KruxElementUnicodeResultType, nullptr, true);
}

int initExtensionFunctions(PyObject* module) noexcept {
    // This must run before any context is initialised with enable_regexp, since
    // regexpRegisterInContext keys the functions under this object.
    if (keepGlobal(&extensionsState.regexpNamespace, PyBytes_FromString(kRegexpNamespace)) < 0) return -1;
    Ref<> name = steal(PyUnicode_FromString("krux.arbo"));
    if (!name) return -1;
    // The module name becomes the function's __module__.
    Ref<> function = steal(PyCFunction_NewEx(&extensionDef, nullptr, name.get()));
    if (!function) return -1;
    return PyModule_AddObjectRef(module, "Extension", function.get());
}

}  // namespace krux
