// When a resolution is compiled, and how its function is called.
#include "core/compiled_resolution.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/container_inner.hpp"
#include "core/resolution_source.hpp"
#include "runtime/fault_injection.hpp"
#include "runtime/inlining.hpp"

namespace quorix::core {
namespace {

constexpr std::uint32_t never = std::numeric_limits<std::uint32_t>::max();

// How many uncompiled runs at one generation come before compiling.
std::uint32_t runs_before_compiling() noexcept {
    if (fault::armed("compile_never")) {
        return never;
    }
    if (fault::armed("compile_at_once")) {
        return 1;  // the test build's switch: the compiled form wherever it applies
    }
    // Only from 3.13 does a call from Python code build a class instance inside
    // the calling frame; before, the function would mostly add a frame of its own.
    static const std::uint32_t runs = [] {
        const char* version = Py_GetVersion();  // "3.13.0 (main, ..."
        char* end = nullptr;
        const long major = std::strtol(version, &end, 10);
        const long minor = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
        return major > 3 || (major == 3 && minor >= 13) ? 4u : never;
    }();
    return runs;
}

// Counts one more run; true once the compiler is due (never where it never compiles,
// however many runs are counted).
bool due(std::uint32_t& runs) noexcept {
    runs += runs < never ? 1 : 0;
    const std::uint32_t limit = runs_before_compiling();
    return limit != never && runs >= limit;
}

}  // namespace

bool compiles_resolutions() noexcept {
    return runs_before_compiling() != never;
}

QUORIX_HOT bool ContainerInner::prepare_kept_compiled(KeptRequest& kept, ActiveResolution& active,
                                                      PreparedResolution& prepared) {
    if (kept.compiled) {
        if (!prepare_compiled(*kept.compiled, active, prepared)) {
            return false;
        }
        prepared.way = PreparedResolution::Way::compiled;
        return true;
    }
    if (kept.refused || !due(kept.runs) || !prepared.may_define) {
        return false;  // after a definition that failed to stay: uncompiled this time
    }
    kept.refused = true;  // until it is defined and kept: meanwhile others run uncompiled
    ResolutionSource source(*this);
    std::string value;
    bool written = false;
    switch (kept.kind) {
    case KeptRequest::Kind::key:
        // A singleton at the top is walked once, then answered from its cache;
        // one call alone gains nothing from a function around it.
        written = !kept.record->meta.singleton && source.write_walk(*kept.record, value) && source.calls() >= 2;
        break;
    case KeptRequest::Kind::many:
        written = source.write_walks(kept.keys, value);
        break;
    case KeptRequest::Kind::plan:
        written = source.write_order(*kept.order, value);
        break;
    }
    if (!written) {
        return false;
    }
    std::unique_ptr<PendingDefinition> definition = source.finish(value);
    definition->kept = kept_.place_of(kept);
    prepared.definition = std::move(definition);
    return true;
}

void ContainerInner::keep_defined(PendingDefinition& definition, std::optional<GeneratedFunction>& function) {
    // At another generation its singletons may be gone: the caller drops it.
    if (!function || definition.generation != generation_) {
        return;
    }
    KeptRequest* kept = kept_.at(definition.kept, generation_);
    if (kept != nullptr && !kept->compiled) {
        kept->compiled.emplace(CompiledResolution{std::move(*function), std::move(definition.singletons)});
        kept->refused = false;
    }
}

bool ContainerInner::prepare_compiled(CompiledResolution& compiled, ActiveResolution& active,
                                      PreparedResolution& prepared) {
    // Taken now: once the lock is free, the function may be dropped and the values replaced.
    std::vector<OwnedRef>& values = active.state().values;
    for (Provider* singleton : compiled.singletons) {
        if (!singleton->cached) {
            // Dropping them runs no code: the records still hold the values.
            values.clear();
            return false;  // only the walk knows what to call for it
        }
        values.push_back(singleton->cached.clone());
    }
    prepared.function = GeneratedFunction{compiled.function.function.clone(), compiled.function.code.clone()};
    return true;
}

}  // namespace quorix::core
