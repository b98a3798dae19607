// Conversions of Python arguments into the core's values, and their TypeErrors.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/provider.hpp"
#include "runtime/error_result.hpp"
#include "runtime/forced_unwind.hpp"
#include "runtime/objects.hpp"

namespace quorix {

inline bool is_str(PyObject* object) noexcept {  // an exact `str` without a call
    return Py_TYPE(object) == &PyUnicode_Type || (PyType_GetFlags(Py_TYPE(object)) & Py_TPFLAGS_UNICODE_SUBCLASS) != 0;
}

// The text of a single key argument, for one call: a view into the `str`'s own
// cached UTF-8 where it lends it (the caller keeps the argument alive for the
// call), else an encoded copy, which the holder owns.
class KeyArgument {
public:
    using Text = std::conditional_t<capability::str_lends_utf8, std::string_view, std::string>;
    explicit KeyArgument(Text text) noexcept : text_(std::move(text)) {}
    std::string_view text() const noexcept { return text_; }
    core::KeyText into_key_text() && { return core::KeyText(std::move(text_)); }

private:
    Text text_;
};

// A `str` (or subclass) as its whole UTF-8 text, NUL characters included. Not
// a `str`: the type-mismatch TypeError for "PyString"; lone surrogates: the
// interpreter's UnicodeEncodeError.
Result<KeyArgument> convert_key(PyObject* object);

// `convert_key`'s common case, for the hottest entries: an exact `str` whose
// UTF-8 the API lends (3.10 on). True with `text` set; false where
// `convert_key` must run (and report any error).
inline bool lend_exact_key_text([[maybe_unused]] PyObject* object, [[maybe_unused]] std::string_view& text) noexcept {
    if constexpr (capability::str_lends_utf8) {
        if (Py_TYPE(object) == &PyUnicode_Type) {
            Py_ssize_t size = 0;
            if (const char* data = capability::lent_utf8(object, &size); data != nullptr) {
                text = std::string_view(data, static_cast<std::size_t>(size));
                return true;
            }
            PyErr_Clear();  // lone surrogates: `convert_key` raises the error again
        }
    }
    return false;
}

// A `str` (or subclass) as owned UTF-8 key text; any character, NUL included.
Result<core::KeyText> convert_text(PyObject* object);
// Exactly `bool`, or numpy's boolean through its type's __bool__; no truth testing.
Result<bool> convert_bool(PyObject* object);
// A sequence of `str` (but not a `str` itself) as a list of key texts.
Result<core::KeyList> convert_text_list(PyObject* object);

namespace detail {
// The checks a sequence of keys passes before any item is read, then its
// length as a hint for reserving (negative when it has none).
Result<Py_ssize_t> open_key_sequence(PyObject* object);

// The items of any other sequence, through its iterator.
template <class Visit>
Status visit_iterated_items(PyObject* object, Visit& visit) {
    // Its __iter__ and __next__ may be Python code, where the thread may be ended.
    OwnedRef iterator = OwnedRef::steal(call_interpreter([object] { return PyObject_GetIter(object); }));
    if (!iterator) {
        return take_current_exception();
    }
    while (OwnedRef item = OwnedRef::steal(call_interpreter([&iterator] { return PyIter_Next(iterator.get()); }))) {
        QUORIX_TRY(visit(item.get()));
    }
    if (PyErr_Occurred() != nullptr) {
        return take_current_exception();
    }
    return success();
}
}  // namespace detail

// Calls `reserve(hint)` with a bounded length hint, if any, then `visit(item)`
// (borrowed, returning a Status) for each item of a sequence of keys in order,
// up to the first error.
template <class Reserve, class Visit>
Status for_each_key_item(PyObject* object, Reserve&& reserve, Visit&& visit) {
    QUORIX_LET(hint, detail::open_key_sequence(object));
    if (hint >= 0) {
        // Only a hint: a sequence may report any length, so never trust it far.
        constexpr Py_ssize_t largest_reservation = 1 << 16;
        reserve(static_cast<std::size_t>(hint < largest_reservation ? hint : largest_reservation));
    }
    if (Py_TYPE(object) == &PyList_Type || Py_TYPE(object) == &PyTuple_Type) {
        // Visiting an item runs no Python code (a key is converted, or refused).
        return for_each_item(object, visit);
    }
    return detail::visit_iterated_items(object, visit);
}

// "'<type qualname>' object cannot be converted to '<target>'", keeping every
// code point of the qualified name.
ErrorResult type_mismatch_error(PyObject* object, const char* target);
// A conversion error for the parameter `name`: an exact TypeError is replaced by
// "argument '<name>': <message>" keeping its cause; anything else passes.
ErrorResult argument_error(const char* name, ErrorResult error);
// Applies `convert` to an argument, with the argument-error rule on failure.
template <class Convert>
auto convert_argument(const char* name, PyObject* object, Convert&& convert) -> decltype(convert(object)) {
    auto converted = convert(object);
    if (!converted.ok()) {
        return argument_error(name, std::move(converted).error());
    }
    return converted;
}

// `str(object)`, or null if that fails (the error is cleared).
OwnedRef str_object_of(PyObject* object);
// The UTF-8 of `str(object)`, lone surrogates escaped; false if that fails (the
// error cleared). For standard error only: raised messages keep the `str`.
bool str_of(PyObject* object, std::string& text);

}  // namespace quorix
