// Lock order: bind_mutex_, then the batcher registry's or the ring registry's mutex.
// state_mutex_ is a leaf. No mutex is held while Python code runs.
#include "uring/IOUringBackend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <nanobind/nanobind.h>

#include "config/GlobalConfig.h"
#include "module/PyGlobals.h"
#include "uring/UringInstance.h"

namespace nb = nanobind;

namespace quillmar {
IOUringBackend::IOUringBackend(const std::string& path, const std::string& mode) {
    init_common(&path, mode);
}

IOUringBackend::IOUringBackend(int descriptor, const std::string& mode, bool owns) {
    fd = descriptor;
    owns_fd = owns;
    init_common(nullptr, mode);
}

void IOUringBackend::init_common(const std::string* path, const std::string& mode) {
    GlobalConfig& config = GlobalConfig::instance();
    buffer_size = config.buffer_size();
    close_timeout_ms = config.close_timeout_ms();
    const Opened opened = open_or_adopt(path, mode);
    append_ = opened.append;
    kernel_appends_ = opened.kernel_appends;
    io_.reset(opened.io_fd);
    is_open.store(true, std::memory_order_release);
    struct stat st;
    if (opened.io_fd >= 0 && ::fstat(opened.io_fd, &st) == 0) {
        file_size_ = int64_t(st.st_size);
        if (append_) position_ = file_size_;
    }
}

IOUringBackend::~IOUringBackend() { _close_impl(); }

void IOUringBackend::reset_engine_after_fork() noexcept {
    // The parent's ring is shared memory with the parent: this file must never touch
    // it again. The reference is dropped without running anything of the ring's.
    new (&instance_) std::shared_ptr<UringInstance>();
}

void IOUringBackend::ensure_bound() {
    const bool rebound = bind_loop();
    if (!is_open.load(std::memory_order_acquire)) return;  // a closed file needs no ring
    if (!rebound && instance_ && !instance_->stopped()) return;
    GlobalConfig& config = GlobalConfig::instance();
    const bool sqpoll = config.io_uring_sqpoll();
    const uint32_t depth = config.io_uring_queue_depth();
    auto acquired = UringInstance::acquire(loop_, depth, sqpoll);
    if (!acquired) throw std::runtime_error("Failed to acquire io_uring instance");
    instance_ = std::move(acquired);
}

void IOUringBackend::finish_request(OpState* op, int result, bool here, bool held,
                                    UringInstance& ring) noexcept {
    if (held) io_.release();
    const auto kind = Request(op->request);
    if (kind != Request::Sync && result > 0) {
        const uint64_t asked = std::min<uint64_t>(op->length - op->progress, UringInstance::kMaxTransfer);
        op->progress += uint64_t(result);
        // A request the kernel cut at its per-call limit is continued until the planned
        // range is done; a shorter one ends the transfer (the end of the file).
        if (op->progress < op->length && uint64_t(result) == asked) {
            ring.submit(op);
            return;
        }
    }

    // The op ends. Work it was holding back is taken now, since the completion may
    // drop the last reference to this backend; it is submitted after the op's own
    // result is handed over, so that result comes first.
    std::vector<OpState*> ready;
    OpState* next_append = nullptr;
    if (kind == Request::Write) {
        std::lock_guard lock(state_mutex_);
        try {
            fence_.leave_write(op->tag, ready);
        } catch (...) {
            // No memory to hand the flushes over: they are lost with their futures
            // pending, which is all that can be done here.
        }
        if (kernel_appends_) next_append = appends_.next();
    }
    const bool failed = result < 0 && (kind == Request::Sync || op->progress == 0);
    if (failed)
        fail_op(op, -result, here);
    else
        complete_op(op, int64_t(op->progress), here);
    if (next_append != nullptr) ring.submit(next_append);
    for (OpState* flush_op : ready) ring.submit(flush_op);
}

void IOUringBackend::issue_read(OpState* op) {
    op->request = uint8_t(Request::Read);
    instance_->submit(op);
}

int IOUringBackend::plan_read(int64_t wanted, int64_t& offset, int64_t& n) {
    std::lock_guard lock(state_mutex_);
    // A negative position is refused as the kernel refuses it, before any arithmetic.
    if (position_ < 0) return kBadPosition;
    const int64_t available = file_size_ - position_;
    if (available > 0) {
        n = wanted < 0 ? available : std::min(wanted, available);
        offset = position_;
        position_ += n;
    }
    return 0;
}

PyObject* IOUringBackend::write(Py_buffer* data) {
    PyObject* f;
    if (!begin_transfer(f)) return f;
    nb::object future = nb::steal(f);
    const uint64_t length = uint64_t(data->len);
    if (length == 0) {
        nb::object zero = nb::steal(PyLong_FromLong(0));
        set_result_now(f, zero.ptr());
        return future.release().ptr();
    }
    // The bytes are copied now, so the caller may reuse its buffer as soon as we return.
    OpState* op = make_op(length, f, ResultKind::Count);
    std::memcpy(op->data(), data->buf, length);
    op->request = uint8_t(Request::Write);

    int range_error = 0;
    bool run_now = true;
    try {
        std::lock_guard lock(state_mutex_);
        // Appends start at the known end, which already counts the appends still in
        // flight, so unawaited ones get consecutive ranges.
        const int64_t offset = append_ ? file_size_ : position_;
        if (offset < 0)
            range_error = EINVAL;
        else if (length > uint64_t(std::numeric_limits<int64_t>::max() - offset))
            range_error = EFBIG;
        if (range_error == 0) {
            op->tag = fence_.enter_write();  // the only step that can fail: first
            op->offset = offset;
            position_ = offset + int64_t(length);
            if (position_ > file_size_) file_size_ = position_;
            if (kernel_appends_) run_now = appends_.admit(op);
            in_flight.fetch_add(1, std::memory_order_seq_cst);
        }
    } catch (...) {
        destroy_op(op);
        throw;
    }
    if (range_error != 0) {
        destroy_op(op);
        fail_like_the_kernel(f, range_error);
        return future.release().ptr();
    }
    if (run_now) instance_->submit(op);
    return future.release().ptr();
}

PyObject* IOUringBackend::seek(int64_t offset, int whence) {
    PyObject* f;
    if (!begin(f)) return f;
    nb::object future = nb::steal(f);
    bool bad_whence = false;
    uint64_t result = 0;
    {
        std::lock_guard lock(state_mutex_);
        // Unsigned arithmetic: out-of-range positions wrap instead of overflowing.
        if (whence == 0)
            position_ = offset;
        else if (whence == 1)
            position_ = int64_t(uint64_t(position_) + uint64_t(offset));
        else if (whence == 2)
            position_ = int64_t(uint64_t(file_size_) + uint64_t(offset));
        else
            bad_whence = true;
        result = uint64_t(position_);
    }
    if (bad_whence) {
        set_exception_now(f, py_globals.ValueError, 0, "Invalid whence value");
    } else {
        nb::object value = nb::steal(PyLong_FromUnsignedLongLong(result));
        set_result_now(f, value.ptr());
    }
    return future.release().ptr();
}

PyObject* IOUringBackend::flush() {
    PyObject* f;
    if (!begin(f)) return f;
    nb::object future = nb::steal(f);
    if (closed()) {
        set_exception_now(f, py_globals.OSError, 0, "flush on closed file");
        return future.release().ptr();
    }
    // The sync is submitted once every write issued before it has finished, so no
    // earlier write can land after it; other files on the ring are not held back.
    OpState* op = make_op(0, f, ResultKind::Nothing);
    op->request = uint8_t(Request::Sync);
    bool waits;
    {
        std::lock_guard lock(state_mutex_);
        try {
            waits = fence_.hold_flush(op);
        } catch (...) {
            destroy_op(op);
            throw;
        }
        in_flight.fetch_add(1, std::memory_order_seq_cst);
    }
    if (!waits) instance_->submit(op);
    return future.release().ptr();
}

PyObject* IOUringBackend::truncate(int64_t size) {
    PyObject* f;
    if (!begin(f)) return f;
    if (closed()) {
        set_exception_now(f, py_globals.ValueError, 0, kClosedFile);
        return f;
    }
    if (size < 0) {
        set_exception_now(f, py_globals.ValueError, 0, "negative size not allowed");
        return f;
    }
    int result;
    do {
        result = ::ftruncate(io_.get(), off_t(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        set_exception_now(f, py_globals.OSError, errno, "truncate failed");
        return f;
    }
    {
        std::lock_guard lock(state_mutex_);
        file_size_ = size;
        if (uint64_t(position_) > uint64_t(size)) position_ = size;
    }
    set_result_now(f, Py_None);
    return f;
}

void IOUringBackend::_close_impl() {
    bool expected = true;
    if (!is_open.compare_exchange_strong(expected, false, std::memory_order_seq_cst)) return;
    forget_parent_after_fork();

    // The ring is reaped here while the close waits: on the loop's thread (the usual
    // caller) the loop cannot run its reader meanwhile, and after the loop has ended
    // nothing else would.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(close_timeout_ms);
    if (instance_ && in_flight.load(std::memory_order_seq_cst) != 0)
        instance_->reap_until(deadline, [this] { return in_flight.load(std::memory_order_seq_cst) == 0; });
    // Requests still in the ring keep the ring, this backend and their memory alive,
    // and hold the descriptor, which is closed when the last of them ends.
    instance_.reset();
    io_.close();
}

}  // namespace quillmar
