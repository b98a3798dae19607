#include "core/failure_note.hpp"

#include <algorithm>
#include <list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/compiled_resolution.hpp"
#include "runtime/exception_notes.hpp"

namespace quorix::core {
namespace {

constexpr std::string_view note_prefix = "Resolution path: ";

using Keys = std::vector<std::string_view>;

// A plan's path at its step under way, outermost first.
void add_plan_path(const Plan& plan, std::uint32_t current, Keys& keys) {
    const std::size_t outermost = keys.size();
    plan.each_on_path(current, [&](const PlanStep& step) { keys.push_back(step.step_key()); });
    std::reverse(keys.begin() + static_cast<std::ptrdiff_t>(outermost), keys.end());
}

// The path of a resolution under way that a nested one was called from; a
// compiled function's is that of the line it is at, whose keys `held` keeps.
void add_enclosing_path(const ResolutionState& state, Keys& keys, std::list<std::vector<std::string>>& held) {
    if (state.plan != nullptr) {
        add_plan_path(*state.plan, state.current, keys);
    } else if (state.function != nullptr &&
               !held.emplace_back(path_at_line(*state.function, running_line(*state.function))).empty()) {
        keys.insert(keys.end(), held.back().begin(), held.back().end());
    } else if (state.record != nullptr) {
        keys.push_back(state.record->key);
    }
}

// The failed resolution's own path, from what it left behind.
void add_own_path(const ResolutionState& state, const PreparedResolution& prepared, Keys& keys) {
    if (!state.failed_path.empty()) {
        keys.insert(keys.end(), state.failed_path.begin(), state.failed_path.end());
    } else if (state.plan != nullptr) {
        add_plan_path(*state.plan, state.current, keys);
    } else if (prepared.record) {
        keys.push_back(prepared.record->key);
    }
}

void add_joined(std::string& note, Keys::const_iterator begin, Keys::const_iterator end) {
    for (auto key = begin; key != end; ++key) {
        if (key != begin) {
            note += " -> ";
        }
        note += *key;
    }
}

std::string note_of(const Keys& keys) {
    std::string note(note_prefix);
    add_joined(note, keys.begin(), keys.end());
    // The last key met again: the path closes a cycle there.
    auto first = std::find(keys.begin(), keys.end() - 1, keys.back());
    if (first != keys.end() - 1) {
        note += " (cycle: ";
        add_joined(note, first, keys.end());
        note += ')';
    }
    return note;
}

}  // namespace

ErrorResult noted_failure(ErrorResult error, ActiveResolution& active, const PreparedResolution& prepared) {
    ResolutionState& state = active.state();
    std::string note;
    try {
        std::vector<const ResolutionState*> enclosing;
        for (const ResolutionState* each = state.older; each != nullptr; each = each->older) {
            // Another container's resolutions are left out: their keys are not this one's.
            if (each->context == state.context && each->container == state.container) {
                enclosing.push_back(each);
            }
        }
        std::list<std::vector<std::string>> held;  // what `keys` views, where nothing else holds it
        Keys keys;
        std::for_each(enclosing.rbegin(), enclosing.rend(),
                      [&](const ResolutionState* each) { add_enclosing_path(*each, keys, held); });
        const std::size_t enclosing_keys = keys.size();
        add_own_path(state, prepared, keys);
        if (keys.size() > enclosing_keys) {
            note = note_of(keys);
        }
    } catch (const std::bad_alloc&) {
        note.clear();  // no memory for a note: the error goes on without one
    }
    state.failed_path.clear();
    if (note.empty()) {
        return error;
    }
    return with_note(std::move(error), note, note_prefix);
}

}  // namespace quorix::core
