#include "runtime/exception_notes.hpp"

#include "runtime/panic_exception.hpp"

namespace quorix {
namespace {

// Whether an item of `notes` (a list) is a `str` beginning with `prefix`.
bool holds_note_beginning(PyObject* notes, PyObject* prefix) {
    const Py_ssize_t count = PyList_Size(notes);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* note = PyList_GetItem(notes, i);
        if (note != nullptr && PyUnicode_Check(note) && PyUnicode_Tailmatch(note, prefix, 0, PY_SSIZE_T_MAX, -1) == 1) {
            return true;
        }
    }
    PyErr_Clear();  // an item that cannot be compared is not one of these
    return false;
}

// Adds the note; false with the interpreter's error set, or where the
// exception's notes are not a list.
bool add_note(PyObject* exception, std::string_view note, std::string_view prefix) {
    OwnedRef text = OwnedRef::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
    OwnedRef start =
        OwnedRef::steal(PyUnicode_FromStringAndSize(prefix.data(), static_cast<Py_ssize_t>(prefix.size())));
    // Interned: the type's attribute cache keeps the name it looked up, and
    // a fresh `str` per call would pile up there.
    OwnedRef name = OwnedRef::steal(PyUnicode_InternFromString("__notes__"));
    if (!text || !start || !name) {
        return false;
    }
    OwnedRef notes = OwnedRef::steal(PyObject_GetAttr(exception, name.get()));
    if (!notes) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return false;
        }
        PyErr_Clear();
        OwnedRef fresh = OwnedRef::steal(PyList_New(1));
        if (!fresh) {
            return false;
        }
        PyList_SetItem(fresh.get(), 0, text.release());
        return PyObject_SetAttr(exception, name.get(), fresh.get()) == 0;
    }
    if (!PyList_Check(notes.get())) {
        return false;
    }
    return holds_note_beginning(notes.get(), start.get()) || PyList_Append(notes.get(), text.get()) == 0;
}

}  // namespace

ErrorResult with_note(ErrorResult error, std::string_view note, std::string_view prefix) {
    PyObject* panic_type = panic_exception_type_if_created();
    if (panic_type != nullptr && error.type() == panic_type) {
        return error;
    }
    if (error.is_deferred()) {
        std::move(error).raise();
        error = take_current_exception();
    }
    if (PyObject* exception = error.exception(); exception != nullptr && !add_note(exception, note, prefix)) {
        PyErr_Clear();  // refused: it passes on as it came
    }
    return error;
}

}  // namespace quorix
