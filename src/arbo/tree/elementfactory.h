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

/// Checked content of new nodes, as the factories check it: UTF-8 bytes, or nullptr with ValueError/TypeError.
PyObject* checkedCommentText(PyObject* text) noexcept;  // None gives b""; no "--", no trailing "-"
PyObject* checkedPiTarget(PyObject* target) noexcept;   // a valid name other than "xml" in any case
PyObject* checkedPiText(PyObject* text) noexcept;       // None gives b""; no "?>"
PyObject* checkedEntityName(PyObject* name) noexcept;   // an XML name or a character reference "#..."

/// -1 with TypeError when element is already bound to a node (it must never be bound twice), else 0.
int refuseBoundProxy(KruxElement* element) noexcept;
/// Binds an unbound element proxy to a new root element name (checked UTF-8 bytes) of a new document,
/// with namespace ns (bytes or None), nsmap and attributes, then runs its _init().
int initNewElement(KruxElement* element, bool html, PyObject* name, PyObject* ns, PyObject* parser, PyObject* attrib,
                   PyObject* nsmap, PyObject* extra) noexcept;
/// Makes node (made in the new document cdoc; nullptr: allocation failed) a top-level node of cdoc, wraps
/// cdoc in a document object and binds element to node, then runs its _init(). cdoc is freed on failure.
int initNewTopLevelNode(KruxElement* element, xmlDoc* cdoc, xmlNode* node) noexcept;

/// Body steps: the Element class; Comment, ProcessingInstruction, PI, Entity, SubElement; iselement.
int initElementFactoryClass(PyObject* module) noexcept;
int initNodeFactories(PyObject* module) noexcept;
int initIselement(PyObject* module) noexcept;

}  // namespace krux
