// Where a failed resolution failed, told to its caller: a note on the
// exception naming the keys from the one first asked for to the one where it
// failed, and for a cycle the cycle itself:
// "Resolution path: app -> a -> b -> a (cycle: a -> b -> a)".
// Notes (PEP 678, the exception's `__notes__` list) are shown under the
// message from 3.11; earlier versions get the list all the same.
#pragma once

#include "core/prepared_resolution.hpp"
#include "core/thread_resolutions.hpp"
#include "runtime/error_result.hpp"
#include "runtime/inlining.hpp"

namespace quorix::core {

// The error of a resolution, with its note (a deferred one made now): the
// keys of the resolutions it is nested in, outermost first, then its own up to
// where it failed, keys of another container than the one before marked so.
// It replaces the note an earlier failure left on the same exception. An
// exception a resolution nested in this one noted gets no second note (that
// one named the whole path); an internal failure, or an exception that refuses
// a note (`__notes__` not a list, or not readable or settable), passes on
// unchanged.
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
