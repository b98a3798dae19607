// The resolutions under way on the calling thread, across every container.
//
// A provider runs with no lock of its container held, so it may call the
// container again (a resolution nested in the one that called it), or switch
// greenlets (a gevent socket read) and let another greenlet of the thread
// resolve meanwhile, in no nesting order. So each resolution owns its state,
// off the C stack that greenlets share: the thread lists the states under way,
// and a resolution's path (the keys it is computing now, which a nested
// resolution of the same container must not reach again) is the paths of the
// states of its own execution context.
#pragma once

#include <atomic>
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

// A container's resolutions under way (prepared, not ended), and those prepared
// before its registry's last change (at `changed_at`). Kept only where the
// interpreter lock serializes them; a thread ended at exit leaves them stale.
struct ResolutionCounts {
    std::uint32_t under_way = 0;
    std::uint32_t stale = 0;
    std::uint64_t changed_at = 0;
};

// Who runs a resolution: a thread, or one greenlet of a thread. A making names
// its maker by one, a wait records in it what it waits for
// (core/singleton_making.cpp). Shared by its thread (its own context, until it
// ends), the resolutions under way in it and the makings that name it, so a
// making outlives a maker that can never finish and tells that it cannot.
struct ExecutionContext {
    ExecutionContext* thread;  // its thread's own context: itself for that one
    const void* greenlet;      // null for a thread's own
    // A thread's own: the fork count while the thread runs in this process,
    // `ended` once it has ended (its greenlets never run again, nor a thread's
    // that a fork did not copy).
    std::atomic<std::uint64_t> alive_in{0};
    static constexpr std::uint64_t ended = ~std::uint64_t{0};
    std::atomic<std::uint32_t> references{1};
    const Provider* waiting_for = nullptr;  // whose making it waits for (the making wait's mutex)
    bool can_finish() const noexcept;
};

void release_context(ExecutionContext* context) noexcept;

// What one resolution owns while it is under way.
struct ResolutionState {
    Plan walk;  // the walk laid out for it
    std::vector<OwnedRef> values;  // its plan's slots, or a compiled function's arguments
    std::vector<Provider*> making;  // the singletons it is making, innermost last
    // Its path while its providers run: the plan's step under way and the
    // steps waiting for it; or one record being called outside a plan.
    const Plan* plan = nullptr;
    std::uint32_t current = 0;
    const Provider* record = nullptr;
    const GeneratedFunction* function = nullptr;  // the compiled function being called, if any
    std::vector<std::string> line_path;  // while `function` runs: its line's keys
    // The keys from the one asked for to where it failed, where the failure
    // left no trace in a plan (a preparation, a compiled function).
    std::vector<std::string> failed_path;
    // What a resolution nested in this one failed with and named this path in.
    OwnedRef noted_by_nested;
    // Null while unknown: one that began alone on its thread before greenlet
    // was found asks when it needs it (its making), and differs from every
    // other's meanwhile.
    ExecutionContext* context = nullptr;
    const void* container = nullptr;  // whose keys it resolves
    std::uint64_t generation = 0;  // of the registry it was first prepared at (0: not yet)
    ResolutionCounts* counts = nullptr;  // where it is counted as under way
    bool nested = false;  // in a resolution of its context under way when it began
    ResolutionState* newer = nullptr;  // the thread's list of states under way
    ResolutionState* older = nullptr;
    // Whether `key` is on its own path (not a singleton's that holds a value
    // this resolution is not making, which takes nothing).
    bool path_holds(std::string_view key) const noexcept;
};

struct ThreadResolutions {
    ResolutionState* newest = nullptr;  // under way, newest first
    ResolutionState* spare = nullptr;   // a few kept for the next ones, linked through `older`
    std::size_t spare_count = 0;
    ExecutionContext* own = nullptr;  // the thread's own context
    // Whether another resolution of `state`'s context and container has `key` on its path.
    bool on_path(const ResolutionState& state, std::string_view key) const noexcept;
    // Whether each resolution of `container` under way here was prepared at `generation`.
    bool all_prepared_at(const void* container, std::uint64_t generation) const noexcept;
    // Whether a resolution of `context`, other than the newest, is under way.
    bool older_in(const ExecutionContext* context) const noexcept;
    ExecutionContext* running_context();  // with a reference for a greenlet's
    ~ThreadResolutions();
};

namespace detail {
// The calling thread's, once it has resolved anything: a plain pointer costs
// no check of a thread-local object's construction.
inline thread_local ThreadResolutions* this_thread_resolutions = nullptr;
ThreadResolutions& make_thread_resolutions();
}  // namespace detail

// The calling thread's; destroyed with the thread, when it holds nothing.
inline ThreadResolutions& thread_resolutions() {
    ThreadResolutions* resolutions = detail::this_thread_resolutions;
    return resolutions != nullptr ? *resolutions : detail::make_thread_resolutions();
}

// Whether a value read without the lock from a key's effective record at
// `generation` (held, made by nobody) is what resolving the key answers here,
// not the cycle error: a resolution prepared at another generation may hold
// the key through an older record.
QUORIX_ALWAYS_INLINE bool read_answers_as_resolution(const void* container, std::uint64_t generation) noexcept {
    const ThreadResolutions* resolutions = detail::this_thread_resolutions;
    return resolutions == nullptr || resolutions->newest == nullptr ||
           resolutions->all_prepared_at(container, generation);
}

class Container;

// A resolution's state while it lasts: taken from the thread's spares and
// listed as under way; at the end taken off the list, its makings that did
// not end are ended (failed: the next in line makes them), and what it still
// holds is released.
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
        state.container = &container;
        state.older = thread_.newest;
        state.newer = nullptr;
        // Most resolutions are the only one under way on their thread.
        if (QUORIX_UNLIKELY(thread_.newest != nullptr)) {
            thread_.newest->newer = &state;
        }
        thread_.newest = &state;
        // Alone on its thread, while greenlet is not found, it needs none yet.
        if (QUORIX_UNLIKELY(state.older != nullptr) || greenlet_found()) {
            state.context = thread_.running_context();
            state.nested = state.older != nullptr && thread_.older_in(state.context);
            if (state.nested) {
                find_running_lines();
            }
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
    ExecutionContext& context() {  // asked now if it was not yet
        if (state_->context == nullptr) {
            state_->context = thread_.running_context();
        }
        return *state_->context;
    }
    bool nested() const noexcept { return state_->nested; }
    // The cycle rule: whether `key` is on the path of a resolution of its
    // container that it is nested in.
    bool on_path(std::string_view key) const noexcept { return state_->nested && thread_.on_path(*state_, key); }

private:
    // Keeps in each enclosing state of its context that runs a compiled
    // function the keys of its line, which only its frame tells (for the cycle
    // rule and a failure's note).
    void find_running_lines() noexcept;
    // Ends the makings that did not end, then releases the noted exception,
    // the values and the walk.
    void release_held() noexcept;
    void give_back() noexcept {  // keeps the state for the thread's next resolution, or frees it
        if (ExecutionContext* context = std::exchange(state_->context, nullptr);
            context != nullptr && context != thread_.own) {
            release_context(context);  // a greenlet's
        }
        state_->nested = false;
        if (QUORIX_UNLIKELY(thread_.spare_count >= kept_states)) {
            delete state_;
            return;
        }
        state_->older = thread_.spare;
        thread_.spare = state_;
        ++thread_.spare_count;
    }
    // More are made only by nesting or by greenlets resolving at once.
    static constexpr std::size_t kept_states = 4;
    Container& container_;
    ThreadResolutions& thread_;
    ResolutionState* state_;
};

// Points a field of a resolution's state at `value` for as long as it lives.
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
