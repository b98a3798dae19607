// Conversions of Python argument objects into the core's values, and the
// TypeErrors they raise.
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

inline bool is_str(PyObject* object) noexcept {
    // An exact `str` needs no call into the interpreter to tell.
    return Py_TYPE(object) == &PyUnicode_Type || (PyType_GetFlags(Py_TYPE(object)) & Py_TPFLAGS_UNICODE_SUBCLASS) != 0;
}

// The text of a single key argument (resolve, get_cached, set_cached,
// get_provider_info), held for the length of one call: a view into the `str`'s
// own cached UTF-8 where it lends it (the caller keeps the argument alive for
// the whole call), else an encoded copy, which the holder owns.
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

// The common case of `convert_key`, for the hottest entries: an exact `str`
// whose UTF-8 the limited API can lend (3.10 on). True with `text` set; false
// where `convert_key` must run (it then reports any error itself).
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
    // Its __iter__ and __next__ may be Python code, during which the thread
    // may be ended.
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

// Calls `reserve(hint)` with a bounded length hint, if there is one, then
// `visit(item)` (a borrowed item, returning a Status) for each item of a
// sequence of keys in order, stopping at the first error.
template <class Reserve, class Visit>
Status for_each_key_item(PyObject* object, Reserve&& reserve, Visit&& visit) {
    QUORIX_LET(hint, detail::open_key_sequence(object));
    if (hint >= 0) {
        // Only a hint: a sequence may report any length, so never trust it far.
        constexpr Py_ssize_t largest_reservation = 1 << 16;
        reserve(static_cast<std::size_t>(hint < largest_reservation ? hint : largest_reservation));
    }
    if (Py_TYPE(object) == &PyList_Type || Py_TYPE(object) == &PyTuple_Type) {
        // Visiting an item runs no Python code (a key is converted, or refused
        // and the walk ends).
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

// UTF-8 text of `str(object)`, lone surrogates escaped, or nothing if that
// fails (the error is cleared). For reports on standard error only: messages
// raised to Python keep the `str` itself.
bool str_of(PyObject* object, std::string& text);

}  // namespace quorix
