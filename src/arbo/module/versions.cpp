// Version and feature constants: computed once at start-up from the libraries actually loaded.
#include "arbo/module/versions.h"

#include <libxml/parser.h>
#include <libxml/xmlversion.h>
#include <libxslt/xsltconfig.h>
#include <libxslt/xsltutils.h>

#include "core/compat_python.h"
#include "core/ref.h"
#include "arbo/base/startup.h"

namespace krux {

namespace {

#ifdef _LIBICONV_VERSION
// The iconv version the headers declare; initVersionConstants splits it in base 256 and keeps the
// first two items, so 0x0110 gives (0, 1, 16) and then (0, 1).
constexpr int kIconvCompiledVersion = _LIBICONV_VERSION;
#else
// Without libiconv headers the value is 0, and ICONV_COMPILED_VERSION becomes (0, 0).
constexpr int kIconvCompiledVersion = 0;
#endif

// The optional features that the libxml2 headers of this build enable, in a fixed order.
constexpr const char* kCompiledFeatures[] = {
#ifdef LIBXML_HTML_ENABLED
    "html",
#endif
#ifdef LIBXML_CATALOG_ENABLED
    "catalog",
#endif
#ifdef LIBXML_XPATH_ENABLED
    "xpath",
#endif
#ifdef LIBXML_ICONV_ENABLED
    "iconv",
#endif
#ifdef LIBXML_REGEXP_ENABLED
    "regexp",
#endif
#ifdef LIBXML_SCHEMAS_ENABLED
    "xmlschema",
#endif
#ifdef LIBXML_ZLIB_ENABLED
    "zlib",
#endif
    nullptr,
};

struct Feature {
    int number;  // libxml2's xmlFeature value
    const char* name;
};
// featureSet tests each entry with xmlHasFeature at run time, so LIBXML_FEATURES follows the
// loaded library, while kCompiledFeatures follows the headers.
constexpr Feature kRuntimeFeatures[] = {
    {9, "ftp"},        {10, "http"},  {12, "html"},  {15, "catalog"}, {16, "xpath"}, {19, "iconv"},
    {22, "regexp"},    {25, "xmlschema"}, {26, "schematron"}, {31, "zlib"}, {32, "icu"}, {33, "lzma"},
};

// Rounds toward negative infinity like Python's //, since C++ division truncates toward zero: for
// -7 and 2, q starts at -3, the remainder is nonzero and the signs differ, so the result is -4. b
// must not be 0.
long floorDiv(long a, long b) noexcept {
    long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
// The remainder takes the sign of b, as Python's % does: floorMod(-7, 2) = -7 - (-4 * 2) = 1.
long floorMod(long a, long b) noexcept { return a - floorDiv(a, b) * b; }

struct Marker {
    const char* prefix;
    int value;
};
// A part that starts with a marker maps to its value plus the number after it: "beta2" gives -100
// + 2 = -98, and "dev" alone gives -300. The markers are tried in this order, and the first match
// wins.
constexpr Marker kMarkers[] = {{"dev", -300}, {"alpha", -200}, {"beta", -100}};

// One item of a dotted version: int(text), or a marker offset plus the number after it, or the text.
PyObject* versionItem(PyObject* text) noexcept {
    // A plain number part becomes an int. Only a ValueError falls through to the marker checks;
    // any other error is passed up.
    PyObject* number = PyLong_FromUnicodeObject(text, 10);
    if (number || !PyErr_ExceptionMatches(PyExc_ValueError)) return number;
    PyErr_Clear();
    for (const Marker& m : kMarkers) {
        Py_ssize_t plen = static_cast<Py_ssize_t>(strlen(m.prefix));
        Ref<> prefix = steal(PyUnicode_FromString(m.prefix));
        if (!prefix) return nullptr;
        // Direction -1 makes Tailmatch test the start of text. It returns 1, 0 or -1 on error.
        Py_ssize_t starts = PyUnicode_Tailmatch(text, prefix.get(), 0, PY_SSIZE_T_MAX, -1);
        if (starts < 0) return nullptr;
        if (!starts) continue;
        Ref<> rest = steal(PyUnicode_Substring(text, plen, PY_SSIZE_T_MAX));
        if (!rest) return nullptr;
        if (PyUnicode_GET_LENGTH(rest.get()) == 0) return PyLong_FromLong(m.value);
        // Text after a marker that is not a number, such as "betax", raises ValueError here
        // instead of falling back to the text.
        Ref<> extra = steal(PyLong_FromUnicodeObject(rest.get(), 10));
        if (!extra) return nullptr;
        Ref<> base = steal(PyLong_FromLong(m.value));
        if (!base) return nullptr;
        return PyNumber_Add(base.get(), extra.get());
    }
    // A part that matches no marker, such as "rc1", stays as the text itself.
    return newRef(text);
}

PyObject* featureSet() noexcept {
    Ref<> features = steal(PySet_New(nullptr));
    if (!features) return nullptr;
    for (const Feature& f : kRuntimeFeatures) {
        if (!xmlHasFeature(static_cast<xmlFeature>(f.number))) continue;
        Ref<> name = steal(PyUnicode_FromString(f.name));
        if (!name || PySet_Add(features.get(), name.get()) < 0) return nullptr;
    }
    return features.release();
}

// Takes ownership of value, including a nullptr from a failed constructor, so callers can pass the
// constructor call directly. PyModule_AddObjectRef adds its own reference, and this Ref drops ours
// on every path.
int addObject(PyObject* module, const char* name, PyObject* value) noexcept {
    Ref<> owned = steal(value);
    if (!owned) return -1;
    return PyModule_AddObjectRef(module, name, owned.get());
}

}  // namespace

// Base 0 is checked first because floorDiv would divide by it. Example: 20912 in base 100 gives
// (20912 // 10000 % 100, 209 % 100, 20912 % 100) = (2, 9, 12).
PyObject* unpackIntVersion(int version, int base) noexcept {
    if (base == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        return nullptr;
    }
    long v = version, b = base;
    return Py_BuildValue("(lll)", floorMod(floorDiv(v, b * b), b), floorMod(floorDiv(v, b), b), floorMod(v, b));
}

// Dashes count as dots, so "1.2-beta3" splits into "1", "2" and "beta3" and gives (1, 2, -97, 0).
// Missing parts are padded with 0, parts past the fourth are dropped, and non-ASCII bytes raise
// UnicodeDecodeError.
PyObject* unpackDottedVersion(PyObject* bytes) noexcept {
    Ref<> text = steal(PyUnicode_FromEncodedObject(bytes, "ascii", "strict"));
    if (!text) return nullptr;
    Ref<> dash = steal(PyUnicode_FromString("-"));
    Ref<> dot = steal(PyUnicode_FromString("."));
    if (!dash || !dot) return nullptr;
    Ref<> dotted = steal(PyUnicode_Replace(text.get(), dash.get(), dot.get(), -1));
    if (!dotted) return nullptr;
    Ref<> parts = steal(PyUnicode_Split(dotted.get(), dot.get(), -1));
    if (!parts) return nullptr;
    Ref<> result = steal(PyTuple_New(4));
    if (!result) return nullptr;
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject* item = i < PyList_GET_SIZE(parts.get()) ? versionItem(PyList_GET_ITEM(parts.get(), i))
                                                           : PyLong_FromLong(0);
        if (!item) return nullptr;
        // The tuple takes the item's reference. If a later item fails, the Ref frees the partly
        // filled tuple.
        PyTuple_SET_ITEM(result.get(), i, item);
    }
    return result.release();
}

PyObject* copyLibFeatures() noexcept {
    Ref<> features = steal(PySet_New(nullptr));
    if (!features) return nullptr;
    // The nullptr at the end of kCompiledFeatures stops this loop, so an empty feature list gives
    // an empty set.
    for (const char* const* f = kCompiledFeatures; *f; ++f) {
        Ref<> name = steal(PyUnicode_DecodeASCII(*f, static_cast<Py_ssize_t>(strlen(*f)), nullptr));
        if (!name || PySet_Add(features.get(), name.get()) < 0) return nullptr;
    }
    return features.release();
}

int runtimeVersionNumber(const char* text) noexcept {
    // Yields the number, or -1 with an exception set. re.match anchors at the start, so "20912abc"
    // gives 20912.
    long number = [&]() -> long {
        Ref<> str = steal(PyUnicode_DecodeASCII(text, static_cast<Py_ssize_t>(strlen(text)), nullptr));
        if (!str) return -1;
        Ref<> re = steal(PyImport_ImportModule("re"));
        if (!re) return -1;
        Ref<> match = steal(PyObject_CallMethod(re.get(), "match", "sO", "[0-9]+", str.get()));
        // When the text has no leading digits, match is None, and calling group on it raises
        // AttributeError, which is handled below as an Exception.
        if (!match) return -1;
        Ref<> digits = steal(PyObject_CallMethod(match.get(), "group", "i", 0));
        if (!digits) return -1;
        Ref<> value = steal(PyLong_FromUnicodeObject(digits.get(), 10));
        if (!value) return -1;
        int overflow = 0;
        long n = PyLong_AsLongAndOverflow(value.get(), &overflow);
        if (overflow || n > INT_MAX || n < INT_MIN) {
            PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
            return -1;
        }
        return n;
    }();
    if (number >= 0 || !PyErr_Occurred()) return static_cast<int>(number);
    // Only Exception subclasses are reported and turned into 0. Others, such as KeyboardInterrupt,
    // give -1 and propagate.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    // Latin-1 decodes every byte, so the message can be built from any text.
    Ref<> latin = steal(PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(strlen(text)), nullptr));
    if (!latin) return -1;
    Ref<> line = steal(PyUnicode_FromFormat("Unknown libxml2 version: %U", latin.get()));
    if (!line) return -1;
    PyObject* found = nullptr;
    // print is taken from the current builtins, and a missing one raises NameError. After
    // printing, the function returns 0, and LIBXML_VERSION becomes (0, 0, 0).
    int has = compat::dictGetItemStringRef(PyEval_GetBuiltins(), "print", &found);
    Ref<> print = steal(found);
    if (has == 0) PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
    if (has <= 0) return -1;
    Ref<> printed = steal(PyObject_CallOneArg(print.get(), line.get()));
    return printed ? 0 : -1;
}

// Each step stops at the first failure, and constants already added stay on the module. The
// runtime number is computed first, so a failure there adds nothing.
int initVersionConstants(PyObject* module) noexcept {
    int runtime = runtimeVersionNumber(xmlParserVersion);
    if (runtime < 0) return -1;
    if (addObject(module, "LIBXML_VERSION", unpackIntVersion(runtime)) < 0) return -1;
    if (addObject(module, "LIBXML_COMPILED_VERSION", unpackIntVersion(LIBXML_VERSION)) < 0) return -1;
    Ref<> versionBytes = steal(PyBytes_FromString(kKruxVersion));
    if (!versionBytes) return -1;
    if (addObject(module, "KRUX_VERSION", unpackDottedVersion(versionBytes.get())) < 0) return -1;
    if (addObject(module, "__version__", PyUnicode_FromString(kKruxVersion)) < 0) return -1;
    Ref<> iconv = steal(unpackIntVersion(kIconvCompiledVersion, 256));
    if (!iconv) return -1;
    // Only the first two items of the base-256 split are kept.
    if (addObject(module, "ICONV_COMPILED_VERSION", PyTuple_GetSlice(iconv.get(), 0, 2)) < 0) return -1;
    if (addObject(module, "LIBXML_COMPILED_FEATURES", copyLibFeatures()) < 0) return -1;
    if (addObject(module, "LIBXML_FEATURES", featureSet()) < 0) return -1;
    return 0;
}

// LIBXSLT_VERSION is the header value, and xsltLibxsltVersion is the number of the loaded library;
// both are split in base 100.
int initXsltVersionConstants(PyObject* module) noexcept {
    if (addObject(module, "LIBXSLT_COMPILED_VERSION", unpackIntVersion(LIBXSLT_VERSION)) < 0) return -1;
    return addObject(module, "LIBXSLT_VERSION", unpackIntVersion(xsltLibxsltVersion));
}

}  // namespace krux
