#include "runtime/execution_context.hpp"

#include "runtime/forced_unwind.hpp"
#include "runtime/ref.hpp"

namespace quorix {

bool look_for_greenlet() {
    if (greenlet_found()) {
        return true;
    }
    // Kept for the process; a module that is not a greenlet we know is not asked again.
    static PyObject* const name = PyUnicode_InternFromString("greenlet");
    static std::atomic<PyObject*> unknown{nullptr};
    if (name == nullptr) {
        PyErr_Clear();
        return false;
    }
    // Only once greenlet is imported can there be a second greenlet.
    PyObject* module = PyDict_GetItem(PyImport_GetModuleDict(), name);  // borrowed; compared only
    if (module == nullptr || module == Py_None || module == unknown.load(std::memory_order_relaxed)) {
        return false;
    }
    void** api = static_cast<void**>(call_interpreter([] { return PyCapsule_Import("greenlet._C_API", 0); }));
    if (api == nullptr) {
        PyErr_Clear();
        unknown.store(module, std::memory_order_relaxed);
        return false;
    }
    // The slots of greenlet's published C API: GetCurrent, MAIN.
    detail::greenlet_api.is_main.store(reinterpret_cast<int (*)(PyObject*)>(api[8]), std::memory_order_relaxed);
    detail::greenlet_api.get_current.store(reinterpret_cast<PyObject* (*)()>(api[4]), std::memory_order_release);
    return true;
}

const void* running_greenlet() {
    OwnedRef current = OwnedRef::steal(detail::greenlet_api.get_current.load(std::memory_order_acquire)());
    if (!current) {
        PyErr_Clear();
        return nullptr;
    }
    return detail::greenlet_api.is_main.load(std::memory_order_relaxed)(current.get()) != 0 ? nullptr : current.get();
}

int sleep_switching_greenlets(double seconds) {
    OwnedRef time = OwnedRef::steal(call_interpreter([] { return PyImport_ImportModule("time"); }));
    OwnedRef sleep = time ? OwnedRef::steal(PyObject_GetAttrString(time.get(), "sleep")) : OwnedRef();
    // The interpreter's own sleep is of the `time` module; a patched one is not.
    OwnedRef module = sleep ? OwnedRef::steal(PyObject_GetAttrString(sleep.get(), "__module__")) : OwnedRef();
    if (!module) {
        PyErr_Clear();
        return 0;
    }
    if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "time") == 0) {
        return 0;
    }
    OwnedRef slept =
        OwnedRef::steal(call_interpreter([&] { return PyObject_CallFunction(sleep.get(), "d", seconds); }));
    return slept ? 1 : -1;
}

}  // namespace quorix
