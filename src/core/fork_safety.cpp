/*
 * Keeps every container in one process-wide, intrusive, doubly linked list guarded by a mutex, and
 * registers the fork handlers the first time the list is reached. Before a fork the handlers take
 * the making waits' mutex and then the list's, so no lost thread can hold either mid-change. The
 * parent releases them in reverse order. The child counts the fork, tells each enrolled container,
 * and only then releases them.
 */
#include "core/fork_safety.hpp"

#include <atomic>
#include <mutex>

#include "core/container.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define QUORIX_HAS_FORK 1
#else
#define QUORIX_HAS_FORK 0
#endif

namespace quorix::core {
namespace {

// Incremented only in the child's handler, so the first process reads 0.
std::atomic<std::uint64_t> fork_count{0};

struct Enrolled {
    std::mutex mutex;
    Container* first = nullptr;
};

Enrolled& enrolled() {
    // Never destroyed: a daemon thread may drop a container during exit handlers.
    static Enrolled* list = [] {
        auto* made = new Enrolled;
#if QUORIX_HAS_FORK
        // Held across the fork, in one order: the making waits, then the list.
        pthread_atfork(
            []() noexcept {
                makings_before_fork();
                enrolled().mutex.lock();
            },
            []() noexcept {
                enrolled().mutex.unlock();
                makings_after_fork(false);
            },
            []() noexcept {
                fork_count.fetch_add(1, std::memory_order_relaxed);
                // Walked with the list mutex still held from the prepare handler.
                for (Container* each = enrolled().first; each != nullptr; each = each->enrolled_next) {
                    each->after_fork_in_child();
                }
                enrolled().mutex.unlock();
                makings_after_fork(true);
            });
#endif
        return made;
    }();
    return *list;
}

}  // namespace

std::uint64_t forks_so_far() noexcept { return fork_count.load(std::memory_order_relaxed); }

void enroll_for_fork(Container& container) noexcept {
    Enrolled& list = enrolled();
    std::lock_guard<std::mutex> guard(list.mutex);
    // Pushes the container at the head; the old head's back link then points to it.
    container.enrolled_next = list.first;
    if (list.first != nullptr) {
        list.first->enrolled_prev = &container;
    }
    list.first = &container;
}

void unenroll_for_fork(Container& container) noexcept {
    Enrolled& list = enrolled();
    std::lock_guard<std::mutex> guard(list.mutex);
    // A null back link marks the head, so the head passes to the next container.
    if (container.enrolled_prev != nullptr) {
        container.enrolled_prev->enrolled_next = container.enrolled_next;
    } else {
        list.first = container.enrolled_next;
    }
    if (container.enrolled_next != nullptr) {
        container.enrolled_next->enrolled_prev = container.enrolled_prev;
    }
}

}  // namespace quorix::core
