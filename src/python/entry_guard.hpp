// The entry guards: every function the interpreter calls runs its body in one,
// so whatever goes wrong leaves exactly one raised Python exception and no C++
// exception reaches the interpreter. Only a forced unwind (a thread being
// ended) passes through: nothing here may be noexcept, or it would terminate
// the process instead of ending the thread.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "runtime/error_result.hpp"
#include "runtime/forced_unwind.hpp"
#include "runtime/inlining.hpp"
#include "runtime/internal_failure.hpp"
#include "runtime/ref.hpp"

namespace quorix {
namespace detail {

// Runs `raise`, which sets one exception; if even that fails, aborts.
template <class Raise>
QUORIX_CATCHES_FORCED_UNWIND void raise_or_abort(Raise&& raise) {
    try {
        raise();
    }
    QUORIX_PASS_FORCED_UNWIND
    catch (...) {
        abort_uncaught_panic();
    }
}

inline void raise_failure(const std::string& failure, bool out_of_memory) {
    raise_or_abort([&] {
        if (out_of_memory) {
            PyErr_NoMemory();
        } else {
            ErrorResult::deferred(panic_exception_type(), failure).raise();
        }
    });
}

// Runs `body` and hands its result to `on_result`; whatever else ends the body
// is raised as a PanicException or MemoryError. Free while nothing is thrown.
template <class Body, class OnResult>
QUORIX_CATCHES_FORCED_UNWIND QUORIX_ALWAYS_INLINE bool run_guarded(Body&& body, OnResult&& on_result) {
    try {
        on_result(body());
        return true;
    }
    QUORIX_PASS_FORCED_UNWIND
    catch (const InternalFailure& internal) {
        raise_failure(internal.message(), false);
    } catch (const std::bad_alloc&) {
        raise_failure(std::string(), true);
    } catch (const std::exception& other) {
        raise_failure(other.what(), false);
    } catch (...) {
        raise_failure("unknown C++ exception", false);
    }
    return false;
}

}  // namespace detail

// For bodies that return Result<OwnedRef>: the object, or null with one exception set.
template <class Body>
QUORIX_ALWAYS_INLINE PyObject* guard_entry(Body&& body) {
    PyObject* object = nullptr;
    // Raising an error result aborts rather than throw: it is no failure of the body.
    detail::run_guarded(body, [&object](Result<OwnedRef>&& outcome) {
        if (outcome.ok()) {
            object = std::move(outcome).value().release();
        } else {
            detail::raise_or_abort([&outcome] { std::move(outcome).error().raise(); });
        }
    });
    return object;
}

// For bodies that return nothing (deallocation): a failure is reported through
// the interpreter's unraisable hook and never left pending.
template <class Body>
void guard_unraisable_entry(Body&& body) {
    auto run = [&body] {
        body();
        return true;
    };
    if (!detail::run_guarded(run, [](bool) {})) {
        call_interpreter([] { PyErr_WriteUnraisable(nullptr); });  // runs the unraisable hook
    }
}

}  // namespace quorix
