// The keys of a batch request (resolve_many, resolve_many_plan), converted
// before the container's lock is taken.
//
// The batch holds a reference to every item, so each key's text and `str`
// stay valid while providers run Python code that may change or drop the
// caller's sequence. From 3.10 a key's text is the UTF-8 the item caches in
// itself; at 3.9 the batch owns encoded copies. A few keys are held in the
// batch itself (a repeated small request allocates nothing), more on the heap.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "core/provider.hpp"
#include "core/requested_key.hpp"
#include "python/conversions.hpp"
#include "runtime/error_result.hpp"
#include "runtime/ref.hpp"

namespace quorix {

class KeyBatch {
public:
    KeyBatch() noexcept = default;
    KeyBatch(const KeyBatch&) = delete;
    KeyBatch& operator=(const KeyBatch&) = delete;
    core::RequestedKeys keys() const noexcept { return {key_data(), count_}; }

private:
    friend Status fill_key_batch(PyObject* object, KeyBatch& batch);
    static constexpr std::size_t inline_count = 8;
    void reserve(std::size_t count);
    void add(PyObject* item, KeyArgument key);
    void finish() noexcept;
    void spill(std::size_t count);
    const core::RequestedKey* key_data() const noexcept {
        return spilled_ ? keys_.data() : inline_keys_.data();
    }
    std::size_t count_ = 0;
    bool spilled_ = false;
    std::array<OwnedRef, inline_count> inline_items_;
    std::array<core::RequestedKey, inline_count> inline_keys_;
    std::vector<OwnedRef> items_;
    std::vector<core::RequestedKey> keys_;
    core::KeyList copies_;  // the texts, where a `str` does not lend its own
};

// Fills an empty `batch` with a sequence of `str` (but not a `str` itself),
// with the errors and in the order of the conversion to a list of key texts.
Status fill_key_batch(PyObject* object, KeyBatch& batch);

}  // namespace quorix
