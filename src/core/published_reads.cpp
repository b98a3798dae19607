#include "core/published_reads.hpp"

#include <array>
#include <new>

namespace quorix::core {
namespace detail {

std::atomic<std::uint64_t> read_epoch{1};

namespace {

// Every slot ever made, never freed (a reclaimer walks them without a lock); a
// thread that ends gives its slot to the next thread that reads.
std::atomic<ReaderSlot*> all_slots{nullptr};

struct SlotOwner {
    ReaderSlot* slot = nullptr;
    ~SlotOwner() {
        if (slot != nullptr) {
            // A read later in the thread's exit claims a slot for good.
            this_thread_slot = nullptr;
            slot->epoch.store(0, std::memory_order_relaxed);
            slot->in_use.store(false, std::memory_order_release);
            slot = nullptr;
        }
    }
};

}  // namespace

ReaderSlot& claim_this_thread_slot() {
    thread_local SlotOwner owner;
    for (ReaderSlot* slot = all_slots.load(std::memory_order_acquire); owner.slot == nullptr && slot != nullptr;
         slot = slot->next) {
        bool free = false;
        if (slot->in_use.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
            owner.slot = slot;
        }
    }
    if (owner.slot == nullptr) {
        auto* slot = new ReaderSlot;
        slot->in_use.store(true, std::memory_order_relaxed);
        ReaderSlot* head = all_slots.load(std::memory_order_relaxed);
        do {
            slot->next = head;
        } while (!all_slots.compare_exchange_weak(head, slot, std::memory_order_acq_rel));
        owner.slot = slot;
    }
    this_thread_slot = owner.slot;
    return *owner.slot;
}

}  // namespace detail

std::uint64_t retire_epoch() noexcept { return detail::read_epoch.fetch_add(1, std::memory_order_seq_cst); }

std::uint64_t oldest_read() noexcept {
    std::uint64_t oldest = ~std::uint64_t{0};
    for (detail::ReaderSlot* slot = detail::all_slots.load(std::memory_order_acquire); slot != nullptr;
         slot = slot->next) {
        const std::uint64_t began = slot->epoch.load(std::memory_order_seq_cst);
        if (began != 0 && began < oldest) {
            oldest = began;
        }
    }
    return oldest;
}

namespace {

// Hands each item retired before `oldest` (which no read can see) to `take`
// and drops it from `retired`, keeping the others in order.
template <class Item, class Take>
void take_older(std::vector<std::pair<std::uint64_t, Item>>& retired, std::uint64_t oldest, Take&& take) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < retired.size(); ++i) {
        if (retired[i].first < oldest) {
            take(retired[i].second);
        } else if (kept++ != i) {
            retired[kept - 1] = std::move(retired[i]);
        }
    }
    retired.erase(retired.begin() + static_cast<std::ptrdiff_t>(kept), retired.end());
}

}  // namespace

// The kept requests' single-key entries with a value, each in the slot of
// its kept entry and found by the same index (core/kept_requests.hpp). Each
// slot is written under the lock as a sequence lock: its version is odd while
// it changes, so a read that saw a change answers nothing (taking the locked
// way), never another key's record.
struct PublishedReads::Table {
    struct Slot {
        std::atomic<std::uint64_t> version{0};
        // Held by one reference (no other object can take its address), by hand.
        std::atomic<PyObject*> key{nullptr};
        std::atomic<Provider*> record{nullptr};
    };
    // An entry pushed out, released once no read can see it.
    struct Evicted {
        OwnedRef key;
        RecordRef record;
    };
    std::array<Slot, KeptRequests::capacity> slots{};
    std::array<std::atomic<std::uint8_t>, KeptRequests::object_slots> by_object{};  // a slot + 1; 0: none
    std::array<RecordRef, KeptRequests::capacity> held{};  // the slots' records, under the lock only
    std::vector<std::pair<std::uint64_t, Evicted>> evicted;
    Table() noexcept = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() {
        for (Slot& slot : slots) {
            OwnedRef released = OwnedRef::steal(slot.key.exchange(nullptr, std::memory_order_relaxed));
        }
    }
    Provider* find(PyObject* key) const noexcept {
        const std::uint8_t at = by_object[KeptRequests::key_index(key)].load(std::memory_order_acquire);
        if (at == 0) {
            return nullptr;
        }
        const Slot& slot = slots[at - 1u];
        // Sequentially consistent, as the reader's announcement: a reclaimer
        // that missed it had changed the slot before, so this read sees that.
        const std::uint64_t before = slot.version.load(std::memory_order_seq_cst);
        // Acquire loads, not a fence (which ThreadSanitizer cannot follow): an
        // entry written after `before` makes the version read after it see the change.
        if ((before & 1) != 0 || slot.key.load(std::memory_order_acquire) != key) {
            return nullptr;
        }
        Provider* record = slot.record.load(std::memory_order_acquire);
        return slot.version.load(std::memory_order_relaxed) == before ? record : nullptr;
    }
    // Under the lock: the key object's entry in slot `index`, pushing out the
    // one there. Allocates only room for what it pushes out; false without.
    bool publish(std::size_t index, PyObject* key, Provider& record) noexcept {
        Slot& slot = slots[index];
        PyObject* old_key = slot.key.load(std::memory_order_relaxed);
        if (old_key != key || slot.record.load(std::memory_order_relaxed) != &record) {
            if (old_key != nullptr) {
                try {
                    evicted.reserve(evicted.size() + 1);
                } catch (const std::bad_alloc&) {
                    return false;
                }
            }
            OwnedRef new_key = OwnedRef::share(key);
            RecordRef old_record = std::exchange(held[index], RecordRef(&record));
            const std::uint64_t version = slot.version.load(std::memory_order_relaxed);
            slot.version.store(version + 1, std::memory_order_seq_cst);
            // Release stores: a read that sees either sees the odd version.
            slot.key.store(new_key.release(), std::memory_order_release);
            slot.record.store(&record, std::memory_order_release);
            slot.version.store(version + 2, std::memory_order_release);
            if (old_key != nullptr) {
                evicted.emplace_back(retire_epoch(), Evicted{OwnedRef::steal(old_key), std::move(old_record)});
            }
        }
        // Written only when it changes: readers load it on every read.
        std::atomic<std::uint8_t>& at = by_object[KeptRequests::key_index(key)];
        if (at.load(std::memory_order_relaxed) != index + 1) {
            at.store(static_cast<std::uint8_t>(index + 1), std::memory_order_release);
        }
        return true;
    }
    // Under the lock: releases the entries pushed out that no read can see.
    // Their records are still in the maps (a change would have unpublished
    // this table) and their keys are exact `str`s: no Python code runs.
    void release_evicted() noexcept {
        if (!evicted.empty()) {
            take_older(evicted, oldest_read(), [](Evicted& entry) { entry = Evicted(); });
        }
    }
};

void PublishedReads::DropTable::operator()(Table* table) const noexcept { delete table; }

PublishedReads::~PublishedReads() { release_all(); }

Provider* PublishedReads::find(PyObject* key_object) const noexcept {
    const Table* table = current_.load(std::memory_order_seq_cst);
    if (table == nullptr) {
        return nullptr;
    }
    return table->find(key_object);
}

void PublishedReads::publish(std::size_t slot, PyObject* key_object, Provider& record) noexcept {
    Table* table = current_.load(std::memory_order_relaxed);
    if (table == nullptr) {
        table = new (std::nothrow) Table;
        if (table == nullptr) {
            return;
        }
        current_.store(table, std::memory_order_seq_cst);
    }
    table->release_evicted();
    table->publish(slot, key_object, record);
}

void PublishedReads::unpublish() {
    Table* old = current_.load(std::memory_order_relaxed);
    if (old == nullptr) {
        return;
    }
    retired_tables_.reserve(retired_tables_.size() + 1);
    current_.store(nullptr, std::memory_order_seq_cst);
    retired_tables_.emplace_back(retire_epoch(), TableRef(old));
}

void PublishedReads::retire(OwnedRef value) {
    if (value) {
        retired_values_.emplace_back(retire_epoch(), std::move(value));
    }
}

PublishedReads::Reclaimed PublishedReads::take_reclaimable() noexcept {
    Reclaimed reclaimed;
    if (retired_tables_.empty() && retired_values_.empty()) {
        return reclaimed;
    }
    const std::uint64_t oldest = oldest_read();
    try {
        reclaimed.tables.reserve(retired_tables_.size());
        reclaimed.values.reserve(retired_values_.size());
    } catch (const std::bad_alloc&) {
        return reclaimed;  // left for the next change
    }
    take_older(retired_tables_, oldest, [&](TableRef& table) { reclaimed.tables.push_back(std::move(table)); });
    take_older(retired_values_, oldest, [&](OwnedRef& value) { reclaimed.values.push_back(std::move(value)); });
    return reclaimed;
}

void PublishedReads::swap(PublishedReads& other) noexcept {
    Table* mine = current_.load(std::memory_order_relaxed);
    current_.store(other.current_.load(std::memory_order_relaxed), std::memory_order_seq_cst);
    other.current_.store(mine, std::memory_order_relaxed);
    retired_tables_.swap(other.retired_tables_);
    retired_values_.swap(other.retired_values_);
}

void PublishedReads::release_all() {
    TableRef table(current_.exchange(nullptr, std::memory_order_relaxed));
    auto tables = std::move(retired_tables_);
    auto values = std::move(retired_values_);
}

}  // namespace quorix::core
