// krux.html.diff: word-level differencing of HTML fragments (htmldiff) and annotation of a document's
// words with the version that introduced them (html_annotate). The chunk-level work that runs for every
// word or tag (escaping, balance marking, the delete clean-up, the matcher's block filter) is native; the
// token classes, generators and the tree fix-up are a Python body (python/krux/html/_diff_body.py) run in
// the module's namespace.
#include <Python.h>

#include "core/ref.h"
#include "core/args.h"
#include "core/names.h"
#include "core/sibling_module.h"

namespace krux::diff {

namespace msg {
constexpr char kExpectedType[] = "Expected %s, got %.200s";
constexpr char kNotNone[] = "cannot pass None into a C function argument that is declared 'not None'";
constexpr char kIncorrectArgument[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kUnexpectedDelete[] = "Unexpected delete tag: %R";
constexpr char kChunksChanged[] =
    "cleanup_delete(): the chunk list changed while its deleted run was being read (by a chunk's own "
    "methods); pass chunks that leave the list alone";
}  // namespace msg

namespace {

// ---- module state, set once at import ----------------------------------------------------------------

struct DiffState {
    sibling::ModuleClaim claim;     // the module object and interpreter that imported us
    PyObject* module = nullptr;     // borrowed: the module, for looking up its globals at each call
    int assertions = 1;             // __debug__ at import
    PyObject* emptyTags = nullptr;  // strong: frozenset of HTML void element names, or None
} diffState;

// The marks of balanced runs (interned, kept for the process).
#define KRUX_DIFF_NAMES(X) \
    X(markB, "b")          \
    X(markUs, "us")        \
    X(markUe, "ue")
KRUX_NAME_TABLE(DiffNames, KRUX_DIFF_NAMES);
DiffNames diffNames;

PyObject* moduleGlobal(const char* name) noexcept { return PyObject_GetAttrString(diffState.module, name); }

// ---- escaping ------------------------------------------------------------------------------------------

struct Escape {
    Py_UCS4 ch;
    const char* replacement;
};
constexpr Escape kEscapes[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#x27;"}};

// The text with the five markup characters replaced; the same object when none occurs (new reference).
PyObject* escapeText(PyObject* text) noexcept {
    bool present[5] = {};
    bool any = false;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        for (int k = 0; k < 5; ++k)
            if (c == kEscapes[k].ch) present[k] = any = true;
    }
    if (!any) return newRef(text);
    Ref<> result = borrow(text);
    for (int k = 0; k < 5; ++k) {
        if (!present[k]) continue;
        Ref<> from = steal(PyUnicode_FromOrdinal(static_cast<int>(kEscapes[k].ch)));
        Ref<> to = steal(PyUnicode_FromString(kEscapes[k].replacement));
        if (!from || !to) return nullptr;
        result = steal(PyUnicode_Replace(result.get(), from.get(), to.get(), -1));
        if (!result) return nullptr;
    }
    return result.release();
}

// Exactly a str, or TypeError with the messages of a typed C argument.
int checkStr(PyObject* obj) noexcept {
    if (PyUnicode_CheckExact(obj)) return 0;
    if (obj == Py_None)
        PyErr_SetString(PyExc_TypeError, msg::kNotNone);
    else
        PyErr_Format(PyExc_TypeError, msg::kExpectedType, "str", Py_TYPE(obj)->tp_name);
    return -1;
}

PyObject* htmlEscape(PyObject*, PyObject* text) noexcept {
    if (checkStr(text) < 0) return nullptr;
    return escapeText(text);
}

// ---- tag names of chunks ----------------------------------------------------------------------------

// The tag name of a tag chunk, or the empty string for a word (new reference).
PyObject* tagNameOf(PyObject* chunk) noexcept {
    if (checkStr(chunk) < 0) return nullptr;
    Py_ssize_t n = PyUnicode_GET_LENGTH(chunk);
    if (n == 0) {
        PyErr_SetString(PyExc_IndexError, "string index out of range");
        return nullptr;
    }
    int kind = PyUnicode_KIND(chunk);
    const void* data = PyUnicode_DATA(chunk);
    if (PyUnicode_READ(kind, data, 0) != '<') return PyUnicode_New(0, 0);
    Py_ssize_t start = 1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '/') {
            start = 2;
        } else if (c == '>' || Py_UNICODE_ISSPACE(c)) {
            return start < i ? PyUnicode_Substring(chunk, start, i) : PyUnicode_New(0, 0);
        }
    }
    return start < n ? PyUnicode_Substring(chunk, start, n) : PyUnicode_New(0, 0);
}

PyObject* tagNameOfChunk(PyObject*, PyObject* chunk) noexcept { return tagNameOf(chunk); }

// The character at index of a str chunk, as libxml-free UCS4; IndexError past the end.
int charAt(PyObject* chunk, Py_ssize_t index, Py_UCS4* out) noexcept {
    if (index >= PyUnicode_GET_LENGTH(chunk)) {
        PyErr_SetString(PyExc_IndexError, "string index out of range");
        return -1;
    }
    *out = PyUnicode_READ_CHAR(chunk, index);
    return 0;
}

// ---- balance marking ------------------------------------------------------------------------------

int appendMarked(PyObject* list, PyObject* mark, PyObject* chunk) noexcept {
    Ref<> pair = steal(PyTuple_Pack(2, mark, chunk));
    return pair ? PyList_Append(list, pair.get()) : -1;
}

int extendList(PyObject* list, PyObject* items) noexcept {
    Py_ssize_t n = PyList_GET_SIZE(list);
    return PyList_SetSlice(list, n, n, items);
}

// The chunks paired with "b" (balanced), "us" (unbalanced start) or "ue" (unbalanced end), in input order.
PyObject* markUnbalanced(PyObject* chunks) noexcept {
    Ref<> it = steal(PyObject_GetIter(chunks));
    if (!it) return nullptr;
    Ref<> stack = steal(PyList_New(0));  // (name, start chunk, outer list) of open start tags
    Ref<> current = steal(PyList_New(0));
    if (!stack || !current) return nullptr;
    // Takes the innermost open start tag off the stack: its list becomes current again.
    auto pop = [&](PyObject* mark) -> Ref<> {
        Py_ssize_t top = PyList_GET_SIZE(stack.get()) - 1;
        Ref<> entry = borrow(PyList_GET_ITEM(stack.get(), top));
        if (PyList_SetSlice(stack.get(), top, top + 1, nullptr) < 0) return Ref<>();
        PyObject* outer = PyTuple_GET_ITEM(entry.get(), 2);
        if (appendMarked(outer, mark, PyTuple_GET_ITEM(entry.get(), 1)) < 0 || extendList(outer, current.get()) < 0)
            return Ref<>();
        current = borrow(outer);
        return entry;
    };
    while (Ref<> chunk = steal(PyIter_Next(it.get()))) {
        Ref<> startsTag = steal(PyObject_CallMethod(chunk.get(), "startswith", "s", "<"));
        if (!startsTag) return nullptr;
        if (startsTag.get() != Py_True) {
            if (appendMarked(current.get(), diffNames.markB, chunk.get()) < 0) return nullptr;
            continue;
        }
        Ref<> name = steal(tagNameOf(chunk.get()));
        if (!name) return nullptr;
        int empty = PySequence_Contains(diffState.emptyTags, name.get());
        if (empty < 0) return nullptr;
        if (empty) {
            if (appendMarked(current.get(), diffNames.markB, chunk.get()) < 0) return nullptr;
            continue;
        }
        Py_UCS4 second;
        if (charAt(chunk.get(), 1, &second) < 0) return nullptr;
        if (second != '/') {
            Ref<> entry = steal(PyTuple_Pack(3, name.get(), chunk.get(), current.get()));
            if (!entry || PyList_Append(stack.get(), entry.get()) < 0) return nullptr;
            if (!(current = steal(PyList_New(0)))) return nullptr;
            continue;
        }
        bool matched = false;
        while (PyList_GET_SIZE(stack.get()) > 0) {
            PyObject* top = PyList_GET_ITEM(stack.get(), PyList_GET_SIZE(stack.get()) - 1);
            int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(top, 0), name.get(), Py_EQ);
            if (same < 0) return nullptr;
            if (!pop(same ? diffNames.markB : diffNames.markUs)) return nullptr;
            if (same) {
                if (appendMarked(current.get(), diffNames.markB, chunk.get()) < 0) return nullptr;
                matched = true;
                break;
            }
        }
        if (!matched && appendMarked(current.get(), diffNames.markUe, chunk.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    while (PyList_GET_SIZE(stack.get()) > 0)
        if (!pop(diffNames.markUs)) return nullptr;
    return current.release();
}

PyObject* markUnbalancedFunc(PyObject*, PyObject* chunks) noexcept { return markUnbalanced(chunks); }

// ---- the delete clean-up ---------------------------------------------------------------------------

// Index of marker in list from start on, or -1 with ValueError (the list's own index search).
Py_ssize_t indexOf(PyObject* list, PyObject* marker, Py_ssize_t start) noexcept {
    Ref<> found = steal(PyObject_CallMethod(list, "index", "On", marker, start));
    if (!found) return -1;
    return PyLong_AsSsize_t(found.get());
}

bool isMark(PyObject* pair, PyObject* mark) noexcept {
    PyObject* m = PyTuple_GET_ITEM(pair, 0);
    return m == mark || PyUnicode_Compare(m, mark) == 0;
}

// Whether `chunk` is a tag of the kind asked for (start or end) named `name`, as the examinations across a
// marker look at them: 1 a match, 0 the examination ends, -1 an error.
int sameTagAcross(PyObject* chunk, PyObject* name, PyObject* marker, bool startTags) noexcept {
    if (chunk == marker) return 0;
    if (checkStr(chunk) < 0) return -1;
    Py_UCS4 first, second;
    if (charAt(chunk, 0, &first) < 0) return -1;
    if (startTags) {
        if (first != '<') return 0;
        if (charAt(chunk, 1, &second) < 0) return -1;
        if (second == '/') return 0;
    } else if (first == '<') {
        if (charAt(chunk, 1, &second) < 0) return -1;
        if (second != '/') return 0;
    }
    Ref<> other = steal(tagNameOf(chunk));
    if (!other) return -1;
    if (PyUnicode_CompareWithASCIIString(other.get(), "ins") == 0) return 0;
    if (PyUnicode_CompareWithASCIIString(other.get(), "del") == 0) {
        if (startTags && diffState.assertions) {
            PyErr_Format(PyExc_AssertionError, msg::kUnexpectedDelete, chunk);
            return -1;
        }
        if (!startTags) return 0;
    }
    int same = PyObject_RichCompareBool(other.get(), name, Py_EQ);
    return same;
}

// Appends " " to the str chunk at index unless it ends with one.
int ensureTrailingBlank(PyObject* list, Py_ssize_t index) noexcept {
    PyObject* chunk = PyList_GET_ITEM(list, index);
    Ref<> ends = steal(PyObject_CallMethod(chunk, "endswith", "s", " "));
    if (!ends) return -1;
    if (ends.get() == Py_True) return 0;
    Ref<> blank = steal(PyUnicode_FromString(" "));
    if (!blank) return -1;
    PyObject* longer = PyNumber_Add(chunk, blank.get());
    return longer ? PyList_SetItem(list, index, longer) : -1;
}

// Whether the list still holds the run's markers where they were found and nothing was added or taken away.
bool runInPlace(PyObject* chunks, Py_ssize_t size, Py_ssize_t delStart, Py_ssize_t delEnd, PyObject* delStartMarker,
                PyObject* delEndMarker) noexcept {
    return PyList_GET_SIZE(chunks) == size && 0 <= delStart && delStart < delEnd && delEnd < size &&
           PyList_GET_ITEM(chunks, delStart) == delStartMarker &&
           PyList_GET_ITEM(chunks, delEnd) == delEndMarker;
}

// One deleted run at [delStart, delEnd] rewritten into del markup in place; the next search position.
// The run is read from its own copy: the balance marking calls each chunk's `startswith`, which may be
// Python code that changes the list, so the list is checked again afterwards and the rewrite refused when
// its markers moved. Unbalanced tags of the run that are not moved out of it at its edges are dropped,
// wherever they stand: an unbalanced tag inside the del would end it early (an end tag), or keep it open
// past its end tag (a start tag), once the result is parsed again.
Py_ssize_t rewriteRun(PyObject* chunks, PyObject* delStartMarker, PyObject* delEndMarker, Py_ssize_t delStart,
                      Py_ssize_t delEnd) noexcept {
    // the searches that found the markers compared chunks with them, which may have run Python code too
    Py_ssize_t size = PyList_GET_SIZE(chunks);
    if (!runInPlace(chunks, size, delStart, delEnd, delStartMarker, delEndMarker)) {
        PyErr_SetString(PyExc_RuntimeError, msg::kChunksChanged);
        return -1;
    }
    Ref<> run = steal(PyList_GetSlice(chunks, delStart + 1, delEnd));
    if (!run) return -1;
    Ref<> marked = steal(markUnbalanced(run.get()));
    if (!marked) return -1;
    if (!runInPlace(chunks, size, delStart, delEnd, delStartMarker, delEndMarker)) {
        PyErr_SetString(PyExc_RuntimeError, msg::kChunksChanged);
        return -1;
    }
    // from here on no Python code runs until the list is rewritten: its items may be read directly
    Py_ssize_t count = PyList_GET_SIZE(marked.get());
    auto chunkOf = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(PyList_GET_ITEM(marked.get(), i), 1); };
    Py_ssize_t unbalancedStart = 0, unbalancedEnd = 0;
    while (unbalancedStart < count && isMark(PyList_GET_ITEM(marked.get(), unbalancedStart), diffNames.markUs))
        ++unbalancedStart;
    while (unbalancedEnd < count - unbalancedStart &&
           isMark(PyList_GET_ITEM(marked.get(), count - 1 - unbalancedEnd), diffNames.markUe))
        ++unbalancedEnd;
    // leading unbalanced start tags that meet a start tag of their name right after the run, in order
    Py_ssize_t shiftStartRight = 0;
    for (Py_ssize_t i = 0; i < unbalancedStart && delEnd + 1 + i < size; ++i) {
        Ref<> name = steal(tagNameOf(chunkOf(i)));
        if (!name) return -1;
        int match = sameTagAcross(PyList_GET_ITEM(chunks, delEnd + 1 + i), name.get(), delStartMarker, true);
        if (match < 0) return -1;
        if (!match) break;
        ++shiftStartRight;
    }
    // trailing unbalanced end tags that meet an end tag of their name right before the run, in order
    Py_ssize_t shiftEndLeft = 0;
    for (Py_ssize_t k = 0; k < unbalancedEnd && delStart - 1 - k >= 0; ++k) {
        Ref<> name = steal(tagNameOf(chunkOf(count - 1 - k)));
        if (!name) return -1;
        int match = sameTagAcross(PyList_GET_ITEM(chunks, delStart - 1 - k), name.get(), delEndMarker, false);
        if (match < 0) return -1;
        if (!match) break;
        ++shiftEndLeft;
    }
    // the rewrite builds the replacement of [delStart - shiftEndLeft, delEnd + shiftStartRight] in one list
    Ref<> out = steal(PyList_New(0));
    if (!out) return -1;
    for (Py_ssize_t i = 0; i < shiftStartRight; ++i)
        if (PyList_Append(out.get(), chunkOf(i)) < 0) return -1;
    Py_ssize_t pos = delStart - shiftEndLeft;
    // the chunk in front of <del> ends with a blank (one of ours, or the list's own before the run)
    if (shiftStartRight > 0) {
        if (ensureTrailingBlank(out.get(), shiftStartRight - 1) < 0) return -1;
    } else if (pos > 0) {
        if (checkStr(PyList_GET_ITEM(chunks, pos - 1)) < 0 || ensureTrailingBlank(chunks, pos - 1) < 0) return -1;
    }
    Ref<> open = steal(PyUnicode_FromString("<del>"));
    Ref<> close = steal(PyUnicode_FromString("</del> "));
    if (!open || !close || PyList_Append(out.get(), open.get()) < 0) return -1;
    bool wordInside = false;  // whether a word chunk stands inside the del so far
    for (Py_ssize_t i = unbalancedStart; i < count - unbalancedEnd; ++i) {
        PyObject* chunk = chunkOf(i);
        if (isMark(PyList_GET_ITEM(marked.get(), i), diffNames.markB)) {
            if (PyList_Append(out.get(), chunk) < 0) return -1;
            wordInside = wordInside || !PyUnicode_CheckExact(chunk) || PyUnicode_GET_LENGTH(chunk) == 0 ||
                         PyUnicode_READ_CHAR(chunk, 0) != '<';
            continue;
        }
        // a dropped tag still parts the word before it from the next one
        Py_ssize_t last = PyList_GET_SIZE(out.get()) - 1;
        if (wordInside && (checkStr(PyList_GET_ITEM(out.get(), last)) < 0 || ensureTrailingBlank(out.get(), last) < 0))
            return -1;
    }
    Py_ssize_t last = PyList_GET_SIZE(out.get()) - 1;
    PyObject* lastChunk = PyList_GET_ITEM(out.get(), last);
    if (checkStr(lastChunk) < 0) return -1;
    Py_ssize_t lastLength = PyUnicode_GET_LENGTH(lastChunk);
    if (lastLength > 0 && PyUnicode_READ_CHAR(lastChunk, lastLength - 1) == ' ') {
        PyObject* shorter = PyUnicode_Substring(lastChunk, 0, lastLength - 1);
        if (!shorter || PyList_SetItem(out.get(), last, shorter) < 0) return -1;
    }
    if (PyList_Append(out.get(), close.get()) < 0) return -1;
    for (Py_ssize_t i = count - shiftEndLeft; i < count; ++i)
        if (PyList_Append(out.get(), chunkOf(i)) < 0) return -1;
    if (PyList_SetSlice(chunks, pos, delEnd + shiftStartRight + 1, out.get()) < 0) return -1;
    return pos + PyList_GET_SIZE(out.get());
}

PyObject* cleanupDelete(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* chunks;
    if (oneArgument("cleanup_delete", "chunks", args, nargs, kwnames, &chunks) < 0) return nullptr;
    if (!PyList_CheckExact(chunks)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectArgument, "chunks", "list", Py_TYPE(chunks)->tp_name);
        return nullptr;
    }
    Ref<> delStartMarker = steal(moduleGlobal("DEL_START"));
    if (!delStartMarker) return nullptr;
    Ref<> delEndMarker = steal(moduleGlobal("DEL_END"));  // (a lookup made with an exception pending may lose it)
    if (!delEndMarker) return nullptr;
    Py_ssize_t start = 0;
    while (true) {
        Py_ssize_t delStart = indexOf(chunks, delStartMarker.get(), start);
        if (delStart < 0) {
            if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                PyErr_Clear();
                Py_RETURN_NONE;
            }
            return nullptr;
        }
        Py_ssize_t delEnd = indexOf(chunks, delEndMarker.get(), delStart + 1);
        if (delEnd < 0) return nullptr;
        start = rewriteRun(chunks, delStartMarker.get(), delEndMarker.get(), delStart, delEnd);
        if (start < 0) return nullptr;
    }
}

// ---- the matcher's block filter ----------------------------------------------------------------------

// The base's matching blocks without the short ones: sizes 1..threshold go, the closing block stays.
PyObject* filterMatchingBlocks(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    static const char* const names[] = {"matcher", "blocks"};
    PyObject* v[2] = {};
    if (parseArguments(signature("filter_matching_blocks", names, 2, 2, 2), args, nargs, nullptr, v) < 0)
        return nullptr;
    PyObject* matcher = v[0];
    Ref<> a = steal(PyObject_GetAttrString(matcher, "a"));
    if (!a) return nullptr;
    Ref<> b = steal(PyObject_GetAttrString(matcher, "b"));
    if (!b) return nullptr;
    Py_ssize_t la = PyObject_Length(a.get()), lb = PyObject_Length(b.get());
    if (la < 0 || lb < 0) return nullptr;
    Py_ssize_t size = la < lb ? la : lb;
    Ref<> thresholdObj = steal(PyObject_GetAttrString(matcher, "threshold"));
    if (!thresholdObj) return nullptr;
    Py_ssize_t threshold = PyNumber_AsSsize_t(thresholdObj.get(), PyExc_OverflowError);
    if (threshold == -1 && PyErr_Occurred()) return nullptr;
    if (size / 4 < threshold) threshold = size / 4;
    Ref<> result = steal(PyList_New(0));
    if (!result) return nullptr;
    Ref<> it = steal(PyObject_GetIter(v[1]));
    if (!it) return nullptr;
    while (Ref<> block = steal(PyIter_Next(it.get()))) {
        Ref<> n = steal(PySequence_GetItem(block.get(), 2));
        if (!n) return nullptr;
        Py_ssize_t length = PyNumber_AsSsize_t(n.get(), PyExc_OverflowError);
        if (length == -1 && PyErr_Occurred()) return nullptr;
        if ((length > threshold || length == 0) && PyList_Append(result.get(), block.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

// ---- names ------------------------------------------------------------------------------------------

bool isNameStart(Py_UCS4 c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0xC0;
}

bool isNameChar(Py_UCS4 c) noexcept {
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7;
}

// Whether a tag or attribute name can be written into markup as it is.
PyObject* validName(PyObject*, PyObject* name) noexcept {
    if (!PyUnicode_Check(name)) Py_RETURN_FALSE;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n == 0 || !isNameStart(PyUnicode_READ_CHAR(name, 0))) Py_RETURN_FALSE;
    for (Py_ssize_t i = 1; i < n; ++i)
        if (!isNameChar(PyUnicode_READ_CHAR(name, i))) Py_RETURN_FALSE;
    Py_RETURN_TRUE;
}

PyObject* setEmptyTags(PyObject*, PyObject* tags) noexcept {
    Py_XSETREF(diffState.emptyTags, newRef(tags));
    Py_RETURN_NONE;
}

PyMethodDef kNativeFunctions[] = {
    {"html_escape", htmlEscape, METH_O, nullptr},
    {"tag_name_of_chunk", tagNameOfChunk, METH_O, nullptr},
    {"mark_unbalanced", markUnbalancedFunc, METH_O, nullptr},
    {"filter_matching_blocks", asCFunction(filterMatchingBlocks),
     METH_FASTCALL, nullptr},
    {"valid_name", validName, METH_O, nullptr},
    {"empty_tags", setEmptyTags, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kCleanupDeleteDef = {
    "cleanup_delete", asCFunction(cleanupDelete),
    METH_FASTCALL | METH_KEYWORDS,
    "cleanup_delete(chunks)\n--\n\n"
    " Cleans up any DEL_START/DEL_END markers in the document, replacing\n"
    "    them with <del></del>.  To do this while keeping the document\n"
    "    valid, it may need to drop some tags (either start or end tags).\n\n"
    "    It may also move the del into adjacent tags to try to move it to a\n"
    "    similar location where it was originally located (e.g., moving a\n"
    "    delete into preceding <div> tag, if the del looks like (DEL_START,\n"
    "    'Text</div>', DEL_END)\n    "};

// ---- start-up ------------------------------------------------------------------------------------------

int startUp(PyObject* module) noexcept {
    if ((diffState.assertions = sibling::readDebugFlag()) < 0) return -1;
    if (diffNames.fill() < 0) return -1;
    Ref<> native = steal(PyDict_New());
    if (!native) return -1;
    for (PyMethodDef* def = kNativeFunctions; def->ml_name; ++def) {
        Ref<> fn = steal(PyCFunction_NewEx(def, nullptr, module));
        if (!fn || PyDict_SetItemString(native.get(), def->ml_name, fn.get()) < 0) return -1;
    }
    Ref<> cleanup = steal(PyCFunction_NewEx(&kCleanupDeleteDef, nullptr, module));
    if (!cleanup || PyDict_SetItemString(native.get(), "cleanup_delete", cleanup.get()) < 0) return -1;
    if (PyDict_SetItemString(native.get(), "assertions", diffState.assertions ? Py_True : Py_False) < 0) return -1;
    // the matcher's base: the standard library's SequenceMatcher (there is no compiled one in the package)
    Ref<> base = steal(sibling::importName("difflib", "SequenceMatcher"));
    if (!base || PyDict_SetItemString(native.get(), "SequenceMatcher", base.get()) < 0) return -1;
    // run as the program (python -m krux.html.diff), the package's __main__.py calls the command line
    return sibling::runModuleBody(module, "krux.html._diff_body", "_body", native.get());
}

int diffExec(PyObject* module) noexcept {
    return sibling::execModule(diffState.claim, &diffState.module, module, "diff", startUp);
}

PyModuleDef_Slot diffSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(diffExec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef diffDef = {
    PyModuleDef_HEAD_INIT, "diff", nullptr, 0, nullptr, diffSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace krux::diff

extern "C" PyMODINIT_FUNC PyInit_diff(void) noexcept { return PyModuleDef_Init(&krux::diff::diffDef); }
