// Which execution context of the calling thread runs: one of the greenlets
// that share the thread (gevent's, or bare ones), or the thread itself.
//
// Greenlets switch between call stacks of one OS thread at any Python call,
// so code that asks "is this call nested in that one?" must ask it of the
// context, not of the thread. A thread's main greenlet, and any thread while
// greenlet is not imported, is the null context; every other greenlet is its
// own object's address, an identity only (never dereferenced), valid while
// that greenlet has work under way on the thread.
#pragma once

#include <atomic>

#include "runtime/capabilities.hpp"

namespace quorix {

namespace detail {
// greenlet's C functions, once greenlet is imported; null until then.
// `get_current` is stored last and read first.
struct GreenletApi {
    std::atomic<PyObject* (*)()> get_current{nullptr};
    std::atomic<int (*)(PyObject*)> is_main{nullptr};
};
inline GreenletApi greenlet_api;
// Whether greenlet can be imported in this process, so that its import must
// be looked for; set when the module is initialised.
inline std::atomic<bool> greenlet_installed{false};
const void* greenlet_context();
}  // namespace detail

// Looks, once, whether greenlet is installed; its import is noticed later.
void find_greenlet();

inline const void* current_context() {
    if (!detail::greenlet_installed.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    return detail::greenlet_context();
}

// Sleeps `seconds` through `time.sleep` if that lets other greenlets of this
// thread run (gevent patches it to switch to its hub): 1 once slept, 0 if the
// sleep is the interpreter's own, which would only block the thread, and -1
// with the exception set if the sleep raised.
int sleep_switching_greenlets(double seconds);

}  // namespace quorix
