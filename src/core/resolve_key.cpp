// Single-key resolution, prepared under the lock: a cached singleton answered
// at once, a provider without dependencies called as it stands, a key resolved
// often through its compiled function; any other walk laid out as the plan
// (core/plan.hpp) with an explicit stack of levels, so a chain of any length
// lays out without exhausting the C stack. In steady state a layout allocates
// nothing and hashes only the requested key: levels live in the container's
// scratch, steps in the resolution state's; an edge reaches its record through
// the dependent's cached links, and a key on the path is a mark on its record.
#include <new>

#include "core/container_inner.hpp"
#include "runtime/fault_injection.hpp"
#include "runtime/inlining.hpp"

namespace quorix::core {

void ContainerInner::refresh_links(Provider& record) {
    const KeyList& dep_keys = record.meta.dep_keys;
    std::vector<Provider*>& links = record.links.dep_records;
    links.resize(dep_keys.size());
    for (std::size_t i = 0; i < dep_keys.size(); ++i) {
        links[i] = effective_provider(dep_keys[i]);
    }
    record.links.generation = generation_;
}

namespace {

// Appends a step whose value the innermost open level takes as its argument
// under way, or the request if none is open. The step comes first: a walk
// whose growth failed names no step it does not hold.
QUORIX_ALWAYS_INLINE PlanStep& add_value_step(Plan& walk, const ResolutionScratch& scratch, PlanStep::Kind kind) {
    const auto index = static_cast<std::uint32_t>(walk.steps.size());
    walk.steps.emplace_back(kind);
    if (scratch.levels.empty()) {
        walk.requested.push_back(index);
    } else {
        const Level& taker = scratch.levels.back();
        walk.arguments[taker.first_argument + taker.next_dependency - 1] = index;
    }
    return walk.steps.back();
}

}  // namespace

QUORIX_HOT void ContainerInner::open_level(std::string_view key, Provider* record, ActiveResolution& active,
                                           std::uint64_t layout) {
    Plan& walk = active.state().walk;
    if (QUORIX_UNLIKELY(meets_path(key, record, active))) {
        add_value_step(walk, scratch_, PlanStep::Kind::cycle).key = key;
        return;
    }
    if (QUORIX_UNLIKELY(record == nullptr)) {
        add_value_step(walk, scratch_, PlanStep::Kind::missing).key = key;
        return;
    }
    if (record->meta.singleton && record->cached) {
        add_value_step(walk, scratch_, PlanStep::Kind::value).value = record->cached.clone();
        return;
    }
    if (QUORIX_UNLIKELY(record->meta.is_async)) {
        add_value_step(walk, scratch_, PlanStep::Kind::async).key = key;
        return;
    }
    std::uint32_t make = Level::no_make;
    if (record->meta.singleton) {
        // Made by an earlier step of this walk, it holds a value by the time this one runs.
        if (record->links.laid_out_in == layout) {
            add_value_step(walk, scratch_, PlanStep::Kind::again).record = RecordRef(record);
            return;
        }
        make = static_cast<std::uint32_t>(walk.steps.size());
        walk.steps.emplace_back(PlanStep::Kind::make).record = RecordRef(record);
        record->links.laid_out_in = layout;
    }
    if (QUORIX_UNLIKELY(record->links.generation != generation_)) {
        refresh_links(*record);
    }
    if (fault::armed("level_alloc")) {
        throw std::bad_alloc();  // as if growing the level stack failed
    }
    const auto first_argument = static_cast<std::uint32_t>(walk.arguments.size());
    if (const std::size_t count = record->meta.dep_keys.size(); count != 0) {
        walk.arguments.resize(first_argument + count);
    }
    scratch_.levels.push_back(Level{record, 0, first_argument, make});
    record->links.on_path = true;  // only once the level that clears it exists
}

QUORIX_HOT void ContainerInner::lay_out_walk(std::string_view key, Provider* record, ActiveResolution& active) {
    ScratchFrame frame(scratch_);
    const std::uint64_t layout = ++scratch_.layouts;
    Plan& walk = active.state().walk;
    open_level(key, record, active, layout);
    while (!scratch_.levels.empty()) {
        Level& level = scratch_.levels.back();
        Provider& current = *level.record;
        const std::size_t count = current.meta.dep_keys.size();
        if (level.next_dependency < count) {
            const std::size_t index = level.next_dependency++;
            open_level(current.meta.dep_keys[index], current.links.dep_records[index], active, layout);
            continue;
        }
        // Its dependencies' steps are laid out: it closes their subtrees.
        const auto closing = static_cast<std::uint32_t>(walk.steps.size());
        const std::uint32_t first_argument = level.first_argument;
        for (std::size_t d = 0; d < count; ++d) {
            walk.steps[walk.arguments[first_argument + d]].taker = closing;
        }
        const std::uint32_t make = level.make;
        close_level(scratch_);
        if (make != Level::no_make) {
            walk.steps[make].taker = closing;
        }
        PlanStep& step = add_value_step(walk, scratch_, make != Level::no_make ? PlanStep::Kind::made
                                                                                : PlanStep::Kind::call);
        step.first_argument = first_argument;
        step.record = RecordRef(&current);
    }
}

QUORIX_HOT KeptRequest* ContainerInner::kept_key(const RequestedKey& key,
                                                 std::unique_ptr<KeptRequests::Dropped>& evicted) {
    const RequestedKeys request(&key, 1);
    const auto kind = KeptRequest::Kind::key;
    // An answer the binding read at this generation stands: no record was
    // released or displaced since. Else the object is looked up here.
    if (key.kept.generation == generation_) {
        if (key.kept.entry != nullptr) {
            return key.kept.entry;
        }
    } else if (key.exact_str != nullptr) {
        auto object_at = [&key](std::size_t) { return key.exact_str; };
        if (KeptRequest* kept = kept_.find_objects(kind, 1, object_at, generation_)) {
            return kept;
        }
    }
    const std::size_t hash = kept_.hash_texts(request);
    if (KeptRequest* kept = kept_.find_texts(kind, request, generation_, hash)) {
        return kept;
    }
    Provider* record = effective_provider(key.text);
    return record != nullptr ? kept_.keep(kind, request, generation_, hash, evicted, record) : nullptr;
}

QUORIX_HOT Status ContainerInner::prepare_resolve(const RequestedKey& key, ActiveResolution& active,
                                                  PreparedResolution& prepared) {
    KeptRequest* kept = kept_key(key, prepared.evicted);
    Provider* record = kept != nullptr ? kept->record : effective_provider(key.text);
    // A key on an enclosing path is laid out, to be named as the cycle where the walk meets it.
    if (QUORIX_LIKELY(!active.on_path(key.text))) {
        if (QUORIX_UNLIKELY(record == nullptr)) {
            active.state().failed_path.emplace_back(key.text);
            return missing_provider_error(key.text);
        }
        if (record->meta.singleton && record->cached) {
            prepared.value = record->cached.clone();  // nothing else to do for a cached singleton
            if (kept != nullptr) {
                publish_read(key, *kept);
            }
            return success();
        }
        if (!record->meta.singleton && record->meta.dep_keys.empty() && !record->meta.is_async) {
            // A provider without dependencies needs no level.
            prepared.way = PreparedResolution::Way::call;
            prepared.record = RecordRef(record);
            return success();
        }
        // A nested resolution walks: a compiled function calls its providers unseen by the path.
        if (kept != nullptr && !active.nested() && !record->meta.is_async &&
            prepare_kept_compiled(*kept, active, prepared)) {
            prepared.record = RecordRef(record);
            return success();
        }
    }
    prepared.way = PreparedResolution::Way::walk;
    lay_out_walk(key.text, record, active);
    return success();
}

}  // namespace quorix::core
