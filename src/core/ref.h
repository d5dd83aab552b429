// Owned and borrowed references, and guards over the GIL.
#pragma once

#include <Python.h>

#include <utility>

#include "core/dictpause.h"

namespace krux {

// An owned reference. A raw PyObject* is always borrowed; a Ref says who owns what.
template <typename T = PyObject>
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(T* p) noexcept { return Ref(p); }
    static Ref borrow(T* p) noexcept {
        Py_XINCREF(obj(p));
        return Ref(p);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        Ref old(std::move(*this));
        p_ = std::exchange(o.p_, nullptr);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(obj(p_)); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject* object() const noexcept { return obj(p_); }
    /// Hands the reference back at the C boundary.
    [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
    /// Drops the reference now (DECREF may run arbitrary code).
    void reset() noexcept { Ref old(std::move(*this)); }
    /// A new owned reference to the same object.
    Ref copy() const noexcept { return borrow(p_); }

private:
    explicit Ref(T* p) noexcept : p_(p) {}
    static PyObject* obj(T* p) noexcept { return reinterpret_cast<PyObject*>(p); }
    T* p_ = nullptr;
};

inline Ref<> steal(PyObject* p) noexcept { return Ref<>::steal(p); }
inline Ref<> borrow(PyObject* p) noexcept { return Ref<>::borrow(p); }
inline Ref<> none() noexcept { return Ref<>::borrow(Py_None); }

/// New reference to o; for returning a borrowed object from a C function.
inline PyObject* newRef(PyObject* o) noexcept {
    Py_INCREF(o);
    return o;
}

// Releases the GIL for the scope. Touch no Python object inside it. Every libxml2 call made with the GIL released
// is inside one, which names the name dictionaries that call may reach and holds them for the scope
// (core/dicthold.h): no other thread reads or writes them meanwhile.
class [[nodiscard]] GilRelease {
public:
    /// For work that reaches no name dictionary; the site says why.
    explicit GilRelease(NoDictionary) noexcept : released_(enterGilRelease()), state_(PyEval_SaveThread()) {}
    /// Holds reached (waiting, GIL released, until all are free), then releases the GIL. failed(): a hold could
    /// not be made, MemoryError is set and the GIL stays held; the work must not run.
    explicit GilRelease(const DictsReached& reached) noexcept : holding_(reached) { release(); }
    /// The same for a parse, which lets waiting threads in at its start tags (core/dictpause.h).
    GilRelease(const DictsReached& reached, TurnsAtStartTags turns) noexcept : holding_(reached, turns) { release(); }
    ~GilRelease() {
        if (!state_) return;
        PyEval_RestoreThread(state_);
        leaveGilRelease(released_);
    }  // (holding_ goes after: given back with the GIL held)
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    bool failed() const noexcept { return !state_; }

private:
    void release() noexcept {
        if (holding_.failed()) return;
        released_ = enterGilRelease();
        state_ = PyEval_SaveThread();
    }
    DictWriting holding_;             // the dictionaries named, held for the scope
    bool released_ = false;           // what this thread's mark of a released GIL said before (enterGilRelease)
    PyThreadState* state_ = nullptr;  // this thread's, while the GIL is released
};

// Takes the GIL for the scope; for callbacks that libxml2 may run with the GIL released. The name dictionaries
// this thread holds are given back meanwhile (core/dictpause.h): Python code may wait for them.
class [[nodiscard]] GilAcquire {
public:
    GilAcquire() noexcept
        : paused_(pauseDictHold()), state_(PyGILState_Ensure()), released_(markGilReleased(false)) {}
    ~GilAcquire() {
        markGilReleased(released_);
        resumeDictHold(paused_);
        PyGILState_Release(state_);
    }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    DictPause paused_;
    PyGILState_STATE state_;
    bool released_;  // what this thread's mark of a released GIL said before (markGilReleased)
};

// Pauses the cyclic collector for the scope (restoring what was before), for a native walk that must run no
// Python code: an allocation that started a collection could run finalizers.
class [[nodiscard]] CollectorPause {
public:
    CollectorPause() noexcept : wasEnabled_(PyGC_Disable()) {}
    ~CollectorPause() { resume(); }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;
    /// Ends the pause early; a no-op the second time.
    void resume() noexcept {
        if (wasEnabled_) PyGC_Enable();
        wasEnabled_ = 0;
    }

private:
    int wasEnabled_;  // whether the collector ran before the pause
};

// Keeps the pending exception aside for the scope and restores it at the end (dealloc paths).
class [[nodiscard]] SavedError {
public:
    SavedError() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ~SavedError() { PyErr_Restore(type_, value_, tb_); }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

}  // namespace krux
