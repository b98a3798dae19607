// The state of one container and the operations on it once it is locked (container.hpp).
// Nothing here runs Python code but the module's: a resolution is prepared here and run
// once the lock is free (core/resolution.cpp); what an operation lets go of leaves with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/compiled_resolution.hpp"
#include "core/kept_requests.hpp"
#include "core/prepared_resolution.hpp"
#include "core/published_reads.hpp"
#include "core/provider.hpp"
#include "core/requested_key.hpp"
#include "core/resolution_scratch.hpp"
#include "core/thread_resolutions.hpp"
#include "runtime/error_result.hpp"

namespace quorix::core {

// What an operation lets go of under the container's lock, released once it
// is free (a finalizer may use the container like any other code), from the
// last member up: the kept orders and functions, records, layers, the value.
struct Released {
    OwnedRef value;                  // a cached value replaced
    std::vector<ProviderMap> layers;  // ended layers, each with its records
    std::vector<RecordRef> records;   // displaced or dropped records
    KeptRequests::Dropped kept;
};

// The registry's generation: moves whenever a key's effective record may
// change; never 0. Its own type, for ContainerInner::members_of.
struct Generation {
    std::uint64_t value = 1;
    operator std::uint64_t() const noexcept { return value; }
};

class ContainerInner {
public:
    ContainerInner() = default;
    ContainerInner(const ContainerInner&) = delete;
    ContainerInner& operator=(const ContainerInner&) = delete;
    ~ContainerInner();  // releases the base map, then the layers from the bottom up

    // The record a key resolves to (the top-most layer holding it, else the base map), or null.
    Provider* effective_provider(std::string_view key) noexcept {
        return find_record(key, [](const Provider&) { return true; });
    }

    // The first record for `key` that `accept` takes, from the top layer down
    // to the base map (layers without records are skipped).
    template <class Accept>
    Provider* find_record(std::string_view key, Accept&& accept) noexcept {
        for (auto index = filled_layers_.rbegin(); index != filled_layers_.rend(); ++index) {
            ProviderMap& layer = overrides_[*index];
            if (auto found = layer.find(key); found != layer.end() && accept(*found->second)) {
                return found->second.get();
            }
        }
        if (auto found = providers_.find(key); found != providers_.end() && accept(*found->second)) {
            return found->second.get();
        }
        return nullptr;
    }

    // The effective record of each of the record's dependency keys (null: none).
    const std::vector<Provider*>& dependency_records(Provider& record) {
        if (record.links.generation != generation_) {
            refresh_links(record);
        }
        return record.links.dep_records;
    }
    std::uint64_t generation() const noexcept { return generation_; }

    // Registration and layers; what they displace goes to `released`.
    void register_provider(KeyText key, RecordRef record, Released& released);
    void set_override(KeyText key, RecordRef record, Released& released);
    void begin_override_layer(Released& released);
    void end_override_layer(Released& released);

    // Prepare the requests of `resolve`, `resolve_many` (the keys' walks one after the other,
    // or its compiled function) and `resolve_many_plan` (its order, validated).
    Status prepare_resolve(const RequestedKey& key, ActiveResolution& active, PreparedResolution& prepared);
    Status prepare_many(RequestedKeys keys, ActiveResolution& active, PreparedResolution& prepared);
    Status prepare_plan(RequestedKeys keys, ActiveResolution& active, PreparedResolution& prepared);
    // The same for resolve_kept_plan's request (core/resolution.hpp); false
    // where no order is kept for its very `str` objects.
    template <class ItemAt>
    Result<bool> prepare_kept_plan(std::size_t count, ItemAt&& item_at, ActiveResolution& active,
                                   PreparedResolution& prepared) {
        // A nested request takes the compiling way, which checks the path.
        KeptRequest* kept =
            active.nested() ? nullptr : kept_.find_objects(KeptRequest::Kind::plan, count, item_at, generation_);
        if (kept == nullptr) {
            return false;
        }
        QUORIX_TRY(prepare_order(kept->order, kept, active, prepared));
        return true;
    }
    // Lays out the walk from `key`, whose effective record is `record` (null:
    // none; a singleton whose making an earlier step skipped is walked from
    // its own record), as steps appended to the resolution's: the steps the
    // walk takes, in order, with its errors where the walk meets them.
    void lay_out_walk(std::string_view key, Provider* record, ActiveResolution& active);

    // Keeps the function defined from `definition` (taken from `function`) unless the
    // generation moved or another was kept first; else the caller drops it with the lock free.
    void keep_defined(PendingDefinition& definition, std::optional<GeneratedFunction>& function);

    // The cycle rule: `key`, whose effective record is `record` (null: none), is on the
    // path being laid out (its record marked) or of a resolution this one is nested in.
    static bool meets_path(std::string_view key, const Provider* record, const ActiveResolution& active) noexcept {
        return (record != nullptr && record->links.on_path) || active.on_path(key);
    }

    // Validates the request's dependency closure and orders it dependency first;
    // for a nested resolution, a key on the path it is nested in is a cycle.
    Result<std::shared_ptr<Plan>> compile_order(RequestedKeys requested, ActiveResolution& active);

    // What the cyclic garbage collector sees: every strong reference kept
    // between calls. Never locks and never runs Python code; every change to
    // the state is made so that it is whole at any moment Python code can run.
    int visit_references(visitproc visit, void* arg) const noexcept;
    // Exchanges the whole state with `other` (an empty one, to clear this); the
    // generation moves on, so nothing made against the old state answers.
    void swap_state(ContainerInner& other) noexcept;

    // The kept requests' entry for `key_object` (an exact `str`) alone at this
    // generation, changing nothing and running no Python code. Its record is
    // the key's effective one, whose value resolving and `get_cached` answer.
    KeptAnswer kept_answer(PyObject* key_object) const noexcept {
        auto object_at = [key_object](std::size_t) { return key_object; };
        return {kept_.find_objects(KeptRequest::Kind::key, 1, object_at, generation_), generation_};
    }

    // What reads without the lock find (core/published_reads.hpp).
    const PublishedReads& published() const noexcept { return published_; }
    PublishedReads& published() noexcept { return published_; }

    Result<CopiedOutProvider> get_provider_info(std::string_view key);
    OwnedRef get_cached(std::string_view key);
    // A key that may have come as an exact `str`: its request found or kept as
    // resolution keeps it; what that pushes out goes to `evicted`.
    OwnedRef get_cached(const RequestedKey& key, std::unique_ptr<KeptRequests::Dropped>& evicted);
    Status set_cached(std::string_view key, BorrowedRef value, Released& released);

private:
    // Lays out one key of a walk: a value, an error, or a level opened for it.
    void open_level(std::string_view key, Provider* record, ActiveResolution& active, std::uint64_t layout);
    // The requested key's kept entry, found or made (null: no record, or no memory);
    // what it pushes out goes to `evicted`.
    KeptRequest* kept_key(const RequestedKey& key, std::unique_ptr<KeptRequests::Dropped>& evicted);
    // Where reads may not skip the lock, publishes the key's kept entry, whose
    // record holds a value, for the exact `str` the key came as.
    void publish_read(const RequestedKey& key, const KeptRequest& kept) {
        if constexpr (!capability::reads_may_skip_container_lock) {
            if (key.exact_str != nullptr && !capability::reads_skip_container_lock_here()) {
                published_.publish(kept_.place_of(kept).slot, key.exact_str, *kept.record);
            }
        }
    }
    void refresh_links(Provider& record);
    // Prepares a kept request's compiled function: true with its call prepared, or (counting
    // this run) once due with its source in `prepared.definition`; false: run uncompiled.
    bool prepare_kept_compiled(KeptRequest& kept, ActiveResolution& active, PreparedResolution& prepared);
    // Prepares a call of a compiled function: true, with its singletons' values in the slots, unless one has none.
    bool prepare_compiled(CompiledResolution& compiled, ActiveResolution& active, PreparedResolution& prepared);
    // Prepares the run of an order kept in `kept` (null: not kept, or nested), compiled where that applies.
    Status prepare_order(std::shared_ptr<Plan> order, KeptRequest* kept, ActiveResolution& active,
                         PreparedResolution& prepared);
    // Moves the generation on; what was made against the old one goes to `released`.
    void advance_generation(Released& released);

    // Every member below, in order, as a tuple of references: the one list the
    // operations on the whole state walk (container_references.cpp). A member
    // missing there, or of a type with no part in them, fails to compile.
    template <class Self>
    static auto members_of(Self& self) noexcept;

    // Declared in the order the destruction releases them: the compiled
    // functions' references to callables go before the records'.
    KeptRequests kept_;
    ProviderMap providers_;
    std::vector<ProviderMap> overrides_;  // back() is the top layer
    // Indices of the layers that hold records, bottom first: only the top layer
    // is written, so this grows at the back and shrinks as the top layer ends.
    std::vector<std::size_t> filled_layers_;
    ResolutionScratch scratch_;
    PublishedReads published_;
    Generation generation_;
};

// The core's own errors: `before`, the key, then `after`.
ErrorResult key_error(PyObject* type, const char* before, std::string_view key, const char* after = "");
inline ErrorResult missing_provider_error(std::string_view key) {
    return key_error(PyExc_KeyError, "No provider registered for key: ", key);
}
inline ErrorResult cycle_error(std::string_view key) {
    return key_error(PyExc_RuntimeError, "Dependency cycle detected at key: ", key);
}
inline ErrorResult async_provider_error(std::string_view key) {
    return key_error(PyExc_RuntimeError, "Provider for key '", key, "' is async and requires async resolution");
}

}  // namespace quorix::core
