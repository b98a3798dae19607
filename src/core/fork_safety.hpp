// Containers across a fork of the process.
//
// A fork copies only the forking thread: a container that another thread held
// stays held in the child, where no thread can release it, and its state may
// be in the middle of that thread's operation. (A hold never lets go of the
// interpreter, so only a fork made by native code that left it can meet one.)
// Every container is enrolled in one process-wide list, so that the fork
// handlers can mark in the child the containers that a lost thread held:
// every operation on them fails at once instead of waiting for ever; the
// others work on. Where the platform has no fork, enrolment is all there is.
#pragma once

#include <cstdint>

namespace quorix::core {

// How many forks made this process (0 in the first): a thread's execution
// context records it, so that a child can tell a maker the fork did not copy.
std::uint64_t forks_so_far() noexcept;

// The making waits' mutex, held across a fork (core/singleton_making.cpp).
void makings_before_fork() noexcept;
void makings_after_fork(bool in_child) noexcept;

class Container;

void enroll_for_fork(Container& container) noexcept;
void unenroll_for_fork(Container& container) noexcept;

}  // namespace quorix::core
