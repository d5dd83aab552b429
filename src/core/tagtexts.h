// Shared tag texts. A namespace is declared once and named by every element and attribute in it, so each
// "{uri}local" text made afresh copies the URI: 9 000 elements in a 100 KB URI that entity references
// build make 900 MB of tags from 62 KB of input. A parse and a document hand out one text per distinct
// URI and local name instead, found by content (never by address: libxml2 reuses addresses), where the
// URI is long enough for the copies to matter.
#pragma once

#include <Python.h>

#include <cstring>
#include <functional>
#include <string_view>

#include "core/growable.h"
#include "core/ref.h"

namespace krux {

class TagTextCache {
public:
    /// URIs shorter than this are not looked up: a text of their own is about as cheap and as small.
    static constexpr size_t kMinUriLength = 64;

    TagTextCache() noexcept = default;
    TagTextCache(const TagTextCache&) = delete;
    TagTextCache& operator=(const TagTextCache&) = delete;
    ~TagTextCache() { clear(); }

    /// New reference to the text "{uri}local" (both UTF-8), the object handed out before for the same
    /// content while anything else still holds it; nullptr with an exception set.
    PyObject* tag(std::string_view uri, std::string_view local) noexcept { return text(uri, local, false); }
    /// The same for the text of uri alone.
    PyObject* uri(std::string_view uri) noexcept { return text(uri, {}, true); }

    /// Drops every text (the caller holds the GIL).
    void clear() noexcept {
        GrowableArray<Slot> old;
        std::swap(old, slots_);
        used_ = 0;
        for (Slot& slot : old) Py_XDECREF(slot.text);
    }

private:
    struct Slot {
        size_t hash;
        PyObject* text;  // strong, or nullptr for a free slot
        bool bare;       // text is a URI alone, not a tag
    };

    PyObject* text(std::string_view uri, std::string_view local, bool bare) noexcept {
        size_t hash = hashOf(uri, local, bare);
        if (!slots_.empty()) {
            size_t mask = slots_.size() - 1;
            // loop invariant: no slot probed so far holds this text; a free slot ends the probe (the table is
            // at most half full)
            for (size_t i = hash & mask; slots_[i].text; i = (i + 1) & mask) {
                const Slot& slot = slots_[i];
                if (slot.hash == hash && slot.bare == bare && holds(slot.text, uri, local, bare))
                    return newRef(slot.text);
            }
        }
        Ref<> text = steal(make(uri, local, bare));
        if (text) keep({hash, text.get(), bare});  // (when memory runs out, the text is handed out unshared)
        return text.release();
    }

    static size_t hashOf(std::string_view uri, std::string_view local, bool bare) noexcept {
        size_t h = std::hash<std::string_view>{}(uri) + bare;
        return h ^ (std::hash<std::string_view>{}(local) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }

    // Whether text reads "{uri}local" (uri when bare).
    static bool holds(PyObject* text, std::string_view uri, std::string_view local, bool bare) noexcept {
        Py_ssize_t size;
        const char* chars = PyUnicode_AsUTF8AndSize(text, &size);  // (ASCII: the text's own characters)
        if (!chars) {
            PyErr_Clear();  // a text that cannot say is taken for another
            return false;
        }
        if (bare) return static_cast<size_t>(size) == uri.size() && std::memcmp(chars, uri.data(), uri.size()) == 0;
        return static_cast<size_t>(size) == uri.size() + local.size() + 2 && chars[0] == '{' &&
               std::memcmp(chars + 1, uri.data(), uri.size()) == 0 && chars[uri.size() + 1] == '}' &&
               std::memcmp(chars + uri.size() + 2, local.data(), local.size()) == 0;
    }

    static PyObject* make(std::string_view uri, std::string_view local, bool bare) noexcept {
        Ref<> u = steal(PyUnicode_DecodeUTF8(uri.data(), static_cast<Py_ssize_t>(uri.size()), "strict"));
        if (!u || bare) return u.release();
        Ref<> l = steal(PyUnicode_DecodeUTF8(local.data(), static_cast<Py_ssize_t>(local.size()), "strict"));
        if (!l) return nullptr;
        return PyUnicode_FromFormat("{%U}%U", u.get(), l.get());
    }

    // Keeps a new reference to entry's text, first letting go of the texts nothing else holds any more
    // when the table has doubled since that was last done (so that it follows what is in use).
    void keep(Slot entry) noexcept {
        if (used_ + 1 > sweepAt_) {
            rebuild(slots_.size(), true);
            sweepAt_ = std::max<size_t>(kFirstSweep, 2 * used_);
        }
        if (2 * (used_ + 1) > slots_.size() && !rebuild(std::max<size_t>(16, 4 * (used_ + 1)), false)) return;
        size_t mask = slots_.size() - 1;
        size_t i = entry.hash & mask;
        while (slots_[i].text) i = (i + 1) & mask;
        Py_INCREF(entry.text);
        slots_[i] = entry;
        ++used_;
    }

    // Moves the texts into a table of at least wanted slots (a power of two), dropping those only this
    // cache holds when sweep is set; false when memory ran out (the table is then as it was).
    bool rebuild(size_t wanted, bool sweep) noexcept {
        size_t size = 16;
        while (size < wanted) size *= 2;
        GrowableArray<Slot> fresh;
        if (!fresh.reserve(size)) return false;
        for (size_t i = 0; i < size; ++i) (void)fresh.push({0, nullptr, false});  // (reserved: cannot fail)
        size_t used = 0;
        for (Slot& slot : slots_) {
            if (!slot.text) continue;
            if (sweep && Py_REFCNT(slot.text) == 1) {
                Py_DECREF(slot.text);  // an exact str: its release runs no code that could use the cache
                continue;
            }
            size_t i = slot.hash & (size - 1);
            while (fresh[i].text) i = (i + 1) & (size - 1);
            fresh[i] = slot;
            ++used;
        }
        std::swap(fresh, slots_);
        used_ = used;
        return true;
    }

    static constexpr size_t kFirstSweep = 64;

    GrowableArray<Slot> slots_;  // open addressing, linear probing; empty or a power of two in size
    size_t used_ = 0;            // slots holding a text
    size_t sweepAt_ = kFirstSweep;
};

}  // namespace krux
