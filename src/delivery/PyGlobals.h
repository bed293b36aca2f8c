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
    PyObject* call_soon_threadsafe = nullptr;
    PyObject* is_closed = nullptr;
    PyObject* done = nullptr;
    PyObject* stat_result = nullptr;     ///< os.stat_result
    PyObject* statvfs_result = nullptr;  ///< os.statvfs_result
    PyObject* getswitchinterval = nullptr;  ///< sys.getswitchinterval

    /// Fills every entry; throws nanobind::python_error when a lookup fails.
    void fill();
};

/// The one process-wide set.
extern PyGlobals py_globals;

}  // namespace quillmar
