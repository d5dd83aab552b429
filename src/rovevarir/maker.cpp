// The data-binding element maker: ElementMaker hands out one caller per tag (cached), and calling a caller
// makes an element from children, dicts, texts and Python values, annotated with the value's type.
#include "core/args.h"
#include "core/compat_python.h"
#include "core/slots.h"
#include "rovevarir/rovevarir.h"

namespace krux::rovevarir {

namespace msg {
// Both type names are cut to at most 200 characters by the %.200s format.
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
constexpr char kNotCallable[] = "argument of 'makeelement' parameter must be callable, got %S";
constexpr char kDictChanged[] = "dictionary changed size during iteration";
}  // namespace msg

namespace {

// The maker holds 200 callers before its cache is emptied as a whole.
constexpr Py_ssize_t kCacheLimit = 200;

// A tag-bound caller made by ElementMaker that snapshots the maker's namespaced tag, nsmap,
// constructor and annotate flag at build time, so changes to the maker afterwards do not reach
// callers already built or cached.
struct MakerCaller {
    PyObject_HEAD
    PyObject* tag;      // strong: the tag with the maker's namespace applied
    PyObject* nsmap;    // strong: the maker's nsmap object itself
    PyObject* factory;  // strong: the maker's element constructor, or None
    int annotating;     // annotate the element with its value's type
};

// Declared ahead so the ops table below can name the maker type in its slot signature.
struct KruxRovevarirElementMaker;

/// C operations of ElementMaker; slot order is ABI: append, never reorder.
struct ElementMakerOps {
    // caching nonzero also stores the new caller in the maker's cache under the tag as given.
    PyObject* (*buildElementMaker)(KruxRovevarirElementMaker* self, PyObject* tag, int caching);  // new caller
};

// The ops pointer lets C code reach buildElementMaker through the table that readyMaker publishes,
// without linking to this file's internal functions.
struct KruxRovevarirElementMaker {
    PyObject_HEAD
    const ElementMakerOps* ops;
    PyObject* makeelement;  // strong: element constructor, or None
    PyObject* ns;           // strong: "{uri}", or None
    PyObject* nsmap;        // strong: namespace map of every element made
    int annotate;           // callers annotate their elements
    // Keyed by the tag before the namespace prefix is applied, so "item" and "{urn:a}item" are
    // separate entries even when they build the same element.
    PyObject* cache;        // strong: dict, tag as given -> caller
};

// Plain casts with no type check; callers only pass objects of the matching type.
MakerCaller* asCaller(PyObject* op) noexcept { return reinterpret_cast<MakerCaller*>(op); }
KruxRovevarirElementMaker* asMaker(PyObject* op) noexcept { return reinterpret_cast<KruxRovevarirElementMaker*>(op); }

// ---- building elements ---------------------------------------------------------------------------------------

// Requires an element from a factory: None and other objects are refused before anything is done with them.
int checkFactoryResult(PyObject* result) noexcept {
    // The check runs before the result is used as an element, so a factory that returns None or
    // any non-element fails here with TypeError instead of being cast.
    if (isElement(result)) return 0;
    PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(result)->tp_name, state.elementType->tp_name);
    return -1;
}

// Appends text where an element under construction takes its next text: the last child's tail, or its text.
int addText(KruxElement* element, PyObject* value) noexcept {
    // Any call that reaches the node first confirms the element's node is valid, as required
    // before touching it.
    if (assertValidNode(element) < 0) return -1;
    Ref<> joined = borrow(value);
    // Text goes after the last child when there is one. In the docstring's M.p('hello', ..., M.br,
    // 'rovevarir'), 'hello' becomes p's text, and after br is appended 'rovevarir' becomes br's
    // tail.
    if (xmlNode* last = api.findChildBackwards(element->node, 0)) {
        Ref<> tail = steal(api.tailOf(last));
        if (!tail) return -1;
        // A None tail means nothing to join, so the value is set as given; otherwise old + new is
        // computed with PyNumber_Add, e.g. "ab" + "c" gives "abc".
        if (tail.get() != Py_None && !(joined = steal(PyNumber_Add(tail.get(), value)))) return -1;
        return api.setTailText(last, joined.get());
    }
    Ref<> current = steal(api.textOf(element->node));
    if (!current) return -1;
    if (current.get() != Py_None && !(joined = steal(PyNumber_Add(current.get(), value)))) return -1;
    return api.setNodeText(element->node, joined.get());
}

// The attribute text of a dict value: its registered type's stringify, else str() unless it is text already.
PyObject* attributeText(PyObject* value) noexcept {
    Ref<> typeName = steal(typeNameOf(value));
    if (!typeName) return nullptr;
    // A registered type's stringify decides the text, so a value reads back as the same type that
    // the annotation names.
    if (PyObject* pytype = registeredType(typeName.get())) {
        Ref<> stringify = borrow(reinterpret_cast<PyTypeEntry*>(pytype)->stringify);
        return PyObject_CallOneArg(stringify.get(), value);
    }
    // str and bytes pass through unchanged; every other unregistered value is shown through str().
    if (PyUnicode_Check(value) || PyBytes_Check(value)) return newRef(value);
    return PyObject_Str(value);
}

// Sets name=value on element unless the keywords (attrib) already name it.
int addDictItem(KruxElement* element, PyObject* attrib, PyObject* name, PyObject* value) noexcept {
    int given = PyDict_Contains(attrib, name);
    // 1 means a keyword already set this attribute, so it wins and the dict entry is skipped; -1
    // passes a lookup error on.
    if (given != 0) return given < 0 ? -1 : 0;
    Ref<> shown = steal(attributeText(value));
    return shown ? api.setAttributeValue(element, name, shown.get()) : -1;
}

int addDict(KruxElement* element, PyObject* attrib, PyObject* dict) noexcept {
    if (PyDict_CheckExact(dict)) {
        // The size is taken once, and after each item it is compared again, so a dict that grows
        // or shrinks during stringify raises RuntimeError instead of letting PyDict_Next run on a
        // changed table.
        Py_ssize_t size = PyDict_GET_SIZE(dict), pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            Ref<> k = borrow(key), v = borrow(value);  // stringify may change the dict
            if (addDictItem(element, attrib, k.get(), v.get()) < 0) return -1;
            if (PyDict_GET_SIZE(dict) != size) {
                PyErr_SetString(PyExc_RuntimeError, msg::kDictChanged);
                return -1;
            }
        }
        return 0;
    }
    // Dict subclasses are walked through their items iterator, so any overridden items behaviour
    // is respected.
    Ref<> it = steal(compat::iterItems(dict));
    if (!it) return -1;
    // The loop ends when PyIter_Next returns null. The check after it tells exhaustion (no
    // exception) from an iterator error.
    for (Py_ssize_t index = 0; Ref<> pair = steal(PyIter_Next(it.get())); ++index) {
        Ref<> key, value;
        // The running index goes along with each pair into the splitting step.
        if (splitItemPair(pair.get(), index, key, value) < 0) return -1;
        if (addDictItem(element, attrib, key.get(), value.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// A caller given uncalled as a child: an empty child with its tag.
int addCallerChild(KruxElement* element, MakerCaller* child) noexcept {
    // The child caller's own tag is used, with its maker's namespace, and its own factory decides
    // how the empty element is made.
    if (child->factory == Py_None) {
        Ref<> made = steal(reinterpret_cast<PyObject*>(
            api.makeSubElement(element, child->tag, Py_None, Py_None, Py_None, Py_None)));
        return made ? 0 : -1;
    }
    Ref<> factory = borrow(child->factory);
    // A factory used for a bare child is called with the tag alone, whereas callerCall also passes
    // attrib and nsmap.
    Ref<> made = steal(PyObject_CallOneArg(factory.get(), child->tag));
    if (!made || checkFactoryResult(made.get()) < 0) return -1;
    return api.appendChildToElement(element, asElement(made.get()));
}

PyObject* callerCall(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    MakerCaller* self = asCaller(op);
    // Keywords are copied to a fresh dict that serves as the element's attributes. addDict also
    // checks it so keyword attributes take precedence over dict children.
    Ref<> attrib = steal(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!attrib) return nullptr;
    // The fields are held for the whole call because factory, stringify and str() run user code
    // that might clear this caller.
    Ref<> tag = borrow(self->tag), nsmap = borrow(self->nsmap), factory = borrow(self->factory);
    Ref<> made;
    if (factory.get() == Py_None) {
        // With no factory, the element is created against the currently active parser.
        made = steal(makeElementActive(tag.get(), Py_None, attrib.get(), nsmap.get()));
    } else {
        // A custom factory gets (tag, attrib, nsmap) positionally; its result is checked before
        // any child is added.
        made = steal(PyObject_CallFunctionObjArgs(factory.get(), tag.get(), attrib.get(), nsmap.get(), nullptr));
        if (made && checkFactoryResult(made.get()) < 0) return nullptr;
    }
    if (!made) return nullptr;
    KruxElement* element = asElement(made.get());
    Ref<> typeName;
    bool hasChildren = false, hasText = false;
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
        // A borrowed item, kept alive by the args tuple for the whole loop.
        PyObject* child = PyTuple_GET_ITEM(args, i);
        // None marks the element xsi:nil="true" only when it is the sole child, as in E.x(None); a
        // None among other children is skipped and sets no flag.
        if (child == Py_None) {
            if (count == 1) {
                Ref<> trueText = steal(text("true"));
                if (!trueText || api.setAttributeValue(element, state.xsiNilAttr, trueText.get()) < 0) return nullptr;
            }
        } else if (PyUnicode_Check(child) || PyBytes_Check(child)) {
            if (addText(element, child) < 0) return nullptr;
            hasText = true;
        } else if (isElement(child)) {
            if (api.appendChildToElement(element, asElement(child)) < 0) return nullptr;
            hasChildren = true;
        } else if (Py_TYPE(child) == &MakerCallerType) {
            if (addCallerChild(element, asCaller(child)) < 0) return nullptr;
            hasChildren = true;
        } else if (PyDict_Check(child)) {
            // Dicts add attributes only and change neither flag, so they never affect the
            // annotation.
            if (addDict(element, attrib.get(), child) < 0) return nullptr;
        } else {
            // Seeing a typed value when one was already seen turns the element into text. E.x(5,
            // 6) gets the stringified values joined by addText and is annotated "str".
            if (typeName) hasText = true;  // two typed values run together make a text
            if (!(typeName = steal(typeNameOf(child)))) return nullptr;
            Ref<> value;
            if (PyObject* pytype = registeredType(typeName.get())) {
                Ref<> stringify = borrow(reinterpret_cast<PyTypeEntry*>(pytype)->stringify);
                value = steal(PyObject_CallOneArg(stringify.get(), child));
            } else {
                // A value whose type has no registered entry is written with str() and always
                // counts as text.
                hasText = true;
                value = steal(PyObject_Str(child));
            }
            if (!value || addText(element, value.get()) < 0) return nullptr;
        }
    }
    // Elements with element children are never annotated. A leaf is annotated with "str" when any
    // text was seen, else with the type name of its last typed value, as in E.x(5). A leaf with
    // neither, such as E.x(None), gets none.
    if (!hasChildren && self->annotating && (hasText || typeName)) {
        Ref<> attribute = steal(pytypeAttribute());
        Ref<> annotation = hasText ? steal(text("str")) : std::move(typeName);
        if (!attribute || !annotation || api.setAttributeValue(element, attribute.get(), annotation.get()) < 0)
            return nullptr;
    }
    return made.release();
}

// Visits every strong field so reference cycles through a caller can be found.
int callerTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(asCaller(op)->tag);
    Py_VISIT(asCaller(op)->nsmap);
    Py_VISIT(asCaller(op)->factory);
    return 0;
}

int callerClear(PyObject* op) noexcept {
    Py_CLEAR(asCaller(op)->tag);
    Py_CLEAR(asCaller(op)->nsmap);
    Py_CLEAR(asCaller(op)->factory);
    return 0;
}

// The caller is untracked before its fields are cleared, so the collector never sees it half torn
// down.
void callerDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    callerClear(op);
    PyObject_GC_Del(op);
}

// ---- ElementMaker --------------------------------------------------------------------------------------------

PyObject* buildElementMaker(KruxRovevarirElementMaker* self, PyObject* tag, int caching) noexcept {
    // The fields are set to None before tracking, so the collector never visits uninitialised
    // pointers, and the early returns below can release the caller safely.
    MakerCaller* caller = PyObject_GC_New(MakerCaller, &MakerCallerType);
    if (!caller) return nullptr;
    caller->tag = newRef(Py_None);
    caller->nsmap = newRef(Py_None);
    caller->factory = newRef(Py_None);
    caller->annotating = 0;
    PyObject_GC_Track(caller);
    Ref<> result = steal(reinterpret_cast<PyObject*>(caller));
    Ref<> fullTag = borrow(tag);
    // The namespace prefix is skipped only for tags that already start with "{". With ns
    // "{urn:a}", "item" becomes "{urn:a}item" while "{urn:b}x" stays. An empty tag makes the index
    // lookup fail, and that error is returned.
    if (self->ns && self->ns != Py_None) {
        Ref<> first = steal(PySequence_GetItem(tag, 0));
        if (!first) return nullptr;
        bool braced = PyUnicode_Check(first.get()) && PyUnicode_CompareWithASCIIString(first.get(), "{") == 0;
        if (!braced && !(fullTag = steal(PyNumber_Add(self->ns, tag)))) return nullptr;
    }
    Py_SETREF(caller->tag, fullTag.release());
    // A maker whose fields were cleared hands out None here in place of a null pointer.
    Py_SETREF(caller->nsmap, newRef(self->nsmap ? self->nsmap : Py_None));
    caller->annotating = self->annotate;
    Py_SETREF(caller->factory, newRef(self->makeelement ? self->makeelement : Py_None));
    if (caching) {
        if (!self->cache && !(self->cache = PyDict_New())) return nullptr;
        Ref<> cache = borrow(self->cache);
        // The cache is emptied as a whole only once it holds more than kCacheLimit entries. At 201
        // entries the next build clears it and then stores the new caller, leaving one.
        if (PyDict_GET_SIZE(cache.get()) > kCacheLimit) PyDict_Clear(cache.get());
        if (PyDict_SetItem(cache.get(), tag, result.get()) < 0) return nullptr;
    }
    return result.release();
}

// Exposed through the capsule that readyMaker installs.
const ElementMakerOps kMakerOps = {buildElementMaker};

PyObject* makerNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxRovevarirElementMaker* self = asMaker(op);
    self->ops = &kMakerOps;
    // Every object field starts as None, so makerInit's Py_XSETREF always has a valid old value to
    // drop.
    for (PyObject** field : {&self->makeelement, &self->ns, &self->nsmap, &self->cache}) *field = newRef(Py_None);
    return op;
}

int makerInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"namespace", "nsmap", "annotate", "makeelement"};
    // The defaults for the four arguments: annotate starts as True, the rest as None.
    PyObject* v[4] = {Py_None, Py_None, Py_True, Py_None};
    if (parseTupleArguments(signature("ElementMaker", kwlist, 0, 0), args, kwargs, v) < 0) return -1;
    PyObject *ns = v[0], *nsmap = v[1], *annotate = v[2], *makeelement = v[3];
    // Any object's truth value is accepted for annotate.
    int annotating = PyObject_IsTrue(annotate);
    if (annotating < 0) return -1;
    Ref<> map = borrow(nsmap);
    // Without an nsmap, an annotating maker shares the module's annotation nsmap, while a
    // non-annotating one gets its own empty dict.
    if (nsmap == Py_None && !(map = annotating ? borrow(state.annotationNsmap) : steal(PyDict_New()))) return -1;
    // A namespace "urn:a" is stored as the prefix "{urn:a}", which buildElementMaker prepends to
    // bare tags.
    Ref<> prefix = ns == Py_None ? none() : steal(PyUnicode_FromFormat("{%S}", ns));
    if (!prefix) return -1;
    if (makeelement != Py_None && !PyCallable_Check(makeelement)) {
        PyErr_Format(PyExc_TypeError, msg::kNotCallable, typeObject(Py_TYPE(makeelement)));
        return -1;
    }
    // Every step that can fail comes before the first field is replaced. A failed re-init
    // therefore leaves the maker unchanged, and each new init starts an empty cache.
    Ref<> cache = steal(PyDict_New());
    if (!cache) return -1;
    KruxRovevarirElementMaker* self = asMaker(op);
    Py_XSETREF(self->nsmap, map.release());
    Py_XSETREF(self->ns, prefix.release());
    self->annotate = annotating;
    Py_XSETREF(self->makeelement, newRef(makeelement));
    Py_XSETREF(self->cache, cache.release());
    return 0;
}

// The cached caller of tag (new reference), or nullptr without an exception when there is none.
PyObject* cachedCaller(KruxRovevarirElementMaker* self, PyObject* tag) noexcept {
    // A cache that is absent or not a dict is treated as empty.
    if (!self->cache || !PyDict_Check(self->cache)) return nullptr;
    PyObject* found = PyDict_GetItemWithError(self->cache, tag);
    return found ? newRef(found) : nullptr;
}

PyObject* makerCall(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    KruxRovevarirElementMaker* self = asMaker(op);
    // (tag, *children, **attributes)
    static const char* const names[] = {"tag"};
    PyObject* tagArg = nullptr;
    Ref<> rest;
    if (parseTupleArguments(signature("__call__", names, 1, 1, 0, true), args, kwargs, &tagArg, &rest) < 0)
        return nullptr;
    Ref<> tag = borrow(tagArg);
    // When tag came as a keyword, args has no tag at its front, so children are sliced from index
    // 0 instead of 1.
    Py_ssize_t first = PyTuple_GET_SIZE(args) > 0 ? 1 : 0;
    Ref<> caller = steal(cachedCaller(self, tag.get()));
    if (!caller) {
        if (PyErr_Occurred()) return nullptr;
        Ref<> special = steal(PyObject_CallOneArg(state.isSpecialName, tag.get()));
        if (!special) return nullptr;
        // The caller is cached only when isSpecialName returns None. For any other result a fresh
        // caller is built on every call and never stored.
        caller = steal(self->ops->buildElementMaker(self, tag.get(), special.get() == Py_None));
        if (!caller) return nullptr;
    }
    Ref<> children = steal(PyTuple_GetSlice(args, first, PyTuple_GET_SIZE(args)));
    if (!children) return nullptr;
    // The keyword attributes are passed on as the caller's keywords.
    return PyObject_Call(caller.get(), children.get(), rest.get());
}

// Attribute access always caches the caller it builds, unlike makerCall.
PyObject* makerCallerFor(PyObject* op, PyObject* tag) noexcept {
    KruxRovevarirElementMaker* self = asMaker(op);
    if (PyObject* caller = cachedCaller(self, tag)) return caller;
    if (PyErr_Occurred()) return nullptr;
    return self->ops->buildElementMaker(self, tag, 1);
}

// The explicit __getattr__(tag) gives the same result as attribute access for a missing name.
PyObject* makerGetattrMethod(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* tag;
    if (oneArgument("__getattr__", "tag", args, nargs, kwnames, &tag) < 0) return nullptr;
    return makerCallerFor(op, tag);
}

// Normal lookup runs first, so real attributes and methods win. Only a name that is missing
// without an error becomes a tag, e.g. M.html gives the caller for "html".
PyObject* makerGetattro(PyObject* op, PyObject* name) noexcept {
    PyObject* value = compat::genericGetAttrOrMissing(op, name);
    if (value || PyErr_Occurred()) return value;
    return makerCallerFor(op, name);
}

int makerTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxRovevarirElementMaker* self = asMaker(op);
    Py_VISIT(self->makeelement);
    Py_VISIT(self->ns);
    Py_VISIT(self->nsmap);
    Py_VISIT(self->cache);
    return 0;
}

int makerClear(PyObject* op) noexcept {
    KruxRovevarirElementMaker* self = asMaker(op);
    Py_CLEAR(self->makeelement);
    Py_CLEAR(self->ns);
    Py_CLEAR(self->nsmap);
    Py_CLEAR(self->cache);
    return 0;
}

PyMethodDef callerMethods[] = {
    // coexists with the tp_call wrapper so that __call__ carries this docstring; calls still go through tp_call
    {"__call__", asCFunction(callerCall), METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, *children, **attrib)\n--\n\n"
     "Make the element with the given children and attributes."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef makerMethods[] = {
    // coexists with the tp_call wrapper so that __call__ carries this docstring; calls still go through tp_call
    {"__call__", asCFunction(makerCall), METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, tag, *children, **attrib)\n--\n\n"
     "Make a <tag> element with the given children and attributes, annotated with its Python type\n"
     "when the maker annotates."},
    fastMethod("__getattr__", makerGetattrMethod, "__getattr__($self, tag)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* makeElementActive(PyObject* tag, PyObject* textValue, PyObject* attrib, PyObject* nsmap) noexcept {
    // The active parser is held for the duration of makeElement in case user code swaps it.
    Ref<> parser = borrow(state.activeParser);
    return reinterpret_cast<PyObject*>(api.makeElement(tag, nullptr, parser.get(), textValue, Py_None, attrib, nsmap));
}

// Both types are readied first, because tp_dict exists only after PyType_Ready and the capsule is
// stored in it.
int readyMaker() noexcept {
    if (PyType_Ready(&MakerCallerType) < 0 || PyType_Ready(&ElementMakerType) < 0) return -1;
    // The capsule is created with a null name, so PyCapsule_GetPointer must be given null to read
    // it.
    Ref<> table = steal(PyCapsule_New(const_cast<ElementMakerOps*>(&kMakerOps), nullptr, nullptr));
    return table ? PyDict_SetItemString(ElementMakerType.tp_dict, "__vtable__", table.get()) : -1;
}

// Not a base type, so the exact type test in callerCall recognises every caller.
PyTypeObject MakerCallerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir._RovevarirElementMakerCaller",
    .tp_basicsize = sizeof(MakerCaller),
    .tp_dealloc = callerDealloc,
    .tp_call = callerCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "__call__(self, *children, **attrib)\n--\n\n",
    .tp_traverse = callerTraverse,
    .tp_clear = callerClear,
    .tp_methods = callerMethods,
};

// tp_getattro turns unknown attribute names into tag callers, and tp_call takes the tag as its
// first argument.
PyTypeObject ElementMakerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.rovevarir.ElementMaker",
    .tp_basicsize = sizeof(KruxRovevarirElementMaker),
    .tp_dealloc = gcDealloc<makerClear>,
    .tp_call = makerCall,
    .tp_getattro = makerGetattro,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ElementMaker(*, namespace=None, nsmap=None, annotate=True, makeelement=None)\n--\n\n"
              "An ElementMaker that can be used for constructing trees.\n\n"
              "    Example::\n\n"
              "      >>> M = ElementMaker(annotate=False)\n"
              "      >>> attributes = {'class': 'par'}\n"
              "      >>> html = M.html( M.body( M.p('hello', attributes, M.br, 'rovevarir', style=\"font-weight: bold\") ) )\n\n"
              "      >>> from krux.arbo import tostring\n"
              "      >>> print(tostring(html, method='html').decode('ascii'))\n"
              "      <html><body><p style=\"font-weight: bold\" class=\"par\">hello<br>rovevarir</p></body></html>\n\n"
              "    To create tags that are not valid Python identifiers, call the factory\n"
              "    directly and pass the tag name as first argument::\n\n"
              "      >>> root = M('tricky-tag', 'some text')\n"
              "      >>> print(root.tag)\n"
              "      tricky-tag\n"
              "      >>> print(root.text)\n"
              "      some text\n\n"
              "    Note that this module has a predefined ElementMaker instance called ``E``.\n    ",
    .tp_traverse = makerTraverse,
    .tp_clear = makerClear,
    .tp_methods = makerMethods,
    .tp_init = makerInit,
    .tp_new = makerNew,
};

}  // namespace krux::rovevarir
