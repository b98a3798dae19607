// The module's entry point and its once-per-process module object.
#include <atomic>
#include <cstdint>
#include <string>

#include "python/container_object.hpp"
#include "python/conversions.hpp"
#include "python/entry_guard.hpp"
#include "runtime/fault_injection.hpp"
#include "runtime/objects.hpp"
#include "runtime/execution_context.hpp"
#include "runtime/once_cell.hpp"

namespace quorix {
namespace {

constexpr const char* module_name = "_quorix_core";

#ifndef Py_TARGET_ABI3T
PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, module_name, "", 0, nullptr, nullptr, nullptr, nullptr,
                                 nullptr};
#endif

// The interpreter that first imported the module; -1 until then.
std::atomic<std::int64_t> owner_interpreter{-1};
OnceCell module_cell;

Status add_container_class(PyObject* module) {
    QUORIX_LET(type, container_type());
    // The module was made just before: it has no `__all__` yet.
    OwnedRef all = new_list(0);
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
        return take_current_exception();
    }
    OwnedRef name = new_str("Container");
    const int appended = fault::armed("all_append") ? (fault::no_memory(), -1) : PyList_Append(all.get(), name.get());
    if (appended < 0) {
        ErrorResult cause = take_current_exception();
        std::string description = "unknown error";
        if (cause.exception() != nullptr) {
            std::string text;
            str_of(cause.exception(), text);
            std::string type_name;
            str_of(cause.type(), type_name);
            description = type_name + ": " + text;
        }
        fail_internal("could not append __name__ to __all__: " + description);
    }
    if (PyObject_SetAttrString(module, "Container", type) < 0) {
        return take_current_exception();
    }
    return success();
}

#if defined(Py_LIMITED_API)
// 1 if the running CPython is free-threaded, 0 if not, -1 with an exception
// set if that cannot be told. Told by `object.__basicsize__` (which no code can
// change, unlike `sys.abiflags`): a free-threaded header adds an owning thread,
// flags, a mutex and a second count to the GIL builds' two words. That layout
// differs from the one the abi3 levels are compiled for, so this calls exported
// functions only: no Py_TYPE, no inline reference counting.
int running_free_threaded() noexcept {
    const ExportedCallRef size(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__basicsize__"));
    if (size.get() == nullptr) {
        return -1;
    }
    const Py_ssize_t header = PyLong_AsSsize_t(size.get());
    if (header == -1 && PyErr_Occurred() != nullptr) {
        return -1;
    }
    return header > static_cast<Py_ssize_t>(2 * sizeof(void*)) ? 1 : 0;
}
#endif

Result<OwnedRef> create_module() {
#ifdef Py_TARGET_ABI3T
    // Told before any container exists; if it cannot be, the paths safe without the GIL.
    const int free_threaded = running_free_threaded();
    if (free_threaded < 0) {
        PyErr_Clear();
    }
    capability::interpreter_has_gil.store(free_threaded == 0, std::memory_order_relaxed);
    // This build cannot lay out a module definition: the module is made from
    // its name, and the interpreter learns the rest from the exported slots.
    OwnedRef module = OwnedRef::steal(PyModule_New(module_name));
    if (!module || PyModule_SetDocString(module.get(), "") < 0) {
        return take_current_exception();
    }
#else
    OwnedRef module = OwnedRef::steal(PyModule_Create2(&module_definition, PYTHON_ABI_VERSION));
    if (!module) {
        return take_current_exception();
    }
#endif
#if defined(Py_GIL_DISABLED) && !defined(Py_TARGET_ABI3T)
    // Nothing leans on the GIL: each container has its own lock, the process-wide
    // state its own atomics and mutexes.
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) {
        return take_current_exception();
    }
#endif
    QUORIX_TRY(add_container_class(module.get()));
    return module;
}

Result<OwnedRef> initialise() {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) {
        return take_current_exception();
    }
    std::int64_t expected = -1;
    if (!owner_interpreter.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
        return ErrorResult::deferred(PyExc_ImportError,
                                     "_quorix_core does not support sub-interpreters: it can only be used from the "
                                     "one interpreter that first imported it");
    }
    // A repeated import in the same interpreter gets the very same module.
    QUORIX_LET(module, module_cell.get_or_fill(create_module));
    return OwnedRef::share(module);
}

}  // namespace
}  // namespace quorix

#ifdef Py_TARGET_ABI3T
namespace quorix {
namespace {

// Called on every import: returns the process's one module object, as the
// other builds do. No exec slot: a reload would run it again on that module.
PyObject* create_module_for_spec(PyObject*, PyModuleDef*) {
    return guard_entry(initialise);
}

PyABIInfo_VAR(abi_info);

// Without Py_mod_multiple_interpreters, initialise() refuses a second
// interpreter and names the reason.
PySlot module_slots[] = {
    PySlot_PTR(Py_mod_abi, &abi_info),
    PySlot_PTR(Py_mod_name, module_name),
    PySlot_PTR(Py_mod_create, create_module_for_spec),
    // Nothing leans on the GIL (see create_module).
    PySlot_PTR(Py_mod_gil, Py_MOD_GIL_NOT_USED),
    {},  // the end (Py_slot_end, all zero)
};

}  // namespace
}  // namespace quorix

PyMODEXPORT_FUNC PyModExport__quorix_core(void) {
    return quorix::module_slots;
}
#else
PyMODINIT_FUNC PyInit__quorix_core(void) {
#ifdef Py_LIMITED_API
    // Refused before anything reads an object: on a free-threaded CPython the
    // first reference count this build touched would be at the wrong offset.
    if (const int free_threaded = quorix::running_free_threaded(); free_threaded != 0) {
        if (free_threaded > 0) {
            PyErr_SetString(PyExc_ImportError,
                            "this build of _quorix_core (_quorix_core.abi3.so, for the stable ABI of CPython with "
                            "the GIL) cannot be loaded by a free-threaded CPython: install the free-threaded build "
                            "instead, a wheel for this interpreter's own tag (cp313t, cp314t) or built from the "
                            "sdist: pip install --force-reinstall --no-binary quorix-core quorix-core");
        }
        return nullptr;
    }
#endif
    return quorix::guard_entry(quorix::initialise);
}
#endif
