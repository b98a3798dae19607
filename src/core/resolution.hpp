// Resolution: prepared under the container's lock, run once it is free. A
// request takes the lock to find what it needs (core/container_inner.hpp),
// again after defining a compiled form that came due, and once for each
// singleton without a value that it reaches, to take its turn at the making
// (core/singleton_making.cpp). It runs with no lock held: the providers'
// callables, the compiled functions, every release that may run a finalizer. So
// it sees the registry as it stood then, whatever other threads (or its own
// providers) do meanwhile; the records it uses stay alive until it is done, and
// everything it runs with lives in its own state (core/thread_resolutions.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/container.hpp"
#include "core/failure_note.hpp"
#include "core/prepared_resolution.hpp"
#include "core/requested_key.hpp"
#include "core/thread_resolutions.hpp"
#include "runtime/error_result.hpp"

namespace quorix::core {

// The values of a batch request, in request order: gathered one by one, or
// already in the list that the request's compiled function returned.
struct BatchValues {
    std::vector<OwnedRef> values;
    OwnedRef list;  // when set, it holds them all and `values` is empty
};

Result<OwnedRef> resolve(Container& container, const RequestedKey& key);
Result<BatchValues> resolve_many(Container& container, RequestedKeys keys);
Result<BatchValues> resolve_many_plan(Container& container, RequestedKeys keys);

// The values of a `resolve_many_plan` request made again of the same `str` objects, as an
// exact list or tuple, found by their identity without reading any text; else nothing.
Result<std::optional<BatchValues>> resolve_kept_plan(Container& container, PyObject* sequence);

}  // namespace quorix::core
