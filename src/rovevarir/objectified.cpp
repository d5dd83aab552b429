// ObjectifiedElement: children reached as attributes, same-tag siblings by index, values written into the
// tree by assignment (a value always lands in a new element that is appended or takes the old one's place).
#include <cstring>

#include "core/args.h"
#include "core/compat_python.h"
#include "rovevarir/rovevarir.h"
#include "core/stackguard.h"

namespace krux::rovevarir {

namespace msg {
// Format strings for PyErr_Format: %U takes a str object, %s a C string, %zd a Py_ssize_t, and
// %.200s cuts a type name off at 200 bytes.
constexpr char kNoSuchChild[] = "no such child: %U";
constexpr char kNotWritable[] = "attribute '%U' of '%s' objects is not writable";
constexpr char kDeleteFromRoot[] = "deleting items not supported by root element";
constexpr char kAssignToRoot[] = "assignment to root element is invalid";
constexpr char kInvalidSlice[] = "Invalid slice";
constexpr char kSliceSize[] = "attempt to assign sequence of size %zd to extended slice of size %zd";
constexpr char kNotAList[] = "expected a list of elements, got %.200s";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
}  // namespace msg

namespace {

// ---- tags and child lookup ------------------------------------------------------------------------------------

// A tag split into namespace and local name; the pointers live as long as the object.
struct SplitTag {
    Ref<> holder;              // the (namespace, name) tuple, or the tag itself on the fast path
    const char* ns = nullptr;  // null: the tag names no namespace
    const char* name = nullptr;
    Py_ssize_t nameLength = 0;
};

// Plain attribute names (printable ASCII, not braced) need no split: their UTF-8 form is cached in the str.
bool isPlainName(PyObject* tag) noexcept {
    // Only an exact str stored as ASCII qualifies, because for it the one-byte buffer is byte for
    // byte its UTF-8 encoding, so splitTag can point straight into it without building a tuple.
    if (!PyUnicode_CheckExact(tag) || !PyUnicode_IS_ASCII(tag)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(tag);
    const unsigned char* s = PyUnicode_1BYTE_DATA(tag);
    // An empty tag, or one opening with a brace (which would carry a namespace), goes through the
    // full split so that it is parsed and checked there.
    if (n == 0 || s[0] == '{') return false;
    // Any control character or byte outside printable ASCII sends the tag to the full split as
    // well; "a\tb", for example, is not plain.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (s[i] < 0x20 || s[i] > 0x7e) return false;
    return true;
}

// keepEmpty: "{}name" gives the empty namespace instead of none.
int splitTag(PyObject* tag, SplitTag& out, bool keepEmpty) noexcept {
    // Fast path: holder keeps a reference to the tag itself and ns stays null, so a plain name
    // never names a namespace of its own.
    if (isPlainName(tag)) {
        out.holder = borrow(tag);
        out.name = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(tag));
        out.nameLength = PyUnicode_GET_LENGTH(tag);
        return 0;
    }
    // Slow path: the helper returns a two-item tuple of namespace (bytes or None) and local name
    // (bytes); a null result means it has raised, and that exception is passed on.
    out.holder = steal(keepEmpty ? api.getNsTagWithEmptyNs(tag) : api.getNsTag(tag));
    if (!out.holder) return -1;
    PyObject* ns = PyTuple_GET_ITEM(out.holder.get(), 0);
    PyObject* name = PyTuple_GET_ITEM(out.holder.get(), 1);
    // None maps to a null ns, so a tag without a namespace behaves like a plain name; the byte
    // strings stay valid while holder owns the tuple.
    out.ns = ns == Py_None ? nullptr : PyBytes_AS_STRING(ns);
    out.name = PyBytes_AS_STRING(name);
    out.nameLength = PyBytes_GET_SIZE(name);
    return 0;
}

// The first child element of parent with that tag (a bare name inherits parent's namespace); *found stays
// null when there is none. 0, or -1 with an exception.
int findChildNode(KruxElement* parent, PyObject* tag, xmlNode** found) noexcept {
    *found = nullptr;
    if (assertValidNode(parent) < 0) return -1;
    SplitTag split;
    // With keepEmpty true, "{}c" yields an empty but non-null ns, so the search below uses it as
    // given instead of falling back to the parent's namespace.
    if (splitTag(tag, split, true) < 0) return -1;
    // dictName takes an int length, so a name too long for it is reported as not found rather than
    // raised.
    if (split.nameLength > INT32_MAX) return 0;
    xmlNode* node = parent->node;
    const xmlChar* name = reinterpret_cast<const xmlChar*>(split.name);
    // The name is resolved through the document's dictionary before comparing; a null result is
    // taken as not found, with no exception set.
    name = dictName(node->doc, name, static_cast<int>(split.nameLength));
    if (!name) return 0;
    // A bare name inherits the parent's namespace: under {urn:a}r the tag "c" matches only
    // {urn:a}c, while "{urn:b}c" looks in urn:b.
    const xmlChar* href = split.ns ? reinterpret_cast<const xmlChar*>(split.ns) : nsHref(node);
    // Children are scanned in document order and the first match wins, so later same-named
    // children are reached only by indexing.
    for (xmlNode* c = node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && sameName(c->name, name) && sameHref(nsHref(c), href)) {
            *found = c;
            return 0;
        }
    }
    return 0;
}

// ---- siblings ---------------------------------------------------------------------------------------------------

// s is a same-tag sibling of e: an element with e's local name in e's namespace (no namespace for an e without
// one, the same way iteration's tag filter and child lookup by name compare), so that length, indexes and
// iteration all see the same siblings.
bool isSameTagSibling(const xmlNode* s, const xmlNode* e) noexcept {
    return s->type == XML_ELEMENT_NODE && sameName(s->name, e->name) && sameHref(nsHref(s), nsHref(e));
}

// Tells a nested element from a root: a parent that is the document node, or no parent at all,
// gives false.
bool hasElementParent(const xmlNode* node) noexcept {
    const xmlNode* parent = node->parent;
    return parent && (parent->type == XML_ELEMENT_NODE || parent->type == XML_COMMENT_NODE ||
                      parent->type == XML_ENTITY_REF_NODE || parent->type == XML_PI_NODE);
}

// The same-tag sibling of node at position n (negative: from the end), or null.
xmlNode* siblingAt(xmlNode* node, Py_ssize_t n) noexcept {
    // Needs a non-null parent; both callers check that first. Negative n counts from the end: -1
    // becomes 0 walking backwards and yields the last same-tag sibling, -2 the one before it. The
    // node itself counts among the siblings.
    xmlNode* parent = node->parent;
    bool backwards = n < 0;
    if (backwards) n = -n - 1;
    for (xmlNode* c = backwards ? parent->last : parent->children; c; c = backwards ? c->prev : c->next) {
        if (!isSameTagSibling(c, node)) continue;
        if (n == 0) return c;
        --n;
    }
    return nullptr;
}

// The message is str(key); if that conversion fails, its own exception is left set. Returns -1
// either way so int-returning callers can return it directly.
int raiseIndexError(PyObject* key) noexcept {
    Ref<> shown = steal(PyObject_Str(key));
    if (shown) PyErr_SetObject(PyExc_IndexError, shown.get());
    return -1;
}

PyObject* proxyOf(KruxElement* element, xmlNode* node) noexcept {
    return reinterpret_cast<PyObject*>(api.elementFactory(element->document, node));
}

// Goes through the Python-level getparent method, which gives None for a root; every caller checks
// for that.
PyObject* getParent(PyObject* element) noexcept { return PyObject_CallMethod(element, "getparent", nullptr); }

// list(iter(element)): the element and the siblings its iteration yields.
PyObject* siblingList(PyObject* element) noexcept {
    // Relies on objectifiedIter, so the list holds the same-tag siblings in document order, or
    // just the element itself when it is a root.
    Ref<> it = steal(PyObject_GetIter(element));
    return it ? PySequence_List(it.get()) : nullptr;
}

// ---- type slots: reading ------------------------------------------------------------------------------------

PyObject* objectifiedStr(PyObject* op) noexcept {
    // While the recursive-string switch is on, str() dumps the whole subtree; otherwise it gives
    // the text, and an element with no text (None) gives "".
    if (state.recursiveStrOn) return dumpElement(op);
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    PyObject* value = api.textOf(self->node);
    if (value != Py_None) return value;
    Py_DECREF(value);
    return PyUnicode_FromStringAndSize("", 0);
}

PyObject* objectifiedGetattro(PyObject* op, PyObject* name) noexcept {
    // Real attributes and methods are looked up first; only when that lookup reports nothing and
    // sets no error is the name taken as a child tag. A child named like a type attribute, such as
    // countchildren, is therefore shadowed here but reachable as self["countchildren"] or through
    // __getattr__.
    PyObject* value = compat::genericGetAttrOrMissing(op, name);
    if (value || PyErr_Occurred()) return value;
    return lookupChildOrRaise(asElement(op), name);
}

Py_ssize_t objectifiedLength(PyObject* op) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return -1;
    // Starts at 1 for the element itself and adds same-tag siblings on both sides; for
    // <r><a/><b/><a/></r>, len(r.a) is 2 whichever a it is asked on.
    Py_ssize_t count = 1;
    for (xmlNode* c = self->node->next; c; c = c->next) count += isSameTagSibling(c, self->node);
    for (xmlNode* c = self->node->prev; c; c = c->prev) count += isSameTagSibling(c, self->node);
    return count;
}

// A root is a one-item sequence of itself. Otherwise iteration runs over the parent's children
// filtered by tag, so it starts at the first same-tag sibling, not at self: iterating r.a[1] still
// yields both a elements.
PyObject* objectifiedIter(PyObject* op) noexcept {
    Ref<> parent = steal(getParent(op));
    if (!parent) return nullptr;
    if (parent.get() == Py_None) {
        Ref<> single = steal(PyList_New(1));
        if (!single) return nullptr;
        PyList_SET_ITEM(single.get(), 0, newRef(op));
        return PyObject_GetIter(single.get());
    }
    Ref<> tag = steal(PyObject_GetAttrString(op, "tag"));
    if (!tag) return nullptr;
    // The iterator class is fetched from the main module on every call.
    Ref<> iteratorClass = steal(PyObject_GetAttrString(state.arbo, "ElementChildIterator"));
    if (!iteratorClass) return nullptr;
    Ref<> args = steal(PyTuple_Pack(1, parent.get()));
    Ref<> kwargs = steal(Py_BuildValue("{sO}", "tag", tag.get()));
    if (!args || !kwargs) return nullptr;
    return PyObject_Call(iteratorClass.get(), args.get(), kwargs.get());
}

PyObject* objectifiedSubscript(PyObject* op, PyObject* key) noexcept {
    KruxElement* self = asElement(op);
    // A str or bytes key is a child lookup, the same as attribute access but without shadowing by
    // methods.
    if (PyUnicode_Check(key) || PyBytes_Check(key)) return lookupChildOrRaise(self, key);
    // Only an exact slice object takes this path; the slice is applied to a list of the same-tag
    // siblings, so the result is always a list.
    if (Py_TYPE(key) == &PySlice_Type) {
        Ref<> siblings = steal(siblingList(op));
        return siblings ? PyObject_GetItem(siblings.get(), key) : nullptr;
    }
    // Any other key must support the index protocol; an integer beyond Py_ssize_t raises
    // OverflowError.
    Py_ssize_t n = PyNumber_AsSsize_t(key, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (assertValidNode(self) < 0) return nullptr;
    // A parentless element acts as a sequence of one: [0] and [-1] return it, any other index
    // raises IndexError.
    if (!self->node->parent) {
        if (n == 0 || n == -1) return newRef(op);
        raiseIndexError(key);
        return nullptr;
    }
    // The index counts from the first same-tag sibling, not from self, so r.a[1][0] returns the
    // first a.
    xmlNode* found = siblingAt(self->node, n);
    if (!found) {
        raiseIndexError(key);
        return nullptr;
    }
    return proxyOf(self, found);
}

PyObject* objectifiedItem(PyObject* op, Py_ssize_t index) noexcept {
    // The integer slot wraps the index back into an int object and defers to the mapping path, so
    // both give the same results.
    Ref<> key = steal(PyLong_FromSsize_t(index));
    return key ? objectifiedSubscript(op, key.get()) : nullptr;
}

// ---- values into elements --------------------------------------------------------------------------------------

bool isSequenceValue(PyObject* value) noexcept { return PyList_Check(value) || PyTuple_Check(value); }

// A copy of value's node in element's document, carrying tag.
PyObject* copyWithTag(KruxElement* target, PyObject* value, PyObject* tag) noexcept {
    // The value must be an element. Its node is deep-copied into the target's document and the
    // copy renamed to tag, so r.x = other_element inserts a copy called x and leaves other_element
    // where it was.
    KruxElement* source = asElement(value);
    if (assertValidNode(source) < 0) return nullptr;
    Ref<> copy = steal(reinterpret_cast<PyObject*>(api.deepcopyNodeToDocument(target->document, source->node)));
    if (!copy || PyObject_SetAttrString(copy.get(), "tag", tag) < 0) return nullptr;
    return copy.release();
}

// A new element with tag in element's document holding value.
PyObject* newValueElement(KruxElement* target, PyObject* tag, PyObject* value) noexcept {
    // Builds an empty element with tag in the target's document, then lets setElementValue write
    // the text and type attributes.
    Ref<> element = steal(reinterpret_cast<PyObject*>(
        api.makeElement(tag, target->document, Py_None, Py_None, Py_None, Py_None, Py_None)));
    if (!element || setElementValue(asElement(element.get()), value) < 0) return nullptr;
    return element.release();
}

// Three cases: an element is appended as a renamed copy; a list or tuple appends one child per
// item; anything else becomes one new value element. addattr("x", [1, 2]) therefore adds two x
// children.
int appendValueGuarded(KruxElement* parent, PyObject* tag, PyObject* value) noexcept {
    if (isElement(value)) {
        Ref<> copy = steal(copyWithTag(parent, value, tag));
        return copy ? api.appendChildToElement(parent, asElement(copy.get())) : -1;
    }
    if (isSequenceValue(value)) {
        Ref<> items = steal(PySequence_Fast(value, "expected a sequence"));
        if (!items) return -1;
        // Each item goes back through appendValue, so nested lists flatten: [1, [2, 3]] gives
        // three children, each step counted against the recursion limit.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i)
            if (appendValue(parent, tag, PySequence_Fast_GET_ITEM(items.get(), i)) < 0) return -1;
        return 0;
    }
    Ref<> element = steal(newValueElement(parent, tag, value));
    return element ? api.appendChildToElement(parent, asElement(element.get())) : -1;
}

// ---- type slots: writing ---------------------------------------------------------------------------------------

// The short class name for messages: the part of the type name after its last dot.
const char* shortTypeName(PyObject* op) noexcept {
    // "krux.rovevarir.ObjectifiedElement" becomes "ObjectifiedElement"; a name with no dot is used
    // whole.
    const char* name = Py_TYPE(op)->tp_name;
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

// Sets a property of ElementBase (tag, base) on the element.
int setBaseProperty(PyObject* op, PyObject* name, PyObject* value) noexcept {
    // The descriptor is searched along ElementBase's MRO rather than self's, so this type's own
    // attribute handling is bypassed; if it is missing or has no setter, AttributeError names
    // ElementBase.
    PyObject* descriptor = lookupInMro(state.elementBaseType, name);  // borrowed
    if (!descriptor && PyErr_Occurred()) return -1;
    if (!descriptor || !Py_TYPE(descriptor)->tp_descr_set) {
        PyErr_Format(PyExc_AttributeError, "attribute '%U' of 'ElementBase' objects is not writable", name);
        return -1;
    }
    // A reference is held during the call, since the setter can run Python code that might drop
    // the type's last reference to the descriptor.
    Ref<> keep = borrow(descriptor);
    return Py_TYPE(descriptor)->tp_descr_set(descriptor, op, value);
}

// Creates or replaces the child tag stands for below element.
int assignChild(KruxElement* self, PyObject* tag, PyObject* value) noexcept {
    // The tag is made full first, so a bare name inherits self's namespace. When no such child
    // exists the value is appended; otherwise only the first match is replaced, and a list value
    // there replaces all its same-tag siblings, through replaceElement.
    Ref<> fullTag = steal(buildChildTag(self, tag));
    if (!fullTag) return -1;
    Ref<> child = steal(lookupChild(self, fullTag.get()));
    if (!child) return -1;
    if (child.get() == Py_None) return appendValue(self, fullTag.get(), value);
    return replaceElement(asElement(child.get()), value);
}

// Removal goes through the parent's Python remove method; its result is dropped and only success
// matters.
int removeChild(PyObject* parent, PyObject* child) noexcept {
    Ref<> done = steal(PyObject_CallMethod(parent, "remove", "O", child));
    return done ? 0 : -1;
}

int objectifiedSetattro(PyObject* op, PyObject* name, PyObject* value) noexcept {
    KruxElement* self = asElement(op);
    // A null value means deletion: del r.c removes the first child named c, or raises
    // AttributeError when there is none.
    if (!value) {
        Ref<> child = steal(lookupChildOrRaise(self, name));
        return child ? removeChild(op, child.get()) : -1;
    }
    if (PyUnicode_Check(name)) {
        // text and pyval refuse assignment with TypeError naming the short class name; a value
        // goes into an element by assigning to the element itself.
        if (PyUnicode_CompareWithASCIIString(name, "text") == 0 || PyUnicode_CompareWithASCIIString(name, "pyval") == 0) {
            PyErr_Format(PyExc_TypeError, msg::kNotWritable, name, shortTypeName(op));
            return -1;
        }
        // tail is the text after the element, written straight onto the node.
        if (PyUnicode_CompareWithASCIIString(name, "tail") == 0) {
            if (assertValidNode(self) < 0) return -1;
            return api.setTailText(self->node, value);
        }
        // tag and base are ElementBase properties, not child names.
        if (PyUnicode_CompareWithASCIIString(name, "tag") == 0 || PyUnicode_CompareWithASCIIString(name, "base") == 0)
            return setBaseProperty(op, name, value);
    }
    // Every other name, including a non-str one, is a child assignment.
    return assignChild(self, name, value);
}

// Slice assignment: the new elements are made before the tree changes; they replace the selected siblings
// pairwise, leftover old ones go, leftover new ones follow the last placed one, or, when nothing was selected,
// go where the slice starts among the siblings (as in a list).
int assignSlice(PyObject* op, PyObject* slice, PyObject* items) noexcept {
    KruxElement* self = asElement(op);
    PySliceObject* s = reinterpret_cast<PySliceObject*>(slice);
    Py_ssize_t step = 1;
    // The step is read before PySlice_Unpack so a zero step raises ValueError("Invalid slice")
    // here.
    if (s->step != Py_None && (step = PyNumber_AsSsize_t(s->step, PyExc_OverflowError)) == -1 && PyErr_Occurred())
        return -1;
    if (step == 0) {
        PyErr_SetString(PyExc_ValueError, msg::kInvalidSlice);
        return -1;
    }
    Py_ssize_t start, stop, unpackedStep;
    // The raw bounds are kept; they are clamped against the sibling count only when an empty
    // selection needs an insert position.
    if (PySlice_Unpack(slice, &start, &stop, &unpackedStep) < 0) return -1;
    Ref<> siblings = steal(siblingList(op));
    if (!siblings) return -1;
    // The slice selects among same-tag siblings, not among all children of the parent.
    Ref<> existing = steal(PyObject_GetItem(siblings.get(), slice));
    if (!existing) return -1;
    if (!PyList_Check(existing.get())) {
        PyErr_Format(PyExc_TypeError, msg::kNotAList, Py_TYPE(existing.get())->tp_name);
        return -1;
    }
    // Every new element takes self's tag, whatever tag a given element carried.
    Ref<> tag = steal(PyObject_GetAttrString(op, "tag"));
    if (!tag) return -1;
    Ref<> fresh = steal(PyList_New(0));
    if (!fresh) return -1;
    Ref<> values = steal(PySequence_Fast(items, "can only assign an iterable"));
    if (!values) return -1;
    // Element values are copied, so assigning a list holding current siblings does not move those
    // originals while the tree is being changed.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(values.get()); ++i) {
        PyObject* value = PySequence_Fast_GET_ITEM(values.get(), i);
        Ref<> element = steal(isElement(value) ? copyWithTag(self, value, tag.get())
                                               : newValueElement(self, tag.get(), value));
        if (!element || PyList_Append(fresh.get(), element.get()) < 0) return -1;
    }
    Py_ssize_t newCount = PyList_GET_SIZE(fresh.get()), oldCount = PyList_GET_SIZE(existing.get());
    // Any step other than 1 needs equal counts, as with lists: [::2] over four siblings selects
    // two, and assigning three items raises "size 3 to extended slice of size 2".
    if (step != 1 && newCount != oldCount) {
        PyErr_Format(PyExc_ValueError, msg::kSliceSize, newCount, oldCount);
        return -1;
    }
    Ref<> parent = steal(getParent(op));
    if (!parent) return -1;
    if (parent.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, msg::kAssignToRoot);
        return -1;
    }
    Py_ssize_t pos = 0;
    // Pairwise replacement: fresh[i] takes existing[i]'s place. With a negative step existing runs
    // backwards, so fresh[0] lands at the last selected position, as a list would put it.
    if (oldCount > 0 && newCount > 0) {
        Ref<> replace = steal(PyObject_GetAttrString(parent.get(), "replace"));
        if (!replace) return -1;
        for (; pos < oldCount && pos < newCount; ++pos) {
            Ref<> done = steal(PyObject_CallFunctionObjArgs(replace.get(), PyList_GET_ITEM(existing.get(), pos),
                                                            PyList_GET_ITEM(fresh.get(), pos), nullptr));
            if (!done) return -1;
        }
    }
    // Selected siblings left without a partner are removed.
    if (pos < oldCount) {
        Ref<> remove = steal(PyObject_GetAttrString(parent.get(), "remove"));
        if (!remove) return -1;
        for (Py_ssize_t i = pos; i < oldCount; ++i) {
            Ref<> done = steal(PyObject_CallOneArg(remove.get(), PyList_GET_ITEM(existing.get(), i)));
            if (!done) return -1;
        }
    }
    // Nothing is left to insert.
    if (pos >= newCount) return 0;
    Ref<> anchor;
    const char* method = "addnext";
    // After at least one replacement, the rest are chained after the last new element placed.
    if (pos > 0) {
        anchor = borrow(PyList_GET_ITEM(fresh.get(), pos - 1));
    } else {
        // Here nothing was replaced, so the selection was empty. The start is clamped to the
        // sibling count: with three siblings, [5:5] clamps to 3, and the new elements follow the
        // last sibling.
        Py_ssize_t count = PyList_GET_SIZE(siblings.get());
        PySlice_AdjustIndices(count, &start, &stop, unpackedStep);
        // With no siblings at all, the new elements are appended at the end of the parent's
        // children.
        if (count == 0) {
            for (Py_ssize_t i = pos; i < newCount; ++i)
                if (api.appendChildToElement(asElement(parent.get()), asElement(PyList_GET_ITEM(fresh.get(), i))) < 0)
                    return -1;
            return 0;
        }
        if (start <= 0) {
            // before the first sibling, each new one in front of it: the given order stays
            Ref<> first = borrow(PyList_GET_ITEM(siblings.get(), 0));
            for (Py_ssize_t i = pos; i < newCount; ++i) {
                Ref<> done = steal(PyObject_CallMethod(first.get(), "addprevious", "O", PyList_GET_ITEM(fresh.get(), i)));
                if (!done) return -1;
            }
            return 0;
        }
        // Otherwise they go after the sibling just before start: [1:1] on three a elements inserts
        // after the first.
        anchor = borrow(PyList_GET_ITEM(siblings.get(), start - 1));
    }
    // The anchor moves to each element after it is placed, so the given order is kept.
    for (Py_ssize_t i = pos; i < newCount; ++i) {
        PyObject* element = PyList_GET_ITEM(fresh.get(), i);
        Ref<> done = steal(PyObject_CallMethod(anchor.get(), method, "O", element));
        if (!done) return -1;
        anchor = borrow(element);
    }
    return 0;
}

// Deletion by key: a text key removes the named child; a slice or position removes siblings.
int deleteItem(PyObject* op, PyObject* key) noexcept {
    // A str or bytes key removes self's first child of that name, raising AttributeError when
    // there is none.
    KruxElement* self = asElement(op);
    if (PyUnicode_Check(key) || PyBytes_Check(key)) {
        Ref<> child = steal(lookupChildOrRaise(self, key));
        return child ? removeChild(op, child.get()) : -1;
    }
    Ref<> parent = steal(getParent(op));
    if (!parent) return -1;
    // Removing siblings needs a parent, so on a root any non-text key raises TypeError.
    if (parent.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, msg::kDeleteFromRoot);
        return -1;
    }
    if (Py_TYPE(key) == &PySlice_Type) {
        // A slice removes the same-tag siblings it selects, e.g. del r.a[1:] keeps only the first
        // a.
        Ref<> siblings = steal(siblingList(op));
        if (!siblings) return -1;
        Ref<> selected = steal(PyObject_GetItem(siblings.get(), key));
        if (!selected) return -1;
        Ref<> remove = steal(PyObject_GetAttrString(parent.get(), "remove"));
        if (!remove) return -1;
        Ref<> items = steal(PySequence_Fast(selected.get(), "expected a list"));
        if (!items) return -1;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
            Ref<> done = steal(PyObject_CallOneArg(remove.get(), PySequence_Fast_GET_ITEM(items.get(), i)));
            if (!done) return -1;
        }
        return 0;
    }
    // A position is resolved through the Python __getitem__ method and the element found is
    // removed from the parent: del r.a[-1] removes the last a.
    Ref<> item = steal(PyObject_CallMethod(op, "__getitem__", "O", key));
    return item ? removeChild(parent.get(), item.get()) : -1;
}

int objectifiedAssSubscript(PyObject* op, PyObject* key, PyObject* value) noexcept {
    if (!value) return deleteItem(op, key);
    KruxElement* self = asElement(op);
    // A text key is a child assignment; unlike attribute assignment it does not treat text, tail,
    // tag or base specially, so self["tag"] = v writes a child called tag.
    if (PyUnicode_Check(key) || PyBytes_Check(key)) return assignChild(self, key, value);
    if (assertValidNode(self) < 0) return -1;
    // the root element's parent is its document: no sibling of it can be replaced
    if (!hasElementParent(self->node)) {
        PyErr_SetString(PyExc_TypeError, msg::kAssignToRoot);
        return -1;
    }
    // A slice may select no siblings at all and still insert; see assignSlice.
    if (Py_TYPE(key) == &PySlice_Type) return assignSlice(op, key, value);
    Ref<> zero = steal(PyLong_FromLong(0));
    if (!zero) return -1;
    // Comparing the key and converting it can run Python code, so the node and its parent are
    // checked again below.
    int negative = PyObject_RichCompareBool(key, zero.get(), Py_LT);
    if (negative < 0) return -1;
    Py_ssize_t n = PyNumber_AsSsize_t(key, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return -1;
    if (assertValidNode(self) < 0 || !hasElementParent(self->node)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, msg::kAssignToRoot);
        return -1;
    }
    // -1 picks the last same-tag sibling, 0 the first, counted across the whole run, not from
    // self.
    xmlNode* found = siblingAt(self->node, negative && n >= 0 ? -n - 1 : n);
    if (!found) return raiseIndexError(key);
    // The sibling is wrapped and replaced by the same conversion rules as attribute assignment.
    Ref<> sibling = steal(proxyOf(self, found));
    return sibling ? replaceElement(asElement(sibling.get()), value) : -1;
}

// ---- methods ----------------------------------------------------------------------------------------------------

PyObject* objectifiedReduce(PyObject* op, PyObject*) noexcept { return pickleReduceElement(op); }

// The node kinds counted as children: elements, entity references, processing instructions and
// comments.
bool isElementLike(const xmlNode* c) noexcept {
    return c->type == XML_ELEMENT_NODE || c->type == XML_ENTITY_REF_NODE || c->type == XML_PI_NODE ||
           c->type == XML_COMMENT_NODE;
}

// Counts children of every name: <r><a/><!--c--><b/></r> gives 3.
PyObject* objectifiedCountchildren(PyObject* op, PyObject*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    Py_ssize_t count = 0;
    for (xmlNode* c = self->node->children; c; c = c->next) count += isElementLike(c);
    return PyLong_FromSsize_t(count);
}

// The main module's getchildren(): the children as they were when it took them, whatever their class
// lookups do meanwhile.
PyObject* objectifiedGetchildren(PyObject* op, PyObject*) noexcept {
    // Looked up in the base element type's own dict, not through self: that would find this method
    // again and call itself. The entry is borrowed, hence the reference held below during the
    // call.
    PyObject* method = PyDict_GetItemWithError(state.elementType->tp_dict, rovevarirNames.getchildren);  // borrowed
    if (!method) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, rovevarirNames.getchildren);
        return nullptr;
    }
    Ref<> keep = borrow(method);
    return PyObject_CallOneArg(method, op);
}

// Child lookup without the generic attribute step, so el.__getattr__("countchildren") returns a
// child even though the method shadows it as an attribute.
PyObject* objectifiedGetattrMethod(PyObject* op, PyObject* tag) noexcept { return lookupChildOrRaise(asElement(op), tag); }

// Both arguments are required. Unlike attribute assignment it always appends and never replaces,
// and a list or tuple adds one child per item.
PyObject* objectifiedAddattr(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"tag", "value"};
    PyObject* v[2] = {};
    if (parseArguments(signature("addattr", names, 2, 2), args, nargs, kwnames, v) < 0) return nullptr;
    KruxElement* self = asElement(op);
    Ref<> fullTag = steal(buildChildTag(self, v[0]));
    if (!fullTag || appendValue(self, fullTag.get(), v[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Appends the path of node and of every descendant element (depth first) to result.
int addDescendantPaths(KruxElement* owner, xmlNode* node, PyObject* path, PyObject* result) noexcept {
    // Each recursion level counts against the interpreter's recursion limit, so a very deep tree
    // raises RecursionError; the Leave guard releases the level on every return once entry
    // succeeded.
    if (enterNestedCall(" in descendantpaths")) return -1;
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    Ref<> dot = steal(text("."));
    if (!dot) return -1;
    // The node's own path is added before its children's, so results come out in preorder.
    Ref<> joined = steal(PyUnicode_Join(dot.get(), path));
    if (!joined || PyList_Append(result, joined.get()) < 0) return -1;
    // Counts are kept per parent, so numbering restarts under each node.
    Ref<> counts = steal(PyDict_New());
    if (!counts) return -1;
    for (xmlNode* c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        Ref<> tag;
        // href pointers are compared, not their text. A child sharing the parent's href gets its
        // bare name, a child with no namespace under a namespaced parent gets "{}name", and any
        // other child gets its full "{uri}name".
        if (nsHref(c) == nsHref(node))
            tag = steal(api.pyunicode(c->name));
        else if (nsHref(node) && !nsHref(c))
            tag = steal(PyUnicode_FromFormat("{}%s", reinterpret_cast<const char*>(c->name)));
        else
            tag = steal(api.namespacedName(c));
        if (!tag) return -1;
        PyObject* count = PyDict_GetItemWithError(counts.get(), tag.get());  // borrowed
        if (!count && PyErr_Occurred()) return -1;
        Ref<> stepTag;
        // The first child with a tag keeps the plain name; later ones get the count before the
        // increment: the second c is "c[1]", the third "c[2]", matching index access.
        if (!count) {
            Ref<> one = steal(PyLong_FromLong(1));
            if (!one || PyDict_SetItem(counts.get(), tag.get(), one.get()) < 0) return -1;
            stepTag = std::move(tag);
        } else {
            Ref<> c0 = borrow(count);
            Ref<> next = steal(PyLong_FromSsize_t(PyLong_AsSsize_t(c0.get()) + 1));
            if (!next || PyDict_SetItem(counts.get(), tag.get(), next.get()) < 0) return -1;
            stepTag = steal(PyUnicode_FromFormat("%U[%S]", tag.get(), c0.get()));
        }
        if (!stepTag || PyList_Append(path, stepTag.get()) < 0) return -1;
        // The step is pushed onto path for the recursion and popped afterwards, so path always
        // holds just the chain from the top.
        if (addDescendantPaths(owner, c, path, result) < 0) return -1;
        if (PySequence_DelItem(path, PyList_GET_SIZE(path) - 1) < 0) return -1;
    }
    return 0;
}

PyObject* objectifiedDescendantpaths(PyObject* op, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept {
    static const char* const names[] = {"prefix"};
    PyObject* v[1] = {Py_None};
    // prefix is optional and defaults to None.
    if (parseArguments(signature("descendantpaths", names, 1, 0), args, nargs, kwnames, v) < 0) return nullptr;
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    Ref<> prefix = borrow(v[0]);
    // A prefix that is neither text nor bytes is taken as a sequence of parts and joined with
    // dots: ["a", "b"] becomes "a.b".
    if (prefix.get() != Py_None && !PyUnicode_Check(prefix.get()) && !PyBytes_Check(prefix.get())) {
        Ref<> dot = steal(text("."));
        if (!dot) return nullptr;
        prefix = steal(PyUnicode_Join(dot.get(), prefix.get()));
        if (!prefix) return nullptr;
    }
    // The top entry is self's full tag, braces included when it has a namespace.
    Ref<> tag = steal(api.namespacedName(self->node));
    if (!tag) return nullptr;
    // None or an empty prefix adds nothing.
    int nonEmpty = prefix.get() == Py_None ? 0 : PyObject_IsTrue(prefix.get());
    if (nonEmpty < 0) return nullptr;
    if (nonEmpty) {
        // A dot is added unless the prefix already ends in one: prefix "doc" and tag "r" give
        // "doc.r" first, then "doc.r.c", "doc.r.c[1]" and so on.
        if (!PyUnicode_Check(prefix.get()) || PyUnicode_READ_CHAR(prefix.get(), PyUnicode_GET_LENGTH(prefix.get()) - 1) != '.') {
            Ref<> dot = steal(text("."));
            if (!dot || !(prefix = steal(PyNumber_Add(prefix.get(), dot.get())))) return nullptr;
        }
        tag = steal(PyNumber_Add(prefix.get(), tag.get()));
        if (!tag) return nullptr;
    }
    Ref<> path = steal(PyList_New(0));
    Ref<> result = steal(PyList_New(0));
    if (!path || !result || PyList_Append(path.get(), tag.get()) < 0) return nullptr;
    if (addDescendantPaths(self, self->node, path.get(), result.get()) < 0) return nullptr;
    return result.release();
}

PyObject* objectifiedText(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    // Unlike str(), this gives None for an element without text.
    return api.textOf(self->node);
}

// A dict from local name to the first child of that name (children in other namespaces left out).
PyObject* objectifiedDict(PyObject* op, void*) noexcept {
    KruxElement* self = asElement(op);
    if (assertValidNode(self) < 0) return nullptr;
    Ref<> result = steal(PyDict_New());
    if (!result) return nullptr;
    // an owned copy: the children's class lookups below may free the declaration it comes from
    Ref<> uri;
    if (const xmlChar* found = nsHref(self->node)) {
        uri = steal(PyBytes_FromString(reinterpret_cast<const char*>(found)));
        if (!uri) return nullptr;
    }
    const xmlChar* href = uri ? reinterpret_cast<const xmlChar*>(PyBytes_AS_STRING(uri.get())) : nullptr;
    // loop invariant: c is a child of self's node; only proxyOf runs Python code
    xmlNode* c = self->node->children;
    while (c) {
        // With a namespace, only element children in that same namespace are kept; without one,
        // element-like children that have no namespace are kept, comments and processing
        // instructions among them.
        if (href ? (c->type != XML_ELEMENT_NODE || !sameHref(nsHref(c), href)) : (!isElementLike(c) || nsHref(c))) {
            c = c->next;
            continue;
        }
        Ref<> key = steal(api.pyunicode(c->name));
        if (!key) return nullptr;
        // The first child seen for each name wins; later ones are skipped.
        int present = PyDict_Contains(result.get(), key.get());
        if (present < 0) return nullptr;
        if (present) {
            c = c->next;
            continue;
        }
        Ref<> child = steal(proxyOf(self, c));
        if (!child || PyDict_SetItem(result.get(), key.get(), child.get()) < 0) return nullptr;
        // c is kept by its proxy in the result; a lookup that moved it elsewhere sends the scan back to the
        // first child (names already taken are passed over)
        c = c->parent == self->node ? c->next : self->node->children;
    }
    return result.release();
}

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The two methods taking keywords use the fast-call convention and are cast through asCFunction to
// fit the table's function type.
PyMethodDef objectifiedMethods[] = {
    {"__reduce__", objectifiedReduce, METH_NOARGS, "__reduce__(self)\n--\n\n"},
    {"countchildren", objectifiedCountchildren, METH_NOARGS,
     "countchildren(self)\n--\n\nReturn the number of children of this element, regardless of their\n"
     "        name.\n        "},
    {"getchildren", objectifiedGetchildren, METH_NOARGS,
     "getchildren(self)\n--\n\nReturns a sequence of all direct children.  The elements are\n"
     "        returned in document order.\n        "},
    {"__getattr__", objectifiedGetattrMethod, METH_O, "__getattr__($self, tag, /)\n--\n\nReturn the (first) child with the given tag name.  If no namespace\n"
     "        is provided, the child will be looked up in the same one as self.\n        "},
    {"addattr", asCFunction(objectifiedAddattr), METH_FASTCALL | METH_KEYWORDS,
     "addattr($self, tag, value)\n--\n\nAdd a child value to the element.\n\n"
     "        As opposed to append(), it sets a data value, not an element.\n        "},
    {"descendantpaths", asCFunction(objectifiedDescendantpaths), METH_FASTCALL | METH_KEYWORDS,
     "descendantpaths($self, prefix=None)\n--\n\nReturns a list of object path expressions for all descendants.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

// text has no setter, so it is read-only here too; __dict__ is rebuilt from the children each time
// it is read.
PyGetSetDef objectifiedGetSet[] = {
    {"text", objectifiedText, nullptr, nullptr, nullptr},
    {"__dict__", objectifiedDict, nullptr,
     "A fake implementation for __dict__ to support dir() etc.\n\n"
     "        Note that this only considers the first child with a given name.\n        ",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Length and integer indexing for the sequence protocol.
PySequenceMethods objectifiedAsSequence = {
    .sq_length = objectifiedLength,
    .sq_item = objectifiedItem,
};

// For self[key] the mapping slot is used, so text keys, slices and integers all go through
// objectifiedSubscript.
PyMappingMethods objectifiedAsMapping = {
    .mp_length = objectifiedLength,
    .mp_subscript = objectifiedSubscript,
    .mp_ass_subscript = objectifiedAssSubscript,
};

}  // namespace

// ---- shared with the other units ---------------------------------------------------------------------------------

PyObject* lookupChild(KruxElement* parent, PyObject* tag) noexcept {
    // Unlike lookupChildOrRaise, an absent child gives a new reference to None rather than an
    // error; assignChild uses that to choose between append and replace.
    xmlNode* found;
    if (findChildNode(parent, tag, &found) < 0) return nullptr;
    return found ? proxyOf(parent, found) : newRef(Py_None);
}

// When no child matches, the AttributeError shows the full tag, e.g. "no such child: {urn:a}c"; if
// building that tag fails, its error is left set instead.
PyObject* lookupChildOrRaise(KruxElement* parent, PyObject* tag) noexcept {
    xmlNode* found;
    if (findChildNode(parent, tag, &found) < 0) return nullptr;
    if (found) return proxyOf(parent, found);
    Ref<> fullTag = steal(buildChildTag(parent, tag));
    if (fullTag) PyErr_Format(PyExc_AttributeError, msg::kNoSuchChild, fullTag.get());
    return nullptr;
}

// A bare name takes the parent's namespace: under {urn:a}r, "c" becomes {urn:a}c, while "{urn:b}c"
// keeps urn:b.
PyObject* buildChildTag(KruxElement* parent, PyObject* tag) noexcept {
    if (assertValidNode(parent) < 0) return nullptr;
    SplitTag split;
    if (splitTag(tag, split, false) < 0) return nullptr;
    const xmlChar* href = split.ns ? reinterpret_cast<const xmlChar*>(split.ns) : nsHref(parent->node);
    return api.namespacedNameFromNsName(href, reinterpret_cast<const xmlChar*>(split.name));
}

int appendValue(KruxElement* parent, PyObject* tag, PyObject* value) noexcept {
    // nested sequences recurse: a list that holds itself ends in RecursionError
    if (enterNestedCall(" while appending values")) return -1;
    // The level entered above is always left again, whatever appendValueGuarded returned.
    int rc = appendValueGuarded(parent, tag, value);
    Py_LeaveRecursiveCall();
    return rc;
}

// Three cases: an element value becomes a copy carrying this element's tag; a list or tuple is
// assigned to the full slice, replacing every same-tag sibling with one element per item (one x
// and r.x = [1, 2, 3] gives three); anything else fills a fresh element from makeelement.
int replaceElement(KruxElement* element, PyObject* value) noexcept {
    PyObject* op = reinterpret_cast<PyObject*>(element);
    if (assertValidNode(element) < 0) return -1;
    Ref<> fresh;
    if (isElement(value)) {
        Ref<> tag = steal(PyObject_GetAttrString(op, "tag"));
        if (!tag || !(fresh = steal(copyWithTag(element, value, tag.get())))) return -1;
    } else if (isSequenceValue(value)) {
        Ref<> all = steal(PySlice_New(nullptr, nullptr, nullptr));
        // The slice assignment does its own root check and placement, so this case returns here.
        return all ? PyObject_SetItem(op, all.get(), value) : -1;
    } else {
        Ref<> tag = steal(PyObject_GetAttrString(op, "tag"));
        if (!tag) return -1;
        fresh = steal(PyObject_CallMethod(op, "makeelement", "O", tag.get()));
        if (!fresh) return -1;
        // makeelement is a Python method and may return anything, so its result is checked to be
        // an element before it is filled.
        if (!isElement(fresh.get())) {
            PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(fresh.get())->tp_name, state.elementType->tp_name);
            return -1;
        }
        if (setElementValue(asElement(fresh.get()), value) < 0) return -1;
    }
    Ref<> parent = steal(getParent(op));
    if (!parent) return -1;
    // The new element is built before the root check, so on a root a conversion error raises
    // before the TypeError.
    if (parent.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, msg::kAssignToRoot);
        return -1;
    }
    // The parent's replace puts the new element in this one's place.
    Ref<> done = steal(PyObject_CallMethod(parent.get(), "replace", "OO", op, fresh.get()));
    return done ? 0 : -1;
}

int setElementValue(KruxElement* element, PyObject* value) noexcept {
    if (assertValidNode(element) < 0) return -1;
    // None is written as xsi:nil="true" with no text.
    if (value == Py_None) {
        Ref<> trueText = steal(text("true"));
        if (!trueText || api.setAttributeValue(element, state.xsiNilAttr, trueText.get()) < 0) return -1;
        return api.setNodeText(element->node, Py_None);
    }
    // An element value replaces the element as a whole instead of setting its text.
    if (isElement(value)) return replaceElement(element, value);
    // Any other value first clears a previous xsi:nil.
    if (dropAttribute(element->node, state.xsiNs.x(), reinterpret_cast<const xmlChar*>("nil")) < 0) return -1;
    Ref<> typeName, pytype, content;
    // Text and bytes are stored unchanged under the type name "str"; other values are named by
    // typeNameOf.
    if (PyUnicode_Check(value) || PyBytes_Check(value)) {
        if (!(typeName = steal(text("str")))) return -1;
        pytype = borrow(registeredType(typeName.get()));
        content = borrow(value);
    } else {
        if (!(typeName = steal(typeNameOf(value)))) return -1;
        pytype = borrow(registeredType(typeName.get()));
        PyObject* stringify = pytype ? reinterpret_cast<PyTypeEntry*>(pytype.get())->stringify : nullptr;
        // A registered type's stringify gives the text; without one, str(value) is used.
        content = steal(stringify ? PyObject_CallOneArg(stringify, value) : PyObject_Str(value));
        if (!content) return -1;
    }
    // A registered type name is written to the pytype attribute; otherwise any earlier one is
    // removed, so a stale type annotation does not remain.
    if (pytype) {
        Ref<> attribute = steal(pytypeAttribute());
        if (!attribute || api.setAttributeValue(element, attribute.get(), typeName.get()) < 0) return -1;
    } else {
        if (dropAttribute(element->node, state.pytypeNs.x(), state.pytypeAttrName.x()) < 0) return -1;
    }
    if (assertValidNode(element) < 0) return -1;  // stringify may have run anything
    return api.setNodeText(element->node, content.get());
}

// Nothing needs setting up beyond the static type; it always reports success.
int readyObjectified() noexcept { return 0; }

// The instance layout is exactly KruxElement, with no extra fields; BASETYPE allows subclassing.
PyTypeObject ObjectifiedElementType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir.ObjectifiedElement",
    .tp_basicsize = sizeof(KruxElement),
    .tp_as_sequence = &objectifiedAsSequence,
    .tp_as_mapping = &objectifiedAsMapping,
    .tp_str = objectifiedStr,
    .tp_getattro = objectifiedGetattro,
    .tp_setattro = objectifiedSetattro,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,  // collector support inherited from _Element
    .tp_doc = "Main XML Element class.\n\n"
              "    Element children are accessed as object attributes.  Multiple children\n"
              "    with the same name are available through a list index.  Example::\n\n"
              "       >>> root = XML(\"<root><c1><c2>0</c2><c2>1</c2></c1></root>\")\n"
              "       >>> second_c2 = root.c1.c2[1]\n"
              "       >>> print(second_c2.text)\n"
              "       1\n\n"
              "    Note that you cannot (and must not) instantiate this class or its\n"
              "    subclasses.\n    ",
    .tp_iter = objectifiedIter,
    .tp_methods = objectifiedMethods,
    .tp_getset = objectifiedGetSet,
};

}  // namespace krux::rovevarir
