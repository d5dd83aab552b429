// ObjectPath: a path like "root.child[1].{urn:x}leaf" compiled once into C segments, then followed from any
// root element to fetch, test, set or append the element it names.
#include <cstring>

#include "core/args.h"
#include "core/nomemory.h"
#include "rovevarir/rovevarir.h"

namespace krux::rovevarir {

namespace msg {
constexpr char kInvalidPath[] = "invalid path";
constexpr char kIndexOnRoot[] = "index not allowed on root node";
constexpr char kIndexBrackets[] = "index must be enclosed in []";
constexpr char kArgumentCount[] = "invalid number of arguments: needs one or two";
constexpr char kRootMismatch[] = "root element does not match: need %U, got %S";
constexpr char kNoSuchChild[] = "no such child: %U";
constexpr char kUpdateRoot[] = "cannot update root node";
constexpr char kIndexedCreate[] = "creating indexed path attributes is not supported";
constexpr char kNotCompiled[] = "ObjectPath object was not initialised";
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
}  // namespace msg

namespace {

/// One step of a compiled path; the strings point into the segment list's bytes.
struct ObjectPathSegment {
    const char* href;  // namespace; null: inherited from the step before; "": no namespace
    const char* name;  // local name; null only for the relative root step
    Py_ssize_t index;  // among the matching siblings: 0 first, -1 last
};

struct KruxObjectPath {
    PyObject_HEAD
    PyObject* find;                 // strong: the object's own bound __call__
    PyObject* segmentList;          // strong: list of (namespace bytes|None, name bytes|None, index); owns the text
    PyObject* pathText;             // strong: the path as given (joined with "." for a sequence)
    ObjectPathSegment* segments;    // owned (PyMem): one per step, null before __init__
    Py_ssize_t count;               // steps, at least 1 once compiled
};

KruxObjectPath* asPath(PyObject* op) noexcept { return reinterpret_cast<KruxObjectPath*>(op); }

const xmlChar* xmlText(const char* s) noexcept { return reinterpret_cast<const xmlChar*>(s); }

int raiseInvalidPath() noexcept {
    PyErr_SetString(PyExc_ValueError, msg::kInvalidPath);
    return -1;
}

// ---- compiling -------------------------------------------------------------------------------------------------

// UTF-8 bytes of a text group, or None for a group that did not take part.
PyObject* groupBytes(PyObject* group) noexcept {
    return group == Py_None ? newRef(Py_None) : PyUnicode_AsUTF8String(group);
}

// "root.child[1]" and the like; the first step names the root unless the path starts with ".".
PyObject* parsePathText(PyObject* path) noexcept {
    Ref<> textPath;
    // Bytes must decode as strict ASCII; any other object that is not exactly str is turned into
    // text with str(), while an exact str is used as it is.
    if (PyBytes_Check(path))
        textPath = steal(PyUnicode_FromEncodedObject(path, "ascii", "strict"));
    else
        textPath = steal(PyUnicode_CheckExact(path) ? newRef(path) : PyObject_Str(path));
    if (!textPath) return nullptr;
    // Surrounding whitespace is dropped before matching, so ' root.a ' compiles like 'root.a'.
    textPath = steal(PyObject_CallMethod(textPath.get(), "strip", nullptr));
    if (!textPath) return nullptr;
    Ref<> segments = steal(PyList_New(0));
    if (!segments) return nullptr;
    // A lone '.' is a relative path with no child steps: the result is just the shared self
    // segment.
    if (PyUnicode_CompareWithASCIIString(textPath.get(), ".") == 0) {
        if (PyList_Append(segments.get(), state.selfPathSegment) < 0) return nullptr;
        return segments.release();
    }
    // pos moves to the end of each match; the loop stops when the text is used up or the matcher
    // returns None.
    Py_ssize_t pos = 0, length = PyUnicode_GET_LENGTH(textPath.get());
    while (pos < length) {
        Ref<> start = steal(PyLong_FromSsize_t(pos));
        if (!start) return nullptr;
        // state.matchPathSegment is called with the text and a start position, and its match
        // object gives four groups: leading dot, namespace, name and index text.
        Ref<> match = steal(PyObject_CallFunctionObjArgs(state.matchPathSegment, textPath.get(), start.get(), nullptr));
        if (!match) return nullptr;
        if (match.get() == Py_None) break;
        Ref<> groups = steal(PyObject_CallMethod(match.get(), "groups", nullptr));
        if (!groups) return nullptr;
        PyObject* dot = PyTuple_GET_ITEM(groups.get(), 0);
        PyObject* ns = PyTuple_GET_ITEM(groups.get(), 1);
        PyObject* name = PyTuple_GET_ITEM(groups.get(), 2);
        PyObject* indexText = PyTuple_GET_ITEM(groups.get(), 3);
        Ref<> index;
        // An absent or empty index group counts as index 0; any other index text is passed to
        // int().
        int hasIndex = indexText == Py_None ? 0 : PyObject_IsTrue(indexText);
        if (hasIndex < 0) return nullptr;
        index = steal(hasIndex ? PyNumber_Long(indexText) : PyLong_FromLong(0));
        if (!index) return nullptr;
        bool hasDot = PyUnicode_GET_LENGTH(dot) > 0;
        // After the first step, every step must be introduced by a dot, or the whole path is
        // invalid.
        if (PyList_GET_SIZE(segments.get()) > 0 && !hasDot) {
            raiseInvalidPath();
            return nullptr;
        }
        // For the first step, a leading dot inserts the self segment ahead of it, so '.child'
        // becomes [self, child] and child is looked up below the root. Without a dot the step
        // names the root itself, which may not carry a nonzero index.
        if (PyList_GET_SIZE(segments.get()) == 0) {
            if (hasDot) {
                if (PyList_Append(segments.get(), state.selfPathSegment) < 0) return nullptr;
            } else {
                int nonZero = PyObject_IsTrue(index.get());
                if (nonZero < 0) return nullptr;
                if (nonZero) {
                    PyErr_SetString(PyExc_ValueError, msg::kIndexOnRoot);
                    return nullptr;
                }
            }
        }
        Ref<> nsBytes = steal(groupBytes(ns)), nameBytes = steal(groupBytes(name));
        if (!nsBytes || !nameBytes) return nullptr;
        Ref<> segment = steal(PyTuple_Pack(3, nsBytes.get(), nameBytes.get(), index.get()));
        if (!segment || PyList_Append(segments.get(), segment.get()) < 0) return nullptr;
        // Matching resumes where this match ended, so the steps must cover the text with no gaps.
        Ref<> end = steal(PyObject_CallMethod(match.get(), "end", nullptr));
        if (!end) return nullptr;
        pos = PyLong_AsSsize_t(end.get());
        if (pos == -1 && PyErr_Occurred()) return nullptr;
    }
    // If nothing matched, or text is left over after the last match, the whole path is rejected
    // rather than compiled in part.
    if (PyList_GET_SIZE(segments.get()) == 0 || pos < length) {
        raiseInvalidPath();
        return nullptr;
    }
    return segments.release();
}

// A sequence of steps: "" first means relative, "{ns}name[index]" each, "{}" inheriting the namespace.
PyObject* parsePathList(PyObject* path) noexcept {
    Ref<> segments = steal(PyList_New(0));
    if (!segments) return nullptr;
    Ref<> it = steal(PyObject_GetIter(path));
    if (!it) return nullptr;
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (Ref<> raw = steal(PyIter_Next(it.get()))) {
        // Each item is stripped with its own strip method; only an empty str as the very first
        // item marks the path as relative.
        Ref<> item = steal(PyObject_CallMethod(raw.get(), "strip", nullptr));
        if (!item) return nullptr;
        if (PyList_GET_SIZE(segments.get()) == 0 && PyUnicode_Check(item.get()) &&
            PyUnicode_GET_LENGTH(item.get()) == 0) {
            if (PyList_Append(segments.get(), state.selfPathSegment) < 0) return nullptr;
            continue;
        }
        // The second item of the split is read as bytes below; the first item goes into the
        // segment unchanged.
        Ref<> split = steal(api.getNsTag(item.get()));
        if (!split) return nullptr;
        Ref<> ns = borrow(PyTuple_GET_ITEM(split.get(), 0));
        Ref<> name = borrow(PyTuple_GET_ITEM(split.get(), 1));
        Ref<> index;
        const char* s = PyBytes_AS_STRING(name.get());
        // Only the first '[' and the ']' after it count: 'child[2]' gives name 'child' and index
        // 2, and any text after ']' is ignored.
        if (const char* open = std::strchr(s, '[')) {
            const char* close = std::strchr(open + 1, ']');
            if (!close) {
                PyErr_SetString(PyExc_ValueError, msg::kIndexBrackets);
                return nullptr;
            }
            Ref<> digits = steal(PyBytes_FromStringAndSize(open + 1, close - open - 1));
            if (!digits || !(index = steal(PyNumber_Long(digits.get())))) return nullptr;
            // As with text paths, the root step (the first step, when no relative marker came
            // before it) must not have a nonzero index.
            if (PyList_GET_SIZE(segments.get()) == 0) {
                int nonZero = PyObject_IsTrue(index.get());
                if (nonZero < 0) return nullptr;
                if (nonZero) {
                    PyErr_SetString(PyExc_ValueError, msg::kIndexOnRoot);
                    return nullptr;
                }
            }
            name = steal(PyBytes_FromStringAndSize(s, open - s));
            if (!name) return nullptr;
        } else if (!(index = steal(PyLong_FromLong(0)))) {
            return nullptr;
        }
        Ref<> segment = steal(PyTuple_Pack(3, ns.get(), name.get(), index.get()));
        if (!segment || PyList_Append(segments.get(), segment.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    if (PyList_GET_SIZE(segments.get()) == 0) {
        raiseInvalidPath();
        return nullptr;
    }
    return segments.release();
}

// The C array over the segment list (which must outlive it); nullptr with an exception.
ObjectPathSegment* buildSegments(PyObject* list) noexcept {
    Py_ssize_t count = PyList_GET_SIZE(list);
    // count is at least 1, because both parsers reject an empty step list.
    auto* segments = static_cast<ObjectPathSegment*>(PyMem_Malloc(sizeof(ObjectPathSegment) * count));
    if (!segments) {
        raiseNoMemory();
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        PyObject* href = PyTuple_GET_ITEM(item, 0);
        PyObject* name = PyTuple_GET_ITEM(item, 1);
        // These pointers borrow the buffers of the bytes objects, so they stay valid only while
        // list keeps holding those objects.
        segments[i].href = href == Py_None ? nullptr : PyBytes_AS_STRING(href);
        segments[i].name = name == Py_None ? nullptr : PyBytes_AS_STRING(name);
        // An index too large for Py_ssize_t makes PyLong_AsSsize_t fail, for example
        // 'a.b[99999999999999999999]'; the partial array is then freed and the OverflowError is
        // passed on.
        segments[i].index = PyLong_AsSsize_t(PyTuple_GET_ITEM(item, 2));
        if (segments[i].index == -1 && PyErr_Occurred()) {
            PyMem_Free(segments);
            return nullptr;
        }
    }
    return segments;
}

// __init__ can run again on the same object. The new state is built in full before anything is
// swapped in, so a failing call leaves the old path untouched.
int pathInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"path"};
    PyObject* path = nullptr;
    if (parseTupleArguments(signature("ObjectPath", kwlist, 1, 1), args, kwargs, &path) < 0) return -1;
    Ref<> segments, pathText;
    if (PyUnicode_Check(path) || PyBytes_Check(path)) {
        segments = steal(parsePathText(path));
        // The text form is kept exactly as passed, bytes included; pathStr later formats it with
        // str().
        pathText = borrow(path);
    } else {
        segments = steal(parsePathList(path));
        // For a sequence, the display text joins the items with '.', so ['', 'a', 'b'] shows as
        // '.a.b'.
        Ref<> dot = steal(text("."));
        if (segments && dot) pathText = steal(PyUnicode_Join(dot.get(), path));
    }
    if (!segments || !pathText) return -1;
    ObjectPathSegment* array = buildSegments(segments.get());
    if (!array) return -1;
    // The bound __call__ is stored so that the find attribute returns the same callable each time;
    // it refers back to this object, and that cycle is reported through pathTraverse.
    Ref<> find = steal(PyObject_GetAttrString(op, "__call__"));
    if (!find) {
        PyMem_Free(array);
        return -1;
    }
    KruxObjectPath* self = asPath(op);
    ObjectPathSegment* old = self->segments;  // freed before the list whose bytes it points into
    self->segments = array;
    self->count = PyList_GET_SIZE(segments.get());
    PyMem_Free(old);
    Py_XSETREF(self->segmentList, segments.release());
    Py_XSETREF(self->pathText, pathText.release());
    Py_XSETREF(self->find, find.release());
    return 0;
}

// ---- following a path -----------------------------------------------------------------------------------------

int checkCompiled(KruxObjectPath* self) noexcept {
    // count is tested as well because pathNew leaves segments null and count 0 until an __init__
    // call succeeds.
    if (self->segments && self->count > 0) return 0;
    PyErr_SetString(PyExc_TypeError, msg::kNotCompiled);
    return -1;
}

int checkRoot(PyObject* root) noexcept {
    // An element must also have a live node, checked by assertValidNode, before any step reads
    // that node.
    if (isElement(root)) return assertValidNode(asElement(root));
    PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "root", state.elementType->tp_name, Py_TYPE(root)->tp_name);
    return -1;
}

// The namespace of the root step: its own, or the root's when it names none (or an empty one).
const xmlChar* rootHref(const ObjectPathSegment& first, xmlNode* node) noexcept {
    return first.href && *first.href ? xmlText(first.href) : nsHref(node);
}

// 1 when the root matches the first step, 0 (with the mismatch ValueError set only when raise is true).
int matchRoot(KruxObjectPath* self, PyObject* root, bool raise) noexcept {
    xmlNode* node = asElement(root)->node;
    const xmlChar* href = rootHref(self->segments[0], node);
    if (api.tagMatches(node, href, xmlText(self->segments[0].name))) return 1;
    if (!raise) return 0;
    // The expected '{ns}name' and the actual tag are built only to word the error. If either one
    // fails, its own exception stays set and -1 is still returned.
    Ref<> expected = steal(api.namespacedNameFromNsName(href, xmlText(self->segments[0].name)));
    Ref<> tag = steal(PyObject_GetAttrString(root, "tag"));
    if (expected && tag) PyErr_Format(PyExc_ValueError, msg::kRootMismatch, expected.get(), tag.get());
    return -1;
}

// The child of node that step names in namespace href (null: any; "": none), or null.
xmlNode* findStep(xmlNode* node, const xmlChar* href, const ObjectPathSegment& step) noexcept {
    // A null name, which only the relative root step has, matches no child.
    const xmlChar* name = xmlText(step.name);
    if (!name) return nullptr;
    // The name is looked up in the document's dictionary so that sameName can compare it with
    // child names; a null lookup result returns no child.
    if (!(name = dictName(node->doc, name, -1))) return nullptr;
    Py_ssize_t n = step.index;
    // Negative indexes count from the end. -1 becomes 0 while walking back from last, and -2
    // becomes 1, so -2 picks the second-to-last match.
    bool backwards = n < 0;
    if (backwards) n = -n - 1;
    for (xmlNode* c = backwards ? node->last : node->children; c; c = backwards ? c->prev : c->next) {
        if (c->type != XML_ELEMENT_NODE || !sameName(c->name, name)) continue;
        // A non-empty href must equal the child's namespace. An empty href accepts only children
        // with no namespace or an empty one. A null href skips the test.
        if (href && (*href ? !sameHref(nsHref(c), href) : nsHref(c) && *nsHref(c))) continue;
        // n counts down over matching siblings only, so index 1 returns the second matching child.
        if (n-- == 0) return c;
    }
    return nullptr;
}

// The target element, or dflt (when given) for a missing one; nullptr with an exception.
PyObject* findObjectPath(KruxObjectPath* self, PyObject* root, PyObject* dflt) noexcept {
    if (checkCompiled(self) < 0 || checkRoot(root) < 0) return nullptr;
    KruxElement* element = asElement(root);
    // The mismatch error is raised only when no default was given; with a default, a root that
    // does not match returns the default.
    int matches = matchRoot(self, root, dflt == state.noDefault);
    if (matches < 0) return nullptr;
    if (!matches) return newRef(dflt);
    xmlNode* node = element->node;
    // href carries from step to step: a step whose href is null searches in the namespace of the
    // step before it, starting from the root's namespace.
    const xmlChar* href = rootHref(self->segments[0], node);
    for (Py_ssize_t i = 1; i < self->count; ++i) {
        const ObjectPathSegment& step = self->segments[i];
        if (step.href) href = xmlText(step.href);
        xmlNode* child = findStep(node, href, step);
        if (!child) {
            if (dflt != state.noDefault) return newRef(dflt);
            Ref<> tag = steal(api.namespacedNameFromNsName(href, xmlText(step.name)));
            if (tag) PyErr_Format(PyExc_AttributeError, msg::kNoSuchChild, tag.get());
            return nullptr;
        }
        node = child;
    }
    // elementFactory wraps the found node with the root's document, so the result belongs to the
    // same tree as the root.
    return reinterpret_cast<PyObject*>(api.elementFactory(element->document, node));
}

// Removes a half-built element again, keeping the pending exception.
void discardCreated(PyObject* created) noexcept {
    // The exception pending on entry is held in saved while getparent and remove run; any error
    // those calls raise is cleared rather than kept.
    SavedError saved;
    Ref<> parent = steal(PyObject_CallMethod(created, "getparent", nullptr));
    // Removing the first created element from its parent also takes away every element created
    // after it, since each of them was made below it.
    if (parent && parent.get() != Py_None) Ref<> done = steal(PyObject_CallMethod(parent.get(), "remove", "O", created));
    PyErr_Clear();
}

// Sets (replace) or adds the value at the path, creating missing elements on the way; elements created for a
// call that then fails are taken out again.
// A private copy of a path's step array, freed with it.
struct StepCopy {
    // Owns a PyMem block and frees it when the scope ends, so every early return from
    // createObjectPath releases the copy.
    ObjectPathSegment* p;
    explicit StepCopy(ObjectPathSegment* steps) noexcept : p(steps) {}
    StepCopy(const StepCopy&) = delete;
    ~StepCopy() { PyMem_Free(p); }
};

int createObjectPath(KruxObjectPath* self, PyObject* root, bool replace, PyObject* value) noexcept {
    if (checkCompiled(self) < 0 || checkRoot(root) < 0) return -1;
    // A one-step path names only the root, which this call can neither replace nor append a
    // sibling to.
    if (self->count == 1) {
        PyErr_SetString(PyExc_TypeError, msg::kUpdateRoot);
        return -1;
    }
    if (matchRoot(self, root, true) < 0) return -1;
    KruxElement* element = asElement(root);
    // the steps as compiled now, for the whole call: a class lookup or a value's own code may run __init__
    // again, which frees the step array and the list whose bytes the steps' strings point into
    Ref<> stepList = borrow(self->segmentList);
    Py_ssize_t count = self->count;
    // PyMem_New yields null both when out of memory and when count times the element size would
    // overflow.
    StepCopy steps{PyMem_New(ObjectPathSegment, count)};
    if (!steps.p) {
        raiseNoMemory();
        return -1;
    }
    // This is a shallow copy: the string pointers still point into the bytes that stepList keeps
    // alive.
    std::memcpy(steps.p, self->segments, sizeof(ObjectPathSegment) * count);
    // an owned copy: the class lookups below may free the declaration the root's URI comes from
    Ref<> rootUri;
    // If the root has no namespace, href stays null, so a first step without its own namespace
    // then matches children in any namespace.
    if (const xmlChar* uri = rootHref(steps.p[0], element->node)) {
        rootUri = steal(PyBytes_FromString(reinterpret_cast<const char*>(uri)));
        if (!rootUri) return -1;
    }
    const xmlChar* href = rootUri ? xmlText(PyBytes_AS_STRING(rootUri.get())) : nullptr;
    Ref<> current = borrow(root);  // held: Python code below may edit the tree
    Ref<> created;                 // the first element this call created
    // fail is the single error exit once elements may exist: it removes whatever this call created
    // and returns -1.
    auto fail = [&]() {
        if (created) discardCreated(created.get());
        return -1;
    };
    for (Py_ssize_t i = 1; i < count; ++i) {
        const ObjectPathSegment& step = steps.p[i];
        if (step.href) href = xmlText(step.href);
        KruxElement* parent = asElement(current.get());
        // Each level's element is checked again, because Python code run by earlier steps can
        // change the tree.
        if (assertValidNode(parent) < 0) return fail();
        // An existing child is followed at any index; only a missing child is created.
        if (xmlNode* child = findStep(parent->node, href, step)) {
            current = steal(reinterpret_cast<PyObject*>(api.elementFactory(parent->document, child)));
            if (!current) return fail();
            continue;
        }
        // Only index 0 can be created, so a missing 'a.b[2]' raises TypeError instead of building
        // the siblings in front of it.
        if (step.index != 0) {
            PyErr_SetString(PyExc_TypeError, msg::kIndexedCreate);
            return fail();
        }
        Ref<> tag = steal(api.namespacedNameFromNsName(href, xmlText(step.name)));
        if (!tag) return fail();
        // At the last step the value is appended under the missing tag directly, so no empty
        // target is created first. Example: setattr with 'root.a.b' and no 'a' present creates
        // 'a', then appends the value as 'b'.
        if (i == count - 1) return appendValue(parent, tag.get(), value) < 0 ? fail() : 0;
        current = steal(reinterpret_cast<PyObject*>(api.makeSubElement(parent, tag.get(), Py_None, Py_None, Py_None, Py_None)));
        if (!current) return fail();
        // Only the first created element is recorded, because everything created after it lies
        // below it.
        if (!created) created = borrow(current.get());
    }
    KruxElement* target = asElement(current.get());
    // Every step was found: replace passes the target to replaceElement; otherwise the value is
    // appended as a new sibling with the target's tag under the target's parent.
    if (replace) return replaceElement(target, value);
    if (assertValidNode(target) < 0) return -1;
    Ref<> parent = steal(PyObject_CallMethod(current.get(), "getparent", nullptr));
    if (!parent) return -1;
    Ref<> tag = steal(api.namespacedName(target->node));
    if (!tag) return -1;
    // A target whose parent is not an element cannot take a sibling, and it is reported the same
    // way as the root.
    if (!isElement(parent.get())) {
        PyErr_SetString(PyExc_TypeError, msg::kUpdateRoot);
        return -1;
    }
    return appendValue(asElement(parent.get()), tag.get(), value);
}

// ---- Python interface --------------------------------------------------------------------------------------

PyObject* pathCall(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    // (root, [default]), by position only; too many is the class's own error
    if (PyTuple_GET_SIZE(args) > 2) {
        PyErr_SetString(PyExc_TypeError, msg::kArgumentCount);
        return nullptr;
    }
    static const char* const names[] = {"root", "default"};
    // state.noDefault marks that no default was passed, so None can itself serve as a default.
    PyObject* v[2] = {nullptr, state.noDefault};
    if (parseTupleArguments(signature("__call__", names, 2, 1, 2), args, kwargs, v) < 0) return nullptr;
    return findObjectPath(asPath(op), v[0], v[1]);
}

PyObject* pathHasattr(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"root"};
    PyObject* v[1] = {};
    if (parseArguments(signature("hasattr", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    // Only AttributeError, meaning a missing child, gives False. A root mismatch (ValueError) and
    // a root that is not an element (TypeError) still propagate.
    Ref<> found = steal(findObjectPath(asPath(op), v[0], state.noDefault));
    if (found) Py_RETURN_TRUE;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    Py_RETURN_FALSE;
}

PyObject* pathSetattr(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"root", "value"};
    PyObject* v[2] = {};
    if (parseArguments(signature("setattr", names, 2, 2), args, nargs, kwnames, v) < 0) return nullptr;
    // replace is true here: an existing target is replaced instead of getting a sibling.
    if (createObjectPath(asPath(op), v[0], true, v[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* pathAddattr(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"root", "value"};
    PyObject* v[2] = {};
    if (parseArguments(signature("addattr", names, 2, 2), args, nargs, kwnames, v) < 0) return nullptr;
    // replace is false here: the value is always added, either as a new target or as another
    // sibling beside the existing one.
    if (createObjectPath(asPath(op), v[0], false, v[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* pathStr(PyObject* op) noexcept {
    PyObject* text = asPath(op)->pathText;
    // Before a successful __init__, pathText is None, and str() of the object is then the empty
    // string.
    if (!text || text == Py_None) return PyUnicode_FromStringAndSize("", 0);
    return PyObject_Str(text);
}

// Returns the stored bound __call__, or None before __init__ or after pathClear has dropped it.
PyObject* pathFind(PyObject* op, void*) noexcept { return newRef(asPath(op)->find ? asPath(op)->find : Py_None); }

PyObject* pathNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxObjectPath* self = asPath(op);
    // The object fields start as None until __init__ replaces them; segments stays null, which
    // checkCompiled rejects.
    self->find = newRef(Py_None);
    self->segmentList = newRef(Py_None);
    self->pathText = newRef(Py_None);
    self->segments = nullptr;
    self->count = 0;
    return op;
}

int pathTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asPath(op)->find);
    Py_VISIT(asPath(op)->segmentList);
    Py_VISIT(asPath(op)->pathText);
    return 0;
}

int pathClear(PyObject* op) noexcept {
    // Dropping find breaks the cycle formed by the bound __call__ pointing back to this object.
    Py_CLEAR(asPath(op)->find);
    return 0;
}

void pathDealloc(PyObject* op) noexcept {
    // The object is untracked first so the collector cannot visit it while its fields are being
    // torn down.
    PyObject_GC_UnTrack(op);
    KruxObjectPath* self = asPath(op);
    PyMem_Free(self->segments);  // first: it points into the segment list
    self->segments = nullptr;
    self->count = 0;
    Py_CLEAR(self->find);
    Py_CLEAR(self->segmentList);
    Py_CLEAR(self->pathText);
    Py_TYPE(op)->tp_free(op);
}

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// All three methods use the fast-call convention with keywords, matching the signatures of
// pathHasattr, pathSetattr and pathAddattr.
PyMethodDef pathMethods[] = {
    {"hasattr", asCFunction(pathHasattr), METH_FASTCALL | METH_KEYWORDS, "hasattr($self, root)\n--\n\n"},
    {"setattr", asCFunction(pathSetattr), METH_FASTCALL | METH_KEYWORDS,
     "setattr($self, root, value)\n--\n\nSet the value of the target element in a subtree.\n\n"
     "        If any of the children on the path does not exist, it is created.\n        "},
    {"addattr", asCFunction(pathAddattr), METH_FASTCALL | METH_KEYWORDS,
     "addattr($self, root, value)\n--\n\nAppend a value to the target element in a subtree.\n\n"
     "        If any of the children on the path does not exist, it is created.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

// find has no setter, so the attribute is read-only.
PyGetSetDef pathGetSet[] = {
    {"find", pathFind, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

int readyObjectPath() noexcept { return 0; }

// Py_TPFLAGS_HAVE_GC goes with pathTraverse and pathClear; tp_call makes each instance callable as
// path(root[, default]).
PyTypeObject ObjectPathType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir.ObjectPath",
    .tp_basicsize = sizeof(KruxObjectPath),
    .tp_dealloc = pathDealloc,
    .tp_call = pathCall,
    .tp_str = pathStr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ObjectPath(path)\n--\n\n"
              "Immutable object that represents a compiled object path.\n\n"
              "    Example for a path: 'root.child[1].{other}child[25]'\n    ",
    .tp_traverse = pathTraverse,
    .tp_clear = pathClear,
    .tp_methods = pathMethods,
    .tp_getset = pathGetSet,
    .tp_init = pathInit,
    .tp_new = pathNew,
};

}  // namespace krux::rovevarir
