// Deadlocks between makers of singletons, refused instead of waited for.
//
// A maker waited for may itself wait (a provider resolving another singleton)
// for a maker. Each making records its maker's thread; this records which
// thread waits for which making. Before a thread waits, and again between the
// slices of its wait, it follows the chain: the maker, the making that thread
// waits for, its maker, and so on. If the chain comes back to the calling
// thread, the wait would never end and is refused. Checking and recording
// happen in one step under one process-wide mutex, and a refusal takes the
// thread off the chain in that same step, so of the threads on a cycle
// exactly one gives up; the others go on waiting.
#pragma once

#include <atomic>
#include <thread>

namespace quorix::core {

// The calling thread's wait for what one thread holds (a singleton's
// making), recorded while it lasts. `owner` names that thread (no thread:
// nobody). Waits nest (a signal handler run inside a wait may wait for another
// making): each has a record of its own.
class LockWait {
public:
    explicit LockWait(const std::atomic<std::thread::id>& owner) noexcept : wanted_(owner) {}
    LockWait(const LockWait&) = delete;
    LockWait& operator=(const LockWait&) = delete;
    // Takes the thread off the record, however the wait ends.
    ~LockWait();

    // Records the wait and returns true, unless waiting would close a cycle of
    // holders and waiters through the calling thread: then the wait is taken off
    // the record and false is returned.
    bool may_wait();

private:
    const std::atomic<std::thread::id>& wanted_;
    bool recorded_ = false;
};

// Around a fork: the records are held across it, and the child, whose other
// threads are gone, keeps only the forking thread's own.
void wait_records_before_fork() noexcept;
void wait_records_after_fork(bool in_child) noexcept;

}  // namespace quorix::core
