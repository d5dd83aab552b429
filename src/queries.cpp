// The find family of _Element and _ElementTree. The path language lives in krux._trovil, which walks
// the tree through the element's public methods; here only the arguments are prepared: a QName path
// becomes its text, and HTML documents get their prefixed names looked up unsplit.
#include "queries.h"

#include <libxml/tree.h>

#include "args.h"
#include "krux/arbo.h"
#include "module.h"
#include "qname.h"
#include "ref.h"

namespace krux {

namespace msg {
// Filled in with %R, so the warning quotes the rewritten path: a query for "/a/b" warns with
// './a/b'.
constexpr char kAbsolutePathWarning[] =
    "This search incorrectly ignores the root element, and will be fixed in a future version.  If you rely "
    "on the current behaviour, change it to %R";
}  // namespace msg

namespace {

// Stays null until the first successful import, so a failed import is tried again by the next
// query.
PyObject* gTrovilModule = nullptr;  // krux._trovil, looked up at the first query

PyObject* trovilModule() noexcept {
    // Returns nullptr with the import or store error still set; once cached, every later query
    // skips the import.
    if (!gTrovilModule) {
        PyObject* module = PyImport_ImportModule("krux._trovil");
        if (!module || keepGlobal(&gTrovilModule, module) < 0) return nullptr;
    }
    return gTrovilModule;
}

// Binds (names...) from a vectorcall, the first one required; slots not given stay nullptr.
bool bindArgs(const char* fname, const char* const* names, int nmax, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames, PyObject** out) noexcept {
    // Optional slots the caller does not pass must read as nullptr; the query functions turn those
    // into None.
    for (int i = 0; i < nmax; ++i) out[i] = nullptr;
    // True only when parseArguments reports 0; on failure the argument error it raised is left for
    // the caller to return.
    return parseArguments({fname, names, nmax, nmax, 1}, args, nargs, kwnames, out) == 0;
}

// Element side: path, [default,] namespaces -> _trovil.<fname>(self, path, [default,] namespaces,
// with_prefixes=not html).
PyObject* elementQuery(const char* fname, bool withDefault, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // namespaces is always the last name, which is why callers read it as a[n - 1] whether or not
    // default is present.
    static const char* const kNames[] = {"path", "namespaces"};
    static const char* const kNamesDefault[] = {"path", "default", "namespaces"};
    PyObject* a[3];
    int n = withDefault ? 3 : 2;
    if (!bindArgs(fname, withDefault ? kNamesDefault : kNames, n, args, nargs, kwnames, a)) return nullptr;
    PyObject* path = a[0];
    // A QName path is passed on as its text attribute, borrowed, while the QName itself stays
    // alive in the caller's arguments.
    if (isQName(path)) path = reinterpret_cast<KruxQName*>(path)->text;
    xmlNode* node = reinterpret_cast<KruxElement*>(self)->node;
    // An element without a node or document counts as non-HTML, so with_prefixes ends up True.
    bool html = node && node->doc && (node->doc->properties & XML_DOC_HTML);
    PyObject* module = trovilModule();
    if (!module) return nullptr;
    Ref<> func = Ref<>::steal(PyObject_GetAttrString(module, fname));
    if (!func) return nullptr;
    // Slot 0 stays empty so PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee reuse it. For find the
    // slots are self, path, namespaces, flag: count reaches 4, three go by position and the flag
    // goes as the one keyword.
    PyObject* callArgs[6] = {nullptr, self, path};
    size_t count = 3;
    if (withDefault) callArgs[count++] = a[1] ? a[1] : Py_None;
    callArgs[count++] = a[n - 1] ? a[n - 1] : Py_None;
    callArgs[count] = html ? Py_False : Py_True;
    // The kwnames tuple names only the last entry of callArgs, the with_prefixes flag.
    Ref<> kw = Ref<>::steal(Py_BuildValue("(s)", "with_prefixes"));
    if (!kw) return nullptr;
    return PyObject_Vectorcall(func.get(), callArgs + 1, (count - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.get());
}

PyObject* elementFind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return elementQuery("find", false, self, args, nargs, kwnames);
}
PyObject* elementFindtext(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return elementQuery("findtext", true, self, args, nargs, kwnames);
}
PyObject* elementFindall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return elementQuery("findall", false, self, args, nargs, kwnames);
}
PyObject* elementIterfind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return elementQuery("iterfind", false, self, args, nargs, kwnames);
}

// Tree side: the root check, the rewrite of an absolute text path with its warning, then the root's
// method of the same name with the arguments by position.
PyObject* treeQuery(const char* fname, bool withDefault, PyObject* self, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"path", "namespaces"};
    static const char* const kNamesDefault[] = {"path", "default", "namespaces"};
    PyObject* a[3];
    int n = withDefault ? 3 : 2;
    if (!bindArgs(fname, withDefault ? kNamesDefault : kNames, n, args, nargs, kwnames, a)) return nullptr;
    auto* tree = reinterpret_cast<KruxElementTree*>(self);
    // Fails with the tree's own error when it has no root, before getroot or the path is touched.
    if (tree->ops->assertHasRoot(tree) < 0) return nullptr;
    Ref<> root = Ref<>::steal(PyObject_CallMethod(self, "getroot", nullptr));
    if (!root) return nullptr;
    Ref<> path = Ref<>::borrow(a[0]);
    // Only a non-empty str starting with '/' is rewritten, to a path relative to the root: "/a"
    // becomes "./a". Bytes, QName or empty paths go through unchanged.
    if (PyUnicode_Check(a[0]) && PyUnicode_GET_LENGTH(a[0]) > 0 && PyUnicode_READ_CHAR(a[0], 0) == '/') {
        path = Ref<>::steal(PyUnicode_FromFormat(".%U", a[0]));
        if (!path) return nullptr;
        Ref<> warn = Ref<>::steal(importFrom("warnings", "warn"));
        if (!warn) return nullptr;
        Ref<> text = Ref<>::steal(PyUnicode_FromFormat(msg::kAbsolutePathWarning, path.get()));
        if (!text) return nullptr;
        // Warns with stacklevel 1. If warnings are turned into errors, the raised warning ends the
        // query here.
        Ref<> r = Ref<>::steal(
            PyObject_CallFunction(warn.get(), "OOi", text.get(), PyExc_FutureWarning, 1));
        if (!r) return nullptr;
    }
    // The method is looked up on the root object, so the element-side argument handling above
    // applies to the rewritten path.
    Ref<> method = Ref<>::steal(PyObject_GetAttrString(root.get(), fname));
    if (!method) return nullptr;
    // No keywords here: for findtext the slots are path, default, namespaces, count ends at 4 and
    // three positional arguments are passed.
    PyObject* callArgs[4] = {nullptr, path.get()};
    size_t count = 2;
    if (withDefault) callArgs[count++] = a[1] ? a[1] : Py_None;
    callArgs[count++] = a[n - 1] ? a[n - 1] : Py_None;
    return PyObject_Vectorcall(method.get(), callArgs + 1, (count - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* treeFind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return treeQuery("find", false, self, args, nargs, kwnames);
}
PyObject* treeFindtext(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return treeQuery("findtext", true, self, args, nargs, kwnames);
}
PyObject* treeFindall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return treeQuery("findall", false, self, args, nargs, kwnames);
}
PyObject* treeIterfind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return treeQuery("iterfind", false, self, args, nargs, kwnames);
}

// Casts through a plain function pointer type so a fastcall function fits the PyCFunction slot;
// expands to both the function and the flags fields of an entry.
#define KRUX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL | METH_KEYWORDS

// The "--" line in each docstring lets Python take the text before it as the method's signature.
PyMethodDef elementFindMethods[] = {
    {"find", KRUX_FASTCALL(elementFind),
     "find(self, path, namespaces=None)\n--\n\nThe first element the path selects, or None."},
    {"findtext", KRUX_FASTCALL(elementFindtext),
     "findtext(self, path, default=None, namespaces=None)\n--\n\nThe text of the first element the path selects, or default."},
    {"findall", KRUX_FASTCALL(elementFindall),
     "findall(self, path, namespaces=None)\n--\n\nA list of the elements the path selects."},
    {"iterfind", KRUX_FASTCALL(elementIterfind),
     "iterfind(self, path, namespaces=None)\n--\n\nAn iterator over the elements the path selects."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef treeFindMethods[] = {
    {"find", KRUX_FASTCALL(treeFind),
     "find(self, path, namespaces=None)\n--\n\nThe first element the path selects, or None."},
    {"findtext", KRUX_FASTCALL(treeFindtext),
     "findtext(self, path, default=None, namespaces=None)\n--\n\nThe text of the first element the path selects, or default."},
    {"findall", KRUX_FASTCALL(treeFindall),
     "findall(self, path, namespaces=None)\n--\n\nA list of the elements the path selects."},
    {"iterfind", KRUX_FASTCALL(treeIterfind),
     "iterfind(self, path, namespaces=None)\n--\n\nAn iterator over the elements the path selects."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Element methods go in first; if that fails, the tree methods are never added. The module
// argument is not used.
int addFindMethods(PyObject*) noexcept {
    if (addTypeMethods(&KruxElementType, elementFindMethods) < 0) return -1;
    return addTypeMethods(&KruxElementTreeType, treeFindMethods);
}

}  // namespace krux
