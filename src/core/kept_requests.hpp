// The requests resolved lately, each with what running it again needs: one
// bounded table for single keys, `resolve_many` batches and `resolve_many_plan`
// orders alike. Programs make the same few requests over and over, mostly of
// the same `str` objects (literals, module constants). So a request is looked
// up by the identity of its key objects first, which reads no text, and by its
// texts second, which then makes the entry answer the new objects. An entry
// holds its `str` objects (no other object can take their addresses meanwhile;
// releasing one runs no Python code). Everything in it stands for the registry
// generation it was kept in: a move of the generation empties the table
// (`empty_into`), and an entry of an older one never answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/compiled_resolution.hpp"
#include "core/requested_key.hpp"
#include "core/seeded_hash.hpp"
#include "runtime/ref.hpp"

namespace quorix::core {

struct KeptRequest {
    enum class Kind : std::uint8_t { key, many, plan };
    std::uint64_t generation = 0;  // 0 (never a registry's): the slot is free
    std::uint64_t serial = 0;      // moves whenever the slot is given to a request
    Kind kind = Kind::key;
    bool refused = false;   // it cannot be compiled at this generation
    std::uint32_t runs = 0;  // uncompiled runs at this generation
    std::size_t text_hash = 0;
    std::vector<OwnedRef> objects;   // the exact `str` keys (null for any other key object)
    std::string texts;               // a batch's texts one after the other (a key's is its record's)
    std::vector<RequestedKey> keys;  // the request as the core reads it: `texts` and `objects`
    Provider* record = nullptr;                  // a single key's effective record
    std::shared_ptr<Plan> order;                 // a plan's, shared with the runs under way
    std::optional<CompiledResolution> compiled;  // returns the key's value, or the list of the batch's
};

class KeptRequests {
public:
    static constexpr std::size_t max_keys = 4096;

    // What the table let go of under the container's lock, released once it
    // is free: orders are shared with runs, functions are Python objects.
    struct Dropped {
        std::vector<std::shared_ptr<Plan>> orders;
        std::vector<CompiledResolution> functions;
    };

    KeptRequests() = default;
    KeptRequests(const KeptRequests&) = delete;
    KeptRequests& operator=(const KeptRequests&) = delete;

    // The entry of a request of `count` key objects, `item_at(i)` the i-th, kept with these
    // very objects at `generation`, or null. Reads no text, changes nothing, runs no Python code.
    template <class ItemAt>
    KeptRequest* find_objects(KeptRequest::Kind kind, std::size_t count, ItemAt&& item_at,
                              std::uint64_t generation) const noexcept {
        if (table_ == nullptr || count == 0) {
            return nullptr;
        }
        const std::uint8_t at = table_->by_object[object_index(kind, count, item_at(0))];
        KeptRequest* entry = at != 0 ? &table_->slots[at - 1u] : nullptr;
        if (entry == nullptr || entry->generation != generation || entry->kind != kind || entry->keys.size() != count) {
            return nullptr;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (entry->keys[i].exact_str == nullptr || entry->keys[i].exact_str != item_at(i)) {
                return nullptr;
            }
        }
        return entry;
    }

    // The request's entry at `generation`: by its objects, else by its texts
    // (then answering its objects from now on); null if none is kept.
    KeptRequest* find(KeptRequest::Kind kind, RequestedKeys request, std::uint64_t generation) noexcept {
        auto object_at = [request](std::size_t i) { return request[i].exact_str; };
        KeptRequest* entry = find_objects(kind, request.size(), object_at, generation);
        return entry != nullptr ? entry : find_texts(kind, request, generation, hash_texts(request));
    }
    // The same by the texts alone, whose `hash_texts` is `hash`.
    KeptRequest* find_texts(KeptRequest::Kind kind, RequestedKeys request, std::uint64_t generation,
                            std::size_t hash) noexcept;
    std::size_t hash_texts(RequestedKeys request) const noexcept;

    // Gives the request (whose `hash_texts` is `hash`; a single key with its
    // effective `record`) an entry at `generation`, pushing out the older of its
    // set's two into `dropped` (made when needed); without memory, keeps nothing.
    KeptRequest* keep(KeptRequest::Kind kind, RequestedKeys request, std::uint64_t generation, std::size_t hash,
                      std::unique_ptr<Dropped>& dropped, Provider* record = nullptr) noexcept;

    // The entry a function that came due is kept in, if it still holds its request.
    KeptRequest* at(KeptPlace place, std::uint64_t generation) noexcept {
        KeptRequest* entry = table_ != nullptr ? &table_->slots[place.slot] : nullptr;
        return entry != nullptr && entry->serial == place.serial && entry->generation == generation ? entry : nullptr;
    }
    KeptPlace place_of(const KeptRequest& entry) const noexcept {
        return {static_cast<std::size_t>(&entry - table_->slots.data()), entry.serial};
    }

    // On a move of the generation, every order and function goes to `dropped` (room made
    // first, so nothing fails half-way); the `str` objects stay until their slots are taken.
    void empty_into(Dropped& dropped);

    // The collector's view: each held `str` and compiled function.
    int visit_references(visitproc visit, void* arg) const noexcept;
    // Releases the whole table; it leaves the container first.
    void release() noexcept { std::unique_ptr<Table>().swap(table_); }
    void swap(KeptRequests& other) noexcept {
        table_.swap(other.table_);
        std::swap(hash_, other.hash_);
    }

    static constexpr std::size_t set_count = 32;
    static constexpr std::size_t ways = 2;
    static constexpr std::size_t capacity = set_count * ways;
    static constexpr std::size_t object_slots = 128;
    // Where the index by first object looks for a single key given as `object`.
    static std::size_t key_index(const void* object) noexcept {
        return object_index(KeptRequest::Kind::key, 1, object);
    }

private:
    struct Table {
        std::array<KeptRequest, capacity> slots;  // set s holds slots 2s and 2s+1
        std::array<std::uint8_t, object_slots> by_object{};  // a slot + 1 by its first object; 0: none
        std::array<std::uint8_t, set_count> older{};  // per set, the way the next newcomer takes
        std::uint64_t serials = 0;
    };

    static std::size_t object_index(KeptRequest::Kind kind, std::size_t count, const void* first) noexcept {
        const auto mixed = reinterpret_cast<std::uintptr_t>(first) + count * 8 + static_cast<std::size_t>(kind);
        return address_set(reinterpret_cast<const void*>(mixed), object_slots);
    }
    // Makes the entry of `set` and `way` answer the request's objects from now on, and its set's newer.
    KeptRequest* answer_objects(std::size_t set, std::size_t way, RequestedKeys request) noexcept;
    static void fill(KeptRequest& entry, KeptRequest::Kind kind, RequestedKeys request, Provider* record);
    // Moves the entry's order and function into `dropped`, which has room for them.
    static void move_out(KeptRequest& entry, Dropped& dropped) noexcept;

    std::unique_ptr<Table> table_;  // made by the first request kept
    SeededHash hash_;
};

}  // namespace quorix::core
