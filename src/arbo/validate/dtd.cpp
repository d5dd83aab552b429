// The validator base (_Validator) and the tree presentation every validation unit shares, the DTD validator and
// the read-only views of its declarations.
#include "arbo/validate/dtd.h"

#include <libxml/parser.h>
#include <libxml/valid.h>
#include <libxml/xmlIO.h>

#include <climits>
#include <cstdint>
#include <cstdio>

#include "arbo/tree/idrecords.h"
#include "arbo/tree/treehelpers.h"
#include "arbo/base/arbo_names.h"
#include "core/compat_libxml.h"
#include "core/args.h"
#include "core/compat_python.h"
#include "arbo/errors/exception_context.h"
#include "arbo/base/startup.h"
#include "arbo/tree/copynode.h"
#include "arbo/parse/docloader.h"
#include "arbo/parse/parser.h"
#include "arbo/tree/proxy.h"
#include "core/nomemory.h"
#include "core/stackguard.h"
#include "core/treewalk.h"
#include "core/slots.h"
#include "core/dicthold.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
// Fixed texts of the errors this file raises. kExpected and kInvalidProxy are printf-style
// formats, and kExpected cuts the type name at 200 characters.
constexpr char kNoComply[] = "Document does not comply with schema";
constexpr char kExpected[] = "Expected %s, got %.200s";
constexpr char kIntTooLarge[] = "Python int too large to convert to C int";
constexpr char kDtdNotInitialised[] = "DTD not initialised";
constexpr char kBadFile[] = "file must be a filename, file-like or path-like object";
constexpr char kNoSource[] = "either filename or external ID required";
constexpr char kParseFailed[] = "error parsing DTD";
constexpr char kInternalError[] = "Internal error in DTD validation";
constexpr char kTreeTooDeep[] = "DTD validation failed: the tree is nested too deeply";
constexpr char kInvalidProxy[] = "invalid DTD proxy at %s";
constexpr char kReadResult[] = "reading from file-like objects must return byte strings or unicode strings";
// The capsule name that every libxml2 owner carries. ownedObject hands out a pointer only from a
// capsule with this name, so None or any other object reads as no object.
constexpr char kOwner[] = "krux.arbo.libxml2";
}  // namespace msg

// ---- _Validator ---------------------------------------------------------------------------------------

namespace {

// A plain cast: every validator object starts with a KruxValidator, and KruxDTD has one as its
// first member.
KruxValidator* asValidator(PyObject* op) noexcept { return reinterpret_cast<KruxValidator*>(op); }

// tp_new ignores its arguments; all setup happens in validatorAlloc.
PyObject* validatorNew(PyTypeObject* type, PyObject*, PyObject*) noexcept { return validatorAlloc(type); }

// A C int from an integer-like object, as the interpreter converts it; -1 with an exception.
int toCInt(PyObject* value, int* out) noexcept {
    // PyLong_AsLong returns -1 both as a real value and as its error mark, so only a set exception
    // tells the two apart. On a 64-bit long, 2**31 gets through here and is then refused by the
    // range check with OverflowError.
    long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (v < INT_MIN || v > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, msg::kIntTooLarge);
        return -1;
    }
    *out = static_cast<int>(v);
    return 0;
}

// Shared body of _append_log_message. With skipDispatch 0, a Python subclass's override takes the
// six values when methodOverride finds one; methodOverride returns None when there is none and
// nullptr on error. With skipDispatch 1 the call goes straight to the log, so an override that
// calls the base method does not loop back into itself.
PyObject* appendLogMessageOp(KruxValidator* self, int domain, int type, int level, int line, PyObject* message,
                             PyObject* filename, int skipDispatch) noexcept {
    if (!skipDispatch) {
        Ref<> override = steal(methodOverride(reinterpret_cast<PyObject*>(self), "_append_log_message"));
        if (!override) return nullptr;
        if (override.get() != Py_None)
            return PyObject_CallFunction(override.get(), "iiiiOO", domain, type, level, line, message, filename);
    }
    // message and filename must each be str or None before the log receives them. Bytes or any
    // other type raises TypeError naming that type.
    for (PyObject* text : {message, filename}) {
        if (text != Py_None && !PyUnicode_Check(text)) {
            PyErr_Format(PyExc_TypeError, msg::kExpected, "str", Py_TYPE(text)->tp_name);
            return nullptr;
        }
    }
    if (receiveGenericError(self->errorLog, domain, type, level, line, message, filename) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Same dispatch as appendLogMessageOp: an override of _clear_error_log wins unless skipDispatch is
// set; otherwise the validator's own log is cleared.
PyObject* clearErrorLogOp(KruxValidator* self, int skipDispatch) noexcept {
    if (!skipDispatch) {
        Ref<> override = steal(methodOverride(reinterpret_cast<PyObject*>(self), "_clear_error_log"));
        if (!override) return nullptr;
        if (override.get() != Py_None) return PyObject_CallNoArgs(override.get());
    }
    if (clearErrorLog(self->errorLog) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Argument tables for the Python-level methods. validate, assertValid and assert_ each take the
// single argument arbo; _clear_error_log takes none.
constexpr const char* kArboNames[] = {"arbo"};
constexpr Signature kValidateSignature = signature("validate", kArboNames, 1, 1);
constexpr Signature kAssertValidSignature = signature("assertValid", kArboNames, 1, 1);
constexpr Signature kAssertSignature = signature("assert_", kArboNames, 1, 1);
constexpr const char* kLogMessageNames[] = {"domain", "type", "level", "line", "message", "filename"};
constexpr Signature kLogMessageSignature = signature("_append_log_message", kLogMessageNames, 6, 6);
constexpr Signature kClearSignature = signature("_clear_error_log");

// validate does no work of its own: it calls the object itself, so a subclass's tp_call decides
// the result. The bare base type has no tp_call, so there the call raises TypeError.
PyObject* validatorValidate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* v[1] = {nullptr};
    if (parseArguments(kValidateSignature, args, nargs, kwnames, v) < 0) return nullptr;
    return PyObject_CallOneArg(self, v[0]);
}

// The call's verdict: 1 valid, 0 invalid, -1 with an exception.
int verdict(PyObject* self, PyObject* arbo) noexcept {
    // The same call that validate makes. True, False and None are decided without a truth test;
    // any other result goes through PyObject_IsTrue, whose -1 passes on as an error.
    Ref<> result = steal(PyObject_CallOneArg(self, arbo));
    if (!result) return -1;
    if (result.get() == Py_True) return 1;
    if (result.get() == Py_False || result.get() == Py_None) return 0;
    return PyObject_IsTrue(result.get());
}

// The message of a failed assertion (new reference), or nullptr.
PyObject* assertionMessage(KruxValidator* self) noexcept {
    // The fixed non-compliance text is what buildExceptionMessage receives as its fallback.
    // Returns nullptr with the exception of whichever step fails.
    Ref<> fallback = steal(PyUnicode_FromString(msg::kNoComply));
    if (!fallback) return nullptr;
    return buildExceptionMessage(self->errorLog, fallback.get());
}

// A false verdict raises DocumentInvalid carrying the validator's log, and a true one returns
// None. An exception from the call itself passes through unchanged.
PyObject* assertValidImpl(KruxValidator* self, PyObject* arbo) noexcept {
    int valid = verdict(reinterpret_cast<PyObject*>(self), arbo);
    if (valid < 0) return nullptr;
    if (valid) Py_RETURN_NONE;
    Ref<> message = steal(assertionMessage(self));
    if (!message) return nullptr;
    raiseWithLog(errorsState.documentInvalid, message.get(), self->errorLog);
    return nullptr;
}

PyObject* validatorAssertValid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* v[1] = {nullptr};
    if (parseArguments(kAssertValidSignature, args, nargs, kwnames, v) < 0) return nullptr;
    return assertValidImpl(asValidator(self), v[0]);
}

// Like assertValidImpl, but it raises a plain AssertionError with the message alone and no log.
// Where building the message fails, that failure's exception stays set instead.
PyObject* assertImpl(KruxValidator* self, PyObject* arbo) noexcept {
    int valid = verdict(reinterpret_cast<PyObject*>(self), arbo);
    if (valid < 0) return nullptr;
    if (valid) Py_RETURN_NONE;
    Ref<> message = steal(assertionMessage(self));
    if (message) PyErr_SetObject(PyExc_AssertionError, message.get());
    return nullptr;
}

PyObject* validatorAssert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* v[1] = {nullptr};
    if (parseArguments(kAssertSignature, args, nargs, kwnames, v) < 0) return nullptr;
    return assertImpl(asValidator(self), v[0]);
}

PyObject* validatorAppendLogMessagePy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) noexcept {
    PyObject* v[6] = {};
    if (parseArguments(kLogMessageSignature, args, nargs, kwnames, v) < 0) return nullptr;
    // domain, type, level and line arrive as Python integers and must each fit a C int. The first
    // one that does not stops the call with its exception.
    int numbers[4];
    for (int i = 0; i < 4; ++i)
        if (toCInt(v[i], &numbers[i]) < 0) return nullptr;
    KruxValidator* validator = asValidator(self);
    // skipDispatch is 1 because this already is the Python-level method; looking up an override
    // again would call that override back.
    return validator->ops->appendLogMessage(validator, numbers[0], numbers[1], numbers[2], numbers[3], v[4], v[5], 1);
}

PyObject* validatorClearErrorLogPy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (parseArguments(kClearSignature, args, nargs, kwnames, nullptr) < 0) return nullptr;
    KruxValidator* validator = asValidator(self);
    // skipDispatch 1 for the same reason as in validatorAppendLogMessagePy.
    return validator->ops->clearErrorLog(validator, 1);
}

// Each access returns what copyErrorLog makes of the validator's log.
PyObject* validatorGetErrorLog(PyObject* self, void*) noexcept { return copyErrorLog(asValidator(self)->errorLog); }

PyMethodDef kValidatorMethods[] = {
    {"validate", asCFunction(validatorValidate), kFastKeywords,
     "validate($self, arbo)\n--\n\n        Validate the document using this schema.\n\n"
     "        Returns true if document is valid, false if not.\n        "},
    {"assertValid", asCFunction(validatorAssertValid), kFastKeywords,
     "assertValid($self, arbo)\n--\n\n"
     "        Raises `DocumentInvalid` if the document does not comply with the schema.\n        "},
    {"assert_", asCFunction(validatorAssert), kFastKeywords,
     "assert_($self, arbo)\n--\n\n"
     "        Raises `AssertionError` if the document does not comply with the schema.\n        "},
    {"_append_log_message", asCFunction(validatorAppendLogMessagePy), kFastKeywords,
     "_append_log_message($self, domain, type, level, line, message, filename)\n--\n\n"},
    {"_clear_error_log", asCFunction(validatorClearErrorLogPy), kFastKeywords, "_clear_error_log($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kValidatorGetset[] = {
    {"error_log", validatorGetErrorLog, nullptr, "The log of validation errors and warnings.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The dispatch table that validatorAlloc gives every validator. The Python-level methods reach its
// two entries through self->ops.
const ValidatorOps validatorOps = {appendLogMessageOp, clearErrorLogOp};

// Allocation shared with subclasses. tp_alloc zeroes the object, so if newErrorLog fails, the Ref
// drops an object whose errorLog is NULL, and validatorClear's Py_CLEAR passes over it. ops is set
// first, before anything can fail.
PyObject* validatorAlloc(PyTypeObject* type) noexcept {
    Ref<> self = steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    KruxValidator* validator = asValidator(self.get());
    validator->ops = &validatorOps;
    validator->errorLog = newErrorLog();
    if (!validator->errorLog) return nullptr;
    return self.release();
}

// For GC, the error log is the only object reference the base part holds.
int validatorTraverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(asValidator(self)->errorLog);
    return 0;
}

int validatorClear(PyObject* self) noexcept {
    Py_CLEAR(asValidator(self)->errorLog);
    return 0;
}

// Untracks before clearing, so the collector never visits a half-torn object, then frees through
// the concrete type's tp_free.
void validatorDealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    validatorClear(self);
    Py_TYPE(self)->tp_free(self);
}

// The base validator type: subclassable and GC-tracked, but with no tp_call. validate and the
// assertions therefore need a subclass that supplies one.
PyTypeObject KruxValidatorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._Validator",
    .tp_basicsize = sizeof(KruxValidator),
    .tp_dealloc = validatorDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Base class for XML validators.",
    .tp_traverse = validatorTraverse,
    .tp_clear = validatorClear,
    .tp_methods = kValidatorMethods,
    .tp_getset = kValidatorGetset,
    .tp_new = validatorNew,
};

// ---- owners of libxml2 objects ------------------------------------------------------------------------

namespace {

// The capsule's context: the function that frees the wrapped libxml2 object, plus an optional
// object kept alive for as long as the capsule lives.
struct OwnerContext {
    void (*release)(void*);
    PyObject* keepAlive;  // strong, or nullptr
};

// Capsule destructor. SavedError keeps any pending exception in place while the object is freed,
// since a capsule can die while an error is being raised. A capsule without a context has nothing
// to release.
void releaseOwned(PyObject* capsule) noexcept {
    SavedError saved;
    void* object = PyCapsule_GetPointer(capsule, msg::kOwner);
    auto* context = static_cast<OwnerContext*>(PyCapsule_GetContext(capsule));
    if (!context) return;
    if (object) context->release(object);
    Py_XDECREF(context->keepAlive);
    PyMem_Free(context);
}

}  // namespace

// Hands object to a new capsule that releases it when the last reference goes. Ownership passes
// over in every case: on each failure path object is released here before nullptr returns, so
// callers never free it themselves. keepAlive gains a reference that lasts as long as the capsule.
PyObject* newLibxmlOwner(void* object, void (*release)(void*), PyObject* keepAlive) noexcept {
    auto* context = static_cast<OwnerContext*>(PyMem_Malloc(sizeof(OwnerContext)));
    if (!context) {
        release(object);
        return raiseNoMemory();
    }
    context->release = release;
    context->keepAlive = keepAlive;
    Py_XINCREF(keepAlive);
    // The capsule is made without a destructor and gets one only after its context is set. A
    // failure in between thus leaves cleanup to the branch below alone, and nothing is released
    // twice.
    PyObject* capsule = PyCapsule_New(object, msg::kOwner, nullptr);
    if (!capsule || PyCapsule_SetContext(capsule, context) < 0 ||
        PyCapsule_SetDestructor(capsule, releaseOwned) < 0) {
        Py_XDECREF(capsule);
        release(object);
        Py_XDECREF(keepAlive);
        PyMem_Free(context);
        return nullptr;
    }
    return capsule;
}

// Returns nullptr for nullptr, for None and for a capsule with another name; otherwise the wrapped
// pointer.
void* ownedObject(PyObject* owner) noexcept {
    if (!owner || !PyCapsule_IsValid(owner, msg::kOwner)) return nullptr;
    return PyCapsule_GetPointer(owner, msg::kOwner);
}

// ---- ValidationTarget ------------------------------------------------------------------------------------

int ValidationTarget::resolve(PyObject* arbo) noexcept {
    // Only checks that arbo leads to a document; the returned reference is dropped at once. The
    // root element is what the target keeps.
    if (!Ref<KruxDocument>::steal(documentOrRaise(arbo))) return -1;
    root_ = Ref<KruxElement>::steal(rootNodeOrRaise(arbo));
    return root_ ? 0 : -1;
}

// Enters a document guard chosen by how the run uses the tree, then opens the presentation of
// root_ that the run works on. The guard is lending_ whenever root_ is not the document's root
// element, or for a transform. Otherwise it is changing_ for kExclusive, alone_ for kAlone and
// read_ for the rest.
int ValidationTarget::present(TargetHold hold, bool filesIds) noexcept {
    // The guard may wait with the GIL released, and other threads may move the element meanwhile: the
    // choice between the document itself and a wrapper is made again once the guard is held.
    for (;;) {
        if (assertValidNode(root_.get()) < 0) return -1;
        KruxDocument* document = root_->document;
        xmlDoc* own = document->xmlDocument;
        // wrapped means root_ is not the root element of its own document, so the run cannot
        // present that document as it stands.
        bool wrapped = xmlDocGetRootElement(own) != root_->node;
        bool lends = wrapped || hold == TargetHold::kTransform;
        DocumentGuard& guard = lends                            ? static_cast<DocumentGuard&>(lending_)
                               : hold == TargetHold::kExclusive ? static_cast<DocumentGuard&>(changing_)
                               : hold == TargetHold::kAlone     ? static_cast<DocumentGuard&>(alone_)
                                                                : static_cast<DocumentGuard&>(read_);
        if (guard.enter(document) < 0) return -1;
        // After the wait, the node must still exist, still belong to the same document, and be
        // wrapped or not exactly as before. Any change leaves the guard and repeats the whole
        // choice.
        if (root_->node && root_->document == document && (xmlDocGetRootElement(own) != root_->node) == wrapped) {
            own_ = own;
            LendMode mode = hold == TargetHold::kTransform   ? LendMode::kInDocument
                            : hold == TargetHold::kExclusive ? LendMode::kAddsNodes
                                                             : LendMode::kRead;
            // a transform reads IDs (id()): the subtree shows its own while it is lent; a schema files them
            bool validates = hold == TargetHold::kAlone || hold == TargetHold::kExclusive;
            // IDs are filed only for a schema run (kAlone or kExclusive) that asks for it, and
            // only when wrapped; the filing starts afresh from root_. A failed start leaves the
            // guard and raises MemoryError.
            bool files = validates && filesIds && wrapped;
            if (files && !ids_.start(root_->node)) {
                guard.leave();
                raiseNoMemory();
                return -1;
            }
            // open returns 0 on success. A failure here is not retried: the ID filing is settled,
            // the guard is left, and -1 returns with open's error.
            if (presented_.open(own, root_->node, mode, mode == LendMode::kInDocument,
                                files ? ids_.tables() : nullptr) == 0) {
                validates_ = validates;
                filesIds_ = files;
                return 0;
            }
            ids_.settle();
            guard.leave();
            return -1;
        }
        // The element changed while this thread waited: leave the guard and choose again.
        guard.leave();
    }
}

// Undoes present. The run's IDREF records go from both the presented document and the own
// document, then the presentation closes and the IDs settle. All four guards are left, so
// whichever one present entered is released.
void ValidationTarget::release() noexcept {
    if (validates_) {
        // the IDREF records served the run's final check only, and libxml2 drops none as it frees their attributes
        // (those of a lent subtree's attributes are filed in the document the attributes are in)
        dropIdRefRecords(presented_.doc());
        dropIdRefRecords(own_);
        validates_ = false;
    }
    presented_.close();
    ids_.settle();
    filesIds_ = false;
    own_ = nullptr;
    read_.leave();
    alone_.leave();
    changing_.leave();
    lending_.leave();
}

// ---- stack budget ------------------------------------------------------------------------------------------

namespace {

// The depth walk follows pointers from node to node, and waiting for each node's memory is nearly all it
// costs. libxml2 allocates the nodes of a parsed tree mostly in document order, so the memory a little
// ahead of the node at hand tends to hold the next ones: ReadAhead asks the processor to fetch it early.
// Prefetching never faults, whatever the address, so a guess that misses only costs the fetch.
class ReadAhead {
public:
    void at(const void* node) noexcept {
        uintptr_t want = (reinterpret_cast<uintptr_t>(node) + kDistance) & ~(kLine - 1);
        if (want <= fetched_) {
            // A node behind what was already fetched costs nothing. One more than 1 MiB behind
            // resets fetched_, so the following step fetches a full fresh window.
            if (fetched_ - want > kRestart) fetched_ = 0;  // the walk went far back: start over from here
            return;
        }
        uintptr_t from = want - fetched_ > kWindow ? want - kWindow : fetched_ + kLine;
        for (uintptr_t line = from; line <= want; line += kLine) __builtin_prefetch(reinterpret_cast<void*>(line));
        fetched_ = want;
    }

private:
    static constexpr uintptr_t kLine = 64;            // cache line
    static constexpr uintptr_t kDistance = 3072;      // how far ahead of the node at hand to fetch
    static constexpr uintptr_t kWindow = 512;         // most bytes fetched for one step of the walk
    static constexpr uintptr_t kRestart = 1u << 20;   // a step this far back is a jump, not the same run
    uintptr_t fetched_ = 0;                           // last line asked for
};

}  // namespace

// Returns 0 for a null top or for a tree within the stack budget for cost; otherwise it raises
// excClass with message. The walk only measures depth, changes nothing, and feeds each visited
// node to ReadAhead.
int checkNestingDepth(xmlNode* top, PyObject* excClass, const char* message, StackCost cost) noexcept {
    if (!top) return 0;
    ReadAhead ahead;
    if (walkGoesDeeper<kWalkAllBelow>(top, nestingBudget(cost), [&](xmlNode* node) { ahead.at(node); }))
        return raiseKruxError(excClass, message);
    return 0;
}

// ---- DTD ---------------------------------------------------------------------------------------------------

namespace {

// A DTD validator. The base part comes first, so asValidator works on it, and setDtd always sets
// dtd and owner together.
struct KruxDTD {
    KruxValidator base;
    xmlDtd* dtd;     /// owned by owner; NULL until loaded
    PyObject* owner;  /// strong: capsule that frees dtd, shared with the views; None until loaded
};

// A read-only view of one declaration. It holds the DTD's owner capsule, so its declaration stays
// alive with the view even after the DTD object loads another DTD or goes away.
struct KruxDtdView {
    PyObject_HEAD
    PyObject* owner;  /// strong: the capsule owning the declarations, or None
    void* node;       /// an xmlElement, xmlElementContent, xmlAttribute or xmlEntity of that DTD, or NULL
};

extern PyTypeObject KruxDTDType;
extern PyTypeObject DtdElementDeclType;
extern PyTypeObject DtdElementContentDeclType;
extern PyTypeObject DtdAttributeDeclType;
extern PyTypeObject DtdEntityDeclType;
extern PyTypeObject DtdDeclIteratorType;

KruxDTD* asDtd(PyObject* op) noexcept { return reinterpret_cast<KruxDTD*>(op); }
KruxDtdView* asView(PyObject* op) noexcept { return reinterpret_cast<KruxDtdView*>(op); }

// The release function given to DTD capsules.
void freeDtd(void* dtd) noexcept { freeXmlDtd(static_cast<xmlDtd*>(dtd)); }

// Gives the DTD object a new DTD (taken over; NULL allowed); the previous one goes with its last view.
int setDtd(KruxDTD* self, xmlDtd* dtd) noexcept {
    // The new owner is made before anything changes. If that fails, newLibxmlOwner has already
    // freed dtd, and self keeps its old DTD.
    Ref<> owner;
    if (dtd) {
        owner = steal(newLibxmlOwner(dtd, freeDtd, nullptr));
        if (!owner) return -1;
    } else {
        owner = none();
    }
    // The new pointer and owner are both in place before the old owner's reference drops, so self
    // never points at a DTD its capsule has freed. The old DTD lives on while views or iterators
    // hold its capsule.
    self->dtd = dtd;
    PyObject* old = self->owner;
    self->owner = owner.release();
    // Dropping old may run the capsule destructor; SavedError keeps any pending exception through
    // it.
    SavedError saved;
    Py_XDECREF(old);
    return 0;
}

// dtd starts NULL and owner None, the same state setDtd(nullptr) leaves: calling the object then
// raises AssertionError, and the getters return None.
PyObject* dtdNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    Ref<> self = steal(validatorAlloc(type));
    if (!self) return nullptr;
    asDtd(self.get())->dtd = nullptr;
    asDtd(self.get())->owner = newRef(Py_None);
    return self.release();
}

int dtdTraverse(PyObject* self, visitproc visit, void* arg) noexcept { return validatorTraverse(self, visit, arg); }

// Clears dtd and owner under SavedError, since dropping the owner may free the DTD. The base
// dealloc then clears the log and frees the object.
void dtdDealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    {
        SavedError saved;
        asDtd(self)->dtd = nullptr;
        Py_CLEAR(asDtd(self)->owner);
    }
    validatorDealloc(self);
}

// The whole content of a file-like object as bytes (new reference); -1 with the reader's exception.
PyObject* readAll(PyObject* file) noexcept {
    // Collects chunks of up to 32768 and joins them once at the end. An empty chunk, bytes or str,
    // ends the reading, so an empty file gives b"".
    Ref<> chunks = steal(PyList_New(0));
    if (!chunks) return nullptr;
    for (;;) {
        Ref<> data = steal(PyObject_CallMethod(file, "read", "i", 32768));
        if (!data) return nullptr;
        // str chunks are encoded as UTF-8, so a text-mode file reads the same as a binary one
        // holding UTF-8. A chunk of any other type stops the read with TypeError.
        if (PyUnicode_Check(data.get())) {
            data = steal(PyUnicode_AsUTF8String(data.get()));
            if (!data) return nullptr;
        } else if (!PyBytes_Check(data.get())) {
            PyErr_SetString(PyExc_TypeError, msg::kReadResult);
            return nullptr;
        }
        if (PyBytes_GET_SIZE(data.get()) == 0) break;
        if (PyList_Append(chunks.get(), data.get()) < 0) return nullptr;
    }
    Ref<> empty = steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty) return nullptr;
    // b"".join over the collected list builds the result in one copy.
    return PyObject_CallMethod(empty.get(), "join", "O", chunks.get());
}

// The SAX handler of DTD parses: libxml2's own, but for entity declarations, which it drops without a word where
// it could not file them (memory ran out making their table): the parse stops, and its watch fails it.
xmlSAXHandler dtdParseHandler() noexcept {
    // libxml2's version-2 default SAX handlers, with only the entity declaration callback
    // replaced.
    xmlSAXHandler sax;
    xmlSAXVersion(&sax, 2);
    sax.entityDecl = noteEntityDeclaration;
    return sax;
}

// A DTD parsed from a file-like object; its own log, not the validator's, takes the messages.
xmlDtd* parseDtdFromFilelike(PyObject* file) noexcept {
    Ref<> data = steal(readAll(file));
    if (!data) return nullptr;
    // xmlParserInputBufferCreateMem takes an int length, so content over INT_MAX bytes is refused
    // as MemoryError.
    if (PyBytes_GET_SIZE(data.get()) > INT_MAX) {
        raiseNoMemory();
        return nullptr;
    }
    // A fresh log for each parse, connected for the parse only. It goes into the DTDParseError
    // raised when parsing fails.
    Ref<> log = steal(newErrorLog());
    MemoryWatch watch;  // libxml2's DTD parser passes over declarations it could not copy
    if (!log || connectErrorLog(log.get()) < 0) return nullptr;
    xmlDtd* dtd = nullptr;
    {
        // what it loads follows the rules of the thread's default parser, as a DTD read from a file does
        LoaderScope loads;
        // enter(Py_None) applies the thread's default parser rules. When it fails, its exception
        // is set, and the PyErr_Occurred check below returns.
        if (loads.enter(Py_None) == 0) {
            xmlParserInputBuffer* buffer =
                xmlParserInputBufferCreateMem(PyBytes_AS_STRING(data.get()),
                                              static_cast<int>(PyBytes_GET_SIZE(data.get())), XML_CHAR_ENCODING_NONE);
            if (buffer) {
                xmlSAXHandler sax = dtdParseHandler();  // (libxml2 hands it back before it frees its context)
                // The GIL is released for the parse itself.
                GilRelease nogil{kNoDictionary};  // a parser context of its own, with a dictionary of its own
                dtd = xmlIOParseDTD(&sax, buffer, XML_CHAR_ENCODING_NONE);  // frees the buffer
            }
            // An exception that a loader callback stored during the parse is raised now, and a DTD
            // parsed despite it is thrown away.
            if (loads.raiseIfStored() < 0 && dtd) {
                freeXmlDtd(dtd);
                dtd = nullptr;
            }
        }
    }
    // Any exception from the steps above wins. SavedError holds it while the log is disconnected,
    // so disconnecting cannot replace it.
    if (PyErr_Occurred()) {
        SavedError held;
        disconnectErrorLog(log.get());
        if (dtd) freeXmlDtd(dtd);
        return nullptr;
    }
    // A failure to disconnect, or the watch reporting memory that ran out unnoticed, also discards
    // the DTD.
    if (disconnectErrorLog(log.get()) < 0 || watch.check() < 0) {
        if (dtd) freeXmlDtd(dtd);
        return nullptr;
    }
    // No DTD and no exception means libxml2 rejected the content; this raises DTDParseError with
    // the log's messages.
    if (!dtd) {
        Ref<> message = steal(PyUnicode_FromString(msg::kParseFailed));
        if (message) raiseWithLog(errorsState.dtdParseError, message.get(), log.get());
    }
    return dtd;
}

// A DTD loaded by libxml2 itself, from a system or public identifier, into the validator's log.
xmlDtd* parseDtdByIds(KruxDTD* self, const xmlChar* publicId, const xmlChar* systemId) noexcept {
    // Unlike the file-like path, messages go to the validator's own log, so error_log shows them
    // after a failed load.
    PyObject* log = self->base.errorLog;
    MemoryWatch watch;  // libxml2's DTD parser passes over declarations it could not copy
    if (connectErrorLog(log) < 0) return nullptr;
    LoaderScope loads;
    LoadFailureReason reason;
    xmlDtd* dtd = nullptr;
    if (loads.enter(Py_None) == 0) {
        xmlSAXHandler sax = dtdParseHandler();  // (libxml2 hands it back before it frees its context)
        // libxml2 resolves and reads publicId or systemId itself; the other one is NULL.
        dtd = xmlSAXParseDTD(&sax, publicId, systemId);
        if (loads.raiseIfStored() < 0 && dtd) {
            freeXmlDtd(dtd);
            dtd = nullptr;
        }
    }
    // The loader scope is left before the checks. failed is taken before disconnecting, since
    // disconnecting could set an exception of its own.
    loads.leave();
    bool failed = PyErr_Occurred() != nullptr;
    if (disconnectErrorLog(log) < 0 || failed || watch.check() < 0) {
        if (dtd) freeXmlDtd(dtd);
        return nullptr;
    }
    // A DTD that is missing without an exception becomes a DTDParseError raised from the log, with
    // reason passed for raiseFromLog to fill.
    if (!dtd) raiseFromLog(errorsState.dtdParseError, msg::kParseFailed, log, &reason);
    return dtd;
}

// Loads from file when it is not None, else from externalId as a public identifier; file wins when
// both are given. With both None it raises DTDParseError.
int dtdInitImpl(KruxDTD* self, PyObject* file, PyObject* externalId) noexcept {
    xmlDtd* dtd = nullptr;
    if (file != Py_None) {
        // A path-like object becomes its str or bytes path. Anything else comes back as itself and
        // must then have a read attribute.
        Ref<> source = steal(getFSPathOrObject(file));
        if (!source) return -1;
        if (PyUnicode_Check(source.get()) || PyBytes_Check(source.get())) {
            Ref<> name = steal(encodeFilename(source.get()));
            if (!name) return -1;
            // A filename is encoded to bytes and handed to libxml2 as the system identifier.
            dtd = parseDtdByIds(self, nullptr, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(name.get())));
        } else {
            int hasRead = compat::hasAttr(source.get(), arboNames.read);
            if (hasRead < 0) return -1;
            if (!hasRead) {
                raiseKruxError(errorsState.dtdParseError, msg::kBadFile);
                return -1;
            }
            dtd = parseDtdFromFilelike(source.get());
        }
    } else if (externalId != Py_None) {
        // The external ID must pass utf8(), so it must be str or ASCII bytes.
        Ref<> id = steal(utf8(externalId));
        if (!id) return -1;
        dtd = parseDtdByIds(self, reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(id.get())), nullptr);
    } else {
        raiseKruxError(errorsState.dtdParseError, msg::kNoSource);
        return -1;
    }
    if (!dtd) {
        // a failed load leaves the object without a DTD, also when it had one before
        SavedError held;
        // SavedError keeps the load's exception while the old DTD is dropped.
        if (setDtd(self, nullptr) < 0) PyErr_Clear();
        return -1;
    }
    // On success the new DTD replaces the old one, which stays alive for any views that hold it.
    return setDtd(self, dtd);
}

int dtdInit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"file", "external_id"};
    PyObject* v[2] = {Py_None, Py_None};
    // Both parameters default to None, so DTD() with no arguments ends in the error asking for a
    // filename or external ID.
    if (parseTupleArguments(signature("DTD", kwlist, 1, 0), args, kwargs, v) < 0) return -1;
    PyObject *file = v[0], *externalId = v[1];
    return dtdInitImpl(asDtd(self), file, externalId);
}

// Validates the document or subtree that arbo names against the loaded DTD. A result of 1 from
// xmlValidateDtd gives True and 0 gives False; -1, or a failure at any step, gives an exception.
// The order is fixed: connect the log, present the target alone, check depth, set the document's
// IDs aside, validate, then undo everything before disconnecting the log.
PyObject* dtdCallImpl(KruxDTD* self, PyObject* arbo) noexcept {
    if (!self->dtd) {
        PyErr_SetString(PyExc_AssertionError, msg::kDtdNotInitialised);
        return nullptr;
    }
    // the DTD is read through the owner this call holds: error callbacks may load the object anew meanwhile
    Ref<> owner = borrow(self->owner);
    // This call holds its own reference to owner throughout, so a reload that replaces self->owner
    // leaves this DTD alive.
    auto* dtd = static_cast<xmlDtd*>(ownedObject(owner.get()));
    ValidationTarget target;
    // resolve runs before the context is made, so a bad argument fails with nothing to free.
    if (target.resolve(arbo) < 0) return nullptr;
    xmlValidCtxt* vctxt = xmlNewValidCtxt();
    if (!vctxt) return raiseNoMemory();
    // libxml2's validity error function is replaced by nullGenericErrorCallback, with no user
    // data.
    vctxt->error = reinterpret_cast<xmlValidityErrorFunc>(nullGenericErrorCallback);
    vctxt->userData = nullptr;
    PyObject* log = self->base.errorLog;
    // rc stays -1 unless the validation ran. The failed flag, not rc, tells whether an exception
    // is set.
    int rc = -1;
    MemoryWatch watch;  // a check that could not be made counts as passed
    bool failed = connectErrorLog(log) < 0;
    if (!failed) {
        // libxml2 swaps the document's subsets for the run: a change that other threads' readers, which run
        // without the GIL, must not see, so no other thread holds the document meanwhile (this thread's own
        // reads, paused in a callback, see the subsets back in place when they go on)
        if (target.present(TargetHold::kAlone) < 0) {
            failed = true;
        } else if (checkNestingDepth(reinterpret_cast<xmlNode*>(target.doc()), errorsState.dtdValidateError,
                                     msg::kTreeTooDeep, kDtdWalkCost) < 0) {
            // Presentation had succeeded, so a tree too deep for the check still releases the
            // target; DTDValidateError is then the pending exception.
            target.release();
            failed = true;
        } else {
            // it starts a table of its own: the document's IDs are not the validated DTD's
            IdTableSetAside ids;
            if (!ids.setAside(target.doc())) {
                raiseNoMemory();
                failed = true;
            } else if (!target.check(false, [&](xmlDoc* doc) {
                           rc = xmlValidateDtd(vctxt, doc, dtd);
                           // its IDREF records served its final check only (as the run's IDs, they are not
                           // the document's)
                           if (doc->refs) {
                               // The reference table built during this run is freed before the
                               // document's own IDs come back, so the two never mix.
                               xmlFreeRefTable(static_cast<xmlRefTable*>(doc->refs));
                               doc->refs = nullptr;
                           }
                           ids.restore();
                       })) {
                failed = true;
            }
            // ids and target are undone on every path after a successful present, whether check
            // passed or not.
            ids.restore();
            target.release();
        }
        // An exception raised above is taken out before the log is disconnected and put back
        // afterwards. If disconnecting itself fails, its exception takes the place of the pending
        // one, which is dropped with pending.
        Ref<> pending = steal(failed ? compat::fetchRaised() : nullptr);
        if (disconnectErrorLog(log) < 0) failed = true;
        else if (pending) compat::restoreRaised(pending.release());
    }
    // The context is freed on every path, after the log is disconnected.
    xmlFreeValidCtxt(vctxt);
    // A run during which memory ran out unnoticed fails here instead of returning its verdict.
    if (failed || watch.check() < 0) return nullptr;
    // rc of -1 without an exception means libxml2 could not carry out the validation; this is
    // reported as DTDValidateError with the log.
    if (rc == -1) {
        Ref<> message = steal(PyUnicode_FromString(msg::kInternalError));
        if (message) raiseWithLog(errorsState.dtdValidateError, message.get(), log);
        return nullptr;
    }
    return PyBool_FromLong(rc == 1);
}

// Both tp_call and the __call__ method entry end here, and arbo is required.
PyObject* dtdCall(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"arbo"};
    PyObject* arbo = nullptr;
    if (parseTupleArguments(signature("__call__", kwlist, 1, 1), args, kwargs, &arbo) < 0) return nullptr;
    return dtdCallImpl(asDtd(self), arbo);
}

// name, external_id and system_url read the DTD held now: None when none is loaded or when the
// field is NULL.
PyObject* dtdGetName(PyObject* self, void*) noexcept {
    xmlDtd* dtd = asDtd(self)->dtd;
    return dtd ? funicode(dtd->name) : newRef(Py_None);
}

PyObject* dtdGetExternalId(PyObject* self, void*) noexcept {
    xmlDtd* dtd = asDtd(self)->dtd;
    return dtd ? funicode(dtd->ExternalID) : newRef(Py_None);
}

PyObject* dtdGetSystemUrl(PyObject* self, void*) noexcept {
    xmlDtd* dtd = asDtd(self)->dtd;
    return dtd ? funicode(dtd->SystemID) : newRef(Py_None);
}

// ---- the declaration iterator ----

enum class DeclKind : int { kElements, kEntities, kAttributes, kValues };

// An iterator stands on declarations of one DTD copy: it keeps the capsule that frees that copy from its first
// step on, and never reads the source again, whose copy a second __init__ replaces.
struct KruxDtdDeclIterator {
    PyObject_HEAD
    PyObject* source;  /// strong: the DTD object (elements, entities) or the view (attributes, values)
    PyObject* owner;   /// strong: the capsule owning current's DTD copy, taken at the first step; NULL before
    DeclKind kind;
    bool started;
    void* current;     /// the declaration last yielded (owned by owner), or NULL
};

// The iterator is GC-tracked only after every field is set. owner stays NULL until the first step
// decides which DTD copy the walk uses.
PyObject* newDeclIterator(PyObject* source, DeclKind kind) noexcept {
    auto* it = PyObject_GC_New(KruxDtdDeclIterator, &DtdDeclIteratorType);
    if (!it) return nullptr;
    it->source = newRef(source);
    it->owner = nullptr;
    it->kind = kind;
    it->started = false;
    it->current = nullptr;
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

int declIteratorTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<KruxDtdDeclIterator*>(op)->source);
    Py_VISIT(reinterpret_cast<KruxDtdDeclIterator*>(op)->owner);
    return 0;
}

// Clearing also marks exhaustion. With source NULL, declIteratorNext returns nullptr at once with
// no exception set, which ends iteration, and every later call does the same.
int declIteratorClear(PyObject* op) noexcept {
    auto* it = reinterpret_cast<KruxDtdDeclIterator*>(op);
    it->current = nullptr;
    Py_CLEAR(it->source);
    Py_CLEAR(it->owner);
    return 0;
}

void declIteratorDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    declIteratorClear(op);
    PyObject_GC_Del(op);
}

// A view made directly through its type has no declaration. Any access to it raises AssertionError
// naming the view's address in decimal.
int assertValidDtdNode(PyObject* view) noexcept {
    if (asView(view)->node) return 0;
    char id[32];
    std::snprintf(id, sizeof id, "%ju", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(view)));
    PyErr_Format(PyExc_AssertionError, msg::kInvalidProxy, id);
    return -1;
}

// tp_alloc zeroes the view, so Py_XSETREF replaces a NULL owner. The view shares owner, which
// keeps the declarations alive.
PyObject* newView(PyTypeObject* type, PyObject* owner, void* node) noexcept {
    Ref<> view = steal(type->tp_alloc(type, 0));
    if (!view) return nullptr;
    Py_XSETREF(asView(view.get())->owner, newRef(owner));
    asView(view.get())->node = node;
    return view.release();
}

// The next DTD child of the given node type after current (the first when current is NULL).
xmlNode* nextDtdChild(xmlDtd* dtd, xmlNode* current, xmlElementType type) noexcept {
    // A linear scan along the DTD's children that skips nodes of other types; NULL means the walk
    // has ended.
    xmlNode* node = current ? current->next : dtd->children;
    while (node && node->type != type) node = node->next;
    return node;
}

PyObject* declIteratorNext(PyObject* op) noexcept {
    auto* it = reinterpret_cast<KruxDtdDeclIterator*>(op);
    if (!it->source) return nullptr;
    bool first = !it->started;
    it->started = true;
    if (first) {
        // the owner of the declarations the walk will stand on, held until it ends
        PyObject* owner = Py_None;
        // Element and entity walks take the DTD object's owner as it is at the first step, not at
        // creation, so an iterator made before a reload walks the new DTD. Attribute and value
        // walks take the view's owner, after checking that the view has a declaration.
        if (it->kind == DeclKind::kElements || it->kind == DeclKind::kEntities) owner = asDtd(it->source)->owner;
        else if (assertValidDtdNode(it->source) < 0) return nullptr;
        else owner = asView(it->source)->owner;
        it->owner = newRef(owner);
    }
    void* next = nullptr;
    switch (it->kind) {
    case DeclKind::kElements:
    case DeclKind::kEntities: {
        auto* dtd = static_cast<xmlDtd*>(ownedObject(it->owner));
        // None as owner (no DTD loaded) yields no DTD, and the walk ends. current being NULL after
        // a first step means the walk already ended.
        if (!dtd || (!first && !it->current)) break;
        xmlElementType type = it->kind == DeclKind::kElements ? XML_ELEMENT_DECL : XML_ENTITY_DECL;
        next = nextDtdChild(dtd, static_cast<xmlNode*>(it->current), type);
        break;
    }
    case DeclKind::kAttributes: {
        // Attributes follow the element's chain through nexth, the order that copyDtd builds for
        // copied DTDs.
        if (first) next = static_cast<xmlElement*>(asView(it->source)->node)->attributes;
        else if (it->current) next = static_cast<xmlAttribute*>(it->current)->nexth;
        break;
    }
    case DeclKind::kValues: {
        // Values walk the enumeration list of an enumeration or notation attribute. Other
        // attribute types have no list, so their first step ends the walk.
        if (first) next = static_cast<xmlAttribute*>(asView(it->source)->node)->tree;
        else if (it->current) next = static_cast<xmlEnumeration*>(it->current)->next;
        break;
    }
    }
    it->current = next;
    // The end releases source and owner at once, so an exhausted iterator keeps no DTD alive.
    if (!next) {
        declIteratorClear(op);
        return nullptr;
    }
    switch (it->kind) {
    case DeclKind::kElements: return newView(&DtdElementDeclType, it->owner, next);
    case DeclKind::kEntities: return newView(&DtdEntityDeclType, it->owner, next);
    case DeclKind::kAttributes: return newView(&DtdAttributeDeclType, it->owner, next);
    // Values are yielded as plain str, or None for a NULL name, not as views.
    case DeclKind::kValues: return funicode(static_cast<xmlEnumeration*>(next)->name);
    }
    return nullptr;
}

// Each call returns a fresh iterator over the object itself.
PyObject* dtdIterElements(PyObject* self, PyObject*) noexcept { return newDeclIterator(self, DeclKind::kElements); }
PyObject* dtdIterEntities(PyObject* self, PyObject*) noexcept { return newDeclIterator(self, DeclKind::kEntities); }

// list(self.<name>()): the method is looked up by name, so overrides take part.
PyObject* listOfMethod(PyObject* self, const char* name) noexcept {
    Ref<> iterable = steal(PyObject_CallMethod(self, name, nullptr));
    if (!iterable) return nullptr;
    return PySequence_List(iterable.get());
}

PyObject* dtdElements(PyObject* self, PyObject*) noexcept { return listOfMethod(self, "iterelements"); }
PyObject* dtdEntities(PyObject* self, PyObject*) noexcept { return listOfMethod(self, "iterentities"); }

PyMethodDef kDtdMethods[] = {
    // coexists with the tp_call wrapper so that __call__ carries this docstring; calls still go through tp_call
    {"__call__", asCFunction(dtdCall), METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, arbo)\n--\n\nValidate doc using the DTD.\n\n"
     "Returns true if the document is valid, false if not."},
    {"iterelements", dtdIterElements, METH_NOARGS, "iterelements($self)\n--\n\n"},
    {"elements", dtdElements, METH_NOARGS, "elements($self)\n--\n\n"},
    {"iterentities", dtdIterEntities, METH_NOARGS, "iterentities($self)\n--\n\n"},
    {"entities", dtdEntities, METH_NOARGS, "entities($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kDtdGetset[] = {
    {"name", dtdGetName, nullptr, nullptr, nullptr},
    {"external_id", dtdGetExternalId, nullptr, nullptr, nullptr},
    {"system_url", dtdGetSystemUrl, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// DTD extends _Validator through tp_base and adds tp_call, which validate and the assertions
// inherited from the base reach.
PyTypeObject KruxDTDType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.DTD",
    .tp_basicsize = sizeof(KruxDTD),
    .tp_dealloc = dtdDealloc,
    .tp_call = dtdCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "DTD(file=None, *, external_id=None)\n--\n\n"
              "    A DTD validator.\n\n"
              "    Can load from filesystem directly given a filename or file-like object.\n"
              "    Alternatively, pass the keyword parameter ``external_id`` to load from a\n"
              "    catalog.\n    ",
    .tp_traverse = dtdTraverse,
    .tp_clear = validatorClear,
    .tp_methods = kDtdMethods,
    .tp_getset = kDtdGetset,
    .tp_base = &KruxValidatorType,
    .tp_init = dtdInit,
    .tp_new = dtdNew,
};

// ---- the declaration views ----

PyObject* viewNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // A view made from Python has owner None and no declaration, so every property raises
    // AssertionError through assertValidDtdNode.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    asView(self)->owner = newRef(Py_None);
    asView(self)->node = nullptr;
    return self;
}

int viewTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asView(op)->owner);
    return 0;
}

int viewClear(PyObject* op) noexcept {
    Py_CLEAR(asView(op)->owner);
    return 0;
}

// The string of an enumeration value, or None for values the table does not list.
PyObject* enumName(int value, const char* const* names, int count) noexcept {
    // The libxml2 enum values used here start at 1, so value n maps to names[n - 1], and 0 or
    // anything past count gives None. For example, an attribute type of 2 gives "id", and a
    // default of 4 gives "fixed".
    if (value < 1 || value > count) Py_RETURN_NONE;
    return PyUnicode_FromString(names[value - 1]);
}

template <typename Node>
Node* viewNode(PyObject* op) noexcept {
    // nullptr with AssertionError for a view without a declaration; otherwise its declaration as
    // Node.
    return assertValidDtdNode(op) < 0 ? nullptr : static_cast<Node*>(asView(op)->node);
}

constexpr const char* kElementTypes[] = {"empty", "any", "mixed", "element"};  // etype 1-4; 0 below
// Each table lists names in libxml2's enum order, one entry per value from 1.
constexpr const char* kContentTypes[] = {"pcdata", "element", "seq", "or"};
constexpr const char* kOccurrences[] = {"once", "opt", "mult", "plus"};
constexpr const char* kAttributeTypes[] = {"cdata", "id", "idref", "idrefs", "entity",
                                           "entities", "nmtoken", "nmtokens", "enumeration", "notation"};
constexpr const char* kDefaults[] = {"none", "required", "implied", "fixed"};

PyObject* elementDeclName(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlElement>(op);
    return n ? funicode(n->name) : nullptr;
}
PyObject* elementDeclPrefix(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlElement>(op);
    return n ? funicode(n->prefix) : nullptr;
}
PyObject* elementDeclType(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlElement>(op);
    if (!n) return nullptr;
    // An undefined element (etype 0), which enumName would return as None, reads as "undefined"
    // instead.
    if (n->etype == XML_ELEMENT_TYPE_UNDEFINED) return PyUnicode_FromString("undefined");
    return enumName(static_cast<int>(n->etype), kElementTypes, 4);
}
PyObject* elementDeclContent(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlElement>(op);
    if (!n) return nullptr;
    if (!n->content) Py_RETURN_NONE;
    // The content model is a tree of views that share the element's owner; None where there is no
    // model.
    return newView(&DtdElementContentDeclType, asView(op)->owner, n->content);
}
PyObject* elementDeclIterAttributes(PyObject* op, PyObject*) noexcept {
    return newDeclIterator(op, DeclKind::kAttributes);
}
PyObject* elementDeclAttributes(PyObject* op, PyObject*) noexcept { return listOfMethod(op, "iterattributes"); }

PyObject* contentDeclName(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlElementContent>(op);
    return n ? funicode(n->name) : nullptr;
}
PyObject* contentDeclType(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlElementContent>(op);
    return n ? enumName(static_cast<int>(n->type), kContentTypes, 4) : nullptr;
}
PyObject* contentDeclOccur(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlElementContent>(op);
    return n ? enumName(static_cast<int>(n->ocur), kOccurrences, 4) : nullptr;
}
// left and right are the c1 and c2 of the model node, None where absent.
PyObject* contentDeclChild(PyObject* op, xmlElementContent* child) noexcept {
    if (!child) Py_RETURN_NONE;
    return newView(&DtdElementContentDeclType, asView(op)->owner, child);
}
PyObject* contentDeclLeft(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlElementContent>(op);
    return n ? contentDeclChild(op, n->c1) : nullptr;
}
PyObject* contentDeclRight(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlElementContent>(op);
    return n ? contentDeclChild(op, n->c2) : nullptr;
}

PyObject* attributeDeclName(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlAttribute>(op);
    return n ? funicode(n->name) : nullptr;
}
PyObject* attributeDeclElemname(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlAttribute>(op);
    return n ? funicode(n->elem) : nullptr;
}
PyObject* attributeDeclPrefix(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlAttribute>(op);
    return n ? funicode(n->prefix) : nullptr;
}
PyObject* attributeDeclType(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlAttribute>(op);
    return n ? enumName(static_cast<int>(n->atype), kAttributeTypes, 10) : nullptr;
}
PyObject* attributeDeclDefault(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlAttribute>(op);
    return n ? enumName(static_cast<int>(n->def), kDefaults, 4) : nullptr;
}
PyObject* attributeDeclDefaultValue(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlAttribute>(op);
    return n ? funicode(n->defaultValue) : nullptr;
}
PyObject* attributeDeclIterValues(PyObject* op, PyObject*) noexcept { return newDeclIterator(op, DeclKind::kValues); }
PyObject* attributeDeclValues(PyObject* op, PyObject*) noexcept { return listOfMethod(op, "itervalues"); }

PyObject* entityDeclName(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlEntity>(op);
    return n ? funicode(n->name) : nullptr;
}
PyObject* entityDeclOrig(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlEntity>(op);
    return n ? funicode(n->orig) : nullptr;
}
PyObject* entityDeclContent(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlEntity>(op);
    return n ? funicode(n->content) : nullptr;
}
PyObject* entityDeclSystemUrl(PyObject* op, void*) noexcept {
    auto* n = viewNode<xmlEntity>(op);
    return n ? funicode(n->SystemID) : nullptr;
}

// "<module.Name" + " label=repr(value)"... + " at 0x<id>>"
struct ReprField {
    const char* label;
    const char* property;
};

// Each field is read through getattr by property name, so a subclass's properties, or an invalid
// view's AssertionError, both reach the repr. For an entity named amp the result reads
// <krux.arbo._DTDEntityDecl object name='amp' at 0x...>.
PyObject* viewRepr(PyObject* op, const ReprField* fields, int count) noexcept {
    Ref<> cls = steal(PyObject_GetAttrString(op, "__class__"));
    if (!cls) return nullptr;
    Ref<> module = steal(PyObject_GetAttrString(cls.get(), "__module__"));
    // __name__ is read only when __module__ was found; if either is missing, the error returns.
    Ref<> name = module ? steal(PyObject_GetAttrString(cls.get(), "__name__")) : Ref<>();
    if (!name) return nullptr;
    Ref<> text = steal(PyUnicode_FromFormat("<%S.%S", module.get(), name.get()));
    if (!text) return nullptr;
    for (int i = 0; i < count; ++i) {
        Ref<> value = steal(PyObject_GetAttrString(op, fields[i].property));
        if (!value) return nullptr;
        Ref<> part = steal(PyUnicode_FromFormat("%s%R", fields[i].label, value.get()));
        if (!part) return nullptr;
        text = steal(PyUnicode_Concat(text.get(), part.get()));
        if (!text) return nullptr;
    }
    char address[40];
    std::snprintf(address, sizeof address, " at 0x%jx>", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(op)));
    Ref<> tail = steal(PyUnicode_FromString(address));
    if (!tail) return nullptr;
    return PyUnicode_Concat(text.get(), tail.get());
}

// Each label carries its leading space, so fields concatenate directly after the class name.
constexpr ReprField kElementRepr[] = {{" object name=", "name"}, {" prefix=", "prefix"}, {" type=", "type"}};
constexpr ReprField kContentRepr[] = {{" object name=", "name"}, {" type=", "type"}, {" occur=", "occur"}};
constexpr ReprField kAttributeRepr[] = {{" object name=", "name"},  {" elemname=", "elemname"},
                                        {" prefix=", "prefix"},     {" type=", "type"},
                                        {" default=", "default"},   {" default_value=", "default_value"}};
constexpr ReprField kEntityRepr[] = {{" object name=", "name"}};

PyObject* elementDeclRepr(PyObject* op) noexcept { return viewRepr(op, kElementRepr, 3); }
PyObject* contentDeclRepr(PyObject* op) noexcept { return viewRepr(op, kContentRepr, 3); }
PyObject* attributeDeclRepr(PyObject* op) noexcept { return viewRepr(op, kAttributeRepr, 6); }
PyObject* entityDeclRepr(PyObject* op) noexcept { return viewRepr(op, kEntityRepr, 1); }

PyGetSetDef kElementDeclGetset[] = {
    {"name", elementDeclName, nullptr, nullptr, nullptr},
    {"prefix", elementDeclPrefix, nullptr, nullptr, nullptr},
    {"type", elementDeclType, nullptr, nullptr, nullptr},
    {"content", elementDeclContent, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef kElementDeclMethods[] = {
    {"iterattributes", elementDeclIterAttributes, METH_NOARGS, nullptr},
    {"attributes", elementDeclAttributes, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kContentDeclGetset[] = {
    {"name", contentDeclName, nullptr, nullptr, nullptr},
    {"type", contentDeclType, nullptr, nullptr, nullptr},
    {"occur", contentDeclOccur, nullptr, nullptr, nullptr},
    {"left", contentDeclLeft, nullptr, nullptr, nullptr},
    {"right", contentDeclRight, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef kAttributeDeclGetset[] = {
    {"name", attributeDeclName, nullptr, nullptr, nullptr},
    {"elemname", attributeDeclElemname, nullptr, nullptr, nullptr},
    {"prefix", attributeDeclPrefix, nullptr, nullptr, nullptr},
    {"type", attributeDeclType, nullptr, nullptr, nullptr},
    {"default", attributeDeclDefault, nullptr, nullptr, nullptr},
    {"default_value", attributeDeclDefaultValue, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef kAttributeDeclMethods[] = {
    {"itervalues", attributeDeclIterValues, METH_NOARGS, nullptr},
    {"values", attributeDeclValues, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kEntityDeclGetset[] = {
    {"name", entityDeclName, nullptr, nullptr, nullptr},
    {"orig", entityDeclOrig, nullptr, nullptr, nullptr},
    {"content", entityDeclContent, nullptr, nullptr, nullptr},
    {"system_url", entityDeclSystemUrl, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The four view types share layout, GC handling and tp_new, and none is subclassable. They differ
// only in name, repr, methods and properties.
#define KRUX_DTD_VIEW_TYPE(var, name, repr, methods, getset)       \
    PyTypeObject var = {                                           \
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)               \
        .tp_name = "krux.arbo." name,                              \
        .tp_basicsize = sizeof(KruxDtdView),                       \
        .tp_dealloc = gcDealloc<viewClear>,                        \
        .tp_repr = repr,                                           \
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,       \
        .tp_traverse = viewTraverse,                               \
        .tp_clear = viewClear,                                     \
        .tp_methods = methods,                                     \
        .tp_getset = getset,                                       \
        .tp_new = viewNew,                                         \
    };

KRUX_DTD_VIEW_TYPE(DtdElementDeclType, "_DTDElementDecl", elementDeclRepr, kElementDeclMethods, kElementDeclGetset)
KRUX_DTD_VIEW_TYPE(DtdElementContentDeclType, "_DTDElementContentDecl", contentDeclRepr, nullptr, kContentDeclGetset)
KRUX_DTD_VIEW_TYPE(DtdAttributeDeclType, "_DTDAttributeDecl", attributeDeclRepr, kAttributeDeclMethods,
                   kAttributeDeclGetset)
KRUX_DTD_VIEW_TYPE(DtdEntityDeclType, "_DTDEntityDecl", entityDeclRepr, nullptr, kEntityDeclGetset)
#undef KRUX_DTD_VIEW_TYPE

PyTypeObject DtdDeclIteratorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._DTDDeclarationIterator",
    .tp_basicsize = sizeof(KruxDtdDeclIterator),
    .tp_dealloc = declIteratorDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = declIteratorTraverse,
    .tp_clear = declIteratorClear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = declIteratorNext,
};

// True when the attribute declaration declares a namespace (xmlns or xmlns:p).
bool declaresNamespace(const xmlAttribute* attr) noexcept {
    // xmlStrEqual treats a NULL prefix as unequal to "xmlns", so only xmlns itself and xmlns:p
    // names match.
    static const xmlChar kXmlns[] = "xmlns";
    return xmlStrEqual(attr->name, kXmlns) || xmlStrEqual(attr->prefix, kXmlns);
}

}  // namespace

// Copies source whole, then relinks each element declaration's attribute chain from the copy's own
// attribute declarations. Raises MemoryError when the copy cannot be made.
xmlDtd* copyDtd(xmlDtd* source) noexcept {
    xmlDtd* copy = copyDtdWhole(source);
    if (!copy) {
        raiseNoMemory();
        return nullptr;
    }
    // The copied element declarations may still point at the source's chains: start them empty.
    for (xmlNode* n = copy->children; n; n = n->next)
        if (n->type == XML_ELEMENT_DECL) reinterpret_cast<xmlElement*>(n)->attributes = nullptr;
    // Attribute declarations are taken in the order of the copy's children and attached to the
    // element declaration named by attr->elem; one whose element is not declared stays out of
    // every chain. For example, element a with id, xmlns, class and xmlns:x in that order gets the
    // chain xmlns, xmlns:x, id, class.
    for (xmlNode* n = copy->children; n; n = n->next) {
        if (n->type != XML_ATTRIBUTE_DECL) continue;
        auto* attr = reinterpret_cast<xmlAttribute*>(n);
        xmlElement* element = xmlGetDtdElementDesc(copy, attr->elem);
        if (!element) continue;
        xmlAttribute* head = element->attributes;
        if (!head) {
            element->attributes = attr;
            attr->nexth = nullptr;
            continue;
        }
        // namespace declarations first, each kind in declaration order
        if (declaresNamespace(attr)) {
            // The head is not a namespace declaration, so attr becomes the new head.
            if (!declaresNamespace(head)) {
                attr->nexth = head;
                element->attributes = attr;
                continue;
            }
            xmlAttribute* last = head;
            bool present = last == attr;
            // Walks the run of namespace declarations at the head and inserts attr after its last.
            // present stops the walk at attr if it is already linked, so an entry met twice is not
            // linked twice.
            while (!present && last->nexth && declaresNamespace(last->nexth)) {
                last = last->nexth;
                present = last == attr;
            }
            if (present) continue;
            attr->nexth = last->nexth;
            last->nexth = attr;
            continue;
        }
        xmlAttribute* last = head;
        bool present = last == attr;
        // Other declarations go at the end of the chain, again skipping one that is already
        // linked.
        while (!present && last->nexth) {
            last = last->nexth;
            present = last == attr;
        }
        if (present) continue;
        attr->nexth = nullptr;
        last->nexth = attr;
    }
    return copy;
}

// Wraps a copy of dtd in a new DTD object, or returns None for a NULL dtd. The object never holds
// dtd itself, only the copy. On failure the new object is dropped.
PyObject* dtdFactory(xmlDtd* dtd) noexcept {
    if (!dtd) Py_RETURN_NONE;
    Ref<> made = steal(dtdNew(&KruxDTDType, nullptr, nullptr));
    if (!made) return nullptr;
    xmlDtd* copy = copyDtd(dtd);
    if (!copy || setDtd(asDtd(made.get()), copy) < 0) return nullptr;
    return made.release();
}

// Readies the seven types in order, stopping at the first failure. The two validator types get
// validatorOps; the views and the iterator get no ops.
int readyDtdTypes(PyObject* module) noexcept {
    if (readyType(module, &KruxValidatorType, &validatorOps, true) < 0) return -1;
    if (readyType(module, &KruxDTDType, &validatorOps, true) < 0) return -1;
    for (PyTypeObject* type : {&DtdElementDeclType, &DtdElementContentDeclType, &DtdAttributeDeclType,
                               &DtdEntityDeclType, &DtdDeclIteratorType})
        if (readyType(module, type, nullptr, false) < 0) return -1;
    return 0;
}

}  // namespace krux
