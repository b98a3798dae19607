// Resolutions compiled into one Python function each. A call native code makes
// into a Python callable enters the interpreter afresh, which costs more than
// many a provider's own work; a call made by Python code does not. So for a
// request made again and again, whose closure is sound and small, the container
// writes a function that makes the calls the walk or order would, in the same
// order, and keeps it with the request (core/kept_requests.hpp). It takes the
// values of the singletons it reaches as its arguments, so it stands for the
// walk only while each holds one. A move of the registry generation drops them
// all, released with the lock free before any record the change let go of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/plan.hpp"
#include "core/provider.hpp"
#include "runtime/generated_function.hpp"

namespace quorix::core {

// Whether this interpreter (or the test build's switch) has resolutions compiled.
bool compiles_resolutions() noexcept;

struct CompiledResolution {
    GeneratedFunction function;
    std::vector<Provider*> singletons;  // whose cached values are its arguments, in order
};

// The most a compiled function calls, and the most singletons it takes.
constexpr std::size_t max_compiled_calls = 128;
constexpr std::size_t max_compiled_singletons = 16;

// The slot of the kept requests a function that came due goes to once defined.
struct KeptPlace {
    std::size_t slot = 0;
    std::uint64_t serial = 0;
};

// For each line of a function's body: the keys from the one asked for to the
// one whose provider that line calls (none for a line that calls nothing).
using LinePaths = std::vector<std::vector<std::string>>;

// A compiled resolution's source, written under the lock, to be defined once it is free.
struct PendingDefinition {
    std::string source;
    LinePaths paths;  // kept with the function, for the errors it raises
    std::vector<OwnedRef> callables;    // the globals c0, c1, ..., its own references
    std::vector<Provider*> singletons;  // valid while the generation stands
    std::uint64_t generation = 0;
    KeptPlace kept;
};

// Defines the pending function, with no lock held: nothing where the
// interpreter could not compile it for want of memory or stack.
Result<std::optional<GeneratedFunction>> define_pending(PendingDefinition& definition);

// The keys that led to the provider called at `line` of the function's
// source (numbered from 1); empty where that line calls none.
std::vector<std::string> path_at_line(const GeneratedFunction& function, long line);

}  // namespace quorix::core
