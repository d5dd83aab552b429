// Version and feature constants of krux.arbo.
#pragma once

#include <Python.h>

namespace krux {

#ifndef KRUX_VERSION_TEXT
#error "KRUX_VERSION_TEXT comes from the build: CMakeLists.txt reads it from pyproject.toml"
#endif

/// The package version text; KRUX_VERSION and __version__ come from it.
inline constexpr char kKruxVersion[] = KRUX_VERSION_TEXT;

/// (v // b**2 % b, v // b % b, v % b) with Python's floor semantics; ZeroDivisionError for base 0.
PyObject* unpackIntVersion(int version, int base = 100) noexcept;
/// Dotted version bytes to a 4-tuple, with dev/alpha/beta markers as -300/-200/-100 offsets.
PyObject* unpackDottedVersion(PyObject* bytes) noexcept;
/// A new set of the optional libxml2 features that the headers at build time enable.
PyObject* copyLibFeatures() noexcept;
/// The leading number of a libxml2 version text; prints "Unknown libxml2 version: ..." and gives 0
/// when there is none. -1 only with an exception that is not an Exception subclass.
int runtimeVersionNumber(const char* text) noexcept;

/// Body step: LIBXML_VERSION through LIBXML_FEATURES and the zlib flag.
int initVersionConstants(PyObject* module) noexcept;
/// Body step: LIBXSLT_COMPILED_VERSION and LIBXSLT_VERSION.
int initXsltVersionConstants(PyObject* module) noexcept;

}  // namespace krux
