// What documents, elements and the element-class lookups need of the parsers a document comes from: the
// parser object's layout (its class lookup, its HTML flag), the parser classes, the calling thread's default
// parser and name dictionary. The parse units (src/arbo/parse/) lie above the tree and lookup units: they
// fill parserLink at start-up (their class step, before any document exists), so that the units below read a
// parser and reach the thread's parser state without calling up (the class lookup of a document's parser is
// read for every new proxy).
#pragma once

#include <Python.h>
#include <libxml/tree.h>

namespace krux {

/// C operations of _BaseParser (arbo/parse/parser.h).
struct BaseParserOps;

struct KruxBaseParser {
    PyObject_HEAD
    const BaseParserOps* ops;
    PyObject* classLookup;        /// strong: ElementClassLookup or None
    PyObject* resolvers;          /// strong: _ResolverRegistry or None
    PyObject* parserContext;      /// strong: reusable _ParserContext or None
    PyObject* pushParserContext;  /// strong: push _ParserContext or None
    int parseOptions;
    int forHtml;
    int removeComments;
    int removePis;
    int stripCdata;
    int collectIds;
    int resolveExternal;
    PyObject* schema;             /// strong: XMLSchema or None
    PyObject* filename;           /// strong: bytes base URL or None
    PyObject* target;             /// strong: parser target or None
    PyObject* defaultEncoding;    /// strong: bytes or None
    PyObject* eventsToCollect;    /// strong: (events tuple, tag) or None
};

/// What the parse units lend the tree and lookup units; filled by the parse units' start-up (readyParserTypes)
/// and defined in tree/document.cpp.
struct ParserLink {
    PyObject* (*defaultParser)() noexcept = nullptr;  /// the calling thread's default parser (new reference)
    int (*initDocDict)(xmlDoc* doc) noexcept = nullptr;  /// attaches the thread's name dictionary to a document
    PyTypeObject* baseParserType = nullptr;            /// _BaseParser (static type of the parse units)
    PyTypeObject* xmlParserType = nullptr;             /// XMLParser
    PyTypeObject* htmlParserType = nullptr;            /// HTMLParser
};
extern ParserLink parserLink;

/// True when obj is an instance of _BaseParser.
inline bool isParser(PyObject* obj) noexcept { return obj && PyObject_TypeCheck(obj, parserLink.baseParserType); }
/// The for_html flag of a parser; 0 for None or a non-parser.
inline int parserForHtml(PyObject* parser) noexcept {
    return isParser(parser) ? reinterpret_cast<KruxBaseParser*>(parser)->forHtml : 0;
}

}  // namespace krux
