// A container: its state behind one non-re-entrant lock with a poisoned flag.
//
// The lock guards the state and is held only while the module's own code reads
// or changes it: never while Python code runs (a provider's callable, a
// finalizer, a compiled resolution's definition), and nothing done under it
// allocates an object the cyclic collector tracks or releases a reference that
// could run a finalizer. So a hold is short and never lets go of the
// interpreter: under an interpreter lock no other thread can even find the
// lock taken, and a free-threaded build's holds last a few instructions. A
// thread that finds it taken spins briefly, then waits detached from the
// interpreter, attaches again and retries. An internal failure that unwinds
// through a held lock poisons it for good; only a fork can leave it held for
// good (core/fork_safety.hpp).
#pragma once

#include <atomic>
#include <exception>
#include <new>
#include <type_traits>

#include "core/container_inner.hpp"
#include "runtime/error_result.hpp"
#include "runtime/fault_injection.hpp"
#include "runtime/forced_unwind.hpp"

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

    // The cyclic garbage collector's view of the state, read without the lock
    // (core/container_inner.hpp says why that is sound).
    int visit_references(visitproc visit, void* arg) const noexcept { return inner_.visit_references(visit, arg); }
    // Empties the container for the collector, as destruction would release
    // it. The state leaves the container before anything is released, so a
    // finalizer that still reaches the container finds it empty and usable.
    // A container some thread holds is in use, not garbage: it is left alone.
    void clear_for_collector();

    // The key memo's answer for an exact `str` key, read without owning the
    // container where reads may skip its lock (runtime/capabilities.hpp says
    // why): the read runs no Python code, so it is atomic with respect to
    // every operation. Not asked (generation 0) elsewhere, nor for a container
    // that another thread holds, one lost in a fork (held for good) or a
    // poisoned one: they take the locked way and its errors.
    MemoAnswer read_memo(PyObject* key_object) const noexcept {
        if (capability::reads_skip_container_lock_here()) {
            if (state_.load(std::memory_order_relaxed) == lock_free && !poisoned()) {
                return inner_.memo_answer(key_object);
            }
        }
        return {};
    }

    // Singletons, made once per record (core/singleton_making.cpp says how).
    // With the value the record holds, or once another making ended with one,
    // answers that value; else the resolution becomes the record's maker (the
    // making is among its state's from that moment) and nothing is answered.
    Result<OwnedRef> take_making_turn(Provider& record, ActiveResolution& active);
    // The maker's value goes into the record, unless one was stored meanwhile
    // (by `set_cached`): that one stays for later reads.
    Status keep_made(Provider& record, BorrowedRef value);
    // Ends the calling context's making (made or failed): the next waiter in
    // line, if it finds no value, makes it.
    static void end_making(Provider& record) noexcept;

    // Where reads may not skip the lock: the cached value published for an
    // exact `str` key (core/published_reads.hpp), read without the lock and
    // with the reference taken before any thread can release it; nothing if
    // none is published (the locked way then answers, with its errors).
    OwnedRef read_published(PyObject* key_object) const noexcept {
        if constexpr (!capability::reads_may_skip_container_lock) {
            ReadSection section;
            if (!poisoned()) {
                if (Provider* record = inner_.published().find(key_object); record != nullptr && !record->being_made()) {
                    return OwnedRef::share(record->cached.get_published());
                }
            }
        }
        return OwnedRef();
    }
    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

    // In a child process (core/fork_safety.hpp): a lock held at the fork has
    // a holder the fork did not copy.
    void after_fork_in_child() noexcept;

    // The links of the process-wide list of containers, kept by core/fork_safety.cpp.
    Container* enrolled_prev = nullptr;
    Container* enrolled_next = nullptr;

private:
    enum LockState : int { lock_free = 0, lock_held = 1 };

    bool try_acquire() noexcept {
        int expected = lock_free;
        return state_.compare_exchange_strong(expected, lock_held, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    // The lock was not free at once: refuses a container that a thread lost in
    // a fork holds, else waits for the lock, which is then held.
    Status enter_contended();
    static ErrorResult forked_away_error();
    [[noreturn]] static void fail_poisoned();
    void leave() noexcept { state_.store(lock_free, std::memory_order_release); }
    // The test build's switch: the first holder to come here keeps the lock
    // detached from the interpreter, as no holder otherwise does, until told;
    // so that tests can make threads wait for the lock and fork meanwhile.
    static void hold_detached() noexcept;

    // Destroyed in reverse order: the lock first, then the state.
    ContainerInner inner_;
    std::atomic<int> state_{lock_free};
    std::atomic<bool> poisoned_{false};
    // Held by another thread when the process forked: no thread of this
    // process can ever release it.
    bool forked_away_ = false;
};

}  // namespace quorix::core
