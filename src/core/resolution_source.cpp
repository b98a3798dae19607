/*
 * Builds the Python source of a compiled resolution and defines it as a function. A
 * ResolutionSource walks records or a plan, naming each callable `cN` and each singleton value
 * `aN` on first sight, and records one key path per body line so that `paths_` lines up with the
 * body line by line. `finish` packages the source, the callables, the singletons, the paths and
 * the registry generation into a PendingDefinition. `define_pending` turns that into a function
 * whose globals carry the callables and a capsule of the paths, which `path_at_line` later reads
 * back for an error's note.
 */
#include "core/resolution_source.hpp"

#include <algorithm>
#include <iterator>

#include "core/container_inner.hpp"
#include "runtime/internal_failure.hpp"
#include "runtime/objects.hpp"

namespace quorix::core {
namespace {

std::string numbered(const char* prefix, std::size_t number) { return prefix + std::to_string(number); }

// Appends the record if it is absent, so each distinct record keeps one index in first-seen order
// and is named once however often it is reached.
std::size_t index_of(std::vector<Provider*>& records, Provider& record) {
    auto found = std::find(records.begin(), records.end(), &record);
    if (found == records.end()) {
        found = records.insert(found, &record);
    }
    return static_cast<std::size_t>(found - records.begin());
}

// The names, between `open` and `close`, separated by commas.
std::string joined(char open, const std::vector<std::string>& names, char close) {
    std::string list(1, open);
    for (std::size_t i = 0; i < names.size(); ++i) {
        list.append(i != 0 ? ", " : "").append(names[i]);
    }
    list += close;
    return list;
}

void set_item(BorrowedRef dict, const std::string& name, BorrowedRef value) {
    if (PyDict_SetItemString(dict.get(), name.c_str(), value.get()) != 0) {
        fail_python_api_call();
    }
}

// The global that holds a function's LinePaths, and its capsule's name.
constexpr const char* paths_name = "__quorix_paths__";

}  // namespace

bool ResolutionSource::parameter(Provider& record, std::string& value) {
    value = numbered("a", index_of(singletons_, record));
    // The name is written before the limit is checked, so the count that fails includes the
    // singleton just added.
    return singletons_.size() <= max_compiled_singletons;
}

bool ResolutionSource::call(Provider& record, std::string& value, const std::vector<std::string>& arguments) {
    // Every call counts, repeated records included, because each one is a separate call expression
    // in the source.
    if (++calls_ > max_compiled_calls || PyCallable_Check(record.callable.get()) == 0) {
        return false;  // a non-callable fails inside the walk, with its own error
    }
    // The call's `cN` index is taken only after its arguments are written, so dependencies can
    // hold lower numbers than the record that uses them.
    value = numbered("c", index_of(callables_, record)) + joined('(', arguments, ')');
    return true;
}

bool ResolutionSource::write_walk(Provider& record, std::string& value) {
    // Only a singleton below the top becomes a parameter; a walk started at a singleton writes its
    // call, and `write_walks` decides separately for top-level singletons.
    if (record.meta.singleton && !path_.empty()) {
        return parameter(record, value);
    }
    // Every record on the path is called once its dependencies are written, so the calls bound this recursion.
    if (record.meta.is_async || calls_ + path_.size() >= max_compiled_calls ||
        std::find(path_.begin(), path_.end(), &record) != path_.end()) {
        return false;
    }
    path_.push_back(&record);
    // The call's line comes before its arguments' lines.
    std::vector<std::string>& keys = walk_paths_.emplace_back();
    for (const Provider* on_path : path_) {
        keys.push_back(on_path->key);
    }
    const std::vector<Provider*>& dependencies = inner_.dependency_records(record);
    std::vector<std::string> arguments(dependencies.size());
    for (std::size_t i = 0; i < dependencies.size(); ++i) {
        // A null dependency record means a missing provider, and the walk is then left to the plan
        // runner.
        if (dependencies[i] == nullptr || !write_walk(*dependencies[i], arguments[i])) {
            return false;
        }
    }
    path_.pop_back();
    if (!call(record, value, arguments)) {
        return false;
    }
    // The leading newline starts each call on its own line. For X with dependencies Y and Z this
    // gives "\nc2(\nc0(), \nc1())", with the lines in the order X, Y, Z, the same as
    // `walk_paths_`.
    value.insert(0, 1, '\n');
    return true;
}

bool ResolutionSource::write_walks(RequestedKeys keys, std::string& values) {
    std::vector<std::string> names(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Provider* record = inner_.effective_provider(keys[i].text);
        if (record == nullptr ||
            !(record->meta.singleton ? parameter(*record, names[i]) : write_walk(*record, names[i]))) {
            return false;
        }
    }
    values = joined('[', names, ']');
    return true;
}

bool ResolutionSource::write_order(const Plan& plan, std::string& values) {
    std::vector<std::string> names(plan.steps.size());
    for (std::uint32_t index = 0; index < plan.steps.size(); ++index) {
        const PlanStep& step = plan.steps[index];
        Provider& record = *step.record;
        // Steps other than `call` and `made` get no name; a `made` step is read as its singleton's
        // parameter.
        if (step.kind != PlanStep::Kind::call) {
            // A singleton's value is a parameter; its dependencies are steps of their own, called all the same.
            if (step.kind == PlanStep::Kind::made && !parameter(record, names[index])) {
                return false;
            }
            continue;
        }
        std::vector<std::string> arguments(record.meta.dep_keys.size());
        for (std::size_t d = 0; d < arguments.size(); ++d) {
            // The argument entries are step indices of earlier steps, so the names they point to
            // are already filled in.
            arguments[d] = names[plan.arguments[step.first_argument + d]];
        }
        std::string expression;
        if (!call(record, expression, arguments)) {
            return false;
        }
        std::vector<std::string> keys;
        plan.each_on_path(index, [&](const PlanStep& on_path) { keys.emplace_back(on_path.step_key()); });
        std::reverse(keys.begin(), keys.end());
        // Each call step gets its own local `tN`, numbered across all orders written by this
        // source.
        names[index] = numbered("t", locals_++);
        line({names[index], " = ", expression}, std::move(keys));
    }
    std::vector<std::string> requested(plan.requested.size());
    for (std::size_t i = 0; i < requested.size(); ++i) {
        requested[i] = names[plan.requested[i]];
    }
    values = joined('[', requested, ']');
    return true;
}

void ResolutionSource::line(std::initializer_list<std::string_view> parts, std::vector<std::string> path) {
    // A single space indents the statement under the `def`.
    body_ += ' ';
    for (std::string_view part : parts) {
        body_ += part;
    }
    body_ += '\n';
    // Pushing one path per line keeps `paths_[k]` for body line k, which is source line k + 2.
    paths_.push_back(std::move(path));
}

std::unique_ptr<PendingDefinition> ResolutionSource::finish(std::string_view value) {
    // A walk's calls each begin a line of the value, in the order of `walk_paths_`.
    line({"return (", value, ")"});
    paths_.insert(paths_.end(), std::make_move_iterator(walk_paths_.begin()),
                  std::make_move_iterator(walk_paths_.end()));
    auto definition = std::make_unique<PendingDefinition>();
    definition->source = "def resolve(";
    for (std::size_t i = 0; i < singletons_.size(); ++i) {
        // This writes parameters such as "a0, a1" in `singletons_` order, the same order in which
        // the caller must pass the cached values.
        definition->source += numbered(i == 0 ? "a" : ", a", i);
    }
    definition->source += "):\n";
    definition->source += body_;
    definition->callables.reserve(callables_.size());
    for (Provider* record : callables_) {
        definition->callables.push_back(record->callable.clone());
    }
    definition->singletons = std::move(singletons_);
    definition->paths = std::move(paths_);
    // The generation is kept so that the definition can be judged by the registry as it stood when
    // this source was written.
    definition->generation = inner_.generation();
    return definition;
}

Result<std::optional<GeneratedFunction>> define_pending(PendingDefinition& definition) {
    OwnedRef globals = created_object(PyDict_New());
    for (std::size_t i = 0; i < definition.callables.size(); ++i) {
        set_item(globals.borrow(), numbered("c", i), definition.callables[i].borrow());
    }
    // The body's paths live in the function's globals, as long as it does, whatever happens to the records.
    auto paths = std::make_unique<LinePaths>(std::move(definition.paths));
    OwnedRef capsule = OwnedRef::steal(PyCapsule_New(paths.get(), paths_name, [](PyObject* object) {
        delete static_cast<LinePaths*>(PyCapsule_GetPointer(object, paths_name));
    }));
    if (!capsule) {
        // A memory error only means the function goes without compiling: the empty optional lets
        // the caller carry on uncompiled, while any other error propagates.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Clear();  // the caller does without the function
            return std::optional<GeneratedFunction>();
        }
        return take_current_exception();
    }
    // From here the capsule's destructor owns the paths and deletes them with the function's
    // globals.
    paths.release();  // the capsule's now
    set_item(globals.borrow(), paths_name, capsule.borrow());
    return define_function(definition.source, "resolve", globals.borrow());
}

std::vector<std::string> path_at_line(const GeneratedFunction& function, long line) {
    OwnedRef globals = OwnedRef::steal(PyObject_GetAttrString(function.function.get(), "__globals__"));
    PyObject* capsule = globals && PyDict_Check(globals.get()) ? PyDict_GetItemString(globals.get(), paths_name) : nullptr;
    auto* paths = capsule != nullptr ? static_cast<LinePaths*>(PyCapsule_GetPointer(capsule, paths_name)) : nullptr;
    // A missing attribute, dict entry or capsule pointer can leave an exception set, and it is
    // cleared so that any such lookup only yields an empty path.
    PyErr_Clear();  // nothing found is an answer too
    // The body begins on the second line, after the `def`.
    if (paths == nullptr || line < 2 || static_cast<std::size_t>(line - 2) >= paths->size()) {
        return {};
    }
    return (*paths)[static_cast<std::size_t>(line - 2)];
}

}  // namespace quorix::core
