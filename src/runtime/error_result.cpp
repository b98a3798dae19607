/*
 * Moves exceptions between the interpreter and ErrorResult values. take_current_exception fetches
 * and normalises the pending exception through fetch_raised_exception and keeps it as a fetched
 * error, unless its type is the PanicException class, which is printed and resumed as an internal
 * failure. raise restores a fetched error unchanged; for a deferred one it sets the message,
 * normalises the result and attaches the stored cause.
 */
#include "runtime/error_result.hpp"

#include "runtime/fault_injection.hpp"
#include "runtime/internal_failure.hpp"
#include "runtime/objects.hpp"

namespace quorix {

ErrorResult no_exception_set_error() {
    return ErrorResult::deferred(PyExc_SystemError, "attempted to fetch exception but none was set");
}

void ErrorResult::raise() && {
    if (!is_deferred_) {
        PyErr_Restore(type_.release(), value_.release(), traceback_.release());
        return;
    }
    // A message already built as a `str` is used as it stands; only plain text is converted here,
    // with its size passed so embedded null bytes survive.
    OwnedRef message = std::move(message_object_);
    if (!message) {
        const auto size = static_cast<Py_ssize_t>(message_.size());
        message = created_object(fault::armed("raise_argument") ? fault::no_memory()
                                                                : PyUnicode_FromStringAndSize(message_.data(), size));
    }
    PyErr_SetObject(type_.get(), message.get());
    // Normalised now: the caller catches an instance of the message, with its cause.
    auto [type, value, traceback] = fetch_raised_exception();
    // The cause is attached only when normalisation produced an instance; otherwise it is released
    // along with this error.
    if (value && value_) {
        PyException_SetCause(value.get(), value_.release());  // steals the cause
    }
    PyErr_Restore(type.release(), value.release(), traceback.release());
}

RaisedException fetch_raised_exception() {
    PyObject* raw_type = nullptr;
    PyObject* raw_value = nullptr;
    PyObject* raw_traceback = nullptr;
    PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
    if (raw_type != nullptr) {
        // Normalising turns a bare type and argument into an instance, so a caller's `value` is an
        // exception object.
        PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
    }
    return {OwnedRef::steal(raw_type), OwnedRef::steal(raw_value), OwnedRef::steal(raw_traceback)};
}

ErrorResult take_current_exception() {
    auto [type, value, traceback] = fetch_raised_exception();
    if (!type) {
        return no_exception_set_error();
    }
    PyObject* panic_type = panic_exception_type_if_created();
    // Until the panic class exists nothing can match it, so every exception is returned as
    // fetched.
    if (panic_type == nullptr || type.get() != panic_type) {
        return ErrorResult::fetched(std::move(type), std::move(value), std::move(traceback));
    }
    // A PanicException raised by Python code we called: an internal failure of
    // ours that travelled through Python. Report it, then keep unwinding.
    std::string message = "Unwrapped panic from Python code";
    if (value) {
        if (OwnedRef text = OwnedRef::steal(PyObject_Str(value.get()))) {
            if (OwnedRef bytes = OwnedRef::steal(PyUnicode_AsUTF8String(text.get()))) {
                message.assign(PyBytes_AsString(bytes.get()), static_cast<size_t>(PyBytes_Size(bytes.get())));
            }
        }
        // A message that cannot be converted leaves the default text, and its conversion error is
        // dropped.
        PyErr_Clear();
    }
    PySys_WriteStderr("_quorix_core: resuming an internal failure after a PanicException was fetched from Python code\n");
    PySys_WriteStderr("Python stack trace below:\n");
    PyErr_Restore(type.release(), value.release(), traceback.release());
    // Prints and clears the exception; 0 leaves the sys.last_* attributes unset.
    PyErr_PrintEx(0);
    resume_internal_failure(std::move(message));
}

}  // namespace quorix
