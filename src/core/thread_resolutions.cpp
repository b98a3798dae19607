/*
 * Keeps the per-thread stack of resolution states, linked newest to oldest through `older`, and
 * answers questions about it: whether a key is already on some state's path, whether every state
 * of a container was prepared at one generation, and which execution context is running. Execution
 * contexts are reference-counted; a greenlet's context holds a reference on its thread's own
 * context, whose `thread` points to itself. `alive_in` records the fork count a thread lives in,
 * so a context whose thread ended or was not copied by a fork reports that it cannot finish.
 * `release_held` hands back what a finished resolution holds, ending its makings first.
 */
#include "core/thread_resolutions.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "core/compiled_resolution.hpp"
#include "core/container.hpp"
#include "core/fork_safety.hpp"

namespace quorix::core {
namespace {

// Above this many steps or values, a state's vectors are replaced by empty ones instead of kept,
// so one huge resolution does not pin its memory.
constexpr std::size_t kept_entries = 4096;  // what a state keeps of an unusually large resolution's space

// Whether `test` holds for a state from `each` on, the older ones after it.
template <class Test>
bool any_from(const ResolutionState* each, Test&& test) noexcept {
    for (; each != nullptr; each = each->older) {
        if (test(*each)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool ResolutionState::path_holds(std::string_view key) const noexcept {
    if (function != nullptr && std::find(line_path.begin(), line_path.end(), key) != line_path.end()) {
        return true;
    }
    if (record != nullptr && record->key == key) {
        return true;
    }
    bool holds = false;
    if (plan != nullptr) {
        plan->each_on_path(current, [&](const PlanStep& step) {
            // A `made` step whose singleton already has a value is off the path unless this state
            // is still its maker.
            holds = holds || (step.step_key() == key &&
                              (step.kind != PlanStep::Kind::made || !step.record->cached ||
                               std::find(making.begin(), making.end(), step.record.get()) != making.end()));
        });
    }
    return holds;
}

bool ThreadResolutions::on_path(const ResolutionState& state, std::string_view key) const noexcept {
    return any_from(newest, [&](const ResolutionState& each) {
        // Only states of the same context and container count, and never `state` itself.
        return &each != &state && each.context == state.context && each.container == state.container &&
               each.path_holds(key);
    });
}

bool ThreadResolutions::all_prepared_at(const void* container, std::uint64_t generation) const noexcept {
    return !any_from(newest, [&](const ResolutionState& each) {
        return each.container == container && each.generation != generation;
    });
}

bool ThreadResolutions::older_in(const ExecutionContext* context) const noexcept {
    // Expects `newest` to be set: it skips the newest state and looks at the older ones.
    return any_from(newest->older, [&](const ResolutionState& each) { return each.context == context; });
}

ExecutionContext* ThreadResolutions::running_context() {
    if (!look_for_greenlet()) {
        // No greenlet but the thread's main one can have run: so did every
        // resolution under way whose context is still unknown.
        for (ResolutionState* each = newest; each != nullptr; each = each->older) {
            if (each->context == nullptr) {
                each->context = own;
            }
        }
        return own;
    }
    const void* greenlet = running_greenlet();
    if (greenlet == nullptr) {
        return own;
    }
    // An earlier state with this greenlet's context shares it and gains a reference; otherwise a
    // new context is made, holding a reference on the thread's own.
    for (const ResolutionState* each = newest; each != nullptr; each = each->older) {
        if (each->context != nullptr && each->context->greenlet == greenlet) {
            each->context->references.fetch_add(1, std::memory_order_relaxed);
            return each->context;
        }
    }
    own->references.fetch_add(1, std::memory_order_relaxed);
    return new ExecutionContext{own, greenlet};
}

bool ExecutionContext::can_finish() const noexcept {
    // A thread that ended stores `ended`, and after a fork only the forking thread's count is
    // updated, so either case fails here.
    return thread->alive_in.load(std::memory_order_relaxed) == forks_so_far();
}

void release_context(ExecutionContext* context) noexcept {
    if (context != nullptr && context->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // A greenlet's context releases the reference it holds on its thread's context.
        if (context->thread != context) {
            release_context(context->thread);
        }
        delete context;
    }
}

ThreadResolutions::~ThreadResolutions() {
    while (spare != nullptr) {
        delete std::exchange(spare, spare->older);
    }
    if (own != nullptr) {
        // Marked before release, so a making this thread still names is seen as over and can be
        // taken over.
        own->alive_in.store(ExecutionContext::ended, std::memory_order_relaxed);
        release_context(own);
    }
}

ThreadResolutions& detail::make_thread_resolutions() {
    thread_local ThreadResolutions resolutions;
    resolutions.own = new ExecutionContext{nullptr, nullptr};
    resolutions.own->thread = resolutions.own;
    resolutions.own->alive_in.store(forks_so_far(), std::memory_order_relaxed);
    this_thread_resolutions = &resolutions;
    return resolutions;
}

void ActiveResolution::find_running_lines() noexcept {
    for (ResolutionState* each = state_->older; each != nullptr; each = each->older) {
        if (each->function != nullptr && each->context == state_->context) {
            try {
                each->line_path = path_at_line(*each->function, running_line(*each->function));
            } catch (const std::bad_alloc&) {
                // With `line_path` empty, `path_holds` still finds the state's own `record` key.
                each->line_path.clear();  // its top key stays on the path
            }
        }
    }
}

QUORIX_HOT void ActiveResolution::release_held() noexcept {
    ResolutionState& state = *state_;
    // Makings end before values drop, so waiters are woken even if a finalizer run below resolves
    // again.
    while (!state.making.empty()) {
        Provider* record = state.making.back();
        state.making.pop_back();
        container_.end_making(*record);
    }
    // Each entry leaves the state before it goes: dropping one may run a finalizer.
    while (!state.values.empty()) {
        OwnedRef dropped = std::move(state.values.back());
        state.values.pop_back();
    }
    std::exchange(state.noted_by_nested, OwnedRef()).reset();
    Plan& walk = state.walk;
    while (!walk.steps.empty()) {
        PlanStep dropped = std::move(walk.steps.back());
        walk.steps.pop_back();
    }
    walk.arguments.clear();
    walk.requested.clear();
    if (walk.steps.capacity() > kept_entries || state.values.capacity() > kept_entries) {
        walk = Plan();
        std::vector<OwnedRef>().swap(state.values);
    }
}

}  // namespace quorix::core
