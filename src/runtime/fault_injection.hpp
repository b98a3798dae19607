// Fault points for the test build only.
//
// Failure paths that Python code cannot provoke (no memory at one precise call,
// an internal failure during deallocation) are armed by name in a build with
// QUORIX_FAULT_INJECTION, through QUORIX_FAULTS (a comma-separated list): the
// point behaves as if its call had failed. Elsewhere `armed` is constant false.
#pragma once

#include "runtime/capabilities.hpp"

namespace quorix::fault {

#ifdef QUORIX_FAULT_INJECTION
bool armed(const char* name) noexcept;
#else
constexpr bool armed(const char*) noexcept { return false; }
#endif

// What a failed allocation leaves behind: MemoryError set, null returned.
inline PyObject* no_memory() noexcept { return PyErr_NoMemory(); }

}  // namespace quorix::fault
