// Batch resolution, prepared under the lock: key by key (the keys' walks laid
// out one after the other), or through a compiled order in which each key of
// the request's closure is evaluated once.
#include "core/container_inner.hpp"

namespace quorix::core {

Status ContainerInner::prepare_many(RequestedKeys keys, ActiveResolution& active, PreparedResolution& prepared) {
    if (keys.size() > 1 && PlanCache::keeps(keys) && compiles_resolutions() && !active.nested()) {
        // A request made again and again runs as one compiled function.
        std::shared_ptr<CompiledOrder> seen = walked_requests_.find(keys, generation_);
        if (seen == nullptr) {
            seen = walked_requests_.keep(keys, CompiledOrder{}, prepared.evicted);
        }
        if (prepare_compiled_batch(seen, keys, nullptr, active, prepared)) {
            return success();
        }
    }
    // Each key starts from an empty path; a singleton that an earlier key's
    // walk makes holds its value by the time a later key's walk meets it.
    prepared.way = PreparedResolution::Way::walk;
    for (const RequestedKey& key : keys) {
        lay_out_walk(key.text, effective_provider(key.text), active);
    }
    return success();
}

Status ContainerInner::prepare_plan(RequestedKeys keys, ActiveResolution& active, PreparedResolution& prepared) {
    // A request seen since the last change to the registry reuses its order,
    // unless it is nested in a resolution whose path the order meets: then
    // the compilation names the cycle.
    std::shared_ptr<CompiledOrder> order = plans_.find(keys, generation_);
    bool kept = true;
    if (order != nullptr && reaches_path(*order, active)) {
        order = nullptr;
    }
    if (order == nullptr) {
        QUORIX_LET(compiled, compile_order(keys, active));
        if (PlanCache::keeps(compiled)) {
            order = plans_.keep(keys, std::move(compiled), prepared.evicted);
        } else {
            order = std::make_shared<CompiledOrder>(std::move(compiled));
            kept = false;
        }
    }
    return prepare_order(std::move(order), keys, kept, active, prepared);
}

Status ContainerInner::prepare_order(std::shared_ptr<CompiledOrder> order, RequestedKeys keys, bool kept,
                                     ActiveResolution& active, PreparedResolution& prepared) {
    if (kept && compiles_resolutions() && !active.nested() &&
        prepare_compiled_batch(order, keys, order.get(), active, prepared)) {
        return success();
    }
    prepared.way = PreparedResolution::Way::order;
    prepared.order = std::move(order);
    return success();
}

bool ContainerInner::reaches_path(const CompiledOrder& order, const ActiveResolution& active) noexcept {
    if (!active.nested()) {
        return false;
    }
    for (const PlanStep& step : order.plan.steps) {
        if (active.on_path(step.record.get())) {
            return true;
        }
    }
    return false;
}

}  // namespace quorix::core
