// Which greenlet of the calling thread runs, once greenlet is imported.
//
// Greenlets switch between call stacks of one OS thread at any Python call,
// so code that asks "is this call nested in that one?" must ask it of the
// greenlet, not of the thread. greenlet is found in `sys.modules` whenever it
// has been imported, however late (core/thread_resolutions.hpp asks only where
// it must); from then on its C API names the running greenlet.
#pragma once

#include <atomic>

#include "runtime/capabilities.hpp"

namespace quorix {

namespace detail {
// greenlet's C functions, once greenlet is found; null until then.
// `get_current` is stored last and read first.
struct GreenletApi {
    std::atomic<PyObject* (*)()> get_current{nullptr};
    std::atomic<int (*)(PyObject*)> is_main{nullptr};
};
inline GreenletApi greenlet_api;
}  // namespace detail

// Whether greenlet has been found: a load, no lookup.
inline bool greenlet_found() noexcept {
    return detail::greenlet_api.get_current.load(std::memory_order_acquire) != nullptr;
}

// Whether greenlet is found, looking into `sys.modules` if it was not yet.
bool look_for_greenlet();

// The running greenlet as an identity (never dereferenced), valid while it has
// work under way; null for a thread's main greenlet. Only once greenlet is found.
const void* running_greenlet();

// Sleeps `seconds` through `time.sleep` if that lets other greenlets of this
// thread run (gevent patches it to switch to its hub): 1 once slept, 0 if the
// sleep is the interpreter's own, which would only block the thread, and -1
// with the exception set if the sleep raised.
int sleep_switching_greenlets(double seconds);

}  // namespace quorix
