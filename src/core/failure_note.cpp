#include "core/failure_note.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/internal_failure.hpp"

namespace quorix::core {
namespace {

constexpr std::string_view note_prefix = "Resolution path: ";
// Longer paths (and cycles) show their first and last halves of this many
// keys and how many lie between, so a note stays a few lines long.
constexpr std::size_t shown_keys = 20;

// A key on the path, with the container whose key it is.
struct PathKey {
    std::string_view text;
    const void* container;
};
using Keys = std::vector<PathKey>;

// Puts `note` in place of the "Resolution path" note an earlier failure of
// the same object left, or adds it; false with the interpreter's error set,
// or where the exception's notes are not a list.
bool put_note(PyObject* exception, std::string_view note) {
    OwnedRef text = OwnedRef::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
    OwnedRef start =
        OwnedRef::steal(PyUnicode_FromStringAndSize(note_prefix.data(), static_cast<Py_ssize_t>(note_prefix.size())));
    // Interned: a fresh `str` per call would pile up in the type's attribute cache.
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
    const Py_ssize_t count = PyList_Size(notes.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* earlier = PyList_GetItem(notes.get(), i);
        if (earlier != nullptr && PyUnicode_Check(earlier) &&
            PyUnicode_Tailmatch(earlier, start.get(), 0, PY_SSIZE_T_MAX, -1) == 1) {
            return PyList_SetItem(notes.get(), i, text.release()) == 0;
        }
        PyErr_Clear();  // an item that cannot be compared is not such a note
    }
    return PyList_Append(notes.get(), text.get()) == 0;
}

// The path of a resolution, outermost first: the keys `listed`, if any (where a
// compiled function's line is, kept as a nested one began; where a failure left
// no trace in a plan), else its plan's at the step under way, else `record`'s.
void add_path(const ResolutionState& state, const std::vector<std::string>* listed, const Provider* record,
              Keys& keys) {
    const std::size_t outermost = keys.size();
    if (listed != nullptr && !listed->empty()) {
        for (const std::string& key : *listed) {
            keys.push_back({key, state.container});
        }
    } else if (state.plan != nullptr) {
        state.plan->each_on_path(state.current, [&](const PlanStep& step) {
            keys.push_back({step.step_key(), state.container});
        });
        std::reverse(keys.begin() + static_cast<std::ptrdiff_t>(outermost), keys.end());
    } else if (record != nullptr) {
        keys.push_back({record->key, state.container});
    }
}

// Writes keys [begin, end) joined by arrows; a key of another container than
// the one before it is marked, as is the way back to the first call's one.
// A long run shows its ends and how many keys lie between.
void add_joined(std::string& note, Keys::const_iterator begin, Keys::const_iterator end, const void* first) {
    const auto count = static_cast<std::size_t>(end - begin);
    const std::size_t half = shown_keys / 2;
    const void* previous = first;
    for (std::size_t i = 0; i < count; ++i) {
        if (count > shown_keys && i == half) {
            note += " -> ... (";
            note += std::to_string(count - shown_keys);
            note += " more keys) ...";
            i = count - half;
        }
        const PathKey& key = begin[static_cast<std::ptrdiff_t>(i)];
        if (i != 0) {
            note += " -> ";
        }
        if (key.container != previous) {
            note += key.container == first ? "[first container] " : "[another container] ";
            previous = key.container;
        }
        note += key.text;
    }
}

std::string note_of(const Keys& keys) {
    const void* first = keys.front().container;
    std::string note(note_prefix);
    add_joined(note, keys.begin(), keys.end(), first);
    // The last key met again in its container: the path closes a cycle there.
    const PathKey& last = keys.back();
    auto again = std::find_if(keys.begin(), keys.end() - 1, [&](const PathKey& key) {
        return key.container == last.container && key.text == last.text;
    });
    if (again != keys.end() - 1) {
        note += " (cycle: ";
        add_joined(note, again, keys.end(), again->container);
        note += ')';
    }
    return note;
}

}  // namespace

ErrorResult noted_failure(ErrorResult error, ActiveResolution& active, const PreparedResolution& prepared) {
    ResolutionState& state = active.state();
    // The resolutions this one is nested in (it runs in one of their
    // providers), of every container, innermost first.
    std::vector<ResolutionState*> enclosing;
    std::string note;
    try {
        for (ResolutionState* each = state.older; each != nullptr; each = each->older) {
            if (each->context == state.context) {
                enclosing.push_back(each);
            }
        }
        Keys keys;
        for (auto each = enclosing.rbegin(); each != enclosing.rend(); ++each) {
            add_path(**each, (*each)->function != nullptr ? &(*each)->line_path : nullptr, (*each)->record, keys);
        }
        const std::size_t enclosing_keys = keys.size();
        add_path(state, &state.failed_path, prepared.record.get(), keys);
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
    PyObject* exception = error.exception();
    // A resolution nested in this one named the whole path already.
    if (exception == nullptr || exception == state.noted_by_nested.get()) {
        return error;
    }
    if (!put_note(exception, note)) {
        PyErr_Clear();  // refused: it passes on as it came
    }
    // The resolutions this one is nested in see the exception pass through
    // their provider next: it holds their paths already.
    for (ResolutionState* each : enclosing) {
        each->noted_by_nested = OwnedRef::share(exception);
    }
    return error;
}

}  // namespace quorix::core
