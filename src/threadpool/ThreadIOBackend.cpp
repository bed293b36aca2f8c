// Lock order: bind_mutex_, then the binding cache's mutex. state_mutex_ and fd_gate_ are
// leaves. No mutex is held while Python code runs or a Python object is released.
#include "threadpool/ThreadIOBackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nanobind/nanobind.h>

#include "backend/CompletionBatcher.h"
#include "backend/parse_open_mode.h"
#include "config/GlobalConfig.h"
#include "module/PyGlobals.h"
#include "threadpool/GlobalThreadPool.h"

namespace nb = nanobind;

namespace quillmar {
namespace {

constexpr const char* kClosedFile = "I/O operation on closed file.";

// The loop bound last by any thread-engine file, so that files opened in bulk on one
// loop skip the attribute lookup and the registry search. It names the loop by identity
// only; the cached method keeps that loop alive. A cleanup that forgot the batchers
// changes the epoch, and the entry no longer counts.
struct BindingCache {
    std::mutex mutex;
    PyObject* loop = nullptr;                       // guarded by mutex
    PyObject* create_future = nullptr;              // guarded by mutex
    std::shared_ptr<CompletionBatcher> batcher;     // guarded by mutex
    uint64_t epoch = 0;                             // guarded by mutex
};

BindingCache& binding_cache() {
    // Never destroyed: its references must not be released after the interpreter is gone.
    static BindingCache* cache = new BindingCache();
    return *cache;
}

uint32_t default_worker_count(uint32_t configured) {
    if (configured != 0) return configured;
    const uint32_t cpus = std::max(1u, std::thread::hardware_concurrency());
    return std::min(2 * cpus, 16u);
}

// Sets the position to the file's size for append mode; a failing fstat leaves it at 0.
int64_t append_start(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
}

}  // namespace

ThreadIOBackend::ThreadIOBackend(const std::string& path, const std::string& mode) {
    init_common(mode, true, path);
}

ThreadIOBackend::ThreadIOBackend(int descriptor, const std::string& mode, bool owns) {
    fd = descriptor;
    owns_fd = owns;
    init_common(mode, false, std::string());
}

void ThreadIOBackend::init_common(const std::string& mode_text, bool open_path,
                                  const std::string& path) {
    GlobalConfig& config = GlobalConfig::instance();
    buffer_size = config.buffer_size();
    close_timeout_ms = config.close_timeout_ms();
    worker_count_ = default_worker_count(config.io_worker_count());

    const OpenMode mode = parse_open_mode(mode_text);
    append_ = mode.append;
    if (open_path) {
        int opened;
        do {
            opened = ::open(path.c_str(), mode.flags, kCreateMode);
        } while (opened == -1 && errno == EINTR);
        if (opened == -1) raise_os_error(errno, "Failed to open file", path.c_str());
        fd = opened;
        owns_fd = true;
    }
    is_open.store(true, std::memory_order_release);
    position_ = append_ ? append_start(fd) : 0;
}

ThreadIOBackend::~ThreadIOBackend() {
    _close_impl();
    if (loop_bound_.load(std::memory_order_acquire)) {
        Py_XDECREF(create_future_);
        Py_XDECREF(loop_);
    }
}

void ThreadIOBackend::ensure_bound() {
    if (loop_bound_.load(std::memory_order_acquire)) return;

    PyObject* loop = PyObject_CallNoArgs(py_globals.get_running_loop);
    if (loop == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("No running event loop");
    }
    nb::object loop_ref = nb::steal(loop);

    BindingCache& cache = binding_cache();
    const uint64_t epoch = batcher_epoch();
    PyObject* method = nullptr;
    std::shared_ptr<CompletionBatcher> found;
    {
        std::lock_guard lock(cache.mutex);
        if (cache.loop == loop && cache.epoch == epoch) {
            method = Py_NewRef(cache.create_future);
            found = cache.batcher;
        }
    }
    if (method == nullptr) {
        nb::object looked_up = nb::steal(PyObject_GetAttr(loop, py_globals.create_future));
        if (!looked_up.is_valid()) throw nb::python_error();
        // A failure here leaves the cache as it was: it never pairs a loop with another
        // loop's batcher.
        found = get_batcher(loop);
        PyObject* old_method;
        std::shared_ptr<CompletionBatcher> old_batcher;
        {
            std::lock_guard lock(cache.mutex);
            old_method = cache.create_future;
            old_batcher = std::move(cache.batcher);
            cache.loop = loop;
            cache.create_future = Py_NewRef(looked_up.ptr());
            cache.batcher = found;
            cache.epoch = epoch;
        }
        Py_XDECREF(old_method);
        method = looked_up.release().ptr();
    }

    {
        std::lock_guard lock(bind_mutex_);
        if (!loop_bound_.load(std::memory_order_relaxed)) {
            loop_ = loop_ref.release().ptr();
            create_future_ = method;
            method = nullptr;
            batcher = std::move(found);
            loop_bound_.store(true, std::memory_order_release);
        }
    }
    Py_XDECREF(method);  // another caller bound this file meanwhile
    GlobalThreadPool::instance().ensure_started(worker_count_);
}

bool ThreadIOBackend::begin(PyObject*& future) {
    try {
        ensure_bound();
    } catch (const std::runtime_error& e) {
        future = failed_future(nullptr, py_globals.ValueError, e.what(), 0);
        return false;
    }
    future = PyObject_CallNoArgs(create_future_);
    return future != nullptr;
}

bool ThreadIOBackend::begin_transfer(PyObject*& future) {
    if (!begin(future)) return false;
    if (!closed()) return true;
    set_exception_now(future, py_globals.ValueError, 0, kClosedFile);
    return false;
}

bool ThreadIOBackend::closed() const noexcept {
    return !is_open.load(std::memory_order_acquire) || fd == -1;
}

void ThreadIOBackend::submit(OpState* op, Transfer kind) {
    GlobalThreadPool& pool = GlobalThreadPool::instance();
    // Restarts the pool after a cleanup for files that were bound before it.
    pool.ensure_started(worker_count_);
    // Two words, so the task fits in std::function without an allocation.
    pool.submit([op, kind] { static_cast<ThreadIOBackend*>(op->backend.get())->run(op, kind); });
}

void ThreadIOBackend::run(OpState* op, Transfer kind) {
    int error = 0;
    uint64_t done = 0;
    {
        std::shared_lock gate(fd_gate_);
        if (fd_closed_ || fd < 0) {
            error = EBADF;
        } else if (kind == Transfer::Sync) {
            while (::fsync(fd) != 0) {
                if (errno != EINTR) {
                    error = errno;
                    break;
                }
            }
        } else {
            // The kernel moves at most about 2 GiB per call, so a larger transfer is
            // continued until the planned range is done or the file ends.
            char* data = static_cast<char*>(op->data());
            while (done < op->length) {
                const size_t chunk = size_t(op->length - done);
                const off_t at = off_t(op->offset + int64_t(done));
                const ssize_t n = kind == Transfer::Read ? ::pread(fd, data + done, chunk, at)
                                                         : ::pwrite(fd, data + done, chunk, at);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    // After partial progress the caller gets the short count, as a
                    // plain read or write would report it.
                    if (done == 0) error = errno;
                    break;
                }
                if (n == 0) break;
                done += uint64_t(n);
            }
        }
    }

    if (kind == Transfer::Sync) {
        if (error != 0)
            fail_op_with(op, py_globals.OSError, error, "fsync failed");
        else
            complete_op(op, 0);
        return;
    }
    if (kind == Transfer::Read) {
        if (error != 0)
            fail_op(op, error);
        else
            complete_op(op, int64_t(done));
        return;
    }

    // A write: find the flushes it was holding back before completing it, since the
    // completion may drop the last reference to this backend. The flushes are queued
    // after the write's own result, so its future resolves first; each flush holds a
    // reference that keeps this backend alive for the submission.
    const uint64_t generation = op->tag;
    std::vector<OpState*> ready;
    {
        std::lock_guard lock(state_mutex_);
        --fence_counts_[generation - fence_first_];
        while (!fence_counts_.empty() && fence_counts_.front() == 0) {
            fence_counts_.pop_front();
            ++fence_first_;
        }
        while (!fence_flushes_.empty() &&
               (fence_counts_.empty() || fence_flushes_.front().first < fence_first_)) {
            ready.push_back(fence_flushes_.front().second);
            fence_flushes_.pop_front();
        }
    }
    if (error != 0)
        fail_op(op, error);
    else
        complete_op(op, int64_t(done));
    for (OpState* flush_op : ready)
        static_cast<ThreadIOBackend*>(flush_op->backend.get())->submit(flush_op, Transfer::Sync);
}

int ThreadIOBackend::plan_read(int64_t wanted, int64_t& offset, int64_t& n) {
    std::lock_guard lock(state_mutex_);
    struct stat st;
    if (::fstat(fd, &st) != 0) return -errno;
    const int64_t available = int64_t(st.st_size) - position_;
    if (available > 0) {
        n = wanted < 0 ? available : std::min(wanted, available);
        offset = position_;
        position_ += n;
    }
    return 0;
}

PyObject* ThreadIOBackend::read(int64_t size) {
    PyObject* f;
    if (!begin_transfer(f)) return f;
    nb::object future = nb::steal(f);
    int64_t offset = 0, n = 0;
    const int planned = plan_read(size, offset, n);
    if (planned < 0) {
        set_exception_now(f, py_globals.OSError, -planned, "fstat failed");
    } else if (n == 0) {
        set_bytes_result_now(f, "", 0);
    } else {
        OpState* op = make_op(uint64_t(n), f, ResultKind::Data);
        op->offset = offset;
        in_flight.fetch_add(1, std::memory_order_seq_cst);
        submit(op, Transfer::Read);
    }
    return future.release().ptr();
}

PyObject* ThreadIOBackend::write(Py_buffer* data) {
    PyObject* f;
    if (!begin_transfer(f)) return f;
    nb::object future = nb::steal(f);
    const uint64_t length = uint64_t(data->len);
    if (length == 0) {
        PyObject* zero = PyLong_FromLong(0);
        set_result_now(f, zero);
        Py_XDECREF(zero);
        return future.release().ptr();
    }
    // The bytes are copied now, so the caller may reuse its buffer as soon as we return.
    OpState* op = make_op(length, f, ResultKind::Count);
    std::memcpy(op->data(), data->buf, length);

    int stat_error = 0;
    try {
        std::lock_guard lock(state_mutex_);
        int64_t offset = position_;
        struct stat st;
        if (append_) {
            if (::fstat(fd, &st) != 0)
                stat_error = errno;
            else
                offset = int64_t(st.st_size);
        }
        if (stat_error == 0) {
            // The fence entry first: it is the only step that can fail (no memory), and
            // then the position must not have moved.
            op->tag = fence_enter_write();
            position_ = offset + int64_t(length);
            op->offset = offset;
        }
    } catch (...) {
        destroy_op(op);
        throw;
    }
    if (stat_error != 0) {
        destroy_op(op);
        set_exception_now(f, py_globals.OSError, stat_error, "fstat failed");
        return future.release().ptr();
    }
    in_flight.fetch_add(1, std::memory_order_seq_cst);
    submit(op, Transfer::Write);
    return future.release().ptr();
}

uint64_t ThreadIOBackend::fence_enter_write() {
    if (fence_counts_.empty()) fence_first_ = fence_current_;
    while (fence_first_ + fence_counts_.size() <= fence_current_) fence_counts_.push_back(0);
    ++fence_counts_[fence_current_ - fence_first_];
    return fence_current_;
}

PyObject* ThreadIOBackend::seek(int64_t offset, int whence) {
    PyObject* f;
    if (!begin(f)) return f;
    nb::object future = nb::steal(f);
    int stat_error = 0;
    bool bad_whence = false;
    uint64_t result = 0;
    {
        std::lock_guard lock(state_mutex_);
        // Unsigned arithmetic: out-of-range positions wrap instead of overflowing.
        struct stat st;
        if (whence == 0) {
            position_ = offset;
        } else if (whence == 1) {
            position_ = int64_t(uint64_t(position_) + uint64_t(offset));
        } else if (whence == 2) {
            if (::fstat(fd, &st) != 0)
                stat_error = errno;
            else
                position_ = int64_t(uint64_t(st.st_size) + uint64_t(offset));
        } else {
            bad_whence = true;
        }
        result = uint64_t(position_);
    }
    if (bad_whence) {
        set_exception_now(f, py_globals.ValueError, 0, "Invalid whence value");
    } else if (stat_error != 0) {
        set_exception_now(f, py_globals.OSError, stat_error, "fstat failed");
    } else {
        nb::object value = nb::steal(PyLong_FromUnsignedLongLong(result));
        set_result_now(f, value.ptr());
    }
    return future.release().ptr();
}

PyObject* ThreadIOBackend::flush() {
    PyObject* f;
    if (!begin(f)) return f;
    nb::object future = nb::steal(f);
    if (closed()) {
        set_exception_now(f, py_globals.OSError, 0, "flush on closed file");
        return future.release().ptr();
    }
    // The sync runs on a worker once every write issued before it has finished, so the
    // loop never blocks and no earlier write can land after the sync.
    OpState* op = make_op(0, f, ResultKind::Nothing);
    in_flight.fetch_add(1, std::memory_order_seq_cst);
    bool waits;
    {
        std::lock_guard lock(state_mutex_);
        waits = !fence_counts_.empty();
        if (waits) {
            try {
                fence_flushes_.emplace_back(fence_current_, op);
            } catch (...) {
                in_flight.fetch_sub(1, std::memory_order_seq_cst);
                destroy_op(op);
                throw;
            }
            ++fence_current_;
        }
    }
    if (!waits) submit(op, Transfer::Sync);
    return future.release().ptr();
}

PyObject* ThreadIOBackend::close() {
    if (loop_bound_.load(std::memory_order_acquire)) {
        PyObject* future = PyObject_CallNoArgs(create_future_);
        if (future == nullptr) return nullptr;
        _close_impl();
        set_result_now(future, Py_None);
        return future;
    }
    PyObject* loop = PyObject_CallNoArgs(py_globals.get_running_loop);
    if (loop == nullptr) {
        PyErr_Clear();
        _close_impl();
        Py_RETURN_NONE;
    }
    PyObject* future = PyObject_CallMethodNoArgs(loop, py_globals.create_future);
    Py_DECREF(loop);
    if (future == nullptr) {
        PyObject* error = PyErr_GetRaisedException();
        _close_impl();
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    set_result_now(future, Py_None);
    _close_impl();
    return future;
}

PyObject* ThreadIOBackend::tell() {
    PyObject* f;
    if (!begin(f)) return f;
    uint64_t position;
    {
        std::lock_guard lock(state_mutex_);
        position = uint64_t(position_);
    }
    nb::object value = nb::steal(PyLong_FromUnsignedLongLong(position));
    set_result_now(f, value.ptr());
    return f;
}

PyObject* ThreadIOBackend::truncate(int64_t size) {
    PyObject* f;
    if (!begin(f)) return f;
    if (size < 0) {
        set_exception_now(f, py_globals.ValueError, 0, "negative size not allowed");
        return f;
    }
    if (closed()) {
        set_exception_now(f, py_globals.ValueError, 0, kClosedFile);
        return f;
    }
    int result;
    do {
        result = ::ftruncate(fd, off_t(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        set_exception_now(f, py_globals.OSError, errno, "truncate failed");
        return f;
    }
    {
        std::lock_guard lock(state_mutex_);
        if (uint64_t(position_) > uint64_t(size)) position_ = size;
    }
    set_result_now(f, Py_None);
    return f;
}

PyObject* ThreadIOBackend::readinto(PyObject* buffer) {
    PyObject* f;
    if (!begin_transfer(f)) return f;
    nb::object future = nb::steal(f);
    Py_buffer view;
    if (PyObject_GetBuffer(buffer, &view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        set_exception_now(f, py_globals.ValueError, 0, "readinto() requires a writable buffer");
        return future.release().ptr();
    }
    int64_t offset = 0, n = 0;
    const int planned = view.len > 0 ? plan_read(view.len, offset, n) : 0;
    if (planned < 0 || n == 0) {
        PyBuffer_Release(&view);
        if (planned < 0) {
            set_exception_now(f, py_globals.OSError, -planned, "fstat failed");
        } else {
            nb::object zero = nb::steal(PyLong_FromLong(0));
            set_result_now(f, zero.ptr());
        }
        return future.release().ptr();
    }
    OpState* op;
    try {
        op = make_view_op(buffer, &view, uint64_t(n), f);
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    op->offset = offset;
    in_flight.fetch_add(1, std::memory_order_seq_cst);
    submit(op, Transfer::Read);
    return future.release().ptr();
}

int ThreadIOBackend::fileno() { return fd; }

void ThreadIOBackend::_close_impl() {
    bool expected = true;
    if (!is_open.compare_exchange_strong(expected, false, std::memory_order_seq_cst)) return;

    if (close_timeout_ms > 0) {
        // Back off 1, 2, 4 ... 32 ms with the GIL released, so that workers can take it
        // to complete their operations.
        uint32_t step = 1, total = 0;
        while (in_flight.load(std::memory_order_seq_cst) > 0) {
            Py_BEGIN_ALLOW_THREADS
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
            Py_END_ALLOW_THREADS
            total += step;
            step = std::min(step * 2, 32u);
            if (total >= close_timeout_ms) break;
        }
    }

    // Whatever is still queued or running after the wait must not reach this descriptor
    // once we return: the number may be reused, and an adopted one belongs to the caller.
    // A worker inside a call holds the gate shared, so this waits (without the GIL) for
    // that one call to end; later ones find the gate closed and fail with EBADF.
    const int descriptor = fd;
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock gate(fd_gate_);
        fd_closed_ = true;
        if (owns_fd && descriptor != -1) ::close(descriptor);
    }
    Py_END_ALLOW_THREADS
    if (owns_fd) fd = -1;
}

}  // namespace quillmar
