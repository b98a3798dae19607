#include "core/plan_cache.hpp"

#include <algorithm>
#include <utility>

namespace quorix::core {

std::shared_ptr<CompiledOrder> PlanCache::find(RequestedKeys request, std::uint64_t generation) {
    if (generation != generation_) {
        // Empty: moving the generation took every entry (advance_generation).
        generation_ = generation;
        return nullptr;
    }
    // Comparing the texts costs less than hashing them: two requests that
    // differ mostly differ in their size or first key.
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        const KeyList& kept = (*entry)->request;
        if (std::equal(kept.begin(), kept.end(), request.begin(), request.end(),
                       [](const KeyText& a, const RequestedKey& b) { return a == b.text; })) {
            std::rotate(entries_.begin(), entry, entry + 1);
            return entries_.front()->order;
        }
    }
    return nullptr;
}

int PlanCache::visit_references(visitproc visit, void* arg) const noexcept {
    for (const std::unique_ptr<Entry>& entry : entries_) {
        // A slot is empty for a moment while `keep` shifts the entries along.
        if (!entry) {
            continue;
        }
        for (const OwnedRef& object : entry->objects) {
            if (int stop = visit_reference(object, visit, arg)) {
                return stop;
            }
        }
        if (entry->order->compiled.function) {
            if (int stop = visit_references_of(entry->order->compiled.function->function, visit, arg)) {
                return stop;
            }
        }
    }
    return 0;
}

void PlanCache::swap(PlanCache& other) noexcept {
    entries_.swap(other.entries_);
    std::swap(generation_, other.generation_);
    std::swap(by_identity_, other.by_identity_);
}

std::shared_ptr<CompiledOrder> PlanCache::keep(RequestedKeys request, CompiledOrder order,
                                               std::unique_ptr<Forgotten>& evicted) {
    auto entry = std::make_unique<Entry>(
        Entry{{}, {}, {}, std::make_shared<CompiledOrder>(std::move(order))});
    entry->request.reserve(request.size());
    entry->objects.reserve(request.size());
    entry->keys.reserve(request.size());
    for (const RequestedKey& key : request) {
        entry->request.emplace_back(key.text);
        entry->objects.push_back(by_identity_ ? OwnedRef::share(key.exact_str) : OwnedRef());
    }
    // Only now: a copy's text may move while the copies grow.
    for (std::size_t i = 0; i < request.size(); ++i) {
        entry->keys.push_back(RequestedKey{entry->request[i], entry->objects[i].get(), {}});
    }
    if (entries_.size() < capacity) {
        entries_.push_back(nullptr);
    } else {
        if (evicted == nullptr) {
            evicted = std::make_unique<Forgotten>();
        }
        evicted->reserve(evicted->size() + 1);
        evicted->push_back(std::move(entries_.back()));
    }
    // The last slot is free or holds the least recently used order.
    std::move_backward(entries_.begin(), entries_.end() - 1, entries_.end());
    entries_.front() = std::move(entry);
    return entries_.front()->order;
}

}  // namespace quorix::core
