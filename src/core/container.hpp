// A container: its state behind one non-re-entrant lock with a poisoned flag.
// The lock is held only while the module's own code reads or changes the state:
// never while Python code runs (a provider's callable, a finalizer, a compiled
// resolution's definition), and nothing done under it allocates an object the
// cyclic collector tracks or releases a reference that could run a finalizer.
// So a hold is short and never lets go of the interpreter: under an interpreter
// lock no other thread can even find it taken. A thread that finds it taken
// spins briefly, then waits detached from the interpreter, attaches again and
// retries. An internal failure that unwinds through a held lock poisons it for
// good; only a fork can leave it held for good (core/fork_safety.hpp).
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>

#include "core/container_inner.hpp"
#include "runtime/error_result.hpp"
#include "runtime/fault_injection.hpp"
#include "runtime/forced_unwind.hpp"
#include "runtime/inlining.hpp"

namespace quorix::core {

class Container {
public:
    Container() noexcept;
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    // Runs `work(ContainerInner&)`, which returns a Result, under the lock.
    template <class Work>
    QUORIX_CATCHES_FORCED_UNWIND auto locked(Work&& work) -> std::invoke_result_t<Work, ContainerInner&> {
        if (!try_acquire()) {
            if (Status entered = enter_contended(); !entered.ok()) {
                return std::move(entered).error();
            }
        }
        if (poisoned_.load(std::memory_order_relaxed)) {
            leave();
            fail_poisoned();
        }
        if (fault::armed("hold_detached")) {
            hold_detached();
        }
        // The handlers cost nothing on the way through; they release the lock
        // on the ways out that unwind, poisoning it for an internal failure.
        try {
            auto result = work(inner_);
            leave();
            return result;
        }
        // The thread is being ended: nothing failed, and the state is sound.
        QUORIX_ON_FORCED_UNWIND(leave())
        catch (const std::bad_alloc&) {
            // Every change the operations make is all-or-nothing, so running out
            // of memory leaves the state sound: a MemoryError, not a poisoning.
            leave();
            throw;
        } catch (...) {
            poisoned_.store(true, std::memory_order_relaxed);
            leave();
            throw;
        }
    }

    // The collector's view of the state, read without the lock (container_inner.hpp says why that is sound).
    int visit_references(visitproc visit, void* arg) const noexcept { return inner_.visit_references(visit, arg); }
    // Empties the container for the collector, as destruction would: the state
    // leaves it before anything is released, so a finalizer that reaches it
    // finds it empty and usable. One some thread holds is in use: left alone.
    void clear_for_collector();

    // A cached value read without the lock where it answers as the locked way would
    // (`resolving`: as `resolve`, by the cycle rule too), else null; an exact `str` is noted
    // in `key`, with the kept requests' answer if read. Such reads run no Python code, so
    // they are atomic; a held, forked-away or poisoned container takes the locked way.
    template <bool resolving>
    QUORIX_ALWAYS_INLINE OwnedRef read_cached(PyObject* argument, RequestedKey& key) const noexcept {
        if (Py_TYPE(argument) != &PyUnicode_Type) {
            return OwnedRef();
        }
        key.exact_str = argument;
        if (capability::reads_skip_container_lock_here()) {
            if (state_.load(std::memory_order_relaxed) != lock_free || poisoned()) {
                return OwnedRef();
            }
            key.kept = inner_.kept_answer(argument);
            const Provider* record = key.kept.entry != nullptr ? key.kept.entry->record : nullptr;
            PyObject* value = record != nullptr ? record->cached.get() : nullptr;
            // A singleton being made answers only through the maker's own checks.
            if (value == nullptr || record->being_made() || (resolving && !answers_as_resolution(key.kept.generation))) {
                return OwnedRef();
            }
            return OwnedRef::share(value);
        }
        if constexpr (!capability::reads_may_skip_container_lock) {
            return read_published(argument, resolving);
        }
        return OwnedRef();
    }

    // The key's cached value (null: none), read under the lock as `get_cached`
    // reads it; what keeping its request pushes out is released with the lock free.
    Result<OwnedRef> cached_value(const RequestedKey& key) {
        std::unique_ptr<KeptRequests::Dropped> evicted;
        return locked([&](ContainerInner& inner) -> Result<OwnedRef> { return inner.get_cached(key, evicted); });
    }

    // Runs `change(ContainerInner&, Released&)` (returning a Status) under the lock; then, with it
    // free, releases what it let go of and what reads without the lock no longer see.
    template <class Change>
    Status change(Change&& change) {
        Released released;
        PublishedReads::Reclaimed reclaimed;
        return locked([&](ContainerInner& inner) -> Status {
            const std::uint64_t before = inner.generation();
            Status done = change(inner, released);
            if constexpr (capability::reads_may_skip_container_lock) {
                if (counts_.under_way != 0 && inner.generation() != before) {
                    counts_.stale = counts_.under_way;
                    counts_.changed_at = inner.generation();
                }
            } else {
                reclaimed = inner.published().take_reclaimable();
            }
            return done;
        });
    }

    // Under the lock, as a resolution is first prepared.
    void count_prepared(ResolutionState& state, const ContainerInner& inner) noexcept {
        if (state.generation == 0) {
            state.generation = inner.generation();
            if constexpr (capability::reads_may_skip_container_lock) {
                state.counts = &counts_;
                ++counts_.under_way;
            }
        }
    }

    // Singletons, made once per record (core/singleton_making.cpp): answers the
    // value the record holds, or holds once another making ended; else the
    // resolution becomes its maker (a making of its state's) and nothing is answered.
    Result<OwnedRef> take_making_turn(Provider& record, ActiveResolution& active);
    // The maker's value goes into the record, unless one was stored meanwhile
    // (by `set_cached`): that one stays for later reads.
    Status keep_made(Provider& record, BorrowedRef value);
    // Ends the calling context's making (made or failed): the next waiter in
    // line, if it finds no value, makes it.
    static void end_making(Provider& record) noexcept;
    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

    // In a child process: a lock held at the fork has a holder the fork did not copy.
    void after_fork_in_child() noexcept;

    // The links of the process-wide list of containers (core/fork_safety.cpp).
    Container* enrolled_prev = nullptr;
    Container* enrolled_next = nullptr;

private:
    enum LockState : int { lock_free = 0, lock_held = 1 };

    bool try_acquire() noexcept {
        int expected = lock_free;
        return state_.compare_exchange_strong(expected, lock_held, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    // The lock was not free at once: refuses a container a thread lost in a fork holds, else waits for it.
    Status enter_contended();
    static ErrorResult forked_away_error();
    [[noreturn]] static void fail_poisoned();
    void leave() noexcept { state_.store(lock_free, std::memory_order_release); }
    // The test build's switch: the first holder to come here keeps the lock
    // detached from the interpreter until told, so that tests can make threads
    // wait for the lock and fork meanwhile.
    static void hold_detached() noexcept;

    // read_answers_as_resolution; under an interpreter lock, while no resolution
    // prepared before the registry's last change is under way.
    bool answers_as_resolution(std::uint64_t generation) const noexcept {
        if constexpr (capability::reads_may_skip_container_lock) {
            return counts_.stale == 0;
        }
        return read_answers_as_resolution(this, generation);
    }

    // Where reads may not skip the lock: the value published for an exact `str`, its
    // reference taken before any thread can release it. Not for `resolve` while this
    // thread resolves in the container: nothing tells the generation it was published at.
    QUORIX_NOINLINE OwnedRef read_published(PyObject* key_object, bool resolving) const noexcept {
        if (resolving && !answers_as_resolution(0)) {
            return OwnedRef();
        }
        ReadSection section;
        if (!poisoned()) {
            if (Provider* record = inner_.published().find(key_object); record != nullptr && !record->being_made()) {
                return OwnedRef::share(record->cached.get());
            }
        }
        return OwnedRef();
    }

    ResolutionCounts counts_;  // where calls hold the interpreter lock
    ContainerInner inner_;     // destroyed after the lock
    std::atomic<int> state_{lock_free};
    std::atomic<bool> poisoned_{false};
    bool forked_away_ = false;  // held by a thread the fork did not copy: never released
};

}  // namespace quorix::core
