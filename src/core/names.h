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

// krux.arbo's names, grouped by the units that use them; a name used by several units appears once.
#define KRUX_ARBO_NAMES(X)                                                                             \
    /* parse events, the target methods of the same names, and the tree replay's other calls */       \
    X(start, "start")                                                                                 \
    X(end, "end")                                                                                     \
    X(startNs, "start-ns")                                                                            \
    X(startNsMethod, "start_ns")                                                                      \
    X(comment, "comment")                                                                             \
    X(pi, "pi")                                                                                       \
    X(data, "data")                                                                                   \
    X(close, "close")                                                                                 \
    X(tag, "tag")                                                                                     \
    X(attrib, "attrib")                                                                               \
    X(text, "text")                                                                                   \
    X(tail, "tail")                                                                                   \
    X(target, "target")                                                                               \
    /* file-like input */                                                                             \
    X(read, "read")                                                                                   \
    X(readinto, "readinto")                                                                           \
    /* output defaults and the pieces of C14N 2.0 output */                                           \
    X(xml, "xml")                                                                                     \
    X(ascii, "ASCII")                                                                                 \
    X(empty, "")                                                                                      \
    X(xmlNamespace, "http://www.w3.org/XML/1998/namespace")                                           \
    X(preserve, "preserve")                                                                           \
    X(less, "<")                                                                                      \
    X(greater, ">")                                                                                   \
    X(endOpen, "</")                                                                                  \
    X(space, " ")                                                                                     \
    X(quote, "\"")                                                                                    \
    X(equalsQuote, "=\"")                                                                             \
    X(xmlns, "xmlns")                                                                                 \
    X(iterNamespaces, "_iter_namespaces")                                                             \
    /* element classes, their class attributes, and function namespaces */                            \
    X(init, "_init")                                                                                  \
    X(dunderClass, "__class__")                                                                       \
    X(dunderName, "__name__")                                                                         \
    X(classNamespace, "NAMESPACE")                                                                    \
    X(classTag, "TAG")                                                                                \
    X(classParser, "PARSER")                                                                          \
    X(classHtml, "HTML")                                                                              \
    X(underscore, "_")                                                                                \
    /* the path engine's query functions */                                                           \
    X(find, "find")                                                                                   \
    X(findtext, "findtext")                                                                           \
    X(findall, "findall")                                                                             \
    X(iterfind, "iterfind")

KRUX_NAME_TABLE(ArboNames, KRUX_ARBO_NAMES);

/// krux.arbo's interned names (strong, kept for the process); filled before the first start-up step.
extern ArboNames arboNames;

}  // namespace krux
