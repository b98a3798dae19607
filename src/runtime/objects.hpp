// Creating the tuples, lists and strings the module hands to Python. The
// interpreter fails these only when memory is exhausted, where the module has no
// error path of its own: that is an internal failure ("Python API call failed").
// And reading the items of the lists and tuples it is given.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/capabilities.hpp"
#include "runtime/error_result.hpp"
#include "runtime/fault_injection.hpp"
#include "runtime/internal_failure.hpp"
#include "runtime/ref.hpp"

namespace quorix {

// What a creating call of the interpreter returned.
inline OwnedRef created_object(PyObject* object) {
    if (object == nullptr) {
        fail_python_api_call();
    }
    return OwnedRef::steal(object);
}

inline OwnedRef new_tuple(Py_ssize_t size) {
    return created_object(fault::armed("tuple_new") ? fault::no_memory() : PyTuple_New(size));
}
inline OwnedRef new_list(Py_ssize_t size) {
    return created_object(fault::armed("list_new") ? fault::no_memory() : PyList_New(size));
}
inline OwnedRef new_str(std::string_view utf8) {
    const auto size = static_cast<Py_ssize_t>(utf8.size());
    return created_object(fault::armed("str_new") ? fault::no_memory() : PyUnicode_FromStringAndSize(utf8.data(), size));
}

// Calls `visit(item)` (borrowed, returning a Status) for each item of an exact
// list or tuple in order, up to the first error; the visit must run no Python
// code, so that reading by index reads what the iterator would. Without the
// GIL another thread may change a list while it is read: each item is then
// held by a reference of the reader's own while it is visited, and the read
// ends where the list ends by then. Its length is read before each item, so
// that a read to the end raises nothing: an IndexError made only to be
// cleared costs more than the read.
template <class Visit>
Status for_each_item(PyObject* sequence, Visit&& visit) {
    const bool list = Py_TYPE(sequence) == &PyList_Type;
    if constexpr (capability::lists_change_while_read) {
        if (list && !capability::calls_hold_interpreter_lock_here()) {
            for (Py_ssize_t i = 0; i < PyList_Size(sequence); ++i) {
                OwnedRef item = OwnedRef::steal(capability::list_item_ref(sequence, i));
                if (!item) {
                    PyErr_Clear();  // shortened by another thread since its length was read
                    return success();
                }
                QUORIX_TRY(visit(item.get()));
            }
            return success();
        }
    }
    const Py_ssize_t count = list ? PyList_Size(sequence) : PyTuple_Size(sequence);
    for (Py_ssize_t i = 0; i < count; ++i) {
        QUORIX_TRY(visit(list ? PyList_GetItem(sequence, i) : PyTuple_GetItem(sequence, i)));
    }
    return success();
}

// `callable(*arguments)`, the arguments borrowed from the caller and
// contiguous: the value, or null with the exception set. The one way the
// module calls Python code with positional values (providers, generated
// functions). The callable runs Python code, during which the thread may be
// ended (runtime/forced_unwind.hpp).
inline OwnedRef call_with_arguments(PyObject* callable, PyObject* const* arguments, std::size_t count) {
    // Below the vectorcall level the values go into a tuple first, released
    // only once the call has returned (or left the thread's references alone).
    OwnedRef tuple;
    if constexpr (!capability::vectorcall) {
        const auto size = static_cast<Py_ssize_t>(count);
        tuple = new_tuple(size);
        for (Py_ssize_t i = 0; i < size; ++i) {
            // The tuple takes references of its own; the caller keeps its values.
            PyTuple_SetItem(tuple.get(), i, OwnedRef::share(arguments[i]).release());
        }
    }
    return OwnedRef::steal(call_interpreter([&] {
        if constexpr (capability::vectorcall) {
            // The values are already one contiguous array: no tuple to build.
            return capability::vectorcall_positional(callable, arguments, count);
        } else {
            return PyObject_Call(callable, tuple.get(), nullptr);
        }
    }));
}

}  // namespace quorix
