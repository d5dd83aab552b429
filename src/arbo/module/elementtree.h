// _ElementTree, DocInfo and the module's parse front ends (XML, HTML, fromstring, parse, ElementTree ...).
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "arbo/tree/elementtree.h"
#include "krux/arbo.h"

namespace krux {

/// A tree over a libxml2 document that other native code built: owned documents are taken over
/// (doc is freed on failure), others are deep-copied; parser may be None.
PyObject* adoptExternalDocument(xmlDoc* doc, PyObject* parser, int isOwned) noexcept;

/// Class step: readies _ElementTree and DocInfo.
int readyElementTreeTypes(PyObject* module) noexcept;
/// Body step (18): the ElementTree class.
int initElementTreeClass(PyObject* module) noexcept;
/// Body step (19, first part): HTML, XML, fromstring, fromstringlist.
int initParseFunctions(PyObject* module) noexcept;
/// Body step (19, last part): parse, adopt_external_document.
int initParseFileFunctions(PyObject* module) noexcept;

}  // namespace krux
