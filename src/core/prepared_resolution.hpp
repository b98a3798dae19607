// What a resolution takes from the locked state, to run once the lock is free.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/compiled_resolution.hpp"
#include "core/kept_requests.hpp"
#include "core/provider.hpp"
#include "runtime/generated_function.hpp"
#include "runtime/inlining.hpp"
#include "runtime/ref.hpp"

namespace quorix::core {

struct PreparedResolution {
    enum class Way : std::uint8_t {
        answered,  // `value` is the answer (a cached singleton)
        call,      // calls `record`'s callable, which takes no arguments
        compiled,  // calls `function` with the values put in the resolution's slots
        walk,      // runs the walk laid out in the resolution's state
        order,     // runs `order`'s plan
    };
    QUORIX_ALWAYS_INLINE ~PreparedResolution() {}  // the common ways hold only a value or a record
    Way way = Way::answered;
    OwnedRef value;
    RecordRef record;  // call; compiled: the walk's top record
    GeneratedFunction function;
    std::shared_ptr<Plan> order;
    // A compiled form that came due: the request is not run but prepared again once it is defined.
    std::unique_ptr<PendingDefinition> definition;
    bool may_define = true;  // false on the second preparation
    // What the kept requests this preparation pushed out held, released with
    // the lock free; made only when one held anything.
    std::unique_ptr<KeptRequests::Dropped> evicted;
};

}  // namespace quorix::core
