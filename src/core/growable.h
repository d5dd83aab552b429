// Growable storage that reports running out of memory instead of throwing. Every function of the
// extension runs on a path that CPython or libxml2 called, where no C++ exception may unwind: this is the
// only kind of container the code uses (tools/check_callback_safety.py keeps it so).
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace krux {

/// A growable array of trivially copyable values in PyMem_Raw memory (usable without the GIL). Operations
/// that may grow return false when memory ran out, with no exception set and the array unchanged.
template <typename T>
class GrowableArray {
    static_assert(std::is_trivially_copyable_v<T>, "GrowableArray holds plain values only");

public:
    GrowableArray() noexcept = default;
    GrowableArray(const GrowableArray&) = delete;
    GrowableArray& operator=(const GrowableArray&) = delete;
    GrowableArray(GrowableArray&& o) noexcept
        : items_(std::exchange(o.items_, nullptr)), size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    GrowableArray& operator=(GrowableArray&& o) noexcept {
        GrowableArray old(std::move(*this));
        items_ = std::exchange(o.items_, nullptr);
        size_ = std::exchange(o.size_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
        return *this;
    }
    ~GrowableArray() { PyMem_RawFree(items_); }

    [[nodiscard]] bool reserve(size_t wanted) noexcept {
        if (wanted <= capacity_) return true;
        size_t capacity = std::max<size_t>({wanted, capacity_ * 2, 8});
        if (capacity > PY_SSIZE_T_MAX / sizeof(T)) return false;
        void* grown = PyMem_RawRealloc(items_, capacity * sizeof(T));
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
    void pop() noexcept { --size_; }
    void clear() noexcept { size_ = 0; }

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
    T* items_ = nullptr;   // owned (PyMem_Raw)
    size_t size_ = 0;      // values in use
    size_t capacity_ = 0;  // values allocated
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

/// A set of pointers: collected into an array, sealed (sorted) once, then asked by binary search.
template <typename T>
class PointerSet {
public:
    [[nodiscard]] bool add(const T* p) noexcept { return items_.push(p); }
    void seal() noexcept { std::sort(items_.begin(), items_.end()); }
    bool contains(const T* p) const noexcept { return std::binary_search(items_.begin(), items_.end(), p); }
    /// Keeps the set sorted while adding (for sets that are asked between additions).
    [[nodiscard]] bool insert(const T* p) noexcept {
        const T** at = std::lower_bound(items_.begin(), items_.end(), p);
        if (at != items_.end() && *at == p) return true;
        size_t index = static_cast<size_t>(at - items_.begin());
        if (!items_.push(p)) return false;
        std::memmove(items_.begin() + index + 1, items_.begin() + index, (items_.size() - 1 - index) * sizeof(p));
        items_[index] = p;
        return true;
    }
    void erase(const T* p) noexcept {
        const T** at = std::lower_bound(items_.begin(), items_.end(), p);
        if (at == items_.end() || *at != p) return;
        std::memmove(at, at + 1, static_cast<size_t>(items_.end() - at - 1) * sizeof(p));
        items_.pop();
    }

private:
    GrowableArray<const T*> items_;
};

}  // namespace krux
