// The Python object `Container`: the object header, the list of weak
// references to it, then the payload.
#pragma once

#include <atomic>
#include <cstddef>

#include "core/container.hpp"
#include "runtime/error_result.hpp"

namespace quorix {

#if !QUORIX_OBJECT_LAYOUT_READABLE
// The object header's size differs between the GIL and free-threaded builds
// that load this one file: the container keeps its fields as the type's own
// data, with offsets relative to it.
struct ContainerDataHead {
    PyObject* weak_references;  // the interpreter's; null while there are none
};

struct ContainerData {
    ContainerDataHead head;
    core::Container payload;
};
static_assert(alignof(ContainerData) <= alignof(std::max_align_t), "type data is aligned for max_align_t only");

// Where the type's data begins in an instance: the same for every instance (the
// type cannot be subclassed), noted by each construction before other code can
// meet it, so that a method adds a fixed offset rather than asking the
// interpreter for the instance's type and then its data.
inline std::atomic<std::ptrdiff_t> container_data_offset{0};

inline ContainerData& container_data(PyObject* self) noexcept {
    return *reinterpret_cast<ContainerData*>(reinterpret_cast<char*>(self) +
                                             container_data_offset.load(std::memory_order_relaxed));
}

inline core::Container& payload_of(PyObject* self) noexcept {
    return container_data(self).payload;
}
#else
// The plain part, whose field offsets the interpreter is told.
struct ContainerHead {
    PyObject_HEAD
    PyObject* weak_references;  // the interpreter's; null while there are none
};

struct ContainerObject {
    ContainerHead head;
    core::Container payload;
};

inline core::Container& payload_of(PyObject* self) noexcept {
    return reinterpret_cast<ContainerObject*>(self)->payload;
}
#endif

// The `Container` type, created on first use and kept for the life of the process.
Result<PyObject*> container_type();

// The method table (in the order the type carries it).
extern PyMethodDef container_methods[];

}  // namespace quorix
