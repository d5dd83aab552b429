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

// The calling thread's stack as the C library tells it: its lowest address and its size; false when they
// cannot be told. For the main thread this reads the process's memory map and the stack limit from the
// kernel (about 100 us), so callers go through threadStack(), which asks once per thread.
inline bool queryThreadStack(uintptr_t* low, size_t* size) noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* base = nullptr;
    int rc = pthread_attr_getstack(&attr, &base, size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !base || !*size) return false;
    *low = reinterpret_cast<uintptr_t>(base);
    return true;
}

// The calling thread's stack bounds, asked once per thread and kept: a thread's stack never moves. The
// main thread's stack grows on demand down to the bound the C library computes from the stack limit at
// the first question; a limit raised later only leaves more room than this bound allows for (a limit
// lowered below what the process already uses is not seen).
inline bool threadStack(uintptr_t* low, size_t* size) noexcept {
    struct Known {
        uintptr_t low;
        size_t size;
        int state;  // 0 not asked yet, 1 known, -1 cannot be told
    };
    static thread_local Known known = {0, 0, 0};
    if (known.state == 0) known.state = queryThreadStack(&known.low, &known.size) ? 1 : -1;
    if (known.state < 0) return false;
    *low = known.low;
    *size = known.size;
    return true;
}

// The part of a stack of `size` bytes kept free for `reserve`: all of it, except that a thread started with
// a small stack (threading.stack_size) keeps half of its stack, so that shallow work still runs there while
// no reserve at all would let the levels run into the guard page.
constexpr size_t scaledReserve(size_t reserve, size_t size) noexcept {
    return size > 2 * reserve ? reserve : size / 2;
}

// Lowest address the calling thread's nested calls may reach; 1 (no limit) when the stack is not known.
inline uintptr_t findFloor() noexcept {
    uintptr_t low = 0;
    size_t size = 0;
    if (!threadStack(&low, &size)) return 1;
    return low + scaledReserve(kReserve, size);
}

}  // namespace stackguard_detail

/// Enters one nesting level: 0, or -1 with RecursionError. Pair a 0 with Py_LeaveRecursiveCall().
inline int enterNestedCall(const char* where) noexcept {
    static thread_local uintptr_t floor = 0;  // found once per thread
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

/// What one nesting level of a recursive libxml2 or libxslt walk takes of the C stack, and what its deepest
/// level may still call into (error handlers that reach Python).
struct StackCost {
    size_t bytesPerLevel;  // a margin over what the walk measures
    size_t reserve;        // bytes kept free below the deepest level
};

/// Compiling RelaxNG and XML Schema, validating RelaxNG, XSLT: several frames per level, a wide margin.
inline constexpr StackCost kSchemaWalkCost{1024, 0};
/// DTD validation: xmlValidateElement calls itself once per level (64 bytes a level in libxml2 2.9.14).
inline constexpr StackCost kDtdWalkCost{128, 64 * 1024};
/// A deep node copy: libxml2's xmlStaticCopyNode and xmlStaticCopyNodeList (160 bytes a level in 2.9.14),
/// libxslt's copy of a tree into the output (96 bytes a level in 1.1.35).
inline constexpr StackCost kCopyWalkCost{256, 64 * 1024};

/// Nesting levels that a walk of that cost may take on what is left of the calling thread's stack (2000
/// when the stack cannot be told). The reserve shrinks with a small stack as the recursion guard's does.
inline size_t nestingBudget(StackCost cost) noexcept {
    constexpr size_t kUnknownLevels = 2000;
    uintptr_t low = 0;
    size_t size = 0;
    if (!stackguard_detail::threadStack(&low, &size)) return kUnknownLevels;
    size_t reserve = stackguard_detail::scaledReserve(cost.reserve, size);
    size_t left = stackBytesLeft(reserve + kUnknownLevels * cost.bytesPerLevel);
    return left > reserve ? (left - reserve) / cost.bytesPerLevel : 0;
}

}  // namespace krux
