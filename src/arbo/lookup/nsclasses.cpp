// Namespace registries: a dict-like object per namespace, keyed by UTF-8 local names, that also works
// as a decorator. Class registries feed ElementNamespaceClassLookup; the process-wide function registries
// (FunctionNamespace) feed every XPath and XSLT evaluation context.
#include "arbo/lookup/nsclasses.h"

#include <cstdint>
#include <cstring>

#include "arbo/tree/treehelpers.h"
#include "core/args.h"
#include "arbo/base/arbo_names.h"
#include "arbo/lookup/classlookup.h"
#include "arbo/base/startup.h"
#include "arbo/tree/proxy.h"
#include "core/compat_python.h"
#include "core/ref.h"
#include "arbo/errors/xmlerror.h"

namespace krux {

namespace msg {
// Raised as a KeyError both for a name missing from a registry and for a registry or lookup whose
// dict the collector has already cleared.
constexpr char kNotRegistered[] = "Name not registered.";
// The %.200s bounds the type name copied into the message. The base registry and its subclasses
// without their own assignment slot report it this way.
constexpr char kNoAssignment[] = "Subscript assignment not supported by %.200s";
constexpr char kNotElementClass[] = "Registered element classes must be subtypes of ElementBase";
constexpr char kNotCallable[] = "Registered functions must be callable.";
constexpr char kEmptyName[] = "extensions must have non empty names";
constexpr char kNotFunctionRegistry[] = "Expected %.200s, got %.200s";
constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
constexpr char kChangedSize[] = "dictionary changed size during iteration";
// Mirrors Python's own tuple-unpacking wording, so update() fails like a plain `for name, obj in
// items` loop would; the count is 0 or 1.
constexpr char kTooFewValues[] = "not enough values to unpack (expected 2, got %d)";
constexpr char kTooManyValues[] = "too many values to unpack (expected 2)";
}  // namespace msg

namespace {

// ---- module state of this unit ------------------------------------------------------------------------
struct NsClassesState {
    // Keys are made by getOrCreateRegistry: UTF-8 bytes of a non-empty URI, or None for None and
    // the empty string.
    PyObject* functionNamespaceRegistries = nullptr;  // strong: dict namespace key -> _XPathFunctionNamespaceRegistry
    // Used by the decorator form: registry("name") returns partial(deco, "name"), which registers
    // whatever it is applied to.
    PyObject* partial = nullptr;                      // strong: functools.partial, for the decorator form
} nsClassesState;

// A plain cast without a check; callers must know op is a _NamespaceRegistry or a subtype.
KruxNamespaceRegistry* asRegistry(PyObject* op) noexcept { return reinterpret_cast<KruxNamespaceRegistry*>(op); }
// Only valid once isXPathRegistry or the type is known. The XPath struct keeps the base registry
// as its first member (r->base), so both casts share the common fields.
KruxXPathFunctionNamespaceRegistry* asXPathRegistry(PyObject* op) noexcept {
    return reinterpret_cast<KruxXPathFunctionNamespaceRegistry*>(op);
}
bool isXPathRegistry(PyObject* op) noexcept { return PyObject_TypeCheck(op, &KruxXPathFunctionNamespaceRegistryType); }

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- string indexes ----------------------------------------------------------------------------------------

}  // namespace

// The entries of a dict with bytes (and None) keys, findable by C string without making a bytes object:
// the class lookup runs for every new proxy. Keys and values are borrowed from the dict; an index is
// used only while its owner's version is the one it was built for.
struct StringIndex {
    // One open-addressing slot. The key pointer borrows the bytes object's buffer inside the owner
    // dict, so the slot is only usable while that dict entry still exists.
    struct Slot {
        const char* key;  // nullptr: empty slot
        size_t length;
        size_t hash;
        PyObject* value;
    };
    unsigned long long version;  // owner's version when built
    size_t mask;                 // slots - 1, slots a power of two
    PyObject* noneValue;         // value of the None key, or nullptr
    Slot slots[1];               // mask + 1 of them
};

namespace {

unsigned long long gVersionCounter = 0;  // source of the versions of registries and lookups

// Pre-increment on a process-wide counter. Each call yields a value no earlier call produced, so
// an index stamped for one owner's old version never matches any later version.
unsigned long long nextVersion() noexcept { return ++gVersionCounter; }

// A word at a time: names and namespace URIs are short, and this runs twice per new proxy.
size_t hashString(const char* s, size_t length) noexcept {
    // Seeding with the length keeps a short string apart from a longer one whose tail is padded
    // with zero bytes. For example, "ab" and "ab\0" pack the same tail word but start from
    // different seeds.
    uint64_t h = length * 0x9E3779B97F4A7C15ull;
    auto mix = [&h](uint64_t word) noexcept {
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    };
    // memcpy reads each 8-byte word without an alignment requirement. A 10-byte name takes one
    // pass here, then its last 2 bytes go to the tail step.
    for (; length >= 8; s += 8, length -= 8) {
        uint64_t word;
        std::memcpy(&word, s, 8);
        mix(word);
    }
    // The tail bytes are packed with byte i at bit 8*i, so a 3-byte rest "xyz" becomes x | y<<8 |
    // z<<16 before its single mix.
    if (length) {
        uint64_t word = 0;
        for (size_t i = 0; i < length; ++i) word |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
        mix(word);
    }
    return static_cast<size_t>(h);
}

// Takes the pointer by reference and nulls it, so the owner's field can never dangle after a free.
void freeIndex(StringIndex*& index) noexcept {
    PyMem_Free(index);
    index = nullptr;
}

// A new index of dict for version; nullptr when memory ran out (callers then use the dict itself).
StringIndex* buildIndex(PyObject* dict, unsigned long long version) noexcept {
    // The slot count is the smallest power of two, at least 8, that is no less than twice the
    // entry count. For 5 entries 8 < 10 gives 16; at most half the slots are ever full, so probing
    // always reaches an empty slot.
    size_t slots = 8;
    while (slots < 2 * static_cast<size_t>(PyDict_GET_SIZE(dict))) slots *= 2;
    // Calloc zeroes every key (marking the slot empty) and noneValue. One slot already lies inside
    // sizeof(StringIndex), hence slots - 1 extra.
    auto* index = static_cast<StringIndex*>(PyMem_Calloc(1, sizeof(StringIndex) + (slots - 1) * sizeof(StringIndex::Slot)));
    if (!index) return nullptr;
    index->version = version;
    index->mask = slots - 1;
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed
    while (PyDict_Next(dict, &pos, &key, &value)) {
        // The None key does not go in a slot: it answers nodes with no namespace, or names with no
        // class of their own, through noneValue.
        if (key == Py_None) {
            index->noneValue = value;
            continue;
        }
        // Keys of other types are not indexed. Names set through nameKey and getOrCreateRegistry
        // are always bytes or None.
        if (!PyBytes_Check(key)) continue;
        const char* s = PyBytes_AS_STRING(key);
        size_t length = static_cast<size_t>(PyBytes_GET_SIZE(key));
        size_t hash = hashString(s, length);
        size_t i = hash & index->mask;
        while (index->slots[i].key) i = (i + 1) & index->mask;
        index->slots[i] = {s, length, hash, value};
    }
    return index;
}

// The index of dict for version, rebuilt when stale; nullptr when it cannot be built.
StringIndex* currentIndex(StringIndex*& index, PyObject* dict, unsigned long long version) noexcept {
    // An index is reused only while its stamp equals the owner's current version. Any bump by
    // entriesChanged or by a lookup's get_namespace forces a rebuild here.
    if (index && index->version == version) return index;
    freeIndex(index);
    // A null dict (owner cleared by the collector) leaves index null. The caller then takes the
    // dict path, which copes with missing dicts.
    if (dict) index = buildIndex(dict, version);
    return index;
}

// The value under the NUL-terminated key s, borrowed; nullptr when absent.
PyObject* findInIndex(const StringIndex* index, const char* s) noexcept {
    // The C string stops at its first NUL, so only keys without an embedded NUL can be matched
    // from here.
    size_t length = std::strlen(s);
    size_t hash = hashString(s, length);
    // loop invariant: every slot before i on the probe path holds another key
    for (size_t i = hash & index->mask;; i = (i + 1) & index->mask) {
        const StringIndex::Slot& slot = index->slots[i];
        // An empty slot on the probe path means the key was never inserted; the half-empty table
        // ensures one is met.
        if (!slot.key) return nullptr;
        // The hash and length are compared before memcmp, so most non-matching slots cost no byte
        // comparison.
        if (slot.hash == hash && slot.length == length && std::memcmp(slot.key, s, length) == 0) return slot.value;
    }
}

// Marks a registry's entries as changed: any index built before no longer serves.
void entriesChanged(KruxNamespaceRegistry* self) noexcept { self->version = nextVersion(); }

// A registry name as its key: None stays None, everything else is checked UTF-8 bytes.
PyObject* nameKey(PyObject* name) noexcept { return utf8OrNone(name); }

// ---- C operations -------------------------------------------------------------------------------------

PyObject* registryGet(KruxNamespaceRegistry* self, PyObject* name) noexcept {
    // Borrowed and null without exception when absent, so a missing name becomes a KeyError while
    // a failing key hash keeps its own error.
    PyObject* entry = PyDict_GetItemWithError(self->entries, name);  // borrowed
    if (!entry) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, msg::kNotRegistered);
        return nullptr;
    }
    return newRef(entry);
}

PyObject* registryGetForString(KruxNamespaceRegistry* self, const char* name) noexcept {
    // Dispatches through self->ops->get rather than calling registryGet, so a registry carrying
    // other ops is consulted the same way.
    Ref<> key = steal(PyBytes_FromString(name));
    if (!key) return nullptr;
    return self->ops->get(self, key.get());
}

constexpr NamespaceRegistryOps namespaceRegistryOps = {registryGet, registryGetForString};

// ---- creation and lifetime ----------------------------------------------------------------------------

PyObject* registryNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // The dict is made before the object, so a failed tp_alloc only drops the dict through Ref.
    Ref<> entries = steal(PyDict_New());
    if (!entries) return nullptr;
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KruxNamespaceRegistry* self = asRegistry(op);
    // Every field gets a valid value here, even if __init__ never runs or fails later. None stands
    // for no URI, and nsUriPtr stays null to match.
    self->ops = &namespaceRegistryOps;
    self->nsUri = newRef(Py_None);
    self->nsUriUtf8 = newRef(Py_None);
    self->entries = entries.release();
    self->nsUriPtr = nullptr;
    self->version = nextVersion();
    self->index = nullptr;
    // Only the XPath subtype's struct has prefix fields, so they are set only when type derives
    // from it.
    if (PyType_IsSubtype(type, &KruxXPathFunctionNamespaceRegistryType)) {
        asXPathRegistry(op)->prefix = newRef(Py_None);
        asXPathRegistry(op)->prefixUtf8 = newRef(Py_None);
    }
    return op;
}

int registryInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"ns_uri"};
    PyObject* nsUri = nullptr;
    // Exactly one argument, ns_uri, positional or by keyword.
    if (parseTupleArguments(signature("__init__", keywords, 1, 1), args, kwargs, &nsUri) < 0) return -1;
    // Converted before anything changes, so a bad URI leaves the registry as it was.
    Ref<> utf = steal(utf8OrNone(nsUri));
    if (!utf) return -1;
    Ref<> entries = steal(PyDict_New());
    if (!entries) return -1;
    KruxNamespaceRegistry* self = asRegistry(op);
    // the pointer and the bytes it points into change together; the old values go last
    Ref<> oldUri = steal(self->nsUri);
    Ref<> oldUtf = steal(self->nsUriUtf8);
    // Bumped before the old entries go, because the current index borrows keys and values from
    // that dict. Calling __init__ again also starts over with an empty registry.
    entriesChanged(self);
    Ref<> oldEntries = steal(self->entries);
    self->nsUri = newRef(nsUri);
    // nsUriPtr points into the bytes now owned by nsUriUtf8; it stays valid as long as that field
    // is not replaced.
    self->nsUriPtr = utf.get() == Py_None ? nullptr : PyBytes_AS_STRING(utf.get());
    self->nsUriUtf8 = utf.release();
    self->entries = entries.release();
    return 0;
}

int registryTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    KruxNamespaceRegistry* self = asRegistry(op);
    Py_VISIT(self->nsUri);
    Py_VISIT(self->nsUriUtf8);
    Py_VISIT(self->entries);
    // The prefix fields exist only in the XPath struct, so they are visited only for that type.
    if (isXPathRegistry(op)) {
        Py_VISIT(asXPathRegistry(op)->prefix);
        Py_VISIT(asXPathRegistry(op)->prefixUtf8);
    }
    return 0;
}

// Only the entries can hold a cycle; the URI and prefix are plain text.
int registryClearSlot(PyObject* op) noexcept {
    // The version changes first, so no index borrowing from the cleared dict can be reused. Later
    // lookups see null entries and take the slow path.
    entriesChanged(asRegistry(op));
    Py_CLEAR(asRegistry(op)->entries);
    return 0;
}

void registryDealloc(PyObject* op) noexcept {
    // Untracked first so the collector never walks the half-freed object.
    PyObject_GC_UnTrack(op);
    KruxNamespaceRegistry* self = asRegistry(op);
    // Nulled with the bytes it points into, keeping the pointer and its owner in step.
    self->nsUriPtr = nullptr;
    Py_CLEAR(self->nsUri);
    Py_CLEAR(self->nsUriUtf8);
    Py_CLEAR(self->entries);
    // The index is plain memory borrowing from entries. It is freed outright, and Py_CLEAR on
    // entries never reads it.
    freeIndex(self->index);
    if (isXPathRegistry(op)) {
        Py_CLEAR(asXPathRegistry(op)->prefix);
        Py_CLEAR(asXPathRegistry(op)->prefixUtf8);
    }
    Py_TYPE(op)->tp_free(op);
}

// The entries dict; a registry emptied by the collector raises instead of crashing.
PyObject* entriesOf(KruxNamespaceRegistry* self) noexcept {
    if (!self->entries) PyErr_SetString(PyExc_KeyError, msg::kNotRegistered);
    return self->entries;
}

// ---- mapping protocol ---------------------------------------------------------------------------------

PyObject* registrySubscript(PyObject* op, PyObject* name) noexcept {
    KruxNamespaceRegistry* self = asRegistry(op);
    // nameKey turns str into UTF-8 bytes, so r["movie"] and r[b"movie"] reach the same entry; None
    // stays the default-class key.
    Ref<> key = steal(nameKey(name));
    if (!key || !entriesOf(self)) return nullptr;
    return self->ops->get(self, key.get());
}

int registryDelete(KruxNamespaceRegistry* self, PyObject* name) noexcept {
    Ref<> key = steal(nameKey(name));
    if (!key || !entriesOf(self)) return -1;
    // invalid before the change (dropping the old value may run code) and after it
    entriesChanged(self);
    // Deleting a missing name gives the dict's own KeyError; the version is bumped either way.
    int rc = PyDict_DelItem(self->entries, key.get());
    entriesChanged(self);
    return rc;
}

int registryStore(KruxNamespaceRegistry* self, PyObject* key, PyObject* value) noexcept {
    if (!entriesOf(self)) return -1;
    // Same two-sided bump as deletion: replacing a value may run a finaliser that looks a class up
    // and rebuilds the index midway.
    entriesChanged(self);
    int rc = PyDict_SetItem(self->entries, key, value);
    entriesChanged(self);
    return rc;
}

int registryAssign(PyObject* op, PyObject* name, PyObject* value) noexcept {
    // The base registry accepts only deletion. Storing needs a subtype that knows which values are
    // valid.
    if (!value) return registryDelete(asRegistry(op), name);
    PyErr_Format(PyExc_NotImplementedError, msg::kNoAssignment, Py_TYPE(op)->tp_name);
    return -1;
}

int classRegistryAssign(PyObject* op, PyObject* name, PyObject* value) noexcept {
    if (!value) return registryDelete(asRegistry(op), name);
    // Only ElementBase subclasses are accepted, while the key may be None. A None entry becomes
    // the registry's default class for names without their own.
    if (!PyType_Check(value) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value), &KruxElementBaseType)) {
        PyErr_SetString(errorsState.namespaceRegistryError, msg::kNotElementClass);
        return -1;
    }
    Ref<> key = steal(nameKey(name));
    if (!key) return -1;
    return registryStore(asRegistry(op), key.get(), value);
}

int functionRegistryAssign(PyObject* op, PyObject* name, PyObject* value) noexcept {
    if (!value) return registryDelete(asRegistry(op), name);
    if (!PyCallable_Check(value)) {
        PyErr_SetString(errorsState.namespaceRegistryError, msg::kNotCallable);
        return -1;
    }
    // Checked after the callable test. None, "" and b"" are all rejected here, so a function
    // registry never holds a None key.
    int named = PyObject_IsTrue(name);
    if (named < 0) return -1;
    if (!named) {
        PyErr_SetString(PyExc_ValueError, msg::kEmptyName);
        return -1;
    }
    // utf8 rather than nameKey: None cannot reach here, so no None case is needed.
    Ref<> key = steal(utf8(name));
    if (!key) return -1;
    return registryStore(asRegistry(op), key.get(), value);
}

PyObject* registryIter(PyObject* op) noexcept {
    KruxNamespaceRegistry* self = asRegistry(op);
    if (!entriesOf(self)) return nullptr;
    // Iterating the dict yields its keys, which are the bytes and None keys stored, not the names
    // as given.
    return PyObject_GetIter(self->entries);
}

// ---- decorator ----------------------------------------------------------------------------------------

PyObject* registryCall(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"obj"};
    PyObject* obj = nullptr;
    if (parseTupleArguments(signature("__call__", keywords, 1, 1), args, kwargs, &obj) < 0) return nullptr;
    // With a string, bytes or None the call is @registry("name") and returns partial(deco, obj);
    // with anything else it is plain @registry.
    if (obj == Py_None || PyUnicode_Check(obj) || PyBytes_Check(obj)) {
        // @registry("name"): a callable that registers its argument under that name
        Ref<> deco = steal(PyObject_GetAttrString(op, "_NamespaceRegistry__deco"));
        if (!deco) return nullptr;
        return PyObject_CallFunctionObjArgs(nsClassesState.partial, deco.get(), obj, nullptr);
    }
    // obj is registered under its own __name__. SetItem goes through the type's assignment slot,
    // so that registry's checks apply.
    Ref<> name = steal(PyObject_GetAttrString(obj, "__name__"));
    if (!name || PyObject_SetItem(op, name.get(), obj) < 0) return nullptr;
    // The decorated object is returned unchanged, so the decorated name stays bound to it.
    return newRef(obj);
}

PyObject* registryDeco(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"name", "obj"};
    PyObject* v[2] = {nullptr, nullptr};
    if (parseArguments(signature("_NamespaceRegistry__deco", names, 2, 2), args, nargs, kwnames, v) < 0) return nullptr;
    // v[0] is the name bound by partial and v[1] the decorated object. The type's assignment
    // checks run here too.
    if (PyObject_SetItem(op, v[0], v[1]) < 0) return nullptr;
    return newRef(v[1]);
}

// ---- methods ------------------------------------------------------------------------------------------

PyObject* registryItems(PyObject* op, PyObject*) noexcept {
    KruxNamespaceRegistry* self = asRegistry(op);
    if (!entriesOf(self)) return nullptr;
    // A fresh list of (key, value) pairs with the stored bytes or None keys.
    return PyDict_Items(self->entries);
}

PyObject* registryIteritems(PyObject* op, PyObject*) noexcept {
    Ref<> items = steal(registryItems(op, nullptr));
    if (!items) return nullptr;
    // Iterates over a snapshot list, so changing the registry while iterating does not disturb it.
    return PyObject_GetIter(items.get());
}

PyObject* registryClear(PyObject* op, PyObject*) noexcept {
    KruxNamespaceRegistry* self = asRegistry(op);
    if (!entriesOf(self)) return nullptr;
    // Clearing drops every value and may run finalisers, so the version is bumped on both sides as
    // in deletion.
    entriesChanged(self);
    PyDict_Clear(self->entries);
    entriesChanged(self);
    Py_RETURN_NONE;
}

// Forgiving bulk registration from vars()/globals(): private names and non-callables are skipped.
PyObject* registryUpdate(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"class_dict_iterable"};
    PyObject* v[1] = {nullptr};
    if (parseArguments(signature("update", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    // A dict or anything with items() is turned into its items. Otherwise the argument itself must
    // yield two-item pairs.
    Ref<> source = borrow(v[0]);
    int hasItems = compat::hasAttrString(source.get(), "items");
    if (hasItems < 0) return nullptr;
    if (hasItems) {
        source = steal(PyObject_CallMethod(source.get(), "items", nullptr));
        if (!source) return nullptr;
    }
    Ref<> it = steal(PyObject_GetIter(source.get()));
    if (!it) return nullptr;
    while (Ref<> item = steal(PyIter_Next(it.get()))) {
        Ref<> pairIt = steal(PyObject_GetIter(item.get()));
        if (!pairIt) return nullptr;
        Ref<> name = steal(PyIter_Next(pairIt.get()));
        // The second value is read only if the first was, keeping an iterator error from the first
        // read.
        Ref<> obj = name ? steal(PyIter_Next(pairIt.get())) : Ref<>();
        if (!obj) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, msg::kTooFewValues, name ? 1 : 0);
            return nullptr;
        }
        // A third item, or an error raised while checking for one, ends the update; both cases
        // leave an exception set.
        Ref<> extra = steal(PyIter_Next(pairIt.get()));
        if (extra || PyErr_Occurred()) {
            if (extra) PyErr_SetString(PyExc_ValueError, msg::kTooManyValues);
            return nullptr;
        }
        if (name.get() != Py_None) {
            // A one-item slice instead of an index, so an empty name gives an empty result rather
            // than an IndexError and counts as public.
            Ref<> first = steal(PySequence_GetSlice(name.get(), 0, 1));
            if (!first) return nullptr;
            int isPrivate = PyObject_RichCompareBool(first.get(), arboNames.underscore, Py_EQ);
            if (isPrivate < 0) return nullptr;
            if (isPrivate) continue;
        }
        // Only this check is silent. The registry's own assignment checks, such as the ElementBase
        // test, still raise and end the update.
        if (!PyCallable_Check(obj.get())) continue;
        if (PyObject_SetItem(op, name.get(), obj.get()) < 0) return nullptr;
    }
    // PyIter_Next returns null both at the end and on error, so an error raised by the iterator is
    // told apart here.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* classRegistryRepr(PyObject* op) noexcept {
    // %R shows the URI object as it was passed to __init__, not its UTF-8 form.
    return PyUnicode_FromFormat("Namespace(%R)", asRegistry(op)->nsUri);
}

PyObject* functionRegistryRepr(PyObject* op) noexcept {
    return PyUnicode_FromFormat("FunctionNamespace(%R)", asRegistry(op)->nsUri);
}

// ---- the XPath prefix ---------------------------------------------------------------------------------

PyObject* prefixGet(PyObject* op, void*) noexcept {
    PyObject* prefix = asXPathRegistry(op)->prefix;
    // An unset prefix reads as an empty str, so callers always get a string back.
    if (prefix == Py_None) return PyUnicode_New(0, 0);
    return newRef(prefix);
}

int prefixSet(PyObject* op, PyObject* value, void*) noexcept {
    KruxXPathFunctionNamespaceRegistry* self = asXPathRegistry(op);
    // Deletion, None and the empty string or bytes all reset the prefix to None, which
    // findAllExtensionPrefixes then skips.
    Ref<> prefix = none();
    Ref<> utf = none();
    if (value && value != Py_None) {
        int truth = PyObject_IsTrue(value);
        if (truth < 0) return -1;
        if (truth || !(PyUnicode_Check(value) || PyBytes_Check(value))) {
            // any value but the empty string is stored as given
            if (!(utf = steal(utf8(value)))) return -1;
            prefix = borrow(value);
        }
    }
    // The old values are released only after both new ones are in place, so code they run sees a
    // consistent prefix pair.
    Ref<> oldPrefix = steal(self->prefix);
    Ref<> oldUtf = steal(self->prefixUtf8);
    self->prefix = prefix.release();
    self->prefixUtf8 = utf.release();
    return 0;
}

PyMethodDef registryMethods[] = {
    {"_NamespaceRegistry__deco", asCFunction(registryDeco), METH_FASTCALL | METH_KEYWORDS,
     "_NamespaceRegistry__deco($self, name, obj)\n--\n\n"},
    {"update", asCFunction(registryUpdate), METH_FASTCALL | METH_KEYWORDS, "update($self, class_dict_iterable)\n--\n\n"
     "Forgivingly update the registry.\n\n"
     "        ``class_dict_iterable`` may be a dict or some other iterable\n"
     "        that yields (name, value) pairs.\n\n"
     "        If a value does not match the required type for this registry,\n"
     "        or if the name starts with '_', it will be silently discarded.\n"
     "        This allows registrations at the module or class level using\n"
     "        vars(), globals() etc."},
    {"items", registryItems, METH_NOARGS, "items(self)\n--\n\n"},
    {"iteritems", registryIteritems, METH_NOARGS, "iteritems(self)\n--\n\n"},
    {"clear", registryClear, METH_NOARGS, "clear(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No length slot, so len() is not supported; the three tables differ only in their assignment
// function.
PyMappingMethods registryAsMapping = {nullptr, registrySubscript, registryAssign};
PyMappingMethods classRegistryAsMapping = {nullptr, registrySubscript, classRegistryAssign};
PyMappingMethods functionRegistryAsMapping = {nullptr, registrySubscript, functionRegistryAssign};

// Only the XPath registry has a prefix; it is what findAllExtensionPrefixes pairs with the
// namespace URI.
PyGetSetDef xpathRegistryGetSet[] = {
    {"prefix", prefixGet, prefixSet, "Namespace prefix for extension functions.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- FunctionNamespace --------------------------------------------------------------------------------

// The registry of ns_uri in dict, made with type on first use; None and "" share the None key.
PyObject* getOrCreateRegistry(PyObject* dict, PyTypeObject* type, PyObject* nsUri) noexcept {
    int truth = PyObject_IsTrue(nsUri);
    if (truth < 0) return nullptr;
    // None, "" and b"" are falsy and share the None key, so FunctionNamespace(None) and
    // FunctionNamespace("") return the same registry.
    Ref<> key = truth ? steal(utf8(nsUri)) : none();
    if (!key) return nullptr;
    PyObject* found = PyDict_GetItemWithError(dict, key.get());  // borrowed
    if (found) return newRef(found);
    if (PyErr_Occurred()) return nullptr;
    // Created with the URI as given, so its repr and nsUri keep the caller's type.
    Ref<> registry = steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), nsUri));
    if (!registry) return nullptr;
    // creating the registry may have run a finaliser that made one meanwhile: keep the first
    found = PyDict_SetDefault(dict, key.get(), registry.get());
    // SetDefault returns a borrowed reference to whichever registry is stored, or null on error.
    return found ? newRef(found) : nullptr;
}

PyObject* functionNamespaceFunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"ns_uri"};
    PyObject* v[1] = {nullptr};
    if (parseArguments(signature("FunctionNamespace", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    // Uses the one process-wide dict, so every call with the same URI returns the same registry,
    // shared by every XPath and XSLT context.
    return getOrCreateRegistry(nsClassesState.functionNamespaceRegistries, &KruxXPathFunctionNamespaceRegistryType,
                               v[0]);
}

PyMethodDef functionNamespaceDef = {
    "FunctionNamespace", asCFunction(functionNamespaceFunc), METH_FASTCALL | METH_KEYWORDS,
    "FunctionNamespace(ns_uri)\n--\n\n"
    "Retrieve the function namespace object associated with the given\n"
    "    URI.\n\n"
    "    Creates a new one if it does not yet exist. A function namespace\n"
    "    can only be used to register extension functions.\n\n"
    "    Usage:\n\n"
    "    >>> ns_functions = FunctionNamespace('http://schema.org/Event')\n"
    "    >>> @ns_functions  # uses function name\n"
    "    ... def add2(x):\n"
    "    ...     return x + 2\n"
    "    >>> @ns_functions('add3')  # uses explicit name\n"
    "    ... def add_three(x):\n"
    "    ...     return x + 3\n    "};

}  // namespace

// ---- ElementNamespaceClassLookup ------------------------------------------------------------------------

namespace {

struct KruxElementNamespaceClassLookup {
    // The fallback lookup comes first, so this object can be used wherever a fallback lookup or
    // its ops are expected.
    KruxFallbackElementClassLookup base;
    PyObject* namespaceRegistries;  // strong: dict namespace key (bytes or None) -> _ClassNamespaceRegistry
    // Stamps the index of namespaceRegistries and is bumped by get_namespace and clear. Each
    // registry's own entries carry their own version.
    unsigned long long version;     // changes with every change of namespaceRegistries
    StringIndex* index;             // owned: namespaceRegistries by C string, or nullptr
};

extern PyTypeObject KruxElementNamespaceClassLookupType;

KruxElementNamespaceClassLookup* asNsLookup(PyObject* op) noexcept {
    return reinterpret_cast<KruxElementNamespaceClassLookup*>(op);
}

PyObject* nsLookupNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    Ref<> registries = steal(PyDict_New());
    if (!registries) return nullptr;
    // The fallback base sets up its fields first; the registries dict is added only once the
    // object exists.
    PyObject* op = fallbackLookupNew(type, args, kwargs);
    if (!op) return nullptr;
    asNsLookup(op)->namespaceRegistries = registries.release();
    asNsLookup(op)->version = nextVersion();
    asNsLookup(op)->index = nullptr;
    return op;
}

// The lookup function is set only once the base initialiser succeeded.
int nsLookupInit(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    if (fallbackLookupInit(op, args, kwargs) < 0) return -1;
    // findNsElementClass checks the type of its state, so installing it only after a successful
    // base init leaves no half-made lookup reachable.
    asNsLookup(op)->base.base.lookupFunction = findNsElementClass;
    return 0;
}

int nsLookupTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    // The fallback's references are visited by the base traverse.
    Py_VISIT(asNsLookup(op)->namespaceRegistries);
    return fallbackLookupTraverse(op, visit, arg);
}

int nsLookupClear(PyObject* op) noexcept {
    // Bumped before the dict goes, because the index borrows registry pointers from it. Lookups
    // then see the null dict and use the fallback.
    asNsLookup(op)->version = nextVersion();
    Py_CLEAR(asNsLookup(op)->namespaceRegistries);
    return fallbackLookupClear(op);
}

void nsLookupDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    // The clear step releases every reference; only the index, which is plain memory, is left to
    // free.
    nsLookupClear(op);
    freeIndex(asNsLookup(op)->index);
    Py_TYPE(op)->tp_free(op);
}

PyObject* nsLookupGetNamespace(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"ns_uri"};
    PyObject* v[1] = {nullptr};
    if (parseArguments(signature("get_namespace", names, 1, 1), args, nargs, kwnames, v) < 0) return nullptr;
    PyObject* registries = asNsLookup(op)->namespaceRegistries;
    if (!registries) {
        PyErr_SetString(PyExc_KeyError, msg::kNotRegistered);
        return nullptr;
    }
    // Holds the dict while getOrCreateRegistry may run Python code that clears this lookup and
    // would otherwise free the dict in use.
    Ref<> keep = borrow(registries);
    // A class registry is created on first use; a URI seen before returns its existing registry.
    PyObject* registry = getOrCreateRegistry(registries, &KruxClassNamespaceRegistryType, v[0]);
    asNsLookup(op)->version = nextVersion();  // registries are only ever added
    return registry;
}

PyMethodDef nsLookupMethods[] = {
    {"get_namespace", asCFunction(nsLookupGetNamespace), METH_FASTCALL | METH_KEYWORDS,
     "get_namespace($self, ns_uri)\n--\n\n"
     "Retrieve the namespace object associated with the given URI.\n"
     "        Pass None for the empty namespace.\n\n"
     "        Creates a new namespace object if it does not yet exist."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject KruxElementNamespaceClassLookupType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.ElementNamespaceClassLookup",
    .tp_basicsize = sizeof(KruxElementNamespaceClassLookup),
    .tp_dealloc = nsLookupDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ElementNamespaceClassLookup(fallback=None)\n--\n\n"
              "    Element class lookup scheme that searches the Element class in the\n"
              "    Namespace registry.\n\n"
              "    Usage:\n\n"
              "    >>> lookup = ElementNamespaceClassLookup()\n"
              "    >>> ns_elements = lookup.get_namespace('http://schema.org/Movie')\n\n"
              "    >>> @ns_elements\n"
              "    ... class movie(ElementBase):\n"
              "    ...     \"Element implementation for 'movie' tag (using class name) in schema namespace.\"\n\n"
              "    >>> @ns_elements(\"movie\")\n"
              "    ... class MovieElement(ElementBase):\n"
              "    ...     \"Element implementation for 'movie' tag (explicit tag name) in schema namespace.\"\n    ",
    .tp_traverse = nsLookupTraverse,
    .tp_clear = nsLookupClear,
    .tp_methods = nsLookupMethods,
    .tp_base = &KruxFallbackElementClassLookupType,
    .tp_init = nsLookupInit,
    .tp_new = nsLookupNew,
};

// The entry for key in a registry's entries, borrowed; nullptr without exception when missing.
PyObject* registryEntry(PyObject* registry, PyObject* key) noexcept {
    // Null entries (a registry cleared by the collector) read as no entry, without raising.
    PyObject* entries = asRegistry(registry)->entries;
    return entries ? PyDict_GetItemWithError(entries, key) : nullptr;
}

}  // namespace

namespace {

// The lookup through the dicts themselves, when an index cannot be built.
PyObject* findNsElementClassInDicts(KruxElementNamespaceClassLookup* lookup, KruxDocument* doc, xmlNode* node) noexcept {
    // Slow path, used only when an index could not be built. It makes bytes keys to search the
    // dicts, with None for a node without namespace.
    Ref<> key = node->ns && node->ns->href ? steal(PyBytes_FromString(reinterpret_cast<const char*>(node->ns->href)))
                                           : none();
    if (!key) return nullptr;
    PyObject* registry = PyDict_GetItemWithError(lookup->namespaceRegistries, key.get());  // borrowed
    if (!registry) {
        if (PyErr_Occurred()) return nullptr;
        return callLookupFallback(&lookup->base, doc, node);
    }
    // The registry is held while its entries are searched and until the class has its own
    // reference.
    Ref<> keepRegistry = borrow(registry);
    PyObject* cls = nullptr;  // borrowed
    if (node->name) {
        Ref<> name = steal(PyBytes_FromString(reinterpret_cast<const char*>(node->name)));
        if (!name) return nullptr;
        if (!(cls = registryEntry(registry, name.get())) && PyErr_Occurred()) return nullptr;
    }
    // Order: the node's name first, then the registry's None entry as its default. For {ns}movie
    // with only a None entry, that default class is returned.
    if (!cls && !(cls = registryEntry(registry, Py_None)) && PyErr_Occurred()) return nullptr;
    if (cls) return newRef(cls);
    // The fallback runs only when neither the namespace nor a default class matched.
    return callLookupFallback(&lookup->base, doc, node);
}

}  // namespace

PyObject* findNsElementClass(PyObject* state, KruxDocument* doc, xmlNode* node) noexcept {
    // Without a namespace lookup state it answers with the built-in classes, as the default lookup
    // with None state does.
    if (!state || !PyObject_TypeCheck(state, &KruxElementNamespaceClassLookupType))
        return defaultElementClassLookup(Py_None, doc, node);
    KruxElementNamespaceClassLookup* lookup = asNsLookup(state);
    // Only element nodes are looked up by namespace and name; comments, PIs and the rest go
    // straight to the fallback.
    if (node->type != XML_ELEMENT_NODE || !lookup->namespaceRegistries) return callLookupFallback(&lookup->base, doc, node);
    // no Python code runs from here to the answer: the borrowed registry and class stay valid
    StringIndex* byNamespace = currentIndex(lookup->index, lookup->namespaceRegistries, lookup->version);
    if (!byNamespace) return findNsElementClassInDicts(lookup, doc, node);
    const xmlChar* href = node->ns ? node->ns->href : nullptr;
    // A node without namespace takes the None entry, which getOrCreateRegistry also uses for "".
    PyObject* registry = href ? findInIndex(byNamespace, reinterpret_cast<const char*>(href)) : byNamespace->noneValue;
    // The type check lets a foreign value in the dict fall through to the fallback instead of
    // being read as a registry.
    if (!registry || !PyObject_TypeCheck(registry, &KruxNamespaceRegistryType))
        return callLookupFallback(&lookup->base, doc, node);
    KruxNamespaceRegistry* r = asRegistry(registry);
    // The registry's entries have their own version and index, so registering a class rebuilds
    // only that registry's index.
    StringIndex* byName = currentIndex(r->index, r->entries, r->version);
    if (!byName) return findNsElementClassInDicts(lookup, doc, node);
    PyObject* cls = node->name ? findInIndex(byName, reinterpret_cast<const char*>(node->name)) : nullptr;
    // A missing or unnamed name falls back to the registry's None default before the lookup's
    // fallback is tried.
    if (!cls) cls = byName->noneValue;
    // The class is borrowed from the registry dict, so a new reference is returned.
    if (cls) return newRef(cls);
    return callLookupFallback(&lookup->base, doc, node);
}

PyObject* lookupNamespaceElementClass(PyObject* state, PyObject* doc, xmlNode* node) noexcept {
    // Exported entry point: the document arrives as an object and None maps to a null document.
    if (doc != Py_None && !isDocument(doc)) {
        PyErr_Format(PyExc_TypeError, msg::kCannotConvert, Py_TYPE(doc)->tp_name, KruxDocumentType.tp_name);
        return nullptr;
    }
    return findNsElementClass(state, doc == Py_None ? nullptr : reinterpret_cast<KruxDocument*>(doc), node);
}

// ---- services for other units -------------------------------------------------------------------------

PyObject* functionNamespaceRegistries() noexcept { return nsClassesState.functionNamespaceRegistries; }

PyObject* findAllExtensionPrefixes() noexcept {
    Ref<> result = steal(PyList_New(0));
    if (!result) return nullptr;
    PyObject* dict = nsClassesState.functionNamespaceRegistries;
    if (!dict) return result.release();
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed
    while (PyDict_Next(dict, &pos, &key, &value)) {
        // Held while appending, because the collector's finalisers could drop the dict's reference
        // to this value.
        Ref<> registry = borrow(value);  // appending may run the collector and its finalisers
        if (!isXPathRegistry(value)) {
            PyErr_Format(PyExc_TypeError, msg::kNotFunctionRegistry, KruxXPathFunctionNamespaceRegistryType.tp_name,
                         Py_TYPE(value)->tp_name);
            return nullptr;
        }
        KruxXPathFunctionNamespaceRegistry* r = asXPathRegistry(value);
        // Only registries with both a prefix and a URI yield a pair, given as (prefix, URI) UTF-8
        // bytes.
        if (r->prefixUtf8 != Py_None && r->base.nsUriUtf8 != Py_None) {
            Ref<> pair = steal(PyTuple_Pack(2, r->prefixUtf8, r->base.nsUriUtf8));
            if (!pair || PyList_Append(result.get(), pair.get()) < 0) return nullptr;
        }
        // PyDict_Next cannot continue over a dict that changed size, so a change made by code run
        // during the loop ends it with the usual RuntimeError.
        if (PyDict_GET_SIZE(dict) != size) {
            PyErr_SetString(PyExc_RuntimeError, msg::kChangedSize);
            return nullptr;
        }
    }
    return result.release();
}

int initFunctionNamespaces(PyObject* module) noexcept {
    // Both objects are kept for the process's lifetime in this unit's state.
    if (keepGlobal(&nsClassesState.partial, importFrom("functools", "partial")) < 0) return -1;
    if (keepGlobal(&nsClassesState.functionNamespaceRegistries, PyDict_New()) < 0) return -1;
    Ref<> moduleName = steal(PyModule_GetNameObject(module));
    if (!moduleName) return -1;
    // The module name becomes the function's __module__; no self object is bound.
    Ref<> func = steal(PyCFunction_NewEx(&functionNamespaceDef, nullptr, moduleName.get()));
    if (!func) return -1;
    // AddObjectRef takes its own reference; Ref drops this one.
    return PyModule_AddObjectRef(module, "FunctionNamespace", func.get());
}

int readyNamespaceClassTypes(PyObject* module) noexcept {
    // Bases are readied before the subtypes that name them in tp_base.
    if (readyType(module, &KruxNamespaceRegistryType, &namespaceRegistryOps, false) < 0) return -1;
    if (readyType(module, &KruxClassNamespaceRegistryType, &namespaceRegistryOps, false) < 0) return -1;
    if (readyType(module, &KruxFunctionNamespaceRegistryType, &namespaceRegistryOps, false) < 0) return -1;
    if (readyType(module, &KruxXPathFunctionNamespaceRegistryType, &namespaceRegistryOps, false) < 0) return -1;
    classLookupState.namespaceLookup = findNsElementClass;
    return readyType(module, &KruxElementNamespaceClassLookupType, &fallbackLookupOps, true);
}

}  // namespace krux

// One of only two registry types with Py_TPFLAGS_BASETYPE. Its subtypes inherit tp_call and
// tp_iter through tp_base, and its methods through the class hierarchy.
PyTypeObject krux::KruxNamespaceRegistryType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._NamespaceRegistry",
    .tp_basicsize = sizeof(krux::KruxNamespaceRegistry),
    .tp_dealloc = krux::registryDealloc,
    .tp_as_mapping = &krux::registryAsMapping,
    .tp_call = krux::registryCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Dictionary-like namespace registry",
    .tp_traverse = krux::registryTraverse,
    .tp_clear = krux::registryClearSlot,
    .tp_iter = krux::registryIter,
    .tp_methods = krux::registryMethods,
    .tp_init = krux::registryInit,
    .tp_new = krux::registryNew,
};

// Without BASETYPE it cannot be subclassed. It replaces only repr and assignment, so class checks
// apply on every store.
PyTypeObject krux::KruxClassNamespaceRegistryType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ClassNamespaceRegistry",
    .tp_basicsize = sizeof(krux::KruxNamespaceRegistry),
    .tp_dealloc = krux::registryDealloc,
    .tp_repr = krux::classRegistryRepr,
    .tp_as_mapping = &krux::classRegistryAsMapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Dictionary-like registry for namespace implementation classes",
    .tp_traverse = krux::registryTraverse,
    .tp_clear = krux::registryClearSlot,
    .tp_base = &krux::KruxNamespaceRegistryType,
    .tp_init = krux::registryInit,
    .tp_new = krux::registryNew,
};

PyTypeObject krux::KruxFunctionNamespaceRegistryType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._FunctionNamespaceRegistry",
    .tp_basicsize = sizeof(krux::KruxNamespaceRegistry),
    .tp_dealloc = krux::registryDealloc,
    .tp_repr = krux::functionRegistryRepr,
    .tp_as_mapping = &krux::functionRegistryAsMapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = krux::registryTraverse,
    .tp_clear = krux::registryClearSlot,
    .tp_base = &krux::KruxNamespaceRegistryType,
    .tp_init = krux::registryInit,
    .tp_new = krux::registryNew,
};

// The larger basicsize holds the prefix fields that registryNew, traverse and dealloc touch only
// for this type.
PyTypeObject krux::KruxXPathFunctionNamespaceRegistryType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._XPathFunctionNamespaceRegistry",
    .tp_basicsize = sizeof(krux::KruxXPathFunctionNamespaceRegistry),
    .tp_dealloc = krux::registryDealloc,
    .tp_repr = krux::functionRegistryRepr,
    .tp_as_mapping = &krux::functionRegistryAsMapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = krux::registryTraverse,
    .tp_clear = krux::registryClearSlot,
    .tp_getset = krux::xpathRegistryGetSet,
    .tp_base = &krux::KruxFunctionNamespaceRegistryType,
    .tp_init = krux::registryInit,
    .tp_new = krux::registryNew,
};
