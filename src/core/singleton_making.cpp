// Singletons made once per record, with the providers run outside the lock.
//
// The first resolution that needs a singleton without a value becomes its
// maker (named by its execution context) and runs the provider; any other
// waits until that making ends, then takes the value or, if the maker failed,
// its own turn. Another thread's making is waited for with the interpreter
// lock released, another greenlet's of the same thread by sleeping through
// `time.sleep`, which gevent patches to run the other greenlets. Every wait is
// recorded in the waiting context, so a wait that would never end is refused:
// one whose maker waits, through a chain of waits, for the caller (a
// deadlock); one stopped by the interpreter's finalization. A maker that never
// runs again (its thread ended, or a fork did not copy it) has its making
// ended and taken over.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/container.hpp"
#include "core/fork_safety.hpp"
#include "core/thread_resolutions.hpp"
#include "runtime/execution_context.hpp"
#include "runtime/forced_unwind.hpp"

namespace quorix::core {
namespace {

// As for the lock: a signal handler runs promptly while a thread waits.
constexpr std::chrono::milliseconds making_slice{5};
// How long a greenlet's sleeps may return too soon (a mock in place of
// time.sleep, which may let no greenlet run) before its wait gives up.
constexpr std::chrono::seconds sleeps_that_do_not_sleep{1};

// What every wait for a making shares, process-wide (a chain of waits may
// cross containers). Its mutex guards the contexts' `waiting_for`, `waiting`
// and the end of every making, so a context a making names is alive while it
// is held.
struct MakingWaits {
    std::mutex mutex;
    std::condition_variable making_ended;
    std::uint64_t makings_ended = 0;
    std::size_t waiting = 0;  // contexts with a wait recorded
};

MakingWaits& making_waits() {
    // Never destroyed: a daemon thread may end a making during exit handlers.
    static MakingWaits* waits = new MakingWaits;
    return *waits;
}

// Whether `maker` waits, through the makers of what each one waits for, for
// `self`. Under the mutex every context on the chain is in its wait: a chain
// back to `self` is a real cycle.
bool waits_for(const ExecutionContext* maker, const ExecutionContext& self, std::size_t waiting) noexcept {
    // More steps than waits: a cycle among others, which one of them refuses.
    for (std::size_t step = 0; maker != nullptr && step <= waiting; ++step) {
        if (maker == &self) {
            return true;
        }
        if (maker->waiting_for == nullptr || !maker->can_finish()) {
            return false;
        }
        maker = maker->waiting_for->making.maker.load(std::memory_order_relaxed);
    }
    return false;
}

// The wait of one context for one making, recorded while it lasts. Waits nest
// (a signal handler run inside one may wait for another making): the outer
// one is recorded again when the inner one ends.
class RecordedWait {
public:
    explicit RecordedWait(ExecutionContext& self) noexcept : self_(self) {}
    RecordedWait(const RecordedWait&) = delete;
    RecordedWait& operator=(const RecordedWait&) = delete;
    ~RecordedWait() {
        if (recorded_ != nullptr) {
            std::lock_guard<std::mutex> guard(making_waits().mutex);
            end();
        }
    }
    // With the mutex held.
    void record(const Provider& record, MakingWaits& waits) noexcept {
        if (recorded_ == nullptr) {
            outer_ = self_.waiting_for;
            ++waits.waiting;
        }
        recorded_ = &record;
        self_.waiting_for = &record;
    }
    void end() noexcept {
        if (recorded_ != nullptr) {
            self_.waiting_for = outer_;
            --making_waits().waiting;
            recorded_ = nullptr;
        }
    }

private:
    ExecutionContext& self_;
    const Provider* recorded_ = nullptr;
    const Provider* outer_ = nullptr;
};

}  // namespace

Result<OwnedRef> Container::take_making_turn(Provider& record, ActiveResolution& active) {
    if constexpr (capability::reads_may_skip_container_lock) {
        if (record.cached) {
            return record.cached.clone();
        }
    }
    ResolutionState& state = active.state();
    ExecutionContext& self = active.context();
    // Room first: becoming the maker and recording the making must not fail half-way.
    state.making.reserve(state.making.size() + 1);
    MakingWaits& waits = making_waits();
    RecordedWait wait(self);
    std::chrono::steady_clock::time_point first_sleep;
    std::size_t sleeps = 0;  // of a greenlet's wait
    for (;;) {
        enum class Wait { none, thread, greenlet } way = Wait::none;
        std::uint64_t seen = 0;
        QUORIX_LET(value, locked([&](ContainerInner&) -> Result<OwnedRef> {
            if (record.cached) {
                return record.cached.clone();
            }
            SingletonMaking& making = record.making;
            std::lock_guard<std::mutex> guard(waits.mutex);
            // A maker stores its value without the container's lock, then ends its
            // making under this mutex: a making found ended has its value by now.
            if (record.cached) {
                return record.cached.clone();
            }
            if (ExecutionContext* maker = making.maker.load(std::memory_order_relaxed); maker != nullptr) {
                if (maker == &self) {
                    // Its own context's making is on its path: a cycle.
                    wait.end();
                    return cycle_error(record.key);
                }
                if (maker->can_finish()) {
                    if (waits_for(maker, self, waits.waiting)) {
                        // Refused and taken off the record in one step: of
                        // the waits round a cycle, exactly one gives up.
                        wait.end();
                        return key_error(PyExc_RuntimeError, "Deadlock detected: the singleton for key '", record.key,
                                         maker->thread == self.thread
                                             ? "' is being made by another greenlet of this thread that is waiting "
                                               "for the calling greenlet"
                                             : "' is being made by a thread that is waiting for the calling thread");
                    }
                    wait.record(record, waits);
                    seen = waits.makings_ended;
                    way = maker->thread == self.thread ? Wait::greenlet : Wait::thread;
                    return OwnedRef();
                }
                // Its maker never runs again: the making is over.
                release_context(making.maker.exchange(nullptr, std::memory_order_relaxed));
            }
            self.references.fetch_add(1, std::memory_order_relaxed);
            making.maker.store(&self, std::memory_order_relaxed);
            state.making.push_back(&record);
            return OwnedRef();
        }));
        switch (way) {
            case Wait::none:
                return value;
            case Wait::thread: {
                // Once finalization begins, the maker (another thread) is ended
                // (up to 3.13.7) or parked for good (later, and free-threaded) as
                // soon as it runs Python again; the runtime stops counting as
                // initialized at that moment, which every stable-ABI level can ask.
                if (Py_IsInitialized() == 0) {
                    return key_error(PyExc_RuntimeError, "Singleton for key '", record.key,
                                     "' is being made by another thread, which cannot finish while the "
                                     "interpreter is finalizing");
                }
                PyThreadState* saved = PyEval_SaveThread();
                {
                    std::unique_lock<std::mutex> asleep(waits.mutex);
                    waits.making_ended.wait_for(asleep, making_slice, [&] { return waits.makings_ended != seen; });
                }
                call_interpreter([saved] { PyEval_RestoreThread(saved); });
                if (call_interpreter([] { return PyErr_CheckSignals(); }) < 0) {
                    return take_current_exception();
                }
                break;
            }
            case Wait::greenlet: {
                if (sleeps++ == 0) {
                    first_sleep = std::chrono::steady_clock::now();
                }
                const int slept =
                    sleep_switching_greenlets(std::chrono::duration<double>(making_slice).count());
                if (slept < 0) {
                    return take_current_exception();
                }
                if (slept == 0) {
                    return key_error(PyExc_RuntimeError, "Singleton for key '", record.key,
                                     "' is being made by another greenlet of this thread, which cannot run while "
                                     "this one waits: nothing switches greenlets while it sleeps (time.sleep is "
                                     "not patched, as gevent's monkey-patching does)");
                }
                // A sleep that returns at once may still have switched; sleeps
                // that took less than half their time for long do not sleep.
                const auto slept_for = std::chrono::steady_clock::now() - first_sleep;
                if (slept_for > sleeps_that_do_not_sleep && slept_for < sleeps * making_slice / 2) {
                    return key_error(PyExc_RuntimeError, "Singleton for key '", record.key,
                                     "' is being made by another greenlet of this thread, which cannot run while "
                                     "this one waits: time.sleep returns at once without sleeping (is it "
                                     "replaced by a mock?)");
                }
                break;
            }
        }
    }
}

Status Container::keep_made(Provider& record, BorrowedRef value) {
    record.cached.fill(value);  // the slot is atomic: no hold of the lock
    return success();
}

void Container::end_making(Provider& record) noexcept {
    MakingWaits& waits = making_waits();
    {
        std::lock_guard<std::mutex> guard(waits.mutex);
        release_context(record.making.maker.exchange(nullptr, std::memory_order_relaxed));
        ++waits.makings_ended;
    }
    waits.making_ended.notify_all();
}

void makings_before_fork() noexcept { making_waits().mutex.lock(); }

void makings_after_fork(bool in_child) noexcept {
    MakingWaits& waits = making_waits();
    if (in_child) {
        // The waiters did not survive the fork, but the condition variable may
        // still count them: a fresh one. Only the forking thread (and its
        // greenlets) runs on in the child.
        new (&waits.making_ended) std::condition_variable();
        if (ThreadResolutions* resolutions = detail::this_thread_resolutions; resolutions != nullptr) {
            resolutions->own->alive_in.store(forks_so_far(), std::memory_order_relaxed);
        }
    }
    waits.mutex.unlock();
}

}  // namespace quorix::core
