// krux.rovevarir: start-up, the binding to the main module, the module state and the public namespace.
#include "rovevarir/rovevarir.h"

#include <cstddef>
#include <cstring>

#include "core/compat_python.h"
#include "core/sibling_module.h"

namespace krux::rovevarir {

namespace msg {
// Each message is formatted by PyErr_Format; the %.200s and %.8s limits truncate long names, and
// the %zd fields take Py_ssize_t values such as the element index passed by splitItemPair.
constexpr char kNotAPair[] = "cannot convert dictionary update sequence element #%zd to a sequence";
constexpr char kPairLength[] = "dictionary update sequence element #%zd has length %zd; 2 is required";
constexpr char kMissingFunction[] = "%.200s does not export expected C %.8s %.200s";
constexpr char kWrongSignature[] = "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)";
constexpr char kNotAType[] = "%.200s.%.200s is not a type object";
constexpr char kSizeChanged[] =
    "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject";
constexpr char kVersionMismatch[] = "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
constexpr char kInvalidProxy[] = "invalid Element proxy at %s";
constexpr char kUndefinedName[] = "name '%.200s' is not defined";
}  // namespace msg

// This is a global, so it starts zeroed; bindCApi assigns it only after every function has been
// found and checked, so a failed binding leaves it as it was.
KruxCApi api;
// This state is shared by the whole extension: startUp fills it, and clearState releases every
// object in it and puts back a default-constructed ModuleState.
ModuleState state;
RovevarirNames rovevarirNames;

namespace {

// The module that supplies the function table, the base classes, the parsers and the helper
// functions that startUp takes.
constexpr char kMainModule[] = "krux.arbo";
// One step of an object path: leading dot, {namespace}, local name, [index].
constexpr char kPathSegmentPattern[] = R"((\.?)\s*(?:\{([^}]*)\})?\s*([^.{}\[\]\s]+)\s*(?:\[\s*([-0-9]+)\s*\])?)";

// rovevarirExec compares the module object with this claim to skip a second set-up; rovevarirFree
// and a failed exec release it.
sibling::ModuleClaim gClaim;  // the module object and interpreter that imported us

// ---- binding the main module's functions -------------------------------------------------------------------

struct CApiSlot {
    // Both the key looked up in the main module's __capi__ dictionary and the name matched against
    // kBindingOrder.
    const char* name;
    // Expected capsule name; bindCApi refuses a capsule whose name differs from this text.
    const char* signature;
    // bindCApi writes the capsule's pointer at this byte offset inside a KruxCApi.
    size_t offset;  // of the member in KruxCApi
};

// One entry per KRUX_CAPI line of capi.def, in that file's order; the X-macro turns each line into
// its name, signature and member offset.
const CApiSlot kSlots[] = {
#define KRUX_CAPI(ret, name, params, signature) {#name, signature, offsetof(KruxCApi, name)},
#include "krux/capi.def"
#undef KRUX_CAPI
};

// The order in which the functions are bound; the first failure ends the binding.
const char* const kBindingOrder[] = {
    "deepcopyNodeToDocument", "elementTreeFactory", "newElementTree", "adoptExternalDocument",
    "elementFactory", "makeElement", "makeSubElement", "setElementClassLookupFunction",
    "lookupDefaultElementClass", "lookupNamespaceElementClass", "callLookupFallback", "tagMatches",
    "documentOrRaise", "rootNodeOrRaise", "hasText", "hasTail", "textOf", "tailOf", "setNodeText",
    "setTailText", "attributeValue", "attributeValueFromNsName", "getAttributeValue", "iterattributes",
    "collectAttributes", "setAttributeValue", "delAttribute", "delAttributeFromNsName", "hasChild",
    "findChild", "findChildForwards", "findChildBackwards", "nextElement", "previousElement", "appendChild",
    "appendChildToElement", "pyunicode", "utf8", "getNsTag", "getNsTagWithEmptyNs", "namespacedName",
    "namespacedNameFromNsName", "iteratorStoreNext", "initTagMatch", "findOrBuildNodeNsPrefix",
};
// Only the counts are compared, so each name in kBindingOrder must still match a name in kSlots by
// hand.
static_assert(sizeof(kBindingOrder) / sizeof(kBindingOrder[0]) == sizeof(kSlots) / sizeof(kSlots[0]));

// Imports the main module, reads its __capi__ table and, for each name in kBindingOrder, finds the
// slot by a linear search, fetches the capsule, checks the capsule's name against the slot's
// signature and copies its pointer into a local KruxCApi; returns 0, or -1 with an exception set
// at the first failure.
int bindCApi() noexcept {
    Ref<> module = steal(PyImport_ImportModule(kMainModule));
    if (!module) return -1;
    Ref<> table = steal(PyObject_GetAttrString(module.get(), "__capi__"));
    if (!table) return -1;
    KruxCApi bound{};
    for (const char* name : kBindingOrder) {
        const CApiSlot* slot = nullptr;
        for (const CApiSlot& s : kSlots)
            if (std::strcmp(s.name, name) == 0) slot = &s;
        PyObject* item = nullptr;
        // The lookup follows PyDict_GetItemStringRef's convention: 1 with a new reference, 0 when
        // absent, -1 on error; a table that is not a dict counts as absent and so reports
        // ImportError.
        int present = PyDict_Check(table.get()) ? compat::dictGetItemStringRef(table.get(), name, &item) : 0;
        if (present == 0) PyErr_Format(PyExc_ImportError, msg::kMissingFunction, kMainModule, "function", name);
        if (present <= 0) return -1;
        // held owns the new reference, so every early return below releases the capsule.
        Ref<> held = steal(item);
        PyObject* capsule = item;  // borrowed from held
        const char* found = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
        // A non-capsule object and a capsule without a name both give found == nullptr and are
        // reported as "(not a named capsule)".
        if (!found || std::strcmp(found, slot->signature) != 0) {
            PyErr_Format(PyExc_TypeError, msg::kWrongSignature, "function", kMainModule, name, slot->signature,
                         found ? found : "(not a named capsule)");
            return -1;
        }
        // Passing the name just checked makes PyCapsule_GetPointer accept the capsule; it returns
        // null with an exception set if it still fails.
        void* pointer = PyCapsule_GetPointer(capsule, found);
        if (!pointer) return -1;
        // memcpy stores the void* into whichever function-pointer member lies at the offset; for
        // example, with an offset of 16 on a 64-bit build, bytes 16 to 23 of bound receive the
        // pointer.
        std::memcpy(reinterpret_cast<char*>(&bound) + slot->offset, &pointer, sizeof(pointer));
    }
    // The global table changes only here, in one assignment, after all names have bound.
    api = bound;
    return 0;
}

// ---- taking classes from the main module --------------------------------------------------------------------

// The class published as name in krux.arbo (new reference), refused when its instances are smaller than the C
// structure this module was built with, and accepted with a warning when they are larger.
PyTypeObject* importClass(const char* name, Py_ssize_t expected) noexcept {
    Ref<> module = steal(PyImport_ImportModule(kMainModule));
    if (!module) return nullptr;
    Ref<> cls = steal(PyObject_GetAttrString(module.get(), name));
    if (!cls) return nullptr;
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, msg::kNotAType, kMainModule, name);
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
    // Instance size as the C layout sees it: for example, tp_basicsize 64 and tp_itemsize 0 give
    // 64, which is then compared with sizeof of the matching C structure.
    Py_ssize_t size = type->tp_basicsize + (type->tp_itemsize ? type->tp_itemsize : 0);
    // A smaller instance means the C structure would read past the object, so this is an error
    // rather than a warning.
    if (size < expected) {
        PyErr_Format(PyExc_ValueError, msg::kSizeChanged, kMainModule, name, expected, size);
        return nullptr;
    }
    // Only tp_basicsize is compared for the warning; if warnings are turned into errors,
    // PyErr_WarnFormat returns a negative value and the import fails.
    if (type->tp_basicsize > expected &&
        PyErr_WarnFormat(nullptr, 0, msg::kSizeChanged, kMainModule, name, expected, type->tp_basicsize) < 0)
        return nullptr;
    // release hands the new reference to the caller instead of dropping it with cls.
    return reinterpret_cast<PyTypeObject*>(cls.release());
}

// Replaces the reference in *slot and drops the one it held before; on failure *slot keeps its old
// value.
int importClassInto(PyTypeObject** slot, const char* name, Py_ssize_t expected) noexcept {
    PyTypeObject* type = importClass(name, expected);
    if (!type) return -1;
    Py_XSETREF(*slot, type);
    return 0;
}

// ---- readying the classes -------------------------------------------------------------------------------------

// Readies type and publishes it under its short name (unless publish is false).
int readyClass(PyObject* module, PyTypeObject* type, const char* name, bool publish = true) noexcept {
    // PyModule_AddObjectRef adds its own reference to the static type object, so nothing is stolen
    // from the caller.
    if (PyType_Ready(type) < 0) return -1;
    return publish ? PyModule_AddObjectRef(module, name, typeObject(type)) : 0;
}

// The order matters: each tp_base is filled from a class imported from krux.arbo before that type
// is readied, and each ready helper runs before the types it prepares; MakerCaller and the three
// internal types are readied but not published.
int readyClasses(PyObject* module) noexcept {
    if (importClassInto(&state.elementBaseType, "ElementBase", sizeof(KruxElement)) < 0) return -1;
    // PyType_Ready takes inherited slots from tp_base at the moment it runs, so this assignment
    // must come before ObjectifiedElementType is readied.
    ObjectifiedElementType.tp_base = state.elementBaseType;
    if (readyObjectified() < 0 || readyClass(module, &ObjectifiedElementType, "ObjectifiedElement") < 0) return -1;
    if (readyDataElements() < 0) return -1;
    struct {
        PyTypeObject* type;
        const char* name;
    } const dataClasses[] = {
        {&ObjectifiedDataElementType, "ObjectifiedDataElement"}, {&NumberElementType, "NumberElement"},
        {&IntElementType, "IntElement"}, {&FloatElementType, "FloatElement"},
        {&StringElementType, "StringElement"}, {&NoneElementType, "NoneElement"},
        {&BoolElementType, "BoolElement"},
    };
    // Readied and published in list order; the first failure stops the rest.
    for (const auto& c : dataClasses)
        if (readyClass(module, c.type, c.name) < 0) return -1;
    if (readyPyTypes() < 0 || readyClass(module, &PyTypeType, "PyType") < 0) return -1;
    if (readyMaker() < 0 || readyClass(module, &MakerCallerType, nullptr, false) < 0 ||
        readyClass(module, &ElementMakerType, "ElementMaker") < 0)
        return -1;
    if (importClassInto(&state.elementClassLookupType, "ElementClassLookup", sizeof(KruxElementClassLookup)) < 0)
        return -1;
    // Same rule as for ObjectifiedElementType: the base must be set before readyLookup and
    // readyClass run.
    LookupType.tp_base = state.elementClassLookupType;
    if (readyLookup() < 0 || readyClass(module, &LookupType, "RovevarirElementClassLookup") < 0) return -1;
    if (readyObjectPath() < 0 || readyClass(module, &ObjectPathType, "ObjectPath") < 0) return -1;
    for (PyTypeObject* internal : {&TypeCheckType, &StringifierType, &ValueParserType})
        if (readyClass(module, internal, nullptr, false) < 0) return -1;
    return 0;
}

// ---- the start-up steps -----------------------------------------------------------------------------------

constexpr const char* kAll[] = {
    "BoolElement", "DataElement", "E", "Element", "ElementMaker", "FloatElement", "IntElement", "NoneElement",
    "NumberElement", "ObjectPath", "ObjectifiedDataElement", "ObjectifiedElement", "RovevarirElementClassLookup",
    "PYTYPE_ATTRIBUTE", "PyType", "StringElement", "SubElement", "XML", "annotate", "deannotate", "dump",
    "enable_recursive_str", "fromstring", "getRegisteredTypes", "makeparser", "parse", "pyannotate",
    "pytypename", "set_default_parser", "set_pytype_attribute_tag", "xsiannotate",
};

// Adds every entry of a PyMethodDef table to the module and returns -1 with an exception set if
// any addition fails.
int addFunctions(PyObject* module, PyMethodDef* defs) noexcept {
    return PyModule_AddFunctions(module, defs);
}

// (text, bytes, C string) of a namespace given as a C string.
int setNameForms(NameForms& forms, const char* value) noexcept {
    // Both objects are built before either field is replaced, so a failure leaves forms unchanged.
    Ref<> t = steal(text(value));
    if (!t) return -1;
    Ref<> b = steal(PyUnicode_AsUTF8String(t.get()));
    if (!b) return -1;
    Py_XSETREF(forms.text, t.release());
    Py_XSETREF(forms.bytes, b.release());
    // forms.c points into the buffer of forms.bytes and stays valid only while forms.bytes is
    // held.
    forms.c = PyBytes_AS_STRING(forms.bytes);
    return 0;
}

// c is cleared first because it points into the bytes object released just after.
void clearNameForms(NameForms& forms) noexcept {
    forms.c = nullptr;
    Py_CLEAR(forms.text);
    Py_CLEAR(forms.bytes);
}

// Releases every object of the module state.
void clearState() noexcept {
    // state is reset before any reference is dropped, so code run by a release finds empty slots
    // rather than objects that are being freed.
    ModuleState old = state;
    state = ModuleState{};
    PyObject* objects[] = {
        old.arbo, typeObject(old.elementBaseType), typeObject(old.elementClassLookupType),
        typeObject(old.documentType), typeObject(old.elementType), typeObject(old.elementTreeType),
        typeObject(old.fallbackLookupType), typeObject(old.tagMatcherType), typeObject(old.elementIteratorType),
        old.isinf, old.isnan, old.typeCheckErrors, old.isSpecialName, old.treeTypeName, old.xsiNilAttr,
        old.xsiTypeAttr, old.typesByName, old.typesBySchemaName, old.typeCheckOrder, old.treePyType,
        old.stripAttributes, old.cleanupNamespaces, old.iterwalk, old.dumpWalkOptions, old.baseParser, old.activeParser, old.unpickleParser, old.mainFromstring,
        old.mainParse, old.annotationNsmap, old.noDefault, old.matchPathSegment, old.selfPathSegment,
    };
    // Py_XDECREF skips null slots, which covers a state that startUp filled only partly.
    for (PyObject* o : objects) Py_XDECREF(o);
    for (NameForms* f : {&old.xsdNs, &old.xsiNs, &old.pytypeNs, &old.pytypeAttrName}) clearNameForms(*f);
}

// Releases the previous value and always returns 0, so it fits the step pattern of startUp.
int setNone(PyObject** slot) noexcept {
    Py_XSETREF(*slot, newRef(Py_None));
    return 0;
}

// Runs the set-up steps in order and returns -1 at the first failure, leaving a partly filled
// state for rovevarirExec to clear; later steps rely on earlier ones, for example the parser steps
// need state.arbo and the namespace map needs the namespace text forms.
int startUp(PyObject* module) noexcept {
    // 2. the interpreter this module was built for
    int runtimeMajor = static_cast<int>((Py_Version >> 24) & 0xFF);
    int runtimeMinor = static_cast<int>((Py_Version >> 16) & 0xFF);
    // Py_Version keeps the major number in its top byte and the minor in the next: 0x030C00F0
    // gives 3 and 12; a mismatch only warns unless warnings are errors.
    if ((runtimeMajor != PY_MAJOR_VERSION || runtimeMinor != PY_MINOR_VERSION) &&
        PyErr_WarnFormat(nullptr, 1, msg::kVersionMismatch, PY_MAJOR_VERSION, PY_MINOR_VERSION, "krux.rovevarir",
                         "does not match", runtimeMajor, runtimeMinor) < 0)
        return -1;
    // 3. every object item of the state starts as None
    for (PyObject** slot : {&state.arbo, &state.isinf, &state.isnan, &state.typeCheckErrors, &state.isSpecialName,
                            &state.treeTypeName, &state.xsiNilAttr, &state.xsiTypeAttr, &state.typesByName,
                            &state.typesBySchemaName, &state.typeCheckOrder, &state.treePyType,
                            &state.stripAttributes, &state.cleanupNamespaces, &state.iterwalk,
                            &state.dumpWalkOptions, &state.baseParser,
                            &state.activeParser, &state.unpickleParser, &state.mainFromstring, &state.mainParse, &state.annotationNsmap,
                            &state.noDefault, &state.matchPathSegment, &state.selfPathSegment})
        setNone(slot);
    // 4.-5. our classes on the main module's bases, then the main module's other classes
    if (readyClasses(module) < 0) return -1;
    // These classes are used as they are and not subclassed here, so they are imported after our
    // own classes are ready; each must pass the same size check.
    if (importClassInto(&state.documentType, "_Document", sizeof(KruxDocument)) < 0 ||
        importClassInto(&state.elementType, "_Element", sizeof(KruxElement)) < 0 ||
        importClassInto(&state.elementTreeType, "_ElementTree", sizeof(KruxElementTree)) < 0 ||
        importClassInto(&state.fallbackLookupType, "FallbackElementClassLookup",
                        sizeof(KruxFallbackElementClassLookup)) < 0 ||
        importClassInto(&state.tagMatcherType, "_ElementTagMatcher", sizeof(KruxElementTagMatcher)) < 0 ||
        importClassInto(&state.elementIteratorType, "_ElementIterator", sizeof(KruxElementIterator)) < 0)
        return -1;
    // 6. __all__
    Ref<> all = steal(PyList_New(0));
    // __all__ is rebuilt on each run from kAll, in kAll's order.
    if (!all) return -1;
    for (const char* name : kAll) {
        Ref<> item = steal(text(name));
        if (!item || PyList_Append(all.get(), item.get()) < 0) return -1;
    }
    // The module takes its own reference; the Ref releases ours at return.
    if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
    // 7.-9. the main module, its functions (and its dictionary probe) and its version
    Py_XSETREF(state.arbo, PyImport_ImportModule(kMainModule));
    if (!state.arbo || bindCApi() < 0) return -1;
    // PyCapsule_Import imports the capsule's module and returns the stored pointer, or null with
    // an exception set.
    state.dictBusy = static_cast<const DictBusyProbe*>(PyCapsule_Import(kDictBusyCapsule, 0));
    if (!state.dictBusy) return -1;
    state.walkNote = static_cast<const WalkNote*>(PyCapsule_Import(kWalkNoteCapsule, 0));
    if (!state.walkNote) return -1;
    // The version string is the main module's own, republished unchanged.
    Ref<> version = steal(PyObject_GetAttrString(state.arbo, "__version__"));
    if (!version || PyModule_AddObjectRef(module, "__version__", version.get()) < 0) return -1;
    // 10.-11. math and re
    Py_XSETREF(state.isinf, sibling::importName("math", "isinf"));
    if (!state.isinf) return -1;
    Py_XSETREF(state.isnan, sibling::importName("math", "isnan"));
    if (!state.isnan) return -1;
    Ref<> re = steal(PyImport_ImportModule("re"));
    if (!re) return -1;
    // A tuple of classes, usable where an exception match accepts several classes, matching
    // ValueError or TypeError.
    Py_XSETREF(state.typeCheckErrors, PyTuple_Pack(2, PyExc_ValueError, PyExc_TypeError));
    if (!state.typeCheckErrors) return -1;
    // isSpecialName is the bound match method of this pattern: "__init__" matches, while "_x" and
    // "a__b__" do not, because match anchors at the start and $ at the end.
    Ref<> special = steal(PyObject_CallMethod(re.get(), "compile", "s", "__.*__$"));
    if (!special) return -1;
    Py_XSETREF(state.isSpecialName, PyObject_GetAttrString(special.get(), "match"));
    if (!state.isSpecialName) return -1;
    // 12.-13. the type-annotation attribute
    if (PyModule_AddObjectRef(module, "PYTYPE_ATTRIBUTE", Py_None) < 0) return -1;
    Py_XSETREF(state.treeTypeName, text("TREE"));
    if (!state.treeTypeName) return -1;
    // The pytype functions are added before setPytypeAttributeTag is called.
    if (addFunctions(module, pytypeFunctions) < 0 || setPytypeAttributeTag(nullptr) < 0) return -1;
    // 14. the XML Schema namespaces
    if (setNameForms(state.xsdNs, "http://www.w3.org/2001/XMLSchema") < 0 ||
        setNameForms(state.xsiNs, "http://www.w3.org/2001/XMLSchema-instance") < 0)
        return -1;
    // Clark-notation attribute names, "{namespace}nil" and "{namespace}type", built from the C
    // form set just above.
    Py_XSETREF(state.xsiNilAttr, PyUnicode_FromFormat("{%s}nil", state.xsiNs.c));
    Py_XSETREF(state.xsiTypeAttr, PyUnicode_FromFormat("{%s}type", state.xsiNs.c));
    if (!state.xsiNilAttr || !state.xsiTypeAttr) return -1;
    // 16.-19. the type registries and the built-in types
    Py_XSETREF(state.typesByName, PyDict_New());
    Py_XSETREF(state.typesBySchemaName, PyDict_New());
    Py_XSETREF(state.typeCheckOrder, PyList_New(0));
    if (!state.typesByName || !state.typesBySchemaName || !state.typeCheckOrder) return -1;
    // Calls the readied PyType class with the name TREE, None and ObjectifiedElement; this needs
    // readyClasses and treeTypeName from earlier steps.
    Py_XSETREF(state.treePyType, PyObject_CallFunctionObjArgs(typeObject(&PyTypeType), state.treeTypeName, Py_None,
                                                             typeObject(&ObjectifiedElementType), nullptr));
    if (!state.treePyType || registerPyTypes() < 0) return -1;
    // 20.-23. dump, pickling, annotation
    state.recursiveStrOn = 0;
    if (addFunctions(module, dumpFunctions) < 0 || addFunctions(module, unpickleFunction) < 0 || setupPickle() < 0 ||
        addFunctions(module, annotateFunctions) < 0)
        return -1;
    Py_XSETREF(state.stripAttributes, PyObject_GetAttrString(state.arbo, "strip_attributes"));
    if (!state.stripAttributes) return -1;
    Py_XSETREF(state.cleanupNamespaces, PyObject_GetAttrString(state.arbo, "cleanup_namespaces"));
    if (!state.cleanupNamespaces || addFunctions(module, deannotateFunction) < 0) return -1;
    Py_XSETREF(state.iterwalk, PyObject_GetAttrString(state.arbo, "_HoldingIterwalk"));
    if (!state.iterwalk) return -1;
    // Builds {"events": ("start", "end", "comment", "pi")}.
    Py_XSETREF(state.dumpWalkOptions, Py_BuildValue("{s(ssss)}", "events", "start", "end", "comment", "pi"));
    if (!state.dumpWalkOptions) return -1;
    // 24.-26. parsers and parse functions
    Ref<> parserClass = steal(PyObject_GetAttrString(state.arbo, "XMLParser"));
    if (!parserClass) return -1;
    Ref<> noArgs = steal(PyTuple_New(0));
    // The base parser is built while options holds only remove_blank_text; huge_tree is added
    // afterwards for the unpickling parser alone.
    Ref<> options = steal(Py_BuildValue("{sO}", "remove_blank_text", Py_True));
    if (!noArgs || !options) return -1;
    Py_XSETREF(state.baseParser, PyObject_Call(parserClass.get(), noArgs.get(), options.get()));
    if (!state.baseParser) return -1;
    Ref<> lookup = steal(newDefaultLookup());
    if (!lookup) return -1;
    // Both parsers get the same lookup object.
    Ref<> done = steal(PyObject_CallMethod(state.baseParser, "set_element_class_lookup", "O", lookup.get()));
    if (!done) return -1;
    // a tree that was deep or large enough to need huge_tree when it was made must read back from its pickle
    if (PyDict_SetItemString(options.get(), "huge_tree", Py_True) < 0) return -1;
    Py_XSETREF(state.unpickleParser, PyObject_Call(parserClass.get(), noArgs.get(), options.get()));
    if (!state.unpickleParser) return -1;
    done = steal(PyObject_CallMethod(state.unpickleParser, "set_element_class_lookup", "O", lookup.get()));
    if (!done) return -1;
    // The active parser starts as the base parser, with its own reference.
    Py_XSETREF(state.activeParser, newRef(state.baseParser));
    if (addFunctions(module, parserFunctions) < 0) return -1;
    Py_XSETREF(state.mainFromstring, PyObject_GetAttrString(state.arbo, "fromstring"));
    if (!state.mainFromstring) return -1;
    Ref<> subElement = steal(PyObject_GetAttrString(state.arbo, "SubElement"));
    // SubElement is the main module's function, republished as it is.
    if (!subElement || PyModule_AddObjectRef(module, "SubElement", subElement.get()) < 0) return -1;
    Py_XSETREF(state.mainParse, PyObject_GetAttrString(state.arbo, "parse"));
    if (!state.mainParse || addFunctions(module, parseFunctions) < 0) return -1;
    // 27.-29. the default namespace map, E, Element and DataElement
    Py_XSETREF(state.annotationNsmap, Py_BuildValue("{sOsOsO}", "py", state.pytypeNs.text, "xsi", state.xsiNs.text,
                                                    "xsd", state.xsdNs.text));
    // Maps the prefixes py, xsi and xsd to the text forms of their namespaces; pytypeNs must
    // already be filled by an earlier step.
    if (!state.annotationNsmap) return -1;
    // E is one ElementMaker built with no arguments.
    Ref<> e = steal(PyObject_CallNoArgs(typeObject(&ElementMakerType)));
    if (!e || PyModule_AddObjectRef(module, "E", e.get()) < 0) return -1;
    if (addFunctions(module, elementFunctions) < 0) return -1;
    // 30. object paths
    Py_XSETREF(state.noDefault, PyObject_CallNoArgs(typeObject(&PyBaseObject_Type)));
    if (!state.noDefault) return -1;
    Ref<> unicodeFlag = steal(PyObject_GetAttrString(re.get(), "U"));
    if (!unicodeFlag) return -1;
    // Each match yields four groups: ".{ns}child[2]" gives ".", "ns", "child" and "2", while
    // "root" gives "", None, "root" and None.
    Ref<> segment = steal(PyObject_CallMethod(re.get(), "compile", "sO", kPathSegmentPattern, unicodeFlag.get()));
    if (!segment) return -1;
    Py_XSETREF(state.matchPathSegment, PyObject_GetAttrString(segment.get(), "match"));
    if (!state.matchPathSegment) return -1;
    // The tuple (None, None, 0).
    Py_XSETREF(state.selfPathSegment, Py_BuildValue("(OOi)", Py_None, Py_None, 0));
    if (!state.selfPathSegment) return -1;
    // 31.
    Ref<> test = steal(PyDict_New());
    // Publishes an empty __test__ dictionary.
    return test ? PyModule_AddObjectRef(module, "__test__", test.get()) : -1;
}

PyObject* rovevarirCreate(PyObject* spec, PyModuleDef*) noexcept {
    // Refuses creation when the claim on the interpreter fails; the new module takes its name from
    // spec.name.
    if (sibling::claimInterpreter(gClaim) < 0) return nullptr;
    Ref<> name = steal(PyObject_GetAttrString(spec, "name"));
    return name ? PyModule_NewObject(name.get()) : nullptr;
}

int rovevarirExec(PyObject* module) noexcept {
    if (gClaim.module == module) return 0;  // this module object has been set up already
    // Only one module object at a time can hold the claim; a refused one returns -1 here before it
    // touches state.
    if (sibling::claimModule(gClaim, module, "rovevarir") < 0) return -1;
    // rovevarirFree compares its argument with this value to decide whether the module owns the
    // state.
    state.module = module;
    state.dict = PyModule_GetDict(module);
    if (startUp(module) < 0) {
        // Adds a traceback entry naming the initialisation to the pending exception.
        compat::addTraceback("init krux.rovevarir", "krux/rovevarir");
        sibling::releaseModule(gClaim);  // a later import runs every step again
        // saved is declared before clearState, so it spans the releases and is destroyed at
        // return.
        SavedError saved;
        clearState();
        return -1;
    }
    return 0;
}

void rovevarirFree(void* op) noexcept {
    // The state is released only by the module object that owns it.
    if (state.module != op) return;  // a refused or failed module object owns nothing
    sibling::releaseModule(gClaim);
    clearState();
}

// Multi-phase initialisation: create claims the interpreter, exec runs startUp; the GIL slot is
// listed only where the header defines Py_mod_gil.
PyModuleDef_Slot rovevarirSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(rovevarirCreate)},
    {Py_mod_exec, reinterpret_cast<void*>(rovevarirExec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// m_size is 0 because the state lives in globals, not in the module object; rovevarirFree releases
// it when the owning module is freed.
PyModuleDef rovevarirDef = {
    PyModuleDef_HEAD_INIT,
    "rovevarir",
    "The ``krux.rovevarir`` module: Python-object-like access to XML trees.\n\n"
    "Child elements are reached as attributes (``root.child.grandchild``), same-tag siblings by index\n"
    "(``root.child[1]``), and leaf elements behave like the Python numbers, strings, booleans and None\n"
    "their text stands for.\n",
    0,
    nullptr,
    rovevarirSlots,
    nullptr,
    nullptr,
    rovevarirFree,
};

}  // namespace

// ---- helpers shared by the units ----------------------------------------------------------------------------

int assertValidNode(KruxElement* element) noexcept {
    // Returns 0 while the element has a node and its document is not held exclusively; otherwise
    // documentOrRaise waits for the holder, and the loop repeats if the element now belongs to
    // another document. A null node ends in AssertionError.
    while (element->node) {
        // A relaxed load is enough here, because a non-zero value only sends the call on to
        // documentOrRaise, which does the waiting.
        if (__atomic_load_n(&element->document->guard.exclusive, __ATOMIC_RELAXED) == 0) return 0;
        // another thread may hold the document for itself: krux.arbo's document check waits until it is done
        // (the element may be in another document then: look again)
        KruxDocument* doc = api.documentOrRaise(reinterpret_cast<PyObject*>(element));
        // documentOrRaise returns a new reference, released just below after the comparison.
        if (!doc) return -1;
        bool same = doc == element->document;
        Py_DECREF(doc);
        if (same) return 0;
    }
    // The proxy's address is shown as a decimal integer in the AssertionError text.
    Ref<> id = steal(PyLong_FromVoidPtr(element));
    if (!id) return -1;
    Ref<> idText = steal(PyObject_Str(id.get()));
    if (!idText) return -1;
    PyErr_Format(PyExc_AssertionError, msg::kInvalidProxy, PyUnicode_AsUTF8(idText.get()));
    return -1;
}

// Looks the name up in the module dictionary, then in the builtins: "len", absent from the module,
// is found there. Returns a new reference, or null with NameError when the name is in neither, or
// with the lookup's own error.
PyObject* moduleGlobal(const char* name) noexcept {
    PyObject* value = nullptr;
    int found = state.dict ? compat::dictGetItemStringRef(state.dict, name, &value) : 0;
    if (found == 0) {
        PyObject* builtins = PyEval_GetBuiltins();  // borrowed
        found = builtins ? compat::dictGetItemStringRef(builtins, name, &value) : 0;
    }
    if (found == 0) PyErr_Format(PyExc_NameError, msg::kUndefinedName, name);
    return value;
}

int splitItemPair(PyObject* item, Py_ssize_t index, Ref<>& key, Ref<>& value) noexcept {
    // PySequence_Fast gives a list or tuple view, so the length and the items are read without
    // further calls.
    Ref<> fast = steal(PySequence_Fast(item, ""));
    if (!fast) {
        // Only TypeError is replaced by the indexed message; any other error passes through
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, msg::kNotAPair, index);
        }
        return -1;
    }
    Py_ssize_t length = PySequence_Fast_GET_SIZE(fast.get());
    // For example, ("a", 1, 2) at index 3 reports "element #3 has length 3; 2 is required".
    if (length != 2) {
        PyErr_Format(PyExc_ValueError, msg::kPairLength, index, length);
        return -1;
    }
    key = borrow(PySequence_Fast_GET_ITEM(fast.get(), 0));
    value = borrow(PySequence_Fast_GET_ITEM(fast.get(), 1));
    return 0;
}

// Reads the module global on each call, so a later rebinding of PYTYPE_ATTRIBUTE is seen.
PyObject* pytypeAttribute() noexcept { return moduleGlobal("PYTYPE_ATTRIBUTE"); }

bool sameHref(const xmlChar* a, const xmlChar* b) noexcept {
    // A null href counts as an empty one, so a null href and an empty href compare equal.
    if (!a) a = reinterpret_cast<const xmlChar*>("");
    if (!b) b = reinterpret_cast<const xmlChar*>("");
    // The pointer comparison returns early for the same string, including two nulls.
    return a == b || xmlStrEqual(a, b);
}

}  // namespace krux::rovevarir

// Returns the definition for multi-phase initialisation; the module is built later through
// rovevarirCreate and rovevarirExec.
extern "C" PyMODINIT_FUNC PyInit_rovevarir(void) noexcept { return PyModuleDef_Init(&krux::rovevarir::rovevarirDef); }
