// The orders compiled for the last few distinct requests, so that a batch seen
// before is not compiled again.
//
// An order depends only on the request and on which record each key resolves
// to, never on cached values, so reusing one gives the same results and errors
// as compiling afresh; a move of the registry generation drops every kept
// order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/compiled_resolution.hpp"
#include "core/requested_key.hpp"
#include "runtime/ref.hpp"

namespace quorix::core {

class PlanCache {
public:
    // With `by_identity`, a kept request can be found by its key objects
    // (`find_same_objects`), which it then holds.
    explicit PlanCache(bool by_identity) noexcept : by_identity_(by_identity) {}
    PlanCache(const PlanCache&) = delete;
    PlanCache& operator=(const PlanCache&) = delete;

    // The order kept for exactly this request (same keys, same order, same
    // duplicates) at this generation, or null; shared with the runs under
    // way, which use it once the lock is free.
    std::shared_ptr<CompiledOrder> find(RequestedKeys request, std::uint64_t generation);

    struct Entry;
    // Entries the cache let go of under the container's lock, released once it
    // is free: an order's compiled function is a Python object.
    using Forgotten = std::vector<std::unique_ptr<Entry>>;

    // Drops every kept order (and its compiled function) at once. The entries
    // leave the cache before any of them is released, so the collector, which
    // may run during a release, never meets a half-destroyed one.
    void forget() { Forgotten().swap(entries_); }
    // The same, with the entries moved to `out`, to be released later.
    void forget_into(Forgotten& out) {
        out.reserve(out.size() + entries_.size());  // before anything changes
        for (std::unique_ptr<Entry>& entry : entries_) {
            out.push_back(std::move(entry));
        }
        entries_.clear();
    }

    std::size_t size() const noexcept { return entries_.size(); }

    // The collector's view: each kept request's compiled function.
    int visit_references(visitproc visit, void* arg) const noexcept;
    void swap(PlanCache& other) noexcept;

    // Whether a request is small enough to keep.
    static bool keeps(RequestedKeys request) noexcept { return request.size() <= max_steps; }
    // Whether an order and its request are small enough to keep.
    static bool keeps(const CompiledOrder& order) noexcept {
        return order.plan.steps.size() <= max_steps && order.plan.requested.size() <= max_steps;
    }

    // Keeps `order` for the request at the generation of the last `find`,
    // moving the least recently used order to `evicted` (made when first
    // needed) when full; returns the kept order.
    std::shared_ptr<CompiledOrder> keep(RequestedKeys request, CompiledOrder order,
                                        std::unique_ptr<Forgotten>& evicted);

    // An order kept for a request made of the very `str` objects it was kept
    // with, in the same order: found by identity, without reading or hashing
    // any key's text. `keys` is the kept copy of the request.
    struct Kept {
        std::shared_ptr<CompiledOrder> order;
        RequestedKeys keys;
    };
    // `item_at(i)` gives the request's i-th object, of `count`; reading one
    // must run no Python code.
    template <class ItemAt>
    Kept find_same_objects(std::size_t count, ItemAt&& item_at, std::uint64_t generation) noexcept {
        if (generation != generation_) {
            return {};
        }
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if ((*entry)->keys.size() == count && same_objects(**entry, item_at)) {
                std::rotate(entries_.begin(), entry, entry + 1);
                const Entry& found = *entries_.front();
                return {found.order, RequestedKeys(found.keys)};
            }
        }
        return {};
    }

    struct Entry {
        KeyList request;  // an owned copy of the request
        // The exact `str` objects the request was made of (null for any other
        // key object), held so that no other object can take their addresses.
        std::vector<OwnedRef> objects;
        std::vector<RequestedKey> keys;  // the request as the core reads it: `request` and `objects`
        std::shared_ptr<CompiledOrder> order;
    };

private:
    static constexpr std::size_t capacity = 8;
    static constexpr std::size_t max_steps = 4096;

    template <class ItemAt>
    static bool same_objects(const Entry& entry, ItemAt& item_at) noexcept {
        for (std::size_t i = 0; i < entry.keys.size(); ++i) {
            if (entry.keys[i].exact_str == nullptr || entry.keys[i].exact_str != item_at(i)) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::unique_ptr<Entry>> entries_;  // most recently used first
    std::uint64_t generation_ = 0;
    bool by_identity_;
};

}  // namespace quorix::core
