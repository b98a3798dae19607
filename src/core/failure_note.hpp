// Where a failed resolution failed, told to its caller: a note on the
// exception (runtime/exception_notes.hpp) naming the keys from the one first
// asked for to the one where it failed, and for a cycle the cycle itself:
// "Resolution path: app -> a -> b -> a (cycle: a -> b -> a)".
#pragma once

#include "core/prepared_resolution.hpp"
#include "core/thread_resolutions.hpp"
#include "runtime/error_result.hpp"
#include "runtime/inlining.hpp"

namespace quorix::core {

// The error of a resolution, with its note. The keys are those of the
// resolutions of its container it is nested in (called from their
// providers), outermost first, then its own up to where it failed. An exception that already
// carries such a note gets no second one: a nested resolution that failed
// first named the whole chain.
ErrorResult noted_failure(ErrorResult error, ActiveResolution& active, const PreparedResolution& prepared);

// The same for a result, in place: a result that succeeded is not moved.
template <class T>
QUORIX_ALWAYS_INLINE void note_failure(Result<T>& result, ActiveResolution& active,
                                       const PreparedResolution& prepared) {
    if (!result.ok()) {
        result.error() = noted_failure(std::move(result.error()), active, prepared);
    }
}

}  // namespace quorix::core
