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

// Only from 3.13 does a call from Python code build a class instance inside
// the calling frame; before, the function would mostly add a frame of its own.
bool interpreter_builds_in_frame() noexcept {
    static const bool builds = [] {
        const char* version = Py_GetVersion();  // "3.13.0 (main, ..."
        char* end = nullptr;
        const long major = std::strtol(version, &end, 10);
        const long minor = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
        return major > 3 || (major == 3 && minor >= 13);
    }();
    return builds;
}

constexpr std::uint32_t never = std::numeric_limits<std::uint32_t>::max();

// How many uncompiled runs at one generation come before compiling: a request
// made once or twice is not worth the compiler.
std::uint32_t runs_before_compiling() noexcept {
    if (fault::armed("compile_never")) {
        return never;
    }
    if (fault::armed("compile_at_once")) {
        return 1;  // the test build's switch: the compiled form wherever it applies
    }
    return interpreter_builds_in_frame() ? 4 : never;
}

// Counts one more run; true once the compiler is due.
bool due(std::uint32_t& runs) noexcept {
    if (runs < std::numeric_limits<std::uint32_t>::max()) {
        ++runs;
    }
    return runs >= runs_before_compiling();
}

}  // namespace

bool compiles_resolutions() noexcept {
    return runs_before_compiling() != never;
}

QUORIX_HOT bool ContainerInner::compile_when_due(Provider& record, PreparedResolution& prepared) {
    ResolutionLinks& links = record.links;
    if (links.compiled_generation != generation_) {
        links.compiled_generation = generation_;
        links.resolutions = 0;
        links.compiled = ResolutionLinks::not_compiled;
    }
    if (links.compiled == ResolutionLinks::not_compilable || !due(links.resolutions)) {
        if (!compiles_resolutions()) {
            links.compiled = ResolutionLinks::not_compilable;  // nothing to count here
        }
        return false;
    }
    if (!prepared.may_define) {
        return false;  // a definition just failed to stay: the walk this time
    }
    // Unless the definition comes back at this generation to be kept; meanwhile
    // other resolutions walk, and none defines it again.
    links.compiled = ResolutionLinks::not_compilable;
    ResolutionSource source(*this);
    std::string value;
    // A singleton at the top is walked once, then answered from its cache; one
    // call alone gains nothing from a function around it.
    if (record.meta.singleton || compiled_.full() || !source.write_walk(record, value) || source.calls() < 2) {
        return false;
    }
    std::unique_ptr<PendingDefinition> definition = source.finish(value);
    definition->record = RecordRef(&record);
    prepared.definition = std::move(definition);
    return true;
}

bool ContainerInner::prepare_compiled_batch(const std::shared_ptr<CompiledOrder>& owner, RequestedKeys keys,
                                            const CompiledOrder* order, ActiveResolution& active,
                                            PreparedResolution& prepared) {
    CompiledBatch& batch = owner->compiled;
    if (batch.function) {
        if (!prepare_compiled(*batch.function, active, prepared)) {
            return false;
        }
        prepared.way = PreparedResolution::Way::compiled;
        return true;
    }
    if (batch.refused || !due(batch.runs) || !prepared.may_define) {
        return false;
    }
    batch.refused = true;  // unless the definition comes back to be kept
    ResolutionSource source(*this);
    std::string values;
    if (!(order != nullptr ? source.write_order(*order, values) : source.write_walks(keys, values))) {
        return false;
    }
    std::unique_ptr<PendingDefinition> definition = source.finish(values);
    definition->batch = std::shared_ptr<CompiledBatch>(owner, &batch);
    prepared.definition = std::move(definition);
    return true;
}

void ContainerInner::keep_defined(PendingDefinition& definition, std::optional<GeneratedFunction>& function) {
    // At another generation its singletons may be gone: the caller drops it.
    if (!function || definition.generation != generation_) {
        return;
    }
    if (definition.batch != nullptr) {
        CompiledBatch& batch = *definition.batch;
        if (!batch.function) {
            batch.function.emplace(CompiledResolution{std::move(*function), std::move(definition.singletons)});
            batch.refused = false;
        }
        return;
    }
    ResolutionLinks& links = definition.record->links;
    if (links.compiled_generation == generation_ && links.compiled == ResolutionLinks::not_compilable &&
        !compiled_.full()) {
        links.compiled = static_cast<std::int32_t>(compiled_.add(*function, definition.singletons));
    }
}

bool ContainerInner::prepare_compiled(CompiledResolution& compiled, ActiveResolution& active,
                                      PreparedResolution& prepared) {
    // The function and the singletons' values are taken now: once the lock is
    // free, the function may be dropped and the values replaced.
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
