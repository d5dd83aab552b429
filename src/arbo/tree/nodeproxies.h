// Proxies of comments, processing instructions and entity references: element-like nodes without
// children or attributes.
#pragma once

#include <Python.h>

#include "krux/arbo.h"

namespace krux {

struct KruxContentOnlyElement;

/// C operations of __ContentOnlyElement; slot order is ABI: append, never reorder.
struct ContentOnlyElementOps {
    int (*raiseImmutable)(KruxContentOnlyElement* self);  /// always -1 with TypeError
};

struct KruxContentOnlyElement {
    KruxElement base;
    const ContentOnlyElementOps* ops;
};

extern PyTypeObject KruxContentOnlyElementType;
extern PyTypeObject KruxCommentType;
extern PyTypeObject KruxProcessingInstructionType;
extern PyTypeObject KruxEntityType;
extern const ContentOnlyElementOps contentOnlyElementOps;

/// Class step: readies __ContentOnlyElement (unpublished), then _Comment, _ProcessingInstruction, _Entity.
int readyNodeProxyTypes(PyObject* module) noexcept;

/// Body step: piAttributes, the finder of a processing instruction's pseudo-attributes.
int initPiAttributes(PyObject* module) noexcept;

}  // namespace krux
