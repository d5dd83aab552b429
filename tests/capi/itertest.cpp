// _kruxitertest: a test-only module that drives krux.arbo's tag matchers and element iterators through
// their published __vtable__ capsules and object layouts, as the data-binding module does.
#include <Python.h>
#include <libxml/tree.h>

#include "arbo/iterate/iterators.h"
#include "krux/arbo.h"
#include "core/ref.h"
#include "arbo/tree/tagmatch.h"

namespace krux::test {
namespace {

// Looks up __vtable__ on the object's type, not on the instance, and returns the pointer inside
// that capsule as the operation table Ops. It returns nullptr with the Python error left set when
// the attribute is missing. Because the capsule name passed is nullptr, only an unnamed capsule
// yields its pointer.
template <typename Ops>
const Ops* opsOf(PyObject* obj) {
    Ref<> capsule = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__vtable__"));
    if (!capsule) return nullptr;
    return static_cast<const Ops*>(PyCapsule_GetPointer(capsule.get(), nullptr));
}

// These casts check nothing: every caller must pass an object whose layout starts like the named
// struct.
KruxMultiTagMatcher* asMulti(PyObject* obj) { return reinterpret_cast<KruxMultiTagMatcher*>(obj); }
KruxElement* asElement(PyObject* obj) { return reinterpret_cast<KruxElement*>(obj); }

// The matcher an axis iterator holds.
PyObject* matcherOf(PyObject*, PyObject* it) {
    // Reads the iterator's matcher field directly, without checking that it is an axis iterator.
    return newRef(reinterpret_cast<KruxElementMatchIterator*>(it)->matcher);
}

PyObject* multiState(PyObject*, PyObject* m) {
    auto ops = opsOf<MultiTagMatcherOps>(m);
    if (!ops) return nullptr;
    KruxMultiTagMatcher* self = asMulti(m);
    // Builds a dict of the matcher's fields, plus the results of the matchesNothing and
    // matchesNoAttribute operations as ints.
    return Py_BuildValue("{sOsnsisOsisi}", "tags", self->tagList, "count", static_cast<Py_ssize_t>(self->nameCount),
                         "types", self->nodeTypes, "doc", self->cachedDoc, "nothing", ops->matchesNothing(self),
                         "no_attribute", ops->matchesNoAttribute(self));
}

PyObject* multiCache(PyObject*, PyObject* args) {
    PyObject *m, *element;
    int force = 0;
    // force is optional and defaults to 0; "p" accepts the truth value of any object.
    if (!PyArg_ParseTuple(args, "OO|p", &m, &element, &force)) return nullptr;
    auto ops = opsOf<MultiTagMatcherOps>(m);
    // cacheTags receives the element's document, not its node. A negative result means an
    // exception is already set.
    if (!ops || ops->cacheTags(asMulti(m), asElement(element)->document, force) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* multiMatches(PyObject*, PyObject* args) {
    PyObject *m, *element;
    if (!PyArg_ParseTuple(args, "OO", &m, &element)) return nullptr;
    auto ops = opsOf<MultiTagMatcherOps>(m);
    if (!ops) return nullptr;
    return PyBool_FromLong(ops->matchesNode(asMulti(m), asElement(element)->node));
}

PyObject* multiAccepts(PyObject*, PyObject* args) {
    PyObject* m;
    int type;
    if (!PyArg_ParseTuple(args, "Oi", &m, &type)) return nullptr;
    auto ops = opsOf<MultiTagMatcherOps>(m);
    if (!ops) return nullptr;
    return PyBool_FromLong(ops->acceptsNodeType(asMulti(m), type));
}

// matchesHrefName with href (bytes or None) and the element's own interned name.
PyObject* multiMatchesHrefName(PyObject*, PyObject* args) {
    PyObject *m, *href, *element;
    if (!PyArg_ParseTuple(args, "OOO", &m, &href, &element)) return nullptr;
    auto ops = opsOf<MultiTagMatcherOps>(m);
    if (!ops) return nullptr;
    // None becomes a null href. For anything other than bytes, PyBytes_AsString sets TypeError and
    // returns null, which the next line turns into the failure.
    const xmlChar* uri = href == Py_None ? nullptr : reinterpret_cast<const xmlChar*>(PyBytes_AsString(href));
    if (href != Py_None && !uri) return nullptr;
    // The name always comes from the element itself, so only the href side varies between calls.
    return PyBool_FromLong(ops->matchesHrefName(asMulti(m), uri, asElement(element)->node->name));
}

// matchesAttr for each attribute of the element, in order.
PyObject* multiMatchesAttrs(PyObject*, PyObject* args) {
    PyObject *m, *element;
    if (!PyArg_ParseTuple(args, "OO", &m, &element)) return nullptr;
    auto ops = opsOf<MultiTagMatcherOps>(m);
    if (!ops) return nullptr;
    Ref<> result = steal(PyList_New(0));
    if (!result) return nullptr;
    // Walks the properties list in its stored order and appends one bool per attribute; an element
    // with no attributes gives an empty list.
    for (xmlAttr* a = asElement(element)->node->properties; a; a = a->next) {
        Ref<> flag = steal(PyBool_FromLong(ops->matchesAttr(asMulti(m), a)));
        // On a failed append, the Ref holders drop both the list and the flag before returning.
        if (PyList_Append(result.get(), flag.get()) < 0) return nullptr;
    }
    return result.release();
}

PyObject* multiInit(PyObject*, PyObject* args) {
    PyObject *m, *tags;
    if (!PyArg_ParseTuple(args, "OO", &m, &tags)) return nullptr;
    auto ops = opsOf<MultiTagMatcherOps>(m);
    if (!ops) return nullptr;
    // The result of initTagMatch is returned as it is; nullptr means an exception is set.
    return ops->initTagMatch(asMulti(m), tags);
}

// Steps over every following node in document order, like a sibling-or-descendant walk.
xmlNode* nextInDocument(xmlNode* node) {
    // Only elements are descended into. Otherwise the walk takes the next sibling, and failing
    // that climbs to the parent's sibling. It stops at the first non-element ancestor. For
    // example, in <a><b/><c/></a>, b steps to c; from c it climbs to a, then to the document node,
    // and returns nullptr.
    if (node->type == XML_ELEMENT_NODE && node->children) return node->children;
    while (node) {
        if (node->next) return node->next;
        node = node->parent;
        if (node && node->type != XML_ELEMENT_NODE) return nullptr;
    }
    return nullptr;
}

// An _ElementIterator (or subclass) set up as its creator would: tag through initTagMatch, then a step
// function and the first _storeNext from start.
PyObject* setUpElementIterator(PyObject*, PyObject* args) {
    PyObject *it, *start, *tag;
    if (!PyArg_ParseTuple(args, "OOO", &it, &start, &tag)) return nullptr;
    auto ops = opsOf<KruxElementIteratorOps>(it);
    if (!ops) return nullptr;
    auto* self = reinterpret_cast<KruxElementIterator*>(it);
    // The returned object is only checked for null and then dropped. The cast assumes the iterator
    // begins with the tag-matcher layout.
    Ref<> done = steal(ops->initTagMatch(reinterpret_cast<KruxElementTagMatcher*>(it), tag));
    if (!done) return nullptr;
    self->nextNodeFunc = nextInDocument;
    // The result of storeNext is not used, so a failure can only be seen through the error
    // indicator checked next.
    ops->storeNext(self, asElement(start));
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* tagMatcherState(PyObject*, PyObject* m) {
    auto* self = reinterpret_cast<KruxElementTagMatcher*>(m);
    // "y" turns a null href or name into None.
    return Py_BuildValue("(iyy)", self->nodeType, self->href, self->name);
}

// Every entry has a null docstring; the all-null entry ends the table.
PyMethodDef methods[] = {
    {"matcher_of", matcherOf, METH_O, nullptr},
    {"multi_state", multiState, METH_O, nullptr},
    {"multi_cache", multiCache, METH_VARARGS, nullptr},
    {"multi_matches", multiMatches, METH_VARARGS, nullptr},
    {"multi_accepts", multiAccepts, METH_VARARGS, nullptr},
    {"multi_matches_href_name", multiMatchesHrefName, METH_VARARGS, nullptr},
    {"multi_matches_attrs", multiMatchesAttrs, METH_VARARGS, nullptr},
    {"multi_init", multiInit, METH_VARARGS, nullptr},
    {"set_up_element_iterator", setUpElementIterator, METH_VARARGS, nullptr},
    {"tag_matcher_state", tagMatcherState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// m_size 0 means no per-module state; with slots present, the module is built by multi-phase
// initialisation.
PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "_kruxitertest", nullptr, 0, methods, slots, nullptr, nullptr,
                         nullptr};

}  // namespace
}  // namespace krux::test

// Returns the definition itself; the interpreter then makes the module from it and runs its slots.
extern "C" PyMODINIT_FUNC PyInit__kruxitertest(void) { return PyModuleDef_Init(&krux::test::moduleDef); }
