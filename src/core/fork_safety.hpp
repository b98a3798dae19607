// Containers across a fork of the process.
//
// A fork copies only the forking thread: a container another thread held stays
// held in the child, its state perhaps mid-operation. (A hold never lets go of
// the interpreter, so only native code that left it can fork meanwhile.) Every
// container is enrolled in one process-wide list, so the fork handlers mark in
// the child those a lost thread held: every operation on them fails at once
// instead of waiting for ever. Without fork, enrolment is all there is.
#pragma once

#include <cstdint>

namespace quorix::core {

// How many forks made this process (0 in the first): recorded by a thread's
// context, so a child can tell a maker the fork did not copy.
std::uint64_t forks_so_far() noexcept;

// The making waits' mutex, held across a fork (core/singleton_making.cpp).
void makings_before_fork() noexcept;
void makings_after_fork(bool in_child) noexcept;

class Container;

void enroll_for_fork(Container& container) noexcept;
void unenroll_for_fork(Container& container) noexcept;

}  // namespace quorix::core
