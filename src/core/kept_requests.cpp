/*
 * Implements the kept-requests table: 32 sets of two slots, plus a 128-byte index from a request's
 * first key object to its slot. A lookup by texts or a new entry goes through `answer_objects`,
 * which marks the other way of the set as the next to be pushed out and points the index at the
 * entry. `keep` frees a slot before filling it and stamps the generation last. Orders and compiled
 * functions leave only through `Dropped`, so they are released once the lock is free.
 */
#include "core/kept_requests.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace quorix::core {

std::size_t KeptRequests::hash_texts(RequestedKeys request) const noexcept {
    // The first and last keys only, and the count: enough to tell requests
    // apart in a set of two, without hashing every key of a batch.
    if (request.empty()) {
        return 0;
    }
    // Keys [a, b, c] and [a, x, c] hash alike; the text comparison in `find_texts` still tells
    // them apart.
    std::size_t hash = (request.size() ^ hash_(request.front().text)) * 0x100000001b3ULL;
    return request.size() > 1 ? (hash ^ hash_(request.back().text)) * 0x100000001b3ULL : hash;
}

KeptRequest* KeptRequests::find_texts(KeptRequest::Kind kind, RequestedKeys request, std::uint64_t generation,
                                      std::size_t hash) noexcept {
    if (table_ == nullptr || request.empty()) {
        return nullptr;
    }
    // For example, hash 70 gives set 6, whose slots are 12 and 13.
    const std::size_t set = hash % set_count;
    for (std::size_t way = 0; way < ways; ++way) {
        KeptRequest& entry = table_->slots[set * ways + way];
        // A free slot's generation is 0, which no registry generation equals, so it never matches.
        if (entry.generation == generation && entry.kind == kind && entry.text_hash == hash &&
            std::equal(entry.keys.begin(), entry.keys.end(), request.begin(), request.end(),
                       [](const RequestedKey& a, const RequestedKey& b) { return a.text == b.text; })) {
            return answer_objects(set, way, request);
        }
    }
    return nullptr;
}

KeptRequest* KeptRequests::answer_objects(std::size_t set, std::size_t way, RequestedKeys request) noexcept {
    KeptRequest& entry = table_->slots[set * ways + way];
    // A hit on way 0 stores 1 and a hit on way 1 stores 0, so the next newcomer takes the other
    // way.
    table_->older[set] = static_cast<std::uint8_t>(ways - 1 - way);
    for (std::size_t i = 0; i < request.size(); ++i) {
        PyObject* object = request[i].exact_str;
        // A key given as a non-exact `str` has no object, so the entry keeps the one it holds.
        if (object != nullptr && entry.objects[i].get() != object) {
            entry.objects[i] = OwnedRef::share(object);  // the `str` let go of runs no Python code
            entry.keys[i].exact_str = object;
        }
    }
    if (PyObject* first = request.front().exact_str) {
        // The stored value is the slot + 1, so 0 means none. An index slot shared by two requests
        // keeps only the later one; `find_objects` then checks generation, kind, count and every
        // object, so the earlier request just misses.
        table_->by_object[object_index(entry.kind, request.size(), first)] =
            static_cast<std::uint8_t>(&entry - table_->slots.data() + 1);
    }
    return &entry;
}

void KeptRequests::fill(KeptRequest& entry, KeptRequest::Kind kind, RequestedKeys request, Provider* record) {
    // A single key's text is its record's, which stands as long as the entry.
    entry.texts.clear();
    if (record == nullptr) {
        for (const RequestedKey& key : request) {
            entry.texts.append(key.text);
        }
    }
    entry.objects.resize(request.size());
    entry.keys.resize(request.size());
    // The views only now: `texts` may move while it grows.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < request.size(); ++i) {
        const std::size_t length = request[i].text.size();
        const std::string_view text =
            record != nullptr ? std::string_view(record->key) : std::string_view(entry.texts).substr(offset, length);
        entry.objects[i] = OwnedRef::share(request[i].exact_str);
        entry.keys[i] = RequestedKey{text, request[i].exact_str, {}};
        offset += length;
    }
    entry.kind = kind;
    // The counts belong to the slot's previous request and restart for the new one.
    entry.refused = false;
    entry.runs = 0;
    entry.record = record;
}

KeptRequest* KeptRequests::keep(KeptRequest::Kind kind, RequestedKeys request, std::uint64_t generation,
                                std::size_t hash, std::unique_ptr<Dropped>& dropped, Provider* record) noexcept {
    // Nothing is kept for an empty request or one of more than `max_keys` keys.
    if (request.empty() || request.size() > max_keys) {
        return nullptr;
    }
    try {
        if (table_ == nullptr) {
            table_ = std::make_unique<Table>();
        }
        const std::size_t set = hash % set_count;
        // A slot of another generation, free or stale, is taken before the older way.
        std::size_t way = table_->older[set];
        for (std::size_t free = 0; free < ways; ++free) {
            if (table_->slots[set * ways + free].generation != generation) {
                way = free;
                break;
            }
        }
        KeptRequest& entry = table_->slots[set * ways + way];
        if (entry.order != nullptr || entry.compiled) {
            if (dropped == nullptr) {
                dropped = std::make_unique<Dropped>();
            }
            // Room is made first, so `move_out`'s push_backs cannot throw; a `bad_alloc` here
            // leaves the slot untouched.
            dropped->orders.reserve(dropped->orders.size() + 1);
            dropped->functions.reserve(dropped->functions.size() + 1);
            move_out(entry, *dropped);
        }
        // Free until filled, so that a failure below leaves it free.
        entry.generation = 0;
        // A new serial makes `at` refuse any `KeptPlace` taken from the slot's previous request.
        entry.serial = ++table_->serials;
        fill(entry, kind, request, record);
        entry.text_hash = hash;
        entry.generation = generation;
        return answer_objects(set, way, request);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void KeptRequests::empty_into(Dropped& dropped) {
    if (table_ == nullptr) {
        return;
    }
    // Counting first lets one reserve per vector make room for everything before any entry
    // changes.
    std::size_t orders = 0;
    std::size_t functions = 0;
    for (const KeptRequest& entry : table_->slots) {
        orders += entry.order != nullptr ? 1 : 0;
        functions += entry.compiled ? 1 : 0;
    }
    dropped.orders.reserve(dropped.orders.size() + orders);
    dropped.functions.reserve(dropped.functions.size() + functions);
    for (KeptRequest& entry : table_->slots) {
        move_out(entry, dropped);
        // The `str` objects stay held until the slot is taken again.
        entry.generation = 0;
    }
}

void KeptRequests::move_out(KeptRequest& entry, Dropped& dropped) noexcept {
    if (entry.order != nullptr) {
        dropped.orders.push_back(std::move(entry.order));
    }
    if (entry.compiled) {
        dropped.functions.push_back(std::move(*entry.compiled));
        // Reset after the move, so `compiled` reads as empty.
        entry.compiled.reset();
    }
}

int KeptRequests::visit_references(visitproc visit, void* arg) const noexcept {
    if (table_ == nullptr) {
        return 0;
    }
    for (const KeptRequest& entry : table_->slots) {
        for (const OwnedRef& object : entry.objects) {
            // A nonzero result from the visitor stops the walk and is passed back.
            if (int stop = visit_reference(object, visit, arg)) {
                return stop;
            }
        }
        if (entry.compiled) {
            if (int stop = visit_references_of(entry.compiled->function, visit, arg)) {
                return stop;
            }
        }
    }
    return 0;
}

}  // namespace quorix::core
