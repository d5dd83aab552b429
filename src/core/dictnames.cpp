// Strings of a name dictionary that edits may use while another thread holds that dictionary: the cache.
#include "core/dictnames.h"

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <new>  // callback-safety: allow (std::nothrow)

namespace krux {

namespace {

// Open addressing with linear probing, by a hash of the text; entries are never removed (the cache goes with its
// document). It grows up to kMostCachedNames strings, then keeps those it has.
constexpr size_t kMostCachedNames = 8192;

struct CachedName {
    const xmlChar* name;  // borrowed: one of the dictionary's strings (the document's reference keeps them), or nullptr
    uint32_t hash;        // hashOfName of its text
    uint32_t length;      // its length in bytes
};

}  // namespace

struct DictNameCache {
    // guards the fields below: taken with the GIL held, for a look-up or an insertion, with no wait and no Python code
    // under it (a fork, made with the GIL held, never finds it taken)
    mutable pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    CachedName* slots = nullptr;  // owned (PyMem): capacity entries, name nullptr where free
    size_t capacity = 0;          // a power of two, or 0
    size_t count = 0;             // strings kept
};

namespace {

uint32_t hashOfName(const xmlChar* name, size_t length) noexcept {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < length; ++i) hash = (hash ^ name[i]) * 16777619u;
    return hash;
}

// The slot of the text name[0, length): its entry, or the free slot where it would go (the lock held, capacity > 0).
CachedName* slotOfName(const DictNameCache& cache, const xmlChar* name, size_t length, uint32_t hash) noexcept {
    size_t mask = cache.capacity - 1;
    for (size_t s = hash & mask;; s = (s + 1) & mask) {
        CachedName& entry = cache.slots[s];
        if (!entry.name ||
            (entry.hash == hash && entry.length == length && std::memcmp(entry.name, name, length) == 0))
            return &entry;
    }
}

// Doubles the table (the lock held); false where memory ran out (the cache keeps what it has).
bool growNameCache(DictNameCache& cache) noexcept {
    size_t capacity = cache.capacity ? cache.capacity * 2 : 64;
    auto* slots = static_cast<CachedName*>(PyMem_Calloc(capacity, sizeof(CachedName)));
    if (!slots) return false;
    for (size_t i = 0; i < cache.capacity; ++i) {
        const CachedName& entry = cache.slots[i];
        if (!entry.name) continue;
        size_t s = entry.hash & (capacity - 1);
        while (slots[s].name) s = (s + 1) & (capacity - 1);
        slots[s] = entry;
    }
    PyMem_Free(cache.slots);
    cache.slots = slots;
    cache.capacity = capacity;
    return true;
}

}  // namespace

const xmlChar* dictNameCached(const DictNameCache* cache, const xmlChar* name, size_t length) noexcept {
    if (!cache || !name || length > UINT32_MAX) return nullptr;
    uint32_t hash = hashOfName(name, length);
    pthread_mutex_lock(&cache->lock);
    const xmlChar* found = cache->capacity ? slotOfName(*cache, name, length, hash)->name : nullptr;
    pthread_mutex_unlock(&cache->lock);
    return found;
}

bool dictNameKnown(const DictNameCache* cache, const xmlChar* name) noexcept {
    // (the same address as the cached string, which lives as long as the dictionary: this string is that one)
    return cache && name && dictNameCached(cache, name, std::strlen(reinterpret_cast<const char*>(name))) == name;
}

void dictNameNoteSlow(void** cachep, const xmlDict* dict, const xmlChar* interned) noexcept {
    DictHold* hold = dictHoldFind(dict);
    // only where this thread holds dict, claimed beside a holder or its own: the common path keeps no strings
    if (!hold || hold->owner.load() != dictThreadNumber()) return;
    size_t length = std::strlen(reinterpret_cast<const char*>(interned));
    if (length > UINT32_MAX) return;
    auto* cache = static_cast<DictNameCache*>(*cachep);
    if (!cache && !(*cachep = cache = new (std::nothrow) DictNameCache())) return;  // (edits wait, as before)
    uint32_t hash = hashOfName(interned, length);
    pthread_mutex_lock(&cache->lock);
    if ((cache->count + 1) * 2 <= cache->capacity || (cache->count < kMostCachedNames && growNameCache(*cache))) {
        CachedName* slot = slotOfName(*cache, interned, length, hash);
        if (!slot->name) {
            *slot = {interned, hash, static_cast<uint32_t>(length)};
            ++cache->count;
        }
    }
    pthread_mutex_unlock(&cache->lock);
}

void freeDictNameCache(void* cache) noexcept {
    auto* names = static_cast<DictNameCache*>(cache);
    if (!names) return;
    PyMem_Free(names->slots);
    pthread_mutex_destroy(&names->lock);
    delete names;
}

}  // namespace krux
