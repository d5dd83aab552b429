// What documents, elements and the element-class lookups need of the parsers a document comes from: the
// parser object's layout (its class lookup, its HTML flag), the parser classes, the calling thread's default
// parser and name dictionary. The parse units (src/arbo/parse/) define all of it; the tree and lookup units,
// which lie below them, read a parser without calling up (the class lookup of a document's parser is read
// for every new proxy).
#pragma once

#include <Python.h>
#include <libxml/tree.h>

namespace krux {

/// The calling thread's default parser (new reference); nullptr with an exception set.
PyObject* getDefaultParser() noexcept;
/// True when obj is an instance of _BaseParser.
bool isParser(PyObject* obj) noexcept;
/// The for_html flag of a parser; 0 for None or a non-parser.
int parserForHtml(PyObject* parser) noexcept;
/// Attach the calling thread's name dictionary (with a reference) to a document.
int initDocDict(xmlDoc* doc) noexcept;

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

extern PyTypeObject KruxBaseParserType;
extern PyTypeObject KruxXMLParserType;
extern PyTypeObject KruxHTMLParserType;

}  // namespace krux
