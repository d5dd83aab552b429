// File names and URLs between Python and libxml2: encoded with the file-system encoding, URLs as UTF-8,
// and decoded back without failing on undecodable bytes.
#include "arbo/base/filenames.h"

#include <cstring>

#include "core/compat_python.h"
#include "core/ref.h"
#include "arbo/base/startup.h"

namespace krux {

namespace msg {
constexpr char kNotStringOrUnicode[] = "Argument must be string or unicode.";
}  // namespace msg

bool isUrlName(const char* name, Py_ssize_t length) noexcept {
    Py_ssize_t i = 0;
    while (i < length && ((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= 'A' && name[i] <= 'Z'))) ++i;
    return i > 0 && i + 3 <= length && name[i] == ':' && name[i + 1] == '/' && name[i + 2] == '/';
}

namespace {

// Falls back to "utf-8" when start-up stored no bytes object for the file-system encoding.
const char* filenameEncodingName() noexcept {
    PyObject* enc = moduleFilenameEncoding();
    return enc && PyBytes_Check(enc) ? PyBytes_AS_STRING(enc) : "utf-8";
}

}  // namespace

// URLs go to libxml2 as UTF-8; other names go in the file-system encoding. A name that encoding
// cannot represent falls back to UTF-8 too, and any other failure is passed on.
PyObject* encodeFilename(PyObject* name) noexcept {
    if (name == Py_None) return newRef(Py_None);
    if (PyBytes_Check(name)) return newRef(name);
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, msg::kNotStringOrUnicode);
        return nullptr;
    }
    // The UTF-8 bytes serve both the URL test and the fallback, so they are made first.
    Ref<> utf = steal(PyUnicode_AsUTF8String(name));
    if (!utf) return nullptr;
    if (isUrlName(PyBytes_AS_STRING(utf.get()), PyBytes_GET_SIZE(utf.get()))) return utf.release();
    PyObject* encoded = PyUnicode_AsEncodedString(name, filenameEncodingName(), "strict");
    // Only UnicodeEncodeError is recovered from; any other exception returns nullptr with it still
    // set.
    if (encoded || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return encoded;
    PyErr_Clear();
    return utf.release();
}

// Bytes that are all ASCII, or that are valid UTF-8 while the file-system encoding rejects them,
// pass unchanged. Other bytes are decoded with the file-system encoding and re-encoded as UTF-8:
// with a Latin-1 file-system encoding, b"\xe9" becomes b"\xc3\xa9".
PyObject* encodeFilenameUTF8(PyObject* name) noexcept {
    if (name == Py_None) return newRef(Py_None);
    Ref<> text;
    if (PyBytes_Check(name)) {
        const unsigned char* s = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(name));
        Py_ssize_t n = PyBytes_GET_SIZE(name);
        bool ascii = true;
        for (Py_ssize_t i = 0; i < n && ascii; ++i) ascii = s[i] < 0x80;
        if (ascii) return newRef(name);
        text = steal(PyUnicode_Decode(PyBytes_AS_STRING(name), n, filenameEncodingName(), "strict"));
        if (!text) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
            // The file-system decoding error is held so that, when the bytes are not UTF-8 either,
            // the caller sees that first error rather than the UTF-8 one.
            PyObject* firstError = compat::fetchRaised();
            Ref<> asUtf8 = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(name), n, "strict"));
            if (asUtf8) {
                Py_XDECREF(firstError);
                return newRef(name);
            }
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
                Py_XDECREF(firstError);
                return nullptr;
            }
            PyErr_Clear();
            compat::restoreRaised(firstError);
            return nullptr;
        }
        name = text.get();
    } else if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, msg::kNotStringOrUnicode);
        return nullptr;
    }
    return PyUnicode_AsUTF8String(name);
}

// The order is the file-system encoding (skipped for URLs), then UTF-8, then Latin-1 with
// "replace". Latin-1 maps every byte, so the last step cannot raise a decode error.
PyObject* decodeFilenameWithLength(const xmlChar* name, Py_ssize_t length) noexcept {
    const char* s = reinterpret_cast<const char*>(name);
    if (!isUrlName(s, length)) {
        PyObject* text = PyUnicode_Decode(s, length, filenameEncodingName(), "strict");
        if (text || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text;
        PyErr_Clear();
    }
    PyObject* text = PyUnicode_DecodeUTF8(s, length, "strict");
    if (text || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text;
    PyErr_Clear();
    return PyUnicode_DecodeLatin1(s, length, "replace");
}

// name must be non-null and NUL-terminated; strlen gives the length.
PyObject* decodeFilename(const xmlChar* name) noexcept {
    return decodeFilenameWithLength(name, static_cast<Py_ssize_t>(std::strlen(reinterpret_cast<const char*>(name))));
}

PyObject* getFSPathOrObject(PyObject* obj) noexcept {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return newRef(obj);
    PyObject* path = PyOS_FSPath(obj);
    // A TypeError means the object is not path-like, so the object itself is returned; errors
    // raised by its __fspath__ propagate.
    if (path || !PyErr_ExceptionMatches(PyExc_TypeError)) return path;
    PyErr_Clear();
    return newRef(obj);
}

PyObject* filenameOfFileLike(PyObject* source) noexcept {
    // what the object cannot tell (no such method or attribute, one that raises) means no name; memory
    // running out is no answer of the object's: that fails the call
    auto noAnswer = [] { return !PyErr_ExceptionMatches(PyExc_MemoryError) && (PyErr_Clear(), true); };
    // The geturl() result is returned whatever its type.
    if (Ref<> url = steal(PyObject_CallMethod(source, "geturl", nullptr))) return url.release();
    if (!noAnswer()) return nullptr;
    for (const char* attr : {"name", "filename"}) {
        Ref<> name = steal(PyObject_GetAttrString(source, attr));
        if (!name) {
            if (!noAnswer()) return nullptr;
            continue;
        }
        // A name that is neither str nor bytes (an int file descriptor, say) is skipped, and the
        // next attribute is tried.
        if (!PyUnicode_Check(name.get()) && !PyBytes_Check(name.get())) continue;
        PyObject* abspath = moduleAbspath();
        // Without the module's abspath callable the attribute is skipped, and no error is raised.
        if (!abspath) continue;
        if (Ref<> full = steal(PyObject_CallOneArg(abspath, name.get()))) return full.release();
        if (!noAnswer()) return nullptr;
    }
    return newRef(Py_None);
}

}  // namespace krux
