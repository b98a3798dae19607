// Reads without the container's lock, on builds where they need their own
// guard (no interpreter lock): the kept requests' single keys (exact `str`s)
// whose effective record holds a value, each in its kept entry's slot and found
// by the same index (core/kept_requests.hpp); such a read answers the value.
//
// What a reader may still be looking at (it takes its own reference meanwhile)
// is retired, not released, and released once every read that could have seen
// it has ended. Each thread announces its reads in a slot of its own (the
// epoch it began in), so a read writes no memory that other readers write. A
// reclaimer releases what was retired before the oldest read under way began:
// under the lock, the entries pushed out by a read that publishes (a key
// object, whose address a new object could otherwise take, and its record;
// sound, since the map holds the record while the table is current and
// releasing an exact `str` runs no Python code); once the lock is free, the
// tables unpublished and values `set_cached` replaced by a change.
//
// One table per registry generation, made by the first read that publishes
// after a change and written in place from then on: a fixed number of entries,
// so publishing allocates nothing and keys made per call push out only each
// other's entries. The registry moving on unpublishes the table, so a read
// finds only records that were effective when it began.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/kept_requests.hpp"
#include "core/provider.hpp"
#include "runtime/ref.hpp"

namespace quorix::core {

namespace detail {
struct ReaderSlot {
    alignas(64) std::atomic<std::uint64_t> epoch{0};  // when its read began; 0 while it reads nothing
    std::atomic<bool> in_use{false};
    ReaderSlot* next = nullptr;
};
// The calling thread's slot once it has one: a plain pointer costs a read no
// check of a thread-local object with a destructor.
inline thread_local constinit ReaderSlot* this_thread_slot = nullptr;
ReaderSlot& claim_this_thread_slot();  // released when the thread ends
inline ReaderSlot& this_thread_reader_slot() {
    ReaderSlot* slot = this_thread_slot;
    return slot != nullptr ? *slot : claim_this_thread_slot();
}
extern std::atomic<std::uint64_t> read_epoch;
}  // namespace detail

// One read without the lock, from its beginning to its end.
class ReadSection {
public:
    ReadSection() noexcept : slot_(detail::this_thread_reader_slot()) {
        // Announced before anything is read: a reclaimer that misses it also
        // unpublished what it retires before this read looks.
        slot_.epoch.store(detail::read_epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    }
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;
    ~ReadSection() { slot_.epoch.store(0, std::memory_order_release); }

private:
    detail::ReaderSlot& slot_;
};

// The epoch that what is retired now waits out (reads begun in it or before).
std::uint64_t retire_epoch() noexcept;
// When the oldest read under way began (none: the largest epoch): what was
// retired earlier no read can see.
std::uint64_t oldest_read() noexcept;

class PublishedReads {
public:
    struct Table;
    struct DropTable {
        void operator()(Table* table) const noexcept;
    };
    using TableRef = std::unique_ptr<Table, DropTable>;
    struct Reclaimed {  // what can be released now, after the lock
        std::vector<TableRef> tables;
        std::vector<OwnedRef> values;
    };
    PublishedReads() noexcept = default;
    PublishedReads(const PublishedReads&) = delete;
    PublishedReads& operator=(const PublishedReads&) = delete;
    ~PublishedReads();
    // With no lock, inside a ReadSection: the record published for the key
    // object, or null (also when a publication in its slot is under way).
    Provider* find(PyObject* key_object) const noexcept;
    // The rest under the container's lock. Publishes the kept entry in `slot`:
    // `record` as its exact `str` key object's effective record; and releases
    // the entries pushed out that no read can see. A shortcut only: without
    // memory it publishes nothing.
    void publish(std::size_t slot, PyObject* key_object, Provider& record) noexcept;
    void unpublish();  // nothing published answers any more
    void retire(OwnedRef value);
    // Takes out what no read under way can see; without memory, nothing.
    Reclaimed take_reclaimable() noexcept;
    void swap(PublishedReads& other) noexcept;
    // Releases everything at once: only where no read can be under way (in
    // destruction, or clearing by the collector, which stops every other thread).
    void release_all();

private:
    std::atomic<Table*> current_{nullptr};
    std::vector<std::pair<std::uint64_t, TableRef>> retired_tables_;
    std::vector<std::pair<std::uint64_t, OwnedRef>> retired_values_;
};

}  // namespace quorix::core
