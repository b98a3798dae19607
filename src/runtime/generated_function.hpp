// Python functions made from source the module writes itself. Their frame is
// kept out of the tracebacks of the exceptions that pass through it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "runtime/error_result.hpp"
#include "runtime/ref.hpp"

namespace quorix {

struct GeneratedFunction {
    OwnedRef function;
    OwnedRef code;  // the function's code object, which tells its frame apart
};

inline int visit_references_of(const GeneratedFunction& generated, visitproc visit, void* arg) noexcept {
    if (int stop = visit_reference(generated.function, visit, arg)) {
        return stop;
    }
    return visit_reference(generated.code, visit, arg);
}

// Runs `source`, which defines the function `name`, with `globals` (filled by
// the caller; the builtins are added) and returns it. Nothing when the
// interpreter had no memory or stack left; any other exception (a signal
// handler's) is the error.
Result<std::optional<GeneratedFunction>> define_function(const std::string& source, const char* name,
                                                         BorrowedRef globals);

// Calls the function with the borrowed positional arguments. An exception it
// raises loses the function's own traceback entry, whose line goes to
// `failed_line` (0 where none was).
Result<OwnedRef> call_generated(const GeneratedFunction& function, PyObject* const* arguments, std::size_t count,
                                long& failed_line);

// The line of the function's innermost frame on the calling thread's stack; 0 where it has none.
long running_line(const GeneratedFunction& function);

}  // namespace quorix
