/*
 * Builds the core's error messages from the prefix, the key and the suffix, as one deferred error
 * of the given Python type.
 */
#include "core/container_inner.hpp"

#include <string>

namespace quorix::core {

ErrorResult key_error(PyObject* type, const char* before, std::string_view key, const char* after) {
    std::string message = before;
    // The key is a string_view and need not end in a null, so it is appended by its length.
    message.append(key);
    message += after;
    return ErrorResult::deferred(type, std::move(message));
}

}  // namespace quorix::core
