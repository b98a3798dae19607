// Singletons made once per record, with the providers run outside the lock.
//
// The first resolution that needs a singleton without a value becomes its
// maker and runs the provider; any other thread that needs it meanwhile
// waits, the interpreter lock released, until that making ends, then takes
// the value or, if the maker failed, its own turn. Another greenlet of the
// maker's own thread sleeps through `time.sleep` instead, which gevent
// patches to run the other greenlets. A wait that would never end is refused:
// for threads (core/deadlock_detection.hpp) or greenlets of one thread that
// each make a singleton another one needs, for a maker lost in a fork or
// stopped by the interpreter's finalization.
#include <chrono>

#include "core/container.hpp"
#include "core/deadlock_detection.hpp"
#include "core/fork_safety.hpp"
#include "runtime/execution_context.hpp"
#include "runtime/forced_unwind.hpp"

namespace quorix::core {
namespace {

// As for the lock: a signal handler runs promptly while a thread waits.
constexpr std::chrono::milliseconds making_slice{5};

}  // namespace

Result<OwnedRef> Container::take_making_turn(Provider& record, ActiveResolution& active) {
    if constexpr (capability::reads_may_skip_container_lock) {
        if (record.cached) {
            return record.cached.clone();
        }
    }
    ResolutionState& state = active.state();
    // Becoming the maker and recording the making are one step, which must
    // not fail half-way: the room for it is made first.
    state.making.reserve(state.making.size() + 1);
    const std::uint64_t self = active.thread_serial();
    for (;;) {
        enum class Wait { none, thread, context } wait = Wait::none;
        std::uint64_t seen = 0;
        QUORIX_LET(value, locked([&](ContainerInner&) -> Result<OwnedRef> {
            if (record.cached) {
                return record.cached.clone();
            }
            SingletonMaking& making = record.making;
            // Read before the maker: a making that ends after this read moves it.
            seen = makings_ended_.load();
            const std::uint64_t maker = making.thread_serial.load();
            if (maker == 0) {
                making.forks_seen = forks_so_far();
                making.context.store(state.context, std::memory_order_relaxed);
                making.thread_serial.store(self);
                making.maker.store(std::this_thread::get_id());
                state.making.push_back(&record);
                return OwnedRef();
            }
            if (maker == self) {
                // Its own context's making is on its path: a cycle, whatever
                // the layout could see. Another greenlet's goes on when this
                // one lets it run.
                if (making.context.load(std::memory_order_relaxed) == state.context) {
                    return cycle_error(record.key);
                }
                wait = Wait::context;
                return OwnedRef();
            }
            if (making.forks_seen != forks_so_far()) {
                return key_error(PyExc_RuntimeError, "Singleton for key '", record.key,
                                 "' was being made by another thread when the process forked; it cannot be "
                                 "made in this process");
            }
            wait = Wait::thread;
            return OwnedRef();
        }));
        switch (wait) {
            case Wait::none:
                return value;
            case Wait::thread:
                QUORIX_TRY(wait_for_maker(record, seen));
                break;
            case Wait::context:
                QUORIX_TRY(wait_for_context(record, active));
                break;
        }
    }
}

Status Container::wait_for_context(Provider& record, ActiveResolution& active) {
    if (active.waits_on_itself(record)) {
        return key_error(PyExc_RuntimeError, "Deadlock detected: the singleton for key '", record.key,
                         "' is being made by another greenlet of this thread that is waiting for the calling "
                         "greenlet");
    }
    // Other greenlets see what it sleeps for: a ring of such waits is refused.
    Pointing<Provider> sleeping(active.state().waiting_for, &record);
    const int slept = sleep_switching_greenlets(static_cast<double>(making_slice.count()) / 1000.0);
    if (slept < 0) {
        return take_current_exception();
    }
    if (slept == 0) {
        return key_error(PyExc_RuntimeError, "Singleton for key '", record.key,
                         "' is being made by another greenlet of this thread, which cannot run while this one "
                         "waits: nothing switches greenlets while it sleeps (time.sleep is not patched, as "
                         "gevent's monkey-patching does)");
    }
    return success();
}

Status Container::wait_for_maker(Provider& record, std::uint64_t seen) {
    LockWait wait(record.making.maker);
    const std::uint64_t forks = forks_so_far();
    for (;;) {
        // Code run inside the wait may have forked: the caller looks again,
        // and a child finds the maker gone.
        if (forks_so_far() != forks) {
            return success();
        }
        if (!wait.may_wait()) {
            return key_error(PyExc_RuntimeError, "Deadlock detected: the singleton for key '", record.key,
                             "' is being made by a thread that is waiting for the calling thread");
        }
        // Once the interpreter has begun to finalize, its maker, another
        // thread, is ended (up to 3.13.7) or parked for good (later, and
        // free-threaded builds) as soon as it tries to run Python again. The
        // runtime stops counting as initialized at the moment it starts
        // refusing such threads, which every version of the stable ABI can ask.
        if (Py_IsInitialized() == 0) {
            return key_error(PyExc_RuntimeError, "Singleton for key '", record.key,
                             "' is being made by another thread, which cannot finish while the interpreter "
                             "is finalizing");
        }
        PyThreadState* saved = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> asleep(making_mutex_);
            making_ended_.wait_for(asleep, making_slice,
                                   [&] { return makings_ended_.load() != seen; });
        }
        call_interpreter([saved] { PyEval_RestoreThread(saved); });
        if (makings_ended_.load() != seen || record.making.thread_serial.load() == 0) {
            return success();
        }
        if (call_interpreter([] { return PyErr_CheckSignals(); }) < 0) {
            return take_current_exception();
        }
    }
}

Status Container::keep_made(Provider& record, BorrowedRef value) {
    return locked([&](ContainerInner&) -> Status {
        if (!record.cached) {
            OwnedRef empty = record.cached.exchange(OwnedRef::share(value));
        }
        return success();
    });
}

void Container::end_making(Provider& record) noexcept {
    // Only the maker writes the slot while it names it.
    record.making.maker.store(std::thread::id());
    record.making.thread_serial.store(0);
    {
        std::lock_guard<std::mutex> guard(making_mutex_);
        makings_ended_.fetch_add(1);
    }
    making_ended_.notify_all();
}

}  // namespace quorix::core
