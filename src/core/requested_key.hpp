// A key as the core receives it from a caller: its text, the object it came
// as, and the entry the kept requests already gave for that object. The binding makes it
// once per key; the core reads it and never goes back to the argument.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/capabilities.hpp"

namespace quorix::core {

struct KeptRequest;

// The kept requests' entry for a single exact `str`, looked up before the
// container was taken (core/kept_requests.hpp). It stands only while the
// registry's generation is still `generation` (records are released only by
// changes that move it); generation 0 (never a registry's) means it was not
// looked up.
struct KeptAnswer {
    KeptRequest* entry = nullptr;  // null: no entry answered the object
    std::uint64_t generation = 0;
};

struct RequestedKey {
    // The key's UTF-8 text; valid for the whole request.
    std::string_view text;
    // The exact `str` the key was given as, kept alive by the caller for the
    // whole request so its request can be kept by identity; null for any
    // other object (a subclass instance could carry anything).
    PyObject* exact_str = nullptr;
    KeptAnswer kept;
};

using RequestedKeys = std::span<const RequestedKey>;

}  // namespace quorix::core
