// Start-up services shared by every unit of krux.arbo: the module object, module globals, class readying.
// Defined in arbo/base/startup.cpp (linked into krux.arbo only); the module object and the module data below
// come from krux.arbo's start-up (src/arbo/module/arbo.cpp), which runs the steps of every unit.
#pragma once

#include <Python.h>

namespace krux {

/// Process-wide assertion switch, read once from __debug__ at start-up.
extern int assertionsEnabled;

/// What krux.arbo's start-up (src/arbo/module/arbo.cpp) makes for every unit: the module fills it, so that
/// the units below it read the module object and its data here instead of calling up. Object fields are
/// strong references kept through keepGlobal, released when the module is freed or its start-up fails.
struct ArboServices {
    PyObject* module = nullptr;              /// strong while initialised: the module object
    PyObject* abspath = nullptr;             /// os.path.abspath
    PyObject* orderedDict = nullptr;         /// collections.OrderedDict
    PyObject* re = nullptr;                  /// the re module, for the units' compiled patterns
    PyObject* emptyIterator = nullptr;       /// iter(()), the shared exhausted iterator
    PyObject* emptyAttribMapping = nullptr;  /// the _ImmutableMapping instance of attribute-less nodes
    PyObject* filenameEncoding = nullptr;    /// bytes: the file-system encoding name
};
/// Filled by krux.arbo's start-up.
extern ArboServices arboServices;

/// The module object (borrowed); nullptr before start-up and after a failed one.
inline PyObject* arboModule() noexcept { return arboServices.module; }

/// Stores value (stolen) in *slot and releases it when the module is freed; -1 when value is nullptr.
int keepGlobal(PyObject** slot, PyObject* value) noexcept;
/// Clears every slot that keepGlobal filled (the module's free function, a failed start-up).
void releaseGlobals() noexcept;

/// Readies a static type, stores its operation table (when given) as __vtable__, and publishes it
/// in the module under its short name when publish is true.
int readyType(PyObject* module, PyTypeObject* type, const void* vtable, bool publish) noexcept;

/// Adds methods (nullptr-terminated) to a readied static type owned by another unit.
int addTypeMethods(PyTypeObject* type, PyMethodDef* methods) noexcept;
/// Adds properties (nullptr-terminated) to a readied static type owned by another unit.
int addTypeGetset(PyTypeObject* type, PyGetSetDef* getset) noexcept;

/// Imports name from module (e.g. "os.path", "abspath"); new reference, nullptr with ImportError.
PyObject* importFrom(const char* module, const char* name) noexcept;

/// Calls `function` of krux._arbo_body, the Python part of this module, with the given keyword arguments
/// (nullptr: none); returns the dict of what it defined (new reference), or nullptr with the exception of
/// the import or of the call.
PyObject* runBody(const char* function, PyObject* kwargs) noexcept;
/// What a body run defined under name (new reference), or nullptr with the lookup's error (MemoryError) or
/// ImportError naming it when it is missing.
PyObject* bodyName(PyObject* ns, const char* name) noexcept;

/// Module data made by the body (borrowed; nullptr before the step that makes it has run).
inline PyObject* moduleOrderedDict() noexcept { return arboServices.orderedDict; }
inline PyObject* moduleAbspath() noexcept { return arboServices.abspath; }
inline PyObject* moduleFilenameEncoding() noexcept { return arboServices.filenameEncoding; }
inline PyObject* moduleEmptyIterator() noexcept { return arboServices.emptyIterator; }
inline PyObject* moduleEmptyAttribMapping() noexcept { return arboServices.emptyAttribMapping; }
inline PyObject* moduleRe() noexcept { return arboServices.re; }

}  // namespace krux
