#include "core/failure_note.hpp"

#include <algorithm>
#include <list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/compiled_resolution.hpp"
#include "runtime/internal_failure.hpp"

namespace quorix::core {
namespace {

constexpr std::string_view note_prefix = "Resolution path: ";

using Keys = std::vector<std::string_view>;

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

// Adds the note unless the exception holds one already; false with the
// interpreter's error set, or where the exception's notes are not a list.
bool add_note(PyObject* exception, std::string_view note) {
    OwnedRef text = OwnedRef::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
    OwnedRef start =
        OwnedRef::steal(PyUnicode_FromStringAndSize(note_prefix.data(), static_cast<Py_ssize_t>(note_prefix.size())));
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

// A plan's path at its step under way, outermost first.
void add_plan_path(const Plan& plan, std::uint32_t current, Keys& keys) {
    const std::size_t outermost = keys.size();
    plan.each_on_path(current, [&](const PlanStep& step) { keys.push_back(step.step_key()); });
    std::reverse(keys.begin() + static_cast<std::ptrdiff_t>(outermost), keys.end());
}

// The path of a resolution under way that a nested one was called from; a
// compiled function's is that of the line it is at, whose keys `held` keeps.
void add_enclosing_path(const ResolutionState& state, Keys& keys, std::list<std::vector<std::string>>& held) {
    if (state.plan != nullptr) {
        add_plan_path(*state.plan, state.current, keys);
    } else if (state.function != nullptr &&
               !held.emplace_back(path_at_line(*state.function, running_line(*state.function))).empty()) {
        keys.insert(keys.end(), held.back().begin(), held.back().end());
    } else if (state.record != nullptr) {
        keys.push_back(state.record->key);
    }
}

// The failed resolution's own path, from what it left behind.
void add_own_path(const ResolutionState& state, const PreparedResolution& prepared, Keys& keys) {
    if (!state.failed_path.empty()) {
        keys.insert(keys.end(), state.failed_path.begin(), state.failed_path.end());
    } else if (state.plan != nullptr) {
        add_plan_path(*state.plan, state.current, keys);
    } else if (prepared.record) {
        keys.push_back(prepared.record->key);
    }
}

void add_joined(std::string& note, Keys::const_iterator begin, Keys::const_iterator end) {
    for (auto key = begin; key != end; ++key) {
        if (key != begin) {
            note += " -> ";
        }
        note += *key;
    }
}

std::string note_of(const Keys& keys) {
    std::string note(note_prefix);
    add_joined(note, keys.begin(), keys.end());
    // The last key met again: the path closes a cycle there.
    auto first = std::find(keys.begin(), keys.end() - 1, keys.back());
    if (first != keys.end() - 1) {
        note += " (cycle: ";
        add_joined(note, first, keys.end());
        note += ')';
    }
    return note;
}

}  // namespace

ErrorResult noted_failure(ErrorResult error, ActiveResolution& active, const PreparedResolution& prepared) {
    ResolutionState& state = active.state();
    std::string note;
    try {
        std::vector<const ResolutionState*> enclosing;
        for (const ResolutionState* each = state.older; each != nullptr; each = each->older) {
            // Another container's resolutions are left out: their keys are not this one's.
            if (each->context == state.context && each->container == state.container) {
                enclosing.push_back(each);
            }
        }
        std::list<std::vector<std::string>> held;  // what `keys` views, where nothing else holds it
        Keys keys;
        std::for_each(enclosing.rbegin(), enclosing.rend(),
                      [&](const ResolutionState* each) { add_enclosing_path(*each, keys, held); });
        const std::size_t enclosing_keys = keys.size();
        add_own_path(state, prepared, keys);
        if (keys.size() > enclosing_keys) {
            note = note_of(keys);
        }
    } catch (const std::bad_alloc&) {
        note.clear();  // no memory for a note: the error goes on without one
    }
    state.failed_path.clear();
    PyObject* panic_type = panic_exception_type_if_created();
    if (note.empty() || (panic_type != nullptr && error.type() == panic_type)) {
        return error;
    }
    if (error.is_deferred()) {
        std::move(error).raise();
        error = take_current_exception();
    }
    if (PyObject* exception = error.exception(); exception != nullptr && !add_note(exception, note)) {
        PyErr_Clear();  // refused: it passes on as it came
    }
    return error;
}

}  // namespace quorix::core
