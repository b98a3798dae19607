// Where a failed resolution failed, told to its caller: a note on the
// exception naming the keys from the one first asked for to the one where it
// failed, and for a cycle the cycle itself:
// "Resolution path: app -> a -> b -> a (cycle: a -> b -> a)".
// Notes (PEP 678) are lines that tracebacks show under the message, kept in
// the exception's `__notes__` list. From 3.11 the interpreter shows them; on
// earlier versions the list is set all the same, for code that reads it.
#pragma once

#include "core/prepared_resolution.hpp"
#include "core/thread_resolutions.hpp"
#include "runtime/error_result.hpp"
#include "runtime/inlining.hpp"

namespace quorix::core {

// The error of a resolution, with its note (a deferred one made now). The
// keys are those of the resolutions it is nested in (called from their
// providers), outermost first, then its own up to where it failed; keys of
// another container than the one before are marked so. The note takes the
// place of one that an earlier failure left on the same exception object.
// An exception that a resolution nested in this one noted gets no second
// note: that one named the whole path. An internal failure passes on
// unchanged, and so does an exception that refuses a note (its `__notes__`
// is not a list, or cannot be read or set).
ErrorResult noted_failure(ErrorResult error, ActiveResolution& active, const PreparedResolution& prepared);

// The same for a result, in place: a result that succeeded is not moved.
template <class T>
QUORIX_ALWAYS_INLINE void note_failure(Result<T>& result, ActiveResolution& active,
                                       const PreparedResolution& prepared) {
    if (QUORIX_UNLIKELY(!result.ok())) {
        result.error() = noted_failure(std::move(result.error()), active, prepared);
    }
}

}  // namespace quorix::core
