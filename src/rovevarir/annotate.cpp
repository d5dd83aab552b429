// The text dump of objectified trees, and type annotation: writing the Python type (and the XML Schema type)
// of every element into the tree, and taking those annotations out again.
#include "core/args.h"
#include "rovevarir/rovevarir.h"
#include "core/stackguard.h"
#include "core/walkstep.h"

namespace krux::rovevarir {

namespace {

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

const xmlChar* xmlText(const char* s) noexcept { return reinterpret_cast<const xmlChar*>(s); }

// ---- dump --------------------------------------------------------------------------------------------------------

// The value shown for an element: a data element's repr, else the repr of a text that is more than blanks.
PyObject* dumpValue(PyObject* element) noexcept {
    if (PyObject_TypeCheck(element, &ObjectifiedDataElementType)) return PyObject_Repr(element);
    KruxElement* self = asElement(element);
    if (assertValidNode(self) < 0) return nullptr;
    Ref<> value = steal(api.textOf(self->node));
    if (!value || value.get() == Py_None) return value.release();
    Ref<> stripped = steal(PyObject_CallMethod(value.get(), "strip", nullptr));
    if (!stripped) return nullptr;
    int blank = PyObject_Not(stripped.get());
    if (blank < 0) return nullptr;
    return blank ? newRef(Py_None) : PyObject_Repr(value.get());
}

// The lines of element's attributes, sorted, with the annotation and xsi namespaces shortened.
int dumpAttributes(PyObject* element, PyObject* indentation, PyObject* lines) noexcept {
    Ref<> it = steal(api.iterattributes(asElement(element), 3));
    if (!it) return -1;
    Ref<> pairs = steal(PySequence_List(it.get()));
    if (!pairs || PyList_Sort(pairs.get()) < 0) return -1;
    Ref<> xsiPrefix = steal(PyUnicode_FromFormat("{%U}", state.xsiNs.text));
    Ref<> pytypePrefix = steal(PyUnicode_FromFormat("{%U}", state.pytypeNs.text));
    Ref<> brace = steal(text("{"));
    Ref<> xsiShort = steal(text("xsi:")), pyShort = steal(text("py:"));
    if (!xsiPrefix || !pytypePrefix || !brace || !xsiShort || !pyShort) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
        Ref<> name = borrow(PyTuple_GET_ITEM(pair, 0));
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        int namespaced = PySequence_Contains(name.get(), brace.get());
        if (namespaced < 0) return -1;
        if (namespaced) {
            Ref<> attribute = steal(pytypeAttribute());
            if (!attribute) return -1;
            int isAnnotation = PyObject_RichCompareBool(name.get(), attribute.get(), Py_EQ);
            if (isAnnotation < 0) return -1;
            if (isAnnotation) {
                int isTree = PyObject_RichCompareBool(value, state.treeTypeName, Py_EQ);
                if (isTree < 0) return -1;
                if (isTree) continue;
                if (!(name = steal(PyUnicode_Replace(name.get(), pytypePrefix.get(), pyShort.get(), -1)))) return -1;
            }
            if (!(name = steal(PyUnicode_Replace(name.get(), xsiPrefix.get(), xsiShort.get(), -1)))) return -1;
        }
        Ref<> line = steal(PyUnicode_FromFormat("%U  * %U = %R\n", indentation, name.get(), value));
        if (!line || PyList_Append(lines, line.get()) < 0) return -1;
    }
    return 0;
}

// Appends the head and attribute lines of element, indented by indent levels, to lines.
int dumpLines(PyObject* element, Py_ssize_t indent, PyObject* lines) noexcept {
    Ref<> unit = steal(text("    "));
    if (!unit) return -1;
    Ref<> indentation = steal(PySequence_Repeat(unit.get(), indent));
    if (!indentation) return -1;
    Ref<> value = steal(dumpValue(element));
    if (!value) return -1;
    Ref<> tag = steal(PyObject_GetAttrString(element, "tag"));
    if (!tag) return -1;
    Ref<> typeName = steal(typeNameOf(element));
    if (!typeName) return -1;
    Ref<> head = steal(PyUnicode_FromFormat("%U%S = %S [%U]\n", indentation.get(), tag.get(), value.get(), typeName.get()));
    if (!head || PyList_Append(lines, head.get()) < 0) return -1;
    return dumpAttributes(element, indentation.get(), lines);
}

// The lines of element's subtree, by one depth-first walk (iterwalk): a making that moves its own element, deep
// in the tree, to a place the walk has passed tells the walk as it tells the main module's walks, and the
// element comes once, with its subtree, where it was met; so does code its lines run (a value's __repr__) that
// moves the element being dumped (the walk holds it: _HoldingIterwalk). Each level is one nesting level, as a
// recursion's: a deep tree ends in RecursionError (the indentation grows with the depth), never in a stack overflow.
int dumpWalk(PyObject* element, PyObject* lines) noexcept {
    Py_ssize_t depth = 0;  // the levels entered (nesting levels held)
    auto leaveAll = [&depth]() {
        for (; depth > 0; --depth) Py_LeaveRecursiveCall();
    };
    if (enterNestedCall(" while dumping an element")) return -1;
    ++depth;
    xmlNode* node = asElement(element)->node;
    if (!node || node->type != XML_ELEMENT_NODE) {
        // (a comment, PI or entity reference has no children to walk)
        int rc = dumpLines(element, 0, lines);
        leaveAll();
        return rc;
    }
    Ref<> args = steal(PyTuple_Pack(1, element));
    Ref<> walk = steal(args ? PyObject_Call(state.iterwalk, args.get(), state.dumpWalkOptions) : nullptr);
    if (!walk) {
        leaveAll();
        return -1;
    }
    bool first = true;  // the walk's first start is element's own: its level is entered already
    while (Ref<> item = steal(PyIter_Next(walk.get()))) {
        if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2 ||
            !PyUnicode_Check(PyTuple_GET_ITEM(item.get(), 0))) {
            PyErr_Format(PyExc_TypeError, "iterwalk() gave no (event, node) pair, but %.200s",
                         Py_TYPE(item.get())->tp_name);
            break;
        }
        // ("start", "end", "comment", "pi": a comment or PI is a level without children)
        Py_UCS4 event = PyUnicode_READ_CHAR(PyTuple_GET_ITEM(item.get(), 0), 0);
        if (event == 'e') {
            if (depth > 0) {
                Py_LeaveRecursiveCall();
                --depth;
            }
            continue;
        }
        if (!first) {
            if (enterNestedCall(" while dumping an element")) break;
            ++depth;
        }
        first = false;
        if (dumpLines(PyTuple_GET_ITEM(item.get(), 1), depth - 1, lines) < 0) break;
        if (event != 's') {
            Py_LeaveRecursiveCall();
            --depth;
        }
    }
    leaveAll();
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* enableRecursiveStr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"on"};
    PyObject* v[1] = {Py_True};
    if (parseArguments(signature("enable_recursive_str", names, 1, 0), args, nargs, kwnames, v) < 0) return nullptr;
    int on = PyObject_IsTrue(v[0]);
    if (on < 0) return nullptr;
    state.recursiveStrOn = on;
    Py_RETURN_NONE;
}

PyObject* dumpFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"element"};
    PyObject* v[1] = {};
    if (parseArguments(signature("dump", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    if (!isElement(v[0])) {
        PyErr_Format(PyExc_TypeError, "Argument 'element' has incorrect type (expected %.200s, got %.200s)",
                     state.elementType->tp_name, Py_TYPE(v[0])->tp_name);
        return nullptr;
    }
    return dumpElement(v[0]);
}

// ---- annotation -----------------------------------------------------------------------------------------------

struct AnnotateOptions {
    bool annotateXsi, annotatePytype, ignoreXsi, ignorePytype;
    PyObject* emptyType;      // borrowed from a registry, or nullptr
    PyObject* emptyTypeName;  // the XML Schema name given for empty elements, or nullptr
    PyObject* strType;        // registered "str", or nullptr
    PyObject* noneType;       // registered "NoneType", or nullptr
    struct AnnotateWalkState* walk = nullptr;  // the walk whose annotations these are (its own edits), or nullptr
};

PyObject* typeOf(PyObject* pytype) noexcept { return pytype ? pytype : Py_None; }
PyTypeEntry* entry(PyObject* pytype) noexcept { return reinterpret_cast<PyTypeEntry*>(pytype); }

// The XML Schema type text to write: "prefix:name" with the prefix of the XML Schema declaration in scope.
PyObject* schemaTypeValue(KruxElement* element, PyObject* typeName) noexcept {
    xmlNs* ns = api.findOrBuildNodeNsPrefix(element->document, element->node, state.xsdNs.x(), xmlText("xsd"));
    if (!ns) return nullptr;
    const xmlChar* prefix = ns->prefix && *ns->prefix ? ns->prefix : nullptr;
    Py_ssize_t colon = PyUnicode_FindChar(typeName, ':', 0, PyUnicode_GET_LENGTH(typeName), 1);
    if (colon == -2) return nullptr;
    if (colon >= 0) {
        Ref<> given = steal(PyUnicode_Substring(typeName, 0, colon));
        Ref<> local = steal(PyUnicode_Substring(typeName, colon + 1, PyUnicode_GET_LENGTH(typeName)));
        if (!given || !local) return nullptr;
        if (!prefix) return local.release();
        const char* givenUtf8 = PyUnicode_AsUTF8(given.get());
        if (!givenUtf8) return nullptr;
        if (xmlStrEqual(xmlText(givenUtf8), prefix)) return newRef(typeName);
        return PyUnicode_FromFormat("%s:%U", reinterpret_cast<const char*>(prefix), local.get());
    }
    if (!prefix) return newRef(typeName);
    return PyUnicode_FromFormat("%s:%U", reinterpret_cast<const char*>(prefix), typeName);
}

int setNamespacedAttribute(KruxElement* element, const NameForms& ns, const char* preferredPrefix, PyObject* name,
                           PyObject* value) noexcept {
    // declared first with the preferred prefix, so that the attribute below finds that declaration in scope
    if (!api.findOrBuildNodeNsPrefix(element->document, element->node, ns.x(), xmlText(preferredPrefix))) return -1;
    Ref<> clark = steal(PyUnicode_FromFormat("{%U}%U", ns.text, name));
    return clark ? api.setAttributeValue(element, clark.get(), value) : -1;
}

// The annotation walk's state beside its watch (core/walkstep.h): what an edit of the document it stands in needs
// to tell it.
struct AnnotateWalkState {
    WalkWatch watch;  // linked while the walk stands in a document (zeroed: not linked)
    PyObject* taken;  // strong: the walk's record of the elements it took, or NULL while it records nothing
    xmlNode* top;     // owned by the document: the walked tree's top (held by the walk's stack)
    xmlNode* at;      // owned by the document: the element the walk took last, or stands on while it steps from
                      // it; in the tree as the walk found it while nothing is recorded (the first edit since starts
                      // the record, or is refused)
    bool atDone;      // the walk took at's subtree too
    bool ownEdit;     // the walk writes an annotation (no element moves)
    PyObject* stack;  // borrowed: the walk's list of the proxies of the element it stands in and its ancestors
};

bool isWithin(const xmlNode* node, const xmlNode* top) noexcept {
    for (const xmlNode* x = node; x; x = x->parent)
        if (x == top) return true;
    return false;
}

int annotateElement(KruxElement* element, const AnnotateOptions& o) noexcept {
    xmlNode* node = element->node;
    Ref<> pytype, typeName;
    bool isTree = false;
    Ref<> nil = steal(api.attributeValueFromNsName(node, state.xsiNs.x(), xmlText("nil")));
    if (!nil) return -1;
    if (PyUnicode_Check(nil.get()) && PyUnicode_CompareWithASCIIString(nil.get(), "true") == 0)
        pytype = borrow(o.noneType);
    if (!o.ignoreXsi && !pytype) {
        typeName = steal(api.attributeValueFromNsName(node, state.xsiNs.x(), xmlText("type")));
        if (!typeName) return -1;
        if (typeName.get() == Py_None) {
            typeName = Ref<>();
        } else {
            pytype = borrow(PyDict_GetItemWithError(state.typesBySchemaName, typeName.get()));
            if (!pytype && PyErr_Occurred()) return -1;
            Py_ssize_t colon = PyUnicode_FindChar(typeName.get(), ':', 0, PyUnicode_GET_LENGTH(typeName.get()), 1);
            if (colon == -2) return -1;
            if (!pytype && colon >= 0) {
                typeName = steal(PyUnicode_Substring(typeName.get(), colon + 1, PyUnicode_GET_LENGTH(typeName.get())));
                if (!typeName) return -1;
                pytype = borrow(PyDict_GetItemWithError(state.typesBySchemaName, typeName.get()));
                if (!pytype && PyErr_Occurred()) return -1;
            }
            if (pytype && pytype.get() != o.strType) {
                pytype = steal(checkType(node, pytype.get()));
                if (!pytype) return -1;
                if (pytype.get() == Py_None) {
                    pytype = Ref<>();
                    typeName = Ref<>();
                }
            }
        }
    }
    if (!o.ignorePytype && !pytype) {
        Ref<> annotation = steal(api.attributeValueFromNsName(node, state.pytypeNs.x(), state.pytypeAttrName.x()));
        if (!annotation) return -1;
        if (annotation.get() != Py_None) {
            if (PyObject_RichCompareBool(annotation.get(), state.treeTypeName, Py_EQ) == 1) {
                if (!api.hasChild(node)) pytype = borrow(state.treePyType);
            } else {
                if (PyUnicode_Check(annotation.get()) && PyUnicode_CompareWithASCIIString(annotation.get(), "none") == 0)
                    annotation = steal(text("NoneType"));
                if (!annotation) return -1;
                pytype = borrow(registeredType(annotation.get()));
                if (pytype && pytype.get() != o.strType) {
                    pytype = steal(checkType(node, pytype.get()));
                    if (!pytype) return -1;
                    if (pytype.get() == Py_None) pytype = Ref<>();
                }
            }
        }
    }
    if (!pytype) {
        if (!api.hasChild(node)) {
            Ref<> value = steal(api.textOf(node));
            if (!value) return -1;
            if (value.get() != Py_None) {
                pytype = steal(guessPyType(value.get(), typeOf(o.strType)));
                if (!pytype) return -1;
                if (pytype.get() == Py_None) pytype = Ref<>();
            }
        } else {
            isTree = true;
        }
    }
    if (!pytype) {
        if (api.hasText(node)) {
            pytype = borrow(o.strType);
        } else {
            pytype = borrow(o.emptyType);
            if (!typeName) typeName = borrow(o.emptyTypeName);
        }
    }
    if (pytype) {
        PyObject* schemaTypes = entry(pytype.get())->schemaTypes;
        Py_ssize_t known = PyList_Check(schemaTypes) ? PyList_GET_SIZE(schemaTypes) : 0;
        if (!typeName) {
            if (!isTree && known > 0) typeName = borrow(PyList_GET_ITEM(schemaTypes, 0));
        } else {
            int listed = PySequence_Contains(schemaTypes, typeName.get());
            if (listed < 0) return -1;
            if (!listed) typeName = known > 0 ? borrow(PyList_GET_ITEM(schemaTypes, 0)) : Ref<>();
        }
    }
    // the annotation's own edits move no element: the walk need not record for them
    struct OwnEdit {
        bool* flag;
        explicit OwnEdit(bool* f) noexcept : flag(f) { if (flag) *flag = true; }
        ~OwnEdit() { if (flag) *flag = false; }
    } ownEdit(o.walk ? &o.walk->ownEdit : nullptr);
    if (o.annotateXsi) {
        if (!typeName || isTree) {
            if (dropAttribute(node, state.xsiNs.x(), xmlText("type")) < 0) return -1;
        } else {
            Ref<> value = steal(schemaTypeValue(element, typeName.get()));
            Ref<> name = steal(text("type"));
            if (!value || !name || setNamespacedAttribute(element, state.xsiNs, "xsi", name.get(), value.get()) < 0)
                return -1;
        }
    }
    if (o.annotatePytype) {
        if (!pytype) {
            if (dropAttribute(node, state.pytypeNs.x(), state.pytypeAttrName.x()) < 0) return -1;
        } else {
            if (setNamespacedAttribute(element, state.pytypeNs, "py", state.pytypeAttrName.text,
                                       entry(pytype.get())->name) < 0)
                return -1;
            if (pytype.get() == o.noneType) {
                Ref<> name = steal(text("nil")), value = steal(text("true"));
                if (!name || !value || setNamespacedAttribute(element, state.xsiNs, "xsi", name.get(), value.get()) < 0)
                    return -1;
            }
        }
    }
    return 0;
}

xmlNode* firstChildElement(xmlNode* node) noexcept {
    for (xmlNode* c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return c;
    return nullptr;
}

xmlNode* nextSiblingElement(xmlNode* node) noexcept {
    for (xmlNode* s = node->next; s; s = s->next)
        if (s->type == XML_ELEMENT_NODE) return s;
    return nullptr;
}

// The element after node in the walk's order below top (elements only), or nullptr.
xmlNode* nextInOrder(xmlNode* node, const xmlNode* top) noexcept {
    if (xmlNode* child = firstChildElement(node)) return child;
    for (xmlNode* x = node; x && x != top; x = x->parent)
        if (xmlNode* sibling = nextSiblingElement(x)) return sibling;
    return nullptr;
}

// For WalkNote::noteEdit: the elements the walk took, in its order from the top to at (with at's subtree when it
// is done); the tree is as the walk found it.
int annotateWalkTaken(void* walk, WalkTake take, void* context) noexcept {
    auto* self = static_cast<AnnotateWalkState*>(walk);
    xmlNode* top = self->top;
    xmlNode* at = self->at;
    if (!isWithin(at, top)) return take(context, top) < 0 ? -1 : take(context, at);
    // loop invariant: the elements before node in the walk's order are taken
    xmlNode* node = top;
    for (; node; node = nextInOrder(node, top)) {
        if (take(context, node) < 0) return -1;
        if (node == at) break;
    }
    if (!node || !self->atDone) return 0;
    for (node = nextInOrder(node, top); node && isWithin(node, at); node = nextInOrder(node, top))
        if (take(context, node) < 0) return -1;
    return 0;
}

// For WalkNote::noteEdit: the element being made, then each element of the stack the walk returns to, under the
// one below it, or where a pending resume takes the walk's step from it, that one's place (one the type checks'
// code took from under that one is stepped from wherever it is now); each level's place is its next sibling
// element, or nowhere: the walk then ends that level.
int annotateWalkLevels(void* walk, WalkVisit visit, void* context) noexcept {
    auto* self = static_cast<AnnotateWalkState*>(walk);
    xmlNode* next = self->watch.stepNext;
    if (visit(context, next, next->parent, nextSiblingElement(next), false, false, nullptr) < 0) return -1;
    WalkResumeObject* pending = nullptr;  // the last resume the walk ends on its way to the level
    // (while a step's making runs, the stack's last proxy is the element whose children the step walks)
    for (Py_ssize_t i = self->stack ? PyList_GET_SIZE(self->stack) - 1 : 0; i > 0; --i) {
        xmlNode* node = asElement(PyList_GET_ITEM(self->stack, i))->node;
        xmlNode* parent = asElement(PyList_GET_ITEM(self->stack, i - 1))->node;
        WalkResumeObject* r = pendingResumeOf(&self->watch, node, parent);
        if (r && !r->gone) {
            pending = r;
            node = r->at;
        }
        if (node && parent && node->parent == parent &&
            visit(context, node, parent, nextSiblingElement(node), false, false, pending) < 0)
            return -1;
    }
    return 0;
}

// The annotation walk's WalkWatch::edited.
int annotateWalkEdited(WalkWatch* watch) noexcept {
    auto* self = reinterpret_cast<AnnotateWalkState*>(reinterpret_cast<char*>(watch) - offsetof(AnnotateWalkState, watch));
    if (self->ownEdit) return 0;
    return state.walkNote->noteEdit(watch, &self->taken, annotateWalkTaken, annotateWalkLevels, self);
}

// A registry entry named by an optional text or bytes argument (None: nullptr), bytes read as ASCII.
int optionalName(PyObject* value, Ref<>& out) noexcept {
    if (value == Py_None) return 0;
    out = PyBytes_Check(value) ? steal(PyUnicode_FromEncodedObject(value, "ascii", "strict")) : borrow(value);
    return out ? 0 : -1;
}

int annotateTree(PyObject* elementOrTree, bool annotateXsi, bool annotatePytype, bool ignoreXsi, bool ignorePytype,
                 PyObject* emptyTypeName, PyObject* emptyPytypeName) noexcept {
    Ref<> root = steal(reinterpret_cast<PyObject*>(api.rootNodeOrRaise(elementOrTree)));
    if (!root) return -1;
    if (!annotateXsi && !annotatePytype) return 0;
    Ref<> schemaName, pytypeName;
    if (optionalName(emptyTypeName, schemaName) < 0 || optionalName(emptyPytypeName, pytypeName) < 0) return -1;
    Ref<> emptyType;
    if (schemaName) {
        emptyType = borrow(PyDict_GetItemWithError(state.typesBySchemaName, schemaName.get()));
    } else if (pytypeName) {
        emptyType = borrow(PyDict_GetItemWithError(state.typesByName, pytypeName.get()));
    }
    if (!emptyType && PyErr_Occurred()) return -1;
    Ref<> strName = steal(text("str")), noneName = steal(text("NoneType"));
    if (!strName || !noneName) return -1;
    Ref<> strType = borrow(registeredType(strName.get())), noneType = borrow(registeredType(noneName.get()));
    AnnotateOptions options{annotateXsi, annotatePytype, ignoreXsi, ignorePytype, emptyType.get(),
                            schemaName.get(), strType.get(), noneType.get()};
    KruxElement* top = asElement(root.get());
    if (assertValidNode(top) < 0) return -1;
    // The walk holds the proxies of the current element and all its ancestors: type checks may run Python code
    // that edits the tree, and a held node stays in memory with its links; each proxy let go has a held parent,
    // so letting it go costs one step, not a walk to the root. (Hence its own loop: the core walk climbs by
    // the parent links as they are now.)
    Ref<> stack = steal(PyList_New(0));
    if (!stack || PyList_Append(stack.get(), root.get()) < 0) return -1;
    // The walk's record of the elements it took (core/walkstep.h), and its watch, linked while it stands in a
    // document: an edit of that document tells it, as the main module's walks (the watch goes first, then the
    // record, when the walk ends)
    AnnotateWalkState walkState{};
    walkState.top = top->node;
    walkState.at = top->node;
    walkState.stack = stack.get();
    walkState.watch.edited = annotateWalkEdited;
    struct WalkOwner {
        AnnotateWalkState* walk;
        ~WalkOwner() {
            watchLeave(&walk->watch);
            Py_CLEAR(walk->taken);
        }
    } walkOwner{&walkState};
    watchStandIn(&walkState.watch, top->document);
    options.walk = &walkState;
    // Pushes the proxy of the element after `from` among parent's children (parent's first child when from is
    // parent), by the one lazy step (walkStep): 1 pushed, 0 none, -1 error. Making a proxy may run Python code
    // (lookups, type checks, _init()) that moves elements; the walk goes on as the step's rule says.
    auto pushStep = [&](KruxElement* from, KruxElement* parent) -> int {
        struct AnnotateWalk {
            KruxElement* parent;
            AnnotateWalkState* self;
            uint64_t made = 0;  // proxies made for nodes without one: each may have run Python code
            int valid(KruxElement* element) noexcept {
                return assertValidNode(element) < 0 || assertValidNode(parent) < 0 ? -1 : 0;
            }
            xmlNode* step(xmlNode* node) noexcept {
                if (node == parent->node) return firstChildElement(node);
                return node->parent == parent->node ? nextSiblingElement(node) : nullptr;
            }
            // (the children of an element that left the walked tree are no longer what the walk covers)
            bool stay(xmlNode* node) noexcept {
                return node->parent == parent->node && isWithin(parent->node, self->top);
            }
            // an element its making moved elsewhere in the walked tree is annotated where it was met: the walk
            // descends into it next, and goes on at its old place from there
            bool keep(xmlNode* node) noexcept { return isWithin(node, self->top); }
            bool resumes(xmlNode* from, xmlNode*, xmlNode* moved, xmlNode* movedParent) const noexcept {
                return from == moved && parent->node == movedParent;
            }
            xmlNode* restart(KruxElement** relative) noexcept {
                if (!isWithin(parent->node, self->top)) return nullptr;
                *relative = parent;
                return firstChildElement(parent->node);
            }
            PyObject* make(KruxElement* relative, xmlNode* node) noexcept {
                // a node's proxy given back runs no code; a new one (also for a node the main module holds with
                // a stand-in) may have
                Ref<> held = borrow(static_cast<PyObject*>(node->_private));
                PyObject* proxy = reinterpret_cast<PyObject*>(api.elementFactory(relative->document, node));
                if (proxy != held.get()) ++made;
                return proxy;
            }
            PyObject* makeFirst(KruxElement* from, xmlNode* node) noexcept { return make(from, node); }
            // (only a node with a proxy, or a pending one: making one here could run Python code)
            int hold(PyObject* pins, xmlNode* node) const noexcept {
                if (!walkIsElementLike(node)) return 0;
                if (!node->_private) return 1;
                return PyList_Append(pins, static_cast<PyObject*>(node->_private));
            }
            uint64_t makings() const noexcept { return made; }
            // (its lookup may run Python code for each new proxy: a making of one counts)
            bool builtin(KruxElement*) const noexcept { return false; }
            WalkWatch* watch() const noexcept { return &self->watch; }
            static constexpr bool nests() noexcept { return false; }
            bool moved(const WalkLevel& level) const noexcept { return state.walkNote->moved(&level); }
            // the place is looked for again among the children of the element this step walks
            xmlNode* rescan(xmlNode* node) noexcept {
                return node == parent->node && isWithin(parent->node, self->top) ? node : nullptr;
            }
        } walk{parent, &walkState};
        // what an edit meanwhile finds taken: the tree up to from, with from's subtree when the walk left it
        walkState.at = from->node;
        walkState.atDone = from != parent;
        Ref<> proxy = steal(walkStep(from, walk, WalkRecord(&walkState.taken)));
        if (!proxy) return -1;
        if (proxy.get() == Py_None) return 0;
        walkState.at = asElement(proxy.get())->node;
        walkState.atDone = false;
        return PyList_Append(stack.get(), proxy.get()) < 0 ? -1 : 1;
    };
    while (PyList_GET_SIZE(stack.get()) > 0) {
        Ref<> current = borrow(PyList_GET_ITEM(stack.get(), PyList_GET_SIZE(stack.get()) - 1));
        KruxElement* element = asElement(current.get());
        if (assertValidNode(element) < 0 || annotateElement(element, options) < 0) return -1;
        int pushed = pushStep(element, element);
        if (pushed < 0) return -1;
        if (pushed) continue;
        // loop invariant: the stack's last proxy is done with its subtree
        while (Py_ssize_t size = PyList_GET_SIZE(stack.get())) {
            // held past its removal from the stack: the next step goes from it
            Ref<> keepLast = borrow(PyList_GET_ITEM(stack.get(), size - 1));
            KruxElement* last = asElement(keepLast.get());
            xmlNode* node = last->node;
            bool subtreeDone = !node || node == top->node;
            if (subtreeDone) size = 1;  // the subtree is done: empty the stack
            if (PyList_SetSlice(stack.get(), size - 1, size, nullptr) < 0) return -1;
            if (subtreeDone) continue;
            Ref<> parent = borrow(PyList_GET_ITEM(stack.get(), size - 2));
            pushed = pushStep(last, asElement(parent.get()));
            if (pushed < 0) return -1;
            if (pushed) break;
        }
    }
    return 0;
}

int truth(PyObject* value, bool& out) noexcept {
    int t = PyObject_IsTrue(value);
    out = t > 0;
    return t < 0 ? -1 : 0;
}

PyObject* pyannotate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"element_or_tree", "ignore_old", "ignore_xsi", "empty_pytype"};
    PyObject* v[4] = {nullptr, Py_False, Py_False, Py_None};
    if (parseArguments(signature("pyannotate", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    bool ignoreOld, ignoreXsi;
    if (truth(v[1], ignoreOld) < 0 || truth(v[2], ignoreXsi) < 0) return nullptr;
    if (annotateTree(v[0], false, true, ignoreXsi, ignoreOld, Py_None, v[3]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* xsiannotate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"element_or_tree", "ignore_old", "ignore_pytype", "empty_type"};
    PyObject* v[4] = {nullptr, Py_False, Py_False, Py_None};
    if (parseArguments(signature("xsiannotate", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    bool ignoreOld, ignorePytype;
    if (truth(v[1], ignoreOld) < 0 || truth(v[2], ignorePytype) < 0) return nullptr;
    if (annotateTree(v[0], true, false, ignoreOld, ignorePytype, v[3], Py_None) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* annotate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"element_or_tree", "ignore_old", "ignore_xsi", "empty_pytype",
                                        "empty_type", "annotate_xsi", "annotate_pytype"};
    Ref<> zero = steal(PyLong_FromLong(0)), one = steal(PyLong_FromLong(1));
    if (!zero || !one) return nullptr;
    PyObject* v[7] = {nullptr, Py_True, Py_False, Py_None, Py_None, zero.get(), one.get()};
    if (parseArguments(signature("annotate", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    bool ignoreOld, ignoreXsi, annotateXsi, annotatePytype;
    if (truth(v[1], ignoreOld) < 0 || truth(v[2], ignoreXsi) < 0 || truth(v[5], annotateXsi) < 0 ||
        truth(v[6], annotatePytype) < 0)
        return nullptr;
    if (annotateTree(v[0], annotateXsi, annotatePytype, ignoreXsi, ignoreOld, v[4], v[3]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* deannotate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"element_or_tree", "pytype", "xsi", "xsi_nil", "cleanup_namespaces"};
    PyObject* v[5] = {nullptr, Py_True, Py_True, Py_False, Py_False};
    if (parseArguments(signature("deannotate", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    bool pytype, xsi, xsiNil, cleanup;
    if (truth(v[1], pytype) < 0 || truth(v[2], xsi) < 0 || truth(v[3], xsiNil) < 0 || truth(v[4], cleanup) < 0)
        return nullptr;
    Ref<> call = steal(PyList_New(0));
    if (!call || PyList_Append(call.get(), v[0]) < 0) return nullptr;
    if (pytype) {
        Ref<> attribute = steal(pytypeAttribute());
        if (!attribute || PyList_Append(call.get(), attribute.get()) < 0) return nullptr;
    }
    if (xsi && PyList_Append(call.get(), state.xsiTypeAttr) < 0) return nullptr;
    if (xsiNil && PyList_Append(call.get(), state.xsiNilAttr) < 0) return nullptr;
    Ref<> callArgs = steal(PyList_AsTuple(call.get()));
    if (!callArgs) return nullptr;
    Ref<> strip = borrow(state.stripAttributes);
    Ref<> done = steal(PyObject_Call(strip.get(), callArgs.get(), nullptr));
    if (!done) return nullptr;
    if (cleanup) {
        Ref<> cleanupFunction = borrow(state.cleanupNamespaces);
        done = steal(PyObject_CallOneArg(cleanupFunction.get(), v[0]));
        if (!done) return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject* dumpElement(PyObject* element) noexcept {
    Ref<> lines = steal(PyList_New(0));
    if (!lines || dumpWalk(element, lines.get()) < 0) return nullptr;
    Ref<> empty = steal(PyUnicode_FromStringAndSize("", 0));
    if (!empty) return nullptr;
    Ref<> result = steal(PyUnicode_Join(empty.get(), lines.get()));
    if (!result) return nullptr;
    // (without the last line's end)
    return PyUnicode_Substring(result.get(), 0, PyUnicode_GET_LENGTH(result.get()) - 1);
}

PyMethodDef dumpFunctions[] = {
    {"enable_recursive_str", asCFunction(enableRecursiveStr), METH_FASTCALL | METH_KEYWORDS,
     "enable_recursive_str(on=True)\n--\n\nEnable a recursively generated tree representation for str(element),\n"
     "    based on rovevarir.dump(element).\n    "},
    {"dump", asCFunction(dumpFunction), METH_FASTCALL | METH_KEYWORDS,
     "dump(element)\n--\n\nReturn a recursively generated string representation of an element.\n    "},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef annotateFunctions[] = {
    {"pyannotate", asCFunction(pyannotate), METH_FASTCALL | METH_KEYWORDS,
     "pyannotate(element_or_tree, *, ignore_old=False, ignore_xsi=False, empty_pytype=None)\n--\n\n"
     "Recursively annotates the elements of an XML tree with 'pytype'\n"
     "    attributes.\n\n"
     "    If the 'ignore_old' keyword argument is True (the default), current 'pytype'\n"
     "    attributes will be ignored and replaced.  Otherwise, they will be checked\n"
     "    and only replaced if they no longer fit the current text value.\n\n"
     "    Setting the keyword argument ``ignore_xsi`` to True makes the function\n"
     "    additionally ignore existing ``xsi:type`` annotations.  The default is to\n"
     "    use them as a type hint.\n\n"
     "    The default annotation of empty elements can be set with the\n"
     "    ``empty_pytype`` keyword argument.  The default is not to annotate empty\n"
     "    elements.  Pass 'str', for example, to make string values the default.\n    "},
    {"xsiannotate", asCFunction(xsiannotate), METH_FASTCALL | METH_KEYWORDS,
     "xsiannotate(element_or_tree, *, ignore_old=False, ignore_pytype=False, empty_type=None)\n--\n\n"
     "Recursively annotates the elements of an XML tree with 'xsi:type'\n"
     "    attributes.\n\n"
     "    If the 'ignore_old' keyword argument is True (the default), current\n"
     "    'xsi:type' attributes will be ignored and replaced.  Otherwise, they will be\n"
     "    checked and only replaced if they no longer fit the current text value.\n\n"
     "    Note that the mapping from Python types to XSI types is usually ambiguous.\n"
     "    Currently, only the first XSI type name in the corresponding PyType\n"
     "    definition will be used for annotation.  Thus, you should consider naming\n"
     "    the widest type first if you define additional types.\n\n"
     "    The default annotation of empty elements can be set with the\n"
     "    ``empty_type`` keyword argument.  The default is not to annotate empty\n"
     "    elements.  Pass 'string', for example, to make string values the default.\n    "},
    {"annotate", asCFunction(annotate), METH_FASTCALL | METH_KEYWORDS,
     "annotate(element_or_tree, *, ignore_old=True, ignore_xsi=False, empty_pytype=None, empty_type=None, "
     "annotate_xsi=0, annotate_pytype=1)\n--\n\n"
     "Recursively annotates the elements of an XML tree with 'xsi:type'\n"
     "    and/or 'py:pytype' attributes.\n\n"
     "    If the 'ignore_old' keyword argument is True (the default), current\n"
     "    'py:pytype' attributes will be ignored for the type annotation. Set to False\n"
     "    if you want reuse existing 'py:pytype' information (iff appropriate).\n\n"
     "    If the 'ignore_xsi' keyword argument is False (the default), existing\n"
     "    'xsi:type' attributes will be used for the type annotation, if they fit the\n"
     "    element text values.\n\n"
     "    Note that the mapping from Python types to XSI types is usually ambiguous.\n"
     "    Currently, only the first XSI type name in the corresponding PyType\n"
     "    definition will be used for annotation.  Thus, you should consider naming\n"
     "    the widest type first if you define additional types.\n\n"
     "    The default 'py:pytype' annotation of empty elements can be set with the\n"
     "    ``empty_pytype`` keyword argument. Pass 'str', for example, to make\n"
     "    string values the default.\n\n"
     "    The default 'xsi:type' annotation of empty elements can be set with the\n"
     "    ``empty_type`` keyword argument.  The default is not to annotate empty\n"
     "    elements.  Pass 'string', for example, to make string values the default.\n\n"
     "    The keyword arguments 'annotate_xsi' (default: 0) and 'annotate_pytype'\n"
     "    (default: 1) control which kind(s) of annotation to use.\n    "},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef deannotateFunction[] = {
    {"deannotate", asCFunction(deannotate), METH_FASTCALL | METH_KEYWORDS,
     "deannotate(element_or_tree, *, pytype=True, xsi=True, xsi_nil=False, cleanup_namespaces=False)\n--\n\n"
     "Recursively de-annotate the elements of an XML tree by removing 'py:pytype'\n"
     "    and/or 'xsi:type' attributes and/or 'xsi:nil' attributes.\n\n"
     "    If the 'pytype' keyword argument is True (the default), 'py:pytype'\n"
     "    attributes will be removed. If the 'xsi' keyword argument is True (the\n"
     "    default), 'xsi:type' attributes will be removed.\n"
     "    If the 'xsi_nil' keyword argument is True (default: False), 'xsi:nil'\n"
     "    attributes will be removed.\n\n"
     "    Note that this does not touch the namespace declarations by\n"
     "    default.  If you want to remove unused namespace declarations from the\n"
     "    tree, pass the option ``cleanup_namespaces=True``.\n    "},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace krux::rovevarir
