// The methods of `Container`: bind and convert the arguments, run the core
// operation (under the container's lock, or core/resolution.hpp's way), convert
// the result. What an operation lets go of is released once the lock is free.
#include <utility>

#include "python/argument_binder.hpp"
#include "python/container_object.hpp"
#include "python/conversions.hpp"
#include "python/entry_guard.hpp"
#include "python/key_batch.hpp"
#include "core/resolution.hpp"
#include "runtime/objects.hpp"

namespace quorix {
namespace {

using core::ContainerInner;
using core::KeyList;
using core::KeyText;
using core::RecordRef;
using core::Released;

// Methods with the same parameter names share their interned names and keyword-names cache.
template <std::size_t N>
struct Parameters {
    const char* const names[N];
    PyObject* interned[N] = {};
    KeywordNamesSeen seen{};
};
Parameters<5> provider_parameters{{"key", "callable", "singleton", "is_async", "dep_keys"}};
Parameters<1> key_parameters{{"key"}};
Parameters<1> keys_parameters{{"keys"}};
Parameters<2> set_cached_parameters{{"key", "value"}};

template <std::size_t N>
constexpr ParameterDescription describe(const char* method, Parameters<N>& parameters) {
    return {"Container", method, parameters.names, N, parameters.interned, &parameters.seen};
}

constexpr auto register_provider_description = describe("register_provider", provider_parameters);
constexpr auto set_override_description = describe("set_override", provider_parameters);
constexpr auto resolve_description = describe("resolve", key_parameters);
constexpr auto resolve_many_description = describe("resolve_many", keys_parameters);
constexpr auto resolve_many_plan_description = describe("resolve_many_plan", keys_parameters);
constexpr auto get_provider_info_description = describe("get_provider_info", key_parameters);
constexpr auto get_cached_description = describe("get_cached", key_parameters);
constexpr auto set_cached_description = describe("set_cached", set_cached_parameters);

OwnedRef none() { return OwnedRef::share(Py_None); }

// A new list that takes over the values' references, unless they came as one.
OwnedRef list_of(core::BatchValues batch) {
    if (batch.list) {
        return std::move(batch.list);
    }
    std::vector<OwnedRef>& values = batch.values;
    OwnedRef list = new_list(static_cast<Py_ssize_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), values[i].release());
    }
    return list;
}

// Runs `change(ContainerInner&, Released&)` as the container's change.
template <class Change>
Result<OwnedRef> changed(PyObject* self, Change&& change) {
    QUORIX_TRY(payload_of(self).change(change));
    return none();
}

// register_provider and set_override: the same arguments, each its own change.
template <void (ContainerInner::*add)(KeyText, RecordRef, Released&)>
Result<OwnedRef> add_record(PyObject* self, const BoundArguments<5>& bound) {
    QUORIX_LET(key, convert_argument("key", bound[0], convert_text));
    OwnedRef callable = OwnedRef::share(bound[1]);
    QUORIX_LET(singleton, convert_argument("singleton", bound[2], convert_bool));
    QUORIX_LET(is_async, convert_argument("is_async", bound[3], convert_bool));
    QUORIX_LET(dep_keys, convert_argument("dep_keys", bound[4], convert_text_list));
    RecordRef record = core::make_record(key, std::move(callable), {std::move(dep_keys), singleton, is_async});
    return changed(self, [&](ContainerInner& inner, Released& released) -> Status {
        (inner.*add)(std::move(key), std::move(record), released);
        return success();
    });
}

// begin_override_layer and end_override_layer, which take no arguments.
template <void (ContainerInner::*change)(Released&)>
PyObject* layer_entry(PyObject* self, PyObject*) {
    return guard_entry([&]() -> Result<OwnedRef> {
        return changed(self, [](ContainerInner& inner, Released& released) -> Status {
            (inner.*change)(released);
            return success();
        });
    });
}

// Runs `work(const RequestedKey&)` with the key's text: lent by the argument
// where it can, else converted (its errors come before the container is touched).
template <class Work>
Result<OwnedRef> with_key_text(PyObject* argument, core::RequestedKey& key, Work&& work) {
    if (key.exact_str != nullptr && lend_exact_key_text(argument, key.text)) {
        return work(key);
    }
    QUORIX_LET(converted, convert_argument("key", argument, convert_key));
    key.text = converted.text();
    return work(key);
}

Result<OwnedRef> resolve(PyObject* self, const BoundArguments<1>& bound) {
    core::Container& container = payload_of(self);
    core::RequestedKey key;
    if (OwnedRef value = container.read_cached<true>(bound[0], key)) {
        return value;
    }
    return with_key_text(bound[0], key,
                         [&](const core::RequestedKey& requested) { return core::resolve(container, requested); });
}

Result<OwnedRef> resolve_many(PyObject* self, const BoundArguments<1>& bound) {
    KeyBatch batch;
    QUORIX_TRY(convert_argument("keys", bound[0], [&batch](PyObject* keys) { return fill_key_batch(keys, batch); }));
    QUORIX_LET(values, core::resolve_many(payload_of(self), batch.keys()));
    return list_of(std::move(values));
}

Result<OwnedRef> resolve_many_plan(PyObject* self, const BoundArguments<1>& bound) {
    // A request made again of the same `str` objects, with no key converted.
    QUORIX_LET(kept, core::resolve_kept_plan(payload_of(self), bound[0]));
    if (kept) {
        return list_of(std::move(*kept));
    }
    KeyBatch batch;
    QUORIX_TRY(convert_argument("keys", bound[0], [&batch](PyObject* keys) { return fill_key_batch(keys, batch); }));
    QUORIX_LET(values, core::resolve_many_plan(payload_of(self), batch.keys()));
    return list_of(std::move(values));
}

Result<OwnedRef> get_provider_info(PyObject* self, const BoundArguments<1>& bound) {
    QUORIX_LET(key, convert_argument("key", bound[0], convert_key));
    QUORIX_LET(provider,
               payload_of(self).locked([&](ContainerInner& inner) { return inner.get_provider_info(key.text()); }));
    // The Python objects are built after the lock is released.
    const KeyList& dep_keys = provider.meta.dep_keys;
    OwnedRef keys = new_list(static_cast<Py_ssize_t>(dep_keys.size()));
    for (std::size_t i = 0; i < dep_keys.size(); ++i) {
        PyList_SetItem(keys.get(), static_cast<Py_ssize_t>(i), new_str(dep_keys[i]).release());
    }
    OwnedRef info = new_tuple(4);
    PyTuple_SetItem(info.get(), 0, provider.callable.release());
    PyTuple_SetItem(info.get(), 1, OwnedRef::share(provider.meta.singleton ? Py_True : Py_False).release());
    PyTuple_SetItem(info.get(), 2, OwnedRef::share(provider.meta.is_async ? Py_True : Py_False).release());
    PyTuple_SetItem(info.get(), 3, keys.release());
    return info;
}

Result<OwnedRef> get_cached(PyObject* self, const BoundArguments<1>& bound) {
    core::Container& container = payload_of(self);
    core::RequestedKey key;
    if (OwnedRef value = container.read_cached<false>(bound[0], key)) {
        return value;
    }
    // Keys are found as `resolve` finds them, an exact `str` through its kept request.
    return with_key_text(bound[0], key, [&](const core::RequestedKey& requested) -> Result<OwnedRef> {
        QUORIX_LET(value, container.cached_value(requested));
        return value ? std::move(value) : none();
    });
}

Result<OwnedRef> set_cached(PyObject* self, const BoundArguments<2>& bound) {
    QUORIX_LET(key, convert_argument("key", bound[0], convert_key));
    OwnedRef value = OwnedRef::share(bound[1]);  // held for the call
    return changed(self, [&](ContainerInner& inner, Released& released) {
        return inner.set_cached(key.text(), value.borrow(), released);
    });
}

// The entry of a method with parameters: bind, then run the body, inside the entry guard.
template <std::size_t N>
using MethodBody = Result<OwnedRef> (*)(PyObject* self, const BoundArguments<N>& bound);

constexpr int binding_flags = capability::keyword_method_flags;

// Where the level has fastcall methods: no argument tuple, no keyword dictionary.
template <const ParameterDescription& description, std::size_t N, MethodBody<N> body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static_assert(description.count == N);
    return guard_entry([&]() -> Result<OwnedRef> {
        BoundArguments<N> bound;
        QUORIX_TRY(bind_fastcall(description, args, nargs, kwnames, bound.slots.data()));
        return body(self, bound);
    });
}

template <const ParameterDescription& description, std::size_t N, MethodBody<N> body>
PyObject* tuple_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    static_assert(description.count == N);
    return guard_entry([&]() -> Result<OwnedRef> {
        OwnedRef keywords;  // what the slots may borrow from, kept until the body has returned
        BoundArguments<N> bound;
        QUORIX_TRY(bind_arguments(description, args, kwargs, bound.slots.data(), keywords));
        return body(self, bound);
    });
}

// The entry of the kind `binding_flags` tells the interpreter.
template <const ParameterDescription& description, std::size_t N, MethodBody<N> body>
constexpr auto entry = [] {
    if constexpr (capability::fastcall_methods) {
        return &fastcall_entry<description, N, body>;
    } else {
        return &tuple_entry<description, N, body>;
    }
}();

template <class Method>
PyCFunction as_function(Method method) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

}  // namespace

PyMethodDef container_methods[] = {
    {"register_provider",
     as_function(entry<register_provider_description, 5, add_record<&ContainerInner::register_provider>>), binding_flags,
     "register_provider($self, key, callable, singleton, is_async, dep_keys)\n--\n\n"},
    {"resolve", as_function(entry<resolve_description, 1, resolve>), binding_flags, "resolve($self, key)\n--\n\n"},
    {"resolve_many", as_function(entry<resolve_many_description, 1, resolve_many>), binding_flags,
     "resolve_many($self, keys)\n--\n\n"},
    {"resolve_many_plan", as_function(entry<resolve_many_plan_description, 1, resolve_many_plan>), binding_flags,
     "resolve_many_plan($self, keys)\n--\n\n"},
    {"begin_override_layer", as_function(layer_entry<&ContainerInner::begin_override_layer>), METH_NOARGS,
     "begin_override_layer($self)\n--\n\n"},
    {"set_override",
     as_function(entry<set_override_description, 5, add_record<&ContainerInner::set_override>>), binding_flags,
     "set_override($self, key, callable, singleton, is_async, dep_keys)\n--\n\n"},
    {"get_provider_info", as_function(entry<get_provider_info_description, 1, get_provider_info>), binding_flags,
     "get_provider_info($self, key)\n--\n\n"},
    {"get_cached", as_function(entry<get_cached_description, 1, get_cached>), binding_flags,
     "get_cached($self, key)\n--\n\n"},
    {"set_cached", as_function(entry<set_cached_description, 2, set_cached>), binding_flags,
     "set_cached($self, key, value)\n--\n\n"},
    {"end_override_layer", as_function(layer_entry<&ContainerInner::end_override_layer>), METH_NOARGS,
     "end_override_layer($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quorix
