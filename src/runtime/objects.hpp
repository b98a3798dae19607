// Creating the tuples, lists and strings the module hands to Python (failing
// only with memory exhausted, where the module has no error path: an internal
// failure, "Python API call failed"), reading the items of those it is given,
// and calling Python code.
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
// list or tuple in order, up to the first error; the visit runs no Python code,
// so reading by index reads what the iterator would. Without the GIL each item
// of a list is held by a reference of the reader's own while visited, and the
// read ends where the list ends by then; its length is read before each item,
// since an IndexError made only to be cleared costs more than the read.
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

// `callable(*arguments)`, the arguments borrowed and contiguous: the value, or
// null with the exception set. The one way the module calls Python code with
// positional values (providers, generated functions); the thread may be ended
// there (runtime/forced_unwind.hpp).
inline OwnedRef call_with_arguments(PyObject* callable, PyObject* const* arguments, std::size_t count) {
    // Below the vectorcall level the values go into a tuple, released once the call has returned.
    OwnedRef tuple;
    if constexpr (!capability::vectorcall) {
        const auto size = static_cast<Py_ssize_t>(count);
        tuple = new_tuple(size);
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyTuple_SetItem(tuple.get(), i, OwnedRef::share(arguments[i]).release());
        }
    }
    return OwnedRef::steal(call_interpreter([&] {
        if constexpr (capability::vectorcall) {
            return capability::vectorcall_positional(callable, arguments, count);
        } else {
            return PyObject_Call(callable, tuple.get(), nullptr);
        }
    }));
}

}  // namespace quorix
