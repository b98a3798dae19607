/*
 * Collects a batch's converted keys, each paired with a held reference to its item: the first
 * eight in inline arrays, any further keys in heap vectors. fill_key_batch drives it by calling
 * reserve with the capped length hint, then add for each item in order, then finish. Where `str`
 * lends UTF-8, each text points into its item; otherwise the texts are owned copies whose views
 * are set only in finish.
 */
#include "python/key_batch.hpp"

#include <algorithm>
#include <utility>

#include "python/conversions.hpp"

namespace quorix {

// Moves what the batch holds in itself to the heap, with room for `count` keys.
void KeyBatch::spill(std::size_t count) {
    items_.reserve(count);
    keys_.reserve(count);
    for (std::size_t i = 0; i < count_; ++i) {
        items_.push_back(std::move(inline_items_[i]));
        keys_.push_back(inline_keys_[i]);
    }
    spilled_ = true;
}

void KeyBatch::reserve(std::size_t count) {
    // Up to eight keys stay inline; a larger hint spills to the heap at once with that capacity.
    if (count > inline_count) {
        spill(count);
    }
    if constexpr (!capability::str_lends_utf8) {
        copies_.reserve(count);
    }
}

void KeyBatch::add(PyObject* item, KeyArgument key) {
    PyObject* exact_str = Py_TYPE(item) == &PyUnicode_Type ? item : nullptr;
    core::RequestedKey requested{{}, exact_str, {}};
    if constexpr (capability::str_lends_utf8) {
        requested.text = key.text();
    } else {
        copies_.push_back(std::move(key).into_key_text());
    }
    // The ninth key spills the eight inline keys into vectors sized for sixteen; every later key
    // goes to the heap.
    if (!spilled_ && count_ == inline_count) {
        spill(2 * inline_count);
    }
    if (spilled_) {
        items_.push_back(OwnedRef::share(item));
        keys_.push_back(requested);
    } else {
        inline_items_[count_] = OwnedRef::share(item);
        inline_keys_[count_] = requested;
    }
    ++count_;
}

void KeyBatch::finish() noexcept {
    if constexpr (!capability::str_lends_utf8) {
        // Only now: a copy's text may move while the copies grow.
        core::RequestedKey* keys = spilled_ ? keys_.data() : inline_keys_.data();
        for (std::size_t i = 0; i < count_; ++i) {
            // Each key's view is set to its copy only now, since no more copies will be added.
            keys[i].text = copies_[i];
        }
    }
}

Status fill_key_batch(PyObject* object, KeyBatch& batch) {
    QUORIX_TRY(for_each_key_item(
        object, [&batch](std::size_t hint) { batch.reserve(hint); },
        [&batch](PyObject* item) -> Status {
            QUORIX_LET(key, convert_key(item));
            batch.add(item, std::move(key));
            return success();
        }));
    batch.finish();
    return success();
}

}  // namespace quorix
