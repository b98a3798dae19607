/*
 * Makes the PanicException class once per process and turns the module's internal failures into
 * thrown InternalFailure exceptions. panic_exception_type fills a process-wide OnceCell on first
 * use. fail_internal writes its report to standard error before throwing, while
 * resume_internal_failure only throws. abort_uncaught_panic ends the process.
 */
#include "runtime/internal_failure.hpp"

#include <cstdio>
#include <cstdlib>

#include "runtime/capabilities.hpp"
#include "runtime/fault_injection.hpp"
#include "runtime/objects.hpp"
#include "runtime/once_cell.hpp"

namespace quorix {
namespace {

// Holds the class once made; the reference is kept for the life of the process.
OnceCell panic_cell;

constexpr const char* panic_doc =
    "Raised when the native code of _quorix_core fails internally.\n"
    "\n"
    "Like SystemExit, this exception derives from BaseException, so that it will\n"
    "typically propagate all the way up the stack and end the interpreter.";

}  // namespace

PyObject* panic_exception_type_if_created() noexcept { return panic_cell.get(); }

PyObject* panic_exception_type() {
    Result<PyObject*> type = panic_cell.get_or_fill([]() -> Result<OwnedRef> {
        // In a fault-injection build, arming "panic_class" makes creation look like an allocation
        // failure, so created_object fails internally inside the filler.
        return created_object(fault::armed("panic_class") ? fault::no_memory()
                                                          : PyErr_NewExceptionWithDoc("_quorix_core.PanicException", panic_doc,
                                                                                      PyExc_BaseException, nullptr));
    });
    if (!type.ok()) {  // the filler fails internally rather than returning an error
        fail_internal("PanicException class unavailable");
    }
    return type.value();
}

void fail_internal(std::string message) {
    // PySys_FormatStderr keeps any pending exception and does not truncate.
    PySys_FormatStderr("_quorix_core: internal failure: %s\n", message.c_str());
    throw InternalFailure(std::move(message));
}

void resume_internal_failure(std::string message) {
    throw InternalFailure(std::move(message));
}

void fail_python_api_call() {
    if (PyErr_Occurred() != nullptr) {
        // Prints the pending exception, which also clears it, so the report shows why the call
        // failed.
        PyErr_Print();
    }
    fail_internal("Python API call failed");
}

void abort_uncaught_panic() noexcept {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    // Flushed by hand because abort does not promise to flush stdio buffers.
    std::fflush(stderr);
    std::abort();
}

}  // namespace quorix
