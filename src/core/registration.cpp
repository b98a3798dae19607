// Registration and override layers (each advances the registry generation
// first, so links and compiled orders made before are stale even if it stores
// nothing), provider introspection and cache access.
#include <new>
#include <stdexcept>
#include <utility>

#include "core/container_inner.hpp"
#include "runtime/fault_injection.hpp"

namespace quorix::core {
namespace {

// Puts the record under the key; a displaced record goes to `released`, to be
// let go of once the lock is free.
void put_record(ProviderMap& map, KeyText key, RecordRef record, Released& released) {
    released.records.reserve(released.records.size() + 1);  // before anything changes
    auto slot = map.try_emplace(std::move(key), RecordRef()).first;
    released.records.push_back(std::exchange(slot->second, std::move(record)));
}

}  // namespace

void ContainerInner::register_provider(KeyText key, RecordRef record, Released& released) {
    advance_generation(released);
    put_record(providers_, std::move(key), std::move(record), released);
}

void ContainerInner::set_override(KeyText key, RecordRef record, Released& released) {
    advance_generation(released);
    if (overrides_.empty()) {
        released.records.push_back(std::move(record));  // no layer open: dropped with the call
        return;
    }
    const std::size_t top = overrides_.size() - 1;
    if (filled_layers_.empty() || filled_layers_.back() != top) {
        // Listed before it is filled: if storing fails, an empty layer listed costs a probe.
        filled_layers_.push_back(top);
    }
    put_record(overrides_.back(), std::move(key), std::move(record), released);
}

void ContainerInner::begin_override_layer(Released& released) {
    if (fault::armed("layer_alloc")) {
        throw std::bad_alloc();  // as if growing the layer array failed
    }
    if (fault::armed("native_exception")) {
        throw std::runtime_error("fault injected: native exception");  // a broken invariant
    }
    advance_generation(released);
    overrides_.emplace_back();
}

void ContainerInner::end_override_layer(Released& released) {
    advance_generation(released);
    if (overrides_.empty()) {
        return;
    }
    released.layers.reserve(released.layers.size() + 1);
    if (!filled_layers_.empty() && filled_layers_.back() == overrides_.size() - 1) {
        filled_layers_.pop_back();
    }
    released.layers.push_back(std::move(overrides_.back()));
    overrides_.pop_back();
}

Result<CopiedOutProvider> ContainerInner::get_provider_info(std::string_view key) {
    Provider* record = effective_provider(key);
    if (record == nullptr) {
        return missing_provider_error(key);
    }
    return CopiedOutProvider{record->callable.clone(), record->meta};
}

OwnedRef ContainerInner::get_cached(std::string_view key) {
    Provider* record = find_record(key, [](const Provider& p) { return bool(p.cached); });
    return record != nullptr ? record->cached.clone() : OwnedRef();
}

OwnedRef ContainerInner::get_cached(const RequestedKey& key, std::unique_ptr<KeptRequests::Dropped>& evicted) {
    // The effective record is the top-most: if it holds a value, none above it does.
    if (key.exact_str != nullptr) {
        if (KeptRequest* kept = kept_key(key, evicted); kept != nullptr && kept->record->cached) {
            publish_read(key, *kept);
            return kept->record->cached.clone();
        }
    }
    return get_cached(key.text);
}

Status ContainerInner::set_cached(std::string_view key, BorrowedRef value, Released& released) {
    Provider* record = find_record(key, [](const Provider& p) { return p.meta.singleton; });
    if (record == nullptr) {
        return key_error(PyExc_RuntimeError, "Cannot set cache for non-singleton or unknown key: ", key);
    }
    // The previous value: released once the lock is free; without an interpreter
    // lock, once no read that skipped the container's lock can still take it.
    OwnedRef replaced = record->cached.exchange(OwnedRef::share(value));
    if constexpr (capability::reads_may_skip_container_lock) {
        released.value = std::move(replaced);
    } else {
        published_.retire(std::move(replaced));
    }
    return success();
}

}  // namespace quorix::core
