// Recursion guard for C code that descends one C call per tree level or per nested value.
//
// Py_EnterRecursiveCall alone is not enough: from Python 3.12 on it counts C levels up to a fixed bound
// (thousands of levels) that assumes small frames, and the frames of a sanitizer build, or a thread started
// with a small stack, run out of room before that bound. enterNestedCall also raises RecursionError when
// less than a reserve is left on the calling thread's stack.
#pragma once

#include <Python.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace krux {

namespace stackguard_detail {

// Room kept free below the deepest level: what one level calls into (Python, libxml2) must fit in it.
constexpr size_t kReserve = 256 * 1024;

// The calling thread's stack: its lowest address and its size; false when they cannot be told.
inline bool threadStack(uintptr_t* low, size_t* size) noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* base = nullptr;
    int rc = pthread_attr_getstack(&attr, &base, size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !base || !*size) return false;
    *low = reinterpret_cast<uintptr_t>(base);
    return true;
}

// Lowest address the calling thread's nested calls may reach; 1 (no limit) when the stack is not known.
inline uintptr_t findFloor() noexcept {
    uintptr_t low = 0;
    size_t size = 0;
    if (!threadStack(&low, &size) || size <= 2 * kReserve) return 1;
    return low + kReserve;
}

}  // namespace stackguard_detail

/// Enters one nesting level: 0, or -1 with RecursionError. Pair a 0 with Py_LeaveRecursiveCall().
inline int enterNestedCall(const char* where) noexcept {
    static thread_local uintptr_t floor = 0;  // looked up once per thread (it reads the process's maps)
    if (!floor) floor = stackguard_detail::findFloor();
    char probe = 0;
    if (reinterpret_cast<uintptr_t>(&probe) < floor) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return -1;
    }
    return Py_EnterRecursiveCall(where);
}

/// Bytes of the calling thread's stack left below the caller's frame, for code that bounds its own
/// recursion (or libxml2's) by it; `unknown` when the stack cannot be told.
inline size_t stackBytesLeft(size_t unknown) noexcept {
    uintptr_t low = 0;
    size_t size = 0;
    if (!stackguard_detail::threadStack(&low, &size)) return unknown;
    char probe = 0;
    auto here = reinterpret_cast<uintptr_t>(&probe);
    if (here <= low || here - low > size) return unknown;
    return here - low;
}

}  // namespace krux
