// What a resolution runs once the lock is free: the steps that make the
// requested values, in the order they run, each step's value in its own slot,
// each argument naming the step whose slot it takes. A walk (`resolve`,
// `resolve_many`) is a tree: every value is taken once, by the step that
// encloses it, and its errors are steps where the walk meets them, so the
// calls before an error are made first. An order (`resolve_many_plan`) is a
// graph whose steps may be shared, validated before it runs.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/provider.hpp"
#include "runtime/ref.hpp"

namespace quorix::core {

struct PlanStep {
    enum class Kind : std::uint8_t {
        value,    // a singleton's cached value, read as the plan was made
        call,     // calls the record's callable with its arguments
        make,     // a singleton without a value: this resolution makes it at its
                  // `made` step (its taker), unless it holds one by now (then the
                  // steps up to that one are skipped, and the value goes to its slot)
        made,     // calls the singleton's callable and keeps the value
        again,    // a singleton a walk makes at an earlier step: its value
        missing,  // the errors of a walk, where the walk meets them
        cycle,
        async,
    };
    static constexpr std::uint32_t no_step = UINT32_MAX;
    explicit PlanStep(Kind step_kind) noexcept : kind(step_kind) {}
    Kind kind;
    std::uint32_t first_argument = 0;  // call, made: where its entries of `arguments` begin
    // The step that takes its value (an order's first), a `make`'s `made` step; no_step for a requested key's.
    std::uint32_t taker = no_step;
    RecordRef record;      // call, make, made, again
    OwnedRef value;        // value
    std::string_view key;  // an error step's key (kept alive by the request or a record)
    std::string_view step_key() const noexcept { return record ? std::string_view(record->key) : key; }
    bool is_error() const noexcept { return kind >= Kind::missing; }
};

struct Plan {
    std::vector<PlanStep> steps;
    // One entry per dependency key of each calling step: the step whose value it takes.
    std::vector<std::uint32_t> arguments;
    // For each requested key, in request order, the step holding its value.
    std::vector<std::uint32_t> requested;
    // An order's values may be taken more than once, so they are copied; a walk's are moved.
    bool shared = false;

    // Calls `visit(step)` for each step on the path from the requested key's to
    // `index`, innermost first: the calls waiting for it, and the call or error
    // at `index`. A `make` step stands for its `made` step; a value is on none.
    template <class Visit>
    void each_on_path(std::uint32_t index, Visit&& visit) const {
        while (index != PlanStep::no_step) {
            const PlanStep& step = steps[index];
            if (step.kind == PlanStep::Kind::call || step.kind == PlanStep::Kind::made || step.is_error()) {
                visit(step);
            }
            index = step.taker;
        }
    }
};

}  // namespace quorix::core
