#include "core/thread_resolutions.hpp"

#include <atomic>

#include "core/container.hpp"
#include "runtime/execution_context.hpp"

namespace quorix::core {
namespace {

// States kept for the next resolutions of the thread; more are made only by
// nesting or by greenlets resolving at once.
constexpr std::size_t kept_states = 4;
// What a state keeps of an unusually large resolution's space.
constexpr std::size_t kept_entries = 4096;

}  // namespace

bool ResolutionState::path_holds(const Provider* wanted) const noexcept {
    if (record == wanted) {
        return true;
    }
    if (!walking) {
        return false;
    }
    // A walk's step closes the subtree from its `begin`: the steps that
    // enclose the one under way are its path.
    for (std::size_t index = current; index < steps.size(); ++index) {
        const Step& step = steps[index];
        const bool closes = step.kind == Step::Kind::call || step.kind == Step::Kind::made;
        if (closes && step.record.get() == wanted && step.begin <= current) {
            return true;
        }
    }
    return false;
}

bool ThreadResolutions::on_path(const ResolutionState& state, const Provider* record) const noexcept {
    for (const ResolutionState* each = newest; each != nullptr; each = each->older) {
        if (each != &state && each->context == state.context && each->path_holds(record)) {
            return true;
        }
    }
    return false;
}

ThreadResolutions& detail::make_thread_resolutions() {
    static std::atomic<std::uint64_t> threads_seen{0};
    thread_local ThreadResolutions resolutions;
    // A state ending puts itself here without allocating.
    resolutions.spare.reserve(kept_states);
    resolutions.serial = threads_seen.fetch_add(1, std::memory_order_relaxed) + 1;
    this_thread_resolutions = &resolutions;
    return resolutions;
}

ActiveResolution::ActiveResolution(Container& container)
    : container_(container), thread_(thread_resolutions()), state_(nullptr) {
    if (thread_.spare.empty()) {
        state_ = new ResolutionState;
    } else {
        state_ = thread_.spare.back().release();
        thread_.spare.pop_back();
    }
    ResolutionState& state = *state_;
    state.context = current_context();
    state.nested = false;
    for (const ResolutionState* each = thread_.newest; each != nullptr; each = each->older) {
        if (each->context == state.context) {
            state.nested = true;
            break;
        }
    }
    state.older = thread_.newest;
    state.newer = nullptr;
    if (thread_.newest != nullptr) {
        thread_.newest->newer = &state;
    }
    thread_.newest = &state;
}

ActiveResolution::~ActiveResolution() {
    ResolutionState& state = *state_;
    // Off the list first: what the releases below run may resolve again, and
    // is not nested in this resolution any more.
    (state.newer != nullptr ? state.newer->older : thread_.newest) = state.older;
    if (state.older != nullptr) {
        state.older->newer = state.newer;
    }
    state.walking = false;
    state.record = nullptr;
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
    while (!state.steps.empty()) {
        Step dropped = std::move(state.steps.back());
        state.steps.pop_back();
    }
    std::unique_ptr<ResolutionState> owned(state_);
    if (thread_.spare.size() < kept_states) {
        if (state.steps.capacity() > kept_entries || state.values.capacity() > kept_entries) {
            std::vector<Step>().swap(state.steps);
            std::vector<OwnedRef>().swap(state.values);
        }
        thread_.spare.push_back(std::move(owned));
    }
}

}  // namespace quorix::core
