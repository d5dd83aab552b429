// The validator base shared by DTD, RelaxNG, XMLSchema and Schematron, the DTD validator, and the way a tree is
// presented to libxml2, which every validation unit uses.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "krux/arbo.h"
#include "arbo/errors/xmlerror.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/idrecords.h"
#include "arbo/tree/movenode.h"
#include "core/dictpause.h"
#include "core/ref.h"
#include "core/stackguard.h"

namespace krux {

// ---- _Validator -----------------------------------------------------------------------------------

struct KruxValidator;

/// C operations of _Validator; slot order is ABI: append, never reorder.
struct ValidatorOps {
    /// Adds an entry to the log (or runs a Python override); None, or nullptr with an exception.
    PyObject* (*appendLogMessage)(KruxValidator* self, int domain, int type, int level, int line,
                                  PyObject* message, PyObject* filename, int skipDispatch);
    /// Empties the log (or runs a Python override); None, or nullptr with an exception.
    PyObject* (*clearErrorLog)(KruxValidator* self, int skipDispatch);
};

struct KruxValidator {
    PyObject_HEAD
    const ValidatorOps* ops;
    PyObject* errorLog;  /// strong: _ErrorLog made at allocation, never replaced
};

extern PyTypeObject KruxValidatorType;
extern const ValidatorOps validatorOps;

/// Allocation of every validator class: the log is made first; nullptr with an exception.
PyObject* validatorAlloc(PyTypeObject* type) noexcept;
int validatorTraverse(PyObject* self, visitproc visit, void* arg) noexcept;
int validatorClear(PyObject* self) noexcept;
/// The base part of deallocation (untracks, drops the log, frees the object).
void validatorDealloc(PyObject* self) noexcept;

// ---- shared ownership of compiled libxml2 objects ------------------------------------------------------

/// An owner of a libxml2 object (a DTD, a compiled schema) that every holder which must outlive a
/// replacement of it shares: a capsule that calls release(object) when its last reference goes, keeping
/// keepAlive (may be nullptr) until then. New reference, or nullptr with an exception (object released).
PyObject* newLibxmlOwner(void* object, void (*release)(void*), PyObject* keepAlive) noexcept;
/// The object of such an owner; NULL for None or anything else.
void* ownedObject(PyObject* owner) noexcept;

// ---- the tree presented to libxml2 --------------------------------------------------------------------

/// How a validation holds the document it checks.
enum class TargetHold : unsigned char {
    kRead,       // read with the GIL released
    kAlone,      // read with the GIL released while libxml2 swaps parts of it that other threads read
    kExclusive,  // changed with the GIL released (default attributes inserted)
    kTransform,  // read by libxslt, held exclusively; a subelement is lent to its own document
};

/// How one validation reads a subtree: the document itself when the element is its root (read with the
/// GIL released under a guard), else a document that the element is lent to, only ever with the
/// GIL held and the tree held exclusively: other threads wait, and this thread's callbacks (error log
/// handlers, extension functions) may read the tree, which they see outside the lend, but not change it.
class [[nodiscard]] ValidationTarget {
public:
    ValidationTarget() noexcept = default;
    ValidationTarget(const ValidationTarget&) = delete;
    ValidationTarget& operator=(const ValidationTarget&) = delete;
    ~ValidationTarget() { release(); }
    /// Root element of an element, tree or document (after the _documentOrRaise/_rootNodeOrRaise checks, in
    /// this order); -1 with an exception.
    int resolve(PyObject* arbo) noexcept;
    /// Makes the wrapper (when needed) and takes the document guard for hold (exclusive while a wrapper is in
    /// place, whatever hold says); -1 with an exception (nothing left in place). filesIds: a validator whose
    /// libxml2 run files the IDs and IDREFs it meets in the document the attributes are in (XML Schema, RELAX NG).
    int present(TargetHold hold, bool filesIds = false) noexcept;
    /// Drops the IDREF records of a validator's run, gives the borrowed children back, frees the wrapper and lets
    /// go of the guard; never fails.
    void release() noexcept;
    /// Puts a lent element back in its place (and files the IDs a validator's run made there), keeping the guard.
    void endLend() noexcept {
        presented_.close();
        ids_.settle();
    }
    /// While a validator's run has an element lent: the document libxml2 files the IDs and IDREFs it meets in (the
    /// element's own, whose tables the run's stand in for meanwhile), which its final IDREF check does not read;
    /// nullptr otherwise.
    xmlDoc* lentIdsDoc() const noexcept { return filesIds_ && presented_.lends() ? own_ : nullptr; }
    /// True when libxml2 may run with the GIL released on doc().
    bool gilFree() const noexcept { return doc() && doc() == own_ && !presented_.lends(); }
    /// Runs check(doc()) holding the dictionaries libxml2 files the ID and IDREF values it meets in (and names
    /// default attributes from): doc()'s and the lent element's document's. With the GIL released when
    /// releaseGil and gilFree(), else with it kept (its error reports may run Python code meanwhile). False,
    /// with MemoryError and check not run, when a hold could not be made.
    template <typename Check>
    bool check(bool releaseGil, Check&& check) noexcept {
        if (releaseGil && gilFree()) {
            GilRelease nogil{doc()->dict};
            if (nogil.failed()) return false;
            check(doc());
            return true;
        }
        DictWriting holding{{doc()->dict, own_->dict}};
        if (holding.failed()) return false;
        check(doc());
        return true;
    }
    xmlDoc* doc() const noexcept { return presented_.doc(); }
    /// The document the root element is in now (kept by the element): the one present() holds while it holds.
    KruxDocument* document() const noexcept { return root_ ? root_->document : nullptr; }
    KruxElement* root() const noexcept { return root_.get(); }

private:
    // Nothing is remembered of where the element was before present() waits: it may move meanwhile.
    Ref<KruxElement> root_;
    xmlDoc* own_ = nullptr;  // borrowed: the tree of root_'s document, as present() found it once its guard was held
    bool validates_ = false;  // held for a validator's run (kAlone, kExclusive): libxml2 may file IDREF records
    bool filesIds_ = false;   // ids_ stands in for own_'s tables while the root element is lent
    SubtreeIdRun ids_;           // a filing validator's IDs while the root element is lent
    SubtreeDocument presented_;  // own_, or a document that the root element is lent to
    DocumentRead read_;
    DocumentReadAlone alone_;
    DocumentExclusive changing_;  // a whole document that gets default attributes
    DocumentLend lending_;        // a wrapper in place, or a source libxslt marks
};

/// 0 when no node below top is nested deeper than a recursive libxml2 walk of that cost can go on what is
/// left of this thread's stack, else -1 with excClass(message).
int checkNestingDepth(xmlNode* top, PyObject* excClass, const char* message,
                      StackCost cost = kSchemaWalkCost) noexcept;

// ---- the DTD validator ----------------------------------------------------------------------------------

/// A new DTD validator owning a copy of dtd; None for NULL; nullptr with an exception.
PyObject* dtdFactory(xmlDtd* dtd) noexcept;
/// A copy of dtd with each element's attribute chain rebuilt; nullptr with MemoryError.
xmlDtd* copyDtd(xmlDtd* dtd) noexcept;

/// Class step: _Validator, DTD and the declaration views.
int readyDtdTypes(PyObject* module) noexcept;

}  // namespace krux
