// Batch resolution, prepared under the lock: the keys' walks one after the
// other, or an order in which each key of the closure is evaluated once: a
// depth-first post-order of the closure, validated before anything is called,
// made with an explicit stack that keeps the recursive walk's visiting order
// and errors, so chains deeper than the native stack compile too.
#include <string>
#include <unordered_map>
#include <vector>

#include "core/container_inner.hpp"

namespace quorix::core {

Status ContainerInner::prepare_many(RequestedKeys keys, ActiveResolution& active, PreparedResolution& prepared) {
    if (keys.size() > 1 && compiles_resolutions() && !active.nested()) {
        // A request made again and again runs as one compiled function.
        KeptRequest* kept = kept_.find(KeptRequest::Kind::many, keys, generation_);
        if (kept == nullptr) {
            kept = kept_.keep(KeptRequest::Kind::many, keys, generation_, kept_.hash_texts(keys), prepared.evicted);
        }
        if (kept != nullptr && prepare_kept_compiled(*kept, active, prepared)) {
            return success();
        }
    }
    // Each key from an empty path: a singleton an earlier key's walk makes holds its value by then.
    prepared.way = PreparedResolution::Way::walk;
    for (const RequestedKey& key : keys) {
        lay_out_walk(key.text, effective_provider(key.text), active);
    }
    return success();
}

Status ContainerInner::prepare_plan(RequestedKeys keys, ActiveResolution& active, PreparedResolution& prepared) {
    // A request seen at this generation reuses its order, unless nested: then
    // the compilation checks each key against the enclosing path.
    const bool nested = active.nested();
    KeptRequest* kept = nested ? nullptr : kept_.find(KeptRequest::Kind::plan, keys, generation_);
    if (kept != nullptr) {
        return prepare_order(kept->order, kept, active, prepared);
    }
    QUORIX_LET(order, compile_order(keys, active));
    if (!nested && order->steps.size() <= KeptRequests::max_keys) {
        kept = kept_.keep(KeptRequest::Kind::plan, keys, generation_, kept_.hash_texts(keys), prepared.evicted);
        if (kept != nullptr) {
            kept->order = order;
        }
    }
    return prepare_order(std::move(order), kept, active, prepared);
}

Status ContainerInner::prepare_order(std::shared_ptr<Plan> order, KeptRequest* kept,
                                     ActiveResolution& active, PreparedResolution& prepared) {
    if (kept != nullptr && compiles_resolutions() && prepare_kept_compiled(*kept, active, prepared)) {
        return success();
    }
    prepared.way = PreparedResolution::Way::order;
    prepared.order = std::move(order);
    return success();
}

namespace {

// A key's mark: absent (not visited), in progress (its record then marked as
// on the path), or the step holding its value.
constexpr std::uint32_t in_progress_mark = PlanStep::no_step;

using Marks = std::unordered_map<std::string_view, std::uint32_t, SeededHash, std::equal_to<>>;

struct Visit {
    std::string_view key;
    Provider* record;
    std::uint32_t* mark;  // points into the marks map; stable across rehashing
    std::size_t next_dependency = 0;
};

// The step holding the key's value, which must stand before `limit` in a sound order.
Result<std::uint32_t> placed_before(const Marks& marks, std::string_view key, std::size_t limit) {
    auto found = marks.find(key);
    if (found == marks.end() || found->second >= limit) {
        return key_error(PyExc_RuntimeError, "Internal error: key ", key, " has no value in the plan");
    }
    return found->second;
}

}  // namespace

Result<std::shared_ptr<Plan>> ContainerInner::compile_order(RequestedKeys requested, ActiveResolution& active) {
    auto order = std::make_shared<Plan>();
    Plan& plan = *order;
    plan.shared = true;
    Marks marks;  // the views point into the request and the records' dep_keys
    std::vector<Visit> stack;
    // The records of the keys in progress are marked until their visits end.
    struct Unmark {
        std::vector<Visit>& stack;
        ~Unmark() {
            for (const Visit& visit : stack) {
                visit.record->links.on_path = false;
            }
        }
    } unmark{stack};

    // The error met at `key`, with the keys that led there.
    auto failed = [&](ErrorResult error, std::string_view key) {
        std::vector<std::string>& path = active.state().failed_path;
        for (const Visit& visit : stack) {
            path.emplace_back(visit.key);
        }
        path.emplace_back(key);
        return error;
    };
    // Mark test, missing provider, async flag; the dependencies follow once the visit is on the stack.
    auto begin_visit = [&](std::string_view key) -> Status {
        auto [entry, first_visit] = marks.try_emplace(key, in_progress_mark);
        if (!first_visit && entry->second != in_progress_mark) {
            return success();  // already placed
        }
        Provider* record = effective_provider(key);
        if (meets_path(key, record, active)) {
            return failed(cycle_error(key), key);
        }
        if (record == nullptr) {
            return failed(missing_provider_error(key), key);
        }
        if (record->meta.is_async) {
            return failed(async_provider_error(key), key);
        }
        stack.push_back(Visit{key, record, &entry->second});
        record->links.on_path = true;
        return success();
    };

    for (const RequestedKey& key : requested) {
        QUORIX_TRY(begin_visit(key.text));
        while (!stack.empty()) {
            Visit& visit = stack.back();
            const KeyList& dep_keys = visit.record->meta.dep_keys;
            if (visit.next_dependency < dep_keys.size()) {
                QUORIX_TRY(begin_visit(dep_keys[visit.next_dependency++]));
                continue;
            }
            // A singleton's making is taken up right before its call: its dependencies,
            // which may be other steps' too, are never skipped.
            if (visit.record->meta.singleton) {
                PlanStep& make = plan.steps.emplace_back(PlanStep::Kind::make);
                make.record = RecordRef(visit.record);
                make.taker = static_cast<std::uint32_t>(plan.steps.size());
            }
            *visit.mark = static_cast<std::uint32_t>(plan.steps.size());
            plan.steps.emplace_back(visit.record->meta.singleton ? PlanStep::Kind::made : PlanStep::Kind::call)
                .record = RecordRef(visit.record);
            visit.record->links.on_path = false;
            stack.pop_back();
        }
    }

    // Every edge and requested key becomes a step, so running it looks up nothing.
    for (std::uint32_t index = 0; index < plan.steps.size(); ++index) {
        PlanStep& step = plan.steps[index];
        if (step.kind == PlanStep::Kind::make) {
            continue;
        }
        step.first_argument = static_cast<std::uint32_t>(plan.arguments.size());
        for (const KeyText& dependency : step.record->meta.dep_keys) {
            QUORIX_LET(placed, placed_before(marks, dependency, index));
            plan.arguments.push_back(placed);
            // The first step to take a value is the one its path goes through.
            if (plan.steps[placed].taker == PlanStep::no_step) {
                plan.steps[placed].taker = index;
            }
        }
    }
    plan.requested.reserve(requested.size());
    for (const RequestedKey& key : requested) {
        QUORIX_LET(placed, placed_before(marks, key.text, plan.steps.size()));
        plan.requested.push_back(placed);
    }
    return order;
}

}  // namespace quorix::core
