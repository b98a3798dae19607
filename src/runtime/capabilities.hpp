// The one place that includes the interpreter's headers and reads which kind
// of build this is: other files ask the named facts below, so each flavour's
// difference is stated once, with its reason. The flavours
// (docs/interpreters-and-builds.md): a stable-ABI build (Py_LIMITED_API) uses
// the limited API of its level; a free-threaded build (Py_GIL_DISABLED) and
// the version-specific one (QUORIX_FULL_API) the full API of their CPython;
// the abi3t build (Py_TARGET_ABI3T), one file for 3.15 and newer, the 3.15
// limited API, told at import whether the GIL is there (the `_here` facts).
//
// Code branches with `if constexpr` on a fact. A function some API level
// lacks is wrapped here, as a template there that fails to compile once called
// outside the discarded branch of its fact's `if constexpr`.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The headers define Py_GIL_DISABLED for abi3t, which chooses the paths that
// are safe without the GIL: without it, a build could assume a GIL it lacks.
#if defined(Py_TARGET_ABI3T) && (!defined(Py_GIL_DISABLED) || !defined(Py_LIMITED_API))
#error "an abi3t build must take the paths that are safe without the GIL"
#endif

#if defined(Py_LIMITED_API)
// What the code may use: the limited API of the level it targets.
#define QUORIX_API_LEVEL Py_LIMITED_API
#elif defined(Py_GIL_DISABLED) || defined(QUORIX_FULL_API)
#define QUORIX_API_LEVEL PY_VERSION_HEX
#else
#error "the module is built against the limited C API, or the full API of a free-threaded or version-specific build"
#endif

// Whether the object header's layout may be compiled in: not in abi3t, whose
// one file serves two layouts. A macro: declarations that need it depend on it.
#if defined(Py_TARGET_ABI3T)
#define QUORIX_OBJECT_LAYOUT_READABLE 0
#else
#define QUORIX_OBJECT_LAYOUT_READABLE 1
#endif

namespace quorix::capability {

// Every call into the module holds the interpreter lock, so no other thread
// runs Python code (or changes a list, a dict, a cached keyword tuple) while
// the module reads without calling the interpreter: not without the GIL, nor
// in a build for both kinds (abi3t defines Py_GIL_DISABLED, checked above).
#if defined(Py_GIL_DISABLED)
inline constexpr bool calls_hold_interpreter_lock = false;
#else
inline constexpr bool calls_hold_interpreter_lock = true;
#endif

// A read of a container's remembered value may skip the container's lock: with
// the interpreter lock held and the lock word free, no thread can take the
// container before this one lets go of the interpreter lock.
inline constexpr bool reads_may_skip_container_lock = calls_hold_interpreter_lock;

#if defined(Py_TARGET_ABI3T)
// The abi3t file tells whether the CPython loading it has a GIL once, when the
// module is made, before any container exists (a free-threaded one may take
// the GIL up and drop it again, so it counts as without).
inline std::atomic<bool> interpreter_has_gil{false};
inline bool calls_hold_interpreter_lock_here() noexcept {
    return interpreter_has_gil.load(std::memory_order_relaxed);
}
#else
constexpr bool calls_hold_interpreter_lock_here() noexcept { return calls_hold_interpreter_lock; }
#endif

// `reads_may_skip_container_lock` for the running interpreter: abi3t on a GIL
// CPython too takes the GIL builds' path besides its own (what it publishes for
// reads without the GIL goes unread there).
inline bool reads_skip_container_lock_here() noexcept { return calls_hold_interpreter_lock_here(); }

// The last fastcall's keyword-names tuple may be kept, to know the next by
// identity: not without the GIL, where another thread could replace it and its
// count between reading one and the other.
inline bool keyword_names_cache_here() noexcept { return calls_hold_interpreter_lock_here(); }

// A thread that finds a container's lock taken spins a little before it sleeps
// where the holder may run on another core meanwhile. Under an interpreter lock
// the holder may need the very lock the spinner holds, so GIL-only builds never
// spin; abi3t spins on a GIL interpreter too (a bounded few microseconds per
// contended wait, measured as nothing).
inline constexpr bool spins_before_sleeping = !calls_hold_interpreter_lock;

// Without the GIL another thread may change a list while it is read (its
// items are then read by references of the module's own), or a caller's
// dictionary while it is walked (a C call of the type with its own dictionary).
inline constexpr bool lists_change_while_read = !calls_hold_interpreter_lock;
inline constexpr bool dicts_change_while_walked = !calls_hold_interpreter_lock;

// A free-threaded CPython frees a function defined at the top level of its
// code (and the globals it holds) only in a garbage collection (deferred
// reference counting); one made from nested code, by its last reference.
inline constexpr bool top_level_functions_freed_late = !calls_hold_interpreter_lock;

// Calls with an array of arguments and no tuple (the limited API from 3.12).
inline constexpr bool vectorcall = QUORIX_API_LEVEL >= 0x030C0000;
// From 3.10: methods take their arguments as an array with the keyword names
// apart (METH_FASTCALL), and a `str` lends the UTF-8 text it caches in itself
// (below, only an encoded copy is offered).
inline constexpr bool fastcall_methods = QUORIX_API_LEVEL >= 0x030A0000;
inline constexpr bool str_lends_utf8 = QUORIX_API_LEVEL >= 0x030A0000;

// The flags of a method with positional and keyword parameters.
#if QUORIX_API_LEVEL >= 0x030A0000
inline constexpr int keyword_method_flags = METH_FASTCALL | METH_KEYWORDS;
#else
inline constexpr int keyword_method_flags = METH_VARARGS | METH_KEYWORDS;
#endif

// Wrappers of functions some API level lacks (see the top of this file).
template <class Never>
inline constexpr bool absent_from_this_level = !std::is_same_v<Never, Never>;

// `callable(*arguments)`: the value, or null with the exception set.
// Only where `vectorcall`.
#if QUORIX_API_LEVEL >= 0x030C0000
inline PyObject* vectorcall_positional(PyObject* callable, PyObject* const* arguments, std::size_t count) {
    return PyObject_Vectorcall(callable, arguments, count, nullptr);
}
#else
template <class Never = void>
PyObject* vectorcall_positional(PyObject*, PyObject* const*, std::size_t) {
    static_assert(absent_from_this_level<Never>, "PyObject_Vectorcall: only where capability::vectorcall");
    return nullptr;
}
#endif

// The UTF-8 text `text` caches in itself, or null with the exception set.
// Only where `str_lends_utf8`.
#if QUORIX_API_LEVEL >= 0x030A0000
inline const char* lent_utf8(PyObject* text, Py_ssize_t* size) noexcept { return PyUnicode_AsUTF8AndSize(text, size); }
#else
template <class Never = void>
const char* lent_utf8(PyObject*, Py_ssize_t*) noexcept {
    static_assert(absent_from_this_level<Never>, "PyUnicode_AsUTF8AndSize: only where capability::str_lends_utf8");
    return nullptr;
}
#endif

// A new reference to item `index` of `list`, or null with IndexError set.
// Only where `lists_change_while_read` (every such build has 3.13's API).
#if QUORIX_API_LEVEL >= 0x030D0000
inline PyObject* list_item_ref(PyObject* list, Py_ssize_t index) noexcept { return PyList_GetItemRef(list, index); }
#else
template <class Never = void>
PyObject* list_item_ref(PyObject*, Py_ssize_t) noexcept {
    static_assert(absent_from_this_level<Never>, "PyList_GetItemRef: only where capability::lists_change_while_read");
    return nullptr;
}
#endif

static_assert(!lists_change_while_read || QUORIX_API_LEVEL >= 0x030D0000,
              "a build without the GIL reads lists with PyList_GetItemRef");

}  // namespace quorix::capability
