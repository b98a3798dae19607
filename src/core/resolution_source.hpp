// The Python source of a compiled resolution, calling the providers in the
// order the plan runner would. A walk uses each value once, so it is one nested
// call expression, evaluated depth first and left to right like the walk; an
// order's values are locals, one statement per step. Each call begins a line
// of its own, so the line an exception leaves the function at names the keys
// that led to the provider that raised it. The callables are globals `c0`,
// `c1`, ...; the singletons' cached values are the parameters `a0`, `a1`, ...
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/compiled_resolution.hpp"
#include "core/requested_key.hpp"

namespace quorix::core {

class ContainerInner;

class ResolutionSource {
public:
    explicit ResolutionSource(ContainerInner& inner) : inner_(inner) {}

    // Writes the expression of a walk from `record` into `value`, a singleton
    // below the top a parameter. False where it cannot be compiled: a missing,
    // async or non-callable provider, a cycle, too many calls or singletons.
    bool write_walk(Provider& record, std::string& value);
    // The same for a walk from each requested key in turn, a singleton at the
    // top being a parameter too; `values` is the list of their values.
    bool write_walks(RequestedKeys keys, std::string& values);
    // The statements of an order, one per step; `values` is the list of the requested keys' values.
    bool write_order(const Plan& plan, std::string& values);
    std::size_t calls() const noexcept { return calls_; }
    // The source of the function returning `value`, with what defining it (define_pending) needs.
    std::unique_ptr<PendingDefinition> finish(std::string_view value);

private:
    bool parameter(Provider& record, std::string& value);
    bool call(Provider& record, std::string& value, const std::vector<std::string>& arguments);
    // A line of the body; `path` holds the keys that led to the record it calls.
    void line(std::initializer_list<std::string_view> parts, std::vector<std::string> path = {});

    ContainerInner& inner_;
    std::string body_;
    LinePaths paths_;       // one per line of the body
    LinePaths walk_paths_;  // one per call of the walks written, in the order they begin in the source
    std::vector<Provider*> callables_;   // c0, c1, ...
    std::vector<Provider*> singletons_;  // a0, a1, ...
    std::vector<Provider*> path_;
    std::size_t calls_ = 0;
    std::size_t locals_ = 0;
};

}  // namespace quorix::core
