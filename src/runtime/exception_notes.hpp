// Notes on exceptions (PEP 678): lines that tracebacks show under the message,
// kept in the exception's `__notes__` list. From 3.11 the interpreter shows
// them; on earlier versions the list is set all the same, for code that reads it.
#pragma once

#include <string_view>

#include "runtime/error_result.hpp"

namespace quorix {

// The error with `note` added to its exception, made now if it was deferred,
// unless one of the exception's notes already begins with `prefix`. An
// exception that refuses a note (its `__notes__` is not a list, or cannot be
// read or set) passes on unchanged, and so does an internal failure.
ErrorResult with_note(ErrorResult error, std::string_view note, std::string_view prefix);

}  // namespace quorix
