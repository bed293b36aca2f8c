#include "delivery/PyGlobals.h"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace quillmar {

PyGlobals py_globals;

namespace {

// A new reference to `module.name`, or a thrown python_error.
PyObject* fetch(PyObject* module, const char* name) {
    PyObject* value = PyObject_GetAttrString(module, name);
    if (value == nullptr) throw nb::python_error();
    return value;
}

PyObject* import(const char* name) {
    PyObject* module = PyImport_ImportModule(name);
    if (module == nullptr) throw nb::python_error();
    return module;
}

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw nb::python_error();
    return s;
}

}  // namespace

void PyGlobals::fill() {
    nb::object builtins = nb::steal(import("builtins"));
    OSError = fetch(builtins.ptr(), "OSError");
    FileNotFoundError = fetch(builtins.ptr(), "FileNotFoundError");
    FileExistsError = fetch(builtins.ptr(), "FileExistsError");
    PermissionError = fetch(builtins.ptr(), "PermissionError");
    ValueError = fetch(builtins.ptr(), "ValueError");

    nb::object sys = nb::steal(import("sys"));
    getswitchinterval = fetch(sys.ptr(), "getswitchinterval");

    nb::object asyncio = nb::steal(import("asyncio"));
    get_running_loop = fetch(asyncio.ptr(), "get_running_loop");

    // Without asyncio.exceptions the drain simply treats no error as "already done".
    if (PyObject* exceptions = PyImport_ImportModule("asyncio.exceptions")) {
        InvalidStateError = PyObject_GetAttrString(exceptions, "InvalidStateError");
        Py_DECREF(exceptions);
    }
    PyErr_Clear();

    set_result = intern("set_result");
    set_exception = intern("set_exception");
    create_future = intern("create_future");
    call_soon_threadsafe = intern("call_soon_threadsafe");
    is_closed = intern("is_closed");
    done = intern("done");

    nb::object os = nb::steal(import("os"));
    stat_result = fetch(os.ptr(), "stat_result");
    statvfs_result = fetch(os.ptr(), "statvfs_result");
}

}  // namespace quillmar
