/*
 * Turns Python arguments into the core's key texts, booleans and key lists, and builds the
 * TypeErrors these conversions report. convert_key either borrows a `str`'s cached UTF-8 or
 * encodes an owned copy. convert_text and convert_text_list build on it; the list goes through
 * for_each_key_item once open_key_sequence has refused a bare `str` or a non-sequence.
 * convert_bool accepts an exact `bool`, or a numpy boolean whose own __bool__ is then called.
 * Errors are deferred ErrorResults, and argument_error prefixes a TypeError with the parameter
 * name while keeping its cause.
 */
#include "python/conversions.hpp"

#include <algorithm>
#include <string>

#include "runtime/forced_unwind.hpp"
#include "runtime/objects.hpp"

namespace quorix {
namespace {

// Whether an attribute of `type` is the `str` `expected`; failures count as no.
bool type_attribute_is(PyObject* type, const char* attribute, std::initializer_list<const char*> expected) {
    // A failed lookup and a non-`str` value both answer false, and any pending error is cleared so
    // the caller can go on to the mismatch error.
    OwnedRef value = OwnedRef::steal(PyObject_GetAttrString(type, attribute));
    if (!value || !is_str(value.get())) {
        PyErr_Clear();
        return false;
    }
    // Any one candidate matches; the boolean check passes both bool_ and bool.
    for (const char* candidate : expected) {
        if (PyUnicode_CompareWithASCIIString(value.get(), candidate) == 0) {
            return true;
        }
    }
    PyErr_Clear();
    return false;
}

// numpy's boolean: its type's __bool__, bound to the object and called.
Result<bool> convert_numpy_bool(PyObject* object) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    // The attribute is read on the type, not the instance, so an instance attribute named __bool__
    // cannot stand in for the type's conversion.
    OwnedRef method = OwnedRef::steal(PyObject_GetAttrString(type, "__bool__"));
    if (!method) {
        // Only a missing attribute becomes the "does not define" TypeError; any other lookup
        // failure is returned as raised.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return take_current_exception();
        }
        PyErr_Clear();
        OwnedRef type_text = str_object_of(type);
        if (!type_text) {
            return ErrorResult::deferred(PyExc_TypeError, "object of type '' does not define a '__bool__' conversion");
        }
        return ErrorResult::deferred(
            PyExc_TypeError, created_object(PyUnicode_FromFormat("object of type '%U' does not define a '__bool__' conversion",
                                                                 type_text.get())));
    }
    // A descriptor (a function, a slot wrapper) is bound to the object first.
    // Its type's __get__ is read as an attribute, since slots of static types
    // cannot be read directly on every supported interpreter.
    OwnedRef getter = OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(method.get())), "__get__"));
    if (getter) {
        // Calls __get__(method, object, type) as instance attribute lookup would, giving a bound
        // method; it goes through call_interpreter because it may run Python code.
        OwnedRef bound = OwnedRef::steal(call_interpreter(
            [&] { return PyObject_CallFunctionObjArgs(getter.get(), method.get(), object, type, nullptr); }));
        if (!bound) {
            return take_current_exception();
        }
        method = std::move(bound);
    } else {
        // Without a __get__ the attribute is called as it stands.
        PyErr_Clear();
    }
    OwnedRef result = OwnedRef::steal(call_interpreter([&] { return PyObject_CallObject(method.get(), nullptr); }));
    if (!result) {
        return take_current_exception();
    }
    // The result must be exactly `bool`; an int such as 1 gets the PyBool mismatch error instead
    // of being truth-tested.
    if (Py_TYPE(result.get()) != &PyBool_Type) {
        return type_mismatch_error(result.get(), "PyBool");
    }
    return result.get() == Py_True;
}

}  // namespace

OwnedRef str_object_of(PyObject* object) {
    OwnedRef string = OwnedRef::steal(call_interpreter([object] { return PyObject_Str(object); }));
    if (!string) {
        // The error is cleared, so callers treat a failing __str__ as no text rather than a
        // pending exception.
        PyErr_Clear();
    }
    return string;
}

bool str_of(PyObject* object, std::string& text) {
    OwnedRef string = str_object_of(object);
    if (!string) {
        return false;
    }
    // backslashreplace writes a lone surrogate as a backslash escape, so encoding does not fail on
    // it.
    OwnedRef bytes = OwnedRef::steal(PyUnicode_AsEncodedString(string.get(), "utf-8", "backslashreplace"));
    if (!bytes) {
        PyErr_Clear();
        return false;
    }
    // The length comes from PyBytes_Size, so embedded NUL characters are kept.
    text.assign(PyBytes_AsString(bytes.get()), static_cast<size_t>(PyBytes_Size(bytes.get())));
    return true;
}

ErrorResult type_mismatch_error(PyObject* object, const char* target) {
    // A failed lookup or a non-`str` __qualname__ falls through to the fixed placeholder message
    // below.
    OwnedRef qualname = OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
    if (!qualname) {
        PyErr_Clear();
    } else if (is_str(qualname.get())) {
        return ErrorResult::deferred(PyExc_TypeError,
                                     created_object(PyUnicode_FromFormat("'%U' object cannot be converted to '%s'",
                                                                         qualname.get(), target)));
    }
    std::string message = "'<failed to extract type name>' object cannot be converted to '";
    message.append(target).append("'");
    return ErrorResult::deferred(PyExc_TypeError, std::move(message));
}

ErrorResult argument_error(const char* name, ErrorResult error) {
    // The type is compared by identity, so subclasses of TypeError and all other errors pass
    // unchanged.
    if (error.type() != PyExc_TypeError) {
        return error;
    }
    OwnedRef cause;
    OwnedRef text;  // the conversion's message as a `str`, when it is one
    // A deferred error already holds its message; a raised one only has an exception object, so
    // its cause and str() are read from it.
    if (error.is_deferred()) {
        cause = OwnedRef::share(error.cause());
        if (error.message_object() == nullptr) {
            // Plain text stays plain text: nothing is built before it is raised.
            std::string message = "argument '";
            // For the name key and the message M this gives "argument 'key': M", with the cause
            // carried over.
            message.append(name).append("': ").append(error.message());
            return ErrorResult::deferred(PyExc_TypeError, std::move(message), std::move(cause));
        }
        text = OwnedRef::share(error.message_object());
    } else {
        cause = OwnedRef::steal(PyException_GetCause(error.exception()));
        text = str_object_of(error.exception());
        // If str() of the exception fails, only the prefix is kept, still with the original cause.
        if (!text) {
            return ErrorResult::deferred(PyExc_TypeError, std::string("argument '") + name + "': ", std::move(cause));
        }
    }
    return ErrorResult::deferred(PyExc_TypeError,
                                 created_object(PyUnicode_FromFormat("argument '%s': %U", name, text.get())),
                                 std::move(cause));
}

Result<KeyArgument> convert_key(PyObject* object) {
    if (!is_str(object)) {
        return type_mismatch_error(object, "PyString");
    }
    // Where `str` lends UTF-8, the view points into the object's own cache and stays valid while
    // the caller keeps the argument alive.
    if constexpr (capability::str_lends_utf8) {
        Py_ssize_t size = 0;
        const char* data = capability::lent_utf8(object, &size);
        if (data == nullptr) {
            // A lone surrogate makes lending fail with the interpreter's UnicodeEncodeError, which
            // is returned as is.
            return take_current_exception();
        }
        return KeyArgument(KeyArgument::Text(data, static_cast<std::size_t>(size)));
    } else {
        // Encoding fails on the same lone surrogates; otherwise the copy owns its bytes.
        OwnedRef bytes = OwnedRef::steal(PyUnicode_AsUTF8String(object));
        if (!bytes) {
            return take_current_exception();
        }
        const char* data = PyBytes_AsString(bytes.get());
        const Py_ssize_t size = PyBytes_Size(bytes.get());
        if (data == nullptr || size < 0) {
            return take_current_exception();
        }
        return KeyArgument(KeyArgument::Text(data, static_cast<std::size_t>(size)));
    }
}

Result<core::KeyText> convert_text(PyObject* object) {
    // Errors, the PyString mismatch included, come from convert_key unchanged; the text is then
    // moved into owned key text.
    QUORIX_LET(key, convert_key(object));
    return std::move(key).into_key_text();
}

Result<bool> convert_bool(PyObject* object) {
    if (Py_TYPE(object) == &PyBool_Type) {
        return object == Py_True;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    // Both the module and the name must match, so a type named bool_ from any other module is
    // refused.
    if (type_attribute_is(type, "__module__", {"numpy"}) && type_attribute_is(type, "__name__", {"bool_", "bool"})) {
        return convert_numpy_bool(object);
    }
    return type_mismatch_error(object, "PyBool");
}

Result<Py_ssize_t> detail::open_key_sequence(PyObject* object) {
    // A `str` is itself a sequence of `str`, so it is refused before PySequence_Check would accept
    // it.
    if (is_str(object)) {
        return ErrorResult::deferred(PyExc_TypeError, "Can't extract `str` to `Vec`");
    }
    if (!PySequence_Check(object)) {
        return type_mismatch_error(object, "Sequence");
    }
    // Its __len__ may be Python code, during which the thread may be ended.
    const Py_ssize_t hint = call_interpreter([object] { return PySequence_Size(object); });
    // A failed length is not an error: the hint stays negative, nothing is reserved, and the items
    // are still visited.
    if (hint < 0) {
        PyErr_Clear();
    }
    return hint;
}

Result<core::KeyList> convert_text_list(PyObject* object) {
    core::KeyList keys;
    // The reserve callback receives the capped hint; each item goes through convert_text, and the
    // first failure stops the walk and is returned.
    QUORIX_TRY(for_each_key_item(
        object, [&keys](std::size_t hint) { keys.reserve(hint); },
        [&keys](PyObject* item) -> Status {
            QUORIX_LET(key, convert_text(item));
            keys.push_back(std::move(key));
            return success();
        }));
    return keys;
}

}  // namespace quorix
