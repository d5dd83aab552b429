// Creating elements and the module-level node factories.
#pragma once

#include <Python.h>
#include <libxml/tree.h>

#include "krux/arbo.h"

namespace krux {

/// New empty libxml2 XML / HTML document with the calling thread's name dictionary; nullptr with an exception.
xmlDoc* newXMLDoc() noexcept;
xmlDoc* newHTMLDoc() noexcept;

/// A free-standing element (root of a new document when doc is null or None); extra: dict or nullptr.
PyObject* createElement(PyObject* tag, KruxDocument* doc, PyObject* parser, PyObject* text, PyObject* tail,
                        PyObject* attrib, PyObject* nsmap, PyObject* extra) noexcept;
/// A new last child of parent; None when parent is None or has no document.
PyObject* createSubElement(KruxElement* parent, PyObject* tag, PyObject* text, PyObject* tail, PyObject* attrib,
                           PyObject* nsmap, PyObject* extra) noexcept;

/// Exported forms: the parser must be None or a parser; the parent is asserted valid.
KruxElement* makeElement(PyObject* tag, KruxDocument* doc, PyObject* parser, PyObject* text, PyObject* tail,
                         PyObject* attrib, PyObject* nsmap) noexcept;
KruxElement* makeSubElement(KruxElement* parent, PyObject* tag, PyObject* text, PyObject* tail, PyObject* attrib,
                            PyObject* nsmap) noexcept;

/// Body steps: the Element class; Comment, ProcessingInstruction, PI, Entity, SubElement; iselement.
int initElementFactoryClass(PyObject* module) noexcept;
int initNodeFactories(PyObject* module) noexcept;
int initIselement(PyObject* module) noexcept;

}  // namespace krux
