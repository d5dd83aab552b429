// _Element's iteration methods, its tree view and makeelement: short tests of node links, then one of
// the iterator classes with the tag selection the caller gave.
#include "arbo/iterate/navigation.h"

#include <libxml/tree.h>

#include "core/args.h"
#include "arbo/tree/elementtree.h"
#include "arbo/iterate/iterators.h"
#include "krux/arbo.h"
#include "arbo/base/startup.h"
#include "arbo/tree/proxy.h"
#include "arbo/tree/elementfactory.h"
#include "core/ref.h"

namespace krux {

namespace {

// The cast is unchecked: these functions are only installed as methods of the _Element type, so op
// is taken to be a KruxElement.
KruxElement* asElement(PyObject* op) noexcept { return reinterpret_cast<KruxElement*>(op); }

// The arguments of (tag=None, *tags, <flag>=default): the tag tuple (the further tags, then tag when
// it is not None) and the flag object (nullptr when not given).
struct TagArgs {
    // Owned tuple of the selected tags, built by parse; it is empty when no tag was given, and it
    // is handed to the iterator constructors as it stands.
    Ref<> tags;
    // Holds the flag argument only while the method runs; it is read once by truth and never
    // stored.
    PyObject* flag = nullptr;  // borrowed from the call

    // Tuple order: the further positional tags first, then tag. For example, iterchildren("a",
    // "b", "c") gives nargs 3, tag "a" and further 2, so the tuple is ("b", "c", "a"). A tag of
    // None is left out, so iter(None, "x") gives ("x",). Returns -1 with the exception set.
    int parse(const char* fname, const char* flagName, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames) noexcept {
        const char* const names[] = {"tag", flagName};
        // tag defaults to None, and the flag stays nullptr so that truth can tell "not given" from
        // a given false.
        PyObject* values[2] = {Py_None, nullptr};
        // Without a flag name the signature keeps only its first entry, so these methods accept
        // tag and the extra tags only.
        Signature sig = signature(fname, names, 1, 0, 0, true).first(flagName ? 2 : 1);
        if (parseArguments(sig, args, nargs, kwnames, values) < 0) return -1;
        PyObject* tag = values[0];
        flag = values[1];
        Py_ssize_t further = nargs > 1 ? nargs - 1 : 0;
        // PyTuple_SET_ITEM steals a reference into the fresh tuple, hence the newRef on each
        // stored argument.
        tags = steal(PyTuple_New(further + (tag != Py_None)));
        if (!tags) return -1;
        for (Py_ssize_t i = 0; i < further; ++i) PyTuple_SET_ITEM(tags.get(), i, newRef(args[i + 1]));
        if (tag != Py_None) PyTuple_SET_ITEM(tags.get(), further, newRef(tag));
        return 0;
    }
    // The flag's truth value, or fallback when it was not given; -1 on error.
    int truth(bool fallback) const noexcept { return flag ? PyObject_IsTrue(flag) : fallback; }
};

// Reuses the module's shared empty iterator when it exists. Otherwise it iterates a new empty
// tuple. Returns a new reference, or nullptr with an exception.
PyObject* emptyIterator() noexcept {
    PyObject* empty = moduleEmptyIterator();
    if (empty) return newRef(empty);
    Ref<> none = steal(PyTuple_New(0));
    return none ? PyObject_GetIter(none.get()) : nullptr;
}

PyObject* elementItersiblings(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    TagArgs a;
    if (a.parse("itersiblings", "preceding", args, nargs, kwnames) < 0) return nullptr;
    // preceding defaults to false; -1 from PyObject_IsTrue passes the error on.
    int preceding = a.truth(false);
    if (preceding < 0) return nullptr;
    KruxElement* self = asElement(op);
    // Short test: with a node but no sibling in the chosen direction, no sibling iterator is
    // built. A proxy without a node still goes to the constructor.
    if (self->node && !(preceding ? self->node->prev : self->node->next)) return emptyIterator();
    return newSiblingsIterator(self, a.tags.get(), preceding);
}

PyObject* elementIterancestors(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    TagArgs a;
    if (a.parse("iterancestors", nullptr, args, nargs, kwnames) < 0) return nullptr;
    KruxElement* self = asElement(op);
    // An element without a parent has no ancestors, so the shared empty iterator is returned.
    if (self->node && !self->node->parent) return emptyIterator();
    return newAncestorsIterator(self, a.tags.get());
}

PyObject* elementIterdescendants(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    TagArgs a;
    if (a.parse("iterdescendants", nullptr, args, nargs, kwnames) < 0) return nullptr;
    KruxElement* self = asElement(op);
    // No children means no descendants. The false argument leaves the element itself out, unlike
    // iter.
    if (self->node && !self->node->children) return emptyIterator();
    return newDepthFirstIterator(self, a.tags.get(), false);
}

PyObject* elementIterchildren(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    TagArgs a;
    if (a.parse("iterchildren", "reversed", args, nargs, kwnames) < 0) return nullptr;
    // reversed defaults to false, and an error from its truth test ends the call.
    int reversed = a.truth(false);
    if (reversed < 0) return nullptr;
    KruxElement* self = asElement(op);
    // A childless node gets the empty iterator whatever the direction.
    if (self->node && !self->node->children) return emptyIterator();
    return newChildIterator(self, a.tags.get(), reversed);
}

// No short test here, since the element itself can be yielded even when it has no children; the
// true argument includes it.
PyObject* elementIterMeth(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    TagArgs a;
    if (a.parse("iter", nullptr, args, nargs, kwnames) < 0) return nullptr;
    return newDepthFirstIterator(asElement(op), a.tags.get(), true);
}

// The same construction as iter, with only the reported function name differing.
PyObject* elementGetiterator(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    TagArgs a;
    if (a.parse("getiterator", nullptr, args, nargs, kwnames) < 0) return nullptr;
    return newDepthFirstIterator(asElement(op), a.tags.get(), true);
}

PyObject* elementItertext(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    TagArgs a;
    if (a.parse("itertext", "with_tail", args, nargs, kwnames) < 0) return nullptr;
    // with_tail defaults to true when not given.
    int withTail = a.truth(true);
    if (withTail < 0) return nullptr;
    return newTextIterator(asElement(op), a.tags.get(), withTail);
}

// The element's document, asserted valid; a proxy never bound has none and fails as invalid.
KruxDocument* validDocumentOf(KruxElement* self) noexcept {
    // A document pointer that is missing or not a document first gets assertValidNode's own error.
    // Only if the node itself passes is "invalid document" raised.
    PyObject* doc = reinterpret_cast<PyObject*>(self->document);
    if (!doc || !isDocument(doc)) {
        if (assertValidNode(self) < 0) return nullptr;
        PyErr_SetString(PyExc_AssertionError, "invalid document");
        return nullptr;
    }
    // Even a document of the right type must still pass its own validity check before it is
    // returned.
    if (assertValidDoc(self->document) < 0) return nullptr;
    return self->document;
}

PyObject* elementGetroottree(PyObject* op, PyObject*) noexcept {
    KruxDocument* doc = validDocumentOf(asElement(op));
    if (!doc) return nullptr;
    // Holds a strong reference to the document for the duration of newElementTree.
    Ref<> keep = borrow(reinterpret_cast<PyObject*>(doc));
    return newElementTree(keep.get(), Py_None, nullptr);
}

PyObject* elementMakeelement(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // _tag has no default and is required; attrib and nsmap default to None, and any further
    // keywords are gathered in extra.
    PyObject* values[3] = {nullptr, Py_None, Py_None};
    Ref<> extra;
    // The arguments are parsed before the document is checked, so a bad call fails on its
    // arguments even for an invalid element.
    if (parseArguments(kMakeelementSignature, args, nargs, kwnames, values, &extra) < 0) return nullptr;
    KruxDocument* doc = validDocumentOf(asElement(op));
    if (!doc) return nullptr;
    Ref<> keep = borrow(reinterpret_cast<PyObject*>(doc));
    // The new element is made in this element's document, not attached to any node, with extra
    // passing the remaining keywords through.
    return createElement(values[0], doc, nullptr, Py_None, Py_None, values[1], values[2], extra.get());
}

// Most entries take tag plus *tags through fastMethod; getroottree takes no arguments. The
// all-null entry ends the table.
PyMethodDef navigationMethods[] = {
    fastMethod("itersiblings", elementItersiblings,
               "itersiblings($self, tag=None, *tags, preceding=False)\n--\n\n"
               "Iterate over the following or preceding siblings of this element.\n\n"
               "        The direction is determined by the 'preceding' keyword argument.\n"
               "        Returns an iterator object. Only the siblings that match one of the given\n"
               "        tags are returned; without tags, all element-like siblings are.\n        "),
    fastMethod("iterancestors", elementIterancestors,
               "iterancestors($self, tag=None, *tags)\n--\n\n"
               "Iterate over the ancestors of this element (from parent to parent).\n\n"
               "        Only the ancestors that match one of the given tags are returned.\n        "),
    fastMethod("iterdescendants", elementIterdescendants,
               "iterdescendants($self, tag=None, *tags)\n--\n\n"
               "Iterate over the descendants of this element in document order.\n\n"
               "        The element itself is not included. Only the descendants that match\n"
               "        one of the given tags are returned.\n        "),
    fastMethod("iterchildren", elementIterchildren,
               "iterchildren($self, tag=None, *tags, reversed=False)\n--\n\n"
               "Iterate over the children of this element.\n\n"
               "        With 'reversed' true, the children are returned last to first. Only the\n"
               "        children that match one of the given tags are returned.\n        "),
    fastMethod("iter", elementIterMeth,
               "iter($self, tag=None, *tags)\n--\n\n"
               "Iterate over this element and all its descendants in document order.\n\n"
               "        Only the elements that match one of the given tags are returned;\n"
               "        Comment, ProcessingInstruction, Entity and Element select node kinds.\n        "),
    fastMethod("getiterator", elementGetiterator,
               "getiterator($self, tag=None, *tags)\n--\n\n"
               "The same as iter(): iterate over this element and its descendants.\n        "),
    fastMethod("itertext", elementItertext,
               "itertext($self, tag=None, *tags, with_tail=True)\n--\n\n"
               "Iterate over the text content of the subtree.\n\n"
               "        Tags restrict the text to that of the matching elements; with\n"
               "        'with_tail' false, tail texts are left out.\n        "),
    {"getroottree", elementGetroottree, METH_NOARGS,
     "getroottree(self)\n--\n\n"
     "Return an ElementTree for the root node of the document that\n"
     "        contains this element.\n        "},
    {"makeelement", asCFunction(elementMakeelement),
     kFastKeywords,
     "makeelement($self, _tag, attrib=None, nsmap=None, **_extra)\n--\n\n"
     "Create a new element in the same document as this element.\n        "},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Installs the table on _Element; the module argument is not used.
int addElementNavigationMethods(PyObject*) noexcept { return addTypeMethods(&KruxElementType, navigationMethods); }

}  // namespace krux
