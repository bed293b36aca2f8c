// Python objects looked up once at import and read on every hot path afterwards.
#pragma once

#include <Python.h>

namespace quillmar {

/// Strong references filled by the module body at import and never released.
///
/// Thread safety: written once, on the importing thread, before any other code of the
/// module can run; only read afterwards, by threads that hold the GIL.
struct PyGlobals {
    PyObject* OSError = nullptr;
    PyObject* FileNotFoundError = nullptr;
    PyObject* FileExistsError = nullptr;
    PyObject* PermissionError = nullptr;
    PyObject* ValueError = nullptr;
    PyObject* get_running_loop = nullptr;
    PyObject* InvalidStateError = nullptr;  ///< empty when asyncio.exceptions is missing
    PyObject* set_result = nullptr;
    PyObject* set_exception = nullptr;
    PyObject* create_future = nullptr;
    PyObject* func_attr = nullptr;  ///< "__func__", a bound method's function
    PyObject* call_soon_threadsafe = nullptr;
    PyObject* is_closed = nullptr;
    PyObject* done = nullptr;
    PyObject* stat_result = nullptr;     ///< os.stat_result
    PyObject* statvfs_result = nullptr;  ///< os.statvfs_result
    PyObject* getswitchinterval = nullptr;  ///< sys.getswitchinterval
    /// asyncio's BaseEventLoop.create_future and the Future class it makes; null when
    /// they cannot be found, and every future is then made by the loop's method.
    PyObject* base_create_future = nullptr;
    PyObject* Future = nullptr;
    PyObject* loop_keyword = nullptr;  ///< ("loop",), the keyword names of that call

    /// Fills every entry; throws nanobind::python_error when a lookup fails.
    void fill();
};

/// The one process-wide set.
extern PyGlobals py_globals;

/// Whether `method`, a loop's bound create_future, is asyncio's own, which makes a
/// Future of the loop and nothing else. Needs the GIL.
bool makes_plain_future(PyObject* method) noexcept;
/// A new future of `loop`, made as asyncio's create_future makes it; null with the error
/// set. Only for a loop whose create_future makes_plain_future. Needs the GIL.
PyObject* plain_future(PyObject* loop) noexcept;
/// A new future of `loop`, as loop.create_future() makes it; null with the error set.
/// Needs the GIL.
PyObject* new_future(PyObject* loop) noexcept;

}  // namespace quillmar
