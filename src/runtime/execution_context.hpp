// Which greenlet of the calling thread runs, once greenlet is imported.
//
// Greenlets switch between call stacks of one OS thread at any Python call, so
// "is this call nested in that one?" is asked of the greenlet. greenlet is found
// in `sys.modules` once imported, however late; from then on its C API names
// the running greenlet.
#pragma once

#include <atomic>

#include "runtime/capabilities.hpp"

namespace quorix {

namespace detail {
// greenlet's C functions once found; `get_current` is stored last and read first.
struct GreenletApi {
    std::atomic<PyObject* (*)()> get_current{nullptr};
    std::atomic<int (*)(PyObject*)> is_main{nullptr};
};
inline GreenletApi greenlet_api;
}  // namespace detail

inline bool greenlet_found() noexcept {
    return detail::greenlet_api.get_current.load(std::memory_order_acquire) != nullptr;
}

// Whether greenlet is found, looking into `sys.modules` if it was not yet.
bool look_for_greenlet();

// Once greenlet is found: the running greenlet as an identity (never
// dereferenced) while it has work under way; null for a thread's main greenlet.
const void* running_greenlet();

// Sleeps through `time.sleep` if that lets other greenlets of this thread run
// (gevent patches it): 1 once slept, 0 if it is the interpreter's own (which
// would only block the thread), -1 with the exception set if it raised.
int sleep_switching_greenlets(double seconds);

}  // namespace quorix
