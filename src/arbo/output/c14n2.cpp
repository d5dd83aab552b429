// Canonical XML 2.0: C14NWriterTarget turns parser-target events (from a parser, or from a tree replay)
// into canonical text handed piece by piece to a write callable; canonicalize drives it over text, files
// and trees; _open_utf8_file gives the file output of _ElementTree.write a UTF-8 text stream.
//
// The target keeps two namespace stacks as Python lists of scopes (lists of (URI, prefix) pairs): the
// bindings written to the output, and the bindings the input announced. Subclasses may walk them their
// own way by overriding _iter_namespaces; the class itself walks them directly.
#include "arbo/output/c14n2.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "arbo/tree/treehelpers.h"
#include "arbo/tree/attrib.h"
#include "core/args.h"
#include "core/compat_python.h"
#include "core/growable.h"
#include "arbo/base/arbo_names.h"
#include "arbo/base/startup.h"
#include "arbo/parse/parser.h"
#include "arbo/parse/saxparser.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "arbo/iterate/replay.h"
#include "arbo/output/serializer_internal.h"

namespace krux {

namespace msg {
constexpr char kCannotSerialize[] = "cannot serialize %R (type %.200s)";
constexpr char kPrefixNotDeclared[] = "Prefix %U of QName \"%U\" is not declared in scope";
constexpr char kNamespaceNotDeclared[] = "Namespace \"%U\" of name \"%U\" is not declared in scope";
constexpr char kNoInput[] = "Either 'xml_data' or 'from_file' must be provided as input";
constexpr char kUnpack[] = "not enough values to unpack (expected 2, got 1)";
constexpr char kNotInitialised[] = "C14NWriterTarget.__init__() was not called";
}  // namespace msg

namespace {

// ---- module state of this unit ------------------------------------------------------------------------

struct C14N2State {
    PyObject* xmlSpace = nullptr;            // strong: "{http://www.w3.org/XML/1998/namespace}space"
    PyObject* openUtf8File = nullptr;        // strong: _open_utf8_file, the context-manager function
    PyObject* noExternalSubset = nullptr;    // strong: the resolver class that gives canonicalize's parser no DTD
} c14n2State;

// ---- text ---------------------------------------------------------------------------------------------

// A value as text for the output: str itself, else str(value); a value that cannot be turned into text
// raises TypeError "cannot serialize ..." chained to the conversion's error. New reference or nullptr.
PyObject* textForOutput(PyObject* value) noexcept {
    if (PyUnicode_Check(value)) return newRef(value);
    PyObject* text = PyObject_Str(value);
    if (text) return text;
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    Ref<> cause = steal(compat::fetchRaised());
    PyErr_Format(PyExc_TypeError, msg::kCannotSerialize, value, Py_TYPE(value)->tp_name);
    Ref<> raised = steal(compat::fetchRaised());
    if (raised && cause) PyException_SetContext(raised.get(), cause.release());
    compat::restoreRaised(raised.release());
    return nullptr;
}

struct Escape {
    Py_UCS4 c;
    const char* replacement;
};
constexpr Escape kCdataEscapes[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\r', "&#xD;"}};
constexpr Escape kAttribEscapes[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'"', "&quot;"},
                                     {'\t', "&#x9;"}, {'\n', "&#xA;"}, {'\r', "&#xD;"}};

template <size_t N>
const char* replacementOf(const Escape (&table)[N], Py_UCS4 c) noexcept {
    if (c > '>') return nullptr;  // every escaped character is ASCII up to ">"
    for (const Escape& e : table)
        if (e.c == c) return e.replacement;
    return nullptr;
}

// The text with the table's characters replaced, in one pass; the text itself when none occurs.
template <size_t N>
PyObject* escapeWith(const Escape (&table)[N], PyObject* value) noexcept {
    Ref<> text = steal(textForOutput(value));
    if (!text) return nullptr;
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    int kind = PyUnicode_KIND(text.get());
    const void* data = PyUnicode_DATA(text.get());
    Py_ssize_t extra = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const char* r = replacementOf(table, PyUnicode_READ(kind, data, i));
        if (r) extra += static_cast<Py_ssize_t>(std::strlen(r)) - 1;
    }
    if (!extra) return text.release();
    Ref<> result = steal(PyUnicode_New(length + extra, PyUnicode_MAX_CHAR_VALUE(text.get())));
    if (!result) return nullptr;
    int outKind = PyUnicode_KIND(result.get());
    void* out = PyUnicode_DATA(result.get());
    Py_ssize_t o = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        const char* r = replacementOf(table, c);
        if (!r) {
            PyUnicode_WRITE(outKind, out, o++, c);
            continue;
        }
        for (; *r; ++r) PyUnicode_WRITE(outKind, out, o++, static_cast<Py_UCS4>(*r));
    }
    return result.release();
}

PyObject* escapeCdata(PyObject* value) noexcept { return escapeWith(kCdataEscapes, value); }
PyObject* escapeAttrib(PyObject* value) noexcept { return escapeWith(kAttribEscapes, value); }

inline bool isWordChar(Py_UCS4 c) noexcept { return c == '_' || Py_UNICODE_ISALNUM(c); }

// The prefixed-name pattern ^\w+:\w+$ (Unicode word characters; "$" also before one final line feed).
bool isPrefixedName(PyObject* value) noexcept {
    if (!PyUnicode_Check(value)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    int kind = PyUnicode_KIND(value);
    const void* data = PyUnicode_DATA(value);
    if (n && PyUnicode_READ(kind, data, n - 1) == '\n') --n;
    Py_ssize_t i = 0;
    while (i < n && isWordChar(PyUnicode_READ(kind, data, i))) ++i;
    if (i == 0 || i >= n || PyUnicode_READ(kind, data, i) != ':') return false;
    Py_ssize_t j = i + 1;
    while (j < n && isWordChar(PyUnicode_READ(kind, data, j))) ++j;
    return j > i + 1 && j == n;
}

}  // namespace

// ---- the text collector of canonicalize and tostring ----------------------------------------------------

namespace {

// A write callable that keeps what it receives, so that the pieces die at once instead of piling up
// until the end: as one growing UTF-8 buffer for a bytes result, or, for a str result, in the result str
// itself, grown in place (its memory is the only large block touched: copies into fresh memory are what
// a large output costs most) and rebuilt only when a piece needs a wider character kind.
struct KruxUtf8Collector {
    PyObject_HEAD
    GrowableArray<char> utf8;  /// the UTF-8 collected for a bytes result (made by collectorNew)
    size_t size;               /// characters of result in use
    int text;                  /// collecting characters for a str, not UTF-8
    PyObject* result;          /// strong, not shared: the str being filled, longer than size; or nullptr
};

KruxUtf8Collector* asCollector(PyObject* op) noexcept { return reinterpret_cast<KruxUtf8Collector*>(op); }

template <typename From, typename To>
inline void widenCopy(To* to, const From* from, size_t length) noexcept {
    for (size_t i = 0; i < length; ++i) to[i] = from[i];
}

// Copies `length` characters of kind fromKind to position `at` of a buffer of kind toKind (not narrower).
void copyCharacters(void* buffer, int toKind, size_t at, const void* from, int fromKind, size_t length) noexcept {
    if (toKind == fromKind) {
        std::memcpy(static_cast<char*>(buffer) + at * static_cast<size_t>(toKind), from,
                    length * static_cast<size_t>(toKind));
    } else if (toKind == 2) {
        widenCopy(static_cast<Py_UCS2*>(buffer) + at, static_cast<const Py_UCS1*>(from), length);
    } else if (fromKind == 1) {
        widenCopy(static_cast<Py_UCS4*>(buffer) + at, static_cast<const Py_UCS1*>(from), length);
    } else {
        widenCopy(static_cast<Py_UCS4*>(buffer) + at, static_cast<const Py_UCS2*>(from), length);
    }
}

// Appends a str to the result str; -1 with an exception.
int collectorAppendText(KruxUtf8Collector* self, PyObject* text) noexcept {
    size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    Py_UCS4 bound = PyUnicode_MAX_CHAR_VALUE(text);
    size_t needed = self->size + length;
    size_t capacity = self->result ? static_cast<size_t>(PyUnicode_GET_LENGTH(self->result)) : 0;
    if (!self->result || bound > PyUnicode_MAX_CHAR_VALUE(self->result)) {
        // a new str of the wider kind (the first one, or at most three more)
        Py_UCS4 maxchar = self->result && PyUnicode_MAX_CHAR_VALUE(self->result) > bound
                              ? PyUnicode_MAX_CHAR_VALUE(self->result) : bound;
        size_t size = capacity > needed ? capacity : (needed > 4096 ? needed * 2 : 4096);
        PyObject* wider = PyUnicode_New(static_cast<Py_ssize_t>(size), maxchar);
        if (!wider) return -1;
        if (self->result)
            copyCharacters(PyUnicode_DATA(wider), PyUnicode_KIND(wider), 0, PyUnicode_DATA(self->result),
                           PyUnicode_KIND(self->result), self->size);
        Py_XSETREF(self->result, wider);
    } else if (needed > capacity) {
        // the str is ours alone and never hashed: it may grow in place
        if (PyUnicode_Resize(&self->result, static_cast<Py_ssize_t>(needed * 2)) < 0) return -1;
    }
    copyCharacters(PyUnicode_DATA(self->result), PyUnicode_KIND(self->result), self->size, PyUnicode_DATA(text),
                   PyUnicode_KIND(text), length);
    self->size = needed;
    return 0;
}

// Appends a str; -1 with an exception.
int collectorAppend(KruxUtf8Collector* self, PyObject* text) noexcept {
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "string argument expected, got '%.200s'", Py_TYPE(text)->tp_name);
        return -1;
    }
    if (self->text) return collectorAppendText(self, text);
    Py_ssize_t length;
    const char* utf8Text = PyUnicode_AsUTF8AndSize(text, &length);
    if (!utf8Text) return -1;
    // the first growth makes room for a page at once
    size_t needed = self->utf8.size() + static_cast<size_t>(length);
    if (self->utf8.reserve(needed > 4096 ? needed : 4096) && self->utf8.append(utf8Text, static_cast<size_t>(length)))
        return 0;
    raiseNoMemory();
    return -1;
}

PyObject* collectorWrite(PyObject* op, PyObject* text) noexcept {
    if (collectorAppend(asCollector(op), text) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* collectorNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* op = type->tp_alloc(type, 0);
    if (op) std::construct_at(&asCollector(op)->utf8);
    return op;
}

void collectorDealloc(PyObject* op) noexcept {
    std::destroy_at(&asCollector(op)->utf8);
    Py_XDECREF(asCollector(op)->result);
    Py_TYPE(op)->tp_free(op);
}

PyMethodDef collectorMethods[] = {
    {"write", collectorWrite, METH_O, "write($self, text)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject KruxUtf8CollectorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._Utf8Collector",
    .tp_basicsize = sizeof(KruxUtf8Collector),
    .tp_dealloc = collectorDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = collectorMethods,
    .tp_new = collectorNew,
};

}  // namespace

// The collector behind a write callable that is a collector's write (borrowed), or nullptr.
KruxUtf8Collector* collectorOf(PyObject* write) noexcept {
    if (!PyCFunction_Check(write) || PyCFunction_GET_FUNCTION(write) != collectorWrite) return nullptr;
    PyObject* owner = PyCFunction_GET_SELF(write);
    return owner && Py_TYPE(owner) == &KruxUtf8CollectorType ? asCollector(owner) : nullptr;
}

PyObject* newTextCollector(bool text) noexcept {
    PyObject* collector = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KruxUtf8CollectorType));
    if (collector) asCollector(collector)->text = text;
    return collector;
}

PyObject* collectedBytes(PyObject* collector) noexcept {
    KruxUtf8Collector* self = asCollector(collector);
    const char* data = self->utf8.empty() ? "" : self->utf8.data();
    return PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(self->utf8.size()));
}

PyObject* collectedText(PyObject* collector) noexcept {
    KruxUtf8Collector* self = asCollector(collector);
    if (!self->result) return PyUnicode_New(0, 0);
    PyObject* result = self->result;
    Py_ssize_t size = static_cast<Py_ssize_t>(self->size);
    self->result = nullptr;
    self->size = 0;
    if (PyUnicode_Resize(&result, size) < 0) return nullptr;  // frees result on failure
    return result;
}

namespace {

// ---- the object ---------------------------------------------------------------------------------------

// Owned references, the first few in place: a start tag needs a handful of them at a time.
using OwnedRefs = RefArray<PyObject, 16>;

// Keeps a new reference to object in refs; -1 with MemoryError.
int keepNew(OwnedRefs& refs, PyObject* object) noexcept {
    if (refs.pushNew(object)) return 0;
    raiseNoMemory();
    return -1;
}

// Keeps object in refs (a new reference, or nullptr after a failure: -1 then); -1 with an exception.
int keepResult(OwnedRefs& refs, PyObject* object) noexcept {
    if (!object) return -1;
    if (refs.push(steal(object))) return 0;
    raiseNoMemory();
    return -1;
}

// The positions of the scopes of a namespace stack that hold bindings, innermost last: walks skip the
// empty scopes of deep documents without looking at them.
using ScopeIndex = GrowableArray<Py_ssize_t>;

bool scopeIndexPush(ScopeIndex* index, Py_ssize_t position) noexcept {
    if (!index->empty() && index->back() == position) return true;
    if (index->push(position)) return true;
    raiseNoMemory();
    return false;
}

// Forgets the positions at or above the stack's new height; true when there were any.
bool scopeIndexTruncate(ScopeIndex* index, Py_ssize_t height) noexcept {
    bool removed = false;
    while (!index->empty() && index->back() >= height) {
        index->pop();
        removed = true;
    }
    return removed;
}

// The bindings of a namespace stack by prefix and by URI, kept in step with the stack's lists: an entry is
// pushed as a pair is appended to the top list and dropped as its list is popped or emptied. A name is
// then resolved in time that depends on neither the depth nor the number of bindings in scope. Only str
// prefixes and URIs are indexed: a stack that receives anything else (and a subclass's, which its own
// _iter_namespaces walks) is walked instead, the index being off until __init__ runs again.
class BindingIndex {
public:
    struct Entry {
        Py_ssize_t scope;       /// position of the pair's list in the stack
        PyObject* uri;          /// strong
        PyObject* prefix;       /// strong
        PyObject* position;     /// strong: this entry's position as an int, the value the tables map to
        Py_ssize_t first;       /// the entry of this prefix that a walk meets first (innermost list, earliest in it)
        Py_ssize_t prevPrefix;  /// the entry before this one with the same prefix, or -1
        Py_ssize_t prevUri;     /// the entry before this one with the same URI, or -1
    };

    BindingIndex() noexcept = default;
    BindingIndex(const BindingIndex&) = delete;
    BindingIndex& operator=(const BindingIndex&) = delete;
    ~BindingIndex() { clear(); }

    bool on() const noexcept { return on_; }
    void off() noexcept {
        clear();
        on_ = false;
    }
    /// Empties the index and turns it on; -1 with an exception.
    int reset() noexcept {
        clear();
        byPrefix_ = PyDict_New();
        byUri_ = byPrefix_ ? PyDict_New() : nullptr;
        on_ = byUri_ != nullptr;
        return on_ ? 0 : -1;
    }
    /// Indexes a pair appended to the list at position scope (the top one); -1 with an exception, the
    /// index unchanged. A pair that is not two str turns the index off.
    int push(Py_ssize_t scope, PyObject* uri, PyObject* prefix) noexcept {
        if (!on_) return 0;
        if (!PyUnicode_CheckExact(uri) || !PyUnicode_CheckExact(prefix)) {
            off();
            return 0;
        }
        Py_ssize_t at = static_cast<Py_ssize_t>(entries_.size());
        Py_ssize_t prevPrefix = last(byPrefix_, prefix);
        Py_ssize_t prevUri = prevPrefix == -2 ? -2 : last(byUri_, uri);
        if (prevUri == -2) return -1;
        Ref<> position = steal(PyLong_FromSsize_t(at));
        if (!position) return -1;
        if (!entries_.reserve(entries_.size() + 1)) {
            raiseNoMemory();
            return -1;
        }
        if (PyDict_SetItem(byPrefix_, prefix, position.get()) < 0) return -1;
        if (PyDict_SetItem(byUri_, uri, position.get()) < 0) {
            (void)restore(byPrefix_, prefix, prevPrefix);
            return -1;
        }
        Py_ssize_t first = prevPrefix >= 0 && entries_[static_cast<size_t>(prevPrefix)].scope == scope
                               ? entries_[static_cast<size_t>(prevPrefix)].first : at;
        (void)entries_.push(Entry{scope, newRef(uri), newRef(prefix), position.release(), first, prevPrefix, prevUri});
        return 0;
    }
    /// Drops the entries of the lists at or above position height; -1 with an exception (the index off).
    int truncate(Py_ssize_t height) noexcept {
        while (on_ && !entries_.empty() && entries_[entries_.size() - 1].scope >= height) {
            Entry e = entries_[entries_.size() - 1];
            entries_.pop();
            // tables that already hold the key get no new memory
            if (restore(byPrefix_, e.prefix, e.prevPrefix) < 0 || restore(byUri_, e.uri, e.prevUri) < 0) {
                release(e);
                off();
                return -1;
            }
            release(e);
        }
        return 0;
    }
    /// The position of the entry of prefix that a walk meets first, -1 for none, -2 with an exception.
    Py_ssize_t visible(PyObject* prefix) const noexcept {
        Py_ssize_t at = last(byPrefix_, prefix);
        return at < 0 ? at : entries_[static_cast<size_t>(at)].first;
    }
    /// 1 when the list at position scope binds prefix to another URI than uri, 0 when not, -1.
    int rebinds(Py_ssize_t scope, PyObject* prefix, PyObject* uri) const noexcept {
        Py_ssize_t at = last(byPrefix_, prefix);
        if (at == -2) return -1;
        for (; at >= 0 && entries_[static_cast<size_t>(at)].scope == scope;
             at = entries_[static_cast<size_t>(at)].prevPrefix) {
            int same = PyUnicode_CheckExact(uri) ? PyUnicode_Compare(entries_[static_cast<size_t>(at)].uri, uri) == 0
                                                 : PyObject_RichCompareBool(entries_[static_cast<size_t>(at)].uri, uri, Py_EQ);
            if (same <= 0) return same < 0 ? -1 : 1;
        }
        return 0;
    }
    const Entry& operator[](Py_ssize_t at) const noexcept { return entries_[static_cast<size_t>(at)]; }

    /// Visits the entries of uri in the order of a walk (innermost list first, in order within a list):
    /// visit(position) returns 1 to stop, 0 to go on, -1 for an error. Returns what the last visit did.
    template <class Visit>
    int forUri(PyObject* uri, Visit visit) const noexcept {
        Py_ssize_t at = last(byUri_, uri);
        if (at == -2) return -1;
        GrowableArray<Py_ssize_t, 8> group;  // one list's entries, last first
        while (at >= 0) {
            group.clear();
            Py_ssize_t scope = entries_[static_cast<size_t>(at)].scope;
            for (; at >= 0 && entries_[static_cast<size_t>(at)].scope == scope; at = entries_[static_cast<size_t>(at)].prevUri) {
                if (!group.push(at)) {
                    raiseNoMemory();
                    return -1;
                }
            }
            for (size_t i = group.size(); i-- > 0;) {
                int rc = visit(group[i]);
                if (rc) return rc;
            }
        }
        return 0;
    }
    /// 1 when some entry binds prefix, 0 when none does, -1 with an exception.
    int binds(PyObject* prefix) const noexcept {
        Py_ssize_t at = last(byPrefix_, prefix);
        return at == -2 ? -1 : at >= 0;
    }

private:
    // The position the table maps key to, -1 for none, -2 with an exception.
    static Py_ssize_t last(PyObject* table, PyObject* key) noexcept {
        PyObject* position = PyDict_GetItemWithError(table, key);  // borrowed
        if (!position) return PyErr_Occurred() ? -2 : -1;
        return PyLong_AsSsize_t(position);
    }
    // Maps key back to the entry at position (none: -1 removes it); -1 with an exception.
    int restore(PyObject* table, PyObject* key, Py_ssize_t position) noexcept {
        if (position < 0) return PyDict_DelItem(table, key);
        return PyDict_SetItem(table, key, entries_[static_cast<size_t>(position)].position);
    }
    static void release(const Entry& e) noexcept {
        Py_DECREF(e.uri);
        Py_DECREF(e.prefix);
        Py_DECREF(e.position);
    }
    void clear() noexcept {
        for (const Entry& e : entries_) release(e);
        entries_.clear();
        Py_CLEAR(byPrefix_);
        Py_CLEAR(byUri_);
    }

    GrowableArray<Entry> entries_;  // in the order of their pairs: lists bottom to top, in order within each
    PyObject* byPrefix_ = nullptr;  // strong: dict prefix -> position of the prefix's last entry
    PyObject* byUri_ = nullptr;     // strong: dict URI -> position of the URI's last entry
    bool on_ = false;               // the stack holds str pairs only, and the target is no subclass
};

struct KruxC14NWriterTarget;

/// C operations of C14NWriterTarget; slot order is ABI: append, never reorder.
struct C14NWriterTargetOps {
    /// "{uri}local" for a prefixed name (new reference), or nullptr with ValueError.
    PyObject* (*resolvePrefixName)(KruxC14NWriterTarget* self, PyObject* prefixedName);
    /// (output name, local name, URI) for a Clark name (new reference), or nullptr with an exception.
    PyObject* (*qname)(KruxC14NWriterTarget* self, PyObject* name);
    int (*flush)(KruxC14NWriterTarget* self);
    int (*start)(KruxC14NWriterTarget* self, PyObject* tag, PyObject* attrs, PyObject* declared, PyObject* qnameText);
};

struct KruxC14NWriterTarget {
    PyObject_HEAD
    const C14NWriterTargetOps* ops;
    PyObject* write;            /// strong: receives every output text
    PyObject* data;             /// strong: list of text not yet written
    PyObject* qnameAwareTags;   /// strong: set, or None
    PyObject* qnameAwareAttrs;  /// strong: intersection of the set of qname-aware attributes, or None
    PyObject* declaredNsStack;  /// strong: list of lists of (URI, prefix) declared in the output
    PyObject* nsStack;          /// strong: list of scopes of (URI, prefix) announced by the input
    PyObject* prefixMap;        /// strong: dict URI -> generated prefix
    PyObject* preserveSpace;    /// strong: list of bools, one per open element and one at the bottom
    PyObject* pendingStart;     /// strong: (tag, attrs, declared list) waiting for its text, or None
    PyObject* excludeTags;      /// strong: set, or None
    PyObject* excludeAttrs;     /// strong: set, or None
    Py_ssize_t ignoredDepth;    /// open elements of a dropped subtree
    int withComments;
    int stripText;
    int rewritePrefixes;
    int rootSeen;
    int rootDone;
    ScopeIndex declaredUsed;    /// positions of the non-empty lists of declaredNsStack (made by targetNew)
    ScopeIndex nsUsed;          /// positions of the non-empty scopes of nsStack (made by targetNew)
    PyObject* collector;        /// strong: the _Utf8Collector whose write is `write`, or nullptr
    PyObject* qnameCache;       /// strong: dict name -> _qname result while both stacks keep their bindings,
                                /// or nullptr (subclasses, which may walk the stacks their own way)
    PyObject* attributeCache;   /// strong: the same for attribute names, or nullptr
    PyObject* openNames;        /// strong: list of the output names of the open start tags, for their end tags
    Py_ssize_t declaredCount;   /// bindings added to the output so far (a start tag qualifies until stable)
    BindingIndex declaredIndex; /// the pairs of declaredNsStack (made by targetNew)
    BindingIndex nsIndex;       /// the pairs of nsStack above its first nsWalked lists (made by targetNew)
    Py_ssize_t nsWalked;        /// lists at the bottom of nsStack left out of nsIndex: the live view of the
                                /// default prefixes, which resolves names last
};

using KruxC14N = KruxC14NWriterTarget;
KruxC14N* asTarget(PyObject* op) noexcept { return reinterpret_cast<KruxC14N*>(op); }

int checkInitialised(KruxC14N* self) noexcept {
    if (!self->write || !self->data || !PyList_Check(self->declaredNsStack) || !PyList_Check(self->nsStack) ||
        !PyList_Check(self->preserveSpace) || !PyDict_Check(self->prefixMap) || !self->openNames ||
        !PyList_Check(self->openNames)) {
        PyErr_SetString(PyExc_TypeError, msg::kNotInitialised);
        return -1;
    }
    return 0;
}

// The first steps of every target method: its arguments bound into v by signature, then the check that
// __init__ ran. The target, or nullptr with an exception.
KruxC14N* boundTarget(PyObject* op, const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, PyObject** v) noexcept {
    if (parseArguments(signature, args, nargs, kwnames, v) < 0) return nullptr;
    KruxC14N* self = asTarget(op);
    return checkInitialised(self) < 0 ? nullptr : self;
}

int emit(KruxC14N* self, PyObject* text) noexcept {
    if (self->collector) return collectorAppend(asCollector(self->collector), text);
    Ref<> result = steal(PyObject_CallOneArg(self->write, text));
    return result ? 0 : -1;
}

// The texts as one call of the write callable (the collector takes them one by one); -1 with an exception.
int emitPieces(KruxC14N* self, const OwnedRefs& pieces) noexcept {
    if (self->collector) {
        for (size_t i = 0; i < pieces.size(); ++i)
            if (collectorAppend(asCollector(self->collector), pieces[i]) < 0) return -1;
        return 0;
    }
    Ref<> list = steal(PyList_New(static_cast<Py_ssize_t>(pieces.size())));
    if (!list) return -1;
    for (size_t i = 0; i < pieces.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), newRef(pieces[i]));
    Ref<> joined = steal(PyUnicode_Join(arboNames.empty, list.get()));
    return joined ? emit(self, joined.get()) : -1;
}

int emitString(KruxC14N* self, const char* text) noexcept {
    Ref<> s = steal(PyUnicode_FromString(text));
    return s ? emit(self, s.get()) : -1;
}

// Walks a stack of scopes innermost first, calling visit(uri, prefix) for every pair: 1 stops the walk,
// 0 goes on, -1 is an error. A subclass's _iter_namespaces does the walk when it has one. Returns what
// the last visit returned (0 when the walk ended).
template <class Visit>
int visitPair(PyObject* pair, Visit& visit) noexcept {
    if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2)
        return visit(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
    Ref<> items = steal(PySequence_Tuple(pair));
    if (!items) return -1;
    if (PyTuple_GET_SIZE(items.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected a (URI, prefix) pair, got %zd items", PyTuple_GET_SIZE(items.get()));
        return -1;
    }
    return visit(PyTuple_GET_ITEM(items.get(), 0), PyTuple_GET_ITEM(items.get(), 1));
}

// Walks one scope of a stack (held by the caller) in order, as walkNamespaces does.
template <class Visit>
int walkScope(PyObject* scope, Visit& visit) noexcept {
    if (PyList_CheckExact(scope)) {
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(scope); ++k) {
            Ref<> pair = borrow(PyList_GET_ITEM(scope, k));
            int rc = visitPair(pair.get(), visit);
            if (rc) return rc;
        }
        return 0;
    }
    Ref<> it = steal(PyObject_GetIter(scope));
    if (!it) return -1;
    while (Ref<> pair = steal(PyIter_Next(it.get()))) {
        int rc = visitPair(pair.get(), visit);
        if (rc) return rc;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Walks the lists of nsStack below its index, innermost first, as walkNamespaces does.
template <class Visit>
int walkBelowIndex(KruxC14N* self, Visit visit) noexcept {
    Ref<> keep = borrow(self->nsStack);
    for (Py_ssize_t i = self->nsWalked - 1; i >= 0; --i) {
        if (i >= PyList_GET_SIZE(keep.get())) continue;
        Ref<> scope = borrow(PyList_GET_ITEM(keep.get(), i));
        int rc = walkScope(scope.get(), visit);
        if (rc) return rc;
    }
    return 0;
}

template <class Visit>
int walkNamespaces(KruxC14N* self, PyObject* stack, const ScopeIndex& used, Visit visit) noexcept {
    if (Py_TYPE(self) != &KruxC14NWriterTargetType) {
        Ref<> pairs =
            steal(PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(self), arboNames.iterNamespaces, stack));
        Ref<> it = pairs ? steal(PyObject_GetIter(pairs.get())) : Ref<>();
        if (!it) return -1;
        while (Ref<> pair = steal(PyIter_Next(it.get()))) {
            int rc = visitPair(pair.get(), visit);
            if (rc) return rc;
        }
        return PyErr_Occurred() ? -1 : 0;
    }
    // the stack and each scope are held while visited: visit may run code that changes them
    Ref<> keep = borrow(stack);
    for (Py_ssize_t u = static_cast<Py_ssize_t>(used.size()) - 1; u >= 0; --u) {
        if (u >= static_cast<Py_ssize_t>(used.size())) continue;
        Py_ssize_t i = used[static_cast<size_t>(u)];
        if (i >= PyList_GET_SIZE(stack)) continue;
        Ref<> scope = borrow(PyList_GET_ITEM(stack, i));
        int rc = walkScope(scope.get(), visit);
        if (rc) return rc;
    }
    return 0;
}

inline int equal(PyObject* a, PyObject* b) noexcept { return a == b ? 1 : PyObject_RichCompareBool(a, b, Py_EQ); }

// "prefix:local", or local alone for the empty prefix.
PyObject* prefixed(PyObject* prefix, PyObject* local) noexcept {
    int empty = PyUnicode_Check(prefix) ? PyUnicode_GET_LENGTH(prefix) == 0 : !PyObject_IsTrue(prefix);
    if (empty) return newRef(local);
    return PyUnicode_FromFormat("%S:%S", prefix, local);
}

// The top list of a stack (borrowed), or nullptr with an exception for an empty stack.
PyObject* topOf(PyObject* stack) noexcept {
    Py_ssize_t n = PyList_GET_SIZE(stack);
    if (!n) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
    }
    return PyList_GET_ITEM(stack, n - 1);
}

// A binding changes what names resolve to: cached results go.
inline void bindingsChanged(KruxC14N* self) noexcept {
    if (self->qnameCache && PyDict_GET_SIZE(self->qnameCache)) PyDict_Clear(self->qnameCache);
    if (self->attributeCache && PyDict_GET_SIZE(self->attributeCache)) PyDict_Clear(self->attributeCache);
}

int appendBinding(KruxC14N* self, PyObject* stack, ScopeIndex* used, PyObject* uri, PyObject* prefix) noexcept {
    PyObject* top = topOf(stack);
    if (!top) return -1;
    Ref<> pair = steal(PyTuple_Pack(2, uri, prefix));
    if (!pair || !scopeIndexPush(used, PyList_GET_SIZE(stack) - 1)) return -1;
    BindingIndex& index = stack == self->declaredNsStack ? self->declaredIndex : self->nsIndex;
    if (!PyList_CheckExact(top)) index.off();
    if (index.push(PyList_GET_SIZE(stack) - 1, uri, prefix) < 0) return -1;
    bindingsChanged(self);
    if (stack == self->declaredNsStack) ++self->declaredCount;
    if (PyList_CheckExact(top)) {
        if (PyList_Append(top, pair.get()) == 0) return 0;
        index.off();  // the pair it holds is not in the list
        return -1;
    }
    Ref<> done = steal(PyObject_CallMethod(top, "append", "O", pair.get()));
    return done ? 0 : -1;
}

PyObject* resolvePrefixName(KruxC14N* self, PyObject* prefixedName) noexcept {
    if (!PyUnicode_Check(prefixedName)) {
        PyErr_SetString(PyExc_TypeError, "prefixed name must be a str");
        return nullptr;
    }
    Py_ssize_t colon = PyUnicode_FindChar(prefixedName, ':', 0, PyUnicode_GET_LENGTH(prefixedName), 1);
    if (colon == -2) return nullptr;
    if (colon < 0) {
        PyErr_SetString(PyExc_ValueError, msg::kUnpack);
        return nullptr;
    }
    Ref<> prefix = steal(PyUnicode_Substring(prefixedName, 0, colon));
    Ref<> local = steal(PyUnicode_Substring(prefixedName, colon + 1, PyUnicode_GET_LENGTH(prefixedName)));
    if (!prefix || !local) return nullptr;
    Ref<> result;
    auto visit = [&](PyObject* uri, PyObject* p) noexcept -> int {
        int same = equal(p, prefix.get());
        if (same <= 0) return same;
        result = steal(PyUnicode_FromFormat("{%S}%S", uri, local.get()));
        return result ? 1 : -1;
    };
    int rc;
    if (self->nsIndex.on()) {
        Py_ssize_t at = self->nsIndex.visible(prefix.get());
        if (at == -2) return nullptr;
        rc = at >= 0 ? visit(self->nsIndex[at].uri, self->nsIndex[at].prefix) : walkBelowIndex(self, visit);
    } else {
        rc = walkNamespaces(self, self->nsStack, self->nsUsed, visit);
    }
    if (rc < 0) return nullptr;
    if (!result) PyErr_Format(PyExc_ValueError, msg::kPrefixNotDeclared, prefix.get(), prefixedName);
    return result.release();
}

// Prefixes met while walking the output bindings; every name of every start tag makes such a walk.
class SeenPrefixes {
public:
    /// 1 when seen, 0 when not, -1 with an exception.
    int contains(PyObject* prefix) const noexcept {
        for (size_t i = 0; i < refs_.size(); ++i) {
            int same = equal(refs_[i], prefix);
            if (same) return same;
        }
        return 0;
    }
    int add(PyObject* prefix) noexcept { return keepNew(refs_, prefix); }

private:
    OwnedRefs refs_;
};

PyObject* qualifyName(KruxC14N* self, PyObject* name) noexcept;

// A Clark name's URI ("" for none) and local name, split at its last "}"; -1 with an exception.
int splitClarkName(PyObject* name, Ref<>* uri, Ref<>* local) noexcept {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "tag and attribute names must be str, not %.200s", Py_TYPE(name)->tp_name);
        return -1;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    if (length && PyUnicode_READ_CHAR(name, 0) == '{') {
        Py_ssize_t close = PyUnicode_FindChar(name, '}', 1, length, -1);
        if (close == -2) return -1;
        if (close < 0) {
            PyErr_SetString(PyExc_ValueError, msg::kUnpack);
            return -1;
        }
        *uri = steal(PyUnicode_Substring(name, 1, close));
        *local = steal(PyUnicode_Substring(name, close + 1, length));
    } else {
        *uri = borrow(arboNames.empty);
        *local = borrow(name);
    }
    return *uri && *local ? 0 : -1;
}

// 1 when the element being started declares prefix for another URI than uri in the output, 0 when not, -1.
int rebindsOnElement(KruxC14N* self, PyObject* prefix, PyObject* uri) noexcept {
    Py_ssize_t n = PyList_GET_SIZE(self->declaredNsStack);
    if (self->declaredIndex.on() && PyUnicode_CheckExact(prefix)) return self->declaredIndex.rebinds(n - 1, prefix, uri);
    PyObject* top = n ? PyList_GET_ITEM(self->declaredNsStack, n - 1) : nullptr;
    if (!top || !PyList_Check(top)) return 0;
    Ref<> keep = borrow(top);  // equal() may run code
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(top); ++i) {
        Ref<> pair = borrow(PyList_GET_ITEM(top, i));
        if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) continue;
        int same = equal(PyTuple_GET_ITEM(pair.get(), 1), prefix);
        if (same > 0) same = equal(PyTuple_GET_ITEM(pair.get(), 0), uri);
        else if (same == 0) continue;
        if (same <= 0) return same < 0 ? -1 : 1;
    }
    return 0;
}

// 1 when a _qname result (output name, local name, URI) no longer holds because the element being started
// rebinds its prefix, 0 when it holds, -1 with an exception. An unprefixed attribute always holds.
int staleOnElement(KruxC14N* self, PyObject* q, bool attribute) noexcept {
    if (!PyTuple_Check(q) || PyTuple_GET_SIZE(q) != 3 || !PyUnicode_Check(PyTuple_GET_ITEM(q, 0)) ||
        !PyUnicode_Check(PyTuple_GET_ITEM(q, 1)))
        return 0;
    Py_ssize_t cut = PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(q, 0)) - PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(q, 1)) - 1;
    if (cut <= 0 && attribute) return 0;
    Ref<> prefix = steal(cut > 0 ? PyUnicode_Substring(PyTuple_GET_ITEM(q, 0), 0, cut) : newRef(arboNames.empty));
    if (!prefix) return -1;
    return rebindsOnElement(self, prefix.get(), PyTuple_GET_ITEM(q, 2));
}

// The prefix of the input binding to declare for uri on the element being started (new reference), or
// nullptr, with an exception or without one when the input has none. The innermost binding whose prefix
// no inner binding of the input rebinds is the one the input meant; a prefix the element already declares
// for another URI is never declared twice. With needPrefix the default namespace does not count.
PyObject* inputPrefixFor(KruxC14N* self, PyObject* uri, bool needPrefix) noexcept {
    SeenPrefixes seen;  // prefixes of the pairs walked so far, innermost first
    Ref<> visible, hidden;
    bool indexed = self->nsIndex.on() && PyUnicode_CheckExact(uri);
    if (indexed) {
        const BindingIndex& index = self->nsIndex;
        int rc = index.forUri(uri, [&](Py_ssize_t at) noexcept -> int {
            PyObject* p = index[at].prefix;
            if (needPrefix && PyUnicode_GET_LENGTH(p) == 0) return 0;
            int taken = rebindsOnElement(self, p, uri);
            if (taken) return taken < 0 ? -1 : 0;
            Py_ssize_t first = index.visible(p);
            if (first == -2) return -1;
            if (first != at) {
                if (!hidden) hidden = borrow(p);
                return 0;
            }
            visible = borrow(p);
            return 1;
        });
        if (rc < 0) return nullptr;
        if (visible) return visible.release();
    }
    auto visit = [&](PyObject* u, PyObject* p) noexcept -> int {
        // below the index, a prefix the index binds was met before
        int rebound = indexed && PyUnicode_CheckExact(p) ? self->nsIndex.binds(p) : 0;
        if (!rebound) rebound = seen.contains(p);
        if (rebound < 0 || (!rebound && seen.add(p) < 0)) return -1;
        int same = equal(u, uri);
        if (same <= 0) return same;
        if (needPrefix) {
            int prefixed = PyObject_IsTrue(p);
            if (prefixed <= 0) return prefixed;
        }
        int taken = rebindsOnElement(self, p, uri);
        if (taken) return taken < 0 ? -1 : 0;
        if (rebound) {
            if (!hidden) hidden = borrow(p);
            return 0;
        }
        visible = borrow(p);
        return 1;
    };
    int rc = indexed ? walkBelowIndex(self, visit) : walkNamespaces(self, self->nsStack, self->nsUsed, visit);
    if (rc < 0) return nullptr;
    return visible ? visible.release() : hidden.release();
}

// _qname for an attribute name. An attribute without a prefix is in no namespace, whatever the default
// namespace: a name in no namespace needs no binding at all, and a name in a namespace needs a binding
// with a prefix (the default namespace's binding would put it in no namespace).
PyObject* qualifyAttributeName(KruxC14N* self, PyObject* name) noexcept {
    Ref<> uri, local;
    if (splitClarkName(name, &uri, &local) < 0) return nullptr;
    if (PyUnicode_GET_LENGTH(uri.get()) == 0) return PyTuple_Pack(3, local.get(), local.get(), uri.get());
    SeenPrefixes seen;
    Ref<> result;
    auto found = [&](PyObject* prefix) noexcept -> int {
        Ref<> qualified = steal(PyUnicode_FromFormat("%S:%S", prefix, local.get()));
        if (!qualified) return -1;
        result = steal(PyTuple_Pack(3, qualified.get(), local.get(), uri.get()));
        return result ? 1 : -1;
    };
    int rc;
    if (self->declaredIndex.on()) {
        const BindingIndex& index = self->declaredIndex;
        rc = index.forUri(uri.get(), [&](Py_ssize_t at) noexcept -> int {
            PyObject* p = index[at].prefix;
            if (PyUnicode_GET_LENGTH(p) == 0) return 0;
            Py_ssize_t first = index.visible(p);
            if (first < 0 || first != at) return first == -2 ? -1 : 0;
            return found(p);
        });
    } else {
        rc = walkNamespaces(self, self->declaredNsStack, self->declaredUsed, [&](PyObject* u, PyObject* p) noexcept -> int {
            int same = equal(u, uri.get());
            if (same < 0) return -1;
            int hidden = seen.contains(p);
            if (hidden < 0) return -1;
            int prefixed = PyObject_IsTrue(p);
            if (prefixed < 0) return -1;
            if (same && !hidden && prefixed) return found(p);
            return seen.add(p);
        });
    }
    if (rc < 0) return nullptr;
    if (result) return result.release();
    if (self->rewritePrefixes) return qualifyName(self, name);  // generated prefixes are never empty
    Ref<> prefix = steal(inputPrefixFor(self, uri.get(), true));
    if (prefix) {
        if (appendBinding(self, self->declaredNsStack, &self->declaredUsed, uri.get(), prefix.get()) < 0 ||
            found(prefix.get()) < 0)
            return nullptr;
        return result.release();
    }
    if (PyErr_Occurred()) return nullptr;
    PyErr_Format(PyExc_ValueError, msg::kNamespaceNotDeclared, uri.get(), local.get());
    return nullptr;
}

PyObject* qualifyName(KruxC14N* self, PyObject* name) noexcept {
    Ref<> uri, local;
    if (splitClarkName(name, &uri, &local) < 0) return nullptr;
    bool noNamespace = PyUnicode_GET_LENGTH(uri.get()) == 0;

    // a binding already declared in the output, unless an inner one hides its prefix
    SeenPrefixes seen;
    Ref<> result;
    auto found = [&](PyObject* p) noexcept -> int {
        Ref<> qualified = steal(prefixed(p, local.get()));
        if (!qualified) return -1;
        result = steal(PyTuple_Pack(3, qualified.get(), local.get(), uri.get()));
        return result ? 1 : -1;
    };
    int rc;
    bool indexed = self->declaredIndex.on();
    if (indexed) {
        const BindingIndex& index = self->declaredIndex;
        rc = index.forUri(uri.get(), [&](Py_ssize_t at) noexcept -> int {
            Py_ssize_t first = index.visible(index[at].prefix);
            if (first < 0 || first != at) return first == -2 ? -1 : 0;
            return found(index[at].prefix);
        });
    } else {
        rc = walkNamespaces(self, self->declaredNsStack, self->declaredUsed, [&](PyObject* u, PyObject* p) noexcept -> int {
            int same = equal(u, uri.get());
            if (same < 0) return -1;
            int hidden = seen.contains(p);
            if (hidden < 0) return -1;
            if (same && !hidden) return found(p);
            return seen.add(p);
        });
    }
    if (rc < 0) return nullptr;
    if (result) return result.release();

    int defaultSeen = indexed ? self->declaredIndex.binds(arboNames.empty) : seen.contains(arboNames.empty);
    if (defaultSeen < 0) return nullptr;
    if (self->rewritePrefixes) {
        // names in no namespace keep no prefix: no default namespace is ever declared when rewriting
        if (noNamespace) return PyTuple_Pack(3, local.get(), local.get(), uri.get());
        Ref<> prefix = borrow(PyDict_GetItemWithError(self->prefixMap, uri.get()));
        if (!prefix) {
            if (PyErr_Occurred()) return nullptr;
            prefix = steal(PyUnicode_FromFormat("n%zd", PyDict_GET_SIZE(self->prefixMap)));
            if (!prefix || PyDict_SetItem(self->prefixMap, uri.get(), prefix.get()) < 0) return nullptr;
        }
        if (appendBinding(self, self->declaredNsStack, &self->declaredUsed, uri.get(), prefix.get()) < 0) return nullptr;
        Ref<> qualified = steal(PyUnicode_FromFormat("%S:%S", prefix.get(), local.get()));
        if (!qualified) return nullptr;
        return PyTuple_Pack(3, qualified.get(), local.get(), uri.get());
    }
    if (noNamespace && !defaultSeen) return PyTuple_Pack(3, local.get(), local.get(), uri.get());

    // a binding the input announced: declare it on this element
    Ref<> prefix = steal(inputPrefixFor(self, uri.get(), false));
    if (prefix) {
        if (appendBinding(self, self->declaredNsStack, &self->declaredUsed, uri.get(), prefix.get()) < 0)
            return nullptr;
        Ref<> qualified = steal(prefixed(prefix.get(), local.get()));
        if (!qualified) return nullptr;
        return PyTuple_Pack(3, qualified.get(), local.get(), uri.get());
    }
    if (PyErr_Occurred()) return nullptr;
    if (noNamespace) return PyTuple_Pack(3, local.get(), local.get(), uri.get());
    PyErr_Format(PyExc_ValueError, msg::kNamespaceNotDeclared, uri.get(), local.get());
    return nullptr;
}

// _qname: the result of the walks, or the same result again while the bindings have not changed.
PyObject* qnameOf(KruxC14N* self, PyObject* name) noexcept {
    if (!self->qnameCache || !PyUnicode_CheckExact(name)) return qualifyName(self, name);
    PyObject* cached = PyDict_GetItemWithError(self->qnameCache, name);  // borrowed
    if (cached) return newRef(cached);
    if (PyErr_Occurred()) return nullptr;
    Ref<> result = steal(qualifyName(self, name));
    // a result that declared a binding has emptied the cache; it holds from here on
    if (result && PyDict_SetItem(self->qnameCache, name, result.get()) < 0) return nullptr;
    return result.release();
}

// The attribute form of _qname, cached like it.
PyObject* attributeQnameOf(KruxC14N* self, PyObject* name) noexcept {
    if (!self->attributeCache || !PyUnicode_CheckExact(name)) return qualifyAttributeName(self, name);
    PyObject* cached = PyDict_GetItemWithError(self->attributeCache, name);  // borrowed
    if (cached) return newRef(cached);
    if (PyErr_Occurred()) return nullptr;
    Ref<> result = steal(qualifyAttributeName(self, name));
    if (result && PyDict_SetItem(self->attributeCache, name, result.get()) < 0) return nullptr;
    return result.release();
}

// The truth of the top of the preserve-space stack.
int preservingSpace(KruxC14N* self) noexcept {
    Py_ssize_t n = PyList_GET_SIZE(self->preserveSpace);
    return n ? PyObject_IsTrue(PyList_GET_ITEM(self->preserveSpace, n - 1)) : 0;
}

int startTag(KruxC14N* self, PyObject* tag, PyObject* attrs, PyObject* declared, PyObject* qnameText);

int flushText(KruxC14N* self) noexcept {
    Ref<> text = steal(PyUnicode_Join(arboNames.empty, self->data));
    if (!text) return -1;
    if (PyList_SetSlice(self->data, 0, PyList_GET_SIZE(self->data), nullptr) < 0) return -1;
    if (self->stripText) {
        int preserve = preservingSpace(self);
        if (preserve < 0) return -1;
        if (!preserve) {
            text = steal(PyObject_CallMethod(text.get(), "strip", nullptr));
            if (!text) return -1;
        }
    }
    if (self->pendingStart != Py_None) {
        Ref<> pending = steal(self->pendingStart);
        self->pendingStart = newRef(Py_None);
        if (!PyTuple_Check(pending.get()) || PyTuple_GET_SIZE(pending.get()) != 3) {
            PyErr_SetString(PyExc_TypeError, msg::kNotInitialised);
            return -1;
        }
        bool qualified = PyUnicode_FindChar(text.get(), ':', 0, PyUnicode_GET_LENGTH(text.get()), 1) >= 0 &&
                         isPrefixedName(text.get());
        PyObject* qnameText = qualified ? text.get() : Py_None;
        if (self->ops->start(self, PyTuple_GET_ITEM(pending.get(), 0), PyTuple_GET_ITEM(pending.get(), 1),
                             PyTuple_GET_ITEM(pending.get(), 2), qnameText) < 0)
            return -1;
        if (qualified) return 0;
    }
    if (PyUnicode_GET_LENGTH(text.get()) && self->rootSeen) {
        Ref<> escaped = steal(escapeCdata(text.get()));
        if (!escaped || emit(self, escaped.get()) < 0) return -1;
    }
    return 0;
}

// The flush rule of start, end and start_ns.
inline int flushIfPending(KruxC14N* self) noexcept {
    if (PyList_GET_SIZE(self->data) || self->pendingStart != Py_None) return self->ops->flush(self);
    return 0;
}

// Code-point order of a[fromA, toA) and b[fromB, toB): negative, 0 or positive.
int compareRanges(PyObject* a, Py_ssize_t fromA, Py_ssize_t toA, PyObject* b, Py_ssize_t fromB,
                  Py_ssize_t toB) noexcept {
    int kindA = PyUnicode_KIND(a), kindB = PyUnicode_KIND(b);
    const void* dataA = PyUnicode_DATA(a);
    const void* dataB = PyUnicode_DATA(b);
    for (; fromA < toA && fromB < toB; ++fromA, ++fromB) {
        Py_UCS4 ca = PyUnicode_READ(kindA, dataA, fromA), cb = PyUnicode_READ(kindB, dataB, fromB);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return (fromA < toA) - (fromB < toB);
}

Py_ssize_t firstBrace(PyObject* s) noexcept {
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kind, data, i) == '}') return i;
    return -1;
}

// The order of names to qualify: each name split once at its first "}", compared as lists of texts.
bool nameLess(PyObject* a, PyObject* b) noexcept {
    Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
    Py_ssize_t cutA = firstBrace(a), cutB = firstBrace(b);
    int order = compareRanges(a, 0, cutA < 0 ? na : cutA, b, 0, cutB < 0 ? nb : cutB);
    if (order) return order < 0;
    if (cutA < 0 || cutB < 0) return cutA < 0 && cutB >= 0;
    return compareRanges(a, cutA + 1, na, b, cutB + 1, nb) < 0;
}

// Sorts the names (a list of str) by their split keys; -1 with an exception.
int sortNames(PyObject* names) noexcept {
    Py_ssize_t n = PyList_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_Check(PyList_GET_ITEM(names, i))) {
            PyErr_Format(PyExc_TypeError, "tag and attribute names must be str, not %.200s",
                         Py_TYPE(PyList_GET_ITEM(names, i))->tp_name);
            return -1;
        }
    }
    // a stable sort in place: the list's items keep their references
    PyObject** items = PySequence_Fast_ITEMS(names);  // a list: its own items
    std::stable_sort(items, items + n, nameLess);
    return 0;
}

// The element's namespace declarations as a sorted list of (attribute name, URI); nullptr with an exception.
PyObject* namespaceDeclarations(PyObject* declared) noexcept {
    Ref<> declarations = steal(PyList_New(0));
    if (!declarations) return nullptr;
    if (PyList_CheckExact(declared) && !PyList_GET_SIZE(declared)) return declarations.release();
    Ref<> it = steal(PyObject_GetIter(declared));
    if (!it) return nullptr;
    while (Ref<> pair = steal(PyIter_Next(it.get()))) {
        Ref<> parts = steal(PySequence_Tuple(pair.get()));
        if (!parts) return nullptr;
        if (PyTuple_GET_SIZE(parts.get()) != 2) {
            PyErr_SetString(PyExc_ValueError, "expected a (URI, prefix) pair");
            return nullptr;
        }
        PyObject* uri = PyTuple_GET_ITEM(parts.get(), 0);
        PyObject* prefix = PyTuple_GET_ITEM(parts.get(), 1);
        int empty = PyObject_Not(prefix);
        if (empty < 0) return nullptr;
        Ref<> attrName = empty ? borrow(arboNames.xmlns) : steal(PyUnicode_FromFormat("xmlns:%S", prefix));
        Ref<> entry = attrName ? steal(PyTuple_Pack(2, attrName.get(), uri)) : Ref<>();
        if (!entry || PyList_Append(declarations.get(), entry.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    if (PyList_Sort(declarations.get()) < 0) return nullptr;
    return declarations.release();
}

// Pushes on the preserve-space stack what the element's xml:space value (or nullptr) says.
int pushPreserveSpace(KruxC14N* self, PyObject* space) noexcept {
    int spaceGiven = space ? PyObject_IsTrue(space) : 0;
    if (spaceGiven < 0) return -1;
    if (spaceGiven) {
        int preserve = PyObject_RichCompareBool(space, arboNames.preserve, Py_EQ);
        if (preserve < 0) return -1;
        return PyList_Append(self->preserveSpace, preserve ? Py_True : Py_False);
    }
    Py_ssize_t n = PyList_GET_SIZE(self->preserveSpace);
    return PyList_Append(self->preserveSpace, n ? PyList_GET_ITEM(self->preserveSpace, n - 1) : Py_False);
}

// Owned references at fixed places, nullptr until set; a start tag's handful in place.
using RefSlots = RefArray<PyObject, 8>;

// n empty slots in slots (which holds none); -1 with MemoryError.
int makeSlots(RefSlots& slots, size_t n) noexcept {
    if (!slots.reserve(n)) {
        raiseNoMemory();
        return -1;
    }
    for (size_t i = 0; i < n; ++i) (void)slots.push(Ref<>());  // room reserved above
    return 0;
}

// Keeps object in slot i (a new reference; nullptr: -1, the error is the caller's).
int setSlot(RefSlots& slots, size_t i, PyObject* object) noexcept {
    if (!object) return -1;
    slots.set(i, steal(object));
    return 0;
}

// Positions in a small array: in place for a handful, allocated beyond.
using Positions = GrowableArray<size_t, 8>;

// The start tag of the common element: attributes in a plain dict with str names, nothing qname-aware and
// nothing excluded. The same steps as startTag, without the containers it builds for the general case.
int startTagPlain(KruxC14N* self, PyObject* tag, PyObject* attrs, PyObject* declared) noexcept {
    // the names: the tag, then the attributes; their values
    RefSlots names, values;
    size_t count = 1 + static_cast<size_t>(PyDict_GET_SIZE(attrs));
    if (makeSlots(names, count) < 0 || makeSlots(values, count) < 0) return -1;
    names.set(0, borrow(tag));
    {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        size_t i = 1;
        while (PyDict_Next(attrs, &pos, &key, &value) && i < count) {
            names.set(i, borrow(key));
            values.set(i++, borrow(value));
        }
    }
    // qualify them in name order (generated prefixes are numbered in that order)
    Positions order;
    if (!order.reserve(count)) {
        raiseNoMemory();
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!PyUnicode_Check(names[i])) {
            PyErr_Format(PyExc_TypeError, "tag and attribute names must be str, not %.200s", Py_TYPE(names[i])->tp_name);
            return -1;
        }
        (void)order.push(i);  // room reserved above
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) noexcept { return nameLess(names[a], names[b]); });
    RefSlots qualified;
    if (makeSlots(qualified, count) < 0) return -1;
    // a binding declared for a later name may rebind the prefix an earlier one took: qualify that one again
    bool again = false;
    for (size_t k = 0; k < count; ++k) {
        size_t i = order[k];
        Py_ssize_t before = self->declaredCount;
        if (setSlot(qualified, i, i ? attributeQnameOf(self, names[i]) : self->ops->qname(self, names[i])) < 0)
            return -1;
        again = again || (k && self->declaredCount != before);
    }
    while (again) {
        again = false;
        for (size_t k = 0; k < count; ++k) {
            size_t i = order[k];
            int stale = staleOnElement(self, qualified[i], i != 0);
            if (stale < 0) return -1;
            if (!stale) continue;
            // qualified against the element's bindings as they are now: only a new binding can stale others
            Py_ssize_t before = self->declaredCount;
            if (setSlot(qualified, i, i ? attributeQnameOf(self, names[i]) : self->ops->qname(self, names[i])) < 0)
                return -1;
            again = again || self->declaredCount != before;
        }
    }

    Ref<> declarations = steal(namespaceDeclarations(declared));
    if (!declarations) return -1;
    // the attributes in code-point order of their names
    order.clear();
    for (size_t i = 1; i < count; ++i) (void)order.push(i);  // room reserved above
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) noexcept { return PyUnicode_Compare(names[a], names[b]) < 0; });
    PyObject* space = PyDict_GetItemWithError(attrs, c14n2State.xmlSpace);  // borrowed; held by values
    if (!space && PyErr_Occurred()) return -1;
    if (pushPreserveSpace(self, space) < 0) return -1;

    {
        OwnedRefs open;
        if (keepNew(open, arboNames.less) < 0 || keepNew(open, PyTuple_GET_ITEM(qualified[0], 0)) < 0 ||
            emitPieces(self, open) < 0 ||
            PyList_Append(self->openNames, PyTuple_GET_ITEM(qualified[0], 0)) < 0)
            return -1;
    }
    if (PyList_GET_SIZE(declarations.get()) || order.size()) {
        OwnedRefs pieces;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(declarations.get()); ++i) {
            PyObject* entry = PyList_GET_ITEM(declarations.get(), i);
            if (keepNew(pieces, arboNames.space) < 0 || keepNew(pieces, PyTuple_GET_ITEM(entry, 0)) < 0 ||
                keepNew(pieces, arboNames.equalsQuote) < 0 || keepResult(pieces, escapeAttrib(PyTuple_GET_ITEM(entry, 1))) < 0 ||
                keepNew(pieces, arboNames.quote) < 0)
                return -1;
        }
        for (size_t i : order) {
            PyObject* outputName = PyTuple_GET_ITEM(qualified[i], 0);
            if (keepNew(pieces, arboNames.space) < 0 || keepNew(pieces, outputName) < 0 || keepNew(pieces, arboNames.equalsQuote) < 0 ||
                keepResult(pieces, escapeAttrib(values[i])) < 0 || keepNew(pieces, arboNames.quote) < 0)
                return -1;
        }
        if (emitPieces(self, pieces) < 0) return -1;
    }
    if (emit(self, arboNames.greater) < 0) return -1;
    self->rootSeen = 1;
    Ref<> scope = steal(PyList_New(0));
    if (!scope) return -1;
    return PyList_Append(self->nsStack, scope.get());
}

int startTag(KruxC14N* self, PyObject* tag, PyObject* attrs, PyObject* declared, PyObject* qnameText) noexcept {
    // the live attributes of a replayed element, read once into a dict: the same names and values
    Ref<> snapshot;
    if (Py_TYPE(attrs) == &KruxAttribType) {
        KruxElement* element = reinterpret_cast<KruxAttrib*>(attrs)->element;
        if (element && element->node) {
            Ref<> pairs = steal(collectAttributes(element->node, 3));
            snapshot = pairs ? steal(PyDict_New()) : Ref<>();
            if (!snapshot || PyDict_MergeFromSeq2(snapshot.get(), pairs.get(), 1) < 0) return -1;
            attrs = snapshot.get();
        }
    }
    if (PyDict_CheckExact(attrs) && qnameText == Py_None &&
        (self->excludeAttrs == Py_None || !PyDict_GET_SIZE(attrs)) &&
        (self->qnameAwareAttrs == Py_None || !PyDict_GET_SIZE(attrs)))
        return startTagPlain(self, tag, attrs, declared);
    Ref<> attributes = borrow(attrs);
    int hasAttrs = PyObject_IsTrue(attrs);
    if (hasAttrs < 0) return -1;
    if (self->excludeAttrs != Py_None && hasAttrs) {
        Ref<> reduced = steal(PyDict_New());
        Ref<> items = reduced ? steal(PyMapping_Items(attrs)) : Ref<>();
        if (!items) return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                PyErr_SetString(PyExc_TypeError, "attribute items must be (name, value) pairs");
                return -1;
            }
            int excluded = PySet_Contains(self->excludeAttrs, PyTuple_GET_ITEM(item, 0));
            if (excluded < 0) return -1;
            if (!excluded && PyDict_SetItem(reduced.get(), PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) < 0)
                return -1;
        }
        attributes = std::move(reduced);
        hasAttrs = PyDict_GET_SIZE(attributes.get()) > 0;
    }
    PyObject* a = attributes.get();

    // the names to qualify: the tag, every attribute, and the names in qname-aware content; the attribute
    // names are qualified as attributes (names holds them from index 1 to attributeEnd)
    Ref<> names = steal(PyList_New(0));
    if (!names || PyList_Append(names.get(), tag) < 0) return -1;
    bool plainDict = PyDict_CheckExact(a);
    if (plainDict) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(a, &pos, &key, &value))
            if (PyList_Append(names.get(), key) < 0) return -1;
    } else {
        Ref<> it = steal(PyObject_GetIter(a));
        if (!it) return -1;
        while (Ref<> attrName = steal(PyIter_Next(it.get())))
            if (PyList_Append(names.get(), attrName.get()) < 0) return -1;
        if (PyErr_Occurred()) return -1;
    }
    Py_ssize_t attributeEnd = PyList_GET_SIZE(names.get());
    Ref<> items;
    if (hasAttrs) {
        items = steal(plainDict ? PyDict_Items(a) : PyMapping_Items(a));
        if (!items) return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                PyErr_SetString(PyExc_TypeError, "attribute items must be (name, value) pairs");
                return -1;
            }
        }
    }
    Ref<> resolved;  // prefixed text -> Clark name, for qname-aware content
    if (qnameText != Py_None || (self->qnameAwareAttrs != Py_None && hasAttrs)) {
        resolved = steal(PyDict_New());
        if (!resolved) return -1;
    }
    Ref<> qnameName;
    if (qnameText != Py_None) {
        qnameName = steal(self->ops->resolvePrefixName(self, qnameText));
        if (!qnameName || PyDict_SetItem(resolved.get(), qnameText, qnameName.get()) < 0 ||
            PyList_Append(names.get(), qnameName.get()) < 0)
            return -1;
    }
    Ref<> qnameAttrs;
    if (self->qnameAwareAttrs != Py_None && hasAttrs) {
        qnameAttrs = steal(PyObject_CallOneArg(self->qnameAwareAttrs, a));
        if (!qnameAttrs) return -1;
        int any = PyObject_IsTrue(qnameAttrs.get());
        if (any < 0) return -1;
        if (!any) {
            qnameAttrs.reset();
        } else {
            Ref<> it = steal(PyObject_GetIter(qnameAttrs.get()));
            if (!it) return -1;
            while (Ref<> attrName = steal(PyIter_Next(it.get()))) {
                Ref<> value = steal(PyObject_GetItem(a, attrName.get()));
                if (!value) return -1;
                if (!isPrefixedName(value.get())) continue;
                Ref<> clark = steal(self->ops->resolvePrefixName(self, value.get()));
                if (!clark || PyDict_SetItem(resolved.get(), value.get(), clark.get()) < 0 ||
                    PyList_Append(names.get(), clark.get()) < 0)
                    return -1;
            }
            if (PyErr_Occurred()) return -1;
        }
    }
    // qualify in name order (generated prefixes are numbered in that order)
    Py_ssize_t count = PyList_GET_SIZE(names.get());
    Ref<> attributeNames = steal(PyList_GetSlice(names.get(), 1, attributeEnd));
    Ref<> attributeSet = attributeNames ? steal(PySet_New(attributeNames.get())) : Ref<>();
    Ref<> otherSet = attributeSet ? steal(PySet_New(nullptr)) : Ref<>();
    if (!otherSet || PySet_Add(otherSet.get(), tag) < 0) return -1;
    for (Py_ssize_t i = attributeEnd; i < count; ++i)
        if (PySet_Add(otherSet.get(), PyList_GET_ITEM(names.get(), i)) < 0) return -1;
    if (sortNames(names.get()) < 0) return -1;  // checks that they are str
    Ref<> qnames = steal(PyDict_New());           // element and content names -> (output name, local, URI)
    Ref<> attributeQnames = steal(PyDict_New());  // attribute names -> the same
    if (!qnames || !attributeQnames) return -1;
    // as in startTagPlain: names whose prefix a later name's binding took are qualified again
    bool again = false;
    for (bool first = true; first || again; first = false) {
        bool stalePass = !first;
        again = false;
        for (Py_ssize_t k = 0; k < count; ++k) {
            PyObject* name = PyList_GET_ITEM(names.get(), k);
            int asOther = PySet_Contains(otherSet.get(), name);
            int asAttribute = asOther < 0 ? -1 : PySet_Contains(attributeSet.get(), name);
            if (asAttribute < 0) return -1;
            Py_ssize_t before = self->declaredCount;
            for (PyObject* table : {asOther ? qnames.get() : nullptr, asAttribute ? attributeQnames.get() : nullptr}) {
                if (!table) continue;
                PyObject* known = PyDict_GetItemWithError(table, name);  // borrowed
                if (!known && PyErr_Occurred()) return -1;
                if (known && !stalePass) continue;
                int stale = known ? staleOnElement(self, known, table == attributeQnames.get()) : 1;
                if (stale <= 0) {
                    if (stale < 0) return -1;
                    continue;
                }
                Ref<> q = steal(table == qnames.get() ? self->ops->qname(self, name) : attributeQnameOf(self, name));
                if (!q || PyDict_SetItem(table, name, q.get()) < 0) return -1;
            }
            // only a new binding can stale the names before it (and, qualifying again, any name)
            again = again || ((k || stalePass) && self->declaredCount != before);
        }
    }

    // namespace declarations first, then the attributes, each group sorted
    Ref<> declarations = steal(namespaceDeclarations(declared));
    if (!declarations) return -1;
    Ref<> attrList = steal(PyList_New(0));
    if (!attrList) return -1;
    if (hasAttrs) {
        if (PyList_Sort(items.get()) < 0) return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            PyObject* name = PyTuple_GET_ITEM(item, 0);
            Ref<> value = borrow(PyTuple_GET_ITEM(item, 1));
            if (qnameAttrs) {
                int aware = PySequence_Contains(qnameAttrs.get(), name);
                if (aware < 0) return -1;
                if (aware && PyUnicode_Check(value.get())) {
                    PyObject* clark = PyDict_GetItemWithError(resolved.get(), value.get());  // borrowed
                    if (!clark && PyErr_Occurred()) return -1;
                    if (clark) {
                        PyObject* q = PyDict_GetItemWithError(qnames.get(), clark);  // borrowed
                        if (!q) return PyErr_Occurred() ? -1 : 0;
                        value = borrow(PyTuple_GET_ITEM(q, 0));
                    }
                }
            }
            PyObject* q = PyDict_GetItemWithError(attributeQnames.get(), name);  // borrowed
            if (!q) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
                return -1;
            }
            PyObject* outputName = PyTuple_GET_ITEM(q, 0);
            Ref<> entry = steal(PyTuple_Pack(2, outputName, value.get()));
            if (!entry || PyList_Append(attrList.get(), entry.get()) < 0) return -1;
        }
    }

    // xml:space
    Ref<> space;
    if (hasAttrs && plainDict) {
        space = borrow(PyDict_GetItemWithError(a, c14n2State.xmlSpace));
        if (!space && PyErr_Occurred()) return -1;
    } else if (hasAttrs) {
        space = steal(PyObject_CallMethod(a, "get", "O", c14n2State.xmlSpace));
        if (!space) return -1;
    }
    if (pushPreserveSpace(self, space.get()) < 0) return -1;

    PyObject* tagQ = PyDict_GetItemWithError(qnames.get(), tag);  // borrowed
    if (!tagQ) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, tag);
        return -1;
    }
    {
        OwnedRefs open;
        if (keepNew(open, arboNames.less) < 0 || keepNew(open, PyTuple_GET_ITEM(tagQ, 0)) < 0 || emitPieces(self, open) < 0 ||
            PyList_Append(self->openNames, PyTuple_GET_ITEM(tagQ, 0)) < 0)
            return -1;
    }
    Py_ssize_t total = PyList_GET_SIZE(declarations.get()) + PyList_GET_SIZE(attrList.get());
    if (total) {
        // ' name="value"' for each, in one piece
        OwnedRefs pieces;
        for (PyObject* group : {declarations.get(), attrList.get()}) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(group); ++i) {
                PyObject* entry = PyList_GET_ITEM(group, i);
                if (keepNew(pieces, arboNames.space) < 0 || keepNew(pieces, PyTuple_GET_ITEM(entry, 0)) < 0 ||
                    keepNew(pieces, arboNames.equalsQuote) < 0 ||
                    keepResult(pieces, escapeAttrib(PyTuple_GET_ITEM(entry, 1))) < 0 || keepNew(pieces, arboNames.quote) < 0)
                    return -1;
            }
        }
        if (emitPieces(self, pieces) < 0) return -1;
    }
    if (emit(self, arboNames.greater) < 0) return -1;
    if (qnameText != Py_None) {
        PyObject* q = PyDict_GetItemWithError(qnames.get(), qnameName.get());  // borrowed
        if (!q) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, qnameName.get());
            return -1;
        }
        Ref<> escaped = steal(escapeCdata(PyTuple_GET_ITEM(q, 0)));
        if (!escaped || emit(self, escaped.get()) < 0) return -1;
    }
    self->rootSeen = 1;
    Ref<> scope = steal(PyList_New(0));
    if (!scope) return -1;
    return PyList_Append(self->nsStack, scope.get());
}

constexpr C14NWriterTargetOps targetOps = {resolvePrefixName, qnameOf, flushText, startTag};

// ---- Python methods -----------------------------------------------------------------------------------

PyObject* targetNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxC14N*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &targetOps;
    std::construct_at(&self->declaredUsed);
    std::construct_at(&self->nsUsed);
    std::construct_at(&self->declaredIndex);
    std::construct_at(&self->nsIndex);
    PyObject** fields[] = {&self->write,         &self->data,         &self->qnameAwareTags, &self->qnameAwareAttrs,
                           &self->declaredNsStack, &self->nsStack,      &self->prefixMap,      &self->preserveSpace,
                           &self->pendingStart,  &self->excludeTags,  &self->excludeAttrs, &self->openNames};
    for (PyObject** field : fields) *field = newRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

// A set of the names, or None for a false value.
PyObject* optionalSet(PyObject* names) noexcept {
    int truth = PyObject_IsTrue(names);
    if (truth < 0) return nullptr;
    if (!truth) Py_RETURN_NONE;
    return PySet_New(names);
}

int targetInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"write", "with_comments", "strip_text", "rewrite_prefixes",
                                           "qname_aware_tags", "qname_aware_attrs", "exclude_attrs", "exclude_tags"};
    PyObject* v[8] = {nullptr, Py_False, Py_False, Py_False, Py_None, Py_None, Py_None, Py_None};
    if (parseTupleArguments(signature("__init__", keywords, 1, 1), args, kwargs, v) < 0) return -1;
    PyObject *write = v[0], *withComments = v[1], *stripText = v[2], *rewritePrefixes = v[3], *qnameAwareTags = v[4];
    PyObject *qnameAwareAttrs = v[5], *excludeAttrs = v[6], *excludeTags = v[7];
    KruxC14N* self = asTarget(op);
    int comments = PyObject_IsTrue(withComments);
    int strip = comments < 0 ? -1 : PyObject_IsTrue(stripText);
    int rewrite = strip < 0 ? -1 : PyObject_IsTrue(rewritePrefixes);
    if (rewrite < 0) return -1;
    Ref<> tags = steal(optionalSet(qnameAwareTags));
    Ref<> attrs = tags ? steal(optionalSet(qnameAwareAttrs)) : Ref<>();
    Ref<> attrFilter = attrs ? (attrs.get() == Py_None ? none() : steal(PyObject_GetAttrString(attrs.get(),
                                                                                                "intersection")))
                             : Ref<>();
    Ref<> exAttrs = attrFilter ? steal(optionalSet(excludeAttrs)) : Ref<>();
    Ref<> exTags = exAttrs ? steal(optionalSet(excludeTags)) : Ref<>();
    if (!exTags) return -1;

    Ref<> data = steal(PyList_New(0));
    Ref<> xmlScope = steal(Py_BuildValue("[(OO)]", arboNames.xmlNamespace, arboNames.xml));
    Ref<> declared = xmlScope ? steal(PyList_New(1)) : Ref<>();
    if (!data || !declared) return -1;
    PyList_SET_ITEM(declared.get(), 0, xmlScope.release());
    Ref<> nsStack = steal(PyList_New(0));
    if (!nsStack) return -1;
    if (!rewrite && PyList_Append(nsStack.get(), defaultNamespacePrefixItems()) < 0) return -1;
    Ref<> firstScope = steal(PyList_New(0));
    if (!firstScope || PyList_Append(nsStack.get(), firstScope.get()) < 0) return -1;
    Ref<> prefixMap = steal(PyDict_New());
    Ref<> preserve = steal(Py_BuildValue("[O]", Py_False));
    Ref<> openNames = steal(PyList_New(0));
    if (!prefixMap || !preserve || !openNames) return -1;

    Py_SETREF(self->write, newRef(write));
    KruxUtf8Collector* collector = collectorOf(write);
    Py_XSETREF(self->collector, collector ? newRef(reinterpret_cast<PyObject*>(collector)) : nullptr);
    Py_SETREF(self->data, data.release());
    Py_SETREF(self->qnameAwareTags, tags.release());
    Py_SETREF(self->qnameAwareAttrs, attrFilter.release());
    Py_SETREF(self->declaredNsStack, declared.release());
    Py_SETREF(self->nsStack, nsStack.release());
    Py_SETREF(self->prefixMap, prefixMap.release());
    Py_SETREF(self->preserveSpace, preserve.release());
    Py_SETREF(self->pendingStart, newRef(Py_None));
    Py_SETREF(self->excludeTags, exTags.release());
    Py_SETREF(self->excludeAttrs, exAttrs.release());
    Py_XSETREF(self->openNames, openNames.release());
    self->declaredCount = 0;
    self->ignoredDepth = 0;
    self->withComments = comments;
    self->stripText = strip;
    self->rewritePrefixes = rewrite;
    self->rootSeen = 0;
    self->rootDone = 0;
    self->declaredUsed.clear();
    self->nsUsed.clear();
    if (Py_TYPE(self) == &KruxC14NWriterTargetType) {
        PyObject* cache = PyDict_New();
        if (!cache) return -1;
        Py_XSETREF(self->qnameCache, cache);
        cache = PyDict_New();
        if (!cache) return -1;
        Py_XSETREF(self->attributeCache, cache);
    } else {
        Py_CLEAR(self->qnameCache);
        Py_CLEAR(self->attributeCache);
    }
    if (!scopeIndexPush(&self->declaredUsed, 0)) return -1;
    if (!rewrite && !scopeIndexPush(&self->nsUsed, 0)) return -1;
    // a subclass may walk the stacks its own way, and sees their lists: it gets no index
    self->nsWalked = rewrite ? 0 : 1;
    if (Py_TYPE(self) != &KruxC14NWriterTargetType) {
        self->declaredIndex.off();
        self->nsIndex.off();
        return 0;
    }
    if (self->declaredIndex.reset() < 0 || self->nsIndex.reset() < 0 ||
        self->declaredIndex.push(0, arboNames.xmlNamespace, arboNames.xml) < 0)
        return -1;
    return 0;
}

PyObject* targetData(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"data"};
    static constexpr Signature kSignature = signature("data", kNames, 1, 1);
    PyObject* v[1] = {nullptr};
    KruxC14N* self = boundTarget(op, kSignature, args, nargs, kwnames, v);
    if (!self) return nullptr;
    if (!self->ignoredDepth && PyList_Append(self->data, v[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* targetStartNs(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"prefix", "uri"};
    static constexpr Signature kSignature = signature("start_ns", kNames, 2, 2);
    PyObject* v[2] = {nullptr, nullptr};
    KruxC14N* self = boundTarget(op, kSignature, args, nargs, kwnames, v);
    if (!self) return nullptr;
    if (self->ignoredDepth) Py_RETURN_NONE;
    if (flushIfPending(self) < 0) return nullptr;
    if (appendBinding(self, self->nsStack, &self->nsUsed, v[1], v[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* targetStart(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"tag", "attrs"};
    static constexpr Signature kSignature = signature("start", kNames, 2, 2);
    PyObject* v[2] = {nullptr, nullptr};
    KruxC14N* self = boundTarget(op, kSignature, args, nargs, kwnames, v);
    if (!self) return nullptr;
    PyObject* tag = v[0];
    if (self->excludeTags != Py_None) {
        int excluded = self->ignoredDepth ? 1 : PySet_Contains(self->excludeTags, tag);
        if (excluded < 0) return nullptr;
        if (excluded) {
            ++self->ignoredDepth;
            Py_RETURN_NONE;
        }
    }
    if (flushIfPending(self) < 0) return nullptr;
    Ref<> declared = steal(PyList_New(0));
    if (!declared || PyList_Append(self->declaredNsStack, declared.get()) < 0) return nullptr;
    if (self->qnameAwareTags != Py_None) {
        int aware = PySet_Contains(self->qnameAwareTags, tag);
        if (aware < 0) return nullptr;
        if (aware) {
            PyObject* pending = PyTuple_Pack(3, tag, v[1], declared.get());
            if (!pending) return nullptr;
            Py_SETREF(self->pendingStart, pending);
            Py_RETURN_NONE;
        }
    }
    if (self->ops->start(self, tag, v[1], declared.get(), Py_None) < 0) return nullptr;
    Py_RETURN_NONE;
}

int popList(PyObject* list) noexcept {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (!n) {
        PyErr_SetString(PyExc_IndexError, "pop from empty list");
        return -1;
    }
    return PyList_SetSlice(list, n - 1, n, nullptr);
}

PyObject* targetEnd(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"tag"};
    static constexpr Signature kSignature = signature("end", kNames, 1, 1);
    PyObject* v[1] = {nullptr};
    KruxC14N* self = boundTarget(op, kSignature, args, nargs, kwnames, v);
    if (!self) return nullptr;
    if (self->ignoredDepth) {
        --self->ignoredDepth;
        Py_RETURN_NONE;
    }
    if (flushIfPending(self) < 0) return nullptr;
    // the start tag's own name: the bindings its attributes declared may hide the one _qname would give
    Ref<> name;
    Py_ssize_t open = PyList_GET_SIZE(self->openNames);
    if (open && open == PyList_GET_SIZE(self->declaredNsStack) - 1) {
        name = borrow(PyList_GET_ITEM(self->openNames, open - 1));
        if (popList(self->openNames) < 0) return nullptr;
    } else {
        Ref<> q = steal(self->ops->qname(self, v[0]));
        if (!q) return nullptr;
        name = borrow(PyTuple_GET_ITEM(q.get(), 0));
    }
    OwnedRefs close;
    if (keepNew(close, arboNames.endOpen) < 0 || keepNew(close, name.get()) < 0 || keepNew(close, arboNames.greater) < 0 ||
        emitPieces(self, close) < 0)
        return nullptr;
    if (popList(self->preserveSpace) < 0) return nullptr;
    self->rootDone = PyList_GET_SIZE(self->preserveSpace) == 1;
    if (popList(self->declaredNsStack) < 0 || popList(self->nsStack) < 0) return nullptr;
    // the bindings the element announced went to its parent's scope: they end with the element, so that
    // a later sibling does not see them
    Py_ssize_t scopes = PyList_GET_SIZE(self->nsStack);
    PyObject* announced = scopes ? PyList_GET_ITEM(self->nsStack, scopes - 1) : nullptr;
    if (announced && PyList_CheckExact(announced) && PyList_GET_SIZE(announced) &&
        PyList_SetSlice(announced, 0, PyList_GET_SIZE(announced), nullptr) < 0)
        return nullptr;
    bool removed = scopeIndexTruncate(&self->declaredUsed, PyList_GET_SIZE(self->declaredNsStack));
    if (scopeIndexTruncate(&self->nsUsed, scopes - (announced && PyList_CheckExact(announced))) || removed)
        bindingsChanged(self);
    if (self->declaredIndex.truncate(PyList_GET_SIZE(self->declaredNsStack)) < 0 ||
        self->nsIndex.truncate(scopes - (announced && PyList_CheckExact(announced))) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Step 2 of comment and pi: the line feed after the root, or the text and start tag before this node.
int beforeOutsideNode(KruxC14N* self) noexcept {
    if (self->rootDone) return emitString(self, "\n");
    if (self->pendingStart != Py_None || (self->rootSeen && PyList_GET_SIZE(self->data)))
        return self->ops->flush(self);
    return 0;
}

PyObject* targetComment(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"text"};
    static constexpr Signature kSignature = signature("comment", kNames, 1, 1);
    PyObject* v[1] = {nullptr};
    KruxC14N* self = boundTarget(op, kSignature, args, nargs, kwnames, v);
    if (!self) return nullptr;
    if (!self->withComments || self->ignoredDepth) Py_RETURN_NONE;
    if (beforeOutsideNode(self) < 0) return nullptr;
    // comment text is written as it is: a comment holds no references
    Ref<> text = steal(textForOutput(v[0]));
    Ref<> comment = text ? steal(PyUnicode_FromFormat("<!--%U-->", text.get())) : Ref<>();
    if (!comment || emit(self, comment.get()) < 0) return nullptr;
    if (!self->rootSeen && emitString(self, "\n") < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* targetPi(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"target", "data"};
    static constexpr Signature kSignature = signature("pi", kNames, 2, 2);
    PyObject* v[2] = {nullptr, nullptr};
    KruxC14N* self = boundTarget(op, kSignature, args, nargs, kwnames, v);
    if (!self) return nullptr;
    if (self->ignoredDepth) Py_RETURN_NONE;
    if (beforeOutsideNode(self) < 0) return nullptr;
    int hasData = PyObject_IsTrue(v[1]);
    if (hasData < 0) return nullptr;
    Ref<> pi;
    if (hasData) {
        // PI data is written as it is, like comment text: a processing instruction holds no references
        Ref<> text = steal(textForOutput(v[1]));
        if (!text) return nullptr;
        pi = steal(PyUnicode_FromFormat("<?%S %S?>", v[0], text.get()));
    } else {
        pi = steal(PyUnicode_FromFormat("<?%S?>", v[0]));
    }
    if (!pi || emit(self, pi.get()) < 0) return nullptr;
    if (!self->rootSeen && emitString(self, "\n") < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* targetClose(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

int targetTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxC14N* self = asTarget(op);
    Py_VISIT(self->write);
    Py_VISIT(self->data);
    Py_VISIT(self->qnameAwareTags);
    Py_VISIT(self->qnameAwareAttrs);
    Py_VISIT(self->declaredNsStack);
    Py_VISIT(self->nsStack);
    Py_VISIT(self->prefixMap);
    Py_VISIT(self->preserveSpace);
    Py_VISIT(self->pendingStart);
    Py_VISIT(self->excludeTags);
    Py_VISIT(self->excludeAttrs);
    Py_VISIT(self->collector);
    Py_VISIT(self->qnameCache);
    Py_VISIT(self->attributeCache);
    Py_VISIT(self->openNames);
    return 0;
}

int targetClear(PyObject* op) noexcept {
    KruxC14N* self = asTarget(op);
    Py_CLEAR(self->write);
    Py_CLEAR(self->data);
    Py_CLEAR(self->qnameAwareTags);
    Py_CLEAR(self->qnameAwareAttrs);
    Py_CLEAR(self->declaredNsStack);
    Py_CLEAR(self->nsStack);
    Py_CLEAR(self->prefixMap);
    Py_CLEAR(self->preserveSpace);
    Py_CLEAR(self->pendingStart);
    Py_CLEAR(self->excludeTags);
    Py_CLEAR(self->excludeAttrs);
    self->declaredUsed = ScopeIndex();
    self->nsUsed = ScopeIndex();
    self->declaredIndex.off();
    self->nsIndex.off();
    Py_CLEAR(self->collector);
    Py_CLEAR(self->qnameCache);
    Py_CLEAR(self->attributeCache);
    Py_CLEAR(self->openNames);
    return 0;
}

void targetDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    targetClear(op);
    std::destroy_at(&asTarget(op)->declaredUsed);
    std::destroy_at(&asTarget(op)->nsUsed);
    std::destroy_at(&asTarget(op)->declaredIndex);
    std::destroy_at(&asTarget(op)->nsIndex);
    Py_TYPE(op)->tp_free(op);
}

PyMethodDef targetMethods[] = {
    {"data", asCFunction(targetData), METH_FASTCALL | METH_KEYWORDS, "data($self, data)\n--\n\n"},
    {"start_ns", asCFunction(targetStartNs), METH_FASTCALL | METH_KEYWORDS, "start_ns($self, prefix, uri)\n--\n\n"},
    {"start", asCFunction(targetStart), METH_FASTCALL | METH_KEYWORDS, "start($self, tag, attrs)\n--\n\n"},
    {"end", asCFunction(targetEnd), METH_FASTCALL | METH_KEYWORDS, "end($self, tag)\n--\n\n"},
    {"comment", asCFunction(targetComment), METH_FASTCALL | METH_KEYWORDS, "comment($self, text)\n--\n\n"},
    {"pi", asCFunction(targetPi), METH_FASTCALL | METH_KEYWORDS, "pi($self, target, data)\n--\n\n"},
    {"close", targetClose, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject KruxC14NWriterTargetType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.C14NWriterTarget",
    .tp_basicsize = sizeof(KruxC14NWriterTarget),
    .tp_dealloc = targetDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "C14NWriterTarget(write, *, with_comments=False, strip_text=False, rewrite_prefixes=False, "
              "qname_aware_tags=None, qname_aware_attrs=None, exclude_attrs=None, exclude_tags=None)\n--\n\n"
              "A parser target that writes what it receives as Canonical XML 2.0 text, handed to the\n"
              "*write* callable piece by piece.\n\n"
              "*with_comments* keeps comments, *strip_text* strips whitespace around text (except under\n"
              "xml:space=\"preserve\"), *rewrite_prefixes* replaces namespace prefixes by generated ones\n"
              "(\"n\" and a number).  *qname_aware_tags* and *qname_aware_attrs* name the elements and\n"
              "attributes whose text or value is a prefixed name that follows the output's prefixes.\n"
              "*exclude_attrs* and *exclude_tags* name attributes and elements (with their content) to leave out.",
    .tp_traverse = targetTraverse,
    .tp_clear = targetClear,
    .tp_methods = targetMethods,
    .tp_init = targetInit,
    .tp_new = targetNew,
};

PyObject* newC14NWriterTarget(PyObject* write, bool withComments, bool stripText) noexcept {
    Ref<> args = steal(PyTuple_Pack(1, write));
    Ref<> kwargs = steal(Py_BuildValue("{sOsO}", "with_comments", withComments ? Py_True : Py_False, "strip_text",
                                       stripText ? Py_True : Py_False));
    if (!args || !kwargs) return nullptr;
    return PyObject_Call(reinterpret_cast<PyObject*>(&KruxC14NWriterTargetType), args.get(), kwargs.get());
}

PyObject* openUtf8File(PyObject* file, PyObject* compression) noexcept {
    if (!c14n2State.openUtf8File) {
        PyErr_SetString(PyExc_RuntimeError, "krux.arbo is not initialised (_open_utf8_file)");
        return nullptr;
    }
    Ref<> args = steal(PyTuple_Pack(1, file));
    Ref<> kwargs = steal(Py_BuildValue("{sO}", "compression", compression));
    if (!args || !kwargs) return nullptr;
    return PyObject_Call(c14n2State.openUtf8File, args.get(), kwargs.get());
}

// ---- canonicalize ----------------------------------------------------------------------------------------

namespace {

// The name under which the parser asks for the document at source, or None when it reads it otherwise.
PyObject* documentUrlOf(PyObject* source) noexcept {
    if (!source || source == Py_None) Py_RETURN_NONE;
    Ref<> path = steal(getFSPathOrObject(source));
    if (!path) return nullptr;
    if (PyUnicode_Check(path.get())) return path.release();
    if (PyBytes_Check(path.get())) return PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.get()),
                                                                           PyBytes_GET_SIZE(path.get()));
    Py_RETURN_NONE;
}

// A new XMLParser with the target, attribute defaults and no ID table, which reads no external DTD.
PyObject* canonicalizeParser(PyObject* target, PyObject* source) noexcept {
    Ref<> args = steal(PyTuple_New(0));
    Ref<> kwargs = steal(Py_BuildValue("{sOsOsO}", "target", target, "attribute_defaults", Py_True, "collect_ids",
                                       Py_False));
    if (!args || !kwargs) return nullptr;
    Ref<> parser = steal(PyObject_Call(reinterpret_cast<PyObject*>(&KruxXMLParserType), args.get(), kwargs.get()));
    if (!parser) return nullptr;
    // the input must not choose a local file to read: its external DTD reads as empty
    Ref<> documentUrl = steal(documentUrlOf(source));
    Ref<> resolver = documentUrl ? steal(PyObject_CallOneArg(c14n2State.noExternalSubset, documentUrl.get())) : Ref<>();
    Ref<> resolvers = resolver ? steal(PyObject_GetAttrString(parser.get(), "resolvers")) : Ref<>();
    Ref<> added = resolvers ? steal(PyObject_CallMethod(resolvers.get(), "add", "O", resolver.get())) : Ref<>();
    if (!added) return nullptr;
    return parser.release();
}

PyObject* canonicalizeFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const char* kNames[] = {"xml_data", "out", "from_file"};
    static constexpr Signature kSignature = signature("canonicalize", kNames, 1, 0);
    PyObject* v[3] = {Py_None, Py_None, Py_None};
    Ref<> options;
    if (parseArguments(kSignature, args, nargs, kwnames, v, &options) < 0) return nullptr;
    PyObject* xmlData = v[0];
    PyObject* fromFile = v[2];
    if (xmlData == Py_None && fromFile == Py_None) {
        PyErr_SetString(PyExc_ValueError, msg::kNoInput);
        return nullptr;
    }
    // without an out, the text is collected and returned at the end
    Ref<> pieces;
    Ref<> write;
    if (v[1] == Py_None) {
        pieces = steal(newTextCollector(true));
        write = pieces ? steal(PyObject_GetAttrString(pieces.get(), "write")) : Ref<>();
    } else {
        write = steal(PyObject_GetAttrString(v[1], "write"));
    }
    if (!write) return nullptr;
    Ref<> targetArgs = steal(PyTuple_Pack(1, write.get()));
    Ref<> keywords = steal(options ? PyDict_Copy(options.get()) : PyDict_New());
    if (!targetArgs || !keywords) return nullptr;
    Ref<> target = steal(PyObject_Call(reinterpret_cast<PyObject*>(&KruxC14NWriterTargetType), targetArgs.get(),
                                       keywords.get()));
    if (!target) return nullptr;

    if (xmlData != Py_None && !PyUnicode_Check(xmlData)) {
        Ref<> replayed = steal(treeToTarget(xmlData, target.get(), true));
        if (!replayed) return nullptr;
    } else {
        Ref<> parser = steal(canonicalizeParser(target.get(), xmlData == Py_None ? fromFile : nullptr));
        if (!parser) return nullptr;
        if (xmlData != Py_None) {
            auto* feedParser = reinterpret_cast<KruxFeedParser*>(parser.get());
            auto* ops = reinterpret_cast<const FeedParserOps*>(feedParser->base.ops);
            Ref<> fed = steal(ops->feed(feedParser, xmlData));
            if (!fed) return nullptr;
            Ref<> closed = steal(ops->close(feedParser));
            if (!closed) return nullptr;
        } else {
            Ref<> parsed = steal(parseDocument(fromFile, parser.get(), Py_None));
            if (!parsed) {
                Ref<> result = steal(takeTargetParserResult());
                if (!result) return nullptr;
            }
        }
    }
    if (!pieces) Py_RETURN_NONE;
    return collectedText(pieces.get());
}

PyMethodDef canonicalizeDef = {
    "canonicalize", asCFunction(canonicalizeFunc), METH_FASTCALL | METH_KEYWORDS,
    "canonicalize(xml_data=None, *, out=None, from_file=None, **options)\n--\n\n"
    "Convert XML to its C14N 2.0 serialised form.\n\n"
    "The input is *xml_data*, XML text (str) or an element or element tree, or else *from_file*,\n"
    "a file name, path, URL or file-like object.  The canonical text goes to *out*, an object with\n"
    "a write() method that takes text, and is returned as a str when *out* is None.\n\n"
    "Further keyword arguments are the options of C14NWriterTarget.  An external DTD that the\n"
    "input names is not read; to canonicalise with its attribute defaults, parse the document\n"
    "with a parser that loads it and pass the tree."};

PyObject* escapeCdataFunc(PyObject*, PyObject* value) noexcept { return escapeCdata(value); }
PyObject* escapeAttribFunc(PyObject*, PyObject* value) noexcept { return escapeAttrib(value); }
PyObject* raiseSerializationErrorFunc(PyObject*, PyObject* value) noexcept {
    PyErr_Format(PyExc_TypeError, msg::kCannotSerialize, value, Py_TYPE(value)->tp_name);
    return nullptr;
}
PyObject* fsPathOrObjectFunc(PyObject*, PyObject* value) noexcept { return getFSPathOrObject(value); }

PyMethodDef helperDefs[] = {
    {"_escape_cdata_c14n", escapeCdataFunc, METH_O, "_escape_cdata_c14n(text, /)\n--\n\n"},
    {"_escape_attrib_c14n", escapeAttribFunc, METH_O, "_escape_attrib_c14n(text, /)\n--\n\n"},
    {"_raise_serialization_error", raiseSerializationErrorFunc, METH_O, "_raise_serialization_error(text, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef fsPathDef = {"_getFSPathOrObject", fsPathOrObjectFunc, METH_O, nullptr};

}  // namespace

int readyC14NWriterTargetType(PyObject* module) noexcept {
    if (readyType(module, &KruxUtf8CollectorType, nullptr, false) < 0) return -1;
    return readyType(module, &KruxC14NWriterTargetType, &targetOps, true);
}

int initC14N2(PyObject* module) noexcept {
    if (keepGlobal(&c14n2State.xmlSpace, PyUnicode_FromFormat("{%s}space", kXmlNamespace)) < 0) return -1;

    Ref<> moduleName = steal(PyModule_GetNameObject(module));
    if (!moduleName) return -1;
    for (PyMethodDef* def = helperDefs; def->ml_name; ++def) {
        Ref<> function = steal(PyCFunction_NewEx(def, nullptr, moduleName.get()));
        if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) return -1;
    }
    Ref<> canonicalize = steal(PyCFunction_NewEx(&canonicalizeDef, nullptr, moduleName.get()));
    if (!canonicalize || PyModule_AddObjectRef(module, "canonicalize", canonicalize.get()) < 0) return -1;

    Ref<> resolver = steal(PyObject_GetAttrString(module, "Resolver"));
    if (!resolver) return -1;
    Ref<> fsPath = steal(PyCFunction_New(&fsPathDef, nullptr));
    if (!fsPath) return -1;
    Ref<> globals = steal(Py_BuildValue("{sOsOsO}", "utf8_writer", utf8WriterClass(), "_getFSPathOrObject",
                                        fsPath.get(), "Resolver", resolver.get()));
    if (!globals) return -1;
    Ref<> ns = steal(runBody("c14n2_helpers", globals.get()));
    if (!ns) return -1;
    Ref<> iterNamespaces = steal(bodyName(ns.get(), "_iter_namespaces"));
    if (!iterNamespaces) return -1;
    if (keepGlobal(&c14n2State.openUtf8File, bodyName(ns.get(), "_open_utf8_file")) < 0) return -1;
    if (keepGlobal(&c14n2State.noExternalSubset, bodyName(ns.get(), "_NoExternalSubset")) < 0) return -1;
    if (PyModule_AddObjectRef(module, "_open_utf8_file", c14n2State.openUtf8File) < 0) return -1;
    if (PyDict_SetItemString(KruxC14NWriterTargetType.tp_dict, "_iter_namespaces", iterNamespaces.get()) < 0)
        return -1;
    PyType_Modified(&KruxC14NWriterTargetType);
    return 0;
}

}  // namespace krux
