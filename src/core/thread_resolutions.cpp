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

void ActiveResolution::release_held() noexcept {
    ResolutionState& state = *state_;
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
    if (state.steps.capacity() > kept_entries || state.values.capacity() > kept_entries) {
        std::vector<Step>().swap(state.steps);
        std::vector<OwnedRef>().swap(state.values);
    }
}

}  // namespace quorix::core
