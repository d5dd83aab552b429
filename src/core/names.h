// Interned names: each extension module keeps the attribute, method and event names it passes to CPython
// in one table, interned once at its start-up and kept for the process (as the interpreter keeps its own
// identifiers), so that a hot path compares and looks up by address without making a string.
#pragma once

#include <Python.h>

#include <cstddef>

namespace krux {

/// Declares a table struct NAME with one strong `PyObject*` field per X(field, "text") entry of LIST,
/// the texts in list order, and fill(), which interns every field still empty: 0, or -1 with an exception
/// set (the fields filled so far stay filled, and a later call fills the rest).
#define KRUX_NAME_TABLE(NAME, LIST)                                                                    \
    struct NAME {                                                                                     \
        LIST(KRUX_NAME_FIELD)                                                                         \
        static constexpr const char* kTexts[] = {LIST(KRUX_NAME_TEXT)};                               \
        static constexpr size_t kCount = sizeof(kTexts) / sizeof(kTexts[0]);                          \
        /* the field of entry i, in list order */                                                     \
        PyObject*& at(size_t i) noexcept {                                                            \
            using Self = NAME;                                                                        \
            static constexpr PyObject* Self::*kFields[] = {LIST(KRUX_NAME_MEMBER)};                   \
            return this->*kFields[i];                                                                 \
        }                                                                                             \
        int fill() noexcept {                                                                         \
            for (size_t i = 0; i < kCount; ++i)                                                       \
                if (!at(i) && !(at(i) = PyUnicode_InternFromString(kTexts[i]))) return -1;            \
            return 0;                                                                                 \
        }                                                                                             \
    }
#define KRUX_NAME_FIELD(field, text) PyObject* field = nullptr;
#define KRUX_NAME_TEXT(field, text) text,
#define KRUX_NAME_MEMBER(field, text) &Self::field,

}  // namespace krux
