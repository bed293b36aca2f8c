// The module body: the globals cache, the class AsyncFile and the module functions.
#include <Python.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "delivery/PyGlobals.h"
#include "engine/create_backend.h"
#include "lifetime/ExitGate.h"
#include "module/control_functions.h"
#include "module/fs_functions.h"
#include "module/PyAsyncFile.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quillmar {
namespace {

constexpr const char* kConfigureDoc = R"(Configure quillmar with a dictionary of options.

Options:
    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)
    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)
    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)
    buffer_pool_max (int): Max cached buffers (default 512)
    buffer_size (int): Buffer size in bytes (default 65536)
    close_timeout_ms (int): Close timeout in ms (default 4000)
    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)
    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)
    enable_debug_log (bool): Enable debug logging (default False)

Example:
    >>> quillmar.configure({
    ...     "io_worker_count": 8,
    ...     "buffer_size": 131072,
    ...     "close_timeout_ms": 2000,
    ... })
)";

constexpr const char* kBackendInfoDoc = R"(Get current backend information.

Returns:
    Dictionary with keys:
        - platform: str ("windows", "linux", "macos", "posix")
        - backend: str ("iocp", "io_uring", "thread_pool")
        - is_truly_async: bool
        - description: str

Example:
    >>> info = quillmar.get_backend_info()
    >>> print(info)
    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...'}
)";

// A C string up to its first NUL, as every mode string is taken; a mode that cannot be
// encoded (a lone surrogate) raises the UnicodeEncodeError the built-in open raises.
std::string c_text(nb::str text) {
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), nullptr);
    if (utf8 == nullptr) throw nb::python_error();
    return std::string(utf8);
}

// A path encoded as os.fsencode encodes it, so that a name decoded from bytes that are
// not UTF-8 opens that same file. A path is refused, as the builtin open refuses it,
// when it holds a NUL: cutting it there would open a different file than the one named.
std::string path_text(nb::str path) {
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.ptr(), &bytes, &size) != 0) throw nb::python_error();
    if (std::strlen(bytes) != size_t(size)) throw nb::value_error("embedded null byte");
    return std::string(bytes, size_t(size));
}

// A read-only view of an object's buffer, released on every way out of the scope.
class BufferView {
public:
    explicit BufferView(PyObject* object) {
        if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    Py_buffer* get() noexcept { return &view_; }

private:
    Py_buffer view_;
};

// Hands an operation's new reference to Python, or raises the error it set.
nb::object result(PyObject* value) {
    if (value == nullptr) throw nb::python_error();
    return nb::steal(value);
}

// An integer argument (an int, or an object with __index__) as a 64-bit offset or size,
// as the built-in file takes it: TypeError for other objects, OverflowError beyond.
int64_t c_int64(nb::handle value) {
    long long v;
    if (PyLong_CheckExact(value.ptr())) {
        v = PyLong_AsLongLong(value.ptr());
    } else {
        nb::object index = nb::steal(PyNumber_Index(value.ptr()));
        if (!index.is_valid()) throw nb::python_error();
        v = PyLong_AsLongLong(index.ptr());
    }
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// An integer argument as a C int (whence); OverflowError beyond.
int c_int(nb::handle value) {
    const int64_t v = c_int64(value);
    if (v < INT_MIN || v > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        throw nb::python_error();
    }
    return int(v);
}

// Admits one call from Python for its whole length: once the interpreter exits, a call
// from another thread is refused, and that thread waits for the end (see ExitGate).
using Call = ExitGate::Required;

// An operation that takes no argument, admitted as every call is.
template <PyObject* (IOBackendBase::*Operation)()>
nb::object without_arguments(PyAsyncFile& f) {
    const Call call;
    return result((f.backend().*Operation)());
}

}  // namespace
}  // namespace quillmar

NB_MODULE(_quillmar, m) {
    using namespace quillmar;

    m.attr("__doc__") = "Cross-platform async file I/O module";

    // Every operation relies on these objects: an import that cannot find them fails
    // with the error that stopped it, rather than leaving a module that crashes later.
    py_globals.fill();
    install_engines();

    m.def(
        "cleanup",
        [] {
            const Call call;
            cleanup();
        },
        "Perform native cleanup (safe to call from Python atexit)");

    nb::class_<PyAsyncFile>(m, "AsyncFile")
        .def(
            "__init__",
            [](PyAsyncFile* self, nb::str path, nb::str mode) {
                const Call call;
                new (self) PyAsyncFile(create_backend(path_text(path), c_text(mode)));
            },
            "path"_a, "mode"_a = "rb")
        .def(
            "__init__",
            [](PyAsyncFile* self, int32_t fd, nb::str mode, bool owns_fd) {
                const Call call;
                // As the built-in file refuses it; a descriptor that is merely not open is
                // taken, and its operations fail with EBADF.
                if (fd < 0) throw nb::value_error("negative file descriptor");
                new (self) PyAsyncFile(create_backend(fd, c_text(mode), owns_fd));
            },
            "fd"_a, "mode"_a = "rb", "owns_fd"_a = false)
        .def(
            "read",
            [](PyAsyncFile& f, nb::handle size) {
                const Call call;
                return result(f.backend().read(c_int64(size)));
            },
            "size"_a = -1)
        .def("write",
             [](PyAsyncFile& f, nb::handle data) {
                 const Call call;
                 BufferView view(data.ptr());
                 // The backend copies what it needs, so the view goes when this call
                 // returns or throws, and the caller's buffer is free again.
                 return result(f.backend().write(view.get()));
             })
        .def(
            "seek",
            [](PyAsyncFile& f, nb::handle offset, nb::handle whence) {
                const Call call;
                return result(f.backend().seek(c_int64(offset), c_int(whence)));
            },
            "offset"_a, "whence"_a = 0)
        .def("flush", &without_arguments<&IOBackendBase::flush>)
        .def(
            "fsync",
            [](PyAsyncFile& f, bool datasync) {
                const Call call;
                return result(f.backend().sync(datasync));
            },
            "datasync"_a = false)
        .def("close", &without_arguments<&IOBackendBase::close>)
        .def("aclose", &without_arguments<&IOBackendBase::close_async>)
        .def("tell", &without_arguments<&IOBackendBase::tell>)
        .def(
            "truncate",
            [](PyAsyncFile& f, nb::handle size) {
                const Call call;
                return result(f.backend().truncate(c_int64(size)));
            },
            "size"_a)
        .def(
            "readinto",
            [](PyAsyncFile& f, nb::handle buf) {
                const Call call;
                return result(f.backend().readinto(buf.ptr()));
            },
            "buf"_a.none())
        .def("fileno", [](PyAsyncFile& f) { return f.backend().fileno(); })
        .def("seekable", [](PyAsyncFile& f) { return f.backend().seekable(); })
        .def("_close_impl", [](PyAsyncFile& f) {
            const Call call;
            f.backend()._close_impl();
        });

    add_fs_functions(m);

    m.def("set_handle_pool_limits", &set_handle_pool_limits, "max_per_key"_a, "max_total"_a,
          "Set handle pool max_per_key and max_total");
    m.def("drain_handle_pool", &drain_handle_pool,
          "Drain all cached handles from the pool (useful between benchmark rounds)");
    m.def("drain_buffer_pool", &drain_buffer_pool, "Drain all cached I/O buffers from the buffer pool");
    m.def("get_handle_pool_limits", &get_handle_pool_limits,
          "Get current handle pool limits as (max_per_key, max_total)");
    m.def("set_worker_count", &set_worker_count, "count"_a, "Set global IO worker count (cross-platform)");
    m.def("configure", &configure, "options"_a, kConfigureDoc);
    m.def("get_config", &get_config, "Get current configuration as a dictionary");
    m.def("reset_config", &reset_config, "Reset configuration to defaults");
    m.def("get_backend_info", &get_backend_info, kBackendInfoDoc);

    // Stop the engine's threads while the interpreter can still serve them: a worker
    // that asks for the GIL after finalization has begun is ended by the interpreter
    // in the middle of its completion.
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&cleanup_at_exit, nb::name("cleanup")));

    // A forked child has none of the parent's engine threads; the hook lets it start
    // its own instead of waiting for theirs.
    nb::object fork_hook = nb::cpp_function(&after_fork_in_child, nb::name("_after_fork_in_child"));
    nb::module_::import_("os").attr("register_at_fork")("after_in_child"_a = fork_hook);
}
