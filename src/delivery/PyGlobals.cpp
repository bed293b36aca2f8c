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
    func_attr = intern("__func__");
    call_soon_threadsafe = intern("call_soon_threadsafe");
    is_closed = intern("is_closed");
    done = intern("done");

    // Optional: without them, every future comes from the loop's own method.
    if (PyObject* base_events = PyImport_ImportModule("asyncio.base_events")) {
        if (PyObject* loop_class = PyObject_GetAttrString(base_events, "BaseEventLoop")) {
            base_create_future = PyObject_GetAttr(loop_class, create_future);
            Py_DECREF(loop_class);
        }
        Py_DECREF(base_events);
    }
    PyErr_Clear();
    if (PyObject* futures = PyImport_ImportModule("asyncio.futures")) {
        Future = PyObject_GetAttrString(futures, "Future");
        Py_DECREF(futures);
    }
    PyErr_Clear();
    loop_keyword = Py_BuildValue("(s)", "loop");
    if (loop_keyword == nullptr) throw nb::python_error();

    nb::object os = nb::steal(import("os"));
    stat_result = fetch(os.ptr(), "stat_result");
    statvfs_result = fetch(os.ptr(), "statvfs_result");
}

bool makes_plain_future(PyObject* method) noexcept {
    if (py_globals.base_create_future == nullptr || py_globals.Future == nullptr) return false;
    // The stable ABI has no view into a bound method, so its function is read as the
    // attribute; anything without one (a callable object, a partial) is not asyncio's.
    PyObject* function = PyObject_GetAttr(method, py_globals.func_attr);
    if (function == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool plain = function == py_globals.base_create_future;
    Py_DECREF(function);
    return plain;
}

PyObject* plain_future(PyObject* loop) noexcept {
    // What BaseEventLoop.create_future runs, `Future(loop=self)`, without the frame of
    // that Python method: most of the cost of a future.
    PyObject* args[] = {loop};
    return PyObject_Vectorcall(py_globals.Future, args, 0, py_globals.loop_keyword);
}

PyObject* new_future(PyObject* loop) noexcept {
    PyObject* method = PyObject_GetAttr(loop, py_globals.create_future);
    if (method == nullptr) return nullptr;
    PyObject* future = makes_plain_future(method) ? plain_future(loop) : PyObject_CallNoArgs(method);
    Py_DECREF(method);
    return future;
}

}  // namespace quillmar
