// Internal failures: the module's own faults (a poisoned container lock, an
// interpreter call failing where there is no error path, a PanicException taken
// up from Python code). They unwind as a C++ exception, running every clean-up,
// until an entry guard turns them into a PanicException.
#pragma once

#include <exception>
#include <string>

#include "runtime/capabilities.hpp"

namespace quorix {

class InternalFailure final : public std::exception {
public:
    explicit InternalFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Writes the standard-error report of a new internal failure, then unwinds.
[[noreturn]] void fail_internal(std::string message);

// Unwinds without a report of its own (the caller already wrote one).
[[noreturn]] void resume_internal_failure(std::string message);

// The interpreter could not create an object the module needs: print the
// pending exception, then fail with "Python API call failed".
[[noreturn]] void fail_python_api_call();

// Raising an exception at an entry failed: nothing sound is left to do.
[[noreturn]] void abort_uncaught_panic() noexcept;

// PanicException carries an internal failure out: a BaseException, so that
// `except Exception` lets it pass. Null until a failure needed it.
PyObject* panic_exception_type_if_created() noexcept;
// Created on first use; an internal failure if it cannot be.
PyObject* panic_exception_type();

}  // namespace quorix
