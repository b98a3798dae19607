#include "core/container_inner.hpp"

#include <string>

namespace quorix::core {

ErrorResult key_error(PyObject* type, const char* before, std::string_view key, const char* after) {
    std::string message = before;
    message.append(key);
    message += after;
    return ErrorResult::deferred(type, std::move(message));
}

ErrorResult missing_provider_error(std::string_view key) {
    return key_error(PyExc_KeyError, "No provider registered for key: ", key);
}

ErrorResult cycle_error(std::string_view key) {
    return key_error(PyExc_RuntimeError, "Dependency cycle detected at key: ", key);
}

ErrorResult async_provider_error(std::string_view key) {
    return key_error(PyExc_RuntimeError, "Provider for key '", key, "' is async and requires async resolution");
}

}  // namespace quorix::core
