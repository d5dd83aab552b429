// Growable storage that reports running out of memory instead of throwing. Every function of the
// extension runs on a path that CPython or libxml2 called, where no C++ exception may unwind: this is the
// only kind of container the code uses (tools/check_callback_safety.py keeps it so).
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/ref.h"

namespace krux {

/// A growable array of trivially copyable values in PyMem_Raw memory (usable without the GIL). Operations
/// that may grow return false when memory ran out, with no exception set and the array unchanged. The first
/// Inline values live in the object itself, for arrays that are usually small and made often.
template <typename T, size_t Inline = 0>
class GrowableArray {
    static_assert(std::is_trivially_copyable_v<T>, "GrowableArray holds plain values only");

public:
    GrowableArray() noexcept = default;
    GrowableArray(const GrowableArray&) = delete;
    GrowableArray& operator=(const GrowableArray&) = delete;
    GrowableArray(GrowableArray&& o) noexcept { take(o); }
    GrowableArray& operator=(GrowableArray&& o) noexcept {
        GrowableArray old(std::move(*this));
        take(o);
        return *this;
    }
    ~GrowableArray() {
        // (an array that never grew, the usual one of many operations, frees nothing: no call)
        if (!isInline() && items_) PyMem_RawFree(items_);
    }

    [[nodiscard]] bool reserve(size_t wanted) noexcept {
        if (wanted <= capacity_) return true;
        size_t capacity = std::max<size_t>({wanted, capacity_ * 2, 8});
        if (capacity > PY_SSIZE_T_MAX / sizeof(T)) return false;
        void* grown;
        if (isInline()) {  // leaving the values in place
            grown = PyMem_RawMalloc(capacity * sizeof(T));
            if (grown) std::memcpy(grown, inline_.data(), size_ * sizeof(T));
        } else {
            grown = PyMem_RawRealloc(items_, capacity * sizeof(T));
        }
        if (!grown) return false;
        items_ = static_cast<T*>(grown);
        capacity_ = capacity;
        return true;
    }
    [[nodiscard]] bool push(const T& value) noexcept {
        if (size_ == capacity_ && !reserve(size_ + 1)) return false;
        items_[size_++] = value;
        return true;
    }
    [[nodiscard]] bool append(const T* values, size_t count) noexcept {
        if (count > SIZE_MAX - size_ || !reserve(size_ + count)) return false;
        if (count) std::memcpy(items_ + size_, values, count * sizeof(T));
        size_ += count;
        return true;
    }
    /// Room for count more values at the end, counted in the size and not initialised; nullptr when memory ran
    /// out. truncate() gives back what was not written.
    [[nodiscard]] T* grow(size_t count) noexcept {
        if (count > SIZE_MAX - size_ || !reserve(size_ + count)) return nullptr;
        size_ += count;
        return items_ + size_ - count;
    }
    void pop() noexcept { --size_; }
    void clear() noexcept { size_ = 0; }
    /// Keeps the first count values (count <= size()).
    void truncate(size_t count) noexcept { size_ = count; }
    /// Drops the first count values (count <= size()), moving the rest to the front.
    void eraseFront(size_t count) noexcept {
        if (count) std::memmove(items_, items_ + count, (size_ - count) * sizeof(T));
        size_ -= count;
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return items_; }
    const T* data() const noexcept { return items_; }
    T& operator[](size_t i) noexcept { return items_[i]; }
    const T& operator[](size_t i) const noexcept { return items_[i]; }
    T& back() noexcept { return items_[size_ - 1]; }
    T* begin() noexcept { return items_; }
    T* end() noexcept { return items_ + size_; }
    const T* begin() const noexcept { return items_; }
    const T* end() const noexcept { return items_ + size_; }

private:
    struct NoInline {
        T* data() noexcept { return nullptr; }
    };
    struct InPlace {
        T values[Inline ? Inline : 1];
        T* data() noexcept { return values; }
    };

    bool isInline() noexcept {
        if constexpr (Inline == 0) return false;
        return items_ == inline_.data();
    }
    // Moves o's values here (this array holds nothing); o is left empty.
    void take(GrowableArray& o) noexcept {
        if (o.isInline()) {
            items_ = inline_.data();
            std::memcpy(items_, o.inline_.data(), o.size_ * sizeof(T));
        } else {
            items_ = std::exchange(o.items_, o.inline_.data());
        }
        size_ = std::exchange(o.size_, 0);
        capacity_ = std::exchange(o.capacity_, Inline);
    }

    [[no_unique_address]] std::conditional_t<Inline == 0, NoInline, InPlace> inline_;
    T* items_ = inline_.data();  // in place, or owned (PyMem_Raw); nullptr before the first growth when Inline is 0
    size_t size_ = 0;            // values in use
    size_t capacity_ = Inline;   // values allocated
};

/// A growable array of owned references, for collecting references whose release must wait, or that a
/// structure keeps together. Operations that may grow return false when memory ran out (no exception set):
/// the reference handed over is released then, never lost. Needs the GIL. The first Inline references live
/// in the object itself.
template <typename T = PyObject, size_t Inline = 0>
class RefArray {
public:
    RefArray() noexcept = default;
    RefArray(RefArray&&) noexcept = default;
    RefArray& operator=(RefArray&& o) noexcept {
        RefArray old(std::move(*this));
        items_ = std::move(o.items_);
        return *this;
    }
    ~RefArray() { clear(); }

    /// Keeps ref (an empty Ref is kept as a null entry).
    [[nodiscard]] bool push(Ref<T> ref) noexcept {
        if (!items_.push(ref.get())) return false;
        (void)ref.release();  // owned by the array from here
        return true;
    }
    /// Keeps a new reference to object.
    [[nodiscard]] bool pushNew(T* object) noexcept { return push(Ref<T>::borrow(object)); }
    /// Room for wanted references, so that pushes up to it cannot fail.
    [[nodiscard]] bool reserve(size_t wanted) noexcept { return items_.reserve(wanted); }
    /// Replaces entry i (kept: ref), releasing what was there last.
    void set(size_t i, Ref<T> ref) noexcept {
        Ref<T> old = Ref<T>::steal(std::exchange(items_[i], ref.release()));
    }
    /// Takes the last entry out.
    Ref<T> pop() noexcept {
        Ref<T> last = Ref<T>::steal(items_.back());
        items_.pop();
        return last;
    }
    /// Releases every entry, first to last. Each leaves the array (nullptr in its place) before its release,
    /// which may run Python code (a __del__) that uses the array again; what that code adds is released too.
    void clear() noexcept {
        // loop invariant: the entries before i are released, and the array holds no reference to them
        for (size_t i = 0; i < items_.size(); ++i) {
            T* item = std::exchange(items_[i], nullptr);
            Py_XDECREF(reinterpret_cast<PyObject*>(item));
        }
        items_.clear();
    }

    size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    /// Borrowed entries; reordering them in place keeps them owned.
    T** data() noexcept { return items_.data(); }
    T* operator[](size_t i) const noexcept { return items_[i]; }
    T* back() const noexcept { return items_[items_.size() - 1]; }
    T* const* begin() const noexcept { return items_.begin(); }
    T* const* end() const noexcept { return items_.end(); }

private:
    GrowableArray<T*, Inline> items_;  // strong references (or nullptr entries)
};

/// Text built piece by piece. Running out of memory is remembered (failed()) and turns later appends into
/// no-ops, so that a builder checks once at the end.
class TextBuffer {
public:
    TextBuffer& append(const char* text, size_t length) noexcept {
        if (!failed_ && !chars_.append(text, length)) failed_ = true;
        return *this;
    }
    TextBuffer& operator+=(char c) noexcept { return append(&c, 1); }
    TextBuffer& operator+=(const char* text) noexcept { return append(text, std::strlen(text)); }
    bool failed() const noexcept { return failed_; }
    size_t size() const noexcept { return chars_.size(); }
    const char* data() const noexcept { return chars_.data(); }
    /// The text NUL-terminated, or nullptr when memory ran out.
    const char* c_str() noexcept {
        if (failed_ || !chars_.push('\0')) return nullptr;
        chars_.pop();  // the terminator stays in the allocation, behind the text
        return chars_.data();
    }
    bool operator==(const char* text) const noexcept {
        size_t length = std::strlen(text);
        return !failed_ && length == chars_.size() && (length == 0 || std::memcmp(chars_.data(), text, length) == 0);
    }
    bool operator!=(const char* text) const noexcept { return !(*this == text); }

private:
    GrowableArray<char> chars_;
    bool failed_ = false;
};

/// The set of pointers (the only one): by hash (open addressing, linear probing, deletion by backward shift),
/// adding, asking and erasing in constant time on average, also between questions. PyMem_Raw memory.
template <typename T>
class PointerTable {
public:
    PointerTable() noexcept = default;
    PointerTable(const PointerTable&) = delete;
    PointerTable& operator=(const PointerTable&) = delete;
    ~PointerTable() {
        if (slots_) PyMem_RawFree(slots_);  // (most tables of a passing operation never grow: no call)
    }

    /// 1 when p (not nullptr) was added, 0 when it was there already, -1 when memory ran out (set unchanged).
    [[nodiscard]] int add(const T* p) noexcept {
        if (2 * (size_ + 1) > capacity() && !grow()) return -1;
        size_t i = home(p);
        // loop invariant: the slots from p's home to i hold other pointers
        for (; slots_[i]; i = (i + 1) & mask_)
            if (slots_[i] == p) return 0;
        slots_[i] = p;
        ++size_;
        return 1;
    }
    bool contains(const T* p) const noexcept { return size_ && slots_[find(p)] == p; }
    /// True when p was in the set.
    bool erase(const T* p) noexcept {
        if (!size_) return false;
        size_t hole = find(p);
        if (slots_[hole] != p) return false;
        // the pointers after the hole that probed past it move back into it, so that every pointer stays
        // reachable from its home without crossing an empty slot
        for (size_t j = (hole + 1) & mask_; slots_[j]; j = (j + 1) & mask_) {
            size_t at = home(slots_[j]);
            bool between = hole <= j ? (hole < at && at <= j) : (hole < at || at <= j);
            if (between) continue;
            slots_[hole] = slots_[j];
            hole = j;
        }
        slots_[hole] = nullptr;
        --size_;
        return true;
    }
    size_t size() const noexcept { return size_; }
    /// Calls f(p) for every pointer, in no particular order; f must not change the set.
    template <typename F>
    void forEach(F&& f) const noexcept {
        for (size_t i = 0; size_ && i <= mask_; ++i)
            if (slots_[i]) f(slots_[i]);
    }

private:
    size_t capacity() const noexcept { return slots_ ? mask_ + 1 : 0; }
    size_t home(const T* p) const noexcept {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) * UINT64_C(0x9E3779B97F4A7C15)) >> shift_);
    }
    // p's slot, or the empty slot where its probe ends
    size_t find(const T* p) const noexcept {
        size_t i = home(p);
        while (slots_[i] && slots_[i] != p) i = (i + 1) & mask_;
        return i;
    }
    bool grow() noexcept {
        size_t capacity = slots_ ? 2 * (mask_ + 1) : 16;
        if (capacity > PY_SSIZE_T_MAX / sizeof(T*)) return false;
        auto* slots = static_cast<const T**>(PyMem_RawCalloc(capacity, sizeof(T*)));
        if (!slots) return false;
        const T** old = std::exchange(slots_, slots);
        size_t oldCapacity = old ? mask_ + 1 : 0;
        mask_ = capacity - 1;
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
        size_ = 0;
        for (size_t i = 0; i < oldCapacity; ++i)
            if (old[i]) {
                size_t j = home(old[i]);
                while (slots_[j]) j = (j + 1) & mask_;
                slots_[j] = old[i];
                ++size_;
            }
        PyMem_RawFree(old);
        return true;
    }

    const T** slots_ = nullptr;  // owned (PyMem_Raw): capacity slots, nullptr where empty
    size_t mask_ = 0;            // capacity - 1 (a power of two)
    unsigned shift_ = 64;        // 64 - log2(capacity): a hash's top bits index the slots
    size_t size_ = 0;            // pointers in the set
};

/// A map by hash from keys to values, both trivially copyable (open addressing, linear probing; no erasing):
/// adding and asking in constant time on average. Traits give `static size_t hash(K)` and
/// `static bool equal(K, K)`; the key K{} (nullptr) marks an empty slot and is never a key. Nothing is
/// allocated before the first addition. PyMem_Raw memory.
template <typename K, typename V, typename Traits>
class HashMap {
    static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>, "HashMap holds plain values");

public:
    HashMap() noexcept = default;
    HashMap(const HashMap&) = delete;
    HashMap& operator=(const HashMap&) = delete;
    ~HashMap() {
        if (slots_) PyMem_RawFree(slots_);  // (most maps of a passing operation never grow: no call)
    }

    /// The value under key, or nullptr; valid until the next addition.
    V* find(K key) noexcept {
        if (!size_) return nullptr;
        Slot& slot = slots_[probe(key)];
        return slot.key == K{} ? nullptr : &slot.value;
    }
    /// The value under key (not K{}), added as value when key was absent; nullptr when memory ran out (map
    /// unchanged). Valid until the next addition.
    V* insert(K key, const V& value) noexcept {
        if (2 * (size_ + 1) > capacity() && !grow()) return nullptr;
        Slot& slot = slots_[probe(key)];
        if (slot.key == K{}) {
            slot.key = key;
            slot.value = value;
            ++size_;
        }
        return &slot.value;
    }
    size_t size() const noexcept { return size_; }

private:
    struct Slot {
        K key;    // K{} where empty
        V value;
    };
    size_t capacity() const noexcept { return slots_ ? mask_ + 1 : 0; }
    // key's slot, or the empty slot where its probe ends
    size_t probe(K key) const noexcept {
        size_t i = Traits::hash(key) & mask_;
        while (slots_[i].key != K{} && !Traits::equal(slots_[i].key, key)) i = (i + 1) & mask_;
        return i;
    }
    bool grow() noexcept {
        size_t capacity = slots_ ? 2 * (mask_ + 1) : 8;
        if (capacity > PY_SSIZE_T_MAX / sizeof(Slot)) return false;
        auto* slots = static_cast<Slot*>(PyMem_RawCalloc(capacity, sizeof(Slot)));
        if (!slots) return false;
        Slot* old = std::exchange(slots_, slots);
        size_t oldCapacity = old ? mask_ + 1 : 0;
        mask_ = capacity - 1;
        for (size_t i = 0; i < oldCapacity; ++i)
            if (old[i].key != K{}) slots_[probe(old[i].key)] = old[i];
        PyMem_RawFree(old);
        return true;
    }

    Slot* slots_ = nullptr;  // owned (PyMem_Raw): capacity slots, all-zero where empty
    size_t mask_ = 0;        // capacity - 1 (a power of two)
    size_t size_ = 0;        // keys in the map
};

/// HashMap traits for pointers compared by address.
template <typename T>
struct AddressKey {
    static size_t hash(const T* p) noexcept {
        uint64_t h = reinterpret_cast<uintptr_t>(p) * UINT64_C(0x9E3779B97F4A7C15);
        return static_cast<size_t>(h ^ (h >> 32));
    }
    static bool equal(const T* a, const T* b) noexcept { return a == b; }
};

/// HashMap traits for NUL-terminated byte strings compared by content (FNV-1a).
struct TextKey {
    static size_t hash(const unsigned char* s) noexcept {
        uint64_t h = UINT64_C(14695981039346656037);
        for (; *s; ++s) h = (h ^ *s) * UINT64_C(1099511628211);
        return static_cast<size_t>(h ^ (h >> 32));
    }
    static bool equal(const unsigned char* a, const unsigned char* b) noexcept {
        return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)) == 0;
    }
};

/// A set of byte strings (keys borrowed: they must outlive the set), nullptr among them.
class TextSet {
public:
    /// 1 when text was added, 0 when it was there already, -1 when memory ran out (set unchanged).
    [[nodiscard]] int add(const unsigned char* text) noexcept {
        if (!text) return std::exchange(hasNull_, true) ? 0 : 1;
        size_t before = map_.size();
        if (!map_.insert(text, 0)) return -1;
        return map_.size() != before ? 1 : 0;
    }
    bool contains(const unsigned char* text) noexcept { return text ? map_.find(text) != nullptr : hasNull_; }

private:
    HashMap<const unsigned char*, char, TextKey> map_;  // the texts other than nullptr (borrowed)
    bool hasNull_ = false;                              // whether nullptr is in the set
};

}  // namespace krux
