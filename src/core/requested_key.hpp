// A key as the binding hands it to the core, once per key (the core never goes back
// to the argument): its text, the object it came as, the kept requests' entry for it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/capabilities.hpp"

namespace quorix::core {

struct KeptRequest;

// The kept requests' entry (null: none) for a single exact `str`, looked up before the
// container was taken: it stands only while the registry is still at `generation` (records
// are released only by changes that move it); 0 (never a registry's): not looked up.
struct KeptAnswer {
    KeptRequest* entry = nullptr;
    std::uint64_t generation = 0;
};

struct RequestedKey {
    std::string_view text;  // UTF-8, valid for the whole request
    // The exact `str` the key came as, kept alive by the caller for the whole
    // request; null for any other object (a subclass instance could carry anything).
    PyObject* exact_str = nullptr;
    KeptAnswer kept;
};

using RequestedKeys = std::span<const RequestedKey>;

}  // namespace quorix::core
