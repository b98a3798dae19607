#include "runtime/execution_context.hpp"

#include "runtime/forced_unwind.hpp"
#include "runtime/ref.hpp"

namespace quorix {

namespace {

// "greenlet", made once: looked for in sys.modules until it is imported.
PyObject* greenlet_name = nullptr;

}  // namespace

void find_greenlet() {
    // importlib.util.find_spec("greenlet"): importing it ourselves would make
    // every process that merely has it installed load it.
    OwnedRef util = OwnedRef::steal(call_interpreter([] { return PyImport_ImportModule("importlib.util"); }));
    OwnedRef spec;
    if (util) {
        spec = OwnedRef::steal(
            call_interpreter([&] { return PyObject_CallMethod(util.get(), "find_spec", "s", "greenlet"); }));
    }
    if (!spec) {
        PyErr_Clear();
        return;
    }
    if (spec.get() == Py_None) {
        return;
    }
    greenlet_name = PyUnicode_InternFromString("greenlet");  // kept for the process
    if (greenlet_name == nullptr) {
        PyErr_Clear();
        return;
    }
    detail::greenlet_installed.store(true, std::memory_order_relaxed);
}

const void* detail::greenlet_context() {
    PyObject* (*get_current)() = greenlet_api.get_current.load(std::memory_order_acquire);
    if (get_current == nullptr) {
        // Only once greenlet is imported can there be a second greenlet.
        if (PyDict_GetItem(PyImport_GetModuleDict(), greenlet_name) == nullptr) {
            return nullptr;
        }
        void** api = static_cast<void**>(call_interpreter([] { return PyCapsule_Import("greenlet._C_API", 0); }));
        if (api == nullptr) {
            PyErr_Clear();
            // Not a greenlet we know: one context per thread, as without it.
            greenlet_installed.store(false, std::memory_order_relaxed);
            return nullptr;
        }
        // The slots of greenlet's published C API: GetCurrent, MAIN.
        greenlet_api.is_main.store(reinterpret_cast<int (*)(PyObject*)>(api[8]), std::memory_order_relaxed);
        get_current = reinterpret_cast<PyObject* (*)()>(api[4]);
        greenlet_api.get_current.store(get_current, std::memory_order_release);
    }
    OwnedRef current = OwnedRef::steal(get_current());
    if (!current) {
        PyErr_Clear();
        return nullptr;
    }
    return greenlet_api.is_main.load(std::memory_order_relaxed)(current.get()) != 0 ? nullptr : current.get();
}

int sleep_switching_greenlets(double seconds) {
    OwnedRef time = OwnedRef::steal(call_interpreter([] { return PyImport_ImportModule("time"); }));
    OwnedRef sleep = time ? OwnedRef::steal(PyObject_GetAttrString(time.get(), "sleep")) : OwnedRef();
    // The interpreter's own sleep is a function of the `time` module; a
    // patched one comes from the library that patched it.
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
