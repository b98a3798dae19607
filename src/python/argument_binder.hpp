// Matching a call's arguments to a method's parameters, each required and given
// by position or keyword. The tuple-and-dict convention (METH_VARARGS) and,
// where the limited API has it, fastcall (an argument array and a tuple of
// keyword names) feed the same checks, in the same order, with the same messages.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include "runtime/error_result.hpp"
#include "runtime/inlining.hpp"
#include "runtime/ref.hpp"

namespace quorix {

// The keyword-names tuple of the last fastcall whose keywords were exactly the
// trailing parameters in order: a call site passes the same constant tuple on
// every call, so a repeat is known by identity; the strong reference keeps
// another tuple from taking its address. Abandoned at exit, when the
// interpreter may be gone.
struct KeywordNamesSeen {
    OwnedRef names;
    std::size_t count = 0;
    KeywordNamesSeen() = default;
    KeywordNamesSeen(const KeywordNamesSeen&) = delete;
    KeywordNamesSeen& operator=(const KeywordNamesSeen&) = delete;
    ~KeywordNamesSeen() { (void)names.release(); }
};

struct ParameterDescription {
    const char* class_name;
    const char* method_name;
    const char* const* names;  // positional-or-keyword, all required
    std::size_t count;
    // One slot per name, filled on first use with the interned name, which a
    // source keyword (interned too) matches by identity. May be null.
    PyObject** interned_names;
    // Shared by the methods with the same parameter names. May be null.
    KeywordNamesSeen* keywords_seen = nullptr;
};

template <std::size_t N>
struct BoundArguments {
    std::array<PyObject*, N> slots{};
    PyObject* operator[](std::size_t index) const noexcept { return slots[index]; }
};

// Fills `slots[0..count)` with borrowed references, or fails with the binder's
// TypeError. `kwargs` may be null; a copy the keywords are read from is left in
// `keywords`, which the caller keeps as long as the slots.
Status bind_arguments(const ParameterDescription& parameters, PyObject* args, PyObject* kwargs, PyObject** slots,
                      OwnedRef& keywords);

// The same for a fastcall entry (where capability::fastcall_methods): `args`
// holds the `nargs` positional values, then one value per name in `kwnames`
// (null when there are no keywords).
Status bind_fastcall_arguments(const ParameterDescription& parameters, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, PyObject** slots);

// The common calls take a short way through the same checks: every parameter by
// position, or the trailing ones by keywords in parameter order (matched by
// identity with the interned names); anything else takes the full way, which
// reports the errors. With keywords:
inline Status bind_fastcall_keywords(const ParameterDescription& parameters, PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    const auto given = static_cast<std::size_t>(nargs);
    KeywordNamesSeen* seen = capability::keyword_names_cache_here() ? parameters.keywords_seen : nullptr;
    if (seen == nullptr || seen->names.get() != kwnames || given + seen->count != parameters.count) {
        const Py_ssize_t keywords = PyTuple_Size(kwnames);
        if (given + static_cast<std::size_t>(keywords) != parameters.count || parameters.interned_names == nullptr) {
            return bind_fastcall_arguments(parameters, args, nargs, kwnames, slots);
        }
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            PyObject* expected = std::atomic_ref<PyObject*>(parameters.interned_names[given + static_cast<std::size_t>(i)])
                                     .load(std::memory_order_acquire);
            if (expected == nullptr || PyTuple_GetItem(kwnames, i) != expected) {
                return bind_fastcall_arguments(parameters, args, nargs, kwnames, slots);
            }
        }
        if (seen != nullptr) {
            // Releasing the tuple seen before runs no Python code (only interned names).
            seen->names = OwnedRef::share(kwnames);
            seen->count = static_cast<std::size_t>(keywords);
        }
    }
    for (std::size_t i = 0; i < parameters.count; ++i) {
        slots[i] = args[i];
    }
    return success();
}

// Every parameter by position, inline in each entry on every build:
QUORIX_ALWAYS_INLINE Status bind_fastcall(const ParameterDescription& parameters, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    if (kwnames != nullptr) {
        return bind_fastcall_keywords(parameters, args, nargs, kwnames, slots);
    }
    if (static_cast<std::size_t>(nargs) != parameters.count) {
        return bind_fastcall_arguments(parameters, args, nargs, kwnames, slots);
    }
    for (std::size_t i = 0; i < parameters.count; ++i) {
        slots[i] = args[i];
    }
    return success();
}

}  // namespace quorix
