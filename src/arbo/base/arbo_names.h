// krux.arbo's interned names (the table kind is in core/names.h); the sibling modules keep tables of their own.
#pragma once

#include "core/names.h"

namespace krux {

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
    X(iterfind, "iterfind")                                                                           \
    /* module attributes looked up at each use */                                                    \
    X(elementTreeName, "ElementTree")                                                                 \
    /* the thread-state dictionary's entries: looking one up or replacing it allocates nothing */    \
    X(globalErrorLogKey, "_GlobalErrorLog")                                                           \
    X(xsltErrorLogKey, "_XSLTErrorLog")                                                               \
    X(parserStateKey, "_ParserDictionaryContext")

KRUX_NAME_TABLE(ArboNames, KRUX_ARBO_NAMES);

/// krux.arbo's interned names (strong, kept for the process); filled before the first start-up step.
extern ArboNames arboNames;

}  // namespace krux
