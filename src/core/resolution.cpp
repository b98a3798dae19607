#include "core/resolution.hpp"

#include <array>
#include <new>
#include <string>
#include <vector>

#include "core/failure_note.hpp"
#include "core/provider_call.hpp"
#include "runtime/inlining.hpp"

namespace quorix::core {
namespace {

// Calls the record's callable with the `count` values on top of the
// resolution's value stack, which are taken off it first.
Result<OwnedRef> call_with_top(ResolutionState& state, const Provider& record, std::size_t count) {
    constexpr std::size_t inline_count = 8;
    std::array<OwnedRef, inline_count> inline_arguments;
    std::vector<OwnedRef> more_arguments;
    OwnedRef* arguments = inline_arguments.data();
    if (count > inline_count) {
        more_arguments.resize(count);
        arguments = more_arguments.data();
    }
    const std::size_t base = state.values.size() - count;
    for (std::size_t i = 0; i < count; ++i) {
        arguments[i] = std::move(state.values[base + i]);
    }
    state.values.resize(base);  // what is left there holds nothing
    return call_provider(record.callable.borrow(), object_pointers(arguments), count);
}

Result<OwnedRef> resolve_record(Container& container, Provider& record);

// The value of a singleton that an earlier step of the walk made. If that
// step was skipped (an enclosing singleton had a value by then, so its
// subtree was not needed), nothing made it: a walk from the record gets it,
// answering its value if it has one by now, else making it or waiting.
Result<OwnedRef> made_earlier(Container& container, Provider& record) {
    if constexpr (capability::reads_may_skip_container_lock) {
        if (record.cached) {
            return record.cached.clone();
        }
    }
    return resolve_record(container, record);
}

// Runs the walk laid out in the resolution's steps; its values end on the
// resolution's value stack.
Status run_steps(ActiveResolution& active) {
    Container& container = active.container();
    ResolutionState& state = active.state();
    const std::size_t end = state.steps.size();
    state.walking = true;
    for (std::size_t index = 0; index < end;) {
        state.current = index;
        Step& step = state.steps[index];
        Provider* record = step.record.get();
        const std::size_t count = step.count;
        switch (step.kind) {
            case Step::Kind::value:
                state.values.push_back(std::move(step.value));
                ++index;
                break;
            case Step::Kind::call: {
                QUORIX_LET(value, call_with_top(state, *record, count));
                state.values.push_back(std::move(value));
                ++index;
                break;
            }
            case Step::Kind::make: {
                QUORIX_LET(value, container.take_making_turn(*record, active));
                if (value) {
                    state.values.push_back(std::move(value));
                    index = count;  // made elsewhere: its dependencies are not needed
                } else {
                    ++index;  // this resolution makes it
                }
                break;
            }
            case Step::Kind::made: {
                QUORIX_LET(value, call_with_top(state, *record, count));
                QUORIX_TRY(container.keep_made(*record, value.borrow()));
                state.making.pop_back();
                container.end_making(*record);
                state.values.push_back(std::move(value));
                ++index;
                break;
            }
            case Step::Kind::again: {
                QUORIX_LET(value, made_earlier(container, *record));
                state.values.push_back(std::move(value));
                ++index;
                break;
            }
            case Step::Kind::missing:
                return missing_provider_error(step.key);
            case Step::Kind::cycle:
                return cycle_error(step.key);
            case Step::Kind::async:
                return async_provider_error(step.key);
        }
    }
    state.walking = false;
    return success();
}

// Runs an order: each step's value goes to its place on the resolution's
// value stack; the requested keys' values are returned.
Result<BatchValues> run_order(ActiveResolution& active, const CompiledOrder& order) {
    Container& container = active.container();
    ResolutionState& state = active.state();
    // The order and its step under way are the resolution's path.
    Pointing<CompiledOrder> running(state.order, &order);
    state.values.resize(order.steps.size());
    for (std::size_t index = 0; index < order.steps.size(); ++index) {
        state.current = index;
        const CompiledOrder::Step& step = order.steps[index];
        Provider& record = *step.record;
        Calling calling(state, &record);
        if (record.meta.singleton) {
            QUORIX_LET(value, container.take_making_turn(record, active));
            if (value) {
                state.values[index] = std::move(value);
                continue;
            }
        }
        const KeyList& dep_keys = record.meta.dep_keys;
        for (std::size_t d = 0; d < dep_keys.size(); ++d) {
            const std::size_t placed = order.argument_steps[step.first_argument + d];
            if (placed == CompiledOrder::not_placed) {
                // Unreachable while the order is sound.
                return ErrorResult::deferred(PyExc_RuntimeError,
                                             "Internal error: key " + dep_keys[d] + " has no value in the plan");
            }
            state.values.push_back(state.values[placed].clone());
        }
        QUORIX_LET(value, call_with_top(state, record, dep_keys.size()));
        if (record.meta.singleton) {
            QUORIX_TRY(container.keep_made(record, value.borrow()));
            state.making.pop_back();
            container.end_making(record);
        }
        state.values[index] = std::move(value);
    }
    std::vector<OwnedRef> results;
    results.reserve(order.requested_steps.size());
    for (const std::size_t placed : order.requested_steps) {
        if (placed == CompiledOrder::not_placed) {
            return ErrorResult::deferred(PyExc_RuntimeError, "Internal error: a requested key has no value in the plan");
        }
        results.push_back(state.values[placed].clone());
    }
    return BatchValues{std::move(results), {}};
}

// Calls a compiled function with the values prepared on the resolution's stack.
Result<OwnedRef> call_compiled(ActiveResolution& active, PreparedResolution& prepared) {
    ResolutionState& state = active.state();
    // A resolution nested in it walks: the function's providers run unseen,
    // but its top record is on the path.
    Calling calling(state, prepared.record.get());
    // The function's running line is the path of what it calls.
    Pointing<GeneratedFunction> running(state.function, &prepared.function);
    long failed_line = 0;
    Result<OwnedRef> value =
        call_generated(prepared.function, object_pointers(state.values.data()), state.values.size(), failed_line);
    if (!value.ok() && failed_line != 0) {
        try {
            state.failed_path = path_at_line(prepared.function, failed_line);
        } catch (const std::bad_alloc&) {
            // The error goes on with a shorter note.
        }
    }
    return value;
}

// A provider without dependencies, called as it stands. Its one result is
// the caller's: noted in place, it is never moved.
QUORIX_ALWAYS_INLINE Result<OwnedRef> call_alone(ActiveResolution& active, PreparedResolution& prepared) {
    Calling calling(active.state(), prepared.record.get());
    Result<OwnedRef> value = call_provider(prepared.record->callable.borrow(), nullptr, 0);
    note_failure(value, active, prepared);
    return value;
}

Result<OwnedRef> run_single(ActiveResolution& active, PreparedResolution& prepared) {
    switch (prepared.way) {
        case PreparedResolution::Way::compiled:
            return call_compiled(active, prepared);
        case PreparedResolution::Way::walk:
            QUORIX_TRY(run_steps(active));
            return std::move(active.state().values.front());
        case PreparedResolution::Way::answered:
        case PreparedResolution::Way::call:
        case PreparedResolution::Way::compiled_batch:
        case PreparedResolution::Way::order:
            break;
    }
    return ErrorResult::deferred(PyExc_RuntimeError, "Internal error: a single key prepared as a batch");
}

// The rest of a single key's ways, kept out of the common ones' way.
QUORIX_NOINLINE Result<OwnedRef> run_prepared(ActiveResolution& active, PreparedResolution& prepared) {
    Result<OwnedRef> value = run_single(active, prepared);
    note_failure(value, active, prepared);
    return value;
}

Result<OwnedRef> resolve_record(Container& container, Provider& record) {
    ActiveResolution active(container);
    PreparedResolution prepared;
    prepared.way = PreparedResolution::Way::walk;
    Status done = container.locked([&](ContainerInner& inner) -> Status {
        inner.prepare_walk_from(record, active);
        return success();
    });
    if (done.ok()) {
        done = run_steps(active);
    }
    note_failure(done, active, prepared);
    QUORIX_TRY(done);
    return std::move(active.state().values.front());
}

}  // namespace

Status define_and_keep(Container& container, PreparedResolution& prepared) {
    // Both released once the lock is free again, whatever happens.
    std::unique_ptr<PendingDefinition> definition = std::move(prepared.definition);
    prepared.may_define = false;
    QUORIX_LET(function, define_pending(*definition));
    return container.locked([&](ContainerInner& inner) -> Status {
        inner.keep_defined(*definition, function);
        return success();
    });
}

Result<OwnedRef> resolve(Container& container, const RequestedKey& key) {
    ActiveResolution active(container);
    PreparedResolution prepared;
    Status ready = prepare_request(container, prepared, [&](ContainerInner& inner) -> Status {
        return inner.prepare_resolve(key, active, prepared);
    });
    if (!ready.ok()) {
        return noted_failure(std::move(ready).error(), active, prepared);
    }
    if (prepared.way == PreparedResolution::Way::call) {
        return call_alone(active, prepared);
    }
    if (prepared.way == PreparedResolution::Way::answered) {
        return std::move(prepared.value);
    }
    return run_prepared(active, prepared);
}

namespace {

Result<BatchValues> run_batch_way(ActiveResolution& active, PreparedResolution& prepared) {
    switch (prepared.way) {
        case PreparedResolution::Way::compiled_batch: {
            // The function returns a fresh list of exactly the request's values.
            QUORIX_LET(list, call_compiled(active, prepared));
            return BatchValues{{}, std::move(list)};
        }
        case PreparedResolution::Way::walk: {
            QUORIX_TRY(run_steps(active));
            std::vector<OwnedRef> values = std::move(active.state().values);
            // The state keeps space of its own for its next resolution.
            active.state().values = std::vector<OwnedRef>();
            return BatchValues{std::move(values), {}};
        }
        case PreparedResolution::Way::order:
            return run_order(active, *prepared.order);
        case PreparedResolution::Way::answered:
        case PreparedResolution::Way::call:
        case PreparedResolution::Way::compiled:
            break;
    }
    return ErrorResult::deferred(PyExc_RuntimeError, "Internal error: a batch prepared as a single key");
}

}  // namespace

Result<BatchValues> run_batch(ActiveResolution& active, PreparedResolution& prepared) {
    Result<BatchValues> values = run_batch_way(active, prepared);
    note_failure(values, active, prepared);
    return values;
}

namespace {

// A batch request: prepared by `prepare(inner, active, prepared)` under the
// lock, then run.
template <class Prepare>
Result<BatchValues> resolve_batch(Container& container, Prepare&& prepare) {
    ActiveResolution active(container);
    PreparedResolution prepared;
    Status ready = prepare_request(container, prepared,
                                   [&](ContainerInner& inner) -> Status { return prepare(inner, active, prepared); });
    if (!ready.ok()) {
        return noted_failure(std::move(ready).error(), active, prepared);
    }
    return run_batch(active, prepared);
}

}  // namespace

Result<BatchValues> resolve_many(Container& container, RequestedKeys keys) {
    return resolve_batch(container, [keys](ContainerInner& inner, ActiveResolution& active,
                                           PreparedResolution& prepared) {
        return inner.prepare_many(keys, active, prepared);
    });
}

Result<BatchValues> resolve_many_plan(Container& container, RequestedKeys keys) {
    return resolve_batch(container, [keys](ContainerInner& inner, ActiveResolution& active,
                                           PreparedResolution& prepared) {
        return inner.prepare_plan(keys, active, prepared);
    });
}

}  // namespace quorix::core
