#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#define QUORIX_HAS_PIPES 1
#else
#define QUORIX_HAS_PIPES 0  // the test build's hold has nothing to be told through
#endif

#include "core/container.hpp"
#include "core/fork_safety.hpp"
#include "runtime/forced_unwind.hpp"
#include "runtime/internal_failure.hpp"

namespace quorix::core {
namespace {

// Tells the processor this is a spin (the sibling hardware thread gets the core,
// the loop leaves without a mis-speculation). Unused where waiters do not spin.
[[maybe_unused]] inline void spin_pause() noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#elif defined(__GNUC__) && defined(__aarch64__)
    __asm__ __volatile__("yield");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

constexpr int spin_rounds = 256;  // enough for a typical hold (under a microsecond to a few)
// Detached, a waiter first yields its core (the holder may want it), then naps:
// a holder descheduled mid-hold costs the waiter no core.
constexpr int yield_rounds = 64;
constexpr std::chrono::microseconds nap{50};

}  // namespace

Container::Container() noexcept { enroll_for_fork(*this); }

Container::~Container() { unenroll_for_fork(*this); }

ErrorResult Container::forked_away_error() {
    return ErrorResult::deferred(PyExc_RuntimeError,
                                 "Container was in use by another thread when the process forked; it cannot be used "
                                 "in this process");
}

void Container::fail_poisoned() {
    fail_internal("called `Result::unwrap()` on an `Err` value: PoisonError { .. }");
}

Status Container::enter_contended() {
    for (;;) {
        if (forked_away_) {
            return forked_away_error();
        }
        // Without an interpreter lock most holds end within the spin.
        if constexpr (capability::spins_before_sleeping) {
            for (int round = 0; round < spin_rounds; ++round) {
                spin_pause();
                if (state_.load(std::memory_order_relaxed) == lock_free && try_acquire()) {
                    return success();
                }
            }
        }
        // Never blocks attached: a stop-the-world pause would wait for this
        // thread while the holder waits for the pause.
        PyThreadState* saved = PyEval_SaveThread();
        for (int round = 0; state_.load(std::memory_order_relaxed) != lock_free; ++round) {
            if (round < yield_rounds) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(nap);
            }
        }
        call_interpreter([saved] { PyEval_RestoreThread(saved); });
        if (try_acquire()) {
            return success();
        }
    }
}

void Container::hold_detached() noexcept {
#if QUORIX_HAS_PIPES
    // Once per process. QUORIX_HOLD_FDS is "ready,release": a byte is written to
    // the first once the lock is held, which is kept until one is read from the second.
    static std::atomic<bool> held{false};
    const char* fds = std::getenv("QUORIX_HOLD_FDS");
    int ready = -1;
    int release = -1;
    if (fds == nullptr || std::sscanf(fds, "%d,%d", &ready, &release) != 2 || held.exchange(true)) {
        return;
    }
    PyThreadState* saved = PyEval_SaveThread();
    char byte = 'h';
    while (::write(ready, &byte, 1) < 0 && errno == EINTR) {
    }
    while (::read(release, &byte, 1) < 0 && errno == EINTR) {
    }
    call_interpreter([saved] { PyEval_RestoreThread(saved); });
#endif
}

void Container::after_fork_in_child() noexcept {
    // The forking thread holds no lock (it runs no Python code under one): a held lock's holder is gone.
    if (state_.load(std::memory_order_relaxed) != lock_free) {
        forked_away_ = true;
    }
}

}  // namespace quorix::core
