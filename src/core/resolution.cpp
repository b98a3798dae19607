#include "core/resolution.hpp"

#include <array>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "core/failure_note.hpp"
#include "runtime/fault_injection.hpp"
#include "runtime/inlining.hpp"
#include "runtime/internal_failure.hpp"
#include "runtime/objects.hpp"

namespace quorix::core {
namespace {

// What the callable returned for the dependency values given (borrowed, in order), or the exception it raised.
QUORIX_HOT Result<OwnedRef> call_provider(BorrowedRef callable, PyObject* const* arguments, std::size_t count) {
    if (fault::armed("provider_call")) {
        // As if the interpreter could not set up the call, on every level.
        fault::no_memory();
        fail_python_api_call();
    }
    OwnedRef value = call_with_arguments(callable.get(), arguments, count);
    if (!value) {
        return take_current_exception();
    }
    return value;
}

// Calls the step's callable with its arguments' values, borrowed from their
// slots (nothing else changes them meanwhile); a walk's are released at once.
QUORIX_HOT Result<OwnedRef> call_step(ResolutionState& state, const Plan& plan, const PlanStep& step) {
    constexpr std::size_t inline_count = 8;
    const std::size_t count = step.record->meta.dep_keys.size();
    std::array<PyObject*, inline_count> inline_arguments;
    std::vector<PyObject*> more_arguments;
    PyObject** arguments = inline_arguments.data();
    if (QUORIX_UNLIKELY(count > inline_count)) {
        more_arguments.resize(count);
        arguments = more_arguments.data();
    }
    const std::uint32_t* placed = plan.arguments.data() + step.first_argument;
    for (std::size_t i = 0; i < count; ++i) {
        arguments[i] = state.values[placed[i]].get();
    }
    Result<OwnedRef> value = call_provider(step.record->callable.borrow(), arguments, count);
    if (!plan.shared) {
        for (std::size_t i = 0; i < count; ++i) {
            state.values[placed[i]].reset();
        }
    }
    return value;
}

Result<OwnedRef> made_earlier(Container& container, Provider& record);

// Runs the plan's steps; their values end in the resolution's slots.
QUORIX_HOT Status run_steps(ActiveResolution& active, const Plan& plan) {
    Container& container = active.container();
    ResolutionState& state = active.state();
    std::vector<OwnedRef>& values = state.values;
    values.resize(plan.steps.size());
    const auto end = static_cast<std::uint32_t>(plan.steps.size());
    for (std::uint32_t index = 0; index < end;) {
        state.current = index;
        const PlanStep& step = plan.steps[index];
        switch (step.kind) {
            case PlanStep::Kind::value:
                values[index] = step.value.clone();
                break;
            case PlanStep::Kind::call: {
                QUORIX_LET(value, call_step(state, plan, step));
                values[index] = std::move(value);
                break;
            }
            case PlanStep::Kind::make: {
                QUORIX_LET(value, container.take_making_turn(*step.record, active));
                if (value) {
                    values[step.taker] = std::move(value);
                    index = step.taker + 1;  // made elsewhere: its dependencies are not needed
                    continue;
                }
                break;  // this resolution makes it
            }
            case PlanStep::Kind::made: {
                QUORIX_LET(value, call_step(state, plan, step));
                QUORIX_TRY(container.keep_made(*step.record, value.borrow()));
                state.making.pop_back();
                container.end_making(*step.record);
                values[index] = std::move(value);
                break;
            }
            case PlanStep::Kind::again: {
                QUORIX_LET(value, made_earlier(container, *step.record));
                values[index] = std::move(value);
                break;
            }
            case PlanStep::Kind::missing:
                return missing_provider_error(step.key);
            case PlanStep::Kind::cycle:
                return cycle_error(step.key);
            case PlanStep::Kind::async:
                return async_provider_error(step.key);
        }
        ++index;
    }
    return success();
}

// The value of a requested key's step.
OwnedRef requested_value(ResolutionState& state, const Plan& plan, std::uint32_t step) {
    return plan.shared ? state.values[step].clone() : std::move(state.values[step]);
}

// Runs a plan, the resolution's path meanwhile; a failure is noted while its step is known.
QUORIX_HOT Status run_plan(ActiveResolution& active, const Plan& plan, const PreparedResolution& prepared) {
    Pointing<Plan> running(active.state().plan, &plan);
    Status done = run_steps(active, plan);
    note_failure(done, active, prepared);
    return done;
}

// Calls a compiled function with the values prepared in the resolution's slots;
// a failure is noted with the path of the line it left the function at.
Result<OwnedRef> call_compiled(ActiveResolution& active, PreparedResolution& prepared) {
    ResolutionState& state = active.state();
    // A resolution nested in it sees on the path the top record and the
    // function's running line (its providers run unseen).
    Pointing<Provider> calling(state.record, prepared.record.get());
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
    note_failure(value, active, prepared);
    return value;
}

// A provider without dependencies, called as it stands; its result is noted in place, never moved.
QUORIX_ALWAYS_INLINE Result<OwnedRef> call_alone(ActiveResolution& active, PreparedResolution& prepared) {
    Pointing<Provider> calling(active.state().record, prepared.record.get());
    Result<OwnedRef> value = call_provider(prepared.record->callable.borrow(), nullptr, 0);
    note_failure(value, active, prepared);
    return value;
}

// The rest of a single key's ways, kept out of the common ones' way.
QUORIX_NOINLINE QUORIX_HOT Result<OwnedRef> run_prepared(ActiveResolution& active, PreparedResolution& prepared) {
    if (prepared.way == PreparedResolution::Way::compiled) {
        return call_compiled(active, prepared);
    }
    const Plan& walk = active.state().walk;
    QUORIX_TRY(run_plan(active, walk, prepared));
    return requested_value(active.state(), walk, walk.requested.front());
}

// Defines the compiled form a preparation left in `prepared.definition` with the lock
// free (the interpreter runs its source), and keeps it under the lock if it still stands.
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

// Prepares a request under the lock with `prepare(inner)`, and again (defining
// nothing this time) once a compiled form that came due is defined.
template <class Prepare>
auto prepare_request(Container& container, ActiveResolution& active, PreparedResolution& prepared, Prepare&& prepare)
    -> std::invoke_result_t<Prepare&, ContainerInner&> {
    auto at_generation = [&](ContainerInner& inner) {
        container.count_prepared(active.state(), inner);
        return prepare(inner);
    };
    auto first = container.locked(at_generation);
    if (QUORIX_LIKELY(prepared.definition == nullptr)) {
        return first;
    }
    QUORIX_TRY(define_and_keep(container, prepared));
    return container.locked(at_generation);
}

// The value of a singleton an earlier step of the walk made, or, if that step was skipped
// (an enclosing singleton had a value by then), got by a walk from the record.
Result<OwnedRef> made_earlier(Container& container, Provider& record) {
    ActiveResolution active(container);
    PreparedResolution prepared;
    prepared.way = PreparedResolution::Way::walk;
    QUORIX_TRY(prepare_request(container, active, prepared, [&](ContainerInner& inner) -> Status {
        inner.lay_out_walk(record.key, &record, active);
        return success();
    }));
    return run_prepared(active, prepared);
}

// Runs a prepared batch request: its values in request order, or its error, noted.
QUORIX_HOT Result<BatchValues> run_batch(ActiveResolution& active, PreparedResolution& prepared) {
    if (prepared.way == PreparedResolution::Way::compiled) {
        // The function returns a fresh list of exactly the request's values.
        QUORIX_LET(list, call_compiled(active, prepared));
        return BatchValues{{}, std::move(list)};
    }
    ResolutionState& state = active.state();
    const Plan& plan = prepared.way == PreparedResolution::Way::order ? *prepared.order : state.walk;
    QUORIX_TRY(run_plan(active, plan, prepared));
    std::vector<OwnedRef> results;
    results.reserve(plan.requested.size());
    for (const std::uint32_t step : plan.requested) {
        results.push_back(requested_value(state, plan, step));
    }
    return BatchValues{std::move(results), {}};
}

// A batch request: prepared by `(inner.*prepare)(keys, active, prepared)` under the lock, then run.
template <Status (ContainerInner::*prepare)(RequestedKeys, ActiveResolution&, PreparedResolution&)>
Result<BatchValues> resolve_batch(Container& container, RequestedKeys keys) {
    ActiveResolution active(container);
    PreparedResolution prepared;
    Status ready = prepare_request(container, active, prepared, [&](ContainerInner& inner) -> Status {
        return (inner.*prepare)(keys, active, prepared);
    });
    if (!ready.ok()) {
        return noted_failure(std::move(ready).error(), active, prepared);
    }
    return run_batch(active, prepared);
}

// A request of `count()` key objects, `item_at(i)` the i-th, read under the
// lock, if an order is kept for these very objects.
template <class Count, class ItemAt>
Result<std::optional<BatchValues>> resolve_same_objects(Container& container, Count&& count, ItemAt&& item_at) {
    ActiveResolution active(container);
    PreparedResolution prepared;
    Result<bool> found = prepare_request(container, active, prepared, [&](ContainerInner& inner) -> Result<bool> {
        return inner.prepare_kept_plan(count(), item_at, active, prepared);
    });
    if (!found.ok()) {
        return noted_failure(std::move(found).error(), active, prepared);
    }
    if (!found.value()) {
        return std::optional<BatchValues>();
    }
    QUORIX_LET(values, run_batch(active, prepared));
    return std::optional<BatchValues>(std::move(values));
}

}  // namespace

QUORIX_HOT Result<OwnedRef> resolve(Container& container, const RequestedKey& key) {
    ActiveResolution active(container);
    PreparedResolution prepared;
    Status ready = prepare_request(container, active, prepared, [&](ContainerInner& inner) -> Status {
        return inner.prepare_resolve(key, active, prepared);
    });
    if (QUORIX_UNLIKELY(!ready.ok())) {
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

Result<BatchValues> resolve_many(Container& container, RequestedKeys keys) {
    return resolve_batch<&ContainerInner::prepare_many>(container, keys);
}

Result<BatchValues> resolve_many_plan(Container& container, RequestedKeys keys) {
    return resolve_batch<&ContainerInner::prepare_plan>(container, keys);
}

Result<std::optional<BatchValues>> resolve_kept_plan(Container& container, PyObject* sequence) {
    const bool list = Py_TYPE(sequence) == &PyList_Type;
    const bool tuple = !list && Py_TYPE(sequence) == &PyTuple_Type;
    if (tuple || (list && capability::calls_hold_interpreter_lock_here())) {
        // Read in place once the container is ours (a list could change while this
        // thread waited for it): under the GIL nothing runs before the order is
        // found, and a tuple's items never change.
        return resolve_same_objects(
            container,
            [sequence, list] { return static_cast<std::size_t>(list ? PyList_Size(sequence) : PyTuple_Size(sequence)); },
            [sequence, list](std::size_t i) {
                const auto index = static_cast<Py_ssize_t>(i);
                return list ? PyList_GetItem(sequence, index) : PyTuple_GetItem(sequence, index);
            });
    }
    if constexpr (capability::lists_change_while_read) {
        // Without the GIL, a short list's items are held by references of their
        // own, released once the container is free (dropping one may run code).
        std::array<OwnedRef, 8> items;
        std::size_t count = 0;
        bool fits = list && PyList_Size(sequence) <= static_cast<Py_ssize_t>(items.size());
        if (fits) {
            QUORIX_TRY(for_each_item(sequence, [&](PyObject* item) -> Status {
                fits = fits && count < items.size();
                if (fits) {
                    items[count++] = OwnedRef::share(item);
                }
                return success();
            }));
        }
        if (fits) {
            return resolve_same_objects(
                container, [count] { return count; }, [&items](std::size_t i) { return items[i].get(); });
        }
    }
    return std::optional<BatchValues>();
}

}  // namespace quorix::core
