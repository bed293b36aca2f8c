#include "backend/OpState.h"

#include <cerrno>
#include <cstdlib>

#include <nanobind/nanobind.h>

#include "config/BufferPool.h"
#include "delivery/PyGlobals.h"
#include "delivery/py_calls.h"

namespace nb = nanobind;

namespace quillmar {

void* OpState::data() const noexcept {
    if (has_view && view.buf != nullptr) return view.buf;
    if (result_bytes != nullptr) return bytes_data;
    if (buffer != nullptr) return static_cast<char*>(buffer->data) + data_shift;
    return heap_buffer != nullptr ? static_cast<char*>(heap_buffer) + data_shift : nullptr;
}

int OpState::goes_on(uint64_t last) noexcept {
    if (last == 0 || single_call) return 0;
    if (progress < length) return 1;
    if (!to_end) return 0;
    // Full: twice the room, as the built-in file's read of everything grows its buffer.
    const uint64_t grown = length * 2;
    void* more = grown > length ? std::realloc(heap_buffer, grown) : nullptr;
    if (more == nullptr) return -ENOMEM;
    heap_buffer = more;
    length = grown;
    return 1;
}

PyObject* error_class_for_errno(int error) noexcept {
    switch (error) {
        case EPERM:
        case EACCES:
        case EROFS:
            return py_globals.PermissionError;
        case ENOENT:
        case ENOTDIR:
            return py_globals.FileNotFoundError;
        case EEXIST:
            return py_globals.FileExistsError;
        case EINVAL:
            return py_globals.ValueError;
        default:
            return py_globals.OSError;
    }
}

PyObject* build_exception(PyObject* exc_class, int error, const char* message) noexcept {
    if (error == 0) return PyObject_CallFunction(exc_class, "s", message);
    return PyObject_CallFunction(exc_class, "is", error, message);
}

namespace {

// Calls future.<method>(arg); an error here means the future is not what the operation
// just created, which no caller can receive, so it is reported as unraisable.
void call_method_now(PyObject* future, PyObject* method, PyObject* arg) noexcept {
    PyObject* result = call_method(future, method, arg);
    if (result == nullptr)
        PyErr_WriteUnraisable(future);
    else
        Py_DECREF(result);
}

}  // namespace

void set_result_now(PyObject* future, PyObject* value) noexcept {
    call_method_now(future, py_globals.set_result, value);
}

void set_bytes_result_now(PyObject* future, const void* data, size_t length) noexcept {
    PyObject* bytes = PyBytes_FromStringAndSize(static_cast<const char*>(data), Py_ssize_t(length));
    if (bytes == nullptr) {
        // Out of memory: the future carries the MemoryError instead of staying pending.
        PyObject* exc = PyErr_GetRaisedException();
        call_method_now(future, py_globals.set_exception, exc);
        Py_XDECREF(exc);
        return;
    }
    set_result_now(future, bytes);
    Py_DECREF(bytes);
}

void set_exception_now(PyObject* future, PyObject* exc_class, int error, const char* message) noexcept {
    PyObject* exc = build_exception(exc_class, error, message);
    if (exc == nullptr) exc = PyErr_GetRaisedException();
    call_method_now(future, py_globals.set_exception, exc);
    Py_XDECREF(exc);
}

void raise_os_error(int error, const char* message, const char* filename) {
    PyObject* exc_class = error_class_for_errno(error);
    PyObject* exc = nullptr;
    if (filename != nullptr) {
        // Decoded as the os module decodes file names, so that a name made of bytes
        // that are not UTF-8 comes back as the str it was given as.
        PyObject* name = PyUnicode_DecodeFSDefault(filename);
        if (name != nullptr) exc = PyObject_CallFunction(exc_class, "isO", error, message, name);
        Py_XDECREF(name);
    } else {
        exc = PyObject_CallFunction(exc_class, "is", error, message);
    }
    if (exc != nullptr) {
        PyErr_SetObject(exc_class, exc);
        Py_DECREF(exc);
    }
    throw nb::python_error();
}

PyObject* failed_future(PyObject* loop, PyObject* exc_class, const char* message, int error) noexcept {
    if (loop != nullptr) {
        Py_INCREF(loop);
    } else {
        loop = PyObject_CallNoArgs(py_globals.get_running_loop);
        if (loop == nullptr) {
            // No running loop: the caller's null makes the binding layer raise this.
            PyErr_Clear();
            if (PyObject* exc = build_exception(exc_class, error, message)) {
                PyErr_SetObject(exc_class, exc);
                Py_DECREF(exc);
            }
            return nullptr;
        }
    }
    PyObject* future = new_future(loop);
    Py_DECREF(loop);
    if (future == nullptr) return nullptr;
    set_exception_now(future, exc_class, error, message);
    return future;
}

}  // namespace quillmar
