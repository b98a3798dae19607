// Provider records, their cached values, and the maps that hold them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/seeded_hash.hpp"
#include "runtime/forced_unwind.hpp"
#include "runtime/ref.hpp"

namespace quorix::core {

// A key: owned UTF-8 text, compared byte for byte (NUL included).
using KeyText = std::string;
using KeyList = std::vector<KeyText>;

struct ProviderMeta {
    KeyList dep_keys;  // exactly as registered: order and duplicates kept
    bool singleton = false;
    bool is_async = false;
};

class Provider;

// A singleton record's cached value: one strong reference, or none. Stored
// under the container's lock but for a maker's value, which fills an empty slot
// without it (Container::keep_made), and read without it by the reads that skip
// the lock (Container::read_cached); so its stores release and its loads
// acquire: whoever reads the value sees the object its maker finished.
class CachedSlot {
public:
    ~CachedSlot() { reset(); }  // copies are refused by the atomic
    PyObject* get() const noexcept { return value_.load(std::memory_order_acquire); }
    explicit operator bool() const noexcept { return get() != nullptr; }
    OwnedRef clone() const noexcept { return OwnedRef::share(get()); }
    // Stores `value` and hands back the value it replaces (the caller lets go of it).
    [[nodiscard]] OwnedRef exchange(OwnedRef value) noexcept {
        return OwnedRef::steal(value_.exchange(value.release(), std::memory_order_acq_rel));
    }
    void reset() { OwnedRef released = exchange(OwnedRef()); }
    // Stores `value` if the slot is empty; a value already there stays.
    void fill(BorrowedRef value) noexcept {
        PyObject* empty = nullptr;
        OwnedRef filling = OwnedRef::share(value);
        if (value_.compare_exchange_strong(empty, filling.get(), std::memory_order_acq_rel, std::memory_order_relaxed)) {
            (void)filling.release();
        }
    }

private:
    std::atomic<PyObject*> value_{nullptr};
};

inline int visit_reference(const CachedSlot& slot, visitproc visit, void* arg) noexcept {
    PyObject* value = slot.get();
    return value != nullptr ? visit(value, arg) : 0;
}

// What resolution keeps on a record between calls, none of it visible outside.
struct ResolutionLinks {
    // The effective record of each of `dep_keys` (null: none) at the registry
    // generation `generation` (0: never looked up; generations start at 1).
    std::vector<Provider*> dep_records;
    std::uint64_t generation = 0;
    // Set while a layout (under the lock) has the record's key on its path: in
    // one layout a key has one effective record and no two keys share one, so
    // the mark stands for the key; the paths of the resolutions it is nested in
    // are checked by key (ContainerInner::meets_path).
    bool on_path = false;
    // The layout that last laid out this singleton's making: a second meeting
    // in it only reads the value the first one made.
    std::uint64_t laid_out_in = 0;
};

struct ExecutionContext;

// The execution context making a singleton's value, if any, holding a
// reference to it (core/singleton_making.cpp). Taken under the container's
// lock; ended under the making wait's mutex, which the deadlock check holds
// while it follows makers through the chain of waits.
struct SingletonMaking {
    std::atomic<ExecutionContext*> maker{nullptr};
};

// One registered record, unchanged after it is made but for `cached`, `making` and the
// links (which only cache lookups). Shared by its maps and the resolutions using it
// (RecordRef): a record displaced while a resolution calls it stays whole until it is done.
class Provider {
public:
    Provider(KeyText record_key, OwnedRef callable_object, ProviderMeta provider_meta) noexcept
        : key(std::move(record_key)), meta(std::move(provider_meta)), callable(std::move(callable_object)) {}
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // Releases the callable, then the dependency keys, then the cached value.
    ~Provider() {
        callable.reset();
        KeyList().swap(meta.dep_keys);
        cached.reset();
    }

    // Whether a thread is making its value: a value stored meanwhile (`set_cached`) answers
    // only through the resolution's own checks, as the maker reaching it again is a cycle.
    bool being_made() const noexcept { return making.maker.load(std::memory_order_relaxed) != nullptr; }
    KeyText key;  // the key it was registered under, for the errors of its making
    ProviderMeta meta;
    OwnedRef callable;
    CachedSlot cached;  // empty while no value is kept
    ResolutionLinks links;
    SingletonMaking making;

private:
    friend class RecordRef;
    // Taken and dropped only by threads attached to the interpreter; with an
    // interpreter lock that serializes them, a plain count suffices.
    using Count = std::conditional_t<capability::calls_hold_interpreter_lock, std::uint32_t, std::atomic<std::uint32_t>>;
    Count references_{0};
};

// A strong reference to a record. The last one to go releases the record and,
// with it, its callable and cached value: that may run Python code, so a
// reference is never dropped under the container's lock unless another one
// (the map's) is known to outlive it.
class RecordRef {
public:
    RecordRef() noexcept = default;
    explicit RecordRef(Provider* record) noexcept : record_(record) {
        if (record_ != nullptr) {
            ++record_->references_;
        }
    }
    RecordRef(const RecordRef& other) noexcept : RecordRef(other.record_) {}
    RecordRef(RecordRef&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
    RecordRef& operator=(RecordRef other) {
        std::swap(record_, other.record_);
        return *this;  // the old record goes with `other`
    }
    ~RecordRef() { reset(); }
    void reset() {
        Provider* record = std::exchange(record_, nullptr);
        // A thread ended at exit runs without the interpreter lock a plain count
        // relies on: it abandons its references, as it does its Python ones.
        if (record != nullptr && !python_references_abandoned() && --record->references_ == 0) {
            delete record;
        }
    }
    Provider* get() const noexcept { return record_; }
    Provider* operator->() const noexcept { return record_; }
    Provider& operator*() const noexcept { return *record_; }
    explicit operator bool() const noexcept { return record_ != nullptr; }

private:
    Provider* record_ = nullptr;
};

inline RecordRef make_record(KeyText key, OwnedRef callable, ProviderMeta meta) {
    return RecordRef(new Provider(std::move(key), std::move(callable), std::move(meta)));
}

// One key's record, at most one per key; each map hashes with its own seed.
using ProviderMap = std::unordered_map<KeyText, RecordRef, SeededHash, std::equal_to<>>;

// What an operation keeps of a record after it stops looking at the record.
struct CopiedOutProvider {
    OwnedRef callable;
    ProviderMeta meta;
};

}  // namespace quorix::core
