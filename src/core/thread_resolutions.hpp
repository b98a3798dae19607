// The resolutions under way on the calling thread, across every container.
//
// A provider's callable runs with no lock of its container held, so it may
// call the container again: each such call is a resolution nested in the one
// that called the provider. And a provider that switches greenlets (a gevent
// socket read) lets another greenlet of the same thread resolve meanwhile,
// in no nesting order at all. So each resolution owns its state, kept off the
// C stack, which greenlets share: the thread lists the states under way, and
// a resolution's path (the keys whose values it is computing right now, which
// a nested resolution of the same container must not reach again) is the
// paths of the states of its own execution context
// (runtime/execution_context.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plan.hpp"
#include "core/provider.hpp"
#include "runtime/execution_context.hpp"
#include "runtime/forced_unwind.hpp"
#include "runtime/generated_function.hpp"
#include "runtime/inlining.hpp"
#include "runtime/ref.hpp"

namespace quorix::core {

// A container's resolutions under way (prepared, not ended), and those of them
// prepared before its registry's last change (at `changed_at`). Kept only where
// the interpreter lock serializes them; a thread ended at exit leaves them stale.
struct ResolutionCounts {
    std::uint32_t under_way = 0;
    std::uint32_t stale = 0;
    std::uint64_t changed_at = 0;
};

// What one resolution owns while it is under way.
struct ResolutionState {
    Plan walk;  // the walk laid out for it
    std::vector<OwnedRef> values;  // its plan's slots, or a compiled function's arguments
    // The singletons it has begun making and not yet finished, innermost last.
    std::vector<Provider*> making;

    // Its path while its providers run: the plan's step under way and the
    // steps waiting for it; or one record being called outside a plan.
    const Plan* plan = nullptr;  // the plan being run, if any
    std::uint32_t current = 0;   // its step under way
    const Provider* record = nullptr;
    const GeneratedFunction* function = nullptr;  // the compiled function being called, if any
    std::vector<std::string> line_path;  // while `function` runs: its line's keys
    // While it sleeps for a singleton another greenlet of its thread is making.
    const Provider* waiting_for = nullptr;
    // The keys from the one asked for to where it failed, where the failure
    // left no trace in a plan (a preparation, a compiled function).
    std::vector<std::string> failed_path;
    // The exception that a resolution nested in this one failed with and
    // named the path of, this one's included: it gets no note of this one.
    OwnedRef noted_by_nested;

    const void* context = nullptr;  // the execution context it runs in
    const void* container = nullptr;  // whose keys it resolves
    std::uint64_t generation = 0;  // of the registry it was first prepared at (0: not yet)
    ResolutionCounts* counts = nullptr;  // where it is counted as under way
    // Whether a resolution of its context was under way when it began: it is
    // nested in that one (called from one of its providers).
    bool nested = false;
    ResolutionState* newer = nullptr;  // the thread's list of states under way
    ResolutionState* older = nullptr;

    // Whether `key` is on this resolution's own path: not a singleton's that
    // holds a value this resolution is not making, which takes nothing.
    bool path_holds(std::string_view key) const noexcept;
};

struct ThreadResolutions {
    ResolutionState* newest = nullptr;  // under way, newest first
    // Ready for the next ones, linked through `older`: a few are kept.
    ResolutionState* spare = nullptr;
    std::size_t spare_count = 0;
    // This thread's number, never given to another thread of the process (a
    // thread's system id is, once it has ended: to a new thread of a child
    // process, in place of one the fork did not copy).
    std::uint64_t serial = 0;

    // Whether a resolution of `state`'s context and container, other than
    // `state`, has `key` on its path.
    bool on_path(const ResolutionState& state, std::string_view key) const noexcept;
    // Whether each resolution of `container` under way here was prepared at `generation`.
    bool all_prepared_at(const void* container, std::uint64_t generation) const noexcept;
    // Whether a resolution of `context`, other than the newest, is under way.
    bool older_in(const void* context) const noexcept;
    // Whether `record`'s maker is `context`, or a greenlet of this thread
    // that sleeps for a singleton whose maker is, and so on round a ring.
    bool made_for(const void* context, const Provider& record) const noexcept;

    ~ThreadResolutions();
};

namespace detail {
// The calling thread's, once it has resolved anything: a plain pointer, so
// that reaching it costs no check of a thread-local object's construction.
inline thread_local ThreadResolutions* this_thread_resolutions = nullptr;
ThreadResolutions& make_thread_resolutions();
}  // namespace detail

// The calling thread's; destroyed with the thread, when it holds nothing.
inline ThreadResolutions& thread_resolutions() {
    ThreadResolutions* resolutions = detail::this_thread_resolutions;
    return resolutions != nullptr ? *resolutions : detail::make_thread_resolutions();
}

// Whether a value read without the lock from a key's effective record at
// `generation` (held, and made by nobody) is what resolving the key answers
// here, not the cycle error: a resolution prepared at that generation holds
// the key only through that record, which then takes nothing; one prepared at
// another may hold it through an older record.
QUORIX_ALWAYS_INLINE bool read_answers_as_resolution(const void* container, std::uint64_t generation) noexcept {
    const ThreadResolutions* resolutions = detail::this_thread_resolutions;
    return resolutions == nullptr || resolutions->newest == nullptr ||
           resolutions->all_prepared_at(container, generation);
}

class Container;

// A resolution's state for as long as the resolution lasts: taken from the
// thread's spares and listed as under way; at the end taken off the list,
// its makings that did not end are ended (failed, so that the next in line
// makes them), and what it still holds is released.
class ActiveResolution {
public:
    explicit ActiveResolution(Container& container)
        : container_(container), thread_(thread_resolutions()), state_(thread_.spare) {
        if (state_ != nullptr) {
            thread_.spare = state_->older;
            --thread_.spare_count;
        } else {
            state_ = new ResolutionState;
        }
        ResolutionState& state = *state_;
        state.context = current_context();
        state.container = &container;
        state.older = thread_.newest;
        state.newer = nullptr;
        // Most resolutions are the only one under way on their thread.
        if (QUORIX_UNLIKELY(thread_.newest != nullptr)) {
            thread_.newest->newer = &state;
        }
        thread_.newest = &state;
        state.nested = QUORIX_UNLIKELY(state.older != nullptr) && thread_.older_in(state.context);
        if (QUORIX_UNLIKELY(state.nested)) {
            find_running_lines();
        }
    }
    ActiveResolution(const ActiveResolution&) = delete;
    ActiveResolution& operator=(const ActiveResolution&) = delete;
    QUORIX_ALWAYS_INLINE ~ActiveResolution() {
        ResolutionState& state = *state_;
        // Off the list first: what the releases below run may resolve again,
        // and is not nested in this resolution any more.
        (QUORIX_UNLIKELY(state.newer != nullptr) ? state.newer->older : thread_.newest) = state.older;
        if (QUORIX_UNLIKELY(state.older != nullptr)) {
            state.older->newer = state.newer;
        }
        state.plan = nullptr;
        state.record = nullptr;
        if (ResolutionCounts* counts = std::exchange(state.counts, nullptr);
            counts != nullptr && !python_references_abandoned()) {
            --counts->under_way;
            counts->stale -= state.generation < counts->changed_at ? 1 : 0;
        }
        state.generation = 0;
        // The cheapest ways (a leaf's call, a cached answer) hold nothing here
        // and run straight through; the others pay for a call anyway.
        if (QUORIX_UNLIKELY(!state.making.empty() || !state.values.empty() || !state.walk.steps.empty() ||
                            state.noted_by_nested)) {
            release_held();
        }
        give_back();
    }

    ResolutionState& state() noexcept { return *state_; }
    Container& container() noexcept { return container_; }
    // The thread's number (ThreadResolutions::serial).
    std::uint64_t thread_serial() const noexcept { return thread_.serial; }
    // Whether it is nested in another resolution of its context.
    bool nested() const noexcept { return state_->nested; }
    // Whether a wait for `record` would wait for this resolution's own greenlet.
    bool waits_on_itself(const Provider& record) const noexcept { return thread_.made_for(state_->context, record); }
    // The cycle rule: whether `key` is on the path of a resolution of its
    // container that it is nested in.
    bool on_path(std::string_view key) const noexcept { return state_->nested && thread_.on_path(*state_, key); }

private:
    // Keeps in each enclosing state of its context and container that runs a
    // compiled function the keys of its line, which only its frame tells.
    void find_running_lines() noexcept;
    // Ends the makings that did not end, then releases the noted exception,
    // the values and the walk.
    void release_held() noexcept;
    // Keeps the state for the thread's next resolution, or frees it.
    void give_back() noexcept {
        if (QUORIX_UNLIKELY(thread_.spare_count >= kept_states)) {
            delete state_;
            return;
        }
        state_->older = thread_.spare;
        thread_.spare = state_;
        ++thread_.spare_count;
    }
    // States kept for the next resolutions of the thread; more are made only
    // by nesting or by greenlets resolving at once.
    static constexpr std::size_t kept_states = 4;

    Container& container_;
    ThreadResolutions& thread_;
    ResolutionState* state_;
};

// Points a field of a resolution's state (what it runs or calls, what it
// waits for) at `value` for as long as it lives.
template <class T>
class Pointing {
public:
    Pointing(const T*& field, const T* value) noexcept : field_(field) { field = value; }
    Pointing(const Pointing&) = delete;
    Pointing& operator=(const Pointing&) = delete;
    ~Pointing() { field_ = nullptr; }

private:
    const T*& field_;
};

}  // namespace quorix::core
