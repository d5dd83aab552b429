// Serialisation front ends: the module functions tostring, tounicode, tostringlist, dump and indent,
// and _ElementTree.write / write_c14n.
#include "arbo/tree/docguard.h"
#include "arbo/output/serializer_api.h"

#include <libxml/tree.h>

#include <climits>
#include <initializer_list>
#include <utility>

#include "arbo/tree/treehelpers.h"
#include "core/args.h"
#include "arbo/output/c14n2.h"
#include "core/growable.h"
#include "arbo/base/arbo_names.h"
#include "krux/arbo.h"
#include "arbo/base/startup.h"
#include "arbo/tree/proxy.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "arbo/iterate/replay.h"
#include "arbo/output/serializer.h"
#include "arbo/output/serializer_internal.h"

namespace krux {

namespace msg {
constexpr char kEncodingWithC14N[] = "Cannot specify encoding with C14N";
constexpr char kDeclarationInC14N[] = "Cannot enable XML declaration in C14N";
constexpr char kDiscardComments[] = "Can only discard comments in C14N serialisation";
constexpr char kStripText[] = "Can only strip text in C14N 2.0 serialisation";
constexpr char kUnicodeDeclaration[] = "Serialisation to unicode must not request an XML declaration";
constexpr char kCannotSerialize[] = "Type '%s' cannot be serialized.";
constexpr char kCannotSerializeObject[] = "Type '%U' cannot be serialized.";
constexpr char kMissingRoot[] = "ElementTree not initialized, missing root";
constexpr char kDocstringDeprecated[] = "The 'docstring' option is deprecated. Use 'doctype' instead.";
constexpr char kIntTooLarge[] = "value too large to convert to int";
constexpr char kNegativeLevel[] = "Initial indentation level must be >= 0, got %zd";
constexpr char kIncorrectType[] = "Argument '%s' has incorrect type (expected %s, got %.200s)";
constexpr char kWriteEncoding[] =
    "write() argument 'encoding' must name an encoding of bytes, not %R; "
    "tostring(..., encoding='unicode') gives the tree as text";
}  // namespace msg

namespace {

// ---- argument handling -----------------------------------------------------------------------------

// Truth values of the given flags, in order; -1 when a truth test raises.
int truthValues(std::initializer_list<std::pair<PyObject*, bool*>> flags) noexcept {
    // Each pair is tested in list order and the loop stops at the first truth test that raises;
    // flags before it keep their stored values and later outputs stay unwritten.
    for (auto [value, out] : flags) {
        int truth = PyObject_IsTrue(value);
        if (truth < 0) return -1;
        *out = truth != 0;
    }
    // 0 only once every flag has been stored.
    return 0;
}

// True when value is the text `name` (exact, case-sensitive).
bool isText(PyObject* value, const char* name) noexcept {
    // The PyUnicode_Check guard keeps bytes and other objects away from the compare, so b"c14n"
    // does not select canonical output and falls through as an ordinary method object.
    return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, name) == 0;
}

// The str type object itself, which callers may pass as the encoding to ask for text instead of
// bytes.
inline PyObject* strType() noexcept { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }

// PyObject_TypeCheck also accepts subclasses of the tree type.
bool isElementTree(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, &KruxElementTreeType); }

// -1 / 0 / 1 for None / false / true; -2 when the truth test raises.
int standaloneValue(PyObject* standalone) noexcept {
    // -1 is the value the writers read as "write no standalone field", since only 0 and 1 are
    // written.
    if (standalone == Py_None) return -1;
    int truth = PyObject_IsTrue(standalone);
    // -2 keeps a raising truth test apart from None's -1; False gives 0, True gives 1.
    return truth < 0 ? -2 : truth;
}

// 1 when value compares below zero; -1 on error.
int isNegative(PyObject* value) noexcept {
    // Zero is built on each call; a failed allocation reports -1 just like a failed compare.
    Ref<> zero = steal(PyLong_FromLong(0));
    if (!zero) return -1;
    // PyObject_RichCompareBool already yields 1, 0 or -1, so its result passes through; e.g. -3
    // gives 1, and an object that cannot be ordered against an int raises TypeError here.
    return PyObject_RichCompareBool(value, zero.get(), Py_LT);
}

// compression None or negative is 0; otherwise a C int (TypeError / OverflowError); -1 on error.
int compressionLevel(PyObject* compression, int* level) noexcept {
    *level = 0;
    // None leaves *level at 0, meaning no compression.
    if (compression == Py_None) return 0;
    int negative = isNegative(compression);
    if (negative < 0) return -1;
    // A negative level such as -1 also means no compression rather than an error.
    if (negative) return 0;
    // PyNumber_Index accepts objects with __index__ but rejects floats such as 1.5 with TypeError.
    Ref<> index = steal(PyNumber_Index(compression));
    if (!index) return -1;
    int overflow = 0;
    // On overflow PyLong_AsLongAndOverflow returns -1 with no exception set and flags overflow, so
    // the next check must test PyErr_Occurred and not the -1 alone.
    long value = PyLong_AsLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) return -1;
    // Where long is wider than int, a value like 2**40 fits a long but not an int, and is refused
    // here with the same OverflowError.
    if (overflow || value > INT_MAX || value < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, msg::kIntTooLarge);
        return -1;
    }
    *level = static_cast<int>(value);
    return 0;
}

// The context element of a tree after the root check; nullptr with AssertionError.
KruxElement* treeRootOrRaise(PyObject* self) noexcept {
    // The cast is unchecked: self must be a tree, as it is for the ElementTree methods that call
    // this.
    auto* tree = reinterpret_cast<KruxElementTree*>(self);
    // The assertHasRoot hook is optional and runs only when ops and the slot are set; its
    // exception is left as it stands.
    if (tree->ops && tree->ops->assertHasRoot && tree->ops->assertHasRoot(tree) < 0) return nullptr;
    // with assertion checks off a rootless tree still must not reach the node writers
    if (!tree->contextNode || !isElement(tree->contextNode)) {
        // The same exception type the hook raises, so a rootless tree fails the same way whether
        // or not the hook ran.
        PyErr_SetString(PyExc_AssertionError, msg::kMissingRoot);
        return nullptr;
    }
    auto* element = reinterpret_cast<KruxElement*>(tree->contextNode);
    // A failed node check leaves its exception set and gives nullptr.
    if (assertValidNode(element) < 0) return nullptr;
    return element;
}

// Canonical XML 2.0 of an element or tree as UTF-8 bytes, through the C14N 2.0 writer.
PyObject* tostringC14N2(PyObject* elementOrTree, bool withComments, bool stripText) noexcept {
    // the writer's text collected as UTF-8 as it comes, and returned as bytes
    Ref<> collector = steal(newTextCollector(false));
    // The collector must exist before the writer target, because the target is built around the
    // collector's bound write method.
    if (!collector) return nullptr;
    Ref<> write = steal(PyObject_GetAttrString(collector.get(), "write"));
    if (!write) return nullptr;
    Ref<> target = steal(newC14NWriterTarget(write.get(), withComments, stripText));
    if (!target) return nullptr;
    // The replay's own return value only signals success; the output is what the target wrote into
    // the collector.
    Ref<> replayed = steal(treeToTarget(elementOrTree, target.get(), true));
    if (!replayed) return nullptr;
    // Every piece written during the replay, returned together as one bytes object.
    return collectedBytes(collector.get());
}

// ---- tostring -------------------------------------------------------------------------------------

// Canonical output takes neither an encoding nor an XML declaration; -1 with ValueError.
int refuseC14NOptions(PyObject* encoding, PyObject* xmlDeclaration) noexcept {
    // Any encoding other than None is refused, even "utf-8".
    if (encoding != Py_None) {
        PyErr_SetString(PyExc_ValueError, msg::kEncodingWithC14N);
        return -1;
    }
    // xml_declaration's default None is false, so only an explicit truthy value raises.
    int declaration = PyObject_IsTrue(xmlDeclaration);
    if (declaration < 0) return -1;
    if (declaration) {
        PyErr_SetString(PyExc_ValueError, msg::kDeclarationInC14N);
        return -1;
    }
    return 0;
}

// The canonical methods are dispatched first, so with_comments=False and strip_text=True are
// allowed there and refused for every other method.
PyObject* tostringImpl(PyObject* elementOrTree, PyObject* encoding, PyObject* method, PyObject* xmlDeclaration,
                       bool prettyPrint, bool withTail, PyObject* standalone, PyObject* doctype, bool exclusive,
                       PyObject* inclusiveNsPrefixes, bool withComments, bool stripText) noexcept {
    // The method is compared only as str; any other object goes on to serialiseToString, which
    // resolves it through findOutputMethod.
    bool c14n = isText(method, "c14n");
    if (c14n || isText(method, "c14n2")) {
        if (refuseC14NOptions(encoding, xmlDeclaration) < 0) return nullptr;
        // Canonical XML 1.0 ignores strip_text, and the 2.0 path ignores exclusive and the
        // inclusive prefixes.
        if (c14n) return serialiseC14NToString(elementOrTree, exclusive, inclusiveNsPrefixes, withComments);
        return tostringC14N2(elementOrTree, withComments, stripText);
    }
    // with_comments defaults to true, so only an explicit false value reaches this error.
    if (!withComments) {
        PyErr_SetString(PyExc_ValueError, msg::kDiscardComments);
        return nullptr;
    }
    if (stripText) {
        PyErr_SetString(PyExc_ValueError, msg::kStripText);
        return nullptr;
    }

    // Starts as the caller's encoding; replaced below for text output and for None.
    Ref<> outputEncoding = borrow(encoding);
    bool writeDeclaration;
    bool toText = encoding == strType();
    if (!toText && encoding != Py_None) {
        // lower() is called on any non-None object: bytes lower to bytes, which isText rejects,
        // and an object without lower() raises AttributeError.
        Ref<> lowered = steal(PyObject_CallMethod(encoding, "lower", nullptr));
        if (!lowered) return nullptr;
        // So "Unicode" and "UNICODE" also select text output.
        int unicode = isText(lowered.get(), "unicode");
        toText = unicode != 0;
    }
    if (toText) {
        int declaration = PyObject_IsTrue(xmlDeclaration);
        if (declaration < 0) return nullptr;
        if (declaration) {
            PyErr_SetString(PyExc_ValueError, msg::kUnicodeDeclaration);
            return nullptr;
        }
        // The name "unicode" is normalised to the str type, the form serialiseToString takes for
        // text.
        outputEncoding = borrow(strType());
        writeDeclaration = false;
    } else if (encoding == Py_None) {
        // With no encoding, the declaration is written only when asked for, and the output is
        // ASCII.
        int declaration = PyObject_IsTrue(xmlDeclaration);
        if (declaration < 0) return nullptr;
        writeDeclaration = declaration != 0;
        outputEncoding = borrow(arboNames.ascii);
    } else if (xmlDeclaration == Py_None) {
        Ref<> upper = steal(PyObject_CallMethod(encoding, "upper", nullptr));
        if (!upper) return nullptr;
        writeDeclaration = true;
        // The comparison uses the upper-cased copy; outputEncoding keeps the caller's spelling.
        for (const char* plain : {"ASCII", "UTF-8", "UTF8", "US-ASCII"}) {
            if (isText(upper.get(), plain)) writeDeclaration = false;
        }
    } else {
        int declaration = PyObject_IsTrue(xmlDeclaration);
        if (declaration < 0) return nullptr;
        writeDeclaration = declaration != 0;
    }
    // A standalone value of True or False forces a declaration, since the standalone field exists
    // only inside it.
    int standaloneFlag = standaloneValue(standalone);
    if (standaloneFlag == -2) return nullptr;
    if (standaloneFlag >= 0) writeDeclaration = true;

    // An element is written alone (writeCompleteDocument false); a tree below is written with its
    // document surroundings.
    if (isElement(elementOrTree))
        return serialiseToString(elementOrTree, outputEncoding.get(), doctype, method, writeDeclaration, false,
                                 prettyPrint, withTail, standaloneFlag);
    if (isElementTree(elementOrTree)) {
        PyObject* context = reinterpret_cast<KruxElementTree*>(elementOrTree)->contextNode;
        // A tree without a context node passes None on, for which serialiseToString returns None.
        return serialiseToString(context ? context : Py_None, outputEncoding.get(), doctype, method,
                                 writeDeclaration, true, prettyPrint, withTail, standaloneFlag);
    }
    // The message uses the type's C name, e.g. "Type 'int' cannot be serialized.".
    PyErr_Format(PyExc_TypeError, msg::kCannotSerialize, Py_TYPE(elementOrTree)->tp_name);
    return nullptr;
}

// The order of these names fixes the index of each argument in the value array of tostringFunc.
constexpr const char* kTostringNames[] = {"element_or_tree", "encoding",  "method",
                                          "xml_declaration", "pretty_print", "with_tail",
                                          "standalone",      "doctype",   "exclusive",
                                          "inclusive_ns_prefixes", "with_comments", "strip_text"};
constexpr Signature kTostringSignature = signature("tostring", kTostringNames, 1, 1);

PyObject* tostringFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // Defaults by index: encoding None, method "xml", xml_declaration None, pretty_print False,
    // with_tail True, standalone None, doctype None, exclusive False, inclusive_ns_prefixes None,
    // with_comments True, strip_text False; slot 0 is left for the parser to fill.
    PyObject* v[12] = {nullptr, Py_None, arboNames.xml, Py_None, Py_False, Py_True,
                       Py_None, Py_None, Py_False,      Py_None, Py_True,  Py_False};
    if (parseArguments(kTostringSignature, args, nargs, kwnames, v) < 0) return nullptr;
    bool prettyPrint, withTail, exclusive, withComments, stripText;
    // All five flags are converted before dispatch, so a raising truth test surfaces before any
    // serialisation work.
    if (truthValues({{v[4], &prettyPrint}, {v[5], &withTail}, {v[8], &exclusive}, {v[10], &withComments},
                     {v[11], &stripText}}) < 0)
        return nullptr;
    return tostringImpl(v[0], v[1], v[2], v[3], prettyPrint, withTail, v[6], v[7], exclusive, v[9], withComments,
                        stripText);
}

// ---- tounicode, tostringlist, dump ------------------------------------------------------------------

constexpr const char* kTounicodeNames[] = {"element_or_tree", "method", "pretty_print", "with_tail", "doctype"};
constexpr Signature kTounicodeSignature = signature("tounicode", kTounicodeNames, 1, 1);

// Text output is fixed here: the str type as encoding, never a declaration, and standalone -1 so
// no standalone field.
PyObject* tounicodeFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // A fresh "xml" str serves as the method default on each call.
    Ref<> xmlText = steal(PyUnicode_FromString("xml"));
    if (!xmlText) return nullptr;
    PyObject* v[5] = {nullptr, xmlText.get(), Py_False, Py_True, Py_None};
    if (parseArguments(kTounicodeSignature, args, nargs, kwnames, v) < 0) return nullptr;
    bool prettyPrint, withTail;
    if (truthValues({{v[2], &prettyPrint}, {v[3], &withTail}}) < 0) return nullptr;
    PyObject* input = v[0];
    if (isElement(input))
        return serialiseToString(input, strType(), v[4], v[1], false, false, prettyPrint, withTail, -1);
    if (isElementTree(input)) {
        PyObject* context = reinterpret_cast<KruxElementTree*>(input)->contextNode;
        return serialiseToString(context ? context : Py_None, strType(), v[4], v[1], false, true, prettyPrint,
                                 withTail, -1);
    }
    // format() of the type object gives its str form, e.g. "<class 'int'>", so this message
    // differs from tostring's, which uses the bare type name.
    Ref<> typeText = steal(PyObject_Format(reinterpret_cast<PyObject*>(Py_TYPE(input)), nullptr));
    if (!typeText) return nullptr;
    PyErr_Format(PyExc_TypeError, msg::kCannotSerializeObject, typeText.get());
    return nullptr;
}

// tostring is looked up as a module attribute on every call, so tostringlist and dump go through
// whatever the module's tostring attribute is at that moment.
PyObject* moduleTostring() noexcept {
    PyObject* module = arboModule();
    if (!module) {
        // The module object may be absent, which would otherwise leave no exception to report.
        PyErr_SetString(PyExc_RuntimeError, "krux.arbo is not initialised");
        return nullptr;
    }
    return PyObject_GetAttrString(module, "tostring");
}

PyObject* tostringlistFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // (element_or_tree, *args, **kwargs): all of it goes to tostring()
    static const char* const names[] = {"element_or_tree"};
    PyObject* input = nullptr;
    Ref<> keywords;
    if (parseArguments(signature("tostringlist", names, 1, 1, 0, true), args, nargs, kwnames, &input, &keywords) < 0)
        return nullptr;
    // Sized for every positional argument, or 1 when element_or_tree came by keyword and nargs is
    // 0; e.g. tostringlist(el, "utf-8") gives (el, "utf-8").
    Ref<> positional = steal(PyTuple_New(nargs > 1 ? nargs : 1));
    if (!positional) return nullptr;
    // PyTuple_SET_ITEM steals a reference, so each borrowed argument is given its own first.
    PyTuple_SET_ITEM(positional.get(), 0, newRef(input));
    for (Py_ssize_t i = 1; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, newRef(args[i]));
    Ref<> function = steal(moduleTostring());
    if (!function) return nullptr;
    Ref<> result = steal(PyObject_Call(function.get(), positional.get(), keywords.get()));
    if (!result) return nullptr;
    // The list holds exactly the one string tostring returned; if it cannot be made, the Ref frees
    // that string.
    PyObject* list = PyList_New(1);
    // release() hands the result's reference to the list slot, so it is not dropped at scope end.
    if (list) PyList_SET_ITEM(list, 0, result.release());
    return list;
}

constexpr const char* kDumpNames[] = {"elem", "pretty_print", "with_tail"};
constexpr Signature kDumpSignature = signature("dump", kDumpNames, 1, 1);

// Only elements are accepted, not trees; the text comes from tostring with encoding "unicode" and
// goes to sys.stdout.
PyObject* dumpFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* v[3] = {nullptr, Py_True, Py_True};
    if (parseArguments(kDumpSignature, args, nargs, kwnames, v) < 0) return nullptr;
    bool prettyPrint, withTail;
    if (truthValues({{v[1], &prettyPrint}, {v[2], &withTail}}) < 0) return nullptr;
    // The type check runs after the flags are converted, so a raising truth test is reported
    // first.
    if (!isElement(v[0])) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "elem", "krux.arbo._Element", Py_TYPE(v[0])->tp_name);
        return nullptr;
    }
    Ref<> function = steal(moduleTostring());
    if (!function) return nullptr;
    Ref<> positional = steal(PyTuple_Pack(1, v[0]));
    // The format builds a dict of two objects and one str made from the C string "unicode".
    Ref<> keywords = steal(Py_BuildValue("{sOsOss}", "pretty_print", prettyPrint ? Py_True : Py_False, "with_tail",
                                         withTail ? Py_True : Py_False, "encoding", "unicode"));
    // Both results are checked together; whichever did succeed is freed by its Ref.
    if (!positional || !keywords) return nullptr;
    Ref<> text = steal(PyObject_Call(function.get(), positional.get(), keywords.get()));
    if (!text) return nullptr;
    // A trailing newline is added only when pretty_print is false.
    if (!prettyPrint) {
        Ref<> newline = steal(PyUnicode_FromString("\n"));
        if (!newline) return nullptr;
        text = steal(PyNumber_Add(text.get(), newline.get()));
        if (!text) return nullptr;
    }
    // PySys_GetObject may give NULL without setting an exception, so one is set here.
    PyObject* stdoutStream = PySys_GetObject("stdout");  // borrowed
    if (!stdoutStream) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        return nullptr;
    }
    // A strong reference keeps the stream alive even if sys.stdout is replaced while write() runs.
    Ref<> keep = borrow(stdoutStream);
    // write()'s return value is used only to detect failure.
    Ref<> written = steal(PyObject_CallMethod(keep.get(), "write", "O", text.get()));
    if (!written) return nullptr;
    Py_RETURN_NONE;
}

// ---- indent -----------------------------------------------------------------------------------------

// 1 when the text (or tail) run of node holds a non-whitespace character, 0 if not, -1 on error.
int hasNonWhitespaceRun(xmlNode* node, bool tail) noexcept {
    // A tail run begins at the node's next sibling, a text run at its first child; XInclude
    // markers before it are skipped.
    xmlNode* current = tail ? node->next : node->children;
    while (current && isXIncludeMarker(current)) current = current->next;
    // When the first node past the markers is not text, the run is empty and counts as
    // whitespace-only, so indentation may replace it.
    if (!current || !isTextNode(current)) return 0;
    // Markers and text nodes with empty content are passed over; the first text node with content
    // decides the result, through the text collectText gathers from it.
    for (; current; current = current->next) {
        if (isXIncludeMarker(current)) continue;
        if (!isTextNode(current)) break;
        // A run made only of empty text nodes falls out of the loop with 0.
        if (!current->content || !*current->content) continue;
        Ref<> text = steal(collectText(current));
        if (!text) return -1;
        // A result that is not str is treated as whitespace-only.
        if (!PyUnicode_Check(text.get())) return 0;
        Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
        if (length == 0) return 1;  // "".isspace() is false
        int kind = PyUnicode_KIND(text.get());
        const void* data = PyUnicode_DATA(text.get());
        // Py_UNICODE_ISSPACE follows str.isspace: "\n  " gives 0, " x" gives 1.
        for (Py_ssize_t i = 0; i < length; ++i)
            if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return 1;
        return 0;
    }
    return 0;
}

// The first child that is element-like, skipping text and other nodes; NULL when there is none.
xmlNode* firstElementLikeChild(xmlNode* node) noexcept {
    xmlNode* child = node->children;
    while (child && !isElementLike(child)) child = child->next;
    return child;
}

// Indentation strings: entry d is "\n" followed by level + d units.
class IndentStrings {
public:
    // The unit is borrowed: the caller must keep it alive as long as this object, as indentFunc
    // does with its Ref.
    IndentStrings(PyObject* unit) noexcept : unit_(unit) {}
    // Not copyable, so a single object owns the strong references in entries_.
    IndentStrings(const IndentStrings&) = delete;
    IndentStrings& operator=(const IndentStrings&) = delete;
    // Entry 0 is "\n" plus level units, and init adds entry 1 as well; e.g. unit b"  " and level 1
    // give b"\n  " and b"\n    ". Level 0 repeats to an empty sequence, so entry 0 is just "\n".
    int init(Py_ssize_t level) noexcept {
        Ref<> newline = steal(PyBytes_FromString("\n"));
        Ref<> units = steal(PySequence_Repeat(unit_, level));
        if (!newline || !units) return -1;
        Ref<> first = steal(PyNumber_Add(newline.get(), units.get()));
        if (!first) return -1;
        return push(std::move(first)) < 0 ? -1 : grow();
    }
    // Makes sure entry depth exists; -1 on error.
    int reach(size_t depth) noexcept {
        // Entries are added one at a time, each built from the last, until index depth exists.
        while (entries_.size() <= depth)
            if (grow() < 0) return -1;
        return 0;
    }
    // No bounds check: reach(depth) must have succeeded first.
    PyObject* operator[](size_t depth) const noexcept { return entries_[depth]; }

private:
    int grow() noexcept {
        // back() needs a non-empty array, which init guarantees before any call to grow.
        Ref<> next = steal(PyNumber_Add(entries_.back(), unit_));
        if (!next) return -1;
        return push(std::move(next));
    }
    int push(Ref<> entry) noexcept {
        // A false push means the array could not grow; MemoryError is set so callers get a proper
        // exception.
        if (!entries_.push(std::move(entry))) {
            raiseNoMemory();
            return -1;
        }
        return 0;
    }
    PyObject* unit_;      // borrowed bytes
    RefArray<> entries_;  // strong references
};

// Iterative form of the per-node worker: set the node's text, then each element-like child's subtree
// first and its tail afterwards.
int indentChildren(xmlNode* root, IndentStrings& strings) noexcept {
    // One frame per element whose element-like children are being indented, with the position in
    // its child list.
    struct Frame {
        xmlNode* node;
        size_t depth;
        xmlNode* child;   // the element-like child being handled
        bool descended;   // child's own subtree is done
    };
    GrowableArray<Frame> stack;
    // enter makes sure the indentation for depth exists, replaces the node's text with it only
    // when that text is whitespace-only, and pushes a frame at the node's first element-like
    // child.
    auto enter = [&](xmlNode* node, size_t depth) -> int {
        if (strings.reach(depth) < 0) return -1;
        int hasText = hasNonWhitespaceRun(node, false);
        if (hasText < 0) return -1;
        // For the root at depth 1 this is "\n" plus level + 1 units, the indentation of its first
        // child.
        if (!hasText && setNodeText(node, strings[depth]) < 0) return -1;
        if (!stack.push(Frame{node, depth, firstElementLikeChild(node), false})) {
            raiseNoMemory();
            return -1;
        }
        return 0;
    };
    // The root is entered at depth 1 so its children sit one unit deeper than the initial level.
    if (enter(root, 1) < 0) return -1;
    // loop invariant: every frame's child is an element-like child of its node, or NULL when done
    while (!stack.empty()) {
        // A reference into the stack; a push inside enter can move the array, which is why the
        // frame is re-read after any push.
        Frame& frame = stack.back();
        xmlNode* child = frame.child;
        // When a node's children are done its frame is popped, and the parent's frame resumes at
        // the child whose subtree just ended, now with descended set.
        if (!child) {
            stack.pop();
            continue;
        }
        // Only a child with element-like children of its own is descended into; a leaf child goes
        // straight to tail handling and keeps its text.
        if (!frame.descended && firstElementLikeChild(child)) {
            // Set before enter, because the frame reference is not valid afterwards; when this
            // frame resumes, the child's tail is handled next.
            frame.descended = true;
            size_t depth = frame.depth + 1;
            if (enter(child, depth) < 0) return -1;  // invalidates frame
            continue;
        }
        size_t depth = frame.depth;
        xmlNode* next = nextElement(child);
        int hasTail = hasNonWhitespaceRun(child, true);
        if (hasTail < 0) return -1;
        // A child with a following sibling gets the indentation of its own depth; the last child
        // gets one level less, placing the parent's end tag; e.g. with level 0 and unit "  ",
        // children of the root get tails "\n  " and the last one "\n". depth is at least 1, so
        // depth - 1 cannot underflow.
        if (!hasTail && setTailText(child, strings[next ? depth : depth - 1]) < 0) return -1;
        Frame& current = stack.back();
        // The next child starts with its subtree not yet visited.
        current.child = next;
        current.descended = false;
    }
    return 0;
}

constexpr const char* kIndentNames[] = {"tree", "space", "level"};
constexpr Signature kIndentSignature = signature("indent", kIndentNames, 2, 1);

PyObject* indentFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Ref<> defaultSpace = steal(PyUnicode_FromString("  "));
    Ref<> zero = steal(PyLong_FromLong(0));
    if (!defaultSpace || !zero) return nullptr;
    PyObject* v[3] = {nullptr, defaultSpace.get(), zero.get()};
    if (parseArguments(kIndentSignature, args, nargs, kwnames, v) < 0) return nullptr;
    // The level goes through __index__, so floats are refused with TypeError.
    Ref<> levelIndex = steal(PyNumber_Index(v[2]));
    if (!levelIndex) return nullptr;
    // A level too large for Py_ssize_t raises OverflowError here.
    Py_ssize_t level = PyLong_AsSsize_t(levelIndex.get());
    if (level == -1 && PyErr_Occurred()) return nullptr;
    // The root element, held by a new reference for the rest of the call.
    Ref<> root = steal(reinterpret_cast<PyObject*>(rootNodeOrRaise(v[0])));
    if (!root) return nullptr;
    // The sign is checked only after the root lookup, so a wrong tree argument is reported before
    // a negative level.
    if (level < 0) {
        PyErr_Format(PyExc_ValueError, msg::kNegativeLevel, level);
        return nullptr;
    }
    xmlNode* node = reinterpret_cast<KruxElement*>(root.get())->node;
    // With no element-like child nothing is changed, and space is not even converted.
    if (!firstElementLikeChild(node)) Py_RETURN_NONE;
    Ref<> unit = steal(utf8(v[1]));
    if (!unit) return nullptr;
    // New text nodes accept only ASCII bytes: refuse any other unit before the tree changes.
    Ref<> checked = steal(utf8(unit.get()));
    if (!checked) return nullptr;
    IndentStrings strings(unit.get());
    // The indentation strings are built before the edit begins, so failing here leaves the tree
    // unchanged.
    if (strings.init(level) < 0) return nullptr;
    // Held until the function returns, covering every text change indentChildren makes.
    DocumentEdit editing;
    if (editing.enterFor(reinterpret_cast<KruxElement*>(root.get())) < 0) return nullptr;
    if (indentChildren(node, strings) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---- _ElementTree.write / write_c14n -----------------------------------------------------------------

int writeC14N2(PyObject* tree, PyObject* file, PyObject* compression, bool withComments, bool stripText) noexcept {
    // __exit__ is fetched before __enter__ is called, as a with statement does, so a manager
    // without it fails before entering.
    Ref<> manager = steal(openUtf8File(file, compression));
    if (!manager) return -1;
    Ref<> exit = steal(PyObject_GetAttrString(manager.get(), "__exit__"));
    if (!exit) return -1;
    Ref<> stream = steal(PyObject_CallMethod(manager.get(), "__enter__", nullptr));
    if (!stream) return -1;
    // The write steps are gathered so that every failure among them ends in one null Ref and one
    // exit path.
    Ref<> done = [&]() -> Ref<> {
        Ref<> write = steal(PyObject_GetAttrString(stream.get(), "write"));
        if (!write) return Ref<>();
        Ref<> target = steal(newC14NWriterTarget(write.get(), withComments, stripText));
        if (!target) return Ref<>();
        return steal(treeToTarget(tree, target.get(), true));
    }();
    // On success __exit__ gets three Nones; an exception it raises becomes the call's error.
    if (done) {
        Ref<> result = steal(PyObject_CallFunctionObjArgs(exit.get(), Py_None, Py_None, Py_None, nullptr));
        return result ? 0 : -1;
    }
    // an exception leaves through the manager's __exit__, which may swallow it
    PyObject *type, *value, *traceback;
    // The pending exception is taken out so __exit__ can run Python code; normalising gives an
    // instance, and the traceback is attached to it.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    Ref<> t = steal(type), val = steal(value), tb = steal(traceback);
    // A missing value or traceback is passed to __exit__ as None.
    Ref<> swallowed = steal(PyObject_CallFunctionObjArgs(exit.get(), t.get(), val.get() ? val.get() : Py_None,
                                                         tb.get() ? tb.get() : Py_None, nullptr));
    if (!swallowed) return -1;
    int truth = PyObject_IsTrue(swallowed.get());
    if (truth < 0) return -1;
    // A true result swallows the exception, as in a with statement, and write returns None.
    if (truth) return 0;
    // Otherwise the original exception is put back unchanged.
    PyErr_Restore(t.release(), val.release(), tb.release());
    return -1;
}

// docstring comes last, at index 13, after the options it overlaps with.
constexpr const char* kWriteNames[] = {"file",       "encoding", "method",          "pretty_print",
                                       "xml_declaration", "with_tail", "standalone", "doctype",
                                       "compression", "exclusive", "inclusive_ns_prefixes", "with_comments",
                                       "strip_text", "docstring"};
constexpr Signature kWriteSignature = signature("write", kWriteNames, 1, 1);

PyObject* treeWrite(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Ref<> xmlText = steal(PyUnicode_FromString("xml"));
    Ref<> zero = steal(PyLong_FromLong(0));
    if (!xmlText || !zero) return nullptr;
    // Defaults by index: encoding None, method "xml", pretty_print False, xml_declaration None,
    // with_tail True, standalone None, doctype None, compression 0, exclusive False,
    // inclusive_ns_prefixes None, with_comments True, strip_text False, docstring None.
    PyObject* v[14] = {nullptr, Py_None,    xmlText.get(), Py_False, Py_None, Py_True,  Py_None,
                       Py_None, zero.get(), Py_False,      Py_None,  Py_True, Py_False, Py_None};
    if (parseArguments(kWriteSignature, args, nargs, kwnames, v) < 0) return nullptr;
    bool prettyPrint, withTail, exclusive, withComments, stripText;
    if (truthValues({{v[3], &prettyPrint}, {v[5], &withTail}, {v[9], &exclusive}, {v[11], &withComments},
                     {v[12], &stripText}}) < 0)
        return nullptr;
    PyObject* file = v[0];
    PyObject* encoding = v[1];
    PyObject* method = v[2];
    PyObject* xmlDeclaration = v[4];
    PyObject* standalone = v[6];
    PyObject* doctype = v[7];
    PyObject* compression = v[8];

    // The root check comes before any option is examined, so a rootless tree raises AssertionError
    // whatever the arguments.
    KruxElement* element = treeRootOrRaise(self);
    if (!element) return nullptr;
    // Keeps the root element referenced while the output is written.
    Ref<> keepElement = borrow(reinterpret_cast<PyObject*>(element));
    // None and negative compression become 0 before either branch; the C14N 2.0 path receives this
    // object itself, not a C int.
    if (compression == Py_None) {
        compression = zero.get();
    } else {
        int negative = isNegative(compression);
        if (negative < 0) return nullptr;
        if (negative) compression = zero.get();
    }

    bool c14n = isText(method, "c14n");
    if (c14n || isText(method, "c14n2")) {
        if (refuseC14NOptions(encoding, xmlDeclaration) < 0) return nullptr;
        if (c14n) {
            int level;
            if (compressionLevel(compression, &level) < 0) return nullptr;
            // Canonical XML 1.0 gets the converted level and the inclusive prefixes from slot 10.
            if (writeC14NToFile(file, element, exclusive, withComments, level, v[10]) < 0) return nullptr;
            Py_RETURN_NONE;
        }
        // C14N 2.0 is given the tree itself, and the compression object is passed on to
        // openUtf8File.
        if (writeC14N2(self, file, compression, withComments, stripText) < 0) return nullptr;
        Py_RETURN_NONE;
    }

    // write() puts out bytes: text (str, or the name "unicode" that tostring() takes) has no place here
    if (encoding != Py_None && !PyBytes_Check(encoding)) {
        if (!PyUnicode_Check(encoding)) {
            PyErr_Format(PyExc_TypeError, msg::kWriteEncoding, encoding);
            return nullptr;
        }
        Ref<> lowered = steal(PyObject_CallMethod(encoding, "lower", nullptr));
        if (!lowered) return nullptr;
        if (isText(lowered.get(), "unicode")) {
            PyErr_Format(PyExc_LookupError, msg::kWriteEncoding, encoding);
            return nullptr;
        }
    }
    if (!withComments) {
        PyErr_SetString(PyExc_ValueError, msg::kDiscardComments);
        return nullptr;
    }
    bool writeDeclaration;
    Ref<> outputEncoding;
    // With neither option given the output is ASCII without a declaration.
    if (xmlDeclaration == Py_None && encoding == Py_None) {
        writeDeclaration = false;
        outputEncoding = steal(PyUnicode_FromString("ASCII"));
        if (!outputEncoding) return nullptr;
    } else if (xmlDeclaration == Py_None) {
        outputEncoding = steal(PyObject_CallMethod(encoding, "upper", nullptr));
        if (!outputEncoding) return nullptr;
        writeDeclaration = true;
        for (const char* plain : {"US-ASCII", "ASCII", "UTF8", "UTF-8"}) {
            if (isText(outputEncoding.get(), plain)) writeDeclaration = false;
        }
    } else {
        int declaration = PyObject_IsTrue(xmlDeclaration);
        if (declaration < 0) return nullptr;
        writeDeclaration = declaration != 0;
        outputEncoding = encoding == Py_None ? steal(PyUnicode_FromString("ASCII"))
                                             : steal(PyObject_CallMethod(encoding, "upper", nullptr));
        if (!outputEncoding) return nullptr;
    }
    int standaloneFlag = standaloneValue(standalone);
    if (standaloneFlag == -2) return nullptr;
    // A standalone value forces the declaration, as in tostring.
    if (standaloneFlag >= 0) writeDeclaration = true;
    // docstring is used only when doctype is None; the warning raises when warnings are turned
    // into errors.
    if (doctype == Py_None && v[13] != Py_None) {
        if (PyErr_WarnEx(PyExc_DeprecationWarning, msg::kDocstringDeprecated, 1) < 0) return nullptr;
        doctype = v[13];
    }
    int level;
    // Only now is the compression object turned into a C int level.
    if (compressionLevel(compression, &level) < 0) return nullptr;
    // writeCompleteDocument is true: the tree is written with its document surroundings.
    if (writeElementToFile(file, element, outputEncoding.get(), doctype, method, writeDeclaration, true, prettyPrint,
                           withTail, standaloneFlag, level) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

constexpr const char* kWriteC14NNames[] = {"file", "exclusive", "with_comments", "compression",
                                           "inclusive_ns_prefixes"};
constexpr Signature kWriteC14NSignature = signature("write_c14n", kWriteC14NNames, 1, 1);

PyObject* treeWriteC14N(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Ref<> zero = steal(PyLong_FromLong(0));
    if (!zero) return nullptr;
    // Defaults by index: exclusive False, with_comments True, compression 0, inclusive_ns_prefixes
    // None.
    PyObject* v[5] = {nullptr, Py_False, Py_True, zero.get(), Py_None};
    if (parseArguments(kWriteC14NSignature, args, nargs, kwnames, v) < 0) return nullptr;
    bool exclusive, withComments;
    if (truthValues({{v[1], &exclusive}, {v[2], &withComments}}) < 0) return nullptr;
    KruxElement* element = treeRootOrRaise(self);
    if (!element) return nullptr;
    Ref<> keepElement = borrow(reinterpret_cast<PyObject*>(element));
    int level;
    // None and negative values give level 0, the same as write's handling.
    if (compressionLevel(v[3], &level) < 0) return nullptr;
    if (writeC14NToFile(v[0], element, exclusive, withComments, level, v[4]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---- tables ---------------------------------------------------------------------------------------

PyMethodDef kModuleFunctions[] = {
    {"indent", asCFunction(indentFunc), METH_FASTCALL | METH_KEYWORDS,
     "indent(tree, space=\"  \", level=0)\n\n"
     "Indent an XML document by inserting newlines and indentation space after elements.\n\n"
     "*tree* is the ElementTree or Element to modify.  The (root) element itself will not be changed,\n"
     "but the tail text of all elements in its subtree will be adapted.\n\n"
     "*space* is the whitespace to insert for each indentation level, two space characters by default.\n\n"
     "*level* is the initial indentation level.  Setting this to a higher value than 0 can be used for\n"
     "indenting subtrees that are more deeply nested inside of a document.\n"},
    {"dump", asCFunction(dumpFunc), METH_FASTCALL | METH_KEYWORDS,
     "dump(elem, pretty_print=True, with_tail=True)\n\n"
     "Writes an element tree or element structure to sys.stdout. This function\n"
     "should be used for debugging only.\n"},
    {"tostring", asCFunction(tostringFunc), METH_FASTCALL | METH_KEYWORDS,
     "tostring(element_or_tree, encoding=None, method=\"xml\",\n"
     "         xml_declaration=None, pretty_print=False, with_tail=True,\n"
     "         standalone=None, doctype=None,\n"
     "         exclusive=False, inclusive_ns_prefixes=None,\n"
     "         with_comments=True, strip_text=False)\n\n"
     "Serialize an element to an encoded string representation of its XML tree.\n\n"
     "Defaults to ASCII encoding without XML declaration.  The encoding \"unicode\" (or the str type)\n"
     "returns text instead of bytes; no XML declaration may be requested then.\n\n"
     "*method* selects the output: \"xml\", \"html\", plain \"text\" (text content without tags),\n"
     "\"c14n\" or \"c14n2\" (canonical XML 1.0 or 2.0).  *pretty_print* indents the output,\n"
     "*with_tail* includes the element's tail text, *standalone* adds a standalone declaration,\n"
     "*doctype* replaces the document type written before the root.  *exclusive*,\n"
     "*inclusive_ns_prefixes* and *with_comments* apply to canonical output, *strip_text* to C14N 2.0.\n"},
    {"tostringlist", asCFunction(tostringlistFunc),
     kFastKeywords,
     "tostringlist(element_or_tree, *args, **kwargs)\n\n"
     "Serialize an element to an encoded string representation of its XML tree, stored in a list of\n"
     "partial strings.  This is purely for ElementTree 1.3 compatibility: the result is a list holding\n"
     "the one string that tostring() returns for the same arguments.\n"},
    {"tounicode", asCFunction(tounicodeFunc), METH_FASTCALL | METH_KEYWORDS,
     "tounicode(element_or_tree, method=\"xml\", pretty_print=False, with_tail=True, doctype=None)\n\n"
     "Serialize an element to the Python unicode representation of its XML tree.\n\n"
     "*method*, *pretty_print*, *with_tail* and *doctype* work as in tostring().  This is the same as\n"
     "tostring(element_or_tree, encoding=\"unicode\").\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kElementTreeMethods[] = {
    {"write", asCFunction(treeWrite), METH_FASTCALL | METH_KEYWORDS,
     "write($self, file, *, encoding=None, method=\"xml\",\n"
     "      pretty_print=False, xml_declaration=None, with_tail=True,\n"
     "      standalone=None, doctype=None, compression=0,\n"
     "      exclusive=False, inclusive_ns_prefixes=None,\n"
     "      with_comments=True, strip_text=False)\n--\n\n"
     "Write the tree to a filename, file or file-like object.\n\n"
     "Defaults to ASCII encoding without XML declaration; a declaration is added for encodings other\n"
     "than US-ASCII and UTF-8 unless *xml_declaration* says otherwise.  *method* is \"xml\", \"html\",\n"
     "\"text\", \"c14n\" or \"c14n2\"; *compression* enables gzip compression at that level.\n"},
    {"write_c14n", asCFunction(treeWriteC14N), METH_FASTCALL | METH_KEYWORDS,
     "write_c14n($self, file, *, exclusive=False, with_comments=True,\n"
     "           compression=0, inclusive_ns_prefixes=None)\n--\n\n"
     "C14N write of document. Always writes UTF-8.\n\n"
     "The ``compression`` option enables GZip compression level 1-9.\n\n"
     "*inclusive_ns_prefixes* is a list of namespace prefixes kept in exclusive mode.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds every entry of the sentinel-terminated table to the module.
int initSerializerFunctions(PyObject* module) noexcept {
    return PyModule_AddFunctions(module, kModuleFunctions);
}

// The module argument is unused; these methods are attached to the tree type, not to the module.
int addElementTreeOutputMethods(PyObject*) noexcept {
    return addTypeMethods(&KruxElementTreeType, kElementTreeMethods);
}

}  // namespace krux
