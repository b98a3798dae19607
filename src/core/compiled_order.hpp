// A compiled request: the dependency-first order of its closure as a plan,
// with every dependency edge and every requested key already turned into a
// step, so running it needs no key lookups.
#pragma once

#include "core/compiled_resolution.hpp"
#include "core/plan.hpp"

namespace quorix::core {

struct CompiledOrder {
    Plan plan;
    // The request compiled into one function, once it has run a few times.
    CompiledBatch compiled;
};

}  // namespace quorix::core
