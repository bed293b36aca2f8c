#include "module/control_functions.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <stdexcept>
#include <thread>
#include <string>
#include <type_traits>

#include "backend/IOBackendBase.h"
#include "config/BufferPool.h"
#include "config/GlobalConfig.h"
#include "delivery/CompletionBatcher.h"
#include "engine/create_backend.h"
#include "fs/MountTable.h"
#include "lifetime/ExitGate.h"
#include "threadpool/GlobalThreadPool.h"
#include "uring/UringInstance.h"

namespace nb = nanobind;

namespace quillmar {
namespace {

// Converts one option with the binding layer's own cast. Every conversion that fails
// raises RuntimeError, as documented and as callers catch it: an int that the field
// cannot hold (a negative one, or one wider than the field), anything but an int for a
// number, and anything but True/False for a flag. A value the field holds but the
// setting does not allow is checked afterwards, and raises ValueError.
template <typename T>
T convert(const char* key, nb::handle value) {
    T out{};
    if (nb::try_cast<T>(value, out)) return out;
    if (PyErr_Occurred()) throw nb::python_error();
    const std::string name(key);
    // The type's name as the interpreter's own messages give it ("int", "NoneType").
    const nb::str type = nb::steal<nb::str>(PyType_GetName(Py_TYPE(value.ptr())));
    if (!type.is_valid()) throw nb::python_error();
    if constexpr (std::is_same_v<T, bool>) {
        throw std::runtime_error(name + " must be True or False, not " + type.c_str());
    } else {
        if (PyLong_Check(value.ptr())) throw std::runtime_error(name + " is out of range");
        throw std::runtime_error(name + " must be an int, not " + type.c_str());
    }
}

// Stores options[key] into `field` when the key is present; returns whether it was.
template <typename T>
bool take(nb::dict options, const char* key, T& field) {
    nb::str name(key);
    const int present = PyDict_Contains(options.ptr(), name.ptr());
    if (present < 0) throw nb::python_error();
    if (present == 0) return false;
    PyObject* value = PyDict_GetItemWithError(options.ptr(), name.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    field = convert<T>(key, value);
    return true;
}

// Whether a thread besides the calling one is running Python code (its frames are in
// sys._current_frames(), which the limited API reaches where the interpreter's list of
// thread states it does not); true when that cannot be told. Needs the GIL. The calling
// thread is told apart by its identity, not by a count: at exit the handlers run with
// no Python frame of the exiting thread's own, so it may be missing from the frames.
bool other_threads_remain() noexcept {
    PyObject* current_frames = PySys_GetObject("_current_frames");  // borrowed
    PyObject* frames = current_frames != nullptr ? PyObject_CallNoArgs(current_frames) : nullptr;
    if (frames == nullptr || !PyDict_Check(frames)) {
        Py_XDECREF(frames);
        PyErr_Clear();
        return true;
    }
    const unsigned long me = PyThread_get_thread_ident();
    bool other = false;
    Py_ssize_t at = 0;
    PyObject* ident = nullptr;
    PyObject* frame = nullptr;
    while (!other && PyDict_Next(frames, &at, &ident, &frame)) {
        // A key that is not a thread's number reads as -1, another thread's.
        other = PyLong_AsUnsignedLong(ident) != me;
    }
    PyErr_Clear();
    Py_DECREF(frames);
    return other;
}

}  // namespace

void configure(nb::dict options) {
    Settings c = GlobalConfig::instance().snapshot();
    take(options, "handle_pool_max_per_key", c.handle_pool_max_per_key);
    take(options, "handle_pool_max_total", c.handle_pool_max_total);
    if (take(options, "io_worker_count", c.io_worker_count) && c.io_worker_count > 128)
        throw nb::value_error("io_worker_count must be 0-128");
    take(options, "buffer_pool_max", c.buffer_pool_max);
    take(options, "buffer_size", c.buffer_size);
    take(options, "close_timeout_ms", c.close_timeout_ms);
    take(options, "io_uring_queue_depth", c.io_uring_queue_depth);
    if (take(options, "iocp_batch_size", c.iocp_batch_size) &&
        (c.iocp_batch_size == 0 || c.iocp_batch_size > 256))
        throw nb::value_error("iocp_batch_size must be 1-256");
    take(options, "io_uring_sqpoll", c.io_uring_sqpoll);
    take(options, "adaptive_batch", c.adaptive_batch);
    if (take(options, "adaptive_target_latency_us", c.adaptive_target_latency_us) &&
        (c.adaptive_target_latency_us == 0 || c.adaptive_target_latency_us > 10000))
        throw nb::value_error("adaptive_target_latency_us must be 1-10000");

    if (!c.valid()) throw std::invalid_argument("Invalid configuration");
    GlobalConfig::instance().store(c);
    BufferPool::instance().set_max_cached(GlobalConfig::instance().buffer_pool_max());
}

nb::dict get_config() {
    const Settings s = GlobalConfig::instance().snapshot();
    nb::dict d;
    d["handle_pool_max_per_key"] = s.handle_pool_max_per_key;
    d["handle_pool_max_total"] = s.handle_pool_max_total;
    d["io_worker_count"] = s.io_worker_count;
    d["buffer_pool_max"] = s.buffer_pool_max;
    d["buffer_size"] = s.buffer_size;
    d["close_timeout_ms"] = s.close_timeout_ms;
    d["iocp_batch_size"] = s.iocp_batch_size;
    d["io_uring_queue_depth"] = s.io_uring_queue_depth;
    d["io_uring_sqpoll"] = s.io_uring_sqpoll;
    d["adaptive_batch"] = s.adaptive_batch;
    d["adaptive_target_latency_us"] = s.adaptive_target_latency_us;
    return d;
}

void reset_config() {
    GlobalConfig::instance().reset();
    BufferPool::instance().set_max_cached(GlobalConfig::instance().buffer_pool_max());
}

nb::dict get_backend_info() {
    const bool uring = io_uring_usable();
    nb::dict d;
    d["platform"] = "linux";
    d["backend"] = uring ? "io_uring" : "thread_pool";
    d["is_truly_async"] = uring;
    d["description"] = uring ? "io_uring - native async I/O (Linux 5.1+)"
                             : "Thread pool - fallback mode (io_uring not available)";
    return d;
}

void cleanup() {
    // Each ring drains what is in flight before it stops, waiting without the GIL.
    UringInstance::stop_all();
    {
        // Workers may be waiting for the GIL to complete an operation; joining them
        // while holding it would wait for ever.
        const ExitGate::Released unlocked;
        GlobalThreadPool::instance().stop();
    }
    forget_closed_batchers();
}

namespace {

/// How often the exit, waiting for the workers, runs the signal handlers.
constexpr auto kSignalCheck = std::chrono::milliseconds(20);

// Ends the process as CPython ends one that a SIGINT interrupted: the traceback of the
// KeyboardInterrupt (set) on stderr, the standard streams flushed, then the signal's
// default action, so that the parent sees the process killed by SIGINT.
[[noreturn]] void exit_interrupted() noexcept {
    PyErr_Print();
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);  // borrowed
        if (stream == nullptr || stream == Py_None) continue;
        PyObject* flushed = PyObject_CallMethod(stream, "flush", nullptr);
        Py_XDECREF(flushed);
        PyErr_Clear();
    }
    std::signal(SIGINT, SIG_DFL);
    ::kill(::getpid(), SIGINT);
    ::_exit(128 + SIGINT);  // as CPython does where the signal does not end it
}

// Stops the worker pool, whose workers may be stalled in a file system (a FUSE server,
// a network one) for as long as it likes. The wait runs the signal handlers, as the
// interpreter's own waits at exit do: a KeyboardInterrupt (Ctrl-C) ends the process,
// any other exception a handler raises is reported and the wait goes on.
void stop_pool_at_exit() noexcept {
    std::promise<void> stopped;
    std::future<void> done = stopped.get_future();
    std::thread stopper;
    try {
        stopper = std::thread([&stopped] {
            GlobalThreadPool::instance().stop();
            stopped.set_value();
        });
    } catch (...) {
        const ExitGate::Released unlocked;
        GlobalThreadPool::instance().stop();
        return;
    }
    for (;;) {
        bool finished;
        {
            const ExitGate::Released unlocked;
            finished = done.wait_for(kSignalCheck) == std::future_status::ready;
        }
        if (finished) break;
        if (PyErr_CheckSignals() == 0) continue;
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            // The stopper still refers to `stopped`: it must never return from here.
            stopper.detach();
            exit_interrupted();
        }
        PyErr_WriteUnraisable(nullptr);
    }
    stopper.join();
}

}  // namespace

void cleanup_at_exit() {
    // The gate closes first, so that no loop on another thread starts work (or a ring, or
    // workers) after the cleanup: what runs into the interpreter's finalization is only
    // what the cleanup could not stop. The wait is long enough for any call to finish
    // its batch, short enough that a loop stuck in one cannot hold the exit.
    ExitGate::close_and_wait(std::chrono::milliseconds(1000));
    const ExitGate::Pass pass;
    UringInstance::stop_all();
    stop_pool_at_exit();
    // Nothing of the loops still running on other threads is delivered any more.
    destroy_all_batchers();
    // The threads still running (daemon threads, which the interpreter stops where
    // they are) keep their files, futures and the module's callbacks for good: the
    // binding layer would report each as a leak when the module is freed, where the
    // built-in file's exit prints nothing.
    if (other_threads_remain()) nb::set_leak_warnings(false);
}

void set_worker_count(uint32_t count) {
    if (count > 128) throw std::runtime_error("worker count must be 0 (auto) or 1-128");
}

void set_handle_pool_limits(uint64_t, uint64_t) {}

void drain_handle_pool() {}

nb::tuple get_handle_pool_limits() { return nb::make_tuple(64, 2048); }

void drain_buffer_pool() { BufferPool::instance().drain_cached(); }

void after_fork_in_child() noexcept {
    // Only the forking thread exists here, holding the GIL. The generation first: every
    // file compares it at its next use and then lets go of the parent's state.
    IOBackendBase::note_fork_in_child();
    GlobalThreadPool::instance().reset_after_fork();
    BufferPool::instance().reset_after_fork();
    reset_batchers_after_fork();
    UringInstance::reset_after_fork();
    MountTable::instance().reset_after_fork();
}

}  // namespace quillmar
