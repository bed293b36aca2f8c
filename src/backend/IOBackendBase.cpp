// Lock order: the GIL, then a batcher's mutex or the buffer pool's mutex; each of
// those is a leaf, and none is held while Python code runs.
#include "backend/IOBackendBase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include <nanobind/nanobind.h>

#include "backend/parse_open_mode.h"
#include "config/BufferPool.h"
#include "config/GlobalConfig.h"
#include "delivery/CompletionBatcher.h"
#include "delivery/LoopRegistry.h"
#include "delivery/PyGlobals.h"
#include "fs/FsOp.h"
#include "fs/fs_calls.h"
#include "lifetime/ExitGate.h"
#include "delivery/py_calls.h"

namespace nb = nanobind;

namespace quillmar {

namespace {

// Advanced in a forked child before any other thread exists there; threads started
// later are ordered after it by their creation, so relaxed loads suffice.
std::atomic<uint64_t> g_fork_generation{0};

}  // namespace

IOBackendBase::IOBackendBase(const OpenedFile& file)
    : fork_generation_(g_fork_generation.load(std::memory_order_relaxed)) {
    GlobalConfig& config = GlobalConfig::instance();
    buffer_size = config.buffer_size();
    close_timeout_ms = config.close_timeout_ms();
    append_ = parse_open_mode(file.mode).append;
    fd = file.fd;
    owns_fd = file.owns_fd;
    kernel_appends_ = file.kernel_appends;
    stream_ = file.stream;
    seeks_ = file.seeks;
    size_reported_ = file.size_reported;
    kernel_seeks_ = file.kernel_seeks;
    local_ = file.local;
    end_ = file.size;
    position_ = stream_ ? 0 : append_ ? file.size : file.position;
    io_.reset(file.io_fd);
    is_open.store(true, std::memory_order_release);
}

IOBackendBase::~IOBackendBase() {
    Py_XDECREF(create_future_);
    Py_XDECREF(loop_);
}

void IOBackendBase::note_fork_in_child() noexcept {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

bool IOBackendBase::forget_parent_after_fork() noexcept {
    const uint64_t current = g_fork_generation.load(std::memory_order_relaxed);
    if (fork_generation_ == current) return false;
    fork_generation_ = current;
    // The parent's operations complete in the parent; here their records are left as
    // they are, and nothing waits for them.
    new (&bind_mutex_) std::mutex();
    // A worker of the parent may have held the lock or been changing these lists; they
    // are rebuilt empty, and the parent's records in them are left alone.
    new (&state_mutex_) std::mutex();
    order_.reset_after_fork();
    appends_.reset_after_fork();
    forget_reserved_end_locked();
    io_.reset_after_fork();
    in_flight.store(0, std::memory_order_seq_cst);
    reset_engine_after_fork();
    PyObject* old_method = std::exchange(create_future_, nullptr);
    PyObject* old_loop = std::exchange(loop_, nullptr);
    batcher.reset();
    loop_bound_.store(false, std::memory_order_release);
    Py_XDECREF(old_method);
    Py_XDECREF(old_loop);
    return true;
}

bool IOBackendBase::bound_loop_usable() noexcept {
    forget_parent_after_fork();
    return loop_bound_.load(std::memory_order_acquire) && !loop_is_closed(loop_);
}

void IOBackendBase::let_go_of_closed_loop() noexcept {
    if (loop_bound_.load(std::memory_order_acquire) && loop_ != nullptr)
        forget_batcher_if_closed(loop_);
}

bool IOBackendBase::bind_loop() {
    forget_parent_after_fork();
    PyObject* running = PyObject_CallNoArgs(py_globals.get_running_loop);
    if (running == nullptr) PyErr_Clear();
    nb::object running_ref = nb::steal(running);
    if (loop_bound_.load(std::memory_order_acquire)) {
        if (running == loop_) return false;
        // The binding is permanent while its loop lives on: only a closed loop, which
        // will never run the futures it made, gives way to the running one.
        if (!loop_is_closed(loop_)) return false;
    }
    if (running == nullptr) throw std::runtime_error("No running event loop");

    nb::object method = nb::steal(PyObject_GetAttr(running, py_globals.create_future));
    if (!method.is_valid()) throw nb::python_error();
    std::shared_ptr<CompletionBatcher> found = get_batcher(running);

    PyObject* old_method;
    PyObject* old_loop;
    std::shared_ptr<CompletionBatcher> old_batcher;
    {
        std::lock_guard lock(bind_mutex_);
        plain_future_ = makes_plain_future(method.ptr());
        old_method = std::exchange(create_future_, method.release().ptr());
        old_loop = std::exchange(loop_, running_ref.release().ptr());
        // Operations still in flight hold the old batcher themselves.
        old_batcher = std::exchange(batcher, std::move(found));
        loop_thread_ = PyThread_get_thread_ident();
        loop_bound_.store(true, std::memory_order_release);
    }
    Py_XDECREF(old_method);
    Py_XDECREF(old_loop);
    return true;
}

PyObject* IOBackendBase::make_future() noexcept {
    return plain_future_ ? plain_future(loop_) : PyObject_CallNoArgs(create_future_);
}

bool IOBackendBase::begin(PyObject*& future) {
    try {
        ensure_bound();
    } catch (const std::runtime_error& e) {
        future = failed_future(nullptr, py_globals.ValueError, e.what(), 0);
        return false;
    }
    future = make_future();
    return future != nullptr;
}

bool IOBackendBase::begin_transfer(PyObject*& future) {
    if (!begin(future)) return false;
    if (!closed()) return true;
    set_exception_now(future, py_globals.ValueError, 0, kClosedFile);
    return false;
}

bool IOBackendBase::closed() const noexcept {
    return !is_open.load(std::memory_order_acquire) || fd == -1;
}

void IOBackendBase::fail_like_the_kernel(PyObject* future, int error) noexcept {
    set_exception_now(future, error_class_for_errno(error), error, "I/O operation failed");
}

int IOBackendBase::current_end(int64_t& end) noexcept {
    if (closed()) return kUnknownEnd;
    if (truncate_pending_) {
        // The kernel's size is the one from before the truncate: what it and the writes
        // after it leave is known here.
        end = end_;
        return 0;
    }
    // A file system that waits on a server would be asked over the network (or the FUSE
    // daemon) for the size, here on the loop's thread: for those the kernel's last known
    // attributes are taken instead, which our own writes keep up to date.
    struct statx st;
    const int flags = AT_EMPTY_PATH | (local_ ? AT_STATX_SYNC_AS_STAT : AT_STATX_DONT_SYNC);
    if (::statx(io_.get(), "", flags, STATX_SIZE, &st) != 0) return closed() ? kUnknownEnd : -errno;
    end_ = std::max(int64_t(st.stx_size), reserved_end_);
    end = end_;
    return 0;
}

int IOBackendBase::plan_read(int64_t wanted, ReadPlan& plan) {
    std::lock_guard lock(state_mutex_);
    ++plans_;
    if (wanted >= 0 && wanted <= end_ - position_) {
        // Inside the end this file knows: no system call.
        plan.n = wanted;
    } else {
        int64_t end = 0;
        if (const int error = current_end(end); error != 0) return error;
        const int64_t available = std::max<int64_t>(end - position_, 0);
        if (size_reported_) {
            plan.n = wanted < 0 ? available : std::min(wanted, available);
        } else if (wanted >= 0) {
            plan.n = wanted;  // the kernel says where the file ends
        } else {
            // Read on until the kernel says end of file, starting with room for what it
            // reports and one byte more, so that a size it reports right costs one call
            // that returns it all and one that returns nothing.
            plan.to_end = true;
            plan.n = std::min<int64_t>(available, std::numeric_limits<int64_t>::max() - 1) + 1;
            plan.n = std::max<int64_t>(plan.n, kFirstReadToEnd);
        }
    }
    if (plan.n == 0) return 0;
    plan.offset = position_;
    // A read to the end leaves the position where the kernel's size says it will end,
    // and where the data did end once it has.
    const int64_t step = plan.to_end ? std::max<int64_t>(end_ - position_, 0) : plan.n;
    if (step > std::numeric_limits<int64_t>::max() - position_) return kBadPosition;
    position_ += step;
    plan.after = position_;
    return 0;
}

PyObject* IOBackendBase::write(Py_buffer* data) {
    PyObject* f;
    if (!begin_transfer(f)) return f;
    nb::object future = nb::steal(f);
    const uint64_t length = uint64_t(data->len);
    if (length == 0) {
        nb::object zero = nb::steal(PyLong_FromLong(0));
        set_result_now(f, zero.ptr());
        return future.release().ptr();
    }
    // The caller may reuse its buffer as soon as we return, so the bytes are copied now;
    // a bytes object, which no one can change, is kept instead of its copy.
    OpState* op;
    if (data->obj != nullptr && PyBytes_CheckExact(data->obj) &&
        data->buf == PyBytes_AsString(data->obj)) {
        op = make_bytes_op(data->obj, length, f);
    } else {
        // The copy keeps the caller's place within a page, so that it is aligned as the
        // caller's buffer was: a descriptor opened with O_DIRECT takes only aligned
        // memory, and what the built-in file writes from the caller's buffer must not
        // fail from our copy.
        const auto shift = uint32_t(reinterpret_cast<uintptr_t>(data->buf) % BufferPool::kAlignment);
        op = make_op(length, f, ResultKind::Count, shift);
        std::memcpy(op->data(), data->buf, length);
    }

    int error = 0;
    bool run_now = true;
    try {
        std::lock_guard lock(state_mutex_);
        ++plans_;
        if (stream_) {
            // The kernel's offset: writes go in call order, one at a time.
            run_now = admit(op, OpOrder::Kind::Write, 0, 0, true);
            op->offset = -1;
        } else {
            int64_t offset = position_;
            if (append_) {
                // Appends start at the end the kernel reports, past the appends still in
                // flight, so unawaited ones get consecutive ranges.
                int64_t end = 0;
                error = current_end(end);
                if (error == 0) offset = appends_.start(end);
            }
            // A write the kernel would refuse, past the largest offset, is refused here,
            // before the arithmetic on it can overflow.
            if (error == 0 && length > uint64_t(std::numeric_limits<int64_t>::max() - offset))
                error = -EFBIG;
            if (error == 0) {
                const int64_t end = offset + int64_t(length);
                // A write that starts past the end makes a hole up to it, which reads
                // called later must not see before the write lands (they would find the
                // file still ending before it): its place in the call order spans the
                // hole as well.
                const int64_t from = std::min(offset, std::max<int64_t>(end_, 0));
                // The order entry first: it is the only step that can fail (no memory),
                // and then nothing else must have changed. On a descriptor that appends
                // by itself the kernel picks each offset, so such writes run one at a
                // time.
                run_now = admit(op, OpOrder::Kind::Write, from, end, kernel_appends_);
                op->offset = offset;
                op->size_before = end_;
                position_ = end;
                if (append_) appends_.reserve(end);
                end_ = std::max(end_, end);
                reserved_end_ = std::max(reserved_end_, end);
                if (truncate_pending_) pending_end_ = std::max(pending_end_, end);
            }
        }
    } catch (...) {
        destroy_op(op);
        throw;
    }
    if (error != 0) {
        destroy_op(op);
        fail_planning(f, error);
        return future.release().ptr();
    }
    if (run_now) issue_write(op);
    return future.release().ptr();
}

PyObject* IOBackendBase::seek(int64_t offset, int whence) {
    PyObject* f;
    if (!begin(f)) return f;
    nb::object future = nb::steal(f);
    if (whence < 0 || whence > 2) {
        set_exception_now(f, py_globals.ValueError, 0, "Invalid whence value");
        return future.release().ptr();
    }
    if (stream_) {
        fail_like_the_kernel(f, ESPIPE);
        return future.release().ptr();
    }
    if (kernel_seeks_) {
        seek_in_kernel(f, offset, whence);
        return future.release().ptr();
    }
    int error = 0;
    int64_t result = 0;
    {
        std::lock_guard lock(state_mutex_);
        ++plans_;
        int64_t base = whence == 0 ? 0 : position_;
        if (whence == 2) error = current_end(base);
        // Where the kernel's lseek would refuse the position (before the start, or past
        // the largest offset), the position stays as it was.
        // (`base` is never negative, so only a positive offset can overflow.)
        if (error == 0 && (offset < 0 ? base + offset < 0 : base > std::numeric_limits<int64_t>::max() - offset))
            error = kBadPosition;
        if (error == 0) result = position_ = base + offset;
    }
    if (error != 0) {
        fail_planning(f, error);
    } else {
        nb::object value = nb::steal(PyLong_FromLongLong(result));
        set_result_now(f, value.ptr());
    }
    return future.release().ptr();
}

void IOBackendBase::seek_in_kernel(PyObject* f, int64_t offset, int whence) {
    // Reads and writes go at the position, never at the descriptor's offset, which only
    // seeks move: a seek from the position is made from the start, to where it points.
    int64_t target = offset;
    if (whence == SEEK_CUR) {
        int64_t position;
        {
            std::lock_guard lock(state_mutex_);
            position = position_;
        }
        // (The position is never negative, so only a positive offset can overflow.)
        if (offset > 0 && position > std::numeric_limits<int64_t>::max() - offset) {
            fail_planning(f, kBadPosition);
            return;
        }
        target = position + offset;
        whence = SEEK_SET;
    }
    const int d = closed() ? -EBADF : io_.acquire();
    if (d < 0) {
        fail_planning(f, kUnknownEnd);
        return;
    }
    // A driver's lseek only sets a number (or, for a block device, looks at its size):
    // it never waits, so it is made here.
    const off_t at = ::lseek(d, off_t(target), whence);
    const int error = errno;
    io_.release();
    if (at < 0) {
        fail_like_the_kernel(f, error);
        return;
    }
    {
        std::lock_guard lock(state_mutex_);
        ++plans_;
        position_ = int64_t(at);
    }
    nb::object value = nb::steal(PyLong_FromLongLong(int64_t(at)));
    set_result_now(f, value.ptr());
}

PyObject* IOBackendBase::flush() { return sync(false); }

PyObject* IOBackendBase::sync(bool datasync) {
    PyObject* f;
    if (!begin(f)) return f;
    nb::object future = nb::steal(f);
    if (closed()) {
        set_exception_now(f, py_globals.OSError, 0, "flush on closed file");
        return future.release().ptr();
    }
    // The sync is issued once every write and truncate called before it has finished, so
    // none of them can land after it; later writes and other files are not held back.
    OpState* op = make_op(0, f, ResultKind::Nothing);
    op->datasync = datasync;
    if (admit_unplaced(op, OpOrder::Kind::Sync, false)) issue_sync(op);
    return future.release().ptr();
}

bool IOBackendBase::admit_unplaced(OpState* op, OpOrder::Kind kind, bool serial) {
    std::lock_guard lock(state_mutex_);
    try {
        return admit(op, kind, 0, 0, serial);
    } catch (...) {
        destroy_op(op);
        throw;
    }
}

PyObject* IOBackendBase::truncate(int64_t size) {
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
    nb::object future = nb::steal(f);
    // Reads and writes called earlier may still be running: the truncate then waits for
    // them, and what is called after it waits for the truncate, so the file ends as if
    // each had run in call order. The size and position it leaves are taken now, as
    // every reservation is. Cutting a large file takes a while, and a file system may
    // wait on its server for it, so the call is never made on this thread.
    OpState* op = make_op(0, f, ResultKind::Nothing);
    bool run_now;
    {
        std::lock_guard lock(state_mutex_);
        try {
            run_now = admit(op, OpOrder::Kind::Truncate, 0, 0, false);
        } catch (...) {
            destroy_op(op);
            throw;
        }
        op->offset = size;
        truncate_undo_ = TruncateUndo{op->tag, ++plans_, position_, end_, true};
        truncated_to_locked(size);
    }
    if (run_now) issue_truncate(op);
    return future.release().ptr();
}

void IOBackendBase::truncated_to_locked(int64_t size) noexcept {
    end_ = size;
    truncate_pending_ = true;
    pending_end_ = size;
    if (!stream_ && position_ > size) position_ = size;
}

void IOBackendBase::undo_truncate_locked(const OpState* op) noexcept {
    const TruncateUndo undo = std::exchange(truncate_undo_, TruncateUndo{});
    if (!undo.armed || undo.ticket != op->tag || undo.plans != plans_) return;
    position_ = undo.position;
    // The file never took the size: its end is asked of the kernel again.
    end_ = undo.end;
    truncate_pending_ = false;
}

int IOBackendBase::truncate_now(int descriptor, int64_t size) noexcept {
    while (::ftruncate(descriptor, off_t(size)) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

int IOBackendBase::acquire_descriptor_for(OpState* op) noexcept {
    if (op->holds_descriptor) {
        op->holds_descriptor = false;
        return io_.get();
    }
    return io_.acquire();
}

void IOBackendBase::drop_descriptor_hold(OpState* op) noexcept {
    if (op->holds_descriptor) {
        op->holds_descriptor = false;
        io_.release();
    }
}

void IOBackendBase::hold_descriptor(OpState* op) noexcept {
    // From its call on, the op keeps the descriptor open: a close that returns while it
    // still waits (behind earlier work, in a queue, for room in the ring) leaves it to
    // run later, as it leaves calls already in the kernel to end, and the descriptor,
    // and with it the number, must then still be ours. Its first call uses this hold.
    op->holds_descriptor = io_.acquire() >= 0;
}

int IOBackendBase::run_held_truncate(OpState* op) noexcept {
    const int d = acquire_descriptor_for(op);
    if (d < 0) return -d;
    const int error = truncate_now(d, op->offset);
    io_.release();
    return error;
}

bool IOBackendBase::enter_read(OpState* op, const ReadPlan& plan) {
    bool run_now;
    {
        std::lock_guard lock(state_mutex_);
        try {
            // A read to the end touches everything after its start.
            const int64_t end = plan.to_end ? std::numeric_limits<int64_t>::max() : plan.offset + plan.n;
            run_now = admit(op, OpOrder::Kind::Read, plan.offset, end, false);
        } catch (...) {
            if (position_ == op->position_after) position_ = plan.offset;
            destroy_op(op);
            throw;
        }
    }
    return run_now;
}

OpState* IOBackendBase::make_read_op(const ReadPlan& plan, PyObject* future) {
    OpState* op;
    try {
        op = plan.to_end ? make_growing_op(uint64_t(plan.n), future)
                         : make_op(uint64_t(plan.n), future, ResultKind::Data);
    } catch (...) {
        unplan_read(plan);
        throw;
    }
    op->offset = plan.offset;
    op->position_after = plan.after;
    return op;
}

bool IOBackendBase::admit(OpState* op, OpOrder::Kind kind, int64_t start, int64_t end,
                          bool serial) {
    bool run_now;
    op->tag = order_.enter(op, kind, start, end, serial, run_now);  // the only step that throws
    op->order_kind = uint8_t(kind);
    hold_descriptor(op);
    // Counted before the op can be reached by another thread through the order.
    in_flight.fetch_add(1, std::memory_order_seq_cst);
    return run_now;
}

OpState* IOBackendBase::ended_locked(OpState* op, uint64_t moved, bool failed) noexcept {
    const auto kind = OpOrder::Kind(op->order_kind);
    if (kind == OpOrder::Kind::Read && !stream_ && !failed && position_ == op->position_after) {
        // When the file ended before the range the read reserved did (another writer cut
        // it, or its size was not reported, or it was read to the end), and nothing moved
        // the position since, the position goes where the data ended, as after a plain
        // read.
        position_ = op->offset + int64_t(moved);
    } else if (kind == OpOrder::Kind::Write && !stream_) {
        if (append_) appends_.finished();
        // A write that did not land in full raised the known end for nothing. When no
        // later write has raised it since, the end is what the write left: the end it
        // found, grown to where its bytes ended if any landed.
        const int64_t planned_end = op->offset + int64_t(op->length);
        if (moved < op->length && end_ == planned_end)
            end_ = moved > 0 ? std::max(op->size_before, op->offset + int64_t(moved)) : op->size_before;
    } else if (kind == OpOrder::Kind::Truncate && failed) {
        undo_truncate_locked(op);
    }
    order_.leave(op->tag);
    if (order_.idle()) forget_reserved_end_locked();
    OpState* head = nullptr;
    OpState** tail = &head;
    OpState* next;
    OpOrder::Kind released_kind;
    while (order_.take_released(next, released_kind)) {
        next->order_kind = uint8_t(released_kind);
        next->chain_next = nullptr;
        *tail = next;
        tail = &next->chain_next;
    }
    return head;
}

void IOBackendBase::fail_planning(PyObject* future, int planned) noexcept {
    if (planned == kBadPosition)
        fail_like_the_kernel(future, EINVAL);
    else if (planned == kUnknownEnd)
        // The end of a closed file is unknown: its descriptor is gone, or belongs to the
        // caller again and may name another file by now.
        set_exception_now(future, py_globals.ValueError, 0, kClosedFile);
    else if (planned == -EFBIG)
        fail_like_the_kernel(future, EFBIG);
    else
        set_exception_now(future, py_globals.OSError, -planned, "fstat failed");
}

void IOBackendBase::unplan_read(const ReadPlan& plan) noexcept {
    // Only when nothing moved the position since: then the reservation is still the
    // last one and giving it back cannot reorder anything.
    std::lock_guard lock(state_mutex_);
    if (position_ == plan.after) position_ = plan.offset;
}

void IOBackendBase::leave_offset_at_position() noexcept {
    // A descriptor the caller keeps shares its offset with our duplicate. The built-in
    // file over such a descriptor leaves the offset where its reads and writes ended,
    // and callers go on from there (os.read after a header was read, say). An append
    // descriptor's offset is the kernel's to move, and a stream has none.
    if (owns_fd || append_ || kernel_appends_ || stream_) return;
    int64_t position;
    {
        std::lock_guard lock(state_mutex_);
        position = position_;
    }
    const int d = io_.acquire();
    if (d < 0) return;
    ::lseek(d, off_t(position), SEEK_SET);
    io_.release();
}

void IOBackendBase::close_descriptor() noexcept {
    const ExitGate::Released unlocked;
    io_.close();
}

void IOBackendBase::forget_reserved_end_locked() noexcept {
    reserved_end_ = 0;
    pending_end_ = 0;
    truncate_pending_ = false;
}

PyObject* IOBackendBase::read(int64_t size) {
    PyObject* f;
    if (!begin_transfer(f)) return f;
    if (stream_) return read_stream(f, size, nullptr, nullptr);
    nb::object future = nb::steal(f);
    ReadPlan plan;
    const int planned = plan_read(size, plan);
    if (planned != 0) {
        fail_planning(f, planned);
    } else if (plan.n == 0) {
        set_bytes_result_now(f, "", 0);
    } else {
        OpState* op = make_read_op(plan, f);
        if (enter_read(op, plan)) issue_read(op);
    }
    return future.release().ptr();
}

PyObject* IOBackendBase::readinto(PyObject* buffer) {
    PyObject* f;
    if (!begin_transfer(f)) return f;
    nb::object future = nb::steal(f);
    Py_buffer view;
    if (PyObject_GetBuffer(buffer, &view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        set_exception_now(f, py_globals.ValueError, 0, "readinto() requires a writable buffer");
        return future.release().ptr();
    }
    if (stream_ && view.len > 0) {
        future.release();
        return read_stream(f, view.len, buffer, &view);
    }
    ReadPlan plan;
    const int planned = view.len > 0 ? plan_read(view.len, plan) : 0;
    if (planned != 0 || plan.n == 0) {
        PyBuffer_Release(&view);
        if (planned != 0) {
            fail_planning(f, planned);
        } else {
            nb::object zero = nb::steal(PyLong_FromLong(0));
            set_result_now(f, zero.ptr());
        }
        return future.release().ptr();
    }
    OpState* op;
    try {
        op = make_view_op(buffer, &view, uint64_t(plan.n), f);
    } catch (...) {
        PyBuffer_Release(&view);
        unplan_read(plan);
        throw;
    }
    op->offset = plan.offset;
    op->position_after = plan.after;
    if (enter_read(op, plan)) issue_read(op);
    return future.release().ptr();
}

PyObject* IOBackendBase::read_stream(PyObject* f, int64_t size, PyObject* buffer, Py_buffer* view) {
    nb::object future = nb::steal(f);
    if (size == 0) {
        set_bytes_result_now(f, "", 0);
        return future.release().ptr();
    }
    OpState* op;
    try {
        if (view != nullptr)
            op = make_view_op(buffer, view, uint64_t(view->len), f);
        else if (size < 0)
            op = make_growing_op(kFirstReadToEnd, f);
        else
            op = make_op(uint64_t(size), f, ResultKind::Data);
    } catch (...) {
        if (view != nullptr) PyBuffer_Release(view);
        throw;
    }
    // At the kernel's offset, in call order with the other reads and writes: a read
    // gives what one read of the kernel gives, a read of everything goes on to the end.
    op->offset = -1;
    op->single_call = size >= 0;
    if (admit_unplaced(op, OpOrder::Kind::Read, true)) issue_read(op);
    return future.release().ptr();
}

PyObject* IOBackendBase::close() {
    if (bound_loop_usable()) {
        PyObject* future = make_future();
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
    PyObject* future = new_future(loop);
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

int IOBackendBase::run_blocking(OpState* op, bool reading, bool sync, uint64_t& done) noexcept {
    if (sync) {
        const int d = acquire_descriptor_for(op);
        if (d < 0) return -d;
        const int synced = sync_fd(d, op->datasync);
        io_.release();
        return -synced;
    }
    // The kernel moves at most about 2 GiB per call, so a larger transfer is continued
    // until the planned range is done or the file ends (see OpState::goes_on). Each call
    // holds the descriptor on its own, so a close between two of them ends the transfer
    // there. A descriptor the kernel does not seek is read and written at its own offset.
    for (;;) {
        const int d = acquire_descriptor_for(op);
        if (d < 0) return op->progress == 0 ? -d : 0;
        char* at_data = static_cast<char*>(op->data()) + op->progress;
        const size_t chunk = size_t(op->length - op->progress);
        const off_t at = off_t(op->offset + int64_t(op->progress));
        ssize_t n;
        if (op->offset < 0)
            n = reading ? ::read(d, at_data, chunk) : ::write(d, at_data, chunk);
        else
            n = reading ? ::pread(d, at_data, chunk, at) : ::pwrite(d, at_data, chunk, at);
        if (n < 0 && errno == ESPIPE && !reading && op->offset >= 0) {
            // A file that seeks but refuses pwrite (procfs's /proc/self/comm, ...) takes
            // write(2), as the built-in file writes it, at the descriptor's offset, which
            // is put where this write belongs first.
            if (::lseek(d, at, SEEK_SET) >= 0 || errno == ESPIPE) n = ::write(d, at_data, chunk);
        }
        const int error = errno;
        io_.release();
        if (n < 0) {
            if (error == EINTR) continue;
            // After partial progress the caller gets the short count, as a plain read
            // or write would report it.
            done = op->progress;
            return op->progress == 0 ? error : 0;
        }
        op->progress += uint64_t(n);
        const int more = op->goes_on(uint64_t(n));
        if (more < 0) return -more;  // a read to the end that found no room fails
        if (more == 0) break;
    }
    done = op->progress;
    return 0;
}

bool IOBackendBase::frees_large_file(int descriptor) noexcept {
    struct stat st;
    return ::fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 &&
           uint64_t(st.st_blocks) * 512 > kFreedInline;
}

PyObject* IOBackendBase::close_async() {
    PyObject* f;
    if (!begin(f)) return f;
    nb::object future = nb::steal(f);
    bool expected = true;
    if (!is_open.compare_exchange_strong(expected, false, std::memory_order_seq_cst)) {
        set_result_now(f, Py_None);  // closing again does nothing
        return future.release().ptr();
    }
    forget_parent_after_fork();
    leave_offset_at_position();
    const int descriptor = io_.take_for_close();
    let_go_after_close();
    if (descriptor < 0) {
        // Calls still running keep the descriptor; the last of them closes it.
        set_result_now(f, Py_None);
        return future.release().ptr();
    }
    auto* op = new FsOp();
    op->call = FsCall::Close;
    op->step = FsStep::Close;
    op->fd = descriptor;
    op->future = Py_NewRef(f);
    op->batcher = batcher;
    op->build = [](FsOp&) -> PyObject* { Py_RETURN_NONE; };
    // A close may flush the file to its server (NFS) or wait for it (FUSE); a local
    // file's close answers at once. The ring tries it inline and hands a file with a
    // flush of its own to the kernel's workers. The last close of a local file that no
    // name leads to any more (removed while open, or a temporary file) also frees its
    // blocks, which takes as long as the file is large: such a close goes away from the
    // loop. Asking a local file for its links never waits.
    const bool frees_much = local_ && frees_large_file(descriptor);
    op->place = place_away(FsCall::Close, FsStep::Close) == FsPlace::Ring ? FsPlace::Ring
                : local_ && !frees_much                                   ? FsPlace::Here
                                                                          : FsPlace::Worker;
    op->ring_async = frees_much;
    start_fs_op(op, loop_);
    return future.release().ptr();
}

PyObject* IOBackendBase::tell() {
    PyObject* f;
    if (!begin(f)) return f;
    if (stream_) {
        fail_like_the_kernel(f, ESPIPE);
        return f;
    }
    int64_t position;
    {
        std::lock_guard lock(state_mutex_);
        position = position_;
    }
    nb::object value = nb::steal(PyLong_FromLongLong(position));
    set_result_now(f, value.ptr());
    return f;
}

int IOBackendBase::fileno() { return fd; }

OpState* IOBackendBase::new_op(uint64_t length, ResultKind kind) {
    auto* op = new OpState();
    op->backend = shared_from_this();
    op->batcher = batcher;
    op->length = length;
    op->result_kind = kind;
    return op;
}

OpState* IOBackendBase::make_op(uint64_t length, PyObject* future, ResultKind kind, uint32_t shift) {
    OpState* op = new_op(length, kind);
    op->data_shift = shift;
    try {
        if (kind == ResultKind::Nothing) {
            // Nothing moves, so no memory is needed.
        } else if (kind == ResultKind::Data) {
            // A read lands straight in the bytes object it resolves with: one allocation
            // and no copy, whatever the size.
            op->result_bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(length));
            if (op->result_bytes == nullptr) throw nb::python_error();
            op->bytes_data = PyBytes_AsString(op->result_bytes);
        } else if (length > buffer_size) {
            // Aligned as the pool's buffers are, for the same reason (see write).
            if (posix_memalign(&op->heap_buffer, BufferPool::kAlignment, length + shift) != 0) {
                op->heap_buffer = nullptr;
                throw std::bad_alloc();
            }
        } else {
            op->buffer = BufferPool::instance().acquire(length + shift);
        }
    } catch (...) {
        delete op;
        throw;
    }
    op->future = Py_NewRef(future);
    return op;
}

OpState* IOBackendBase::make_bytes_op(PyObject* bytes, uint64_t length, PyObject* future) {
    OpState* op = new_op(length, ResultKind::Count);
    op->result_bytes = Py_NewRef(bytes);
    op->bytes_data = PyBytes_AsString(bytes);
    op->future = Py_NewRef(future);
    return op;
}

OpState* IOBackendBase::make_view_op(PyObject* owner, Py_buffer* view, uint64_t length,
                                     PyObject* future) {
    OpState* op = new_op(length, ResultKind::Data);
    op->view_owner = Py_NewRef(owner);
    op->view = *view;
    op->has_view = true;
    op->future = Py_NewRef(future);
    return op;
}

OpState* IOBackendBase::make_growing_op(uint64_t capacity, PyObject* future) {
    auto* op = new OpState();
    op->backend = shared_from_this();
    op->batcher = batcher;
    op->length = capacity;
    op->result_kind = ResultKind::Data;
    op->to_end = true;
    // Memory that can grow without the GIL, on whichever thread the kernel's answers
    // come; the result is made from it at the end.
    op->heap_buffer = std::malloc(capacity);
    if (op->heap_buffer == nullptr) {
        delete op;
        throw std::bad_alloc();
    }
    op->future = Py_NewRef(future);
    return op;
}

void IOBackendBase::destroy_op(OpState* op) noexcept {
    Py_XDECREF(op->future);
    if (op->has_view && op->view.buf != nullptr) PyBuffer_Release(&op->view);
    Py_XDECREF(op->view_owner);
    Py_XDECREF(op->result_bytes);
    if (op->buffer != nullptr)
        BufferPool::instance().release(op->buffer);
    else if (!op->has_view)
        std::free(op->heap_buffer);
    // Dropping the backend reference last: this may destroy the backend (and with it the
    // batcher), which is why it happens with the GIL held.
    delete op;
}

void IOBackendBase::retire() noexcept {
    in_flight.fetch_sub(1, std::memory_order_seq_cst);
    // Only a close in progress waits for permits. Reading is_open after the decrement
    // (both sequentially consistent) means a close that began after this load will see
    // the decremented count itself, so no permit is lost; skipping the rest keeps the
    // count bounded on files that are never closed.
    if (!is_open.load(std::memory_order_seq_cst)) completion_signal.release();
}

void IOBackendBase::finish(OpState* op, bool success, PyObject* value, bool here) noexcept {
    PyObject* method = success ? py_globals.set_result : py_globals.set_exception;
    if (value == nullptr) {
        // The result could not be built (out of memory): deliver that error instead of
        // leaving the future pending for ever.
        value = PyErr_GetRaisedException();
        method = py_globals.set_exception;
    }
    if (value != nullptr && here) {
        end_delivery(call_method(op->future, method, value), op->batcher.get());
        Py_DECREF(value);
    } else if (value != nullptr && op->batcher != nullptr) {
        PyObject* callable = PyObject_GetAttr(op->future, method);
        if (callable == nullptr) PyErr_Clear();  // not a future: it cannot be resolved
        op->batcher->enqueue(callable, value);
        op->batcher->schedule_drain();
    } else {
        Py_XDECREF(value);
    }
    destroy_op(op);
}

void IOBackendBase::complete_op(OpState* op, int64_t transferred, bool here) {
    retire();
    settle(op, Outcome::Done, transferred, here);
}

namespace {

// How a batcher settles and drops the file operations posted to it.
const PostedCalls kPostedOp{
    [](void* op, uint8_t how, int64_t value) noexcept {
        auto* ended = static_cast<OpState*>(op);
        ended->backend->settle(ended, Outcome(how), value, true);
    },
    [](void* op) noexcept { IOBackendBase::discard_op(static_cast<OpState*>(op)); },
};

}  // namespace

bool IOBackendBase::post(CompletionBatcher& to, OpState* op, Outcome how, int64_t value) noexcept {
    return to.post(op, kPostedOp, uint8_t(how), value);
}

void IOBackendBase::settle(OpState* op, Outcome how, int64_t value, bool here) {
    // A caller on the loop's thread holds the GIL already.
    PyGILState_STATE gil{};
    if (!here) gil = PyGILState_Ensure();
    if (how != Outcome::Done) {
        const int error = int(value);
        PyObject* exc = how == Outcome::SyncFailed
                            ? build_exception(py_globals.OSError, error, "fsync failed")
                        : how == Outcome::TruncateFailed
                            ? build_exception(py_globals.OSError, error, "truncate failed")
                            : build_exception(error_class_for_errno(error), error, "I/O operation failed");
        finish(op, false, exc, here);
        if (!here) PyGILState_Release(gil);
        return;
    }
    const int64_t transferred = value;
    PyObject* result;
    switch (op->result_kind) {
        case ResultKind::Data:
            if (op->has_view) {
                result = PyLong_FromLongLong(transferred);
            } else if (op->to_end) {
                result = PyBytes_FromStringAndSize(static_cast<const char*>(op->heap_buffer),
                                                   Py_ssize_t(transferred));
            } else {
                // Ours alone until now. The limited API cannot shrink a bytes object in
                // place, so a short read (the end of the file came first) is copied into
                // one of its length; a failed copy leaves the error, which is then
                // delivered instead.
                result = std::exchange(op->result_bytes, nullptr);
                if (result != nullptr && uint64_t(transferred) < op->length) {
                    PyObject* whole = result;
                    result = PyBytes_FromStringAndSize(op->bytes_data, Py_ssize_t(transferred));
                    Py_DECREF(whole);
                }
            }
            break;
        case ResultKind::Count:
            result = PyLong_FromLongLong(transferred);
            break;
        default:
            result = Py_NewRef(Py_None);
            break;
    }
    finish(op, true, result, here);
    if (!here) PyGILState_Release(gil);
}

void IOBackendBase::fail_op(OpState* op, int error, bool here) {
    fail_op_with(op, error_class_for_errno(error), error, "I/O operation failed", here);
}

void IOBackendBase::fail_op_with(OpState* op, PyObject* exc_class, int error,
                                 const char* message, bool here) {
    retire();
    PyGILState_STATE gil{};
    if (!here) gil = PyGILState_Ensure();
    finish(op, false, build_exception(exc_class, error, message), here);
    if (!here) PyGILState_Release(gil);
}

}  // namespace quillmar
