// What reads without the container's lock find, on builds where they need
// their own guard (no interpreter lock): for the exact `str` keys resolved
// lately, the key's effective record, whose cached value such a read answers.
//
// One table per registry generation, made by the first read that publishes
// after a change and written in place from then on: a fixed number of
// entries, so a read that publishes a key object (one met for the first time,
// or pushed out meanwhile) takes an entry and allocates nothing, and keys made
// per call push out only each other's entries, never grow anything. The
// registry moving on unpublishes the table, so a read finds only records that
// were effective when it began.
//
// What a read may still be looking at is retired, not released
// (core/read_sections.hpp), and released once no read can see it: an entry
// pushed out (its key object, whose address a new object could otherwise
// take, and its record) by the next read that publishes, under the lock,
// which is sound since the record's map holds it as long as the table is
// current and releasing an exact `str` runs no Python code; a table
// unpublished and a cached value `set_cached` replaced by the change that
// retired them, once the lock is free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/provider.hpp"
#include "core/read_sections.hpp"
#include "runtime/ref.hpp"

namespace quorix::core {

class PublishedReads {
public:
    struct Table;
    struct DropTable {
        void operator()(Table* table) const noexcept;
    };
    using TableRef = std::unique_ptr<Table, DropTable>;
    // What can be released now: let go of after the lock.
    struct Reclaimed {
        std::vector<TableRef> tables;
        std::vector<OwnedRef> values;
    };

    PublishedReads() noexcept = default;
    PublishedReads(const PublishedReads&) = delete;
    PublishedReads& operator=(const PublishedReads&) = delete;
    ~PublishedReads();

    // With no lock, inside a ReadSection: the record published for the key
    // object, or null (also when a publication in its set is under way).
    Provider* find(PyObject* key_object) const noexcept;

    // The rest under the container's lock.
    // Publishes `record` as the effective record of the exact `str` key
    // object, and releases the entries pushed out that no read can see any
    // more. Publishing is only a shortcut: without memory it publishes nothing.
    void publish(PyObject* key_object, Provider& record) noexcept;
    // Nothing published answers any more.
    void unpublish();
    void retire(OwnedRef value);
    // Takes out what no read under way can see; without memory, nothing.
    Reclaimed take_reclaimable() noexcept;

    void swap(PublishedReads& other) noexcept;
    // Releases everything at once: only where no read can be under way (the
    // container is being destroyed, or cleared by the collector, which stops
    // every other thread).
    void release_all();

private:
    std::atomic<Table*> current_{nullptr};
    std::vector<std::pair<std::uint64_t, TableRef>> retired_tables_;
    std::vector<std::pair<std::uint64_t, OwnedRef>> retired_values_;
};

}  // namespace quorix::core
