#include "runtime/generated_function.hpp"

#include <string>

#include "runtime/internal_failure.hpp"
#include "runtime/objects.hpp"

namespace quorix {
namespace {

// Takes the exception a call of the generated function raised, without the
// function's entry at the head of its traceback, whose line goes to `failed_line`.
ErrorResult take_exception_raised_through(PyObject* code, long& failed_line) {
    auto [type, value, traceback] = fetch_raised_exception();
    if (!type) {
        return no_exception_set_error();
    }
    OwnedRef frame = traceback ? OwnedRef::steal(PyObject_GetAttrString(traceback.get(), "tb_frame")) : OwnedRef();
    OwnedRef frame_code = frame ? OwnedRef::steal(PyObject_GetAttrString(frame.get(), "f_code")) : OwnedRef();
    if (!frame_code) {
        PyErr_Clear();  // an entry we cannot read is not ours to drop
    } else if (frame_code.get() == code) {
        OwnedRef line = OwnedRef::steal(PyObject_GetAttrString(traceback.get(), "tb_lineno"));
        failed_line = line ? PyLong_AsLong(line.get()) : -1;
        if (failed_line < 0) {
            PyErr_Clear();  // 0 where it cannot be read
            failed_line = 0;
        }
        OwnedRef next = OwnedRef::steal(PyObject_GetAttrString(traceback.get(), "tb_next"));
        if (next) {
            traceback = next.get() == Py_None ? OwnedRef() : std::move(next);
            if (value) {
                // The exception carries its traceback too (and alone, from 3.12).
                PyException_SetTraceback(value.get(), traceback ? traceback.get() : Py_None);
            }
        } else {
            PyErr_Clear();
        }
    }
    PyErr_Restore(type.release(), value.release(), traceback.release());
    return take_current_exception();
}

constexpr long code_flag_nested = 0x0010;  // inspect.CO_NESTED, which the limited API does not name

// The function `name` of `module_code`, made from its code marked as nested,
// where top-level functions are freed late: else the globals that hold the
// providers' callables would outlive the records that dropped them. Through
// Python attributes alone (abi3t cannot see inside a code object). Null with
// the error set.
OwnedRef nested_function(PyObject* module_code, const char* name, BorrowedRef globals) {
    OwnedRef constants = OwnedRef::steal(PyObject_GetAttrString(module_code, "co_consts"));
    if (!constants || !PyTuple_Check(constants.get())) {
        return OwnedRef();
    }
    PyTypeObject* code_type = Py_TYPE(module_code);
    OwnedRef code;
    const Py_ssize_t count = PyTuple_Size(constants.get());
    for (Py_ssize_t i = 0; i < count && !code; ++i) {
        PyObject* constant = PyTuple_GetItem(constants.get(), i);
        if (Py_TYPE(constant) != code_type) {
            continue;
        }
        OwnedRef code_name = OwnedRef::steal(PyObject_GetAttrString(constant, "co_name"));
        if (!code_name) {
            return OwnedRef();
        }
        if (PyUnicode_CompareWithASCIIString(code_name.get(), name) == 0) {
            code = OwnedRef::share(constant);
        }
    }
    if (!code) {
        fail_internal(std::string("generated code defines no function ") + name);
    }
    OwnedRef flags = OwnedRef::steal(PyObject_GetAttrString(code.get(), "co_flags"));
    const long flag_bits = flags ? PyLong_AsLong(flags.get()) : -1;
    if (flag_bits == -1) {
        return OwnedRef();  // the error is set
    }
    OwnedRef replace = OwnedRef::steal(PyObject_GetAttrString(code.get(), "replace"));
    OwnedRef changes = OwnedRef::steal(Py_BuildValue("{s:l}", "co_flags", flag_bits | code_flag_nested));
    if (!replace || !changes) {
        return OwnedRef();
    }
    OwnedRef no_arguments = new_tuple(0);
    OwnedRef nested = OwnedRef::steal(PyObject_Call(replace.get(), no_arguments.get(), changes.get()));
    if (!nested) {
        return OwnedRef();
    }
    // Importing may run the module's Python code the first time.
    OwnedRef types = OwnedRef::steal(call_interpreter([] { return PyImport_ImportModule("types"); }));
    OwnedRef function_type = types ? OwnedRef::steal(PyObject_GetAttrString(types.get(), "FunctionType")) : OwnedRef();
    if (!function_type) {
        return OwnedRef();
    }
    return OwnedRef::steal(PyObject_CallFunctionObjArgs(function_type.get(), nested.get(), globals.get(), nullptr));
}

}  // namespace

long running_line(const GeneratedFunction& function) {
    OwnedRef sys = OwnedRef::steal(PyImport_ImportModule("sys"));
    OwnedRef frame = sys ? OwnedRef::steal(PyObject_CallMethod(sys.get(), "_getframe", nullptr)) : OwnedRef();
    long line = 0;
    while (frame && frame.get() != Py_None) {
        OwnedRef code = OwnedRef::steal(PyObject_GetAttrString(frame.get(), "f_code"));
        if (code && code.get() == function.code.get()) {
            OwnedRef number = OwnedRef::steal(PyObject_GetAttrString(frame.get(), "f_lineno"));
            line = number ? PyLong_AsLong(number.get()) : 0;
            break;
        }
        frame = OwnedRef::steal(PyObject_GetAttrString(frame.get(), "f_back"));
    }
    PyErr_Clear();  // a stack that cannot be read has no line to give
    return line > 0 ? line : 0;
}

Result<std::optional<GeneratedFunction>> define_function(const std::string& source, const char* name,
                                                         BorrowedRef globals) {
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
        return take_current_exception();
    }
    OwnedRef module_code = OwnedRef::steal(Py_CompileString(source.c_str(), "<resolution>", Py_file_input));
    GeneratedFunction made;
    if (module_code && capability::top_level_functions_freed_late) {
        made.function = nested_function(module_code.get(), name, globals);
        if (made.function) {
            made.code = OwnedRef::steal(PyObject_GetAttrString(made.function.get(), "__code__"));
        }
    } else if (module_code) {
        // Runs one `def`; a pending signal handler may run on the way.
        OwnedRef done = OwnedRef::steal(
            call_interpreter([&] { return PyEval_EvalCode(module_code.get(), globals.get(), globals.get()); }));
        if (done) {
            made.function = OwnedRef::share(PyDict_GetItemString(globals.get(), name));
            // Out of its globals, so that no cycle keeps it (and them) alive.
            if (made.function && PyDict_DelItemString(globals.get(), name) == 0) {
                made.code = OwnedRef::steal(PyObject_GetAttrString(made.function.get(), "__code__"));
            }
        }
    }
    if (!made.code) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError) || PyErr_ExceptionMatches(PyExc_RecursionError)) {
            PyErr_Clear();  // the caller does without the function
            return std::optional<GeneratedFunction>();
        }
        return take_current_exception();
    }
    return std::optional<GeneratedFunction>(std::move(made));
}

Result<OwnedRef> call_generated(const GeneratedFunction& function, PyObject* const* arguments, std::size_t count,
                                long& failed_line) {
    PyObject* callable = function.function.get();
    OwnedRef value = call_with_arguments(callable, arguments, count);
    if (!value) {
        failed_line = 0;
        return take_exception_raised_through(function.code.get(), failed_line);
    }
    return value;
}

}  // namespace quorix
