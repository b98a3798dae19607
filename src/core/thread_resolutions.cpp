#include "core/thread_resolutions.hpp"

#include <atomic>
#include <utility>

#include "core/container.hpp"

namespace quorix::core {
namespace {

// What a state keeps of an unusually large resolution's space.
constexpr std::size_t kept_entries = 4096;

}  // namespace

bool ResolutionState::path_holds(const Provider* wanted) const noexcept {
    if (record == wanted) {
        return true;
    }
    bool holds = false;
    if (plan != nullptr) {
        plan->each_on_path(current, [&](const PlanStep& step) { holds = holds || step.record.get() == wanted; });
    }
    return holds;
}

bool ThreadResolutions::on_path(const ResolutionState& state, const Provider* record) const noexcept {
    for (const ResolutionState* each = newest; each != nullptr; each = each->older) {
        if (each != &state && each->context == state.context && each->path_holds(record)) {
            return true;
        }
    }
    return false;
}

bool ThreadResolutions::older_in(const void* context) const noexcept {
    for (const ResolutionState* each = newest->older; each != nullptr; each = each->older) {
        if (each->context == context) {
            return true;
        }
    }
    return false;
}

bool ThreadResolutions::made_for(const void* context, const Provider& record) const noexcept {
    std::size_t states = 0;
    for (const ResolutionState* each = newest; each != nullptr; each = each->older) {
        ++states;
    }
    // Each step goes to another greenlet's wait: a ring is no longer than the list.
    const Provider* wanted = &record;
    for (std::size_t step = 0; wanted != nullptr && step <= states; ++step) {
        const SingletonMaking& making = wanted->making;
        if (making.thread_serial.load() != serial) {
            return false;
        }
        const void* maker = making.context.load(std::memory_order_relaxed);
        if (maker == context) {
            return true;
        }
        wanted = nullptr;
        for (const ResolutionState* each = newest; each != nullptr && wanted == nullptr; each = each->older) {
            if (each->context == maker) {
                wanted = each->waiting_for;
            }
        }
    }
    return false;
}

ThreadResolutions::~ThreadResolutions() {
    while (spare != nullptr) {
        delete std::exchange(spare, spare->older);
    }
}

ThreadResolutions& detail::make_thread_resolutions() {
    static std::atomic<std::uint64_t> threads_seen{0};
    thread_local ThreadResolutions resolutions;
    resolutions.serial = threads_seen.fetch_add(1, std::memory_order_relaxed) + 1;
    this_thread_resolutions = &resolutions;
    return resolutions;
}

QUORIX_HOT void ActiveResolution::release_held() noexcept {
    ResolutionState& state = *state_;
    while (!state.making.empty()) {
        Provider* record = state.making.back();
        state.making.pop_back();
        container_.end_making(*record);
    }
    // Each entry leaves the state before it goes: dropping one may run a finalizer.
    while (!state.values.empty()) {
        if (!state.values.back()) {
            state.values.pop_back();  // a slot whose value was taken
            continue;
        }
        OwnedRef dropped = std::move(state.values.back());
        state.values.pop_back();
    }
    OwnedRef noted = std::move(state.noted_by_nested);
    noted.reset();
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
