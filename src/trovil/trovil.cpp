// krux._trovil: the path engine behind the element find family.
//
// A path is tokenized with one regular expression, turned into a list of selector callables by the
// builders registered in `ops`, and cached. Elements are reached only through their Python methods,
// so the module needs nothing from the main module's C side.
#include <Python.h>

#include <string_view>

#include "core/args.h"
#include "core/names.h"
#include "core/growable.h"
#include "krux/pathwalk.h"
#include "core/compat_python.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/slots.h"

namespace krux::trovil {

namespace msg {
// Texts of the errors raised below. kPrefixNotFound and kAmbiguousDefault are PyErr_Format formats
// whose %R takes the prefix or the two URIs. kPathType takes the type name, cut at 200 characters.
constexpr char kPrefixNotFound[] = "prefix %R not found in prefix map";
constexpr char kInvalidDescendant[] = "invalid descendant";
constexpr char kInvalidPredicate[] = "invalid predicate";
constexpr char kZeroBased[] = "indices in path predicates are 1-based, not 0-based";
constexpr char kIndexExpected[] = "path index >= 1 expected";
constexpr char kUnsupportedFunction[] = "unsupported function";
constexpr char kUnsupportedExpression[] = "unsupported expression";
constexpr char kAmbiguousDefault[] = "Ambiguous default namespace provided: %R versus %R";
constexpr char kAbsolutePath[] = "cannot use absolute path on element";
constexpr char kEmptyPath[] = "empty path expression";
constexpr char kInvalidPath[] = "invalid path";
constexpr char kPathType[] = "path must be str, not %.200s";
constexpr char kReinit[] = "cannot load module more than once per process";
}  // namespace msg

namespace {

// Regex used with findall. The first group catches quoted strings, "::", "/" or "//", "..", "()"
// and single operator characters. The second group catches a name, which may start with a "{uri}"
// part. Bare whitespace matches as ("", ""). For "a/@b", findall gives ("", "a"), ("/", ""), ("@",
// ""), ("", "b"): each token is a (type, name) pair with at most one side non-empty.
constexpr char kTokenizerPattern[] =
    "('[^']*'|\"[^\"]*\"|::|//?|\\.\\.|\\(\\)|[/.*:\\[\\]\\(\\)@=])|((?:\\{[^}]+\\})?[^/\\[\\]\\(\\)@=\\s]+)|\\s+";


// Returns a new reference to the attribute, or nullptr with an exception. The lookup runs at every
// use, so a replaced xpath_tokenizer_re, ops or _cache takes effect at once.
PyObject* moduleAttr(PyObject* module, const char* name) noexcept { return PyObject_GetAttrString(module, name); }

// ---- tokenizer --------------------------------------------------------------------------------------

struct Tokenizer {
    // The iterator that xpath_tokenizer returns. It runs findall lazily at the first request, then
    // hands out the tokens one by one, rewriting prefixed names into the "{uri}local" form.
    PyObject_HEAD
    PyObject* module;
    // The path as given; findall receives it unchecked.
    PyObject* pattern;
    // The namespaces mapping, or None; it supplies both the prefixes and the default namespace.
    PyObject* namespaces;
    PyObject* defaultNs;  // set at the first request
    PyObject* tokens;     // list from findall, set at the first request
    // Index in tokens of the next token to hand out.
    Py_ssize_t pos;
    // Truthiness of with_prefixes. When it is 0, "p:x" is treated like any unprefixed name.
    int withPrefixes;
    // True once tokenizerStart has filled defaultNs and tokens.
    bool started;
    // Set after the end or an error, so every later call returns nullptr without touching the
    // state.
    bool finished;
    // True when the previous token was "@". The next name is then an attribute key and gets no
    // default namespace.
    bool parsingAttribute;
};

// GC traverse. defaultNs and tokens are still nullptr before the first request, and Py_VISIT skips
// them.
int tokenizerTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    auto* self = reinterpret_cast<Tokenizer*>(op);
    Py_VISIT(self->module);
    Py_VISIT(self->pattern);
    Py_VISIT(self->namespaces);
    Py_VISIT(self->defaultNs);
    Py_VISIT(self->tokens);
    return 0;
}

// Also serves as the body of dealloc through gcDealloc. Py_CLEAR leaves each field nullptr, so a
// second call does nothing.
int tokenizerClear(PyObject* op) noexcept {
    auto* self = reinterpret_cast<Tokenizer*>(op);
    Py_CLEAR(self->module);
    Py_CLEAR(self->pattern);
    Py_CLEAR(self->namespaces);
    Py_CLEAR(self->defaultNs);
    Py_CLEAR(self->tokens);
    return 0;
}

// Calls mapping.get(key) as a method, so any object with a get method serves. Returns a new
// reference.
PyObject* nsGet(PyObject* mapping, PyObject* key) noexcept {
    return PyObject_CallMethod(mapping, "get", "O", key);
}

// Fills defaultNs and tokens at the first request. The default namespace is namespaces.get(None);
// when that is falsy, it is namespaces.get(""). With a falsy namespaces it is None. For example,
// {None: "", "": "u"} gives "u". The fields are set only after both lookups and findall succeed.
int tokenizerStart(Tokenizer* self) noexcept {
    int nsTrue = PyObject_IsTrue(self->namespaces);
    if (nsTrue < 0) return -1;
    Ref<> def;
    if (nsTrue) {
        def = Ref<>::steal(nsGet(self->namespaces, Py_None));
        if (!def) return -1;
        int t = PyObject_IsTrue(def.get());
        if (t < 0) return -1;
        if (!t) {
            Ref<> empty = Ref<>::steal(PyUnicode_FromString(""));
            if (!empty) return -1;
            def = Ref<>::steal(nsGet(self->namespaces, empty.get()));
            if (!def) return -1;
        }
    } else {
        def = Ref<>::borrow(Py_None);
    }
    // The compiled regex is fetched from the module at each start, so replacing xpath_tokenizer_re
    // changes how paths are split.
    Ref<> regex = Ref<>::steal(moduleAttr(self->module, "xpath_tokenizer_re"));
    if (!regex) return -1;
    Ref<> tokens = Ref<>::steal(PyObject_CallMethod(regex.get(), "findall", "O", self->pattern));
    if (!tokens) return -1;
    // Copying the result into a list lets the PyList_GET_ITEM reads below rely on a list, whatever
    // findall returned.
    Ref<> list = Ref<>::steal(PySequence_List(tokens.get()));
    if (!list) return -1;
    self->defaultNs = def.release();
    self->tokens = list.release();
    self->started = true;
    return 0;
}

// Builds "{uri}local". %S takes str() of uri, so a non-str URI is converted, while %U needs local
// to be a str.
PyObject* braced(PyObject* uri, PyObject* local) noexcept {
    return PyUnicode_FromFormat("{%S}%U", uri, local);
}

// A name token shaped like findall's: ("", tag).
PyObject* nameToken(PyObject* tag) noexcept { return Py_BuildValue("(sO)", "", tag); }

// True only for a non-empty run of Unicode decimal digits: "12" but not "", "-1" or "1a". Such
// names are predicate positions and must not get the default namespace.
bool isDecimalText(PyObject* text) noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0) return false;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// Produces one token. Tokens that are not pairs of str pass through unchanged. A name that does
// not start with "{" is rewritten. With prefix resolution on, "p:x" becomes ("", "{uri}x"), taking
// uri from namespaces["p"]. Otherwise the default namespace is put in front, unless the name is
// all digits or follows "@". Operator tokens and names already in "{uri}" form only update the "@"
// flag. Returns nullptr both at the end, with no exception, and on error.
PyObject* tokenizerNextImpl(Tokenizer* self) noexcept {
    if (!self->started && tokenizerStart(self) < 0) return nullptr;
    // At the end of the list this returns nullptr with no exception, which tp_iternext reads as
    // StopIteration.
    if (self->pos >= PyList_GET_SIZE(self->tokens)) return nullptr;
    Ref<> token = Ref<>::borrow(PyList_GET_ITEM(self->tokens, self->pos++));
    if (!PyTuple_Check(token.get()) || PyTuple_GET_SIZE(token.get()) != 2) return token.release();
    PyObject* ttype = PyTuple_GET_ITEM(token.get(), 0);
    PyObject* tag = PyTuple_GET_ITEM(token.get(), 1);
    if (!PyUnicode_Check(ttype) || !PyUnicode_Check(tag)) return token.release();
    if (PyUnicode_GET_LENGTH(tag) > 0 && PyUnicode_READ_CHAR(tag, 0) != '{') {
        // The flag covers only the name right after "@". It is cleared before any return, so the
        // name after that one is treated normally.
        bool wasAttribute = self->parsingAttribute;
        self->parsingAttribute = false;
        Py_ssize_t colon = PyUnicode_FindChar(tag, ':', 0, PyUnicode_GET_LENGTH(tag), 1);
        // -2 is PyUnicode_FindChar's error result, with an exception already set.
        if (colon == -2) return nullptr;
        // With resolution off, "p:x" falls through to the default-namespace step below, like an
        // unprefixed name.
        if (colon >= 0 && self->withPrefixes) {
            Ref<> prefix = Ref<>::steal(PyUnicode_Substring(tag, 0, colon));
            Ref<> local = Ref<>::steal(PyUnicode_Substring(tag, colon + 1, PyUnicode_GET_LENGTH(tag)));
            if (!prefix || !local) return nullptr;
            int nsTrue = PyObject_IsTrue(self->namespaces);
            if (nsTrue < 0) return nullptr;
            // A None or empty namespaces cannot hold the prefix, so the same SyntaxError is raised
            // as for a missing key.
            if (!nsTrue) {
                PyErr_Format(PyExc_SyntaxError, msg::kPrefixNotFound, prefix.get());
                return nullptr;
            }
            Ref<> uri = Ref<>::steal(PyObject_GetItem(self->namespaces, prefix.get()));
            // Only KeyError becomes the SyntaxError; any other failure of the mapping propagates
            // unchanged.
            if (!uri) {
                if (PyErr_ExceptionMatches(PyExc_KeyError)) {
                    PyErr_Clear();
                    PyErr_Format(PyExc_SyntaxError, msg::kPrefixNotFound, prefix.get());
                }
                return nullptr;
            }
            Ref<> name = Ref<>::steal(braced(uri.get(), local.get()));
            if (!name) return nullptr;
            return nameToken(name.get());
        }
        // Digit-only names, such as the "2" of "[2]", are handed out unchanged.
        if (isDecimalText(tag)) return token.release();
        int defTrue = PyObject_IsTrue(self->defaultNs);
        if (defTrue < 0) return nullptr;
        // Attribute keys never take the default namespace: with default "u", "@id" still tests the
        // key "id".
        if (defTrue && !wasAttribute) {
            Ref<> name = Ref<>::steal(braced(self->defaultNs, tag));
            if (!name) return nullptr;
            return nameToken(name.get());
        }
        return token.release();
    }
    // Operator tokens and "{uri}" names end here. The flag is set exactly when the token type is
    // "@".
    self->parsingAttribute = PyUnicode_CompareWithASCIIString(ttype, "@") == 0;
    return token.release();
}

// tp_iternext. Once an end or an error has been seen, every later call returns nullptr at once.
PyObject* tokenizerNext(PyObject* op) noexcept {
    auto* self = reinterpret_cast<Tokenizer*>(op);
    if (self->finished) return nullptr;
    PyObject* result = tokenizerNextImpl(self);
    if (!result) self->finished = true;
    return result;
}

// Only the name is set here; readyTypes fills the slots and readies the type at exec.
PyTypeObject TokenizerType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "krux._trovil._Tokenizer",
};

// xpath_tokenizer(pattern, namespaces=None, with_prefixes=True). Creates the lazy tokenizer; no
// splitting and no namespace lookup happen until the first next().
PyObject* xpathTokenizer(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"pattern", "namespaces", "with_prefixes"};
    PyObject* a[3] = {};
    if (parseArguments(signature("xpath_tokenizer", names, 3, 1), args, nargs, kwnames, a) < 0) return nullptr;
    // An omitted with_prefixes counts as true. Its truthiness is taken once, here.
    int withPrefixes = a[2] ? PyObject_IsTrue(a[2]) : 1;
    if (withPrefixes < 0) return nullptr;
    auto* self = PyObject_GC_New(Tokenizer, &TokenizerType);
    if (!self) return nullptr;
    self->module = Py_NewRef(module);
    self->pattern = Py_NewRef(a[0]);
    self->namespaces = Py_NewRef(a[1] ? a[1] : Py_None);
    self->defaultNs = nullptr;
    self->tokens = nullptr;
    self->pos = 0;
    self->withPrefixes = withPrefixes;
    self->started = false;
    self->finished = false;
    self->parsingAttribute = false;
    // Tracking starts only after every field is set, so a GC pass never sees uninitialised
    // pointers.
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

// ---- selectors --------------------------------------------------------------------------------------

enum class Kind { Child, Star, Self, Descendant, Parent, AttrPresent, AttrValue, ChildPresent, ChildText,
                  SelfText, Position };

// One compiled step: a callable select(result) that takes an iterable of elements and returns what
// the step selects. Child, Star and Descendant use tag as the tag filter. AttrPresent and
// AttrValue use tag as the attribute key. AttrValue and the two text kinds compare against value.
// Position uses index and indexValid.
struct Selector {
    PyObject_HEAD
    Kind kind;
    PyObject* tag;    // tag or attribute key, or nullptr
    PyObject* value;  // compared text, or nullptr
    // Zero-based position among same-tag siblings. A negative value counts from the end, so -1 is
    // the last sibling.
    Py_ssize_t index;
    bool indexValid;  // false: the position lies beyond any list, nothing is selected
};

// Selectors are not GC-tracked. Each holds only a tag and a value taken from the path's tokens.
void selectorDealloc(PyObject* op) noexcept {
    auto* self = reinterpret_cast<Selector*>(op);
    Py_CLEAR(self->tag);
    Py_CLEAR(self->value);
    Py_TYPE(op)->tp_free(op);
}

// The iterator that a non-Self selector returns. It walks the input lazily. For each input element
// it does one of three things: streams the element's children or descendants through inner, yields
// its parent, or yields the element itself when it passes the predicate.
struct SelectIter {
    PyObject_HEAD
    PyObject* selector;
    PyObject* result;  // the input iterable
    PyObject* source;  // its iterator, made at the first request
    PyObject* inner;   // children or descendants of the current input element
};

// GC traverse. source and inner stay nullptr until they are first needed.
int selectIterTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    auto* self = reinterpret_cast<SelectIter*>(op);
    Py_VISIT(self->selector);
    Py_VISIT(self->result);
    Py_VISIT(self->source);
    Py_VISIT(self->inner);
    return 0;
}

// Also the exhaustion step of selectIterNext. With result cleared, every later request stops at
// once.
int selectIterClear(PyObject* op) noexcept {
    auto* self = reinterpret_cast<SelectIter*>(op);
    Py_CLEAR(self->selector);
    Py_CLEAR(self->result);
    Py_CLEAR(self->source);
    Py_CLEAR(self->inner);
    return 0;
}

// Calls elem.<method>(arg) and turns the result into an iterator. Returns a new reference, or
// nullptr with an exception.
PyObject* callIter(PyObject* elem, const char* method, PyObject* arg) noexcept {
    Ref<> r = Ref<>::steal(PyObject_CallMethod(elem, method, "O", arg));
    if (!r) return nullptr;
    return PyObject_GetIter(r.get());
}

// The concatenation of everything elem.itertext() yields.
PyObject* joinedText(PyObject* elem) noexcept {
    Ref<> texts = Ref<>::steal(PyObject_CallMethod(elem, "itertext", nullptr));
    if (!texts) return nullptr;
    Ref<> empty = Ref<>::steal(PyUnicode_FromString(""));
    if (!empty) return nullptr;
    // PyUnicode_Join accepts any iterable of str. An element with no text at all gives "".
    return PyUnicode_Join(empty.get(), texts.get());
}

// 1 when elem passes the filter of a predicate selector, 0 when not, -1 on error.
int passes(Selector* sel, PyObject* elem) noexcept {
    switch (sel->kind) {
    // AttrPresent passes when elem.get(key) is not None. AttrValue also needs that value to equal
    // the quoted text, so "[@id='x']" passes only where id is "x".
    case Kind::AttrPresent:
    case Kind::AttrValue: {
        Ref<> v = Ref<>::steal(PyObject_CallMethod(elem, "get", "O", sel->tag));
        if (!v) return -1;
        if (sel->kind == Kind::AttrPresent) return v.get() != Py_None;
        if (v.get() == Py_None) return 0;
        return PyObject_RichCompareBool(v.get(), sel->value, Py_EQ);
    }
    // Passes when at least one child has the tag. Only the first child is pulled.
    case Kind::ChildPresent: {
        Ref<> it = Ref<>::steal(callIter(elem, "iterchildren", sel->tag));
        if (!it) return -1;
        Ref<> first = Ref<>::steal(PyIter_Next(it.get()));
        if (first) return 1;
        return PyErr_Occurred() ? -1 : 0;
    }
    // Passes when any child with the tag has a full text, as itertext yields it, equal to value.
    // For example, "[b='hi']" passes <a><b>h<i>i</i></b></a>, since the b child's texts "h" and
    // "i" join to "hi".
    case Kind::ChildText: {
        Ref<> it = Ref<>::steal(callIter(elem, "iterchildren", sel->tag));
        if (!it) return -1;
        while (Ref<> child = Ref<>::steal(PyIter_Next(it.get()))) {
            Ref<> text = Ref<>::steal(joinedText(child.get()));
            if (!text) return -1;
            int eq = PyObject_RichCompareBool(text.get(), sel->value, Py_EQ);
            // eq is 1 on a match and -1 on an error; both end the scan at once.
            if (eq != 0) return eq;
        }
        return PyErr_Occurred() ? -1 : 0;
    }
    case Kind::SelfText: {
        Ref<> text = Ref<>::steal(joinedText(elem));
        if (!text) return -1;
        return PyObject_RichCompareBool(text.get(), sel->value, Py_EQ);
    }
    // Position counts among the siblings under elem's parent that share elem's tag. An element
    // without a parent never passes. For "[2]" the index is 1, so of three <b> siblings only the
    // second passes.
    case Kind::Position: {
        Ref<> parent = Ref<>::steal(PyObject_CallMethod(elem, "getparent", nullptr));
        if (!parent) return -1;
        if (parent.get() == Py_None) return 0;
        Ref<> tag = Ref<>::steal(PyObject_GetAttrString(elem, "tag"));
        if (!tag) return -1;
        Ref<> it = Ref<>::steal(callIter(parent.get(), "iterchildren", tag.get()));
        if (!it) return -1;
        Ref<> siblings = Ref<>::steal(PySequence_List(it.get()));
        if (!siblings) return -1;
        // An index beyond any list selects nothing. The sibling list above is still built first,
        // so its errors are still reported.
        if (!sel->indexValid) return 0;
        Py_ssize_t n = PyList_GET_SIZE(siblings.get());
        // Negative indexes count from the end. "[last()-1]" stores -2, so with n = 3 siblings, i =
        // 1, the middle one.
        Py_ssize_t i = sel->index < 0 ? sel->index + n : sel->index;
        if (i < 0 || i >= n) return 0;
        return PyList_GET_ITEM(siblings.get(), i) == elem;
    }
    // Only reached for kinds that selectIterNext handles itself, so this branch never decides a
    // result.
    default:
        return 0;
    }
}

// Pulls the next output. It first drains inner, then takes the next input element and acts on it
// by kind. Returns nullptr with an exception on error, and without one at the end.
PyObject* selectIterNext(PyObject* op) noexcept {
    auto* self = reinterpret_cast<SelectIter*>(op);
    auto* sel = reinterpret_cast<Selector*>(self->selector);
    // result is nullptr only after exhaustion has cleared the iterator.
    if (!self->result) return nullptr;
    for (;;) {
        if (self->inner) {
            // inner is kept across calls, so a long run of children or descendants is streamed
            // rather than collected.
            if (PyObject* item = PyIter_Next(self->inner)) return item;
            if (PyErr_Occurred()) return nullptr;
            Py_CLEAR(self->inner);
        }
        // The input's iterator is made at the first request, so the previous step is not advanced
        // before this one is asked for output.
        if (!self->source) {
            self->source = PyObject_GetIter(self->result);
            if (!self->source) return nullptr;
        }
        Ref<> elem = Ref<>::steal(PyIter_Next(self->source));
        if (!elem) {
            // Exhaustion drops the selector, the input and both iterators. After an error the
            // state is left as it is.
            if (!PyErr_Occurred()) selectIterClear(op);  // exhausted: stays exhausted
            return nullptr;
        }
        switch (sel->kind) {
        case Kind::Child:
        case Kind::Star:
        case Kind::Descendant: {
            // Star passes its tag "*" to iterchildren, just as Child passes its name.
            PyObject* it = callIter(elem.get(), sel->kind == Kind::Descendant ? "iterdescendants" : "iterchildren",
                                    sel->tag);
            if (!it) return nullptr;
            // inner is nullptr here, since it was cleared when drained.
            Py_XSETREF(self->inner, it);
            break;
        }
        case Kind::Parent: {
            Ref<> parent = Ref<>::steal(PyObject_CallMethod(elem.get(), "getparent", nullptr));
            if (!parent) return nullptr;
            // Yields one parent for each input element that has one; elements without a parent add
            // nothing.
            if (parent.get() != Py_None) return parent.release();
            break;
        }
        // Predicate kinds: the input element itself either passes and is returned, or is skipped.
        default: {
            int ok = passes(sel, elem.get());
            if (ok < 0) return nullptr;
            if (ok) return elem.release();
        }
        }
    }
}

// Only the name is set here; readyTypes fills the slots and readies the type.
PyTypeObject SelectIterType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "krux._trovil.select_iterator",
};

// select(result). Self returns its input unchanged; every other kind returns a new lazy SelectIter
// over the input. result is required, and may be given by position or by keyword.
PyObject* selectorCall(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const kwlist[] = {"result"};
    PyObject* result = nullptr;
    if (parseTupleArguments(signature("select", kwlist, 1, 1), args, kwargs, &result) < 0) return nullptr;
    auto* sel = reinterpret_cast<Selector*>(op);
    // No iterator is made for ".", so "a/./b" adds no layer to the chain.
    if (sel->kind == Kind::Self) return Py_NewRef(result);
    auto* it = PyObject_GC_New(SelectIter, &SelectIterType);
    if (!it) return nullptr;
    it->selector = Py_NewRef(op);
    it->result = Py_NewRef(result);
    it->source = nullptr;
    it->inner = nullptr;
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

// The name of the builder behind each kind. All predicate kinds come from prepare_predicate.
const char* builderName(Kind kind) noexcept {
    switch (kind) {
    case Kind::Child: return "prepare_child";
    case Kind::Star: return "prepare_star";
    case Kind::Self: return "prepare_self";
    case Kind::Descendant: return "prepare_descendant";
    case Kind::Parent: return "prepare_parent";
    default: return "prepare_predicate";
    }
}

PyObject* selectorName(PyObject*, void*) noexcept { return PyUnicode_FromString("select"); }
// Gives names such as "prepare_child.<locals>.select", the same text the repr uses.
PyObject* selectorQualname(PyObject* op, void*) noexcept {
    return PyUnicode_FromFormat("%s.<locals>.select", builderName(reinterpret_cast<Selector*>(op)->kind));
}
PyObject* selectorModule(PyObject*, void*) noexcept { return PyUnicode_FromString("krux._trovil"); }

// Read-only name attributes, so a selector presents itself like a nested function named select.
PyGetSetDef selectorGetset[] = {
    {"__name__", selectorName, nullptr, nullptr, nullptr},
    {"__qualname__", selectorQualname, nullptr, nullptr, nullptr},
    {"__module__", selectorModule, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Gives text such as "<function prepare_star.<locals>.select at 0x...>".
PyObject* selectorRepr(PyObject* op) noexcept {
    return PyUnicode_FromFormat("<function %s.<locals>.select at %p>", builderName(reinterpret_cast<Selector*>(op)->kind),
                                op);
}

// Only the name is set here; readyTypes fills the slots and readies the type.
PyTypeObject SelectorType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "krux._trovil.select",
};

// Makes a selector that holds new references to tag and value; either may be nullptr. The defaults
// suit the kinds that need no tag, value or index.
PyObject* newSelector(Kind kind, PyObject* tag = nullptr, PyObject* value = nullptr, Py_ssize_t index = 0,
                      bool indexValid = true) noexcept {
    auto* sel = PyObject_New(Selector, &SelectorType);
    if (!sel) return nullptr;
    sel->kind = kind;
    sel->tag = Py_XNewRef(tag);
    sel->value = Py_XNewRef(value);
    sel->index = index;
    sel->indexValid = indexValid;
    return reinterpret_cast<PyObject*>(sel);
}

// ---- builders ---------------------------------------------------------------------------------------

// The (next, token) of every step builder.
constexpr const char* kBuilderNames[] = {"next", "token"};

// Returns token[i] by sequence indexing, as a new reference. Index 0 is the token type and index 1
// the name.
PyObject* tokenPart(PyObject* token, Py_ssize_t i) noexcept { return PySequence_GetItem(token, i); }

// Builder for name tokens: a Child selector on token[1]. Both next and token are required.
PyObject* prepareChild(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* a[2] = {};
    if (parseArguments(signature("prepare_child", kBuilderNames, 2, 2), args, nargs, kwnames, a) < 0) return nullptr;
    Ref<> tag = Ref<>::steal(tokenPart(a[1], 1));
    if (!tag) return nullptr;
    return newSelector(Kind::Child, tag.get());
}

// Builder for the "*" step. Its tag is always "*", whatever the token holds.
PyObject* prepareStar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* a[2] = {};
    if (parseArguments(signature("prepare_star", kBuilderNames, 2, 2), args, nargs, kwnames, a) < 0) return nullptr;
    Ref<> star = Ref<>::steal(PyUnicode_FromString("*"));
    if (!star) return nullptr;
    return newSelector(Kind::Star, star.get());
}

// Builder for the "." step; the selector hands back its input unchanged.
PyObject* prepareSelf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* a[2] = {};
    if (parseArguments(signature("prepare_self", kBuilderNames, 2, 2), args, nargs, kwnames, a) < 0) return nullptr;
    return newSelector(Kind::Self);
}

// Builder for the ".." step: the parent of each input element.
PyObject* prepareParent(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* a[2] = {};
    if (parseArguments(signature("prepare_parent", kBuilderNames, 2, 2), args, nargs, kwnames, a) < 0) return nullptr;
    return newSelector(Kind::Parent);
}

// Builder for "//". It consumes the next token, which must be "*" or a name. A path ending right
// after "//" makes next raise StopIteration, which compilePath reports as "invalid path".
PyObject* prepareDescendant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* a[2] = {};
    if (parseArguments(signature("prepare_descendant", kBuilderNames, 2, 2), args, nargs, kwnames, a) < 0)
        return nullptr;
    Ref<> token = Ref<>::steal(PyObject_CallNoArgs(a[0]));
    if (!token) return nullptr;
    Ref<> ttype = Ref<>::steal(tokenPart(token.get(), 0));
    if (!ttype) return nullptr;
    Ref<> tag;
    if (PyUnicode_Check(ttype.get()) && PyUnicode_CompareWithASCIIString(ttype.get(), "*") == 0) {
        tag = Ref<>::steal(PyUnicode_FromString("*"));
    } else if (PyUnicode_Check(ttype.get()) && PyUnicode_GET_LENGTH(ttype.get()) == 0) {
        tag = Ref<>::steal(tokenPart(token.get(), 1));
    } else {
        // Any other token after "//", such as "[" in "//[", is a SyntaxError.
        PyErr_SetString(PyExc_SyntaxError, msg::kInvalidDescendant);
        return nullptr;
    }
    if (!tag) return nullptr;
    return newSelector(Kind::Descendant, tag.get());
}

// "-?\d+$" matched at the start, digits being any Unicode decimal digit.
bool isIntegerText(PyObject* text) noexcept {
    if (!PyUnicode_Check(text)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t i = (n > 0 && PyUnicode_READ_CHAR(text, 0) == '-') ? 1 : 0;
    // A lone "-" or an empty string leaves nothing to check and is not an integer.
    if (i >= n) return false;
    for (; i < n; ++i)
        if (!Py_UNICODE_ISDECIMAL(PyUnicode_READ_CHAR(text, i))) return false;
    return true;
}

// Converts a Python int to an index; false when it cannot be one of any list.
bool toIndex(PyObject* value, Py_ssize_t* out) noexcept {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // Out-of-range values report false instead of raising. PyLong_AsLongLongAndOverflow signals a
    // long long overflow through the flag alone, with no exception set.
    if (overflow || v > PY_SSIZE_T_MAX || v < -PY_SSIZE_T_MAX) return false;
    *out = static_cast<Py_ssize_t>(v);
    return true;
}

// -1, 0 or 1 by the sign of a Python int; -2 on error.
int longSign(PyObject* value) noexcept {
    Ref<> zero = Ref<>::steal(PyLong_FromLong(0));
    if (!zero) return -2;
    int lt = PyObject_RichCompareBool(value, zero.get(), Py_LT);
    if (lt < 0) return -2;
    if (lt) return -1;
    int gt = PyObject_RichCompareBool(value, zero.get(), Py_GT);
    if (gt < 0) return -2;
    return gt;
}

// True when the local part of a name token holds "!", "<" or ">": the tokenizer reads such characters
// as part of a name, so "[@id!='1']" would otherwise test an attribute named "id!" and match nothing.
bool holdsForeignOperator(PyObject* name) noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name), i = 0;
    // The "{uri}" part is skipped, so a URI that holds "!", "<" or ">" does not count.
    if (n > 0 && PyUnicode_READ_CHAR(name, 0) == '{') {
        Py_ssize_t close = PyUnicode_FindChar(name, '}', 0, n, 1);
        if (close >= 0) i = close + 1;
    }
    for (; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        if (c == '!' || c == '<' || c == '>') return true;
    }
    return false;
}

// Builder for "[". It reads tokens up to "]" and builds a signature: an operator token adds its
// own text, a name adds "-", and a quoted string adds "'" and contributes its unquoted text to the
// predicate list. For "[@id='x']" the signature is "@-='" and the list is ["", "id", "", "x"],
// giving AttrValue with key "id" and value "x". The signature then picks the kind, or a
// SyntaxError is raised.
PyObject* preparePredicate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* a[2] = {};
    if (parseArguments(signature("prepare_predicate", kBuilderNames, 2, 2), args, nargs, kwnames, a) < 0)
        return nullptr;
    TextBuffer signature;
    Ref<> predicate = Ref<>::steal(PyList_New(0));
    if (!predicate) return nullptr;
    for (;;) {
        // A path that ends inside the predicate makes next raise StopIteration, which compilePath
        // reports as "invalid path".
        Ref<> token = Ref<>::steal(PyObject_CallNoArgs(a[0]));
        if (!token) return nullptr;
        Ref<> ttype = Ref<>::steal(tokenPart(token.get(), 0));
        if (!ttype) return nullptr;
        Ref<> tag = Ref<>::steal(tokenPart(token.get(), 1));
        if (!tag) return nullptr;
        // This check is needed before ttype and tag are read as str below.
        if (!PyUnicode_Check(ttype.get()) || !PyUnicode_Check(tag.get())) {
            PyErr_SetString(PyExc_TypeError, "path tokens must be pairs of str");
            return nullptr;
        }
        if (PyUnicode_CompareWithASCIIString(ttype.get(), "]") == 0) break;
        Py_ssize_t tlen = PyUnicode_GET_LENGTH(ttype.get());
        // Whitespace matches yield ("", "") and are dropped, so "[ @id = 'x' ]" reads like
        // "[@id='x']".
        if (tlen == 0 && PyUnicode_GET_LENGTH(tag.get()) == 0) continue;
        if (tlen > 0) {
            Py_UCS4 first = PyUnicode_READ_CHAR(ttype.get(), 0);
            if (first == '\'' || first == '"') {
                // Strips the quotes, so "'x'" becomes "x". The type becomes "'", so both quote
                // styles give the same signature letter.
                tag = Ref<>::steal(PyUnicode_Substring(ttype.get(), 1, tlen > 1 ? tlen - 1 : 1));
                if (!tag) return nullptr;
                ttype = Ref<>::steal(PyUnicode_FromString("'"));
                if (!ttype) return nullptr;
                tlen = 1;
            }
        }
        if (tlen == 0) {
            signature += '-';
        } else {
            Py_ssize_t size;
            const char* utf8 = PyUnicode_AsUTF8AndSize(ttype.get(), &size);
            if (!utf8) return nullptr;
            // Operator text is appended as UTF-8; every operator the regex yields is ASCII.
            signature.append(utf8, static_cast<size_t>(size));
        }
        // tag is the name, the unquoted text, or "" for an operator, so list positions line up
        // with signature positions.
        if (PyList_Append(predicate.get(), tag.get()) < 0) return nullptr;
    }
    // Failed appends to the signature are checked once, here after the loop, and reported as
    // MemoryError.
    if (signature.failed()) return raiseNoMemory();
    PyObject* list = predicate.get();
    Py_ssize_t n = PyList_GET_SIZE(list);
    // A negative i counts from the end, so item(-1) is the last entry, the quoted value.
    auto item = [&](Py_ssize_t i) { return PyList_GET_ITEM(list, i < 0 ? n + i : i); };
    // Only forms that use a name as an attribute key or child tag get this check. "[@id!='1']" has
    // the signature "@-='" with key "id!", and raises SyntaxError instead of matching nothing.
    bool namesKey = signature == "@-" || signature == "@-='";
    bool namesTag = signature == "-" || signature == "-='";
    if ((namesKey && holdsForeignOperator(item(1))) || (namesTag && holdsForeignOperator(item(0)))) {
        PyErr_SetString(PyExc_SyntaxError, msg::kInvalidPredicate);
        return nullptr;
    }
    if (signature == "@-") return newSelector(Kind::AttrPresent, item(1));
    if (signature == "@-='") return newSelector(Kind::AttrValue, item(1), item(-1));
    // "[b]" is a child test. "[2]" has the same signature but falls through to the position
    // branch.
    if (signature == "-" && !isIntegerText(item(0))) return newSelector(Kind::ChildPresent, item(0));
    // ".='" always has "" at item(0), so it gives SelfText. "[b='t']" gives ChildText for b.
    if (signature == ".='" || (signature == "-='" && !isIntegerText(item(0)))) {
        if (PyUnicode_GET_LENGTH(item(0)) > 0) return newSelector(Kind::ChildText, item(0), item(-1));
        return newSelector(Kind::SelfText, nullptr, item(-1));
    }
    // The position forms are "[n]", "[last()]" and "[last()-n]". An index of -1 with valid still
    // true stands for last().
    if (signature == "-" || signature == "-()" || signature == "-()-") {
        Py_ssize_t index = -1;
        bool valid = true;
        if (signature == "-") {
            // PyLong_FromUnicodeObject accepts Unicode decimal digits, which matches what
            // isIntegerText let through.
            Ref<> number = Ref<>::steal(PyLong_FromUnicodeObject(item(0), 10));
            if (!number) return nullptr;
            Ref<> one = Ref<>::steal(PyLong_FromLong(1));
            if (!one) return nullptr;
            Ref<> zeroBased = Ref<>::steal(PyNumber_Subtract(number.get(), one.get()));
            if (!zeroBased) return nullptr;
            int sign = longSign(zeroBased.get());
            if (sign == -2) return nullptr;
            // A zero-based value of exactly -1, without an error, means the path said "[0]". Any
            // lower value gets the 1-based message, including values beyond long, whose
            // OverflowError is cleared.
            if (sign < 0) {
                long v = PyLong_AsLong(zeroBased.get());
                if (v == -1 && !PyErr_Occurred()) {
                    PyErr_SetString(PyExc_SyntaxError, msg::kZeroBased);
                } else {
                    PyErr_Clear();
                    PyErr_SetString(PyExc_SyntaxError, msg::kIndexExpected);
                }
                return nullptr;
            }
            // Positions too large for Py_ssize_t select nothing instead of failing.
            valid = toIndex(zeroBased.get(), &index);
        } else {
            // last() is the only function accepted: "[count()]" has the signature "-()" and raises
            // SyntaxError.
            if (PyUnicode_CompareWithASCIIString(item(0), "last") != 0) {
                PyErr_SetString(PyExc_SyntaxError, msg::kUnsupportedFunction);
                return nullptr;
            }
            // In "[last()-1]" the regex reads "-1" as a name, so it is item(2). An offset of -1
            // gives index -2, and "last()-0" gives index -1, the last sibling.
            if (signature == "-()-") {
                Ref<> offset = Ref<>::steal(PyLong_FromUnicodeObject(item(2), 10));
                if (!offset) {
                    // A non-number offset, as in "last()-x", turns its ValueError into a
                    // SyntaxError; other errors propagate.
                    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
                    PyErr_Clear();
                    PyErr_SetString(PyExc_SyntaxError, msg::kUnsupportedExpression);
                    return nullptr;
                }
                Py_ssize_t off = 0;
                int sign = longSign(offset.get());
                if (sign == -2) return nullptr;
                // "+1" parses as 1, so "last()+1" is accepted but selects nothing.
                if (sign > 0) {
                    // last()+n lies past the last sibling: it selects nothing.
                    valid = false;
                } else if (!toIndex(offset.get(), &off)) {
                    // Offsets beyond Py_ssize_t also select nothing.
                    valid = false;
                } else {
                    index = off - 1;
                }
            }
        }
        return newSelector(Kind::Position, nullptr, nullptr, index, valid);
    }
    // Any other signature is refused. For example, "[@id=x]" gives "@-=-".
    PyErr_SetString(PyExc_SyntaxError, msg::kInvalidPredicate);
    return nullptr;
}

// ---- compiler and queries ---------------------------------------------------------------------------

// This module's own query functions and compiler, by the order of their names in the name table.
enum OwnFunction { kOwnIterfind, kOwnFind, kOwnBuildPathIterator, kOwnCount };

// The names this module looks up on itself (interned at exec, kept for the process): its own functions
// first, in OwnFunction order, then the cache looked up at every compilation.
#define KRUX_TROVIL_NAMES(X)                            \
    X(iterfind, "iterfind")                             \
    X(find, "find")                                     \
    X(buildPathIterator, "_build_path_iterator")        \
    X(cache, "_cache")
KRUX_NAME_TABLE(TrovilNames, KRUX_TROVIL_NAMES);
// The interned name objects, filled by trovilExec. Until then the members are nullptr, which isOwn
// and compilePath both check.
TrovilNames trovilNames;
// Keeps the OwnFunction indexes in step with the name table, since isOwn and trovilExec index both
// by them.
static_assert(std::string_view(TrovilNames::kTexts[kOwnIterfind]) == "iterfind" &&
              std::string_view(TrovilNames::kTexts[kOwnFind]) == "find" &&
              std::string_view(TrovilNames::kTexts[kOwnBuildPathIterator]) == "_build_path_iterator");

// Process-wide rather than per-module state, which is why trovilExec refuses a second module
// object in the same process.
struct TrovilState {
    bool initialised = false;                // exec ran to its end (a second exec is refused)
    PyObject* keySentinel = nullptr;         // strong, kept for the process: marks keys of paths compiled
                                             // with prefix resolution off
    PyObject* ownFunctions[kOwnCount] = {};  // strong: the module's own functions, to recognise them
} trovilState;

// Returns the path alone when namespaces is None or empty. Otherwise it returns a tuple: the path,
// then the None default if present, then the (prefix, uri) pairs sorted, so equal mappings give
// equal keys whatever their order. For example, "a:b" with {"a": "u"} gives ("a:b", ("a", "u")).
PyObject* cacheKey(PyObject* path, PyObject* namespaces) noexcept {
    int nsTrue = namespaces == Py_None ? 0 : PyObject_IsTrue(namespaces);
    if (nsTrue < 0) return nullptr;
    if (!nsTrue) return Py_NewRef(path);
    Ref<> parts = Ref<>::steal(PyList_New(0));
    if (!parts || PyList_Append(parts.get(), path) < 0) return nullptr;
    int hasNone = PySequence_Contains(namespaces, Py_None);
    if (hasNone < 0) return nullptr;
    if (hasNone) {
        Ref<> def = Ref<>::steal(PyObject_GetItem(namespaces, Py_None));
        if (!def || PyList_Append(parts.get(), def.get()) < 0) return nullptr;
    }
    Ref<> pairs = Ref<>::steal(PyList_New(0));
    if (!pairs) return nullptr;
    Ref<> it = Ref<>::steal(compat::iterItems(namespaces));
    if (!it) return nullptr;
    while (Ref<> pair = Ref<>::steal(PyIter_Next(it.get()))) {
        Ref<> tuple = Ref<>::steal(PySequence_Tuple(pair.get()));
        if (!tuple) return nullptr;
        // The None entry is already in the key as the default. It is left out of the pairs, where
        // a None key and str keys could not be compared by the sort.
        if (PyTuple_GET_SIZE(tuple.get()) > 0 && PyTuple_GET_ITEM(tuple.get(), 0) == Py_None) continue;
        if (PyList_Append(pairs.get(), tuple.get()) < 0) return nullptr;
    }
    // Catches both an error that ended the items loop and a failing sort.
    if (PyErr_Occurred() || PyList_Sort(pairs.get()) < 0) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i)
        if (PyList_Append(parts.get(), PyList_GET_ITEM(pairs.get(), i)) < 0) return nullptr;
    return PyList_AsTuple(parts.get());
}

// Raises ValueError when namespaces maps None and "" to unequal values, since both name the
// default namespace. Returns 0 otherwise, or -1 on error.
int checkDefaultNamespace(PyObject* namespaces) noexcept {
    if (namespaces == Py_None) return 0;
    int nsTrue = PyObject_IsTrue(namespaces);
    if (nsTrue <= 0) return nsTrue;
    Ref<> empty = Ref<>::steal(PyUnicode_FromString(""));
    if (!empty) return -1;
    int hasNone = PySequence_Contains(namespaces, Py_None);
    if (hasNone <= 0) return hasNone;
    int hasEmpty = PySequence_Contains(namespaces, empty.get());
    if (hasEmpty <= 0) return hasEmpty;
    Ref<> a = Ref<>::steal(PyObject_GetItem(namespaces, Py_None));
    if (!a) return -1;
    Ref<> b = Ref<>::steal(PyObject_GetItem(namespaces, empty.get()));
    if (!b) return -1;
    int ne = PyObject_RichCompareBool(a.get(), b.get(), Py_NE);
    if (ne < 0) return -1;
    if (ne) {
        PyErr_Format(PyExc_ValueError, msg::kAmbiguousDefault, a.get(), b.get());
        return -1;
    }
    return 0;
}

PyObject* compilePath(PyObject* module, PyObject* path, PyObject* namespaces, PyObject* withPrefixes) noexcept {
    if (!PyUnicode_Check(path)) {
        PyErr_Format(PyExc_TypeError, msg::kPathType, Py_TYPE(path)->tp_name);
        return nullptr;
    }
    int prefixes = PyObject_IsTrue(withPrefixes);
    if (prefixes < 0) return nullptr;
    Ref<> normalised = Ref<>::borrow(path);
    Py_ssize_t len = PyUnicode_GET_LENGTH(path);
    if (len > 0 && PyUnicode_READ_CHAR(path, len - 1) == '/') {
        normalised = Ref<>::steal(PyUnicode_FromFormat("%U*", path));
        if (!normalised) return nullptr;
    }
    Ref<> key = Ref<>::steal(cacheKey(normalised.get(), namespaces));
    if (!key) return nullptr;
    if (!prefixes) {
        // Keys of paths compiled without prefix resolution are wrapped with the sentinel, so "p:x"
        // compiled both ways gets two separate entries.
        key = Ref<>::steal(PyTuple_Pack(2, trovilState.keySentinel, key.get()));
        if (!key) return nullptr;
    }
    // Checked before the cache lookup, so an ambiguous mapping fails even for a path already
    // cached.
    if (checkDefaultNamespace(namespaces) < 0) return nullptr;
    // Uses the interned name once trovilExec has filled it, and the plain string before that.
    Ref<> cache = Ref<>::steal(trovilNames.cache ? PyObject_GetAttr(module, trovilNames.cache)
                                                 : moduleAttr(module, "_cache"));
    if (!cache) return nullptr;
    // The cached list itself is returned, as a new reference, not a copy.
    if (PyObject* hit = PyObject_GetItem(cache.get(), key.get())) return hit;
    // Only a missing key counts as a miss; any other cache error propagates.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
    PyErr_Clear();
    Py_ssize_t size = PyObject_Size(cache.get());
    if (size < 0) return nullptr;
    // Once the cache holds more than 100 entries, it is emptied whole before the new entry goes
    // in.
    if (size > 100) {
        Ref<> r = Ref<>::steal(PyObject_CallMethod(cache.get(), "clear", nullptr));
        if (!r) return nullptr;
    }
    // Absolute paths are refused only after a miss, and nothing is stored for them.
    if (PyUnicode_GET_LENGTH(normalised.get()) > 0 && PyUnicode_READ_CHAR(normalised.get(), 0) == '/') {
        PyErr_SetString(PyExc_SyntaxError, msg::kAbsolutePath);
        return nullptr;
    }
    // Fetched from the module, so a replaced xpath_tokenizer is the one used.
    Ref<> tokenizer = Ref<>::steal(moduleAttr(module, "xpath_tokenizer"));
    if (!tokenizer) return nullptr;
    Ref<> kw = Ref<>::steal(Py_BuildValue("{sO}", "with_prefixes", withPrefixes));
    Ref<> posArgs = Ref<>::steal(PyTuple_Pack(2, normalised.get(), namespaces));
    if (!kw || !posArgs) return nullptr;
    Ref<> stream = Ref<>::steal(PyObject_Call(tokenizer.get(), posArgs.get(), kw.get()));
    if (!stream) return nullptr;
    // The bound __next__ is what each builder receives as next. A builder pulls the tokens it
    // consumes through it, and this loop then continues after them.
    Ref<> next = Ref<>::steal(PyObject_GetAttrString(stream.get(), "__next__"));
    if (!next) return nullptr;
    // StopIteration is cleared, so nullptr with no exception means the stream ended.
    auto pull = [&]() -> PyObject* {  // new token, or nullptr (error set, or stream ended)
        PyObject* token = PyObject_CallNoArgs(next.get());
        if (!token && PyErr_ExceptionMatches(PyExc_StopIteration)) PyErr_Clear();
        return token;
    };
    Ref<> token = Ref<>::steal(pull());
    if (!token) {
        // A path with no token at all, such as "", is a SyntaxError.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SyntaxError, msg::kEmptyPath);
        return nullptr;
    }
    Ref<> ops = Ref<>::steal(moduleAttr(module, "ops"));
    if (!ops) return nullptr;
    Ref<> selectors = Ref<>::steal(PyList_New(0));
    if (!selectors) return nullptr;
    for (;;) {
        Ref<> ttype = Ref<>::steal(tokenPart(token.get(), 0));
        if (!ttype) return nullptr;
        // The token type picks the builder: "" for names, then "*", ".", "..", "//" and "[". Any
        // other type fails with the lookup error of ops; with the dict that exec builds, a bare
        // "@" step raises KeyError.
        Ref<> builder = Ref<>::steal(PyObject_GetItem(ops.get(), ttype.get()));
        if (!builder) return nullptr;
        // Builders are called as builder(next, token). A StopIteration from a builder means the
        // path ended in the middle of a step.
        Ref<> select = Ref<>::steal(PyObject_CallFunctionObjArgs(builder.get(), next.get(), token.get(), nullptr));
        if (!select) {
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_SyntaxError, msg::kInvalidPath);
            }
            return nullptr;
        }
        if (PyList_Append(selectors.get(), select.get()) < 0) return nullptr;
        token = Ref<>::steal(pull());
        if (!token) {
            if (PyErr_Occurred()) return nullptr;
            break;
        }
        ttype = Ref<>::steal(tokenPart(token.get(), 0));
        if (!ttype) return nullptr;
        // One "/" between steps is skipped. "//" is its own token and goes to prepare_descendant
        // instead. For example, "a/b" compiles to two Child selectors.
        if (PyUnicode_Check(ttype.get()) && PyUnicode_CompareWithASCIIString(ttype.get(), "/") == 0) {
            token = Ref<>::steal(pull());
            if (!token) {
                if (PyErr_Occurred()) return nullptr;
                break;
            }
        }
    }
    // The list is stored only after the whole path has compiled, so a failure leaves no entry.
    if (PyObject_SetItem(cache.get(), key.get(), selectors.get()) < 0) return nullptr;
    return selectors.release();
}

// _build_path_iterator(path, namespaces, with_prefixes=True). Here namespaces is required, unlike
// in the query functions.
PyObject* buildPathIterator(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"path", "namespaces", "with_prefixes"};
    PyObject* a[3] = {};
    if (parseArguments(signature("_build_path_iterator", names, 3, 2), args, nargs, kwnames, a) < 0) return nullptr;
    return compilePath(module, a[0], a[1], a[2] ? a[2] : Py_True);
}

// Calls module.<name>(positional..., with_prefixes=withPrefixes).
PyObject* callModule(PyObject* module, const char* name, PyObject* posArgs, PyObject* withPrefixes) noexcept {
    Ref<> func = Ref<>::steal(moduleAttr(module, name));
    if (!func) return nullptr;
    Ref<> kw = Ref<>::steal(Py_BuildValue("{sO}", "with_prefixes", withPrefixes));
    if (!kw) return nullptr;
    return PyObject_Call(func.get(), posArgs, kw.get());
}

// The parameters shared by iterfind, find and findall; elem and path are required.
constexpr const char* kQueryNames[] = {"elem", "path", "namespaces", "with_prefixes"};

// ---- queries ----------------------------------------------------------------------------------------
// The query functions reach each other, the compiler and the cache through the module's attributes, so
// that replacing one takes effect. While an attribute is still this module's own function, calling the
// function directly does the same; and a compiled list made only of the simple selectors is then handed to
// the main module's native walk, which declines whatever it would not do exactly as the selectors do.

// Inlined: every query asks it up to three times.
[[gnu::always_inline]] inline bool isOwn(PyObject* module, OwnFunction which) noexcept {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    PyObject* name = trovilNames.at(which);
    if (!dict || !name) return false;
    PyObject* current = PyDict_GetItemWithError(dict, name);  // borrowed
    if (!current) PyErr_Clear();  // missing: the call through the attribute reports it
    // Compares by identity with the function saved at exec. Any rebinding of the attribute sends
    // the query through the attribute call.
    return current && current == trovilState.ownFunctions[which];
}

// The main module's walk, bound at the first query that can use it; nullptr when unavailable.
const PathWalker* pathWalker() noexcept {
    // Static, so a single successful lookup serves the whole process. PyCapsule_Import also
    // imports the module named in the capsule path.
    static const PathWalker* walker = nullptr;
    static bool tried = false;
    if (!tried) {
        walker = static_cast<const PathWalker*>(PyCapsule_Import(kPathWalkerCapsule, 0));
        // without it the selector callables serve every query; memory that ran out says nothing of it: asked again
        tried = walker || !PyErr_ExceptionMatches(PyExc_MemoryError);
        PyErr_Clear();
    }
    return walker;
}

// The walk's form of a compiled selector list: true with count steps filled in, false when some
// selector is not a simple one (or the list is too long).
bool walkSteps(PyObject* selectors, PathStep* steps, Py_ssize_t* count) noexcept {
    // Only an exact list of this module's Selector objects qualifies. A list from a replaced
    // compiler, holding other callables, runs through those callables.
    if (!PyList_CheckExact(selectors)) return false;
    Py_ssize_t n = PyList_GET_SIZE(selectors);
    // The steps live in a fixed array of kPathWalkMaxSteps entries, so longer lists are left to
    // the callables.
    if (n > kPathWalkMaxSteps) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(selectors, i);
        if (!Py_IS_TYPE(item, &SelectorType)) return false;
        auto* sel = reinterpret_cast<Selector*>(item);
        PathStep& step = steps[i];
        // The tag and value pointers are copied without new references; the selector list, held by
        // the caller, keeps them alive during the walk. Star maps to a child step that keeps its
        // "*" tag.
        step = {PathStepKind::kSelf, sel->tag, sel->value, sel->index, sel->indexValid};
        switch (sel->kind) {
        case Kind::Child:
        case Kind::Star: step.kind = PathStepKind::kChild; break;
        case Kind::Descendant: step.kind = PathStepKind::kDescendant; break;
        case Kind::Self: step.kind = PathStepKind::kSelf; break;
        case Kind::Parent: step.kind = PathStepKind::kParent; break;
        case Kind::AttrPresent: step.kind = PathStepKind::kAttrPresent; break;
        case Kind::AttrValue: step.kind = PathStepKind::kAttrValue; break;
        case Kind::ChildPresent: step.kind = PathStepKind::kChildPresent; break;
        case Kind::Position: step.kind = PathStepKind::kPosition; break;
        case Kind::ChildText: step.kind = PathStepKind::kChildText; break;
        case Kind::SelfText: step.kind = PathStepKind::kSelfText; break;
        }
    }
    *count = n;
    return true;
}

// 1 with *result from the native walk, 0 when the selector callables must run, -1 with an exception.
int walkNatively(PyObject* elem, PyObject* selectors, bool firstOnly, PyObject** result) noexcept {
    // The walk's answer is passed on as it is. A walk that declines returns 0, and the caller
    // falls back to the callables.
    PathStep steps[kPathWalkMaxSteps];
    Py_ssize_t count;
    if (!walkSteps(selectors, steps, &count)) return 0;
    const PathWalker* walker = pathWalker();
    if (!walker) return 0;
    return walker->run(elem, steps, count, firstOnly, result);
}

// The selector list of path: the module's _build_path_iterator called as iterfind calls it.
PyObject* pathSelectors(PyObject* module, PyObject* path, PyObject* namespaces, PyObject* withPrefixes) noexcept {
    // Calls the compiler directly while _build_path_iterator is unreplaced, which gives the same
    // result as calling the attribute.
    if (isOwn(module, kOwnBuildPathIterator)) return compilePath(module, path, namespaces, withPrefixes);
    Ref<> posArgs = Ref<>::steal(PyTuple_Pack(2, path, namespaces));
    if (!posArgs) return nullptr;
    return callModule(module, "_build_path_iterator", posArgs.get(), withPrefixes);
}

// iterfind's result for a compiled list: each select called on the iterator the one before returned.
PyObject* chainSelectors(PyObject* elem, PyObject* selectors) noexcept {
    // The chain starts from an iterator over the single element, so the first selector sees just
    // elem.
    Ref<> start = Ref<>::steal(PyTuple_Pack(1, elem));
    if (!start) return nullptr;
    Ref<> result = Ref<>::steal(PyObject_GetIter(start.get()));
    if (!result) return nullptr;
    Ref<> it = Ref<>::steal(PyObject_GetIter(selectors));
    if (!it) return nullptr;
    while (Ref<> select = Ref<>::steal(PyIter_Next(it.get()))) {
        // Each step wraps the one before. Nothing is walked until the final iterator is consumed,
        // and Self steps pass their input on unchanged.
        result = Ref<>::steal(PyObject_CallOneArg(select.get(), result.get()));
        if (!result) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

// iterfind returns the lazy chain of selectors; it never uses the native walk.
PyObject* iterfind(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* a[4] = {};
    if (parseArguments(signature("iterfind", kQueryNames, 4, 2), args, nargs, kwnames, a) < 0) return nullptr;
    Ref<> selectors = Ref<>::steal(pathSelectors(module, a[1], a[2] ? a[2] : Py_None, a[3] ? a[3] : Py_True));
    if (!selectors) return nullptr;
    return chainSelectors(a[0], selectors.get());
}

// find (the first element selected, or None) and findall (a list of all): the module's iterfind, run
// natively when it is this module's own; nullptr with an exception.
PyObject* query(PyObject* module, PyObject* elem, PyObject* path, PyObject* namespaces, PyObject* withPrefixes,
                bool firstOnly) noexcept {
    // Uses the native walk only while iterfind is unreplaced. A replaced iterfind is called with
    // (elem, path, namespaces), with with_prefixes passed by keyword.
    Ref<> found;
    if (isOwn(module, kOwnIterfind)) {
        Ref<> selectors = Ref<>::steal(pathSelectors(module, path, namespaces, withPrefixes));
        if (!selectors) return nullptr;
        PyObject* result;
        int walked = walkNatively(elem, selectors.get(), firstOnly, &result);
        // A walk result of 1 returns its result, and -1 returns nullptr with its exception.
        if (walked != 0) return walked < 0 ? nullptr : result;
        found = Ref<>::steal(chainSelectors(elem, selectors.get()));
    } else {
        Ref<> posArgs = Ref<>::steal(PyTuple_Pack(3, elem, path, namespaces));
        if (!posArgs) return nullptr;
        found = Ref<>::steal(callModule(module, "iterfind", posArgs.get(), withPrefixes));
    }
    if (!found) return nullptr;
    // findall collects every match into a list. find takes only the first, leaving the rest of the
    // lazy chain unwalked.
    if (!firstOnly) return PySequence_List(found.get());
    Ref<> it = Ref<>::steal(PyObject_GetIter(found.get()));
    if (!it) return nullptr;
    if (PyObject* first = PyIter_Next(it.get())) return first;
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// find(elem, path, namespaces=None, with_prefixes=True): the first match, or None.
PyObject* find(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* a[4] = {};
    if (parseArguments(signature("find", kQueryNames, 4, 2), args, nargs, kwnames, a) < 0) return nullptr;
    return query(module, a[0], a[1], a[2] ? a[2] : Py_None, a[3] ? a[3] : Py_True, true);
}

// findall(elem, path, namespaces=None, with_prefixes=True): a new list of every match.
PyObject* findall(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* a[4] = {};
    if (parseArguments(signature("findall", kQueryNames, 4, 2), args, nargs, kwnames, a) < 0) return nullptr;
    return query(module, a[0], a[1], a[2] ? a[2] : Py_None, a[3] ? a[3] : Py_True, false);
}

// findtext(elem, path, default=None, namespaces=None, with_prefixes=True). Returns default when
// nothing matches, and "" when the match's text is None or empty.
PyObject* findtext(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"elem", "path", "default", "namespaces", "with_prefixes"};
    PyObject* a[5] = {};
    if (parseArguments(signature("findtext", names, 5, 2), args, nargs, kwnames, a) < 0) return nullptr;
    Ref<> found;
    // Goes through query only while find is this module's own; otherwise the module's find
    // attribute is called.
    if (isOwn(module, kOwnFind)) {
        found = Ref<>::steal(query(module, a[0], a[1], a[3] ? a[3] : Py_None, a[4] ? a[4] : Py_True, true));
    } else {
        Ref<> posArgs = Ref<>::steal(PyTuple_Pack(3, a[0], a[1], a[3] ? a[3] : Py_None));
        if (!posArgs) return nullptr;
        found = Ref<>::steal(callModule(module, "find", posArgs.get(), a[4] ? a[4] : Py_True));
    }
    if (!found) return nullptr;
    if (found.get() == Py_None) return Py_NewRef(a[2] ? a[2] : Py_None);
    Ref<> text = Ref<>::steal(PyObject_GetAttrString(found.get(), "text"));
    if (!text) return nullptr;
    int t = PyObject_IsTrue(text.get());
    if (t < 0) return nullptr;
    // Any truthy text is returned as it is.
    if (t) return text.release();
    return PyUnicode_FromString("");
}

// ---- module -----------------------------------------------------------------------------------------

PyMethodDef tokenizerMethods[] = {
    {"xpath_tokenizer", asCFunction(xpathTokenizer), kFastKeywords,
     "xpath_tokenizer(pattern, namespaces=None, with_prefixes=True)\n--\n\nTokens of a path, prefixes resolved."},
    {nullptr, nullptr, 0, nullptr},
};

// The builders are added to the module before ops is built, since trovilExec reads them back from
// the module to fill ops.
PyMethodDef builderMethods[] = {
    {"prepare_child", asCFunction(prepareChild), kFastKeywords, "prepare_child(next, token)\n--\n\n"},
    {"prepare_star", asCFunction(prepareStar), kFastKeywords, "prepare_star(next, token)\n--\n\n"},
    {"prepare_self", asCFunction(prepareSelf), kFastKeywords, "prepare_self(next, token)\n--\n\n"},
    {"prepare_descendant", asCFunction(prepareDescendant), kFastKeywords, "prepare_descendant(next, token)\n--\n\n"},
    {"prepare_parent", asCFunction(prepareParent), kFastKeywords, "prepare_parent(next, token)\n--\n\n"},
    {"prepare_predicate", asCFunction(preparePredicate), kFastKeywords, "prepare_predicate(next, token)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Added after ops and _cache, since these functions reach both through the module's attributes.
PyMethodDef queryMethods[] = {
    {"_build_path_iterator", asCFunction(buildPathIterator), kFastKeywords,
     "_build_path_iterator(path, namespaces, with_prefixes=True)\n--\n\ncompile selector pattern"},
    {"iterfind", asCFunction(iterfind), kFastKeywords, "iterfind(elem, path, namespaces=None, with_prefixes=True)\n--\n\n"},
    {"find", asCFunction(find), kFastKeywords, "find(elem, path, namespaces=None, with_prefixes=True)\n--\n\n"},
    {"findall", asCFunction(findall), kFastKeywords, "findall(elem, path, namespaces=None, with_prefixes=True)\n--\n\n"},
    {"findtext", asCFunction(findtext), kFastKeywords,
     "findtext(elem, path, default=None, namespaces=None, with_prefixes=True)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Fills the type slots at exec and readies the types. Tokenizer and SelectIter are GC types whose
// dealloc runs their clear function through gcDealloc; Selector is a plain object.
int readyTypes() noexcept {
    TokenizerType.tp_basicsize = sizeof(Tokenizer);
    TokenizerType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    TokenizerType.tp_dealloc = gcDealloc<tokenizerClear>;
    TokenizerType.tp_traverse = tokenizerTraverse;
    TokenizerType.tp_clear = tokenizerClear;
    TokenizerType.tp_iter = PyObject_SelfIter;
    TokenizerType.tp_iternext = tokenizerNext;
    if (PyType_Ready(&TokenizerType) < 0) return -1;

    SelectIterType.tp_basicsize = sizeof(SelectIter);
    SelectIterType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    SelectIterType.tp_dealloc = gcDealloc<selectIterClear>;
    SelectIterType.tp_traverse = selectIterTraverse;
    SelectIterType.tp_clear = selectIterClear;
    SelectIterType.tp_iter = PyObject_SelfIter;
    SelectIterType.tp_iternext = selectIterNext;
    if (PyType_Ready(&SelectIterType) < 0) return -1;

    SelectorType.tp_basicsize = sizeof(Selector);
    SelectorType.tp_flags = Py_TPFLAGS_DEFAULT;
    SelectorType.tp_dealloc = selectorDealloc;
    SelectorType.tp_call = selectorCall;
    SelectorType.tp_repr = selectorRepr;
    SelectorType.tp_getset = selectorGetset;
    return PyType_Ready(&SelectorType);
}

int trovilExec(PyObject* module) noexcept {
    // The state is process-wide and marked initialised only at the end. A second module object in
    // the same process is refused, while an exec that failed part way can run again.
    if (trovilState.initialised) {
        PyErr_SetString(PyExc_ImportError, msg::kReinit);
        return -1;
    }
    if (readyTypes() < 0) return -1;
    Ref<> re = Ref<>::steal(PyImport_ImportModule("re"));
    // re is kept as a module attribute next to the compiled regex.
    if (!re || PyModule_AddObjectRef(module, "re", re.get()) < 0) return -1;
    Ref<> regex = Ref<>::steal(PyObject_CallMethod(re.get(), "compile", "s", kTokenizerPattern));
    if (!regex || PyModule_AddObjectRef(module, "xpath_tokenizer_re", regex.get()) < 0) return -1;
    if (PyModule_AddFunctions(module, tokenizerMethods) < 0) return -1;
    if (PyModule_AddFunctions(module, builderMethods) < 0) return -1;
    // ops maps token types to builders, in the form compilePath looks them up. It holds the
    // function objects themselves, so rebinding a builder attribute alone does not change ops.
    Ref<> ops = Ref<>::steal(PyDict_New());
    if (!ops) return -1;
    static const struct {
        const char* key;
        const char* builder;
    } kOps[] = {{"", "prepare_child"},   {"*", "prepare_star"},        {".", "prepare_self"},
                {"..", "prepare_parent"}, {"//", "prepare_descendant"}, {"[", "prepare_predicate"}};
    for (const auto& op : kOps) {
        Ref<> builder = Ref<>::steal(moduleAttr(module, op.builder));
        if (!builder || PyDict_SetItemString(ops.get(), op.key, builder.get()) < 0) return -1;
    }
    if (PyModule_AddObjectRef(module, "ops", ops.get()) < 0) return -1;
    // An empty dict. compilePath fetches it through the attribute each time, so rebinding _cache
    // takes effect.
    Ref<> cache = Ref<>::steal(PyDict_New());
    if (!cache || PyModule_AddObjectRef(module, "_cache", cache.get()) < 0) return -1;
    if (PyModule_AddFunctions(module, queryMethods) < 0) return -1;
    // The names are interned only after every function they refer to exists.
    if (trovilNames.fill() < 0) return -1;
    for (int i = 0; i < kOwnCount; ++i) {
        // The saved objects are the very ones just added, which isOwn later compares by identity.
        PyObject* own = moduleAttr(module, TrovilNames::kTexts[i]);
        if (!own) return -1;
        Py_XSETREF(trovilState.ownFunctions[i], own);  // a retried start-up replaces the earlier one
    }
    // The sentinel is made once per process and survives a retried exec.
    if (!trovilState.keySentinel) {
        trovilState.keySentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        if (!trovilState.keySentinel) return -1;
    }
    trovilState.initialised = true;
    return 0;
}

// The only slot with code is exec. Where Py_mod_gil exists, the module declares that it needs the
// GIL.
PyModuleDef_Slot trovilSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(trovilExec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// An m_size of 0 means no per-module state; everything shared lives in trovilState.
PyModuleDef trovilDef = {
    PyModuleDef_HEAD_INIT,
    "_trovil",
    "Path expressions for the find family of krux.arbo elements.",
    0,
    nullptr,
    trovilSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace krux::trovil

// Multi-phase initialisation: this returns the definition, and the import system then runs
// trovilExec.
extern "C" PyMODINIT_FUNC PyInit__trovil(void) noexcept { return PyModuleDef_Init(&krux::trovil::trovilDef); }
